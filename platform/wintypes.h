// Small value types of the Windows API that the system's interfaces speak in.
#pragma once

#include <cstdint>

struct TPoint {
  int32_t X = 0;
  int32_t Y = 0;
  friend bool operator==(const TPoint&, const TPoint&) = default;
};

// Edges of a rectangle; whether Right and Bottom are inside depends on the caller (as on Windows).
struct TRect {
  int32_t Left = 0;
  int32_t Top = 0;
  int32_t Right = 0;
  int32_t Bottom = 0;
  friend bool operator==(const TRect&, const TRect&) = default;
};

// A colour reference: 0x00BBGGRR.
using TColorRef = uint32_t;
constexpr TColorRef clWhite = 0xFFFFFF;
constexpr TColorRef clNone = 0x1FFFFFFF;
