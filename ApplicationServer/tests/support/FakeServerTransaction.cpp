// FakeServerTransaction.cpp - the fake database's transaction and table query.
#include "FakeServerTransaction.h"

#include <algorithm>
#include <cctype>

#include "Common.Data.h"
#include "Common.Rtl.StringList.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {

// Used for table and column names alike, which makes lookups ignore case. The unsigned char
// parameter matters because toupper is undefined for negative char values.
std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

[[noreturn]] void NotFaked(const char* what) { throw ENotImplemented(std::string("TFakeTransaction.") + what); }

}  // namespace

TFakeTransaction::TFakeTransaction(std::shared_ptr<TFakeDatabase> database, const TRef<ISession>& session)
    : fDatabase(std::move(database)), fSession(session) {}

TFakeTransaction::~TFakeTransaction() = default;

TFakeTransactions::TFakeTransactions() = default;
TFakeTransactions::~TFakeTransactions() = default;

TRef<ITransaction> TFakeTransactions::GetByID(int64_t id) {
  for (const TRef<ITransaction>& t : fList)
    if (t->ID() == id) return t;
  return {};
}

// Takes out at most one entry, the first match; a transaction that is not in the list is ignored.
void TFakeTransactions::Remove(const TRef<ITransaction>& transaction) {
  auto found = std::find(fList.begin(), fList.end(), transaction);
  if (found != fList.end()) fList.erase(found);
}

TRef<IQuery> TFakeTransaction::Query() { NotFaked("Query"); }

// The last two arguments are dropped. The query gets the shared database, so it works directly on
// the same tables as every other query made from it.
TRef<IQuery> TFakeTransaction::Query(const std::vector<TRef<IStorage>>& storages, const std::string& table,
                                     const std::string&, bool) {
  return TRef<IQuery>(MakeRef<TFakeTableQuery>(fDatabase, fSession, storages, table).get());
}

TRef<IQuery> TFakeTransaction::Query(const std::vector<TRef<IStorage>>&, const TRef<IDataClass>&, const std::string&,
                                     bool) {
  NotFaked("Query");
}
TRef<IData> TFakeTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>&, const std::string&,
                                               const TRef<IParameters>&) {
  NotFaked("ExecuteProcedure");
}
TRef<IData> TFakeTransaction::ExecuteProcedure(const std::vector<TRef<IStorage>>&, const std::string&,
                                               const std::vector<TParameterRec>&) {
  NotFaked("ExecuteProcedure");
}
TRef<IData> TFakeTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>&, const std::string&,
                                         const TRef<IParameters>&) {
  NotFaked("ExecuteSQL");
}
TRef<IData> TFakeTransaction::ExecuteSQL(const std::vector<TRef<IStorage>>&, const std::string&,
                                         const std::vector<TParameterRec>&) {
  NotFaked("ExecuteSQL");
}
TRef<ISchema> TFakeTransaction::Schema(const TRef<IStorage>&, const TRef<IDataClass>&) { NotFaked("Schema"); }

// The base gets the table name as written, while fTable holds it in upper case for the lookup.
// Keys a test puts in Tables must therefore be upper case: a query on "Items" looks for "ITEMS"
// and would miss a key "Items".
TFakeTableQuery::TFakeTableQuery(std::shared_ptr<TFakeDatabase> database, const TRef<ISession>& session,
                                 const std::vector<TRef<IStorage>>& storages, const std::string& table)
    : TQuery(session, storages, table, "", true), fDatabase(std::move(database)), fTable(Upper(table)) {}

TFakeTableQuery::~TFakeTableQuery() = default;

std::vector<TRef<IData>> TFakeTableQuery::Select(const std::vector<std::string>& fields) {
  // Journalled before anything can raise, so failed reads show up in the journal as well.
  fDatabase->Journal.push_back("select " + fTable);
  if (fDatabase->FailReads) throw Exception("The table " + fTable + " cannot be read");
  auto table = fDatabase->Tables.find(fTable);
  // A table must exist to be read, though it may be empty: that gives the columns and no records.
  if (table == fDatabase->Tables.end()) throw Exception("No such table: " + fTable);
  TRef<TData> data = MakeRef<TData>();
  // The columns are added first, in the order asked for, because the values below are set by
  // column position.
  for (const std::string& field : fields) data->GetFields()->Add(Upper(field));
  int32_t record = 0;
  for (const auto& row : table->second) {
    for (size_t f = 0; f < fields.size(); ++f) {
      auto value = row.find(Upper(fields[f]));
      // A column the row lacks gives an empty Variant instead of an error: for a row with only ID
      // = 7, selecting "id" and "name" gives 7 and empty.
      data->SetValue(record, static_cast<int32_t>(f), value == row.end() ? Variant() : value->second);
    }
    ++record;
  }
  return {TRef<IData>(data.get())};
}

void TFakeTableQuery::Insert(const std::vector<TParameterRec>& values) {
  fDatabase->Journal.push_back("insert " + fTable);
  if (fDatabase->FailWrites) throw Exception("The table " + fTable + " cannot be written");
  std::map<std::string, Variant> row;
  // Names differing only in case share one column and the last value wins: "Name" = 1 followed by
  // "NAME" = 2 stores 2.
  for (const TParameterRec& value : values) row[Upper(value.Name)] = value.Value;
  // Indexing creates the table on its first insert, so unlike Select, Insert needs no existing
  // table.
  fDatabase->Tables[fTable].push_back(std::move(row));
}

}  // namespace kestrova
