// v8.wrappers.Views.test.cpp - the script classes "View", "TopmostView", "Margins", "Font" and
// "FontStyle" in a real context over the real runtime, without a host and with the recording
// host: bounds rounded half to even and set in one call, margins by side, text or object, the
// constructors, the parent's refusal, a relative library beside the calling script, the click and
// dispose members, the modal show that always settles, the asynchronous call, and the
// design-property lists with the font names of the session, made per context.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Client.Application.h"
#include "Client.UI.View.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.Rtl.StringList.h"
#include "TestTempDir.h"
#include "UIHostTestSupport.h"

namespace kestrova::test {
namespace {

class ViewWrappersTest : public UITest {
protected:
  void TearDown() override {
    if (fSession) fSession->SetAvailableFonts(nullptr);
    UITest::TearDown();
  }
  //! The view calls of the methods starting with the prefix, the view as "v".
  std::vector<std::string> Calls(const std::string& prefix, TUIView* view) {
    std::vector<std::string> texts;
    for (const TUIHostCall& call : fHost->Calls) {
      if (call.Method.rfind("IUIViewEvents." + prefix, 0) != 0) continue;
      std::string text = call.Method.substr(14) + "(";
      for (size_t a = 0; a < call.Args.size(); ++a) {
        std::string shown = call.Given[a] ? Shown(call.Args[a]) : std::string("-");
        if (call.Given[a] && shown == Shown(TRecordingUIHost::Ptr(view))) shown = "v";
        text += (a ? ", " : "") + shown;
      }
      texts.push_back(text + ")");
    }
    return texts;
  }
  //! The view a script expression gives.
  TUIView* ViewOf(const std::string& code) { return TTypeHelper::VariantAsObject<TUIView>(Value(code)); }
  //! Runs the main thread's queue and the context's work until the script condition holds.
  bool PumpUntil(const std::string& condition) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      if (Eval("String(Boolean(" + condition + "))") == "true") return true;
      CheckSynchronize();
      fSession->JSContextProcessMessages(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  //! Logs in again as a member of the developers in developer mode.
  void ReloginAsDeveloper() {
    fSession.reset();
    Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
    fSession = NewSession();
    ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", true));
    fSession->SetCached(TSessionCache::DataClasses, TRef<TInterfacedObject>(fClasses.get()));
    ASSERT_TRUE(fSession->IsDeveloperMode());
  }
};

TEST_F(ViewWrappersTest, BoundsRoundHalfToEvenAndAnObjectSetsAllFourInOneCall) {
  Start();
  Attach({"view"});
  TUIView* view = ViewOf("globalThis.v = new View('', 'Impl'); v");
  ASSERT_NE(view, nullptr);
  Variant rect = Variant::CreateArray(varVariant, 0, 3);
  const float sides[] = {0.5f, 1.5f, 10.5f, 20.5f};
  for (int32_t i = 0; i < 4; ++i) rect.ArrayPut(i, Variant::FromSingle(sides[i]));
  fHost->Answers["IUIViewEvents.GetBounds"] = rect;
  EXPECT_EQ(Eval("JSON.stringify(v.bounds)"), "{\"left\":0,\"top\":2,\"width\":10,\"height\":19}");
  EXPECT_EQ(Eval("JSON.stringify(v.boundsF)"), "{\"left\":0.5,\"top\":1.5,\"width\":10,\"height\":19}");
  fHost->Calls.clear();
  Eval("v.bounds = 5; v.boundsF = 'x'; v.bounds = [1, 2]; ''");
  EXPECT_EQ(Calls("SetBounds", view), std::vector<std::string>{});
  Eval("v.bounds = { left: 3 }; v.boundsF = { left: 1.5, top: 2, width: 30.25, height: 40 }; "
       "v.bounds = { left: 1.5, top: 2, width: 30.25, height: 40 }; ''");
  EXPECT_EQ(Calls("SetBounds", view), (std::vector<std::string>{"SetBounds(v, 3, 0, 0, 0)",
                                                                "SetBounds(v, 1.5, 2, 30.25, 40)",
                                                                "SetBounds(v, 1, 2, 30, 40)"}));
}

TEST_F(ViewWrappersTest, MarginsTakeSidesATextForAllOrAMarginsObject) {
  Start();
  // The constructors: unset sides are 0, the colour of a font is dropped, what is left out keeps
  // the font's default.
  EXPECT_EQ(Eval("const m = new Margins(null, '5ch', undefined, 3); JSON.stringify([m.left, m.top, m.right, m.bottom])"),
            "[0,\"5ch\",0,3]");
  EXPECT_EQ(Eval("const s = new FontStyle(true, false, true, false); const f = new Font('n', 12, 'red', s);"
                 "JSON.stringify([f.name, f.size, f.style.bold, f.style.italic, f.style.underline, "
                 "f.style.strikethrough, 'color' in f, f.style === s])"),
            "[\"n\",12,true,false,true,false,false,false]");
  EXPECT_EQ(Eval("const d = new Font(); JSON.stringify([d.name, d.size, d.style.bold])"), "[\"Segoe UI\",10,false]");
  Attach({"view"});
  TUIView* view = ViewOf("globalThis.v = new View('', 'Impl'); v");
  ASSERT_NE(view, nullptr);
  fHost->Calls.clear();
  Eval("v.margins = { top: 4 }; ''");
  EXPECT_EQ(Calls("SetMargins", view), (std::vector<std::string>{"SetMargins(v, -, 4, -, -)"}));
  fHost->Calls.clear();
  Eval("v.margins = 2; ''");
  EXPECT_EQ(Calls("SetMargins", view),
            (std::vector<std::string>{"SetMargins(v, 2, -, -, -)", "SetMargins(v, -, 2, -, -)",
                                      "SetMargins(v, -, -, 2, -)", "SetMargins(v, -, -, -, 2)"}));
  fHost->Calls.clear();
  Eval("v.margins = new Margins(1, 2, 3, 4); ''");
  const std::vector<std::string> handed = Calls("SetMargins", view);
  ASSERT_FALSE(handed.empty());
  EXPECT_EQ(Eval("String(v.margins instanceof Margins && v.margins === v.margins)"), "true");
  // Without a host the view keeps what it was given.
  TUIView* headless = nullptr;
  Manager().Sync(TRef<IUIViewEvents>());
  headless = ViewOf("globalThis.w = new View('', 'Impl'); w.margins = { left: 7, bottom: '1ch' }; w");
  ASSERT_NE(headless, nullptr);
  EXPECT_EQ(Eval("JSON.stringify([w.margins.left, w.margins.top, w.margins.right, w.margins.bottom])"),
            "[7,0,0,\"1ch\"]");
  EXPECT_EQ(Eval("w.margins = '3ch'; JSON.stringify([w.margins.left, w.margins.bottom])"), "[\"3ch\",\"3ch\"]");
}

TEST_F(ViewWrappersTest, ConstructorsParentsLibrariesAndHandlers) {
  Start();
  const std::string parentRefused = "View.parent property can only accept View object!";
  const std::string topmost =
      " (TopmostView) object cannot be created without application as parameter. If you have created a custom Page "
      "or View, please check if your constructor is correct like: constructor( app ) { super(app); ... }!";
  const struct {
    const char* Code;
    std::string Result;
  } cases[] = {
      {"const a = new View('', 'A'); const b = new View('', 'B', a); [b.parent === a, a.children[0] === b].join()",
       "true,true"},
      {"const a = new View('', 'A'); try { a.parent = { app: 1 }; 'set' } catch (e) { e.message }", parentRefused},
      {"const a = new View('', 'A'); a.parent = null; String(a.parent)", "undefined"},
      {"class Page extends TopmostView {}; try { new Page('x', new View('', 'V')); 'made' } catch (e) { e.message }",
       "Page" + topmost},
      {"const c = new View('', 'C'); c.click(() => 1); const removed = c.click(); "
       "[String(removed), String(c.click(() => 2))].join()",
       "undefined,undefined"},
      {"const d = new View('', 'D'); [d.disposed, typeof d.dispose(5), d.hwnd].join()", "true,undefined,4294967295"},
  };
  for (const auto& c : cases) EXPECT_EQ(Eval(std::string("{ ") + c.Code + " }"), c.Result) << c.Code;
  // A relative library lies beside the script that made the view; an absolute or empty one stays.
  const std::string dir = "/opt/kestrova-views/scripts";
  const struct {
    const char* Library;
    std::string Stored;
  } libraries[] = {{"lib/impl.so", dir + "/lib/impl.so"}, {"/usr/lib/x.so", "/usr/lib/x.so"}, {"", ""}};
  for (const auto& l : libraries) {
    auto* view = TTypeHelper::VariantAsObject<TUIView>(JSEval<Variant>(
        *fSession, dir + "/make.js", std::string("new View(") + JSQuotedString(l.Library) + ", 'Impl')"));
    ASSERT_NE(view, nullptr) << l.Library;
    EXPECT_EQ(view->ImplementationLibrary(), l.Stored);
  }
}

TEST_F(ViewWrappersTest, AParentThatIsAnApplicationIsRefused) {
  Start();
  TRef<TApplication> app = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  const TRef<Tv8Function> assign = JSEval<TRef<Tv8Function>>(
      *fSession, "test.js",
      "(app) => { const t = new TopmostView('T', app); const v = new View('', 'V', app);"
      "  const before = [v.parent === app, v.app === app, t.app === app].join();"
      "  try { v.parent = app; return before + ' set'; } catch (e) { return before + ' ' + e.message; } }");
  EXPECT_EQ((assign->Call<std::string, TApplication*>(nullptr, app.get())),
            "true,true,true View.parent property can only accept View object!");
}

TEST_F(ViewWrappersTest, DisposeClosesLaterWithAnUndefinedResult) {
  Start();
  Attach({"view"});
  TUIView* view = ViewOf("globalThis.v = new View('', 'Impl'); v");
  ASSERT_NE(view, nullptr);
  fHost->Calls.clear();
  EXPECT_EQ(Eval("typeof v.dispose(5)"), "undefined");
  EXPECT_EQ(Calls("Close", view), std::vector<std::string>{});
  CheckSynchronize();
  EXPECT_EQ(Calls("Close", view), (std::vector<std::string>{"Close(v, nil, true, true)"}));
  // A function is only stored.
  fHost->Calls.clear();
  EXPECT_EQ(Eval("String(v.dispose(() => 1))"), "undefined");
  CheckSynchronize();
  EXPECT_EQ(Calls("Close", view), std::vector<std::string>{});
}

TEST_F(ViewWrappersTest, AModalShowSettlesInEveryCaseAndCallAsyncTakesTheHostsAnswer) {
  Start();
  // Without a host the show settles with undefined.
  EXPECT_EQ(Eval("globalThis.r = 'pending'; new View('', 'Impl').showModal('OK').then(x => r = String(x)); r"),
            "pending");
  EXPECT_TRUE(PumpUntil("r === 'undefined'"));
  Attach({"view"});
  TUIView* view = ViewOf("globalThis.v = new View('', 'Impl'); v");
  ASSERT_NE(view, nullptr);
  fHost->Calls.clear();
  Eval("globalThis.r = 'pending'; v.showModal('OK', 'Cancel').then(x => r = x); ''");
  // Shown once the calling script returned.
  EXPECT_EQ(Calls("Show", view), std::vector<std::string>{});
  CheckSynchronize();
  EXPECT_EQ(Calls("Show", view), (std::vector<std::string>{"Show(v, [\"OK\", \"Cancel\"], true)"}));
  ASSERT_TRUE(fHost->LastClose);
  // A collection while the host holds the show takes nothing the answer needs.
  Eval("gc(); gc(); ''");
  fHost->LastClose(Variant("Cancel"));
  EXPECT_TRUE(PumpUntil("r === 'Cancel'"));
  // A child view is not shown as a window: undefined.
  Eval("globalThis.r = 'pending'; new View('', 'C', v).showModal().then(x => r = String(x)); ''");
  EXPECT_TRUE(PumpUntil("r === 'undefined'"));
  // A failing show rejects with its message.
  fHost->Throws["IUIViewEvents.Show"] = "no window";
  Eval("globalThis.r = 'pending'; v.showModal().then(x => r = 'resolved', e => r = e.message); ''");
  EXPECT_TRUE(PumpUntil("r === 'no window'"));
  fHost->Throws.clear();
  // The asynchronous call takes the host's answer; the plain one gives it at once.
  fHost->Answers["IUIViewEvents.Call:compute"] = Variant(int32_t(42));
  // The host is asked from a pool thread: nothing else calls it until the promise settled.
  EXPECT_EQ(Eval("String(v.call('compute'))"), "42");
  Eval("globalThis.r = 'pending'; v.callAsync('compute', 1, 'two').then(x => r = x); ''");
  EXPECT_TRUE(PumpUntil("r === 42"));
  // Both calls' arguments arrive in order.
  std::vector<std::string> argumentLists;
  for (const std::vector<Variant>& arguments : fHost->CallArguments) {
    std::string text;
    for (const Variant& a : arguments) text += (text.empty() ? "" : ",") + Shown(a);
    argumentLists.push_back(text);
  }
  EXPECT_EQ(argumentLists, (std::vector<std::string>{"", "1,\"two\""}));
  // measureText and clientToParent give plain objects of the host's answers.
  Variant extent = Variant::CreateArray(varVariant, 0, 1);
  extent.ArrayPut(0, Variant(int32_t(30)));
  extent.ArrayPut(1, Variant(int32_t(12)));
  fHost->Answers["IUIViewEvents.GetTextExtent"] = extent;
  Variant point = Variant::CreateArray(varVariant, 0, 1);
  point.ArrayPut(0, Variant(int32_t(5)));
  point.ArrayPut(1, Variant(int32_t(6)));
  fHost->Answers["IUIViewEvents.ClientToParent"] = point;
  // A view without parent keeps its point; a child's goes through the host.
  EXPECT_EQ(Eval("JSON.stringify([v.measureText('abc', { name: 'Mono', size: 9 }), v.clientToParent(1, 2), "
                 "new View('', 'C', v).clientToParent(1, 2)])"),
            "[{\"width\":30,\"height\":12},{\"x\":1,\"y\":2},{\"x\":5,\"y\":6}]");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(ViewWrappersTest, DesignPropertiesListTheRowsAndTheSessionsFontsMadePerContext) {
  Start();
  // Outside developer mode a view has none; margins, fonts and styles always have theirs.
  const char* list = "(o) => JSON.stringify(o.__designProperties().map(p => [p.name, p.type, p.value, p.defaultValue]))";
  EXPECT_EQ(Eval("JSON.stringify(new View('', 'V').__designProperties())"), "[]");
  EXPECT_EQ(Eval(std::string("(") + list + ")(new Margins(1, '2ch'))"),
            "[[\"left\",13,1,0],[\"top\",13,\"2ch\",0],[\"right\",13,0,0],[\"bottom\",13,0,0]]");
  EXPECT_EQ(Eval(std::string("(") + list + ")(new FontStyle(true))"),
            "[[\"bold\",1,true,false],[\"italic\",1,false,false],[\"underline\",1,false,false],"
            "[\"strikethrough\",1,false,false]]");
  const std::string fonts =
      "(() => { const p = new Font('Mono', 9).__designProperties(); return JSON.stringify([p.map(x => x.name), "
      "p[0].defaultValue, p[1].defaultValue, p[0].values.length, p[0].values[0].value, p[0].values[0].label, "
      "[...Array(p[0].values.length).keys()].slice(1).map(i => p[0].values[i].value + '/' + p[0].values[i].label)]); })()";
  EXPECT_EQ(Eval(fonts), "[[\"name\",\"size\",\"style\"],\"Segoe UI\",10,1,\"\",\"Default(Parent Font)\",[]]");

  // Developer mode: the view's rows in order; the fonts of the session without leading "@",
  // taken once per context.
  ReloginAsDeveloper();
  TStringList available;
  available.Add("@Arial");
  available.Add("Courier");
  fSession->SetAvailableFonts(&available);
  Start();
  EXPECT_EQ(Eval("JSON.stringify(new View('', 'V').__designProperties().map(p => p.name))"),
            "[\"name\",\"visible\",\"align\",\"left\",\"top\",\"width\",\"height\",\"margins\",\"font\",\"hint\","
            "\"tabStop\",\"tabOrder\"]");
  EXPECT_EQ(Eval("(() => { const a = new View('', 'V').__designProperties()[2]; return JSON.stringify([a.defaultValue, "
                 "a.values.length, a.values[5].label, a.values[5].value]); })()"),
            "[0,6,\"Client\",5]");
  EXPECT_EQ(Eval(fonts), "[[\"name\",\"size\",\"style\"],\"Segoe UI\",10,3,\"\",\"Default(Parent Font)\","
                         "[\"Arial/Arial\",\"Courier/Courier\"]]");
  // Fonts added later do not reach this context's list; a new context makes its own.
  available.Add("Zapf");
  EXPECT_EQ(Eval("String(new Font().__designProperties()[0].values.length)"), "3");
  fSession->JSContextDestroy();
  fSession->JSContextCreate(false);
  EXPECT_EQ(Eval("String(new Font().__designProperties()[0].values.length)"), "4");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

// A view's lock and unlock reach the host as they read; callAsync asks the host from the main
// thread's queue, not at once nor from another thread, and settles with its answer, its failure's
// message, or undefined without a host.
TEST_F(ViewWrappersTest, ALockPairReachesTheHostAndCallAsyncAsksItFromTheMainThread) {
  Start();
  Attach({"view"});
  TUIView* view = ViewOf("globalThis.v = new View('', 'Impl'); v");
  ASSERT_NE(view, nullptr);
  fHost->Calls.clear();
  Eval("v.lock(); v.unlock(); ''");
  EXPECT_EQ(Calls("LockUI", view), std::vector<std::string>{"LockUI(v)"});
  EXPECT_EQ(Calls("UnlockUI", view), std::vector<std::string>{"UnlockUI(v)"});
  // The lock came before the unlock.
  ASSERT_EQ(Calls("", view).size(), 2u);
  EXPECT_EQ(Calls("", view)[0], "LockUI(v)");

  fHost->Answers["IUIViewEvents.Call:compute"] = Variant(int32_t(7));
  fHost->Calls.clear();
  Eval("globalThis.r = 'pending'; v.callAsync('compute', 3).then(x => r = x); ''");
  // Given time, no other thread asks the host meanwhile.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(Calls("Call", view), std::vector<std::string>{});
  EXPECT_EQ(Eval("r"), "pending");
  CheckSynchronize();
  EXPECT_EQ(Calls("Call", view), (std::vector<std::string>{"Call(v, \"compute\", [3])"}));
  EXPECT_TRUE(PumpUntil("r === 7"));
  fHost->Throws["IUIViewEvents.Call:compute"] = "host gone";
  Eval("globalThis.r = 'pending'; v.callAsync('compute').then(() => r = 'resolved', e => r = e.message); ''");
  EXPECT_TRUE(PumpUntil("r === 'host gone'"));
  fHost->Throws.clear();
  // Without a host the call answers undefined.
  Manager().Sync(TRef<IUIViewEvents>());
  Eval("globalThis.r = 'pending'; new View('', 'W').callAsync('compute').then(x => r = String(x)); ''");
  EXPECT_TRUE(PumpUntil("r === 'undefined'"));
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

// Without a host the members that ask it answer their defaults: a child's point unchanged, no
// extent, no window handle, no image and no call result.
// A view's plain properties as a script sets and reads them, each change passed to the host once
// (the colours and the cursor are the host's: a read gives what it answers); invalidate asks the host to repaint; dblClick and doubleClick keep one handler, and the removal
// of it answers nothing; a view made without an application has none.
TEST_F(ViewWrappersTest, APropertyAScriptSetsReachesTheHostAndReadsBack) {
  Start();
  Attach({"view"});
  Eval("globalThis.v = new View('', 'V'); ''");
  TUIView* view = ViewOf("v");
  ASSERT_NE(view, nullptr);
  fHost->Answers["IUIViewEvents.GetBackground"] = Variant(std::string("navy"));
  fHost->Answers["IUIViewEvents.GetForeground"] = Variant(std::string("white"));
  fHost->Answers["IUIViewEvents.GetCursor"] = Variant(int32_t(7));
  const struct {
    const char* Code;
    const char* Result;
    const char* Prefix;
    std::vector<std::string> Calls;
  } cases[] = {
      {"v.caption = 'Orders'; v.caption", "Orders", "SetCaption", {"SetCaption(v, \"Orders\")"}},
      {"v.background = 'red'; v.background", "navy", "SetBackground", {"SetBackground(v, \"red\")"}},
      {"v.foreground = 'blue'; v.foreground", "white", "SetForeground", {"SetForeground(v, \"blue\")"}},
      {"v.cursor = 3; String(v.cursor)", "7", "SetCursor", {"SetCursor(v, 3)"}},
      {"v.enabled = false; String(v.enabled)", "false", "SetEnabled", {"SetEnabled(v, false)"}},
      {"v.border = true; String(v.border)", "true", "SetBorder", {"SetBorder(v, true)"}},
      {"v.invalidate(); ''", "", "Invalidate", {"Invalidate(v)"}},
      {"const f = () => 1; v.dblClick(f); [v.doubleClick(() => 2) === f, String(v.dblClick())].join()",
       "true,undefined", "Invalidate", {}},
      {"[String(v.application), v.application === v.app].join()", "undefined,true", "Invalidate", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    fHost->Calls.clear();
    EXPECT_EQ(Eval(std::string("{ ") + c.Code + " }"), c.Result);
    EXPECT_EQ(Calls(c.Prefix, view), c.Calls);
  }
  EXPECT_EQ(view->GetCaption(), "Orders");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(ViewWrappersTest, WithoutAHostTheMembersThatAskItAnswerTheirDefaults) {
  Start();
  Eval("globalThis.p = new View('', 'P'); globalThis.c = new View('', 'C', p); ''");
  const struct {
    const char* Code;
    const char* Result;
  } cases[] = {
      {"JSON.stringify(c.clientToParent(3, -4))", "{\"x\":3,\"y\":-4}"},
      {"JSON.stringify(c.clientToParent(3, 4, p))", "{\"x\":3,\"y\":4}"},
      {"JSON.stringify(c.measureText('abc', new Font('Mono', 9, '', new FontStyle(false, false, false, false))))",
       "{\"width\":-1,\"height\":-1}"},
      {"JSON.stringify(p.measureText('abc'))", "{\"width\":-1,\"height\":-1}"},
      {"String(c.hwnd)", "4294967295"},
      {"String(c.screenshot())", "undefined"},
      {"String(c.call('compute', 1))", "undefined"},
      {"String(c.show())", "true"},
  };
  for (const auto& k : cases) EXPECT_EQ(Eval(k.Code), k.Result) << k.Code;
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

// The value classes made and changed by scripts: unset sides are 0, a size the views do not know
// is refused through every way in and changes nothing, and a font without a style has one with
// no flag set and no colour anywhere.
TEST_F(ViewWrappersTest, ValueClassesTakeSizesTheViewsKnowAndRefuseOthersChangingNothing) {
  Start();
  const std::string invalid = "Warning: ViewSize value is invalid! Value must be like: 10 or 10px ot 10ch or 10%.";
  // Each case leaves the margins in m and a refusal's message in msg.
  const char* read = "JSON.stringify([msg, m.left, m.top, m.right, m.bottom])";
  const std::string refused = "\"" + invalid + "\"";
  const struct {
    const char* Code;
    std::string Result;
  } cases[] = {
      {"const m = new Margins();", "[\"\",0,0,0,0]"},
      {"const m = new Margins(10, '2ch', null, '5%');", "[\"\",10,\"2ch\",0,\"5%\"]"},
      {"const m = new Margins(1, 2, 3, 4); m.top = '3px';", "[\"\",1,\"3px\",3,4]"},
      {"let m = {}; try { m = new Margins('10pt'); } catch (e) { msg = e.message; }", "[" + refused + ",null,null,null,null]"},
      {"const m = new Margins(1, 2, 3, 4); try { m.right = '10pt'; } catch (e) { msg = e.message; }",
       "[" + refused + ",1,2,3,4]"},
      {"const w = new View('', 'W'); w.margins = { left: 1, top: 2, right: 3, bottom: 4 }; "
       "try { w.margins = '10pt'; } catch (e) { msg = e.message; } const m = w.margins;",
       "[" + refused + ",1,2,3,4]"},
      {"const w = new View('', 'W'); w.margins = 4; w.margins = { top: 3 }; const m = w.margins;", "[\"\",4,3,4,4]"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Eval(std::string("{ let msg = ''; ") + c.Code + " " + read + " }"), c.Result) << c.Code;
  EXPECT_EQ(Eval("{ const w = new View('', 'W'); w.left = 5; let m = ''; try { w.left = '10pt'; } catch (e) { "
                 "m = e.message; } JSON.stringify([m, w.left]) }"),
            "[\"" + invalid + "\",5]");
  EXPECT_EQ(Eval("{ const f = new Font('F', 12, 'red'); const s = f.style; JSON.stringify([f.name, f.size, "
                 "Object.keys(f).concat(Object.keys(s)).filter(k => /colou?r/i.test(k)), 'color' in f, 'color' in s, "
                 "s.bold, s.italic, s.underline, s.strikethrough, s instanceof FontStyle, f.style === s]) }"),
            "[\"F\",12,[],false,false,false,false,false,false,true,true]");
}

// In developer mode the types file with these classes passes the strict checker together with a
// page class that extends View, sets its margins, font and bounds and its handlers, and a window
// that extends TopmostView; a margin that is none of the forms is refused by the checker.
TEST_F(ViewWrappersTest, APageClassExtendingViewPassesTheStrictChecker) {
  ReloginAsDeveloper();
  Start();
  const std::string types = fSession->CacheRootDir() + "@types/kestrova/types.d.ts";
  ASSERT_TRUE(std::filesystem::exists(types)) << types;
  const std::string tsc = KS_TSC;
  if (!std::filesystem::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const TTempDir dir("views-tsc");
  const std::string script = dir.Path() + "/page.ts";
  std::ofstream(script)
      << "/// <reference path=\"" << types << "\" />\n"
      << "export class Page extends View {\n"
      << "  constructor(app: App) {\n"
      << "    super('', 'Page', app);\n"
      << "    this.margins = 4;\n"
      << "    this.margins = '2ch';\n"
      << "    this.margins = { top: 3 };\n"
      << "    this.margins = new Margins(1, '2ch', 0, '5%');\n"
      << "    const top: number | string = this.margins.top;\n"
      << "    this.font = new Font('Mono', 9, '', new FontStyle(true, false, false, false));\n"
      << "    this.font.style.bold = this.font.size > 8;\n"
      << "    this.bounds = { left: 0, top: 0, width: 100, height: 50 };\n"
      << "    this.caption = String(top) + this.bounds.width;\n"
      << "    this.click((e: ViewMouseEvent) => { this.hint = String(e); });\n"
      << "    this.click();\n"
      << "    this.activate((e: ViewEvent) => e);\n"
      << "    this.close((e: ViewCloseEvent) => !!e);\n"
      << "    this.resize(() => this.invalidate());\n"
      << "    this.dispose(() => undefined);\n"
      << "    this.cursor = 0;\n"
      << "    const size: { width: number; height: number } = this.measureText('x', { name: 'Mono' });\n"
      << "    this.width = size.width;\n"
      << "    // @ts-expect-error: a margin is a number, a size text, Margins or their literal\n"
      << "    this.margins = true;\n"
      << "  }\n"
      << "  async ask(): Promise<any> { const shown = await this.showModal('OK'); "
         "return [shown, await this.callAsync('compute', 1)]; }\n"
      << "}\n"
      << "export class Dialog extends TopmostView {\n"
      << "  constructor(app: App) { super('Dialog', app); this.lock(); this.unlock(); }\n"
      << "}\n";
  const std::string out = dir.Path() + "/tsc.txt";
  const std::string command = "node '" + tsc + "' --noEmit --strict --module es2022 --target es2022 '" + script +
                              "' > '" + out + "' 2>&1";
  const int status = std::system(command.c_str());
  std::ifstream in(out);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 0) << text.substr(0, 4000);
}

}  // namespace
}  // namespace kestrova::test
