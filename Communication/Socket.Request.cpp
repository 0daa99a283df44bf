// Socket.Request.cpp - the request table, attachments, the messages with their frame reader and
// the JSON renderings.
#include "Socket.Request.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_map>
#include <utility>

#include "Common.Environment.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Serialization.JSON.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Socket.TCPConnection.h"

namespace kestrova {

namespace {

// The options of the renderings' values and parameter lists.
constexpr TSerializationOptions kRenderingOptions = kJSONTextOptions | soSimpleVariant;
// What one write of an attachment's content carries at most.
constexpr size_t kCopyChunk = 65536;
// One read of an attachment's stream while it is sent.
constexpr int64_t kSendChunk = int64_t(1) << 20;
// A received file's bytes are handed to the disk's write-out every this many.
constexpr int64_t kWriteOutPiece = int64_t(8) << 20;
constexpr int64_t kMaxCount32 = std::numeric_limits<int32_t>::max();

// ---- the request table ------------------------------------------------------------------------

struct TMappingTable {
  std::vector<TRequestMapping> Map;
  std::unordered_map<int32_t, size_t> ByCode;
  std::unordered_map<std::string, size_t> ByPath;
};

TMappingTable& Table() {
  static TMappingTable table;
  return table;
}

bool IsWildcard(const std::string& path) { return path.ends_with("/*"); }

// ---- bytes on the wire ------------------------------------------------------------------------

void PutCount(uint8_t* out, int64_t count) {
  const auto v = static_cast<uint32_t>(count);
  out[0] = static_cast<uint8_t>(v >> 24);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[2] = static_cast<uint8_t>(v >> 8);
  out[3] = static_cast<uint8_t>(v);
}

int32_t GetCount(const uint8_t* in) {
  const uint32_t v = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | uint32_t(in[3]);
  return static_cast<int32_t>(v);
}

void WriteCount(TTCPConnection& connection, int64_t count) {
  uint8_t bytes[4];
  PutCount(bytes, count);
  connection.Write(bytes, 4);
}

// The per-program temporary directory, made again when it went missing. It is private to the
// user or no file goes into it: a link or another user's directory is refused, a looser mode of
// the user's own is closed to others first.
void EnsureTemporaryDir() {
  const std::string dir = Environment().TemporaryDir();
  if (!EnsurePrivateDir(dir))
    throw EFCreateError("The temporary directory \"" + dir + "\" cannot be made private to this user");
}

// The whole content of an attachment (empty without a stream); the stream is left at its start.
std::string AttachmentContent(TLargeData* item) {
  TStream* stream = item->GetStream();
  if (!stream) return {};
  std::string bytes = stream->ReadAll();
  stream->SetPosition(0);
  return bytes;
}

// A key or a text as a JSON string in the JSON form's own escapes: quotation marks, backslashes
// and control characters escaped, every other character as it stands (a text that is no UTF-8
// in the compact form, where each byte that is none becomes U+FFFD).
std::string JSONString(const std::string& text) {
  const bool utf8 = FindInvalidUtf8(text) == std::string::npos;
  return VariantToString(Variant(text), utf8 ? kRenderingOptions | soPrettyJSON : kRenderingOptions);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Request mappings

TRequestMapping TRequestMapping::Create(int32_t id, std::string name, TRequestMappingOptions options) {
  TRequestMapping row;
  row.ID = id;
  row.Name = std::move(name);
  row.Options = options;
  return row;
}

void TRequestMappings::InitMappings(std::vector<TRequestMapping> rows) {
  TMappingTable table;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!table.ByCode.emplace(rows[i].ID, i).second)
      throw EListError("Duplicates not allowed: the request code " + std::to_string(rows[i].ID) + " is registered twice");
    if (!table.ByPath.emplace(rows[i].Name, i).second)
      throw EListError("Duplicates not allowed: the request path \"" + rows[i].Name + "\" is registered twice");
  }
  table.Map = std::move(rows);
  Table() = std::move(table);
}

void TRequestMappings::ClearMappings() { Table() = TMappingTable(); }

const std::vector<TRequestMapping>& TRequestMappings::Map() { return Table().Map; }

const std::string& TRequestMappings::SocketRequest2String(int32_t code) {
  const TMappingTable& table = Table();
  auto it = table.ByCode.find(code);
  if (it == table.ByCode.end()) throw Exception("Unrecoginzed TSocketRequest.Request");
  return table.Map[it->second].Name;
}

int32_t TRequestMappings::String2SocketRequest(std::string_view path) {
  const TMappingTable& table = Table();
  auto it = table.ByPath.find(std::string(path));
  return it == table.ByPath.end() ? -1 : table.Map[it->second].ID;
}

const TRequestMapping& TRequestMappings::HTTPRequest2String(int32_t code) {
  const TMappingTable& table = Table();
  auto it = table.ByCode.find(code);
  if (it == table.ByCode.end()) throw Exception("Unrecoginzed THTTPRequest.Request");
  return table.Map[it->second];
}

const TRequestMapping* TRequestMappings::String2HTTPRequest(std::string_view path) {
  const TMappingTable& table = Table();
  auto it = table.ByPath.find(std::string(path));
  return it == table.ByPath.end() ? nullptr : &table.Map[it->second];
}

THTTPRequestMatch TRequestMappings::FindHTTPRequest(std::string_view path) {
  THTTPRequestMatch match;
  if (const TRequestMapping* row = String2HTTPRequest(path)) {
    match.ID = row->ID;
    match.DecodeBodyToParams = row->Options.Contains(rmoDecodeBodyToParams);
    return match;
  }
  const TRequestMapping* best = nullptr;
  for (const TRequestMapping& row : Table().Map) {
    if (!IsWildcard(row.Name)) continue;
    const std::string_view prefix = std::string_view(row.Name).substr(0, row.Name.size() - 1);
    if (path.size() < prefix.size() || !SameText(path.substr(0, prefix.size()), prefix)) continue;
    // A later row of the same length does not replace an earlier one.
    if (!best || row.Name.size() > best->Name.size()) best = &row;
  }
  if (!best) return match;
  match.ID = best->ID;
  match.DecodeBodyToParams = best->Options.Contains(rmoDecodeBodyToParams);
  match.RequestQuery = std::string(path.substr(best->Name.size() - 1));
  return match;
}

// ---------------------------------------------------------------------------------------------
// Attachments

KS_PUBLISH(TLargeData, p) {
  p.Prop("type", &TLargeData::fStreamType).Stored(&TLargeData::IsTypeStored);
  p.Prop("size", &TLargeData::GetSizeProp, &TLargeData::SetSizeProp).KeepEmpty();
  p.Prop("data", &TLargeData::GetDataProp).Stored(&TLargeData::IsDataStored);
  p.Prop("encoded", &TLargeData::fEncoded).KeepEmpty();
}

TLargeData::TLargeData(TCollection* collection) : TKSCollectionItem(collection) {}

TLargeData::~TLargeData() { ReleaseStream(); }

TLargeDataList* TLargeData::List() const { return dynamic_cast<TLargeDataList*>(Collection()); }

bool TLargeData::IsTypeStored() const {
  const TLargeDataList* list = List();
  return !list || !list->StoreStream();
}

bool TLargeData::IsDataStored() const {
  const TLargeDataList* list = List();
  return list && list->StoreStream() && fStreamType != "none";
}

int32_t TLargeData::GetSizeProp() const {
  return static_cast<int32_t>(std::min<int64_t>(GetStreamSize(), kMaxCount32));
}

TStream* TLargeData::GetDataProp() { return IsDataStored() ? GetStream() : nullptr; }

void TLargeData::ReleaseStream() {
  if (fStreamDelete) delete fStream;
  fStream = nullptr;
  fStreamDelete = false;
  if (fFileDelete && !fFilePath.empty()) {
    ::unlink(fFilePath.c_str());
    fFilePath.clear();
  }
  fFileDelete = false;
}

TStream* TLargeData::CreateTemporaryFile() {
  EnsureTemporaryDir();
  const std::string path = TemporaryFile();
  // Created exclusively and readable by this user alone: nobody can prepare or read it.
  auto stream = std::make_unique<TFileStream>(path, fmCreate | fmExclusivePrivate);
  fFilePath = path;
  fFileDelete = true;
  fStream = stream.release();
  fStreamDelete = true;
  return fStream;
}

TStream* TLargeData::GetStream() {
  if (fStream) return fStream;
  if (fStreamType == "file") {
    if (fFilePath.empty()) return CreateTemporaryFile();
    fStream = new TFileStream(fFilePath, fmOpenRead);
    fStreamDelete = true;
    return fStream;
  }
  if (fStreamType == "memory") {
    fStream = new TMemoryStream();
    fStreamDelete = true;
    fFileDelete = false;
    return fStream;
  }
  if (!fStreamType.empty()) return nullptr;
  if (fStreamSize > SwitchSize()) return CreateTemporaryFile();
  fStream = new TMemoryStream();
  fStreamDelete = true;
  return fStream;
}

TStream* TLargeData::PrepareReceive(int64_t count, int64_t memoryLimit) {
  ReleaseStream();
  fFilePath.clear();
  fReceivedDigest.reset();
  if (fStreamType.empty()) {
    // The announced size or the one on the wire, whichever is larger, picks memory or file: a
    // peer cannot put more than SwitchSize into memory by announcing less.
    fStreamSize = static_cast<int32_t>(std::max<int64_t>(fStreamSize, count));
    return GetStream();
  }
  if (fStreamType == "memory" && count > memoryLimit) return CreateTemporaryFile();
  return GetStream();
}

void TLargeData::SetStream(TStream* stream) {
  ReleaseStream();
  fStream = stream;
}

TStream* TLargeData::DetachStream() {
  TStream* stream = fStream;
  fStream = nullptr;
  fStreamDelete = false;
  return stream;
}

void TLargeData::CloseStream() {
  if (fStreamDelete) delete fStream;
  fStream = nullptr;
  fStreamDelete = false;
}

std::optional<std::string> TLargeData::ReceivedHash() {
  if (!fReceivedDigest) return std::nullopt;
  return fReceivedDigest->Text();
}

int64_t TLargeData::GetStreamSize() const { return fStream ? fStream->GetSize() : fStreamSize; }

std::string TLargeData::GetFilePath() const {
  if (fStreamType == "file") return fFilePath;
  if (fStreamType.empty() && fStreamSize > SwitchSize()) return fFilePath;
  return {};
}

void TLargeData::Assign(TPersistent* source) {
  auto* src = dynamic_cast<TLargeData*>(source);
  if (!src) {
    TKSCollectionItem::Assign(source);
    return;
  }
  if (src == this) return;
  ReleaseStream();
  fFilePath.clear();
  fStreamType = src->fStreamType;
  fEncoded = src->fEncoded;
  fFileExt = src->fFileExt;
  fFileMime = src->fFileMime;
  fFileServe = src->fFileServe;
  fStreamSize = src->GetSizeProp();
  const bool hasContent = src->IsStreamCreated() || (src->fStreamType == "file" && !src->fFilePath.empty());
  TStream* from = hasContent ? src->GetStream() : nullptr;
  if (!from) return;
  TStream* to = fStreamType == "file" ? CreateTemporaryFile() : GetStream();
  if (!to) return;
  to->CopyFrom(*from, 0);
  from->SetPosition(0);
  to->SetPosition(0);
}

TLargeDataList::TLargeDataList(bool storeStream) : fStoreStream(storeStream) {}

TLargeDataList::~TLargeDataList() = default;

TLargeData* TLargeDataList::Add(TStream* stream, bool encoded, bool deleteStream, const std::string& filePath,
                                const std::string& fileExt, const std::string& fileMime, bool fileServe,
                                const std::string& streamType) {
  TLargeData* item = TKSCollection<TLargeData>::Add();
  item->fStreamType = streamType;
  item->fEncoded = encoded;
  item->fFileExt = fileExt;
  item->fFileMime = fileMime;
  item->fFileServe = fileServe;
  if (stream) {
    item->SetStream(stream);
    item->fStreamDelete = deleteStream;
    item->fFileDelete = false;
    item->fFilePath = filePath;
  } else if (!filePath.empty()) {
    item->fStreamType = "file";
    item->fFilePath = filePath;
    item->fFileDelete = deleteStream;
  }
  return item;
}

TLargeData* TLargeDataList::Add(bool encoded, const std::string& streamType) {
  return Add(nullptr, encoded, false, {}, {}, {}, false, streamType);
}

TLargeData* TLargeDataList::Get(int32_t index) {
  if (index >= 0 && index < Count()) return TKSCollection<TLargeData>::Get(index);
  if (index < 0) throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return TKSCollection<TLargeData>::Add();
}

void TLargeDataList::Set(int32_t index, TLargeData* item) { Get(index)->Assign(item); }

int64_t TLargeDataList::Size() {
  int64_t total = 0;
  for (int32_t i = 0; i < Count(); ++i) total += TKSCollection<TLargeData>::Get(i)->GetStreamSize();
  return total;
}

TObject* TLargeDataList::CollectionAdd() {
  if (Count() >= kMaxCount)
    throw EMalformedInput("A message carries at most " + std::to_string(kMaxCount) + " attachments");
  return TKSCollection<TLargeData>::Add();
}

// ---------------------------------------------------------------------------------------------
// Errors

ETransferError::~ETransferError() = default;

std::string ErrorAnswerText(const TStringList& data) {
  constexpr std::string_view kModule = "Module=";
  TStringList cut(data);
  for (int i = 0; i < cut.Count(); ++i) {
    const std::string& line = cut[i];
    if (line.compare(0, kModule.size(), kModule) != 0) continue;
    const size_t slash = line.rfind('/');
    if (slash != std::string::npos && slash >= kModule.size())
      cut.Put(i, std::string(kModule) + line.substr(slash + 1));
  }
  return cut.Text();
}

namespace {
[[maybe_unused]] const bool kTransferErrorRegistered = [] {
  EBaseError::RegisterException<ETransferError>();
  return true;
}();
}  // namespace

// ---------------------------------------------------------------------------------------------
// Messages

TTransferBase::TTransferBase(TTCPConnection* connection, const TRef<ISessionDiagnostics>& diagnostics)
    : fTCPConnection(connection), fDiagnostics(diagnostics) {}

TTransferBase::~TTransferBase() { delete fDataList; }

TLargeDataList* TTransferBase::GetData() {
  if (!fDataList) fDataList = new TLargeDataList(false);
  return fDataList;
}

int32_t TTransferBase::GetSize() const noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(fSize, 0, kMaxCount32));
}

void TTransferBase::ResetContent() {
  if (TParameters* values = Values()) values->Clear();
  fTransactionID = 0;
  fClientConnectionID = 0;
  fServerConnectionID = 0;
  fApp.clear();
}

bool IsSecretParameterName(std::string_view name) {
  for (std::string_view secret : {"password", "PWD", "OLD_PWD", "DSPWD", "FSPWD", "logintoken"})
    if (SameText(name, secret)) return true;
  return false;
}

std::string TTransferBase::DiagnosticsText() { return TransferToPrettyJSON(fTransactionID, Values(), fDataList); }

void TTransferBase::Diagnose(TStream& json, bool sent) {
  // A message that carries a secret is shown as written with the secret's value masked; the
  // values are put back at once (the message belongs to one thread while it is sent or read).
  std::vector<std::pair<int32_t, Variant>> secrets;
  TParameters* values = Values();
  for (int32_t i = 0; values && i < values->Count(); ++i)
    if (IsSecretParameterName(values->Parameter(i)->IParameter_GetName()))
      secrets.emplace_back(i, std::exchange(*values->PValue(i), Variant(std::string(kMaskedSecret))));
  auto restore = [&] {
    for (auto& [index, value] : secrets) *values->PValue(index) = std::move(value);
  };
  TMemoryStream masked;
  std::string pretty;
  try {
    if (!secrets.empty()) ObjectToStream(this, masked, kJSONTextOptions);
    pretty = DiagnosticsText();
  } catch (...) {
    restore();
    throw;
  }
  restore();
  TStream& shown = secrets.empty() ? json : masked;
  shown.SetPosition(0);
  if (sent) fDiagnostics->MessageSent(&shown, DiagnosticsName(), pretty);
  else fDiagnostics->MessageReceived(&shown, DiagnosticsName(), pretty);
}

void TTransferBase::Send() {
  KS_ASSERT(fTCPConnection, "TCP Connection is not set");
  fSize = 0;
  // Every count must fit its 32 bits before the first byte goes out: a message cut short after
  // its JSON would leave the peer waiting for bytes that never come.
  std::vector<TStream*> contents;
  if (fDataList) {
    for (int32_t i = 0; i < fDataList->Count(); ++i) {
      TStream* stream = fDataList->TKSCollection<TLargeData>::Get(i)->GetStream();
      if (stream && stream->GetSize() > kMaxCount32)
        throw EWriteError("Attachment " + std::to_string(i) + " of " + std::to_string(stream->GetSize()) +
                          " bytes is larger than a message can carry");
      contents.push_back(stream);
    }
  }
  TMemoryStream json;
  // The room for the count first, so that count and JSON go out in one write.
  json.WriteBuffer("\0\0\0\0", 4);
  ObjectToStream(this, json, kJSONTextOptions);
  const int64_t jsonSize = json.GetSize() - 4;
  if (jsonSize > kMaxCount32)
    throw EWriteError("A message's JSON of " + std::to_string(jsonSize) + " bytes is larger than a count can hold");
  PutCount(reinterpret_cast<uint8_t*>(json.Memory()), jsonSize);
  if (fDiagnostics) {
    TMemoryStream text(json.Bytes().substr(4));
    Diagnose(text, true);
  }
  fTCPConnection->Write(json.Bytes());
  fSize = jsonSize;
  std::string chunk;
  for (TStream* stream : contents) {
    if (!stream) {
      WriteCount(*fTCPConnection, 0);
      continue;
    }
    const int64_t size = stream->GetSize();
    WriteCount(*fTCPConnection, size);
    stream->SetPosition(0);
    if (auto* memory = dynamic_cast<TMemoryStream*>(stream)) {
      fTCPConnection->Write(memory->Bytes());
    } else {
      // Large reads of a file: a connection writes a large piece straight out.
      chunk.resize(kSendChunk);
      for (int64_t left = size; left > 0;) {
        const int64_t n = std::min<int64_t>(left, kSendChunk);
        stream->ReadBuffer(chunk.data(), n);
        fTCPConnection->Write(chunk.data(), static_cast<size_t>(n));
        left -= n;
      }
    }
    stream->SetPosition(0);
    fSize += size;
  }
}

void TTransferBase::Receive(int32_t timeout) {
  KS_ASSERT(fTCPConnection, "TCP Connection is not set");
  fSize = 0;
  fTCPConnection->SetReadTimeout(timeout);
  ResetContent();
  TFrameReader reader(*this);
  std::string buffer(kCopyChunk, '\0');
  try {
    while (!reader.Done()) {
      const size_t got = fTCPConnection->ReadSome(buffer.data(), std::min(reader.Wanted(), buffer.size()));
      reader.Feed(buffer.data(), got);
    }
  } catch (const EIdReadTimeout&) {
    ResetContent();
    fSize = 0;
    // Cut off half-way, the message cannot be resumed and the stream cannot be followed: the
    // connection goes. One that timed out before its first byte stays for the next try.
    if (reader.Offset() > 0) fTCPConnection->Disconnect(false);
    throw;
  } catch (...) {
    ResetContent();
    fSize = 0;
    throw;
  }
  if (fDiagnostics) Diagnose(reader.JSON(), false);
}

// A date-time key that is absent (or empty) leaves the value as it is: the client stamps a
// response before it reads it, and only a server's "time" replaces that.
#define KS_TRANSFER_TIME_SETTER [](TTransferBase& m, double value) { \
  if (value != 0 && value != kEmptyDate) m.SetServerTime(value);   \
}

KS_PUBLISH(TSocketRequest, p) {
  p.DateTime("time", &TSocketRequest::GetServerTime, KS_TRANSFER_TIME_SETTER);
  p.Prop("tid", &TSocketRequest::fTransactionID);
  p.Prop("cid", &TSocketRequest::fClientConnectionID);
  p.Prop("sid", &TSocketRequest::fServerConnectionID);
  p.Prop("app", &TSocketRequest::fApp);
  p.Prop("request", &TSocketRequest::GetRequest, &TSocketRequest::SetRequest);
  p.Prop("params", &TSocketRequest::GetParams);
  p.Prop("data", &TSocketRequest::GetData).Stored(&TSocketRequest::IsDataStored);
}

TSocketRequest::TSocketRequest(TTCPConnection* connection, const TRef<ISessionDiagnostics>& diagnostics)
    : TTransferBase(connection, diagnostics), fParams(MakeRef<TParameters>()) {
  TTransferBase::GetData();
}

TSocketRequest::TSocketRequest(TTCPConnection* connection) : TSocketRequest(connection, TRef<ISessionDiagnostics>()) {}

TSocketRequest::~TSocketRequest() = default;

void TSocketRequest::AddParam(const std::string& name, const Variant& value, bool flag) {
  fParams->Add(name, value, flag);
}

void TSocketRequest::AddParam(const std::string& name, TStream* stream) { fParams->Add(name, stream); }

void TSocketRequest::Clear() { fParams->Clear(); }

std::string TSocketRequest::GetRequest() const { return TRequestMappings::SocketRequest2String(fRequest); }

void TSocketRequest::SetRequest(const std::string& path) { fRequest = TRequestMappings::String2SocketRequest(path); }

TParameters* TSocketRequest::GetParams() { return fParams.get(); }

std::string TSocketRequest::DiagnosticsName() {
  try {
    return GetRequest();
  } catch (const Exception&) {
    return {};  // a received path without a row
  }
}

void TSocketRequest::ResetContent() {
  TTransferBase::ResetContent();
  fRequest = 0;
  fDataList->Clear();
}

KS_PUBLISH(TSocketResponse, p) {
  p.Prop("tid", &TSocketResponse::fTransactionID);
  p.Prop("cid", &TSocketResponse::fClientConnectionID);
  p.Prop("sid", &TSocketResponse::fServerConnectionID);
  p.Prop("app", &TSocketResponse::fApp);
  p.DateTime("time", &TSocketResponse::GetServerTime, KS_TRANSFER_TIME_SETTER);
  p.Prop("results", &TSocketResponse::GetResults);
  p.Prop("data", &TSocketResponse::GetData).Stored(&TSocketResponse::IsDataStored);
}

#undef KS_TRANSFER_TIME_SETTER

TSocketResponse::TSocketResponse(TTCPConnection* connection, const TRef<ISessionDiagnostics>& diagnostics)
    : TTransferBase(connection, diagnostics), fResults(MakeRef<TParameters>()) {}

TSocketResponse::TSocketResponse(TTCPConnection* connection)
    : TSocketResponse(connection, TRef<ISessionDiagnostics>()) {}

TSocketResponse::~TSocketResponse() = default;

void TSocketResponse::AddResult(const std::string& name, const Variant& value) { fResults->Add(name, value); }

void TSocketResponse::AddResult(const std::string& name, TStream* stream) { fResults->Add(name, stream); }

Variant TSocketResponse::Result(const std::string& name) { return fResults->Value(name); }

Variant TSocketResponse::Result(const std::string& name, const Variant& defaultValue) {
  return fResults->Value(name, defaultValue);
}

bool TSocketResponse::IsEmpty() { return fResults->Count() == 0; }

TParameters* TSocketResponse::GetResults() { return fResults.get(); }

void TSocketResponse::ResetContent() {
  TTransferBase::ResetContent();
  // A response that carries no "data" key has no attachment list.
  delete fDataList;
  fDataList = nullptr;
}

// ---------------------------------------------------------------------------------------------
// The frame reader

TFrameReader::TFrameReader(TTransferBase& target) : fTarget(target) {}

size_t TFrameReader::Wanted() const noexcept {
  switch (fPiece) {
    case TPiece::JSONCount:
    case TPiece::AttachmentCount: return 4 - fCountHave;
    case TPiece::JSON:
    case TPiece::Attachment: return static_cast<size_t>(fRemaining);
    case TPiece::Done: return 0;
  }
  return 0;
}

void TFrameReader::Malformed(const std::string& message, int64_t offset) const {
  throw EMalformedInput("Socket message: " + message, offset);
}

size_t TFrameReader::Feed(const void* data, size_t size) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t used = 0;
  while (used < size && fPiece != TPiece::Done) {
    const size_t left = size - used;
    switch (fPiece) {
      case TPiece::JSONCount:
      case TPiece::AttachmentCount: {
        const size_t n = std::min(left, 4 - fCountHave);
        std::memcpy(fCount + fCountHave, in + used, n);
        fCountHave += n;
        used += n;
        fOffset += static_cast<int64_t>(n);
        if (fCountHave == 4) CountDone();
        break;
      }
      case TPiece::JSON:
      case TPiece::Attachment: {
        const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(left), fRemaining));
        if (fPiece == TPiece::JSON) {
          fJSON.WriteBuffer(in + used, static_cast<int64_t>(n));
        } else {
          fStream->WriteBuffer(in + used, static_cast<int64_t>(n));
          if (fDigest) fDigest->Piece(fAttachmentOffset, in + used, n);
          if (fTarget.fAttachmentObserver) fTarget.fAttachmentObserver(fIndex, fAttachmentOffset, in + used, n);
          fAttachmentOffset += static_cast<int64_t>(n);
        }
        used += n;
        fOffset += static_cast<int64_t>(n);
        fRemaining -= static_cast<int64_t>(n);
        if (fPiece == TPiece::Attachment && fFile >= 0) WriteOut(fRemaining == 0);
        if (fRemaining > 0) break;
        if (fPiece == TPiece::JSON) {
          JSONDone();
        } else {
          fStream->SetPosition(0);
          NextAttachment();
        }
        break;
      }
      case TPiece::Done: break;
    }
  }
  return used;
}

void TFrameReader::CountDone() {
  const int32_t count = GetCount(fCount);
  const int64_t at = fOffset - 4;
  fCountHave = 0;
  if (count < 0) Malformed("negative byte count " + std::to_string(count), at);
  fRemaining = count;
  fPieceStart = fOffset;
  if (fPiece == TPiece::JSONCount) {
    if (count > fTarget.fLimits.MaxJSONSize)
      Malformed("a JSON part of " + std::to_string(count) + " bytes is larger than the limit of " +
                    std::to_string(fTarget.fLimits.MaxJSONSize),
                at);
    fPiece = TPiece::JSON;
    // Memory grows with the bytes that arrive, not with the count announced.
    fJSON.MutableBytes().reserve(static_cast<size_t>(std::min<int64_t>(count, kCopyChunk)));
    if (count == 0) JSONDone();
    return;
  }
  TLargeData* item = fTarget.fDataList->Get(fIndex);
  fStream = item->PrepareReceive(count, fTarget.fLimits.MaxMemoryAttachmentSize);
  if (!fStream && count > 0)
    Malformed("attachment " + std::to_string(fIndex) + " of type \"" + item->GetStreamType() + "\" cannot carry " +
                  std::to_string(count) + " bytes",
              at);
  fTarget.fSize += count;
  fPiece = TPiece::Attachment;
  auto* file = dynamic_cast<TFileStream*>(fStream);
  fFile = file ? file->Handle() : -1;
  fAttachmentOffset = 0;
  fWrittenOut = 0;
  // Hashed on a thread of its own while it arrives: its consumer need not read it again.
  if (file && fTarget.fLimits.HashFileAttachments) {
    item->fReceivedDigest = std::make_shared<TStreamingDigest>();
    fDigest = item->fReceivedDigest.get();
  }
  if (fTarget.fAttachmentObserver) fTarget.fAttachmentObserver(fIndex, 0, nullptr, 0);
  if (count > 0) return;
  if (fStream) fStream->SetPosition(0);
  NextAttachment();
}

void TFrameReader::JSONDone() {
  fTarget.fSize = fJSON.GetSize();
  fJSON.SetPosition(0);
  try {
    StreamToObject(fJSON, &fTarget, kJSONTextReadOptions, false);
  } catch (const EMalformedInput& e) {
    Malformed(e.Message(), e.Offset() >= 0 ? fPieceStart + e.Offset() : fPieceStart);
  } catch (const Exception& e) {
    // A value of the wrong kind for its key: bad input as well.
    Malformed(e.Message(), fPieceStart);
  }
  fJSON.SetPosition(0);
  fAttachmentCount = fTarget.IsDataStored() ? fTarget.fDataList->Count() : 0;
  fIndex = -1;
  NextAttachment();
}

// A large file arrives faster than the disk takes it at the end: its write-out starts while it is
// received, so that the sync its consumer makes before it names the file has little left to do.
// Only started here (the sync stays the consumer's); a file system without it is no fault.
void TFrameReader::WriteOut(bool last) {
  const int64_t pending = fAttachmentOffset - fWrittenOut;
  // A small file is left to the system: it may well be gone before the disk would see it.
  if (pending <= 0 || (pending < kWriteOutPiece && !(last && fWrittenOut > 0))) return;
  ::sync_file_range(fFile, fWrittenOut, pending, SYNC_FILE_RANGE_WRITE);
  fWrittenOut = fAttachmentOffset;
}

void TFrameReader::NextAttachment() {
  fStream = nullptr;
  fFile = -1;
  fDigest = nullptr;
  if (++fIndex >= fAttachmentCount) {
    fPiece = TPiece::Done;
    return;
  }
  fPiece = TPiece::AttachmentCount;
}

// ---------------------------------------------------------------------------------------------
// JSON renderings

std::string TransferToPrettyJSON(int64_t transactionID, TParameters* parameters, TLargeDataList* attachments) {
  const int32_t count = parameters ? parameters->Count() : 0;
  // The transaction id goes in the place that adding it to the list would give it, the list
  // itself stays as the caller has it: the entry of a parameter of that name (letter case
  // ignored) shows the id, else the id comes after the parameters.
  const bool withID = transactionID != 0 && parameters;
  int32_t idAt = withID ? count : -1;
  for (int32_t i = 0; withID && i < count; ++i)
    if (SameText(parameters->Parameter(i)->IParameter_GetName(), "transactionId")) {
      idAt = i;
      break;
    }
  std::string entries;
  const Variant id(transactionID);
  for (int32_t i = 0; i < count || i == idAt; ++i) {
    if (i > 0) entries += ",\n";
    const std::string name = i < count ? parameters->Parameter(i)->IParameter_GetName() : std::string("transactionId");
    const Variant& value = i == idAt ? id : *parameters->Parameter(i)->IParameter_GetPValue();
    entries += "  " + JSONString(name) + ": " + VariantToString(value, kRenderingOptions);
  }
  const int32_t items = attachments ? attachments->Count() : 0;
  if (items > 0) {
    if (!entries.empty()) entries += ",\n";
    entries += "  \"data\": ";
    if (items > 1) entries += "[ ";
    for (int32_t i = 0; i < items; ++i) {
      TLargeData* item = attachments->Get(i);
      if (i > 0) entries += ",\n";
      const std::string content = AttachmentContent(item);
      if (item->GetEncoded()) entries += "\"" + Base64Encode(content, 0) + "\"";
      // Content that is JSON text goes in as it is; none at all is no value.
      else entries += content.empty() ? std::string("null") : content;
    }
    if (items > 1) entries += " ]";
  }
  return "{\n" + entries + "\n}";
}

std::string TransferToInternalJSON(int64_t transactionID, const std::string& name, TParameters* parameters,
                                   TLargeDataList* attachments) {
  std::string out = "{\n";
  if (transactionID != 0) out += " \"transactionId\": " + std::to_string(transactionID) + ",\n";
  out += " \"time\": \"" + DateTimeToISO8601(NowUTC()) + "\",\n";
  out += " " + JSONString(name) + ": [";
  // Each parameter object as the list's JSON form writes it.
  const int32_t count = parameters ? parameters->Count() : 0;
  for (int32_t i = 0; i < count; ++i) {
    if (i > 0) out += ",";
    out += parameters->Parameter(i)->ToString(kRenderingOptions);
  }
  const int32_t items = attachments ? attachments->Count() : 0;
  if (items > 0) {
    if (count > 0) out += ",";
    std::string value;
    for (int32_t i = 0; i < items; ++i) {
      if (i > 0) value += ", ";
      value += "\"" + Base64Encode(AttachmentContent(attachments->Get(i)), 0) + "\"";
    }
    if (items > 1) value = "[" + value + "]";
    out += "{\"name\":\"data\",\"value\":" + value + "}\n";
  }
  out += " ]";
  out += " }";
  return out;
}

}  // namespace kestrova
