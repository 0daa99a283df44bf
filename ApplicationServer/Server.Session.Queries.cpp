// Server.Session.Queries.cpp - the session's operations on the query and the schema of a
// transaction as a client sends them. A query arrives as its JSON text, which the query's own
// reader takes (refusing SQL texts), and runs on the request's transaction only past the checks of
// Server.Session.Rights; the password columns of system tables it reads come back masked. A schema
// text is never turned into DDL: the storage service builds every change from the registered class.
#include "Common.Data.h"
#include "Common.Exception.h"
#include "Common.Parameters.h"
#include "Common.Query.Model.h"
#include "Common.Rtl.Format.h"
#include "Common.Rtl.StringList.h"
#include "Common.Types.h"
#include "Common.Utils.Variants.h"
#include "Server.Session.h"
#include "Server.Storage.DataDriver.h"

namespace kestrova {

namespace {

constexpr const char* kClassName = "TServerSession";
constexpr const char* kClassLevel = "FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF";

void RequireTransaction(const TRef<ITransaction>& transaction, const char* method) {
  if (!transaction)
    throw EServerError(kClassName, method, 0, esError, std::string(method) + " runs only in a transaction.");
}

// Writes go to working storages only, as the client checks before it sends them.
void RequireWorkingStorages(const std::vector<TRef<IStorage>>& storages, const char* operation) {
  for (const TRef<IStorage>& storage : storages) {
    const TStorageType type = storage->GetType();
    if (type != 'W')
      throw EServerError(kClassName, operation, 0, esError,
                         Format("'%s' is %s storage. '%s' operation can be performed only on working storage.",
                                {storage->GetName(), StorageTypeToStr(type), std::string(operation)}));
  }
}

// A query read from a client's text names tables, not its data class: the class is the deepest one
// whose hierarchy the first from entries are, topmost first, as a query on a class joins them.
TRef<IDataClass> ClassOfFroms(IServerDataClasses& registry, IQueryReader& q) {
  TRef<IQueryFromsReader> froms = q.From();
  const int32_t count = froms ? froms->Count() : 0;
  if (count == 0) return nullptr;
  TRef<IDataClass> found = registry.GetByName(froms->ByIndex(0)->Table());
  if (!found || found->GetBaseClass()) return nullptr;
  for (int32_t i = 1; i < count; ++i) {
    TRef<IDataClass> next = registry.GetByName(froms->ByIndex(i)->Table());
    TRef<IDataClass> base = next ? next->GetBaseClass() : nullptr;
    if (!base || !SameText(base->GetName(), found->GetName())) break;
    found = next;
  }
  return found;
}

void NameRowsClasses(IServerDataClasses& registry, IWhereReader* node);

void NameRowsClasses(IServerDataClasses& registry, IQueryReader& q) {
  if (auto* query = dynamic_cast<TQuery*>(&q); query && !query->RootDataClass())
    query->SetRowsClass(ClassOfFroms(registry, q));
  NameRowsClasses(registry, q.Where().get());
  NameRowsClasses(registry, q.Having().get());
}

// The sub-queries of exists conditions are read from the same text.
void NameRowsClasses(IServerDataClasses& registry, IWhereReader* node) {
  if (!node) return;
  if (TRef<IQueryReader> sub = node->Exists()) NameRowsClasses(registry, *sub);
  for (int32_t i = 0; i < node->Count(); ++i) NameRowsClasses(registry, node->ByIndex(i).get());
}

}  // namespace

TRef<IQuery> TServerSession::ClientQuery(const TRef<ITransaction>& transaction,
                                         const std::vector<TRef<IStorage>>& storages, const std::string& text,
                                         const std::string& writeRight, const char* method, bool* systemTables) {
  RequireTransaction(transaction, method);
  TRef<IQuery> query = transaction->Query();
  query->FromString(text, storages);
  TRef<IQueryReader> reader = Supports<IQueryReader>(query);
  if (!reader) throw EServerError(kClassName, method, 0, esError, "The transaction's query cannot be read.");
  if (TRef<IServerDataClasses> registry = fServer ? fServer->GetDataClasses() : nullptr)
    NameRowsClasses(*registry, *reader);
  const bool system = fRights.CheckQuery(transaction, *reader, writeRight);
  if (systemTables) *systemTables = system;
  return query;
}

TSQLs TServerSession::QuerySQLs(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                const std::string& query) {
  return ClientQuery(transaction, storages, query, {}, "QuerySQLs")->ReadSQLs();
}

std::vector<TRef<IData>> TServerSession::QuerySelect(const TRef<ITransaction>& transaction,
                                                     const std::vector<TRef<IStorage>>& storages,
                                                     const std::string& query, bool many) {
  bool system = false;
  TRef<IQuery> read = ClientQuery(transaction, storages, query, {}, "QuerySelect", &system);
  std::vector<TRef<IData>> sets = many ? read->ReadDataMany() : std::vector<TRef<IData>>{read->ReadData()};
  // Passwords never leave the server, whatever a client selects.
  if (system)
    for (const TRef<IData>& set : sets) MaskPasswordColumns(set.get());
  return sets;
}

bool TServerSession::QueryExists(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                 const std::string& query) {
  return ClientQuery(transaction, storages, query, {}, "QueryExists")->Exists();
}

void TServerSession::QueryInsert(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                 const std::string& query) {
  RequireWorkingStorages(storages, "Insert");
  ClientQuery(transaction, storages, query, "c", "QueryInsert")->InsertData();
}

void TServerSession::QueryUpdate(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                 const std::string& query) {
  RequireWorkingStorages(storages, "Update");
  ClientQuery(transaction, storages, query, "w", "QueryUpdate")->UpdateData();
}

void TServerSession::QueryDelete(const TRef<ITransaction>& transaction, const std::vector<TRef<IStorage>>& storages,
                                 const std::string& query) {
  RequireWorkingStorages(storages, "Delete");
  ClientQuery(transaction, storages, query, "d", "QueryDelete")->DeleteData();
}

TRef<ISchema> TServerSession::ClientSchemaChanges(const TRef<IDataClass>& dataClass, const TRef<IStorage>& storage,
                                                  const std::string& text, const char* method) {
  // Changing a class's tables is administering storages.
  CheckRight(nullptr, kGranteeClassID, kClassLevel, "s", true);
  if (!dataClass) throw EServerError(kClassName, method, 0, esError, "The data class is missing.");
  if (!storage) throw EServerError(kClassName, method, 0, esError, "The storage is missing.");
  return Service()->New()->StorageService()->DataClassSchemaChanges(dataClass, storage, text);
}

void TServerSession::SchemaWrite(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                 const TRef<IStorage>& storage, const std::string& schema) {
  RequireTransaction(transaction, "SchemaWrite");
  ClientSchemaChanges(dataClass, storage, schema, "SchemaWrite")->Write();
}

std::string TServerSession::SchemaDDL(const TRef<ITransaction>& transaction, const TRef<IDataClass>& dataClass,
                                      const TRef<IStorage>& storage, const std::string& schema) {
  RequireTransaction(transaction, "SchemaDDL");
  return ClientSchemaChanges(dataClass, storage, schema, "SchemaDDL")->DDL();
}

}  // namespace kestrova
