// v8.wrappers.Query.cpp - the scripts' query builder ("__query" over the transaction's query, and
// the members of "__class" that start one): how field objects, texts, records and query
// parameters become the texts and values the query stores, the checks at the script edge, and the
// record list a select gives.
#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Client.DataClass.h"
#include "Client.DataRecord.h"
#include "Client.DataRecords.h"
#include "Client.Session.Context.h"
#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Client.Search.QueryItems.h"
#include "Common.Exception.h"
#include "Common.Filtering.h"
#include "Common.Grouping.h"
#include "Common.Parameters.h"
#include "Common.Query.DataClasses.h"
#include "Common.Query.Model.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Sorting.h"
#include "Common.Summary.h"
#include "Common.Utils.Text.h"
#include "Common.Utils.Variants.h"
#include "v8.Async.h"
#include "v8.Errors.h"
#include "v8.Handles.h"
#include "v8.wrappers.classes.h"
#include "v8.wrappers.table.h"

namespace kestrova {

namespace {

// ---- checks at the script edge: the node's query-text gate checks the same again ----------

bool IdentifierChar(char c) {
  // The ranges are spelled out in ASCII, so the answer does not depend on the locale and each byte
  // of a multi-byte character is refused.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// A name of letters, digits, "_" and "$"; with dotted, parts of such names joined by ".".
bool IsIdentifier(std::string_view text, bool dotted) {
  // partEmpty says whether the current part still has no character. With dotted, "a.b" passes,
  // while ".a" and "a..b" fail at the dot that closes an empty part.
  if (text.empty()) return false;
  bool partEmpty = true;
  for (char c : text) {
    // Without dotted a "." falls through to the character test, which refuses it, so "a.b" is then
    // no name.
    if (c == '.' && dotted) {
      if (partEmpty) return false;
      partEmpty = true;
    } else if (IdentifierChar(c)) {
      partEmpty = false;
    } else {
      return false;
    }
  }
  // A trailing dot leaves the last part empty: "a." gets through the loop and is refused here.
  return !partEmpty;
}

// Returns the text unchanged, so a caller can wrap the text at the place of use. A refused name
// throws before the query call that would have stored it.
std::string CheckedName(const std::string& text, bool dotted) {
  if (!IsIdentifier(text, dotted))
    throw Tv8Exception(3, "Invalid field name \"" + text + "\": a field name holds only letters, digits, \"_\" and \"$\"" +
                              (dotted ? " (parts joined by \".\")." : "."));
  return text;
}

// The order is stored in lower case, so "DESC" becomes "desc", while the refusal quotes the
// script's own spelling.
std::string CheckedOrder(const std::string& order) {
  const std::string lower = LowerAscii(order);
  if (lower != "asc" && lower != "desc" && lower != "none")
    throw Tv8Exception(3, "Invalid sort order \"" + order + "\": the order is \"asc\", \"desc\" or \"none\".");
  return lower;
}

// ---- what the arguments are --------------------------------------------------------------

TClassFieldJS* FieldOf(const Variant& v) { return TTypeHelper::VariantAsObject<TClassFieldJS>(v); }

// The counted class object the query was started from.
TDataClassJS* QueryClass(TQuery* q) { return dynamic_cast<TDataClassJS*>(q->_jsDataClass); }

// True when the field's class must be named by its alias or name: its root class is not the
// query's root class (a class joined to it).
bool ForceAlias(TQuery* q, const TClassFieldJS* f) {
  // A field without a root class object leaves own null, which differs from the class of a query
  // that has one, so such a field is named by its source as well.
  const TDataClassJS* root = f->RootDataClassJS();
  const TRef<IDataClass> own = root ? root->fDataClass : TRef<IDataClass>();
  // Identity of the class object is compared, not its name. A class joined to itself under an
  // alias therefore counts as the root class here.
  return own.get() != q->RootDataClass().get();
}

// "source.name" of a field within the query, through its lookup path.
std::string QualifiedText(TQuery* q, const TClassFieldJS* f) { return f->sql_Source(ForceAlias(q, f)) + "." + f->_name; }

// The name a selected field goes by: its alias, else its path of names.
std::string SelectAlias(const TClassFieldJS* f) { return f->sql_AliasOrName(); }

}  // namespace

// Walks to the outermost lookup first and adds joins on the way back, so each join can refer to
// the one before it: for a path a, b, c the order is a, b, c. Callers in this file pass a field's
// parent, not the field itself, since reading a lookup's own column needs no join; only a column
// seen through it does.
void EnsureLookupJoins(TQuery* query, const TClassFieldJS* field) {
  if (field->_jsParentField) EnsureLookupJoins(query, field->_jsParentField.get());
  // This test stands after the recursion, so the parents of a field that is no lookup still get
  // their joins.
  if (!field->_field || !field->_field->IsLookup()) return;
  query->EnsureLookupJoins(field->_field, field->sql_Source(ForceAlias(query, field)), field->_name, field->_alias);
}

namespace {

// Serves both where and having. With having set, the record conversion, the object check, the
// lookup joins and the parameter's data class are left out, and the condition goes to the query's
// having part.
TQuery* Where(TQuery* q, const Variant& field, int32_t op, const Variant& value, const Variant& caseIns,
              bool having) {
  TConditionValue::Flags flags;
  // A missing flag leaves the condition case-sensitive; the flag is looked at only when the script
  // gave a value.
  if (VarHasValue(caseIns) && V2Bool(caseIns)) flags.Include(TConditionValue::Flag::CaseInsensitive);
  TClassFieldJS* f = FieldOf(field);
  // The value goes on as given unless one of the three branches below replaces it: a record by its
  // key, a field by its text, a query parameter by itself, set up for this condition.
  Variant stored = value;
  auto* record = having ? nullptr : TTypeHelper::VariantAsObject<TDataRecord>(value);
  auto* fieldValue = FieldOf(value);
  auto* parameter = TTypeHelper::VariantAsObject<TQueryParameter>(value);
  // Runs after the three probes, so just the objects none of them knows are refused. Plain values
  // and arrays pass.
  if (!having && !record && !fieldValue && !parameter && TTypeHelper::VariantAsObject<Tv8Object>(value) &&
      !value.IsArray())
    throw Tv8Exception(3, "Query.where() invalid lookup field value! Passed object is not a record, data class field "
                          "or query parameter.");
  if (record) {
    // The key to read from the record is known through the field's lookup definition. A field
    // given as text has no definition, so a record is refused there too.
    if (!f || !f->_field || !f->_field->IsLookup())
      throw Tv8Exception(3, "Data record is valid as Value parameter only for lookup field! Query.where( field, "
                            "operator, value, caseInsensitive = false ) can be called with value parameter as text or "
                            "record!");
    // The condition compares the lookup column with the record's key, not with the record: if the
    // lookup's key field is ID and the record's ID is 42, the stored value is 42.
    stored = record->GetValueByName(f->_field->GetLookUp()->GetKeyField());
  } else if (fieldValue) {
    // The value becomes a text such as "source.name". The flag is what tells it apart from an
    // ordinary text value to compare with.
    flags.Include(TConditionValue::Flag::Field);
    stored = Variant(QualifiedText(q, fieldValue));
  } else if (parameter) {
    // A query parameter takes its field definition from the field object, which a textual field
    // cannot give.
    if (!f)
      throw Tv8Exception(3, having ? "QueryParameter is valid as Value parameter cannot be used with textual field! "
                                     "Select.having(field, operator, value, caseInsensitive) can be called with value "
                                     "parameter as text or record!"
                                   : "QueryParameter is valid as Value parameter cannot be used with textual field! "
                                     "Select.Where( field, operator, value, caseInsensitive = false  ) can be called "
                                     "with value parameter as text or record!");
    // The script's own parameter object is changed: the operator of this call replaces the one it
    // was made with, and using the same object in another condition rewrites its operator and
    // field again.
    parameter->Operator(static_cast<TConditionOperator>(op));
    if (!having && f->_jsDataClass) parameter->DataClass(f->_jsDataClass->fDataClass);
    parameter->Field(f->_field);
    // Registered with the query and also stored as the condition's value, so the object that
    // ParametersOf hands back to scripts is the one the condition refers to.
    q->Parameters()->Add(TRef<IQueryParameter>(parameter));
    stored = TTypeHelper::ObjectToVariant(parameter);
  }
  std::string text;
  if (f) {
    // Joins are needed for the path above the field, since the field's own column lies in the last
    // table of that path.
    if (!having && f->_jsParentField) EnsureLookupJoins(q, f->_jsParentField.get());
    text = QualifiedText(q, f);
  } else if (field.IsString()) {
    // A textual field is taken as written once it passes the name check: no source is put before
    // it and no lookup join is added for it.
    text = CheckedName(V2Str(field), true);
  } else {
    throw Tv8Exception(3, having ? "Invalid field parameter! Select.Having( field, operator, value, caseInsensitive = "
                                   "false  ) can be called with the field parameter as data class field object!"
                                 : "Invalid field parameter! Select.Where( field, operator, value, caseInsensitive = "
                                   "false  ) can be called with the field parameter as data class field object!");
  }
  // The query is touched with the condition last, so a refused field or value adds no half-made
  // condition.
  if (having) q->Having(text, static_cast<TConditionOperator>(op), stored, flags);
  else q->Where(text, static_cast<TConditionOperator>(op), stored, flags);
  // The same query is returned so that scripts can chain calls.
  return q;
}

// The key of a group or an order entry: a field of the class by its qualified text, a field of a
// lookup by its select alias.
std::string ItemKey(TQuery* q, const Variant& field, const char* refusal) {
  if (TClassFieldJS* f = FieldOf(field)) {
    // The joins must exist before the key is used, as a field seen through a lookup is in the
    // query only by way of them.
    if (f->_jsParentField) EnsureLookupJoins(q, f->_jsParentField.get());
    // A field without a definition counts as level 0. Level 0 gives a text like "source.name";
    // level 1 and above gives the alias under which a select would list the field.
    const int32_t level = f->_field ? f->_field->GetLevel() : 0;
    return level < 1 ? QualifiedText(q, f) : SelectAlias(f);
  }
  // Dotted names are allowed, so a script can write the source itself.
  if (field.IsString()) return CheckedName(V2Str(field), true);
  throw Tv8Exception(3, refusal);
}

// The key and the order are both worked out as arguments, before the query's own OrderBy is
// entered, so a bad order adds no entry. A missing or empty order means "asc".
TQuery* OrderBy(TQuery* q, const Variant& field, const Variant& order) {
  const std::string text = VarHasValue(order) ? V2Str(order) : std::string();
  q->OrderBy(ItemKey(q, field,
                     "Invalid field parameter! Select.OrderBy( field, order = Asc ) can be called with the field "
                     "parameter as data class field object!"),
             text.empty() ? std::string("asc") : CheckedOrder(text));
  return q;
}

// Uses the same key as OrderBy, so a field that is both grouped and ordered by appears under one
// text in both.
TQuery* GroupBy(TQuery* q, const Variant& field) {
  q->GroupBy(ItemKey(q, field,
                     "Invalid field parameter! Select.GroupBy( field ) can be called with the field parameter as "
                     "data class field object!"));
  return q;
}

// kind is the join's SQL text and is passed on unchanged. The condition is not part of this call:
// it follows through the on members, which go to the query's On.
TQuery* Join(TQuery* q, TDataClassJS* other, const char* kind) {
  if (!other) throw Tv8Exception(3, "Invalid join parameter! The data class object is missing.");
  // Joining the root class again without an alias would give two sources the same name, and a
  // field text could not say which is meant. With an alias the same class is accepted.
  if (other->fAlias.empty() && other->fDataClass.get() == q->RootDataClass().get())
    throw Tv8Exception(3, "Invalid join parameter! When joining the same data class multiple times you must use "
                          "alias!\r\nFor example: MyClass.join( MyClass.as('MyAlias') ).on( MyClass.field1, "
                          "MyClass.as('MyAlias').field2 )");
  // The joined class is registered under its alias, or its name if it has none.
  q->Join(other->fDataClass, other->sql_AliasOrName(), kind);
  return q;
}

// Gives the text of one side of a join condition; left does no more than choose the error message.
std::string OnSide(TQuery* q, const Variant& side, bool left) {
  if (TClassFieldJS* f = FieldOf(side)) return QualifiedText(q, f);
  // A textual side starts with a dot, its source part being left empty: "Name" becomes ".Name",
  // while a field object becomes "source.name".
  if (side.IsString()) return "." + CheckedName(V2Str(side), true);
  throw Tv8Exception(3, left ? "Invalid leftField parameter! Query.on( leftField, rightField ) can be called with the "
                               "leftField  parameter as data class field object!"
                             : "Invalid rightField parameter! Query.on( leftField, rightField ) can be called with the "
                               "rightField  parameter as data class field object!");
}

// ---- select --------------------------------------------------------------------------------

struct TSelectPlan {
  // The entries sent to the server. The same list later tells SelectResult which columns and
  // aliases the result has.
  std::vector<TQuerySelect> List;
  std::vector<std::string> Classes;  // distinct class names of the selected fields
  // Counts the selected field objects with an alias of their own. Any count above zero makes
  // SelectResult build a temporary class instead of using the class's own list.
  int32_t Aliased = 0;
  // PlanSelect leaves this false; RunSelect and RunSelectAsync set it afterwards, and ReadSelect
  // picks the server call by it.
  bool Distinct = false;
};

// Turns the script's arguments into the select list and gathers what SelectResult needs to choose
// the result's shape. It also adds joins to the query, so it has to run before the query is
// verified or read.
TSelectPlan PlanSelect(TQuery* q, const std::vector<Variant>& fields) {
  TDataClassJS* jd = QueryClass(q);
  KS_ASSERT(jd, "query must have jsDataClass specified.");
  TSelectPlan plan;
  // No arguments means all fields of the class. For a query started from a class with the alias
  // "p" the columns get the prefix "p_"; without an alias they get none.
  if (fields.empty()) {
    const std::string prefix = jd->fAlias.empty() ? std::string() : jd->fAlias + "_";
    SelectAll(plan.List, jd->fDataClass, prefix, "");
    // The logged user's last access, from the access table the query joins for a class that
    // monitors it: without it every record reads as never accessed.
    const TRef<IDataClass> root = q->RootDataClass();
    // Count is tested before the first source is read. The added entry has no field definition,
    // and its source is the first table's name with "$A" added, so a table ORDERS gives ORDERS$A.
    TQueryFroms* froms = q->FromsObject();
    if (root && root == jd->fDataClass && !root->IsCustomClass() && root->IsMonitoredUserAccess() && froms &&
        froms->Count() > 0)
      plan.List.push_back(Select(nullptr, froms->Get(0)->Table() + "$A", "ACSDAT", "ACSDAT", "", ""));
  } else {
    // All arguments are resolved before the next loop touches the query, so one wrong argument
    // throws before any join has been added for the others.
    std::vector<TClassFieldJS*> objects;
    for (const Variant& v : fields) {
      TClassFieldJS* f = FieldOf(v);
      if (!f)
        throw Tv8Exception(3, "Invalid ...fields parameter! Select( ...fields ) can be called with ...fields as open "
                              "list of data class field objects!");
      objects.push_back(f);
    }
    for (TClassFieldJS* f : objects) {
      // Only the parent path is joined: a selected lookup field is itself a plain column of its
      // own class.
      if (f->_jsParentField) EnsureLookupJoins(q, f->_jsParentField.get());
      if (!f->_alias.empty()) ++plan.Aliased;
      // Each class name is kept once, in order of first appearance. Two fields of one class give
      // one entry; a second class brings the count to two, which SelectResult takes as the
      // combined shape.
      const std::string name = f->_jsDataClass ? f->_jsDataClass->fClassName : std::string();
      if (!name.empty() && std::find(plan.Classes.begin(), plan.Classes.end(), name) == plan.Classes.end())
        plan.Classes.push_back(name);
    }
    for (TClassFieldJS* f : objects) {
      const bool force = ForceAlias(q, f);
      // A field object without a definition stands for a whole class and expands to all its
      // fields.
      if (!f->_field) {
        TDataClassJS* dc = f->_jsDataClass.get();
        // A class other than the query's root needs a prefix even without an alias: a joined
        // Orders gives "Orders_". The root class without an alias gives an empty prefix, so its
        // columns keep their plain names.
        std::string prefix = dc ? (force ? dc->sql_AliasOrName() : dc->fAlias) : std::string();
        if (!prefix.empty()) prefix += "_";
        SelectAll(plan.List, dc ? dc->fDataClass : TRef<IDataClass>(), prefix, f->_alias);
        continue;
      }
      // One text serves as both of the entry's aliases, and its source is forced to the alias or
      // class name when the field belongs to a joined class.
      const std::string alias = SelectAlias(f);
      plan.List.push_back(Select(f->_field, f->sql_Source(force), f->_name, alias, alias, f->_aggregate));
    }
  }
  // The access-control texts are read along with the fields for a class with security, whichever
  // fields the script chose.
  if (jd->fDataClass && jd->fDataClass->HasSecurity()) {
    // A secured query joins only the rights view: the access-control texts come from their own
    // table, which an unsecured query joins by itself.
    TQueryFroms* froms = q->FromsObject();
    // An executed query is read again with its first list, so it gets no new join. The search by
    // table keeps the join from being added twice, and Count guards the use of the first source
    // below.
    if (q->Security() && !q->IsExecuted() && froms && froms->Count() > 0 && !froms->ByTable("SYS$ACL"))
      q->Join("SYS$ACL", "", "left outer join")->On("SYS$ACL.ID", froms->Get(0)->AliasOrTable() + ".ID");
    // This entry has neither a field definition nor an alias, so NameAliasedFields passes over it
    // and AddCombinedFields does not match a named column to it.
    TQuerySelect acl;
    acl.FieldName = "ACL";
    plan.List.push_back(acl);
  }
  return plan;
}

// The server read: a query read before reads again with its first select list.
std::vector<TRef<IData>> ReadSelect(TQuery* q, const TSelectPlan& plan) {
  // The new plan's list is not sent on a repeated read, though the plan still decides the shape of
  // the result in SelectResult.
  if (q->IsExecuted()) return q->ReadDataMany();
  return plan.Distinct ? q->SelectDistinct(plan.List) : q->Select(plan.List);
}

// The aliased shape: a class below the query's class whose selected fields go by their aliases.
// A field is the entry's when it has the entry's column and source: a field shown through a
// lookup has the name of the lookup's own column but not its source.
void NameAliasedFields(TTemporaryDataClass& made, const std::vector<TQuerySelect>& list) {
  TClassFields* fields = made.GetNormalizedFields();
  if (!fields) return;
  for (const TQuerySelect& entry : list) {
    // Entries without a definition have no source to compare, and entries without an alias leave
    // the field's name as it is.
    if (!entry.Field || entry.FieldAlias.empty()) continue;
    for (TClassField* field : *fields) {
      // Both name and source must agree. If a customer's Name is selected through a lookup, the
      // query's own class may have a Name too; the name alone would rename that one.
      if (!SameText(field->GetName(), entry.FieldName) || !SameText(field->GetSource(), entry.Field->GetSource()))
        continue;
      // A field already going by the alias in both names keeps its source. The script name is
      // compared exactly, so a difference in letter case alone is enough to rename.
      if (!SameText(field->GetName(), entry.FieldAlias) || field->GetJavaScriptName() != entry.FieldAliasJS) {
        // From here on the field answers to its new source and name, and the entries that follow
        // are compared with these.
        field->SetSource(made.GetName());
        field->SetName(entry.FieldAlias);
        field->SetJavaScriptName(entry.FieldAliasJS);
      }
      // One entry renames at most one field.
      break;
    }
  }
  // Runs after the last rename, so the accessors are made from the final names.
  made.InitFieldsAccessors();
}

// The combined shape: the columns of the first result set that a select entry names, each a copy
// of the entry's field under the entry's alias.
void AddCombinedFields(TTemporaryDataClass& made, const std::vector<TQuerySelect>& list, const TRef<IData>& data) {
  // Without a result set there are no columns: the loop does not run and the class ends up without
  // added fields.
  const TStringList* columns = data ? data->GetFields() : nullptr;
  TClassFields* fields = made.GetDefinition()->GetFields();
  for (int32_t c = 0; columns && c < columns->Count(); ++c) {
    const std::string& column = (*columns)[c];
    // Columns are matched by alias, without regard to letter case, as the server may return the
    // names in another case than the one asked for.
    const auto entry = std::find_if(list.begin(), list.end(),
                                    [&column](const TQuerySelect& e) { return SameText(e.FieldAlias, column); });
    // A column that no entry's alias names gets no field, so scripts have no member for it on the
    // combined records.
    if (entry == list.end()) continue;
    TClassField* field = fields->Add();
    // The copied definition gives the new field its type and other settings, and source and names
    // are replaced below. An entry without a definition has no type to copy and is treated as
    // text.
    if (entry->Field) field->Assign(entry->Field);
    else field->SetDataType(TDataClassField::DataType::dtVarString);
    field->SetSource(made.GetName());
    field->SetName(entry->FieldAlias.empty() ? entry->FieldName : entry->FieldAlias);
    // The script name comes from the column as it was returned, with its first letter lowered:
    // CustomerName becomes customerName.
    field->SetJavaScriptName(LowerCaseFirstChar(column, false));
    if (SameText(field->GetName(), "ID")) field->SetMust(true);
  }
  // The fields were added to the definition, so the normalized list has to be rebuilt from it
  // before the class is used.
  made.ReloadNormalizedFields();
}

// The record list of what was read, on the script thread: the class's own list for a select of
// one class without aliases; else a list of a temporary class, below the query's class and
// writable for aliases, of the selected columns and read-only for fields of several classes.
TDataRecords* SelectResult(Tv8Context* c, TQuery* q, const TSelectPlan& plan, const std::vector<TRef<IData>>& data) {
  TSession& session = ScriptSession(c);
  TDataClassJS* jd = QueryClass(q);
  // Fields of a single class, however many, do not make a combined result, and neither does an
  // empty field list, which leaves Classes empty.
  const bool combined = plan.Classes.size() >= 2;
  if (!combined && jd->fAlias.empty() && plan.Aliased == 0) {
    // The list is held here by a plain pointer, so it gets its script object at once, before the
    // load can fail or take time.
    TDataRecords* list = NewRecordsOf(session, jd->fDataClass);
    Tv8ObjectHelper::EnsureV8Object(list);
    // Each result set is loaded into the same list, so the script sees one list however many were
    // read.
    for (const TRef<IData>& d : data) list->Load(d);
    // Marked as opened once the records are in, since the data came from this select and the list
    // need not fetch it itself.
    list->SetOpened(true);
    return list;
  }
  // Making a temporary class evaluates a script class, so a script context is required before
  // anything is created.
  RequireJSContext(session, "Cannot create a temporary data class without JSContext!");
  // The check runs before the new class is made, so the new one is not among those it looks at.
  TTemporaryDataClass::CollectionCheck(session);
  TRef<TTemporaryDataClass> made =
      MakeRef<TTemporaryDataClass>(&session, TRef<IDataClass>(session.GetChickenEggDataClass().get()));
  // The number keeps the names of temporary classes apart: with number 7 a class Orders gives
  // "Orders_aliased_7" or "Orders_anonymous_7".
  const std::string number = std::to_string(made->Number());
  if (!combined) {
    // The aliased shape builds on the query's class, whose fields NameAliasedFields then renames.
    // The base has to be set first, or there would be no fields to rename.
    made->SetBaseClass(jd->fDataClass);
    if (!jd->fAlias.empty()) made->NameAfterAlias(jd->fAlias);
    else made->SetNames(jd->fClassName + "_aliased_" + number, jd->fJSName + "_aliased_" + number);
    NameAliasedFields(*made, plan.List);
  } else {
    // No base class is set here: the combined shape has just the fields added from the selected
    // columns.
    if (jd->fDataClass) made->SetNames(jd->fClassName + "_anonymous_" + number, jd->fJSName + "_anonymous_" + number);
    // The first result set alone decides the columns; the sets loaded further down are read by the
    // same fields.
    AddCombinedFields(*made, plan.List, data.empty() ? TRef<IData>() : data.front());
  }
  // The script class is made from the fields, so they must be complete by now, and the list below
  // is created for the finished class.
  made->EvaluateScriptClass(session);
  TRef<TTemporaryDataClassDataRecords> list = MakeRef<TTemporaryDataClassDataRecords>(&session, made);
  // Read-only before the load: a record takes its list's read-only mark when it is made.
  if (combined) list->SetReadOnly(true);
  for (const TRef<IData>& d : data) list->Load(d);
  list->SetOpened(true);
  // The local reference keeps the list alive during the load. The script object must exist before
  // the return, because that reference ends there and just a plain pointer is handed back.
  Tv8ObjectHelper::EnsureV8Object(list.get());
  return list.get();
}

// The order matters: planning adds the joins, the check then sees the complete query, and only
// after it does the server read run. The check is made in developer mode alone.
TDataRecords* RunSelect(Tv8Context* c, TQuery* q, const std::vector<Variant>& fields, bool distinct) {
  TSelectPlan plan = PlanSelect(q, fields);
  plan.Distinct = distinct;
  if (ScriptSession(c).IsDeveloperMode()) q->VerifyQuery(true);
  return SelectResult(c, q, plan, ReadSelect(q, plan));
}

// The asynchronous select: the select list and the result list are made on the script thread;
// only the server read runs on the pool task, so no task touches the temporary-class registry.
TRef<Tv8Promise> RunSelectAsync(Tv8Context* c, TQuery* q, const std::vector<Variant>& fields, bool distinct) {
  const TRef<Tv8PromiseResolver> resolver = Tv8PromiseResolver::New(c);
  const TRef<Tv8Promise> promise = resolver->GetPromise();
  // The plan and the data are shared because the callbacks are copied and outlive this call; a
  // copy of the pointer leads each of them to the same plan and data.
  auto plan = std::make_shared<TSelectPlan>();
  // An error in the arguments rejects the promise instead of throwing, so the script meets it in
  // the same place as an error of the server read.
  try {
    *plan = PlanSelect(q, fields);
    plan->Distinct = distinct;
    if (ScriptSession(c).IsDeveloperMode()) q->VerifyQuery(true);
  } catch (const std::exception& failure) {
    // The resolver has not been made strong yet, so there is nothing to undo on this path.
    resolver->Reject(failure.what());
    return promise;
  }
  // Filled by the pool task and read by the completion callback, which runs after that task has
  // ended.
  auto data = std::make_shared<std::vector<TRef<IData>>>();
  // The counted reference keeps the query alive until the callbacks are gone, even if the script
  // drops its own query object meanwhile.
  const TRef<TQuery> held(q);
  // Held strongly until settled: a script that keeps only the promise's reactions would let a
  // collection take the promise, and the select would settle nothing.
  resolver->MakeStrong();
  try {
    TAsync::Run(
        c, [held, plan, data]() { *data = ReadSelect(held.get(), *plan); },
        [c, held, plan, data, resolver]() {
          // The release sits in a destructor so that it also happens when SelectResult throws;
          // otherwise the resolver would stay strong and could not be collected.
          struct TRelease {
            Tv8PromiseResolver* R;
            ~TRelease() { R->MakeWeak(); }
          } release{resolver.get()};
          // Runs back on the script thread, where temporary classes and script objects may be
          // made.
          TDataRecords* list = SelectResult(c, held.get(), *plan, *data);
          resolver->Resolve<TDataRecords*>(list);
        },
        [resolver](const std::string& message) {
          // The captured reference still holds the resolver, so it can be made weak first and
          // rejected after.
          resolver->MakeWeak();
          resolver->Reject(message);
        });
  } catch (...) {
    // If the task could not be started, neither callback will come to release the resolver, so it
    // is done here and the error goes on to the script.
    resolver->MakeWeak();
    throw;
  }
  return promise;
}

// ---- update, values, delete ------------------------------------------------------------------

TParameters* Pending(TQuery* q) { return dynamic_cast<TParameters*>(q->_jsParameters); }

// Sends nothing to the server: it records which fields are to be written, and Values supplies the
// data and runs the update. A second call before Values replaces the first list.
TQuery* Update(TQuery* q, const std::vector<Variant>& fields) {
  TRef<TParameters> list = MakeRef<TParameters>();
  for (size_t i = 0; i < fields.size(); ++i) {
    const Variant& v = fields[i];
    if (TClassFieldJS* f = FieldOf(v)) {
      // The field object is stored as the parameter's value for the time being, not as data to
      // write. Values reads it back to learn whether the field is a lookup.
      list->Add(f->_name, v);
    } else if (v.IsString()) {
      // Dots are refused here, unlike in conditions: an updated field is named on its own, without
      // a source.
      const std::string name = CheckedName(V2Str(v), false);
      list->Add(name, v);
    } else {
      throw Tv8Exception(3, "Invalid field%d parameter! Update( <table or data class>, ...field1 ) can be called with "
                            "...fields as open list of strings/data class field objects!",
                         {Variant(static_cast<int32_t>(i))});
    }
  }
  // This is the state Values tests for, so Values without a preceding Update is refused.
  q->_jsFlages = 3;
  // Two members refer to the same list: the hold counts it and keeps it alive, the plain pointer
  // is what Pending reads. They must be set and cleared together.
  q->_jsParametersHold = TRef<TInterfacedObject>(list.get());
  q->_jsParameters = list.get();
  return q;
}

// First everything that can be refused is checked, then the values are written into the pending
// list, and last the update runs. An error up to the rights check leaves the list intact, so the
// script can call Values again.
void Values(TQuery* q, const std::vector<Variant>& values) {
  if (q->_jsFlages != 3)
    throw Tv8Exception(3, "Values(...) method can be called only afeter Insert(...) or Update(...)!");
  TParameters* list = Pending(q);
  // The update ran and cleared its list: a second values has nothing to fill.
  if (!list) throw Exception("Values(...) cannot be called twice; create a new query");
  // Values are paired with fields by position, so the counts have to be equal: two fields and
  // three values are refused.
  if (static_cast<int32_t>(values.size()) != list->Count())
    throw Exception("Number of passed parameters in Values(...) must correspond to the number of fields passed in "
                    "Update(...)");
  // The values are worked out in a separate array because the parameters still hold the field
  // objects, which the lookup test in this loop needs.
  std::vector<Variant> stored(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    const TRef<IParameter> p = list->Get(static_cast<int32_t>(i));
    if (auto* record = TTypeHelper::VariantAsObject<TDataRecord>(values[i])) {
      // A field named as text left its name here instead of a field object, so a record is refused
      // for it.
      TClassFieldJS* f = FieldOf(p->IParameter_GetValue());
      if (!f || !f->_field || !f->_field->IsLookup())
        throw Tv8Exception(3, "Record can be used as parameter in Values(...) only for lookup fields!");
      // As in a condition, a record is written as its value in the lookup's key field.
      stored[i] = record->GetValueByName(f->_field->GetLookUp()->GetKeyField());
    } else {
      stored[i] = values[i];
    }
  }
  // The rights are checked for each class of the query, joined ones included, before any parameter
  // changes.
  for (const TRef<IDataClass>& dataClass : q->DataClasses())
    if (dataClass) dataClass->CheckRight("w", false);
  for (size_t i = 0; i < values.size(); ++i) list->Get(static_cast<int32_t>(i))->IParameter_SetValue(stored[i]);
  // Takes a reference of its own, as clearing the query's hold two lines below could otherwise
  // free the list before the update uses it.
  const TRef<TParameters> held(list);
  // Cleared before the update runs, so a failed update also counts as used. The state stays at 3,
  // which makes a second call fail with the message that Values cannot be called twice.
  q->_jsParameters = nullptr;
  q->_jsParametersHold = nullptr;
  q->Update(TRef<IParameters>(held.get()));
}

// A condition that names rows: a condition or an exists test, also inside brackets; empty
// brackets and a lone negation name none.
bool HoldsCondition(const TQueryWhere* node) {
  // Searches depth first and stops at the first hit: "( ( ID = 5 ) )" is found two levels down,
  // while "not ( )" has children but no field or exists test and gives false.
  for (int32_t i = 0; i < const_cast<TQueryWhere*>(node)->Count(); ++i) {
    const TQueryWhere* child = node->Child(i);
    if (child->GetHasExists() || !const_cast<TQueryWhere*>(child)->Field().empty() || HoldsCondition(child))
      return true;
  }
  return false;
}

// All checks come before the query's own Delete: no joins, something that narrows the rows, and
// the delete right on each class.
void Delete(TQuery* q) {
  if (q->HasDataClasssJoins()) throw Exception("Cannot call Delete() on query with data classes joins.");
  // Either a condition or a limit is enough. A bare query().delete() throws,
  // query().limit(10).delete() goes on, and a limit of zero or less counts as none.
  if (!HoldsCondition(q->WhereObject()) && q->Limit() <= 0)
    throw Exception("Delete() is not allowed on queries without condition or limit!");
  for (const TRef<IDataClass>& dataClass : q->DataClasses())
    if (dataClass) dataClass->CheckRight("d", false);
  q->Delete();
}

// Takes a query or a node of a query's where tree, which stands for the query it belongs to. A
// node without a query ends in the same error as any other value.
TQuery* WhereExists(TQuery* q, const Variant& sub) {
  TQuery* subQuery = TTypeHelper::VariantAsObject<TQuery>(sub);
  if (!subQuery)
    if (auto* node = TTypeHelper::VariantAsObject<TQueryWhere>(sub)) subQuery = node->Query();
  if (!subQuery)
    throw Tv8Exception(3, "Invalid WhereExists() parameter! Select.WhereExists( sub-query ) must be called with "
                          "another query as parameter. NOTE: sub-query does not have Select, Delete or update clause!");
  q->WhereExists(TRef<IQuery>(subQuery));
  return q;
}

// Builds a new array on each read, so changing the array does not change the query. Its elements
// are the query's own parameter objects, so setting a value on one of them does.
Variant ParametersOf(TQuery* q) {
  const TRef<IQueryParameters> list = q->Parameters();
  const int32_t count = list ? list->Count() : 0;
  // The upper bound is inclusive: three parameters give the bounds 0 to 2, and none gives 0 to -1,
  // an empty array.
  Variant result = Variant::CreateArray(varVariant, 0, count - 1);
  for (int32_t i = 0; i < count; ++i)
    result.ArrayPut(i, TTypeHelper::ObjectToVariant(dynamic_cast<TObject*>(list->ByIndex(i).get())));
  return result;
}

// ---- the query a member of "__class" starts ---------------------------------------------------

// The query is wrapped before the transaction's hold on it goes: its script object keeps it.
TQuery* StartQuery(Tv8Context* c, TDataClassJS* d) {
  TSession& session = ScriptSession(c);
  if (!d->fDataClass) throw Exception("The data class " + d->fClassName + " is not known to the session.");
  // Stays empty if the class has no working storages of its own, and the transaction's query is
  // then called with an empty list.
  std::vector<TRef<IStorage>> storages;
  if (const TRef<IStorages> working = d->fDataClass->GetWorkingStorages())
    for (int32_t i = 0; i < working->Count(); ++i) storages.push_back(working->Get(i));
  const TRef<ITransaction> transaction = ScriptTransaction(session);
  // The last argument is false just for a logged-in administrator. With no logged user it is true,
  // so a session without a user does not get the administrator's treatment.
  const TRef<IQuery> made = transaction->Query(storages, d->fDataClass, d->fAlias, !(session.GetLoggedUser() && session.GetLoggedUser()->IsAdministrator()));
  auto* q = dynamic_cast<TQuery*>(made.get());
  if (!q) throw EAssertionFailed("The transaction's query is no TQuery");
  // As with the pending parameters, the plain pointer is for use and the hold keeps the class
  // object alive as long as the query. QueryClass reads the plain one.
  q->_jsDataClass = d;
  q->_jsDataClassHold = TRef<TInterfacedObject>(d);
  q->js_context(c);
  Tv8ObjectHelper::EnsureV8Object(q);
  return q;
}

using T = TClassTemplate<void>;

}  // namespace

// Registers the members of a query's script object. The building members return the query they
// were called on, which makes chains possible; select, values, delete and exists end a chain with
// a result or none.
void BindQueryChain(TClassTemplate<void>* classTemplate) {
  auto* t = As<TQuery>(classTemplate);
  // The constructor is registered to carry the interface declaration and to give a clear error;
  // queries come from a class object through StartQuery.
  t->New<>(
      [](Tv8Context*, const std::string&, void*) -> TQuery* {
        throw Tv8Exception(3, "Cannot create Query object on its own. Use SomeClass.query() or SomeClass.select() "
                              "method instead.");
      },
      "interface __Query<Ts>");
  t->Function<TQuery*, Variant, int32_t, Variant, Variant>(
      "where",
      [](Tv8Context*, TQuery* s, const Variant& f, const int32_t& op, const Variant& v, const Variant& ci) {
        return Where(s, f, op, v, ci, false);
      },
      "where( field: string | __field, op: WhereOperator, value?: any, case_ins?: boolean | false ): __Query<Ts>");
  t->Function<TQuery*, Variant>(
      "whereExists", [](Tv8Context*, TQuery* s, const Variant& sub) { return WhereExists(s, sub); },
      "whereExists( subQuery: any /*__Query<Ts>*/ ): __Query<Ts>");
  // These words are properties, so scripts write q.not.where(...) without parentheses. Merely
  // reading one already changes the query.
  const struct {
    const char* Name;
    TRef<IQuery> (TQuery::*Op)();
  } words[] = {{"openBracket", &TQuery::OpenBracket}, {"closeBracket", &TQuery::CloseBracket},
               {"not", &TQuery::Not},                 {"and", &TQuery::And},
               {"andNot", &TQuery::AndNot},           {"or", &TQuery::Or},
               {"orNot", &TQuery::OrNot}};
  for (const auto& w : words) {
    // Copied out of the table because the callback lives longer than this function and its local
    // array.
    auto op = w.Op;
    t->Property<TQuery*>(
        w.Name,
        [op](Tv8Context*, TQuery* s) {
          (s->*op)();
          // The member's own result is dropped and the query object itself is returned, which
          // already has its script object.
          return s;
        },
        {}, std::string("readonly ") + w.Name + ": __Query<Ts>");
  }
  // Shares Where with the member above; the last argument alone sends the condition to the having
  // part.
  t->Function<TQuery*, Variant, int32_t, Variant, Variant>(
      "having",
      [](Tv8Context*, TQuery* s, const Variant& f, const int32_t& op, const Variant& v, const Variant& ci) {
        return Where(s, f, op, v, ci, true);
      },
      // Declared as returning the query: the strict checker knows no "__QueryHaving".
      "having( field: string | __field, op: WhereOperator, value?: any, case_ins?: boolean | false ): __Query<Ts>");
  t->Function<TQuery*, Variant, Variant>(
      "orderBy",
      [](Tv8Context*, TQuery* s, const Variant& f, const Variant& order) { return OrderBy(s, f, order); },
      // "SortOrder.Asc" is a value, which the strict checker refuses as a type.
      "orderBy( field: string | __field, order?: SortOrder ): __Query<Ts>");
  t->Function<TQuery*, Variant>(
      "groupBy",
      [](Tv8Context*, TQuery* s, const Variant& f) { return GroupBy(s, f); },
      "groupBy( field: string | __field ): __Query<Ts>");
  t->Function<TQuery*, int32_t>(
      "limit",
      [](Tv8Context*, TQuery* s, const int32_t& n) {
        s->Limit(n);
        return s;
      },
      "limit( limit: number ): __Query<Ts>");
  t->Function<TQuery*, int32_t>(
      "offset",
      [](Tv8Context*, TQuery* s, const int32_t& n) {
        s->Offset(n);
        return s;
      },
      "offset( offset: number ): __Query<Ts>");
  // The four select members differ in two choices: blocking or through a promise, and with or
  // without distinct.
  t->Function<TDataRecords*, TOpenArray<Variant>>(
      "select", [](Tv8Context* c, TQuery* s, const std::vector<Variant>& f) { return RunSelect(c, s, f, false); },
      "select( ...fields: (string|__field)[] ): Ts");
  t->Function<TRef<Tv8Promise>, TOpenArray<Variant>>(
      "selectAsync",
      [](Tv8Context* c, TQuery* s, const std::vector<Variant>& f) { return RunSelectAsync(c, s, f, false); },
      "selectAsync( ...fields: (string|__field)[] ): Promise<Ts>");
  t->Function<TDataRecords*, TOpenArray<Variant>>(
      "selectDistinct",
      [](Tv8Context* c, TQuery* s, const std::vector<Variant>& f) { return RunSelect(c, s, f, true); },
      "selectDistinct( ...fields: (string|__field)[] ): Ts");
  t->Function<TRef<Tv8Promise>, TOpenArray<Variant>>(
      "selectDistinctAsync",
      [](Tv8Context* c, TQuery* s, const std::vector<Variant>& f) { return RunSelectAsync(c, s, f, true); },
      "selectDistinctAsync( ...fields: (string|__field)[] ): Promise<Ts>");
  // Returns the query so that values(...) can follow; until then nothing is written.
  t->Function<TQuery*, TOpenArray<Variant>>(
      "update", [](Tv8Context*, TQuery* s, const std::vector<Variant>& f) { return Update(s, f); },
      "update( ...fields: (string|__field)[] ): __Query<Ts>");
  t->Function<void, TOpenArray<Variant>>(
      "values", [](Tv8Context*, TQuery* s, const std::vector<Variant>& v) { Values(s, v); },
      "values( ...vals: any[] ): void");
  t->Function<void>("delete", [](Tv8Context*, TQuery* s) { Delete(s); }, "delete(): void");
  t->Function<bool>("exists", [](Tv8Context*, TQuery* s) { return s->Exists(); }, "exists(): boolean");
  // The Kind text goes into the query as it stands here, so it has to be valid join syntax.
  const struct {
    const char* Name;
    const char* Kind;
    const char* Declaration;
  } joins[] = {
      {"__join", "inner join", "join( dataClass: any /*__class*/ ): __Query<Ts>"},
      {"__joinLeft", "left outer join", "joinLeft( dataClass: any /*__class*/  ): __Query<Ts>"},
      {"__joinRight", "right outer join", "joinRight( dataClass: any /*__class*/  ): __Query<Ts>"},
      {"__joinFull", "full join", "joinFull( dataClass: any /*__class*/  ): __Query<Ts>"},
  };
  for (const auto& j : joins) {
    // The text is copied into the callback as a string, and Join gets a pointer that is good for
    // the duration of the call.
    const std::string kind = j.Kind;
    t->Function<TQuery*, TDataClassJS*>(
        j.Name, [kind](Tv8Context*, TQuery* s, TDataClassJS* const& d) { return Join(s, d, kind.c_str()); },
        j.Declaration);
  }
  // Each declared under its own name (one listing gave andOn's and andNotOn's in each other's place).
  const struct {
    // Bind is the word that ties a condition to the ones before it in the same join; it is empty
    // for the plain on.
    const char* Name;
    const char* Bind;
    const char* Declaration;
  } ons[] = {
      {"on", "", "on( leftField: string|__field, rightField: string|__field ): __Query<Ts>"},
      {"notOn", "not", "notOn( leftField: string|__field, rightField: string|__field ): __Query<Ts>"},
      {"andOn", "and", "andOn( leftField: string|__field, rightField: string|__field ): __Query<Ts>"},
      {"andNotOn", "and not", "andNotOn( leftField: string|__field, rightField: string|__field ): __Query<Ts>"},
      {"orOn", "or", "orOn( leftField: string|__field, rightField: string|__field ): __Query<Ts>"},
      {"orNotOn", "or not", "orNotOn( leftField: string|__field, rightField: string|__field ): __Query<Ts>"},
  };
  for (const auto& o : ons) {
    const std::string bind = o.Bind;
    t->Function<TQuery*, Variant, Variant>(
        o.Name,
        [bind](Tv8Context*, TQuery* s, const Variant& l, const Variant& r) {
          // The left side is worked out in a statement of its own because C++ leaves the order of
          // arguments open. With both sides wrong, the script is told about the left one.
          const std::string left = OnSide(s, l, true);
          s->On(left, OnSide(s, r, false), bind);
          return s;
        },
        o.Declaration);
  }
  t->Property<Variant>(
      "parameters", [](Tv8Context*, TQuery* s) { return ParametersOf(s); }, {}, "readonly parameters: QueryParameter[]");
}

// Each member here starts a new query and passes it to the same helper the query's own member
// uses, so MyClass.where(...) equals MyClass.query().where(...). The members that continue a
// condition, such as and, or and closeBracket, are not offered, since a new query has nothing to
// continue.
void BindClassQueryMembers(TClassTemplate<void>* classTemplate) {
  using D = TDataClassJS;
  auto* t = As<D>(classTemplate);
  t->Function<TQuery*>("query", [](Tv8Context* c, D* d) { return StartQuery(c, d); }, "");
  t->Function<TQuery*, Variant, int32_t, Variant, Variant>(
      "where",
      [](Tv8Context* c, D* d, const Variant& f, const int32_t& op, const Variant& v, const Variant& ci) {
        return Where(StartQuery(c, d), f, op, v, ci, false);
      },
      "");
  t->Function<TQuery*, Variant>(
      "whereExists", [](Tv8Context* c, D* d, const Variant& sub) { return WhereExists(StartQuery(c, d), sub); }, "");
  t->Function<TQuery*, Variant, int32_t, Variant, Variant>(
      "having",
      [](Tv8Context* c, D* d, const Variant& f, const int32_t& op, const Variant& v, const Variant& ci) {
        return Where(StartQuery(c, d), f, op, v, ci, true);
      },
      "");
  t->Function<TQuery*, Variant, Variant>(
      "orderBy",
      [](Tv8Context* c, D* d, const Variant& f, const Variant& order) { return OrderBy(StartQuery(c, d), f, order); },
      "");
  t->Function<TQuery*, Variant>(
      "groupBy",
      [](Tv8Context* c, D* d, const Variant& f) { return GroupBy(StartQuery(c, d), f); },
      "");
  t->Function<TQuery*, int32_t>(
      "limit",
      [](Tv8Context* c, D* d, const int32_t& n) {
        TQuery* q = StartQuery(c, d);
        q->Limit(n);
        return q;
      },
      "");
  t->Function<TQuery*, int32_t>(
      "offset",
      [](Tv8Context* c, D* d, const int32_t& n) {
        TQuery* q = StartQuery(c, d);
        q->Offset(n);
        return q;
      },
      "");
  // Each read of this property gives another new query with one open bracket; two reads do not
  // build on each other.
  t->Property<TQuery*>(
      "openBracket",
      [](Tv8Context* c, D* d) {
        TQuery* q = StartQuery(c, d);
        q->OpenBracket();
        return q;
      },
      {}, "");
  t->Property<TQuery*>(
      "not",
      [](Tv8Context* c, D* d) {
        TQuery* q = StartQuery(c, d);
        q->Not();
        return q;
      },
      {}, "");
  const struct {
    const char* Name;
    const char* Kind;
  } joins[] = {{"__join", "inner join"},
               {"__joinLeft", "left outer join"},
               {"__joinRight", "right outer join"},
               {"__joinFull", "full join"}};
  for (const auto& j : joins) {
    const std::string kind = j.Kind;
    t->Function<TQuery*, TDataClassJS*>(
        j.Name, [kind](Tv8Context* c, D* d, TDataClassJS* const& other) {
          return Join(StartQuery(c, d), other, kind.c_str());
        },
        "");
  }
  t->Function<TDataRecords*, TOpenArray<Variant>>(
      "select",
      [](Tv8Context* c, D* d, const std::vector<Variant>& f) { return RunSelect(c, StartQuery(c, d), f, false); }, "");
  t->Function<TRef<Tv8Promise>, TOpenArray<Variant>>(
      "selectAsync",
      [](Tv8Context* c, D* d, const std::vector<Variant>& f) { return RunSelectAsync(c, StartQuery(c, d), f, false); },
      "");
  t->Function<TDataRecords*, TOpenArray<Variant>>(
      "selectDistinct",
      [](Tv8Context* c, D* d, const std::vector<Variant>& f) { return RunSelect(c, StartQuery(c, d), f, true); }, "");
  t->Function<TRef<Tv8Promise>, TOpenArray<Variant>>(
      "selectDistinctAsync",
      [](Tv8Context* c, D* d, const std::vector<Variant>& f) { return RunSelectAsync(c, StartQuery(c, d), f, true); },
      "");
}

// ---------------------------------------------------------------------------------------------
// The carriers of query parts

TConditionOperatorJS* TConditionOperatorJS::_new() {
  // Throwing in place of a return leaves the ready-made constants as the way for scripts to get an
  // operator.
  throw Tv8Exception(3, "Cannot create WhereOperator on its own. Use WhereOperator's constants like "
                        "WhereOperator.Equal, WhereOperator.NotEqual, etc instead.");
}

TSortingOrderJS* TSortingOrderJS::_new() {
  throw Tv8Exception(3, "Cannot create SortOrder on its own. Use SortOrder's constants like SortOrder.Asc or "
                        "SortOrder.Desc instead.");
}

namespace {

// A field's label as a query parameter names it: its definition's label, else its name.
std::string FieldLabel(const TClassFieldJS* f) {
  // A field without a definition, or one whose definition has an empty label, goes by its name.
  const std::string label = f->_field ? f->_field->GetLabel() : std::string();
  return label.empty() ? f->_name : label;
}
std::string FullLabel(const TClassFieldJS* f) {
  // Builds the label from the outermost lookup down: a field labelled Name under a lookup labelled
  // Customer gives "Customer/Name".
  return f->_jsParentField ? FullLabel(f->_jsParentField.get()) + "/" + FieldLabel(f) : FieldLabel(f);
}

// Takes two forms: name, value and values by position, or a single dictionary object with these
// and an operator. By position no operator can be given and it stays coEqual; missing arguments
// become empty values.
TQueryParameter* NewQueryParameter(Tv8Context* c, const std::vector<Variant>& args) {
  Variant name = args.size() > 0 ? args[0] : Variant();
  Variant value = args.size() > 1 ? args[1] : Variant();
  Variant values = args.size() > 2 ? args[2] : Variant();
  TConditionOperator op = coEqual;
  // A field object may also pass as a script object, so it is ruled out here; otherwise it would
  // be read as a dictionary.
  if (auto* dict = TTypeHelper::VariantAsObject<Tv8JsObject>(name); dict && !FieldOf(name)) {
    const Variant given = dict->Get<Variant>("operator");
    value = dict->Get<Variant>("value");
    values = dict->Get<Variant>("values");
    // Read last, because it replaces the variable that holds the dictionary object the other reads
    // go through.
    name = dict->Get<Variant>("name");
    // A dictionary without an operator keeps coEqual.
    if (VarHasValue(given)) op = static_cast<TConditionOperator>(V2Int(given, 0));
  }
  std::string text;
  TRef<IDataClass> dataClass;
  TClassField* field = nullptr;
  // Both forms meet here: the name, also one out of a dictionary, can be a field object, which
  // brings its class and definition, or a text, which brings neither.
  if (TClassFieldJS* f = FieldOf(name)) {
    dataClass = f->_jsDataClass ? f->_jsDataClass->fDataClass : TRef<IDataClass>();
    field = f->_field;
    text = f->_jsParentField ? FullLabel(f->_jsParentField.get()) + "/" + FieldLabel(f) : FieldLabel(f);
  } else if (name.IsString()) {
    // Anything that is neither a field nor a text leaves the name empty and raises no error.
    text = V2Str(name);
  }
  TQueryParameter* made = ::kestrova::New<TQueryParameter>(text, op, value, dataClass, field, values);
  made->js_context(c);
  return made;
}

// The field of a Sorting, Grouping or Summary: a text names it, a field object gives its root
// class and its select alias; false for anything else.
bool ItemField(const Variant& field, std::string& dataClass, std::string& name) {
  // A text does not touch dataClass, so it stays empty as the callers declared it.
  if (field.IsString()) {
    name = V2Str(field);
    return true;
  }
  if (TClassFieldJS* f = FieldOf(field)) {
    const TDataClassJS* root = f->RootDataClassJS();
    // The class definition's name is preferred, with the script object's class name for a class
    // that has no definition at hand.
    if (root) dataClass = root->fDataClass ? root->fDataClass->GetName() : root->fClassName;
    name = SelectAlias(f);
    return true;
  }
  return false;
}

// The fallback replaces whatever is not a string, a missing argument included. An empty string is
// a string and is kept.
std::string TextOr(const Variant& v, const char* fallback) { return v.IsString() ? V2Str(v) : std::string(fallback); }

TFiltering* NewFilter(Tv8Context* c, const Variant& field, const Variant& op, const Variant& value) {
  // The dictionary form is unpacked into the three arguments and sent through the same function,
  // so both forms get the same checks.
  if (auto* dict = TTypeHelper::VariantAsObject<Tv8JsObject>(field); dict && !FieldOf(field))
    return NewFilter(c, dict->Get<Variant>("field"), dict->Get<Variant>("operator"), dict->Get<Variant>("value"));
  std::string name;
  // The field goes by its definition's name where it has one; neither the class nor the lookup
  // path is kept.
  if (TClassFieldJS* f = FieldOf(field)) name = f->_field ? f->_field->GetName() : f->_name;
  else if (field.IsString()) name = V2Str(field);
  else
    throw Tv8Exception(3, "new Filter(field, operator, value) is called with unsupported \"field\" value. Use data "
                          "class field object or field name for \"field\" parameter.");
  // Created after the field has been accepted, so a refusal leaves no object behind.
  TFiltering* made = ::kestrova::New<TFiltering>();
  // An operator that was not given becomes 0 through the default of V2Int.
  made->SetOperator(static_cast<TConditionOperator>(V2Int(op, 0)));
  made->SetValue(value);
  made->SetField(name);
  made->js_context(c);
  return made;
}

}  // namespace

void BindQueryParameterChain(TClassTemplate<void>* classTemplate) {
  // The constructor takes an open argument list because NewQueryParameter tells its forms apart by
  // the arguments it finds. Only value has a setter: a condition stores the parameter object
  // itself, so a script can change the value after the query was built.
  As<TQueryParameter>(classTemplate)
      ->New<TOpenArray<Variant>>(
          [](Tv8Context* c, const std::string&, void*, const std::vector<Variant>& args) {
            return NewQueryParameter(c, args);
          },
          "constructor(fieldOrDict: string | __field | __class | QueryParameterIntf, value?: any, values?: "
          "AttributeValueArray | (()=>AttributeValueArray))")
      ->Property<std::string>("name", [](Tv8Context*, TQueryParameter* s) { return s->Name(); }, {},
                              "readonly name: string")
      ->Property<int32_t>("operator", [](Tv8Context*, TQueryParameter* s) { return static_cast<int32_t>(s->Operator()); },
                          {}, "readonly operator: WhereOperator")
      ->Property<Variant>(
          "value", [](Tv8Context*, TQueryParameter* s) { return s->Value(); },
          [](Tv8Context*, TQueryParameter* s, const Variant& v) { s->Value(v); }, "value: any");
}

void BindSortingChain(TClassTemplate<void>* classTemplate) {
  // The constructor takes a field or text with an order, or an existing sorting item to copy. In
  // the second case the order argument is not used.
  As<TSortingItem>(classTemplate)
      ->New<Variant, Variant>(
          [](Tv8Context* c, const std::string&, void*, const Variant& field, const Variant& sort) {
            // Has no owner until it is returned, so the error path below must free it.
            TSortingItem* made = ::kestrova::New<TSortingItem>(nullptr);
            std::string dataClass, name;
            if (ItemField(field, dataClass, name)) {
              made->SetDataClass(dataClass);
              made->SetField(name);
              made->SetSort(TextOr(sort, "asc"));
            } else {
              TRef<TSortingItem> item;
              if (!TSortingItemHelper::IsSortingItem(field, item)) {
                // The reference takes over the unowned object and frees it as the exception leaves
                // the scope.
                TRef<TSortingItem> drop(made);
                throw Tv8Exception(3, "Invalid ...field parameter! Sort( field, sorting ) can be called with field as "
                                      "data class field object or name string!");
              }
              made->Assign(TRef<ISortingItem>(item.get()));
            }
            made->js_context(c);
            return made;
          },
          "constructor( field: string|__field, sort?: SortingOrder  )")
      ->Property<std::string>("field", [](Tv8Context*, TSortingItem* s) { return s->GetField(); }, {},
                              "readonly field: string")
      ->Property<std::string>("sorting", [](Tv8Context*, TSortingItem* s) { return s->GetSort(); }, {},
                              "readonly sorting: SortingOrder");
}

void BindGroupingChain(TClassTemplate<void>* classTemplate) {
  // Follows the same pattern as the sorting item: a field or text, or an existing grouping item to
  // copy.
  As<TGroupingItem>(classTemplate)
      ->New<Variant>(
          [](Tv8Context* c, const std::string&, void*, const Variant& field) {
            TGroupingItem* made = ::kestrova::New<TGroupingItem>(nullptr);
            std::string dataClass, name;
            if (ItemField(field, dataClass, name)) {
              made->SetDataClass(dataClass);
              made->SetFieldName(name);
            } else {
              TRef<TGroupingItem> item;
              if (!TGroupingItemHelper::IsGroupingItem(field, item)) {
                // Frees the new item while the exception leaves, as nothing else owns it yet.
                TRef<TGroupingItem> drop(made);
                throw Tv8Exception(3, "Invalid ...field parameter! group( field ) can be called with field as data "
                                      "class field object or name string!");
              }
              made->Assign(TRef<IGroupingItem>(item.get()));
            }
            made->js_context(c);
            return made;
          },
          "constructor( field: string | __field )")
      ->Property<std::string>("field", [](Tv8Context*, TGroupingItem* s) { return s->GetFieldName(); }, {},
                              "readonly field: string");
}

void BindSummaryChain(TClassTemplate<void>* classTemplate) {
  // Kind, position and format apply when a field or text is given; an existing summary item is
  // copied whole and these arguments are then ignored.
  As<TSummaryItem>(classTemplate)
      ->New<Variant, Variant, Variant, Variant>(
          [](Tv8Context* c, const std::string&, void*, const Variant& field, const Variant& kind, const Variant& pos,
             const Variant& format) {
            TSummaryItem* made = ::kestrova::New<TSummaryItem>(nullptr);
            std::string dataClass, name;
            if (ItemField(field, dataClass, name)) {
              made->SetDataClass(dataClass);
              made->SetField(name);
              // Without these arguments the item is a "sum" in the "footer". The format has no
              // fallback and is left unset when not given.
              made->SetKind(TextOr(kind, "sum"));
              made->SetPosition(TextOr(pos, "footer"));
              if (VarHasValue(format)) made->SetFormat(V2Str(format));
            } else {
              TRef<TSummaryItem> item;
              if (!TSummaryItemHelper::IsSummaryItem(field, item)) {
                // Owns the new item just long enough to free it when the error is thrown.
                TRef<TSummaryItem> drop(made);
                throw Tv8Exception(3, "Invalid field parameter! Summary( field, kind, position ) can be called with "
                                      "field as data class field object or name string!");
              }
              made->Assign(TRef<ISummaryItem>(item.get()));
            }
            made->js_context(c);
            return made;
          },
          "constructor( field: string | __field, kind?: SummaryKind, pos?: SummaryPosition, format?: string | '' )")
      ->Property<std::string>("field", [](Tv8Context*, TSummaryItem* s) { return s->GetField(); }, {},
                              "readonly field: string")
      ->Property<std::string>("kind", [](Tv8Context*, TSummaryItem* s) { return s->GetKind(); }, {},
                              "readonly kind: SummaryKind")
      // Declared a number, as the system declares it; the item keeps the position's text.
      ->Property<std::string>("position", [](Tv8Context*, TSummaryItem* s) { return s->GetPosition(); }, {},
                              "readonly position: number")
      ->Property<std::string>("format", [](Tv8Context*, TSummaryItem* s) { return s->GetFormat(); }, {},
                              "readonly format: string");
}

void BindFilterChain(TClassTemplate<void>* classTemplate) {
  // The properties have no setters, so a filter keeps from the script's side what NewFilter gave
  // it; another condition needs a new object.
  As<TFiltering>(classTemplate)
      ->New<Variant, Variant, Variant>(
          [](Tv8Context* c, const std::string&, void*, const Variant& field, const Variant& op, const Variant& value) {
            return NewFilter(c, field, op, value);
          },
          "constructor( fieldOrDict: string | __field | FilterIntf, operator?: WhereOperator, value?: any )")
      ->Property<std::string>("field", [](Tv8Context*, TFiltering* s) { return s->GetField(); }, {},
                              "readonly field: string")
      ->Property<int32_t>("operator", [](Tv8Context*, TFiltering* s) { return static_cast<int32_t>(s->GetOperator()); },
                          {}, "readonly operator: WhereOperator")
      ->Property<Variant>("value", [](Tv8Context*, TFiltering* s) { return s->GetValue(); }, {},
                          "readonly value: any");
}

}  // namespace kestrova
