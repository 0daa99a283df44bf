// Client.Data.JS.cpp - the script objects of records and record lists, through the model's script
// interfaces (Client.Scripts). Apart from the other files of the module, which stand on the common
// library alone.
#include "Client.Data.h"
#include "Client.Scripts.h"

namespace kestrova {

Variant TRecord::GetJSValueByName(const std::string& name) { return Scripts().Get(*this, name); }

void TRecord::SetJSValueByName(const std::string& name, const Variant& value) { Scripts().Set(*this, name, value); }

void TRecord::JSMakeStrong() { Scripts().MakeStrong(*this); }

void TRecord::JSMakeWeak() { Scripts().MakeWeak(*this); }

TRecord* TRecord::FromVariant(const Variant& value) { return dynamic_cast<TRecord*>(Scripts().ObjectOf(value)); }

void TRecords::JSMakeStrong(bool allRecords) {
  Scripts().MakeStrong(*this);
  if (!allRecords) return;
  for (const TRef<TRecord>& r : fList) r->JSMakeStrong();
}

void TRecords::JSMakeWeak(bool allRecords) {
  if (allRecords)
    for (const TRef<TRecord>& r : fList) r->JSMakeWeak();
  Scripts().MakeWeak(*this);
}

TRecords* TRecords::FromVariant(const Variant& value) { return dynamic_cast<TRecords*>(Scripts().ObjectOf(value)); }

}  // namespace kestrova
