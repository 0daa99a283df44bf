// Common.JS.cpp - script source generation: the base-type prelude and its declarations, the
// module of a data class and its declarations, list methods, query declarations, generators.
#include "Common.JS.h"

#include <algorithm>
#include <map>
#include <string_view>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Text.h"

namespace kestrova {

namespace {

using DT = TDataClassField::DataType;

// ---------------------------------------------------------------------------------------------
// Script text from data

// The generated scripts' string literals are double-quoted.
std::string JsString(std::string_view text) { return QuotedJsString(text, '"'); }

// An identifier name: what may follow "." or "#", or name a method (ASCII, as script names are made).
bool IsIdentifierName(std::string_view name) {
  // Without this test an empty name would pass, because the loop below would have nothing to
  // refuse.
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$';
    // A digit is accepted from the second character on: "a1" passes and "1a" fails. The bytes of a
    // non-ASCII letter lie outside these ranges, so such a name is refused although the script
    // language itself would take it.
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// An identifier that can name a class or a binding.
bool IsBindingName(std::string_view name) {
  // The words are compared with letter case, so "class" is refused and "Class" passes. Some of
  // them, such as "let" and "static", are reserved in strict code, which class bodies and modules
  // are. "undefined" is in the list because the generated text uses it as a value, and a class of
  // that name would hide it.
  static constexpr std::string_view kReserved[] = {
      "await",  "break",    "case",     "catch",      "class",     "const",     "continue", "debugger",
      "default", "delete",  "do",       "else",       "enum",      "export",    "extends",  "false",
      "finally", "for",     "function", "if",         "implements", "import",   "in",       "instanceof",
      "interface", "let",   "new",      "null",       "package",   "private",   "protected", "public",
      "return", "static",   "super",    "switch",     "this",      "throw",     "true",     "try",
      "typeof", "var",      "void",     "while",      "with",      "yield",     "arguments", "eval",
      "undefined"};
  return IsIdentifierName(name) && std::find(std::begin(kReserved), std::end(kReserved), name) == std::end(kReserved);
}

// A member name that a generated class can carry as accessor and private name.
bool IsMemberName(std::string_view name) {
  // Reserved words are accepted here, since "get default()" and "x.default" are valid script. The
  // two names refused are the ones a class body cannot take: an accessor or private name called
  // "constructor" and a static member called "prototype" are syntax errors, and one of them would
  // make the whole module unloadable.
  return IsIdentifierName(name) && name != "constructor" && name != "prototype";
}

// Compares with SameText, so letter case does not count. It serves the lists of import keys and
// handled detail names; member names go through ContainsExactly instead.
bool ContainsText(const std::vector<std::string>& list, std::string_view text) {
  for (const std::string& s : list)
    if (SameText(s, text)) return true;
  return false;
}

// Script member names differ by letter case, so "total" and "Total" are two members and must both
// be allowed.
bool ContainsExactly(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

// Used for problems that cost a single member or app: the message goes to the callback, or is
// dropped when there is none, and generation goes on. Problems with the class names themselves
// raise in RequireClassName instead.
void Report(const JSGenerate_ClassTypeDefines_ErrorCallback& callback, const std::string& message) {
  if (callback) callback(2, message, Variant(), 5);
}

// ---------------------------------------------------------------------------------------------
// Names of a data class

// Script names for which the native base class of the script class already has accessors.
const std::map<std::string, std::vector<std::string>>& HardCodedClassFieldsMap() {
  // The key is the script name of the class, not its database name, and is matched exactly. The
  // map is built at the first call and shared afterwards.
  static const std::map<std::string, std::vector<std::string>> map = {
      {"App",
       {"id", "name", "label", "creator", "createdOn", "owner", "modifier", "modifiedOn", "comment", "versionCreator",
        "versionDate", "versionMajor", "versionMinor", "icon", "base"}}};
  return map;
}

// The names whose value accessors must not be generated, because an accessor in the derived class
// would hide the native one. Both generators use this list, so module and declarations leave out
// the same ones. A name may occur twice when an "App" class is also a document class; that does no
// harm, as the list is only searched.
std::vector<std::string> HardCodedNames(const std::string& jsClass, bool isDocument) {
  std::vector<std::string> names;
  auto it = HardCodedClassFieldsMap().find(jsClass);
  if (it != HardCodedClassFieldsMap().end()) names = it->second;
  if (isDocument)
    for (const char* n : {"creator", "owner", "modifier", "comment", "versionCreator", "versionDate", "versionMajor",
                          "versionMinor"})
      names.push_back(n);
  return names;
}

// Raises instead of reporting, because this name goes into class heads, imports and registration
// calls, and no usable module can be written without it. The class must not be nil. The role is
// put directly before "data class" in the message, so a non-empty one ends with a blank, as "base
// " does.
std::string RequireClassName(const TRef<IDataClass>& c, const char* role) {
  const std::string name = c->GetJSName();
  if (!IsBindingName(name))
    throw Exception(Format("The %sdata class %s has no script name that can name a class: %s",
                           {std::string(role), c->GetName(), JsString(name)}));
  return name;
}

// The names that the module, its declarations and the placeholders of a class are written from.
// The JsBase and Root value "__Record" stands for "no base" and "no root". BaseClass and RootClass
// are script expressions rather than names: they hold "undefined" in that case, so they can be
// pasted after a "return".
struct TClassNames {
  std::string Class, JsClass, Root, JsBase, JsDataClassClass, JsLookupBase, JsImplBase, BaseClass, RootClass;
  bool HasBase = false;
};

// The base names of the class; declarations keep the descriptor and lookup bases of SYS$APP as
// its base class gives them.
TClassNames ClassNames(const TRef<IDataClass>& c, bool forDeclarations) {
  TClassNames n;
  n.Class = c->GetName();
  n.JsClass = RequireClassName(c, "");
  TRef<IDataClass> root = c->GetRootClass();
  // A missing root is no error: the marker "__Record" takes its place, and the callers test for it
  // before they import the root.
  n.Root = root ? RequireClassName(root, "root ") : "__Record";
  TRef<IDataClass> base = c->GetBaseClass();
  n.HasBase = static_cast<bool>(base);
  n.JsBase = base ? RequireClassName(base, "base ") : "__Record";
  // The companion classes follow the base by suffix. With a base of script name Person the
  // descriptor extends Person__Class and the lookup field Person__LookupField; without a base they
  // extend the native __Class and __LookupField.
  n.JsDataClassClass = base ? n.JsBase + "__Class" : "__Class";
  n.JsLookupBase = base ? n.JsBase + "__LookupField" : "__LookupField";
  n.JsImplBase = "__record";
  // The special classes below change what the record class extends, whatever base the data class
  // has. HasBase keeps telling about the data class itself, so a base that exists is still
  // imported.
  if (n.Class == "SYS$APP") {
    n.JsBase = "__App";
    if (!forDeclarations) {
      n.JsDataClassClass = "__Class";
      n.JsLookupBase = "__LookupField";
    }
    n.JsImplBase = "__app";
  } else if (n.Class == "SYS$GRANTEE" || n.Class == "SYS$DSGRANTEE") {
    // Just the record base and the registration suffix are replaced; the descriptor and lookup
    // bases stay as the base class gave them.
    n.JsBase = "__Grantee";
    n.JsImplBase = "__grantee";
  } else if (n.Class.starts_with("LOG$")) {
    n.JsBase = "__log";
    n.JsImplBase = "__log";
  }
  // This has to follow the special cases, since it looks at the final JsBase. SYS$APP without a
  // base class therefore has the baseClass "__App" and not "undefined", while its rootClass, taken
  // from the untouched Root, is "undefined" when there is no root.
  n.BaseClass = n.JsBase == "__Record" ? "undefined" : n.JsBase;
  n.RootClass = n.Root == "__Record" ? "undefined" : n.Root;
  return n;
}

// The class after the last "." of an app name.
std::string AppClassName(const std::string& app) {
  // "Sales.Orders.Editor" gives "Editor", and a name without a dot is returned whole. A name that
  // ends with a dot gives an empty text, which JSGenerate_Class then refuses as a class name.
  const size_t dot = app.rfind('.');
  return dot == std::string::npos ? app : app.substr(dot + 1);
}

// The placeholders a class's own script may use, replaced in this order.
std::string ReplacePlaceholders(std::string text, const TClassNames& n, const std::string& layout) {
  // The order matters because text put in by one replacement is searched by the following ones.
  // The layout is the designer's free text and comes last, so a "{CLASS}" written inside it stays
  // as it is. "{CLASS}" does not match within "{JSCLASS}", because the opening brace is part of
  // the pattern.
  const std::pair<std::string_view, const std::string*> replacements[] = {
      {"{CLASS}", &n.Class},           {"{JSCLASS}", &n.JsClass},         {"{JSBASE}", &n.JsBase},
      {"{JSIMPLBASE}", &n.JsImplBase}, {"{JSDATACLASSCLASS}", &n.JsDataClassClass},
      {"{JSLOOKUPBASE}", &n.JsLookupBase}, {"{BASECLASS}", &n.BaseClass}, {"{ROOTCLASS}", &n.RootClass},
      {"{LAYOUT}", &layout}};
  for (const auto& [what, with] : replacements) text = ReplaceAll(std::move(text), what, *with);
  return text;
}

// The resolved looked-up class of a lookup field, or nil for any other field.
IDataClass* LookedUpClass(TClassField* field) {
  // The result is borrowed from the lookup definition. Nil can mean a plain field as well as a
  // lookup that is not resolved, so LookupClassName asks IsLookup first to tell the two apart.
  if (!field->IsLookup()) return nullptr;
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  return lookup ? lookup->GetDataClassObject() : nullptr;
}

// The field's script name when it can be a member, else reported and empty.
bool UsableFieldName(TClassField* field, const std::string& jsClass, std::vector<std::string>& used,
                     const JSGenerate_ClassTypeDefines_ErrorCallback& callback) {
  // The result tells whether the field may be written; the name itself is read again by the
  // caller. An accepted name is entered into used, a refused one is not, so the first field with a
  // name keeps it and later ones are left out.
  const std::string& name = field->GetJavaScriptName();
  if (!IsMemberName(name)) {
    Report(callback, Format("Field's %s.%s script name %s is no script identifier; the field is left out",
                            {jsClass, field->GetName(), JsString(name)}));
    return false;
  }
  // The list holds the names of this one generated class. A second accessor pair would bring a
  // second private slot of the same name, and that is a syntax error in a class body.
  if (ContainsExactly(used, name)) {
    Report(callback, Format("Field's %s.%s script name %s is used twice; the field is left out",
                            {jsClass, field->GetName(), name}));
    return false;
  }
  used.push_back(name);
  return true;
}

// The class a lookup field's accessors use, when it is resolved and can be imported: its script
// name; else the problem is reported and the field counts as a plain one.
std::string LookupClassName(TClassField* field, const std::string& jsClass,
                            const JSGenerate_ClassTypeDefines_ErrorCallback& callback) {
  // An empty result without a report means a plain field. The callers handle it like an unresolved
  // lookup: the field becomes a __Field with ordinary value accessors.
  if (!field->IsLookup()) return {};
  IDataClass* d = LookedUpClass(field);
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  // The definition itself may be missing too, which is why the message takes the class name from
  // it only when there is one.
  if (!d) {
    Report(callback, Format("Lookup field's %s.%s DataClass %s does not exist in the system!",
                            {jsClass, field->GetJavaScriptName(), lookup ? lookup->GetDataClass() : std::string()}));
    return {};
  }
  // The looked-up class is imported by this name and extended with "__LookupField", so it has to
  // be able to stand as a variable, not just as a member.
  const std::string name = d->GetJSName();
  if (!IsBindingName(name)) {
    Report(callback, Format("Lookup field's %s.%s DataClass %s has no script name that can name a class",
                            {jsClass, field->GetJavaScriptName(), d->GetName()}));
    return {};
  }
  return name;
}

// One member that leads from a master record to a list of detail records. The place of the entry
// in the vector is significant: JSGenerate_Class writes it as the argument of __getD.
struct TDetail {
  std::string Name;     // the member name
  std::string JsClass;  // the detail class's script name
  std::string Class;    // the detail class's name
};

// The master-detail classes that depend on the class, once per script name.
std::vector<TDetail> DetailClasses(const TRef<IDataClass>& c, const std::string& jsClass,
                                   std::vector<std::string>& usedMembers,
                                   const JSGenerate_ClassTypeDefines_ErrorCallback& callback) {
  std::vector<TDetail> details;
  // Asked first so that a class without details does not have its dependencies fetched. The result
  // is then empty, as it is when the dependency list is nil.
  if (!c->HasDetails()) return details;
  TRef<IDataClassDependencies> dependencies = c->GetClassesDependOnMe();
  if (!dependencies) return details;
  std::vector<std::string> handled;
  for (int32_t i = 0; i < dependencies->Count(); ++i) {
    TRef<IDataClassDependency> d = dependencies->Get(i);
    if (!d) continue;
    const std::string n = d->GetJSName();
    // The name is noted before the type is looked at, so the first dependency with a given name
    // decides, whatever its type. Letter case does not count in this comparison.
    if (ContainsText(handled, n)) continue;
    handled.push_back(n);
    if (n.empty() || d->GetType() != TDataClassTypes::DependencyType::MasterDetailDependency) continue;
    // A reference that cannot be resolved leaves detailJs empty. IsBindingName refuses the empty
    // name and the entry is reported, so the code after that test can rely on detail being there.
    TRef<IDataClass> detail = d->GetRefDataClassObject();
    const std::string detailJs = detail ? detail->GetJSName() : std::string();
    if (!IsMemberName(n) || ContainsExactly(usedMembers, n) || !IsBindingName(detailJs)) {
      Report(callback, Format("Detail class %s of %s cannot be written as member %s; it is left out",
                              {d->GetRefDataClass(), jsClass, JsString(n)}));
      continue;
    }
    // The list already holds the field names, because the callers go through the fields first. A
    // detail can thus never take the name of a field, and a clash is settled in favour of the
    // field.
    usedMembers.push_back(n);
    details.push_back({n, detailJs, detail->GetName()});
  }
  return details;
}

// ---------------------------------------------------------------------------------------------
// The base-type prelude

struct TMember {
  // A member of a generated constant class. Both texts go into the script as they stand, without
  // escaping.
  const char* Name;
  // Script source, not a value: for a number class an expression such as "1 << 9" is copied
  // unchanged, for a string class the quotes are added by EnumClassScript.
  const char* Value;
};

// Decides whether the values are quoted in the script and whether the declaration gives the
// members the type string or number.
enum class TBase { Number, String };

// A row of the table from which both the script class and its declaration are written, so that the
// two cannot differ in their members. Extends is the script class named in both heads.
struct TEnumClass {
  const char* Name;
  const char* Extends;
  TBase Kind;
  std::vector<TMember> Members;
  //! "" for double quotes, "`" for backquotes (string classes only).
  const char* Quote;
  // Whether member lines end with ";". In declarations a false also has the names padded to a
  // common width, so that the colons line up.
  bool Semicolons;
};

// The order of the rows is the order of the classes in the output, and the row "Align" must stay:
// JSGenerate_BaseTypes puts the attribute classes before it and would otherwise write none of
// them. Values are spelled out and not counted, so a new member does not shift the others;
// WhereOperator, for example, goes from 25 straight to 28.
const std::vector<TEnumClass>& EnumClasses() {
  static const std::vector<TEnumClass> classes = {
      {"AttributeKind", "Number", TBase::Number,
       {{"Field", "0"}, {"Panel", "1"}, {"Sheet", "2"}, {"Space", "3"}, {"Button", "4"}, {"Image", "5"},
        {"HorizontalSplit", "6"}},
       "", true},
      // What an image attribute's value holds; the attribute writer names them.
      {"ImageKind", "Number", TBase::Number,
       {{"Binary", "0"}, {"Base64", "1"}, {"File", "2"}, {"Url", "3"}, {"Icon", "4"}}, "", true},
      {"AttributeValueType", "Number", TBase::Number,
       {{"Unknown", "0"},    {"Boolean", "1"},  {"Integer", "2"},  {"Largeint", "3"},   {"Numeric", "4"},
        {"Currency", "5"},   {"Float", "6"},    {"Double", "7"},   {"Bcd", "8"},        {"Date", "9"},
        {"Time", "10"},      {"DateTime", "11"}, {"FixString", "12"}, {"String", "13"}, {"Password", "14"},
        {"HyperLink", "15"}, {"Memo", "16"},    {"RichText", "17"}, {"Blob", "18"},     {"Image", "19"},
        {"Object", "20"}},
       "", true},
      {"AttributeRawType", "Number", TBase::Number,
       {{"Empty", "0"}, {"Integer", "3"}, {"Integer64", "20"}, {"AnsiString", "256"}, {"String", "258"},
        {"Double", "5"}, {"Currency", "6"}, {"Date", "7"}, {"Boolean", "11"}, {"Object", "73"},
        {"ByteArray", "8209"}},
       "", true},
      {"ApplicationType", "String", TBase::String,
       {{"Application", "A"}, {"Container", "C"}, {"Module", "M"}, {"Web", "W"}, {"UserControl", "U"},
        {"UserDialog", "D"}, {"UserTemplate", "T"}, {"ApplicationTemplate", "P"}, {"FileTemplate", "F"}},
       "", false},
      {"DataClassFlags", "Number", TBase::Number,
       {{"HasFiles", "1 << 9"},        {"HasSecurity", "1 << 10"},      {"HasRecordIntegrity", "1 << 11"},
        {"MonitorUserAccess", "1 << 12"}, {"CustomClass", "1 << 13"},   {"MemoryClass", "1 << 14"},
        {"HasDetails", "1 << 15"},      {"CompressFiles", "1 << 16"},    {"EncryptFiles", "1 << 17"},
        {"HasFileIntegrity", "1 << 18"}, {"LogChanges", "1 << 19"},      {"ForDeletition", "1 << 20"},
        {"DontCheckSQL", "1 << 21"},    {"UseRecycleBin", "1 << 22"},    {"InValid", "1 << 23"},
        {"Questionable", "1 << 24"},    {"ToDo", "1 << 25"}},
       "", true},
      {"ClassFieldVisibility", "String", TBase::String,
       {{"Search", "search"}, {"Result", "result"}, {"Attribute", "attribute"}}, "", false},
      // AttributeText, DesignProperty and DesignPropertyValueType are written apart (below).
      {"Align", "Number", TBase::Number,
       {{"None", "0"}, {"Top", "1"}, {"Bottom", "2"}, {"Left", "3"}, {"Right", "4"}, {"Client", "5"}}, "", true},
      {"Alignment", "Number", TBase::Number, {{"Auto", "-1"}, {"Left", "0"}, {"Right", "1"}, {"Center", "2"}}, "",
       true},
      {"VerticalAlignment", "Number", TBase::Number, {{"Top", "0"}, {"Center", "1"}, {"Bottom", "2"}}, "", true},
      {"SortingOrder", "String", TBase::String, {{"Asc", "asc"}, {"Desc", "desc"}}, "", true},
      {"SummaryKind", "String", TBase::String,
       {{"Sum", "sum"}, {"Min", "min"}, {"Max", "max"}, {"Count", "count"}, {"Avg", "avg"}}, "", true},
      {"SummaryPosition", "String", TBase::String,
       {{"Group", "group"}, {"GroupFooter", "groupfooter"}, {"Footer", "footer"}}, "", true},
      {"WhereOperator", "Number", TBase::Number,
       {{"Equal", "0"},       {"NotEqual", "1"},   {"GreaterThan", "2"}, {"LessThan", "3"},
        {"GreaterThanOrEqual", "4"}, {"LessThanOrEqual", "5"}, {"IsNull", "6"}, {"IsNotNull", "7"},
        {"In", "8"},          {"Between", "9"},    {"Containing", "10"}, {"Like", "11"},
        {"StartsWith", "12"}, {"EndsWith", "13"},  {"Yesterday", "14"},  {"Today", "15"},
        {"Tomorrow", "16"},   {"LastWeek", "17"},  {"LastMonth", "18"},  {"LastYear", "19"},
        {"ThisWeek", "20"},   {"ThisMonth", "21"}, {"ThisYear", "22"},   {"NextWeek", "23"},
        {"NextMonth", "24"},  {"NextYear", "25"},  {"LastNDays", "28"},  {"NextNDays", "29"},
        {"UntilToday", "30"}, {"FromToday", "31"}, {"LoggedUser", "32"}, {"UntilNow", "33"},
        {"FromNow", "34"}},
       "", true},
      {"SortOrder", "String", TBase::String, {{"None", "none"}, {"Asc", "asc"}, {"Desc", "desc"}}, "`", true},
      {"FileAttribute", "Number", TBase::Number,
       {{"ReadOnly", "0"}, {"Hidden", "1"}, {"System", "2"}, {"Directory", "3"}, {"Archive", "4"}, {"Device", "5"},
        {"Normal", "6"}, {"Temporary", "7"}, {"Compressed", "10"}, {"Offline", "11"}, {"Encrypted", "13"},
        {"SymLink", "14"}},
       "", true},
      {"LogAction", "String", TBase::String,
       {{"Created", "C"}, {"Modified", "M"}, {"Deleted", "D"}, {"Version", "V"}, {"Granted", "G"}, {"Revoked", "R"},
        {"Scheduler", "S"}, {"Other", "O"}},
       "`", true},
  };
  return classes;
}

// The classes of the prelude before which the three attribute classes stand.
constexpr std::string_view kAfterAttributeClasses = "Align";

std::string EnumClassScript(const TEnumClass& c) {
  std::string text = std::string("class ") + c.Name + " extends " + c.Extends + " {\n";
  for (const TMember& m : c.Members) {
    std::string value = m.Value;
    if (c.Kind == TBase::String) {
      // The value is put between the quotes unescaped, so a string value in the table must not
      // contain the quote itself or a backslash.
      const std::string quote = *c.Quote ? c.Quote : "\"";
      value = quote + value + quote;
    }
    text += std::string("  static ") + m.Name + " = " + value + (c.Semicolons ? ";" : "") + "\n";
  }
  return text + "}\n";
}

std::string EnumClassDeclaration(const TEnumClass& c) {
  std::string text = std::string("declare class ") + c.Name + " extends " + c.Extends + " {\n";
  // A copy, because the swap below must not reach the shared table that the script is written
  // from.
  std::vector<TMember> members = c.Members;
  // The swap goes by position: entry 5 is UserDialog and entry 6 UserTemplate, counted from 0. A
  // member inserted before them in the table moves the pair, and these numbers have to move with
  // it.
  if (std::string_view(c.Name) == "ApplicationType")
    std::swap(members[5], members[6]);  // its declaration lists UserTemplate before UserDialog
  // The longest name sets the width. For ApplicationType that is ApplicationTemplate with 19
  // characters, so "Web" is followed by 16 blanks before its colon.
  size_t width = 0;
  for (const TMember& m : members) width = std::max(width, std::string_view(m.Name).size());
  // FileAttribute is declared with the wrapper type Number, the other number classes with the
  // primitive number.
  const std::string type = std::string_view(c.Name) == "FileAttribute" ? "Number"
                           : c.Kind == TBase::String                    ? "string"
                                                                        : "number";
  for (const TMember& m : members) {
    std::string name = m.Name;
    if (!c.Semicolons) name.resize(width, ' ');
    text += "  static readonly " + name + ": " + type + (c.Semicolons ? ";" : "") + "\n";
  }
  return text + "}\n";
}

// A class named after "extends" is looked up at the moment the class is defined.
// AttributeValueType comes earlier in the prelude, which fixes the place of this text; Attribute
// and AttributeSpace must already be bound when the prelude runs. DesignProperty turns its
// positional arguments into the one object its base takes and uses the name as label too.
constexpr const char* kAttributeClassesScript =
    "class AttributeText extends AttributeSpace{}\n"
    "class DesignProperty extends Attribute {\n"
    "  constructor(name, type, value, defaultValue, possibleValues) {\n"
    "    super({name: name, label: name, type: type, value: value, defaultValue: defaultValue, values: "
    "possibleValues});\n"
    "  }\n"
    "}\n"
    "class DesignPropertyValueType extends AttributeValueType {\n"
    "}\n";

// The counterpart of the script text above and to be changed together with it. The arguments after
// type are declared optional, as the script constructor just passes them on.
constexpr const char* kAttributeClassesDeclarations =
    "declare class AttributeText extends AttributeSpace {\n"
    "}\n"
    "declare class DesignProperty extends Attribute {\n"
    "  constructor(name: string, type: AttributeValueType, value?: any, defaultValue?: any, possibleValues?: "
    "AttributeValueArray);\n"
    "}\n"
    "declare class DesignPropertyValueType extends AttributeValueType {\n"
    "}\n";

// The colour names the attribute writer takes as defaults (and leaves out) and the designer's
// colour lists offer.
constexpr const char* kColorsScript =
    "const __colors = Object.freeze(['Transparent', 'WindowText', 'BtnFace', 'BtnShadow', 'BtnHighlight', "
    "'LightGrey', 'DarkGrey', 'Window', 'Highlight', 'HighlightText', 'GrayText', 'InfoBk', 'InfoText', 'Black', "
    "'Maroon', 'Green', 'Olive', 'Navy', 'Purple', 'Teal', 'Gray', 'Silver', 'Red', 'Lime', 'Yellow', 'Blue', "
    "'Fuchsia', 'Aqua', 'White']);\n";
// Declared as a plain list of strings, so a colour added to the script needs no change here.
constexpr const char* kColorsDeclaration = "declare const __colors: readonly string[];\n";

// __queryGetClassSafe accepts a descriptor object as it is, or a record class, from which it takes
// the static dataClass; anything else throws a text, not an Error object. __safeBoolToString gives
// the "T" or "F" that generated boolean setters store: of the strings just "T" and "1" count as
// true, so "true" gives "F", while other values go by their truth, so 0 and null give "F".
constexpr const char* kPreludeFunctions =
    "function __queryGetClassSafe(dataClass) {\n"
    "  if (dataClass instanceof __class)\n"
    "    return dataClass;\n"
    "  if (typeof dataClass === 'function' && dataClass.prototype instanceof __record)\n"
    "    return dataClass.dataClass;\n"
    "  throw `Incorect parameter! ${dataClass} can cannot be treated as DataClass object!`;\n"
    "}\n"
    "function __safeBoolToString(val) {\n"
    "  if (typeof val === 'string' || val instanceof String)\n"
    "    return (val == \"T\" || val == \"1\") ? \"T\" : \"F\";\n"
    "  return val ? \"T\" : \"F\";\n"
    "}\n";

// ---------------------------------------------------------------------------------------------
// The module of a data class

// The head of a generated class.
std::string ClassHead(const std::string& name, const std::string& base, bool asExport, bool asVariable) {
  // Export wins when both flags are set. The variable form can be evaluated again in the same
  // scope, where a second "class" of the same name would be an error. It is closed by a bare "}"
  // without semicolon; this works because the text that follows it starts with a word on a new
  // line.
  if (asExport) return "export class " + name + " extends " + base + " { \n";
  if (asVariable) return "var " + name + " = class extends " + base + " { \n";
  return "class " + name + " extends " + base + " { \n";
}

// The head carries everything before the body. Getter("get class()", "Person") gives an accessor
// "get class()" that returns Person; the expression is evaluated at every read, not when the class
// is defined.
std::string Getter(const std::string& head, const std::string& expression) {
  return "  " + head + " {\n    return " + expression + ";\n  }\n";
}

// A lazily made member: a private slot and a getter that fills it with the object made by make.
std::string LazyMember(const std::string& name, const std::string& make) {
  // For the name owner this writes a private "#owner" and "get owner()". The make expression runs
  // at the first read, so it may name a class whose module has not finished loading when this one
  // is evaluated. Later reads return the same object. The name must have passed IsMemberName,
  // because it also becomes a private name.
  return "  #" + name + " = undefined;\n  get " + name + "() {\n    if(!this.#" + name + ")\n      this.#" + name +
         " = " + make + ";\n    return this.#" + name + ";\n  }\n";
}

// The modules a generated text imports, each once, in the order they first occur; a dependency
// on the class itself imports nothing.
class TModuleDependencies {
public:
  //! How the dependencies are written: import statements, importFromCache calls, or the import
  //! lines of a declaration module.
  enum class TForm { Imports, ModuleCache, Declarations };

  // The class's own script name is kept so that a lookup to itself does not import the module into
  // itself.
  TModuleDependencies(std::string jsClass, TForm form) : fJsClass(std::move(jsClass)), fForm(form) {}

  // A data class module offers four bindings and they are imported together. For Person the line
  // is: import {Person, Persons, Person__Class, Person__LookupField} from "class:Person"; a second
  // call for Person adds nothing.
  void AddClass(const std::string& name) {
    if (name == fJsClass || !Take("class:" + name)) return;
    Line(name + ", " + name + "s, " + name + "__Class, " + name + "__LookupField", "class:" + name);
  }
  // An app module gives one binding. The key carries the prefix "kestrova:", so an app and a data
  // class of the same name do not suppress each other's import. An app class called like the data
  // class itself is not imported, as the two bindings would collide.
  void AddApp(const std::string& app, const std::string& appClass) {
    if (appClass == fJsClass || !Take("kestrova:" + app)) return;
    Line(appClass, "kestrova:" + app);
  }
  const std::string& Text() const { return fText; }

private:
  // True the first time a key is seen, and it is then remembered; keys that differ just in letter
  // case count as the same.
  bool Take(const std::string& key) {
    if (ContainsText(fKeys, key)) return false;
    fKeys.push_back(key);
    return true;
  }
  // The import statement is valid in modules only, so text meant for evaluation as a plain script
  // uses the importFromCache form. Declaration lines are indented because they stand inside the
  // "declare module" block.
  void Line(const std::string& bindings, const std::string& specifier) {
    if (fForm == TForm::ModuleCache)
      fText += "let {" + bindings + "} = importFromCache(" + JsString(specifier) + ");\n";
    else
      fText += std::string(fForm == TForm::Declarations ? "  " : "") + "import {" + bindings + "} from " +
               JsString(specifier) + ";\n";
  }

  std::string fJsClass;
  TForm fForm;
  // The specifiers written so far, in the form "class:Name" or "kestrova:App".
  std::vector<std::string> fKeys;
  std::string fText;
};

// Calls visit(index, field) for each field of the class's normalized list whose script name can
// be a member; the index counts every field.
template <class F>
void ForEachScriptField(const TRef<IDataClass>& c, const std::string& jsClass, std::vector<std::string>& usedMembers,
                        const JSGenerate_ClassTypeDefines_ErrorCallback& callback, F visit) {
  // The list may be nil, which the loop condition turns into no fields at all.
  TClassFields* fields = c->GetNormalizedFields();
  for (int32_t i = 0; fields && i < fields->Count(); ++i) {
    TClassField* f = fields->Get(i);
    // A field without a script name is skipped silently, one with an unusable name is reported.
    // The index still counts both: with the fields id, a nameless one and total, total is visited
    // with 2 and its accessor reads __getV(2). Counting just the visited fields would make
    // accessors read the wrong column.
    if (!f->GetJavaScriptName().empty() && UsableFieldName(f, jsClass, usedMembers, callback)) visit(i, f);
  }
}

// One of the two apps a data class can name. An empty Name means there is none, and
// JSGenerate_Class also clears it to take a refused app out of its later loops.
struct TApp {
  const char* Member;  // "editorApp" or "searchApp"
  std::string Name;    // the app name, empty for none
  std::string Class;   // its app class name
};

}  // namespace

std::string JSQuotedString(std::string_view text) { return JsString(text); }

bool JSIsBindingName(std::string_view name) { return IsBindingName(name); }

// ---------------------------------------------------------------------------------------------
// Base types

void JSGenerate_BaseTypes(std::string& script, std::string& declarations, bool withDeclarations) {
  // The directive has to be the first statement of the script to have effect. Both texts are
  // collected in locals and moved out at the end, so the caller's strings stay unchanged if
  // something raises on the way.
  std::string text = "'use strict';\n";
  std::string types;
  for (const TEnumClass& c : EnumClasses()) {
    // The row's name is compared by content with the marker. The attribute classes go in front of
    // it in both texts, after AttributeValueType, which one of them extends.
    if (c.Name == kAfterAttributeClasses) {
      text += kAttributeClassesScript;
      types += kAttributeClassesDeclarations;
    }
    text += EnumClassScript(c);
    types += EnumClassDeclaration(c);
  }
  text += kColorsScript;
  types += kColorsDeclaration;
  text += kPreludeFunctions;
  text += "//**********************************************************************************\n\n";
  script = std::move(text);
  // Without the flag the caller's declarations string is not touched, not even cleared.
  if (withDeclarations) declarations = std::move(types);
}

// ---------------------------------------------------------------------------------------------
// The module of a data class

std::string JSGenerate_Class(const TRef<IDataClass>& dataClass, bool asExport, bool asVariable, bool useModuleCache,
                             bool /*reserved*/, bool withoutClassScript, const std::string& listClassExtra,
                             const JSGenerate_ClassTypeDefines_ErrorCallback& errorCallback) {
  // Raises when the class, its base or its root has no usable script name, before anything else is
  // generated.
  const TClassNames n = ClassNames(dataClass, false);
  const std::string& js = n.JsClass;
  const bool isSystem = dataClass->IsSystemClass();
  const bool isApp = n.Class == "SYS$APP";
  TModuleDependencies dependencies(
      js, useModuleCache ? TModuleDependencies::TForm::ModuleCache : TModuleDependencies::TForm::Imports);
  // ClassNames has already checked this name. The base comes first, so its import leads the text.
  if (n.HasBase) dependencies.AddClass(dataClass->GetBaseClass()->GetJSName());
  // rootClass names the root: below the first level it is neither the class nor its base.
  if (n.Root != "__Record") dependencies.AddClass(n.Root);

  // Looked up by script name, so the list for "App" applies to whichever data class carries that
  // name.
  const std::vector<std::string> hardCoded = HardCodedNames(js, dataClass->IsDocumentClass());

  // The layout: its code is the class designer's and is written as it is.
  std::string layoutCode = ReplaceAll(dataClass->GetAttributesLayoutCode(), "\r\n", "\r\n\t\t");
  // The three texts depend on each other: without layout code layout and localization stay empty,
  // and a {LAYOUT} in the class script is replaced by nothing.
  std::string layout, localization, layoutGetter;
  // The getter is written in this case too, so a descriptor answers undefined for itself and does
  // not inherit the layout of its base class.
  if (layoutCode.empty()) {
    layoutGetter = "  get attributesLayout() {\n    return undefined;\n  }\n";
  } else {
    layout = "new Attributes(" + layoutCode + ")";
    // L is a tag function: layout code can write L`Name`, and the script engine calls L with the
    // literal pieces and the inserted values, which it passes on for translation. It stands at
    // module level, where the layout code in the descriptor can see it, and it reads the record
    // class only when it is called.
    localization =
        "function L(literals, ...values) {\n  return " + js + ".localization.localize(literals, ...values);\n}\n";
    // The layout is built at the first read, so its code, including the calls of L, runs after the
    // classes of the module are defined.
    layoutGetter = "  __attributesLayout = undefined;\n  get attributesLayout() {\n    if(!this.__attributesLayout)\n"
                   "      this.__attributesLayout = " + layout + ";\n    return this.__attributesLayout;\n  }\n";
  }

  // Editor and search apps.
  TApp apps[] = {{"editorApp", dataClass->EditorApp(), ""}, {"searchApp", dataClass->SearchApp(), ""}};
  std::string appTexts;
  // Taken by reference, because the loop fills in Class and may clear Name for the loops that
  // write __initialize and __uninitialize.
  for (TApp& app : apps) {
    if (app.Name.empty()) continue;
    app.Class = AppClassName(app.Name);
    // The class name is used as an import binding or as the key into the loaded module. Clearing
    // Name leaves out the accessor and the loading code together.
    if (!IsBindingName(app.Class)) {
      Report(errorCallback, Format("The %s %s of %s has no class name that can name a class; it is left out",
                                   {std::string(app.Member), JsString(app.Name), js}));
      app.Name.clear();
      continue;
    }
    // The module of a system class does not import its apps at the top, so it can be loaded
    // without them. It keeps a private static slot per app, which reads as undefined until
    // __initialize has loaded the app. The other classes import the app in the module head and
    // return its class directly.
    if (isSystem) {
      appTexts += "  static #" + std::string(app.Member) + " = undefined;\n" +
                  Getter("static get " + std::string(app.Member) + "()", js + ".#" + app.Member);
    } else {
      appTexts += Getter("static get " + std::string(app.Member) + "()", app.Class);
      dependencies.AddApp(app.Name, app.Class);
    }
  }

  // Fields.
  std::string descriptorAccessors, lookupAccessors, staticAccessors, valueAccessors, detailAccessors;
  // Shared by the field loop and DetailClasses, which must run in this order so that fields have
  // the first claim on a name.
  std::vector<std::string> usedMembers;
  // Builds four texts side by side for each usable field: descriptor member, lookup member, static
  // accessor and, unless the base class has it natively, the value accessors of the record.
  ForEachScriptField(dataClass, js, usedMembers, errorCallback, [&](int32_t i, TClassField* f) {
    const std::string& name = f->GetJavaScriptName();
    // On the class the name means the field, on a record its value: Person.name gives the field
    // object of the descriptor, while person.name reads the value.
    staticAccessors += Getter("static get " + name + "()", "this.dataClass." + name);
    // A field of level above 0 gets a getter but no setter; the declarations follow the same rule.
    const bool readOnly = f->GetLevel() > 0;
    const std::string lookupClass = LookupClassName(f, js, errorCallback);
    if (!lookupClass.empty()) dependencies.AddClass(lookupClass);
    const std::string fieldClass = lookupClass.empty() ? "__Field" : lookupClass + "__LookupField";
    const std::string index = std::to_string(i);
    // The arguments common to both field objects: index, source, database name and script name.
    // With index 3, an empty source and the field NAME they read 3, "", "NAME", "name".
    const std::string args = index + ", " + JsString(f->GetSource()) + ", " + JsString(f->GetName()) + ", " +
                             JsString(name) + ", ";
    // A field reached from the descriptor belongs to that descriptor object and has no parent.
    // This is why it is made with "this": an aliased descriptor makes fields of its own that lead
    // back to the alias.
    descriptorAccessors += LazyMember(name, "new " + fieldClass + "(this, " + args + "undefined)");
    // A field reached through a lookup has the lookup field as its parent, so from a chain such as
    // Order.customer.name the way back to customer is kept. Its first argument is the descriptor
    // of the looked-up class.
    lookupAccessors += LazyMember(name, "new " + fieldClass + "(" + js + ".dataClass, " + args + "this)");
    // Leaves the lambda for this one field. The descriptor, lookup and static members above are
    // written for hard-coded names as well, so the test must stay behind them.
    if (ContainsExactly(hardCoded, name)) return;

    // The getter of a plain field; the branches below replace or extend it. An ordinary field of
    // index 2 reads this.__getV(2) and writes this.__setV(2, v, type).
    std::string get = "this.__getV(" + index + ")", set;
    // Lookups are asked first, whatever their data type, because their accessors go through __getL
    // and __setL and not through the plain value.
    if (!lookupClass.empty()) {
      get = "this.__getL(" + index + ")";
      set = "this.__setL(" + index + ", v)";
    } else if (f->GetDataType() == DT::dtBoolean) {
      // Booleans are kept as the text "T" or "F". Comparing with "T" gives the script a real
      // boolean, and an empty value reads as false. For index 4 the pair is this.__getV(4) == "T"
      // and this.__setV(4, __safeBoolToString(v), AttributeRawType.String).
      get += " == \"T\"";
      set = "this.__setV(" + index + ", __safeBoolToString(v), AttributeRawType.String)";
    } else {
      set = "this.__setV(" + index + ", v, " + TDataClassField::DataTypeToVarTypeJSText(f->GetDataType()) + ")";
    }
    // The arrow functions are field initializers, so "this" in them is bound to the record they
    // are created with.
    valueAccessors += "  #get_" + name + " = ()=> " + get + ";\n" + Getter("get " + name + "()", "this.#get_" + name + "()");
    if (!readOnly)
      valueAccessors += "  #set_" + name + " = (v)=> " + set + ";\n  set " + name + "(value) {\n    this.#set_" + name +
                        "(value);\n  }\n";
  });

  // Detail classes.
  const std::vector<TDetail> details = DetailClasses(dataClass, js, usedMembers, errorCallback);
  // Details are numbered by their place in the result of DetailClasses; an entry left out there
  // takes no number.
  for (size_t i = 0; i < details.size(); ++i) {
    const TDetail& d = details[i];
    detailAccessors += "  get " + d.Name + "() {\n    return this.__getD(" + std::to_string(i) + "); \n  }\n";
    // The arguments are the detail's database name, its script name, an empty alias and this
    // descriptor as the parent, in the order the declared constructor of a descriptor has them.
    descriptorAccessors += LazyMember(d.Name, "new " + d.JsClass + "__Class(" + JsString(d.Class) + ", " +
                                                  JsString(d.JsClass) + ", \"\", this)");
    staticAccessors += Getter("static get " + d.Name + "()", "this.dataClass." + d.Name);
    dependencies.AddClass(d.JsClass);
  }

  // The record class.
  std::string record = ClassHead(js, n.JsBase, asExport, asVariable);
  // A static field is initialized while its class is being defined, so the descriptor class must
  // already exist then. The final text therefore puts the descriptor before the record class.
  record += "  static #dataClass = new " + js + "__Class(" + JsString(n.Class) + ", " + JsString(js) + ");\n";
  // Apps are constructed with their arguments, the other records with a descriptor that defaults
  // to the class's own. A derived class passes its descriptor up through this parameter, so the
  // base constructor does not fall back to its own one.
  record += isApp ? "  constructor(args = undefined) {\n    super(args);\n  }\n"
                  : "  constructor(dataClass = " + js + ".#dataClass) {\n    super(dataClass);\n  }\n";
  if (isSystem) {
    // Loads the apps of a system class. The import is asynchronous, hence the async method, and
    // "?." leaves the slot undefined when the import yields nothing. Without apps the method is
    // still written, with an empty body, so a caller need not ask whether it is there.
    record += "  static async __initialize() {\n";
    for (const TApp& app : apps)
      if (!app.Name.empty())
        record += "    " + js + ".#" + app.Member + " = (await import(" + QuotedJsLiterals("kestrova:" + app.Name) +
                  "))?.[" + QuotedJsLiterals(app.Class) + "];\n";
    record += "  }\n  static __uninitialize() {\n";
    for (const TApp& app : apps)
      if (!app.Name.empty()) record += "    " + js + ".#" + app.Member + " = undefined;\n";
    // Both the app slots and the descriptor are released. Afterwards the static dataClass is
    // undefined, and the static field accessors, which go through it, can no longer be used.
    record += "    " + js + ".#dataClass = undefined;\n  }\n";
  }
  record += Getter("static get dataClass()", js + ".#dataClass");
  record += Getter("static get baseClass()", n.BaseClass);
  record += Getter("static get rootClass()", n.RootClass);
  record += Getter("get class()", js);
  record += Getter("get dataClass()", js + ".#dataClass");
  if (dataClass->IsDocumentClass()) record += Getter("static get ocrTemplates()", js + ".#dataClass.ocrTemplates");
  record += appTexts + staticAccessors + valueAccessors + detailAccessors;
  // The class's own script stands inside the class body, so it must consist of class members. It
  // comes after the generated accessors, and since the later of two public members with the same
  // name wins in a class body, it can replace one of them.
  if (!withoutClassScript) record += ReplacePlaceholders(dataClass->GetScript(), n, layout) + "\n";
  record += "}\n";

  // The descriptor, lookup-field and list classes.
  std::string descriptor = ClassHead(js + "__Class", n.JsDataClassClass, asExport, asVariable);
  // An alias is a new descriptor object and not a change to this one. Its lazily made members
  // start empty, so its fields are created anew and belong to the alias.
  descriptor += "  as(alias) {\n    return new " + js +
                "__Class(this.classDatabaseName, this.className, alias, this.classParent);\n  }\n";
  descriptor += "  __localization = new ObjectLocalization(" + JsString(n.Class) + ");\n";
  descriptor += Getter("get localization()", "this.__localization");
  descriptor += layoutGetter + descriptorAccessors + "}\n";

  std::string lookupField = ClassHead(js + "__LookupField", n.JsLookupBase, asExport, asVariable);
  // The arguments repeat the constructor's order: class, index, source, database name, script
  // name, parent, alias. The parent is kept, so an aliased lookup field still knows the way it was
  // reached.
  lookupField += "  as(alias) {\n    return new " + js +
                 "__LookupField(this.dataClass, this.fieldIndex, this.fieldSource, this.fieldDatabaseName, "
                 "this.fieldName, this.fieldParent, alias);  \n  }\n";
  lookupField += lookupAccessors + "}\n";

  // The list class is the script name with an "s", and so is its base: Persons extends __Records,
  // or Peoples when the base's script name is People.
  std::string list = ClassHead(js + "s", n.JsBase + "s", asExport, asVariable);
  // The list of SYS$APP gets no constructor and so inherits that of its base.
  if (!isApp)
    list += "  constructor( dataClass = " + js + ".dataClass ) {\n    super( dataClass );\n  }\n";
  list += Getter("get class()", js);
  list += Getter("get baseClass()", n.BaseClass);
  list += Getter("get rootClass()", n.RootClass);
  list += Getter("get dataClass()", js + ".dataClass");
  // Takes the same placeholders as the class script and, like it, must consist of class members.
  if (!listClassExtra.empty()) list += ReplacePlaceholders(listClassExtra, n, layout) + "\n";
  list += "}\n";

  // The head has to be taken after the fields, apps and details were visited, since they add to
  // it.
  std::string text = dependencies.Text();
  text += localization.empty() ? "\n" : localization;
  // The order is needed: defining the record class creates an object of the descriptor class, so
  // the descriptor has to come first.
  text += descriptor + lookupField + record + list;
  // The registration runs last, when all four classes exist. For a Person without a base it reads
  // __register_class_derived_from___record("__Record", "Person", Person, Person.dataClass), and
  // the list is registered in the same way with the names __Records and Persons. JsImplBase
  // selects the function, so a special class goes to that of its own native base.
  text += "__register_class_derived_from_" + n.JsImplBase + "(" + JsString(n.JsBase) + ", " + JsString(js) + ", " +
          js + ", " + js + ".dataClass);\n";
  text += "__register_class_derived_from_" + n.JsImplBase + "s(" + JsString(n.JsBase + "s") + ", " +
          JsString(js + "s") + ", " + js + "s);\n";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Declarations of a data class

namespace {

// The type a value accessor is declared with. The three date and time types share Date. A data
// type not listed here becomes "any", which is also what a newly added one gets until it has a
// case.
std::string TypeScriptType(DT dataType) {
  switch (dataType) {
    case DT::dtBoolean: return "boolean";
    case DT::dtInteger:
    case DT::dtLargeint:
    case DT::dtNumeric:
    case DT::dtCurrency:
    case DT::dtFloat:
    case DT::dtDouble:
    case DT::dtFMTBcd: return "number";
    case DT::dtDate:
    case DT::dtTime:
    case DT::dtDateTime: return "Date";
    case DT::dtFixString:
    case DT::dtVarString:
    case DT::dtPassword:
    case DT::dtHyperLink:
    case DT::dtMemo:
    case DT::dtRichText: return "string";
    default: return "any";
  }
}

}  // namespace

std::string JSGenerate_ClassTypeDefines(const TRef<IDataClass>& dataClass, const std::string& listClassExtra,
                                        const JSGenerate_ClassTypeDefines_ErrorCallback& errorCallback) {
  // The flag matters for SYS$APP: its descriptor and lookup classes are declared with the bases of
  // its data class, not with the native ones.
  const TClassNames n = ClassNames(dataClass, true);
  const std::string& js = n.JsClass;
  const bool isSystem = n.Class.starts_with("SYS$");
  const std::vector<std::string> hardCoded = HardCodedNames(js, dataClass->IsDocumentClass());

  // The descriptor class is imported too: a derived descriptor extends its base's.
  TModuleDependencies imports(js, TModuleDependencies::TForm::Declarations);
  if (n.HasBase) imports.AddClass(dataClass->GetBaseClass()->GetJSName());
  if (n.Root != "__Record") imports.AddClass(n.Root);

  std::string members, lookupMembers;
  std::vector<std::string> usedMembers;
  // The field index is not needed here, but the same loop is used so that the fields refused for
  // the module are refused for the declarations as well.
  ForEachScriptField(dataClass, js, usedMembers, errorCallback, [&](int32_t, TClassField* f) {
    const std::string& name = f->GetJavaScriptName();
    const std::string d = LookupClassName(f, js, errorCallback);
    if (!d.empty()) imports.AddClass(d);
    // A lookup to Company is declared twice in different roles: the static member is a
    // Company__LookupField, the value of a record is a Company. A lookup that cannot be resolved
    // falls back to __Field and the type of its data.
    const std::string fieldType = d.empty() ? "__Field" : d + "__LookupField";
    const std::string valueType = d.empty() ? TypeScriptType(f->GetDataType()) : d;
    members += "  static readonly " + name + ": " + fieldType + ";\n";
    // Hard-coded names get their static field declaration but no value accessor, matching the
    // module, where the native base provides it.
    if (!ContainsExactly(hardCoded, name)) {
      members += "  get " + name + "(): " + valueType + ";\n";
      // A setter carries no return type in a declaration.
      if (f->GetLevel() <= 0) members += "  set " + name + "( value: " + valueType + " );\n";
    }
    lookupMembers += "  readonly " + name + ": " + fieldType + ";\n";
  });
  // Detail lists, once per name as in the module; their classes are imported like lookups.
  const std::vector<TDetail> details = DetailClasses(dataClass, js, usedMembers, errorCallback);
  // The record class declares its details as lists of these classes, so the names must be known
  // inside the module block.
  for (const TDetail& d : details) imports.AddClass(d.JsClass);

  const std::string moduleLine = "declare module " + JsString("class:" + js) + " {\n";
  // Inside the module block the classes are declared without "declare": the block is ambient.
  const std::string declare = isSystem ? "declare class " : "class ";
  std::string r;
  // Other classes are declared inside the module block, which is opened here and closed at the
  // very end. A system class is declared globally, and an import at the top level of a declaration
  // file would turn that file into a module; the collected imports are therefore not written for
  // it.
  if (!isSystem) r += moduleLine + imports.Text();

  r += declare + js + "__Class extends " + n.JsDataClassClass + " {\n";
  // This order of arguments is the one in which JSGenerate_Class creates descriptors: database
  // name, script name, alias, parent.
  r += "  constructor( dcDBName: string, dcJSname: string, dcAlias?: string, parent?: __class );\n}\n";

  r += declare + js + "__LookupField extends " + n.JsLookupBase + " {\n";
  r += "  constructor( dataClass: __class, fieldIndex: number, fieldSource: string, fieldName: string, fieldJSname: "
       "string, parent?: __field, alias?: string );\n";
  r += "  as(alias: string): " + js + "__LookupField;\n" + lookupMembers + "}\n";

  r += declare + js + "s extends " + n.JsBase + "s {\n  constructor();\n";
  r += "  readonly baseClass: typeof " + n.JsBase + ";\n";
  r += "  readonly rootClass: " + (n.Root == "__Record" ? std::string("undefined") : "typeof " + n.Root) + ";\n";
  r += "  readonly dataClass: " + js + "__Class;\n";
  // The lists of the two grantee classes are declared without "add". The name is a key of
  // ListMethods.
  std::vector<std::string> exclusions;
  if (n.Class == "SYS$GRANTEE" || n.Class == "SYS$DSGRANTEE") exclusions.push_back("add");
  for (const std::string& method : JSGenerate_ClassArrayManipulationMethodsTypeDefines(js, exclusions))
    r += "  " + method + ";\n";
  // Taken over as it is: unlike in the module, placeholders are not replaced here, so the caller
  // hands in finished declarations.
  if (!listClassExtra.empty()) r += listClassExtra + "\n";
  r += "}\n";

  r += declare + js + " extends " + n.JsBase + " {\n";
  r += n.Class == "SYS$APP" ? "  constructor(args?: AppArguments);\n" : "  constructor();\n";
  r += "  static readonly baseClass: " + n.JsBase + ";\n";
  r += "  static readonly rootClass: " + (n.Root == "__Record" ? std::string("undefined") : n.Root) + ";\n";
  r += "  static readonly dataClass: " + js + "__Class;\n";
  r += "  readonly class: " + js + ";\n";
  r += "  readonly dataClass: " + js + "__Class;\n";
  // A class without a base declares the member even if it names no app. Derived classes inherit
  // that declaration and repeat it only when they name an app themselves.
  if (!dataClass->EditorApp().empty() || !n.HasBase) r += "  static readonly editorApp: any;\n";
  if (!dataClass->SearchApp().empty() || !n.HasBase) r += "  static readonly searchApp: any;\n";
  if (dataClass->IsDocumentClass()) r += "  static readonly ocrTemplates: OCRTemplates;\n";
  r += members;
  // The static side of a detail is not declared here; what a record gives is the list class, so a
  // detail of class Item has the type Items.
  for (const TDetail& d : details) r += "  readonly " + d.Name + ": " + d.JsClass + "s;\n";
  r += "\n" + JSGenerate_ClassQuerySupport(js);
  // search is asynchronous: it returns a promise of the record.
  r += "  static search(qry?: __Query<" + js + "s>): Promise<" + js + ">;\n";
  r += "}\n";

  if (isSystem) {
    // Global classes are re-exported through local aliases: a module block exports only its own names.
    r += moduleLine;
    // Each name needs a constant and a type, since a class is both a value and a type in
    // declarations. For Person the line holds "const __Person: typeof Person" and "type __Person =
    // Person", so importers can use the exported name in "new" as well as in an annotation.
    for (const std::string& name : {js, js + "s", js + "__Class", js + "__LookupField"})
      r += "  const __" + name + ": typeof " + name + "; type __" + name + " = " + name + ";\n";
    // The aliases are exported under the real names, so an import from "class:Person" looks the
    // same for system and other classes.
    r += "  export { __" + js + " as " + js + ", __" + js + "s as " + js + "s, __" + js + "__Class as " + js +
         "__Class, __" + js + "__LookupField as " + js + "__LookupField }\n";
  } else {
    r += "  export { " + js + ", " + js + "s, " + js + "__Class, " + js + "__LookupField }\n";
  }
  r += "}\n";
  return r;
}

// ---------------------------------------------------------------------------------------------
// List methods

namespace {

// A member of the list classes, with its declaration and its script kept together so that both are
// changed in one place.
struct TListMethod {
  // The name by which exclusions refer to the entry, compared exactly. The length property has the
  // key "readonly", the first word of its declaration.
  const char* Key;
  // Written without the closing ";", which the caller adds. "{CLASS}" is the record class here and
  // "{CLASS}s" the list, whereas in the script texts "{CLASS}" is the list class itself.
  const char* Declaration;
  //! The script text, or nullptr for a native member; "{PROP1}" and "{PROP2}" name the child lists.
  const char* Script;
  //! The script text when a second child list is given (recursive methods only).
  const char* Script2 = nullptr;
  //! Written only when a child list is given.
  bool Recursive = false;
};

// The body of the recursive lookups for one child list.
#define KS_FIND_IN_CHILD(prop)                                   \
  "    const c_" prop " = el." "{" prop "}" ";\n"               \
  "    if (c_" prop " && typeof c_" prop ".findRecursive === 'function') {\n" \
  "      const found = c_" prop ".findRecursive(f);\n"          \
  "      if (found)\n"                                            \
  "        return found;\n"                                       \
  "    }\n"
// The parameter gives two things: the placeholder for the property and the name of a local
// constant. With PROP1 and PROP2 the constants are c_PROP1 and c_PROP2; both stand in one loop
// body, where declaring the same name twice would be a syntax error. A child without
// forEachRecursive is passed over.
#define KS_EACH_IN_CHILD(prop)                                   \
  "    const c_" prop " = el." "{" prop "}" ";\n"               \
  "    if (c_" prop " && typeof c_" prop ".forEachRecursive === 'function')\n" \
  "      c_" prop ".forEachRecursive(f);\n"

// Depth first: an element is tested before its child lists, and these before the next element. The
// first match is returned through all levels at once. The children text is pasted into the loop
// body after that test and ends the function itself when it has found something.
#define KS_FIND_RECURSIVE(children)                               \
  "{CLASS}.prototype.findRecursive = function(f) {\n"             \
  "  for (let i = 0; i < this.length; i++) {\n"                   \
  "    const el = this[i];\n"                                     \
  "    if (!el)\n"                                                \
  "      continue;\n"                                             \
  "    if (f(el, i, this))\n"                                     \
  "      return el;\n" children                                   \
  "  }\n"                                                         \
  "  return undefined;\n"                                         \
  "};\n"
// Visits an element before its children. The result of f is not looked at, so the walk cannot be
// ended early.
#define KS_FOR_EACH_RECURSIVE(children)                           \
  "{CLASS}.prototype.forEachRecursive = function(f) {\n"          \
  "  for (let i = 0; i < this.length; i++) {\n"                   \
  "    const el = this[i];\n"                                     \
  "    if (!el)\n"                                                \
  "      continue;\n"                                             \
  "    f(el, i, this);\n" children                                \
  "  }\n"                                                         \
  "};\n"

// Negative positions count from the last index: p stands for length - 1 + p.
const std::vector<TListMethod>& ListMethods() {
  // A row whose script is nullptr is a native member and is just declared. Methods that collect
  // elements, such as filter and map, return plain arrays. The iterator fixes the length when it
  // is created, so elements appended during a loop are not visited. splice detaches from the
  // highest position down, for index 1 and howmany 2 first 2 and then 1, so that a removal does
  // not move the positions still to come; its new records are appended at the end.
  static const std::vector<TListMethod> methods = {
      {"[Symbol.iterator]", "[Symbol.iterator](): Iterator<{CLASS}>",
       "{CLASS}.prototype[Symbol.iterator] = function() {\n"
       "  const list = this;\n"
       "  const length = this.length;\n"
       "  let index = 0;\n"
       "  return {\n"
       "    next() {\n"
       "      return index < length ? { value: list[index++], done: false } : { value: undefined, done: true };\n"
       "    }\n"
       "  };\n"
       "};\n"},
      {"readonly", "readonly length: number", nullptr},
      {"add", "add(): {CLASS}", nullptr},
      {"append", "append( record: {CLASS} ): {CLASS}", nullptr},
      {"insert", "insert( index: number, record: {CLASS} ): {CLASS}", nullptr},
      {"delete", "delete( index: number ): void", nullptr},
      {"sort", "sort( compareFunc: (r1: {CLASS}, r2: {CLASS})=> number ): {CLASS}s", nullptr},
      {"topologicalSort", "topologicalSort( getDependenciesFunc: (r: {CLASS})=> {CLASS}[] ): {CLASS}s", nullptr},
      {"push", "push( r: {CLASS} | {CLASS}[] | {CLASS}s ): number",
       "{CLASS}.prototype.push = function(r) {\n"
       "  if (r && typeof r[Symbol.iterator] === 'function') {\n"
       "    for (const item of r)\n"
       "      this.append(item);\n"
       "  } else {\n"
       "    this.append(r);\n"
       "  }\n"
       "  return this.length;\n"
       "};\n"},
      {"filter", "filter( f: (currentValue: {CLASS}, index: number, arr: {CLASS}s)=> boolean ): {CLASS}s",
       "{CLASS}.prototype.filter = function(f) {\n"
       "  const result = [];\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el && f(el, i, this))\n"
       "      result.push(el);\n"
       "  }\n"
       "  return result;\n"
       "};\n"},
      {"map", "map( f: (element: {CLASS}, index: number)=>any ): any[]",
       "{CLASS}.prototype.map = function(f) {\n"
       "  const result = [];\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el)\n"
       "      result.push(f(el, i));\n"
       "  }\n"
       "  return result;\n"
       "};\n"},
      {"find", "find( f: (currentValue: {CLASS}, index: number, arr: {CLASS}s)=> boolean ): {CLASS}",
       "{CLASS}.prototype.find = function(f) {\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el && f(el, i, this))\n"
       "      return el;\n"
       "  }\n"
       "  return undefined;\n"
       "};\n"},
      {"findRecursive", "findRecursive( f: (currentValue: {CLASS}, index: number, arr: {CLASS}s)=> boolean ): {CLASS}",
       KS_FIND_RECURSIVE(KS_FIND_IN_CHILD("PROP")), KS_FIND_RECURSIVE(KS_FIND_IN_CHILD("PROP1") KS_FIND_IN_CHILD("PROP2")),
       true},
      {"ids", "ids(): string[]",
       "{CLASS}.prototype.ids = function() {\n"
       "  const result = [];\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el)\n"
       "      result.push(el.id);\n"
       "  }\n"
       "  return result;\n"
       "};\n"},
      {"findIndex", "findIndex( f: (currentValue: {CLASS}, index: number, arr:{CLASS}s)=> boolean ): number",
       "{CLASS}.prototype.findIndex = function(f) {\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el && f(el, i, this))\n"
       "      return i;\n"
       "  }\n"
       "  return -1;\n"
       "};\n"},
      {"every", "every( f: (currentValue: {CLASS}, index: number, arr: {CLASS}s)=> boolean ): boolean",
       "{CLASS}.prototype.every = function(f) {\n"
       "  let result = true;\n"
       "  for (let i = 0; i < this.length && result; i++) {\n"
       "    const el = this[i];\n"
       "    if (el)\n"
       "      result = result && f(el, i, this);\n"
       "  }\n"
       "  return result;\n"
       "};\n"},
      {"some", "some( f: (currentValue: {CLASS}, index: number, arr: {CLASS}s)=> boolean ): boolean",
       "{CLASS}.prototype.some = function(f) {\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el && f(el, i, this))\n"
       "      return true;\n"
       "  }\n"
       "  return false;\n"
       "};\n"},
      {"forEach", "forEach( f: (currentValue: {CLASS}, index: number, arr: {CLASS}s)=> any ): void",
       "{CLASS}.prototype.forEach = function(f) {\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (el)\n"
       "      f(el, i, this);\n"
       "  }\n"
       "};\n"},
      {"forEachRecursive", "forEachRecursive( f: (el: {CLASS}, index: number, arr: {CLASS}s)=> any ): void",
       KS_FOR_EACH_RECURSIVE(KS_EACH_IN_CHILD("PROP")),
       KS_FOR_EACH_RECURSIVE(KS_EACH_IN_CHILD("PROP1") KS_EACH_IN_CHILD("PROP2")), true},
      {"includes", "includes( element: {CLASS}, start?: number | 0 ): boolean",
       "{CLASS}.prototype.includes = function(element, start = 0) {\n"
       "  let from = start < 0 ? this.length - 1 + start : start;\n"
       "  if (from < 0)\n"
       "    from = 0;\n"
       "  for (let i = from; i < this.length; i++) {\n"
       "    if (this[i] == element)\n"
       "      return true;\n"
       "  }\n"
       "  return false;\n"
       "};\n"},
      {"indexOf", "indexOf( element: {CLASS}, start?: number | 0 ): number",
       "{CLASS}.prototype.indexOf = function(element, start = 0) {\n"
       "  let from = start < 0 ? this.length - 1 + start : start;\n"
       "  if (from < 0)\n"
       "    from = 0;\n"
       "  for (let i = from; i < this.length; i++) {\n"
       "    if (this[i] == element)\n"
       "      return i;\n"
       "  }\n"
       "  return -1;\n"
       "};\n"},
      {"lastIndexOf", "lastIndexOf( element: {CLASS}, start?: number | 0 ): number",
       "{CLASS}.prototype.lastIndexOf = function(element, start) {\n"
       "  let from = start === undefined ? this.length - 1 : start < 0 ? this.length - 1 + start : start;\n"
       "  if (from > this.length - 1)\n"
       "    from = this.length - 1;\n"
       "  for (let i = from; i >= 0; i--) {\n"
       "    if (this[i] == element)\n"
       "      return i;\n"
       "  }\n"
       "  return -1;\n"
       "};\n"},
      {"reduce",
       "reduce( f: (total: any, currentValue: any, currentIndex: number, arr: {CLASS}s)=> any, initialValue: any ): "
       "any",
       "{CLASS}.prototype.reduce = function(f, initialValue) {\n"
       "  let total = initialValue;\n"
       "  for (let i = 0; i < this.length; i++) {\n"
       "    const el = this[i];\n"
       "    if (!el)\n"
       "      continue;\n"
       "    if (i === 0 && (total === undefined || total === null))\n"
       "      total = f(total, el, i, this);\n"
       "    else\n"
       "      total = total + f(total, el, i, this);\n"
       "  }\n"
       "  return total;\n"
       "};\n"},
      {"reduceRight",
       "reduceRight( f: (total: any, currentValue: any, currentIndex: number, arr: {CLASS}s)=> any, initialValue: "
       "any ): any",
       "{CLASS}.prototype.reduceRight = function(f, initialValue) {\n"
       "  let total = initialValue;\n"
       "  for (let i = this.length - 1; i >= 0; i--) {\n"
       "    const el = this[i];\n"
       "    if (!el)\n"
       "      continue;\n"
       "    if (i === this.length - 1 && (total === undefined || total === null))\n"
       "      total = f(total, el, i, this);\n"
       "    else\n"
       "      total = total + f(total, el, i, this);\n"
       "  }\n"
       "  return total;\n"
       "};\n"},
      {"shift", "shift(): {CLASS}",
       "{CLASS}.prototype.shift = function() {\n"
       "  if (this.length === 0)\n"
       "    return undefined;\n"
       "  const el = this[0];\n"
       "  el.detach();\n"
       "  return el;\n"
       "};\n"},
      {"pop", "pop(): {CLASS}",
       "{CLASS}.prototype.pop = function() {\n"
       "  if (this.length === 0)\n"
       "    return undefined;\n"
       "  const el = this[this.length - 1];\n"
       "  el.detach();\n"
       "  return el;\n"
       "};\n"},
      {"first", "first(): {CLASS}",
       "{CLASS}.prototype.first = function() {\n"
       "  return this.length > 0 ? this[0] : undefined;\n"
       "};\n"},
      {"last", "last(): {CLASS}",
       "{CLASS}.prototype.last = function() {\n"
       "  return this.length > 0 ? this[this.length - 1] : undefined;\n"
       "};\n"},
      {"concat", "concat( ...arrays: any[] ): {CLASS}s",
       "{CLASS}.prototype.concat = function(...arrays) {\n"
       "  const result = [];\n"
       "  for (let i = 0; i < this.length; i++)\n"
       "    result.push(this[i]);\n"
       "  for (const a of arrays) {\n"
       "    if (a instanceof {CLASS}) {\n"
       "      for (let i = 0; i < a.length; i++)\n"
       "        result.push(a[i]);\n"
       "    } else {\n"
       "      result.push(a);\n"
       "    }\n"
       "  }\n"
       "  return result;\n"
       "};\n"},
      {"slice", "slice( start: number, end: number ): {CLASS}s",
       "{CLASS}.prototype.slice = function(start = 0, end) {\n"
       "  let from = start < 0 ? this.length - 1 + start : start;\n"
       "  let to = end === undefined ? this.length - 1 : end < 0 ? this.length - 1 + end : end;\n"
       "  if (from < 0)\n"
       "    from = 0;\n"
       "  if (to > this.length - 1)\n"
       "    to = this.length - 1;\n"
       "  const result = [];\n"
       "  for (let i = from; i <= to; i++) {\n"
       "    const el = this[i];\n"
       "    if (el)\n"
       "      result.push(el);\n"
       "  }\n"
       "  return result;\n"
       "};\n"},
      {"splice", "splice( index: number, howmany: number, ...records: any[] ): {CLASS}s",
       "{CLASS}.prototype.splice = function(index, howmany, ...records) {\n"
       "  let from = index < 0 ? this.length - 1 + index : index;\n"
       "  if (from < 0)\n"
       "    from = 0;\n"
       "  let to = howmany === undefined ? this.length - 1 : from + howmany - 1;\n"
       "  if (to > this.length - 1)\n"
       "    to = this.length - 1;\n"
       "  for (let i = to; i >= from; i--)\n"
       "    this[i].detach();\n"
       "  for (const r of records)\n"
       "    this.push(r);\n"
       "  return this;\n"
       "};\n"},
  };
  return methods;
}

#undef KS_FIND_IN_CHILD
#undef KS_EACH_IN_CHILD
#undef KS_FIND_RECURSIVE
#undef KS_FOR_EACH_RECURSIVE

// Names a caller hands in that the text uses as identifiers.
void RequireName(const std::string& name, bool binding, const char* what) {
  // A binding must not be a reserved word, because it stands alone in the script. Other names
  // follow a "." and may be one.
  if (binding ? IsBindingName(name) : IsIdentifierName(name)) return;
  throw Exception(Format("The %s %s is no script identifier", {std::string(what), JsString(name)}));
}

}  // namespace

std::string JSGenerate_ClassArrayManipulationMethods(const std::string& listClass, const std::string& childList1,
                                                     const std::string& childList2,
                                                     const std::vector<std::string>& exclusions) {
  // The names are pasted into the script as code, so they are checked before any text is made, and
  // a bad one raises.
  RequireName(listClass, true, "list class");
  if (!childList1.empty()) RequireName(childList1, false, "child list");
  // A second child list counts only together with a first one; given alone it is neither checked
  // nor used.
  if (!childList1.empty() && !childList2.empty()) RequireName(childList2, false, "child list");
  std::string text;
  for (const TListMethod& m : ListMethods()) {
    // Native members have no script to write. An excluded method is left out entirely, so the list
    // class keeps whatever it inherits under that name.
    if (!m.Script || ContainsExactly(exclusions, m.Key)) continue;
    if (!m.Recursive) {
      text += m.Script;
      continue;
    }
    // Without a child list the recursive methods have nothing to descend into and are left out.
    if (childList1.empty()) continue;
    // A recursive row needs both scripts, as either can be chosen here. With the child list
    // "items", "const c_PROP = el.{PROP};" becomes "const c_PROP = el.items;": the constant has no
    // braces and keeps its name.
    text += childList2.empty() ? ReplaceAll(m.Script, "{PROP}", childList1)
                               : ReplaceAll(ReplaceAll(m.Script2, "{PROP1}", childList1), "{PROP2}", childList2);
  }
  // Done once for the collected text. The child names were checked as identifiers, so they cannot
  // have brought in a placeholder of their own.
  return ReplaceAll(std::move(text), "{CLASS}", listClass);
}

std::vector<std::string> JSGenerate_ClassArrayManipulationMethodsTypeDefines(const std::string& recordClass,
                                                                              const std::vector<std::string>& exclusions) {
  // Native members are declared along with the scripted ones, and the recursive methods regardless
  // of child lists, which this function does not know.
  std::vector<std::string> declarations;
  for (const TListMethod& m : ListMethods())
    if (!ContainsExactly(exclusions, m.Key)) declarations.push_back(ReplaceAll(m.Declaration, "{CLASS}", recordClass));
  return declarations;
}

// ---------------------------------------------------------------------------------------------
// Query declarations

std::string JSGenerate_ClassQuerySupport(const std::string& recordClass) {
  // Static members through which a query starts at the record class. Those that return
  // __Query<{CLASS}s> can be continued, for example where and then orderBy; the select family ends
  // the chain and gives the list, or a promise of it in the Async forms.
  static constexpr const char* kLines[] = {
      "static readonly all: __Field;",
      "static as(alias: string): typeof {CLASS};",
      "static join(dataClass: any /*__class*/): __Query<{CLASS}s>;",
      "static joinLeft(dataClass: any /*__class*/): __Query<{CLASS}s>;",
      "static joinRight(dataClass: any /*__class*/): __Query<{CLASS}s>;",
      "static joinFull(dataClass: any /*__class*/): __Query<{CLASS}s>;",
      "static query(): __Query<{CLASS}s>;",
      "static where(field: string|__field, op: WhereOperator, value?: any, case_ins?: boolean | false): "
      "__Query<{CLASS}s>;",
      "static whereExists( subQuery: any /*__Query*/ ): __Query<{CLASS}s>;",
      "static having( field: string|__field, op: WhereOperator, value?: any, case_ins?: boolean | false ): "
      "__Query<{CLASS}s>;",
      // SortOrder is a class: its member's type is typeof SortOrder.Asc.
      "static orderBy( field: string|__field, order?: SortOrder | typeof SortOrder.Asc ): __Query<{CLASS}s>;",
      "static groupBy( field: string|__field ): __Query<{CLASS}s>;",
      "static limit( limit: number ): __Query<{CLASS}s>;",
      "static offset( offset: number ): __Query<{CLASS}s>;",
      "static select( ...fields: (string|__field)[] ): {CLASS}s;",
      "static selectAsync(  ...fields: (string|__field)[] ): Promise<{CLASS}s>;",
      "static selectDistinct( ...fields: (string|__field)[] ): {CLASS}s;",
      "static selectDistinctAsync( ...fields: (string|__field)[] ): Promise<{CLASS}s>;",
      "static readonly not: __Query<{CLASS}s>;",
      "static readonly openBracket: __Query<{CLASS}s>;",
  };
  std::string text;
  for (const char* line : kLines) text += "  " + ReplaceAll(line, "{CLASS}", recordClass) + "\r\n";
  return text;
}

// ---------------------------------------------------------------------------------------------
// Generators

std::string JSGenerate_Generators(const TRef<IGenerators>& generators) {
  // The function around the classes keeps their names out of the global scope; they can be reached
  // through globalThis.generators alone.
  std::string text = "(()=>{\n";
  // With nil or an empty list the loop writes nothing, and the result is still a valid script: a
  // function with an empty body that is called.
  const int32_t count = generators ? generators->Count() : 0;
  for (int32_t i = 0; i < count; ++i) {
    TRef<IGenerator> g = generators->Get(i);
    const std::string name = g->GetName();
    // The name is used as a class name and as a member of globalThis.generators. The first use is
    // the stricter one, so it is checked as a binding, and a bad name raises for the whole script.
    RequireName(name, true, "generator name");
    const std::string code = g->GetCode();
    // A generator without code gets an empty class, for Invoice "class Invoice extends Generator
    // {}". Code of its own is written unchanged and must itself define something called by the
    // generator's name, because the next line reads that name.
    text += code.empty() ? Format("class %s extends Generator {}", {name}) : code;
    // The assignment begins on a new line, so code that ends with a line comment does not swallow
    // it.
    text += "\nglobalThis.generators." + name + " = " + name + ";\n\n";
  }
  return text + "}) ()";
}

}  // namespace kestrova
