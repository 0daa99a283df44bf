// Client.Attributes.Kinds.test.cpp - the attribute kinds, attribute lists and attribute events in
// the real context of the UI tests: each kind's literal entries and constructor expression, its
// notifications, its script constructor and the reader's choice of its class; the list's literal,
// lookups, readers, modified propagation, Find and the refusal of an attribute into its own tree;
// the events' targets cleared once a handler finished; the round trip of every kind nested three
// levels with hostile texts; and nothing left alive.
#include <gtest/gtest.h>

#include <functional>
#include <list>
#include <string>
#include <vector>

#include "Client.Attributes.h"
#include "Client.Font.h"
#include "Client.Margins.h"
#include "Common.ClassFields.h"
#include "Common.Utils.Text.h"
#include "UIHostTestSupport.h"
#include "v8.wrappers.classes.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

using D = TDataClassField::DataType;

// Fixture for one started script session with a fake data class called Note. C++ code builds
// attributes through Make and List, script code reaches them through Publish, and Read, ReadList
// and Evaluated bring script values back as C++ objects. The helpers report problems with EXPECT,
// which does not stop the test, so a test that goes on to use a returned pointer asserts it first.
class AttributeKindsTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    // The label and the size of 40 given here come back later: a list read from an array that
    // holds Note.dataClass.subject expects the label "Subject" and the width 40. COUNT gets no
    // size, and its width is expected to be empty.
    TRef<TFakeDataClass> note = Class("SYS$NOTE", "Note");
    TClassField* text = note->AddField("SUBJECT", D::dtVarString);
    text->SetJavaScriptName("subject");
    text->SetLabel("Subject");
    text->SetSize(40);
    note->AddField("COUNT", D::dtInteger)->SetJavaScriptName("count");
    Start();
    // The pattern removes a run of leading "Error: " prefixes, so "Error: Error: x" becomes "x",
    // while "TypeError: x" keeps its prefix because the match is anchored at the start. The
    // counter starts at 0 for each test, and the final '' makes an empty text the result of the
    // script.
    Eval("globalThis.why = (e) => e.message.replace(/^(Error: )+/, ''); globalThis.calls = 0; ''");
  }
  TObject* Context() { return fSession->_js_context; }
  template <class K = TUIAttribute>
  TRef<K> Make(const std::string& name = "") {
    // An empty name skips SetName altogether, so the attribute keeps the state its constructor
    // gave it. The tests of default texts depend on that.
    TRef<K> a = MakeRef<K>(Context());
    if (!name.empty()) a->SetName(name);
    return a;
  }
  TRef<TUIAttributes> List(const std::vector<TRef<TUIAttribute>>& items) {
    // The list holds the items in the given order and keeps them alive, which is why callers can
    // pass temporaries from Make. It has no owner until a SetAttributes or SetSubAttributes call
    // takes it.
    TRef<TUIAttributes> list = MakeRef<TUIAttributes>(Context());
    for (const auto& item : items) list->Add(TRef<IAttribute>(item.get()));
    return list;
  }
  // Gives another reference to the same list object, not a copy. A test can therefore hand a list
  // to an owner and still watch or change that very list through its own variable.
  static TRef<IAttributes> AsList(const TRef<TUIAttributes>& list) { return TRef<IAttributes>(list.get()); }
  // Records the kind number of every change the attribute reports from now on; changes made before
  // the call are not in the result. Tests that prepare children first therefore call this
  // afterwards.
  std::vector<int32_t>& Watch(TUIAttribute& a) {
    fKinds.emplace_back();
    std::vector<int32_t>* kinds = &fKinds.back();
    // The lambda holds a plain pointer to the vector, so the vector must stay where it is for as
    // long as the attribute can still report a change.
    a.OnChange(kinds, [kinds](const TRef<IAttribute>&, int32_t kind, const TRef<IAttribute>&) { kinds->push_back(kind); });
    return *kinds;
  }
  void Publish(const std::string& name, Tv8Object* object) {
    // The assignment runs inside a script function because the name is known only at run time. The
    // script sees the same object and not a copy, so identity checks such as "new Attributes(l)
    // === l" make sense afterwards.
    JSEval<TRef<Tv8Function>>(*fSession, "t.js", "(n, o) => { globalThis[n] = o; }")
        ->Call<void, std::string, Variant>(nullptr, name, TTypeHelper::ObjectToVariant(object));
  }
  //! The attribute of class T the reader makes of a script expression; nil when it gives False.
  template <class T = TUIAttribute>
  TRef<T> Read(const std::string& code) {
    TRef<T> a;
    // The parentheses make a text such as "{ name: 'f' }" parse as an object literal; without them
    // it would be a block statement. The check below requires the returned flag and the filled
    // reference to agree, so a reader that returns true with nothing in the reference fails here.
    const bool read = TUIAttribute::IsAttributeObject<T>(fSession.get(), Value("(" + code + ")"), a);
    EXPECT_EQ(read, a != nullptr) << code;
    return a;
  }
  TRef<TUIAttributes> ReadList(const std::string& code) {
    TRef<TUIAttributes> list;
    // Unlike Read, this expects success, so it does not suit input that should be refused. Such
    // tests call IsAttributesObject directly.
    EXPECT_TRUE(TUIAttributes::IsAttributesObject(fSession.get(), Value("(" + code + ")"), list)) << code;
    return list;
  }
  //! The attribute a script text evaluates to.
  TRef<TUIAttribute> Evaluated(const std::string& code) {
    // The code is evaluated as it stands, without added parentheses, so it has to be an expression
    // such as "new AttributeSpace()" or the name of a script constant. An error thrown by the
    // script leaves through this call, which lets ErrorOf catch it.
    TRef<TUIAttribute> a(TTypeHelper::VariantAsObject<TUIAttribute>(Value(code)));
    EXPECT_TRUE(a) << code;
    return a;
  }
  template <class K>
  TRef<K> EvaluatedAs(const std::string& code) {
    TRef<TUIAttribute> a = Evaluated(code);
    // The cast gives null both for a missing attribute and for one of another class. The failure
    // is recorded with the script text, and the null goes back to the caller.
    TRef<K> kind(dynamic_cast<K*>(a.get()));
    EXPECT_TRUE(kind) << code;
    return kind;
  }
  TRef<Tv8Callable> Fn(const std::string& code) {
    // With the parentheses, "function (x) { ... }" is an expression whose value is the function.
    // As a statement of its own, a function without a name would be a syntax error.
    TRef<Tv8Callable> f(TTypeHelper::VariantAsObject<Tv8Callable>(Value("(" + code + ")")));
    EXPECT_TRUE(f) << code;
    return f;
  }
  bool CollectUntil(const std::function<bool()>& done) {
    // Each round asks for a collection and then processes the session's messages, up to 50 rounds,
    // and stops as soon as the condition holds. The condition is evaluated once more at the end,
    // so the effect of the last round still counts.
    for (int i = 0; i < 50 && !done(); ++i) {
      Eval("gc(); ''");
      fSession->JSContextProcessMessages(false);
    }
    return done();
  }
  void Settle(const std::function<bool()>& done) {
    // Gives pending work, such as the rest of an async handler after its await, up to 200 rounds
    // to finish. It reports nothing when the rounds run out, so the caller has to check the
    // condition itself.
    for (int i = 0; i < 200 && !done(); ++i) fSession->JSContextProcessMessages(false);
  }

  // A std::list keeps its elements in place when more are added, so the references and pointers
  // handed out by Watch survive further Watch calls. A std::vector could move its elements when it
  // grows. As a member it also outlives the attributes local to a test body.
  std::list<std::vector<int32_t>> fKinds;
};

// ---- the kinds

TEST_F(AttributeKindsTest, EachKindWritesItsOwnEntriesAndConstructorExpression) {
  // The expected texts show that a value equal to its default is left out. With nothing to write,
  // panel and sheet still pass a literal, "{  }", while split, space and button pass no argument
  // at all.
  const struct {
    const char* Name;
    std::function<TRef<TUIAttribute>()> Build;
    const char* Expected;
  } cases[] = {
      {"a new panel: border and header on", [&] { return TRef<TUIAttribute>(Make<TUIAttributePanel>()); },
       "new AttributePanel( {  } )"},
      {"a panel without border, the default border colour in another letter case",
       [&] {
         // Both colours equal the panel's defaults once letter case is ignored, so neither is
         // written and the border flag is the sole entry left.
         TRef<TUIAttributePanel> p = Make<TUIAttributePanel>();
         p->SetBorder(false);
         p->SetBorderColor("btnSHADOW");
         p->SetHeaderBackground("lightgrey");
         return TRef<TUIAttribute>(p);
       },
       "new AttributePanel( { border: false } )"},
      {"a panel with its own colours and no header",
       [&] {
         // The label is written as caption between backquotes, while the name and the colours
         // stand between single quotes. The quote in "it's" therefore needs a backslash in the
         // written text, which the C++ literal below spells with two.
         TRef<TUIAttributePanel> p = Make<TUIAttributePanel>("p");
         p->SetLabel("Caption");
         p->SetBorderColor("Red");
         p->SetHeader(false);
         p->SetHeaderBackground("it's");
         return TRef<TUIAttribute>(p);
       },
       "new AttributePanel( { name: 'p', caption: `Caption`, borderColor: 'Red', header: false, "
       "headerBackground: 'it\\'s' } )"},
      {"a sheet on page 0", [&] { return TRef<TUIAttribute>(Make<TUIAttributeSheet>()); }, "new AttributeSheet( {  } )"},
      {"a sheet on page 2 with the other default border colour",
       [&] {
         // The sheet has its own default border colour, different from the panel's, and it too is
         // matched without regard to case. The index 2 is written although the sheet has no pages.
         TRef<TUIAttributeSheet> s = Make<TUIAttributeSheet>();
         s->SetActivePage(2);
         s->SetBorderColor("DARKGREY");
         return TRef<TUIAttribute>(s);
       },
       "new AttributeSheet( { activePageIndex: 2 } )"},
      {"a split with nothing", [&] { return TRef<TUIAttribute>(Make<TUIAttributeHorizontalSplit>()); },
       "new AttributeHorizontalSplit()"},
      {"a split with a name", [&] { return TRef<TUIAttribute>(Make<TUIAttributeHorizontalSplit>("s")); },
       "new AttributeHorizontalSplit( { name: 's' } )"},
      {"a new space", [&] { return TRef<TUIAttribute>(Make<TUIAttributeSpace>()); }, "new AttributeSpace()"},
      {"a space with a text",
       [&] {
         TRef<TUIAttributeSpace> s = Make<TUIAttributeSpace>();
         s->SetLabel("gap");
         return TRef<TUIAttribute>(s);
       },
       "new AttributeSpace( { text: `gap` } )"},
      {"a new button", [&] { return TRef<TUIAttribute>(Make<TUIAttributeButton>()); }, "new AttributeButton()"},
      {"a button with caption, icon and shortcut",
       [&] {
         TRef<TUIAttributeButton> b = Make<TUIAttributeButton>();
         b->SetLabel("Go");
         b->SetIcon("run");
         b->SetShortcut("Ctrl+G");
         return TRef<TUIAttribute>(b);
       },
       "new AttributeButton( { caption: `Go`, icon: 'run', shortcut: 'Ctrl+G' } )"},
      {"a new image: kind Icon alone", [&] { return TRef<TUIAttribute>(Make<TUIAttributeImage>()); },
       "new AttributeImage( { imageKind: ImageKind.Icon } )"},
      {"a Binary image with bytes: the bytes are not written",
       [&] {
         TRef<TUIAttributeImage> i = MakeRef<TUIAttributeImage>(Context(), Variant(std::string("\x89PNG")));
         i->SetImageKind(EUIImageKind::Binary);
         return TRef<TUIAttribute>(i);
       },
       "new AttributeImage( { imageKind: ImageKind.Binary } )"},
      {"a File image with its flags",
       [&] {
         // For a File image the value is written under the key image. Stretch stays false and so
         // does not appear, which shows that a flag is written just when it is on.
         TRef<TUIAttributeImage> i = Make<TUIAttributeImage>();
         i->SetImageKind(EUIImageKind::File);
         i->SetValue(Variant(std::string("/img/a.png")));
         i->SetProportional(true);
         i->SetTransparent(true);
         return TRef<TUIAttribute>(i);
       },
       "new AttributeImage( { imageKind: ImageKind.File, image: '/img/a.png', proportional: true, transparent: true } )"},
      // A kind outside the five keeps its number, so that the text gives it back.
      {"an image of kind 9",
       [&] {
         TRef<TUIAttributeImage> i = Make<TUIAttributeImage>();
         i->SetImageKind(9);
         return TRef<TUIAttribute>(i);
       },
       "new AttributeImage( { imageKind: 9 } )"},
  };
  // The trace names the case in a failure message, and EXPECT lets the remaining cases run after
  // one has failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Build()->JavascriptCode(), c.Expected);
  }
}

TEST_F(AttributeKindsTest, AContainerPassesItsChildrenAsSecondArgumentOrUnderAttributesBesideSubAttributes) {
  TRef<TUIAttributePanel> panel = Make<TUIAttributePanel>("p");
  // With children alone, the list becomes the constructor's second argument. An attribute made
  // with just a name writes its empty label as two backquotes, and the separator between items is
  // a comma, a space and a line break, so the space at the line end is part of the expected text.
  panel->SetAttributes(AsList(List({Make("a"), Make("b")})));
  EXPECT_EQ(panel->JavascriptCode(),
            "new AttributePanel( { name: 'p' }, [\n"
            "  new Attribute( { name: 'a', label: `` } ), \n"
            "  new Attribute( { name: 'b', label: `` } )\n"
            "] )");
  // Once there are sub-attributes, both lists move into the literal, subattributes first, and the
  // second argument disappears. The children written are the same as before; their place alone
  // changes.
  panel->SetSubAttributes(AsList(List({Make("s")})));
  EXPECT_EQ(panel->JavascriptCode(),
            "new AttributePanel( { name: 'p', subattributes: [\n"
            "  new Attribute( { name: 's', label: `` } )\n"
            "], attributes: [\n"
            "  new Attribute( { name: 'a', label: `` } ), \n"
            "  new Attribute( { name: 'b', label: `` } )\n"
            "] } )");
  // A split without entries of its own writes no literal, so its child list becomes the first
  // argument.
  TRef<TUIAttributeHorizontalSplit> split = Make<TUIAttributeHorizontalSplit>();
  split->SetAttributes(AsList(List({Make<TUIAttributeSpace>()})));
  EXPECT_EQ(split->JavascriptCode(), "new AttributeHorizontalSplit( [\n  new AttributeSpace()\n] )");
  // An empty child list counts as none.
  TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>();
  sheet->SetAttributes(AsList(List({})));
  EXPECT_EQ(sheet->JavascriptCode(), "new AttributeSheet( {  } )");
}

TEST_F(AttributeKindsTest, TheKindsSettersNotifyOnlyAChangeAndTheSheetKeepsAnyPageIndex) {
  TRef<TUIAttributeButton> button = Make<TUIAttributeButton>();
  std::vector<int32_t>& buttonKinds = Watch(*button);
  // The first call changes the empty icon and reports 23, the second sets the same text and stays
  // silent, and the third differs in case and reports again: two entries from three calls.
  button->SetIcon("save");
  button->SetIcon("save");
  button->SetIcon("SAVE");
  EXPECT_EQ(buttonKinds, (std::vector<int32_t>{23, 23})) << "letter case counts";

  TRef<TUIAttributeImage> image = Make<TUIAttributeImage>();
  std::vector<int32_t>& imageKinds = Watch(*image);
  // Icon is already the kind of a new image, so this call reports nothing. Url then reports 4, and
  // stretch, proportional and transparent report 12 each, while the repeated stretch is silent:
  // four entries from six calls.
  image->SetImageKind(EUIImageKind::Icon);
  image->SetImageKind(EUIImageKind::Url);
  image->SetStretch(true);
  image->SetStretch(true);
  image->SetProportional(true);
  image->SetTransparent(true);
  EXPECT_EQ(imageKinds, (std::vector<int32_t>{4, 12, 12, 12}));

  TRef<TUIAttributePanel> panel = Make<TUIAttributePanel>();
  std::vector<int32_t>& panelKinds = Watch(*panel);
  // Border and header are on in a new panel, so these two calls change nothing. The four real
  // changes that follow report 12 each, and the second "Blue" adds none.
  panel->SetBorder(true);
  panel->SetHeader(true);
  panel->SetBorder(false);
  panel->SetHeader(false);
  panel->SetBorderColor("Red");
  panel->SetHeaderBackground("Blue");
  panel->SetHeaderBackground("Blue");
  EXPECT_EQ(panelKinds, (std::vector<int32_t>{12, 12, 12, 12}));

  TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>();
  // The pages are set before Watch is called, so that their additions do not appear among the
  // recorded kinds.
  sheet->SetAttributes(AsList(List({Make("one"), Make("two")})));
  std::vector<int32_t>& sheetKinds = Watch(*sheet);
  sheet->SetActivePage(1);
  EXPECT_EQ(sheet->ActivePage()->GetName(), "two");
  // The index is stored without being clamped to the two pages: 99 reads back as 99, and
  // ActivePage gives null for it, as it does for -1. Callers of ActivePage must expect null even
  // when the sheet has pages.
  sheet->SetActivePage(99);
  EXPECT_EQ(sheet->GetActivePage(), 99);
  EXPECT_FALSE(sheet->ActivePage());
  sheet->SetActivePage(-1);
  EXPECT_FALSE(sheet->ActivePage());
  sheet->SetBorderColor("Navy");
  EXPECT_EQ(sheetKinds, (std::vector<int32_t>{12})) << "the page index notifies nothing";
}

TEST_F(AttributeKindsTest, CopyingTakesTheKindsOwnFieldsFromTheSameKindOnly) {
  TRef<TUIAttributePanel> panel = Make<TUIAttributePanel>("p");
  panel->SetBorder(false);
  panel->SetHeaderBackground("Aqua");
  // Its children are copied as new objects of their own kinds, in a list of its own.
  TRef<TUIAttributeImage> child = Make<TUIAttributeImage>("img");
  child->SetImageKind(EUIImageKind::Url);
  panel->SetAttributes(AsList(List({child, Make<TUIAttributeButton>("go")})));
  TRef<TUIAttributePanel> copy = Make<TUIAttributePanel>();
  std::vector<int32_t>& kinds = Watch(*copy);
  // Assign sets the border flag and the header background without a notification. The two entries
  // of 7 recorded on the copy come from its two copied children, one for each.
  copy->Assign(TRef<IAttribute>(panel.get()));
  EXPECT_FALSE(copy->GetBorder());
  EXPECT_EQ(copy->GetHeaderBackground(), "Aqua");
  EXPECT_EQ(copy->JavascriptCode(), panel->JavascriptCode());
  EXPECT_EQ(kinds, (std::vector<int32_t>{7, 7})) << "the copied children's additions alone, none of the panel's own";
  ASSERT_TRUE(copy->GetAttributes());
  EXPECT_NE(copy->GetAttributes().get(), panel->GetAttributes().get());
  EXPECT_TRUE(dynamic_cast<TUIAttributes*>(copy->GetAttributes().get()));
  // The child has to be another object than the original but of the same class, with its image
  // kind kept and its parent set to the copy. A shared child would be tied to two owners.
  TUIAttribute* copiedChild = TUIAttribute::UIObjectOf(copy->GetAttributes()->Get(0));
  EXPECT_NE(copiedChild, child.get());
  ASSERT_TRUE(dynamic_cast<TUIAttributeImage*>(copiedChild));
  EXPECT_EQ(dynamic_cast<TUIAttributeImage*>(copiedChild)->GetImageKind(), EUIImageKind::Url);
  EXPECT_EQ(copiedChild->GetParentAttribute().get(), static_cast<IUIAttribute*>(copy.get()));

  TRef<TUIAttributeImage> image = Make<TUIAttributeImage>();
  image->SetImageKind(EUIImageKind::Base64);
  image->SetStretch(true);
  TRef<TUIAttributeImage> imageCopy = Make<TUIAttributeImage>();
  imageCopy->Assign(TRef<IAttribute>(image.get()));
  EXPECT_EQ(imageCopy->JavascriptCode(), image->JavascriptCode());
  TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>();
  // The source has no pages, so this also shows that the index 3 is copied as a number without
  // being checked against a list.
  sheet->SetActivePage(3);
  TRef<TUIAttributeSheet> sheetCopy = Make<TUIAttributeSheet>();
  sheetCopy->Assign(TRef<IAttribute>(sheet.get()));
  EXPECT_EQ(sheetCopy->GetActivePage(), 3);
  TRef<TUIAttributeButton> button = Make<TUIAttributeButton>();
  button->SetIcon("i");
  TRef<TUIAttributeButton> buttonCopy = Make<TUIAttributeButton>();
  buttonCopy->Assign(TRef<IAttribute>(button.get()));
  EXPECT_EQ(buttonCopy->GetIcon(), "i");
  // A panel copied from a plain attribute keeps its own fields.
  TRef<TUIAttributePanel> fromPlain = Make<TUIAttributePanel>();
  // The source is no panel, so it has no border or header fields to give. The name, which every
  // attribute has, is still taken over, and the border stays on as in a new panel.
  fromPlain->Assign(TRef<IAttribute>(Make("plain").get()));
  EXPECT_TRUE(fromPlain->GetBorder());
  EXPECT_EQ(fromPlain->GetName(), "plain");
}

TEST_F(AttributeKindsTest, TheScriptConstructorsOfTheKindsAndTheirDefaults) {
  // Comparing the name with '' inside the script matters because join() writes undefined and the
  // empty text alike. The comparison tells them apart.
  EXPECT_EQ(Eval("const s = new AttributeSpace(); [s instanceof AttributeSpace, s instanceof Attribute, s.kind, s.name === ''].join()"),
            "true,true,3,true");
  EXPECT_EQ(Eval("const b = new AttributeButton(); [b instanceof AttributeButton, b.kind].join()"), "true,4");
  // The error caught in C++ carries the prefix "TypeError: ", while e.message in the script does
  // not, so the two expected texts differ for the same refusal. An image needs a literal; neither
  // no argument nor a number will do.
  EXPECT_EQ(ErrorOf([&] { Value("new AttributeImage()"); }),
            "TypeError: new AttributeImage(...) cannot be called with these arguments.");
  EXPECT_EQ(Eval("try { new AttributeImage(5); 'made' } catch (e) { e.message }"),
            "new AttributeImage(...) cannot be called with these arguments.");
  // With no imageKind in the literal, the image stays at Icon, and the text under image becomes
  // the attribute's value.
  TRef<TUIAttribute> image = Evaluated("new AttributeImage({ image: 'logo' })");
  auto* asImage = dynamic_cast<TUIAttributeImage*>(image.get());
  ASSERT_TRUE(asImage);
  EXPECT_EQ(asImage->GetImageKind(), EUIImageKind::Icon);
  EXPECT_EQ(V2Str(image->GetValue()), "logo");
  // The panel: a literal it does not take still makes a panel, the second argument its children.
  TRef<TUIAttribute> panel = Evaluated("new AttributePanel({}, [{ name: 'x' }, new AttributeSpace()])");
  ASSERT_TRUE(dynamic_cast<TUIAttributePanel*>(panel.get()));
  EXPECT_EQ(panel->GetLabel(), "");
  ASSERT_TRUE(panel->GetAttributes());
  EXPECT_EQ(panel->GetAttributes()->Count(), 2);
  // The split takes a list as its first argument, a second list replaces it.
  EXPECT_EQ(Eval("const h = new AttributeHorizontalSplit([{ name: 'l' }, { name: 'r' }]); "
                 "const h2 = new AttributeHorizontalSplit([{ name: 'l' }], [{ name: 'only' }]); "
                 "[h.kind, h.attributes.length, h.attributes[1].name, h2.attributes.length, h2.attributes[0].name].join()"),
            "6,2,r,1,only");
  EXPECT_EQ(Eval("const sh = new AttributeSheet({ name: 's', activePageIndex: 1 }, [{ name: 'p1' }, { name: 'p2' }]); "
                 "[sh.kind, sh.attributes.length, sh.attributes[0].parent === sh].join()"),
            "2,2,true");
  // A literal of another kind is refused by the kind's constructor, and nothing is made.
  const int32_t live = TUIAttribute::LiveCount();
  EXPECT_EQ(Eval("try { new AttributePanel({ kind: AttributeKind.Button, caption: 'b' }); 'made' } catch (e) { why(e) }"),
            "Attribute's 'kind' Button makes no AttributePanel: the literal cannot be read as one.");
  EXPECT_EQ(TUIAttribute::LiveCount(), live);
}

TEST_F(AttributeKindsTest, TheArrayConstructorsWithoutAScriptContextRaiseAndMakeNoList) {
  // Both counts are taken before the item is made. The item then accounts for the one attribute
  // more that is expected at the end, and a list left over from a failed constructor would show in
  // the other count.
  const int32_t lists = TUIAttributes::LiveCount(), live = TUIAttribute::LiveCount();
  // The temporary from Make ends with this statement, but the reference in the vector keeps the
  // attribute alive through both failing constructor calls.
  const std::vector<TRef<IUIAttribute>> items{TRef<IUIAttribute>(Make("a").get())};
  EXPECT_EQ(ErrorOf([&] { MakeRef<TUIAttributeSheet>(nullptr, items); }), "Cannot create V8Object without JSContext!");
  EXPECT_EQ(ErrorOf([&] { MakeRef<TUIAttributeHorizontalSplit>(nullptr, items); }),
            "Cannot create V8Object without JSContext!");
  EXPECT_EQ(TUIAttributes::LiveCount(), lists);
  EXPECT_EQ(TUIAttribute::LiveCount(), live + 1) << "the item alone";
  // With the context, the pages are a new list owned by the sheet, in order.
  TRef<TUIAttributeSheet> sheet =
      MakeRef<TUIAttributeSheet>(Context(), std::vector<TRef<IUIAttribute>>{TRef<IUIAttribute>(Make("p1").get()),
                                                                              TRef<IUIAttribute>(Make("p2").get())});
  ASSERT_TRUE(sheet->GetAttributes());
  EXPECT_EQ(sheet->GetAttributes()->Get(1)->GetName(), "p2");
  // The cast brings the sheet to the interface type that GetParent returns, so that the comparison
  // is between pointers of one type and equality means the same object.
  EXPECT_EQ(sheet->GetAttributes()->GetParent().get(), static_cast<IAttribute*>(sheet.get()));
}

// ---- the reader with kinds

TEST_F(AttributeKindsTest, TheReaderChoosesTheKindsClassAndRefusesOneThatIsNoT) {
  // The fraction is cut off and not rounded: 2.9 gives 2, which is the sheet. Rounding would give
  // 3, the space.
  TRef<TUIAttribute> sheet = Read("{ name: 's', kind: 2.9 }");
  ASSERT_TRUE(sheet);
  EXPECT_TRUE(dynamic_cast<TUIAttributeSheet*>(sheet.get()));
  // The literal names no kind, so the requested class decides and the result is a panel. With both
  // keys present, caption becomes the label.
  TRef<TUIAttributePanel> panel = Read<TUIAttributePanel>("{ caption: 'Cap', label: 'Lab' }");
  ASSERT_TRUE(panel);
  EXPECT_EQ(panel->GetKind(), EUIAttributeKind::Panel);
  EXPECT_EQ(panel->GetLabel(), "Cap") << "the caption wins";
  EXPECT_TRUE(panel->GetShowLabel());
  // Each kind through the list reader, whose T takes every kind.
  for (int kind = 0; kind <= 6; ++kind) {
    SCOPED_TRACE(kind);
    TRef<TUIAttribute> a = Read("{ name: 'k', kind: " + std::to_string(kind) + " }");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetKind(), kind);
  }
  const int32_t live = TUIAttribute::LiveCount();
  TRef<TUIAttributePanel> refused;
  // The conflict between kind 4 and the requested panel raises an error instead of returning
  // false. The reference passed in stays empty, and the live count shows that no half-read
  // attribute remains.
  EXPECT_EQ(ErrorOf([&] {
              TUIAttribute::IsAttributeObject<TUIAttributePanel>(fSession.get(), Value("({ kind: 4, caption: 'b' })"), refused);
            }),
            "Attribute's 'kind' Button makes no AttributePanel: the literal cannot be read as one.");
  EXPECT_FALSE(refused);
  EXPECT_EQ(TUIAttribute::LiveCount(), live) << "nothing made";
  // A space's text, a button's late keys, an image's late keys (a value given wins over image).
  TRef<TUIAttribute> space = Read("{ kind: 3, text: 'gap', label: 'L' }");
  EXPECT_EQ(space->GetLabel(), "gap");
  TRef<TUIAttributeButton> button = Read<TUIAttributeButton>("{ kind: 4, caption: 'C', icon: 'ic', shortcut: 'F5' }");
  ASSERT_TRUE(button);
  EXPECT_EQ(button->GetIcon(), "ic");
  EXPECT_EQ(button->GetShortcut(), "F5");
  EXPECT_EQ(button->GetLabel(), "C");
  // The requested class makes this an image without a kind key. The flags accept more than
  // booleans: 'T' counts as true and 0 as false. The image key is ignored here because value is
  // present, while the literal read further down has image alone and takes it as the value.
  TRef<TUIAttributeImage> image = Read<TUIAttributeImage>(
      "{ value: 'given', image: 'ignored', imageKind: 3, stretch: true, proportional: 'T', transparent: 0 }");
  EXPECT_EQ(V2Str(image->GetValue()), "given");
  EXPECT_EQ(image->GetImageKind(), EUIImageKind::Url);
  EXPECT_TRUE(image->GetStretch());
  EXPECT_TRUE(image->GetProportional());
  EXPECT_FALSE(image->GetTransparent());
  EXPECT_EQ(V2Str(Read<TUIAttributeImage>("{ image: 'logo', hint: 'h' }")->GetValue()), "logo");
  // The kind-only keys of other kinds are not read.
  TRef<TUIAttribute> field = Read("{ name: 'f', border: false, icon: 'x', imageKind: 1 }");
  EXPECT_EQ(field->JavascriptCode(), "new Attribute( { name: 'f', label: false } )");
}

TEST_F(AttributeKindsTest, TheReaderTakesPagesAndAnActivePageGivenAsOneOfThem) {
  // The page p2 is an existing attribute and must be taken into the list itself, which the ===
  // comparison checks; the two literals beside it become new attributes. Given as the active page,
  // p2 is looked up among the pages and found at index 1.
  EXPECT_EQ(Eval("const p2 = new Attribute({ name: 'p2' }); "
                 "const s = new AttributeSheet({ pages: [{ name: 'p1' }, p2, { name: 'p3' }], activePageIndex: p2 }); "
                 "[s.attributes.length, s.attributes[1] === p2, s.attributes[0].parent === s].join()"),
            "3,true,true");
  // A const declared by one script stays visible to later ones in the same session, so s can be
  // evaluated here. For the same reason, the scripts of one test must not declare a name twice.
  TRef<TUIAttributeSheet> byPage = EvaluatedAs<TUIAttributeSheet>("s");
  ASSERT_TRUE(byPage);
  EXPECT_EQ(byPage->GetActivePage(), 1);
  TRef<TUIAttributeSheet> other = EvaluatedAs<TUIAttributeSheet>(
      "new AttributeSheet({ pages: [{ name: 'a' }], activePageIndex: new Attribute({ name: 'x' }) })");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetActivePage(), 0) << "an attribute that is no page keeps the index";
  // The number 2.7 is cut to 2 and kept although this sheet has no pages, in line with
  // SetActivePage, which does not check the range either.
  TRef<TUIAttributeSheet> byNumber =
      EvaluatedAs<TUIAttributeSheet>("new AttributeSheet({ name: 'n', activePageIndex: 2.7, borderColor: 'Red' })");
  ASSERT_TRUE(byNumber);
  EXPECT_EQ(byNumber->GetActivePage(), 2);
  EXPECT_EQ(byNumber->GetBorderColor(), "Red");
  // The text of active page 2 reads back as 2.
  TRef<TUIAttributeSheet> back = EvaluatedAs<TUIAttributeSheet>(byNumber->JavascriptCode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->GetActivePage(), 2);
}

// ---- the list

TEST_F(AttributeKindsTest, AListWritesOneItemALineIndentedByItsOwnersLevel) {
  TRef<TUIAttributePanel> top = Make<TUIAttributePanel>("top");
  TRef<TUIAttributes> one = List({Make("a")});
  // The owner stands at level 0, so items are indented by 2 and the closing bracket by none. The
  // same layout is expected of a list without an owner, and an empty list writes an empty text,
  // not a pair of brackets.
  top->SetAttributes(AsList(one));
  EXPECT_EQ(one->JavascriptCode(), "[\n  new Attribute( { name: 'a', label: `` } )\n]");
  one->Add(TRef<IAttribute>(Make("b").get()));
  EXPECT_EQ(one->JavascriptCode(),
            "[\n  new Attribute( { name: 'a', label: `` } ), \n  new Attribute( { name: 'b', label: `` } )\n]");
  EXPECT_EQ(List({})->JavascriptCode(), "");
  EXPECT_EQ(List({Make("free")})->JavascriptCode(), "[\n  new Attribute( { name: 'free', label: `` } )\n]");
  // A list owned at level 1 indents by 4 and closes at 2.
  TRef<TUIAttributePanel> inner = Make<TUIAttributePanel>("inner");
  // Inner becomes an item of a list owned by top, which puts it at level 1. The list it owns is
  // therefore indented two spaces more.
  one->Add(TRef<IAttribute>(inner.get()));
  TRef<TUIAttributes> deep = List({Make("c")});
  inner->SetAttributes(AsList(deep));
  EXPECT_EQ(deep->JavascriptCode(), "[\n    new Attribute( { name: 'c', label: `` } )\n  ]");
  // Once its owner is gone, a list writes as a free one.
  TRef<TUIAttributes> orphan = List({Make("o")});
  {
    TRef<TUIAttributePanel> owner = Make<TUIAttributePanel>();
    // Adding the owner to this list raises it to level 1, so the orphan's items are first indented
    // by 4. The later drop to 2 then proves that the list really lost its owner.
    one->Add(TRef<IAttribute>(owner.get()));
    owner->SetAttributes(AsList(orphan));
    EXPECT_EQ(orphan->JavascriptCode(), "[\n    new Attribute( { name: 'o', label: `` } )\n  ]");
    // The list holds a reference of its own to the panel. Without this call the panel would live
    // on after the block, and the orphan would keep its owner and the deeper indentation.
    one->Delete(TRef<IAttribute>(owner.get()));
  }
  EXPECT_EQ(orphan->JavascriptCode(), "[\n  new Attribute( { name: 'o', label: `` } )\n]");
}

TEST_F(AttributeKindsTest, LookupsByNameIgnoreLetterCaseAndAMissingNameGivesNothing) {
  TRef<TUIAttribute> first = Make("First");
  first->SetValue(Variant(int32_t{5}));
  TRef<TUIAttributes> list = List({first, Make("second")});
  EXPECT_EQ(list->Get("FIRST").get(), static_cast<IAttribute*>(first.get()));
  EXPECT_FALSE(list->Get("third"));
  // A missing name gives an empty value and not an error, and deleting a missing name leaves the
  // count at 2.
  EXPECT_TRUE(list->Value("third").IsEmpty());
  EXPECT_EQ(V2Int(list->Value("first"), 0), 5);
  list->Delete("third");
  EXPECT_EQ(list->Count(), 2);
  list->Delete("SECOND");
  EXPECT_EQ(list->Count(), 1);
  // The script members: length and indexed access, nothing outside the list.
  Publish("l", list.get());
  // String() is needed because join() turns undefined into an empty text, which would hide the
  // difference between undefined and ''.
  EXPECT_EQ(Eval("[l.length, l[0].name, String(l[1]), String(l[-1])].join()"), "1,First,undefined,undefined");
  // A write or a delete outside the list does nothing; a write of something that is no attribute
  // throws; neither changes the list.
  EXPECT_EQ(Eval("const r = []; for (const f of [() => { l[1] = new Attribute({ name: 'beyond' }); }, () => { l[0] = 7; }, "
                 "() => { delete l[5]; }, () => { delete l[-1]; }]) try { f(); r.push('none'); } catch (e) { r.push(why(e)); } "
                 "r.push(l.length, l[0].name); r.join('|')"),
            "none|Only an Attribute can replace an item of Attributes.|none|none|1|First");
  EXPECT_EQ(Eval("l[0] = new Attribute({ name: 'replaced' }); [l.length, l[0].name].join()"), "1,replaced");
  // Deleting an index removes the item and shortens the list to 0. On an ordinary script array,
  // delete would leave a hole and the length would stay 1.
  EXPECT_EQ(Eval("delete l[0]; l.length"), "0");
}

TEST_F(AttributeKindsTest, AnArrayReadsAsAListOfAttributesAndFieldAttributesAndAWrappedListIsItself) {
  // Seven entries go in and four come out: 5, 'text' and null are skipped without an error, so the
  // items after them move up. That is why Note's count is found at index 2 and the panel literal
  // at index 3.
  TRef<TUIAttributes> list = ReadList("[new Attribute({ name: 'a' }), Note.dataClass.subject, 5, Note.dataClass.count, "
                                      "{ kind: AttributeKind.Panel, caption: 'P' }, 'text', null]");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->Count(), 4);
  EXPECT_EQ(list->Get(0)->GetName(), "a");
  // UIObjectOf gets from the list's interface item to the attribute object, whose label, type and
  // width are made from the data field. The name is the field's own SUBJECT and not its script
  // name subject.
  TUIAttribute* subject = TUIAttribute::UIObjectOf(list->Get(1));
  ASSERT_TRUE(subject);
  EXPECT_EQ(subject->GetName(), "SUBJECT");
  EXPECT_EQ(subject->GetLabel(), "Subject");
  EXPECT_EQ(subject->GetType(), D::dtVarString);
  EXPECT_EQ(Shown(subject->GetWidth()), "40");
  EXPECT_EQ(Shown(subject->GetDefaultValue()), "\"\"") << "the empty text";
  TUIAttribute* count = TUIAttribute::UIObjectOf(list->Get(2));
  EXPECT_EQ(count->GetType(), D::dtInteger);
  EXPECT_TRUE(count->GetWidth().IsEmpty()) << "an integer's size counts as 0";
  EXPECT_EQ(list->Get(3)->GetLabel(), "P");
  EXPECT_FALSE(list->GetParent()) << "no owner until one takes it";
  // An empty array is accepted as a list with no items, which is different from being refused, as
  // the plain object further down is.
  EXPECT_TRUE(ReadList("[]"));
  EXPECT_EQ(ReadList("[]")->Count(), 0);
  // A wrapped list is that very list, in the readers and the script constructor.
  Publish("l", list.get());
  EXPECT_EQ(ReadList("l").get(), list.get());
  // Given a wrapped list, the constructor returns that same object and makes no copy. Given a
  // number, it makes an empty list and does not throw.
  EXPECT_EQ(Eval("new Attributes(l) === l"), "true");
  EXPECT_EQ(Eval("const e = new Attributes(5); [e instanceof Attributes, e.length].join()"), "true,0");
  TRef<IUIAttributes> wrapped;
  EXPECT_TRUE(TUIAttributes::IsAttributesObjectExplicit(Value("l"), wrapped));
  EXPECT_EQ(wrapped.get(), static_cast<IUIAttributes*>(list.get()));
  // The explicit check accepts a wrapped list but no array, even one that holds finished
  // attributes. The reference still held the list from the call before, so the next check shows
  // that a refusal also clears it.
  EXPECT_FALSE(TUIAttributes::IsAttributesObjectExplicit(Value("[new Attribute({ name: 'a' })]"), wrapped));
  EXPECT_FALSE(wrapped);
  EXPECT_FALSE(TUIAttributes::IsAttributesObject(fSession.get(), Value("({ name: 'x' })"), wrapped));
  // The prelude's list methods run over a list the reader made.
  EXPECT_EQ(Eval("const t = new Attributes([{ name: 'top' }, new AttributePanel({ caption: 'p', "
                 "subattributes: [{ name: 'deep' }] })]); const f = t.findRecursive((a) => a.name === 'deep'); "
                 "[f ? f.name : 'none', f.parent.kind].join()"),
            "deep,1");
}

TEST_F(AttributeKindsTest, MarkingAListModifiedMarksTheListsAboveUpToOneWithoutOwner) {
  TRef<TUIAttributePanel> panel = Make<TUIAttributePanel>("p");
  TRef<TUIAttributes> children = List({Make("c")});
  panel->SetAttributes(AsList(children));
  TRef<TUIAttributes> middle = List({panel});
  TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>("s");
  sheet->SetAttributes(AsList(middle));
  TRef<TUIAttributes> top = List({sheet});
  // The mark climbs from children through panel to middle, and from middle through sheet to top.
  // Each step needs the owner of a list to be an item of the next list.
  children->IsModified(true);
  EXPECT_TRUE(middle->IsModified());
  EXPECT_TRUE(top->IsModified());
  // Not modified goes nowhere; a list whose owner is in no list stops there.
  middle->IsModified(false);
  top->IsModified(false);
  children->IsModified(false);
  EXPECT_FALSE(middle->IsModified());
  TRef<TUIAttributes> alone = List({Make("x")});
  TRef<TUIAttributePanel> loose = Make<TUIAttributePanel>();
  // The loose panel owns the list but is an item of no other, so the climb ends there and the
  // unrelated top list stays unmarked.
  loose->SetAttributes(AsList(alone));
  alone->IsModified(true);
  EXPECT_FALSE(top->IsModified());
  // A value set inside marks the lists above as well.
  TUIAttribute::UIObjectOf(children->Get(0))->SetValue(Variant(int32_t{1}));
  EXPECT_TRUE(top->IsModified());
  // A replaced list no longer reaches the owner that let it go.
  top->IsModified(false);
  middle->IsModified(false);
  panel->SetAttributes(AsList(List({Make("new")})));
  // The old list is still alive through this variable, but the panel now owns another one. Had the
  // old list kept its owner, this mark would reach middle.
  children->IsModified(true);
  EXPECT_FALSE(middle->IsModified());
}

TEST_F(AttributeKindsTest, FindSearchesDepthFirstThroughChildrenAndSubAttributesCallingTheirGetter) {
  TRef<TUIAttribute> target = Make("target");
  TRef<TUIAttributePanel> panel = Make<TUIAttributePanel>("panel");
  panel->SetAttributes(AsList(List({target})));
  TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>("sheet");
  sheet->SetAttributes(AsList(List({Make("page0"), panel})));
  // A second attribute with the same name stands directly in the top list, after the sheet. Going
  // level by level would find this one first; going depth first finds the nested one, and the
  // comparison of pointers tells which it was.
  TRef<TUIAttribute> later = Make("target");
  TRef<TUIAttribute> computed = Make("computed");
  computed->SetSubAttributesGetter(Fn("(a) => { calls++; return [{ name: 'fromGetter' }]; }").get());
  TRef<TUIAttributes> top = List({Make("first"), sheet, later, computed});
  std::vector<std::string> visited;
  const TRef<IUIAttribute> hit = top->Find([&](const TRef<IUIAttribute>& a) {
    visited.push_back(a->GetName());
    return a->GetName() == "target";
  });
  EXPECT_EQ(hit.get(), static_cast<IUIAttribute*>(target.get()));
  // The search stops at the hit: neither the second "target" nor "computed" is visited, so the
  // getter has not been called yet. The search that follows goes down into "computed", which
  // accounts for the single call counted below.
  EXPECT_EQ(visited, (std::vector<std::string>{"first", "sheet", "page0", "panel", "target"}));
  const TRef<IUIAttribute> fromGetter =
      top->Find([](const TRef<IUIAttribute>& a) { return a->GetName() == "fromGetter"; });
  ASSERT_TRUE(fromGetter);
  EXPECT_EQ(Eval("String(calls)"), "1");
  EXPECT_FALSE(top->Find([](const TRef<IUIAttribute>&) { return false; }));
  // Just the last of the four items has a getter, so the answer shows that the items before it do
  // not end the check early.
  EXPECT_TRUE(top->HasHandlers()) << "the getter of the last item";
  EXPECT_FALSE(List({Make("plain")})->HasHandlers());
  EXPECT_FALSE(List({})->HasHandlers());
}

TEST_F(AttributeKindsTest, TheAttributesGetterReadsArraysAndListsAndRefusesAPromise) {
  TRef<TUIAttribute> a = Make("a");
  Publish("a", a.get());
  const TRef<IBaseInterface> target(static_cast<IUIAttribute*>(a.get()));
  // A plain function is used because an arrow function has no this of its own. The name becomes
  // "true" when the target arrives both as this and as the argument, and both are the published
  // object.
  const TRef<IUIAttributes> read =
      TUIAttributes::CallAttributesGetter(Fn("function (x) { return [{ name: String(this === a && x === a) }]; }").get(), target);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Get(0)->GetName(), "true");
  // A result that is no list, like a getter that is null, gives null without an error. A promise
  // is different: it raises an error, whether it comes from an async function or is returned by an
  // ordinary one.
  EXPECT_FALSE(TUIAttributes::CallAttributesGetter(Fn("() => 5").get(), target));
  EXPECT_FALSE(TUIAttributes::CallAttributesGetter(nullptr, target));
  for (const char* getter : {"async () => []", "() => Promise.resolve(null)"}) {
    SCOPED_TRACE(getter);
    EXPECT_EQ(ErrorOf([&] { TUIAttributes::CallAttributesGetter(Fn(getter).get(), target); }),
              "Attributes getter cannot return a promise.");
    // The same refusal is checked with the target passed as a value instead of as an interface
    // reference.
    EXPECT_EQ(ErrorOf([&] { TUIAttributes::CallAttributesGetter(Fn(getter).get(), TTypeHelper::ObjectToVariant(a.get())); }),
              "Attributes getter cannot return a promise.");
  }
  // The attribute's own sub-attributes getter reads arrays the same way.
  a->SetSubAttributesGetter(Fn("() => [{ name: 's1' }, { name: 's2' }]").get());
  ASSERT_TRUE(a->GetSubAttributes());
  EXPECT_EQ(a->GetSubAttributes()->Count(), 2);
  EXPECT_EQ(Eval("a.subattributes[1].name"), "s2");
}

TEST_F(AttributeKindsTest, NoAttributeEntersItsOwnTreeAndTheRefusedListStaysAsItWas) {
  TRef<TUIAttributePanel> outer = Make<TUIAttributePanel>("outer");
  TRef<TUIAttributePanel> inner = Make<TUIAttributePanel>("inner");
  TRef<TUIAttributes> outerChildren = List({inner});
  outer->SetAttributes(AsList(outerChildren));
  TRef<TUIAttributes> innerChildren = List({Make("leaf")});
  inner->SetAttributes(AsList(innerChildren));
  // This is the part of the message after the attribute's name, so each check puts "Attribute `"
  // and the name in front of it.
  const char* const refused =
      "` cannot be added to an attribute list that it owns itself or through its attributes.";
  // The four attempts cover an owner two levels up, the direct owner of the inner list, the direct
  // owner of the outer list, and replacing an item instead of adding one. Allowing any of them
  // would make a ring of owners in which the recursive walks have no end.
  EXPECT_EQ(ErrorOf([&] { innerChildren->Add(TRef<IAttribute>(outer.get())); }), std::string("Attribute `outer") + refused);
  EXPECT_EQ(ErrorOf([&] { innerChildren->Add(TRef<IAttribute>(inner.get())); }), std::string("Attribute `inner") + refused);
  EXPECT_EQ(ErrorOf([&] { outerChildren->Add(TRef<IAttribute>(outer.get())); }), std::string("Attribute `outer") + refused);
  EXPECT_EQ(ErrorOf([&] { innerChildren->Set(0, TRef<IAttribute>(outer.get())); }), std::string("Attribute `outer") + refused);
  EXPECT_EQ(innerChildren->Count(), 1);
  EXPECT_EQ(innerChildren->Get(0)->GetName(), "leaf");
  // Through a sub-attribute list too, and from scripts.
  TRef<TUIAttributes> sub = List({});
  // The sub-attribute list is empty, so the refusal has to come from following its owner upwards
  // and not from looking at its items.
  inner->SetSubAttributes(AsList(sub));
  EXPECT_EQ(ErrorOf([&] { sub->Add(TRef<IAttribute>(outer.get())); }), std::string("Attribute `outer") + refused);
  Publish("outer", outer.get());
  Publish("innerChildren", innerChildren.get());
  EXPECT_EQ(Eval("try { innerChildren[0] = outer; 'set' } catch (e) { why(e) }"), std::string("Attribute `outer") + refused);
  // The walks end: the tree is still a tree.
  EXPECT_EQ(outer->Level(), 0);
  EXPECT_FALSE(outer->HasHandlers());
  EXPECT_FALSE(outerChildren->Find([](const TRef<IUIAttribute>& a) { return a->GetName() == "none"; }));
  EXPECT_FALSE(outer->JavascriptCode().empty());
  // A script array that holds itself through a literal's "attributes" is stopped.
  EXPECT_EQ(Eval("const arr = []; arr.push({ name: 'loop', attributes: arr }); "
                 "try { new Attributes(arr); 'made' } catch (e) { why(e) }"),
            "Attribute contains the object that holds it.");
}

// ---- events

TEST_F(AttributeKindsTest, AnEventsTargetIsClearedOnceItsHandlerFinishedBySuccessOrFailure) {
  // NewEvent belongs to the derived context class, hence the cast.
  auto* context = static_cast<Tv8Context*>(Context());
  TRef<TUIAttributeButton> button = Make<TUIAttributeButton>("b");
  const TRef<IBaseInterface> target(static_cast<IUIAttribute*>(button.get()));
  const int32_t events = Tv8JsAttributeEvent::LiveCount();
  // The three handlers finish by returning, by throwing, and by returning after an await. Each
  // keeps the event in a global, so that it can be looked at after it was cleared.
  for (const char* handler : {"(e) => { globalThis.kept = e; globalThis.seen = e.target.name; }",
                              "(e) => { globalThis.kept = e; globalThis.seen = e.target.name; throw new Error('no'); }",
                              "async (e) => { globalThis.kept = e; await null; globalThis.seen = e.target.name; }"}) {
    SCOPED_TRACE(handler);
    Eval("globalThis.kept = undefined; globalThis.seen = ''; ''");
    std::string outcome;
    {
      TRef<Tv8JsAttributeButtonClickEvent> event = context->NewEvent<Tv8JsAttributeButtonClickEvent>();
      Tv8JsAttributeButtonClickEvent* raw = event.get();
      // The local reference ends with the block, while the async handler may still be running.
      // This extra reference keeps the event alive until then, and the success and the failure
      // callback each give it back, so whichever one is called balances it.
      raw->__AddRef();
      raw->Button("ok");
      raw->Target(target);
      TUIAttribute::CallClick(Fn(handler).get(), target, raw,
                              [raw, &outcome](const Variant&) { outcome = "ok"; raw->__Release(); },
                              [raw, &outcome](TErrorData&) { outcome = "error"; raw->__Release(); });
    }
    // The callbacks write to outcome by reference, so the loop body must not end while one is
    // still due. Waiting here also lets the async handler get past its await.
    Settle([&] { return !outcome.empty(); });
    EXPECT_FALSE(outcome.empty());
    // For the async handler this text is set after the await, so the target must still have been
    // there at that point and may be cleared only when the handler is done. Afterwards the target
    // is undefined, while button keeps its value.
    EXPECT_EQ(Eval("seen"), "b") << "the handler saw its target";
    EXPECT_EQ(Eval("[typeof kept.target, kept.button].join()"), "undefined,ok");
  }
  // The global still holds the last handler's event. Once it lets go, collection has to bring the
  // number of events back to what it was before the loop.
  Eval("globalThis.kept = undefined; ''");
  EXPECT_TRUE(CollectUntil([&] { return Tv8JsAttributeEvent::LiveCount() == events; }));
}

TEST_F(AttributeKindsTest, InitAndHandledSetTheirPropertiesInOrder) {
  auto* context = static_cast<Tv8Context*>(Context());
  TRef<Tv8JsAttributeButtonClickEvent> mouse = context->NewEvent<Tv8JsAttributeButtonClickEvent>();
  // Neighbouring flags have opposite values, so two of them swapped in Init would change the text:
  // left and right are true with middle false between them, and alt is true between ctrl and
  // shift.
  mouse->Init(3, -4, true, false, true, false, true, false);
  mouse->Button("lookup");
  EXPECT_FALSE(mouse->Handled());
  mouse->Handled(true);
  EXPECT_TRUE(mouse->Handled());
  mouse->OriginalTarget(Variant(std::string("view")));
  TRef<Tv8JsAttributeKeyEvent> key = context->NewEvent<Tv8JsAttributeKeyEvent>();
  key->Init(13, "Enter", true, false, true);
  // Object.keys lists text keys in the order they were added, so the joined text checks both the
  // values and the order in which Init set them. The assignment is itself an expression, and its
  // value, the function, is what JSEval returns.
  const TRef<Tv8Function> keys = JSEval<TRef<Tv8Function>>(
      *fSession, "t.js", "globalThis.__keys = (e) => Object.keys(e).map((k) => k + '=' + e[k]).join(' ')");
  const auto shown = [&](Tv8Object* event) {
    return keys->Call<std::string, Variant>(nullptr, TTypeHelper::ObjectToVariant(event));
  };
  EXPECT_EQ(shown(mouse.get()),
            "x=3 y=-4 left=true middle=false right=true ctrl=false alt=true shift=false button=lookup handled=true "
            "originalTarget=view");
  EXPECT_EQ(shown(key.get()),
            "keyCode=13 key=Enter ctrl=true alt=false shift=true");
  // Clearing leaves originalTarget in place as a key with the value undefined and does not remove
  // it. No target was set on this event, and none appears in the text either before or after.
  mouse->Clear();
  EXPECT_EQ(shown(mouse.get()),
            "x=3 y=-4 left=true middle=false right=true ctrl=false alt=true shift=false button=lookup handled=true "
            "originalTarget=undefined");
  // A target given as a value is cleared too.
  key->Target(Variant(int32_t{5}));
  EXPECT_EQ(shown(key.get()),
            "keyCode=13 key=Enter ctrl=true alt=false shift=true target=5");
  key->Clear();
  EXPECT_EQ(shown(key.get()),
            "keyCode=13 key=Enter ctrl=true alt=false shift=true target=undefined");
  EXPECT_FALSE(key->_hasTargetV);
}

// ---- the round trip

//! What the writer writes of an attribute and its tree, read through the model.
std::string Tree(TUIAttribute& a, int depth = 0) {
  std::string text(static_cast<size_t>(depth) * 2, ' ');
  // Only a field writes whether its label shows; the kinds write their caption or text alone.
  const bool field = a.GetKind() == EUIAttributeKind::Field;
  // The writer says "label: false" for a field whose label is hidden and drops the label's text. A
  // dash stands in for it here, since the text could not come back through the round trip.
  text += std::to_string(a.GetKind()) + " " + a.GetName() + " label=" + (a.GetShowLabel() || !field ? a.GetLabel() : "-") +
          " hint=" + a.GetHint() + " bg=" + a.GetBackground() + " fg=" + a.GetForeground();
  TUIFont* font = a.GetFont();
  text += " font=" + font->GetName() + "/" + std::to_string(font->GetSize()) + std::to_string(font->GetStyle()->GetBold());
  TUIMargins* m = a.GetMargins();
  text += " margins=" + Shown(m->GetLeft()) + Shown(m->GetTop()) + Shown(m->GetRight()) + Shown(m->GetBottom());
  if (auto* p = dynamic_cast<TUIAttributePanel*>(&a))
    text += " panel=" + std::to_string(p->GetBorder()) + p->GetBorderColor() + "|" + std::to_string(p->GetHeader()) +
            p->GetHeaderBackground();
  if (auto* s = dynamic_cast<TUIAttributeSheet*>(&a)) text += " sheet=" + std::to_string(s->GetActivePage()) + s->GetBorderColor();
  if (auto* b = dynamic_cast<TUIAttributeButton*>(&a)) text += " button=" + b->GetIcon() + "|" + b->GetShortcut();
  // The value of a Binary image is left out for the same reason: it is not in the written text, so
  // the attribute read back cannot have it.
  if (auto* i = dynamic_cast<TUIAttributeImage*>(&a))
    text += " image=" + std::to_string(i->GetImageKind()) + std::to_string(i->GetProportional()) +
            std::to_string(i->GetStretch()) + std::to_string(i->GetTransparent()) +
            (i->GetImageKind() == EUIImageKind::Binary ? std::string() : V2Str(i->GetValue()));
  if (TRef<IUIAttributeValues> values = a.GetPossibleValues())
    for (int32_t v = 0; v < values->Count(); ++v)
      text += " value=" + Shown(values->Get(v)->GetValue()) + "/" + values->Get(v)->GetLabel();
  text += "\n";
  // Children come first, then the sub-attributes, each under a heading chosen by comparing the
  // list with the attribute's own child list. A missing list writes no heading, but an empty one
  // does, so the two cases differ in the text.
  for (const TRef<IAttributes>& list : {a.GetAttributes(), a.StoredSubAttributes()}) {
    if (!list) continue;
    text += std::string(static_cast<size_t>(depth) * 2, ' ') + (list.get() == a.GetAttributes().get() ? "children" : "sub") + "\n";
    for (int32_t i = 0; i < list->Count(); ++i)
      if (TUIAttribute* item = TUIAttribute::UIObjectOf(list->Get(i))) text += Tree(*item, depth + 1);
  }
  return text;
}

TEST_F(AttributeKindsTest, EveryKindNestedThreeLevelsComesBackAsTheSameTextAndTreeAndNoTextRuns) {
  // The function counts its calls. If one of the texts below got out of its quotes when the
  // written expression is evaluated, the call to trap() would run and the counter would leave 0.
  Eval("globalThis.trapped = 0; globalThis.trap = () => { trapped++; return ''; }; ''");
  // The texts cover the quotes and backquotes the writer uses, template placeholders, line breaks
  // and backslashes. The null character is built with a length because construction from a char
  // pointer would stop at it and give an empty text.
  const std::string hostile[] = {
      "plain", "'", "\\'", "`", "${trap()}", "\r\n", "\xE2\x80\xA8", std::string(1, '\0'), "'+trap()+'",
      "\\'+trap()})//", "'); trap(); ('", "</script><script>trap()</script>", "\\", "\\u0041", "${",
  };
  // The texts of every kind entry, each taking the hostile text.
  const auto build = [&](const std::string& t) {
    // Builds a split that holds a sheet, which holds a panel, which holds a field, a button, a
    // space and the images. The text t is added to names, labels, colours, icons and values, so
    // that both ways of quoting have to cope with it.
    TRef<TUIAttributeHorizontalSplit> split = Make<TUIAttributeHorizontalSplit>("split" + t);
    split->SetHint(t);
    TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>("sheet");
    sheet->SetBorderColor("b" + t);
    sheet->SetActivePage(1);
    TRef<TUIAttributePanel> panel = Make<TUIAttributePanel>("panel");
    panel->SetLabel("cap" + t);
    panel->SetBorder(false);
    panel->SetBorderColor("c" + t);
    panel->SetHeaderBackground("h" + t);
    panel->GetFont()->SetName("Arial" + t);
    panel->GetFont()->SetSize(11);
    panel->GetMargins()->SetLeft(Variant(int32_t{3}));
    TRef<TUIAttributeButton> button = Make<TUIAttributeButton>();
    button->SetLabel("Go" + t);
    button->SetIcon("i" + t);
    button->SetShortcut("s" + t);
    TRef<TUIAttributeSpace> space = Make<TUIAttributeSpace>();
    space->SetLabel(t);
    TRef<TUIAttribute> field = Make("field");
    field->SetType(D::dtVarString);
    TRef<TUIAttributeValues> values = MakeRef<TUIAttributeValues>(Context());
    values->Add(Variant("v" + t), "l" + t);
    field->SetPossibleValues(TRef<IUIAttributeValues>(values.get()));
    field->SetBackground("bg" + t);
    TRef<TUIAttributes> panelChildren = List({field, button, space});
    // Goes through the image kinds from Binary to Icon. Stretch is on for the even numbers, so
    // images with and without the flag both occur.
    for (int kind = EUIImageKind::Binary; kind <= EUIImageKind::Icon; ++kind) {
      TRef<TUIAttributeImage> image = MakeRef<TUIAttributeImage>(Context(), Variant("img" + t));
      image->SetImageKind(kind);
      image->SetStretch(kind % 2 == 0);
      panelChildren->Add(TRef<IAttribute>(image.get()));
    }
    panel->SetAttributes(AsList(panelChildren));
    // The sub-attribute makes the panel write its children inside the literal, while the sheet and
    // the split still pass theirs as an argument. One tree thus covers both forms.
    panel->SetSubAttributes(AsList(List({Make("panelSub" + t)})));
    sheet->SetAttributes(AsList(List({Make("page0"), panel})));
    split->SetAttributes(AsList(List({sheet, Make<TUIAttributeSpace>()})));
    return split;
  };
  for (const std::string& h : hostile) {
    SCOPED_TRACE(h);
    TRef<TUIAttributeHorizontalSplit> split = build(h);
    const std::string textA = split->JavascriptCode();
    TRef<TUIAttribute> b;
    // Stops the test at the first text that does not evaluate and shows that text, since the
    // comparisons below need the attribute read back.
    ASSERT_EQ(ErrorOf([&] { b = Evaluated(textA); }), "no error") << textA;
    ASSERT_TRUE(b);
    EXPECT_EQ(b->JavascriptCode(), textA);
    // A Binary image's bytes are not written: the tree compares them as absent on both sides.
    EXPECT_EQ(Tree(*b), Tree(*split));
    EXPECT_EQ(Eval("String(trapped)"), "0") << textA;
  }
}

// ---- lifetime

TEST_F(AttributeKindsTest, ListsKindsAndTheirOwnersLeaveNothingAliveWhicheverGoesFirst) {
  // The counts are taken before the blocks that follow, and after them they must be the same again
  // without any collection having been asked for: what C++ code made has to go with its last
  // reference.
  const int32_t attributes = TUIAttribute::LiveCount(), lists = TUIAttributes::LiveCount();
  {
    // The owner goes first: the list it let go has no owner any more.
    TRef<TUIAttributes> list = List({Make("a")});
    {
      // The panel ends with the inner block while the list lives on. The list must then report no
      // owner, and marking it modified or writing it must work without one.
      TRef<TUIAttributePanel> owner = Make<TUIAttributePanel>();
      owner->SetAttributes(AsList(list));
      EXPECT_TRUE(list->GetParent());
    }
    EXPECT_FALSE(list->GetParent());
    list->IsModified(true);
    EXPECT_EQ(list->JavascriptCode(), "[\n  new Attribute( { name: 'a', label: `` } )\n]");
  }
  {
    // The list goes with its owner.
    TRef<TUIAttributeSheet> sheet = Make<TUIAttributeSheet>();
    // Nothing but the sheet refers to these lists and their items, so they have to go when the
    // sheet does at the end of the block.
    sheet->SetAttributes(AsList(List({Make<TUIAttributePanel>(), Make<TUIAttributeImage>()})));
    sheet->SetSubAttributes(AsList(List({Make<TUIAttributeButton>()})));
  }
  {
    // A replaced list keeps its items but loses its owner.
    TRef<TUIAttributePanel> owner = Make<TUIAttributePanel>();
    TRef<TUIAttributes> first = List({Make("x")});
    owner->SetAttributes(AsList(first));
    owner->SetAttributes(AsList(List({Make("y")})));
    EXPECT_FALSE(first->GetParent());
  }
  EXPECT_EQ(TUIAttribute::LiveCount(), attributes);
  EXPECT_EQ(TUIAttributes::LiveCount(), lists);
  // What scripts made goes once they let it go.
  Eval("globalThis.made = new AttributeSheet({ name: 's' }, [new AttributePanel({ caption: 'p' }, [{ name: 'f' }]), "
       "new AttributeImage({ image: 'i' })]); globalThis.made = undefined; ''");
  // The script's objects go when the collector gets to them, not at a fixed moment, so this waits
  // for both counts to return to their starting values.
  EXPECT_TRUE(CollectUntil([&] {
    return TUIAttribute::LiveCount() == attributes && TUIAttributes::LiveCount() == lists;
  }));
}

}  // namespace
}  // namespace kestrova::test
