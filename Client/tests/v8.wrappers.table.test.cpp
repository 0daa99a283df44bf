// v8.wrappers.table.test.cpp - the script API's registration as the engine holds it after the
// session's JSExportClasses on a real engine (the registry itself, not the table): the classes in
// class-list order, each chain opened by its constructor, no member twice on one class, the
// counts of the families that landed (and the marks of those that have not), the global
// functions in order, the constants; resolution of native objects to their templates and its
// caches over a context made again; and a failing row of a test-only table, which leaves the
// classes unexported.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Query.Model.h"
#include "Common.JS.h"
#include "ScriptAPITestSupport.h"
#include "v8.Engine.h"
#include "v8.FunctionTemplate.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova::test {
namespace {

//! The counts of the chain the engine holds for one class.
TScriptMemberCounts Held(const TClassTemplate<>& t) {
  TScriptMemberCounts counts{};
  counts.Functions = t._functions.GetCount();
  counts.StaticFunctions = t._static_functions.GetCount();
  counts.Properties = t._properties.GetCount();
  counts.StaticProperties = t._static_properties.GetCount();
  counts.Indexed = t._indexed_properties.GetCount() > 0 ? 1 : 0;
  counts.Named = t._named_properties.GetCount() > 0 ? 1 : 0;
  return counts;
}

//! The counts of the table's row that the registry shows (constants and type defines are not
//! members of it).
TScriptMemberCounts Shown(TScriptMemberCounts counts) {
  counts.Constants = counts.TypeDefine = counts.TypeDefines = 0;
  return counts;
}

template <class List>
std::vector<std::string> Twice(const List& members) {
  std::set<std::string> seen;
  std::vector<std::string> twice;
  for (const auto* member : members)
    if (!seen.insert(member->_name).second) twice.push_back(member->_name);
  return twice;
}

bool Pending(const TScriptTable& table, const std::string& family) {
  for (const TScriptFamily& f : table.Families)
    if (family == f.Name) return f.CountsPending;
  ADD_FAILURE() << "no family " << family;
  return false;
}

using ScriptTableTest = ScriptAPITest;

TEST_F(ScriptTableTest, TheEngineHoldsTheClassesInOrderWithTheirChainsAndTheLandedFamiliesCounts) {
  Start();
  const Tv8Engine* engine = GetJSEngine(*fSession);
  const TScriptTable& table = ScriptTable();
  ASSERT_EQ(table.Classes.size(), 79u);
  // The registration's classes come first; the prelude's derived classes follow them.
  ASSERT_GE(engine->_classes.GetCount(), 79);
  EXPECT_TRUE(engine->_templates_added_to_globals);
  std::set<std::string> matchedFamilies, unmatchedFamilies;
  int32_t i = 0;
  for (const TClassTemplate<>* held : engine->_classes) {
    if (i == 79) break;
    const TClassTemplate<>& t = *held;
    const TScriptClassRow& row = table.Classes[static_cast<size_t>(i)];
    SCOPED_TRACE(row.Name);
    EXPECT_EQ(row.Position, i + 1);
    EXPECT_EQ(t._name, row.Name);
    EXPECT_NE(t._constructor, nullptr) << "a chain without its constructor";
    for (const auto& twice : {Twice(t._functions), Twice(t._static_functions), Twice(t._properties),
                              Twice(t._static_properties)})
      EXPECT_TRUE(twice.empty()) << "registered twice: " << twice.front();
    const bool matches = Held(t) == Shown(row.Counts);
    (matches ? matchedFamilies : unmatchedFamilies).insert(row.Family);
    if (!Pending(table, row.Family)) {
      EXPECT_TRUE(matches) << "counts of a landed family differ";
      EXPECT_TRUE(t._impl_name.ends_with(row.Native)) << t._impl_name;
    }
    ++i;
  }
  // A family still marked pending whose classes all match has landed: its mark must go.
  for (const TScriptFamily& family : table.Families) {
    if (family.CountsPending) {
      EXPECT_TRUE(unmatchedFamilies.count(family.Name)) << family.Name << " is still marked";
    }
  }

  const std::vector<std::string> globals = {"sendMessage",   "executeSQL",     "executeSQLProcedure", "restartServer",
                                            "endSession",    "runAppOnServer", "schedulerCheck"};
  // The host adds functions of its own; the table's are these, once each, in this order.
  std::vector<std::string> held;
  for (const auto* f : engine->_functions)
    if (std::find(globals.begin(), globals.end(), f->_name) != globals.end()) held.push_back(f->_name);
  EXPECT_EQ(held, globals);
}

// Scripts see every class as a global, in the order of the class list, and the global functions
// that are not built yet say so.
TEST_F(ScriptTableTest, ScriptsSeeEveryClassAndTheGlobalFunctions) {
  Start();
  std::string names;
  for (const TScriptClassRow& row : ScriptTable().Classes) names += std::string(names.empty() ? "" : ",") + row.Name;
  EXPECT_EQ(Eval("const names = '" + names + "'.split(',');\n"
                 "names.filter(n => typeof globalThis[n] !== 'function').join(',') || 'all'"),
            "all");
  const struct {
    const char* Call;
    const char* Expected;
  } cases[] = {
      {"sendMessage('a', 'b', 'c')", "The global function sendMessage is not built yet."},
      {"restartServer()", "The global function restartServer is not built yet."},
      {"endSession(7)", "The global function endSession is not built yet."},
      {"runAppOnServer('a', 'b', 'c', true)", "The global function runAppOnServer is not built yet."},
      {"schedulerCheck()", "The global function schedulerCheck is not built yet."},
      {"new Note()", "The script class Note is not built yet."},
      {"new Kestrova()", "Cannot create instance of Kestrova class. Use its static members instead."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Call);
    EXPECT_EQ(Eval(std::string("try { ") + c.Call + "; 'returned' } catch (e) { e.message }"), c.Expected);
  }
}

// The constants are plain values, there before the members of their classes.
TEST_F(ScriptTableTest, TheSeparatorConstantsHoldTheirPlatformValues) {
  Start();
  EXPECT_EQ(Eval("[__path.delimiter, __path.separator, DocumentFile.folderSeparator].join(' ')"), ": / /");
}

// The six collection classes carry the array methods of their element class as declaration
// lines in every mode (this session is not in developer mode).
TEST_F(ScriptTableTest, TheCollectionClassesDeclareTheArrayMethodsOfTheirElementsInEveryMode) {
  Start();
  ASSERT_FALSE(fSession->IsDeveloperMode());
  const Tv8Engine* engine = GetJSEngine(*fSession);
  const struct {
    const char* Collection;
    const char* Element;
    std::vector<std::string> Omitted;
  } cases[] = {
      {"Storages", "Storage", {"findRecursive", "forEachRecursive"}},
      {"__records", "__record", {"findRecursive", "forEachRecursive"}},
      {"__grantees", "__grantee", {"add", "findRecursive", "forEachRecursive"}},
      {"Attributes", "Attribute", {}},
      {"DocumentFiles", "DocumentFile", {"add"}},
      {"__apps", "App", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Collection);
    const TClassTemplate<>* t = engine->GetClass(c.Collection);
    ASSERT_NE(t, nullptr);
    const std::vector<std::string> expected = JSGenerate_ClassArrayManipulationMethodsTypeDefines(c.Element, c.Omitted);
    ASSERT_FALSE(expected.empty());
    std::vector<std::string> held;
    for (int i = 0; i < t->_additiona_type_defines.Count(); ++i) held.push_back(t->_additiona_type_defines[i]);
    EXPECT_EQ(held, expected);
  }
}

// Resolution by the kind of the native object: records and lists of a data class by its script
// name (the list's with "s"), kept until the context ends; a record whose class has no script
// class raises naming it, and looks up again next time; the fixed kinds raise once when their
// class is missing and then answer nothing until the context ends; any other object is left to
// the engine's lookup by native class.
TEST_F(ScriptTableTest, ResolutionPicksTheTemplateOfTheObjectsKind) {
  Class("SYS$MEMO", "Memo");
  TRef<TFakeDataClass> unscripted = Class("SYS$BARE", "Bare");
  Start();
  TSessionScriptHost& host = ScriptHostOf(*fSession);
  Tv8Context* context = GetJSContext(*fSession);
  Tv8Engine* engine = GetJSEngine(*fSession);
  const TRef<IDataClass> memo = fClasses->GetByName("SYS$MEMO");
  ASSERT_TRUE(memo);
  const TRef<TDataRecord> record(::kestrova::New<TDataRecord>(fSession.get(), memo, nullptr));
  const TRef<TDataRecords> list(::kestrova::New<TDataRecords>(fSession.get(), memo, false));
  TClassTemplate<>* recordTemplate = host.ResolveObjectsJsClassTemplate(context, record.get());
  ASSERT_NE(recordTemplate, nullptr);
  EXPECT_EQ(recordTemplate->_name, "Memo");
  EXPECT_EQ(host.ResolveObjectsJsClassTemplate(context, record.get()), recordTemplate);
  TClassTemplate<>* listTemplate = host.ResolveObjectsJsClassTemplate(context, list.get());
  ASSERT_NE(listTemplate, nullptr);
  EXPECT_EQ(listTemplate->_name, "Memos");

  // Without the script class: the record's text each time.
  engine->RemoveClass("Bare");
  const TRef<TDataRecord> bare(::kestrova::New<TDataRecord>(fSession.get(), TRef<IDataClass>(unscripted.get()), nullptr));
  for (int round = 0; round < 2; ++round) {
    try {
      host.ResolveObjectsJsClassTemplate(context, bare.get());
      ADD_FAILURE() << "resolved without a script class";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("DataRecord v8 Class template for data class Bare is not found!"))
          << e.what();
    }
  }

  // "__Query" missing: its text once, then nothing (the plain class) until the context ends.
  engine->RemoveClass("__Query");
  const TRef<TQuery> query = MakeRef<TQuery>();
  try {
    host.ResolveObjectsJsClassTemplate(context, query.get());
    ADD_FAILURE() << "resolved without __Query";
  } catch (const std::exception& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("__Query v8 Class template is not found!")) << e.what();
  }
  EXPECT_EQ(host.ResolveObjectsJsClassTemplate(context, query.get()), nullptr);

  // Objects of no row.
  const TRef<TDataClassJS> descriptor = MakeRef<TDataClassJS>();
  EXPECT_EQ(host.ResolveObjectsJsClassTemplate(context, descriptor.get()), nullptr);
}

// The caches go with the context: a context made again finds the classes of the new one.
TEST_F(ScriptTableTest, AContextMadeAgainResolvesToItsOwnClasses) {
  Class("SYS$MEMO", "Memo");
  Start();
  TSessionScriptHost& host = ScriptHostOf(*fSession);
  const TRef<IDataClass> memo = fClasses->GetByName("SYS$MEMO");
  const TRef<TDataRecord> record(::kestrova::New<TDataRecord>(fSession.get(), memo, nullptr));
  TClassTemplate<>* first = host.ResolveObjectsJsClassTemplate(GetJSContext(*fSession), record.get());
  ASSERT_NE(first, nullptr);
  fSession->JSContextCreate(false);
  TClassTemplate<>* second = host.ResolveObjectsJsClassTemplate(GetJSContext(*fSession), record.get());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second, GetJSEngine(*fSession)->GetClass("Memo"));
  EXPECT_NE(second, first);
}

// Test-only rows that fail to register.
void Refusing(TClassTemplate<void>*, const TScriptMemberRow&) { throw Exception("the row refuses"); }
void Opening(TClassTemplate<void>* t, const TScriptMemberRow&) {
  As<TNotBuiltJS>(t)->New<>([](Tv8Context*, const std::string&, void*) -> TNotBuiltJS* { return nullptr; });
}
const TScriptClassRow kOneClass[] = {{1, 1, "Probe", "TNotBuiltJS", "", "probe", {}, &AddScriptClass<TNotBuiltJS>}};

TEST_F(ScriptTableTest, AFailingRowEndsTheWalkWithItsErrorAndLeavesTheClassesUnexported) {
  const struct {
    const char* Case;
    std::vector<TScriptMemberRow> Rows;
    const char* Message;
  } cases[] = {
      {"a binding that raises", {{"Probe", TScriptMemberKind::Constructor, "", "", false, &Refusing}}, "the row refuses"},
      {"a member before the constructor",
       {{"Probe", TScriptMemberKind::Function, "f", "", false, &Opening}},
       "The chain of the script class Probe does not begin with its constructor"},
      {"two constructors",
       {{"Probe", TScriptMemberKind::Constructor, "", "", false, &Opening},
        {"Probe", TScriptMemberKind::Constructor, "", "", false, &Opening}},
       "The chain of the script class Probe has a second constructor"},
      {"no rows", {}, "The script class Probe has no constructor row"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Case);
    static std::vector<TScriptMemberRow> rows;
    rows = c.Rows;
    const TScriptFamily families[] = {{"probe", [] { return std::span<const TScriptMemberRow>(rows); }, true}};
    const TScriptTable table{kOneClass, families, {}, 0};
    Tv8Engine engine(nullptr, nullptr, nullptr);
    try {
      RegisterScriptTable(&engine, table);
      ADD_FAILURE() << "the walk did not fail";
    } catch (const std::exception& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.Message)) << e.what();
    }
    EXPECT_FALSE(engine._templates_added_to_globals);
    EXPECT_EQ(engine._classes.GetCount(), 1);
  }
}

}  // namespace
}  // namespace kestrova::test
