// v8.Debugger.h - module v8, the debugger bridge: a context's inspector (the runtime library's
// v8_debugger_ functions) joined to the process's DevTools server, whose connections become the
// inspector's numbered sessions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "Client.Export.h"
#include "JsRuntime.h"

namespace kestrova {

class Tv8Context;
template <class T>
class Tv8DebuggerWebSocketServer;

//! The DevTools bridge of one context, owned by it. At most one debugger of the process is
//! active: it receives the DevTools server's new connections. Start, Stop, the wait for a
//! client and the pump run on the context's thread; the connection handlers run on the server's
//! I/O thread and reach the inspector only through the runtime library's queue.
class KS_CLIENT_API Tv8Debugger {
public:
  //! A debugger of the context; nothing started.
  explicit Tv8Debugger(Tv8Context* context) noexcept : _context(context) {}
  Tv8Debugger(const Tv8Debugger&) = delete;
  Tv8Debugger& operator=(const Tv8Debugger&) = delete;
  //! Stops the debugger (a failure is logged).
  ~Tv8Debugger();

  //! Makes this the active debugger with a new inspector and the DevTools server listening on
  //! port 9222; with timeout (ms) above 0, waits that long at most for a client's WebSocket,
  //! then 100 ms more, then pumps the context once.
  void Start(int32_t timeout);
  //! Frees the inspector and stops the server listening (another active debugger stops first).
  void Stop();
  //! Opens the inspector session of a connection.
  void SessionStart(int32_t sessionId);
  //! Closes the inspector session of a connection.
  void SessionStop(int32_t sessionId);
  //! Blocks the context's thread, dispatching the sessions' messages, until a client asks to run
  //! (true) or WaitForDebuggerClientStop releases it (false); false without an inspector.
  bool WaitForDebuggerClient();
  //! Releases WaitForDebuggerClient (any thread).
  void WaitForDebuggerClientStop();
  //! True while WaitForDebuggerClient blocks.
  bool WaitingForDebuggerClient() const noexcept { return _waiting_for_debugger_client; }
  //! Passes one client message (UTF-8 JSON) to the session's inspector; dropped without one.
  void ProcessMessage(int32_t sessionId, const std::string& message);
  //! Pumps the context once, unless a wait for a client is in progress.
  void ProcessMessages();

  //! The server's connect step: the active debugger (nil when none).
  static Tv8Debugger* OnConnect(int32_t sessionId);
  //! The server's upgrade step: opens the session and ends Start's wait.
  static void OnConnectionUpgraded(Tv8Debugger* debugger, int32_t sessionId);
  //! The server's disconnect step: releases a pause, closes the session and, when it was the
  //! last, tells the context's error callback (on the server's thread).
  static void OnDisconnect(Tv8Debugger* debugger, int32_t sessionId);
  //! The server's message step.
  static void OnMessage(Tv8Debugger* debugger, int32_t sessionId, const std::string& message);
  //! The inspector's callback: one message of a session, written to its connection.
  static void DebuggerCallback(int32_t sessionId, const char16_t* text, int32_t length, void* data) noexcept;

  //! The process's DevTools server (nil before the first Start).
  static Tv8DebuggerWebSocketServer<Tv8Debugger>* Server() noexcept;
  //! The debugger that receives new connections (nil when none).
  static Tv8Debugger* Active() noexcept { return _debugger_active; }

  Tv8Context* _context;                                //!< the context being debugged (not owned)
  std::atomic<v8_debugger> _inspector_client{nullptr};  //!< the inspector; nil while stopped
  std::atomic<bool> _connected{false};                 //!< a client connected since the last disconnect
  std::atomic<int32_t> _sessionCount{0};               //!< open inspector sessions
  std::atomic<bool> _waiting_for_debugger_client{false};  //!< WaitForDebuggerClient blocks

private:
  std::mutex _start_lock;                // guards the start event
  std::condition_variable _start_event;  // while Start waits (_start_waiting): set by a client's upgrade
  bool _start_waiting = false;
  bool _start_set = false;

  static std::atomic<Tv8Debugger*> _debugger_active;
};

}  // namespace kestrova
