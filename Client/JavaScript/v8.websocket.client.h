// v8.websocket.client.h - module v8.websocket.client: TWebSocketClient, a small WebSocket client
// (RFC 6455) for programs that load the client library. It connects to a ws, wss, http or https
// URL, performs the opening handshake, sends masked text frames (optionally waiting for a
// matching reply), answers pings, reports the frames it receives, fires a periodic heartbeat and
// closes with a close frame. Boost.Asio and OpenSSL stay in the .cpp.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"

namespace kestrova {

//! The frame kinds the client names.
enum class TOpCode : uint8_t { TOContinuation, TOTextFrame, TOBinaryFrame, TOConnectionClose, TOPing, TOPong };
//! The byte each TOpCode stands for on the wire, indexed by the TOpCode.
inline constexpr std::array<uint8_t, 6> TOpCodeByte{0, 1, 2, 8, 9, 10};

//! A text event: the client (as sender) and the text, which holds the bytes as they came.
using TSWSCDataEvent = std::function<void(TObject* sender, const std::string& text)>;
//! A failure: the client, the error, its message, and whether the client closes the connection
//! afterwards (it enters as true; the handler may set it false).
using TSWSCErrorEvent =
    std::function<void(TObject* sender, const std::exception& error, const std::string& text, bool& forceDisconnect)>;

//! The TLS settings of the client's secure connections: TLS 1.2 or later, and the server's
//! certificate checked against the system's trust store and the host name unless turned off.
class KS_CLIENT_API TWebSocketTLSHandler {
public:
  //! Whether the server's certificate must be trusted and name the host (default true).
  bool GetVerifyServerCertificate() const noexcept { return fVerifyServerCertificate; }
  void SetVerifyServerCertificate(bool value) noexcept { fVerifyServerCertificate = value; }

private:
  std::atomic<bool> fVerifyServerCertificate{true};
};

//! A WebSocket client. Four threads act on it: the host's (Connect, the writes, WriteTextSync,
//! Close), the frame reader of each connection, its heartbeat, and the short-lived sender of
//! WriteTextSync. Events fire on the thread that detects them: OnConnectionDataEvent, OnUpgrade
//! and handshake errors on the caller of Connect; OnDataEvent, OnPing, reader errors and the close
//! handling on the reader; OnHeartBeatTimer on the heartbeat. Handlers may call the client,
//! destroy it included; once the client is destroyed no event fires any more.
class KS_CLIENT_API TWebSocketClient : public TObject {
public:
  TWebSocketClient();
  TWebSocketClient(const TWebSocketClient&) = delete;
  TWebSocketClient& operator=(const TWebSocketClient&) = delete;
  //! Ends the connection without a close frame and without events, and frees the TLS handler
  //! the client created.
  ~TWebSocketClient() override;
  std::string ClassName() const override { return "TWebSocketClient"; }

  // ---- events ----------------------------------------------------------------------------------
  //! A complete frame other than ping and close came; the text is its payload.
  TSWSCDataEvent GetOnDataEvent() const;
  void SetOnDataEvent(TSWSCDataEvent handler);
  //! One line of the server's handshake answer was read (with its line end).
  TSWSCDataEvent GetOnConnectionDataEvent() const;
  void SetOnConnectionDataEvent(TSWSCDataEvent handler);
  //! A ping came and was answered; the text is its payload.
  TSWSCDataEvent GetOnPing() const;
  void SetOnPing(TSWSCDataEvent handler);
  //! A failure of the handshake, the reader or the heartbeat. Without a handler the client closes.
  TSWSCErrorEvent GetOnError() const;
  void SetOnError(TSWSCErrorEvent handler);
  //! The heartbeat interval has passed.
  TNotifyEvent GetOnHeartBeatTimer() const;
  void SetOnHeartBeatTimer(TNotifyEvent handler);
  //! The opening handshake has ended.
  TNotifyEvent GetOnUpgrade() const;
  void SetOnUpgrade(TNotifyEvent handler);
  //! The connection was closed (once per connection).
  TNotifyEvent GetOnDisconnected() const;
  void SetOnDisconnected(TNotifyEvent handler);

  // ---- properties --------------------------------------------------------------------------------
  //! Period of OnHeartBeatTimer in milliseconds (default 30000), checked every 500 ms; 0 ends
  //! the heartbeat of the connection.
  int32_t GetHeartBeatInterval() const noexcept;
  void SetHeartBeatInterval(int32_t value) noexcept;
  //! For a secure URL without an I/O handler, create a TLS handler instead of failing (default false).
  bool GetAutoCreateHandler() const noexcept;
  void SetAutoCreateHandler(bool value) noexcept;
  //! The URL of the last Connect.
  std::string GetURL() const;
  //! The host and port of the last Connect.
  std::string GetHost() const;
  int32_t GetPort() const;
  //! The TLS handler of secure connections (nullptr: none). One the host assigns stays the host's
  //! and must outlive the client's connections; one the client created is the client's.
  TWebSocketTLSHandler* GetIOHandler() const;
  void SetIOHandler(TWebSocketTLSHandler* handler);
  //! The longest wait for the server's next bytes, in milliseconds; 0 or less: none (default).
  int32_t GetReadTimeout() const noexcept;
  void SetReadTimeout(int32_t value) noexcept;

  // ---- settings ----------------------------------------------------------------------------------
  //! The longest wait for the TCP connection and the TLS negotiation, in milliseconds (default 10000).
  int32_t GetConnectTimeout() const noexcept;
  void SetConnectTimeout(int32_t value) noexcept;
  //! The longest wait for one write, in milliseconds (default 30000).
  int32_t GetWriteTimeout() const noexcept;
  void SetWriteTimeout(int32_t value) noexcept;
  //! The longest wait for the whole handshake answer without a read time-out, in milliseconds
  //! (default 10000).
  int32_t GetHandshakeTimeout() const noexcept;
  void SetHandshakeTimeout(int32_t value) noexcept;
  //! The longest wait of WriteTextSync without a read time-out, in milliseconds (default 30000).
  int32_t GetSyncReplyTimeout() const noexcept;
  void SetSyncReplyTimeout(int32_t value) noexcept;
  //! The largest payload of a frame the client takes (default 16 MiB); for the next connection.
  size_t GetMaxFrameSize() const noexcept;
  void SetMaxFrameSize(size_t value) noexcept;

  // ---- operations --------------------------------------------------------------------------------
  //! Connects, performs the opening handshake and starts the frame reader and the heartbeat.
  //! Raises on a URL it cannot use, a secure URL without a handler, a connected client and the
  //! failures of the TCP and TLS layers; a failed handshake goes to OnError instead.
  void Connect(const std::string& url);
  //! Whether the connection is open and the server has not ended it.
  bool Connected() const;
  //! Whether the handshake answer was read and verified.
  bool Upgraded() const;
  //! Writes the bytes as they are, serialized with the other writes and Close.
  void Write(const std::string& bytes);
  //! Writes the text (its UTF-8 bytes) as one text frame.
  void WriteText(const std::string& text);
  //! Sends the text from a thread of its own and waits until a received frame satisfies the
  //! predicate, the connection ends, or the read time-out (without one: SyncReplyTimeout) passes,
  //! and in any case until the send is done. A failed send is raised; whether a reply came is not
  //! reported. One call waits at a time; the reader's own thread cannot wait.
  void WriteTextSync(const std::string& text, std::function<bool(const std::string&)> replyPredicate);
  //! The close handshake and the disconnect, with OnDisconnected; nothing when not connected.
  void Close();
  //! Marks the close as sent, writes a close frame without status and waits up to 200 ms for the
  //! server's close frame.
  void SendCloseHandshake();
  //! One final, masked client frame of the opcode with the text's bytes as payload; the masking
  //! key comes from the secure random generator.
  std::string EncodeFrame(const std::string& text, TOpCode opcode) const;
  //! A new handshake key (16 secure random bytes in Base64); stores the accept value expected back.
  std::string GenerateWebSocketKey();
  //! Checks the header lines of a handshake answer against the expected accept value: false
  //! without "Connection: upgrade" and "Upgrade: websocket"; raises with the status for an
  //! HTTP/1.1 answer other than 101 and for a missing or wrong "Sec-WebSocket-Accept".
  bool VerifyHeader(const std::vector<std::string>& lines) const;
  //! Reads and verifies the handshake answer, starts the frame reader and fires OnUpgrade; a
  //! failure goes to OnError and, unless the handler declines, Close. Once per connection.
  virtual void ReadFromWebSocket();
  //! Starts the heartbeat of the connection (once per connection).
  void StartHeartBeat();

  //! The value with bit number bit (0 to 31) set, tested or cleared; other bit numbers raise
  //! EArgumentOutOfRangeException.
  static uint32_t Set_a_Bit(uint32_t value, int32_t bit);
  static bool Get_a_Bit(uint32_t value, int32_t bit);
  static uint32_t Clear_a_Bit(uint32_t value, int32_t bit);

private:
  struct Impl;
  std::shared_ptr<Impl> fImpl;
};

}  // namespace kestrova
