// Common.Query.Text.h - the names the query's JSON text form accepts from outside. A query read
// from text is outside input: TQuery::FromString accepts names, join kinds, sort orders and
// aggregates of the forms the model builds only, refuses SQL texts, and marks the security flag
// it read as coming from outside.
#pragma once

#include <string_view>

#include "Common.Export.h"

namespace kestrova {

//! A character of the names the query text form accepts: letters, digits, "_" and "$".
KS_COMMON_API bool IsQueryNameChar(char c) noexcept;
//! A non-empty name of those characters.
KS_COMMON_API bool IsQueryName(std::string_view text) noexcept;
//! Names joined by single dots ("p.NAME").
KS_COMMON_API bool IsQueryDottedName(std::string_view text) noexcept;
//! One SQL text literal: in single quotes, quotes inside doubled, no backslash or control character.
KS_COMMON_API bool IsQueryTextLiteral(std::string_view text) noexcept;

}  // namespace kestrova
