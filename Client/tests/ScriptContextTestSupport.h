// ScriptContextTestSupport.h - what the tests in a real script context over the recording session
// fake share: the deployment's file key, the generators' definitions, the working directory a
// context changes, and the filter of the reports the tests look at.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "Common.Utils.Crypto.h"
#include "DataClassTestSupport.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {

class ScriptContextTest : public DataClassTest {
protected:
  void SetUp() override {
    // A context makes the root of its login the working directory; each test's root goes with it.
    std::filesystem::current_path("/");
    DataClassTest::SetUp();
    std::filesystem::create_directories(Environment().ConfigDir());
    std::ofstream(SecretsFileName()) << "[File]\nKey=" << std::string(32, 'k') << "\nIV=" << std::string(16, 'v')
                                     << "\n";
    ReloadDeploymentSecrets();
    TKestrovaJS::_safeMode = false;
    InstallDefinitions(Environment().ApplicationDir(), {"generators.fields"});
  }
  void TearDown() override {
    fSession.reset();  // the engine goes with the session's logout
    std::filesystem::current_path("/");
    std::error_code ec;
    std::filesystem::remove(SecretsFileName(), ec);
    ReloadDeploymentSecrets();
    DataClassTest::TearDown();
  }

  //! The errors reported, but for those of parts not built yet and of the container application,
  //! which the fake does not hold.
  std::vector<std::string> ScriptErrors() const {
    std::vector<std::string> texts;
    for (const TReport& r : fReports)
      if (r.Kind == 2 && r.Text.find("not built yet.") == std::string::npos &&
          r.Text.find("System.Internals.Container") == std::string::npos)
        texts.push_back(r.Text);
    return texts;
  }
};

}  // namespace kestrova::test
