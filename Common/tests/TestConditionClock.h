// TestConditionClock.h - sets the clock of the relative-date operators for one test and puts the
// system clock back afterwards.
#pragma once

#include "Common.Condition.h"
#include "Common.Rtl.DateTime.h"

namespace kestrova::test {

//! While it lives, "now" is the given local time and the given UTC time.
class TFixedConditionClock {
public:
  TFixedConditionClock(TDateTime localNow, TDateTime utcNow) {
    SetConditionClock({[localNow] { return localNow; }, [utcNow] { return utcNow; }});
  }
  ~TFixedConditionClock() { SetConditionClock({}); }
  TFixedConditionClock(const TFixedConditionClock&) = delete;
  TFixedConditionClock& operator=(const TFixedConditionClock&) = delete;
};

}  // namespace kestrova::test
