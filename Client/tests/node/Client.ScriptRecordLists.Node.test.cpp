// Client.ScriptRecordLists.Node.test.cpp - the script's record lists, record arrays and result rows
// against a real node (kestrova.server in a private root on a loopback port, on the embedded
// SQLite or, with --driver=postgres, on a throwaway PostgreSQL cluster), over an order class with
// details and a line class whose lookup names its order, each script run through JSEval of a
// session with its own context:
// - the lists a script gets from the node (a selected list, the change log's entries, the users,
//   a record's notes) read no element at their length or below 0, and a delete there changes
//   nothing;
// - a detail list takes records by append and push, warning in developer mode each time, a record
//   inserted into it is the list's and saved with its order, and the sorts and reverse give the
//   list itself;
// - a record array of the node's records: slots, removal of a record held twice, a write at the
//   length and none further out;
// - a result set of the node handed to the script by a member of the test's own: rows by index,
//   values by index and by name in any case, and nothing read or written outside the set.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Data.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;

//! The program's working directory: a context makes the root of its login the working directory,
//! and the definition files are found from here.
const fs::path kStartDir = fs::current_path();

constexpr const char* kDetailWarning =
    "You should not use append() method on record's details. Use record.detailsName.add().";

class ScriptRecordListsNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    fSessionErrors = [this](TErrorData& record) {
      fReports.push_back({record._kind, record._error ? Utf16ToUtf8(record._error) : std::string(),
                          record._call_stack_size});
    };
    TSession& root = LogIn();
    const std::string suffix = Unique("");
    fOrderName = "KS_RL_ORDER" + suffix;
    fLineName = "KS_RL_LINE" + suffix;
    fOrderJS = "RlOrder" + suffix;
    fLineJS = "RlLine" + suffix;

    TClassDefinition order;
    order.SetJavaScriptName(fOrderJS);
    TClassField* title = TFakeDataClass::AddField(*order.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    TFakeDataClass::AddField(*order.GetFields(), "QTY", DT::dtInteger)->SetJavaScriptName("qty");
    AddClass(root, fOrderName, TDataClass::kDetails, order);

    TClassDefinition line;
    line.SetJavaScriptName(fLineJS);
    TClassField* lineTitle = TFakeDataClass::AddField(*line.GetFields(), "TITLE");
    lineTitle->SetSize(64);
    lineTitle->SetJavaScriptName("title");
    TClassField* master = TFakeDataClass::AddField(*line.GetFields(), "ORDER_ID", DT::dtFixString);
    master->SetSize(32);
    master->SetJavaScriptName("order");
    master->SetKind(TDataClassField::Kind::LookUp);
    master->GetLookUp()->SetDataClass(fOrderName);
    master->GetLookUp()->SetKeyField("ID");
    master->GetLookUp()->SetType("master");
    TFakeDataClass::AddField(*master->GetLookUp()->GetFields(), "TITLE")->SetSize(64);
    AddClass(root, fLineName, 0, line);

    const TRef<IDataClass> orders = ClassNamed(root, fOrderName);
    const TRef<IDataClass> lines = ClassNamed(root, fLineName);
    ASSERT_TRUE(orders && lines);
    for (const auto& [name, qty] : std::vector<std::pair<std::string, int32_t>>{{"b", 2}, {"c", 3}, {"a", 1}}) {
      const std::string id = AddRecord(root, orders, {{"TITLE", Variant(name)}, {"QTY", Variant(qty)}});
      AddRecord(root, lines, {{"TITLE", Variant(name + "1")}, {"ORDER_ID", Variant(id)}});
    }
  }
  void TearDown() override {
    fSets.clear();
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! Root's session (in developer mode when asked) with engine, classes and context, the two
  //! classes imported as Order and Line; resultSet(sql) hands the script the rows of a statement
  //! on the system storage, held by the test.
  TSession& Script(bool developer = false) {
    fScript.reset();
    fScript = std::make_unique<TSession>(TRef<ISession>(Connection().get()), fSessionErrors);
    if (!fScript->Login(Address(), "root", Node().RootPassword(), std::string(EnvApplicationType::ApplicationCommand),
                        developer))
      throw std::runtime_error("the node refused root");
    fScript->SetPreludeStepTimeout(30000);
    fScript->JSEngineCreate();
    GetJSEngine(*fScript)->Function<TData*, std::string>("resultSet", [this](Tv8Context* c, const std::string& sql) {
      TSession& session = ScriptSession(c);
      TRef<IData> rows = Sql(session, sql);
      auto* data = dynamic_cast<TData*>(rows.get());
      if (!data) throw Exception("the statement gave no result set");
      fSets.push_back(rows);
      return data;
    });
    fScript->JSExportClasses();
    fScript->JSContextCreate(false);
    if (!fScript->JSContextCreated()) throw std::runtime_error("no context");
    Import(fOrderJS, "Order");
    Import(fLineJS, "Line");
    return *fScript;
  }

  std::string Eval(const std::string& code) { return JSEval<std::string>(*fScript, "test.js", "{\n" + code + "\n}"); }

  //! Imports the class's module and keeps its class as globalThis[as].
  void Import(const std::string& js, const std::string& as) {
    Eval("globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis." + as + " = m['" + js +
         "']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Eval("globalThis.__probe") == "pending" && std::chrono::steady_clock::now() < until) {
      CheckSynchronize(0);
      fScript->JSContextProcessMessages(false);
    }
    if (Eval("globalThis.__probe") != "ok") throw std::runtime_error("no class " + js + ": " + Eval("globalThis.__probe"));
  }

  //! The titles of the line class's records on the node, in title order, as a fresh session of
  //! root reads them.
  std::string LinesOnTheNode() {
    TRef<IData> rows = Sql(LogIn(), "SELECT TITLE FROM " + fLineName + " ORDER BY TITLE");
    std::string titles;
    for (int32_t i = 0; rows && i < rows->GetRecordsCount(); ++i)
      titles += (titles.empty() ? "" : ",") + std::string(Trim(V2Str(rows->GetValue(i, 0))));
    return titles;
  }

  struct TReport {
    int32_t Kind;
    std::string Text;
    int32_t Frames;
  };
  std::vector<TReport> fReports;
  std::vector<TRef<IData>> fSets;
  std::unique_ptr<TSession> fScript;
  std::string fOrderName, fLineName, fOrderJS, fLineJS;
};

// Each list a script gets from the node, by the way scripts get it: no element at its length or
// at -1, spreading gives its elements, and a delete at its length (by index and through delete) leaves it as it was.
TEST_F(ScriptRecordListsNode, ListsFromTheNodeReadNothingOutsideAndDeleteNothingThere) {
  Script();
  Eval("globalThis.order = Order.query().select()[0];\n"
       "order.notes.add('noted');\n"
       "new __log('E', 'listed', '" + fOrderName + "', order.getField('ID').value, null);\n"
       "globalThis.logs = new __class('LOG$DEFAULT', '" + ClassNamed(*fScript, "LOG$DEFAULT")->GetJSName() +
       "', '').query().select(); ''");
  const struct {
    const char* Name;
    const char* List;
    const char* Class;
  } lists[] = {
      {"a selected list", "Order.query().select()", "__records"},
      {"the change log's entries", "logs", "__logs"},
      {"the users", "Management.users", "__grantees"},
      {"a record's notes", "order.notes", "Notes"},
  };
  for (const auto& list : lists) {
    SCOPED_TRACE(list.Name);
    EXPECT_EQ(Eval(std::string("const l = ") + list.List + ", n = l.length, first = l[0];\n"
                   "JSON.stringify([l instanceof " + list.Class + ", n > 0, l[n] == null, l[-1] == null,\n"
                   "  l[n] === undefined || l[n] === null, l[0] === first,\n"
                   "  (() => { try { const a = [...l]; return a.length === n && a[0] === first } catch (e) { return e.message } })()])"),
              "[true,true,true,true,true,true,true]");
  }
  // A delete at the length, or below 0, of the lists that delete: nothing goes.
  const struct {
    const char* Name;
    const char* List;
    const char* Delete;
  } deletes[] = {
      {"a selected list, by its member", "Order.query().select()", "l.delete(l.length); l.delete(-1);"},
      {"a selected list, by index", "Order.query().select()", "delete l[l.length]; delete l[l.length + 5];"},
      {"a record's notes, by index", "order.notes", "delete l[l.length];"},
  };
  for (const auto& d : deletes) {
    SCOPED_TRACE(d.Name);
    EXPECT_EQ(Eval(std::string("const l = ") + d.List + ", before = [...Array(l.length).keys()].map((i) => l[i]);\n" +
                   d.Delete + "\nJSON.stringify([l.length === before.length, before.every((r, i) => l[i] === r)])"),
              "[true,true]");
  }
  EXPECT_EQ(Eval("String(Order.query().select().length)"), "3") << "the node's orders stay";
  Eval("globalThis.order = undefined; globalThis.logs = undefined; ''");
}

// A detail list of an order read from the node: append and push take the record and, in developer
// mode, warn once each with the script's frames; a line inserted at 0 is the list's, so the order's
// save stores it on the node; the sorts and reverse give the list itself.
TEST_F(ScriptRecordListsNode, ADetailListTakesRecordsAndTheSortsGiveTheListItself) {
  fDeveloperLogIn = true;
  TSession& session = Script(true);
  ASSERT_TRUE(session.IsDeveloperMode());
  fReports.clear();
  EXPECT_EQ(Eval("const o = Order.query().select().find((r) => r.title === 'b'), d = o.__getD(0);\n"
                 "const before = d.length, a = new Line(), p = new Line();\n"
                 "const appended = d.append(a) === a;\n"
                 "d.push(p);\n"
                 "JSON.stringify([d.masterRecord === o, before, appended, d.length, d[before] === a,\n"
                 "  d[before + 1] === p])"),
            "[true,1,true,3,true,true]");
  int32_t warnings = 0;
  for (const TReport& r : fReports) {
    if (r.Text != kDetailWarning) continue;
    ++warnings;
    EXPECT_EQ(r.Kind, 1);
    EXPECT_GE(r.Frames, 1);
    EXPECT_LE(r.Frames, 5);
  }
  EXPECT_EQ(warnings, 2) << "one for append, one for push";
  // From deep in the script's calls the warning carries the five innermost frames.
  fReports.clear();
  EXPECT_EQ(Eval("const d = Order.query().select().find((r) => r.title === 'b').__getD(0);\n"
                 "const deep = (n) => n ? deep(n - 1) : d.append(new Line());\n"
                 "String(deep(8) instanceof Line)"),
            "true");
  ASSERT_EQ(fReports.size(), 1u);
  EXPECT_EQ(fReports[0].Text, kDetailWarning);
  EXPECT_EQ(fReports[0].Frames, 5);

  // A plain list is no detail list: its append warns of nothing.
  fReports.clear();
  EXPECT_EQ(Eval("const l = Order.query().select(), r = new Order();\n"
                 "String(l.append(r) === r && l.length === 4)"),
            "true");
  EXPECT_TRUE(fReports.empty()) << fReports.front().Text;

  // Only the list's owner saves the line: the order's save does (insert, as append, leaves the
  // master key to the script).
  EXPECT_EQ(Eval("globalThis.o = Order.query().select().find((r) => r.title === 'c'); const d = o.__getD(0);\n"
                 "globalThis.line = new Line(); line.title = 'c0';\n"
                 "const inserted = d.insert(0, line) === line;\n"
                 "JSON.stringify([inserted, d[0] === line, d.length, line.isNew])"),
            "[true,true,2,true]");
  EXPECT_EQ(LinesOnTheNode(), "a1,b1,c1");
  EXPECT_EQ(Eval("o.title = 'c changed'; o.save(); JSON.stringify([o.isNew, line.isNew, line.isModified])"),
            "[false,false,false]");
  EXPECT_EQ(LinesOnTheNode(), "a1,b1,c0,c1");
  Eval("globalThis.o = undefined; globalThis.line = undefined; ''");

  EXPECT_EQ(Eval("const l = Order.query().select(), t = (r) => r.getField('TITLE').value;\n"
                 "const sorted = l.sort((x, y) => t(x) < t(y) ? -1 : t(x) > t(y) ? 1 : 0);\n"
                 "const up = [...Array(l.length).keys()].map((i) => t(l[i])).join();\n"
                 "const reversed = l.reverse();\n"
                 "const down = [...Array(l.length).keys()].map((i) => t(l[i])).join();\n"
                 "const topological = l.topologicalSort((r) => t(r) === 'a' ? [l[0]] : []);\n"
                 "JSON.stringify([sorted === l, up, reversed === l, down, topological === l, t(l[l.length - 1])])"),
            "[true,\"a,b,c changed\",true,\"c changed,b,a\",true,\"a\"]");
}

// A record array of records read from the node: its slots, a record held twice removed from both,
// a write at the length appending and none further out, deletes outside doing nothing; the array
// keeps its records when the list they came from is gone.
TEST_F(ScriptRecordListsNode, ARecordArrayHoldsTheNodesRecordsAndNothingOutsideItsSlots) {
  Script();
  EXPECT_EQ(Eval("const empty = new __record_array(3);\n"
                 "globalThis.arr = new __record_array(0);\n"
                 "{ const l = Order.query().select(); arr.append(l[0]); arr.append(l[1]); arr.append(l[0]);\n"
                 "  globalThis.first = l[0]; globalThis.third = l[2]; }\n"
                 "const sizes = [empty.length, empty[0], empty[2], new __record_array(0).length,\n"
                 "  new __record_array(-2).length];\n"
                 "arr.remove(first);\n"
                 "const afterRemove = arr.length;\n"
                 "arr[arr.length] = third;\n"
                 "arr[arr.length + 1] = first; arr[1000000] = first;\n"
                 "arr.delete(arr.length); arr.delete(-1); delete arr[7];\n"
                 "JSON.stringify([...sizes, afterRemove, arr.length, arr[1] === third, arr[2] ?? 'none',\n"
                 "  arr[1000000] ?? 'none'])"),
            "[3,null,null,0,0,1,2,true,\"none\",\"none\"]");
  EXPECT_EQ(Eval("JSON.stringify([...arr].map((r) => r.getField('TITLE').value))"), "[\"c\",\"a\"]")
      << "the node's records, in the order they were appended";
  Eval("globalThis.first = undefined; globalThis.third = undefined; globalThis.arr = undefined; ''");
}

// A result set of the node the test's member hands over: its rows by index, each row's values by
// index and by name in any case; an unknown name, a column or a row outside the set read undefined
// and write nothing, so the set the node gave keeps its size and its other values.
TEST_F(ScriptRecordListsNode, AResultSetsRowsReadAndWriteOnlyInsideTheSet) {
  Script();
  Eval("globalThis.set = resultSet('SELECT TITLE, QTY FROM " + fOrderName + " ORDER BY TITLE'); ''");
  ASSERT_EQ(fSets.size(), 1u);
  auto* data = dynamic_cast<TData*>(fSets[0].get());
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->GetRecordsCount(), 3);
  const struct {
    const char* Name;
    const char* Code;
    const char* Expected;
  } cases[] = {
      {"the set and its rows", "JSON.stringify([set instanceof __record_data, set.length, set[0] instanceof "
                               "__record_row, set[0].length])",
       "[true,3,true,2]"},
      {"values by index and by name in any case", "JSON.stringify([set[0][0], set[1].TITLE, set[2].title, "
                                                  "set[2].Title, Number(set[0].qty), Number(set[1][1])])",
       "[\"a\",\"b\",\"c\",\"c\",1,2]"},
      // The same row object written and read: a write that is no column leaves nothing behind.
      {"an unknown name", "const r = set[0]; r.nothing = 'x'; JSON.stringify([r.nothing === undefined, "
                          "set[0].nothing === undefined, r.length, Object.keys(r).includes('nothing')])",
       "[true,true,2,false]"},
      {"a column outside", "const r = set[0]; r[2] = 'x'; r[99] = 'y'; JSON.stringify([r[2] === undefined, "
                           "r[99] === undefined, set[0][2] === undefined, r.length])",
       "[true,true,true,2]"},
      {"a row outside", "const r = set[set.length]; r[0] = 'x'; r.TITLE = 'y'; set[1000][1] = 5; "
                        "JSON.stringify([r[0] === undefined, r.title === undefined, set[1000][1] === undefined, "
                        "set.length])",
       "[true,true,true,3]"},
      {"iterated", "JSON.stringify([...set].map((row) => [...row].map(String)))",
       "[[\"a\",\"1\"],[\"b\",\"2\"],[\"c\",\"3\"]]"},
      {"a write inside", "set[1].title = 'changed'; set[2][1] = 30; JSON.stringify([set[1][0], Number(set[2].QTY)])",
       "[\"changed\",30]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Eval(c.Code), c.Expected);
  }
  EXPECT_EQ(data->GetRecordsCount(), 3);
  EXPECT_EQ(data->GetFieldsCount(), 2);
  const std::string values[3][2] = {{"a", "1"}, {"changed", "2"}, {"c", "30"}};
  for (int32_t row = 0; row < 3; ++row)
    for (int32_t column = 0; column < 2; ++column)
      EXPECT_EQ(std::string(Trim(V2Str(data->GetValue(row, column)))), values[row][column]) << row << "," << column;
  Eval("globalThis.set = undefined; ''");
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) {
  return kestrova::test::ClientNodeMain(argc, argv, "ks_script_record_lists");
}
