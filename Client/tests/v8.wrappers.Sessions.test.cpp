// v8.wrappers.Sessions.test.cpp - the session objects "Session" and "SessionContext" in a real
// context over the real runtime, the script's session logged in over the recording fake and each
// second session over a connection of its own: which session the members of a context work with
// while contexts open and close (the function currentUser, the test's own, names it), the login
// of a second session and its refusal, and what keeps a second session alive and what logs it out.
#include <gtest/gtest.h>

#include "ScriptAPITestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

class ScriptAPISessionsTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    Start([](Tv8Engine* e) {
      e->Function<std::string>("currentUser", [](Tv8Context* c) {
        TSessionUser* user = ScriptSession(c).GetLoggedUser();
        return user ? user->GetName() : std::string("nobody");
      });
    });
  }
  //! The next second session's login answers this user.
  void NextLogin(const std::string& id, const std::string& name) { fCloneLogin = {UserSet(id, name), GroupSet({})}; }
  //! Makes a Session of that user as globalThis[variable].
  void NewSession(const std::string& variable, const std::string& user) {
    NextLogin(user == "bert" ? kOtherUserID : "ABCDEF0123456789ABCDEF0123456789", user);
    EXPECT_EQ(Eval("globalThis." + variable + " = new Session('node.example', '" + user + "', 'pw'); String(" +
                   variable + ".isValid)"),
              "true");
  }
  std::string User() { return Eval("currentUser()"); }
};

TEST_F(ScriptAPISessionsTest, ASessionIsAValidLoginOfTheDesktopClientOverAConnectionOfItsOwn) {
  NewSession("s", "bert");
  ASSERT_EQ(fClones.size(), 1u);
  ASSERT_EQ(fClones[0]->CountOf("GranteeLogin"), 1);
  for (const auto& call : fClones[0]->Calls)
    if (call.Operation == "GranteeLogin") {
      EXPECT_EQ(call.Args[0], TFakeRecordingSession::Arg("node.example"));
      EXPECT_EQ(call.Args[1], TFakeRecordingSession::Arg("bert"));
      EXPECT_EQ(call.Args.back(), TFakeRecordingSession::Arg(std::string(EnvApplicationType::ApplicationDesktop)));
    }
  EXPECT_EQ(User(), "anna");  // made, not yet pushed
  EXPECT_EQ(Eval("const c = new SessionContext(s); const u = currentUser(); c.close(); u"), "bert");
}

// Nested contexts over two sessions: the latest opened is current; closing the inner returns to
// the outer, closing the outer first leaves the inner current.
TEST_F(ScriptAPISessionsTest, TheLatestOpenContextIsCurrentWhicheverClosesFirst) {
  NewSession("s1", "bert");
  NewSession("s2", "carl");
  EXPECT_EQ(Eval("const t = [currentUser()];\n"
                 "let outer = new SessionContext(s1); t.push(currentUser());\n"
                 "let inner = new SessionContext(s2); t.push(currentUser());\n"
                 "inner.close(); t.push(currentUser());\n"
                 "outer.close(); t.push(currentUser());\n"
                 "outer = new SessionContext(s1); inner = new SessionContext(s2);\n"
                 "outer.close(); t.push(currentUser());\n"
                 "inner.close(); t.push(currentUser());\n"
                 "t.join()"),
            "anna,bert,carl,bert,anna,carl,anna");
}

// One session pushed twice: a close takes one entry away, and a second close of the same context
// does nothing.
TEST_F(ScriptAPISessionsTest, ASessionPushedTwiceStaysCurrentUntilBothContextsClosed) {
  NewSession("s", "bert");
  EXPECT_EQ(Eval("const t = [];\n"
                 "const a = new SessionContext(s); const b = new SessionContext(s);\n"
                 "a.close(); t.push(currentUser());\n"
                 "a.close(); t.push(currentUser());\n"
                 "b.close(); t.push(currentUser());\n"
                 "b.close(); t.push(currentUser());\n"
                 "t.join()"),
            "bert,bert,anna,anna");
}

// The members of a context work with its session: ad-hoc SQL goes over the second session's
// connection, not the script's.
TEST_F(ScriptAPISessionsTest, AMemberInsideAContextSendsOverTheContextsSession) {
  fGranteeClass->Granted = TRights("sql");
  NewSession("s", "bert");
  fReading->Calls.clear();
  Eval("{ const c = new SessionContext(s); executeSQL([], 'select 1'); c.close(); } executeSQL([], 'select 2'); ''");
  EXPECT_EQ(fClones[0]->CountOf("ExecuteSQL"), 1);
  EXPECT_EQ(fReading->CountOf("ExecuteSQL"), 1);
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

// A refused login raises nothing: the Session is made and is not valid, its second connection
// goes at once, and no context is made over it.
TEST_F(ScriptAPISessionsTest, ARefusedLoginGivesASessionThatIsNotValidAndKeepsNothing) {
  fCloneLogin = {};
  EXPECT_EQ(Eval("globalThis.refused = new Session('node.example', 'bert', 'wrong');\n"
                 "[refused instanceof Session, refused.isValid].join()"),
            "true,false");
  ASSERT_EQ(fClones.size(), 1u);
  EXPECT_EQ(fClones[0]->CountOf("GranteeLogin"), 1);
  EXPECT_EQ(fClones[0]->GetRefCount(), 1);  // the test's own: the clone went
  EXPECT_EQ(fClones[0]->CountOf("GranteeLogOut"), 0);  // nobody was logged in there
  EXPECT_EQ(User(), "anna");
  const struct {
    const char* Over;
    const char* Message;
  } cases[] = {
      {"refused", "A SessionContext is made over a valid Session: its login was refused"},
      {"null", "A SessionContext is made over a Session object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Over);
    EXPECT_EQ(Eval(std::string("try { new SessionContext(") + c.Over + "); 'made' } catch (e) { e.message }"),
              c.Message);
    EXPECT_EQ(User(), "anna");
  }
  // Collecting it later logs nobody out.
  Eval("globalThis.refused = undefined; gc(); gc(); ''");
  EXPECT_EQ(fClones[0]->CountOf("GranteeLogOut"), 0);
}

// A Session the script drops is logged out when it is collected; an open context keeps its
// Session alive, and collecting the context pops it and lets the Session go.
TEST_F(ScriptAPISessionsTest, ACollectedSessionLogsOutAndAnOpenContextKeepsItsSessionAlive) {
  NewSession("dropped", "bert");
  Eval("globalThis.dropped = undefined; gc(); gc(); ''");
  EXPECT_EQ(fClones[0]->CountOf("GranteeLogOut"), 1);
  EXPECT_EQ(fClones[0]->GetRefCount(), 1);

  NewSession("kept", "carl");
  Eval("globalThis.context = new SessionContext(globalThis.kept); globalThis.kept = undefined; gc(); gc(); ''");
  EXPECT_EQ(User(), "carl");
  EXPECT_EQ(fClones[1]->CountOf("GranteeLogOut"), 0);
  Eval("globalThis.context = undefined; gc(); gc(); ''");
  EXPECT_EQ(User(), "anna");
  EXPECT_EQ(fClones[1]->CountOf("GranteeLogOut"), 1);
}

// The context's end with a context still open: the session goes off the engine's stack before it
// is freed, and the next context works with the script's own session.
TEST_F(ScriptAPISessionsTest, TheContextsEndClosesWhatIsOpenAndLogsTheSecondSessionOut) {
  NewSession("s", "bert");
  Eval("globalThis.c = new SessionContext(s); ''");
  EXPECT_EQ(User(), "bert");
  fSession->JSContextDestroy();
  EXPECT_EQ(fClones[0]->CountOf("GranteeLogOut"), 1);
  fSession->JSContextCreate(false);
  EXPECT_EQ(User(), "anna");
}

}  // namespace
}  // namespace kestrova::test
