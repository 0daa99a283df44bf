// Identifiers and text functions: GUID texts, hexadecimal increment, file-name and script
// helpers, splitting, trimming and quoting, with non-ASCII text where characters are counted.
#include <gtest/gtest.h>

#include <set>

#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Unicode.h"
#include "Common.Types.h"
#include "Common.Utils.h"

using namespace kestrova;

TEST(UtilsText, NewGuidIs32LowerCaseHexDigitsAndUnique) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    // Alternates between the two generators and puts both results into one set, so a value
    // repeated across them would be noticed too.
    std::string g = i % 2 ? NewGuid() : NewUnicodeGuid();
    // Has to stop the test on failure, since the fixed positions 12 and 16 are read from the text
    // below.
    ASSERT_EQ(g.size(), 32u);
    EXPECT_EQ(g.find_first_not_of("0123456789abcdef"), std::string::npos) << g;
    EXPECT_EQ(g[12], '4') << g;  // a random GUID
    EXPECT_NE(std::string("89ab").find(g[16]), std::string::npos) << g;  // of the RFC 4122 variant
    seen.insert(g);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(UtilsText, IncrementHexCarries) {
  // The carry runs leftwards as far as needed, and the largest value wraps to zero without an
  // error. The result is entirely in lower case, including digits the carry never reaches: in
  // "ABff" the "A" keeps its value but comes out as "a".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"0000000000000000000000000000000f", "00000000000000000000000000000010"},
      {"00000000000000000000000000000000", "00000000000000000000000000000001"},
      {"000000000000000000000000000000FF", "00000000000000000000000000000100"},
      {"0000000000000000000000000000ABff", "0000000000000000000000000000ac00"},
      {"00000000000000000000000000100000", "00000000000000000000000000100001"},
      {"0fffffffffffffffffffffffffffffff", "10000000000000000000000000000000"},
      {"FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "00000000000000000000000000000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(IncrementHex(c.in), c.out) << c.in;
}

TEST(UtilsText, IncrementHexRejectsBadInput) {
  // The last entry starts with "é", one character in two bytes, so the length must be counted in
  // characters for it to fail. Its literal is split because a hex escape would otherwise swallow
  // the zeros that follow.
  for (const char* bad : {"", "0f", "0000000000000000000000000000000f0", "\xC3\xA9" "000000000000000000000000000000"}) {
    // The two errors are told apart by type: a wrong length must not arrive as EConvertError,
    // which is kept for characters that are not hexadecimal digits.
    try {
      IncrementHex(bad);
      ADD_FAILURE() << bad;
    } catch (const EConvertError&) {
      ADD_FAILURE() << "length error expected for " << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Input must be a 32-character hexadecimal string.");
    }
  }
  EXPECT_THROW(IncrementHex("000000000000000000000000000000zz"), EConvertError);
  // 31 ASCII digits and one "é": 32 characters, so the digits are checked, not the length.
  EXPECT_THROW(IncrementHex("0000000000000000000000000000000\xC3\xA9"), EConvertError);
}

TEST(UtilsText, CaseOfTheFirstCharacter) {
  // With true the rest of the text is changed to the opposite case; with false it is left as it
  // is.
  EXPECT_EQ(UpperCaseFirstChar("hELLO", true), "Hello");
  EXPECT_EQ(UpperCaseFirstChar("hELLO", false), "HELLO");
  EXPECT_EQ(LowerCaseFirstChar("HELLO", true), "hello");
  EXPECT_EQ(LowerCaseFirstChar("HELLO", false), "hELLO");
  EXPECT_EQ(UpperCaseFirstChar("", true), "");
  EXPECT_EQ(UpperCaseFirstChar("\xC3\xA9T\xC3\x89", true), "\xC3\x89t\xC3\xA9");  // éTÉ -> Été
  EXPECT_EQ(LowerCaseFirstChar("\xC3\x96L", false), "\xC3\xB6L");                // ÖL -> öL
}

TEST(UtilsText, ReplacingAndAdjustingCharacters) {
  EXPECT_EQ(StringReplaceChars("a-b+c", U'.', MakeCharSet(U"-+")), "a.b.c");
  EXPECT_EQ(StringReplaceChars("x\xC3\xA9y", U'_', MakeCharSet(U"\u00e9")), "x_y");  // code 233 is in the set
  // The set covers codes 0 to 255. Even with every code in it, "€" (8364) cannot be a member and
  // is therefore never replaced.
  EXPECT_EQ(StringReplaceChars("x\xE2\x82\xAC", U'_', TSysCharSet().set()), "_\xE2\x82\xAC");  // € is above 255

  EXPECT_EQ(AdjustForFileSystem("a:b*c?"), "a_b_c_");
  // The outer blanks are trimmed before characters are replaced, otherwise they would remain in
  // the name. Then each forbidden character becomes one underscore: ">", "|" and the quote give
  // the three in the middle.
  EXPECT_EQ(AdjustForFileSystem("  <x>|\"y\"  "), "_x___y_");
  // The slash is kept, so the result can still be a path with folders, while the tab is replaced.
  EXPECT_EQ(AdjustForFileSystem("dir/file\tname"), "dir/file_name");
  EXPECT_EQ(AdjustForFileSystem("a;b", MakeCharSet(U";")), "a_b");
  EXPECT_EQ(AdjustForFileSystem("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");

  // A leading digit is replaced, not prefixed, so the length stays the same.
  EXPECT_EQ(AdjustForJavaScript("1a-b"), "_a_b");
  EXPECT_EQ(AdjustForJavaScript("valid_Name9"), "valid_Name9");
  EXPECT_EQ(AdjustForJavaScript("a b", MakeCharSet(U" ")), "a_b");
  EXPECT_EQ(AdjustForJavaScript("\xC3\xA9x"), "_x");                // one UTF-16 unit
  EXPECT_EQ(AdjustForJavaScript("\xF0\x9F\x98\x80x"), "__x");       // a surrogate pair: two
  EXPECT_EQ(AdjustForJavaScript(""), "");
}

TEST(UtilsText, SplitSeparateAndTrim) {
  using V = std::vector<std::string>;
  EXPECT_EQ(SplitString("a,,b", U','), (V{"a", "", "b"}));
  // An empty text has no parts, whereas a lone separator has two empty ones. Empty parts between
  // separators are kept, so positions in the result match the fields.
  EXPECT_EQ(SplitString("", U','), V{});
  EXPECT_EQ(SplitString("abc", U','), V{"abc"});
  EXPECT_EQ(SplitString(",", U','), (V{"", ""}));
  EXPECT_EQ(SplitString("x\xC2\xA7y", U'\u00a7'), (V{"x", "y"}));

  // The split is made at the first separator, so the right part may contain further ones. Without
  // a separator both functions return the whole text, and the caller cannot tell from the result
  // that it was missing.
  EXPECT_EQ(SeparateLeft("key=value=x", "="), "key");
  EXPECT_EQ(SeparateRight("key=value=x", "="), "value=x");
  EXPECT_EQ(SeparateLeft("novalue", "="), "novalue");
  EXPECT_EQ(SeparateRight("novalue", "="), "novalue");
  EXPECT_EQ(SeparateRight("a::b", "::"), "b");

  // The second argument is a set of characters, not a word: any of them is removed from either
  // end, in any order, but not from the middle.
  EXPECT_EQ(TrimEx("xxaxbxx", U"x"), "axb");
  EXPECT_EQ(TrimEx("xxxx", U"x"), "");
  EXPECT_EQ(TrimEx("", U"x"), "");
  EXPECT_EQ(TrimEx("-+a+-", U"+-"), "a");
  EXPECT_EQ(TrimEx("\xC3\xA9" "a\xC3\xA9", U"\u00e9"), "a");
  EXPECT_EQ(TrimEx("abc", U""), "abc");

  // "ß" is matched with "SS", so texts with different numbers of characters can be equal.
  EXPECT_TRUE(AnsiSameText("Stra\xC3\x9F" "e", "STRASSE"));  // Straße
  EXPECT_TRUE(AnsiSameText("\xC3\x84pfel", "\xC3\xA4PFEL"));
  EXPECT_FALSE(AnsiSameText("a", "b"));
}

TEST(UtilsText, QuotingForScripts) {
  EXPECT_EQ(DoubleQuotedStr("a\"b"), "\"a\"b\"");
  std::string q = QuotedJsString("it's");
  EXPECT_EQ(q, "'it\\'s'");
  // Two quotes, four letters and the apostrophe with its backslash would be easy to miscount in
  // escaped form; the size confirms that a single backslash was added.
  EXPECT_EQ(q.size(), 7u);
  EXPECT_EQ(QuotedJsString("a\\b"), "'a\\\\b'");
  // Line terminators would end the literal: they are written as escapes.
  EXPECT_EQ(QuotedJsString("a\r\nb\xE2\x80\xA8" "c"), "'a\\r\\nb\\u2028c'");
  // "</" would end an enclosing script element; control characters are written as escapes too.
  EXPECT_EQ(QuotedJsString("</script>\t\x01\x1f\x7f" "\xE2\x80\xA9"), "'<\\/script>\\t\\u0001\\u001f\\u007f\\u2029'");
  // Only "<" directly followed by "/" is broken up. The blank in "< /" already prevents a closing
  // tag, and of "<<//" just the middle pair gets the backslash.
  EXPECT_EQ(QuotedJsString("a < / b <<//"), "'a < / b <<\\//'");
  // In double quotes the double quote is escaped and the single quote is not.
  EXPECT_EQ(QuotedJsString("it's \"x\"", '"'), "\"it's \\\"x\\\"\"");
  EXPECT_EQ(QuotedJsString("", '"'), "\"\"");
  EXPECT_EQ(QuotedJsLiterals("a`b"), "`a\\`b`");
  // "${" would start a substitution, so its dollar sign is escaped; a dollar sign before a letter
  // is harmless and stays. Backslashes are doubled.
  EXPECT_EQ(QuotedJsLiterals("${x} $y \\"), "`\\${x} $y \\\\`");
  // Unlike a quoted string, a template literal may span lines, so a line feed stays as it is.
  EXPECT_EQ(QuotedJsLiterals("line\nbreak"), "`line\nbreak`");
  // A template reads CR and CR LF as LF: CR is written as its escape.
  EXPECT_EQ(QuotedJsLiterals("a\rb\r\nc"), "`a\\rb\\r\nc`");
  // A NUL would end the source for some readers; the other control characters go with it.
  EXPECT_EQ(QuotedJsLiterals(std::string("a\0b\x01\x1f\x7f\tc", 8)), "`a\\u0000b\\u0001\\u001f\\u007f\tc`");
}

TEST(UtilsText, FromJSDate) {
  // Zero is treated as no date and stays 0.0. Other values are milliseconds since 1970 turned into
  // days, with 25569 standing for 1 January 1970: 86400000 is one day and gives 25570, and
  // negative values reach back before it.
  EXPECT_EQ(FromJSDate(0), 0.0);
  EXPECT_EQ(FromJSDate(86400000), 25570.0);
  EXPECT_DOUBLE_EQ(FromJSDate(43200000), 25569.5);
  EXPECT_DOUBLE_EQ(FromJSDate(-86400000), 25568.0);
}

TEST(UtilsText, IffAndArrayUtils) {
  EXPECT_EQ(iff(true, 1, 2), 1);
  EXPECT_EQ(iff(false, std::string("a"), std::string("b")), "b");
  int x = 0, y = 0;
  EXPECT_EQ(iff(false, &x, &y), &y);
  EXPECT_EQ(TUtils::iff<char16_t>(true, u'a', u'b'), u'a');

  std::vector<std::string> names{"Alpha", "beta", "Beta"};
  EXPECT_TRUE(TArrayUtils::Contains(names, std::string("beta")));
  EXPECT_FALSE(TArrayUtils::Contains(names, std::string("BETA")));
  // The comparison is exact, so "beta" at index 1 does not match and the result is 2.
  EXPECT_EQ(TArrayUtils::IndexOf(names, std::string("Beta")), 2);
  EXPECT_EQ(TArrayUtils::IndexOf(names, std::string("gamma")), -1);
  std::vector<int> calls;
  // The callback gets the index first and then the value. It runs once for each element, in
  // ascending order, and the kept elements stay in that order.
  auto odd = TArrayUtils::Filter(std::vector<int>{10, 11, 12, 13}, [&](int i, int v) {
    calls.push_back(i);
    return v % 2 == 1;
  });
  EXPECT_EQ(odd, (std::vector<int>{11, 13}));
  EXPECT_EQ(calls, (std::vector<int>{0, 1, 2, 3}));
  bool called = false;
  // The assignment doubles as the return value, so a single call would both set the flag and be
  // seen below.
  auto none = TArrayUtils::Filter(std::vector<int>{}, [&](int, int) { return called = true; });
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(called);
}

TEST(Unicode, ConversionsAndCounting) {
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  // The four characters take 1 + 1 + 1 + 2 units in UTF-16, because the emoji needs a surrogate
  // pair; as code points they count 4.
  EXPECT_EQ(Utf16Length(text), 5u);
  EXPECT_EQ(CodePointCount(text), 4u);
  std::u16string u16 = Utf8ToUtf16(text);
  EXPECT_EQ(u16, (std::u16string{u'a', u'\u00e9', u'\u20ac', 0xD83D, 0xDE00}));
  EXPECT_EQ(Utf16ToUtf8(u16), text);
  EXPECT_EQ(Utf8ToUtf32(text), U"a\u00e9\u20ac\U0001F600");
  // Malformed input: each bad byte becomes U+FFFD; a lone surrogate too.
  EXPECT_EQ(Utf8ToUtf16("\xFF" "a\xC3"), (std::u16string{0xFFFD, u'a', 0xFFFD}));
  EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD}));  // overlong "/"
  EXPECT_EQ(Utf16ToUtf8(std::u16string{0xD800, u'x'}), "\xEF\xBF\xBDx");
  // Upper case can lengthen a text: "ß" becomes "SS".
  EXPECT_EQ(UnicodeUpperCase("stra\xC3\x9F" "e"), "STRASSE");
  EXPECT_EQ(UnicodeLowerCase("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");
}

TEST(UtilsText, TextTests) {
  const TSysCharSet digits = MakeCharSet(U"0123456789");
  // Positions count UTF-16 code units from 1: the emoji before "7" takes two.
  const std::string text = "ab\U0001F600 7x9";
  // A start below 1 searches from the beginning and a start past the end finds nothing. In units,
  // "a" is 1, "b" 2, the emoji 3 and 4, the blank 5, so "7" is at 6.
  EXPECT_EQ(StrIndexOfChar(text, digits, 0), 6);
  EXPECT_EQ(StrIndexOfChar(text, digits, 7), 8);
  EXPECT_EQ(StrIndexOfChar(text, digits, 9), -1);
  EXPECT_EQ(StrIndexOfCharNot("007a", digits, -3), 4);
  EXPECT_EQ(StrIndexOfCharNot("007", digits, 1), -1);
  EXPECT_EQ(StrIndexOfChar("", digits, 1), -1);

  EXPECT_EQ(HexToInt("1F"), 31);
  // Sixteen digits fill all 64 bits, and the result is read as signed, hence -1. A prefix, a sign
  // or a blank is refused.
  EXPECT_EQ(HexToInt("ffffffffffffffff"), -1);
  for (const char* bad : {"", "0x1F", "1G", " 1F", "-1"}) EXPECT_THROW(HexToInt(bad), EConvertError) << bad;

  // Numbers must fit 32 signed bits, so 2147483648 fails while -2147483648 passes. Blanks around
  // the number are ignored, "$" introduces hexadecimal, and zero counts as positive.
  struct NumberCase {
    const char* text;
    bool number, positive;
  } numbers[] = {{"0", true, true},           {"-5", true, false},          {"2147483647", true, true},
                 {"2147483648", false, false}, {"-2147483648", true, false}, {" 12 ", true, true},
                 {"$1F", true, true},          {"1.5", false, false},        {"", false, false},
                 {"12a", false, false}};
  for (const NumberCase& n : numbers) {
    EXPECT_EQ(IsNumber(n.text), n.number) << n.text;
    EXPECT_EQ(IsPositiveNumber(n.text), n.positive) << n.text;
  }
  // No character breaks the rule in an empty text, so it passes. Letters beyond ASCII, such as
  // "č", do not.
  EXPECT_TRUE(IsAlphaNumeric(""));
  EXPECT_TRUE(IsAlphaNumeric("abcXYZ019"));
  EXPECT_FALSE(IsAlphaNumeric("a_b"));
  EXPECT_FALSE(IsAlphaNumeric("čaj"));
  EXPECT_TRUE(IsStringEmpty(""));
  EXPECT_FALSE(IsStringEmpty(" "));

  // The last argument is the highest index used, so 1 selects "-" and "=" and leaves the "x" out
  // of the set.
  EXPECT_EQ(WideTrimEx("--==a-b==--", u"-=x", 1), "a-b");
  EXPECT_EQ(WideTrimEx("xx-a-x", u"-=x", 1), "xx-a-x");  // only chars[0 .. high] count
  EXPECT_EQ(WideTrimEx("-=-=", u"-=", 1), "");
  EXPECT_EQ(Native2JsEcsape("it's 'x'"), "it\\'s \\'x\\'");
  EXPECT_EQ(Js2NativeEcsape(Native2JsEcsape("it's 'x'")), "it's 'x'");

  int32_t n = 5;
  // Both functions change n itself and return the new value, so the calls build on each other: 5,
  // 6, 16, -4, -5.
  EXPECT_EQ(Increment(n), 6);
  EXPECT_EQ(Increment(n, 10), 16);
  EXPECT_EQ(Decrement(n, 20), -4);
  EXPECT_EQ(Decrement(n), -5);
  EXPECT_EQ(n, -5);
}

TEST(UtilsText, SerbianTransliteration) {
  // Љ, Њ and Џ become two Latin letters, both in capitals even before a small letter, as in
  // "LJubav". Digits and punctuation pass through.
  struct Case {
    const char* cyrillic;
    const char* latin;
  } both[] = {
      {"Љубав", "LJubav"}, {"љубав", "ljubav"},   {"Његош", "NJegoš"}, {"ЏЕП", "DŽEP"},
      {"Ћуприја", "Ćuprija"}, {"Ђак 12!", "Đak 12!"}, {"", ""},
  };
  for (const Case& c : both) EXPECT_EQ(CyrillicToLatin(c.cyrillic), c.latin) << c.cyrillic;

  // A digraph is recognised in any mix of cases and takes its case from the first letter, so "lJ"
  // gives "љ" and "Lj" gives "Љ". An "L" or "N" without a following "j" is converted alone, and
  // "Q", which has no counterpart, stays.
  struct Back {
    const char* latin;
    const char* cyrillic;
  } back[] = {
      {"Njegoš", "Његош"}, {"Nada", "Нада"},         {"LJubav", "Љубав"}, {"lJ lj Lj", "љ љ Љ"},
      {"Džep", "Џеп"},     {"dŽ", "џ"},              {"L", "Л"},          {"Dan 7, Q!", "Дан 7, Q!"},
      {"ćevap", "ћевап"},  {"Ana i Ivan", "Ана и Иван"},
  };
  for (const Back& b : back) EXPECT_EQ(LatinToCyrillic(b.latin), b.cyrillic) << b.latin;
  // Round trip of a text without digraph pairs in its Latin form.
  EXPECT_EQ(LatinToCyrillic(CyrillicToLatin("Ћирилица и латиница")), "Ћирилица и латиница");

  EXPECT_EQ(WideCountChar(u'š', "šaš še"), 3);
  EXPECT_EQ(WideCountChar(u'a', ""), 0);
  std::string s = "a-b-c";
  // An empty replacement deletes the character.
  WideReplaceChar(u'-', "", s);
  EXPECT_EQ(s, "abc");
  s = "Љ-Љ";
  // The replacement may be longer than the character, and the text is changed in place.
  WideReplaceChar(u'Љ', "LJ", s);
  EXPECT_EQ(s, "LJ-LJ");
  s = "none";
  WideReplaceChar(u'x', "y", s);
  EXPECT_EQ(s, "none");
}
