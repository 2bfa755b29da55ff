#include "twain/kelTWAINFix.h"

#include <cmath>
#include <cstdint>

TW_FIX32 FloatToFix32(double X) {
  // std::nearbyint rounds halves to even under the default rounding mode. Values outside the type are
  // clamped: a wrap would turn a large resolution into a negative one.
  double scaled = std::isnan(X) ? 0.0 : std::nearbyint(X * 65536.0);
  if (scaled > 2147483647.0) scaled = 2147483647.0;
  if (scaled < -2147483648.0) scaled = -2147483648.0;
  const int32_t v = static_cast<int32_t>(scaled);
  TW_FIX32 f;
  f.Whole = static_cast<TW_INT16>(v >> 16);
  f.Frac = static_cast<TW_UINT16>(static_cast<uint32_t>(v) & 0xFFFF);
  return f;
}

double Fix32ToFloat(TW_FIX32 F) {
  return F.Whole + std::nearbyint((F.Frac / 65536.0 + 0.000005) * 10000.0) / 10000.0;
}
