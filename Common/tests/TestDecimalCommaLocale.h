// TestDecimalCommaLocale.h - a locale with a decimal comma for the process, for tests of texts that
// must read and write "." whatever the locale.
#pragma once

#include <stdlib.h>

#include <clocale>
#include <cstdlib>
#include <string>

namespace kestrova::test {

//! A decimal-comma locale for the process while it lives: one the machine has, else German built
//! from the machine's locale sources into the given folder (LOCPATH), when it has those. The
//! process goes back to "C" and its own LOCPATH when it goes.
class TDecimalCommaLocale {
public:
  explicit TDecimalCommaLocale(const std::string& folder) {
    if (const char* path = std::getenv("LOCPATH")) fOldPath = path, fHadPath = true;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_AT.UTF-8", "fr_FR.UTF-8"})
      if (Use(name)) return;
    const std::string command = "localedef -i de_DE -f UTF-8 '" + folder + "/de_DE.UTF-8' > /dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return;
    setenv("LOCPATH", folder.c_str(), 1);
    fPath = true;
    Use("de_DE.UTF-8");
  }
  ~TDecimalCommaLocale() {
    std::setlocale(LC_ALL, "C");
    if (fPath) fHadPath ? setenv("LOCPATH", fOldPath.c_str(), 1) : unsetenv("LOCPATH");
  }
  TDecimalCommaLocale(const TDecimalCommaLocale&) = delete;
  TDecimalCommaLocale& operator=(const TDecimalCommaLocale&) = delete;
  //! True when the process now has a locale with a decimal comma.
  bool Set() const noexcept { return fSet; }

private:
  bool Use(const char* name) {
    if (!std::setlocale(LC_ALL, name)) return false;
    fSet = std::string(std::localeconv()->decimal_point) == ",";
    if (!fSet) std::setlocale(LC_ALL, "C");
    return fSet;
  }
  std::string fOldPath;
  bool fHadPath = false;
  bool fSet = false;
  bool fPath = false;
};

}  // namespace kestrova::test
