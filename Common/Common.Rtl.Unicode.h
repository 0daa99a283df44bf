// Common.Rtl.Unicode.h - UTF-8 / UTF-16 conversion, code-point walking and Unicode case
// mapping. Text inside the system is UTF-8; where a rule counts characters as the script
// runtime and the stored forms do (UTF-16 code units), these helpers do the counting.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "Common.Export.h"

namespace kestrova {

//! The code point that replaces a malformed UTF-8 sequence or a lone surrogate.
constexpr char32_t kReplacementChar = 0xFFFD;

//! Decodes the code point at byte position pos and advances pos past it; a malformed sequence
//! gives kReplacementChar and advances by one byte.
KS_COMMON_API char32_t NextCodePoint(std::string_view text, size_t& pos) noexcept;
//! Appends the UTF-8 encoding of a code point (surrogates and values above 0x10FFFF as U+FFFD).
KS_COMMON_API void AppendUtf8(std::string& out, char32_t cp);
//! The UTF-8 encoding of one code point.
KS_COMMON_API std::string Utf8Char(char32_t cp);

//! UTF-16 form of UTF-8 text (malformed bytes become U+FFFD).
KS_COMMON_API std::u16string Utf8ToUtf16(std::string_view text);
//! UTF-8 form of UTF-16 text (lone surrogates become U+FFFD).
KS_COMMON_API std::string Utf16ToUtf8(std::u16string_view text);
//! The code points of UTF-8 text.
KS_COMMON_API std::u32string Utf8ToUtf32(std::string_view text);
//! The byte offset of the first byte that does not begin a well-formed UTF-8 sequence (overlong
//! forms, surrogates, values past U+10FFFF and cut sequences are not), or npos.
KS_COMMON_API size_t FindInvalidUtf8(std::string_view text) noexcept;

//! The number of UTF-16 code units of UTF-8 text (a character above U+FFFF counts two).
KS_COMMON_API size_t Utf16Length(std::string_view text) noexcept;
//! The number of code points of UTF-8 text.
KS_COMMON_API size_t CodePointCount(std::string_view text) noexcept;
//! The number of UTF-16 code units of one code point (1 or 2).
constexpr size_t Utf16Units(char32_t cp) noexcept { return cp > 0xFFFF ? 2 : 1; }

//! Full Unicode upper-casing (language-neutral).
KS_COMMON_API std::string UnicodeUpperCase(std::string_view text);
//! Full Unicode lower-casing (language-neutral).
KS_COMMON_API std::string UnicodeLowerCase(std::string_view text);
//! The simple upper-case mapping of one code point.
KS_COMMON_API char32_t UnicodeUpperChar(char32_t cp) noexcept;
//! The simple lower-case mapping of one code point.
KS_COMMON_API char32_t UnicodeLowerChar(char32_t cp) noexcept;
//! Equality without regard to letter case (Unicode case folding).
KS_COMMON_API bool UnicodeSameText(std::string_view a, std::string_view b);

}  // namespace kestrova
