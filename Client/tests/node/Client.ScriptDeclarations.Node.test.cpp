// Client.ScriptDeclarations.Node.test.cpp - the script API's registration in a developer's context
// against a real node (kestrova.server in a private root, on the embedded SQLite or, with
// --driver=postgres, a throwaway PostgreSQL cluster), with the node's system classes over it:
// - every declaration text the engine stores is the member tables' or a listed mend's
//   (ScriptDeclarationTexts.h), the system classes' modules and derived classes changing none;
// - scripts see every class of the table as a global and its three constants as their values.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "ScriptDeclarationTexts.h"
#include "v8.wrappers.table.h"

namespace kestrova::test {
namespace {

class ScriptDeclarationsNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    // A context makes the root of its login the working directory; the root goes with the test.
    std::filesystem::current_path("/");
  }
  void TearDown() override {
    ClientNodeTest::TearDown();
    std::filesystem::current_path("/");
  }
};

TEST_F(ScriptDeclarationsNode, InADevelopersContextEveryStoredTextIsTheTablesAndScriptsSeeEveryClass) {
  fDeveloperLogIn = true;
  TSession& session = LogIn();
  session.SetPreludeStepTimeout(30000);
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);
  ASSERT_TRUE(session.IsDeveloperMode());
  ASSERT_TRUE(session.JSContextCreated());
  texts::ExpectTheTablesTexts(*GetJSEngine(session));

  std::string names;
  for (const TScriptClassRow& row : ScriptTable().Classes) names += std::string(names.empty() ? "" : ",") + row.Name;
  EXPECT_EQ(JSEval<std::string>(session, "classes.js",
                                "'" + names +
                                    "'.split(',').filter(n => typeof globalThis[n] !== 'function')"
                                    ".join(',') || 'all'"),
            "all");
  EXPECT_EQ(JSEval<std::string>(session, "constants.js",
                                "[__path.delimiter, __path.separator, DocumentFile.folderSeparator].join(' ')"),
            ": / /");
  session.JSContextDestroy();
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_declarations"); }
