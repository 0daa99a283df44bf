// v8.wrappers.Paths.cpp - the script class "__path": path arithmetic (the join rule of
// TPathHelper::SmartCombine), listings, permission bits, times, the temporary and the user's
// standard directories. Every member that touches the disk asks the process's file-system policy
// first.
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Common.Environment.h"
#include "Common.Exception.h"
#include "Common.Rtl.Stream.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
#include "v8.Errors.h"
#include "v8.wrappers.FileSystemPolicy.h"
#include "v8.wrappers.Files.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

using K = TScriptMemberKind;
using R = TScriptMemberRow;
using T = TClassTemplate<void>;
using P = TPathJS;

// Rejects a path that is empty or made only of blanks, tabs and line ends. The member name is
// passed in just for the message, so the script author sees which call was wrong.
void RequireNotBlank(const std::string& path, const char* member) {
  if (path.find_first_not_of(" \t\r\n") == std::string::npos)
    throw EArgumentException(std::string("Path.") + member + "(path): the path is empty");
}

//! Where the last segment begins.
size_t LastSegment(const std::string& path) {
  // "/a/b.txt" gives 3 and "b.txt" gives 0. For "/a/" the result equals the length, so the last
  // segment is empty and substr from there is still valid.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

//! The position of the extension's dot in the last segment, npos without one.
size_t ExtensionDot(const std::string& path) {
  // A dot before the last slash belongs to a folder: in "/a.d/file" the dot at 2 lies before the
  // segment start at 5, so there is no extension. A leading dot does count, which makes all of
  // ".profile" an extension.
  const size_t dot = path.rfind('.');
  return dot == std::string::npos || dot < LastSegment(path) ? std::string::npos : dot;
}

// "/a/b.txt" gives "/a", "/a" gives "/", and "a" gives an empty text. The root needs its own case
// because cutting at position 0 would leave nothing. A trailing slash is taken literally: "/a/b/"
// gives "/a/b".
std::string Dir(const std::string& path) {
  RequireNotBlank(path, "dir");
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// With noext only the last extension goes: "a.tar.gz" becomes "a.tar", and ".profile" becomes
// empty. A path ending in a slash has an empty file name.
std::string FileName(const std::string& path, bool noext) {
  std::string name = path.substr(LastSegment(path));
  if (noext) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.erase(dot);
  }
  return name;
}

// The dot is part of the result: "/a/b.txt" gives ".txt", and "a.tar.gz" gives ".gz".
std::string Ext(const std::string& path) {
  const size_t dot = ExtensionDot(path);
  return dot == std::string::npos ? std::string() : path.substr(dot);
}

// The new extension is appended as given, so the caller supplies the dot: "/a/b.txt" with ".md"
// gives "/a/b.md", with "md" it gives "/a/bmd". An empty one removes the extension, and a path
// without one just gets it added.
std::string ChangeExt(const std::string& path, const std::string& ext) {
  const size_t dot = ExtensionDot(path);
  return (dot == std::string::npos ? path : path.substr(0, dot)) + ext;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string joined;
  // Folds from the left, each part being combined with the result so far. The first part is taken
  // unchanged, and no parts at all give an empty text.
  for (size_t i = 0; i < parts.size(); ++i) joined = i == 0 ? parts[0] : TPathHelper::SmartCombine(joined, parts[i]);
  // A script string may contain a zero character, but the system calls stop reading a path there
  // and would act on a shorter path than the script sees.
  if (joined.find('\0') != std::string::npos) throw EArgumentException("Invalid characters in path");
  return joined;
}

//! The path made absolute against the working directory and normalised, without following links.
std::string Normalised(const std::string& path) {
  // Works on the text alone: "/a/./b/../c/" becomes "/a/c/", and the loop below drops the slash,
  // sparing a lone "/". Since ".." is removed without looking at the disk, the result can name
  // another place than the system would reach when "b" is a link.
  std::string text = fs::absolute(fs::path(path)).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// An absolute path needs no script and is only normalised. A relative one is joined to the calling
// script's folder, not to the working directory: from "/apps/x/main.js", "../lib/u.js" leads to
// "/apps/lib/u.js". With no such folder to start from, it throws.
std::string Resolve(Tv8Context* c, const std::string& path) {
  if (!path.empty() && path[0] == '/') return Normalised(path);
  const std::string script = c->CurrentScriptPath();
  if (script.empty() || script.find('/') == std::string::npos)
    throw EArgumentException("Path.resolve(path): the relative path \"" + path +
                             "\" has no script directory to be resolved against");
  return Normalised(TPathHelper::SmartCombine(Dir(script), path));
}

//! The status of the path, links followed; false when it cannot be read.
bool StatOf(const std::string& path, struct stat& info) { return ::stat(path.c_str(), &info) == 0; }

// The path the policy returns is the one examined. Links are followed, so a link to a folder is a
// folder, and a link whose target is gone gives false.
bool IsDirectory(const std::string& path) {
  struct stat info {};
  return StatOf(FileSystemPolicy().CheckRead(path), info) && S_ISDIR(info.st_mode);
}

// Everything that exists and is no directory counts, which includes devices, pipes and sockets.
bool IsFile(const std::string& path) {
  // A path that does not exist is no file.
  struct stat info {};
  return StatOf(FileSystemPolicy().CheckRead(path), info) && !S_ISDIR(info.st_mode);
}

// False means that the status could not be read. This also covers a path below a folder the
// process may not search, not just a missing one.
bool Exists(const std::string& path) {
  struct stat info {};
  return StatOf(FileSystemPolicy().CheckRead(path), info);
}

//! Whether the name matches the pattern, "*" any run and "?" one character (not one byte).
bool MatchesPattern(const std::u32string& pattern, const std::u32string& name) {
  // p and n walk the pattern and the name. star remembers the last "*" met, and resume the place
  // in the name up to which that star has swallowed characters.
  size_t p = 0, n = 0, star = std::u32string::npos, resume = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == U'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == U'*') {
      // The star first matches nothing, and matching goes on with the pattern character after it.
      star = p++;
      resume = n;
    } else if (star != std::u32string::npos) {
      // On a mismatch the last star takes one more character and the rest is tried again. For
      // "a*c" against "abcc", the star takes "b", then "c" matches too early with one character
      // left, so the star takes "bc" and the final "c" matches. Only the last star needs retrying,
      // so no recursion is required.
      p = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // The name is used up, and stars left in the pattern may match nothing. Anything else left over
  // means failure: "a?" does not match "a".
  return p == pattern.size();
}

std::vector<std::string> ReadDir(const std::string& path, const std::string& searchPattern) {
  // An omitted pattern arrives as an empty text and means every file.
  const std::string pattern = searchPattern.empty() ? std::string("*") : searchPattern;
  // The length 2 is needed: without it the literal would end at its zero character and only the
  // slash would be searched for. Entry names can contain neither, so such a pattern could not
  // match anything.
  if (pattern.find_first_of(std::string("/\0", 2)) != std::string::npos)
    throw EArgumentException("Path.readdir(path, searchPattern): invalid characters in the search pattern \"" +
                             pattern + "\"");
  // The checked path is used for reading the disk, while the paths returned are built from the one
  // the script gave, so a script gets its own spelling back.
  const std::string dir = FileSystemPolicy().CheckRead(path);
  // Pattern and names are compared as UTF-32, one element per code point, so "?" covers an
  // accented letter that takes two bytes in UTF-8.
  const std::u32string wanted = Utf8ToUtf32(pattern);
  std::vector<std::string> names;
  const bool opened = ForEachDirectoryEntry(dir, [&](const TDirectoryEntry& entry) {
    // Returning true continues the listing. The name is tested first, so that entries that do not
    // match cost no status call.
    if (!MatchesPattern(wanted, Utf8ToUtf32(entry.Name))) return true;
    struct stat info {};
    const std::string full = TPathHelper::SmartCombine(dir, entry.Name);
    // Leaves out subfolders, links to folders, and entries whose status cannot be read, such as a
    // link without a target or a file deleted meanwhile.
    if (!StatOf(full, info) || S_ISDIR(info.st_mode)) return true;
    names.push_back(entry.Name);
    return true;
  });
  // Separates a folder that could not be opened, which is an error, from one without matching
  // files, which gives an empty list.
  if (!opened) throw EInOutError("Could not find a part of the path \"" + path + "\"");
  // Directory order is arbitrary, so the full paths are sorted to make the result repeatable.
  std::vector<std::string> paths;
  paths.reserve(names.size());
  for (const std::string& name : names) paths.push_back(TPathHelper::SmartCombine(path, name));
  // By UTF-16 code units, as scripts compare texts.
  std::sort(paths.begin(), paths.end(),
            [](const std::string& a, const std::string& b) { return Utf8ToUtf16(a) < Utf8ToUtf16(b); });
  return paths;
}

void Chmod(const std::string& path, const std::vector<int32_t>& attrs) {
  // The position in this table is the script's number minus 8, so its order is part of the
  // interface: 8 is the owner's read bit and 19 the sticky bit. Adding an entry means moving the
  // upper limit in the check and its message as well.
  static constexpr mode_t kBits[] = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP,
                                     S_IROTH, S_IWOTH, S_IXOTH, S_ISUID, S_ISGID, S_ISVTX};
  // The mode is built from nothing and replaces the old one, so a permission that is not listed is
  // taken away. The list {8, 9, 11, 14} gives octal 644: read and write for the owner, read for
  // group and others.
  mode_t mode = 0;
  // The script's FileAttribute constants number otherwise (ReadOnly is 0): a number that names
  // no permission is refused, so that a list of them cannot strip the file of every right.
  for (const int32_t a : attrs) {
    if (a < 8 || a > 19)
      throw EArgumentException("Path.chmod(path, attrs): " + std::to_string(a) +
                               " is no permission number (8 to 19: owner, group and others read, write and "
                               "execute, set-user-id, set-group-id, sticky)");
    mode |= kBits[a - 8];
  }
  // Asked only after every number has been accepted, so a list with a bad entry throws before the
  // file is touched.
  const std::string target = FileSystemPolicy().CheckWrite(path);
  if (::chmod(target.c_str(), mode) != 0)
    throw EInOutError("Cannot change the mode of \"" + path + "\". " + std::strerror(errno));
}

// Converts seconds since 1970 to a date counted in days, with the time of day as the fraction:
// 43200 seconds give UnixDateDelta + 0.5. No time zone is applied. A double cannot hold full
// nanoseconds at this size, so the last digits are rounded.
TDateTime UnixTime(int64_t sec, int64_t nsec) {
  return UnixDateDelta + (static_cast<double>(sec) + static_cast<double>(nsec) / 1e9) / 86400.0;
}

enum class TTimeKind { Access, Modification, Creation };

Tv8DateTime FileTime(const std::string& path, TTimeKind kind) {
  const std::string target = FileSystemPolicy().CheckRead(path);
  struct statx info {};
  // statx is used because plain stat has no birth time. The flags value 0 follows links, and
  // AT_FDCWD makes a relative path start at the working directory.
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &info) != 0)
    throw EInOutError("Cannot read the times of \"" + path + "\". " + std::strerror(errno));
  // Access and modification time are returned directly. Creation leaves the switch, since its
  // value depends on what the file system delivered: the kernel sets the birth-time bit in
  // stx_mask only if it filled that field.
  switch (kind) {
    case TTimeKind::Access: return UnixTime(info.stx_atime.tv_sec, info.stx_atime.tv_nsec);
    case TTimeKind::Modification: return UnixTime(info.stx_mtime.tv_sec, info.stx_mtime.tv_nsec);
    case TTimeKind::Creation: break;
  }
  // The birth time where the file system keeps one, else the last change of the status.
  if (info.stx_mask & STATX_BTIME) return UnixTime(info.stx_btime.tv_sec, info.stx_btime.tv_nsec);
  return UnixTime(info.stx_ctime.tv_sec, info.stx_ctime.tv_nsec);
}

//! A new temporary file, created exclusively and private to the user.
std::string NewTemporaryFile(const std::string& ext) {
  // Makes up to four attempts, numbered 0 to 3, each with a newly requested name. The loop has no
  // condition of its own: it ends by returning a path or by an exception.
  for (int attempt = 0;; ++attempt) {
    const std::string path = TemporaryFile(ext);
    // Stands outside the try block, so an exception from the policy goes straight to the script
    // and is not retried.
    FileSystemPolicy().CheckWrite(path);
    try {
      // Creating the file exclusively fails if the name has been taken in the meantime, so two
      // callers cannot end up with the same file. The stream closes when the block is left, and
      // the empty file stays behind for the script to fill.
      TFileStream made(path, fmCreate | fmExclusivePrivate);
      return path;
    } catch (const EFCreateError&) {
      // Any failure to create counts as an attempt, not just a taken name; the last one is passed
      // on unchanged.
      if (attempt >= 3) throw;
    }
  }
}

// Makes one table row for a static function; the types after the body are those of the script's
// arguments. The preprocessor splits at commas outside parentheses, so a body may not contain a
// bare one, such as in a declaration of two variables. With no argument types, ## also removes the
// comma before them.
#define KS_PATH_STATIC(name, declaration, Result, body, ...)                                                     \
  {"__path", K::StaticFunction, name, declaration, false, [](T* t, const R& r) {                                  \
     As<P>(t)->StaticFunction<Result, ##__VA_ARGS__>(r.Name, body, r.Declaration);                               \
   }}
// The expression is pasted into the getter, so it is evaluated when the getter runs and not when
// the table is built. The empty braces leave the property without a setter.
#define KS_PATH_PROPERTY(name, declaration, get)                                                                 \
  {"__path", K::StaticProperty, name, declaration, false, [](T* t, const R& r) {                                  \
     As<P>(t)->StaticProperty<std::string>(r.Name, [](Tv8Context*) -> std::string { return get; }, {}, r.Declaration); \
   }}

using S = std::string;

// Each row pairs a declaration for the script's type information with the code that registers the
// member, so a changed signature has to be altered in both. The constructor row refuses creating
// an instance. A constant takes two rows, one for the value and one for its declaration, because
// Const is given no declaration.
const R kPathRows[] = {
    {"__path", K::Constructor, "", "", false, [](T* t, const R& r) { As<P>(t)->New<>(Refused<P>(r.Class)); }},
    KS_PATH_STATIC("dir", "static dir(path: string): string", S, [](Tv8Context*, const S& p) { return Dir(p); }, S),
    KS_PATH_STATIC("fileName", "static fileName(path: string, noext?: boolean | false ): string", S,
                   [](Tv8Context*, const S& p, const bool& noext) { return FileName(p, noext); }, S, bool),
    KS_PATH_STATIC("root", "static root(path: string): string", S,
                   [](Tv8Context*, const S& p) {
                     // Refuses a blank path first, so the next line looks at a text with at least
                     // one character. A relative path has an empty root.
                     RequireNotBlank(p, "root");
                     return p[0] == '/' ? S("/") : S();
                   },
                   S),
    KS_PATH_STATIC("ext", "static ext(path: string): string", S, [](Tv8Context*, const S& p) { return Ext(p); }, S),
    KS_PATH_STATIC("changeext", "static changeext(path: string, ext: string): string", S,
                   [](Tv8Context*, const S& p, const S& e) { return ChangeExt(p, e); }, S, S),
    KS_PATH_STATIC("resolve", "static resolve(path: string): string", S,
                   [](Tv8Context* c, const S& p) { return Resolve(c, p); }, S),
    KS_PATH_STATIC("join", "static join(...args: string[]): string", S,
                   [](Tv8Context*, const std::vector<S>& parts) { return Join(parts); }, TOpenArray<S>),
    KS_PATH_STATIC("readdir", "static readdir(path: string, searchPattern?: string | '*' ): string[]",
                   std::vector<S>, [](Tv8Context*, const S& p, const S& pattern) { return ReadDir(p, pattern); }, S, S),
    KS_PATH_STATIC("readDir", "static readDir(path: string, searchPattern?: string | '*' ): string[]",
                   std::vector<S>, [](Tv8Context*, const S& p, const S& pattern) { return ReadDir(p, pattern); }, S, S),
    KS_PATH_STATIC("isAbsolute", "static isAbsolute(path: string): boolean", bool,
                   [](Tv8Context*, const S& p) { return !p.empty() && p[0] == '/'; }, S),
    KS_PATH_STATIC("isRelative", "static isRelative(path: string): boolean", bool,
                   [](Tv8Context*, const S& p) { return p.empty() || p[0] != '/'; }, S),
    KS_PATH_STATIC("isFile", "static isFile(path: string): boolean", bool,
                   [](Tv8Context*, const S& p) { return IsFile(p); }, S),
    KS_PATH_STATIC("isDir", "static isDir(path: string): boolean", bool,
                   [](Tv8Context*, const S& p) { return IsDirectory(p); }, S),
    KS_PATH_STATIC("exists", "static exists(path: string): boolean", bool,
                   [](Tv8Context*, const S& p) { return Exists(p); }, S),
    KS_PATH_STATIC("chmod", "static chmod(path: string, attrs: FileAttribute[]): void", void,
                   [](Tv8Context*, const S& p, const std::vector<int32_t>& attrs) { Chmod(p, attrs); }, S,
                   std::vector<int32_t>),
    KS_PATH_STATIC("atime", "static atime( path: string ): Date", Tv8DateTime,
                   [](Tv8Context*, const S& p) { return FileTime(p, TTimeKind::Access); }, S),
    KS_PATH_STATIC("mtime", "static mtime( path: string ): Date", Tv8DateTime,
                   [](Tv8Context*, const S& p) { return FileTime(p, TTimeKind::Modification); }, S),
    KS_PATH_STATIC("ctime", "static ctime( path: string ): Date", Tv8DateTime,
                   [](Tv8Context*, const S& p) { return FileTime(p, TTimeKind::Creation); }, S),
    KS_PATH_PROPERTY("tmpdir", "static readonly tmpdir: string", Environment().TemporaryDir()),
    KS_PATH_PROPERTY("tempDirectory", "static readonly tempDirectory: string", Environment().TemporaryDir()),
    // Declared under its own name: the types file would name getTmpFile twice and tmpfile never.
    KS_PATH_STATIC("tmpfile", "static tmpfile( ext?: string | \".~tmp\" ): string", S,
                   [](Tv8Context*, const S& e) { return NewTemporaryFile(e); }, S),
    KS_PATH_STATIC("getTmpFile", "static getTmpFile( ext?: string | \".~tmp\" ): string", S,
                   [](Tv8Context*, const S& e) { return NewTemporaryFile(e); }, S),
    KS_PATH_STATIC("getTempFile", "static getTempFile( ext?: string | \".~tmp\" ): string", S,
                   [](Tv8Context*, const S& e) { return NewTemporaryFile(e); }, S),
    KS_PATH_PROPERTY("picturesDirectory", "static readonly picturesDirectory: string", UserDirectory("PICTURES")),
    KS_PATH_PROPERTY("musicDirectory", "static readonly musicDirectory: string", UserDirectory("MUSIC")),
    KS_PATH_PROPERTY("videosDirectory", "static readonly videosDirectory: string", UserDirectory("VIDEOS")),
    KS_PATH_PROPERTY("documentsDirectory", "static readonly documentsDirectory: string", UserDirectory("DOCUMENTS")),
    KS_PATH_PROPERTY("downloadsDirectory", "static readonly downloadsDirectory: string", UserDirectory("DOWNLOAD")),
    // The path-list and directory separators of the platform: plain values.
    {"__path", K::Constant, "delimiter", "", false,
     [](T* t, const R& r) { As<P>(t)->Const<std::string>(r.Name, ":"); }},
    {"__path", K::TypeDefine, "", "static readonly delimiter: string", false,
     [](T* t, const R& r) { As<P>(t)->TypeDefine(r.Declaration); }},
    {"__path", K::Constant, "separator", "", false,
     [](T* t, const R& r) { As<P>(t)->Const<std::string>(r.Name, "/"); }},
    {"__path", K::TypeDefine, "", "static readonly separator: string", false,
     [](T* t, const R& r) { As<P>(t)->TypeDefine(r.Declaration); }},
};

#undef KS_PATH_STATIC
#undef KS_PATH_PROPERTY

}  // namespace

std::string HomeDirectory() {
  // HOME wins when it is set and not empty; otherwise the user database is asked for the real user
  // id. An empty result means that neither knows a home.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  // getpwuid returns storage that a later call may overwrite, so the text is copied into the
  // returned string right away.
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return {};
}

std::string UserDirectory(const std::string& key) {
  // XDG_CONFIG_HOME takes precedence over ".config" in the home directory. If neither can be
  // determined there is no file to read, and the result is empty.
  const std::string home = HomeDirectory();
  std::string config;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) config = xdg;
  else if (!home.empty()) config = home + "/.config";
  if (config.empty()) return {};
  // A missing file needs no test of its own: the stream fails, the loop does not run, and the
  // result is empty.
  std::ifstream in(config + "/user-dirs.dirs");
  // Blanks around the key and the "=" are taken, as the user-directories tools read the file.
  const std::string wanted = "XDG_" + key + "_DIR";
  for (std::string line; std::getline(in, line);) {
    // The key must be the first thing on the line after blanks, so commented lines starting with
    // "#" are passed over.
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line.compare(start, wanted.size(), wanted) != 0) continue;
    // The next character after the key that is not a blank must be "=". This also rejects a longer
    // key that merely begins with the wanted one.
    const size_t equals = line.find_first_not_of(" \t", start + wanted.size());
    if (equals == std::string::npos || line[equals] != '=') continue;
    std::string value = line.substr(equals + 1);
    // If the value is all blanks, the search gives npos, and erase then clears the whole text.
    value.erase(0, value.find_first_not_of(" \t"));
    while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Quotes are removed only as a pair; the length test keeps a single quote character from
    // counting as both.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With the home "/home/u", "$HOME/Music" becomes "/home/u/Music". The search continues behind
    // the inserted text, so a home that itself contained "$HOME" would not be expanded again and
    // again.
    for (size_t at = value.find("$HOME"); at != std::string::npos; at = value.find("$HOME", at + home.size()))
      value.replace(at, 5, home);
    // The first matching line decides, and whether the directory exists is not tested.
    return value;
  }
  return {};
}

// Unlike Resolve, this does not normalise, and it does not throw when the script has no folder:
// the relative path is then returned unchanged.
std::string ScriptRelativePath(Tv8Context* context, const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  const std::string script = context->CurrentScriptPath();
  const size_t slash = script.rfind('/');
  if (slash == std::string::npos) return path;
  // For a script directly under the root, such as "/main.js", cutting at the slash would give an
  // empty folder, so "/" is put in its place.
  return TPathHelper::SmartCombine(slash == 0 ? std::string("/") : script.substr(0, slash), path);
}

// The span only refers to the table, which lives as long as the program, so callers may keep it.
std::span<const TScriptMemberRow> PathRows() { return kPathRows; }

}  // namespace kestrova
