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

//! The platform's FormatFloat: the value written by a pattern of up to three sections
//! ("positive;negative;zero"; an empty negative or zero section falls back to the first). In a
//! section: 0 a digit always written, # a digit written when significant, the first "." the
//! decimal point (left out when no decimal follows it), "," anywhere among the integer digits
//! groups them by thousands, "E+" "E-" "e+" "e-" an exponent with at least as many digits as 0s
//! follow it ("+" always shows its sign), "..." and '...' literal texts; any other character
//! stands for itself. Rounds half away from zero on the 18-digit decimal form of the value. An
//! empty pattern, NaN and the infinities give FloatToStrG(value, 15).
KS_COMMON_API std::string FormatFloat(std::string_view format, double value);

}  // namespace kestrova
