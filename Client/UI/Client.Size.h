// Client.Size.h - module Client.Size: TUISize, a view's position, extent or margin in the unit the
// script gave it (pixels as a number or a "px" text, characters as a "ch" text, percent of the
// parent as a "%" text), turned into pixels only when the caller has the host's extents.
//
// Size texts are read and written with one number format, decimal point ".", whatever the
// process's locale, so that a size reads back as it was written. A number that is not finite or
// beyond the 32-bit range is not a size. A plain record on the script (main) thread.
#pragma once

#include <cstdint>

#include "Client.Export.h"
#include "Common.Rtl.Variant.h"

namespace kestrova {

//! One size; at most one unit is in effect after Set (percent, else characters, else pixels).
struct KS_CLIENT_API TUISize {
  //! The value of a unit not in effect, compared exactly.
  static constexpr double Unset = -2147483648.0;

  double Pixels = Unset;
  //! The pixels were given as a "px" text and read back as one.
  bool PixelsAsString = false;
  double Characters = Unset;
  double Procentage = Unset;

  //! A number, or a text whose number reads once "%", "ch" and "px" are taken out.
  static bool IsValidValue(const Variant& value);
  //! Stores the value in its unit, clearing the others; an invalid value raises "Warning: ViewSize
  //! value is invalid! Value must be like: 10 or 10px ot 10ch or 10%." and changes nothing.
  void Set(const Variant& value);
  //! Pixels (percent of parent truncated toward zero, characters times character plus extra),
  //! stored in Pixels, rounded with halves to even; -2147483648 when unset.
  int32_t Get(double parent, double character, double extra);
  //! The pixels without rounding or storing (unset when unset).
  double GetF(double parent, double character, double extra) const;
  //! The size in its own unit: "12.5%", "3ch", "12px", the integer of pixels, or null.
  Variant Get() const;
  bool IsSet() const noexcept { return Procentage != Unset || Characters != Unset || Pixels != Unset; }

  static int32_t Get(const Variant& value, double parent, double character, double extra);
  static double GetF(const Variant& value, double parent, double character, double extra);
  static double AsProcentualValue(const Variant& value, double defaultValue);
  static double AsCharacterValue(const Variant& value, double defaultValue);
  static double AsPixelValue(const Variant& value, double defaultValue);
};

//! A number of pixels rounded to the nearest 32-bit integer, halves to even, clamped to the range
//! (the views' conversions use it too).
KS_CLIENT_API int32_t RoundPixels(double pixels) noexcept;

}  // namespace kestrova
