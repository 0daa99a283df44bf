// Client.EventDispatcher.h - module Client.EventDispatcher: TEventDispatcher, the list of
// subscribers through which a record, a record list or the client notifier tells host programs
// about its events, and IEventDispatcherOwner, through which a dispatcher learns that its owner's
// events are locked.
//
// A subscriber is any counted object; it hears an event only when it answers the event's
// interface identifier (QueryInterface). The dispatcher holds each subscriber strongly until it
// unsubscribes or the dispatcher goes: a host that subscribes an object holding the record or list
// must unsubscribe it, or the two keep each other alive.
//
// Threads: subscribing, unsubscribing and every delivery belong to the main thread and take no
// lock; from any other thread they fail (Exception) and deliver nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "Client.Export.h"
#include "Common.Classes.Base.h"

namespace kestrova {

//! The record or list that owns a dispatcher: it answers whether its events are locked.
class KS_CLIENT_API IEventDispatcherOwner : public virtual IInterface {
  KS_INTERFACE(IEventDispatcherOwner, "{8F742990-5A6A-4070-9475-358D928CC504}")
  //! True while the owner's events are locked.
  virtual bool GetLockEvents() = 0;

 protected:
  ~IEventDispatcherOwner() = default;
};

//! The subscribers of one owner, in delivery order, with the switches that silence them.
class KS_CLIENT_API TEventDispatcher : public TObject {
 public:
  //! No subscribers, enabled, not locked; the owner (may be nil) is not counted: it owns the
  //! dispatcher and frees it before it goes.
  explicit TEventDispatcher(IEventDispatcherOwner* owner);
  //! Releases every subscriber.
  ~TEventDispatcher() override;
  TEventDispatcher(const TEventDispatcher&) = delete;
  TEventDispatcher& operator=(const TEventDispatcher&) = delete;

  //! Adds the subscriber: last with append, first without; nothing when it is subscribed already
  //! (same object) or nil.
  void Subscribe(const TRef<IInterface>& subscriber, bool append);
  //! Removes the subscriber; one that is not subscribed is ignored.
  void Unsubscribe(const TRef<IInterface>& subscriber);
  //! The subscriber at the position; nil for a negative position or one at or past the end.
  TRef<IInterface> GetSyncs(int32_t index) const;
  //! The number of subscribers an ordinary event reaches: 0 while disabled or locked.
  int32_t GetCount() const;
  //! The number of subscribers, whatever the switches.
  int32_t GetRegisteredCount() const noexcept { return static_cast<int32_t>(fEventList.size()); }
  //! True while the dispatcher's own lock count is above 0 or its owner's events are locked.
  bool GetLocked() const;
  //! Counts the dispatcher's own lock up (true) or down (false); below 0 fails the assertion
  //! "LockEvents is negative" and leaves the count at 0.
  void SetLocked(bool lock);
  //! The delivery switch; true from construction.
  bool GetEnabled() const noexcept { return fEnabled; }
  void SetEnabled(bool enabled) noexcept { fEnabled = enabled; }

  //! Raises Exception naming the operation when the calling thread is not the main thread.
  static void CheckMainThread(const char* operation);
  //! How many dispatchers the process has made so far: records and lists make theirs on the
  //! first subscription only, which tests hold them to.
  static int64_t CreatedCount() noexcept;

 protected:
  //! Calls `call` with interface I of every subscriber that answers I, over the first `count`
  //! subscribers as they stood when the delivery began, each held for the whole delivery: one
  //! unsubscribed meanwhile is not called, one subscribed meanwhile hears from the next event on.
  //! An exception of a subscriber ends the delivery and passes out. `operation` names the
  //! delivery in the error of a call from another thread. The owner holds itself (and so the
  //! dispatcher) for the whole delivery.
  template <class I, class F>
  void Deliver(const char* operation, int32_t count, F&& call);

 private:
  //! The subscribers of one delivery (see Deliver).
  class KS_CLIENT_API TDelivery {
   public:
    TDelivery(const TEventDispatcher& dispatcher, const char* operation, int32_t count);
    ~TDelivery();
    TDelivery(const TDelivery&) = delete;
    TDelivery& operator=(const TDelivery&) = delete;
    int32_t Count() const noexcept { return fCount; }
    //! The subscriber at position k of the delivery, or nil when it unsubscribed meanwhile.
    IInterface* Get(int32_t k) const;

   private:
    static constexpr int32_t kInline = 4;
    const TEventDispatcher& fDispatcher;
    uint64_t fRemovals;
    int32_t fCount = 0;
    TRef<IInterface> fInline[kInline];
    std::vector<TRef<IInterface>> fMore;
  };

  //! True while the subscriber is in the list.
  bool IsSubscribed(const IInterface* subscriber) const noexcept;

  IEventDispatcherOwner* fOwner;
  std::vector<TRef<IInterface>> fEventList;
  bool fEnabled = true;
  int32_t fLockCount = 0;
  //! Counts removals, so that a delivery knows whether it must look again who is subscribed.
  uint64_t fRemovals = 0;
};

template <class I, class F>
void TEventDispatcher::Deliver(const char* operation, int32_t count, F&& call) {
  TDelivery delivery(*this, operation, count);
  for (int32_t k = 0; k < delivery.Count(); ++k) {
    IInterface* subscriber = delivery.Get(k);
    if (!subscriber) continue;
    void* found = nullptr;
    if (subscriber->QueryInterface(I::IID(), &found) != S_OK || !found) continue;
    TRef<I> event = TRef<I>::Adopt(static_cast<I*>(found));
    call(*event);
  }
}

}  // namespace kestrova
