// v8.wrappers.Frame.test.cpp - the frame every member of the script API shares, in a real context
// over the real runtime, the session logged in over the recording fake: the constructors that
// always refuse (one table, the texts byte for byte), the asynchronous members' frame (through
// members of the test's own, registered before the context), the transaction of a member's server
// work inside and outside a transaction scope, and the empty list as an empty array.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ScriptAPITestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

// ---------------------------------------------------------------------------------------------
// Refusals

class ScriptAPIFrameTest : public ScriptAPITest {};

// Every class of the refusal table this client registers: `new` throws a TypeError of exactly the
// row's text, the script catches it and its next statement runs.
TEST_F(ScriptAPIFrameTest, EveryConstructorOfTheRefusalTableThrowsItsTextAndTheScriptGoesOn) {
  const struct {
    const char* Class;
    const char* Message;
  } rows[] = {
      {"Kestrova", "Cannot create instance of Kestrova class. Use its static members instead."},
      {"__record_field", "Cannot create record field in javascript. Fields are read only."},
      {"__logs", "Cannot create __logs in javascript! Use record.changes property."},
      {"Storages", "Cannot create \"Storages\" object on its own. Use Management.Storages instead."},
      {"Storage", "Cannot create \"Storage\" object on its own. Use Management.Storages instead."},
      {"Generators", "Cannot create \"Generators\" object on its own. Use Management.Generators instead."},
      {"__grantee", "Cannot create Grantee. Use Grantee Management App."},
      {"__grantees", "Cannot create Grantees. Use Grantee Management App."},
      {"__path", "Cannot create Path object. Use Path's static members instead."},
      {"OS", "Cannot create \"os\" object on its own. os has only static members."},
      {"Environment", "Cannot create \"env\" object on its own. os has only static members."},
      {"Management", "Cannot create \"Management\" object on its own. Management has only static members."},
      {"DataStorage", "Cannot create \"DataStorage\" object on its own. Use Storage.DataStorage instead."},
      {"FileStorage", "Cannot create \"FileStorage\" object on its own. Use Storage.FileStorage instead."},
      {"Note", "Cannot create Remark on its own. Use record.remarks.add(\"remark text\") instead."},
      {"Notes", "Cannot create Remarks on its own. Use record.remarks instead."},
      {"UI", "Cannot create ui object. ui is a static class."},
      {"UINavigation", "Cannot create UINavigation object. Use ui.navigation instead."},
      {"UINavigationNode", "Cannot create UINavigationNode object. Use ui.navigation.node instead."},
      {"UINavigationNodes", "Cannot create UINavigationNodes object. Use ui.navigation.node.nodes instead."},
      {"UISession", "Cannot create UISession object. Use ui.sessions instead."},
      {"UIMainView", "Cannot create UIMainView on its own. Use ui.view instead."},
      {"UIToolbar", "Cannot create UIToolbar on its own. Use ui.Toolbar instead."},
      {"UIMainMenu", "Cannot create UIMainMenu on its own. Use ui.mainMenu instead."},
      {"UIMessages", "Cannot create UIMessages on its own. Use ui.messages instead."},
      {"UIStatus", "Cannot create UIStatus on its own. Use ui.status instead."},
      {"__record_row", "Cannot create DataRow in javascript.."},
      {"__record_data", "Cannot create Data object in javascript."},
      {"__recordRight", "Cannot create RecordRight on its own. Use record.rights instead."},
  };
  Start();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.Class);
    EXPECT_EQ(Eval(std::string("{\nlet outcome = 'made';\ntry { new ") + row.Class +
                   "(); } catch (e) { outcome = (e instanceof TypeError ? 'TypeError: ' : 'other: ') + e.message; }\n"
                   "outcome + '|next'\n}"),
              std::string("TypeError: ") + row.Message + "|next");
  }
  // The table of the code holds these rows and no other.
  std::vector<std::string> expected, listed;
  for (const auto& row : rows) expected.push_back(row.Class);
  for (const auto& [name, message] : ConstructorRefusals()) listed.push_back(name);
  std::sort(expected.begin(), expected.end());
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, expected);
  // The name filled in is that of the class constructed, a script subclass's too.
  EXPECT_EQ(Eval("{ class Mine extends Kestrova {}\ntry { new Mine(); 'made' } catch (e) { e.message } }"),
            "Cannot create instance of Mine class. Use its static members instead.");
  EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Asynchronous members

// What the members of the test's own class "AsyncProbe" share with the test.
struct TProbeState {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Marked = false;   // set by AsyncProbe.mark()
  bool Open = false;     // lets holdAsync return
  bool Started = false;  // holdAsync runs
  std::atomic<uint64_t> WorkThread{0};
  uint64_t SettleThread = 0;

  // Waits (at most 10 s) until the flag is set; whether it was.
  bool WaitFor(bool& flag) {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, std::chrono::seconds(10), [&] { return flag; });
  }
  void Set(bool& flag) {
    {
      std::lock_guard lock(Lock);
      flag = true;
    }
    Changed.notify_all();
  }
};
TProbeState* gProbe = nullptr;

class TProbeJS : public Tv8Object {
public:
  explicit TProbeJS(std::string text) : Text(std::move(text)) {}
  ~TProbeJS() override { ++Destroyed; }
  std::string Text;
  static inline std::atomic<int> Destroyed{0};
};

// The native shared by failAsync and its synchronous twin fail.
std::string Fail(Tv8Context*, const std::string& why) {
  gProbe->WorkThread = CurrentThreadId();
  throw Exception(why);
}

void RegisterProbe(Tv8Engine* e) {
  e->AddClass<TProbeJS>("AsyncProbe")
      ->New<std::string>([](Tv8Context* c, const std::string&, void*, const std::string& text) {
        TProbeJS* made = ::kestrova::New<TProbeJS>(text);
        made->js_context(c);
        return made;
      })
      ->StaticFunction<std::string>(
          "waitForMarkAsync",
          [](Tv8Context*) -> std::string {
            gProbe->WorkThread = CurrentThreadId();
            return gProbe->WaitFor(gProbe->Marked) ? "saw the mark" : "no mark";
          },
          "", true)
      ->StaticFunction<void>("mark", [](Tv8Context*) { gProbe->Set(gProbe->Marked); })
      ->StaticFunction<std::string, std::string>("failAsync", &Fail, "", true)
      ->StaticFunction<std::string, std::string>("fail", &Fail)
      ->StaticFunction<void>("noteSettled", [](Tv8Context*) { gProbe->SettleThread = CurrentThreadId(); })
      ->Function<std::string, TProbeJS*>(
          "holdAsync",
          [](Tv8Context*, TProbeJS* self, TProbeJS* const& argument) -> std::string {
            gProbe->Set(gProbe->Started);
            gProbe->WaitFor(gProbe->Open);
            return self->Text + "+" + (argument ? argument->Text : std::string("none"));
          },
          "", true);
}

class ScriptAPIAsyncTest : public ScriptAPITest {
protected:
  void SetUp() override {
    ScriptAPITest::SetUp();
    while (CheckSynchronize(0)) {
    }
    gProbe = &fProbe;
    TProbeJS::Destroyed = 0;
    Start(&RegisterProbe);
  }
  void TearDown() override {
    fProbe.Set(fProbe.Marked);
    fProbe.Set(fProbe.Open);
    ScriptAPITest::TearDown();
    gProbe = nullptr;
  }
  std::string Run(const std::string& code) { return JSEval<std::string>(*fSession, "frame.js", code); }
  std::string State() { return Run("String(globalThis.state)"); }

  TProbeState fProbe;
};

// The promise is the call's answer before its native runs: the native sees a mark the script sets
// after the call. Its outcome reaches the script on the main thread, and only while it pumps.
TEST_F(ScriptAPIAsyncTest, ThePromiseComesFirstAndItsResultArrivesOnTheMainThreadWhileThePumpRuns) {
  EXPECT_EQ(Run("globalThis.state = 'pending';\n"
                "const p = AsyncProbe.waitForMarkAsync();\n"
                "AsyncProbe.mark();\n"
                "p.then((v) => { AsyncProbe.noteSettled(); globalThis.state = v; });\n"
                "String(p instanceof Promise)"),
            "true");
  for (int i = 0; i < 200 && fProbe.WorkThread == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_NE(fProbe.WorkThread.load(), 0u);
  EXPECT_NE(fProbe.WorkThread.load(), MainThreadId());  // the native ran on a pool task
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(State(), "pending");  // finished, but nothing pumped the main thread's queue
  ASSERT_TRUE(PumpUntil([&] { return State() != "pending"; }));
  EXPECT_EQ(State(), "saw the mark");
  EXPECT_EQ(fProbe.SettleThread, MainThreadId());
}

// A native that raises rejects the promise with exactly its message, and the error callback hears
// it once, as an error with the frames of the script that called; the synchronous twin throws
// the same text.
TEST_F(ScriptAPIAsyncTest, AFailureRejectsWithItsMessageAndIsReportedWithTheCallersFrames) {
  fReports.clear();
  Run("globalThis.state = 'pending';\n"
      "function caller() { return AsyncProbe.failAsync('the disk is gone'); }\n"
      "caller().then(() => { globalThis.state = 'resolved'; }, (e) => { globalThis.state = 'rejected: ' + e.message; });\n"
      "''");
  ASSERT_TRUE(PumpUntil([&] { return State() != "pending"; }));
  EXPECT_EQ(State(), "rejected: the disk is gone");
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Kind, 2);
  EXPECT_EQ(fReports[0].Text, "the disk is gone");
  EXPECT_GE(fReports[0].Frames, 1);
  EXPECT_EQ(fReports[0].Url, "frame.js");
  EXPECT_EQ(fReports[0].Line, 2);  // in caller
  EXPECT_EQ(Run("try { AsyncProbe.fail('the disk is gone'); 'returned' } catch (e) { e.message }"),
            "the disk is gone");
}

// The receiver and the argument of a running call live on in the call's record when the script
// drops them and collects: the call settles with what they hold, and they go after it.
TEST_F(ScriptAPIAsyncTest, ACallSettlesAfterTheScriptDroppedItsReceiverAndArgumentsAndCollected) {
  Run("globalThis.state = 'pending';\n"
      "(() => { const receiver = new AsyncProbe('receiver'); const argument = new AsyncProbe('argument');\n"
      "  receiver.holdAsync(argument).then((v) => { globalThis.state = v; }); })();\n"
      "''");
  ASSERT_TRUE(fProbe.WaitFor(fProbe.Started));
  Run("gc(); gc(); ''");
  EXPECT_EQ(TProbeJS::Destroyed, 0);  // the record holds both
  fProbe.Set(fProbe.Open);
  ASSERT_TRUE(PumpUntil([&] { return State() != "pending"; }));
  EXPECT_EQ(State(), "receiver+argument");
  ASSERT_TRUE(PumpUntil([&] {
    Run("gc(); ''");
    return TProbeJS::Destroyed == 2;
  }));
}

// ---------------------------------------------------------------------------------------------
// The session and the transaction

// Inside an open transaction scope every server call of a member goes in the scope's transaction;
// outside, each call has one of its own.
TEST_F(ScriptAPIFrameTest, AMembersServerWorkJoinsTheOpenScopeElseEachCallHasItsOwnTransaction) {
  fGranteeClass->Granted = TRights("sql");
  Start();
  auto transactionsOf = [this] {
    std::vector<std::string> sent;
    for (const auto& call : fReading->Calls)
      if (call.Operation == "ExecuteSQL") sent.push_back(call.Args[0]);
    fReading->Calls.clear();
    return sent;
  };
  Eval("globalThis.scope = new TransactionScope(); executeSQL([], 'insert 1'); executeSQL([], 'insert 2'); ''");
  const std::vector<std::string> inside = transactionsOf();
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_EQ(inside[0], inside[1]);
  EXPECT_EQ(inside[0], TFakeRecordingSession::Arg(fSession->GetScopeTransaction()));
  Eval("globalThis.scope.rollback(); globalThis.scope = undefined; executeSQL([], 'insert 3'); "
       "executeSQL([], 'insert 4'); ''");
  const std::vector<std::string> outside = transactionsOf();
  ASSERT_EQ(outside.size(), 2u);
  EXPECT_NE(outside[0], outside[1]);
  EXPECT_NE(outside[0], inside[0]);
  EXPECT_NE(outside[0], "nil");
}

// A member that lists objects answers an array also for an empty list, never null.
TEST_F(ScriptAPIFrameTest, AnEmptyListIsAnEmptyArray) {
  Start();
  EXPECT_EQ(Eval("const l = __app.__instances; [Array.isArray(l), l.length].join()"), "true,0");
}

}  // namespace
}  // namespace kestrova::test
