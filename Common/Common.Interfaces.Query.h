// Common.Interfaces.Query.h - the interfaces of the query object model: the statement records
// TSQL/TSQLs, the builder interfaces, the read-only views through which an executor walks a query,
// and the change callback of query parameters.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Interfaces.Base.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Statements, selected columns and parameter changes

//! One SQL statement with the parameter lists it binds.
struct TSQL {
  //! The statement text.
  std::string SQL;
  //! The statement's bind values, or nil.
  TRef<IParameters> Params;
  //! Further bind values the executor adds, or nil.
  TRef<IParameters> AdditionalParams;
};

//! Pointer to an array of statements.
using PSQLArray = std::vector<TSQL>*;
//! Pointer to an array of statement arrays.
using PSQLArrays = std::vector<std::vector<TSQL>>*;

//! The statements of a class definition: one select and lists of inserts, updates and deletes.
//! The replacing operations are templates so that they are compiled only where they are used: dropping
//! a parameter reference needs the complete IParameters, which the callers' parameter lists bring.
struct TSQLs {
  //! The select statement.
  TSQL Select;
  //! Insert statements, in order.
  std::vector<TSQL> Insert;
  //! Update statements, in order.
  std::vector<TSQL> Update;
  //! Delete statements, in order.
  std::vector<TSQL> Delete;

  //! The text of the select statement.
  std::string SelectSQL() const { return Select.SQL; }
  //! Replaces the select statement by sql with no parameter lists.
  template <class Sql = TSQL>
  void SelectSQL(const std::string& sql) {
    static_cast<Sql&>(Select) = Sql{sql, nullptr, nullptr};
  }
  //! The texts of the insert statements, in order.
  std::vector<std::string> InsertSQLs() const { return Texts(Insert); }
  //! The texts of the update statements, in order.
  std::vector<std::string> UpdateSQLs() const { return Texts(Update); }
  //! The texts of the delete statements, in order.
  std::vector<std::string> DeleteSQLs() const { return Texts(Delete); }
  //! Replaces the insert statements by one statement per text, without parameter lists.
  template <class Sql = TSQL>
  void InsertSQLs(const std::vector<std::string>& sqls) {
    Replace<Sql>(Insert, sqls);
  }
  //! Replaces the update statements by one statement per text, without parameter lists.
  template <class Sql = TSQL>
  void UpdateSQLs(const std::vector<std::string>& sqls) {
    Replace<Sql>(Update, sqls);
  }
  //! Replaces the delete statements by one statement per text, without parameter lists.
  template <class Sql = TSQL>
  void DeleteSQLs(const std::vector<std::string>& sqls) {
    Replace<Sql>(Delete, sqls);
  }

private:
  static std::vector<std::string> Texts(const std::vector<TSQL>& list) {
    std::vector<std::string> texts;
    texts.reserve(list.size());
    for (const TSQL& s : list) texts.push_back(s.SQL);
    return texts;
  }
  template <class Sql>
  static void Replace(std::vector<Sql>& list, const std::vector<std::string>& sqls) {
    std::vector<Sql> replaced;
    replaced.reserve(sqls.size());
    for (const std::string& s : sqls) replaced.push_back(Sql{s, nullptr, nullptr});
    list.swap(replaced);
  }
};

//! One wanted column of a select.
struct TQuerySelect {
  //! The class field behind the column, or nil.
  TClassField* Field = nullptr;
  //! Table name or alias that holds the column.
  std::string FieldSource;
  //! Column name.
  std::string FieldName;
  //! Result alias of the column.
  std::string FieldAlias;
  //! Name of the column on the script side.
  std::string FieldAliasJS;
  //! Aggregate function name, empty for none.
  std::string Function;
};

//! The change kinds that a query parameter raises.
struct EQueryParameterChangeKind {
  static constexpr int32_t Value = 2;
  static constexpr int32_t Operator = 3;
};

//! Change of a query parameter: the parameter and the change kind.
using TQueryParameterChange = std::function<void(const TRef<IQueryParameter>& parameter, int32_t kind)>;

// ---------------------------------------------------------------------------------------------
// Query builder

//! A query: fluent builder operations, executors and its text form.
class KS_COMMON_API IQuery : public virtual IBaseInterface {
  KS_INTERFACE(IQuery, "{1787FC5F-1111-BBBB-BBBB-CCCCCC8136BB}")
  //! Joins a table.
  virtual TRef<IQuery> Join(const std::string& table, const std::string& alias, const std::string& joinType) = 0;
  //! Joins a data class.
  virtual TRef<IQuery> Join(const TRef<IDataClass>& dataClass, const std::string& alias, const std::string& joinType) = 0;
  //! Adds a join predicate left = right with a bind word.
  virtual TRef<IQuery> On(const std::string& left, const std::string& right, const std::string& bind) = 0;
  virtual TRef<IQuery> On(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQuery> NotOn(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQuery> AndOn(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQuery> AndNotOn(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQuery> OrOn(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQuery> OrNotOn(const std::string& left, const std::string& right) = 0;
  //! Adds a condition.
  virtual TRef<IQuery> Where(const std::string& field, TConditionOperator op, const Variant& value,
                             TConditionValue::Flags flags) = 0;
  //! Adds the nodes of a condition list.
  virtual TRef<IQuery> Where(const TRef<ICondition>& condition) = 0;
  //! Adds an exists test on a sub-query.
  virtual TRef<IQuery> WhereExists(const TRef<IQuery>& subQuery) = 0;
  virtual TRef<IQuery> OpenBracket() = 0;
  virtual TRef<IQuery> OpenBracket(const std::string& field, TConditionOperator op, const Variant& value,
                                   TConditionValue::Flags flags) = 0;
  virtual TRef<IQuery> CloseBracket() = 0;
  virtual TRef<IQuery> Not() = 0;
  virtual TRef<IQuery> Not(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) = 0;
  virtual TRef<IQuery> And() = 0;
  virtual TRef<IQuery> And(const std::string& field, TConditionOperator op, const Variant& value,
                           TConditionValue::Flags flags) = 0;
  virtual TRef<IQuery> AndNot() = 0;
  virtual TRef<IQuery> AndNot(const std::string& field, TConditionOperator op, const Variant& value,
                              TConditionValue::Flags flags) = 0;
  virtual TRef<IQuery> Or() = 0;
  virtual TRef<IQuery> Or(const std::string& field, TConditionOperator op, const Variant& value,
                          TConditionValue::Flags flags) = 0;
  virtual TRef<IQuery> OrNot() = 0;
  virtual TRef<IQuery> OrNot(const std::string& field, TConditionOperator op, const Variant& value,
                             TConditionValue::Flags flags) = 0;
  virtual TRef<IQuery> GroupBy(const std::string& field) = 0;
  virtual TRef<IQuery> OrderBy(const std::string& field, const std::string& sort) = 0;
  virtual TRef<IQuery> OrderBy(const TRef<ISorting>& sorting) = 0;
  virtual TRef<IQuery> Limit(int32_t limit) = 0;
  virtual TRef<IQuery> Offset(int32_t offset) = 0;
  virtual TRef<IQuery> Having(const std::string& field, TConditionOperator op, const Variant& value,
                              TConditionValue::Flags flags) = 0;
  virtual void PrepareSelect(const std::vector<std::string>& fields) = 0;
  virtual void PrepareSelect(const std::vector<TQuerySelect>& fields) = 0;
  virtual std::vector<TRef<IData>> Select(const std::vector<std::string>& fields) = 0;
  virtual std::vector<TRef<IData>> Select(const std::vector<TQuerySelect>& fields) = 0;
  virtual std::vector<TRef<IData>> SelectDistinct(const std::vector<std::string>& fields) = 0;
  virtual std::vector<TRef<IData>> SelectDistinct(const std::vector<TQuerySelect>& fields) = 0;
  virtual void Insert(const TRef<IParameters>& values) = 0;
  virtual void Insert(const std::vector<TParameterRec>& values) = 0;
  virtual void Update(const TRef<IParameters>& values) = 0;
  virtual void Update(const std::vector<TParameterRec>& values) = 0;
  virtual void Delete() = 0;
  //! The statements of a data-class query.
  virtual TSQLs SQLs() = 0;
  virtual TSQLs ReadSQLs() = 0;
  virtual TRef<IData> ReadData() = 0;
  virtual std::vector<TRef<IData>> ReadDataMany() = 0;
  virtual void UpdateData() = 0;
  virtual void InsertData() = 0;
  virtual void DeleteData() = 0;
  virtual bool Exists() = 0;
  virtual std::vector<TRef<IStorage>> Storages() = 0;
  //! Reads the JSON form into this query and sets its storages.
  virtual void FromString(const std::string& text, const std::vector<TRef<IStorage>>& storages) = 0;
  //! The JSON form.
  virtual std::string ToString() = 0;
  //! The first data class of the query, or nil.
  virtual TRef<IDataClass> RootDataClass() = 0;
  virtual std::vector<TRef<IDataClass>> DataClasses() = 0;
  //! The named query parameters, created on first use.
  virtual TRef<IQueryParameters> Parameters() = 0;

protected:
  ~IQuery() = default;
};

//! One node of a where or having tree, seen by the builder.
class KS_COMMON_API IQueryWhere : public virtual IBaseInterface {
  // Its own identifier, shared by no other interface, so only where nodes answer it.
  KS_INTERFACE(IQueryWhere, "{56FCDF21-0B96-449B-8BAE-6B2FF8C0B15A}")
  virtual TRef<IQueryWhere> Not() = 0;
  virtual TRef<IQueryWhere> And() = 0;
  virtual TRef<IQueryWhere> AndNot() = 0;
  virtual TRef<IQueryWhere> Or() = 0;
  virtual TRef<IQueryWhere> OrNot() = 0;
  //! Opens a bracket node and returns it.
  virtual TRef<IQueryWhere> OpenBracket() = 0;
  //! Returns the parent node.
  virtual TRef<IQueryWhere> CloseBracket() = 0;
  virtual TRef<IQueryWhere> Where(const std::string& field, TConditionOperator op, const Variant& value,
                                  TConditionValue::Flags flags) = 0;
  virtual TRef<IQueryWhere> WhereExists(const TRef<IQuery>& subQuery) = 0;
  virtual TRef<IQueryWhere> Having(const std::string& field, TConditionOperator op, const Variant& value,
                                   TConditionValue::Flags flags) = 0;

protected:
  ~IQueryWhere() = default;
};

//! Marker of one from entry.
class KS_COMMON_API IQueryFrom : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryFrom() = default;
};
//! Marker of the from list.
class KS_COMMON_API IQueryFroms : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryFroms() = default;
};
//! Marker of one join predicate.
class KS_COMMON_API IQueryFromJoinOnPredicate : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryFromJoinOnPredicate() = default;
};
//! Marker of the group list.
class KS_COMMON_API IQueryGroupBy : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryGroupBy() = default;
};
//! Marker of one group entry.
class KS_COMMON_API IQueryGroupByField : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryGroupByField() = default;
};
//! Marker of the order list.
class KS_COMMON_API IQueryOrderBy : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryOrderBy() = default;
};
//! Marker of one order entry.
class KS_COMMON_API IQueryOrderByField : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryOrderByField() = default;
};
//! Marker of one select entry.
class KS_COMMON_API IQuerySelectField : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQuerySelectField() = default;
};
//! Marker of the select list.
class KS_COMMON_API IQuerySelectFields : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQuerySelectFields() = default;
};
//! Marker of the value tables.
class KS_COMMON_API IQueryTables : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryTables() = default;
};
//! Marker of the values of one value table.
class KS_COMMON_API IQueryValues : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~IQueryValues() = default;
};

//! The join predicate list of one from entry.
class KS_COMMON_API IQueryFromJoinOn : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual TRef<IQueryFromJoinOn> On(const std::string& left, const std::string& right, const std::string& bind) = 0;
  virtual TRef<IQueryFromJoinOn> Not(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQueryFromJoinOn> And(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQueryFromJoinOn> AndNot(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQueryFromJoinOn> Or(const std::string& left, const std::string& right) = 0;
  virtual TRef<IQueryFromJoinOn> OrNot(const std::string& left, const std::string& right) = 0;

protected:
  ~IQueryFromJoinOn() = default;
};

//! A table that an insert, update or delete writes.
class KS_COMMON_API IQueryTable : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Table() = 0;
  virtual std::string Alias() = 0;
  virtual TRef<IQueryValuesReader> Values() = 0;

protected:
  ~IQueryTable() = default;
};

//! One column value of a value table.
class KS_COMMON_API IQueryValue : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! A copy of the value.
  virtual Variant Value() = 0;
  //! The stored value, valid while the value object lives.
  virtual Variant* PValue() = 0;

protected:
  ~IQueryValue() = default;
};

//! A named value that where conditions follow.
class KS_COMMON_API IQueryParameter : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  virtual TRef<IDataClass> DataClass() = 0;
  //! The class field the parameter belongs to, or nil.
  virtual TClassField* Field() = 0;
  //! The condition operator.
  virtual TConditionOperator Operator() = 0;
  virtual Variant Value() = 0;
  virtual Variant* PValue() = 0;
  virtual Variant Values() = 0;
  //! Subscribes handler under key; an empty handler removes the key's subscription.
  virtual void OnChange(const void* key, const TQueryParameterChange& handler) = 0;

protected:
  ~IQueryParameter() = default;
};

//! The named parameters of a query.
class KS_COMMON_API IQueryParameters : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual void Add(const TRef<IQueryParameter>& parameter) = 0;
  //! Adds the parameter and returns it.
  virtual TRef<IQueryParameter> AddSelf(const TRef<IQueryParameter>& parameter) = 0;
  virtual int32_t Count() = 0;
  virtual TRef<IQueryParameter> ByIndex(int32_t index) = 0;
  //! The first parameter of that name (letter case ignored), or nil.
  virtual TRef<IQueryParameter> ByName(const std::string& name) = 0;

protected:
  ~IQueryParameters() = default;
};

// ---------------------------------------------------------------------------------------------
// Query readers: how an executor walks a query without knowing its classes

//! The read side of a query.
class KS_COMMON_API IQueryReader : public virtual IBaseInterface {
  KS_INTERFACE(IQueryReader, "{1787FC5F-1111-BBBB-BBBB-CCCCCC8148CC}")
  //! Enters the query's critical section.
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
  //! The SQL texts of a data class defined by SQL; owned by the query.
  virtual TClassDefinitionSQLs* Sql() = 0;
  virtual bool Distinct() = 0;
  virtual TRef<IQuerySelectFieldsReader> Fields() = 0;
  virtual TRef<IQueryTablesReader> Tables() = 0;
  virtual TRef<IQueryFromsReader> From() = 0;
  //! The root where node.
  virtual TRef<IWhereReader> Where() = 0;
  //! The root having node.
  virtual TRef<IWhereReader> Having() = 0;
  virtual TRef<IQueryGroupByReader> GroupBy() = 0;
  virtual TRef<IQueryOrderByReader> OrderBy() = 0;
  //! Row limit, 0 = none.
  virtual int32_t Limit() = 0;
  //! Row offset, 0 = none.
  virtual int32_t Offset() = 0;
  //! The key column of the data class tables.
  virtual std::string KeyField() = 0;

protected:
  ~IQueryReader() = default;
};

//! One node of a where or having tree, read.
class KS_COMMON_API IWhereReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Table() = 0;
  virtual std::string Field() = 0;
  //! The condition operator.
  virtual TConditionOperator Condition() = 0;
  virtual Variant Value() = 0;
  virtual Variant* PValue() = 0;
  virtual std::string Bind() = 0;
  virtual bool IsValueCaseInsensitive() = 0;
  virtual bool IsValueFieldName() = 0;
  //! The node has a parent.
  virtual bool IsSubWhere() = 0;
  virtual int32_t Count() = 0;
  virtual TRef<IWhereReader> ByIndex(int32_t index) = 0;
  //! The sub-query of an exists node, or nil.
  virtual TRef<IQueryReader> Exists() = 0;

protected:
  ~IWhereReader() = default;
};

//! One from entry: the main table or a join.
class KS_COMMON_API IQueryFromReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Table() = 0;
  virtual std::string Alias() = 0;
  //! The join predicates, nil for the main table.
  virtual TRef<IQueryFromJoinOnReader> Join() = 0;
  virtual std::string JoinType() = 0;

protected:
  ~IQueryFromReader() = default;
};

//! The from list; entry 0 is the main table.
class KS_COMMON_API IQueryFromsReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQueryFromReader> ByIndex(int32_t index) = 0;

protected:
  ~IQueryFromsReader() = default;
};

//! The join predicates of one from entry.
class KS_COMMON_API IQueryFromJoinOnReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQueryFromJoinOnPredicateReader> Get(int32_t index) = 0;

protected:
  ~IQueryFromJoinOnReader() = default;
};

//! One join predicate: left equals right, joined to the previous one by its bind word.
class KS_COMMON_API IQueryFromJoinOnPredicateReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Bind() = 0;
  virtual std::string Left() = 0;
  virtual std::string Right() = 0;

protected:
  ~IQueryFromJoinOnPredicateReader() = default;
};

//! The group list.
class KS_COMMON_API IQueryGroupByReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQueryGroupByFieldReader> ByIndex(int32_t index) = 0;

protected:
  ~IQueryGroupByReader() = default;
};

//! One group entry.
class KS_COMMON_API IQueryGroupByFieldReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Field() = 0;

protected:
  ~IQueryGroupByFieldReader() = default;
};

//! The order list.
class KS_COMMON_API IQueryOrderByReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQueryOrderByFieldReader> ByIndex(int32_t index) = 0;

protected:
  ~IQueryOrderByReader() = default;
};

//! One order entry.
class KS_COMMON_API IQueryOrderByFieldReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Field() = 0;
  //! The sort direction text as given.
  virtual std::string Sort() = 0;

protected:
  ~IQueryOrderByFieldReader() = default;
};

//! One select entry.
class KS_COMMON_API IQuerySelectFieldReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Table() = 0;
  virtual std::string Name() = 0;
  virtual std::string Alias() = 0;
  //! The aggregate function name, empty for none.
  virtual std::string Aggregate() = 0;

protected:
  ~IQuerySelectFieldReader() = default;
};

//! The select list.
class KS_COMMON_API IQuerySelectFieldsReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQuerySelectFieldReader> ByIndex(int32_t index) = 0;

protected:
  ~IQuerySelectFieldsReader() = default;
};

//! One value table of an insert, update or delete.
class KS_COMMON_API IQueryTableReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Table() = 0;
  virtual std::string Alias() = 0;
  virtual TRef<IQueryValuesReader> Values() = 0;

protected:
  ~IQueryTableReader() = default;
};

//! The value tables.
class KS_COMMON_API IQueryTablesReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQueryTableReader> ByIndex(int32_t index) = 0;

protected:
  ~IQueryTablesReader() = default;
};

//! One column value of a value table.
class KS_COMMON_API IQueryValueReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  virtual Variant Value() = 0;
  virtual Variant* PValue() = 0;

protected:
  ~IQueryValueReader() = default;
};

//! The column values of a value table.
class KS_COMMON_API IQueryValuesReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IQueryValueReader> ByIndex(int32_t index) = 0;
  //! The first value of that column name (letter case ignored), or nil.
  virtual TRef<IQueryValueReader> ByName(const std::string& name) = 0;

protected:
  ~IQueryValuesReader() = default;
};

}  // namespace kestrova
