// Asynchronous members over a real runtime: the call gives a pending promise at once, the native
// work runs on a pool task, and the promise settles only when the main thread processes its
// queue; failures reject and reach the host once; calls settle in the order they finish; a start
// that fails keeps nothing; a context released meanwhile drops the outcome.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "Common.MainThread.h"
#include "support/V8TestSupport.h"

using namespace kestrova;
using namespace kestrova::test;
using ::testing::HasSubstr;

namespace {

// Holds the work of a name back until the test opens it.
class TGate {
public:
  void Open(const std::string& name) {
    {
      std::lock_guard lock(fLock);
      fOpen.insert(name);
    }
    fChanged.notify_all();
  }
  void Pass(const std::string& name) {
    std::unique_lock lock(fLock);
    fChanged.wait(lock, [&] { return fOpen.count(name) != 0; });
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  std::set<std::string> fOpen;
};

class TFile : public Tv8Object {};

class TNote : public Tv8Object {
public:
  explicit TNote(std::string text) : Text(std::move(text)) {}
  ~TNote() override { ++Destroyed; }
  std::string Text;
  static inline std::atomic<int> Destroyed{0};
};

// A counted object that tells when it goes.
class TWitness : public TInterfacedObject {
public:
  explicit TWitness(bool* gone) : fGone(gone) {}
  ~TWitness() override { *fGone = true; }

private:
  bool* fGone;
};

// Registers File and Note with their asynchronous members on an engine.
void RegisterFile(Tv8Engine* engine, TGate& gate, std::atomic<int>& finished, std::atomic<uint64_t>& workThread) {
  engine->AddClass<TFile>("File")
      ->New<>([](Tv8Context*, const std::string&, void*) { return New<TFile>(); })
      ->Function<std::string, std::string>(
          "readAsync",
          [&](Tv8Context*, TFile*, const std::string& name) {
            workThread = CurrentThreadId();
            gate.Pass(name);
            ++finished;
            return "content of " + name;
          },
          "readAsync(name: string): Promise<string>", true)
      ->Function<int32_t, std::string>(
          "failAsync",
          [&](Tv8Context*, TFile*, const std::string& why) -> int32_t {
            ++finished;
            throw Exception(why);
          },
          "failAsync(why: string): Promise<number>", true)
      ->Function<void>(
          "touchAsync", [&](Tv8Context*, TFile*) { ++finished; }, "touchAsync(): Promise<void>", true);
  engine->AddClass<TNote>("Note")
      ->New<>([](Tv8Context*, const std::string&, void*) { return New<TNote>(""); })
      ->Property<std::string>("text", [](Tv8Context*, TNote* n) { return n->Text; })
      ->StaticFunction<TRef<TNote>, std::string>(
          "makeAsync",
          [&](Tv8Context*, const std::string& text) {
            gate.Pass(text);
            ++finished;
            return MakeRef<TNote>(text);
          },
          "static makeAsync(text: string): Promise<Note>", true);
}

class V8Async : public TV8RegistryTest {
protected:
  void SetUp() override {
    TV8RegistryTest::SetUp();
    TNote::Destroyed = 0;
    while (CheckSynchronize(0)) {
    }
    RegisterFile(engine, gate, finished, workThread);
    Start();
    Run("globalThis.file = new File(); globalThis.state = {}");
  }

  // Starts a call and records how its promise settles in state[key].
  void Call(const std::string& key, const std::string& call) {
    EXPECT_EQ(Run("(() => { const p = " + call + "; state['" + key + "'] = 'pending';\n"
                  "p.then(v => state['" + key + "'] = 'resolved ' + v, e => state['" + key + "'] = 'rejected ' + e.message);\n"
                  "return String(p instanceof Promise); })()"),
              "true");
  }
  std::string State(const std::string& key) { return Run("String(state['" + key + "'])"); }
  // Waits until that many works have finished on their tasks.
  void WaitForWork(int count) {
    for (int i = 0; i < 500 && finished < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(finished, count);
  }
  // What the main thread's queue holds now runs (the runner's loop does this after each pump).
  void ProcessQueue() {
    for (int i = 0; i < 50; ++i) {
      if (!CheckSynchronize(10)) break;
    }
  }

  TGate gate;
  std::atomic<int> finished{0};
  std::atomic<uint64_t> workThread{0};
};

}  // namespace

TEST_F(V8Async, APromiseStaysPendingUntilTheMainThreadProcessesItsQueue) {
  Call("a", "file.readAsync('a')");
  EXPECT_EQ(State("a"), "pending");
  gate.Open("a");
  WaitForWork(1);
  EXPECT_NE(workThread, CurrentThreadId());  // the work ran on a pool task
  for (int i = 0; i < 3; ++i) context->ProcessMessages(false);
  EXPECT_EQ(State("a"), "pending");  // pumping the runtime does not deliver it
  ProcessQueue();
  EXPECT_EQ(State("a"), "resolved content of a");
  EXPECT_TRUE(contextErrors.empty());
}

TEST_F(V8Async, AFailureRejectsThePromiseAndIsReportedOnce) {
  Call("f", "file.failAsync('the disk is gone')");
  WaitForWork(1);
  ProcessQueue();
  EXPECT_EQ(State("f"), "rejected the disk is gone");
  ASSERT_EQ(contextErrors.size(), 1u);
  EXPECT_EQ(contextErrors[0].Kind, 2);
  EXPECT_EQ(contextErrors[0].Message, "the disk is gone");
}

TEST_F(V8Async, AHostErrorCallbackThatThrowsDoesNotEndTheProgram) {
  // The delivery runs inside the main thread's queue, where nothing may escape.
  int reports = 0;
  context->_error_callback = [&](TErrorData&) {
    ++reports;
    throw 42;
  };
  Call("f", "file.failAsync('no space left')");
  WaitForWork(1);
  ProcessQueue();
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(State("f"), "rejected no space left");
}

TEST_F(V8Async, CallsSettleInTheOrderTheirWorkFinishes) {
  Call("first", "file.readAsync('1')");
  Call("second", "file.readAsync('2')");
  gate.Open("2");
  WaitForWork(1);
  ProcessQueue();
  EXPECT_EQ(State("second"), "resolved content of 2");
  EXPECT_EQ(State("first"), "pending");
  gate.Open("1");
  WaitForWork(2);
  ProcessQueue();
  EXPECT_EQ(State("first"), "resolved content of 1");
}

TEST_F(V8Async, VoidAndObjectResultsAreConvertedOnTheMainThread) {
  Call("touch", "file.touchAsync()");
  Call("note", "Note.makeAsync('n').then(n => n instanceof Note && n.text)");
  gate.Open("n");
  WaitForWork(2);
  ProcessQueue();
  EXPECT_EQ(State("touch"), "resolved undefined");
  EXPECT_EQ(State("note"), "resolved n");
}

TEST_F(V8Async, AnArgumentThatDoesNotConvertFailsTheCallBeforeAnythingStarts) {
  EXPECT_THAT(Run("(() => { try { file.readAsync(Symbol('s')); return 'started' } catch (e) { return e.constructor.name } })()"),
              "Error");
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(finished, 0);
  EXPECT_FALSE(CheckSynchronize(0));
}

TEST_F(V8Async, AContextReleasedBeforeTheOutcomeArrivesDropsIt) {
  TRef<TFile> receiver = context->Eval<TRef<TFile>>("test.js", "file");
  const int32_t before = receiver->GetRefCount();
  Call("late", "Note.makeAsync('late')");
  Call("read", "file.readAsync('late')");
  EXPECT_GT(receiver->GetRefCount(), before);  // the call keeps its receiver
  gate.Open("late");
  WaitForWork(2);
  context->ReleaseContext();
  ProcessQueue();  // nothing left to settle: the outcomes go, and what they held with them
  EXPECT_EQ(TNote::Destroyed, 1);
  EXPECT_EQ(receiver->GetRefCount(), 1);
  EXPECT_TRUE(contextErrors.empty());
}

TEST_F(V8Async, AStartThatFailsKeepsNothing) {
  // The outcome comes through the main thread's queue: a context of another thread cannot start
  // one. The promise's resolver and the call's records go at once.
  std::string thrown;
  int32_t before = -1, after = -2;
  std::thread([&] {
    TFakeClientSession other;
    auto* e = new Tv8Engine(nullptr, nullptr, &other);
    TGate g;
    std::atomic<int> done{0};
    std::atomic<uint64_t> where{0};
    RegisterFile(e, g, done, where);
    e->ExportClasses();
    Tv8Context* c = e->NewContext(true, nullptr);
    EvalText(c, "globalThis.f = new File()");
    before = c->ObjectCount();
    thrown = EvalText(c, "(() => { try { f.readAsync('x'); return 'started' } catch (e) { return e.message } })()");
    after = c->ObjectCount();
    delete e;
  }).join();
  EXPECT_THAT(thrown, HasSubstr("Asynchronous members run only in a script context of the main thread"));
  EXPECT_EQ(after, before);

  // A pool that takes no more tasks refuses the run; what its steps hold is released.
  TTaskPool stopped(1);
  stopped.Shutdown();
  bool gone = false;
  {
    TRef<TWitness> witness = MakeRef<TWitness>(&gone);
    EXPECT_THROW(TAsync::Run(
                     context, [witness] {}, [witness] {}, [witness](const std::string&) {}, stopped),
                 ETaskPoolStopped);
  }
  EXPECT_TRUE(gone);
  EXPECT_FALSE(CheckSynchronize(0));
}
