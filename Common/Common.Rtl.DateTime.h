// Common.Rtl.DateTime.h - date-time values as days since 1899-12-30 (the fraction is the time
// of day), with encoding, decoding, the clock and Delphi-style format patterns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "Common.Export.h"

namespace kestrova {

//! Days since 30 December 1899; the fraction is the time of day.
using TDateTime = double;

//! The date-time that stands for an absent date (before the platform's day zero): what an empty
//! variant converts to and what an absent date property receives. The one empty-date constant.
inline constexpr TDateTime NullDate = -700000.0;
//! NullDate under the name the serializer's code uses.
inline constexpr TDateTime kEmptyDate = NullDate;

constexpr double MSecsPerDay = 86400000.0;
//! The day number of 1 January 1970.
constexpr double UnixDateDelta = 25569.0;

//! Date and time texts of the process: how the platform conversions write and read dates.
struct KS_COMMON_API TFormatSettings {
  char DateSeparator = '/';
  char TimeSeparator = ':';
  char DecimalSeparator = '.';
  std::string ShortDateFormat = "yyyy-mm-dd";
  std::string LongTimeFormat = "hh:nn:ss";
};
//! The process's format settings (fixed; not taken from the locale).
KS_COMMON_API const TFormatSettings& FormatSettings();

KS_COMMON_API bool IsLeapYear(int year);
KS_COMMON_API int DaysInMonth(int year, int month);
KS_COMMON_API bool TryEncodeDate(int year, int month, int day, TDateTime& result);
KS_COMMON_API bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result);
//! Raises EConvertError for an invalid date or time.
KS_COMMON_API TDateTime EncodeDate(int year, int month, int day);
KS_COMMON_API TDateTime EncodeTime(int hour, int min, int sec, int msec);
KS_COMMON_API TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec);
KS_COMMON_API void DecodeDate(TDateTime dt, int& year, int& month, int& day);
KS_COMMON_API void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec);
KS_COMMON_API void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec,
                                  int& msec);
//! 1 for Sunday .. 7 for Saturday.
KS_COMMON_API int DayOfWeek(TDateTime dt);

//! The local time now, with milliseconds.
KS_COMMON_API TDateTime Now();
//! Today's local date at midnight.
KS_COMMON_API TDateTime Date();
//! The UTC time now.
KS_COMMON_API TDateTime NowUTC();
KS_COMMON_API TDateTime UnixToDateTime(int64_t seconds);
//! A UTC date-time as local time, by the time zone's offset at that moment.
KS_COMMON_API TDateTime UniversalTimeToLocal(TDateTime utc);
//! A local date-time as UTC, by the time zone's offset at the moment it names (a local time that
//! a change of the offset makes ambiguous takes one of its two moments).
KS_COMMON_API TDateTime LocalTimeToUniversal(TDateTime local);
KS_COMMON_API int64_t DateTimeToUnix(TDateTime dt);

//! Writes dt by a pattern: d dd ddd dddd m mm mmm mmmm yy yyyy h hh n nn s ss z zzz am/pm ampm,
//! / and : for the separators, "..." and '...' quoted literals; other characters as they stand.
KS_COMMON_API std::string FormatDateTime(std::string_view format, TDateTime dt);
KS_COMMON_API std::string FormatDateTime(std::string_view format, TDateTime dt, const TFormatSettings& fs);
//! The default text: the date, and the time unless it is midnight.
KS_COMMON_API std::string DateTimeToStr(TDateTime dt);
KS_COMMON_API std::string DateToStr(TDateTime dt);
KS_COMMON_API std::string TimeToStr(TDateTime dt);
//! Reads a date, a time or both in the default form (also ISO 8601 "yyyy-mm-ddThh:nn:ss.zzz").
KS_COMMON_API bool TryStrToDateTime(std::string_view text, TDateTime& result);
//! As TryStrToDateTime; raises EConvertError when the text is no date.
KS_COMMON_API TDateTime StrToDateTime(std::string_view text);

}  // namespace kestrova
