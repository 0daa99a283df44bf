// Common.Rtl.Set.h - TSet<E, Bits>: the platform's "set of" an enumeration, one bit per value
// (bit n = the value n), held in the unsigned integer type that fits the stored form.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <type_traits>

namespace kestrova {

template <class E, class Bits = uint32_t>
class TSet {
  static_assert(std::is_unsigned_v<Bits>, "a set is held in an unsigned integer");

public:
  constexpr TSet() noexcept = default;
  constexpr TSet(std::initializer_list<E> values) noexcept {
    for (E v : values) Include(v);
  }
  //! The set whose bit mask is bits.
  static constexpr TSet FromBits(Bits bits) noexcept {
    TSet s;
    s.fBits = bits;
    return s;
  }

  //! The bit mask (bit n set when value n is a member).
  constexpr Bits ToBits() const noexcept { return fBits; }
  constexpr bool Contains(E v) const noexcept { return Valid(v) && (fBits & Bit(v)) != 0; }
  constexpr bool IsEmpty() const noexcept { return fBits == 0; }
  constexpr TSet& Include(E v) noexcept {
    if (Valid(v)) fBits |= Bit(v);
    return *this;
  }
  constexpr TSet& Exclude(E v) noexcept {
    if (Valid(v)) fBits &= static_cast<Bits>(~Bit(v));
    return *this;
  }

  constexpr TSet operator+(TSet o) const noexcept { return FromBits(static_cast<Bits>(fBits | o.fBits)); }
  constexpr TSet operator-(TSet o) const noexcept { return FromBits(static_cast<Bits>(fBits & ~o.fBits)); }
  constexpr TSet operator*(TSet o) const noexcept { return FromBits(static_cast<Bits>(fBits & o.fBits)); }
  constexpr bool operator==(const TSet&) const noexcept = default;

private:
  static constexpr bool Valid(E v) noexcept {
    auto n = static_cast<std::underlying_type_t<E>>(v);
    if constexpr (std::is_signed_v<decltype(n)>)
      if (n < 0) return false;
    return static_cast<unsigned>(n) < sizeof(Bits) * 8;
  }
  static constexpr Bits Bit(E v) noexcept { return static_cast<Bits>(Bits(1) << static_cast<unsigned>(v)); }

  Bits fBits = 0;
};

}  // namespace kestrova
