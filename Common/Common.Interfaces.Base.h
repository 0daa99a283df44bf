// Common.Interfaces.Base.h - what the interface families share: the marker of interfaces without an
// identifier and the declarations of every interface and of the other modules' types the families
// use by reference only.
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

#include "Common.Classes.Base.h"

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
struct TRights;

class IParameters;
class INamedProperties;
class IFileTransfer;
class ICondition;
class ISorting;
class IRecordLockInfos;
class ILoggedUsers;
class IClassMetadatas;

// ---------------------------------------------------------------------------------------------
// Interfaces of the families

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

}  // namespace kestrova
