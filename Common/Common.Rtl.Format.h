// Common.Rtl.Format.h - the platform's Format: a format text with "%" directives filled from
// a list of variant arguments, and the general float-to-text form it shares with VarToStr.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Export.h"
#include "Common.Rtl.SysUtils.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! Fills a format text from the arguments.
//!
//! A directive is "%" [index ":"] ["-"] [width] ["." precision] type; index, width and precision
//! are decimal numbers or "*" (taken from the next argument, which must be an integer). An index
//! selects the argument for this directive and the ones after it; "-" pads on the right instead
//! of the left; width and precision count UTF-16 code units; "%%" is one percent sign.
//! Types: d (signed decimal; precision = minimum digits), u (unsigned decimal), x / X (lower /
//! upper-case hexadecimal; precision = minimum digits), s (text; precision = maximum length;
//! any non-array variant is converted with VarToStr), f (fixed, 2 decimals by default),
//! e ("-d.ddddE+ddd", 15 significant digits by default), g (shortest general form, 15 digits),
//! n (fixed with "," thousands separators), m (money: "$1,234.50", "-$1,234.50"), p (pointer of
//! an object or interface variant, 16 upper-case hexadecimal digits). d, u and x take integer
//! variants only; f, e, g, n and m floating-point, currency or date variants only.
//! A malformed directive or an argument of the wrong kind raises EConvertError "Format '%s'
//! invalid or incompatible with argument"; too few arguments EConvertError "No argument for
//! format '%s'" (with the format text in both).
KS_COMMON_API std::string Format(std::string_view fmt, std::initializer_list<Variant> args);
//! The same with the arguments in a vector.
KS_COMMON_API std::string Format(std::string_view fmt, const std::vector<Variant>& args);

}  // namespace kestrova
