// Common.Scheduler.h - recurring schedules: a plain record (frequency, interval, start, end, time
// of day, days and months) and CalculateNextOccurrence, which gives the first occurrence after a
// moment, or 0 when there is none. Pure: no state, the schedule is not changed.
#pragma once

#include <cstdint>
#include <vector>

#include "Common.Export.h"
#include "Common.Rtl.DateTime.h"
#include "Common.Rtl.Set.h"

namespace kestrova {

//! The kind of step between occurrences; one byte.
enum TScheduleFrequency : uint8_t { sfOnce = 0, sfMinute = 1, sfHour = 2, sfDay = 3, sfWeek = 4, sfMonth = 5, sfYear = 6 };

//! The day numbers of a week as schedules count them: 1 Monday to 7 Sunday.
enum class TWeekDayNumber : uint8_t { Monday = 1, Tuesday, Wednesday, Thursday, Friday, Saturday, Sunday };
//! A set of day numbers, one bit per day (bit n for day n).
using TDaysOfWeek = TSet<TWeekDayNumber, uint8_t>;
//! Days of a month, tried in array order; 0 stands for the last day of the month.
using TDayOfMonthArray = std::vector<int32_t>;
//! Months 1 to 12, tried in array order; other values are ignored.
using TMonthArray = std::vector<int32_t>;

//! A recurring schedule.
struct TSchedule {
  TScheduleFrequency Frequency = sfOnce;  //!< kind of step between occurrences
  int32_t Interval = 1;                   //!< units between occurrences; at least 1 but for sfOnce
  TDateTime StartAt = 0;                  //!< first possible occurrence; 0: the schedule never fires
  TDateTime EndAt = 0;                    //!< last possible occurrence; 0: no end
  TDateTime TimeOfDay = 0;                //!< time of weekly, monthly and yearly occurrences (its fraction)
  TDaysOfWeek DaysOfWeek;                 //!< weekly: the days; empty: the weekday of StartAt
  TDayOfMonthArray DaysOfMonth;           //!< monthly, yearly: the days; empty: the day of StartAt
  TMonthArray Months;                     //!< yearly: the months; empty: the month of StartAt
};

//! The first occurrence strictly after now, or 0 when there is none: minutes, hours and days step
//! from StartAt; weeks count from the week of StartAt (Monday first); months and years try their
//! days and months in array order at TimeOfDay, each occurrence also at or after StartAt. An
//! occurrence after EndAt, or beyond the last representable date, gives 0.
KS_COMMON_API TDateTime CalculateNextOccurrence(const TSchedule& schedule, TDateTime now);

}  // namespace kestrova
