// Client.DataClass.Localization.cpp - the translations of a data class, from the session's
// localization list.
#include "Client.DataClass.h"
#include "Client.Localization.h"
#include "Client.Session.h"

namespace kestrova {

TObjectLocalization* TDataClass::Localization() {
  if (fChickenEggClass) return nullptr;
  auto* session = dynamic_cast<TSession*>(GetSession());
  if (!session) return nullptr;
  TRef<TLocalizations> localizations = session->GetLocalizations();
  return localizations ? localizations->ForObject(GetName()) : nullptr;
}

void TDataClass::TranslateLabel() {
  if (TObjectLocalization* localization = Localization())
    SetOwn(&TDataClass::fidx_Label, Variant(localization->Get(GetLabel())), false);
}

}  // namespace kestrova
