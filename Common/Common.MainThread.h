// Common.MainThread.h - the main thread's queue: the one way other threads reach the main thread.
// Work handed over with Queue or Synchronize runs when the program pumps the queue with
// CheckSynchronize; nothing ever blocks the main thread waiting for itself.
#pragma once

#include <cstdint>
#include <functional>

#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

//! A procedure handed to the main thread.
using TThreadProcedure = std::function<void()>;

//! Makes the calling thread the main thread (by default the process's initial thread).
KS_COMMON_API void SetMainThread();
//! The kernel thread id of the main thread.
KS_COMMON_API uint64_t MainThreadId();
//! True on the main thread.
KS_COMMON_API bool IsMainThread();

//! Appends the procedure to the main thread's queue and returns at once (also on the main
//! thread: queued work always runs from the pump, in the order it was queued).
KS_COMMON_API void Queue(TThreadProcedure proc);
//! No time limit for Synchronize.
inline constexpr uint32_t kWaitForever = 0xFFFFFFFF;
//! A synchronized call that the main thread did not take up in time (it stopped pumping).
KS_DECLARE_RTL_ERROR(EMainThreadTimeout, Exception)

//! Runs the procedure on the main thread and returns when it has run: directly when called on
//! the main thread, otherwise through the queue. An error it raises is raised again here. With a
//! time-out, a procedure the main thread has not taken up within timeoutMs is withdrawn (it never
//! runs) and EMainThreadTimeout is raised: the way out when the main thread stops pumping. Once
//! taken up, it is waited for to its end.
KS_COMMON_API void Synchronize(TThreadProcedure proc, uint32_t timeoutMs = kWaitForever);
//! Pumps the queue on the main thread: waits up to timeoutMs for work when none is queued, then
//! runs what is queued. True when something ran; false at once on any other thread. An error of
//! a queued procedure leaves the pump (the rest stays queued for the next one).
KS_COMMON_API bool CheckSynchronize(uint32_t timeoutMs = 0);

}  // namespace kestrova
