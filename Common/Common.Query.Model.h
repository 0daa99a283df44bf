// Common.Query.Model.h - the query object model: TQuery is the root of a tree of small counted
// objects: the select list, the from list of the main table and its joins with their predicates,
// the where and having trees of condition, bracket and exists nodes, the group and order lists,
// limit and offset, the value tables of insert, update and delete, and the named query parameters
// that where nodes follow. Parents hold one count on each child; children point back to their
// parents uncounted. TQuery executes nothing: its seven execution operations are virtual and
// raise here; the client's and the server's transactions derive the query classes that run it.
// Its derivations from data classes are implemented in Common.Query.DataClasses, its text form in
// Common.Query.Text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Classes.Containers.h"
#include "Common.Classes.Objects.h"
#include "Common.Export.h"
#include "Common.Interfaces.Data.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Query.h"
#include "Common.Interfaces.Sessions.h"
#include "Common.Rtl.Variant.h"
#include "Common.Serialization.Properties.h"
#include "Common.Serialization.h"
#include "Common.Types.h"

namespace kestrova {

class TQuery;
class TQueryWhere;
class TQueryFrom;
class TQueryFromJoinOn;
class TQuerySelectFields;
class TQueryGroupBy;
class TQueryOrderBy;
class TQueryTables;
class TQueryValues;

//! The value names of the condition-value flags ("CaseInsensitive", "Field"), as the text form writes them.
KS_COMMON_API const TEnumTypeInfo& KsEnumTypeInfo(TConditionValue::Flag*);

//! The value a condition node stores for op: the period [low, high) of a period operator (for
//! coLastNDays and coNextNDays over the day count that value gives), the one bound of a bound
//! operator, else value itself.
KS_COMMON_API Variant QueryConditionValue(TConditionOperator op, const Variant& value);

// ---- parameters -----------------------------------------------------------------------------

//! A named value that where nodes follow: they take its value and operator when they change.
class KS_COMMON_API TQueryParameter : public Tv8Object, public IQueryParameter {
public:
  //! A parameter; dataClass, field and values are carried for the script side.
  TQueryParameter(const std::string& name, TConditionOperator op, const Variant& value,
                  const TRef<IDataClass>& dataClass = nullptr, TClassField* field = nullptr,
                  const Variant& values = Variant());
  ~TQueryParameter() override;

  std::string Name() override { return _Name; }
  TRef<IDataClass> DataClass() override { return _DataClass; }
  TClassField* Field() override { return _Field; }
  TConditionOperator Operator() override { return _Operator; }
  Variant Value() override { return _Value; }
  Variant* PValue() override { return &_Value; }
  Variant Values() override { return _Values; }
  //! Subscribes handler under key (a key already subscribed raises); an empty handler removes the
  //! key's subscription.
  void OnChange(const void* key, const TQueryParameterChange& handler) override;

  void Name(const std::string& name) { _Name = name; }
  void DataClass(const TRef<IDataClass>& dataClass) { _DataClass = dataClass; }
  void Field(TClassField* field) { _Field = field; }
  //! Stores the value, then tells every subscriber (change kind 2).
  void Value(const Variant& value);
  //! Stores a different operator, then tells every subscriber (change kind 3).
  void Operator(TConditionOperator op);
  //! The number of subscriptions.
  int32_t SubscriberCount() const;

private:
  using TSubscriptions = TDictionary<const void*, TQueryParameterChange>;
  void Notify(int32_t kind);

  std::string _Name;
  Variant _Value;
  Variant _Values;
  TRef<IDataClass> _DataClass;
  TClassField* _Field;
  TConditionOperator _Operator;
  std::unique_ptr<TSubscriptions> _OnChange;
};

//! The named parameters of a query.
class KS_COMMON_API TQueryParameters : public Tv8Object, public IQueryParameters {
public:
  TQueryParameters() = default;
  ~TQueryParameters() override;

  //! Appends the parameter object behind the interface (it must be a TQueryParameter).
  void Add(const TRef<IQueryParameter>& parameter) override;
  TRef<IQueryParameter> AddSelf(const TRef<IQueryParameter>& parameter) override;
  int32_t Count() override { return _List.GetCount(); }
  TRef<IQueryParameter> ByIndex(int32_t index) override;
  TRef<IQueryParameter> ByName(const std::string& name) override;

private:
  TInterfacedObjectList<TQueryParameter> _List;
};

// ---- where and having trees -----------------------------------------------------------------

//! One node of a where or having tree: a condition (table, field, operator, value), a bracket (its
//! children) or an exists test (a sub-query).
//! The text form writes a root where node as the bare array of its children, every other node as
//! an object with its children under "items".
class KS_COMMON_API TQueryWhere : public Tv8Object,
                                  public IListSerialization,
                                  public ISerialization,
                                  public IQueryWhere,
                                  public IWhereReader {
  KS_PUBLISHED(TQueryWhere, Tv8Object)
  //! A node of query under parent (nil for a root).
  TQueryWhere(TQuery* query, TQueryWhere* parent, bool isRootWhere = false);
  ~TQueryWhere() override;

  // IListSerialization: the children.
  //! Appends a new empty child of this node's query and returns it.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  //! Removes every child; the query's current where node becomes its root.
  void Clear() override;
  //! True for the root where node of a query only.
  bool _IsSimpleList() override { return _isRootWhere; }
  // ISerialization: keys are the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;

  // IQueryWhere
  TRef<IQueryWhere> Not() override { return SetNextBind("not"); }
  TRef<IQueryWhere> And() override { return SetNextBind("and"); }
  TRef<IQueryWhere> AndNot() override { return SetNextBind("and not"); }
  TRef<IQueryWhere> Or() override { return SetNextBind("or"); }
  TRef<IQueryWhere> OrNot() override { return SetNextBind("or not"); }
  //! Appends a bracket node and returns it.
  TRef<IQueryWhere> OpenBracket() override { return TRef<IQueryWhere>(AddBracket()); }
  //! The parent; raises "To Query.closeBracket in QueryWhere, you must call openBracket first" at a root.
  TRef<IQueryWhere> CloseBracket() override;
  //! Appends a condition; a query-parameter value is followed, a relative-date operator stores its
  //! period. Returns this node.
  TRef<IQueryWhere> Where(const std::string& field, TConditionOperator op, const Variant& value,
                          TConditionValue::Flags flags) override;
  //! Appends an exists node on the sub-query; returns this node.
  TRef<IQueryWhere> WhereExists(const TRef<IQuery>& subQuery) override;
  //! Appends a condition whose value is kept as it is; returns this node.
  TRef<IQueryWhere> Having(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) override;

  // IWhereReader
  std::string Table() override { return _Table; }
  std::string Field() override { return _Field; }
  TConditionOperator Condition() override { return _Condition; }
  Variant Value() override { return _Value; }
  Variant* PValue() override { return &_Value; }
  std::string Bind() override { return _Bind; }
  bool IsValueCaseInsensitive() override { return _ValueFlags.Contains(TConditionValue::Flag::CaseInsensitive); }
  bool IsValueFieldName() override { return _ValueFlags.Contains(TConditionValue::Flag::Field); }
  bool IsSubWhere() override { return _Parent != nullptr; }
  int32_t Count() override { return _List->GetCount(); }
  TRef<IWhereReader> ByIndex(int32_t index) override { return TRef<IWhereReader>(_List->GetObject(index)); }
  //! The sub-query of an exists node, or nil.
  TRef<IQueryReader> Exists() override;

  //! Splits at the first ".": table before, field after; without a dot table is empty.
  static void SplitField(const std::string& text, std::string& table, std::string& field);
  //! The query the node belongs to (nil once that query is gone).
  TQuery* Query() const noexcept { return _Query; }
  //! Makes the root where node hold its query: the node takes a count on the query and gives up
  //! the query's count on itself, so the query lives as long as the node. The caller holds a
  //! reference to the node.
  void TakeQueryOwnership();
  //! True for an exists node.
  bool GetHasExists() const noexcept { return _Exists != nullptr; }
  //! With true, gives the node a new empty sub-query of the node's query with its security flag.
  void SetHasExists(bool flag);
  //! True when the operator is not coEqual.
  bool IsConditionStored() const noexcept { return _Condition != coEqual; }

  //! Appends a condition and returns it (the builders' own form of Where).
  TQueryWhere* AddCondition(const std::string& field, TConditionOperator op, const Variant& value,
                            TConditionValue::Flags flags);
  //! Appends a bracket node and returns it.
  TQueryWhere* AddBracket();
  //! Appends an exists node on subQuery and returns it.
  TQueryWhere* AddExists(const TRef<IQuery>& subQuery);
  //! Sets the bind word the next child takes; returns this node.
  TRef<IQueryWhere> SetNextBind(const char* bind);
  //! The enclosing node, or nil.
  TQueryWhere* Parent() const noexcept { return _Parent; }
  //! The child node at index (0 .. Count-1).
  TQueryWhere* Child(int32_t index) const { return _List->GetObject(index); }
  //! The sub-query of an exists node, or nil.
  TQuery* ExistsQuery() const noexcept { return _Exists; }
  //! True when the node holds a count on its sub-query.
  bool IsExistsOwner() const noexcept { return _ExistsOwner; }
  //! The parameter the value follows, or nil.
  TQueryParameter* QueryParameter() const noexcept { return _QueryParameter.get(); }
  //! The bind word the next child takes.
  const std::string& NextBind() const noexcept { return _NextBind; }
  TConditionValue::Flags ValueFlags() const noexcept { return _ValueFlags; }
  bool IsRootWhere() const noexcept { return _isRootWhere; }

private:
  friend class TQuery;
  TQueryWhere* NewChild();
  void FollowParameter(TQueryParameter* parameter);
  void ParameterChanged(int32_t kind);
  // The query is going: no node of its trees may point at it any more.
  void ForgetQuery(TQuery* query);

  TQuery* _Query;
  bool _QueryOwner = false;
  TQueryWhere* _Parent;
  // Behind a pointer: the list's element type is this class, complete only after its body.
  std::unique_ptr<TInterfacedObjectList<TQueryWhere>> _List;
  TQuery* _Exists = nullptr;
  bool _ExistsOwner = false;
  std::string _Table;
  std::string _Field;
  Variant _Value;
  TConditionValue::Flags _ValueFlags;
  std::string _NextBind;
  std::string _Bind;
  TConditionOperator _Condition = coEqual;
  TRef<TQueryParameter> _QueryParameter;
  bool _isRootWhere;
};

// ---- from list and joins --------------------------------------------------------------------

//! One join predicate: left equals right, joined to the previous one by its bind word.
class KS_COMMON_API TQueryFromJoinOnPredicate : public TInterfacedObject,
                                                public ISerialization,
                                                public IQueryFromJoinOnPredicate,
                                                public IQueryFromJoinOnPredicateReader {
  KS_PUBLISHED(TQueryFromJoinOnPredicate, TInterfacedObject)
  TQueryFromJoinOnPredicate(TQueryFromJoinOn* owner, std::string bind, std::string left, std::string right);
  ~TQueryFromJoinOnPredicate() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;

  //! Empty for the first predicate, else "and", "and not", "or", "or not" or "not".
  std::string Bind() override { return _Bind; }
  std::string Left() override { return _Left; }
  std::string Right() override { return _Right; }

private:
  TQueryFromJoinOn* _JoinOn;
  std::string _Bind;
  std::string _Left;
  std::string _Right;
};

//! The predicates of one join.
class KS_COMMON_API TQueryFromJoinOn : public TInterfacedObject,
                                       public IListSerialization,
                                       public IQueryFromJoinOn,
                                       public IQueryFromJoinOnReader {
public:
  explicit TQueryFromJoinOn(TQueryFrom* owner) noexcept : _Query(owner) {}
  ~TQueryFromJoinOn() override;

  // IListSerialization: the predicates, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  void Clear() override { _JoinOn.Clear(); }
  bool _IsSimpleList() override { return true; }

  //! Appends a predicate; returns this list.
  TRef<IQueryFromJoinOn> On(const std::string& left, const std::string& right, const std::string& bind) override;
  TRef<IQueryFromJoinOn> Not(const std::string& left, const std::string& right) override;
  TRef<IQueryFromJoinOn> And(const std::string& left, const std::string& right) override;
  TRef<IQueryFromJoinOn> AndNot(const std::string& left, const std::string& right) override;
  TRef<IQueryFromJoinOn> Or(const std::string& left, const std::string& right) override;
  TRef<IQueryFromJoinOn> OrNot(const std::string& left, const std::string& right) override;

  int32_t Count() override { return _JoinOn.GetCount(); }
  TRef<IQueryFromJoinOnPredicateReader> Get(int32_t index) override;

  //! Appends a predicate and returns it.
  TQueryFromJoinOnPredicate* Append(const std::string& bind, const std::string& left, const std::string& right);
  //! The from entry the predicates belong to.
  TQueryFrom* From() const noexcept { return _Query; }

private:
  TQueryFrom* _Query;
  TInterfacedObjectList<TQueryFromJoinOnPredicate> _JoinOn;
};

//! One from entry: the main table (no join type) or a join.
class KS_COMMON_API TQueryFrom : public Tv8Object, public ISerialization, public IQueryFrom, public IQueryFromReader {
  KS_PUBLISHED(TQueryFrom, Tv8Object)
  TQueryFrom(TQuery* query, std::string table, std::string alias, std::string joinType);
  ~TQueryFrom() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;

  std::string Table() override { return _Table; }
  std::string Alias() override { return _Alias; }
  //! The join predicates; nil for the main table.
  TRef<IQueryFromJoinOnReader> Join() override;
  //! Empty for the main table, else the join text as given ("inner join", "left outer join" ...).
  std::string JoinType() override { return _JoinType; }

  //! The alias, or the table when the alias is empty.
  std::string AliasOrTable() const { return _Alias.empty() ? _Table : _Alias; }
  //! Appends a predicate and returns the predicate list; raises "Query.on() can be called only
  //! after join(...)" on the main table.
  TQueryFromJoinOn* JoinOn(const std::string& left, const std::string& right, const std::string& bind);
  //! The predicate list (the main table's stays empty).
  TQueryFromJoinOn* JoinOnList() const noexcept { return _JoinOn.get(); }

private:
  TQuery* _Query;
  std::string _Table;
  std::string _Alias;
  TRef<TQueryFromJoinOn> _JoinOn;
  std::string _JoinType;
};

//! The from list: entry 0 is the main table, later entries are joins.
class KS_COMMON_API TQueryFroms : public TInterfacedObject,
                                  public IListSerialization,
                                  public IQueryFroms,
                                  public IQueryFromsReader {
public:
  explicit TQueryFroms(TQuery* query) noexcept : _Query(query) {}
  ~TQueryFroms() override;

  // IListSerialization: the entries, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  //! Removes every entry; the query has no current join any more.
  void Clear() override;
  bool _IsSimpleList() override { return true; }

  int32_t Count() override { return _List.GetCount(); }
  TRef<IQueryFromReader> ByIndex(int32_t index) override { return TRef<IQueryFromReader>(_List.GetObject(index)); }

  //! Appends an entry and returns it.
  TQueryFrom* Add(const std::string& table, const std::string& alias, const std::string& joinType);
  //! The entry at index (0 .. Count-1).
  TQueryFrom* Get(int32_t index) const { return _List.GetObject(index); }
  //! The first entry whose table equals text (letter case ignored), or nil.
  TQueryFrom* ByTable(const std::string& text) const;
  //! The first entry whose alias equals text, or nil.
  TQueryFrom* ByAlias(const std::string& text) const;
  //! The first entry whose alias, or table when it has none, equals text, or nil.
  TQueryFrom* ByAliasOrTable(const std::string& text) const;
  //! Exchanges two entries.
  void Swap(int32_t i, int32_t j) { _List.Exchange(i, j); }

private:
  friend class TQuery;
  TQuery* _Query;
  TInterfacedObjectList<TQueryFrom> _List;
};

// ---- select, group and order lists ----------------------------------------------------------

//! One select entry.
class KS_COMMON_API TQuerySelectField : public TInterfacedObject,
                                        public ISerialization,
                                        public IQuerySelectField,
                                        public IQuerySelectFieldReader {
  KS_PUBLISHED(TQuerySelectField, TInterfacedObject)
  explicit TQuerySelectField(TQuerySelectFields* parent) noexcept : _Parent(parent) {}
  ~TQuerySelectField() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;
  //! The text form writes the alias only when it is set and differs from the name.
  bool IsAliasStored() const;

  std::string Table() override { return _Table; }
  std::string Name() override { return _Name; }
  std::string Alias() override { return _Alias; }
  std::string Aggregate() override { return _Aggregate; }

  //! Splits "table.name as alias": table before the first "." that precedes " as " (found in any
  //! letter case), the name up to " as ", the alias after it; the parts are trimmed.
  static void SplitField(const std::string& text, std::string& table, std::string& name, std::string& alias);

  void SetTable(const std::string& table) { _Table = table; }
  void SetName(const std::string& name) { _Name = name; }
  void SetAlias(const std::string& alias) { _Alias = alias; }
  void SetAggregate(const std::string& aggregate) { _Aggregate = aggregate; }

private:
  TQuerySelectFields* _Parent;
  std::string _Table;
  std::string _Name;
  std::string _Alias;
  std::string _Aggregate;
};

//! The select list.
class KS_COMMON_API TQuerySelectFields : public Tv8Object,
                                         public IListSerialization,
                                         public IQuerySelectFields,
                                         public IQuerySelectFieldsReader {
public:
  explicit TQuerySelectFields(TQuery* query) noexcept : _Query(query) {}
  ~TQuerySelectFields() override;

  // IListSerialization: the entries, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  void Clear() override { _List.Clear(); }
  bool _IsSimpleList() override { return true; }

  int32_t Count() override { return _List.GetCount(); }
  TRef<IQuerySelectFieldReader> ByIndex(int32_t index) override;

  //! Appends an empty entry and returns it.
  TQuerySelectField* Add();
  //! The entry at index (0 .. Count-1).
  TQuerySelectField* Get(int32_t index) const { return _List.GetObject(index); }
  //! The first entry whose table and name both equal (letter case ignored), or nil.
  TQuerySelectField* ByName(const std::string& table, const std::string& name) const;
  //! The first entry whose alias equals alias (letter case ignored), or nil.
  TQuerySelectField* ByAlias(const std::string& alias) const;

private:
  TQuery* _Query;
  TInterfacedObjectList<TQuerySelectField> _List;
};

//! One group entry.
class KS_COMMON_API TQueryGroupByField : public TInterfacedObject,
                                         public ISerialization,
                                         public IQueryGroupByField,
                                         public IQueryGroupByFieldReader {
  KS_PUBLISHED(TQueryGroupByField, TInterfacedObject)
  TQueryGroupByField(TQueryGroupBy* owner, std::string field) : _GroupBy(owner), _Field(std::move(field)) {}
  ~TQueryGroupByField() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;
  std::string Field() override { return _Field; }

private:
  TQueryGroupBy* _GroupBy;
  std::string _Field;
};

//! The group list.
class KS_COMMON_API TQueryGroupBy : public Tv8Object,
                                    public IListSerialization,
                                    public IQueryGroupBy,
                                    public IQueryGroupByReader {
public:
  explicit TQueryGroupBy(TQuery* query) noexcept : _Query(query) {}
  ~TQueryGroupBy() override;

  // IListSerialization: the entries, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  void Clear() override { _List.Clear(); }
  bool _IsSimpleList() override { return true; }

  int32_t Count() override { return _List.GetCount(); }
  TRef<IQueryGroupByFieldReader> ByIndex(int32_t index) override;
  //! Appends an entry; returns the owning query (nil once it is gone).
  TRef<IQuery> GroupBy(const std::string& field);

private:
  friend class TQuery;
  TQuery* _Query;
  TInterfacedObjectList<TQueryGroupByField> _List;
};

//! One order entry.
class KS_COMMON_API TQueryOrderByField : public TInterfacedObject,
                                         public ISerialization,
                                         public IQueryOrderByField,
                                         public IQueryOrderByFieldReader {
  KS_PUBLISHED(TQueryOrderByField, TInterfacedObject)
  TQueryOrderByField(TQueryOrderBy* owner, std::string field, std::string sort)
      : _OrderBy(owner), _Field(std::move(field)), _Sort(std::move(sort)) {}
  ~TQueryOrderByField() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;
  std::string Field() override { return _Field; }
  std::string Sort() override { return _Sort; }

private:
  TQueryOrderBy* _OrderBy;
  std::string _Field;
  std::string _Sort;
};

//! The order list.
class KS_COMMON_API TQueryOrderBy : public Tv8Object,
                                    public IListSerialization,
                                    public IQueryOrderBy,
                                    public IQueryOrderByReader {
public:
  explicit TQueryOrderBy(TQuery* query) noexcept : _Query(query) {}
  ~TQueryOrderBy() override;

  // IListSerialization: the entries, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  void Clear() override { _List.Clear(); }
  bool _IsSimpleList() override { return true; }

  int32_t Count() override { return _List.GetCount(); }
  TRef<IQueryOrderByFieldReader> ByIndex(int32_t index) override;
  //! Appends an entry (the sort text as given); returns the owning query (nil once it is gone).
  TRef<IQuery> OrderBy(const std::string& field, const std::string& sort);

private:
  friend class TQuery;
  TQuery* _Query;
  TInterfacedObjectList<TQueryOrderByField> _List;
};

// ---- value tables ---------------------------------------------------------------------------

//! One column value of a value table; an unassigned value names a column the executor binds.
class KS_COMMON_API TQueryValue : public TInterfacedObject,
                                  public ISerialization,
                                  public IQueryValue,
                                  public IQueryValueReader {
  KS_PUBLISHED(TQueryValue, TInterfacedObject)
  TQueryValue(TQueryValues* owner, std::string name) : _Values(owner), _Name(std::move(name)) {}
  ~TQueryValue() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;

  std::string Name() override { return _Name; }
  Variant Value() override { return _Value; }
  Variant* PValue() override { return &_Value; }
  void SetValue(const Variant& value) { _Value = value; }

private:
  TQueryValues* _Values;
  std::string _Name;
  Variant _Value;
};

//! The column values of a value table.
class KS_COMMON_API TQueryValues : public TInterfacedObject,
                                   public IListSerialization,
                                   public IQueryValues,
                                   public IQueryValuesReader {
public:
  explicit TQueryValues(TQuery* query) noexcept : _Query(query) {}
  ~TQueryValues() override;

  // IListSerialization: the values, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  void Clear() override { _List.Clear(); }
  bool _IsSimpleList() override { return true; }

  int32_t Count() override { return _List.GetCount(); }
  TRef<IQueryValueReader> ByIndex(int32_t index) override { return TRef<IQueryValueReader>(_List.GetObject(index)); }
  //! The first value of that column name (letter case ignored), or nil.
  TRef<IQueryValueReader> ByName(const std::string& name) override { return TRef<IQueryValueReader>(Find(name)); }

  //! Sets value on the entry of that name when unique and one exists, else on a new entry
  //! appended; returns the entry.
  TQueryValue* Add(const std::string& name, const Variant& value, bool unique);
  //! The same, the entry moved to, or inserted at, index.
  TQueryValue* Insert(int32_t index, const std::string& name, const Variant& value, bool unique);
  //! The first entry of that name (letter case ignored), or nil.
  TQueryValue* Find(const std::string& name) const;
  //! The entry at index (0 .. Count-1).
  TQueryValue* Get(int32_t index) const { return _List.GetObject(index); }

private:
  TQuery* _Query;
  TInterfacedObjectList<TQueryValue> _List;
};

//! One table an insert, update or delete writes, with its column values.
class KS_COMMON_API TQueryTable : public TInterfacedObject,
                                  public ISerialization,
                                  public IQueryTable,
                                  public IQueryTableReader {
  KS_PUBLISHED(TQueryTable, TInterfacedObject)
  TQueryTable(TQuery* query, std::string table, std::string alias);
  ~TQueryTable() override;
  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;

  std::string Table() override { return _Table; }
  std::string Alias() override { return _Alias; }
  TRef<IQueryValuesReader> Values() override { return TRef<IQueryValuesReader>(_Values.get()); }

  //! TQueryValues::Add on the table's values.
  TQueryValue* AddValue(const std::string& name, const Variant& value, bool unique) {
    return _Values->Add(name, value, unique);
  }
  //! TQueryValues::Insert on the table's values.
  TQueryValue* InsertValue(int32_t index, const std::string& name, const Variant& value, bool unique) {
    return _Values->Insert(index, name, value, unique);
  }
  //! The value list.
  TQueryValues* ValuesObject() const noexcept { return _Values.get(); }

private:
  TQuery* _Query;
  std::string _Table;
  std::string _Alias;
  TRef<TQueryValues> _Values;
};

//! The value tables.
class KS_COMMON_API TQueryTables : public TInterfacedObject,
                                   public IListSerialization,
                                   public IQueryTables,
                                   public IQueryTablesReader {
public:
  explicit TQueryTables(TQuery* query) noexcept : _Query(query) {}
  ~TQueryTables() override;

  // IListSerialization: the tables, as a bare array.
  TObject* _Add() override;
  TObject* _Items(int32_t index) override;
  void Clear() override { _List.Clear(); }
  bool _IsSimpleList() override { return true; }

  int32_t Count() override { return _List.GetCount(); }
  TRef<IQueryTableReader> ByIndex(int32_t index) override { return TRef<IQueryTableReader>(_List.GetObject(index)); }

  //! Appends a table and returns it.
  TQueryTable* Add(const std::string& table, const std::string& alias);
  //! The first table whose name and alias both equal (letter case ignored), or nil.
  TQueryTable* Get(const std::string& table, const std::string& alias) const;
  //! Get, or Add when there is none.
  TQueryTable* GetOrAdd(const std::string& table, const std::string& alias);
  //! The table at index (0 .. Count-1).
  TQueryTable* Get(int32_t index) const { return _List.GetObject(index); }

private:
  TQuery* _Query;
  TInterfacedObjectList<TQueryTable> _List;
};

// ---- the query ------------------------------------------------------------------------------

//! A query: built by the fluent operations, executed once by a derived class.
class KS_COMMON_API TQuery : public Tv8Object, public ISerialization, public IQuery, public IQueryReader {
  KS_PUBLISHED(TQuery, Tv8Object)
  //! An empty query: no tables, no data classes, the security flag set.
  TQuery();
  //! A query on one table (alias may be empty) in the session's storages.
  TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages, const std::string& table,
         const std::string& alias, bool security);
  //! A query on a data class and its base classes, with the row-security and access-log joins the
  //! class needs; a class defined by SQL texts gets a copy of them instead of from entries.
  TQuery(const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
         const std::string& alias, bool security);
  //! A query on a data class in its primary storage, with its archive storages when withArchives.
  TQuery(const TRef<ISession>& session, const TRef<IDataClass>& dataClass, const std::string& alias, bool withArchives,
         bool security);
  ~TQuery() override;

  // ---- builders (IQuery) ----------------------------------------------------------------------
  //! Appends a join of a table and makes it the entry that On attaches predicates to.
  TRef<IQuery> Join(const std::string& table, const std::string& alias, const std::string& joinType) override;
  //! Appends the from entries of a data class and its base classes and makes the class's own the
  //! entry that On attaches predicates to; a secured class also gets its own row-security join.
  TRef<IQuery> Join(const TRef<IDataClass>& dataClass, const std::string& alias, const std::string& joinType) override;
  //! Appends a join predicate left = right to the current join.
  TRef<IQuery> On(const std::string& left, const std::string& right, const std::string& bind) override;
  TRef<IQuery> On(const std::string& left, const std::string& right) override { return On(left, right, ""); }
  TRef<IQuery> NotOn(const std::string& left, const std::string& right) override { return On(left, right, "not"); }
  TRef<IQuery> AndOn(const std::string& left, const std::string& right) override { return On(left, right, "and"); }
  TRef<IQuery> AndNotOn(const std::string& left, const std::string& right) override { return On(left, right, "and not"); }
  TRef<IQuery> OrOn(const std::string& left, const std::string& right) override { return On(left, right, "or"); }
  TRef<IQuery> OrNotOn(const std::string& left, const std::string& right) override { return On(left, right, "or not"); }
  //! Adds a condition to the current where node; a second one needs a bind word first.
  TRef<IQuery> Where(const std::string& field, TConditionOperator op, const Variant& value,
                     TConditionValue::Flags flags) override;
  //! Adds the items of a condition list to the current where node (nil adds nothing).
  TRef<IQuery> Where(const TRef<ICondition>& condition) override;
  TRef<IQuery> WhereExists(const TRef<IQuery>& subQuery) override;
  //! Opens a bracket in the current where node and makes it the current one.
  TRef<IQuery> OpenBracket() override;
  TRef<IQuery> OpenBracket(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) override;
  //! Returns to the enclosing node.
  TRef<IQuery> CloseBracket() override;
  TRef<IQuery> Not() override { return Bind("not"); }
  //! The first condition of the current node, negated.
  TRef<IQuery> Not(const std::string& field, TConditionOperator op, const Variant& value,
                   TConditionValue::Flags flags) override;
  TRef<IQuery> And() override { return Bind("and"); }
  TRef<IQuery> And(const std::string& field, TConditionOperator op, const Variant& value,
                   TConditionValue::Flags flags) override;
  TRef<IQuery> AndNot() override { return Bind("and not"); }
  TRef<IQuery> AndNot(const std::string& field, TConditionOperator op, const Variant& value,
                      TConditionValue::Flags flags) override;
  TRef<IQuery> Or() override { return Bind("or"); }
  TRef<IQuery> Or(const std::string& field, TConditionOperator op, const Variant& value,
                  TConditionValue::Flags flags) override;
  TRef<IQuery> OrNot() override { return Bind("or not"); }
  TRef<IQuery> OrNot(const std::string& field, TConditionOperator op, const Variant& value,
                     TConditionValue::Flags flags) override;
  TRef<IQuery> GroupBy(const std::string& field) override;
  //! Appends an order entry; the sort text is kept as given.
  TRef<IQuery> OrderBy(const std::string& field, const std::string& sort) override;
  //! Appends an order entry per sort item, in order (nil adds nothing).
  TRef<IQuery> OrderBy(const TRef<ISorting>& sorting) override;
  TRef<IQuery> Limit(int32_t limit) override;
  TRef<IQuery> Offset(int32_t offset) override;
  TRef<IQuery> Having(const std::string& field, TConditionOperator op, const Variant& value,
                      TConditionValue::Flags flags) override;
  //! Appends a select entry per text ("table.name as alias").
  void PrepareSelect(const std::vector<std::string>& fields) override;
  //! Appends a select entry per record (a lookup field adds the joins of its looked-up class), then
  //! verifies the query when VerifyQuery is set.
  void PrepareSelect(const std::vector<TQuerySelect>& fields) override;

  // ---- executing operations: each runs once ---------------------------------------------------
  std::vector<TRef<IData>> Select(const std::vector<std::string>& fields) override;
  std::vector<TRef<IData>> Select(const std::vector<TQuerySelect>& fields) override;
  std::vector<TRef<IData>> SelectDistinct(const std::vector<std::string>& fields) override;
  std::vector<TRef<IData>> SelectDistinct(const std::vector<TQuerySelect>& fields) override;
  void Insert(const TRef<IParameters>& values) override;
  void Insert(const std::vector<TParameterRec>& values) override;
  void Update(const TRef<IParameters>& values) override;
  void Update(const std::vector<TParameterRec>& values) override;
  //! Gives every from entry, the last first, a value table; then DeleteData.
  void Delete() override;
  //! The statements of the root data class: its columns and value tables are prepared, then
  //! ReadSQLs runs (any number of times).
  TSQLs SQLs() override;

  // ---- execution: supplied by the derived executors -------------------------------------------
  TSQLs ReadSQLs() override;
  TRef<IData> ReadData() override;
  std::vector<TRef<IData>> ReadDataMany() override;
  void UpdateData() override;
  void InsertData() override;
  void DeleteData() override;
  bool Exists() override;

  // ---- other operations -----------------------------------------------------------------------
  std::vector<TRef<IStorage>> Storages() override { return _Storages; }
  //! Reads the JSON form into this query and sets its storages. The text is outside input: it
  //! must pass the checks of the text form (names, join kinds, sort orders, aggregates, no SQL
  //! texts) or it is refused and this query stays as it was; the security flags read are marked
  //! as coming from outside.
  void FromString(const std::string& text, const std::vector<TRef<IStorage>>& storages) override;
  //! The JSON form (compact, without defaults and empty values).
  std::string ToString() override;
  TRef<IDataClass> RootDataClass() override { return _DataClasses.empty() ? nullptr : _DataClasses.front(); }
  std::vector<TRef<IDataClass>> DataClasses() override { return _DataClasses; }
  //! Names the class whose rows a query read from its text selects, when it has none: the text
  //! names tables only, and the node needs the class to give bare column names their tables.
  void SetRowsClass(const TRef<IDataClass>& dataClass) {
    if (!_DataClasses.empty() || !dataClass) return;
    _DataClasses.push_back(dataClass);
    _DataClassAliases.emplace_back();
  }
  TRef<IQueryParameters> Parameters() override;

  // ---- the read side (IQueryReader) -----------------------------------------------------------
  void Lock() override { _Lock.lock(); }
  void Unlock() override { _Lock.unlock(); }
  TClassDefinitionSQLs* Sql() override;
  bool Distinct() override { return _Distinct; }
  TRef<IQuerySelectFieldsReader> Fields() override;
  TRef<IQueryTablesReader> Tables() override;
  TRef<IQueryFromsReader> From() override;
  TRef<IWhereReader> Where() override;
  TRef<IWhereReader> Having() override;
  TRef<IQueryGroupByReader> GroupBy() override;
  TRef<IQueryOrderByReader> OrderBy() override;
  int32_t Limit() override { return _Limit; }
  int32_t Offset() override { return _Offset; }
  //! "ID", the key column of every data-class table.
  std::string KeyField() override { return "ID"; }

  //! True when more than one data class takes part.
  bool HasDataClasssJoins() const noexcept { return _DataClasses.size() > 1; }
  //! True when a join was added by a builder operation.
  bool HasJoins() const noexcept { return _HasJoins; }
  bool IsExecuted() const noexcept { return _Executed; }
  //! True for the sub-query of an exists node that was read back.
  bool IsSubQuery() const noexcept { return _Query != nullptr; }
  //! Run the verifications after preparing a select, an insert or an update.
  bool VerifyQuery() const noexcept { return _VerifyQuery; }
  void VerifyQuery(bool verify) noexcept { _VerifyQuery = verify; }
  //! Restrict the rows to those the session's grantee may read.
  bool Security() const noexcept { return _Security; }
  //! True when the security flag was read from a text (FromString): it is the client's wish, to be
  //! honoured only for an administrator.
  bool IsSecurityFromOutside() const noexcept { return _SecurityFromOutside; }
  //! The security that applies: the flag, except that a flag read from outside cannot switch row
  //! security off unless the session's grantee is an administrator.
  bool EffectiveSecurity(bool granteeIsAdministrator) const noexcept {
    return _Security || (_SecurityFromOutside && !granteeIsAdministrator);
  }
  //! The query this one is the sub-query of, or nil.
  TQuery* ParentQuery() const noexcept { return _Query; }
  const TRef<ISession>& Session() const noexcept { return _Session; }

  //! Predicates of the text form: the list holds at least one entry.
  bool IsWhereStored() const;
  bool IsHavingStored() const;
  bool IsGroupByStored() const;
  bool IsOrderByStored() const;

  //! The parts, for executors and the text form.
  TQuerySelectFields* FieldsObject() const noexcept { return _Fields.get(); }
  TQueryFroms* FromsObject() const noexcept { return _Froms.get(); }
  TQueryWhere* WhereObject() const noexcept { return _Where; }
  TQueryWhere* HavingObject() const noexcept { return _Having.get(); }
  TQueryGroupBy* GroupByObject() const noexcept { return _GroupBy.get(); }
  TQueryOrderBy* OrderByObject() const noexcept { return _OrderBy.get(); }
  TQueryTables* TablesObject() const noexcept { return _Tables.get(); }
  //! The where node the next condition goes into.
  TQueryWhere* CurrentWhere() const noexcept { return _CurrentWhere; }

  // ---- data-class derivations ------------------------------------------------------------------
  //! Raises "%s (%s) is a memory data class. Query methods do not support memory data classes."
  //! (label, name) for a memory class; nothing for nil.
  static void CheckDataClass(const TRef<IDataClass>& dataClass);
  //! Appends the from entries of a class and its base classes, the topmost first (with joinType),
  //! each lower one joined by "inner join" on the ".ID" columns; returns the class's own entry.
  TQueryFrom* InternalJoin(const TRef<IDataClass>& dataClass, const std::string& alias, const std::string& joinType);
  //! Appends one from entry and returns it.
  TQueryFrom* InternalJoin(const std::string& table, const std::string& alias, const std::string& joinType);
  //! Adds the row-security and access-log joins of the root data class (the data-class
  //! constructor runs it once).
  void ProcessSecurityAndAccess();
  //! Adds the joins a lookup field needs: the looked-up key table and the tables of its shown
  //! fields, aliased source + "_" + name + "_" + table; entries that exist are not added again.
  void EnsureLookupJoins(TClassField* field, const std::string& table, const std::string& name,
                         const std::string& alias);
  //! Fills the value tables of an insert or update from name and value records.
  void ProcessParameters(const std::vector<TParameterRec>& records, bool insert);
  //! Raises, naming every join predicate whose right side names no from entry.
  void VerifyJoins();
  //! Raises, naming every where condition whose table names no from entry.
  void VerifyWhere();
  //! Raises, naming every select entry whose table names no from entry.
  void VerifySelect();

  // Fields the script binding sets and reads.
  TObject* _jsDataClass = nullptr;  //!< script-side data class object
  TObject* _jsParameters = nullptr;  //!< script-side parameters object
  int32_t _jsFlages = 0;            //!< script binding flags
  //! The counts the script binding holds on the objects behind _jsDataClass and _jsParameters.
  TRef<TInterfacedObject> _jsDataClassHold, _jsParametersHold;

  //! The text form's keys: the property names without their leading "_".
  std::string _MapProperty(const std::string& name, bool writing) override;

private:
  friend class TQueryWhere;
  friend class TQueryFroms;
  TRef<IQuery> Self() { return TRef<IQuery>(this); }
  TClassDefinitionSQLs* SqlObject() const noexcept { return _Sql.get(); }
  // The from entry of the row-security join of a class whose first entry is first: V_RIGHTS with
  // the grantee, or SYS$ACL when security is off; alias names the entry (empty for the root class).
  void AddSecurityJoin(TQueryFrom* first, const std::string& alias);
  // The session grantee's identifier as an SQL text literal.
  std::string QuotedGranteeID() const;
  // The columns and value tables that SQLs prepares for one class of the hierarchy.
  void PrepareClassSQLs(const TRef<IDataClass>& dataClass);
  // Replaces what the text form holds by empty parts (the query is about to be read).
  void ResetContent();
  // Marks the security flag of this query and of its exists sub-queries as read from outside.
  void MarkSecurityFromOutside();
  TRef<IQuery> Bind(const char* bind);
  TRef<IQuery> BoundWhere(const char* bind, const std::string& field, TConditionOperator op, const Variant& value,
                          TConditionValue::Flags flags);
  // Raises when a second condition of the current node has no bind word.
  void CheckBind(const char* message) const;
  // Raises when the query has run, else marks it run.
  void StartExecution();
  void AddConditions(TQueryWhere* node, ICondition* condition);

  TQuery* _Query = nullptr;
  TRef<ISession> _Session;
  std::unique_ptr<TClassDefinitionSQLs> _Sql;
  bool _Distinct = false;
  TRef<TQuerySelectFields> _Fields;
  TRef<TQueryFroms> _Froms;
  TQueryWhere* _Where = nullptr;  // one count, unless the node owns the query
  TRef<TQueryGroupBy> _GroupBy;
  TRef<TQueryOrderBy> _OrderBy;
  TRef<TQueryWhere> _Having;
  int32_t _Limit = 0;
  int32_t _Offset = 0;
  std::vector<TRef<IStorage>> _Storages;
  bool _HasJoins = false;
  std::vector<TRef<IDataClass>> _DataClasses;
  std::vector<std::string> _DataClassAliases;
  TRef<TQueryTables> _Tables;
  bool _VerifyQuery = false;
  TRef<TQueryParameters> _Parameters;
  bool _Security = true;
  bool _SecurityFromOutside = false;
  TQueryFrom* _CurrentFrom = nullptr;
  TQueryFromJoinOn* _CurrentJoinOn = nullptr;
  TQueryWhere* _CurrentWhere = nullptr;
  std::recursive_mutex _Lock;
  bool _Executed = false;
};

}  // namespace kestrova
