// Server.Storage.DriverFiles.cpp - driver names and the files they stand for.
#include "Server.Storage.DriverFiles.h"

#include <filesystem>

#include "Common.Environment.h"
#include "Common.Exception.h"

namespace kestrova {

// The allowed set has no slash, backslash or colon, and the first character may not be a dot, so a
// name that passes, appended to the drivers folder, cannot lead out of it: ".." fails, "a.b"
// passes.
bool IsPlainDriverName(std::string_view name) noexcept {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

std::string DriverNameError(const std::string& name) {
  // The name may come from a stored row: shown cut, it cannot flood the log.
  const std::string shown = name.size() > 80 ? name.substr(0, 80) + "..." : name;
  return "The storage driver name \"" + shown +
         "\" is refused: a driver is named by letters, digits, \".\", \"_\" and \"-\", not beginning with \".\", "
         "and loaded from the drivers folder only";
}

// The name is checked before the path is built; className and method only label the error. No
// separator is added, so the folder must end with its own.
std::string DriverLibraryPath(const std::string& className, const std::string& method, const std::string& driver) {
  if (!IsPlainDriverName(driver)) throw EServerError(className, method, 0, esCritical, DriverNameError(driver));
  return Environment().StorageDriverDir() + driver;
}

// A refused name gives an empty string here instead of raising. Only the last extension is
// replaced: "x.y.so" gives "x.y.ini", "x" gives "x.ini".
std::string DriverConfigPath(const std::string& driver) {
  if (!IsPlainDriverName(driver)) return {};
  std::string config =
      std::filesystem::path(Environment().StorageDriverDir() + driver).replace_extension(".ini").string();
  // With the error code, a failed file lookup counts as no file instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(config, ec)) config.clear();
  return config;
}

}  // namespace kestrova
