// Client.Lists.Node.test.cpp - the session's cached lists and the server settings against a real
// node (kestrova.server in a private root on a loopback port, its system storage on the embedded
// SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster), through the socket session
// and TSession, logged in as root:
// - the user list holds root, the group list the administrators, and a second call reads nothing;
// - server settings of every kind written by one client read back from a second one;
// - icons stored as "SYS$ICON" records come back through the session's icon list, found by name in
//   any case, with their format and their bytes unchanged;
// - Get<TDataRecord> of a stored record by its class and by its storage gives it with its values,
//   and of an identifier the node does not hold the empty pointer;
// - the session's class list read from the node, its metadata written to the class folders and the
//   refresh time to "$cache" (every definition written encrypted and read back from its folder),
//   which a second login with nothing changed leaves byte for byte, and a script saved by a second
//   session reaches the first one's next class list and its folder.
// A case whose request the node refuses because that part of the node is not built yet (its data
// classes, on which it checks the grantee read) is skipped with the node's words.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataClasses.h"
#include "Client.DataRecord.Grantees.h"
#include "Client.Icons.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "ClientNodeFixture.h"
#include "Common.ClassDefinition.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Types.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova::test {
namespace {

TClientTestNode* gNode = nullptr;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class ListsNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TClientTestNode("ks_client_lists");
  }
  void SetUp() override { UsePrivateEnvironment(fRoot); }

  //! A session logged in as root over a connection of its own.
  std::unique_ptr<TSession> LogIn() { return gNode->LogInAsRoot(); }

  TTempDir fRoot{"client-lists-node"};
};

//! True, with the node's words, when the node refused a request only because it does not know the
//! system class it checks the right on: its data-class registry is not built yet.
bool NodeLacksItsClasses(const EBaseError& e, std::string& why) {
  if (e.Description().rfind("Unknown data class", 0) != 0) return false;
  why =
      "waits for the node's data classes (the issue \"Data classes: add, edit, delete and list, metadata, scripts "
      "and dependencies\"): the node refuses the grantee read with \"" +
      e.Description() + "\" (driver " + gNodeDriver + ")";
  return true;
}

TEST_F(ListsNodeTest, TheUserListHoldsRootAndIsReadOnce) {
  auto session = LogIn();
  ASSERT_TRUE(session->IsLoggedIn());
  TRef<TUsers> users;
  try {
    users = session->GetUsers();
  } catch (const EBaseError& e) {
    std::string why;
    if (!NodeLacksItsClasses(e, why)) throw;
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(users);
  TUser* root = users->GetByName("root");
  ASSERT_NE(root, nullptr) << "users: " << users->Count();
  EXPECT_EQ(root->GetID(), session->GetLoggedUser()->GetID());
  EXPECT_EQ(session->GetUsers().get(), users.get());
  TRef<TGroups> groups = session->GetGroups();
  ASSERT_TRUE(groups);
  bool administrators = false;
  for (int32_t i = 0; i < groups->Count(); ++i) {
    EXPECT_EQ(groups->GetGroup(i)->GetGranteeType(), 2);
    administrators = administrators || IsGuidEqual(groups->GetGroup(i)->GetID(), TGrantee::kAdministratorsGroupID);
  }
  EXPECT_TRUE(administrators);
  // Every user and every group is a grantee.
  TRef<TGrantees> grantees = session->GetGrantees();
  for (TGrantees* list : {static_cast<TGrantees*>(users.get()), static_cast<TGrantees*>(groups.get())})
    for (int32_t i = 0; i < list->Count(); ++i)
      EXPECT_NE(grantees->GetGranteeByID(list->GetGrantee(i)->GetID()), nullptr) << list->GetGrantee(i)->GetName();
  session->Logout();
}

TEST_F(ListsNodeTest, ServerSettingsWrittenByOneClientReadBackFromAnother) {
  auto writer = LogIn();
  auto reader = LogIn();
  const TDateTime moment = EncodeDate(2024, 3, 5) + EncodeTime(13, 7, 9, 45);
  struct TCase {
    std::string Name;
    Variant Value;
    std::string Stored;
    Variant Default;
    Variant Read;
  };
  const std::vector<TCase> cases = {
      {"ks-test-flag", Variant(true), "#B:True", Variant(), Variant(true)},
      {"ks-test-count", Variant(int32_t(42)), "#N:42", Variant(int32_t(7)), Variant(int32_t(42))},
      {"ks-test-big", Variant(int64_t(5000000000)), "#N:5000000000", Variant(int32_t(7)), Variant(int64_t(5000000000))},
      {"ks-test-ratio", Variant(1.5), "#F:1.5", Variant(), Variant(1.5)},
      {"ks-test-when", Variant::FromDate(moment), "#D:5.3.2024 13:07:09.45", Variant(), Variant::FromDate(moment)},
      {"ks-test-day", Variant::FromDate(EncodeDate(2024, 12, 31)), "#D:31.12.2024", Variant(),
       Variant::FromDate(EncodeDate(2024, 12, 31))},
      {"ks-test-none", Variant::Null(), "", Variant(), Variant(std::string())},
      {"ks-test-text", Variant(std::string("plain words")), "plain words", Variant(),
       Variant(std::string("plain words"))},
  };
  TRef<ISettingsStorage> written = writer->GetServerSettings();
  for (const TCase& c : cases) written->SetValue(c.Name, c.Value);
  // What the node keeps is the text every other client reads.
  const TRef<IData> rows = reader->SettingsRead();
  ASSERT_TRUE(rows);
  for (const TCase& c : cases) {
    bool found = false;
    for (int32_t row = 0; row < rows->GetRecordsCount() && !found; ++row) {
      if (V2Str(rows->GetValue(row, 0)) != c.Name) continue;
      found = true;
      EXPECT_EQ(V2Str(rows->GetValue(row, 1)), c.Stored) << c.Name;
    }
    EXPECT_TRUE(found) << c.Name;
  }
  TRef<ISettingsStorage> read = reader->GetServerSettings();
  for (const TCase& c : cases) {
    EXPECT_TRUE(read->ValueExists(c.Name)) << c.Name;
    const Variant value = read->ValueDefault(c.Name, c.Default);
    EXPECT_TRUE(VarSameValue(value, c.Read)) << c.Name << ": " << VarToStr(value);
  }
  // Names ignore case; a delete drops the writer's rows, so that its next read has the setting no more.
  EXPECT_TRUE(read->ValueExists("KS-TEST-FLAG"));
  written->DeleteValue("ks-test-flag");
  EXPECT_FALSE(writer->GetServerSettings()->ValueExists("ks-test-flag"));
}

//! True, with the node's words, when the node refused a request because that part of it is not
//! built yet.
bool NodeNotBuiltYet(const EBaseError& e, std::string& why) {
  const std::string& d = e.Description();
  // The node without its registry knows not even the class of classes.
  const bool noRegistry = d == "Data class SYS$CLASS does not exist";
  if (!noRegistry && d.find("not built") == std::string::npos && d.rfind("Unknown data class", 0) != 0) return false;
  why =
      "waits for the node's data classes (the issue \"Data classes: add, edit, delete and list, metadata, scripts "
      "and dependencies\"): the node answers \"" +
      e.Description() + "\" (driver " + gNodeDriver + ")";
  return true;
}

// The session's class list comes from the node, with the metadata of every class written to the
// class folders and the refresh time to "$cache"; a second login asks only for what changed.
TEST_F(ListsNodeTest, TheClassListAndItsMetadataCacheComeFromTheNode) {
  WriteFileKey();
  auto session = LogIn();
  ASSERT_TRUE(session->IsLoggedIn());
  TRef<IDataClasses> classes;
  try {
    classes = session->GetDataClasses();
  } catch (const EBaseError& e) {
    std::string why;
    if (!NodeNotBuiltYet(e, why)) throw;
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(classes);
  EXPECT_TRUE(classes->GetByName("SYS$CLASS"));
  const std::string cache = session->ClassRootDir() + kClassMetasCacheFile;
  ASSERT_TRUE(std::filesystem::exists(cache));
  const std::string before = FileText(cache);
  EXPECT_NE(TMemIniFile(cache).ReadString("General", "ClassMetasTime", ""), "");
  // Every class's folder holds its definition, encrypted outside developer mode, and the
  // definition reads back from it.
  int written = 0;
  for (int32_t i = 0; i < classes->Count(); ++i) {
    auto* dataClass = dynamic_cast<TDataClass*>(classes->Get(i).get());
    ASSERT_NE(dataClass, nullptr);
    const std::string xml = dataClass->CacheDir() + "class.xml";
    if (!std::filesystem::exists(xml)) continue;
    ++written;
    EXPECT_EQ(FileText(xml).rfind(kEncryptedClassFileMarker, 0), 0u) << xml;
    EXPECT_EQ(dataClass->GetDefinition()->GetName(), dataClass->GetName());
  }
  EXPECT_GT(written, 0);
  session->Logout();
  // Nothing changed since: the second login's refresh leaves "$cache" byte for byte.
  auto again = LogIn();
  again->GetDataClasses();
  EXPECT_EQ(FileText(cache), before);
  again->Logout();
}

// A script saved by a second session stamps the class's "MDAT": the first session's next class
// list fetches that class again, and its folder's "script.js" carries the new text and time.
TEST_F(ListsNodeTest, AScriptSavedElsewhereReachesTheNextRefresh) {
  WriteFileKey();
  auto a = LogIn();
  TRef<IDataClasses> classes = a->GetDataClasses();
  auto* mine = dynamic_cast<TDataClass*>(classes->GetByName("SYS$APP").get());
  ASSERT_NE(mine, nullptr);
  const std::string script = mine->CacheDir() + "script.js";
  a->Logout();
  auto b = LogIn();
  auto* theirs = dynamic_cast<TDataClass*>(b->GetDataClasses()->GetByName("SYS$APP").get());
  ASSERT_NE(theirs, nullptr);
  const std::string text = "// saved elsewhere " + std::to_string(std::time(nullptr));
  theirs->SetScript(text);
  theirs->SaveScript();
  b->Logout();
  auto again = LogIn();
  auto* fetched = dynamic_cast<TDataClass*>(again->GetDataClasses()->GetByName("SYS$APP").get());
  ASSERT_NE(fetched, nullptr);
  EXPECT_EQ(fetched->GetScript(), text);
  EXPECT_EQ(DecodeClassFileText(script, FileText(script)), text);
  again->Logout();
}

TEST_F(ListsNodeTest, IconsStoredAsRecordsComeBackWithTheirBytes) {
  WriteFileKey();
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(1, '\xff') + "tail";
  const std::string gif = "GIF89a" + std::string(3, '\0') + "\x80\x7f";
  struct TStored {
    std::string ID, Name, Ext, Bytes;
  };
  const std::vector<TStored> stored = {{"F0000000000000000000000000000001", "application", "png", png},
                                       {"F0000000000000000000000000000002", "Folder", "gif", gif}};
  {
    auto writer = LogIn();
    TRef<IDataClass> icons = writer->GetDataClasses()->GetByName("SYS$ICON");
    ASSERT_TRUE(icons);
    for (const TStored& icon : stored) {
      TRef<TParameters> values = MakeRef<TParameters>();
      values->Add("NAME", Variant(icon.Name));
      values->Add("EXT", Variant(icon.Ext));
      values->Add("DATA", Variant::FromBytes(icon.Bytes));
      writer->RecordAdd(nullptr, icons, icon.ID, TRef<IParameters>(values.get()), nullptr);
    }
    writer->Logout();
  }
  auto reader = LogIn();
  TRef<TIcons> list = reader->GetIcons();
  ASSERT_TRUE(list);
  for (const TStored& icon : stored) {
    SCOPED_TRACE(icon.Name);
    TIcon* found = list->GetByName(UpperAscii(icon.Name));
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetID(), icon.ID);
    EXPECT_EQ(found->Format(), icon.Ext);
    TMemoryStream bytes;
    found->SaveToStream(bytes);
    bytes.SetPosition(0);
    EXPECT_EQ(StreamToBytes(bytes), icon.Bytes);
  }
  reader->Logout();
}

TEST_F(ListsNodeTest, AStoredRecordIsGotByClassAndByStorageAndAnUnknownOneIsNot) {
  WriteFileKey();
  const std::string classID = "F0000000000000000000000000000A01", className = "KSLS_NOTE";
  const std::string id = "F0000000000000000000000000000C01", unknown = "F0000000000000000000000000000C02";
  {
    // The class, derived from SYS$DATA (whose rows name their class), and one record of it.
    auto writer = LogIn();
    TClassDefinition definition;
    definition.SetName(className);
    TClassField* title = definition.GetFields()->Add();
    title->SetName("TITLE");
    title->SetDataType(TDataClassField::DataType::dtVarString);
    title->SetSize(64);
    TRef<TParameters> attributes = MakeRef<TParameters>();
    attributes->Add("BASE", Variant(std::string("SYS$DATA")));
    attributes->Add("NAME", Variant(className));
    attributes->Add("LABEL", Variant(std::string("Stored notes")));
    attributes->Add("FLAGS", Variant(int32_t(0)));
    writer->DataClassAdd(nullptr, classID, TRef<IParameters>(attributes.get()), &definition, "", "", nullptr, nullptr);
    TRef<TRecord> made = writer->GetChickenEggDataClass()->CreateRecord();
    TRef<TDataClass> named(dynamic_cast<TDataClass*>(made.get()));
    named->SetValueByName("ID", Variant(classID));
    named->SetName(className);
    writer->DataClassStorageAttach(TRef<IDataClass>(named.get()), writer->GetStorages()->GetByID(kSystemStorageID),
                                   true, true, nullptr);
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("TITLE", Variant(std::string("stored by the test")));
    writer->RecordAdd(nullptr, TRef<IDataClass>(named.get()), id, TRef<IParameters>(values.get()), nullptr);
    writer->Logout();
  }
  auto reader = LogIn();
  TRef<IDataClass> notes = reader->GetDataClasses()->GetByName(className);
  ASSERT_TRUE(notes);
  TRef<IStorage> system = reader->GetStorages()->GetByID(kSystemStorageID);
  ASSERT_TRUE(system);
  TSmartPointer<TDataRecord> byClass = reader->Get<TDataRecord>(notes, false, id, nullptr);
  TSmartPointer<TDataRecord> byStorage = reader->Get<TDataRecord>(system, id, nullptr);
  for (TDataRecord* record : {byClass.get(), byStorage.get()}) {
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetID(), id);
    EXPECT_EQ(record->GetDataClass()->GetName(), className);
    EXPECT_EQ(V2Str(record->GetValueByName("TITLE")), "stored by the test");
  }
  EXPECT_FALSE(reader->Get<TDataRecord>(notes, false, unknown, nullptr));
  EXPECT_FALSE(reader->Get<TDataRecord>(system, unknown, nullptr));
  reader->Logout();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
