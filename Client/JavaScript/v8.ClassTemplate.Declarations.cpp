// v8.ClassTemplate.Declarations.cpp - module v8, the TypeScript texts of a script class: its
// declaration, the option-bag interface of its instance properties, its plain summary, and the
// descriptions scripts give members they define themselves.
#include <algorithm>

#include "Common.Rtl.Unicode.h"
#include "v8.ClassTemplate.h"

namespace kestrova {

namespace {

constexpr char kLineEnd[] = "\r\n";

// Gives one indented line closed by a semicolon, so descriptions must come without their own: "x:
// number" becomes "  x: number;" plus the line end.
void Member(std::string& out, const std::string& text) { out.append("  ").append(text).append(";").append(kLineEnd); }

// When both flags are set, declare wins. The trailing space belongs to the prefix, so callers
// append the head directly.
std::string Prefix(bool exportFlag, bool declare) { return declare ? "declare " : exportFlag ? "export " : ""; }

template <class L>
void Members(std::string& out, const L& list) {
  // A member without a description leaves no trace in the declaration.
  for (const auto* member : list)
    if (!member->_desc.empty()) Member(out, member->_desc);
}

bool Internal(const std::string& name) { return name.starts_with("__"); }

}  // namespace

// The constructor's description plays one of two roles. Text starting with "constructor(" becomes
// a member line under the default head "class Name"; other non-empty text replaces that head.
// Raises when no constructor template is set.
std::string TClassTemplate<void>::GenerateTypeDeclaration(bool exportFlag, bool declare) const {
  if (!_constructor) throw Exception("Class " + _name + " has no constructor to declare");
  const std::string& head = _constructor->_desc;
  const bool ownHead = !head.empty() && !head.starts_with("constructor(");
  std::string out = Prefix(exportFlag, declare) + (ownHead ? head : "class " + _name);
  // Appended to a custom head as well, so with a base class that head must not bring its own
  // extends clause.
  if (_class_data._base) out += " extends " + Utf16ToUtf8(_class_data._base->_name);
  out.append(" {").append(kLineEnd);
  if (head.starts_with("constructor(")) Member(out, head);
  Members(out, _static_properties);
  Members(out, _properties);
  Members(out, _static_functions);
  Members(out, _indexed_properties);
  Members(out, _named_properties);
  Members(out, _functions);
  for (int i = 0; i < _additiona_type_defines.Count(); ++i) Member(out, _additiona_type_defines[i]);
  out.append("}").append(kLineEnd);
  return out;
}

std::string TClassTemplate<void>::GenerateInterfaceDeclaration(const std::vector<std::string>& exclude,
                                                               const std::vector<std::string>& additional,
                                                               const std::vector<std::string>& omit, bool readOnly,
                                                               bool exportFlag, bool declare) const {
  if (!_constructor) throw Exception("Class " + _name + " has no constructor to declare");
  const std::string& head = _constructor->_desc;
  const bool ownHead = !head.empty() && !head.starts_with("constructor(");
  std::string out = Prefix(exportFlag, declare) + (ownHead ? head : "interface " + _name + "Intf");
  if (_class_data._base) {
    const std::string base = Utf16ToUtf8(_class_data._base->_name) + "Intf";
    // An omit list of a and b on base class Base gives: extends Omit<BaseIntf, 'a' | 'b'>. Without
    // omissions the base interface is extended directly.
    if (omit.empty()) {
      out += " extends " + base;
    } else {
      std::string names;
      for (const std::string& name : omit) {
        if (!names.empty()) names += " | ";
        names += "'" + ReplaceAll(name, "'", "''") + "'";
      }
      out += " extends Omit<" + base + ", " + names + ">";
    }
  }
  out.append(" {").append(kLineEnd);
  // Only this class's own instance properties are listed; inherited ones arrive through the
  // extends clause.
  for (const TClassPropertyTemplate<>* property : _properties) {
    const std::string& desc = property->_desc;
    if (desc.empty()) continue;
    // Matches the word anywhere in the description. With readOnly set such properties stay, but
    // lose the modifier below.
    if (!readOnly && desc.find("readonly") != std::string::npos) continue;
    // Entries are compared with the whole description, not with the property name.
    if (std::find(exclude.begin(), exclude.end(), desc) != exclude.end()) continue;
    // The order matters: "get width(): number" turns into "get width: number", then "get width?:
    // number", then "width?: number". If the parentheses were still there at the second step, the
    // question mark would land behind them.
    std::string optional = ReplaceAll(desc, "():", ":");
    optional = ReplaceAll(std::move(optional), ": ", "?: ");
    optional = ReplaceAll(std::move(optional), "get ", "");
    optional = ReplaceAll(std::move(optional), "readonly ", "");
    Member(out, optional);
  }
  // These lines are written as given, without being made optional.
  for (const std::string& line : additional) Member(out, line);
  out.append("}").append(kLineEnd);
  return out;
}

std::string TClassTemplate<void>::ToString() const {
  std::string out = "class " + _name + "{" + kLineEnd;
  if (_constructor && !_constructor->_desc.empty()) Member(out, _constructor->_desc);
  auto methods = [&out](const auto& list, const char* prefix) {
    for (const auto* f : list) {
      if (Internal(f->_name)) continue;
      // A method without a description still appears, as its name with empty parentheses.
      Member(out, prefix + (f->_desc.empty() ? f->_name + "()" : f->_desc));
    }
  };
  methods(_static_functions, "static ");
  methods(_functions, "");
  // Properties are shown by name alone, as getters; their descriptions are not used, and static
  // ones carry no mark.
  for (const auto* list : {&_static_properties, &_properties})
    for (const TClassPropertyTemplate<>* property : *list) {
      const std::string& name = property->_name;
      if (!name.empty() && !Internal(name)) out.append("  get ").append(name).append("();").append(kLineEnd);
    }
  out += "}";
  return out;
}

void TClassTemplate<void>::SetFunctionDescription(const std::string& name, const std::string& description) {
  if (auto* f = GetFunction(name)) {
    f->_desc = description;
    return;
  }
  // An unknown name gets an entry made from name and description alone, which is enough for the
  // generated texts to list it.
  _functions.Add(new TClassFunctionTemplate<>(name, description));
}

void TClassTemplate<void>::SetStaticFunctionDescription(const std::string& name, const std::string& description) {
  if (auto* f = GetStaticFunction(name)) {
    f->_desc = description;
    return;
  }
  _static_functions.Add(new TClassStaticFunctionTemplate<>(name, description));
}

void TClassTemplate<void>::SetPropertyDescription(const std::string& name, const std::string& description) {
  if (auto* p = GetProperty(name)) {
    p->_desc = description;
    return;
  }
  // Property descriptions also feed the interface declaration, so their wording decides whether
  // and how they appear there.
  _properties.Add(new TClassPropertyTemplate<>(name, description));
}

}  // namespace kestrova
