// v8.wrappers.table.test.cpp - the script API's registration as the engine holds it after the
// session's JSExportClasses on a real engine (the registry itself, not the table): the classes in
// class-list order, each chain opened by its constructor, no member twice on one class, the
// counts of the families that landed (and the marks of those that have not), the totals of the
// whole registration, the global functions in order, the constants; resolution of native objects to their templates and its
// caches over a context made again; and a failing row of a test-only table, which leaves the
// classes unexported.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Session.ScriptHost.h"
#include "Common.Query.Model.h"
#include "Common.JS.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Utils.Files.h"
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

//! The classes in the order of their chains.
const std::vector<std::string> kChainOrder = {
    "Kestrova", "Session", "SessionContext", "OS", "__path", "__file", "Zip", "Environment", "LocalStorage",
    "SessionStorage", "ServerStorage", "Management", "Storages", "Generator", "Generators", "Storage",
    "DataStorage", "FileStorage", "Timer", "Library", "LibraryMethod", "Note", "Notes", "__record_field",
    "__record_row", "__record_data", "__record", "__records", "__record_array", "__log", "__logs", "__grantee",
    "__grantees", "AttributeValue", "DesignPropertyValue", "AttributeValues", "Attribute", "AttributePanel",
    "AttributeHorizontalSplit", "AttributeSheet", "AttributeSpace", "AttributeButton", "AttributeImage",
    "AttributeCommand", "Attributes", "DocumentFile", "DocumentFiles", "__class", "__field", "TransactionScope",
    "__query", "Parameter", "QueryParameter", "Sorting", "Grouping", "Summary", "Filter", "__app", "__apps",
    "Command", "AppArguments", "ObjectLocalization", "UI", "UISession", "UINavigation", "UINavigationNode",
    "UINavigationNodes", "UIMainView", "UIToolbar", "UIMainMenu", "UIMessages", "UIStatus", "Margins", "Font",
    "FontStyle", "View", "TopmostView", "Right", "__recordRight"};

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

// The totals of the whole registration, summed over the class rows and over what the engine holds
// after it: the type lines of a class are its TypeDefine calls plus, on the six collections, the
// array-method lines of their one TypeDefines call; the constants are the read-only plain values
// on the classes. No family is left marked as not landed.
TEST_F(ScriptTableTest, TheTotalsOfTheWholeRegistrationHold) {
  Start();
  const Tv8Engine* engine = GetJSEngine(*fSession);
  const TScriptTable& table = ScriptTable();
  for (const TScriptFamily& family : table.Families) EXPECT_FALSE(family.CountsPending) << family.Name;
  const std::map<std::string, std::pair<std::string, std::vector<std::string>>> collections = {
      {"Storages", {"Storage", {"findRecursive", "forEachRecursive"}}},
      {"__records", {"__record", {"findRecursive", "forEachRecursive"}}},
      {"__grantees", {"__grantee", {"add", "findRecursive", "forEachRecursive"}}},
      {"Attributes", {"Attribute", {}}},
      {"DocumentFiles", {"DocumentFile", {"add"}}},
      {"__apps", {"App", {}}}};
  struct TTotals {
    int32_t Constructors = 0, Bases = 0;
    TScriptMemberCounts Counts{};
    void Add(const TScriptMemberCounts& c) {
      Counts.Functions += c.Functions;
      Counts.StaticFunctions += c.StaticFunctions;
      Counts.Properties += c.Properties;
      Counts.StaticProperties += c.StaticProperties;
      Counts.Indexed += c.Indexed;
      Counts.Named += c.Named;
      Counts.Constants += c.Constants;
      Counts.TypeDefine += c.TypeDefine;
      Counts.TypeDefines += c.TypeDefines;
    }
  } rows, held;
  for (const TScriptClassRow& row : table.Classes) {
    SCOPED_TRACE(row.Name);
    ++rows.Constructors;
    rows.Bases += *row.Base ? 1 : 0;
    rows.Add(row.Counts);
    const TClassTemplate<>* t = engine->GetClass(row.Name);
    ASSERT_NE(t, nullptr);
    held.Constructors += t->_constructor ? 1 : 0;
    held.Bases += t->_class_data._base ? 1 : 0;
    TScriptMemberCounts counts = Held(*t);
    counts.TypeDefine = t->_additiona_type_defines.Count();
    if (const auto c = collections.find(row.Name); c != collections.end()) {
      counts.TypeDefine -= static_cast<int32_t>(
          JSGenerate_ClassArrayManipulationMethodsTypeDefines(c->second.first, c->second.second).size());
      counts.TypeDefines = 1;
    }
    counts.Constants = std::stoi(Eval("Object.entries(Object.getOwnPropertyDescriptors(" + std::string(row.Name) +
                                      ")).filter(([n, d]) => !['length', 'name', 'prototype', 'arguments', "
                                      "'caller'].includes(n) && !d.writable && !d.get && "
                                      "typeof d.value !== 'function').length.toString()"));
    held.Add(counts);
  }
  const TScriptMemberCounts expected{267, 68, 381, 76, 14, 5, 3, 35, 6};
  for (const TTotals* totals : {&rows, &held}) {
    SCOPED_TRACE(totals == &rows ? "the class rows" : "the engine");
    EXPECT_EQ(totals->Constructors, 79);
    EXPECT_EQ(totals->Bases, 14);
    const TScriptMemberCounts& c = totals->Counts;
    EXPECT_EQ(c.Functions, expected.Functions);
    EXPECT_EQ(c.StaticFunctions, expected.StaticFunctions);
    EXPECT_EQ(c.Properties, expected.Properties);
    EXPECT_EQ(c.StaticProperties, expected.StaticProperties);
    EXPECT_EQ(c.Indexed, expected.Indexed);
    EXPECT_EQ(c.Named, expected.Named);
    EXPECT_EQ(c.Constants, expected.Constants);
    EXPECT_EQ(c.TypeDefine, expected.TypeDefine);
    EXPECT_EQ(c.TypeDefines, expected.TypeDefines);
  }
  EXPECT_EQ(table.Globals.size(), 7u);
}

// The chains in member-registration order: each class's constructor opens its chain, so the
// order of the classes' ids, which the engine gives out at New, is the order of their chains.
TEST_F(ScriptTableTest, TheChainsAreRegisteredInMemberRegistrationOrder) {
  Start();
  const Tv8Engine* engine = GetJSEngine(*fSession);
  const std::vector<std::string>& chains = kChainOrder;
  ASSERT_EQ(chains.size(), 79u);
  std::vector<std::pair<int32_t, std::string>> opened;
  int32_t i = 0;
  for (const TClassTemplate<>* held : engine->_classes) {
    if (i++ == 79) break;
    ASSERT_NE(held->_constructor, nullptr) << held->_name;
    opened.emplace_back(held->_class_data._id, held->_name);
  }
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> order;
  for (const auto& [id, name] : opened) order.push_back(name);
  EXPECT_EQ(order, chains);
}

//! What the engine held when each global function was registered: the classes whose chains had
//! begun, and the functions of TransactionScope.
struct TGlobalsSeen {
  std::vector<std::string> Names;
  std::vector<std::vector<std::string>> Opened;
  std::vector<int32_t> ScopeFunctions;
} gGlobalsSeen;

//! Notes the engine's registry, then registers the table's global function of that name.
void ObservedGlobal(Tv8Engine* engine, const TScriptGlobalRow& row) {
  std::vector<std::pair<int32_t, std::string>> opened;
  for (const TClassTemplate<>* t : engine->_classes)
    if (t->_constructor) opened.emplace_back(t->_class_data._id, t->_name);
  std::sort(opened.begin(), opened.end());
  std::vector<std::string> names;
  for (const auto& [id, name] : opened) names.push_back(name);
  gGlobalsSeen.Names.push_back(row.Name);
  gGlobalsSeen.Opened.push_back(names);
  gGlobalsSeen.ScopeFunctions.push_back(engine->GetClass("TransactionScope")->_functions.GetCount());
  for (const TScriptGlobalRow& global : ScriptTable().Globals)
    if (std::string_view(global.Name) == row.Name) global.Bind(engine, global);
}

// The global functions are registered between the chains of TransactionScope (the 50th) and
// __query: each finds the 50 chains before it begun, TransactionScope's whole, and no other.
TEST_F(ScriptTableTest, TheGlobalFunctionsComeBetweenTheChainsOfTransactionScopeAndQuery) {
  const TScriptTable& real = ScriptTable();
  std::vector<TScriptGlobalRow> observed;
  for (const TScriptGlobalRow& global : real.Globals) observed.push_back({global.Name, &ObservedGlobal});
  const TScriptTable table{real.Classes, real.Families, observed, real.GlobalsAfterChain};
  gGlobalsSeen = {};
  Tv8Engine engine(nullptr, nullptr, nullptr);
  RegisterScriptTable(&engine, table);
  const std::vector<std::string> globals = {"sendMessage",   "executeSQL",     "executeSQLProcedure", "restartServer",
                                            "endSession",    "runAppOnServer", "schedulerCheck"};
  EXPECT_EQ(gGlobalsSeen.Names, globals);
  const std::vector<std::string> before(kChainOrder.begin(), kChainOrder.begin() + 50);
  ASSERT_EQ(before.back(), "TransactionScope");
  for (size_t i = 0; i < gGlobalsSeen.Opened.size(); ++i) {
    SCOPED_TRACE(gGlobalsSeen.Names[i]);
    EXPECT_EQ(gGlobalsSeen.Opened[i], before);
    EXPECT_EQ(gGlobalsSeen.ScopeFunctions[i], 2);
  }
  std::vector<std::string> held;
  for (const auto* f : engine._functions) held.push_back(f->_name);
  EXPECT_EQ(held, globals);
  EXPECT_TRUE(engine._templates_added_to_globals);
}

// Every class's base link is its row's base: the 14 links of the class list, and no class linked
// that its row leaves without a base.
TEST_F(ScriptTableTest, TheBaseLinksAreThoseOfTheClassRows) {
  Start();
  const Tv8Engine* engine = GetJSEngine(*fSession);
  const TScriptTable& table = ScriptTable();
  std::vector<std::string> linked;
  for (const TScriptClassRow& row : table.Classes) {
    SCOPED_TRACE(row.Name);
    const TClassTemplate<>* held = engine->GetClass(row.Name);
    ASSERT_NE(held, nullptr);
    const std::string base = held->_class_data._base ? Utf16ToUtf8(held->_class_data._base->_name) : std::string();
    EXPECT_EQ(base, row.Base);
    if (!base.empty()) linked.push_back(std::string(row.Name) + ":" + base);
  }
  EXPECT_EQ(linked, (std::vector<std::string>{"__grantee:__record", "__grantees:__records", "__log:__record",
                                              "__logs:__records", "DesignPropertyValue:AttributeValue",
                                              "AttributePanel:Attribute", "AttributeHorizontalSplit:Attribute",
                                              "AttributeSheet:Attribute", "AttributeSpace:Attribute",
                                              "AttributeButton:Attribute", "AttributeImage:Attribute",
                                              "__app:__record", "__apps:__records", "TopmostView:View"}));
}

// Scripts see the links: the members of the base reach an object of the derived class, and
// instanceof answers along the chain of the prototypes.
TEST_F(ScriptTableTest, ScriptsSeeTheDerivedClassesAsTheirBases) {
  Start();
  EXPECT_EQ(Eval("[__grantee, __grantees, __log, __logs, TopmostView, AttributeImage]"
                 ".map(c => Object.getPrototypeOf(c.prototype).constructor.name).join()"),
            "__record,__records,__record,__records,View,Attribute");
}

// The declaration texts of the members as they are stored, byte for byte (trailing blanks too):
// every member of the landed families, and the members of the other rows that the table binds
// one by one.
TEST_F(ScriptTableTest, TheMembersDeclarationTextsAreTheirOwn) {
  Start();
  const Tv8Engine* engine = GetJSEngine(*fSession);
  enum TKind { New, Function, StaticFunction, Property, StaticProperty };
  const struct {
    const char* Class;
    TKind Kind;
    const char* Name;
    const char* Text;
  } cases[] = {
      {"Kestrova", New, "", ""},
      {"Kestrova", StaticFunction, "downloadModule", ""},
      {"Kestrova", StaticFunction, "loadModule", ""},
      {"Kestrova", StaticFunction, "downloadDataClass", ""},
      {"Kestrova", StaticProperty, "rootDir", ""},
      {"Kestrova", StaticFunction, "logInfo", "static logInfo(text: any, clickHandler?: ()=>any): void"},
      {"Kestrova", StaticFunction, "logWarning", "static logWarning(text: any, clickHandler?: ()=>any): void"},
      {"Kestrova", StaticFunction, "logError", "static logError(text: any, clickHandler?: ()=>any): void"},
      {"Kestrova", StaticFunction, "openAI", "static openAI(model: string, messages: any[]): any"},
      {"Kestrova", StaticProperty, "jsHighPriority", ""},
      {"Kestrova", StaticProperty, "safeMode", ""},
      {"Session", New, "", "constructor( system: string, user: string, password: string )"},
      {"Session", Property, "isValid", "readonly isValid: boolean"},
      {"SessionContext", New, "", "constructor(session: Session)"},
      {"SessionContext", Function, "close", "close(): void"},
      {"__class", New, "", "constructor( dcDBName: string, dcJSname: string, dcAlias: string, parentClass?: __class  )"},
      {"TransactionScope", New, "", ""},
      {"__query", New, "", "interface __Query<Ts>"},
      {"TransactionScope", Function, "commit", "commit(): void"},
      {"TransactionScope", Function, "rollback", "rollback(): void"},
      {"Environment", StaticProperty, "isCommandMode", "static readonly isCommandMode: boolean"},
      {"Environment", StaticProperty, "isIDE", "static readonly isIDE: boolean"},
      {"Environment", StaticProperty, "isDeveloperMode", "static readonly isDeveloperMode: boolean"},
      // The member a declaration names is the registered one: tmpfile's text named getTmpFile.
      {"Environment", StaticFunction, "tmpfile", "static tmpfile( ext?: string | \".~tmp\" ): string"},
      {"Environment", StaticFunction, "getTmpFile", "static getTmpFile( ext?: string | \".~tmp\" ): string"},
      {"Environment", StaticFunction, "unlockRecord", ""},
      {"Environment", StaticProperty, "user", "static readonly user: __grantee"},
      {"Environment", StaticProperty, "languages", "static readonly languages: { code: string, name: string }[]"},
      {"Generator", New, "", ""},
      {"Generator", Function, "nextValue", "nextValue(): any"},
      {"Generator", Function, "reset", "reset(toValue: number): void"},
      {"Timer", New, "", "constructor( interval: number, callback: ()=>any )"},
      {"Timer", Function, "start", "start(): void"},
      {"Timer", Function, "stop", "stop(): void"},
      {"Timer", Function, "clear", "clear(): void"},
      // Declared by the names scripts reach them by, and the grantee lists by their script class.
      {"DataStorage", Property, "userName", "userName: string"},
      {"FileStorage", Property, "userName", "userName: string"},
      {"Management", StaticProperty, "users", "static readonly users: __grantees"},
      {"Management", StaticProperty, "groups", "static readonly groups: __grantees"},
      {"Generators", Function, "add", "add(): Generator"},
      {"ObjectLocalization", New, "", "constructor( obj: string ) "},
      {"ObjectLocalization", Function, "__", "__( textId: string ): string"},
      // A comment line, then the declaration after a lone carriage return.
      {"__record", Property, "isChanged", "/*isChanged => isNew or isModified*/\r  readonly isChanged: boolean"},
      // The file members whose texts the strict checker refused, mended, and the promise they hand back.
      {"DocumentFile", Function, "replace", "replace( filePath: string ): void"},
      {"DocumentFile", Function, "convert", "convert( toFormat: string, outputPath: string ): Promise<void>"},
      {"DocumentFile", Function, "signAsync", "signAsync( certificate: any ): Promise<void>"},
      // The applications and their lists, every member (the grantees typed as records name them).
      {"__app", New, "", ""},
      {"__app", Function, "newInstance", "newInstance(args: AppArguments): App"},
      {"__app", Function, "newInstanceAsync", "newInstanceAsync(args: AppArguments): Promise<App>"},
      {"__app", Property, "id", "readonly id: string"},
      {"__app", Property, "creator", "readonly creator: __grantee"},
      {"__app", Property, "createdOn", "readonly createdOn: Date"},
      {"__app", Property, "modifier", "readonly modifier: __grantee"},
      {"__app", Property, "modifiedOn", "readonly modifiedOn: Date"},
      {"__app", Property, "owner", "owner: __grantee"},
      {"__app", Property, "name", "name: string"},
      {"__app", Property, "className", "readonly className: string"},
      {"__app", Property, "label", "label: string"},
      {"__app", Property, "icon", "icon: string"},
      {"__app", Property, "base", "get base(): App"},
      {"__app", Property, "isSingleInstance", "isSingleInstance: boolean"},
      {"__app", Property, "children", "readonly children: Apps"},
      {"__app", Property, "path", "readonly path: string"},
      {"__app", Property, "views", "readonly views: View[]"},
      {"__app", StaticProperty, "__instances", ""},
      {"__app", StaticFunction, "__runOnServer", ""},
      {"__app", StaticFunction, "__runOnServerAsync", ""},
      {"__app", StaticFunction, "resetServerAppRunners", "resetServerAppRunners(): any"},
      {"__app", Function, "onServerMessage", ""},
      {"__app", Function, "onNotification", ""},
      {"__app", Function, "event", "event( name: string, handler: ()=>any ): any "},
      {"__app", Function, "activate", "activate( handler: (e: AppEvent)=> any ): any"},
      {"__app", Function, "close", "close( handler: (e: AppCloseEvent)=> any ): any"},
      {"__app", Function, "click", "click( handler: (e: AppMouseEvent)=> any ): any"},
      {"__app", Function, "dblClick", "dblClick( handler: (e: AppMouseEvent)=> any ): any"},
      {"__app", Function, "doubleClick", "doubleClick( handler: (e: AppMouseEvent)=> any ): any"},
      {"__app", Function, "contextMenu", "contextMenu( handler: (e: AppMouseEvent)=> any ): any"},
      {"__app", Function, "keyDown", "keyDown( handler: (e: AppKeyEvent)=> any ): any"},
      {"__app", Property, "localStorage", "readonly localStorage: LocalStorage"},
      {"__app", Property, "sessionStorage", "readonly sessionStorage: SessionStorage"},
      {"__apps", New, "", ""},
  };
  const std::set<std::string> whole = {"Kestrova", "Session", "SessionContext", "__app", "__apps"};
  std::map<std::string, int32_t> members;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Class) + "." + c.Name);
    const TClassTemplate<>* t = engine->GetClass(c.Class);
    ASSERT_NE(t, nullptr);
    const std::string* held = nullptr;
    const auto find = [&](const auto& list) {
      for (const auto* member : list)
        if (member->_name == c.Name) held = &member->_desc;
    };
    switch (c.Kind) {
      case New: held = &t->_constructor->_desc; break;
      case Function: find(t->_functions); break;
      case StaticFunction: find(t->_static_functions); break;
      case Property: find(t->_properties); break;
      case StaticProperty: find(t->_static_properties); break;
    }
    ASSERT_NE(held, nullptr) << "not registered";
    EXPECT_EQ(*held, c.Text);
    if (c.Kind != New) ++members[c.Class];
  }
  // No member of the landed classes is left out of the table above.
  for (const auto& [name, count] : members) {
    if (!whole.count(name)) continue;
    const TClassTemplate<>* t = engine->GetClass(name);
    EXPECT_EQ(t->_functions.GetCount() + t->_static_functions.GetCount() + t->_properties.GetCount() +
                  t->_static_properties.GetCount(),
              count)
        << name;
  }
}

// Environment's members are registered in the order of its member list, so that the types file
// declares them so: the static properties and, apart, the static functions.
TEST_F(ScriptTableTest, EnvironmentsMembersKeepTheirOrder) {
  Start();
  const TClassTemplate<>* t = GetJSEngine(*fSession)->GetClass("Environment");
  ASSERT_NE(t, nullptr);
  const auto names = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto* member : list) out.push_back(member->_name);
    return out;
  };
  EXPECT_EQ(names(t->_static_properties),
            (std::vector<std::string>{
                "host", "user", "password", "logintoken", "systemId", "systemName", "systemVersion", "exeName",
                "isIDE", "isCommandMode", "isDeveloperMode", "isDebuggerMode", "VSCode", "serverHasCommand",
                "language", "languages", "isLightTheme", "isDarkTheme", "isSystemTheme", "workspace", "rootDir",
                "rootAppDir", "rootClassDir", "scriptDir", "dir", "path", "scriptPath", "tmpdir", "tempDirectory",
                "picturesDirectory", "musicDirectory", "videosDirectory", "documentsDirectory", "downloadsDirectory",
                "loggedUsers", "lockedRecords", "certificates", "args", "serverStorage", "localStorage",
                "sessionStorage"}));
  EXPECT_EQ(names(t->_static_functions),
            (std::vector<std::string>{"tmpfile", "getTmpFile", "getTempFile", "unlockRecord"}));
}

// The six type lines of __app each follow, in its chain, the member whose other form they declare
// (the setter of base, the firing forms of activate and the mouse events, the promise of close),
// and the class holds them in that order; of its members only __runOnServerAsync answers a promise.
TEST_F(ScriptTableTest, TheApplicationsTypeLinesFollowTheirMembersAndOnlyItsAsynchronousRunIsAsync) {
  Start();
  using TLine = std::pair<std::string, std::string>;  // the line, the member before it
  const std::vector<TLine> expected = {{"set base(b: App | string)", "base"},  {"activate(): void", "activate"},
                                       {"close(): Promise<boolean>", "close"}, {"click(): void", "click"},
                                       {"dblClick(): void", "dblClick"},       {"doubleClick(): void", "doubleClick"}};
  std::vector<const TScriptMemberRow*> chain;
  for (const TScriptFamily& family : ScriptTable().Families)
    for (const TScriptMemberRow& row : family.Rows())
      if (std::string_view(row.Class) == "__app") chain.push_back(&row);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(chain.front()->Kind, TScriptMemberKind::Constructor);
  std::vector<TLine> lines;
  for (size_t i = 0; i < chain.size(); ++i) {
    if (chain[i]->Kind != TScriptMemberKind::TypeDefine) continue;
    lines.emplace_back(chain[i]->Declaration, i > 0 ? chain[i - 1]->Name : "");
  }
  EXPECT_EQ(lines, expected);

  const TClassTemplate<>* app = GetJSEngine(*fSession)->GetClass("__app");
  ASSERT_NE(app, nullptr);
  std::vector<std::string> held;
  for (int i = 0; i < app->_additiona_type_defines.Count(); ++i) held.push_back(app->_additiona_type_defines[i]);
  std::vector<std::string> texts;
  for (const TLine& line : expected) texts.push_back(line.first);
  EXPECT_EQ(held, texts);
  std::vector<std::string> async;
  for (const auto* f : app->_functions)
    if (f->_async) async.push_back(f->_name);
  for (const auto* f : app->_static_functions)
    if (f->_async) async.push_back(f->_name);
  EXPECT_EQ(async, std::vector<std::string>{"__runOnServerAsync"});
}

// Scripts see every class as a global, in the order of the class list, and the classes that are
// not built yet say so.
TEST_F(ScriptTableTest, ScriptsSeeEveryClassAndTheGlobalFunctions) {
  Start();
  std::string names;
  for (const TScriptClassRow& row : ScriptTable().Classes) names += std::string(names.empty() ? "" : ",") + row.Name;
  EXPECT_EQ(Eval("const names = '" + names + "'.split(',');\n"
                 "names.filter(n => typeof globalThis[n] !== 'function').join(',') || 'all'"),
            "all");
  struct TCase {
    std::string Call;
    std::string Expected;
  };
  std::vector<TCase> cases = {
      {"new Kestrova()", "Cannot create instance of Kestrova class. Use its static members instead."}};
  // Every class whose family has not landed it says so.
  for (const TScriptClassRow& row : ScriptTable().Classes)
    if (row.Add == &AddScriptClass<TNotBuiltJS>)
      cases.push_back({std::string("new ") + row.Name + "()", std::string("The script class ") + row.Name +
                                                                  " is not built yet."});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Call);
    EXPECT_EQ(Eval("try { " + c.Call + "; 'returned' } catch (e) { e.message }"), c.Expected);
  }
}

// Each global function is one request of the session with the script's arguments, and its answer
// or the node's refusal comes back to the script.
TEST_F(ScriptTableTest, TheGlobalFunctionsForwardTheirArgumentsToTheSession) {
  Start();
  using A = TFakeRecordingSession;
  const struct {
    const char* Call;
    const char* Operation;
    std::vector<std::string> Args;  //!< the recorded ones, "*" for one not compared
    const char* AppResult;
    const char* Expected;
  } cases[] = {
      {"sendMessage('hi')", "PostServerMessage", {A::Arg(int64_t(-1)), A::Arg(""), A::Arg(""), "*", A::Arg(false)},
       "", "undefined"},
      {"sendMessage('hi', 'anna', 'pc1')", "PostServerMessage",
       {A::Arg(int64_t(-1)), A::Arg("anna"), A::Arg("pc1"), "*", A::Arg(false)}, "", "undefined"},
      {"endSession(7)", "EndSession", {A::Arg(int64_t(7))}, "", "undefined"},
      {"endSession(2 ** 40)", "EndSession", {A::Arg(int64_t(1) << 40)}, "", "undefined"},
      {"runAppOnServer('id1', 'Test.App', '{\"a\":1}', true)", "AppRun",
       {A::Arg("id1"), A::Arg("Test.App"), A::Arg("{\"a\":1}"), A::Arg(""), A::Arg(true)}, "done", "done"},
      {"runAppOnServer('', 'Test.App', '', false)", "AppRun",
       {A::Arg(""), A::Arg("Test.App"), A::Arg(""), A::Arg(""), A::Arg(false)}, "", ""},
      {"restartServer()", "ServerRestart", {}, "", "undefined"},
      {"schedulerCheck()", "SchedulerRecheck", {}, "", "undefined"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Call);
    fReading->Calls.clear();
    fReading->OutAppResult = c.AppResult;
    EXPECT_EQ(Eval(std::string("String(") + c.Call + ")"), c.Expected);
    ASSERT_EQ(fReading->CountOf(c.Operation), 1);
    const std::vector<std::string> args = fReading->LastOf(c.Operation).Args;
    ASSERT_EQ(args.size(), c.Args.size());
    for (size_t i = 0; i < args.size(); ++i)
      if (c.Args[i] != "*") {
        EXPECT_EQ(args[i], c.Args[i]) << i;
      }
  }
  // A refusal of the session reaches the script as its message.
  fReading->Failures["ServerRestart"] = std::make_exception_ptr(Exception("refused by the node"));
  EXPECT_EQ(Eval("try { restartServer(); 'returned' } catch (e) { e.message }"), "refused by the node");
}

// The constants are plain values, there before the members of their classes.
TEST_F(ScriptTableTest, TheSeparatorConstantsHoldTheirPlatformValues) {
  Start();
  EXPECT_EQ(Eval("[__path.delimiter, __path.separator, DocumentFile.folderSeparator].join(' ')"), ": / /");
  // The document files' separator is declared by its one type line, and assigning it changes nothing.
  const TClassTemplate<>* file = GetJSEngine(*fSession)->GetClass("DocumentFile");
  ASSERT_NE(file, nullptr);
  std::vector<std::string> lines;
  for (int i = 0; i < file->_additiona_type_defines.Count(); ++i) lines.push_back(file->_additiona_type_defines[i]);
  EXPECT_EQ(lines, std::vector<std::string>{"static readonly folderSeparator: string"});
  EXPECT_EQ(Eval("try { DocumentFile.folderSeparator = '\\\\'; } catch (e) {} DocumentFile.folderSeparator"), "/");
}

// Outside developer mode nothing of the developer declarations is written.
TEST_F(ScriptTableTest, OutsideDeveloperModeNoTypesFileIsWritten) {
  Start();
  ASSERT_FALSE(fSession->IsDeveloperMode());
  EXPECT_FALSE(std::filesystem::exists(fSession->CacheRootDir() + "@types/kestrova/types.d.ts"));
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// In developer mode an engine made without a context leaves the registration's part alone: after
// the two reference lines the developer declarations (the base declarations first, each once, and
// the interfaces after their chains), then the classes, the last ObjectLocalization's.
TEST_F(ScriptTableTest, InDeveloperModeTheTypesFileHoldsTheDeveloperDeclarationsThenTheClasses) {
  Start({}, false, true);
  ASSERT_TRUE(fSession->IsDeveloperMode());
  fSession->JSEngineCreate();
  fSession->JSExportClasses();
  const Tv8Engine* engine = GetJSEngine(*fSession);
  const std::string text =
      TFileHelper::ReadAllTextEx(fSession->CacheRootDir() + "@types/kestrova/types.d.ts", TTextEncoding::UTF8);
  const std::string head = "/// <reference no-default-lib=\"true\"/>\n/// <reference lib=\"es2022\" />\n";
  EXPECT_TRUE(text.starts_with(head + "declare type AttributeArray = (\r\n    Attribute | \r\n    AttributePanel | \r\n"))
      << text.substr(0, 200);
  EXPECT_TRUE(text.ends_with(engine->GetClass("ObjectLocalization")->GenerateTypeDeclaration(false, true) + "\n"));
  for (const char* removed : {"= any;", "declare type BrowseOptions"})
    EXPECT_EQ(text.find(removed), std::string::npos) << removed;

  // Texts that are there byte for byte, each once.
  const char* const once[] = {
      "    AttributeButtonIntf | \r\n    AttributeImageIntf )[];\r\n\r\n"
      "declare type AttributeValueArray = \r\n    AttributeValues | \r\n    AttributeValue[] | \r\n"
      "    AttributeValueIntf[];\r\n\r\ndeclare class ViewOptions {\r\n  labels?: boolean;\r\n",
      "  lookupButtons?: boolean | ((record: any, field: string, button: string)=> boolean);\r\n}\r\n\r\n"
      "declare interface FileOptions {\r\n  flags?: string /* r/r+/w/w+/a/a+ */;\r\n  position?: 0;\r\n"
      "  overwrite?: boolean |false;\r\n",
      "declare class AttributeEvent {\r\n", "declare class AttributeKeyEvent extends AttributeEvent {\r\n",
      "declare class AttributeMouseEvent extends AttributeEvent {\r\n", "declare class ViewEvent {\r\n",
      "declare class ViewCloseEvent extends ViewEvent {\r\n  cancel: boolean;\r\n}\r\n\r\n",
      "declare class ViewDropEvent extends ViewEvent {\r\n",
      "declare class DialogViewCloseEvent extends ViewCloseEvent {\r\n  readonly result: any;\r\n"
      "  readonly button: string;\r\n}\r\n\r\n",
      "declare class ViewKeyEvent extends ViewEvent {\r\n", "declare class ViewMouseEvent extends ViewEvent {\r\n",
      "declare class AppEvent {\r\n  readonly target: any /*App*/;\r\n  readonly originalTarget: any /*App*/;\r\n}\r\n\r\n",
      "declare class AppCloseEvent extends AppEvent {\r\n",
      "declare class AppKeyEvent extends AppEvent {\r\n",
      "declare class AppMouseEvent extends AppEvent {\r\n  readonly x: number;\r\n",
      "  readonly button?: string;\r\n  handled: boolean;\r\n}\r\n\r\ndeclare interface AttributeValueIntf {\r\n",
      "declare interface AttributeButtonIntf extends Omit<AttributeIntf, 'kind' | 'attributes' | 'expanded' | "
      "'label' | 'labelWidth' | 'labelAlignment' | 'labelSuffix' | 'labelRequiredText' | 'labelOptionalText' | "
      "'labelStyled' | 'value' | 'getValue' | 'setValue' | 'oldValue' | 'defaultValue' | 'values' | 'getValues' | "
      "'readOnly' | 'getReadOnly' | 'formatDisplay' | 'formatEdit' | 'editorUnderlined'> {\r\n",
      "declare interface AttributeSheetIntf extends Omit<AttributeIntf, 'kind' | 'attributes' | 'label' | ",
      "declare interface AttributePanelIntf extends Omit<AttributeIntf, 'kind' | 'label' | ",
      "  pages?: Attributes | AttributeArray;\r\n  options?: ViewOptions;\r\n}\r\n\r\n",
      "  change?: (attr: any, value: any)=>any;\r\n  commands?: (AttributeCommand | AttributeCommandIntf)[];\r\n"
      "  parent?: Attribute;\r\n  kind?: AttributeKind;\r\n}\r\n\r\n",
      "declare interface AttributeCommandIntf {\r\n",
      "  enabled?: boolean | ((a: any /*Attribute | __record*/)=>boolean);\r\n}\r\n\r\n",
      "declare interface QueryParameterIntf {\r\n  name?: string | __field | __class;\r\n"
      "  operator?: WhereOperator;            \r\n  value?: any;\r\n"
      "  values?: AttributeValueArray | any[] | ((p: QueryParameter)=> (AttributeValueArray | any[]))\r\n}\r\n\r\n"
      "declare interface SortingIntf {\r\n  field?: string | __field | __class;\r\n  sorting?: SortingOrder;\r\n"
      "}\r\n\r\ndeclare interface GroupingIntf {\r\n  field?: string | __field | __class;\r\n}\r\n\r\n"
      "declare interface SummaryIntf {\r\n  field?: string | __field | __class;\r\n  kind?: SummaryKind;\r\n"
      "  position?: number;\r\n  format?: string;\r\n}\r\n\r\ndeclare interface FilterIntf {\r\n"
      "  field?: string | __field | __class;\r\n  operator?: WhereOperator;\r\n  value?: any;\r\n}\r\n\r\n",
      "declare interface ParameterIntf {\r\n", "declare interface CommandIntf {\r\n",
      "declare interface BrowseOptions {\r\n  open?: boolean | true;\r\n",
      "  filter?: string[] | ['Text files (*.txt)|*.TXT', 'All files(*.*)|*.*' ];\r\n  selectFilter?: string | '';\r\n"
      "}\r\n\r\n",
      "declare interface MarginsIntf {\r\n  left?: number | string | 0;\r\n  top?: number | string | 0;\r\n"
      "  right?: number | string | 0;\r\n  bottom?: number | string | 0;\r\n}\r\n\r\n"
      "declare interface FontIntf {\r\n  name?: string;\r\n  size?: number;\r\n"
      "  style?: FontStyle | FontStyleIntf;\r\n}\r\n\r\ndeclare interface FontStyleIntf {\r\n",
  };
  for (const char* expected : once) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(Occurrences(text, expected), 1u);
  }
  // The interfaces in the order of the chains they follow, all before the classes.
  size_t at = 0;
  for (const char* name : {"AttributeValueIntf", "DesignPropertyValueIntf", "AttributeIntf", "AttributePanelIntf",
                           "AttributeHorizontalSplitIntf", "AttributeSheetIntf", "AttributeSpaceIntf",
                           "AttributeButtonIntf", "AttributeImageIntf", "AttributeCommandIntf", "ParameterIntf",
                           "QueryParameterIntf", "SortingIntf", "GroupingIntf", "SummaryIntf", "FilterIntf",
                           "CommandIntf", "BrowseOptions", "MarginsIntf", "FontIntf", "FontStyleIntf"}) {
    const size_t found = text.find(std::string("declare interface ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << " after the previous interface";
    at = found;
  }
  EXPECT_LT(at, text.find("declare class Kestrova {"));
  // The query class is declared under its own head, the generic interface scripts name.
  EXPECT_EQ(Occurrences(text, "declare interface __Query<Ts> {\r\n"), 1u);
  EXPECT_EQ(Occurrences(text, "__query"), 0u);
  // The interfaces generated from the attribute classes grow with their members.
  if (!Pending(ScriptTable(), "attributes")) {
    EXPECT_EQ(Occurrences(text, "declare interface AttributeValueIntf {\r\n  label?: string;\r\n  value?: any;\r\n"
                                "  icon?: string;\r\n}\r\n\r\n"),
              1u);
  }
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

// A context destroyed and made again with a changed class module: a record of the class is an
// instance of the new context's class and has the new module's method. The templates kept for the
// class went with the first context, whose classes left the engine (a kept one would be freed).
TEST_F(ScriptTableTest, AContextMadeAgainWithAChangedClassModuleGivesARecordTheNewModulesMethod) {
  TRef<TFakeDataClass> memo = Class("SYS$MEMO", "Memo", "probe() { return 'first module'; }");
  Start();
  const TRef<IDataClass> memoClass = fClasses->GetByName("SYS$MEMO");
  const auto probe = [&] {
    const TRef<TDataRecord> record(::kestrova::New<TDataRecord>(fSession.get(), memoClass, nullptr));
    const TRef<Tv8Function> call =
        JSEval<TRef<Tv8Function>>(*fSession, "test.js", "(r) => [r instanceof Memo, r.probe()].join()");
    return call->Call<std::string, TDataRecord*>(nullptr, record.get());
  };
  EXPECT_EQ(probe(), "true,first module");
  EXPECT_EQ(probe(), "true,first module");  // from the kept template
  for (const char* module : {"second module", "third module"}) {
    memo->Script = std::string("probe() { return '") + module + "'; }";
    fSession->JSContextDestroy();
    fSession->JSContextCreate(false);
    EXPECT_EQ(probe(), std::string("true,") + module);
    EXPECT_EQ(ScriptErrors(), std::vector<std::string>{});
  }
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
