// Socket.Server.Workers.cpp - module Socket.Server: the worker pool (TWorkerPool), the threads
// that run whole handshakes and requests.
#include "Socket.Server.h"

#include <thread>

#include "Common.Log.h"
#include "Common.Utils.Process.h"
#include "Socket.Server.Internal.h"

namespace kestrova {

TWorkerPool::TWorkerPool(int threads) {
  for (int i = 0; i < threads; ++i) fSlots.push_back(std::make_unique<TSlot>());
  for (int i = 0; i < threads; ++i)
    fThreads.emplace_back([this, slot = fSlots[static_cast<size_t>(i)].get()] { Run(*slot); });
}
TWorkerPool::~TWorkerPool() { Join(); }

void TWorkerPool::Post(std::function<void()> job) {
  TSlot* wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(fLock);
    fQueue.push_back(std::move(job));
    if (fQueue.size() > fWaking && !fParked.empty()) {
      wake = fParked.back();
      fParked.pop_back();
      wake->Woken = true;
      ++fWaking;
    }
  }
  // The slot outlives its thread: notifying after the unlock is safe.
  if (wake) wake->Wake.notify_one();
}

void TWorkerPool::Join() {
  {
    std::lock_guard<std::mutex> guard(fLock);
    if (fStopping) return;
    fStopping = true;
    for (TSlot* slot : fParked) {
      slot->Woken = true;
      ++fWaking;
    }
    fParked.clear();
  }
  for (auto& slot : fSlots) slot->Wake.notify_one();
  for (std::thread& thread : fThreads) thread.join();
}

void TWorkerPool::Run(TSlot& slot) {
  SetThreadName("Worker");
  std::unique_lock<std::mutex> lock(fLock);
  for (;;) {
    if (!fQueue.empty()) {
      std::function<void()> job = std::move(fQueue.front());
      fQueue.pop_front();
      lock.unlock();
      try {
        job();
      } catch (const std::exception& error) {
        Log()->LogError("Socket server: an error left a worker's job", error.what());
      } catch (...) {
        Log()->LogError("Socket server: an error left a worker's job", "unknown exception");
      }
      // Destroyed outside the lock: the last reference to a connection may go with it, and the
      // connection's end may post a job.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (fStopping) return;
    slot.Woken = false;
    fParked.push_back(&slot);
    slot.Wake.wait(lock, [&] { return slot.Woken; });
    --fWaking;
  }
}

}  // namespace kestrova
