// WebSocket.Client.fuzz.cpp - the reader of the frames a server sends to the WebSocket client, on
// any bytes, fed in pieces: the first byte chooses the piece size, so that frames also arrive cut
// at every place. Refusals are the reader's own error; every frame keeps to the caps, and what
// the reader holds never grows past one frame and a piece.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "v8.websocket.client.Frames.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A small cap, so that the cap is met as often as it is kept.
  constexpr size_t kCap = 4096;
  const size_t piece = data[0] % 17 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  TWebSocketClientFrameReader reader(kCap);
  try {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      reader.Feed(bytes.substr(at, piece));
      TWebSocketServerFrame frame;
      while (reader.Next(frame)) {
        const auto opcode = static_cast<uint8_t>(frame.fOpcode);
        const size_t limit = IsWebSocketControl(opcode) ? kWebSocketMaxControl : kCap;
        if (frame.fPayload.size() > limit || !IsWebSocketOpcode(opcode)) std::abort();
        if (frame.fOpcode == TWebSocketOpcode::Continuation) std::abort();
      }
      if (reader.Buffered() > kCap + piece + 10) std::abort();
    }
  } catch (const EWebSocketError&) {
  }
  return 0;
}
