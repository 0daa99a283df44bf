// Client.DocumentFile.cpp - one document file: values, owner, working copy, change state,
// retrieval, replacement and renames. The parts that reach the file lists are in
// Client.DocumentFiles.Owners.cpp.
#include "Client.DocumentFile.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>

#include "Client.DataRecord.Grantees.h"
#include "Client.DataRecord.h"
#include "Client.Icons.h"
#include "Client.Session.h"
#include "Common.Cache.h"
#include "Common.Consts.h"
#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Zip.h"
#include "Common.Utils.Crypto.h"
#include "Common.Utils.Files.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// VersionCreatorID returns this when the owner is no document, so its callers get an identifier of
// the usual 32 characters rather than an empty text.
constexpr const char* kZeroID = "00000000000000000000000000000000";
//! The longest name of one path component the file system takes.
constexpr size_t kMaxComponent = 255;
//! Work left behind by a retrieval is removed after a day even when its process seems alive.
constexpr int64_t kStaleWorkSeconds = 24 * 60 * 60;


//! What stands under the name, a link not followed; false when nothing does.
bool Lstat(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

// CacheDir asks this before an identifier becomes a folder name. Both letter cases pass; an empty
// text fails on its length.
bool IsHex32(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

void SetTimeMs(const std::string& path, int64_t ms) {
  struct timespec times[2];
  // Times before 1970 are rounded down, because the nanoseconds below must lie between 0 and
  // 999,999,999. With ms = -1500 the seconds are (-1500 - 999) / 1000 = -2 and the rest is -1500 +
  // 2000 = 500 ms; plain division would give -1 and a negative rest.
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((ms - times[0].tv_sec * 1000LL) * 1000000LL);
  // A link gets the time itself; the file it points to keeps its own.
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw EInOutError(Format("Cannot set the time of %s: %s", {Variant(path), Variant(std::strerror(errno))}));
}

//! Sets the read-only state of a file, or of a folder and everything below it.
void SetReadOnlyTree(const std::string& path, bool readOnly) {
  struct stat st {};
  // chmod follows links, so going on with one would change a file that may lie outside the tree. A
  // missing path is no error.
  if (!Lstat(path, st) || S_ISLNK(st.st_mode)) return;
  if (S_ISDIR(st.st_mode)) {
    // Writable first, so that the entries below can be changed, read-only last.
    ::chmod(path.c_str(), TDocumentFile::kWritableFolderMode);
    ForEachDirectoryEntry(path, [&](const TDirectoryEntry& entry) {
      SetReadOnlyTree(path + "/" + entry.Name, readOnly);
      return true;
    });
    // The folder is closed after its entries have been handled. When the tree is being made
    // writable, the mode set above already stands.
    if (readOnly && ::chmod(path.c_str(), TDocumentFile::kReadOnlyFolderMode) != 0)
      throw EInOutError(Format("Cannot make %s read-only: %s", {Variant(path), Variant(std::strerror(errno))}));
    return;
  }
  if (::chmod(path.c_str(), readOnly ? TDocumentFile::kReadOnlyFileMode : TDocumentFile::kWritableFileMode) != 0)
    throw EInOutError(Format("Cannot change the mode of %s: %s", {Variant(path), Variant(std::strerror(errno))}));
}

//! Removes a file or a folder tree, read-only or not; nothing when nothing is there.
void RemoveAny(const std::string& path) {
  // Since links are not followed, a dangling link still counts as present, and a link to a folder
  // is deleted as a link while the folder behind it stays.
  struct stat st {};
  if (!Lstat(path, st)) return;
  if (S_ISDIR(st.st_mode)) {
    // Entries can be deleted from a folder only while that folder is writable, so the whole tree
    // is opened first.
    SetReadOnlyTree(path, false);
    TPathHelper::ForceRemDirectories(path);
  } else {
    ForceDeleteFile(path);
  }
}

void MakeFolders(const std::string& dir) {
  std::error_code ec;
  // A folder that exists already is no error here; the error code is set only when the path cannot
  // be made.
  fs::create_directories(dir, ec);
  if (ec) throw EInOutError(Format("Cannot create the folder %s: %s", {Variant(dir), Variant(ec.message())}));
}

//! Copies a file through a fresh file of that mode renamed over the target, or a folder tree
//! (links skipped).
void CopyAny(const std::string& source, const std::string& target, unsigned fileMode) {
  struct stat st {};
  // Unlike Lstat this follows a link, so a source that is a link is copied as the content it
  // points to.
  if (::stat(source.c_str(), &st) != 0)
    throw EInOutError(Format("Cannot read %s: %s", {Variant(source), Variant(std::strerror(errno))}));
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    // The copy merges into a target folder that already exists: files of the same name are
    // overwritten, others stay. PathCopy removes an existing folder first, so that no old entries
    // survive.
    fs::copy(source, target,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing | fs::copy_options::skip_symlinks, ec);
    if (ec)
      throw EInOutError(Format("Cannot copy %s to %s: %s", {Variant(source), Variant(target), Variant(ec.message())}));
    return;
  }
  TFileStream in(source, fmOpenRead);
  TFileReplacement out(target, static_cast<int>(fileMode));
  out.CopyFrom(in);
  out.Commit();
}

//! The extension of a name with its dot, or empty.
std::string ExtOf(const std::string& name) {
  // Only the last path component is searched, so a dot in a folder name does not count.
  // "x/report.tar.gz" gives ".gz", "v1.2/readme" gives an empty text, and so does ".profile",
  // whose dot is its first character.
  const std::string file = TDocumentFile::PathFileName(name);
  const size_t dot = file.rfind('.');
  return dot == std::string::npos || dot == 0 ? std::string() : file.substr(dot);
}

std::string WithoutExt(const std::string& name) {
  // The folder part is kept: "docs/a.txt" becomes "docs/a". The extension is a suffix of the name,
  // so the subtraction cannot go below zero.
  const std::string ext = ExtOf(name);
  return name.substr(0, name.size() - ext.size());
}

//! Unpacks a zip into work: a compressed file's one member into a file, a working-copy folder's
//! members into a folder. A folder's archive carries its comment; one stored without it is taken
//! for a folder when it holds several members or a member below a folder (a compressed file's
//! one member is named by a file name alone), and always for a whole folder. Member names are
//! confined below the folder; rooted, "..", link and device members are refused.
std::string Unpack(const std::string& archive, const std::string& stem, bool wholeFolder) {
  TZipFile zip;
  zip.Open(archive, TZipMode::zmRead);
  const int count = zip.GetFileCount();
  // These three signs settle the question before the members are looked at; the loop below can
  // still turn a single-member archive into a folder, but never the other way round.
  bool intoFolder = wholeFolder || zip.GetComment() == TDocumentFile::kFolderArchiveComment || count > 1;
  for (int i = 0; i < count; ++i) {
    const TZipHeader& h = zip.GetFileInfo(i);
    // Archives written on Unix keep the file mode in the upper 16 bits. Its type bits are 0100000
    // for a regular file and 0040000 for a folder; 0 means that no type was recorded and is
    // accepted. All members are checked before the first one is written.
    const uint32_t mode = h.ExternalAttributes >> 16;
    const uint32_t kind = mode & 0170000;
    if (kind != 0 && kind != 0100000 && kind != 0040000)
      throw EZipException("Zip: the member \"" + h.FileName + "\" is a link or a device");
    if (h.FileName.find('/') != std::string::npos) intoFolder = true;
  }
  // An archive without members is fine for a folder, which then ends up empty, but a single file
  // would have no content to take.
  if (count == 0 && !intoFolder) throw EZipException("Zip: the archive holds no member");
  if (!intoFolder) {
    // The member's own name is not used for the output, so it has no say in where the file goes.
    const std::string target = stem + ".one";
    TFileStream out(target, fmCreate);
    zip.ReadTo(0, out);
    return target;
  }
  const std::string folder = stem + ".dir";
  // mkdir fails when the name is taken, so the members always go into a new folder, open to this
  // user alone.
  if (::mkdir(folder.c_str(), 0700) != 0)
    throw EInOutError(Format("Cannot create %s: %s", {Variant(folder), Variant(std::strerror(errno))}));
  for (int i = 0; i < count; ++i) {
    const std::string name = zip.GetFileInfo(i).FileName;
    // A zip marks a folder member by a trailing slash, which is cut off before the path is
    // confined: "sub/" is checked and made as "sub".
    const bool isDir = !name.empty() && name.back() == '/';
    const std::string relative = isDir ? name.substr(0, name.size() - 1) : name;
    std::string target;
    if (!TryConfinePath(folder, relative, target))
      throw EZipException("Zip: the member \"" + name + "\" would be written outside its folder");
    if (isDir) {
      MakeFolders(target);
      continue;
    }
    // An archive may list "sub/a.txt" without a member for "sub/", so the parent folder is made
    // for every file.
    MakeFolders(fs::path(target).parent_path().string());
    TFileStream out(target, fmCreate);
    zip.ReadTo(i, out);
  }
  return folder;
}

//! A folder's path without its trailing separator.
std::string WithoutDelimiter(const std::string& dir) {
  // The root folder "/" stays as it is, because cutting its separator would leave an empty path.
  return dir.size() > 1 && dir.back() == '/' ? dir.substr(0, dir.size() - 1) : dir;
}

//! The roots whose stale work this process has removed.
std::set<std::string>& CleanedRoots() {
  static std::set<std::string> roots;
  return roots;
}

}  // namespace

int64_t DateTimeToUnixMs(TDateTime value) {
  // A date counts in days, so half a day is 43,200,000 ms. Rounding matters: a double rarely holds
  // a millisecond exactly, and cutting off could lose one, which would upset the comparisons
  // between a copy's time and the recorded one.
  return static_cast<int64_t>(std::llround((value - UnixToDateTime(0)) * MSecsPerDay));
}

TDateTime UnixMsToDateTime(int64_t ms) { return UnixToDateTime(0) + static_cast<double>(ms) / MSecsPerDay; }

// ---------------------------------------------------------------------------------------------
// Construction and kind

std::string TDocumentFile::ObjectType() { return "FILE"; }
std::string TDocumentFile::KeyField() { return "ID"; }

// The result is null when there is no session or it is not a client session; callers test for
// that.
TSession* TDocumentFile::ClientSession() const { return dynamic_cast<TSession*>(GetSession()); }

void TDocumentFile::Fail(const char* method, const std::string& message, bool warning) const {
  // This always throws, so code after a call to Fail may rely on the condition that was tested.
  throw EClientError(ClassName(), method, -1, warning ? esWarning : esError, message);
}

// ---------------------------------------------------------------------------------------------
// Owner

bool TDocumentFile::IsFileVersionEntry() const { return dynamic_cast<TDocumentFile*>(fOwner) != nullptr; }

TDataRecord* TDocumentFile::Document() const {
  // The owner of a version entry is itself a file, so the search climbs through it to the
  // document. The result is null when the chain ends elsewhere.
  if (auto* file = dynamic_cast<TDocumentFile*>(fOwner)) return file->Document();
  return dynamic_cast<TDataRecord*>(fOwner);
}

TDataRecord& TDocumentFile::RequireDocument(const char* operation) const {
  TDataRecord* document = Document();
  // Fail throws, so the reference returned below is never taken from a null pointer.
  if (!document) Fail(operation, "The file has no document");
  return *document;
}

namespace {
// This looks at the direct owner only, where Document() climbs through an owning file. A file
// owned by another file therefore answers false to all the state questions below, even when its
// document is new or checked out.
TDataRecord* DocumentOwner(TRecord* owner) { return dynamic_cast<TDataRecord*>(owner); }
}  // namespace

bool TDocumentFile::IsDocumentNew() const {
  TDataRecord* document = DocumentOwner(fOwner);
  return document && document->IsNew();
}
bool TDocumentFile::IsDocumentCheckedOut() const {
  TDataRecord* document = DocumentOwner(fOwner);
  return document && document->IsCheckedOut();
}
bool TDocumentFile::IsDocumentCheckedOutByMe() const {
  TDataRecord* document = DocumentOwner(fOwner);
  return document && document->IsCheckedOutByMe();
}
bool TDocumentFile::IsDocumentCheckedOutNOTByMe() const {
  TDataRecord* document = DocumentOwner(fOwner);
  return document && document->IsCheckedOutNOTByMe();
}
bool TDocumentFile::WasCheckedOutByMe() const {
  TDataRecord* document = DocumentOwner(fOwner);
  return document && document->WasCheckedOutByMe();
}

TRef<IDataClass> TDocumentFile::DocumentDataClass() const {
  TDataRecord* document = Document();
  return document ? document->GetDataClass() : TRef<IDataClass>();
}

void TDocumentFile::TouchOwner() {
  if (!fOwner) return;
  // The owner is put into editing first and marked modified after, so that a change of the file
  // shows on the record that holds it.
  if (!fOwner->IsEditing()) fOwner->Edit();
  fOwner->SetModified(true);
}

// ---------------------------------------------------------------------------------------------
// Values

std::string TDocumentFile::GetID() const { return V2Str(GetValueByName("ID")); }
std::string TDocumentFile::GetVersionID() const { return V2Str(GetValueByName("VER")); }
std::string TDocumentFile::GetName() const { return V2Str(GetValueByName("NAME")); }
std::string TDocumentFile::ArchiveID() const { return V2Str(GetValueByName("ARCHID")); }
int64_t TDocumentFile::GetSize() const { return V2Int64(GetValueByName("FSIZE"), 0); }
std::string TDocumentFile::Hash() const { return V2Str(GetValueByName("FHASH")); }
std::string TDocumentFile::LastSignedHash() const { return V2Str(GetValueByName("SHASH")); }
TDateTime TDocumentFile::SignTime() const {
  return IsValueNull("SDAT") ? NullDate : V2DateTime(GetValueByName("SDAT"));
}
TDateTime TDocumentFile::LastWriteTime() const {
  return IsValueNull("LWT") ? NullDate : V2DateTime(GetValueByName("LWT"));
}
std::string TDocumentFile::LinkClassName() const { return V2Str(GetValueByName("LINKC")); }
std::string TDocumentFile::LinkID() const { return V2Str(GetValueByName("LINKD")); }
// The linked identifier alone decides this. The class name may still be empty or unknown, in which
// case LinkClass returns nothing and RetrieveRaw fails.
bool TDocumentFile::IsLink() const { return !IsValueNull("LINKD"); }
int32_t TDocumentFile::VersionBuild() const { return V2Int(GetValueByName("BUILD"), 0); }

TRef<IDataClass> TDocumentFile::LinkClass() const {
  TSession* session = ClientSession();
  if (!session || LinkClassName().empty()) return {};
  TRef<IDataClasses> classes = session->GetDataClasses();
  return classes ? classes->GetByName(LinkClassName()) : TRef<IDataClass>();
}

TDocumentFileFlags TDocumentFile::GetFlags() const {
  // A missing value reads as no flags, and bits above the lowest eight are dropped: 0x103 is read
  // as 0x03.
  return TDocumentFileFlags::FromBits(static_cast<uint8_t>(V2Int(GetValueByName("FLAG"), 0) & 0xFF));
}

void TDocumentFile::SetFlags(TDocumentFileFlags flags) {
  InternalSetValueByIndex(IndexOfField("FLAG"), Variant(static_cast<int32_t>(flags.ToBits())), true);
}

void TDocumentFile::AddFlag(TDocumentFileFlag flag) {
  TDocumentFileFlags flags = GetFlags();
  flags.Include(flag);
  SetFlags(flags);
}

// The cached icon is dropped because GetIcon chooses between the folder and the file icon by this
// flag.
void TDocumentFile::SetIsFolder(bool folder) {
  TDocumentFileFlags flags = GetFlags();
  folder ? flags.Include(ffFolder) : flags.Exclude(ffFolder);
  SetFlags(flags);
  fIcon = nullptr;
}

void TDocumentFile::SetIsCompressed(bool compressed) {
  // Only setting the flag is refused for a folder; clearing it is allowed. The test stands before
  // any change, so a refusal leaves the flags as they were.
  if (compressed && GetIsFolder()) Fail("Set Compressed", "Cannot compress a Folder!");
  TDocumentFileFlags flags = GetFlags();
  compressed ? flags.Include(ffCompressed) : flags.Exclude(ffCompressed);
  SetFlags(flags);
}

void TDocumentFile::SetIsEncrypted(bool encrypted) {
  // As with compression, a folder may have the flag cleared but not set.
  if (encrypted && GetIsFolder()) Fail("Set Encrypted", "Cannot encrypt a Folder!");
  TDocumentFileFlags flags = GetFlags();
  encrypted ? flags.Include(ffEncrypted) : flags.Exclude(ffEncrypted);
  SetFlags(flags);
}

std::string TDocumentFile::VersionCreatorID() const {
  // A version entry carries its creator and version numbers in its own values, because the
  // document's values describe a different state. The current file has none of its own and takes
  // them from its document.
  if (IsFileVersionEntry()) return V2Str(GetValueByName("VERC"));
  TDataRecord* document = DocumentOwner(fOwner);
  return document ? document->VersionCreatorID() : std::string(kZeroID);
}
int32_t TDocumentFile::VersionMajor() const {
  if (IsFileVersionEntry()) return V2Int(GetValueByName("MAJOR"), 0);
  TDataRecord* document = DocumentOwner(fOwner);
  return document ? document->VersionMajor() : 0;
}
int32_t TDocumentFile::VersionMinor() const {
  if (IsFileVersionEntry()) return V2Int(GetValueByName("MINOR"), 0);
  TDataRecord* document = DocumentOwner(fOwner);
  return document ? document->VersionMinor() : 0;
}

TUser* TDocumentFile::VersionCreator() const {
  TSession* session = ClientSession();
  if (!session) return nullptr;
  TRef<TUsers> users = session->GetUsers();
  // Null is returned when the session has no user list or the identifier leads to no user.
  return users ? dynamic_cast<TUser*>(users->GetByID(Variant(VersionCreatorID()))) : nullptr;
}

std::string TDocumentFile::GetNameWithoutExtension() const { return WithoutExt(GetName()); }
std::string TDocumentFile::GetShortName() const { return PathFileName(GetName()); }
std::string TDocumentFile::GetShortNameWithoutExtension() const { return WithoutExt(GetShortName()); }
// Lower case makes "A.PDF" and "a.pdf" share one icon name and compare as equal in SetName.
std::string TDocumentFile::GetExt() const { return LowerAscii(ExtOf(GetName())); }

// ---------------------------------------------------------------------------------------------
// Path texts

std::string TDocumentFile::PathCombine(const std::string& a, const std::string& b) {
  // With no folder the name is returned without a leading slash, so it stays relative.
  // SetShortName relies on this for names that have no folder part.
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

std::string TDocumentFile::PathFolder(const std::string& path) {
  // The slash itself is not part of the result: "docs/a.txt" gives "docs" and "a.txt" gives an
  // empty text.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string TDocumentFile::PathFileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> TDocumentFile::PathSplit(const std::string& path) { return SplitString(path, U'/'); }

// ---------------------------------------------------------------------------------------------
// The working copy

bool TDocumentFile::ConfinedName(const std::string& root, const std::string& name, std::string& result) {
  // The name is adjusted before it is checked, so the checks see the very text that becomes the
  // path. Lengths are counted in bytes, so a name with multi-byte characters reaches the limit
  // with fewer than 255 of them.
  const std::string adjusted = AdjustForFileSystem(name);
  for (const std::string& part : SplitString(adjusted, U'/'))
    if (part.size() > kMaxComponent) return false;
  return TryConfinePath(root, adjusted, result);
}

namespace {
std::string Shown(const std::string& name) {
  std::string text = AdjustForFileSystem(name);
  // Long names are cut to 80 bytes plus three dots to keep error messages readable; the text is
  // for display only.
  return text.size() > 80 ? text.substr(0, 80) + "..." : text;
}
}  // namespace

std::string TDocumentFile::CacheDir() {
  // A child lies inside its parent's path, so the call goes up the parents until one without a
  // parent uses the document's folder or a version folder.
  if (fParent) return WithDelimiter(fParent->Path());
  TDataRecord& document = RequireDocument("CacheDir");
  if (!IsVersionEntry()) return document.FilesCacheDir();
  // The versions of one file lie side by side below the program's temporary folder.
  const std::string id = GetID();
  // The identifier becomes a path component, so its form is checked before it is used.
  if (!IsHex32(id)) Fail("Path", "The file identifier \"" + Shown(id) + "\" is not 32 hexadecimal digits");
  std::string dir;
  // Version 2.1 of a file gets "<identifier>/VER2.1" below the temporary folder, which keeps
  // versions with the same file name apart.
  if (!ConfinedName(Environment().TemporaryDir(),
                    id + "/VER" + std::to_string(VersionMajor()) + "." + std::to_string(VersionMinor()), dir))
    Fail("Path", "The version folder of the file " + id + " leaves the temporary folder");
  return WithDelimiter(dir);
}

std::string TDocumentFile::Path() {
  if (IsVersionEntry()) {
    const std::string dir = CacheDir();
    // A whole folder has no name to append; its path is the version folder itself.
    if (IsWholeFolder()) return WithoutDelimiter(dir);
    std::string path;
    // Only the short name is used here, while the document's current file below keeps its full
    // name with any subfolders.
    if (!ConfinedName(dir, GetShortName(), path))
      Fail("Path", "The file name \"" + Shown(GetShortName()) + "\" leaves the folder of its version");
    return path;
  }
  const std::string root = RequireDocument("Path").FilesCacheDir();
  // An empty root would leave the path resting on the process's current folder, so it is refused.
  if (root.empty()) Fail("Path", "The document has no cache folder");
  if (IsWholeFolder()) return WithoutDelimiter(root);
  std::string path;
  if (!ConfinedName(root, GetName(), path))
    Fail("Path", "The file name \"" + Shown(GetName()) + "\" leaves the folder of its document");
  return path;
}

bool TDocumentFile::TryPath(std::string& path) {
  // Without a document the answer is false at once. Otherwise only client errors from Path() turn
  // into false; other exceptions pass through, and the caller's text is then left unchanged.
  if (!Document()) return false;
  try {
    path = Path();
    return true;
  } catch (const EClientError&) {
    return false;
  }
}

bool TDocumentFile::PathExists() {
  struct stat st {};
  return Lstat(Path(), st);
}

bool TDocumentFile::PathIsFolder() {
  struct stat st {};
  return Lstat(Path(), st) && S_ISDIR(st.st_mode);
}

TDateTime TDocumentFile::PathLastWriteTime() {
  struct stat st {};
  if (!Lstat(Path(), st)) return NullDate;
  // The nanoseconds are cut to whole milliseconds, the precision in which SetTimeMs writes, so a
  // time set from a record compares equal when it is read back.
  return UnixMsToDateTime(static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000);
}

void TDocumentFile::PathLastWriteTime(TDateTime time) {
  const std::string path = Path();
  struct stat st {};
  if (Lstat(path, st)) SetTimeMs(path, DateTimeToUnixMs(time));
}

// The system calls used here cannot set a creation time, so the request goes to the last write
// time.
void TDocumentFile::PathCreationTime(TDateTime time) { PathLastWriteTime(time); }

bool TDocumentFile::PathIsReadOnly() {
  struct stat st {};
  // The owner's write bit decides, not whether this process could write; a missing file is not
  // read-only.
  return Lstat(Path(), st) && (st.st_mode & S_IWUSR) == 0;
}

void TDocumentFile::PathIsReadOnly(bool readOnly) { SetCopyMode(Path(), readOnly); }

bool TDocumentFile::IsPrivateKey() const {
  if (GetName() != "key") return false;
  TRef<IDataClass> dataClass = DocumentDataClass();
  return dataClass && dataClass->GetName() == "SYS$CERT";
}

void TDocumentFile::SetCopyMode(const std::string& path, bool readOnly) {
  struct stat st {};
  // Everything but an existing regular file holding a private key takes the usual modes. A missing
  // path also goes that way and is ignored there.
  if (!IsPrivateKey() || !Lstat(path, st) || !S_ISREG(st.st_mode)) return SetReadOnlyTree(path, readOnly);
  // The key's copy is the user's alone, read-only or not.
  if (::chmod(path.c_str(), kPrivateFileMode) != 0)
    throw EInOutError(Format("Cannot change the mode of %s: %s", {Variant(path), Variant(std::strerror(errno))}));
}

void TDocumentFile::PathDelete() { PathDelete(Path()); }

void TDocumentFile::PathDelete(const std::string& path) { RemoveAny(path); }

void TDocumentFile::PathCopy(const std::string& source, const std::string& target, unsigned fileMode) {
  struct stat st {};
  // A folder in the way of a file (or the other way round) goes first; a file is replaced whole.
  if (Lstat(target, st) && (S_ISDIR(st.st_mode) || DirectoryExists(source))) RemoveAny(target);
  CopyAny(source, target, fileMode);
}

void TDocumentFile::PathChange(const std::string& oldPath, const std::string& newPath) {
  struct stat st {};
  if (!Lstat(oldPath, st) || oldPath == newPath) return;
  // The new name may contain a folder that does not exist yet, and rename does not create one.
  MakeFolders(fs::path(newPath).parent_path().string());
  if (::rename(oldPath.c_str(), newPath.c_str()) == 0) return;
  // Another file system, or a name in the way: copy, keep the mode, and leave the old copy to the
  // cache cleaner when it cannot go now.
  PathCopy(oldPath, newPath, CopyFileMode());
  ::chmod(newPath.c_str(), st.st_mode & 07777);
  // By now the new copy is complete, so failing to remove the old one must not make the whole
  // change fail.
  try {
    RemoveAny(oldPath);
  } catch (const std::exception&) {
  }
  if (Lstat(oldPath, st)) Cache().AddWatch(oldPath, true);
}

// ---------------------------------------------------------------------------------------------
// Change state

bool TDocumentFile::WorkingCopyIsNewer() {
  if (GetIsFolder()) return false;
  std::string path;
  if (!TryPath(path)) return false;
  struct stat st {};
  // A read-only copy is never taken as edited, whatever its time says, so the write bit has to be
  // set before a change can be noticed.
  if (!Lstat(path, st) || (st.st_mode & S_IWUSR) == 0) return false;
  const int64_t copy = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  // Retrieve stamps a copy with exactly the recorded time, so equal times mean unchanged and only
  // a later one counts: 10:00:00.001 against 10:00:00.000 is newer. Without a recorded time, any
  // writable copy counts as newer.
  return IsValueNull("LWT") || copy > DateTimeToUnixMs(LastWriteTime());
}

// This ignores who has the document checked out; IsModified adds that condition.
bool TDocumentFile::IsModifiedLocally() { return TRecord::IsModified() || WorkingCopyIsNewer(); }

bool TDocumentFile::IsChangedLocally() {
  if (IsDocumentNew()) return true;
  return TRecord::IsChanged() || WorkingCopyIsNewer();
}

bool TDocumentFile::IsModified() {
  // Changes count only for the user who has, or had, the document checked out. For anyone else a
  // newer working copy is not reported.
  if (!IsDocumentCheckedOutByMe() && !WasCheckedOutByMe()) return false;
  return IsModifiedLocally();
}

bool TDocumentFile::IsChanged() {
  if (IsDocumentNew()) return true;
  if (!IsDocumentCheckedOutByMe() && !WasCheckedOutByMe()) return false;
  return TRecord::IsChanged() || WorkingCopyIsNewer();
}

void TDocumentFile::SetChanged(bool changed) {
  // Nothing happens for a document that is neither new nor checked out by this user.
  if (!IsDocumentNew() && !IsDocumentCheckedOutByMe()) return;
  std::string path;
  struct stat st {};
  if (!TryPath(path) || !Lstat(path, st)) return;
  // The change state is read from the file's write bit and time, so both are set here: writable
  // first, then now for changed or the recorded time for unchanged.
  SetCopyMode(path, false);
  SetTimeMs(path, changed ? DateTimeToUnixMs(NowUTC()) : DateTimeToUnixMs(LastWriteTime()));
}

// ---------------------------------------------------------------------------------------------
// Retrieval

std::string TDocumentFile::WorkRoot() {
  // The work must share a file system with its target, because the final rename cannot cross from
  // one to another. Versions lie below the temporary folder, so their work does too.
  if (IsVersionEntry()) return Environment().TemporaryDir();
  const std::string root = RequireDocument("Retrieve").FilesCacheDir();
  // The whole folder is replaced by one rename: its work lies beside it, on the same file system.
  if (IsWholeFolder() && !root.empty()) return PathFolder(WithoutDelimiter(root));
  return root;
}

// An entry with neither a name nor the folder flag stands for the complete folder of its document
// or version.
bool TDocumentFile::IsWholeFolder() const { return GetName().empty() && !GetIsFolder(); }

void TDocumentFile::RemoveStaleWork(const std::string& root) {
  const std::string work = WithDelimiter(root) + kWorkFolder;
  const int64_t now = DateTimeToUnix(NowUTC());
  ForEachDirectoryEntry(work, [&](const TDirectoryEntry& entry) {
    // Work is named "<process>-<identifier>...": a process that is gone left it behind.
    const pid_t pid = static_cast<pid_t>(std::strtol(entry.Name.c_str(), nullptr, 10));
    // Signal 0 sends nothing and only asks whether the process exists. "4711-AB.raw" yields 4711,
    // since the parsing stops at the dash; a name without a leading number yields 0 and counts as
    // left behind. A process of another user fails with a different error than ESRCH and so counts
    // as alive.
    const bool gone = pid <= 0 || (::kill(pid, 0) != 0 && errno == ESRCH);
    // The age limit covers process numbers that have been reused: work 90,000 seconds old is
    // removed although its number is alive, work 80,000 seconds old is kept.
    if (gone || now - entry.ModifiedSec > kStaleWorkSeconds) RemoveAny(work + "/" + entry.Name);
    return true;
  });
}

void TDocumentFile::Retrieve(bool encryptText, const std::string& marker, bool verifyHash) {
  // A new entry or document has nothing stored to fetch yet, so the call ends without an error.
  if (IsNew() || IsDocumentNew()) return;
  RequireDocument("Retrieve");
  // Every failure below marks the entry, so that it is not offered as retrievable.
  std::vector<std::string> work;
  // Errors while cleaning up are swallowed, as this also runs while another exception is being
  // handled and must not replace it.
  auto cleanup = [&work]() noexcept {
    for (const std::string& path : work) {
      try {
        RemoveAny(path);
      } catch (...) {
      }
    }
  };
  try {
    const std::string path = Path();
    const bool folder = GetIsFolder();
    struct stat st {};
    const bool exists = Lstat(path, st);
    if (exists && !folder) {
      // A copy fetched before the checkout is still read-only. It is opened before the time is
      // compared, so that a copy which is already current becomes editable too.
      if (IsDocumentCheckedOutByMe() && (st.st_mode & S_IWUSR) == 0) SetCopyMode(path, false);
      const int64_t copy = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
      // An equal or later time ends the work here, which also keeps local edits from being
      // overwritten. With a recorded time of 10:00, a copy edited at 10:05 stays and one stamped
      // 9:00 is fetched again.
      if (copy >= DateTimeToUnixMs(LastWriteTime())) return;
      // An older copy stays as it is until the new one is complete.
    }
    if (folder) {
      // A folder entry has no content of its own, so making the folder is all there is to do.
      MakeFolders(path);
      return;
    }
    if (ArchiveID().empty()) return;
    // Only an archive can become the document's folder; refused before anything travels.
    if (IsWholeFolder() && !GetIsCompressed())
      Fail("Retrieve",
           "The file with an empty name is its document's whole folder: its content must be a compressed archive");

    const std::string root = WorkRoot();
    const std::string workDir = WithDelimiter(root) + kWorkFolder;
    // Decrypted content passes through this folder, so nothing is fetched unless it can be made
    // private.
    if (!EnsurePrivateDir(workDir)) Fail("Retrieve", "Cannot make the private folder " + workDir);
    // The insertion succeeds once for each root, so stale work is cleared at the first retrieval
    // there and not at later ones.
    if (CleanedRoots().insert(root).second) RemoveStaleWork(root);
    // RemoveStaleWork reads the leading process number; the new identifier keeps several
    // retrievals of one process apart.
    const std::string stem = workDir + "/" + std::to_string(::getpid()) + "-" + NewGuid();
    // All possible names are listed before the first file is written, so cleanup also catches a
    // file left half written by a failure.
    for (const char* ext : {".raw", ".dec", ".one", ".dir", ".txt", ".old"}) work.push_back(stem + ext);

    std::string current = stem + ".raw";
    // The stages run in a fixed order, each replacing the file of the one before: fetch, decrypt,
    // unpack, encrypt as text. The hash is checked on the content as it arrived, before
    // decryption.
    RetrieveRaw(current, verifyHash);
    if (GetIsEncrypted()) {
      const std::string decrypted = stem + ".dec";
      {
        // The inner block closes both streams, so the decrypted file is complete on disk before
        // the next stage opens it.
        TFileStream in(current, fmOpenRead);
        TFileStream out(decrypted, fmCreate);
        Decrypt(in, FileEncryptKey(), FileEncryptIV(), out);
      }
      RemoveAny(current);
      current = decrypted;
    }
    if (GetIsCompressed()) {
      // Unpacking comes after decryption because an encrypted archive cannot be read as a zip.
      const std::string unpacked = Unpack(current, stem, IsWholeFolder());
      RemoveAny(current);
      current = unpacked;
    }
    if (encryptText) {
      if (DirectoryExists(current)) Fail("Retrieve", "An unpacked folder cannot be kept as encrypted text");
      const std::string text = TFileHelper::ReadAllTextEx(current);
      const std::string encrypted = stem + ".txt";
      // The three leading bytes are the UTF-8 byte order mark; they and the marker stay readable
      // in front of the encrypted text.
      TFileHelper::WriteAllTextEx(encrypted,
                                  "\xEF\xBB\xBF" + marker + Encrypt(text, FileEncryptKey(), FileEncryptIV()));
      RemoveAny(current);
      current = encrypted;
    }
    // The copy is writable only when this user has the document checked out and the file is not a
    // link, whose content belongs to another record.
    const bool readOnly = !(IsDocumentCheckedOutByMe() && !IsLink());
    const bool isDir = DirectoryExists(current);
    // Mode and time are set while the copy is still in the work folder, so it appears under its
    // final name complete. The recorded time is what later marks it as current and unedited.
    SetCopyMode(current, readOnly);
    SetTimeMs(current, DateTimeToUnixMs(LastWriteTime()));

    // One rename puts the copy in place; a folder (or a file where a folder stood) moves the old
    // one aside first and removes it after.
    MakeFolders(fs::path(path).parent_path().string());
    struct stat now {};
    // rename replaces a file by a file in one step, but it cannot put a folder over a file or a
    // file over a folder, nor replace a folder that has entries.
    if (Lstat(path, now) && (isDir || S_ISDIR(now.st_mode))) {
      const std::string old = stem + ".old";
      if (::rename(path.c_str(), old.c_str()) != 0)
        throw EInOutError(Format("Cannot move %s aside: %s", {Variant(path), Variant(std::strerror(errno))}));
    }
    if (::rename(current.c_str(), path.c_str()) != 0)
      throw EInOutError(Format("Cannot put %s in place: %s", {Variant(path), Variant(std::strerror(errno))}));
  } catch (...) {
    // The work is removed and the entry marked first; the original exception then goes on to the
    // caller unchanged.
    cleanup();
    AddFlag(ffNonRetrievable);
    throw;
  }
  cleanup();
}

void TDocumentFile::RetrieveRaw(const std::string& target, bool verifyHash) {
  TDataRecord& document = RequireDocument("RetrieveRaw");
  TSession* session = ClientSession();
  if (!session) Fail("Retrieve", "The file has no client session");
  TRef<IDataClass> dataClass = document.GetDataClass();
  TRef<IStorage> storage;
  // A link's content lies in the primary storage of the linked class, so both class and storage
  // are switched; otherwise the document's own storage is used.
  if (IsLink()) {
    TRef<IDataClass> linked = LinkClass();
    if (!linked) Fail("Retrieve", "The linked data class " + LinkClassName() + " is not known");
    storage = linked->GetPrimaryStorage();
    dataClass = linked;
  } else {
    storage = document.GetStorage();
  }
  std::string filePath = target, ext;
  TDocumentFileFlags flags;
  // Hashed while it arrives where the connection can, else read again here.
  const std::optional<std::string> received = session->FileRetrieveHashed(document.GetTransaction(), dataClass, storage,
                                                                          ArchiveID(), filePath, false, ext, false, flags);
  TRef<IDataClass> ownClass = document.GetDataClass();
  // A class without file integrity stores 64 "0" (or nothing): no hash to check against.
  const std::string stored = Hash();
  // An empty hash or 64 zeros is a placeholder that no content should be compared with on a mere
  // request to verify.
  const bool realHash = !stored.empty() && stored != std::string(64, '0');
  // A class with file integrity is always checked, even against an empty stored hash, which then
  // fails. Otherwise the caller must ask and a real hash must exist: with 64 zeros stored,
  // verifyHash alone checks nothing.
  const bool check = (ownClass && ownClass->HasFileIntegrity()) || (verifyHash && realHash);
  if (check && (received ? *received : FileHashString(filePath)) != stored) {
    std::string shown;
    // TryPath keeps a path that cannot be built from hiding the hash error; the message then names
    // the work file instead.
    Fail("Retrieve", "Retrieved file hash does not match!\r\n" + (TryPath(shown) ? shown : target), true);
  }
}

// ---------------------------------------------------------------------------------------------
// Replacement and names

void TDocumentFile::ReplaceFile(const std::string& sourcePath) {
  // All refusals come before the first change, so a rejected call leaves the record and the
  // working copy untouched.
  if (IsLink()) Fail("ReplaceFile", "Cannot replace link to a file!");
  if (IsVersionEntry()) Fail("ReplaceFile", "Cannot replace file version!");
  if (!IsDocumentNew() && !IsDocumentCheckedOutByMe())
    Fail("ReplaceFile", "Checkout the document before replacing a file!");
  if (fOwner) fOwner->CheckRight("fc", true);
  InternalReplaceFile(sourcePath, false);
}

// The conditions of ReplaceFile are not tested here. Copy calls this directly, with keepStamp set.
void TDocumentFile::InternalReplaceFile(const std::string& sourcePath, bool keepStamp) {
  if (!RegularFileExists(sourcePath) && !DirectoryExists(sourcePath))
    Fail("ReplaceFile", "The file " + sourcePath + " does not exist");
  const std::string sourceExt = ExtOf(sourcePath);
  // The extension follows the source and may rename the working copy, so the path is read only
  // afterwards. Replacing "docs/a.txt" by "/tmp/b.pdf" makes the file "docs/a.pdf".
  if (!SameText(GetExt(), sourceExt)) SetExt(sourceExt);
  const std::string path = Path();
  InternalSetValueByIndex(IndexOfField("FSIZE"), Variant(TPathHelper::GetFileSize(sourcePath)), true);
  MakeFolders(fs::path(path).parent_path().string());
  // The source may already be the working copy; removing it first would then destroy the new
  // content.
  if (path != sourcePath) {
    RemoveAny(path);
    PathCopy(sourcePath, path, CopyFileMode());
  }
  SetCopyMode(path, false);
  SetModified(true);
  // A copy shares the source's stored content and keeps its stamp; any other new content must
  // count as changed, or the next save would not send it.
  SetTimeMs(path, keepStamp && !IsValueNull("LWT") ? DateTimeToUnixMs(LastWriteTime()) : DateTimeToUnixMs(NowUTC()));
}

void TDocumentFile::SetName(const std::string& name) {
  if (ReadOnly()) Fail("Rename", "Cannot rename read-only file!");
  if (IsLink()) Fail("Rename", "Cannot rename a link!");
  const std::string old = GetName();
  if (name != old && Document()) {
    // The new name must stay below the root before anything changes.
    std::string probe;
    // A version is confined to its own folder, any other file to the document's folder.
    const std::string root = IsVersionEntry() ? CacheDir() : Document()->FilesCacheDir();
    if (!ConfinedName(root, name, probe))
      Fail("Rename", "The file name \"" + Shown(name) + "\" leaves the folder of its document");
  }
  if (!IsEditing()) Edit();
  // GetExt still reads the old name here, so this comparison has to stand before the value is set.
  if (LowerAscii(ExtOf(name)) != GetExt()) fIcon = nullptr;
  if (name != old) {
    // A file without a name has no separate path of its own: for a whole folder that path is the
    // document's folder, which must not be moved to the new name.
    if (old.empty()) {
      SetValueByName("NAME", Variant(name));
    } else {
      std::string oldPath;
      // The path is computed from the name, so the old one has to be taken before the value
      // changes. When it cannot be built, only the value is changed.
      const bool hadPath = TryPath(oldPath);
      SetValueByName("NAME", Variant(name));
      if (hadPath) PathChange(oldPath, Path());
    }
  }
  BuildChildrenNames();
}

void TDocumentFile::SetShortName(const std::string& name) {
  if (name == GetShortName()) return;
  // The folder part stays: "docs/a.txt" with the short name "b.txt" becomes "docs/b.txt".
  SetName(PathCombine(PathFolder(GetName()), name));
}

// The extension is expected with its dot; an empty one removes the present extension.
void TDocumentFile::SetExt(const std::string& ext) { SetShortName(GetShortNameWithoutExtension() + ext); }

// ---------------------------------------------------------------------------------------------
// Icon (signing and conversion: Client.DocumentFile.Sign.cpp)

TIcon* TDocumentFile::GetIcon() {
  if (fIcon) return dynamic_cast<TIcon*>(fIcon.get());
  TSession* session = ClientSession();
  TRef<TIcons> icons = session ? session->GetIcons() : TRef<TIcons>();
  if (!icons) return nullptr;
  // The icon of "a.PDF" is looked up as "file.pdf"; an extension without its own icon falls back
  // to the general "file" icon.
  TIcon* icon = icons->GetByName(GetIsFolder() ? std::string("folder") : "file" + GetExt());
  if (!icon) icon = icons->GetByName("file");
  fIcon = TRef<TRecord>(icon);
  return icon;
}

// ---------------------------------------------------------------------------------------------
// Record hooks

void TDocumentFile::BeforeEdit() {
  if (IsVersionEntry()) throw EAbort("A file version cannot be edited");
  TRecord::BeforeEdit();
  // The owner is touched last, so an edit refused by the checks above leaves it unmarked.
  TouchOwner();
}

void TDocumentFile::BeforeSave(bool& proceed) {
  if (IsVersionEntry()) throw EAbort("A file version cannot be saved");
  TRecord::BeforeSave(proceed);
}

void TDocumentFile::Assign(TRecord* source) {
  // A null source fails this cast as well and is reported as "nil".
  if (!dynamic_cast<TDocumentFile*>(source))
    throw Exception((source ? source->ClassName() : std::string("nil")) + " cannot be assigned to TDocumentFile");
  TRecord::Assign(source);
}

void TDocumentFile::Copy(TRecord* source) {
  auto* file = dynamic_cast<TDocumentFile*>(source);
  if (!file)
    throw Exception("Cannot copy " + (source ? source->ClassName() : std::string("nil")) + " to TDocumentFile");
  // The values are copied first because the path tested below depends on the copied name.
  TRecord::Copy(source);
  std::string mine, theirs;
  // Both files need a path, and the paths must differ; with the same path the content is already
  // in place.
  if (TryPath(mine) && file->TryPath(theirs) && mine != theirs) {
    // The source may have no working copy yet, so it is fetched first. Retrieve can also end
    // without producing one, hence the test before the content is taken over.
    file->Retrieve();
    if (RegularFileExists(theirs) || DirectoryExists(theirs)) InternalReplaceFile(theirs, true);
  }
}

}  // namespace kestrova
