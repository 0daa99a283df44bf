// Script source generation, read as text: the base names and heads of a data class's classes,
// reported lookups, layouts, the declarations' modules, imports and members, list method
// exclusions, the query declarations and the generator prelude. (Tests that run the scripts in
// Node and the declarations in tsc are in tests/scripts.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Common.JS.h"
#include "Common.Rtl.SysUtils.h"
#include "FakeDataClass.h"
#include "FakeGenerator.h"
#include "TestDataClasses.h"

using namespace kestrova;
using kestrova::test::AsClass;
using kestrova::test::ScriptClass;
using kestrova::test::ScriptField;
using DT = TDataClassField::DataType;

namespace {

// A class whose data class reports no root class.
class TRootlessClass : public TFakeDataClass {
public:
  using TFakeDataClass::TFakeDataClass;
  TRef<IDataClass> GetRootClass() override { return nullptr; }
};

// Generates the module text and, if reports is given, adds one line per report in the form
// kind/depth, a space and the message, with the word data in between when the report carries a
// value. A null pointer drops the reports. The callback keeps the pointer, so the string must live
// until the call returns.
std::string Module(const TRef<IDataClass>& c, std::string* reports = nullptr, bool asExport = true,
                   bool asVariable = false) {
  return JSGenerate_Class(c, asExport, asVariable, false, false, false, "",
                          [reports](int32_t kind, const std::string& message, const Variant& data, int32_t depth) {
                            if (reports)
                              *reports += std::to_string(kind) + "/" + std::to_string(depth) +
                                          (data.IsEmpty() ? " " : " data ") + message + "\n";
                          });
}

std::string Declarations(const TRef<TFakeDataClass>& c) { return JSGenerate_ClassTypeDefines(AsClass(c), "", {}); }

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Moves on by one character after a hit, so overlapping hits would count as well. The parts
// counted in these tests cannot overlap with themselves.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(JSGenerate, TheClassNameDecidesTheNativeBasesAndTheRegistration) {
  struct TCase {
    TRef<IDataClass> Class;
    std::vector<std::string> Parts;
  };
  // The class name ORDERS has no special prefix, so this case shows the ordinary bases. The
  // missing root class must come out as undefined in the getters.
  TRef<TRootlessClass> rootless = MakeRef<TRootlessClass>("ORDERS");
  rootless->JSName = "Orders";
  // The data class name picks the native bases: SYS$DSGRANTEE gets __Grantee, LOG$ORDERS gets
  // __log and __logs, SYS$APP gets __App and __Apps, and ORDERS gets __Record and __Records. The
  // list class is the script name with an s added, so Orders gives Orderss. The registration calls
  // have to name the same base as the class heads.
  const TCase cases[] = {
      {TRef<IDataClass>(rootless.get()),
       {"export class Orders__Class extends __Class { \n", "export class Orders__LookupField extends __LookupField { \n",
        "export class Orders extends __Record { \n", "export class Orderss extends __Records { \n",
        "  static get baseClass() {\n    return undefined;\n  }\n", "  static get rootClass() {\n    return undefined;\n",
        "  get rootClass() {\n    return undefined;\n", "  constructor(dataClass = Orders.#dataClass) {\n",
        "  constructor( dataClass = Orders.dataClass ) {\n",
        "\n__register_class_derived_from___record(\"__Record\", \"Orders\", Orders, Orders.dataClass);\n"
        "__register_class_derived_from___records(\"__Records\", \"Orderss\", Orderss);\n"}},
      {AsClass(ScriptClass("SYS$DSGRANTEE", "DsGrantee")),
       {"export class DsGrantee extends __Grantee { \n", "  static get baseClass() {\n    return __Grantee;\n",
        "__register_class_derived_from___grantee(\"__Grantee\", \"DsGrantee\"", "static async __initialize() {\n  }\n"}},
      {AsClass(ScriptClass("LOG$ORDERS", "OrdersLog")),
       {"export class OrdersLog extends __log { \n", "export class OrdersLogs extends __logs { \n",
        "__register_class_derived_from___logs(\"__logs\", \"OrdersLogs\", OrdersLogs);"}},
      {AsClass(ScriptClass("SYS$APP", "App")),
       {"export class App extends __App { \n", "  constructor(args = undefined) {\n    super(args);\n  }\n",
        "export class Apps extends __Apps { \n  get class() {\n",
        "__register_class_derived_from___app(\"__App\", \"App\", App, App.dataClass);"}},
  };
  // The module is generated anew for each part, so generating must not change the data class in a
  // way that alters the next text.
  for (const TCase& c : cases)
    for (const std::string& part : c.Parts) EXPECT_TRUE(Has(Module(c.Class), part)) << part << "\n" << Module(c.Class);

  TRef<TFakeDataClass> plain = ScriptClass("ORDERS", "Orders");
  // As a variable the class becomes an expression assigned with var. With both switches off it is
  // a plain class statement, and the line break before "class" in the expected part shows that no
  // export precedes it.
  EXPECT_TRUE(Has(Module(AsClass(plain), nullptr, false, true), "var Orders = class extends __Record { \n"));
  EXPECT_TRUE(Has(Module(AsClass(plain), nullptr, false, false), "\nclass Orders extends __Record { \n"));
  EXPECT_FALSE(Has(Module(AsClass(plain)), "__initialize"));  // only system classes load apps on start
}

TEST(JSGenerate, ALookupIntoAClassNotLoadedIsReportedOnceAndWrittenAsAPlainField) {
  TRef<TFakeDataClass> customers = ScriptClass("CUSTOMERS", "Customers");
  TRef<TFakeDataClass> orders = ScriptClass("ORDERS", "Orders");
  TClassField* customer = orders->AddLookup("CUSTOMER", AsClass(customers));
  customer->SetJavaScriptName("customer");
  // The lookup is made with a real class and loses the class object afterwards. What remains is
  // the name CUSTOMERS with nothing behind it, which is the state of a class that is not loaded.
  customer->GetLookUp()->SetDataClassObject(nullptr);
  std::string reports;
  const std::string module = Module(AsClass(orders), &reports);
  // The whole text is compared, so a second report for the same field would fail the test. The
  // prefix 2/5 is the kind and the depth, and the missing word data shows that no value came with
  // the report.
  EXPECT_EQ(reports, "2/5 Lookup field's Orders.customer DataClass CUSTOMERS does not exist in the system!\n");
  EXPECT_TRUE(Has(module, "new __Field(this, 0, \"ORDERS\", \"CUSTOMER\", \"customer\", undefined)"));
  // Without its target the field is written like a plain string field, so its setter passes the
  // string type.
  EXPECT_TRUE(Has(module, "#set_customer = (v)=> this.__setV(0, v, AttributeRawType.String);"));
  // An import would name a module that cannot be supplied, and the script would then fail to load.
  EXPECT_FALSE(Has(module, "import"));

  // Emptied so that the reports of the declarations are judged apart from those of the script.
  reports.clear();
  const std::string declarations =
      JSGenerate_ClassTypeDefines(AsClass(orders), "", [&](int32_t, const std::string& m, const Variant&, int32_t) {
        reports += m + "\n";
      });
  EXPECT_EQ(reports, "Lookup field's Orders.customer DataClass CUSTOMERS does not exist in the system!\n");
  // The declarations follow the script: the static member is a __Field and the getter returns a
  // string, not a Customers record.
  EXPECT_TRUE(Has(declarations, "  static readonly customer: __Field;\n  get customer(): string;\n"));
}

TEST(JSGenerate, WithoutLayoutThereIsNoLocalizationFunctionAndNoLayout) {
  TRef<TFakeDataClass> orders = ScriptClass("ORDERS", "Orders");
  const std::string module = Module(AsClass(orders));
  // rfind with position 0 can match at the very start and nowhere else, so this tests what the
  // text begins with. The same form is used in the tests below.
  EXPECT_EQ(module.rfind("\nexport class Orders__Class", 0), 0u) << module;
  EXPECT_TRUE(Has(module, "  get attributesLayout() {\n    return undefined;\n  }\n"));
  EXPECT_FALSE(Has(module, "function L("));

  // A layout's own line breaks are indented into its getter; the code is not scanned for placeholders.
  orders->AttributesLayoutCode = "{a: 1,\r\nb: \"{JSCLASS}\"}";
  const std::string withLayout = Module(AsClass(orders));
  EXPECT_TRUE(Has(withLayout, "this.__attributesLayout = new Attributes({a: 1,\r\n\t\tb: \"{JSCLASS}\"});"));
  // The function hands the template literal over to the localization of its own class, so the
  // class name must be the generated one.
  EXPECT_TRUE(Has(withLayout, "function L(literals, ...values) {\n  return Orders.localization.localize(literals, ...values);\n}\n"));
  orders->Script = "  static get layout() { return {LAYOUT}; }";
  // The placeholder in the class script is replaced by the same expression that the getter holds.
  // The {JSCLASS} inside the layout is still there afterwards, so inserted text is not searched
  // for placeholders again.
  EXPECT_TRUE(Has(Module(AsClass(orders)), "static get layout() { return new Attributes({a: 1,\r\n\t\tb: \"{JSCLASS}\"}); }"));
}

TEST(JSGenerate, DeclarationsOfSystemClassesAreGlobalOthersLiveInTheirModule) {
  TRef<TFakeDataClass> storage = ScriptClass("SYS$STORAGE", "Storage");
  TRef<TFakeDataClass> customers = ScriptClass("CUSTOMERS", "CUSTOMERS");
  TRef<TFakeDataClass> orders = ScriptClass("ORDERS", "ORDERS");
  // Both classes get two lookups into CUSTOMERS and one into themselves. The first pair shows
  // whether an import is written twice, the last whether a class imports itself.
  for (const auto& c : {storage, orders}) {
    for (const char* name : {"A", "B"}) c->AddLookup(name, AsClass(customers))->SetJavaScriptName(name);
    c->AddLookup("SELF", AsClass(c))->SetJavaScriptName("self");
  }
  const std::string global = Declarations(storage);
  EXPECT_EQ(global.rfind("declare class Storage__Class extends __Class {\n", 0), 0u) << global;
  EXPECT_FALSE(Has(global, "import"));
  // The module gives out the global names again through aliases that begin with two underscores. A
  // const named Storage inside the module and typed as typeof Storage would refer to itself, not
  // to the global class.
  EXPECT_TRUE(Has(global, "}\ndeclare module \"class:Storage\" {\n  const __Storage: typeof Storage; type __Storage = "
                          "Storage;\n"));
  EXPECT_TRUE(Has(global, "  export { __Storage as Storage, __Storages as Storages, __Storage__Class as "
                          "Storage__Class, __Storage__LookupField as Storage__LookupField }\n}\n"));

  const std::string local = Declarations(orders);
  EXPECT_EQ(local.rfind("declare module \"class:ORDERS\" {\n  import {CUSTOMERS, CUSTOMERSs, CUSTOMERS__Class, "
                        "CUSTOMERS__LookupField} from \"class:CUSTOMERS\";\nclass ORDERS__Class extends __Class {\n",
                        0),
            0u)
      << local;
  // One import serves both lookups into CUSTOMERS, and the lookup into ORDERS itself adds none.
  EXPECT_EQ(Occurrences(local, "import"), 1u);
  EXPECT_TRUE(Has(local, "  static readonly self: ORDERS__LookupField;\n  get self(): ORDERS;\n"));
  // The classes are declared inside the module here, so they are exported under their own names
  // without aliases.
  EXPECT_TRUE(local.ends_with("  export { ORDERS, ORDERSs, ORDERS__Class, ORDERS__LookupField }\n}\n"));
}

TEST(JSGenerate, DeclaredMembersFollowTypesLevelsHardCodedNamesAndApps) {
  TRef<TFakeDataClass> app = ScriptClass("SYS$APP", "App", TFakeDataClass::kDocumentClass);
  // The data type decides the declared type: dtDate becomes Date, dtBlob becomes any and dtBoolean
  // becomes boolean. Fields added without a type are expected as string.
  ScriptField(*app, "WHEN", "when", DT::dtDate);
  ScriptField(*app, "DATA", "data", DT::dtBlob);
  ScriptField(*app, "ON", "on", DT::dtBoolean);
  ScriptField(*app, "NAME", "name");
  ScriptField(*app, "COMMENT", "comment");
  TRef<TFakeDataClass> users = ScriptClass("USERS", "Users");
  TClassField* owner = app->AddLookup("OWNER", AsClass(users));
  owner->SetJavaScriptName("owner");
  // The field is added to the lookup's own field list. Its declared name joins both script names
  // with a capital letter in between: owner and mail give ownerMail.
  TFakeDataClass::AddField(*owner->GetLookUp()->GetFields(), "MAIL")->SetJavaScriptName("mail");
  const std::string text = Declarations(app);
  EXPECT_TRUE(Has(text, "  get when(): Date;\n  set when( value: Date );\n"));
  EXPECT_TRUE(Has(text, "  get data(): any;\n"));
  EXPECT_TRUE(Has(text, "  get on(): boolean;\n"));
  // A field shown through a lookup is read-only; owner is one of the names the native class has.
  EXPECT_TRUE(Has(text, "  static readonly owner: Users__LookupField;\n  static readonly ownerMail: __Field;\n"
                        "  get ownerMail(): string;\n  static readonly"));
  // The two static members stand on neighbouring lines, so no getter or setter was written between
  // them. The native class already has name, and declaring it again could clash. The order in
  // which the fields were added above matters for this comparison.
  EXPECT_TRUE(Has(text, "  static readonly name: __Field;\n  static readonly comment: __Field;\n"));
  EXPECT_TRUE(Has(text, "  constructor(args?: AppArguments);\n"));
  EXPECT_TRUE(Has(text, "  static readonly editorApp: any;\n  static readonly searchApp: any;\n"
                        "  static readonly ocrTemplates: OCRTemplates;\n"));
  EXPECT_TRUE(Has(text, "  add(): App;\n"));
  // A grantee class gets no add() returning its own type, while the app class does.
  EXPECT_FALSE(Has(Declarations(ScriptClass("SYS$GRANTEE", "Grantee")), "add(): Grantee"));

  // A derived class declares an app only when it names its own.
  TRef<TFakeDataClass> base = ScriptClass("BASE", "Base");
  TRef<TFakeDataClass> derived = ScriptClass("DERIVED", "Derived");
  derived->SetBaseClass(AsClass(base));
  EXPECT_FALSE(Has(Declarations(derived), "editorApp"));
  // Naming a search app brings in searchApp alone. The last check shows that editorApp still stays
  // out, so each of the two is decided by its own setting.
  derived->Definition().SetSearchApp("find.Derived");
  EXPECT_TRUE(Has(Declarations(derived), "  readonly dataClass: Derived__Class;\n  static readonly searchApp: any;\n"));
  EXPECT_FALSE(Has(Declarations(derived), "editorApp"));
}

TEST(JSGenerate, ListMethodsLeaveOutTheExcludedAndTheRecursiveWithoutChildLists) {
  const std::vector<std::string> all = JSGenerate_ClassArrayManipulationMethodsTypeDefines("Rec", {});
  // An ASSERT, because the next lines read elements 0 and 9 and must not reach past the end of a
  // shorter list.
  ASSERT_EQ(all.size(), 31u);
  EXPECT_EQ(all[0], "[Symbol.iterator](): Iterator<Rec>");
  EXPECT_EQ(all[9], "filter( f: (currentValue: Rec, index: number, arr: Recs)=> boolean ): Recs");
  const std::vector<std::string> some = JSGenerate_ClassArrayManipulationMethodsTypeDefines("Rec", {"readonly", "[Symbol.iterator]"});
  // Two exclusions take two entries away, 31 - 2 = 29. The iterator was the first entry, so add()
  // moves up to index 0 and the order of the rest is kept.
  EXPECT_EQ(some.size(), 29u);
  EXPECT_EQ(some[0], "add(): Rec");

  const std::string methods = JSGenerate_ClassArrayManipulationMethods("Storages", "", "", {});
  EXPECT_FALSE(Has(methods, "Recursive"));
  EXPECT_TRUE(Has(methods, "Storages.prototype[Symbol.iterator] = function() {\n"));
  // Filling the third argument while the second stays empty is still not enough for the recursive
  // methods to be written.
  EXPECT_FALSE(Has(JSGenerate_ClassArrayManipulationMethods("Storages", "", "files", {}), "Recursive"));
  const std::string excluded = JSGenerate_ClassArrayManipulationMethods("Storages", "", "", {"[Symbol.iterator]", "push"});
  EXPECT_FALSE(Has(excluded, "Symbol.iterator"));
  EXPECT_FALSE(Has(excluded, ".push ="));
  EXPECT_TRUE(Has(excluded, "Storages.prototype.filter = function(f) {\n"));
  // The native members have declarations only.
  EXPECT_FALSE(Has(methods, ".add ="));
  // The class name has to replace the placeholder everywhere, as one left behind would end up in
  // the script text.
  EXPECT_FALSE(Has(methods, "{CLASS}"));

  // Both names are written into code, so a text that is no identifier is refused with an exception
  // before it can break the script. The space in the first call and the semicolon in the second
  // show that the two arguments are checked separately.
  EXPECT_THROW(JSGenerate_ClassArrayManipulationMethods("Bad list", "", "", {}), Exception);
  EXPECT_THROW(JSGenerate_ClassArrayManipulationMethods("Files", "a;b", "", {}), Exception);
}

TEST(JSGenerate, QueryDeclarationsAreTwentyLinesEndingInCrLf) {
  const std::string text = JSGenerate_ClassQuerySupport("Rec");
  // Twenty CR LF pairs and twenty LF characters together mean that no LF stands without its CR. A
  // line added to the declarations changes both numbers.
  EXPECT_EQ(Occurrences(text, "\r\n"), 20u);
  EXPECT_EQ(Occurrences(text, "\n"), 20u);
  EXPECT_EQ(text.rfind("  static readonly all: __Field;\r\n  static as(alias: string): typeof Rec;\r\n", 0), 0u);
  EXPECT_TRUE(text.ends_with("  static readonly openBracket: __Query<Recs>;\r\n"));
}

TEST(JSGenerate, TheGeneratorPreludeWritesEachGeneratorsClassAndRegistration) {
  TRef<TFakeGenerators> generators = MakeRef<TFakeGenerators>();
  // An empty list and a null reference give the same text: a function that does nothing and is
  // called at once.
  EXPECT_EQ(JSGenerate_Generators(TRef<IGenerators>(generators.get())), "(()=>{\n}) ()");
  EXPECT_EQ(JSGenerate_Generators(nullptr), "(()=>{\n}) ()");
  generators->Add(MakeRef<TFakeGenerator>("Counter"));
  generators->Add(MakeRef<TFakeGenerator>("Invoice", "class Invoice extends Generator {}"));
  // A class declared inside the function is not visible outside it, so the assignment to
  // globalThis.generators is what makes it reachable. The generators come out in the order they
  // were added, with a blank line after each.
  EXPECT_EQ(JSGenerate_Generators(TRef<IGenerators>(generators.get())),
            "(()=>{\nclass Counter extends Generator {}\nglobalThis.generators.Counter = Counter;\n\n"
            "class Invoice extends Generator {}\nglobalThis.generators.Invoice = Invoice;\n\n}) ()");
  // The name becomes part of the assignment, so it has to be an identifier. One bad name fails the
  // whole call, although the two generators before it are good.
  generators->Add(MakeRef<TFakeGenerator>("a = 1; evil()"));
  EXPECT_THROW(JSGenerate_Generators(TRef<IGenerators>(generators.get())), Exception);
}

TEST(JSGenerate, TheBaseTypeDeclarationsComeOnlyWhenAskedFor) {
  // The text "kept" is a marker: finding it unchanged after the first call shows that the
  // declarations argument is left alone when the switch is false.
  std::string script, declarations = "kept";
  JSGenerate_BaseTypes(script, declarations, false);
  EXPECT_EQ(declarations, "kept");
  EXPECT_TRUE(script.ends_with("}\n//**********************************************************************************\n\n"));
  EXPECT_TRUE(Has(script, "class ApplicationType extends String {\n  static Application = \"A\"\n"));
  EXPECT_TRUE(Has(script, "class SortOrder extends String {\n  static None = `none`;\n"));
  EXPECT_TRUE(Has(script, "  static ToDo = 1 << 25;\n}\nclass ClassFieldVisibility"));
  // The image kinds and the colour names the attribute writer's texts use.
  EXPECT_TRUE(Has(script, "class ImageKind extends Number {\n  static Binary = 0;\n  static Base64 = 1;\n"
                          "  static File = 2;\n  static Url = 3;\n  static Icon = 4;\n}\n"));
  EXPECT_TRUE(Has(script, "const __colors = Object.freeze(['Transparent', 'WindowText', 'BtnFace', 'BtnShadow', "));

  JSGenerate_BaseTypes(script, declarations, true);
  // The padding before the colons is part of the compared text, so realigning the declarations
  // means changing this expectation too.
  EXPECT_TRUE(Has(declarations, "  static readonly UserControl        : string\n"
                                "  static readonly UserTemplate       : string\n"
                                "  static readonly UserDialog         : string\n"));
  EXPECT_TRUE(Has(declarations, "declare class FileAttribute extends Number {\n  static readonly ReadOnly: Number;\n"));
  EXPECT_TRUE(Has(declarations, "declare class LogAction extends String {\n  static readonly Created: string;\n"));
  // The helper must not appear in the declarations, as that would offer it to the authors of
  // scripts.
  EXPECT_FALSE(Has(declarations, "__safeBoolToString"));
  // The script gives the members of ImageKind their values and the declarations give them their
  // types. A new kind therefore has to be added in both texts, or scripts using it will fail the
  // type check or read undefined.
  EXPECT_TRUE(Has(declarations, "declare class ImageKind extends Number {\n  static readonly Binary: number;\n"));
  EXPECT_TRUE(Has(declarations, "declare const __colors: readonly string[];\n"));
}
