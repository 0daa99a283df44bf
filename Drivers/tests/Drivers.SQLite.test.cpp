// Drivers.SQLite.test.cpp - the SQLite backend of the conformance suite, and what only the
// embedded driver does: WAL with a busy time-out, commits that survive a killed writer, its
// settings, Unicode case folding, and the table rebuilds behind the ALTER TABLE forms.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "Common.Exception.h"
#include "Common.Rtl.Unicode.h"
#include "DriverTest.h"
#include "TestTempDir.h"

namespace kestrova::test {

namespace {

TRef<TDataDriver> OpenSQLite(const std::string& name, const std::string& config = "") {
  return MakeRef<TDataDriver>(DriverPath("kestrova.sqlite"), name, "", "", "", "UTF8", true, 2, config,
                              std::function<void()>());
}

class TSQLiteBackend : public TBackend {
public:
  std::string Kind() const override { return "SQLite"; }
  TRef<TDataDriver> Open() override { return OpenSQLite(fDir.Path() + "/test.db"); }

private:
  TTempDir fDir{"sqlite"};
};

std::string WriteSettings(const std::string& dir, const std::string& body) {
  std::string path = dir + "/kestrova.ini";
  std::ofstream(path) << body;
  return path;
}

}  // namespace

std::unique_ptr<TBackend> MakeBackend() { return std::make_unique<TSQLiteBackend>(); }

namespace {

class SQLiteDriver : public ::testing::Test {
protected:
  TTempDir fDir{"sqlite"};
  std::string Db() const { return fDir.Path() + "/test.db"; }
  static void Ok(TSession& s, const std::string& sql, const TParams& params = {}) {
    TRows r = s.Exec(sql, params);
    ASSERT_EQ(r.Error, "") << sql;
  }
};

TEST_F(SQLiteDriver, RunsInWalModeAndWaitsForTheWriterUpToTheBusyTimeOut) {
  TRef<TDataDriver> a = OpenSQLite(Db());
  ASSERT_TRUE(a->Valid()) << a->Error();
  TSession writer(a);
  TRows mode = writer.Exec("PRAGMA journal_mode");
  ASSERT_EQ(mode.Rows.size(), 1u);
  EXPECT_EQ(mode.Rows[0][0].Text, "wal");
  Ok(writer, "create table T (A integer)");
  ASSERT_NE(writer.Start(), 0) << writer.Error();
  Ok(writer, "insert into T (A) values (1)");

  // A reader is not blocked by the open write transaction and sees the last commit.
  TSession reader(OpenSQLite(Db()));
  TRows read = reader.Exec("select count(*) from T");
  ASSERT_EQ(read.Error, "");
  EXPECT_EQ(read.Rows[0][0].AsInt(), 0);

  // A second writer waits until the first commits.
  auto started = std::chrono::steady_clock::now();
  std::thread commit([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.Phase2();
  });
  TSession second(OpenSQLite(Db()));
  EXPECT_NE(second.Start(), 0) << second.Error();
  auto waited = std::chrono::steady_clock::now() - started;
  commit.join();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  second.Rollback();

  // With a short time-out from the settings file the wait ends with SQLite's error.
  std::string config = WriteSettings(fDir.Path(), "; the embedded driver\n[SQLite]\nBusyTimeout = 100\n");
  ASSERT_NE(writer.Start(), 0) << writer.Error();
  TSession impatient(OpenSQLite(Db(), config));
  started = std::chrono::steady_clock::now();
  EXPECT_EQ(impatient.Start(), 0);
  EXPECT_NE(impatient.Error().find("locked"), std::string::npos) << impatient.Error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));
  writer.Rollback();
}

// The writers of one process on one file queue for their turn: however a write transaction ends,
// the next writer gets the turn, and one that gives up at the time-out leaves none behind it
// waiting. A turn kept by mistake would make every later writer fail with "database is locked".
TEST_F(SQLiteDriver, EveryEndOfAWriteTransactionHandsTheTurnToTheNextWriter) {
  const std::string config = WriteSettings(fDir.Path(), "[SQLite]\nBusyTimeout = 300\n");
  {
    TSession s(OpenSQLite(Db(), config));
    Ok(s, "create table T (ID integer primary key, A integer)");
    Ok(s, "create table U (A integer primary key on conflict rollback)");
    Ok(s, "insert into U (A) values (1)");
  }
  struct TEnd {
    const char* Name;
    bool Distributed;  // started as a run that may be prepared
    bool Keeps;        // its row stays
    std::function<void(std::unique_ptr<TSession>&)> End;
  };
  const TEnd ends[] = {
      {"commit", false, true, [](auto& s) { EXPECT_TRUE(s->Phase1() && s->Phase2()) << s->Error(); }},
      {"rollback", false, false, [](auto& s) { EXPECT_TRUE(s->Rollback()) << s->Error(); }},
      {"its own COMMIT statement", false, true, [](auto& s) { EXPECT_EQ(s->Exec("commit").Error, ""); }},
      {"an error after which SQLite rolled back", false, false,
       [](auto& s) {
         EXPECT_NE(s->Exec("insert into U (A) values (1)").Error.find("rolled the transaction back"),
                   std::string::npos);
       }},
      {"the handle freed while open", false, false, [](auto& s) { s.reset(); }},
      {"a prepared run committed", true, true,
       [](auto& s) { EXPECT_TRUE(s->Prepare("ks_turn_test_1") && s->Phase2()) << s->Error(); }}};
  int64_t kept = 0;
  for (const TEnd& end : ends) {
    SCOPED_TRACE(end.Name);
    auto writer = std::make_unique<TSession>(OpenSQLite(Db(), config));
    ASSERT_NE(end.Distributed ? writer->StartDistributed() : writer->Start(), 0) << writer->Error();
    ASSERT_EQ(writer->Exec("insert into T (A) values (1)").Error, "");
    end.End(writer);
    kept += end.Keeps ? 1 : 0;
    // Another connection begins and commits at once, and so does a write outside a transaction.
    TSession next(OpenSQLite(Db(), config));
    ASSERT_NE(next.Start(), 0) << next.Error();
    ASSERT_EQ(next.Exec("insert into T (A) values (2)").Error, "");
    ASSERT_TRUE(next.Phase2()) << next.Error();
    TSession single(OpenSQLite(Db(), config));
    ASSERT_EQ(single.Exec("insert into T (A) values (3)").Error, "");
  }
  TSession reader(OpenSQLite(Db()));
  TRows counts = reader.Exec("select A, count(*) from T group by A order by A");
  ASSERT_EQ(counts.Rows.size(), 3u);
  EXPECT_EQ(counts.Rows[0][1].AsInt(), kept);
  EXPECT_EQ(counts.Rows[1][1].AsInt(), static_cast<int64_t>(std::size(ends)));
  EXPECT_EQ(counts.Rows[2][1].AsInt(), static_cast<int64_t>(std::size(ends)));

  // A writer that gives up waiting leaves the turn to those after it: a transaction or a single
  // write behind the open transaction fails at the time-out, and once it ends the next begins.
  TSession holder(OpenSQLite(Db(), config));
  ASSERT_NE(holder.Start(), 0);
  TSession impatient(OpenSQLite(Db(), config));
  EXPECT_EQ(impatient.Start(), 0);
  EXPECT_NE(impatient.Error().find("locked"), std::string::npos) << impatient.Error();
  EXPECT_NE(impatient.Exec("insert into T (A) values (4)").Error.find("locked"), std::string::npos);
  ASSERT_TRUE(holder.Rollback());
  ASSERT_NE(impatient.Start(), 0) << impatient.Error();
  EXPECT_TRUE(impatient.Rollback());
}

// The driver flushes the log after each commit itself, in place of SQLite's hook that also
// checkpointed a long log: the log must still be folded into the database as it grows.
TEST_F(SQLiteDriver, TheLogIsCheckpointedAsItGrows) {
  TSession s(OpenSQLite(Db()));
  Ok(s, "create table LOG (N integer, T varchar(2000))");
  const std::string text(1500, 'x');
  for (int32_t n = 0; n < 3000; ++n) {
    ASSERT_TRUE(s.Start()) << s.Error();
    Ok(s, "insert into LOG (N, T) values (:N, :T)", {TParam::Int32("N", n), TParam::Text("T", text)});
    ASSERT_TRUE(s.Phase2()) << s.Error();
  }
  // 3,000 commits of a page or more each (12 MB and more of log without a checkpoint); SQLite
  // starts the log again once it was folded back at 1,000 pages (4 MB).
  struct stat log {};
  ASSERT_EQ(stat((Db() + "-wal").c_str(), &log), 0);
  EXPECT_LT(log.st_size, 8 * 1024 * 1024);
  EXPECT_EQ(s.Exec("select count(*) from LOG").Rows.at(0).at(0).AsInt(), 3000);
}

TEST_F(SQLiteDriver, ACommittedTransactionSurvivesTheKillOfItsWriter) {
  {
    TSession s(OpenSQLite(Db()));
    Ok(s, "create table KILL (TX integer, N integer)");
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The writer: transactions of ten rows each, reporting every commit.
    close(fds[0]);
    TSession s(OpenSQLite(Db()));
    for (int32_t tx = 1;; ++tx) {
      if (!s.Start()) _exit(2);
      for (int n = 0; n < 10; ++n)
        if (!s.Exec("insert into KILL (TX, N) values (:TX, :N)", {TParam::Int32("TX", tx), TParam::Int32("N", n)})
                 .Error.empty())
          _exit(3);
      if (!s.Phase1() || !s.Phase2()) _exit(4);
      if (write(fds[1], &tx, sizeof tx) != sizeof tx) _exit(5);
    }
  }
  close(fds[1]);
  int32_t reported = 0, tx = 0;
  while (reported < 40 && read(fds[0], &tx, sizeof tx) == sizeof tx) reported = tx;
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  // The writer went on committing until the kill: what it reported meanwhile still sits in the pipe.
  while (read(fds[0], &tx, sizeof tx) == sizeof tx) reported = tx;
  close(fds[0]);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
  ASSERT_GE(reported, 40);

  TSession s(OpenSQLite(Db()));
  TRows rows = s.Exec("select TX, count(*) from KILL group by TX order by TX");
  ASSERT_EQ(rows.Error, "");
  ASSERT_GE(rows.Rows.size(), static_cast<size_t>(reported));
  for (size_t i = 0; i < rows.Rows.size(); ++i) {
    EXPECT_EQ(rows.Rows[i][0].AsInt(), static_cast<int64_t>(i + 1));  // every reported commit, none lost
    EXPECT_EQ(rows.Rows[i][1].AsInt(), 10);                           // and no transaction in part
  }
  EXPECT_LE(rows.Rows.size(), static_cast<size_t>(reported) + 1);  // at most the one not reported yet
}

// ---- prepared transactions --------------------------------------------------------------------

TEST_F(SQLiteDriver, APreparedTransactionOfAKilledWriterIsCommittedOrDroppedByItsId) {
  {
    TSession s(OpenSQLite(Db()));
    Ok(s, "create table P (ID integer not null primary key, NAME varchar(20))");
    Ok(s, "insert into P (ID, NAME) values (1, 'one'), (2, 'two')");
  }
  // The writer changes, deletes and adds rows, prepares, and is killed before it commits.
  for (const char* id : {"ks_kill_commit", "ks_kill_drop"}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      TSession s(OpenSQLite(Db()));
      if (!s.StartDistributed()) _exit(2);
      for (const char* sql : {"update P set NAME = 'uno' where ID = 1", "delete from P where ID = 2",
                              "insert into P (ID, NAME) values (3, 'three')"})
        if (!s.Exec(sql).Error.empty()) _exit(3);
      if (!s.Prepare(id)) _exit(4);
      kill(getpid(), SIGKILL);
    }
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own: " << status;
    ASSERT_TRUE(std::filesystem::exists(Db() + "-prepared-" + id));
  }
  auto rows = [&] {
    TSession s(OpenSQLite(Db()));
    std::string text;
    for (const auto& row : s.Exec("select ID, NAME from P order by ID").Rows)
      text += std::to_string(row[0].AsInt()) + row[1].Text + " ";
    return text;
  };
  EXPECT_EQ(rows(), "1one 2two ");  // the database rolled both back
  TSession s(OpenSQLite(Db()));
  TRows listed = s.Prepared("ks_kill_");
  ASSERT_EQ(listed.Rows.size(), 2u) << listed.Error;
  ASSERT_TRUE(s.RollbackPrepared("ks_kill_drop")) << s.Error();
  ASSERT_TRUE(s.CommitPrepared("ks_kill_commit")) << s.Error();
  EXPECT_EQ(rows(), "1uno 3three ");
  EXPECT_TRUE(s.Prepared("ks_").Rows.empty());
  EXPECT_FALSE(std::filesystem::exists(Db() + "-prepared-ks_kill_commit"));
  ASSERT_TRUE(s.CommitPrepared("ks_kill_commit")) << s.Error();
  EXPECT_EQ(rows(), "1uno 3three ");
}

TEST_F(SQLiteDriver, WhatAPrepareKilledWhileItWroteLeftGoesAtTheNextListingOfItsPrefix) {
  {
    TSession s(OpenSQLite(Db()));
    Ok(s, "create table P (ID integer not null primary key)");
  }
  // As a writer killed in the middle of its file leaves it, one of another prefix, and one that a
  // live writer still holds locked.
  const std::string left = Db() + "-prepared-ks_node_1_7_0.tmp", other = Db() + "-prepared-ks_else_1_7_0.tmp",
                    writing = Db() + "-prepared-ks_node_1_8_0.tmp";
  for (const std::string& file : {left, other, writing}) std::ofstream(file, std::ios::binary) << "part of a changeset";
  const int held = ::open(writing.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    // The listing of a recovery: nothing is prepared.
    TSession s(OpenSQLite(Db()));
    TRows listed = s.Prepared("ks_node_");
    EXPECT_EQ(listed.Error, "");
    EXPECT_TRUE(listed.Rows.empty());
  }
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(other));
  EXPECT_TRUE(std::filesystem::exists(writing));
  ::close(held);
  // A prepare still writes its file whole and finds it again.
  TSession s(OpenSQLite(Db()));
  ASSERT_NE(s.StartDistributed(), 0) << s.Error();
  Ok(s, "insert into P (ID) values (1)");
  ASSERT_TRUE(s.Prepare("ks_node_1_9_0")) << s.Error();
  EXPECT_FALSE(std::filesystem::exists(Db() + "-prepared-ks_node_1_9_0.tmp"));
  EXPECT_EQ(s.Prepared("ks_node_").Rows.size(), 1u);
  ASSERT_TRUE(s.Phase2()) << s.Error();
}

TEST_F(SQLiteDriver, ACommitThatHappenedIsNotAppliedAgainWhenItsFileStayed) {
  {
    TSession s(OpenSQLite(Db()));
    Ok(s, "create table P (ID integer not null primary key)");
  }
  const std::string file = Db() + "-prepared-ks_twice";
  std::string saved;
  {
    TSession s(OpenSQLite(Db()));
    ASSERT_NE(s.StartDistributed(), 0) << s.Error();
    Ok(s, "insert into P (ID) values (1)");
    ASSERT_TRUE(s.Prepare("ks_twice")) << s.Error();
    std::ifstream in(file, std::ios::binary);
    saved.assign(std::istreambuf_iterator<char>(in), {});
    ASSERT_TRUE(s.Phase2()) << s.Error();
    EXPECT_FALSE(std::filesystem::exists(file));
  }
  // As if the writer died between its commit and the removal of the file: the marker row tells.
  std::ofstream(file, std::ios::binary) << saved;
  TSession s(OpenSQLite(Db()));
  EXPECT_FALSE(s.RollbackPrepared("ks_twice"));
  EXPECT_EQ(s.Error(), "The transaction ks_twice is committed on this database already");
  ASSERT_TRUE(s.CommitPrepared("ks_twice")) << s.Error();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(s.Exec("select count(*) from P").Rows[0][0].AsInt(), 1);
  // The next prepare removes the markers of transactions that are over.
  ASSERT_NE(s.StartDistributed(), 0) << s.Error();
  Ok(s, "insert into P (ID) values (2)");
  ASSERT_TRUE(s.Prepare("ks_next")) << s.Error();
  ASSERT_TRUE(s.Phase2()) << s.Error();
  TRows markers = s.Exec("select GID from KS$PREPARED");
  ASSERT_EQ(markers.Rows.size(), 1u);
  EXPECT_EQ(markers.Rows[0][0].Text, "ks_next");
}

TEST_F(SQLiteDriver, ARunThatCouldNotBeAppliedAgainIsNotPrepared) {
  {
    TSession s(OpenSQLite(Db()));
    Ok(s, "create table P (ID integer not null primary key)");
    Ok(s, "create table NOKEY (A integer)");
  }
  const struct {
    const char* Label;
    bool Distributed;
    const char* Sql;
    std::string Error;
  } cases[] = {
      {"a plain start", false, "insert into P (ID) values (1)", "The transaction was not started to be prepared"},
      {"a table without a primary key", true, "insert into NOKEY (A) values (1)",
       "The table NOKEY has no primary key: a transaction that changes it cannot be prepared"},
      {"a change of the schema", true, "create table LATER (ID integer primary key)",
       "A transaction that changed the database's schema cannot be prepared"},
  };
  TSession s(OpenSQLite(Db()));
  for (const auto& c : cases) {
    ASSERT_NE(c.Distributed ? s.StartDistributed() : s.Start(), 0) << s.Error();
    Ok(s, c.Sql);
    EXPECT_FALSE(s.Prepare("ks_refused")) << c.Label;
    EXPECT_EQ(s.Error(), c.Error) << c.Label;
    ASSERT_TRUE(s.Rollback()) << s.Error();
  }
  EXPECT_TRUE(s.Prepared("ks_").Rows.empty());
}

TEST_F(SQLiteDriver, RelativeNamesLieBelowTheDataFolderOfTheSettings) {
  std::string config =
      WriteSettings(fDir.Path(), "[PostgreSQL]\nPort=1\n[SQLite]\nDataFolder=" + fDir.Path() + "/data/nodes\n");
  TRef<TDataDriver> d = OpenSQLite("main.db", config);
  ASSERT_TRUE(d->Valid()) << d->Error();
  TSession s(d);
  Ok(s, "create table T (A integer)");
  EXPECT_TRUE(std::filesystem::exists(fDir.Path() + "/data/nodes/main.db"));
}

// The engine hands the driver the node's default data folder, below the node's installation root;
// a folder of the settings wins over it.
TEST_F(SQLiteDriver, WithoutASettingRelativeNamesLieInTheDefaultFolderTheEngineGives) {
  void* library = dlopen((DriverPath("kestrova.sqlite") + ".so").c_str(), RTLD_NOW);
  ASSERT_NE(library, nullptr) << dlerror();
  auto create = reinterpret_cast<driver::TCreateDriverEntry>(dlsym(library, "CreateDriver"));
  auto free = reinterpret_cast<driver::TFreeDriverEntry>(dlsym(library, "FreeDriver"));
  const std::string root = fDir.Path() + "/root/var/lib/kestrova/kestrova.server/";
  const struct {
    std::string Settings, Folder;
  } cases[] = {
      {"[SQLite]\nDataFolder=" + fDir.Path() + "/configured\n", fDir.Path() + "/configured/"},
      {"[SQLite]\nBusyTimeout=100\n", root},
  };
  for (const auto& c : cases) {
    const std::u16string name = u"main.db", config = Utf8ToUtf16(WriteSettings(fDir.Path(), c.Settings)),
                         folder = Utf8ToUtf16(root);
    driver::TDriverCreateParameters parameters{};
    parameters.Name = name.c_str();
    parameters.Host = parameters.User = parameters.Password = parameters.Charset = u"";
    parameters.PoolSize = 1;
    parameters.Config = config.c_str();
    parameters.DefaultDataFolder = folder.c_str();
    driver::TDriverInfo info{};
    void* d = create(name.c_str(), &parameters, &info);
    EXPECT_EQ(info.Valid, 1) << c.Settings;
    free(d);
    EXPECT_TRUE(std::filesystem::exists(c.Folder + "main.db")) << c.Settings;
    if (c.Folder != root) {
      EXPECT_FALSE(std::filesystem::exists(root + "main.db"));
    }
  }
  dlclose(library);
}

TEST_F(SQLiteDriver, BadSettingsOrPathsMakeTheInstanceInvalidWithTheReason) {
  std::ofstream(fDir.Path() + "/afile") << "x";
  struct TCase {
    std::string Settings, Name, Reason;
  };
  const TCase cases[] = {
      {"[SQLite]\nSynchronous=SOMETIMES\n", Db(), "Synchronous"},
      {"[SQLite]\nBusyTimeout=soon\n", Db(), "BusyTimeout"},
      {"[SQLite]\nDataFolder=" + fDir.Path() + "/afile/below\n", "x.db", "afile"},
      {"", fDir.Path() + "/missing/folder/x.db", "missing/folder"},
      {"", "", "no database file name"},
  };
  for (const TCase& c : cases) {
    TRef<TDataDriver> d = OpenSQLite(c.Name, WriteSettings(fDir.Path(), c.Settings));
    EXPECT_FALSE(d->Valid()) << c.Reason;
    EXPECT_NE(d->Error().find(c.Reason), std::string::npos) << d->Error();
    EXPECT_THROW(d->CheckDriver(), EServerError);
  }
}

TEST_F(SQLiteDriver, LowerUpperAndNoCaseFoldBeyondAscii) {
  TSession s(OpenSQLite(Db()));
  TRows r = s.Exec("select upper('straße'), lower('ÄÖÜ ΣΑΣ'), lower('ABC'), upper(null)");
  ASSERT_EQ(r.Error, "");
  EXPECT_EQ(r.Rows[0][0].Text, "STRASSE");
  EXPECT_EQ(r.Rows[0][1].Text, "äöü σας");
  EXPECT_EQ(r.Rows[0][2].Text, "abc");
  EXPECT_TRUE(r.Rows[0][3].IsNull());

  Ok(s, "create table N (NAME varchar(20))");
  for (const char* name : {"ärger", "ZEBRA", "Ärmel", "apfel"})
    Ok(s, "insert into N (NAME) values (:N)", {TParam::Text("N", name)});
  r = s.Exec("select count(*) from N where NAME = :P collate nocase", {TParam::Text("P", "ÄRGER")});
  EXPECT_EQ(r.Rows[0][0].AsInt(), 1);
  r = s.Exec("select NAME from N order by NAME collate nocase");
  ASSERT_EQ(r.Rows.size(), 4u);
  EXPECT_EQ(r.Rows[0][0].Text, "apfel");
  EXPECT_EQ(r.Rows[1][0].Text, "ZEBRA");  // folded, then by code point: z before ä
  EXPECT_EQ(r.Rows[2][0].Text, "ärger");
  EXPECT_EQ(r.Rows[3][0].Text, "Ärmel");
}

TEST_F(SQLiteDriver, ProceduresAnswerAClearError) {
  TSession s(OpenSQLite(Db()));
  TParams params{TParam::Int32("A", 1), TParam::Null("B").As(driver::dpkOutput)};
  std::vector<TCell> out;
  TRows r = s.Procedure("ANY_PROC", params, out);
  EXPECT_FALSE(r.HasResult);
  EXPECT_EQ(r.Error, "SQLite has no stored procedures: cannot execute ANY_PROC");
  EXPECT_EQ(s.Error(), r.Error);
  EXPECT_TRUE(out[1].IsNull());
}

TEST_F(SQLiteDriver, ATableRebuildKeepsRowsIndicesAndTriggers) {
  TSession s(OpenSQLite(Db()));
  Ok(s, "create table R (ID integer not null, NAME varchar(20), CHECKED integer default 0)");
  Ok(s, "create index IX_R_NAME on R (NAME)");
  Ok(s, "create table LOG (ID integer)");
  Ok(s, "create trigger TR_R after insert on R begin insert into LOG (ID) values (new.ID); end");
  Ok(s, "insert into R (ID, NAME) values (1, 'a'), (2, 'b')");
  ASSERT_EQ(s.DDL("ALTER TABLE R ALTER COLUMN NAME SET NOT NULL"), "");
  ASSERT_EQ(s.DDL("ALTER TABLE R ALTER COLUMN CHECKED SET DEFAULT -1"), "");
  Ok(s, "insert into R (ID, NAME) values (3, 'c')");
  TRows rows = s.Exec("select ID, NAME, CHECKED from R order by ID");
  ASSERT_EQ(rows.Rows.size(), 3u);
  EXPECT_EQ(rows.Rows[0][1].Text, "a");
  EXPECT_EQ(rows.Rows[2][2].AsInt(), -1);
  EXPECT_EQ(s.Exec("select count(*) from LOG").Rows[0][0].AsInt(), 3);  // the trigger fired for row 3 too
  EXPECT_EQ(s.Exec("select count(*) from sqlite_schema where name = 'IX_R_NAME'").Rows[0][0].AsInt(), 1);
  EXPECT_EQ(s.Exec("select count(*) from sqlite_schema where name like 'ks$rebuild$%'").Rows[0][0].AsInt(), 0);
}

TEST_F(SQLiteDriver, AColumnChangesItsTypeInPlaceAndKeepsItsRows) {
  TSession s(OpenSQLite(Db()));
  Ok(s, "create table T (ID integer not null, CODE varchar(10) default 'x' not null)");
  Ok(s, "insert into T (ID, CODE) values (1, 'abc')");
  const std::string before = s.Exec("select sql from sqlite_schema where name = 'T'").Rows[0][0].Text;
  // The same type changes nothing and rebuilds nothing.
  ASSERT_EQ(s.DDL("ALTER TABLE T ALTER COLUMN CODE TYPE VARCHAR(10), ALTER COLUMN CODE SET NOT NULL"), "");
  EXPECT_EQ(s.Exec("select sql from sqlite_schema where name = 'T'").Rows[0][0].Text, before);
  // A new type with a change of nullability after it, and a new type alone.
  ASSERT_EQ(s.DDL("ALTER TABLE T ALTER COLUMN CODE TYPE NUMERIC(12,2), ALTER COLUMN CODE DROP NOT NULL"), "");
  TSchemaInfo schema = s.Schema("T");
  ASSERT_EQ(schema.Fields.size(), 2u);
  EXPECT_EQ(schema.Fields[1].Size, 12);
  EXPECT_EQ(schema.Fields[1].Scale, 2);
  EXPECT_TRUE(schema.Fields[1].Nullable);
  ASSERT_EQ(s.DDL("ALTER TABLE T ALTER COLUMN ID TYPE BIGINT"), "");
  EXPECT_NE(s.Exec("select sql from sqlite_schema where name = 'T'").Rows[0][0].Text.find("ID BIGINT not null"),
            std::string::npos);
  TRows rows = s.Exec("select ID, CODE from T");
  ASSERT_EQ(rows.Rows.size(), 1u);
  EXPECT_EQ(rows.Rows[0][1].Text, "abc");
  // The change after the type must be on the same column.
  EXPECT_NE(s.DDL("ALTER TABLE T ALTER COLUMN CODE TYPE TEXT, ALTER COLUMN ID SET NOT NULL"), "");
}

TEST_F(SQLiteDriver, AFailedRebuildChangesNothing) {
  TSession s(OpenSQLite(Db()));
  Ok(s, "create table P (ID integer primary key)");
  Ok(s, "create table C (ID integer, P integer)");
  Ok(s, "insert into P (ID) values (1)");
  Ok(s, "insert into C (ID, P) values (1, 1), (2, 99)");
  std::string before = s.Exec("select sql from sqlite_schema where name = 'C'").Rows[0][0].Text;
  // Row 2 refers to a parent that does not exist.
  EXPECT_NE(s.DDL("ALTER TABLE C ADD CONSTRAINT FK_C_P FOREIGN KEY (P) REFERENCES P (ID)"), "");
  EXPECT_EQ(s.Exec("select sql from sqlite_schema where name = 'C'").Rows[0][0].Text, before);
  EXPECT_EQ(s.Exec("select count(*) from C").Rows[0][0].AsInt(), 2);
  Ok(s, "delete from C where ID = 2");
  ASSERT_EQ(s.DDL("ALTER TABLE C ADD CONSTRAINT FK_C_P FOREIGN KEY (P) REFERENCES P (ID) ON DELETE CASCADE"), "");

  // Rebuilding the parent inside a transaction would run the children's ON DELETE actions.
  ASSERT_NE(s.Start(), 0);
  std::string error = s.DDL("ALTER TABLE P ADD CONSTRAINT UQ_P UNIQUE (ID)");
  EXPECT_NE(error.find("referenced by foreign keys of C"), std::string::npos) << error;
  ASSERT_TRUE(s.Rollback());
  // Outside a transaction it is done with enforcement off, and the child rows stay.
  ASSERT_EQ(s.DDL("ALTER TABLE P ADD CONSTRAINT UQ_P UNIQUE (ID)"), "");
  EXPECT_EQ(s.Exec("select count(*) from C").Rows[0][0].AsInt(), 1);
  EXPECT_EQ(s.Exec("PRAGMA foreign_keys").Rows[0][0].AsInt(), 1);
}

// ---- a client's own SQL -------------------------------------------------------------------------

// What a client's statement may not do, with the words its refusal begins with. VACUUM cannot run
// inside a transaction at all, so it is tried outside one only.
struct TRefusedCase {
  std::string Sql, Refusal;
  bool InTransaction = true;
};

std::vector<TRefusedCase> RefusedCases(const std::string& dir) {
  return {
      {"ATTACH DATABASE '" + dir + "/elsewhere.db' AS x", "Ad-hoc SQL may not run ATTACH"},
      {"attach ':memory:' as m", "Ad-hoc SQL may not run ATTACH"},
      {"DETACH DATABASE main", "Ad-hoc SQL may not run DETACH"},
      {"VACUUM INTO '" + dir + "/copy.db'", "Ad-hoc SQL may not run VACUUM", false},
      {"VACUUM", "Ad-hoc SQL may not run VACUUM", false},
      {"PRAGMA journal_mode=DELETE", "Ad-hoc SQL may not run PRAGMA journal_mode with a value"},
      {"pragma main.synchronous = OFF", "Ad-hoc SQL may not run PRAGMA synchronous with a value"},
      {"PRAGMA foreign_keys(0)", "Ad-hoc SQL may not run PRAGMA foreign_keys with a value"},
      {"PRAGMA writable_schema = ON", "Ad-hoc SQL may not run PRAGMA writable_schema with a value"},
      {"PRAGMA temp_store_directory = '" + dir + "'", "Ad-hoc SQL may not run PRAGMA temp_store_directory"},
      {"PRAGMA database_list", "Ad-hoc SQL may not run PRAGMA database_list"},
      {"select file from pragma_database_list", "Ad-hoc SQL may not run PRAGMA database_list"},
      {"PRAGMA wal_checkpoint(TRUNCATE)", "Ad-hoc SQL may not run PRAGMA wal_checkpoint"},
      {"PRAGMA optimize", "Ad-hoc SQL may not run PRAGMA optimize"},
      {"select load_extension('" + dir + "/none.so')", "Ad-hoc SQL may not call load_extension"},
  };
}

TEST_F(SQLiteDriver, AClientsStatementThatReachesPastTheDatabaseIsRefusedAndItsTransactionGoesOn) {
  TSession s(OpenSQLite(Db()));
  Ok(s, "create table T (N integer)");
  int kept = 0;
  for (const TRefusedCase& c : RefusedCases(fDir.Path())) {
    SCOPED_TRACE(c.Sql);
    TRows alone = s.AdHoc(c.Sql);
    EXPECT_EQ(alone.Error.rfind(c.Refusal, 0), 0u) << alone.Error;
    if (!c.InTransaction) continue;
    ASSERT_NE(s.Start(), 0) << s.Error();
    ASSERT_EQ(s.AdHoc("insert into T (N) values (1)").Error, "");
    TRows refused = s.AdHoc(c.Sql);
    EXPECT_EQ(refused.Error.rfind(c.Refusal, 0), 0u) << refused.Error;
    // The next statement of the same transaction works, and the transaction commits both rows.
    EXPECT_EQ(s.AdHoc("insert into T (N) values (2)").Error, "");
    ASSERT_TRUE(s.Phase1()) << s.Error();
    ASSERT_TRUE(s.Phase2()) << s.Error();
    kept += 2;
  }
  EXPECT_EQ(s.Exec("select count(*) from T").Rows[0][0].AsInt(), kept);
  // Nothing was attached, written elsewhere or changed.
  EXPECT_FALSE(std::filesystem::exists(fDir.Path() + "/elsewhere.db"));
  EXPECT_FALSE(std::filesystem::exists(fDir.Path() + "/copy.db"));
  EXPECT_EQ(s.Exec("PRAGMA journal_mode").Rows[0][0].Text, "wal");
  EXPECT_EQ(s.Exec("PRAGMA foreign_keys").Rows[0][0].AsInt(), 1);
  EXPECT_EQ(s.Exec("select count(*) from pragma_database_list").Rows[0][0].AsInt(), 1);
}

TEST_F(SQLiteDriver, AClientReadsThroughPragmasAndTheEnginesStatementsRunAsTheyAre) {
  TSession s(OpenSQLite(Db()));
  Ok(s, "create table T (N integer, NAME varchar(10))");
  const struct {
    std::string Sql, First;
  } reads[] = {
      {"PRAGMA journal_mode", "wal"},
      {"PRAGMA foreign_keys", "1"},
      {"PRAGMA table_info(T)", "0"},
      {"select name from pragma_table_info('T') order by cid", "N"},
      {"PRAGMA integrity_check", "ok"},
      {"select count(*) from T", "0"},
  };
  for (const auto& r : reads) {
    TRows rows = s.AdHoc(r.Sql);
    ASSERT_EQ(rows.Error, "") << r.Sql;
    ASSERT_FALSE(rows.Rows.empty()) << r.Sql;
    const TCell& first = rows.Rows[0][0];
    EXPECT_EQ(first.IsText() ? first.Text : std::to_string(first.AsInt()), r.First) << r.Sql;
  }
  // The engine's statements are not the client's: the same text runs for the engine.
  Ok(s, "PRAGMA database_list");
  EXPECT_EQ(s.AdHoc("PRAGMA database_list").Error.rfind("Ad-hoc SQL may not run PRAGMA database_list", 0), 0u);
  Ok(s, "PRAGMA database_list");
  // No statement attaches a database or loads an extension on the connection, the engine's neither;
  // and the engine's statement in the cache is prepared again, under the authorizer, for a client.
  const std::string elsewhere = fDir.Path() + "/elsewhere.db";
  EXPECT_NE(s.Exec("ATTACH DATABASE '" + elsewhere + "' AS x").Error.find("too many attached databases"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(elsewhere));
  const std::string load = "select load_extension('" + fDir.Path() + "/none.so')";
  EXPECT_EQ(s.Exec(load).Error, "not authorized");
  EXPECT_EQ(s.AdHoc(load).Error.rfind("Ad-hoc SQL may not call load_extension", 0), 0u) << s.AdHoc(load).Error;
  EXPECT_EQ(s.Exec(load).Error, "not authorized");
}

}  // namespace
}  // namespace kestrova::test
