// Common.Utils.Rect.h - the platform's rectangle and the toolbox's arithmetic on it: width,
// height and centring one rectangle within another.
#pragma once

#include <cstdint>

namespace kestrova {

//! A rectangle by its edges; Right and Bottom lie just outside it.
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
};

//! Right - Left.
inline int32_t WidthOf(const TRect& r) noexcept { return r.Right - r.Left; }
inline int32_t WidthOf(const TRect* r) noexcept { return WidthOf(*r); }
//! Bottom - Top.
inline int32_t HeightOf(const TRect& r) noexcept { return r.Bottom - r.Top; }
inline int32_t HeightOf(const TRect* r) noexcept { return HeightOf(*r); }

//! Moves r sideways so that its left edge lies at bounds.Left + (width of bounds - width of r) / 2
//! (the division truncating toward zero); its width stays.
inline void CenterRectHorz(const TRect& bounds, TRect& r) noexcept {
  const int32_t width = WidthOf(r);
  r.Left = bounds.Left + (WidthOf(bounds) - width) / 2;
  r.Right = r.Left + width;
}
inline void CenterRectHorz(const TRect* bounds, TRect& r) noexcept { CenterRectHorz(*bounds, r); }
//! The same up or down, with Top and the heights.
inline void CenterRectVert(const TRect& bounds, TRect& r) noexcept {
  const int32_t height = HeightOf(r);
  r.Top = bounds.Top + (HeightOf(bounds) - height) / 2;
  r.Bottom = r.Top + height;
}
inline void CenterRectVert(const TRect* bounds, TRect& r) noexcept { CenterRectVert(*bounds, r); }
//! CenterRectHorz, then CenterRectVert.
inline void CenterRect(const TRect& bounds, TRect& r) noexcept {
  CenterRectHorz(bounds, r);
  CenterRectVert(bounds, r);
}
inline void CenterRect(const TRect* bounds, TRect& r) noexcept { CenterRect(*bounds, r); }

}  // namespace kestrova
