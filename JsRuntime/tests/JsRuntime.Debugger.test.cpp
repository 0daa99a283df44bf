// Inspectors: protocol sessions on a context, messages queued from other threads and dispatched
// by the pump, by a running script and during a pause, the wait for a debugger client, and what
// a freed inspector does with late calls.
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "RuntimeFixture.h"

using namespace ksjs::test;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

namespace {

//! What the inspector's callback received, for any thread to wait on.
struct Inbox {
  std::mutex lock;
  std::condition_variable arrived;
  std::vector<std::pair<int32_t, std::u16string>> messages;
  std::vector<std::chrono::steady_clock::time_point> arrivals;

  static void Receive(int32_t session, const char16_t* text, int32_t length, void* data) {
    auto* inbox = static_cast<Inbox*>(data);
    std::lock_guard guard(inbox->lock);
    inbox->messages.emplace_back(session, std::u16string(text, static_cast<size_t>(length)));
    inbox->arrivals.push_back(std::chrono::steady_clock::now());
    inbox->arrived.notify_all();
  }
  //! When the first message of the session that contains the text arrived (the epoch for none).
  std::chrono::steady_clock::time_point ArrivalOf(int32_t session, const std::string& text) {
    std::lock_guard guard(lock);
    const std::u16string wanted = U(text);
    for (size_t i = 0; i < messages.size(); ++i)
      if (messages[i].first == session && messages[i].second.find(wanted) != std::u16string::npos) return arrivals[i];
    return {};
  }
  //! The first message of the session that contains the text, or empty (UTF-8 in, ASCII out).
  std::string Find(int32_t session, const std::string& text) {
    std::lock_guard guard(lock);
    const std::u16string wanted = U(text);
    for (auto& [s, m] : messages)
      if (s == session && m.find(wanted) != std::u16string::npos) return A(m.c_str());
    return "";
  }
  //! Waits up to five seconds on another thread than the isolate's for such a message.
  bool WaitFor(int32_t session, const std::string& text) {
    const std::u16string wanted = U(text);
    std::unique_lock guard(lock);
    return arrived.wait_for(guard, 5s, [&] {
      for (auto& [s, m] : messages)
        if (s == session && m.find(wanted) != std::u16string::npos) return true;
      return false;
    });
  }
  //! The sessions that received anything.
  std::vector<int32_t> Sessions() {
    std::lock_guard guard(lock);
    std::vector<int32_t> out;
    for (auto& [s, m] : messages)
      if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
    return out;
  }
};

class JsRuntimeDebugger : public RuntimeTest {
protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    char16_t* error = nullptr;
    dbg = v8_debugger_new(iso, ctx, &Inbox::Receive, &inbox, &error);
    ASSERT_NE(dbg, nullptr) << Taken(error);
  }
  void TearDown() override {
    EXPECT_EQ(Taken(v8_debugger_free(iso, ctx, dbg)), "");
    RuntimeTest::TearDown();
  }

  //! Sends a front message to a session (any thread).
  void Send(int32_t session, const std::string& json) {
    const std::u16string text = U(json);
    EXPECT_EQ(Taken(v8_debugger_on_front_message(dbg, session, text.c_str(), static_cast<int32_t>(text.size()))), "");
  }
  //! Opens a session with the Debugger domain enabled (request id 1); false when it was not answered.
  bool OpenWithDebugger(int32_t session) {
    if (!Taken(v8_debugger_session_new(dbg, session)).empty()) return false;
    Send(session, R"({"id":1,"method":"Debugger.enable"})");
    return !Await(session, R"("id":1,"result")").empty();
  }
  //! Pumps until the session received a message with the text, or about three seconds passed.
  std::string Await(int32_t session, const std::string& text) {
    PumpUntil([&] { return !inbox.Find(session, text).empty(); });
    return inbox.Find(session, text);
  }

  Inbox inbox;
  v8_debugger dbg = nullptr;
};

}  // namespace

TEST_F(JsRuntimeDebugger, ASessionEvaluatesInTheContext) {
  EXPECT_EQ(Eval("globalThis.answer = 41; 'set'"), "set");
  ASSERT_EQ(Taken(v8_debugger_session_new(dbg, 7)), "");
  Send(7, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"answer + 1"}})");
  EXPECT_THAT(Await(7, R"("id":1)"), HasSubstr(R"("result":{"result":{"type":"number","value":42)"));
  // Texts beyond ASCII go in as they are; V8 escapes them in what it answers.
  Send(7, R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"'\u00e9' + '€😀'.length"}})");
  EXPECT_FALSE(Await(7, R"("value":"\u00e93")").empty()) << inbox.Find(7, R"("id":2)");
  Send(7, R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"'€😀'"}})");
  EXPECT_FALSE(Await(7, R"("value":"\u20ac\ud83d\ude00")").empty()) << inbox.Find(7, R"("id":3)");
  // A malformed message gets the protocol's error answer; the session goes on.
  Send(7, "{ not json");
  EXPECT_FALSE(Await(7, R"("error":{"code":-32700)").empty());
  Send(7, R"({"id":4,"method":"Runtime.evaluate","params":{"expression":"1+1"}})");
  EXPECT_THAT(Await(7, R"("id":4)"), HasSubstr(R"("value":2)"));
}

TEST_F(JsRuntimeDebugger, MessagesFromAnotherThreadWakeThePump) {
  // A timer keeps the pump waiting on the event loop; the queued message wakes it.
  EXPECT_EQ(Eval("setTimeout(() => {}, 4000); 'waiting'"), "waiting");
  std::chrono::steady_clock::time_point sent;
  std::thread front([&] {
    EXPECT_EQ(Taken(v8_debugger_session_new(dbg, 1)), "");
    std::this_thread::sleep_for(200ms);
    sent = std::chrono::steady_clock::now();
    Send(1, R"({"id":9,"method":"Runtime.evaluate","params":{"expression":"6*7"}})");
  });
  EXPECT_EQ(Taken(v8_process_messages(iso, ctx, 2000)), "");
  front.join();
  EXPECT_THAT(inbox.Find(1, R"("id":9)"), HasSubstr(R"("value":42)"));
  EXPECT_LT(inbox.ArrivalOf(1, R"("id":9)") - sent, 1000ms);
}

TEST_F(JsRuntimeDebugger, SessionsAreKeptApart) {
  ASSERT_EQ(Taken(v8_debugger_session_new(dbg, 1)), "");
  ASSERT_EQ(Taken(v8_debugger_session_new(dbg, 2)), "");
  Send(1, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"'one'"}})");
  Send(2, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"'two'"}})");
  EXPECT_FALSE(Await(1, R"("value":"one")").empty());
  EXPECT_FALSE(Await(2, R"("value":"two")").empty());
  EXPECT_TRUE(inbox.Find(1, "two").empty());
  EXPECT_TRUE(inbox.Find(2, "one").empty());
  // A closed session and an unknown one hear nothing more.
  ASSERT_EQ(Taken(v8_debugger_session_free(dbg, 2)), "");
  Send(2, R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"'late'"}})");
  Send(3, R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"'nobody'"}})");
  Send(1, R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"'last'"}})");
  EXPECT_FALSE(Await(1, R"("value":"last")").empty());
  EXPECT_TRUE(inbox.Find(2, "late").empty());
  EXPECT_EQ(inbox.Sessions(), (std::vector<int32_t>{1, 2}));
}

TEST_F(JsRuntimeDebugger, APausedScriptKeepsDispatchingUntilItIsResumed) {
  ASSERT_TRUE(OpenWithDebugger(1));
  std::thread front([this] {
    ASSERT_TRUE(inbox.WaitFor(1, R"("method":"Debugger.paused")"));
    // While paused: evaluation in the paused frame, then resume.
    Send(1, R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"6*7"}})");
    ASSERT_TRUE(inbox.WaitFor(1, R"("id":2)"));
    Send(1, R"({"id":3,"method":"Debugger.resume"})");
  });
  EXPECT_EQ(Eval("let seen = 'before'; debugger; seen = 'after'; seen", "paused.js"), "after");
  front.join();
  EXPECT_THAT(inbox.Find(1, R"("id":2)"), HasSubstr(R"("value":42)"));
  EXPECT_THAT(inbox.Find(1, R"("method":"Debugger.paused")"), HasSubstr(R"("reason":"other")"));
  EXPECT_FALSE(inbox.Find(1, R"("method":"Debugger.resumed")").empty());
}

TEST_F(JsRuntimeDebugger, ClosingTheLastSessionReleasesAPause) {
  ASSERT_TRUE(OpenWithDebugger(1));
  std::thread front([this] {
    ASSERT_TRUE(inbox.WaitFor(1, R"("method":"Debugger.paused")"));
    EXPECT_EQ(Taken(v8_debugger_session_free(dbg, 1)), "");
  });
  EXPECT_EQ(Eval("debugger; 'ran on'"), "ran on");
  front.join();
  // Without a session a debugger statement does not stop the script.
  EXPECT_EQ(Eval("debugger; 'again'"), "again");
}

TEST_F(JsRuntimeDebugger, ARunningScriptIsInterruptedForItsMessages) {
  ASSERT_TRUE(OpenWithDebugger(1));
  std::thread front([this] {
    std::this_thread::sleep_for(200ms);
    Send(1, R"({"id":2,"method":"Debugger.pause"})");
    ASSERT_TRUE(inbox.WaitFor(1, R"("method":"Debugger.paused")"));
    Send(1, R"({"id":3,"method":"Runtime.evaluate","params":{"expression":"globalThis.stop = true"}})");
    ASSERT_TRUE(inbox.WaitFor(1, R"("id":3)"));
    Send(1, R"({"id":4,"method":"Debugger.resume"})");
  });
  // Spins until the debugger stops it from outside.
  EXPECT_EQ(Eval("globalThis.stop = false; let n = 0; while (!globalThis.stop) ++n; 'stopped'"), "stopped");
  front.join();
}

// A script the inspector ends says so to its caller and to the call's error callback, in every
// way of running code; the context goes on.
TEST_F(JsRuntimeDebugger, AScriptTheInspectorTerminatesFailsWithAClearText) {
  ASSERT_EQ(Taken(v8_debugger_session_new(dbg, 1)), "");
  v8_value spin = HandleOf("(function spin() { for (;;) {} })");
  struct Way {
    const char* what;
    std::function<std::string(v8_call_context&)> run;
  };
  const Way ways[] = {
      {"evaluation",
       [&](v8_call_context& cc) {
         v8_eval_script(&cc, u"spin.js", u"for (;;) {}", nullptr);
         return TakenError(cc);
       }},
      {"function call",
       [&](v8_call_context& cc) {
         v8_function_call(&cc, nullptr, spin, nullptr, 0, nullptr);
         return TakenError(cc);
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.what);
    std::thread front([this] {
      std::this_thread::sleep_for(100ms);
      Send(1, R"({"id":1,"method":"Runtime.terminateExecution"})");
    });
    ReportSink errors;
    v8_call_context cc = Call(nullptr, &ReportSink::Receive, &errors);
    EXPECT_EQ(way.run(cc), "Script execution was terminated");
    front.join();
    ASSERT_EQ(errors.reports.size(), 1u);
    EXPECT_EQ(errors.reports[0].text, "Script execution was terminated");
    EXPECT_EQ(Eval("'runs again'"), "runs again");
  }
  EXPECT_TRUE(sink.reports.empty());  // the context did not stop
}

TEST_F(JsRuntimeDebugger, TheWaitForAClientDispatchesUntilReleased) {
  std::thread client([this] {
    EXPECT_EQ(Taken(v8_debugger_session_new(dbg, 1)), "");
    Send(1, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"'during the wait'"}})");
    ASSERT_TRUE(inbox.WaitFor(1, R"("id":1)"));
    Send(1, R"({"id":2,"method":"Runtime.runIfWaitingForDebugger"})");
  });
  EXPECT_TRUE(v8_debugger_wait_for_debugger_client(dbg, true));  // released by the client
  client.join();
  EXPECT_FALSE(inbox.Find(1, "during the wait").empty());

  std::thread host([this] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(v8_debugger_wait_for_debugger_client(dbg, false));
  });
  EXPECT_FALSE(v8_debugger_wait_for_debugger_client(dbg, true));  // released by the host
  host.join();
  // A client's request to run outside a wait is not kept for the next wait.
  Send(1, R"({"id":3,"method":"Runtime.runIfWaitingForDebugger"})");
  EXPECT_FALSE(Await(1, R"("id":3)").empty());
  EXPECT_TRUE(v8_debugger_wait_for_debugger_client(dbg, false));  // a release before the wait ends it at once
  EXPECT_FALSE(v8_debugger_wait_for_debugger_client(dbg, true));
}

TEST_F(JsRuntimeDebugger, AFreedInspectorIgnoresLateCalls) {
  ASSERT_EQ(Taken(v8_debugger_session_new(dbg, 1)), "");
  Send(1, R"({"id":1,"method":"Runtime.evaluate","params":{"expression":"1"}})");
  ASSERT_EQ(Taken(v8_debugger_free(iso, ctx, dbg)), "");
  EXPECT_THAT(Taken(v8_debugger_session_new(dbg, 2)), HasSubstr("unknown or was freed"));
  const std::u16string text = U(R"({"id":2,"method":"Runtime.evaluate","params":{"expression":"2"}})");
  EXPECT_THAT(Taken(v8_debugger_on_front_message(dbg, 1, text.c_str(), -1)), HasSubstr("unknown or was freed"));
  EXPECT_FALSE(v8_debugger_wait_for_debugger_client(dbg, true));
  EXPECT_EQ(Taken(v8_debugger_free(iso, ctx, dbg)), "");  // a second free does nothing
  PumpUntil([] { return false; });
  EXPECT_TRUE(inbox.Sessions().empty());  // what was queued went with it

  // Freeing a context frees its inspectors; the handle is then dead.
  char16_t* error = nullptr;
  dbg = v8_debugger_new(iso, ctx, &Inbox::Receive, &inbox, &error);
  ASSERT_NE(dbg, nullptr) << Taken(error);
  EXPECT_EQ(Taken(v8_context_free(iso, ctx)), "");
  EXPECT_THAT(Taken(v8_debugger_session_new(dbg, 3)), HasSubstr("unknown or was freed"));
  ctx = NewContext();
  EXPECT_EQ(Eval("debugger; 'no inspector left'"), "no inspector left");
}

TEST_F(JsRuntimeDebugger, CallsFromTheWrongPlaceAreRefused) {
  char16_t* error = nullptr;
  EXPECT_EQ(v8_debugger_new(iso, ctx, nullptr, nullptr, &error), nullptr);
  EXPECT_THAT(Taken(error), HasSubstr("no callback"));
  EXPECT_EQ(v8_debugger_new(iso, nullptr, &Inbox::Receive, &inbox, &error), nullptr);
  EXPECT_THAT(Taken(error), HasSubstr("no context"));
  std::thread other([&] {
    char16_t* text = nullptr;
    EXPECT_EQ(v8_debugger_new(iso, ctx, &Inbox::Receive, &inbox, &text), nullptr);
    EXPECT_THAT(Taken(text), HasSubstr("cannot be used from thread"));
    EXPECT_THAT(Taken(v8_debugger_free(iso, ctx, dbg)), HasSubstr("cannot be used from thread"));
    EXPECT_FALSE(v8_debugger_wait_for_debugger_client(dbg, true));  // only the isolate's thread waits
  });
  other.join();
  v8_context second = NewContext();
  EXPECT_THAT(Taken(v8_debugger_free(iso, second, dbg)), HasSubstr("does not belong"));
  EXPECT_EQ(Taken(v8_context_free(iso, second)), "");
}
