// Socket.Request.HTTP.h - module Socket.Request, its HTTP half: one HTTP request and its answer
// seen through the views the request handler knows from the native protocol. THTTPRequest turns
// the URL and the body into a request code, a transaction id and named parameters; THTTPResponse
// turns the handler's results and attachments into a JSON answer, a file or a stream and writes
// the HTTP/1.1 status line, the headers and the body to the connection. Both carry the parsed
// request information and the response header fields themselves (THTTPHeaders, THTTPCookie).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.Rtl.DateTime.h"
#include "Socket.Request.h"

namespace kestrova {

class TMIMETable;
class TMemoryStream;

//! The request methods as the request information classifies them.
enum THTTPCommandType : uint8_t { hcUnknown, hcHEAD, hcGET, hcPOST, hcDELETE, hcPUT, hcTRACE, hcOPTION, hcPATCH };

//! The kind of a method name (letter case ignored); hcUnknown for any other.
KS_SOCKET_API THTTPCommandType HTTPCommandTypeOf(std::string_view method);

//! Header fields in the order they came or were set; names compare without regard to letter case.
class KS_SOCKET_API THTTPHeaders {
public:
  //! Appends a field (a name may occur more than once).
  void Add(std::string name, std::string value);
  //! Replaces every field of the name by one field with the value (appended when there was none).
  void Set(const std::string& name, std::string value);
  //! Removes every field of the name.
  void Remove(std::string_view name);
  //! True when a field of the name is present.
  bool Has(std::string_view name) const;
  //! The value of the first field of the name, or empty.
  std::string Value(std::string_view name) const;
  //! The values of every field of the name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  //! The fields, in order.
  const std::vector<std::pair<std::string, std::string>>& Items() const noexcept { return fItems; }
  int32_t Count() const noexcept { return static_cast<int32_t>(fItems.size()); }
  void Clear() noexcept { fItems.clear(); }

private:
  std::vector<std::pair<std::string, std::string>> fItems;
};

//! A cookie the server sets, written in its "Set-Cookie" form.
struct KS_SOCKET_API THTTPCookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  //! "Lax", "Strict", "None" or empty (attribute left out).
  std::string SameSite;
  bool HttpOnly = false;
  bool Secure = false;
  //! The value of the "Set-Cookie" field: name=value followed by the attributes that are set.
  std::string ServerCookie() const;
};

//! One name=value entry of a query string or a form body, both URL-decoded.
struct THTTPParam {
  std::string Name;
  std::string Value;
  //! False for an entry without "=" (a parameter without value).
  bool HasValue = true;
};

//! Decodes %XX sequences (and "+" as a blank when plusIsBlank); a "%" not followed by two
//! hexadecimal digits stays as it is.
KS_SOCKET_API std::string URLDecode(std::string_view text, bool plusIsBlank);
//! Percent-encodes every byte of a path that is not unreserved, "/" or a sub-delimiter safe in a
//! path, so that the result is a valid path of a URL.
KS_SOCKET_API std::string URLEncodePath(std::string_view path);
//! The entries of a URL-encoded text ("a=1&b&c=%20"), decoded; empty entries are left out.
KS_SOCKET_API std::vector<THTTPParam> DecodeURLParams(std::string_view text);
//! The date as an HTTP date in GMT ("Sun, 06 Nov 1994 08:49:37 GMT"); the argument is UTC.
KS_SOCKET_API std::string DateTimeToHTTPDate(TDateTime utc);
//! Reads an HTTP date (the IMF form, the obsolete RFC 850 form or the asctime form) as UTC;
//! false for a text that is none of them.
KS_SOCKET_API bool TryHTTPDateToDateTime(std::string_view text, TDateTime& utc);
//! The reason phrase of a status code, "Unknown Response Code" for one without.
KS_SOCKET_API std::string HTTPReasonPhrase(int32_t code);
//! The text as a JSON string literal (quotes and escapes; bytes that are no UTF-8 become U+FFFD):
//! the form in which texts from a request or an error go into an answer.
KS_SOCKET_API std::string HTTPQuotedText(std::string_view text);

// ---- the request ------------------------------------------------------------------------------

//! One HTTP request: what the connection delivered (request line, headers, cookies, body, URL
//! and form parameters) and, for the request handler, its code, transaction id, parameters and
//! attachments. Does not count references: the server frees it after the answer. Published (the
//! keys of the internal body format): "tid", "cid", "sid", "time", "params", "data".
class KS_SOCKET_API THTTPRequest : public TObjectImplements, public IRequest {
  KS_PUBLISHED(THTTPRequest, TObjectImplements)
  //! A request that arrived on the connection (not owned; may be nullptr in tests).
  explicit THTTPRequest(TTCPConnection* connection);
  ~THTTPRequest() override;

  // ---- request information (set by the HTTP interface while it reads the request) ----
  void SetVersion(const std::string& text, int32_t major, int32_t minor);
  const std::string& GetVersion() const noexcept { return fVersion; }
  int32_t GetVersionMajor() const noexcept { return fVersionMajor; }
  int32_t GetVersionMinor() const noexcept { return fVersionMinor; }
  //! The request line as it came.
  void SetRawHTTPCommand(const std::string& value) { fRawHTTPCommand = value; }
  const std::string& GetRawHTTPCommand() const noexcept { return fRawHTTPCommand; }
  //! The client's address (the peer, or the forwarding proxy's client).
  void SetRemoteIP(const std::string& value) { fRemoteIP = value; }
  const std::string& GetRemoteIP() const noexcept { return fRemoteIP; }
  //! The method, upper case ("GET").
  void SetCommand(const std::string& value) { fCommand = value; }
  const std::string& GetCommand() const noexcept { return fCommand; }
  void SetCommandType(THTTPCommandType value) noexcept { fCommandType = value; }
  THTTPCommandType GetCommandType() const noexcept { return fCommandType; }
  //! The request target before "?".
  void SetURI(const std::string& value) { fURI = value; }
  const std::string& GetURI() const noexcept { return fURI; }
  void SetAuthExists(bool value) noexcept { fAuthExists = value; }
  bool GetAuthExists() const noexcept { return fAuthExists; }
  void SetAuthUsername(const std::string& value) { fAuthUsername = value; }
  const std::string& GetAuthUsername() const noexcept { return fAuthUsername; }
  void SetAuthPassword(const std::string& value) { fAuthPassword = value; }
  const std::string& GetAuthPassword() const noexcept { return fAuthPassword; }
  //! The query text (after "?", still encoded).
  void SetQueryParams(const std::string& value) { fQueryParams = value; }
  const std::string& GetQueryParams() const noexcept { return fQueryParams; }
  void SetHost(const std::string& value) { fHost = value; }
  const std::string& GetHost() const noexcept { return fHost; }
  //! The form body as text (one character per byte).
  void SetFormParams(const std::string& value) { fFormParams = value; }
  const std::string& GetFormParams() const noexcept { return fFormParams; }
  //! The parameter text that DecodeAndSetParams decoded.
  void SetUnparsedParams(const std::string& value) { fUnparsedParams = value; }
  const std::string& GetUnparsedParams() const noexcept { return fUnparsedParams; }
  //! Stores the decoded path and looks its request code up (SetRequest).
  void SetDocument(const std::string& path);
  const std::string& GetDocument() const noexcept { return fDocument; }
  //! The header fields.
  THTTPHeaders& RawHeaders() noexcept { return fRawHeaders; }
  //! The content type as it came (with its parameters), and its charset parameter.
  void SetContentType(const std::string& value);
  const std::string& GetContentType() const noexcept { return fContentType; }
  //! The content type without its parameters.
  std::string GetMediaType() const;
  //! The cookies of the "Cookie" fields, in order.
  std::vector<std::pair<std::string, std::string>>& Cookies() noexcept { return fCookies; }
  //! Reads every "Cookie" field into Cookies.
  void ReadCookiesFromRequestHeader();
  //! The body; nullptr when the request has none.
  TMemoryStream* GetPostStream() const noexcept { return fPostStream; }
  //! Takes the body over (nullptr frees it).
  void SetPostStream(TMemoryStream* stream);
  //! The decoded URL and form parameters.
  std::vector<THTTPParam>& Params() noexcept { return fDecodedParams; }
  //! Decodes URL-encoded text into Params (and remembers it as the unparsed parameters).
  void DecodeAndSetParams(const std::string& text);

  // ---- the request handler's view ----
  //! The path-and-wildcard lookup of the request table: code, decode option and the path's remainder.
  void SetRequest(const std::string& path);
  //! The path of the request code's row; raises "Unrecoginzed THTTPRequest.Request" without one.
  std::string GetRequest() const;
  //! The part of the path after a wildcard row's prefix.
  const std::string& GetRequestQuery() const noexcept { return fRequestQuery; }
  void SetRequestID(int32_t code) noexcept { fRequest = code; }
  //! Moves the body (a JSON object, when the row asks for it) and the URL and form parameters
  //! into the request's parameters; body parameters win over URL parameters of the same name.
  //! A JSON body that does not parse, is not an object or holds a value that the parameters (or
  //! the request, in the internal format) cannot take raises EMalformedInput, and the request
  //! keeps nothing of it.
  void ReadData();
  //! The languages of "Accept-Language", best first, joined by ",".
  std::string GetAcceptLanguages() const;
  //! True when the body came in the internal format.
  bool GetInternalFormat() const noexcept { return fInternalFormat; }
  bool GetDecodeBodyToParams() const noexcept { return fDecodeBodyToParams; }
  void SetTransactionID(int64_t value) noexcept { fTransactionID = value; }
  int64_t GetClientConnectionID() const noexcept { return fClientConnectionID; }
  int64_t GetServerConnectionID() const noexcept { return fServerConnectionID; }
  TDateTime GetServerTime() const noexcept { return fServerTime; }
  void SetServerTime(TDateTime value) noexcept { fServerTime = value; }
  //! True once the attachment list exists.
  bool IsDataStored() const noexcept { return fDataList != nullptr; }
  TTCPConnection* GetConnection() const noexcept { return fConnection; }

  // IRequest
  int64_t GetTransactionID() override { return fTransactionID; }
  int32_t GetRequestID() override { return fRequest; }
  TParameters* GetParams() override;
  TLargeDataList* GetData() override { return fDataList; }
  //! The body's size plus the bytes waiting unread on the connection.
  int32_t GetSize() override;

private:
  void DecodeJSONBody();
  void SetServerTimeProp(TDateTime value);

  TTCPConnection* fConnection;
  std::string fVersion;
  int32_t fVersionMajor = -1;
  int32_t fVersionMinor = -1;
  std::string fRawHTTPCommand;
  std::string fRemoteIP;
  std::string fCommand;
  THTTPCommandType fCommandType = hcUnknown;
  std::string fURI;
  std::string fDocument;
  bool fAuthExists = false;
  std::string fAuthUsername;
  std::string fAuthPassword;
  std::string fQueryParams;
  std::string fHost;
  std::string fFormParams;
  std::string fUnparsedParams;
  std::string fContentType;
  std::string fCharSet;
  THTTPHeaders fRawHeaders;
  std::vector<std::pair<std::string, std::string>> fCookies;
  TMemoryStream* fPostStream = nullptr;
  std::vector<THTTPParam> fDecodedParams;

  int32_t fRequest = -1;
  std::string fRequestQuery;
  TRef<TParameters> fParams;
  TLargeDataList* fDataList;
  int64_t fTransactionID = 0;
  int64_t fClientConnectionID = 0;
  int64_t fServerConnectionID = 0;
  TDateTime fServerTime = 0;
  bool fInternalFormat = false;
  bool fDecodeBodyToParams = true;
};

// ---- the answer -------------------------------------------------------------------------------

//! The answer to one HTTP request: status, header fields, cookies and a body (text, a stream or a
//! file), and, for the request handler, results and attachments. Does not count references.
class KS_SOCKET_API THTTPResponse : public TObjectImplements, public IResponse {
public:
  //! An answer of status 200 on the connection (not owned) to the request (not owned), with the
  //! MIME table (not owned; may be nullptr) for the types of files.
  THTTPResponse(TTCPConnection* connection, THTTPRequest* request, const TMIMETable* mimeTable);
  ~THTTPResponse() override;

  //! The status code and its reason phrase; 404 also closes the connection after the answer.
  void SetResponseNo(int32_t code);
  int32_t GetResponseNo() const noexcept { return fResponseNo; }
  const std::string& GetResponseText() const noexcept { return fResponseText; }
  //! The "Connection" field becomes "close" or "keep-alive".
  void SetCloseConnection(bool value);
  bool GetCloseConnection() const noexcept { return fCloseConnection; }
  //! Replaces the cookies sent with "Set-Cookie".
  void SetCookies(const std::vector<THTTPCookie>& cookies) { fCookies = cookies; }
  void AddCookie(THTTPCookie cookie) { fCookies.push_back(std::move(cookie)); }
  const std::vector<THTTPCookie>& GetCookies() const noexcept { return fCookies; }
  //! Status 302 to the URL.
  void Redirect(const std::string& url);
  //! The content type; a charset parameter goes into the charset.
  void SetContentType(const std::string& value);
  const std::string& GetContentType() const noexcept { return fContentType; }
  void SetCharSet(const std::string& value) { fCharSet = value; }
  const std::string& GetCharSet() const noexcept { return fCharSet; }
  //! The body's length in bytes; -1 when not known yet.
  void SetContentLength(int64_t value) noexcept { fContentLength = value; }
  int64_t GetContentLength() const noexcept { return fContentLength; }
  void SetContentText(const std::string& value) { fContentText = value; }
  const std::string& GetContentText() const noexcept { return fContentText; }
  //! The body from a stream, freed with the answer when freeStream.
  void SetContentStream(TStream* stream, bool freeStream = true);
  TStream* GetContentStream() const noexcept { return fContentStream; }
  //! Frees the content stream when the answer owns it, else forgets it.
  void ReleaseContentStream();
  //! A realm turns the answer into a 401 with a Basic challenge.
  void SetAuthRealm(const std::string& value) { fAuthRealm = value; }
  //! The server name of the "Server" field.
  void SetServer(const std::string& value) { fServer = value; }
  const std::string& GetServer() const noexcept { return fServer; }
  void SetLocation(const std::string& value) { fLocation = value; }
  const std::string& GetLocation() const noexcept { return fLocation; }
  //! The modification time (UTC) of the content; 0 for none.
  void SetLastModified(TDateTime utc) noexcept { fLastModified = utc; }
  //! The date of the answer (UTC); 0 until the header is written.
  void SetDate(TDateTime utc) noexcept { fDate = utc; }
  void SetTransferEncoding(const std::string& value) { fTransferEncoding = value; }
  //! Extra header fields of the answer.
  THTTPHeaders& CustomHeaders() noexcept { return fCustomHeaders; }
  //! One "WWW-Authenticate" field per entry.
  std::vector<std::string>& WWWAuthenticate() noexcept { return fWWWAuthenticate; }
  //! One "Proxy-Authenticate" field per entry.
  std::vector<std::string>& ProxyAuthenticate() noexcept { return fProxyAuthenticate; }
  //! The header fields as they will be written (after SetHeaders).
  const THTTPHeaders& RawHeaders() const noexcept { return fRawHeaders; }
  //! Fills the header fields from the answer's settings.
  void SetHeaders();
  bool HeaderHasBeenWritten() const noexcept { return fHeaderHasBeenWritten; }

  //! Writes the status line and the header; a second call raises.
  void WriteHeader();
  //! Writes the header when it is not out yet, then the body (none for HEAD and for 1xx, 204, 304).
  void WriteContent();
  //! Sends the file as the body, in pieces (the type from the MIME table when none is set).
  void ServeFile(const std::string& path);
  //! Sends the stream from its position to its end as the body, in pieces.
  void ServeStream(TStream* stream);
  //! A missing file answers 404, a file not changed since "If-Modified-Since" answers 304,
  //! otherwise the file is served with its modification time.
  void SmartServeFile(THTTPRequest* request, const std::string& path);
  //! SmartServeFile for a path that is a regular file, opened once; false, with nothing set or
  //! written, for one that is not. type: the content type to give the file (empty: by its name).
  bool TryServeFile(THTTPRequest* request, const std::string& path, const std::string& type = {});
  //! Serves the first attachment when it is marked to be served, else prepares the JSON answer.
  void WriteData(THTTPRequest* request);

  void SetTransactionID(int64_t value) noexcept { fTransactionID = value; }
  void SetClientConnectionID(int64_t value) noexcept { fClientConnectionID = value; }
  void SetServerConnectionID(int64_t value) noexcept { fServerConnectionID = value; }
  int64_t GetClientConnectionID() const noexcept { return fClientConnectionID; }
  int64_t GetServerConnectionID() const noexcept { return fServerConnectionID; }
  void SetServerTime(TDateTime value) noexcept { fServerTime = value; }
  TDateTime GetServerTime() const noexcept { return fServerTime; }
  bool IsDataStored() const noexcept { return fDataList != nullptr; }
  //! The bytes of the body written so far (header excluded).
  int64_t GetBytesWritten() const noexcept { return fBytesWritten; }

  // IResponse
  int64_t GetTransactionID() override { return fTransactionID; }
  TParameters* GetResults() override;
  TLargeDataList* GetData() override;
  //! The content length when known, else the length of the JSON answer.
  int32_t GetSize() override;

private:
  bool HasNoBody() const;
  void WriteBytes(const void* data, size_t size);
  //! After the header: fContentLength bytes taken from read (which gives 0 at the end) unless
  //! the answer has no body; an end before them raises, naming the file (empty: a stream).
  void WriteBody(const std::function<int64_t(char*, int64_t)>& read, std::string_view file);

  TTCPConnection* fConnection;
  THTTPRequest* fRequestInfo;
  const TMIMETable* fMIMETable;
  int64_t fTransactionID = 0;
  int64_t fClientConnectionID = 0;
  int64_t fServerConnectionID = 0;
  TRef<TParameters> fResults;
  TLargeDataList* fDataList = nullptr;
  TDateTime fServerTime = 0;
  int32_t fResponseNo = 200;
  std::string fResponseText;
  std::vector<THTTPCookie> fCookies;
  TStream* fContentStream = nullptr;
  bool fFreeContentStream = true;
  std::string fContentText;
  std::string fContentType;
  std::string fCharSet;
  int64_t fContentLength = -1;
  bool fCloseConnection = false;
  std::string fConnectionField;
  bool fHeaderHasBeenWritten = false;
  std::string fAuthRealm;
  std::string fServer = "Kestrova";
  std::string fLocation;
  TDateTime fLastModified = 0;
  TDateTime fDate = 0;
  std::string fTransferEncoding;
  THTTPHeaders fCustomHeaders;
  THTTPHeaders fRawHeaders;
  std::vector<std::string> fWWWAuthenticate;
  std::vector<std::string> fProxyAuthenticate;
  int32_t fSize = 0;
  int64_t fBytesWritten = 0;
};

}  // namespace kestrova
