// Client.DataRecords.Locks.Node.test.cpp - exclusive locks and the check-out cycle of data records
// against a real node (kestrova.server in a private root, on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), through the socket session and TSession,
// with two plain users A and B and a second session of A:
// - A's lock holds against B (naming A) and against A's second session, survives A's saved edit,
//   and once A unlocks B gets it; locking a line locks its order too;
// - a document with two files checked out by A: B's check-out, delete and lock are refused with
//   their texts, A's check-in without changed files gives the next minor version B reads, and an
//   undo of a second check-out leaves the node's version as it was and A's working copies read-only
//   again with the node's bytes, and after a third check-out A's check-in of one changed working
//   copy is one edit that uploads it and checks in, and B reads the next minor version with the
//   new bytes.
// Root makes the users, the classes, their rights and the rows once, before the first test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Relations.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Resources.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeFixture.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Consts.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Sorting.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

constexpr const char* kOrders = "KSLK_ORDER";
constexpr const char* kLines = "KSLK_LINE";
constexpr const char* kPapers = "KSLK_PAPER";
constexpr const char* kOrder1 = "D0000000000000000000000000001F01";
constexpr const char* kOrder2 = "D0000000000000000000000000001F02";
constexpr const char* kLine = "D0000000000000000000000000001F03";
constexpr const char* kUserA = "ks-lock-a";
constexpr const char* kUserAID = "D0000000000000000000000000001B01";
constexpr const char* kUserB = "ks-lock-b";
constexpr const char* kUserBID = "D0000000000000000000000000001B02";
constexpr const char* kPassword = "lockers' secret";

struct TLocksNode : TClientTestNode {
  TLocksNode() : TClientTestNode("ks_client_locks") {}
  std::string fPaper;  // the document with two files
};

TLocksNode* gNode = nullptr;

//! The socket session that notes each document edit and check-in sent through it: "edit" (with
//! " and check-in" when it checks in) and the action and name of each file it carries, or "check-in".
class TNotingSession : public TClientSession {
public:
  std::vector<std::string> Sent;
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                    const TRef<ILogAttributes>& changeLog) override {
    std::string said = checkIn ? "edit and check-in" : "edit";
    for (int32_t i = 0; fileTransfer && i < fileTransfer->Count(); ++i)
      said += ", " + fileTransfer->Get(i)->fAction + " " + fileTransfer->Get(i)->fFileName;
    Sent.push_back(said);
    TClientSession::DocumentEdit(transaction, dataClass, id, versionID, attributes, fileTransfer, checkIn,
                                 unlockRecord, changeLog);
  }
  void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                       const std::string& workingVersionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override {
    Sent.push_back("check-in");
    TClientSession::DocumentCheckIn(transaction, dataClass, id, workingVersionID, versionMajor, versionMinor,
                                    versionComment);
  }
};

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LocksNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TLocksNode();
  }
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    WriteFileKey();
    gNode->FillOnce([this] { Fill(); });
  }

  std::unique_ptr<TSession> A() { return gNode->LogIn(kUserA, kPassword); }
  std::unique_ptr<TSession> B() { return gNode->LogIn(kUserB, kPassword); }

  static TRef<IDataClass> ClassOf(TSession& session, const std::string& name) {
    TRef<IDataClass> found = session.GetDataClasses()->GetByName(name);
    EXPECT_TRUE(found) << name << " is not in the session's class list";
    return found;
  }
  //! The record of that identifier, read afresh in the session through a list of its class.
  static TRef<TDataRecords> Read(TSession& session, const std::string& className, const std::string& id) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, ClassOf(session, className), false);
    list->GetCondition()->Where(className + ".ID", TConditionOperator::coEqual, Variant(id), false);
    list->Open();
    EXPECT_EQ(list->Count(), 1) << id;
    return list;
  }
  //! The description of what the call raised, as that kind of error; empty when it raised none.
  template <class E>
  static std::string Refusal(const std::function<void()>& call) {
    try {
      call();
    } catch (const E& e) {
      return e.Description();
    } catch (const std::exception& e) {
      return std::string("another error: ") + e.what();
    }
    return {};
  }

  void Fill() {
    auto root = gNode->LogInAsRoot();
    ASSERT_TRUE(root->IsLoggedIn());
    for (const auto& [id, name, label] :
         {std::tuple{kUserAID, kUserA, "Locker A"}, std::tuple{kUserBID, kUserB, "Locker B"}}) {
      root->GranteeAdd(id, name, label, "", true, 1, "", "", "", "", 0);
      root->GranteeResetPassword(id, kPassword);
    }
    TRef<IStorage> system = root->GetStorages()->GetByID(kSystemStorageID);
    ASSERT_TRUE(system);
    std::vector<TRef<TDataClass>> made;
    const auto addClass = [&](const char* name, const char* base, int32_t flags,
                              const std::function<void(TClassDefinition&)>& fields) {
      TClassDefinition definition;
      definition.SetName(name);
      if (!*base) {
        TClassField* key = TFakeDataClass::AddField(*definition.GetFields(), "ID", DT::dtFixString);
        key->SetSize(32);
        key->SetMust(true);
      }
      TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
      fields(definition);
      const std::string id = NewGuid();
      root->DataClassAdd(nullptr, id,
                         Values({{"BASE", Variant(std::string(base))},
                                 {"NAME", Variant(std::string(name))},
                                 {"LABEL", Variant(std::string(name))},
                                 {"FLAGS", Variant(flags)}}),
                         &definition, "", "", nullptr, nullptr);
      TRef<TRecord> record = root->GetChickenEggDataClass()->CreateRecord();
      TRef<TDataClass> probe(dynamic_cast<TDataClass*>(record.get()));
      probe->SetValueByName("ID", Variant(id));
      probe->SetName(name);
      made.push_back(probe);
      return probe;
    };
    TRef<TDataClass> orders = addClass(kOrders, "", TDataClass::kDetails, [](TClassDefinition&) {});
    TRef<TDataClass> lines = addClass(kLines, "", 0, [](TClassDefinition& d) {
      TClassField* field = TFakeDataClass::AddField(*d.GetFields(), "ORDER_ID", DT::dtFixString);
      field->SetSize(32);
      field->SetKind(TDataClassField::Kind::LookUp);
      field->GetLookUp()->SetDataClass(kOrders);
      field->GetLookUp()->SetKeyField("ID");
      field->GetLookUp()->SetType("master");
      TFakeDataClass::AddField(*field->GetLookUp()->GetFields(), "TITLE")->SetSize(64);
    });
    // Documents derive from SYS$DATA, whose table carries their versions.
    TRef<TDataClass> papers = addClass(kPapers, "SYS$DATA", TDataClass::kFiles, [](TClassDefinition&) {});
    for (TDataClass* plain : {orders.get(), lines.get()}) {
      std::vector<std::string> messages;
      root->DataClassStorageAttach(TRef<IDataClass>(plain), system, true, true, &messages);
    }
    TRef<TDataClassStorages> working = MakeRef<TDataClassStorages>(root.get(), true, papers.get(), 'W');
    TRef<IStorage> attached = working->Append(system);
    attached->Save();
    dynamic_cast<TDataClassStorage&>(*attached).StructureCreate(kAllSchemaKinds, nullptr);

    // A grant writes the object's whole access-control text: both users are in each.
    const std::string both = std::string(kUserA) + ":c,w,d,fa,fc,fw;" + kUserB + ":c,w,d,fa,fc,fw";
    for (const char* user : {kUserAID, kUserBID}) {
      root->RightsOnObjectGrant(TRef<IDataClass>(root->GetChickenEggDataClass().get()), std::string(32, '0'), user,
                                std::string("admin:Full;dev:Full;") + kUserA + ":;" + kUserB + ":");
      for (TDataClass* dataClass : {orders.get(), lines.get(), papers.get()})
        root->RightsOnObjectGrant(TRef<IDataClass>(dataClass), dataClass->GetID(), user, both);
    }
    for (const char* order : {kOrder1, kOrder2})
      root->RecordAdd(nullptr, TRef<IDataClass>(orders.get()), order,
                      Values({{"TITLE", Variant(std::string("order ") + order)}}), nullptr);
    root->RecordAdd(nullptr, TRef<IDataClass>(lines.get()), kLine,
                    Values({{"TITLE", Variant(std::string("line"))}, {"ORDER_ID", Variant(std::string(kOrder2))}}),
                    nullptr);

    // The document with two files, checked in, through the node's own add request.
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    for (const auto& [name, content] : {std::pair{"one.txt", "first file"}, std::pair{"two.txt", "second file"}}) {
      const std::string local = fRoot.Path() + "/upload-" + name;
      std::ofstream(local, std::ios::binary) << content;
      transfer->AddFile(NewGuid(), name, GetHashString(std::string(content)), "", NowUTC(), 0, "",
                        static_cast<uint32_t>(std::string(content).size()), 1, "insert", local, TDocumentFileFlags(),
                        "", "");
    }
    root->DocumentAdd(nullptr, TRef<IDataClass>(papers.get()), id, Values({{"TITLE", Variant(std::string("Paper"))}}),
                      TRef<IFileTransfer>(transfer.get()), true, nullptr);
    gNode->fPaper = id;
    root->Logout();
  }

  TTempDir fRoot{"client-locks-node"};
};

TEST_F(LocksNodeTest, ALockHoldsAgainstOthersAndTheHoldersOtherSessionUntilItIsReleased) {
  auto a = A();
  auto a2 = A();
  auto b = B();
  TRef<TDataRecords> mine = Read(*a, kOrders, kOrder1);
  TDataRecord* order = mine->Get<TDataRecord>(0);
  ASSERT_TRUE(order->ExclusiveLock(false));
  EXPECT_TRUE(order->IsExclusivelyLocked());

  const std::string byAnother =
      Refusal<EExclusivelyLockError>([&] { Read(*b, kOrders, kOrder1)->Get<TDataRecord>(0)->ExclusiveLock(false); });
  EXPECT_EQ(byAnother.rfind("Record '" + order->GetCaption() + "' (" + kOrders + ") is locked by ", 0), 0u)
      << byAnother;
  EXPECT_NE(byAnother.find(kUserA), std::string::npos) << byAnother;
  EXPECT_EQ(byAnother.find("another session"), std::string::npos) << byAnother;
  const std::string inAnotherSession =
      Refusal<EExclusivelyLockError>([&] { Read(*a2, kOrders, kOrder1)->Get<TDataRecord>(0)->ExclusiveLock(false); });
  EXPECT_NE(inAnotherSession.find("in another session!\nUse 'System Management"), std::string::npos)
      << inAnotherSession;

  // A saved edit keeps the lock of a record held under it.
  order->Edit();
  order->SetValueByName("TITLE", Variant(std::string("edited under the lock")));
  order->Save();
  EXPECT_TRUE(order->IsExclusivelyLocked());
  EXPECT_FALSE(Refusal<EExclusivelyLockError>([&] {
                 Read(*b, kOrders, kOrder1)->Get<TDataRecord>(0)->ExclusiveLock(false);
               }).empty());
  EXPECT_EQ(V2Str(Read(*b, kOrders, kOrder1)->Get<TDataRecord>(0)->GetValueByName("TITLE")), "edited under the lock");

  ASSERT_TRUE(order->ExclusiveUnlock());
  EXPECT_FALSE(order->IsExclusivelyLocked());
  TRef<TDataRecords> theirs = Read(*b, kOrders, kOrder1);
  EXPECT_TRUE(theirs->Get<TDataRecord>(0)->ExclusiveLock(false));
  EXPECT_TRUE(theirs->Get<TDataRecord>(0)->ExclusiveUnlock());
  a->Logout();
  a2->Logout();
  b->Logout();
}

TEST_F(LocksNodeTest, LockingALineLocksItsOrder) {
  auto a = A();
  auto b = B();
  TRef<TDataRecords> orders = Read(*a, kOrders, kOrder2);
  TDataRecords* lines = orders->Get<TDataRecord>(0)->GetDetailRelations()->Get(0)->Records();
  ASSERT_EQ(IDs(*lines), std::vector<std::string>{kLine});
  TDataRecord* line = lines->Get<TDataRecord>(0);
  ASSERT_TRUE(line->GetIsMasterDependent());
  ASSERT_TRUE(line->ExclusiveLock(false));
  EXPECT_TRUE(orders->Get<TDataRecord>(0)->IsExclusivelyLocked());
  const std::string refusal =
      Refusal<EExclusivelyLockError>([&] { Read(*b, kOrders, kOrder2)->Get<TDataRecord>(0)->ExclusiveLock(false); });
  EXPECT_NE(refusal.find(kUserA), std::string::npos) << refusal;
  a->Logout();
  b->Logout();
}

TEST_F(LocksNodeTest, ADocumentCheckedOutByOneUserIsRefusedToTheOtherAndItsUndoLeavesTheNodesVersion) {
  TRef<TNotingSession> sent = MakeRef<TNotingSession>();
  auto a = gNode->LogInOver(TRef<TClientSession>(sent.get()), kUserA, kPassword);
  auto b = B();
  TRef<TDataRecords> mine = Read(*a, kPapers, gNode->fPaper);
  TDataRecord* paper = mine->Get<TDataRecord>(0);
  const int32_t minor = paper->VersionMinor();
  const std::string version = paper->VersionID();
  TDocumentFiles* files = paper->Files();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->Count(), 2);
  for (TDocumentFile* file : files->ToArray()) {
    file->Retrieve();
    EXPECT_TRUE(file->PathIsReadOnly()) << file->GetName();
  }

  paper->CheckOut();
  ASSERT_TRUE(paper->IsCheckedOutByMe());
  EXPECT_EQ(paper->VersionMinor(), minor + 1);
  for (TDocumentFile* file : files->ToArray()) EXPECT_FALSE(file->PathIsReadOnly()) << file->GetName();

  {
    TRef<TDataRecords> theirs = Read(*b, kPapers, gNode->fPaper);
    TDataRecord* seen = theirs->Get<TDataRecord>(0);
    EXPECT_TRUE(seen->IsCheckedOutNOTByMe());
    EXPECT_EQ(Refusal<EClientError>([&] { seen->CheckOut(); }), resDocumentIsAlreadyCheckedout);
    EXPECT_EQ(Refusal<EClientError>([&] { seen->Delete(); }), resRecordCannotDeleteIfCheckoutByAnother);
    const std::string lock = Refusal<EExclusivelyLockError>([&] { seen->ExclusiveLock(false); });
    EXPECT_EQ(lock.rfind("Record '" + seen->GetCaption() + "' (" + kPapers + ") is checked out by ", 0), 0u) << lock;
    EXPECT_NE(lock.find(kUserA), std::string::npos) << lock;
    EXPECT_EQ(Read(*b, kPapers, gNode->fPaper)->Count(), 1) << "the delete left the document";
  }

  // A check-in with no changed files: one request, the next minor version.
  paper->CheckIn(-1, -1, "c");
  EXPECT_FALSE(paper->IsCheckedOut());
  for (TDocumentFile* file : files->ToArray()) EXPECT_TRUE(file->PathIsReadOnly()) << file->GetName();
  {
    TRef<TDataRecords> theirs = Read(*b, kPapers, gNode->fPaper);
    TDataRecord* seen = theirs->Get<TDataRecord>(0);
    EXPECT_FALSE(seen->IsCheckedOut());
    EXPECT_EQ(seen->VersionMinor(), minor + 1);
    EXPECT_EQ(seen->VersionID(), paper->VersionID());
    EXPECT_NE(seen->VersionID(), version);
  }

  // A second check-out, a working copy changed, undone: the node's version stands and the copies
  // are the node's bytes, read-only.
  const std::string checkedIn = paper->VersionID();
  paper->CheckOut();
  ASSERT_TRUE(paper->IsCheckedOutByMe());
  TDocumentFile* one = files->GetByName("one.txt", false);
  ASSERT_NE(one, nullptr);
  const std::string path = one->Path();
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "changed here";
  ASSERT_TRUE(paper->CanCheckUndoOut());
  paper->UndoCheckOut();
  EXPECT_FALSE(paper->IsCheckedOut());
  EXPECT_EQ(paper->VersionID(), checkedIn);
  {
    TRef<TDataRecords> theirs = Read(*b, kPapers, gNode->fPaper);
    TDataRecord* seen = theirs->Get<TDataRecord>(0);
    EXPECT_FALSE(seen->IsCheckedOut());
    EXPECT_EQ(seen->VersionID(), checkedIn);
    EXPECT_EQ(seen->VersionMinor(), minor + 1);
  }
  ASSERT_EQ(files->Count(), 2);
  for (TDocumentFile* file : files->ToArray()) {
    file->Retrieve();
    EXPECT_TRUE(file->PathIsReadOnly()) << file->GetName();
    EXPECT_EQ(Bytes(file->Path()), file->GetName() == "one.txt" ? "first file" : "second file");
  }

  // A third check-out, one working copy changed as its user would: the check-in sends one edit
  // that uploads that file and checks in, and B reads the next minor version with the new bytes.
  paper->CheckOut();
  ASSERT_TRUE(paper->IsCheckedOutByMe());
  one = files->GetByName("one.txt", false);
  ASSERT_NE(one, nullptr);
  ASSERT_FALSE(one->PathIsReadOnly());
  const auto stamp = std::filesystem::last_write_time(one->Path());
  std::ofstream(one->Path(), std::ios::binary | std::ios::trunc) << "changed at the check-in";
  std::filesystem::last_write_time(one->Path(), stamp + std::chrono::seconds(1));
  ASSERT_TRUE(files->HasChanges());
  sent->Sent.clear();
  paper->CheckIn(-1, -1, "c");
  EXPECT_EQ(sent->Sent, std::vector<std::string>{"edit and check-in, update one.txt"});
  EXPECT_FALSE(paper->IsCheckedOut());
  EXPECT_FALSE(paper->IsModified());
  EXPECT_FALSE(files->HasChanges());
  EXPECT_EQ(paper->VersionMinor(), minor + 2);
  for (TDocumentFile* file : files->ToArray()) EXPECT_TRUE(file->PathIsReadOnly()) << file->GetName();
  {
    TRef<TDataRecords> theirs = Read(*b, kPapers, gNode->fPaper);
    TDataRecord* seen = theirs->Get<TDataRecord>(0);
    EXPECT_FALSE(seen->IsCheckedOut());
    EXPECT_EQ(seen->VersionMinor(), minor + 2);
    EXPECT_EQ(seen->VersionID(), paper->VersionID());
    EXPECT_NE(seen->VersionID(), checkedIn);
    TDocumentFiles* theirFiles = seen->Files();
    ASSERT_NE(theirFiles, nullptr);
    ASSERT_EQ(theirFiles->Count(), 2);
    for (TDocumentFile* file : theirFiles->ToArray()) {
      file->Retrieve();
      EXPECT_EQ(Bytes(file->Path()), file->GetName() == "one.txt" ? "changed at the check-in" : "second file")
          << file->GetName();
    }
  }
  a->Logout();
  b->Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
