// Common.ThreadTimer.cpp - the interval timer and its counting thread.
//
// The counting thread and the timer share a TTimerThread, which the thread keeps alive until it
// ends (it "frees itself"). While the callback is being handed to the main thread the counting
// thread holds read access on _lock and waits for the main thread; the main thread may then stop
// the timer (even from inside the callback), so stopping must not wait for that read access.
// Two rules keep this free of deadlocks and of uses of a freed timer:
// - the decision "handing over" versus "stopped" is taken under fStateSync, so a stop either sees
//   the hand-off (and detaches the owner without the lock) or prevents it;
// - once the hand-off has begun the counting thread no longer touches the owner; the procedure on
//   the main thread reaches it only through _owner, under fCallSync, which a stop takes too.
#include "Common.ThreadTimer.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "Common.MainThread.h"
#include "Common.Utils.Process.h"

namespace kestrova {

class TTimerThread {
public:
  explicit TTimerThread(TThreadTimer* owner) : _owner(owner) {}

  // Starts the thread of an object its owner already holds: the thread reads the owner's
  // _timerThread, so that must be set before the thread begins.
  static void Start(const std::shared_ptr<TTimerThread>& self) {
    std::thread([self] { self->Execute(); }).detach();
  }

  // Tells the thread to end and detaches the owner.
  void Terminate() {
    bool processing;
    {
      std::lock_guard<std::mutex> g(fStateSync);
      fTerminated = true;
      processing = _processing;
    }
    fWake.notify_all();
    if (processing) {
      // The holder of the read access waits for the main thread; fCallSync is free unless the
      // main thread is running the callback right now (recursively ours when we are that thread).
      std::lock_guard<std::recursive_mutex> c(fCallSync);
      _owner = nullptr;
      return;
    }
    _lock.BeginWrite();
    _owner = nullptr;
    _lock.EndWrite();
  }

  // Called by TThreadTimer::Timer on the counting thread: marks the hand-off as begun unless the
  // thread was told to end. From here on the owner may go away at any time.
  bool BeginProcessing() {
    std::lock_guard<std::mutex> g(fStateSync);
    if (fTerminated) return false;
    _processing = true;
    return true;
  }

  // Runs on the main thread: the callback, when the owner is still there and enabled.
  void CallOwner() {
    std::lock_guard<std::recursive_mutex> c(fCallSync);
    TThreadTimer* owner = _owner;
    if (owner == nullptr || !owner->_enabled) return;
    std::shared_ptr<const TThreadTimerCallback> callback = owner->LoadOnTimer();
    if (!callback || !*callback) return;
    (*callback)(owner);  // the copy keeps the callback alive should it replace itself
  }

private:
  bool Terminated() {
    std::lock_guard<std::mutex> g(fStateSync);
    return fTerminated;
  }

  // Sleeps one step; true when the thread was told to end meanwhile.
  bool Sleep(int32_t ms) {
    std::unique_lock<std::mutex> g(fStateSync);
    return fWake.wait_for(g, std::chrono::milliseconds(ms), [&] { return fTerminated; });
  }

  // Runs f with the owner under read access; false when the owner is gone.
  template <class F>
  bool WithOwner(F&& f) {
    _lock.BeginRead();
    TThreadTimer* owner = _owner;
    if (owner != nullptr) f(*owner);
    _lock.EndRead();
    return owner != nullptr;
  }

  void Execute() {
    SetThreadName("Timer");
    for (;;) {
      uint32_t interval = 0;
      int32_t check = 0;
      bool started = WithOwner([&](TThreadTimer& o) {
        o._intervalElapsed = 0;
        interval = o._interval;
        check = o._checkInterval;
      });
      if (!started) return;
      if (check < 1) check = 1;  // a step of 0 would spin without ever counting

      bool ownerGone = false;
      for (;;) {
        bool periodOver = false;
        if (!WithOwner([&](TThreadTimer& o) { periodOver = o._intervalElapsed >= interval; })) {
          ownerGone = true;
          break;
        }
        if (periodOver) break;
        if (Sleep(check)) return;
        // Counting on from the owner's value lets it start the period over by setting 0.
        auto count = [&](TThreadTimer& o) { o._intervalElapsed = o._intervalElapsed + static_cast<uint32_t>(check); };
        if (!WithOwner(count)) {
          ownerGone = true;
          break;
        }
      }
      if (Terminated()) return;
      if (!ownerGone) {
        _lock.BeginRead();
        std::exception_ptr error;
        try {
          if (TThreadTimer* o = _owner) o->Timer();
        } catch (...) {
          error = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> g(fStateSync);
          _processing = false;
        }
        _lock.EndRead();
        // The callback's failure belongs to the main thread, where the callback ran. Handed over,
        // not copied: this thread keeps no reference, so the main thread frees the exception itself
        // (libstdc++'s count is invisible to ThreadSanitizer).
        if (error) Queue([error = std::move(error)] { std::rethrow_exception(error); });
      }
      if (Terminated()) return;
    }
  }

  friend class TThreadTimer;

  std::atomic<TThreadTimer*> _owner;
  TRecursiveLightweightMREW _lock;
  bool _processing = false;  // guarded by fStateSync
  bool fTerminated = false;  // guarded by fStateSync
  std::mutex fStateSync;
  std::condition_variable fWake;
  std::recursive_mutex fCallSync;
};

TThreadTimer::TThreadTimer() = default;

TThreadTimer::~TThreadTimer() {
  StoreOnTimer(nullptr);
  SetEnabled(false);
}

void TThreadTimer::SetEnabled(bool value) {
  if (_enabled == value) return;
  _enabled = value;
  UpdateTimer();
}

void TThreadTimer::SetInterval(uint32_t value) {
  if (_interval == value) return;
  _interval = value;
  UpdateTimer();
}

TThreadTimerCallback TThreadTimer::GetOnTimer() const {
  std::shared_ptr<const TThreadTimerCallback> cb = LoadOnTimer();
  return cb ? *cb : TThreadTimerCallback();
}

void TThreadTimer::SetOnTimer(TThreadTimerCallback callback) {
  if (callback)
    StoreOnTimer(std::make_shared<const TThreadTimerCallback>(std::move(callback)));
  else
    StoreOnTimer(nullptr);
  UpdateTimer();
}

std::shared_ptr<const TThreadTimerCallback> TThreadTimer::LoadOnTimer() const {
  std::lock_guard<std::mutex> g(_onTimerSync);
  return _onTimer;
}

void TThreadTimer::StoreOnTimer(std::shared_ptr<const TThreadTimerCallback> callback) {
  // The former callback is released outside the lock: its captures may take locks of their own.
  std::unique_lock<std::mutex> g(_onTimerSync);
  _onTimer.swap(callback);
  g.unlock();
}

void TThreadTimer::UpdateTimer() {
  if (_interval != 0 && _enabled) {
    if (!_timerThread) {
      _callThread = CurrentThreadId();
      _timerThread = std::make_shared<TTimerThread>(this);
      TTimerThread::Start(_timerThread);
    }
    return;
  }
  if (_timerThread) {
    // Terminate first: once it returns the counting thread no longer reads _timerThread.
    _timerThread->Terminate();
    _timerThread.reset();
  }
}

void TThreadTimer::Timer() {
  if (!_enabled || !LoadOnTimer() || !_timerThread) return;
  std::shared_ptr<TTimerThread> thread = _timerThread;
  if (!thread->BeginProcessing()) return;
  // The timer may be freed from here on: only the shared thread object is used.
  Synchronize([thread] { thread->CallOwner(); });
}

}  // namespace kestrova
