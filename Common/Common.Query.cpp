// Common.Query.cpp - the query object model: parameters, where trees, from list and joins, select,
// group, order and value lists, the query with its builders and executing operations, the
// derivations from data classes, and the JSON text form with the checks of a query read from it.
#include "Common.Query.h"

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

// Conditions, where nodes and parameters write their operator as its serialization text.
[[maybe_unused]] const bool kOperatorConverterRegistered = [] {
  // The initializer of this constant does the registering, so it runs during static initialization
  // and nothing has to call it. The returned true just gives the constant a value.
  TSerializationContext::RegisterCustomEnumerationConverter(
      EnumTypeInfo<TConditionOperator>(),
      [](int64_t value) { return ConditionOperatorToSerializationString(static_cast<TConditionOperator>(value)); },
      [](const std::string& text) {
        // Operator texts arrive from outside: an unknown one is bad input, not a fault of ours.
        TConditionOperator op;
        if (!TrySerializationStringToConditionOperator(text, op))
          throw EMalformedInput("Unknown condition operator \"" + text + "\"");
        // Enumeration values travel through the serializer as int64_t, the counterpart of the cast
        // in the writing lambda above.
        return static_cast<int64_t>(op);
      });
  return true;
}();

// The keys of the text form: published names lose their leading "_" when written and get "__"
// back when read.
std::string MapQueryProperty(const std::string& name, bool writing) {
  // A published name "__limit" is written as "limit" and "limit" is read back as "__limit".
  // Reading puts exactly two underscores in front, so each name published in this unit must start
  // with exactly two, or its key would not find its property again.
  if (!writing) return "__" + name;
  const size_t first = name.find_first_not_of('_');
  // A name made of underscores alone has no key and gives an empty text.
  return first == std::string::npos ? std::string() : name.substr(first);
}

// Shared by TQuery::On and TQueryFrom::JoinOn, so both report the same misuse with the same words.
constexpr const char* kOnOnlyAfterJoin = "Query.on() can be called only after join(...)";
constexpr const char* kExecutedOnce =
    "A Query object can be executed only once. To execute it again you need to create a new Query";

// The object behind an interface, when it is a T.
template <class T, class I>
T* ObjectOf(const TRef<I>& intf) {
  // Goes from the interface to its object through IBaseInterface and then casts to T. The result
  // is null both for an empty reference and for an object of another class, so callers have to
  // test it. It carries no count: the reference passed in must keep the object alive.
  if (!intf) return nullptr;
  auto* base = dynamic_cast<IBaseInterface*>(intf.get());
  return base ? dynamic_cast<T*>(base->_obj()) : nullptr;
}

// Strips spaces alone; tabs and line breaks stay in the text.
std::string TrimRight(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A text of nothing but spaces gives an empty string, since no first non-space is found.
std::string Trim(const std::string& text) {
  size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : TrimRight(text.substr(first));
}

}  // namespace

// Turns a relative date operator into concrete dates at the moment of the call, so a condition
// keeps the dates of the time it was added, not of the time the query runs. An operator that is
// neither a period nor one of the four open-ended ones gets its value back unchanged.
Variant QueryConditionValue(TConditionOperator op, const Variant& value) {
  if (IsPeriodOperator(op)) {
    // The day count is read from the value just for the "N days" operators. With coLastNDays and
    // the value 7, n is 7 and both bounds are computed with it; other periods use 0 and ignore the
    // value.
    const int32_t n = (op == coLastNDays || op == coNextNDays) ? ConditionDayCount(value) : 0;
    // A period becomes a two-element array with bounds 0 to 1: the low date at index 0 and the
    // high date at index 1.
    Variant range = Variant::CreateArray(varVariant, 0, 1);
    range.ArrayPut(0, Variant::FromDate(GetDateTimeLow(op, n)));
    range.ArrayPut(1, Variant::FromDate(GetDateTimeHi(op, n)));
    return range;
  }
  // "Until" conditions are open below and need just the upper date, "from" conditions just the
  // lower one, so these give a single date and not an array.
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

// The key identifies the subscriber; a where node passes its own address. An empty handler ends
// the subscription of that key, and ending one that was never made is harmless when there is no
// subscription list yet.
void TQueryParameter::OnChange(const void* key, const TQueryParameterChange& handler) {
  if (!handler) {
    if (_OnChange) _OnChange->Remove(key);
    return;
  }
  // Created with the first subscription, so a parameter nobody follows carries no list. Notify and
  // SubscriberCount therefore test the pointer first.
  if (!_OnChange) _OnChange = std::make_unique<TSubscriptions>();
  _OnChange->Add(key, handler);
}

int32_t TQueryParameter::SubscriberCount() const { return _OnChange ? _OnChange->Count() : 0; }

void TQueryParameter::Notify(int32_t kind) {
  if (!_OnChange) return;
  // Holds a reference to this parameter while the handlers run, because a handler may drop the
  // last other one and the loop still needs the object.
  TRef<IQueryParameter> self(this);
  // A handler may end subscriptions: each key is looked up again before its call.
  for (const void* key : _OnChange->Keys()) {
    TQueryParameterChange handler;
    if (_OnChange->TryGetValue(key, handler)) handler(self, kind);
  }
}

// The value is stored before the notification because followers read it back from the parameter.
// Setting an equal value notifies as well, whereas Operator stays silent when nothing changes.
void TQueryParameter::Value(const Variant& value) {
  _Value = value;
  Notify(EQueryParameterChangeKind::Value);
}

void TQueryParameter::Operator(TConditionOperator op) {
  // Followers recompute their value on an operator change, so an unchanged operator ends here
  // without a call.
  if (op == _Operator) return;
  _Operator = op;
  Notify(EQueryParameterChangeKind::Operator);
}

TQueryParameters::~TQueryParameters() = default;

// Accepts an interface but keeps the object behind it. An empty reference and an implementation of
// another class both end in the exception, so the list never receives a null from here.
void TQueryParameters::Add(const TRef<IQueryParameter>& parameter) {
  TQueryParameter* p = ObjectOf<TQueryParameter>(parameter);
  if (!p) throw EArgumentException("Query parameters hold TQueryParameter objects only");
  _List.Add(p);
}

// Hands the same reference back, so a parameter can be created, registered and kept in one
// expression.
TRef<IQueryParameter> TQueryParameters::AddSelf(const TRef<IQueryParameter>& parameter) {
  Add(parameter);
  return parameter;
}

TRef<IQueryParameter> TQueryParameters::ByIndex(int32_t index) {
  return TRef<IQueryParameter>(_List.GetObject(index));
}

TRef<IQueryParameter> TQueryParameters::ByName(const std::string& name) {
  // Names compare without regard to case and the first match wins. Add does not refuse duplicates,
  // so a second parameter of the same name is reachable by index alone.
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
  p.Prop("__bind", &TQueryWhere::_Bind);
  p.Prop("__table", &TQueryWhere::_Table);
  p.Prop("__field", &TQueryWhere::_Field);
  // The operator is written just when IsConditionStored says so; the other plain values of the
  // node have no such condition.
  p.Prop("__condition", &TQueryWhere::_Condition).Stored(&TQueryWhere::IsConditionStored);
  p.Prop("__value", &TQueryWhere::_Value);
  p.Prop("__flags", &TQueryWhere::_ValueFlags);
  // Before "exists": reading it makes the sub-query that "exists" is then read into.
  p.Prop("__hasExists", &TQueryWhere::GetHasExists, &TQueryWhere::SetHasExists);
  p.Prop("__exists", &TQueryWhere::ExistsQuery);
}

TQueryWhere::TQueryWhere(TQuery* query, TQueryWhere* parent, bool isRootWhere)
    : _Query(query),
      _Parent(parent),
      _List(std::make_unique<TInterfacedObjectList<TQueryWhere>>()),
      _isRootWhere(isRootWhere) {}

TQueryWhere::~TQueryWhere() {
  // Children held elsewhere outlive this node: they must not point at it.
  for (TQueryWhere* child : *_List)
    if (child->_Parent == this) child->_Parent = nullptr;
  // The children were unlinked in the loop above first, so a child destroyed by this call no
  // longer refers to the node that is going.
  _List->Clear();
  if (_QueryParameter) {
    // The handler captured this node, so the subscription has to end before the node does, or the
    // parameter's next change would call into a destroyed object.
    _QueryParameter->OnChange(this, nullptr);
    _QueryParameter = nullptr;
  }
  // Only a counted sub-query is released. One taken without a count encloses this node and is not
  // the node's to let go.
  if (_ExistsOwner && _Exists) ReleaseAndNil(_Exists);
  // Last: releasing the query may destroy it, and it looks at this node while it goes.
  if (_QueryOwner && _Query) ReleaseAndNil(_Query);
}

// Creates a bare child for the list access by index and addition. It does not go through NewChild,
// so the pending bind word is not copied: the child's bind is to be set as a property of its own.
TObject* TQueryWhere::_Add() { return _List->AddSelf(New<TQueryWhere>(_Query, this)); }

TObject* TQueryWhere::_Items(int32_t index) { return _List->GetObject(index); }

void TQueryWhere::Clear() {
  // A child that someone else still references survives the clearing, and its CloseBracket must
  // then find no parent instead of a stale one.
  for (TQueryWhere* child : *_List)
    if (child->_Parent == this) child->_Parent = nullptr;
  _List->Clear();
  // The builder may have been inside a node that is gone now.
  if (_Query) _Query->_CurrentWhere = _Query->_Where;
}

std::string TQueryWhere::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

// Splits at the first dot: "o.Name" gives the table "o" and the field "Name", "a.b.c" gives "a"
// and "b.c". Without a dot the whole text is the field and the table is emptied, so results left
// in the arguments by an earlier call do not survive.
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
  // The word stays pending until another call replaces it: NewChild copies it and does not clear
  // it.
  _NextBind = bind;
  return TRef<IQueryWhere>(this);
}

// The child is not in the list yet; the caller has to add it. It takes the bind word that is
// pending on this node, so a bind must be set before the condition it belongs to is added.
TQueryWhere* TQueryWhere::NewChild() {
  TQueryWhere* child = New<TQueryWhere>(_Query, this);
  child->_Bind = _NextBind;
  return child;
}

// The common path of the where builders. It splits the field text, stores operator and flags, and
// then either follows a parameter or stores a converted value. The node is added to the list last,
// when it is complete.
TQueryWhere* TQueryWhere::AddCondition(const std::string& field, TConditionOperator op, const Variant& value,
                                       TConditionValue::Flags flags) {
  // The local reference releases the half-built child if a later step raises before the list holds
  // it.
  TRef<TQueryWhere> child(NewChild());
  SplitField(field, child->_Table, child->_Field);
  // Must be set before the value, since FollowParameter converts the parameter's value with the
  // operator it finds in the node.
  child->_Condition = op;
  child->_ValueFlags = flags;
  TQueryParameter* parameter = nullptr;
  // A value may carry a query parameter as an interface. Arrays are left out of the test: they
  // hold several plain values and go the ordinary way.
  if (!value.IsArray())
    if (auto* base = dynamic_cast<IBaseInterface*>(value.RawInterface()))
      parameter = dynamic_cast<TQueryParameter*>(base->_obj());
  if (parameter) {
    child->FollowParameter(parameter);
  } else {
    child->_Value = QueryConditionValue(op, value);
  }
  _List->Add(child.get());
  // The raw pointer stays good after the local reference is gone because the list now holds the
  // child.
  return child.get();
}

// The node starts with the operator it was given in the condition, not with the one of the
// parameter. The parameter's operator is taken over only when it changes later, through
// ParameterChanged.
void TQueryWhere::FollowParameter(TQueryParameter* parameter) {
  _QueryParameter = parameter;
  // Subscribed under the node's address, which is the key the destructor uses to end the
  // subscription.
  parameter->OnChange(this, [this](const TRef<IQueryParameter>&, int32_t kind) { ParameterChanged(kind); });
  _Value = QueryConditionValue(_Condition, parameter->Value());
}

// An operator change takes over the new operator and recomputes the value; a value change just
// recomputes it; other kinds of change are ignored. After a switch from coEqual to a period
// operator the stored value becomes the two-date array of that period.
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

// A bracket is a child node whose own children are the bracketed conditions. It takes the bind
// word pending on this node, as a single condition would.
TQueryWhere* TQueryWhere::AddBracket() {
  TQueryWhere* child = _List->AddSelf(NewChild());
  return child;
}

TRef<IQueryWhere> TQueryWhere::CloseBracket() {
  // The parent is missing on a root node, and also on a node that outlived its parent or was
  // cleared out of it.
  if (!_Parent) throw Exception("To Query.closeBracket in QueryWhere, you must call openBracket first");
  return TRef<IQueryWhere>(_Parent);
}

// Adds the condition with the value exactly as given: unlike AddCondition it converts no period
// operator into dates and follows no parameter.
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
  // The node keeps a TQuery and not an interface, so a query of another implementation cannot be
  // held here.
  TQuery* sub = ObjectOf<TQuery>(subQuery);
  if (!sub) throw EArgumentException("Where.exists( subQuery ) needs a query of this system");
  TQueryWhere* child = _List->AddSelf(NewChild());
  child->_Exists = sub;
  // A count on the query itself or one it is a sub-query of would close a cycle of counts.
  bool enclosing = false;
  // Climbs from the query of this node through the queries that enclose it. A query passed to its
  // own exists condition matches at the first step, and the node then keeps a plain pointer
  // without a count.
  for (TQuery* q = _Query; q && !enclosing; q = q->_Query) enclosing = q == sub;
  child->_ExistsOwner = !enclosing;
  // Matches the release in the destructor, which is made under the same flag. The two must stay in
  // step, or the sub-query would leak or be released once too often.
  if (child->_ExistsOwner) TInterfacedObject::AddRef(sub);
  return child;
}

TRef<IQueryWhere> TQueryWhere::WhereExists(const TRef<IQuery>& subQuery) {
  AddExists(subQuery);
  return TRef<IQueryWhere>(this);
}

TRef<IQueryReader> TQueryWhere::Exists() { return TRef<IQueryReader>(_Exists); }

void TQueryWhere::SetHasExists(bool flag) {
  // A false value leaves the node alone: it does not remove a sub-query that is already there.
  if (!flag) return;
  TQuery* sub = New<TQuery>();
  // The count is taken by hand because _Exists is a raw pointer; the destructor or a later
  // replacement gives it back.
  TInterfacedObject::AddRef(sub);
  // Links the new sub-query to the query around it and hands down that query's security flag.
  // AddExists uses this link when it looks for enclosing queries.
  sub->_Query = _Query;
  if (_Query) sub->_Security = _Query->_Security;
  // A second call replaces the earlier sub-query, and that one is released just if this node holds
  // a count on it.
  if (_ExistsOwner && _Exists) ReleaseAndNil(_Exists);
  _Exists = sub;
  _ExistsOwner = true;
}

// Turns the ownership round. Normally the query counts its root where node; afterwards the node
// counts the query, so whoever holds the node keeps the query alive. It is limited to the node
// that is still the query's own root, because only there does a count exist that can be given up.
void TQueryWhere::TakeQueryOwnership() {
  if (!_isRootWhere || !_Query || _Query->_Where != this)
    throw Exception("TQueryWhere.TakeQueryOwnership is possible only on the root where node of a query");
  // Makes a repeated call harmless. Without it the query would get a second count that the
  // destructor, which releases one, would leave behind.
  if (_QueryOwner) return;
  _QueryOwner = true;
  // Taken before the node's own count is given up. If both counts stayed, query and node would
  // hold each other and neither could be destroyed.
  TInterfacedObject::AddRef(_Query);
  __Release();  // the query's count on this node: the node holds the query now, not the reverse
}

// Called while the query goes away or drops its content. It clears each pointer to that query in
// this node and, through the recursion, in the whole tree below, so nodes held elsewhere do not
// reach a destroyed query.
void TQueryWhere::ForgetQuery(TQuery* query) {
  if (_Query == query) _Query = nullptr;
  // An uncounted pointer to the departing query has to be dropped here, because nothing else tells
  // the node that the query is gone.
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

// Adds an empty predicate whose bind and operands are filled in afterwards through its published
// properties.
TObject* TQueryFromJoinOn::_Add() { return Append("", "", ""); }

TObject* TQueryFromJoinOn::_Items(int32_t index) { return _JoinOn.GetObject(index); }

// Keeps the order of the calls, which is the order the bind words refer to. The operands are
// stored as text and are not checked here.
TQueryFromJoinOnPredicate* TQueryFromJoinOn::Append(const std::string& bind, const std::string& left,
                                                    const std::string& right) {
  return _JoinOn.AddSelf(New<TQueryFromJoinOnPredicate>(this, bind, left, right));
}

// Takes left and right first and the bind word last, while Append takes the bind first; the
// arguments change places on purpose. Returning the same list lets the calls be chained.
TRef<IQueryFromJoinOn> TQueryFromJoinOn::On(const std::string& left, const std::string& right, const std::string& bind) {
  Append(bind, left, right);
  return TRef<IQueryFromJoinOn>(this);
}

TRef<IQueryFromJoinOn> TQueryFromJoinOn::Not(const std::string& left, const std::string& right) {
  // The five named variants differ just in the bind word. Each of these words must also be among
  // those CheckBind accepts, or a query built here could not be read back from its text.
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

std::string TQueryFrom::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

TRef<IQueryFromJoinOnReader> TQueryFrom::Join() {
  // An empty join type marks an entry that is not a join, such as the first table of a query. Its
  // predicate list exists all the same but is not handed out.
  if (_JoinType.empty()) return {};
  return TRef<IQueryFromJoinOnReader>(_JoinOn.get());
}

TQueryFromJoinOn* TQueryFrom::JoinOn(const std::string& left, const std::string& right, const std::string& bind) {
  // Conditions on an entry that is not a join would have no place in the statement, so they are
  // refused where they are made.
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
  _Query->_CurrentFrom = nullptr;
  _Query->_CurrentJoinOn = nullptr;
}

TObject* TQueryFroms::_Items(int32_t index) { return _List.GetObject(index); }

// Adds without looking for an existing entry. Callers that want one entry per alias, such as
// EnsureLookupJoins, look it up first.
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

// The lookup that decides whether a table prefix is known: On, the three verifications and
// EnsureLookupJoins resolve names through it. The first match wins, without regard to case.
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

// An alias equal to the name adds nothing and is left out of the text. The comparison is exact, so
// an alias that differs from the name in case alone is still written.
bool TQuerySelectField::IsAliasStored() const { return !_Alias.empty() && _Alias != _Name; }

// Takes apart "table.name as alias", where table and alias are optional. "o.Name as n" gives "o",
// "Name" and "n"; a plain "Name" gives just the name. The outputs are emptied first, so parts
// missing from the text come back empty.
void TQuerySelectField::SplitField(const std::string& text, std::string& table, std::string& name,
                                   std::string& alias) {
  table.clear();
  name.clear();
  alias.clear();
  // The lower-case copy serves to find " as " in any spelling. It is made byte by byte and has the
  // same length, so positions found in it hold for the original text, from which the parts are cut
  // with their case kept.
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
    // In "o.Name as n" the dot is at 1 and " as " at 6, so 6 - 1 - 1 = 4 characters are taken,
    // which is "Name". The trim removes further spaces before the keyword.
    name = TrimRight(text.substr(dot + 1, as - dot - 1));
  } else if (as != std::string::npos) {
    name = TrimRight(text.substr(0, as));
  } else {
    name = text;
    return;
  }
  // Skips the four characters of " as ". This point is reached just when the keyword was found,
  // since the branches without it have returned.
  alias = Trim(text.substr(as + 4));
}

TQuerySelectFields::~TQuerySelectFields() = default;

TRef<IQuerySelectFieldReader> TQuerySelectFields::ByIndex(int32_t index) {
  return TRef<IQuerySelectFieldReader>(_List.GetObject(index));
}

TObject* TQuerySelectFields::_Add() { return Add(); }

TObject* TQuerySelectFields::_Items(int32_t index) { return _List.GetObject(index); }

TQuerySelectField* TQuerySelectFields::Add() { return _List.AddSelf(New<TQuerySelectField>(this)); }

// Table and name must both match, so the same field name may be selected from two tables.
// PrepareClassSQLs uses this to recognise entries it has added before.
TQuerySelectField* TQuerySelectFields::ByName(const std::string& table, const std::string& name) const {
  for (TQuerySelectField* f : _List)
    if (SameText(f->Table(), table) && SameText(f->Name(), name)) return f;
  return nullptr;
}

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

TRef<IQuery> TQueryGroupBy::GroupBy(const std::string& field) {
  _List.Add(New<TQueryGroupByField>(this, field));
  // The query's destructor clears _Query, so a list that is held longer than its query returns an
  // empty reference here.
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

// The sort word is stored as given. Its spelling is checked just for queries that are read from
// text.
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

// With unique set, a value that already has this name is overwritten in place; otherwise a second
// entry of the same name is appended.
TQueryValue* TQueryValues::Add(const std::string& name, const Variant& value, bool unique) {
  TQueryValue* entry = unique ? Find(name) : nullptr;
  if (!entry) entry = _List.AddSelf(New<TQueryValue>(this, name));
  entry->SetValue(value);
  return entry;
}

// Like Add, but it also fixes the position. With unique set, a column that exists is moved to the
// index: inserting "ID" at 0 into the columns "Name", "ID" gives "ID", "Name".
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

std::string TQueryTable::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

TQueryTables::~TQueryTables() = default;

TObject* TQueryTables::_Add() { return Add("", ""); }

TObject* TQueryTables::_Items(int32_t index) { return _List.GetObject(index); }

TQueryTable* TQueryTables::Add(const std::string& table, const std::string& alias) {
  return _List.AddSelf(New<TQueryTable>(_Query, table, alias));
}

// A value table is identified by table and alias together, so one table under two aliases has two
// separate lists of values.
TQueryTable* TQueryTables::Get(const std::string& table, const std::string& alias) const {
  for (TQueryTable* t : _List)
    if (SameText(t->Table(), table) && SameText(t->Alias(), alias)) return t;
  return nullptr;
}

// Lets callers assign values field by field without caring which of them is the first for its
// table.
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
  // The where tree and the order, group and having parts are written only when they have entries,
  // which keeps the text of a simple query short.
  p.Prop("__where", &TQuery::WhereObject).Stored(&TQuery::IsWhereStored);
  p.Prop("__order", &TQuery::OrderByObject).Stored(&TQuery::IsOrderByStored);
  p.Prop("__group", &TQuery::GroupByObject).Stored(&TQuery::IsGroupByStored);
  p.Prop("__having", &TQuery::HavingObject).Stored(&TQuery::IsHavingStored);
  // The security flag is part of the text, so reading a text sets it. FromString records that
  // origin with MarkSecurityFromOutside.
  p.Prop("__security", &TQuery::_Security);
}

namespace {
// The storages of a query on a class: the primary one, then the archive storages when asked.
std::vector<TRef<IStorage>> ClassStorages(const TRef<IDataClass>& dataClass, bool withArchives) {
  std::vector<TRef<IStorage>> storages;
  // A missing class gives an empty list and no error, because the constructor that calls this
  // passes the result on before the constructor it delegates to has checked the class.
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
  // Climbs from the class to its base classes and puts each in front, so for C derived from B
  // derived from A the result is A, B, C. InternalJoin, SQLs and ProcessParameters rely on this
  // order.
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass()) chain.insert(chain.begin(), c);
  return chain;
}

[[noreturn]] void NoDataClass(const char* operation) {
  throw EArgumentException(std::string(operation) + " needs a data class");
}
}  // namespace

TQuery::TQuery()
    : _Sql(std::make_unique<TClassDefinitionSQLs>()),
      _Fields(MakeRef<TQuerySelectFields>(this)),
      _Froms(MakeRef<TQueryFroms>(this)),
      _GroupBy(MakeRef<TQueryGroupBy>(this)),
      _OrderBy(MakeRef<TQueryOrderBy>(this)),
      _Having(MakeRef<TQueryWhere>(this, nullptr)),
      _Tables(MakeRef<TQueryTables>(this)) {
  // The root where node is a raw pointer with a count taken by hand, unlike the having root,
  // because TakeQueryOwnership may later give this count up and reverse who holds whom.
  _Where = New<TQueryWhere>(this, nullptr, true);
  TInterfacedObject::AddRef(_Where);
  // The builder starts at the root; OpenBracket and CloseBracket move this pointer through the
  // tree.
  _CurrentWhere = _Where;
}

TQuery::TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages, const std::string& table,
               const std::string& alias, bool security)
    : TQuery() {
  _Session = session;
  _Storages = storages;
  _Security = security;
  // The first entry has an empty join type, which marks it as the table the joins attach to.
  // _HasJoins is not set, so On is refused until a join follows.
  _CurrentFrom = _Froms->Add(table, alias, "");
}

TQuery::TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages,
               const TRef<IDataClass>& dataClass, const std::string& alias, bool security)
    : TQuery() {
  // The null check comes before the first use of the class. It also covers the constructor below,
  // which delegates to this one without a check of its own.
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
  // The result is the entry of the class itself, the last of its hierarchy, and that is where
  // following conditions attach.
  _CurrentFrom = InternalJoin(dataClass, alias, "");
  // Has to run after InternalJoin, because the security and access joins refer to the first entry
  // that it adds.
  ProcessSecurityAndAccess();
}

TQuery::TQuery(const TRef<ISession>& session, const TRef<IDataClass>& dataClass, const std::string& alias,
               bool withArchives, bool security)
    : TQuery(session, ClassStorages(dataClass, withArchives), dataClass, alias, security) {}

TQuery::~TQuery() {
  // Nodes held elsewhere outlive the query: they must not point at it.
  _Having->ForgetQuery(this);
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
  _CurrentFrom = _Froms->Add(table, alias, joinType);
  // Makes the next On call start at the new entry and not append to the conditions of the previous
  // join.
  _CurrentJoinOn = nullptr;
  _HasJoins = true;
  return Self();
}

TRef<IQuery> TQuery::Join(const TRef<IDataClass>& dataClass, const std::string& alias, const std::string& joinType) {
  // Class and kind are checked before anything is stored, so a refused join leaves the query as it
  // was.
  if (!dataClass) NoDataClass("Query.join()");
  CheckDataClass(dataClass);
  _DataClasses.push_back(dataClass);
  _DataClassAliases.push_back(alias);
  // The index the next entry will get. InternalJoin adds the topmost class first, so this is the
  // entry of the joined hierarchy's root table.
  const int32_t first = _Froms->Count();
  _CurrentFrom = InternalJoin(dataClass, alias, joinType);
  _CurrentJoinOn = nullptr;
  _HasJoins = true;
  // Rows of a joined class are restricted like those of the root class, or its rights would be
  // readable through the join.
  if (_Security && dataClass->HasSecurity()) {
    TQueryFrom* top = _Froms->Get(first);
    // The rights table gets an alias of its own for each joined class: a top entry known as
    // "o_Base" gives "o_Base_V_RIGHTS". The root class uses the table under its plain name, so the
    // two do not collide.
    AddSecurityJoin(top, top->AliasOrTable() + "_V_RIGHTS");
  }
  return Self();
}

// Adds a condition to the latest join. The first call after a join takes the predicate list from
// that entry and later calls append to it, until another builder step resets the current list.
TRef<IQuery> TQuery::On(const std::string& left, const std::string& right, const std::string& bind) {
  if (!_HasJoins) throw Exception(kOnOnlyAfterJoin);
  std::string leftTable, leftField, rightTable, rightField;
  TQueryWhere::SplitField(left, leftTable, leftField);
  TQueryWhere::SplitField(right, rightTable, rightField);
  // The tables are checked only when both operands have a prefix. A comparison with a bare name
  // passes unchecked.
  if (!leftTable.empty() && !rightTable.empty()) {
    for (const std::string* side : {&left, &right}) {
      std::string table, field;
      TQueryWhere::SplitField(*side, table, field);
      // Each table named must already be in the from list, so joins have to be added before the
      // conditions that mention them.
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

// The first condition of a node needs no bind word; a further one needs one that is pending. Where
// and the plain OpenBracket call this before they add anything, so a refused call does not change
// the tree.
void TQuery::CheckBind(const char* message) const {
  if (_CurrentWhere->Count() > 0 && _CurrentWhere->NextBind().empty()) throw Exception(message);
}

TRef<IQuery> TQuery::Where(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) {
  CheckBind("Query.where() is missing a bind and/or/andNot/orNot");
  // A where condition ends the run of On calls, so the current predicate list is dropped. The
  // other condition builders do the same.
  _CurrentJoinOn = nullptr;
  _CurrentWhere->AddCondition(field, op, value, flags);
  return Self();
}

// Copies a condition object into where nodes. A nested list becomes a bracket node and is copied
// into it by recursion, so the nesting of the condition is kept.
void TQuery::AddConditions(TQueryWhere* node, ICondition* condition) {
  const int32_t count = condition->Count();
  for (int32_t i = 0; i < count; ++i) {
    TRef<IConditionItem> item = condition->Get(i);
    // Set for each item before its node is made, since NewChild reads the word from here. An item
    // without a bind thus also replaces the word of the item before it.
    node->_NextBind = item->GetBind();
    if (item->IsItemList()) {
      AddConditions(node->AddBracket(), item->GetSubCondition().get());
      continue;
    }
    TConditionValue::Flags flags;
    if (item->GetCaseIns()) flags.Include(TConditionValue::Flag::CaseInsensitive);
    if (item->GetReference()) flags.Include(TConditionValue::Flag::Field);
    TRef<IParameters> params = item->GetParams();
    // The shape of the value follows the number of parameters: none gives Null, one gives the
    // value itself, and three give an array with the bounds 0 to 2.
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
  // The items bring their own bind words, so CheckBind is not asked here. An empty condition adds
  // nothing.
  if (condition) AddConditions(_CurrentWhere, condition.get());
  return Self();
}

TRef<IQuery> TQuery::WhereExists(const TRef<IQuery>& subQuery) {
  _CurrentJoinOn = nullptr;
  // Takes the bind word that is pending on the current node; no missing word is reported here,
  // unlike in Where.
  _CurrentWhere->AddExists(subQuery);
  return Self();
}

TRef<IQuery> TQuery::OpenBracket() {
  CheckBind("Query.openBracket is missing a bind and/or/andNot/orNot");
  // Further conditions go into the new node. It has no children yet, so CheckBind asks no bind
  // word of the first one.
  _CurrentWhere = _CurrentWhere->AddBracket();
  return Self();
}

TRef<IQuery> TQuery::OpenBracket(const std::string& field, TConditionOperator op, const Variant& value,
                                 TConditionValue::Flags flags) {
  // The bracket uses up the check for a bind word on the outer node; the condition is then the
  // first one inside and needs none.
  OpenBracket();
  return Where(field, op, value, flags);
}

TRef<IQuery> TQuery::CloseBracket() {
  // A node without a parent is the root: there is no open bracket to leave.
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

// Sets the word and adds the condition in one step. CheckBind is not needed, as a bind is given by
// the caller.
TRef<IQuery> TQuery::BoundWhere(const char* bind, const std::string& field, TConditionOperator op,
                                const Variant& value, TConditionValue::Flags flags) {
  Bind(bind);
  _CurrentWhere->AddCondition(field, op, value, flags);
  return Self();
}

TRef<IQuery> TQuery::Not(const std::string& field, TConditionOperator op, const Variant& value,
                         TConditionValue::Flags flags) {
  // Later in a list a negation needs to know how it is joined, which "and not" and "or not" say
  // and a bare "not" does not.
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
  // An empty sorting leaves the order as it is. Items of a given one are appended behind the
  // fields already there.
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

// Adds select entries from text. A text carries no class field, so no lookup joins are made and no
// verification runs, unlike in the overload below.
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
    TQuerySelectField* entry = _Fields->Add();
    entry->SetTable(select.FieldSource);
    entry->SetName(select.FieldName);
    entry->SetAlias(select.FieldAlias);
    entry->SetAggregate(select.Function);
    TClassField* field = select.Field;
    // The joins of a lookup are made while its field is added, because the values it shows come
    // from other tables, and their sources must be in the from list when the verification below
    // looks for them.
    if (field && field->IsLookup() && !field->IsSystem())
      EnsureLookupJoins(field, select.FieldSource, select.FieldName, select.FieldAlias);
  }
  if (!_VerifyQuery) return;
  // Runs after all entries and lookup joins are in place. Run earlier, it would report tables that
  // are about to be joined.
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

// The fixed order of a run: mark it as executed, add the select entries, then let the executor
// read. An exception while preparing leaves the query marked.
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
  // Checked here as well as in StartExecution, so that a refused second run does not change the
  // distinct flag of the query.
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
  // Missing parameters give an empty list and the insert still runs. For a data class this adds a
  // row without values to each table of its hierarchy.
  if (values) ParametersToArray(values.get(), records);
  Insert(records);
}

void TQuery::Insert(const std::vector<TParameterRec>& values) {
  StartExecution();
  // The flag true makes each table of the class hierarchy take part. Update passes false, so there
  // just the tables that receive a value do.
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
  // Walks the from list backwards. InternalJoin puts base classes first, so for the entries A, B
  // of a class B derived from A the tables are listed as B, A: the derived row comes before the
  // one it builds on.
  for (int32_t i = _Froms->Count() - 1; i >= 0; --i) {
    TQueryFrom* entry = _Froms->Get(i);
    _Tables->GetOrAdd(entry->Table(), entry->Alias());
  }
  DeleteData();
}

// Prepares the statements class by class from the topmost down. It does not call StartExecution,
// so it neither needs an unused query nor uses one up.
TSQLs TQuery::SQLs() {
  if (_DataClasses.empty()) throw Exception("Query.SQLs can be called only on data class Query");
  for (const TRef<IDataClass>& dataClass : Hierarchy(RootDataClass())) PrepareClassSQLs(dataClass);
  return ReadSQLs();
}

void TQuery::PrepareClassSQLs(const TRef<IDataClass>& dataClass) {
  if (TClassFields* own = dataClass->GetFields()) {
    for (TClassField* field : *own) {
      // Calculated fields take no part in the select list, nor in the value tables below.
      if (field->IsCalculated()) continue;
      const std::string source = field->GetSource();
      // An entry that exists already changes nothing, so SQLs may run again.
      if (_Fields->ByName(source, field->GetName())) continue;
      TQuerySelectField* entry = _Fields->Add();
      entry->SetTable(source);
      entry->SetName(field->GetName());
      if (field->IsLookup() && !field->IsSystem()) EnsureLookupJoins(field, source, field->GetName(), field->GetName());
    }
  }
  // The own fields above fill the select list; the normalized ones fill the value tables, which is
  // why the class is gone through twice.
  TClassFields* normalized = dataClass->GetNormalizedFields();
  if (!normalized) return;
  for (TClassField* field : *normalized) {
    // References, calculated fields and the key get no value entry here.
    if (field->GetIsReference() || field->IsCalculated() || SameText(field->GetName(), KeyField())) continue;
    // Unassigned: the executor binds the column's value itself.
    _Tables->GetOrAdd(field->GetSource(), "")->AddValue(field->GetName(), Variant(), true);
  }
}

void TQuery::ProcessParameters(const std::vector<TParameterRec>& records, bool insert) {
  if (_DataClasses.empty()) {
    if (!_CurrentFrom) throw Exception("Query.values(...) need a table: the query has none to write to");
    TQueryTable* table = _Tables->GetOrAdd(_CurrentFrom->Table(), _CurrentFrom->Alias());
    // Without a data class the names cannot be checked against fields; they go as they are to the
    // table the builder is at.
    for (const TParameterRec& r : records) table->AddValue(r.Name, r.Value, false);
  } else {
    const TRef<IDataClass> root = RootDataClass();
    // Value tables are aliased like the from entries: the query's alias, "_" and the table name.
    const std::string& queryAlias = _DataClassAliases.front();
    // With the query alias "o" the table "Base" is found under "o_Base", the same alias
    // InternalJoin gives its from entry. Without an alias both are empty. Were the two rules to
    // differ, the values would land in a table entry of their own.
    auto tableOf = [&](const std::string& table) {
      return _Tables->GetOrAdd(table, queryAlias.empty() ? std::string() : queryAlias + "_" + table);
    };
    // Every table of the hierarchy receives a row of a new record, values or not.
    if (insert)
      for (const TRef<IDataClass>& dataClass : Hierarchy(root)) tableOf(dataClass->GetName());
    const TParameterRec* key = nullptr;
    for (const TParameterRec& r : records) {
      // Remembers the first record that is the key field. It points into the caller's list, which
      // stays unchanged for the rest of this method.
      if (!key && SameText(r.Name, KeyField())) key = &r;
      // Searches the whole hierarchy, so a value given for a field of a base class is found and
      // goes to the base class's table below.
      TClassField* field = FindClassField(root, r.Name);
      if (!field)
        throw Exception("Invalid parameter! Paramemter " + r.Name + " in Query.values(...) does not exists in data class " +
                        root->GetName() + " passed to Query.update(...)");
      tableOf(field->GetSource())->AddValue(r.Name, r.Value, false);
    }
    // The key is needed in each table, not just in the one its field belongs to, and it goes to
    // the front. With unique set, the entry made in the loop above is moved and not doubled. This
    // runs after the loop, when all tables exist.
    if (key)
      for (int32_t i = 0; i < _Tables->Count(); ++i) _Tables->Get(i)->InsertValue(0, key->Name, key->Value, true);
  }
  if (!_VerifyQuery) return;
  VerifyJoins();
  VerifyWhere();
  VerifySelect();
}

// ---------------------------------------------------------------------------------------------
// TQuery: from entries, security and lookup joins of data classes

void TQuery::CheckDataClass(const TRef<IDataClass>& dataClass) {
  // An empty reference passes: reporting that is left to the callers, which name the operation in
  // their message.
  if (!dataClass || !dataClass->IsMemoryClass()) return;
  throw Exception(dataClass->GetLabel() + " (" + dataClass->GetName() +
                  ") is a memory data class. Query methods do not support memory data classes.");
}

// Adds one from entry per class of the hierarchy, topmost first, and returns the entry of the
// class itself. With the alias "o" and B derived from A these are A as "o_A" and B as "o_B",
// joined by "o_A.ID" and "o_B.ID". Without an alias the table names are used.
TQueryFrom* TQuery::InternalJoin(const TRef<IDataClass>& dataClass, const std::string& alias,
                                 const std::string& joinType) {
  if (!dataClass) NoDataClass("Query.join()");
  CheckDataClass(dataClass);
  const std::string prefix = alias.empty() ? std::string() : alias + "_";
  auto aliasOf = [&](const std::string& table) { return prefix.empty() ? std::string() : prefix + table; };
  TQueryFrom* entry = nullptr;
  std::string base;
  for (const TRef<IDataClass>& c : Hierarchy(dataClass)) {
    const std::string name = c->GetName();
    // Only the topmost table is attached with the caller's join type. The tables below it are
    // inner joined, since an object of the class has a row in each table of its hierarchy.
    if (!entry) {
      entry = InternalJoin(name, aliasOf(name), joinType);
    } else {
      entry = InternalJoin(name, aliasOf(name), "inner join");
      entry->JoinOn(prefix + base + ".ID", prefix + name + ".ID", "");
    }
    base = name;
  }
  return entry;
}

TQueryFrom* TQuery::InternalJoin(const std::string& table, const std::string& alias, const std::string& joinType) {
  return _Froms->Add(table, alias, joinType);
}

// Gives the grantee's ID as a quoted SQL text, with each quote inside doubled: O'N becomes 'O''N'.
// Without a session or grantee the result is an empty quoted text.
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

// With security on, the inner join to the rights of the current grantee removes the rows that have
// no rights entry for it. With security off, the list is joined as left outer, so that no row is
// lost.
void TQuery::AddSecurityJoin(TQueryFrom* first, const std::string& alias) {
  const std::string key = first->AliasOrTable() + ".ID";
  if (_Security) {
    // The name used in the conditions: the alias when there is one, otherwise the table name.
    const std::string rights = alias.empty() ? std::string("V_RIGHTS") : alias;
    TQueryFrom* entry = InternalJoin("V_RIGHTS", alias, "inner join");
    entry->JoinOn(rights + ".ID", key, "");
    entry->JoinOn(rights + ".GRANTEE", QuotedGranteeID(), "and");
    return;
  }
  const std::string acl = alias.empty() ? std::string("SYS$ACL") : alias;
  InternalJoin("SYS$ACL", alias, "left outer join")->JoinOn(acl + ".ID", key, "");
}

void TQuery::ProcessSecurityAndAccess() {
  const TRef<IDataClass> root = RootDataClass();
  // A query without from entries has nothing these joins could attach to.
  if (!root || _Froms->Count() == 0) return;
  // The first entry is the table of the topmost class of the hierarchy, whose ID the joins refer
  // to.
  TQueryFrom* first = _Froms->Get(0);
  if (root->HasSecurity()) AddSecurityJoin(first, "");
  if (root->IsMonitoredUserAccess()) {
    const std::string access = first->Table() + "$A";
    // Left outer, so that rows without an access entry stay in the result. The grantee is compared
    // in the join condition for the same reason: as a where condition it would remove them.
    TQueryFrom* entry = InternalJoin(access, "", "left outer join");
    entry->JoinOn(access + ".ID", first->AliasOrTable() + ".ID", "");
    entry->JoinOn(access + ".ACSUSR", QuotedGranteeID(), "and");
  }
}

namespace {
// The lookup of a field whose looked-up class is resolved; an assertion failure otherwise.
TClassFieldLookupDefinition* ResolvedLookup(TClassField* field) {
  TClassFieldLookupDefinition* lookup = field->GetLookUp();
  // The message tolerates a missing lookup definition too, so the failure names the class when it
  // is known and is still raised when it is not.
  KS_ASSERT(lookup && lookup->GetDataClassObject(),
            "LookUp.DataClass object not initialized. Expecting class " + (lookup ? lookup->GetDataClass() : ""));
  return lookup;
}

std::string AliasPrefix(const std::string& alias) { return alias.empty() ? std::string() : alias + "_"; }
}  // namespace

// Adds the joins that a lookup field needs to show its values: first the table of the looked-up
// key, then the tables of the shown fields, then by recursion those of nested lookups.
// SelectLookup names its sources by the same pattern, so a change here has to be made there as
// well.
void TQuery::EnsureLookupJoins(TClassField* field, const std::string& table, const std::string& name,
                               const std::string& alias) {
  TClassFieldLookupDefinition* lookup = ResolvedLookup(field);
  // A lookup not by reference stores what it shows in the referencing table: nothing to join.
  if (!field->IsLookup() || !lookup->GetByReference()) return;
  IDataClass* lookedUp = lookup->GetDataClassObject();
  TClassFields* normalized = lookedUp->GetNormalizedFields();
  // The key is searched in the normalized fields of the looked-up class; its source tells which
  // table the reference is joined to.
  TClassField* key = normalized ? normalized->ByName(lookup->GetKeyField()) : nullptr;
  if (!key)
    throw Exception("Key field " + lookup->GetKeyField() + " for lookup " + field->GetName() +
                    " does not exist in lookup class " + lookedUp->GetName());
  const std::string keySource = key->GetSource();
  // The alias is made of table, field and key table: the field "Customer" of "Orders" with its key
  // in "Person" gives "Orders_Customer_Person". Two fields that refer to the same class thereby
  // get separate joins.
  const std::string joined = table + "_" + name + "_" + keySource;
  // A mandatory reference has a partner row, so an inner join loses nothing. An optional one may
  // be empty, and the left outer join keeps such rows.
  const std::string joinType = field->GetMust() ? "inner join" : "left outer join";
  // An alias that is already in the list is not joined again, so the same lookup may be asked for
  // repeatedly.
  if (!_Froms->ByAliasOrTable(joined))
    InternalJoin(keySource, joined, joinType)->JoinOn(table + "." + name, joined + "." + key->GetName(), "");
  TClassFields* shown = lookup->GetFields();
  if (!shown) return;
  for (TClassField* item : *shown) {
    // A shown field may live in another table than the key. Its table is then joined to the key's
    // table by ID. When both are the same table the alias equals the one above and nothing is
    // added.
    const std::string itemJoined = table + "_" + name + "_" + item->GetSource();
    if (!_Froms->ByAliasOrTable(itemJoined))
      InternalJoin(item->GetSource(), itemJoined, joinType)->JoinOn(joined + ".ID", itemJoined + ".ID", "");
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

// Lists the shown fields of a lookup for the select list. It makes no joins itself: the sources it
// names are expected to be joined by EnsureLookupJoins, which PrepareSelect calls.
std::vector<TQuerySelect> SelectLookup(TClassField* field, const std::string& table, const std::string& name,
                                       const std::string& alias) {
  TClassFieldLookupDefinition* lookup = ResolvedLookup(field);
  std::vector<TQuerySelect> list;
  TClassFields* shown = lookup->GetFields();
  if (!shown) return list;
  const bool byReference = field->IsLookup() && lookup->GetByReference();
  for (TClassField* item : *shown) {
    const std::string& itemName = item->GetName();
    const std::string itemAlias = AliasPrefix(alias) + itemName;
    if (!byReference) {
      // Shown values of a lookup not by reference are stored in the referencing table.
      list.push_back(Select(item, table, itemName, itemAlias, "", ""));
      continue;
    }
    // Must be spelled as in EnsureLookupJoins; a source that differs would be reported by
    // VerifySelect as not joined.
    const std::string source = table + "_" + name + "_" + item->GetSource();
    list.push_back(Select(item, source, itemName, itemAlias, "", ""));
    if (item->IsLookupByReference()) {
      // A nested lookup continues with the source and alias of this item, so its fields follow
      // directly behind the field they belong to.
      std::vector<TQuerySelect> nested = SelectLookup(item, source, itemName, itemAlias);
      list.insert(list.end(), nested.begin(), nested.end());
    }
  }
  return list;
}

// Appends the fields of a class to the list, those of its base classes first, each followed by the
// values its lookup shows. Calculated fields are left out.
void SelectAll(std::vector<TQuerySelect>& list, const TRef<IDataClass>& dataClass, const std::string& tablePrefix,
               const std::string& aliasPrefix) {
  if (!dataClass) return;
  if (TRef<IDataClass> base = dataClass->GetBaseClass()) SelectAll(list, base, tablePrefix, aliasPrefix);
  TClassFields* own = dataClass->GetFields();
  if (!own) return;
  for (TClassField* field : *own) {
    if (field->IsCalculated()) continue;
    std::string jsName = field->GetJavaScriptName();
    // The prefix is put before a JavaScript name that exists; an empty one stays empty and does
    // not turn into a bare prefix.
    if (!aliasPrefix.empty() && !jsName.empty()) jsName = aliasPrefix + jsName;
    // The prefix has to make the source equal to the from entry's alias: for a query with the
    // alias "o" that is "o_".
    const std::string source = tablePrefix + field->GetSource();
    const std::string alias = aliasPrefix + field->GetName();
    list.push_back(Select(field, source, field->GetName(), alias, jsName, ""));
    if (field->IsLookup() && !field->IsSystem()) {
      std::vector<TQuerySelect> shown = SelectLookup(field, source, field->GetName(), alias);
      list.insert(list.end(), shown.begin(), shown.end());
    }
  }
}

TClassField* FindClassField(const TRef<IDataClass>& dataClass, const std::string& name) {
  // Starts at the class itself and climbs, so a field of a derived class is found before one of
  // the same name in a base class.
  for (TRef<IDataClass> c = dataClass; c; c = c->GetBaseClass())
    if (TClassFields* own = c->GetFields())
      if (TClassField* field = own->ByName(name)) return field;
  return nullptr;
}

// ---- the executors' operations --------------------------------------------------------------

TSQLs TQuery::ReadSQLs() { throw Exception("TQuery.ReadSQLs is not implemented in " + ClassName()); }
// These operations raise here and put ClassName() into the message, which tells the class that was
// asked to execute without supplying the operation.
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
  // Collects a line for each problem and raises once at the end, so the caller sees all of them
  // together. VerifySelect works the same way.
  std::string lines;
  for (int32_t i = 0; i < _Froms->Count(); ++i) {
    TQueryFrom* entry = _Froms->Get(i);
    if (entry->JoinType().empty()) continue;
    TQueryFromJoinOn* predicates = entry->JoinOnList();
    for (int32_t k = 0; k < predicates->Count(); ++k) {
      const std::string right = predicates->Get(k)->Right();
      const size_t dot = right.find('.');
      // Looks up just an operand with exactly one dot, the form "table.field". A bare name or one
      // with more dots is passed over.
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
    // A field without a table prefix cannot be matched to an entry and is left to the executor.
    if (entry->Table().empty() || _Froms->ByAliasOrTable(entry->Table())) continue;
    lines += "Query.select(...) field " + entry->Table() + "." + entry->Name() +
             " is not found in any of joined classes.\r\n";
  }
  if (!lines.empty()) throw Exception(lines);
}

void TQuery::VerifyWhere() {
  std::string names;
  // A lambda cannot name itself, so it gets itself as a parameter to recurse into the brackets.
  // The walk covers the where tree of this query; conditions inside exists sub-queries are not
  // entered.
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

namespace {

// ---- the checks of a query read from outside --------------------------------------------------
// Everything in such a query is data, never SQL: names must be names, words must be the words the
// model builds, and SQL texts are refused. The server resolves names against its registry later;
// this is the first gate.

// At most this many bytes of a refused token are quoted in the error.
constexpr size_t kShownTokenBytes = 64;

std::string Shown(const std::string& token) {
  if (token.size() <= kShownTokenBytes) return token;
  // Backs up from byte 64 while it stands on a continuation byte of UTF-8. If a two-byte character
  // begins at 63, the cut moves there and the character is dropped as a whole.
  size_t cut = kShownTokenBytes;
  while (cut > 0 && (static_cast<unsigned char>(token[cut]) & 0xC0) == 0x80) --cut;  // whole characters
  return token.substr(0, cut) + "...";
}

[[noreturn]] void Refuse(const std::string& what, const std::string& token, const std::string& why) {
  throw EMalformedInput("Query text refused: " + what + " \"" + Shown(token) + "\" " + why);
}

}  // namespace

bool IsQueryNameChar(char c) noexcept {
  // The ranges are spelled out so that the result does not depend on the locale, as that of
  // std::isalnum would.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

bool IsQueryName(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text)
    if (!IsQueryNameChar(c)) return false;
  return true;
}

// Checks part by part between the dots, and each must be a name. "a.b" passes; "a..b", ".a" and
// "a." fail, because one part is empty.
bool IsQueryDottedName(std::string_view text) noexcept {
  size_t start = 0;
  for (;;) {
    const size_t dot = text.find('.', start);
    if (!IsQueryName(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
      return false;
    if (dot == std::string_view::npos) return true;
    // After a dot at the very end this equals the length, where substr still gives an empty part,
    // and the next round refuses it.
    start = dot + 1;
  }
}

// Accepts one complete quoted text and nothing beyond it. The two quotes alone are accepted as the
// empty text.
bool IsQueryTextLiteral(std::string_view text) noexcept {
  if (text.size() < 2 || text.front() != '\'' || text.back() != '\'') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // Control characters are refused, and so is the backslash, which some SQL dialects read as an
    // escape that would change where the text ends.
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
    if (c != '\'') continue;
    // A quote inside counts only as a doubled pair that lies before the closing quote. In 'a''b'
    // the pair is at 2 and 3 and passes. In 'a'' the quote at 2 would need the closing one as its
    // partner, so the text is refused.
    if (i + 2 >= text.size() || text[i + 1] != '\'') return false;
    ++i;
  }
  return true;
}

namespace {

// The first argument names the place for the error text. Parts that a query may lack, such as a
// table prefix or an alias, are passed with mayBeEmpty.
void CheckName(const std::string& what, const std::string& text, bool mayBeEmpty) {
  if (mayBeEmpty && text.empty()) return;
  if (!IsQueryName(text)) Refuse(what, text, "is not a name of letters, digits, \"_\" and \"$\"");
}

void CheckDottedName(const std::string& what, const std::string& text) {
  if (!IsQueryDottedName(text)) Refuse(what, text, "is not a name of letters, digits, \"_\" and \"$\" joined by \".\"");
}

void CheckWord(const std::string& what, const std::string& text, std::initializer_list<const char*> words,
               const char* listed) {
  // Words compare without regard to case. An empty string in the list means that the word may be
  // missing, which the error text does not mention.
  for (const char* word : words)
    if (SameText(text, word)) return;
  Refuse(what, text, std::string("is none of ") + listed);
}

void CheckBind(const std::string& text) {
  CheckWord("the bind word", text, {"", "and", "and not", "or", "or not", "not"},
            "\"and\", \"and not\", \"or\", \"or not\" and \"not\"");
}

// Declared ahead because the checks of nodes and queries call each other: a node may hold a
// sub-query, which has nodes of its own.
void CheckOutsideQuery(TQuery* query);

void CheckOutsideNode(TQueryWhere* node) {
  CheckBind(node->Bind());
  CheckName("the condition table", node->Table(), true);
  CheckName("the condition field", node->Field(), true);
  // When the value stands for a field name it is used as a name, so it has to pass the same test
  // as one. A value that is no single text is refused as well.
  if (node->IsValueFieldName()) {
    const Variant value = node->Value();
    const bool text = !value.IsArray() && value.IsString();
    const std::string name = text ? value.RawString() : std::string();
    if (!text || !IsQueryDottedName(name)) Refuse("the field-name value", name, "is not a field name");
  }
  // A sub-query goes through the full set of checks, with its own tables, joins and SQL texts.
  if (TQuery* sub = node->ExistsQuery()) CheckOutsideQuery(sub);
  for (int32_t i = 0; i < node->Count(); ++i) CheckOutsideNode(node->Child(i));
}

void CheckOutsideQuery(TQuery* query) {
  TClassDefinitionSQLs* sql = query->Sql();
  std::string text = sql->GetSelect();
  // Picks the first text it meets, in the order select, insert, update, delete, so the error can
  // quote something.
  for (const auto* list : {&sql->GetInsert(), &sql->GetUpdate(), &sql->GetDelete()})
    if (text.empty() && !list->empty()) text = list->front();
  // The lists are tested by size too: one that holds just an empty string leaves the text empty
  // but is still refused.
  if (!text.empty() || !sql->GetInsert().empty() || !sql->GetUpdate().empty() || !sql->GetDelete().empty())
    Refuse("the SQL text", text, "is not accepted: a query read from outside carries no SQL texts");

  TQuerySelectFields* fields = query->FieldsObject();
  for (int32_t i = 0; i < fields->Count(); ++i) {
    TQuerySelectField* f = fields->Get(i);
    CheckName("the select table", f->Table(), true);
    // "*" is no name but a legal select field, so it is let through before the name test.
    if (f->Name() != "*") CheckName("the select field", f->Name(), false);
    CheckName("the select alias", f->Alias(), true);
    CheckWord("the aggregate", f->Aggregate(), {"", "count", "max", "min", "avg", "sum"},
              "\"COUNT\", \"MAX\", \"MIN\", \"AVG\" and \"SUM\"");
  }
  TQueryFroms* froms = query->FromsObject();
  for (int32_t i = 0; i < froms->Count(); ++i) {
    TQueryFrom* from = froms->Get(i);
    CheckName("the table", from->Table(), false);
    CheckName("the table alias", from->Alias(), true);
    CheckWord("the join type", from->JoinType(), {"", "inner join", "left outer join", "right outer join", "full join"},
              "\"inner join\", \"left outer join\", \"right outer join\" and \"full join\"");
    TQueryFromJoinOn* predicates = from->JoinOnList();
    for (int32_t k = 0; k < predicates->Count(); ++k) {
      TRef<IQueryFromJoinOnPredicateReader> predicate = predicates->Get(k);
      CheckBind(predicate->Bind());
      // An operand is either a field name or a quoted text such as the grantee ID that
      // AddSecurityJoin builds; other expressions are refused.
      for (const std::string& side : {predicate->Left(), predicate->Right()})
        if (!IsQueryDottedName(side) && !IsQueryTextLiteral(side))
          Refuse("the join operand", side, "is neither a field name nor a quoted text");
    }
  }
  TQueryTables* tables = query->TablesObject();
  for (int32_t i = 0; i < tables->Count(); ++i) {
    TQueryTable* table = tables->Get(i);
    CheckName("the value table", table->Table(), false);
    CheckName("the value table alias", table->Alias(), true);
    TQueryValues* values = table->ValuesObject();
    for (int32_t k = 0; k < values->Count(); ++k) CheckName("the value column", values->Get(k)->Name(), false);
  }
  // Both condition trees are checked from their roots, including the roots' own values, since
  // those can be set by the text too.
  CheckOutsideNode(query->WhereObject());
  CheckOutsideNode(query->HavingObject());
  TRef<IQueryOrderByReader> order = query->OrderBy();
  for (int32_t i = 0; i < order->Count(); ++i) {
    TRef<IQueryOrderByFieldReader> entry = order->ByIndex(i);
    CheckDottedName("the order field", entry->Field());
    CheckWord("the sort order", entry->Sort(), {"", "asc", "desc", "none"}, "\"asc\", \"desc\" and \"none\"");
  }
  TRef<IQueryGroupByReader> group = query->GroupBy();
  for (int32_t i = 0; i < group->Count(); ++i) CheckDottedName("the group field", group->ByIndex(i)->Field());
}

// Raises when a query is among the exists sub-queries below itself: its text would never end.
void CheckExistsCycles(TQuery* query, std::vector<TQuery*>& path) {
  for (TQuery* q : path)
    if (q == query)
      throw Exception("Query.toString: an exists sub-query holds the query itself or a query that encloses it");
  path.push_back(query);
  auto walk = [&](auto& self, TQueryWhere* node) -> void {
    if (TQuery* sub = node->ExistsQuery()) CheckExistsCycles(sub, path);
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->Child(i));
  };
  walk(walk, query->WhereObject());
  walk(walk, query->HavingObject());
  // Taken off again on the way back, so one sub-query used in two separate conditions is not
  // mistaken for a cycle.
  path.pop_back();
}

}  // namespace

void TQuery::FromString(const std::string& text, const std::vector<TRef<IStorage>>& storages) {
  // Read and checked apart first, so that refused text leaves this query as it was.
  TRef<TQuery> read = MakeRef<TQuery>();
  // The same text is read twice, first into a temporary query. A syntax error or a failed check
  // raises at this stage, before anything here is reset.
  StringToObject(text, read.get(), kSimpleListReadOptions);
  CheckOutsideQuery(read.get());
  ResetContent();
  StringToObject(text, this, kSimpleListReadOptions);
  // Runs after the reading, because the sub-queries it marks exist only then.
  MarkSecurityFromOutside();
  _Storages = storages;
}

std::string TQuery::ToString() {
  std::vector<TQuery*> path;
  // Has to come before the writing, which follows the sub-queries and would not end on a cycle.
  CheckExistsCycles(this, path);
  return ObjectToString(this, kSimpleListWriteOptions);
}

std::string TQuery::_MapProperty(const std::string& name, bool writing) { return MapQueryProperty(name, writing); }

// Empties what the text form can bring in, so that a second read does not add to the first. The
// executed mark and the data classes stay, so a query that has run does not become runnable again
// by reading a new text.
void TQuery::ResetContent() {
  for (TQueryWhere* root : {_Where, _Having.get()}) {
    // Nodes held elsewhere survive the clearing below, so their pointers to this query are cut
    // first, while the lists still lead to them.
    for (TQueryWhere* child : *root->_List) child->ForgetQuery(this);
    root->Clear();
  }
  // The having root is written as an object: its own values are part of the text.
  TQueryWhere* having = _Having.get();
  having->_Bind.clear();
  having->_Table.clear();
  having->_Field.clear();
  having->_Value = Variant();
  having->_ValueFlags = {};
  having->_NextBind.clear();
  having->_Condition = coEqual;
  if (having->_ExistsOwner && having->_Exists) ReleaseAndNil(having->_Exists);
  // Also covers a sub-query that was held without a count, which the release above leaves alone.
  having->_Exists = nullptr;
  having->_ExistsOwner = false;
  _Fields->Clear();
  _Froms->Clear();
  _Tables->Clear();
  _GroupBy->Clear();
  _OrderBy->Clear();
  _Sql->Clear();
  _Distinct = false;
  _Limit = 0;
  _Offset = 0;
  // The builder goes back to the root, as after construction. Its earlier bracket and join belong
  // to content that is gone.
  _CurrentWhere = _Where;
  _CurrentFrom = nullptr;
  _CurrentJoinOn = nullptr;
}

void TQuery::MarkSecurityFromOutside() {
  _SecurityFromOutside = true;
  auto walk = [](auto& self, TQueryWhere* node) -> void {
    // Follows each exists sub-query, which marks its own where and having trees in turn, so the
    // mark reaches all depths.
    if (TQuery* sub = node->ExistsQuery()) sub->MarkSecurityFromOutside();
    for (int32_t i = 0; i < node->Count(); ++i) self(self, node->Child(i));
  };
  walk(walk, _Where);
  walk(walk, _Having.get());
}

TRef<IQueryParameters> TQuery::Parameters() {
  // Created at the first request, so a query without parameters carries no list. Later calls
  // return the same object.
  if (!_Parameters) _Parameters = MakeRef<TQueryParameters>();
  return TRef<IQueryParameters>(_Parameters.get());
}

TClassDefinitionSQLs* TQuery::Sql() { return _Sql.get(); }

TRef<IQuerySelectFieldsReader> TQuery::Fields() { return TRef<IQuerySelectFieldsReader>(_Fields.get()); }
TRef<IQueryTablesReader> TQuery::Tables() { return TRef<IQueryTablesReader>(_Tables.get()); }
TRef<IQueryFromsReader> TQuery::From() { return TRef<IQueryFromsReader>(_Froms.get()); }
TRef<IWhereReader> TQuery::Where() { return TRef<IWhereReader>(_Where); }
TRef<IWhereReader> TQuery::Having() { return TRef<IWhereReader>(_Having.get()); }
TRef<IQueryGroupByReader> TQuery::GroupBy() { return TRef<IQueryGroupByReader>(_GroupBy.get()); }
TRef<IQueryOrderByReader> TQuery::OrderBy() { return TRef<IQueryOrderByReader>(_OrderBy.get()); }

// These four answers decide whether the part is written to the text at all; an empty part leaves
// out its key.
bool TQuery::IsWhereStored() const { return _Where && _Where->Count() > 0; }
bool TQuery::IsHavingStored() const { return _Having->Count() > 0; }
bool TQuery::IsGroupByStored() const { return _GroupBy->Count() > 0; }
bool TQuery::IsOrderByStored() const { return _OrderBy->Count() > 0; }

}  // namespace kestrova
