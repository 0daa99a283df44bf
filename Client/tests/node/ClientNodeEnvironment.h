// ClientNodeEnvironment.h - a private environment root for a program that talks to a node from
// the client library (the node tests and the benchmarks), and the deployment's file key with which
// the session's class list writes its class files.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "Common.Environment.h"
#include "Common.Utils.Crypto.h"
#include "TestTempDir.h"

namespace kestrova::test {

//! Makes the directory the process's environment root, with a home and a temporary folder below.
inline void UsePrivateEnvironment(const TTempDir& root) {
  TEnvironmentOptions options;
  options.Root = root.Path();
  options.HomeDir = root.Path() + "/home";
  options.TempDir = root.Path() + "/tmp";
  std::filesystem::create_directories(options.HomeDir);
  std::filesystem::create_directories(options.TempDir);
  ResetEnvironment(options);
}

//! Writes the deployment's file key, with which the session's class list writes its class files.
inline void WriteFileKey() {
  std::filesystem::create_directories(Environment().ConfigDir());
  std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v') << "\n";
  ReloadDeploymentSecrets();
}

}  // namespace kestrova::test
