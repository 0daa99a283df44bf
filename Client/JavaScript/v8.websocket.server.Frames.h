// v8.websocket.server.Frames.h - module v8.websocket.server, the WebSocket frames (RFC 6455)
// of the DevTools server: the reader of what a client sends (masked, possibly fragmented text
// messages with control frames between the fragments, every size capped) and the writer of
// the server's unmasked frames. It stands on the common library alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Client.Export.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

//! The frame kinds of the protocol.
enum class TWebSocketOpcode : uint8_t {
  Continuation = 0x0,  //!< a further fragment of a message
  Text = 0x1,          //!< a text message (UTF-8), or its first fragment
  Binary = 0x2,        //!< a binary message, or its first fragment
  Close = 0x8,         //!< the closing handshake
  Ping = 0x9,          //!< asks for a pong with the same payload
  Pong = 0xA           //!< answers a ping
};

//! Status codes of close frames.
inline constexpr uint16_t kWebSocketCloseNormal = 1000;           //!< the purpose was fulfilled
inline constexpr uint16_t kWebSocketCloseGoingAway = 1001;        //!< the server goes away
inline constexpr uint16_t kWebSocketCloseProtocolError = 1002;    //!< a frame broke the protocol
inline constexpr uint16_t kWebSocketCloseUnsupportedData = 1003;  //!< a kind of data the server does not take
inline constexpr uint16_t kWebSocketCloseNoStatus = 1005;         //!< a close frame without a code (never sent)
inline constexpr uint16_t kWebSocketCloseInvalidData = 1007;      //!< a text that is no UTF-8
inline constexpr uint16_t kWebSocketCloseTooBig = 1009;           //!< a message over the size cap

//! The largest message (all its fragments together) a reader takes by default: 16 MiB.
inline constexpr size_t kWebSocketMaxMessage = size_t{16} << 20;
//! The largest payload of a control frame.
inline constexpr size_t kWebSocketMaxControl = 125;

//! Client bytes that the protocol refuses: the close code to answer with and why.
class KS_CLIENT_API EWebSocketError : public EMalformedInput {
public:
  EWebSocketError(uint16_t closeCode, std::string message, int64_t offset = -1);
  ~EWebSocketError() override;
  std::string ClassName() const override { return "EWebSocketError"; }
  //! The status code of the close frame that answers it.
  uint16_t CloseCode() const noexcept { return fCloseCode; }

private:
  uint16_t fCloseCode;
};

//! What the reader took from a client.
struct KS_CLIENT_API TWebSocketEvent {
  enum class Kind {
    Message,  //!< a whole text message; the payload is its UTF-8 text
    Ping,     //!< a ping; the payload is what the pong must carry
    Pong,     //!< a pong
    Close     //!< a close frame; the payload is its reason, the code its status
  };
  Kind fKind = Kind::Message;
  std::string fPayload;
  uint16_t fCloseCode = kWebSocketCloseNoStatus;  //!< the client's status code (close only)
};

//! Reads the frames a client sends, from bytes fed as they arrive. A frame is taken only when it
//! is complete; a fragmented message comes out whole, and control frames between its fragments
//! come out as they arrive. The reader refuses unmasked frames, reserved bits, unknown opcodes,
//! binary messages, fragments out of order, control frames that are fragmented or longer than
//! 125 bytes, messages over its cap (checked from the length in the header, before any payload
//! is buffered), texts that are no UTF-8 and malformed close frames: it raises EWebSocketError
//! and is spent (it takes nothing more).
class KS_CLIENT_API TWebSocketFrameReader {
public:
  //! A reader of messages up to maxMessage bytes.
  explicit TWebSocketFrameReader(size_t maxMessage = kWebSocketMaxMessage) noexcept : fMaxMessage(maxMessage) {}

  //! Appends bytes as they arrived.
  void Feed(std::string_view bytes);
  //! Takes the next event from what was fed: false when more bytes are needed.
  bool Next(TWebSocketEvent& event);
  //! Bytes fed and not taken yet.
  size_t Buffered() const noexcept { return fBuffer.size() - fPos; }

private:
  [[noreturn]] void Fail(uint16_t code, std::string message);

  size_t fMaxMessage;
  std::string fBuffer;
  size_t fPos = 0;        //!< where the next frame begins in fBuffer
  int64_t fOffset = 0;    //!< stream offset of fBuffer's first byte (for error texts)
  std::string fMessage;   //!< the fragments of the message being assembled
  bool fInMessage = false;
  bool fSpent = false;
};

//! One final, unmasked frame of the opcode with the payload, as a server sends it: the length in
//! one byte up to 125, after 126 in 16 bits up to 65535, else after 127 in 64 bits (big-endian).
KS_CLIENT_API std::string WebSocketFrame(TWebSocketOpcode opcode, std::string_view payload);
//! A close frame with a status code and a reason (cut to fit a control frame).
KS_CLIENT_API std::string WebSocketCloseFrame(uint16_t code, std::string_view reason = {});

}  // namespace kestrova
