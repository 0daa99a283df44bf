// Client.Events.h - module Client.Events: TKSClientNotifier, the dispatcher through which a host
// program hears what the server pushes to its client (the connection ended by the server, a
// notification message), and the two subscriber interfaces it calls.
//
// Each client session owns one notifier; the facade's delivery of server messages, on the main
// thread, is its only caller. A subscriber is any counted object that answers one or both
// interfaces; it subscribes through the dispatcher's Subscribe and leaves through Unsubscribe.
#pragma once

#include <string>

#include "Client.EventDispatcher.h"
#include "Client.Export.h"
#include "Common.Classes.Base.h"

namespace kestrova {

class IParameters;

//! The server ended the client's connection.
class KS_CLIENT_API IOnClientConnectionTerminated : public virtual IInterface {
  KS_INTERFACE(IOnClientConnectionTerminated, "{ED000000-D0C1-0000-0000-000000000021}")
  //! client: the sending object (the facade); description: the server message's text.
  virtual void OnClientConnectionTerminated(TObject* client, const std::string& description) = 0;

protected:
  ~IOnClientConnectionTerminated() = default;
};

//! A notification message arrived from the server.
class KS_CLIENT_API IOnServerMessageNotification : public virtual IInterface {
  KS_INTERFACE(IOnServerMessageNotification, "{273AEB4A-5736-42FB-9614-8A951DA98086}")
  //! client: the facade; message: the text; params: the message's named parameters (may be nil).
  virtual void OnServerMessageNotification(TObject* client, const std::string& message,
                                           const TRef<IParameters>& params) = 0;

protected:
  ~IOnServerMessageNotification() = default;
};

//! The notifier of a client session: a dispatcher without owner, so only its own switch and lock
//! count silence it.
class KS_CLIENT_API TKSClientNotifier : public TEventDispatcher {
public:
  //! Enabled, no subscribers.
  TKSClientNotifier();
  ~TKSClientNotifier() override;

  //! Calls OnClientConnectionTerminated with the arguments unchanged on every subscriber that
  //! answers IOnClientConnectionTerminated; nobody while disabled or locked.
  void DoClientConnectionTerminated(TObject* client, const std::string& description);
  //! Calls OnServerMessageNotification likewise on every IOnServerMessageNotification.
  void DoServerMessageNotification(TObject* client, const std::string& message, const TRef<IParameters>& params);
};

}  // namespace kestrova
