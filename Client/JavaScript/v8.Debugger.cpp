// v8.Debugger.cpp - module v8, the debugger bridge: start and stop, the wait for a client, and
// the four connection steps of the DevTools server.
#include "v8.Debugger.h"

#include <chrono>
#include <memory>
#include <thread>

#include "Common.Classes.Base.h"
#include "Common.Log.h"
#include "Common.Rtl.Unicode.h"
#include "v8.Context.h"
#include "v8.Engine.h"
#include "v8.Errors.h"
#include "v8.websocket.server.h"

namespace kestrova {

namespace {

constexpr int32_t kDevToolsPort = 9222;

// Sent for a session whose client went away, so that a script paused at a breakpoint runs on.
constexpr char kSkipAllPauses[] = R"({"id":1000000,"method":"Debugger.setSkipAllPauses","params":{"skip":true}})";

// The one DevTools server of the process, made by the first Start and gone with the library.
std::unique_ptr<Tv8DebuggerWebSocketServer<Tv8Debugger>>& TheServer() {
  static std::unique_ptr<Tv8DebuggerWebSocketServer<Tv8Debugger>> server;
  return server;
}

}  // namespace

std::atomic<Tv8Debugger*> Tv8Debugger::_debugger_active{nullptr};

Tv8Debugger::~Tv8Debugger() {
  try {
    Stop();
  } catch (const std::exception& e) {
    Log()->LogError("Stopping a script debugger failed", e.what());
  }
}

Tv8DebuggerWebSocketServer<Tv8Debugger>* Tv8Debugger::Server() noexcept { return TheServer().get(); }

void Tv8Debugger::Start(int32_t timeout) {
  Stop();
  Tv8Engine* engine = _context->_engine;
  char16_t* error = nullptr;
  // The inspector comes before the listener, so that no client connects to a debugger without one.
  v8_debugger inspector = v8_debugger_new(engine->_isolate, _context->_context, &DebuggerCallback, this, &error);
  v8CheckError(error);
  _inspector_client = inspector;
  _debugger_active = this;

  auto& server = TheServer();
  try {
    if (!server) {
      server = std::make_unique<Tv8DebuggerWebSocketServer<Tv8Debugger>>();
      server->_defaultPort = kDevToolsPort;
      server->_v8Version = Tv8Engine::Version();
    }
    server->SetHandlers(&OnConnect, &OnConnectionUpgraded, &OnDisconnect, &OnMessage);
    server->Activate();
  } catch (...) {
    Stop();
    throw;
  }
  if (timeout <= 0) return;

  {
    std::unique_lock lock(_start_lock);
    _start_waiting = true;
    _start_set = false;
    _start_event.wait_for(lock, std::chrono::milliseconds(timeout), [this] { return _start_set; });
    _start_waiting = false;
  }
  // Whether a client came or the time ran out makes no difference: the program runs on.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!_waiting_for_debugger_client) _context->ProcessMessages(false);
}

void Tv8Debugger::Stop() {
  Tv8Debugger* active = _debugger_active;
  if (active == this) {
    _debugger_active = nullptr;
  } else if (active) {
    active->Stop();
  }
  // An inspector belongs to its context's thread; one of another thread stays until its debugger
  // is stopped there.
  const bool ownThread = CurrentThreadId() == _context->_thread;
  char16_t* refused = nullptr;
  if (ownThread) {
    if (v8_debugger inspector = _inspector_client.exchange(nullptr)) {
      refused = v8_debugger_free(_context->_engine->_isolate, _context->_context, inspector);
      if (refused) _inspector_client = inspector;  // a call into the isolate runs: kept for a later Stop
    }
  }
  if (auto& server = TheServer()) {
    // Without the inspector freed, its sessions close through the disconnect steps, so that a
    // script paused on the other thread runs on.
    if (!ownThread || refused) server->Deactivate();
    server->ClearHandlers();
    server->Deactivate();
  }
  // The connections closed without their disconnect steps: their sessions went with the
  // inspector, and a later start counts its clients from none.
  _sessionCount = 0;
  _connected = false;
  v8CheckError(refused);
}

void Tv8Debugger::SessionStart(int32_t sessionId) {
  if (v8_debugger inspector = _inspector_client) v8_error_clear(v8_debugger_session_new(inspector, sessionId));
  ++_sessionCount;
}

void Tv8Debugger::SessionStop(int32_t sessionId) {
  --_sessionCount;
  if (v8_debugger inspector = _inspector_client) v8_error_clear(v8_debugger_session_free(inspector, sessionId));
}

bool Tv8Debugger::WaitForDebuggerClient() {
  v8_debugger inspector = _inspector_client;
  if (!inspector) return false;
  _waiting_for_debugger_client = true;
  const bool byClient = v8_debugger_wait_for_debugger_client(inspector, true);
  _waiting_for_debugger_client = false;
  return byClient;
}

void Tv8Debugger::WaitForDebuggerClientStop() {
  v8_debugger inspector = _inspector_client;
  if (inspector && _waiting_for_debugger_client) v8_debugger_wait_for_debugger_client(inspector, false);
}

void Tv8Debugger::ProcessMessage(int32_t sessionId, const std::string& message) {
  v8_debugger inspector = _inspector_client;
  if (!inspector) return;
  const std::u16string text = Utf8ToUtf16(message);
  v8_error_clear(v8_debugger_on_front_message(inspector, sessionId, text.data(), static_cast<int32_t>(text.size())));
}

void Tv8Debugger::ProcessMessages() {
  if (!_waiting_for_debugger_client) _context->ProcessMessages(false);
}

Tv8Debugger* Tv8Debugger::OnConnect(int32_t) {
  Tv8Debugger* debugger = _debugger_active;
  if (debugger) debugger->_connected = true;
  return debugger;
}

void Tv8Debugger::OnConnectionUpgraded(Tv8Debugger* debugger, int32_t sessionId) {
  if (!debugger) return;
  debugger->SessionStart(sessionId);
  std::lock_guard lock(debugger->_start_lock);
  if (debugger->_start_waiting) {
    debugger->_start_set = true;
    debugger->_start_event.notify_all();
  }
}

void Tv8Debugger::OnDisconnect(Tv8Debugger* debugger, int32_t sessionId) {
  if (!debugger) return;
  debugger->ProcessMessage(sessionId, kSkipAllPauses);
  debugger->SessionStop(sessionId);
  debugger->_connected = false;
  if (debugger->_sessionCount != 0 || !debugger->_context->_error_callback) return;
  static const std::u16string kNotice = u"Debugger client diconnected.";
  Tv8ErrorData notice;
  notice._kind = 0;
  notice._error = const_cast<char16_t*>(kNotice.c_str());
  debugger->_context->_error_callback(notice);
}

void Tv8Debugger::OnMessage(Tv8Debugger* debugger, int32_t sessionId, const std::string& message) {
  if (debugger) debugger->ProcessMessage(sessionId, message);
}

void Tv8Debugger::DebuggerCallback(int32_t sessionId, const char16_t* text, int32_t length, void* data) noexcept {
  try {
    if (auto& server = TheServer())
      server->SendMessage(static_cast<Tv8Debugger*>(data), sessionId,
                          Utf16ToUtf8(std::u16string_view(text, static_cast<size_t>(length))));
  } catch (const std::exception& e) {
    Log()->LogError("A debugger message could not be sent", e.what());
  }
}

}  // namespace kestrova
