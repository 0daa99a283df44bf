// v8.websocket.server.Frames.cpp - module v8.websocket.server, the WebSocket frame reader and
// writer.
#include "v8.websocket.server.Frames.h"

#include "Common.Rtl.Unicode.h"

namespace kestrova {

namespace {

// Status codes a client may send: the defined ones and those for applications and private use;
// 1005, 1006 and 1015 stand for situations and never travel.
bool IsSendableCloseCode(uint16_t code) {
  if (code >= 3000 && code <= 4999) return true;
  // The ranges leave out 1015 and everything from 1016 to 2999; the three exceptions fall inside
  // 1000-1014 and have to be named.
  return code >= 1000 && code <= 1014 && code != 1004 && code != 1005 && code != 1006;
}

// Writes the opening byte and then the shortest length form that fits, high byte first. A length
// of 300 gives 126, 0x01, 0x2C; 65536 gives 127 and eight bytes, the last three being 01 00 00.
void AppendLength(std::string& out, uint8_t first, size_t length) {
  out.push_back(static_cast<char>(first));
  if (length <= 125) {
    out.push_back(static_cast<char>(length));
  } else if (length <= 0xFFFF) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length & 0xFF));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t{length} >> shift) & 0xFF));
  }
}

}  // namespace

bool IsWebSocketOpcode(uint8_t opcode) noexcept {
  // The enum has a fixed underlying type, so casting an unlisted value is well defined; it matches
  // no case and ends at the false below.
  switch (static_cast<TWebSocketOpcode>(opcode)) {
    case TWebSocketOpcode::Continuation:
    case TWebSocketOpcode::Text:
    case TWebSocketOpcode::Binary:
    case TWebSocketOpcode::Close:
    case TWebSocketOpcode::Ping:
    case TWebSocketOpcode::Pong:
      return true;
  }
  return false;
}

bool ReadWebSocketFrameHead(std::string_view in, TWebSocketFrameHead& head) noexcept {
  // On false the head may be partly filled, so callers must not use it then.
  if (in.size() < 2) return false;
  const auto b0 = static_cast<uint8_t>(in[0]);
  const auto b1 = static_cast<uint8_t>(in[1]);
  head.fFinal = (b0 & 0x80) != 0;
  head.fReserved = b0 & 0x70;
  head.fOpcode = b0 & 0x0F;
  head.fMasked = (b1 & 0x80) != 0;
  // The low seven bits are either the length itself or a marker: 126 announces 2 more bytes, 127
  // announces 8. The bytes 81 FE 01 00 give the marker 126 and then a length of 256.
  head.fLength = b1 & 0x7F;
  head.fSize = 2;
  if (head.fLength == 126) {
    if (in.size() < 4) return false;
    head.fLength = uint64_t{static_cast<uint8_t>(in[2])} << 8 | static_cast<uint8_t>(in[3]);
    head.fSize = 4;
  } else if (head.fLength == 127) {
    if (in.size() < 10) return false;
    head.fLength = 0;
    for (size_t i = 2; i < 10; ++i) head.fLength = head.fLength << 8 | static_cast<uint8_t>(in[i]);
    head.fSize = 10;
  }
  return true;
}

EWebSocketError::EWebSocketError(uint16_t closeCode, std::string message, int64_t offset)
    : EMalformedInput(std::move(message), offset), fCloseCode(closeCode) {}

EWebSocketError::~EWebSocketError() = default;

void TWebSocketFrameInput::Feed(std::string_view bytes) {
  if (fSpent) return;
  // Taken frames are dropped before the buffer grows again.
  if (fPos > 0 && fPos * 2 >= fBuffer.size()) {
    fBuffer.erase(0, fPos);
    fOffset += static_cast<int64_t>(fPos);
    fPos = 0;
  }
  fBuffer.append(bytes);
}

void TWebSocketFrameInput::Drop() noexcept {
  fOffset += static_cast<int64_t>(fBuffer.size());
  fBuffer.clear();
  fPos = 0;
}

void TWebSocketFrameInput::Fail(uint16_t code, const std::string& message) {
  fSpent = true;
  // Worked out before Drop, which moves the offset past the whole buffer and resets the position.
  const int64_t at = fOffset + static_cast<int64_t>(fPos);
  Drop();
  throw EWebSocketError(code, "WebSocket: " + message, at);
}

// Hides the base method of the same name rather than overriding it, so calls from this class also
// release the half-built message.
void TWebSocketFrameReader::Fail(uint16_t code, const std::string& message) {
  fMessage.clear();
  TWebSocketFrameInput::Fail(code, message);
}

bool TWebSocketFrameReader::Next(TWebSocketEvent& event) {
  for (;;) {
    // A spent reader answers just as one that needs more bytes; the error itself was raised once,
    // by Fail.
    if (Spent()) return false;
    const std::string_view in = Pending();
    TWebSocketFrameHead head;
    if (!ReadWebSocketFrameHead(in, head)) return false;
    const bool final = head.fFinal;
    const uint8_t opcode = head.fOpcode;
    const uint64_t length = head.fLength;
    // Fail throws, so each check may rely on those before it. They need only the head, so a bad
    // frame is refused without waiting for its payload.
    if (head.fReserved) Fail(kWebSocketCloseProtocolError, "a frame uses reserved bits that no extension gave a meaning");
    if (!IsWebSocketOpcode(opcode))
      Fail(kWebSocketCloseProtocolError, "a frame has the unknown opcode " + std::to_string(opcode));
    if (!head.fMasked) Fail(kWebSocketCloseProtocolError, "a client frame is not masked");
    if (length >> 63) Fail(kWebSocketCloseProtocolError, "a frame length has its highest bit set");
    const size_t header = head.fSize;

    if (IsWebSocketControl(opcode)) {
      if (!final) Fail(kWebSocketCloseProtocolError, "a control frame is fragmented");
      if (length > kWebSocketMaxControl) Fail(kWebSocketCloseProtocolError, "a control frame is longer than 125 bytes");
    } else {
      // The size check below compares the length with the cap first, so the subtraction cannot
      // wrap. With a cap of 100 and 60 bytes held, a fragment of 50 is refused because 60 exceeds
      // 100 - 50.
      const auto kind = static_cast<TWebSocketOpcode>(opcode);
      if (kind == TWebSocketOpcode::Continuation && !fInMessage)
        Fail(kWebSocketCloseProtocolError, "a continuation frame has no message to continue");
      if (kind != TWebSocketOpcode::Continuation && fInMessage)
        Fail(kWebSocketCloseProtocolError, "a new message begins inside a fragmented one");
      // Refused at its first frame, so an open message is always text and the UTF-8 check at the
      // end applies to it.
      if (kind == TWebSocketOpcode::Binary)
        Fail(kWebSocketCloseUnsupportedData, "binary messages are not taken, only text");
      // Checked before any of the payload is buffered: the header alone tells.
      if (length > fMaxMessage || fMessage.size() > fMaxMessage - length)
        Fail(kWebSocketCloseTooBig, "a message is longer than the " + std::to_string(fMaxMessage) + " bytes allowed");
    }
    // Nothing has been taken yet, so the next call reads the same head again. The sum cannot wrap,
    // as the top bit of the length is clear.
    if (in.size() < header + 4 + length) return false;

    const std::string_view mask = in.substr(header, 4);
    std::string payload(in.substr(header + 4, static_cast<size_t>(length)));
    // The key repeats every four bytes and starts afresh with each frame. XOR with the same key
    // both masks and unmasks.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    Take(header + 4 + static_cast<size_t>(length));

    switch (static_cast<TWebSocketOpcode>(opcode)) {
      case TWebSocketOpcode::Ping:
        event = TWebSocketEvent{TWebSocketEvent::Kind::Ping, std::move(payload), kWebSocketCloseNoStatus};
        return true;
      case TWebSocketOpcode::Pong:
        event = TWebSocketEvent{TWebSocketEvent::Kind::Pong, std::move(payload), kWebSocketCloseNoStatus};
        return true;
      case TWebSocketOpcode::Close: {
        uint16_t code = kWebSocketCloseNoStatus;
        if (payload.size() == 1) Fail(kWebSocketCloseProtocolError, "a close frame has a one-byte status");
        if (payload.size() >= 2) {
          // Big-endian: the bytes 03 E8 give 1000. An empty payload skips this and keeps
          // kWebSocketCloseNoStatus.
          code = static_cast<uint16_t>(static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]));
          if (!IsSendableCloseCode(code))
            Fail(kWebSocketCloseProtocolError, "a close frame has the status " + std::to_string(code));
          payload.erase(0, 2);
        }
        if (FindInvalidUtf8(payload) != std::string_view::npos)
          Fail(kWebSocketCloseInvalidData, "the reason of a close frame is no UTF-8");
        event = TWebSocketEvent{TWebSocketEvent::Kind::Close, std::move(payload), code};
        return true;
      }
      // Text and continuation frames come here; control frames have returned above without
      // touching fMessage, so they may arrive between fragments.
      default:
        break;
    }

    fMessage += payload;
    fInMessage = true;
    // The next fragment may already be buffered, so the loop goes on instead of asking for more
    // bytes.
    if (!final) continue;
    fInMessage = false;
    // Checked on the whole message, since a character may be split between two fragments.
    if (FindInvalidUtf8(fMessage) != std::string_view::npos) Fail(kWebSocketCloseInvalidData, "a text message is no UTF-8");
    event = TWebSocketEvent{TWebSocketEvent::Kind::Message, std::move(fMessage), kWebSocketCloseNoStatus};
    // A moved-from string has an unspecified value, and the size check for the next message counts
    // what fMessage holds.
    fMessage.clear();
    return true;
  }
}

std::string WebSocketFrame(TWebSocketOpcode opcode, std::string_view payload) {
  std::string out;
  // The longest head has 10 bytes: the opening byte, the marker and a 64-bit length.
  out.reserve(payload.size() + 10);
  AppendLength(out, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode)), payload.size());
  out.append(payload);
  return out;
}

std::string WebSocketMaskedFrame(TWebSocketOpcode opcode, std::string_view payload, std::string_view mask) {
  if (mask.size() != 4) throw EArgumentException("A WebSocket masking key has 4 bytes, not " + std::to_string(mask.size()));
  std::string out;
  out.reserve(payload.size() + 14);
  AppendLength(out, static_cast<uint8_t>(0x80 | static_cast<uint8_t>(opcode)), payload.size());
  // The second byte holds the length or its marker in all three forms, so the mask bit goes there:
  // 5 becomes 0x85, 126 becomes 0xFE.
  out[1] = static_cast<char>(out[1] | 0x80);
  out.append(mask);
  const size_t start = out.size();
  out.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) out[start + i] = static_cast<char>(out[start + i] ^ mask[i & 3]);
  return out;
}

std::string WebSocketCloseFrame(uint16_t code, std::string_view reason) {
  std::string payload;
  payload.push_back(static_cast<char>(code >> 8));
  payload.push_back(static_cast<char>(code & 0xFF));
  // Cut at a character boundary, so the reason stays UTF-8.
  std::string_view cut = reason.substr(0, kWebSocketMaxControl - 2);
  while (!cut.empty() && FindInvalidUtf8(cut) != std::string_view::npos) cut.remove_suffix(1);
  // At most 123 bytes of reason follow the 2 of the status, which keeps the payload within the 125
  // of a control frame.
  payload.append(cut);
  return WebSocketFrame(TWebSocketOpcode::Close, payload);
}

}  // namespace kestrova
