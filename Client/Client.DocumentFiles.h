// Client.DocumentFiles.h - module Client.DocumentFiles: TDocumentFiles, the file entries of one
// document, of one folder entry, or the older versions of one file; it reads them from the node,
// turns the flat list the node sends into a tree of folder entries, adds files, copies and links
// under names that do not collide, moves entries between folders, answers whether anything
// changed, reports additions and clearing to the document's subscribers, and exchanges a document's
// files with a folder through "files.json". TDocumentFilesEnumerator walks one level.
//
// The module's files: Client.DocumentFiles.cpp (the list), Client.DocumentFiles.Exchange.cpp
// ("files.json"), Client.DocumentFiles.Owners.cpp (where entries, lists and data records reach each
// other: child and version lists, the data record's file list and helpers),
// Client.DocumentFiles.Transfer.cpp (the file transfer of a document request).
//
// Two field lists are shared by every list of the process: the file fields of the program folder's
// "files.fields" and, for version lists, the same with "VERC", "MAJOR", "MINOR" and "BUILD"
// appended. A list points at its owner and parent without counting them. Everything runs on the
// main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Data.h"
#include "Client.DocumentFile.h"
#include "Client.Export.h"

namespace kestrova {

class IFileTransfer;
class TDataRecord;

//! The file entries of a document, a folder or a file's versions.
class KS_CLIENT_API TDocumentFiles : public TRecords {
public:
  //! A closed list; a list owned by a file entry takes the version fields.
  TDocumentFiles(TSessionBase* session, TRecord* owner, TDocumentFile* parent);
  ~TDocumentFiles() override;

  //! The shared file fields of "files.fields" in the program folder, loaded once per folder;
  //! EClientError naming the file when it is missing or lacks one of the thirteen fields.
  static TClassFields* FileFields();
  //! The file fields with the four version fields appended.
  static TClassFields* FileVersionFields();

  TRef<TRecords> CreateRecords() override;
  TRef<TRecord> CreateRecord() override;
  //! "FILE".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;

  TRecord* GetOwner() const noexcept { return fOwner; }
  TDocumentFile* GetParent() const noexcept { return fParent; }
  //! Lets go of the owner in this list and every entry below (the owner is going).
  void ForgetOwner() noexcept;
  //! The document of the list (through an owning file entry), or nil.
  TDataRecord* Document() const;
  //! The owner is a file entry: a version list, read-only.
  bool IsVersionList() const;

  // ---- reading

  //! Reads the entries once (see Client.DocumentFiles.cpp), then the files-open event.
  void Open() override;
  //! The files-clear event first when the owner is a data record, then the clearing.
  void Clear() override;
  //! Only a TDocumentFiles; Exception otherwise.
  void Assign(TRecords* other) override;
  using TRecords::Append;
  //! The inherited append, then the entry's parent := the list's parent.
  TRef<TRecord> Append(const TRef<TRecord>& record, bool copy, bool lockEvents, bool setOwner) override;
  //! The parent's path with "/", the program's temporary folder for a version list, else the
  //! owner's files cache folder.
  std::string CacheDir() override;

  TDocumentFile* GetFile(int32_t index) const { return Get<TDocumentFile>(index); }
  TDocumentFile* GetDeletedFile(int32_t index) const { return GetDeleted<TDocumentFile>(index); }
  bool HasDeletedFiles() const noexcept { return DeletedCount() > 0; }
  //! Every entry of the tree: a level in order, then the trees of its folders in order.
  std::vector<TDocumentFile*> AllFiles() const;
  //! The entries of this level in order.
  std::vector<TDocumentFile*> ToArray() const;

  // ---- adding and moving

  //! Adds an entry of that name (see Client.DocumentFiles.cpp); the source file or folder, when
  //! it exists, becomes its working copy.
  TDocumentFile* InternalAdd(const std::string& name, const std::string& sourcePath, bool isFolder);
  //! A file of a unique name (prefixed with the folder's name without extension in a folder list).
  TDocumentFile* Add(const std::string& name, const std::string& sourcePath = {});
  //! A copy of an entry of any list (its children too), its content from the source's copy.
  TDocumentFile* Add(TDocumentFile* file);
  //! A link to an entry of another document; a link of a link keeps the first target.
  TDocumentFile* AddLink(TDocumentFile* file);
  TDocumentFile* GetByNameOrAdd(const std::string& name);
  //! Moves an entry of another list here under a unique name, its working copy with it.
  void Move(TDocumentFile* file);
  //! The name, else "name (n).ext" for the first n from 1 that no entry of the tree has.
  std::string GetUniqueFileName(const std::string& name, int32_t number = 0) const;
  //! Puts every entry whose name has a folder part into that folder's list, making missing folders.
  void BuildFolderStructure();

  // ---- finding (exact comparisons; depth first when recursive)

  TDocumentFile* GetByID(const std::string& id, bool recursive) const;
  TDocumentFile* GetByName(const std::string& name, bool recursive) const;
  TDocumentFile* GetByShortName(const std::string& name, bool recursive) const;
  TDocumentFile* Find(const std::string& name, bool recursive, bool caseSensitive) const;
  TDocumentFile* Find(const std::function<bool(TDocumentFile*)>& predicate, bool recursive) const;

  // ---- state

  bool IsDocumentNew() const;
  bool IsDocumentCheckedOutByMe() const;
  //! Some entry of this level is changed.
  bool HasChanges();
  bool IsChanged();
  bool IsModified();
  bool IsChangedLocally();
  bool IsModifiedLocally();
  bool IsLoading() const noexcept { return fLoading > 0; }
  void SetLoading(bool loading) noexcept { fLoading += loading ? 1 : -1; }

  // ---- events (the owner's dispatcher, then its list's)

  void DoOnOpen();
  void DoOnAdd(TDocumentFile* file);
  void DoOnClear();
  void DoOnDelete(TDocumentFile* file);

  // ---- exchange

  //! Writes "files.json" and the working copies under "files/" of the directory.
  void ExportData(const std::string& directory);
  //! Reads them back: everything is read and checked before anything changes; a failure raises
  //! and leaves the list as it was.
  void ImportData(const std::string& directory);

  // ---- transfer (Client.DocumentFiles.Transfer.cpp)

  //! A new transfer holding this list's changes (BeginFilesUpdate with it): the items of a
  //! document request, their contents prepared in the program's temporary folder.
  TRef<IFileTransfer> BeginFilesUpdate();
  //! Appends this list's items, and those of its folders, to a transfer BeginFilesUpdate() made.
  //! The entries change nothing yet: the values they take (times, hashes, sizes, flags) stay with
  //! the transfer, whose temporary files go with it whatever the request's outcome. A content of
  //! 4 GiB or more is refused before anything is prepared.
  void BeginFilesUpdate(const TRef<IFileTransfer>& transfer);
  //! After a successful request: the deleted working copies removed (those that cannot go now
  //! left to the cache cleaner) and the deleted list emptied; with the transfer, each entry takes
  //! its prepared values and the node's archive id and build, its copy stamped with "LWT", saved.
  void EndFilesUpdate(const TRef<IFileTransfer>& transfer);

  // ---- reverting (Client.DocumentFile.Revert.cpp)

  //! Makes this list and its folders equal to versionFiles (a record version's entries), matched
  //! by "ID": entries the version lacks are deleted (sent with the next save), the others take the
  //! version's values, missing ones are re-created; a data class record reloads its definition.
  void RevertToThisVersion(TDocumentFiles* versionFiles);

protected:
  void BeforeAdd() override;
  void AfterAdd(TRecord* record) override;

private:
  [[noreturn]] void Fail(const char* method, const std::string& message) const;
  //! The folder entry of a folder path, made when missing (see Client.DocumentFiles.cpp).
  TDocumentFile* EnsureFolder(const std::string& folderPath,
                              std::vector<std::pair<std::string, TDocumentFile*>>& index);
  //! The name prefixed with the folder's name without extension in a folder list.
  std::string InFolder(const std::string& name) const;
  //! The top list of the tree.
  const TDocumentFiles* Top() const;
  //! The record whose class, storage and transaction the document's files are read with: a record
  //! version's document (its files are stored with the document's), else the document itself.
  static TDataRecord* FilesHolder(TDataRecord* document);
  void ReadFromServer();

  TRecord* fOwner;
  TDocumentFile* fParent;
  int32_t fLoading = 0;
};

//! After a revert that checked the document out itself failed: cancels the document's edit, drops
//! the file deletions it made and undoes the check-out, so the document is as it was; a failure
//! of these steps is swallowed, the revert's own error is the one to pass on.
KS_CLIENT_API void UndoRevertCheckOut(TDataRecord& document) noexcept;

//! Walks the entries of one list: before the first until MoveNext; the count is read each time.
class KS_CLIENT_API TDocumentFilesEnumerator {
public:
  explicit TDocumentFilesEnumerator(TDocumentFiles* list) : fList(list) {}
  bool MoveNext();
  TDocumentFile* GetCurrent() const;

private:
  TDocumentFiles* fList;
  int32_t fIndex = -1;
};

}  // namespace kestrova
