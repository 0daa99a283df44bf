// Common.Rtl.DateTime.cpp - date arithmetic on the proleptic Gregorian calendar.
#include "Common.Rtl.DateTime.h"

#include <sys/time.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {
// Converts between a date-time held as a floating-point number of days and calendar fields, Unix
// seconds, text and the system clock. Day zero is 1899-12-30 and the fraction is the time of day;
// before day zero the fraction still counts forward within its day, so -1.25 is 1899-12-29 06:00.
// Decoding first rounds to whole milliseconds in SplitMSecs, which keeps date, time and weekday
// consistent with each other. Parsing and the throwing encoders rely on the range checks of
// TryEncodeDate and TryEncodeTime, while formatting decodes once and then walks the pattern.
constexpr int kMonthDays[2][12] = {{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
                                   {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31}};
constexpr const char* kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr const char* kLongMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
// Sunday comes first because the index is DayOfWeek - 1.
constexpr const char* kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t kDateDelta = 693594;

// Milliseconds since day zero, rounded as the platform does, so that 14:07:09.005 stays .005.
int64_t ToMSecs(TDateTime dt) { return static_cast<int64_t>(std::llround(dt * MSecsPerDay)); }

// Rounding happens before the split, so a time just short of midnight carries into the next day:
// 0.9999999999 gives day 1 and 0 ms. For -1.25 the 108000000 ms split into 1 day and 21600000 ms,
// and the day becomes -1.
void SplitMSecs(TDateTime dt, int64_t& days, int64_t& msOfDay) {
  // Negative date-times count days backwards with the time as a positive fraction.
  int64_t ms = ToMSecs(std::fabs(dt));
  days = ms / 86400000;
  msOfDay = ms % 86400000;
  if (dt < 0) days = -days;
}
}  // namespace

const TFormatSettings& FormatSettings() {
  static const TFormatSettings fs;
  return fs;
}

// Century years are leap years only when divisible by 400: 2000 is one, 1900 is not.
bool IsLeapYear(int year) { return (year % 4 == 0) && (year % 100 != 0 || year % 400 == 0); }

// month must be 1 to 12, as it indexes the table unchecked.
int DaysInMonth(int year, int month) { return kMonthDays[IsLeapYear(year) ? 1 : 0][month - 1]; }

bool TryEncodeDate(int year, int month, int day, TDateTime& result) {
  // The month is tested before DaysInMonth uses it as an index. On failure result is left
  // untouched.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return false;
  int64_t days = day;
  for (int m = 1; m < month; ++m) days += DaysInMonth(year, m);
  int64_t y = year - 1;
  // Adds the days of the full years before this one, with their leap days. For 2000-03-01, the 61
  // days of the year plus 730119 make 730180, and subtracting kDateDelta gives 36586.
  days += y * 365 + y / 4 - y / 100 + y / 400;
  result = static_cast<double>(days - kDateDelta);
  return true;
}

bool TryEncodeTime(int hour, int min, int sec, int msec, TDateTime& result) {
  // Hour 24 and second 60 are refused, so the result stays below one day.
  if (hour < 0 || hour > 23 || min < 0 || min > 59 || sec < 0 || sec > 59 || msec < 0 || msec > 999) return false;
  result = (hour * 3600000.0 + min * 60000.0 + sec * 1000.0 + msec) / MSecsPerDay;
  return true;
}

TDateTime EncodeDate(int year, int month, int day) {
  TDateTime r;
  if (!TryEncodeDate(year, month, day, r)) throw EConvertError("Invalid argument to date encode");
  return r;
}

TDateTime EncodeTime(int hour, int min, int sec, int msec) {
  TDateTime r;
  if (!TryEncodeTime(hour, min, sec, msec, r)) throw EConvertError("Invalid argument to time encode");
  return r;
}

TDateTime EncodeDateTime(int year, int month, int day, int hour, int min, int sec, int msec) {
  TDateTime d = EncodeDate(year, month, day);
  TDateTime t = EncodeTime(hour, min, sec, msec);
  // Before day zero the time is subtracted to match SplitMSecs: 1899-12-29 06:00 is -1 - 0.25 =
  // -1.25.
  return d >= 0 ? d + t : d - t;
}

void DecodeDate(TDateTime dt, int& year, int& month, int& day) {
  int64_t days, ms;
  SplitMSecs(dt, days, ms);
  int64_t n = days + kDateDelta - 1;  // days since 0001-01-01
  // Dates before year 1 decode to zeros instead of raising an error.
  if (n < 0) {
    year = month = day = 0;
    return;
  }
  // Peels off cycles of 400, 100, 4 and 1 years (146097, 36524, 1461 and 365 days). The longer
  // cycles end in a leap day, so their last day would divide to 4 and is held at 3. For
  // 2000-12-31, n is 730484: y400 = 4, y100 = 4 becomes 3, y4 = 24, y1 = 4 becomes 3, giving year
  // 2000 with 365 days left over.
  int64_t y400 = n / 146097;
  n %= 146097;
  int64_t y100 = n / 36524;
  if (y100 == 4) y100 = 3;
  n -= y100 * 36524;
  int64_t y4 = n / 1461;
  n %= 1461;
  int64_t y1 = n / 365;
  if (y1 == 4) y1 = 3;
  n -= y1 * 365;
  year = static_cast<int>(y400 * 400 + y100 * 100 + y4 * 4 + y1 + 1);
  month = 1;
  // n is the zero-based day of the year. In 2000, 365 less the 335 days up to November leaves 30,
  // hence December 31.
  while (n >= DaysInMonth(year, month)) {
    n -= DaysInMonth(year, month);
    ++month;
  }
  day = static_cast<int>(n + 1);
}

void DecodeTime(TDateTime dt, int& hour, int& min, int& sec, int& msec) {
  int64_t days, ms;
  SplitMSecs(dt, days, ms);
  // For 14:07:09.005, ms is 50829005: 14 hours, 847 % 60 = 7 minutes, 50829 % 60 = 9 seconds and 5
  // ms.
  hour = static_cast<int>(ms / 3600000);
  min = static_cast<int>(ms / 60000 % 60);
  sec = static_cast<int>(ms / 1000 % 60);
  msec = static_cast<int>(ms % 1000);
}

void DecodeDateTime(TDateTime dt, int& year, int& month, int& day, int& hour, int& min, int& sec, int& msec) {
  DecodeDate(dt, year, month, day);
  DecodeTime(dt, hour, min, sec, msec);
}

int DayOfWeek(TDateTime dt) {
  int64_t days, ms;
  SplitMSecs(dt, days, ms);
  // 1899-12-30 was a Saturday.
  int64_t w = (days + 6) % 7;
  // The remainder of a negative number is negative in C++. For day -10, -4 becomes 3 and the
  // result 4, a Wednesday; results run from 1 (Sunday) to 7.
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

TDateTime UnixToDateTime(int64_t seconds) { return seconds / 86400.0 + UnixDateDelta; }

// Rounds to the nearest second, because most times have no exact binary fraction and truncation
// could lose a second.
int64_t DateTimeToUnix(TDateTime dt) { return static_cast<int64_t>(std::llround((dt - UnixDateDelta) * 86400.0)); }

namespace {
TDateTime FromTimeval(const timeval& tv, bool local) {
  std::tm tm{};
  time_t secs = tv.tv_sec;
  if (local)
    localtime_r(&secs, &tm);
  else
    gmtime_r(&secs, &tm);
  // tm counts years from 1900 and months from 0. A leap second of 60 is lowered to 59, since
  // EncodeTime would raise an error on it.
  return EncodeDateTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec > 59 ? 59 : tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}
}  // namespace

TDateTime Now() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return FromTimeval(tv, true);
}

TDateTime NowUTC() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  // UTC needs no calendar: whole days since 1970 and the milliseconds of the day, as the
  // encoding of the date and the time adds them (gmtime would take the time zone lock).
  if (tv.tv_sec >= 0) {
    const int64_t days = tv.tv_sec / 86400, second = tv.tv_sec % 86400;
    return static_cast<double>(days + static_cast<int64_t>(UnixDateDelta)) +
           (static_cast<double>(second) * 1000.0 + static_cast<double>(tv.tv_usec / 1000)) / MSecsPerDay;
  }
  // A clock before 1970 takes the calendar route, because division and remainder of negative
  // seconds would not give a day and a time within it.
  return FromTimeval(tv, false);
}

TDateTime Date() { return std::floor(Now()); }

TDateTime UniversalTimeToLocal(TDateTime utc) {
  const double seconds = std::floor((utc - UnixDateDelta) * 86400.0);
  // Written as a negated "less than" so that NaN is caught too; converting it to time_t would be
  // undefined.
  if (!(std::fabs(seconds) < 1e15)) return utc;  // far outside any time zone table
  time_t secs = static_cast<time_t>(seconds);
  tm local{};
  if (!localtime_r(&secs, &local)) return utc;
  // The offset is added to the original value, not to the floored seconds, so fractions of a
  // second survive.
  return utc + static_cast<double>(local.tm_gmtoff) / 86400.0;
}

TDateTime LocalTimeToUniversal(TDateTime local) {
  const double seconds = std::floor((local - UnixDateDelta) * 86400.0);
  if (!(std::fabs(seconds) < 1e15)) return local;
  // The offset at the guess first, then at the moment that offset points to.
  auto offsetAt = [](double utcSeconds) {
    time_t secs = static_cast<time_t>(utcSeconds);
    tm t{};
    return localtime_r(&secs, &t) ? static_cast<double>(t.tm_gmtoff) : 0.0;
  };
  // One lookup can fall on the wrong side of a clock change. If a zone goes from +1 to +2 hours at
  // 01:00 UTC, local 01:30 read as UTC finds +2; looking again at 23:30 UTC finds the correct +1,
  // giving 00:30 UTC.
  const double offset = offsetAt(seconds - offsetAt(seconds));
  return local - offset / 86400.0;
}

// ---------------------------------------------------------------------------------------------
// Formatting

std::string FormatDateTime(std::string_view format, TDateTime dt) { return FormatDateTime(format, dt, FormatSettings()); }

std::string FormatDateTime(std::string_view fmt, TDateTime dt, const TFormatSettings& fs) {
  int year, month, day, hour, min, sec, msec;
  DecodeDateTime(dt, year, month, day, hour, min, sec, msec);
  int dow = DayOfWeek(dt) - 1;
  // With an am/pm marker the hours count 1 to 12.
  std::string lf = LowerAscii(fmt);
  // The marker usually follows the hours, so the whole pattern is searched before the walk starts.
  // Positions in lf must match those in fmt, because i indexes both.
  bool twelve = lf.find("am/pm") != std::string::npos || lf.find("ampm") != std::string::npos ||
                lf.find("a/p") != std::string::npos;
  std::string out;
  char buf[16];
  auto num = [&](int v, int width) {
    std::snprintf(buf, sizeof buf, "%0*d", width, v);
    out += buf;
  };
  // Remembers that an hour field came last, so that a following "m" or "mm" is read as minutes and
  // not as the month.
  bool lastWasHour = false;
  size_t i = 0;
  while (i < fmt.size()) {
    char c = fmt[i];
    char lc = static_cast<char>(AsciiLower(c));
    auto run = [&](char ch) {
      size_t n = 0;
      while (i + n < fmt.size() && AsciiLower(fmt[i + n]) == static_cast<unsigned char>(ch)) ++n;
      return n;
    };
    // Quoted text is copied without its quotes and without interpretation; an unclosed quote runs
    // to the end of the pattern.
    if (c == '"' || c == '\'') {
      size_t end = fmt.find(c, i + 1);
      if (end == std::string_view::npos) end = fmt.size();
      out.append(fmt.substr(i + 1, end - i - 1));
      i = end + 1;
      continue;
    }
    // The markers are tested before the switch, which would otherwise take their "m" for a month
    // or minute field.
    if (lf.compare(i, 5, "am/pm") == 0) {
      out += hour < 12 ? "AM" : "PM";
      i += 5;
      continue;
    }
    if (lf.compare(i, 4, "ampm") == 0) {
      out += hour < 12 ? "AM" : "PM";
      i += 4;
      continue;
    }
    if (lf.compare(i, 3, "a/p") == 0) {
      out += hour < 12 ? "a" : "p";
      i += 3;
      continue;
    }
    switch (lc) {
      case 'y': {
        size_t n = run('y');
        // One or two letters give the year modulo 100 (2024 prints 24); three or more give at
        // least four digits.
        if (n <= 2)
          num(year % 100, 2);
        else
          num(year, 4);
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'm': {
        size_t n = run('m');
        if (lastWasHour && n <= 2) {
          num(min, n == 2 ? 2 : 1);  // "hh:mm" means minutes
        } else if (n == 1) {
          num(month, 1);
        } else if (n == 2) {
          num(month, 2);
        } else if (n == 3) {
          out += kShortMonths[month - 1];
        } else {
          out += kLongMonths[month - 1];
        }
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'd': {
        size_t n = run('d');
        if (n == 1)
          num(day, 1);
        else if (n == 2)
          num(day, 2);
        else if (n == 3)
          out += kShortDays[dow];
        else
          out += kLongDays[dow];
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'h': {
        size_t n = run('h');
        int h = hour;
        if (twelve) {
          // Hour 0 prints as 12 and 13 as 1, while 12 stays 12.
          h = hour % 12;
          if (h == 0) h = 12;
        }
        num(h, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = true;
        continue;
      }
      case 'n': {
        size_t n = run('n');
        num(min, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = false;
        continue;
      }
      case 's': {
        size_t n = run('s');
        num(sec, n >= 2 ? 2 : 1);
        i += n;
        lastWasHour = false;
        continue;
      }
      case 'z': {
        size_t n = run('z');
        // Fewer than three letters print without padding: 5 ms is "5" for "z" and "005" for "zzz".
        num(msec, n >= 3 ? 3 : 1);
        i += n;
        lastWasHour = false;
        continue;
      }
      // This and ":" stand for the separators of the settings; a fixed character has to be quoted.
      // Neither clears lastWasHour.
      case '/':
        out += fs.DateSeparator;
        ++i;
        continue;
      case ':':
        out += fs.TimeSeparator;
        ++i;
        continue;
      default:
        out += c;
        ++i;
        // A separator between hours and minutes keeps the minute reading of "m".
        if (c != ' ' && c != '.' && c != ',' && c != '-') lastWasHour = false;
        continue;
    }
  }
  return out;
}

std::string DateToStr(TDateTime dt) { return FormatDateTime(FormatSettings().ShortDateFormat, dt); }

std::string TimeToStr(TDateTime dt) { return FormatDateTime(FormatSettings().LongTimeFormat, dt); }

std::string DateTimeToStr(TDateTime dt) {
  int h, n, s, ms;
  DecodeTime(dt, h, n, s, ms);
  // Exactly midnight, after rounding to milliseconds, prints the date alone.
  if (h == 0 && n == 0 && s == 0 && ms == 0) return DateToStr(dt);
  return DateToStr(dt) + " " + TimeToStr(dt);
}

// ---------------------------------------------------------------------------------------------
// Parsing: yyyy-mm-dd[( |T)hh:nn[:ss[.zzz]]], or a time alone.

namespace {
// Stops after maxDigits and leaves i on the first unread character. The digit count lets callers
// demand a full year or scale a fraction. maxDigits must not exceed 9, so that value fits in an
// int.
bool ReadInt(std::string_view s, size_t& i, int maxDigits, int& value, int& digits) {
  value = 0;
  digits = 0;
  while (i < s.size() && digits < maxDigits && std::isdigit(static_cast<unsigned char>(s[i]))) {
    value = value * 10 + (s[i] - '0');
    ++i;
    ++digits;
  }
  return digits > 0;
}

bool ParseTimePart(std::string_view s, size_t& i, TDateTime& t) {
  int h, n, sec = 0, ms = 0, d;
  if (!ReadInt(s, i, 2, h, d)) return false;
  if (i >= s.size() || s[i] != ':') return false;
  ++i;
  if (!ReadInt(s, i, 2, n, d)) return false;
  if (i < s.size() && s[i] == ':') {
    ++i;
    if (!ReadInt(s, i, 2, sec, d)) return false;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      if (!ReadInt(s, i, 9, ms, d)) return false;
      // Brings the fraction to three digits: ".5" becomes 500, and ".123456" is cut, not rounded,
      // to 123.
      while (d > 3) {
        ms /= 10;
        --d;
      }
      while (d < 3) {
        ms *= 10;
        ++d;
      }
    }
  }
  return TryEncodeTime(h, n, sec, ms, t);
}
}  // namespace

bool TryStrToDateTime(std::string_view text, TDateTime& result) {
  std::string_view s = TrimChars(text, kWhiteSpace);
  if (s.empty()) return false;
  size_t i = 0;
  TDateTime t = 0;
  // A time alone.
  if (s.find('-') == std::string_view::npos) {
    // The whole text must be consumed, so trailing characters make it invalid.
    if (!ParseTimePart(s, i, t) || i != s.size()) return false;
    result = t;
    return true;
  }
  int y, m, d, dy, dm, dd;
  // The year needs exactly four digits, while month and day may have one or two.
  if (!ReadInt(s, i, 4, y, dy) || dy != 4) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ReadInt(s, i, 2, m, dm)) return false;
  if (i >= s.size() || s[i] != '-') return false;
  ++i;
  if (!ReadInt(s, i, 2, d, dd)) return false;
  TDateTime date;
  if (!TryEncodeDate(y, m, d, date)) return false;
  if (i < s.size()) {
    if (s[i] != ' ' && s[i] != 'T') return false;
    ++i;
    if (!ParseTimePart(s, i, t)) return false;
    // A closing "Z" is only skipped; the time is returned as written, with no zone shift.
    if (i < s.size() && s[i] == 'Z') ++i;
    if (i != s.size()) return false;
  }
  // Uses the same sign rule as EncodeDateTime. result is written only on success.
  result = date >= 0 ? date + t : date - t;
  return true;
}

TDateTime StrToDateTime(std::string_view text) {
  TDateTime r;
  if (!TryStrToDateTime(text, r)) throw EConvertError("'" + std::string(text) + "' is not a valid date and time");
  return r;
}

}  // namespace kestrova
