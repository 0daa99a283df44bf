// Loopback.test.cpp - the client connection against the socket server over loopback: handshake,
// requests with attachments, server errors, pushed messages, reconnects, time-outs, the first
// bytes of a connection, the record checks, TLS versions and certificates, the self-signed
// certificate, and many clients at once. Certificates are made by the openssl command when the
// suite starts, in a private temporary directory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "Common.Exception.h"
#include "Common.MainThread.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.ServerMessage.h"
#include "Socket.ClientConnection.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.h"
#include "Socket.Server.h"
#include "TestCertificates.h"
#include "TestConnections.h"

namespace kestrova {
namespace {

using namespace std::chrono_literals;

// ---- certificates ------------------------------------------------------------------------------

const test::TTestCertificates& Certificates() { return test::TestCertificates(); }

std::string FileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// ---- the server's record class -----------------------------------------------------------------

std::atomic<int> gKeepAlives{0};
std::atomic<int> gRecordAdds{0};
// The name of the thread that answered the last keep-alive.
std::mutex gKeepAliveThreadLock;
std::string gKeepAliveThread;
std::thread::id gKeepAliveThreadID;
// The threads that ran "/app" requests, and how many of them have ended.
std::mutex gAppThreadsLock;
std::set<std::thread::id> gAppThreads;
std::atomic<int> gAppsStarted{0};
std::atomic<int> gAppsDone{0};
// The blocks "/app" requests with "litter" keep (under gAppThreadsLock).
std::vector<void*> gKeptBlocks;

// The bytes of a large answer: a pattern of its size and tag, so that a misplaced piece shows.
std::string LargeAnswer(int64_t size, const std::string& tag) {
  std::string bytes(static_cast<size_t>(size), '\0');
  const size_t seed = std::hash<std::string>()(tag);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7 + i / 251 + seed) % 256);
  return bytes;
}

// Answers: "/login" logs in (renewing the identifiers); "/keepalive" counts; "/record/add" echoes
// parameters and attachments; "/record/read" fails with a server error (code from "code");
// "/app" sleeps "sleep" ms and pushes "push" messages while it answers.
class TTestRecord : public TSocketServerConnection {
public:
  using TSocketServerConnection::TSocketServerConnection;
  bool IsAuthenticated() override { return fAuthenticated.load(); }
  std::string AuthenticatedUserName() override { return "tester"; }
  std::string AuthenticatedPassword() override { return {}; }
  // The keep-alive is answered at once.
  bool IsQuickRequest(IRequest* request) override { return request->GetRequestID() == TRequests::Keepalive; }
  // An "/app" request with "waits" waits on nothing another connection brings about.
  bool WaitsOnStorageOnly(IRequest* request) override {
    return request->GetRequestID() == TRequests::App && request->GetParams()->Exists("waits");
  }

  void ProcessRequest(IRequest* request, IResponse* response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    TParameters* params = request->GetParams();
    TParameters* results = response->GetResults();
    switch (request->GetRequestID()) {
      case TRequests::Login:
        fAuthenticated.store(true);
        RenewConnectionIDs();
        results->Add("loginSuccess", Variant(true));
        break;
      case TRequests::Keepalive:
        ++gKeepAlives;
        {
          char name[32] = {};
          ::pthread_getname_np(::pthread_self(), name, sizeof name);
          std::lock_guard<std::mutex> guard(gKeepAliveThreadLock);
          gKeepAliveThread = name;
          gKeepAliveThreadID = std::this_thread::get_id();
        }
        break;
      case TRequests::RecordAdd:
        ++gRecordAdds;
        // "drop": the connection goes without an answer, as a node that fails under the request.
        if (params->Exists("drop")) {
          GetScktContext()->Connection().Disconnect(true);
          break;
        }
        for (int32_t i = 0; i < params->Count(); ++i) {
          TRef<IParameter> p = params->Get(i);
          results->Add(p->IParameter_GetName(), p->IParameter_GetValue());
        }
        for (int32_t i = 0; i < request->GetData()->Count(); ++i) {
          TStream* in = request->GetData()->Get(i)->GetStream();
          auto* copy = new TMemoryStream();
          if (in) {
            in->SetPosition(0);
            copy->CopyFrom(*in, in->GetSize());
          }
          response->GetData()->Add(copy, true, true);
        }
        // "holdAnswer": the answer goes out that many ms later, as a failed login's.
        if (params->Exists("holdAnswer"))
          dynamic_cast<TSocketServerStream&>(GetScktContext()->Connection())
              .DelayAnswer(static_cast<int32_t>(VarToInt64(params->Value("holdAnswer", Variant(0)))));
        // "answerBytes": one more attachment of that many bytes, of the pattern LargeAnswer gives.
        if (params->Exists("answerBytes"))
          response->GetData()->Add(new TMemoryStream(LargeAnswer(VarToInt64(params->Value("answerBytes", Variant(0))),
                                                                 VarToStr(params->Value("tag", Variant(std::string()))))),
                                   true, true);
        if (!params->Exists("noSuccess")) results->Add("success", Variant(true));
        break;
      case TRequests::RecordRead: {
        EServerError error("TTestRecord", "RecordRead", static_cast<int32_t>(VarToInt64(params->Value("code", Variant(7)))), esError,
                           "The record is gone");
        results->Add("success", Variant(false));
        results->Add("error", Variant(error.Data()->Text()));
        break;
      }
      case TRequests::App: {
        {
          std::lock_guard<std::mutex> guard(gAppThreadsLock);
          gAppThreads.insert(std::this_thread::get_id());
        }
        ++gAppsStarted;
        char name[32] = {};
        ::pthread_getname_np(::pthread_self(), name, sizeof name);
        results->Add("thread", Variant(std::string(name)));
        std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int32_t>(VarToInt64(params->Value("sleep", Variant(0))))));
        // "litter": so many KiB allocated in small blocks and freed again below one block kept,
        // which the allocator keeps resident until it is asked to give them back.
        if (const int64_t kib = VarToInt64(params->Value("litter", Variant(0))); kib > 0) {
          std::vector<void*> blocks;
          for (int64_t i = 0; i < kib; ++i) {
            blocks.push_back(std::malloc(1024));
            std::memset(blocks.back(), 1, 1024);
          }
          {
            std::lock_guard<std::mutex> guard(gAppThreadsLock);
            gKeptBlocks.push_back(std::malloc(1024));
          }
          for (void* block : blocks) std::free(block);
        }
        const int pushes = static_cast<int32_t>(VarToInt64(params->Value("push", Variant(0))));
        for (int i = 0; i < pushes; ++i) {
          TRef<TServerMessage> message = MakeRef<TServerMessage>(100002, "during " + std::to_string(i));
          GetSocketServer()->PushServerMessage(this, message.get());
        }
        results->Add("success", Variant(true));
        ++gAppsDone;
        break;
      }
      default:
        results->Add("success", Variant(true));
    }
  }

  std::atomic<bool> fAuthenticated{false};
};

class TTestServer : public TSocketServer {
public:
  TTestServer() : TSocketServer(SocketServerConnectionClassOf<TTestRecord>()) {}

  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(fLock);
    return fErrors;
  }

protected:
  void OnHandleException(TSocketServerContext* context, const std::string& source, const std::exception& error) override {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fErrors.push_back(error.what());
    }
    TSocketServer::OnHandleException(context, source, error);
  }
  void OnHandleException(TSocketServerContext* context, const EServerError& error) override {
    {
      std::lock_guard<std::mutex> guard(fLock);
      fErrors.push_back(error.Message());
    }
    TSocketServer::OnHandleException(context, error);
  }

private:
  std::mutex fLock;
  std::vector<std::string> fErrors;
};

// Records what the HTTP hook is handed and answers one line.
class TTestHTTPHandler : public ISocketServerHTTPHandler {
public:
  bool ServeHTTP(TSocketServer&, TSocketServerStream& stream, TSocketServerContext& context) override {
    std::string firstBytes(8, '\0'), rest;
    stream.ReadBuffer(firstBytes.data(), firstBytes.size());
    char c = 0;
    while (rest.size() < 200) {
      stream.ReadBuffer(&c, 1);
      if (c == '\n') break;
      rest += c;
    }
    {
      std::lock_guard<std::mutex> guard(fLock);
      fFirstBytes = firstBytes;
      fRest = rest;
      fHadRecord = context.GetData() != nullptr;
    }
    stream.WriteAllString("HTTP/1.1 204 No Content\r\n\r\n");
    return false;
  }
  std::string FirstBytes() {
    std::lock_guard<std::mutex> guard(fLock);
    return fFirstBytes;
  }
  std::string Rest() {
    std::lock_guard<std::mutex> guard(fLock);
    return fRest;
  }

private:
  std::mutex fLock;
  std::string fFirstBytes, fRest;
  bool fHadRecord = false;
};

// ---- a plain socket for the first-bytes tests -----------------------------------------------

class TRawSocket {
public:
  explicit TRawSocket(uint16_t port) {
    fFD = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fFD, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("connect");
  }
  ~TRawSocket() { ::close(fFD); }
  void Send(const std::string& bytes) { (void)::send(fFD, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // Reads until the peer closes or ms pass; true when it closed. What came is in Received().
  bool ClosedWithin(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fFD, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fFD, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
      fReceived.append(buffer, static_cast<size_t>(n));
    }
  }
  const std::string& Received() const { return fReceived; }

private:
  int fFD = -1;
  std::string fReceived;
};

// The cipher a TLS client limited to the versions (and, when given, to the TLS 1.2 ciphers)
// negotiates with the port; empty when the negotiation fails.
std::string NegotiatedCipher(uint16_t port, int minVersion, int maxVersion, const char* ciphers = nullptr,
                             const char* suites = nullptr) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context context(asio::ssl::context::tls_client);
  SSL_CTX_set_security_level(context.native_handle(), 0);
  SSL_CTX_set_min_proto_version(context.native_handle(), minVersion);
  SSL_CTX_set_max_proto_version(context.native_handle(), maxVersion);
  if (ciphers) SSL_CTX_set_cipher_list(context.native_handle(), ciphers);
  if (suites) SSL_CTX_set_ciphersuites(context.native_handle(), suites);
  context.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, context);
  boost::system::error_code ec;
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port}, ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  return ec ? std::string() : std::string(SSL_get_cipher_name(stream.native_handle()));
}

// True when a TLS client limited to the version completes a negotiation with the port.
bool NegotiatesTLS(uint16_t port, int version) { return !NegotiatedCipher(port, version, version).empty(); }

// The cipher a TLS 1.2 client offering only the list negotiates with the port.
std::string NegotiatedTLS12Cipher(uint16_t port, const char* ciphers) {
  return NegotiatedCipher(port, 0, TLS1_2_VERSION, ciphers);
}

// Two different ports that were free a moment ago (both held open while chosen).
std::pair<uint16_t, uint16_t> FreePorts() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("0.0.0.0"), 0}), b(io, {asio::ip::make_address("0.0.0.0"), 0});
  return {a.local_endpoint().port(), b.local_endpoint().port()};
}

template <class F>
bool Eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// ---- the fixture -------------------------------------------------------------------------------

class Loopback : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      test::RegisterTestRequestTable();
      EBaseError::RegisterException<EServerError>();
    });
    Certificates();
  }

  void SetUp() override {
    SocketTransferTimeout.store(5000);
    fServer = std::make_unique<TTestServer>();
    fServer->SetPort(0);
    TSocketServerSettings settings;
    settings.IOThreads = 2;
    settings.WorkerThreads = 4;
    settings.HandshakeTimeout = 2000;
    settings.RequestTimeout = 2000;
    settings.ReadTimeout = 2000;
    settings.WriteTimeout = 2000;
    settings.UnknownProtocolPause = 100;
    fServer->SetSettings(settings);
    fServer->SetCert(Certificates().Cert);
    fServer->SetCertKey(Certificates().Key);
  }

  void TearDown() override {
    fServer->Stop();
    SocketTransferTimeout.store(SocketTransferTimeoutDefault);
  }

  // Changes the settings of the stopped server.
  template <class F>
  void Settings(F change) {
    TSocketServerSettings settings = fServer->GetSettings();
    change(settings);
    fServer->SetSettings(settings);
  }

  void StartPlain() {
    fServer->SetCert("");
    fServer->SetCertKey("");
    Settings([](TSocketServerSettings& s) { s.AllowPlainTCP = true; });
    fServer->Start();
  }

  std::unique_ptr<TSocketClientConnection> Client(bool tls = true) {
    auto client = std::make_unique<TSocketClientConnection>();
    client->SetHost("127.0.0.1");
    client->SetPort(fServer->GetBoundPort());
    client->SetApplicationType("test");
    client->SetUsingSSL(tls);
    if (tls) client->SetTrustedCertificate(Certificates().Cert);
    return client;
  }

  TTestRecord* RecordOf(TSocketClientConnection& client) {
    return dynamic_cast<TTestRecord*>(fServer->GetConnections().GetByServerConnectionID(client.ServerConnectionID()));
  }

  // The client's record goes invalid while its connection waits: the server closes the connection at its
  // next round; then the client and the server go.
  void ExpectClosedOnceItsRecordGoesInvalid(std::unique_ptr<TSocketClientConnection>& client) {
    TTestRecord* record = RecordOf(*client);
    ASSERT_NE(record, nullptr);
    record->SetNotValid();
    EXPECT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 0; }, 3000ms));
    client.reset();
    fServer->Stop();
  }

  // The server closes the record's connection; returns once the record has let go of it.
  static void DropConnectionOf(TTestRecord* record) {
    record->GetScktContext()->Connection().Disconnect(true);
    EXPECT_TRUE(Eventually([&] { return record->GetScktContext() == nullptr; }));
  }

  static void Post(TSocketClientConnection& client, int32_t code, TParameters* params = nullptr,
                   TParameters* results = nullptr) {
    client.PostRequest(code, params, results, nullptr, false, 0, true);
  }

  std::unique_ptr<TTestServer> fServer;
};

// ---- handshake and requests ---------------------------------------------------------------------

TEST_F(Loopback, HandshakeGivesTheServersIdentifiersAndARequestCarriesParametersAndAttachments) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  ASSERT_TRUE(client->Connected());
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetClientConnectionID(), client->ClientConnectionID());
  EXPECT_EQ(record->GetApplicationType(), "test");
  EXPECT_GT(client->LastConnected(), 0);

  TSocketRequest request(client->TCPSocket());
  TSocketResponse response(client->TCPSocket());
  request.SetRequestID(TRequests::RecordAdd);
  request.SetTransactionID(42);
  request.AddParam("name", Variant(std::string("äöü text")));
  request.AddParam("count", Variant(int64_t(12345678901)));
  TMemoryStream small(std::string("abc")), empty, large(std::string(300000, 'x'));
  request.GetData()->Add(&small, true, false);
  request.GetData()->Add(&empty, true, false);
  request.GetData()->Add(&large, true, false);
  EXPECT_TRUE(client->PostRequest(&request, &response, true, true));
  EXPECT_EQ(VarToStr(response.Result("name")), "äöü text");
  EXPECT_EQ(VarToInt64(response.Result("count")), 12345678901);
  EXPECT_EQ(response.GetTransactionID(), 42);
  ASSERT_EQ(response.GetData()->Count(), 3);
  EXPECT_EQ(StreamToBytes(*response.GetData()->Get(0)->GetStream()), "abc");
  EXPECT_EQ(response.GetData()->Get(1)->GetStreamSize(), 0);
  EXPECT_EQ(StreamToBytes(*response.GetData()->Get(2)->GetStream()), std::string(300000, 'x'));
  EXPECT_GT(client->LastRequestAt(), 0);
}

// Answers the socket cannot take at once (the client sends several requests and reads only
// later) are written by their worker as far as the socket takes them and finished by the I/O
// thread: each arrives whole and in order, a message pushed meanwhile follows the answer being
// written, and the connection serves the next request. Over TLS and plain TCP.
TEST_F(Loopback, AnswersTheSocketCannotTakeAtOnceArriveWholeInOrderBeforeAMessagePushedMeanwhile) {
  constexpr int kRequests = 8;
  constexpr int64_t kAnswerBytes = 900000;
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    if (tls) fServer->Start();
    else StartPlain();
    auto client = Client(tls);
    int messages = 0;
    client->SetOnServerMessage([&](TSocketClientConnection*, const TRef<IServerMessage>&) { ++messages; });
    client->Connect();
    for (int r = 0; r < kRequests; ++r) {
      TSocketRequest request(client->TCPSocket());
      request.SetRequestID(TRequests::RecordAdd);
      request.SetClientConnectionID(client->ClientConnectionID());
      request.SetServerConnectionID(client->ServerConnectionID());
      request.AddParam("tag", Variant("answer " + std::to_string(r)));
      request.AddParam("answerBytes", Variant(kAnswerBytes));
      request.Send();
    }
    // The answers fill the socket meanwhile; a message for the client waits behind one of them.
    std::this_thread::sleep_for(300ms);
    TRef<TServerMessage> message = MakeRef<TServerMessage>(100002, "after an answer");
    ASSERT_TRUE(fServer->PushServerMessage(RecordOf(*client), message.get()));
    for (int r = 0; r < kRequests; ++r) {
      const std::string tag = "answer " + std::to_string(r);
      // The message comes between two answers, never inside one.
      while (client->TCPSocket()->PeekByte() == '{') client->ProcessServerMessages();
      TSocketResponse response(client->TCPSocket());
      response.Receive(5000);
      EXPECT_EQ(VarToStr(response.Result("tag")), tag);
      ASSERT_EQ(response.GetData()->Count(), 1);
      EXPECT_TRUE(StreamToBytes(*response.GetData()->Get(0)->GetStream()) == LargeAnswer(kAnswerBytes, tag)) << tag;
    }
    EXPECT_TRUE(Eventually([&] {
      client->ProcessServerMessages();
      return messages == 1;
    }));
    TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
    params->Add("tag", Variant(std::string("next")));
    Post(*client, TRequests::RecordAdd, params.get(), results.get());
    EXPECT_EQ(VarToStr(results->Value("tag", Variant(std::string()))), "next");
    client.reset();
    fServer->Stop();
  }
}

TEST_F(Loopback, ServerErrorsAreRaisedAgainAndAnAnswerWithoutSuccessCountsAsSuccess) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  TRef<TParameters> params = MakeRef<TParameters>();
  try {
    Post(*client, TRequests::RecordRead, params.get());
    FAIL() << "no error";
  } catch (const EServerError& error) {
    EXPECT_EQ(error.Message(), "The record is gone");
    EXPECT_EQ(error.Method(), "RecordRead");
  }
  params->Add("noSuccess", Variant(true));
  TRef<TParameters> results = MakeRef<TParameters>();
  EXPECT_TRUE(client->PostRequest(TRequests::RecordAdd, params.get(), results.get(), nullptr, false, 0, true));
  EXPECT_FALSE(results->Exists("success"));
  EXPECT_TRUE(client->Connected());
}

TEST_F(Loopback, ErrorCode159BecomesATerminationMessageAndASilentAbort) {
  fServer->Start();
  auto client = Client();
  std::vector<std::pair<uint32_t, std::string>> messages;
  client->SetOnServerMessage([&](TSocketClientConnection*, const TRef<IServerMessage>& m) {
    messages.emplace_back(m->Type(), m->Message());
  });
  client->Connect();
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("code", Variant(159));
  EXPECT_THROW(Post(*client, TRequests::RecordRead, params.get()), EAbort);
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].first, 100001u);
  EXPECT_EQ(messages[0].second, "The record is gone");
}

TEST_F(Loopback, LoginRenewsTheIdentifiersAndTheClientFollows) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  const int64_t before = client->ServerConnectionID();
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(*client, TRequests::Login, nullptr, results.get());
  EXPECT_TRUE(VarToBool(results->Value("loginSuccess")));
  EXPECT_NE(client->ServerConnectionID(), before);
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->GetClientConnectionID(), client->ClientConnectionID());
  EXPECT_NO_THROW(Post(*client, TRequests::Keepalive));
}

TEST_F(Loopback, ARequestWithAnotherClientIdentifierClosesTheConnectionWithTheMismatchError) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  TSocketRequest request(client->TCPSocket());
  request.SetRequestID(TRequests::Keepalive);
  request.SetServerConnectionID(client->ServerConnectionID());
  request.SetClientConnectionID(12345);
  request.Send();
  TSocketResponse response(client->TCPSocket());
  EXPECT_THROW(response.Receive(3000), EIdException);
  const std::string expected =
      "Invalid request! Login IDs missmatch. Incomming ClientConnectionID 12345 is not expexted!";
  EXPECT_TRUE(Eventually([&] {
    for (const std::string& e : fServer->Errors())
      if (e == expected) return true;
    return false;
  }));
}

// ---- pushed messages --------------------------------------------------------------------------

TEST_F(Loopback, PushedMessagesArriveOneByOneBetweenAndDuringRequests) {
  fServer->Start();
  auto client = Client();
  std::mutex lock;
  std::vector<std::string> texts;
  client->SetOnServerMessage([&](TSocketClientConnection*, const TRef<IServerMessage>& m) {
    std::lock_guard<std::mutex> guard(lock);
    texts.push_back(m->Message());
  });
  client->Connect();
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  // Two in quick succession while idle: two messages, not one text.
  TRef<TServerMessage> first = MakeRef<TServerMessage>(100002, "first {brace}");
  TRef<TServerMessage> second = MakeRef<TServerMessage>(100002, "second \"quoted\"");
  ASSERT_TRUE(fServer->PushServerMessage(record, first.get()));
  ASSERT_TRUE(fServer->PushServerMessage(record, second.get()));
  EXPECT_TRUE(Eventually([&] {
    client->ProcessServerMessages();
    std::lock_guard<std::mutex> guard(lock);
    return texts.size() >= 2;
  }));
  // Pushed while a request is answered: they follow the answer and never split it.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("push", Variant(3));
  Post(*client, TRequests::App, params.get());
  EXPECT_TRUE(Eventually([&] {
    client->ProcessServerMessages();
    std::lock_guard<std::mutex> guard(lock);
    return texts.size() >= 5;
  }));
  std::lock_guard<std::mutex> guard(lock);
  EXPECT_EQ(texts, (std::vector<std::string>{"first {brace}", "second \"quoted\"", "during 0", "during 1", "during 2"}));
}

// ---- reconnects and time-outs ---------------------------------------------------------------------

TEST_F(Loopback, AfterTheServerDropsTheConnectionTheNextRequestReconnectsToTheSameRecord) {
  fServer->Start();
  auto client = Client();
  int reconnects = 0;
  client->SetOnReconnect([&](TSocketClientConnection*) { ++reconnects; });
  client->Connect();
  Post(*client, TRequests::Login);
  const int64_t id = client->ServerConnectionID();
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  ASSERT_NE(record->GetScktContext(), nullptr);
  DropConnectionOf(record);
  EXPECT_NO_THROW(Post(*client, TRequests::Keepalive));
  EXPECT_EQ(reconnects, 1);
  EXPECT_EQ(client->ServerConnectionID(), id);
  EXPECT_EQ(RecordOf(*client), record);
}

TEST_F(Loopback, AReconnectEventThatRaisesEndsTheRequestWithItsErrorAndTheRequestIsNotSentAgain) {
  fServer->Start();
  auto client = Client();
  client->SetOnReconnect([](TSocketClientConnection*) {
    throw EClientError("TTest", "OnReconnect", -1, esError, "The relogin was refused");
  });
  client->Connect();
  Post(*client, TRequests::Login);
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  DropConnectionOf(record);
  const int before = gRecordAdds.load();
  try {
    Post(*client, TRequests::RecordAdd, MakeRef<TParameters>().get());
    FAIL() << "no error";
  } catch (const EClientError& error) {
    EXPECT_EQ(error.Message(), "The relogin was refused");
  }
  EXPECT_EQ(gRecordAdds.load(), before);
  EXPECT_TRUE(client->Connected());
}

TEST_F(Loopback, OneRequestCostsAtMostOneReconnect) {
  fServer->Start();
  auto client = Client();
  int reconnects = 0;
  client->SetOnReconnect([&](TSocketClientConnection*) { ++reconnects; });
  client->Connect();
  Post(*client, TRequests::Login);
  // Both attempts lose the connection: one reconnect between them, none after the second.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("drop", Variant(true));
  EXPECT_THROW(Post(*client, TRequests::RecordAdd, params.get()), EClientError);
  EXPECT_EQ(reconnects, 1);
  EXPECT_NO_THROW(Post(*client, TRequests::Keepalive));
  EXPECT_EQ(reconnects, 2);

  // The event's own request, posted without the retry, fails on the socket without a nested reconnect.
  reconnects = 0;
  client->SetOnReconnect([&](TSocketClientConnection* sender) {
    ++reconnects;
    TRef<TParameters> again = MakeRef<TParameters>();
    again->Add("drop", Variant(true));
    sender->PostRequest(TRequests::RecordAdd, again.get(), nullptr, nullptr, false, 0, false, false);
  });
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  DropConnectionOf(record);
  EXPECT_THROW(Post(*client, TRequests::Keepalive), EClientError);
  EXPECT_EQ(reconnects, 1);
}

TEST_F(Loopback, ATerminatedConnectionRefusesEveryRequestUntilTheNextConnect) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  client->SetConnectionTerminated(true);
  const int before = gRecordAdds.load();
  try {
    Post(*client, TRequests::RecordAdd, MakeRef<TParameters>().get());
    FAIL() << "no error";
  } catch (const EClientError& error) {
    EXPECT_EQ(error.Message(), "Your connection is forcibly terminated!\r\nPlease, contact your administrator!");
  }
  EXPECT_EQ(gRecordAdds.load(), before);
  client->Disconnect();
  client->Connect();
  EXPECT_FALSE(client->GetConnectionTerminated());
  EXPECT_NO_THROW(Post(*client, TRequests::RecordAdd, MakeRef<TParameters>().get()));
  EXPECT_EQ(gRecordAdds.load(), before + 1);
}

TEST_F(Loopback, AMessageThatTerminatesTheConnectionStopsTheRequestThatReadIt) {
  fServer->Start();
  auto client = Client();
  // The owner's rule: a forced termination marks the connection.
  client->SetOnServerMessage([](TSocketClientConnection* sender, const TRef<IServerMessage>& m) {
    if (m->Type() == 100001) sender->SetConnectionTerminated(true);
  });
  client->Connect();
  Post(*client, TRequests::Login);
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  ASSERT_TRUE(fServer->PushServerMessage(record, MakeRef<TServerMessage>(100001, "ended").get()));
  // The message waits on the socket when the next request starts: it is read, and the request is not sent.
  std::this_thread::sleep_for(200ms);
  const int before = gRecordAdds.load();
  EXPECT_THROW(Post(*client, TRequests::RecordAdd, MakeRef<TParameters>().get()), EClientError);
  EXPECT_TRUE(client->GetConnectionTerminated());
  EXPECT_FALSE(client->GetKeepAlive());
  EXPECT_EQ(gRecordAdds.load(), before);
}

TEST_F(Loopback, AServerThatIsGoneFailsTheRequestInsteadOfAnsweringIt) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  fServer->Stop();
  try {
    Post(*client, TRequests::Keepalive);
    FAIL() << "no error";
  } catch (const EClientError& error) {
    EXPECT_EQ(error.Message(), "Server 127.0.0.1:" + std::to_string(client->GetPort()) + " is not available!");
  }
}

TEST_F(Loopback, AnAnswerLateBeyondTheTimeOutClosesTheConnectionAndIsNeverTakenForTheNext) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  SocketTransferTimeout.store(150);
  TRef<TParameters> slow = MakeRef<TParameters>();
  slow->Add("sleep", Variant(600));
  EXPECT_THROW(Post(*client, TRequests::App, slow.get()), EClientError);
  EXPECT_FALSE(client->Connected());
  SocketTransferTimeout.store(5000);
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("tag", Variant(std::string("second")));
  Post(*client, TRequests::RecordAdd, params.get(), results.get());
  EXPECT_EQ(VarToStr(results->Value("tag")), "second");
}

// A client whose answers come quickly polls its socket for a moment before it sleeps on the
// next; once its answers are slow it must sleep, not poll the whole wait, and answers still come
// whole whichever way it waited.
TEST_F(Loopback, AClientWaitingForSlowAnswersSleepsRatherThanPolls) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  const auto quick = [&](const std::string& tag) {
    TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
    params->Add("tag", Variant(tag));
    Post(*client, TRequests::RecordAdd, params.get(), results.get());
    EXPECT_EQ(VarToStr(results->Value("tag")), tag);
  };
  for (int i = 0; i < 100; ++i) quick("quick " + std::to_string(i));
  TRef<TParameters> slow = MakeRef<TParameters>();
  slow->Add("sleep", Variant(30));
  const auto cpu = [] {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  };
  const auto cpuBefore = cpu();
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) Post(*client, TRequests::App, slow.get());
  const auto waited = std::chrono::steady_clock::now() - began;
  const auto used = cpu() - cpuBefore;
  EXPECT_GE(waited, std::chrono::milliseconds(600));
  EXPECT_LT(used, waited / 2) << "the client thread used "
                              << std::chrono::duration_cast<std::chrono::milliseconds>(used).count() << " ms of CPU";
  for (int i = 0; i < 100; ++i) quick("again " + std::to_string(i));
}

TEST_F(Loopback, SlowAndSilentPeersDoNotHoldTheServer) {
  Settings([](TSocketServerSettings& s) {
    s.HandshakeTimeout = 500;
    s.WriteTimeout = 300;
  });
  StartPlain();
  // Silent after connecting: closed after the handshake time-out.
  TRawSocket silent(fServer->GetBoundPort());
  EXPECT_TRUE(silent.ClosedWithin(3000));
  // A greeting whose record never ends: closed as well.
  TRawSocket halfway(fServer->GetBoundPort());
  halfway.Send(std::string(kKestrovaMagic) + "{\"app\":\"te");
  EXPECT_TRUE(halfway.ClosedWithin(3000));
  // A client that asks for a large answer and never reads it: the write times out.
  auto client = Client(false);
  client->Connect();
  TSocketRequest request(client->TCPSocket());
  request.SetRequestID(TRequests::RecordAdd);
  request.SetClientConnectionID(client->ClientConnectionID());
  request.SetServerConnectionID(client->ServerConnectionID());
  TMemoryStream big(std::string(size_t(48) << 20, 'b'));
  request.GetData()->Add(&big, true, false);
  request.Send();
  EXPECT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 0; }, 10000ms)) << fServer->GetOpenConnectionCount();
}

// A large attachment is read in large blocks straight from the socket and a large answer is
// written by its worker: over TLS and plain TCP both arrive whole across the blocks' boundaries.
// The read time-out counts from the last bytes that came: a sender that pauses shorter than it
// between pieces is served however long the whole takes, one that stops half-way is cut off.
TEST_F(Loopback, ALargeAttachmentArrivesWholeAndASenderSilentHalfWayIsCutOffAtTheReadTimeOut) {
  std::string content((size_t(5) << 20) + 3, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + (i >> 12));
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    if (tls) {
      fServer->Start();
    } else {
      fServer->Stop();
      StartPlain();
    }
    auto client = Client(tls);
    client->Connect();
    TSocketRequest request(client->TCPSocket());
    TSocketResponse response(client->TCPSocket());
    request.SetRequestID(TRequests::RecordAdd);
    TMemoryStream large(content);
    request.GetData()->Add(&large, true, false);
    EXPECT_TRUE(client->PostRequest(&request, &response, true, true));
    ASSERT_EQ(response.GetData()->Count(), 1);
    EXPECT_TRUE(StreamToBytes(*response.GetData()->Get(0)->GetStream()) == content);
  }

  fServer->Stop();
  // Wide margins: under a loaded sanitizer run a sleeping client wakes late.
  Settings([](TSocketServerSettings& s) { s.ReadTimeout = 1200; });
  StartPlain();
  const std::string part(size_t(1) << 20, 'p');
  auto wire = [&](TSocketClientConnection& client) {
    auto [out, in] = test::MakePipe();
    TSocketRequest request(out.get());
    request.SetRequestID(TRequests::RecordAdd);
    request.SetClientConnectionID(client.ClientConnectionID());
    request.SetServerConnectionID(client.ServerConnectionID());
    TMemoryStream stream(part);
    request.GetData()->Add(&stream, true, false);
    request.Send();
    return out->Written();
  };
  {
    auto client = Client(false);
    client->Connect();
    const std::string bytes = wire(*client);
    // Eight pieces 250 ms apart: two seconds in all, never 1.2 s without bytes.
    const size_t piece = bytes.size() / 8 + 1;
    for (size_t at = 0; at < bytes.size(); at += piece) {
      if (at > 0) std::this_thread::sleep_for(250ms);
      client->TCPSocket()->Write(bytes.data() + at, std::min(piece, bytes.size() - at));
    }
    TSocketResponse response(client->TCPSocket());
    response.Receive(5000);
    ASSERT_EQ(response.GetData()->Count(), 1);
    EXPECT_TRUE(StreamToBytes(*response.GetData()->Get(0)->GetStream()) == part);
  }
  {
    auto client = Client(false);
    client->Connect();
    const std::string bytes = wire(*client);
    client->TCPSocket()->Write(bytes.data(), bytes.size() / 2);
    const auto start = std::chrono::steady_clock::now();
    TSocketResponse response(client->TCPSocket());
    EXPECT_THROW(response.Receive(8000), EIdConnClosedGracefully);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 1100ms);
    EXPECT_LT(waited, 5000ms);
  }
  // The server goes on serving.
  auto client = Client(false);
  client->Connect();
  EXPECT_NO_THROW(Post(*client, TRequests::Keepalive));
}

TEST_F(Loopback, ConnectionsBeyondTheCapAreClosedAtOnce) {
  Settings([](TSocketServerSettings& s) { s.MaxConnections = 2; });
  StartPlain();
  auto a = Client(false), b = Client(false);
  a->Connect();
  b->Connect();
  TRawSocket third(fServer->GetBoundPort());
  EXPECT_TRUE(third.ClosedWithin(2000));
  EXPECT_NO_THROW(Post(*a, TRequests::Keepalive));
}

// ---- the first bytes ----------------------------------------------------------------------------

TEST_F(Loopback, TheFirstBytesChooseTheProtocol) {
  TTestHTTPHandler http;
  fServer->SetHTTPHandler(&http);
  StartPlain();
  {
    TRawSocket options(fServer->GetBoundPort());
    options.Send("OPTIONS /record/add HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(options.ClosedWithin(3000));
    EXPECT_EQ(options.Received(), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_EQ(http.FirstBytes(), "OPTIONS ");
    EXPECT_EQ(http.Rest(), "/record/add HTTP/1.1\r");
  }
  struct TCase {
    const char* bytes;
    int closedWithinMs;
  };
  // Dropped at once, or after the unknown protocol's pause (100 ms here).
  for (const TCase& c : {TCase{"DELETE /x HTTP/1.1\r\n\r\n", 1000}, TCase{"PATCH /x HTTP/1.1\r\n\r\n", 1000},
                         TCase{"HELLO WORLD\r\n", 2000}}) {
    TRawSocket socket(fServer->GetBoundPort());
    const auto start = std::chrono::steady_clock::now();
    socket.Send(c.bytes);
    EXPECT_TRUE(socket.ClosedWithin(c.closedWithinMs)) << c.bytes;
    EXPECT_EQ(socket.Received(), "") << c.bytes;
    if (std::string(c.bytes).rfind("HELLO", 0) == 0) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    }
  }
  EXPECT_EQ(http.FirstBytes(), "OPTIONS ");
}

// ---- where requests run ---------------------------------------------------------------------------

TEST_F(Loopback, AQuickRequestRunsOnTheIOThreadUnlessItsRecordIsBusy) {
  fServer->Start();
  auto client = Client();
  client->Connect();
  auto lastKeepAliveThread = [] {
    std::lock_guard<std::mutex> guard(gKeepAliveThreadLock);
    return gKeepAliveThread;
  };
  Post(*client, TRequests::Keepalive);
  EXPECT_EQ(lastKeepAliveThread(), "Listener");  // the I/O threads' name

  // The record's lock is held elsewhere: the request waits for it on a worker, not on the I/O thread.
  TTestRecord* record = RecordOf(*client);
  ASSERT_NE(record, nullptr);
  record->SyncLock();
  std::atomic<bool> answered{false};
  std::thread post([&] {
    Post(*client, TRequests::Keepalive);
    answered = true;
  });
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered.load());
  // The other connections are served meanwhile, the quick way.
  auto other = Client();
  other->Connect();
  Post(*other, TRequests::Keepalive);
  EXPECT_EQ(lastKeepAliveThread(), "Listener");
  record->SyncUnLock();
  post.join();
  EXPECT_TRUE(answered.load());
  EXPECT_NE(lastKeepAliveThread(), "Listener");

  // Another request goes to a worker whatever its size.
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("a", Variant(int64_t(1)));
  Post(*client, TRequests::RecordAdd, params.get(), results.get());
  EXPECT_EQ(VarToInt64(results->Value("a", Variant(0))), 1);
}

// A new connection goes to the loop with the fewest open connections: with four loops, eight
// connections one after another are served by four I/O threads, two by each, and once both
// connections of the second loop have closed the next connection goes there (in turn it would
// have gone to the first).
TEST_F(Loopback, ANewConnectionGoesToTheLoopWithTheFewestConnections) {
  Settings([](TSocketServerSettings& s) { s.IOThreads = 4; });
  fServer->Start();
  // The I/O thread that answers the connection's quick request (a worker, while its record's lock
  // is still held after the handshake, is no answer).
  const auto loopOf = [&](TSocketClientConnection& client) {
    for (int i = 0; i < 20; ++i) {
      Post(client, TRequests::Keepalive);
      std::lock_guard<std::mutex> guard(gKeepAliveThreadLock);
      if (gKeepAliveThread == "Listener") return gKeepAliveThreadID;
    }
    ADD_FAILURE() << "no keep-alive answered on an I/O thread";
    return std::thread::id();
  };
  std::vector<std::unique_ptr<TSocketClientConnection>> clients;
  std::vector<std::thread::id> loops;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(Client());
    clients.back()->Connect();
    loops.push_back(loopOf(*clients.back()));
  }
  std::map<std::thread::id, int> served;
  for (const std::thread::id& loop : loops) ++served[loop];
  EXPECT_EQ(served.size(), 4u);
  for (const auto& [loop, count] : served) EXPECT_EQ(count, 2);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(loops[i], loops[i + 4]) << i;

  clients[1].reset();
  clients[5].reset();
  ASSERT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 6; }));
  clients.push_back(Client());
  clients.back()->Connect();
  EXPECT_EQ(loopOf(*clients.back()), loops[1]);
}

// A request that may wait, on storage alone, runs on the I/O thread that read it while its
// connection is the only one of that loop, and no new connection is placed there meanwhile; on the
// loop that accepts the connections, on a loop shared, and without the record's word that it waits
// on nothing else, it runs on a worker.
TEST_F(Loopback, ARequestThatWaitsOnStorageAloneRunsOnItsLoopWhileItsConnectionHasTheLoopToItself) {
  Settings([](TSocketServerSettings& s) { s.IOThreads = 3; });
  fServer->Start();
  // The thread an "/app" request ran on: "Listener" is an I/O thread's name, "Worker" a worker's.
  const auto threadOf = [](TSocketClientConnection& client, bool waits, int32_t sleepMs = 0) {
    TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
    if (waits) params->Add("waits", Variant(true));
    params->Add("sleep", Variant(int64_t{sleepMs}));
    Post(client, TRequests::App, params.get(), results.get());
    return VarToStr(results->Value("thread", Variant(std::string())));
  };
  // One connection to each loop: the first two alone on theirs, the third on the accepting loop.
  std::vector<std::unique_ptr<TSocketClientConnection>> clients;
  for (int i = 0; i < 3; ++i) {
    clients.push_back(Client());
    clients.back()->Connect();
  }
  TSocketClientConnection &first = *clients[0], &second = *clients[1], &third = *clients[2];
  EXPECT_EQ(threadOf(first, true), "Listener");
  EXPECT_EQ(threadOf(first, false), "Worker");
  EXPECT_EQ(threadOf(second, true), "Listener");
  EXPECT_EQ(threadOf(third, true), "Worker");

  // While a request waits on the first connection's loop, a new connection goes to another loop
  // (the first's would be the next in turn) and is served at once.
  const int started = gAppsStarted.load();
  std::future<std::string> waiting = std::async(std::launch::async, [&] { return threadOf(first, true, 2000); });
  ASSERT_TRUE(Eventually([&] { return gAppsStarted.load() > started; }));
  auto fourth = Client();
  fourth->Connect();
  Post(*fourth, TRequests::Keepalive);
  EXPECT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the new connection waited for the request";
  EXPECT_EQ(waiting.get(), "Listener");
  // The first still has its loop to itself; the second shares its loop with the fourth now.
  EXPECT_EQ(threadOf(first, true), "Listener");
  EXPECT_EQ(threadOf(second, true), "Worker");
  EXPECT_EQ(threadOf(*fourth, true), "Worker");
  // Once the fourth has gone, the second has its loop to itself again.
  fourth.reset();
  EXPECT_TRUE(Eventually([&] { return threadOf(second, true) == "Listener"; }));
  EXPECT_TRUE(fServer->Errors().empty());
}

// The answer TKeepAliveHTTPHandler gives to every request.
constexpr std::string_view kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// Answers each request of a kept-alive connection with kOkAnswer, noting the connection and the
// thread that served it.
class TKeepAliveHTTPHandler : public ISocketServerHTTPHandler {
public:
  bool ServeHTTP(TSocketServer&, TSocketServerStream& stream, TSocketServerContext&) override {
    std::string head;
    char c = 0;
    while (head.size() < 1000 && head.find("\r\n\r\n") == std::string::npos) {
      stream.ReadBuffer(&c, 1);
      head += c;
    }
    char name[32] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    {
      std::lock_guard<std::mutex> guard(fLock);
      fServed.push_back({&stream, std::this_thread::get_id(), name});
    }
    stream.WriteAllString(std::string(kOkAnswer));
    return true;
  }
  struct TServed {
    TSocketServerStream* Stream;
    std::thread::id Thread;
    std::string Name;
  };
  std::vector<TServed> Served() {
    std::lock_guard<std::mutex> guard(fLock);
    return fServed;
  }

private:
  std::mutex fLock;
  std::vector<TServed> fServed;
};

// A keep-alive HTTP client over plain TCP or TLS (without checking the certificate).
class THTTPClient {
public:
  THTTPClient(uint16_t port, bool tls)
      : fTLS(tls), fContext(boost::asio::ssl::context::tls_client), fStream(fIO, fContext) {
    fContext.set_verify_mode(boost::asio::ssl::verify_none);
    fStream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
    if (fTLS) fStream.handshake(boost::asio::ssl::stream_base::client);
  }
  // Sends the bytes and reads until count answers' worth of bytes have come.
  std::string Exchange(const std::string& bytes, int count) {
    if (fTLS) boost::asio::write(fStream, boost::asio::buffer(bytes));
    else boost::asio::write(fStream.next_layer(), boost::asio::buffer(bytes));
    std::string got;
    while (got.size() < kOkAnswer.size() * static_cast<size_t>(count)) {
      char buffer[512];
      boost::system::error_code ec;
      const size_t n = fTLS ? fStream.read_some(boost::asio::buffer(buffer), ec)
                            : fStream.next_layer().read_some(boost::asio::buffer(buffer), ec);
      if (ec) break;
      got.append(buffer, n);
    }
    return got;
  }

private:
  bool fTLS;
  boost::asio::io_context fIO;
  boost::asio::ssl::context fContext;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> fStream;
};

// HTTP connections, few as they are, share loops three by three (a loop kept awake serves all
// three): six connections opened one after another with four loops are served by two I/O
// threads, three connections each; opened at once, by threads none of which serves more than
// three. Over plain TCP and over TLS; requests written at once with the first are all answered,
// the connections serve on after it, and they count as open once.
TEST_F(Loopback, FewHTTPConnectionsShareLoops) {
  // TLS first: the plain start drops the certificate.
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    TKeepAliveHTTPHandler http;
    fServer->SetHTTPHandler(&http);
    Settings([](TSocketServerSettings& s) { s.IOThreads = 4; });
    if (tls) fServer->Start();
    else StartPlain();
    const std::string request = "GET /a HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::string answer(kOkAnswer);
    // The requests served from the from-th on: the I/O threads that served them, and the
    // connections each served (each connection by one thread only).
    const auto connectionsOn = [&](size_t from) {
      std::map<TSocketServerStream*, std::set<std::thread::id>> threadsOf;
      std::map<std::thread::id, std::set<TSocketServerStream*>> on;
      const auto served = http.Served();
      for (size_t i = from; i < served.size(); ++i) {
        EXPECT_EQ(served[i].Name, "Listener");
        threadsOf[served[i].Stream].insert(served[i].Thread);
        on[served[i].Thread].insert(served[i].Stream);
      }
      EXPECT_EQ(threadsOf.size(), 6u);
      for (const auto& [stream, threads] : threadsOf) EXPECT_EQ(threads.size(), 1u);
      return on;
    };

    std::vector<std::unique_ptr<THTTPClient>> clients;
    for (int i = 0; i < 6; ++i) {
      clients.push_back(std::make_unique<THTTPClient>(fServer->GetBoundPort(), tls));
      EXPECT_EQ(clients.back()->Exchange(request + request + request, 3), answer + answer + answer) << i;
    }
    for (auto& client : clients) EXPECT_EQ(client->Exchange(request, 1), answer);
    EXPECT_EQ(fServer->GetOpenConnectionCount(), 6);
    const auto inTurn = connectionsOn(0);
    EXPECT_EQ(inTurn.size(), 2u);
    for (const auto& [thread, streams] : inTurn) EXPECT_EQ(streams.size(), 3u);
    clients.clear();
    ASSERT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 0; }));

    // Six at once: their first requests are read at about the same time on their loops.
    const size_t before = http.Served().size();
    clients.resize(6);
    std::vector<std::thread> threads;
    std::atomic<int> ready{0};
    for (size_t i = 0; i < 6; ++i)
      threads.emplace_back([&, i] {
        clients[i] = std::make_unique<THTTPClient>(fServer->GetBoundPort(), tls);
        ++ready;
        while (ready.load() < 6) std::this_thread::yield();
        EXPECT_EQ(clients[i]->Exchange(request, 1), answer) << i;
      });
    for (auto& thread : threads) thread.join();
    for (auto& client : clients) EXPECT_EQ(client->Exchange(request, 1), answer);
    // A loop whose connection has not yet been read as HTTP is not joined (it may be native), so
    // at once every loop may keep its own; none takes more than three.
    const auto atOnce = connectionsOn(before);
    for (const auto& [thread, streams] : atOnce) EXPECT_LE(streams.size(), 3u);
    clients.clear();
    EXPECT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 0; }));
    fServer->Stop();
    fServer->SetHTTPHandler(nullptr);
  }
}

// A worker that got its answer out waits for the next request itself, unless a request was read
// with its own or a message is held for after it: requests written at once, on workers and on the
// I/O thread, come back in order, and so does the same mix sent one by one with a message pushed
// during each; the wait a worker began still checks the record at every round.
TEST_F(Loopback, RequestsWrittenAtOnceAreAnsweredInOrderAndTheWaitAfterAWorkersAnswerChecksTheRecord) {
  Settings([](TSocketServerSettings& s) { s.RequestTimeout = 300; });
  const std::vector<int32_t> codes = {TRequests::RecordAdd, TRequests::RecordAdd, TRequests::Keepalive,
                                      TRequests::RecordAdd, TRequests::Keepalive, TRequests::App,
                                      TRequests::RecordAdd};
  for (const bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "TLS" : "plain TCP");
    if (tls) fServer->Start();
    else StartPlain();
    auto client = Client(tls);
    std::vector<std::string> messages;
    client->SetOnServerMessage([&](TSocketClientConnection*, const TRef<IServerMessage>& m) {
      messages.push_back(m->Message());
    });
    client->Connect();
    // Every request into one buffer first, so that the server reads the later ones with the first.
    auto [gather, unused] = test::MakePipe();
    for (size_t r = 0; r < codes.size(); ++r) {
      TSocketRequest request(gather.get());
      request.SetRequestID(codes[r]);
      request.SetTransactionID(static_cast<int64_t>(r) + 1);
      request.SetClientConnectionID(client->ClientConnectionID());
      request.SetServerConnectionID(client->ServerConnectionID());
      request.AddParam("tag", Variant("request " + std::to_string(r)));
      if (codes[r] == TRequests::App) request.AddParam("push", Variant(1));
      request.Send();
    }
    client->TCPSocket()->Write(gather->Written());
    for (size_t r = 0; r < codes.size(); ++r) {
      while (client->TCPSocket()->PeekByte() == '{') client->ProcessServerMessages();
      TSocketResponse response(client->TCPSocket());
      response.Receive(5000);
      EXPECT_EQ(response.GetTransactionID(), static_cast<int64_t>(r) + 1);
    }
    // One by one, each with a message pushed while it is answered (held until the answer is out).
    for (size_t r = 0; r < codes.size(); ++r) {
      TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
      params->Add("tag", Variant("one " + std::to_string(r)));
      if (codes[r] == TRequests::App) params->Add("push", Variant(1));
      Post(*client, codes[r], params.get(), results.get());
      if (codes[r] == TRequests::RecordAdd) {
        EXPECT_EQ(VarToStr(results->Value("tag", Variant(std::string()))), "one " + std::to_string(r));
      }
    }
    EXPECT_TRUE(Eventually([&] {
      client->ProcessServerMessages();
      return messages.size() == 2;
    })) << messages.size();
    // The record goes invalid while its connection waits after a worker's answer: the next round closes it.
    ExpectClosedOnceItsRecordGoesInvalid(client);
  }
}

// The wait for the next request keeps one timer across requests answered on the I/O thread, and
// the worker's hand-over takes it back: requests one after the other for longer than the request
// time-out, each wait shorter than it, are all answered on a connection that stays open, and the
// record's going invalid in the wait after them, after an I/O thread's answer and after a
// worker's, still closes it at the next round.
TEST_F(Loopback, TheWaitBetweenRequestsAnsweredAtOnceKeepsItsTimerAndStillChecksTheRecord) {
  Settings([](TSocketServerSettings& s) { s.RequestTimeout = 200; });
  for (const bool tls : {true, false}) {
    for (const int32_t last : {TRequests::Keepalive, TRequests::RecordAdd}) {
      SCOPED_TRACE(std::string(tls ? "TLS" : "plain TCP") + (last == TRequests::Keepalive ? ", I/O thread" : ", worker"));
      if (tls) fServer->Start();
      else StartPlain();
      auto client = Client(tls);
      client->Connect();
      for (int r = 0; r < 12; ++r) {
        TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
        params->Add("tag", Variant("request " + std::to_string(r)));
        // A worker's answer among them, whose hand-over disarms the kept timer.
        Post(*client, r == 5 ? TRequests::RecordAdd : TRequests::Keepalive, params.get(), results.get());
        std::this_thread::sleep_for(60ms);
      }
      EXPECT_EQ(fServer->GetOpenConnectionCount(), 1);
      TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
      params->Add("tag", Variant(std::string("last")));
      Post(*client, last, params.get(), results.get());
      ExpectClosedOnceItsRecordGoesInvalid(client);
    }
  }
}

// ---- slow senders ---------------------------------------------------------------------------------

// The threads of this process now.
int ThreadCount() {
  int count = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++count;
    ::closedir(dir);
  }
  return count;
}

// The workers: requests one after the other are taken by the same warm worker rather than by each
// in turn; a burst from many connections at once is answered whole (no request waits for a wake
// that never comes); a stop waits for the request a worker is running.
TEST_F(Loopback, WorkersTakeRequestsInTurnWithoutLosingOneAndAStopWaitsForThem) {
  Settings([](TSocketServerSettings& s) { s.WorkerThreads = 6; });
  fServer->Start();
  auto appThreads = [] {
    std::lock_guard<std::mutex> guard(gAppThreadsLock);
    return gAppThreads.size();
  };
  {
    std::lock_guard<std::mutex> guard(gAppThreadsLock);
    gAppThreads.clear();
  }
  auto client = Client();
  client->Connect();
  for (int i = 0; i < 40; ++i) Post(*client, TRequests::App);
  EXPECT_LE(appThreads(), 2u);

  constexpr int kClients = 12, kEach = 25;
  const int before = gAppsDone.load();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&] {
      auto own = Client();
      own->Connect();
      TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
      params->Add("sleep", Variant(int64_t(1)));
      for (int i = 0; i < kEach; ++i) {
        results->Clear();
        Post(*own, TRequests::App, params.get(), results.get());
        if (V2Bool(results->Value("success", Variant(false)))) ++answered;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(answered.load(), kClients * kEach);
  EXPECT_EQ(gAppsDone.load() - before, kClients * kEach);
  EXPECT_LE(appThreads(), 6u);

  // A request still running when the server stops: the stop returns after it.
  const int running = gAppsDone.load();
  std::thread slow([&] {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("sleep", Variant(int64_t(400)));
    try {
      Post(*client, TRequests::App, params.get());
    } catch (const std::exception&) {
      // The stop may close the connection before the answer.
    }
  });
  std::this_thread::sleep_for(100ms);
  fServer->Stop();
  EXPECT_EQ(gAppsDone.load(), running + 1);
  slow.join();
}

TEST_F(Loopback, AnAnswerHeldBackWaitsOnATimerWithoutItsWorkerAndAStopDoesNotWaitForIt) {
  // One worker: answers held back on it would come one after the other, and hold up the rest.
  Settings([](TSocketServerSettings& s) { s.WorkerThreads = 1; });
  fServer->Start();
  constexpr int kHeld = 4;
  constexpr auto kHold = 600ms;
  std::vector<std::unique_ptr<TSocketClientConnection>> clients;
  for (int i = 0; i < kHeld + 1; ++i) {
    clients.push_back(Client());
    clients.back()->Connect();
  }
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> took(kHeld);
  std::vector<std::string> echoed(kHeld);
  std::vector<std::thread> threads;
  for (int i = 0; i < kHeld; ++i)
    threads.emplace_back([&, i] {
      TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
      params->Add("holdAnswer", Variant(int64_t(kHold.count())));
      params->Add("tag", Variant("held " + std::to_string(i)));
      Post(*clients[static_cast<size_t>(i)], TRequests::RecordAdd, params.get(), results.get());
      took[static_cast<size_t>(i)] = std::chrono::steady_clock::now() - started;
      echoed[static_cast<size_t>(i)] = V2Str(results->Value("tag"));
    });
  // Meanwhile another connection's requests are answered by the one worker at once.
  std::this_thread::sleep_for(100ms);
  const auto asked = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) Post(*clients.back(), TRequests::RecordAdd);
  const auto others = std::chrono::steady_clock::now() - asked;
  for (std::thread& t : threads) t.join();
  EXPECT_LT(others, kHold / 2);
  for (int i = 0; i < kHeld; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(echoed[static_cast<size_t>(i)], "held " + std::to_string(i));
    EXPECT_GE(took[static_cast<size_t>(i)], kHold);
    // Held side by side: one after the other, the last would come after kHeld holds.
    EXPECT_LT(took[static_cast<size_t>(i)], (kHeld - 1) * kHold);
  }
  // The connection goes on with its next request, answered at once.
  const auto next = std::chrono::steady_clock::now();
  Post(*clients.front(), TRequests::RecordAdd);
  EXPECT_LT(std::chrono::steady_clock::now() - next, kHold / 2);

  // A stop while an answer is held back closes the connection without waiting for its time.
  std::thread held([&] {
    TRef<TParameters> params = MakeRef<TParameters>();
    params->Add("holdAnswer", Variant(int64_t(30000)));
    try {
      Post(*clients.front(), TRequests::RecordAdd, params.get());
    } catch (const std::exception&) {
      // The stop closes the connection before the answer.
    }
  });
  std::this_thread::sleep_for(200ms);
  const auto stopping = std::chrono::steady_clock::now();
  fServer->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  held.join();
}

TEST_F(Loopback, SlowSendersAreCutOffAtTheDeadlineWhileOthersAreServed) {
  // Every piece comes well within the wait for it (2 s here): only the deadline of the whole
  // can end these connections.
  TTestHTTPHandler http;
  fServer->SetHTTPHandler(&http);
  Settings([](TSocketServerSettings& s) {
    s.HandshakeDeadline = 1500;
    s.RequestHeadDeadline = 1500;
  });
  StartPlain();
  const struct {
    const char* Name;
    std::string Bytes;
  } cases[] = {
      {"handshake", "KESTrOVa{\"clientConnectionID\": 1, \"app\": \"slow\"   "},
      {"HTTP head", "GET /record/read HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawSocket slow(fServer->GetBoundPort());
    const auto start = std::chrono::steady_clock::now();
    bool closed = false;
    for (size_t i = 0; i < c.Bytes.size() && !closed; ++i) {
      slow.Send(c.Bytes.substr(i, 1));
      closed = slow.ClosedWithin(250);
      if (i == 2) {
        // A good client meanwhile.
        auto client = Client(false);
        client->Connect();
        EXPECT_NO_THROW(Post(*client, TRequests::Keepalive));
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed) << "still open after " << c.Bytes.size() << " bytes";
    EXPECT_GE(elapsed, 1400ms);
    EXPECT_EQ(slow.Received(), "");
  }
  EXPECT_EQ(http.FirstBytes(), "");  // no slow head reached the handler
}

TEST_F(Loopback, SlowHTTPConnectionsHoldNoThreads) {
  constexpr int kSlow = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kSlow + 200) GTEST_SKIP() << "too few file descriptors allowed";
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * kSlow + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);

  TTestHTTPHandler http;
  fServer->SetHTTPHandler(&http);
  Settings([](TSocketServerSettings& s) {
    s.HandshakeDeadline = 60000;
    s.RequestHeadDeadline = 60000;
    s.ReadTimeout = 60000;
  });
  const int threadsBefore = ThreadCount();
  StartPlain();
  // The pools' threads, and a couple that a sanitizer's runtime may start of its own.
  const int pools = fServer->GetSettings().IOThreads + fServer->GetSettings().WorkerThreads + 2;
  {
    std::vector<std::unique_ptr<TRawSocket>> slow;
    for (int i = 0; i < kSlow; ++i) {
      slow.push_back(std::make_unique<TRawSocket>(fServer->GetBoundPort()));
      slow.back()->Send("GET /record/read HTTP/1.1\r\nHost: x\r\n");  // the head goes on later
    }
    ASSERT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == kSlow; }, 20000ms))
        << fServer->GetOpenConnectionCount();
    EXPECT_LE(ThreadCount(), threadsBefore + pools);
    // A whole request is served meanwhile.
    TRawSocket good(fServer->GetBoundPort());
    good.Send("OPTIONS /record/add HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(good.ClosedWithin(5000));
    EXPECT_EQ(good.Received(), "HTTP/1.1 204 No Content\r\n\r\n");
    EXPECT_LE(ThreadCount(), threadsBefore + pools);
  }
  fServer->Stop();
  files.rlim_cur = before;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

// The resident memory of this process, in MiB.
double ResidentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

TEST_F(Loopback, AfterABurstOfConnectionsTheMemoryGoesBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory for themselves";
#endif
  constexpr int kBurst = 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < 2 * kBurst + 200) GTEST_SKIP() << "too few file descriptors allowed";
  const rlim_t limit = files.rlim_cur;
  files.rlim_cur = std::max<rlim_t>(files.rlim_cur, 2 * kBurst + 200);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  fServer->Start();
  {
    auto warm = Client();
    warm->Connect();
    Post(*warm, TRequests::Keepalive);
  }
  ASSERT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 0; }));
  const double before = ResidentMiB();
  double peak = 0;
  {
    std::vector<std::unique_ptr<TSocketClientConnection>> burst;
    for (int i = 0; i < kBurst; ++i) {
      burst.push_back(Client());
      burst.back()->Connect();
      Post(*burst.back(), TRequests::Keepalive);
    }
    peak = ResidentMiB();
  }
  ASSERT_TRUE(Eventually([&] { return fServer->GetOpenConnectionCount() == 0; }, 20000ms));
  // Without a manual step: the server gives back what the burst took.
  EXPECT_TRUE(Eventually([&] { return ResidentMiB() < before + 20; }, 10000ms))
      << before << " MiB before, " << peak << " MiB at the peak, " << ResidentMiB() << " MiB after";
  files.rlim_cur = limit;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

TEST_F(Loopback, AfterALoadTheMemoryItFreedGoesBackAtRestWhileItsConnectionsStayOpen) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers keep freed memory for themselves";
#endif
  constexpr int kClients = 4, kRequests = 8, kLitterKiB = 16384;
  fServer->Start();
  std::vector<std::unique_ptr<TSocketClientConnection>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(Client());
    clients.back()->Connect();
    Post(*clients.back(), TRequests::Keepalive);
  }
  // Quiet, so that what the start freed has gone back before the load.
  std::this_thread::sleep_for(1500ms);
  const double before = ResidentMiB();
  {
    std::vector<std::thread> load;
    for (int c = 0; c < kClients; ++c)
      load.emplace_back([&, c] {
        for (int i = 0; i < kRequests; ++i) {
          TRef<TParameters> params = MakeRef<TParameters>();
          params->Add("litter", Variant(int32_t{kLitterKiB}));
          Post(*clients[static_cast<size_t>(c)], TRequests::App, params.get());
        }
      });
    for (std::thread& thread : load) thread.join();
  }
  const double loaded = ResidentMiB();
  // The workers freed most of what they took; it stays resident until it is handed back.
  ASSERT_GT(loaded, before + 12) << before << " MiB before the load, " << loaded << " MiB after it";
  EXPECT_TRUE(Eventually([&] { return ResidentMiB() < loaded - 10; }, 5000ms))
      << before << " MiB before the load, " << loaded << " MiB after it, " << ResidentMiB() << " MiB at rest";
  EXPECT_EQ(fServer->GetOpenConnectionCount(), kClients);
  std::lock_guard<std::mutex> guard(gAppThreadsLock);
  for (void* block : gKeptBlocks) std::free(block);
  gKeptBlocks.clear();
}

// ---- lifecycle ------------------------------------------------------------------------------------

TEST_F(Loopback, SettingsWhileRunningAndTheBindingsOfTheExtraPorts) {
  fServer->SetHttpPort(0);
  fServer->Start();
  EXPECT_EQ(fServer->GetStatus(), dssRunning);
  try {
    fServer->SetPort(1);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "It is not possible to change server's serving port while it is active!");
  }
  try {
    fServer->SetCert("x");
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "It is not possible to change server's serving certificate while it is active!");
  }
  EXPECT_EQ(fServer->GetBoundPorts().size(), 1u);
  auto client = Client();
  client->Connect();
  Post(*client, TRequests::Login);
  ASSERT_EQ(fServer->GetConnections().GetCount(), 1);
  fServer->Stop();
  // Authenticated records go with their connections when the server stops.
  EXPECT_EQ(fServer->GetConnections().GetCount(), 0);
  EXPECT_EQ(fServer->GetStatus(), dssStopped);

  // An HTTP port equal to the main port makes no second binding; HTTPS needs a certificate.
  const auto [port, https] = FreePorts();
  fServer->SetPort(port);
  fServer->SetHttpPort(port);
  fServer->SetHTTPsPort(https);
  fServer->Start();
  EXPECT_EQ(fServer->GetBoundPorts(), std::vector<uint16_t>({port, https}));
  fServer->Stop();
  fServer->SetCert("");
  fServer->SetCertKey("");
  Settings([](TSocketServerSettings& s) { s.AllowPlainTCP = true; });
  fServer->Start();
  EXPECT_EQ(fServer->GetBoundPorts(), std::vector<uint16_t>({port}));
  EXPECT_EQ(fServer->GetServingCertificate(), "");
}

TEST_F(Loopback, TheBindAddressIsTheOnlyOneTheServerListensOn) {
  Settings([](TSocketServerSettings& s) { s.BindAddress = "127.0.0.2"; });
  fServer->Start();
  auto bound = Client();
  bound->SetHost("127.0.0.2");
  bound->Connect();
  EXPECT_NO_THROW(Post(*bound, TRequests::Keepalive));
  auto elsewhere = Client();
  EXPECT_THROW(elsewhere->Connect(), EClientError);
  fServer->Stop();

  Settings([](TSocketServerSettings& s) { s.BindAddress = "localhost:1"; });
  try {
    fServer->Start();
    FAIL() << "no error";
  } catch (const EOSError& e) {
    EXPECT_NE(e.Message().find("\"localhost:1\" is no IP address"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(fServer->GetStatus(), dssStopped);
}

TEST_F(Loopback, PauseStopsAcceptingAndResumeListensAgain) {
  StartPlain();
  auto client = Client(false);
  auto late = Client(false);
  client->Connect();
  fServer->Pause();
  EXPECT_EQ(fServer->GetStatus(), dssPaused);
  EXPECT_NO_THROW(Post(*client, TRequests::Keepalive));
  EXPECT_THROW(late->Connect(), EClientError);
  fServer->Resume();
  EXPECT_NO_THROW(late->Connect());
}

// ---- TLS ------------------------------------------------------------------------------------------

TEST_F(Loopback, TLS12And13AreAcceptedAndTLS11IsRefused) {
  fServer->Start();
  EXPECT_TRUE(NegotiatesTLS(fServer->GetBoundPort(), TLS1_2_VERSION));
  EXPECT_TRUE(NegotiatesTLS(fServer->GetBoundPort(), TLS1_3_VERSION));
  EXPECT_FALSE(NegotiatesTLS(fServer->GetBoundPort(), TLS1_1_VERSION));
}

TEST_F(Loopback, AClientRefusesAServerItsTrustSettingsDoNotAccept) {
  fServer->Start();
  struct TCase {
    const char* name;
    std::string trusted;
    bool verify;
    bool accepted;
  };
  for (const TCase& c : {TCase{"chain and host name: a self-signed certificate", "", true, false},
                         TCase{"another trusted certificate", Certificates().OtherCert, true, false},
                         TCase{"the server's own certificate", Certificates().Cert, true, true},
                         TCase{"the check skipped explicitly", "", false, true}}) {
    auto client = Client();
    client->SetTrustedCertificate(c.trusted);
    client->SetVerifyServerCertificate(c.verify);
    if (c.accepted) {
      EXPECT_NO_THROW(client->Connect()) << c.name;
      EXPECT_NO_THROW(Post(*client, TRequests::Keepalive)) << c.name;
    } else {
      EXPECT_THROW(client->Connect(), EClientError) << c.name;
      EXPECT_FALSE(client->Connected()) << c.name;
    }
  }
}

TEST_F(Loopback, WithoutCertificateFilesTheServerMakesAndKeepsASelfSignedCertificate) {
  const std::string dir = Certificates().Dir + "/self-signed";
  fServer->SetCert("");
  fServer->SetCertKey("");
  Settings([&](TSocketServerSettings& s) { s.SelfSignedCertificateDir = dir; });
  fServer->Start();
  const std::string certificate = fServer->GetServingCertificate();
  ASSERT_FALSE(certificate.empty());
  struct stat key {};
  ASSERT_EQ(::stat((dir + "/socket-server.key").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);
  const std::string made = FileText(certificate);
  // The node's own workers trust exactly that certificate.
  auto worker = Client();
  worker->SetTrustedCertificate(certificate);
  EXPECT_NO_THROW(worker->Connect());
  EXPECT_NO_THROW(Post(*worker, TRequests::Keepalive));
  fServer->Restart();
  EXPECT_EQ(FileText(fServer->GetServingCertificate()), made);
  EXPECT_NO_THROW(Post(*worker, TRequests::Keepalive));
  // Configured files that are missing are an error, not plain TCP.
  fServer->Stop();
  fServer->SetCert(dir + "/missing.crt");
  fServer->SetCertKey(dir + "/missing.key");
  EXPECT_THROW(fServer->Start(), Exception);
  EXPECT_EQ(fServer->GetStatus(), dssStopped);
}

// ---- timers ---------------------------------------------------------------------------------------

TEST_F(Loopback, TheKeepAliveTimerRunsOnlyWhileConnected) {
  fServer->Start();
  auto client = Client();
  client->SetKeepAliveInterval(40);
  client->SetKeepAlive(true);
  const int before = gKeepAlives.load();
  for (auto end = std::chrono::steady_clock::now() + 200ms; std::chrono::steady_clock::now() < end;) CheckSynchronize(10);
  EXPECT_EQ(gKeepAlives.load(), before);
  client->Connect();
  for (auto end = std::chrono::steady_clock::now() + 3000ms;
       std::chrono::steady_clock::now() < end && gKeepAlives.load() < before + 2;)
    CheckSynchronize(10);
  EXPECT_GE(gKeepAlives.load(), before + 2);
  client->SetKeepAlive(false);
}

// ---- many at once --------------------------------------------------------------------------------

TEST_F(Loopback, ManyClientsAndPushesAtOnce) {
  fServer->Start();
  constexpr int kClients = 12, kRequests = 40, kPushes = 60;
  std::vector<std::unique_ptr<TSocketClientConnection>> clients;
  std::atomic<int> received{0};
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(Client());
    clients.back()->SetOnServerMessage([&](TSocketClientConnection*, const TRef<IServerMessage>&) { ++received; });
    clients.back()->Connect();
  }
  // Logged in, its record stays for a reconnect: the pusher may hold on to it.
  Post(*clients[0], TRequests::Login);
  TTestRecord* pushed = RecordOf(*clients[0]);
  ASSERT_NE(pushed, nullptr);
  std::atomic<int> failures{0}, accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i)
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRequests; ++r) {
        TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
        const std::string tag = std::to_string(i) + "/" + std::to_string(r);
        params->Add("tag", Variant(tag));
        try {
          clients[i]->PostRequest(TRequests::RecordAdd, params.get(), results.get(), nullptr, false, 0, true);
          if (VarToStr(results->Value("tag", Variant(std::string()))) != tag) ++failures;
        } catch (...) {
          ++failures;
        }
      }
    });
  threads.emplace_back([&] {
    for (int p = 0; p < kPushes; ++p) {
      TRef<TServerMessage> message = MakeRef<TServerMessage>(100002, "push " + std::to_string(p));
      if (fServer->PushServerMessage(pushed, message.get())) ++accepted;
    }
  });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(Eventually([&] {
    clients[0]->ProcessServerMessages();
    return received.load() == accepted.load();
  })) << received.load() << " of " << accepted.load();
  EXPECT_EQ(accepted.load(), kPushes);
}

TEST_F(Loopback, TLS12OffersOnlyForwardSecretAEADCiphersInTheServersOrder) {
  fServer->Start();
  const uint16_t port = fServer->GetBoundPort();
  const struct {
    const char* Offered;
    const char* Chosen;
  } cases[] = {
      {"ECDHE-ECDSA-AES128-SHA", ""},     // CBC
      {"ECDHE-ECDSA-AES256-SHA384", ""},  // CBC
      {"AES128-GCM-SHA256:AES256-SHA", ""},  // no forward secrecy
      {"ECDHE-ECDSA-AES128-GCM-SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256"},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305"},
      // The client's preference gives way to the server's.
      {"ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384"},
  };
  for (const auto& c : cases) EXPECT_EQ(NegotiatedTLS12Cipher(port, c.Offered), c.Chosen) << c.Offered;
  EXPECT_TRUE(NegotiatesTLS(port, TLS1_3_VERSION));
}

TEST_F(Loopback, TLS13PrefersAES128GCMInTheServersOrder) {
  fServer->Start();
  const uint16_t port = fServer->GetBoundPort();
  const struct {
    const char* Offered;
    const char* Chosen;
  } cases[] = {
      // OpenSSL's own client order puts AES-256 first: the server's order decides.
      {"TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256"},
      {"TLS_CHACHA20_POLY1305_SHA256:TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384"},
      {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(NegotiatedCipher(port, TLS1_3_VERSION, TLS1_3_VERSION, nullptr, c.Offered), c.Chosen) << c.Offered;
}

}  // namespace
}  // namespace kestrova
