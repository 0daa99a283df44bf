// Server.Interfaces.h - the interfaces between the parts of the server engine: one loaded
// data-storage driver instance (IDataDriver), one transaction on it (IDataDriverTransaction) and
// the server's side of a data storage with its pool of driver instances (IServerDataStorage).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"
#include "Common.Log.h"
#include "Common.Rtl.Variant.h"
#include "Server.Export.h"

namespace kestrova {

class IDataDriverTransaction;

//! One loaded driver instance: its kind, validity and the transactions made on it. It is used by
//! one transaction at a time; the storage's pool hands instances out.
class KS_SERVER_API IDataDriver : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The kind name the driver reports (at most 20 characters).
  virtual std::string Kind() = 0;
  //! A new transaction on this instance; log (or nil) receives the operation log of its statements.
  virtual TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>& log) = 0;
  //! True while a transaction acquired here has not been released.
  virtual bool InTransaction() = 0;
  //! The next value of the named sequence.
  virtual Variant NextSequenceValue(const std::string& name) = 0;
  //! True when the driver pools its connections itself.
  virtual bool PoolConnections() = 0;
  //! True when the instance is usable.
  virtual bool Valid() = 0;
  //! Why the instance is not usable; empty when it is.
  virtual std::string Error() = 0;
  //! The millisecond tick count at which the instance was created.
  virtual uint64_t LoadedAt() = 0;

protected:
  ~IDataDriver() = default;
};

//! One transaction on one driver instance: transaction control, the SQL of queries, schema
//! changes, sequences, procedures and direct SQL. Only the outermost Start and end reach the driver.
class KS_SERVER_API IDataDriverTransaction : public virtual IInterface {
  KS_INTERFACE_WITHOUT_ID
  //! The driver's kind.
  virtual std::string Kind() = 0;
  //! The transaction number the driver returned when it started.
  virtual int32_t ID() = 0;
  //! True while started and not ended.
  virtual bool InTransaction() = 0;
  //! Starts, or nests one level deeper.
  virtual void Start() = 0;
  //! Ends one level; the outermost commits (phase 2).
  virtual void Commit() = 0;
  //! Prepares the commit (phase 1) at the outermost level.
  virtual void TryCommit() = 0;
  //! Ends one level; the outermost rolls back.
  virtual void Rollback() = 0;
  //! The select, insert, update and delete statements of a query.
  virtual TSQLs ReadSQLs(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The select statement of a query.
  virtual TSQL ReadDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The insert statements of a query.
  virtual std::vector<TSQL> InsertDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The update statements of a query.
  virtual std::vector<TSQL> UpdateDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! The delete statements of a query.
  virtual std::vector<TSQL> DeleteDataSQL(const TRef<IQueryReader>& query, bool flag) = 0;
  //! Reads the existing tables of the schema's data class.
  virtual void SchemaRead(const TRef<ISchema>& schema) = 0;
  //! Creates the tables the schema lists for creation.
  virtual void SchemaCreate(const TRef<ISchemaReader>& reader) = 0;
  //! Removes the tables the schema lists for deletion.
  virtual void SchemaDelete(const TRef<ISchemaReader>& reader) = 0;
  //! Alters the tables the schema lists for alteration.
  virtual void SchemaAlter(const TRef<ISchemaReader>& reader) = 0;
  //! Drops the elements the schema lists for dropping.
  virtual void SchemaDrop(const TRef<ISchemaReader>& reader) = 0;
  //! The schema changes as one script text, nothing executed.
  virtual std::string SchemaDDL(const TRef<ISchemaReader>& reader) = 0;
  //! Creates a sequence.
  virtual void SequenceAdd(const std::string& name) = 0;
  //! Sets a sequence's next value and increment.
  virtual void SequenceAlter(const std::string& name, int32_t start, int32_t increment) = 0;
  //! Drops a sequence.
  virtual void SequenceDrop(const std::string& name) = 0;
  //! Calls a stored procedure; output parameters come back in params.
  virtual TRef<IData> ExecuteProcedure(const std::string& name, const TRef<IParameters>& params) = 0;
  //! Runs a statement; its rows, or nil when it returns none.
  virtual TRef<IData> ExecuteSQL(const std::string& sql, const TRef<IParameters>& params) = 0;
  //! The same with a second parameter list.
  virtual TRef<IData> ExecuteSQL(const std::string& sql, const TRef<IParameters>& params,
                                 const TRef<IParameters>& moreParams) = 0;
  //! Runs DDL without starting the transaction.
  virtual void ExecuteDDL(const std::string& sql, const TRef<IParameters>& params) = 0;

protected:
  ~IDataDriverTransaction() = default;
};

//! The server's side of a data storage: the connection settings of IDataStorage and the pool of
//! driver instances through which every database transaction of the server begins.
class KS_SERVER_API IServerDataStorage : public virtual IDataStorage {
  KS_INTERFACE(IServerDataStorage, "{6B0E3C51-2F7A-4C1D-9E48-3A5D7B1F0C92}")
  //! Sets the number of pooled instances (at least 1).
  virtual void SetPoolSize(uint32_t value) = 0;
  //! The number of pooled instances.
  virtual uint32_t GetPoolSize() = 0;
  //! The driver kind reported by the first instance; empty while not loaded.
  virtual std::string Kind() = 0;
  //! A driver transaction on a free pooled instance; log (or nil) receives its operation log.
  virtual TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>& log) = 0;
  //! The next value of the named sequence, drawn on a free pooled instance.
  virtual Variant NextSequenceValue(const std::string& name) = 0;
  //! Drops every instance and loads the first one again.
  virtual void LoadDrivers() = 0;
  //! True while the first instance is loaded and valid.
  virtual bool Loaded() = 0;

protected:
  ~IServerDataStorage() = default;
};

}  // namespace kestrova
