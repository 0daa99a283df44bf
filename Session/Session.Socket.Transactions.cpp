// Session.Socket.Transactions.cpp - the client transactions: nested starts counted, the outermost
// start and end sent, the rollback-only mark of an inner Rollback, the loss at a reconnect; the
// session's list of started transactions; and the remote queries and schemas that execute
// through a transaction.
#include <memory>

#include "Common.Data.h"
#include "Common.Parameters.h"
#include "Common.Query.Schema.h"
#include "Common.Query.h"
#include "Common.RequestConsts.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"
#include "Common.Security.h"
#include "Common.Types.h"
#include "Common.Utils.Variants.h"
#include "Session.Socket.Internal.h"
#include "Session.Socket.h"

namespace kestrova {

// ---------------------------------------------------------------------------------------------
// The remote query and schema

//! A query whose executors send it to the node in the transaction (requests 131 to 135, 138). It
//! holds its transaction.
class TTransaction::TQuery : public kestrova::TQuery {
public:
  TQuery(TTransaction* transaction, const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages,
         const std::string& table, const std::string& alias, bool checkSecurity)
      : kestrova::TQuery(session, storages, table, alias, checkSecurity), fTransaction(transaction) {}
  TQuery(TTransaction* transaction, const TRef<ISession>& session, const std::vector<TRef<IStorage>>& storages,
         const TRef<IDataClass>& dataClass, const std::string& alias, bool checkSecurity)
      : kestrova::TQuery(session, storages, dataClass, alias, checkSecurity), fTransaction(transaction) {}

  //! Request 138: the statements the node would run for the query.
  TSQLs ReadSQLs() override;
  //! Request 131 for one result set.
  TRef<IData> ReadData() override;
  //! Request 131 for a result set per table.
  std::vector<TRef<IData>> ReadDataMany() override;
  //! Requests 133, 132 and 134, each after the logged-in user's right on the root data class and
  //! the working storages are checked (nothing is sent when either fails).
  void UpdateData() override;
  void InsertData() override;
  void DeleteData() override;
  //! Request 135: "exists", false when the node sends none.
  bool Exists() override;

private:
  // A request of the query in its transaction, "storage" added after first (a name and a value).
  std::unique_ptr<TSessionRequest> Request(TClientSession& session, int32_t code);
  TRef<IData> Select(bool many, std::vector<TRef<IData>>* sets);
  void Change(int32_t code, const char* parameter, const TRights& right, const char* operation);

  TRef<TTransaction> fTransaction;
};

//! A schema whose database operations run at the node in the transaction (requests 360 to 362).
class TTransaction::TSchema : public kestrova::TSchema {
public:
  TSchema(TTransaction* transaction, const TRef<ISession>& session, const TRef<IStorage>& storage,
          const TRef<IDataClass>& dataClass)
      : kestrova::TSchema(session, storage, dataClass), fTransaction(transaction) {}

  //! Request 360: the schema as the node reads it ("SCHDATA"; the empty text without one).
  void Read() override;
  //! Request 361: the node applies the schema.
  void Write() override;
  //! Request 362: the DDL the node would run (the empty text without "SCHDATA").
  std::string DDL() override;

private:
  // "SCHSTORAGE" and "SCHCLS" first.
  std::unique_ptr<TSessionRequest> Request(TClientSession& session, int32_t code);

  TRef<TTransaction> fTransaction;
};

// ---------------------------------------------------------------------------------------------
// TTransaction

TTransaction::TTransaction(TClientSession* session)
    : fSessionLink(session ? session->fLink : MakeRef<TClientSessionLink>(nullptr)) {}

TTransaction::~TTransaction() = default;

TRef<TClientSession> TTransaction::Session() {
  TRef<TClientSession> session = fSessionLink->Acquire();
  if (!session)
    throw EClientError(kClientSessionClassName, "Transaction", -1, esError, "The session of transaction %d is gone",
                       {fID.load()});
  return session;
}

void TTransaction::MarkLost(const std::string& address) {
  std::lock_guard<std::mutex> guard(fLostSync);
  fLostAddress = address;
  fLost.store(true);
}

void TTransaction::CheckNotLost() {
  if (fLost.load()) RaiseLost();
}

void TTransaction::RaiseLost() {
  std::string address;
  {
    std::lock_guard<std::mutex> guard(fLostSync);
    address = fLostAddress;
  }
  throw EClientError(kClientSessionClassName, "Transaction", -1, esError,
                     "Transaction %d was lost when the connection to %s was re-established; it has been rolled back",
                     {fID.load(), address});
}

void TTransaction::BecomeIdle() {
  fLevel.store(0);
  fRollbackOnly = false;
  if (fLost.exchange(false)) fRenew = true;
}

void TTransaction::EndedByLogout() {
  BecomeIdle();
  fRenew = true;
}

void TTransaction::Unlist(TClientSession& session) {
  if (!fAutoStartTransaction) session.fTransactions->Remove(TRef<ITransaction>(this));
}

void TTransaction::Start() {
  TRef<TClientSession> session = Session();
  if (fLevel.load() > 0) {
    ++fLevel;
    return;
  }
  // After the node's transaction is gone its identifier may name another's: ask for a new one.
  const int64_t asked = fRenew ? 0 : fID.load();
  const uint64_t reconnects = session->Reconnects();
  TSessionRequest request(*session, TRequests::TransactionStart, this, asked);
  request.Add("transactionId", Variant(asked));
  uint64_t relogin = 0;
  request.Post(&relogin);
  const int64_t id = VarToInt64(request.Result("transactionId"));
  fID.store(id);
  fRenew = false;
  fRollbackOnly = false;
  fLevel.store(1);
  // A reconnect of this post itself came before the node's answer and loses nothing.
  if (!fAutoStartTransaction) session->ListStarted(this, relogin ? relogin : reconnects);
}

void TTransaction::Commit() {
  TRef<TClientSession> session = Session();
  if (fLevel.load() == 0)
    throw EClientError(kClientSessionClassName, "Commit", -1, esError, "Transaction %d is not started", {fID.load()});
  if (fLost.load()) {
    // Nothing of it is left to commit; the error says so at every level.
    if (--fLevel == 0) BecomeIdle();
    RaiseLost();
  }
  if (--fLevel > 0) return;
  const bool rollbackOnly = fRollbackOnly;
  End(*session, rollbackOnly ? TRequests::TransactionRollback : TRequests::TransactionCommit);
  if (rollbackOnly)
    throw EClientError(kClientSessionClassName, "Commit", -1, esError,
                       "Transaction %d was rolled back: an inner Rollback marked it rollback-only", {fID.load()});
}

void TTransaction::Rollback() {
  TRef<TClientSession> session = Session();
  if (fLevel.load() == 0)
    throw EClientError(kClientSessionClassName, "Rollback", -1, esError, "Transaction %d is not started",
                       {fID.load()});
  if (fLost.load()) {
    // The node has rolled it back already.
    if (--fLevel == 0) BecomeIdle();
    return;
  }
  if (--fLevel > 0) {
    // What the caller rolled back must not be committed by an outer Commit.
    fRollbackOnly = true;
    return;
  }
  End(*session, TRequests::TransactionRollback);
}

void TTransaction::End(TClientSession& session, int32_t code) {
  try {
    session.Post(code, nullptr, nullptr, TRef<ITransaction>(this));
  } catch (...) {
    // The node has ended it or cannot be asked: a dead transaction is not listed.
    BecomeIdle();
    Unlist(session);
    throw;
  }
  BecomeIdle();
  Unlist(session);
}

TRef<IQuery> TTransaction::Query() { return Query(std::vector<TRef<IStorage>>{}, std::string(), std::string(), true); }

TRef<IQuery> TTransaction::Query(const std::vector<TRef<IStorage>>& storages, const std::string& table,
                                 const std::string& alias, bool checkSecurity) {
  TRef<TClientSession> session = Session();
  return TRef<IQuery>(
      MakeRef<TQuery>(this, TRef<ISession>(session.get()), storages, table, alias, checkSecurity).get());
}

TRef<IQuery> TTransaction::Query(const std::vector<TRef<IStorage>>& storages, const TRef<IDataClass>& dataClass,
                                 const std::string& alias, bool checkSecurity) {
  TRef<TClientSession> session = Session();
  return TRef<IQuery>(
      MakeRef<TQuery>(this, TRef<ISession>(session.get()), storages, dataClass, alias, checkSecurity).get());
}

TRef<IData> TTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                                           const TRef<IParameters>& params) {
  return Session()->ExecuteSQLProcedure(TRef<ITransaction>(this), storages, procedure, params);
}

TRef<IData> TTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>& storages, const std::string& procedure,
                                           const std::vector<TParameterRec>& params) {
  return ExecuteProcedure(storages, procedure, ParametersFromArray(params));
}

TRef<IData> TTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                     const TRef<IParameters>& params) {
  return Session()->ExecuteSQL(TRef<ITransaction>(this), storages, sql, params);
}

TRef<IData> TTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>& storages, const std::string& sql,
                                     const std::vector<TParameterRec>& params) {
  return ExecuteSQL(storages, sql, ParametersFromArray(params));
}

TRef<ISchema> TTransaction::Schema(const TRef<IStorage>& storage, const TRef<IDataClass>& dataClass) {
  TRef<TClientSession> session = Session();
  return TRef<ISchema>(MakeRef<TSchema>(this, TRef<ISession>(session.get()), storage, dataClass).get());
}

void TTransaction::CheckWorkingStorages(const std::string& operation, const std::vector<TRef<IStorage>>& storages) {
  for (const TRef<IStorage>& storage : storages) {
    const TStorageType type = storage->GetType();
    if (type != 'W')
      throw Exception(Format("'%s' is %s storage. '%s' operation can be performed only on working storage.",
                             {storage->GetName(), StorageTypeToStr(type), operation}));
  }
}

// ---------------------------------------------------------------------------------------------
// TTransactions

TTransactions::TTransactions() = default;

TTransactions::~TTransactions() = default;

TRef<ITransaction> TTransactions::GetByID(int64_t id) {
  return fList.Find([id](const TRef<ITransaction>& transaction) { return transaction->ID() == id; });
}

// ---------------------------------------------------------------------------------------------
// TTransaction::TQuery

std::unique_ptr<TSessionRequest> TTransaction::TQuery::Request(TClientSession& session, int32_t code) {
  return std::make_unique<TSessionRequest>(session, code, fTransaction.get(), fTransaction->ID());
}

TSQLs TTransaction::TQuery::ReadSQLs() {
  TRef<TClientSession> session = fTransaction->Session();
  std::unique_ptr<TSessionRequest> request = Request(*session, TRequests::RecordQuerySqls);
  request->Add("sqls", Variant(ToString()));
  request->Add("storage", GetStorageNames(Storages()));
  request->Add("shortSqls", Variant(true));
  request->Post();
  TSQLs sqls;
  sqls.SelectSQL(VarToStr(request->Result("sqls_select")));
  sqls.InsertSQLs(TVarUtils::VariantToStringArray(request->Result("sqls_inserts")));
  sqls.UpdateSQLs(TVarUtils::VariantToStringArray(request->Result("sqls_updates")));
  sqls.DeleteSQLs(TVarUtils::VariantToStringArray(request->Result("sqls_deletes")));
  return sqls;
}

TRef<IData> TTransaction::TQuery::Select(bool many, std::vector<TRef<IData>>* sets) {
  TRef<TClientSession> session = fTransaction->Session();
  std::unique_ptr<TSessionRequest> request = Request(*session, TRequests::RecordQuerySelect);
  request->Add("select", Variant::FromInterface(static_cast<IQuery*>(this)));
  request->Add("storage", GetStorageNames(Storages()));
  request->Add("selectMany", Variant(many));
  request->Post();
  if (sets) *sets = request->ResultSets();
  return many ? TRef<IData>() : request->ResultSet();
}

TRef<IData> TTransaction::TQuery::ReadData() { return Select(false, nullptr); }

std::vector<TRef<IData>> TTransaction::TQuery::ReadDataMany() {
  std::vector<TRef<IData>> sets;
  Select(true, &sets);
  return sets;
}

void TTransaction::TQuery::Change(int32_t code, const char* parameter, const TRights& right, const char* operation) {
  TRef<TClientSession> session = fTransaction->Session();
  // Both checks save a round trip only: the node checks again.
  if (TRef<IDataClass> root = RootDataClass()) root->CheckRight(right.ToString(), true);
  CheckWorkingStorages(operation, Storages());
  std::unique_ptr<TSessionRequest> request = Request(*session, code);
  request->Add(parameter, Variant(ToString()));
  request->Add("storage", GetStorageNames(Storages()));
  request->Post();
}

void TTransaction::TQuery::UpdateData() { Change(TRequests::RecordQueryUpdate, "update", TRights::Change, "Update"); }

void TTransaction::TQuery::InsertData() { Change(TRequests::RecordQueryInsert, "insert", TRights::Create, "Insert"); }

void TTransaction::TQuery::DeleteData() { Change(TRequests::RecordQueryDelete, "delete", TRights::Delete, "Delete"); }

bool TTransaction::TQuery::Exists() {
  TRef<TClientSession> session = fTransaction->Session();
  std::unique_ptr<TSessionRequest> request = Request(*session, TRequests::RecordQueryExists);
  request->Add("select", Variant::FromInterface(static_cast<IQuery*>(this)));
  request->Add("storage", GetStorageNames(Storages()));
  request->Add("selectMany", Variant(false));
  request->Post();
  return VarToBool(request->Result("exists", Variant(false)));
}

// ---------------------------------------------------------------------------------------------
// TTransaction::TSchema

std::unique_ptr<TSessionRequest> TTransaction::TSchema::Request(TClientSession& session, int32_t code) {
  if (!Storage() || !DataClass())
    throw EArgumentException("A schema of the node needs a storage and a data class");
  auto request = std::make_unique<TSessionRequest>(session, code, fTransaction.get(), fTransaction->ID());
  request->Add("SCHSTORAGE", Variant(Storage()->GetName()));
  request->Add("SCHCLS", Variant(DataClass()->GetName()));
  return request;
}

void TTransaction::TSchema::Read() {
  TRef<TClientSession> session = fTransaction->Session();
  std::unique_ptr<TSessionRequest> request = Request(*session, TRequests::DataclassSchemaRead);
  request->Post();
  LoadFromString(VarToStr(request->Result("SCHDATA", Variant(std::string()))));
}

void TTransaction::TSchema::Write() {
  TRef<TClientSession> session = fTransaction->Session();
  std::unique_ptr<TSessionRequest> request = Request(*session, TRequests::DataclassSchemaWrite);
  request->Add("SCHDATA", Variant(SaveToString()));
  request->Post();
}

std::string TTransaction::TSchema::DDL() {
  TRef<TClientSession> session = fTransaction->Session();
  std::unique_ptr<TSessionRequest> request = Request(*session, TRequests::DataclassSchemaDdl);
  request->Add("SCHDATA", Variant(SaveToString()));
  request->Post();
  return VarToStr(request->Result("SCHDATA", Variant(std::string())));
}

}  // namespace kestrova
