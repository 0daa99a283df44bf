// Socket.HTTP.fuzz.cpp - the HTTP interface on any input: requests read one after the other from
// a connection that hands the bytes out in pieces, parsed, checked against small caps, logged in
// through a minimal record and answered. Nothing but the connection's own end may escape. The
// first byte chooses the size of the pieces.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Fuzz.Objects.h"
#include "Socket.Request.HTTP.h"
#include "Socket.Server.HTTP.h"
#include "Socket.ServerConnection.h"
#include "Socket.TCPConnection.h"

using namespace kestrova;

namespace {

// A connection whose peer sent the input and closed: each read hands out at most one piece.
class TInputConnection : public TTCPConnection {
public:
  TInputConnection(std::string_view input, size_t piece) : fInput(input), fPiece(piece) {}
  bool Connected() override { return !fClosed && fAt < fInput.size(); }
  void Disconnect(bool) override { fClosed = true; }
  std::string PeerIP() override { return "127.0.0.1"; }

protected:
  void DoWrite(const void*, size_t) override {
    if (fClosed) throw EIdNotConnected();
  }
  size_t DoRead(void* buffer, size_t size, int32_t) override {
    if (fClosed) throw EIdNotConnected();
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
  bool fClosed = false;
};

// Logs in "anonymous" and "user", answers with the parameters and serves a stream for "/module/*".
class TFuzzRecord : public TSocketServerConnection {
public:
  using TSocketServerConnection::TSocketServerConnection;
  bool IsAuthenticated() override { return fAuthenticated; }
  std::string AuthenticatedUserName() override { return fUser; }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest* request, IResponse* response) override {
    TParameters* params = request->GetParams();
    if (request->GetRequestID() == TRequests::Login) {
      fUser = V2Str(params->Value("username", Variant(std::string())));
      fAuthenticated = fUser == "anonymous" || fUser == "user";
      response->GetResults()->Add("loginSuccess", Variant(fAuthenticated.load()));
      return;
    }
    response->GetResults()->Append(TRef<IParameters>(params));
    if (request->GetRequestID() == TRequests::ModuleAny)
      response->GetData()->Add(new TMemoryStream(std::string("x")), false, true, "", "js", "", true);
  }

private:
  std::atomic<bool> fAuthenticated{false};
  std::string fUser;
};

THTTPSettings Settings() {
  THTTPSettings settings;
  settings.MaxRequestLineSize = 256;
  settings.MaxHeaderSize = 2048;
  settings.MaxHeaderLines = 16;
  settings.MaxBodySize = 4096;
  settings.HttpPort = 80;
  settings.HTTPSPort = 443;
  settings.CertificateSet = true;
  settings.HostName = "node";
  return settings;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PrepareEnvironment();
  TRequestMappings::InitMappings({TRequestMapping::Create(TRequests::RecordAdd, "/record/add", {rmoDecodeBodyToParams}),
                                  TRequestMapping::Create(TRequests::Login, "/login", {rmoDecodeBodyToParams}),
                                  TRequestMapping::Create(TRequests::ModuleAny, "/module/*"),
                                  TRequestMapping::Create(TRequests::Any, "/*")});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static TMIMETable mime;
  static TSocketServerConnections connections(nullptr, SocketServerConnectionClassOf<TFuzzRecord>());
  static THTTPInterface http(connections, mime, Settings());
  const size_t piece = (data[0] >> 1) + 1;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  TInputConnection connection(input, piece);
  TSocketServerContext context(connection);
  // The low bit: the plain HTTP port (redirects) or the main port.
  http.ServeConnection(context, std::string(), THTTPArrival{static_cast<uint16_t>(data[0] & 1 ? 80 : 8090), false});
  connections.ReleaseContext(context, true);
  return 0;
}
