// FakeDriver.cpp - the scriptable driver of FakeDriver.h. Built twice: with every entry, and
// without the optional ExecuteDDL entry (FAKE_OMIT_DDL).
#define KS_DATA_DRIVER_LIBRARY
#include "FakeDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

using namespace kestrova::driver;
using kestrova::test::TFakeCall;
using kestrova::test::TFakeDatabase;
using kestrova::test::TFakeDriverState;
using kestrova::test::TFakeParam;
using kestrova::test::TFakeResult;
using kestrova::test::TFakeTable;

namespace {

// The one state of this library: the test writes the answers into it, and the entries read those
// and add their counts and records. Entries return pointers into its strings and tables, such as
// InvalidError and Syntax, so a test must not replace these while the engine may still read them.
TFakeDriverState gState;
// Every entry changes the state under this lock; the engine calls instances from several threads.
std::mutex gLock;

// The driver handle. It holds only the database name, which Db() uses as the key to that
// database's script and counters.
struct TInstance {
  std::u16string Database;
};

// The transaction handle. Instance is a plain pointer that is not owned, so the driver instance
// has to outlive its transactions. Error owns the text that TransactionError and info->Error point
// to.
struct TTx {
  TInstance* Instance = nullptr;
  std::u16string Error;
  //! The global id the transaction was prepared under, until it ends.
  std::u16string PreparedId;
};

// An open result. Each entry of Fields points at the characters of a string in Names, so Names
// must not change once Fields is filled. Next is the index of the row ReadSQLResult gives out
// next.
struct TResult {
  std::vector<std::u16string> Names;
  std::vector<TFieldInfo> Fields;
  std::vector<std::vector<TValue>> Rows;
  size_t Next = 0;
  std::u16string Database;
};

// Owns a copy of the scripted table, so the arrays GetSchema hands out last until FreeSchema, even
// if the test edits Schemas in between.
struct TSchemaHandle {
  TFakeTable Table;
};

// Null becomes an empty text, so the records do not tell the two apart.
std::u16string Text(PWideChar p) { return p ? std::u16string(p) : std::u16string(); }

// Call with the lock held: the lookup inserts a default entry for a name not seen yet. The
// reference stays good while other databases are added, because a std::map does not move its
// elements.
TFakeDatabase& Db(const TTx* tx) { return gState.Databases[tx->Instance->Database]; }

// Notes the entry in the journal of every database.
void Note(const TTx* tx, const char* entry) {
  std::string name;
  // Cuts each UTF-16 unit down to one char, which keeps ASCII names such as "A.db" readable in the
  // journal.
  for (char16_t c : tx->Instance->Database) name += static_cast<char>(c);
  gState.Journal.push_back(name + " " + entry);
}

// The answer of a call: true, or false with the transaction's error set.
bool Answer(TTx* tx, bool ok) {
  // Success clears the text of an earlier failure, so TransactionError speaks of the latest answer
  // only.
  tx->Error = ok ? u"" : gState.FailError;
  return ok;
}

// Takes deep copies of the texts and bytes, because the engine's pointers may be dead by the time
// the test looks. A count of zero gives an empty list.
std::vector<TFakeParam> CopyParams(const TDriverParameter* params, int32_t count) {
  std::vector<TFakeParam> out;
  for (int32_t i = 0; i < count; ++i) {
    TDriverParameter p;
    // Copying the bytes into a local avoids relying on the alignment of the caller's array.
    std::memcpy(&p, &params[i], sizeof p);
    TFakeParam f;
    f.Name = Text(p.Name);
    f.Kind = p.Kind;
    f.Value.Type = p.Value.Type;
    f.Value.Raw = p.Value;
    if (p.Value.Type == dvtAnsiString && p.Value.AsAnsiString.Data)
      f.Value.Bytes.assign(p.Value.AsAnsiString.Data, p.Value.AsAnsiString.Size);
    if (p.Value.Type == dvtWideString && p.Value.AsWideString.Data)
      f.Value.Wide.assign(p.Value.AsWideString.Data, p.Value.AsWideString.Size);
    if (p.Value.Type == dvtBytes && p.Value.AsBytes.Data)
      f.Value.Bytes.assign(reinterpret_cast<const char*>(p.Value.AsBytes.Data), p.Value.AsBytes.Size);
    out.push_back(std::move(f));
  }
  return out;
}

// The result of a statement, under the lock: the database's own answer, else the global one.
void* MakeResult(TTx* tx, TDriverResult* info) {
  // The database's own Result replaces the global answer as a whole; the two are not merged field
  // by field.
  TFakeResult global{gState.NoResult, gState.Columns, gState.Rows, gState.ResultError};
  const TFakeResult& answer = Db(tx).Result ? *Db(tx).Result : global;
  tx->Error.clear();
  gState.LastCallFailed = false;
  // An error does not rule out a result: with Error set and NoResult false, the caller gets both
  // the text and a handle.
  if (!answer.Error.empty()) {
    tx->Error = answer.Error;
    info->Error = tx->Error.c_str();
    gState.LastCallFailed = true;
  }
  if (answer.NoResult) return nullptr;
  auto r = std::make_unique<TResult>();
  r->Names = answer.Columns;
  // Runs after Names is complete, since growing Names later would move the strings these pointers
  // refer to.
  for (const std::u16string& n : r->Names) r->Fields.push_back(TFieldInfo{n.c_str(), 0});
  r->Rows = answer.Rows;
  r->Database = tx->Instance->Database;
  info->FieldCount = static_cast<int32_t>(r->Fields.size());
  info->Fields = r->Fields.empty() ? nullptr : r->Fields.data();
  // The full row count is reported at once, although the rows are read one by one through
  // ReadSQLResult.
  info->Fetched = static_cast<int32_t>(r->Rows.size());
  // Ownership passes to the engine, which gives the handle back through FreeSQLResult.
  return r.release();
}

// Sleeps as the database is told to, outside the lock, and counts the calls that run at once.
void Work(TTx* tx) {
  int delay = 0;
  {
    std::lock_guard<std::mutex> lock(gLock);
    delay = Db(tx).DelayMs;
    // Counts itself before comparing. If two calls sleep at the same time, Running goes 1, 2 and
    // MostAtOnce stays 2 after both have left.
    gState.MostAtOnce = std::max(gState.MostAtOnce, ++gState.Running);
  }
  if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
  std::lock_guard<std::mutex> lock(gLock);
  --gState.Running;
}

// Ends the prepared transaction of the id as committed or rolled back.
void EndPrepared(TFakeDatabase& db, const std::u16string& id, bool commit) {
  // An id that is not in the set is ignored, so an id ended twice is listed only once as committed
  // or rolled back.
  if (!db.Prepared.erase(id)) return;
  (commit ? db.Committed : db.RolledBack).push_back(id);
}

// Shared by the plain and the distributed start. The call is counted and noted before the answer
// is chosen, so failed starts show up too.
int32_t Start(void* transaction, bool distributed) {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++gState.StartCalls;
  ++(distributed ? db.DistributedStartCalls : db.StartCalls);
  Note(tx, distributed ? "StartDistributed" : "Start");
  // Zero means failure, and either level can cause it: the database by StartResult false, the
  // global state by an id of 0. With the defaults the answer is 7.
  const int32_t id = db.StartResult ? gState.StartResult : 0;
  Answer(tx, id != 0);
  return id;
}

}  // namespace

extern "C" KS_DRIVER_EXPORT TFakeDriverState* FakeDriverState() { return &gState; }

// Lock and unlock must come in pairs on the same thread. Between them that thread must not call an
// entry that takes the lock, or it would wait for itself.
extern "C" KS_DRIVER_EXPORT void FakeDriverLock(bool lock) {
  if (lock)
    gLock.lock();
  else
    gLock.unlock();
}

namespace kestrova::driver {

void* CreateDriver(PWideChar name, TDriverCreateParameters*, TDriverInfo* info) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.CreateDriverCalls;
  auto* instance = new TInstance{Text(name)};
  // The lookup also creates the database's entry, with default answers if the test has not
  // scripted it.
  const TFakeDatabase& db = gState.Databases[instance->Database];
  // Copies at most 20 characters and no terminator: "Fake" writes 4 units, or 8 bytes, and leaves
  // the rest of info->Kind as the caller had it.
  const size_t n = std::min<size_t>(gState.Kind.size(), 20);
  std::memcpy(info->Kind, gState.Kind.data(), n * sizeof(char16_t));
  // A database that does not prepare loses just this one flag; the other global flags stay.
  info->Flags = db.Prepares ? gState.Flags : gState.Flags & ~difPreparedTransactions;
  info->Valid = gState.Valid ? 1 : 0;
  info->Error = gState.Valid ? nullptr : gState.InvalidError.c_str();
  info->Syntax = &gState.Syntax;
  // The instance is returned even when Valid is false, so the failure shows in info and the handle
  // still has to be freed.
  return instance;
}

// Needs no lock, since it touches only the instance. The database's entry stays in the state for
// the test to read.
void FreeDriver(void* driver) noexcept { delete static_cast<TInstance*>(driver); }

void* CreateTransaction(void* driver) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.CreateTransactionCalls;
  if (gState.CreateTransactionNull) return nullptr;
  TTx* tx = new TTx;
  tx->Instance = static_cast<TInstance*>(driver);
  // A scripted text gives a handle that already carries an error, which differs from the null
  // handle above.
  tx->Error = gState.CreateTransactionError;
  return tx;
}

void FreeTransaction(void* transaction) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.FreeTransactionCalls;
  // A prepared transaction outlives its handle, as a database keeps it.
  delete static_cast<TTx*>(transaction);
}

int32_t StartTransaction(void* transaction) noexcept { return Start(transaction, false); }

int32_t StartDistributedTransaction(void* transaction) noexcept { return Start(transaction, true); }

// Changes no prepared id: it only counts and answers, and unlike phase 2 it is not written to the
// journal.
TDriverBoolean CommitTransactionPhase1(void* transaction) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  ++gState.Phase1Calls;
  ++Db(tx).Phase1Calls;
  return Answer(tx, gState.Phase1Result);
}

TDriverBoolean PrepareTransaction(void* transaction, PWideChar globalId) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++db.PrepareCalls;
  Note(tx, "Prepare");
  // On failure the handle keeps no new id and the set is unchanged, so a later commit or rollback
  // has nothing more to end.
  if (!Answer(tx, db.PrepareResult)) return 0;
  tx->PreparedId = Text(globalId);
  db.Prepared.insert(tx->PreparedId);
  return 1;
}

TDriverBoolean CommitTransactionPhase2(void* transaction) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++gState.Phase2Calls;
  ++db.Phase2Calls;
  Note(tx, "Commit");
  // Both the global and the database's flag must be true. On failure PreparedId is kept and the id
  // stays in Prepared, so a later call on this handle can still end it.
  if (!Answer(tx, gState.Phase2Result && db.Phase2Result)) return 0;
  // The exchange empties PreparedId while passing on the old value, so a second commit or rollback
  // on the handle does not end the id again.
  if (!tx->PreparedId.empty()) EndPrepared(db, std::exchange(tx->PreparedId, u""), true);
  return 1;
}

TDriverBoolean RollbackTransaction(void* transaction) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++gState.RollbackCalls;
  ++db.RollbackCalls;
  Note(tx, "Rollback");
  if (!Answer(tx, gState.RollbackResult && db.RollbackResult)) return 0;
  // Same hand-over as in the commit, but the id is recorded under RolledBack. A transaction that
  // was never prepared skips this.
  if (!tx->PreparedId.empty()) EndPrepared(db, std::exchange(tx->PreparedId, u""), false);
  return 1;
}

// Builds a one-column result of the ids that start with the prefix, in the sorted order of the
// set. It is read and freed like a statement's result.
void* PreparedTransactions(void* transaction, PWideChar prefix, TDriverResult* info) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++db.ListCalls;
  *info = TDriverResult{};
  if (!Answer(tx, db.ListResult)) {
    info->Error = tx->Error.c_str();
    return nullptr;
  }
  auto r = std::make_unique<TResult>();
  r->Names = {u"GID"};
  r->Fields.push_back(TFieldInfo{r->Names[0].c_str(), 0});
  const std::u16string start = Text(prefix);
  for (const std::u16string& id : db.Prepared) {
    // Compares only the first start.size() units: "ab12" matches "ab", while "a" is shorter and
    // does not. A null prefix became empty and lets every id through.
    if (id.compare(0, start.size(), start) != 0) continue;
    // The texts stay in the set until the result is freed: nothing ends them meanwhile.
    TValue v{};
    v.Type = dvtWideString;
    // The size counts UTF-16 units, not bytes.
    v.AsWideString.Size = static_cast<uint32_t>(id.size());
    v.AsWideString.Data = id.data();
    r->Rows.push_back({v});
  }
  info->FieldCount = 1;
  info->Fields = r->Fields.data();
  info->Fetched = static_cast<int32_t>(r->Rows.size());
  return r.release();
}

// Ends an id by name, whichever handle prepared it; the transaction passed in only selects the
// database and receives the error.
TDriverBoolean CommitPreparedTransaction(void* transaction, PWideChar globalId) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++db.CommitPreparedCalls;
  Note(tx, "CommitPrepared");
  if (!Answer(tx, db.CommitPreparedResult)) return 0;
  // An unknown id changes nothing here, yet the call still answers success.
  EndPrepared(db, Text(globalId), true);
  return 1;
}

TDriverBoolean RollbackPreparedTransaction(void* transaction, PWideChar globalId) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  TTx* tx = static_cast<TTx*>(transaction);
  TFakeDatabase& db = Db(tx);
  ++db.RollbackPreparedCalls;
  Note(tx, "RollbackPrepared");
  if (!Answer(tx, db.RollbackPreparedResult)) return 0;
  EndPrepared(db, Text(globalId), false);
  return 1;
}

PWideChar TransactionError(void* transaction) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  // The pointer leads into the handle's own string, so it holds only until the next call that sets
  // the error or frees the transaction.
  return static_cast<TTx*>(transaction)->Error.c_str();
}

void* ExecuteSQL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count,
                 TDriverResult* info) noexcept {
  TTx* tx = static_cast<TTx*>(transaction);
  // Must come before the lock is taken, because Work takes the same lock itself.
  Work(tx);
  std::lock_guard<std::mutex> lock(gLock);
  // Recorded before the failure check, so a statement that is made to fail still appears in Calls,
  // Statements, Journal and Threads.
  gState.Calls.push_back(TFakeCall{"SQL", Text(sql), CopyParams(parameters, count)});
  Db(tx).Statements.push_back(Text(sql));
  Note(tx, "SQL");
  gState.Threads.push_back(std::hash<std::thread::id>()(std::this_thread::get_id()));
  for (const std::u16string& text : Db(tx).FailContaining) {
    if (Text(sql).find(text) == std::u16string::npos) continue;
    tx->Error = u"cannot run " + Text(sql);
    info->Error = tx->Error.c_str();
    return nullptr;
  }
  return MakeResult(tx, info);
}

// Unlike ExecuteSQL it does not sleep, and it leaves Statements, Journal and Threads alone.
void* ExecuteProcedure(void* transaction, PWideChar proc, TDriverParameter* parameters, int32_t count,
                       TDriverResult* info) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  // The parameters are copied before any output value is written, so Calls shows what the engine
  // sent.
  gState.Calls.push_back(TFakeCall{"PROCEDURE", Text(proc), CopyParams(parameters, count)});
  for (int32_t i = 0; i < count; ++i) {
    TDriverParameter p;
    std::memcpy(&p, &parameters[i], sizeof p);
    auto it = gState.OutValues.find(Text(p.Name));
    // Input parameters are never overwritten, even when OutValues has their name; an output
    // without a scripted value keeps what was sent.
    if (p.Kind == dpkInput || it == gState.OutValues.end()) continue;
    std::memcpy(&parameters[i].Value, &it->second, sizeof(TValue));
  }
  return MakeResult(static_cast<TTx*>(transaction), info);
}

#if !defined(FAKE_OMIT_DDL)
// Returns nothing, so the engine learns of a failure only through TransactionError. The error is
// cleared first, or an older one would look like this statement's.
void ExecuteDDL(void* transaction, PWideChar sql, TDriverParameter* parameters, int32_t count) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  const std::u16string text = Text(sql);
  gState.Calls.push_back(TFakeCall{"DDL", text, CopyParams(parameters, count)});
  TTx* tx = static_cast<TTx*>(transaction);
  tx->Error.clear();
  for (const std::u16string& marker : gState.FailDDLContaining)
    if (text.find(marker) != std::u16string::npos) tx->Error = u"cannot run " + text;
}
#endif

void ReadSQLResult(void* result, TValue* data, int32_t*) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.ReadCalls;
  TResult* r = static_cast<TResult*>(result);
  // Past the last row the call is counted in ReadCalls, but data is left untouched and RowsRead
  // does not grow.
  if (r->Next >= r->Rows.size()) return;
  ++gState.Databases[r->Database].RowsRead;
  const std::vector<TValue>& row = r->Rows[r->Next++];
  // Bounded by both sizes: a row of 2 values under 3 fields writes 2 and leaves the third slot
  // alone, and a longer row is cut to the field count.
  std::memcpy(data, row.data(), std::min(row.size(), r->Fields.size()) * sizeof(TValue));
}

void FreeSQLResult(void* result) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.FreeResultCalls;
  delete static_cast<TResult*>(result);
}

TDriverVariant NextSequenceValue(void*, PWideChar) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  // One counter for all names and databases: 1, 2, 3 and so on. It lies outside gState, so
  // resetting the state does not restart it.
  static int64_t next = 0;
  TDriverVariant v{};
  v.VType = dvarInt64;
  v.VInt64 = ++next;
  return v;
}

void* GetSchema(void*, PWideChar table, TDriverTableField** fields, int32_t* fieldsCount, TDriverTableIndex** indices,
                int32_t* indicesCount, TDriverTableConstraint** constraints, int32_t* constraintsCount) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.GetSchemaCalls;
  gState.SchemaTables.push_back(Text(table));
  auto it = gState.Schemas.find(Text(table));
  // An unknown table gives null and leaves the output arguments unset; the name is already in
  // SchemaTables.
  if (it == gState.Schemas.end()) return nullptr;
  auto h = std::make_unique<TSchemaHandle>();
  h->Table = it->second;
  *fields = h->Table.Fields.empty() ? nullptr : h->Table.Fields.data();
  *fieldsCount = static_cast<int32_t>(h->Table.Fields.size());
  *indices = h->Table.Indices.empty() ? nullptr : h->Table.Indices.data();
  *indicesCount = static_cast<int32_t>(h->Table.Indices.size());
  *constraints = h->Table.Constraints.empty() ? nullptr : h->Table.Constraints.data();
  *constraintsCount = static_cast<int32_t>(h->Table.Constraints.size());
  return h.release();
}

void FreeSchema(void* schema) noexcept {
  std::lock_guard<std::mutex> lock(gLock);
  ++gState.FreeSchemaCalls;
  delete static_cast<TSchemaHandle*>(schema);
}

}  // namespace kestrova::driver
