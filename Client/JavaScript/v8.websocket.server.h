// v8.websocket.server.h - module v8.websocket.server, the DevTools server: the discovery
// requests under "/json" over HTTP and the WebSocket connections of DevTools front ends, on the
// loopback interface only. The debugger bridge (v8.Debugger) owns the one server of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Client.Export.h"
#include "v8.websocket.server.Frames.h"

namespace kestrova {

//! A TCP server of its own minimal HTTP and WebSocket handling: one I/O thread serves every
//! connection. Each connection asks the discovery requests (answered, then closed) or upgrades
//! to a WebSocket of the one target the server announces. What it takes from outside is
//! checked: the Host must name the loopback interface, an Origin must be a DevTools front end's,
//! the WebSocket path must carry the target's id (random per server), and requests and frames
//! are capped and timed.
class KS_CLIENT_API TWebSocketServer {
public:
  //! An inactive server; the target id is new and random.
  TWebSocketServer();
  TWebSocketServer(const TWebSocketServer&) = delete;
  TWebSocketServer& operator=(const TWebSocketServer&) = delete;
  //! Deactivates the server (its connections get their disconnect steps).
  virtual ~TWebSocketServer();

  //! Switches the listener to TLS 1.2 or later with a certificate (chain) file and its private
  //! key file (PEM), deactivating and reactivating it when it listens. Raises Exception when the
  //! files cannot be used.
  void InitSSL(const std::string& certificateFile, const std::string& privateKeyFile);
  //! Starts listening on 127.0.0.1 at the default port (0: a port the system chooses). Raises
  //! EOSError when the port cannot be had.
  void Activate();
  //! Stops listening and closes every connection; returns when their disconnect steps ran.
  //! Refused on the server's own I/O thread.
  void Deactivate();
  //! Deactivate for destructors: a failure is logged, not raised.
  void DeactivateQuietly() noexcept;
  //! True while the server listens.
  bool Active() const;
  //! The port the listener is bound to (0 while inactive).
  uint16_t BoundPort() const;

  //! Sends a text message to the first upgraded connection of the debugger and session; the
  //! message is dropped when there is none. Any thread.
  void SendMessage(const void* debugger, int32_t sessionId, const std::string& message);
  //! Host and port the discovery answers announce: those of the last discovery request that
  //! named them, initially "localhost" and 9222.
  std::pair<std::string, int32_t> Announced() const;

  //! The bytes of an HTTP answer: the status line "HTTP/1.0 code phrase", the content type when
  //! given, the length when the body is not empty, "Cache-Control: no-cache", then the body.
  static std::string WebResponse(int32_t statusCode, const std::string& contentType, const std::string& body);
  //! The reason phrase of a status code ("Unknown Response Code" for one it does not know).
  static std::string SetResponseNo(int32_t statusCode);
  //! The accept value of a WebSocket key (RFC 6455: SHA-1 of key and the protocol's GUID, Base64).
  static std::string WebSocketAccept(const std::string& key);

  std::string _targetId;       //!< the one target's identifier, announced and required in the WebSocket path
  std::string _js_module;      //!< module path announced as the target's URL (empty: "file://")
  std::string _v8Version;      //!< runtime version text of the version answer
  int32_t _defaultPort = 9222; //!< the port Activate listens on
  size_t _maxMessage = kWebSocketMaxMessage;  //!< the largest message a client may send

  //! The connections made since the module was loaded (each connection's session id is the next).
  static std::atomic<int32_t> _session_id;

protected:
  //! A connection was made: its debugger (null for none). On the I/O thread, like the others.
  virtual void* DoConnect(int32_t sessionId);
  //! A connection became a WebSocket.
  virtual void DoConnectionUpgraded(void* debugger, int32_t sessionId);
  //! A text message arrived on a WebSocket.
  virtual void DoMessage(void* debugger, int32_t sessionId, const std::string& message);
  //! A WebSocket connection ended.
  virtual void DoDisconnect(void* debugger, int32_t sessionId);

private:
  struct Impl;
  template <class Stream>
  friend class TWebSocketConnection;
  std::unique_ptr<Impl> fImpl;
};

//! The DevTools server of the debugger bridge: the four connection steps call handlers that the
//! bridge sets while it debugs and removes when it stops. The handlers run on the server's I/O
//! thread; they may be set and removed from any thread.
template <class T>
class Tv8DebuggerWebSocketServer : public TWebSocketServer {
public:
  using TConnectEvent = std::function<T*(int32_t sessionId)>;
  using TConnectionUpgradedEvent = std::function<void(T* debugger, int32_t sessionId)>;
  using TDisconnectEvent = std::function<void(T* debugger, int32_t sessionId)>;
  using TMessageEvent = std::function<void(T* debugger, int32_t sessionId, const std::string& message)>;

  //! Deactivates the server before the handlers go, so that no connection step sees them half gone.
  ~Tv8DebuggerWebSocketServer() override { DeactivateQuietly(); }

  //! Installs the four handlers.
  void SetHandlers(TConnectEvent onConnect, TConnectionUpgradedEvent onUpgraded, TDisconnectEvent onDisconnect,
                   TMessageEvent onMessage) {
    std::lock_guard lock(fHandlersLock);
    OnConnect = std::move(onConnect);
    OnConnectionUpgraded = std::move(onUpgraded);
    OnDisconnect = std::move(onDisconnect);
    OnMessage = std::move(onMessage);
  }
  //! Removes the four handlers; a call that already took one may still run it.
  void ClearHandlers() { SetHandlers(nullptr, nullptr, nullptr, nullptr); }
  //! Sends a text message to the connection of the debugger and session.
  void SendMessage(const T* debugger, int32_t sessionId, const std::string& message) {
    TWebSocketServer::SendMessage(debugger, sessionId, message);
  }

protected:
  void* DoConnect(int32_t sessionId) override {
    TConnectEvent handler = Take(OnConnect);
    return handler ? handler(sessionId) : nullptr;
  }
  void DoConnectionUpgraded(void* debugger, int32_t sessionId) override {
    if (TConnectionUpgradedEvent handler = Take(OnConnectionUpgraded)) handler(static_cast<T*>(debugger), sessionId);
  }
  void DoMessage(void* debugger, int32_t sessionId, const std::string& message) override {
    if (TMessageEvent handler = Take(OnMessage)) handler(static_cast<T*>(debugger), sessionId, message);
  }
  void DoDisconnect(void* debugger, int32_t sessionId) override {
    if (TDisconnectEvent handler = Take(OnDisconnect)) handler(static_cast<T*>(debugger), sessionId);
  }

private:
  template <class F>
  F Take(const F& handler) {
    std::lock_guard lock(fHandlersLock);
    return handler;
  }

  std::mutex fHandlersLock;
  TConnectEvent OnConnect;
  TConnectionUpgradedEvent OnConnectionUpgraded;
  TDisconnectEvent OnDisconnect;
  TMessageEvent OnMessage;
};

}  // namespace kestrova
