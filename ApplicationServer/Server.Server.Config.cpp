// Server.Server.Config.cpp - the node's configuration: the folders it derives from the settings.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "Common.Environment.h"
#include "Common.Rtl.IniFile.h"
#include "Common.Utils.Files.h"
#include "Server.Interfaces.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Creates the folder and its parents, new ones private to the user.
bool MakeFolder(const std::string& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return true;
  fs::create_directories(folder, ec);
  if (ec) return false;
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  return fs::is_directory(folder, ec);
}

}  // namespace

// The same rule as the SQLite driver's, so that a relative archive lies beside the relative
// databases of the node.
std::string NodeDataDir() {
  const std::string settings = Environment().StorageDriverDir() + "kestrova.ini";
  std::error_code ec;
  if (fs::is_regular_file(settings, ec)) {
    TMemIniFile ini(settings);
    std::string folder = ini.ReadString("SQLite", "DataFolder", "");
    if (!folder.empty()) {
      MakeFolder(folder);
      return WithDelimiter(folder);
    }
  }
  const std::string program = Environment().ApplicationName();
  std::string folder = "/var/lib/kestrova/" + program;
  if (MakeFolder(folder) && ::access(folder.c_str(), W_OK) == 0) return WithDelimiter(folder);
  const char* home = std::getenv("HOME");
  std::string base = home && *home ? home : Environment().MyDocuments();
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  folder = base + "/Kestrova/" + program + "/data";
  MakeFolder(folder);
  return WithDelimiter(folder);
}

std::string ArchiveRootDir(const std::string& fileStorageHost) {
  fs::path path(fileStorageHost);
  if (path.is_relative()) path = fs::path(NodeDataDir()) / path;
  return WithDelimiter(path.lexically_normal().string());
}

}  // namespace kestrova
