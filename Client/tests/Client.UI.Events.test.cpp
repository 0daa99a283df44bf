// Client.UI.Events.test.cpp - view events in the real script context with the recording host: the
// travel of what nobody handled to the parent (the point translated by the host) and the
// application, asynchronous and failing handlers, activations, the success and error callbacks,
// registration through "event" and the built-in setters, the event objects released once their
// handler finished, the strength of handlers, and context menus and command lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Client.Application.h"
#include "Client.UI.Events.h"
#include "Client.UI.View.h"
#include "TestErrorOf.h"
#include "UIHostTestSupport.h"
#include "v8.Eval.h"
#include "v8.Handles.h"

namespace kestrova::test {
namespace {

//! The host translates a point to the parent by (10, 20).
struct TOffsetHost : TRecordingUIHost {
  TUIPoint ClientToParent(TUIView* view, TUIView* parent, TUIPoint& point) override {
    TRecordingUIHost::ClientToParent(view, parent, point);
    return {point.X + 10, point.Y + 20};
  }
};

//! What the callbacks of one firing received.
struct TOutcome {
  int Successes = 0;
  std::vector<bool> Flags;  //!< what a success callback with a flag received
  std::vector<std::string> Errors;
  TSuccessCallback<> Success() {
    return [this] { ++Successes; };
  }
  TSuccessCallback<bool> SuccessFlag() {
    return [this](bool flag) {
      ++Successes;
      Flags.push_back(flag);
    };
  }
  TErrorCallback Error() {
    return [this](TErrorData& e) { Errors.push_back(e._error ? Utf16ToUtf8(e._error) : std::string("failed")); };
  }
};

class ViewEventTest : public UITest {
protected:
  void Begin() {
    Start();
    fHost = MakeRef<TOffsetHost>();
    Attach({"view"});
    fApp = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
    fApp->SetName("T.Events");
    Name("app", fApp.get());
    Eval("globalThis.log = []; globalThis.collected = [];"
         "globalThis.registry = new FinalizationRegistry((k) => collected.push(k));"
         "globalThis.make = (tag, f) => { registry.register(f, tag); return f; }; ''");
  }
  void TearDown() override {
    fApp = nullptr;
    UITest::TearDown();
  }
  TRef<TUIView> View(TUIView* parent, Tv8Object* app) {
    return TRef<TUIView>(::kestrova::New<TUIView>(fSession->_js_context, nullptr, &Manager(), std::string(),
                                                  std::string("Impl"), std::string("View"), app, parent, false,
                                                  true));
  }
  //! Makes the object the script global of the name.
  void Name(const std::string& name, Tv8Object* object) {
    JSEval<TRef<Tv8Function>>(*fSession, "test.js", "(n, o) => { globalThis[n] = o; }")
        ->Call<void, std::string, Tv8Object*>(nullptr, name, object);
  }
  TRef<Tv8Function> Fn(const std::string& code) { return JSEval<TRef<Tv8Function>>(*fSession, "test.js", code); }
  std::string Log() { return Eval("log.join(' | ')"); }
  //! Runs the context's queued work (timers included) until done, at most about a second.
  bool PumpUntil(const std::function<bool()>& done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      fSession->JSContextProcessMessages(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  //! Lets queued work run for a short while, for what must not arrive.
  void Pump() {
    for (int i = 0; i < 40; ++i) {
      fSession->JSContextProcessMessages(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bool CollectUntil(const std::string& tags) {
    return PumpUntil([&] {
      Eval("gc(); ''");
      return Eval("collected.slice().sort().join()") == tags;
    });
  }
  static TMouseEventArg Mouse(TUIView* origin, int32_t x, int32_t y) {
    return TMouseEventArg::Create(origin, x, y, true, false, true, true, false, true);
  }

  TRef<TApplication> fApp;
};

// A click or double click nobody handled travels up once its handler finished, with the point
// translated and the same origin, buttons, modifiers and callbacks; a handled one stops.
TEST_F(ViewEventTest, UnhandledClicksTravelToTheParentAndTheApplication) {
  Begin();
  // Each handler logs what its event holds.
  const std::string report =
      "(who, e, self) => log.push(who + ' ' + [e.x, e.y, e.target === self, e.originalTarget === child,"
      " e.left, e.middle, e.right, e.shift, e.alt, e.ctrl, e.handled].join())";
  Eval("globalThis.report = " + report + "; ''");
  struct TCase {
    const char* Name;
    std::string Child;   //!< the child's handler, none when empty
    std::string Parent;  //!< the parent's handler
    bool App;            //!< the application has a handler
    bool Answer;         //!< what the firing returns
    std::string AtOnce;  //!< the log when the firing returned (a handler that finished at once has passed it on)
    std::string After;   //!< the log once everything settled
    int Successes;
    std::string Error;
  };
  const std::string appLine = "app 13,24,true,true,true,false,true,true,false,true,false";
  const std::string parentLine = "parent 13,24,true,true,true,false,true,true,false,true,false";
  const std::vector<TCase> cases = {
      {"no child handler, the parent handles", "", "(e) => { report('parent', e, parent); e.handled = true; }", true,
       true, parentLine, parentLine, 1, ""},
      {"the child leaves it unhandled", "(e) => { report('child', e, child); }",
       "(e) => { report('parent', e, parent); e.handled = true; }", true, false,
       "child 3,4,true,true,true,false,true,true,false,true,false | " + parentLine,
       "child 3,4,true,true,true,false,true,true,false,true,false | " + parentLine, 1, ""},
      {"nobody on the views: the application", "", "", true, false, appLine, appLine, 1, ""},
      {"nobody at all", "", "", false, false, "", "", 1, ""},
      {"handled after an await", "async (e) => { log.push('child'); await null; e.handled = true; }",
       "(e) => { report('parent', e, parent); }", true, false, "child", "child", 1, ""},
      {"unhandled after an await travels after it settled",
       "async (e) => { log.push('child'); await new Promise((r) => setTimeout(r, 5)); log.push('settled'); }",
       "(e) => { report('parent', e, parent); e.handled = true; }", true, false, "child",
       "child | settled | " + parentLine, 1, ""},
      {"a failing handler: the error callback, nothing travels",
       "async (e) => { log.push('child'); await null; throw new Error('child fails'); }",
       "(e) => { report('parent', e, parent); }", true, false, "child", "child", 0, "child fails"},
      {"a handler failing at once", "(e) => { throw new Error('at once'); }", "(e) => { report('parent', e, parent); }",
       true, false, "", "", 0, "at once"},
  };
  for (const bool doubleClick : {false, true}) {
    const std::string member = doubleClick ? "doubleClick" : "click";
    for (const TCase& c : cases) {
      SCOPED_TRACE(member + ": " + c.Name);
      Eval("log.length = 0; ''");
      TRef<TUIView> parent = View(nullptr, fApp.get());
      TRef<TUIView> child = View(parent.get(), fApp.get());
      Name("parent", parent.get());
      Name("child", child.get());
      if (!c.Child.empty()) Eval("child." + member + "(" + c.Child + "); ''");
      if (!c.Parent.empty()) Eval("parent." + member + "(" + c.Parent + "); ''");
      const TRef<Tv8Function> appHandler = c.App ? Fn("(e) => { report('app', e, app); }") : TRef<Tv8Function>();
      doubleClick ? fApp->DblClick(appHandler) : fApp->Click(appHandler);
      const size_t from = fHost->Calls.size();
      TOutcome outcome;
      const TMouseEventArg arg = Mouse(child.get(), 3, 4);
      const bool answer = doubleClick ? child->DblClick(arg, outcome.Success(), outcome.Error())
                                      : child->Click(arg, outcome.Success(), outcome.Error());
      EXPECT_EQ(answer, c.Answer);
      EXPECT_EQ(Log(), c.AtOnce);
      PumpUntil([&] { return outcome.Successes + outcome.Errors.size() > 0 && Log() == c.After; });
      Pump();  // nothing more arrives
      EXPECT_EQ(Log(), c.After);
      EXPECT_EQ(outcome.Successes, c.Successes);
      EXPECT_EQ(outcome.Errors.size(), c.Error.empty() ? 0u : 1u);
      if (!c.Error.empty() && !outcome.Errors.empty()) {
        EXPECT_NE(outcome.Errors[0].find(c.Error), std::string::npos) << outcome.Errors[0];
      }
      // Every step up asked the host for the point in the parent.
      std::vector<std::string> asked;
      for (size_t i = from; i < fHost->Calls.size(); ++i)
        if (fHost->Calls[i].Method == "IUIViewEvents.ClientToParent") asked.push_back(fHost->Calls[i].Text());
      const bool travelled = c.After.find("parent") != std::string::npos || c.After.find("app") != std::string::npos;
      EXPECT_EQ(asked.size(), travelled || c.Name == std::string("nobody at all") ? 1u : 0u);
      if (!asked.empty()) {
        EXPECT_EQ(asked[0], "IUIViewEvents.ClientToParent(" + Shown(TRecordingUIHost::Ptr(child.get())) + ", " +
                                Shown(TRecordingUIHost::Ptr(parent.get())) + ", 3, 4)");
      }
      child->DoOnDestroy();
      parent->DoOnDestroy();
    }
  }
}

// Mouse down, up and move travel to the parent but never to the application; the reused event
// object of a move whose handler still awaits is not refilled by the next move.
TEST_F(ViewEventTest, MouseButtonsAndMovesStopBeforeTheApplication) {
  Begin();
  TRef<TUIView> parent = View(nullptr, fApp.get());
  TRef<TUIView> child = View(parent.get(), fApp.get());
  Name("parent", parent.get());
  Name("child", child.get());
  fApp->Click(Fn("(e) => { log.push('app'); }"));
  struct TCase {
    const char* Member;
    std::function<bool(const TMouseEventArg&, TOutcome&)> Fire;
  };
  const std::vector<TCase> cases = {
      {"mouseDown", [&](const TMouseEventArg& a, TOutcome& o) { return child->MouseDown(a, o.Success(), o.Error()); }},
      {"mouseUp", [&](const TMouseEventArg& a, TOutcome& o) { return child->MouseUp(a, o.Success(), o.Error()); }},
      {"mouseMove", [&](const TMouseEventArg& a, TOutcome& o) { return child->MouseMove(a, o.Success(), o.Error()); }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Member);
    Eval("log.length = 0; parent." + std::string(c.Member) +
         "((e) => { log.push('parent ' + e.x + ',' + e.y + ',' + (e.originalTarget === child)); }); ''");
    for (int round = 0; round < 2; ++round) {  // the second round reuses the view's event object
      TOutcome outcome;
      EXPECT_FALSE(c.Fire(Mouse(child.get(), 1, 2), outcome));
      EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
    }
    EXPECT_EQ(Log(), "parent 11,22,true | parent 11,22,true");
  }
  EXPECT_EQ(child->LastMouseDown().X, 1);

  // Two moves while the first handler awaits: each handler reads its own values after the await.
  Eval("log.length = 0; child.mouseMove(async (e) => { await new Promise((r) => setTimeout(r, 10));"
       " log.push([e.x, e.y, e.target === child, e.originalTarget === child].join()); e.handled = true; }); ''");
  TOutcome first, second;
  child->MouseMove(Mouse(child.get(), 1, 2), first.Success(), first.Error());
  child->MouseMove(Mouse(child.get(), 5, 6), second.Success(), second.Error());
  EXPECT_TRUE(PumpUntil([&] { return first.Successes + second.Successes == 2; }));
  EXPECT_EQ(Log(), "1,2,true,true | 5,6,true,true");
}

// Keys travel up the views without an application step; the success callback gets the flag.
TEST_F(ViewEventTest, KeysTravelUpAndEndWithTheHandledFlag) {
  Begin();
  fApp->KeyDown(Fn("(e) => { log.push('app'); e.handled = true; }"));
  struct TCase {
    const char* Name;
    std::string Child, Parent;
    std::string Log;
    bool Flag;
  };
  const std::vector<TCase> cases = {
      {"nobody handles", "", "", "", false},
      {"the child leaves it, the parent takes it", "(e) => { log.push('child'); }",
       "(e) => { log.push('parent ' + [e.keyCode, e.key, e.shift, e.alt, e.ctrl, e.originalTarget === child,"
       " e.target === parent].join()); e.handled = true; }",
       "child | parent 13,Enter,true,false,true,true,true", true},
      {"the child takes it", "async (e) => { await null; e.handled = true; }", "(e) => { log.push('parent'); }", "",
       true},
      {"a handler that leaves it unhandled", "", "(e) => { log.push('parent'); }", "parent", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Eval("log.length = 0; ''");
    TRef<TUIView> parent = View(nullptr, fApp.get());
    TRef<TUIView> child = View(parent.get(), fApp.get());
    Name("parent", parent.get());
    Name("child", child.get());
    if (!c.Child.empty()) Eval("child.keyDown(" + c.Child + "); ''");
    if (!c.Parent.empty()) Eval("parent.keyDown(" + c.Parent + "); ''");
    TOutcome outcome;
    EXPECT_FALSE(child->KeyDown(TKeyEventArg::Create(child.get(), 13, "Enter", true, false, true),
                                outcome.SuccessFlag(), outcome.Error()));
    EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
    EXPECT_EQ(Log(), c.Log);
    EXPECT_EQ(outcome.Flags, std::vector<bool>{c.Flag});
    EXPECT_TRUE(outcome.Errors.empty());
  }
}

// An activation runs every handler from the view up to the application, each with the starting
// view as its original target; a failure stops it at the error callback.
TEST_F(ViewEventTest, AnActivationRunsEveryHandlerUpToTheApplication) {
  Begin();
  TRef<TUIView> parent = View(nullptr, fApp.get());
  TRef<TUIView> child = View(parent.get(), fApp.get());
  Name("parent", parent.get());
  Name("child", child.get());
  const std::string handler = "(e) => { log.push('%s ' + (e.originalTarget === child) + ' ' + (e.target === %s)); }";
  const auto of = [&](const std::string& who) {
    std::string code = handler;
    code.replace(code.find("%s"), 2, who);
    code.replace(code.find("%s"), 2, who);
    return code;
  };
  Eval("child.activate(" + of("child") + "); parent.activate(async (e) => { await null; log.push('parent'); });");
  fApp->Activate(Fn(of("app")));
  TOutcome outcome;
  EXPECT_FALSE(child->Activate(child.get(), outcome.Success(), outcome.Error()));
  EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
  EXPECT_EQ(Log(), "child true true | parent | app true true");
  // The script member without a function fires it from the view, without callbacks; a value that
  // is not a function is no handler.
  for (const char* call : {"child.activate()", "child.activate(5)"}) {
    SCOPED_TRACE(call);
    Eval(std::string("log.length = 0; ") + call + "; ''");
    EXPECT_TRUE(PumpUntil([&] { return Log() == "child true true | parent | app true true"; })) << Log();
  }
  EXPECT_TRUE(child->BuiltinEventExists(beActivate));
  // A view without a handler passes it on at once.
  Eval("log.length = 0; ''");
  child->SetBuiltinHandler(beActivate, TRef<Tv8Function>());
  outcome = {};
  child->Activate(child.get(), outcome.Success(), outcome.Error());
  EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
  EXPECT_EQ(Log(), "parent | app true true");
  // A failing handler: the error callback, the application is not reached.
  Eval("log.length = 0; parent.activate(() => { throw new Error('no activation'); }); ''");
  outcome = {};
  child->Activate(child.get(), outcome.Success(), outcome.Error());
  EXPECT_TRUE(PumpUntil([&] { return outcome.Errors.size() == 1; }));
  Pump();
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(outcome.Successes, 0);
  EXPECT_NE(outcome.Errors[0].find("no activation"), std::string::npos);
}

// Resize, focus and focusLost call the success callback only when a handler ran.
TEST_F(ViewEventTest, ResizeAndFocusCallBackOnlyWithAHandler) {
  Begin();
  TRef<TUIView> view = View(nullptr, fApp.get());
  Name("view", view.get());
  struct TCase {
    const char* Member;
    std::function<bool(TOutcome&)> Fire;
    bool WithFlag;
  };
  const std::vector<TCase> cases = {
      {"resize", [&](TOutcome& o) { return view->Resize(view.get(), o.Success(), o.Error()); }, false},
      {"focus", [&](TOutcome& o) { return view->Focus(o.SuccessFlag(), o.Error()); }, true},
      {"focusLost", [&](TOutcome& o) { return view->FocusLost(o.SuccessFlag(), o.Error()); }, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Member);
    TOutcome without;
    EXPECT_FALSE(c.Fire(without));
    Pump();
    EXPECT_EQ(without.Successes, 0);
    Eval("log.length = 0; view." + std::string(c.Member) +
         "((e) => { log.push([e.target === view, e.originalTarget === view].join()); }); ''");
    TOutcome with;
    EXPECT_FALSE(c.Fire(with));
    EXPECT_TRUE(PumpUntil([&] { return with.Successes == 1; }));
    EXPECT_EQ(Log(), "true,true");
    EXPECT_EQ(with.Flags, c.WithFlag ? std::vector<bool>{false} : std::vector<bool>{});
  }
  // Without a function the focus member focuses the view through the host.
  const size_t from = fHost->Calls.size();
  Eval("view.focus(); ''");
  ASSERT_GT(fHost->Calls.size(), from);
  EXPECT_EQ(fHost->Calls.back().Method, "IUIViewEvents.Focus");
}

// A handler registered through "event" is announced to the host but the built-in firing does not
// run it; through its own member it is announced and fired, and a call without one removes it.
TEST_F(ViewEventTest, RegistrationThroughEventIsAnnouncedButNotFired) {
  Begin();
  TRef<TUIView> view = View(nullptr, nullptr);
  Name("view", view.get());
  const auto announced = [&](size_t from) {
    std::vector<std::string> texts;
    for (size_t i = from; i < fHost->Calls.size(); ++i)
      if (fHost->Calls[i].Method == "IUIViewEvents.EventChanged") {
        const TUIHostCall& call = fHost->Calls[i];
        texts.push_back(Shown(call.Args[1]) + (call.Args[2].IsEmpty() ? " nil" : " handler"));
        EXPECT_EQ(Shown(call.Args[0]), Shown(TRecordingUIHost::Ptr(view.get())));
      }
    return texts;
  };
  size_t from = fHost->Calls.size();
  Eval("globalThis.f = (e) => { log.push('fired'); e.handled = true; }; view.event('click', f); ''");
  EXPECT_EQ(announced(from), std::vector<std::string>{"\"click\" handler"});
  EXPECT_TRUE(view->EventExists("click"));
  TOutcome outcome;
  EXPECT_FALSE(view->Click(Mouse(view.get(), 1, 1), outcome.Success(), outcome.Error()));
  Pump();
  EXPECT_EQ(Log(), "");
  EXPECT_EQ(outcome.Successes, 1);

  from = fHost->Calls.size();
  EXPECT_EQ(Eval("String(view.click(f) === f)"), "true");  // the handler before is answered
  EXPECT_EQ(announced(from), std::vector<std::string>{"\"click\" handler"});
  outcome = {};
  EXPECT_TRUE(view->Click(Mouse(view.get(), 1, 1), outcome.Success(), outcome.Error()));
  EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
  EXPECT_EQ(Log(), "fired");

  from = fHost->Calls.size();
  EXPECT_EQ(Eval("String(view.click())"), "undefined");
  EXPECT_EQ(announced(from), std::vector<std::string>{"\"click\" nil"});
  EXPECT_FALSE(view->EventExists("click"));
}

// Any named handler through FireEvent: its value at once without a success callback, else through
// the callbacks once it finished.
TEST_F(ViewEventTest, FireEventAnswersAtOnceOrThroughItsCallbacks) {
  Begin();
  TRef<TUIView> view = View(nullptr, nullptr);
  Name("view", view.get());
  EXPECT_TRUE(view->FireEvent("custom", {Variant(1)}, {}, {}).IsEmpty());
  Eval("view.event('custom', async function (a, b) { await null; if (a < 0) throw new Error('negative');"
       " return this === view ? a + b : -1; }); view.event('plain', function (a, b) {"
       " return this === view ? a * b : -1; }); ''");
  EXPECT_EQ(V2Int(view->FireEvent("plain", {Variant(3), Variant(4)}, {}, {}), 0), 12);
  Variant settled;
  bool done = false;
  TOutcome failed;
  EXPECT_TRUE(view->FireEvent("custom", {Variant(1), Variant(2)},
                              [&](Variant v) {
                                settled = v;
                                done = true;
                              },
                              {})
                  .IsEmpty());
  EXPECT_TRUE(PumpUntil([&] { return done; }));
  EXPECT_EQ(V2Int(settled, 0), 3);
  done = false;
  view->FireEvent("custom", {Variant(-1), Variant(2)}, [&](Variant) { done = true; }, failed.Error());
  EXPECT_TRUE(PumpUntil([&] { return failed.Errors.size() == 1; }));
  EXPECT_FALSE(done);
  EXPECT_NE(failed.Errors[0].find("negative"), std::string::npos);
}

// A close answers "cancel" as the handler left it when it returned; what the handler left once it
// finished decides whether the view or the application closes.
TEST_F(ViewEventTest, ACloseAnswersCancelAsTheHandlerReturnedAndDecidesWhenItFinished) {
  Begin();
  struct TCase {
    const char* Name;
    std::string Handler;
    bool Answer;     //!< what Close returns
    bool Closed;     //!< closed once everything settled
  };
  const std::vector<TCase> cases = {
      {"cancelled at once", "(e) => { e.cancel = true; }", true, false},
      {"cancelled after an await", "async (e) => { await null; e.cancel = true; }", false, false},
      {"cancelled, then allowed after an await", "async (e) => { e.cancel = true; await null; e.cancel = false; }",
       true, true},
      {"left alone", "(e) => { log.push([e.result, e.button, e.cancel].join()); }", false, true},
  };
  for (const bool ofApplication : {false, true}) {
    for (const TCase& c : cases) {
      SCOPED_TRACE(std::string(ofApplication ? "application: " : "view: ") + c.Name);
      Eval("log.length = 0; ''");
      int closed = 0, notClosed = 0;
      bool answer = false;
      if (ofApplication) {
        TRef<TApplication> app = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
        app->SetName("T.Close");
        app->Close(Fn(c.Handler));
        answer = app->Close([&] { ++closed; }, [&] { ++notClosed; });
      } else {
        TRef<TUIView> view = View(nullptr, nullptr);
        Name("view", view.get());
        Eval("view.close(" + c.Handler + "); ''");
        answer = view->Close(Variant("OK"), [&](const Variant&) { ++closed; }, [&] { ++notClosed; });
        if (fHost->LastClose) fHost->LastClose(Variant());  // the host closes at once
        fHost->LastClose = nullptr;
      }
      EXPECT_EQ(answer, c.Answer);
      EXPECT_TRUE(PumpUntil([&] { return closed + notClosed == 1; }));
      Pump();
      EXPECT_EQ(closed, c.Closed ? 1 : 0);
      EXPECT_EQ(notClosed, c.Closed ? 0 : 1);
      if (c.Name == std::string("left alone")) {
        EXPECT_EQ(Log(), ofApplication ? ",,false" : "OK,OK,false");
      }
    }
  }
}

// A kept event loses its targets once its handler finished, so the view it pointed at goes.
TEST_F(ViewEventTest, AKeptEventIsClearedAndItsViewCanBeCollected) {
  Begin();
  const std::string targets = "[kept.target, kept.originalTarget].map(String).join()";
  // A view's own handler.
  Eval("globalThis.v = new View('', 'Impl'); registry.register(v, 'view');"
       "v.click(async (e) => { globalThis.kept = e; globalThis.seen = e.target === v; await null; }); ''");
  {
    TRef<TUIView> view(TTypeHelper::VariantAsObject<TUIView>(Value("v")));
    ASSERT_TRUE(view);
    TOutcome outcome;
    view->Click(Mouse(view.get(), 1, 1), outcome.Success(), outcome.Error());
    EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
    view->DoOnDestroy();
  }
  EXPECT_EQ(Eval("String(seen) + ' ' + " + targets), "true undefined,undefined");
  Eval("delete globalThis.v; ''");
  EXPECT_TRUE(CollectUntil("view")) << Eval("collected.join()");

  // The application's click, key and close handlers.
  struct TCase {
    const char* Name;
    std::function<void(TApplication&, const TRef<Tv8Function>&)> Set;
    std::function<void(TApplication&, TUIView*, TOutcome&)> Fire;
  };
  const std::vector<TCase> cases = {
      {"click", [](TApplication& a, const TRef<Tv8Function>& h) { a.Click(h); },
       [](TApplication&, TUIView* v, TOutcome& o) { v->Click(Mouse(v, 1, 1), o.Success(), o.Error()); }},
      {"keyDown", [](TApplication& a, const TRef<Tv8Function>& h) { a.KeyDown(h); },
       [](TApplication& a, TUIView*, TOutcome& o) { a.KeyDown(TRef<Tv8JsObject>(), o.SuccessFlag(), o.Error()); }},
      {"close", [](TApplication& a, const TRef<Tv8Function>& h) { a.Close(h); },
       [](TApplication& a, TUIView*, TOutcome& o) { a.Close([&o] { ++o.Successes; }, [&o] { ++o.Successes; }); }},
  };
  int round = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string tag = std::string("view ") + c.Name;
    Eval("globalThis.v = new View('', 'Impl', app); registry.register(v, '" + tag + "'); delete globalThis.kept; ''");
    c.Set(*fApp, Fn("async (e) => { globalThis.kept = e; globalThis.seen = !!e.target; e.cancel = true; await null; }"));
    {
      TRef<TUIView> view(TTypeHelper::VariantAsObject<TUIView>(Value("v")));
      ASSERT_TRUE(view);
      TOutcome outcome;
      c.Fire(*fApp, view.get(), outcome);
      EXPECT_TRUE(PumpUntil([&] { return outcome.Successes == 1; }));
      view->DoOnDestroy();
    }
    EXPECT_EQ(Eval("String(seen) + ' ' + " + targets), "true undefined,undefined");
    Eval("delete globalThis.v; ''");
    ++round;
    std::vector<std::string> tags = {"view"};
    for (int i = 0; i < round; ++i) tags.push_back(std::string("view ") + cases[static_cast<size_t>(i)].Name);
    std::sort(tags.begin(), tags.end());
    std::string expected;
    for (const std::string& t : tags) expected += (expected.empty() ? "" : ",") + t;
    EXPECT_TRUE(CollectUntil(expected)) << Eval("collected.join()");
  }
}

// Handlers are strong while registered and weak once replaced, removed or dropped by the view's
// destruction.
TEST_F(ViewEventTest, HandlersAreHeldWhileRegisteredOnly) {
  Begin();
  TRef<TUIView> view = View(nullptr, nullptr);
  Name("view", view.get());
  Eval("view.click(make('replaced', () => 1)); view.mouseUp(make('removed', () => 3));"
       "view.keyDown(make('kept', () => 4)); view.event('custom', make('custom', () => 5)); ''");
  for (int i = 0; i < 5; ++i) {
    Eval("gc(); ''");
    fSession->JSContextProcessMessages(false);
  }
  EXPECT_EQ(Eval("collected.join()"), "") << "held while registered";
  Eval("view.click(make('replacing', () => 2)); ''");
  EXPECT_TRUE(CollectUntil("replaced"));
  Eval("view.mouseUp(); ''");
  EXPECT_TRUE(CollectUntil("removed,replaced"));
  view->DoOnDestroy();
  EXPECT_TRUE(CollectUntil("custom,kept,removed,replaced,replacing")) << Eval("collected.slice().sort().join()");
}

// Context menus: the view's commands, then its parent's for the translated point, then the
// application's once; promises are refused.
TEST_F(ViewEventTest, ContextMenusJoinTheViewsAndTheApplicationOnce) {
  Begin();
  TRef<TUIView> parent = View(nullptr, fApp.get());
  TRef<TUIView> child = View(parent.get(), fApp.get());
  Name("parent", parent.get());
  Name("child", child.get());
  const auto labels = [](const TCommandList& list) {
    std::string out;
    for (size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + (list[i] ? list[i]->Label() : std::string("-"));
    return out;
  };
  Eval("child.contextMenu((e) => [{ label: 'c' + e.x, command() {} }]);"
       "parent.contextMenu((e) => [{ label: 'p' + e.x + (e.originalTarget === child), command() {} },"
       " { label: 'p2', command() {} }]); ''");
  fApp->ContextMenu(Fn("(e) => { log.push('app'); return [{ label: 'a' + e.x, command() {} }]; }"));
  EXPECT_EQ(labels(child->ContextMenu(Mouse(child.get(), 3, 4))), "c3,p13true,p2,a13");
  EXPECT_EQ(Log(), "app");
  // A view of another application inside: its own application's commands, then the outer ones.
  TRef<TApplication> other = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
  other->ContextMenu(Fn("(e) => [{ label: 'o', command() {} }]"));
  TRef<TUIView> foreign = View(child.get(), other.get());
  EXPECT_EQ(labels(foreign->ContextMenu(Mouse(foreign.get(), 0, 0))), "c10,p20false,p2,a20,o");
  // The view without handler contributes nothing of its own.
  child->ContextMenu(TRef<Tv8Function>());
  EXPECT_EQ(labels(child->ContextMenu(Mouse(child.get(), 3, 4))), "p13true,p2,a13");

  Eval("parent.contextMenu(async (e) => []); ''");
  EXPECT_EQ(Raised([&] { child->ContextMenu(Mouse(child.get(), 3, 4)); }),
            "contextMenu handler cannot return a promise.");

  // The "commands" property of the view's script object.
  Eval("child.commands = [{ label: 'one', command() {} }, { label: 'two', command() {} }]; ''");
  EXPECT_EQ(labels(child->Commands()), "one,two");
  Eval("child.commands = Promise.resolve([]); ''");
  EXPECT_EQ(Raised([&] { child->Commands(); }), "commands handler cannot return a promise.");
  foreign->DoOnDestroy();
}

}  // namespace
}  // namespace kestrova::test
