// Session.Socket.test.cpp - the client session against the loopback test server (or the node,
// see support/TestSessionTarget.h): the request table and the expectation check, login with its
// addresses, redirects and replies, the logged-in user, logout, relogin after a cut and after a
// restart, server errors, forced termination, server messages and their subscribers, and that no
// secret reaches a log, an error text or the diagnostics hook. Every request the test server
// receives is checked against the expectation table; a fault fails the test in TearDown.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include "Common.Data.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.MainThread.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.ServerMessage.h"
#include "FakeStorage.h"
#include "Session.Socket.h"
#include "SessionTest.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.RequestTable.h"
#include "TestCertificates.h"
#include "TestErrorOf.h"
#include "TestRequestExpectations.h"
#include "TestSessionTarget.h"
#include "TestTempDir.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;
using test::ErrorOf;
using test::TCannedAnswer;
using test::TTestSessionServer;

// The process's environment lies in a private directory: the logs of the suites go there.
class TSessionEnvironment : public ::testing::Environment {
public:
  // The directory comes first because both the root and the temp path are taken from it, and
  // ResetEnvironment comes last so that the environment is switched over only once the paths are
  // complete.
  void SetUp() override {
    fRoot = std::make_unique<test::TTempDir>("session");
    TEnvironmentOptions options;
    options.Root = fRoot->Path();
    options.TempDir = fRoot->Path() + "/tmp";
    ResetEnvironment(options);
  }
  // The environment goes back to default options before the directory object is released. In the
  // other order it would for a moment point at a directory that nobody holds any more.
  void TearDown() override {
    ResetEnvironment({});
    fRoot.reset();
  }

private:
  // A pointer rather than a plain member, so that the directory is made in SetUp and not while the
  // statics of the program are being constructed, and released in TearDown.
  std::unique_ptr<test::TTempDir> fRoot;
};

// GoogleTest takes ownership of the environment, so nothing here deletes it. The variable exists
// only to make the registration run during static initialisation, ahead of the tests, hence
// maybe_unused.
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new TSessionEnvironment);

// A subscriber that keeps what it is handed (on the main thread).
class TListener : public TInterfacedObject, public IOnServerMessage {
public:
  // Session is a bare pointer kept for comparing identity. It holds no reference, so it must not
  // be followed once the session may be gone, as in the tests that drop it.
  struct TSeen {
    uint32_t Type;
    std::string Text;
    bool OnMainThread;
    ISession* Session;
  };
  // The message is recorded before Then runs, so a handler that posts a request or drops the
  // session still leaves its entry in Seen, and a test waiting for the size of Seen sees it.
  void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>& msg) override {
    Seen.push_back({msg->Type(), msg->Message(), IsMainThread(), session.get()});
    if (Then) Then(session, msg);
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const TSeen& s : Seen) texts.push_back(s.Text);
    return texts;
  }
  std::vector<TSeen> Seen;
  // Empty unless a test sets it. It runs inside the delivery, so what it captures by reference
  // must live as long as messages can still arrive.
  std::function<void(const TRef<ISession>&, const TRef<IServerMessage>&)> Then;
};

// An object that does not listen: it has no IOnServerMessage.
class TDeaf : public TInterfacedObject {};

// Keeps what the diagnostics hook is handed.
class TRecordingDiagnostics : public TInterfacedObject, public ISessionDiagnostics {
public:
  // Both directions go into the same lists: the search for secrets does not care whether a text
  // was sent or received.
  void MessageSent(TStream* message, const std::string& name, const std::string& prettyJSON) override {
    Keep(message, name, prettyJSON);
  }
  void MessageReceived(TStream* message, const std::string& name, const std::string& prettyJSON) override {
    Keep(message, name, prettyJSON);
  }
  // Returns a copy made under the lock, so the caller can walk through it while other threads go
  // on recording.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> guard(fLock);
    return fTexts;
  }
  std::vector<std::string> Names() {
    std::lock_guard<std::mutex> guard(fLock);
    return fNames;
  }

private:
  // One call adds two texts, the stream's content and the formatted JSON, but one name. The lists
  // therefore do not run in parallel: three calls leave six texts and three names.
  void Keep(TStream* message, const std::string& name, const std::string& pretty) {
    std::lock_guard<std::mutex> guard(fLock);
    fTexts.push_back(message->ReadAll());
    fTexts.push_back(pretty);
    fNames.push_back(name);
  }
  std::mutex fLock;
  std::vector<std::string> fTexts, fNames;
};

// A session that counts its connect attempts and its replaced connections.
class TCountingSession : public TClientSession {
public:
  struct TAttempt {
    std::string Host;
    int64_t Port;
  };
  // The local record works through its destructor, which runs after the base call whether that
  // returns or throws. Host and port are therefore read as the connection holds them once the
  // attempt is over.
  void ConnectSocketClientConnection() override {
    // Recorded also when the attempt raises.
    struct TRecord {
      TCountingSession& Session;
      ~TRecord() {
        Session.Attempts.push_back({Session.SocketConnection()->GetHost(), Session.SocketConnection()->GetPort()});
      }
    } record{*this};
    TClientSession::ConnectSocketClientConnection();
  }
  // Counts calls that arrive through virtual dispatch on a finished object. A call from the base
  // constructor would not reach this override, so a connection made there would not count as a
  // replacement.
  void CreateSocketClientConnection() override {
    ++Replacements;
    TClientSession::CreateSocketClientConnection();
  }
  std::vector<TAttempt> Attempts;
  int Replacements = 0;
};

// ---- the request table ---------------------------------------------------------------------

TEST(SessionRequestTable, TheRegisteredTableIsTheOneDefinitionOf114UniqueRows) {
  const std::vector<TRequestMapping>& registered = TRequestMappings::Map();
  const std::vector<TRequestMapping>& defined = RequestTable();
  // The sizes are asserted before the loop because it indexes both tables with the same i.
  // Comparing row by row also fixes the order of the rows, not just their content.
  ASSERT_EQ(registered.size(), 114u);
  ASSERT_EQ(defined.size(), registered.size());
  std::set<int32_t> codes;
  std::set<std::string> paths;
  std::vector<int32_t> raw;
  for (size_t i = 0; i < registered.size(); ++i) {
    EXPECT_EQ(registered[i].ID, defined[i].ID);
    EXPECT_EQ(registered[i].Name, defined[i].Name);
    EXPECT_EQ(registered[i].Options, defined[i].Options);
    // The sets swallow duplicates, so finding 114 entries in each of them after the loop proves
    // that no code and no path occurs twice.
    codes.insert(registered[i].ID);
    paths.insert(registered[i].Name);
    // Collects the rows whose body is not decoded into parameters. They are compared as a set
    // below, so their place in the table does not matter, but a new row of this kind has to be
    // added to the expected codes.
    if (!registered[i].Options.Contains(rmoDecodeBodyToParams)) raw.push_back(registered[i].ID);
  }
  EXPECT_EQ(codes.size(), 114u);
  EXPECT_EQ(paths.size(), 114u);
  EXPECT_EQ(std::set<int32_t>(raw.begin(), raw.end()), (std::set<int32_t>{10052, 12001, 12003, 12005}));
  struct TRow {
    int32_t code;
    const char* path;
  };
  for (const TRow& row : {TRow{100, "/record/add"}, TRow{201, "/login"}, TRow{220, "/keepalive"}, TRow{1101, "/search/add"}}) {
    EXPECT_EQ(TRequestMappings::SocketRequest2String(row.code), row.path);
    EXPECT_EQ(TRequestMappings::String2SocketRequest(row.path), row.code);
    // An exact row, never the "/*" wildcard's.
    const THTTPRequestMatch match = TRequestMappings::FindHTTPRequest(row.path);
    EXPECT_EQ(match.ID, row.code) << row.path;
    EXPECT_EQ(match.RequestQuery, "") << row.path;
  }
}

TEST(SessionRequestTable, TheExpectationTableHoldsEveryRowUnderItsPath) {
  const std::vector<TRequestMapping>& table = RequestTable();
  // Equal sizes together with a hit for every table row mean that the expectations hold no surplus
  // row either, given that the codes are unique, which the test above checks.
  ASSERT_EQ(test::RequestExpectations().size(), table.size());
  for (const TRequestMapping& row : table) {
    const test::TRequestExpectation* expected = test::FindRequestExpectation(row.ID);
    // Asserted, not merely expected, because the next line follows the pointer.
    ASSERT_NE(expected, nullptr) << row.ID;
    EXPECT_EQ(expected->Path, row.Name) << row.ID;
  }
  // The rows that no operation of the session sends.
  std::set<int32_t> unsent;
  for (const test::TRequestExpectation& e : test::RequestExpectations())
    if (!e.SentBySession) unsent.insert(e.Code);
  // When the session starts to send one of these requests, its expectation row and this list have
  // to change together.
  EXPECT_EQ(unsent, (std::set<int32_t>{2101, 2102, 2203, 10052, 12001, 12003, 12005}));
}

TEST(SessionRequestTable, TheCheckNamesEveryFaultWithTheRequestsCodeAndNames) {
  // The two legal forms of a login: the first opens with serverHost, while the relogin opens with
  // sid instead and ends with loginReason. Both have to pass the same check for code 201.
  const std::vector<std::string> login = {"serverHost", "username", "password", "NAME",
                                          "PWD",        "COMPUTER_NAME", "COMPUTER_UID", "APP_TYP"};
  const std::vector<std::string> relogin = {"sid", "username", "password", "NAME", "PWD",
                                            "COMPUTER_NAME", "COMPUTER_UID", "APP_TYP", "loginReason"};
  // Takes the list by value, so the login list stays whole for the other cases. Without "PWD" the
  // check meets "COMPUTER_NAME" where "PWD" is due, which is what the expected fault says; without
  // the last name there is nothing to meet, hence the different wording for "APP_TYP".
  auto without = [](std::vector<std::string> names, const std::string& name) {
    std::erase(names, name);
    return names;
  };
  // Needs at least three names. In the login list, positions 1 and 2 are "username" and
  // "password", so the fault is reported at the first of the two places that no longer fit.
  auto swapped = [](std::vector<std::string> names) {
    std::swap(names[1], names[2]);
    return names;
  };
  struct TCase {
    const char* what;
    int32_t code;
    std::string path;
    std::vector<std::string> names;
    std::string fault;  // a part of the fault; empty: no fault
  };
  // The last four cases use a row with several allowed forms. Each form passes by itself, but a
  // list that takes "storage" from one and "includeArchive" from another must fail, so the check
  // may not simply accept the union of the names.
  const std::vector<TCase> cases = {
      {"the first login", 201, "/login", login, ""},
      {"the relogin", 201, "/login", relogin, ""},
      {"the keep-alive", 220, "/keepalive", {}, ""},
      {"a conditional parameter left out", 1004, "/storage/read", {}, ""},
      {"a conditional parameter given", 1004, "/storage/read", {"CLS"}, ""},
      {"an unknown code", 4242, "/x", {}, "no row has this code"},
      {"a path that is not the code's", 201, "/logout", login, "the code's path is \"/login\""},
      {"a row the session never sends", 12001, "/*", {}, "the session never sends this row"},
      {"a missing parameter", 201, "/login", without(login, "PWD"), "\"PWD\" is expected before \"COMPUTER_NAME\""},
      {"a missing last parameter", 201, "/login", without(login, "APP_TYP"), "\"APP_TYP\" is missing"},
      {"an extra parameter", 202, "/logout", {"x"}, "\"x\" is not expected here"},
      {"a misnamed parameter", 10000, "/message", {"session", "User", "host", "message", "propagated"},
       "\"user\" is expected before \"User\""},
      {"misordered parameters", 201, "/login", swapped(login), "\"username\" is expected before \"password\""},
      {"the first form of a row of several", 121, "/record/get", {"storage", "ID"}, ""},
      {"its second form", 121, "/record/get", {"CLS", "storage", "ID"}, ""},
      {"its third form", 121, "/record/get", {"CLS", "includeArchive", "ID"}, ""},
      {"a mix of its forms", 121, "/record/get", {"CLS", "storage", "includeArchive", "ID"},
       "nor does it match another form of the row"},
  };
  for (const TCase& c : cases) {
    const std::string fault = test::CheckRequest(c.code, c.path, c.names);
    if (c.fault.empty()) {
      // Compared with the empty string instead of tested for emptiness, so that an unexpected
      // fault is printed in full.
      EXPECT_EQ(fault, "") << c.what;
      continue;
    }
    EXPECT_NE(fault.find(c.fault), std::string::npos) << c.what << ": " << fault;
    EXPECT_NE(fault.find("request " + std::to_string(c.code)), std::string::npos) << c.what << ": " << fault;
    // The quotes belong to the search: without them "NAME" would also be found inside
    // "COMPUTER_NAME", and a fault that left it out would go unnoticed.
    for (const std::string& name : c.names) EXPECT_NE(fault.find("\"" + name + "\""), std::string::npos) << c.what;
  }
}

TEST(SessionRequestTable, GetStorageNamesGivesTheNamesInOrderFromIndex0) {
  // The names are given out of alphabetical order and one has a letter outside ASCII, so both a
  // sorting and a lossy conversion would show.
  std::vector<TRef<IStorage>> storages;
  for (const char* name : {"Main", "Arch1", "Öffentlich"})
    storages.push_back(TRef<IStorage>(MakeRef<TFakeStorage>(std::string(32, '0'), name).get()));
  const Variant names = GetStorageNames(storages);
  ASSERT_TRUE(names.IsArray());
  EXPECT_EQ(names.ArrayData().LowBound, 0);
  ASSERT_EQ(names.ArrayData().Count(), 3);
  EXPECT_EQ(names.ArrayData().ElementType, varOleStr);
  EXPECT_EQ(VarToStr(names.ArrayGet(0)), "Main");
  EXPECT_EQ(VarToStr(names.ArrayGet(1)), "Arch1");
  EXPECT_EQ(VarToStr(names.ArrayGet(2)), "Öffentlich");
  // An empty list still yields an array, with no elements, and not an unset variant: callers may
  // ask for its count without a check first.
  EXPECT_EQ(GetStorageNames({}).ArrayData().Count(), 0);
}

// ---- the session ---------------------------------------------------------------------------

const std::vector<std::string> kLoginNames = {"serverHost", "username",      "password",     "NAME",
                                              "PWD",        "COMPUTER_NAME", "COMPUTER_UID", "APP_TYP"};
// Matched in this exact order against the relogin after a cut connection. It differs from the
// first login in having sid in place of serverHost and loginReason at the end.
const std::vector<std::string> kReloginNames = {"sid", "username", "password", "NAME", "PWD", "COMPUTER_NAME",
                                                "COMPUTER_UID", "APP_TYP", "loginReason"};

TEST_F(SessionTest, ALoginFillsTheUserAndALogoutForgetsItButKeepsTheIdentifier) {
  // Taken before the login and compared with a second reading afterwards. The two bracket the
  // recorded login time, so the test needs no tolerance for slow machines.
  const TDateTime before = NowUTC();
  const std::vector<TRef<IData>> sets = Login(*fSession);
  ASSERT_FALSE(sets.empty());
  const int64_t id = fSession->ID();
  EXPECT_NE(id, 0);
  EXPECT_EQ(fSession->System(), fTarget->Address());
  // Fetched once and kept over the logout: the later checks read through this same reference and
  // so show what a holder of the user sees after it.
  TRef<ISessionGrantee> user = fSession->Grantee();
  ASSERT_TRUE(user);
  struct TField {
    const char* name;
    std::function<std::string()> get;
  };
  // The getters are called anew at each use, so one table serves for the check after the login and
  // again after the setters have been tried.
  const std::vector<TField> fields = {
      {"ID", [&] { return user->GetID(); }},
      {"NAME", [&] { return user->GetName(); }},
      {"DSDN", [&] { return user->GetDistinguishedName(); }},
      {"LABEL", [&] { return user->GetLabel(); }},
      {"DESCRIPTION", [&] { return user->GetDescription(); }},
      {"EMAIL", [&] { return user->GetEmail(); }},
  };
  for (const TField& f : fields) EXPECT_EQ(f.get(), VarToStr(sets[0]->GetValueByName(0, f.name))) << f.name;
  EXPECT_EQ(user->GetName(), fTarget->UserName());
  EXPECT_EQ(user->GetGranteeType(), 1);
  EXPECT_TRUE(user->GetEnabled());
  EXPECT_EQ(user->ISessionGrantee_GetGranteeComputer(), "computer-1");
  EXPECT_EQ(user->ISessionGrantee_GetGranteeComputerUID(), "uid-1");
  EXPECT_EQ(user->ISessionGrantee_GetGranteeApplicationType(), "kes.trova.cmd");
  EXPECT_GE(user->ISessionGrantee_GetGranteeLastLoginAt(), before);
  EXPECT_LE(user->ISessionGrantee_GetGranteeLastLoginAt(), NowUTC());
  // The user is the server's: the setters change nothing.
  user->SetName("x");
  user->SetLabel("x");
  user->SetDistinguishedName("x");
  user->SetDescription("x");
  user->SetEmail("x");
  user->SetEnabled(false);
  user->SetGranteeType(2);
  for (const TField& f : fields) EXPECT_EQ(f.get(), VarToStr(sets[0]->GetValueByName(0, f.name))) << f.name;
  EXPECT_TRUE(user->GetEnabled());
  EXPECT_EQ(user->GetGranteeType(), 1);
  // A holder of the ISession reaches IClientSession by its identifier.
  void* found = nullptr;
  // A successful QueryInterface hands out a reference that the caller owns. Adopt takes it over
  // without adding another; an ordinary TRef built from the pointer would leave one reference too
  // many.
  ASSERT_EQ(static_cast<ISession*>(fSession.get())->QueryInterface(IClientSession::IID(), &found), S_OK);
  TRef<IClientSession> client = TRef<IClientSession>::Adopt(static_cast<IClientSession*>(found));
  EXPECT_TRUE(client->IsSecureConnection());
  // Server() is null when the tests run against the node. What was received can then not be
  // inspected, and the test is left with what the client side shows.
  if (TTestSessionServer* server = fTarget->Server()) {
    const auto logins = server->Received(TRequests::Login);
    ASSERT_EQ(logins.size(), 1u);
    EXPECT_EQ(logins[0].Names, kLoginNames);
    EXPECT_EQ(VarToStr(logins[0].Value("serverHost")), fTarget->Address());
    EXPECT_EQ(VarToStr(logins[0].Value("PWD")), fTarget->Password());
    EXPECT_EQ(logins[0].TransactionID, 0);
  }

  // The logout clears the user as seen through the earlier reference and closes the connection,
  // but the session identifier stays as it was.
  fSession->GranteeLogOut();
  EXPECT_EQ(user->GetName(), "");
  EXPECT_EQ(user->GetID(), "");
  EXPECT_EQ(fSession->ID(), id);
  EXPECT_FALSE(fSession->SocketConnection()->Connected());
  if (TTestSessionServer* server = fTarget->Server()) {
    EXPECT_EQ(server->Received(TRequests::Logout).size(), 1u);
  }
  // A later login connects again.
  Login(*fSession);
  EXPECT_EQ(fSession->Grantee()->GetName(), fTarget->UserName());
}

TEST_F(SessionTest, TheMembershipQueriesAreTheClientLibrarysAndRaise) {
  // No login is needed first: the queries raise whatever the state of the user is. The texts are
  // compared whole, so they count as part of the behaviour.
  TRef<ISessionGrantee> user = fSession->Grantee();
  struct TCase {
    std::function<void()> call;
    const char* text;
  };
  const std::vector<TCase> cases = {
      {[&] { user->IsMemberOf("Admins"); },
       "ISessionGrantee.IsMemberOf() is not available on the client side. Use LoggedUser.IsMemberOf()."},
      {[&] { user->IsAdministrator(); },
       "ISessionGrantee.IsAdministrator is not available on the client side. Use LoggedUser.IsAdministrator."},
      {[&] { user->IsDeveloper(); },
       "ISessionGrantee.IsDeveloper is not available on the client side. Use LoggedUser.IsDeveloper."},
      {[&] { user->IsAnonymous(); },
       "ISessionGrantee.IsAnonymous is not available on the client side. Use LoggedUser.IsAnonymous."},
  };
  for (const TCase& c : cases) EXPECT_EQ(ErrorOf(c.call), c.text);
}

TEST_F(SessionTest, TheServerAddressGivesHostAndPortAndABadOneFailsAfterTwoAttempts) {
  KS_NEEDS_TEST_SERVER();
  const std::string port = std::to_string(Server().Port());
  struct TCase {
    std::string address;
    std::string host;  // empty: the address does not parse
    int64_t port;
    std::string error;  // empty: the login succeeds; "*": any connection error
  };
  // An address without a port falls back to 8090. "[::1]" loses its brackets and becomes the host
  // "::1", where the login fails; "*" leaves the text open because connection errors depend on the
  // platform. 70000 and 0 are valid integers and so get the range error, while "9x", "90:00" and
  // an empty port already fail as numbers.
  const std::vector<TCase> cases = {
      {"127.0.0.1:" + port, "127.0.0.1", Server().Port(), ""},
      {"127.0.0.1", "127.0.0.1", 8090, "*"},
      {"[::1]:" + port, "::1", Server().Port(), "*"},
      {"127.0.0.1:9x", "", 0, "'9x' is not a valid integer value"},
      {"127.0.0.1:90:00", "", 0, "'90:00' is not a valid integer value"},
      {"127.0.0.1:", "", 0, "'' is not a valid integer value"},
      {"127.0.0.1:70000", "", 0, "The port 70000 of server address '127.0.0.1:70000' is outside 1..65535"},
      {"127.0.0.1:0", "", 0, "The port 0 of server address '127.0.0.1:0' is outside 1..65535"},
      {"[::1", "", 0, "Invalid server address '[::1'"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.address);
    // A new session for each case, so that the attempts and replacements are counted from zero.
    TRef<TCountingSession> session = NewSession<TCountingSession>();
    const std::string error = ErrorOf([&] {
      session->GranteeLogin(c.address, "u1", TTestSessionServer::TestPassword("u1"), "computer-1", "uid-1",
                            "kes.trova.cmd");
    });
    if (c.error.empty()) {
      EXPECT_EQ(error, "no error");
      ASSERT_EQ(session->Attempts.size(), 1u);
      // No replacement on success: the login used the connection the session already had.
      EXPECT_EQ(session->Replacements, 0);
    } else {
      if (c.error != "*") {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_NE(error, "no error");
      // Two attempts, each on a fresh connection, and a fresh unconnected one left behind.
      ASSERT_EQ(session->Attempts.size(), 2u);
      // The count in steps: the first attempt fails on the session's initial connection, which is
      // replaced (1), the second fails on the replacement, which is replaced too (2). This holds
      // for addresses that do not parse as well, since they also count as failed attempts.
      EXPECT_EQ(session->Replacements, 2);
      EXPECT_FALSE(session->SocketConnection()->Connected());
    }
    // For an address that does not parse there is no host or port to compare; the number of
    // attempts has been checked above all the same.
    if (!c.host.empty())
      for (const TCountingSession::TAttempt& a : session->Attempts) {
        EXPECT_EQ(a.Host, c.host);
        EXPECT_EQ(a.Port, c.port);
      }
  }
}

TEST_F(SessionTest, KeepAliveIsOnForTheDesktopClientOnly) {
  for (const auto& [kind, keepAlive] : std::vector<std::pair<std::string, bool>>{
           {"kes.trova.ac", true}, {"kes.trova.cmd", false}, {"web", false}}) {
    // Each kind gets its own session, so that a setting left by the login before cannot pass for
    // one made by this login. The kind goes in as the application type, which is what decides the
    // setting.
    TRef<TClientSession> session = NewSession();
    Login(*session, kind);
    EXPECT_EQ(session->GetKeepAlive(), keepAlive) << kind;
    EXPECT_EQ(session->Grantee()->ISessionGrantee_GetGranteeApplicationType(), kind);
    session->GranteeLogOut();
  }
}

TEST_F(SessionTest, ARefusedLoginReturnsNothingAndChangesNothing) {
  KS_NEEDS_TEST_SERVER();
  // The successful login comes first so that there is an identifier, a user and an address which
  // the refusal could wrongly overwrite. The refused one uses other values for user, computer and
  // type, so that any leak would show.
  Login(*fSession);
  const int64_t id = fSession->ID();
  TCannedAnswer refused;
  refused.Results = {{"loginSuccess", Variant(false)}};
  // A prepared answer serves a single request. The login with the wrong password further down is
  // therefore judged by the test server's own handling again.
  Server().Answer(TRequests::Login, refused);
  EXPECT_TRUE(fSession->GranteeLogin(fTarget->Address(), "u2", "x", "computer-2", "uid-2", "web").empty());
  EXPECT_EQ(fSession->ID(), id);
  EXPECT_EQ(fSession->System(), fTarget->Address());
  EXPECT_EQ(fSession->Grantee()->GetName(), "u1");
  EXPECT_EQ(fSession->Grantee()->ISessionGrantee_GetGranteeComputer(), "computer-1");
  EXPECT_EQ(fSession->Grantee()->ISessionGrantee_GetGranteeApplicationType(), "kes.trova.cmd");
  // The default login also refuses a wrong password.
  EXPECT_TRUE(fSession->GranteeLogin(fTarget->Address(), "u1", "wrong", "c", "u", "web").empty());
  EXPECT_EQ(fSession->ID(), id);
}

TEST_F(SessionTest, ALoginReplyWithoutSuccessOrWithoutAUserRecordRaisesAndLogsNobodyIn) {
  KS_NEEDS_TEST_SERVER();
  struct TCase {
    const char* what;
    TCannedAnswer answer;
    std::string error;
  };
  TCannedAnswer noSuccess, noSet, emptySet;
  // This answer has an identifier and a proper user record, so the missing loginSuccess is the
  // only thing that can make it fail.
  noSuccess.Results = {{"sid", Variant(int64_t(5))}};
  noSuccess.Attachments = {TTestSessionServer::UserRecord(TTestSessionServer::User("u1"))};
  noSet.Results = {{"loginSuccess", Variant(true)}, {"sid", Variant(int64_t(6))}};
  // Copied after the results are filled in, so the two answers differ in one point: no attachment
  // at all against an attachment without records.
  emptySet = noSet;
  emptySet.Attachments = {TTestSessionServer::EmptyResultSet({"ID", "NAME"})};
  const std::vector<TCase> cases = {
      {"no loginSuccess", noSuccess, "Mandatory parameter loginSuccess is missing"},
      {"no result set", noSet, "The login answer carries no user record"},
      {"an empty first result set", emptySet, "The login answer carries no user record"},
  };
  for (const TCase& c : cases) {
    TRef<TClientSession> session = NewSession();
    Server().Answer(TRequests::Login, c.answer);
    EXPECT_EQ(ErrorOf([&] { Login(*session); }), c.error) << c.what;
    EXPECT_EQ(session->ID(), 0) << c.what;
    EXPECT_EQ(session->Grantee()->GetName(), "") << c.what;
  }
  // Logged in nobody: a broken connection is not logged in again.
  TRef<TClientSession> session = NewSession();
  Server().Answer(TRequests::Login, noSet);
  EXPECT_THROW(Login(*session), EClientError);
  EXPECT_FALSE(session->SocketConnection()->Connected());
  // The connection is down, so this request has to open one, but as nobody is logged in no login
  // goes out with it. The count stays at four: one from each of the three cases and one from the
  // attempt just above.
  session->EndSession(1);
  EXPECT_EQ(Server().Received(TRequests::Login).size(), cases.size() + 1);
}

TEST_F(SessionTest, ALoginReturnsOneResultSetPerAttachmentAndTakesTheUserFromTheFirst) {
  KS_NEEDS_TEST_SERVER();
  const test::TTestUser user{"u1", "", "0123456789ABCDEF0123456789ABCDEF", "Ünal", "the first user", "cn=u1,o=k",
                             "u1@k.org"};
  TCannedAnswer answer = LoginAnswer(user, 77);
  // An empty attachment still takes its place in the result. The three sets are the user's record,
  // one with neither fields nor records, and one with two fields and no records, so indexes into
  // the result match those of the attachments.
  answer.Attachments.push_back("");
  answer.Attachments.push_back(TTestSessionServer::EmptyResultSet({"ID", "NAME"}));
  Server().Answer(TRequests::Login, answer);
  const std::vector<TRef<IData>> sets = Login(*fSession);
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0]->GetRecordsCount(), 1);
  EXPECT_EQ(sets[1]->GetFieldsCount(), 0);
  EXPECT_EQ(sets[1]->GetRecordsCount(), 0);
  EXPECT_EQ(sets[2]->GetFieldsCount(), 2);
  EXPECT_EQ(fSession->ID(), 77);
  TRef<ISessionGrantee> g = fSession->Grantee();
  EXPECT_EQ(g->GetID(), user.ID);
  EXPECT_EQ(g->GetName(), user.Name);
  EXPECT_EQ(g->GetDistinguishedName(), user.DistinguishedName);
  EXPECT_EQ(g->GetLabel(), user.Label);
  EXPECT_EQ(g->GetDescription(), user.Description);
  EXPECT_EQ(g->GetEmail(), user.Email);
}

TEST_F(SessionTest, RootInAnyCaseWaitsForAnswersWithoutTimeOut) {
  KS_NEEDS_TEST_SERVER();
  for (const auto& [name, timeout] :
       std::vector<std::pair<std::string, int32_t>>{{"Root", 0}, {"ROOT", 0}, {"root", 0}, {"u1", 10000}}) {
    // The timeout is shared by all sessions and a root login leaves it at 0. Without this line the
    // second and third case would pass on the value of the case before, and "u1" would fail on it.
    SocketTransferTimeout.store(10000);
    TRef<TClientSession> session = NewSession();
    // The request itself goes out under the target's usual user name and only the answer names
    // another one, so it is the name in the returned record that decides about the timeout.
    Server().Answer(TRequests::Login, LoginAnswer(TTestSessionServer::User(name), 9));
    Login(*session);
    EXPECT_EQ(SocketTransferTimeout.load(), timeout) << name;
  }
}

TEST_F(SessionTest, ARedirectLogsInAtTheTargetWithTheSameArguments) {
  KS_NEEDS_TEST_SERVER();
  auto target = StartedServer();
  // The first server answers with the address of the second instead of a user. System, port and
  // identifier below must then all come from the second, since later requests go there.
  Server().Answer(TRequests::Login, Redirect(target->Address()));
  ASSERT_FALSE(Login(*fSession, "web").empty());
  EXPECT_EQ(fSession->System(), target->Address());
  EXPECT_EQ(fSession->SocketConnection()->GetPort(), target->Port());
  EXPECT_EQ(fSession->ID(), target->LastSessionID());
  const auto first = Server().Received(TRequests::Login);
  const auto second = target->Received(TRequests::Login);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  // The one argument that does change: serverHost names the server that is being addressed. The
  // others are compared with what the first server received.
  EXPECT_EQ(VarToStr(second[0].Value("serverHost")), target->Address());
  for (const char* name : {"username", "password", "NAME", "PWD", "COMPUTER_NAME", "COMPUTER_UID", "APP_TYP"})
    EXPECT_EQ(VarToStr(second[0].Value(name)), VarToStr(first[0].Value(name))) << name;
  // The target serves the login itself: two nodes whose lists name each other pass it on once.
  const auto& sent = second[0].Names;
  EXPECT_EQ(std::count(first[0].Names.begin(), first[0].Names.end(), "loginRedirect"), 0);
  ASSERT_EQ(std::count(sent.begin(), sent.end(), "loginRedirect"), 1);
  EXPECT_FALSE(VarToBool(second[0].Value("loginRedirect")));
  // This server was started by the test itself, so its faults are asked for here.
  EXPECT_EQ(Joined(target->Faults()), "");
}

TEST_F(SessionTest, RedirectChainsAreBoundedAndEveryTargetPassesTheTLSCheck) {
  KS_NEEDS_TEST_SERVER();
  // Three redirects are followed; a fourth is refused without contacting its target.
  std::vector<std::unique_ptr<TTestSessionServer>> chain;
  for (int i = 0; i < 3; ++i) chain.push_back(StartedServer());
  // Followed in turn: the first server sends the session to chain[0], that to chain[1], that to
  // chain[2], which makes three. The answer of chain[2] would be the fourth, so the login ends
  // with an error naming that address. Each server of the chain has then seen exactly one login.
  Server().Answer(TRequests::Login, Redirect(chain[0]->Address()));
  chain[0]->Answer(TRequests::Login, Redirect(chain[1]->Address()));
  chain[1]->Answer(TRequests::Login, Redirect(chain[2]->Address()));
  chain[2]->Answer(TRequests::Login, Redirect("127.0.0.1:1"));
  EXPECT_EQ(ErrorOf([&] { Login(*fSession); }), "Too many login redirects (last: 127.0.0.1:1)");
  for (const auto& server : chain) EXPECT_EQ(server->Received(TRequests::Login).size(), 1u);
  EXPECT_FALSE(fSession->SocketConnection()->Connected());
  EXPECT_EQ(fSession->ID(), 0);

  // A target whose certificate the session does not trust gets no password.
  auto untrusted = StartedServer(true, true);
  TRef<TClientSession> session = NewSession();
  Server().Answer(TRequests::Login, Redirect(untrusted->Address()));
  EXPECT_THROW(Login(*session), EClientError);
  // Nothing at all was received, not even a login: the session broke off at the certificate,
  // before any request with the password went out.
  EXPECT_TRUE(untrusted->Received().empty());
  EXPECT_EQ(session->Grantee()->GetName(), "");
}

TEST_F(SessionTest, ALoginToAnotherAddressLeavesTheConnectedServer) {
  KS_NEEDS_TEST_SERVER();
  auto other = StartedServer();
  Login(*fSession);
  // There is no logout in between. The session has to give up the open connection by itself,
  // because reusing it would send this login to the first server, whose count must stay at one.
  fSession->GranteeLogin(other->Address(), "u1", TTestSessionServer::TestPassword("u1"), "c", "u", "kes.trova.cmd");
  EXPECT_EQ(fSession->System(), other->Address());
  EXPECT_EQ(fSession->SocketConnection()->GetPort(), other->Port());
  EXPECT_EQ(Server().Received(TRequests::Login).size(), 1u);
  EXPECT_EQ(other->Received(TRequests::Login).size(), 1u);
  EXPECT_EQ(Joined(other->Faults()), "");
}

TEST_F(SessionTest, EndSessionPostsAForcedTerminationToThatSessionOnly) {
  KS_NEEDS_TEST_SERVER();
  Login(*fSession);
  // The number given here is the session to be ended, not the caller's own. It travels in the
  // "session" parameter, with user and host left empty.
  fSession->EndSession(42);
  const auto posts = Server().Received(TRequests::Message);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Names, (std::vector<std::string>{"session", "user", "host", "message", "propagated"}));
  EXPECT_EQ(VarToInt64(posts[0].Value("session")), 42);
  EXPECT_EQ(VarToStr(posts[0].Value("user")), "");
  EXPECT_EQ(VarToStr(posts[0].Value("host")), "");
  EXPECT_FALSE(VarToBool(posts[0].Value("propagated")));
  // The message parameter is the text form of a server message of type 100001 with no text. It is
  // compared with a freshly written one and then read back, so both directions of the conversion
  // are covered.
  EXPECT_EQ(VarToStr(posts[0].Value("message")), MakeRef<TServerMessage>(100001, "")->ToString());
  TRef<TServerMessage> message = MakeRef<TServerMessage>();
  message->FromString(VarToStr(posts[0].Value("message")));
  EXPECT_EQ(message->Type(), 100001u);
  EXPECT_EQ(message->Message(), "");
  EXPECT_EQ(posts[0].TransactionID, 0);
  // The poster's own session goes on.
  EXPECT_NO_THROW(fSession->EndSession(43));
}

TEST_F(SessionTest, IsSecureConnectionTellsTLSFromPlainTCP) {
  KS_NEEDS_TEST_SERVER();
  auto plain = StartedServer(false);
  TRef<TClientSession> session = NewSession();
  // Set before the login, as the plain server could not answer a TLS handshake. The fixture's own
  // session keeps TLS and serves for comparison.
  session->SetUsingSSL(false);
  session->GranteeLogin(plain->Address(), "u1", TTestSessionServer::TestPassword("u1"), "c", "u", "kes.trova.cmd");
  EXPECT_FALSE(session->IsSecureConnection());
  Login(*fSession);
  EXPECT_TRUE(fSession->IsSecureConnection());
  // Plain TCP stays chosen for the replacement connections.
  EXPECT_THROW(session->GranteeLogin("127.0.0.1:1", "u1", "x", "c", "u", "kes.trova.cmd"), EClientError);
  EXPECT_FALSE(session->IsSecureConnection());
  EXPECT_EQ(Joined(plain->Faults()), "");
}

TEST_F(SessionTest, TheTrustedCertificateHoldsForTheConnectionsThatReplaceAFailedOne) {
  // A failed login makes the session replace its connection. If the replacement lacked the trusted
  // certificate, the login to the real target below would fail at the TLS check.
  EXPECT_THROW(fSession->GranteeLogin("127.0.0.1:1", "u1", "x", "c", "u", "kes.trova.cmd"), EClientError);
  EXPECT_EQ(fSession->SocketConnection()->GetTrustedCertificate(), fSession->GetTrustedCertificate());
  EXPECT_FALSE(Login(*fSession).empty());
}

TEST_F(SessionTest, ACutConnectionIsLoggedInAgainBeforeTheNextRequest) {
  Login(*fSession);
  const int64_t id = fSession->ID();
  // Handshakes stand for connections made. One more after the cut means exactly one reconnect,
  // which also works against the node, where requests cannot be inspected.
  const int handshakes = fTarget->Handshakes();
  fTarget->CutConnections();
  EXPECT_NO_THROW(fSession->EndSession(1));
  EXPECT_EQ(fTarget->Handshakes(), handshakes + 1);
  EXPECT_EQ(fSession->ID(), id);
  if (TTestSessionServer* server = fTarget->Server()) {
    const auto logins = server->Received(TRequests::Login);
    ASSERT_EQ(logins.size(), 2u);
    EXPECT_EQ(logins[1].Names, kReloginNames);
    // The relogin names the old identifier, so the server can carry the session on and the
    // identifier does not change. The password is sent again, which means the session has to keep
    // it after the first login.
    EXPECT_EQ(VarToInt64(logins[1].Value("sid")), id);
    EXPECT_EQ(VarToInt64(logins[1].Value("loginReason")), 1);
    EXPECT_EQ(VarToStr(logins[1].Value("PWD")), fTarget->Password());
    const auto all = server->Received();
    // Guards the index below: with fewer than two requests the unsigned subtraction would wrap
    // around. The last two entries show the order, first the relogin and then the request that had
    // been waiting for it.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2].Code, TRequests::Login);
    EXPECT_EQ(all.back().Code, TRequests::Message);
  }
}

TEST_F(SessionTest, AfterARestartTheReloginTakesTheNewSessionIdentifier) {
  Login(*fSession);
  const int64_t id = fSession->ID();
  // Unlike a mere cut, the restart gives the server no session to carry on, so the identifier the
  // relogin returns is a new one. The client has to take it over, as its old one no longer
  // matches.
  fTarget->Restart();
  EXPECT_NO_THROW(fSession->EndSession(1));
  EXPECT_NE(fSession->ID(), id);
  if (TTestSessionServer* server = fTarget->Server()) {
    EXPECT_EQ(fSession->ID(), server->LastSessionID());
  }
  EXPECT_EQ(fSession->Grantee()->GetName(), fTarget->UserName());
}

TEST_F(SessionTest, ARefusedReloginEndsTheRetriedRequestWhichNeverReachesTheServer) {
  KS_NEEDS_TEST_SERVER();
  Login(*fSession);
  TCannedAnswer refused;
  refused.Results = {{"loginSuccess", Variant(false)}};
  // Prepared after the first login and before the cut, so it is the relogin that takes this
  // answer.
  Server().Answer(TRequests::Login, refused);
  fTarget->CutConnections();
  // Caught by type instead of going through ErrorOf, because the method and the code of the error
  // are checked as well as its text.
  try {
    fSession->EndSession(1);
    FAIL() << "no error";
  } catch (const EClientError& error) {
    EXPECT_EQ(error.Message(), "User 'u1' does not egsist in the system or is deactivated");
    EXPECT_EQ(error.Method(), "OnReconnect");
    EXPECT_EQ(error.ErrorCode(), "-1");
  }
  EXPECT_TRUE(Server().Received(TRequests::Message).empty());
  // Two logins in all, the first one and the refused relogin: a refusal is final for this request
  // and is not tried again.
  EXPECT_EQ(Server().Received(TRequests::Login).size(), 2u);
}

TEST_F(SessionTest, AReloginThatFailsOnTheSocketCostsNoSecondReconnect) {
  KS_NEEDS_TEST_SERVER();
  Login(*fSession);
  TCannedAnswer drop;
  // The server drops the connection instead of answering the relogin. Without a bound, a failure
  // during a reconnect could set off another reconnect.
  drop.Drop = true;
  Server().Answer(TRequests::Login, drop);
  const int handshakes = fTarget->Handshakes();
  fTarget->CutConnections();
  EXPECT_THROW(fSession->EndSession(1), EClientError);
  EXPECT_EQ(fTarget->Handshakes(), handshakes + 1);
  EXPECT_TRUE(Server().Received(TRequests::Message).empty());
  // The next request reconnects and logs in again.
  EXPECT_NO_THROW(fSession->EndSession(2));
  EXPECT_EQ(fTarget->Handshakes(), handshakes + 2);
  // One message, not two: the request that failed was reported to its caller by the exception and
  // is not kept for later sending.
  EXPECT_EQ(Server().Received(TRequests::Message).size(), 1u);
}

TEST_F(SessionTest, AServerErrorComesBackAsTheErrorOfItsRegisteredClass) {
  KS_NEEDS_TEST_SERVER();
  Login(*fSession);
  struct TCase {
    std::string text;
    const char* className;
  };
  // Each text is the written form of a complete error, with class, method, code and severity. The
  // client has to rebuild the right class from it, and writing the caught error out again must
  // give the same text.
  const std::vector<TCase> cases = {
      {EServerError("TServerSession", "PostServerMessage", 7, esError, "No such session").Data()->Text(), "EServerError"},
      {ETransferError("TTransfer", "Send", 3, esCritical, "Transfer failed").Data()->Text(), "ETransferError"},
      {EClientError("TClient", "Run", 1, esWarning, "Client side").Data()->Text(), "EClientError"},
  };
  for (const TCase& c : cases) {
    TCannedAnswer answer;
    answer.Error = c.text;
    Server().Answer(TRequests::Message, answer);
    try {
      fSession->EndSession(3);
      // ADD_FAILURE and not FAIL, so that the remaining classes are still tried.
      ADD_FAILURE() << "no error";
    } catch (const EBaseError& error) {
      EXPECT_EQ(error.ClassName(), c.className);
      EXPECT_EQ(error.Data()->Text(), c.text);
    }
  }
  // The session goes on after each.
  EXPECT_NO_THROW(fSession->EndSession(4));
}

TEST_F(SessionTest, AForcedTerminationRefusesEveryRequestUntilTheNextLogin) {
  KS_NEEDS_TEST_SERVER();
  Login(*fSession);
  TCannedAnswer answer;
  // The termination arrives just ahead of the answer to request 5. That request still completes,
  // and the refusal starts with the next one.
  answer.PushBefore = {TRef<IServerMessage>(MakeRef<TServerMessage>(100001, "Ended by the administrator").get())};
  Server().Answer(TRequests::Message, answer);
  EXPECT_NO_THROW(fSession->EndSession(5));
  const int handshakes = fTarget->Handshakes();
  EXPECT_EQ(ErrorOf([&] { fSession->EndSession(6); }),
            "Your connection is forcibly terminated!\r\nPlease, contact your administrator!");
  // Not even a cut connection brings the session back by itself.
  fTarget->CutConnections();
  EXPECT_THROW(fSession->EndSession(7), EClientError);
  EXPECT_EQ(fTarget->Handshakes(), handshakes);
  // Of the requests 5, 6 and 7 only the first arrived. The other two were refused on the client's
  // side, without a handshake, a relogin or a message to the server.
  EXPECT_EQ(Server().Received(TRequests::Message).size(), 1u);
  EXPECT_EQ(Server().Received(TRequests::Login).size(), 1u);
  // An explicit login connects afresh.
  ASSERT_FALSE(Login(*fSession).empty());
  EXPECT_EQ(fTarget->Handshakes(), handshakes + 1);
  EXPECT_NO_THROW(fSession->EndSession(8));
}

TEST_F(SessionTest, ARequestCodeWithoutARowRaisesAndSendsNothing) {
  Login(*fSession);
  // Counted after the login, so that any further request shows. Against the node there is nothing
  // to count; the 0 is a filler there and the comparison is skipped.
  const size_t received = fTarget->Server() ? Server().Received().size() : 0;
  EXPECT_EQ(ErrorOf([&] { fSession->SocketConnection()->PostRequest(4242, nullptr, nullptr, nullptr, false, 0, true); }),
            "Unrecoginzed TSocketRequest.Request");
  if (fTarget->Server()) {
    EXPECT_EQ(Server().Received().size(), received);
  }
  EXPECT_NO_THROW(fSession->EndSession(1));
}

// ---- server messages -----------------------------------------------------------------------

TEST_F(SessionTest, ServerMessagesReachEachSubscriberOnceInOrderOnTheMainThread) {
  KS_NEEDS_TEST_SERVER();
  TRef<TListener> first = MakeRef<TListener>(), second = MakeRef<TListener>();
  TRef<TDeaf> deaf = MakeRef<TDeaf>();
  TRef<ISessionEventDispatcher> dispatcher = fSession->GetEventDispatcher();
  // The same object is subscribed twice, through two of its interface pointers, which may differ
  // in address. Getting the same index back shows that the dispatcher recognises the object and
  // not the pointer; otherwise this listener would receive each message twice.
  const int32_t index = dispatcher->Subscribe(TRef<IInterface>(first.get()));
  EXPECT_EQ(dispatcher->Subscribe(TRef<IInterface>(static_cast<IOnServerMessage*>(first.get()))), index);
  // Placed between the two listeners on purpose: a subscriber without the interface must be passed
  // over without ending the delivery to those after it.
  dispatcher->Subscribe(TRef<IInterface>(deaf.get()));
  dispatcher->Subscribe(TRef<IInterface>(second.get()));
  Login(*fSession);
  // Between requests, read by a request on another thread.
  ASSERT_TRUE(Server().Push(MakeRef<TServerMessage>(100002, "between").get()));
  // Gives the message time to arrive, so that it is already waiting on the connection when the
  // request starts to read.
  std::this_thread::sleep_for(100ms);
  // The request reads the message on its own thread, but the listeners may only be called on the
  // main one. The delivery is therefore still outstanding after the join and takes place once the
  // main thread runs its queued calls.
  std::thread([&] { fSession->EndSession(1); }).join();
  // Just before an answer.
  TCannedAnswer answer;
  answer.PushBefore = {TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "before the answer").get())};
  Server().Answer(TRequests::Message, answer);
  fSession->EndSession(2);
  // While the message timer polls (its callback runs on the main thread).
  fSession->SetEnableServerMessages(true);
  ASSERT_TRUE(Server().Push(MakeRef<TServerMessage>(100002, "polled").get()));
  EXPECT_TRUE(PumpUntil([&] { return first->Seen.size() >= 3; }));
  // The termination is sent last because it would make the session refuse the requests before it.
  // The listeners are told of it like of any other message.
  ASSERT_TRUE(Server().Push(MakeRef<TServerMessage>(100001, "ended").get()));
  EXPECT_TRUE(PumpUntil([&] { return first->Seen.size() >= 4 && second->Seen.size() >= 4; }));
  const std::vector<std::string> expected = {"between", "before the answer", "polled", "ended"};
  for (TListener* listener : {first.get(), second.get()}) {
    EXPECT_EQ(listener->Texts(), expected);
    for (const TListener::TSeen& seen : listener->Seen) {
      EXPECT_TRUE(seen.OnMainThread);
      EXPECT_EQ(seen.Session, static_cast<ISession*>(fSession.get()));
    }
  }
  EXPECT_EQ(first->Seen.back().Type, 100001u);
  EXPECT_TRUE(fSession->SocketConnection()->GetConnectionTerminated());
}

TEST_F(SessionTest, ASubscriberMayPostARequestFromItsHandler) {
  KS_NEEDS_TEST_SERVER();
  TRef<TListener> listener = MakeRef<TListener>();
  // The request from the handler gets an ordinary answer with no message ahead of it, so the
  // handler does not set itself off again.
  listener->Then = [](const TRef<ISession>& session, const TRef<IServerMessage>&) { session->EndSession(77); };
  fSession->GetEventDispatcher()->Subscribe(TRef<IInterface>(listener.get()));
  Login(*fSession);
  TCannedAnswer answer;
  answer.PushBefore = {TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "post from here").get())};
  Server().Answer(TRequests::Message, answer);
  fSession->EndSession(1);
  // Two requests: the one that fetched the message and the one from the handler. The pump is
  // needed because the handler does not run until the main thread processes the delivery.
  EXPECT_TRUE(PumpUntil([&] { return Server().Received(TRequests::Message).size() == 2; }));
  EXPECT_EQ(VarToInt64(Server().Received(TRequests::Message).back().Value("session")), 77);
}

TEST_F(SessionTest, AMessageWithoutSubscribersOrWithoutItsSessionIsDropped) {
  KS_NEEDS_TEST_SERVER();
  Login(*fSession);
  TCannedAnswer answer;
  answer.PushBefore = {TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "nobody").get())};
  Server().Answer(TRequests::Message, answer);
  fSession->EndSession(1);
  // Works off the queue until nothing is reported as done. The message is thus dealt with while
  // nobody is subscribed; if it were still queued, the late listener would receive it.
  while (CheckSynchronize(0)) {
  }
  TRef<TListener> late = MakeRef<TListener>();
  // A reference of its own, so that the dispatcher outlives the session released further down and
  // can be questioned afterwards.
  TRef<ISessionEventDispatcher> dispatcher = fSession->GetEventDispatcher();
  dispatcher->Subscribe(TRef<IInterface>(late.get()));
  CheckSynchronize(50);
  EXPECT_TRUE(late->Seen.empty());

  // Read while the session lives, delivered after it is gone: the dispatcher drops it.
  answer.PushBefore = {TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "too late").get())};
  Server().Answer(TRequests::Message, answer);
  fSession->EndSession(2);
  // The message has been read but the main thread has not run since, so its delivery is still
  // outstanding when the last reference goes. The delivery must cope with finding no session.
  fSession = nullptr;
  CheckSynchronize(50);
  EXPECT_TRUE(late->Seen.empty());
  EXPECT_GE(dispatcher->Subscribe(TRef<IInterface>(MakeRef<TListener>().get())), 0);
}

TEST_F(SessionTest, ADeliveryHoldsTheSessionWhileASubscriberDropsItsLastReference) {
  KS_NEEDS_TEST_SERVER();
  TRef<TListener> listener = MakeRef<TListener>();
  // A value no login hands out here, so a handler that never ran cannot look like a match.
  int64_t seenID = -1;
  listener->Then = [&](const TRef<ISession>& session, const TRef<IServerMessage>&) {
    // The order is the point: the test's reference goes first and the session is used after that.
    // It is then alive only through the reference the delivery holds, and without that the next
    // line would touch a destroyed object.
    fSession = nullptr;
    seenID = session->ID();
  };
  fSession->GetEventDispatcher()->Subscribe(TRef<IInterface>(listener.get()));
  Login(*fSession);
  // Read now, because after the delivery there is no session left to ask.
  const int64_t id = fSession->ID();
  TCannedAnswer answer;
  answer.PushBefore = {TRef<IServerMessage>(MakeRef<TServerMessage>(100002, "last").get())};
  Server().Answer(TRequests::Message, answer);
  fSession->EndSession(1);
  EXPECT_TRUE(PumpUntil([&] { return !listener->Seen.empty(); }));
  EXPECT_EQ(seenID, id);
  EXPECT_FALSE(fSession);
}

// ---- secrets -------------------------------------------------------------------------------

TEST_F(SessionTest, NoSecretReachesTheLogsAnErrorTextOrTheDiagnosticsHook) {
  KS_NEEDS_TEST_SERVER();
  const TLogLevels levels = TLog::LogLevel();
  // The levels are opened up to operations and information, so that as much as possible is written
  // and searched, and put back afterwards for the other tests.
  TLog::SetLogLevel({llError, llOperation, llInfo});
  // Two forms are looked for, the plain one and the one passed to the login. Finding either in any
  // collected text fails the test.
  const std::string plain = "secret of u1";
  const std::string scrambled = fTarget->Password();
  TRef<TRecordingDiagnostics> hook = MakeRef<TRecordingDiagnostics>();
  fSession->SetDiagnostics(TRef<ISessionDiagnostics>(hook.get()));
  std::vector<std::string> errors;
  // The texts are kept in the order of the calls, so errors[0] belongs to the refused relogin
  // below.
  auto keepError = [&](const std::function<void()>& call) { errors.push_back(ErrorOf(call)); };

  Login(*fSession);
  fTarget->CutConnections();
  fSession->EndSession(1);  // a relogin carries the password again
  TCannedAnswer refused;
  refused.Results = {{"loginSuccess", Variant(false)}};
  // From here on come the failing paths, each of which builds an error while the password is at
  // hand: a refused relogin, a login answered with a server error, an address nobody answers at
  // and one that does not parse.
  Server().Answer(TRequests::Login, refused);
  fTarget->CutConnections();
  keepError([&] { fSession->EndSession(2); });
  TCannedAnswer failed;
  failed.Error = EServerError("TServerSession", "Login", 0, esError, "Login of 'u1' failed").Data()->Text();
  Server().Answer(TRequests::Login, failed);
  keepError([&] { Login(*fSession); });
  keepError([&] { fSession->GranteeLogin("127.0.0.1:1", "u1", scrambled, "c", "u", "kes.trova.cmd"); });
  keepError([&] { fSession->GranteeLogin("127.0.0.1:x", "u1", scrambled, "c", "u", "kes.trova.cmd"); });
  TLog::SetLogLevel(levels);
  // Writes out what is still held in memory. Without it the search below could miss the latest
  // lines.
  Log()->Save();

  std::vector<std::string> texts = errors;
  for (const std::string& t : hook->Texts()) texts.push_back(t);
  std::error_code ec;
  // With the error code form a missing directory gives an empty walk instead of an exception.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Environment().LogDir(), ec))
    if (entry.is_regular_file()) texts.push_back(test::ReadFile(entry.path().string()));
  // Keeps the search from passing for want of texts. The first login, the relogin and the message
  // after it make three exchanges, each with one text sent and one received, hence six.
  ASSERT_GE(hook->Names().size(), 6u);
  bool masked = false;
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(plain), std::string::npos) << text;
    EXPECT_EQ(text.find(scrambled), std::string::npos) << text;
    // Shows that the password field did turn up and was masked. Without this the test would also
    // pass if the logins had not been recorded at all.
    if (text.find("\"PWD\": \"****\"") != std::string::npos) masked = true;
  }
  EXPECT_TRUE(masked);
  EXPECT_EQ(errors[0], "User 'u1' does not egsist in the system or is deactivated");
}

}  // namespace
}  // namespace kestrova
