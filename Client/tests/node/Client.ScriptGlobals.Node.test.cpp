// Client.ScriptGlobals.Node.test.cpp - the global script functions against a real node
// (kestrova.server in a private root with the built runner beside its copy, on the embedded SQLite
// or, with --driver=postgres, a throwaway PostgreSQL cluster), each called by a script of a
// logged-in session's context:
// - sendMessage reaches a second session as a notification (type 100002), to everyone without a
//   user, to the named user's sessions only with one;
// - endSession ends a second session on the node;
// - runAppOnServer comes back with a stored application's result, the empty text for none, and,
//   on a node without a runner, with the node's refusal;
// - a plain user's restartServer and endSession of another's session reach the script as the
//   node's refusals, and nothing is done.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.JS.h"
#include "Common.MainThread.h"
#include "Common.NamedProperties.h"
#include "Common.ServerMessage.h"
#include "Common.UserStatistics.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const std::filesystem::path kStartDir = std::filesystem::current_path();

//! The server messages a connection's dispatcher delivered (on the main thread).
class THeardMessages : public TInterfacedObject, public IOnServerMessage {
public:
  void IOnServerMessage_OnServerMessage(const TRef<ISession>&, const TRef<IServerMessage>& message) override {
    Messages.emplace_back(message->Type(), message->Message());
  }
  std::vector<std::pair<uint32_t, std::string>> Messages;
};

class ScriptGlobalsNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    std::filesystem::current_path(kStartDir);
  }
  //! One script context per thread: the test's goes before the next test makes its own.
  void TearDown() override {
    for (const auto& session : fSessions)
      if (session->JSContextCreated()) session->JSContextDestroy();
    ClientNodeTest::TearDown();
    std::filesystem::current_path(kStartDir);
  }
  //! Engine, classes and context, as the runner makes them (one context per test).
  static void StartScripts(TSession& session) {
    session.SetPreludeStepTimeout(20000);
    session.SetAppInstanceTimeout(20000);
    session.JSEngineCreate();
    session.JSExportClasses();
    session.JSContextCreate(false);
  }
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "globals.js", code);
  }
  //! The call's result as a text, or the message of what it threw.
  static std::string Outcome(TSession& session, const std::string& call) {
    return Eval(session, "try { String(" + call + ") } catch (e) { 'threw: ' + e.message }");
  }
  //! Requests on the connection read the messages waiting for it; the main thread delivers them.
  static void ReadMessages(TClientSession& connection, const THeardMessages& heard, size_t count) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.Messages.size() < count && std::chrono::steady_clock::now() < until) {
      connection.ServerInfo();
      CheckSynchronize(10);
    }
    for (int i = 0; i < 20; ++i) CheckSynchronize(10);
  }
  //! The session ids the node lists as logged in.
  static std::vector<int64_t> LoggedSessions(TSession& root) {
    std::vector<int64_t> ids;
    const TRef<ILoggedUsers> users = root.GetLoggedUsers();
    for (int32_t i = 0; users && i < users->Count(); ++i) ids.push_back(users->Get(i)->GetSID());
    return ids;
  }
  static bool Listed(TSession& root, int64_t id) {
    const std::vector<int64_t> ids = LoggedSessions(root);
    return std::find(ids.begin(), ids.end(), id) != ids.end();
  }
};

TEST_F(ScriptGlobalsNodeTest, SendMessageReachesTheSessionsItNamesAsANotification) {
  TSession& root = LogIn();
  StartScripts(root);
  const std::string user = Unique("listener");
  AddUser(root, user, "Listener-pw-1");
  TRef<TClientSession> connection;
  LogIn(user, "Listener-pw-1", &connection);
  TRef<THeardMessages> heard = MakeRef<THeardMessages>();
  connection->GetEventDispatcher()->Subscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(heard.get())));

  EXPECT_EQ(Outcome(root, "sendMessage('to everyone')"), "undefined");
  EXPECT_EQ(Outcome(root, "sendMessage('to another', " + JSQuotedString(Unique("nobody")) + ", '')"), "undefined");
  EXPECT_EQ(Outcome(root, "sendMessage('to her', " + JSQuotedString(user) + ")"), "undefined");
  ReadMessages(*connection, *heard, 2);
  const std::vector<std::pair<uint32_t, std::string>> expected = {{100002u, "to everyone"}, {100002u, "to her"}};
  EXPECT_EQ(heard->Messages, expected);
  connection->GetEventDispatcher()->Unsubscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(heard.get())));
}

TEST_F(ScriptGlobalsNodeTest, EndSessionEndsASecondSession) {
  TSession& root = LogIn();
  StartScripts(root);
  TRef<TClientSession> connection;
  LogIn({}, {}, &connection);
  const int64_t id = connection->ID();
  ASSERT_TRUE(Listed(root, id));
  TRef<THeardMessages> heard = MakeRef<THeardMessages>();
  connection->GetEventDispatcher()->Subscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(heard.get())));
  // A session id takes more than a script number's 53 bits: scripts pass it as a BigInt.
  EXPECT_EQ(Outcome(root, "endSession(" + std::to_string(id) + "n)"), "undefined");
  // The ended session learns it with its next request.
  bool listed = true;
  for (int i = 0; i < 200 && listed; ++i) {
    try {
      connection->ServerInfo();
    } catch (const std::exception&) {
      // refused once the session ended
    }
    CheckSynchronize(10);
    listed = Listed(root, id);
    if (listed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::vector<std::pair<uint32_t, std::string>> expected = {{100001u, ""}};
  EXPECT_EQ(heard->Messages, expected);
  connection->GetEventDispatcher()->Unsubscribe(TRef<IInterface>(static_cast<TInterfacedObject*>(heard.get())));
  EXPECT_FALSE(listed) << "the node still holds the ended session";
  EXPECT_TRUE(Listed(root, dynamic_cast<TClientSession*>(root.GetOp().get())->ID()));
}

TEST_F(ScriptGlobalsNodeTest, RunAppOnServerGivesTheStoredApplicationsResult) {
  TSession& root = LogIn();
  const std::string greeter = Unique("Globals") + ".Greeter";
  StoreApplication(root, greeter,
                   "export class Greeter extends App {\n  async run() { return 'hi ' + this.args.who; }\n}\n");
  const std::string silent = Unique("Globals") + ".Silent";
  StoreApplication(root, silent, "export class Silent extends App {\n  async run() { }\n}\n");
  StartScripts(root);
  EXPECT_EQ(Outcome(root, "runAppOnServer('', " + JSQuotedString(greeter) + ", '{\"who\":\"node\"}', true)"),
            "hi node");
  EXPECT_EQ(Outcome(root, "runAppOnServer('', " + JSQuotedString(silent) + ", '{}', true)"), "");
  // Without waiting the node runs it once on its own and the call answers the empty text at once.
  EXPECT_EQ(Outcome(root, "runAppOnServer('', " + JSQuotedString(greeter) + ", '{\"who\":\"later\"}', false)"), "");
}

TEST_F(ScriptGlobalsNodeTest, RunAppOnServerOfANodeWithoutARunnerGivesTheNodesRefusal) {
  THostNode bare;  // no runner beside it
  bare.Start();
  TSession session(TRef<ISession>(MakeRef<TClientSession>().get()), nullptr);
  dynamic_cast<TClientSession*>(session.GetOp().get())->SetTrustedCertificate(bare.CertificateFile());
  ASSERT_TRUE(session.Login("127.0.0.1:" + std::to_string(bare.Port()), "root", bare.RootPassword(),
                            std::string(EnvApplicationType::ApplicationCommand), false));
  StartScripts(session);
  EXPECT_EQ(Outcome(session, "runAppOnServer('', 'Examples.Hello', '{\"who\":\"x\"}', true)"),
            "threw: Server does not have installed Kestrova Command!");
  session.Logout();
  bare.Stop();
}

TEST_F(ScriptGlobalsNodeTest, APlainUsersServerCallsReachTheScriptAsTheNodesRefusals) {
  TRef<TClientSession> rootConnection;
  TSession& root = LogIn({}, {}, &rootConnection);
  const std::string user = Unique("plain");
  AddUser(root, user, "Plain-pw-1");
  TSession& plain = LogIn(user, "Plain-pw-1");
  StartScripts(plain);
  const int64_t rootID = rootConnection->ID();
  const int pid = Node().Pid();
  const std::pair<std::string, std::string> cases[] = {
      {"restartServer()", "threw: Only administrators can restart the server."},
      {"schedulerCheck()", "threw: Only administrators can recheck the scheduler."},
      {"endSession(" + std::to_string(rootID) + "n)", "threw: Only administrators can end or message another session."},
      {"sendMessage('only yours', '', '')", "undefined"},  // to everyone: any user may
  };
  for (const auto& [call, expected] : cases) {
    SCOPED_TRACE(call);
    EXPECT_EQ(Outcome(plain, call), expected);
  }
  // Nothing was done: the node serves on as the same process, root's session with it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(Node().Pid(), pid);
  EXPECT_TRUE(Listed(root, rootID));
  EXPECT_NO_THROW(rootConnection->ServerInfo());
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  kestrova::test::gNodeWithCommand = true;
  return kestrova::test::ClientNodeMain(argc, argv, "ks_client_globals");
}
