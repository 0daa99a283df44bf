// Client.Size.cpp - sizes in pixels, characters or percent, and their conversion to pixels.
#include "Client.Size.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "Common.Exception.h"
#include "Common.Serialization.Context.h"
#include "Common.Utils.Variants.h"

namespace kestrova {

namespace {

const char* const kInvalid = "Warning: ViewSize value is invalid! Value must be like: 10 or 10px ot 10ch or 10%.";

bool EndsWith(const std::string& text, std::string_view unit) {
  // The length is compared first; for a text shorter than the unit the subtraction would wrap
  // around.
  return text.size() >= unit.size() && text.compare(text.size() - unit.size(), unit.size(), unit) == 0;
}

void RemoveAll(std::string& text, std::string_view part) {
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

//! A number a size may hold: finite and within the 32-bit range of the host's pixels.
bool Fits(double number) {
  // Both limits are themselves allowed.
  return std::isfinite(number) && number >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
         number <= static_cast<double>(std::numeric_limits<int32_t>::max());
}

//! The number in a size text: the text without its units, read with the decimal point ".".
bool NumberIn(std::string text, double& number) {
  RemoveAll(text, "%");
  RemoveAll(text, "ch");
  RemoveAll(text, "px");
  double read = 0;
  // On failure the caller's number is left untouched.
  if (!TrySerializationStrToFloat(text, read) || !Fits(read)) return false;
  number = read;
  return true;
}

//! The general form of a number with up to 15 significant digits and the decimal point ".".
std::string Written(double number) {
  // The conversion ignores the locale and writes no terminating zero, so the text is built from
  // the returned end pointer. For sizes that Set accepts, an exponent appears only for tiny
  // numbers: 0.00001 comes out as "1e-05" and is rewritten as "1E-5".
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::general, 15);
  std::string text(buffer, result.ptr);
  // "1e+20" as "1E20", "1e-07" as "1E-7".
  if (const size_t e = text.find('e'); e != std::string::npos) {
    std::string exponent = text.substr(e + 1);
    const bool negative = !exponent.empty() && exponent[0] == '-';
    if (!exponent.empty() && (exponent[0] == '+' || exponent[0] == '-')) exponent.erase(0, 1);
    while (exponent.size() > 1 && exponent[0] == '0') exponent.erase(0, 1);
    text = text.substr(0, e) + "E" + (negative ? "-" : "") + exponent;
  }
  return text;
}

}  // namespace

int32_t RoundPixels(double pixels) noexcept {
  // Converting NaN to an integer is undefined, so it gets the same result that Get gives for an
  // unset size.
  if (std::isnan(pixels)) return std::numeric_limits<int32_t>::min();
  double rounded = std::floor(pixels);
  const double fraction = pixels - rounded;
  // Starts from the floor and goes up past the half, or at exactly the half when the floor is odd:
  // 2.5 stays 2, 3.5 becomes 4, and -2.5 with floor -3 becomes -2.
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(rounded, 2.0) != 0)) rounded += 1;
  // Clamped before the cast, which is undefined for numbers outside the 32-bit range; infinities
  // end at the limits here too.
  if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

bool TUISize::IsValidValue(const Variant& value) {
  if (value.IsString()) {
    double number = 0;
    return NumberIn(V2Str(value), number);
  }
  if (!VarTypeIsNumeric(value.Type())) return false;
  return Fits(V2Float(value, Unset));
}

// Three outcomes: Unset when the value is not in this unit, the number when it reads, and
// defaultValue when the unit fits but the number does not. The character and pixel readers follow
// the same pattern, and Set relies on Unset to clear the units not given.
double TUISize::AsProcentualValue(const Variant& value, double defaultValue) {
  if (!value.IsString()) return Unset;
  const std::string text = V2Str(value);
  if (!EndsWith(text, "%")) return Unset;
  double number = 0;
  return NumberIn(text, number) ? number : defaultValue;
}

double TUISize::AsCharacterValue(const Variant& value, double defaultValue) {
  if (!value.IsString()) return Unset;
  const std::string text = V2Str(value);
  if (!EndsWith(text, "ch")) return Unset;
  double number = 0;
  return NumberIn(text, number) ? number : defaultValue;
}

double TUISize::AsPixelValue(const Variant& value, double defaultValue) {
  // A plain number is always pixels.
  if (!value.IsString()) return VarTypeIsNumeric(value.Type()) ? V2Float(value, Unset) : Unset;
  const std::string text = V2Str(value);
  // A text in another unit is no pixel number.
  if (!EndsWith(text, "px") && (EndsWith(text, "ch") || EndsWith(text, "%"))) return Unset;
  double number = 0;
  return NumberIn(text, number) ? number : defaultValue;
}

void TUISize::Set(const Variant& value) {
  // Checked before any field is touched, so a failed Set keeps the old size whole.
  if (!IsValidValue(value)) throw Exception(kInvalid);
  // All three readers run for each value. After 12, setting "50%" gives Procentage 50, while the
  // other two return Unset and so clear the old pixels.
  Procentage = AsProcentualValue(value, Procentage);
  Characters = AsCharacterValue(value, Characters);
  Pixels = AsPixelValue(value, Pixels);
  // Only a "px" text reads back as text; "12" without a unit is stored as pixels and reads back as
  // the number 12.
  PixelsAsString = Pixels != Unset && value.IsString() && EndsWith(V2Str(value), "px");
}

int32_t TUISize::Get(double parent, double character, double extra) {
  // The result overwrites Pixels but the percent or character unit stays in effect, so the next
  // call computes afresh from new extents. With parent 250, 12.5% gives 31.25, cut to 31; with
  // character 7 and extra 4, "3ch" gives 25.
  if (Procentage != Unset)
    Pixels = std::trunc(parent * Procentage / 100);
  else if (Characters != Unset)
    Pixels = character * Characters + extra;
  if (Pixels == Unset) return std::numeric_limits<int32_t>::min();
  return RoundPixels(Pixels);
}

// Leaves percent untruncated, so 12.5% of 250 is 31.25 here but 31 from Get, and stores nothing.
double TUISize::GetF(double parent, double character, double extra) const {
  if (Procentage != Unset) return parent * Procentage / 100;
  if (Characters != Unset) return character * Characters + extra;
  return Pixels;
}

Variant TUISize::Get() const {
  // Percent and characters must be tested before pixels, since Pixels may hold the last result of
  // the converting Get.
  if (Procentage != Unset) return Variant(Written(Procentage) + "%");
  if (Characters != Unset) return Variant(Written(Characters) + "ch");
  if (Pixels != Unset && PixelsAsString) return Variant(Written(Pixels) + "px");
  // Bare pixels lose their fraction here, 12.5 reading back as 12, while "12.5px" keeps it through
  // the line above.
  if (Pixels != Unset) return Variant(RoundPixels(Pixels));
  return Variant::Null();
}

// Converts through a temporary size, so nothing is kept; an invalid value raises from Set.
int32_t TUISize::Get(const Variant& value, double parent, double character, double extra) {
  TUISize size;
  size.Set(value);
  return size.Get(parent, character, extra);
}

double TUISize::GetF(const Variant& value, double parent, double character, double extra) {
  TUISize size;
  size.Set(value);
  return size.GetF(parent, character, extra);
}

}  // namespace kestrova
