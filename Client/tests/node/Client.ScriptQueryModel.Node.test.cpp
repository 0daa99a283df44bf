// Client.ScriptQueryModel.Node.test.cpp - the script faces of data classes, fields, queries, the
// query items, transaction scopes and the SQL globals against a real node (kestrova.server in a
// private root on a loopback port, on the embedded SQLite or, with --driver=postgres, a throwaway
// PostgreSQL cluster), over a class below SYS$DATA of 20 rows with fields of several types, a
// lookup by reference and one that is not:
// - a class descriptor's identifier, flags, icon, rights answers and schema;
// - field objects of the class: types, default, visibility, paths, aggregates, lookups, the
//   refusals of a field past the class and of a path through a lookup that stores no key, and the
//   all-fields object in a select;
// - what a query refuses before the node sees it (delete without condition, delete over a join, a
//   second run, a join of its own class without alias, having and whereExists with wrong values),
//   what it runs (distinct, delete with a limit only) and the items' constructors;
// - nested scopes share one server transaction, the outer end decides, an inner rollback makes
//   the outer commit fail and keeps nothing, and queries in a scope run in it;
// - executeSQL binds its parameters and gives a read-only list, a user without "sql" is refused by
//   the node, executeSQLProcedure answers the driver, schedulerCheck returns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include "Client.DataRecords.h"
#include "Client.Icons.h"
#include "Client.Session.ScriptHost.h"
#include "ClientNode.h"
#include "Common.ClassFields.h"
#include "Common.Filtering.h"
#include "Common.JS.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "Common.Utils.Variants.h"
#include "FakeDataClass.h"
#include "HostNode.h"
#include "v8.wrappers.classes.h"

namespace kestrova::test {
namespace {

namespace fs = std::filesystem;
using DT = TDataClassField::DataType;
using VF = TDataClassField::VisibilityFlag;

const fs::path kStartDir = fs::current_path();

class ScriptQueryModelNode : public ClientNodeTest {
protected:
  void SetUp() override {
    ClientNodeTest::SetUp();
    fs::current_path(kStartDir);
    TKestrovaJS::_safeMode = false;
    fSessionErrors = [this](TErrorData& record) {
      fReports.push_back(record._error ? Utf16ToUtf8(record._error) : std::string());
    };
    TSession& root = LogIn();
    NameAppClass(root);
    const std::string suffix = Unique("");
    fCustName = "KM_CUST" + suffix;
    fItemName = "KM_ITEM" + suffix;
    TClassDefinition cust;
    cust.SetJavaScriptName("MCust" + suffix);
    TFakeDataClass::AddField(*cust.GetFields(), "TITLE")->SetSize(64);
    cust.GetFields()->Get(0)->SetJavaScriptName("title");
    AddClass(root, fCustName, 0, cust);

    TClassDefinition item;
    item.SetJavaScriptName("MItem" + suffix);
    TClassField* title = TFakeDataClass::AddField(*item.GetFields(), "TITLE");
    title->SetSize(64);
    title->SetJavaScriptName("title");
    title->SetVisibilityFlags({VF::inSearch, VF::inAttribute});
    TClassField* qty = TFakeDataClass::AddField(*item.GetFields(), "QTY", DT::dtInteger);
    qty->SetJavaScriptName("qty");
    qty->SetDefaultValue(Variant(int32_t(5)));
    TFakeDataClass::AddField(*item.GetFields(), "PRICE", DT::dtCurrency)->SetJavaScriptName("price");
    TFakeDataClass::AddField(*item.GetFields(), "BIG", DT::dtLargeint)->SetJavaScriptName("big");
    TFakeDataClass::AddField(*item.GetFields(), "NOTE", DT::dtMemo)->SetJavaScriptName("note");
    TClassField* code = TFakeDataClass::AddField(*item.GetFields(), "CCODE");
    code->SetSize(8);
    code->SetJavaScriptName("ccode");
    for (const auto& [name, js, byReference] :
         {std::tuple<const char*, const char*, bool>{"CUST", "cust", true}, {"COPY", "copy", false}}) {
      TClassField* lookup = TFakeDataClass::AddField(*item.GetFields(), name, DT::dtFixString);
      lookup->SetSize(32);
      lookup->SetJavaScriptName(js);
      lookup->SetKind(TDataClassField::Kind::LookUp);
      lookup->GetLookUp()->SetDataClass(fCustName);
      lookup->GetLookUp()->SetKeyField("ID");
      lookup->GetLookUp()->SetByReference(byReference);
      TClassField* shown = TFakeDataClass::AddField(*lookup->GetLookUp()->GetFields(), "TITLE");
      shown->SetSize(64);
      shown->SetJavaScriptName("title");
    }
    AddClass(root, fItemName, 0, item);

    TSession& filler = LogIn();
    const TRef<IDataClass> custClass = ClassNamed(filler, fCustName);
    const TRef<IDataClass> itemClass = ClassNamed(filler, fItemName);
    ASSERT_TRUE(custClass && itemClass);
    const std::string north = AddRecord(filler, custClass, {{"TITLE", Variant(std::string("north"))}});
    const std::string south = AddRecord(filler, custClass, {{"TITLE", Variant(std::string("south"))}});
    for (int i = 0; i < 20; ++i) {
      char text[8];
      std::snprintf(text, sizeof text, "m%02d", i);
      AddRecord(filler, itemClass,
                {{"TITLE", Variant(std::string(text))},
                 {"QTY", Variant(int32_t(i % 4))},
                 {"CCODE", Variant(std::string(i % 2 ? "S" : "N"))},
                 {"CUST", Variant(i % 2 ? south : north)},
                 {"COPY", Variant(i % 2 ? south : north)}});
    }
    fScript = ScriptSession("root", Node().RootPassword());
    fItemJS = ClassNamed(*fScript, fItemName)->GetJSName();
    fCustJS = ClassNamed(*fScript, fCustName)->GetJSName();
    ASSERT_EQ(Import(*fScript, fItemJS, "Item"), "ok");
    ASSERT_EQ(Import(*fScript, fCustJS, "Cust"), "ok");
  }
  void TearDown() override {
    fScript.reset();
    ClientNodeTest::TearDown();
    fs::current_path(kStartDir);
  }

  //! A session of the user with its script context over the real runtime.
  std::unique_ptr<TSession> ScriptSession(const std::string& user, const std::string& password) {
    auto session = std::make_unique<TSession>([] { return TRef<ISession>(Connection().get()); }, fSessionErrors);
    if (!session->Login(Address(), user, password, std::string(EnvApplicationType::ApplicationCommand), false))
      throw std::runtime_error("the node refused " + user);
    session->SetPreludeStepTimeout(30000);
    session->JSEngineCreate();
    session->JSExportClasses();
    session->JSContextCreate(false);
    if (!session->JSContextCreated()) throw std::runtime_error("no context");
    return session;
  }

  std::string Eval(const std::string& code) { return Eval(*fScript, code); }
  static std::string Eval(TSession& session, const std::string& code) {
    return JSEval<std::string>(session, "test.js", code);
  }

  //! Imports the class's module and keeps its class as globalThis[as]: "ok" or the failure.
  static std::string Import(TSession& session, const std::string& js, const std::string& as) {
    Eval(session, "globalThis.__probe = 'pending';\nimport('class:" + js + "').then((m) => { globalThis." + as + " = m['" +
                      js + "']; globalThis.__probe = 'ok'; }).catch((e) => { globalThis.__probe = 'failed: ' + e; });\n''");
    return Pump(session, "globalThis.__probe");
  }

  //! Pumps until the expression is no longer "pending"; its text.
  std::string Pump(const std::string& expression) { return Pump(*fScript, expression); }
  static std::string Pump(TSession& session, const std::string& expression) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until && Eval(session, "String(" + expression + ")") == "pending") {
      CheckSynchronize(0);
      session.JSContextProcessMessages(false);
    }
    return Eval(session, "String(" + expression + ")");
  }

  //! What the node holds: the class's rows matching the condition, counted by a fresh session.
  int32_t NodeCount(const std::string& condition = "") {
    if (!fCounter) fCounter = &LogIn();
    TRef<IData> rows =
        Sql(*fCounter, "SELECT COUNT(*) FROM " + fItemName + (condition.empty() ? "" : " WHERE " + condition));
    return rows && rows->GetRecordsCount() ? V2Int(rows->GetValue(0, 0), -1) : -1;
  }

  //! A plain user root adds, who may read the class list and the test's classes; her session.
  std::unique_ptr<TSession> PlainUser(const std::string& base) {
    const std::string name = Unique(base);
    const std::string id = AddUser(LogIn(), name, name + " secret");
    LetRead({"SYS$CLASS", "SYS$DATA", fCustName, fItemName}, {{id, name}});
    std::unique_ptr<TSession> session = ScriptSession(name, name + " secret");
    if (Import(*session, fItemJS, "Item") != "ok") throw std::runtime_error("the user's context imports no class");
    return session;
  }

  std::unique_ptr<TSession> fScript;
  std::vector<std::string> fReports;
  std::string fCustName, fItemName, fCustJS, fItemJS;
  //! The session that counts the node's rows, logged in before a script's transaction holds the
  //! database (a login writes).
  TSession* fCounter = nullptr;
};

TEST_F(ScriptQueryModelNode, AClassDescriptorAnswersForItsClassFromTheNode) {
  EXPECT_EQ(Eval("String(/^[0-9A-F]{32}$/i.test(Item.dataClass.classId))"), "true");
  EXPECT_EQ(Eval("Item.dataClass.classId"), ClassNamed(*fScript, fItemName)->GetID());
  // Every class of the session's list, through a descriptor of its own (an alias keeps it from
  // becoming the class's script instance).
  int32_t documents = 0, classes = 0;
  const TRef<IDataClasses> all = fScript->GetDataClasses();
  for (int32_t i = 0; i < all->Count(); ++i) {
    const TRef<IDataClass> dataClass = all->Get(i);
    SCOPED_TRACE(dataClass->GetName());
    const std::string made = "new __class('" + dataClass->GetName() + "', 'Probe', 'probe')";
    EXPECT_EQ(Eval("(() => { const c = " + made + "; return String(c.hasFiles === c.isDocumentClass) })()"), "true");
    documents += Eval("String(" + made + ".isDocumentClass)") == "true";
    ++classes;
  }
  EXPECT_GT(documents, 0);
  EXPECT_LT(documents, classes);
  // The class names no icon of its own: the icon named "class" when the node has one, else none.
  const TRef<TIcons> icons = fScript->GetIcons();
  bool hasClassIcon = false;
  for (int32_t i = 0; icons && i < icons->Count(); ++i) hasClassIcon |= icons->GetIcon(i)->Name() == "class";
  EXPECT_EQ(Eval("Item.dataClass.classIcon"), hasClassIcon ? "class" : "");
  // Without record security its class record lists no one (the rights a class record offers
  // stay), and reading them is no failure.
  EXPECT_EQ(Eval("{ const d = Item.dataClass; JSON.stringify([d.hasSecurity, d.rights, Array.isArray(d.availableRights), "
                 "Array.isArray(d.maximumRight)]) }"),
            "[false,[],true,true]");
  // The schema of the class's primary storage, the same text both ways.
  EXPECT_EQ(Eval("globalThis.sync = Item.dataClass.schema(); globalThis.async = 'pending'; "
                 "Item.dataClass.schemaAsync().then((s) => { globalThis.async = s; }, (e) => { globalThis.async = "
                 "'failed: ' + e; }); String(sync.length > 0)"),
            "true");
  EXPECT_EQ(Pump("globalThis.async === 'pending' ? 'pending' : String(globalThis.async === globalThis.sync)"), "true");
  EXPECT_NE(Eval("sync").find(fItemName), std::string::npos) << Eval("sync");

  // A class with record security that a plain user may only read: she lacks "d", and asking is
  // no failure; root holds it.
  TClassDefinition definition;
  TFakeDataClass::AddField(*definition.GetFields(), "TITLE")->SetSize(64);
  const std::string secured = Unique("KM_SECURED");
  AddClass(LogIn(), secured, TDataClass::kSecurity, definition);
  fScript.reset();  // a context whose class list has the secured class
  fScript = ScriptSession("root", Node().RootPassword());
  const std::string probe = "new __class('" + secured + "', 'Secured', 's')";
  EXPECT_EQ(Eval("String(" + probe + ".checkRight('d'))"), "true");
  fScript.reset();  // one context per thread: hers
  const std::string name = Unique("km_reader");
  const std::string id = AddUser(LogIn(), name, name + " secret");
  LetRead({"SYS$CLASS", "SYS$DATA", secured}, {{id, name}});
  std::unique_ptr<TSession> reader = ScriptSession(name, name + " secret");
  EXPECT_EQ(Eval(*reader, "String(" + probe + ".hasSecurity)"), "true");
  EXPECT_EQ(Eval(*reader, "String(" + probe + ".checkRight('d'))"), "false");
  EXPECT_EQ(Eval(*reader, "String(" + probe + ".checkRight('no such right'))"), "false");
  // The class without record security gives her no more on its class record.
  EXPECT_EQ(Eval(*reader, "String(new __class('" + fItemName + "', 'Item', 'i').checkRight('d'))"), "false");
}

TEST_F(ScriptQueryModelNode, TheClassesFieldObjectsReadTheirDefinitionsAndRefuseWhatNoFieldIs) {
  // The types of the class's own fields, folded as scripts see them.
  EXPECT_EQ(Eval("{ const d = Item.dataClass; [d.title, d.qty, d.price, d.big, d.note, d.cust, d.all]"
                 ".map((f) => f.fieldType).join(' ') }"),
            "13 2 7 2 16 13 0");
  EXPECT_EQ(Eval("{ const q = Item.dataClass.qty.fieldDefaultValue; typeof q + ' ' + q }"), "string 5");
  EXPECT_EQ(Eval("JSON.stringify(Item.dataClass.title.fieldVisibility)"), "[\"search\",\"attribute\"]");
  // The script paths of a lookup's field, with and without aliases on either side.
  EXPECT_EQ(Eval("{ const d = Item.dataClass, t = d.cust.title; [t.fieldFullName, t.as('t').fieldFullName, "
                 "new __Field(t.dataClass, t.fieldIndex, t.fieldSource, t.fieldDatabaseName, t.fieldName, "
                 "d.cust.as('c')).fieldFullName].join() }"),
            "cust.title,cust.t,c.title");
  // Each aggregate read is a new object that keeps the field's names.
  EXPECT_EQ(Eval("{ const f = Item.dataClass.qty, a = f.COUNT, b = f.COUNT; [a !== b, a.fieldName, "
                 "a.fieldDatabaseName, a.fieldIndex === f.fieldIndex].join() }"),
            "true,qty,QTY,true");
  EXPECT_EQ(Eval("{ const d = Item.dataClass; JSON.stringify([d.qty.lookupFields, d.qty.lookupKeyField, "
                 "d.cust.lookupKeyField, d.cust.lookupFields.length, d.cust.lookupFields[0] === d.cust.title]) }"),
            "[[],\"\",\"ID\",1,true]");
  // A sub-field of the lookup that copies its values, not its key, is refused.
  EXPECT_EQ(Eval("{ const d = Item.dataClass, t = d.cust.title; try { new __Field(t.dataClass, t.fieldIndex, "
                 "t.fieldSource, 'TITLE', 'title', d.copy); 'made' } catch (e) { e.message } }"),
            "The field copy.TITLE cannot be reached: copy is a lookup field that is not by reference. Use copyTITLE "
            "instead, if it exists.");
  // One past the class's fields: the assertion names the index and the class's script name.
  const int32_t count = ClassNamed(*fScript, fItemName)->GetNormalizedFields()->Count();
  const std::string past = Eval("try { new __Field(Item.dataClass, " + std::to_string(count) +
                                ", 'S', 'X', 'x'); 'made' } catch (e) { e.message }");
  EXPECT_TRUE(past.starts_with("Cannot find data class field at position " + std::to_string(count) +
                               " in the data class " + fItemJS + ". Check data class JavaScript generation.! ("))
      << past;
  // The all-fields object: cached, no definition, and a select of it reads every row.
  EXPECT_EQ(Eval("{ const a = Item.dataClass.all; [a === Item.dataClass.all, a.fieldDatabaseName, a.fieldLabel === '', "
                 "a.isLookup, Item.select(a).length].join() }"),
            "true,*,true,false,20");
}

// The aggregates the node computes over the 20 rows (quantities 0 to 3, five each), an alias read
// back, and the kind flags of a plain and a lookup field on the class descriptor and on a record's
// fields, as their definitions give them.
TEST_F(ScriptQueryModelNode, AggregatesAliasesAndKindFlagsOfFieldsReadWhatTheNodeAndTheDefinitionsHold) {
  EXPECT_EQ(Eval("{ const d = Item.dataClass, one = (f) => Item.select(f)[0].qty;\n"
                 "  const avg = one(d.qty.AVG);\n"
                 "  [one(d.qty.MAX), one(d.qty.MIN), avg >= 1 && avg <= 2, d.qty.MAX.fieldName, d.qty.AVG !== d.qty.AVG]"
                 ".join() }"),
            "3,0,true,qty,true");
  EXPECT_EQ(Eval("{ const d = Item.dataClass; [d.qty.fieldAlias === '', d.qty.as('n').fieldAlias, "
                 "d.qty.as('n').MAX.fieldAlias].join() }"),
            "true,n,n");
  // isLookup, isStaticLookup, isCalculated, isOverridden and isAutoGenerated, in that order.
  const char* const kFlags =
      "const flags = (f) => [f.isLookup, f.isStaticLookup, f.isCalculated, f.isOverridden, f.isAutoGenerated]"
      ".map(Number).join('');";
  const struct {
    const char* Field;
    const char* Flags;
  } cases[] = {{"qty", "00000"}, {"cust", "10000"}, {"title", "00000"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Field);
    const TClassField* field = nullptr;
    TClassFields* fields = ClassNamed(*fScript, fItemName)->GetNormalizedFields();
    for (int32_t i = 0; i < fields->Count(); ++i)
      if (fields->Get(i)->GetJavaScriptName() == c.Field) field = fields->Get(i);
    ASSERT_NE(field, nullptr);
    std::string native;
    for (const bool flag : {field->IsLookup(), field->IsStaticLookup(), field->IsCalculated(), field->GetOverridden(),
                            field->IsAutoGenerated()})
      native += flag ? "1" : "0";
    EXPECT_EQ(native, c.Flags);
    EXPECT_EQ(Eval(std::string("{ ") + kFlags + " flags(Item.dataClass." + c.Field + ") }"), c.Flags);
    EXPECT_EQ(Eval(std::string("{ ") + kFlags + " const r = new Item(); flags(r.getField('" + field->GetName() +
                   "')) }"),
              c.Flags);
  }
}

// What the node selects for a query's joins, conditions and pages over the 20 rows (titles m00 to
// m19, quantities 0 to 3 in turn, codes N and S in turn): the five rows of quantity 0 joined to the
// class under an alias A by quantity pair with A's five, not on it with the other fifteen, an "and
// not" on their codes (all N) leaves nothing, an "or not" of the quantity gives all twenty, an "or"
// on the title adds nothing; the outer joins of the class and of a query keep the pairs that match;
// negated and bracketed conditions, a page after an offset and the distinct codes.
TEST_F(ScriptQueryModelNode, JoinsConditionsAndPagesOfAQuerySelectWhatTheNodeEvaluates) {
  const struct {
    const char* Name;
    const char* Query;
    const char* Rows;
  } cases[] = {
      {"on", "Q().join(A).on(I.qty, A.qty).select(I.title, A.title).length", "25"},
      {"notOn", "Q().join(A).notOn(I.qty, A.qty).select(I.title, A.title).length", "75"},
      {"andNotOn", "Q().join(A).on(I.qty, A.qty).andNotOn(I.ccode, A.ccode).select(I.title, A.title).length", "0"},
      {"orNotOn", "Q().join(A).on(I.qty, A.qty).orNotOn(I.qty, A.qty).select(I.title, A.title).length", "100"},
      {"orOn", "Q().join(A).on(I.qty, A.qty).orOn(I.title, A.title).select(I.title, A.title).length", "25"},
      {"a class's right join",
       "I.joinRight(A).on(I.qty, A.qty).where(I.qty, WhereOperator.Equal, 0).select(I.title, A.title).length", "25"},
      {"a class's full join",
       "I.joinFull(A).on(I.qty, A.qty).where(I.qty, WhereOperator.Equal, 0).select(I.title, A.title).length", "25"},
      {"a query's left join", "Q().joinLeft(A).on(I.qty, A.qty).select(I.title, A.title).length", "25"},
      {"a query's right join", "Q().joinRight(A).on(I.qty, A.qty).select(I.title, A.title).length", "25"},
      {"a query's full join", "Q().joinFull(A).on(I.qty, A.qty).select(I.title, A.title).length", "25"},
      {"or not", "Q().orNot.where(I.qty, WhereOperator.Equal, 1).select().length", "15"},
      {"not over brackets",
       "Item.query().not.openBracket.where(I.qty, WhereOperator.Equal, 0).or.where(I.qty, WhereOperator.Equal, 1)"
       ".closeBracket.select().length",
       "10"},
      {"offset", "const p = Item.query().orderBy(I.title).limit(3).offset(2).select(I.title); "
                 "Array.from({length: p.length}, (_, i) => p[i].title).join()",
       "m02,m03,m04"},
      {"selectDistinct", "const d = Item.query().orderBy(I.ccode).selectDistinct(I.ccode); "
                         "Array.from({length: d.length}, (_, i) => d[i].ccode.trim()).join()",
       "N,S"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string code = c.Query;
    const size_t last = code.rfind("; ");
    if (last == std::string::npos) code = "String(" + code + ")";
    EXPECT_EQ(Eval("{ const I = Item.dataClass, A = I.as('A'), Q = () => Item.where(I.qty, WhereOperator.Equal, 0); " +
                   code + " }"),
              c.Rows);
  }
}

// A record answers its class's flags as the class holds them, a record field its definition's
// label and description, and push appends a new record to a list a select gave.
TEST_F(ScriptQueryModelNode, ARecordsClassFlagsFieldTextsAndAListsPushReadWhatTheClassHolds) {
  const TRef<IDataClass> item = ClassNamed(*fScript, fItemName);
  const auto b = [](bool v) { return std::string(v ? "true" : "false"); };
  EXPECT_EQ(Eval("{ const r = new Item(); [r.isCustomClass, r.hasRecordIntegrity, r.hasFileIntegrity, r.logsChanges]"
                 ".join() }"),
            b(item->IsCustomClass()) + "," + b(item->HasRecordIntegrity()) + "," + b(item->HasFileIntegrity()) + "," +
                b(item->IsLoggingChanges()));
  TClassFields* fields = item->GetNormalizedFields();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    const TClassField* field = fields->Get(i);
    if (field->GetName() != "TITLE" && field->GetName() != "QTY" && field->GetName() != "CUST") continue;
    SCOPED_TRACE(field->GetName());
    EXPECT_EQ(Eval("{ const f = new Item().getField('" + field->GetName() + "'); JSON.stringify([f.label, f.description]) }"),
              "[" + JSQuotedString(field->GetLabel()) + "," + JSQuotedString(field->GetDescription()) + "]");
  }
  EXPECT_EQ(Eval("{ const l = Item.where(Item.dataClass.qty, WhereOperator.Equal, 0).select(), n = new Item(); "
                 "n.title = 'pushed'; const before = l.length; l.push(n); [before, l.length, l[l.length - 1].title]"
                 ".join() }"),
            "5,6,pushed");
}

TEST_F(ScriptQueryModelNode, AQueryRefusesBeforeTheNodeAndRunsWhatItMay) {
  struct TCase {
    const char* Name;
    const char* Code;
    const char* Message;
  } refusals[] = {
      {"a delete without condition or limit", "Item.query().delete()",
       "Delete() is not allowed on queries without condition or limit!"},
      {"a delete with empty brackets only", "Item.dataClass.openBracket.closeBracket.delete()",
       "Delete() is not allowed on queries without condition or limit!"},
      {"a delete over a join", "Item.where(Item.dataClass.qty, WhereOperator.Equal, 1).__join(Cust.dataClass).delete()",
       "Cannot call Delete() on query with data classes joins."},
      {"a join of its own class without alias", "Item.dataClass.join(Item.dataClass)",
       "Invalid join parameter! When joining the same data class multiple times you must use alias!\r\nFor example: "
       "MyClass.join( MyClass.as('MyAlias') ).on( MyClass.field1, MyClass.as('MyAlias').field2 )"},
      // A select may read again; a delete runs once.
      {"a second run", "const q = Item.where(Item.dataClass.qty, WhereOperator.Equal, 9); q.delete(); q.delete()",
       "A Query object can be executed only once. To execute it again you need to create a new Query"},
      {"having of a text field with a query parameter",
       "Item.dataClass.having('QTY', WhereOperator.Equal, new QueryParameter('Q', 1))",
       "QueryParameter is valid as Value parameter cannot be used with textual field! Select.having(field, operator, "
       "value, caseInsensitive) can be called with value parameter as text or record!"},
      {"whereExists of a number", "Item.dataClass.whereExists(5)",
       "Invalid WhereExists() parameter! Select.WhereExists( sub-query ) must be called with another query as "
       "parameter. NOTE: sub-query does not have Select, Delete or update clause!"},
      {"a query made by new", "new __query()",
       "Cannot create Query object on its own. Use SomeClass.query() or SomeClass.select() method instead."},
      {"a sorting of a number", "new Sorting(5)",
       "Invalid ...field parameter! Sort( field, sorting ) can be called with field as data class field object or "
       "name string!"},
      {"a grouping of a number", "new Grouping(5)",
       "Invalid ...field parameter! group( field ) can be called with field as data class field object or name "
       "string!"},
      {"a summary of a number", "new Summary(5)",
       "Invalid field parameter! Summary( field, kind, position ) can be called with field as data class field "
       "object or name string!"},
      {"a filter of a number", "new Filter(5)",
       "new Filter(field, operator, value) is called with unsupported \"field\" value. Use data class field object or "
       "field name for \"field\" parameter."},
  };
  for (const TCase& c : refusals) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Eval(std::string("(() => { try { ") + c.Code + "; return 'ran' } catch (e) { return e.message } })()"),
              c.Message);
  }
  EXPECT_EQ(NodeCount(), 20) << "a refused delete deleted";

  // Aliased, the class joins itself; the join reads the rows its condition pairs.
  EXPECT_EQ(Eval("{ const A = Item.dataClass.as('A'); "
                 "String(Item.dataClass.join(A).on(Item.dataClass.title, A.title)"
                 ".where(Item.dataClass.qty, WhereOperator.Equal, 1).select(Item.dataClass.title, A.qty).length) }"),
            "5");
  EXPECT_EQ(Eval("String(Item.selectDistinct(Item.dataClass.ccode).length)"), "2");
  // A parameter of a having condition is the query's.
  EXPECT_EQ(Eval("{ const p = new QueryParameter(Item.dataClass.qty, 1); const q = Item.having(Item.dataClass.qty, "
                 "WhereOperator.Equal, p); [q.parameters.length, q.parameters[0] === p, p.operator].join() }"),
            "1,true,0");
  // A limit alone is enough for a delete: that many rows go, of this class only; with a condition
  // too, only rows it names.
  const int32_t others = NodeCount("1 = 1") + 0;
  TRef<IData> before = Sql(*fCounter, "SELECT COUNT(*) FROM SYS$DATA");
  EXPECT_EQ(Eval("Item.limit(1).delete(); ''"), "");
  EXPECT_EQ(NodeCount(), 19);
  EXPECT_EQ(Eval("Item.where(Item.dataClass.qty, WhereOperator.Equal, 2).orderBy(Item.dataClass.title).limit(2)"
                 ".delete(); ''"),
            "");
  EXPECT_EQ(NodeCount(), 17);
  TRef<IData> after = Sql(*fCounter, "SELECT COUNT(*) FROM SYS$DATA");
  EXPECT_EQ(V2Int(before->GetValue(0, 0), 0) - V2Int(after->GetValue(0, 0), 0), 3) << "rows of other classes went";
  EXPECT_EQ(others, 20);

  // The items' defaults and a filter from a plain object.
  const auto item = [this]<class C>(const std::string& code) {
    return TRef<C>(TTypeHelper::VariantAsObject<C>(JSEval<Variant>(*fScript, "test.js", code)));
  };
  const TRef<TSortingItem> sorting = item.operator()<TSortingItem>("new Sorting('F')");
  ASSERT_TRUE(sorting);
  EXPECT_EQ(sorting->GetSort(), "asc");
  EXPECT_EQ(sorting->GetDataClass(), "");
  const TRef<TSortingItem> ofField = item.operator()<TSortingItem>("new Sorting(Item.dataClass.title, 'desc')");
  ASSERT_TRUE(ofField);
  EXPECT_EQ(ofField->GetDataClass(), fItemName);
  EXPECT_EQ(Eval("{ const s = new Summary('F'); [s.field, s.kind, s.position, s.format].join('|') }"), "F|sum|footer|");
  EXPECT_EQ(Eval("{ const f = new Filter({field: 'TITLE', operator: WhereOperator.NotEqual, value: 'm01'}); "
                 "[f.field, f.operator === WhereOperator.NotEqual, f.value].join('|') }"),
            "TITLE|true|m01");
}

TEST_F(ScriptQueryModelNode, NestedScopesShareOneServerTransactionThatTheOutermostEndDecides) {
  const std::string setQty = "Item.where(Item.dataClass.title, WhereOperator.Equal, 'm01').update(Item.dataClass.qty)"
                             ".values(99)";
  ASSERT_EQ(NodeCount(), 20);
  // Two scopes, one transaction; the inner commit ends a level, the outer one commits.
  EXPECT_EQ(Eval("globalThis.outer = new TransactionScope(); ''"), "");
  const TRef<ITransaction> first = fScript->GetScopeTransaction();
  ASSERT_TRUE(first);
  EXPECT_EQ(Eval("globalThis.inner = new TransactionScope(); " + setQty + "; ''"), "");
  ASSERT_EQ(fScript->GetScopeTransaction(), first);
  const int64_t id = first->ID();
  EXPECT_NE(id, 0);
  // Both queries of the scope run in its transaction: the second sees what the first wrote.
  EXPECT_EQ(Eval("String(Item.where(Item.dataClass.qty, WhereOperator.Equal, 99).select().length)"), "1");
  EXPECT_EQ(Eval("inner.commit(); inner.commit(); ''"), "");
  EXPECT_TRUE(first->InTransaction()) << "the inner commit, twice, ended the outer level";
  EXPECT_EQ(Eval("outer.commit(); ''"), "");
  EXPECT_FALSE(first->InTransaction());
  EXPECT_EQ(NodeCount("QTY = 99"), 1);
  EXPECT_FALSE(fScript->GetScopeTransaction()) << "the session kept an ended scope transaction";

  // An inner rollback: the outer commit fails and nothing stays.
  const std::string second =
      Eval("globalThis.outer = new TransactionScope(); globalThis.inner = new TransactionScope(); "
           "Item.where(Item.dataClass.title, WhereOperator.Equal, 'm02').update(Item.dataClass.qty).values(77); "
           "inner.rollback(); try { outer.commit(); 'committed' } catch (e) { e.message }");
  EXPECT_NE(second.find("was rolled back: an inner Rollback marked it rollback-only"), std::string::npos) << second;
  EXPECT_EQ(NodeCount("QTY = 77"), 0);
  EXPECT_FALSE(fScript->GetScopeTransaction());

  // A scope dropped open and collected rolls back.
  EXPECT_EQ(Eval("globalThis.open = new TransactionScope(); "
                 "Item.where(Item.dataClass.title, WhereOperator.Equal, 'm03').update(Item.dataClass.qty).values(55); "
                 "globalThis.open = undefined; gc(); ''"),
            "");
  EXPECT_EQ(NodeCount("QTY = 55"), 0);
  EXPECT_FALSE(fScript->GetScopeTransaction());
}

TEST_F(ScriptQueryModelNode, TheSQLGlobalsBindTheirParametersAndTheNodeChecksTheRight) {
  auto* storage = dynamic_cast<TDataClassStorage*>(SystemStorage(*fScript).get());
  ASSERT_NE(storage, nullptr);
  const TRef<Tv8Function> read = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(s) => executeSQL([s], 'SELECT TITLE FROM " + fItemName + " WHERE QTY = :p ORDER BY TITLE', new Parameter('p', 3))");
  const Variant result = read->Call<Variant, TDataClassStorage*>(nullptr, storage);
  TDataRecords* rows = TTypeHelper::VariantAsObject<TDataRecords>(result);
  ASSERT_NE(rows, nullptr);
  EXPECT_TRUE(rows->ReadOnly());
  std::string titles;
  for (int32_t i = 0; i < rows->Count(); ++i) titles += (i ? "," : "") + V2Str(rows->Get<TDataRecord>(i)->GetValueByIndex(0));
  EXPECT_EQ(titles, "m03,m07,m11,m15,m19");
  // No array: no storage, the node's default one.
  // No list, or one without storages: the statement runs on none, and nothing comes back.
  const TRef<Tv8Function> count = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(s) => [[s], 'not a list', ['no storage', 7]].map((l) => executeSQL(l, 'SELECT COUNT(*) AS N FROM " +
          fItemName + "').length).join()");
  EXPECT_EQ((count->Call<std::string, TDataClassStorage*>(nullptr, storage)), "1,0,0");
  EXPECT_EQ(Eval("schedulerCheck(); 'returned'"), "returned");
  // A procedure the database lacks: the driver's error, whatever the driver.
  const TRef<Tv8Function> procedure = JSEval<TRef<Tv8Function>>(
      *fScript, "test.js",
      "(s) => { try { executeSQLProcedure([s], 'km_no_such_procedure', new Parameter('p', 1)); return 'ran' } "
      "catch (e) { return e.message } }");
  const std::string refusal = procedure->Call<std::string, TDataClassStorage*>(nullptr, storage);
  EXPECT_NE(refusal, "ran");
  EXPECT_FALSE(refusal.empty());
  if (gDriver == "postgres") {
    // A function of the database: its rows, its parameter bound by name (a script's integer
    // travels as a 64-bit one).
    const std::string function = Unique("km_rows_");
    Sql(LogIn(), "CREATE FUNCTION " + function +
                     "(p bigint) RETURNS TABLE(n bigint) AS 'SELECT generate_series(1, p)' LANGUAGE sql");
    const TRef<Tv8Function> call = JSEval<TRef<Tv8Function>>(
        *fScript, "test.js", "(s) => executeSQLProcedure([s], '" + function + "', new Parameter('p', 3))");
    TDataRecords* made =
        TTypeHelper::VariantAsObject<TDataRecords>(call->Call<Variant, TDataClassStorage*>(nullptr, storage));
    ASSERT_NE(made, nullptr);
    EXPECT_TRUE(made->ReadOnly());
    std::string numbers;
    for (int32_t i = 0; i < made->Count(); ++i)
      numbers += (i ? "," : "") + V2Str(made->Get<TDataRecord>(i)->GetValueByIndex(0));
    EXPECT_EQ(numbers, "1,2,3");
  } else {
    EXPECT_NE(refusal.find("SQLite has no stored procedures"), std::string::npos) << refusal;
  }

  // A user without "sql": the node refuses.
  fScript.reset();  // one context per thread: hers
  std::unique_ptr<TSession> reader = PlainUser("km_nosql");
  const std::string refused =
      Eval(*reader, "try { executeSQL([], 'SELECT COUNT(*) FROM " + fItemName + "'); 'ran' } catch (e) { e.message }");
  EXPECT_NE(refused, "ran");
  EXPECT_NE(refused.find("'Execute SQL/DDL' right"), std::string::npos) << refused;
}

// The developer's types file, with a script that chains the query members over the generated
// classes: both pass the strict checker, and the select's result is the class's list type, not
// any (the expected error below must occur).
TEST_F(ScriptQueryModelNode, InDeveloperModeAChainedQueryOfTheGeneratedClassesPassesTheStrictChecker) {
  fScript.reset();  // one context per thread: the developer's
  fDeveloperLogIn = true;
  TSession& session = LogIn();
  session.SetPreludeStepTimeout(30000);
  session.JSEngineCreate();
  session.JSExportClasses();
  session.JSContextCreate(false);
  ASSERT_TRUE(session.JSContextCreated());
  ASSERT_TRUE(session.IsDeveloperMode());
  const std::string types = session.CacheRootDir() + "@types/kestrova/types.d.ts";
  ASSERT_TRUE(fs::exists(types)) << types;
  const std::string tsc = KS_TSC;
  if (!fs::exists(tsc)) GTEST_SKIP() << "the type checker is not installed: " << tsc;
  const std::string script = fRoot.Path() + "/chain.ts";
  {
    std::ofstream out(script);
    out << "/// <reference path=\"" << types << "\" />\n"
        << "import { " << fItemJS << " } from \"class:" << fItemJS << "\";\n"
        << "import { " << fCustJS << " } from \"class:" << fCustJS << "\";\n"
        << "const I = " << fItemJS << ", C = " << fCustJS << ";\n"
        << "const rows = I.where(I.qty, WhereOperator.Equal, 1).join(C).on(I.cust, 'ID').andOn(I.title, C.title)"
        << ".orderBy(I.title, SortOrder.Desc).select(I.title, C.title);\n"
        << "const first: string = rows.length > 0 ? rows.first().title : '';\n"
        << "// @ts-expect-error: a select gives the class's list\n"
        << "const wrong: number = I.where(I.qty, WhereOperator.Equal, 1).select();\n"
        << "export { first, wrong };\n";
  }
  const std::string out = fRoot.Path() + "/tsc.txt";
  EXPECT_EQ(StrictTypeCheck(tsc, script, out), 0) << FileText(out).substr(0, 4000);
}

}  // namespace
}  // namespace kestrova::test

int main(int argc, char** argv) { return kestrova::test::ClientNodeMain(argc, argv, "ks_client_querymodel_node"); }
