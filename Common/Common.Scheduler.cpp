// Common.Scheduler.cpp - the next occurrence of a schedule.
#include "Common.Scheduler.h"

#include <cmath>

namespace kestrova {

namespace {

// The day number of a date: 1 Monday to 7 Sunday (the platform's DayOfWeek starts with Sunday).
int WeekDay(TDateTime dt) { return (DayOfWeek(dt) + 5) % 7 + 1; }

TDateTime DateOf(TDateTime dt) { return std::trunc(dt); }

// The Monday that begins the week of a date.
TDateTime WeekStart(TDateTime dt) { return DateOf(dt) - (WeekDay(dt) - 1); }

// The time of day of the schedule's occurrences, 0 <= t < 1.
TDateTime TimePart(const TSchedule& s) {
  TDateTime t = s.TimeOfDay - std::trunc(s.TimeOfDay);
  return t < 0 ? t + 1 : t;
}

// The steps of minutes and hours: the first step after now, counted from StartAt. Counted in whole
// milliseconds: in days, a moment on a step could divide to a hair below it and give itself again.
TDateTime StepAfter(const TSchedule& s, TDateTime now, int64_t unitMs) {
  if (s.StartAt > now) return s.StartAt;
  const int64_t start = std::llround(s.StartAt * MSecsPerDay), at = std::llround(now * MSecsPerDay);
  const int64_t period = unitMs * s.Interval;
  const int64_t periods = (at - start) / period + 1;
  return static_cast<double>(start + periods * period) / MSecsPerDay;
}

TDateTime NextDay(const TSchedule& s, TDateTime now) {
  if (s.StartAt > now) return s.StartAt;
  const auto k = static_cast<int64_t>(std::trunc(now - s.StartAt)) / s.Interval + 1;
  TDateTime a = s.StartAt + static_cast<double>(k * s.Interval);
  while (now >= a) a += s.Interval;
  return a;
}

TDateTime NextWeek(const TSchedule& s, TDateTime now) {
  const TDateTime firstWeek = WeekStart(s.StartAt);
  const int startDay = WeekDay(s.StartAt);
  const TDateTime time = TimePart(s);
  const int64_t days = 7 * static_cast<int64_t>(s.Interval) + 8;
  TDateTime day = DateOf(now);
  for (int64_t i = 0; i < days; ++i, day += 1) {
    int64_t w = static_cast<int64_t>(std::trunc(day - firstWeek)) / 7;
    if (w < 0) w = 0;
    if (w % s.Interval != 0) continue;
    const int weekDay = WeekDay(day);
    const bool fires = s.DaysOfWeek.IsEmpty() ? weekDay == startDay
                                              : s.DaysOfWeek.Contains(static_cast<TWeekDayNumber>(weekDay));
    if (!fires) continue;
    const TDateTime candidate = day + time;
    if (candidate >= s.StartAt && candidate > now) return candidate;
  }
  return 0;
}

// The first of a month's days (in the schedule's order) that is at or after StartAt and after
// now, into found; false when there is none. A year past the representable range stops the
// search (out).
bool FirstInMonth(const TSchedule& s, int year, int month, TDateTime now, TDateTime& found, bool& out) {
  if (year > 9999) {
    out = true;
    return false;
  }
  const int last = DaysInMonth(year, month);
  auto tryDay = [&](int day) {
    TDateTime date;
    if (day < 1 || day > last || !TryEncodeDate(year, month, day, date)) return false;
    const TDateTime candidate = date + TimePart(s);
    if (candidate < s.StartAt || candidate <= now) return false;
    found = candidate;
    return true;
  };
  if (s.DaysOfMonth.empty()) {
    int y, m, d;
    DecodeDate(s.StartAt, y, m, d);
    return tryDay(d > last ? last : d);
  }
  for (int32_t day : s.DaysOfMonth)
    if (tryDay(day == 0 ? last : day)) return true;
  return false;
}

TDateTime NextMonth(const TSchedule& s, TDateTime now) {
  int ny, nm, nd, sy, sm, sd;
  DecodeDate(now, ny, nm, nd);
  DecodeDate(s.StartAt, sy, sm, sd);
  int64_t months = (static_cast<int64_t>(ny) - sy) * 12 + (nm - sm);
  if (months < 0) months = 0;
  int64_t k = months / s.Interval * s.Interval;
  for (int n = 0; n < 12001; ++n, k += s.Interval) {
    const int64_t index = sm - 1 + k;
    const int64_t year = sy + index / 12;
    if (year > 9999) return 0;
    TDateTime found;
    bool out = false;
    if (FirstInMonth(s, static_cast<int>(year), static_cast<int>(index % 12) + 1, now, found, out)) return found;
    if (out) return 0;
  }
  return 0;
}

TDateTime NextYear(const TSchedule& s, TDateTime now) {
  int ny, nm, nd, sy, sm, sd;
  DecodeDate(now, ny, nm, nd);
  DecodeDate(s.StartAt, sy, sm, sd);
  int64_t years = static_cast<int64_t>(ny) - sy;
  if (years < 0) years = 0;
  int64_t k = years / s.Interval * s.Interval;
  std::vector<int> months;
  for (int32_t m : s.Months)
    if (m >= 1 && m <= 12) months.push_back(m);
  if (s.Months.empty()) months.push_back(sm);
  for (int n = 0; n < 10001; ++n, k += s.Interval) {
    const int64_t year = sy + k;
    if (year > 9999) return 0;
    for (int month : months) {
      TDateTime found;
      bool out = false;
      if (FirstInMonth(s, static_cast<int>(year), month, now, found, out)) return found;
      if (out) return 0;
    }
  }
  return 0;
}

}  // namespace

TDateTime CalculateNextOccurrence(const TSchedule& s, TDateTime now) {
  if (s.StartAt == 0) return 0;
  if (s.Frequency != sfOnce && s.Interval < 1) return 0;
  if (s.EndAt != 0 && now >= s.EndAt) return 0;
  TDateTime candidate = 0;
  switch (s.Frequency) {
    case sfOnce: candidate = s.StartAt > now ? s.StartAt : 0; break;
    case sfMinute: candidate = StepAfter(s, now, 60000); break;
    case sfHour: candidate = StepAfter(s, now, 3600000); break;
    case sfDay: candidate = NextDay(s, now); break;
    case sfWeek: candidate = NextWeek(s, now); break;
    case sfMonth: candidate = NextMonth(s, now); break;
    case sfYear: candidate = NextYear(s, now); break;
    default: return 0;
  }
  if (candidate == 0) return 0;
  if (s.EndAt != 0 && candidate > s.EndAt) return 0;
  return candidate;
}

}  // namespace kestrova
