// Socket.TCPConnection.cpp - the connection's input buffer, its reads bounded by the read
// time-out, the raw text operations and the machine's local addresses.
#include "Socket.TCPConnection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace kestrova {

EIdException::~EIdException() = default;
EIdReadTimeout::~EIdReadTimeout() = default;
EIdConnClosedGracefully::~EIdConnClosedGracefully() = default;
EIdSocketError::~EIdSocketError() = default;
EIdClosedSocket::~EIdClosedSocket() = default;
EIdNotConnected::~EIdNotConnected() = default;

namespace {

// What one fill asks of the socket at most.
constexpr size_t kFillChunk = 16384;

bool IsJSONBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

TJSONObjectScanner::TState TJSONObjectScanner::Scan(std::string_view text) noexcept {
  if (fState != TState::More) return fState;
  for (; fAt < text.size(); ++fAt) {
    const char c = text[fAt];
    if (!fStarted) {
      if (IsJSONBlank(c)) continue;
      fStarted = true;
      fStart = fAt;
      if (c != '{') return fState = TState::NotAnObject;
      fDepth = 1;
      continue;
    }
    if (fAt - fStart + 1 > fMaxSize) return fState = TState::TooLong;
    if (fInString) {
      if (fEscape) fEscape = false;
      else if (c == '\\') fEscape = true;
      else if (c == '"') fInString = false;
      continue;
    }
    if (c == '"') {
      fInString = true;
    } else if (c == '{' || c == '[') {
      ++fDepth;
    } else if ((c == '}' || c == ']') && --fDepth == 0) {
      fEnd = ++fAt;
      return fState = TState::Complete;
    }
  }
  return TState::More;
}

TTCPConnection::TTCPConnection() = default;
TTCPConnection::~TTCPConnection() = default;

void TTCPConnection::Write(const void* data, size_t size) {
  if (size > 0) DoWrite(data, size);
}

size_t TTCPConnection::TakeBuffered(void* buffer, size_t size) {
  const size_t n = std::min(size, Buffered());
  if (n == 0) return 0;
  std::memcpy(buffer, fInput.data() + fInputPos, n);
  fInputPos += n;
  if (fInputPos == fInput.size()) {
    fInput.clear();
    fInputPos = 0;
  }
  return n;
}

size_t TTCPConnection::Fill(int32_t waitMs) {
  // Consumed bytes go before new ones come, so the buffer holds no more than is unread.
  if (fInputPos > 0) {
    fInput.erase(0, fInputPos);
    fInputPos = 0;
  }
  // Read into a room of its own and only what came appended: growing the buffer by the whole
  // room would zero 16 KiB for every fill, most of which bring a short message or nothing.
  char room[kFillChunk];
  const size_t got = DoRead(room, kFillChunk, waitMs);
  fInput.append(room, got);
  return got;
}

void TTCPConnection::ReadBuffer(void* buffer, size_t size) {
  // The bytes gather in the input buffer first, so that a read that times out loses none.
  while (Buffered() < size)
    if (Fill(WaitMs()) == 0) throw EIdReadTimeout();
  TakeBuffered(buffer, size);
}

void TTCPConnection::ReadLinePiece(std::string& line, size_t limit) {
  if (limit == 0) return;
  if (Buffered() == 0 && Fill(WaitMs()) == 0) throw EIdReadTimeout();
  const std::string_view buffered(fInput.data() + fInputPos, std::min(limit, Buffered()));
  const size_t end = buffered.find('\n');
  const size_t n = end == std::string_view::npos ? buffered.size() : end + 1;
  line.append(buffered.data(), n);
  fInputPos += n;
  if (fInputPos == fInput.size()) {
    fInput.clear();
    fInputPos = 0;
  }
}

size_t TTCPConnection::ReadSome(void* buffer, size_t size) {
  if (size == 0) return 0;
  if (const size_t n = TakeBuffered(buffer, size)) return n;
  const size_t got = DoRead(buffer, size, WaitMs());
  if (got == 0) throw EIdReadTimeout();
  return got;
}

char TTCPConnection::PeekByte() {
  if (Buffered() == 0 && Fill(WaitMs()) == 0) throw EIdReadTimeout();
  return fInput[fInputPos];
}

size_t TTCPConnection::InputBufferSize() {
  if (Buffered() > 0) {
    // A close after the buffered bytes is for a later read to report.
    try {
      Fill(0);
    } catch (const EIdException&) {
    }
    return Buffered();
  }
  Fill(0);
  return Buffered();
}

std::string TTCPConnection::ReadAllString() {
  if (Buffered() == 0 && Fill(WaitMs()) == 0) return {};
  InputBufferSize();
  std::string text = fInput.substr(fInputPos);
  fInput.clear();
  fInputPos = 0;
  return text;
}

std::string TTCPConnection::ReadJSONText(size_t maxSize) {
  // The unread bytes are scanned where they lie, on from where the last scan stopped, so that a
  // second text right behind the object stays unread. Nothing is taken before the end: a fill
  // keeps the unread bytes where the scan left them.
  TJSONObjectScanner scanner(maxSize);
  for (;;) {
    const std::string_view unread(fInput.data() + fInputPos, Buffered());
    switch (scanner.Scan(unread)) {
      case TJSONObjectScanner::TState::Complete: {
        std::string text(unread.substr(scanner.Start(), scanner.End() - scanner.Start()));
        fInputPos += scanner.End();
        return text;
      }
      case TJSONObjectScanner::TState::NotAnObject: {
        std::string text(unread.substr(scanner.Start()));
        fInput.clear();
        fInputPos = 0;
        return text;
      }
      case TJSONObjectScanner::TState::TooLong:
        fInputPos += scanner.Start();
        throw EMalformedInput("JSON text longer than " + std::to_string(maxSize) + " bytes", static_cast<int64_t>(maxSize));
      case TJSONObjectScanner::TState::More: break;
    }
    if (Fill(WaitMs()) > 0) continue;
    if (scanner.Started()) {
      fInputPos += scanner.Start();
      throw EIdReadTimeout();
    }
    // Only blanks (or nothing) came: nothing was sent, and the blanks are no part of anything.
    fInput.clear();
    fInputPos = 0;
    return {};
  }
}

std::vector<std::string> LocalIPAddresses() {
  std::vector<std::string> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
    if ((a->ifa_flags & IFF_LOOPBACK) || !(a->ifa_flags & IFF_UP)) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) result.emplace_back(text);
  }
  ::freeifaddrs(list);
  return result;
}

}  // namespace kestrova
