// WebSocket.fuzz.cpp - the frame reader of the DevTools server on any bytes a client may send,
// fed in pieces: the first byte chooses the piece size, so that frames also arrive cut at every
// place. Refusals are the reader's own error; every event keeps to the caps.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "v8.websocket.server.Frames.h"

using namespace kestrova;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // A small cap, so that the cap is met as often as it is kept.
  constexpr size_t kCap = 4096;
  const size_t piece = data[0] % 17 + 1;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  TWebSocketFrameReader reader(kCap);
  try {
    for (size_t at = 0; at < bytes.size(); at += piece) {
      reader.Feed(bytes.substr(at, piece));
      TWebSocketEvent event;
      while (reader.Next(event)) {
        const size_t limit = event.fKind == TWebSocketEvent::Kind::Message ? kCap : kWebSocketMaxControl;
        if (event.fPayload.size() > limit) std::abort();
      }
      if (reader.Buffered() > kCap + piece + 14) std::abort();
    }
  } catch (const EWebSocketError&) {
  }
  return 0;
}
