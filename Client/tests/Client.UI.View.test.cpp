// Client.UI.View.test.cpp - views with the recording host attached or not: the values and their
// host calls, relative sizes, the tree and its layout, closing with and without handlers, the
// host's holds, destruction and its order, the view-bound font and margins, top-most views and
// the application close chain, and the lifetime of large trees.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <vector>

#include "Client.Application.h"
#include "Client.UI.View.h"
#include "UIHostTestSupport.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "TestErrorOf.h"

namespace kestrova::test {
namespace {

class ViewTest : public UITest {
protected:
  //! A view of the manager (no library, no application), visible.
  TRef<TUIView> View(TUIView* parent = nullptr, Tv8Object* app = nullptr, bool topMost = false) {
    return TRef<TUIView>(::kestrova::New<TUIView>(fSession->_js_context, nullptr, &Manager(), std::string(),
                                                  std::string("Impl"), std::string("View"), app, parent, topMost,
                                                  !topMost));
  }
  //! The host's calls of the methods starting with the prefix, views named as given.
  std::vector<std::string> Calls(const std::string& prefix, const std::vector<std::pair<TUIView*, std::string>>& names,
                                 size_t from = 0) {
    std::vector<std::string> texts;
    for (size_t i = from; i < fHost->Calls.size(); ++i) {
      const TUIHostCall& call = fHost->Calls[i];
      if (call.Method.rfind("IUIViewEvents." + prefix, 0) != 0) continue;
      std::string text = call.Method.substr(14) + "(";
      for (size_t a = 0; a < call.Args.size(); ++a) {
        std::string shown = call.Given[a] ? Shown(call.Args[a]) : std::string("-");
        for (const auto& [view, name] : names)
          if (call.Given[a] && Shown(call.Args[a]) == Shown(TRecordingUIHost::Ptr(view))) shown = name;
        text += (a ? ", " : "") + shown;
      }
      texts.push_back(text + ")");
    }
    return texts;
  }
  TRef<Tv8Function> Function(const std::string& code) {
    return JSEval<TRef<Tv8Function>>(*fSession, "test.js", code);
  }
  //! Runs the context's queued work for a while (timers included).
  void Pump() {
    for (int i = 0; i < 50; ++i) {
      fSession->JSContextProcessMessages(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  size_t Errors() const {
    size_t n = 0;
    for (const TReport& r : fReports) n += r.Kind == 2;
    return n;
  }
};

// Without a host every member answers its default and the setters only store; nothing raises.
TEST_F(ViewTest, WithoutHostEveryMemberAnswersItsDefault) {
  Start();
  TRef<TUIView> view = View();
  struct TCase {
    const char* Member;
    std::function<std::string()> Run;
    std::string Answer;
  };
  const std::vector<TCase> cases = {
      {"GetName", [&] { return view->GetName(); }, ""},
      {"SetName", [&] { view->SetName("x"); return view->GetName(); }, ""},
      {"SetCaption", [&] { view->SetCaption("c"); return view->GetCaption(); }, "c"},
      {"GetAlign", [&] { view->SetAlign(alClient); return std::to_string(view->GetAlign()); }, "0"},
      {"GetLeft", [&] { return Shown(view->GetLeft()); }, "0"},
      {"SetWidth", [&] { view->SetWidth(Variant("50%")); return Shown(view->GetWidth()); }, "\"50%\""},
      {"SetHeight", [&] { view->SetHeight(Variant("2ch")); return Shown(view->GetHeight()); }, "\"2ch\""},
      {"SetBounds", [&] { view->SetBounds(1, 2, 3, 4); return Shown(view->GetTop()); }, "2"},
      {"GetBounds", [&] { TUIRectF r = view->GetBounds(); return std::to_string(r.Right + r.Bottom); }, "0.000000"},
      {"SetVisible", [&] { view->SetVisible(false); return std::to_string(view->GetVisible()); }, "0"},
      {"SetEnabled", [&] { view->SetEnabled(false); return std::to_string(view->GetEnabled()); }, "0"},
      {"SetBorder", [&] { view->SetBorder(false); return std::to_string(view->GetBorder()); }, "0"},
      {"SetTabStop", [&] { view->SetTabStop(false); return std::to_string(view->GetTabStop()); }, "0"},
      {"GetCursor", [&] { view->SetCursor(3); return std::to_string(view->GetCursor()); }, "0"},
      {"GetTabOrder", [&] { view->SetTabOrder(3); return std::to_string(view->GetTabOrder()); }, "-1"},
      {"GetHint", [&] { view->SetHint("h"); return view->GetHint(); }, ""},
      {"GetBackground", [&] { view->SetBackground("red"); return view->GetBackground(); }, ""},
      {"GetForeground", [&] { view->SetForeground("red"); return view->GetForeground(); }, ""},
      {"CharWidth", [&] { return std::to_string(view->CharWidth()) + std::to_string(view->CharHeight()); }, "-1-1"},
      {"HWND", [&] { return std::to_string(view->HWND()); }, "4294967295"},
      {"Disposed", [&] { return std::to_string(view->Disposed()); }, "1"},
      {"Call", [&] { return Shown(view->Call("m", {Variant(1)})); }, "nil"},
      {"GetTextExtent", [&] { TUIExtent e = view->GetTextExtent("t", nullptr); return std::to_string(e.Width + e.Height); }, "-2"},
      {"Screenshot", [&] { return Shown(view->Screenshot()); }, "nil"},
      {"ClientToParent", [&] { TUIPoint p = view->ClientToParent({3, 4}, nullptr); return std::to_string(p.X * 10 + p.Y); }, "34"},
      {"IsDesignMode", [&] { return std::to_string(view->IsDesignMode()); }, "0"},
      {"Show", [&] {
         bool taken = true;
         view->SetVisible(false);
         const Variant shown = view->Show({"OK"}, [](const Variant&) {}, &taken);
         return Shown(shown) + std::to_string(taken) + std::to_string(view->GetVisible());
       }, "true01"},
      {"Hide", [&] { view->Hide(); return std::to_string(view->GetVisible()); }, "0"},
      {"Focus, LockUI, UnlockUI, Invalidate", [&] { view->Focus(); view->LockUI(); view->UnlockUI(); view->Invalidate(); return std::string("done"); }, "done"},
      {"font name", [&] { view->GetFont()->SetName("Mono"); return view->GetFont()->GetName(); }, "Mono"},
      {"font style", [&] { view->GetFont()->GetStyle()->SetItalic(true); return std::to_string(view->GetFont()->GetStyle()->GetItalic()); }, "1"},
      {"margins", [&] { view->GetMargins()->SetLeft(Variant("3ch")); return Shown(view->GetMargins()->GetLeft()) + Shown(view->GetMargins()->GetTop()); }, "\"3ch\"0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Member);
    std::string answer;
    EXPECT_EQ(Raised([&] { answer = c.Run(); }), "");
    EXPECT_EQ(answer, c.Answer);
  }
  EXPECT_TRUE(fHost->Calls.empty());
}

// With the host: creation with the in/out flags, the sizes converted with the parent's extent and
// the character sizes (asked once), and one SetBounds call.
TEST_F(ViewTest, CreationAndRelativeSizesReachTheHost) {
  Start();
  Attach({"view"});
  fHost->Outs["IUIViewEvents.CreateView"] = {Variant(), Variant(), Variant(false), Variant(), Variant(false)};
  TRef<TUIView> parent = View();
  EXPECT_FALSE(parent->GetVisible());
  EXPECT_FALSE(parent->GetBorder());
  EXPECT_EQ(Calls("CreateView", {{parent.get(), "p"}}), (std::vector<std::string>{"CreateView(p, nil, true, false, true)"}));
  fHost->Outs.clear();
  TRef<TUIView> child = View(parent.get());
  ASSERT_EQ(parent->Children().size(), 1u);
  fHost->Answers["IUIViewEvents.GetWidth"] = Variant(300);
  fHost->Answers["IUIViewEvents.GetHeight"] = Variant(100);
  fHost->Answers["IUIViewEvents.CharWidth"] = Variant(7);
  fHost->Answers["IUIViewEvents.CharHeight"] = Variant(15);
  const size_t from = fHost->Calls.size();
  child->SetWidth(Variant("50%"));
  child->SetLeft(Variant("10ch"));
  child->SetHeight(Variant("2ch"));
  child->SetTop(Variant("2.5ch"));
  child->SetWidth(Variant(40));
  const std::vector<std::pair<TUIView*, std::string>> names = {{parent.get(), "p"}, {child.get(), "c"}};
  EXPECT_EQ(Calls("Set", names, from),
            (std::vector<std::string>{"SetWidth(c, 150)", "SetLeft(c, 70)", "SetHeight(c, 32)", "SetTop(c, 38)",
                                      "SetWidth(c, 40)"}));
  EXPECT_EQ(Calls("Char", names, from), (std::vector<std::string>{"CharWidth(c)", "CharHeight(c)"}));
  EXPECT_EQ(Calls("GetWidth", names, from).front(), "GetWidth(p)");
  const size_t bounds = fHost->Calls.size();
  child->SetBounds(1.5f, 2.0f, 30.25f, 40.0f);
  EXPECT_EQ(Calls("SetBounds", names, bounds), (std::vector<std::string>{"SetBounds(c, 1.5, 2, 30.25, 40)"}));
  EXPECT_EQ(Shown(child->GetWidth()), "30");
  // A top-level view's extent is the host's answer for none.
  TRef<TUIView> top = View();
  const size_t topFrom = fHost->Calls.size();
  top->SetWidth(Variant("10%"));
  EXPECT_EQ(Calls("GetWidth", {{top.get(), "t"}}, topFrom), (std::vector<std::string>{"GetWidth(nil)"}));
  EXPECT_EQ(Calls("SetWidth", {{top.get(), "t"}}, topFrom), (std::vector<std::string>{"SetWidth(t, 30)"}));
}

// Moving views in the tree, and the refusal of a cycle.
TEST_F(ViewTest, ParentsMoveOnceAndNeverMakeACycle) {
  Start();
  Attach({"view"});
  TRef<TUIView> a = View(), b = View();
  TRef<TUIView> c = View(a.get());
  const std::vector<std::pair<TUIView*, std::string>> names = {{a.get(), "a"}, {b.get(), "b"}, {c.get(), "c"}};
  size_t from = fHost->Calls.size();
  c->SetParent(a.get());
  EXPECT_EQ(fHost->Calls.size(), from);
  c->SetParent(b.get());
  EXPECT_EQ(c->Parent(), b.get());
  EXPECT_TRUE(a->Children().empty());
  ASSERT_EQ(b->Children().size(), 1u);
  EXPECT_EQ(Calls("SetParent", names, from), (std::vector<std::string>{"SetParent(c, b)"}));
  EXPECT_EQ(Calls("GetMargins", names, from).size(), 1u);  // the new parent laid out
  from = fHost->Calls.size();
  const std::string cycle = "A view cannot be placed inside itself or one of its children.";
  EXPECT_EQ(Raised([&] { b->SetParent(c.get()); }), cycle);
  EXPECT_EQ(Raised([&] { b->SetParent(b.get()); }), cycle);
  EXPECT_EQ(b->Parent(), nullptr);
  EXPECT_EQ(c->Parent(), b.get());
  EXPECT_EQ(fHost->Calls.size(), from);
  c->SetParent(nullptr);
  EXPECT_TRUE(b->Children().empty());
}

// The layout of children with relative sizes and the values taken back.
TEST_F(ViewTest, LayoutOfRelativeChildren) {
  struct THookedHost : TRecordingUIHost {
    std::function<void(TUIView*)> OnSetLeft;
    void SetLeft(TUIView* view, int32_t left) override {
      TRecordingUIHost::SetLeft(view, left);
      if (OnSetLeft) OnSetLeft(view);
    }
  };
  TRef<THookedHost> hooked_ = MakeRef<THookedHost>();
  fHost = hooked_;
  Start();
  Attach({"view"});
  TRef<TUIView> parent = View();
  TRef<TUIView> free = View(parent.get());
  TRef<TUIView> aligned = View(parent.get());
  free->LeftSize().Set(Variant("10%"));
  aligned->GetMargins()->_Left().Set(Variant("10%"));
  aligned->GetMargins()->_Top().Set(Variant("50%"));
  aligned->HeightSize().Set(Variant("50%"));  // a left-aligned view's height is the host's
  fHost->Answers["IUIViewEvents.GetWidth"] = Variant(500);
  fHost->Answers["IUIViewEvents.GetHeight"] = Variant(80);
  fHost->Answers["IUIViewEvents.GetLeft"] = Variant(7);
  fHost->Answers["IUIViewEvents.GetTop"] = Variant(9);
  const std::vector<std::pair<TUIView*, std::string>> names = {
      {parent.get(), "p"}, {free.get(), "f"}, {aligned.get(), "a"}};
  fHost->Answers["IUIViewEvents.GetAlign"] = Variant(static_cast<int32_t>(alNone));
  size_t from = fHost->Calls.size();
  parent->Resize();
  EXPECT_EQ(Calls("Set", names, from), (std::vector<std::string>{"SetLeft(f, 50)", "SetHeight(a, 40)"}));
  EXPECT_EQ(Shown(free->GetLeft()), "\"10%\"");
  fHost->Answers["IUIViewEvents.GetAlign"] = Variant(static_cast<int32_t>(alLeft));
  free->LeftSize().Set(Variant("10%"));
  from = fHost->Calls.size();
  parent->Resize();
  EXPECT_EQ(Calls("SetMargins", names, from),
            (std::vector<std::string>{"SetMargins(a, 50, -, -, -)", "SetMargins(a, -, 40, -, -)"}));
  // Aligned: left and top are the host's now, and the height of a left-aligned view.
  EXPECT_EQ(Shown(aligned->GetLeft()), "7");
  EXPECT_EQ(Shown(aligned->GetTop()), "9");
  EXPECT_EQ(Shown(aligned->GetHeight()), "80");
  EXPECT_EQ(Shown(free->GetLeft()), "7");

  // A view laid out by its parent refreshes its values but does not lay out its children.
  TRef<TUIView> grandchild = View(free.get());
  grandchild->LeftSize().Set(Variant("10%"));
  // The host lays the free view out again while its parent moves it (once).
  bool hooked = false;
  hooked_->OnSetLeft = [&](TUIView* view) {
    if (view != free.get() || hooked) return;
    hooked = true;
    free->Resize();
  };
  fHost->Answers["IUIViewEvents.GetAlign"] = Variant(static_cast<int32_t>(alNone));
  free->LeftSize().Set(Variant("20%"));
  fHost->Answers["IUIViewEvents.GetLeft"] = Variant(0);
  from = fHost->Calls.size();
  parent->Resize();  // the free child's left changes from 0 to 100: it lays out its own child after
  const std::vector<std::string> lefts = Calls("SetLeft", {{free.get(), "f"}, {grandchild.get(), "g"}}, from);
  EXPECT_EQ(lefts, (std::vector<std::string>{"SetLeft(f, 100)", "SetLeft(g, 50)"}));
}

// Closing without a host: destroyed at once, the close callback called once; with close handlers
// that cancel at once, after an await, or fail.
TEST_F(ViewTest, CloseWithoutHostAndWithHandlers) {
  Start();
  {
    TRef<TUIView> view = View();
    int closes = 0;
    Variant got;
    EXPECT_FALSE(view->Close(Variant("OK"), [&](const Variant& r) { ++closes; got = r; }, {}));
    EXPECT_TRUE(view->Disposed());
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(Shown(got), "\"OK\"");
    view = nullptr;
    EXPECT_EQ(closes, 1);  // not again when it goes
  }
  struct TCase {
    const char* Name;
    const char* Handler;
    bool Answer;   // what Close returns
    bool Pumped;   // the outcome comes only after the promise settled
    int Closed, NotClosed;
    size_t Errors;
  };
  const std::vector<TCase> cases = {
      {"cancel at once", "(e) => { e.cancel = true; }", true, false, 0, 1, 0},
      {"no cancel", "(e) => { globalThis.seen = e.target === this || e.button; }", false, false, 1, 0, 0},
      {"cancel after an await", "async (e) => { await new Promise((r) => setTimeout(r, 1)); e.cancel = true; }", false, true, 0, 1, 0},
      {"throws", "(e) => { throw new Error('no'); }", false, false, 0, 1, 1},
      {"rejects later", "async (e) => { await new Promise((r) => setTimeout(r, 1)); throw new Error('later'); }", false, true, 0, 1, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRef<TUIView> view = View();
    view->SetEventHandler("close", Function(c.Handler));
    int closed = 0, notClosed = 0;
    const size_t errors = Errors();
    EXPECT_EQ(view->Close(Variant("Yes"), [&](const Variant&) { ++closed; }, [&] { ++notClosed; }), c.Answer);
    if (c.Pumped) {
      EXPECT_EQ(closed + notClosed, 0);
    }
    Pump();
    EXPECT_EQ(closed, c.Closed);
    EXPECT_EQ(notClosed, c.NotClosed);
    EXPECT_EQ(Errors() - errors, c.Errors);
  }
  EXPECT_EQ(Eval("String(globalThis.seen)"), "Yes");
}

// With the host: it takes the callback and may refuse; a held view survives Close and goes at
// the last ReleaseUI; destruction runs in the host's order.
TEST_F(ViewTest, HostClosesHoldsAndDestroysInOrder) {
  Start();
  // Any counted object serves as the host's implementation object.
  const TRef<TRecordingUIHost> implementationObject = MakeRef<TRecordingUIHost>();
  TRef<IInterface> implementation(static_cast<IUIViewEvents*>(implementationObject.get()));
  // The recording host gives no implementation object: the test sets one through a derived host.
  struct TMaking : TRecordingUIHost {
    TRef<IInterface> Made;
    void CreateView(TUIView* view, TRef<IInterface>& impl, bool& visible, bool& topMost, bool& border) override {
      TRecordingUIHost::CreateView(view, impl, visible, topMost, border);
      impl = Made;
    }
  };
  TRef<TMaking> making = MakeRef<TMaking>();
  making->Made = implementation;
  fHost = making;
  Attach({"view"});
  TRef<TUIView> root = View();
  TRef<TUIView> first = View(root.get());
  TRef<TUIView> second = View(root.get());
  EXPECT_FALSE(root->Disposed());
  fHost->Answers["IUIViewEvents.HWND"] = Variant(static_cast<uint64_t>(77));
  EXPECT_EQ(root->HWND(), 77u);

  // The host refuses: the view stays.
  fHost->Outs["IUIViewEvents.Close"] = {Variant(), Variant(), Variant(false)};
  int closes = 0;
  root->Close(Variant(), [&](const Variant&) { ++closes; }, {});
  EXPECT_FALSE(root->Disposed());
  ASSERT_TRUE(fHost->LastClose);
  fHost->Outs.erase("IUIViewEvents.Close");

  // Held by the host: Close leaves it, the last ReleaseUI destroys it.
  root->AddRefUI();
  root->AddRefUI();
  root->CloseInternal(Variant(), {});
  EXPECT_FALSE(root->Disposed());
  root->ReleaseUI();
  EXPECT_FALSE(root->Disposed());
  root->SetEventHandler("dispose", Function("(e) => { globalThis.disposed = (globalThis.disposed || 0) + 1; }"));
  const size_t from = fHost->Calls.size();
  root->ReleaseUI();
  EXPECT_TRUE(root->Disposed());
  EXPECT_EQ(root->HWND(), 4294967295u);
  const std::string impl = Shown(TRecordingUIHost::Ptr(implementation.get()));
  std::vector<std::pair<TUIView*, std::string>> names = {{root.get(), "r"}, {first.get(), "1"}, {second.get(), "2"}};
  std::vector<std::string> order;
  for (const std::string& text : Calls("", names, from))
    if (text.rfind("SetVisible", 0) == 0 || text.find("Destroy") != std::string::npos) order.push_back(text);
  const std::string i = impl;
  EXPECT_EQ(order, (std::vector<std::string>{
                       "SetVisible(r, false)", "BeforeDestroyView(r, " + i + ")", "SetVisible(2, false)",
                       "BeforeDestroyView(2, " + i + ")", "DestroyView(2, " + i + ")", "SetVisible(1, false)",
                       "BeforeDestroyView(1, " + i + ")", "DestroyView(1, " + i + ")", "DestroyView(r, " + i + ")"}));
  EXPECT_EQ(Eval("String(globalThis.disposed)"), "1");
  EXPECT_TRUE(root->Children().empty());
  // The first close's callback, never called by the host, is called when the view goes.
  EXPECT_EQ(closes, 1);
  fHost->LastClose(Variant());
  EXPECT_EQ(closes, 1);
}

// A dispose handler that throws is reported, also when the view is destroyed by its last release.
TEST_F(ViewTest, AThrowingDisposeHandlerIsReportedAndDestructionGoesOn) {
  Start();
  struct TMaking : TRecordingUIHost {
    void CreateView(TUIView* view, TRef<IInterface>& impl, bool& visible, bool& topMost, bool& border) override {
      TRecordingUIHost::CreateView(view, impl, visible, topMost, border);
      impl = TRef<IInterface>(static_cast<IUIViewEvents*>(this));
    }
  };
  fHost = MakeRef<TMaking>();
  Attach({"view"});
  const size_t errors = Errors();
  {
    TRef<TUIView> view = View();
    view->SetEventHandler("dispose", Function("(e) => { throw new Error('dispose fails'); }"));
  }
  Pump();
  EXPECT_EQ(Errors() - errors, 1u);
  EXPECT_EQ(Calls("DestroyView", {}).size(), 1u);
}

// A tree of 1,000 views closed from its root leaves no view alive.
TEST_F(ViewTest, ALargeTreeClosedFromItsRootLeavesNoViewAlive) {
  Start();
  const int64_t before = TUIView::LiveViews();
  {
    TRef<TUIView> root = View();
    std::vector<TUIView*> parents = {root.get()};
    for (int i = 1; i < 1000; ++i) {
      TRef<TUIView> child = View(parents[static_cast<size_t>(i) / 3]);
      parents.push_back(child.get());
    }
    EXPECT_EQ(TUIView::LiveViews() - before, 1000);
    int closes = 0;
    root->Close(Variant(), [&](const Variant&) { ++closes; }, {});
    EXPECT_EQ(closes, 1);
  }
  EXPECT_EQ(TUIView::LiveViews(), before);
}

// A view that outlives its manager (and so the host) behaves as without host.
TEST_F(ViewTest, AViewOutlivesItsManager) {
  Start();
  Attach({"view"});
  TRef<TUIView> view = View();
  TRef<TUIViewFont> font(view->GetFont());
  EXPECT_NE(view->Manager(), nullptr);
  fSession.reset();
  const size_t calls = fHost->Calls.size();
  EXPECT_EQ(view->Manager(), nullptr);
  view->SetCaption("after");
  view->SetWidth(Variant("10%"));
  font->SetName("after");
  int closed = 0;
  EXPECT_FALSE(view->Close(Variant(), [&](const Variant&) { ++closed; }, {}));
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(fHost->Calls.size(), calls);
}

// A view's font and margins with the host: each value asked and sent alone.
TEST_F(ViewTest, ViewFontAndMarginsGoToTheHostValueByValue) {
  Start();
  Attach({"view"});
  TRef<TUIView> parent = View();
  TRef<TUIView> view = View(parent.get());
  const std::vector<std::pair<TUIView*, std::string>> names = {{parent.get(), "p"}, {view.get(), "v"}};
  fHost->Outs["IUIViewEvents.GetFont"] = {Variant(), Variant("Host"), Variant(), Variant(true)};
  fHost->Answers["IUIViewEvents.GetWidth"] = Variant(200);
  fHost->Answers["IUIViewEvents.GetHeight"] = Variant(50);
  fHost->Answers["IUIViewEvents.CharWidth"] = Variant(8);
  fHost->Answers["IUIViewEvents.CharHeight"] = Variant(16);
  struct TCase {
    const char* Name;
    std::function<std::string()> Run;
    std::string Answer;
    std::vector<std::string> Sent;
  };
  TUIViewFont* font = view->GetFont();
  TUIViewMargins* margins = view->GetMargins();
  const std::vector<TCase> cases = {
      {"name", [&] { return font->GetName(); }, "Host", {"GetFont(v, \"Segoe UI\", -, -, -, -, -)"}},
      {"size set", [&] { font->SetSize(12); return std::string(); }, "", {"SetFont(v, -, 12, -, -, -, -)"}},
      {"bold", [&] { return std::to_string(font->GetStyle()->GetBold()); }, "1", {"GetFont(v, -, -, false, -, -, -)"}},
      {"italic set", [&] { font->GetStyle()->SetItalic(true); return std::string(); }, "",
       {"SetFont(v, -, -, -, true, -, -)"}},
      {"strikeout set", [&] { font->GetStyle()->SetStrikeout(true); return std::string(); }, "",
       {"SetFont(v, -, -, -, -, -, true)"}},
      {"left 10%", [&] { margins->SetLeft(Variant("10%")); return std::string(); }, "",
       {"GetWidth(p)", "CharWidth(v)", "SetMargins(v, 20, -, -, -)"}},
      {"bottom 1ch", [&] { margins->SetBottom(Variant("1ch")); return std::string(); }, "",
       {"GetHeight(p)", "CharHeight(v)", "SetMargins(v, -, -, -, 16)"}},
      {"unset top read", [&] { return Shown(margins->GetTop()); }, "0", {"GetMargins(v, -, 0, -, -)"}},
      {"invalid right", [&] { return Raised([&] { margins->SetRight(Variant("x")); }); },
       "Warning: ViewSize value is invalid! Value must be like: 10 or 10px ot 10ch or 10%.", {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const size_t from = fHost->Calls.size();
    EXPECT_EQ(c.Run(), c.Answer);
    EXPECT_EQ(Calls("", names, from), c.Sent);
  }
  // Assigned margins send the sides that are set and leave the others as the host has them.
  TRef<TUIMargins> only = MakeRef<TUIMargins>(nullptr, nullptr);
  only->SetLeft(Variant(5));
  size_t from = fHost->Calls.size();
  view->SetMargins(only.get());
  EXPECT_EQ(Calls("SetMargins", names, from), (std::vector<std::string>{"SetMargins(v, 5, -, -, -)"}));
  // An assigned font sends every value and keeps the view's style.
  TUIFontStyle* style = font->GetStyle();
  TRef<TUIFont> plain = MakeRef<TUIFont>(nullptr, nullptr);
  plain->SetName("Mono");
  from = fHost->Calls.size();
  view->SetFont(plain.get());
  EXPECT_EQ(font->GetStyle(), style);
  EXPECT_EQ(Calls("SetFont", names, from),
            (std::vector<std::string>{"SetFont(v, \"Mono\", -, -, -, -, -)", "SetFont(v, -, 10, -, -, -, -)",
                                      "SetFont(v, -, -, false, -, -, -)", "SetFont(v, -, -, -, false, -, -)",
                                      "SetFont(v, -, -, -, -, false, -)", "SetFont(v, -, -, -, -, -, false)"}));
  // Once the manager's host is gone nothing is sent.
  Manager().Sync(TRef<IUIViewEvents>());
  from = fHost->Calls.size();
  font->SetName("Gone");
  margins->SetTop(Variant(3));
  EXPECT_EQ(fHost->Calls.size(), from);
  EXPECT_EQ(font->GetName(), "Gone");
}

// Top-most views join their application and its cache entry, and the application's close chain
// closes them from the last to the first.
class TopmostViewTest : public ViewTest {
protected:
  void SetUp() override {
    ViewTest::SetUp();
    // The application class with the label its records carry.
    for (const TRef<IDataClass>& c : fClasses->List)
      if (auto* fake = dynamic_cast<TFakeDataClass*>(c.get()); fake && fake->JSName == "App") fake->AddField("LABEL");
  }
  TRef<TApplication> Instance(const std::string& name, const std::string& label) {
    TRef<TApplication> app = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("Hello"));
    app->SetName(name);
    app->SetLabel(label);
    return app;
  }
  size_t Running(const std::string& name) { return fSession->ApplicationCache(name).Instances.size(); }
};

TEST_F(TopmostViewTest, TopmostViewsJoinTheirApplication) {
  Start();
  TRef<TApplication> app = Instance("T.One", "One");
  TRef<TUIView> first = View(nullptr, app.get(), true);
  TRef<TUIView> second = View(nullptr, app.get(), true);
  EXPECT_EQ(app->TopmostViews().size(), 2u);
  // Scripts read them as a new array in the application's order.
  const TRef<Tv8Function> views =
      Function("(a, f, s) => [a.views.length, a.views[0] === f, a.views[1] === s, a.views !== a.views].join()");
  EXPECT_EQ((views->Call<std::string, TApplication*, TUIView*, TUIView*>(nullptr, app.get(), first.get(), second.get())),
            "2,true,true,true");
  EXPECT_EQ(Running("T.One"), 1u);
  EXPECT_EQ(first->GetCaption(), "One");
  EXPECT_FALSE(first->GetVisible());
  EXPECT_TRUE(View()->GetVisible());
  // Both hidden: False and one report; one visible: True and none.
  const size_t reports = fReports.size();
  EXPECT_FALSE(app->CheckVisibleTopMostViews());
  ASSERT_EQ(fReports.size(), reports + 1);
  EXPECT_EQ(fReports.back().Kind, 2);
  EXPECT_EQ(fReports.back().Text,
            "All application's top-most views are invisible! To make Page/Dialog view visible call Show() method.");
  second->SetVisible(true);
  EXPECT_TRUE(app->CheckVisibleTopMostViews());
  EXPECT_EQ(fReports.size(), reports + 1);
  EXPECT_TRUE(Instance("T.Two", "")->CheckVisibleTopMostViews());
  // Without a label of its own the caption is the cache record's.
  TRef<TApplication> record = MakeRef<TApplication>(fSession.get(), TRef<IDataClass>(), std::string("App"));
  record->SetName("T.Three");
  record->SetLabel("Record label");
  fSession->ApplicationCache("T.Three").Application = record;
  TRef<TApplication> unlabelled = Instance("T.Three", "");
  EXPECT_EQ(View(nullptr, unlabelled.get(), true)->GetCaption(), "Record label");
  // The script classes: a "TopmostView" needs an application.
  EXPECT_EQ(Eval("let m; try { new TopmostView('x'); m = 'made'; } catch (e) { m = e.message; } m"),
            "TopmostView (TopmostView) object cannot be created without application as parameter. If you have "
            "created a custom Page or View, please check if your constructor is correct like: constructor( app ) { "
            "super(app); ... }!");
  EXPECT_EQ(Eval("String(new View('', 'Impl').visible)"), "true");
}

TEST_F(TopmostViewTest, TheCloseChainClosesTheLastViewFirst) {
  Start();
  for (const bool withHost : {false, true}) {
    for (const bool force : {false, true}) {
      SCOPED_TRACE(std::string(withHost ? "host" : "no host") + (force ? ", by force" : ""));
      if (withHost) Attach({"view"});
      TRef<TApplication> app = Instance("T.Chain", "Chain");
      fSession->ApplicationCache("T.Chain").AddInstance(app);  // as NewAppInstance lists it
      TRef<TUIView> first = View(nullptr, app.get(), true);
      TRef<TUIView> second = View(nullptr, app.get(), true);
      const std::vector<std::pair<TUIView*, std::string>> names = {{first.get(), "1"}, {second.get(), "2"}};
      const size_t from = fHost->Calls.size();
      int closed = 0;
      if (force) {
        app->ForceClose();
        closed = 1;
      } else {
        EXPECT_FALSE(app->Close([&] { ++closed; }, {}));
        if (withHost) {
          // The host closes each view when it likes: the first only once the second closed.
          ASSERT_TRUE(fHost->LastClose);
          EXPECT_EQ(Calls("Close", names, from), (std::vector<std::string>{"Close(2, nil, true, true)"}));
          auto close = fHost->LastClose;
          close(Variant());
          EXPECT_EQ(Calls("Close", names, from),
                    (std::vector<std::string>{"Close(2, nil, true, true)", "Close(1, nil, true, true)"}));
          EXPECT_EQ(closed, 0);
          close = fHost->LastClose;
          close(Variant());
        }
      }
      EXPECT_EQ(closed, 1);
      EXPECT_TRUE(app->TopmostViews().empty());
      EXPECT_EQ(Running("T.Chain"), 0u);
      EXPECT_TRUE(first->Disposed());
      EXPECT_TRUE(second->Disposed());
      Manager().Sync(TRef<IUIViewEvents>());
    }
  }
}

// An application that goes leaves its views as views without application.
TEST_F(TopmostViewTest, ViewsOutliveTheirApplication) {
  Start();
  Attach({"view"});
  TRef<TUIView> view;
  {
    TRef<TApplication> app = Instance("T.Gone", "Gone");
    view = View(nullptr, app.get(), true);
    fSession->ApplicationCache("T.Gone").RemoveInstance(app.get());
  }
  EXPECT_EQ(view->Application(), nullptr);
  view->Warning("no one to tell");
  int closed = 0;
  view->Close(Variant(), [&](const Variant&) { ++closed; }, {});
  fHost->LastClose(Variant());
  EXPECT_EQ(closed, 1);
  EXPECT_TRUE(view->Disposed());
}

}  // namespace
}  // namespace kestrova::test
