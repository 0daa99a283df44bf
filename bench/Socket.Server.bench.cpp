// Small request/response round trips over TLS on loopback between client connections and the
// socket server (a child process, so that its memory is measured alone), with 1, 16 and 256
// clients at once: requests per second and the 50th/99th percentile latency. In the same run, the
// raw library's round trip (a TLS ping-pong of the same size over Boost.Asio and OpenSSL, one
// connection, no protocol) gives the ratio for one client. The 256 connections once more from a
// thread per core that each wait on their share with epoll, as wrk loads the HTTP steps (a
// thread per client also measures how the cores schedule 256 threads beside the server's), and
// paced to the goal's 100,000 requests a second, each request's latency counted from its
// scheduled time: from a thread per client, and from the threads with epoll (256 client threads
// that sleep between requests crowd the cores' run queues). The same echo answered on a worker
// rather than on the I/O thread that read it (a request that may wait on storage or scripts)
// runs with 1 and 16 clients; under each step the server's CPU time and thread switches per
// request, the clients' CPU time per request (this process: the load generator shares the cores
// with the server) and the machine's load, and the raw ping-pong once more after them. Then HTTP
// keep-alive GETs of a small file by wrk at 1, 16 and 256 connections, over HTTP and HTTPS,
// against nginx serving the same file in the same run (each side twice in turn, its best rate and
// p99 counted; nginx started here on a free loopback port with a private configuration and prefix
// in the temporary folder).
// Then the server's memory per idle connection with 1,000 idle TLS connections, and its memory
// after a burst of 2,000 connections has closed. Goals: one client at 0.7 of the raw ping-pong;
// 100,000 requests/s at 256 clients with p99 under 5 ms; HTTP at 0.5 of nginx or better at every
// count, p99 within twice nginx's; under 32 KiB per idle connection; within 20 MB of the size
// before the burst after it. Arguments name the steps to run ("echo", "worker", "http",
// "memory"; none: all), so that a profile can watch one of them; the server's process id is
// printed first.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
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
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <regex>

#include "Bench.h"
#include "Bench.TLS.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Socket.ConnectionInfo.h"
#include "Socket.Request.HTTP.h"
#include "Socket.Server.HTTP.h"
#include "Socket.ClientConnection.h"
#include "Socket.Request.h"
#include "Socket.Server.h"
#include "Socket.ServerConnection.h"

using namespace kestrova;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int32_t kEcho = 100;
// The same echo, answered on a worker.
constexpr int32_t kWorkerEcho = 101;
constexpr double kSeconds = 3.0;

void RegisterTable() {
  TRequestMappings::InitMappings({TRequestMapping::Create(kEcho, "/record/add"),
                                  TRequestMapping::Create(kWorkerEcho, "/record/edit"),
                                  TRequestMapping::Create(TRequests::Login, "/login", {rmoDecodeBodyToParams}),
                                  TRequestMapping::Create(220, "/keepalive"),
                                  TRequestMapping::Create(TRequests::WebAny, "/web/*")});
}

// The small file both servers serve.
std::string gFile;

// Answers every request with its parameters; logs in anyone; serves the small file under /web/.
class TEchoRecord : public TSocketServerConnection {
public:
  using TSocketServerConnection::TSocketServerConnection;
  bool IsAuthenticated() override { return fLoggedIn.load(); }
  std::string AuthenticatedUserName() override { return "anonymous"; }
  std::string AuthenticatedPassword() override { return {}; }
  // Every request here but the worker's echo is answered at once.
  bool IsQuickRequest(IRequest* request) override { return request->GetRequestID() != kWorkerEcho; }
  void ProcessRequest(IRequest* request, IResponse* response) override {
    TSocketServerConnection::ProcessRequest(request, response);
    if (request->GetRequestID() == TRequests::Login) {
      fLoggedIn.store(true);
      response->GetResults()->Add("loginSuccess", Variant(true));
      return;
    }
    if (request->GetRequestID() == TRequests::WebAny) {
      response->GetData()->Add(nullptr, false, false, gFile, "html", "", true);
      return;
    }
    TParameters* params = request->GetParams();
    for (int32_t i = 0; i < params->Count(); ++i) {
      TRef<IParameter> p = params->Get(i);
      response->GetResults()->Add(p->IParameter_GetName(), p->IParameter_GetValue());
    }
    response->GetResults()->Add("success", Variant(true));
  }

private:
  std::atomic<bool> fLoggedIn{false};
};

uint16_t FreePort() {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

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
  gFile = dir + "/html/small.html";
  TSocketServer server(SocketServerConnectionClassOf<TEchoRecord>());
  TSocketServerSettings settings;
  settings.SelfSignedCertificateDir = dir;
  server.SetSettings(settings);
  server.SetPort(0);
  const uint16_t httpPort = FreePort();
  server.SetHttpPort(httpPort);
  THTTPInterface http(server);
  server.SetHTTPHandler(&http);
  server.Start();
  const std::string hello = std::to_string(server.GetBoundPort()) + " " + std::to_string(httpPort) + " " +
                            server.GetServingCertificate() + "\n";
  (void)!::write(toParent, hello.data(), hello.size());
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Stop();
  server.SetHTTPHandler(nullptr);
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
  // The server's CPU time (us) and its threads' switches per request, over the requests alone.
  double CPUus = 0, Switches = 0;
  // The clients' CPU time (us) per request: the load this process puts on the same cores.
  double ClientCPUus = 0;
};

// The rate, percentiles and CPU times of a step from its threads' latencies.
TResult Summarize(const std::vector<std::vector<double>>& latencies, double seconds, const bench::TProcessUsage& before,
                  const bench::TProcessUsage& after, const bench::TProcessUsage& clientsBefore,
                  const bench::TProcessUsage& clientsAfter) {
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  TResult result;
  result.PerSecond = all.size() / seconds;
  const double count = std::max<double>(1, static_cast<double>(all.size()));
  result.CPUus = (after.CPU - before.CPU) * 1e6 / count;
  result.Switches = static_cast<double>(after.Switches - before.Switches) / count;
  result.ClientCPUus = (clientsAfter.CPU - clientsBefore.CPU) * 1e6 / count;
  if (!all.empty()) {
    result.P50 = all[all.size() / 2];
    result.P99 = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  }
  return result;
}

// The line under a step: the server's and the clients' CPU per request and the machine's load.
void PrintUsage(const TResult& r) {
  double now[1] = {0};
  if (::getloadavg(now, 1) != 1) now[0] = -1;
  std::printf("    server: %.0f us CPU and %.2f thread switches per request; clients: %.0f us CPU per request; load %.1f\n",
              r.CPUus, r.Switches, r.ClientCPUus, now[0]);
  std::fflush(stdout);
}

// Round trips with a thread per client, each as fast as it can or, given a rate, paced so that
// the clients together send that many a second: a client's requests keep their schedule, and a
// request's latency counts from its scheduled time, so that a late answer also counts against
// the requests it held up.
TResult RoundTrips(pid_t server, uint16_t port, const std::string& certificate, int clients, int32_t code = kEcho,
                   double rate = 0) {
  std::vector<std::unique_ptr<TSocketClientConnection>> connections;
  for (int i = 0; i < clients; ++i) connections.push_back(NewClient(port, certificate));
  std::vector<std::vector<double>> latencies(clients);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  const auto end = [&] {
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  };
  Clock::time_point stop, began;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] {
      TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
      params->Add("id", Variant(int64_t(i)));
      params->Add("name", Variant(std::string("small request")));
      while (!go.load()) std::this_thread::yield();
      const auto every =
          rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clients / rate))
                   : Clock::duration::zero();
      auto next = began + every * i / clients;
      while (Clock::now() < stop) {
        if (rate > 0) std::this_thread::sleep_until(next);
        const auto start = rate > 0 ? next : Clock::now();
        connections[i]->PostRequest(code, params.get(), nullptr, nullptr, false, 0, true);
        latencies[i].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        next += every;
      }
    });
  const bench::TProcessUsage before = bench::ProcessUsage(server), clientsBefore = bench::ProcessUsage(::getpid());
  stop = end();
  began = Clock::now();
  go.store(true);
  for (std::thread& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const bench::TProcessUsage after = bench::ProcessUsage(server), clientsAfter = bench::ProcessUsage(::getpid());
  return Summarize(latencies, seconds, before, after, clientsBefore, clientsAfter);
}

// A blocking TLS connection of the event-driven load generator: the native handshake goes
// through it, and a request's bytes are what it was asked to write while it captures.
class TGeneratorLink : public TTCPConnection {
public:
  explicit TGeneratorLink(SSL* tls) : fTLS(tls) {}
  bool Connected() override { return true; }
  void Disconnect(bool) override {}
  std::string PeerIP() override { return "127.0.0.1"; }
  bool Capture = false;
  std::string Captured;

protected:
  void DoWrite(const void* data, size_t size) override {
    if (Capture) {
      Captured.append(static_cast<const char*>(data), size);
      return;
    }
    if (SSL_write(fTLS, data, static_cast<int>(size)) != static_cast<int>(size))
      throw std::runtime_error("the generator's write failed");
  }
  size_t DoRead(void* buffer, size_t size, int32_t) override {
    const int n = SSL_read(fTLS, buffer, static_cast<int>(size));
    if (n <= 0) throw std::runtime_error("the generator's read failed");
    return static_cast<size_t>(n);
  }

private:
  SSL* fTLS;
};

// One connection of the event-driven generator.
struct TDriven {
  int Socket = -1;
  SSL* TLS = nullptr;
  std::string Request, Input;
  // When the answer's latency counts from: the send, or, paced, the time the request was due.
  Clock::time_point Sent;
};

// The same echo over 256 (or any number of) connections that some threads drive, each waiting
// on its share with epoll and sending a connection's next request as soon as its answer is in,
// as wrk drives the HTTP steps: a thread per client measures the scheduling of its own threads
// on the cores it shares with the server as much as the server. Given a rate, each connection's
// requests keep a schedule that together makes that rate, as wrk2 paces: a request goes out when
// it is due, or at once when its answer came later than that, and its latency counts from the
// time it was due. A connection or handshake that fails raises; a failure while the requests run
// is printed, and the step's figures are zero.
TResult DrivenRoundTrips(pid_t server, uint16_t port, int connections, int threads, double rate = 0) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
  std::vector<TDriven> all(connections);
  for (int c = 0; c < connections; ++c) {
    TDriven& d = all[c];
    d.Socket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(d.Socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("the generator cannot connect");
    const int one = 1;
    ::setsockopt(d.Socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    d.TLS = SSL_new(context);
    SSL_set_fd(d.TLS, d.Socket);
    if (SSL_connect(d.TLS) != 1) throw std::runtime_error("the generator's TLS negotiation failed");
    TGeneratorLink link(d.TLS);
    TConnectionInfo hello, reply;
    hello.fApp = "bench";
    hello.fClientConnectionID = 1000 + c;
    ExchangeConnectionInfo(link, hello, reply, "bench");
    link.Capture = true;
    TSocketRequest request(&link);
    request.SetRequestID(kEcho);
    request.AddParam("id", Variant(int64_t(c)));
    request.AddParam("name", Variant(std::string("small request")));
    request.SetClientConnectionID(reply.fClientConnectionID);
    request.SetServerConnectionID(reply.fServerConnectionID);
    request.Send();
    d.Request = link.Captured;
    ::fcntl(d.Socket, F_SETFL, ::fcntl(d.Socket, F_GETFL) | O_NONBLOCK);
  }
  const auto send = [](TDriven& d, Clock::time_point due) {
    d.Sent = due;
    if (SSL_write(d.TLS, d.Request.data(), static_cast<int>(d.Request.size())) != static_cast<int>(d.Request.size()))
      throw std::runtime_error("the generator's socket did not take a request at once");
  };
  std::vector<std::vector<double>> latencies(threads);
  std::atomic<bool> go{false};
  std::atomic<int> failures{0};
  Clock::time_point stop, began;
  // A connection's interval between requests when paced.
  const Clock::duration every =
      rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(connections / rate))
               : Clock::duration::zero();
  std::vector<std::thread> drivers;
  for (int t = 0; t < threads; ++t)
    drivers.emplace_back([&, t] {
      const int poll = ::epoll_create1(0);
      for (int c = t; c < connections; c += threads) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = &all[c];
        ::epoll_ctl(poll, EPOLL_CTL_ADD, all[c].Socket, &event);
      }
      // Paced: the connections whose next request is not due yet, the soonest first.
      using TDue = std::pair<Clock::time_point, TDriven*>;
      std::priority_queue<TDue, std::vector<TDue>, std::greater<>> waiting;
      while (!go.load()) std::this_thread::yield();
      try {
        for (int c = t; c < connections; c += threads) {
          if (rate > 0) waiting.emplace(began + every * c / connections, &all[c]);
          else send(all[c], Clock::now());
        }
        epoll_event events[64];
        while (Clock::now() < stop) {
          int n;
          if (rate > 0) {
            for (auto now = Clock::now(); !waiting.empty() && waiting.top().first <= now; waiting.pop())
              send(*waiting.top().second, waiting.top().first);
            timespec wait{0, 100'000'000};
            if (!waiting.empty()) {
              const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waiting.top().first - Clock::now());
              wait = {0, std::clamp<long>(static_cast<long>(ns.count()), 0, 100'000'000)};
            }
            n = ::epoll_pwait2(poll, events, 64, &wait, nullptr);
          } else {
            n = ::epoll_wait(poll, events, 64, 100);
          }
          for (int i = 0; i < n; ++i) {
            TDriven& d = *static_cast<TDriven*>(events[i].data.ptr);
            char buffer[4096];
            int got;
            while ((got = SSL_read(d.TLS, buffer, sizeof buffer)) > 0) d.Input.append(buffer, static_cast<size_t>(got));
            if (SSL_get_error(d.TLS, got) != SSL_ERROR_WANT_READ) throw std::runtime_error("the generator's read failed");
            // An answer is a count and that much JSON (the echo carries no attachments).
            while (d.Input.size() >= 4) {
              const auto* b = reinterpret_cast<const unsigned char*>(d.Input.data());
              const size_t size = 4 + ((size_t(b[0]) << 24) | (size_t(b[1]) << 16) | (size_t(b[2]) << 8) | b[3]);
              if (d.Input.size() < size) break;
              if (d.Input.find("\"success\"", 4) >= size) throw std::runtime_error("an answer without success");
              d.Input.erase(0, size);
              const auto now = Clock::now();
              latencies[t].push_back(std::chrono::duration<double, std::milli>(now - d.Sent).count());
              if (now >= stop) continue;
              if (rate == 0) send(d, now);
              else if (d.Sent + every <= now) send(d, d.Sent + every);  // behind its schedule
              else waiting.emplace(d.Sent + every, &d);
            }
          }
        }
      } catch (const std::exception& error) {
        std::fprintf(stderr, "generator: %s\n", error.what());
        failures.fetch_add(1);
      }
      ::close(poll);
    });
  const bench::TProcessUsage before = bench::ProcessUsage(server), clientsBefore = bench::ProcessUsage(::getpid());
  began = Clock::now();
  stop = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kSeconds));
  go.store(true);
  for (std::thread& t : drivers) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
  const bench::TProcessUsage after = bench::ProcessUsage(server), clientsAfter = bench::ProcessUsage(::getpid());
  for (TDriven& d : all) {
    SSL_free(d.TLS);
    ::close(d.Socket);
  }
  SSL_CTX_free(context);
  if (failures.load() > 0) return {};
  return Summarize(latencies, seconds, before, after, clientsBefore, clientsAfter);
}

// The raw library: a TLS echo of the same number of bytes, one connection, in this process.
double RawRoundTrips(const std::string& certificate, const std::string& key, size_t requestBytes, size_t answerBytes) {
  return bench::RawTLSRoundTrips(certificate, key, requestBytes, answerBytes, kSeconds);
}

// What a command printed.
std::string Run(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen((command + " 2>&1").c_str(), "r")) {
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// wrk's requests per second and 99th percentile (ms) for keep-alive GETs of the URL.
struct TWrk {
  double PerSecond = 0, P99 = 0;
  std::string Error;
};
double WrkMs(const std::string& number, const std::string& unit) {
  const double value = std::atof(number.c_str());
  return unit == "us" ? value / 1000 : unit == "s" ? value * 1000 : value;
}
TWrk Wrk(const std::string& url, int connections) {
  const int threads = std::min(connections, 4);
  const std::string out = Run("wrk --latency -t" + std::to_string(threads) + " -c" + std::to_string(connections) +
                              " -d" + std::to_string(static_cast<int>(kSeconds)) + "s '" + url + "'");
  TWrk result;
  std::smatch match;
  if (std::regex_search(out, match, std::regex("Requests/sec:\\s+([0-9.]+)"))) result.PerSecond = std::atof(match[1].str().c_str());
  if (std::regex_search(out, match, std::regex("99%\\s+([0-9.]+)(us|ms|s)"))) result.P99 = WrkMs(match[1], match[2]);
  if (std::regex_search(out, match, std::regex("Non-2xx or 3xx responses: ([0-9]+)"))) result.Error = match[0];
  if (result.PerSecond == 0) result.Error = out;
  return result;
}

// nginx serving the folder's html/ on a plain and a TLS port, from a configuration and prefix of
// its own in the folder; its process id, or -1.
pid_t StartNginx(const std::string& dir, uint16_t plain, uint16_t tls, const std::string& certificate,
                 const std::string& key) {
  ::mkdir((dir + "/nginx").c_str(), 0700);
  ::mkdir((dir + "/nginx/logs").c_str(), 0700);
  std::ofstream conf(dir + "/nginx/nginx.conf");
  // Run as root the workers would become nobody, who cannot read the private folder.
  if (::geteuid() == 0) conf << "user root;\n";
  conf << "worker_processes auto;\npid " << dir << "/nginx/nginx.pid;\nerror_log " << dir
       << "/nginx/logs/error.log;\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n"
       << "  client_body_temp_path " << dir << "/nginx/body;\n  proxy_temp_path " << dir << "/nginx/proxy;\n"
       << "  fastcgi_temp_path " << dir << "/nginx/fastcgi;\n  uwsgi_temp_path " << dir << "/nginx/uwsgi;\n"
       << "  scgi_temp_path " << dir << "/nginx/scgi;\n  keepalive_requests 100000000;\n"
       << "  types { text/html html; }\n"
       << "  server {\n    listen 127.0.0.1:" << plain << ";\n    listen 127.0.0.1:" << tls << " ssl;\n"
       << "    ssl_certificate " << certificate << ";\n    ssl_certificate_key " << key << ";\n"
       << "    location /web/ { alias " << dir << "/html/; }\n  }\n}\n";
  conf.close();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const std::string prefix = dir + "/nginx/", config = dir + "/nginx/nginx.conf";
    ::execlp("nginx", "nginx", "-p", prefix.c_str(), "-c", config.c_str(), "-g", "daemon off;", static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  // Ready once it answers.
  for (int i = 0; i < 100; ++i) {
    if (Run("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(plain) + "/web/small.html") ==
        "200")
      return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> steps(argv + 1, argv + argc);
  const auto runs = [&](const char* step) {
    return steps.empty() || std::find(steps.begin(), steps.end(), step) != steps.end();
  };
  rlimit files{};
  getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  char pattern[] = "/tmp/kestrova-bench-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  // The small file both servers serve.
  ::mkdir((dir + "/html").c_str(), 0700);
  {
    std::ofstream file(dir + "/html/small.html");
    file << "<!DOCTYPE html>\n<html><head><title>small</title></head><body>" << std::string(512, 'x')
         << "</body></html>\n";
  }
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
  const size_t second = hello.find(' ');
  const uint16_t httpPort = static_cast<uint16_t>(std::atoi(hello.c_str() + second + 1));
  const std::string certificate = hello.substr(hello.find(' ', second + 1) + 1);
  const std::string key = dir + "/socket-server.key";
  std::printf("Server process %d\n", static_cast<int>(child));
  std::fflush(stdout);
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
  double load[1] = {0};
  if (::getloadavg(load, 1) != 1) load[0] = -1;
  std::printf("Socket round trips over TLS (request %zu bytes, answer %zu bytes), %.0f s each; load %.1f on %u cores\n",
              requestBytes, answerBytes, kSeconds, load[0], std::thread::hardware_concurrency());
  std::printf("  raw TLS ping-pong, 1 connection:      %9.0f round trips/s\n", raw);
  // The I/O thread's echo at each count, then the worker's.
  for (const auto& [clients, code] : {std::pair{1, kEcho}, {16, kEcho}, {256, kEcho}, {1, kWorkerEcho}, {16, kWorkerEcho}}) {
    if (!runs(code == kWorkerEcho ? "worker" : "echo")) continue;
    const TResult r = RoundTrips(child, port, certificate, clients, code);
    std::printf("  %3d clients%s: %9.0f requests/s  p50 %6.3f ms  p99 %6.3f ms", clients,
                code == kWorkerEcho ? ", on a worker" : "", r.PerSecond, r.P50, r.P99);
    if (clients == 1) std::printf("  (ratio to raw %.2f)", r.PerSecond / raw);
    std::printf("\n");
    PrintUsage(r);
  }
  if (runs("echo")) {
    // The aim's rate from a thread per client: the latency the server gives at that rate, where
    // the step above measures the cores at their limit (256 client threads beside the server's).
    constexpr double kPaced = 100000;
    const TResult r = RoundTrips(child, port, certificate, 256, kEcho, kPaced);
    std::printf("  256 clients, paced to %.0f/s: %9.0f requests/s  p50 %6.3f ms  p99 %6.3f ms\n", kPaced, r.PerSecond,
                r.P50, r.P99);
    PrintUsage(r);
  }
  if (runs("echo")) {
    // As many threads as cores, as wrk is run to load a server fully.
    constexpr int kDriven = 256;
    const int kDrivers = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    // At full speed, then paced to the aim's rate: the latency the server gives at that rate from
    // as many client threads as cores rather than 256 that each sleep until their next request.
    for (const double rate : {0.0, 100000.0}) {
      TResult r;
      try {
        r = DrivenRoundTrips(child, port, kDriven, kDrivers, rate);
      } catch (const std::exception& error) {
        std::printf("  %d driven connections could not be made: %s\n", kDriven, error.what());
      }
      std::printf("  %3d clients, %d threads with epoll", kDriven, kDrivers);
      if (rate > 0) std::printf(", paced to %.0f/s", rate);
      std::printf(": %9.0f requests/s  p50 %6.3f ms  p99 %6.3f ms\n", r.PerSecond, r.P50, r.P99);
      PrintUsage(r);
    }
  }
  // Taken again after the rounds: how far the machine moved meanwhile (the ratios are to the first).
  std::printf("  raw TLS ping-pong again:              %9.0f round trips/s\n",
              RawRoundTrips(certificate, key, requestBytes, answerBytes));

  // HTTP keep-alive GETs of the same small file, ours and nginx's, over HTTP and HTTPS.
  const uint16_t nginxPlain = FreePort(), nginxTLS = FreePort();
  const pid_t nginx = runs("http") ? StartNginx(dir, nginxPlain, nginxTLS, certificate, key) : -1;
  if (!runs("http")) {
    // Not asked for.
  } else if (nginx < 0) {
    std::printf("HTTP: nginx did not start (%s/nginx/logs/error.log); no HTTP figures\n", dir.c_str());
  } else {
    std::printf(
        "HTTP keep-alive GET of a %lld-byte file with wrk, best of 2 runs of %.0f s each in turn (ours / nginx)\n",
        static_cast<long long>(std::ifstream(dir + "/html/small.html", std::ios::ate).tellg()), kSeconds);
    for (const bool tls : {false, true}) {
      const std::string scheme = tls ? "https" : "http";
      const std::string ours = scheme + "://127.0.0.1:" + std::to_string(tls ? port : httpPort) + "/web/small.html";
      const std::string theirs = scheme + "://127.0.0.1:" + std::to_string(tls ? nginxTLS : nginxPlain) + "/web/small.html";
      for (int connections : {1, 16, 256}) {
        // Each side twice, in turn, and the best of its runs, rate and p99 apart: a spell of the
        // machine's noise (a stall of a few ms moves a 3 s run's p99) falls on one run of a side
        // rather than on the side.
        TWrk a, b;
        // A run's failure is shown whichever run it was.
        const auto keepBest = [](TWrk& best, const TWrk& run) {
          const std::string error = best.Error.empty() ? run.Error : best.Error;
          if (best.PerSecond == 0) best = run;
          else if (run.PerSecond > 0) {
            best.PerSecond = std::max(best.PerSecond, run.PerSecond);
            best.P99 = std::min(best.P99, run.P99);
          }
          best.Error = error;
        };
        for (int round = 0; round < 2; ++round) {
          keepBest(a, Wrk(ours, connections));
          keepBest(b, Wrk(theirs, connections));
        }
        std::printf("  %-5s %3d connections: ours %9.0f/s p99 %7.3f ms   nginx %9.0f/s p99 %7.3f ms   ratio %.2f  p99 x%.1f\n",
                    scheme.c_str(), connections, a.PerSecond, a.P99, b.PerSecond, b.P99,
                    b.PerSecond > 0 ? a.PerSecond / b.PerSecond : 0, b.P99 > 0 ? a.P99 / b.P99 : 0);
        if (!a.Error.empty()) std::printf("    ours: %s\n", a.Error.substr(0, 300).c_str());
        if (!b.Error.empty()) std::printf("    nginx: %s\n", b.Error.substr(0, 300).c_str());
      }
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);
  }

  // Memory per idle connection, measured in the server process.
  if (runs("memory")) {
    constexpr int kIdle = 1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const int64_t before = RSSKiB(child);
    std::vector<std::unique_ptr<TSocketClientConnection>> idle;
    for (int i = 0; i < kIdle; ++i) idle.push_back(NewClient(port, certificate));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const int64_t after = RSSKiB(child);
    std::printf("  %d idle connections: server RSS %lld KiB -> %lld KiB, %.1f KiB per connection (goal < 32)\n", kIdle,
                static_cast<long long>(before), static_cast<long long>(after), double(after - before) / kIdle);
    idle.clear();

    // A burst of connections, each with a request, then all closed: the size after it.
    constexpr int kBurst = 2000;
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const int64_t beforeBurst = RSSKiB(child);
    int64_t peak = 0;
    {
      std::vector<std::unique_ptr<TSocketClientConnection>> burst;
      TRef<TParameters> params = MakeRef<TParameters>();
      params->Add("name", Variant(std::string("small request")));
      for (int i = 0; i < kBurst; ++i) {
        burst.push_back(NewClient(port, certificate));
        burst.back()->PostRequest(kEcho, params.get(), nullptr, nullptr, false, 0, true);
      }
      peak = RSSKiB(child);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    const int64_t afterBurst = RSSKiB(child);
    std::printf("  burst of %d connections: server RSS %lld KiB before, %lld KiB at the peak, %lld KiB 3 s after the close "
                "(goal: within 20 MB of before)\n",
                kBurst, static_cast<long long>(beforeBurst), static_cast<long long>(peak), static_cast<long long>(afterBurst));
  }

  ::close(toChild[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  std::remove(certificate.c_str());
  std::remove(key.c_str());
  Run("rm -rf '" + dir + "'");
  return 0;
}
