// v8.wrappers.Attributes.test.cpp - the script attribute classes in a real context over the real
// runtime: the thirteen constructors with what their readers take and what they cannot read, the
// label switch of every kind, the list setters and look-ups with their bounds, the firing of
// click, double click and button click with the release of their events, the design-property
// lists of every kind in and outside developer mode, and forms written as script text and read
// back through the constructors.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Client.Attributes.h"
#include "UIHostTestSupport.h"

namespace kestrova::test {
namespace {

// Drives the script attribute classes with script text evaluated in a session's context and
// compares the text that comes back. SetUp runs the base setup and Start, then defines the script
// globals why and run, which Run relies on to turn a body into its result or a "throws" text.
// Those globals belong to one context, so ReloginAsDeveloper defines them again after it replaces
// the session. Tables of script and expected text carry the bulk of the cases, while some tests
// fetch the native object behind a script value and call it directly. Fired handlers write to a
// script global log, and PumpUntil processes messages until the log or the reports show the
// result; CollectUntil does the same for objects that have to be garbage collected.
class AttributeWrappersTest : public UITest {
protected:
  void SetUp() override {
    UITest::SetUp();
    Start();
    Define();
  }
  void Define() {
    // why strips repeated "Error: " prefixes, so "Error: Error: x" is compared as "x". run passes
    // the result through String, which joins an array with commas and writes undefined or null
    // items as nothing: [1, 'a'] becomes "1,a" and [undefined, undefined] becomes ",", while a
    // bare undefined becomes "undefined". The closing '' gives Eval an empty text as its result
    // instead of a function.
    Eval("globalThis.why = (e) => String(e && e.message).replace(/^(Error: )+/, ''); "
         "globalThis.run = (f) => { try { return String(f()); } catch (e) { return 'throws ' + why(e); } }; ''");
  }
  //! The script body run as a function, its result as text or "throws <message>".
  std::string Run(const std::string& body) { return Eval("run(() => { " + body + " })"); }
  // The condition is tested before each round, so one that already holds pumps nothing, and it is
  // tested once more at the end so that the last of the 200 rounds still counts. It can therefore
  // run many times, and again after it was true, and must have no effect of its own. The bound
  // turns an event that never arrives into a false result instead of a hang.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 200 && !done(); ++i) fSession->JSContextProcessMessages(false);
    return done();
  }
  // Each round collects and then processes messages, because V8 may finish the clean-up of a
  // collected object in a later task. One round may free only part of a chain of references, hence
  // up to 50. The script function gc exists only when V8 is run with garbage collection exposed to
  // scripts.
  bool CollectUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 50 && !done(); ++i) {
      Eval("gc(); ''");
      fSession->JSContextProcessMessages(false);
    }
    return done();
  }
  // Replaces the session by one whose user is in the developers group. Script globals and native
  // pointers taken from the old session must not be used after this call. It has to stay a void
  // function, because ASSERT_TRUE leaves it with a plain return.
  void ReloginAsDeveloper() {
    fSession.reset();
    Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
    fSession = NewSession();
    ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
    // The cache entry is set between Login and Start, so the data classes are already in the
    // session when Start runs.
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    ASSERT_TRUE(fSession->IsDeveloperMode());
    // The new context knows nothing of run and why, so without Define the next Run would fail on
    // an unknown name.
    Start();
    Define();
  }
};

// ---- constructors

TEST_F(AttributeWrappersTest, EachConstructorReadsWhatItsReaderTakesAndFallsBackOrRefusesOtherwise) {
  // Expected is the comma-joined form of what the body returns: kind 0, name 'n' and label 'L'
  // read as "0,n,L". An empty name would vanish in such a text, so those rows use JSON.stringify
  // or compare with ''. 'none' stands for a list that is null or undefined; a list that exists but
  // is empty would give "0" instead, so the rows with a null second argument tell the two apart.
  const struct {
    const char* Code;
    const char* Expected;
  } cases[] = {
      // What the reader takes.
      {"const a = new Attribute({ name: 'n', label: 'L' }); return [a.kind, a.name, a.label]", "0,n,L"},
      {"const a = new AttributePanel({ name: 'p', caption: 'C' }); return [a.kind, a.name, a.caption]", "1,p,C"},
      {"const a = new AttributeHorizontalSplit({ name: 's' }); return [a instanceof Attribute, a.name]", "true,s"},
      {"const a = new AttributeSheet({ name: 'sh', activePageIndex: 1 }); return [a.name, a.activePageIndex]", "sh,1"},
      {"const a = new AttributeSpace({ text: 'gap' }); return [a.text, a.label]", "gap,gap"},
      {"const a = new AttributeButton({ name: 'b', caption: 'Go', icon: 'i' }); return [a.name, a.caption, a.icon]",
       "b,Go,i"},
      {"const a = new AttributeImage({ name: 'img', image: 'x.png', imageKind: ImageKind.File }); "
       "return [a.name, a.image, a.imageKind === ImageKind.File]",
       "img,x.png,true"},
      {"const v = new AttributeValue({ value: 1, label: 'One' }); return [v.value, v.label]", "1,One"},
      {"const v = new DesignPropertyValue({ value: 2, label: 'Two', identifier: 'X.Two' }); "
       "return [v.value, v.label, v.identifier]",
       "2,Two,X.Two"},
      {"return new AttributeValues([new AttributeValue(1, 'a'), { value: 2, label: 'b' }]).length", "2"},
      {"const c = new AttributeCommand({ name: 'n', label: 'L', command: () => 1 }); return [c.name, c.label]", "n,L"},
      {"return new Attributes([{ name: 'a' }, new AttributePanel({ name: 'p' })]).length", "2"},
      // What it cannot read: the two refusals and the fall-backs.
      {"return new Attribute(5)", "throws new Attribute(...) cannot be called with these arguments."},
      {"return new AttributeImage('x')", "throws new AttributeImage(...) cannot be called with these arguments."},
      {"const a = new AttributePanel(5); return [a.kind, JSON.stringify(a.name), a.children === undefined || "
       "a.children === null || a.children.length === 0]",
       "1,\"\",true"},
      {"const a = new AttributeHorizontalSplit(5); return [a.name === '', a instanceof AttributeHorizontalSplit]",
       "true,true"},
      {"const a = new AttributeSheet(5); return [a.name === '', a.activePageIndex]", "true,0"},
      {"const a = new AttributeSpace(5); return [a.name === '', a.kind === AttributeKind.Space]", "true,true"},
      {"const a = new AttributeButton(5); return [a.name === '', a.kind === AttributeKind.Button]", "true,true"},
      {"return new AttributeValues(5).length", "0"},
      {"return new Attributes(5).length", "0"},
      // The reader refuses a class other than the one asked for: what is made is a panel.
      {"const a = new AttributePanel({ kind: AttributeKind.Field }); "
       "return [a instanceof AttributePanel, a.kind === AttributeKind.Panel, a.name === '']",
       "true,true,true"},
      // The second argument: an array, an "Attributes" object, null.
      {"return new Attribute({ name: 'a' }, [{ name: 'x' }, { name: 'y' }]).subattributes.length", "2"},
      {"return new Attribute({ name: 'a' }, new Attributes([{ name: 'x' }])).subattributes.length", "1"},
      {"const s = new Attribute({ name: 'a' }, null).subattributes; return s ? s.length : 'none'", "none"},
      {"return new AttributePanel({ name: 'p' }, [{ name: 'x' }, { name: 'y' }]).attributes.length", "2"},
      {"return new AttributePanel({ name: 'p' }, new Attributes([{ name: 'x' }])).attributes.length", "1"},
      {"const s = new AttributePanel({ name: 'p' }, null).attributes; return s ? s.length : 'none'", "none"},
      {"return new AttributeSheet({ name: 's' }, [{ name: 'p1' }, { name: 'p2' }]).pages.length", "2"},
      {"return new AttributeHorizontalSplit([{ name: 'l' }, { name: 'r' }]).attributes.length", "2"},
      {"return new AttributeHorizontalSplit([{ name: 'l' }], [{ name: 'a' }, { name: 'b' }, { name: 'c' }])"
       ".attributes.length",
       "3"},
      // Commands from a label and a function, and without one.
      {"const c = new AttributeCommand('L', 'i', 's', () => 1); "
       "return [JSON.stringify(c.name), c.label, c.icon, c.shortcut, typeof c.command]",
       "\"\",L,i,s,function"},
      {"return new AttributeCommand('L', 'i', 's')",
       "throws Cannot create AttributeCommand with these arguments. Use new AttributeCommand( labelOrDict, icon, "
       "command ) instead."},
      // A wrapped value is that value; with a label a new one.
      {"const v = new AttributeValue(1, 'one'); return new AttributeValue(v) === v", "true"},
      {"const v = new AttributeValue(1, 'one'); const w = new AttributeValue(v, 'other'); "
       "return [w === v, w.label, v.label]",
       "false,other,one"},
  };
  // Run wraps each body in a function of its own, so rows can reuse names such as a and c, and
  // nothing declared in one row reaches the next.
  for (const auto& c : cases) {
    // All rows share the same expectation, so the trace is what names the failing script. EXPECT
    // rather than ASSERT lets the remaining rows run after a failure.
    SCOPED_TRACE(c.Code);
    const std::string got = Run(c.Code);
    if (std::string(c.Expected) == "throws") EXPECT_EQ(got.rfind("throws ", 0), 0u) << got;
    else EXPECT_EQ(got, c.Expected);
  }
  // The form with four arguments fills label, icon, shortcut and function and leaves the name
  // empty. The table above read that through the script getters; here the native command behind
  // the script value is asked directly, and it also reports itself enabled when given a null
  // argument.
  auto* command = TTypeHelper::VariantAsObject<TUIAttributeCommand>(Value("new AttributeCommand('L', 'i', 's', () => 1)"));
  ASSERT_NE(command, nullptr);
  EXPECT_TRUE(command->IsEnabled(nullptr));
  EXPECT_EQ(command->Name(), "");
}

// ---- label switch

TEST_F(AttributeWrappersTest, ATextShowsTheLabelAndAnythingElseHidesItOnEveryKind) {
  // Member is the script name under which the kind shows its label. For the plain attribute it is
  // label itself; for the others it is a second name for the same text.
  const struct {
    const char* Make;
    const char* Member;
  } kinds[] = {{"new Attribute({ name: 'a' })", "label"},
               {"new AttributePanel({ name: 'p' })", "caption"},
               {"new AttributeButton({ name: 'b' })", "caption"},
               {"new AttributeSpace({ name: 's' })", "text"}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Make);
    const std::string m = kind.Member;
    // The text is written through the kind's own member and read back through both names, so
    // "Shown|Shown" proves that caption and text write the label and keep no copy that could drift
    // from it.
    EXPECT_EQ(Run("const a = " + std::string(kind.Make) + "; a." + m + " = 'Shown'; return [a." + m +
                  ", a.label].join('|')"),
              "Shown|Shown");
    // Each round first shows the label again, so the undefined that follows can only come from the
    // second assignment. The number 5 is in the list because it is not turned into the text '5':
    // anything but a text hides the label, true included.
    for (const char* hiding : {"null", "undefined", "5", "true", "false"}) {
      SCOPED_TRACE(hiding);
      EXPECT_EQ(Run("const a = " + std::string(kind.Make) + "; a." + m + " = 'Shown'; a." + m + " = " + hiding +
                    "; return typeof a." + m),
                "undefined");
    }
  }
}

// ---- lists

TEST_F(AttributeWrappersTest, ListSettersAndLookupsKeepInsideTheirLists) {
  // two makes a new attribute on each call, so a delete or clear in one row leaves the others
  // alone. The second item is named '12' to tell a name from an index: get('12') finds it by name,
  // and get('1') finds nothing although there is an item at index 1.
  Eval("globalThis.two = () => new Attribute({ name: 'a', subattributes: [{ name: 'x', value: 1 }, "
       "{ name: '12', value: 2 }] }); ''");
  // Rows that expect a refusal and also look at the list afterwards use a nested run: it catches
  // the error as text, and the outer body goes on to read the list. A nested body that neither
  // throws nor returns gives "undefined". So writing l[2] in a list of two yields
  // "undefined,2,undefined,12": no error, the same length, no item at 2, and the last item
  // untouched.
  const struct {
    // The method get and the square brackets follow different rules outside the list: get(2) on
    // two items throws, l[2] reads undefined. For AttributeValues, get takes a value and no index,
    // so get(2) on the values 1 and 2 finds the item at index 1, and get(3) gives undefined
    // without an error.
    const char* Code;
    const char* Expected;
  } cases[] = {
      // An array set as attributes clears the children; as subattributes it sets them.
      {"const p = new AttributePanel({ name: 'p' }, [{ name: 'x' }]); p.attributes = [{ name: 'y' }]; "
       "return p.attributes ? p.attributes.length : 'none'",
       "none"},
      {"const p = new AttributePanel({ name: 'p' }); p.attributes = new Attributes([{ name: 'y' }]); "
       "return p.attributes.get(0).name",
       "y"},
      {"const a = new Attribute({ name: 'a' }); a.subattributes = [{ name: 'y' }, { name: 'z' }]; "
       "return a.subattributes.length",
       "2"},
      {"const a = new Attribute({ name: 'a' }); a.getSubattributes = () => []; a.subattributes = [{ name: 'y' }]; "
       "return typeof a.getSubattributes",
       "undefined"},
      {"const s = new AttributeSheet({ name: 's' }); s.pages = [{ name: 'y' }]; return s.pages ? s.pages.length : "
       "'none'",
       "none"},
      // values = anything else clears the values and the values getter.
      {"const a = new Attribute({ name: 'a', values: [{ value: 1 }] }); a.getValues = () => []; a.values = 5; "
       "return [a.values ? a.values.length : 'none', typeof a.getValues]",
       "none,undefined"},
      {"const a = new Attribute({ name: 'a' }); a.getValues = () => []; a.values = [{ value: 'p' }, { value: 'q' }]; "
       "return [a.values.length, typeof a.getValues]",
       "2,undefined"},
      // Look-ups by index and name.
      {"return two().subattributes.get(1).name", "12"},
      {"return two().subattributes.get(2)", "throws Attribute index 2 is out of bounds."},
      {"return two().subattributes.get(-1)", "throws Attribute index -1 is out of bounds."},
      {"return two().subattributes.get({})", "throws Unsupported parameter. Attribute can be accessed by index or name."},
      {"return two().subattributes.get(true)",
       "throws Unsupported parameter. Attribute can be accessed by index or name."},
      {"return two().subattributes.get('nope')", "undefined"},
      {"return two().subattributes.get('12').value", "2"},
      {"return two().subattributes.get('1')", "undefined"},
      {"return two().subattributes.value('x')", "1"},
      {"return two().subattributes.value(1)", "2"},
      {"return two().subattributes.value(5)", "throws Attribute index 5 is out of bounds."},
      {"const l = two().subattributes; l.delete('x'); return [l.length, l.get(0).name]", "1,12"},
      {"const l = two().subattributes; l.delete(0); return [l.length, l.get(0).name]", "1,12"},
      {"const l = two().subattributes; const r = run(() => l.delete(2)); return [r, l.length]",
       "throws Attribute index 2 is out of bounds.,2"},
      {"const l = two().subattributes; const b = new Attribute({ name: 'b' }); return [l.append(b) === b, l.length, "
       "l[2] === b]",
       "true,3,true"},
      {"const l = two().subattributes; l.clear(); return l.length", "0"},
      // Indexed access: outside the list an item reads undefined and a write or a delete does
      // nothing, inside a write replaces and a delete removes.
      {"const l = two().subattributes; return [typeof l[2], typeof l[-1], l[0].name]", "undefined,undefined,x"},
      {"const l = two().subattributes; l[1] = new Attribute({ name: 'n' }); return [l.length, l[1].name]", "2,n"},
      {"const l = two().subattributes; const r = run(() => { l[2] = new Attribute({ name: 'n' }); }); "
       "return [r, l.length, typeof l[2], l[1].name]",
       "undefined,2,undefined,12"},
      {"const l = two().subattributes; const r = run(() => { delete l[7]; }); return [r, l.length, l[0].name]",
       "undefined,2,x"},
      {"const l = two().subattributes; const r = run(() => { l[0] = 5; }); return [r, l[0].name]",
       "throws Only an Attribute can replace an item of Attributes.,x"},
      {"const l = two().subattributes; delete l[0]; return [l.length, l[0].name]", "1,12"},
      {"const v = new AttributeValues([{ value: 1 }, { value: 2 }]); const r = run(() => { delete v[2]; }); return [r, v.length, "
       "typeof v[2], typeof v[-1]]",
       "undefined,2,undefined,undefined"},
      // AttributeValues.get of an absent value.
      {"return new AttributeValues([{ value: 1 }, { value: 2 }]).get(2).value", "2"},
      {"return new AttributeValues([{ value: 1 }, { value: 2 }]).get(3)", "undefined"},
      {"return new AttributeValues([]).get(1)", "undefined"},
      // The active page inside the pages only.
      {"const s = new AttributeSheet({ name: 's' }, [{ name: 'p1' }, { name: 'p2' }]); s.activePageIndex = 1; "
       "return s.activePage.name",
       "p2"},
      {"const s = new AttributeSheet({ name: 's' }, [{ name: 'p1' }, { name: 'p2' }]); s.activePageIndex = 99; "
       "return typeof s.activePage",
       "undefined"},
      {"const s = new AttributeSheet({ name: 's' }, [{ name: 'p1' }]); s.activePageIndex = -1; "
       "return typeof s.activePage",
       "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    // A refusal is compared by its message alone, since run drops the class of the error. That is
    // why the range errors are checked separately below by constructor name.
    EXPECT_EQ(Run(c.Code), c.Expected);
  }
  // Both refusals of a look-up are range errors.
  EXPECT_EQ(Run("return [2, -1, {}].map((k) => { try { two().subattributes.get(k); } catch (e) { return e.constructor.name; } })"),
            "RangeError,RangeError,RangeError");
}

// ---- firing

TEST_F(AttributeWrappersTest, EventMembersStoreOrFireAndReleaseTheirEvents) {
  // The count is taken before this test makes any event and compared with at the end, so events
  // still alive from elsewhere do not matter, only those made here.
  const int32_t events = Tv8JsAttributeEvent::LiveCount();
  // The log and the button are globals because the handlers run after the Run call that stored
  // them has returned, and because they can be let go at the end by setting the two names to
  // undefined.
  Eval("globalThis.log = []; globalThis.a = new AttributeButton({ name: 'b' }); ''");
  // Stored and returned as the handler before.
  EXPECT_EQ(Run("const f = (e) => { log.push([e.button, e.target === a, this === undefined]); }; "
                "return [typeof a.buttonClick(f), a.buttonClick(f) === f]"),
            "undefined,true");
  // The type of the argument decides what buttonClick does: a function is stored, a text fires the
  // stored handler and arrives there as e.button. The call itself gives undefined, and the
  // handler's entry is waited for in the log.
  EXPECT_EQ(Run("return a.buttonClick('ok')"), "undefined");
  ASSERT_TRUE(PumpUntil([&] { return Eval("String(log.length)") == "1"; }));
  // The slice leaves out the third entry, the this of the handler. The handler is an arrow
  // function, whose this comes from the code around it and not from the call, so it says nothing
  // about the firing.
  EXPECT_EQ(Eval("JSON.stringify(log[0].slice(0, 2))"), "[\"ok\",true]");
  // The attribute is this of a plain function handler; double click under both names.
  Eval("log = []; a.dblClick(function (e) { log.push(['dbl', this === a, e.target === a]); }); ''");
  // Called without an argument, both names fire the handler that was stored through dblClick. Two
  // undefined results join to a single comma, and the log must grow to two entries.
  EXPECT_EQ(Run("return [a.doubleClick(), a.dblClick()]"), ",");
  ASSERT_TRUE(PumpUntil([&] { return Eval("String(log.length)") == "2"; }));
  EXPECT_EQ(Eval("JSON.stringify(log)"), "[[\"dbl\",true,true],[\"dbl\",true,true]]");
  // click without a stored handler calls nothing.
  EXPECT_EQ(Run("return a.click()"), "undefined");
  // A handler that throws is reported, click itself gives undefined without an error.
  fReports.clear();
  Eval("a.click(() => { throw new Error('click broke'); }); ''");
  // Had the handler's error come out of click, run would have caught it and given "throws click
  // broke". The result "undefined" shows that the caller is shielded, and the reports are then
  // searched for the error.
  EXPECT_EQ(Run("return a.click()"), "undefined");
  // Pumping stops as soon as a matching report is there, and its result is not used. The search is
  // repeated below, so that a missing report fails with a message of its own.
  PumpUntil([&] {
    for (const TReport& r : fReports)
      if (r.Kind == 2 && r.Text.find("click broke") != std::string::npos) return true;
    return false;
  });
  bool reported = false;
  for (const TReport& r : fReports) reported = reported || (r.Kind == 2 && r.Text.find("click broke") != std::string::npos);
  EXPECT_TRUE(reported) << "a failing click handler is not dropped";
  // keyDown and change give the handler before and keep what they are given, none clearing.
  EXPECT_EQ(Run("const k = () => 1; a.keyDown(k); return [a.keyDown() === k, typeof a.keyDown()]"), "true,undefined");
  // The array is built from left to right: the first change() hands back k and stores nothing in
  // its place, so the second one finds no handler. Unlike click, a call without an argument does
  // not fire here; it clears.
  EXPECT_EQ(Run("const k = () => 1; a.change(k); return [a.change() === k, typeof a.change()]"), "true,undefined");
  // The events and their extra references went.
  Eval("globalThis.log = undefined; globalThis.a = undefined; ''");
  // With log and a undefined, no script global leads to the button, its handlers or its events any
  // more. Collection happens in its own time, so the count is polled until it is back at the
  // starting value; an event with a reference too many would keep it above.
  EXPECT_TRUE(CollectUntil([&] { return Tv8JsAttributeEvent::LiveCount() == events; }));
}

TEST_F(AttributeWrappersTest, CommandsReadAsAnArrayOfCommandObjectsInTheirOrder) {
  // One command is given as a literal and one as an object. Both must come back as
  // AttributeCommand objects, so the literal has been converted on the way in, and the labels
  // prove the order.
  EXPECT_EQ(Run("const a = new Attribute({ name: 'a', commands: [{ name: 'one', label: 'One', command: () => 1 }, "
                "new AttributeCommand('Two', '', '', () => 2)] }); "
                "return a.commands.map((c) => [c instanceof AttributeCommand, c.label].join(':'))"),
            "true:One,true:Two");
  // Without commands the member is an empty array, not undefined. JSON.stringify makes that
  // visible as "[]", where the plain text of an empty array would be empty.
  EXPECT_EQ(Run("return JSON.stringify(new Attribute({ name: 'a' }).commands)"), "[]");
}

// ---- design properties

TEST_F(AttributeWrappersTest, DesignPropertiesListTheRowsOfEachKindOnlyInDeveloperMode) {
  const char* const makes[] = {"new Attribute({ name: 'f' })", "new Attribute({ name: 'g', kind: AttributeKind.Field })",
                               "new AttributePanel({ name: 'p' })", "new AttributeSheet({ name: 's' })",
                               "new AttributeSpace({ name: 'sp' })", "new AttributeButton({ name: 'b' })",
                               "new AttributeImage({ name: 'i', image: 'x' })",
                               "new AttributeHorizontalSplit({ name: 'h' })"};
  // This loop has to run before ReloginAsDeveloper, because the session made there is in developer
  // mode and would list rows.
  for (const char* make : makes) {
    SCOPED_TRACE(make);
    EXPECT_EQ(Run("return JSON.stringify(" + std::string(make) + ".__designProperties())"), "[]");
  }
  ReloginAsDeveloper();
  // The row names are compared in order as one joined text, so a row that is added, dropped or
  // moved in a kind must be changed here too. These parts are the runs of rows that several kinds
  // share.
  const std::string common = "hint,visible,enabled,readOnly,expanded,background,foreground,width,height";
  const std::string tail = "margins,font";
  const std::string attribute =
      "name,label,labelWidth,labelStyled,labelSuffix,labelRequiredText,labelOptionalText,status,undefinedText,"
      "buttonsAlwaysVisible,changeOnTyping,editorUnderlined," +
      common;
  // Keys are put together from the shared parts. A plain attribute has formatDisplay and
  // formatEdit between the common rows and the tail; a horizontal split has the same attribute
  // rows without these two.
  const struct {
    const char* Make;
    std::string Keys;
  } kinds[] = {
      {"new Attribute({ name: 'f' })", attribute + ",formatDisplay,formatEdit," + tail},
      {"new AttributeHorizontalSplit({ name: 'h' })", attribute + "," + tail},
      {"new AttributePanel({ name: 'p' })",
       "name,caption," + common + "," + tail + ",header,headerBackground,border,borderColor,gridLines"},
      {"new AttributeSheet({ name: 's' })", "name," + common + "," + tail + ",activePageIndex,gridLines"},
      {"new AttributeSpace({ name: 'sp' })", "name,text," + common + "," + tail},
      {"new AttributeButton({ name: 'b' })",
       "name,caption,hint,icon,shortcut,visible,enabled,width,height,margins,font"},
      {"new AttributeImage({ name: 'i', image: 'x' })",
       "name,kind,image,proportional,stretch,transparent,hint,visible,width,height,margins"},
  };
  // The key of each row, in order.
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Make);
    EXPECT_EQ(Run(std::string("return ") + kind.Make + ".__designProperties().map((p) => p.name)"), kind.Keys);
  }
  // The required text's row is named after its member: it shows it, and a designer's edit,
  // written back under the row's name, reaches it.
  EXPECT_EQ(Run("const a = new Attribute({ name: 'f', labelRequiredText: '*' }); "
                "const p = a.__designProperties().find((x) => x.name === 'labelRequiredText'); "
                "const shown = p.value; a[p.name] = '!'; return [shown, a.labelRequiredText]"),
            "*,!");
  // The colour rows offer the colours of the context.
  EXPECT_EQ(Run("const p = new AttributePanel({ name: 'p' }).__designProperties().find((x) => x.name === 'borderColor'); "
                "return [p.defaultValue, p.values.length === __colors.length, p.values.get('Red').value]"),
            "BtnShadow,true,Red");
  // The choices are looked up by value, so get(ImageKind.Base64) returns the choice made for that
  // kind, whose identifier is the script text that names it.
  EXPECT_EQ(Run("const p = new AttributeImage({ name: 'i', image: 'x', imageKind: ImageKind.Url })"
                ".__designProperties().find((x) => x.name === 'kind'); "
                "return [p.value === ImageKind.Url, p.values.length, p.values.get(ImageKind.Base64).identifier]"),
            "true,5,ImageKind.Base64");
}

// Every row of every kind with its value type, default and choices ("colors" for the context's
// colour list; a choice as value=label, with #identifier when it has one), and what each row
// shows: the member of its own name (the image kind's row shows imageKind).
TEST_F(AttributeWrappersTest, DesignPropertiesGiveEachKindsRowsWithTypesDefaultsAndChoices) {
  ReloginAsDeveloper();
  // rowsOf writes a row as name:type:default:choices, with nothing for an absent default or no
  // choices, so a plain text row reads "hint:String::". The type name is found by comparing p.type
  // with the four members of DesignPropertyValueType. Choices shrink to 'colors' only when their
  // number and each value agree with __colors. unshown returns the names of rows whose value is
  // not strictly equal to the member they stand for, so an object must be the very same object,
  // and an empty text means that all rows agree.
  Eval("globalThis.rowsOf = (obj) => obj.__designProperties().map((p) => { "
       "  const type = ['String', 'Boolean', 'Integer', 'Object'].find((k) => DesignPropertyValueType[k] === p.type); "
       "  let choices = ''; "
       "  if (p.values && p.values.length > 0) { "
       "    const vs = []; for (let i = 0; i < p.values.length; ++i) vs.push(p.values[i]); "
       "    choices = vs.length === __colors.length && vs.every((v, i) => v.value === __colors[i]) ? 'colors' "
       "      : vs.map((v) => String(v.value) + '=' + v.label + (v.identifier ? '#' + v.identifier : '')).join(';'); "
       "  } "
       "  return [p.name, type, p.defaultValue === undefined ? '' : String(p.defaultValue), choices].join(':'); "
       "}).join('\\n'); "
       "globalThis.unshown = (obj) => obj.__designProperties().filter((p) => "
       "  p.value !== (p.name === 'kind' ? obj.imageKind : obj[p.name])).map((p) => p.name).join(); ''");
  const std::string yesNo = "true=Yes;false=No";
  const std::string visible = "true=Visible;false=Collapsed";
  // Rows that may stay unset offer a first choice whose value is undefined and whose label is
  // three blanks. rowsOf writes that value as the word "undefined", and the blanks are part of the
  // comparison.
  const std::string unsetYesNo = "undefined=   ;" + yesNo;
  const std::string gridLines = "gridLines:Boolean:true:undefined=   ;" + visible;
  // Joins rows with line breaks and puts none at the end, just as the script's join does. A row
  // may itself be a text of several lines, which is how common is placed in the middle of a kind's
  // rows below.
  const auto lines = [](std::initializer_list<std::string> rows) {
    std::string text;
    for (const std::string& row : rows) text += (text.empty() ? "" : "\n") + row;
    return text;
  };
  const std::string head = lines({"hint:String::", "visible:Boolean:true:" + visible, "enabled:Boolean:true:" + yesNo,
                                  "readOnly:Boolean:true:" + yesNo, "expanded:Boolean:false:true=Expanded;false=Collapsed",
                                  "background:String:Transparent:colors", "foreground:String:WindowText:colors",
                                  "width:String::", "height:String::"});
  const std::string tail = lines({"margins:Object::", "font:Object::"});
  const std::string common = head + "\n" + tail;
  // Head and tail are kept apart for this one: the two format rows of a plain attribute come
  // between height and margins.
  const std::string fieldCommon = head + "\n" + lines({"formatDisplay:String::", "formatEdit:String::"}) + "\n" + tail;
  const std::string attribute =
      lines({"name:String::", "label:String::", "labelWidth:String::", "labelStyled:Boolean:false:" + unsetYesNo,
             "labelSuffix:String::", "labelRequiredText:String::", "labelOptionalText:String::",
             "status:Boolean:false:" + unsetYesNo, "undefinedText:String::",
             "buttonsAlwaysVisible:Boolean:false:" + unsetYesNo, "changeOnTyping:Boolean:false:" + unsetYesNo,
             "editorUnderlined:Boolean:true:" + unsetYesNo});
  // Builds "0=Binary#ImageKind.Binary;1=Base64#ImageKind.Base64" and so on up to 4=Icon. The
  // position in the array is taken as the number of the kind, so the order here must follow the
  // numbers of ImageKind. The default 4 in the image's kind row is therefore Icon.
  std::string imageKinds;
  const char* const kinds[] = {"Binary", "Base64", "File", "Url", "Icon"};
  for (int i = 0; i < 5; ++i)
    imageKinds += std::string(i ? ";" : "") + std::to_string(i) + "=" + kinds[i] + "#ImageKind." + kinds[i];
  // The objects are made with some members away from their defaults, such as header: false on a
  // row whose default is true. The default column must not follow the value, and unshown then
  // compares values that were really set and not only absent ones.
  const struct {
    const char* Make;
    std::string Rows;
  } cases[] = {
      {"new Attribute({ name: 'f', label: 'L', labelRequiredText: '*', labelOptionalText: 'opt', hint: 'h', "
       "labelStyled: true, formatEdit: '0.00' })",
       attribute + "\n" + fieldCommon},
      {"new AttributeHorizontalSplit({ name: 'h', hint: 'h' })", attribute + "\n" + common},
      {"new AttributePanel({ name: 'p', caption: 'C', header: false, borderColor: 'Red' })",
       lines({"name:String::", "caption:String::", common, "header:Boolean:true:" + visible,
              "headerBackground:String:BtnFace:colors", "border:Boolean:true:" + visible,
              "borderColor:String:BtnShadow:colors", gridLines})},
      {"new AttributeSheet({ name: 's', activePageIndex: 1 })",
       lines({"name:String::", common, "activePageIndex:Integer::", gridLines})},
      {"new AttributeSpace({ name: 'sp', text: 'gap' })", lines({"name:String::", "text:String::", common})},
      {"new AttributeButton({ name: 'b', caption: 'Go', icon: 'go', enabled: false })",
       lines({"name:String::", "caption:String::", "hint:String::", "icon:String::", "shortcut:String::",
              "visible:Boolean:true:" + visible, "enabled:Boolean:true:" + yesNo, "width:String::", "height:String::",
              "margins:Object::", "font:Object::"})},
      {"new AttributeImage({ name: 'i', image: 'x.png', imageKind: ImageKind.Url, stretch: true })",
       lines({"name:String::", "kind:Integer:4:" + imageKinds, "image:String::", "proportional:Boolean:false:",
              "stretch:Boolean:false:", "transparent:Boolean:false:", "hint:String::",
              "visible:Boolean:true:" + visible, "width:String::", "height:String::", "margins:Object::"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Make);
    EXPECT_EQ(Run(std::string("return rowsOf(") + c.Make + ")"), c.Rows);
    EXPECT_EQ(Run(std::string("return unshown(") + c.Make + ")"), "");
  }
  // Each call gives a new array.
  EXPECT_EQ(Run("const a = new Attribute({ name: 'f' }); return a.__designProperties() !== a.__designProperties()"),
            "true");
}

// ---- scripts over the members

TEST_F(AttributeWrappersTest, ScriptsSeeLabelsMarginsListsLookupsAndConstructorsAsTheyAreWritten) {
  // Several rows read a state, change it and read again in one body, so the order of the
  // statements matters. In the look-up row the comma operator deletes 'SECOND' first and then
  // gives the length, so two items leave 1. In the list with kind 7 the valid first entry does not
  // help: the whole constructor throws.
  const struct {
    const char* Code;
    const char* Expected;
  } cases[] = {
      // The empty text shows an empty label; null hides it.
      {"const a = new Attribute({ name: 'a' }); a.label = ''; const shown = JSON.stringify(a.label); a.label = null; "
       "return [shown, typeof a.label]",
       "\"\",undefined"},
      // After a number, an object changes only the sides it names; a Margins object is taken.
      {"const a = new Attribute({ name: 'a' }); a.margins = 4; a.margins = { left: 2 }; const m = a.margins; "
       "return [m.left, m.top, m.right, m.bottom]",
       "2,4,4,4"},
      {"const a = new Attribute({ name: 'a' }); const m = new Margins(1, 2, 3, 4); a.margins = m; "
       "return [a.margins === m, a.margins.right]",
       "true,3"},
      // The same array is taken as subattributes and, as attributes, clears the children.
      {"const arr = [{ name: 'x' }, { name: 'y' }]; const p = new AttributePanel({ name: 'p' }); "
       "p.subattributes = arr; p.attributes = new Attributes([{ name: 'z' }]); const before = p.attributes.length; "
       "p.attributes = arr; return [p.subattributes.length, before, p.attributes ? p.attributes.length : 'none']",
       "2,1,none"},
      // A name in another letter case finds the attribute, for every look-up.
      {"const l = new Attributes([{ name: 'First', value: 1 }, { name: 'second' }]); "
       "return [l.get('FIRST').name, l.value('first'), (l.delete('SECOND'), l.length)]",
       "First,1,1"},
      // The value search gives the first item of the same value.
      {"return new AttributeValues([{ value: 1, label: 'a' }, { value: 2, label: 'b' }, { value: 1, label: 'c' }])"
       ".get(1).label",
       "a"},
      // The active page at the page count is none.
      {"const s = new AttributeSheet({ name: 's' }, [{ name: 'p1' }, { name: 'p2' }]); s.activePageIndex = 2; "
       "return typeof s.activePage",
       "undefined"},
      // A number makes an empty panel but no image.
      {"return new AttributeImage(5)", "throws new AttributeImage(...) cannot be called with these arguments."},
      // A kind outside the kinds, in a literal and in a list's literal.
      {"return new Attribute({ name: 'k', kind: 7 })", "throws Attribute's 'kind' property type is invalid."},
      {"return new Attributes([{ name: 'ok' }, { name: 'k', kind: 7 }])",
       "throws Attribute's 'kind' property type is invalid."},
      {"return new AttributeCommand('x')",
       "throws Cannot create AttributeCommand with these arguments. Use new AttributeCommand( labelOrDict, icon, "
       "command ) instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    EXPECT_EQ(Run(c.Code), c.Expected);
  }
}

TEST_F(AttributeWrappersTest, ClickFiresItsHandlerWithAMouseEventAndAButtonClickLeavesTheClickHandler) {
  // The handlers are globals because the last check compares identity: onClick given again must
  // come back as the same function. Each log entry is joined to a text, so it can be compared
  // without JSON.
  Eval("globalThis.log = []; globalThis.a = new Attribute({ name: 'a' }); "
       "globalThis.onClick = (e) => { log.push(['click', e.target === a, e.button === undefined].join()); }; "
       "globalThis.onButton = (e) => { log.push(['button', e.target === a, e.button].join()); }; ''");
  // The first call stores the handler and gives back the one before, of which there is none; the
  // second fires it and gives undefined, which joins as nothing. Hence "undefined," with an empty
  // second part.
  EXPECT_EQ(Run("return [typeof a.click(onClick), a.click()]"), "undefined,");
  ASSERT_TRUE(PumpUntil([&] { return Eval("String(log.length)") == "1"; }));
  EXPECT_EQ(Eval("log[0]"), "click,true,true");
  EXPECT_EQ(Run("return [typeof a.buttonClick(onButton), a.buttonClick('b')]"), "undefined,");
  ASSERT_TRUE(PumpUntil([&] { return Eval("String(log.length)") == "2"; }));
  // The text given to buttonClick arrives as e.button, where the click before had none. That the
  // second entry comes from onButton shows that the button click did not run the click handler in
  // its place.
  EXPECT_EQ(Eval("log[1]"), "button,true,b");
  // The click handler stayed: giving it again returns it as the one before.
  EXPECT_EQ(Run("return a.click(onClick) === onClick"), "true");
}

TEST_F(AttributeWrappersTest, AppendOnAReadOnlyListThrowsTheListsTextAndKeepsTheList) {
  // The lists are globals so that the native pointers fetched below and the later scripts work on
  // the same two objects.
  Eval("globalThis.attrs = new Attributes([{ name: 'a' }]); "
       "globalThis.values = new AttributeValues([{ value: 1, label: 'one' }]); ''");
  auto* attrs = TTypeHelper::VariantAsObject<TUIAttributes>(Value("attrs"));
  auto* values = TTypeHelper::VariantAsObject<TUIAttributeValues>(Value("values"));
  ASSERT_NE(attrs, nullptr);
  ASSERT_NE(values, nullptr);
  // The lists are locked through the native objects, after their first item is in; the scripts
  // then meet a list that already refuses additions.
  attrs->SetReadOnly(true);
  values->SetReadOnly(true);
  // The nested run keeps the refusal as text, so the length can be read after it: the 1 behind the
  // last comma shows that nothing was added before the error.
  EXPECT_EQ(Run("const r = run(() => attrs.append(new Attribute({ name: 'b' }))); return [r, attrs.length]"),
            "throws Cannot add attribute, Attributes list is in ReadOnly state,1");
  EXPECT_EQ(Run("const r = run(() => values.append(new AttributeValue(2, 'two'))); return [r, values.length]"),
            "throws Cannot add new value, AttributeValues list is in ReadOnly state,1");
}

// ---- forms as script text and back

TEST_F(AttributeWrappersTest, AFormWrittenAsScriptTextReadsBackEqualThroughTheConstructors) {
  // Between them the forms cover nested children, values, margins and fonts, a command with a
  // function, and both arguments of the constructors. The check after the loop uses index 6, the
  // hostile label, so a new form belongs behind it, or that index must change.
  const char* const forms[] = {
      "new Attribute({ name: 'n', label: 'Name', labelSuffix: ':', undefinedText: '-', width: 20, "
      "values: [new AttributeValue(1, 'one', ''), new AttributeValue('b', 'two', 'i')], "
      "margins: new Margins(1, 2, 3, 4), font: new Font('Arial', 10) })",
      "new AttributePanel({ name: 'p', caption: 'Panel', header: false, borderColor: 'Red' }, "
      "[{ name: 'a', label: 'A' }, new AttributeSpace({ name: 'gap', text: 'Gap' })])",
      "new AttributeSheet({ name: 's', activePageIndex: 1 }, [new AttributePanel({ name: 'p1', caption: 'One' }), "
      "new AttributePanel({ name: 'p2', caption: 'Two' })])",
      "new AttributeHorizontalSplit([{ name: 'l' }, new AttributeButton({ name: 'b', caption: 'Go', icon: 'go' })])",
      "new AttributeImage({ name: 'img', image: 'pic.png', imageKind: ImageKind.File, stretch: true })",
      "new Attribute({ name: 'c', commands: [new AttributeCommand('Run', 'r', 'Ctrl+R', () => 1)] })",
      // A hostile label: written out and read again it stays a text and runs nothing.
      "new Attribute({ name: 'h', label: '${globalThis.x=1}`\\'' })",
  };
  for (const char* form : forms) {
    SCOPED_TRACE(form);
    // Cleared for each form, so that a value found in x afterwards can only have been put there by
    // the form under test.
    Eval("globalThis.x = undefined; ''");
    TUIAttribute* first = TTypeHelper::VariantAsObject<TUIAttribute>(Value(form));
    ASSERT_NE(first, nullptr);
    // The object is written as script text, the text is evaluated into a second object, and that
    // one is written again. Equal texts mean that the constructors read back everything the writer
    // put out; the kind is compared on the two objects themselves.
    const std::string written = first->JavascriptCode();
    TUIAttribute* again = TTypeHelper::VariantAsObject<TUIAttribute>(Value(written));
    ASSERT_NE(again, nullptr) << written;
    EXPECT_EQ(again->JavascriptCode(), written);
    EXPECT_EQ(again->GetKind(), first->GetKind());
    // In a template literal the ${...} part would be evaluated and set x to 1. The label must come
    // out as a quoted text in which these characters mean nothing, so x stays undefined.
    EXPECT_EQ(Eval("typeof globalThis.x"), "undefined") << written;
  }
  TUIAttribute* hostile = TTypeHelper::VariantAsObject<TUIAttribute>(Value(forms[6]));
  ASSERT_NE(hostile, nullptr);
  // The backslash in the form is only the script's escape for the quote, so the label holds the
  // dollar expression, a backtick and a quote as plain characters.
  EXPECT_EQ(hostile->GetLabel(), "${globalThis.x=1}`'");
}

}  // namespace
}  // namespace kestrova::test
