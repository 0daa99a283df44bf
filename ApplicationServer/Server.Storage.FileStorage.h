// Server.Storage.FileStorage.h - module Server.Storage.FileStorage: the file storages, where
// document files are archived and found again by the archive identifier the storage issues.
//
// A file storage (TFileStorage) holds the settings of one storage row's file-storage columns and a
// few file-driver instances (TFileDriver) that its requests are spread over. An instance binds a
// file-storage driver library (Server.Storage.FileDriverInterface.h), or, for the driver
// "builtin" (any letter case) or none, is the engine's own archive on the local file system:
//
//   root/meta                     the archive types of the root (pretty JSON)
//   root/<type path>/working.data the next subfolder and file number of the type (INI)
//   root/<type path>/DDDD/TTTTDDDDNNNNNNNN
//
// An archive identifier is 16 characters: the type's four-digit ID, the subfolder as four and the
// file number as eight upper-case hexadecimal digits. A file is written under a temporary name in
// its subfolder, flushed and renamed to its identifier (never replacing a file), so that an
// identifier names either no file or the whole file; the source goes only after the rename.
// Identifiers that come from outside are taken only in that form before any path is built.
// File storages are shared by name in TFileStorages, as data storages are.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Persistent.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Rtl.ThreadList.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Storage.DriverLibrary.h"
#include "Server.Storage.FileDriverInterface.h"

namespace kestrova {

class TMemIniFile;
class TFileStorages;

// ---- archive identifiers and paths ---------------------------------------------------------------

//! The number of characters of an archive identifier.
inline constexpr size_t kArchiveIDLength = 16;

//! True for an archive identifier: 16 characters of 0-9 and A-F.
KS_SERVER_API bool IsArchiveID(std::string_view id) noexcept;
//! Raises EMalformedInput when the text is not an archive identifier.
KS_SERVER_API void CheckArchiveID(const std::string& id);
//! The archive identifier of an archived file's path: its file name.
KS_SERVER_API std::string GetArchiveIDFromPath(const std::string& path);
//! The archive type's folder name of an archived file's path: the folder two levels above the file.
KS_SERVER_API std::string GetArchiveTypeNameFromPath(const std::string& path);
//! Characters 1 to 4 of an archive identifier: its archive type's ID.
KS_SERVER_API std::string GetArchiveTypeIDFromID(const std::string& id);
//! Characters 5 to 8 of an archive identifier: its subfolder.
KS_SERVER_API std::string GetArchiveTypeSubFolderFromID(const std::string& id);

// ---- the built-in archive's configuration --------------------------------------------------------

//! One archive type of a root: the files of one file storage.
class KS_SERVER_API TArchiveType : public TKSCollectionItem {
  KS_PUBLISHED(TArchiveType, TKSCollectionItem)
  //! The number DocumentsPerFolder starts with.
  static constexpr int32_t kDefaultDocumentsPerFolder = 16384;

  explicit TArchiveType(TCollection* collection);
  ~TArchiveType() override;

  //! Four decimal digits: the first characters of the type's archive identifiers.
  const std::string& GetID() const noexcept { return fID; }
  void SetID(const std::string& id) { fID = id; }
  //! The file storage's name.
  const std::string& GetName() const noexcept { return fName; }
  void SetName(const std::string& name) { fName = name; }
  //! The type's folder, relative to the root unless absolute.
  const std::string& GetPath() const noexcept { return fPath; }
  void SetPath(const std::string& path) { fPath = path; }
  //! True when FileDelete removes the type's files.
  bool GetTemporary() const noexcept { return fTemporary; }
  void SetTemporary(bool temporary) { fTemporary = temporary; }
  //! The highest file number of one subfolder.
  int32_t GetDocumentsPerFolder() const noexcept { return fDocumentsPerFolder; }
  void SetDocumentsPerFolder(int32_t count) { fDocumentsPerFolder = count; }

  void Assign(TPersistent* source) override;

private:
  std::string fID;
  std::string fName;
  std::string fPath;
  bool fTemporary = false;
  int32_t fDocumentsPerFolder = kDefaultDocumentsPerFolder;
};

//! The archive types of a root.
class KS_SERVER_API TArchiveTypes : public TKSCollection<TArchiveType> {
public:
  explicit TArchiveTypes(TObject* owner = nullptr) : TKSCollection<TArchiveType>(owner) {}
  ~TArchiveTypes() override;

  //! A new type for the name: the smallest free four-digit ID from the count of types up, the name
  //! as its folder, not temporary, 16384 documents per folder. Raises EServerError when every
  //! four-digit ID is taken.
  TArchiveType* Add(const std::string& name);
  //! The first type whose ID equals id (letter case ignored), or nullptr.
  TArchiveType* GetByID(const std::string& id) const;
  //! The first type whose Name equals name (letter case ignored), or nullptr.
  TArchiveType* GetByName(const std::string& name) const;
};

//! The configuration of a root, kept in its file "meta".
class KS_SERVER_API TFileDriverFileSystemConfiguration : public TKSPersistent {
  KS_PUBLISHED(TFileDriverFileSystemConfiguration, TKSPersistent)
  //! The serializer options of "meta".
  static constexpr TSerializationOptions kWriteOptions = soJSON | soPrettyJSON;
  static constexpr TSerializationOptions kReadOptions = soJSON;

  //! The configuration of the file, read from it when it exists (bad content raises).
  explicit TFileDriverFileSystemConfiguration(const std::string& configurationPath);
  ~TFileDriverFileSystemConfiguration() override;

  //! The archive types.
  TArchiveTypes* GetArchiveTypes() const noexcept { return FArchiveTypes.get(); }
  //! The file's path.
  const std::string& ConfigurationPath() const noexcept { return FConfigurationPath; }
  //! Writes the configuration back to its file (replaced only once the whole text is written).
  void Save();

private:
  std::unique_ptr<TArchiveTypes> FArchiveTypes;
  std::string FConfigurationPath;
};

//! The folder of an archive type of a root (with a trailing "/"): the type's path where "meta" gives
//! an absolute one, else that path confined below root (ConfinePath: raises EArgumentException
//! for one that would leave it). Every user of an archive's folders takes them from here.
KS_SERVER_API std::string ArchiveTypeDir(const std::string& root, const TArchiveType& type);

//! The identifiers of one archive type, counted in its folder's "working.data".
class KS_SERVER_API TIDGenerator : public TObject {
public:
  //! The counter of the type in the folder (with a trailing "/"); the file is read now.
  TIDGenerator(const std::string& archiveDirectory, TArchiveType* archiveType);
  ~TIDGenerator() override;

  //! The next identifier, with the counter written to disk first; called between Lock and UnLock.
  //! Raises EServerError "Archive type %s is full" when the subfolder number would pass FFFF.
  std::string GetNextID();
  void Lock() { FSync.lock(); }
  void UnLock() { FSync.unlock(); }

private:
  TArchiveType* FArchiveType;
  std::mutex FSync;
  std::unique_ptr<TMemIniFile> FIDFile;
};

// ---- file-driver instances -----------------------------------------------------------------------

//! One file-driver instance: a loaded file-storage driver library, or, for an empty library path,
//! the built-in archive of one archive type under a root folder.
class KS_SERVER_API TFileDriver : public TInterfacedObject, public IFileDriver {
public:
  //! An empty libPath makes the built-in archive, whose root is host (an absolute folder; a
  //! relative one lies below the node's data folder) and whose archive type is the storage's name,
  //! added to the root's "meta" when missing. Otherwise loads libPath + ".so" (else "lib" + the
  //! name + ".so" in the same folder) and calls its CreateDriver; raises EServerError
  //! "FileStorage.LoadDriver" when the library cannot be loaded or lacks an entry.
  TFileDriver(const std::string& libPath, const std::string& storageName, const std::string& host,
              const std::string& user, const std::string& password, int32_t poolSize, const std::string& config);
  ~TFileDriver() override;

  // ---- IFileDriver -----------------------------------------------------------------------------
  void FileArchive(const std::string& filePath, std::string& archiveID) override;
  //! Raises EMalformedInput for an identifier that is not one, ENotFoundError "Document with
  //! archive id %s does not exist" when no file is stored under it; a copy never replaces a file.
  void FileRetrieve(const std::string& archiveID, std::string& filePath) override;
  //! The built-in archive removes files of temporary archive types only.
  void FileDelete(const std::string& archiveID) override;
  bool PoolConnections() override;
  bool Valid() override;
  std::string Error() override;

  // ---- the built-in archive --------------------------------------------------------------------
  //! True for the built-in archive.
  bool IsBuiltIn() const noexcept { return !fLibrary; }
  //! The root folder, with a trailing "/".
  const std::string& RootDirectory() const noexcept { return fRoot; }
  //! The archive type's folder, with a trailing "/".
  const std::string& GetArchiveDirectory() const noexcept { return ArchiveDirectory; }
  //! The archive type (owned by the configuration).
  TArchiveType* GetArchiveType() const noexcept { return ArchiveType; }
  //! Where the file of an identifier lies: the type's folder, characters 5 to 8, "/", the identifier.
  std::string ArchivePath(const std::string& archiveID) const;

private:
  void CreateBuiltIn(const std::string& storageName, const std::string& host);
  // Renames the opened source (its device and inode) to the identifier, or to the next free one
  // (id and folder follow), after flushing it; false, with nothing changed, when it cannot be moved
  // (not the file's only name, another file system) and must be copied.
  bool MoveIntoArchive(const std::string& filePath, int source, uint64_t device, uint64_t inode, std::string& id,
                       std::string& folder);
  void LoadLibrary(const std::string& libPath);
  //! The next identifier whose file does not exist, drawn under the generator's lock.
  std::string NextFreeID();
  void BuiltInArchive(const std::string& filePath, std::string& archiveID);
  void BuiltInRetrieve(const std::string& archiveID, std::string& filePath);
  void BuiltInDelete(const std::string& archiveID);

  // Built-in archive.
  std::unique_ptr<TIDGenerator> Generator;
  std::unique_ptr<TFileDriverFileSystemConfiguration> Configuration;
  TArchiveType* ArchiveType = nullptr;
  std::string ArchiveDirectory;
  std::string fRoot;
  // Library.
  std::unique_ptr<TDriverLibrary> fLibrary;
  void* DriverHandle = nullptr;
  filedriver::TDriverInfo Info{};
  filedriver::TFileDriverCreate DriverCreate = nullptr;
  filedriver::TFileDriverFree DriverFree = nullptr;
  filedriver::TFileDriverArchive DriverArchive = nullptr;
  filedriver::TFileDriverRetrieve DriverRetrieve = nullptr;
  filedriver::TFileDriverDelete DriverDelete = nullptr;
};

// ---- file storages -------------------------------------------------------------------------------

//! One file storage: its settings and the file-driver instances its requests go to in turn.
class KS_SERVER_API TFileStorage : public TInterfacedObject, public IServerFileStorage {
public:
  //! A storage of the list owner (a plain back reference; nil allowed), pool size 0.
  explicit TFileStorage(TFileStorages* owner = nullptr);
  ~TFileStorage() override;

  // ---- IFileStorage ----------------------------------------------------------------------------
  std::string GetName() override;
  void SetName(const std::string& name) override;
  std::string GetDriver() override;
  void SetDriver(const std::string& driver) override;
  std::string GetHostName() override;
  void SetHostName(const std::string& hostName) override;
  std::string GetUserName() override;
  void SetUserName(const std::string& userName) override;
  std::string GetPassword() override;
  void SetPassword(const std::string& password) override;
  //! Through the next instance (the only one when it serves all); raises EServerError naming the
  //! storage when no instance is loaded.
  void FileArchive(const std::string& path, std::string& archiveID) override;
  void FileRetrieve(const std::string& archiveID, std::string& path) override;
  void FileDelete(const std::string& archiveID) override;
  //! False on the server.
  bool TestConnection() override { return false; }
  //! False on the server.
  bool Backup(const std::string&) override { return false; }

  // ---- IServerFileStorage ----------------------------------------------------------------------
  //! Plain field access, no lower bound (LoadDrivers keeps at least one instance).
  void SetPoolSize(uint32_t value) override;
  uint32_t GetPoolSize() override;
  //! Creates instances up to the larger of 1 and the pool size. They are made anew when one
  //! instance served all or the settings changed since they were made; an instance that is not
  //! valid is logged ("Failed loading driver for " and the name) and ends the loading. A driver
  //! name that is not plain drops the instances and raises; a library that cannot be loaded or a
  //! root that cannot be made raises.
  void LoadDrivers() override;
  bool Loaded() override;
  //! True while every loaded instance is the built-in archive, whose files are renamed into place
  //! whole and never replaced.
  bool ReadsInPlace() override;

  //! The number of loaded instances.
  int32_t DriverCount();
  //! The owning list.
  TFileStorages* Owner() const noexcept { return fFileStorages; }

private:
  //! The instance for the next request.
  TRef<IFileDriver> NextDriver();

  TFileStorages* fFileStorages;
  // The settings; their own lock, since requests read them while the registry may write them.
  std::mutex fSettings;
  uint32_t fPoolSize = 0;
  std::string fName;
  std::string fPassword;
  std::string fDriver;
  std::string fUserName;
  std::string fHostName;
  TThreadInterfaceList<IFileDriver> fFileDrivers;
  std::atomic<uint32_t> fFileDriversPicker{0};
  std::atomic<bool> fDriverPoolsConnections{false};
  // One load at a time; the settings the loaded instances were made with.
  std::mutex fLoading;
  std::string fLoadedWith;
};

//! The file storages of a registry; storages naming one file storage share it.
class KS_SERVER_API TFileStorages : public TInterfacedObject, public IFileStorages {
public:
  //! An empty list of the server (nil allowed).
  explicit TFileStorages(const TRef<IInterface>& server = nullptr);
  ~TFileStorages() override;

  int32_t Count() override;
  //! The file storage at index (0 .. Count-1).
  TRef<IFileStorage> Get(int32_t index) override;
  //! The first file storage of that name (letter case ignored), or nil.
  TRef<IFileStorage> GetByName(const std::string& name) override;
  //! Appends a file storage, which must be a TFileStorage; returns it.
  TRef<IFileStorage> Append(const TRef<IFileStorage>& storage) override;
  //! Removes every file storage named like storage (letter case ignored).
  void Delete(const TRef<IFileStorage>& storage) override;
  //! The file storages in list order.
  std::vector<TRef<IFileStorage>> ToArray() override;
  //! Appends a new file storage of this list and returns it.
  TRef<IFileStorage> Add();

private:
  TThreadInterfacedObjectList<TFileStorage> fList;
  TRef<IInterface> fServer;
};

}  // namespace kestrova
