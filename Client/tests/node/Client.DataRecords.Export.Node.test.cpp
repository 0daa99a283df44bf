// Client.DataRecords.Export.Node.test.cpp - record exchange folders against a real node
// (kestrova.server in a private root, on the embedded SQLite or, with --driver=postgres, on a
// throwaway PostgreSQL cluster), through the socket session and TSession:
// - an order with two lines, saved through the client, and a document with two files export to
//   folders and import into fresh records: every value (system fields too), every line and every
//   file byte is the same; with the originals deleted on the node, the imported order's save adds
//   it and its lines, and a second session reads them back with the same values; the imported
//   document's save adds it with its files, and the second session retrieves every byte the same;
// - "files.json" names and detail subfolders that leave the folder ("../x", an absolute path, a
//   symbolic link out) are refused naming them, before anything of the record changes.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.Relations.h"
#include "Client.DataRecords.h"
#include "Client.DocumentFiles.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeFixture.h"
#include "Common.ClassDefinition.h"
#include "Common.Condition.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Sorting.h"
#include "Common.Types.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

constexpr const char* kOrders = "KSEX_ORDER";
constexpr const char* kLines = "KSEX_LINE";
constexpr const char* kDocs = "KSEX_DOC";

struct TExportNode : TClientTestNode {
  TExportNode() : TClientTestNode("ks_client_export") {}
};

TExportNode* gNode = nullptr;

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void Write(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}
//! Two values are the same, or both no value (a node answers an empty date or text as null); dates
//! to the millisecond, which the exchange format keeps (a date the client wrote has more).
bool SameValue(const Variant& a, const Variant& b) {
  if (a.Type() == varDate && b.Type() == varDate) return std::fabs(a.RawDouble() - b.RawDouble()) * 86400000.0 < 1.0;
  return TVarUtils::IsSame(a, b) || (VarIsNullOrEmptyOrClear(a) && VarIsNullOrEmptyOrClear(b)) ||
         (!a.IsArray() && !b.IsArray() && V2Str(a) == V2Str(b));
}
//! Each field of the records differs in no value but for the fields the filter leaves out.
template <class F>
void ExpectSameValues(TDataRecord& actual, TDataRecord& expected, const F& compared) {
  for (int32_t i = 0; i < expected.GetFields()->Count(); ++i) {
    TClassField* field = expected.GetFields()->Get(i);
    if (!compared(field)) continue;
    const int32_t j = actual.IndexOfField(field->GetName());
    ASSERT_GE(j, 0) << field->GetName();
    EXPECT_TRUE(SameValue(actual.GetValueByIndex(j), expected.GetValueByIndex(i)))
        << field->GetName() << ": " << V2Str(actual.GetValueByIndex(j)) << " / " << V2Str(expected.GetValueByIndex(i));
  }
}
bool EveryField(TClassField*) { return true; }
//! What an add leaves as it was: all but the dates and the hash it writes anew.
bool KeptBySave(TClassField* field) {
  for (const char* written : {"CDAT", "MDAT", "RHASH", "VERD", "WVERD", "ACSDAT"})
    if (field->GetName() == written) return false;
  return true;
}

class RecordExportNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TExportNode();
  }
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    WriteFileKey();
    gNode->FillOnce([this] { AddClasses(); });
  }
  void TearDown() override {
    fKeep.clear();
    fSessions.clear();
  }

  TSession& Root() {
    fSessions.push_back(gNode->LogInAsRoot());
    return *fSessions.back();
  }
  static TRef<IDataClass> ClassOf(TSession& session, const std::string& name) {
    TRef<IDataClass> found = session.GetDataClasses()->GetByName(name);
    EXPECT_TRUE(found) << name << " is not in the session's class list";
    return found;
  }
  //! A fresh, empty list of the class, kept until the test ends.
  TDataRecords* List(TSession& session, const std::string& className) {
    TRef<TDataRecords> list = MakeRef<TDataRecords>(&session, ClassOf(session, className), false);
    fKeep.push_back(TRef<IInterface>(list.get()));
    return list.get();
  }
  //! The record of that identifier, read through a list of its class; nil when there is none.
  TDataRecord* Read(TSession& session, const std::string& className, const std::string& id) {
    TDataRecords* list = List(session, className);
    list->GetCondition()->Where(className + ".ID", TConditionOperator::coEqual, Variant(id), false);
    list->Open();
    return list->Count() == 1 ? list->Get<TDataRecord>(0) : nullptr;
  }

  void AddClasses() {
    TSession& root = Root();
    ASSERT_TRUE(root.IsLoggedIn());
    TRef<IStorage> system = root.GetStorages()->GetByID(kSystemStorageID);
    ASSERT_TRUE(system);
    const auto addClass = [&](const char* name, int32_t flags, const std::vector<std::pair<const char*, DT>>& fields,
                              const char* master) {
      TClassDefinition definition;
      definition.SetName(name);
      TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
      for (const auto& [field, type] : fields) TFakeDataClass::AddField(*definition.GetFields(), field, type);
      if (master) {
        TClassField* key = TFakeDataClass::AddField(*definition.GetFields(), "ORDER_ID", DT::dtFixString);
        key->SetSize(32);
        key->SetKind(TDataClassField::Kind::LookUp);
        key->GetLookUp()->SetDataClass(master);
        key->GetLookUp()->SetKeyField("ID");
        key->GetLookUp()->SetType("master");
        TFakeDataClass::AddField(*key->GetLookUp()->GetFields(), "TITLE")->SetSize(64);
      }
      const std::string id = NewGuid();
      root.DataClassAdd(nullptr, id,
                        Values({{"BASE", Variant(std::string("SYS$DATA"))},
                                {"NAME", Variant(std::string(name))},
                                {"LABEL", Variant(std::string(name))},
                                {"FLAGS", Variant(flags)}}),
                        &definition, "", "", nullptr, nullptr);
      TRef<TRecord> record = root.GetChickenEggDataClass()->CreateRecord();
      TRef<TDataClass> made(dynamic_cast<TDataClass*>(record.get()));
      made->SetValueByName("ID", Variant(id));
      made->SetName(name);
      std::vector<std::string> messages;
      root.DataClassStorageAttach(TRef<IDataClass>(made.get()), system, true, true, &messages);
    };
    addClass(kOrders, TDataClass::kDetails, {{"QTY", DT::dtInteger}, {"PRICE", DT::dtFloat}, {"DUE", DT::dtDateTime}},
             nullptr);
    addClass(kLines, 0, {{"AMOUNT", DT::dtFloat}}, kOrders);
    addClass(kDocs, TDataClass::kFiles, {}, nullptr);
  }

  //! An order with two lines, saved through the client; the order as a fresh read gives it.
  TDataRecord* SavedOrder(TSession& session, const std::string& title = "exported order") {
    TDataRecords* orders = List(session, kOrders);
    TRef<TDataRecord> order = orders->AddRecord();
    order->SetValueByName("TITLE", Variant(title));
    order->SetValueByName("QTY", Variant(int32_t(7)));
    order->SetValueByName("PRICE", Variant(12.25));
    order->SetValueByName("DUE", Variant::FromDate(EncodeDateTime(2026, 1, 2, 3, 4, 5, 678)));
    TDataRecords* lines = order->GetDetailRelations()->Get(0)->Records();
    for (const char* text : {"first line", "second line"}) {
      TRef<TDataRecord> line = lines->AddRecord();
      line->SetValueByName("TITLE", Variant(std::string(text)));
      line->SetValueByName("AMOUNT", Variant(text[0] == 'f' ? 1.5 : 2.75));
    }
    order->Save();
    return Read(session, kOrders, order->GetID());
  }

  //! A document with two files added through the connection, checked in; the document as read.
  TDataRecord* StoredDocument(TSession& session, const std::vector<std::pair<std::string, std::string>>& files) {
    TRef<IDataClass> docs = ClassOf(session, kDocs);
    const std::string id = NewGuid();
    TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
    int n = 0;
    for (const auto& [name, content] : files) {
      const std::string local = fRoot.Path() + "/upload-" + std::to_string(++n);
      Write(local, content);
      transfer->AddFile(NewGuid(), name, GetHashString(content), "", NowUTC(), 0, "",
                        static_cast<uint32_t>(content.size()), 1, "insert", local, {}, "", "");
    }
    session.DocumentAdd(nullptr, docs, id, Values({{"TITLE", Variant(std::string("exported document"))}}),
                        TRef<IFileTransfer>(transfer.get()), true, nullptr);
    return Read(session, kDocs, id);
  }

  TTempDir fRoot{"client-export-node"};
  std::vector<std::unique_ptr<TSession>> fSessions;
  std::vector<TRef<IInterface>> fKeep;
};

TEST_F(RecordExportNodeTest, AnOrderWithLinesAndADocumentWithFilesTravelWholeAndSaveBackTheSame) {
  TSession& root = Root();
  TDataRecord* order = SavedOrder(root);
  ASSERT_NE(order, nullptr);
  TDataRecords* lines = order->GetDetailRelations()->Get(0)->Records();
  ASSERT_EQ(lines->Count(), 2);
  const std::vector<std::pair<std::string, std::string>> contents = {{"a.txt", "plain text of the document"},
                                                                     {"b.bin", std::string("\x00\xff\x10 bytes", 9)}};
  TDataRecord* document = StoredDocument(root, contents);
  ASSERT_NE(document, nullptr);

  const std::string orderFolder = fRoot.Path() + "/exchange/order";
  const std::string docFolder = fRoot.Path() + "/exchange/document";
  const TDataRecordExportOptions all{TDataRecordExportOption::dreoExportFiles,
                                     TDataRecordExportOption::dreoExportDetails};
  order->ExportData(orderFolder, all);
  document->ExportData(docFolder, all);
  EXPECT_EQ(Names(orderFolder), (std::vector<std::string>{kLines, "attributes.json"}));
  std::vector<std::string> lineIDs = IDs(*lines);
  EXPECT_EQ(Names(orderFolder + "/" + kLines), lineIDs);
  EXPECT_EQ(Names(docFolder), (std::vector<std::string>{"attributes.json", "files", "files.json"}));
  for (const auto& [name, bytes] : contents) EXPECT_EQ(Bytes(docFolder + "/files/" + name), bytes) << name;

  // Into fresh records: every value, system fields included, every line and every file byte.
  TRef<TDataRecord> copy = List(root, kOrders)->AddRecord();
  copy->ImportData(orderFolder, true, true);
  ExpectSameValues(*copy, *order, EveryField);
  for (const char* typed : {"QTY", "PRICE", "DUE"})
    EXPECT_EQ(copy->GetValueByName(typed).Type(), order->GetValueByName(typed).Type()) << typed;
  TDataRecords* copiedLines = copy->GetDetailRelations()->Get(0)->Records();
  ASSERT_EQ(IDs(*copiedLines), lineIDs);
  for (int32_t i = 0; i < copiedLines->Count(); ++i) {
    TDataRecord* copied = copiedLines->Get<TDataRecord>(i);
    ExpectSameValues(*copied, *lines->GetByID(copied->GetID()), EveryField);
  }
  TRef<TDataRecord> documentCopy = List(root, kDocs)->AddRecord();
  documentCopy->ImportData(docFolder, true, true);
  ExpectSameValues(*documentCopy, *document, EveryField);
  TDocumentFiles* files = documentCopy->Files();
  ASSERT_NE(files, nullptr);
  ASSERT_EQ(files->Count(), 2);
  for (const auto& [name, bytes] : contents) {
    TDocumentFile* file = files->GetByName(name, false);
    ASSERT_NE(file, nullptr) << name;
    EXPECT_EQ(Bytes(file->Path()), bytes) << name;
  }

  // With the originals gone from the node, the imported order's save adds it and its lines under
  // their own identifiers, and a second session reads them back the same.
  for (const std::string& id : lineIDs) root.RecordDelete(nullptr, ClassOf(root, kLines), id, false, nullptr);
  root.RecordDelete(nullptr, ClassOf(root, kOrders), order->GetID(), false, nullptr);
  copy->Save();
  EXPECT_FALSE(copy->IsChanged());

  TSession& reader = Root();
  TDataRecord* stored = Read(reader, kOrders, order->GetID());
  ASSERT_NE(stored, nullptr);
  ExpectSameValues(*stored, *order, KeptBySave);
  TDataRecords* storedLines = stored->GetDetailRelations()->Get(0)->Records();
  ASSERT_EQ(IDs(*storedLines), lineIDs);
  for (int32_t i = 0; i < storedLines->Count(); ++i) {
    TDataRecord* line = storedLines->Get<TDataRecord>(i);
    ExpectSameValues(*line, *lines->GetByID(line->GetID()), KeptBySave);
  }

  // So the imported document: its save adds it with its files. The reader is root too and shares
  // the saving session's cache folder, so the saved copies go first: what it reads is what it
  // retrieved from the node.
  root.DocumentDelete(nullptr, ClassOf(root, kDocs), document->GetID(), false, nullptr);
  documentCopy->Save();
  EXPECT_FALSE(documentCopy->IsChanged());
  for (TDocumentFile* file : files->ToArray()) {
    EXPECT_TRUE(file->PathIsReadOnly()) << file->GetName() << " of a document saved checked in";
    fs::remove(file->Path());
  }
  TDataRecord* storedDocument = Read(reader, kDocs, document->GetID());
  ASSERT_NE(storedDocument, nullptr);
  ExpectSameValues(*storedDocument, *document, KeptBySave);
  TDocumentFiles* storedFiles = storedDocument->Files();
  ASSERT_NE(storedFiles, nullptr);
  ASSERT_EQ(storedFiles->Count(), 2);
  for (const auto& [name, bytes] : contents) {
    TDocumentFile* file = storedFiles->GetByName(name, false);
    ASSERT_NE(file, nullptr) << name;
    file->Retrieve();
    EXPECT_EQ(Bytes(file->Path()), bytes) << name;
  }

  // The script's import into a stored record keeps its own system fields, so that its next save
  // edits that record and no other.
  TDataRecord* other = SavedOrder(reader, "another order");
  ASSERT_NE(other, nullptr);
  const std::string otherID = other->GetID();
  const Variant created = other->GetValueByName("CDAT");
  other->ImportData(orderFolder, false, true);
  EXPECT_EQ(other->GetID(), otherID);
  EXPECT_TRUE(SameValue(other->GetValueByName("CDAT"), created));
  EXPECT_EQ(V2Str(other->GetValueByName("TITLE")), "exported order");
  EXPECT_EQ(other->GetStatus(), usModified);
}

TEST_F(RecordExportNodeTest, PathsThatLeaveTheFolderAreRefusedBeforeTheRecordChanges) {
  TSession& root = Root();
  const std::string outside = fRoot.Path() + "/outside";
  Write(outside + "/x", "outside");
  Write(outside + "/D0000000000000000000000000000E01/attributes.json", "[]");
  const std::string title = "[{\"name\":\"TITLE\",\"value\":\"taken over\"}]";

  struct TCase {
    const char* Name;
    std::string ListName;  // the name "files.json" gives, or empty for a link in place of "files"
    const char* Said;
  };
  int n = 0;
  for (const TCase& c :
       {TCase{"a name going up", "../x", "leaves"}, TCase{"an absolute name", outside + "/x", "leaves"},
        TCase{"the files folder a link out", "", "/files is a link"}}) {
    SCOPED_TRACE(c.Name);
    const std::string in = fRoot.Path() + "/hostile-" + std::to_string(++n);
    fs::remove_all(in);
    Write(in + "/attributes.json", title);
    const std::string name = c.ListName.empty() ? std::string("x") : c.ListName;
    Write(in + "/files.json", "[{\"name\":" + QuotedJsString(name, '"') +
                                  ",\"hash\":\"\",\"size\":7,\"folder\":false,\"encrypted\":false,"
                                  "\"compressed\":false}]");
    if (c.ListName.empty()) fs::create_directory_symlink(outside, in + "/files");
    else Write(in + "/files/x", "payload");
    TRef<TDataRecord> document = List(root, kDocs)->AddRecord();
    document->SetValueByName("TITLE", Variant(std::string("mine")));
    try {
      document->ImportData(in, false, true);
      ADD_FAILURE() << "imported";
    } catch (const EClientError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Said), std::string::npos) << e.what();
    }
    EXPECT_EQ(V2Str(document->GetValueByName("TITLE")), "mine");
    EXPECT_TRUE(document->IsNew());
    ASSERT_NE(document->Files(), nullptr);
    EXPECT_EQ(document->Files()->Count(), 0);
    EXPECT_EQ(Bytes(outside + "/x"), "outside");
  }

  // A stored order whose folder's line subfolder is a link out: refused naming it, the order and
  // its lines as they were, here and on the node.
  TDataRecord* order = SavedOrder(root);
  ASSERT_NE(order, nullptr);
  TDataRecords* lines = order->GetDetailRelations()->Get(0)->Records();
  const std::string in = fRoot.Path() + "/hostile-lines";
  Write(in + "/attributes.json", title);
  fs::create_directory_symlink(outside, in + "/" + kLines);
  try {
    order->ImportData(in, false, true);
    ADD_FAILURE() << "imported";
  } catch (const EClientError& e) {
    EXPECT_NE(std::string(e.what()).find(in + "/" + kLines), std::string::npos) << e.what();
  }
  EXPECT_EQ(V2Str(order->GetValueByName("TITLE")), "exported order");
  EXPECT_FALSE(order->IsChanged());
  EXPECT_EQ(lines->Count(), 2);
  EXPECT_EQ(lines->DeletedCount(), 0);
  TSession& reader = Root();
  TDataRecord* stored = Read(reader, kOrders, order->GetID());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(V2Str(stored->GetValueByName("TITLE")), "exported order");
  EXPECT_EQ(stored->GetDetailRelations()->Get(0)->Records()->Count(), 2);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
