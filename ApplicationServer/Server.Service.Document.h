// Server.Service.Document.h - the document service (TDocumentService): versioned documents, records
// of a document class whose root class carries a version table ("<root>$V", one row a version, on
// every working storage) and a file table ("<root>$F", one row a file of a version, on the primary
// storage), whose contents the primary storage's file storage keeps under archive identifiers.
//
// Files: a content is archived completely (the file storage writes it under a temporary name and
// renames it) before the row that names it is inserted, and the commit comes last, so no row ever
// names a content that is missing. A content is removed only once the outermost commit of the
// transaction that dropped a row naming it has succeeded, and only when no row of the file table
// names its archive identifier any more: check-out copies and link entries share identifiers. What
// no row names may stay behind (a crash, a delete of a document); it is logged. The server measures
// and hashes every content it archives itself; a content of 4 GiB or more is refused before
// anything is archived.
//
// The version cycle (check-out, check-in, undo) tests the record's state and writes in one atomic
// step: the record's row is locked for the transaction first. A class rooted in "SYS$DATA" runs
// the stored procedures "CHECKOUT", "CHECKIN" and "UNDOCHECKOUT" of its primary storage's database
// (ApplicationServer/sql/procedures.postgresql.sql); a driver without stored procedures (SQLite)
// has them carried by the engine with the same test, writes and outcome codes. Any other class
// runs the same cycle on its own tables. The status is read by its bits: finalized (8), then
// trashed (4), then checked out (1).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Server.Service.Data.h"

namespace kestrova {

class TFileTransferItem;
enum TErrorSeverity : uint8_t;

//! The document service of one session.
class KS_SERVER_API TDocumentService : public TDataService, public IDocumentService {
public:
  using TDataService::TDataService;
  ~TDocumentService() override;

  // ---- adding, changing and deleting (Server.Service.Document.cpp) ------------------------------
  //! Completes "VER", "VERC", "VERD", "MAJOR" 1 and "MINOR" 0 and, unless checkIn, "STATUS" 1 and
  //! the working version (the document's id) where attributes lacks them; one version row on every
  //! working storage unless checked in without files; the items' contents archived and their rows
  //! written on the primary storage.
  void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                   const TRef<IParameters>& attributes, const TRef<IFileTransfer>& fileTransfer, bool checkIn) override;
  //! Items by their action, compared exactly: "insert", "update" (also of the link rows of the same
  //! file that point to the document), "delete"; any other is skipped.
  void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const std::string& versionID, const TRef<IParameters>& attributes,
                    const TRef<IFileTransfer>& fileTransfer, bool checkIn) override;
  //! The contents stay in the file storage (logged).
  void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                      const std::string& id) override;

  // ---- the version cycle (Server.Service.Document.Versions.cpp) ---------------------------------
  void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                       const std::string& versionID, int32_t versionMajor, int32_t versionMinor,
                       const std::string& versionComment) override;
  //! An empty working version id, or one a version has already, is refused before any write.
  TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& versionID, const std::string& workingVersionID,
                               const std::string& displayLabel) override;
  //! Refused to a caller who neither holds the check-out nor is an administrator or the node.
  void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& workingVersionID) override;

  // ---- finalizing, packing, reading and retrieving (Server.Service.Document.Files.cpp) ------------
  //! Status 8 and the modification time on every working storage, then DocumentPack.
  void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                        const TStringList& versionIDs) override;
  //! Ids that are no version of the document, and its current version, are left alone.
  void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass, const std::string& id,
                    const TStringList& versionIDs) override;
  //! Read from the version table of the class's root, where the versions are written.
  std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                const std::string& id) override;
  TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                        const TRef<IStorage>& storage, const std::string& versionID) override;
  TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const TRef<IStorage>& storage, const std::string& fileID) override;
  //! Only an archive id that a file row of the class names, and only for a caller who may see a
  //! document of those rows: otherwise "Document with archive id %s does not exist", or the
  //! session's refusal, and nothing is fetched. filePath is the caller's (the server's) choice.
  void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                    const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                    bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                    TDocumentFileFlags& fileFlags) override;

  // ---- for tests ------------------------------------------------------------------------------------
  //! A point of the file work a test may act at: "archived" after a content was archived (its row
  //! not yet written), "committed" after the operation's commit (when it was the outermost),
  //! "removing" after the commit, before a content is removed. A hook that raises is a failure there.
  using TFileHook = std::function<void(const char* point)>;
  //! Sets the hook of the process; nil removes it.
  static void SetFileHook(TFileHook hook);

protected:
  //! The operation's error: EServerError of this object's class with method, code 0, severity.
  [[noreturn]] void Fail(const std::string& method, TErrorSeverity severity, const std::string& description) const;
  //! The name of the class's root, where the document tables are named after.
  static std::string RootName(const TRef<IDataClass>& dataClass);
  //! The primary storage; raises in the name of method when the class has none.
  TRef<IStorage> PrimaryOf(const TRef<IDataClass>& dataClass, const std::string& method) const;
  //! The primary storage's file storage; raises message (with the storage's name) when it has none.
  TRef<IFileStorage> FileStorageOf(const TRef<IStorage>& primary, const std::string& method, const char* message) const;
  //! Removes the contents once the outermost commit of transaction succeeded, each only when no row
  //! of the file table of root names it any more.
  void RemoveAfterCommit(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary, const std::string& root,
                         std::vector<std::string> archiveIDs);
  //! Calls the hook of the process at point.
  static void Hook(const char* point);

private:
  // ---- the version cycle ----
  // True for a class rooted in SYS$DATA (exactly): its cycle runs the stored procedures.
  static bool RunsProcedures(const TRef<IDataClass>& dataClass);
  // True when the storage's driver has no stored procedures, so that the engine carries them.
  bool EngineCarriesProcedures(const TRef<IStorage>& storage) const;
  // The registered name of the class's root, which statement texts name; raises when it cannot be one.
  std::string TableOf(const TRef<IDataClass>& dataClass, const std::string& method) const;
  // Each locks the record, tests its state and, when the outcome lets it, writes; the outcome code.
  int32_t CheckInStep(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary, const std::string& table,
                      const std::string& id, const std::string& versionID, int32_t major, int32_t minor,
                      const std::string& comment);
  // versionID null: the procedure's test, which does not know the caller's version.
  int32_t CheckOutStep(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary, const std::string& table,
                       const std::string& id, const std::string* versionID, const std::string& workingVersionID,
                       bool writeWorkingDate, const std::string& method);
  // holder empty: anyone may undo the check-out.
  int32_t UndoStep(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary, const std::string& table,
                   const std::string& id, const std::string& workingVersionID, const std::string& holder);
  // Who alone may undo a check-out: the caller, or nobody in particular for an administrator or the node.
  std::string UndoHolder() const;
  // Runs the stored procedure of the primary storage, or the engine's own where the driver has none;
  // the outcome in "STATUS".
  int32_t CallProcedure(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary, const std::string& name,
                        const TRef<IParameters>& params, const std::string& method);

  // ---- files ----
  // Archives the item's content (inline data, or the file at its path) and sets its ArchiveID,
  // Size and Hash from what was archived; an item without content keeps what it carries.
  void ArchiveItem(TFileTransferItem& item, const TRef<IFileStorage>& files, const std::string& method);
  // Before anything is written or archived: the primary storage and its file storage, and the
  // sizes of the contents (byAction: of the items whose action brings one).
  void PrepareArchiving(const TRef<IDataClass>& dataClass, const TRef<IFileTransfer>& fileTransfer,
                        const std::string& method, bool byAction, TRef<IStorage>& primary,
                        TRef<IFileStorage>& files) const;
  // Refuses, before anything is archived, a content the file row cannot measure (byAction: of the
  // items whose action brings one).
  void CheckContentSizes(const TRef<IFileTransfer>& fileTransfer, const std::string& method, bool byAction) const;
  // One row of the file table on the primary storage for the item, in version.
  void InsertFileRow(const TRef<ITransaction>& transaction, const TRef<IStorage>& primary, const std::string& root,
                     const std::string& version, const TFileTransferItem& item);
};

}  // namespace kestrova
