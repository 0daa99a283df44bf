// The debugger bridge: a context's debugger on the DevTools port, driven by a real DevTools client
// (Python's standard library, support/devtools_client.py): evaluation, a pause and its resume,
// two clients at once, the last client leaving a paused script; the start with and without a
// wait, a second context's debugger, the wait for a client, and the release of the context.
#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "support/DevToolsTestSupport.h"
#include "support/V8TestSupport.h"
#include "v8.websocket.server.h"

using namespace kestrova;
using namespace kestrova::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

constexpr uint16_t kDevToolsPort = 9222;

//! Joins a thread when the scope ends, also when a failure leaves it early.
struct TJoined {
  std::thread& thread;
  ~TJoined() {
    if (thread.joinable()) thread.join();
  }
};

class V8Debugger : public ::testing::Test {
protected:
  void SetUp() override {
    SetProgramArguments({"kestrova.client.debugger.tests"});
    engine = new Tv8Engine(nullptr, nullptr, &session);
    // The notice of a client that left comes on the DevTools server's thread.
    context = engine->NewContext(true, [this](TErrorData& record) {
      std::lock_guard guard(errorsLock);
      errors.push_back(TReceivedError::Of(record));
    });
  }
  void TearDown() override { delete engine; }

  //! Runs a scenario of the DevTools client while this thread pumps the context.
  TCommandResult RunClient(const std::string& scenario) {
    std::atomic<bool> done{false};
    TCommandResult result;
    std::thread client([&] {
      result = Capture(std::string(KS_PYTHON3) + " " + KS_DEVTOOLS_CLIENT + " " + scenario + " " +
                       std::to_string(kDevToolsPort));
      done = true;
    });
    {
      TJoined joined{client};
      while (!done) {
        context->ProcessMessages(false);
        std::this_thread::sleep_for(1ms);
      }
    }
    return result;
  }

  //! The errors reported so far.
  std::vector<TReceivedError> Errors() {
    std::lock_guard guard(errorsLock);
    return errors;
  }
  //! The notices of a client that left, reported so far.
  size_t Notices() {
    size_t n = 0;
    for (const TReceivedError& e : Errors()) n += e.Kind == 0 && e.Message == "Debugger client diconnected.";
    return n;
  }
  //! Waits up to five seconds for count such notices.
  size_t WaitForNotices(size_t count) {
    for (int i = 0; i < 500 && Notices() < count; ++i) std::this_thread::sleep_for(10ms);
    return Notices();
  }

  std::string Eval(const std::string& code) { return EvalText(context, code); }

  TFakeClientSession session;
  Tv8Engine* engine = nullptr;
  Tv8Context* context = nullptr;
  std::mutex errorsLock;
  std::vector<TReceivedError> errors;
};

}  // namespace

TEST_F(V8Debugger, StartWithoutAWaitListensOnTheDevToolsPortAndReturnsAtOnce) {
  const auto start = std::chrono::steady_clock::now();
  Tv8Debugger* debugger = context->DebuggerStart(0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_NE(debugger, nullptr);
  EXPECT_TRUE(context->IsDebugging());
  EXPECT_EQ(Tv8Debugger::Active(), debugger);
  ASSERT_NE(Tv8Debugger::Server(), nullptr);
  EXPECT_EQ(Tv8Debugger::Server()->BoundPort(), kDevToolsPort);
  const std::string version = Tv8Engine::Version();
  EXPECT_THAT(Curl(kDevToolsPort, "/json/version"),
              HasSubstr("\"Browser\": \"Kestrova/v" + version + ", V8 " + version + "\""));
  EXPECT_TRUE(debugger->_connected);  // a discovery request is a connection too
  // Started again, it is the same debugger.
  EXPECT_EQ(context->DebuggerStart(0), debugger);

  context->DebuggerStop();
  EXPECT_FALSE(context->IsDebugging());
  EXPECT_EQ(Tv8Debugger::Active(), nullptr);
  EXPECT_EQ(Curl(kDevToolsPort, "/json/version"), "");  // nobody listens
}

TEST_F(V8Debugger, ADevToolsClientEvaluatesPausesAndResumes) {
  context->DebuggerStart(0);
  TCommandResult client = RunClient("pause-and-resume");
  EXPECT_EQ(client.status, 0) << client.output;
  EXPECT_EQ(Eval("globalThis.after"), "paused then resumed");
  EXPECT_EQ(WaitForNotices(1), 1u);
}

TEST_F(V8Debugger, TwoClientsAreKeptApartAndOnlyTheLastToLeaveIsReported) {
  context->DebuggerStart(0);
  TCommandResult client = RunClient("two-clients");
  EXPECT_EQ(client.status, 0) << client.output;
  EXPECT_EQ(WaitForNotices(1), 1u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Notices(), 1u);
  EXPECT_EQ(Tv8Debugger::Active()->_sessionCount, 0);
}

TEST_F(V8Debugger, TheLastClientToLeaveReleasesAPausedScript) {
  context->DebuggerStart(0);
  TCommandResult client = RunClient("leave-while-paused");
  EXPECT_EQ(client.status, 0) << client.output;
  PumpUntil(context, [&] { return Eval("globalThis.after") == "ran on"; });
  EXPECT_EQ(Eval("globalThis.after"), "ran on");
  ASSERT_EQ(WaitForNotices(1), 1u);
  const TReceivedError notice = Errors().back();
  EXPECT_EQ(notice.Kind, 0);
  EXPECT_EQ(notice.Line, -1);
  EXPECT_EQ(notice.Column, -1);
  EXPECT_FALSE(notice.HasCallStack);
}

TEST_F(V8Debugger, StartWithATimeoutWaitsForAClientsWebSocket) {
  // Without a client the whole time passes, then the pause of 100 ms.
  auto start = std::chrono::steady_clock::now();
  context->DebuggerStart(300);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 2s);

  // A client that attaches ends the wait early.
  std::atomic<bool> done{false};
  TCommandResult result;
  std::thread client([&] {
    result = Capture(std::string(KS_PYTHON3) + " " + KS_DEVTOOLS_CLIENT + " connect-late " + std::to_string(kDevToolsPort));
    done = true;
  });
  {
    TJoined joined{client};
    start = std::chrono::steady_clock::now();
    context->DebuggerStart(5000);
    took = std::chrono::steady_clock::now() - start;
    while (!done) context->ProcessMessages(false);
  }
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 4s);

  // A client attached before a restart loses its connection.
  TRawClient attached(kDevToolsPort);
  EXPECT_THAT(attached.Upgrade("/" + Tv8Debugger::Server()->_targetId), StartsWith("HTTP/1.1 101"));
  context->DebuggerStart(0);
  EXPECT_EQ(attached.ReadToEnd(), "");
}

TEST_F(V8Debugger, ARestartForgetsTheClientsItDisconnected) {
  Tv8Debugger* debugger = context->DebuggerStart(0);
  TRawClient attached(kDevToolsPort);
  ASSERT_THAT(attached.Upgrade("/" + Tv8Debugger::Server()->_targetId), StartsWith("HTTP/1.1 101"));
  for (int i = 0; i < 500 && debugger->_sessionCount == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(debugger->_sessionCount, 1);

  context->DebuggerStart(0);
  EXPECT_EQ(attached.ReadToEnd(), "");
  EXPECT_EQ(debugger->_sessionCount, 0);
  EXPECT_EQ(Notices(), 0u);  // a restart is no client leaving
  // The first client of the new start is the last to leave when it goes.
  TCommandResult client = RunClient("connect-late");
  EXPECT_EQ(client.status, 0) << client.output;
  EXPECT_EQ(WaitForNotices(1), 1u);
}

TEST_F(V8Debugger, ASecondContextsDebuggerStopsTheFirstAndSharesTheServer) {
  Tv8Context* second = engine->NewContext(false, nullptr);
  Tv8Debugger* first = context->DebuggerStart(0);
  auto* server = Tv8Debugger::Server();
  Tv8Debugger* other = second->DebuggerStart(0);
  EXPECT_EQ(first->_inspector_client, nullptr);
  EXPECT_NE(other->_inspector_client, nullptr);
  EXPECT_EQ(Tv8Debugger::Active(), other);
  EXPECT_EQ(Tv8Debugger::Server(), server);
  EXPECT_TRUE(context->IsDebugging());
  first->_connected = false;
  EXPECT_THAT(Curl(kDevToolsPort, "/json/list"), StartsWith("HTTP/1.0 200 OK"));
  EXPECT_TRUE(other->_connected);
  EXPECT_FALSE(first->_connected);
}

TEST_F(V8Debugger, TheWaitForAClientBlocksUntilItIsStopped) {
  Tv8Debugger* debugger = context->DebuggerStart(0);
  std::thread host([debugger] {
    for (int i = 0; i < 500 && !debugger->WaitingForDebuggerClient(); ++i) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    debugger->WaitForDebuggerClientStop();
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(debugger->WaitForDebuggerClient());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  host.join();
  EXPECT_FALSE(debugger->WaitingForDebuggerClient());

  // While a wait is in progress the bridge does not pump.
  EXPECT_EQ(Eval("globalThis.fired = false; setTimeout(() => { fired = true }, 0); 'set'"), "set");
  debugger->_waiting_for_debugger_client = true;
  debugger->ProcessMessages();
  EXPECT_EQ(Eval("fired"), "false");
  debugger->_waiting_for_debugger_client = false;
  PumpUntil(context, [&] {
    debugger->ProcessMessages();
    return Eval("fired") == "true";
  });
  EXPECT_EQ(Eval("fired"), "true");

  debugger->Stop();
  EXPECT_FALSE(debugger->WaitForDebuggerClient());  // no inspector: no wait
}

TEST_F(V8Debugger, ReleasingTheContextStopsItsDebugger) {
  context->DebuggerStart(0);
  context->ReleaseContext();
  EXPECT_FALSE(context->IsDebugging());
  EXPECT_EQ(Tv8Debugger::Active(), nullptr);
  EXPECT_EQ(Curl(kDevToolsPort, "/json/version"), "");
}
