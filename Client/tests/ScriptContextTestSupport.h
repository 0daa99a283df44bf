// ScriptContextTestSupport.h - what the tests in a real script context over the recording session
// fake share: the deployment's file key, the generators' definitions, the working directory a
// context changes, and the filter of the reports the tests look at.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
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

  //! A system class of the test's list (imported by the prelude) with that script name and class
  //! body, whose records the test's user may make, change and delete, in the storage "MAIN".
  TRef<TFakeDataClass> Class(const std::string& name, const std::string& js, const std::string& script = {}) {
    TRef<TFakeDataClass> c = MakeRef<TFakeDataClass>(name, js);
    c->JSName = js;
    c->ID = "C00000000000000000000000000000" + std::to_string(10 + fClasses->List.size());
    c->AddField("ID", TDataClassField::DataType::dtFixString);
    c->AddField("NAME")->SetCaptionField(true);
    c->Script = script;
    c->Granted = TRights("c,w,d");
    c->PrimaryStorage = MakeRef<TFakeStorage>("S1", "MAIN", 'W');
    c->WorkingStorages = MakeRef<TFakeStorages>(std::vector<TRef<IStorage>>{c->PrimaryStorage});
    fClasses->List.push_back(TRef<IDataClass>(c.get()));
    return c;
  }

  //! Engine, registration and context, as the facade makes them, each prelude step within 5 s.
  void Start(bool debug = false) {
    fSession->SetPreludeStepTimeout(5000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(debug);
  }

  //! The errors reported, but for those of the container application, which the fake does not
  //! hold, and for those saying that one of the members or classes the test names is not built
  //! yet: a report of anything else not built yet is a failure like any other.
  std::vector<std::string> ScriptErrors(const std::vector<std::string>& notBuilt = {}) const {
    std::vector<std::string> texts;
    for (const TReport& r : fReports)
      if (r.Kind == 2 && r.Text.find("System.Internals.Container") == std::string::npos &&
          !SaysNotBuilt(r.Text, notBuilt))
        texts.push_back(r.Text);
    return texts;
  }

private:
  //! True when the text says that one of the names (a whole word of it) is not built yet.
  static bool SaysNotBuilt(const std::string& text, const std::vector<std::string>& names) {
    if (text.find(" is not built yet.") == std::string::npos) return false;
    const auto identifier = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
    for (const std::string& name : names)
      for (size_t at = text.find(name); !name.empty() && at != std::string::npos; at = text.find(name, at + 1))
        if ((at == 0 || !identifier(text[at - 1])) &&
            (at + name.size() == text.size() || !identifier(text[at + name.size()])))
          return true;
    return false;
  }
};

}  // namespace kestrova::test
