// The connection-information record and the client's side of the handshake: the text form, the
// greeting on the wire, the answer taken over, and a refusal raised with its reason.
#include <gtest/gtest.h>

#include <string>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.TCPConnection.h"
#include "TestConnections.h"

using namespace kestrova;
using kestrova::test::MakePipe;

namespace {

TConnectionInfo Filled() {
  TConnectionInfo info;
  info.fClientConnectionID = 11;
  info.fServerConnectionID = -22;
  info.fApp = "desktop";
  info.fMACAddress = "00:11:22:33:44:55";
  info.fComputer = "pc-7";
  info.fIPAddress = "10.0.0.7";
  info.fOS = "Linux 6.1 x86_64";
  info.fReason = crReconnect;
  info.fLastConnected = EncodeDateTime(2024, 3, 5, 14, 7, 9, 120);
  info.fRefused = true;
  info.fRefusedReason = "full";
  return info;
}

}  // namespace

TEST(ConnectionInfo, TheTextFormLeavesDefaultsOutButAlwaysSaysWhetherRefused) {
  TConnectionInfo fresh;
  EXPECT_EQ(fresh.ToString(), R"({"refused":false})");

  TConnectionInfo info = Filled();
  const std::string text = info.ToString();
  EXPECT_EQ(text,
            R"({"clientConnectionID":11,"serverConnectionID":-22,"app":"desktop","MACAddress":"00:11:22:33:44:55",)"
            R"("computer":"pc-7","IPAddress":"10.0.0.7","os":"Linux 6.1 x86_64","reason":"crReconnect",)"
            R"("lastConnected":"2024-03-05T14:07:09.120Z","refused":true,"refusedReason":"full"})");
  TConnectionInfo back;
  back.FromString(text);
  EXPECT_EQ(back.ToString(), text);

  // A client without network addresses sends neither key.
  info.fIPAddress.clear();
  info.fMACAddress.clear();
  EXPECT_EQ(info.ToString().find("Address"), std::string::npos);
  EXPECT_THROW(back.FromString("{\"reason\":\"crSomething\"}"), EMalformedInput);
  EXPECT_EQ(back.ToString(), text);  // bad input leaves the record as it was
}

TEST(ConnectionInfo, AssignCopiesEveryFieldOfAnotherRecordOnly) {
  TConnectionInfo source = Filled(), target;
  target.Assign(&source);
  EXPECT_EQ(target.ToString(), source.ToString());
  TPersistent other;
  target.Assign(&other);
  EXPECT_EQ(target.ToString(), source.ToString());
}

TEST(ConnectionInfo, TheClientDescribesThisMachine) {
  TConnectionInfo info;
  FillClientMachineInfo(info);
  EXPECT_EQ(info.fComputer, Environment().Computer());
  const auto addresses = LocalIPAddresses();
  EXPECT_EQ(info.fIPAddress, addresses.empty() ? std::string() : addresses.back());
  EXPECT_EQ(info.fOS, OSDescription());
  EXPECT_EQ(info.fOS.rfind("Linux ", 0), 0u);
}

TEST(ConnectionInfo, TheClientGreetsInOneWriteAndTakesTheAnswer) {
  auto [client, server] = MakePipe();
  server->Write(R"({"clientConnectionID":5,"serverConnectionID":6,"lastConnected":"2024-03-05T14:07:09.120Z","refused":false})");
  TConnectionInfo request, reply;
  request.fApp = "desktop";
  request.fClientConnectionID = 1;
  ExchangeConnectionInfo(*client, request, reply, "TSocketClientConnection");
  EXPECT_EQ(client->Writes(), 1);
  EXPECT_EQ(client->Written(), "KESTrOVa" + request.ToString());
  EXPECT_EQ(reply.fClientConnectionID, 5);
  EXPECT_EQ(reply.fServerConnectionID, 6);
  EXPECT_DOUBLE_EQ(reply.fLastConnected, EncodeDateTime(2024, 3, 5, 14, 7, 9, 120));
}

TEST(ConnectionInfo, ARefusalRaisesItsReasonAndKeepsNothingOfTheAnswer) {
  auto [client, server] = MakePipe();
  server->Write(R"({"serverConnectionID":99,"refused":true,"refusedReason":"The node is being upgraded"})");
  TConnectionInfo request, reply;
  reply.fServerConnectionID = 3;
  try {
    ExchangeConnectionInfo(*client, request, reply, "TSocketClientConnection");
    FAIL() << "no refusal raised";
  } catch (const EClientError& e) {
    EXPECT_EQ(e.Message(), "The node is being upgraded");
    EXPECT_EQ(e.Class_(), "TSocketClientConnection");
    EXPECT_EQ(e.Method(), "ExchangeConnectionInfo");
    EXPECT_EQ(e.ErrorCode(), "-1");
    EXPECT_EQ(e.Severity(), esError);
  }
  EXPECT_EQ(reply.fServerConnectionID, 3);

  auto [c2, s2] = MakePipe();
  s2->Write("this is no record");
  EXPECT_THROW(ExchangeConnectionInfo(*c2, request, reply, "T"), EMalformedInput);
  auto [c3, s3] = MakePipe();
  c3->SetReadTimeout(20);
  EXPECT_THROW(ExchangeConnectionInfo(*c3, request, reply, "T"), EIdReadTimeout);
}
