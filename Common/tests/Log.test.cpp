// Log.test.cpp - log records, levels, configuration, buffering, roll-over and threads.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "Common.Environment.h"
#include "Common.Log.h"
#include "Common.Rtl.SysUtils.h"
#include "TestTempDir.h"

using namespace kestrova;
namespace fs = std::filesystem;

namespace {

// A log whose tick count the test moves.
class TTestLog : public TLog {
public:
  explicit TTestLog(const std::string& name) : TLog(name) {}
  // Time stands still unless a test adds to this, so a pause is exact to the millisecond and a
  // slow machine cannot cause an unexpected write.
  uint32_t Tick = 1000000;

protected:
  uint32_t TickCount() const override { return Tick; }
};

// Level, history level and buffering are static on TLog, so they belong to the whole process and
// not to one log object. The fixture gives each test its own folder and environment, and most
// tests call LoadConfiguration first so that they start from the defaults.
class LogTest : public ::testing::Test {
protected:
  void SetUp() override {
    TEnvironmentOptions o;
    o.Root = fRoot;
    o.ApplicationFileName = "/opt/x/bin/prog";
    o.TempDir = fRoot + "/tmp";
    ResetEnvironment(o);
    fLogDir = Environment().LogDir();
  }
  // Runs after a failed assertion too, so a test that turned buffering on or emptied the level set
  // cannot change the outcome of the next one.
  void TearDown() override {
    TLog::SetLogLevel({llError});
    TLog::SetLogBuffered(false);
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // LoadConfiguration reads it.
  void WriteConfig(const std::string& text) { std::ofstream(fLogDir + "prog.log.cfg") << text; }
  static std::string Read(const std::string& path) { return test::ReadFile(path); }
  // getline drops the line break, and a break at the end of the file adds no empty element, so the
  // size is the number of written lines.
  static std::vector<std::string> Lines(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(Read(path));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // The record texts of a file (the part after the time and thread id).
  static std::vector<std::string> Texts(const std::string& path) {
    // Group 1 is the record text. The pattern is static because compiling a regex is slow and this
    // helper is called many times.
    static const std::regex kRecord(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] (.*)$)");
    std::vector<std::string> texts;
    for (const auto& l : Lines(path)) {
      std::smatch m;
      // Lines without a header stay in the result with a mark, so an index here equals the index
      // in Lines: "\tsecond" becomes "<continued>\tsecond" at the same place.
      if (std::regex_match(l, m, kRecord)) texts.push_back(m[1]);
      else texts.push_back("<continued>" + l);
    }
    return texts;
  }
  // Callers pass the prefix with its opening parenthesis: "prog(" leaves out "prog@bob(...", which
  // a bare "prog" would take in.
  std::vector<std::string> OldFiles(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(fLogDir)) {
      std::string n = e.path().filename().string();
      // ").old.log" has 9 characters. The size test comes before substr because size() - 9 would
      // wrap around on a shorter name.
      if (n.rfind(prefix, 0) == 0 && n.size() > 9 && n.substr(n.size() - 9) == ").old.log") names.push_back(n);
    }
    // A directory iterator gives names in no defined order.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Must stay declared before fRoot: members are initialised in declaration order, and fRoot reads
  // the path from fDir.
  test::TTempDir fDir{"log"};
  const std::string fRoot = fDir.Path();
  std::string fLogDir;
};

TEST_F(LogTest, MissingConfigurationIsCreatedWithItsDefaults) {
  // A level set other than the default, so the check below proves that loading replaced it and did
  // not just leave it alone.
  TLog::SetLogLevel({llError, llInfo});
  TLog::LoadConfiguration();
  EXPECT_EQ(Read(fLogDir + "prog.log.cfg"),
            "[Log]\nLogLevel=[Error]\n;LogLevel=[Error, Operation, Info]\nLogHistoryLevel=10\n"
            ";Buffered=enable to increase server performance, but operations might not be logged after a crash\n"
            "Buffered=0\n\n");
  EXPECT_EQ(TLog::LogLevel(), (TLogLevels{llError}));
  EXPECT_EQ(TLog::LogHistoryLevel(), 10);
  EXPECT_FALSE(TLog::LogBuffered());
}

TEST_F(LogTest, ExistingConfigurationIsReadAndNeverRewritten) {
  // The blank before the comma, the mixed case and the 7 are deliberate: level names match in any
  // case, blanks around them do not count, and 7 reads as true. Comparing the whole file
  // afterwards shows that none of this is normalised on disk.
  const std::string text = "[Log]\nLogLevel=[info , ERROR]\nLogHistoryLevel=3\nBuffered=7\n";
  WriteConfig(text);
  TLog::LoadConfiguration();
  EXPECT_EQ(TLog::LogLevel(), (TLogLevels{llError, llInfo}));
  EXPECT_EQ(TLog::LogHistoryLevel(), 3);
  EXPECT_TRUE(TLog::LogBuffered());
  EXPECT_EQ(Read(fLogDir + "prog.log.cfg"), text);
}

TEST_F(LogTest, LevelTexts) {
  struct Case {
    const char* text;
    TLogLevels levels;
  };
  // The order in the text does not matter, and "[]" means no levels at all rather than the default
  // of Error.
  const Case cases[] = {{"[]", {}},
                        {"[Error]", {llError}},
                        {"[Operation,Error]", {llError, llOperation}},
                        {"[Error, Operation, Info]", {llError, llOperation, llInfo}},
                        {"[INFO]", {llInfo}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    WriteConfig(std::string("[Log]\nLogLevel=") + c.text + "\n");
    TLog::LoadConfiguration();
    EXPECT_EQ(TLog::LogLevel(), c.levels);
  }
  // The enumeration names themselves become "llllError", which is no level: start-up fails.
  WriteConfig("[Log]\nLogLevel=[llError]\n");
  // Written out instead of EXPECT_THROW because the message is checked too. The reader puts "ll"
  // before each name, which is why the setting must say Error and not llError.
  try {
    TLog::LoadConfiguration();
    FAIL() << "no error";
  } catch (const EConvertError& e) {
    EXPECT_EQ(e.Message(), "Invalid property element: llllError");
  }
  // This text carries the enumeration prefix, so it is not in the form the LogLevel setting
  // accepts.
  EXPECT_EQ(LogLevelsToStr({llError, llInfo}), "[llError,llInfo]");
}

TEST_F(LogTest, ConfigurationThatCannotBeCreatedStopsTheStart) {
  fs::remove_all(fLogDir);
  // substr cuts the trailing separator. With a plain file under the folder's name, the
  // configuration can neither be written there nor the folder made again.
  std::ofstream(fLogDir.substr(0, fLogDir.size() - 1)) << "a file in the directory's place";
  EXPECT_THROW(TLog::LoadConfiguration(), EFCreateError);
}

TEST_F(LogTest, RecordLayoutLineBreaksAndErrors) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("");
  EXPECT_EQ(log->FileName(), fLogDir + "prog.log");
  log->Log("first\nsecond\nthird");
  log->LogError("broken", "");
  log->LogError("failed", "the detail");
  std::vector<std::string> lines = Lines(log->FileName());
  // Three lines from the text with two breaks, two from the error without a detail (the message
  // and a lone tab), three from the error with one: 3 + 2 + 3 = 8.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] first$)")));
  EXPECT_NE(lines[0].find("] [" + std::to_string(CurrentThreadId()) + "] "), std::string::npos);
  EXPECT_EQ(lines[1], "\tsecond");
  EXPECT_EQ(lines[2], "\tthird");
  EXPECT_EQ(Texts(log->FileName())[3], "ERROR: broken");
  EXPECT_EQ(lines[4], "\t");
  EXPECT_EQ(Texts(log->FileName())[5], "ERROR: failed");
  EXPECT_EQ(lines[6], "\tDESCRIPTION: the detail");
  EXPECT_EQ(lines[7], "\t");
}

TEST_F(LogTest, LevelsDecideWhatIsWritten) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("");
  // With no level set, plain Log still writes, while errors are dropped like operations and infos.
  TLog::SetLogLevel({});
  log->Log("always");
  log->LogError("e", "");
  log->LogOperation("op");
  log->LogInfo("info");
  TLog::SetLogLevel({llError, llInfo});
  // Levels are separate switches, not a rising threshold: with Error and Info set, an operation is
  // dropped although an info is written.
  log->LogOperation("op2");
  log->LogInfo("info2");
  log->LogInfo("%s has %d", {Variant("x"), Variant(3)});
  std::vector<std::string> texts = Texts(log->FileName());
  EXPECT_EQ(texts, (std::vector<std::string>{"always", "info2", "x has 3"}));
}

TEST_F(LogTest, FormattedRecords) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("");
  TLog::SetLogLevel({llOperation, llInfo});
  log->LogOperation("100%d", {});  // no arguments: the text as it is
  // Unlike LogOperation, LogInfo formats even with an empty argument list, so the %d finds no
  // argument and raises. The check at the end shows that neither raising call left a record.
  EXPECT_THROW(log->LogInfo("100%d", {}), EConvertError);
  EXPECT_THROW(log->LogOperation("%d", {Variant("text")}), EConvertError);
  // Width 5 pads "ab" on the left, -3 pads 7 on the right, .3 fills 5 with zeros to 005, x writes
  // 255 as ff, and %% gives one percent sign.
  log->LogOperation("[%5s|%-3d|%.3d|%x|%%]", {Variant("ab"), Variant(7), Variant(5), Variant(255)});
  EXPECT_EQ(Texts(log->FileName()), (std::vector<std::string>{"100%d", "[   ab|7  |005|ff|%]"}));
}

TEST_F(LogTest, BufferedRecordsWaitForFiftyOneOrAPause) {
  TLog::LoadConfiguration();
  TLog::SetLogBuffered(true);
  TRef<TTestLog> log = MakeRef<TTestLog>("");
  log->Log("first");  // the first record follows a long silence: written at once
  EXPECT_EQ(Texts(log->FileName()).size(), 1u);
  // These fifty stay in memory, so the file still has only its first record. The next one makes
  // fifty-one and writes them all: 1 + 51 = 52.
  for (int i = 1; i <= 50; ++i) log->Log("r" + std::to_string(i));
  EXPECT_EQ(Texts(log->FileName()).size(), 1u);
  log->Log("r51");
  EXPECT_EQ(Texts(log->FileName()).size(), 52u);

  log->Tick += 5000;
  log->Log("after 5000 ms");  // not more than 5000 ms: waits
  EXPECT_EQ(Texts(log->FileName()).size(), 52u);
  log->Tick += 5001;
  // This pause is over the limit, so the record that waited is written along with the new one: 52
  // + 2 = 54.
  log->Log("after 5001 ms");
  EXPECT_EQ(Texts(log->FileName()).size(), 54u);

  log->Log("waiting");
  // An error does not wait, and takes what is waiting with it in order: "waiting", the error and
  // its lone tab line bring 54 to 57.
  log->LogError("at once", "");
  std::vector<std::string> texts = Texts(log->FileName());
  ASSERT_EQ(texts.size(), 57u);
  EXPECT_EQ(texts[54], "waiting");
  EXPECT_EQ(texts[55], "ERROR: at once");

  log->Log("written when the log goes");
  // Copied now because the next statement drops the only reference, and the log writes its buffer
  // as it is destroyed.
  const std::string file = log->FileName();
  log = nullptr;
  EXPECT_EQ(Texts(file).back(), "written when the log goes");
}

TEST_F(LogTest, NamedLogsAndTheRegistry) {
  TLog::LoadConfiguration();
  TRef<ILog> a = kestrova::Log("alice@pc1");
  TRef<ILog> again = kestrova::Log("alice@pc1");
  // While a reference is held, the same name gives the same object, so two users of one session
  // write through one log.
  EXPECT_EQ(a.get(), again.get());
  TRef<ILog> other = kestrova::Log("Alice@pc1");  // names match exactly
  EXPECT_NE(other.get(), a.get());
  other = nullptr;
  auto* log = dynamic_cast<TLog*>(a.get());
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->SessionName(), "alice@pc1");
  EXPECT_EQ(log->FileName(), fLogDir + "prog@alice@pc1.log");
  a->Log("hello");
  EXPECT_EQ(Texts(log->FileName()), (std::vector<std::string>{"hello"}));
  // The registry keeps no log alive: once released, the next lookup makes a new one.
  a = nullptr;
  // The last reference goes here and the raw pointer log dangles from now on, which is why the
  // path below is spelled out.
  again = nullptr;
  TRef<ILog> fresh = kestrova::Log("alice@pc1");
  fresh->Log("second");
  // The new object appends to the existing file, so the first record is still there.
  EXPECT_EQ(Texts(fLogDir + "prog@alice@pc1.log"), (std::vector<std::string>{"hello", "second"}));
  EXPECT_EQ(dynamic_cast<TLog*>(kestrova::Log().get())->FileName(), fLogDir + "prog.log");
}

TEST_F(LogTest, RollOverKeepsTheCrossingWriteAndTwoRollOversInOneMinute) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("");
  // A record is a header and a little over 100 letters, so a few writes cross this limit.
  log->SetFileSize(300);
  const std::string record(100, 'a');
  int written = 0;
  // The bound of 100 ends the loop if no roll-over happens. written counts the records, so the
  // last one carries the number written - 1.
  while (OldFiles("prog(").empty() && written < 100) {
    log->Log(record + std::to_string(written++));
  }
  std::vector<std::string> old = OldFiles("prog(");
  ASSERT_EQ(old.size(), 1u);
  // The name holds a time only down to the minute, so a second roll-over in that minute meets a
  // name already in use.
  EXPECT_TRUE(std::regex_match(old[0], std::regex(R"(^prog\(\d\d\.\d\d\.\d\d-\d\d\.\d\d\)\.old\.log$)"))) << old[0];
  std::vector<std::string> first = Texts(fLogDir + old[0]);
  ASSERT_EQ(first.size(), static_cast<size_t>(written));  // the crossing write went into it
  EXPECT_EQ(first.back(), record + std::to_string(written - 1));
  // The roll-over leaves no current file behind; the next write creates it.
  EXPECT_FALSE(fs::exists(log->FileName()));

  // A second roll-over within the same minute keeps the first old file.
  for (int i = 0; i < written; ++i) log->Log("b" + record + std::to_string(i));
  old = OldFiles("prog(");
  ASSERT_EQ(old.size(), 2u);
  // Counted over both files: had the second roll-over replaced the first old file, only half of
  // the records would be found.
  size_t kept = 0;
  for (const auto& name : old) kept += Texts(fLogDir + name).size();
  EXPECT_EQ(kept, static_cast<size_t>(2 * written));
  log->Log("new file");
  EXPECT_EQ(Texts(log->FileName()), (std::vector<std::string>{"new file"}));
}

TEST_F(LogTest, OnlyTheFiveNewestOldFilesOfThisLogRemain) {
  TLog::LoadConfiguration();
  // Sets the file time by hand, because all files planted here are really made at the same moment.
  auto plant = [&](const std::string& name, int age) {
    std::ofstream(fLogDir + name) << "old";
    fs::last_write_time(fLogDir + name, fs::file_time_type::clock::now() - std::chrono::hours(age));
  };
  // File 1 is 99 hours old and file 7 is 93, so a higher number means a newer file.
  for (int i = 1; i <= 7; ++i) plant("prog(0" + std::to_string(i) + ".01.24-10.00).old.log", 100 - i);
  // This file and the next are older than all the others, so they would go first if they were
  // counted as belonging to this log.
  plant("prog@bob(01.01.24-10.00).old.log", 500);
  plant("other(01.01.24-10.00).old.log", 500);
  TRef<TLog> log = MakeRef<TLog>("");
  log->SetFileSize(10);
  // One record passes the limit of 10 and rolls over. That makes 7 + 1 = 8 old files, of which
  // three must go to leave five.
  log->Log("cross the limit");
  std::vector<std::string> old = OldFiles("prog(");
  ASSERT_EQ(old.size(), 5u);
  // The three oldest planted files went; the new one and the four newest stayed.
  for (int i = 1; i <= 3; ++i) EXPECT_FALSE(fs::exists(fLogDir + "prog(0" + std::to_string(i) + ".01.24-10.00).old.log"));
  for (int i = 4; i <= 7; ++i) EXPECT_TRUE(fs::exists(fLogDir + "prog(0" + std::to_string(i) + ".01.24-10.00).old.log"));
  EXPECT_TRUE(fs::exists(fLogDir + "prog@bob(01.01.24-10.00).old.log"));
  EXPECT_TRUE(fs::exists(fLogDir + "other(01.01.24-10.00).old.log"));
}

TEST_F(LogTest, RecordsOfAFailedWriteAreDroppedSilently) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("");
  fs::create_directory(log->FileName());  // a directory where the file should be
  EXPECT_NO_THROW(log->Log("lost"));
  EXPECT_NO_THROW(log->LogError("lost too", "x"));
  fs::remove(log->FileName());
  // Once the path is free, writing works again with the same log object, and the lost records are
  // not tried again.
  log->Log("kept");
  EXPECT_EQ(Texts(log->FileName()), (std::vector<std::string>{"kept"}));
}

// Several threads at once: every record arrives once, whole, and each thread's in its order.
void LogFromThreads(bool buffered, const std::string& file, ILog& log) {
  TLog::SetLogBuffered(buffered);
  constexpr int kThreads = 8, kRecords = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&log, t] {
      for (int i = 0; i < kRecords; ++i) log.Log("t" + std::to_string(t) + " n" + std::to_string(i) + " " + std::string(40, 'x'));
    });
  // All threads must have ended before Save, or a record could still be added after it. Save
  // writes whatever the buffer holds, so the file is complete before it is read.
  for (auto& th : threads) th.join();
  log.Save();
  std::ifstream in(file);
  static const std::regex kRecord(R"(^\[\d\d/\d\d/\d{4} \d\d:\d\d:\d\d\.\d{3}\] \[\d+\] t(\d+) n(\d+) x{40}$)");
  // next[t] is the number expected next from thread t. Records of different threads may mix
  // freely, but each thread's own must rise by one, so a lost, doubled or swapped record fails.
  std::vector<int> next(kThreads, 0);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) {
    std::smatch m;
    // The fixed run of 40 letters and the full match catch a line cut short or mixed with another.
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(std::regex_match(l, m, kRecord)) << l;
    int t = std::stoi(m[1]), n = std::stoi(m[2]);
    ASSERT_EQ(n, next[t]) << "thread " << t;
    ++next[t];
  }
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST_F(LogTest, ThreadsLoseAndInterleaveNoLine) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("threads");
  LogFromThreads(false, log->FileName(), *log);
}

TEST_F(LogTest, ThreadsLoseAndInterleaveNoLineWhenBuffered) {
  TLog::LoadConfiguration();
  TRef<TLog> log = MakeRef<TLog>("buffered");
  LogFromThreads(true, log->FileName(), *log);
}

}  // namespace

TEST_F(LogTest, FileNamesStayInTheLogFolderAndFilesArePrivateToTheGroup) {
  TLog::LoadConfiguration();
  // A name becomes part of the file name, so one with a path separator raises in the constructor,
  // before a file can be made.
  for (const char* name : {"../escape", "sub/dir", "a/../../b"}) EXPECT_THROW(MakeRef<TLog>(name), EArgumentException) << name;
  // Because fLogDir ends in a separator, the first parent_path only strips that; the second goes
  // up to the folder above.
  EXPECT_FALSE(fs::exists(fs::path(fLogDir).parent_path().parent_path() / "escape.log"));
  // With no mask, the mode seen below is exactly the one the log asks for. The mask belongs to the
  // whole process, so it is put back afterwards.
  const mode_t old = ::umask(0);
  {
    TRef<TLog> log = MakeRef<TLog>("named");
    EXPECT_EQ(log->FileName(), fLogDir + "prog@named.log");
    log->Log("line");
  }
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat((fLogDir + "prog@named.log").c_str(), &st), 0);
  // Owner reads and writes, group reads, others get nothing. The 0777 removes the file type bits
  // that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}
