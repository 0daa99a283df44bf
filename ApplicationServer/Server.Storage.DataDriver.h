// Server.Storage.DataDriver.h - module Server.Storage.DataDriver: TDataDriver, one loaded
// data-storage driver instance. It loads the driver library by name, resolves its entries,
// creates the driver handle and keeps the records the driver reads for its whole life; the driver
// transaction (Server.Storage.DataDriver.Transaction.h) calls the entries through it, and its
// module also makes the transactions AcquireTransaction hands out.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.Base.h"
#include "Common.Log.h"
#include "Common.Rtl.Variant.h"
#include "Server.Export.h"
#include "Server.Interfaces.h"
#include "Server.Storage.DriverInterface.h"
#include "Server.Storage.DriverLibrary.h"

namespace kestrova {

//! The kind text the engine gives a parameter bound to a password column, so that the operation
//! log hides its value whatever the parameter is called.
inline constexpr const char* kSecretParameterKind = "secret";
//! What a password's value reads as wherever the node answers with one.
inline constexpr const char* kMaskedPasswordValue = "******";

//! The entries of a driver library after CreateDriver, in the order they are resolved.
//! ExecuteAdHocSQL, ExecuteDDL and NextSequenceValue are null when the library does not export
//! them, and so are the five entries of a commit across storages, which count only all together.
struct TDataDriverEntries {
  driver::TFreeDriverEntry FreeDriver = nullptr;
  driver::TCreateTransactionEntry CreateTransaction = nullptr;
  driver::TFreeTransactionEntry FreeTransaction = nullptr;
  driver::TStartTransactionEntry StartTransaction = nullptr;
  driver::TCommitTransactionPhase1Entry CommitTransactionPhase1 = nullptr;
  driver::TCommitTransactionPhase2Entry CommitTransactionPhase2 = nullptr;
  driver::TRollbackTransactionEntry RollbackTransaction = nullptr;
  driver::TTransactionErrorEntry TransactionError = nullptr;
  driver::TExecuteSQLEntry ExecuteSQL = nullptr;
  driver::TExecuteProcedureEntry ExecuteProcedure = nullptr;
  driver::TExecuteAdHocSQLEntry ExecuteAdHocSQL = nullptr;
  driver::TExecuteDDLEntry ExecuteDDL = nullptr;
  driver::TReadSQLResultEntry ReadSQLResult = nullptr;
  driver::TFreeSQLResultEntry FreeSQLResult = nullptr;
  driver::TNextSequenceValueEntry NextSequenceValue = nullptr;
  driver::TGetSchemaEntry GetSchema = nullptr;
  driver::TFreeSchemaEntry FreeSchema = nullptr;
  driver::TStartDistributedTransactionEntry StartDistributedTransaction = nullptr;
  driver::TPrepareTransactionEntry PrepareTransaction = nullptr;
  driver::TPreparedTransactionsEntry PreparedTransactions = nullptr;
  driver::TCommitPreparedTransactionEntry CommitPreparedTransaction = nullptr;
  driver::TRollbackPreparedTransactionEntry RollbackPreparedTransaction = nullptr;
};

//! One loaded driver instance. Construction loads the library and calls CreateDriver without
//! checking the result; every use checks it first (CheckDriver). A transaction holds a reference
//! on its driver, so the library stays loaded while any transaction of it lives.
class KS_SERVER_API TDataDriver : public TInterfacedObject, public IDataDriver {
public:
  //! Loads driverPath + ".so" (else "lib" + the driver name + ".so" in the same directory),
  //! resolves the entries and creates the driver handle. Raises EServerError "DataStorage.LoadDriver"
  //! when the library cannot be loaded or lacks a required entry; then nothing stays loaded.
  TDataDriver(const std::string& driverPath, const std::string& databaseName, const std::string& host,
              const std::string& user, const std::string& password, const std::string& charset, bool utc,
              int32_t poolSize, const std::string& config, std::function<void()> releaseTransaction);
  //! Frees the driver handle and unloads the library.
  ~TDataDriver() override;

  // ---- IDataDriver -----------------------------------------------------------------------------
  //! The text of the info record's Kind (up to its first NUL, at most 20 characters).
  std::string Kind() override;
  //! Remembers the log and creates a driver transaction on this instance (its constructor checks
  //! the driver and creates the driver's transaction handle).
  TRef<IDataDriverTransaction> AcquireTransaction(const TRef<ILog>& log) override;
  //! True from AcquireTransaction until the transaction is released.
  bool InTransaction() override;
  //! Checks the driver, then asks the NextSequenceValue entry; raises when the library has none or
  //! the driver reports a failure.
  Variant NextSequenceValue(const std::string& name) override;
  //! Bit 0 of the info record's Flags.
  bool PoolConnections() override;
  //! The info record's Valid.
  bool Valid() override;
  //! The info record's Error text.
  std::string Error() override;
  //! The millisecond tick count at construction.
  uint64_t LoadedAt() override;

  // ---- further operations ----------------------------------------------------------------------
  //! Raises EServerError "DataDriver.CheckDriver" when the handle is null or the driver is not valid.
  void CheckDriver();
  //! Bit 2 of the info record's Flags: GetSchema is usable.
  bool ReadSchema();
  //! True when the instance takes part in a commit across storages as a prepared participant:
  //! the library exports the five entries for it and the instance sets difPreparedTransactions.
  bool CanPrepare() override;
  //! Writes the operation log entry of a statement (kind "SQL" or "DDL") when there is a log and
  //! the log level includes operations; its parameters and their values follow only when it
  //! includes llInfo too. Values of parameters named like a password column (PWD, PASSWORD,
  //! DSPWD, FSPWD) or of the kind kSecretParameterKind are shown as "**********".
  void DoPerformSQL(const std::string& kind, const std::string& sql, const TRef<IParameters>& params,
                    const TRef<IParameters>& moreParams);

  // ---- what the driver transaction uses --------------------------------------------------------
  //! The driver handle returned by CreateDriver (null when it failed).
  void* Handle() const noexcept { return fHandle; }
  //! The info record as the driver filled it.
  const driver::TDriverInfo& Info() const noexcept { return fInfo; }
  //! The dialect, or null when the driver gave none.
  const driver::TDriverSyntax* Syntax() const noexcept { return fInfo.Syntax; }
  //! The resolved entries.
  const TDataDriverEntries& Entries() const noexcept { return fEntries; }
  //! The storage's database name (the "${DATABASE}" text).
  const std::string& DatabaseName() const noexcept { return fName; }
  //! The database host (the "${HOST}" text).
  const std::string& HostName() const noexcept { return fHost; }
  //! The database user (the "${USER}" text).
  const std::string& UserName() const noexcept { return fUser; }
  //! True when the database stores date-times in UTC.
  bool UTC() const noexcept { return fUTC; }
  //! The operation log set by AcquireTransaction, or nil.
  TRef<ILog> OperationLog() const;
  //! Called by a driver transaction when it is released: clears the in-transaction flag and calls
  //! the release callback once.
  void TransactionReleased();

private:
  void ResolveEntries();

  // Fields in the order of the interface's description of the class.
  void* fHandle = nullptr;
  driver::TDriverInfo fInfo{};
  TRef<ILog> fLog;
  std::string fName;
  uint64_t fLoadedAt = 0;
  bool fUTC = true;
  // Set under the pool's lock, cleared by the release on whatever thread ends the transaction.
  std::atomic<bool> fInTransaction{false};
  // A driver that pools its connections lends this instance to several transactions at once.
  mutable std::mutex fLogLock;
  std::function<void()> fReleaseTransaction;
  TDriverLibrary fLibrary;
  driver::TCreateDriverEntry fCreateDriver = nullptr;
  TDriverCreation<driver::TDriverCreateParameters> fParameters;
  TDataDriverEntries fEntries;
  std::string fHost, fUser;
};

//! The engine's value of a driver variant (null for dvarNull, unassigned for dvarEmpty and for
//! type codes it does not know; dvarError gives an error variant).
KS_SERVER_API Variant DriverVariantToVariant(const driver::TDriverVariant& value);

//! The text of a fixed UTF-16 field of n code units: up to its first NUL, or all n without one.
//! The field may lie at any address (packed records).
KS_SERVER_API std::string DriverFixedText(const driver::TWideChar* text, size_t n);

//! The text of a NUL-terminated UTF-16 text; empty for null.
KS_SERVER_API std::string DriverText(driver::PWideChar text);

//! The reserved word of SQL that the name is, in upper case, or empty. The engine writes names
//! bare where a database would take them as words of the statement, so such a name fails on some
//! driver; it is refused on every driver, for a table, column, index, constraint, sequence or
//! alias, whatever its letter case. The words are those PostgreSQL reserves and those SQLite
//! takes for no name.
KS_SERVER_API std::string_view SqlReservedWord(std::string_view name) noexcept;

//! True for the columns that hold passwords (PWD, PASSWORD, DSPWD, FSPWD, letter case ignored),
//! whose values no log shows, whatever their parameters are called.
KS_SERVER_API bool IsPasswordColumn(std::string_view column) noexcept;

//! The one mask of the password columns in what the node answers: every value that is not empty,
//! in each column of the result for which isPassword(name) holds, becomes "******". Without a
//! test, the columns named like a password column (IsPasswordColumn).
KS_SERVER_API void MaskPasswordColumns(IData* data, const std::function<bool(const std::string&)>& isPassword = {});

}  // namespace kestrova
