// The client side's module objects linked into a program of their own (without the shared socket
// library): a request written by one module object is read back by the same code, and the
// handshake record travels, as a program that carries the client side would use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "Common.Parameters.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"
#include "Socket.TCPConnection.h"

using namespace kestrova;

namespace {

// A connection that reads back what was written to it.
class TLoopback : public TTCPConnection {
public:
  bool Connected() override { return true; }
  void Disconnect(bool) override {}
  std::string PeerIP() override { return "127.0.0.1"; }
  std::string fBytes;
  size_t fRead = 0;

protected:
  void DoWrite(const void* data, size_t size) override { fBytes.append(static_cast<const char*>(data), size); }
  size_t DoRead(void* buffer, size_t size, int32_t) override {
    const size_t n = std::min(size, fBytes.size() - fRead);
    if (n == 0) throw EIdConnClosedGracefully();
    std::memcpy(buffer, fBytes.data() + fRead, n);
    fRead += n;
    return n;
  }
};

}  // namespace

TEST(LinkableObjects, ClientSideModulesWorkWithoutTheSharedLibrary) {
  TRequestMappings::InitMappings({TRequestMapping::Create(201, "/login", {rmoDecodeBodyToParams})});
  TLoopback wire;
  TSocketRequest sent(&wire);
  sent.SetRequestID(201);
  sent.AddParam("username", Variant("root"));
  TMemoryStream bytes(std::string("abc"));
  sent.GetData()->Add(&bytes, true, false);
  sent.Send();

  TSocketRequest received(&wire);
  received.Receive(1000);
  EXPECT_EQ(received.GetRequestID(), 201);
  EXPECT_EQ(VarToStr(received.GetParams()->Value("username")), "root");
  ASSERT_EQ(received.GetData()->Count(), 1);
  EXPECT_EQ(received.GetData()->Get(0)->GetStream()->ReadAll(), "abc");

  TConnectionInfo info;
  info.fApp = "command";
  TConnectionInfo back;
  back.FromString(info.ToString());
  EXPECT_EQ(back.fApp, "command");
  TRequestMappings::ClearMappings();
}
