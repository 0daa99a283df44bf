// The number texts every form reads: the short paths for plain digits agree with the standard
// conversions, and the other texts (blanks, signs, hexadecimal, overflow) keep their rules.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

#include "Common.Serialization.Context.h"
#include "Common.Rtl.SysUtils.h"
#include "internal/Common.Internal.Text.h"

using namespace kestrova;

namespace {

// The integer text of random digits, perhaps after a minus: lengths around the 8-digit pieces and
// the 18/19/20-digit bounds, leading zeros included.
std::string RandomDigits(std::mt19937_64& random) {
  // About one text in three gets a minus. Sign, length and digits are drawn in this order from the
  // one shared generator, so adding or moving a draw changes this text and those after it.
  std::string text = random() % 3 == 0 ? "-" : "";
  // The length runs from 1 to 21. Texts of 20 digits can exceed int64_t and still fit uint64_t,
  // and those of 21 fit neither unless they start with zeros.
  const size_t length = 1 + random() % 21;
  for (size_t i = 0; i < length; ++i) text += static_cast<char>('0' + random() % 10);
  return text;
}

}  // namespace

// Each row goes through both entry points: TryStrToInt64, which reports failure by its result, and
// SerializationTextToInt64, which raises EConvertError. They have to accept the same texts and
// give the same values.
TEST(SerializationTexts, IntegerEdgeTexts) {
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {{"0", true, 0},
               {"-0", true, 0},
               {"007", true, 7},
               {"12345678", true, 12345678},
               {"123456789", true, 123456789},
               {"1700000000123", true, 1700000000123},
               {"-1700000000123", true, -1700000000123},
               {"999999999999999999", true, 999999999999999999},      // 18 digits
               {"9223372036854775807", true, INT64_MAX},              // 19 digits
               {"-9223372036854775808", true, INT64_MIN},
               {"9223372036854775808", false, 0},                     // one past the range
               {"-9223372036854775809", false, 0},
               {"12345678901234567890", false, 0},                    // 20 digits
               {"00000000000000000000042", true, 42},                 // many leading zeros
               {"+5", true, 5},
               {" 42\t", true, 42},
               {"\t-42 ", true, -42},
               {"$FF", true, 255},
               {"-$10", true, -16},
               {"0x7fffffffffffffff", true, INT64_MAX},
               {"0XFFFFFFFFFFFFFFFF", true, -1},                      // hexadecimal wraps
               {"$", false, 0},
               {"0x", false, 0},
               {"", false, 0},
               {" ", false, 0},
               {"-", false, 0},
               {"+", false, 0},
               {"--5", false, 0},
               {"+-5", false, 0},
               {"1 2", false, 0},
               {"12345678a", false, 0},                               // a stray byte after eight digits
               {"1234567a9", false, 0},                               // ... and within them
               {"123456789012a", false, 0},                           // ... and in the last piece
               {"1.0", false, 0},
               {"1e3", false, 0},
               {"\xD9\xA1", false, 0}};                               // a digit of another script
  for (const auto& c : cases) {
    // No row expects -12345, so a success that stores nothing and a failure that stores something
    // both show up below.
    int64_t v = -12345;
    EXPECT_EQ(internal::TryStrToInt64(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(SerializationTextToInt64(c.text), c.value) << c.text;
    } else {
      EXPECT_EQ(v, -12345) << "a failed conversion changed the value: " << c.text;
      try {
        // Returning normally leads to ADD_FAILURE; an exception of another type isn't caught here
        // and fails the test.
        SerializationTextToInt64(c.text);
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const EConvertError& e) {
        // The message quotes the text as it was passed in, blanks included: for " " it is "' ' is
        // not a valid integer value".
        EXPECT_EQ(std::string(e.Message()), "'" + std::string(c.text) + "' is not a valid integer value");
      }
    }
  }
}

// The unsigned reader is stricter than the signed one: "$FF" and "-1" are refused here, while a
// plus, outer blanks and leading zeros are still taken. What a failure leaves in v is not checked.
TEST(SerializationTexts, UnsignedEdgeTexts) {
  const struct {
    const char* text;
    bool ok;
    uint64_t value;
  } cases[] = {{"0", true, 0},
               {"18446744073709551615", true, UINT64_MAX},  // 20 digits: past the short path
               {"18446744073709551616", false, 0},
               {"9999999999999999999", true, 9999999999999999999ull},  // 19 digits
               {"0000000000000000000018", true, 18},
               {"+7", true, 7},
               {" 7 ", true, 7},
               {"-1", false, 0},
               {"$FF", false, 0},
               {"", false, 0},
               {"12345678x", false, 0}};
  for (const auto& c : cases) {
    uint64_t v = 12345;
    EXPECT_EQ(internal::TryStrToUInt64(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
}

// Plain decimal texts read as the standard conversion reads them (range check included).
TEST(SerializationTexts, RandomIntegersAgreeWithTheStandardConversion) {
  // The seed is fixed and the standard defines this generator's sequence, so a failing text comes
  // up again on the next run.
  std::mt19937_64 random(7);
  for (int i = 0; i < 50000; ++i) {
    const std::string text = RandomDigits(random);
    int64_t want = 0, got = 0;
    // std::from_chars takes a leading minus but neither a plus nor blanks, which is why the random
    // texts hold only digits and a minus; the other forms are left to the edge table.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    const bool wantOk = ec == std::errc() && end == text.data() + text.size();
    // ASSERT ends the test at the first disagreement; EXPECT could report up to 50,000 of them.
    ASSERT_EQ(internal::TryStrToInt64(text, got), wantOk) << text;
    if (wantOk) {
      ASSERT_EQ(got, want) << text;
    }

    // For unsigned types std::from_chars knows no minus sign, so a negative text has no reference
    // value.
    if (text[0] == '-') continue;
    uint64_t wantU = 0, gotU = 0;
    const auto [endU, ecU] = std::from_chars(text.data(), text.data() + text.size(), wantU);
    const bool wantUOk = ecU == std::errc() && endU == text.data() + text.size();
    // A text such as 10000000000000000000 is refused by the signed check above and must be
    // accepted here.
    ASSERT_EQ(internal::TryStrToUInt64(text, gotU), wantUOk) << text;
    if (wantUOk) {
      ASSERT_EQ(gotU, wantU) << text;
    }
  }
}

TEST(SerializationTexts, DecimalEdgeTexts) {
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {{"12345.75", true, 12345.75},
               {"-0.5", true, -0.5},
               {"0.1", true, 0.1},
               {".5", true, 0.5},
               {"-.5", true, -0.5},
               {"5.", true, 5},  // the standard conversion's reading
               {"007.50", true, 7.5},
               {"123456789012345", true, 123456789012345.0},      // 15 digits
               {"1234567890123456", true, 1234567890123456.0},    // 16: the standard conversion
               {"0.1234567890123456789", true, 0.1234567890123456789},
               {"1e3", true, 1000},
               {"-2.5E-3", true, -0.0025},
               {"+4.25", true, 4.25},
               {" 4.25\t", true, 4.25},
               {"+-5", true, -5},  // the plus goes first, then the number is read with its minus
               {"", false, 0},
               {" ", false, 0},
               {"+", false, 0},
               {"-", false, 0},
               {".", false, 0},
               {"-.", false, 0},
               {"1.2.3", false, 0},
               {"1,5", false, 0},
               {"++1", false, 0},
               {"1 .5", false, 0},
               {"0x10", false, 0}};
  for (const auto& c : cases) {
    // No row expects -1, so it shows whether a failed conversion wrote to v.
    double v = -1;
    EXPECT_EQ(TrySerializationStrToFloat(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      // The comparison is exact on purpose: a result one rounding step away from the literal
      // fails.
      EXPECT_EQ(v, c.value) << c.text;
      EXPECT_EQ(SerializationTextToDouble(c.text), c.value) << c.text;
    } else {
      EXPECT_EQ(v, -1) << c.text;
      try {
        SerializationTextToDouble(c.text);
        ADD_FAILURE() << "no error for " << c.text;
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.Message()), "'" + std::string(c.text) + "' is not a valid floating point value");
      }
    }
  }
  // Zero keeps its sign.
  double zero = 1;
  // 0.0 and -0.0 compare equal, so only signbit can tell them apart.
  ASSERT_TRUE(TrySerializationStrToFloat("-0.0", zero));
  EXPECT_TRUE(std::signbit(zero));
  // The variable still holds -0.0 from the step before, so a conversion that kept the old sign
  // would fail the next check.
  ASSERT_TRUE(TrySerializationStrToFloat("0.000", zero));
  EXPECT_FALSE(std::signbit(zero));
}

// Short decimals (up to 15 digits around the point) read bit for bit as the standard, correctly
// rounded conversion reads them.
TEST(SerializationTexts, RandomDecimalsAgreeWithTheStandardConversion) {
  std::mt19937_64 random(11);
  for (int i = 0; i < 50000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    // Each side of the point gets 0 to 9 digits, so a text can hold up to 18 and the set covers
    // lengths on both sides of 15.
    const size_t whole = random() % 10, fraction = random() % 10;
    for (size_t k = 0; k < whole; ++k) text += static_cast<char>('0' + random() % 10);
    // With whole digits and no fraction the point is left out, so plain integers such as "1234"
    // are tested as decimals too.
    if (fraction > 0 || whole == 0) text += '.';
    // When both counts are 0, the second condition still adds one digit, giving ".7" for example.
    // A lone "." is no number and would fail the assertion on the reference conversion.
    for (size_t k = 0; k < fraction || (whole == 0 && k == 0); ++k) text += static_cast<char>('0' + random() % 10);
    double want = 0, got = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), want);
    ASSERT_TRUE(ec == std::errc() && end == text.data() + text.size()) << text;
    ASSERT_TRUE(TrySerializationStrToFloat(text, got)) << text;
    // Comparing bytes also catches a lost sign on texts such as "-.0", which == would let pass.
    ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " against " << want;
  }
}

// The words are read in either case; other texts count as numbers, where zero is false and the
// rest true, so "0.0" is false and "2.5" is true.
TEST(SerializationTexts, BooleanTexts) {
  const struct {
    const char* text;
    bool value;
  } cases[] = {{"true", true}, {"TRUE", true}, {"False", false}, {"0", false}, {"0.0", false},
               {"-1", true},   {"2.5", true},  {" 1 ", true}};
  for (const auto& c : cases) EXPECT_EQ(SerializationTextToBool(c.text), c.value) << c.text;
  // "tru", "truth" and "falsey" catch a comparison that looks only at the beginning of the word.
  // An empty text must raise as well, not read as false.
  for (const char* bad : {"", "yes", "truth", "tru", "falsey"}) {
    try {
      SerializationTextToBool(bad);
      ADD_FAILURE() << "no error for " << bad;
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.Message()), "'" + std::string(bad) + "' is not a valid boolean value");
    }
  }
}
