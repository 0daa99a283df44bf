// Host.Requests.Documents.cpp - the rows of documents and their files (151-164): each reads the
// parameters the client session sends, calls one document operation of the request's session and
// writes its answer. The contents of a document's files arrive as the request's attachments, each
// named by its item's attachment index; only those, or an item's inline content, are archived:
// nothing of a request names a file of the node.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Files.h"
#include "Host.Requests.Support.h"
#include "Server.Interfaces.h"
#include "Socket.Request.h"

namespace kestrova {

namespace {

using namespace requests;

constexpr const char* kClassName = "TKSServerConnection";


// Files of the node made for one request, removed with it.
class TRequestFiles {
public:
  TRequestFiles() = default;
  ~TRequestFiles() {
    for (const std::string& path : fPaths) {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  }
  TRequestFiles(const TRequestFiles&) = delete;
  TRequestFiles& operator=(const TRequestFiles&) = delete;
  //! A new private file holding the bytes; its path.
  std::string Make(std::string_view bytes) {
    fPaths.push_back(TemporaryFile());
    ReplaceFileContent(fPaths.back(), bytes, 0600);
    return fPaths.back();
  }

private:
  std::vector<std::string> fPaths;
};

// The attributes of a document ("fields"); an empty list when absent.
TRef<IParameters> Fields(IRequest& request) {
  TRef<IParameters> fields = NestedParameters(request, "fields");
  return fields ? fields : TRef<IParameters>(MakeRef<TParameters>().get());
}

// The file list ("files"), none when absent: the content of each item that names an attachment
// is that attachment, at the file the request keeps or in a file of its own.
TRef<TFileTransfer> Files(IRequest& request, TRequestFiles& made) {
  if (!request.GetParams()->Exists("files")) return {};
  TRef<TFileTransfer> transfer = MakeRef<TFileTransfer>();
  transfer->FromString(Text(request, "files"));
  TLargeDataList* attachments = request.GetData();
  const int32_t count = attachments ? attachments->Count() : 0;
  for (int32_t i = 0; i < transfer->Count(); ++i) {
    TFileTransferItem* item = transfer->Get(i);
    // A path never comes from a client: only the node's own files are archived.
    item->fFilePath.clear();
    if (item->fAction != "insert" && item->fAction != "update") continue;
    const int32_t index = item->fLargeDataIndex;
    if (index < 0) continue;
    if (index >= count)
      throw EMalformedInput("The file \"" + item->fFileName + "\" names the attachment " + std::to_string(index) +
                            ", which the request does not carry.");
    TLargeData* attachment = attachments->Get(index);
    if (const std::string path = attachment->GetFilePath(); !path.empty() && RegularFileExists(path)) {
      item->fFilePath = path;
      item->fReceivedHash = attachment->ReceivedHash();
      continue;
    }
    TStream* stream = attachment->GetStream();
    item->fFilePath = made.Make(stream ? StreamToBytes(*stream) : std::string());
  }
  return transfer;
}

// A list of version ids, one a line (LF or CR LF).
TStringList VersionList(IRequest& request) {
  TStringList list;
  std::string text = ReplaceAll(Text(request, "VERS"), "\r\n", "\n");
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (const std::string line = text.substr(start, end - start); !line.empty()) list.Add(line);
    start = end + 1;
  }
  return list;
}

// What the node made of the list goes back, so that the client sees the archive ids.
void AnswerFiles(IResponse& response, const TRef<TFileTransfer>& transfer) {
  Succeeded(response);
  response.GetResults()->Add("files", Variant(transfer ? transfer->ToString() : std::string("[]")));
}

void DocumentAdd(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRequestFiles made;
  TRef<TFileTransfer> files = Files(request, made);
  session->DocumentAdd(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                       Text(request, "ID"), Fields(request), TRef<IFileTransfer>(files.get()),
                       Flag(request, "CHECKIN"), ChangeLog(request));
  AnswerFiles(response, files);
}

void DocumentEdit(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRequestFiles made;
  TRef<TFileTransfer> files = Files(request, made);
  session->DocumentEdit(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                        Text(request, "ID"), Text(request, "VER"), Fields(request), TRef<IFileTransfer>(files.get()),
                        Flag(request, "CHECKIN"), Flag(request, "unlock"), ChangeLog(request));
  AnswerFiles(response, files);
}

void DocumentDelete(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                    IResponse& response) {
  session->DocumentDelete(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                          Text(request, "ID"), Flag(request, "unlock"), ChangeLog(request));
  Succeeded(response);
}

void DocumentCheckIn(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                     IResponse& response) {
  session->DocumentCheckIn(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                           Text(request, "ID"), Text(request, "WVER"), Integer(request, "MAJOR"),
                           Integer(request, "MINOR"), Text(request, "CMNT"));
  Succeeded(response);
}

void DocumentCheckOut(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                      IResponse& response) {
  TRef<IData> data = session->DocumentCheckOut(RequestTransaction(*session, request),
                                               NamedClass(*session, request, "CLS"), Text(request, "ID"),
                                               Text(request, "VER"), Text(request, "WVER"), Text(request, "CAPT"));
  Succeeded(response);
  // No result set is no attachment, as the client reads it.
  if (data) AttachResultSet(response, data);
}

void DocumentUndoCheckOut(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                          IResponse& response) {
  session->DocumentUndoCheckOut(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                                Text(request, "ID"), Text(request, "WVER"));
  Succeeded(response);
}

template <bool Finalize>
void DocumentVersions(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                      IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  TRef<IDataClass> dataClass = NamedClass(*session, request, "CLS");
  const std::string id = Text(request, "ID");
  const TStringList versions = VersionList(request);
  if (Finalize)
    session->DocumentFinalize(transaction, dataClass, id, versions);
  else
    session->DocumentPack(transaction, dataClass, id, versions);
  Succeeded(response);
}

void DocumentVersionsRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                          IResponse& response) {
  const std::vector<TRef<IData>> sets =
      session->DocumentVersionsRead(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                                    NamedStorage(*session, request, "storage"), Text(request, "ID"));
  Succeeded(response);
  for (const TRef<IData>& set : sets) AttachResultSet(response, set);
}

void FilesRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<IData> data =
      session->FilesRead(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                         NamedStorage(*session, request, "STORAGE"), Text(request, "VER"));
  Succeeded(response);
  AttachResultSet(response, data);
}

void FileVersionsRead(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request,
                      IResponse& response) {
  TRef<IData> data =
      session->FileVersionsRead(RequestTransaction(*session, request), NamedClass(*session, request, "CLS"),
                                NamedStorage(*session, request, "STORAGE"), Text(request, "ID"));
  Succeeded(response);
  AttachResultSet(response, data);
}

// True when the retrieval may read the stored file where it lies: the file storage it reads from
// (the named one, else the class's primary storage) never writes a stored file again. A driver
// library's readable copy is its own to change or reuse, so it is copied for the request.
bool ReadsInPlace(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) {
  TRef<IStorage> source = storage ? storage : dataClass->GetPrimaryStorage();
  TRef<IServerFileStorage> files = source ? Supports<IServerFileStorage>(source->GetFileStorage()) : nullptr;
  return files && files->ReadsInPlace();
}

// 154: the content as the first attachment: the storage's own file read in place when it may be
// (opened before the answer, so that a delete meanwhile still sends the bytes whole), else the
// request's copy, sent from disk and removed with the answer; "EXT" and "FLAG" when asked for.
void FileRetrieve(TKSServerConnection&, const TRef<IServerSession>& session, IRequest& request, IResponse& response) {
  TRef<ITransaction> transaction = RequestTransaction(*session, request);
  TRef<IDataClass> dataClass = NamedClass(*session, request, "CLS");
  TRef<IStorage> storage = NamedStorage(*session, request, "STORAGE");
  const std::string archiveID = Text(request, "ARCHID");
  const std::string reserved = ReadsInPlace(dataClass, storage) ? std::string() : TemporaryFile();
  const auto forget = [&] {
    std::error_code ignored;
    if (!reserved.empty()) std::filesystem::remove(reserved, ignored);
  };
  std::string path = reserved, ext;
  TDocumentFileFlags flags;
  const bool askExt = Flag(request, "GETEXT"), askFlags = Flag(request, "GETFLAGS");
  try {
    session->FileRetrieve(transaction, dataClass, storage, archiveID, path, askExt, ext, askFlags, flags);
  } catch (...) {
    forget();
    throw;
  }
  // A path the operation chose itself is not the request's to remove.
  const bool own = !reserved.empty() && path == reserved;
  if (!own) forget();
  std::unique_ptr<TFileStream> content;
  if (!own) {
    try {
      content = std::make_unique<TFileStream>(path, fmOpenRead);
    } catch (const EFOpenError&) {
      // Removed between the lookup and the open: a delete that came first.
      throw ENotFoundError(kClassName, "FileRetrieve", 0, esError, "Document with archive id %s does not exist",
                           {Variant(archiveID)});
    }
  }
  Succeeded(response);
  if (own)
    response.GetData()->Add(nullptr, true, true, path);
  else
    response.GetData()->Add(content.release(), true, true, {}, {}, {}, false, "file");
  if (askExt) response.GetResults()->Add("EXT", Variant(ext));
  if (askFlags) response.GetResults()->Add("FLAG", Variant(int32_t{flags.ToBits()}));
}

}  // namespace

namespace requests {

void AddDocumentHandlers(TRequestHandlers& handlers) {
  using R = TRequests;
  handlers.Add({
      {R::DocumentAdd, DocumentAdd},
      {R::DocumentEdit, DocumentEdit},
      {R::DocumentDelete, DocumentDelete},
      {R::DocumentCheckin, DocumentCheckIn},
      {R::DocumentCheckout, DocumentCheckOut},
      {R::DocumentUndocheckout, DocumentUndoCheckOut},
      {R::DocumentFinalize, DocumentVersions<true>},
      {R::DocumentPack, DocumentVersions<false>},
      {R::DocumentVersions, DocumentVersionsRead},
      {R::DocumentFiles, FilesRead},
      {R::DocumentFileVersions, FileVersionsRead},
      {R::DocumentFile, FileRetrieve},
  });
}

}  // namespace requests

}  // namespace kestrova
