// Client.Size.test.cpp - view sizes: the units a size keeps, its conversion to pixels and the
// values it refuses.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "Client.Size.h"
#include "Common.Exception.h"
#include "Common.Utils.Variants.h"
#include "TestDecimalCommaLocale.h"
#include "TestTempDir.h"

namespace kestrova::test {
namespace {

// Compared character by character, so this must match the text raised by the size code exactly,
// spelling included.
const char* const kInvalid = "Warning: ViewSize value is invalid! Value must be like: 10 or 10px ot 10ch or 10%.";

// The prefix and the quotes keep the type visible: the number 12 shows as int 12, the text as
// "12". A value of another type, such as a floating one, shows as "other" and fails the
// comparison.
std::string Shown(const Variant& value) {
  if (value.IsNull()) return "null";
  if (value.IsString()) return "\"" + V2Str(value) + "\"";
  if (value.Type() == varInteger) return "int " + V2Str(value);
  return "other " + V2Str(value);
}

// What a size given each value holds, reads back and converts to.
TEST(UISize, SetGetAndConvert) {
  struct TCase {
    const char* Name;
    std::vector<Variant> Sets;  //!< set in order
    std::string ReadBack;       //!< Get() shown
    // Takes the size as non-const, because converting can store its result in Pixels; the percent
    // case relies on that.
    std::function<void(TUISize&)> Check;
  };
  const std::vector<TCase> cases = {
      {"number", {Variant(12)}, "int 12",
       [](TUISize& s) {
         EXPECT_EQ(s.Pixels, 12);
         EXPECT_FALSE(s.PixelsAsString);
       }},
      {"px text", {Variant("12px")}, "\"12px\"",
       [](TUISize& s) {
         EXPECT_EQ(s.Pixels, 12);
         EXPECT_TRUE(s.PixelsAsString);
       }},
      {"numeric text", {Variant("12")}, "int 12", [](TUISize& s) { EXPECT_EQ(s.Pixels, 12); }},
      {"percent", {Variant("50%")}, "\"50%\"",
       [](TUISize& s) {
         // 50 percent of the first argument, 200, is 100; the character width of 8 plays no part.
         // The result is also kept in Pixels.
         EXPECT_EQ(s.Get(200, 8, 0), 100);
         EXPECT_EQ(s.Pixels, 100);
         EXPECT_EQ(s.GetF(201, 8, 0), 100.5);
         // Percent truncates toward zero.
         EXPECT_EQ(s.Get(201, 8, 0), 100);
         EXPECT_EQ(s.Get(-201, 8, 0), -100);
       }},
      {"characters", {Variant("10ch")}, "\"10ch\"", [](TUISize& s) { EXPECT_EQ(s.Get(200, 7, 2), 72); }},
      {"half characters", {Variant("2.5ch")}, "\"2.5ch\"",
       [](TUISize& s) {
         // Characters times the second argument plus the third: 2.5 * 7 + 0 = 17.5, and below 2.5
         // * 5 + 4 = 16.5. Halves go to the even neighbour here, whereas percentages are cut off.
         EXPECT_EQ(s.Get(0, 7, 0), 18);  // 17.5 to the even 18
         EXPECT_EQ(s.Get(0, 5, 4), 16);  // 16.5 to the even 16, not away from zero
         EXPECT_EQ(s.Get(0, -5, -4), -16);
       }},
      {"several units ending in px", {Variant("10%px")}, "\"10px\"",
       [](TUISize& s) {
         // The unit at the very end decides, and the percent sign before it leaves no trace in the
         // other field.
         EXPECT_EQ(s.Pixels, 10);
         EXPECT_EQ(s.Procentage, TUISize::Unset);
       }},
      {"number after percent", {Variant("30%"), Variant(7)}, "int 7",
       [](TUISize& s) {
         // A new value clears the unit set before. If the 30 percent had stayed, the result would
         // be 300 and not 7.
         EXPECT_EQ(s.Procentage, TUISize::Unset);
         EXPECT_EQ(s.Get(1000, 1, 0), 7);
       }},
      {"characters after pixels", {Variant("5px"), Variant("3ch")}, "\"3ch\"",
       [](TUISize& s) {
         EXPECT_EQ(s.Pixels, TUISize::Unset);
         EXPECT_FALSE(s.PixelsAsString);
       }},
      {"new record", {}, "null",
       [](TUISize& s) {
         EXPECT_EQ(s.Pixels, -2147483648.0);
         EXPECT_EQ(s.Characters, -2147483648.0);
         EXPECT_EQ(s.Procentage, -2147483648.0);
         // An empty size converts to the unset mark itself and not to 0, so callers have to tell
         // it apart. It is written as a subtraction because 2147483648 does not fit an int
         // literal.
         EXPECT_EQ(s.Get(100, 7, 2), -2147483647 - 1);
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TUISize size;
    for (const Variant& value : c.Sets) size.Set(value);
    // Read back before the check runs, since the conversions in there may change Pixels.
    EXPECT_EQ(Shown(size.Get()), c.ReadBack);
    c.Check(size);
  }
}

// Invalid values raise the warning and leave the record as it was.
TEST(UISize, InvalidValuesRaiseAndChangeNothing) {
  const std::vector<std::pair<const char*, Variant>> cases = {
      {"unassigned", Variant()},         {"null", Variant::Null()},        {"no number", Variant("abc")},
      {"capital unit", Variant("10PX")}, {"huge", Variant("1e300px")},     {"nan", Variant("nanpx")},
      {"infinite", Variant("infpx")},    {"huge number", Variant(1e300)},  {"empty", Variant("")},
      {"nan number", Variant(std::nan(""))},
  };
  // Units are matched with case, and a number that parses but is infinite, not a number or beyond
  // the range is refused like plain text.
  for (const auto& [name, value] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(TUISize::IsValidValue(value));
    TUISize size;
    // Starts from a known value, so that a refused one which had cleared or half-written the
    // fields would be noticed.
    size.Set(Variant("40%"));
    try {
      size.Set(value);
      ADD_FAILURE() << "accepted";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), kInvalid);
    }
    EXPECT_EQ(size.Procentage, 40);
    EXPECT_EQ(Shown(size.Get()), "\"40%\"");
    EXPECT_THROW(TUISize::Get(value, 100, 7, 0), Exception);
  }
  EXPECT_EQ(TUISize::Get(Variant("25%"), 200, 7, 0), 50);
  // 3 * 2.5 + 1 = 8.5; the floating variant keeps the fraction that Get() would round.
  EXPECT_EQ(TUISize::GetF(Variant("3ch"), 0, 2.5, 1), 8.5);
}

// A pixel conversion beyond the 32-bit range stops at its end.
TEST(UISize, ConversionsStayInRange) {
  TUISize size;
  size.Set(Variant("2000000000ch"));
  // The product is 200000000000, far beyond 32 bits, so the largest int comes back instead of a
  // wrapped value.
  EXPECT_EQ(size.Get(0, 100, 0), 2147483647);
  EXPECT_EQ(RoundPixels(-1e20), -2147483647 - 1);
  EXPECT_EQ(RoundPixels(2.5), 2);
  EXPECT_EQ(RoundPixels(3.5), 4);
  EXPECT_EQ(RoundPixels(-2.5), -2);
  EXPECT_EQ(RoundPixels(2.4999), 2);
}

// Sizes read and write with the decimal point "." under a locale with a decimal comma.
TEST(UISize, DecimalPointWhateverTheLocale) {
  TTempDir dir("locale");
  // Built on the directory's path and declared after it, so it is destroyed first, while the
  // directory still exists.
  TDecimalCommaLocale locale(dir.Path());
  if (!locale.Set()) GTEST_SKIP() << "no locale with a decimal comma can be had here";
  for (const char* text : {"12.5%", "12.5px", "1.25ch"}) {
    SCOPED_TRACE(text);
    TUISize size;
    size.Set(Variant(text));
    EXPECT_EQ(V2Str(size.Get()), text);
  }
  TUISize comma;
  // The comma is refused even where the active locale uses it as decimal sign, so stored sizes
  // mean the same on each machine.
  EXPECT_THROW(comma.Set(Variant("12,5%")), Exception);
}

}  // namespace
}  // namespace kestrova::test
