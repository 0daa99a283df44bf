// Host.Peers.test.cpp - server messages between nodes: real kestrova.server processes on their own
// loopback ports, each forwarding what its clients post to the peers of its "LoadBalancing" with
// the peer account. A message posted on one node reaches the sessions of the others once (a peer
// never forwards what came from a peer, whatever a plain client says), and a peer that is down,
// refuses the peer account's login or presents a certificate the node does not trust gets the
// error line while the others still get the message.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.Interfaces.Messages.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Variant.h"
#include "Common.ServerMessage.h"
#include "Common.Utils.Crypto.h"
#include "HostNode.h"
#include "Socket.ClientConnection.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// The nodes' peer account is their root, whose password each node's first start takes from its
// standard input.
constexpr const char* kPeerAccount = "root";
constexpr const char* kPeerPassword = "peer-secret-1";

// A loopback port that is bound but never listens, held for the test's life: connecting to it is
// refused, and no node of another test running beside this one can take it meanwhile (a port only
// looked up as free could be, and the "down" peer would then answer).
class TClosedPort {
public:
  TClosedPort() : fSocket(::socket(AF_INET, SOCK_STREAM, 0)) {
    if (fSocket < 0) throw std::runtime_error("no socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fSocket);
      throw std::runtime_error("no free port");
    }
    fPort = ntohs(address.sin_port);
  }
  ~TClosedPort() { ::close(fSocket); }
  TClosedPort(const TClosedPort&) = delete;
  TClosedPort& operator=(const TClosedPort&) = delete;
  uint16_t Port() const { return fPort; }

private:
  int fSocket;
  uint16_t fPort = 0;
};

class HostPeers : public ::testing::Test {
protected:
  static void SetUpTestSuite() { THostNode::RegisterClientTables(); }
};

std::string Address(const THostNode& node) { return "127.0.0.1:" + std::to_string(node.Port()); }

// A node whose root has the password, forwarding to the peers with the peer account (none: no
// forwarding).
THostOptions Node(const std::vector<std::string>& peers = {}, const std::vector<std::string>& certificates = {},
                  const std::string& rootPassword = kPeerPassword) {
  std::string config;
  if (!peers.empty()) {
    std::string list, files;
    for (const std::string& peer : peers) list += (list.empty() ? "" : ";") + peer;
    for (const std::string& file : certificates) files += (files.empty() ? "" : ";") + file;
    config = "LoadBalancing=" + list + "\nPeerUserName=" + kPeerAccount + "\nPeerPassword=" +
             CryptPassword(kPeerPassword) + "\nPeerCertificates=" + files + "\n";
  }
  return {.ExtraConfig = config, .Arguments = {"--root-password-stdin"}, .StandardInput = rootPassword + "\n"};
}

// A root client of the node, logged in here even where the node sends logins on to its peers.
std::unique_ptr<TSocketClientConnection> ConnectAsRoot(const THostNode& node,
                                                       const std::string& password = kPeerPassword) {
  auto client = node.Connect();
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("username", Variant(std::string("root")));
  params->Add("password", Variant(CryptPassword(password)));
  params->Add("COMPUTER_NAME", Variant(std::string("computer-1")));
  params->Add("COMPUTER_UID", Variant(std::string("uid-1")));
  params->Add("APP_TYP", Variant(std::string("test")));
  params->Add("loginRedirect", Variant(false));
  client->PostRequest(TRequests::Login, params.get(), results.get(), nullptr, false, 0, true);
  if (!VarToBool(results->Value("loginSuccess", Variant(false)))) throw std::runtime_error("the login of root was refused");
  return client;
}

void Post(TSocketClientConnection& client, const std::string& text, bool propagated = false) {
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("session", Variant(int64_t(-1)));
  params->Add("user", Variant(std::string()));
  params->Add("host", Variant(std::string()));
  params->Add("message", Variant(MakeRef<TServerMessage>(100002, text)->ToString()));
  params->Add("propagated", Variant(propagated));
  client.PostRequest(TRequests::Message, params.get(), nullptr, nullptr, false, 0, true);
}

// A root client of a node and the messages pushed to it.
class TListener {
public:
  explicit TListener(const THostNode& node, const std::string& password = kPeerPassword)
      : fClient(ConnectAsRoot(node, password)) {
    fClient->SetOnServerMessage([this](TSocketClientConnection*, const TRef<IServerMessage>& message) {
      std::lock_guard<std::mutex> lock(fLock);
      fTexts.push_back(message->Message());
    });
  }
  // Reads what waits until count messages came or the bound passed, and gives them.
  std::vector<std::string> Await(size_t count, std::chrono::milliseconds bound = 15s) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      fClient->ProcessServerMessages();
      if (Texts().size() >= count || std::chrono::steady_clock::now() >= end) return Texts();
      std::this_thread::sleep_for(20ms);
    }
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(fLock);
    return fTexts;
  }

private:
  std::unique_ptr<TSocketClientConnection> fClient;
  std::mutex fLock;
  std::vector<std::string> fTexts;
};

// Waits (bounded) until the node's log holds the text.
bool LogGets(const THostNode& node, const std::string& text, std::chrono::milliseconds bound = 30s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < end) {
    if (node.LogText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

using Texts = std::vector<std::string>;

TEST_F(HostPeers, AMessageReachesThePeersOnceAndWhatCameFromAPeerIsNotForwardedAgain) {
  // c has no peers; b forwards to c; a forwards to b and c.
  THostNode c(Node());
  THostNode b(Node({Address(c)}, {c.CertificateFile()}));
  THostNode a(Node({Address(b), Address(c)}, {b.CertificateFile(), c.CertificateFile()}));
  c.Start();
  b.Start();
  a.Start();
  TListener atB(b), atC(c), atA(a);
  auto poster = ConnectAsRoot(a);

  Post(*poster, "first");
  EXPECT_EQ(atB.Await(1), Texts{"first"});
  EXPECT_EQ(atC.Await(1), Texts{"first"});
  // A plain client's "propagated" does not keep its message from the peers.
  Post(*poster, "second", true);
  EXPECT_EQ(atB.Await(2), (Texts{"first", "second"}));
  EXPECT_EQ(atC.Await(2), (Texts{"first", "second"}));
  // b did not forward them to c again, nor did anything come back to a, whose other sessions got
  // each once.
  EXPECT_EQ(atC.Await(3, 1500ms), (Texts{"first", "second"}));
  EXPECT_EQ(atA.Await(3, 500ms), (Texts{"first", "second"}));
  // A message posted on b goes to its own peer alone.
  auto posterAtB = ConnectAsRoot(b);
  Post(*posterAtB, "from b");
  EXPECT_EQ(atC.Await(3), (Texts{"first", "second", "from b"}));
  EXPECT_EQ(atA.Await(3, 500ms), (Texts{"first", "second"}));
  EXPECT_EQ(atB.Texts(), (Texts{"first", "second"}));

  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(b.Stop(), 0);
  EXPECT_EQ(c.Stop(), 0);
  // The peer account's password is scrambled in the file and masked in the log.
  EXPECT_EQ(Count(a.LogText(), kPeerPassword), 0u);
  EXPECT_EQ(Count(a.LogText(), CryptPassword(kPeerPassword)), 0u);
  EXPECT_EQ(Count(a.LogText(), "Error propagating server message to worker nodes."), 0u) << a.LogText();
}

TEST_F(HostPeers, APeerThatIsDownRefusesTheLoginOrIsNotTrustedIsLoggedAndTheOthersStillGetTheMessage) {
  THostNode good(Node()), wrongPassword(Node({}, {}, "another-secret")), untrusted(Node());
  const TClosedPort down;
  THostNode a(Node({"127.0.0.1:" + std::to_string(down.Port()), Address(wrongPassword), Address(untrusted), Address(good)},
                   {good.CertificateFile(), wrongPassword.CertificateFile()}));
  good.Start();
  wrongPassword.Start();
  untrusted.Start();
  a.Start();
  TListener atGood(good), atWrongPassword(wrongPassword, "another-secret"), atUntrusted(untrusted);
  auto poster = ConnectAsRoot(a);
  Post(*poster, "hello");
  EXPECT_EQ(atGood.Await(1), Texts{"hello"});

  // Each failure has its error line; once it is there, nothing of it can arrive any more.
  EXPECT_TRUE(LogGets(a, "Server '127.0.0.1:" + std::to_string(down.Port()) + "' is not available!")) << a.LogText();
  EXPECT_TRUE(LogGets(a, "The peer node " + Address(wrongPassword) + " refused the login of root")) << a.LogText();
  EXPECT_TRUE(LogGets(a, "The certificate of server 127.0.0.1:" + std::to_string(untrusted.Port()) +
                             " is none of the trusted certificates"))
      << a.LogText();
  EXPECT_EQ(Count(a.LogText(), "Error propagating server message to worker nodes."), 3u) << a.LogText();
  EXPECT_EQ(atWrongPassword.Await(1, 500ms), Texts{});
  EXPECT_EQ(atUntrusted.Await(1, 500ms), Texts{});
  EXPECT_EQ(a.Stop(), 0);
  EXPECT_EQ(good.Stop(), 0);
  EXPECT_EQ(wrongPassword.Stop(), 0);
  EXPECT_EQ(untrusted.Stop(), 0);
}

}  // namespace
}  // namespace kestrova
