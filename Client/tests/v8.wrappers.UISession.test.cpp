// v8.wrappers.UISession.test.cpp - the session model's members that scripts reach through "UI" in
// a real context over the real runtime, with the recording host: the three lock and unlock pairs
// told to the host in the order called, and the messages pane's reports whatever the panel shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Client.UI.Manager.h"
#include "UIHostTestSupport.h"

namespace kestrova::test {
namespace {

class UISessionScriptTest : public UITest {};

TEST_F(UISessionScriptTest, EachLockOfTheScriptsStopsRepaintingAndItsUnlockResumesIt) {
  Start();
  Attach({"session"});
  const struct {
    const char* Code;
    std::vector<std::string> Told;
  } cases[] = {
      {"UI.lock(); UI.unlock();", {"IUISessionEvents.LockUI()", "IUISessionEvents.UnlockUI()"}},
      {"UI.view.lock(); UI.view.unlock();", {"IUISessionEvents.MainViewLockUI()", "IUISessionEvents.MainViewUnlockUI()"}},
      // A lock and unlock pair of the tree must leave it painted: lock locks, unlock unlocks.
      {"UI.navigation.lock(); UI.navigation.unlock();",
       {"IUISessionEvents.NavigationLockUI()", "IUISessionEvents.NavigationUnlockUI()"}},
      {"UI.navigation.unlock(); UI.lock();", {"IUISessionEvents.NavigationUnlockUI()", "IUISessionEvents.LockUI()"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Code);
    fHost->Calls.clear();
    EXPECT_EQ(Eval(std::string(c.Code) + " 'done'"), "done");
    EXPECT_EQ(fHost->Texts(), c.Told);
  }
  // Without a host the same calls answer and tell no one.
  Manager().DetachHost();
  fHost->Calls.clear();
  EXPECT_EQ(Eval("UI.lock(); UI.view.lock(); UI.navigation.lock(); UI.navigation.unlock(); UI.view.unlock(); "
                 "UI.unlock(); 'done'"),
            "done");
  EXPECT_TRUE(fHost->Calls.empty()) << ::testing::PrintToString(fHost->Texts());
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

TEST_F(UISessionScriptTest, MessagesReachTheSessionWithTheirKindsWhetherThePanelIsShownOrHidden) {
  Start();
  Attach({"session"});
  const std::string objectText = Eval("String({a: 1})");
  for (const char* panel : {"UI.messages.hide();", "UI.messages.show();"}) {
    SCOPED_TRACE(panel);
    fReports.clear();
    Eval(std::string(panel) +
         " function deep(n) { if (n) return deep(n - 1); UI.messages.addWarning({a: 1}); UI.messages.addInfo([1, 2]);"
         " UI.messages.addError(7); } deep(9); ''");
    ASSERT_EQ(fReports.size(), 3u);
    EXPECT_EQ(fReports[0].Kind, 1);
    EXPECT_EQ(fReports[0].Text, objectText);
    EXPECT_GT(fReports[0].Frames, 0);
    EXPECT_LE(fReports[0].Frames, 5);
    EXPECT_EQ(fReports[1].Kind, 0);
    EXPECT_EQ(fReports[1].Text, Eval("String([1, 2])"));
    EXPECT_EQ(fReports[1].Frames, 0);
    EXPECT_EQ(fReports[2].Kind, 2);
    EXPECT_EQ(fReports[2].Text, "7");
    EXPECT_GT(fReports[2].Frames, 0);
    EXPECT_LE(fReports[2].Frames, 5);
  }
  // The panel's visibility was told to the host, the reports were not.
  for (const TUIHostCall& call : fHost->Calls) EXPECT_EQ(call.Method, "IUISessionEvents.MessagesVisible");
}

}  // namespace
}  // namespace kestrova::test
