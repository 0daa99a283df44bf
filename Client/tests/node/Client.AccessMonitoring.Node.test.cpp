// Client.AccessMonitoring.Node.test.cpp - records of a class that monitors its users' access against
// a real node (kestrova.server through ClientNode.h, on SQLite and, with --driver=postgres, on a
// throwaway PostgreSQL cluster). Each case runs over the two ways a class comes to be: saved by the
// client as a record of the class of classes, and added on the node by its class add; both attach
// the class to the system storage. A record saved by its own hook reaches the node and reads as
// accessed; the access marks change the status the record and a fresh list read.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.MainThread.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

using DT = TDataClassField::DataType;

enum class TMade { ByClient, ByNode };

class AccessMonitoringNode : public ClientNodeTest {
protected:
  //! A class with a title that monitors access, made the one way or the other; its name.
  std::string MakeClass(TMade made) {
    TSession& root = LogIn();
    const std::string name = Unique(made == TMade::ByClient ? "KAM_CLIENT" : "KAM_NODE");
    TClassDefinition definition;
    definition.SetName(name);
    definition.SetJavaScriptName("R" + name);
    TClassField* title = TFakeDataClass::AddField(*definition.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    if (made == TMade::ByClient) {
      AddClass(root, name, TDataClass::kMonitoredUserAccess, definition);
      return name;
    }
    TClassField* key = TFakeDataClass::AddField(*definition.GetFields(), "ID", DT::dtFixString);
    key->SetSize(32);
    key->SetMust(true);
    const std::string id = NewGuid();
    TRef<TParameters> values = MakeRef<TParameters>();
    values->Add("BASE", Variant(std::string("SYS$DATA")));
    values->Add("NAME", Variant(name));
    values->Add("LABEL", Variant(name));
    values->Add("JSNAME", Variant("R" + name));
    values->Add("FLAGS", Variant(int32_t(TDataClass::kMonitoredUserAccess)));
    root.DataClassAdd(nullptr, id, TRef<IParameters>(values.get()), &definition, "", "", nullptr, nullptr);
    TRef<TRecord> record = root.GetChickenEggDataClass()->CreateRecord();
    TRef<TDataClass> dataClass(dynamic_cast<TDataClass*>(record.get()));
    dataClass->SetValueByName("ID", Variant(id));
    dataClass->SetName(name);
    std::vector<std::string> messages;
    root.DataClassStorageAttach(TRef<IDataClass>(dataClass.get()), SystemStorage(root), true, true, &messages);
    return name;
  }

  //! The access status of the record with that identifier as a fresh list of a fresh session of
  //! root reads it; -1 when the list does not hold it alone.
  int32_t FreshStatus(const std::string& className, const std::string& id) {
    TRef<TDataRecords> list = Records(LogIn(), className);
    for (int32_t i = 0; i < list->Count(); ++i)
      if (list->Get<TDataRecord>(i)->GetID() == id) return list->Get<TDataRecord>(i)->AccessStatus();
    return -1;
  }

  //! A session of root's with a script context, the class's module imported as globalThis.News.
  TSession& ScriptSession(const std::string& className) {
    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    if (!fScript->Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                        false))
      throw std::runtime_error("the node refused root");
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    if (!fScript->JSContextCreated()) throw std::runtime_error("no context");
    const std::string js = ClassNamed(*fScript, className)->GetJSName();
    Eval("globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis.News = m['" + js +
         "']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Eval("globalThis.__probe") == "pending") {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    const std::string probe = Eval("globalThis.__probe");
    if (probe != "ok") throw std::runtime_error("no import of " + js + ": " + probe);
    return *fScript;
  }
  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", code); }
  void TearDown() override {
    fScript.reset();
    ClientNodeTest::TearDown();
  }

  //! The title of the record with that identifier as the node holds it; empty when it has none.
  std::string StoredTitle(const std::string& className, const std::string& id) {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("ID", Variant(id));
    TRef<IData> rows =
        Sql(LogIn(), "select TITLE from " + className + " where ID = :ID", TRef<IParameters>(params.get()));
    return rows && rows->GetRecordsCount() == 1 ? V2Str(rows->GetValueByName(0, "TITLE")) : std::string();
  }

  std::unique_ptr<TSession> fScript;
};

const TMade kBothWays[] = {TMade::ByClient, TMade::ByNode};

const char* WayName(TMade made) { return made == TMade::ByClient ? "made by the client" : "made on the node"; }

// A new record saved through its list reaches the node, and its saver has read it; an edit saved
// afterwards reaches the node too.
TEST_F(AccessMonitoringNode, ARecordSavedThroughItsListReachesTheNodeAndReadsAsAccessed) {
  for (TMade made : kBothWays) {
    SCOPED_TRACE(WayName(made));
    const std::string name = MakeClass(made);
    TSession& session = LogIn();
    TRef<TDataRecords> list = Records(session, name);
    TRef<TDataRecord> record = list->AddRecord();
    record->SetValueByName("TITLE", Variant(std::string("added")));
    EXPECT_NO_THROW(list->ApplyChanges());
    if (record->IsNew()) continue;
    const std::string id = record->GetID();
    EXPECT_EQ(StoredTitle(name, id), "added");
    EXPECT_EQ(record->AccessStatus(), 1);
    EXPECT_EQ(FreshStatus(name, id), 1);

    record->SetValueByName("TITLE", Variant(std::string("edited")));
    ASSERT_NO_THROW(list->ApplyChanges());
    EXPECT_EQ(StoredTitle(name, id), "edited");
    EXPECT_EQ(FreshStatus(name, id), 1);
  }
}

// A record the logged user never read reads 0; marked as read it reads 1 on the record and in a
// fresh list, marked as unread no longer 1 in either, and read again 1.
TEST_F(AccessMonitoringNode, TheAccessMarksChangeTheRecordsStatusAndTheNodesAlike) {
  for (TMade made : kBothWays) {
    SCOPED_TRACE(WayName(made));
    const std::string name = MakeClass(made);
    TSession& root = LogIn();
    const std::string id = AddRecord(root, ClassNamed(root, name), {{"TITLE", Variant(std::string("unread"))}});
    // Nobody has read it: the add's own access row goes from the root class's access table.
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("ID", Variant(id));
    Sql(root, "delete from " + ClassNamed(root, name)->GetRootClass()->GetName() + "$A where ID = :ID",
        TRef<IParameters>(params.get()));
    ASSERT_EQ(FreshStatus(name, id), 0);

    TRef<TDataRecords> list = Records(LogIn(), name);
    ASSERT_EQ(list->Count(), 1);
    TDataRecord* record = list->Get<TDataRecord>(0);
    ASSERT_EQ(record->AccessStatus(), 0);
    record->MarkAsRead();
    EXPECT_EQ(record->AccessStatus(), 1);
    EXPECT_EQ(FreshStatus(name, id), 1);
    record->MarkAsUnRead();
    EXPECT_NE(record->AccessStatus(), 1);
    EXPECT_NE(FreshStatus(name, id), 1);
    record->MarkAsRead();
    EXPECT_EQ(record->AccessStatus(), 1);
    EXPECT_EQ(FreshStatus(name, id), 1);
  }
}

// A record root added is one root has read: a script's select of root reads it with the status a
// fresh list of the same session reads, before any mark and after a mark as unread.
TEST_F(AccessMonitoringNode, AScriptsSelectReadsTheAccessStatusAFreshListReads) {
  for (TMade made : kBothWays) {
    SCOPED_TRACE(WayName(made));
    const std::string name = MakeClass(made);
    TSession& root = LogIn();
    const std::string id = AddRecord(root, ClassNamed(root, name), {{"TITLE", Variant(std::string("seen"))}});
    ASSERT_EQ(FreshStatus(name, id), 1);
    ScriptSession(name);
    Eval("globalThis.r = News.where(News.dataClass.title, WhereOperator.Equal, 'seen').select()[0]; ''");
    const auto status = [&] { return Eval("[r.notAccessed, r.isAccessed, r.isAccessedButModified].indexOf(true)"); };
    EXPECT_EQ(status(), std::to_string(FreshStatus(name, id)));
    Eval("r.markAsUnRead(); ''");
    Eval("globalThis.r = News.where(News.dataClass.title, WhereOperator.Equal, 'seen').select()[0]; ''");
    EXPECT_EQ(status(), std::to_string(FreshStatus(name, id)));
    fScript.reset();
  }
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_accessmonitoring"); }
