// Drivers.DirectoryServices.test.cpp - the directory-services driver against a throwaway slapd,
// through the engine's own driver transaction and query SQL: a user read by name, the groups of a
// distinguished name, "AUTHENTICATE_GRANTEE", names that must match nobody, the service bind, the
// settings, and a directory that is stopped or never answers. Every other statement is refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>

#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Variants.h"
#include "DriverTest.h"
#include "Server.Storage.DataDriver.Transaction.h"
#include "SlapdTestServer.h"
#include "TestTempDir.h"

namespace kestrova::test {

namespace {

const std::string kEntries =
    "dn: uid=alice,ou=people,dc=kestrova,dc=test\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice A\nsn: A\n"
    "displayName: Alice Anders\nmail: alice@kestrova.test\ntitle: Engineer\nuserPassword: alice pw\n\n"
    "dn: uid=bob,ou=people,dc=kestrova,dc=test\nobjectClass: inetOrgPerson\nuid: bob\ncn: Bob B\nsn: B\n"
    "userPassword: bob pw\n\n"
    // No password at all: no bind can pass.
    "dn: uid=carol,ou=people,dc=kestrova,dc=test\nobjectClass: inetOrgPerson\nuid: carol\ncn: Carol C\nsn: C\n\n"
    "dn: cn=eng,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: eng\n"
    "member: uid=alice,ou=people,dc=kestrova,dc=test\nmember: uid=bob,ou=people,dc=kestrova,dc=test\n\n"
    "dn: cn=design,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: design\n"
    "member: uid=alice,ou=people,dc=kestrova,dc=test\n\n"
    "dn: cn=ops,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: ops\n"
    "member: uid=bob,ou=people,dc=kestrova,dc=test\n";

TRef<TDataDriver> OpenDirectory(const std::string& uri, const std::string& base = TSlapdTestServer::kBaseDn,
                                const std::string& user = "", const std::string& password = "",
                                const std::string& config = "") {
  return MakeRef<TDataDriver>(DriverPath("kestrova.directoryservices"), base, uri, user, password, "utf8", true, 1,
                              config, std::function<void()>());
}

// The values of one column of a result, in row order.
std::vector<std::string> ColumnTexts(const TRef<IData>& data, const std::string& column) {
  std::vector<std::string> values;
  for (int32_t i = 0; data && i < data->GetRecordsCount(); ++i)
    values.push_back(V2Str(data->GetValueByName(i, column)));
  return values;
}

std::vector<std::string> FieldNames(const TRef<IData>& data) {
  std::vector<std::string> names;
  for (int32_t i = 0; i < data->GetFields()->Count(); ++i) names.push_back(data->GetFields()->Get(i));
  return names;
}

// The engine's query on a table with one equality, as the grantee service writes it.
TRef<IData> ReadTable(const TRef<TDataDriver>& driver, const std::string& table, const std::string& column,
                      const std::string& value, const std::vector<std::string>& select = {"*"},
                      const std::string& order = "") {
  TRef<TQuery> q = MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, table, "", true);
  q->Where(column, coEqual, Variant(value), {});
  if (!order.empty()) q->OrderBy(order, "asc");
  q->PrepareSelect(select);
  TRef<TTransaction> tx = MakeRef<TTransaction>(driver);
  TSQL sql = tx->ReadDataSQL(TRef<IQueryReader>(q.get()), true);
  return tx->ExecuteSQL(sql.SQL, sql.Params);
}

// The number of users of that name the driver finds.
int32_t UsersNamed(const TRef<TDataDriver>& driver, const std::string& name) {
  return ReadTable(driver, "SYS$GRANTEE", "NAME", name)->GetRecordsCount();
}

// "AUTHENTICATE_GRANTEE" as the login calls it: the value of AUTHENTICATED afterwards.
int32_t AuthenticateOn(const TRef<TDataDriver>& driver, const std::string& name, const Variant& password) {
  TRef<IParameters> params = MakeRef<TParameters>();
  params->Add("NAME", Variant(name));
  params->Add("PWD", password);
  params->Add("AUTHENTICATED", Variant(int32_t(0)), "out");
  TRef<TTransaction> tx = MakeRef<TTransaction>(driver);
  tx->ExecuteProcedure("AUTHENTICATE_GRANTEE", params);
  return V2Int(params->Value("AUTHENTICATED"));
}

class DirectoryServicesDriver : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    try {
      fServer = new TSlapdTestServer(kEntries);
    } catch (const std::exception& e) {
      fServerError = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete fServer;
    fServer = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fServer, nullptr) << fServerError;
    fDriver = OpenDirectory(fServer->Uri());
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
  }

  TRef<IData> Read(const std::string& table, const std::string& column, const std::string& value,
                   const std::vector<std::string>& select = {"*"}, const std::string& order = "") {
    return ReadTable(fDriver, table, column, value, select, order);
  }
  int32_t Authenticate(const std::string& name, const Variant& password) {
    return AuthenticateOn(fDriver, name, password);
  }

  static inline TSlapdTestServer* fServer = nullptr;
  static inline std::string fServerError;
  TRef<TDataDriver> fDriver;
};

const std::vector<std::string> kMemberColumns = {"ID",    "NAME",       "DSDN",  "LABEL",   "ENABLED",
                                                 "TYP",   "DESCRIPTION", "OCCUPATION", "TITLE", "LOCKPER"};

// ---- reads ----------------------------------------------------------------------------------------

TEST_F(DirectoryServicesDriver, AUserIsReadByNameWithTheColumnsOfAGrantee) {
  TRef<IData> alice = Read("SYS$GRANTEE", "NAME", "alice");
  ASSERT_TRUE(alice);
  ASSERT_EQ(alice->GetRecordsCount(), 1);
  EXPECT_EQ(FieldNames(alice), (std::vector<std::string>{"ID", "TYP", "NAME", "LABEL", "DSDN", "ENABLED",
                                                         "DESCRIPTION", "OCCUPATION", "TITLE", "EMAIL", "LOCKPER",
                                                         "LANG"}));
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "NAME")), "alice");
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "LABEL")), "Alice Anders");
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "DSDN")), TSlapdTestServer::UserDn("alice"));
  EXPECT_EQ(V2Int(alice->GetValueByName(0, "TYP")), 1);
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "ENABLED")), "T");
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "EMAIL")), "alice@kestrova.test");
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "TITLE")), "Engineer");
  EXPECT_EQ(V2Int(alice->GetValueByName(0, "LOCKPER")), 0);
  // What the directory does not hold of a grantee is null, never invented.
  EXPECT_FALSE(VarHasValue(alice->GetValueByName(0, "ID")));
  EXPECT_FALSE(VarHasValue(alice->GetValueByName(0, "LANG")));

  // Without a display name the label is the common name; the directory matches names in any case.
  TRef<IData> bob = Read("SYS$GRANTEE", "NAME", "BoB");
  ASSERT_EQ(bob->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(bob->GetValueByName(0, "NAME")), "bob");
  EXPECT_EQ(V2Str(bob->GetValueByName(0, "LABEL")), "Bob B");
  EXPECT_FALSE(VarHasValue(bob->GetValueByName(0, "EMAIL")));

  EXPECT_EQ(Read("SYS$GRANTEE", "NAME", "nobody")->GetRecordsCount(), 0);
}

TEST_F(DirectoryServicesDriver, TheGroupsOfADistinguishedNameComeSortedWithTheColumnsAsked) {
  TRef<IData> groups =
      Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", TSlapdTestServer::UserDn("alice"), kMemberColumns, "NAME");
  ASSERT_TRUE(groups);
  EXPECT_EQ(FieldNames(groups), kMemberColumns);
  EXPECT_EQ(ColumnTexts(groups, "NAME"), (std::vector<std::string>{"design", "eng"}));
  EXPECT_EQ(ColumnTexts(groups, "DSDN"),
            (std::vector<std::string>{TSlapdTestServer::GroupDn("design"), TSlapdTestServer::GroupDn("eng")}));
  EXPECT_EQ(V2Int(groups->GetValueByName(0, "TYP")), 2);
  EXPECT_EQ(V2Str(groups->GetValueByName(0, "LABEL")), "design");

  EXPECT_EQ(ColumnTexts(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", TSlapdTestServer::UserDn("bob"), kMemberColumns,
                             "NAME"),
                        "NAME"),
            (std::vector<std::string>{"eng", "ops"}));
  // A user in no group, and a name that is no distinguished name of the directory, have none.
  EXPECT_EQ(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", TSlapdTestServer::UserDn("carol"))->GetRecordsCount(), 0);
  EXPECT_EQ(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", "alice")->GetRecordsCount(), 0);
}

TEST_F(DirectoryServicesDriver, AChangeInTheDirectoryShowsAtTheNextRead) {
  const std::string alice = TSlapdTestServer::UserDn("alice");
  fServer->Modify("dn: " + TSlapdTestServer::GroupDn("ops") + "\nchangetype: modify\nadd: member\nmember: " + alice +
                  "\n");
  EXPECT_EQ(ColumnTexts(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", alice, kMemberColumns, "NAME"), "NAME"),
            (std::vector<std::string>{"design", "eng", "ops"}));
  fServer->Modify("dn: " + TSlapdTestServer::GroupDn("ops") + "\nchangetype: modify\ndelete: member\nmember: " +
                  alice + "\n");
  EXPECT_EQ(ColumnTexts(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", alice, kMemberColumns, "NAME"), "NAME"),
            (std::vector<std::string>{"design", "eng"}));
}

// ---- the login's procedure ------------------------------------------------------------------------

TEST_F(DirectoryServicesDriver, AuthenticateAcceptsOnlyTheUsersOwnPassword) {
  struct TCase {
    const char* Name;
    std::string User;
    Variant Password;
    int32_t Accepted;
  };
  const TCase cases[] = {
      {"the right password", "alice", Variant("alice pw"), 1},
      {"the name in another case", "ALICE", Variant("alice pw"), 1},
      {"another user's password", "alice", Variant("bob pw"), 0},
      {"a wrong password", "bob", Variant("alice pw"), 0},
      {"an unknown name", "nobody", Variant("alice pw"), 0},
      // An empty password would be an unauthenticated bind, which the directory accepts.
      {"an empty password", "alice", Variant(""), 0},
      {"no password", "alice", Variant(), 0},
      {"a user without password", "carol", Variant("x"), 0},
      {"an empty name", "", Variant("alice pw"), 0},
      // The directory's entry itself is no user of a login.
      {"a group's name", "eng", Variant("alice pw"), 0},
  };
  for (const TCase& c : cases) EXPECT_EQ(Authenticate(c.User, c.Password), c.Accepted) << c.Name;
}

TEST_F(DirectoryServicesDriver, ANameIsOnlyEverMatchedAsItStands) {
  // Each of these, spliced into a filter, would match alice or every user.
  for (const std::string name : {"*", "al*", "alice)(uid=*", "*)(|(uid=*", "alice\\", "(uid=alice)", "alice\n"}) {
    EXPECT_EQ(Read("SYS$GRANTEE", "NAME", name)->GetRecordsCount(), 0) << name;
    EXPECT_EQ(Authenticate(name, Variant("alice pw")), 0) << name;
  }
  EXPECT_EQ(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", "*")->GetRecordsCount(), 0);
  EXPECT_EQ(Read("V_GRANTEE_MEMBER_OF", "MEMBER_OF", TSlapdTestServer::UserDn("alice") + ")(cn=*")->GetRecordsCount(),
            0);
}

// ---- what the driver refuses ----------------------------------------------------------------------

TEST_F(DirectoryServicesDriver, EveryOtherStatementIsRefusedNamingTheStorage) {
  const std::string statements[] = {
      "insert into SYS$GRANTEE (ID, NAME) values (:A, :B)",
      "update SYS$GRANTEE set PWD = :A where NAME = :B",
      "delete from SYS$GRANTEE where NAME = :A",
      "select * from SYS$ACL where ID = :A",
      "select * from SYS$GRANTEE where ID = :A",
      "select * from SYS$GRANTEE where NAME = :A or NAME = :B",
      "select * from SYS$GRANTEE",
      "select * from V_GRANTEE_MEMBER_OF where NAME = :A",
      "select PWD from SYS$GRANTEE where NAME = :A",
      "select * from SYS$GRANTEE where NAME = :A order by PWD asc",
      "select * from SYS$GRANTEE where NAME = :A; drop table X",
      "drop table SYS$GRANTEE",
  };
  for (const std::string& sql : statements) {
    TRef<IParameters> params = MakeRef<TParameters>();
    params->Add("A", Variant("alice"));
    params->Add("B", Variant("bob"));
    TRef<TTransaction> tx = MakeRef<TTransaction>(fDriver);
    try {
      tx->ExecuteSQL(sql, params);
      ADD_FAILURE() << "not refused: " << sql;
    } catch (const EServerError& e) {
      EXPECT_NE(std::string(e.what()).find("directory-services storage at " + fServer->Uri()), std::string::npos)
          << sql << ": " << e.what();
    }
  }
  TRef<TTransaction> tx = MakeRef<TTransaction>(fDriver);
  EXPECT_THROW(tx->ExecuteProcedure("CHECKIN", MakeRef<TParameters>()), EServerError);
  EXPECT_THROW(tx->ExecuteDDL("create table T (ID integer)", nullptr), EServerError);
  // It reads no schemas, and tells the engine so.
  EXPECT_FALSE(fDriver->ReadSchema());
}

// ---- the service bind and the settings ------------------------------------------------------------

TEST(DirectoryServicesBind, ADirectoryReadOnlyByBoundUsersIsReadAsTheServiceUser) {
  std::unique_ptr<TSlapdTestServer> server;
  try {
    server = std::make_unique<TSlapdTestServer>(kEntries, false);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  // Anonymously the directory refuses to be searched: an error, which the login reports.
  TRef<TDataDriver> anonymous = OpenDirectory(server->Uri());
  try {
    UsersNamed(anonymous, "alice");
    ADD_FAILURE() << "an anonymous search read";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("Insufficient access"), std::string::npos) << e.what();
  }
  TRef<TDataDriver> reader = OpenDirectory(server->Uri(), TSlapdTestServer::kBaseDn, TSlapdTestServer::kReaderDn,
                                           TSlapdTestServer::kReaderPassword);
  EXPECT_EQ(UsersNamed(reader, "alice"), 1);
  EXPECT_EQ(AuthenticateOn(reader, "alice", Variant("alice pw")), 1);

  // A wrong service password is an error that names the service user, never the password.
  TRef<TDataDriver> wrong =
      OpenDirectory(server->Uri(), TSlapdTestServer::kBaseDn, TSlapdTestServer::kReaderDn, "not the secret");
  try {
    UsersNamed(wrong, "alice");
    ADD_FAILURE() << "a refused service bind read";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find(TSlapdTestServer::kReaderDn), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("not the secret"), std::string::npos) << e.what();
  }
}

TEST(DirectoryServicesSettings, TheAttributeNamesComeFromTheDriverSettings) {
  std::unique_ptr<TSlapdTestServer> server;
  try {
    server = std::make_unique<TSlapdTestServer>(kEntries);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  TTempDir dir("ds-settings");
  const std::string config = dir.Path() + "/kestrova.ini";
  // Users known by their mail address, groups by their common name, labelled by their title.
  std::ofstream(config) << "[SQLite]\nBusyTimeout=5\n[DirectoryServices]\nUserAttribute=mail\n"
                           "LabelAttribute=title\nTimeout=3\n";
  TRef<TDataDriver> driver = OpenDirectory(server->Uri(), TSlapdTestServer::kBaseDn, "", "", config);
  ASSERT_TRUE(driver->Valid()) << driver->Error();
  TRef<IData> alice = ReadTable(driver, "SYS$GRANTEE", "NAME", "alice@kestrova.test");
  ASSERT_EQ(alice->GetRecordsCount(), 1);
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "NAME")), "alice@kestrova.test");
  EXPECT_EQ(V2Str(alice->GetValueByName(0, "LABEL")), "Engineer");
  EXPECT_EQ(UsersNamed(driver, "alice"), 0);
  EXPECT_EQ(AuthenticateOn(driver, "alice@kestrova.test", Variant("alice pw")), 1);
}

TEST(DirectoryServicesSettings, AnUnusableStorageIsAnInvalidInstanceThatSaysWhy) {
  TTempDir dir("ds-bad");
  int files = 0;
  auto settings = [&](const std::string& section) {
    const std::string path = dir.Path() + "/" + std::to_string(++files) + ".ini";
    std::ofstream(path) << "[DirectoryServices]\n" << section;
    return path;
  };
  struct TCase {
    const char* Name;
    std::string Uri, Base, Config, Error;
  };
  const TCase cases[] = {
      {"the default host", "ldap:", "dc=x", "", "must be an ldap:// or ldaps:// URI"},
      {"another scheme", "http://127.0.0.1/", "dc=x", "", "must be an ldap:// or ldaps:// URI"},
      {"no base", "ldap://127.0.0.1:1/", "", "", "has no base DN"},
      {"a time-out of 0", "ldap://127.0.0.1:1/", "dc=x", settings("Timeout=0\n"), "Timeout"},
      {"a time-out that is no number", "ldap://127.0.0.1:1/", "dc=x", settings("Timeout=soon\n"), "Timeout"},
      {"an attribute that would change the filter", "ldap://127.0.0.1:1/", "dc=x",
       settings("UserAttribute=uid)(cn\n"), "UserAttribute"},
  };
  for (const TCase& c : cases) {
    TRef<TDataDriver> driver = OpenDirectory(c.Uri, c.Base, "", "", c.Config);
    EXPECT_FALSE(driver->Valid()) << c.Name;
    EXPECT_NE(driver->Error().find(c.Error), std::string::npos) << c.Name << ": " << driver->Error();
  }
}

// ---- a directory that is gone ---------------------------------------------------------------------

TEST(DirectoryServicesOutage, AStoppedDirectoryFailsEachCallUntilItIsBack) {
  std::unique_ptr<TSlapdTestServer> server;
  try {
    server = std::make_unique<TSlapdTestServer>(kEntries);
  } catch (const std::exception& e) {
    FAIL() << e.what();
  }
  TRef<TDataDriver> driver = OpenDirectory(server->Uri());
  ASSERT_EQ(UsersNamed(driver, "alice"), 1);
  server->Stop();
  // A failure to reach the directory is an error, not a refused password.
  try {
    AuthenticateOn(driver, "alice", Variant("alice pw"));
    ADD_FAILURE() << "a stopped directory authenticated";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find(server->Uri()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("Can't contact LDAP server"), std::string::npos) << e.what();
  }
  EXPECT_THROW(UsersNamed(driver, "alice"), EServerError);
  server->Start();
  // The same instance connects again.
  EXPECT_EQ(UsersNamed(driver, "alice"), 1);
  EXPECT_EQ(AuthenticateOn(driver, "alice", Variant("alice pw")), 1);
}

TEST(DirectoryServicesOutage, ADirectoryThatNeverAnswersFailsAfterTheTimeOut) {
  // A listener that takes connections and says nothing.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 8), 0);
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  TTempDir dir("ds-timeout");
  const std::string config = dir.Path() + "/kestrova.ini";
  std::ofstream(config) << "[DirectoryServices]\nTimeout=1\n";
  TRef<TDataDriver> driver = OpenDirectory(uri, TSlapdTestServer::kBaseDn, "", "", config);
  ASSERT_TRUE(driver->Valid()) << driver->Error();
  const auto start = std::chrono::steady_clock::now();
  try {
    AuthenticateOn(driver, "alice", Variant("alice pw"));
    ADD_FAILURE() << "a silent directory authenticated";
  } catch (const EServerError& e) {
    EXPECT_NE(std::string(e.what()).find("Timed out"), std::string::npos) << e.what();
  }
  // The call ends by the time-out, not by the test's own limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  close(fd);
}

}  // namespace

}  // namespace kestrova::test
