// QueryTestHelpers.h - small builders the engine's SQL tests and the driver suite share: a query
// on one table, and a variant array of given items.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "Common.Query.h"
#include "Common.Rtl.Variant.h"

namespace kestrova::querytest {

//! A query on a table under an alias, without a data class or storages.
inline TRef<TQuery> On(const std::string& table, const std::string& alias) {
  return MakeRef<TQuery>(nullptr, std::vector<TRef<IStorage>>{}, table, alias, true);
}

//! A variant array (of variants) holding the items.
inline Variant Array(std::initializer_list<Variant> items) {
  Variant v = Variant::CreateArray(varVariant, 0, static_cast<int32_t>(items.size()) - 1);
  int32_t i = 0;
  for (const Variant& item : items) v.ArrayPut(i++, item);
  return v;
}

}  // namespace kestrova::querytest
