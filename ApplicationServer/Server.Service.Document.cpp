// Server.Service.Document.cpp - the document service: adding, changing and deleting documents, and
// what its operations share (the tables, the file storage, the contents and their removal).
#include "Server.Service.Document.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "Common.ClassFields.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Log.h"
#include "Common.Parameters.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.h"

namespace kestrova {

namespace {

// The largest content a file row measures (FSIZE is an unsigned 32-bit count).
constexpr uint64_t kLargestContent = 0xFFFFFFFFull;

std::mutex gHookLock;
TDocumentService::TFileHook gHook;

// A text as a column value: an empty text is no value.
Variant TextOrNull(const std::string& text) { return text.empty() ? Variant::Null() : Variant(text); }
// A time as a column value: 0 is no time.
Variant TimeOrNull(TDateTime time) { return time == 0 ? Variant::Null() : Variant::FromDate(time); }

// Removes a temporary file made from inline content when it is still there (archived or not).
class TTemporaryFile {
public:
  TTemporaryFile() = default;
  ~TTemporaryFile() {
    if (fPath.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(fPath, ignored);
  }
  TTemporaryFile(const TTemporaryFile&) = delete;
  TTemporaryFile& operator=(const TTemporaryFile&) = delete;
  //! A new private file holding the bytes; its path.
  const std::string& Make(std::string_view bytes) {
    fPath = TemporaryFile();
    ReplaceFileContent(fPath, bytes, 0600);
    return fPath;
  }

private:
  std::string fPath;
};

// The size and the hash text (upper-case SHA-256, empty for no bytes) of an open file's content,
// read from its start in blocks of 1 MiB; what is read, not the name, so that the file may move.
void MeasureFile(int fd, const std::string& path, uint64_t& size, std::string& hash) {
  TSHA256Digest digest;
  std::vector<char> block(1 << 20);
  for (;;) {
    const ssize_t n = ::pread(fd, block.data(), block.size(), static_cast<off_t>(digest.Size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw EReadError("Cannot read file \"" + path + "\" to archive it. " + std::strerror(errno));
    if (n == 0) break;
    digest.Update(block.data(), static_cast<size_t>(n));
  }
  size = digest.Size();
  hash = digest.Text();
}

// True when the class or one of its bases has a field of that name.
bool HasField(const TRef<IDataClass>& dataClass, const char* name) {
  for (TRef<IDataClass> level = dataClass; level; level = level->GetBaseClass())
    if (TClassFields* fields = level->GetFields(); fields && fields->ByName(name)) return true;
  return false;
}

// True for the actions whose items bring a content.
bool BringsContent(const std::string& action) { return action == "insert" || action == "update"; }

}  // namespace

TDocumentService::~TDocumentService() = default;

// ---------------------------------------------------------------------------------------------
// What the operations share

void TDocumentService::SetFileHook(TFileHook hook) {
  std::lock_guard<std::mutex> lock(gHookLock);
  gHook = std::move(hook);
}

void TDocumentService::Hook(const char* point) {
  TFileHook hook;
  {
    std::lock_guard<std::mutex> lock(gHookLock);
    hook = gHook;
  }
  if (hook) hook(point);
}

void TDocumentService::Fail(const std::string& method, TErrorSeverity severity, const std::string& description) const {
  throw EServerError(ClassName(), method, 0, severity, description);
}

std::string TDocumentService::RootName(const TRef<IDataClass>& dataClass) {
  return dataClass->GetRootClass()->GetName();
}

TRef<IStorage> TDocumentService::PrimaryOf(const TRef<IDataClass>& dataClass, const std::string& method) const {
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  if (!primary)
    Fail(method, esError, "Data-class " + dataClass->GetName() + " does not have any working storage attached!");
  return primary;
}

TRef<IFileStorage> TDocumentService::FileStorageOf(const TRef<IStorage>& primary, const std::string& method,
                                                   const char* message) const {
  TRef<IFileStorage> files = primary->GetFileStorage();
  if (!files) Fail(method, esError, Format(message, {Variant(primary->GetName())}));
  return files;
}

void TDocumentService::CheckContentSizes(const TRef<IFileTransfer>& fileTransfer, const std::string& method,
                                         bool byAction) const {
  for (int32_t i = 0, n = fileTransfer->Count(); i < n; ++i) {
    const TFileTransferItem& item = *fileTransfer->Get(i);
    if (byAction && !BringsContent(item.fAction)) continue;
    if (!item.fData.empty() || item.fFilePath.empty()) continue;  // inline content is measured as it is decoded
    std::error_code error;
    const uintmax_t size = std::filesystem::file_size(item.fFilePath, error);
    if (!error && size > kLargestContent)
      Fail(method, esError,
           Format("The content of file %s is %s bytes long: a document file must be smaller than 4 GiB.",
                  {Variant(item.fFileName), Variant(std::to_string(size))}));
  }
}

void TDocumentService::PrepareArchiving(const TRef<IDataClass>& dataClass, const TRef<IFileTransfer>& fileTransfer,
                                        const std::string& method, bool byAction, TRef<IStorage>& primary,
                                        TRef<IFileStorage>& files) const {
  primary = PrimaryOf(dataClass, method);
  files = FileStorageOf(primary, method, "Cannot archive files to the storage %s as it does not file storage defined!");
  CheckContentSizes(fileTransfer, method, byAction);
}

void TDocumentService::ArchiveItem(TFileTransferItem& item, const TRef<IFileStorage>& files,
                                   const std::string& method) {
  TTemporaryFile temporary;
  if (!item.fData.empty()) item.fFilePath = temporary.Make(Base64Decode(item.fData));
  // A link entry carries the archive id of the file it links to and brings no content.
  if (item.fFilePath.empty()) return;
  std::unique_ptr<TFileStream> content;
  try {
    content = std::make_unique<TFileStream>(item.fFilePath, fmOpenRead);
  } catch (const Exception&) {
    throw EFOpenError("Cannot open file \"" + item.fFilePath + "\" to archive it.");
  }
  const int fd = content->Handle();
  auto tooLarge = [&](uint64_t size) {
    Fail(method, esError,
         Format("The content of file %s is %s bytes long: a document file must be smaller than 4 GiB.",
                {Variant(item.fFileName), Variant(std::to_string(size))}));
  };
  struct stat st{};
  const bool measurable = ::fstat(fd, &st) == 0;
  if (measurable && static_cast<uint64_t>(st.st_size) > kLargestContent) tooLarge(static_cast<uint64_t>(st.st_size));
  // The content is hashed while the storage takes it (its flush to disk is most of that time),
  // from the descriptor opened here: the storage may move the file away meanwhile. One the node
  // hashed while it was received is not read again.
  uint64_t size = 0;
  std::string hash;
  std::future<void> measured;
  if (item.fReceivedHash && item.fData.empty() && measurable) {
    size = static_cast<uint64_t>(st.st_size);
    hash = *item.fReceivedHash;
  } else {
    measured = std::async(std::launch::async, [&] { MeasureFile(fd, item.fFilePath, size, hash); });
  }
  std::string archiveID;
  try {
    files->FileArchive(item.fFilePath, archiveID);
  } catch (...) {
    if (measured.valid()) measured.wait();
    throw;
  }
  if (measured.valid()) measured.get();
  if (size > kLargestContent) tooLarge(size);
  item.fArchiveID = archiveID;
  item.fSize = static_cast<uint32_t>(size);
  item.fHash = hash;
  Hook("archived");
}

void TDocumentService::RemoveAfterCommit(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                                         const std::string& root, std::vector<std::string> archiveIDs) {
  if (archiveIDs.empty()) return;
  const std::string className = ClassName();
  TRef<ITransactionCompletion> completion = Supports<ITransactionCompletion>(transaction);
  if (!completion) {
    // Without a commit to wait for, nothing may be removed: the contents stay behind.
    for (const std::string& id : archiveIDs)
      Log()->LogInfo(className + ": the content " + id + " stays in the file storage of " + primary->GetName());
    return;
  }
  TRef<IFileStorage> files = primary->GetFileStorage();
  TRef<IServerSession> session = fSession;
  completion->AfterCommit([session, primary, files, root, ids = std::move(archiveIDs), className] {
    for (const std::string& id : ids) {
      // Check-out copies and link entries share archive ids: a content goes with the last row.
      TRef<ITransaction> reading = session->AcquireTransaction();
      TRef<IData> rows = IDataArrayHelper::First(reading->Query({primary}, root + "$F", "", true)
                                                     ->Where("ARCHID", coEqual, Variant(id), {})
                                                     ->Limit(1)
                                                     ->Select(std::vector<std::string>{"ARCHID"}));
      if (rows && rows->GetRecordsCount() > 0) continue;
      Hook("removing");
      if (files) files->FileDelete(id);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Adding, changing and deleting

void TDocumentService::DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   const std::string& id, const TRef<IParameters>& given,
                                   const TRef<IFileTransfer>& fileTransfer, bool checkIn) {
  const std::string method = "DocumentAdd " + dataClass->GetName();
  // The caller's list receives what is completed; a request without one gets a list of its own.
  const TRef<IParameters> attributes = given ? given : TRef<IParameters>(MakeRef<TParameters>().get());
  const TDateTime now = Now();
  const std::string caller = GranteeID();
  const bool hasItems = fileTransfer && fileTransfer->Count() > 0;
  TRef<IStorage> primary;
  TRef<IFileStorage> files;
  if (hasItems) PrepareArchiving(dataClass, fileTransfer, method, false, primary, files);
  const bool outermost = !transaction->InTransaction();
  Bracket(transaction, [&] {
    auto complete = [&](const char* name, const Variant& value) {
      if (!attributes->Exists(name)) attributes->Add(name, value);
    };
    complete("VER", Variant(id));
    complete("VERC", Variant(caller));
    complete("VERD", Variant::FromDate(now));
    complete("MAJOR", Variant(int32_t{1}));
    complete("MINOR", Variant(int32_t{0}));
    // Created checked out by its creator, the first version being the working one.
    if (!checkIn) {
      complete("STATUS", Variant(int32_t{1}));
      complete("WVER", Variant(id));
      complete("WVERC", Variant(caller));
      complete("WVERD", Variant::FromDate(now));
    }
    TDataService::RecordAdd(transaction, dataClass, id, attributes);
    const std::string root = RootName(dataClass);
    const std::string version = V2Str(attributes->Value("VER"));
    if (!checkIn || hasItems)
      transaction->Query(StoragesOf(dataClass->GetWorkingStorages()), root + "$V", "", true)
          ->Insert(std::vector<TParameterRec>{
              Parameter("ID", Variant(id)), Parameter("VER", Variant(version)),
              Parameter("VERC", attributes->Value("VERC")), Parameter("VERCD", attributes->Value("VERD")),
              Parameter("VERD", attributes->Value("VERD")),
              Parameter("MAJOR", Variant(V2Int(attributes->Value("MAJOR"), 1))),
              Parameter("MINOR", Variant(V2Int(attributes->Value("MINOR"), 0))), Parameter("CMNT", Variant::Null())});
    if (!hasItems) return;
    for (int32_t i = 0, n = fileTransfer->Count(); i < n; ++i) {
      TFileTransferItem& item = *fileTransfer->Get(i);
      ArchiveItem(item, files, method);
      InsertFileRow(transaction, primary, root, version, item);
    }
  });
  if (outermost) Hook("committed");
}

void TDocumentService::InsertFileRow(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary,
                                     const std::string& root, const std::string& version,
                                     const TFileTransferItem& item) {
  transaction->Query({primary}, root + "$F", "", true)
      ->Insert(std::vector<TParameterRec>{
          Parameter("ID", Variant(item.fFileID)), Parameter("BUILD", Variant(item.fBuild)),
          Parameter("VER", Variant(version)), Parameter("LINKC", TextOrNull(item.fLinkClass)),
          Parameter("LINKD", TextOrNull(item.fLinkID)), Parameter("NAME", TextOrNull(item.fFileName)),
          Parameter("ARCHID", TextOrNull(item.fArchiveID)), Parameter("FSIZE", Variant(int64_t{item.fSize})),
          Parameter("FHASH", TextOrNull(item.fHash)), Parameter("SHASH", TextOrNull(item.fSignedHash)),
          Parameter("SDAT", TimeOrNull(item.fSignTime)), Parameter("FLAG", Variant(int32_t{item.fFlags.ToBits()})),
          Parameter("LWT", TimeOrNull(item.fLastWriteTime))});
}

void TDocumentService::DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, const std::string& versionID, const TRef<IParameters>& given,
                                    const TRef<IFileTransfer>& fileTransfer, bool checkIn) {
  const std::string method = "DocumentEdit " + dataClass->GetName();
  const TRef<IParameters> attributes = given ? given : TRef<IParameters>(MakeRef<TParameters>().get());
  const bool hasItems = fileTransfer && fileTransfer->Count() > 0;
  TRef<IStorage> primary;
  TRef<IFileStorage> files;
  if (hasItems) PrepareArchiving(dataClass, fileTransfer, method, true, primary, files);
  // The number and comment of a check-in, read before the record edit takes the version columns
  // out of what a client may write.
  const int32_t major = V2Int(attributes->Value("MAJOR", Variant(int32_t{1})), 1);
  const int32_t minor = V2Int(attributes->Value("MINOR", Variant(int32_t{0})), 0);
  const std::string comment = V2Str(attributes->Value("CMNT", Variant(std::string())));
  // The comment belongs to the version, not to the record, unless the class has a field of it.
  if (!HasField(dataClass, "CMNT")) attributes->Delete("CMNT");
  const bool outermost = !transaction->InTransaction();
  Bracket(transaction, [&] {
    TDataService::RecordEdit(transaction, dataClass, id, attributes);
    const std::string root = RootName(dataClass);
    std::vector<std::string> dropped;
    for (int32_t i = 0, n = hasItems ? fileTransfer->Count() : 0; i < n; ++i) {
      TFileTransferItem& item = *fileTransfer->Get(i);
      if (item.fAction == "insert") {
        ArchiveItem(item, files, method);
        InsertFileRow(transaction, primary, root, versionID, item);
      } else if (item.fAction == "update") {
        ArchiveItem(item, files, method);
        // The row of the version, and the link entries of the same file that point to the document.
        transaction->Query({primary}, root + "$F", "", true)
            ->Where("ID", coEqual, Variant(item.fFileID), {})
            ->And()
            ->OpenBracket("VER", coEqual, Variant(versionID), {})
            ->Or("LINKD", coEqual, Variant(id), {})
            ->CloseBracket()
            ->Update(std::vector<TParameterRec>{
                Parameter("BUILD", Variant(item.fBuild)), Parameter("NAME", TextOrNull(item.fFileName)),
                Parameter("ARCHID", TextOrNull(item.fArchiveID)), Parameter("FSIZE", Variant(int64_t{item.fSize})),
                Parameter("FHASH", TextOrNull(item.fHash)), Parameter("SHASH", TextOrNull(item.fSignedHash)),
                Parameter("SDAT", TimeOrNull(item.fSignTime)),
                Parameter("FLAG", Variant(int32_t{item.fFlags.ToBits()})),
                Parameter("LWT", TimeOrNull(item.fLastWriteTime))});
      } else if (item.fAction == "delete") {
        // The contents the rows named, as stored: a client's archive id may name any content.
        TRef<IData> rows = IDataArrayHelper::First(transaction->Query({primary}, root + "$F", "", true)
                                                       ->Where("VER", coEqual, Variant(versionID), {})
                                                       ->And("ID", coEqual, Variant(item.fFileID), {})
                                                       ->Select(std::vector<std::string>{"ARCHID"}));
        for (int32_t r = 0; rows && r < rows->GetRecordsCount(); ++r) {
          const std::string archiveID = V2Str(rows->GetValueByName(r, "ARCHID"));
          if (!archiveID.empty()) dropped.push_back(archiveID);
        }
        transaction->Query({primary}, root + "$F", "", true)
            ->Where("VER", coEqual, Variant(versionID), {})
            ->And("ID", coEqual, Variant(item.fFileID), {})
            ->Delete();
      }
    }
    if (checkIn) DocumentCheckIn(transaction, dataClass, id, versionID, major, minor, comment);
    if (primary) RemoveAfterCommit(transaction, primary, root, std::move(dropped));
  });
  if (outermost) Hook("committed");
}

void TDocumentService::DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& id) {
  std::vector<std::string> left;
  TRef<IStorage> primary = dataClass->GetPrimaryStorage();
  Bracket(transaction, [&] {
    const std::string root = RootName(dataClass);
    if (primary) {
      TRef<IData> rows = IDataArrayHelper::First(transaction->Query({primary}, root + "$F", "", true)
                                                     ->Join(root + "$V", "", "inner join")
                                                     ->On(root + "$F.VER", root + "$V.VER")
                                                     ->Where(root + "$V.ID", coEqual, Variant(id), {})
                                                     ->Select(std::vector<std::string>{root + "$F.ARCHID"}));
      for (int32_t r = 0; rows && r < rows->GetRecordsCount(); ++r)
        if (std::string archiveID = V2Str(rows->GetValue(r, 0)); !archiveID.empty()) left.push_back(archiveID);
    }
    TDataService::RecordDelete(transaction, dataClass, id);
    if (primary) transaction->Query({primary}, root + "$V", "", true)->Where("ID", coEqual, Variant(id), {})->Delete();
  });
  // A deleted document's contents stay in the file storage.
  for (const std::string& archiveID : left)
    Log()->LogInfo(ClassName() + ": the content " + archiveID + " of the deleted document " + id +
                   " stays in the file storage of " + primary->GetName());
}

}  // namespace kestrova
