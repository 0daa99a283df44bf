// Drivers.Guard.test.cpp - the driver entries when memory runs out, on either SQL driver (the
// backend of the test program) and, in a program of its own, on the directory-services driver
// against a throwaway slapd: every call is repeated with this thread's allocations failing
// from the first, the second, the third ... one on, until a run meets no failure. No exception
// may cross the C border; a call that failed says so in its error text, and the same call with
// memory to spare works again at once. Reading a row and freeing anything must not need memory.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Common.Rtl.Unicode.h"
#include "DriverTest.h"
#include "FailingNew.h"
#ifdef KS_GUARD_DIRECTORY
#include "SlapdTestServer.h"
#endif

namespace kestrova::test {
namespace {

using namespace driver;

std::string Text(PWideChar p) { return p ? Utf16ToUtf8(std::u16string_view(p)) : std::string(); }

// The entry calls of one run, each with the allocations failing from the n-th one on (counted
// over the run); a negative n lets every allocation succeed.
class TArm {
public:
  explicit TArm(long n) : fLeft(n) {}
  //! Calls the entry; what it gives back, or a default value when an exception escaped it.
  template <class F>
  auto operator()(F&& entry) -> decltype(entry()) {
    using R = decltype(entry());
    if (fLeft >= 0) FailAllocationsAfter(fLeft);
    try {
      if constexpr (std::is_void_v<R>) {
        entry();
        Settle();
        return;
      } else {
        R result = entry();
        Settle();
        return result;
      }
    } catch (...) {
      Settle();
      fEscaped = true;
    }
    if constexpr (!std::is_void_v<R>) return R{};
  }
  //! Calls an entry that must not need memory: it may not meet a failure, however early it comes.
  template <class F>
  auto Frugal(F&& entry) -> decltype(entry()) {
    TArm strict(0);
    auto settle = [&] {
      fFrugalFailed = fFrugalFailed || strict.fHit || strict.fEscaped;
    };
    if constexpr (std::is_void_v<decltype(entry())>) {
      strict(entry);
      settle();
    } else {
      auto result = strict(entry);
      settle();
      return result;
    }
  }
  bool Hit() const { return fHit; }
  bool Escaped() const { return fEscaped; }
  bool FrugalFailed() const { return fFrugalFailed; }

private:
  void Settle() {
    if (fLeft < 0) return;
    // The count runs on over the run's later calls.
    bool hit = StopFailing();
    fHit = fHit || hit;
    if (hit) fLeft = 0;
  }
  long fLeft;
  bool fHit = false, fEscaped = false, fFrugalFailed = false;
};

// What a run gave: success, or the error the driver reported.
struct TOutcome {
  bool Ok = false;
  std::string Error;
};

// The sweep of a call, for the fixtures of every driver.
class GuardSweep : public ::testing::Test {
protected:
  // Repeats run(arm) with the allocations failing ever later until a run meets no failure; see
  // the top of the file. also is a text that a failed run may give besides "Out of memory".
  // Returns the number of runs that met a failure: the allocations of the call.
  template <class Run>
  long Sweep(const std::string& what, Run&& run, const std::string& also = "") {
    for (long n = 0; n < 20000; ++n) {
      TArm arm(n);
      TOutcome o = run(arm);
      auto fail = [&](const std::string& why) {
        ADD_FAILURE() << what << " with the allocations failing from the " << n << "th on: " << why;
        return -1;
      };
      if (arm.Escaped()) return fail("an exception crossed the C border");
      if (arm.FrugalFailed()) return fail("reading or freeing needed memory");
      if (!arm.Hit()) {
        if (!o.Ok) return fail("no allocation failed, yet the call failed: " + o.Error);
        fAllocations[what] = n;
        return n;
      }
      if (!o.Ok && o.Error != "Out of memory" && (also.empty() || o.Error != also))
        return fail("the call failed with " + o.Error);
      TArm spare(-1);
      TOutcome again = run(spare);
      if (!again.Ok) return fail("the call after it failed: " + again.Error);
    }
    ADD_FAILURE() << what << ": no run without a failure";
    return -1;
  }

  // The calls that must have met failures, or the sweep proved nothing.
  void ExpectAllocations(std::initializer_list<const char*> calls) {
    for (const char* c : calls) EXPECT_GT(fAllocations[c], 0) << c << " needed no memory at all";
  }

  // CreateDriver straight from the driver's library, with these connection parameters.
  void SweepCreateDriver(const std::string& driver, const std::string& database, const std::string& host,
                         const std::string& user, const std::string& password) {
    std::string path = DriverPath(driver) + ".so";
    void* library = dlopen(path.c_str(), RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    auto create = reinterpret_cast<TCreateDriverEntry>(dlsym(library, "CreateDriver"));
    auto free = reinterpret_cast<TFreeDriverEntry>(dlsym(library, "FreeDriver"));
    std::u16string name = Utf8ToUtf16(database), host16 = Utf8ToUtf16(host), user16 = Utf8ToUtf16(user),
                   password16 = Utf8ToUtf16(password);
    TDriverCreateParameters parameters{};
    parameters.Name = name.c_str();
    parameters.Host = host16.c_str();
    parameters.User = user16.c_str();
    parameters.Password = password16.c_str();
    parameters.Charset = parameters.Config = u"";
    parameters.PoolSize = 1;
    Sweep("CreateDriver", [&](TArm& arm) {
      TDriverInfo info{};
      void* d = arm([&] { return create(name.c_str(), &parameters, &info); });
      TOutcome o{d != nullptr && info.Valid != 0, Text(info.Error)};
      if (!d && o.Error.empty()) o.Error = "(no handle)";
      arm.Frugal([&] { free(d); });
      return o;
    }, "(no handle)");
    dlclose(library);
  }

  // CreateTransaction on an open instance of a driver.
  void SweepCreateTransaction(const TDataDriverEntries& entries, void* driver) {
    Sweep("CreateTransaction", [&](TArm& arm) {
      void* tx = arm([&] { return entries.CreateTransaction(driver); });
      TOutcome o{tx != nullptr && Text(entries.TransactionError(tx)).empty(),
                 tx ? Text(entries.TransactionError(tx)) : "(no handle)"};
      arm.Frugal([&] { entries.FreeTransaction(tx); });
      return o;
    }, "(no handle)");
  }

  std::map<std::string, long> fAllocations;  // by call: the allocations of its run without failure
};

#ifndef KS_GUARD_DIRECTORY

class DriverGuard : public GuardSweep {
protected:
  void SetUp() override {
    fBackend = MakeBackend();
    fDriver = fBackend->Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    fTx = E().CreateTransaction(fDriver->Handle());
    ASSERT_NE(fTx, nullptr);
    ASSERT_EQ(Text(E().TransactionError(fTx)), "");
    Ok("CREATE TABLE KS_G (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(20), AMOUNT NUMERIC(18,4), DATA " +
       std::string(PG() ? "BYTEA" : "BLOB") + ")");
    Ok("CREATE INDEX KS_G_NAME ON KS_G (NAME)");
    Ok("insert into KS_G (ID, NAME, AMOUNT, DATA) values (1, 'one', 1.5, null), (2, 'zwei', 22.25, null), "
       "(3, 'drei', -3, null)");
  }
  void TearDown() override {
    if (fTx) E().FreeTransaction(fTx);
  }

  const TDataDriverEntries& E() const { return fDriver->Entries(); }
  bool PG() const { return fBackend->Kind() == "PostgreSQL"; }
  std::string Error() const { return Text(E().TransactionError(fTx)); }
  void Ok(const std::string& sql) {
    TSession s(fDriver);
    TRows r = s.Exec(sql);
    ASSERT_EQ(r.Error, "") << sql;
  }
  int64_t Count(const std::string& table) {
    TSession s(fBackend->Open());
    TRows r = s.Exec("select count(*) from " + table);
    return r.Rows.empty() ? -1 : r.Rows[0][0].AsInt();
  }

  // A statement through ExecuteSQL with its rows read as the engine reads them.
  TOutcome Select(TArm& arm, const std::u16string& sql, std::vector<std::string>& rows) {
    std::u16string name = u"low";
    TDriverParameter p{};
    p.Name = name.c_str();
    p.Value.Type = dvtInt32;
    p.Value.AsInt32 = 2;
    TDriverResult info{};
    void* result = arm([&] { return E().ExecuteSQL(fTx, sql.c_str(), &p, 1, &info); });
    TOutcome o{info.Error == nullptr || *info.Error == 0, Text(info.Error)};
    rows.clear();
    std::vector<TValue> row(static_cast<size_t>(info.FieldCount > 0 ? info.FieldCount : 0));
    for (int32_t r = 0; result && r < info.Fetched; ++r) {
      arm.Frugal([&] { E().ReadSQLResult(result, row.data(), &info.Fetched); });
      std::string line;
      for (const TValue& v : row) {
        TCell c = ToCell(v);
        line += (line.empty() ? "" : "|") + (c.IsText() ? c.Text : c.IsNull() ? "-" : std::to_string(c.AsInt()));
      }
      rows.push_back(line);
    }
    arm.Frugal([&] { E().FreeSQLResult(result); });
    return o;
  }

  std::unique_ptr<TBackend> fBackend;
  TRef<TDataDriver> fDriver;
  void* fTx = nullptr;
};

TEST_F(DriverGuard, CreatingAnInstanceOrATransaction) {
  // With the backend's own database.
  SweepCreateDriver(PG() ? "kestrova.postgresql" : "kestrova.sqlite", fDriver->DatabaseName(), fDriver->HostName(),
                    fDriver->UserName(), "");
  SweepCreateTransaction(E(), fDriver->Handle());
  ExpectAllocations({"CreateDriver"});
}

TEST_F(DriverGuard, TransactionControl) {
  Sweep("StartTransaction", [&](TArm& arm) {
    TOutcome o{arm([&] { return E().StartTransaction(fTx); }) != 0, Error()};
    E().RollbackTransaction(fTx);
    return o;
  });
  auto ended = [&](const char* what, TDriverBoolean (*const* entry)(void*)) {
    Sweep(what, [&](TArm& arm) {
      if (!E().StartTransaction(fTx)) return TOutcome{false, "start: " + Error()};
      Ok("insert into KS_G (ID) values (10)");
      TOutcome o{arm([&] { return (*entry)(fTx); }) != 0, Error()};
      E().RollbackTransaction(fTx);
      Ok("delete from KS_G where ID = 10");
      return o;
    });
  };
  ended("CommitTransactionPhase1", &E().CommitTransactionPhase1);
  ended("CommitTransactionPhase2", &E().CommitTransactionPhase2);
  ended("RollbackTransaction", &E().RollbackTransaction);
}

TEST_F(DriverGuard, PreparedTransactions) {
  Sweep("StartDistributedTransaction", [&](TArm& arm) {
    TOutcome o{arm([&] { return E().StartDistributedTransaction(fTx); }) != 0, Error()};
    E().RollbackTransaction(fTx);
    return o;
  });
  // A prepared transaction of its own for every run, on the handle of the fixture.
  int n = 0;
  auto prepare = [&](std::u16string& id) {
    id = u"ks_guard_" + Utf8ToUtf16(std::to_string(++n));
    if (!E().StartDistributedTransaction(fTx)) return false;
    Ok("insert into KS_G (ID) values (" + std::to_string(1000 + n) + ")");
    return E().PrepareTransaction(fTx, id.c_str()) != 0;
  };
  Sweep("PrepareTransaction", [&](TArm& arm) {
    std::u16string id = u"ks_guard_" + Utf8ToUtf16(std::to_string(++n));
    if (!E().StartDistributedTransaction(fTx)) return TOutcome{false, "start: " + Error()};
    Ok("insert into KS_G (ID) values (10)");
    TOutcome o{arm([&] { return E().PrepareTransaction(fTx, id.c_str()); }) != 0, Error()};
    E().RollbackTransaction(fTx);
    return o;
  });
  // Ended by id on a handle of its own.
  void* other = E().CreateTransaction(fDriver->Handle());
  ASSERT_NE(other, nullptr);
  auto ended = [&](const char* what, TDriverBoolean (*const* entry)(void*, PWideChar)) {
    Sweep(what, [&](TArm& arm) {
      std::u16string id;
      if (!prepare(id)) return TOutcome{false, "prepare: " + Error()};
      E().FreeTransaction(fTx);
      fTx = E().CreateTransaction(fDriver->Handle());
      return TOutcome{arm([&] { return (*entry)(other, id.c_str()); }) != 0, Text(E().TransactionError(other))};
    });
  };
  ended("CommitPreparedTransaction", &E().CommitPreparedTransaction);
  ended("RollbackPreparedTransaction", &E().RollbackPreparedTransaction);
  Sweep("PreparedTransactions", [&](TArm& arm) {
    TDriverResult info{};
    void* result = arm([&] { return E().PreparedTransactions(other, u"ks_guard_", &info); });
    TOutcome o{info.Error == nullptr || *info.Error == 0, Text(info.Error)};
    TValue row{};
    for (int32_t r = 0; result && r < info.Fetched; ++r)
      arm.Frugal([&] { E().ReadSQLResult(result, &row, &info.Fetched); });
    arm.Frugal([&] { E().FreeSQLResult(result); });
    return o;
  });
  // What a failed end left prepared goes, and so do the rows of those that committed.
  TRows left = [&] {
    TSession s(fDriver);
    return s.Prepared("ks_guard_");
  }();
  for (const auto& row : left.Rows)
    EXPECT_NE(E().RollbackPreparedTransaction(other, Utf8ToUtf16(row[0].Text).c_str()), 0) << row[0].Text;
  E().FreeTransaction(other);
  Ok("delete from KS_G where ID > 1000");
  EXPECT_EQ(Count("KS_G"), 3);
  ExpectAllocations({"PrepareTransaction", "CommitPreparedTransaction", "PreparedTransactions"});
}

TEST_F(DriverGuard, StatementsNewAndCachedAndTheirRows) {
  const std::vector<std::string> expected = {"2|zwei", "3|drei"};
  int fresh = 0;
  Sweep("ExecuteSQL of a new statement", [&](TArm& arm) {
    // A text of its own for every run: the statement is prepared each time.
    std::u16string sql = u"select ID, NAME from KS_G where ID >= :low order by ID -- " + Utf8ToUtf16(std::to_string(++fresh));
    std::vector<std::string> rows;
    TOutcome o = Select(arm, sql, rows);
    if (o.Ok && rows != expected) o = {false, "rows " + std::to_string(rows.size())};
    return o;
  });
  Sweep("ExecuteSQL of a cached statement", [&](TArm& arm) {
    std::vector<std::string> rows;
    TOutcome o = Select(arm, u"select ID, NAME from KS_G where ID >= :low order by ID", rows);
    if (o.Ok && rows != expected) o = {false, "rows " + std::to_string(rows.size())};
    return o;
  });
  // Every kind of value read back without memory of its own.
  Ok("update KS_G set DATA = " + std::string(PG() ? "'\\x00ff10'::bytea" : "x'00ff10'") + " where ID = 2");
  Sweep("ExecuteSQL with every column", [&](TArm& arm) {
    std::vector<std::string> rows;
    TOutcome o = Select(arm, u"select ID, NAME, AMOUNT, DATA from KS_G where ID >= :low order by ID", rows);
    if (o.Ok && rows.size() != 2) o = {false, "rows " + std::to_string(rows.size())};
    return o;
  });
  ExpectAllocations({"ExecuteSQL of a new statement", "ExecuteSQL of a cached statement", "ExecuteSQL with every column"});
}

// A client's own statement: its refusal (whose reason may find no memory, and then SQLite's own
// text stands) and a read that passes.
TEST_F(DriverGuard, AClientsStatementsRefusedAndRun) {
  if (PG()) {
    // The database itself refuses what its role may not do.
    EXPECT_EQ(E().ExecuteAdHocSQL, nullptr);
    return;
  }
  ASSERT_NE(E().ExecuteAdHocSQL, nullptr);
  Sweep("ExecuteAdHocSQL of a refused statement", [&](TArm& arm) {
    TDriverResult info{};
    void* result = arm([&] { return E().ExecuteAdHocSQL(fTx, u"ATTACH DATABASE ':memory:' AS x", nullptr, 0, &info); });
    arm.Frugal([&] { E().FreeSQLResult(result); });
    const std::string error = Text(info.Error);
    return error.rfind("Ad-hoc SQL may not run ATTACH", 0) == 0 ? TOutcome{true, ""} : TOutcome{false, error};
  }, "not authorized");
  Sweep("ExecuteAdHocSQL of a read", [&](TArm& arm) {
    TDriverResult info{};
    const std::u16string sql = u"select count(*) from pragma_table_info('KS_G')";
    void* result = arm([&] { return E().ExecuteAdHocSQL(fTx, sql.c_str(), nullptr, 0, &info); });
    TOutcome o{info.Error == nullptr || *info.Error == 0, Text(info.Error)};
    std::vector<TValue> row(1);
    if (o.Ok && info.FieldCount == 1 && info.Fetched == 1) {
      arm.Frugal([&] { E().ReadSQLResult(result, row.data(), &info.Fetched); });
      if (ToCell(row[0]).AsInt() != 4) o = {false, "columns " + std::to_string(ToCell(row[0]).AsInt())};
    } else if (o.Ok) {
      o = {false, "no row"};
    }
    arm.Frugal([&] { E().FreeSQLResult(result); });
    return o;
  });
  ExpectAllocations({"ExecuteAdHocSQL of a refused statement", "ExecuteAdHocSQL of a read"});
}

TEST_F(DriverGuard, WritesInATransactionAndDDL) {
  ASSERT_NE(E().StartTransaction(fTx), 0) << Error();
  int id = 100;
  Sweep("ExecuteSQL of an insert", [&](TArm& arm) {
    std::u16string sql = u"insert into KS_G (ID, NAME) values (:id, :name)", n1 = u"id", n2 = u"name";
    std::string text = "a text longer than the short strings of the library";
    TDriverParameter p[2]{};
    p[0].Name = n1.c_str();
    p[0].Value.Type = dvtInt32;
    p[0].Value.AsInt32 = ++id;
    p[1].Name = n2.c_str();
    p[1].Value.Type = dvtAnsiString;
    p[1].Value.AsAnsiString = {20, text.c_str()};
    TDriverResult info{};
    void* result = arm([&] { return E().ExecuteSQL(fTx, sql.c_str(), p, 2, &info); });
    TOutcome o{info.Error == nullptr || *info.Error == 0, Text(info.Error)};
    arm.Frugal([&] { E().FreeSQLResult(result); });
    return o;
  });
  ASSERT_NE(E().RollbackTransaction(fTx), 0) << Error();
  EXPECT_EQ(Count("KS_G"), 3);

  int table = 0;
  Sweep("ExecuteDDL of a new table", [&](TArm& arm) {
    std::u16string sql = u"CREATE TABLE KS_T" + Utf8ToUtf16(std::to_string(++table)) + u" (ID INTEGER, NAME VARCHAR(10))";
    arm([&] { E().ExecuteDDL(fTx, sql.c_str(), nullptr, 0); });
    return TOutcome{Error().empty(), Error()};
  });
  // A change that SQLite carries out by rebuilding the table.
  int size = 20;
  Sweep("ExecuteDDL of a column's new type", [&](TArm& arm) {
    size = size == 20 ? 30 : 20;
    std::u16string type = u"VARCHAR(" + Utf8ToUtf16(std::to_string(size)) + u")";
    std::u16string sql = Utf8ToUtf16(Fill(fDriver->Syntax()->Table.SetNullable, {{"${TABLE}", Quote(*fDriver, "KS_G")},
                                                                                {"${COLUMN}", Quote(*fDriver, "NAME")},
                                                                                {"${COLUMN_DEFINITION}", Utf16ToUtf8(type)}}));
    arm([&] { E().ExecuteDDL(fTx, sql.c_str(), nullptr, 0); });
    return TOutcome{Error().empty(), Error()};
  });
  EXPECT_EQ(Count("KS_G"), 3);
  ExpectAllocations({"ExecuteSQL of an insert", "ExecuteDDL of a new table", "ExecuteDDL of a column's new type"});
}

TEST_F(DriverGuard, SchemasSequencesAndProcedures) {
  Sweep("GetSchema", [&](TArm& arm) {
    TDriverTableField* fields = nullptr;
    TDriverTableIndex* indices = nullptr;
    TDriverTableConstraint* constraints = nullptr;
    int32_t nf = 0, ni = 0, nc = 0;
    void* schema = arm([&] { return E().GetSchema(fTx, u"KS_G", &fields, &nf, &indices, &ni, &constraints, &nc); });
    TOutcome o{schema != nullptr && nf == 4 && ni == 1 && nc == 1, Error()};
    arm.Frugal([&] { E().FreeSchema(schema); });
    return o;
  });

  Ok(Fill(fDriver->Syntax()->Sequence.Create, {{"${SEQUENCE}", Quote(*fDriver, "KS_SEQUENCE_OF_THE_TEST")}}));
  int64_t next = 1;
  Sweep("NextSequenceValue", [&](TArm& arm) {
    TDriverVariant v = arm([&] { return E().NextSequenceValue(fDriver->Handle(), u"KS_SEQUENCE_OF_THE_TEST"); });
    if (v.VType == dvarError) return TOutcome{false, Text(v.VErrorText)};
    return TOutcome{v.VType == dvarInt64 && v.VInt64 == next++, "value " + std::to_string(v.VInt64)};
  });

  if (PG())
    Ok("CREATE FUNCTION ks_twice(a integer, OUT b integer, OUT c text) LANGUAGE sql AS "
       "$$ SELECT a * 2, 'a text longer than the short strings of the library' $$");
  Sweep("ExecuteProcedure", [&](TArm& arm) {
    std::u16string a = u"a", b = u"b", c = u"c";
    TDriverParameter p[3]{};
    p[0].Name = a.c_str();
    p[0].Value.Type = dvtInt32;
    p[0].Value.AsInt32 = 21;
    p[1].Name = b.c_str();
    p[1].Kind = dpkOutput;
    p[2].Name = c.c_str();
    p[2].Kind = dpkOutput;
    TDriverResult info{};
    void* result = arm([&] { return E().ExecuteProcedure(fTx, u"ks_twice", p, 3, &info); });
    TOutcome o{info.Error == nullptr || *info.Error == 0, Text(info.Error)};
    if (o.Ok) o.Ok = ToCell(p[1].Value).AsInt() == 42 && ToCell(p[2].Value).Text.size() == 51;
    arm.Frugal([&] { E().FreeSQLResult(result); });
    // SQLite has none: its answer is that error, with memory or without.
    if (!PG() && o.Error == "SQLite has no stored procedures: cannot execute ks_twice") o.Ok = true;
    return o;
  });
  ExpectAllocations({"GetSchema", "NextSequenceValue", "ExecuteProcedure"});
}

TEST_F(DriverGuard, NullHandlesAndMissingArgumentsAreRefusedWithATextOfTheirOwn) {
  const std::string noHandle = "The driver was called without a handle";
  const std::string noArray = "The statement's parameter array is missing";
  TDriverTableField* fields = nullptr;
  TDriverTableIndex* indices = nullptr;
  int32_t n = 0;
  auto sql = [&](void* tx, TDriverParameter* p, int32_t count) {
    TDriverResult info{};
    void* r = E().ExecuteSQL(tx, u"select 1", p, count, &info);
    E().FreeSQLResult(r);
    return r ? "a result" : Text(info.Error);
  };
  auto ddl = [&](void* tx, TDriverParameter* p, int32_t count) {
    E().ExecuteDDL(tx, u"select 1", p, count);
    return Text(E().TransactionError(tx));
  };
  const struct {
    const char* Call;
    std::function<std::string()> Run;
    std::string Answer;
  } cases[] = {
      {"TransactionError", [&] { return Text(E().TransactionError(nullptr)); }, noHandle},
      {"StartTransaction", [&] { return std::to_string(E().StartTransaction(nullptr)); }, "0"},
      {"CommitTransactionPhase1", [&] { return std::to_string(E().CommitTransactionPhase1(nullptr)); }, "0"},
      {"CommitTransactionPhase2", [&] { return std::to_string(E().CommitTransactionPhase2(nullptr)); }, "0"},
      {"RollbackTransaction", [&] { return std::to_string(E().RollbackTransaction(nullptr)); }, "0"},
      {"CreateTransaction", [&] { return E().CreateTransaction(nullptr) ? "a handle" : "none"; }, "none"},
      {"ExecuteSQL", [&] { return sql(nullptr, nullptr, 0); }, noHandle},
      {"ExecuteSQL without its array", [&] { return sql(fTx, nullptr, 2); }, noArray},
      {"ExecuteSQL with a negative count", [&] { return sql(fTx, nullptr, -1); }, noArray},
      {"ExecuteDDL without its array", [&] { return ddl(fTx, nullptr, 1); }, noArray},
      {"ExecuteProcedure",
       [&] {
         TDriverResult info{};
         E().ExecuteProcedure(nullptr, u"p", nullptr, 0, &info);
         return Text(info.Error);
       },
       noHandle},
      {"GetSchema",
       [&] { return E().GetSchema(nullptr, u"KS_G", &fields, &n, &indices, &n, nullptr, &n) ? "a schema" : "none"; },
       "none"},
      {"GetSchema without its out-arguments",
       [&] {
         E().GetSchema(fTx, u"KS_G", &fields, &n, &indices, &n, nullptr, &n);
         return Error();
       },
       "GetSchema was called without its out-arguments"},
      {"NextSequenceValue",
       [&] {
         TDriverVariant v = E().NextSequenceValue(nullptr, u"S");
         return v.VType == dvarError ? Text(v.VErrorText) : "a value";
       },
       noHandle},
      {"StartDistributedTransaction", [&] { return std::to_string(E().StartDistributedTransaction(nullptr)); }, "0"},
      {"PrepareTransaction", [&] { return std::to_string(E().PrepareTransaction(nullptr, u"ks_1")); }, "0"},
      {"CommitPreparedTransaction", [&] { return std::to_string(E().CommitPreparedTransaction(nullptr, u"ks_1")); }, "0"},
      {"RollbackPreparedTransaction",
       [&] { return std::to_string(E().RollbackPreparedTransaction(nullptr, u"ks_1")); }, "0"},
      {"PreparedTransactions",
       [&] {
         TDriverResult info{};
         E().PreparedTransactions(nullptr, u"ks_", &info);
         return Text(info.Error);
       },
       noHandle},
      {"the frees and ReadSQLResult",
       [&] {
         E().ReadSQLResult(nullptr, nullptr, nullptr);
         E().FreeSQLResult(nullptr);
         E().FreeSchema(nullptr);
         E().FreeTransaction(nullptr);
         return std::string("nothing");
       },
       "nothing"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Run(), c.Answer) << c.Call;
  // The transaction that was refused goes on.
  EXPECT_EQ(sql(fTx, nullptr, 0), "a result");
}

TEST_F(DriverGuard, AnOpenTransactionFreedWithoutMemoryIsRolledBack) {
  void* tx = E().CreateTransaction(fDriver->Handle());
  ASSERT_NE(E().StartTransaction(tx), 0) << Text(E().TransactionError(tx));
  std::u16string sql = u"insert into KS_G (ID) values (77)";
  TDriverResult info{};
  E().FreeSQLResult(E().ExecuteSQL(tx, sql.c_str(), nullptr, 0, &info));
  ASSERT_EQ(Text(info.Error), "");
  TArm arm(0);
  arm.Frugal([&] { E().FreeTransaction(tx); });
  EXPECT_FALSE(arm.FrugalFailed());
  EXPECT_EQ(Count("KS_G"), 3);
}

#else  // KS_GUARD_DIRECTORY

const char* const kDirectoryEntries =
    "dn: uid=alice,ou=people,dc=kestrova,dc=test\nobjectClass: inetOrgPerson\nuid: alice\ncn: Alice A\nsn: A\n"
    "displayName: Alice Anders\nmail: alice@kestrova.test\nuserPassword: alice pw\n\n"
    "dn: cn=eng,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: eng\n"
    "member: uid=alice,ou=people,dc=kestrova,dc=test\n\n"
    "dn: cn=ops,ou=groups,dc=kestrova,dc=test\nobjectClass: groupOfNames\ncn: ops\n"
    "member: uid=alice,ou=people,dc=kestrova,dc=test\n";

// The directory-services driver on one directory for the whole suite.
class DirectoryGuard : public GuardSweep {
protected:
  static void SetUpTestSuite() {
    try {
      fServer = new TSlapdTestServer(kDirectoryEntries);
    } catch (const std::exception& e) {
      fServerError = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete fServer;
    fServer = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(fServer, nullptr) << fServerError;
    fDriver = MakeRef<TDataDriver>(DriverPath("kestrova.directoryservices"), TSlapdTestServer::kBaseDn, fServer->Uri(),
                                   "", "", "utf8", true, 1, "", std::function<void()>());
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
    fTx = E().CreateTransaction(fDriver->Handle());
    ASSERT_NE(fTx, nullptr);
  }
  void TearDown() override {
    if (fTx) E().FreeTransaction(fTx);
  }

  const TDataDriverEntries& E() const { return fDriver->Entries(); }
  std::string Error() const { return Text(E().TransactionError(fTx)); }

  // A read through ExecuteSQL with one text parameter, its rows read as the engine reads them:
  // right when it gives that many rows, or when it fails with the text refused.
  TOutcome Read(TArm& arm, const std::u16string& sql, const std::u16string& parameter, const std::string& value,
                int32_t rows, const std::string& refused = "") {
    TDriverParameter p{};
    p.Name = parameter.c_str();
    p.Value.Type = dvtAnsiString;
    p.Value.AsAnsiString = {static_cast<uint32_t>(value.size()), value.c_str()};
    TDriverResult info{};
    void* result = arm([&] { return E().ExecuteSQL(fTx, sql.c_str(), &p, 1, &info); });
    TOutcome o{result != nullptr && Text(info.Error).empty(), Text(info.Error)};
    std::vector<TValue> row(static_cast<size_t>(info.FieldCount > 0 ? info.FieldCount : 0));
    int32_t read = 0;
    for (int32_t r = 0; result && r < info.Fetched; ++r, ++read)
      arm.Frugal([&] { E().ReadSQLResult(result, row.data(), &info.Fetched); });
    arm.Frugal([&] { E().FreeSQLResult(result); });
    if (o.Ok && read != rows) o = {false, "rows " + std::to_string(read)};
    if (!refused.empty() && o.Error == refused) o.Ok = true;
    return o;
  }
  // "AUTHENTICATE_GRANTEE" as the login runs it: right when AUTHENTICATED comes back as expected.
  TOutcome Authenticate(TArm& arm, const std::string& password, int32_t expected) {
    std::u16string names[3] = {u"NAME", u"PWD", u"AUTHENTICATED"};
    const std::string user = "alice";
    TDriverParameter p[3]{};
    for (int i = 0; i < 3; ++i) p[i].Name = names[i].c_str();
    p[0].Value.Type = p[1].Value.Type = dvtAnsiString;
    p[0].Value.AsAnsiString = {static_cast<uint32_t>(user.size()), user.c_str()};
    p[1].Value.AsAnsiString = {static_cast<uint32_t>(password.size()), password.c_str()};
    p[2].Kind = dpkOutput;
    p[2].Value.Type = dvtInt32;
    TDriverResult info{};
    void* result = arm([&] { return E().ExecuteProcedure(fTx, u"AUTHENTICATE_GRANTEE", p, 3, &info); });
    arm.Frugal([&] { E().FreeSQLResult(result); });
    TOutcome o{Text(info.Error).empty(), Text(info.Error)};
    if (o.Ok && (p[2].Value.Type != dvtInt32 || p[2].Value.AsInt32 != expected))
      o = {false, "AUTHENTICATED " + std::to_string(p[2].Value.AsInt32)};
    return o;
  }

  static inline TSlapdTestServer* fServer = nullptr;
  static inline std::string fServerError;
  TRef<TDataDriver> fDriver;
  void* fTx = nullptr;
};

TEST_F(DirectoryGuard, CreatingAnInstanceOrATransaction) {
  // With the service bind.
  SweepCreateDriver("kestrova.directoryservices", TSlapdTestServer::kBaseDn, fServer->Uri(),
                    TSlapdTestServer::kReaderDn, TSlapdTestServer::kReaderPassword);
  SweepCreateTransaction(E(), fDriver->Handle());
  ExpectAllocations({"CreateDriver", "CreateTransaction"});
}

TEST_F(DirectoryGuard, TheReadsAndTheLogin) {
  Sweep("ExecuteSQL of a user by name", [&](TArm& arm) {
    return Read(arm, u"select * from SYS$GRANTEE where NAME = :P0", u"P0", "alice", 1);
  });
  Sweep("ExecuteSQL of the groups of a name", [&](TArm& arm) {
    return Read(arm, u"select ID, NAME, DSDN from V_GRANTEE_MEMBER_OF where MEMBER_OF = :P0 order by NAME asc", u"P0",
                "uid=alice,ou=people,dc=kestrova,dc=test", 2);
  });
  Sweep("AUTHENTICATE_GRANTEE accepting", [&](TArm& arm) { return Authenticate(arm, "alice pw", 1); });
  Sweep("AUTHENTICATE_GRANTEE refusing", [&](TArm& arm) { return Authenticate(arm, "wrong", 0); });
  ExpectAllocations({"ExecuteSQL of a user by name", "ExecuteSQL of the groups of a name",
                     "AUTHENTICATE_GRANTEE accepting", "AUTHENTICATE_GRANTEE refusing"});
}

TEST_F(DirectoryGuard, WhatItRefusesItRefusesWithOrWithoutMemory) {
  // The refusal with memory to spare is the one every run must give or run out of memory for.
  const std::u16string statement = u"delete from SYS$GRANTEE where NAME = :P0";
  TArm spare(-1);
  const std::string refusal = Read(spare, statement, u"P0", "alice", 0).Error;
  ASSERT_NE(refusal.find("refuses"), std::string::npos) << refusal;
  Sweep("ExecuteSQL of a statement refused",
        [&](TArm& arm) { return Read(arm, statement, u"P0", "alice", 0, refusal); });
  Sweep("GetSchema refused", [&](TArm& arm) {
    TDriverTableField* fields = nullptr;
    TDriverTableIndex* indices = nullptr;
    TDriverTableConstraint* constraints = nullptr;
    int32_t nf = 0, ni = 0, nc = 0;
    void* schema = arm([&] { return E().GetSchema(fTx, u"SYS$GRANTEE", &fields, &nf, &indices, &ni, &constraints, &nc); });
    arm.Frugal([&] { E().FreeSchema(schema); });
    const std::string error = Error();
    return TOutcome{schema == nullptr && error.find("has no schema of SYS$GRANTEE") != std::string::npos, error};
  });
  ExpectAllocations({"ExecuteSQL of a statement refused", "GetSchema refused"});
}

#endif  // KS_GUARD_DIRECTORY

}  // namespace
}  // namespace kestrova::test
