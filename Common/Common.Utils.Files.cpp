// Common.Utils.Files.cpp - whole-file text, paths and directory trees, zlib streams and the
// serialization shortcuts.
#include "Common.Utils.Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "Common.Internal.Text.h"
#include "Common.Utils.Text.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.Variant.h"
#include "Common.Rtl.ZStream.h"

namespace kestrova {

EInOutError::~EInOutError() = default;

// ---------------------------------------------------------------------------------------------
// Whole-file text

namespace {
// The array holds bytes.size() / 2 units, so an odd last byte is dropped. The units are built from
// single bytes, so the result does not depend on the byte order of the machine: little-endian 41
// 00 gives (0x00 << 8) | 0x41 = U+0041.
std::string DecodeUtf16(std::string_view bytes, bool bigEndian) {
  std::u16string units(bytes.size() / 2, u'\0');
  for (size_t i = 0; i < units.size(); ++i) {
    // Without the cast to uint8_t a signed char of 0x80 or more would widen to a negative int and
    // its sign bits would spoil the other half of the unit.
    auto b0 = static_cast<uint8_t>(bytes[2 * i]), b1 = static_cast<uint8_t>(bytes[2 * i + 1]);
    units[i] = static_cast<char16_t>(bigEndian ? (b0 << 8) | b1 : (b1 << 8) | b0);
  }
  return Utf16ToUtf8(units);
}

constexpr std::string_view kBomUtf8 = "\xEF\xBB\xBF";
constexpr std::string_view kBomUtf16LE = "\xFF\xFE";
constexpr std::string_view kBomUtf16BE = "\xFE\xFF";

// Opens through TFileStream, trying again 10 ms apart while retry is on.
std::unique_ptr<TFileStream> OpenWithRetry(const std::string& path, uint32_t mode, bool retry) {
  // Attempts count from 1, so kRetryAttempts opens are tried at most. The last failure is rethrown
  // as it came, without another wait; exceptions other than EStreamError leave at once.
  for (int attempt = 1;; ++attempt) {
    try {
      return std::make_unique<TFileStream>(path, mode);
    } catch (const EStreamError&) {
      if (!retry || attempt >= TFileHelper::kRetryAttempts) throw;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
}  // namespace

// Only a failed open is turned into EInOutError; an error while reading passes through unchanged.
std::string TFileHelper::ReadAllTextEx(const std::string& path, TTextEncoding encoding, bool) {
  std::string bytes;
  try {
    TFileStream file(path, fmOpenRead);
    bytes = file.ReadRest();
  } catch (const EFOpenError& e) {
    throw EInOutError(e.Message());
  }
  std::string_view b = bytes;
  switch (encoding) {
    case TTextEncoding::Detect:
      if (b.starts_with(kBomUtf8)) return std::string(b.substr(3));
      if (b.starts_with(kBomUtf16LE)) return DecodeUtf16(b.substr(2), false);
      if (b.starts_with(kBomUtf16BE)) return DecodeUtf16(b.substr(2), true);
      // Without a mark the bytes are returned as they are and no encoding is guessed, so UTF-16
      // text without a mark must be asked for by name.
      return bytes;
    case TTextEncoding::UTF8: return std::string(b.starts_with(kBomUtf8) ? b.substr(3) : b);
    // A named encoding skips its own mark if present and does not insist on it. The mark of
    // another encoding is not recognised here and is decoded as text.
    case TTextEncoding::UTF16LE: return DecodeUtf16(b.starts_with(kBomUtf16LE) ? b.substr(2) : b, false);
    case TTextEncoding::UTF16BE: return DecodeUtf16(b.starts_with(kBomUtf16BE) ? b.substr(2) : b, true);
  }
  return bytes;
}

void TFileHelper::WriteAllTextEx(const std::string& path, std::string_view text, bool retry, bool) {
  auto file = OpenWithRetry(path, fmCreate, retry);
  file->WriteString(text);
}

void TFileHelper::AppendAllTextEx(const std::string& path, std::string_view text, bool retry, bool) {
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0;
  auto file = OpenWithRetry(path, exists ? fmOpenReadWrite : fmCreate, retry);
  // Writing starts at the stream's position, so it must be moved to the end first, or the text
  // would not follow the existing content.
  file->Seek(0, TSeekOrigin::soEnd);
  file->WriteString(text);
}

// ---------------------------------------------------------------------------------------------
// Paths

std::string TPathHelper::SmartCombine(std::string_view first, std::string_view second) {
  // An empty part returns the other one unchanged, before the NUL check below is reached.
  if (first.empty()) return std::string(second);
  if (second.empty()) return std::string(first);
  // NUL is the one character a Linux path cannot hold.
  if (first.find('\0') != std::string_view::npos || second.find('\0') != std::string_view::npos)
    throw EArgumentException("Invalid characters in path");
  // An absolute second part wins: "/a" with "/b/c" gives "/b/c". The result may therefore lie
  // outside the first part; ConfinePath is the one that refuses this.
  if (second.front() == '/') return std::string(second);
  // Both separators are "/" here, so the second part keeps its separators as they are.
  std::string out(first);
  if (out.back() != '/') out += '/';
  out += second;
  return out;
}

namespace {
bool IsDotEntry(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

TFileDirEntry EntryOf(const char* name, const struct stat& st) {
  TFileDirEntry e;
  e.Name = name;
  e.Attr = st.st_mode;
  e.Size = st.st_size;
  e.Time = UnixToDateTime(st.st_mtime);
  return e;
}

void ClearReadOnly(const std::string& path, const struct stat& st) {
  // The mask 07777 drops the file type bits and keeps the permissions: a mode of 0100444 becomes
  // 0444 | 0200 = 0644. A failing chmod is not reported here; callers go by the result of the
  // removal that follows.
  if (!(st.st_mode & S_IWUSR)) ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
}

// Steps 1 to 3 of the removal: every entry of dir, subdirectories removed whole.
bool RemoveEntries(const std::string& dir, const TRemoveCallback& callback) {
  bool result = true;
  const std::string prefix = WithDelimiter(dir);
  // lstat: a link to a directory is removed as a link, never followed out of the tree.
  const bool opened = ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& e) {
    const std::string path = prefix + e.Name;
    // An entry whose lstat failed has no known type, so it is left alone and counted as a failure
    // while the walk goes on.
    if (!e.Known) {
      result = false;
      return true;
    }
    if (e.IsDirectory()) {
      // The recursive call stands left of &&, so it runs even when an earlier entry has failed.
      // The other way round, the first failure would keep all later subdirectories from being
      // emptied.
      result = TPathHelper::ForceRemDirectories(path, callback) && result;
      return true;
    }
    // EntryOf takes a stat, so the three fields it reads are filled from the entry already
    // visited, which saves a second lstat.
    struct stat st {};
    st.st_mode = e.Mode;
    st.st_size = e.Size;
    st.st_mtime = e.ModifiedSec;
    // The callback is asked for files and links, not for directories. Its refusal keeps the entry
    // and makes the result false, so every directory above it stays too.
    if (callback && !callback(prefix, EntryOf(e.Name.c_str(), st))) {
      result = false;
      return true;
    }
    // chmod follows links, so calling it on a link would change the mode of the target, possibly
    // outside the tree.
    if (!e.IsLink()) ClearReadOnly(path, st);
    result = ::unlink(path.c_str()) == 0 && result;
    return true;
  });
  return opened && result;
}
}  // namespace

std::string WithDelimiter(std::string path) {
  // An empty path becomes "/", the root, and not the current directory.
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

// Returns false only when the directory cannot be opened; a visitor that stops early still gives
// true. Entries come in the order of the file system, unsorted. The handle is closed even when the
// visitor throws.
bool ForEachDirectoryEntry(const std::string& dir, const std::function<bool(const TDirectoryEntry& entry)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dir.c_str()), &::closedir);
  if (!d) return false;
  const std::string prefix = WithDelimiter(dir);
  // One entry object is reused for the whole walk, so a visitor must copy what it wants to keep.
  TDirectoryEntry entry;
  while (dirent* de = ::readdir(d.get())) {
    if (IsDotEntry(de->d_name)) continue;
    entry.Name = de->d_name;
    struct stat st;
    // lstat describes a link itself, not its target. An entry that vanished since readdir is still
    // passed on, with Known false and zeros in the other fields.
    entry.Known = ::lstat((prefix + entry.Name).c_str(), &st) == 0;
    entry.Mode = entry.Known ? st.st_mode : 0;
    entry.Size = entry.Known ? st.st_size : 0;
    entry.ModifiedSec = entry.Known ? st.st_mtim.tv_sec : 0;
    entry.ModifiedNsec = entry.Known ? st.st_mtim.tv_nsec : 0;
    if (!visit(entry)) break;
  }
  return true;
}

bool TPathHelper::ForceRemDirectories(const std::string& dir, const TRemoveCallback& callback) {
  KS_ASSERT(!dir.empty(), "Dir path is empty in ForceRemDirectories");
  bool result = RemoveEntries(dir, callback);
  // rmdir only succeeds on an empty directory, so after a failure or a refusal by the callback it
  // is not tried.
  if (!result) return false;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) ClearReadOnly(dir, st);
  return ::rmdir(dir.c_str()) == 0;
}

bool TPathHelper::ForceClearDirectories(const std::string& dir, const TRemoveCallback& callback) {
  KS_ASSERT(!dir.empty(), "Dir path is empty in ForceClearDirectories");
  // The same walk as ForceRemDirectories, subdirectories included, but dir itself stays.
  return RemoveEntries(dir, callback);
}

int64_t TPathHelper::GetFileSize(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st;
  // Only the last component may hold a pattern. A missing file gives 0, the same as an empty one.
  if (name.find_first_of("*?[") == std::string::npos) return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
  // The directory to search: "*.log" gives ".", "/x*" gives "/", and "/a/b*" gives "/a".
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  int64_t size = 0;
  ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& e) {
    // Returning true goes on to the next entry, false stops. The size is that of the first match
    // in directory order, not a sum over the matches.
    if (::fnmatch(name.c_str(), e.Name.c_str(), 0) != 0) return true;
    if (::stat((dir + "/" + e.Name).c_str(), &st) == 0) size = st.st_size;
    return false;
  });
  return size;
}

namespace {
bool PercentDecode(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits must lie inside the text: for "%4" i + 2 is 2, which equals the size, so it is
    // refused.
    if (i + 2 >= s.size()) return false;
    const int h = HexDigitValue(s[i + 1]), l = HexDigitValue(s[i + 2]);
    if (h < 0 || l < 0) return false;
    // "%41" gives 4 * 16 + 1 = 65, the letter A. The two digits are then skipped, and the loop
    // steps past the third character.
    out += static_cast<char>(h * 16 + l);
    i += 2;
  }
  return true;
}
}  // namespace

std::string TPathHelper::SmartUrlToFilePath(const std::string& text) {
  static const char* const kSchemes[] = {"file:", "http:", "https:", "ftp:", "ftps:"};
  bool isUrl = false;
  for (const char* scheme : kSchemes)
    if (text.size() >= std::strlen(scheme) && SameText(std::string_view(text).substr(0, std::strlen(scheme)), scheme))
      isUrl = true;
  if (!isUrl || !SameText(std::string_view(text).substr(0, 5), "file:")) return text;
  std::string_view rest = std::string_view(text).substr(5);
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !SameText(host, "localhost")) return text;  // not a local file
    if (slash == std::string_view::npos) return text;
    rest = rest.substr(slash);
  }
  if (rest.empty() || rest.front() != '/') return text;
  // Query and fragment are cut off before decoding, so an encoded "%3F" or "%23" stays part of the
  // file name.
  const size_t cut = rest.find_first_of("?#");
  std::string path;
  // A "%00" would decode to a NUL and end the path early in system calls, so such text is returned
  // undecoded.
  if (!PercentDecode(rest.substr(0, cut), path) || path.find('\0') != std::string::npos) return text;
  return path;
}

std::string TPathHelper::FileNameToUriWideStr(std::string_view path) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = !path.empty() && path.front() == '/' ? "file://" : "file:";
  for (char ch : path) {
    auto c = static_cast<uint8_t>(ch);
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       std::strchr("-._~!$&'()*+,;=:@/", ch) != nullptr;
    // strchr also finds the terminating NUL of its list, so a zero byte must be excluded
    // separately.
    if (plain && c != 0) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// zlib streams

void CompressStream(TStream* source, TStream& dest) {
  // An empty source writes nothing, not even the header of an empty zlib stream; DecompressStream
  // accepts such an empty source in turn.
  if (!source || source->GetSize() == 0) return;
  constexpr size_t kPiece = 1048576;
  TZCompressionStream deflater(dest, 1, 15);  // the zlib format at the fastest level
  std::string in(kPiece, '\0');
  // The whole source is compressed, wherever its position stood.
  source->SetPosition(0);
  for (;;) {
    const int64_t n = source->Read(in.data(), static_cast<int64_t>(kPiece));
    if (n <= 0) break;
    deflater.WriteBuffer(in.data(), n);
  }
  // The compressor holds data back until it is finished; without this call the end of the stream
  // would be missing.
  deflater.Finish();
}

std::unique_ptr<TMemoryStream> CompressStream(TStream* source) {
  auto dest = std::make_unique<TMemoryStream>();
  // The result is not rewound here, unlike that of DecompressStream, so set its position before
  // reading it.
  CompressStream(source, *dest);
  return dest;
}

void DecompressStream(TStream* source, TStream& dest, int64_t maxSize) {
  if (!source || source->GetSize() == 0) return;
  constexpr size_t kPiece = 16384;
  TZDecompressionStream inflater(*source, 15);  // the zlib format
  // The limit is set before the first Read, so that it covers the whole output.
  inflater.SetMaxSize(maxSize);
  std::string out(kPiece, '\0');
  for (;;) {
    const int64_t n = inflater.Read(out.data(), static_cast<int64_t>(kPiece));
    if (n <= 0) break;
    dest.WriteBuffer(out.data(), n);
  }
  // Rewound so that the caller can read the result at once. For an empty source the function has
  // returned earlier and leaves the position alone.
  dest.SetPosition(0);
}

std::unique_ptr<TMemoryStream> DecompressStream(TStream* source, int64_t maxSize) {
  auto dest = std::make_unique<TMemoryStream>();
  DecompressStream(source, *dest, maxSize);
  return dest;
}

std::string StreamToBytes(TStream& stream) { return stream.ReadAll(); }

// ---- confinement of outside paths ------------------------------------------------------------

bool TryConfinePath(const std::string& root, const std::string& relative, std::string& result) {
  namespace fs = std::filesystem;
  // Refuses an absolute path in either separator style, a drive prefix such as "C:" (any colon in
  // second place) and a NUL.
  if (relative.empty() || relative[0] == '/' || relative[0] == '\\' ||
      (relative.size() > 1 && relative[1] == ':') || relative.find('\0') != std::string::npos)
    return false;
  size_t start = 0;
  // The comparison is <= so that the empty segment after a trailing separator is visited too: "a/"
  // yields "a" and then "", which is allowed as the last one. "a//b" and "a/../b" are refused.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string::npos) end = relative.size();
    std::string_view seg(relative.data() + start, end - start);
    bool last = end == relative.size();
    if (seg == ".." || seg == "." || (seg.empty() && !last)) return false;
    start = end + 1;
  }
  std::error_code ec;
  // weakly_canonical resolves links in the part that exists and accepts a missing rest, so the
  // root need not exist yet.
  fs::path base = fs::weakly_canonical(fs::absolute(root.empty() ? fs::path(".") : fs::path(root), ec), ec);
  if (ec) return false;
  if (base.has_parent_path() && base.filename().empty()) base = base.parent_path();  // "dir/" is "dir"
  // The segment check sees only text; this one resolves links, so a link below the root that leads
  // out of it is refused. The result is set only after both have passed.
  if (!PathIsWithin(base.string(), (base / relative).string())) return false;
  result = (base / relative).string();
  return true;
}

bool PathIsWithin(const std::string& folder, const std::string& path) {
  namespace fs = std::filesystem;
  if (folder.empty() || path.empty()) return false;
  std::error_code ec;
  fs::path base = fs::weakly_canonical(fs::absolute(folder, ec), ec);
  if (ec) return false;
  if (base.has_parent_path() && base.filename().empty()) base = base.parent_path();  // "dir/" is "dir"
  const fs::path target = fs::weakly_canonical(fs::absolute(path, ec), ec);
  if (ec) return false;
  // Whole components are compared, not characters: "/data/ab" is not within "/data/a", although
  // the text begins alike. The folder counts as within itself.
  auto [b, t] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
  return b == base.end();
}

std::string ConfinePath(const std::string& root, const std::string& relative) {
  std::string result;
  if (!TryConfinePath(root, relative, result))
    throw EArgumentException("The path \"" + relative + "\" leaves its folder \"" + root + "\"");
  return result;
}

// ---- more files and paths -----------------------------------------------------------------------

std::string UriWideStrToFileName(const std::string& text) { return TPathHelper::SmartUrlToFilePath(text); }

namespace {
// Every regular file below dir, in all subdirectories (links are not followed), by its full path.
std::vector<std::string> FilesBelow(const std::string& dir) {
  std::vector<std::string> files;
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    // Taken out before pop_back and held by value, because the visitor below appends to pending,
    // which may move its elements.
    const std::string at = std::move(pending.back());
    pending.pop_back();
    const std::string prefix = WithDelimiter(at);
    const bool listed = ForEachDirectoryEntry(at, [&](const TDirectoryEntry& e) {
      if (e.IsDirectory()) pending.push_back(prefix + e.Name);
      else if (e.IsRegular()) files.push_back(prefix + e.Name);
      return true;
    });
    // A directory that cannot be listed raises, so CompareDirectories cannot call two trees equal
    // on a partial list.
    if (!listed) throw EInOutError((at == dir ? "Directory not found: \"" : "Cannot list \"") + at + "\"");
  }
  return files;
}

// The path with every occurrence of the directory's text taken out.
std::string WithoutDirectory(std::string path, const std::string& dir) {
  // find of an empty text succeeds at 0 every time and would erase nothing, so the loop below
  // would not end.
  if (dir.empty()) return path;
  for (size_t at; (at = path.find(dir)) != std::string::npos;) path.erase(at, dir.size());
  return path;
}
}  // namespace

// Compares names first and then contents byte for byte. Names are matched without regard to case,
// and only regular files count: empty directories and links make no difference.
bool CompareDirectories(const std::string& a, const std::string& b) {
  std::vector<std::string> left = FilesBelow(a), right = FilesBelow(b);
  if (left.size() != right.size()) return false;
  std::sort(left.begin(), left.end());
  std::sort(right.begin(), right.end());
  for (size_t i = 0; i < left.size(); ++i)
    if (!AnsiSameText(WithoutDirectory(left[i], a), WithoutDirectory(right[i], b))) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    TFileStream l(left[i], fmOpenRead), r(right[i], fmOpenRead);
    // The sizes are compared first, so files of different length are not read. Otherwise both are
    // held in memory whole.
    if (l.GetSize() != r.GetSize() || l.ReadRest() != r.ReadRest()) return false;
  }
  return true;
}

bool ForceDeleteFile(const std::string& path) {
  struct stat st;
  // lstat and the test for a regular file keep chmod away from links, whose target it would
  // change. The link itself is what unlink removes.
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && !(st.st_mode & S_IWUSR))
    ::chmod(path.c_str(), (st.st_mode & 07777) | S_IWUSR);
  return ::unlink(path.c_str()) == 0;
}

bool EnsurePrivateDir(const std::string& dir) {
  // Trailing slashes are removed because lstat of "link/" would follow the link, and the check
  // below could no longer tell it from a real directory.
  std::string path = dir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // An existing entry is no failure yet; the checks below decide whether it can be used.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    // The parent may be missing (a relocated TMPDIR): create it, then try once more.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st;
  // The name may already have been taken, for instance in a shared temporary directory. A link, a
  // non-directory or a directory of another user is refused.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  // Any right of group or others is taken away: 0755 & 077 is 055, so the mode is set to 0700.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return false;
  return true;
}

// ---- what stands under a name -------------------------------------------------------------------

bool RegularFileExists(const std::string& path) {
  struct stat st;
  // stat follows links, so a link to a regular file counts and a dangling link does not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Anything but a directory counts, including a dangling link and a link to a directory, since
// lstat looks at the link itself.
bool FileOrLinkExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// True for whatever occupies the name, dangling links included. False also covers an lstat that
// failed for another reason, such as a parent that may not be searched.
bool EntryExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kestrova
