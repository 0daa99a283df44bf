// Common.Query.cpp - the query object model: parameters, where trees, from list and joins, select,
// group, order and value lists, and the query with its builders and executing operations.
#include "Common.Query.h"

#include <cctype>

#include "Common.Condition.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Sorting.h"

namespace kestrova {

namespace {

// Conditions, where nodes and parameters write their operator as its serialization text.
[[maybe_unused]] const bool kOperatorConverterRegistered = [] {
  TSerializationContext::RegisterCustomEnumerationConverter(
      EnumTypeInfo<TConditionOperator>(),
      [](int64_t value) { return ConditionOperatorToSerializationString(static_cast<TConditionOperator>(value)); },
      [](const std::string& text) { return static_cast<int64_t>(SerializationStringToConditionOperator(text)); });
  return true;
}();

constexpr const char* kOnOnlyAfterJoin = "Query.on() can be called only after join(...)";
constexpr const char* kExecutedOnce =
    "A Query object can be executed only once. To execute it again you need to create a new Query";

// The object behind an interface, when it is a T.
template <class T, class I>
T* ObjectOf(const TRef<I>& intf) {
  if (!intf) return nullptr;
  auto* base = dynamic_cast<IBaseInterface*>(intf.get());
  return base ? dynamic_cast<T*>(base->_obj()) : nullptr;
}

[[noreturn]] void NotAvailable(const std::string& what) {
  throw ENotImplemented(what + " is not available yet: it comes with the data-class joins of queries");
}

std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : TrimRight(text.substr(first));
}

}  // namespace

Variant QueryConditionValue(TConditionOperator op, const Variant& value) {
  if (IsPeriodOperator(op)) {
    const int32_t n = (op == coLastNDays || op == coNextNDays) ? ConditionDayCount(value) : 0;
    Variant range = Variant::CreateArray(varVariant, 0, 1);
    range.ArrayPut(0, Variant::FromDate(GetDateTimeLow(op, n)));
    range.ArrayPut(1, Variant::FromDate(GetDateTimeHi(op, n)));
    return range;
  }
  if (op == coUntilToday || op == coUntilNow) return Variant::FromDate(GetDateTimeHi(op, 0));
  if (op == coFromToday || op == coFromNow) return Variant::FromDate(GetDateTimeLow(op, 0));
  return value;
}

// ---------------------------------------------------------------------------------------------
// TQueryParameter, TQueryParameters

TQueryParameter::TQueryParameter(const std::string& name, TConditionOperator op, const Variant& value,
                                 const TRef<IDataClass>& dataClass, TClassField* field, const Variant& values)
    : _Name(name), _Value(value), _Values(values), _DataClass(dataClass), _Field(field), _Operator(op) {}

TQueryParameter::~TQueryParameter() = default;

void TQueryParameter::OnChange(const void* key, const TQueryParameterChange& handler) {
  if (!handler) {
    if (_OnChange) _OnChange->Remove(key);
    return;
  }
  if (!_OnChange) _OnChange = std::make_unique<TSubscriptions>();
  _OnChange->Add(key, handler);
}

int32_t TQueryParameter::SubscriberCount() const { return _OnChange ? _OnChange->Count() : 0; }

void TQueryParameter::Notify(int32_t kind) {
  if (!_OnChange) return;
  TRef<IQueryParameter> self(this);
  // A handler may end subscriptions: each key is looked up again before its call.
  for (const void* key : _OnChange->Keys()) {
    TQueryParameterChange handler;
    if (_OnChange->TryGetValue(key, handler)) handler(self, kind);
  }
}

void TQueryParameter::Value(const Variant& value) {
  _Value = value;
  Notify(EQueryParameterChangeKind::Value);
}

void TQueryParameter::Operator(TConditionOperator op) {
  if (op == _Operator) return;
  _Operator = op;
  Notify(EQueryParameterChangeKind::Operator);
}

TQueryParameters::~TQueryParameters() = default;

void TQueryParameters::Add(const TRef<IQueryParameter>& parameter) {
  TQueryParameter* p = ObjectOf<TQueryParameter>(parameter);
  if (!p) throw EArgumentException("Query parameters hold TQueryParameter objects only");
  _List.Add(p);
}

TRef<IQueryParameter> TQueryParameters::AddSelf(const TRef<IQueryParameter>& parameter) {
  Add(parameter);
  return parameter;
}

TRef<IQueryParameter> TQueryParameters::ByIndex(int32_t index) {
  return TRef<IQueryParameter>(_List.GetObject(index));
}

TRef<IQueryParameter> TQueryParameters::ByName(const std::string& name) {
  for (TQueryParameter* p : _List)
    if (SameText(p->Name(), name)) return TRef<IQueryParameter>(p);
  return {};
}

// ---------------------------------------------------------------------------------------------
// TQueryWhere

TQueryWhere::TQueryWhere(TQuery* query, TQueryWhere* parent, bool isRootWhere)
    : _Query(query),
      _Parent(parent),
      _List(std::make_unique<TInterfacedObjectList<TQueryWhere>>()),
      _isRootWhere(isRootWhere) {}

TQueryWhere::~TQueryWhere() {
  // Children held elsewhere outlive this node: they must not point at it.
  for (TQueryWhere* child : *_List)
    if (child->_Parent == this) child->_Parent = nullptr;
  _List->Clear();
  if (_QueryParameter) {
    _QueryParameter->OnChange(this, nullptr);
    _QueryParameter = nullptr;
  }
  if (_ExistsOwner && _Exists) ReleaseAndNil(_Exists);
  // Last: releasing the query may destroy it, and it looks at this node while it goes.
  if (_QueryOwner && _Query) ReleaseAndNil(_Query);
}

void TQueryWhere::SplitField(const std::string& text, std::string& table, std::string& field) {
  const size_t dot = text.find('.');
  if (dot == std::string::npos) {
    table.clear();
    field = text;
    return;
  }
  table = text.substr(0, dot);
  field = text.substr(dot + 1);
}

TRef<IQueryWhere> TQueryWhere::SetNextBind(const char* bind) {
  _NextBind = bind;
  return TRef<IQueryWhere>(this);
}

TQueryWhere* TQueryWhere::NewChild() {
  TQueryWhere* child = New<TQueryWhere>(_Query, this);
  child->_Bind = _NextBind;
  return child;
}

TQueryWhere* TQueryWhere::AddCondition(const std::string& field, TConditionOperator op, const Variant& value,
                                       TConditionValue::Flags flags) {
  TRef<TQueryWhere> child(NewChild());
  SplitField(field, child->_Table, child->_Field);
  child->_Condition = op;
  child->_ValueFlags = flags;
  TQueryParameter* parameter = nullptr;
  if (!value.IsArray())
    if (auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface()))
      parameter = dynamic_cast<TQueryParameter*>(base->_obj());
  if (parameter) {
    child->FollowParameter(parameter);
  } else {
    child->_Value = QueryConditionValue(op, value);
  }
  _List->Add(child.get());
  return child.get();
}

void TQueryWhere::FollowParameter(TQueryParameter* parameter) {
  _QueryParameter = parameter;
  parameter->OnChange(this, [this](const TRef<IQueryParameter>&, int32_t kind) { ParameterChanged(kind); });
  _Value = QueryConditionValue(_Condition, parameter->Value());
}

void TQueryWhere::ParameterChanged(int32_t kind) {
  if (kind == EQueryParameterChangeKind::Operator) _Condition = _QueryParameter->Operator();
  else if (kind != EQueryParameterChangeKind::Value) return;
  // The stored value stays what Where would store now: a period operator keeps a period.
  _Value = QueryConditionValue(_Condition, _QueryParameter->Value());
}

TRef<IQueryWhere> TQueryWhere::Where(const std::string& field, TConditionOperator op, const Variant& value,
                                     TConditionValue::Flags flags) {
  AddCondition(field, op, value, flags);
  return TRef<IQueryWhere>(this);
}

TQueryWhere* TQueryWhere::AddBracket() {
  TQueryWhere* child = _List->AddSelf(NewChild());
  return child;
}

TRef<IQueryWhere> TQueryWhere::CloseBracket() {
  if (!_Parent) throw Exception("To Query.closeBracket in QueryWhere, you must call openBracket first");
  return TRef<IQueryWhere>(_Parent);
}

TRef<IQueryWhere> TQueryWhere::Having(const std::string& field, TConditionOperator op, const Variant& value,
                                      TConditionValue::Flags flags) {
  TQueryWhere* child = _List->AddSelf(NewChild());
  SplitField(field, child->_Table, child->_Field);
  child->_Condition = op;
  child->_ValueFlags = flags;
  child->_Value = value;
  return TRef<IQueryWhere>(this);
}

TQueryWhere* TQueryWhere::AddExists(const TRef<IQuery>& subQuery) {
  if (!subQuery)
    throw Exception(
        "Incorect subQuery parameter! Where.exists( subQuery ) cannot be called with unassigned parameter.");
  TQuery* sub = ObjectOf<TQuery>(subQuery);
  if (!sub) throw EArgumentException("Where.exists( subQuery ) needs a query of this system");
  TQueryWhere* child = _List->AddSelf(NewChild());
  child->_Exists = sub;
  // A count on the query itself or one it is a sub-query of would close a cycle of counts.
  bool enclosing = false;
  for (TQuery* q = _Query; q && !enclosing; q = q->_Query) enclosing = q == sub;
  child->_ExistsOwner = !enclosing;
  if (child->_ExistsOwner) TInterfacedObject::AddRef(sub);
  return child;
}

TRef<IQueryWhere> TQueryWhere::WhereExists(const TRef<IQuery>& subQuery) {
  AddExists(subQuery);
  return TRef<IQueryWhere>(this);
}

TRef<IQueryReader> TQueryWhere::Exists() { return TRef<IQueryReader>(_Exists); }

void TQueryWhere::SetHasExists(bool flag) {
  if (!flag) return;
  TQuery* sub = New<TQuery>();
  TInterfacedObject::AddRef(sub);
  sub->_Query = _Query;
  if (_Query) sub->_Security = _Query->_Security;
  if (_ExistsOwner && _Exists) ReleaseAndNil(_Exists);
  _Exists = sub;
  _ExistsOwner = true;
}

void TQueryWhere::TakeQueryOwnership() {
  if (!_isRootWhere || !_Query || _Query->_Where != this)
    throw Exception("TQueryWhere.TakeQueryOwnership is possible only on the root where node of a query");
  if (_QueryOwner) return;
  _QueryOwner = true;
  TInterfacedObject::AddRef(_Query);
  __Release();  // the query's count on this node: the node holds the query now, not the reverse
}

void TQueryWhere::ForgetQuery(TQuery* query) {
  if (_Query == query) _Query = nullptr;
  if (_Exists == query && !_ExistsOwner) _Exists = nullptr;
  // A sub-query held elsewhere as well outlives its parent query.
  if (_Exists && _ExistsOwner && _Exists->_Query == query) _Exists->_Query = nullptr;
  for (TQueryWhere* child : *_List) child->ForgetQuery(query);
}

// ---------------------------------------------------------------------------------------------
// From list and joins

TQueryFromJoinOnPredicate::TQueryFromJoinOnPredicate(TQueryFromJoinOn* owner, std::string bind, std::string left,
                                                     std::string right)
    : _JoinOn(owner), _Bind(std::move(bind)), _Left(std::move(left)), _Right(std::move(right)) {}

TQueryFromJoinOnPredicate::~TQueryFromJoinOnPredicate() = default;

TQueryFromJoinOn::~TQueryFromJoinOn() = default;

TQueryFromJoinOnPredicate* TQueryFromJoinOn::Append(const std::string& bind, const std::string& left,
                                                    const std::string& right) {
  return _JoinOn.AddSelf(New<TQueryFromJoinOnPredicate>(this, bind, left, right));
}

TRef<IQueryFromJoinOn> TQueryFromJoinOn::On(const std::string& left, const std::string& right, const std::string& bind) {
  Append(bind, left, right);
  return TRef<IQueryFromJoinOn>(this);
}

TRef<IQueryFromJoinOn> TQueryFromJoinOn::Not(const std::string& left, const std::string& right) {
  return On(left, right, "not");
}
TRef<IQueryFromJoinOn> TQueryFromJoinOn::And(const std::string& left, const std::string& right) {
  return On(left, right, "and");
}
TRef<IQueryFromJoinOn> TQueryFromJoinOn::AndNot(const std::string& left, const std::string& right) {
  return On(left, right, "and not");
}
TRef<IQueryFromJoinOn> TQueryFromJoinOn::Or(const std::string& left, const std::string& right) {
  return On(left, right, "or");
}
TRef<IQueryFromJoinOn> TQueryFromJoinOn::OrNot(const std::string& left, const std::string& right) {
  return On(left, right, "or not");
}

TRef<IQueryFromJoinOnPredicateReader> TQueryFromJoinOn::Get(int32_t index) {
  return TRef<IQueryFromJoinOnPredicateReader>(_JoinOn.GetObject(index));
}

TQueryFrom::TQueryFrom(TQuery* query, std::string table, std::string alias, std::string joinType)
    : _Query(query),
      _Table(std::move(table)),
      _Alias(std::move(alias)),
      _JoinOn(MakeRef<TQueryFromJoinOn>(this)),
      _JoinType(std::move(joinType)) {}

TQueryFrom::~TQueryFrom() = default;

TRef<IQueryFromJoinOnReader> TQueryFrom::Join() {
  if (_JoinType.empty()) return {};
  return TRef<IQueryFromJoinOnReader>(_JoinOn.get());
}

TQueryFromJoinOn* TQueryFrom::JoinOn(const std::string& left, const std::string& right, const std::string& bind) {
  if (_JoinType.empty()) throw Exception(kOnOnlyAfterJoin);
  _JoinOn->Append(bind, left, right);
  return _JoinOn.get();
}

TQueryFroms::~TQueryFroms() = default;

TQueryFrom* TQueryFroms::Add(const std::string& table, const std::string& alias, const std::string& joinType) {
  return _List.AddSelf(New<TQueryFrom>(_Query, table, alias, joinType));
}

TQueryFrom* TQueryFroms::ByTable(const std::string& text) const {
  for (TQueryFrom* f : _List)
    if (SameText(f->Table(), text)) return f;
  return nullptr;
}

TQueryFrom* TQueryFroms::ByAlias(const std::string& text) const {
  for (TQueryFrom* f : _List)
    if (SameText(f->Alias(), text)) return f;
  return nullptr;
}

TQueryFrom* TQueryFroms::ByAliasOrTable(const std::string& text) const {
  for (TQueryFrom* f : _List)
    if (SameText(f->AliasOrTable(), text)) return f;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Select, group and order lists

TQuerySelectField::~TQuerySelectField() = default;

void TQuerySelectField::SplitField(const std::string& text, std::string& table, std::string& name,
                                   std::string& alias) {
  table.clear();
  name.clear();
  alias.clear();
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const size_t as = lower.find(" as ");
  size_t dot = text.find('.');
  // A dot inside the alias names no table.
  if (as != std::string::npos && dot != std::string::npos && dot > as) dot = std::string::npos;
  if (dot != std::string::npos) {
    table = text.substr(0, dot);
    if (as == std::string::npos) {
      name = text.substr(dot + 1);
      return;
    }
    name = TrimRight(text.substr(dot + 1, as - dot - 1));
  } else if (as != std::string::npos) {
    name = TrimRight(text.substr(0, as));
  } else {
    name = text;
    return;
  }
  alias = Trim(text.substr(as + 4));
}

TQuerySelectFields::~TQuerySelectFields() = default;

TRef<IQuerySelectFieldReader> TQuerySelectFields::ByIndex(int32_t index) {
  return TRef<IQuerySelectFieldReader>(_List.GetObject(index));
}

TQuerySelectField* TQuerySelectFields::Add() { return _List.AddSelf(New<TQuerySelectField>(this)); }

TQuerySelectField* TQuerySelectFields::ByName(const std::string& table, const std::string& name) const {
  for (TQuerySelectField* f : _List)
    if (SameText(f->Table(), table) && SameText(f->Name(), name)) return f;
  return nullptr;
}

TQueryGroupByField::~TQueryGroupByField() = default;
TQueryGroupBy::~TQueryGroupBy() = default;

TRef<IQueryGroupByFieldReader> TQueryGroupBy::ByIndex(int32_t index) {
  return TRef<IQueryGroupByFieldReader>(_List.GetObject(index));
}

TRef<IQuery> TQueryGroupBy::GroupBy(const std::string& field) {
  _List.Add(New<TQueryGroupByField>(this, field));
  return TRef<IQuery>(_Query);
}

TQueryOrderByField::~TQueryOrderByField() = default;
TQueryOrderBy::~TQueryOrderBy() = default;

TRef<IQueryOrderByFieldReader> TQueryOrderBy::ByIndex(int32_t index) {
  return TRef<IQueryOrderByFieldReader>(_List.GetObject(index));
}

TRef<IQuery> TQueryOrderBy::OrderBy(const std::string& field, const std::string& sort) {
  _List.Add(New<TQueryOrderByField>(this, field, sort));
  return TRef<IQuery>(_Query);
}

// ---------------------------------------------------------------------------------------------
// Value tables

TQueryValue::~TQueryValue() = default;
TQueryValues::~TQueryValues() = default;

TQueryValue* TQueryValues::Find(const std::string& name) const {
  for (TQueryValue* v : _List)
    if (SameText(v->Name(), name)) return v;
  return nullptr;
}

TQueryValue* TQueryValues::Add(const std::string& name, const Variant& value, bool unique) {
  TQueryValue* entry = unique ? Find(name) : nullptr;
  if (!entry) entry = _List.AddSelf(New<TQueryValue>(this, name));
  entry->SetValue(value);
  return entry;
}

TQueryValue* TQueryValues::Insert(int32_t index, const std::string& name, const Variant& value, bool unique) {
  TQueryValue* entry = unique ? Find(name) : nullptr;
  if (entry) _List.Move(_List.IndexOf(entry), index);
  else entry = _List.InsertSelf(index, New<TQueryValue>(this, name));
  entry->SetValue(value);
  return entry;
}

TQueryTable::TQueryTable(TQuery* query, std::string table, std::string alias)
    : _Query(query), _Table(std::move(table)), _Alias(std::move(alias)), _Values(MakeRef<TQueryValues>(query)) {}

TQueryTable::~TQueryTable() = default;
TQueryTables::~TQueryTables() = default;

TQueryTable* TQueryTables::Add(const std::string& table, const std::string& alias) {
  return _List.AddSelf(New<TQueryTable>(_Query, table, alias));
}

TQueryTable* TQueryTables::Get(const std::string& table, const std::string& alias) const {
  for (TQueryTable* t : _List)
    if (SameText(t->Table(), table) && SameText(t->Alias(), alias)) return t;
  return nullptr;
}

TQueryTable* TQueryTables::GetOrAdd(const std::string& table, const std::string& alias) {
  TQueryTable* t = Get(table, alias);
  return t ? t : Add(table, alias);
}

// ---------------------------------------------------------------------------------------------
// TQuery: construction

TQuery::TQuery()
    : _Fields(MakeRef<TQuerySelectFields>(this)),
      _Froms(MakeRef<TQueryFroms>(this)),
      _GroupBy(MakeRef<TQueryGroupBy>(this)),
      _OrderBy(MakeRef<TQueryOrderBy>(this)),
      _Having(MakeRef<TQueryWhere>(this, nullptr)),
      _Tables(MakeRef<TQueryTables>(this)) {
  _Where = New<TQueryWhere>(this, nullptr, true);
  TInterfacedObject::AddRef(_Where);
  _CurrentWhere = _Where;
}

TQuery::TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages, const std::string& table,
               const std::string& alias, bool security)
    : TQuery() {
  _Session = session;
  _Storages = storages;
  _Security = security;
  _CurrentFrom = _Froms->Add(table, alias, "");
}

TQuery::TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages,
               const TRef<IDataClass>& dataClass, const std::string& alias, bool security)
    : TQuery() {
  (void)session, (void)storages, (void)dataClass, (void)alias, (void)security;
  NotAvailable("A query on a data class");
}

TQuery::TQuery(const TRef<ISession>& session, const TRef<IDataClass>& dataClass, const std::string& alias,
               bool withArchives, bool security)
    : TQuery() {
  (void)session, (void)dataClass, (void)alias, (void)withArchives, (void)security;
  NotAvailable("A query on a data class");
}

TQuery::~TQuery() {
  // Nodes held elsewhere outlive the query: they must not point at it.
  _Having->ForgetQuery(this);
  _GroupBy->_Query = nullptr;
  _OrderBy->_Query = nullptr;
  _Tables = nullptr;
  _Froms = nullptr;
  _Fields = nullptr;
  _GroupBy = nullptr;
  _OrderBy = nullptr;
  _Having = nullptr;
  // A root node that owns the query is what is destroying it now.
  if (_Where && !_Where->_QueryOwner) {
    _Where->ForgetQuery(this);
    ReleaseAndNil(_Where);
  }
  _Parameters = nullptr;
}

// ---------------------------------------------------------------------------------------------
// TQuery: builders

TRef<IQuery> TQuery::Join(const std::string& table, const std::string& alias, const std::string& joinType) {
  _CurrentFrom = _Froms->Add(table, alias, joinType);
  _CurrentJoinOn = nullptr;
  _HasJoins = true;
  return Self();
}

TRef<IQuery> TQuery::Join(const TRef<IDataClass>& dataClass, const std::string& alias, const std::string& joinType) {
  (void)dataClass, (void)alias, (void)joinType;
  NotAvailable("Query.join() of a data class");
}

TRef<IQuery> TQuery::On(const std::string& left, const std::string& right, const std::string& bind) {
  if (!_HasJoins) throw Exception(kOnOnlyAfterJoin);
  std::string leftTable, leftField, rightTable, rightField;
  TQueryWhere::SplitField(left, leftTable, leftField);
  TQueryWhere::SplitField(right, rightTable, rightField);
  if (!leftTable.empty() && !rightTable.empty()) {
    for (const std::string* side : {&left, &right}) {
      std::string table, field;
      TQueryWhere::SplitField(*side, table, field);
      if (!_Froms->ByAliasOrTable(table))
        throw Exception("Query.on() field " + *side + " not found in any of joined classes");
    }
  }
  if (_CurrentJoinOn) {
    _CurrentJoinOn->Append(bind, left, right);
    return Self();
  }
  if (!_CurrentFrom) throw Exception(kOnOnlyAfterJoin);
  _CurrentJoinOn = _CurrentFrom->JoinOn(left, right, bind);
  return Self();
}

void TQuery::CheckBind(const char* message) const {
  if (_CurrentWhere->Count() > 0 && _CurrentWhere->NextBind().empty()) throw Exception(message);
}

TRef<IQuery> TQuery::Where(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) {
  CheckBind("Query.where() is missing a bind and/or/andNot/orNot");
  _CurrentJoinOn = nullptr;
  _CurrentWhere->AddCondition(field, op, value, flags);
  return Self();
}

void TQuery::AddConditions(TQueryWhere* node, ICondition* condition) {
  const int32_t count = condition->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    node->_NextBind = item->GetBind();
    if (item->IsItemList()) {
      AddConditions(node->AddBracket(), item->GetSubCondition().get());
      continue;
    }
    TConditionValue::Flags flags;
    if (item->GetCaseIns()) flags.Include(TConditionValue::Flag::CaseInsensitive);
    if (item->GetReference()) flags.Include(TConditionValue::Flag::Field);
    TRef<IParameters> params = item->GetParams();
    Variant value = Variant::Null();
    if (params->Count() == 1) {
      value = params->Value(0);
    } else if (params->Count() > 1) {
      value = Variant::CreateArray(varVariant, 0, params->Count() - 1);
      for (int32_t k = 0; k < params->Count(); ++k) value.ArrayPut(k, params->Value(k));
    }
    node->AddCondition(item->GetFieldName(), item->GetOperator(), value, flags);
  }
}

TRef<IQuery> TQuery::Where(const TRef<ICondition>& condition) {
  _CurrentJoinOn = nullptr;
  if (condition) AddConditions(_CurrentWhere, condition.get());
  return Self();
}

TRef<IQuery> TQuery::WhereExists(const TRef<IQuery>& subQuery) {
  _CurrentJoinOn = nullptr;
  _CurrentWhere->AddExists(subQuery);
  return Self();
}

TRef<IQuery> TQuery::OpenBracket() {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  _CurrentWhere = _CurrentWhere->AddBracket();
  return Self();
}

TRef<IQuery> TQuery::OpenBracket(const std::string& field, TConditionOperator op, const Variant& value,
                                 TConditionValue::Flags flags) {
  OpenBracket();
  return Where(field, op, value, flags);
}

TRef<IQuery> TQuery::CloseBracket() {
  if (!_CurrentWhere->Parent())
    throw Exception("To Query.closeBracket in QueryWhere, you must call openBracket first");
  _CurrentWhere = _CurrentWhere->Parent();
  return Self();
}

TRef<IQuery> TQuery::Bind(const char* bind) {
  _CurrentJoinOn = nullptr;
  _CurrentWhere->SetNextBind(bind);
  return Self();
}

TRef<IQuery> TQuery::BoundWhere(const char* bind, const std::string& field, TConditionOperator op,
                                const Variant& value, TConditionValue::Flags flags) {
  Bind(bind);
  _CurrentWhere->AddCondition(field, op, value, flags);
  return Self();
}

TRef<IQuery> TQuery::Not(const std::string& field, TConditionOperator op, const Variant& value,
                         TConditionValue::Flags flags) {
  if (_CurrentWhere->Count() > 0) throw Exception("Query.not can be only used for the first condition");
  return BoundWhere("not", field, op, value, flags);
}

TRef<IQuery> TQuery::And(const std::string& field, TConditionOperator op, const Variant& value,
                         TConditionValue::Flags flags) {
  return BoundWhere("and", field, op, value, flags);
}

TRef<IQuery> TQuery::AndNot(const std::string& field, TConditionOperator op, const Variant& value,
                            TConditionValue::Flags flags) {
  return BoundWhere("and not", field, op, value, flags);
}

TRef<IQuery> TQuery::Or(const std::string& field, TConditionOperator op, const Variant& value,
                        TConditionValue::Flags flags) {
  return BoundWhere("or", field, op, value, flags);
}

TRef<IQuery> TQuery::OrNot(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) {
  return BoundWhere("or not", field, op, value, flags);
}

TRef<IQuery> TQuery::GroupBy(const std::string& field) {
  _GroupBy->GroupBy(field);
  return Self();
}

TRef<IQuery> TQuery::OrderBy(const std::string& field, const std::string& sort) {
  _OrderBy->OrderBy(field, sort);
  return Self();
}

TRef<IQuery> TQuery::OrderBy(const TRef<ISorting>& sorting) {
  if (!sorting) return Self();
  const int32_t count = sorting->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<ISortingItem> item = sorting->Get(i);
    OrderBy(item->GetField(), item->GetSort());
  }
  return Self();
}

TRef<IQuery> TQuery::Limit(int32_t limit) {
  _Limit = limit;
  return Self();
}

TRef<IQuery> TQuery::Offset(int32_t offset) {
  _Offset = offset;
  return Self();
}

TRef<IQuery> TQuery::Having(const std::string& field, TConditionOperator op, const Variant& value,
                            TConditionValue::Flags flags) {
  _CurrentJoinOn = nullptr;
  _Having->Having(field, op, value, flags);
  return Self();
}

void TQuery::PrepareSelect(const std::vector<std::string>& fields) {
  for (const std::string& text : fields) {
    TQuerySelectField* entry = _Fields->Add();
    std::string table, name, alias;
    TQuerySelectField::SplitField(text, table, name, alias);
    entry->SetTable(table);
    entry->SetName(name);
    entry->SetAlias(alias);
  }
}

void TQuery::PrepareSelect(const std::vector<TQuerySelect>& fields) {
  for (const TQuerySelect& select : fields) {
    // Lookup fields add the joins of their looked-up class, which class fields bring.
    if (select.Field) NotAvailable("A select entry of a class field");
    TQuerySelectField* entry = _Fields->Add();
    entry->SetTable(select.FieldSource);
    entry->SetName(select.FieldName);
    entry->SetAlias(select.FieldAlias);
    entry->SetAggregate(select.Function);
  }
  if (!_VerifyQuery) return;
  VerifyJoins();
  VerifyWhere();
  VerifySelect();
}

// ---------------------------------------------------------------------------------------------
// TQuery: executing operations

void TQuery::StartExecution() {
  if (_Executed) throw Exception(kExecutedOnce);
  // Marked before the work: preparing a query adds to it, so a failed run cannot be repeated on it.
  _Executed = true;
}

std::vector<TRef<IData>> TQuery::Select(const std::vector<std::string>& fields) {
  StartExecution();
  PrepareSelect(fields);
  return ReadDataMany();
}

std::vector<TRef<IData>> TQuery::Select(const std::vector<TQuerySelect>& fields) {
  StartExecution();
  PrepareSelect(fields);
  return ReadDataMany();
}

std::vector<TRef<IData>> TQuery::SelectDistinct(const std::vector<std::string>& fields) {
  if (_Executed) throw Exception(kExecutedOnce);
  _Distinct = true;
  return Select(fields);
}

std::vector<TRef<IData>> TQuery::SelectDistinct(const std::vector<TQuerySelect>& fields) {
  if (_Executed) throw Exception(kExecutedOnce);
  _Distinct = true;
  return Select(fields);
}

void TQuery::Insert(const TRef<IParameters>& values) {
  std::vector<TParameterRec> records;
  if (values) ParametersToArray(values.get(), records);
  Insert(records);
}

void TQuery::Insert(const std::vector<TParameterRec>& values) {
  StartExecution();
  ProcessParameters(values, true);
  InsertData();
}

void TQuery::Update(const TRef<IParameters>& values) {
  std::vector<TParameterRec> records;
  if (values) ParametersToArray(values.get(), records);
  Update(records);
}

void TQuery::Update(const std::vector<TParameterRec>& values) {
  StartExecution();
  ProcessParameters(values, false);
  UpdateData();
}

void TQuery::Delete() {
  StartExecution();
  for (int32_t i = _Froms->Count() - 1; i >= 0; --i) {
    TQueryFrom* entry = _Froms->Get(i);
    _Tables->GetOrAdd(entry->Table(), entry->Alias());
  }
  DeleteData();
}

TSQLs TQuery::SQLs() {
  if (_DataClasses.empty()) throw Exception("Query.SQLs can be called only on data class Query");
  NotAvailable("Query.SQLs of a data class");
}

void TQuery::ProcessParameters(const std::vector<TParameterRec>& records, bool insert) {
  (void)insert;  // only the tables of a data-class hierarchy differ between the two
  if (!_DataClasses.empty()) NotAvailable("Query values of a data class");
  if (!_CurrentFrom) throw Exception("Query.values(...) need a table: the query has none to write to");
  TQueryTable* table = _Tables->GetOrAdd(_CurrentFrom->Table(), _CurrentFrom->Alias());
  for (const TParameterRec& r : records) table->AddValue(r.Name, r.Value, false);
  if (!_VerifyQuery) return;
  VerifyJoins();
  VerifyWhere();
  VerifySelect();
}

// ---- the executors' operations --------------------------------------------------------------

TSQLs TQuery::ReadSQLs() { throw Exception("TQuery.ReadSQLs is not implemented in " + ClassName()); }
TRef<IData> TQuery::ReadData() { throw Exception("TQuery.ReadData is not implemented in " + ClassName()); }
std::vector<TRef<IData>> TQuery::ReadDataMany() {
  throw Exception("TQuery.ReadDataMany is not implemented in " + ClassName());
}
void TQuery::UpdateData() { throw Exception("TQuery.UpdateData is not implemented in " + ClassName()); }
void TQuery::InsertData() { throw Exception("TQuery.InsertData is not implemented in " + ClassName()); }
void TQuery::DeleteData() { throw Exception("TQuery.DeleteData is not implemented in " + ClassName()); }
bool TQuery::Exists() { throw Exception("TQuery.Exists is not implemented in " + ClassName()); }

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
    if (entry->Table().empty() || _Froms->ByAliasOrTable(entry->Table())) continue;
    lines += "Query.select(...) field " + entry->Table() + "." + entry->Name() +
             " is not found in any of joined classes.\r\n";
  }
  if (!lines.empty()) throw Exception(lines);
}

void TQuery::VerifyWhere() {
  std::string names;
  auto walk = [&](auto& self, TQueryWhere* node) -> void {
    if (!node->Table().empty() && !_Froms->ByAliasOrTable(node->Table()))
      names += node->Table() + "." + node->Field() + ", ";
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->Child(i));
  };
  walk(walk, _Where);
  if (names.empty()) return;
  while (!names.empty() && (names.back() == ' ' || names.back() == ',')) names.pop_back();
  throw Exception("Query.where(...) field(s) " + names + " are not found in any of joined classes.");
}

// ---------------------------------------------------------------------------------------------
// TQuery: other operations

void TQuery::FromString(const std::string& text, const std::vector<TRef<IStorage>>& storages) {
  (void)text, (void)storages;
  throw ENotImplemented("TQuery.FromString: the JSON form of queries is not available yet");
}

std::string TQuery::ToString() {
  throw ENotImplemented("TQuery.ToString: the JSON form of queries is not available yet");
}

TRef<IQueryParameters> TQuery::Parameters() {
  if (!_Parameters) _Parameters = MakeRef<TQueryParameters>();
  return TRef<IQueryParameters>(_Parameters.get());
}

TClassDefinitionSQLs* TQuery::Sql() {
  throw ENotImplemented("TQuery.Sql: the SQL texts of data classes defined by SQL are not available yet");
}

TRef<IQuerySelectFieldsReader> TQuery::Fields() { return TRef<IQuerySelectFieldsReader>(_Fields.get()); }
TRef<IQueryTablesReader> TQuery::Tables() { return TRef<IQueryTablesReader>(_Tables.get()); }
TRef<IQueryFromsReader> TQuery::From() { return TRef<IQueryFromsReader>(_Froms.get()); }
TRef<IWhereReader> TQuery::Where() { return TRef<IWhereReader>(_Where); }
TRef<IWhereReader> TQuery::Having() { return TRef<IWhereReader>(_Having.get()); }
TRef<IQueryGroupByReader> TQuery::GroupBy() { return TRef<IQueryGroupByReader>(_GroupBy.get()); }
TRef<IQueryOrderByReader> TQuery::OrderBy() { return TRef<IQueryOrderByReader>(_OrderBy.get()); }

bool TQuery::IsWhereStored() const { return _Where && _Where->Count() > 0; }
bool TQuery::IsHavingStored() const { return _Having->Count() > 0; }
bool TQuery::IsGroupByStored() const { return _GroupBy->Count() > 0; }
bool TQuery::IsOrderByStored() const { return _OrderBy->Count() > 0; }

}  // namespace kestrova
