// NodeEnvironment.cpp - the private installation and the log reader.
#include "NodeEnvironment.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "Common.Environment.h"
#include "Common.Log.h"

namespace kestrova {

namespace fs = std::filesystem;

namespace {

// Test programs run side by side (the test runner's parallel jobs, several checkouts on one
// machine), and a default log in the shared log folder would mix their records: a test that
// reads what the log gained would see another process's. Each process's default log lies in a
// folder of its own, removed when the process ends.
struct TPrivateDefaultLog {
  TPrivateDefaultLog() {
    std::string pattern = "/tmp/ks-log-XXXXXX";
    if (!::mkdtemp(pattern.data())) return;  // the shared folder then, as before
    Folder = pattern;
    TEnvironmentOptions options;
    options.Root = Folder;
    ResetEnvironment(options);
    Log();
    ResetEnvironment({});
  }
  ~TPrivateDefaultLog() {
    std::error_code ec;
    if (!Folder.empty()) fs::remove_all(Folder, ec);
  }
  std::string Folder;
};

const TPrivateDefaultLog gPrivateDefaultLog;

}  // namespace

TNodeEnvironment::TNodeEnvironment() {
  Log();  // the default log stays where the process's environment put it
  std::string pattern = "/tmp/ks-node-XXXXXX";
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  fFolder = pattern;
  fs::create_directories(ProgramDir() + "drivers");
  TEnvironmentOptions options;
  options.Root = fFolder + "/root";
  options.ApplicationFileName = ProgramDir() + "kestrova.server";
  options.HomeDir = fFolder + "/home";
  ResetEnvironment(options);
}

TNodeEnvironment::~TNodeEnvironment() {
  ResetEnvironment({});
  std::error_code ec;
  fs::remove_all(fFolder, ec);
}

std::string TNodeEnvironment::ConfigDir() const { return fFolder + "/root/etc/kestrova/"; }
std::string TNodeEnvironment::ProgramDir() const { return fFolder + "/bin/"; }

std::string TNodeEnvironment::WriteFile(const std::string& dir, const std::string& name,
                                        const std::string& text) const {
  fs::create_directories(dir);
  const std::string path = dir + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

void TNodeEnvironment::InstallDefinitionFiles() const {
  for (const char* name : {"$data.def", "$class.def"})
    fs::copy_file(std::string(KS_DEFINITION_FILES_DIR) + "/" + name, ProgramDir() + name,
                  fs::copy_options::overwrite_existing);
}

namespace {

TLog& DefaultLog() { return *dynamic_cast<TLog*>(Log().get()); }

}  // namespace

TLogTail::TLogTail() {
  DefaultLog().Save();
  fFile = DefaultLog().FileName();
  std::error_code ec;
  const auto size = fs::file_size(fFile, ec);
  fStart = ec ? 0 : static_cast<long long>(size);
}

std::string TLogTail::Text() const {
  DefaultLog().Save();
  std::ifstream file(fFile, std::ios::binary);
  file.seekg(fStart);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace kestrova
