// WebSocketClientTestSupport.h - what the tests of the WebSocket client share: a server process
// (the websockets server of Python, support/websocket_server.py) whose printed lines the test
// reads, a loopback server that plays a script of raw bytes (for answers no real server gives),
// a recorder of the client's events, and test certificates made by openssl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "DevToolsTestSupport.h"
#include "v8.websocket.client.h"
#include "v8.websocket.server.Frames.h"
#include "v8.websocket.server.h"

extern char** environ;

namespace kestrova::test {

using namespace std::chrono_literals;

//! A program run with its standard output and error read line by line.
class TServerProcess {
public:
  explicit TServerProcess(const std::vector<std::string>& arguments) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("no pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    std::vector<char*> argv;
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int failed = ::posix_spawn(&fPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (failed) {
      ::close(pipeEnds[0]);
      throw std::runtime_error("cannot start " + arguments[0]);
    }
    fOutput = pipeEnds[0];
    fReader = std::thread([this] { ReadLines(); });
  }
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;
  ~TServerProcess() {
    ::kill(fPid, SIGTERM);
    int status = 0;
    ::waitpid(fPid, &status, 0);
    fReader.join();
    ::close(fOutput);
  }

  //! The first line from the index on that begins with the prefix, waiting for it at most the
  //! time given; empty when none came.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds timeout = 10s, size_t from = 0) {
    std::unique_lock guard(fLock);
    std::string found;
    fChanged.wait_for(guard, timeout, [&] {
      for (size_t i = from; i < fLines.size(); ++i)
        if (fLines[i].starts_with(prefix)) {
          found = fLines[i];
          return true;
        }
      return fEnded;
    });
    return found;
  }
  //! Every line printed so far.
  std::vector<std::string> Lines() {
    std::lock_guard guard(fLock);
    return fLines;
  }
  //! Every line printed so far, one after the other (for failure messages).
  std::string Output() {
    std::string all;
    for (const std::string& line : Lines()) all += line + "\n";
    return all;
  }

private:
  void ReadLines() {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fOutput, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<size_t>(n));
      for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        std::lock_guard guard(fLock);
        fLines.push_back(pending.substr(0, end));
        fChanged.notify_all();
      }
    }
    std::lock_guard guard(fLock);
    fEnded = true;
    fChanged.notify_all();
  }

  pid_t fPid = -1;
  int fOutput = -1;
  std::thread fReader;
  std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::string> fLines;
  bool fEnded = false;
};

//! The websockets server of Python on a loopback port (0: one of the system's choice), over TLS
//! with a certificate and key; Port() is 0 when it could not listen.
class TPythonWebSocketServer : public TServerProcess {
public:
  explicit TPythonWebSocketServer(int port = 0, const std::string& certificate = {}, const std::string& key = {})
      : TServerProcess(Arguments(port, certificate, key)) {
    const std::string line = WaitForLine("listening ");
    if (!line.empty()) fPort = static_cast<uint16_t>(std::stoi(line.substr(10)));
  }
  uint16_t Port() const noexcept { return fPort; }
  //! The URL of a path on the server.
  std::string URL(const std::string& path, bool secure = false, const std::string& host = "127.0.0.1") const {
    return std::string(secure ? "wss://" : "ws://") + host + ":" + std::to_string(fPort) + path;
  }

private:
  static std::vector<std::string> Arguments(int port, const std::string& certificate, const std::string& key) {
    std::vector<std::string> a{KS_DEBIAN_PYTHON3, "-u", KS_WEBSOCKET_SERVER, std::to_string(port)};
    if (!certificate.empty()) {
      a.push_back(certificate);
      a.push_back(key);
    }
    return a;
  }

  uint16_t fPort = 0;
};

//! A self-signed certificate for "localhost" (no address in it) and its key, made by openssl in a
//! private temporary folder that goes with the object.
struct TTestCertificate {
  TTestCertificate() {
    char pattern[] = "/tmp/kestrova-wsclient-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    fDir = pattern;
    fCertificate = fDir + "/cert.pem";
    fKey = fDir + "/key.pem";
    const TCommandResult made =
        Capture("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost -addext "
                "subjectAltName=DNS:localhost -keyout " + fKey + " -out " + fCertificate);
    if (made.status != 0) throw std::runtime_error("openssl failed: " + made.output);
  }
  ~TTestCertificate() { std::filesystem::remove_all(fDir); }
  std::string fDir, fCertificate, fKey;
};

//! The accepted end of a loopback connection, as a script sees it.
class TScriptedPeer {
public:
  explicit TScriptedPeer(int socket) : fSocket(socket) {
    timeval timeout{5, 0};
    ::setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~TScriptedPeer() { CloseNow(); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  //! The request head (with its empty line); empty when none came.
  std::string ReadRequest() {
    while (fPending.find("\r\n\r\n") == std::string::npos)
      if (!Fill()) return {};
    const size_t end = fPending.find("\r\n\r\n") + 4;
    std::string head = fPending.substr(0, end);
    fPending.erase(0, end);
    return head;
  }
  //! The accept value for the request's key.
  static std::string AcceptOf(const std::string& request) {
    const size_t at = request.find("Sec-WebSocket-Key: ");
    if (at == std::string::npos) return {};
    const size_t start = at + 19;
    return TWebSocketServer::WebSocketAccept(request.substr(start, request.find("\r\n", start) - start));
  }
  //! Reads the request and answers with a proper upgrade; the request.
  std::string Upgrade() {
    const std::string request = ReadRequest();
    Send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
         AcceptOf(request) + "\r\n\r\n");
    return request;
  }
  //! The next frame the client sent, read by the server's frame reader; false when the
  //! connection ended (or nothing came for five seconds) before one was whole.
  bool ReadFrame(TWebSocketEvent& event) {
    for (;;) {
      fFrames.Feed(fPending);
      fPending.clear();
      if (fFrames.Next(event)) return true;
      if (!Fill()) return false;
    }
  }
  //! True when the client closes the connection within five seconds (what it sent is dropped).
  bool WaitForEnd() {
    for (;;) {
      char buffer[4096];
      const ssize_t n = ::recv(fSocket, buffer, sizeof buffer, 0);
      if (n == 0) return true;
      if (n < 0) return false;
    }
  }
  void CloseNow() {
    if (fSocket >= 0) ::close(fSocket);
    fSocket = -1;
  }

private:
  bool Fill() {
    char buffer[65536];
    const ssize_t n = ::recv(fSocket, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    fPending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fSocket;
  std::string fPending;
  TWebSocketFrameReader fFrames;
};

//! A loopback server that accepts one connection and plays a script on it, on a thread of its
//! own; the destructor waits for the script.
class TScriptedServer {
public:
  using TScript = std::function<void(TScriptedPeer& peer)>;

  explicit TScriptedServer(TScript script) {
    fListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fListener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fListener, 4) != 0 ||
        ::getsockname(fListener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("cannot listen");
    fPort = ntohs(address.sin_port);
    fThread = std::thread([this, script = std::move(script)] {
      const int socket = ::accept(fListener, nullptr, nullptr);
      if (socket < 0) return;
      TScriptedPeer peer(socket);
      script(peer);
    });
  }
  ~TScriptedServer() {
    ::shutdown(fListener, SHUT_RDWR);  // a script that was never reached ends its wait
    fThread.join();
    ::close(fListener);
  }
  uint16_t Port() const noexcept { return fPort; }
  std::string URL(const std::string& path = "/") const { return "ws://127.0.0.1:" + std::to_string(fPort) + path; }

private:
  int fListener = -1;
  uint16_t fPort = 0;
  std::thread fThread;
};

//! What a client's events reported, and on which threads.
struct TClientEvents {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> data, pings, errors, handshakeLines;
  int upgrades = 0, disconnects = 0, beats = 0;
  std::vector<std::chrono::steady_clock::time_point> beatTimes;
  std::thread::id dataThread, pingThread, handshakeThread, upgradeThread, beatThread, disconnectThread;
  bool forceDisconnect = true;                    //!< what OnError leaves in its argument
  std::function<void(const std::string&)> onPing;  //!< runs inside OnPing

  //! Installs every handler on the client.
  void Attach(TWebSocketClient& client) {
    client.SetOnDataEvent([this](TObject*, const std::string& text) {
      Note([&] {
        data.push_back(text);
        dataThread = std::this_thread::get_id();
      });
    });
    client.SetOnConnectionDataEvent([this](TObject*, const std::string& text) {
      Note([&] {
        handshakeLines.push_back(text);
        handshakeThread = std::this_thread::get_id();
      });
    });
    client.SetOnPing([this](TObject*, const std::string& text) {
      if (onPing) onPing(text);
      Note([&] {
        pings.push_back(text);
        pingThread = std::this_thread::get_id();
      });
    });
    client.SetOnError([this](TObject*, const std::exception&, const std::string& text, bool& force) {
      Note([&] { errors.push_back(text); });
      force = forceDisconnect;
    });
    client.SetOnUpgrade([this](TObject*) {
      Note([&] {
        ++upgrades;
        upgradeThread = std::this_thread::get_id();
      });
    });
    client.SetOnDisconnected([this](TObject*) {
      Note([&] {
        ++disconnects;
        disconnectThread = std::this_thread::get_id();
      });
    });
    client.SetOnHeartBeatTimer([this](TObject*) {
      Note([&] {
        ++beats;
        beatTimes.push_back(std::chrono::steady_clock::now());
        beatThread = std::this_thread::get_id();
      });
    });
  }

  template <class F>
  void Note(F change) {
    std::lock_guard guard(lock);
    change();
    changed.notify_all();
  }
  template <class F>
  bool WaitFor(F done, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, timeout, done);
  }
};

}  // namespace kestrova::test
