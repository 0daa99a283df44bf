// Drivers.PostgreSQL.test.cpp - the PostgreSQL backend of the conformance suite (a throwaway
// cluster for the whole run, a fresh database per test), and what only this driver does:
// parameters rewritten to $n, PREPARE TRANSACTION as phase 1, the case of names, procedures and
// functions with output values, and logins with the storage's own user and password.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "Common.Exception.h"
#include "DriverTest.h"
#include "PgSharedCluster.h"
#include "TestTempDir.h"

namespace kestrova::test {

namespace {

// No argument carries a port: it comes with the host string, as in SocketHost(), or from the
// settings file named by config. Each call makes an instance of its own.
TRef<TDataDriver> OpenPg(const std::string& database, const std::string& host, const std::string& user,
                         const std::string& password, const std::string& config = "") {
  return MakeRef<TDataDriver>(DriverPath("kestrova.postgresql"), database, host, user, password, "UTF8", true, 2, config,
                              std::function<void()>());
}

class TPgBackend : public TBackend {
public:
  // The counter is raised before use, so the first database is ks_test_1, and no two backends of
  // one process share a name. Lower-case letters and digits let the name stand unquoted in SQL.
  TPgBackend() : fName("ks_test_" + std::to_string(++fCounter)) { Cluster().Execute("CREATE DATABASE " + fName); }
  ~TPgBackend() override {
    try {
      // FORCE ends connections still open on the database, but PostgreSQL refuses the drop while a
      // prepared transaction remains in it, so a test has to end its own. An exception leaving a
      // destructor would end the whole run; hence the catch.
      Cluster().Execute("DROP DATABASE IF EXISTS " + fName + " WITH (FORCE)");
    } catch (...) {
    }
  }
  std::string Kind() const override { return "PostgreSQL"; }
  TRef<TDataDriver> Open() override { return OpenPg(fName, Cluster().SocketHost(), TPgTestCluster::Superuser(), ""); }
  const std::string& Name() const { return fName; }

private:
  static inline std::atomic<int> fCounter{0};
  std::string fName;
};

}  // namespace

// Stands outside the unnamed namespace so that other translation units can link to it. Each call
// creates one more database, dropped when the returned pointer goes.
std::unique_ptr<TBackend> MakeBackend() { return std::make_unique<TPgBackend>(); }

namespace {

class PostgreSQLDriver : public ::testing::Test {
protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests can use fDriver
    // without checking it again.
    ASSERT_NE(pgshared::gCluster, nullptr) << pgshared::gClusterError;
    fDriver = fBackend.Open();
    ASSERT_TRUE(fDriver->Valid()) << fDriver->Error();
  }
  // The ASSERT leaves this helper only: the failure is recorded, but the calling test goes on with
  // its next line.
  static void Ok(TSession& s, const std::string& sql, const TParams& params = {}) {
    TRows r = s.Exec(sql, params);
    ASSERT_EQ(r.Error, "") << sql;
  }
  // pg_prepared_xacts covers the whole cluster, not one database, so a prepared transaction left
  // behind by an earlier test would be counted here too.
  std::string PreparedCount() { return Cluster().Query("select count(*) from pg_prepared_xacts"); }

  // Declared before fDriver and therefore destroyed after it: the driver lets go of its
  // connections before the database is dropped.
  TPgBackend fBackend;
  TRef<TDataDriver> fDriver;
};

TEST_F(PostgreSQLDriver, NamedParametersBecomeNumberedOutsideLiteralsCommentsAndCasts) {
  TSession s(fDriver);
  // Only P is supplied, and it is used twice: 1 + 41 gives 42. The names X, Y, Q, Z and W stand in
  // a dollar-quoted text, a text with an escaped quote, a quoted identifier and nested comments;
  // taking one of them, or the cast's second colon, for a parameter would break the statement.
  TRows r = s.Exec("select '1'::int + :P as A, $$ :X $$ as B, E'\\' :Y' as C, \":Q\" as D /* /* :Z */ :W */ "
                   "from (select 1 as \":Q\") t where :P::int > 0",
                   {TParam::Int32("P", 41)});
  ASSERT_EQ(r.Error, "");
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0][0].AsInt(), 42);
  EXPECT_EQ(r.Rows[0][1].Text, " :X ");
  EXPECT_EQ(r.Rows[0][2].Text, "' :Y");
  EXPECT_EQ(r.Rows[0][3].AsInt(), 1);
  // A statement that numbers its own parameters takes them in order.
  r = s.Exec("select $2::int - $1::int as D", {TParam::Int32("first", 1), TParam::Int32("second", 10)});
  ASSERT_EQ(r.Error, "");
  // 10 - 1 = 9; values bound in the order of appearance would give -9.
  EXPECT_EQ(r.Rows[0][0].AsInt(), 9);
  // A text parameter whose type nothing tells is sent as text.
  r = s.Exec("select :T as T", {TParam::Text("T", "plain")});
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Rows[0][0].Text, "plain");
}

TEST_F(PostgreSQLDriver, PhaseOneIsPrepareTransaction) {
  TSession s(fDriver);
  Ok(s, "create table T (A integer)");
  ASSERT_NE(s.Start(), 0) << s.Error();
  Ok(s, "insert into T (A) values (1)");
  ASSERT_TRUE(s.Phase1()) << s.Error();
  EXPECT_EQ(PreparedCount(), "1");
  ASSERT_TRUE(s.Phase2()) << s.Error();
  EXPECT_EQ(PreparedCount(), "0");
  // Asked through the cluster, outside the session's transaction, so only committed rows count.
  EXPECT_EQ(Cluster().Query("select count(*) from T", fBackend.Name()), "1");

  ASSERT_NE(s.Start(), 0) << s.Error();
  Ok(s, "insert into T (A) values (2)");
  ASSERT_TRUE(s.Phase1()) << s.Error();
  // After phase 1 the transaction no longer belongs to the connection, so a rollback has to end
  // the prepared one; the count of 0 below shows it did.
  ASSERT_TRUE(s.Rollback()) << s.Error();
  EXPECT_EQ(PreparedCount(), "0");
  EXPECT_EQ(Cluster().Query("select count(*) from T", fBackend.Name()), "1");
}

TEST_F(PostgreSQLDriver, OnlyTheDatabasesOwnPreparedTransactionsAreListedAndEnded) {
  TPgBackend other;
  for (TBackend* backend : {static_cast<TBackend*>(&fBackend), static_cast<TBackend*>(&other)}) {
    // Session and driver go at the end of each turn, while the prepared transaction lives on in
    // the server, as after a writer that went away.
    TSession s(backend->Open());
    Ok(s, "create table T (A integer)");
    ASSERT_NE(s.StartDistributed(), 0) << s.Error();
    Ok(s, "insert into T (A) values (1)");
    ASSERT_TRUE(s.Prepare(backend == &fBackend ? "ks_here" : "ks_there")) << s.Error();
  }
  TSession s(fBackend.Open());
  // Both ids begin with ks_ and the server's view shows both, so only a filter on the current
  // database leaves one row.
  TRows listed = s.Prepared("ks_");
  ASSERT_EQ(listed.Error, "");
  ASSERT_EQ(listed.Rows.size(), 1u);
  EXPECT_EQ(listed.Rows[0][0].Text, "ks_here");
  ASSERT_TRUE(s.CommitPrepared("ks_here")) << s.Error();
  // PostgreSQL ends a prepared transaction only from the database it was prepared in, hence a
  // session on the other one.
  TSession there(other.Open());
  ASSERT_TRUE(there.RollbackPrepared("ks_there")) << there.Error();
  EXPECT_EQ(PreparedCount(), "0");
  EXPECT_EQ(Cluster().Query("select count(*) from T", fBackend.Name()), "1");
  EXPECT_EQ(Cluster().Query("select count(*) from T", other.Name()), "0");
}

TEST_F(PostgreSQLDriver, WithoutPreparedTransactionsPhaseOneDoesNothingAndABrokenConnectionRecovers) {
  {
    TSession s(fDriver);
    Ok(s, "create table T (A integer)");
  }
  Cluster().Restart(0);
  struct TRestore {
    // Runs even when an ASSERT leaves the test early, since later tests need prepared
    // transactions. Declared before the sessions, it is destroyed after them, so the restart comes
    // when they are gone.
    ~TRestore() { Cluster().Restart(10); }
  } restore;
  // The instance's connection died with the server; the next transaction connects again.
  TSession stale(fDriver);
  EXPECT_EQ(stale.Error(), "");
  TRef<TDataDriver> fresh = fBackend.Open();
  TSession s(fresh);
  ASSERT_NE(s.Start(), 0) << s.Error();
  Ok(s, "insert into T (A) values (1)");
  ASSERT_TRUE(s.Phase1()) << s.Error();
  EXPECT_EQ(PreparedCount(), "0");
  // Phase 1 reported success but neither prepared nor committed: the row shows only after phase 2.
  EXPECT_EQ(Cluster().Query("select count(*) from T", fBackend.Name()), "0");
  ASSERT_TRUE(s.Phase2()) << s.Error();
  EXPECT_EQ(Cluster().Query("select count(*) from T", fBackend.Name()), "1");
  // Such a server makes the storage one that commits without a prepare.
  EXPECT_FALSE(fresh->CanPrepare());
  ASSERT_NE(s.StartDistributed(), 0) << s.Error();
  // The start succeeds and only the prepare is refused; the transaction stays open and needs the
  // rollback below.
  EXPECT_FALSE(s.Prepare("ks_none"));
  EXPECT_EQ(s.Error(), "The PostgreSQL server takes no prepared transactions (max_prepared_transactions is 0)");
  ASSERT_TRUE(s.Rollback()) << s.Error();
  ASSERT_NE(stale.Start(), 0) << stale.Error();
  EXPECT_EQ(stale.Exec("select count(*) from T").Rows[0][0].AsInt(), 1);
  stale.Rollback();
}

TEST_F(PostgreSQLDriver, UnquotedNamesFoldAndResultColumnsKeepTheStatementsCase) {
  TSession s(fDriver);
  // The dialect has no quote character: every writer of SQL reaches the same tables.
  EXPECT_EQ(fDriver->Syntax()->QuotedChar, 0);
  Ok(s, "create table SYS$Things (ID integer, MixedCase varchar(10))");
  Ok(s, "insert into sys$things (id, mixedcase) values (1, 'x')");
  TRows r = s.Exec("select ID, MixedCase, ID as Alias from SYS$THINGS where Id = :P", {TParam::Int32("P", 1)});
  ASSERT_EQ(r.Error, "");
  // The server folds unquoted names to lower case, so the driver has to take these spellings from
  // the statement's text. A star spells no names, which leaves the catalog's.
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"ID", "MixedCase", "Alias"}));
  r = s.Exec("select * from SYS$THINGS");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"id", "mixedcase"}));  // the catalog's names
  r = s.Exec("select 1 as \"Exact\"");
  EXPECT_EQ(r.Columns, (std::vector<std::string>{"Exact"}));
  EXPECT_TRUE(s.Schema("SYS$THINGS").Exists);
}

TEST_F(PostgreSQLDriver, ProceduresAndFunctionsGiveBackTheirOutputValues) {
  TSession s(fDriver);
  ASSERT_EQ(s.DDL("CREATE PROCEDURE ks_add(IN a integer, INOUT b integer, OUT label text) LANGUAGE plpgsql AS $$ "
                  "BEGIN b := b + a; label := 'sum ' || b; END $$"),
            "");
  ASSERT_EQ(s.DDL("CREATE FUNCTION ks_twice(a integer, OUT doubled integer, OUT note text) LANGUAGE sql AS $$ "
                  "SELECT a * 2, 'twice ' || a $$"),
            "");
  TParams params{TParam::Int32("A", 2), TParam::Int32("B", 40).As(driver::dpkInputOutput),
                 TParam::Null("LABEL").As(driver::dpkOutput)};
  std::vector<TCell> out;
  ASSERT_NE(s.Start(), 0);
  // Upper-case names reach a procedure created in lower case. out is indexed like params, inputs
  // included: b becomes 40 + 2 = 42, and the label is built after that, giving "sum 42".
  TRows r = s.Procedure("KS_ADD", params, out);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(out[0].AsInt(), 2);  // an input stays as it was
  EXPECT_EQ(out[1].AsInt(), 42);
  EXPECT_EQ(out[2].Text, "sum 42");
  ASSERT_TRUE(s.Phase2());

  TParams fparams{TParam::Int32("A", 21), TParam::Null("DOUBLED").As(driver::dpkOutput),
                  TParam::Null("NOTE").As(driver::dpkOutput)};
  r = s.Procedure("ks_twice", fparams, out);
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(out[1].AsInt(), 42);
  EXPECT_EQ(out[2].Text, "twice 21");
  EXPECT_EQ(r.Fetched, 1);

  // Names are written into the call, so anything but a plain name is refused before it is sent.
  TParams evil{TParam::Int32("A => 1); DROP TABLE x; --", 1)};
  r = s.Procedure("KS_ADD", evil, out);
  EXPECT_NE(r.Error.find("Not a parameter name"), std::string::npos) << r.Error;
  r = s.Procedure("ks_add; drop database postgres", params, out);
  EXPECT_NE(r.Error.find("Not a procedure name"), std::string::npos) << r.Error;
  r = s.Procedure("NO_SUCH_PROC", params, out);
  EXPECT_NE(r.Error.find("NO_SUCH_PROC"), std::string::npos) << r.Error;
}

TEST_F(PostgreSQLDriver, TheStoragesUserAndPasswordLogIn) {
  // Over TCP the cluster checks the password, while the socket lets the superuser in with an empty
  // one, so only this way tests the login.
  TRef<TDataDriver> good = OpenPg(fBackend.Name(), Cluster().TcpHost(), TPgTestCluster::kPasswordUser,
                                  TPgTestCluster::kPassword);
  ASSERT_TRUE(good->Valid()) << good->Error();
  TSession s(good);
  EXPECT_EQ(s.Exec("select current_user").Rows[0][0].Text, TPgTestCluster::kPasswordUser);

  const std::string wrong = "Wr0ng-Secret";
  TRef<TDataDriver> bad = OpenPg(fBackend.Name(), Cluster().TcpHost(), TPgTestCluster::kPasswordUser, wrong);
  EXPECT_FALSE(bad->Valid());
  EXPECT_NE(bad->Error().find("password authentication failed"), std::string::npos) << bad->Error();
  // The reason for the failure may be reported, the password that was tried may not.
  EXPECT_EQ(bad->Error().find(wrong), std::string::npos);
  EXPECT_THROW(bad->CheckDriver(), EServerError);
}

TEST_F(PostgreSQLDriver, ThePortMayComeFromTheSettingsFile) {
  TTempDir dir("pgconf");
  std::string config = dir.Path() + "/kestrova.ini";
  // The port under [SQLite] is a decoy: the connection succeeds only if the driver reads its own
  // section.
  std::ofstream(config) << "[SQLite]\nPort=1\n[PostgreSQL]\nPort=" << Cluster().Port() << "\nConnectTimeout=5\n";
  TRef<TDataDriver> d = OpenPg(fBackend.Name(), Cluster().Folder(), TPgTestCluster::Superuser(), "", config);
  EXPECT_TRUE(d->Valid()) << d->Error();
  TRef<TDataDriver> without = OpenPg(fBackend.Name(), Cluster().Folder(), TPgTestCluster::Superuser(), "");
  EXPECT_FALSE(without->Valid());  // the default port 5432 has no socket in the cluster folder
}

TEST_F(PostgreSQLDriver, ATextWithNulIsRefusedAndLargeUnsignedValuesStayExact) {
  TSession s(fDriver);
  Ok(s, "create table T (S text, N numeric(20,0))");
  // The explicit length of 3 keeps the NUL and the b; built from the literal alone, the string
  // would end after the a.
  TRows r = s.Exec("insert into T (S) values (:S)", {TParam::Text("S", std::string("a\0b", 3))});
  EXPECT_NE(r.Error.find("NUL"), std::string::npos) << r.Error;
  // 18446744073709551615 has 20 digits: it fills numeric(20,0), exceeds bigint, and would be
  // rounded if it passed through a double.
  Ok(s, "insert into T (N) values (:N)", {TParam::UInt64("N", UINT64_MAX)});
  r = s.Exec("select N from T where N is not null");
  ASSERT_EQ(r.Rows.size(), 1u);
  EXPECT_EQ(r.Rows[0][0].Type, driver::dvtUInt64);
  EXPECT_EQ(r.Rows[0][0].UInt, UINT64_MAX);
}

}  // namespace
}  // namespace kestrova::test
