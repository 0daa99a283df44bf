// Small request/response round trips over TLS on loopback between client connections and the
// socket server (a child process, so that its memory is measured alone), with 1, 16 and 256
// clients at once: requests per second and the 50th/99th percentile latency. In the same run, the
// raw library's round trip (a TLS ping-pong of the same size over Boost.Asio and OpenSSL, one
// connection, no protocol) gives the ratio for one client. Then the server's memory per idle
// connection with 1,000 idle TLS connections. Goals: 100,000 requests/s at 256 clients, p99 under
// 5 ms, under 64 KB per idle connection.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Common.Parameters.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.Server.h"
#include "Socket.ServerConnection.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kEcho = 100;
constexpr double kSeconds = 3.0;

void RegisterTable() {
  TRequestMappings::InitMappings({TRequestMapping::Create(kEcho, "/record/add"),
                                  TRequestMapping::Create(220, "/keepalive")});
}

// Answers every request with its parameters.
class TEchoRecord : public TSocketServerConnection {
public:
  using TSocketServerConnection::TSocketServerConnection;
  bool IsAuthenticated() override { return false; }
  std::string AuthenticatedUserName() override { return {}; }
  std::string AuthenticatedPassword() override { return {}; }
  void ProcessRequest(IRequest* request, IResponse* response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    TParameters* params = request->GetParams();
    for (int32_t i = 0; i < params->Count(); ++i) {
      TRef<IParameter> p = params->Get(i);
      response->GetResults()->Add(p->IParameter_GetName(), p->IParameter_GetValue());
    }
    response->GetResults()->Add("success", Variant(true));
  }
};

int64_t RSSKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

// The child: serves until its standard input closes; writes the port and certificate path first.
[[noreturn]] void ServeChild(int toParent, const std::string& dir) {
  RegisterTable();
  TSocketServer server(SocketServerConnectionClassOf<TEchoRecord>());
  TSocketServerSettings settings;
  settings.SelfSignedCertificateDir = dir;
  server.SetSettings(settings);
  server.SetPort(0);
  server.Start();
  const std::string hello = std::to_string(server.GetBoundPort()) + " " + server.GetServingCertificate() + "\n";
  (void)!::write(toParent, hello.data(), hello.size());
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  std::_Exit(0);
}

std::unique_ptr<TSocketClientConnection> NewClient(uint16_t port, const std::string& certificate) {
  auto client = std::make_unique<TSocketClientConnection>();
  client->SetHost("127.0.0.1");
  client->SetPort(port);
  client->SetTrustedCertificate(certificate);
  client->SetApplicationType("bench");
  client->Connect();
  return client;
}

struct TResult {
  double PerSecond = 0, P50 = 0, P99 = 0;
};

TResult RoundTrips(uint16_t port, const std::string& certificate, int clients) {
  std::vector<std::unique_ptr<TSocketClientConnection>> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(NewClient(port, certificate));
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto end = [&] {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  };
  Clock::time_point stop;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
      params->Add("id", Variant(int64_t(i)));
      params->Add("name", Variant(std::string("small request")));
      while (!go.load()) std::this_thread::yield();
      while (Clock::now() < stop) {
        const auto start = Clock::now();
        connections[i]->PostRequest(kEcho, params.get(), nullptr, nullptr, false, 0, true);
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      }
    });
  stop = end();
  const auto began = Clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  TResult result;
  result.PerSecond = all.size() / seconds;
  if (!all.empty()) {
    result.P50 = all[all.size() / 2];
    result.P99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// The raw library: a TLS echo of the same number of bytes, one connection, in this process.
double RawRoundTrips(const std::string& certificate, const std::string& key, size_t requestBytes, size_t answerBytes) {
  namespace asio = boost::asio;
  namespace ssl = asio::ssl;
  using tcp = asio::ip::tcp;
  asio::io_context io;
  ssl::context serverContext(ssl::context::tls_server), clientContext(ssl::context::tls_client);
  serverContext.use_certificate_chain_file(certificate);
  serverContext.use_private_key_file(key, ssl::context::pem);
  clientContext.set_verify_mode(ssl::verify_none);
  tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  std::atomic<bool> done{false};
  std::thread server([&] {
    asio::io_context sio;
    ssl::stream<tcp::socket> stream(sio, serverContext);
    acceptor.accept(stream.next_layer());
    stream.next_layer().set_option(tcp::no_delay(true));
    stream.handshake(ssl::stream_base::server);
    std::string in(requestBytes, '\0'), out(answerBytes, 'a');
    boost::system::error_code ec;
    while (!ec) {
      asio::read(stream, asio::buffer(in), ec);
      if (!ec) asio::write(stream, asio::buffer(out), ec);
    }
  });
  ssl::stream<tcp::socket> stream(io, clientContext);
  stream.next_layer().connect(acceptor.local_endpoint());
  stream.next_layer().set_option(tcp::no_delay(true));
  stream.handshake(ssl::stream_base::client);
  std::string out(requestBytes, 'r'), in(answerBytes, '\0');
  int64_t count = 0;
  const auto began = Clock::now();
  const auto stop = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  while (Clock::now() < stop) {
    asio::write(stream, asio::buffer(out));
    asio::read(stream, asio::buffer(in));
    ++count;
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
  stream.next_layer().close(ignored);
  server.join();
  return count / seconds;
}

}  // namespace

int main() {
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  char pattern[] = "/tmp/kestrova-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  int toParent[2], toChild[2];
  if (::pipe(toParent) != 0 || ::pipe(toChild) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(toParent[0]);
    ::close(toChild[1]);
    ::dup2(toChild[0], 0);
    ServeChild(toParent[1], dir);
  }
  ::close(toParent[1]);
  ::close(toChild[0]);
  std::string hello;
  char c;
  while (::read(toParent[0], &c, 1) == 1 && c != '\n') hello += c;
  const uint16_t port = static_cast<uint16_t>(std::atoi(hello.c_str()));
  const std::string certificate = hello.substr(hello.find(' ') + 1);
  const std::string key = dir + "/socket-server.key";
  RegisterTable();

  // The sizes of one exchange on the wire, for the raw baseline.
  size_t requestBytes = 0, answerBytes = 0;
  {
    auto probe = NewClient(port, certificate);
    TSocketRequest request(probe->TCPSocket());
    TSocketResponse response(probe->TCPSocket());
    request.SetRequestID(kEcho);
    request.AddParam("id", Variant(int64_t(1)));
    request.AddParam("name", Variant(std::string("small request")));
    probe->PostRequest(&request, &response, true, true);
    requestBytes = static_cast<size_t>(request.GetTransferSize()) + 4;
    answerBytes = static_cast<size_t>(response.GetTransferSize()) + 4;
  }
  const double raw = RawRoundTrips(certificate, key, requestBytes, answerBytes);
  std::printf("Socket round trips over TLS (request %zu bytes, answer %zu bytes), %.0f s each\n", requestBytes,
              answerBytes, kSeconds);
  std::printf("  raw TLS ping-pong, 1 connection:      %9.0f round trips/s\n", raw);
  for (int clients : {1, 16, 256}) {
    const TResult r = RoundTrips(port, certificate, clients);
    std::printf("  %3d clients: %9.0f requests/s  p50 %6.3f ms  p99 %6.3f ms", clients, r.PerSecond, r.P50, r.P99);
    if (clients == 1) std::printf("  (ratio to raw %.2f)", r.PerSecond / raw);
    std::printf("\n");
  }

  // Memory per idle connection, measured in the server process.
  constexpr int kIdle = 1000;
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int64_t before = RSSKiB(child);
  std::vector<std::unique_ptr<TSocketClientConnection>> idle;
  for (int i = 0; i < kIdle; ++i) idle.push_back(NewClient(port, certificate));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t after = RSSKiB(child);
  std::printf("  %d idle connections: server RSS %lld KiB -> %lld KiB, %.1f KiB per connection (goal < 64)\n", kIdle,
              static_cast<long long>(before), static_cast<long long>(after), double(after - before) / kIdle);
  idle.clear();

  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::remove(certificate.c_str());
  std::remove(key.c_str());
  ::rmdir(dir.c_str());
  return 0;
}
