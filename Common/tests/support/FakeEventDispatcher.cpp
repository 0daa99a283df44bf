// FakeEventDispatcher.cpp - the dispatcher fake.
#include "FakeEventDispatcher.h"

#include <algorithm>

namespace kestrova {

TFakeEventDispatcher::~TFakeEventDispatcher() = default;

int32_t TFakeEventDispatcher::Subscribe(const TRef<IInterface>& listener) {
  // A null listener gets -1 and is not stored, so delivery can call each entry unchecked.
  if (!listener) return -1;
  auto found = std::find(fListeners.begin(), fListeners.end(), listener);
  // Subscribing twice keeps one entry and returns its present index.
  if (found != fListeners.end()) return static_cast<int32_t>(found - fListeners.begin());
  fListeners.push_back(listener);
  return static_cast<int32_t>(fListeners.size() - 1);
}

void TFakeEventDispatcher::Unsubscribe(const TRef<IInterface>& listener) {
  auto found = std::find(fListeners.begin(), fListeners.end(), listener);
  // Erasing shifts later listeners down, so an index from Subscribe can go stale.
  if (found != fListeners.end()) fListeners.erase(found);
}

void TFakeEventDispatcher::DoServerMessage(const TRef<IServerMessage>& msg) {
  // Iterating over a copy lets a listener subscribe or unsubscribe while it handles the message.
  const std::vector<TRef<IInterface>> listeners = fListeners;
  for (const TRef<IInterface>& listener : listeners) {
    void* found = nullptr;
    if (listener->QueryInterface(IOnServerMessage::IID(), &found) != S_OK || !found) continue;
    // QueryInterface hands out a counted reference, so Adopt takes it over without counting again.
    const TRef<IOnServerMessage> receiver = TRef<IOnServerMessage>::Adopt(static_cast<IOnServerMessage*>(found));
    receiver->IOnServerMessage_OnServerMessage(TRef<ISession>(fSession), msg);
  }
}

}  // namespace kestrova
