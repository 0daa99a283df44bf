// v8.websocket.server.Frames.h - module v8.websocket.server, the WebSocket frames (RFC 6455)
// of the DevTools server: the reader of what a client sends (masked, possibly fragmented text
// messages with control frames between the fragments, every size capped) and the writer of
// the server's unmasked frames; with them what the WebSocket client shares (opcodes, the head
// of a frame, the length forms of the writer). It stands on the common library alone.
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

//! Whether the opcode names a frame kind of the protocol (the others are reserved).
KS_CLIENT_API bool IsWebSocketOpcode(uint8_t opcode) noexcept;
//! Whether the opcode is that of a control frame (close, ping, pong and the reserved 0xB-0xF).
inline constexpr bool IsWebSocketControl(uint8_t opcode) noexcept { return (opcode & 0x8) != 0; }

//! What the first bytes of a frame say, up to and with its length.
struct KS_CLIENT_API TWebSocketFrameHead {
  bool fFinal = false;    //!< the last frame of its message (FIN)
  uint8_t fReserved = 0;  //!< the three reserved bits, as they stand in the first byte (0x70)
  uint8_t fOpcode = 0;    //!< the frame kind (low four bits)
  bool fMasked = false;   //!< a masking key of 4 bytes follows the length
  uint64_t fLength = 0;   //!< the payload length as announced
  size_t fSize = 0;       //!< the bytes of the first byte and the length: 2, 4 or 10
};

//! Reads the head of the frame that bytes begin with: false while its length is incomplete. The
//! length is taken as it stands: refusing a 64-bit length with its top bit set is the caller's.
KS_CLIENT_API bool ReadWebSocketFrameHead(std::string_view bytes, TWebSocketFrameHead& head) noexcept;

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

//! What a frame reader was fed and has not taken yet, and the refusal that spends it: the part
//! the readers of both sides share.
class KS_CLIENT_API TWebSocketFrameInput {
public:
  //! Appends bytes as they arrived (nothing once the reader is spent).
  void Feed(std::string_view bytes);
  //! Bytes fed and not taken yet: more than none means a frame has begun.
  size_t Buffered() const noexcept { return fBuffer.size() - fPos; }

protected:
  //! The bytes not taken yet; the next frame begins with them.
  std::string_view Pending() const noexcept { return std::string_view(fBuffer).substr(fPos); }
  //! Takes count bytes of what is pending.
  void Take(size_t count) noexcept { fPos += count; }
  //! Forgets what is pending.
  void Drop() noexcept;
  bool Spent() const noexcept { return fSpent; }
  //! Spends the reader and raises EWebSocketError "WebSocket: " + message at the stream offset of
  //! the pending bytes.
  [[noreturn]] void Fail(uint16_t code, const std::string& message);

private:
  std::string fBuffer;
  size_t fPos = 0;      //!< where the pending bytes begin in fBuffer
  int64_t fOffset = 0;  //!< stream offset of fBuffer's first byte (for error texts)
  bool fSpent = false;
};

//! Reads the frames a client sends, from bytes fed as they arrive. A frame is taken only when it
//! is complete; a fragmented message comes out whole, and control frames between its fragments
//! come out as they arrive. The reader refuses unmasked frames, reserved bits, unknown opcodes,
//! binary messages, fragments out of order, control frames that are fragmented or longer than
//! 125 bytes, messages over its cap (checked from the length in the header, before any payload
//! is buffered), texts that are no UTF-8 and malformed close frames: it raises EWebSocketError
//! and is spent (it takes nothing more).
class KS_CLIENT_API TWebSocketFrameReader : public TWebSocketFrameInput {
public:
  //! A reader of messages up to maxMessage bytes.
  explicit TWebSocketFrameReader(size_t maxMessage = kWebSocketMaxMessage) noexcept : fMaxMessage(maxMessage) {}

  //! Takes the next event from what was fed: false when more bytes are needed.
  bool Next(TWebSocketEvent& event);

private:
  //! The refusal, which also drops the message being assembled.
  [[noreturn]] void Fail(uint16_t code, const std::string& message);

  size_t fMaxMessage;
  std::string fMessage;   //!< the fragments of the message being assembled
  bool fInMessage = false;
};

//! One final, unmasked frame of the opcode with the payload, as a server sends it: the length in
//! one byte up to 125, after 126 in 16 bits up to 65535, else after 127 in 64 bits (big-endian).
KS_CLIENT_API std::string WebSocketFrame(TWebSocketOpcode opcode, std::string_view payload);
//! One final frame of the opcode with the payload as a client sends it: the same length forms,
//! the mask bit set, the 4-byte masking key, then the payload combined with the key. A key of
//! another length raises EArgumentException.
KS_CLIENT_API std::string WebSocketMaskedFrame(TWebSocketOpcode opcode, std::string_view payload, std::string_view mask);
//! A close frame with a status code and a reason (cut to fit a control frame).
KS_CLIENT_API std::string WebSocketCloseFrame(uint16_t code, std::string_view reason = {});

}  // namespace kestrova
