// Client.Events.cpp - the client notifier. A delivery goes over the subscribers present when it
// began, each held for the whole delivery, and calls only those still subscribed when their turn
// comes (TEventDispatcher::Deliver): a subscriber leaving inside its call skips nobody and is
// never freed while it runs.
#include "Client.Events.h"

#include "Common.Parameters.h"

namespace kestrova {

TKSClientNotifier::TKSClientNotifier() : TEventDispatcher(nullptr) {}

TKSClientNotifier::~TKSClientNotifier() = default;

void TKSClientNotifier::DoClientConnectionTerminated(TObject* client, const std::string& description) {
  Deliver<IOnClientConnectionTerminated>(
      "DoClientConnectionTerminated", GetCount(),
      [&](IOnClientConnectionTerminated& subscriber) { subscriber.OnClientConnectionTerminated(client, description); });
}

void TKSClientNotifier::DoServerMessageNotification(TObject* client, const std::string& message,
                                                    const TRef<IParameters>& params) {
  Deliver<IOnServerMessageNotification>("DoServerMessageNotification", GetCount(),
                                        [&](IOnServerMessageNotification& subscriber) {
                                          subscriber.OnServerMessageNotification(client, message, params);
                                        });
}

}  // namespace kestrova
