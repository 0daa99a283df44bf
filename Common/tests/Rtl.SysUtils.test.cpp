// Rtl.SysUtils.test.cpp - the small helpers every library shares.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <typeinfo>
#include <vector>

#include "Common.Rtl.SysUtils.h"

using namespace kestrova;

namespace {

TEST(SysUtilsText, AsciiCaseFoldsOnlyAsciiLetters) {
  // "Ä" and "ä" are two bytes each in UTF-8; "@[`{" stand beside the letters in ASCII.
  EXPECT_EQ(LowerAscii("Content-TYPE \xC3\x84\xC3\xA4 @[`{ Zz"), "content-type \xC3\x84\xC3\xA4 @[`{ zz");
  EXPECT_EQ(UpperAscii("get \xC3\xA4 @[`{ Zz"), "GET \xC3\xA4 @[`{ ZZ");
  EXPECT_EQ(LowerAscii(""), "");
  struct TCase {
    std::string_view text, part;
    bool starts, ends;
  };
  const TCase cases[] = {
      {"Admin.Password", "admin.", true, false}, {"Admin.Password", "PASSWORD", false, true},
      {"x.DEF", ".def", false, true},            {"def", ".def", false, false},
      {"abc", "", true, true},                   {"", "", true, true},
      {"\xC3\x84x", "\xC3\xA4", false, false},  // only ASCII letters fold
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.part));
    EXPECT_EQ(StartsText(c.text, c.part), c.starts);
    EXPECT_EQ(EndsText(c.text, c.part), c.ends);
  }
}

TEST(SysUtilsText, EachTrimTakesOffOnlyItsOwnCharacters) {
  struct TCase {
    std::string_view text;
    std::string_view trim, spaceTab, lineEnd, whiteSpace, right;  // Trim, the three sets, TrimRightChars " \t"
  };
  const TCase cases[] = {
      {"", "", "", "", "", ""},
      {" \t ", "", "", "", "", ""},
      {"a b", "a b", "a b", "a b", "a b", "a b"},
      {" \ta b\t ", "a b", "a b", "a b", "a b", " \ta b"},
      {"\r\n a \r\n", "a", "\r\n a \r\n", "a", "a", "\r\n a \r\n"},
      {"\v\fa\f", "a", "\v\fa\f", "\v\fa\f", "a", "\v\fa\f"},
      // Control characters other than white space only go with the platform's trim.
      {"\x01" "a" "\x1f", "a", "\x01" "a" "\x1f", "\x01" "a" "\x1f", "\x01" "a" "\x1f", "\x01" "a" "\x1f"},
      // The bytes of non-ASCII characters stay (as signed chars they would count below a blank).
      {"\xC3\xA9 \xC3\xA9", "\xC3\xA9 \xC3\xA9", "\xC3\xA9 \xC3\xA9", "\xC3\xA9 \xC3\xA9", "\xC3\xA9 \xC3\xA9",
       "\xC3\xA9 \xC3\xA9"},
      {" \xA0", "\xA0", "\xA0", "\xA0", "\xA0", " \xA0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(Trim(c.text), c.trim);
    EXPECT_EQ(TrimChars(c.text, kSpaceTab), c.spaceTab);
    EXPECT_EQ(TrimChars(c.text, kSpaceTabLineEnd), c.lineEnd);
    EXPECT_EQ(TrimChars(c.text, kWhiteSpace), c.whiteSpace);
    EXPECT_EQ(TrimRightChars(c.text, kSpaceTab), c.right);
  }
  EXPECT_EQ(TrimChars(",,a,b,", ","), "a,b");
  EXPECT_EQ(TrimChars(" a ", ""), " a ");  // no characters: nothing goes
  // The views point into the text given.
  const std::string text = "  kept  ";
  EXPECT_EQ(Trim(text).data(), text.data() + 2);
}

TEST(SysUtilsText, ReplaceAllReplacesLeftToRightWithoutSearchingWhatItWrote) {
  struct TCase {
    std::string_view text, what, with, result;
  };
  const TCase cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "aa", "b", "ba"},          // no overlapping occurrences
      {"aa", "a", "aa", "aaaa"},         // what inside with is not found again
      {"${A}${A}", "${A}", "", ""},      // with may be empty
      {"abc", "x", "y", "abc"},
      {"ab", "abc", "y", "ab"},
      {"", "a", "b", ""},
      // An empty what replaces nothing (it found itself at every position and never ended).
      {"abc", "", "x", "abc"},
      {"", "", "x", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + std::string(c.what) + " / " + std::string(c.with));
    EXPECT_EQ(ReplaceAll(std::string(c.text), c.what, c.with), c.result);
  }
  // A text without what is handed back, not copied.
  std::string text(64, 'x');
  const char* bytes = text.data();
  text = ReplaceAll(std::move(text), "y", "z");
  EXPECT_EQ(text.data(), bytes);
}

TEST(SysUtilsClock, TheMonotonicClockMovesOnlyForwardAndItsTickCountIsItsLow32Bits) {
  int64_t last = MonotonicMs();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = MonotonicMs();
    ASSERT_GE(now, last);
    last = now;
  }
  const int64_t before = MonotonicMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const uint32_t tick = TickCount32();
  const int64_t after = MonotonicMs();
  EXPECT_GE(after - before, 20);
  // The tick count is the clock's value wrapped, taken between the two readings.
  EXPECT_GE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)), 20u);
  EXPECT_LE(static_cast<uint32_t>(tick - static_cast<uint32_t>(before)), static_cast<uint32_t>(after - before));
}

struct TPlainName {};
template <typename T>
struct TWrapped {};
namespace inner {
struct TNested {};
}  // namespace inner

TEST(SysUtilsClassNames, EachTypeKeepsItsOwnNameWhenTypesAreAskedInTurnOnSeveralThreads) {
  // The names a thread keeps must answer each type with its own, however often and in whatever
  // order they are asked, and a thread of its own makes the same names.
  struct TCase {
    const std::type_info& Type;
    std::string Name;
  };
  const std::vector<TCase> cases = {
      {typeid(TPlainName), "TPlainName"},
      {typeid(inner::TNested), "TNested"},
      {typeid(TWrapped<inner::TNested>), "TWrapped<(anonymous namespace)::inner::TNested>"},
      {typeid(TWrapped<int>), "TWrapped<int>"}};
  auto askAll = [&](std::vector<std::string>& wrong) {
    for (int round = 0; round < 3; ++round)
      for (const TCase& c : cases)
        if (ClassNameOf(c.Type) != c.Name) wrong.push_back(c.Name + " read as " + ClassNameOf(c.Type));
  };
  std::vector<std::string> here, there;
  askAll(here);
  std::thread other([&] { askAll(there); });
  other.join();
  EXPECT_TRUE(here.empty()) << here.front();
  EXPECT_TRUE(there.empty()) << there.front();
}

}  // namespace
