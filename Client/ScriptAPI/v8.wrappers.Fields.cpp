// v8.wrappers.Fields.cpp - the field objects of data classes ("__field"): made by a class's
// descriptor for each of its fields (index -1 makes the all-fields object), refused for a field
// reached through a lookup that does not store the looked-up record's key, with the members that
// read the field's definition and the names a query gives it.
#include <string>
#include <vector>

#include "Client.Session.ScriptHost.h"
#include "Common.ClassFields.h"
#include "Common.Exception.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Utils.Variants.h"
#include "v8.Errors.h"
#include "v8.wrappers.classes.h"

namespace kestrova {

// Stores what the name builders and the script getters below work from. The field definition may
// be null, as it is for the all-fields object, so every getter that reads it tests it first. The
// parent link forms a chain that the three methods below climb recursively to build a path or find
// the root class. Alias and aggregate are not parameters: they are set on the finished object, so
// code that copies a field must carry them over itself.
TClassFieldJS::TClassFieldJS(TDataClassJS* dataClass, TClassField* field, int32_t fieldIndex, std::string source,
                             std::string name, std::string jsName, TClassFieldJS* parent)
    : _field(field), _fieldIndex(fieldIndex), _jsDataClass(dataClass), _source(std::move(source)),
      _name(std::move(name)), _jsName(std::move(jsName)), _jsParentField(parent) {}

// Only the native objects are held: a strong script object held from here would keep, through a
// lookup field's cached children, the whole chain and its class's descriptor from the collector
// until the context ends (the temporary classes of ad-hoc results must go).
TClassFieldJS::~TClassFieldJS() = default;

// Climbs to the topmost parent and joins the script names with dots. An alias replaces the name
// only at its own level: a field "Name" under "Owner" gives "Owner.Name", and with the alias "N"
// it gives "Owner.N".
std::string TClassFieldJS::FullNameJS() const {
  const std::string own = _alias.empty() ? _jsName : _alias;
  return _jsParentField ? _jsParentField->FullNameJS() + "." + own : own;
}

// The class the whole path starts from. A field with a parent ignores its own data class here,
// since that one belongs to its own step of the path.
TDataClassJS* TClassFieldJS::RootDataClassJS() const {
  return _jsParentField ? _jsParentField->RootDataClassJS() : _jsDataClass.get();
}

// Unlike the script path, an alias ends the climb: it is returned alone, without any parent
// prefix. Otherwise the database names are joined with underscores: "Name" under "Owner" gives
// "Owner_Name", under a parent aliased "o" it gives "o_Name", and with its own alias "n" just "n".
std::string TClassFieldJS::sql_AliasOrName() const {
  if (!_alias.empty()) return _alias;
  return _jsParentField ? _jsParentField->sql_AliasOrName() + "_" + _name : _name;
}

namespace {

// The type scripts see: the kinds of numbers and texts folded, the rest by their own number.
int32_t ScriptFieldType(const TClassField* field) {
  using DT = TDataClassField::DataType;
  // The all-fields object has no definition and reports the same 0 as dtSpec.
  if (!field) return 0;
  switch (field->GetDataType()) {
    case DT::dtSpec: return 0;
    case DT::dtBoolean: return 1;
    case DT::dtInteger:
    case DT::dtLargeint: return 2;
    case DT::dtNumeric:
    case DT::dtCurrency:
    case DT::dtFloat:
    case DT::dtDouble:
    case DT::dtFMTBcd: return 7;
    case DT::dtFixString:
    case DT::dtVarString: return 13;
    // Types not folded above reach scripts as their enum value, so renumbering the enum would
    // change what scripts see.
    default: return static_cast<int32_t>(field->GetDataType());
  }
}

// The test receives a reference, so the null check has to come first. Without a definition every
// flag reads false, even the negated isOptional.
template <class F>
bool FieldFlag(const TClassFieldJS* s, F flag) {
  return s->_field ? flag(*s->_field) : false;
}

}  // namespace

// Registers the constructor and the read-only properties. The getters run long after this function
// has returned, so whatever they need from its loops and local tables is captured by value.
void ExportFieldClass(Tv8Engine* e) {
  auto* t = e->AddClass<TClassFieldJS>("__field");
  t->New<TDataClassJS*, int32_t, std::string, std::string, std::string, TClassFieldJS*>(
      [](Tv8Context* c, const std::string&, void*, TDataClassJS* const& dataClass, const int32_t& index,
         const std::string& source, const std::string& name, const std::string& jsName, TClassFieldJS* const& parent) {
        TClassField* field = nullptr;
        // Any negative index skips the lookup and leaves the field null; the data class is not
        // examined then.
        if (index >= 0) {
          TClassFields* fields =
              dataClass && dataClass->fDataClass ? dataClass->fDataClass->GetNormalizedFields() : nullptr;
          // With 5 fields, indexes 0 to 4 pass and 5 throws. A null data class or a missing field
          // list ends in the same error, with an empty class name when there is no class to ask.
          if (!fields || index >= fields->Count())
            throw EAssertionFailed(Format("Cannot find data class field at position %d in the data class %s. Check "
                                          "data class JavaScript generation.!",
                                          {index, dataClass ? dataClass->fClassName : std::string()}));
          field = fields->Get(index);
        }
        // Tested before the object is made, and on the parent's definition, so a parent without
        // one passes. For parent "Owner" and name "Name" the message refuses "Owner.Name" and
        // suggests "OwnerName".
        if (parent && parent->_field && parent->_field->IsLookupNotByReference()) {
          const std::string path = parent->FullNameJS();
          throw Tv8Exception(3, "The field " + path + "." + name + " cannot be reached: " + path +
                                    " is a lookup field that is not by reference. Use " + path + name +
                                    " instead, if it exists.");
        }
        TClassFieldJS* made = ::kestrova::New<TClassFieldJS>(dataClass, field, index, source, name, jsName, parent);
        made->js_context(c);
        return made;
      },
      // Typed, so that the declaration file passes the strict checker.
      "constructor( dataClass: __class, fieldIndex: number, fieldSource: string, fieldName: string, fieldJSname: "
      "string, parent?: __field )");
  t->Property<TDataClassJS*>("dataClass", [](Tv8Context*, TClassFieldJS* s) { return s->_jsDataClass.get(); }, {},
                             "readonly dataClass: __class");
  for (const char* aggregate : {"COUNT", "MAX", "MIN", "AVG", "SUM"}) {
    const std::string name = aggregate;
    t->Property<TClassFieldJS*>(
        name,
        [name](Tv8Context* c, TClassFieldJS* s) {
          // Each read makes a new object, so the field itself stays without an aggregate. The
          // alias is copied by hand because the constructor does not take it. An earlier aggregate
          // is not carried over: MAX followed by MIN leaves only MIN.
          TClassFieldJS* copy = ::kestrova::New<TClassFieldJS>(s->_jsDataClass.get(), s->_field, s->_fieldIndex, s->_source,
                                                               s->_name, s->_jsName, s->_jsParentField.get());
          copy->_alias = s->_alias;
          copy->_aggregate = name;
          copy->js_context(c);
          return copy;
        },
        {}, "readonly " + name + ": __field");
  }
  // Lambdas without captures convert to plain function pointers, which lets one table and one loop
  // register all the text properties.
  const struct {
    const char* Name;
    std::string (*Get)(const TClassFieldJS*);
  } texts[] = {
      {"fieldName", [](const TClassFieldJS* s) { return s->_jsName; }},
      {"fieldFullName", [](const TClassFieldJS* s) { return s->FullNameJS(); }},
      {"fieldDatabaseName", [](const TClassFieldJS* s) { return s->_name; }},
      {"fieldLabel", [](const TClassFieldJS* s) { return s->_field ? s->_field->GetLabel() : std::string(); }},
      {"fieldHint", [](const TClassFieldJS* s) { return s->_field ? s->_field->GetHint() : std::string(); }},
      {"fieldSource", [](const TClassFieldJS* s) { return s->_source; }},
      {"fieldAlias", [](const TClassFieldJS* s) { return s->_alias; }},
      {"lookupKeyField",
       [](const TClassFieldJS* s) {
         // The lookup definition is requested only from a field that says it is a lookup; all
         // others give an empty string.
         TClassFieldLookupDefinition* lookup = s->_field && s->_field->IsLookup() ? s->_field->GetLookUp() : nullptr;
         return lookup ? lookup->GetKeyField() : std::string();
       }},
  };
  for (const auto& text : texts) {
    // The pointer is copied out of the table, which is gone by the time a script reads the
    // property.
    auto get = text.Get;
    t->Property<std::string>(
        text.Name, [get](Tv8Context*, TClassFieldJS* s) { return get(s); }, {},
        std::string("readonly ") + text.Name + ": string");
  }
  t->Property<Variant>(
       "fieldDefaultValue",
       [](Tv8Context*, TClassFieldJS* s) {
         // The default is handed over as text although it is declared as any: a default of 5 reads
         // as "5".
         return s->_field ? Variant(VarToStr(s->_field->GetDefaultValue())) : Variant(std::string());
       },
       {}, "readonly fieldDefaultValue: any")
      ->Property<int32_t>("fieldType", [](Tv8Context*, TClassFieldJS* s) { return ScriptFieldType(s->_field); }, {},
                          "readonly fieldType: AttributeValueType")
      ->Property<int32_t>("fieldSize", [](Tv8Context*, TClassFieldJS* s) { return s->_field ? s->_field->GetSize() : 0; },
                          {}, "readonly fieldSize: number")
      ->Property<int32_t>("fieldIndex", [](Tv8Context*, TClassFieldJS* s) { return s->_fieldIndex; }, {},
                          "readonly fieldIndex: number")
      ->Property<TClassFieldJS*>("fieldParent", [](Tv8Context*, TClassFieldJS* s) { return s->_jsParentField.get(); },
                                 {}, "readonly fieldParent: __field")
      ->Property<std::vector<std::string>>(
          "fieldVisibility",
          [](Tv8Context*, TClassFieldJS* s) {
            // The order is fixed by the tests below, not by the flags: a field shown in attributes
            // and search gives "search", "attribute". Without a definition the array is empty.
            std::vector<std::string> shown;
            if (!s->_field) return shown;
            const auto flags = s->_field->GetVisibilityFlags();
            using VF = TDataClassField::VisibilityFlag;
            if (flags.Contains(VF::inSearch)) shown.push_back("search");
            if (flags.Contains(VF::inResult)) shown.push_back("result");
            if (flags.Contains(VF::inAttribute)) shown.push_back("attribute");
            return shown;
          },
          {}, "readonly fieldVisibility: ClassFieldVisibility[]");
  // These take a reference, not a pointer, and so must be called through FieldFlag, which deals
  // with the missing definition.
  const struct {
    const char* Name;
    bool (*Flag)(const TClassField&);
  } flags[] = {
      {"isLookup", [](const TClassField& f) { return f.IsLookup(); }},
      {"isStaticLookup", [](const TClassField& f) { return f.IsStaticLookup(); }},
      {"isCalculated", [](const TClassField& f) { return f.IsCalculated(); }},
      {"isOverridden", [](const TClassField& f) { return f.GetOverridden(); }},
      {"isAutoGenerated", [](const TClassField& f) { return f.IsAutoGenerated(); }},
      {"isOptional", [](const TClassField& f) { return !f.GetMust(); }},
  };
  for (const auto& f : flags) {
    auto flag = f.Flag;
    t->Property<bool>(
        f.Name, [flag](Tv8Context*, TClassFieldJS* s) { return FieldFlag(s, flag); }, {},
        std::string("readonly ") + f.Name + ": boolean");
  }
}

}  // namespace kestrova
