// Common.Environment.h - who and where the process is: user, computer, language, the program's
// path and every standard directory (configuration, logs, run data, temporary files, cache).
//
// Installation root: the fixed directories "/etc/kestrova/", "/var/log/kestrova/",
// "/var/run/kestrova/" and "/var/lib/kestrova/" lie under TEnvironmentOptions::Root (empty: the
// real "/"); tests replace the process's environment with ResetEnvironment so that they never write
// into the real ones.
//
// The per-program temporary directory is private to the user (0700, owned by the user); when
// another user already owns the shared name, the user's own "<program>-<uid>/" is taken instead.
#pragma once

#include <string>

#include "Common.Classes.Base.h"
#include "Common.Export.h"

namespace kestrova {

//! What the environment takes from outside; every empty field is read from the system.
struct KS_COMMON_API TEnvironmentOptions {
  //! Prefix of the fixed system directories ("" is "/"); tests point it into a private directory.
  std::string Root;
  //! The running program's path (empty: the program path of the command line).
  std::string ApplicationFileName;
  //! The user's home directory (empty: "HOME", else the password database).
  std::string HomeDir;
  //! The system temporary directory (empty: "TMPDIR", else "/tmp").
  std::string TempDir;
  //! The comma-separated user-interface language list; unset: taken from the locale variables.
  bool LanguagesSet = false;
  std::string Languages;
  //! The application runner's path (empty: the one the build names, "kestrova.command" beside the
  //! program unless it was configured otherwise); a relative path is taken from the program's
  //! folder. A path that names no file leaves the process without a runner.
  std::string CommandPath;
};

//! The process's identity and standard directories. Every directory ends with "/" unless its
//! name says otherwise. Properties other than the writable ones never change after construction.
class KS_COMMON_API TKSEnvironment : public TObject {
public:
  //! Computes everything from the system (and the options) and creates the temporary, run-data
  //! and log directories when missing; never fails on file-system problems.
  explicit TKSEnvironment(const TEnvironmentOptions& options = {});
  ~TKSEnvironment() override;

  //! The local user name.
  const std::string& SystemUser() const { return fSystemUser; }
  //! The host name.
  const std::string& Computer() const { return fComputer; }
  //! An identifier of the computer; empty on this platform.
  std::string GetComputerUID();
  //! The absolute path of the running program.
  const std::string& ApplicationFileName() const { return fApplicationFileName; }
  //! The program's file name with extension.
  const std::string& ApplicationName() const { return fApplicationName; }
  //! The program's directory.
  const std::string& ApplicationDir() const { return fApplicationDir; }
  //! The user-interface language ("en-US" when the system names none).
  const std::string& ApplicationLanguage() const { return fApplicationLanguage; }
  //! Changes the user-interface language.
  void SetApplicationLanguage(const std::string& language);
  //! The installation root the fixed directories lie under ("" for the real "/").
  const std::string& Root() const { return fRoot; }
  //! "/etc/kestrova/" under the root.
  const std::string& ConfigDir() const { return fConfigDir; }
  //! "/var/log/kestrova/" under the root.
  const std::string& LogDir() const { return fLogDir; }
  //! "/var/lib/kestrova/" under the root, where the programs' data folders lie (not made here).
  const std::string& DataDir() const { return fDataDir; }
  //! The run-data directory of the program (or its fallback under the home directory).
  const std::string& ApplicationDataDir() const { return fApplicationDataDir; }
  //! The same as ApplicationDataDir.
  const std::string& CommonApplicationDataDir() const { return fCommonApplicationDataDir; }
  //! The debugger's data under the run-data directory.
  const std::string& DebuggerDataDir() const { return fDebuggerDataDir; }
  //! The per-program temporary directory (private to the user).
  const std::string& TemporaryDir() const { return fTemporaryDir; }
  //! The user's home directory.
  const std::string& MyDocuments() const { return fMyDocuments; }
  //! The base the client session builds per-user cache roots from.
  const std::string& CacheRootDirDefault() const { return fCacheRootDirDefault; }
  void SetCacheRootDirDefault(const std::string& directory);
  //! The cache root; setting it recomputes the application and class directories.
  const std::string& CacheRootDir() const { return fCacheRootDir; }
  void SetCacheRootDir(const std::string& directory);
  //! The root of downloaded applications and class scripts.
  const std::string& AppsAndClassRootDir() const { return fAppsAndClassRootDir; }
  void SetAppsAndClassRootDir(const std::string& root);
  //! Downloaded applications, with and without the trailing delimiter.
  const std::string& AppsRootDir() const { return fAppsRootDir; }
  const std::string& AppsRootDirNoTrailingDelimiter() const { return fAppsRootDirNoTrailingDelimiter; }
  //! Class scripts, with and without the trailing delimiter.
  const std::string& ClassRootDir() const { return fClassRootDir; }
  const std::string& ClassRootDirNoTrailingDelimiter() const { return fClassRootDirNoTrailingDelimiter; }
  //! The storage drivers beside the program.
  const std::string& StorageDriverDir() const { return fStorageDriverDir; }
  //! The command runner's path, or empty when there is none.
  const std::string& CommandPath() const { return fCommandPath; }
  //! The program's help directory.
  std::string GetApplicationHelpPath() const;
  //! A code editor's executable, or empty; searched on the first call.
  std::string GetVSCodePath();

private:
  void CalcCacheDirs();

  std::string fSystemUser;
  std::string fComputer;
  std::string fComputerUID;
  bool fComputerUIDComputed = false;
  std::string fApplicationFileName;
  std::string fApplicationName;
  std::string fApplicationDir;
  std::string fApplicationLanguage;
  std::string fRoot;
  std::string fConfigDir;
  std::string fLogDir;
  std::string fDataDir;
  std::string fApplicationDataDir;
  std::string fCommonApplicationDataDir;
  std::string fDebuggerDataDir;
  std::string fTemporaryDir;
  std::string fMyDocuments;
  std::string fCacheRootDirDefault;
  std::string fCacheRootDir;
  std::string fAppsAndClassRootDir;
  std::string fAppsRootDir;
  std::string fAppsRootDirNoTrailingDelimiter;
  std::string fClassRootDir;
  std::string fClassRootDirNoTrailingDelimiter;
  std::string fStorageDriverDir;
  std::string fCommandPath;
  std::string fVSCodePath;
  bool fVSCodePathSearched = false;
};

//! The process's environment, created from the system on the first call.
KS_COMMON_API TKSEnvironment& Environment();
//! Replaces the process's environment by one made with the options (for tests and tools that
//! relocate the installation). References to the old object stay valid and keep describing it.
KS_COMMON_API TKSEnvironment& ResetEnvironment(const TEnvironmentOptions& options);

//! A new unique path in TemporaryDir: the directory, a fresh identifier and the extension
//! (".~tmp" when empty; a missing "." is put in front). The file is not created.
KS_COMMON_API std::string TemporaryFile(const std::string& extension = {});
//! The same with a prefix before the identifier.
KS_COMMON_API std::string TemporaryFile(const std::string& prefix, const std::string& extension);

//! The first entry of a comma-separated language list, or "en-US" when it is empty.
KS_COMMON_API std::string FirstLanguage(const std::string& languages);
//! The system's user-interface languages as a comma-separated list of tags ("de-DE,en-US"), from
//! "LANGUAGE", else "LC_ALL", "LC_MESSAGES" or "LANG"; empty for the C/POSIX locale.
KS_COMMON_API std::string SystemLanguages();

}  // namespace kestrova
