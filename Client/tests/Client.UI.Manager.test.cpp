// Client.UI.Manager.test.cpp - the session's UI manager, its panes and the other sessions, driven
// through the model's own API and through scripts, with the recording host attached or not, in a
// real context over the real runtime: the defaults without a host (the list of Client/README.md),
// the generic call's method names and arguments, Sync and the logout's order, the parts made once,
// the UI sessions, the panes' host calls, and what outlives the manager.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Client.UI.Manager.h"
#include "UIHostTestSupport.h"

namespace kestrova::test {
namespace {

//! Hides the pane and shows it again: whether hiding took, as a variant.
template <class T>
Variant Toggled(T* pane) {
  // The pane must be visible on entry, because a pane tells the host of changes only. Leaving it
  // visible again gives the next pass the same start. The flag is kept by the pane itself, so the
  // result is true with or without a host.
  pane->Visible(false);
  const bool hidden = !pane->Visible();
  pane->Visible(true);
  return Variant(hidden);
}

//! The host calls as one text, "|" between them.
std::string Joined(const std::vector<std::string>& texts) {
  std::string out;
  // An empty list gives the empty text, which the row checks below rely on for "no host call";
  // {"a", "b"} gives "a | b".
  for (const std::string& t : texts) out += (out.empty() ? "" : " | ") + t;
  return out;
}

// Adds to the shared fixture a reading of the reports; the session, the manager and the recording
// host come from UITest.
class UIManagerTest : public UITest {
protected:
  //! The notices reported.
  std::vector<std::string> Notices() const {
    std::vector<std::string> texts;
    // Reports of another kind are skipped, and the order of reporting is kept.
    for (const TReport& r : fReports)
      if (r.Kind == 0) texts.push_back(r.Text);
    return texts;
  }
};

// The list of "Without a host" of Client/README.md, member by member: without the interface a
// member needs it answers the default and calls nothing; with only the other interface attached it
// still does; with its interface it makes exactly its call and answers what the host said.
TEST_F(UIManagerTest, EveryHostBackedMemberAnswersItsDefaultWithoutItsInterface) {
  Start();
  // The same manager serves all four passes; detaching the host empties its slots but leaves the
  // manager in place.
  TUIManager& m = Manager();
  TRef<TBrowseOptions> options = MakeRef<TBrowseOptions>();
  // Made directly with handle 5 instead of through Sessions(), which answers nil without a session
  // interface, so that the SendMessage row has an object to call in every pass.
  TRef<TUISession> other = MakeRef<TUISession>(&m, 5);
  // One member with both of its expected outcomes. Default and WithHost are compared as Shown
  // text, where quotes mark a string: GetDefaultPrinter is given the integer 3 and must answer "3"
  // in quotes. An empty AnswerKey means that no answer is prepared for the host.
  struct TRow {
    const char* Member;
    const char* Needs;  // "view" or "session"
    std::function<Variant()> Run;
    const char* Default;  // Shown
    const char* AnswerKey;
    Variant Answer;
    const char* WithHost;  // Shown
    const char* Calls;
  };
  // The empty variant, shown as "nil". Members without a result return it from their lambda, so
  // for them only the recorded calls tell the passes apart.
  const Variant kNone;
  // The lambdas capture the manager, the options and the other session by reference, so those
  // locals have to be declared before the table and live as long as it does.
  const std::vector<TRow> rows = {
      {"Confirm", "view", [&] { return Variant(m.Confirm("q")); }, "false", "IUIViewEvents.Call:confirm", Variant(true),
       "true", "IUIViewEvents.Call(nil, \"confirm\", [\"q\"])"},
      {"Prompt", "view", [&] { return m.Prompt("a", "b"); }, "nil", "IUIViewEvents.Call:prompt", Variant("typed"),
       "\"typed\"", "IUIViewEvents.Call(nil, \"prompt\", [\"a\", \"b\"])"},
      {"Browse", "view", [&] { return m.Browse(options.get()); }, "nil", "IUIViewEvents.Call:browse", Variant("/a"),
       "\"/a\"", "IUIViewEvents.Call(nil, \"browse\", [object])"},
      {"ToastNotify", "view",
       [&] { return m.ToastNotify(Variant("t"), Variant("x"), Variant("l"), Variant(int32_t(4))); }, "nil",
       "IUIViewEvents.Call:toastNotify", Variant(int32_t(1)), "1",
       "IUIViewEvents.Call(nil, \"toastNotify\", [\"t\", \"x\", \"l\", 4])"},
      {"Printers", "view", [&] { return m.Printers(); }, "nil", "IUIViewEvents.Call:printers", Variant("P1"),
       "\"P1\"", "IUIViewEvents.Call(nil, \"printers\", [])"},
      {"SelectPrinter", "view", [&] { return Variant(m.SelectPrinter()); }, "\"\"",
       "IUIViewEvents.Call:selectPrinter", Variant("P2"), "\"P2\"", "IUIViewEvents.Call(nil, \"selectPrinter\", [])"},
      {"GetDefaultPrinter", "view", [&] { return Variant(m.GetDefaultPrinter()); }, "\"\"",
       "IUIViewEvents.Call:getDefaultPrinter", Variant(int32_t(3)), "\"3\"",
       "IUIViewEvents.Call(nil, \"getDefaultPrinter\", [])"},
      {"SetDefaultPrinter", "view", [&] { m.SetDefaultPrinter("P3"); return kNone; }, "nil", "", kNone, "nil",
       "IUIViewEvents.Call(nil, \"setDefaultPrinter\", [\"P3\"])"},
      {"Alert", "view", [&] { m.Alert(Variant("x")); return kNone; }, "nil", "", kNone, "nil",
       "IUIViewEvents.Call(nil, \"alert\", [\"x\"])"},
      {"Cursor", "view", [&] { return Variant(m.Cursor()); }, "0", "IUIViewEvents.GetCursor", Variant(int32_t(7)), "7",
       "IUIViewEvents.GetCursor(nil)"},
      {"Cursor (value)", "view", [&] { m.Cursor(3); return kNone; }, "nil", "", kNone, "nil",
       "IUIViewEvents.SetCursor(nil, 3)"},
      {"HWND", "session", [&] { return Variant(m.HWND()); }, "4294967295", "IUISessionEvents.HWND",
       Variant(uint64_t(42)), "42", "IUISessionEvents.HWND()"},
      {"Sessions", "session", [&] { return m.Sessions(); }, "nil", "", kNone, "[object]",
       "IUISessionEvents.Sessions()"},
      {"LockUI, UnlockUI", "session", [&] { m.LockUI(); m.UnlockUI(); return kNone; }, "nil", "", kNone, "nil",
       "IUISessionEvents.LockUI() | IUISessionEvents.UnlockUI()"},
      {"TUIMainView.LockUI, UnlockUI", "session", [&] { m.MainView()->LockUI(); m.MainView()->UnlockUI(); return kNone; },
       "nil", "", kNone, "nil", "IUISessionEvents.MainViewLockUI() | IUISessionEvents.MainViewUnlockUI()"},
      {"TUIToolbar.Visible", "session", [&] { return Toggled(m.Toolbar()); }, "true", "", kNone, "true",
       "IUISessionEvents.ToolbarVisible(false) | IUISessionEvents.ToolbarVisible(true)"},
      {"TUIMainMenu.Visible", "session", [&] { return Toggled(m.MainMenu()); }, "true", "", kNone, "true",
       "IUISessionEvents.MainMenuVisible(false) | IUISessionEvents.MainMenuVisible(true)"},
      {"TUIMessages.Visible", "session", [&] { return Toggled(m.Messages()); }, "true", "", kNone, "true",
       "IUISessionEvents.MessagesVisible(false) | IUISessionEvents.MessagesVisible(true)"},
      {"TUIStatusBar.Visible", "session", [&] { return Toggled(m.StatusBar()); }, "true", "", kNone, "true",
       "IUISessionEvents.StatusBar(false, \"\") | IUISessionEvents.StatusBar(true, \"\")"},
      {"TUIStatusBar.Status", "session", [&] { m.StatusBar()->Status("x"); return kNone; }, "nil", "", kNone, "nil",
       "IUISessionEvents.StatusBar(true, \"x\")"},
      {"TUISession.SendMessage", "session", [&] { other->SendMessage("hi"); return kNone; }, "nil", "", kNone, "nil",
       "IUISessionEvents.SendMessage(5, \"hi\")"},
  };
  // A single handle, so the Sessions row shows an array of one object.
  fHost->SessionHandles = {9};
  // The answers are set once and stay ready through all passes, including those without the
  // interface. Confirm therefore has true waiting but must still answer false while no view
  // interface is attached.
  for (const TRow& row : rows)
    if (*row.AnswerKey) fHost->Answers[row.AnswerKey] = row.Answer;
  // No interface, each one alone, then both. The passes with one interface show that a member does
  // not settle for the wrong one: with only "session" attached, Prompt still answers nil.
  for (const std::vector<std::string>& attached :
       std::vector<std::vector<std::string>>{{}, {"session"}, {"view"}, {"view", "session"}}) {
    // Detaching comes first so that nothing is carried over; otherwise the "view" pass could still
    // hold the session interface of the pass before it.
    Manager().DetachHost();
    Attach(attached);
    for (const TRow& row : rows) {
      const bool hosted = std::find(attached.begin(), attached.end(), row.Needs) != attached.end();
      SCOPED_TRACE(std::string(row.Member) + (hosted ? " with its interface" : " without its interface"));
      // Calls and reports are cleared per row, so the checks below see what this row alone caused.
      fHost->Calls.clear();
      fReports.clear();
      // Runs the member, so it has to come before the checks of the calls and notices that it
      // leaves behind.
      EXPECT_EQ(Shown(row.Run()), hosted ? row.WithHost : row.Default);
      EXPECT_EQ(Joined(fHost->Texts()), hosted ? row.Calls : "");
      // A headless alert keeps what it would have shown, as a notice.
      const bool headlessAlert = std::string(row.Member) == "Alert" && !hosted;
      EXPECT_EQ(Notices(), headlessAlert ? std::vector<std::string>{"x"} : std::vector<std::string>{});
    }
  }
  // Exactly the low 32 bits: not a 64-bit -1.
  Manager().DetachHost();
  // Compared as a 64-bit number: 0xFFFFFFFF is 4294967295, while a sign-extended -1 would be
  // 18446744073709551615.
  EXPECT_EQ(m.HWND(), uint64_t(0xFFFFFFFFu));
}

// Follows a call in both directions: the arguments on their way to the host, then the answer on
// its way back, first through the model's own API and then through scripts.
TEST_F(UIManagerTest, TheGenericCallCarriesItsMethodAndArgumentsAndTheHostsAnswerComesBackUnchanged) {
  Start();
  Attach({"view"});
  TUIManager& m = Manager();
  // The options object travels as itself: the host reads its fields.
  TRef<TBrowseOptions> options = MakeRef<TBrowseOptions>();
  options->Title = "Pick";
  options->IsMultiselect = true;
  m.Browse(options.get());
  // The sizes are asserted, not just expected, because the lines after them index into the lists.
  ASSERT_EQ(fHost->CallArguments.size(), 1u);
  ASSERT_EQ(fHost->CallArguments[0].size(), 1u);
  auto* read = TTypeHelper::VariantAsObject<TBrowseOptions>(fHost->CallArguments[0][0]);
  // Compares addresses: the host must get the very object the caller passed, not a copy with equal
  // fields. It is an assertion because the pointer is dereferenced next.
  ASSERT_EQ(read, options.get());
  EXPECT_EQ(read->Title, "Pick");
  EXPECT_TRUE(read->IsMultiselect);

  // Confirm takes the host's answer as V2Bool with default false.
  const struct {
    // The type counts as well as the value: the text "1" confirms, but the integer 1 does not. A
    // text outside the accepted forms, such as "yes", and null both fall back to false.
    Variant Answer;
    bool Confirmed;
  } answers[] = {{Variant(true), true},      {Variant("True"), true}, {Variant("T"), true},
                 {Variant("1"), true},        {Variant("False"), false}, {Variant("yes"), false},
                 {Variant(int32_t(1)), false}, {Variant::Null(), false}};
  for (const auto& a : answers) {
    SCOPED_TRACE(Shown(a.Answer));
    fHost->Answers["IUIViewEvents.Call:confirm"] = a.Answer;
    EXPECT_EQ(m.Confirm("q"), a.Confirmed);
  }

  // What the host answers comes back as it is: its type and value.
  Variant list = Variant::CreateArray(varVariant, 0, 1);
  // The two elements have different types, a text and an integer, so a conversion of the elements
  // to one type would be noticed.
  list.ArrayPut(0, Variant("a"));
  list.ArrayPut(1, Variant(int32_t(2)));
  // Confirm, SelectPrinter and GetDefaultPrinter are left out because they return a converted
  // value, a bool or a text, and not the host's variant.
  const struct {
    const char* Method;
    std::function<Variant()> Run;
  } unchanged[] = {{"prompt", [&] { return m.Prompt("p", ""); }},
                   {"browse", [&] { return m.Browse(options.get()); }},
                   {"toastNotify", [&] { return m.ToastNotify(Variant(), Variant(), Variant(), Variant()); }},
                   {"printers", [&] { return m.Printers(); }}};
  for (const auto& u : unchanged)
    for (const Variant& answer : {list, Variant(2.5), Variant::Null()}) {
      SCOPED_TRACE(std::string(u.Method) + " " + Shown(answer));
      fHost->Answers[std::string("IUIViewEvents.Call:") + u.Method] = answer;
      // Identical compares type and value, so a number that came back as its text would fail even
      // if it reads the same.
      EXPECT_TRUE(u.Run().Identical(answer));
    }

  // Through scripts: the static members and the prelude's functions make the same calls; prompt
  // always sends two texts.
  fHost->Calls.clear();
  // Both answers have to be set again, since the loops above ended with null for prompt and for
  // confirm.
  fHost->Answers["IUIViewEvents.Call:prompt"] = Variant("typed");
  fHost->Answers["IUIViewEvents.Call:confirm"] = Variant(true);
  // The alert adds nothing to the result; the four values are confirm, the two prompts and
  // UI.confirm. The number 1 given to UI.confirm reaches the host as the text "1", and prompt('a')
  // sends an empty second text.
  EXPECT_EQ(Eval("alert('x'); String(confirm('q')) + ',' + prompt('a') + ',' + ui.prompt('b', 'c') + ',' + "
                 "String(UI.confirm(1))"),
            "true,typed,typed,true");
  EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{"IUIViewEvents.Call(nil, \"alert\", [\"x\"])",
                                                      "IUIViewEvents.Call(nil, \"confirm\", [\"q\"])",
                                                      "IUIViewEvents.Call(nil, \"prompt\", [\"a\", \"\"])",
                                                      "IUIViewEvents.Call(nil, \"prompt\", [\"b\", \"c\"])",
                                                      "IUIViewEvents.Call(nil, \"confirm\", [\"1\"])"}));
  // A host's failure reaches the caller unchanged.
  fHost->Throws["IUIViewEvents.Call:confirm"] = "the host failed";
  // The answer true is still set for confirm, so a swallowed failure would show up as 'answered'
  // instead of the message.
  EXPECT_EQ(Eval("try { confirm('q'); 'answered' } catch (e) { e.message }"), "the host failed");
}

TEST_F(UIManagerTest, ScriptsSeeTheDefaultsWithoutAHostAndCannotMakeTheClasses) {
  Start();
  // typeof is needed because join() turns undefined into an empty text, which would look the same
  // as an empty string.
  EXPECT_EQ(Eval("[UI.hwnd, UI.confirm('q'), typeof UI.prompt('a'), UI.cursor, typeof UI.sessions, "
                 "typeof UI.alert('x'), UI.toolbar.visible].join()"),
            "4294967295,false,undefined,0,undefined,undefined,true");
  // The second hide() finds the toolbar already hidden and must do no harm. The toolbar keeps its
  // own flag and reads false, but the cursor lives with the host, so the 5 is lost and it reads 0.
  // The two comparisons show that a script gets the same object on each read.
  EXPECT_EQ(Eval("UI.toolbar.hide(); UI.toolbar.hide(); UI.cursor = 5; UI.lock(); UI.unlock(); "
                 "[UI.toolbar.visible, UI.cursor, UI.view === UI.view, UI.status === UI.status].join()"),
            "false,0,true,true");
  const struct {
    const char* Class;
    const char* Refusal;
  } classes[] = {{"UI", "Cannot create ui object. ui is a static class."},
                 {"UISession", "Cannot create UISession object. Use ui.sessions instead."},
                 {"UIMainView", "Cannot create UIMainView on its own. Use ui.view instead."},
                 {"UIToolbar", "Cannot create UIToolbar on its own. Use ui.Toolbar instead."},
                 {"UIMainMenu", "Cannot create UIMainMenu on its own. Use ui.mainMenu instead."},
                 {"UIMessages", "Cannot create UIMessages on its own. Use ui.messages instead."},
                 {"UIStatus", "Cannot create UIStatus on its own. Use ui.status instead."}};
  // Each constructor runs in its own try, and 'made' is the result if one of them does not throw.
  // The texts are compared whole, so changing a refusal means changing its row too.
  for (const auto& c : classes)
    EXPECT_EQ(Eval(std::string("try { new ") + c.Class + "(); 'made' } catch (e) { e.message }"), c.Refusal);
  EXPECT_EQ(Eval("String(UI.navigation === UI.navigation && UI.navigation instanceof UINavigation)"), "true");
  // Every member answers without a host (the storages, the file dialog and the toast included).
  for (const char* read : {"UI.icons", "UI.localStorage", "UI.sessionStorage", "UI.serverStorage",
                           "UI.browse({})", "UI.toastNotify('t', 'x')", "UI.messages.addInfo('x')"})
    EXPECT_EQ(Eval(std::string("try { ") + read + "; 'answered' } catch (e) { e.message }"), "answered") << read;
}

// Counts references to show which slot holds what. Start is not called, as nothing here runs a
// script.
TEST_F(UIManagerTest, EachSyncReplacesOnlyItsOwnSlotHoldingTheNewInterfaceAndReleasingTheOld) {
  TUIManager& m = Manager();
  TRef<TRecordingUIHost> other = MakeRef<TRecordingUIHost>();
  // Taken before attaching, so the later counts are relative to it. One host object fills three
  // slots and each slot holds its own reference, hence base + 3.
  const int32_t base = fHost->GetRefCount();
  Attach({"view", "session", "navigation"});
  EXPECT_EQ(fHost->GetRefCount(), base + 3);
  m.Sync(TRef<IUIViewEvents>(other.get()));
  EXPECT_EQ(fHost->GetRefCount(), base + 2);
  // One reference is the local variable's and one is the view slot's.
  EXPECT_EQ(other->GetRefCount(), 2);
  // The casts pick the matching interface of the host object, which has several; the slot stores a
  // pointer to that interface.
  EXPECT_EQ(m.ViewEvents(), static_cast<IUIViewEvents*>(other.get()));
  EXPECT_EQ(m.SessionEvents(), static_cast<IUISessionEvents*>(fHost.get()));
  EXPECT_EQ(m.NavigationEvents(), static_cast<IUINavigationEvents*>(fHost.get()));
  m.Sync(TRef<IUINavigationEvents>(other.get()));
  EXPECT_EQ(fHost->GetRefCount(), base + 1);
  EXPECT_EQ(m.SessionEvents(), static_cast<IUISessionEvents*>(fHost.get()));
  // None detaches that slot alone.
  m.Sync(TRef<IUISessionEvents>());
  EXPECT_EQ(fHost->GetRefCount(), base);
  EXPECT_EQ(m.SessionEvents(), nullptr);
  EXPECT_EQ(m.ViewEvents(), static_cast<IUIViewEvents*>(other.get()));
  m.Sync(TRef<IUIViewEvents>());
  m.Sync(TRef<IUINavigationEvents>());
  // With its last slots emptied, only the local variable still holds the second host.
  EXPECT_EQ(other->GetRefCount(), 1);
  EXPECT_TRUE(fHost->Calls.empty() && other->Calls.empty());
}

// Checks the order of letting go at logout, that it happens while the script context still runs,
// and that the next login starts without the old interfaces.
TEST_F(UIManagerTest, LogoutLetsTheHostGoViewSessionNavigationBeforeTheEngineAndANewLoginHasANewManager) {
  Start();
  // Attached in the opposite order to the expected release, so letting go in the order of
  // attaching would fail the test.
  Attach({"navigation", "session", "view"});
  TUIManager* first = &Manager();
  fHost->Watch(first);
  std::vector<std::string> seen;
  // Notes at the moment of each release whether the context still exists; after Logout() returns,
  // that could no longer be told.
  fHost->OnRelease = [&](const std::string& released) {
    seen.push_back(released + (fSession->JSContextCreated() ? " (context running)" : " (context gone)"));
  };
  // The link outlives the manager, so its target can be read after the logout, when the pointer
  // "first" must not be dereferenced any more.
  const TRef<Tv8ObjectLink> link = first->Link();
  const int32_t held = fHost->GetRefCount();
  fSession->Logout();
  // The callback refers to the local list, so it is taken off the host, which outlives this
  // function.
  fHost->OnRelease = nullptr;
  EXPECT_EQ(seen, (std::vector<std::string>{"IUIViewEvents (context running)", "IUISessionEvents (context running)",
                                            "IUINavigationEvents (context running)"}));
  EXPECT_EQ(fHost->GetRefCount(), held - 3);
  EXPECT_EQ(link->Target(), nullptr) << "the session let go of its manager";
  EXPECT_TRUE(fHost->Calls.empty()) << "no host call at logout";

  Accept(UserSet(kUserID, "anna"), {});
  ASSERT_TRUE(fSession->Login("node.example", "anna", "pw", "kes.trova.dk", false));
  // The new manager is recognised by its empty slots and not by its address, because a new object
  // may be placed where the old one was.
  TUIManager& second = Manager();
  EXPECT_EQ(second.ViewEvents(), nullptr);
  EXPECT_EQ(second.SessionEvents(), nullptr);
  EXPECT_EQ(second.NavigationEvents(), nullptr);
  EXPECT_EQ(&Manager(), &second);
  EXPECT_TRUE(fHost->Calls.empty());
}

// First the parts are compared by address over repeated reads, then some of them are kept past the
// logout and used.
TEST_F(UIManagerTest, PartsAreMadeOnceAndWhatOutlivesTheManagerBehavesAsWithoutHost) {
  Start();
  TUIManager& m = Manager();
  EXPECT_EQ(&Manager(), &m);
  EXPECT_EQ(m.MainView(), m.MainView());
  EXPECT_EQ(m.Toolbar(), m.Toolbar());
  EXPECT_EQ(m.MainMenu(), m.MainMenu());
  EXPECT_EQ(m.Messages(), m.Messages());
  EXPECT_EQ(m.StatusBar(), m.StatusBar());
  EXPECT_EQ(m.Toolbar()->Manager(), &m);

  Attach({"view", "session", "navigation"});
  fHost->SessionHandles = {7};
  // These references keep the parts alive through the logout. The manager reference "m" is not
  // used after it.
  const TRef<TUIToolbar> toolbar(m.Toolbar());
  const TRef<TUIStatusBar> status(m.StatusBar());
  const Variant sessions = m.Sessions();
  ASSERT_EQ(sessions.ArrayCount(), 1);
  // Sessions() makes its objects anew, so this one is held by its own reference as well, to be
  // tested after the manager is gone.
  const TRef<TUISession> other(TTypeHelper::VariantAsObject<TUISession>(sessions.ArrayGet(0)));
  ASSERT_TRUE(other);
  fSession->Logout();
  fHost->Calls.clear();
  // The manager is gone: the parts forget it and call nothing; the flags still change.
  EXPECT_EQ(toolbar->Manager(), nullptr);
  EXPECT_EQ(other->Manager(), nullptr);
  toolbar->Visible(false);
  EXPECT_FALSE(toolbar->Visible());
  status->Status("x");
  status->Visible(false);
  other->SendMessage("hi");
  // The handle is stored in the session object, so it can be read without a manager.
  EXPECT_EQ(other->Handle(), 7u);
  EXPECT_TRUE(fHost->Calls.empty());
}

TEST_F(UIManagerTest, SessionsAreNewObjectsOfTheHostsHandlesOnEveryCall) {
  Start();
  Attach({"session"});
  TUIManager& m = Manager();
  // The second handle is the largest 64-bit value, 2^64 - 1. It would change if it were narrowed
  // to 32 bits and show as -1 if it were treated as signed.
  fHost->SessionHandles = {5, 18446744073709551615ull};
  const Variant first = m.Sessions();
  ASSERT_TRUE(first.IsArray());
  // The bounds are asserted because the loop below reads the elements 0 and 1.
  ASSERT_EQ(first.ArrayLowBound(), 0);
  ASSERT_EQ(first.ArrayCount(), 2);
  const Variant second = m.Sessions();
  for (int32_t i = 0; i < 2; ++i) {
    auto* a = TTypeHelper::VariantAsObject<TUISession>(first.ArrayGet(i));
    auto* b = TTypeHelper::VariantAsObject<TUISession>(second.ArrayGet(i));
    ASSERT_TRUE(a && b);
    // Both arrays are still held here, so two objects cannot share an address and different
    // pointers do prove different objects.
    EXPECT_NE(a, b) << "new objects on each call";
    EXPECT_EQ(a->Handle(), i == 0 ? 5u : 18446744073709551615ull);
    EXPECT_EQ(b->Handle(), a->Handle());
  }
  fHost->Calls.clear();
  TTypeHelper::VariantAsObject<TUISession>(first.ArrayGet(1))->SendMessage("to the other");
  EXPECT_EQ(fHost->Texts(),
            std::vector<std::string>{"IUISessionEvents.SendMessage(18446744073709551615, \"to the other\")"});
  fHost->SessionHandles = {};
  const Variant none = m.Sessions();
  // With a host that has no sessions the answer is an empty array, unlike the nil answered without
  // a host.
  EXPECT_TRUE(none.IsArray());
  EXPECT_EQ(none.ArrayCount(), 0);

  // Scripts get UISession objects and send through them.
  fHost->SessionHandles = {5};
  fHost->Calls.clear();
  // UI.sessions is read twice, which gives two host calls with the message between them. The
  // second read makes new objects, so its first element is not s[0].
  EXPECT_EQ(Eval("const s = UI.sessions; s[0].sendMessage('hello'); [s.length, s[0] instanceof UISession, "
                 "UI.sessions[0] === s[0]].join()"),
            "1,true,false");
  EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{"IUISessionEvents.Sessions()",
                                                      "IUISessionEvents.SendMessage(5, \"hello\")",
                                                      "IUISessionEvents.Sessions()"}));
}

// Goes through the four panes with one table, then looks at the status bar, which sends a text
// along with its flag, and ends with the same members from scripts.
TEST_F(UIManagerTest, ThePanesTellTheHostOfChangesOnlyAndTheStatusTextWithTheCurrentVisibility) {
  Start();
  Attach({"session"});
  TUIManager& m = Manager();
  const struct {
    const char* Pane;
    std::function<void(bool)> Set;
    std::function<bool()> Get;
    const char* Call;  // %s: the flag, as the host records it
  } panes[] = {
      {"toolbar", [&](bool v) { m.Toolbar()->Visible(v); }, [&] { return m.Toolbar()->Visible(); },
       "IUISessionEvents.ToolbarVisible(%s)"},
      {"main menu", [&](bool v) { m.MainMenu()->Visible(v); }, [&] { return m.MainMenu()->Visible(); },
       "IUISessionEvents.MainMenuVisible(%s)"},
      {"messages", [&](bool v) { m.Messages()->Visible(v); }, [&] { return m.Messages()->Visible(); },
       "IUISessionEvents.MessagesVisible(%s)"},
      {"status bar", [&](bool v) { m.StatusBar()->Visible(v); }, [&] { return m.StatusBar()->Visible(); },
       "IUISessionEvents.StatusBar(%s, \"\")"},
  };
  // Fills in the flag on a copy of the format: "IUISessionEvents.ToolbarVisible(%s)" with false
  // becomes "IUISessionEvents.ToolbarVisible(false)". The format has to contain "%s", or replace()
  // throws.
  const auto call = [](const char* format, bool flag) {
    std::string text = format;
    return text.replace(text.find("%s"), 2, flag ? "true" : "false");
  };
  for (const auto& p : panes) {
    SCOPED_TRACE(p.Pane);
    fHost->Calls.clear();
    EXPECT_TRUE(p.Get());  // visible at first
    p.Set(true);           // no change
    p.Set(false);
    // Repeating the value must stay silent. Of the four settings in this round, only the change to
    // false and the change back to true reach the host.
    p.Set(false);
    EXPECT_FALSE(p.Get());
    p.Set(true);
    EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{call(p.Call, false), call(p.Call, true)}));
  }
  // The status text goes with the current visibility and is not kept.
  fHost->Calls.clear();
  m.StatusBar()->Status("x");
  // Hiding sends an empty text and not the "x" set just before. The next status text is still sent
  // while the bar is hidden, with false as its flag.
  m.StatusBar()->Visible(false);
  m.StatusBar()->Status("y");
  EXPECT_EQ(fHost->Texts(),
            (std::vector<std::string>{"IUISessionEvents.StatusBar(true, \"x\")",
                                      "IUISessionEvents.StatusBar(false, \"\")",
                                      "IUISessionEvents.StatusBar(false, \"y\")"}));
  // Scripts reach the same members.
  fHost->Calls.clear();
  // Builds on the state left above: the status bar is hidden, so show() is a change and makes a
  // call, while the menu and the messages are visible, so hiding them makes one each.
  EXPECT_EQ(Eval("UI.status.show(); UI.status.text('z'); UI.menu.visible = false; UI.messages.hide(); "
                 "UI.view.lock(); UI.view.unlock(); [UI.menu.visible, UI.messages.visible, UI.status.visible].join()"),
            "false,false,true");
  EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{
                                "IUISessionEvents.StatusBar(true, \"\")", "IUISessionEvents.StatusBar(true, \"z\")",
                                "IUISessionEvents.MainMenuVisible(false)", "IUISessionEvents.MessagesVisible(false)",
                                "IUISessionEvents.MainViewLockUI()", "IUISessionEvents.MainViewUnlockUI()"}));
  // And their show and hide.
  fHost->Calls.clear();
  // The menu is still hidden from the script before, so show() comes first and both steps are
  // changes. The status bar and the toolbar are visible, so they start with hide(). Reordering
  // these scripts would change the expected calls.
  EXPECT_EQ(Eval("UI.menu.show(); UI.menu.hide(); UI.status.hide(); UI.toolbar.hide(); UI.toolbar.show(); "
                 "[UI.toolbar.visible, UI.menu.visible, UI.status.visible].join()"),
            "true,false,false");
  EXPECT_EQ(fHost->Texts(), (std::vector<std::string>{
                                "IUISessionEvents.MainMenuVisible(true)", "IUISessionEvents.MainMenuVisible(false)",
                                "IUISessionEvents.StatusBar(false, \"\")", "IUISessionEvents.ToolbarVisible(false)",
                                "IUISessionEvents.ToolbarVisible(true)"}));
}

}  // namespace
}  // namespace kestrova::test
