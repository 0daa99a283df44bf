// Socket.Server.HTTP.cpp - the HTTP interface: reading a request from the connection through
// Boost.Beast's parser, its checks and caps, the session cookies, the login of web records, the
// processing by the record and the answer.
#include "Socket.Server.HTTP.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cctype>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.StringList.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Process.h"
#include "Socket.Request.HTTP.h"
#include "Socket.ServerConnection.h"
#include "Socket.TCPConnection.h"

namespace kestrova {

namespace http = boost::beast::http;

namespace {

// The digest kept of the Authorization field that logged a record in: keyed by a secret of the
// process, so that what stays beside the record tells nothing of the password without it.
std::string LoginDigest(const std::string& field) {
  static const std::string key = RandomBytes(32);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(field.data()),
            field.size(), digest, &length))
    return {};
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// The rows of the web folders' files, which read no session state.
bool IsStaticWebFile(int32_t code) { return code == TRequests::WebAny || code == TRequests::Any; }

// The request code whose requests are served on the plain HTTP port without a redirect.
constexpr int32_t kNoRedirectRequest = 12002;
// The longest line of a chunked body's framing (size line or trailer).
constexpr size_t kMaxChunkLine = 4096;
constexpr size_t kBodyPiece = 65536;
constexpr std::string_view kUnsupportedScheme = "Unsupported authorization scheme.";

// A request answered before it is processed: status, connection closed, the header only.
struct THTTPRefusal {
  int32_t Status;
};

// An authorization of an unknown scheme or a failed login, answered 401 with its text.
class EUnauthorized : public Exception {
public:
  explicit EUnauthorized(std::string_view text) : Exception(std::string(text)) {}
};

// One line of the connection, its terminator (LF, or CR LF) included, appended to line. Raises
// the refusal status when the line grows past max bytes; a time-out keeps what was read in line.
void ReadRawLine(TTCPConnection& connection, std::string& line, size_t max, int32_t status) {
  while (line.empty() || line.back() != '\n') {
    if (line.size() >= max) throw THTTPRefusal{status};
    connection.ReadLinePiece(line, max - line.size());
  }
}

std::string WithoutTerminator(std::string line) {
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// The parser: Beast's basic parser with the request information as its target.
class TRequestParser : public http::basic_parser<true> {
public:
  TRequestParser(THTTPRequest& request, const THTTPSettings& settings) : fRequest(request), fSettings(settings) {
    header_limit(static_cast<std::uint32_t>(std::min<size_t>(settings.MaxHeaderSize, UINT32_MAX)));
    body_limit(static_cast<std::uint64_t>(std::max<int64_t>(settings.MaxBodySize, 0)));
  }

  std::string Method;
  std::string Target;
  int Version = 0;

  // Hands bytes to the parser; what it cannot take yet waits for the next call. Raises the
  // refusal that fits a parse error.
  void Feed(std::string_view bytes) {
    fPending.append(bytes);
    while (!fPending.empty() && !is_done()) {
      boost::system::error_code ec;
      const size_t used = put(boost::asio::buffer(fPending.data(), fPending.size()), ec);
      fPending.erase(0, used);
      if (ec == http::error::need_more) break;
      if (ec) throw THTTPRefusal{StatusOf(ec)};
      if (used == 0) break;
    }
  }
  bool Pending() const noexcept { return !fPending.empty(); }

private:
  int32_t StatusOf(const boost::system::error_code& ec) const {
    if (ec == http::error::header_limit) return 431;
    if (ec == http::error::body_limit) return 413;
    return 400;
  }
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target, int version,
                       boost::system::error_code&) override {
    Method.assign(method.data(), method.size());
    Target.assign(target.data(), target.size());
    Version = version;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code& ec) override {
    // Trailer fields of a chunked body are read and dropped: they never stand for header fields.
    if (is_header_done()) return;
    if (++fLines > fSettings.MaxHeaderLines) {
      ec = http::error::header_limit;
      return;
    }
    fRequest.RawHeaders().Add(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {
    fRequest.SetPostStream(new TMemoryStream());
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    fRequest.GetPostStream()->WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::system::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::system::error_code&) override {}

  THTTPRequest& fRequest;
  const THTTPSettings& fSettings;
  std::string fPending;
  int32_t fLines = 0;
};

// A "Host" value: a registered name or IPv4 address, or an IPv6 literal in brackets, then an
// optional ":" and port digits; empty is allowed (a target without authority).
bool IsHostFieldValue(std::string_view value) {
  size_t at = 0;
  if (!value.empty() && value[0] == '[') {
    const size_t close = value.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    for (char c : value.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    at = close + 1;
  } else {
    for (; at < value.size() && value[at] != ':'; ++at) {
      const unsigned char c = static_cast<unsigned char>(value[at]);
      const bool unreserved = std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
      const bool subDelim = std::strchr("!$&'()*+,;=", c) != nullptr && c != 0;
      if (c == '%') {
        if (at + 2 >= value.size() || !std::isxdigit(static_cast<unsigned char>(value[at + 1])) ||
            !std::isxdigit(static_cast<unsigned char>(value[at + 2])))
          return false;
        at += 2;
      } else if (!unreserved && !subDelim) {
        return false;
      }
    }
  }
  if (at == value.size()) return true;
  if (value[at] != ':') return false;
  for (char c : value.substr(at + 1))
    if (c < '0' || c > '9') return false;
  return true;
}

// The fields every answer carries: the server's name, the configured extra fields, and, unless
// those name them (an empty value leaves a field out), "nosniff" and, over TLS, HSTS.
void SetAnswerHeaders(THTTPResponse& response, const THTTPSettings& settings, const THTTPArrival& arrival) {
  response.SetServer(std::string(THTTPInterface::kServerName));
  THTTPHeaders& headers = response.CustomHeaders();
  std::vector<std::string> named;
  for (const std::string& item : settings.WebResponseHeaders) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos || colon == 0) continue;
    const std::string name(TrimChars(item.substr(0, colon), kSpaceTab)), value(TrimChars(item.substr(colon + 1), kSpaceTab));
    named.push_back(name);
    if (!value.empty()) headers.Add(name, value);
  }
  auto configured = [&](std::string_view name) {
    return std::any_of(named.begin(), named.end(), [&](const std::string& n) { return SameText(n, name); });
  };
  if (!configured("X-Content-Type-Options")) headers.Add("X-Content-Type-Options", "nosniff");
  if (arrival.Secure && !configured("Strict-Transport-Security"))
    headers.Add("Strict-Transport-Security", "max-age=31536000");
}

std::string MachineHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0 || !name[0]) return "localhost";
  return name;
}

// An error answer: the text as a JSON string, never as markup.
void AnswerError(THTTPResponse& response, int32_t status, const std::string& message) {
  response.ReleaseContentStream();
  response.SetResponseNo(status);
  response.SetContentType("application/json; charset=utf-8");
  response.SetContentLength(-1);
  response.SetContentText(HTTPQuotedText(message));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Session tokens

struct THTTPInterface::TSessions {
  mutable std::mutex Lock;
  std::unordered_map<std::string, int64_t> ByToken;
  std::unordered_map<int64_t, std::string> ByRecord;
  // The SHA-256 of the Authorization field that logged each record in (never the field itself).
  std::unordered_map<int64_t, std::string> LoginDigests;

  // A new token for the record; the record's earlier token no longer finds it. loginDigest: the
  // digest of the Authorization field of the login that asks for it (empty: none).
  std::string Issue(int64_t serverID, const std::string& loginDigest = {}) {
    std::string token = LowerAscii(HashDigestAsString(RandomBytes(16)));
    std::lock_guard guard(Lock);
    if (auto old = ByRecord.find(serverID); old != ByRecord.end()) ByToken.erase(old->second);
    ByRecord[serverID] = token;
    ByToken[token] = serverID;
    if (loginDigest.empty())
      LoginDigests.erase(serverID);
    else
      LoginDigests[serverID] = loginDigest;
    return token;
  }
  // True when the record was logged in by an Authorization field of this digest; compared in
  // constant time, so that the answer's timing tells nothing of the field.
  bool LoggedInWith(int64_t serverID, const std::string& digest) const {
    std::lock_guard guard(Lock);
    auto it = LoginDigests.find(serverID);
    return it != LoginDigests.end() && !digest.empty() && it->second.size() == digest.size() &&
           CRYPTO_memcmp(it->second.data(), digest.data(), digest.size()) == 0;
  }
  // The record's token, issued when it has none.
  std::string TokenOf(int64_t serverID) {
    {
      std::lock_guard guard(Lock);
      if (auto it = ByRecord.find(serverID); it != ByRecord.end()) return it->second;
    }
    return Issue(serverID);
  }
  // The record identifier of a token, 0 for a token not issued here.
  int64_t Find(const std::string& token) const {
    std::lock_guard guard(Lock);
    auto it = ByToken.find(token);
    return it == ByToken.end() ? 0 : it->second;
  }
  size_t Count() const {
    std::lock_guard guard(Lock);
    return ByToken.size();
  }
  void Keep(const std::unordered_set<int64_t>& alive) {
    std::lock_guard guard(Lock);
    for (auto it = ByRecord.begin(); it != ByRecord.end();) {
      if (alive.count(it->first)) {
        ++it;
        continue;
      }
      ByToken.erase(it->second);
      it = ByRecord.erase(it);
    }
    for (auto it = LoginDigests.begin(); it != LoginDigests.end();)
      it = alive.count(it->first) ? std::next(it) : LoginDigests.erase(it);
  }
};

// ---------------------------------------------------------------------------------------------
// Basic authentication and the log line

bool ParseBasicAuthentication(std::string_view scheme, std::string_view data, std::string& user, std::string& password) {
  if (!SameText(scheme, "Basic")) return false;
  const std::string text = Base64Decode(TrimChars(data, kSpaceTab));
  const size_t colon = text.find(':');
  user = text.substr(0, colon);
  password = colon == std::string::npos ? std::string() : text.substr(colon + 1);
  return true;
}

std::string CreateBasicAuthentication(std::string_view scheme, std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return std::string(scheme) + " " + Base64Encode(credentials, 0);
}

std::string HTTPRequestLineForLog(const std::string& line) {
  const size_t mark = line.find('?');
  if (mark == std::string::npos) return line;
  std::string out = line.substr(0, mark + 1);
  size_t at = mark + 1;
  const size_t end = line.find(' ', at);
  const size_t stop = end == std::string::npos ? line.size() : end;
  while (at < stop) {
    size_t next = line.find('&', at);
    if (next == std::string::npos || next > stop) next = stop;
    const std::string entry = line.substr(at, next - at);
    const size_t eq = entry.find('=');
    const std::string name = LowerAscii(URLDecode(entry.substr(0, eq), true));
    out += eq != std::string::npos && name.find("password") != std::string::npos ? entry.substr(0, eq) + "=****" : entry;
    if (next < stop) out += '&';
    at = next + 1;
  }
  return out + line.substr(stop);
}

// ---------------------------------------------------------------------------------------------
// The interface

THTTPInterface::THTTPInterface(TSocketServerConnections& connections, const TMIMETable& mimeTable,
                               THTTPSettings settings)
    : fConnections(connections),
      fMIMETable(mimeTable),
      fSettings(std::move(settings)),
      fHostName(fSettings.HostName.empty() ? MachineHostName() : fSettings.HostName),
      fSessions(std::make_unique<TSessions>()),
      fLastSweep(MonotonicMs()) {}

THTTPInterface::THTTPInterface(TSocketServer& server, THTTPSettings settings)
    : THTTPInterface(server.GetConnections(), server.GetMIMETable(), std::move(settings)) {
  fServer = &server;
}

THTTPInterface::~THTTPInterface() = default;

THTTPSettings THTTPInterface::GetSettings() const {
  THTTPSettings settings = fSettings;
  if (!fServer) return settings;
  settings.HttpPort = fServer->GetHttpPort();
  settings.HTTPSPort = fServer->GetHTTPsPort();
  settings.CertificateSet = !fServer->GetServingCertificate().empty();
  settings.WebResponseHeaders = fServer->GetWebResponseHeaders();
  return settings;
}

bool THTTPInterface::ServeHTTP(TSocketServer&, TSocketServerStream& stream, TSocketServerContext& context) {
  try {
    return Execute(context, std::string(), false, THTTPArrival{stream.LocalPort(), stream.IsTLS()}, GetSettings(), false);
  } catch (const EIdException&) {
    // The connection ended (closed by the peer or failed): nothing to answer.
    return false;
  }
}

TSocketServerHTTPLimits THTTPInterface::GetHTTPLimits() const {
  TSocketServerHTTPLimits limits;
  limits.MaxHeadSize = std::max(fSettings.MaxHeaderSize, fSettings.MaxRequestLineSize);
  limits.MaxBodySize = fSettings.MaxBodySize;
  return limits;
}

size_t THTTPInterface::SessionTokenCount() const {
  std::lock_guard guard(fSessions->Lock);
  return fSessions->ByToken.size();
}

void THTTPInterface::CleanupInvalidHTMLConnections(TSocketServerContext* current) {
  std::unordered_set<int64_t> alive;
  fConnections.Lock(true);
  try {
    for (TSocketServerConnection* record : fConnections) {
      if (!record) continue;
      if (record->IsValid()) {
        alive.insert(record->GetServerConnectionID());
        continue;
      }
      if (!record->GetIsHTTP()) continue;
      TSocketServerContext* context = record->GetScktContext();
      if (context && context != current) context->Connection().Disconnect(false);
    }
  } catch (...) {
    fConnections.Unlock(true);
    throw;
  }
  fConnections.Unlock(true);
  fSessions->Keep(alive);
}

void THTTPInterface::ForgetStaleTokens() {
  std::unordered_set<int64_t> present;
  fConnections.Lock(true);
  for (TSocketServerConnection* record : fConnections)
    if (record) present.insert(record->GetServerConnectionID());
  fConnections.Unlock(true);
  fSessions->Keep(present);
}

void THTTPInterface::SweepWhenDue(TSocketServerContext& context, const THTTPSettings& settings) {
  const int64_t now = MonotonicMs();
  int64_t last = fLastSweep.load();
  if (now - last < settings.SweepInterval) return;
  if (!fLastSweep.compare_exchange_strong(last, now)) return;
  CleanupInvalidHTMLConnections(&context);
}

std::string THTTPInterface::RemoteAddress(TSocketServerContext& context, THTTPRequest& request,
                                          const THTTPSettings& settings) const {
  const std::string peer = context.Connection().PeerIP();
  const std::string forwarded = request.RawHeaders().Value("X-Forwarded-For");
  if (forwarded.empty()) return peer;
  if (std::find(settings.TrustedProxies.begin(), settings.TrustedProxies.end(), peer) == settings.TrustedProxies.end())
    return peer;
  // The trusted proxy appends the address it saw last.
  const size_t comma = forwarded.find_last_of(',');
  const std::string address(TrimChars(comma == std::string::npos ? forwarded : forwarded.substr(comma + 1), kSpaceTab));
  return address.empty() ? peer : address;
}

void THTTPInterface::ServeConnection(TSocketServerContext& context, std::string firstLine,
                                     const THTTPArrival& arrival, bool firstLineComplete) {
  TTCPConnection& connection = context.Connection();
  try {
    const THTTPSettings settings = GetSettings();
    const bool complete = firstLineComplete && !firstLine.empty();
    bool open = Execute(context, std::move(firstLine), complete, arrival, settings);
    while (open && connection.Connected()) open = Execute(context, std::string(), false, arrival, settings);
  } catch (const EIdException&) {
    // The connection ended (closed by the peer, timed out or failed): nothing to answer.
  }
  if (connection.Connected()) connection.Disconnect(false);
}

bool THTTPInterface::OnExecuteHTTP(TSocketServerContext& context, std::string requestLine,
                                   const THTTPArrival& arrival) {
  const bool complete = !requestLine.empty();
  return Execute(context, std::move(requestLine), complete, arrival, GetSettings());
}

bool THTTPInterface::Execute(TSocketServerContext& context, std::string requestLine, bool lineComplete,
                             const THTTPArrival& arrival, const THTTPSettings& settings, bool waitForLine) {
  TTCPConnection& connection = context.Connection();
  connection.SetReadTimeout(settings.ReadTimeout);
  // Served on the socket server's I/O thread: nothing may wait (nor is the thread renamed).
  const auto* serverStream = dynamic_cast<const TSocketServerStream*>(&connection);
  const bool mayWait = !serverStream || serverStream->MayWait();
  std::unique_ptr<THTTPRequest> request = std::make_unique<THTTPRequest>(&connection);
  std::unique_ptr<THTTPResponse> response = std::make_unique<THTTPResponse>(&connection, request.get(), &fMIMETable);
  bool bodyRead = false;
  SetAnswerHeaders(*response, settings, arrival);

  // ---- the request line, the header and the body ----
  try {
    if (!lineComplete) {
      // The line is read on from what the caller has read of it already.
      std::string raw = std::move(requestLine);
      requestLine.clear();
      for (;;) {
        try {
          ReadRawLine(connection, raw, settings.MaxRequestLineSize, 414);
        } catch (const EIdReadTimeout&) {
          TSocketServerConnection* record = context.GetData();
          if (waitForLine && record && record->IsValid()) continue;
          connection.Disconnect(false);
          return false;
        }
        requestLine = WithoutTerminator(raw);
        raw.clear();
        // Blank lines between requests are no requests.
        if (!requestLine.empty()) break;
      }
    } else if (requestLine.size() > settings.MaxRequestLineSize) {
      throw THTTPRefusal{414};
    }
    SweepWhenDue(context, settings);
    const bool onHTTPSPort = settings.HTTPSPort != 0 && arrival.LocalPort == settings.HTTPSPort;
    if (IsConsole()) Log()->LogInfo((onHTTPSPort ? "HTTPS " : "HTTP ") + HTTPRequestLineForLog(requestLine));

    request->SetRawHTTPCommand(requestLine);

    TRequestParser parser(*request, settings);
    parser.Feed(requestLine + "\r\n");
    size_t headerBytes = requestLine.size() + 2;
    std::string line;
    while (!parser.is_header_done()) {
      line.clear();
      if (headerBytes >= settings.MaxHeaderSize) throw THTTPRefusal{431};
      ReadRawLine(connection, line, settings.MaxHeaderSize - headerBytes, 431);
      headerBytes += line.size();
      // A field folded onto the next line is refused rather than unfolded: a front end that
      // reads it otherwise could see another request in it.
      if (line[0] == ' ' || line[0] == '\t') throw THTTPRefusal{400};
      parser.Feed(line);
      if (!parser.is_header_done() && WithoutTerminator(line).empty()) throw THTTPRefusal{400};
    }

    // Version: the text after the last blank of the request line.
    const size_t blank = requestLine.find_last_of(' ');
    request->SetVersion(requestLine.substr(blank + 1), parser.Version / 10, parser.Version % 10);
    request->SetRemoteIP(RemoteAddress(context, *request, settings));
    if (!context.GetData() && mayWait) SetThreadName("W" + request->GetRemoteIP());

    const bool http11 = parser.Version >= 11;
    bool close = false;
    if (request->RawHeaders().Has("Connection")) {
      const std::string value(TrimChars(request->RawHeaders().Value("Connection"), kSpaceTab));
      close = http11 ? SameText(value, "close") : !SameText(value, "keep-alive");
    }
    response->SetCloseConnection(close);

    std::string method = UpperAscii(parser.Method);
    if (method == "POST") {
      for (const char* field : {"X-HTTP-Method-Override", "X-HTTP-Method", "X-METHOD-OVERRIDE"}) {
        const std::string value(TrimChars(request->RawHeaders().Value(field), kSpaceTab));
        if (value.empty()) continue;
        method = UpperAscii(value);
        break;
      }
    }
    request->SetCommand(method);
    request->SetCommandType(HTTPCommandTypeOf(method));

    // The target: origin form "/path?query", absolute form "http://host/path?query", or "*".
    std::string target = parser.Target;
    std::string query;
    if (const size_t mark = target.find('?'); mark != std::string::npos) {
      query = target.substr(mark + 1);
      target.resize(mark);
    }
    request->SetURI(target);
    request->SetQueryParams(query);
    std::string urlHost;
    if (target == "*") {
      request->SetDocument("*");
      request->SetRequestID(0);
    } else {
      if (const size_t scheme = target.find("://"); scheme != std::string::npos && target[0] != '/') {
        const size_t pathStart = target.find('/', scheme + 3);
        urlHost = target.substr(scheme + 3, pathStart == std::string::npos ? std::string::npos : pathStart - scheme - 3);
        target = pathStart == std::string::npos ? std::string("/") : target.substr(pathStart);
      }
      request->SetDocument(URLDecode(target, false));
    }
    // One "Host" at most, and a host (with its port) in it.
    const std::vector<std::string> hosts = request->RawHeaders().Values("Host");
    if (hosts.size() > 1 || (hosts.size() == 1 && !IsHostFieldValue(TrimChars(hosts.front(), kSpaceTab)))) throw THTTPRefusal{400};
    const bool hasHost = !hosts.empty();
    request->SetHost(hasHost ? request->RawHeaders().Value("Host") : urlHost);

    if (http11) {
      if (!hasHost) throw THTTPRefusal{400};
      if (request->RawHeaders().Has("Expect") && !parser.Pending() && connection.InputBufferIsEmpty()) {
        if (!SameText(TrimChars(request->RawHeaders().Value("Expect"), kSpaceTab), "100-continue")) throw THTTPRefusal{417};
        connection.Write(request->GetVersion() + " 100 " + HTTPReasonPhrase(100) + "\r\n\r\n");
      }
    }
    request->SetContentType(request->RawHeaders().Value("Content-Type"));

    // The body, exactly as far as its framing goes: what follows belongs to the next request.
    if (!parser.is_done()) {
      parser.eager(true);
      std::string piece;
      if (parser.chunked()) {
        bool last = false;
        while (!parser.is_done()) {
          line.clear();
          ReadRawLine(connection, line, kMaxChunkLine, 400);
          parser.Feed(line);
          // After the last chunk come trailer lines, up to an empty one.
          if (parser.is_done() || last) continue;
          const std::string sizeText = WithoutTerminator(line);
          // The parser has checked the size line; its number says how much data follows.
          uint64_t size = 0;
          const auto [rest, fault] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
          if (fault != std::errc() || rest == sizeText.data()) throw THTTPRefusal{400};
          if (size == 0) {
            last = true;
            continue;
          }
          for (uint64_t left = size; left > 0;) {
            piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kBodyPiece)));
            const size_t got = connection.ReadSome(piece.data(), piece.size());
            parser.Feed(std::string_view(piece.data(), got));
            left -= got;
          }
          line.clear();
          ReadRawLine(connection, line, kMaxChunkLine, 400);
          parser.Feed(line);
        }
      } else if (const auto length = parser.content_length_remaining()) {
        for (uint64_t left = *length; left > 0;) {
          piece.resize(static_cast<size_t>(std::min<uint64_t>(left, kBodyPiece)));
          const size_t got = connection.ReadSome(piece.data(), piece.size());
          parser.Feed(std::string_view(piece.data(), got));
          left -= got;
        }
      }
      if (!parser.is_done()) throw THTTPRefusal{400};
    } else if ((method == "POST" || method == "PUT") && !request->RawHeaders().Has("Content-Length")) {
      // A body without a length cannot be told from the next request.
      if (!connection.InputBufferIsEmpty()) throw THTTPRefusal{411};
      const int32_t timeout = connection.GetReadTimeout();
      connection.SetReadTimeout(1);
      try {
        char c;
        connection.ReadSome(&c, 1);
        connection.SetReadTimeout(timeout);
        throw THTTPRefusal{411};
      } catch (const EIdReadTimeout&) {
        connection.SetReadTimeout(timeout);
      }
    }
    bodyRead = true;

    // Form bodies become parameters; the query text does for every request.
    std::string paramText = query;
    if (request->GetPostStream() && SameText(request->GetMediaType(), "application/x-www-form-urlencoded")) {
      request->SetFormParams(request->GetPostStream()->Bytes());
      request->SetPostStream(nullptr);
      if (!request->GetFormParams().empty())
        paramText = query.empty() ? request->GetFormParams() : request->GetFormParams() + "&" + query;
    }
    request->DecodeAndSetParams(paramText);
    request->ReadCookiesFromRequestHeader();
  } catch (const THTTPRefusal& refusal) {
    response->SetResponseNo(refusal.Status);
    response->SetCloseConnection(true);
    response->SetContentLength(0);
    response->WriteHeader();
    // With a body still on its way, an ordered close lets the client read the answer.
    connection.Disconnect(!bodyRead);
    return false;
  }

  // ---- processing: from here every error is answered ----
  TSocketServerConnection* record = nullptr;
  try {
    Process(context, *request, *response, arrival, settings, record, mayWait);
  } catch (const EIdException&) {
    throw;
  } catch (const EHTTPServeOnWorker&) {
    throw;
  } catch (const EUnauthorized& e) {
    if (response->HeaderHasBeenWritten()) throw EIdClosedSocket("The answer broke off: " + e.Message());
    AnswerError(*response, 401, e.Message());
  } catch (const Exception& e) {
    if (response->HeaderHasBeenWritten()) {
      connection.Disconnect(false);
      return false;
    }
    AnswerError(*response, 500, e.Message());
  } catch (const std::exception& e) {
    if (response->HeaderHasBeenWritten()) {
      connection.Disconnect(false);
      return false;
    }
    AnswerError(*response, 500, e.what());
  }

  // ---- the answer ----
  if (!response->HeaderHasBeenWritten()) response->WriteHeader();
  if (!response->GetContentText().empty() || response->GetContentStream()) response->WriteContent();
  if (record) record->IncBytesSent(response->GetSize());
  request->SetPostStream(nullptr);
  const bool close = response->GetCloseConnection();
  response.reset();
  request.reset();
  if (!close) return true;
  connection.Disconnect(false);
  return false;
}

void THTTPInterface::Process(TSocketServerContext& context, THTTPRequest& request, THTTPResponse& response,
                             const THTTPArrival& arrival, const THTTPSettings& settings,
                             TSocketServerConnection*& record, bool mayWait) {
  // Authorization: Basic, or anonymous without the field.
  if (request.RawHeaders().Has("Authorization")) {
    const std::string field(TrimChars(request.RawHeaders().Value("Authorization"), kSpaceTab));
    const size_t blank = field.find(' ');
    std::string user, password;
    if (!ParseBasicAuthentication(field.substr(0, blank), blank == std::string::npos ? "" : field.substr(blank + 1),
                                  user, password))
      throw EUnauthorized(kUnsupportedScheme);
    request.SetAuthExists(true);
    request.SetAuthUsername(user);
    request.SetAuthPassword(password);
  } else {
    request.SetAuthUsername("anonymous");
    request.SetAuthPassword("");
  }
  request.ReadData();

  const bool onHTTPPort = settings.HttpPort != 0 && arrival.LocalPort == settings.HttpPort;
  if (settings.HTTPSPort != 0 && settings.CertificateSet && onHTTPPort &&
      request.GetRequestID() != kNoRedirectRequest) {
    std::string url = "https://" + fHostName + ":" + std::to_string(settings.HTTPSPort) +
                      URLEncodePath(request.GetDocument());
    if (!request.GetQueryParams().empty()) url += "?" + request.GetQueryParams();
    response.Redirect(url);
    return;
  }
  if (request.GetRequestID() == -1) {
    AnswerError(response, 401, request.GetDocument() + " is unknown request");
    return;
  }

  // The record's lock is held until the answer is prepared, released on every way out.
  const TScopedSyncLock lock = GetConnectionFromCookie(context, request, mayWait);
  TSocketServerConnection* found = lock.Record();
  // Credentials that did not log in, whether the name or the password was wrong, and a request
  // without any that the anonymous login did not let in.
  if (!found) throw EUnauthorized(request.GetAuthExists() ? kLoginFailedText : kLoginNeededText);
  record = found;
  // The record keeps its own client identifier: an identifier a client offers is never taken.
  found->IncBytesReceived(request.GetSize());

  switch (request.GetCommandType()) {
    case hcGET:
    case hcPOST:
    case hcPUT: {
      found->ProcessRequest(&request, &response);
      response.SetTransactionID(request.GetTransactionID());
      response.SetClientConnectionID(found->GetClientConnectionID());
      response.SetServerConnectionID(found->GetServerConnectionID());
      response.SetServerTime(NowUTC());
      if (!found->GetPassing()) {
        THTTPCookie cookie;
        cookie.Name = std::string(kSessionCookie);
        cookie.Value = fSessions->TokenOf(found->GetServerConnectionID());
        cookie.Path = "/";
        cookie.SameSite = "Lax";
        cookie.HttpOnly = true;
        cookie.Secure = arrival.Secure;
        response.AddCookie(cookie);
        // Tokens of records that went are forgotten once they outnumber the records: clients
        // without cookies leave one token each.
        if (fSessions->Count() > 2 * static_cast<size_t>(std::max(0, fConnections.CountNow())) + 1024)
          ForgetStaleTokens();
      }
      response.WriteData(&request);
      break;
    }
    case hcOPTION:
      response.SetResponseNo(200);
      response.SetContentText("");
      response.SetContentType("text/plain; charset=utf-8");
      response.SetContentLength(0);
      break;
    default: break;
  }
}

TScopedSyncLock THTTPInterface::GetConnectionFromCookie(TSocketServerContext& context, THTTPRequest& request,
                                                        bool mayWait) {
  TSocketServerConnection* record = nullptr;
  bool made = false;
  bool byConnection = false;
  const std::string loginDigest =
      request.GetAuthExists() ? LoginDigest(std::string(request.RawHeaders().Value("Authorization"))) : std::string();
  // Found and attached under the list's lock, so that no other thread drops it between. A request
  // that names no record (the usual one of a load generator) does not wait for the lock to look.
  const bool namesRecord = !loginDigest.empty() || request.GetServerConnectionID() != 0 ||
                           std::any_of(request.Cookies().begin(), request.Cookies().end(),
                                       [](const auto& cookie) { return cookie.first == kSessionCookie; });
  if (namesRecord) {
    fConnections.Lock(false);
    try {
      bool hadCookie = false;
      for (const auto& [name, value] : request.Cookies()) {
        if (name != kSessionCookie) continue;
        hadCookie = true;
        if (const int64_t id = fSessions->Find(value))
          if ((record = fConnections.GetByServerConnectionID(id))) break;
      }
      // A client of the internal format proves its record with both identifiers, as natively.
      if (!record && !hadCookie && request.GetServerConnectionID() != 0)
        record = fConnections.GetByConnectionIDs(request.GetServerConnectionID(), request.GetClientConnectionID());
      // A kept-open connection whose request carries the very Authorization field that logged its
      // record in goes on with that record, without a cookie: the session's login decides below.
      if (!record && !loginDigest.empty())
        if (TSocketServerConnection* own = context.GetData();
            own && own->GetIsHTTP() && fSessions->LoggedInWith(own->GetServerConnectionID(), loginDigest))
          if ((record = fConnections.GetByServerConnectionID(own->GetServerConnectionID()))) byConnection = true;
      if (record) fConnections.Attach(record, context);
    } catch (...) {
      fConnections.Unlock(false);
      throw;
    }
    fConnections.Unlock(false);
  }
  // A static file needs no session state: a cookieless, anonymous request for one is served by
  // its connection's passing record, made once for the connection, never named by a cookie and
  // dropped with the connection, so that a client that keeps no cookie leaves no record behind.
  bool reused = false;
  const bool passing = !namesRecord && IsStaticWebFile(request.GetRequestID());
  if (passing)
    if (TSocketServerConnection* own = context.GetData(); own && own->GetPassing() && own->IsValid()) {
      record = own;
      reused = true;
    }
  if (!record) {
    record = fConnections.AddWeb(request.GetRemoteIP(), context);
    record->SetPassing(passing);
    made = true;
  }

  // The lock is taken before the login, so that the record cannot go while it logs in.
  TScopedSyncLock lock = mayWait ? TScopedSyncLock(*record) : TScopedSyncLock::TryLock(*record);
  const std::string& user = request.GetAuthUsername();
  bool login = lock && !record->IsAuthenticated();
  if (lock && !login && !user.empty() && user != "anonymous")
    login = record->AuthenticatedUserName() != user ||
            record->AuthenticatedPassword() != CryptPassword(request.GetAuthPassword());
  // A record found through its connection logs in again: its session reuses the result it holds
  // unless a grantee changed since (a password change among them), when the password is checked.
  if (lock && byConnection) login = true;
  // The login request, made only when the record logs in.
  std::unique_ptr<THTTPRequest> loginRequest;
  if (login) {
    loginRequest = std::make_unique<THTTPRequest>(&context.Connection());
    loginRequest->SetRequestID(TRequests::Login);
    TParameters* params = loginRequest->GetParams();
    params->Add("username", Variant(user.empty() ? std::string("anonymous") : user));
    params->Add("password", Variant(request.GetAuthPassword()));
    params->Add("COMPUTER_NAME", Variant(std::string("Web")));
    params->Add("COMPUTER_UID", Variant(std::string("00000000000000000000000000000000")));
    params->Add("APP_TYP", Variant(std::string("web")));
    params->Add("loginNoData", Variant(true));
  }
  // On an I/O thread only what is answered at once is served, and what waits on storage alone
  // while the connection has the loop to itself (the record is asked under its lock, and the run
  // follows at once); anything else goes to a worker before anything is done, and a record made
  // for it goes again.
  const auto servedHere = [&] {
    if (login && !record->IsQuickRequest(loginRequest.get())) return false;
    if (record->IsQuickRequest(&request)) return true;
    const auto* serverStream = dynamic_cast<const TSocketServerStream*>(&context.Connection());
    return serverStream && serverStream->AloneOnLoop() && record->WaitsOnStorageOnly(&request);
  };
  if (!mayWait && (!lock || !servedHere())) {
    lock.Unlock();
    fConnections.Lock(false);
    // The connection's own record stays with it, so that the worker finds it again.
    if (!byConnection && !reused) fConnections.Attach(nullptr, context);
    if (made && !record->GetScktContext() && !record->SyncLocked()) fConnections.Remove(record);
    fConnections.Unlock(false);
    throw EHTTPServeOnWorker();
  }
  if (login) {
    THTTPResponse loginResponse(&context.Connection(), loginRequest.get(), &fMIMETable);
    record->ProcessRequest(loginRequest.get(), &loginResponse);
    if (!V2Bool(loginResponse.GetResults()->Value("loginSuccess", Variant(false)))) {
      record->SetNotValid();
      lock.Unlock();
      fConnections.Attach(nullptr, context);
      return {};
    }
    // A new login gets a new token: one the client held before does not carry the login.
    if (!record->GetPassing()) fSessions->Issue(record->GetServerConnectionID(), loginDigest);
  }
  return lock;
}

}  // namespace kestrova
