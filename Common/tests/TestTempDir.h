// TestTempDir.h - a private directory for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kestrova::test {

//! A fresh directory under /tmp (mode 0700), removed when the object goes.
class TTempDir {
public:
  explicit TTempDir(const std::string& tag) {
    std::string tmpl = "/tmp/ks-" + tag + "-XXXXXX";
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    fPath = tmpl;
  }
  ~TTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(fPath, ec);
  }
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  //! The directory, without a trailing "/".
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

//! The whole content of a file (empty when it cannot be read).
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

}  // namespace kestrova::test
