// Common.ThreadTimer.h - TThreadTimer: an interval timer that counts on a thread of its own,
// named "Timer", and runs its callback on the main thread (through the main thread's queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "Common.Classes.Base.h"
#include "Common.Export.h"

namespace kestrova {

class TThreadTimer;
class TTimerThread;

//! The timer's callback; called on the main thread with the timer.
using TThreadTimerCallback = std::function<void(TThreadTimer*)>;

//! An interval timer. Used from one thread; the callback always runs on the main thread, when
//! the program pumps the main thread's queue. One period lasts the interval rounded up to whole
//! check intervals, plus the time the callback takes; periods never overlap.
class KS_COMMON_API TThreadTimer : public TObject {
public:
  TThreadTimer();
  ~TThreadTimer() override;

  //! True while the timer runs.
  bool GetEnabled() const { return _enabled; }
  //! Starts or stops the timer (an equal value changes nothing).
  void SetEnabled(bool value);
  //! Milliseconds between two callbacks (1000 by default).
  uint32_t GetInterval() const { return _interval; }
  //! A new interval; while running it takes effect with the next period.
  void SetInterval(uint32_t value);
  //! Milliseconds counted so far in the current period.
  uint32_t GetIntervalElapsed() const { return _intervalElapsed; }
  //! Sets the count of the current period (0 starts the period over).
  void SetIntervalElapsed(uint32_t value) { _intervalElapsed = value; }
  //! Length of one counting step in milliseconds (100 by default).
  int32_t GetCheckInterval() const { return _checkInterval; }
  void SetCheckInterval(int32_t value) { _checkInterval = value; }
  //! The callback (empty when none).
  TThreadTimerCallback GetOnTimer() const;
  //! Sets the callback and re-evaluates the timer.
  void SetOnTimer(TThreadTimerCallback callback);

  //! Starts the counting thread when enabled with an interval, stops it otherwise.
  void UpdateTimer();
  //! Called by the counting thread: hands the callback to the main thread and waits until it ran.
  void Timer();

private:
  friend class TTimerThread;

  std::atomic<bool> _enabled{false};
  std::atomic<uint32_t> _interval{1000};
  std::atomic<uint32_t> _intervalElapsed{0};
  // The callback, replaced whole under its lock (libstdc++'s atomic shared_ptr releases its
  // internal lock after a load without ordering, which lets a store race with a load).
  std::shared_ptr<const TThreadTimerCallback> LoadOnTimer() const;
  void StoreOnTimer(std::shared_ptr<const TThreadTimerCallback> callback);
  mutable std::mutex _onTimerSync;
  std::shared_ptr<const TThreadTimerCallback> _onTimer;
  uint64_t _callThread = 0;
  std::shared_ptr<TTimerThread> _timerThread;
  std::atomic<int32_t> _checkInterval{100};
};

}  // namespace kestrova
