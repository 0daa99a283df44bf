// ClientNode.h - the node a client node-test program runs against, and the sessions it opens: one
// kestrova.server per program in a private root on a loopback port, its system storage on the
// embedded SQLite or (--driver=postgres) in a database of a throwaway PostgreSQL cluster; sessions
// logged in as root or as users root made, their grantee records over the class their session gives;
// data classes added and attached to the system storage through the client. Header only: each
// program includes it once and runs ClientNodeMain.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecords.h"
#include "Client.Security.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Types.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "HostNode.h"
#include "PgTestCluster.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! While it lives the process's cache root is another folder: the copies a second session of the
//! same user retrieves do not meet the first session's working copies (every login of one user on
//! one node sets the same root).
class TReaderCache {
public:
  explicit TReaderCache(const std::string& root) : fFormer(Environment().CacheRootDir()) {
    std::filesystem::create_directories(root);
    Environment().SetCacheRootDir(root + "/");
  }
  ~TReaderCache() { Environment().SetCacheRootDir(fFormer); }
  TReaderCache(const TReaderCache&) = delete;
  TReaderCache& operator=(const TReaderCache&) = delete;

private:
  std::string fFormer;
};

//! The storage driver of this run ("sqlite" or "postgres") and the PostgreSQL database's name.
inline std::string gDriver = "sqlite";
inline std::string gDatabase = "ks_client_node";
//! True: the program's node has the built kestrova.command beside it (set before ClientNodeMain;
//! the program's target depends on kestrova.command).
inline bool gNodeWithCommand = false;
//! True: the program's node has a temporary folder of its own (its TMPDIR), as a node an
//! administrator starts with TMPDIR set (set before ClientNodeMain).
inline bool gNodePrivateTemp = false;

//! The node of the program, started on first use: its system storage on the driver of the run.
class TClientNode {
public:
  TClientNode() {
    // The request table and the node's error classes come with the client libraries, as for
    // any client program: nothing is registered here.
    THostOptions options;
    options.Command = gNodeWithCommand;
    options.PrivateTemp = gNodePrivateTemp;
    if (gDriver == "postgres") {
      fCluster = std::make_unique<TPgTestCluster>(10);
      fCluster->Execute("CREATE DATABASE " + gDatabase);
      options.ExtraConfig = "DataStorageDriver=kestrova.postgresql\nDataStorageName=" + gDatabase +
                            "\nDataStorageHost=" + fCluster->SocketHost() +
                            "\nDataStorageUserName=" + TPgTestCluster::Superuser() + "\n";
    }
    fNode = std::make_unique<THostNode>(options);
    fNode->Start();
  }
  ~TClientNode() {
    fNode->Stop();
    fNode.reset();
  }
  THostNode& Node() { return *fNode; }

  //! The node of the program, made by the first caller.
  static TClientNode& Get() {
    if (!fProgramNode) fProgramNode = new TClientNode();
    return *fProgramNode;
  }
  //! Stops the program's node (ClientNodeMain, after the tests).
  static void Release() {
    delete fProgramNode;
    fProgramNode = nullptr;
  }

private:
  inline static TClientNode* fProgramNode = nullptr;
  std::unique_ptr<TPgTestCluster> fCluster;  // outlives the node
  std::unique_ptr<THostNode> fNode;
};

//! A test over the program's node with a private environment root per test. Sessions made here
//! are logged out and destroyed in reverse order when the test ends.
class ClientNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { TClientNode::Get(); }
  void SetUp() override {
    TEnvironmentOptions options;
    options.Root = fRoot.Path();
    options.HomeDir = fRoot.Path() + "/home";
    options.TempDir = fRoot.Path() + "/tmp";
    std::filesystem::create_directories(options.HomeDir);
    std::filesystem::create_directories(options.TempDir);
    ResetEnvironment(options);
    // The file key the class folders are written with outside developer mode.
    std::filesystem::create_directories(Environment().ConfigDir());
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n";
    ReloadDeploymentSecrets();
  }
  void TearDown() override {
    while (!fSessions.empty()) fSessions.pop_back();
  }

  static THostNode& Node() { return TClientNode::Get().Node(); }
  static std::string Address() { return "127.0.0.1:" + std::to_string(Node().Port()); }

  //! A connection of its own to the node, not logged in, trusting the node's certificate.
  static TRef<TClientSession> Connection() {
    TRef<TClientSession> connection = MakeRef<TClientSession>();
    connection->SetTrustedCertificate(Node().CertificateFile());
    return connection;
  }

  //! A session of its own logged in as the user (root without a name), its grantee records over
  //! the class the session gives; kept until the test ends. The connection, when asked for, is the
  //! one it talks through (to post requests past the client's checks).
  TSession& LogIn(const std::string& user = {}, const std::string& password = {},
                  TRef<TClientSession>* connectionOut = nullptr) {
    TRef<TClientSession> connection = Connection();
    if (connectionOut) *connectionOut = connection;
    auto session = std::make_unique<TSession>(TRef<ISession>(connection.get()), fSessionErrors);
    const bool root = user.empty();
    if (!session->Login(Address(), root ? "root" : user, root ? Node().RootPassword() : password,
                        std::string(EnvApplicationType::ApplicationCommand), fDeveloperLogIn))
      throw std::runtime_error("the node refused the login of " + (root ? std::string("root") : user));
    fSessions.push_back(std::move(session));
    return *fSessions.back();
  }

  //! A plain user root adds with that password (a fresh name per call of the program); its id.
  static std::string AddUser(TSession& root, const std::string& name, const std::string& password) {
    const std::string id = NewGuid();
    root.GranteeAdd(id, name, name + " label", "", true, 1, "", "", "", "", 0);
    root.GranteeResetPassword(id, password);
    return id;
  }

  //! Runs the pinned type checker strictly over a module script, its messages written to out; the
  //! checker's exit status.
  static int StrictTypeCheck(const std::string& tsc, const std::string& script, const std::string& out) {
    const std::string command = "node '" + tsc + "' --noEmit --strict --module es2022 --target es2022 '" + script +
                                "' > '" + out + "' 2>&1";
    return std::system(command.c_str());
  }

  //! The node's system storage, as the session's storage list holds it.
  static TRef<IStorage> SystemStorage(TSession& session) {
    TRef<IStorage> storage = session.GetStorages()->GetByID(kSystemStorageID);
    if (!storage) throw std::runtime_error("the node lists no system storage");
    return storage;
  }

  //! Adds a class of that base (SYS$DATA unless named) with those flags and that definition
  //! through the client (a class record of the session's class of classes, saved), attaches it to
  //! the system storage with its tables and returns it.
  static TRef<TDataClass> AddClass(TSession& session, const std::string& name, int32_t flags,
                                   TClassDefinition& definition, const std::string& base = "SYS$DATA") {
    TRef<TDataClass> egg = session.GetChickenEggDataClass();
    TRef<TRecord> made = egg->CreateRecord();
    TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(made.get()));
    // The defaults a record's fields would give.
    dataClass->SetValueByName("ID", Variant(NewGuid()));
    dataClass->SetValueByName("STATUS", Variant(int32_t(0)));
    definition.SetName(name);
    dataClass->SetDefinition(&definition);
    dataClass->SetName(name);
    dataClass->SetLabel(name + " label");
    dataClass->SetBase(base);
    dataClass->SetFlags(flags);
    dataClass->Save();
    TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(&session, true, dataClass.get(), 'W');
    TRef<IStorage> attached = working->Append(SystemStorage(session));
    attached->Save();
    dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);
    return dataClass;
  }

  //! The class of that name in the session's class list; nil when the session cannot see it.
  static TRef<IDataClass> ClassNamed(TSession& session, const std::string& name) {
    return session.GetDataClasses()->GetByName(name);
  }

  //! Adds a record of the class with those values through the session's record add (a data
  //! record's own save does not reach the node on this client yet); its fresh "ID".
  static std::string AddRecord(TSession& session, const TRef<IDataClass>& dataClass,
                               const std::vector<std::pair<std::string, Variant>>& values) {
    const std::string id = NewGuid();
    TRef<TParameters> attributes = MakeRef<TParameters>();
    for (const auto& [name, value] : values) attributes->Add(name, value);
    session.RecordAdd(nullptr, dataClass, id, TRef<IParameters>(attributes.get()), nullptr);
    return id;
  }

  //! The class's records as the session reads them through a data-record list, opened.
  static TRef<TDataRecords> Records(TSession& session, const std::string& className) {
    TRef<IDataClass> dataClass = ClassNamed(session, className);
    if (!dataClass) throw std::runtime_error("the session sees no class " + className);
    TRef<TDataRecords> records = MakeRef<TDataRecords>(&session, dataClass, false);
    records->Open();
    return records;
  }

  //! A user of the node as a grantee record of the session, as another session would name her: the
  //! values only, without an edit (the record is never saved; a plain user may not change grantees).
  static TRef<TUser> Grantee(TSession& session, const std::string& id, const std::string& name) {
    TRef<TUser> grantee = MakeRef<TUser>(&session);
    for (const auto& [field, value] :
         {std::pair<const char*, Variant>{"ID", Variant(id)}, {"NAME", Variant(name)}, {"TYP", Variant(int32_t(1))}})
      grantee->InternalSetValueByName(field, value, false);
    return grantee;
  }

  //! The security of a record (a class record too) as the session's logged user holds it, loaded.
  static std::unique_ptr<client::TSecurity> Security(TSession& session, TDataRecord& record) {
    TRef<IDataClass> dataClass = record.GetDataClass();
    auto security = std::make_unique<client::TSecurity>(
        &session, dataClass.get(), nullptr, dataClass->AvailableRights(), record.SystemFieldIndex(TSystemField::ID),
        &record, TRef<IGrantee>(session.GetLoggedUser()->GetUser()));
    security->Load();
    return security;
  }

  //! Root lets the users (id, name) read the records of the classes: an entry without rights for
  //! each in the texts of the class records, granted through the class records' own security as a
  //! fresh session of root's reads them. "SYS$CLASS" among them lets them read the class list.
  void LetRead(const std::vector<std::string>& classNames,
               const std::vector<std::pair<std::string, std::string>>& users) {
    TSession& root = LogIn();
    for (const std::string& name : classNames) {
      auto* record = dynamic_cast<TDataClass*>(ClassNamed(root, name).get());
      if (!record) throw std::runtime_error("root sees no class " + name);
      auto security = Security(root, *record);
      for (const auto& [id, user] : users)
        security->GrantRights(TRef<IGrantee>(Grantee(root, id, user).get()), TRights::None, TRights::None);
    }
  }

  //! The rows of a statement root runs on the system storage, its values bound.
  static TRef<IData> Sql(TSession& root, const std::string& sql, const TRef<IParameters>& params = nullptr) {
    return root.GetOp()->ExecuteSQL(nullptr, {SystemStorage(root)}, sql, params);
  }

  //! Scripts see the application class as "App" only when it and its base carry these script
  //! names: root gives them where a database lacks them, as a deployment does before it runs
  //! applications.
  static void NameAppClass(TSession& root) {
    for (const auto& [name, js] :
         {std::pair<std::string, std::string>{"SYS$DATA", "SystemRecord"}, {"SYS$APP", "App"}}) {
      auto* dataClass = dynamic_cast<TDataClass*>(root.GetDataClasses()->GetByName(name).get());
      if (!dataClass) throw std::runtime_error("root sees no " + name);
      if (dataClass->GetJSName() == js) continue;
      dataClass->Edit();
      dataClass->SetJSName(js);
      dataClass->Save();
    }
  }

  //! Root stores an application of that name whose one file "index.mjs" is the source, its
  //! content inline in the request; its id.
  static std::string StoreApplication(TSession& root, const std::string& name, const std::string& source,
                                      const std::string& parent = "") {
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    TFileTransferItem* item = transfer->AddFile(NewGuid(), "index.mjs", GetHashString(source), "", NowUTC(), 0, "",
                                                static_cast<uint32_t>(source.size()), 1, "insert", "",
                                                TDocumentFileFlags(), "", "");
    item->fData = Base64Encode(source, 0);
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("NAME", Variant(name));
    attributes->Add("LABEL", Variant(name));
    if (!parent.empty()) attributes->Add("PARENT", Variant(parent));
    root.DocumentAdd(nullptr, root.GetApplicationDataClass(), id, TRef<IParameters>(attributes.get()),
                     TRef<IFileTransfer>(transfer.get()), true, nullptr);
    return id;
  }

  //! A name unique in the program's node: base, then a counter.
  static std::string Unique(const std::string& base) {
    static int counter = 0;
    return base + std::to_string(++counter);
  }

  TTempDir fRoot{"client-node"};
  //! What the sessions LogIn makes report through, and whether they log in in developer mode.
  TErrorCallback fSessionErrors;
  bool fDeveloperLogIn = false;
  std::vector<std::unique_ptr<TSession>> fSessions;
};

//! The main of a client node-test program: "--driver=" chooses the driver; the node is stopped
//! after the tests.
inline int ClientNodeMain(int argc, char** argv, const std::string& database) {
  ::testing::InitGoogleTest(&argc, argv);
  gDatabase = database;
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--driver=", 9) == 0) gDriver = argv[i] + 9;
  const int result = RUN_ALL_TESTS();
  TClientNode::Release();
  return result;
}

}  // namespace kestrova::test
