// Common.Utils.Text.h - identifiers (new GUID texts, hexadecimal increment), small text
// functions for file names, script identifiers and script literals, splitting and trimming,
// text tests, Serbian Cyrillic/Latin transliteration, iff, counters and the generic array
// functions of TArrayUtils.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova {

//! A set of 8-bit character codes (a character belongs when its code is below 256 and set).
using TSysCharSet = std::bitset<256>;
//! The set of the given characters (those with codes of 256 and above are left out).
KS_COMMON_API TSysCharSet MakeCharSet(std::u32string_view chars);

//! A new random identifier: 32 lower-case hexadecimal digits, no braces, no dashes.
KS_COMMON_API std::string NewGuid();
//! The same as NewGuid.
KS_COMMON_API std::string NewUnicodeGuid();
//! The 32-digit hexadecimal number plus one, in lower case (the carry out of the top is lost).
//! Raises Exception "Input must be a 32-character hexadecimal string." for another length and
//! EConvertError for a digit pair that is not hexadecimal.
KS_COMMON_API std::string IncrementHex(std::string_view hex);

//! The text with its first character upper-cased (with restLower, the rest lower-cased first).
KS_COMMON_API std::string UpperCaseFirstChar(std::string_view text, bool restLower);
//! The text with its first character lower-cased (with restLower, the rest lower-cased first).
KS_COMMON_API std::string LowerCaseFirstChar(std::string_view text, bool restLower);
//! Every character whose code is in the set replaced by ch.
KS_COMMON_API std::string StringReplaceChars(std::string_view text, char32_t ch, const TSysCharSet& set);
//! A text usable as a file name: control characters, '"', '*', ':', '<', '>', '?', '|' and the
//! characters of extra become '_', '/' the directory separator, blanks are trimmed at both ends.
KS_COMMON_API std::string AdjustForFileSystem(std::string_view text, const TSysCharSet& extra = {});
//! A text usable as a script identifier: each UTF-16 code unit outside 0-9, A-Z, a-z and '_',
//! and a leading digit, becomes '_' (extra is accepted and changes nothing).
KS_COMMON_API std::string AdjustForJavaScript(std::string_view text, const TSysCharSet& extra = {});

//! The parts between the separators: n separators give n + 1 parts, empty ones kept; an empty
//! text gives no parts.
KS_COMMON_API std::vector<std::string> SplitString(std::string_view text, char32_t separator);
//! The part before the first separator; the whole text when there is none.
KS_COMMON_API std::string SeparateLeft(std::string_view text, std::string_view separator);
//! The part after the first separator; the whole text when there is none.
KS_COMMON_API std::string SeparateRight(std::string_view text, std::string_view separator);
//! The text without the given characters at either end.
KS_COMMON_API std::string TrimEx(std::string_view text, std::u32string_view chars);
//! Equality without regard to letter case (all of Unicode, not only ASCII).
KS_COMMON_API bool AnsiSameText(std::string_view a, std::string_view b);

//! The text between double quotes, nothing escaped.
KS_COMMON_API std::string DoubleQuotedStr(std::string_view text);
//! A script string literal whose value is text, in single quotes (or the quote given: '"'): the
//! one escaper of text put into generated script source. Backslashes and the quote get a
//! backslash; line ends, tabs, the other control characters, the two line separators and "</"
//! (which would end an enclosing script element) are written as escapes.
KS_COMMON_API std::string QuotedJsString(std::string_view text, char quote = '\'');
//! A script template literal: backslashes, backticks and "${" get a backslash before them; a CR
//! (which a template would read as LF) and the control characters but LF and tab are written as
//! escapes.
KS_COMMON_API std::string QuotedJsLiterals(std::string_view text);
//! The date-time of a script time value (milliseconds since 1970-01-01); 0 gives 0.
KS_COMMON_API TDateTime FromJSDate(double ms);

// ---- text tests ------------------------------------------------------------------------------
// Positions count UTF-16 code units from 1, as the script runtime and the stored forms do.

//! True when the text has no characters.
inline bool IsStringEmpty(std::string_view text) noexcept { return text.empty(); }
//! The position of the first character at or after max(start, 1) that is in the 8-bit set; -1
//! when there is none (characters above U+00FF are in no such set).
KS_COMMON_API int32_t StrIndexOfChar(std::string_view text, const TSysCharSet& set, int32_t start);
//! The same for the first character that is not in the set.
KS_COMMON_API int32_t StrIndexOfCharNot(std::string_view text, const TSysCharSet& set, int32_t start);
//! The 64-bit value of hexadecimal digits (either letter case, no prefix, no blanks); raises
//! EConvertError for an empty text or any other character.
KS_COMMON_API int64_t HexToInt(std::string_view text);
//! True when the whole text reads as a 32-bit signed integer (the platform's integer form:
//! blanks around, a sign, decimal digits, or hexadecimal after "$" or "0x").
KS_COMMON_API bool IsNumber(std::string_view text);
//! IsNumber, and the value is 0 or more.
KS_COMMON_API bool IsPositiveNumber(std::string_view text);
//! True when every character is 0-9, A-Z or a-z (also for an empty text).
KS_COMMON_API bool IsAlphaNumeric(std::string_view text) noexcept;
//! The text without the leading and trailing characters found in chars[0 .. high].
KS_COMMON_API std::string WideTrimEx(std::string_view text, std::u16string_view chars, int32_t high);
//! Every "'" replaced by "\'".
KS_COMMON_API std::string Native2JsEcsape(std::string_view text);
//! Every "\'" replaced by "'".
KS_COMMON_API std::string Js2NativeEcsape(std::string_view text);

// ---- characters and transliteration ----------------------------------------------------------

//! The number of the text's UTF-16 code units equal to ch.
KS_COMMON_API int32_t WideCountChar(char16_t ch, std::string_view text);
//! Replaces every occurrence of ch in text by replacement (which may be longer, or empty).
KS_COMMON_API void WideReplaceChar(char16_t ch, std::string_view replacement, std::string& text);
//! Serbian Cyrillic letters as Latin ones (TCyrillicToLatinChars): a capital digraph letter in
//! its all-capital form (Љ "LJ"), a small one in its all-small form (љ "lj"); all else unchanged.
KS_COMMON_API std::string CyrillicToLatin(std::string_view text);
//! Serbian Latin letters as Cyrillic ones, read from left to right: after L, l, N, n, D and d the
//! next character may complete a digraph (Lj, LJ, lJ, lj: Љ or љ; Dž: Џ ...), otherwise the
//! letter alone is looked up; characters without a row (digits, blanks ...) are kept.
KS_COMMON_API std::string LatinToCyrillic(std::string_view text);

//! a when the condition holds, else b.
template <class T>
constexpr T iff(bool condition, T a, T b) {
  return condition ? a : b;
}

//! Adds step to n; the new value.
inline int32_t Increment(int32_t& n, int32_t step = 1) noexcept { return n += step; }
//! Subtracts step from n; the new value.
inline int32_t Decrement(int32_t& n, int32_t step = 1) noexcept { return n -= step; }

//! Generic helpers.
struct TUtils {
  //! a when the condition holds, else b.
  template <class T>
  static constexpr T iff(bool condition, T a, T b) {
    return condition ? a : b;
  }
};

//! Searches and filters over arrays, with the element type's own equality.
struct TArrayUtils {
  //! True when an element equals the item.
  template <class T>
  static bool Contains(const std::vector<T>& array, const T& item) {
    return IndexOf(array, item) >= 0;
  }
  //! The index of the first element equal to the item; -1 when none is.
  template <class T>
  static int IndexOf(const std::vector<T>& array, const T& item) {
    for (size_t i = 0; i < array.size(); ++i)
      if (array[i] == item) return static_cast<int>(i);
    return -1;
  }
  //! The elements, in order, for which predicate(index, element) is true.
  template <class T, class P>
  static std::vector<T> Filter(const std::vector<T>& array, P predicate) {
    std::vector<T> out;
    for (size_t i = 0; i < array.size(); ++i)
      if (predicate(static_cast<int>(i), array[i])) out.push_back(array[i]);
    return out;
  }
};

}  // namespace kestrova
