// Session.Socket.Documents.cpp - the session's document, file, remark, application, settings,
// status and server operations. A retrieved file is put in its place only once the node's reply
// came whole, and only at the path the caller gave: the file the reply arrived in moves there.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "Common.Data.h"
#include "Common.FileTransfer.h"
#include "Common.Parameters.h"
#include "Common.RecordLockInfo.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Utils.Crypto.h"
#include "Common.UserStatistics.h"
#include "Session.Socket.Internal.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"

namespace kestrova {

namespace {

// A list of version identifiers as it travels: one per line, LF between them.
std::string Lines(const TStringList& list) {
  // The LF goes before each entry except the first, so "a" and "b" give "a\nb" with no trailing
  // LF, and an empty list gives an empty text.
  std::string text;
  for (int i = 0; i < list.Count(); ++i) text += (i ? "\n" : "") + list[i];
  return text;
}

// Puts a content that arrived in a file of the transport's in place of the file at path by one
// rename, as a replacement would (the bytes synced to the disk first, the folder after), so that
// they are written once. False, with nothing changed, for a content held elsewhere (in memory, on
// another file system): the caller copies it.
bool MoveReceivedFile(TLargeData& content, const std::string& path) {
  const std::string received = content.GetFilePath();
  // IsStreamCreated is asked first, so GetStream is called only where a stream already exists. The
  // stream must be a TFileStream because its handle is needed for the mode and the sync below.
  auto* file = received.empty() || !content.IsStreamCreated() ? nullptr : dynamic_cast<TFileStream*>(content.GetStream());
  // The stream must be open on the very file that will be renamed; otherwise the mode and the sync
  // would apply to one file and the rename to another.
  if (!file || file->FileName() != received) return false;
  // A link at path is followed, as a replacement follows it: its target gets the content.
  char resolved[PATH_MAX];
  // rename would replace a link itself, not what it points to, so the link is resolved first.
  // realpath fails when nothing exists at path yet, and then path is used as given.
  const std::string target = ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
  // The message names the path the caller gave, even where the resolved target is the one being
  // written.
  auto fail = [&path](const char* what) {
    throw EWriteError(std::string(what) + " \"" + path + "\". " + std::strerror(errno));
  };
  // Mode and sync come before the rename, so the content never appears at the target with another
  // mode or with bytes not yet on the disk. A failure here leaves the target as it was.
  if (::fchmod(file->Handle(), 0600) != 0 || ::fsync(file->Handle()) != 0) fail("Cannot write file");
  if (::rename(received.c_str(), target.c_str()) != 0) {
    // EXDEV means the two paths lie on different file systems, where rename cannot work. The
    // target is untouched, so the caller can still copy; other errors are thrown.
    if (errno == EXDEV) return false;
    throw EFCreateError("Cannot create file \"" + path + "\". " + std::strerror(errno));
  }
  const std::string folder = std::filesystem::path(target).parent_path().string();
  // A bare name such as "a.txt" has an empty parent path, which stands for the current directory,
  // so "." is opened.
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The rename survives a crash only once the folder is synced too. EINVAL comes from file systems
  // that cannot sync a folder and counts as done. The new content is already in place by now, so a
  // failure here does not mean that the old file is still there.
  const bool synced = dir >= 0 && (::fsync(dir) == 0 || errno == EINVAL);
  if (dir >= 0) ::close(dir);
  if (!synced) fail("Cannot write file");
  // True tells RetrieveFile that the content is in place and must not be copied again.
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Documents

void TClientSession::DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const std::string& id, const TRef<IParameters>& attributes,
                                 const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                                 const TRef<ILogAttributes>& changeLog) {
  // A request object is used instead of the short Post form because files travel with the call:
  // AddFiles has to run before Post, and TakeFiles after it on the same request.
  TSessionRequest request(*this, TRequests::DocumentAdd, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "DocumentAdd")));
  request.Add("ID", Variant(id));
  request.Add("CHECKIN", Variant(checkIn));
  request.Add("fields", Variant::FromInterface(attributes.get()));
  // Without a change log the key is left out altogether; it is not sent with an empty value.
  if (changeLog) request.Add("changedFields", Variant::FromInterface(changeLog.get()));
  AddFiles(request, fileTransfer, false);
  request.Post();
  // Reached only when Post returns; if it throws, the transfer is not given to TakeFiles.
  TakeFiles(request, fileTransfer);
}

// Follows the same sequence as DocumentAdd, but also names the version to change in VER and says
// in "unlock" whether the record's lock is to be given up.
void TClientSession::DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id, const std::string& versionID,
                                  const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer,
                                  bool checkIn, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  TSessionRequest request(*this, TRequests::DocumentEdit, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "DocumentEdit")));
  request.Add("ID", Variant(id));
  request.Add("fields", Variant::FromInterface(attributes.get()));
  request.Add("VER", Variant(versionID));
  AddFiles(request, fileTransfer, false);
  request.Add("CHECKIN", Variant(checkIn));
  request.Add("unlock", Variant(unlockRecord));
  if (changeLog) request.Add("changedFields", Variant::FromInterface(changeLog.get()));
  request.Post();
  TakeFiles(request, fileTransfer);
}

void TClientSession::DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  // The parameters are built by hand because changedFields is optional, and the braced list the
  // other calls pass to Post cannot leave a key out.
  TRef<TParameters> params = MakeRef<TParameters>();
  params->Add("CLS", Variant(RequiredName(dataClass, "DocumentDelete")));
  params->Add("ID", Variant(id));
  params->Add("unlock", Variant(unlockRecord));
  if (changeLog) params->Add("changedFields", Variant::FromInterface(changeLog.get()));
  // The null argument is the place for results: nothing is read from the reply.
  Post(TRequests::DocumentDelete, params.get(), nullptr, transaction);
}

// Sends its parameters as one fixed list. The list is built before Post is entered, so an
// exception from RequiredName means that nothing was sent.
void TClientSession::DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     const std::string& id, const std::string& workingVersionID,
                                     int32_t versionMajor, int32_t versionMinor, const std::string& versionComment) {
  Post(TRequests::DocumentCheckin,
       {{"CLS", Variant(RequiredName(dataClass, "DocumentCheckIn"))},
        {"ID", Variant(id)},
        {"WVER", Variant(workingVersionID)},
        {"MAJOR", Variant(versionMajor)},
        {"MINOR", Variant(versionMinor)},
        {"CMNT", Variant(versionComment)}},
       nullptr, transaction);
}

TRef<IData> TClientSession::DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const std::string& id, const std::string& versionID,
                                             const std::string& workingVersionID, const std::string& displayLabel) {
  // This needs a request object because the reply carries a result set, which the Post forms used
  // elsewhere do not return.
  TSessionRequest request(*this, TRequests::DocumentCheckout, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "DocumentCheckOut")));
  request.Add("ID", Variant(id));
  request.Add("VER", Variant(versionID));
  request.Add("WVER", Variant(workingVersionID));
  request.Add("CAPT", Variant(displayLabel));
  request.Post();
  // No attachment at all is no result set; an empty one is an empty set.
  if (!request.Response.IsDataStored() || request.Response.GetData()->Count() == 0) return {};
  // Reached only with at least one attachment in the reply. IsDataStored is asked before GetData,
  // so the count is not taken from a reply that stored no data.
  return request.ResultSet();
}

// Only the working version is named here, in WVER; the version it was checked out from is not
// sent.
void TClientSession::DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                          const std::string& id, const std::string& workingVersionID) {
  Post(TRequests::DocumentUndocheckout,
       {{"CLS", Variant(RequiredName(dataClass, "DocumentUndoCheckOut"))},
        {"ID", Variant(id)},
        {"WVER", Variant(workingVersionID)}},
       nullptr, transaction);
}

// The versions travel as one text in VERS, so identifiers "7" and "8" are sent as "7\n8". An empty
// list still sends the key, with an empty text.
void TClientSession::DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& id, const TStringList& versionIDs) {
  Post(TRequests::DocumentFinalize,
       {{"CLS", Variant(RequiredName(dataClass, "DocumentFinalize"))},
        {"ID", Variant(id)},
        {"VERS", Variant(Lines(versionIDs))}},
       nullptr, transaction);
}

// Has the same parameters as DocumentFinalize, including the line-separated VERS; only the request
// code differs.
void TClientSession::DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id, const TStringList& versionIDs) {
  Post(TRequests::DocumentPack,
       {{"CLS", Variant(RequiredName(dataClass, "DocumentPack"))},
        {"ID", Variant(id)},
        {"VERS", Variant(Lines(versionIDs))}},
       nullptr, transaction);
}

// Returns a list of sets where the other reads return one. A null storage leaves the key out, so
// the request then names no storage.
std::vector<TRef<IData>> TClientSession::DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                              const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage, const std::string& id) {
  TSessionRequest request(*this, TRequests::DocumentVersions, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "DocumentVersionsRead")));
  if (storage) request.Add("storage", Variant(storage->GetName()));
  request.Add("ID", Variant(id));
  request.Post();
  return request.ResultSets();
}

// ---------------------------------------------------------------------------------------------
// Files

TRef<IData> TClientSession::FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const TRef<IStorage>& storage, const std::string& versionID) {
  // The version is named in VER, and no document identifier is sent with it.
  TSessionRequest request(*this, TRequests::DocumentFiles, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "FilesRead")));
  if (storage) request.Add("STORAGE", Variant(storage->GetName()));
  request.Add("VER", Variant(versionID));
  request.Post();
  return request.ResultSet();
}

// Here ID carries the file's identifier, not the document's as in the document requests.
TRef<IData> TClientSession::FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const TRef<IStorage>& storage, const std::string& fileID) {
  TSessionRequest request(*this, TRequests::DocumentFileVersions, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "FileVersionsRead")));
  if (storage) request.Add("STORAGE", Variant(storage->GetName()));
  request.Add("ID", Variant(fileID));
  request.Post();
  return request.ResultSet();
}

// Passes no digest, so RetrieveFile sets no observer and the content is not hashed on its way in.
void TClientSession::FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                                  bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                                  TDocumentFileFlags& fileFlags) {
  RetrieveFile(transaction, dataClass, storage, archiveID, filePath, retrieveFileExt, fileExt, retrieveFileFlags,
               fileFlags, nullptr);
}

// The digest is fed while the reply arrives, so the stored file need not be read a second time. If
// RetrieveFile throws, no hash is returned.
std::optional<std::string> TClientSession::FileRetrieveHashed(const TRef<ITransaction>& transaction,
                                                              const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage,
                                                              const std::string& archiveID, std::string& filePath,
                                                              bool retrieveFileExt, std::string& fileExt,
                                                              bool retrieveFileFlags, TDocumentFileFlags& fileFlags) {
  // Declared here so that it outlives the request inside RetrieveFile, whose observer keeps a
  // plain pointer to it.
  TStreamingDigest hash;
  RetrieveFile(transaction, dataClass, storage, archiveID, filePath, retrieveFileExt, fileExt, retrieveFileFlags,
               fileFlags, &hash);
  return hash.Text();
}

// Does the work of both retrieve methods: it sends the request, waits for the whole reply, makes
// the folder, moves or copies the content into place, and sets the extension and flags last.
void TClientSession::RetrieveFile(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                                  bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                                  TDocumentFileFlags& fileFlags, TStreamingDigest* hash) {
  TSessionRequest request(*this, TRequests::DocumentFile, transaction);
  // The observer has to be set before Post, because the pieces arrive during that call.
  if (hash)
    request.Response.SetAttachmentObserver([hash](int32_t index, int64_t offset, const void* data, size_t size) {
      // Only attachment 0 is hashed, since that is the one written to filePath below.
      if (index == 0) hash->Piece(offset, data, size);
    });
  request.Add("CLS", Variant(RequiredName(dataClass, "FileRetrieve")));
  if (storage) request.Add("STORAGE", Variant(storage->GetName()));
  request.Add("ARCHID", Variant(archiveID));
  request.Add("GETEXT", Variant(retrieveFileExt));
  request.Add("GETFLAGS", Variant(retrieveFileFlags));
  // If this throws, neither a folder nor a file has been touched yet.
  request.Post();
  // Only now, with the reply whole: the folders, then the file beside its place, renamed over it
  // once complete. The path is the caller's; nothing of the reply names a place to write.
  const std::filesystem::path folder = std::filesystem::path(filePath).parent_path();
  // A bare file name has an empty parent, so there is no folder to make.
  if (!folder.empty()) {
    std::error_code error;
    // Makes missing parents as well, and a folder that already exists is no error. The error_code
    // form lets a failure be reported as EFCreateError with the folder's name.
    std::filesystem::create_directories(folder, error);
    if (error)
      throw EFCreateError("Cannot create folder \"" + folder.string() + "\". " + error.message());
  }
  // The pointer leads into the response, so content is used only while request lives.
  TLargeData* content = request.Response.GetData()->Get(0);
  if (!MoveReceivedFile(*content, filePath)) {
    // The fallback for content held in memory or on another file system. It uses mode 0600 as the
    // move does, so the file's mode does not depend on the route taken.
    TFileReplacement file(filePath, 0600);
    // Content without a stream copies nothing, and the Commit below then puts an empty file in
    // place.
    if (TStream* stream = content->GetStream()) file.CopyFrom(*stream);
    // The extension and flags are assigned only after this, so a failed write leaves the caller's
    // values as they were.
    file.Commit();
  }
  // Whatever was asked for, both come from the reply (empty when it carries none).
  fileExt = VarToStr(request.Result("EXT", Variant(std::string())));
  // Only the low eight bits are kept, so 0x103 would give 0x03; a reply without FLAG gives 0.
  fileFlags = TDocumentFileFlags::FromBits(static_cast<uint8_t>(VarToInt64(request.Result("FLAG", Variant(0))) & 0xFF));
}

// ---------------------------------------------------------------------------------------------
// Applications

void TClientSession::AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                            const std::string& langs, bool wait, std::string* result, std::string* meta) {
  // Two separate sets: params goes out with the request, and results is filled from the reply.
  TRef<TParameters> params = MakeRef<TParameters>(), results = MakeRef<TParameters>();
  params->Add("ID", Variant(appID));
  params->Add("NAME", Variant(appName));
  params->Add("args", Variant(args));
  params->Add("wait", Variant(wait));
  // A null result or meta pointer means that the caller does not want that text. The node is told
  // so here, and the matching read below is skipped.
  params->Add("result", Variant(result != nullptr));
  params->Add("meta", Variant(meta != nullptr));
  // The languages the run speaks, when the caller has any.
  if (!langs.empty()) params->Add("langs", Variant(langs));
  Post(TRequests::App, params.get(), results.get());
  // A reply without the value gives an empty text, so the caller's old string does not survive.
  if (result) *result = VarToStr(results->Value("result", Variant(std::string())));
  if (meta) *meta = VarToStr(results->Value("meta", Variant(std::string())));
}

void TClientSession::ResetAppRunners() { Post(TRequests::Resetapprunner, nullptr, nullptr); }

// ---------------------------------------------------------------------------------------------
// Remarks

void TClientSession::RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& recordID, TDateTime date, const std::string& remarkText) {
  // The date is sent with the remark and later serves to find it again: RemarkDelete has no other
  // key for a single remark.
  Post(TRequests::RecordRemarkAdd,
       {{"CLS", Variant(RequiredName(dataClass, "RemarkAdd"))},
        {"ID", Variant(recordID)},
        {"DAT", Variant::FromDate(date)},
        {"NOTE", Variant(remarkText)}},
       nullptr, transaction);
}

// The request carries no identifier of the remark itself; the record's ID and the date together
// pick it out, so the date must be the remark's own.
void TClientSession::RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& recordID, TDateTime date) {
  Post(TRequests::RecordRemarkDelete,
       {{"CLS", Variant(RequiredName(dataClass, "RemarkDelete"))},
        {"ID", Variant(recordID)},
        {"DAT", Variant::FromDate(date)}},
       nullptr, transaction);
}

// Asks for the remarks of one record; a null storage leaves the key out, as in the other reads.
TRef<IData> TClientSession::RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                        const TRef<IStorage>& storage, const std::string& recordID) {
  TSessionRequest request(*this, TRequests::RecordRemarkRead, transaction);
  request.Add("CLS", Variant(RequiredName(dataClass, "RemarksRead")));
  if (storage) request.Add("storage", Variant(storage->GetName()));
  request.Add("ID", Variant(recordID));
  request.Post();
  return request.ResultSet();
}

// ---------------------------------------------------------------------------------------------
// Settings, status, the node

void TClientSession::SettingsUpdate(const std::string& name, const std::string& value) {
  // The value always travels as text, and no transaction is passed, unlike in the document and
  // remark calls.
  Post(TRequests::SettingsUpdate, {{"NAME", Variant(name)}, {"VAL", Variant(value)}});
}

void TClientSession::SettingsDelete(const std::string& name) {
  Post(TRequests::SettingsDelete, {{"NAME", Variant(name)}});
}

// Takes no name and sends no parameters, so the choice of a single setting is left to the caller.
TRef<IData> TClientSession::SettingsRead() {
  TSessionRequest request(*this, TRequests::SettingsRead);
  request.Post();
  return request.ResultSet();
}

TRef<IRecordLockInfos> TClientSession::GetLockedRecords() {
  TRef<TParameters> results = MakeRef<TParameters>();
  // The null argument is the place for parameters: this request sends none and only collects
  // results.
  Post(TRequests::StatsLockedrecords, nullptr, results.get());
  TRef<TRecordLockInfos> locks = MakeRef<TRecordLockInfos>();
  // The whole list arrives as one text value, which FromString turns into the lock entries.
  locks->FromString(VarToStr(results->Value("lockedRecords")));
  return TRef<IRecordLockInfos>(locks.get());
}

// Works like GetLockedRecords: one text value, here loggedUsers, is fetched and parsed into the
// list.
TRef<ILoggedUsers> TClientSession::GetLoggedUsers() {
  TRef<TParameters> results = MakeRef<TParameters>();
  Post(TRequests::StatsLoggedusers, nullptr, results.get());
  TRef<TLoggedUsers> users = MakeRef<TLoggedUsers>();
  users->FromString(VarToStr(results->Value("loggedUsers")));
  return TRef<ILoggedUsers>(users.get());
}

void TClientSession::ServerRestart() { Post(TRequests::Restart, nullptr, nullptr); }

void TClientSession::SchedulerRecheck() { Post(TRequests::SchedulerCheck, nullptr, nullptr); }

// Answers from the connection without sending a request, so asking for the time does not change
// it.
TDateTime TClientSession::GetLastRequestAt() { return fSocketConnection->LastRequestAt(); }

// The time is the node's, stamped on its last answer: a caller cannot set it.
void TClientSession::SetLastRequestAt(TDateTime) {}

}  // namespace kestrova
