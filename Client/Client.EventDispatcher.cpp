// Client.EventDispatcher.cpp - the subscriber list, its switches and the snapshot a delivery
// runs over.
#include "Client.EventDispatcher.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "Common.MainThread.h"
#include "Common.Rtl.SysUtils.h"

namespace kestrova {

namespace {
// Keeps an ordered list of counted subscribers and takes the snapshot that Deliver walks. GetCount
// turns the switches into a number, 0 when disabled or locked, and a delivery copies that many
// entries from the front. Subscribers may then change the list from inside a call, because
// TDelivery reads its own copy and uses fRemovals to tell whether it must check the live list
// again.
std::atomic<int64_t> gCreatedDispatchers{0};
}  // namespace

TEventDispatcher::TEventDispatcher(IEventDispatcherOwner* owner) : fOwner(owner) {
  gCreatedDispatchers.fetch_add(1, std::memory_order_relaxed);
}

TEventDispatcher::~TEventDispatcher() {
  // A subscriber released below may still call GetLocked; with no owner it answers from fLockCount
  // alone and does not call into an owner being torn down.
  fOwner = nullptr;
  // Released from a copy: a subscriber's destructor may look at the dispatcher again.
  std::vector<TRef<IInterface>> subscribers;
  subscribers.swap(fEventList);
}

void TEventDispatcher::CheckMainThread(const char* operation) {
  if (IsMainThread()) return;
  throw Exception(std::string(operation) +
                  " was called outside the main thread: records, record lists and their events belong to the "
                  "main thread");
}

int64_t TEventDispatcher::CreatedCount() noexcept { return gCreatedDispatchers.load(std::memory_order_relaxed); }

bool TEventDispatcher::IsSubscribed(const IInterface* subscriber) const noexcept {
  return std::any_of(fEventList.begin(), fEventList.end(),
                     [subscriber](const TRef<IInterface>& s) { return s.get() == subscriber; });
}

void TEventDispatcher::Subscribe(const TRef<IInterface>& subscriber, bool append) {
  CheckMainThread("TEventDispatcher.Subscribe");
  // Identity is the pointer, so subscribing again with a different append value does not move the
  // existing entry.
  if (!subscriber || IsSubscribed(subscriber.get())) return;
  if (append) {
    fEventList.push_back(subscriber);
  } else {
    fEventList.insert(fEventList.begin(), subscriber);
  }
}

void TEventDispatcher::Unsubscribe(const TRef<IInterface>& subscriber) {
  CheckMainThread("TEventDispatcher.Unsubscribe");
  auto it = std::find_if(fEventList.begin(), fEventList.end(),
                         [&subscriber](const TRef<IInterface>& s) { return s.get() == subscriber.get(); });
  if (it == fEventList.end()) return;
  // The entry's reference goes after the list is consistent again.
  TRef<IInterface> removed = std::move(*it);
  fEventList.erase(it);
  // Tells running deliveries that their snapshot may hold someone who has left; without it Get
  // would still return that subscriber.
  ++fRemovals;
}

TRef<IInterface> TEventDispatcher::GetSyncs(int32_t index) const {
  if (index < 0 || index >= GetRegisteredCount()) return {};
  return fEventList[static_cast<size_t>(index)];
}

int32_t TEventDispatcher::GetCount() const {
  if (!fEnabled || GetLocked()) return 0;
  return GetRegisteredCount();
}

bool TEventDispatcher::GetLocked() const {
  if (fLockCount >= 1) return true;
  return fOwner && fOwner->GetLockEvents();
}

void TEventDispatcher::SetLocked(bool lock) {
  if (lock) {
    ++fLockCount;
    return;
  }
  KS_ASSERT(fLockCount > 0, "LockEvents is negative");
  --fLockCount;
}

// ---------------------------------------------------------------------------------------------
// TDelivery

TEventDispatcher::TDelivery::TDelivery(const TEventDispatcher& dispatcher, const char* operation, int32_t count)
    : fDispatcher(dispatcher), fRemovals(dispatcher.fRemovals) {
  CheckMainThread(operation);
  // The count is fixed here, so locking or disabling during the delivery does not cut it short.
  fCount = std::clamp(count, 0, dispatcher.GetRegisteredCount());
  for (int32_t k = 0; k < fCount; ++k) {
    const TRef<IInterface>& s = dispatcher.fEventList[static_cast<size_t>(k)];
    // With six subscribers, positions 0 to 3 go inline and 4 and 5 become fMore[0] and fMore[1];
    // up to four need no heap allocation.
    if (k < kInline) {
      fInline[k] = s;
    } else {
      if (fMore.empty()) fMore.reserve(static_cast<size_t>(fCount - kInline));
      fMore.push_back(s);
    }
  }
}

TEventDispatcher::TDelivery::~TDelivery() = default;

IInterface* TEventDispatcher::TDelivery::Get(int32_t k) const {
  IInterface* s = k < kInline ? fInline[k].get() : fMore[static_cast<size_t>(k - kInline)].get();
  // Nothing was removed since the delivery began: everyone in it is still subscribed.
  if (fDispatcher.fRemovals == fRemovals) return s;
  // Comparing pointers is enough, since the snapshot's reference keeps the address from being
  // reused. One that left and subscribed again meanwhile is still called.
  return fDispatcher.IsSubscribed(s) ? s : nullptr;
}

}  // namespace kestrova
