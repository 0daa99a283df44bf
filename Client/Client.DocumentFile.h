// Client.DocumentFile.h - module Client.DocumentFile: TDocumentFile, one file or folder of a
// document: a record over the file fields of "SYS$DATA$F" held in a file list (TDocumentFiles,
// Client.DocumentFiles), with its owner, its local working copy, whether that copy counts as
// changed, its retrieval from the node (hash check, decryption, unpacking), replacement, renames
// and icon.
//
// Every working copy lies below its root: the owner's files cache folder, or the program's
// temporary folder for version entries. Names from the node ("NAME", "ID", "VER", zip members)
// reach the file system only through AdjustForFileSystem and ConfinePath. A retrieval writes
// nothing under the entry's name until its content is complete: it works in a private folder
// below the same root and puts the copy in place with one rename, so an interrupted fetch leaves
// the former copy as it was. The read-only state of a copy is its owner's write bit (0444 and 0555,
// writable 0644 and 0755); a certificate's private key is 0600 in every state.
//
// Ownership: an entry points at its owner and parent without counting them (the owner holds the
// list, the list its entries); it holds its child and version lists. Everything runs on the main
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Client.Data.h"
#include "Client.Export.h"
#include "Common.Classes.Base.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Types.h"

namespace kestrova {

class TCertificate;
class TConverter;
class TDataRecord;
class TDocumentFiles;
class TIcon;
class TSession;
class TSigner;
class TUser;

//! A date-time as milliseconds since 1970: the precision of a file's time, with which working
//! copies, class files and their stored times ("LWT", "MDAT") are compared.
KS_CLIENT_API int64_t DateTimeToUnixMs(TDateTime value);
//! The date-time of milliseconds since 1970.
KS_CLIENT_API TDateTime UnixMsToDateTime(int64_t ms);

//! One file or folder of a document.
class KS_CLIENT_API TDocumentFile : public TRecord {
public:
  //! An entry over the shared file fields (TDocumentFiles::FileFields).
  TDocumentFile(TSessionBase* session, IRecordOwner* list, TRecord* owner, TDocumentFile* parent);
  //! An entry over the given fields.
  TDocumentFile(TSessionBase* session, TClassFields* fields, IRecordOwner* list, TRecord* owner, TDocumentFile* parent);
  ~TDocumentFile() override;

  //! A new entry with the same session, fields, list, owner and parent.
  TRef<TRecord> CreateRecord() override;
  //! "FILE".
  std::string ObjectType() override;
  //! "ID".
  std::string KeyField() override;

  // ---- owner

  //! The owning record (a document, or the file entry whose versions this one is), or nil.
  TRecord* GetOwner() const noexcept { return fOwner; }
  //! The folder entry whose child list holds this entry, or nil.
  TDocumentFile* GetParent() const noexcept { return fParent; }
  void SetParent(TDocumentFile* parent) noexcept { fParent = parent; }
  //! Lets go of the owner (the owner is going); the child and version lists let go too.
  void ForgetOwner() noexcept;
  //! The document the entry belongs to (through the owning entry for a version), or nil.
  TDataRecord* Document() const;
  //! The owner is a file entry: this is one of its versions.
  bool IsFileVersionEntry() const;
  //! A version entry (read-only).
  bool IsVersionEntry() const { return IsFileVersionEntry(); }
  //! The document's state, for document entries; false for every other kind.
  bool IsDocumentNew() const;
  bool IsDocumentCheckedOut() const;
  bool IsDocumentCheckedOutByMe() const;
  bool IsDocumentCheckedOutNOTByMe() const;
  bool WasCheckedOutByMe() const;
  //! The data class of the entry's document, or nil.
  TRef<IDataClass> DocumentDataClass() const;

  // ---- values (a null value reads as "", 0 or the null date)

  std::string GetID() const;
  std::string GetVersionID() const;
  std::string GetName() const;
  std::string ArchiveID() const;
  TDocumentFileFlags GetFlags() const;
  //! Writes "FLAG" directly, outside the edit cycle, with the change notification.
  void SetFlags(TDocumentFileFlags flags);
  bool GetIsFolder() const { return GetFlags().Contains(ffFolder); }
  void SetIsFolder(bool folder);
  bool GetIsCompressed() const { return GetFlags().Contains(ffCompressed); }
  //! Refuses a folder ("Cannot compress a Folder!").
  void SetIsCompressed(bool compressed);
  bool GetIsEncrypted() const { return GetFlags().Contains(ffEncrypted); }
  //! Refuses a folder ("Cannot encrypt a Folder!").
  void SetIsEncrypted(bool encrypted);
  bool IsSigned() const { return GetFlags().Contains(ffSigned); }
  int64_t GetSize() const;
  std::string Hash() const;
  std::string LastSignedHash() const;
  TDateTime SignTime() const;
  TDateTime LastWriteTime() const;
  std::string LinkClassName() const;
  //! The session's data class named by "LINKC", or nil.
  TRef<IDataClass> LinkClass() const;
  std::string LinkID() const;
  bool IsLink() const;
  int32_t VersionBuild() const;
  //! The owner's version numbers for document entries, the entry's own fields for file versions,
  //! 0, 0 and 32 zeros without an owner.
  std::string VersionCreatorID() const;
  int32_t VersionMajor() const;
  int32_t VersionMinor() const;
  //! The user of VersionCreatorID among the session's users, or nil.
  TUser* VersionCreator() const;
  //! Texts derived from "NAME".
  std::string GetNameWithoutExtension() const;
  std::string GetShortName() const;
  std::string GetShortNameWithoutExtension() const;
  //! The extension of "NAME" with its dot, lower case; empty when there is none.
  std::string GetExt() const;

  //! Announces that this file is being deleted: the files-delete event with the owner, the file's
  //! list and the file, on the owner's dispatcher, then on the dispatcher of the owner's list.
  void DoOnDelete();

  // ---- child and version lists

  //! The child list, made on first call (owner as this entry's, this entry as parent).
  TDocumentFiles* Files();
  bool HasFiles() const noexcept { return fFiles != nullptr; }
  //! The file's versions, made on first call and opened when the owner grants "fa"; nil for a
  //! version entry and without the right (nothing is created then).
  TDocumentFiles* Versions();
  bool HasVersions() const noexcept { return fVersions != nullptr; }
  //! Lets the version list go, so that the next call reads it again (a new version was stored).
  void ReleaseVersions() noexcept;

  // ---- the working copy

  //! The working copy's path, confined below its root; EClientError naming the entry for a name
  //! or identifier that would leave it, and for an entry without document.
  std::string Path();
  //! The folder the entry's copy lies in (ending with "/").
  std::string CacheDir() override;
  bool PathExists();
  bool PathIsFolder();
  //! The copy's last write time (UTC), the null date without one.
  TDateTime PathLastWriteTime();
  void PathLastWriteTime(TDateTime time);
  //! There is no creation time to set on Linux: the last write time stands for it.
  void PathCreationTime(TDateTime time);
  bool PathIsReadOnly();
  void PathIsReadOnly(bool readOnly);
  void PathDelete();
  //! Clears read-only and deletes a file, or a directory with its contents; nothing otherwise.
  static void PathDelete(const std::string& path);
  //! PathDelete(target), then copies the file (a directory as a tree); a copied file gets fileMode.
  static void PathCopy(const std::string& source, const std::string& target, unsigned fileMode = kWritableFileMode);
  //! Moves the working copy from oldPath to newPath (copying when a rename fails), keeping its mode.
  void PathChange(const std::string& oldPath, const std::string& newPath);
  static std::string PathCombine(const std::string& a, const std::string& b);
  static std::string PathFolder(const std::string& path);
  static std::string PathFileName(const std::string& path);
  static std::vector<std::string> PathSplit(const std::string& path);
  static std::string PathSeparator() { return "/"; }

  // ---- change state

  bool IsModified() override;
  bool IsChanged() override;
  bool IsModifiedLocally();
  bool IsChangedLocally();
  //! For a new or checked-out-by-me document: the copy's time to now (changed) or to "LWT".
  void SetChanged(bool changed);

  // ---- content

  //! Fetches the working copy unless a copy at least as new as "LWT" is there (see the header's
  //! note). A failure adds ffNonRetrievable to "FLAG" and passes on; nothing is left at the path.
  //! With verifyHash the stored bytes are checked against "FHASH" whenever it holds a real hash,
  //! also for classes without file integrity.
  void Retrieve(bool encryptText = false, const std::string& marker = {}, bool verifyHash = false);
  //! Writes the stored bytes to target (one request), then checks the hash where the class keeps
  //! file integrity (with verifyHash, wherever "FHASH" holds a real hash).
  void RetrieveRaw(const std::string& target, bool verifyHash = false);
  //! Replaces the working copy by the file at sourcePath and marks the entry modified; the new
  //! copy counts as changed, so it travels with the next save.
  void ReplaceFile(const std::string& sourcePath);

  // ---- names

  //! Refuses read-only entries and links; moves the working copy and renames the children.
  void SetName(const std::string& name);
  void SetShortName(const std::string& name);
  void SetExt(const std::string& ext);
  //! Every child's name becomes this entry's name without extension, "/" and its short name.
  void BuildChildrenNames();

  // ---- signing and conversion (hand over to the session's signers and converters)

  //! The session's signer for the extension; EClientError "Signing module %s does not exist in
  //! the system" (the extension) without one.
  TSigner* GetSigner();
  //! Not read-only, no link, and a signer for the extension.
  bool CanSign();
  //! Refuses links and documents neither new nor checked out by the logged user, finds the signer,
  //! fetches the copy and hands it over with a private output path below the same root: when the
  //! signer succeeds its output replaces the copy in one rename (without output the copy counts as
  //! signed in place), ffSigned is set, "SDAT" becomes the copy's time and the entry is modified;
  //! when it fails the copy is as it was and the error goes to onError.
  void Sign(TCertificate* certificate, TSuccessCallback<> onSuccess, TErrorCallback onError);
  //! The session's converters for the extension, in order.
  std::vector<TConverter*> GetConvereters();
  //! A converter for the extension lists the format among its out-formats.
  bool CanConvert(const std::string& format);
  //! To the entry's own format: a copy to targetPath (none to its own path) and onSuccess. To
  //! another: the first converter for the extension that lists the format gets the fetched copy,
  //! targetPath and the format without its dots; none raises "No matching converter found to
  //! convert %s to %s.".
  void Convert(const std::string& format, const std::string& targetPath, TSuccessCallback<> onSuccess,
               TErrorCallback onError);

  //! The session's icon "folder", else "file" and the extension, else "file"; cached.
  TIcon* GetIcon();

  // ---- reverting to a version (Client.DocumentFile.Revert.cpp)

  //! Makes this version entry (a file of a record version, or a version of a file) the current
  //! state of its document's entry. Refused for any other entry, a finalized document, one checked
  //! out by another user and the document's own current record version (EClientError). A document
  //! nobody has checked out is checked out, saved when changed and checked in (-1, -1); when
  //! anything fails after that check-out the edit is cancelled and the check-out undone.
  void RevertToThisVersion();
  //! The revert without checks or check-out: the current entry of the same "ID" takes the
  //! version's values (re-created with its folders when gone), a folder's children follow; nothing
  //! for an entry that is no version entry.
  void InternalRevertToThisVersion();
  //! The document a version entry reverts (a record version's document, or the document of the
  //! file whose version it is); nil for any other entry.
  TDataRecord* RevertDocument() const;

  // ---- record operations

  //! Deletes the children (last to first) and the working copy, then the record.
  void Delete() override;
  //! Only a TDocumentFile.
  void Assign(TRecord* source) override;
  //! Only a TDocumentFile; when the paths then differ, the source is fetched and replaces this copy
  //! (keeping the "LWT" stamp, as the copy shares the source's stored content).
  void Copy(TRecord* source) override;

  //! The read-only modes of working copies.
  static constexpr unsigned kReadOnlyFileMode = 0444, kWritableFileMode = 0644;
  //! The mode of every copy of a certificate's private key, whatever its state.
  static constexpr unsigned kPrivateFileMode = 0600;
  //! The entry is the private key of a certificate: the file "key" of a record of "SYS$CERT".
  bool IsPrivateKey() const;
  //! The mode a writable copy of the entry's file is made with.
  unsigned CopyFileMode() const { return IsPrivateKey() ? kPrivateFileMode : kWritableFileMode; }
  static constexpr unsigned kReadOnlyFolderMode = 0555, kWritableFolderMode = 0755;
  //! The name of the private folder below a root where retrievals work; no entry name can reach it,
  //! as ":" never survives AdjustForFileSystem.
  static constexpr const char* kWorkFolder = ".kestrova:work";
  //! The comment of the archive a working-copy folder travels in. A folder holding one file gives
  //! an archive of one member, as a compressed file does: the comment tells them apart (an archive
  //! stored without it is a folder only when it holds more than one member or a member in a folder).
  static constexpr const char* kFolderArchiveComment = "Kestrova working-copy folder";
  //! Removes what retrievals of processes no longer running (or older than a day) left in the work
  //! folder below root.
  static void RemoveStaleWork(const std::string& root);
  //! A name from the node or an import below its root: AdjustForFileSystem, every component no
  //! longer than the file system takes, then ConfinePath. False for anything that would leave it.
  static bool ConfinedName(const std::string& root, const std::string& name, std::string& result);

protected:
  void BeforeEdit() override;
  void BeforeSave(bool& proceed) override;
  void BeforeDelete(bool& proceed, bool& keepAsDeleted) override;

private:
  //! The entry's document, or EClientError "the file has no document" naming the operation.
  TDataRecord& RequireDocument(const char* operation) const;
  TSession* ClientSession() const;
  //! Raises EClientError of this class.
  [[noreturn]] void Fail(const char* method, const std::string& message, bool warning = false) const;
  //! Puts the owner into edit and marks it modified (nothing without one).
  void TouchOwner();
  //! The working-copy test of the change states.
  bool WorkingCopyIsNewer();
  //! Path() or false (no document, a refused name) for the change tests.
  bool TryPath(std::string& path);
  //! The root a retrieval works below, and its work folder.
  std::string WorkRoot();
  //! An entry with an empty name (a module application's one file) is its document's whole
  //! folder: its path is that folder and its content always unpacks into a folder.
  bool IsWholeFolder() const;
  void InternalReplaceFile(const std::string& sourcePath, bool keepStamp);
  //! Sets the read-only state of a copy at path; a private key's file is 0600 either way.
  void SetCopyMode(const std::string& path, bool readOnly);
  void AddFlag(TDocumentFileFlag flag);

  TRecord* fOwner;
  TDocumentFile* fParent;
  TRef<TDocumentFiles> fFiles;
  TRef<TDocumentFiles> fVersions;
  TRef<TRecord> fIcon;
};

}  // namespace kestrova
