// Common.Interfaces.h - the interfaces through which the libraries of the system call each other:
// sessions and their server operations, transactions, data classes, storages, grantees, generators,
// the query and schema object models with their read-only views, attributes, settings stores and
// server messages; beside them the statement records TSQL/TSQLs, the schema enumerations and the
// change-notification callback types.
//
// Every interface is an abstract class deriving `public virtual` from IBaseInterface or IInterface;
// its own operations follow its parent's in the declared order. Interfaces with an identifier carry
// KS_INTERFACE and answer QueryInterface; the others carry KS_INTERFACE_WITHOUT_ID and are reached
// only through a reference of their own type (Supports<I>, a typed result).
//
// Conventions: results that are interfaces are TRef<I> (nil when the operation says "none");
// interface arguments are `const TRef<I>&`; objects defined by other modules are forward-declared
// and handed out as plain pointers that the callee keeps owning.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Set.h"
#include "Common.Rtl.Variant.h"
#include "Common.Types.h"

//! Marks an interface that has no identifier: asking for its IID does not compile, so it can only be
//! obtained through a typed reference (Supports<I>), never by an identifier query.
#define KS_INTERFACE_WITHOUT_ID \
public:                         \
  static const ::kestrova::TGUID& IID() = delete;

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// Types of other modules, used here by reference only

class TStream;
class TStringList;
class TClassDefinition;
class TClassDefinitionSQLs;
class TClassField;
class TClassFields;
class TRightInfos;

class IParameters;
class INamedProperties;
class IFileTransfer;
class ICondition;
class ISorting;
class IRecordLockInfos;
class ILoggedUsers;
class IClassMetadatas;

// ---------------------------------------------------------------------------------------------
// Interfaces declared here

class IAttribute;
class IAttributes;
class ILogAttributes;
class IServerMessage;
class ISettingsStorage;
class IData;
class IQuery;
class IQueryReader;
class IQueryWhere;
class IWhereReader;
class IQueryFromJoinOn;
class IQueryTable;
class IQueryValue;
class IQueryParameter;
class IQueryParameters;
class IQueryFromReader;
class IQueryFromsReader;
class IQueryFromJoinOnReader;
class IQueryFromJoinOnPredicateReader;
class IQueryGroupByReader;
class IQueryGroupByFieldReader;
class IQueryOrderByReader;
class IQueryOrderByFieldReader;
class IQuerySelectFieldReader;
class IQuerySelectFieldsReader;
class IQueryTableReader;
class IQueryTablesReader;
class IQueryValueReader;
class IQueryValuesReader;
class ISchema;
class ISchemaReader;
class ISchemaTable;
class ISchemaTableReader;
class ISchemaTables;
class ISchemaTablesReader;
class ISchemaField;
class ISchemaFieldReader;
class ISchemaFieldsReader;
class ISchemaIndex;
class ISchemaIndexReader;
class ISchemaIndicesReader;
class ISchemaConstraint;
class ISchemaConstraintReader;
class ISchemaConstraintsReader;
class ISchemaVerify;
class ISchemaVerifies;
class ISession;
class ISessionGrantee;
class IClientSession;
class ISessionDiagnostics;
class IEventDispatcher;
class ISessionEventDispatcher;
class IOnServerMessage;
class ITransaction;
class ITransactions;
class IDataClass;
class IDataClasses;
class IDataClassDependency;
class IDataClassDependencies;
class IStorage;
class IStorages;
class IDataStorage;
class IFileStorage;
class IGrantee;
class IGenerator;
class IGenerators;
class IIcon;

// ---------------------------------------------------------------------------------------------
// Records, enumerations and callback types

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

//! What a schema operation covers.
enum TSchemaKind : uint8_t {
  sdkTable = 0,
  sdkPrimaryKeys = 1,
  sdkForeignKeys = 2,
  sdkUniqueKeys = 3,
  sdkConstraints = 4,
  sdkIndices = 5,
};

//! A set of schema kinds, held in one byte with bit n for the kind of value n (it travels as that mask).
using TSchemaKinds = TSet<TSchemaKind, uint8_t>;

//! The kind of a schema verification finding.
enum TSchemaVerifyError : uint8_t {
  mdvNone = 0,
  mdvMissingTable = 1,
  mdvMissingVersionTable = 2,
  mdvMissingAccessTable = 3,
  mdvMissingField = 4,
  mdvRedundantField = 5,
  mdvCompatibleFieldType = 6,
  mdvMismatchedFieldType = 7,
  mdvMismatchedFieldMust = 8,
  mdvMissingIndex = 9,
  mdvRedundantIndex = 10,
  mdvMismatchedIndex = 11,
  mdvMissingConstraint = 12,
  mdvRedundantConstraint = 13,
  mdvMismatchedConstraint = 14,
};

//! The change kinds that attributes and attribute lists raise (user-interface attributes add more).
struct EAttributeChangeKind {
  static constexpr int32_t Name = 1;
  static constexpr int32_t Label = 2;
  static constexpr int32_t Type = 3;
  static constexpr int32_t Value = 4;
  static constexpr int32_t Added = 5;
  static constexpr int32_t Removed = 6;
  static constexpr int32_t ChildAdded = 7;
  static constexpr int32_t ChildRemoved = 8;
};

//! The change kinds that a query parameter raises.
struct EQueryParameterChangeKind {
  static constexpr int32_t Value = 2;
  static constexpr int32_t Operator = 3;
};

//! Receives a server message.
using TServerMessageEvent = std::function<void(const TRef<IServerMessage>& msg)>;
//! Change of an attribute: the attribute, the change kind and the second attribute the kind names (or nil).
using TAttributeChange =
    std::function<void(const TRef<IAttribute>& attribute, int32_t kind, const TRef<IAttribute>& other)>;
//! Change of an attribute list: the list.
using TAttributesChange = std::function<void(const TRef<IAttributes>& attributes)>;
//! Change of a query parameter: the parameter and the change kind.
using TQueryParameterChange = std::function<void(const TRef<IQueryParameter>& parameter, int32_t kind)>;

// ---------------------------------------------------------------------------------------------
// Attributes

//! A typed named value with an old value and change notification.
class KS_COMMON_API IAttribute : public virtual IBaseInterface {
  KS_INTERFACE(IAttribute, "{DCC9E7CF-181B-48A4-A06A-521B091494E3}")
  //! The data type; dtSpec while not yet known.
  virtual TDataClassField::DataType GetType() = 0;
  virtual void SetType(TDataClassField::DataType dataType) = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  //! A copy of the current value.
  virtual Variant GetValue() = 0;
  virtual void SetValue(const Variant& value) = 0;
  virtual Variant GetOldValue() = 0;
  virtual void SetOldValue(const Variant& value) = 0;
  //! The list the attribute was added to, or nil.
  virtual TRef<IAttributes> GetParent() = 0;
  //! Copies type, name, label, value and old value from source (nil resets them).
  virtual void Assign(const TRef<IAttribute>& source) = 0;
  //! Registers handler under key; an empty handler removes the key's handler.
  virtual void OnChange(const void* key, const TAttributeChange& handler) = 0;

protected:
  ~IAttribute() = default;
};

//! A list of attributes with read-only state, modified flag and a JSON form.
class KS_COMMON_API IAttributes : public virtual IBaseInterface {
  KS_INTERFACE(IAttributes, "{9C6351B3-63D9-4ED3-8E2A-163DDB227A84}")
  virtual bool GetReadOnly() = 0;
  virtual void SetReadOnly(bool readOnly) = 0;
  //! The attribute that owns this list as its sub-attributes, or nil.
  virtual TRef<IAttribute> GetParent() = 0;
  //! Appends attribute and returns it.
  virtual TRef<IAttribute> Add(const TRef<IAttribute>& attribute) = 0;
  //! Appends a new attribute of that name and value and returns it.
  virtual TRef<IAttribute> Add(const std::string& name, const Variant& value) = 0;
  //! Sets the value of the named attribute (adding it when missing), then its old value.
  virtual TRef<IAttribute> AddOrUpdate(const std::string& name, const Variant& value, const Variant& oldValue) = 0;
  //! Removes the first attribute of that name (letter case ignored).
  virtual void Delete(const std::string& name) = 0;
  //! Removes that attribute.
  virtual void Delete(const TRef<IAttribute>& attribute) = 0;
  //! Removes the attribute at index.
  virtual void Delete(int32_t index) = 0;
  //! Removes the attribute without dropping its reference; the caller takes it over.
  virtual void Detach(const TRef<IAttribute>& attribute) = 0;
  //! Exchanges two positions.
  virtual void Swap(int32_t index1, int32_t index2) = 0;
  //! Exchanges the positions of two attributes.
  virtual void Swap(const TRef<IAttribute>& attribute1, const TRef<IAttribute>& attribute2) = 0;
  virtual int32_t Count() = 0;
  virtual void Clear() = 0;
  //! Sets every value to unassigned.
  virtual void Empty() = 0;
  virtual bool IsModified() = 0;
  virtual void IsModified(bool modified) = 0;
  //! Clears the list, then reads its JSON form.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON form.
  virtual std::string ToString() = 0;
  //! Sets the value of the attribute at index.
  virtual void Set(int32_t index, const Variant& value) = 0;
  //! Sets the value of the named attribute, adding it when missing.
  virtual void Set(const std::string& name, const Variant& value) = 0;
  virtual TRef<IAttribute> Get(int32_t index) = 0;
  //! The first attribute of that name (letter case ignored), or nil.
  virtual TRef<IAttribute> Get(const std::string& name) = 0;
  //! The value of the named attribute; unassigned when there is none.
  virtual Variant Value(const std::string& name) = 0;
  //! The position of that attribute, -1 when absent.
  virtual int32_t IndexOf(const TRef<IAttribute>& attribute) = 0;
  //! The position of the first attribute of that name, -1 when none.
  virtual int32_t IndexOf(const std::string& name) = 0;

protected:
  ~IAttributes() = default;
};

//! The attributes of one change-log entry with its log identifiers.
class KS_COMMON_API ILogAttributes : public virtual IAttributes {
  KS_INTERFACE_WITHOUT_ID
  using IAttributes::FromString;
  using IAttributes::ToString;
  virtual std::string GetLogID() = 0;
  virtual std::string GetLogLabel() = 0;
  virtual std::string GetMasterLogID() = 0;
  virtual void SetLogID(const std::string& id) = 0;
  virtual void SetLogLabel(const std::string& label) = 0;
  virtual void SetMasterLogID(const std::string& id) = 0;
  //! The JSON form; with simple true the plain array of the attributes.
  virtual std::string ToString(bool simple) = 0;
  //! Reads the JSON form; with simple true a plain array of attributes.
  virtual void FromString(const std::string& text, bool simple) = 0;

protected:
  ~ILogAttributes() = default;
};

// ---------------------------------------------------------------------------------------------
// Server messages and settings stores

//! A message pushed from a server node to connected clients.
class KS_COMMON_API IServerMessage : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The message type number.
  virtual uint32_t Type() = 0;
  virtual std::string Message() = 0;
  //! The message's own parameter list (not a copy).
  virtual TRef<IParameters> Params() = 0;
  //! Reads the JSON form into this message.
  virtual void FromString(const std::string& text) = 0;
  //! The JSON form.
  virtual std::string ToString() = 0;

protected:
  ~IServerMessage() = default;
};

//! A key/value store of variants.
class KS_COMMON_API ISettingsStorage : public virtual IBaseInterface {
  KS_INTERFACE(ISettingsStorage, "{7A9E2993-9F41-4362-AE36-E9FA60EE2048}")
  virtual void Clear() = 0;
  virtual Variant GetValue(const std::string& name) = 0;
  virtual void SetValue(const std::string& name, const Variant& value) = 0;
  virtual void DeleteValue(const std::string& name) = 0;
  //! The names of the stored values.
  virtual std::vector<std::string> Identifiers() = 0;
  virtual bool ValueExists(const std::string& name) = 0;
  //! The stored value, or the default when there is none.
  virtual Variant ValueDefault(const std::string& name, const Variant& defaultValue) = 0;

protected:
  ~ISettingsStorage() = default;
};

// ---------------------------------------------------------------------------------------------
// Tabular result set

//! Field names and a grid of values, one row per record.
class KS_COMMON_API IData : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The first value of the grid (row after row), or null when there are no records or fields.
  virtual Variant* GetValues() = 0;
  //! The value at record and field; unassigned beyond the last record.
  virtual Variant GetValue(int32_t record, int32_t field) = 0;
  //! Stores the value, growing the set to hold record.
  virtual void SetValue(int32_t record, int32_t field, const Variant& value) = 0;
  virtual Variant GetValueByName(int32_t record, const std::string& fieldName) = 0;
  virtual void SetValueByName(int32_t record, const std::string& fieldName, const Variant& value) = 0;
  virtual void SetRecordsCount(int32_t count) = 0;
  virtual int32_t GetFieldsCount() = 0;
  //! The field names in column order; owned by the set.
  virtual TStringList* GetFields() = 0;
  virtual int32_t GetRecordsCount() = 0;
  virtual std::string GetSource() = 0;
  virtual void SetSource(const std::string& source) = 0;
  //! Writes the set in the given form.
  virtual void SaveToStream(TStream* stream, TDataSerializationFormat format) = 0;
  //! Reads the set in the given form.
  virtual void LoadFromStream(TStream* stream, TDataSerializationFormat format) = 0;
  //! The first record whose value in field equals value, -1 when none.
  virtual int32_t Find(int32_t field, const Variant& value) = 0;
  //! The first record whose value in the named field equals value, -1 when none.
  virtual int32_t Find(const std::string& fieldName, const Variant& value) = 0;
  //! Appends the records of other (fields matched by position); returns this set.
  virtual TRef<IData> Append(const TRef<IData>& other) = 0;

protected:
  ~IData() = default;
};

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

// ---------------------------------------------------------------------------------------------
// Schemas

//! The database structure a data class needs in one storage, with the changes to make.
class KS_COMMON_API ISchema : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Fills the actual tables from the database.
  virtual void Read() = 0;
  //! Applies the create, alter, drop and delete lists to the database.
  virtual void Write() = 0;
  //! Builds the create set of the data class (not a constructor).
  virtual void Schema_Create(TSchemaKinds kinds) = 0;
  virtual void Alter(TSchemaKinds kinds) = 0;
  virtual void Alter(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) = 0;
  virtual void Drop(const std::vector<std::string>& fieldNames, const std::vector<std::string>& indexNames) = 0;
  virtual void Delete() = 0;
  //! The findings of comparing the class with the database, or nil when schemas are not supported.
  virtual TRef<ISchemaVerifies> Verify() = 0;
  //! Adds the changes the findings call for; returns this schema.
  virtual TRef<ISchema> Difference(const TRef<ISchemaVerifies>& verifies, TSchemaKinds kinds, bool flag) = 0;
  //! The DDL text that Write would execute.
  virtual std::string DDL() = 0;
  virtual TRef<ISchemaTable> AddTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddCreateTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddAlterTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddDeleteTable(const std::string& name) = 0;
  virtual TRef<ISchemaTable> AddDropTable(const std::string& name) = 0;
  virtual TRef<IDataClass> DataClass() = 0;
  virtual TRef<IStorage> Storage() = 0;
  virtual bool IsSupported() = 0;
  virtual void SetSupported(bool supported) = 0;
  virtual void LoadFromString(const std::string& text) = 0;
  virtual std::string SaveToString() = 0;

protected:
  ~ISchema() = default;
};

//! The five table lists of a schema, read.
class KS_COMMON_API ISchemaReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual TRef<ISchemaTablesReader> Tables() = 0;
  virtual TRef<ISchemaTablesReader> TablesCreate() = 0;
  virtual TRef<ISchemaTablesReader> TablesAlter() = 0;
  virtual TRef<ISchemaTablesReader> TablesDrop() = 0;
  virtual TRef<ISchemaTablesReader> TablesDelete() = 0;

protected:
  ~ISchemaReader() = default;
};

//! A table of a schema, being built.
class KS_COMMON_API ISchemaTable : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Adds a column.
  virtual TRef<ISchemaField> AddField(const std::string& name, TDataClassField::DataType dataType,
                                      int32_t size, int32_t scale, bool isMust, const Variant& defaultValue) = 0;
  virtual TRef<ISchemaIndex> AddIndex(const std::string& name, bool isUnique, const std::vector<std::string>& fields) = 0;
  //! Adds a constraint.
  virtual TRef<ISchemaConstraint> AddConstraint(const std::string& name, const std::string& tableName,
                                                const std::string& fieldName, bool isPrimaryKey, bool isForeignKey,
                                                bool isUniqueKey, const std::string& refTableName,
                                                const std::string& refFieldName,
                                                TSchemaConstraintUpdateRule updateRule,
                                                TSchemaConstraintDeleteRule deleteRule) = 0;

protected:
  ~ISchemaTable() = default;
};

//! A table of a schema: columns, indices and constraints.
class KS_COMMON_API ISchemaTableReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string TableName() = 0;
  virtual TRef<ISchemaFieldsReader> Fields() = 0;
  virtual TRef<ISchemaIndicesReader> Indices() = 0;
  virtual TRef<ISchemaConstraintsReader> Constraints() = 0;

protected:
  ~ISchemaTableReader() = default;
};

//! A table list of a schema, being built.
class KS_COMMON_API ISchemaTables : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The table of that name (letter case ignored), appended when missing.
  virtual TRef<ISchemaTable> Add(const std::string& name) = 0;

protected:
  ~ISchemaTables() = default;
};

//! A table list of a schema.
class KS_COMMON_API ISchemaTablesReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaTableReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaTablesReader() = default;
};

//! A column of a schema table.
class KS_COMMON_API ISchemaField : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;

protected:
  ~ISchemaField() = default;
};

//! A column of a schema table, read.
class KS_COMMON_API ISchemaFieldReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! The column's data type.
  virtual TDataClassField::DataType DataType() = 0;
  virtual int32_t Size() = 0;
  virtual int32_t Scale() = 0;
  //! Not nullable.
  virtual bool IsMust() = 0;
  //! A copy of the default value; unassigned when none.
  virtual Variant Default() = 0;
  virtual std::string Description() = 0;

protected:
  ~ISchemaFieldReader() = default;
};

//! Marker of the column list of a schema table.
class KS_COMMON_API ISchemaFields : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~ISchemaFields() = default;
};

//! The column list of a schema table.
class KS_COMMON_API ISchemaFieldsReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaFieldReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaFieldsReader() = default;
};

//! An index of a schema table.
class KS_COMMON_API ISchemaIndex : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;

protected:
  ~ISchemaIndex() = default;
};

//! An index of a schema table, read.
class KS_COMMON_API ISchemaIndexReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! The indexed column names in order.
  virtual std::vector<std::string> Fields() = 0;
  virtual bool IsUnique() = 0;

protected:
  ~ISchemaIndexReader() = default;
};

//! Marker of the index list of a schema table.
class KS_COMMON_API ISchemaIndices : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~ISchemaIndices() = default;
};

//! The index list of a schema table.
class KS_COMMON_API ISchemaIndicesReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaIndexReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaIndicesReader() = default;
};

//! A constraint of a schema table.
class KS_COMMON_API ISchemaConstraint : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;

protected:
  ~ISchemaConstraint() = default;
};

//! A primary, foreign or unique key of a schema table, read.
class KS_COMMON_API ISchemaConstraintReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  virtual std::string TableName() = 0;
  virtual std::string FieldName() = 0;
  virtual std::string RefTableName() = 0;
  virtual std::string RefFieldName() = 0;
  virtual bool IsPrimaryKey() = 0;
  virtual bool IsForeignKey() = 0;
  virtual bool IsUniqueKey() = 0;
  //! What the foreign key does when the referenced key changes.
  virtual TSchemaConstraintUpdateRule UpdateRule() = 0;
  //! What the foreign key does when the referenced row is deleted.
  virtual TSchemaConstraintDeleteRule DeleteRule() = 0;

protected:
  ~ISchemaConstraintReader() = default;
};

//! Marker of the constraint list of a schema table.
class KS_COMMON_API ISchemaConstraints : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
protected:
  ~ISchemaConstraints() = default;
};

//! The constraint list of a schema table.
class KS_COMMON_API ISchemaConstraintsReader : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaConstraintReader> ByIndex(int32_t index) = 0;

protected:
  ~ISchemaConstraintsReader() = default;
};

//! One finding of a schema verification.
class KS_COMMON_API ISchemaVerify : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The table, column, index or constraint concerned.
  virtual std::string Name() = 0;
  virtual TSchemaVerifyError Kind() = 0;
  virtual std::string Description() = 0;
  //! The column concerned, or nil.
  virtual TRef<ISchemaField> Field() = 0;
  //! The index concerned, or nil.
  virtual TRef<ISchemaIndex> Index() = 0;
  //! The constraint concerned, or nil.
  virtual TRef<ISchemaConstraint> Constraint() = 0;

protected:
  ~ISchemaVerify() = default;
};

//! The findings of one verification.
class KS_COMMON_API ISchemaVerifies : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Appends a finding; item (a schema column, index or constraint, or nil) is what it concerns.
  virtual TRef<ISchemaVerify> Add(const std::string& name, TSchemaVerifyError kind, const std::string& description,
                                  const TRef<IBaseInterface>& item) = 0;
  virtual int32_t Count() = 0;
  virtual TRef<ISchemaVerify> ByIndex(int32_t index) = 0;
  virtual TRef<IStorage> Storage() = 0;
  virtual TRef<IDataClass> DataClass() = 0;
  //! No findings.
  virtual bool IsValid() = 0;
  //! No finding that stops the class from working in its storage.
  virtual bool IsOperational() = 0;
  //! The descriptions of the findings, each followed by a line break.
  virtual std::string Description() = 0;
  //! Adds to schema the changes the findings call for.
  virtual void Difference(const TRef<ISchema>& schema, TSchemaKinds kinds, bool flag) = 0;
  virtual void LoadFromString(const std::string& text) = 0;
  virtual std::string SaveToString() = 0;

protected:
  ~ISchemaVerifies() = default;
};

// ---------------------------------------------------------------------------------------------
// Grantees

//! A user or group that receives rights.
class KS_COMMON_API IGrantee : public virtual IBaseInterface {
  KS_INTERFACE(IGrantee, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22ADD}")
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual std::string GetDistinguishedName() = 0;
  virtual void SetDistinguishedName(const std::string& name) = 0;
  virtual bool GetEnabled() = 0;
  virtual void SetEnabled(bool enabled) = 0;
  virtual std::string GetDescription() = 0;
  virtual void SetDescription(const std::string& description) = 0;
  //! 1 a user, 2 a group.
  virtual uint16_t GetGranteeType() = 0;
  virtual void SetGranteeType(uint16_t granteeType) = 0;
  virtual std::string GetEmail() = 0;
  virtual void SetEmail(const std::string& email) = 0;
  virtual bool IsMemberOf(const std::string& groupName) = 0;
  virtual bool IsAdministrator() = 0;
  virtual bool IsDeveloper() = 0;
  virtual bool IsAnonymous() = 0;

protected:
  ~IGrantee() = default;
};

//! The grantee logged in on a session, with its computer, client kind and last login.
class KS_COMMON_API ISessionGrantee : public virtual IGrantee {
  KS_INTERFACE(ISessionGrantee, "{3F137C1E-A6BB-4AD3-AB98-ADC1BCB22ADF}")
  virtual std::string ISessionGrantee_GetGranteeComputer() = 0;
  virtual std::string ISessionGrantee_GetGranteeComputerUID() = 0;
  //! The client kind given at login.
  virtual std::string ISessionGrantee_GetGranteeApplicationType() = 0;
  //! The moment of the last successful login, in UTC.
  virtual TDateTime ISessionGrantee_GetGranteeLastLoginAt() = 0;

protected:
  ~ISessionGrantee() = default;
};

// ---------------------------------------------------------------------------------------------
// Sessions, server-message dispatch and transactions

//! Hook that sees every message a connection sends and receives.
class KS_COMMON_API ISessionDiagnostics : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Called after a message was sent: its JSON stream, the request path, the pretty JSON text.
  virtual void MessageSent(TStream* message, const std::string& name, const std::string& prettyJSON) = 0;
  //! Called after a message was received: its JSON stream, the path or "response", the pretty JSON text.
  virtual void MessageReceived(TStream* message, const std::string& name, const std::string& prettyJSON) = 0;

protected:
  ~ISessionDiagnostics() = default;
};

//! The subscribers to server messages.
class KS_COMMON_API IEventDispatcher : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! Adds a listener (once) and returns its index.
  virtual int32_t Subscribe(const TRef<IInterface>& listener) = 0;
  virtual void Unsubscribe(const TRef<IInterface>& listener) = 0;

protected:
  ~IEventDispatcher() = default;
};

//! The dispatcher that hands a server message to the subscribers.
class KS_COMMON_API ISessionEventDispatcher : public virtual IEventDispatcher {
  KS_INTERFACE_WITHOUT_ID
  //! Calls every subscriber that answers IOnServerMessage.
  virtual void DoServerMessage(const TRef<IServerMessage>& msg) = 0;

protected:
  ~ISessionEventDispatcher() = default;
};

//! A receiver of server messages.
class KS_COMMON_API IOnServerMessage : public virtual IInterface {
  KS_INTERFACE(IOnServerMessage, "{DA000000-D0C1-0000-0000-ABABDDD12302}")
  virtual void IOnServerMessage_OnServerMessage(const TRef<ISession>& session, const TRef<IServerMessage>& msg) = 0;

protected:
  ~IOnServerMessage() = default;
};

//! A unit of work on one or more storages.
class KS_COMMON_API ITransaction : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The server's transaction identifier; 0 before the first start.
  virtual int64_t ID() = 0;
  //! The identifier as decimal text.
  virtual std::string Name() = 0;
  virtual bool InTransaction() = 0;
  virtual void Start() = 0;
  virtual void Commit() = 0;
  virtual void Rollback() = 0;
  //! A new query on this transaction, without storages or table.
  virtual TRef<IQuery> Query() = 0;
  //! A new query on a table.
  virtual TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const std::string& table,
                             const std::string& alias, bool checkSecurity) = 0;
  //! A new query on a data class.
  virtual TRef<IQuery> Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                             const std::string& alias, bool checkSecurity) = 0;
  virtual TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                                       const TRef<IParameters>& params) = 0;
  virtual TRef<IData> ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                                       const std::vector<TParameterRec>& params) = 0;
  virtual TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                 const TRef<IParameters>& params) = 0;
  virtual TRef<IData> ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                 const std::vector<TParameterRec>& params) = 0;
  //! A new schema of a data class in one storage, bound to this transaction.
  virtual TRef<ISchema> Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) = 0;

protected:
  ~ITransaction() = default;
};

//! The open transactions of a session.
class KS_COMMON_API ITransactions : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<ITransaction> Get(int32_t index) = 0;
  //! The first transaction with that identifier, or nil.
  virtual TRef<ITransaction> GetByID(int64_t id) = 0;
  virtual void Append(const TRef<ITransaction>& transaction) = 0;
  //! Removes the first entry that is the same object.
  virtual void Remove(const TRef<ITransaction>& transaction) = 0;

protected:
  ~ITransactions() = default;
};

//! The operations of one logged-in session on its server.
class KS_COMMON_API ISession : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The server's session identifier.
  virtual int64_t ID() = 0;
  //! Millisecond tick count when the session object was made.
  virtual int64_t CreatedAt() = 0;
  //! The server address text of the last login.
  virtual std::string System() = 0;
  virtual TRef<INamedProperties> ServerInfo() = 0;
  //! The server's clock, in UTC.
  virtual TDateTime ServerTime() = 0;
  //! The logged-in grantee.
  virtual TRef<ISessionGrantee> Grantee() = 0;
  virtual TRef<ITransactions> Transactions() = 0;
  //! A new, not yet started transaction.
  virtual TRef<ITransaction> AcquireTransaction() = 0;
  virtual TRef<ISessionDiagnostics> GetDiagnostics() = 0;
  virtual void SetDiagnostics(const TRef<ISessionDiagnostics>& diagnostics) = 0;
  virtual TRef<IData> ExecuteSQL(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                 const std::string& sql, const TRef<IParameters>& sqlParams) = 0;
  //! Runs a stored procedure; output values come back in sqlParams.
  virtual TRef<IData> ExecuteSQLProcedure(const TRef<ITransaction>& transaction,
                                          const std::vector<TRef<IStorage>>& storages, const std::string& sqlProc,
                                          const TRef<IParameters>& sqlParams) = 0;

  // Storages and class storages.
  //! All storages.
  virtual TRef<IData> StoragesRead() = 0;
  //! The storages of a data class.
  virtual TRef<IData> StoragesRead(const std::string& dataClassID) = 0;
  //! Adds a storage.
  virtual void StorageAdd(const std::string& id, TStorageType storageType, const std::string& name,
                          const std::string& displayLabel, const std::string& description, bool replicateGrantees,
                          bool readOnly, const std::string& options, const std::string& dataStorageName,
                          const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                          const std::string& dataStoragePassword, const std::string& dataStorageCharset,
                          bool dataStorageUTC, const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                          const std::string& fileStorageName, const std::string& fileStorageHostName,
                          const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                          const std::string& fileStorageDriver, int32_t fileStoragePoolSize) = 0;
  //! Changes a storage (the same values as StorageAdd).
  virtual void StorageEdit(const std::string& id, TStorageType storageType, const std::string& name,
                           const std::string& displayLabel, const std::string& description, bool replicateGrantees,
                           bool readOnly, const std::string& options, const std::string& dataStorageName,
                           const std::string& dataStorageHostName, const std::string& dataStorageUserName,
                           const std::string& dataStoragePassword, const std::string& dataStorageCharset,
                           bool dataStorageUTC, const std::string& dataStorageDriver, int32_t dataStoragePoolSize,
                           const std::string& fileStorageName, const std::string& fileStorageHostName,
                           const std::string& fileStorageUserName, const std::string& fileStoragePassword,
                           const std::string& fileStorageDriver, int32_t fileStoragePoolSize) = 0;
  //! Deletes a storage.
  virtual void StorageDelete(const std::string& id) = 0;
  virtual bool StorageTestFileStorageConnection(const std::string& storageID) = 0;
  virtual bool StorageTestDataStorageConnection(const std::string& storageID) = 0;
  //! Writes the backup of the data storage to the local path; true when bytes arrived.
  virtual bool StorageBackupDataStorage(const std::string& id, const std::string& path) = 0;
  virtual bool StorageBackupFileStorage(const std::string& id, const std::string& path) = 0;
  //! Attaches a class to a storage; messages, when given, receives the server's messages.
  virtual TRef<ISchemaVerifies> DataClassStorageAttach(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, bool createSchema, bool active,
                                                       std::vector<std::string>* messages) = 0;
  //! Detaches a class from a storage; the server's state flag.
  virtual bool DataClassStorageDetach(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool deleteSchema, std::vector<std::string>* messages) = 0;
  //! Creates the schema kinds of a class in a storage.
  virtual TRef<ISchemaVerifies> DataClassStorageCreate(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage, TSchemaKinds createKinds,
                                                       std::vector<std::string>* messages) = 0;
  //! The DDL that would create the schema kinds.
  virtual std::string DataClassStorageCreateDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                TSchemaKinds createKinds) = 0;
  //! The DDL that would alter the schema kinds.
  virtual std::string DataClassStorageAlterDDL(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               TSchemaKinds alterKinds) = 0;
  //! Sets whether the attachment is active.
  virtual void DataClassStorageUpdate(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                      bool active) = 0;
  //! Alters the named columns and indices.
  virtual TRef<ISchemaVerifies> DataClassSchemaAlter(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                     const std::vector<std::string>& fields,
                                                     const std::vector<std::string>& indices,
                                                     std::vector<std::string>* messages) = 0;
  //! Drops the named columns and indices.
  virtual TRef<ISchemaVerifies> DataClassSchemaDrop(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                    const std::vector<std::string>& fields,
                                                    const std::vector<std::string>& indices,
                                                    std::vector<std::string>* messages) = 0;
  //! Rebuilds the named columns and indices.
  virtual TRef<ISchemaVerifies> DataClassSchemaRebuild(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage,
                                                       const std::vector<std::string>& fields,
                                                       const std::vector<std::string>& indices,
                                                       std::vector<std::string>* messages) = 0;
  //! Compares the class with its tables in the storage.
  virtual TRef<ISchemaVerifies> DataClassStorageVerify(const TRef<IDataClass>& dataClass,
                                                       const TRef<IStorage>& storage) = 0;
  //! Sets up the document tables of a class in a storage.
  virtual void DataClassDocumentSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) = 0;
  //! Sets up the access table of a class in a storage.
  virtual void DataClassAccessSchema(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage) = 0;

  // Generators, searches and grantees.
  //! All sequence generators.
  virtual TRef<IData> GeneratorsRead() = 0;
  virtual void GeneratorAdd(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                            int32_t increment) = 0;
  //! Changes a generator; forceUpdate is passed to the server as given.
  virtual void GeneratorEdit(const std::string& id, const std::string& name, const std::string& code, int32_t start,
                             int32_t increment, bool forceUpdate) = 0;
  //! Deletes a generator.
  virtual void GeneratorDelete(const std::string& id, const std::string& name) = 0;
  virtual Variant GeneratorNextValue(const std::string& name) = 0;
  virtual TRef<IData> SearchesRead(const std::string& granteeID) = 0;
  virtual void SearchAdd(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchEdit(const std::string& searchID, const TRef<IParameters>& attributes, TStream* queries) = 0;
  virtual void SearchDelete(const std::string& searchID) = 0;
  //! Writes the stored definition into queries.
  virtual void SearchGetDefinition(const std::string& searchID, TStream* queries) = 0;
  virtual void SearchSetDefinition(const std::string& searchID, TStream* queries) = 0;
  //! All grantees.
  virtual TRef<IData> GranteesRead() = 0;
  //! The grantees of one type (1 users, 2 groups).
  virtual TRef<IData> GranteesRead(uint16_t granteeType) = 0;
  virtual void GranteeAdd(const std::string& id, const std::string& name, const std::string& label,
                          const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                          const std::string& description, const std::string& occupation, const std::string& title,
                          const std::string& email, int32_t lockingPeriod) = 0;
  //! Changes a grantee (the same values as GranteeAdd).
  virtual void GranteeEdit(const std::string& id, const std::string& name, const std::string& label,
                           const std::string& distinguishedName, bool enabled, uint16_t granteeType,
                           const std::string& description, const std::string& occupation, const std::string& title,
                           const std::string& email, int32_t lockingPeriod) = 0;
  //! Deletes a grantee.
  virtual void GranteeDelete(const std::string& id) = 0;
  virtual TRef<IData> GranteeMembersRead(const std::string& granteeID, const std::string& dsdn) = 0;
  virtual TRef<IData> GranteeMemberOfRead(const std::string& granteeID, const std::string& dsdn) = 0;
  virtual void GranteeRelationAdd(const std::string& granteeID, const std::string& granteeParentID) = 0;
  virtual void GranteeRelationDelete(const std::string& granteeID, const std::string& granteeParentID) = 0;
  //! Logs in; the result sets of the reply, empty when the server refuses the login.
  virtual std::vector<TRef<IData>> GranteeLogin(const std::string& system, const std::string& userName,
                                                const std::string& password, const std::string& computer,
                                                const std::string& computerUID,
                                                const std::string& applicationType) = 0;
  //! Logs the grantee out and disconnects.
  virtual void GranteeLogOut() = 0;
  virtual void GranteeChangePassword(const std::string& id, const std::string& password,
                                     const std::string& oldPassword) = 0;
  //! Sets a new password without the old one.
  virtual void GranteeResetPassword(const std::string& id, const std::string& password) = 0;
  virtual void GranteeChangeLanguage(const std::string& id, const std::string& language) = 0;
  virtual std::string CheckForOpenedSessions() = 0;
  //! Ends another session of the server.
  virtual void EndSession(int64_t id) = 0;

  // Rights, data classes, dependencies and records.
  //! The object's access-control text.
  virtual std::string RightsOnObjectRead(const TRef<IDataClass>& dataClass, const std::string& objectID) = 0;
  virtual void RightsOnObjectGrant(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                   const std::string& granteeID, const std::string& acl) = 0;
  //! Removes rights from a grantee on an object.
  virtual void RightsOnObjectRevoke(const TRef<IDataClass>& dataClass, const std::string& objectID,
                                    const std::string& granteeID, const std::string& acl) = 0;
  //! Adds a class with its metadata streams and files.
  virtual void DataClassAdd(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                            const TRef<IParameters>& attributes, TStream* definition, TStream* attributesLayout,
                            TStream* script, const TRef<IFileTransfer>& fileTransfer,
                            const TRef<ILogAttributes>& changeLog) = 0;
  //! Changes a class with its metadata streams and files.
  virtual void DataClassEdit(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                             const std::string& dataClassVersionID, const TRef<IParameters>& attributes,
                             TStream* definition, TStream* attributesLayout, TStream* script,
                             const TRef<IFileTransfer>& fileTransfer, bool unlockRecord,
                             const TRef<ILogAttributes>& changeLog) = 0;
  //! Deletes a class.
  virtual void DataClassDelete(const TRef<ITransaction>& transaction, const std::string& dataClassID,
                               const std::string& dataClassName, const TRef<ILogAttributes>& changeLog) = 0;
  //! The class metadata changed after the given time (all classes when dataClass is nil), or nil.
  virtual TRef<IClassMetadatas> DataClassGetMetadata(const TRef<ITransaction>& transaction,
                                                     const TRef<IDataClass>& dataClass, TDateTime modifiedAfter) = 0;
  //! Writes the definition, layout and script texts of a class.
  virtual void DataClassSetMetadata(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& definition, const std::string& attributesLayout,
                                    const std::string& script) = 0;
  //! Writes the script of a class.
  virtual void DataClassSaveScript(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                   TStream* script) = 0;
  //! The dependencies of a class in the given direction.
  virtual TRef<IData> DataClassDependencysRead(const TRef<ITransaction>& transaction,
                                               const TRef<IDataClass>& dataClass,
                                               TDataClassTypes::DependencyRelation relation) = 0;
  //! Writes one dependency.
  virtual void DataClassDependencyEdit(const TRef<ITransaction>& transaction, const std::string& label,
                                       const std::string& jsName, const TRef<IDataClass>& dataClass,
                                       const std::string& fieldName, const TRef<IDataClass>& refDataClass,
                                       const std::string& refFieldName, TDataClassTypes::DependencyType type,
                                       TDataClassTypes::DependencyRelation relation, int32_t position) = 0;
  //! One record by storage and identifier.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IStorage>& storage,
                                 const std::string& id) = 0;
  //! One record of a data class in a storage.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const TRef<IStorage>& storage, const std::string& id) = 0;
  //! One record of a data class, searching the archives too when asked.
  virtual TRef<IData> RecordRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 bool searchArchive, const std::string& id) = 0;
  //! The records of a class, one result set per storage read.
  virtual std::vector<TRef<IData>> RecordsRead(const TRef<ITransaction>& transaction,
                                               const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                               bool searchArchive, const TRef<ICondition>& condition,
                                               const TRef<ISorting>& sorting, int32_t maxRecordCount,
                                               bool checkSecurity) = 0;
  //! Adds a record with its attribute values and change log.
  virtual void RecordAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& id, const TRef<IParameters>& attributes,
                         const TRef<ILogAttributes>& changeLog) = 0;
  //! Changes a record.
  virtual void RecordEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                          const std::string& id, const TRef<IParameters>& attributes, bool unlockRecord,
                          const TRef<ILogAttributes>& changeLog) = 0;
  //! Deletes a record.
  virtual void RecordDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) = 0;
  //! Replaces a record by another one.
  virtual void RecordReplace(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                             const std::string& id, const std::string& newID, bool takeOverDetails) = 0;
  //! Marks a record as read by the logged user at accessDate.
  virtual void RecordMarkAsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, TDateTime accessDate) = 0;
  //! Finalizes a record.
  virtual void RecordFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id) = 0;
  //! Locks the listed records; the list is refilled from the reply.
  virtual bool RecordsLock(const TRef<IRecordLockInfos>& lockInfos) = 0;
  //! Unlocks the listed records; the list is refilled from the reply.
  virtual bool RecordsUnlock(bool force, const TRef<IRecordLockInfos>& lockInfos) = 0;

  // Documents, files, applications, remarks, settings, status lists and server messages.
  //! Adds a document with its files.
  virtual void DocumentAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                           const std::string& id, const TRef<IParameters>& attributes,
                           const TRef<IFileTransfer>& fileTransfer, bool checkIn,
                           const TRef<ILogAttributes>& changeLog) = 0;
  //! Changes a document and its files.
  virtual void DocumentEdit(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const std::string& versionID, const TRef<IParameters>& attributes,
                            const TRef<IFileTransfer>& fileTransfer, bool checkIn, bool unlockRecord,
                            const TRef<ILogAttributes>& changeLog) = 0;
  //! Deletes a document.
  virtual void DocumentDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                              const std::string& id, bool unlockRecord, const TRef<ILogAttributes>& changeLog) = 0;
  //! Checks a working version in as a new version.
  virtual void DocumentCheckIn(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                               const std::string& id, const std::string& workingVersionID, int32_t versionMajor,
                               int32_t versionMinor, const std::string& versionComment) = 0;
  //! The checked-out record, or nil when the reply carries none.
  virtual TRef<IData> DocumentCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const std::string& id, const std::string& versionID,
                                       const std::string& workingVersionID, const std::string& displayLabel) = 0;
  //! Drops a working version.
  virtual void DocumentUndoCheckOut(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                    const std::string& id, const std::string& workingVersionID) = 0;
  //! Finalizes the listed versions.
  virtual void DocumentFinalize(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const std::string& id, const TStringList& versionIDs) = 0;
  //! Packs the listed versions.
  virtual void DocumentPack(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& id, const TStringList& versionIDs) = 0;
  //! The versions of a document, one result set per storage.
  virtual std::vector<TRef<IData>> DocumentVersionsRead(const TRef<ITransaction>& transaction,
                                                        const TRef<IDataClass>& dataClass,
                                                        const TRef<IStorage>& storage, const std::string& id) = 0;
  //! The files of a document version.
  virtual TRef<IData> FilesRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                const TRef<IStorage>& storage, const std::string& versionID) = 0;
  //! The older versions of a file.
  virtual TRef<IData> FileVersionsRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                       const TRef<IStorage>& storage, const std::string& fileID) = 0;
  //! Writes the stored file to filePath; fileExt and fileFlags receive what the reply carries.
  virtual void FileRetrieve(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const TRef<IStorage>& storage, const std::string& archiveID, std::string& filePath,
                            bool retrieveFileExt, std::string& fileExt, bool retrieveFileFlags,
                            TDocumentFileFlags& fileFlags) = 0;
  //! Runs a stored application on the server; result and meta, when given, receive its answers.
  virtual void AppRun(const std::string& appID, const std::string& appName, const std::string& args,
                      const std::string& langs, bool wait, std::string* result, std::string* meta) = 0;
  //! Makes later server-side runs load the applications afresh.
  virtual void ResetAppRunners() = 0;
  virtual void RemarkAdd(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                         const std::string& recordID, TDateTime date, const std::string& remarkText) = 0;
  //! Deletes the remark of a record at date.
  virtual void RemarkDelete(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                            const std::string& recordID, TDateTime date) = 0;
  //! The remarks of a record.
  virtual TRef<IData> RemarksRead(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                  const TRef<IStorage>& storage, const std::string& recordID) = 0;
  //! Server settings: update, delete and read.
  virtual void SettingsUpdate(const std::string& name, const std::string& value) = 0;
  virtual void SettingsDelete(const std::string& name) = 0;
  virtual TRef<IData> SettingsRead() = 0;
  virtual TDateTime GetLastRequestAt() = 0;
  virtual void SetLastRequestAt(TDateTime value) = 0;
  virtual TRef<IRecordLockInfos> GetLockedRecords() = 0;
  virtual TRef<ILoggedUsers> GetLoggedUsers() = 0;
  virtual void PostServerMessage(int64_t sessionID, const std::string& granteeName, const std::string& computer,
                                 const TRef<IServerMessage>& message, bool propagated) = 0;
  //! Restarts the server.
  virtual void ServerRestart() = 0;
  //! Makes the server's scheduler look at its schedules again.
  virtual void SchedulerRecheck() = 0;
  virtual TRef<ISessionEventDispatcher> GetEventDispatcher() = 0;

protected:
  ~ISession() = default;
};

//! A session that a client library runs over a connection: ISession, queried by its identifier
//! from a holder of the ISession (which has none), plus what only such a session knows.
class KS_COMMON_API IClientSession : public virtual ISession {
  KS_INTERFACE(IClientSession, "{97903F0E-F9AE-4BC3-BCAB-A0D856D16041}")
  //! True when the session's connection runs over TLS.
  virtual bool IsSecureConnection() = 0;

protected:
  ~IClientSession() = default;
};

// ---------------------------------------------------------------------------------------------
// Data classes, dependencies and storages

//! A data class: identity, definition, fields, storages, flags, rights checks, applications.
class KS_COMMON_API IDataClass : public virtual IBaseInterface {
  KS_INTERFACE(IDataClass, "{E3C2C217-BA7D-48F5-A7A8-B757C87C6E6D}")
  //! The class's position in the list that owns it.
  virtual int32_t GetIndex() = 0;
  virtual std::string GetBaseClassName() = 0;
  //! The base class, or nil.
  virtual TRef<IDataClass> GetBaseClass() = 0;
  //! The top of the base-class chain (the class itself when it has no base).
  virtual TRef<IDataClass> GetRootClass() = 0;
  //! The change-log class, or nil.
  virtual TRef<IDataClass> GetLogClass() = 0;
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual std::string GetJSName() = 0;
  virtual std::string GetLabel() = 0;
  virtual std::string GetDescription() = 0;
  //! The class flag bits.
  virtual int32_t GetFlags() = 0;
  virtual std::string GetCategory() = 0;
  virtual std::string GetIconName() = 0;
  virtual TRef<IIcon> GetIcon() = 0;
  //! The class definition; owned by the class.
  virtual TClassDefinition* GetDefinition() = 0;
  virtual std::string GetAttributesLayoutCode() = 0;
  virtual std::string GetScript() = 0;
  //! The definition's own fields; owned by the class.
  virtual TClassFields* GetFields() = 0;
  //! The flattened field list; held by the class.
  virtual TClassFields* GetNormalizedFields() = 0;
  virtual TRef<IDataClassDependencies> GetClassesDependOnMe() = 0;
  virtual TRef<IDataClassDependencies> GetIDependOnClasses() = 0;
  //! The first working storage, or nil.
  virtual TRef<IStorage> GetPrimaryStorage() = 0;
  virtual TRef<IStorages> GetWorkingStorages() = 0;
  virtual TRef<IStorages> GetArchiveStorages() = 0;
  //! A new list of the storages with these names (working before archive; unknown names skipped).
  virtual TRef<IStorages> GetStoragesByNames(const std::vector<std::string>& names) = 0;
  //! The working storage of that name, else the archive storage, else nil.
  virtual TRef<IStorage> GetStorageByName(const std::string& name) = 0;
  virtual bool HasFiles() = 0;
  virtual bool IsDocumentClass() = 0;
  virtual bool HasSecurity() = 0;
  virtual bool HasRecordIntegrity() = 0;
  virtual bool HasFileIntegrity() = 0;
  virtual bool IsMemoryClass() = 0;
  virtual bool IsCustomClass() = 0;
  virtual bool IsLoggingChanges() = 0;
  virtual bool IsMonitoredUserAccess() = 0;
  virtual bool DontCheckSQL() = 0;
  virtual bool HasDetails() = 0;
  virtual bool IsFilesCompressed() = 0;
  virtual bool IsFilesEncrypted() = 0;
  virtual bool IsSystemClass() = 0;
  virtual void Save() = 0;
  //! Whether the logged user holds the right; ignoreUnknownRights makes an undefined right count as granted.
  virtual bool CheckRightSilent(const std::string& right, bool ignoreUnknownRights) = 0;
  //! As CheckRightSilent, raising when the right is refused.
  virtual bool CheckRight(const std::string& right, bool ignoreUnknownRights) = 0;
  //! True when any of the rights is held; raises otherwise.
  virtual bool CheckAnyRight(const std::vector<std::string>& rights, bool ignoreUnknownRights) = 0;
  //! The rights the class offers; held by the class.
  virtual TRightInfos* AvailableRights() = 0;
  virtual std::string EditorApp() = 0;
  virtual std::string EffectiveEditorApp() = 0;
  virtual std::string SearchApp() = 0;
  virtual std::string EffectiveSearchApp() = 0;

protected:
  ~IDataClass() = default;
};

//! The data classes of a server.
class KS_COMMON_API IDataClasses : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataClass> Get(int32_t index) = 0;
  virtual TRef<IDataClass> GetByID(const std::string& id) = 0;
  virtual TRef<IDataClass> GetByName(const std::string& name) = 0;

protected:
  ~IDataClasses() = default;
};

//! One dependency of a data class on another.
class KS_COMMON_API IDataClassDependency : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string GetJSName() = 0;
  virtual void SetJSName(const std::string& name) = 0;
  //! The referenced class name and field joined by "-".
  virtual std::string GetName() = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual void SetPosition(int32_t position) = 0;
  virtual int32_t GetPosition() = 0;
  //! The name of the source class.
  virtual std::string GetSrcDataClass() = 0;
  virtual std::string GetSrcField() = 0;
  virtual void SetSrcField(const std::string& field) = 0;
  //! The referenced class object, or nil.
  virtual TRef<IDataClass> GetRefDataClassObject() = 0;
  //! The name of the referenced class.
  virtual std::string GetRefDataClass() = 0;
  virtual void SetRefDataClass(const std::string& name) = 0;
  virtual std::string GetRefField() = 0;
  virtual void SetRefField(const std::string& field) = 0;
  //! The kind of the dependency.
  virtual TDataClassTypes::DependencyType GetType() = 0;
  virtual void SetType(TDataClassTypes::DependencyType type) = 0;
  virtual void Save() = 0;

protected:
  ~IDataClassDependency() = default;
};

//! The dependencies of a data class.
class KS_COMMON_API IDataClassDependencies : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataClassDependency> Get(int32_t index) = 0;
  //! The first dependency of that name (letter case ignored), or nil.
  virtual TRef<IDataClassDependency> GetByName(const std::string& name) = 0;

protected:
  ~IDataClassDependencies() = default;
};

//! A storage: a data storage and a file storage with period, options and state.
class KS_COMMON_API IStorage : public virtual IBaseInterface {
  KS_INTERFACE(IStorage, "{5CDC2F59-52E8-47AA-A8B3-CDD25AF2C76B}")
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetLabel() = 0;
  virtual void SetLabel(const std::string& label) = 0;
  virtual std::string GetDescripiton() = 0;
  virtual void SetDescripiton(const std::string& description) = 0;
  //! The storage's role: working, archive or backup.
  virtual TStorageType GetType() = 0;
  virtual void SetType(TStorageType type) = 0;
  virtual std::string GetOptions() = 0;
  virtual void SetOptions(const std::string& options) = 0;
  virtual TDateTime GetArchivalPeriodStart() = 0;
  virtual void SetArchivalPeriodStart(TDateTime start) = 0;
  virtual TDateTime GetArchivalPeriodEnd() = 0;
  virtual void SetArchivalPeriodEnd(TDateTime end) = 0;
  virtual bool GetActive() = 0;
  virtual void SetActive(bool active) = 0;
  virtual bool GetIsValid() = 0;
  virtual bool GetIsOperational() = 0;
  virtual TRef<IDataStorage> GetDataStorage() = 0;
  virtual TRef<IFileStorage> GetFileStorage() = 0;
  virtual bool GetReplicateGrantees() = 0;
  virtual void SetReplicateGrantees(bool replicate) = 0;
  virtual bool GetReadonly() = 0;
  virtual void SetReadonly(bool readOnly) = 0;
  virtual bool GetIsSystem() = 0;
  virtual void Save() = 0;
  virtual void Delete() = 0;

protected:
  ~IStorage() = default;
};

//! The storages of a data class or of the system.
class KS_COMMON_API IStorages : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IStorage> Get(int32_t index) = 0;
  virtual TRef<IStorage> GetByID(const std::string& id) = 0;
  virtual TRef<IStorage> GetByName(const std::string& name) = 0;
  //! A new list of the storages of that type.
  virtual TRef<IStorages> GetByType(TStorageType type) = 0;
  //! A new storage in the list.
  virtual TRef<IStorage> Add() = 0;
  //! Adds an existing storage and returns it as held by this list.
  virtual TRef<IStorage> Append(const TRef<IStorage>& storage) = 0;
  virtual void Delete(const TRef<IStorage>& storage) = 0;
  virtual std::vector<TRef<IStorage>> ToArray() = 0;
  //! The storages for which predicate holds, in list order.
  virtual std::vector<TRef<IStorage>> Filter(const std::function<bool(const TRef<IStorage>&)>& predicate) = 0;

protected:
  ~IStorages() = default;
};

//! Connection settings of a data storage.
class KS_COMMON_API IDataStorage : public virtual IBaseInterface {
  KS_INTERFACE(IDataStorage, "{D3652844-A2D2-4FBA-8BD9-53BCDCF49CB3}")
  virtual std::string GetDriver() = 0;
  virtual void SetDriver(const std::string& driver) = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetName() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetUserName(const std::string& userName) = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetHostName(const std::string& hostName) = 0;
  virtual std::string GetHostName() = 0;
  virtual void SetCharset(const std::string& charset) = 0;
  virtual std::string GetCharset() = 0;
  virtual bool GetUTC() = 0;
  virtual void SetUTC(bool utc) = 0;
  virtual bool TestConnection() = 0;
  //! Writes a backup to the local path; true when bytes arrived.
  virtual bool Backup(const std::string& path) = 0;

protected:
  ~IDataStorage() = default;
};

//! Settings and file operations of a file storage.
class KS_COMMON_API IFileStorage : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  virtual std::string GetDriver() = 0;
  virtual void SetDriver(const std::string& driver) = 0;
  virtual std::string GetHostName() = 0;
  virtual void SetHostName(const std::string& hostName) = 0;
  virtual std::string GetUserName() = 0;
  virtual void SetUserName(const std::string& userName) = 0;
  virtual std::string GetPassword() = 0;
  virtual void SetPassword(const std::string& password) = 0;
  //! Stores the file at path; archiveID receives its identifier in the storage.
  virtual void FileArchive(const std::string& path, std::string& archiveID) = 0;
  //! Retrieves a stored file; path receives where it was written.
  virtual void FileRetrieve(const std::string& archiveID, std::string& path) = 0;
  virtual void FileDelete(const std::string& archiveID) = 0;
  virtual bool TestConnection() = 0;
  virtual bool Backup(const std::string& path) = 0;

protected:
  ~IFileStorage() = default;
};

//! A list of data storages.
class KS_COMMON_API IDataStorages : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IDataStorage> Get(int32_t index) = 0;
  virtual TRef<IDataStorage> GetByName(const std::string& name) = 0;
  virtual TRef<IDataStorage> Append(const TRef<IDataStorage>& storage) = 0;
  virtual void Delete(const TRef<IDataStorage>& storage) = 0;
  virtual std::vector<TRef<IDataStorage>> ToArray() = 0;

protected:
  ~IDataStorages() = default;
};

//! A list of file storages.
class KS_COMMON_API IFileStorages : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IFileStorage> Get(int32_t index) = 0;
  virtual TRef<IFileStorage> GetByName(const std::string& name) = 0;
  virtual TRef<IFileStorage> Append(const TRef<IFileStorage>& storage) = 0;
  virtual void Delete(const TRef<IFileStorage>& storage) = 0;
  virtual std::vector<TRef<IFileStorage>> ToArray() = 0;

protected:
  ~IFileStorages() = default;
};

// ---------------------------------------------------------------------------------------------
// Generators and icons

//! A sequence generator.
class KS_COMMON_API IGenerator : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string GetID() = 0;
  virtual std::string GetName() = 0;
  virtual void SetName(const std::string& name) = 0;
  //! The script text of the generator's class; empty for the default class.
  virtual std::string GetCode() = 0;
  virtual void SetCode(const std::string& code) = 0;
  virtual int32_t GetStart() = 0;
  virtual void SetStart(int32_t start) = 0;
  virtual int32_t GetIncrement() = 0;
  virtual void SetIncrement(int32_t increment) = 0;
  //! The generator's next value from the server.
  virtual Variant NextValue() = 0;

protected:
  ~IGenerator() = default;
};

//! The sequence generators.
class KS_COMMON_API IGenerators : public virtual IBaseInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual int32_t Count() = 0;
  virtual TRef<IGenerator> Get(int32_t index) = 0;
  virtual TRef<IGenerator> GetByID(const std::string& id) = 0;
  virtual TRef<IGenerator> GetByName(const std::string& name) = 0;

protected:
  ~IGenerators() = default;
};

//! An icon: name, format, image data and the host's index.
class KS_COMMON_API IIcon : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  virtual std::string Name() = 0;
  //! The image format (file extension).
  virtual std::string Format() = 0;
  //! The image bytes as a byte-array variant.
  virtual Variant IconData() = 0;
  //! The host's index of the icon, -1 when unset.
  virtual int32_t IconIndex() = 0;

protected:
  ~IIcon() = default;
};

}  // namespace kestrova
