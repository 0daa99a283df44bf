// Schedules: the next occurrence for every frequency, with the limits of intervals, start and end.
#include <gtest/gtest.h>

#include <string>

#include "Common.Rtl.DateTime.h"
#include "Common.Scheduler.h"

using namespace kestrova;

namespace {

// Seconds and milliseconds are fixed at 0, so the tests work in whole minutes; without a time it
// is midnight.
TDateTime At(int y, int m, int d, int h = 0, int n = 0) { return EncodeDateTime(y, m, d, h, n, 0, 0); }

// Sets what every frequency needs and leaves the other fields at their defaults. The end, the time
// of day and the lists of days and months are filled in by the callers.
TSchedule Make(TScheduleFrequency f, int32_t interval, TDateTime start) {
  TSchedule s;
  s.Frequency = f;
  s.Interval = interval;
  s.StartAt = start;
  return s;
}

// A result of 0 means that there is no further occurrence, so it gets a word instead of being
// shown as a date in 1899.
std::string Text(TDateTime dt) { return dt == 0 ? "none" : FormatDateTime("yyyy-mm-dd hh:nn", dt); }

}  // namespace

// 1 January 2024 was a Monday.
TEST(Scheduler, NextOccurrenceOfEveryFrequency) {
  using W = TWeekDayNumber;
  // The start is Monday at midnight, while occurrences come at 09:00. The interval counts from the
  // start's week: with 2, the weeks of 1 and 15 January count, so after Thursday the 4th at 09:00
  // the next is Monday the 15th. Without days the start's weekday is used.
  auto weekly = [](int32_t interval, TDaysOfWeek days) {
    TSchedule s = Make(sfWeek, interval, At(2024, 1, 1));
    s.TimeOfDay = EncodeTime(9, 0, 0, 0);
    s.DaysOfWeek = days;
    return s;
  };
  auto monthly = [](TDayOfMonthArray days, TDateTime start, TDateTime time = 0) {
    TSchedule s = Make(sfMonth, 1, start);
    s.DaysOfMonth = std::move(days);
    s.TimeOfDay = time;
    return s;
  };
  // The 29th of February exists in leap years only, so a yearly schedule from 2021 first occurs in
  // 2024 and then in 2028. With interval 5000 from 2000, the year 7000 is no leap year and 12000
  // is out of range, which leaves none.
  auto yearly = [](int32_t interval, TDateTime start) {
    TSchedule s = Make(sfYear, interval, start);
    s.Months = {2};
    s.DaysOfMonth = {29};
    return s;
  };
  TSchedule ending = Make(sfDay, 3, At(2024, 1, 10, 6, 15));
  // The occurrences fall on the 10th, 13th and 16th at 06:15. After the 13th the next candidate
  // lies beyond this end, so the schedule is over before the end itself is reached.
  ending.EndAt = At(2024, 1, 15);
  TSchedule negativeTime = monthly({15}, At(2024, 1, 1), -0.25);  // taken as 18:00
  // Days are tried in the order given, so on 1 January the 20th is chosen although the 5th is
  // nearer.
  TSchedule outOfOrder = monthly({20, 5}, At(2024, 1, 1));
  // No days are set, so the start's day applies: 31, lowered to 30 in April. As 4 stands before 2,
  // the answer on 1 February is 30 April and not 29 February.
  TSchedule months = Make(sfYear, 1, At(2024, 1, 31));
  months.Months = {13, 4, 0, 2};  // invalid months are ignored, the others tried in order

  struct Case {
    const char* name;
    TSchedule schedule;
    TDateTime now;
    const char* expected;
  } cases[] = {
      {"once, past", Make(sfOnce, 0, At(2024, 1, 1)), At(2024, 1, 2), "none"},
      {"once, future, any interval", Make(sfOnce, -7, At(2024, 1, 3)), At(2024, 1, 2), "2024-01-03 00:00"},
      {"minutes before the start", Make(sfMinute, 15, At(2024, 1, 1, 8)), At(2024, 1, 1, 7), "2024-01-01 08:00"},
      {"minutes", Make(sfMinute, 15, At(2024, 1, 1, 8)), At(2024, 1, 1, 8, 20), "2024-01-01 08:30"},
      {"hours", Make(sfHour, 2, At(2024, 1, 1, 8)), At(2024, 1, 1, 9, 30), "2024-01-01 10:00"},
      {"hours, later", Make(sfHour, 2, At(2024, 1, 1, 8)), At(2024, 1, 1, 10, 30), "2024-01-01 12:00"},
      {"hours, at an occurrence", Make(sfHour, 2, At(2024, 1, 1, 8)), At(2024, 1, 1, 10), "2024-01-01 12:00"},
      {"days keep the start's time", Make(sfDay, 3, At(2024, 1, 10, 6, 15)), At(2024, 1, 11, 12), "2024-01-13 06:15"},
      {"days, at an occurrence", Make(sfDay, 3, At(2024, 1, 10, 6, 15)), At(2024, 1, 13, 6, 15), "2024-01-16 06:15"},
      {"days before the start", Make(sfDay, 3, At(2024, 1, 10, 6, 15)), At(2024, 1, 1), "2024-01-10 06:15"},
      {"weeks: Thursday of the first week", weekly(2, {W::Monday, W::Thursday}), At(2024, 1, 2, 10), "2024-01-04 09:00"},
      {"weeks: every second week", weekly(2, {W::Monday, W::Thursday}), At(2024, 1, 4, 10), "2024-01-15 09:00"},
      {"weeks: the start's weekday", weekly(2, {}), At(2024, 1, 2), "2024-01-15 09:00"},
      {"weeks: weekly", weekly(1, {}), At(2024, 1, 2), "2024-01-08 09:00"},
      {"weeks: Sunday", weekly(1, {W::Sunday}), At(2024, 1, 1), "2024-01-07 09:00"},
      {"month day 31 skips shorter months", monthly({31}, At(2024, 1, 31)), At(2024, 1, 31, 12), "2024-03-31 00:00"},
      {"month day 31, after March", monthly({31}, At(2024, 1, 31)), At(2024, 3, 31, 12), "2024-05-31 00:00"},
      {"month day 0: the last day", monthly({0}, At(2024, 1, 31)), At(2024, 1, 31, 12), "2024-02-29 00:00"},
      {"no days: the start's day, lowered", monthly({}, At(2024, 1, 31)), At(2024, 3, 31, 12), "2024-04-30 00:00"},
      {"month days at the time of day", negativeTime, At(2024, 1, 15, 10), "2024-01-15 18:00"},
      {"month days in array order", outOfOrder, At(2024, 1, 1, 1), "2024-01-20 00:00"},
      {"leap day only in leap years", yearly(1, At(2021, 2, 1)), At(2021, 3, 1), "2024-02-29 00:00"},
      {"leap day, after 2024", yearly(1, At(2021, 2, 1)), At(2024, 3, 1), "2028-02-29 00:00"},
      {"months in array order", months, At(2024, 2, 1), "2024-04-30 00:00"},
      {"past the last representable year", yearly(5000, At(2000, 2, 1)), At(2001, 1, 1), "none"},
      {"a candidate after the end", ending, At(2024, 1, 13, 7), "none"},
      {"before the end", ending, At(2024, 1, 11), "2024-01-13 06:15"},
      {"now at the end", ending, At(2024, 1, 15), "none"},
      {"no start", Make(sfDay, 1, 0), At(2024, 1, 1), "none"},
      {"no such frequency", Make(static_cast<TScheduleFrequency>(7), 1, At(2024, 1, 1)), At(2023, 1, 1), "none"},
  };
  // An occurrence must lie strictly after now: at exactly 10:00 a two-hour schedule answers 12:00.
  for (const Case& c : cases) EXPECT_EQ(Text(CalculateNextOccurrence(c.schedule, c.now)), c.expected) << c.name;

  // The start lies ahead of now, so only the interval can cause the 0. The frequency sfOnce is
  // left out because it ignores its interval, as the -7 in the table shows.
  for (TScheduleFrequency f : {sfMinute, sfHour, sfDay, sfWeek, sfMonth, sfYear}) {
    EXPECT_EQ(CalculateNextOccurrence(Make(f, 0, At(2024, 1, 1)), At(2023, 1, 1)), 0) << "interval 0, frequency " << f;
    EXPECT_EQ(CalculateNextOccurrence(Make(f, -1, At(2024, 1, 1)), At(2023, 1, 1)), 0) << "interval -1, frequency " << f;
  }
}

// Every candidate of a three-day schedule is at 06:15 and three days after the one before.
TEST(Scheduler, SuccessiveOccurrencesOfADailySchedule) {
  const TSchedule s = Make(sfDay, 3, At(2024, 1, 10, 6, 15));
  // This is before the start, so the first result is the start itself. Each result then serves as
  // the next now, and one that was not strictly later would stop the series.
  TDateTime t = At(2024, 1, 1);
  TDateTime previous = 0;
  for (int i = 0; i < 50; ++i) {
    t = CalculateNextOccurrence(s, t);
    EXPECT_EQ(FormatDateTime("hh:nn", t), "06:15");
    // The first round has no predecessor to measure from, which the 0 marks.
    if (previous != 0) {
      // The tolerance of 1e-6 day, about 0.09 seconds, allows for rounding of the fractions.
      EXPECT_NEAR(t - previous, 3.0, 1e-6);
    }
    previous = t;
  }
}
