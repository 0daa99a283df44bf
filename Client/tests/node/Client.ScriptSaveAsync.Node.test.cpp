// Client.ScriptSaveAsync.Node.test.cpp - a record's asynchronous save from scripts against a real
// node (kestrova.server in a private root on a loopback port, on the embedded SQLite or, with
// --driver=postgres, a throwaway PostgreSQL cluster), over a class below SYS$DATA:
// - the record's before- and after-save subscribers run on the main thread, and the promise the
//   script holds settles only after both (a refused save rejects it after the before-save one);
// - fifty saveAsync calls made at once all land on the node, each record saved once. The program
//   also runs as a concurrency suite (concurrency/), which the ThreadSanitizer build runs.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Client.Data.EventDispatcher.h"
#include "Client.DataRecord.h"
#include "Client.Session.Context.h"
#include "ClientNode.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

const fs::path kStartDir = fs::current_path();

//! One call of a save subscriber: which, on what thread, and what the script's probe read then.
struct TSaveCall {
  std::string Event;
  std::thread::id Thread;
  std::string Probe;
};

//! Notes each before- and after-save of the records it is subscribed to; Probe, when set, gives the
//! text to note beside the call (read in the script context, on the calling thread).
class TSaveSubscriber : public TInterfacedObject, public IOnRecordBeforeSave, public IOnRecordAfterSave {
public:
  std::vector<TSaveCall> Calls;
  std::function<std::string()> Probe;

  void OnRecordBeforeSave(TRecord*) override { Note("before"); }
  void OnRecordAfterSave(TRecord*) override { Note("after"); }

private:
  void Note(const char* event) { Calls.push_back({event, std::this_thread::get_id(), Probe ? Probe() : ""}); }
};

class ScriptSaveAsyncNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
    TSession& root = LogIn();
    NameAppClass(root);
    fClassName = "KS_SAVEA" + Unique("");
    TClassDefinition item;
    item.SetJavaScriptName("SaveItem" + Unique(""));
    TClassField* title = TFakeDataClass::AddField(*item.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    title->SetMust(true);
    TFakeDataClass::AddField(*item.GetFields(), "QTY", DT::dtInteger)->SetJavaScriptName("qty");
    AddClass(root, fClassName, 0, item);
    fCounter = &LogIn();  // logged in before any save, as a login writes

    fScript = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    ASSERT_TRUE(fScript->Login(Address(), "root", Node().RootPassword(),
                               std::string(EnvApplicationType::ApplicationCommand), false));
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    ASSERT_TRUE(fScript->JSContextCreated());
    const std::string js = ClassNamed(*fScript, fClassName)->GetJSName();
    Eval("globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis.Item = m['" + js +
         "']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    ASSERT_EQ(Pump("globalThis.__probe"), "ok");
  }
  void TearDown() override {
    fSubscriber = nullptr;
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", code); }

  //! Pumps the context until the expression is no longer "pending"; its text.
  std::string Pump(const std::string& expression) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until && Eval("String(" + expression + ")") == "pending") {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    return Eval("String(" + expression + ")");
  }

  //! Subscribes the test's subscriber to the record the expression gives.
  void Watch(const std::string& expression) {
    if (!fSubscriber) fSubscriber = MakeRef<TSaveSubscriber>();
    TDataRecord* record = JSEval<TDataRecord*>(*fScript, "test.js", expression);
    ASSERT_NE(record, nullptr) << expression;
    record->Subscribe(TRef<IInterface>(static_cast<IOnRecordBeforeSave*>(fSubscriber.get())), true);
  }

  //! The class's rows on the node matching the condition, as a fresh session counts them.
  int32_t NodeCount(const std::string& what, const std::string& condition) {
    TRef<IData> rows = Sql(*fCounter, "SELECT " + what + " FROM " + fClassName + " WHERE " + condition);
    return rows && rows->GetRecordsCount() ? V2Int(rows->GetValue(0, 0), -1) : -1;
  }

  const std::thread::id fMainThread = std::this_thread::get_id();
  std::unique_ptr<TSession> fScript;
  TRef<TSaveSubscriber> fSubscriber;
  TSession* fCounter = nullptr;
  std::string fClassName;
};

TEST_F(ScriptSaveAsyncNode, TheSaveHandlersRunOnTheMainThreadAndThePromiseSettlesAfterThem) {
  struct TCase {
    const char* Name;
    const char* Title;  // null: the must-field check refuses the save
    std::vector<std::string> Events;
    const char* Settled;
  } cases[] = {
      {"a save the node takes", "'single'", {"before", "after"}, "fulfilled"},
      // The must-field check runs before the before-save hook: nothing is called, the promise rejects.
      {"a save refused on the client", nullptr, {}, "rejected"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fSubscriber = nullptr;
    Eval(std::string("globalThis.r = new Item(); ") + (c.Title ? std::string("r.title = ") + c.Title + "; " : "") +
         "r.qty = 3; globalThis.settled = 'pending'; ''");
    Watch("r");
    // The subscribers read the script's state when they run: still pending then.
    fSubscriber->Probe = [this] { return Eval("String(globalThis.settled)"); };
    Eval("r.saveAsync().then(() => { settled = 'fulfilled' }, (e) => { settled = 'rejected' }); ''");
    EXPECT_EQ(Pump("globalThis.settled"), c.Settled);
    std::vector<std::string> events;
    for (const TSaveCall& call : fSubscriber->Calls) {
      events.push_back(call.Event);
      EXPECT_EQ(call.Thread, fMainThread) << call.Event;
      EXPECT_EQ(call.Probe, "pending") << call.Event;
    }
    EXPECT_EQ(events, c.Events);
    EXPECT_EQ(Eval("String(r.isNew)"), c.Title ? "false" : "true");
  }
  EXPECT_EQ(NodeCount("COUNT(*)", "TITLE = 'single' AND QTY = 3"), 1);
}

TEST_F(ScriptSaveAsyncNode, FiftySaveAsyncCallsAtOnceAllLand) {
  constexpr int kRecords = 50;
  Eval("globalThis.batch = []; for (let i = 0; i < " + std::to_string(kRecords) +
       "; i++) { const r = new Item(); r.title = 'batch ' + i; r.qty = i; batch.push(r); } ''");
  for (int i = 0; i < kRecords; ++i) Watch("batch[" + std::to_string(i) + "]");
  // A collection during each save, as a save's script work may bring one: no promise is lost.
  fSubscriber->Probe = [this] { return Eval("gc(); ''"); };
  Eval("globalThis.landed = 'pending'; Promise.all(batch.map((r) => r.saveAsync())).then("
       "(all) => { landed = String(all.length) }, (e) => { landed = 'rejected: ' + (e.message ?? e) }); ''");
  EXPECT_EQ(Pump("globalThis.landed"), std::to_string(kRecords));
  // Every record saved once, on the main thread, each with an identifier of its own.
  ASSERT_EQ(fSubscriber->Calls.size(), 2u * kRecords);
  for (const TSaveCall& call : fSubscriber->Calls) EXPECT_EQ(call.Thread, fMainThread) << call.Event;
  EXPECT_EQ(Eval("String(batch.every((r) => !r.isNew && !r.isModified))"), "true");
  EXPECT_EQ(Eval("String(new Set(batch.map((r) => r.getField('ID').value)).size)"), std::to_string(kRecords));
  EXPECT_EQ(NodeCount("COUNT(*)", "TITLE LIKE 'batch %'"), kRecords);
  EXPECT_EQ(NodeCount("COUNT(DISTINCT TITLE)", "TITLE LIKE 'batch %'"), kRecords);
  EXPECT_EQ(NodeCount("SUM(QTY)", "TITLE LIKE 'batch %'"), kRecords * (kRecords - 1) / 2);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_saveasync_node"); }
