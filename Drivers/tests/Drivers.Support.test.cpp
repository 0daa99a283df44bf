// Drivers.Support.test.cpp - the code both drivers share, on its own: the cache of prepared
// statements, also when memory runs out (the program's operator new fails on demand), and the texts'
// trim.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Driver.Support.h"
#include "FailingNew.h"

namespace kestrova::driver::support {
namespace {

// A cached value that notes when it goes, as a prepared statement is finalized.
struct TTracked {
  std::string Name;
  std::vector<std::string>* Log = nullptr;

  TTracked(std::string name, std::vector<std::string>& log) : Name(std::move(name)), Log(&log) {}
  TTracked(TTracked&& o) noexcept : Name(std::move(o.Name)), Log(std::exchange(o.Log, nullptr)) {}
  TTracked& operator=(TTracked&& o) noexcept {
    std::swap(Name, o.Name);
    std::swap(Log, o.Log);
    return *this;
  }
  ~TTracked() {
    if (Log) Log->push_back("~" + Name);
  }
};

class StatementCache : public ::testing::Test {
protected:
  TTracked* Add(const char16_t* sql, const char* name) {
    return fCache.Add(sql, TTracked(name, fLog), [&](TTracked& v) noexcept { fLog.push_back("drop " + v.Name); });
  }
  std::string Found(const char16_t* sql) {
    TTracked* v = fCache.Find(sql);
    return v ? v->Name : "-";
  }

  std::vector<std::string> fLog;
  TStatementCache<TTracked> fCache{3};
};

TEST_F(StatementCache, DropsTheLeastRecentlyUsedBeyondItsCapacity) {
  EXPECT_EQ(Found(u"select 1"), "-");
  Add(u"select 1", "a");
  Add(u"select 2", "b");
  Add(u"select 3", "c");
  EXPECT_EQ(Found(u"select 1"), "a");  // now the most recent
  EXPECT_TRUE(fLog.empty());
  Add(u"select 4", "d");
  EXPECT_EQ(fLog, (std::vector<std::string>{"drop b", "~b"}));
  EXPECT_EQ(fCache.Size(), 3u);
  EXPECT_EQ(Found(u"select 2"), "-");
  EXPECT_EQ(Found(u"select 1") + Found(u"select 3") + Found(u"select 4"), "acd");
  fLog.clear();
  fCache.Clear();
  EXPECT_EQ(fLog.size(), 3u);
  EXPECT_EQ(Found(u"select 4"), "-");
}

TEST_F(StatementCache, FindsOnlyTheWholeText) {
  Add(u"select 1", "a");
  Add(u"", "empty");
  Add(u"select 10", "ten");  // the most recent: compared first, without measuring the text
  const struct {
    const char16_t* Sql;
    const char* Found;
  } cases[] = {
      {u"select 10", "ten"}, {u"select 1", "a"},   {u"select", "-"}, {u"select 100", "-"},
      {u"SELECT 1", "-"},    {u"", "empty"},      {nullptr, "empty"},
  };
  for (const auto& c : cases) EXPECT_EQ(Found(c.Sql), c.Found) << (c.Sql ? std::u16string(c.Sql).size() : 0);
}

TEST_F(StatementCache, AddingUnderAKnownTextReplacesItsValue) {
  Add(u"select 1", "a");
  Add(u"select 2", "b");
  TTracked* v = Add(u"select 1", "a2");
  EXPECT_EQ(v->Name, "a2");
  EXPECT_EQ(fLog, (std::vector<std::string>{"drop a", "~a"}));
  EXPECT_EQ(fCache.Size(), 2u);
  // The replaced one is the most recent: the next two additions drop "select 2" first.
  fLog.clear();
  Add(u"select 3", "c");
  Add(u"select 4", "d");
  EXPECT_EQ(fLog, (std::vector<std::string>{"drop b", "~b"}));
}

TEST_F(StatementCache, AnAdditionThatFailsForWantOfMemoryKeepsNothing) {
  Add(u"select 1", "a");
  const std::u16string sql = u"select a text longer than the short strings of the library";
  for (long n = 0;; ++n) {
    fLog.clear();
    fLog.reserve(4);  // the value's note of its end needs no memory while allocations fail
    TTracked value("b", fLog);
    bool threw = false;
    test::FailAllocationsAfter(n);
    try {
      fCache.Add(sql, std::move(value));
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    if (!test::StopFailing()) {
      EXPECT_FALSE(threw);
      EXPECT_EQ(Found(sql.c_str()), "b");
      EXPECT_GE(n, 2) << "the text, the entry and the index each need memory";
      break;
    }
    ASSERT_TRUE(threw) << n;
    // Nothing kept under the text, the value destroyed, the cache as it was.
    EXPECT_EQ(fLog, std::vector<std::string>{"~b"}) << n;
    EXPECT_EQ(fCache.Size(), 1u) << n;
    EXPECT_EQ(Found(sql.c_str()), "-") << n;
    EXPECT_EQ(Found(u"select 1"), "a") << n;
  }
}

// The one trim of the drivers: the settings' lines, the parts of a statement the SQLite driver
// rebuilds a table from (with ";" at their end), the server's messages.
TEST(SupportTexts, TrimTakesTheBlanksOfBothEndsAndTheGivenCharactersOfTheEnd) {
  const struct {
    std::string_view Text, AlsoAtEnd, Trimmed;
  } cases[] = {
      {"  key = value \r", "", "key = value"},
      {"\tDEFAULT 'x' ;\n", ";", "DEFAULT 'x'"},
      {"a; ; \n", ";", "a"},
      {";a;", ";", ";a"},
      {"ERROR:  relation \"t\" does not exist\n", "", "ERROR:  relation \"t\" does not exist"},
      {" \t\r\n", "", ""},
      {"", ";", ""},
      {"inner  blanks stay", "", "inner  blanks stay"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.Text, c.AlsoAtEnd), c.Trimmed) << c.Text;
}

// The date texts a driver binds: zero-padded to their width, a wider value whole, as "%04u-%02u-%02u"
// and "%02u:%02u:%02u.%03u" write them, the time only when there is one, milliseconds only when
// not zero; and what they write reads back.
TEST(SupportTexts, DateTextsArePaddedToTheirWidthAndReadBack) {
  const struct {
    TDateTimeStamp Stamp;
    std::string_view Text;
  } cases[] = {
      {{2025, 12, 9, 0, 0, 0, 0}, "2025-12-09"},
      {{2025, 12, 9, 3, 21, 36, 0}, "2025-12-09 03:21:36"},
      {{2025, 1, 31, 23, 59, 59, 7}, "2025-01-31 23:59:59.007"},
      {{1899, 12, 30, 0, 0, 0, 999}, "1899-12-30 00:00:00.999"},
      {{1, 1, 1, 0, 0, 1, 0}, "0001-01-01 00:00:01"},
      {{12345, 10, 10, 10, 10, 10, 100}, "12345-10-10 10:10:10.100"},
      {{65535, 65535, 65535, 65535, 65535, 65535, 65535}, "65535-65535-65535 65535:65535:65535.65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text));
    const TDateTimeStamp& s = c.Stamp;
    EXPECT_EQ(FormatDateTime(s), c.Text);
    EXPECT_EQ(FormatDate({s.Year, s.Month, s.Day}), c.Text.substr(0, c.Text.find(' ')));
    if (const size_t blank = c.Text.find(' '); blank != std::string_view::npos) {
      EXPECT_EQ(FormatTime({s.Hour, s.Minute, s.Second, s.Milliseconds}), c.Text.substr(blank + 1));
    }
    if (s.Year > 9999 || s.Month > 12) continue;
    TDateTimeStamp read{};
    ASSERT_TRUE(ParseDateTime(FormatDateTime(s), read));
    EXPECT_EQ(FormatDateTimeFull(read), FormatDateTimeFull(s));
  }
  EXPECT_EQ(FormatTime({7, 5, 3, 0}), "07:05:03");
}

}  // namespace
}  // namespace kestrova::driver::support
