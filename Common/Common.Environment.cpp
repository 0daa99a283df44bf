// Common.Environment.cpp - the process's identity and standard directories.
#include "Common.Environment.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>
#include <system_error>

#include "Common.Utils.Files.h"
#include "Common.Utils.Process.h"
#include "Common.Utils.Text.h"

// The application runner the build installs (CMake's KS_COMMAND_PATH): relative to the program's
// folder unless absolute.
#ifndef KS_COMMAND_PATH
#error "KS_COMMAND_PATH names the application runner: the build defines it"
#endif

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Strips trailing slashes but keeps a lone "/": "/srv/x//" gives "/srv/x", "/" stays "/" and an
// empty string stays empty.
std::string WithoutDelimiter(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

// An unset variable and one set to nothing both give an empty string, so callers test only for
// empty.
std::string EnvVar(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// HOME wins over the password database, so a caller can redirect the home directory through it;
// "/" is the last resort, which keeps the result from ever being empty.
std::string HomeDirectory() {
  std::string home = EnvVar("HOME");
  if (!home.empty()) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

bool CreateDirs(const std::string& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // The return value is ignored because it is false also when nothing new had to be created; the
  // error code and a second look at the directory decide instead.
  fs::create_directories(dir, ec);
  return !ec && fs::is_directory(dir, ec);
}

// "de_DE.UTF-8@euro" -> "de-DE"; "C" and "POSIX" name no language.
std::string LocaleToTag(std::string locale) {
  // Encoding and modifier are cut before the test for "C", so "C.UTF-8" counts as naming no
  // language too.
  if (size_t p = locale.find_first_of(".@"); p != std::string::npos) locale.erase(p);
  if (locale.empty() || locale == "C" || locale == "POSIX") return {};
  for (char& c : locale)
    if (c == '_') c = '-';
  return locale;
}

// Gives the program's full path, from which the constructor takes both the application's name and
// its folder. A given name without a slash is treated like a bare ParamStr(0): the link to the
// running executable replaces it.
std::string ApplicationPath(const std::string& given) {
  std::string path = given.empty() ? ParamStr(0) : given;
  std::error_code ec;
  // A bare program name was found through PATH: the kernel knows where it lies.
  if (path.find('/') == std::string::npos) {
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.string();
  }
  // Reached with a path that has a slash, or when the link could not be read. A relative path is
  // resolved against the current directory at this moment; normalizing works on the text alone, so
  // symbolic links stay as they are.
  fs::path abs = fs::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

// Takes the text before the first comma: "de-DE,en" gives "de-DE", a list without a comma is taken
// whole, and an empty list or a leading comma gives "en-US".
std::string FirstLanguage(const std::string& languages) {
  std::string first = languages.substr(0, languages.find(','));
  return first.empty() ? std::string("en-US") : first;
}

// Builds a comma-separated list of tags from the environment. LANGUAGE, itself a colon-separated
// list, goes first: "de_DE:C:en" becomes "de-DE,en". If it yields no tag at all, the locale
// variables are asked.
std::string SystemLanguages() {
  std::string list;
  std::string language = EnvVar("LANGUAGE");
  if (!language.empty()) {
    size_t pos = 0;
    while (pos <= language.size()) {
      size_t colon = language.find(':', pos);
      std::string tag = LocaleToTag(language.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos));
      if (!tag.empty()) list += (list.empty() ? "" : ",") + tag;
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    if (!list.empty()) return list;
  }
  // The first variable that is not empty decides, even when it holds "C": the result is then empty
  // and later variables are not consulted.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    std::string v = EnvVar(name);
    if (!v.empty()) return LocaleToTag(v);
  }
  return {};
}

// The order of the steps matters: the application's name and folder must be known before the
// temporary, data, driver and runner paths are built from them, and the cache root before
// CalcCacheDirs.
TKSEnvironment::TKSEnvironment(const TEnvironmentOptions& options) {
  // A root of "/" is turned into an empty string, since the paths below add their own leading
  // slash: "" gives "/etc/kestrova/", "/srv/t/" gives "/srv/t/etc/kestrova/".
  const std::string root = WithoutDelimiter(options.Root) == "/" ? std::string() : WithoutDelimiter(options.Root);
  const std::string home = WithDelimiter(options.HomeDir.empty() ? HomeDirectory() : options.HomeDir);

  fSystemUser = GetLocalUserName();
  fComputer = GetLocalComputerName();
  fComputerUID.clear();
  fComputerUIDComputed = false;

  // LanguagesSet tells a list given as empty, which ends in "en-US", from one not given, which
  // asks the system.
  fApplicationLanguage = FirstLanguage(options.LanguagesSet ? options.Languages : SystemLanguages());

  fApplicationFileName = ApplicationPath(options.ApplicationFileName);
  fs::path app(fApplicationFileName);
  fApplicationName = app.filename().string();
  fApplicationDir = WithDelimiter(app.parent_path().string());

  std::string temp = options.TempDir.empty() ? EnvVar("TMPDIR") : options.TempDir;
  if (temp.empty()) temp = "/tmp";
  fTemporaryDir = WithDelimiter(temp) + fApplicationName + "/";
  if (!EnsurePrivateDir(fTemporaryDir)) {
    // Another user holds the shared name: never write into a directory someone else controls.
    std::string own = WithDelimiter(temp) + fApplicationName + "-" + std::to_string(::geteuid()) + "/";
    if (EnsurePrivateDir(own)) fTemporaryDir = own;
  }

  fApplicationDataDir = root + "/var/run/kestrova/" + fApplicationName + "/";
  // The system directory is used when it exists or can be made; otherwise the path moves below
  // home, where it is only named here and not created.
  if (!CreateDirs(fApplicationDataDir)) fApplicationDataDir = home + "Kestrova/" + fApplicationName + "/";
  fCommonApplicationDataDir = fApplicationDataDir;

  fLogDir = root + "/var/log/kestrova/";
  CreateDirs(fLogDir);
  fDataDir = root + "/var/lib/kestrova/";

  fDebuggerDataDir = fApplicationDataDir + "debugger/";
  fMyDocuments = home;
  fRoot = root;
  fConfigDir = root + "/etc/kestrova/";

  fCacheRootDirDefault = fMyDocuments;
  fCacheRootDir = fCacheRootDirDefault + "Kestrova/";
  CalcCacheDirs();

  fStorageDriverDir = fApplicationDir + "drivers/";
  fVSCodePathSearched = false;

  // The build says where the runner is installed; no other place is guessed.
  const fs::path command(options.CommandPath.empty() ? std::string(KS_COMMAND_PATH) : options.CommandPath);
  // An absolute path is used as it is, another is joined to the program's folder: "../bin/run"
  // seen from "/opt/k/" becomes "/opt/bin/run".
  fCommandPath = (command.is_absolute() ? command : fs::path(fApplicationDir) / command).lexically_normal().string();
  // An empty fCommandPath means that no runner is installed at the expected place.
  if (!RegularFileExists(fCommandPath)) fCommandPath.clear();
}

TKSEnvironment::~TKSEnvironment() = default;

std::string TKSEnvironment::GetComputerUID() {
  if (!fComputerUIDComputed) {
    fComputerUID.clear();  // this platform offers no stable machine identifier of the kind wanted
    fComputerUIDComputed = true;
  }
  return fComputerUID;
}

void TKSEnvironment::SetApplicationLanguage(const std::string& language) {
  if (language != fApplicationLanguage) fApplicationLanguage = language;
}

// Derives the Apps and Classes paths from fCacheRootDir and must run after each change of it. The
// names are appended directly, so fCacheRootDir has to end in "/": "/c/" gives "/c/Apps/" and
// "/c/Apps".
void TKSEnvironment::CalcCacheDirs() {
  fAppsAndClassRootDir = fCacheRootDir;
  fClassRootDir = fCacheRootDir + "Classes/";
  fClassRootDirNoTrailingDelimiter = fCacheRootDir + "Classes";
  fAppsRootDir = fCacheRootDir + "Apps/";
  fAppsRootDirNoTrailingDelimiter = fCacheRootDir + "Apps";
}

void TKSEnvironment::SetCacheRootDirDefault(const std::string& directory) {
  fCacheRootDirDefault = directory;
  CalcCacheDirs();
}

void TKSEnvironment::SetCacheRootDir(const std::string& directory) {
  fCacheRootDir = directory;
  CalcCacheDirs();
}

// Moves the Apps and Classes directories without touching fCacheRootDir. The next CalcCacheDirs,
// run by either cache root setter, puts them back below the cache root.
void TKSEnvironment::SetAppsAndClassRootDir(const std::string& root) {
  fAppsAndClassRootDir = WithoutDelimiter(root);
  const std::string r = WithDelimiter(root);
  fAppsRootDir = r + "Apps/";
  fAppsRootDirNoTrailingDelimiter = r + "Apps";
  fClassRootDir = r + "Classes/";
  fClassRootDirNoTrailingDelimiter = r + "Classes";
}

std::string TKSEnvironment::GetApplicationHelpPath() const { return fApplicationDir + "help/"; }

std::string TKSEnvironment::GetVSCodePath() {
  if (fVSCodePathSearched) return fVSCodePath;
  static const std::pair<const char*, const char*> kCandidates[] = {
      {"ProgramFiles", "Microsoft VS Code\\Code.exe"},
      {"LocalAppData", "Programs\\Microsoft VS Code\\Code.exe"},
      {"ProgramFiles", "VSCodium\\VSCodium.exe"},
      {"LocalAppData", "Programs\\VSCodium\\VSCodium.exe"},
  };
  fVSCodePath.clear();
  for (const auto& [var, rel] : kCandidates) {
    std::string base = EnvVar(var);
    std::string candidate = base.empty() ? std::string(rel) : WithDelimiter(base) + rel;
    if (RegularFileExists(candidate)) {
      fVSCodePath = candidate;
      break;
    }
  }
  // Set after a failed search as well, so a miss is remembered as an empty path and the disk is
  // not searched again.
  fVSCodePathSearched = true;
  return fVSCodePath;
}

// ---------------------------------------------------------------------------------------------

namespace {
// Created on first use; the object is expected to exist before worker threads start, the
// mutex only keeps racing first callers from building two.
std::mutex gEnvironmentLock;
// Null until the first call of Environment or ResetEnvironment; read and replaced only under
// gEnvironmentLock.
std::unique_ptr<TKSEnvironment> gEnvironment;
// Environments replaced by ResetEnvironment: earlier callers may still hold them, so they live
// on (a few small objects in a test or tool run) until the process ends.
std::vector<std::unique_ptr<TKSEnvironment>> gRetired;
}  // namespace

// The lock covers the pointer, not the object: the setters of the returned environment take no
// lock of their own.
TKSEnvironment& Environment() {
  std::lock_guard lock(gEnvironmentLock);
  if (!gEnvironment) gEnvironment = std::make_unique<TKSEnvironment>();
  return *gEnvironment;
}

TKSEnvironment& ResetEnvironment(const TEnvironmentOptions& options) {
  // Built before the lock is taken, so callers of Environment do not wait for its directory work,
  // and an exception in the constructor leaves the current environment in place.
  auto env = std::make_unique<TKSEnvironment>(options);
  std::lock_guard lock(gEnvironmentLock);
  // The old object must be moved away before the assignment below, which would otherwise destroy
  // it while earlier references still point to it.
  if (gEnvironment) gRetired.push_back(std::move(gEnvironment));
  gEnvironment = std::move(env);
  return *gEnvironment;
}

// The explicit empty prefix selects the overload with two parameters.
std::string TemporaryFile(const std::string& extension) { return TemporaryFile(std::string(), extension); }

// Only composes a path; nothing here creates or opens the file. An extension may come with or
// without its dot: "txt" and ".txt" both end in ".txt", an empty one in ".~tmp".
std::string TemporaryFile(const std::string& prefix, const std::string& extension) {
  std::string ext = extension.empty() ? std::string(".~tmp") : extension;
  if (ext[0] != '.') ext.insert(0, 1, '.');
  return Environment().TemporaryDir() + prefix + NewGuid() + ext;
}

}  // namespace kestrova
