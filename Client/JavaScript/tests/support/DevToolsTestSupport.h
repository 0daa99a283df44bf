// DevToolsTestSupport.h - what the tests of the DevTools server and the debugger bridge share:
// commands run with their output (curl, the Python DevTools client), a raw TCP client that
// speaks HTTP and masked WebSocket frames byte by byte, and client frames built by hand.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

namespace kestrova::test {

//! What a command printed (standard output and error) and its exit status.
struct TCommandResult {
  int status = -1;
  std::string output;
};

//! Runs a shell command and waits for it.
inline TCommandResult Capture(const std::string& command) {
  TCommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
  const int raw = ::pclose(pipe);
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return result;
}

//! The answer curl gets for a URL on the loopback port, head included ("-i"), with extra options.
inline std::string Curl(uint16_t port, const std::string& path, const std::string& options = "") {
  return Capture("curl -s -i --max-time 10 " + options + " 'http://127.0.0.1:" + std::to_string(port) + path + "'").output;
}

//! The mask every hand-made client frame uses.
inline constexpr char kClientMask[] = "\x37\xfa\x21\x3d";

//! A frame as a client sends it: first byte as given, the payload masked (unless not), the
//! length in its shortest form.
inline std::string ClientFrame(uint8_t first, std::string_view payload, bool masked = true) {
  std::string out(1, static_cast<char>(first));
  const uint8_t maskBit = masked ? 0x80 : 0;
  const size_t n = payload.size();
  if (n <= 125) {
    out.push_back(static_cast<char>(maskBit | n));
  } else if (n <= 0xFFFF) {
    out.push_back(static_cast<char>(maskBit | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xFF));
  } else {
    out.push_back(static_cast<char>(maskBit | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((uint64_t{n} >> shift) & 0xFF));
  }
  if (!masked) return out + std::string(payload);
  out.append(kClientMask, 4);
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(payload[i] ^ kClientMask[i % 4]));
  return out;
}

//! A frame the server sent: its first byte, the length byte (form) and the payload.
struct TServerFrame {
  uint8_t first = 0;
  uint8_t lengthByte = 0;
  std::string payload;
};

//! A TCP client of the loopback interface with a five-second receive time-out.
class TRawClient {
public:
  explicit TRawClient(uint16_t port) {
    fSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{5, 0};
    ::setsockopt(fSocket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
  }
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  ~TRawClient() { ::close(fSocket); }

  void Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  //! Exactly n bytes; fewer when the server closed or nothing came for five seconds.
  std::string Read(size_t n) {
    std::string out;
    while (out.size() < n) {
      if (fPending.empty() && !Fill()) break;
      const size_t take = std::min(n - out.size(), fPending.size());
      out += fPending.substr(0, take);
      fPending.erase(0, take);
    }
    return out;
  }
  //! Everything up to and with the empty line after an HTTP head.
  std::string ReadHead() {
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      std::string byte = Read(1);
      if (byte.empty()) break;
      head += byte;
    }
    return head;
  }
  //! Everything until the server closes.
  std::string ReadToEnd() {
    std::string out = std::move(fPending);
    fPending.clear();
    while (Fill()) {
      out += fPending;
      fPending.clear();
    }
    return out;
  }
  //! One frame the server sent (an empty first byte when none came).
  TServerFrame ReadFrame() {
    TServerFrame frame;
    const std::string head = Read(2);
    if (head.size() < 2) return frame;
    frame.first = static_cast<uint8_t>(head[0]);
    frame.lengthByte = static_cast<uint8_t>(head[1]);
    uint64_t n = frame.lengthByte & 0x7F;
    if (n == 126 || n == 127) {
      const std::string ext = Read(n == 126 ? 2 : 8);
      n = 0;
      for (char c : ext) n = n << 8 | static_cast<uint8_t>(c);
    }
    frame.payload = Read(static_cast<size_t>(n));
    return frame;
  }
  //! The WebSocket handshake on a path; the server's answer head.
  std::string Upgrade(const std::string& path, const std::string& extraHeaders = "") {
    Send("GET " + path +
         " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
         extraHeaders + "\r\n");
    return ReadHead();
  }

private:
  bool Fill() {
    char buffer[65536];
    ssize_t n = ::recv(fSocket, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    fPending.append(buffer, static_cast<size_t>(n));
    return true;
  }

  int fSocket = -1;
  std::string fPending;
};

}  // namespace kestrova::test
