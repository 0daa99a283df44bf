// Client.Data.JS.cpp - the script objects of records and record lists. Apart from the other files
// of the module, which stand on the common library alone.
#include "Client.Data.h"
#include "v8.Eval.h"
#include "v8.Handles.h"
#include "v8.Values.h"

namespace kestrova {

Variant TRecord::GetJSValueByName(const std::string& name) { return Tv8ObjectHelper::Get<Variant>(this, name); }

void TRecord::SetJSValueByName(const std::string& name, const Variant& value) {
  Tv8ObjectHelper::Set<Variant>(this, name, value);
}

void TRecord::JSMakeStrong() { Tv8ObjectHelper::MakeStrong(this); }

void TRecord::JSMakeWeak() { Tv8ObjectHelper::MakeWeak(this); }

TRecord* TRecord::FromVariant(const Variant& value) { return TTypeHelper::VariantAsObject<TRecord>(value); }

void TRecords::JSMakeStrong(bool allRecords) {
  Tv8ObjectHelper::MakeStrong(this);
  if (!allRecords) return;
  for (const TRef<TRecord>& r : fList) r->JSMakeStrong();
}

void TRecords::JSMakeWeak(bool allRecords) {
  if (allRecords)
    for (const TRef<TRecord>& r : fList) r->JSMakeWeak();
  Tv8ObjectHelper::MakeWeak(this);
}

TRecords* TRecords::FromVariant(const Variant& value) { return TTypeHelper::VariantAsObject<TRecords>(value); }

}  // namespace kestrova
