// The platform's Format: directives, widths, precisions, argument indexes and its errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "Common.Rtl.Format.h"
#include "Common.Rtl.SysUtils.h"

using namespace kestrova;

namespace {
// Runs Format and FormatFloat over tables of formats, arguments and expected texts, and compares
// the results byte for byte. One row type serves both successful and failing calls: in the error
// table the expected text is the message of the EConvertError. Cases that don't suit a table, such
// as NaN, infinities and the address of a live object, have tests of their own. FloatToStrG is
// checked directly with 15 digits.
struct FormatCase {
  const char* fmt;
  std::vector<Variant> args;
  const char* expected;
};
}  // namespace

// For %e and %g the precision counts significant digits, not decimals: 9.999 with %.2e rounds to
// 10 and is written 1.0E+001, and -123456 with %.3e gives -1.23E+005. For %f it counts decimals,
// two when none is given. For %d it is a minimum number of digits, so -42 with %.4d becomes -0042,
// the sign not counted.
TEST(Format, Table) {
  // An explicit index also moves the running position. With 10 and 20, "%d %d %0:d %d" takes
  // arguments 0 and 1, goes back to 0, and the last %d then takes 1 again, giving 10 20 10 20. A
  // star takes its width or precision from the list ahead of the value, so {5, 2, "abcdef"} cuts
  // the text to "ab" and pads it to five; a negative star width aligns left.
  const FormatCase cases[] = {
      {"plain", {}, "plain"},
      {"100%%", {}, "100%"},
      {"%d", {42}, "42"},
      {"%d", {-42}, "-42"},
      {"%5d|%-5d|", {42, 42}, "   42|42   |"},
      {"%.4d", {-42}, "-0042"},
      {"%d", {int64_t(-9223372036854775807LL - 1)}, "-9223372036854775808"},
      {"%d", {uint64_t(18446744073709551615ULL)}, "18446744073709551615"},
      {"%d", {Variant::FromByte(200)}, "200"},
      {"%u", {-1}, "4294967295"},
      {"%u", {int64_t(-1)}, "18446744073709551615"},
      {"%x", {255}, "ff"},
      {"%X", {255}, "FF"},
      {"%x", {-1}, "ffffffff"},
      {"%.8x", {0x1a2b}, "00001a2b"},
      {"%.2x%.2x", {Variant::FromByte(0), Variant::FromByte(15)}, "000f"},
      {"%s", {"text"}, "text"},
      {"[%6s][%-6s]", {"ab", "ab"}, "[    ab][ab    ]"},
      {"%.3s", {"abcdef"}, "abc"},
      {"%.2s", {"\xC3\xA9t\xC3\xA9"}, "\xC3\xA9t"},              // é counts one unit
      {"%.1s", {"\xF0\x9F\x98\x80x"}, ""},                        // never half a surrogate pair
      {"%3s|", {"\xC3\xA9"}, "  \xC3\xA9|"},                      // width in UTF-16 units
      {"%s %s %s", {5, true, Variant()}, "5 True "},             // any scalar converts for %s
      {"%s", {2.5}, "2.5"},
      {"%f", {3.14159}, "3.14"},
      {"%.3f", {2.0}, "2.000"},
      {"%.0f", {2.5}, "3"},                                       // halves round away from zero
      {"%.2f", {0.125}, "0.13"},
      {"%.2f", {2.675}, "2.67"},                                  // 2.67499999... as a double
      {"%.0f", {-0.5}, "-1"},
      {"%.0f", {0.4}, "0"},
      {"%.1f", {9.96}, "10.0"},
      {"%.2f", {1234567.0}, "1234567.00"},
      {"%.2e", {9.999}, "1.0E+001"},
      {"%e", {0.0}, "0.00000000000000E+000"},
      {"%.2f", {-0.001}, "0.00"},
      {"%f", {Variant::FromCurrency(TCurrency{12345})}, "1.23"},
      {"%8.2f|", {3.14159}, "    3.14|"},
      {"%e", {1.5}, "1.50000000000000E+000"},
      {"%.3e", {-123456.0}, "-1.23E+005"},
      {"%.2e", {1e-10}, "1.0E-010"},
      {"%g", {1.5}, "1.5"},
      {"%g", {1e20}, "1E20"},
      {"%g", {0.1}, "0.1"},
      {"%.3g", {1234.5}, "1.23E3"},
      {"%n", {1234567.891}, "1,234,567.89"},
      {"%.0n", {-1234.0}, "-1,234"},
      {"%n", {999.0}, "999.00"},
      {"%m", {1234.5}, "$1,234.50"},
      {"%m", {-5.0}, "-$5.00"},
      {"%p", {Variant()}, "0000000000000000"},
      {"%*d", {4, 7}, "   7"},
      {"%-*d|", {4, 7}, "7   |"},
      {"%*d|", {-4, 7}, "7   |"},
      {"%.*f", {1, 2.25}, "2.3"},
      {"%*.*s|", {5, 2, "abcdef"}, "   ab|"},
      {"%1:s %0:s", {"a", "b"}, "b a"},
      {"%d %d %0:d %d", {10, 20}, "10 20 10 20"},
      {"%0:s-%0:s", {"x"}, "x-x"},
      {"%0:-4d|", {1}, "1   |"},
      {"%D %S", {1, "s"}, "1 s"},
      {"%.d", {5}, "5"},
  };
  // The format is printed on a mismatch because the line number is the same for all rows.
  for (const auto& c : cases) EXPECT_EQ(Format(c.fmt, c.args), c.expected) << c.fmt;
}

TEST(Format, SpecialFloatValues) {
  // The special values are written as bare words, without the digits or exponent their directives
  // would give a finite number.
  EXPECT_EQ(Format("%f", {std::numeric_limits<double>::quiet_NaN()}), "NAN");
  EXPECT_EQ(Format("%e", {std::numeric_limits<double>::infinity()}), "INF");
  EXPECT_EQ(Format("%g", {-std::numeric_limits<double>::infinity()}), "-INF");
}

TEST(Format, PointerOfAnObject) {
  TObject obj;
  char expected[24];
  // The expected text is the address as 16 upper-case hexadecimal digits with leading zeros. It
  // has to be built at run time since the address differs between runs, and the 24-byte buffer has
  // room for the digits and the terminator.
  std::snprintf(expected, sizeof expected, "%016llX",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&obj)));
  EXPECT_EQ(Format("%p", {Variant::FromObject(&obj)}), expected);
}

// Two messages are told apart: a malformed directive or an unsuitable type, and an argument that
// isn't there. "%2:d" with two arguments belongs to the second kind, as indexes start at 0 and end
// at 1 here. Both quote the whole format, not just the failing directive.
TEST(Format, BadFormatsAndWrongArgumentsRaise) {
  // Numeric directives don't convert: %d refuses the text "12", 1.5 and true, and %f refuses the
  // integer 1. Even %s, which converts other scalars, refuses a byte string.
  const FormatCase cases[] = {
      {"%", {1}, "Format '%' invalid or incompatible with argument"},
      {"abc %5", {1}, "Format 'abc %5' invalid or incompatible with argument"},
      {"%k", {1}, "Format '%k' invalid or incompatible with argument"},
      {"%d", {"12"}, "Format '%d' invalid or incompatible with argument"},
      {"%d", {1.5}, "Format '%d' invalid or incompatible with argument"},
      {"%d", {true}, "Format '%d' invalid or incompatible with argument"},
      {"%x", {"ff"}, "Format '%x' invalid or incompatible with argument"},
      {"%f", {1}, "Format '%f' invalid or incompatible with argument"},
      {"%m", {"1"}, "Format '%m' invalid or incompatible with argument"},
      {"%s", {Variant::FromBytes("ab")}, "Format '%s' invalid or incompatible with argument"},
      {"%p", {5}, "Format '%p' invalid or incompatible with argument"},
      {"%*d", {"4", 1}, "Format '%*d' invalid or incompatible with argument"},
      {"%10-d", {1}, "Format '%10-d' invalid or incompatible with argument"},
      {"%99999999999d", {1}, "Format '%99999999999d' invalid or incompatible with argument"},
      {"%d %d", {1}, "No argument for format '%d %d'"},
      {"%s", {}, "No argument for format '%s'"},
      {"%2:d", {1, 2}, "No argument for format '%2:d'"},
  };
  for (const auto& c : cases) {
    try {
      Format(c.fmt, c.args);
      // Without this a call that returned normally would pass unnoticed. It is not fatal, so the
      // remaining rows still run.
      ADD_FAILURE() << "no error for " << c.fmt;
    } catch (const EConvertError& e) {
      EXPECT_EQ(e.Message(), c.expected) << c.fmt;
    }
  }
}

TEST(Format, GeneralFloatText) {
  // The exponent carries neither a plus sign nor leading zeros, unlike the three-digit form of %e.
  EXPECT_EQ(FloatToStrG(1e-7, 15), "1E-7");
  EXPECT_EQ(FloatToStrG(123.456, 15), "123.456");
  EXPECT_EQ(FloatToStrG(-2.5e30, 15), "-2.5E30");
}

// FormatFloat patterns: placeholders, rounding half away from zero on the decimal form, grouping,
// sections, exponents and literal texts.
TEST(Format, FloatPatterns) {
  // The sections of a pattern stand for positive, negative and zero values. With "0.00;(0.00)" the
  // brackets replace the minus sign of -3.5, whereas an empty negative section uses the first one
  // and keeps the sign, giving -1.00. E+ writes the sign of a positive exponent and E- leaves it
  // out: 12 becomes 1.2E1.
  struct Case {
    const char* pattern;
    double value;
    const char* expected;
  } cases[] = {
      {"0.00", 12, "12.00"},
      {"0.00", 0.125, "0.13"},     // an exact half rounds away from zero
      {"0.00", 1.005, "1.00"},     // 1.00499999... in binary
      {"0.00", -2.5, "-2.50"},
      {"0", -2.5, "-3"},           // half away from zero on the negative side too
      {"0.00", -0.001, "0.00"},    // no sign before a zero result
      {"0.##", 5, "5"},            // no point without decimals
      {"0.##", 5.1, "5.1"},
      {"#.##", 0.5, ".5"},
      {"#", 0, ""},
      {"000", 7, "007"},
      {"0", 2.5, "3"},
      {"0", 999.7, "1000"},
      {"#,##0.00", 1234567.891, "1,234,567.89"},
      {"#,##0", 999, "999"},
      {"#,##0", -1234, "-1,234"},
      {"0.00;(0.00)", -3.5, "(3.50)"},
      {"0.00;(0.00);'zero'", 0, "zero"},
      {"0.00;;'zero'", -1, "-1.00"},  // an empty negative section falls back to the first
      {"'$'#,##0.00", 1234.5, "$1,234.50"},
      {"0.00 \"kg\"", 3, "3.00 kg"},
      {"0.00E+00", 1234.5, "1.23E+03"},
      {"0.0E-0", 0.00012, "1.2E-4"},
      {"0.0E-0", 12, "1.2E1"},
      {"0.00e+00", 9.999, "1.00e+01"},  // rounding carries into the exponent
      {"0.00E+00", 0, "0.00E+00"},
      {"", 0.1, "0.1"},
  };
  // The value is printed too, because several rows share a pattern.
  for (const Case& c : cases) EXPECT_EQ(FormatFloat(c.pattern, c.value), c.expected) << c.pattern << " " << c.value;
}
