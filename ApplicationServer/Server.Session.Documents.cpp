// Server.Session.Documents.cpp - the session's document, file and web-file operations: each checks
// its right first and then calls the document service. What a write needs besides its service (the
// lock service for an unlock, the log service for a change-log entry) is asked for before the
// write, so that a part the node lacks refuses the request before anything changed. The file reads
// refuse before the service is asked an archive id, version or file that belongs to no document of
// the class the caller may see.
//
// WebRetrieve serves the stored web files of an application from the web cache of the process's
// temporary folder: an archive's entries are unpacked once per version into a private folder,
// which is renamed into place whole, so that no request sees half an extraction and two requests
// never write the same files; a plain file is kept once per archive id. Every name below the cache
// is confined to it.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "Common.Attributes.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.FileTransfer.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "Server.Session.h"
#include "Server.Storage.FileStorage.h"

namespace kestrova {

namespace {

// Puts rights checks in front of the document service, and turns an application's stored web files
// into paths on the local disk. The logged writes run in a fixed order: take the class id, demand
// the rights, obtain the log and lock services the call needs, write inside WriteWithChangeLog,
// and release the record lock last where that was asked for. The other document calls are a check
// followed by one service call. WebRetrieve looks up the application and its files in the system
// storage, then fills a disk cache shared between requests, which is why content is first fetched
// under a private name and only then renamed.
constexpr const char* kClassName = "TServerSession";
constexpr const char* kAppClassName = "SYS$APP";

using TPart = TSessionRights::TDocumentPart;

// Doubles as the null check of the operations: they call it before touching dataClass, so later
// code may dereference the class without testing it again. The method name is passed in so that
// the error names the operation the client called.
std::string ClassID(const TRef<IDataClass>& dataClass, const char* method) {
  if (!dataClass) throw EServerError(kClassName, method, 0, esError, "The data class is missing.");
  return dataClass->GetID();
}

// A null transfer and one with a count of zero mean the same: only attributes are written, and the
// extra file right is not demanded.
bool FilesPresent(const TRef<IFileTransfer>& fileTransfer) { return fileTransfer && fileTransfer->Count() > 0; }

// ---- the web cache ----------------------------------------------------------------------------

// The cache root of the process, private to its user.
std::string WebCacheRoot() {
  const std::string root = WithDelimiter(Environment().TemporaryDir()) + "webcache";
  // Checked on every call, not once per process, so a folder that has gone missing or cannot be
  // made private stops the request before anything is written below it.
  if (!EnsurePrivateDir(root))
    throw EServerError(kClassName, "WebRetrieve", 0, esError, "The web cache " + root + " cannot be made private.");
  return root;
}

// A new private folder in dir; its path.
std::string PrivateFolderIn(const std::string& dir, const std::string& prefix) {
  // mkdtemp overwrites the six X characters in place, so it needs this string's own writable
  // buffer. With the prefix "~fetching." the result may be "~fetching.k3Rt9Z", a new folder that
  // only its owner can enter. It lies in dir itself, which keeps a later rename within one file
  // system.
  std::string pattern = WithDelimiter(dir) + prefix + "XXXXXX";
  if (!::mkdtemp(pattern.data()))
    throw EServerError(kClassName, "WebRetrieve", 0, esError, "A folder cannot be made in the web cache " + dir);
  return pattern;
}

// Renames from onto to unless to exists already (another request put it there): false then, and
// from is left for the caller to remove.
bool RenameIntoPlace(const std::string& from, const std::string& to) {
  // On POSIX, rename replaces an existing regular file or an empty folder and still returns 0. The
  // false result below therefore comes from a target folder that already has content.
  if (std::rename(from.c_str(), to.c_str()) == 0) return true;
  // Copied at once, because any later library call may overwrite errno.
  const int error = errno;
  if (error == EEXIST || error == ENOTEMPTY) return false;
  throw EServerError(kClassName, "WebRetrieve", 0, esError, "The web cache entry " + to + " cannot be placed.");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Documents

void TServerSession::DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const std::string& id, const TRef<IParameters>& attributes,
                                 const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                                 const TRef<ILogAttributes>& changeLog) {
  // Kept in a variable because the right is asked for up to twice: "c" for the document and "fc"
  // when files come with it.
  const std::string cls = ClassID(dataClass, "DocumentAdd");
  CheckRight(transaction, cls, id, "c", true);
  if (FilesPresent(fileTransfer)) CheckRight(transaction, cls, id, "fc", true);
  // Without a change list from the caller log stays null, and the lambda below then writes the
  // document alone.
  TRef<ILogService> log = changeLog ? Service()->New()->LogService() : TRef<ILogService>();
  WriteWithChangeLog(transaction, log, [&] {
    // The write comes before its log entry, so an exception from the service leaves the lambda
    // before an entry is made.
    Service()->New()->DocumentService()->DocumentAdd(transaction, dataClass, id, attributes, fileTransfer, checkIn);
    // Unlike a record's, the entry takes the attributes the client listed, none added here.
    if (log) log->LogChanges(transaction, dataClass, id, "C", changeLog);
  });
}

void TServerSession::DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id, const std::string& versionID,
                                  const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer,
                                  bool checkIn, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  const std::string cls = ClassID(dataClass, "DocumentEdit");
  CheckRight(transaction, cls, id, "w", true);
  // Changing files takes "fw" on top of "w"; an edit of attributes alone passes with "w".
  if (FilesPresent(fileTransfer)) CheckRight(transaction, cls, id, "fw", true);
  // Left null when no unlock is asked for; line by line below, a null reference is what switches
  // the optional step off.
  TRef<ILockService> locks = unlockRecord ? RequiredLockService("DocumentEdit") : TRef<ILockService>();
  TRef<ILogService> log = changeLog ? Service()->New()->LogService() : TRef<ILogService>();
  WriteWithChangeLog(transaction, log, [&] {
    Service()->New()->DocumentService()->DocumentEdit(transaction, dataClass, id, versionID, attributes, fileTransfer,
                                                      checkIn);
    if (log) log->LogChanges(transaction, dataClass, id, "M", changeLog);
  });
  // Runs only once the write and its log entry have gone through. An exception from either skips
  // it, so the record stays locked for the user who was editing it.
  if (locks) UnlockOwnRecord(locks, id);
}

void TServerSession::DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) {
  CheckRight(transaction, ClassID(dataClass, "DocumentDelete"), id, "d", true);
  // Obtained while the document still exists: if the service were first asked for after the
  // delete, its absence would be reported for a document already gone.
  TRef<ILockService> locks = unlockRecord ? RequiredLockService("DocumentDelete") : TRef<ILockService>();
  TRef<ILogService> log = changeLog ? Service()->New()->LogService() : TRef<ILogService>();
  WriteWithChangeLog(transaction, log, [&] {
    Service()->New()->DocumentService()->DocumentDelete(transaction, dataClass, id);
    if (log) log->LogChanges(transaction, dataClass, id, "D", changeLog);
  });
  // As in DocumentEdit, a failed delete never gets here and the lock remains.
  if (locks) UnlockOwnRecord(locks, id);
}

void TServerSession::DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                     const std::string& id, const std::string& workingVersionID,
                                     int32_t versionMajor, int32_t versionMinor, const std::string& versionComment) {
  CheckRight(transaction, ClassID(dataClass, "DocumentCheckIn"), id, "w", true);
  // Here the class decides about logging, not the caller, who passes no change list. The
  // dereference relies on ClassID in the line above having thrown for a null class.
  const bool logging = dataClass->IsLoggingChanges();
  TRef<ILogService> log = logging ? Service()->New()->LogService() : TRef<ILogService>();
  WriteWithChangeLog(transaction, log, [&] {
    Service()->New()->DocumentService()->DocumentCheckIn(transaction, dataClass, id, workingVersionID, versionMajor,
                                                         versionMinor, versionComment);
    // The check-in itself is already done at this point; a class that does not log its changes
    // needs nothing more.
    if (!log) return;
    TRef<TLogAttributes> entry = MakeRef<TLogAttributes>();
    entry->SetLogID(NewGuid());
    entry->SetLogLabel(dataClass->GetLabel());
    // The entry holds one attribute, the new version as text: major 2 and minor 1 are logged as
    // "2.1", under the action "V".
    entry->Add("New Version", Variant(std::to_string(versionMajor) + "." + std::to_string(versionMinor)));
    log->LogChanges(transaction, dataClass, id, "V", TRef<ILogAttributes>(entry.get()));
  });
}

TRef<IData> TServerSession::DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const std::string& id, const std::string& versionID,
                                             const std::string& workingVersionID, const std::string& displayLabel) {
  // Checking out asks for the same right "w" as editing, since it is the first step of a change.
  CheckRight(transaction, ClassID(dataClass, "DocumentCheckOut"), id, "w", true);
  return Service()->New()->DocumentService()->DocumentCheckOut(transaction, dataClass, id, versionID,
                                                               workingVersionID, displayLabel);
}

void TServerSession::DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                          const std::string& id, const std::string& workingVersionID) {
  CheckRight(transaction, ClassID(dataClass, "DocumentUndoCheckOut"), id, "w", true);
  // The right "w" alone is not enough to discard a check-out: the holder is checked too, and
  // before the service call, so that a refusal leaves the working version as it was.
  fRights.CheckCheckOutHolder(transaction, dataClass, id);
  Service()->New()->DocumentService()->DocumentUndoCheckOut(transaction, dataClass, id, workingVersionID);
}

void TServerSession::DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const std::string& id, const TStringList& versionIDs) {
  // Finalizing has a right of its own, "f"; holding "w" does not replace it.
  CheckRight(transaction, ClassID(dataClass, "DocumentFinalize"), id, "f", true);
  Service()->New()->DocumentService()->DocumentFinalize(transaction, dataClass, id, versionIDs);
}

void TServerSession::DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const std::string& id, const TStringList& versionIDs) {
  CheckRight(transaction, ClassID(dataClass, "DocumentPack"), id, "w", true);
  Service()->New()->DocumentService()->DocumentPack(transaction, dataClass, id, versionIDs);
}

std::vector<TRef<IData>> TServerSession::DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                              const TRef<IDataClass>& dataClass,
                                                              const TRef<IStorage>& storage, const std::string& id) {
  // The caller names the document itself here, so its access right can be asked directly, unlike
  // in the file reads below, which receive only the id of a part.
  CheckAccessRight(transaction, dataClass, id);
  return Service()->New()->DocumentService()->DocumentVersionsRead(transaction, dataClass, storage, id);
}

// ---------------------------------------------------------------------------------------------
// Files: "fa" on the class, and what is named must be a document's the caller may see.

TRef<IData> TServerSession::FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const TRef<IStorage>& storage, const std::string& versionID) {
  // The call carries no document id, so "fa" can only be asked for the class as a whole. The next
  // check ties the version to a document.
  CheckRight(transaction, ClassID(dataClass, "FilesRead"), kClassLevelObjectID, "fa", true);
  CheckDocumentPart(transaction, dataClass, storage, TPart::Version, versionID);
  return Service()->New()->DocumentService()->FilesRead(transaction, dataClass, storage, versionID);
}

TRef<IData> TServerSession::FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                             const TRef<IStorage>& storage, const std::string& fileID) {
  CheckRight(transaction, ClassID(dataClass, "FileVersionsRead"), kClassLevelObjectID, "fa", true);
  // The TPart value states what kind of id is being passed and must match it: Version in
  // FilesRead, File here, ArchiveID in FileRetrieve.
  CheckDocumentPart(transaction, dataClass, storage, TPart::File, fileID);
  return Service()->New()->DocumentService()->FileVersionsRead(transaction, dataClass, storage, fileID);
}

void TServerSession::FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                                  bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                                  TDocumentFileFlags& fileFlags) {
  CheckRight(transaction, ClassID(dataClass, "FileRetrieve"), kClassLevelObjectID, "fa", true);
  // Must stay ahead of the service call, which is given the archive id and no document that could
  // be checked instead.
  CheckDocumentPart(transaction, dataClass, storage, TPart::ArchiveID, archiveID);
  Service()->New()->DocumentService()->FileRetrieve(transaction, dataClass, storage, archiveID, filePath,
                                                    retrieveFileExt, fileExt, retrieveFileFlags, fileFlags);
}

// ---------------------------------------------------------------------------------------------
// Web files

TWebRetrieveResult TServerSession::WebRetrieve(const TRef<ITransaction>& transaction, const std::string& appName,
                                               const std::string& fileName, bool checkAccess, std::string& appID,
                                               std::string& filePath) {
  // Both outputs are cleared first, so that no early return leaves a value from a previous call:
  // wrrNone returns with both empty, and wrrAppExists with appID set and filePath empty.
  appID.clear();
  filePath.clear();
  if (!transaction)
    throw EServerError(kClassName, "WebRetrieve", 0, esError, "The web files are read through a transaction.");
  // A null fServer yields a null storage and so throws in the next statement. The later uses of
  // fServer depend on that and do not test it again.
  TRef<IStorage> system = fServer ? fServer->GetSystemStorage() : TRef<IStorage>();
  if (!system) throw EServerError(kClassName, "WebRetrieve", 0, esError, "The node has no system storage.");

  // Only the application name is compared with this flag; the file query further down passes empty
  // flags for its conditions.
  TConditionValue::Flags insensitive;
  insensitive.Include(TConditionValue::Flag::CaseInsensitive);
  // The order of the selected columns matters, as they are read by position below: 0 is the id, 1
  // is WVER, 2 is VER.
  TRef<IData> app = IDataArrayHelper::First(transaction->Query({system}, "SYS$APP", "", true)
                                                ->Join("SYS$DATA", "", "inner join")
                                                ->On("SYS$APP.ID", "SYS$DATA.ID")
                                                ->Where("SYS$APP.NAME", coEqual, Variant(appName), insensitive)
                                                ->Select(std::vector<std::string>{"SYS$DATA.ID", "SYS$DATA.WVER",
                                                                                  "SYS$DATA.VER"}));
  if (!app || app->GetRecordsCount() == 0) return wrrNone;
  appID = V2Str(app->GetValue(0, 0));
  std::string version = V2Str(app->GetValue(0, 1));
  // WVER takes precedence, and VER serves only when WVER is empty as text. The version chosen here
  // selects the file rows and also names the cache folder.
  if (version.empty()) version = V2Str(app->GetValue(0, 2));

  TRef<IServerDataClasses> registry = fServer->GetDataClasses();
  TRef<IDataClass> appClass = registry ? registry->GetByName(kAppClassName) : TRef<IDataClass>();
  if (!appClass)
    throw EServerError(kClassName, "WebRetrieve", 0, esError, std::string("The data class ") + kAppClassName +
                                                                  " is not known to the node.");
  // Placed before the file query and all cache work, so a refused caller causes neither.
  if (checkAccess) CheckAccessRight(transaction, appClass, appID);

  // The brackets hold the three name conditions together under the version; without them the Or
  // parts would also match files of other versions. Rows with an empty or null name match whatever
  // fileName was requested. Columns are again read by position: 1 is the archive id, 2 the flags.
  TRef<IData> rows = IDataArrayHelper::First(transaction->Query({system}, "SYS$DATA$F", "", true)
                                                 ->Where("SYS$DATA$F.VER", coEqual, Variant(version), {})
                                                 ->And()
                                                 ->OpenBracket("SYS$DATA$F.NAME", coEqual, Variant(fileName), {})
                                                 ->Or("SYS$DATA$F.NAME", coEqual, Variant(std::string()), {})
                                                 ->Or("SYS$DATA$F.NAME", coIsNull, Variant(), {})
                                                 ->CloseBracket()
                                                 ->Select(std::vector<std::string>{"NAME", "ARCHID", "FLAG"}));
  const int32_t count = rows ? rows->GetRecordsCount() : 0;
  // The application is known but no row fits the name, so the caller gets appID and an empty
  // filePath.
  if (count == 0) return wrrAppExists;

  // Without the check the node's own service retrieves, whose session sees every document; with
  // it this session's, which asks again for each content.
  TRef<IServerSession> retriever(this);
  // If the node offers no session, retriever stays this one, and the files are fetched under the
  // caller's own session.
  if (!checkAccess)
    if (TRef<IServerSession> root = fServer->GetSession()) retriever = root;
  TRef<IDocumentService> documents = retriever->Service()->New()->DocumentService();
  TRef<IStorage> primary = appClass->GetPrimaryStorage();
  const std::string cache = WebCacheRoot();
  // A version names a folder of the cache: it must be one plain name below it.
  const std::string versionFolder = ConfinePath(cache, version);
  // FileRetrieve takes the path, extension and flags by reference, so it gets local copies and the
  // caller's target stays unchanged. The two false arguments say that extension and flags are not
  // wanted.
  const auto retrieve = [&](const std::string& archiveID, const std::string& target) {
    std::string path = target, ext;
    TDocumentFileFlags flags;
    documents->FileRetrieve(transaction, appClass, primary, archiveID, path, false, ext, false, flags);
  };

  // The archives of the version, unpacked once: into a private folder, renamed into place whole.
  if (!DirectoryExists(versionFolder)) {
    bool archives = false;
    // Stops at the first row with the compressed bit. A version holding only plain files never
    // gets a folder, so no empty one is left in the cache.
    for (int32_t r = 0; r < count && !archives; ++r)
      archives = (V2Int(rows->GetValue(r, 2), 0) & (1 << ffCompressed)) != 0;
    if (archives) {
      const std::string unpacking = PrivateFolderIn(cache, "~unpacking.");
      try {
        // All archives of the version unpack into the same folder, which is renamed only after the
        // last one. Renaming earlier would show other requests an incomplete version, since the
        // folder's existence is the only sign that unpacking is done.
        for (int32_t r = 0; r < count; ++r) {
          if ((V2Int(rows->GetValue(r, 2), 0) & (1 << ffCompressed)) == 0) continue;
          // Lies beside the folder, not in it, so the archive is never renamed into place with the
          // extracted files. It borrows the folder's unique name: "~unpacking.ab12CD" gives
          // "~unpacking.ab12CD.zip".
          const std::string archive = unpacking + ".zip";
          retrieve(V2Str(rows->GetValue(r, 1)), archive);
          try {
            TZipFile zip;
            zip.Open(archive, TZipMode::zmRead);
            zip.ExtractAll(unpacking);
          } catch (...) {
            std::filesystem::remove(archive);
            throw;
          }
          // The zip object has gone out of scope by now, so the archive is no longer in use when
          // it is deleted.
          std::filesystem::remove(archive);
        }
        // Losing the race to another request is no error: its folder holds the same version, so
        // this copy is dropped and the paths below point into the other one.
        if (!RenameIntoPlace(unpacking, versionFolder)) TPathHelper::ForceRemDirectories(unpacking);
      } catch (...) {
        // Removes the partial extraction, so that versionFolder stays absent and the next request
        // starts over.
        TPathHelper::ForceRemDirectories(unpacking);
        throw;
      }
    }
  }

  TWebRetrieveResult result = wrrAppExists;
  // Each row sets filePath anew, so if several rows match, the last one decides.
  for (int32_t r = 0; r < count; ++r) {
    const std::string archiveID = V2Str(rows->GetValue(r, 1));
    if ((V2Int(rows->GetValue(r, 2), 0) & (1 << ffCompressed)) != 0) {
      // Stored paths may be asked for with backslashes: "css\main.css" becomes "css/main.css"
      // before it is resolved below the version folder. An empty name yields the folder itself,
      // with a trailing delimiter.
      const std::string name = ReplaceAll(fileName, "\\", "/");
      filePath = name.empty() ? WithDelimiter(versionFolder) : ConfinePath(versionFolder, name);
    } else {
      // A plain file is the content of its archive id, which never changes: kept once.
      CheckArchiveID(archiveID);
      // Keyed by archive id and not by version, so versions that share a content share one file:
      // id "A1" is kept as "file.A1".
      const std::string kept = ConfinePath(cache, "file." + archiveID);
      // A file already kept is used as it is, without a call to the document service.
      if (!RegularFileExists(kept)) {
        const std::string fetching = PrivateFolderIn(cache, "~fetching.");
        try {
          // Written under a private name first, because a file appearing directly as kept would be
          // found by other requests while still incomplete.
          retrieve(archiveID, fetching + "/content");
          if (!RenameIntoPlace(fetching + "/content", kept)) std::filesystem::remove(fetching + "/content");
        } catch (...) {
          TPathHelper::ForceRemDirectories(fetching);
          throw;
        }
        // Needed after success too: the rename moves only the content and leaves its temporary
        // folder behind.
        TPathHelper::ForceRemDirectories(fetching);
      }
      filePath = kept;
    }
    result = wrrAppAndFileExist;
  }
  return result;
}

}  // namespace kestrova
