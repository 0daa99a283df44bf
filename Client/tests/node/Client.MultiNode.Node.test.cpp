// Client.MultiNode.Node.test.cpp - several kestrova.server processes on one system database of a
// throwaway PostgreSQL cluster (label postgres), as a deployment beyond one machine meets them:
// node A commits records across three storages (the system storage, a second PostgreSQL database
// and a SQLite file both nodes open), each commit held at its decision while node B starts and
// stops, with the default names and with names set, and every record lands on all three with no
// error; a node whose data folder carries another live node's identifier does not start; a
// commit whose prepared transaction was ended outside the node is answered as a failed commit on
// that storage; a node killed at its decision finishes it at its next start and removes what it
// left of its own; two load-balancing lists that name each other serve every login of the client
// library on one of the two, and an HTTP login is served behind a list; a class derived from
// SYS$DATA attached to the second storages takes records there.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "HostRecords.h"
#include "HostTestHooks.h"
#include "PgSharedCluster.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using DT = TDataClassField::DataType;

constexpr const char* kClass = "KSMULTI";
constexpr const char* kClassID = "000000000000000000000000000A0C88";

int gDatabases = 0;

//! A new empty database of the program's cluster.
std::string NewDatabase(const std::string& stem) {
  const std::string name = "ksmn_" + stem + "_" + std::to_string(++gDatabases);
  Cluster().Execute("CREATE DATABASE " + name);
  return name;
}

//! The [Server] lines of a system storage on that database.
std::string SystemDatabase(const std::string& database) {
  return "DataStorageDriver=kestrova.postgresql\nDataStorageName=" + database +
         "\nDataStorageHost=" + Cluster().SocketHost() + "\nDataStorageUserName=" + TPgTestCluster::Superuser() + "\n";
}

TRef<TParameters> Post(TSocketClientConnection& client, int32_t code, const THostValues& values) {
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  for (const auto& [name, value] : values) params->Add(name, value);
  client.PostRequest(code, params.get(), results.get(), nullptr, false, 0, true, false);
  return results;
}

//! Whether the storage holds the record of the class.
bool Holds(TSocketClientConnection& client, const std::string& storage, const std::string& id) {
  return ReadRecord(client, kClass, id, storage)->GetRecordsCount() == 1;
}

//! The storages of the records: the system storage and the two the test adds.
const std::vector<std::string> kStorages = {"SYSTEM", "PGB", "SQL"};

class MultiNode : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    THostNode::RegisterClientTables();
    RegisterRequestTableWithTestHooks();
  }

  //! Registers the second PostgreSQL database as the storage PGB and a SQLite file of the test as
  //! SQL; both nodes open the same file.
  void AddStorages(TSocketClientConnection& root, const std::string& second) {
    Post(root, TRequests::StorageAdd,
         {{"ID", Variant(std::string("00000000000000000000000000000B0B"))},
          {"TYP", Variant(std::string("W"))},
          {"NAME", Variant(std::string("PGB"))},
          {"LABEL", Variant(std::string("PGB"))},
          {"DSNAME", Variant(second)},
          {"DSHOST", Variant(Cluster().SocketHost())},
          {"DSUSER", Variant(TPgTestCluster::Superuser())},
          {"DSDRIVER", Variant(std::string("kestrova.postgresql"))}});
    Post(root, TRequests::StorageAdd,
         {{"ID", Variant(std::string("000000000000000000000000000005C1"))},
          {"TYP", Variant(std::string("W"))},
          {"NAME", Variant(std::string("SQL"))},
          {"LABEL", Variant(std::string("SQL"))},
          {"DSNAME", Variant(fDir.Path() + "/third.sqlite")},
          {"DSDRIVER", Variant(std::string("kestrova.sqlite"))}});
  }
  static TRef<TParameters> Attach(TSocketClientConnection& root, const std::string& storage) {
    return Post(root, TRequests::ClassstorageAttach,
                {{"CLS", Variant(std::string(kClass))},
                 {"STORAGE", Variant(storage)},
                 {"CREATESCH", Variant(true)},
                 {"ACTV", Variant(true)}});
  }
  //! A node of the test build on a new system database (fSystem) with the class of the records, a
  //! root class, on the system storage, PGB (on the new database fSecond) and SQL; root's
  //! connection to it in fRoot.
  std::unique_ptr<THostNode> NodeOnThreeStorages(const std::string& settings = "") {
    fSystem = NewDatabase("sys");
    fSecond = NewDatabase("pgb");
    auto node =
        std::make_unique<THostNode>(THostOptions{.ExtraConfig = SystemDatabase(fSystem) + settings, .TestHooks = true});
    node->Start();
    fRoot = node->ConnectAsRoot();
    AddStorages(*fRoot, fSecond);
    AddDataClass(*fRoot, kClassID, kClass, ClassDefinitionText(kClass, {{"TITLE", DT::dtVarString, 60}}), "SYSTEM");
    Attach(*fRoot, "PGB");
    Attach(*fRoot, "SQL");
    return node;
  }

  //! Holds the commits across storages of the node at their decision, until Release.
  static void Hold(TSocketClientConnection& hooks) {
    Post(hooks, TTestHookRequests::CommitHold, {{"point", Variant(std::string("decided"))}});
  }
  static bool WaitUntilHeld(TSocketClientConnection& hooks) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (VarToInt64(Post(hooks, TTestHookRequests::CommitWaiting, {})->Value("waiting", Variant(0))) > 0) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  static void Release(TSocketClientConnection& hooks) {
    Post(hooks, TTestHookRequests::CommitWaiting, {{"release", Variant(true)}});
  }

  //! Adds the record on a thread of its own, held at the decision, runs meanwhile what the test
  //! gives, and lets the commit go on: the error the add ended with ("" for none).
  std::string HeldAdd(THostNode& node, TSocketClientConnection& root, const std::string& id,
                      const std::function<void()>& meanwhile) {
    auto hooks = node.Connect();
    Hold(*hooks);
    std::string error;
    std::thread add([&] {
      try {
        AddRecord(root, kClass, id, {{"TITLE", Variant(std::string("record ") + id)}});
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    const bool held = WaitUntilHeld(*hooks);
    std::string failure;
    if (held) {
      try {
        meanwhile();
      } catch (const std::exception& e) {
        failure = e.what();
      }
    }
    try {
      Release(*hooks);
    } catch (const std::exception&) {
      // The node is gone (killed meanwhile): nothing waits any more.
    }
    add.join();
    EXPECT_TRUE(held) << "the commit never reached its decision";
    EXPECT_EQ(failure, "");
    return error;
  }

  TTempDir fDir{"multi-node"};
  std::string fSystem, fSecond;
  std::unique_ptr<TSocketClientConnection> fRoot;
};

// ---- commits across storages beside the other node's starts --------------------------------------

class MultiNodeNames : public MultiNode, public ::testing::WithParamInterface<bool> {};

TEST_P(MultiNodeNames, CommitsAcrossThreeStoragesLandWholeWhileTheOtherNodeStartsAndStops) {
  const bool named = GetParam();
  std::unique_ptr<THostNode> a = NodeOnThreeStorages(named ? "Name=node-a\n" : "");
  THostNode b({.ExtraConfig = SystemDatabase(fSystem) + (named ? "Name=node-b\n" : ""), .TestHooks = true});
  // Each start of B decides what it finds prepared of its own, while A's commit waits prepared on
  // all three storages: B leaves A's alone.
  for (uint64_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string id = RecordID(0x88, named ? 1 : 0, round);
    const std::string error = HeldAdd(*a, *fRoot, id, [&] {
      b.Start();
      if (b.Stop() != 0) throw std::runtime_error("node B: " + b.StandardError());
    });
    EXPECT_EQ(error, "") << "no false \"committed\", no failure";
    for (const std::string& storage : kStorages) EXPECT_TRUE(Holds(*fRoot, storage, id)) << storage;
  }
  EXPECT_EQ(Cluster().Query("select count(*) from pg_prepared_xacts"), "0");
  fRoot.reset();
  EXPECT_EQ(a->Stop(), 0) << a->StandardError();
  EXPECT_EQ(a->LogText().find("committed on storage"), std::string::npos) << "nothing was left to finish later";
}

std::string NamingOf(const ::testing::TestParamInfo<bool>& naming) {
  return naming.param ? "NamesSet" : "DefaultNames";
}

INSTANTIATE_TEST_SUITE_P(Names, MultiNodeNames, ::testing::Bool(), NamingOf);

// ---- the node identifier -------------------------------------------------------------------------

std::string NodeIdOf(const THostNode& node) {
  std::string id = FileText(node.DataFolder() + "transactions/node.id");
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

TEST_F(MultiNode, ANodeWhoseFolderCarriesTheIdentifierOfALiveNodeDoesNotStart) {
  const std::string system = NewDatabase("sys");
  THostNode a({.ExtraConfig = SystemDatabase(system)});
  a.Start();
  const std::string id = NodeIdOf(a);
  ASSERT_EQ(id.size(), 32u);
  // B's data folder is a copy of A's as far as the identifier goes.
  THostNode b({.ExtraConfig = SystemDatabase(system)});
  fs::create_directories(b.DataFolder() + "transactions");
  fs::permissions(b.DataFolder() + "transactions", fs::perms::owner_all);
  fs::copy_file(a.DataFolder() + "transactions/node.id", b.DataFolder() + "transactions/node.id");
  EXPECT_EQ(b.Run(), 1);
  EXPECT_NE(b.StandardError().find("The node identifier " + id + " is held by a running node"), std::string::npos)
      << b.StandardError();
  EXPECT_NO_THROW(a.ConnectAsRoot()) << "A serves on";
  // Once A stopped, the identifier is free.
  ASSERT_EQ(a.Stop(), 0) << a.StandardError();
  b.Start();
  EXPECT_EQ(b.Stop(), 0) << b.StandardError();
  // A node of a folder of its own has an identifier of its own.
  THostNode c({.ExtraConfig = SystemDatabase(system)});
  c.Start();
  EXPECT_NE(NodeIdOf(c), id);
  EXPECT_EQ(c.Stop(), 0) << c.StandardError();
}

// ---- a prepared transaction ended outside the node -----------------------------------------------

TEST_F(MultiNode, ACommitWhosePreparedTransactionWasEndedOutsideIsAFailedCommitThere) {
  std::unique_ptr<THostNode> a = NodeOnThreeStorages();
  const std::string id = RecordID(0x88, 9, 1);
  const std::string error = HeldAdd(*a, *fRoot, id, [&] {
    // An administrator of the database ends what the node prepared there.
    std::stringstream gids(
        Cluster().Query("select string_agg(gid, ' ') from pg_prepared_xacts where database = '" + fSecond + "'"));
    int ended = 0;
    for (std::string gid; gids >> gid; ++ended) Cluster().Execute("ROLLBACK PREPARED '" + gid + "'", fSecond);
    if (ended == 0) throw std::runtime_error("nothing was prepared on PGB");
  });
  EXPECT_NE(error.find("failed to commit on PGB: nothing is prepared under its id there any more"), std::string::npos)
      << error;
  EXPECT_EQ(error.find(" is committed; "), std::string::npos) << error;
  EXPECT_TRUE(Holds(*fRoot, "SYSTEM", id));
  EXPECT_TRUE(Holds(*fRoot, "SQL", id));
  EXPECT_FALSE(Holds(*fRoot, "PGB", id));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(a->LogText().find("committed on storage PGB"), std::string::npos) << a->LogText();
  fRoot.reset();
  EXPECT_EQ(a->Stop(), 0) << a->StandardError();
}

// ---- a node killed at its decision ----------------------------------------------------------------

TEST_F(MultiNode, ANodeKilledAtItsDecisionFinishesOnItsNextStartAndLeavesNothingOfItsOwnBehind) {
  std::unique_ptr<THostNode> a = NodeOnThreeStorages();
  const std::string id = RecordID(0x88, 5, 1);
  HeldAdd(*a, *fRoot, id, [&] {
    a->Signal(SIGKILL);
    a->WaitForExit();
  });
  fRoot.reset();
  ASSERT_EQ(Cluster().Query("select count(*) from pg_prepared_xacts"), "2") << "SYSTEM and PGB wait prepared";
  // What else a killed node of this identifier may leave: the file of a prepare killed while it
  // wrote, and the decision row of a storage whose delete failed while its database was away;
  // another node's stay.
  const std::string prefix =
      "ks_" + Cluster().Query("select VAL from SYS$META where NAME = 'id'", fSystem) + "_" + NodeIdOf(*a) + "_";
  const std::string torn = fDir.Path() + "/third.sqlite-prepared-" + prefix + "0123456789abcdef_9_2.tmp",
                    foreignTorn = fDir.Path() + "/third.sqlite-prepared-ks_other_node_1_9_2.tmp";
  for (const std::string& file : {torn, foreignTorn}) std::ofstream(file) << "part of a changeset";
  Cluster().Execute("create table KS$DECISION (GID varchar(200) not null primary key)", fSecond);
  Cluster().Execute("insert into KS$DECISION (GID) values ('" + prefix + "0123456789abcdef_7'), ('ks_other_node_1_7')",
                    fSecond);

  a->Start();
  fRoot = a->ConnectAsRoot();
  for (const std::string& storage : kStorages) EXPECT_TRUE(Holds(*fRoot, storage, id)) << storage;
  EXPECT_EQ(Cluster().Query("select count(*) from pg_prepared_xacts"), "0");
  EXPECT_FALSE(fs::exists(torn));
  EXPECT_TRUE(fs::exists(foreignTorn));
  for (const auto& entry : fs::directory_iterator(fDir.Path()))
    EXPECT_EQ(entry.path().filename().string().find("-prepared-" + prefix), std::string::npos) << entry.path();
  EXPECT_EQ(Cluster().Query("select string_agg(GID, ' ') from KS$DECISION", fSecond), "ks_other_node_1_7");
  fRoot.reset();
  EXPECT_EQ(a->Stop(), 0) << a->StandardError();
}

// ---- load balancing -------------------------------------------------------------------------------

//! Two nodes on one system database that present one certificate, each listing the other.
class MultiNodeBalancing : public MultiNode {
protected:
  void SetUp() override {
    fCertificate = fDir.Path() + "/cluster.crt";
    const std::string key = fDir.Path() + "/cluster.key";
    ShellOutput("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=kestrova -keyout '" + key + "' -out '" +
                fCertificate + "' 2>/dev/null");
    ASSERT_TRUE(fs::exists(fCertificate));
    const std::string system = NewDatabase("sys");
    fA = std::make_unique<THostNode>(THostOptions{.WriteConfig = false});
    fB = std::make_unique<THostNode>(THostOptions{.WriteConfig = false});
    for (const auto& [node, other] : {std::pair{fA.get(), fB.get()}, {fB.get(), fA.get()}}) {
      fs::create_directories(fs::path(node->ConfigFile()).parent_path());
      std::ofstream(node->ConfigFile()) << "[Server]\nPort=" << node->Port() << "\nBindAddress=127.0.0.1\n"
                                        << SystemDatabase(system) << "Cert=" << fCertificate << "\nCertKey=" << key
                                        << "\nLoadBalancing=" << Address(*other) << "\n";
    }
    fA->Start();
    fB->Start();
  }
  void TearDown() override {
    for (THostNode* node : {fA.get(), fB.get()})
      if (node && node->Running()) node->Stop();
  }
  static std::string Address(const THostNode& node) { return "127.0.0.1:" + std::to_string(node.Port()); }

  std::string fCertificate;
  std::unique_ptr<THostNode> fA, fB;
};

TEST_F(MultiNodeBalancing, ListsThatNameEachOtherServeEveryLoginOnOneOfTheTwo) {
  const std::string password = fA->RootPassword();
  for (int i = 0; i < 2; ++i)
    for (const auto& [at, server] : {std::pair{fA.get(), fB.get()}, {fB.get(), fA.get()}}) {
      TRef<TClientSession> session = MakeRef<TClientSession>();
      session->SetTrustedCertificate(fCertificate);
      std::vector<TRef<IData>> answer;
      EXPECT_NO_THROW(answer = session->GranteeLogin(Address(*at), "root", CryptPassword(password), "computer-1",
                                                     "uid-1", "kes.trova.cmd"));
      EXPECT_FALSE(answer.empty()) << session->LoginRefusal();
      // Passed on once, and served where it was passed.
      EXPECT_EQ(session->System(), Address(*server));
      session->GranteeLogOut();
    }
}

TEST_F(MultiNodeBalancing, AnHTTPLoginIsServedByTheNodeItReached) {
  const std::string credentials = fDir.Path() + "/root.curl", body = fDir.Path() + "/answer.json";
  // The password goes to curl in a file, never on a command line.
  std::ofstream(credentials) << "user = \"root:" << fA->RootPassword() << "\"\n";
  for (THostNode* node : {fA.get(), fB.get()}) {
    // The certificate names the group, "kestrova", not the loopback address.
    const std::string port = std::to_string(node->Port());
    const std::string status = ShellOutput(
        "curl -sS --max-time 30 --cacert '" + fCertificate + "' --resolve kestrova:" + port + ":127.0.0.1 -K '" +
        credentials + "' -o '" + body + "' -w '%{http_code}' https://kestrova:" + port + "/license/server/info");
    EXPECT_EQ(status, "200") << FileText(body);
    EXPECT_NE(FileText(body).find("\"success\": true"), std::string::npos) << FileText(body);
  }
}

// ---- a class of SYS$DATA on second storages -------------------------------------------------------

TEST_F(MultiNode, AClassDerivedFromSysDataAttachedToSecondStoragesTakesRecordsThere) {
  const std::string system = NewDatabase("sys"), second = NewDatabase("pgb");
  THostNode a({.ExtraConfig = SystemDatabase(system)});
  a.Start();
  auto root = a.ConnectAsRoot();
  AddStorages(*root, second);
  // The class stands on SYS$DATA, which no storage but the system storage has.
  {
    TClassDefinition definition;
    definition.SetName(kClass);
    TClassField* title = definition.GetFields()->Add();
    title->SetName("TITLE");
    title->SetDataType(DT::dtVarString);
    title->SetSize(60);
    TSocketRequest request(root->TCPSocket(), nullptr);
    TSocketResponse response(root->TCPSocket(), nullptr);
    request.SetRequestID(TRequests::DataclassAdd);
    request.AddParam("ID", Variant(std::string(kClassID)));
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("BASE", Variant(std::string("SYS$DATA")));
    attributes->Add("NAME", Variant(std::string(kClass)));
    attributes->Add("LABEL", Variant(std::string(kClass)));
    attributes->Add("FLAGS", Variant(int32_t(0)));
    request.AddParam("fields", Variant::FromInterface(attributes.get()));
    TStringStream text(definition.ToString());
    request.AddParam("definition", &text);
    root->PostRequest(&request, &response, true, false);
  }
  for (const std::string& storage : kStorages) Attach(*root, storage);
  const std::string id = RecordID(0x88, 7, 1);
  EXPECT_NO_THROW(AddRecord(*root, kClass, id, {{"TITLE", Variant(std::string("on every storage"))}}));
  for (const std::string& storage : kStorages) EXPECT_TRUE(Holds(*root, storage, id)) << storage;
  // The base's table came to the second storages with the attachment.
  EXPECT_EQ(Cluster().Query("select count(*) from SYS$DATA where ID = '" + id + "'", second), "1");
  root.reset();
  EXPECT_EQ(a.Stop(), 0) << a.StandardError();
}

}  // namespace
}  // namespace kestrova::test
