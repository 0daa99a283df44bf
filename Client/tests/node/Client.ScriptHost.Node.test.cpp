// Client.ScriptHost.Node.test.cpp - the session's script host against a real node (kestrova.server
// in a private root on a loopback port, its system storage on the embedded SQLite or, with
// --driver=postgres, on a throwaway PostgreSQL cluster), root's context made over the real runtime
// from the node's class list:
// - a generator saved with start 5 and increment 2 gives 5 and then 7 through the prelude's
//   "generators" object, each value from a new object of its script class;
// - the ad-hoc SQL of a table the test made gives its rows as records of a temporary class;
// - a transaction scope that a script commits keeps the row added in it, one it leaves open is
//   rolled back when the collector takes it, and the node then holds nothing of it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.Data.h"
#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "Client.Session.h"
#include "Client.Storage.h"
#include "Client.SystemGenerator.h"
#include "ClientNodeFixture.h"
#include "Common.Environment.h"
#include "Common.Parameters.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.h"
#include "Socket.ClientConnection.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

TClientTestNode* gNode = nullptr;

constexpr const char* kTable = "KS_SCRIPT_NOTES";

//! The program's working directory: a context makes its apps root the working directory, and
//! the definition files are found from here.
const std::filesystem::path kStartDir = std::filesystem::current_path();

class ScriptHostNodeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    if (!gNode) gNode = new TClientTestNode("ks_client_scripthost");
  }
  void SetUp() override {
    UsePrivateEnvironment(fRoot);
    WriteFileKey();
    TKestrovaJS::_safeMode = false;
    fSession = gNode->LogInAsRoot();
    ASSERT_TRUE(fSession->IsLoggedIn());
    fSession->SetPreludeStepTimeout(10000);
    fSession->JSEngineCreate();
    fSession->JSExportClasses();
    fSession->JSContextCreate(false);
    ASSERT_TRUE(fSession->JSContextCreated());
  }
  void TearDown() override {
    fSystemStorage = nullptr;
    fSession.reset();
    std::filesystem::current_path(kStartDir);
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fSession, "test.js", code); }

  //! The statement's result on the system storage as a list (empty pointer when the node answers
  //! none), in its own transaction or in the one given.
  TSmartPointer<TDataRecords> Sql(const std::string& sql, const TRef<ITransaction>& transaction = nullptr) {
    if (!fSystemStorage) {
      const TRef<IStorages> storages = fSession->GetStorages();
      fSystemStorage = storages ? storages->GetByID(kSystemStorageID) : TRef<IStorage>();
    }
    EXPECT_TRUE(fSystemStorage);
    return fSession->ExecuteSQL({fSystemStorage}, sql, nullptr, transaction);
  }

  //! The NAME column of the table's rows in ID order, as the node has them now.
  std::vector<std::string> Names() {
    TSmartPointer<TDataRecords> rows = Sql(std::string("SELECT ID, NAME FROM ") + kTable + " ORDER BY ID");
    std::vector<std::string> names;
    if (!rows) return names;
    for (int32_t i = 0; i < rows->Count(); ++i) names.push_back(V2Str(rows->Get<TDataRecord>(i)->GetValueByIndex(1)));
    return names;
  }

  //! The table with the rows given (ID from 1), made anew.
  void MakeTable(const std::vector<std::string>& names) {
    Sql(std::string("DROP TABLE IF EXISTS ") + kTable);
    Sql(std::string("CREATE TABLE ") + kTable + " (ID INTEGER, NAME VARCHAR(40))");
    for (size_t i = 0; i < names.size(); ++i)
      Sql(std::string("INSERT INTO ") + kTable + " (ID, NAME) VALUES (" + std::to_string(i + 1) + ", '" + names[i] +
          "')");
  }

  TTempDir fRoot{"client-scripthost-node"};
  std::unique_ptr<TSession> fSession;
  TRef<IStorage> fSystemStorage;
};

TEST_F(ScriptHostNodeTest, AGeneratorGivesTheNodesValuesInTurnThroughItsScriptClass) {
  TRef<TSystemGenerators> generators = fSession->GetSystemGenerators();
  ASSERT_TRUE(generators);
  auto* made = dynamic_cast<TSystemGenerator*>(generators->Add().get());
  ASSERT_NE(made, nullptr);
  made->SetName("Tickets");
  made->SetStart(5);
  made->SetIncrement(2);
  made->Save();
  EXPECT_EQ(Eval("String(Object.getPrototypeOf(generators.Tickets) === Generator)"), "true");
  // Each value from a new object of the class: the session's one generator stands behind both.
  EXPECT_EQ(Eval("[new generators.Tickets().nextValue(), new generators.Tickets().nextValue()].join()"), "5,7");
  EXPECT_EQ(Eval("(() => { const a = new generators.Tickets(); return String(a === new generators.Tickets()) })()"),
            "true");
  EXPECT_EQ(Eval("class Missing extends Generator {}; try { new Missing(); 'made' } catch (e) { String(e.message) }"),
            "Generator Missing does not exist. If you have just created or modified this generator, please restart "
            "the application.");
}

TEST_F(ScriptHostNodeTest, TheAdHocSQLOfATableGivesItsRowsAsRecordsOfATemporaryClass) {
  MakeTable({"first", "second"});
  TSmartPointer<TDataRecords> rows = Sql(std::string("SELECT ID, NAME FROM ") + kTable + " ORDER BY ID");
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->GetDataClass()->GetName().rfind("__anonymous_", 0), 0u) << rows->GetDataClass()->GetName();
  EXPECT_TRUE(rows->ReadOnly());
  ASSERT_EQ(rows->Count(), 2);
  EXPECT_EQ(V2Str(rows->Get<TDataRecord>(0)->GetValueByIndex(1)), "first");
  EXPECT_EQ(V2Str(rows->Get<TDataRecord>(1)->GetValueByIndex(1)), "second");
}

TEST_F(ScriptHostNodeTest, AScriptsAdHocSQLReadsTheTableAndAScopeItLeavesWithoutCommitKeepsNothing) {
  MakeTable({"first", "second"});
  auto* storage = dynamic_cast<TDataClassStorage*>(fSystemStorage.get());
  ASSERT_NE(storage, nullptr);
  const std::string table = kTable;
  const TRef<Tv8Function> start = JSEval<TRef<Tv8Function>>(*fSession,
      "test.js",
      "(s) => { globalThis.read = () => { const l = executeSQL([s], 'SELECT ID, NAME FROM " + table +
          " ORDER BY ID'); const t = []; for (let i = 0; i < l.length; i++) t.push(l[i].getField('NAME').value); "
          "return t.join('+'); }; const before = read(); globalThis.scope = new TransactionScope(); "
          "executeSQL([s], \"INSERT INTO " + table + " (ID, NAME) VALUES (3, 'scoped')\"); "
          "return [before, read()].join('|'); }");
  const std::string inside = start->Call<std::string, TDataClassStorage*>(nullptr, storage);
  EXPECT_EQ(inside, "first+second|first+second+scoped");
  Eval("globalThis.scope = undefined; gc(); ''");
  EXPECT_EQ(Eval("read()"), "first+second");
  EXPECT_EQ(Names(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(ScriptHostNodeTest, ATransactionScopeKeepsWhatItCommitsAndLeavesNothingOfWhatItLeftOpen) {
  MakeTable({"kept"});
  struct TCase {
    const char* Name;
    const char* End;  // how the script ends its scope
    std::vector<std::string> After;
  } cases[] = {
      {"committed", "globalThis.scope.commit(); globalThis.scope = undefined; ''", {"kept", "scoped"}},
      {"left open", "globalThis.scope = undefined; gc(); ''", {"kept"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Sql(std::string("DELETE FROM ") + kTable + " WHERE ID = 2");
    EXPECT_EQ(Eval("globalThis.scope = new TransactionScope(); ''"), "");
    const TRef<ITransaction> scope = fSession->GetScopeTransaction();
    ASSERT_TRUE(scope);
    Sql(std::string("INSERT INTO ") + kTable + " (ID, NAME) VALUES (2, 'scoped')", scope);
    TSmartPointer<TDataRecords> inside = Sql(std::string("SELECT NAME FROM ") + kTable + " WHERE ID = 2", scope);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->Count(), 1);  // the scope's own transaction sees its row
    Eval(c.End);
    EXPECT_FALSE(fSession->GetScopeTransaction());
    EXPECT_EQ(Names(), c.After);
  }
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::NodeProgramMain(argc, argv, kestrova::test::gNode); }
