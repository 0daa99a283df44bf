// Client.Storages.Node.test.cpp - the storages of the client against a real node (kestrova.server
// in a private root on a loopback port, its system storage on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), through the socket session and TSession:
// - root adds a second SQLite storage below the node's folder; another client reads it back with
//   the passwords as the node's mask, an edit of its label alone keeps the stored password (the
//   node takes the mask back), the connection test succeeds, and the storage is deleted;
// - a class added on the node is attached to a storage through a class list, its tables made and
//   verified (state "V" read back), its create DDL read, set inactive and detached;
// - a plain user's storage requests, posted straight through the connection, are refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.Storage.h"
#include "Client.Session.h"
#include "ClientNodeFixture.h"
#include "Common.Environment.h"
#include "Common.ClassDefinition.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "FakeDataClass.h"
#include "Common.Query.Schema.h"
#include "Common.Types.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

TClientTestNode* gNode = nullptr;

class StoragesNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TClientTestNode("ks_client_storages");
  }
  void SetUp() override { UsePrivateEnvironment(fRoot); }

  THostNode& Node() { return gNode->Node(); }

  //! A connection of its own to the node, not logged in.
  TRef<TClientSession> Connection() {
    TRef<TClientSession> connection = MakeRef<TClientSession>();
    connection->SetTrustedCertificate(Node().CertificateFile());
    return connection;
  }
  std::string Address() { return gNode->Address(); }

  //! A session logged in as root.
  std::unique_ptr<TSession> LogIn() { return gNode->LogInAsRoot(); }

  //! The storage of that name in a fresh read of every storage by a client of its own (kept with
  //! its list until the test ends), or nil.
  TRef<IStorage> Named(const std::string& name) {
    fSessions.push_back(LogIn());
    TRef<TDataClassStorages> list = MakeRef<TDataClassStorages>(fSessions.back().get(), false, nullptr, 'W');
    list->Open();
    fLists.push_back(list);
    return list->GetByName(name);
  }
  void TearDown() override {
    fLists.clear();
    fSessions.clear();
  }

  TTempDir fRoot{"client-storages-node"};
  std::vector<std::unique_ptr<TSession>> fSessions;
  std::vector<TRef<TDataClassStorages>> fLists;
};

//! True, with the node's words, when the node refused a request only because it does not know the
//! system class it checks the right on: its data-class registry is not built yet.
TEST_F(StoragesNodeTest, RootAddsASecondStorageWhosePasswordsStayOnTheNode) {
  auto session = LogIn();

  ASSERT_TRUE(session->IsLoggedIn());
  TRef<IStorages> storages = session->GetStorages();
  ASSERT_TRUE(storages);
  ASSERT_TRUE(storages->GetByID(kSystemStorageID)) << "storages: " << storages->Count();
  EXPECT_TRUE(storages->GetByID(kSystemStorageID)->GetIsSystem());

  const std::string folder = Node().Folder() + "/data/second";
  std::filesystem::create_directories(folder);
  TRef<IStorage> added = storages->Add();
  added->SetName("SECOND");
  added->SetLabel("Second storage");
  TRef<IDataStorage> data = added->GetDataStorage();
  data->SetDriver("kestrova.sqlite");
  data->SetName(folder + "/second.sqlite");
  data->SetPassword("database secret");
  data->SetCharset("UTF8");
  TRef<IFileStorage> files = added->GetFileStorage();
  files->SetDriver("builtin");
  files->SetName("second-files");
  files->SetHostName(folder + "/archive");
  files->SetPassword("file secret");
  added->Save();
  const std::string id = added->GetID();

  // Another client reads it back: the passwords are the node's mask and read as the mask.
  TRef<IStorage> read = Named("SECOND");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->GetID(), id);
  EXPECT_EQ(read->GetLabel(), "Second storage");
  EXPECT_EQ(read->GetType(), 'W');
  EXPECT_EQ(read->GetDataStorage()->GetDriver(), "kestrova.sqlite");
  EXPECT_EQ(read->GetDataStorage()->GetPassword(), kMaskedStoragePasswordText);
  EXPECT_EQ(read->GetFileStorage()->GetPassword(), kMaskedStoragePasswordText);
  EXPECT_EQ(read->GetFileStorage()->GetHostName(), folder + "/archive");
  EXPECT_TRUE(read->GetDataStorage()->TestConnection());

  // An edit of the label alone sends the mask back, and the node keeps the stored passwords.
  auto& record = dynamic_cast<TDataClassStorage&>(*read);
  record.Edit();
  record.SetLabel("Relabelled");
  record.Save();
  TRef<IStorage> again = Named("SECOND");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GetLabel(), "Relabelled");
  EXPECT_EQ(again->GetDataStorage()->GetPassword(), kMaskedStoragePasswordText);
  EXPECT_TRUE(again->GetDataStorage()->TestConnection());

  // Deleted, it is gone for every client.
  again->Delete();
  EXPECT_FALSE(Named("SECOND"));
  session->Logout();
}

// A class attached to the second storage through a class list: Append and Save attach it, its
// verification reads back "V", the create DDL names its table, and it is set inactive and detached.
TEST_F(StoragesNodeTest, AClassIsAttachedVerifiedAndDetached) {
  auto session = LogIn();
  // The class, added on the node as a client adds one.
  const std::string classID = NewGuid();
  TClassDefinition definition;
  definition.SetName("KS_STORAGE_TEST");
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  TRef<TParameters> attributes = MakeRef<TParameters>();
  attributes->Add("BASE", Variant(std::string()));
  attributes->Add("NAME", Variant(std::string("KS_STORAGE_TEST")));
  attributes->Add("LABEL", Variant(std::string("Storage test")));
  attributes->Add("FLAGS", Variant(int32_t(0)));
  session->DataClassAdd(nullptr, classID, TRef<IParameters>(attributes.get()), &definition, "", "", nullptr, nullptr);
  TRef<TDataClass> egg = session->GetChickenEggDataClass();
  TRef<TRecord> made = egg->CreateRecord();
  TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(made.get()));
  dataClass->SetValueByName("ID", Variant(classID));
  dataClass->SetName("KS_STORAGE_TEST");

  TRef<IStorages> storages = session->GetStorages();
  TRef<IStorage> second = storages->Add();
  second->SetName("ATTACHED");
  second->GetDataStorage()->SetDriver("kestrova.sqlite");
  const std::string folder = Node().Folder() + "/data/attached";
  std::filesystem::create_directories(folder);
  second->GetDataStorage()->SetName(folder + "/attached.sqlite");
  second->GetFileStorage()->SetDriver("builtin");
  second->GetFileStorage()->SetHostName(folder + "/archive");
  second->Save();
  const std::string storageID = second->GetID();

  // Append and Save attach it; the structure made and verified reads back "V".
  TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(session.get(), true, dataClass.get(), 'W');
  TRef<IStorage> attached = working->Append(second);
  attached->Save();
  auto& storage = dynamic_cast<TDataClassStorage&>(*attached);
  storage.StructureCreate(kAllSchemaKinds, nullptr);
  storage.StructureVerify();
  auto attachment = [&]() -> TDataClassStorage* {
    fSessions.push_back(LogIn());
    TRef<TDataClassStorages> all = MakeRef<TDataClassStorages>(fSessions.back().get(), true, nullptr, 'W');
    all->Open();
    fLists.push_back(all);
    for (int32_t i = 0; i < all->Count(); ++i) {
      TDataClassStorage* s = all->GetObject(i);
      if (IsGuidEqual(s->GetID(), storageID) && IsGuidEqual(s->GetDataClassID(), classID)) return s;
    }
    return nullptr;
  };
  TDataClassStorage* read = attachment();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(read->GetStructureVerifyState(), "V") << read->GetStructureVerifyDescription();
  EXPECT_TRUE(read->GetActive());
  EXPECT_NE(storage.StructureCreateDDL().find("KS_STORAGE_TEST"), std::string::npos);

  storage.SetActive(false);
  storage.Save();
  read = attachment();
  ASSERT_NE(read, nullptr);
  EXPECT_FALSE(read->GetActive());

  // Deleting the attachment detaches it, its table in that storage with it; the storage stays.
  working->Delete(attached);
  EXPECT_EQ(attachment(), nullptr);
  EXPECT_TRUE(Named("ATTACHED"));
  second->Delete();
  EXPECT_FALSE(Named("ATTACHED"));
}

// A plain user's storage requests, posted straight through the connection, are refused by the node
// whatever the client would have checked.
TEST_F(StoragesNodeTest, APlainUsersStorageRequestsAreRefusedByTheNode) {
  auto root = LogIn();
  const std::string userID = NewGuid();
  root->GranteeAdd(userID, "ks-plain", "Plain", "", true, 1, "", "", "", "", 0);
  root->GranteeResetPassword(userID, "plain secret");
  TRef<TClientSession> connection = Connection();
  auto plain = std::make_unique<TSession>(TRef<ISession>(connection.get()), nullptr);
  ASSERT_TRUE(plain->Login(Address(), "ks-plain", "plain secret", std::string(EnvApplicationType::ApplicationCommand),
                           false));
  const std::string pw = CryptPassword("");
  EXPECT_THROW(connection->StorageAdd({.ID = NewGuid(),
                                       .Name = "PLAIN",
                                       .DSName = "x.sqlite",
                                       .DSPassword = pw,
                                       .DSUTC = true,
                                       .DSDriver = "kestrova.sqlite",
                                       .DSPoolSize = 0,
                                       .FSPassword = pw,
                                       .FSDriver = "builtin",
                                       .FSPoolSize = 0}),
               EBaseError);
  EXPECT_THROW(connection->StorageDelete(kSystemStorageID), EBaseError);
  EXPECT_FALSE(Named("PLAIN"));
  plain->Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
