// Socket.Request.h - module Socket.Request: the messages of the native protocol and what they
// stand on. The process-wide request table (TRequestMappings: codes, paths, options); the
// attachments (TLargeData in a TLargeDataList: a byte stream in memory or in a temporary file);
// TTransferBase with its request (TSocketRequest) and response (TSocketResponse), which write a
// message to a TTCPConnection and read one back through the frame reader; the request-handling
// views IRequest and IResponse; ETransferError; and the two JSON renderings of a parameter list
// with its attachments (TransferToPrettyJSON, TransferToInternalJSON).
//
// Wire form of one message: a 4-byte big-endian signed byte count and that many bytes of UTF-8
// JSON, then, for each element of the JSON's "data" array in order, a 4-byte big-endian count
// and that many bytes of the attachment. Nothing else: no marker, header or terminator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Persistent.h"
#include "Common.Exception.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Set.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.h"
#include "Socket.Export.h"

namespace kestrova {

class ISessionDiagnostics;
class TParameters;
class TTCPConnection;
class TStreamingDigest;
class TTransferBase;

// ---- request mappings -------------------------------------------------------------------------

//! The options of a row of the request table.
enum TRequestMappingOption : uint8_t {
  //! HTTP only: a JSON body of the request is decoded into request parameters.
  rmoDecodeBodyToParams
};
using TRequestMappingOptions = TSet<TRequestMappingOption, uint8_t>;

//! One row of the request table: a request code, its path ("/" first; a path ending in "/*" is a
//! wildcard row) and its options.
struct KS_SOCKET_API TRequestMapping {
  int32_t ID = 0;
  std::string Name;
  TRequestMappingOptions Options;
  //! A row from its three fields.
  static TRequestMapping Create(int32_t id, std::string name, TRequestMappingOptions options = {});
};

//! What the HTTP path lookup finds: the row's code (-1 when none), its decode option and the
//! part of the path after a wildcard prefix.
struct THTTPRequestMatch {
  int32_t ID = -1;
  bool DecodeBodyToParams = false;
  std::string RequestQuery;
};

//! The process-wide request table: codes to paths and back for the native protocol, codes and
//! paths to whole rows for HTTP. Paths compare exactly (letter case counts) except the wildcard
//! prefixes of the HTTP lookup. The table is registered once, before any thread reads it, and is
//! read without locking afterwards.
class KS_SOCKET_API TRequestMappings {
public:
  TRequestMappings() = delete;

  //! Registers the rows, in order, as the whole table. A code or a path given twice raises
  //! EListError naming it, and the table stays as it was before the call.
  static void InitMappings(std::vector<TRequestMapping> rows);
  //! Empties the table.
  static void ClearMappings();
  //! The registered rows, in registration order.
  static const std::vector<TRequestMapping>& Map();

  //! The path of a code (native protocol); raises Exception "Unrecoginzed TSocketRequest.Request"
  //! for a code without a row.
  static const std::string& SocketRequest2String(int32_t code);
  //! The code of a path (native protocol, exact match); -1 for a path without a row.
  static int32_t String2SocketRequest(std::string_view path);
  //! The row of a code (HTTP); raises Exception "Unrecoginzed THTTPRequest.Request" without a row.
  static const TRequestMapping& HTTPRequest2String(int32_t code);
  //! The row of a path, exact match (HTTP); nullptr when none.
  static const TRequestMapping* String2HTTPRequest(std::string_view path);
  //! The path-and-wildcard lookup of HTTP: the exact row, else the longest wildcard row whose
  //! prefix (its path without the "*") begins the path without regard to letter case (the first
  //! registered among equally long ones), with the rest of the path as RequestQuery.
  static THTTPRequestMatch FindHTTPRequest(std::string_view path);
};

// ---- attachments ------------------------------------------------------------------------------

class TLargeDataList;

//! One attachment of a message: a byte stream, kept in memory or in a file, and what describes
//! it. Published, in this order: "type" (when the list does not store streams), "size",
//! "data" (the content, when the list stores streams and the type is not "none"), "encoded".
class KS_SOCKET_API TLargeData : public TKSCollectionItem {
  KS_PUBLISHED(TLargeData, TKSCollectionItem)
  //! An empty attachment (no stream, no file) appended to the collection.
  explicit TLargeData(TCollection* collection);
  //! Frees an owned stream and deletes the file when the item owns it.
  ~TLargeData() override;

  //! The largest attachment kept in memory when its type leaves the choice open: 256 KiB.
  static constexpr int64_t SwitchSize() { return 262144; }

  //! The content, created on first use: type "file" opens the file at the path, or creates a
  //! private temporary file when there is none; "memory" a memory stream; an empty type decides
  //! by the announced size (a file above SwitchSize); any other type has no stream (nullptr).
  TStream* GetStream();
  //! Frees an owned stream (and deletes the owned file), then holds stream without owning it.
  void SetStream(TStream* stream);
  //! Hands the stream over and forgets it: the caller owns a stream the item owned. A temporary
  //! file the item created still goes with the item; a stream already open on it keeps reading.
  TStream* DetachStream();
  //! Frees an owned stream and forgets it; the file stays.
  void CloseStream();
  //! True once the stream exists.
  bool IsStreamCreated() const noexcept { return fStream != nullptr; }
  //! The stream's size when it exists, else the announced size.
  int64_t GetStreamSize() const;
  //! The file behind the attachment: the path for type "file", or for an empty type announced
  //! above SwitchSize; else empty.
  std::string GetFilePath() const;
  //! Takes over the description and a copy of the content of another attachment (the file is
  //! not shared: the copy owns no file of the source's).
  void Assign(TPersistent* source) override;

  //! "file", "memory", "none", or empty (decided by size).
  const std::string& GetStreamType() const noexcept { return fStreamType; }
  void SetStreamType(const std::string& value) { fStreamType = value; }
  //! The size announced by the "size" key.
  int32_t GetAnnouncedSize() const noexcept { return fStreamSize; }
  void SetAnnouncedSize(int32_t value) noexcept { fStreamSize = value; }
  //! Binary content (base64 in the JSON renderings); false means UTF-8 JSON text.
  bool GetEncoded() const noexcept { return fEncoded; }
  void SetEncoded(bool value) noexcept { fEncoded = value; }
  //! The item frees the stream.
  bool GetStreamDelete() const noexcept { return fStreamDelete; }
  //! The item deletes the file at the path when the stream goes or the item is destroyed.
  bool GetFileDelete() const noexcept { return fFileDelete; }
  //! The attachment is a file to serve as the body of an HTTP answer.
  bool GetFileServe() const noexcept { return fFileServe; }
  void SetFileServe(bool value) noexcept { fFileServe = value; }
  //! The file extension, for a MIME type.
  const std::string& GetFileExt() const noexcept { return fFileExt; }
  void SetFileExt(const std::string& value) { fFileExt = value; }
  //! The MIME type of the content.
  const std::string& GetFileMime() const noexcept { return fFileMime; }
  void SetFileMime(const std::string& value) { fFileMime = value; }
  //! The SHA-256 of the content as it was received (GetHashString's form, empty for none), when
  //! the reader hashed it while it arrived (TFrameLimits::HashFileAttachments); waits for the
  //! hashing to end. nullopt otherwise.
  std::optional<std::string> ReceivedHash();

private:
  friend class TLargeDataList;
  friend class TFrameReader;

  TLargeDataList* List() const;
  bool IsTypeStored() const;
  bool IsDataStored() const;
  int32_t GetSizeProp() const;
  void SetSizeProp(int32_t value) { fStreamSize = value; }
  // The content for the "data" key: only when the list stores streams (so that a socket message
  // whose JSON holds "data" anyway cannot fill a stream its attachment bytes fill again).
  TStream* GetDataProp();
  // Frees what the item owns: the stream, then the file.
  void ReleaseStream();
  // A new private temporary file, owned (stream and file).
  TStream* CreateTemporaryFile();
  // The stream a received attachment of count bytes is read into (nullptr: it has none).
  TStream* PrepareReceive(int64_t count, int64_t memoryLimit);

  std::string fStreamType;
  TStream* fStream = nullptr;
  bool fStreamDelete = false;
  int32_t fStreamSize = 0;
  std::string fFilePath;
  bool fFileDelete = false;
  bool fFileServe = false;
  std::string fFileExt;
  std::string fFileMime;
  bool fEncoded = false;
  std::shared_ptr<TStreamingDigest> fReceivedDigest;
};

//! The attachments of a message, in order. A list that stores streams carries their content in
//! its JSON ("data" of each item: the HTTP forms); one that does not carries only "type", and
//! the content travels after the JSON (the socket messages).
class KS_SOCKET_API TLargeDataList : public TKSCollection<TLargeData> {
public:
  //! At most this many attachments are read into one list (a peer's count costs memory and the
  //! time to free the items again).
  static constexpr int32_t kMaxCount = 4096;

  explicit TLargeDataList(bool storeStream);
  ~TLargeDataList() override;

  //! True when the items' content is part of the JSON.
  bool StoreStream() const noexcept { return fStoreStream; }
  //! Appends an attachment of the type with the encoded flag: with a stream, the item holds it
  //! (owning it when deleteStream); without one and with a path, a "file" attachment of that
  //! path (deleted with the item when deleteStream); with neither, an empty item.
  TLargeData* Add(TStream* stream, bool encoded, bool deleteStream, const std::string& filePath = {},
                  const std::string& fileExt = {}, const std::string& fileMime = {}, bool fileServe = false,
                  const std::string& streamType = {});
  //! Appends an empty attachment of the type.
  TLargeData* Add(bool encoded, const std::string& streamType);
  //! The item at the index; an index past the end appends one new empty item and returns it.
  TLargeData* Get(int32_t index);
  //! The item at the index takes over the item's description and content.
  void Set(int32_t index, TLargeData* item);
  //! The sum of the sizes of all items.
  int64_t Size();
  //! Appends an item for the reader; raises EMalformedInput past kMaxCount.
  TObject* CollectionAdd() override;

private:
  bool fStoreStream;
};

// ---- secrets -----------------------------------------------------------------------------------

//! What the diagnostics hook and log lines show in place of a secret value.
inline constexpr std::string_view kMaskedSecret = "****";
//! True for the parameters whose values are secrets (passwords and login tokens): "password",
//! "PWD", "OLD_PWD", "DSPWD", "FSPWD" and "logintoken", letter case ignored.
KS_SOCKET_API bool IsSecretParameterName(std::string_view name);

// ---- request-handling views -------------------------------------------------------------------

//! The request as a request handler sees it, whatever the protocol. It does not keep the object
//! alive: it is valid while the object's creator keeps it.
class KS_SOCKET_API IRequest : public virtual IInterface {
public:
  //! The server-side transaction; 0 for none.
  virtual int64_t GetTransactionID() = 0;
  //! The request code (-1 for a path without a row).
  virtual int32_t GetRequestID() = 0;
  //! The named parameters.
  virtual TParameters* GetParams() = 0;
  //! The attachments.
  virtual TLargeDataList* GetData() = 0;
  //! The bytes the request took.
  virtual int32_t GetSize() = 0;

protected:
  ~IRequest() = default;
};

//! The answer as a request handler fills it, whatever the protocol; valid while its creator keeps it.
class KS_SOCKET_API IResponse : public virtual IInterface {
public:
  virtual int64_t GetTransactionID() = 0;
  //! The named results.
  virtual TParameters* GetResults() = 0;
  //! The attachments (created on first use).
  virtual TLargeDataList* GetData() = 0;
  virtual int32_t GetSize() = 0;

protected:
  ~IResponse() = default;
};

// ---- errors -----------------------------------------------------------------------------------

//! The error class of the transfer layer; registered by name so that its text form is raised
//! again as itself.
class KS_SOCKET_API ETransferError : public EBaseError {
public:
  using EBaseError::EBaseError;
  ~ETransferError() override;
};

//! The text form of an error's data lines as an answer carries them to a client: the same lines,
//! with the module's path cut to its file name ("Module=kestrova.common.so"), so that no path of
//! the server's file system crosses the network. The server's own log is not cut.
KS_SOCKET_API std::string ErrorAnswerText(const TStringList& data);

// ---- messages ---------------------------------------------------------------------------------

//! Limits that a received message is held to (outside input). Counts are checked against them
//! before anything is stored; content is stored as it arrives, never ahead of it.
struct TFrameLimits {
  //! The largest JSON part.
  int64_t MaxJSONSize = kMaxDocumentSize;
  //! The largest attachment kept in memory when its type says "memory"; a larger one is kept in
  //! a temporary file instead.
  int64_t MaxMemoryAttachmentSize = int64_t(64) << 20;
  //! Each attachment that goes to a file is hashed while it arrives (TLargeData::ReceivedHash).
  bool HashFileAttachments = false;
};

//! A message of the native protocol: its JSON (the published properties of the request or the
//! response) and its attachments, written to and read from a TTCPConnection. The object does not
//! count references: its creator frees it, and the views it hands out live as long.
class KS_SOCKET_API TTransferBase : public TObjectImplements {
public:
  //! A message on the connection (not owned; may be nullptr until Send or Receive); diagnostics
  //! (may be empty) receives a copy of every message sent and received.
  TTransferBase(TTCPConnection* connection, const TRef<ISessionDiagnostics>& diagnostics);
  ~TTransferBase() override;

  //! Writes the message. Raises EAssertionFailed "TCP Connection is not set" without a connection,
  //! and refuses a part too large for its 32-bit count before anything is written.
  virtual void Send();
  //! Reads one message into this object, waiting at most timeout milliseconds for each piece of
  //! data (0: without limit; the connection keeps that read time-out). The connection's errors
  //! (time-out, close) and EMalformedInput for a malformed message propagate; nothing of a
  //! partial message is kept, and no byte past the message is read. A time-out before the
  //! message's first byte leaves the connection as it was (the caller may wait again); one in
  //! the middle closes it. After EMalformedInput the stream cannot be followed either: the
  //! caller closes the connection.
  virtual void Receive(int32_t timeout);

  //! The connection Send and Receive use.
  TTCPConnection* GetTCPConnection() const noexcept { return fTCPConnection; }
  void SetTCPConnection(TTCPConnection* connection) noexcept { fTCPConnection = connection; }
  //! The "tid" key: the server-side transaction, 0 for none.
  int64_t GetTransactionID() const noexcept { return fTransactionID; }
  void SetTransactionID(int64_t value) noexcept { fTransactionID = value; }
  //! The bytes of the last Send or Receive (JSON and attachments), as 32 bits (saturating).
  int32_t GetSize() const noexcept;
  //! The same in 64 bits.
  int64_t GetTransferSize() const noexcept { return fSize; }
  //! The attachments, created on first use.
  TLargeDataList* GetData();
  //! True once the attachment list exists (then the "data" key is written).
  bool IsDataStored() const noexcept { return fDataList != nullptr; }
  //! The "time" key (UTC).
  TDateTime GetServerTime() const noexcept { return fServerTime; }
  void SetServerTime(TDateTime value) noexcept { fServerTime = value; }
  //! The "app" key: the client kind of the connection.
  const std::string& GetApp() const noexcept { return fApp; }
  void SetApp(const std::string& value) { fApp = value; }
  //! The "cid" key.
  int64_t GetClientConnectionID() const noexcept { return fClientConnectionID; }
  void SetClientConnectionID(int64_t value) noexcept { fClientConnectionID = value; }
  //! The "sid" key.
  int64_t GetServerConnectionID() const noexcept { return fServerConnectionID; }
  void SetServerConnectionID(int64_t value) noexcept { fServerConnectionID = value; }
  //! The diagnostics hook, or empty.
  const TRef<ISessionDiagnostics>& GetDiagnostics() const noexcept { return fDiagnostics; }
  //! The limits a received message is held to.
  const TFrameLimits& GetLimits() const noexcept { return fLimits; }
  void SetLimits(const TFrameLimits& limits) noexcept { fLimits = limits; }
  //! Sees each piece of a received attachment's content as the reader stores it, on the receiving
  //! thread: the attachment's index, the piece's offset in it and its bytes. Every attachment
  //! begins with a call at offset 0 (without bytes for an empty one), also when a message is
  //! received again after a failed try, so that an observer starts over there.
  using TAttachmentObserver = std::function<void(int32_t index, int64_t offset, const void* data, size_t size)>;
  void SetAttachmentObserver(TAttachmentObserver observer) { fAttachmentObserver = std::move(observer); }

protected:
  //! The named values the message carries: the request's parameters or the response's results.
  virtual TParameters* Values() = 0;
  //! The name the diagnostics hook is given: the request's path, or "response".
  virtual std::string DiagnosticsName() = 0;
  //! Empties what a message reads into this object: the values, the attachments and the keys
  //! (the time stays: only a message's own "time" replaces it).
  virtual void ResetContent();

  TTCPConnection* fTCPConnection;
  TLargeDataList* fDataList = nullptr;
  int64_t fSize = 0;
  TDateTime fServerTime = 0;
  std::string fApp;
  int64_t fTransactionID = 0;
  int64_t fClientConnectionID = 0;
  int64_t fServerConnectionID = 0;
  TRef<ISessionDiagnostics> fDiagnostics;
  TFrameLimits fLimits;
  TAttachmentObserver fAttachmentObserver;

private:
  friend class TFrameReader;
  // The text for the diagnostics hook: the pretty rendering of the values and attachments (made
  // while Diagnose holds the secrets masked).
  std::string DiagnosticsText();
  // Hands the message to the diagnostics hook: the JSON as it went or came, or, when it carries
  // a secret, as written with the secret's value masked; and the pretty text.
  void Diagnose(TStream& json, bool sent);
};

//! A request: a request code (written as its path) and named parameters. Its attachment list
//! always exists. Published, in this order: "time", "tid", "cid", "sid", "app", "request",
//! "params", "data".
class KS_SOCKET_API TSocketRequest : public TTransferBase, public IRequest {
  KS_PUBLISHED(TSocketRequest, TTransferBase)
  //! A request on the connection (see TTransferBase), without diagnostics or with them.
  explicit TSocketRequest(TTCPConnection* connection);
  TSocketRequest(TTCPConnection* connection, const TRef<ISessionDiagnostics>& diagnostics);
  ~TSocketRequest() override;

  //! Adds or replaces a named parameter (flag: a byte block becomes a byte array).
  void AddParam(const std::string& name, const Variant& value, bool flag = false);
  //! A parameter whose value is the stream's bytes.
  void AddParam(const std::string& name, TStream* stream);
  //! Removes all parameters.
  void Clear();
  //! True when the request code is 0.
  bool IsEmpty() const noexcept { return fRequest == 0; }
  //! The path of the request code; raises "Unrecoginzed TSocketRequest.Request" for a code
  //! without a row.
  std::string GetRequest() const;
  //! The request code of the path, -1 for a path without a row.
  void SetRequest(const std::string& path);
  void SetRequestID(int32_t code) noexcept { fRequest = code; }

  // IRequest
  int64_t GetTransactionID() override { return TTransferBase::GetTransactionID(); }
  int32_t GetRequestID() override { return fRequest; }
  TParameters* GetParams() override;
  TLargeDataList* GetData() override { return TTransferBase::GetData(); }
  int32_t GetSize() override { return TTransferBase::GetSize(); }

protected:
  TParameters* Values() override { return GetParams(); }
  std::string DiagnosticsName() override;
  void ResetContent() override;

private:
  int32_t fRequest = 0;
  TRef<TParameters> fParams;
};

//! A response: named results. Its attachment list is made only when asked for, so a response
//! without attachments carries no "data" key. Published, in this order: "tid", "cid", "sid",
//! "app", "time", "results", "data".
class KS_SOCKET_API TSocketResponse : public TTransferBase, public IResponse {
  KS_PUBLISHED(TSocketResponse, TTransferBase)
  //! A response on the connection (see TTransferBase), without diagnostics or with them.
  explicit TSocketResponse(TTCPConnection* connection);
  TSocketResponse(TTCPConnection* connection, const TRef<ISessionDiagnostics>& diagnostics);
  ~TSocketResponse() override;

  //! Adds or replaces a named result.
  void AddResult(const std::string& name, const Variant& value);
  //! A result whose value is the stream's bytes.
  void AddResult(const std::string& name, TStream* stream);
  //! The value of a result; raises for a result that is absent (TParameters::Value).
  Variant Result(const std::string& name);
  //! The value of a result, or the default when it is absent.
  Variant Result(const std::string& name, const Variant& defaultValue);
  //! True when there are no results.
  bool IsEmpty();

  // IResponse
  int64_t GetTransactionID() override { return TTransferBase::GetTransactionID(); }
  TParameters* GetResults() override;
  TLargeDataList* GetData() override { return TTransferBase::GetData(); }
  int32_t GetSize() override { return TTransferBase::GetSize(); }

protected:
  TParameters* Values() override { return GetResults(); }
  std::string DiagnosticsName() override { return "response"; }
  void ResetContent() override;

private:
  TRef<TParameters> fResults;
};

// ---- the frame reader -------------------------------------------------------------------------

//! Reads one message of the wire form into a request or a response from bytes as they come:
//! Feed takes bytes up to the end of the message and never past it, so a caller reading a
//! stream asks for Wanted() bytes at most (Receive does), and a caller that has bytes already
//! keeps those it did not take. Each count is checked (sign, limits, the attachment's type)
//! before anything is stored, and content is stored only as it arrives. A fault raises
//! EMalformedInput with the byte offset; the reader is then spent, and the message holds
//! whatever it read so far (Receive empties it).
class KS_SOCKET_API TFrameReader {
public:
  explicit TFrameReader(TTransferBase& target);
  TFrameReader(const TFrameReader&) = delete;
  TFrameReader& operator=(const TFrameReader&) = delete;

  //! Takes bytes of the message; the number taken (less than size only once the message is done).
  size_t Feed(const void* data, size_t size);
  //! True once the whole message is read.
  bool Done() const noexcept { return fPiece == TPiece::Done; }
  //! The bytes the current piece still needs (at least 1 until Done, then 0).
  size_t Wanted() const noexcept;
  //! The bytes taken so far.
  int64_t Offset() const noexcept { return fOffset; }
  //! The JSON part as read (complete once the attachments are being read).
  TMemoryStream& JSON() noexcept { return fJSON; }

private:
  enum class TPiece { JSONCount, JSON, AttachmentCount, Attachment, Done };
  void CountDone();
  void JSONDone();
  void NextAttachment();
  void WriteOut(bool last);
  [[noreturn]] void Malformed(const std::string& message, int64_t offset) const;

  TTransferBase& fTarget;
  TPiece fPiece = TPiece::JSONCount;
  uint8_t fCount[4] = {};
  size_t fCountHave = 0;
  int64_t fRemaining = 0;
  int64_t fOffset = 0;
  int64_t fPieceStart = 0;
  TMemoryStream fJSON;
  int32_t fAttachmentCount = 0;
  int32_t fIndex = -1;
  TStream* fStream = nullptr;
  // The attachment's file, whose write-out to the disk starts as its bytes arrive (-1: none).
  int fFile = -1;
  TStreamingDigest* fDigest = nullptr;
  int64_t fAttachmentOffset = 0;
  int64_t fWrittenOut = 0;
};

// ---- JSON renderings --------------------------------------------------------------------------

//! The parameters and attachments as readable JSON (diagnostics and the default HTTP answer):
//! "{\n", one entry per parameter ("  \"name\": value", separated by ",\n"), a non-zero
//! transaction id as the entry "transactionId" (in the place of a parameter of that name, else
//! after the parameters; the list itself is left as it is), the attachments as "  \"data\": "
//! (base64 text for encoded ones, the UTF-8 JSON text as it is otherwise, null for none; several
//! inside "[ " and " ]"), and "\n}". Names and texts are escaped as the JSON form escapes them.
KS_SOCKET_API std::string TransferToPrettyJSON(int64_t transactionID, TParameters* parameters,
                                               TLargeDataList* attachments);
//! The parameters and attachments in the internal JSON form of HTTP answers: the transaction id
//! (when not 0), the UTC time now, and under name (escaped as the JSON form escapes it) an array
//! of the parameter objects as the list's JSON form writes them followed, when there are
//! attachments, by {"name":"data","value":...} with their base64 content.
KS_SOCKET_API std::string TransferToInternalJSON(int64_t transactionID, const std::string& name,
                                                 TParameters* parameters, TLargeDataList* attachments);

}  // namespace kestrova
