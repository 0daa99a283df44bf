// Client.Session.Node.test.cpp - the client session against a real node (kestrova.server in a
// private root, on the embedded SQLite or, with --driver=postgres, on a throwaway PostgreSQL
// cluster), as a new user would meet it: root's login with the first-start password over TLS and
// what the node tells about itself, refused logins that leave no session behind, the passwords a
// user changes and only an administrator resets (the node checks again what the session checks),
// the logout and the relogin after the node restarted or root changed the password, and no
// password in any log, error or report with every log level on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cctype>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ClientNode.h"
#include "Common.Log.h"
#include "Common.RecordLockInfo.h"
#include "Common.Rtl.Unicode.h"
#include "Common.UserStatistics.h"

namespace kestrova::test {
namespace {

//! Counts the requests a connection sends.
class TRequestCounter : public TInterfacedObject, public ISessionDiagnostics {
public:
  void MessageSent(TStream*, const std::string&, const std::string& text) override {
    ++Sent;
    Texts += text + "\n";
  }
  void MessageReceived(TStream*, const std::string&, const std::string& text) override { Texts += text + "\n"; }
  std::atomic<int> Sent{0};
  std::string Texts;
};

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ClientSessionNodeTest : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fSessionErrors = [this](TErrorData& record) {
      fReports.push_back(record._error ? Utf16ToUtf8(record._error) : std::string());
    };
  }

  //! A session of its own over a fresh connection, not logged in (kept until the test ends).
  TSession& Fresh(TRef<TClientSession>* connectionOut = nullptr) {
    TRef<TClientSession> connection = Connection();
    if (connectionOut) *connectionOut = connection;
    auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), fSessionErrors);
    fSessions.push_back(std::move(session));
    return *fSessions.back();
  }

  static bool LogInAs(TSession& session, const std::string& user, const std::string& password) {
    return session.Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false);
  }

  //! The session ids the node lists for the user name, as root's session reads them.
  static std::vector<int64_t> SessionsOf(TSession& root, const std::string& user) {
    std::vector<int64_t> ids;
    const TRef<ILoggedUsers> users = root.GetLoggedUsers();
    if (!users) throw std::runtime_error("root reads no list of logged users");
    for (int32_t i = 0; i < users->Count(); ++i)
      if (SameText(users->Get(i)->GetUserName(), user)) ids.push_back(users->Get(i)->GetSID());
    return ids;
  }

  //! The sessions of the user once they are the expected ones: the socket session closes its
  //! connection after a logout, and the node drops the session when it has handled the close,
  //! which a loaded machine takes a moment to do (at most 10 s are waited).
  static std::vector<int64_t> SessionsSettled(TSession& root, const std::string& user,
                                              const std::vector<int64_t>& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      std::vector<int64_t> ids = SessionsOf(root, user);
      if (ids == expected || std::chrono::steady_clock::now() > until) return ids;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  //! A plain user root adds with that password: her name and identifier.
  std::pair<std::string, std::string> NewUser(const std::string& password) {
    TSession& root = LogIn();
    const std::string name = Unique("sessionuser");
    const std::string id = AddUser(root, name, password);
    return {name, id};
  }

  //! Stops the program's node with SIGTERM and starts it again on the same folders; false when
  //! the node could not have its port again (a process beside this one took it meanwhile).
  static bool RestartNode() {
    const uint16_t port = Node().Port();
    EXPECT_EQ(Node().Stop(SIGTERM), 0);
    Node().Start();
    return Node().Port() == port;
  }

  std::vector<std::string> fReports;
};

TEST_F(ClientSessionNodeTest, RootLogsInOverTLSWithTheFirstStartPasswordAndTheNodeTellsWhoItIs) {
  TSession& root = Fresh();
  ASSERT_TRUE(LogInAs(root, "root", Node().RootPassword()));
  EXPECT_EQ(root.GetApplicationType(), "kes.trova.cmd");
  EXPECT_TRUE(root.IsSecureConnection());
  EXPECT_EQ(root.GetServerInfoVersion(), "1.3.18");
  EXPECT_TRUE(root.CheckServerSupportSilent());
  const std::string systemID = root.GetSystemId();
  ASSERT_EQ(systemID.size(), 32u) << systemID;
  for (char c : systemID) EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(c))) << systemID;
  ASSERT_NE(root.GetAdministrationUser(), nullptr);
  EXPECT_EQ(root.GetLoggedUser()->GetName(), "root");
  // The login's folders are named by the node's identifier, the address it is reached at and
  // root's identifier.
  const std::string expected = Environment().CacheRootDirDefault() + systemID + "@127.0.0.1_" +
                               std::to_string(Node().Port()) + "/" + root.GetLoggedUser()->GetID() + "/";
  EXPECT_EQ(root.CacheRootDir(), expected);
  EXPECT_EQ(root.ClassRootDir(), expected + "Classes/");
  struct stat info {};
  ASSERT_EQ(::stat((expected + "Classes").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(ClientSessionNodeTest, ARefusedLoginReturnsFalseAndLeavesNoSessionOnTheNode) {
  const auto [name, id] = NewUser("Right-pw-1");
  TSession& root = LogIn();
  ASSERT_TRUE(SessionsOf(root, name).empty());

  TSession& anna = Fresh();
  EXPECT_FALSE(LogInAs(anna, name, "Wrong-pw-1"));
  EXPECT_FALSE(anna.IsLoggedIn());
  EXPECT_EQ(anna.GetLoggedUser(), nullptr);
  EXPECT_EQ(anna.LoginPassword(), "");
  EXPECT_TRUE(SessionsOf(root, name).empty());
  EXPECT_FALSE(LogInAs(anna, "nobody-" + name, "Right-pw-1"));
  EXPECT_TRUE(SessionsOf(root, name).empty());

  // Her login holds one session on the node, her logout ends it.
  ASSERT_TRUE(LogInAs(anna, name, "Right-pw-1"));
  EXPECT_EQ(anna.LoginPassword(), "Right-pw-1");
  const int64_t sid = anna.GetOp()->ID();
  EXPECT_EQ(SessionsOf(root, name), std::vector<int64_t>{sid});
  anna.Logout();
  EXPECT_FALSE(anna.IsLoggedIn());
  EXPECT_EQ(anna.LoginPassword(), "");
  EXPECT_TRUE(SessionsSettled(root, name, {}).empty());
}

TEST_F(ClientSessionNodeTest, AUserChangesHerPasswordAndOnlyAnAdministratorResetsOne) {
  const auto [name, id] = NewUser("First-pw-1");
  TSession& root = LogIn();
  // Her own grantee record lets her change her password.
  root.RightsOnObjectGrant(root.GetGranteeDataClass(), id, id, name + ":p");

  TRef<TClientSession> connection;
  TSession& anna = Fresh(&connection);
  ASSERT_TRUE(LogInAs(anna, name, "First-pw-1"));
  anna.GranteeChangePassword(id, "Second-pw-2", "First-pw-1");
  EXPECT_FALSE(LogInAs(Fresh(), name, "First-pw-1"));
  EXPECT_TRUE(LogInAs(Fresh(), name, "Second-pw-2"));

  // Her reset of her own password is refused by the session and sends nothing...
  TRef<TRequestCounter> counter = MakeRef<TRequestCounter>();
  anna.SetDiagnostics(TRef<ISessionDiagnostics>(counter.get()));
  try {
    anna.GranteeResetPassword(id, "Third-pw-3");
    ADD_FAILURE() << "the session let a plain user reset a password";
  } catch (const EClientError& e) {
    EXPECT_EQ(std::string(e.what()), "Only administrators can resset user passwords!");
    EXPECT_EQ(e.Method(), "ResetPassword");
  }
  EXPECT_EQ(counter->Sent.load(), 0);
  EXPECT_EQ(anna.GetLoggedUsers(), nullptr);
  EXPECT_EQ(anna.GetLockedRecords(), nullptr);
  EXPECT_EQ(counter->Sent.load(), 0);
  // ...and the same request sent past the session is refused by the node.
  EXPECT_ANY_THROW(connection->GranteeResetPassword(id, CryptPassword("Third-pw-3")));
  EXPECT_GT(counter->Sent.load(), 0);
  EXPECT_FALSE(LogInAs(Fresh(), name, "Third-pw-3"));
  EXPECT_TRUE(LogInAs(Fresh(), name, "Second-pw-2"));

  // Root's reset goes through.
  root.GranteeResetPassword(id, "Fourth-pw-4");
  EXPECT_TRUE(LogInAs(Fresh(), name, "Fourth-pw-4"));
  EXPECT_FALSE(LogInAs(Fresh(), name, "Second-pw-2"));
}

TEST_F(ClientSessionNodeTest, ReLoginAfterTheNodeRestartedLogsInAgainAndIsRefusedOnceRootChangedThePassword) {
  const auto [name, id] = NewUser("Kept-pw-1");
  TSession& anna = Fresh();
  ASSERT_TRUE(LogInAs(anna, name, "Kept-pw-1"));
  if (!RestartNode()) GTEST_SKIP() << "the node's port was taken while it was down";

  ASSERT_TRUE(anna.ReLogin());
  EXPECT_TRUE(anna.IsLoggedIn());
  EXPECT_EQ(anna.GetApplicationType(), "kes.trova.cmd");
  EXPECT_EQ(anna.LoginPassword(), "Kept-pw-1");
  TSession& root = LogIn();
  const int64_t sid = anna.GetOp()->ID();
  EXPECT_EQ(SessionsSettled(root, name, {sid}), std::vector<int64_t>{sid});

  // Root changes her password: her relogin is refused and leaves her logged out, on the node too.
  root.GranteeResetPassword(id, "Root-set-pw-2");
  EXPECT_FALSE(anna.ReLogin());
  EXPECT_FALSE(anna.IsLoggedIn());
  EXPECT_EQ(anna.LoginPassword(), "");
  EXPECT_TRUE(SessionsSettled(root, name, {}).empty());
  EXPECT_FALSE(anna.ReLogin()) << "a refused login keeps no password to log in with";
}

TEST_F(ClientSessionNodeTest, ReLoginAfterTheNodeRestartedWithAPasswordChangedMeanwhileIsRefused) {
  const auto [name, id] = NewUser("Kept-pw-1");
  TSession& anna = Fresh();
  ASSERT_TRUE(LogInAs(anna, name, "Kept-pw-1"));
  if (!RestartNode()) GTEST_SKIP() << "the node's port was taken while it was down";
  LogIn().GranteeResetPassword(id, "Root-set-pw-2");
  EXPECT_FALSE(anna.ReLogin());
  EXPECT_FALSE(anna.IsLoggedIn());
  TSession& root = LogIn();
  EXPECT_TRUE(SessionsSettled(root, name, {}).empty()) << "none of hers stays";
}

// With every log level on, on the node and here, a user's passwords and their scrambled forms
// show in no log, no error raised and no report, whatever the session did with them.
TEST_F(ClientSessionNodeTest, NoPasswordShowsInALogAnErrorOrAReport) {
  std::ofstream(Node().Root() + "/var/log/kestrova/kestrova.server.log.cfg")
      << "[Log]\nLogLevel=[Error, Operation, Info]\n";
  if (!RestartNode()) GTEST_SKIP() << "the node's port was taken while it was down";
  const TLogLevels levels = TLog::LogLevel();
  TLog::SetLogLevel({llError, llOperation, llInfo});
  const std::string first = "Secret-one-9q", second = "Secret-two-8w", third = "Secret-three-7e";
  const auto [name, id] = NewUser(first);
  TSession& root = LogIn();
  root.RightsOnObjectGrant(root.GetGranteeDataClass(), id, id, name + ":p");

  std::vector<std::string> texts;
  auto attempt = [&](auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      texts.push_back(e.what());
      if (auto* b = dynamic_cast<const EBaseError*>(&e); b && b->Data()) texts.push_back(b->Data()->Text());
    }
  };
  TRef<TClientSession> connection;
  TSession& anna = Fresh(&connection);
  TRef<TRequestCounter> hook = MakeRef<TRequestCounter>();
  anna.SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  attempt([&] { EXPECT_FALSE(LogInAs(anna, name, second)); });
  attempt([&] { EXPECT_TRUE(LogInAs(anna, name, first)); });
  attempt([&] { anna.GranteeChangePassword(id, second, "not " + first); });
  attempt([&] { anna.GranteeChangePassword(id, second, first); });
  attempt([&] { anna.GranteeResetPassword(id, third); });
  attempt([&] { connection->GranteeResetPassword(id, CryptPassword(third)); });
  attempt([&] { EXPECT_TRUE(anna.ReLogin()); });
  attempt([&] { root.GranteeResetPassword(id, third); });
  attempt([&] { EXPECT_FALSE(anna.ReLogin()); });
  attempt([&] { EXPECT_TRUE(LogInAs(anna, name, third)); });
  fSessions.clear();
  TLog::SetLogLevel(levels);
  Log()->Save();

  EXPECT_GE(texts.size(), 3u) << "the refusals raised";
  for (const std::string& report : fReports) texts.push_back(report);
  texts.push_back(hook->Texts);
  const std::string nodeLog = Node().LogText();
  EXPECT_NE(nodeLog.find("Grantee Login: " + name + "/"), std::string::npos) << "the node logged her logins";
  EXPECT_NE(nodeLog.find("Old password does not match!"), std::string::npos) << "and the refusals";
  texts.push_back(nodeLog);
  // After a login the node writes a session's operations to the user's own log beside its main one:
  // root's reset is there, named by the grantee's id.
  std::string rootLogs;
  std::error_code ec;
  const std::filesystem::path nodeLogDir = std::filesystem::path(Node().LogFile()).parent_path();
  for (const auto& entry : std::filesystem::directory_iterator(nodeLogDir, ec)) {
    if (!entry.is_regular_file()) continue;
    texts.push_back(ReadWhole(entry.path().string()));
    if (entry.path().filename().string().rfind("kestrova.server@root@", 0) == 0) rootLogs += texts.back();
  }
  EXPECT_NE(rootLogs.find("Grantee Reset Password: " + id), std::string::npos) << "root's log names the reset";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Environment().LogDir(), ec))
    if (entry.is_regular_file()) texts.push_back(ReadWhole(entry.path().string()));
  for (const std::string& secret : {first, second, third})
    for (const std::string& form : {secret, CryptPassword(secret)})
      for (const std::string& text : texts) EXPECT_EQ(text.find(form), std::string::npos) << text.substr(0, 2000);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_session"); }
