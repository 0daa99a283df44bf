// v8.websocket.client.Frames.h - module v8.websocket.client, the reader of the frames a server
// sends to the WebSocket client: whole, unmasked frames, each size capped. It shares the frame
// head and the opcodes with the DevTools server's frames and stands on the common library alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Client.Export.h"
#include "v8.websocket.server.Frames.h"

namespace kestrova {

//! One frame a server sent: its kind and its payload bytes.
struct KS_CLIENT_API TWebSocketServerFrame {
  TWebSocketOpcode fOpcode = TWebSocketOpcode::Text;
  std::string fPayload;
};

//! Reads the frames a server sends, from bytes fed as they arrive; a frame is taken when it is
//! complete. The client takes no fragmented messages and no extensions, so the reader refuses
//! what it could not follow: reserved bits, unknown opcodes, fragments (a frame without FIN or a
//! continuation), masked frames (a server never masks), control frames longer than 125 bytes,
//! a 64-bit length with its top bit set and frames over the cap, the last two from the head
//! before any payload is buffered. A refusal raises EWebSocketError and spends the reader.
class KS_CLIENT_API TWebSocketClientFrameReader : public TWebSocketFrameInput {
public:
  //! A reader of frames of up to maxFrame payload bytes.
  explicit TWebSocketClientFrameReader(size_t maxFrame = kWebSocketMaxMessage) noexcept : fMaxFrame(maxFrame) {}

  //! Takes the next complete frame (empty ones too): false when more bytes are needed.
  bool Next(TWebSocketServerFrame& frame);

private:
  size_t fMaxFrame;
};

}  // namespace kestrova
