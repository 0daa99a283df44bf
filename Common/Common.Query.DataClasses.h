// Common.Query.DataClasses.h - the select lists of data classes: the select records of a class's
// fields and of the fields its lookups show. The query's own derivations from data classes (its
// from entries, security and lookup joins, value tables) are members of TQuery.
#pragma once

#include <string>
#include <vector>

#include "Common.Export.h"
#include "Common.Interfaces.DataClasses.h"
#include "Common.Interfaces.Query.h"
#include "Common.Query.Model.h"

namespace kestrova {

class TClassField;

// ---- select lists of data classes -------------------------------------------------------------

//! A select record of these six values, in the order of its fields.
KS_COMMON_API TQuerySelect Select(TClassField* field, const std::string& source, const std::string& name,
                                  const std::string& alias, const std::string& aliasJS, const std::string& function);
//! The select records of the fields a lookup shows: from the joined tables that EnsureLookupJoins
//! names for a lookup by reference, from table itself for one that is not.
KS_COMMON_API std::vector<TQuerySelect> SelectLookup(TClassField* field, const std::string& table,
                                                     const std::string& name, const std::string& alias);
//! Appends the select records of every field of a class (base classes first, calculated fields
//! left out, each non-system lookup followed by its shown fields); tablePrefix goes before every
//! source table, aliasPrefix before every alias.
KS_COMMON_API void SelectAll(std::vector<TQuerySelect>& list, const TRef<IDataClass>& dataClass,
                             const std::string& tablePrefix, const std::string& aliasPrefix);
//! The first own field of the class, else of its base classes, with that name (letter case
//! ignored); nil when none has it.
KS_COMMON_API TClassField* FindClassField(const TRef<IDataClass>& dataClass, const std::string& name);

}  // namespace kestrova
