// Common.Query.Model.cpp - the query object model: parameters, where trees, from list and joins,
// select, group, order and value lists, the query with its builders and executing operations.
#include "Common.Query.Model.h"

#include <cctype>

#include "Common.ClassDefinition.h"
#include "Common.ClassFields.h"
#include "Common.Condition.h"
#include "Common.Parameters.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Sorting.h"
#include "Common.Utils.Files.h"

namespace kestrova {

namespace {

// The keys of the text form: published names lose their leading "_" when written and get "__"
// back when read.
std::string MapQueryProperty(const std::string& name, bool writing) {
  // Reading and writing mirror each other for names that start with two underscores: "__joinOn" is
  // written as "joinOn" and read back as "__joinOn". A name made of underscores alone is written
  // as an empty key.
  if (!writing) return "__" + name;
  const size_t first = name.find_first_not_of('_');
  return first == std::string::npos ? std::string() : name.substr(first);
}

// Shared by TQuery::On and TQueryFrom::JoinOn, so the caller gets the same message whether the
// query has no join at all or the entry has no join type.
constexpr const char* kOnOnlyAfterJoin = "Query.on() can be called only after join(...)";
constexpr const char* kExecutedOnce =
    "A Query object can be executed only once. To execute it again you need to create a new Query";

// The object behind an interface, when it is a T.
template <class T, class I>
T* ObjectOf(const TRef<I>& intf) {
  // The cast goes sideways from the interface to IBaseInterface and then to the object's real
  // class. An empty reference and an object of another class both give nullptr. The result is a
  // plain pointer with no count of its own, so the caller's reference must outlive its use.
  if (!intf) return nullptr;
  auto* base = dynamic_cast<IBaseInterface*>(intf.get());
  return base ? dynamic_cast<T*>(base->_obj()) : nullptr;
}

}  // namespace

// Turns the value a caller passes into the one a where node stores. A period operator gives a
// two-element array, low bound at index 0 and high bound at 1. Only coLastNDays and coNextNDays
// draw a day count from the value; for the other periods the value is ignored and 0 is passed.
Variant QueryConditionValue(TConditionOperator op, const Variant& value) {
  if (IsPeriodOperator(op)) {
    const int32_t n = (op == coLastNDays || op == coNextNDays) ? ConditionDayCount(value) : 0;
    Variant range = Variant::CreateArray(varVariant, 0, 1);
    range.ArrayPut(0, Variant::FromDate(GetDateTimeLow(op, n)));
    range.ArrayPut(1, Variant::FromDate(GetDateTimeHi(op, n)));
    return range;
  }
  // Open-ended operators keep one bound, not an array: "until" takes the high end and "from" the
  // low end. The passed value plays no part here either.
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

// The key identifies the subscriber, and an empty handler means unsubscribe. The subscription
// table is made on the first real subscription, so removing a key from a parameter nobody follows
// does nothing.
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
  // Keeps the parameter alive through the loop, as a handler may drop the last other reference to
  // it. The same reference is what the handlers receive.
  TRef<IQueryParameter> self(this);
  // A handler may end subscriptions: each key is looked up again before its call.
  for (const void* key : _OnChange->Keys()) {
    TQueryParameterChange handler;
    if (_OnChange->TryGetValue(key, handler)) handler(self, kind);
  }
}

// Subscribers are told on each assignment, even of an equal value; the Operator setter, by
// contrast, stays silent when nothing changes.
void TQueryParameter::Value(const Variant& value) {
  _Value = value;
  Notify(EQueryParameterChangeKind::Value);
}

// The new operator is stored before the notification, because TQueryWhere::ParameterChanged reads
// it back from the parameter.
void TQueryParameter::Operator(TConditionOperator op) {
  if (op == _Operator) return;
  _Operator = op;
  Notify(EQueryParameterChangeKind::Operator);
}

TQueryParameters::~TQueryParameters() = default;

// The list stores the objects behind the interfaces, since ByName reads them directly. An empty
// reference or another implementation of the interface is refused with EArgumentException.
void TQueryParameters::Add(const TRef<IQueryParameter>& parameter) {
  TQueryParameter* p = ObjectOf<TQueryParameter>(parameter);
  if (!p) throw EArgumentException("Query parameters hold TQueryParameter objects only");
  _List.Add(p);
}

// Hands back the reference it was given, so a parameter can be registered and used in a condition
// within one expression.
TRef<IQueryParameter> TQueryParameters::AddSelf(const TRef<IQueryParameter>& parameter) {
  Add(parameter);
  return parameter;
}

TRef<IQueryParameter> TQueryParameters::ByIndex(int32_t index) {
  return TRef<IQueryParameter>(_List.GetObject(index));
}

// Add does not reject duplicate names, so the first match in list order wins. No match gives an
// empty reference, which the caller has to test.
TRef<IQueryParameter> TQueryParameters::ByName(const std::string& name) {
  for (TQueryParameter* p : _List)
    if (SameText(p->Name(), name)) return TRef<IQueryParameter>(p);
  return {};
}

// ---------------------------------------------------------------------------------------------
// TQueryWhere

const TEnumTypeInfo& KsEnumTypeInfo(TConditionValue::Flag*) {
  static const TEnumTypeInfo info("TConditionValue.Flag", {"CaseInsensitive", "Field"});
  return info;
}

KS_PUBLISH(TQueryWhere, p) {
  // These names double as keys of the text form through MapQueryProperty, so renaming one changes
  // which stored queries can be read.
  p.Prop("__bind", &TQueryWhere::_Bind);
  p.Prop("__table", &TQueryWhere::_Table);
  p.Prop("__field", &TQueryWhere::_Field);
  p.Prop("__condition", &TQueryWhere::_Condition).Stored(&TQueryWhere::IsConditionStored);
  p.Prop("__value", &TQueryWhere::_Value);
  p.Prop("__flags", &TQueryWhere::_ValueFlags);
  // Before "exists": reading it makes the sub-query that "exists" is then read into.
  p.Prop("__hasExists", &TQueryWhere::GetHasExists, &TQueryWhere::SetHasExists);
  p.Prop("__exists", &TQueryWhere::ExistsQuery);
}

// The query and parent pointers are plain back links without counts; a count here would form a
// cycle with the owners above. They stay valid because ForgetQuery, Clear and the destructor reset
// them when the other side goes.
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
  // The subscription's handler captured this node, so it has to end before the node is gone, or
  // the next change of the parameter would call into freed memory. It ends before the pointer is
  // dropped, while the parameter can still be reached.
  if (_QueryParameter) {
    _QueryParameter->OnChange(this, nullptr);
    _QueryParameter = nullptr;
  }
  // Only a counted sub-query is released. One that encloses this node was stored without a count,
  // and releasing it would take away a count that belongs to someone else.
  if (_ExistsOwner && _Exists) ReleaseAndNil(_Exists);
  // Last: releasing the query may destroy it, and it looks at this node while it goes.
  if (_QueryOwner && _Query) ReleaseAndNil(_Query);
}

// The child starts without bind, field or value, and does not take _NextBind as children made
// through NewChild do.
TObject* TQueryWhere::_Add() { return _List->AddSelf(New<TQueryWhere>(_Query, this)); }

TObject* TQueryWhere::_Items(int32_t index) { return _List->GetObject(index); }

// Children are cut loose before the list lets them go: one that is still referenced elsewhere
// survives without a parent, and CloseBracket on it then throws instead of following a stale
// pointer.
void TQueryWhere::Clear() {
  for (TQueryWhere* child : *_List)
    if (child->_Parent == this) child->_Parent = nullptr;
  _List->Clear();
  // The builder may have been inside a node that is gone now.
  if (_Query) _Query->_CurrentWhere = _Query->_Where;
}

std::string TQueryWhere::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

// Cuts at the first dot only: "o.Customer.Name" gives table "o" and field "Customer.Name". Text
// without a dot is all field and leaves the table empty, which TQuery::On takes as "no table
// named".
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

// Sets the connector for children added from now on. NewChild copies it and leaves it in place, so
// it holds until the next call replaces it.
TRef<IQueryWhere> TQueryWhere::SetNextBind(const char* bind) {
  _NextBind = bind;
  return TRef<IQueryWhere>(this);
}

// Makes the node and gives it the pending bind, but does not put it in the list. The caller must
// add it or hold it in a reference, or nothing owns it.
TQueryWhere* TQueryWhere::NewChild() {
  TQueryWhere* child = New<TQueryWhere>(_Query, this);
  child->_Bind = _NextBind;
  return child;
}

// The common path for plain conditions, used by this class's Where, by the query's builders and by
// AddConditions. It returns the new child, whereas the public Where returns the node it was called
// on.
TQueryWhere* TQueryWhere::AddCondition(const std::string& field, TConditionOperator op, const Variant& value,
                                       TConditionValue::Flags flags) {
  // Held here until the list takes it, so an exception while the value is being worked out still
  // frees the half-built node.
  TRef<TQueryWhere> child(NewChild());
  SplitField(field, child->_Table, child->_Field);
  child->_Condition = op;
  child->_ValueFlags = flags;
  // A value may carry a query parameter instead of data. It is recognised by the object behind its
  // interface; for plain values and other interfaces the casts give nullptr and the value itself
  // is stored.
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

// Ties the node to a parameter, with the node's address as the subscription key. _Condition must
// be set beforehand, because the first value is converted with it. The operator given to the
// condition applies at the start, and the parameter's own operator takes over only once it
// changes.
void TQueryWhere::FollowParameter(TQueryParameter* parameter) {
  _QueryParameter = parameter;
  parameter->OnChange(this, [this](const TRef<IQueryParameter>&, int32_t kind) { ParameterChanged(kind); });
  _Value = QueryConditionValue(_Condition, parameter->Value());
}

// Recomputes from the parameter's raw value, not from the stored _Value, so no conversion is
// applied twice. With a parameter value of 7, switching the operator to coLastNDays stores an
// array of two dates, and switching back to a plain comparison stores 7 again. Kinds other than
// Operator and Value are ignored.
void TQueryWhere::ParameterChanged(int32_t kind) {
  if (kind == EQueryParameterChangeKind::Operator) _Condition = _QueryParameter->Operator();
  else if (kind != EQueryParameterChangeKind::Value) return;
  // The stored value stays what Where would store now: a period operator keeps a period.
  _Value = QueryConditionValue(_Condition, _QueryParameter->Value());
}

// Returns this node and not the new child, so chained calls add siblings at the same level.
TRef<IQueryWhere> TQueryWhere::Where(const std::string& field, TConditionOperator op, const Variant& value,
                                     TConditionValue::Flags flags) {
  AddCondition(field, op, value, flags);
  return TRef<IQueryWhere>(this);
}

// A bracket is a child node that gets children of its own. It takes the pending bind of this node,
// while its own pending bind starts empty, as its first condition needs no connector.
TQueryWhere* TQueryWhere::AddBracket() {
  TQueryWhere* child = _List->AddSelf(NewChild());
  return child;
}

// Steps one level up. A root node has no parent, nor does a child whose parent was destroyed or
// cleared, and for these the call throws.
TRef<IQueryWhere> TQueryWhere::CloseBracket() {
  if (!_Parent) throw Exception("To Query.closeBracket in QueryWhere, you must call openBracket first");
  return TRef<IQueryWhere>(_Parent);
}

// The value is stored just as given: the period conversion and parameter following of AddCondition
// do not apply to these conditions.
TRef<IQueryWhere> TQueryWhere::Having(const std::string& field, TConditionOperator op, const Variant& value,
                                      TConditionValue::Flags flags) {
  TQueryWhere* child = _List->AddSelf(NewChild());
  SplitField(field, child->_Table, child->_Field);
  child->_Condition = op;
  child->_ValueFlags = flags;
  child->_Value = value;
  return TRef<IQueryWhere>(this);
}

// Adds a child that tests a sub-query in place of a field. Both checks come before the child is
// made, so a refused call leaves the tree unchanged.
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
  // Walks outward from this node's query through the _Query links. If Q2 has Q1 as its _Query and
  // a node of Q2 tests Q1, the walk visits Q2, then Q1, and finds a match. Q1 is then stored as a
  // plain pointer, which ForgetQuery clears when Q1 goes.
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

// The setter through which reading the text form creates a sub-query to fill. False leaves an
// existing sub-query alone, while true replaces it with a new, empty one.
void TQueryWhere::SetHasExists(bool flag) {
  if (!flag) return;
  TQuery* sub = New<TQuery>();
  TInterfacedObject::AddRef(sub);
  // The link outward is a plain pointer, the one AddExists follows and ForgetQuery clears. The
  // sub-query also takes over the enclosing query's security setting, so both start with the same
  // one.
  sub->_Query = _Query;
  if (_Query) sub->_Security = _Query->_Security;
  if (_ExistsOwner && _Exists) ReleaseAndNil(_Exists);
  _Exists = sub;
  _ExistsOwner = true;
}

// Turns the ownership between a query and its root where node around, so that holding the node
// keeps the query alive. Only the root that the query itself points to qualifies. The caller needs
// its own reference to the node, because the query's count on it is given up here. A second call
// does nothing.
void TQueryWhere::TakeQueryOwnership() {
  if (!_isRootWhere || !_Query || _Query->_Where != this)
    throw Exception("TQueryWhere.TakeQueryOwnership is possible only on the root where node of a query");
  if (_QueryOwner) return;
  _QueryOwner = true;
  // The query is counted before the node's count drops. If that drop were the last one, the node's
  // destructor would release the query, and this count has to exist by then.
  TInterfacedObject::AddRef(_Query);
  __Release();  // the query's count on this node: the node holds the query now, not the reverse
}

// Called while a query is being destroyed, to remove each pointer to it from this subtree: the
// node's own link, an uncounted sub-query pointer, and the outward link of a counted sub-query.
// The counted sub-query itself stays with the node.
void TQueryWhere::ForgetQuery(TQuery* query) {
  if (_Query == query) _Query = nullptr;
  if (_Exists == query && !_ExistsOwner) _Exists = nullptr;
  // A sub-query held elsewhere as well outlives its parent query.
  if (_Exists && _ExistsOwner && _Exists->_Query == query) _Exists->_Query = nullptr;
  for (TQueryWhere* child : *_List) child->ForgetQuery(query);
}

// ---------------------------------------------------------------------------------------------
// From list and joins

KS_PUBLISH(TQueryFromJoinOnPredicate, p) {
  p.Prop("__bind", &TQueryFromJoinOnPredicate::_Bind);
  p.Prop("__left", &TQueryFromJoinOnPredicate::_Left);
  p.Prop("__right", &TQueryFromJoinOnPredicate::_Right);
}

KS_PUBLISH(TQueryFrom, p) {
  p.Prop("__table", &TQueryFrom::_Table);
  p.Prop("__alias", &TQueryFrom::_Alias);
  p.Prop("__joinType", &TQueryFrom::_JoinType);
  p.Prop("__joinOn", &TQueryFrom::JoinOnList);
}

TQueryFromJoinOnPredicate::TQueryFromJoinOnPredicate(TQueryFromJoinOn* owner, std::string bind, std::string left,
                                                     std::string right)
    : _JoinOn(owner), _Bind(std::move(bind)), _Left(std::move(left)), _Right(std::move(right)) {}

TQueryFromJoinOnPredicate::~TQueryFromJoinOnPredicate() = default;

std::string TQueryFromJoinOnPredicate::_MapProperty(const std::string& name, bool writing) {
  return MapQueryProperty(name, writing);
}

TQueryFromJoinOn::~TQueryFromJoinOn() = default;

// An entry added after others gets "and" from Append as its connector, since the bind passed here
// is empty.
TObject* TQueryFromJoinOn::_Add() { return Append("", "", ""); }

TObject* TQueryFromJoinOn::_Items(int32_t index) { return _JoinOn.GetObject(index); }

TQueryFromJoinOnPredicate* TQueryFromJoinOn::Append(const std::string& bind, const std::string& left,
                                                    const std::string& right) {
  // A predicate after those the entry holds already (the ID join of a class below its base) is
  // joined to them: without a connector the condition would not read as one.
  std::string joined = bind;
  // The first predicate keeps its bind as given. For later ones "" becomes "and" and "not" becomes
  // "and not", while "or", "or not" and the other connectors pass unchanged. Two plain On calls
  // therefore read as "a = b and c = d".
  if (_JoinOn.GetCount() > 0 && (bind.empty() || bind == "not")) joined = bind.empty() ? "and" : "and not";
  return _JoinOn.AddSelf(New<TQueryFromJoinOnPredicate>(this, joined, left, right));
}

// Returns the list itself, so the And, Or and Not forms, which all end up here with a fixed bind,
// can be chained.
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

// The predicate list is created for each entry, joined or not. Whether an entry is a join is
// decided by _JoinType alone, which Join and JoinOn test.
TQueryFrom::TQueryFrom(TQuery* query, std::string table, std::string alias, std::string joinType)
    : _Query(query),
      _Table(std::move(table)),
      _Alias(std::move(alias)),
      _JoinOn(MakeRef<TQueryFromJoinOn>(this)),
      _JoinType(std::move(joinType)) {}

TQueryFrom::~TQueryFrom() = default;

std::string TQueryFrom::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

// An empty reference tells the reader that this entry is not a join, as with the main table that
// the query's constructor adds with an empty join type.
TRef<IQueryFromJoinOnReader> TQueryFrom::Join() {
  if (_JoinType.empty()) return {};
  return TRef<IQueryFromJoinOnReader>(_JoinOn.get());
}

// Returns the list so that TQuery::On can keep it as the current one and append later predicates
// directly.
TQueryFromJoinOn* TQueryFrom::JoinOn(const std::string& left, const std::string& right, const std::string& bind) {
  if (_JoinType.empty()) throw Exception(kOnOnlyAfterJoin);
  _JoinOn->Append(bind, left, right);
  return _JoinOn.get();
}

TQueryFroms::~TQueryFroms() = default;

TObject* TQueryFroms::_Add() { return Add("", "", ""); }

void TQueryFroms::Clear() {
  _List.Clear();
  // The builder's current join is gone.
  if (!_Query) return;
  // Both are plain pointers into the entries just released. With them reset, TQuery::On throws
  // until Join adds a new entry, even though the query still remembers that it once had joins.
  _Query->_CurrentFrom = nullptr;
  _Query->_CurrentJoinOn = nullptr;
}

TObject* TQueryFroms::_Items(int32_t index) { return _List.GetObject(index); }

// Serves the main table, with an empty join type, as well as the joins. List order is the order of
// the calls, and TQuery::Delete relies on it.
TQueryFrom* TQueryFroms::Add(const std::string& table, const std::string& alias, const std::string& joinType) {
  return _List.AddSelf(New<TQueryFrom>(_Query, table, alias, joinType));
}

// The first match wins, so when a table is joined to itself only its first entry is found this
// way; ByAlias can tell the entries apart.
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

KS_PUBLISH(TQuerySelectField, p) {
  p.Prop("__table", &TQuerySelectField::_Table);
  p.Prop("__name", &TQuerySelectField::_Name);
  p.Prop("__alias", &TQuerySelectField::_Alias).Stored(&TQuerySelectField::IsAliasStored);
  p.Prop("__aggr", &TQuerySelectField::_Aggregate);
}

TQuerySelectField::~TQuerySelectField() = default;

std::string TQuerySelectField::_MapProperty(const std::string& name, bool writing) {
  return MapQueryProperty(name, writing);
}

// An aggregate's column is named only by its alias, even one that is its field's name.
bool TQuerySelectField::IsAliasStored() const { return !_Alias.empty() && (_Alias != _Name || !_Aggregate.empty()); }

// Splits "table.name as alias", where table and alias are optional. For "c.Name as Customer" the
// dot is at 1 and " as " at 6, so the name is the 4 characters from 2, "Name", and the alias
// starts at 10, "Customer". Parts that do not occur come back empty.
void TQuerySelectField::SplitField(const std::string& text, std::string& table, std::string& name,
                                   std::string& alias) {
  table.clear();
  name.clear();
  alias.clear();
  // The search runs on a lower-case copy so that " AS " is found too. Lowering ASCII letters keeps
  // the length, so the positions also fit the original text, from which the parts are cut with
  // their case intact.
  const std::string lower = LowerAscii(text);
  const size_t as = lower.find(" as ");
  // In "Total as a.b" the " as " is at 5 and the dot at 10, so the dot is dropped, leaving the
  // name "Total" and the alias "a.b".
  size_t dot = text.find('.');
  // A dot inside the alias names no table.
  if (as != std::string::npos && dot != std::string::npos && dot > as) dot = std::string::npos;
  if (dot != std::string::npos) {
    table = text.substr(0, dot);
    if (as == std::string::npos) {
      name = text.substr(dot + 1);
      return;
    }
    // The dot lies before " as " here, as later ones were discarded above, so the length cannot go
    // below zero. Extra spaces before "as" are trimmed off the name.
    name = TrimRightChars(std::string_view(text).substr(dot + 1, as - dot - 1), " ");
  } else if (as != std::string::npos) {
    name = TrimRightChars(std::string_view(text).substr(0, as), " ");
  } else {
    name = text;
    return;
  }
  // Reached only when " as " was found, because both branches without it have returned; as + 4
  // skips exactly those four characters.
  alias = TrimChars(std::string_view(text).substr(as + 4), " ");
}

TQuerySelectFields::~TQuerySelectFields() = default;

TRef<IQuerySelectFieldReader> TQuerySelectFields::ByIndex(int32_t index) {
  return TRef<IQuerySelectFieldReader>(_List.GetObject(index));
}

TObject* TQuerySelectFields::_Add() { return Add(); }

TObject* TQuerySelectFields::_Items(int32_t index) { return _List.GetObject(index); }

TQuerySelectField* TQuerySelectFields::Add() { return _List.AddSelf(New<TQuerySelectField>(this)); }

// Table and name must both match, and the table is compared as it was written: a field selected as
// "Name" is not found by asking for "c" and "Name".
TQuerySelectField* TQuerySelectFields::ByName(const std::string& table, const std::string& name) const {
  for (TQuerySelectField* f : _List)
    if (SameText(f->Table(), table) && SameText(f->Name(), name)) return f;
  return nullptr;
}

// Fields without an alias hold an empty one, so asking for an empty alias finds the first of
// those.
TQuerySelectField* TQuerySelectFields::ByAlias(const std::string& alias) const {
  for (TQuerySelectField* f : _List)
    if (SameText(f->Alias(), alias)) return f;
  return nullptr;
}

KS_PUBLISH(TQueryGroupByField, p) { p.Prop("__field", &TQueryGroupByField::_Field); }

TQueryGroupByField::~TQueryGroupByField() = default;

std::string TQueryGroupByField::_MapProperty(const std::string& name, bool writing) {
  return MapQueryProperty(name, writing);
}

TQueryGroupBy::~TQueryGroupBy() = default;

TObject* TQueryGroupBy::_Add() { return _List.AddSelf(New<TQueryGroupByField>(this, "")); }

TObject* TQueryGroupBy::_Items(int32_t index) { return _List.GetObject(index); }

TRef<IQueryGroupByFieldReader> TQueryGroupBy::ByIndex(int32_t index) {
  return TRef<IQueryGroupByFieldReader>(_List.GetObject(index));
}

// Returns the query so that the call can be chained. The query's destructor clears _Query, so a
// list that outlives its query still takes the field but returns an empty reference.
TRef<IQuery> TQueryGroupBy::GroupBy(const std::string& field) {
  _List.Add(New<TQueryGroupByField>(this, field));
  return TRef<IQuery>(_Query);
}

KS_PUBLISH(TQueryOrderByField, p) {
  p.Prop("__field", &TQueryOrderByField::_Field);
  p.Prop("__sort", &TQueryOrderByField::_Sort);
}

TQueryOrderByField::~TQueryOrderByField() = default;

std::string TQueryOrderByField::_MapProperty(const std::string& name, bool writing) {
  return MapQueryProperty(name, writing);
}

TQueryOrderBy::~TQueryOrderBy() = default;

TObject* TQueryOrderBy::_Add() { return _List.AddSelf(New<TQueryOrderByField>(this, "", "")); }

TObject* TQueryOrderBy::_Items(int32_t index) { return _List.GetObject(index); }

TRef<IQueryOrderByFieldReader> TQueryOrderBy::ByIndex(int32_t index) {
  return TRef<IQueryOrderByFieldReader>(_List.GetObject(index));
}

// Fields are kept in the order of the calls, each with its sort text as passed. As with GroupBy,
// the returned reference is empty once the query is gone.
TRef<IQuery> TQueryOrderBy::OrderBy(const std::string& field, const std::string& sort) {
  _List.Add(New<TQueryOrderByField>(this, field, sort));
  return TRef<IQuery>(_Query);
}

// ---------------------------------------------------------------------------------------------
// Value tables

KS_PUBLISH(TQueryValue, p) {
  p.Prop("__name", &TQueryValue::_Name);
  p.Prop("__value", &TQueryValue::_Value);
}

KS_PUBLISH(TQueryTable, p) {
  p.Prop("__table", &TQueryTable::_Table);
  p.Prop("__alias", &TQueryTable::_Alias);
  p.Prop("__values", &TQueryTable::ValuesObject);
}

TQueryValue::~TQueryValue() = default;

std::string TQueryValue::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

TQueryValues::~TQueryValues() = default;

TObject* TQueryValues::_Add() { return _List.AddSelf(New<TQueryValue>(this, "")); }

TObject* TQueryValues::_Items(int32_t index) { return _List.GetObject(index); }

TQueryValue* TQueryValues::Find(const std::string& name) const {
  for (TQueryValue* v : _List)
    if (SameText(v->Name(), name)) return v;
  return nullptr;
}

// With unique set, an entry of the same name keeps its place and only its value is replaced.
// Without it a second entry of that name is added, and Find goes on returning the first.
TQueryValue* TQueryValues::Add(const std::string& name, const Variant& value, bool unique) {
  TQueryValue* entry = unique ? Find(name) : nullptr;
  if (!entry) entry = _List.AddSelf(New<TQueryValue>(this, name));
  entry->SetValue(value);
  return entry;
}

TQueryValue* TQueryValues::Insert(int32_t index, const std::string& name, const Variant& value, bool unique) {
  TQueryValue* entry = unique ? Find(name) : nullptr;
  // An existing entry is moved to the wanted position, so unique still means one entry per name;
  // its value is then replaced like that of a new one.
  if (entry) _List.Move(_List.IndexOf(entry), index);
  else entry = _List.InsertSelf(index, New<TQueryValue>(this, name));
  entry->SetValue(value);
  return entry;
}

TQueryTable::TQueryTable(TQuery* query, std::string table, std::string alias)
    : _Query(query), _Table(std::move(table)), _Alias(std::move(alias)), _Values(MakeRef<TQueryValues>(query)) {}

TQueryTable::~TQueryTable() = default;

std::string TQueryTable::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

TQueryTables::~TQueryTables() = default;

TObject* TQueryTables::_Add() { return Add("", ""); }

TObject* TQueryTables::_Items(int32_t index) { return _List.GetObject(index); }

TQueryTable* TQueryTables::Add(const std::string& table, const std::string& alias) {
  return _List.AddSelf(New<TQueryTable>(_Query, table, alias));
}

// Table and alias together form the key, so the same table under two aliases has two separate
// entries.
TQueryTable* TQueryTables::Get(const std::string& table, const std::string& alias) const {
  for (TQueryTable* t : _List)
    if (SameText(t->Table(), table) && SameText(t->Alias(), alias)) return t;
  return nullptr;
}

// Keeps the pair of table and alias unique among the entries added through here. Add alone does
// not look for an existing one.
TQueryTable* TQueryTables::GetOrAdd(const std::string& table, const std::string& alias) {
  TQueryTable* t = Get(table, alias);
  return t ? t : Add(table, alias);
}

// ---------------------------------------------------------------------------------------------
// TQuery: construction

KS_PUBLISH(TQuery, p) {
  p.Prop("__sql", &TQuery::SqlObject);
  p.Prop("__fields", &TQuery::FieldsObject);
  p.Prop("__distinct", &TQuery::_Distinct);
  p.Prop("__limit", &TQuery::_Limit);
  p.Prop("__offset", &TQuery::_Offset);
  p.Prop("__from", &TQuery::FromsObject);
  p.Prop("__tables", &TQuery::TablesObject);
  p.Prop("__where", &TQuery::WhereObject).Stored(&TQuery::IsWhereStored);
  p.Prop("__order", &TQuery::OrderByObject).Stored(&TQuery::IsOrderByStored);
  p.Prop("__group", &TQuery::GroupByObject).Stored(&TQuery::IsGroupByStored);
  p.Prop("__having", &TQuery::HavingObject).Stored(&TQuery::IsHavingStored);
  p.Prop("__security", &TQuery::_Security);
}

TQuery::TQuery()
    : _Sql(std::make_unique<TClassDefinitionSQLs>()),
      _Fields(MakeRef<TQuerySelectFields>(this)),
      _Froms(MakeRef<TQueryFroms>(this)),
      _GroupBy(MakeRef<TQueryGroupBy>(this)),
      _OrderBy(MakeRef<TQueryOrderBy>(this)),
      _Having(MakeRef<TQueryWhere>(this, nullptr)),
      _Tables(MakeRef<TQueryTables>(this)) {
  // The root where node is counted by hand through a plain pointer, unlike the other parts,
  // because TakeQueryOwnership may later turn this count around. The destructor then has to know
  // whether there is still a count to release.
  _Where = New<TQueryWhere>(this, nullptr, true);
  TInterfacedObject::AddRef(_Where);
  // The builder position starts at the root. OpenBracket moves it down, CloseBracket moves it up,
  // and clearing a node sends it back here.
  _CurrentWhere = _Where;
}

TQuery::TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages, const std::string& table,
               const std::string& alias, bool security)
    : TQuery() {
  _Session = session;
  _Storages = storages;
  _Security = security;
  // The main table becomes the current entry but has no join type, and _HasJoins is still unset,
  // so On is refused until Join has been called.
  _CurrentFrom = _Froms->Add(table, alias, "");
}

TQuery::~TQuery() {
  // Nodes held elsewhere outlive the query: they must not point at it.
  _Having->ForgetQuery(this);
  // The lists may outlive the query through references held elsewhere. Their back links are
  // cleared while the members still point to them; after the releases below they could no longer
  // be reached from here.
  _GroupBy->_Query = nullptr;
  _OrderBy->_Query = nullptr;
  _Froms->_Query = nullptr;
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
  // The new entry becomes the target of On. Dropping the previous predicate list makes the next On
  // open the one of this entry instead of adding to the join before it.
  _CurrentFrom = _Froms->Add(table, alias, joinType);
  _CurrentJoinOn = nullptr;
  _HasJoins = true;
  return Self();
}

TRef<IQuery> TQuery::On(const std::string& left, const std::string& right, const std::string& bind) {
  if (!_HasJoins) throw Exception(kOnOnlyAfterJoin);
  std::string leftTable, leftField, rightTable, rightField;
  TQueryWhere::SplitField(left, leftTable, leftField);
  TQueryWhere::SplitField(right, rightTable, rightField);
  // The tables are checked only when both sides name one. On("o.CustomerId", "c.Id") needs "o" and
  // "c" among the from entries, so both must have been added before. On("o.State", "1") skips the
  // check for both sides, as the right one names no table.
  if (!leftTable.empty() && !rightTable.empty()) {
    for (const std::string* side : {&left, &right}) {
      std::string table, field;
      TQueryWhere::SplitField(*side, table, field);
      if (!_Froms->ByAliasOrTable(table))
        throw Exception("Query.on() field " + *side + " not found in any of joined classes");
    }
  }
  // Further predicates go straight to the list of the current join. Where, Bind and Having reset
  // it, after which On finds the entry again through _CurrentFrom and its join type is tested once
  // more.
  if (_CurrentJoinOn) {
    _CurrentJoinOn->Append(bind, left, right);
    return Self();
  }
  if (!_CurrentFrom) throw Exception(kOnOnlyAfterJoin);
  _CurrentJoinOn = _CurrentFrom->JoinOn(left, right, bind);
  return Self();
}

// The first condition of a node needs no connector, so an empty node passes. Once it has children,
// a pending bind must be set, or two conditions would stand side by side with nothing between
// them.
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

// Copies a condition tree into where nodes, one node per item, recursing for nested lists. Results
// are added to the given node, and the builder's position does not move.
void TQuery::AddConditions(TQueryWhere* node, ICondition* condition) {
  const int32_t count = condition->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    // Each item brings its own connector. It has to be set before the child is made, since
    // NewChild copies it for both a bracket and a plain condition.
    node->_NextBind = item->GetBind();
    if (item->IsItemList()) {
      AddConditions(node->AddBracket(), item->GetSubCondition().get());
      continue;
    }
    TConditionValue::Flags flags;
    if (item->GetCaseIns()) flags.Include(TConditionValue::Flag::CaseInsensitive);
    if (item->GetReference()) flags.Include(TConditionValue::Flag::Field);
    TRef<IParameters> params = item->GetParams();
    // The shape of the value depends on the number of parameters: none gives Null, one gives the
    // bare value, and more give an array. Three parameters make an array with bounds 0 to 2.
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

// The items are added at the builder's position, so inside an open bracket they become part of it.
// There is no check for a missing bind, because the items carry theirs. An empty condition adds
// nothing.
TRef<IQuery> TQuery::Where(const TRef<ICondition>& condition) {
  _CurrentJoinOn = nullptr;
  if (condition) AddConditions(_CurrentWhere, condition.get());
  return Self();
}

// The sub-query takes whatever bind is pending on the current node; unlike Where and OpenBracket,
// this call does not insist on one.
TRef<IQuery> TQuery::WhereExists(const TRef<IQuery>& subQuery) {
  _CurrentJoinOn = nullptr;
  _CurrentWhere->AddExists(subQuery);
  return Self();
}

// The bracket takes the outer node's pending bind and then becomes the current node. Where(a),
// Bind("and"), OpenBracket(), Where(b), Or(c), CloseBracket() builds a and (b or c).
TRef<IQuery> TQuery::OpenBracket() {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  _CurrentWhere = _CurrentWhere->AddBracket();
  return Self();
}

TRef<IQuery> TQuery::OpenBracket(const std::string& field, TConditionOperator op, const Variant& value,
                                 TConditionValue::Flags flags) {
  OpenBracket();
  // The bracket just opened is empty, so the bind check in Where passes for its first condition.
  return Where(field, op, value, flags);
}

// Only the position moves; the bracket's node stays in the tree. At the root there is no bracket
// to close, and the call throws before anything changes.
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

// Setting the bind first is what makes the CheckBind of the plain Where unnecessary here. The And,
// Or and Not forms differ only in the text they pass.
TRef<IQuery> TQuery::BoundWhere(const char* bind, const std::string& field, TConditionOperator op,
                                const Variant& value, TConditionValue::Flags flags) {
  Bind(bind);
  _CurrentWhere->AddCondition(field, op, value, flags);
  return Self();
}

TRef<IQuery> TQuery::Not(const std::string& field, TConditionOperator op, const Variant& value,
                         TConditionValue::Flags flags) {
  // A bare "not" has no connector to an earlier condition, so it may only open a node, be it the
  // root or a bracket. Later conditions use AndNot or OrNot.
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

// The items are appended after any order already set, keeping their sequence. An empty sorting
// leaves the query as it is.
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

// Conditions go to the separate _Having root, whatever bracket is open in the where tree, and the
// builder's position there is unaffected.
TRef<IQuery> TQuery::Having(const std::string& field, TConditionOperator op, const Variant& value,
                            TConditionValue::Flags flags) {
  _CurrentJoinOn = nullptr;
  _Having->Having(field, op, value, flags);
  return Self();
}

// Text fields are only split into table, name and alias. The lookup joins and the verification of
// the other overload are not run for them.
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

// Takes fields that are already split and may carry their class definition, which is what allows
// joins to be added for lookups and the query to be verified.
void TQuery::PrepareSelect(const std::vector<TQuerySelect>& fields) {
  for (const TQuerySelect& select : fields) {
    TQuerySelectField* entry = _Fields->Add();
    entry->SetTable(select.FieldSource);
    entry->SetName(select.FieldName);
    entry->SetAlias(select.FieldAlias);
    entry->SetAggregate(select.Function);
    TClassField* field = select.Field;
    // The definition may be absent, and such a field is selected as it stands. Lookup fields that
    // are not system ones are passed on with the same source, name and alias as the entry just
    // added.
    if (field && field->IsLookup() && !field->IsSystem())
      EnsureLookupJoins(field, select.FieldSource, select.FieldName, select.FieldAlias);
  }
  // Verification waits until the loop is done, so that it sees the complete select list and
  // whatever the lookup handling has added to the query.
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

// The pattern shared by the executing operations: mark the query as used, complete its model, then
// call the virtual step that does the work, here ReadDataMany.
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
  // Tested here as well as in Select, so that a refused second call does not alter _Distinct on a
  // query that has already run. Select does the marking.
  if (_Executed) throw Exception(kExecutedOnce);
  _Distinct = true;
  return Select(fields);
}

std::vector<TRef<IData>> TQuery::SelectDistinct(const std::vector<TQuerySelect>& fields) {
  if (_Executed) throw Exception(kExecutedOnce);
  _Distinct = true;
  return Select(fields);
}

// Converts the parameters to records and passes them to the other overload, which starts the
// execution. An empty reference becomes an empty record list.
void TQuery::Insert(const TRef<IParameters>& values) {
  std::vector<TParameterRec> records;
  if (values) ParametersToArray(values.get(), records);
  Insert(records);
}

void TQuery::Insert(const std::vector<TParameterRec>& values) {
  StartExecution();
  // The flag is what separates the two writing operations: true for an insert, false for the
  // update below.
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
  // Runs backwards, so joined entries come before the main table: from entries Order, Line give
  // the tables Line, Order. GetOrAdd leaves an entry that is already listed where it is and adds
  // no second one for the same table and alias.
  for (int32_t i = _Froms->Count() - 1; i >= 0; --i) {
    TQueryFrom* entry = _Froms->Get(i);
    _Tables->GetOrAdd(entry->Table(), entry->Alias());
  }
  DeleteData();
}

// ---- the executors' operations --------------------------------------------------------------

TSQLs TQuery::ReadSQLs() { throw Exception("TQuery.ReadSQLs is not implemented in " + ClassName()); }
// At this level a query is only a description. The operations that need a database throw, with the
// class name in the message, until a derived class overrides them.
TRef<IData> TQuery::ReadData() { throw Exception("TQuery.ReadData is not implemented in " + ClassName()); }
std::vector<TRef<IData>> TQuery::ReadDataMany() {
  throw Exception("TQuery.ReadDataMany is not implemented in " + ClassName());
}
void TQuery::UpdateData() { throw Exception("TQuery.UpdateData is not implemented in " + ClassName()); }
void TQuery::InsertData() { throw Exception("TQuery.InsertData is not implemented in " + ClassName()); }
void TQuery::DeleteData() { throw Exception("TQuery.DeleteData is not implemented in " + ClassName()); }
bool TQuery::Exists() { throw Exception("TQuery.Exists is not implemented in " + ClassName()); }

// ---------------------------------------------------------------------------------------------
// TQuery: other operations

std::string TQuery::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

// The list is made on first request, and later calls return the same one, so parameters added
// through one reference are seen through the others.
TRef<IQueryParameters> TQuery::Parameters() {
  if (!_Parameters) _Parameters = MakeRef<TQueryParameters>();
  return TRef<IQueryParameters>(_Parameters.get());
}

// The query keeps ownership, so the pointer is good only as long as the query lives.
TClassDefinitionSQLs* TQuery::Sql() { return _Sql.get(); }

TRef<IQuerySelectFieldsReader> TQuery::Fields() { return TRef<IQuerySelectFieldsReader>(_Fields.get()); }
TRef<IQueryTablesReader> TQuery::Tables() { return TRef<IQueryTablesReader>(_Tables.get()); }
TRef<IQueryFromsReader> TQuery::From() { return TRef<IQueryFromsReader>(_Froms.get()); }
// Returns the root of the tree and not the builder's position, so a reader sees all conditions
// even while a bracket is open.
TRef<IWhereReader> TQuery::Where() { return TRef<IWhereReader>(_Where); }
TRef<IWhereReader> TQuery::Having() { return TRef<IWhereReader>(_Having.get()); }
TRef<IQueryGroupByReader> TQuery::GroupBy() { return TRef<IQueryGroupByReader>(_GroupBy.get()); }
TRef<IQueryOrderByReader> TQuery::OrderBy() { return TRef<IQueryOrderByReader>(_OrderBy.get()); }

// These four keep empty parts out of the text form. The where pointer is tested as well, since it
// is a plain one that the destructor sets to null.
bool TQuery::IsWhereStored() const { return _Where && _Where->Count() > 0; }
bool TQuery::IsHavingStored() const { return _Having->Count() > 0; }
bool TQuery::IsGroupByStored() const { return _GroupBy->Count() > 0; }
bool TQuery::IsOrderByStored() const { return _OrderBy->Count() > 0; }

}  // namespace kestrova
