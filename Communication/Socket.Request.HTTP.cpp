// Socket.Request.HTTP.cpp - HTTP requests and answers: the request information, the body and
// URL parameters, the languages, the answer's header block, files and streams sent in pieces,
// and the JSON answer.
#include "Socket.Request.HTTP.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>

#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Serialization.JSON.h"
#include "Common.Serialization.h"
#include "Socket.Server.h"
#include "Socket.TCPConnection.h"

namespace kestrova {

namespace {

// What one write of a file or stream carries at most: a large body never sits in memory whole.
constexpr size_t kServeChunk = 65536;

// The room for the pieces of a body of that many bytes: no more than it needs.
size_t PieceSize(int64_t bytes) {
  // The lower bound of 1 keeps the buffer from being empty for a length of 0 or -1. A length of
  // 300 gives 300, and 1000000 gives 65536.
  return static_cast<size_t>(std::clamp<int64_t>(bytes, 1, static_cast<int64_t>(kServeChunk)));
}

// A header value without the bytes that would end the field or the header block, appended.
void AppendFieldValue(std::string& out, std::string_view value) {
  // from marks the first byte not yet copied, so the runs between dropped bytes are appended
  // whole: "a\r\nb" adds "a" at the "\r", nothing at the "\n" and "b" after the loop.
  size_t from = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\r' && value[i] != '\n' && value[i] != '\0') continue;
    out.append(value.data() + from, i - from);
    from = i + 1;
  }
  out.append(value.data() + from, value.size() - from);
}

// One header field, "name: value" and its line end.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  AppendFieldValue(out, name);
  out += ": ";
  AppendFieldValue(out, value);
  out += "\r\n";
}

// Splits "type; charset=x; other" into the type with its other parameters and the charset.
void SplitCharSet(const std::string& value, std::string& type, std::string& charset) {
  // The first part is the type, whatever it holds. 'text/html; charset="utf-8"; v=1' gives the
  // type "text/html; v=1" and the charset utf-8 without its quotes. Of several charsets the last
  // one stays, and without one the charset comes back empty.
  type.clear();
  charset.clear();
  size_t at = 0;
  bool first = true;
  // The end position counts as a start as well, so an empty value is read as one empty part; the
  // step to end + 1 then leaves the loop.
  while (at <= value.size()) {
    size_t end = value.find(';', at);
    if (end == std::string::npos) end = value.size();
    const std::string part(TrimChars(std::string_view(value).substr(at, end - at), kSpaceTabLineEnd));
    at = end + 1;
    if (first) {
      type = part;
      first = false;
      continue;
    }
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    if (eq != std::string::npos && SameText(TrimChars(part.substr(0, eq), kSpaceTabLineEnd), "charset")) {
      charset = std::string(TrimChars(part.substr(eq + 1), kSpaceTabLineEnd));
      if (charset.size() >= 2 && charset.front() == '"' && charset.back() == '"')
        charset = charset.substr(1, charset.size() - 2);
      continue;
    }
    type += "; " + part;
  }
}

// The content type of a file name by its extension, "application/octet-stream" when the table
// has none.
std::string FileMIMEType(const TMIMETable* table, std::string_view name) {
  const size_t slash = name.find_last_of('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = base.find_last_of('.');
  // Only the extension is passed on, so the "." plus extension that WriteData builds is looked up
  // just as a full path is.
  std::string type = table && dot != std::string_view::npos ? table->GetFileMIMEType(std::string(base.substr(dot))) : "";
  return type.empty() ? "application/octet-stream" : type;
}

// The integer of a JSON number text; anything else is refused.
int64_t JSONInteger(const std::string& text) {
  int64_t value = 0;
  size_t at = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) at = 1;
  // An empty text and a lone "-" have no digit and are refused.
  bool ok = at < text.size();
  for (; ok && at < text.size(); ++at) {
    const char c = text[at];
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    const int digit = c - '0';
    // Tested before the multiplication, because signed overflow is undefined. After
    // 922337203685477580 a digit 7 still fits, an 8 does not.
    if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) {
      ok = false;
      break;
    }
    value = value * 10 + digit;
  }
  if (!ok) throw EMalformedInput("'" + text + "' is not a valid integer value");
  return negative ? -value : value;
}

// The "transactionId" member of a plain JSON body: an integer as its digits stand. The refusal
// names the value as it is written.
int64_t BodyTransactionID(TJSONSerializationContext& body, int32_t index, const Variant& value) {
  std::string text;
  const uint16_t type = value.Type();
  // A number is fetched again as text, because a double holds whole numbers exactly only up to
  // 2^53 and would change the last digits of a longer identifier. A value such as 1.5 then fails
  // in JSONInteger at its ".".
  if (type == varInt64 || type == varUInt64 || type == varDouble) body.ReadStringElement(nullptr, index, text);
  else text = VariantToString(value, kJSONTextOptions | soSimpleVariant);
  return JSONInteger(text);
}

// Runs a read of the body, so that what it refuses is bad input whatever raised it.
template <class Read>
void ReadBody(Read read) {
  try {
    read();
  } catch (const EMalformedInput&) {
    // Rethrown as it is, since a new exception made from the message alone would lose the offset.
    throw;
  } catch (const Exception& e) {
    // A value of the wrong kind for its key, or of a kind the form does not know: bad input too.
    throw EMalformedInput(e.Message());
  } catch (const std::exception&) {
    RaiseAsOwnError(std::current_exception(), "HTTP");
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small helpers

THTTPCommandType HTTPCommandTypeOf(std::string_view method) {
  // The order must be that of THTTPCommandType, because the index is cast straight to it. The
  // search starts at 1; entry 0 only holds the place of the unknown type.
  static constexpr std::string_view kNames[] = {"UNKNOWN", "HEAD", "GET", "POST", "DELETE",
                                                "PUT", "TRACE", "OPTIONS", "PATCH"};
  for (size_t i = 1; i < std::size(kNames); ++i)
    if (SameText(method, kNames[i])) return static_cast<THTTPCommandType>(i);
  return hcUnknown;
}

// Does not look for the name first, so a field may occur several times, in the order of adding.
// Set is the call that leaves a single one.
void THTTPHeaders::Add(std::string name, std::string value) { fItems.emplace_back(std::move(name), std::move(value)); }

void THTTPHeaders::Set(const std::string& name, std::string value) {
  // All fields of that name go, and the new one stands at the end of the list, not in the place of
  // the old.
  Remove(name);
  Add(name, std::move(value));
}

void THTTPHeaders::Remove(std::string_view name) {
  std::erase_if(fItems, [&](const auto& item) { return SameText(item.first, name); });
}

bool THTTPHeaders::Has(std::string_view name) const {
  return std::any_of(fItems.begin(), fItems.end(), [&](const auto& item) { return SameText(item.first, name); });
}

std::string THTTPHeaders::Value(std::string_view name) const {
  // The first of several fields answers. An absent field and an empty one look the same here; Has
  // tells them apart.
  for (const auto& item : fItems)
    if (SameText(item.first, name)) return item.second;
  return {};
}

std::vector<std::string> THTTPHeaders::Values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& item : fItems)
    if (SameText(item.first, name)) values.push_back(item.second);
  return values;
}

std::string THTTPCookie::ServerCookie() const {
  // Attributes that are not set leave no trace: a cookie with a path and HttpOnly gives "id=7;
  // Path=/; HttpOnly". Name and value go in without any encoding, so a ";" in them would end the
  // value early for the reader.
  std::string out = Name + "=" + Value;
  if (!Path.empty()) out += "; Path=" + Path;
  if (!Domain.empty()) out += "; Domain=" + Domain;
  if (!SameSite.empty()) out += "; SameSite=" + SameSite;
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  return out;
}

std::string URLDecode(std::string_view text, bool plusIsBlank) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plusIsBlank) {
      out += ' ';
      continue;
    }
    // Two characters must follow the "%". An escape that is cut short or not hexadecimal stays as
    // written, so "100%" and "%zz" come out unchanged, while "%2F" gives 2 * 16 + 15 = 47, the
    // "/".
    if (c == '%' && i + 2 < text.size()) {
      const int hi = HexDigitValue(static_cast<unsigned char>(text[i + 1]));
      const int lo = HexDigitValue(static_cast<unsigned char>(text[i + 2]));
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

std::string URLEncodePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    // strchr also finds the zero that ends its list, which is why a zero byte needs the extra test
    // below to be encoded. "%" is not in the list, so an encoded "%20" would become "%2520": the
    // path must come in undecorated. Bytes from 128 up are encoded one by one.
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::strchr("-._~/!$&'()*+,;=:@", c) != nullptr;
    if (keep && c != 0) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<THTTPParam> DecodeURLParams(std::string_view text) {
  std::vector<THTTPParam> params;
  size_t at = 0;
  while (at <= text.size()) {
    size_t end = text.find('&', at);
    if (end == std::string_view::npos) end = text.size();
    // Split before decoding, so that an encoded "%26" or "%3D" stays inside its name or value.
    // "a=1&b&c=" gives a with "1", b marked as having no value and c with an empty one. Repeated
    // names are all kept, in order.
    const std::string_view entry = text.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) {
      params.push_back({URLDecode(entry, true), {}, false});
    } else {
      params.push_back({URLDecode(entry.substr(0, eq), true), URLDecode(entry.substr(eq + 1), true), true});
    }
  }
  return params;
}

namespace {
std::string FormatHTTPDate(std::time_t seconds) {
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  // Fixed names and not those of strftime, which follow the locale, while HTTP dates are in
  // English.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}
}  // namespace

std::string DateTimeToHTTPDate(TDateTime utc) {
  const std::time_t seconds = static_cast<std::time_t>(DateTimeToUnix(utc));
  // An answer carries the time and the file's time, mostly the same seconds as the answers
  // before it: each thread keeps the last two texts (gmtime takes a lock shared by all threads).
  struct TLast {
    std::time_t Seconds = -1;
    std::string Text;
  };
  thread_local TLast last[2];
  thread_local unsigned older = 0;
  // -1 marks an entry not yet filled. The test for seconds >= 0 keeps a real time of -1 from
  // matching it and returning an empty text; times before 1970 are formatted anew on each call.
  for (const TLast& entry : last)
    if (entry.Seconds == seconds && seconds >= 0) return entry.Text;
  TLast& entry = last[older];
  // A miss overwrites the entry filled longer ago, and the flip makes the other one next in line.
  // Two times that alternate therefore both stay held.
  older ^= 1;
  entry.Seconds = seconds;
  entry.Text = FormatHTTPDate(seconds);
  return entry.Text;
}

bool TryHTTPDateToDateTime(std::string_view text, TDateTime& utc) {
  // The day name is no part of the value: every form is read from the day of the month on.
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  // Blanks, commas and hyphens all separate words, so one loop reads "Tue, 02 Mar 2021 10:20:30
  // GMT", "Tuesday, 02-Mar-21 10:20:30 GMT" and "Tue Mar 2 10:20:30 2021". A zone name is skipped
  // like a day name, and the time is taken as UTC.
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == ' ' || c == ',' || c == '-' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  int day = -1, month = -1, year = -1, hour = -1, minute = -1, second = -1;
  auto number = [](const std::string& w, int& out) {
    if (w.empty() || w.size() > 4) return false;
    int v = 0;
    for (char c : w) {
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    return true;
  };
  for (const std::string& w : words) {
    const std::string lower = LowerAscii(w);
    if (w.find(':') != std::string::npos) {
      if (std::sscanf(w.c_str(), "%2d:%2d:%2d", &hour, &minute, &second) != 3) return false;
      continue;
    }
    bool isMonth = false;
    for (int m = 0; m < 12; ++m)
      if (lower == kMonths[m]) {
        month = m + 1;
        isMonth = true;
      }
    if (isMonth) continue;
    int v = 0;
    if (!number(w, v)) continue;  // day names, "GMT"
    // The first number of one or two digits is the day, any other number the year: in "02-Mar-21"
    // the 02 is the day and the 21 the year.
    if (day < 0 && w.size() <= 2) day = v;
    else year = v;
  }
  // Two-digit years turn at 70: 21 becomes 2021, 94 becomes 1994.
  if (year >= 0 && year < 100) year += year < 70 ? 2000 : 1900;
  TDateTime date = 0, time = 0;
  // -1 is left where the text gave no such part. An empty text ends here, which is how
  // TryServeFile passes over a request without If-Modified-Since. utc is written only after both
  // encodings succeed.
  if (day < 0 || month < 0 || year < 0 || hour < 0) return false;
  if (!TryEncodeDate(year, month, day, date) || !TryEncodeTime(hour, minute, second, 0, time)) return false;
  utc = date + time;
  return true;
}

std::string HTTPReasonPhrase(int32_t code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Moved Temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method not allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy authentication required";
    case 408: return "Request timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length required";
    case 412: return "Precondition failed";
    case 413: return "Request entity too long";
    case 414: return "Request-URI too long. 256 Chars max";
    case 415: return "Unsupported media type";
    case 417: return "Expectation Failed";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway timeout";
    case 505: return "HTTP version not supported";
    case 511: return "Network Authentication Required";
    default: return "Unknown Response Code";
  }
}

std::string HTTPQuotedText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = NextCodePoint(text, pos);
    switch (cp) {
      // continue goes on with the while loop, not just past the switch, so a character escaped
      // here is not appended again below.
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    // Markup characters are escaped too, so that no reader takes the answer for HTML.
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&') {
      out += "\\u00";
      out += kHex[(cp >> 4) & 15];
      out += kHex[cp & 15];
      continue;
    }
    AppendUtf8(out, cp);
  }
  out += '"';
  return out;
}

// ---------------------------------------------------------------------------------------------
// The request

KS_PUBLISH(THTTPRequest, p) {
  // DecodeJSONBody reads a request in the internal format through these names, and "params" is
  // also the member by which it recognises that format. "params" and "data" have a getter alone:
  // their lists are filled in place and not replaced.
  p.Prop("tid", &THTTPRequest::fTransactionID);
  p.Prop("cid", &THTTPRequest::fClientConnectionID);
  p.Prop("sid", &THTTPRequest::fServerConnectionID);
  p.DateTime("time", &THTTPRequest::GetServerTime, &THTTPRequest::SetServerTimeProp);
  p.Prop("params", &THTTPRequest::GetParams);
  p.Prop("data", &THTTPRequest::GetData);
}

// Both lists exist from the start, so they can be filled and exchanged without a null check. The
// connection may be null, as in the request DecodeJSONBody makes for itself, and is not owned.
THTTPRequest::THTTPRequest(TTCPConnection* connection)
    : fConnection(connection), fParams(MakeRef<TParameters>()), fDataList(new TLargeDataList(true)) {}

THTTPRequest::~THTTPRequest() {
  // The request owns the posted body and the data list, so neither may be deleted elsewhere.
  delete fPostStream;
  delete fDataList;
}

void THTTPRequest::SetServerTimeProp(TDateTime value) {
  // An empty time in the text does not wipe the server time already held.
  if (value != 0 && value != kEmptyDate) fServerTime = value;
}

void THTTPRequest::SetVersion(const std::string& text, int32_t major, int32_t minor) {
  fVersion = text;
  fVersionMajor = major;
  fVersionMinor = minor;
}

void THTTPRequest::SetDocument(const std::string& path) {
  fDocument = path;
  // The path also decides whether the body is decoded into parameters, so the document has to be
  // set before ReadData runs.
  SetRequest(path);
}

void THTTPRequest::SetContentType(const std::string& value) {
  fContentType = value;
  std::string type;
  // Only the charset is taken from the split; fContentType keeps the header value whole, and
  // GetMediaType cuts it when asked. A value without a charset empties fCharSet.
  SplitCharSet(value, type, fCharSet);
}

std::string THTTPRequest::GetMediaType() const {
  // Without a semicolon the position is npos, and substr then takes the whole value.
  const size_t semicolon = fContentType.find(';');
  return std::string(TrimChars(std::string_view(fContentType).substr(0, semicolon), kSpaceTabLineEnd));
}

void THTTPRequest::ReadCookiesFromRequestHeader() {
  // Cookies are appended to those already held, so a second call would list them twice. 'a="1"; b;
  // =x' gives a with 1, its quotes removed, b with an empty value, and nothing for the part that
  // has no name.
  for (const std::string& field : fRawHeaders.Values("Cookie")) {
    size_t at = 0;
    while (at <= field.size()) {
      size_t end = field.find(';', at);
      if (end == std::string::npos) end = field.size();
      const std::string part(TrimChars(std::string_view(field).substr(at, end - at), kSpaceTabLineEnd));
      at = end + 1;
      const size_t eq = part.find('=');
      if (part.empty() || eq == 0) continue;
      if (eq == std::string::npos) {
        fCookies.emplace_back(part, std::string());
      } else {
        std::string value(TrimChars(part.substr(eq + 1), kSpaceTabLineEnd));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        fCookies.emplace_back(std::string(TrimChars(part.substr(0, eq), kSpaceTabLineEnd)), std::move(value));
      }
    }
  }
}

void THTTPRequest::SetPostStream(TMemoryStream* stream) {
  // The request owns the stream from here on. Without this test, setting the same stream again
  // would delete it and keep a dangling pointer.
  if (stream == fPostStream) return;
  delete fPostStream;
  fPostStream = stream;
}

void THTTPRequest::DecodeAndSetParams(const std::string& text) {
  // The text is kept undecoded beside the decoded list. fParams does not change until ReadData
  // merges the list into it.
  fUnparsedParams = text;
  fDecodedParams = DecodeURLParams(text);
}

void THTTPRequest::SetRequest(const std::string& path) {
  const THTTPRequestMatch match = TRequestMappings::FindHTTPRequest(path);
  // All three come from one lookup, so they fit the same path. ReadData depends on the decode
  // flag.
  fRequest = match.ID;
  fDecodeBodyToParams = match.DecodeBodyToParams;
  fRequestQuery = match.RequestQuery;
}

std::string THTTPRequest::GetRequest() const { return TRequestMappings::HTTPRequest2String(fRequest).Name; }

TParameters* THTTPRequest::GetParams() { return fParams.get(); }

int32_t THTTPRequest::GetSize() {
  // The posted body plus what still waits in the connection's input buffer, cut to the largest
  // int32_t at the end.
  int64_t size = fPostStream ? fPostStream->GetSize() : 0;
  if (fConnection) {
    try {
      size += static_cast<int64_t>(fConnection->InputBufferSize());
    } catch (const EIdException&) {
      // A closed connection has nothing waiting.
    }
  }
  return static_cast<int32_t>(std::min<int64_t>(size, std::numeric_limits<int32_t>::max()));
}

void THTTPRequest::DecodeJSONBody() {
  // One parse of the body into the JSON form's document; the parameters, or the request in the
  // internal format, are read from that document.
  const std::string& body = fPostStream->Bytes();
  const size_t start = body.find_first_not_of(" \t\r\n");
  // A body that opens with "[" or a quote is refused here, with the offset of that character. One
  // of blanks only has no such character and passes on.
  if (start != std::string::npos && body[start] != '{')
    throw EMalformedInput("The request body is not a JSON object", static_cast<int64_t>(start));
  TJSONSerializationContext document(kJSONTextReadOptions);
  try {
    document.Read(*fPostStream, nullptr);
  } catch (const EMalformedInput& e) {
    throw EMalformedInput("The request body is no valid JSON: " + e.Message(), e.Offset());
  }
  TSerializationChildElementInfo info;
  bool internal = start == std::string::npos;
  // A single member named "params" is enough: {"tid":5,"params":{}} is the internal format,
  // {"name":"x"} is a plain body whose members become parameters. The loop ends at the first hit
  // or after the last member.
  for (int32_t i = 0; !internal && document.GetChildElementInfo(nullptr, i, info); ++i)
    internal = SameText(info.Name, "params");

  if (internal) {
    // Read as a socket request is, into a request of its own: bad input leaves this one as it was.
    THTTPRequest read(nullptr);
    ReadBody([&] { TSerializationWalk(document).ReadObject(nullptr, &read); });
    fTransactionID = read.fTransactionID;
    fClientConnectionID = read.fClientConnectionID;
    fServerConnectionID = read.fServerConnectionID;
    fServerTime = read.fServerTime;
    // Exchanged and not copied: the temporary request takes over the former lists and releases
    // them when it goes out of scope.
    std::swap(fParams, read.fParams);
    std::swap(fDataList, read.fDataList);
    fInternalFormat = true;
    return;
  }
  // Every member is a parameter with the member's JSON value, as the parameter list's JSON form
  // reads it (numbers keep their digits), but "transactionId".
  TRef<TParameters> params = MakeRef<TParameters>();
  // The identifier and the parameters gather in locals, so a member refused halfway leaves
  // fTransactionID and fParams as they were.
  int64_t transactionID = fTransactionID;
  ReadBody([&] {
    for (int32_t i = 0; document.GetChildElementInfo(nullptr, i, info); ++i) {
      Variant value;
      document.ReadElement(nullptr, i, value);
      if (SameText(info.Name, "transactionId")) {
        transactionID = BodyTransactionID(document, i, value);
        continue;
      }
      TRef<TParameter> param = MakeRef<TParameter>();
      param->IParameter_SetName(info.Name);
      param->IParameter_SetValue(value);
      params->Append(param.get());
    }
  });
  // Reached only when every member could be read. Parameters held before are replaced, not merged.
  fParams->Clear();
  fParams->Append(params.get());
  fTransactionID = transactionID;
}

void THTTPRequest::ReadData() {
  // The body is decoded for a POST or PUT with a JSON media type whose request mapping asks for
  // it. In other cases it stays in fPostStream as it came, and only the URL parameters are added.
  if ((fCommandType == hcPOST || fCommandType == hcPUT) && fPostStream && fPostStream->GetSize() > 0 &&
      fDecodeBodyToParams && SameText(GetMediaType(), "application/json"))
    DecodeJSONBody();
  for (const THTTPParam& param : fDecodedParams) {
    // Must come after the body, so that a body parameter wins over one of the same name in the
    // URL. With "a" in the body and "a=2&b=3&b=4" in the URL, only b with "3" is added, since the
    // first b already holds the name.
    if (fParams->Exists(param.Name)) continue;
    fParams->Add(param.Name, param.HasValue ? Variant(param.Value) : Variant());
  }
}

std::string THTTPRequest::GetAcceptLanguages() const {
  struct TLanguage {
    std::string Name;
    double Weight;
  };
  std::vector<TLanguage> languages;
  const std::string header = fRawHeaders.Value("Accept-Language");
  if (TrimChars(header, kSpaceTabLineEnd).empty()) return {};
  size_t at = 0;
  while (at <= header.size()) {
    size_t end = header.find(',', at);
    if (end == std::string::npos) end = header.size();
    const std::string part = LowerAscii(TrimChars(std::string_view(header).substr(at, end - at), kSpaceTabLineEnd));
    at = end + 1;
    const size_t q = part.find(";q=");
    if (q == std::string::npos) {
      languages.push_back({part, 1});
      continue;
    }
    std::string weightText(TrimChars(part.substr(q + 3), kSpaceTabLineEnd));
    double weight = 1;
    if (!TrySerializationStrToFloat(weightText, weight)) {
      std::replace(weightText.begin(), weightText.end(), ',', '.');
      if (!TrySerializationStrToFloat(weightText, weight)) weight = 1;
    }
    languages.push_back({std::string(TrimChars(part.substr(0, q), kSpaceTabLineEnd)), weight});
  }
  // The sort must be stable, because equal weights keep the order of the header. "en;q=0.5, de,
  // fr;q=0.8" has the weights 0.5, 1 and 0.8 and gives "de,fr,en".
  std::stable_sort(languages.begin(), languages.end(),
                   [](const TLanguage& a, const TLanguage& b) { return a.Weight > b.Weight; });
  std::string out;
  for (const TLanguage& language : languages) {
    if (!out.empty()) out += ",";
    out += language.Name;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// The answer

THTTPResponse::THTTPResponse(TTCPConnection* connection, THTTPRequest* request, const TMIMETable* mimeTable)
    : fConnection(connection), fRequestInfo(request), fMIMETable(mimeTable), fResults(MakeRef<TParameters>()) {
  // Set through the method, so that the reason phrase is there from the start.
  SetResponseNo(200);
}

THTTPResponse::~THTTPResponse() {
  ReleaseContentStream();
  delete fDataList;
}

void THTTPResponse::SetResponseNo(int32_t code) {
  fResponseNo = code;
  // Replaces any phrase set before, so a text of the caller's own has to be set after the code.
  fResponseText = HTTPReasonPhrase(code);
  // A 404 also ends the connection: the answer then carries "Connection: close".
  if (code == 404) SetCloseConnection(true);
}

void THTTPResponse::SetCloseConnection(bool value) {
  // The header text and the flag change together, so that the client is told what the flag says.
  fConnectionField = value ? "close" : "keep-alive";
  fCloseConnection = value;
}

void THTTPResponse::Redirect(const std::string& url) {
  // Nothing is sent yet. SetHeaders adds the location when the header is written.
  SetResponseNo(302);
  fLocation = url;
}

void THTTPResponse::SetContentType(const std::string& value) {
  std::string charset;
  SplitCharSet(value, fContentType, charset);
  // A charset set earlier stays when the value names none. fContentType itself never holds the
  // charset here, because SetHeaders appends it.
  if (!charset.empty()) fCharSet = charset;
}

void THTTPResponse::SetContentStream(TStream* stream, bool freeStream) {
  // The former stream goes first, while fFreeContentStream still speaks of that one. With
  // freeStream false the caller must keep the new stream alive until the content is written.
  ReleaseContentStream();
  fContentStream = stream;
  fFreeContentStream = freeStream;
}

void THTTPResponse::ReleaseContentStream() {
  if (fFreeContentStream) delete fContentStream;
  fContentStream = nullptr;
  // Back to owning, the state of a response without a stream; deleting the null pointer then does
  // nothing.
  fFreeContentStream = true;
}

TParameters* THTTPResponse::GetResults() { return fResults.get(); }

TLargeDataList* THTTPResponse::GetData() {
  // Made on first use, so fDataList stays null while an answer has no data. WriteData checks for
  // that.
  if (!fDataList) fDataList = new TLargeDataList(true);
  return fDataList;
}

int32_t THTTPResponse::GetSize() {
  // A known content length in bytes goes before fSize, which WriteData sets before the header has
  // fixed the length.
  if (fContentLength >= 0)
    return static_cast<int32_t>(std::min<int64_t>(fContentLength, std::numeric_limits<int32_t>::max()));
  return fSize;
}

bool THTTPResponse::HasNoBody() const {
  // An answer to HEAD and the codes 1xx, 204 and 304 carry no body in HTTP. Bytes sent after such
  // a header would be read as the start of the next answer on a connection that stays open.
  return (fRequestInfo && fRequestInfo->GetCommandType() == hcHEAD) || (fResponseNo >= 100 && fResponseNo < 200) ||
         fResponseNo == 204 || fResponseNo == 304;
}

void THTTPResponse::SetHeaders() {
  // Built anew from the response's fields, so what was put into fRawHeaders directly is lost here.
  // Extra fields belong in fCustomHeaders.
  fRawHeaders.Clear();
  if (!fConnectionField.empty()) fRawHeaders.Add("Connection", fConnectionField);
  if (!fContentType.empty())
    fRawHeaders.Add("Content-Type", fCharSet.empty() ? fContentType : fContentType + "; charset=" + fCharSet);
  if (fContentLength >= 0) fRawHeaders.Add("Content-Length", std::to_string(fContentLength));
  if (!fTransferEncoding.empty()) fRawHeaders.Add("Transfer-Encoding", fTransferEncoding);
  if (fDate != 0) fRawHeaders.Add("Date", DateTimeToHTTPDate(fDate));
  for (const auto& [name, value] : fCustomHeaders.Items()) fRawHeaders.Add(name, value);
  // Has to follow the custom fields, so that a "Server" among them takes the place of fServer.
  if (!fServer.empty() && !fRawHeaders.Has("Server")) fRawHeaders.Add("Server", fServer);
  if (!fLocation.empty()) fRawHeaders.Add("Location", fLocation);
  if (fLastModified != 0) fRawHeaders.Add("Last-Modified", DateTimeToHTTPDate(fLastModified));
  // Explicit challenges replace the Basic one that the realm would give; the two are not combined.
  if (!fWWWAuthenticate.empty()) {
    for (const std::string& value : fWWWAuthenticate) fRawHeaders.Add("WWW-Authenticate", value);
  } else if (!fAuthRealm.empty()) {
    fRawHeaders.Add("WWW-Authenticate", "Basic realm=\"" + fAuthRealm + "\"");
  }
  for (const std::string& value : fProxyAuthenticate) fRawHeaders.Add("Proxy-Authenticate", value);
}

void THTTPResponse::WriteHeader() {
  if (fHeaderHasBeenWritten) throw EIdException("Header has already been written.");
  // Set before the block is built, so an attempt that fails further down cannot be repeated
  // either.
  fHeaderHasBeenWritten = true;
  // A realm turns the answer into a 401, whatever code was set. A short page is supplied if there
  // is no content, and the length goes back to -1 so that it is counted anew from that page.
  if (!fAuthRealm.empty()) {
    SetResponseNo(401);
    if (fContentText.empty() && !fContentStream) {
      SetContentType("text/html; charset=utf-8");
      fContentText = "<HTML><BODY><B>" + std::to_string(fResponseNo) + " " + fResponseText + "</B></BODY></HTML>";
      fContentLength = -1;
    }
  }
  if (fContentType.empty() && (!fContentText.empty() || fContentStream)) {
    fContentType = "text/html";
    if (fCharSet.empty()) fCharSet = "utf-8";
  }
  // A length already set is kept. With a transfer encoding other than "identity" none is worked
  // out, because the encoding then marks the end of the body.
  if (fContentLength < 0 && (fTransferEncoding.empty() || SameText(fTransferEncoding, "identity"))) {
    if (HasNoBody()) {
      fContentLength = 0;
    } else if (!fContentText.empty()) {
      fContentLength = static_cast<int64_t>(fContentText.size());
    } else if (fContentStream) {
      fContentLength = fContentStream->GetSize();
    } else {
      // A JSON text, as the content type says: the status as a JSON string.
      SetContentType("application/json; charset=utf-8");
      fContentText = HTTPQuotedText(std::to_string(fResponseNo) + " " + fResponseText);
      // The body's end must be known on a connection that stays open.
      fContentLength = static_cast<int64_t>(fContentText.size());
    }
  }
  if (fDate == 0) fDate = NowUTC();
  // Must come after the steps above, since they still change the type, the length and the date
  // that the fields are made from.
  SetHeaders();

  // The three digit characters below hold 0 to 999 only. 404 gives 404 / 100 = 4, 404 / 10 % 10 =
  // 0 and 404 % 10 = 4; a code of 7 would be written "007".
  if (fResponseNo < 0 || fResponseNo > 999)
    throw EIdException("The answer's header could not be written: invalid status-code");
  std::string block;
  block.reserve(512);
  block += "HTTP/1.1 ";
  block += static_cast<char>('0' + fResponseNo / 100);
  block += static_cast<char>('0' + fResponseNo / 10 % 10);
  block += static_cast<char>('0' + fResponseNo % 10);
  block += ' ';
  AppendFieldValue(block, fResponseText);
  block += "\r\n";
  for (const auto& [name, value] : fRawHeaders.Items()) AppendField(block, name, value);
  // Each cookie gets a field of its own, as Set-Cookie values cannot be joined with commas.
  for (const THTTPCookie& cookie : fCookies) AppendField(block, "Set-Cookie", cookie.ServerCookie());
  block += "\r\n";
  // The whole block goes out in one write. It bypasses WriteBytes, so fBytesWritten counts the
  // body alone.
  if (fConnection) fConnection->Write(block);
}

void THTTPResponse::WriteBytes(const void* data, size_t size) {
  if (fConnection) fConnection->Write(data, size);
  fBytesWritten += static_cast<int64_t>(size);
}

void THTTPResponse::WriteContent() {
  if (!fHeaderHasBeenWritten) WriteHeader();
  if (!HasNoBody()) {
    if (!fContentText.empty()) {
      WriteBytes(fContentText.data(), fContentText.size());
    } else if (!fContentStream) {
      const std::string text = std::to_string(fResponseNo) + " " + fResponseText;
      WriteBytes(text.data(), text.size());
    } else {
      // Sent from its beginning, whatever position the stream was left at; ServeStream, in
      // contrast, sends from the current position.
      fContentStream->SetPosition(0);
      int64_t left = fContentLength >= 0 ? fContentLength : fContentStream->GetSize();
      std::string chunk(PieceSize(left), '\0');
      while (left > 0) {
        const int64_t got = fContentStream->Read(chunk.data(), std::min<int64_t>(left, kServeChunk));
        if (got <= 0) break;
        WriteBytes(chunk.data(), static_cast<size_t>(got));
        left -= got;
      }
    }
  }
  // The content is let go once it is sent: the text is emptied and an owned stream is deleted, so
  // the caller must not use that stream afterwards.
  fContentText.clear();
  ReleaseContentStream();
}

void THTTPResponse::ServeFile(const std::string& path) {
  // Opened before the header is written, because the size goes into Content-Length. The type is
  // looked up only if none was set.
  TFileStream file(path, fmOpenRead);
  if (fContentType.empty()) SetContentType(FileMIMEType(fMIMETable, path));
  fContentLength = file.GetSize();
  WriteHeader();
  WriteBody([&](char* into, int64_t n) { return file.Read(into, n); }, path);
}

void THTTPResponse::WriteBody(const std::function<int64_t(char*, int64_t)>& read, std::string_view file) {
  if (HasNoBody()) return;
  // One buffer serves all pieces. A length of 150000 goes out as 65536, 65536 and 18928 bytes.
  std::string chunk(PieceSize(fContentLength), '\0');
  for (int64_t left = fContentLength; left > 0;) {
    const int64_t got = read(chunk.data(), std::min<int64_t>(left, kServeChunk));
    // The header has already promised fContentLength bytes, so a source that ends early cannot be
    // passed over: the client would wait for the rest or take the next answer for it.
    if (got <= 0)
      throw EReadError(file.empty() ? std::string("The stream ended before its size")
                                    : "The file \"" + std::string(file) + "\" ended before its size");
    WriteBytes(chunk.data(), static_cast<size_t>(got));
    left -= got;
  }
}

void THTTPResponse::ServeStream(TStream* stream) {
  // Only the part from the current position on is sent: a stream of 1000 bytes at position 200
  // gives a length of 800. The stream stays the caller's and is not released here.
  fContentLength = stream->GetSize() - stream->GetPosition();
  WriteHeader();
  WriteBody([&](char* into, int64_t n) { return stream->Read(into, n); }, {});
}

void THTTPResponse::SmartServeFile(THTTPRequest* request, const std::string& path) {
  // A file that cannot be served only changes the code; writing the 404 answer is left to the
  // caller.
  if (!TryServeFile(request, path)) SetResponseNo(404);
}

bool THTTPResponse::TryServeFile(THTTPRequest* request, const std::string& path, const std::string& type) {
  // Opened without waiting (a FIFO in its place would hold the thread), then checked through the
  // descriptor: one open and one status per file served.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // Closes the descriptor on each way out of the method, the exceptions from writing or reading
  // included.
  struct TClose {
    int Fd;
    ~TClose() { ::close(Fd); }
  } closing{fd};
  struct stat st {};
  // Directories, devices and pipes are refused as a missing file is, before any field of the
  // answer has changed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // Nanoseconds divided by 1e6 are milliseconds, and those divided by MSecsPerDay a part of a day:
  // 500000000 gives 500 ms.
  const TDateTime modified = UnixToDateTime(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e6 / MSecsPerDay;
  if (!type.empty()) SetContentType(type);
  TDateTime since = 0;
  // HTTP dates have whole seconds while the file's time has fractions, so equality would hardly
  // ever be met. Times up to 2000 ms apart, in either direction, count as the same: a file changed
  // at 30.6 s matches a header of 30 s.
  if (request && TryHTTPDateToDateTime(request->RawHeaders().Value("If-Modified-Since"), since) &&
      std::fabs(since - modified) * MSecsPerDay <= 2000) {
    // True here means that the answer is settled, not that it is sent: the header has not been
    // written yet, unlike after the return at the end.
    SetResponseNo(304);
    return true;
  }
  fDate = NowUTC();
  fLastModified = modified;
  if (fContentType.empty()) SetContentType(FileMIMEType(fMIMETable, path));
  // Taken from the open descriptor, so that size and content belong to the same file even if the
  // path is replaced meanwhile.
  fContentLength = st.st_size;
  WriteHeader();
  WriteBody(
      [&](char* into, int64_t n) -> int64_t {
        for (;;) {
          const ssize_t got = ::read(fd, into, static_cast<size_t>(n));
          // 0 is the end of the file and goes back to WriteBody, which raises if bytes are still
          // due. A read broken off by a signal is simply tried again.
          if (got >= 0) return got;
          if (errno != EINTR) throw EReadError("Cannot read file \"" + path + "\". " + std::strerror(errno));
        }
      },
      path);
  return true;
}

void THTTPResponse::WriteData(THTTPRequest* request) {
  TLargeData* first = fDataList && fDataList->Count() > 0 ? fDataList->Get(0) : nullptr;
  // The item's own MIME type goes first, then the one its extension gives. An empty result leaves
  // the choice to the path or to the type already set.
  auto typeOf = [&](TLargeData* item) {
    if (!item->GetFileMime().empty()) return item->GetFileMime();
    if (!item->GetFileExt().empty()) return FileMIMEType(fMIMETable, "." + item->GetFileExt());
    return std::string();
  };
  // Only the first item can be served as a file. Its path is tried first, then its stream from the
  // beginning; with neither, the answer falls through to the JSON form.
  if (first && first->GetFileServe()) {
    const std::string path = first->GetFilePath();
    if (!path.empty() && TryServeFile(request, path, typeOf(first))) return;
    if (TStream* stream = first->GetStream()) {
      if (const std::string type = typeOf(first); !type.empty()) SetContentType(type);
      stream->SetPosition(0);
      ServeStream(stream);
      return;
    }
  }
  // Clears a length left from before, so that WriteHeader counts the bytes of the text made here.
  fContentLength = -1;
  SetContentType("application/json; charset=utf-8");
  // For other codes fContentText is left alone; if it is empty, WriteHeader puts the status in as
  // a JSON string. The text is only prepared here, and WriteContent sends it.
  if (fResponseNo == 200) {
    // The answer takes the form of the request: one that came in the internal format gets its
    // results under "results", the others the plain form.
    fContentText = request && request->GetInternalFormat()
                       ? TransferToInternalJSON(fTransactionID, "results", fResults.get(), fDataList)
                       : TransferToPrettyJSON(fTransactionID, fResults.get(), fDataList);
  }
  // Counted in UTF-16 units and not in bytes: "é" counts 1 here but 2 in Content-Length. GetSize
  // returns this value only while fContentLength is below 0.
  fSize = static_cast<int32_t>(std::min<size_t>(Utf16Length(fContentText), std::numeric_limits<int32_t>::max()));
}

}  // namespace kestrova
