// v8.websocket.client.Frames.cpp - module v8.websocket.client, the reader of a server's frames.
#include "v8.websocket.client.Frames.h"

namespace kestrova {

// The frame is filled only on the way to returning true. A false return takes no bytes, so the
// next call parses the same head again from its first byte.
bool TWebSocketClientFrameReader::Next(TWebSocketServerFrame& frame) {
  if (Spent()) return false;
  const std::string_view in = Pending();
  TWebSocketFrameHead head;
  if (!ReadWebSocketFrameHead(in, head)) return false;
  if (head.fReserved) Fail(kWebSocketCloseProtocolError, "a frame uses reserved bits that no extension gave a meaning");
  if (!IsWebSocketOpcode(head.fOpcode))
    Fail(kWebSocketCloseProtocolError, "a frame has the unknown opcode " + std::to_string(head.fOpcode));
  if (!head.fFinal || head.fOpcode == static_cast<uint8_t>(TWebSocketOpcode::Continuation))
    Fail(kWebSocketCloseUnsupportedData, "fragmented messages are not taken");
  if (head.fMasked) Fail(kWebSocketCloseProtocolError, "a server frame is masked");
  if (head.fLength >> 63) Fail(kWebSocketCloseProtocolError, "a frame length has its highest bit set");
  if (IsWebSocketControl(head.fOpcode) && head.fLength > kWebSocketMaxControl)
    Fail(kWebSocketCloseProtocolError, "a control frame is longer than 125 bytes");
  // Checked before any of the payload is buffered: the head alone tells.
  if (head.fLength > fMaxFrame)
    Fail(kWebSocketCloseTooBig, "a frame of " + std::to_string(head.fLength) + " bytes is longer than the " +
                                    std::to_string(fMaxFrame) + " bytes allowed");
  // Subtracting the head's size, instead of adding it to the length, keeps the comparison from
  // overflowing. With a 2-byte head, a length of 5 and 6 bytes pending, 4 < 5 means waiting for
  // more.
  if (in.size() - head.fSize < head.fLength) return false;

  // The cast loses nothing, since the length is by now at most fMaxFrame, itself a size_t.
  const auto length = static_cast<size_t>(head.fLength);
  frame.fOpcode = static_cast<TWebSocketOpcode>(head.fOpcode);
  // Copied before Take, because the view covers the pending bytes that Take consumes.
  frame.fPayload.assign(in.substr(head.fSize, length));
  Take(head.fSize + length);
  return true;
}

}  // namespace kestrova
