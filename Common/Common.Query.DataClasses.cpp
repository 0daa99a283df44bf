// Common.Query.DataClasses.cpp - the query's derivations from data classes: queries and joins on
// a data class and its base classes, the row-security, access-log and lookup joins, the select
// lists of data classes, the statements and value tables of a class, and the verifications.
#include "Common.Query.DataClasses.h"

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Parameters.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {
// The storages of a query on a class: the primary one, then the archive storages when asked.
std::vector<TRef<IStorage>> ClassStorages(const TRef<IDataClass>& dataClass, bool withArchives) {
  std::vector<TRef<IStorage>> storages;
  // The constructor with withArchives calls this while building its delegation arguments, before
  // the target constructor has rejected a missing class, so a null class must give an empty list
  // here instead of being dereferenced.
  if (!dataClass) return storages;
  if (TRef<IStorage> primary = dataClass->GetPrimaryStorage()) storages.push_back(primary);
  if (!withArchives) return storages;
  if (TRef<IStorages> archives = dataClass->GetArchiveStorages())
    for (const TRef<IStorage>& storage : archives->ToArray()) storages.push_back(storage);
  return storages;
}

// The classes of a hierarchy, the topmost first.
std::vector<TRef<IDataClass>> Hierarchy(const TRef<IDataClass>& dataClass) {
  std::vector<TRef<IDataClass>> chain;
  // Inserting at the front turns the walk from the class up to its bases around: for C derived
  // from B derived from A the result is A, B, C. InternalJoin depends on this order, because each
  // table is joined to the one before it. A null class gives an empty chain.
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass()) chain.insert(chain.begin(), c);
  return chain;
}

[[noreturn]] void NoDataClass(const char* operation) {
  throw EArgumentException(std::string(operation) + " needs a data class");
}
}  // namespace

// Session and security flag are stored before any entry is built, because ProcessSecurityAndAccess
// reads both through AddSecurityJoin and QuotedGranteeID. The class is checked first, so a missing
// or memory class raises before it is registered.
TQuery::TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages,
               const TRef<IDataClass>& dataClass, const std::string& alias, bool security)
    : TQuery() {
  if (!dataClass) NoDataClass("A query on a data class");
  CheckDataClass(dataClass);
  _Session = session;
  _Storages = storages;
  _DataClasses.push_back(dataClass);
  _DataClassAliases.push_back(alias);
  _Security = security;
  if (dataClass->IsCustomClass()) {
    // The class's own statements replace every from entry and join.
    if (TClassDefinition* definition = dataClass->GetDefinition()) _Sql->Assign(definition->GetSQL());
    return;
  }
  // InternalJoin returns the entry of the class itself, the last of its hierarchy, so _CurrentFrom
  // differs from entry 0 (the topmost base) as soon as the class has a base.
  _CurrentFrom = InternalJoin(dataClass, alias, "");
  ProcessSecurityAndAccess();
}

TQuery::TQuery(const TRef<ISession>& session, const TRef<IDataClass>& dataClass, const std::string& alias,
               bool withArchives, bool security)
    : TQuery(session, ClassStorages(dataClass, withArchives), dataClass, alias, security) {}

TRef<IQuery> TQuery::Join(const TRef<IDataClass>& dataClass, const std::string& alias, const std::string& joinType) {
  if (!dataClass) NoDataClass("Query.join()");
  CheckDataClass(dataClass);
  _DataClasses.push_back(dataClass);
  _DataClassAliases.push_back(alias);
  // Taken before the join so that it becomes the index of the first entry the join adds, the
  // topmost base of the joined class. With 2 entries present, a class with one base fills indexes
  // 2 and 3, and the rights are tied to index 2.
  const int32_t first = _Froms->Count();
  _CurrentFrom = InternalJoin(dataClass, alias, joinType);
  _CurrentJoinOn = nullptr;
  _HasJoins = true;
  // Rows of a joined class are restricted like those of the root class, or its rights would be
  // readable through the join.
  if (_Security && dataClass->HasSecurity()) {
    TQueryFrom* top = _Froms->Get(first);
    // The root's rights join uses V_RIGHTS without an alias, so this one needs a name of its own,
    // built from the joined entry: for o_DOC it is o_DOC_V_RIGHTS. Without _Security a joined
    // class gets no SYS$ACL join, unlike the root.
    AddSecurityJoin(top, top->AliasOrTable() + "_V_RIGHTS");
  }
  return Self();
}

TSQLs TQuery::SQLs() {
  if (_DataClasses.empty()) throw Exception("Query.SQLs can be called only on data class Query");
  // Base classes are prepared first, so their select entries and value tables are requested before
  // those of the derived classes. ReadSQLs must come after the loop, since the loop fills the
  // model.
  for (const TRef<IDataClass>& dataClass : Hierarchy(RootDataClass())) PrepareClassSQLs(dataClass);
  return ReadSQLs();
}

// Works in two passes: the class's own fields become select entries with the joins their lookups
// need, then the normalized fields become columns of the value tables. Either list may be missing;
// without normalized fields no value table is touched.
void TQuery::PrepareClassSQLs(const TRef<IDataClass>& dataClass) {
  if (TClassFields* own = dataClass->GetFields()) {
    for (TClassField* field : *own) {
      if (field->IsCalculated()) continue;
      const std::string source = field->GetSource();
      // An entry that exists already changes nothing, so SQLs may run again.
      if (_Fields->ByName(source, field->GetName())) continue;
      TQuerySelectField* entry = _Fields->Add();
      entry->SetTable(source);
      entry->SetName(field->GetName());
      // Reached only for an entry that was just added, so a repeated run does not revisit its
      // joins. System lookups get none, the same condition under which SelectAll leaves out their
      // shown fields.
      if (field->IsLookup() && !field->IsSystem()) EnsureLookupJoins(field, source, field->GetName(), field->GetName());
    }
  }
  TClassFields* normalized = dataClass->GetNormalizedFields();
  if (!normalized) return;
  for (TClassField* field : *normalized) {
    if (field->GetIsReference() || field->IsCalculated() || SameText(field->GetName(), KeyField())) continue;
    // Unassigned: the executor binds the column's value itself.
    _Tables->GetOrAdd(field->GetSource(), "")->AddValue(field->GetName(), Variant(), true);
  }
}

// Without a data class every value goes to the table of the current from entry and insert has no
// effect. With one, each value is routed to the table of the class that declares the field, so one
// call can fill several tables of the hierarchy.
void TQuery::ProcessParameters(const std::vector<TParameterRec>& records, bool insert) {
  if (_DataClasses.empty()) {
    if (!_CurrentFrom) throw Exception("Query.values(...) need a table: the query has none to write to");
    TQueryTable* table = _Tables->GetOrAdd(_CurrentFrom->Table(), _CurrentFrom->Alias());
    for (const TParameterRec& r : records) table->AddValue(r.Name, r.Value, false);
  } else {
    const TRef<IDataClass> root = RootDataClass();
    // Value tables are aliased like the from entries: the query's alias, "_" and the table name.
    const std::string& queryAlias = _DataClassAliases.front();
    auto tableOf = [&](const std::string& table) {
      return _Tables->GetOrAdd(table, queryAlias.empty() ? std::string() : queryAlias + "_" + table);
    };
    // Every table of the hierarchy receives a row of a new record, values or not.
    if (insert)
      for (const TRef<IDataClass>& dataClass : Hierarchy(root)) tableOf(dataClass->GetName());
    const TParameterRec* key = nullptr;
    for (const TParameterRec& r : records) {
      // The first record bearing the key's name is the one copied to the other tables below; later
      // ones are only stored like ordinary values.
      if (!key && SameText(r.Name, KeyField())) key = &r;
      TClassField* field = FindClassField(root, r.Name);
      if (!field)
        throw Exception("Invalid parameter! Paramemter " + r.Name + " in Query.values(...) does not exists in data class " +
                        root->GetName() + " passed to Query.update(...)");
      tableOf(field->GetSource())->AddValue(r.Name, r.Value, false);
    }
    // The tables of a hierarchy are joined on equal IDs, so the key has to be in each of them.
    // Inserting ID 7 for ORDER derived from DOC puts 7 at position 0 in both tables, even when all
    // other values belong to ORDER. This runs after the loop above so that every table already
    // exists.
    if (key)
      for (int32_t i = 0; i < _Tables->Count(); ++i) _Tables->Get(i)->InsertValue(0, key->Name, key->Value, true);
  }
  if (!_VerifyQuery) return;
  // Each verification throws on its own findings, so a query with faulty joins reports those and
  // the where and select checks do not run.
  VerifyJoins();
  VerifyWhere();
  VerifySelect();
}

// ---------------------------------------------------------------------------------------------
// TQuery: from entries, security and lookup joins of data classes

void TQuery::CheckDataClass(const TRef<IDataClass>& dataClass) {
  // A null class passes without an error; the callers reject it themselves through NoDataClass,
  // which names the operation.
  if (!dataClass || !dataClass->IsMemoryClass()) return;
  throw Exception(dataClass->GetLabel() + " (" + dataClass->GetName() +
                  ") is a memory data class. Query methods do not support memory data classes.");
}

// Adds one from entry per class of the hierarchy, topmost first, and returns the last. Only the
// first takes the caller's joinType, and it gets no predicate here; the others are inner joins.
// For alias o and ORDER derived from DOC: DOC as o_DOC, then inner join ORDER as o_ORDER on
// o_DOC.ID = o_ORDER.ID.
TQueryFrom* TQuery::InternalJoin(const TRef<IDataClass>& dataClass, const std::string& alias,
                                 const std::string& joinType) {
  if (!dataClass) NoDataClass("Query.join()");
  CheckDataClass(dataClass);
  const std::string prefix = alias.empty() ? std::string() : alias + "_";
  // Without a query alias the entries stay unaliased; prefix is then empty too, so the predicates
  // below refer to the plain table names.
  auto aliasOf = [&](const std::string& table) { return prefix.empty() ? std::string() : prefix + table; };
  TQueryFrom* entry = nullptr;
  std::string base;
  for (const TRef<IDataClass>& c : Hierarchy(dataClass)) {
    const std::string name = c->GetName();
    if (!entry) {
      entry = InternalJoin(name, aliasOf(name), joinType);
    } else {
      entry = InternalJoin(name, aliasOf(name), "inner join");
      // base is the previous table of the chain, not the topmost one: with A, B, C the entry for C
      // is tied to B.ID.
      entry->JoinOn(prefix + base + ".ID", prefix + name + ".ID", "");
    }
    base = name;
  }
  return entry;
}

TQueryFrom* TQuery::InternalJoin(const std::string& table, const std::string& alias, const std::string& joinType) {
  return _Froms->Add(table, alias, joinType);
}

// The id is written into the statement as a text literal, so quotes inside it are doubled: a'b
// becomes 'a''b'. Without a session or a grantee the result is the empty literal ''.
std::string TQuery::QuotedGranteeID() const {
  std::string id;
  if (_Session)
    if (TRef<ISessionGrantee> grantee = _Session->Grantee()) id = grantee->GetID();
  std::string quoted = "'";
  for (char c : id) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  return quoted + "'";
}

// With _Security on, the inner join keeps only rows that have a V_RIGHTS row for the session's
// grantee. With it off, the left outer join to SYS$ACL removes no rows and only makes its columns
// available. An empty alias makes the predicates use the table name itself.
void TQuery::AddSecurityJoin(TQueryFrom* first, const std::string& alias) {
  const std::string key = first->AliasOrTable() + ".ID";
  if (_Security) {
    const std::string rights = alias.empty() ? std::string("V_RIGHTS") : alias;
    TQueryFrom* entry = InternalJoin("V_RIGHTS", alias, "inner join");
    entry->JoinOn(rights + ".ID", key, "");
    entry->JoinOn(rights + ".GRANTEE", QuotedGranteeID(), "and");
    return;
  }
  const std::string acl = alias.empty() ? std::string("SYS$ACL") : alias;
  InternalJoin("SYS$ACL", alias, "left outer join")->JoinOn(acl + ".ID", key, "");
}

// Must run after InternalJoin has added the root's tables, because entry 0, the topmost base,
// supplies the ID both joins are tied to.
void TQuery::ProcessSecurityAndAccess() {
  const TRef<IDataClass> root = RootDataClass();
  if (!root || _Froms->Count() == 0) return;
  TQueryFrom* first = _Froms->Get(0);
  if (root->HasSecurity()) AddSecurityJoin(first, "");
  if (root->IsMonitoredUserAccess()) {
    // Built from the table name and not from the alias: DOC gives DOC$A even when the entry is
    // aliased o_DOC. The entry has no alias, so its predicates use this name.
    const std::string access = first->Table() + "$A";
    TQueryFrom* entry = InternalJoin(access, "", "left outer join");
    entry->JoinOn(access + ".ID", first->AliasOrTable() + ".ID", "");
    // The user test belongs to the join predicate: as a where condition it would drop the rows
    // this user has no access record for, which the left outer join is there to keep.
    entry->JoinOn(access + ".ACSUSR", QuotedGranteeID(), "and");
  }
}

namespace {
// The lookup of a field whose looked-up class is resolved; an assertion failure otherwise.
TClassFieldLookupDefinition* ResolvedLookup(TClassField* field) {
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  KS_ASSERT(lookup && lookup->GetDataClassObject(),
            "LookUp.DataClass object not initialized. Expecting class " + (lookup ? lookup->GetDataClass() : ""));
  return lookup;
}

std::string AliasPrefix(const std::string& alias) { return alias.empty() ? std::string() : alias + "_"; }
}  // namespace

void TQuery::EnsureLookupJoins(TClassField* field, const std::string& table, const std::string& name,
                               const std::string& alias) {
  // This runs before the IsLookup test, so a field without a resolved lookup already fails here;
  // both callers test the field before calling.
  TClassFieldLookupDefinition* lookup = ResolvedLookup(field);
  // A lookup not by reference stores what it shows in the referencing table: nothing to join.
  if (!field->IsLookup() || !lookup->GetByReference()) return;
  IDataClass* lookedUp = lookup->GetDataClassObject();
  TClassFields* normalized = lookedUp->GetNormalizedFields();
  TClassField* key = normalized ? normalized->ByName(lookup->GetKeyField()) : nullptr;
  if (!key)
    throw Exception("Key field " + lookup->GetKeyField() + " for lookup " + field->GetName() +
                    " does not exist in lookup class " + lookedUp->GetName());
  const std::string keySource = key->GetSource();
  // The name tells apart several lookups into the same table: field CUSTOMER of ORDER with its key
  // in PARTNER gives ORDER_CUSTOMER_PARTNER. SelectLookup builds the same names on its own, so a
  // change here has to be made there as well.
  const std::string joined = table + "_" + name + "_" + keySource;
  // A mandatory field may use an inner join, which drops rows without a match; an optional one
  // needs the outer join to keep rows whose lookup is empty.
  const std::string joinType = field->GetMust() ? "inner join" : "left outer join";
  // The check by name makes repeated calls harmless: a join that is present already is not added
  // twice.
  if (!_Froms->ByAliasOrTable(joined))
    InternalJoin(keySource, joined, joinType)->JoinOn(table + "." + name, joined + "." + key->GetName(), "");
  TClassFields* shown = lookup->GetFields();
  if (!shown) return;
  for (TClassField* item : *shown) {
    // A shown field may be stored in another table of the looked-up hierarchy than the key, which
    // then needs its own join by ID. When both share a table, itemJoined equals joined and the
    // check below finds it present.
    const std::string itemJoined = table + "_" + name + "_" + item->GetSource();
    if (!_Froms->ByAliasOrTable(itemJoined))
      InternalJoin(item->GetSource(), itemJoined, joinType)->JoinOn(joined + ".ID", itemJoined + ".ID", "");
    // A shown field that is itself a lookup by reference starts the next level, with the table
    // just joined as the referencing one, so names grow: ORDER_CUSTOMER_PARTNER_CITY_ followed by
    // the next key's table.
    if (item->IsLookupByReference())
      EnsureLookupJoins(item, itemJoined, item->GetName(), AliasPrefix(alias) + item->GetName());
  }
}

// ---------------------------------------------------------------------------------------------
// Select lists of data classes

TQuerySelect Select(TClassField* field, const std::string& source, const std::string& name, const std::string& alias,
                    const std::string& aliasJS, const std::string& function) {
  return TQuerySelect{field, source, name, alias, aliasJS, function};
}

// Mirrors the recursion of EnsureLookupJoins but only builds records; it adds no joins, so those
// must be ensured separately for the sources to resolve. Each level is followed directly by its
// nested fields, and a lookup that shows no fields gives an empty list.
std::vector<TQuerySelect> SelectLookup(TClassField* field, const std::string& table, const std::string& name,
                                       const std::string& alias) {
  TClassFieldLookupDefinition* lookup = ResolvedLookup(field);
  std::vector<TQuerySelect> list;
  TClassFields* shown = lookup->GetFields();
  if (!shown) return list;
  const bool byReference = field->IsLookup() && lookup->GetByReference();
  for (TClassField* item : *shown) {
    const std::string& itemName = item->GetName();
    // Aliases collect the path of field names and not of tables: CUSTOMER, then CITY, then NAME
    // gives CUSTOMER_CITY_NAME.
    const std::string itemAlias = AliasPrefix(alias) + itemName;
    if (!byReference) {
      // Shown values of a lookup not by reference are stored in the referencing table.
      list.push_back(Select(item, table, itemName, itemAlias, "", ""));
      continue;
    }
    const std::string source = table + "_" + name + "_" + item->GetSource();
    list.push_back(Select(item, source, itemName, itemAlias, "", ""));
    if (item->IsLookupByReference()) {
      std::vector<TQuerySelect> nested = SelectLookup(item, source, itemName, itemAlias);
      list.insert(list.end(), nested.begin(), nested.end());
    }
  }
  return list;
}

void SelectAll(std::vector<TQuerySelect>& list, const TRef<IDataClass>& dataClass, const std::string& tablePrefix,
               const std::string& aliasPrefix) {
  if (!dataClass) return;
  // Each level appends only its own fields after its base has appended its own, which gives the
  // topmost fields first.
  if (TRef<IDataClass> base = dataClass->GetBaseClass()) SelectAll(list, base, tablePrefix, aliasPrefix);
  TClassFields* own = dataClass->GetFields();
  if (!own) return;
  for (TClassField* field : *own) {
    if (field->IsCalculated()) continue;
    std::string jsName = field->GetJavaScriptName();
    // An empty JavaScript name stays empty; prefixing it would turn a field without such a name
    // into one named by the prefix alone.
    if (!aliasPrefix.empty() && !jsName.empty()) jsName = aliasPrefix + jsName;
    // To match the from entries, the prefix has to be the one InternalJoin uses, alias plus
    // underscore: o_ turns ORDER into o_ORDER.
    const std::string source = tablePrefix + field->GetSource();
    const std::string alias = aliasPrefix + field->GetName();
    list.push_back(Select(field, source, field->GetName(), alias, jsName, ""));
    if (field->IsLookup() && !field->IsSystem()) {
      std::vector<TQuerySelect> shown = SelectLookup(field, source, field->GetName(), alias);
      list.insert(list.end(), shown.begin(), shown.end());
    }
  }
}

// The search goes from the class upwards, so a field declared again in a derived class hides the
// one of its base. ProcessParameters relies on this to pick the table a value is written to.
TClassField* FindClassField(const TRef<IDataClass>& dataClass, const std::string& name) {
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass())
    if (TClassFields* own = c->GetFields())
      if (TClassField* field = own->ByName(name)) return field;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// TQuery: verifications

void TQuery::VerifyJoins() {
  std::string lines;
  for (int32_t i = 0; i < _Froms->Count(); ++i) {
    TQueryFrom* entry = _Froms->Get(i);
    if (entry->JoinType().empty()) continue;
    TQueryFromJoinOn* predicates = entry->JoinOnList();
    for (int32_t k = 0; k < predicates->Count(); ++k) {
      const std::string right = predicates->Get(k)->Right();
      const size_t dot = right.find('.');
      // Only a right side with exactly one dot is taken as table.field; values without a dot and
      // names with more parts are passed over. For o_DOC.ID the dot is at 5, so o_DOC is looked up
      // among the from entries.
      if (dot == std::string::npos || right.find('.', dot + 1) != std::string::npos) continue;
      if (_Froms->ByAliasOrTable(right.substr(0, dot))) continue;
      lines += "JoinOn(...) join field " + right +
               " is not found in any of joined class. If this is a lookup field, please add it to Select() "
               "statement.\r\n";
    }
  }
  if (!lines.empty()) throw Exception(lines);
}

void TQuery::VerifySelect() {
  std::string lines;
  for (int32_t i = 0; i < _Fields->Count(); ++i) {
    TQuerySelectField* entry = _Fields->Get(i);
    // An entry without a table has no name to look up and passes. Problems are collected so that
    // one exception lists all of them.
    if (entry->Table().empty() || _Froms->ByAliasOrTable(entry->Table())) continue;
    lines += "Query.select(...) field " + entry->Table() + "." + entry->Name() +
             " is not found in any of joined classes.\r\n";
  }
  if (!lines.empty()) throw Exception(lines);
}

void TQuery::VerifyWhere() {
  std::string names;
  // A lambda cannot refer to itself by name, so it receives itself as self to descend through the
  // condition tree. Nodes without a table are not checked, but their children still are.
  auto walk = [&](auto& self, TQueryWhere* node) -> void {
    if (!node->Table().empty() && !_Froms->ByAliasOrTable(node->Table()))
      names += node->Table() + "." + node->Field() + ", ";
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->Child(i));
  };
  walk(walk, _Where);
  // Each name was added with a trailing separator, which is cut off before the message is built:
  // "A.X, B.Y, " becomes "A.X, B.Y".
  if (names.empty()) return;
  while (!names.empty() && (names.back() == ' ' || names.back() == ',')) names.pop_back();
  throw Exception("Query.where(...) field(s) " + names + " are not found in any of joined classes.");
}

}  // namespace kestrova
