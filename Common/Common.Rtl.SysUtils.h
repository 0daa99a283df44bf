// Common.Rtl.SysUtils.h - the base error class and the run-time errors that the rest of the
// system raises and catches by kind (invalid pointer, assertion, conversion, list index ...), the
// number texts and digits below every other text helper, and the small helpers every library
// shares: ASCII letter case, trimming, replacing, the monotonic clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>

#include "Common.Export.h"

namespace kestrova {

//! The base of every error the system raises: an English message.
class KS_COMMON_API Exception : public std::exception {
public:
  //! An error with the given message.
  explicit Exception(std::string message = {}) : fMessage(std::move(message)) {}
  ~Exception() override;

  //! The message text.
  const std::string& Message() const noexcept { return fMessage; }
  //! Replaces the message text.
  void SetMessage(std::string message) { fMessage = std::move(message); }
  //! The class name under which the error travels and is reported (the C++ class's own name).
  virtual std::string ClassName() const;
  const char* what() const noexcept override { return fMessage.c_str(); }

private:
  std::string fMessage;
};

// Run-time errors with the platform's own messages.
#define KS_DECLARE_RTL_ERROR(Name, Base)                                      \
  class KS_COMMON_API Name : public Base {                                    \
  public:                                                                     \
    using Base::Base;                                                         \
    ~Name() override;                                                         \
    std::string ClassName() const override { return #Name; }                 \
  };

//! Destroying a counted object that still has references.
KS_DECLARE_RTL_ERROR(EInvalidPointer, Exception)
//! A failed assertion; the message carries the source location.
KS_DECLARE_RTL_ERROR(EAssertionFailed, Exception)
//! A text that does not convert to the number or date asked for.
KS_DECLARE_RTL_ERROR(EConvertError, Exception)
//! A list index out of bounds and similar list misuse.
KS_DECLARE_RTL_ERROR(EListError, Exception)
//! An argument outside its allowed range.
KS_DECLARE_RTL_ERROR(EArgumentException, Exception)
KS_DECLARE_RTL_ERROR(EArgumentOutOfRangeException, EArgumentException)
//! A stream that cannot read, write or seek as asked.
KS_DECLARE_RTL_ERROR(EStreamError, Exception)
KS_DECLARE_RTL_ERROR(EReadError, EStreamError)
KS_DECLARE_RTL_ERROR(EWriteError, EStreamError)
//! Outside input that a reader cannot take (malformed or truncated JSON, XML, binary data, result
//! sets, archives, or input past a size cap): the one type every reader raises for bad input, so
//! that a caller catching it sees them all. Offset is the byte where the fault was found (-1 when
//! no single byte is to blame).
class KS_COMMON_API EMalformedInput : public EReadError {
public:
  explicit EMalformedInput(std::string message, int64_t offset = -1) : EReadError(std::move(message)), fOffset(offset) {}
  ~EMalformedInput() override;
  std::string ClassName() const override { return "EMalformedInput"; }
  //! The byte offset of the fault in the input, or -1.
  int64_t Offset() const noexcept { return fOffset; }

private:
  int64_t fOffset;
};
//! A file that cannot be opened or created.
KS_DECLARE_RTL_ERROR(EFOpenError, EStreamError)
KS_DECLARE_RTL_ERROR(EFCreateError, EStreamError)
//! Data that zlib cannot compress, or compressed data that is corrupt or truncated.
KS_DECLARE_RTL_ERROR(EZCompressionError, EStreamError)
KS_DECLARE_RTL_ERROR(EZDecompressionError, EStreamError)
//! An operating-system call that failed; the message names the system's error text.
KS_DECLARE_RTL_ERROR(EOSError, Exception)
//! A variant that cannot be converted or used as asked.
KS_DECLARE_RTL_ERROR(EVariantError, Exception)
//! Something that is not built yet.
KS_DECLARE_RTL_ERROR(ENotImplemented, Exception)
//! The silent abort: ends an operation whose error has been reported already; callers let it
//! pass without showing it.
KS_DECLARE_RTL_ERROR(EAbort, Exception)
//! An object that is not of the class a cast asks for.
KS_DECLARE_RTL_ERROR(EInvalidCast, Exception)
//! An object asked for an interface it does not implement.
KS_DECLARE_RTL_ERROR(EIntfCastError, Exception)
//! An integer division by zero.
KS_DECLARE_RTL_ERROR(EDivByZero, Exception)

//! Raises the error being handled as one of the library's own: a value of the input that does not
//! convert (EConvertError, EVariantError) as EMalformedInput with the same message, any other
//! Exception as it is, an error of the standard library (a length or an allocation that hostile
//! input asked for) as EMalformedInput naming the reader ("Zip", "Serialization" ...). For readers
//! of outside input.
[[noreturn]] KS_COMMON_API void RaiseAsOwnError(const std::exception_ptr& error, const std::string& reader);

//! The general text of a number with at most precision significant digits: fixed notation when
//! the exponent allows, otherwise "1.5E20" / "1E-7" (no plus sign, no leading exponent zeros);
//! "NAN", "INF", "-INF" for the special values.
KS_COMMON_API std::string FloatToStrG(double value, int precision);
//! The general text of a number that reads back as the same double: the 15-digit text of
//! FloatToStrG when it does, else the shortest digits that do (at most 17); -0 keeps its sign.
//! For texts that are stored and read again (settings, INI files).
KS_COMMON_API std::string FloatToStrExact(double value);

//! Memory for large blocks (result grids, document trees and texts): from a few MiB on it is
//! mapped in whole huge pages where the system offers them, so that it is not faulted in 4 KiB at
//! a time; smaller blocks come from the heap. Zeroed asks for a block of zero bytes (mapped ones
//! are). Raises std::bad_alloc when there is no memory.
KS_COMMON_API void* AllocateLargeBlock(size_t bytes, bool zeroed = false);
//! Gives back a block of AllocateLargeBlock (the same byte count).
KS_COMMON_API void FreeLargeBlock(void* memory, size_t bytes) noexcept;

//! The value of a hexadecimal digit, or -1.
KS_COMMON_API int HexDigitValue(char32_t c);

//! The name of a class without namespaces ("EServerError", "TObjectList<TFoo>").
KS_COMMON_API std::string ClassNameOf(const std::type_info& type);

// ---- ASCII letter case -----------------------------------------------------------------------
// Names, keys and protocol words compare and fold only ASCII letters, whatever the locale; every
// other byte (UTF-8 included) stays as it is.

//! The ASCII lower-case letter of c; every other byte unchanged.
constexpr unsigned char AsciiLower(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u + 32) : u;
}
//! The ASCII upper-case letter of c; every other byte unchanged.
constexpr unsigned char AsciiUpper(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u >= 'a' && u <= 'z' ? static_cast<unsigned char>(u - 32) : u;
}
//! The text with its ASCII letters lower-cased.
KS_COMMON_API std::string LowerAscii(std::string_view text);
//! The text with its ASCII letters upper-cased.
KS_COMMON_API std::string UpperAscii(std::string_view text);
//! Equality of texts without regard to ASCII letter case.
KS_COMMON_API bool SameText(std::string_view a, std::string_view b);
//! Comparison of texts without regard to ASCII letter case: negative, 0 or positive.
KS_COMMON_API int CompareText(std::string_view a, std::string_view b);
//! True when text starts with prefix, without regard to ASCII letter case.
KS_COMMON_API bool StartsText(std::string_view text, std::string_view prefix);
//! True when text ends with suffix, without regard to ASCII letter case.
KS_COMMON_API bool EndsText(std::string_view text, std::string_view suffix);

// ---- trimming --------------------------------------------------------------------------------
// Each caller names the characters its text form allows around a value; the views returned point
// into the text given.

//! Blanks and tabs: around HTTP field values, ACL codes, number texts.
inline constexpr std::string_view kSpaceTab = " \t";
//! Blanks, tabs and line ends.
inline constexpr std::string_view kSpaceTabLineEnd = " \t\r\n";
//! The white space of the C library (isspace in the "C" locale).
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";

//! The text without blanks and control characters (codes up to 32) at either end: the platform's
//! trim, as INI files, log names and file names use it.
KS_COMMON_API std::string_view Trim(std::string_view text) noexcept;
//! The text without the bytes of chars (ASCII characters) at either end.
KS_COMMON_API std::string_view TrimChars(std::string_view text, std::string_view chars) noexcept;
//! The text without the bytes of chars (ASCII characters) at its end.
KS_COMMON_API std::string_view TrimRightChars(std::string_view text, std::string_view chars) noexcept;

// ---- replacing -------------------------------------------------------------------------------

//! The text with every occurrence of what, from left to right, replaced by with; replaced text is
//! not searched again, and an empty what replaces nothing. A text without what comes back as it
//! was given (text = ReplaceAll(std::move(text), ...) copies nothing then).
KS_COMMON_API std::string ReplaceAll(std::string text, std::string_view what, std::string_view with);

// ---- the monotonic clock -------------------------------------------------------------------

//! Milliseconds of the monotonic clock: from an arbitrary start, never set back, for time-outs
//! and ages.
KS_COMMON_API int64_t MonotonicMs() noexcept;
//! The same wrapped at 32 bits, as the platform's tick count (a difference taken as uint32_t stays
//! right across the wrap).
inline uint32_t TickCount32() noexcept { return static_cast<uint32_t>(MonotonicMs()); }

//! Raises EAssertionFailed with the message and the source location, as a failed Assert does.
[[noreturn]] KS_COMMON_API void AssertionFailed(const std::string& message, const char* file, int line);

}  // namespace kestrova

//! Assert(condition, message): raises EAssertionFailed when the condition is false.
#define KS_ASSERT(cond, msg)                                           \
  do {                                                                 \
    if (!(cond)) ::kestrova::AssertionFailed((msg), __FILE__, __LINE__); \
  } while (0)
