// Client.Session.UI.cpp - the session's member that the user-interface model defines: its UI
// manager, made on first use (the session holds it through the model's ISessionUI, which its
// logout asks to let the host go).
#include "Client.Session.h"
#include "Client.UI.Manager.h"

namespace kestrova {

TUIManager* TSession::GetUIManager() {
  if (!fUIManager) fUIManager = TRef<ISessionUI>(::kestrova::New<TUIManager>(this));
  return dynamic_cast<TUIManager*>(fUIManager.get());
}

}  // namespace kestrova
