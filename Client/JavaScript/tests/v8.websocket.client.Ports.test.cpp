// The WebSocket client's request for URLs with and without a port, seen by the websockets server
// of Python on the ports the URLs name: 80 for ws without a port, and 8443 over TLS. Those ports
// of the loopback interface must be free (the test is skipped where they cannot be had).
#include <gmock/gmock.h>

#include <cstdlib>

#include "support/WebSocketClientTestSupport.h"

using namespace kestrova;
using namespace kestrova::test;

TEST(WebSocketClientPorts, TheRequestNamesTheHostWithThePortOnlyWhenTheUrlHasOne) {
  TTestCertificate certificate;
  TPythonWebSocketServer plain(80);
  TPythonWebSocketServer secure(8443, certificate.fCertificate, certificate.fKey);
  if (plain.Port() == 0 || secure.Port() == 0)
    GTEST_SKIP() << "ports 80 and 8443 of the loopback interface are not free:\n" << plain.Output() << secure.Output();

  TWebSocketClient client;
  TClientEvents events;
  events.Attach(client);
  client.Connect("ws://127.0.0.1/p?not=sent");
  EXPECT_EQ(client.GetPort(), 80);
  EXPECT_TRUE(client.Upgraded());
  EXPECT_EQ(plain.WaitForLine("request "), "request /p host=127.0.0.1 agent=Kestrova.WebSocket");
  client.Close();

  TWebSocketTLSHandler handler;  // checks the certificate, which the store below trusts
  client.SetIOHandler(&handler);
  ::setenv("SSL_CERT_FILE", certificate.fCertificate.c_str(), 1);
  client.Connect("wss://localhost:8443/p");
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(client.GetPort(), 8443);
  ASSERT_TRUE(client.Upgraded());
  EXPECT_EQ(secure.WaitForLine("request "), "request /p host=localhost:8443 agent=Kestrova.WebSocket");
  client.WriteText("over TLS on 8443");
  EXPECT_TRUE(events.WaitFor([&] { return events.data.size() == 1; }));
  client.Close();
  EXPECT_TRUE(events.errors.empty());
}
