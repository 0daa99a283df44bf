// Common.Internal.JSON.h - pieces of the JSON form that the result set's own reader shares with
// it (private to the common library): the variant of a number text and where a text's JSON begins.
#pragma once

#include <cstddef>
#include <string_view>

#include "Common.Rtl.Variant.h"

namespace kestrova::internal {

//! A JSON number as the JSON form reads it into a variant: a double when its text has a fraction
//! or an exponent and a fractional value, else a 64-bit integer (unsigned beyond the signed range);
//! raises EConvertError for a text that is no number.
Variant JSONNumberVariant(std::string_view text);

//! The offset of the first character of the JSON value: past a byte-order mark and blanks.
size_t JSONTextStart(std::string_view text);

}  // namespace kestrova::internal
