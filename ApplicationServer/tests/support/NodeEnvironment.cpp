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
