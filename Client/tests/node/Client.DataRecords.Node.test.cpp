// Client.DataRecords.Node.test.cpp - data-record lists against a real node (kestrova.server in a
// private root on a loopback port, its system storage on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), through the socket session and TSession,
// each list over a class the session's class list read from the node:
// - a class with rows in its working and its archive storage, opened with the archive flag, gives
//   records that carry each storage;
// - a coLoggedUser item selects the logged user's rows;
// - a plain user's list opened inside SetDisableSecurity(true) still gets only the rows the node
//   lets that user read: the node decides, whatever the flag says;
// - a list destroyed with its own open transaction leaves no open transaction in the node's
//   session, and nothing written in it;
// - conditions and sorting on bare names of classes below SYS$DATA, whose select joins their
//   table with SYS$DATA's (and the rights tables), each of which has an ID: the key, a field the
//   rights view has too, other fields of either table and qualified names select and sort the
//   rows they name, and a new record's EnsureUniqueID finds the identifiers taken.
// Root makes the classes, the archive storage, the plain user and the rights through the
// session's own operations once, before the first test.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeFixture.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Sorting.h"
#include "Common.RequestConsts.h"
#include "Common.Types.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

//! A class with record-level security, derived from SYS$DATA (its rows carry OUSR).
constexpr const char* kNotes = "KSDR_NOTE";
constexpr const char* kNotesID = "D0000000000000000000000000000A01";
//! A root class without security, attached to the system storage and to an archive storage.
constexpr const char* kEntries = "KSDR_ENTRY";
constexpr const char* kEntriesID = "D0000000000000000000000000000A02";
constexpr const char* kArchive = "KSDR_ARCH";
//! A class with record-level security below SYS$DATA with a field GRANTEE, a name the rights view
//! joined to a secured read has too.
constexpr const char* kTasks = "KSDR_TASK";
constexpr const char* kTasksID = "D0000000000000000000000000000A03";
constexpr const char* kReadersTask = "D0000000000000000000000000000C11";
constexpr int32_t kHasSecurity = 1 << 10;

constexpr const char* kReader = "ks-reader";
constexpr const char* kReaderID = "D0000000000000000000000000000B01";
constexpr const char* kReaderPassword = "reader's own secret";

//! The rows the tests read: root's own note, root's note shared with the reader, the reader's
//! own note; an entry in the working storage and one in the archive.
constexpr const char* kRootsNote = "D0000000000000000000000000000C01";
constexpr const char* kSharedNote = "D0000000000000000000000000000C02";
constexpr const char* kReadersNote = "D0000000000000000000000000000C03";
constexpr const char* kWorkingEntry = "D0000000000000000000000000000E01";
constexpr const char* kArchivedEntry = "D0000000000000000000000000000E02";

//! The node of the program, started once, and whether its classes and rows were made.
struct TRecordsNode : TClientTestNode {
  TRecordsNode() : TClientTestNode("ks_client_records") {}
};

TRecordsNode* gNode = nullptr;

class DataRecordsNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TRecordsNode();
  }
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    WriteFileKey();
    // Filled once: a failure is reported by the first test and fails the others without a retry.
    gNode->FillOnce([this] { Fill(); });
  }

  THostNode& Node() { return gNode->Node(); }
  std::unique_ptr<TSession> Root(TRef<TClientSession>* connection = nullptr) { return gNode->LogInAsRoot(connection); }
  std::unique_ptr<TSession> Reader() { return gNode->LogIn(kReader, kReaderPassword); }

  //! The class of that name in the session's class list, as the node describes it.
  static TRef<IDataClass> ClassOf(TSession& session, const std::string& name) {
    TRef<IDataClass> found = session.GetDataClasses()->GetByName(name);
    EXPECT_TRUE(found) << name << " is not in the session's class list";
    return found;
  }

  //! A list of the class opened in the session as it stands.
  static TRef<TDataRecords> Opened(TSession& session, const std::string& className, bool archive,
                                   const std::function<void(TDataRecords&)>& prepare = {}) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, ClassOf(session, className), archive);
    if (prepare) prepare(*list);
    list->Open();
    return list;
  }

  // The classes, the archive storage, the plain user, the rights and the rows, made by root.
  void Fill() {
    TRef<TClientSession> connection;
    auto root = Root(&connection);
    ASSERT_TRUE(root->IsLoggedIn());
    root->GranteeAdd(kReaderID, kReader, "Reader", "", true, 1, "", "", "", "", 0);
    root->GranteeResetPassword(kReaderID, kReaderPassword);
    // The reader is given access to the class of classes of his own (no right beyond), beside the
    // one the seed gives every user, so that his session reads its class list either way.
    root->RightsOnObjectGrant(TRef<IDataClass>(root->GetChickenEggDataClass().get()), std::string(32, '0'), kReaderID,
                              std::string("admin:Full;dev:Full;") + kReader + ":");

    TRef<IStorages> storages = root->GetStorages();
    TRef<IStorage> system = storages->GetByID(kSystemStorageID);
    ASSERT_TRUE(system);
    const std::string folder = Node().Folder() + "/data/archive";
    std::filesystem::create_directories(folder);
    TRef<IStorage> archive = storages->Add();
    archive->SetType('A');
    archive->SetName(kArchive);
    archive->SetLabel("Archived entries");
    archive->GetDataStorage()->SetDriver("kestrova.sqlite");
    archive->GetDataStorage()->SetName(folder + "/archive.sqlite");
    archive->GetFileStorage()->SetDriver("builtin");
    archive->GetFileStorage()->SetHostName(folder + "/files");
    archive->Save();

    const auto addClass = [&](const char* id, const char* name, const char* base, int32_t flags,
                              const std::vector<TRef<IStorage>>& attachedTo,
                              const std::vector<std::string>& moreFields = {}) {
      TClassDefinition definition;
      definition.SetName(name);
      if (!*base) {
        TClassField* key =
            TFakeDataClass::AddField(*definition.GetFields(), "ID", TDataClassField::DataType::dtFixString);
        key->SetSize(32);
        key->SetMust(true);
      }
      TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
      for (const std::string& more : moreFields) TFakeDataClass::AddField(*definition.GetFields(), more)->SetSize(32);
      root->DataClassAdd(nullptr, id,
                         Values({{"BASE", Variant(std::string(base))},
                                 {"NAME", Variant(std::string(name))},
                                 {"LABEL", Variant(std::string(name))},
                                 {"FLAGS", Variant(flags)}}),
                         &definition, "", "", nullptr, nullptr);
      // What the attachment needs of the class on the client: its identifier and name.
      TRef<TRecord> record = root->GetChickenEggDataClass()->CreateRecord();
      TRef<TDataClass> made(dynamic_cast<TDataClass*>(record.get()));
      made->SetValueByName("ID", Variant(std::string(id)));
      made->SetName(name);
      for (const TRef<IStorage>& storage : attachedTo) {
        std::vector<std::string> messages;
        root->DataClassStorageAttach(TRef<IDataClass>(made.get()), storage, true, true, &messages);
      }
      return made;
    };
    TRef<TDataClass> notes = addClass(kNotesID, kNotes, "SYS$DATA", kHasSecurity, {system});
    TRef<TDataClass> entries = addClass(kEntriesID, kEntries, "", 0, {system, archive});
    TRef<TDataClass> tasks = addClass(kTasksID, kTasks, "SYS$DATA", kHasSecurity, {system}, {"GRANTEE"});

    // The reader may add notes and read the class; of root's notes only the shared one.
    root->RightsOnObjectGrant(TRef<IDataClass>(notes.get()), kNotesID, kReaderID, std::string(kReader) + ":c,w");
    const TRef<IDataClass> noteClass(notes.get());
    root->RecordAdd(nullptr, noteClass, kRootsNote, Values({{"TITLE", Variant(std::string("root's own"))}}), nullptr);
    root->RecordAdd(nullptr, noteClass, kSharedNote, Values({{"TITLE", Variant(std::string("shared"))}}), nullptr);
    root->RightsOnObjectGrant(noteClass, kSharedNote, kReaderID, std::string(kReader) + ":w");
    root->RightsOnObjectGrant(TRef<IDataClass>(tasks.get()), kTasksID, kReaderID, std::string(kReader) + ":c,w");
    {
      auto reader = Reader();
      reader->RecordAdd(nullptr, TRef<IDataClass>(tasks.get()), kReadersTask,
                        Values({{"TITLE", Variant(std::string("task"))}, {"GRANTEE", Variant(std::string(kReaderID))}}),
                        nullptr);
      reader->RecordAdd(nullptr, noteClass, kReadersNote, Values({{"TITLE", Variant(std::string("reader's own"))}}),
                        nullptr);
      reader->Logout();
    }

    // One entry where records are added, one written straight into the archive's table.
    const TRef<IDataClass> entryClass(entries.get());
    root->RecordAdd(nullptr, entryClass, kWorkingEntry, Values({{"TITLE", Variant(std::string("working"))}}), nullptr);
    connection->ExecuteSQL(
        nullptr, {archive}, std::string("INSERT INTO ") + kEntries + " (ID, TITLE) VALUES (:ID, :TITLE)",
        Values({{"ID", Variant(std::string(kArchivedEntry))}, {"TITLE", Variant(std::string("archived"))}}));
    root->Logout();
  }

  TTempDir fRoot{"client-datarecords-node"};
};

TEST_F(DataRecordsNodeTest, AnArchiveReadGivesRecordsCarryingTheirStorage) {
  auto session = Root();
  TRef<IDataClass> entries = ClassOf(*session, kEntries);
  ASSERT_TRUE(entries);
  ASSERT_TRUE(entries->GetPrimaryStorage());
  ASSERT_EQ(entries->GetArchiveStorages()->Count(), 1);
  TRef<TDataRecords> both = Opened(*session, kEntries, true);
  ASSERT_EQ(IDs(*both), (std::vector<std::string>{kWorkingEntry, kArchivedEntry}));
  for (int32_t i = 0; i < both->Count(); ++i) {
    TDataRecord* record = both->Get<TDataRecord>(i);
    TRef<IStorage> storage = record->GetStorage();
    ASSERT_TRUE(storage) << record->GetID();
    const bool archived = record->GetID() == kArchivedEntry;
    EXPECT_EQ(storage->GetName(), archived ? std::string(kArchive) : entries->GetPrimaryStorage()->GetName());
    EXPECT_EQ(storage->GetType(), archived ? 'A' : 'W') << record->GetID();
    EXPECT_EQ(V2Str(record->GetValueByName("TITLE")), archived ? "archived" : "working");
  }
  // Without the flag only the working storage is read.
  EXPECT_EQ(IDs(*Opened(*session, kEntries, false)), std::vector<std::string>{kWorkingEntry});
  session->Logout();
}

TEST_F(DataRecordsNodeTest, ALoggedUserItemSelectsTheLoggedUsersRows) {
  const auto mine = [](TDataRecords& list) {
    // One level deeper than the list's own bracket: the item is filled wherever it stands.
    list.GetCondition()->OpenBracket()->Where("OUSR", TConditionOperator::coLoggedUser, Variant(), false);
  };
  struct TCase {
    std::string User;
    std::vector<std::string> Rows;
  };
  const std::vector<TCase> cases = {
      {"root", {kRootsNote, kSharedNote}},
      {kReader, {kReadersNote}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.User);
    auto session = c.User == "root" ? Root() : Reader();
    std::vector<std::string> rows = c.Rows;
    std::sort(rows.begin(), rows.end());
    EXPECT_EQ(IDs(*Opened(*session, kNotes, false, mine)), rows);
    session->Logout();
  }
  // Root reads every note when nothing narrows the read: the item did the selecting.
  auto root = Root();
  EXPECT_EQ(Opened(*root, kNotes, false)->Count(), 3);
  root->Logout();
}

TEST_F(DataRecordsNodeTest, ThePlainUsersSecurityFlagDoesNotWidenWhatTheNodeReturns) {
  auto reader = Reader();
  ASSERT_FALSE(reader->GetLoggedUser()->IsAdministrator());
  std::vector<std::string> readable{kSharedNote, kReadersNote};
  std::sort(readable.begin(), readable.end());
  EXPECT_EQ(IDs(*Opened(*reader, kNotes, false)), readable);
  // The flag asks the node for no row security; the node keeps it for anyone but an administrator.
  TRef<TDataRecords> unsecured =
      Opened(*reader, kNotes, false, [](TDataRecords& list) { list.SetDisableSecurity(true); });
  EXPECT_TRUE(unsecured->DisableSecurity());
  EXPECT_EQ(IDs(*unsecured), readable)
      << "the node honoured a plain user's request to skip row security: see the issue \"The session's request "
         "operations\"";
  reader->Logout();
}

// One record read by its identifier in the three forms of request 121, by root, an administrator,
// and by the plain user: a record of the custom class of classes by class, a secured note by class
// and by storage. Row security hides from the plain user what he may not read, never from root.
TEST_F(DataRecordsNodeTest, ARecordReadByItsIdentifierGivesWhatTheCallerMayRead) {
  TRef<TClientSession> rootConnection, readerConnection;
  auto root = Root(&rootConnection);
  auto reader = gNode->LogIn(kReader, kReaderPassword, &readerConnection);
  const TRef<IStorage> system = root->GetStorages()->GetByID(kSystemStorageID);
  ASSERT_TRUE(system);
  enum class TForm { ClassAndArchiveFlag, ClassAndStorage, Storage };
  const struct {
    const char* Name;
    bool ByRoot;
    TForm Form;
    const char* Class;
    const char* ID;
    bool Found;
  } cases[] = {
      {"root reads a class record of SYS$CLASS by class", true, TForm::ClassAndArchiveFlag, "SYS$CLASS", kNotesID, true},
      {"...and with the storage", true, TForm::ClassAndStorage, "SYS$CLASS", kNotesID, true},
      {"root reads his own secured note by class", true, TForm::ClassAndArchiveFlag, kNotes, kRootsNote, true},
      {"...and with the storage", true, TForm::ClassAndStorage, kNotes, kRootsNote, true},
      {"root reads the reader's secured note by storage", true, TForm::Storage, kNotes, kReadersNote, true},
      {"root reads his own secured note by storage", true, TForm::Storage, kNotes, kRootsNote, true},
      {"the reader reads the note shared with him by storage", false, TForm::Storage, kNotes, kSharedNote, true},
      {"the reader reads his own note by class", false, TForm::ClassAndArchiveFlag, kNotes, kReadersNote, true},
      {"the reader does not read root's own note by storage", false, TForm::Storage, kNotes, kRootsNote, false},
      {"the reader does not read root's own note by class", false, TForm::ClassAndStorage, kNotes, kRootsNote, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TSession& session = c.ByRoot ? *root : *reader;
    TClientSession& connection = c.ByRoot ? *rootConnection : *readerConnection;
    const TRef<IDataClass> cls = std::string(c.Class) == "SYS$CLASS"
                                     ? TRef<IDataClass>(session.GetChickenEggDataClass().get())
                                     : ClassOf(session, c.Class);
    ASSERT_TRUE(cls);
    TRef<IData> data;
    try {
      switch (c.Form) {
        case TForm::ClassAndArchiveFlag: data = connection.RecordRead(nullptr, cls, false, c.ID); break;
        case TForm::ClassAndStorage: data = connection.RecordRead(nullptr, cls, system, c.ID); break;
        case TForm::Storage: data = connection.RecordRead(nullptr, system, c.ID); break;
      }
    } catch (const EBaseError& e) {
      ADD_FAILURE() << e.Message();
      continue;
    }
    const int32_t count = data ? data->GetRecordsCount() : 0;
    EXPECT_EQ(count, c.Found ? 1 : 0);
    if (c.Found && count == 1) {
      EXPECT_EQ(V2Str(data->GetValueByName(0, "ID")), c.ID);
    }
  }
  reader->Logout();
  root->Logout();
}

TEST_F(DataRecordsNodeTest, BareNamesOfClassesBelowSysDataSelectAndSortTheirRows) {
  std::vector<std::string> all{kRootsNote, kSharedNote, kReadersNote};
  std::sort(all.begin(), all.end());
  const std::vector<std::string> descending(all.rbegin(), all.rend());
  struct TCase {
    const char* Name;
    bool ByRoot;
    const char* Class;
    const char* Field;
    TConditionOperator Op;
    Variant Value;
    std::vector<std::string> SortedBy;  // each descending
    std::vector<std::string> Rows;
  };
  const std::vector<TCase> cases = {
      {"the key", true, kNotes, "ID", coEqual, Variant(std::string(kSharedNote)), {}, {kSharedNote}},
      {"the key, for the plain user's secured read", false, kNotes, "ID", coEqual, Variant(std::string(kSharedNote)), {},
       {kSharedNote}},
      {"the key of a row the plain user may not read", false, kNotes, "ID", coEqual, Variant(std::string(kRootsNote)), {},
       {}},
      {"the key spelled in lower case", true, kNotes, "id", coEqual, Variant(std::string(kReadersNote)), {},
       {kReadersNote}},
      {"the key, sorted by the key", true, kNotes, "ID", coIsNotNull, Variant(), {"ID"}, descending},
      {"another name of SYS$DATA", true, kNotes, "OUSR", coNotEqual, Variant(std::string(kReaderID)), {},
       {kRootsNote, kSharedNote}},
      {"a date of SYS$DATA, sorted by the modification date", true, kNotes, "CDAT", coIsNotNull, Variant(), {"MDAT", "ID"},
       descending},
      {"a field of the class's own table", false, kNotes, "TITLE", coEqual, Variant(std::string("shared")), {},
       {kSharedNote}},
      {"a field the rights view has too, for the plain user", false, kTasks, "GRANTEE", coEqual,
       Variant(std::string(kReaderID)), {}, {kReadersTask}},
      {"...and for root", true, kTasks, "GRANTEE", coEqual, Variant(std::string(kReaderID)), {}, {kReadersTask}},
      {"a qualified name", true, kNotes, "SYS$DATA.ID", coEqual, Variant(std::string(kRootsNote)), {}, {kRootsNote}},
  };
  auto root = Root();
  auto reader = Reader();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TSession& session = c.ByRoot ? *root : *reader;
    const TRef<IDataClass> cls = ClassOf(session, c.Class);
    ASSERT_TRUE(cls);
    TRef<TCondition> condition = MakeRef<TCondition>();
    condition->Where(c.Field, c.Op, c.Value, false);
    TRef<TSorting> sorting;
    if (!c.SortedBy.empty()) sorting = MakeRef<TSorting>();
    for (const std::string& field : c.SortedBy) sorting->Add(field, "desc");
    std::vector<std::string> rows;
    try {
      for (const TRef<IData>& data : session.RecordsRead(nullptr, cls, nullptr, false, condition, sorting, 0,
                                                         !c.ByRoot))
        for (int32_t i = 0; data && i < data->GetRecordsCount(); ++i) rows.push_back(V2Str(data->GetValueByName(i, "ID")));
    } catch (const EBaseError& e) {
      ADD_FAILURE() << e.Message();
      continue;
    }
    if (c.SortedBy.empty()) std::sort(rows.begin(), rows.end());
    EXPECT_EQ(rows, c.Rows);
  }

  // A new note given a taken identifier moves on to the first free one. The successors are
  // written in lower case, so the notes taken here are too; they go again at the end.
  const std::vector<std::string> taken{"d0000000000000000000000000000f01", "d0000000000000000000000000000f02"};
  const TRef<IDataClass> notes = ClassOf(*root, kNotes);
  for (const std::string& id : taken)
    root->RecordAdd(nullptr, notes, id, Values({{"TITLE", Variant(std::string("taken"))}}), nullptr);
  {
    TRef<TDataRecords> list = Opened(*root, kNotes, false);
    TRef<TDataRecord> made = list->AddRecord();
    made->SetValueByName("ID", Variant(taken.front()));
    ASSERT_EQ(made->GetID(), taken.front());
    try {
      made->EnsureUniqueID();
    } catch (const EBaseError& e) {
      ADD_FAILURE() << e.Message();
    }
    EXPECT_EQ(made->GetID(), "d0000000000000000000000000000f03");
  }
  for (const std::string& id : taken) root->RecordDelete(nullptr, notes, id, false, nullptr);
  reader->Logout();
  root->Logout();
}

TEST_F(DataRecordsNodeTest, AListDestroyedWithItsOwnTransactionLeavesNoneOpen) {
  TRef<TClientSession> connection;
  auto session = Root(&connection);
  const TRef<IDataClass> entries = ClassOf(*session, kEntries);
  const std::string added = "D0000000000000000000000000000E03";
  // A read of the class in the node's transaction of that id, posted straight through the
  // connection: the node refuses an id its session does not hold.
  const auto readIn = [&](int64_t transactionID) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("CLS", Variant(std::string(kEntries)));
    params->Add("ID", Variant(added));
    connection->SocketConnection()->PostRequest(TRequests::RecordGet, params.get(), nullptr, nullptr, false,
                                                transactionID, true, false);
  };
  int64_t id = 0;
  {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(session.get(), entries, false);
    ASSERT_TRUE(list->StartTransaction());
    ASSERT_TRUE(list->IsTransactionOwner());
    id = list->TransactionID();
    ASSERT_NE(id, 0);
    session->RecordAdd(list->GetTransaction(), entries, added, Values({{"TITLE", Variant(std::string("uncommitted"))}}),
                       nullptr);
    list->Open();
    EXPECT_EQ(list->Count(), 2) << "the list reads in its own transaction";
    EXPECT_NO_THROW(readIn(id)) << "the node holds the list's transaction while the list lives";
  }
  try {
    readIn(id);
    ADD_FAILURE() << "the node still holds transaction " << id << " after its list went";
  } catch (const EBaseError& e) {
    EXPECT_NE(e.Description().find("does not exist"), std::string::npos) << e.Description();
  }
  EXPECT_EQ(session->Transactions()->Count(), 0);
  // Nothing of the transaction stays: the list's going rolled it back.
  TSmartPointer<TDataRecord> record = session->Get<TDataRecord>(entries, false, added, nullptr);
  EXPECT_FALSE(record) << "the add in the list's transaction was committed";
  session->Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
