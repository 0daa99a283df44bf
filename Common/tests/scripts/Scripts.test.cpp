// The generated scripts run: the base-type prelude, data-class modules loaded as ES modules
// against stand-ins of the script API, hostile names that stay text, the list methods, the
// generator prelude, and the TypeScript declarations under tsc --strict.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.JS.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "FakeDependency.h"
#include "FakeGenerator.h"
#include "TestDataClasses.h"
#include "ScriptRunner.h"

using namespace kestrova;
using kestrova::test::AsClass;
using kestrova::test::ScriptClass;
using kestrova::test::ScriptField;
using kestrova::test::TRunResult;
using kestrova::test::TScriptFolder;
using DT = TDataClassField::DataType;

namespace {

// Tests the script generators by running what they generate. A test builds fake data classes where
// it needs them, writes the prelude and the generated texts under the file names its check script
// relies on, and starts node on that script, whose show calls print one name=value line each for
// an exact comparison; the last test gives declarations to tsc instead. Every test has its own
// TScriptFolder, so no file carries over, and what a script loads must be written before node
// starts. TOrderClasses is the model several tests build, and its field order fixes indices that
// the expected texts contain.
TClassField* Lookup(TFakeDataClass& c, const std::string& name, const std::string& js, const TRef<TFakeDataClass>& to) {
  TClassField* f = c.AddLookup(name, AsClass(to));
  f->SetJavaScriptName(js);
  return f;
}

// The problems the generators report, one per line.
struct TReports {
  std::string Text;
  // The callback holds this, so the object must outlive each generator call that gets it. Text
  // only grows: one object can serve several classes, and an empty Text at the end means that none
  // of them reported anything. The Variant is not recorded.
  JSGenerate_ClassTypeDefines_ErrorCallback Callback() {
    return [this](int32_t kind, const std::string& message, const Variant&, int32_t depth) {
      Text += std::to_string(kind) + "/" + std::to_string(depth) + " " + message + "\n";
    };
  }
};

// These flags give the form with import statements, which node loads as an ES module. Without
// reports the generator gets a default-constructed callback, and the test judges the module only
// by its text and by what it does.
std::string Module(const TRef<TFakeDataClass>& c, TReports* reports = nullptr) {
  return JSGenerate_Class(AsClass(c), true, false, false, false, false, "",
                          reports ? reports->Callback() : JSGenerate_ClassTypeDefines_ErrorCallback());
}

// The declarations are dropped here; the type checker test asks for them itself, with the last
// argument true.
std::string BaseTypes() {
  std::string script, declarations;
  JSGenerate_BaseTypes(script, declarations, false);
  return script;
}

// Two lowercase digits per byte, high half first, so "S" gives 53. Texts with line breaks or
// quotes can then be compared within one line of output, provided the script's hex writes the same
// form. The bytes are taken as unsigned char because those of U+2028 (e2 80 a8) could be negative
// as char and would index outside kDigits.
std::string Hex(const std::string& text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The output of a node run that must succeed.
std::string Succeeds(const TRunResult& run) {
  // EXPECT rather than ASSERT, since ASSERT can only be used in functions returning void. After a
  // failure the caller's comparison still runs, and the message carries what node printed, its
  // error text included.
  EXPECT_EQ(run.ExitCode, 0) << run.Output;
  return run.Output;
}

// ORDERS derived from BASES: a Boolean, an integer, a lookup into CUSTOMERS showing its name, a
// second lookup into CUSTOMERS, a lookup into itself, the detail class LINES, an editor app, a
// layout and a class script.
struct TOrderClasses {
  TRef<TFakeDataClass> Bases = ScriptClass("BASES", "BASES");
  TRef<TFakeDataClass> Customers = ScriptClass("CUSTOMERS", "CUSTOMERS");
  TRef<TFakeDataClass> Lines = ScriptClass("LINES", "LINES");
  TRef<TFakeDataClass> Orders = ScriptClass("ORDERS", "ORDERS", TFakeDataClass::kHasDetails);
  TRef<TFakeDependencies> Details = MakeRef<TFakeDependencies>();

  TOrderClasses() {
    ScriptField(*Bases, "NOTE", "note");
    ScriptField(*Customers, "NAME", "name");
    ScriptField(*Lines, "QTY", "qty", DT::dtInteger);
    Orders->SetBaseClass(AsClass(Bases));
    // The order of the fields fixes the indices in the expected texts: the inherited NOTE is 0,
    // PAID 1, QTY 2, CUSTOMER 3, the customer's name shown with it 4, HIDDEN 5 and PARENT 6. A
    // field put in before PARENT shifts those after it and breaks the comparisons.
    ScriptField(*Orders, "PAID", "paid", DT::dtBoolean);
    ScriptField(*Orders, "QTY", "qty", DT::dtInteger);
    TClassField* customer = Lookup(*Orders, "CUSTOMER", "customer", Customers);
    ScriptField(*Orders, "HIDDEN", "");  // no script name: no accessor, but it keeps its index
    // The field shown through the lookup also becomes one of ORDERS itself: its names are joined
    // from both parts, CUSTOMER_NAME and customerName, and it takes index 4, right behind the
    // lookup, although HIDDEN was added before this line.
    TFakeDataClass::AddField(*customer->GetLookUp()->GetFields(), "NAME")->SetJavaScriptName("name");
    Lookup(*Orders, "PARENT", "parent", Orders);
    Lookup(*Orders, "BUYER", "buyer", Customers);
    // The last text is the script name under which the detail class appears, both as lines on a
    // record and as ORDERS.lines on the class.
    Details->Add(MakeRef<TFakeDependency>(TDataClassTypes::DependencyType::MasterDetailDependency, AsClass(Lines),
                                          "ORDER", "lines"));
    Orders->ClassesDependOnMe = TRef<IDataClassDependencies>(Details.get());
    Orders->Definition().SetEditorApp("sales.OrderEditor");
    Orders->AttributesLayoutCode = "{rows: 2}";
    // The generator fills in both placeholders. The script name and the class name are the same
    // here, so who() returns "ORDERS of ORDERS".
    Orders->Script = "  static who() {\n    return \"{JSCLASS} of {CLASS}\";\n  }";
  }
};

}  // namespace

TEST(Scripts, ThePreludeParsesAndDefinesTheBaseTypes) {
  TScriptFolder folder;
  const std::string prelude = BaseTypes();
  // rfind from position 0 can match only at the start. The directive must come first, because
  // after another statement it would be a plain string without effect.
  EXPECT_EQ(prelude.rfind("'use strict';\n", 0), 0u);
  folder.Write("basetypes.js", prelude);
  // --check parses the file without running it, so a syntax error fails here and is not mistaken
  // for a wrong value below.
  Succeeds(folder.Node({"--check", "basetypes.js"}));
  folder.Write("check.mjs", R"(
import { show } from './stubs.mjs';
show('values', [AttributeKind.HorizontalSplit, AttributeRawType.ByteArray, DataClassFlags.HasDetails,
                Alignment.Auto, WhereOperator.LastNDays, WhereOperator.FromNow, FileAttribute.SymLink]);
show('texts', [ApplicationType.FileTemplate, ClassFieldVisibility.Attribute, SortOrder.Asc, LogAction.Revoked,
               SummaryPosition.GroupFooter]);
show('bool', [__safeBoolToString('1'), __safeBoolToString(new String('T')), __safeBoolToString('t'),
              __safeBoolToString(0), __safeBoolToString({})].join(''));
show('design', new DesignProperty('n', AttributeValueType.Integer, 2, 3, [4]));
show('inherits', [new AttributeText() instanceof AttributeSpace, DesignPropertyValueType.Date]);
class R extends __Record {}
R.dataClass = 'class of R';
show('safe', [__queryGetClassSafe(new __Class()) instanceof __Class, __queryGetClassSafe(R)]);
try { __queryGetClassSafe(5); } catch (e) { show('error', e); }
)");
  // The bool line shows which values count as true: "1", a String object holding "T" and an empty
  // object give T, while the lowercase "t" and 0 give F, hence TTFFT. In the safe line a __Class
  // instance comes back as itself and a record class is replaced by its dataClass; the 5 is
  // neither and throws.
  EXPECT_EQ(Succeeds(folder.Node({"check.mjs"})),
            "values=[6,8209,32768,-1,28,34,14]\n"
            "texts=[\"F\",\"attribute\",\"asc\",\"R\",\"groupfooter\"]\n"
            "bool=TTFFT\n"
            "design={\"name\":\"n\",\"label\":\"n\",\"type\":2,\"value\":2,\"defaultValue\":3,\"values\":[4]}\n"
            "inherits=[true,9]\n"
            "safe=[true,\"class of R\"]\n"
            "error=Incorect parameter! 5 can cannot be treated as DataClass object!\n");
}

TEST(Scripts, ADataClassModuleLoadsWithItsDependenciesAndWorksOnItsRecords) {
  TOrderClasses classes;
  TScriptFolder folder;
  folder.Write("basetypes.js", BaseTypes());
  TRef<TFakeDataClass> deep = ScriptClass("DEEP", "DEEP");
  // DEEP makes the chain three classes long, which tells baseClass from rootClass: its base is
  // ORDERS, but its root is still BASES. With ORDERS alone both would be BASES.
  deep->SetBaseClass(AsClass(classes.Orders));
  // The module of ORDERS imports those of its base, its lookups and its details, so each of them
  // needs its file before ORDERS can be loaded.
  for (const auto& c : {classes.Bases, classes.Customers, classes.Lines, classes.Orders, deep})
    folder.Write("class." + c->JSName + ".mjs", Module(c));
  const std::string orders = Module(classes.Orders);
  // Two lookups into one class import it once; the lookup into itself imports nothing.
  EXPECT_EQ(orders.rfind("import {BASES, BASESs, BASES__Class, BASES__LookupField} from \"class:BASES\";\n"
                         "import {OrderEditor} from \"kestrova:sales.OrderEditor\";\n"
                         "import {CUSTOMERS, CUSTOMERSs, CUSTOMERS__Class, CUSTOMERS__LookupField} from "
                         "\"class:CUSTOMERS\";\n"
                         "import {LINES, LINESs, LINES__Class, LINES__LookupField} from \"class:LINES\";\n"
                         "function L(",
                         0),
            0u)
      << orders;
  // f prints a field's constructor, index, source, database name, script name and parent. The
  // customer's name can be reached in two ways that must stay apart: ORDERS.customerName is field
  // 4 of ORDERS without a parent, while ORDERS.customer.name is field 0 of CUSTOMERS with the
  // lookup as its parent. Comparing ORDERS.customer with itself shows that two reads give the same
  // object, not a new one each time.
  folder.Write("check.mjs", R"(
import { show } from './stubs.mjs';
const m = await import('class:ORDERS');
const { ORDERS, ORDERSs, ORDERS__Class, ORDERS__LookupField } = m;
const { BASES, BASESs, BASES__Class, BASES__LookupField } = await import('class:BASES');
const { CUSTOMERS, CUSTOMERS__LookupField } = await import('class:CUSTOMERS');
const { LINES__Class } = await import('class:LINES');
const { OrderEditor } = await import('kestrova:sales.OrderEditor');
const proto = (c) => Object.getPrototypeOf(c);
show('exports', Object.keys(m).sort());
show('extends', [proto(ORDERS) === BASES, proto(ORDERSs) === BASESs, proto(ORDERS__Class) === BASES__Class,
                 proto(ORDERS__LookupField) === BASES__LookupField, proto(BASES) === __Record]);
const dc = ORDERS.dataClass;
show('class', [dc instanceof ORDERS__Class, dc.classDatabaseName, dc.className, dc.localization.name,
               ORDERS.baseClass === BASES, ORDERS.rootClass === BASES, BASES.baseClass, ORDERS.editorApp === OrderEditor]);
const f = (x) => [x.constructor.name, x.fieldIndex, x.fieldSource, x.fieldDatabaseName, x.fieldName,
                  x.fieldParent === undefined ? 'none' : x.fieldParent === ORDERS.customer ? 'customer' : '?'];
show('fields', [f(ORDERS.note), f(ORDERS.paid), f(ORDERS.customer), f(ORDERS.customerName), f(ORDERS.parent)]);
show('lookup', [f(ORDERS.customer.name), ORDERS.customer.name.dataClass === CUSTOMERS.dataClass,
                ORDERS.customer === ORDERS.customer, 'hidden' in ORDERS.dataClass]);
const r = new ORDERS();
r.paid = true; r.qty = 5; r.customer = 'c1'; r.note = 'n';
show('record', [r.constructedWith === dc, r.paid, r.qty, r.customer, r.calls]);
r.values[1] = 'F';
show('bool', r.paid);
try { r.customerName = 'x'; } catch (e) { show('read-only', e.constructor.name); }
show('details', [r.lines, ORDERS.lines instanceof LINES__Class, ORDERS.lines.classDatabaseName,
                 ORDERS.lines.classParent === dc, ORDERS.dataClass.lines === ORDERS.lines]);
show('layout', [dc.attributesLayout instanceof Attributes, dc.attributesLayout.layout, dc.attributesLayout === dc.attributesLayout]);
show('alias', [dc.as('o') instanceof ORDERS__Class, dc.as('o').classAlias]);
show('script', ORDERS.who());
const list = new ORDERSs();
show('list', [list.constructedWith === dc, list.class === ORDERS, list.baseClass === BASES, list.dataClass === dc]);
const { DEEP } = await import('class:DEEP');
show('deep', [Object.getPrototypeOf(DEEP) === ORDERS, DEEP.rootClass === BASES, DEEP.baseClass === ORDERS]);
show('registered', __registered.filter((x) => x[2] === 'ORDERS' || x[2] === 'ORDERSs')
                      .map((x) => [x[0], x[1], x[2], x[3] === ORDERS || x[3] === ORDERSs, x[4] === dc]));
)");
  // The recorded calls show what the setters pass on: true for PAID at index 1 becomes the text T,
  // 5 for QTY at index 2 stays a number, and the lookup at index 3 goes through setL. Reading
  // turns the text back, so a stored F reads as false. Assigning to customerName raises a
  // TypeError because module code is strict; sloppy code would ignore it. --no-warnings matters
  // since the compared output includes standard error.
  EXPECT_EQ(Succeeds(folder.Node({"--no-warnings", "--import", "./register.mjs", "check.mjs"})),
            "exports=[\"ORDERS\",\"ORDERS__Class\",\"ORDERS__LookupField\",\"ORDERSs\"]\n"
            "extends=[true,true,true,true,true]\n"
            "class=[true,\"ORDERS\",\"ORDERS\",\"ORDERS\",true,true,null,true]\n"
            "fields=[[\"__Field\",0,\"BASES\",\"NOTE\",\"note\",\"none\"],[\"__Field\",1,\"ORDERS\",\"PAID\",\"paid\","
            "\"none\"],[\"CUSTOMERS__LookupField\",3,\"ORDERS\",\"CUSTOMER\",\"customer\",\"none\"],[\"__Field\",4,"
            "\"ORDERS\",\"CUSTOMER_NAME\",\"customerName\",\"none\"],[\"ORDERS__LookupField\",6,\"ORDERS\","
            "\"PARENT\",\"parent\",\"none\"]]\n"
            "lookup=[[\"__Field\",0,\"CUSTOMERS\",\"NAME\",\"name\",\"customer\"],true,true,false]\n"
            "record=[true,true,5,\"c1\",[\"setV(1, \\\"T\\\", 258)\",\"setV(2, 5, 3)\",\"setL(3)\","
            "\"setV(0, \\\"n\\\", 258)\"]]\n"
            "bool=false\n"
            "read-only=TypeError\n"
            "details=[\"detail 0\",true,\"LINES\",true,true]\n"
            "layout=[true,{\"rows\":2},true]\n"
            "alias=[true,\"o\"]\n"
            "script=ORDERS of ORDERS\n"
            "list=[true,true,true,true]\n"
            "deep=[true,true,true]\n"
            "registered=[[\"__record\",\"BASES\",\"ORDERS\",true,true],[\"__records\",\"BASESs\",\"ORDERSs\",true,"
            "false]]\n");
}

TEST(Scripts, NamesThatAreNoIdentifiersOrHoldScriptSyntaxStayText) {
  // A class name, field name and source with a quote, a backslash, a script end tag, a line break
  // and U+2028; an app name with a template placeholder; a script name that is no identifier.
  const std::string hostile = "SYS$Q\"B\\S</script>\nL\u2028E";
  // The part behind the dot, Ed, is the export looked up in the loaded module. The part before it
  // would run its assignment if it reached a template literal without escapes.
  const std::string app = "x`${globalThis.hacked = 1}`.Ed";
  // Only the class name is hostile; the script name Hostile is a plain identifier, so the module
  // can be generated, written to a file and imported.
  TRef<TFakeDataClass> c = ScriptClass(hostile, "Hostile");
  c->Definition().SetEditorApp(app);
  TClassField* f = ScriptField(*c, hostile + "F", "label");
  // The endings F and S make the field name and the source differ from the class name, so a text
  // that lands in the wrong place shows in the comparison.
  f->SetSource(hostile + "S");
  // As an accessor name this text would end the declaration and run an assignment. Unlike a bad
  // class name, it costs only the one field: the generator reports it and goes on with the others.
  ScriptField(*c, "INJECT", "x;globalThis.hacked=1//");
  TReports reports;
  const std::string module = Module(c, &reports);
  EXPECT_EQ(reports.Text,
            "2/5 Field's Hostile.INJECT script name \"x;globalThis.hacked=1//\" is no script identifier; the field is "
            "left out\n");

  TScriptFolder folder;
  folder.Write("basetypes.js", BaseTypes());
  folder.Write("class.Hostile.mjs", module);
  Succeeds(folder.Node({"--check", "class.Hostile.mjs"}));
  // globalThis.hacked would be set if the app name or the script name of INJECT ran as code. The
  // names are printed as hex because the line break in them would otherwise split the lines of the
  // output.
  folder.Write("check.mjs", R"(
import { show, hex } from './stubs.mjs';
const { Hostile } = await import('class:Hostile');
show('name', hex(Hostile.dataClass.classDatabaseName));
show('localization', hex(Hostile.dataClass.localization.name));
show('field', hex(Hostile.label.fieldDatabaseName));
show('source', hex(Hostile.label.fieldSource));
show('left out', 'x' in Hostile.dataClass);
show('hacked', globalThis.hacked === undefined ? 'no' : 'yes');
)");
  // register.mjs has to be loaded ahead of the check script, since node itself cannot resolve the
  // class: scheme that the import uses.
  EXPECT_EQ(Succeeds(folder.Node({"--no-warnings", "--import", "./register.mjs", "check.mjs"})),
            "name=" + Hex(hostile) + "\nlocalization=" + Hex(hostile) + "\nfield=" + Hex(hostile + "F") +
                "\nsource=" + Hex(hostile + "S") + "\nleft out=false\nhacked=no\n");
  // The app is loaded when the system class initializes, by a template literal that keeps its text.
  EXPECT_NE(module.find("(await import(`kestrova:x\\`\\${globalThis.hacked = 1}\\`.Ed`))?.[`Ed`]"), std::string::npos)
      << module;

  // A class whose script name cannot name a class is not generated.
  TRef<TFakeDataClass> bad = ScriptClass("BAD", "class");
  EXPECT_THROW(Module(bad), Exception);
  bad->JSName = "A-B";
  EXPECT_THROW(JSGenerate_ClassTypeDefines(AsClass(bad), "", {}), Exception);
}

TEST(Scripts, SystemClassesExtendTheirNativeBases) {
  // No base class is set for these three, yet each gets a native one: __App for SYS$APP, __Grantee
  // for SYS$GRANTEE and __log for LOG$ORDERS. The App class has three fields so that the test can
  // tell those with an accessor of their own from those without.
  TRef<TFakeDataClass> app = ScriptClass("SYS$APP", "App", TFakeDataClass::kDocumentClass);
  ScriptField(*app, "NAME", "name");
  ScriptField(*app, "KIND", "kind");
  ScriptField(*app, "COMMENT", "comment");
  TRef<TFakeDataClass> grantee = ScriptClass("SYS$GRANTEE", "Grantee");
  TRef<TFakeDataClass> log = ScriptClass("LOG$ORDERS", "OrdersLog");
  TScriptFolder folder;
  folder.Write("basetypes.js", BaseTypes());
  for (const auto& c : {app, grantee, log}) folder.Write("class." + c->JSName + ".mjs", Module(c));
  // own looks at the prototype of the generated class alone, not at what it inherits. So name and
  // comment give false and only kind gives true, although App.name still describes the field NAME.
  // The args check shows that a constructor argument reaches the native base.
  folder.Write("check.mjs", R"(
import { show } from './stubs.mjs';
const { App, Apps } = await import('class:App');
const { Grantee, Grantees } = await import('class:Grantee');
const { OrdersLog } = await import('class:OrdersLog');
const own = (c, name) => Object.getOwnPropertyDescriptor(c.prototype, name) !== undefined;
show('app', [Object.getPrototypeOf(App) === __App, new App({ a: 1 }).args, Object.getPrototypeOf(Apps) === __Apps,
             App.baseClass === __App, App.name.fieldDatabaseName, own(App, 'name'), own(App, 'comment'), own(App, 'kind'),
             typeof App.__initialize, App.ocrTemplates]);
show('grantee', [Object.getPrototypeOf(Grantee) === __Grantee, Grantee.baseClass === __Grantee]);
show('log', Object.getPrototypeOf(OrdersLog) === __log);
show('registered', __registered.map((x) => x[0] + ' ' + x[1] + ' ' + x[2]));
)");
  // The registrations come in the order of the imports in the check script, the record class
  // before its list class. A list class is named after the record class with an s added, so
  // OrdersLog gives OrdersLogs.
  EXPECT_EQ(Succeeds(folder.Node({"--no-warnings", "--import", "./register.mjs", "check.mjs"})),
            "app=[true,{\"a\":1},true,true,\"NAME\",false,false,true,\"function\",null]\n"
            "grantee=[true,true]\n"
            "log=true\n"
            "registered=[\"__app __App App\",\"__apps __Apps Apps\",\"__grantee __Grantee Grantee\","
            "\"__grantees __Grantees Grantees\",\"__log __log OrdersLog\",\"__logs __logs OrdersLogs\"]\n");
}

TEST(Scripts, AClassForTheModuleCacheIsAScriptThatTakesItsDependenciesFromTheCache) {
  TOrderClasses classes;
  TScriptFolder folder;
  folder.Write("basetypes.js", BaseTypes());
  for (const auto& c : {classes.Bases, classes.Customers, classes.Lines})
    folder.Write("class." + c->JSName + ".mjs", Module(c));
  folder.Write("kestrova.sales.OrderEditor.mjs", "export class OrderEditor {}\n");
  // This form has no import statements and runs as a plain script. The text "  extra() {}" becomes
  // a method of the list class ORDERSs, and with these flags the class script set in TOrderClasses
  // is left out, which is why who is undefined below.
  folder.Write("orders.js", JSGenerate_Class(AsClass(classes.Orders), false, true, true, false, true, "  extra() {}",
                                             JSGenerate_ClassTypeDefines_ErrorCallback()));
  // The cache must be filled before orders.js runs, because the script takes its base and lookup
  // classes from there while it is evaluated. runInThisContext runs it in the global scope of this
  // context, so the check script can use ORDERS and ORDERSs without importing them.
  folder.Write("check.mjs", R"(
import fs from 'node:fs';
import vm from 'node:vm';
import { show } from './stubs.mjs';
for (const name of ['class:BASES', 'class:CUSTOMERS', 'class:LINES', 'kestrova:sales.OrderEditor'])
  __moduleCache[name] = await import(name);
vm.runInThisContext(fs.readFileSync('orders.js', 'utf8'));
show('class', [ORDERS.customer instanceof __moduleCache['class:CUSTOMERS'].CUSTOMERS__LookupField,
               typeof ORDERS.who, typeof new ORDERSs().extra, ORDERS.editorApp.name]);
)");
  EXPECT_EQ(Succeeds(folder.Node({"--no-warnings", "--import", "./register.mjs", "check.mjs"})),
            "class=[true,\"undefined\",\"function\",\"OrderEditor\"]\n");
}

TEST(Scripts, ListMethodsBehaveLikeArrayMethodsOverTheNativeList) {
  TScriptFolder folder;
  // The second and third arguments name the properties that the recursive methods descend into.
  // TestList has one, children; AttrList has two, and attributes is visited before subattributes,
  // which gives the order p q r below.
  folder.Write("methods.js", JSGenerate_ClassArrayManipulationMethods("TestList", "children", "", {}) +
                                 JSGenerate_ClassArrayManipulationMethods("AttrList", "attributes", "subattributes", {}));
  Succeeds(folder.Node({"--check", "methods.js"}));
  folder.Write("check.mjs", R"(
import fs from 'node:fs';
import vm from 'node:vm';
import { show } from './stubs.mjs';
// A native list: length, indexing, append; its records detach themselves.
class TestList {
  constructor(...items) {
    this.items = [];
    const list = new Proxy(this, { get: (t, k, r) => typeof k === 'string' && /^[0-9]+$/.test(k) ? t.items[+k] : Reflect.get(t, k, r) });
    for (const item of items) list.append(item);
    return list;
  }
  get length() { return this.items.length; }
  append(r) { this.items.push(r); if (r) r.list = this; return r; }
}
class AttrList extends TestList {}
const rec = (id, more = {}) => ({ id, detach() { this.list.items.splice(this.list.items.indexOf(this), 1); }, ...more });
Object.assign(globalThis, { TestList, AttrList });
vm.runInThisContext(fs.readFileSync('methods.js', 'utf8'));
const abc = () => new TestList(rec('a'), rec('b'), rec('c'));
const ids = (l) => l.ids().join('');
let l = abc();
show('iterate', [...l].map((r) => r.id).join(''));
const [a, b] = [rec('a'), rec('b')];
const aba = new TestList(a, b, a, rec('c'));
show('lastIndexOf', [aba.lastIndexOf(a), aba.lastIndexOf(a, 1), aba.lastIndexOf(aba[3], 1), aba.lastIndexOf(b, -1), aba.lastIndexOf(a, 9)]);
show('indexOf', [aba.indexOf(a, 1), aba.includes(a, -1), aba.includes(b, -1), aba.includes(b, -2), aba.indexOf(rec('x'))]);
show('slice', [l.slice(0, 1).map((r) => r.id), l.slice(-1).map((r) => r.id), l.slice().length, l.slice(1, -1).map((r) => r.id)]);
const spliced = (f) => { const x = abc(); f(x); return ids(x); };
show('splice', [spliced((x) => x.splice(1, 5)), spliced((x) => x.splice(-1, 1)), spliced((x) => x.splice(2, 1)),
                spliced((x) => x.splice(0, 1, rec('d'), rec('e'))), spliced((x) => x.splice(1))]);
const one = new TestList(rec('z'));
show('reduceRight one', one.reduceRight((t, e, i, arr) => [t, e.id, i, arr === one]));
const results = (r) => { let n = 0; return () => ++n; };
show('reduceRight', [l.reduceRight(results(), 0), l.reduceRight(results()), l.reduce(results(), 0), l.reduce(results())]);
let calls = 0;
show('every', [new TestList().every(() => false), l.every(() => { calls++; return 0; }), calls, l.every((e) => e.id < 'z')]);
show('some', [l.some((e) => e.id === 'b'), l.some(() => 0)]);
const holes = new TestList(rec('a'), null, rec('b'));
show('holes', [holes.filter(() => true).length, holes.ids(), holes.map((e, i) => i), holes.findIndex((e) => e.id === 'b'),
               holes.concat(abc(), 7).length, holes.concat(7)[1]]);
show('push', [l.push(rec('d')), l.push([rec('e'), rec('f')]), l.push(new TestList(rec('g'))), ids(l)]);
show('shift pop', [l.shift().id, l.pop().id, ids(l), l.first().id, l.last().id, new TestList().first(), new TestList().pop()]);
const tree = new TestList(rec('a', { children: new TestList(rec('a1', { children: new TestList(rec('a11')) })) }), rec('b'));
const seen = [];
tree.forEachRecursive((e) => seen.push(e.id));
show('recursive', [tree.findRecursive((e) => e.id === 'a11').id, tree.findRecursive((e) => e.id === 'q'), seen.join(' ')]);
const attrs = new AttrList(rec('p', { attributes: new AttrList(rec('q')), subattributes: new AttrList(rec('r')) }));
const visited = [];
attrs.forEachRecursive((e) => visited.push(e.id));
show('two lists', [attrs.findRecursive((e) => e.id === 'r').id, attrs.findRecursive((e) => e.id === 'q').id, visited.join(' ')]);
show('find', [l.find((e) => e.id > 'b').id, l.find(() => false), l.map((e, i) => e.id + i).join()]);
)");
  // The expected values fix the lists' own rules. slice includes its end index, and negative
  // positions count from the last index: on abc, slice(0, 1) gives a b, slice(-1) starts at 2 - 1
  // = 1 and gives b c, and slice(1, -1) also ends at 1 and gives b. splice puts new records at the
  // end, so replacing a with d and e gives bcde. In the reduce line the callback returns 1, 2 and
  // 3, and the result is their sum, 6, with or without a start value.
  EXPECT_EQ(Succeeds(folder.Node({"check.mjs"})),
            "iterate=abc\n"
            "lastIndexOf=[2,0,-1,1,2]\n"
            "indexOf=[2,true,false,true,-1]\n"
            "slice=[[\"a\",\"b\"],[\"b\",\"c\"],3,[\"b\"]]\n"
            "splice=[\"a\",\"ac\",\"ab\",\"bcde\",\"a\"]\n"
            "reduceRight one=[null,\"z\",0,true]\n"
            "reduceRight=[6,6,6,6]\n"
            "every=[true,0,1,true]\n"
            "some=[true,false]\n"
            "holes=[2,[\"a\",\"b\"],[0,2],2,7,null]\n"
            "push=[4,6,7,\"abcdefg\"]\n"
            "shift pop=[\"a\",\"g\",\"bcdef\",\"b\",\"f\",null,null]\n"
            "recursive=[\"a11\",null,\"a a1 a11 b\"]\n"
            "two lists=[\"r\",\"q\",\"p q r\"]\n"
            "find=[\"c\",null,\"b0,c1,d2,e3,f4\"]\n");
}

TEST(Scripts, TheGeneratorPreludeRegistersEveryGenerator) {
  TRef<TFakeGenerators> generators = MakeRef<TFakeGenerators>();
  // Counter comes without a script and Invoice with one. Both must end up in the generators object
  // and nowhere else: typeof Counter gives "undefined", so the class names do not become globals.
  // That the prototype of Counter is a Generator shows that a class is made even where no text was
  // given.
  generators->Add(MakeRef<TFakeGenerator>("Counter"));
  generators->Add(MakeRef<TFakeGenerator>("Invoice", "class Invoice extends Generator {\n  next() { return 7; }\n}"));
  TScriptFolder folder;
  folder.Write("generators.js", JSGenerate_Generators(TRef<IGenerators>(generators.get())));
  folder.Write("check.mjs", R"(
import fs from 'node:fs';
import vm from 'node:vm';
import { show } from './stubs.mjs';
vm.runInThisContext(fs.readFileSync('generators.js', 'utf8'));
show('generators', [Object.keys(generators), generators.Counter.prototype instanceof Generator, new generators.Invoice().next(),
                    typeof Counter]);
)");
  EXPECT_EQ(Succeeds(folder.Node({"check.mjs"})), "generators=[[\"Counter\",\"Invoice\"],true,7,\"undefined\"]\n");
}

TEST(Scripts, TheDeclarationsPassTheStrictTypeChecker) {
  TOrderClasses classes;
  // The flag is added with |= so that kHasDetails, set in TOrderClasses, stays; use.ts still reads
  // r.lines.
  classes.Orders->Flags |= TFakeDataClass::kDocumentClass;
  // The search app goes with the static search() that use.ts calls and that gives a Promise of the
  // record.
  classes.Orders->Definition().SetSearchApp("sales.Find");
  ScriptField(*classes.Orders, "WHEN", "when", DT::dtDate);
  ScriptField(*classes.Orders, "PICTURE", "picture", DT::dtBlob);
  TRef<TFakeDataClass> storage = ScriptClass("SYS$STORAGE", "Storage");
  ScriptField(*storage, "NAME", "name");
  Lookup(*classes.Lines, "STORAGE", "storage", storage);
  TRef<TFakeDataClass> app = ScriptClass("SYS$APP", "App", TFakeDataClass::kDocumentClass);
  ScriptField(*app, "NAME", "name");
  ScriptField(*app, "KIND", "kind", DT::dtInteger);
  TRef<TFakeDataClass> grantee = ScriptClass("SYS$GRANTEE", "Grantee");
  ScriptField(*grantee, "MAIL", "mail");
  TRef<TFakeDataClass> log = ScriptClass("LOG$ORDERS", "OrdersLog");
  TRef<TFakeDataClass> derived = ScriptClass("SPECIAL", "SPECIAL");
  derived->SetBaseClass(AsClass(classes.Orders));
  ScriptField(*derived, "EXTRA", "extra", DT::dtCurrency);

  std::string declarations, prelude;
  JSGenerate_BaseTypes(prelude, declarations, true);
  TReports reports;
  // All classes report into the same object, so the one check below covers them all. The member
  // text passed in lands in the list classes: list.extra in use.ts is this one, while
  // special.extra is the field EXTRA of SPECIAL.
  for (const auto& c : {classes.Bases, classes.Customers, classes.Lines, classes.Orders, storage, app, grantee, log,
                        derived})
    declarations += JSGenerate_ClassTypeDefines(AsClass(c), "  readonly extra: number;", reports.Callback());
  EXPECT_EQ(reports.Text, "");

  TScriptFolder folder;
  folder.Write("classes.d.ts", declarations);
  // The annotations are the checks here, since nothing is run: each constant must accept the type
  // the declarations give its value. App and Grantees are used without an import, so they have to
  // be declared globally, while ORDERS, SPECIAL, Storage and LINES come from their class: modules.
  // special.qty is declared in ORDERS and tests that fields are inherited.
  folder.Write("use.ts", R"(
import { ORDERS, ORDERSs } from "class:ORDERS";
import { SPECIAL } from "class:SPECIAL";
import { Storage } from "class:Storage";
import { LINES } from "class:LINES";
const r = new ORDERS();
r.paid = true;
r.qty = 5;
const when: Date = r.when;
const customer: string = r.customer.name;
const lines: number = r.lines.length;
const storage: Storage | undefined = new LINES().storage;
const list: ORDERSs = ORDERS.where(ORDERS.qty, WhereOperator.Equal, 5).orderBy("QTY", SortOrder.Asc).select();
const found: Promise<ORDERS> = ORDERS.search();
const special: SPECIAL = new SPECIAL();
const extra: number = special.extra + special.qty + list.extra;
const names: string[] = list.filter((o) => o.paid).map((o) => o.customer.name);
const app: App = new App({});
const kind: number = app.kind;
const grantees: Grantees = new Grantees();
export { when, customer, lines, storage, found, extra, names, kind, grantees };
)");
  TRunResult run = folder.Tsc({"stubs.d.ts", "classes.d.ts", "use.ts"});
  // The declarations are added to the message because the errors of tsc name lines of
  // classes.d.ts, a file in a private folder.
  EXPECT_EQ(run.ExitCode, 0) << run.Output << declarations;

  // The checker does check: a wrong type is refused.
  folder.Write("wrong.ts", "import { ORDERS } from \"class:ORDERS\";\nconst n: number = new ORDERS().paid;\nexport { n };\n");
  run = folder.Tsc({"stubs.d.ts", "classes.d.ts", "wrong.ts"});
  EXPECT_NE(run.ExitCode, 0);
  // Position 2,7 is the n of "const n" on the second line, and TS2322 is the error for a value
  // that does not fit the declared type. Matching both shows that the run failed over the Boolean
  // given to a number, not over a broken import or declaration.
  EXPECT_NE(run.Output.find("wrong.ts(2,7): error TS2322"), std::string::npos) << run.Output;
}
