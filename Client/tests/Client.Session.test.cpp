// Client.Session.test.cpp - the session's lifetime, login, logout and relogin, the folders a
// login makes, versions, server information, localization logging, error reports, server
// messages and the transaction scope, against the recording fake of the connection.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "Common.Cache.h"
#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.Crypto.h"
#include "SessionTestSupport.h"

namespace kestrova::test {
namespace {

using ::testing::ElementsAre;
using A = TFakeRecordingSession;

// ---------------------------------------------------------------------------------------------
// Login

TEST_F(SessionTest, RefusedLoginReturnsFalseAndLeavesNothing) {
  // An accepted login needs a user set with at least one row. Both cases below fall short of that,
  // one with no result sets at all and one with a user set that has columns but no rows. The
  // session must treat them alike: false, no user, no password kept, no folder made.
  struct TCase {
    const char* Name;
    std::vector<TRef<IData>> Answer;
  };
  const std::vector<TCase> cases = {
      {"no result sets", {}},
      {"a user set without rows", {Set({"ID", "NAME"}, {}), GroupSet({})}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The fake is shared by the cases, so its recorded calls are cleared first. Otherwise the
    // exact list compared at the end of the round would still hold the calls of the round before.
    fFake->Calls.clear();
    fFake->LoginResult = c.Answer;
    // The folder trees are taken before the session exists, so anything made by its construction
    // or by the refused login would show up as a difference.
    const std::vector<std::string> homeBefore = Tree(Home()), appDataBefore = Tree(AppData());
    auto session = NewSession();
    EXPECT_FALSE(session->Login("node.example", "anna", "s3cret!", "kes.trova.dk", true));
    EXPECT_EQ(session->GetLoggedUser(), nullptr);
    EXPECT_FALSE(session->IsLoggedIn());
    EXPECT_EQ(session->LoginPassword(), "");
    EXPECT_EQ(Tree(Home()), homeBefore);
    EXPECT_EQ(Tree(AppData()), appDataBefore);
    // Nobody was logged in, so this logout must send nothing. The list below therefore ends with
    // the login itself and holds no GranteeLogOut, and no server information was asked for either.
    session->Logout();
    EXPECT_THAT(fFake->Operations(), ElementsAre("GranteeLogin"));
  }
}

TEST_F(SessionTest, LoginSendsTheScrambledPasswordAndTheComputer) {
  Accept(UserSet(kUserID, "anna"));
  auto session = NewSession();
  ASSERT_TRUE(session->Login("node.example", "anna", "s3cret!", "kes.trova.dk", false));
  const A::TCall login = fFake->LastOf("GranteeLogin");
  ASSERT_EQ(login.Args.size(), 6u);
  EXPECT_EQ(login.Args[0], A::Arg("node.example"));
  EXPECT_EQ(login.Args[1], A::Arg("anna"));
  // A recorded string argument starts with the mark "s:". Searching backwards from position 0 is a
  // prefix test, and substr(2) takes the mark off, since the scrambled password begins after it.
  ASSERT_EQ(login.Args[2].rfind("s:", 0), 0u);
  EXPECT_EQ(DecryptPassword(login.Args[2].substr(2)), "s3cret!");
  EXPECT_EQ(login.Args[3], A::Arg(Environment().Computer()));
  EXPECT_EQ(login.Args[4], A::Arg(""));
  EXPECT_EQ(login.Args[5], A::Arg("kes.trova.dk"));
  // The plain password is looked for in the arguments of all recorded calls, not just the login,
  // so a later request that carried it along would fail here too, named by its operation.
  for (const A::TCall& call : fFake->Calls) {
    for (const std::string& arg : call.Args) EXPECT_EQ(arg.find("s3cret!"), std::string::npos) << call.Operation;
  }
  // The server time is asked and the information fetched once, in that order, before anything else.
  EXPECT_THAT(fFake->Operations(), ElementsAre("GranteeLogin", "ServerTime", "ServerInfo"));
  // The session itself keeps the host and the plain password, because a relogin has to send them
  // again.
  EXPECT_EQ(session->LoginHost(), "node.example");
  EXPECT_EQ(session->LoginPassword(), "s3cret!");
  ASSERT_NE(session->GetLoggedUser(), nullptr);
  EXPECT_EQ(session->GetLoggedUser()->GetID(), kUserID);
  EXPECT_EQ(session->GetLoggedUser()->GetName(), "anna");
}

// The folders of a login, by client kind, developer-mode argument and membership of the
// developers group: the cache root, where the applications and classes lie, the language.
TEST_F(SessionTest, LoginFoldersFollowKindAndDeveloperMode) {
  // Developer mode needs both halves: the argument asks for it and the membership grants it. A
  // desktop login with the argument but without the group stays an ordinary one, and so does a
  // member's login without the argument.
  struct TCase {
    const char* Name;
    const char* Kind;
    bool DeveloperArgument;
    bool Developer;  // member of the developers group
    bool ExpectDeveloperMode;
    const char* CacheNode;  // the node folder below the home directory
    bool AppsUnderAppData;
    const char* Language;
  };
  // The cases hold bare pointers into these two strings, so the strings must live as long as the
  // table does.
  const std::string dk(EnvApplicationType::ApplicationDesktop), cmd(EnvApplicationType::ApplicationCommand);
  const std::vector<TCase> cases = {
      {"runner", cmd.c_str(), false, false, false, "", false, "de-DE"},
      {"runner of a developer", cmd.c_str(), true, true, true, "", false, "en-US"},
      {"desktop", dk.c_str(), false, true, false, "", true, "de-DE"},
      {"developer login of a non-member", dk.c_str(), true, false, false, "", true, "de-DE"},
      {"developer login of a member", dk.c_str(), true, true, true, "-dev", false, "en-US"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Every user gets one group that is not the developers group. A session that took any
    // membership for developer rights would fail the cases with Developer false.
    std::vector<std::string> groups = {"0000000000000000000000000000000E"};
    if (c.Developer) groups.push_back(TSessionUser::kDevelopersGroupID);
    Accept(UserSet(kUserID, "anna", "de-DE"), groups);
    auto session = NewSession();
    ASSERT_TRUE(session->Login("node.example", "anna", "pw", c.Kind, c.DeveloperArgument));
    EXPECT_EQ(session->IsDeveloperMode(), c.ExpectDeveloperMode);
    // CacheNode is a suffix of the node folder. A desktop login in developer mode gets Home() +
    // kNodeFolder + "-dev/" + kUserID + "/", which keeps its files apart from those of an ordinary
    // desktop login. The runner has no suffix, with or without developer mode.
    const std::string cacheRoot = Home() + kNodeFolder + c.CacheNode + "/" + kUserID + "/";
    // Just the ordinary desktop login puts applications and classes under the application data
    // folder. For the runner and for developer mode they lie below the cache root, so appsBase
    // equals cacheRoot there.
    const std::string appsBase = c.AppsUnderAppData ? AppData() + kNodeFolder + "/" + kUserID + "/" : cacheRoot;
    EXPECT_EQ(session->CacheRootDir(), cacheRoot);
    EXPECT_EQ(session->AppsRootDir(), appsBase + "Apps/");
    EXPECT_EQ(session->ClassRootDir(), appsBase + "Classes/");
    // The environment holds the same three roots for the whole process, so they are compared with
    // the session's own values to show that the login published them.
    EXPECT_EQ(Environment().CacheRootDir(), cacheRoot);
    EXPECT_EQ(Environment().AppsRootDir(), appsBase + "Apps/");
    EXPECT_EQ(Environment().ClassRootDir(), appsBase + "Classes/");
    // Only the application and class roots are made, every folder private to the user.
    for (const std::string& dir : {appsBase + "Apps", appsBase + "Classes", appsBase, appsBase + ".."}) {
      // appsBase ends with the user's folder, so ".." resolves to the node folder above it. The
      // loop thus covers both new roots and the two parents that had to be made on the way. A
      // parent open to others would defeat the private mode of the folders inside it.
      EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
      EXPECT_EQ(Mode(dir), 0700u) << dir;
    }
    // The user's own language is de-DE in all five cases. Developer mode overrides it with en-US,
    // and the environment must follow the session in both situations.
    EXPECT_EQ(session->GetLanguage(), c.Language);
    EXPECT_EQ(Environment().ApplicationLanguage(), c.Language);
  }
}

// The runner's applications and classes lie below its cache root: cleaning the cache leaves them.
TEST_F(SessionTest, TheLoginsApplicationAndClassRootsAreKeptFromCacheCleaning) {
  Accept(UserSet(kUserID, "anna"));
  auto session = NewSession();
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  const std::string other = session->CacheRootDir();
  // One file goes into each of the two protected roots and one directly into the cache root. The
  // last one is the control: it shows that the cleaning further down really ran.
  for (const std::string& dir : {session->AppsRootDir(), session->ClassRootDir(), other})
    std::ofstream(dir + "copy.bin") << "bytes";
  // Naming a protected root directly must be refused with false. The file check is needed as well,
  // since a false answer alone would not show that nothing was deleted on the way.
  for (const std::string& root : {session->ClassRootDir(), session->AppsRootDir()}) {
    EXPECT_FALSE(Cache().ClearCacheDirectories(root, true)) << root;
    EXPECT_TRUE(std::filesystem::exists(root + "copy.bin")) << root;
  }
  // This time the cleaning starts at the parent, so it meets the two protected roots while walking
  // down. It has to skip them and still delete the loose file beside them.
  Cache().ClearCacheDirectories(session->CacheRootDir(), true);
  EXPECT_TRUE(std::filesystem::exists(session->AppsRootDir() + "copy.bin"));
  EXPECT_TRUE(std::filesystem::exists(session->ClassRootDir() + "copy.bin"));
  EXPECT_FALSE(std::filesystem::exists(other + "copy.bin")) << "the rest of the cache is cleaned";
}

TEST_F(SessionTest, AUserWithoutLanguageTakesTheEnvironmentsOne) {
  // The empty third argument is the user's language. An empty value counts as not set, so the
  // session falls back to the environment's language instead of storing an empty one.
  Accept(UserSet(kUserID, "anna", ""));
  auto session = NewSession();
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", false));
  EXPECT_EQ(session->GetLanguage(), "fr-FR");
}

// The node folder comes from the node's identifier and the address the connection reached,
// never from the system name; two nodes both called "Kestrova" and two users of one account
// get folders of their own, and no name of the server's leads outside the cache root.
TEST_F(SessionTest, NodeAndUserFoldersAreNamedFromCheckedIdentities) {
  // The login host is "node.example" in all cases while the expected folder changes with Address,
  // so the folder follows what the connection reports and not what the user typed. Characters such
  // as slashes, colons and brackets become underscores while dots stay: "[::1]:8090" turns into
  // "___1__8090". An identifier that does not pass the check is dropped, and the address stands
  // alone without the "@".
  struct TCase {
    const char* Name;
    std::string SystemID;
    std::string Address;
    std::string UserID;
    std::string NodeFolder;
  };
  const std::vector<TCase> cases = {
      {"identifier and address", kSystemID, kAddress, kUserID, kNodeFolder},
      {"another node of the same name", "FFEEDDCCBBAA99887766554433221100", kAddress, kUserID,
       "FFEEDDCCBBAA99887766554433221100@node.example_8090"},
      {"another user", kSystemID, kAddress, kOtherUserID, kNodeFolder},
      {"no identifier", "", kAddress, kUserID, "node.example_8090"},
      {"an identifier that is no identifier", "../../etc", "10.0.0.1:8090", kUserID, "10.0.0.1_8090"},
      {"an address with separators", kSystemID, "../../x/y:1", kUserID, std::string(kSystemID) + "@.._.._x_y_1"},
      {"an IPv6 address", "", "[::1]:8090", kUserID, "___1__8090"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fFake->SystemName = c.Address;
    // The system name is a path in every case. It must not appear in any expected folder, yet
    // GetSystemName has to hand it out unchanged, because it is a display text and not a file
    // name.
    fFake->Info = Info({{"serverVersion", Variant(std::string("1.3.18"))},
                        {"systemId", Variant(c.SystemID)},
                        {"systemName", Variant(std::string("../.."))}});
    Accept(UserSet(c.UserID, "anna"));
    auto session = NewSession();
    ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
    EXPECT_EQ(session->CacheRootDir(), Home() + c.NodeFolder + "/" + c.UserID + "/");
    EXPECT_EQ(session->GetSystemName(), "../..");
  }
}

// Folders that would leave their root, and a user identifier that is none, refuse the login,
// which the node then forgets.
TEST_F(SessionTest, UnsafeFolderNamesRefuseTheLogin) {
  struct TCase {
    const char* Name;
    std::string Address;
    std::string UserID;
  };
  const std::vector<TCase> cases = {
      {"a user identifier that is a path", kAddress, "../../../../tmp/x"},
      {"an empty user identifier", kAddress, ""},
      {"an address that is a parent folder", "..", kUserID},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fFake->Calls.clear();
    fFake->SystemName = c.Address;
    // No systemId is given, so the node folder consists of the address alone. The third case
    // depends on this: with an identifier in front, the address ".." would become part of an
    // ordinary folder name and would not lead anywhere.
    fFake->Info = Info({{"serverVersion", Variant(std::string("1.3.18"))}});
    Accept(UserSet(c.UserID, "anna"));
    // The whole test root is recorded here, not just the home folder, because a path that escapes
    // would leave its traces outside the home folder.
    const std::vector<std::string> before = Tree(fRoot.Path());
    auto session = NewSession();
    EXPECT_ANY_THROW(session->Login("", "anna", "pw", "kes.trova.cmd", false));
    EXPECT_FALSE(session->IsLoggedIn());
    // By the time the folders are checked the node has already accepted the user. One logout must
    // therefore reach it, or the node would keep a login that the client no longer knows.
    EXPECT_EQ(fFake->CountOf("GranteeLogOut"), 1);
    EXPECT_EQ(Tree(fRoot.Path()), before);
  }
}

TEST_F(SessionTest, AFolderThatCannotBeMadeRefusesTheLoginAndLogsOutOnTheNode) {
  // A file where the node folder should be.
  std::ofstream(Home() + kNodeFolder) << "in the way";
  Accept(UserSet(kUserID, "anna"));
  auto session = NewSession();
  try {
    session->Login("node.example", "anna", "pw", "kes.trova.cmd", false);
    // FAIL leaves the test at once, which suits a single case. The loops in other tests use
    // ADD_FAILURE instead, so that the remaining cases still run.
    FAIL() << "the login went through";
  } catch (const EClientError& e) {
    // The message names the node folder, the first one that could not be made, and not the deeper
    // user folder the login was aiming for.
    EXPECT_EQ(std::string(e.what()), "Cannot create the folder " + Home() + kNodeFolder);
  }
  EXPECT_FALSE(session->IsLoggedIn());
  EXPECT_EQ(fFake->CountOf("GranteeLogOut"), 1);
  EXPECT_EQ(session->LoginPassword(), "");
}

// A clone logging in as someone else keeps its folders to itself: the process's directories
// stay those of the session it was cloned from.
TEST_F(SessionTest, ACloneLoginDoesNotMoveTheProcessDirectories) {
  // The main session is built from a creator because a clone needs a connection of its own, and
  // the creator is what supplies it. The connections are collected in fMade in the order they were
  // made, so index 0 belongs to this session and index 1 to its clone.
  TSession main(Creator(), Reporter());
  Accept(UserSet(kUserID, "anna"));
  ASSERT_TRUE(main.Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  // These are copies of the process-wide values taken before the clone logs in, so that a later
  // change of the environment can be noticed.
  const std::string apps = Environment().AppsRootDir(), classes = Environment().ClassRootDir();

  std::unique_ptr<TSession> clone = main.Clone();
  ASSERT_EQ(fMade.size(), 2u);
  // The clone talks to its own connection, so its answer has to be set there; the answer prepared
  // for the main session does not reach it.
  fMade[1]->LoginResult = {UserSet(kOtherUserID, "bert"), GroupSet({})};
  // The clone logs in as a desktop while the main session is a runner. Their roots lie in
  // different places, so a clone that moved the process directories could not go unnoticed.
  ASSERT_TRUE(clone->Login("node.example", "bert", "pw2", "kes.trova.dk", false));
  EXPECT_EQ(Environment().AppsRootDir(), apps);
  EXPECT_EQ(Environment().ClassRootDir(), classes);
  EXPECT_EQ(Environment().CacheRootDir(), main.CacheRootDir());
  EXPECT_EQ(clone->AppsRootDir(), AppData() + kNodeFolder + "/" + kOtherUserID + "/Apps/");
  EXPECT_TRUE(std::filesystem::is_directory(clone->AppsRootDir()));
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST_F(SessionTest, VersionChecks) {
  // The type says how the installed version relates to the one asked about. With client 1.3.18,
  // asking for 1.3.19 with vctSmaller is true because 1.3.18 is the smaller one. Parts are
  // compared from the left, so 1.3.18 is greater than 1.2.99 although 18 is less than 99.
  struct TCase {
    bool Server;  // CheckServerVersion against ServerVersion, else CheckVersion against the client's
    const char* ServerVersion;
    int32_t Major, Minor, Release;
    TDataRecordVersionCheckType Type;
    bool Expected;
  };
  // A value that is none of the five types used in the table. The check must answer false for it
  // even when the two versions are equal, as the last client row and the last server row show.
  const auto other = static_cast<TDataRecordVersionCheckType>(7);
  const std::vector<TCase> cases = {
      {false, "", 1, 3, 18, vctExact, true},
      {false, "", 1, 3, 17, vctExact, false},
      {false, "", 1, 3, 19, vctSmaller, true},
      {false, "", 1, 3, 18, vctSmaller, false},
      {false, "", 1, 3, 18, vctExactAndSmaller, true},
      {false, "", 2, 0, 0, vctExactAndSmaller, true},
      {false, "", 1, 2, 99, vctGreater, true},
      {false, "", 1, 3, 18, vctGreater, false},
      {false, "", 1, 3, 18, vctExactAndGreater, true},
      {false, "", 1, 4, 0, vctExactAndGreater, false},
      {false, "", 1, 3, 18, other, false},
      {true, "1.3.18", 1, 3, 18, vctExact, true},
      {true, "1.4.2", 1, 3, 18, vctGreater, true},
      {true, "1.4.2", 1, 3, 18, vctSmaller, false},
      {true, "0.9.1", 1, 3, 18, vctExactAndSmaller, true},
      {true, "1.3.18.7", 1, 3, 18, vctExact, true},
      {true, "1.x.18", 1, 3, 18, vctExactAndGreater, false},
      {true, "1.3", 1, 3, 0, vctExactAndGreater, false},
      {true, "", 0, 0, 0, vctExactAndGreater, false},
      {true, "1.3.18", 1, 3, 18, other, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.Server ? "server " : "client ") + c.ServerVersion + " vs " + std::to_string(c.Major) +
                 "." + std::to_string(c.Minor) + "." + std::to_string(c.Release) + " type " + std::to_string(c.Type));
    fFake->Info = Info({{"serverVersion", Variant(std::string(c.ServerVersion))}});
    // A session keeps the server information once it has fetched it, so each case needs a fresh
    // session to see the version that was just set.
    auto session = NewSession();
    const bool result = c.Server ? session->CheckServerVersion(c.Major, c.Minor, c.Release, c.Type)
                                 : session->CheckVersion(c.Major, c.Minor, c.Release, c.Type);
    EXPECT_EQ(result, c.Expected);
  }
}

// Major and minor must match the client's, while the release may differ. Against client 1.3.18 the
// server 1.3.5 passes, but 1.4.18 and 2.3.18 do not, although their release is the same as the
// client's. A version that is absent or has a single part counts as unsupported.
TEST_F(SessionTest, AServerOfAnotherMinorVersionRefusesTheLogin) {
  struct TCase {
    const char* Name;
    bool HasVersion;
    const char* Version;
    bool Supported;
  };
  const std::vector<TCase> cases = {
      {"1.3.5", true, "1.3.5", true}, {"1.4.18", true, "1.4.18", false}, {"2.3.18", true, "2.3.18", false},
      {"absent", false, "", false},   {"one part", true, "1", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fFake->Calls.clear();
    fFake->Info = c.HasVersion ? Info({{"serverVersion", Variant(std::string(c.Version))}}) : Info({});
    Accept(UserSet(kUserID, "anna"));
    const std::vector<std::string> before = Tree(fRoot.Path());
    auto session = NewSession();
    // The silent check gives its verdict as a plain result, and it works before any login. The
    // same verdict then has to decide the login, which raises an error instead of returning false.
    EXPECT_EQ(session->CheckServerSupportSilent(), c.Supported);
    if (c.Supported) {
      EXPECT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
      continue;
    }
    try {
      session->Login("node.example", "anna", "pw", "kes.trova.cmd", false);
      ADD_FAILURE() << "the login went through";
    } catch (const EClientError& e) {
      EXPECT_EQ(
          std::string(e.what()),
          std::string("Client application 1.3.18 reuires server version 1.3. Current server version ") + c.Version);
      // The error carries more than its text: callers can tell this refusal by its method, code
      // and severity, so these are checked as part of the contract.
      EXPECT_EQ(e.Method(), "CheckServerSupport");
      EXPECT_EQ(e.ErrorCode(), "-1");
      EXPECT_EQ(e.Severity(), esError);
    }
    EXPECT_FALSE(session->IsLoggedIn());
    // The node accepted the user: it is told the login did not go through.
    EXPECT_EQ(fFake->CountOf("GranteeLogOut"), 1);
    EXPECT_EQ(Tree(fRoot.Path()), before);
  }
}

// ---------------------------------------------------------------------------------------------
// Server information

TEST_F(SessionTest, ServerInformationIsFetchedOncePerLoginAndDroppedAtLogout) {
  // The login needs the information itself, for the version check and the node folder. The five
  // getters that follow must be answered from that same copy, which is why the count is still 1
  // after them.
  fFake->Info = Info({{"serverVersion", Variant(std::string("1.3.18"))},
                      {"serverHost", Variant(std::string("node-1"))},
                      {"serverHasCommand", Variant(true)},
                      {"systemId", Variant(std::string(kSystemID))},
                      {"SystemVersion", Variant(std::string("7"))}});
  Accept(UserSet(kUserID, "anna"));
  auto session = NewSession();
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  EXPECT_EQ(session->GetServerHost(), "node-1");
  EXPECT_EQ(session->GetSystemId(), kSystemID);
  EXPECT_TRUE(session->GetServerHasCommand());
  EXPECT_EQ(session->GetSystemVersion(), "7");
  EXPECT_EQ(session->GetServerInfoVersion(), "1.3.18");
  EXPECT_EQ(fFake->CountOf("ServerInfo"), 1);
  session->Logout();
  // The information can be asked for without a login. Since the logout dropped the old copy, this
  // question fetches a new one and the count goes from 1 to 2.
  EXPECT_EQ(session->GetServerHost(), "node-1");
  EXPECT_EQ(fFake->CountOf("ServerInfo"), 2);
}

TEST_F(SessionTest, ServerInformationDefaults) {
  struct TCase {
    const char* Name;
    // A null reference stands for a connection that gives no information at all. The getters have
    // to treat it like an empty set of properties and answer with their defaults.
    TRef<INamedProperties> Info;
    const char* SystemName;
    bool HasCommand;
  };
  const std::vector<TCase> cases = {
      {"nothing", Info({}), "Kestrova", false},
      {"an empty name", Info({{"systemName", Variant(std::string())}}), "Kestrova", false},
      {"a name", Info({{"systemName", Variant(std::string("Archiv"))}, {"serverHasCommand", Variant(false)}}), "Archiv",
       false},
      {"no information at all", nullptr, "Kestrova", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fFake->Info = c.Info;
    auto session = NewSession();
    // A missing name and an empty name both lead to the default. The texts without a default come
    // back empty, and a missing flag reads as false.
    EXPECT_EQ(session->GetSystemName(), c.SystemName);
    EXPECT_EQ(session->GetServerHasCommand(), c.HasCommand);
    EXPECT_EQ(session->GetServerHost(), "");
    EXPECT_EQ(session->GetServerInfoVersion(), "");
  }
}

TEST_F(SessionTest, ConnectionAccessors) {
  auto grantee = MakeRef<TFakeGrantee>(kUserID, "anna");
  grantee->ApplicationType = "kes.trova.cmd";
  fFake->LoggedGrantee = grantee;
  // This number has an exact binary form, so it can be compared with EXPECT_EQ without a
  // tolerance.
  fFake->Now = 45000.5;
  auto session = NewSession();
  EXPECT_EQ(session->GetApplicationType(), "kes.trova.cmd");
  EXPECT_EQ(session->GetServerTime(), 45000.5);
  EXPECT_EQ(session->GetSystem(), kAddress);
  // The cast turns the fake's pointer into its ISession part first, so that two addresses of the
  // same base are compared.
  EXPECT_EQ(session->GetOp().get(), static_cast<ISession*>(fFake.get()));
  // Without a logged grantee on the connection the application type is empty; the session must not
  // reach through the null reference.
  fFake->LoggedGrantee = nullptr;
  EXPECT_EQ(session->GetApplicationType(), "");
}

// A connection that is a client session as well. The ordinary recording fake does not implement
// IClientSession, so the two together cover both answers to the question whether a connection can
// tell about its security and its refusals.
class TSecureFake : public TFakeRecordingSession, public IClientSession {
public:
  bool Secure = true;
  std::string Refusal;
  bool IsSecureConnection() override { return Secure; }
  std::string LoginRefusal() override { return Refusal; }
};

TEST_F(SessionTest, ARefusedLoginKeepsTheConnectionsReasonUntilTheNextLogin) {
  TRef<TSecureFake> fake = MakeRef<TSecureFake>();
  fake->SystemName = kAddress;
  fake->Info = Info({{"serverVersion", Variant(std::string("1.3.18"))}, {"systemId", Variant(std::string(kSystemID))}});
  fake->LoggedGrantee = MakeRef<TFakeGrantee>(kUserID, "anna");
  fake->Refusal = "the node's one text";
  // The cast fixes the way to ISession: it goes through the recording fake. This session stands on
  // a connection of its own, so what the test sets on fFake later does not touch it.
  TSession session(TRef<ISession>(static_cast<TFakeRecordingSession*>(fake.get())), nullptr);
  // Before the first login there is no refusal to report, so the text is empty and not the general
  // one.
  EXPECT_EQ(session.LoginRefusal(), "");
  EXPECT_FALSE(session.Login("node.example", "anna", "wrong", "kes.trova.cmd", false));
  EXPECT_EQ(session.LoginRefusal(), "the node's one text");
  // A connection that gives no reason, and one that is no client session, leave the general text.
  fake->Refusal.clear();
  EXPECT_FALSE(session.Login("node.example", "anna", "wrong", "kes.trova.cmd", false));
  EXPECT_EQ(session.LoginRefusal(), "The server refused the login");
  // The ordinary fake cannot be asked for a reason, so the session falls back to the same general
  // text as for an empty reason.
  fFake->LoginResult = {};
  auto plain = NewSession();
  EXPECT_FALSE(plain->Login("node.example", "anna", "wrong", "kes.trova.cmd", false));
  EXPECT_EQ(plain->LoginRefusal(), "The server refused the login");
  // An accepted login has nothing to say.
  fake->Refusal = "the node's one text";
  // The reason is still set on the connection when the login succeeds. The session must clear its
  // own text and not pick up the connection's.
  fake->LoginResult = {UserSet(kUserID, "anna"), GroupSet({})};
  ASSERT_TRUE(session.Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  EXPECT_EQ(session.LoginRefusal(), "");
}

TEST_F(SessionTest, SecureConnectionIsAskedOfAClientSession) {
  // A connection that is no client session cannot vouch for itself, so the answer is false, the
  // cautious one.
  EXPECT_FALSE(NewSession()->IsSecureConnection());
  for (bool secure : {true, false}) {
    TRef<TSecureFake> fake = MakeRef<TSecureFake>();
    fake->Secure = secure;
    TSession session(TRef<ISession>(static_cast<TFakeRecordingSession*>(fake.get())), nullptr);
    EXPECT_EQ(session.IsSecureConnection(), secure);
  }
}

// ---------------------------------------------------------------------------------------------
// Logout, relogin, destruction

// A counted object that writes its end into a log.
class TTracked : public TInterfacedObject {
public:
  // The log is held by reference, so it must outlive every tracked object. The test that uses this
  // class declares its log before the session that holds the objects.
  TTracked(std::vector<std::string>& log, std::string name) : fLog(log), fName(std::move(name)) {}
  ~TTracked() override { fLog.push_back("~" + fName); }

private:
  std::vector<std::string>& fLog;
  std::string fName;
};

TEST_F(SessionTest, LogoutReleasesEverythingBeforeTheServerHearsOfIt) {
  std::vector<std::string> log;
  auto session = NewSession();
  // The callback runs while the operation is being sent, so it can look at the session in the
  // middle of its logout. That is the one moment at which the order of release and notice can be
  // observed.
  fFake->OnCall = [&](const std::string& operation) {
    log.push_back(operation);
    if (operation == "GranteeLogOut") {
      EXPECT_EQ(session->GetLoggedUser(), nullptr);
      EXPECT_NE(session->GetServerInfo(), nullptr) << "the server information goes after the logout";
    }
  };
  Accept(UserSet(kUserID, "anna"));
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  // The operations of the login are dropped from the log, so that what follows is the logout
  // alone.
  log.clear();
  std::vector<std::string> expected;
  // Every slot of the session's cache is filled, so a slot added later is covered without changing
  // the test. The session ends up with the sole reference, hence releasing a slot destroys its
  // object and writes "~list0", "~list1" and so on. The expected log has them in slot order,
  // followed by the logout.
  for (size_t i = 0; i < static_cast<size_t>(TSessionCache::Count_); ++i) {
    const std::string name = "list" + std::to_string(i);
    session->SetCached(static_cast<TSessionCache>(i), MakeRef<TTracked>(log, name));
    expected.push_back("~" + name);
  }
  expected.push_back("GranteeLogOut");
  session->Logout();
  EXPECT_EQ(log, expected);
  EXPECT_EQ(session->Cached(TSessionCache::Grantees), nullptr);
  // The information was dropped: the next question fetches it again.
  const int fetched = fFake->CountOf("ServerInfo");
  session->GetSystemName();
  EXPECT_EQ(fFake->CountOf("ServerInfo"), fetched + 1);
  // A second logout has nobody to log out.
  session->Logout();
  EXPECT_EQ(fFake->CountOf("GranteeLogOut"), 1);
}

TEST_F(SessionTest, ALogoutThatFailsOnTheServerStillForgetsTheLogin) {
  Accept(UserSet(kUserID, "anna"));
  auto session = NewSession();
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  session->GetServerInfo();
  // The fake raises the stored exception when the named operation is called. The error must reach
  // the caller, but the login, the password and the server information have to be gone all the
  // same, or the session would go on believing in a login that it tried to end.
  fFake->Failures["GranteeLogOut"] =
      std::make_exception_ptr(EServerError("TServerSession", "Logout", -1, esError, "gone"));
  EXPECT_THROW(session->Logout(), EServerError);
  EXPECT_FALSE(session->IsLoggedIn());
  EXPECT_EQ(session->LoginPassword(), "");
  const int fetched = fFake->CountOf("ServerInfo");
  session->GetServerInfo();
  EXPECT_EQ(fFake->CountOf("ServerInfo"), fetched + 1);
  // With the failure removed, a second logout from the destructor would go through quietly. The
  // count below is then what shows that none was sent; the failed call is the one counted.
  fFake->Failures.clear();
  session.reset();  // nothing more to log out; nothing raises
  EXPECT_EQ(fFake->CountOf("GranteeLogOut"), 1);
}

TEST_F(SessionTest, DestructionLogsOutAndUnsubscribes) {
  {
    auto session = NewSession();
    // The session subscribes to the dispatcher when it is built, not at login. Its destructor has
    // to take the subscription back, or the dispatcher would later call an object that no longer
    // exists.
    ASSERT_EQ(fFake->Dispatcher->Listeners().size(), 1u);
    Accept(UserSet(kUserID, "anna"));
    ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  }
  EXPECT_EQ(fFake->CountOf("GranteeLogOut"), 1);
  EXPECT_TRUE(fFake->Dispatcher->Listeners().empty());
  // A session that never logged in sends nothing when it goes.
  fFake->Calls.clear();
  // The temporary is destroyed at once. Without a login the destructor has nothing to tell the
  // node, yet it still has to unsubscribe.
  NewSession().reset();
  EXPECT_TRUE(fFake->Calls.empty());
  EXPECT_TRUE(fFake->Dispatcher->Listeners().empty());
}

// A session clears the process's cache when it goes; a clone leaves it.
TEST_F(SessionTest, OnlyASessionThatIsNoCloneClearsTheCache) {
  auto main = std::make_unique<TSession>(Creator(), Reporter());
  Accept(UserSet(kUserID, "anna"));
  ASSERT_TRUE(main->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  const std::string cached = main->CacheRootDir() + "downloads/.part";
  std::filesystem::create_directories(main->CacheRootDir() + "downloads");
  std::ofstream(cached) << "x";
  // The cache belongs to the whole process. Its list file is remembered here and put back at the
  // end, with the cache switched off again, so that later tests do not work with this test's
  // folder.
  const std::string removalList = Cache().RemovalListFile();
  Cache().SetRemovalListFile(fRoot.Path() + "/cache.ini");
  Cache().SetEnabled(true);
  // The clone is destroyed first, while the main session still uses the cache. If the clone
  // cleared it, the file would be lost before the check that follows.
  main->Clone().reset();
  EXPECT_TRUE(std::filesystem::exists(cached));
  main.reset();
  EXPECT_FALSE(std::filesystem::exists(cached));
  Cache().SetEnabled(false);
  Cache().SetRemovalListFile(removalList);
}

TEST_F(SessionTest, ClonesOfClonesAreFreshAndLoggedOut) {
  TSession main(Creator(), Reporter());
  // The client object is handed on by address: the clones must point to this very object and not
  // to a copy of it.
  TObject client;
  main.SetClient(&client);
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  ASSERT_TRUE(main.Login("node.example", "anna", "pw", "kes.trova.dk", true));
  std::unique_ptr<TSession> clone = main.Clone();
  // A clone can be cloned in turn, so it must have received the creator as well. Developer mode
  // and the client travel along, while the login does not: each clone starts logged out on a
  // connection of its own.
  std::unique_ptr<TSession> cloneOfClone = clone->Clone();
  ASSERT_EQ(fMade.size(), 3u);
  for (TSession* s : {clone.get(), cloneOfClone.get()}) {
    EXPECT_TRUE(s->IsClone());
    EXPECT_FALSE(s->IsLoggedIn());
    EXPECT_TRUE(s->IsDeveloperMode());
    EXPECT_EQ(s->GetClient(), &client);
  }
  EXPECT_FALSE(main.IsClone());
  EXPECT_EQ(clone->GetOp().get(), static_cast<ISession*>(fMade[1].get()));
  EXPECT_EQ(cloneOfClone->GetOp().get(), static_cast<ISession*>(fMade[2].get()));
  fMade[2]->LoginResult = {UserSet(kOtherUserID, "bert"), GroupSet({})};
  EXPECT_TRUE(cloneOfClone->Login("node.example", "bert", "pw", "kes.trova.cmd", false));
  // The session made without a creator cannot be cloned.
  EXPECT_THROW(NewSession()->Clone(), EClientError);
}

TEST_F(SessionTest, ACreatorThatGivesNoSessionIsRefused) {
  // There are two ways to have no connection: a creator that returns a null reference, and an
  // empty creator that cannot be called. Both must fail in the constructor, so that no session
  // exists without a connection.
  EXPECT_THROW(TSession([] { return TRef<ISession>(); }, nullptr), EClientError);
  EXPECT_THROW(TSession(TSessionCreator(), nullptr), EClientError);
}

TEST_F(SessionTest, ReLoginLogsInAgainWithTheStoredLogin) {
  auto grantee = MakeRef<TFakeGrantee>(kUserID, "anna");
  grantee->ApplicationType = "kes.trova.dk";
  fFake->LoggedGrantee = grantee;
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  auto session = NewSession();
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  fFake->Calls.clear();
  EXPECT_TRUE(session->ReLogin());
  // A relogin is a logout followed by a full login, so the server time and information are asked
  // for again. The information of the old login must not be reused, because the node may have
  // changed in between.
  EXPECT_THAT(fFake->Operations(), ElementsAre("GranteeLogOut", "GranteeLogin", "ServerTime", "ServerInfo"));
  const A::TCall login = fFake->LastOf("GranteeLogin");
  EXPECT_EQ(login.Args[0], A::Arg("node.example"));
  EXPECT_EQ(login.Args[1], A::Arg("anna"));
  EXPECT_EQ(DecryptPassword(login.Args[2].substr(2)), "pw");
  EXPECT_EQ(login.Args[5], A::Arg("kes.trova.dk"));
  EXPECT_TRUE(session->IsDeveloperMode());
  EXPECT_EQ(session->LoginPassword(), "pw");

  // A node that cannot be told of the logout (it restarted and refuses the connection's own
  // relogin) keeps neither the relogin from being tried nor its answer from the caller.
  for (const bool accepted : {true, false}) {
    SCOPED_TRACE(accepted ? "accepted" : "refused");
    Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
    // Each round starts from an accepted login, so that the relogin has something stored to
    // repeat. This works because the failure and the refusal are set further down and the failures
    // are cleared at the end of the round.
    ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", true));
    fFake->Failures["GranteeLogOut"] = std::make_exception_ptr(
        EServerError("TServerSession", "GranteeLogin", -1, esError, "User 'anna' does not egsist in the system"));
    if (!accepted) fFake->LoginResult = {};
    fFake->Calls.clear();
    // The failed logout must not surface as an exception here. What the caller gets is the answer
    // to the login that follows it, true or false.
    EXPECT_EQ(session->ReLogin(), accepted);
    EXPECT_THAT(fFake->Operations(), ::testing::Contains("GranteeLogin"));
    EXPECT_EQ(session->IsLoggedIn(), accepted);
    fFake->Failures.clear();
  }
  // The refused round above left the session logged out, so it needs a fresh login before the next
  // refusal can be tried.
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", true));

  // Refused now (the password was changed meanwhile): false, and the password is forgotten.
  fFake->LoginResult = {};
  EXPECT_FALSE(session->ReLogin());
  EXPECT_FALSE(session->IsLoggedIn());
  EXPECT_EQ(session->LoginPassword(), "");
  // The host survives the refusal while the password does not, so a new login can still offer the
  // same host but has to ask for the password.
  EXPECT_EQ(session->LoginHost(), "node.example");
}

// The logged user's own new password, once the server accepted it, is the one a relogin gives;
// another grantee's, or one the server refused, changes nothing of it.
TEST_F(SessionTest, ReLoginGivesTheOwnPasswordTheServerLastAccepted) {
  // Change is run on a logged in session whose password is "pw". Kept is the password the session
  // must hold afterwards and send with the next relogin.
  struct TCase {
    const char* Name;
    std::function<void(TSession&)> Change;
    bool Refused;
    std::string Kept;
  };
  // With the identifier in small letters, the session has to ignore case as well when it decides
  // whether the change concerns its own user. Otherwise it would keep "pw" although the server
  // already expects "changed".
  const std::string own = LowerAscii(kUserID);  // the server compares identifiers ignoring case
  const std::vector<TCase> cases = {
      {"her own change", [&](TSession& s) { s.GranteeChangePassword(own, "changed", "pw"); }, false, "changed"},
      {"her own reset", [&](TSession& s) { s.GranteeResetPassword(kUserID, "reset"); }, false, "reset"},
      {"another's change", [&](TSession& s) { s.GranteeChangePassword(kOtherUserID, "other", "x"); }, false, "pw"},
      {"another's reset", [&](TSession& s) { s.GranteeResetPassword(kOtherUserID, "other"); }, false, "pw"},
      {"a refused change", [&](TSession& s) { s.GranteeChangePassword(kUserID, "refused", "bad"); }, true, "pw"},
      {"a refused reset", [&](TSession& s) { s.GranteeResetPassword(kUserID, "refused"); }, true, "pw"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The user is called root because resetting a password takes an administrator; for a plain
    // user the reset cases would end in the session before reaching the connection.
    Accept(UserSet(kUserID, "root"));
    auto session = NewSession();
    ASSERT_TRUE(session->Login("node.example", "root", "pw", "kes.trova.cmd", false));
    if (c.Refused) {
      // Both operations are made to fail, so one setup serves the refused change and the refused
      // reset. It is done after the login, and the error must come through to the caller.
      for (const char* operation : {"GranteeChangePassword", "GranteeResetPassword"})
        fFake->Failures[operation] = std::make_exception_ptr(EServerError("Old password does not match!"));
    }
    if (c.Refused) {
      EXPECT_THROW(c.Change(*session), EServerError);
    } else {
      c.Change(*session);
    }
    fFake->Failures.clear();
    EXPECT_EQ(session->LoginPassword(), c.Kept);
    ASSERT_TRUE(session->ReLogin());
    // The fake accepts any password, so a successful relogin alone proves little. The password
    // sent last is unscrambled to see which one the session really used: "changed" after her own
    // change, "pw" after another's.
    EXPECT_EQ(DecryptPassword(fFake->LastOf("GranteeLogin").Args[2].substr(2)), c.Kept);
  }
}

// ---------------------------------------------------------------------------------------------
// Localization logging, errors, server messages

TEST_F(SessionTest, LocalizationLoggingNeedsDeveloperModeWhileLoggedIn) {
  // While logged out the switch can be set freely, as there is no user whose rights could be
  // checked.
  auto session = NewSession();
  session->SetEnableLocalizationLogging(true);
  EXPECT_TRUE(session->EnableLocalizationLogging());

  Accept(UserSet(kUserID, "anna"));
  // Developer mode is asked for here, but the user is no member of the developers group. The login
  // therefore turns the switch off, and setting it again has no effect.
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  EXPECT_FALSE(session->EnableLocalizationLogging());
  session->SetEnableLocalizationLogging(true);
  EXPECT_FALSE(session->EnableLocalizationLogging());

  session->Logout();
  // The switch is set between logout and login, so the member's login shows the other side: it
  // leaves a setting alone that the user is entitled to.
  session->SetEnableLocalizationLogging(true);
  Accept(UserSet(kUserID, "anna"), {TSessionUser::kDevelopersGroupID});
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.dk", true));
  EXPECT_TRUE(session->EnableLocalizationLogging());
  session->SetEnableLocalizationLogging(false);
  EXPECT_FALSE(session->EnableLocalizationLogging());
  session->SetEnableLocalizationLogging(true);
  EXPECT_TRUE(session->EnableLocalizationLogging());
}

TEST_F(SessionTest, ErrorReportsReachTheCallback) {
  struct TCase {
    int32_t Kind;
    const char* Text;
    Variant Action;
    int32_t Depth;
  };
  const std::vector<TCase> cases = {
      {0, "Debugging...", Variant(), 0},
      {1, "Data class doesn't have JSName defined: X", Variant(), 5},
      {2, "node-twain module is missing – ünïcödé", Variant(std::string("retry")), 5},
  };
  auto session = NewSession();
  // The reports are collected in order by the callback given to the session, so they can be
  // compared with the cases by index. Texts beyond ASCII and an empty action have to arrive
  // unchanged.
  for (const TCase& c : cases) session->Error(c.Kind, c.Text, c.Action, c.Depth);
  ASSERT_EQ(fReports.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Text);
    EXPECT_EQ(fReports[i].Kind, cases[i].Kind);
    EXPECT_EQ(fReports[i].Text, cases[i].Text);
    EXPECT_TRUE(fReports[i].Action.Identical(cases[i].Action));
    EXPECT_EQ(fReports[i].Frames, 0);  // no script context: no frames
  }
}

TEST_F(SessionTest, ErrorReportsNeverRaise) {
  // Reporting an error must not cause another one. Two situations are tried: no callback at all,
  // where the report is dropped, and a callback that throws, where the session swallows the
  // exception.
  TSession silent(TRef<ISession>(fFake), nullptr);
  EXPECT_NO_THROW(silent.Error(2, "dropped"));
  TSession failing(TRef<ISession>(fFake), [](TErrorData&) { throw std::runtime_error("the host failed"); });
  EXPECT_NO_THROW(failing.Error(2, "reported"));
}

TEST_F(SessionTest, ServerMessagesGoToTheReceiverWhenOneIsSet) {
  auto session = NewSession();
  TRef<IServerMessage> message = MakeRef<TServerMessage>(100002, "hello");
  // With no receiver set the message is simply dropped. The dispatcher must not see an exception,
  // since the session is a listener from its construction on, before anyone had a chance to set a
  // receiver.
  EXPECT_NO_THROW(fFake->Dispatcher->DoServerMessage(message));
  std::vector<TRef<IServerMessage>> received;
  session->SetOnServerMessage([&](const TRef<IServerMessage>& m) { received.push_back(m); });
  fFake->Dispatcher->DoServerMessage(message);
  ASSERT_EQ(received.size(), 1u);
  // The references are compared, so the receiver must get the very message that was dispatched and
  // not a copy.
  EXPECT_EQ(received[0], message);
}

// ---------------------------------------------------------------------------------------------
// Administrator checks

TEST_F(SessionTest, AdministratorChecks) {
  struct TCase {
    const char* Name;
    std::string User;
    std::vector<std::string> Groups;
    bool Administrator;
  };
  // There are two ways to be an administrator: membership of the administrators group, or the name
  // root. The name is compared ignoring case, as "Root" here and "root" in the relogin test both
  // count. Being a developer gives no such right.
  const std::vector<TCase> cases = {
      {"a plain user", "anna", {"0000000000000000000000000000000E"}, false},
      {"a developer", "anna", {TSessionUser::kDevelopersGroupID}, false},
      {"a member of the administrators", "anna", {"0000000000000000000000000000000a"}, true},
      {"root", "Root", {}, true},
  };
  fFake->LocksResult = MakeRef<TRecordLockInfos>();
  fFake->LoggedUsersResult = MakeRef<TLoggedUsers>();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Accept(UserSet(kUserID, c.User), c.Groups);
    auto session = NewSession();
    ASSERT_TRUE(session->Login("node.example", c.User, "pw", "kes.trova.cmd", false));
    // The calls of the login are removed, so the lists checked below hold nothing but what the
    // administrator functions sent.
    fFake->Calls.clear();
    EXPECT_EQ(session->GetAdministrationUser() != nullptr, c.Administrator);
    // For anyone else the answer is null although the fake has a result ready, so the session
    // decides this itself and does not pass the question on.
    EXPECT_EQ(session->GetLockedRecords(), c.Administrator ? fFake->LocksResult : nullptr);
    EXPECT_EQ(session->GetLoggedUsers(), c.Administrator ? fFake->LoggedUsersResult : nullptr);
    if (c.Administrator) {
      session->GranteeResetPassword(kOtherUserID, "n3w-pass");
      const A::TCall reset = fFake->LastOf("GranteeResetPassword");
      ASSERT_EQ(reset.Args.size(), 2u);
      EXPECT_EQ(reset.Args[0], A::Arg(kOtherUserID));
      EXPECT_EQ(DecryptPassword(reset.Args[1].substr(2)), "n3w-pass");
      EXPECT_THAT(fFake->Operations(), ElementsAre("GetLockedRecords", "GetLoggedUsers", "GranteeResetPassword"));
      continue;
    }
    try {
      session->GranteeResetPassword(kOtherUserID, "n3w-pass");
      ADD_FAILURE() << "the reset went through";
    } catch (const EClientError& e) {
      EXPECT_EQ(std::string(e.what()), "Only administrators can resset user passwords!");
      EXPECT_EQ(e.Method(), "ResetPassword");
      EXPECT_EQ(e.ErrorCode(), "-1");
      EXPECT_EQ(e.Severity(), esWarning);
    }
    // The refusal happens in the session. Neither the two lists nor the reset may have reached the
    // connection.
    EXPECT_TRUE(fFake->Calls.empty());
  }
  // Logged out nobody is an administrator.
  auto session = NewSession();
  fFake->Calls.clear();
  EXPECT_EQ(session->GetLockedRecords(), nullptr);
  // No user means no administrator, so the reset raises the error here as well instead of failing
  // on the missing user.
  EXPECT_THROW(session->GranteeResetPassword(kOtherUserID, "x"), EClientError);
  EXPECT_TRUE(fFake->Calls.empty());
}

TEST_F(SessionTest, ChangingAPasswordScramblesBothPasswords) {
  auto session = NewSession();
  // No login is needed for this call, unlike the reset, which is kept for administrators; the old
  // password is the proof. The new password comes before the old one, here and in the recorded
  // call.
  session->GranteeChangePassword(kUserID, "new one", "old one");
  const A::TCall call = fFake->LastOf("GranteeChangePassword");
  ASSERT_EQ(call.Args.size(), 3u);
  EXPECT_EQ(call.Args[0], A::Arg(kUserID));
  EXPECT_EQ(DecryptPassword(call.Args[1].substr(2)), "new one");
  EXPECT_EQ(DecryptPassword(call.Args[2].substr(2)), "old one");
}

// A known password with every log level on: neither it nor its scrambled form shows in the log,
// in an error raised or in a report.
TEST_F(SessionTest, ThePasswordShowsNowhere) {
  const std::string password = "Pa55-w0rd-of-anna";
  const std::string scrambled = CryptPassword(password);
  // All three log levels are switched on, so that lines written just for operations or information
  // are searched as well.
  TLog::SetLogLevel({llError, llOperation, llInfo});
  std::vector<std::string> texts;
  auto session = NewSession();
  // Runs one step and gathers whatever an exception would reveal: its message and, for the
  // program's own errors, the text of the attached data too. Steps that do not throw simply add
  // nothing.
  auto attempt = [&](auto&& action) {
    try {
      action();
    } catch (const std::exception& e) {
      texts.push_back(e.what());
      if (auto* b = dynamic_cast<const EBaseError*>(&e); b && b->Data()) texts.push_back(b->Data()->Text());
    }
  };
  // The logins take three different paths: no user in the answer, a server version that does not
  // fit the client, and a fitting one. The reset and the relogin follow, so that the password
  // passes through the other places that handle it.
  fFake->LoginResult = {};
  attempt([&] { session->Login("node.example", "anna", password, "kes.trova.cmd", false); });
  fFake->Info = Info({{"serverVersion", Variant(std::string("2.0.0"))}});
  Accept(UserSet(kUserID, "anna"));
  attempt([&] { session->Login("node.example", "anna", password, "kes.trova.cmd", false); });
  fFake->Info = Info({{"serverVersion", Variant(std::string("1.3.18"))}});
  attempt([&] { session->Login("node.example", "anna", password, "kes.trova.cmd", false); });
  attempt([&] { session->GranteeResetPassword(kUserID, password); });
  attempt([&] { session->ReLogin(); });
  // The session ends before the log is read, so what its destructor writes is searched too. The
  // log level is set back right after it.
  session.reset();
  TLog::SetLogLevel({llError});
  // If nothing had been gathered, the search below would pass without looking at anything. The
  // login against version 2.0.0 has to leave at least one message.
  ASSERT_FALSE(texts.empty());
  for (const TReport& r : fReports) texts.push_back(r.Text);
  // Tree lists the files relative to the folder, so the folder is put in front again to read them.
  for (const std::string& file : Tree(Environment().LogDir())) texts.push_back(ReadFile(Environment().LogDir() + file));
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find(password), std::string::npos) << text;
    EXPECT_EQ(text.find(scrambled), std::string::npos) << text;
  }
}

// ---------------------------------------------------------------------------------------------
// The transaction scope

TEST_F(SessionTest, TwoScopesShareOneTransaction) {
  auto session = NewSession();
  // The first scope acquires a transaction from the connection and makes it the session's current
  // one. The second finds it there and joins it, which is why one acquisition is expected for two
  // scopes.
  TRef<TTransactionScopeJS> outer = MakeRef<TTransactionScopeJS>(session.get());
  TRef<TTransactionScopeJS> inner = MakeRef<TTransactionScopeJS>(session.get());
  ASSERT_EQ(fFake->Acquired.size(), 1u);
  TRef<TFakeRecordingTransaction> transaction = fFake->Acquired[0];
  EXPECT_EQ(outer->fTransaction, inner->fTransaction);
  EXPECT_EQ(session->GetScopeTransaction(), TRef<ITransaction>(transaction.get()));
  inner->Commit();
  // A scope that has ended lets go of its transaction. That empty reference is what makes the
  // second Commit on it a harmless repeat.
  EXPECT_EQ(inner->fTransaction, nullptr);
  // The outer scope still runs: its transaction stays the current one.
  EXPECT_EQ(session->GetScopeTransaction(), TRef<ITransaction>(transaction.get()));
  inner->Commit();  // ended already: nothing
  outer->Rollback();
  EXPECT_EQ(session->GetScopeTransaction(), nullptr);
  // Both scopes call Start and each ends the transaction once for itself, so the session does not
  // merge the nested calls: the transaction sees all four, in order. The repeated inner Commit
  // must be missing from this list.
  EXPECT_THAT(transaction->Calls, ElementsAre("Start", "Start", "Commit", "Rollback"));
  // The next scope starts afresh.
  TRef<TTransactionScopeJS> next = MakeRef<TTransactionScopeJS>(session.get());
  EXPECT_EQ(fFake->Acquired.size(), 2u);
  next->Commit();
}

TEST_F(SessionTest, AScopeLeftOpenRollsBack) {
  auto session = NewSession();
  TFakeRecordingTransaction* transaction = nullptr;
  {
    TRef<TTransactionScopeJS> scope = MakeRef<TTransactionScopeJS>(session.get());
    // A bare pointer is enough here because the fake's Acquired list goes on holding the
    // transaction after the scope has been destroyed.
    transaction = fFake->Acquired[0].get();
  }
  EXPECT_THAT(transaction->Calls, ElementsAre("Start", "Rollback"));
  EXPECT_EQ(session->GetScopeTransaction(), nullptr);
  // A rollback that fails when the scope goes is reported, never raised.
  TRef<TTransactionScopeJS> scope = MakeRef<TTransactionScopeJS>(session.get());
  ASSERT_EQ(fFake->Acquired.size(), 2u);
  // The failure is set after the scope has called Start, so it hits the rollback that the
  // destructor makes.
  fFake->Acquired[1]->Failure = std::make_exception_ptr(EServerError("TTransaction", "Rollback", -1, esError, "lost"));
  // Clearing the last reference destroys the scope. An exception leaving a destructor would end
  // the program, so the error has to become a report of kind 2 with the original text. The session
  // must still forget the transaction, or the next scope would join a dead one.
  EXPECT_NO_THROW(scope = nullptr);
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 2);
  EXPECT_EQ(fReports[0].Text, "lost");
  EXPECT_EQ(session->GetScopeTransaction(), nullptr);
}

TEST_F(SessionTest, LogoutForgetsTheScopeTransactionAndScopesOutliveTheirSession) {
  auto session = NewSession();
  Accept(UserSet(kUserID, "anna"));
  ASSERT_TRUE(session->Login("node.example", "anna", "pw", "kes.trova.cmd", false));
  TRef<TTransactionScopeJS> scope = MakeRef<TTransactionScopeJS>(session.get());
  ASSERT_NE(session->GetScopeTransaction(), nullptr);
  // The session drops its reference to the transaction but neither commits nor rolls back; that
  // remains the business of the scope, which still holds it.
  session->Logout();
  EXPECT_EQ(session->GetScopeTransaction(), nullptr);
  session.reset();
  // The session is gone by now. Commit must therefore work on the scope's own reference to the
  // transaction and must not touch the session it was made from.
  scope->Commit();
  EXPECT_THAT(fFake->Acquired[0]->Calls, ElementsAre("Start", "Commit"));
  // A scope needs a session to get its transaction from, so a null one is refused when the scope
  // is made.
  EXPECT_THROW(New<TTransactionScopeJS>(nullptr), EClientError);
}

}  // namespace
}  // namespace kestrova::test
