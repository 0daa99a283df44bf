// Socket.Frame.fuzz.cpp - the native protocol's readers on any input: a request read from a
// connection that hands the bytes out in pieces, a response fed to the frame reader in pieces,
// and the handshake's JSON texts read one at a time into connection records. The first byte
// chooses the reader (its low two bits) and the size of the pieces (the rest).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common.RequestConsts.h"
#include "Fuzz.Objects.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"
#include "Socket.TCPConnection.h"

using namespace kestrova;

namespace {

// A connection whose peer sent the input and closed: each read hands out at most one piece.
class TInputConnection : public TTCPConnection {
public:
  TInputConnection(std::string_view input, size_t piece) : fInput(input), fPiece(piece) {}
  bool Connected() override { return fAt < fInput.size(); }
  void Disconnect(bool) override { fAt = fInput.size(); }
  std::string PeerIP() override { return "127.0.0.1"; }

protected:
  void DoWrite(const void*, size_t) override {}
  size_t DoRead(void* buffer, size_t size, int32_t) override {
    const size_t n = std::min({size, fPiece, fInput.size() - fAt});
    if (n == 0) throw EIdConnClosedGracefully();
    std::memcpy(buffer, fInput.data() + fAt, n);
    fAt += n;
    return n;
  }

private:
  std::string_view fInput;
  size_t fPiece;
  size_t fAt = 0;
};

// Small limits, so that the fuzzer reaches them.
TFrameLimits Limits() {
  TFrameLimits limits;
  limits.MaxJSONSize = 1 << 16;
  limits.MaxMemoryAttachmentSize = 1 << 10;
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareEnvironment();
  TRequestMappings::InitMappings({TRequestMapping::Create(TRequests::RecordAdd, "/record/add", {rmoDecodeBodyToParams}),
                                  TRequestMapping::Create(TRequests::Login, "/login", {rmoDecodeBodyToParams}),
                                  TRequestMapping::Create(TRequests::Any, "/*")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = (data[0] >> 2) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] & 3) {
    case 0: {
      // Messages one after the other until the input ends or one is refused.
      TInputConnection connection(input, piece);
      TSocketRequest request(&connection);
      request.SetLimits(Limits());
      try {
        for (;;) request.Receive(0);
      } catch (const Exception&) {
      }
      break;
    }
    case 1: {
      TSocketResponse response(nullptr);
      response.SetLimits(Limits());
      TFrameReader reader(response);
      try {
        for (size_t at = 0; at < input.size() && !reader.Done();) {
          const size_t n = std::min(piece, input.size() - at);
          const size_t used = reader.Feed(input.data() + at, n);
          // The reader stops at the end of its message and nowhere else.
          if (used > n || (used < n && !reader.Done())) std::abort();
          at += used;
        }
      } catch (const Exception&) {
      }
      break;
    }
    default: {
      TInputConnection connection(input, piece);
      try {
        for (;;) {
          const std::string text = connection.ReadJSONText(kMaxConnectionInfoSize);
          if (text.empty()) break;
          TConnectionInfo info;
          info.FromString(text);
        }
      } catch (const Exception&) {
      }
      break;
    }
  }
  return 0;
}
