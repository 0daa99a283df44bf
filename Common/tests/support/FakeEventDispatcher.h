// FakeEventDispatcher.h - a server-message dispatcher for tests: TFakeEventDispatcher keeps its
// listeners in subscription order and hands a message to each one that answers IOnServerMessage,
// at once, on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

#include "Common.Classes.Base.h"
#include "Common.Interfaces.h"

namespace kestrova {

//! The dispatcher of a fake session.
class TFakeEventDispatcher : public TInterfacedObject, public ISessionEventDispatcher {
public:
  //! A dispatcher that names session (not held) as the sender of its messages.
  explicit TFakeEventDispatcher(ISession* session = nullptr) : fSession(session) {}
  ~TFakeEventDispatcher() override;

  //! The subscribed listeners, in subscription order.
  const std::vector<TRef<IInterface>>& Listeners() const noexcept { return fListeners; }

  int32_t Subscribe(const TRef<IInterface>& listener) override;
  void Unsubscribe(const TRef<IInterface>& listener) override;
  void DoServerMessage(const TRef<IServerMessage>& msg) override;

private:
  ISession* fSession;
  std::vector<TRef<IInterface>> fListeners;
};

}  // namespace kestrova
