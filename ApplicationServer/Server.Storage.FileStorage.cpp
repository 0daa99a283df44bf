// Server.Storage.FileStorage.cpp - archive identifiers, the built-in archive, file-driver
// libraries, file storages and their list.
#include "Server.Storage.FileStorage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "Common.Exception.h"
#include "Common.Log.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "Server.Storage.DriverFiles.h"

namespace kestrova {

namespace {

namespace fs = std::filesystem;

// The text of a buffer a driver filled: up to its first NUL or its full length.
std::string BufferText(const filedriver::TWideChar* buffer, size_t units) {
  size_t length = 0;
  while (length < units && buffer[length] != 0) ++length;
  return Utf16ToUtf8(std::u16string_view(buffer, length));
}

std::string SystemError(int error) { return std::strerror(error); }

// Creates a folder and its missing parents, each private to the user: the archive's folders hold
// every document of the node.
void ForcePrivateDirectories(const std::string& path) {
  std::string partial;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) == 0) continue;
    const int error = errno;
    struct stat st{};
    if (error == EEXIST && ::stat(partial.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw EFCreateError("Cannot create folder \"" + partial + "\". " + SystemError(error == EEXIST ? ENOTDIR : error));
  }
}

// Closes a descriptor when it goes.
class TFd {
public:
  explicit TFd(int fd = -1) noexcept : fFd(fd) {}
  ~TFd() { Close(); }
  TFd(const TFd&) = delete;
  TFd& operator=(const TFd&) = delete;
  int Get() const noexcept { return fFd; }
  void Close() noexcept {
    if (fFd >= 0) ::close(fFd);
    fFd = -1;
  }

private:
  int fFd;
};

// Copies the whole content of one open file into another; false with errno set on failure.
bool CopyContent(int from, int to) {
  bool ranges = true;
  for (;;) {
    if (ranges) {
      ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
      if (n > 0) continue;
      if (n == 0) return true;
      if (errno == EINTR) continue;
      if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return false;
      ranges = false;  // not between these files: plain reads and writes from where it stopped
    }
    char buffer[1 << 16];
    ssize_t n = ::read(from, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(to, buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

// Copies a file to a target that must not exist yet (the target is private to the user); on
// failure nothing is left at the target. False when the source does not exist.
bool CopyToNewFile(const std::string& source, const std::string& target) {
  TFd from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.Get() < 0) {
    if (errno == ENOENT) return false;
    throw EFOpenError("Cannot open file \"" + source + "\". " + SystemError(errno));
  }
  TFd to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (to.Get() < 0) throw EFCreateError("Cannot create file \"" + target + "\". " + SystemError(errno));
  if (!CopyContent(from.Get(), to.Get())) {
    const int error = errno;
    to.Close();
    ::unlink(target.c_str());
    throw EWriteError("Cannot write file \"" + target + "\". " + SystemError(error));
  }
  return true;
}

// Flushes a folder's entries to disk (a rename into it survives a crash).
void SyncDirectory(const std::string& dir) {
  TFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() >= 0) ::fsync(fd.Get());
}

// Renames a file to a name that must be free; false (errno EEXIST) when a file has it.
bool RenameToFreeName(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without the flag: a hard link never replaces a file either.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

// One read-modify-write of a root's "meta" at a time in this process.
std::mutex& MetaSync() {
  static std::mutex sync;
  return sync;
}

std::string Hex(uint32_t value, int digits) {
  char text[9];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

}  // namespace

// ---- archive identifiers and paths ---------------------------------------------------------------

bool IsArchiveID(std::string_view id) noexcept {
  if (id.size() != kArchiveIDLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

void CheckArchiveID(const std::string& id) {
  if (IsArchiveID(id)) return;
  const std::string shown = id.size() > 40 ? id.substr(0, 40) + "..." : id;
  throw EMalformedInput("Invalid archive id \"" + shown + "\": an archive id is 16 characters of 0-9 and A-F");
}

std::string GetArchiveIDFromPath(const std::string& path) { return fs::path(path).filename().string(); }

std::string GetArchiveTypeNameFromPath(const std::string& path) {
  return fs::path(path).parent_path().parent_path().filename().string();
}

std::string GetArchiveTypeIDFromID(const std::string& id) { return id.substr(0, 4); }

std::string GetArchiveTypeSubFolderFromID(const std::string& id) { return id.size() > 4 ? id.substr(4, 4) : ""; }

std::string ArchiveTypeDir(const std::string& root, const TArchiveType& type) {
  // An absolute path is where "meta" puts the type; a relative one stays below the root.
  const std::string& path = type.GetPath();
  const std::string dir = !path.empty() && path.front() == '/' ? path : ConfinePath(root, path);
  return WithDelimiter(fs::path(dir).lexically_normal().string());
}

// ---- TArchiveType, TArchiveTypes ---------------------------------------------------------------------

KS_PUBLISH(TArchiveType, p) {
  p.Prop("ID", &TArchiveType::fID);
  p.Prop("Name", &TArchiveType::fName);
  p.Prop("Path", &TArchiveType::fPath);
  p.Prop("Temporary", &TArchiveType::fTemporary);
  p.Prop("DocumentsPerFolder", &TArchiveType::fDocumentsPerFolder);
}

TArchiveType::TArchiveType(TCollection* collection) : TKSCollectionItem(collection) {}

TArchiveType::~TArchiveType() = default;

void TArchiveType::Assign(TPersistent* source) {
  auto* other = dynamic_cast<TArchiveType*>(source);
  if (!other) {
    TKSCollectionItem::Assign(source);
    return;
  }
  fID = other->fID;
  fName = other->fName;
  fPath = other->fPath;
  fTemporary = other->fTemporary;
  fDocumentsPerFolder = other->fDocumentsPerFolder;
}

TArchiveTypes::~TArchiveTypes() = default;

TArchiveType* TArchiveTypes::Add(const std::string& name) {
  auto numberOf = [](const std::string& text) {
    int64_t value = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : -1;
  };
  int64_t id = Count();
  for (bool taken = true; taken;) {
    taken = false;
    for (TArchiveType* type : *this) {
      if (numberOf(type->GetID()) != id) continue;
      taken = true;
      ++id;
      break;
    }
  }
  // The type's ID is the head of its archive identifiers: it has four digits.
  if (id > 9999)
    throw EServerError("TArchiveTypes", "ArchiveTypes.Add", 0, esError,
                       "No free archive type id for " + name + ": every four-digit id is taken");
  TArchiveType* type = TKSCollection<TArchiveType>::Add();
  std::string digits = std::to_string(id);
  type->SetID(std::string(4 - std::min<size_t>(4, digits.size()), '0') + digits);
  type->SetName(name);
  type->SetPath(name);
  return type;
}

TArchiveType* TArchiveTypes::GetByID(const std::string& id) const {
  for (TArchiveType* type : *this)
    if (SameText(type->GetID(), id)) return type;
  return nullptr;
}

TArchiveType* TArchiveTypes::GetByName(const std::string& name) const {
  for (TArchiveType* type : *this)
    if (SameText(type->GetName(), name)) return type;
  return nullptr;
}

// ---- TFileDriverFileSystemConfiguration ----------------------------------------------------------

KS_PUBLISH(TFileDriverFileSystemConfiguration, p) {
  p.Prop("ArchiveTypes", &TFileDriverFileSystemConfiguration::GetArchiveTypes);
}

TFileDriverFileSystemConfiguration::TFileDriverFileSystemConfiguration(const std::string& configurationPath)
    : FArchiveTypes(std::make_unique<TArchiveTypes>(this)), FConfigurationPath(configurationPath) {
  if (EntryExists(FConfigurationPath)) LoadFromFile(FConfigurationPath, kReadOptions);
}

TFileDriverFileSystemConfiguration::~TFileDriverFileSystemConfiguration() { fDestroying = true; }

void TFileDriverFileSystemConfiguration::Save() {
  ReplaceFileContent(FConfigurationPath, ToString(kWriteOptions), 0600);
}

// ---- TIDGenerator ------------------------------------------------------------------------------------

TIDGenerator::TIDGenerator(const std::string& archiveDirectory, TArchiveType* archiveType)
    : FArchiveType(archiveType), FIDFile(std::make_unique<TMemIniFile>(archiveDirectory + "working.data")) {}

TIDGenerator::~TIDGenerator() = default;

std::string TIDGenerator::GetNextID() {
  const std::string& section = FArchiveType->GetName();
  int64_t dir = FIDFile->ReadInteger(section, "DIR", 0);
  int64_t id = static_cast<int64_t>(FIDFile->ReadInteger(section, "ID", -1)) + 1;
  if (id < 0) id = 0;
  if (id > FArchiveType->GetDocumentsPerFolder()) {
    ++dir;
    id = 0;
  }
  if (dir < 0) dir = 0;
  if (dir == 0 && FArchiveType->GetID() == "0000") dir = 1;  // type 0000 never uses subfolder 0000
  // Four hexadecimal digits hold the subfolder in the identifier: one more would break its form.
  if (dir > 0xFFFF)
    throw EServerError("TIDGenerator", "FileStorage.FileArchive", 0, esError,
                       Format("Archive type %s is full", {Variant(FArchiveType->GetName())}));
  FIDFile->WriteInteger(section, "DIR", static_cast<int32_t>(dir));
  FIDFile->WriteInteger(section, "ID", static_cast<int32_t>(id));
  FIDFile->UpdateFile();
  return FArchiveType->GetID() + Hex(static_cast<uint32_t>(dir), 4) + Hex(static_cast<uint32_t>(id), 8);
}

// ---- TFileDriver -------------------------------------------------------------------------------------

TFileDriver::TFileDriver(const std::string& libPath, const std::string& storageName, const std::string& host,
                         const std::string& user, const std::string& password, int32_t poolSize,
                         const std::string& config) {
  if (libPath.empty()) {
    CreateBuiltIn(storageName, host);
    return;
  }
  LoadLibrary(libPath);
  // The texts need to last only for the call: the driver copies what it keeps.
  TDriverCreation<filedriver::TDriverCreateParameters> creation(storageName, host, user, password, {}, poolSize,
                                                                config);
  Info.Valid = 0;
  Info.Flags = 0;
  Info.Error = nullptr;
  DriverHandle = DriverCreate(creation.Name(), creation.Record(), &Info);
}

void TFileDriver::LoadLibrary(const std::string& libPath) {
  fLibrary = std::make_unique<TDriverLibrary>(libPath);
  // A library that cannot be loaded has none of the entries: the first one is reported missing.
  auto entry = [this](const char* name) {
    void* address = fLibrary->Entry(name);
    if (!address) {
      fLibrary.reset();
      throw EServerError(ClassName(), "FileStorage.LoadDriver", 0, esCritical,
                         std::string("File storage driver is missing ") + name + " method!");
    }
    return address;
  };
  DriverCreate = reinterpret_cast<filedriver::TFileDriverCreate>(entry("CreateDriver"));
  DriverFree = reinterpret_cast<filedriver::TFileDriverFree>(entry("FreeDriver"));
  DriverArchive = reinterpret_cast<filedriver::TFileDriverArchive>(entry("FileArchive"));
  DriverRetrieve = reinterpret_cast<filedriver::TFileDriverRetrieve>(entry("FileRetrieve"));
  DriverDelete = reinterpret_cast<filedriver::TFileDriverDelete>(entry("FileDelete"));
}

void TFileDriver::CreateBuiltIn(const std::string& storageName, const std::string& host) {
  Info.Valid = 0;
  Info.Flags = filedriver::fdifPoolConnections;  // one instance serves every request of the storage
  Info.Error = nullptr;
  fRoot = ArchiveRootDir(host);  // a relative root lies below the node's data folder
  Log()->LogInfo(Format("Loading built-in file storage driver for %s: %s", {Variant(storageName), Variant(fRoot)}));
  ForcePrivateDirectories(fRoot);
  {
    // Storages of other names may share the root: each adds its own type to the one "meta".
    std::lock_guard<std::mutex> lock(MetaSync());
    Configuration = std::make_unique<TFileDriverFileSystemConfiguration>(fRoot + "meta");
    ArchiveType = Configuration->GetArchiveTypes()->GetByName(storageName);
    if (!ArchiveType) {
      // The name becomes the type's folder below the root: only as a relative path that stays there.
      std::string folder;
      if (storageName.empty() || storageName.front() == '/' || !TryConfinePath(fRoot, storageName, folder))
        throw EServerError(ClassName(), "FileStorage.LoadDriver", 0, esCritical,
                           "The file storage name \"" + storageName + "\" cannot name an archive folder");
      Log()->LogOperation(Format("Archive type %s does not exist. Adding Archive type %s ...",
                                 {Variant(storageName), Variant(storageName)}));
      ArchiveType = Configuration->GetArchiveTypes()->Add(storageName);
      Configuration->Save();
    }
  }
  // The type's ID heads its identifiers, which are 16 characters of 0-9 and A-F.
  if (!IsArchiveID(ArchiveType->GetID() + "000000000000"))
    throw EServerError(ClassName(), "FileStorage.LoadDriver", 0, esCritical,
                       "The archive type " + ArchiveType->GetName() + " has the id \"" + ArchiveType->GetID() +
                           "\", which is not four digits");
  ArchiveDirectory = ArchiveTypeDir(fRoot, *ArchiveType);
  ForcePrivateDirectories(ArchiveDirectory);
  Generator = std::make_unique<TIDGenerator>(ArchiveDirectory, ArchiveType);
  Info.Valid = 1;
}

TFileDriver::~TFileDriver() {
  if (DriverHandle && DriverFree) DriverFree(DriverHandle);
  DriverHandle = nullptr;
}

bool TFileDriver::PoolConnections() { return (Info.Flags & filedriver::fdifPoolConnections) != 0; }

bool TFileDriver::Valid() { return Info.Valid != 0; }

std::string TFileDriver::Error() {
  const filedriver::PWideChar error = Info.Error;
  return error ? Utf16ToUtf8(std::u16string_view(error)) : std::string();
}

std::string TFileDriver::ArchivePath(const std::string& archiveID) const {
  return ArchiveDirectory + GetArchiveTypeSubFolderFromID(archiveID) + "/" + archiveID;
}

std::string TFileDriver::NextFreeID() {
  Generator->Lock();
  try {
    std::string id;
    do {
      id = Generator->GetNextID();
    } while (EntryExists(ArchivePath(id)));
    Generator->UnLock();
    return id;
  } catch (...) {
    Generator->UnLock();
    throw;
  }
}

bool TFileDriver::MoveIntoArchive(const std::string& filePath, int source, uint64_t device, uint64_t inode,
                                  std::string& id, std::string& folder) {
  // Only the one name of the very file opened: a link would move itself and not the content, and a
  // content with a second name could still change under the archive's identifier.
  struct stat named{};
  if (::lstat(filePath.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || named.st_dev != device ||
      named.st_ino != inode || named.st_nlink != 1)
    return false;
  struct stat target{};
  if (::stat(folder.c_str(), &target) != 0 || target.st_dev != device) return false;
  // The bytes reach the disk before the identifier names them; private like every archived file.
  if (::fchmod(source, 0600) != 0 || ::fsync(source) != 0)
    throw EWriteError("Cannot write file \"" + filePath + "\". " + SystemError(errno));
  // Another instance on the same folder may have taken the identifier meanwhile: take the next.
  while (!RenameToFreeName(filePath, ArchivePath(id))) {
    if (errno == EXDEV) return false;
    if (errno != EEXIST) throw EFCreateError("Cannot create file \"" + ArchivePath(id) + "\". " + SystemError(errno));
    id = NextFreeID();
    const std::string next = ArchiveDirectory + GetArchiveTypeSubFolderFromID(id) + "/";
    if (next != folder) ForcePrivateDirectories(folder = next);
  }
  SyncDirectory(folder);
  return true;
}

void TFileDriver::BuiltInArchive(const std::string& filePath, std::string& archiveID) {
  TFd source(::open(filePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (source.Get() < 0) throw EFOpenError("Cannot open file \"" + filePath + "\". " + SystemError(errno));
  struct stat st{};
  if (::fstat(source.Get(), &st) != 0 || !S_ISREG(st.st_mode))
    throw EFOpenError("Cannot archive \"" + filePath + "\": it is not a file");

  std::string id = NextFreeID();
  std::string folder = ArchiveDirectory + GetArchiveTypeSubFolderFromID(id) + "/";
  ForcePrivateDirectories(folder);
  if (MoveIntoArchive(filePath, source.Get(), st.st_dev, st.st_ino, id, folder)) {
    archiveID = id;
    return;
  }
  // The whole file under a temporary name first, flushed, then renamed to its identifier.
  static std::atomic<uint32_t> counter{0};
  const std::string temporary =
      folder + "~" + id + "." + std::to_string(::getpid()) + "." + std::to_string(++counter) + ".tmp";
  {
    TFd target(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (target.Get() < 0) throw EFCreateError("Cannot create file \"" + temporary + "\". " + SystemError(errno));
    if (!CopyContent(source.Get(), target.Get()) || ::fsync(target.Get()) != 0) {
      const int error = errno;
      target.Close();
      ::unlink(temporary.c_str());
      throw EWriteError("Cannot write file \"" + temporary + "\". " + SystemError(error));
    }
  }
  try {
    // Another instance on the same folder may have taken the identifier meanwhile: take the next.
    while (!RenameToFreeName(temporary, ArchivePath(id))) {
      if (errno != EEXIST) throw EFCreateError("Cannot create file \"" + ArchivePath(id) + "\". " + SystemError(errno));
      id = NextFreeID();
      const std::string next = ArchiveDirectory + GetArchiveTypeSubFolderFromID(id) + "/";
      if (next != folder) ForcePrivateDirectories(next);
    }
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
  SyncDirectory(ArchiveDirectory + GetArchiveTypeSubFolderFromID(id));
  archiveID = id;
  source.Close();
  // The file is archived: a source that cannot be removed is reported, the archive stands.
  if (::unlink(filePath.c_str()) != 0 && errno != ENOENT)
    Log()->LogError("Archived file " + filePath + " could not be removed", SystemError(errno));
}

void TFileDriver::BuiltInRetrieve(const std::string& archiveID, std::string& filePath) {
  const std::string path = ArchivePath(archiveID);
  auto missing = [&] {
    return ENotFoundError(ClassName(), "FileStorage.FileRetrieve", 0, esError,
                          Format("Document with archive id %s does not exist", {Variant(archiveID)}));
  };
  if (filePath.empty()) {
    if (!EntryExists(path)) throw missing();
    filePath = path;
    return;
  }
  if (!CopyToNewFile(path, filePath)) throw missing();
}

void TFileDriver::BuiltInDelete(const std::string& archiveID) {
  if (!ArchiveType->GetTemporary()) return;
  const std::string path = ArchivePath(archiveID);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    throw EServerError(ClassName(), "FileStorage.FileDelete", 0, esError,
                       "Cannot delete file \"" + path + "\". " + SystemError(errno));
}

void TFileDriver::FileArchive(const std::string& filePath, std::string& archiveID) {
  if (IsBuiltIn()) {
    BuiltInArchive(filePath, archiveID);
    return;
  }
  filedriver::TWideChar id[filedriver::kFileDriverArchiveIDUnits] = {};
  filedriver::TWideChar error[filedriver::kFileDriverErrorUnits] = {};
  const std::u16string path = Utf8ToUtf16(filePath);
  if (!DriverArchive(DriverHandle, path.c_str(), id, error))
    throw EServerError(ClassName(), "FileStorage.FileArchive", 0, esError,
                       "File Storage Archive error: " + BufferText(error, filedriver::kFileDriverErrorUnits));
  const std::string text = BufferText(id, filedriver::kFileDriverArchiveIDUnits);
  // What the storage hands out it must take back: the same form as the retrieval accepts.
  if (!IsArchiveID(text))
    throw EServerError(ClassName(), "FileStorage.FileArchive", 0, esError,
                       "File Storage Archive error: the driver gave the archive id \"" + text +
                           "\", which is not 16 characters of 0-9 and A-F");
  archiveID = text;
}

void TFileDriver::FileRetrieve(const std::string& archiveID, std::string& filePath) {
  CheckArchiveID(archiveID);
  if (IsBuiltIn()) {
    BuiltInRetrieve(archiveID, filePath);
    return;
  }
  filedriver::TWideChar path[filedriver::kFileDriverFilePathUnits] = {};
  filedriver::TWideChar error[filedriver::kFileDriverErrorUnits] = {};
  const std::u16string id = Utf8ToUtf16(archiveID);
  if (!DriverRetrieve(DriverHandle, id.c_str(), path, error))
    throw EServerError(ClassName(), "FileStorage.FileRetrieve", 0, esError,
                       "File Storage Archive error: " + BufferText(error, filedriver::kFileDriverErrorUnits));
  const std::string copy = BufferText(path, filedriver::kFileDriverFilePathUnits);
  if (filePath.empty()) {
    filePath = copy;
    return;
  }
  if (!CopyToNewFile(copy, filePath))
    throw ENotFoundError(ClassName(), "FileStorage.FileRetrieve", 0, esError,
                         Format("Document with archive id %s does not exist", {Variant(archiveID)}));
}

void TFileDriver::FileDelete(const std::string& archiveID) {
  CheckArchiveID(archiveID);
  if (IsBuiltIn()) {
    BuiltInDelete(archiveID);
    return;
  }
  filedriver::TWideChar error[filedriver::kFileDriverErrorUnits] = {};
  const std::u16string id = Utf8ToUtf16(archiveID);
  if (!DriverDelete(DriverHandle, id.c_str(), error))
    throw EServerError(ClassName(), "FileStorage.FileDelete", 0, esError,
                       "File Storage Archive error: " + BufferText(error, filedriver::kFileDriverErrorUnits));
}

// ---- TFileStorage ------------------------------------------------------------------------------------

TFileStorage::TFileStorage(TFileStorages* owner) : fFileStorages(owner) {}

TFileStorage::~TFileStorage() = default;

std::string TFileStorage::GetName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fName;
}
void TFileStorage::SetName(const std::string& name) {
  std::lock_guard<std::mutex> lock(fSettings);
  fName = name;
}
std::string TFileStorage::GetDriver() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fDriver;
}
void TFileStorage::SetDriver(const std::string& driver) {
  std::lock_guard<std::mutex> lock(fSettings);
  fDriver = driver;
}
std::string TFileStorage::GetHostName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fHostName;
}
void TFileStorage::SetHostName(const std::string& hostName) {
  std::lock_guard<std::mutex> lock(fSettings);
  fHostName = hostName;
}
std::string TFileStorage::GetUserName() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fUserName;
}
void TFileStorage::SetUserName(const std::string& userName) {
  std::lock_guard<std::mutex> lock(fSettings);
  fUserName = userName;
}
std::string TFileStorage::GetPassword() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fPassword;
}
void TFileStorage::SetPassword(const std::string& password) {
  std::lock_guard<std::mutex> lock(fSettings);
  fPassword = password;
}
void TFileStorage::SetPoolSize(uint32_t value) {
  std::lock_guard<std::mutex> lock(fSettings);
  fPoolSize = value;
}
uint32_t TFileStorage::GetPoolSize() {
  std::lock_guard<std::mutex> lock(fSettings);
  return fPoolSize;
}

bool TFileStorage::Loaded() { return fFileDrivers.GetCount() > 0; }

int32_t TFileStorage::DriverCount() { return fFileDrivers.GetCount(); }

bool TFileStorage::ReadsInPlace() {
  const std::vector<TRef<IFileDriver>> drivers = fFileDrivers.ToArray();
  return !drivers.empty() && std::all_of(drivers.begin(), drivers.end(), [](const TRef<IFileDriver>& driver) {
           const auto* instance = dynamic_cast<const TFileDriver*>(driver.get());
           return instance && instance->IsBuiltIn();
         });
}

void TFileStorage::LoadDrivers() {
  std::lock_guard<std::mutex> loading(fLoading);
  std::string name, host, user, password, driver;
  uint32_t poolSize;
  {
    std::lock_guard<std::mutex> lock(fSettings);
    name = fName;
    host = fHostName;
    user = fUserName;
    password = fPassword;
    driver = fDriver;
    poolSize = fPoolSize;
  }
  const bool builtIn = driver.empty() || SameText(driver, "builtin");
  if (!builtIn && !IsPlainDriverName(driver)) {
    // A refused name leaves the storage unloaded, as a data storage whose name is refused is.
    fFileDrivers.Clear();
    fDriverPoolsConnections.store(false);
    fLoadedWith.clear();
  }
  const std::string libPath = builtIn ? std::string() : DriverLibraryPath(ClassName(), "FileStorage.LoadDriver", driver);
  const std::string config = builtIn ? std::string() : DriverConfigPath(driver);
  // Instances made with other settings would go on serving the old place: they are made anew, as is
  // the one instance that serves all.
  const std::string settings = driver + '\n' + name + '\n' + host + '\n' + user + '\n' + password + '\n' + config;
  const bool anew = fDriverPoolsConnections.load() || settings != fLoadedWith;
  const int32_t existing = anew ? 0 : fFileDrivers.GetCount();
  const int32_t wanted = static_cast<int32_t>(std::clamp<uint32_t>(poolSize, 1, INT32_MAX));

  std::vector<TRef<IFileDriver>> made;
  bool poolsConnections = false;
  for (int32_t i = existing; i < wanted; ++i) {
    TRef<IFileDriver> instance(
        New<TFileDriver>(libPath, name, host, user, password, static_cast<int32_t>(poolSize), config));
    if (!instance->Valid()) {
      Log()->LogError("Failed loading driver for " + name, instance->Error());
      break;
    }
    made.push_back(instance);
    if (instance->PoolConnections()) {
      poolsConnections = true;
      break;
    }
  }
  // The new instances take over in one step; requests under way keep the instance they hold.
  fFileDrivers.Lock(false);
  if (anew) fFileDrivers.Clear();
  for (const TRef<IFileDriver>& instance : made) fFileDrivers.Add(instance);
  fDriverPoolsConnections.store(anew ? poolsConnections : fDriverPoolsConnections.load() || poolsConnections);
  fFileDrivers.Unlock(false);
  fLoadedWith = settings;
}

TRef<IFileDriver> TFileStorage::NextDriver() {
  const std::vector<TRef<IFileDriver>> drivers = fFileDrivers.ToArray();
  if (drivers.empty())
    throw EServerError(ClassName(), "FileStorage.Driver", 0, esCritical,
                       "File storage " + GetName() + " has no driver loaded");
  if (fDriverPoolsConnections.load()) return drivers.front();
  // In turn over the instances that loaded, however many the pool size asked for.
  const uint32_t turn = fFileDriversPicker.fetch_add(1) + 1;
  return drivers[turn % drivers.size()];
}

void TFileStorage::FileArchive(const std::string& path, std::string& archiveID) {
  NextDriver()->FileArchive(path, archiveID);
}

void TFileStorage::FileRetrieve(const std::string& archiveID, std::string& path) {
  NextDriver()->FileRetrieve(archiveID, path);
}

void TFileStorage::FileDelete(const std::string& archiveID) { NextDriver()->FileDelete(archiveID); }

// ---- TFileStorages -----------------------------------------------------------------------------------

TFileStorages::TFileStorages(const TRef<IInterface>& server) : fServer(server) {}

TFileStorages::~TFileStorages() = default;

int32_t TFileStorages::Count() { return fList.GetCount(); }

TRef<IFileStorage> TFileStorages::Get(int32_t index) { return TRef<IFileStorage>(fList.Get(index).get()); }

TRef<IFileStorage> TFileStorages::GetByName(const std::string& name) {
  return TRef<IFileStorage>(fList.Find([&](TFileStorage* s) { return SameText(s->GetName(), name); }).get());
}

TRef<IFileStorage> TFileStorages::Append(const TRef<IFileStorage>& storage) {
  TFileStorage* object = storage ? dynamic_cast<TFileStorage*>(storage.get()) : nullptr;
  KS_ASSERT(object, "FileStorages list accepts only FileStorage object");
  fList.Add(object);
  return storage;
}

void TFileStorages::Delete(const TRef<IFileStorage>& storage) {
  if (!storage) return;
  const std::string name = storage->GetName();
  fList.Delete([&](TFileStorage* s) { return SameText(s->GetName(), name); });
}

std::vector<TRef<IFileStorage>> TFileStorages::ToArray() {
  std::vector<TRef<IFileStorage>> items;
  for (const TRef<TFileStorage>& s : fList.ToArray()) items.emplace_back(s.get());
  return items;
}

TRef<IFileStorage> TFileStorages::Add() {
  TFileStorage* storage = New<TFileStorage>(this);
  fList.Add(storage);
  return TRef<IFileStorage>(storage);
}

}  // namespace kestrova
