/*
 * Makes bottom-up working copies of DIB sections and reads grey levels out of colour tables. Make
 * frees any earlier copy, then creates a section with the source's width, height and resolution at
 * the requested depth; Flip and Expand call it first and then fill every row, so row y of the copy
 * always holds the source's y-th row counted from the bottom. Each Make and the destructor release
 * the previous handle through Free.
 */
#include "kelSectionCopy.h"

#include <algorithm>
#include <cstring>

std::array<uint8_t, 256> GreyLevels(const RGBQUAD* Colors, uint32_t Count) {
  std::array<uint8_t, 256> levels{};
  // Only the first min(Count, 256) entries are read; e.g. Count 2 with black and white gives
  // levels 0 and 255, all others 0.
  for (uint32_t i = 0; i < std::min<uint32_t>(Count, 256); ++i) levels[i] = Colors[i].rgbRed;
  return levels;
}

bool IsIdentity(const std::array<uint8_t, 256>& Levels, uint32_t Count) {
  for (uint32_t i = 0; i < std::min<uint32_t>(Count, 256); ++i)
    if (Levels[i] != i) return false;
  return true;
}

bool IsTopDown(HBITMAP Section) {
  DIBSECTION ds{};
  // A section GetDibSection cannot describe counts as bottom-up.
  return GetDibSection(Section, &ds) && ds.dsBmih.biHeight < 0;
}

TkelSectionCopy::~TkelSectionCopy() { Free(); }

void TkelSectionCopy::Free() {
  if (Handle_) DeleteObject(Handle_);
  Handle_ = nullptr;
  Bits_ = nullptr;
  Stride_ = 0;
}

bool TkelSectionCopy::Make(const DIBSECTION& Source, int Bits, const RGBQUAD* Colors, uint32_t ColorCount) {
  Free();
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = Source.dsBm.bmWidth;
  info.bmiHeader.biHeight = Source.dsBm.bmHeight;  // positive: bottom-up
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = static_cast<uint16_t>(Bits);
  info.bmiHeader.biXPelsPerMeter = Source.dsBmih.biXPelsPerMeter;
  info.bmiHeader.biYPelsPerMeter = Source.dsBmih.biYPelsPerMeter;
  if (Colors) std::memcpy(info.bmiColors, Colors, sizeof(RGBQUAD) * std::min<uint32_t>(ColorCount, 256));
  void* pixels = nullptr;
  Handle_ = CreateDIBSection(&info, &pixels);
  Bits_ = static_cast<uint8_t*>(pixels);
  // Flip and Expand step through the copy by this stride, computed from the copy's own width and
  // depth.
  Stride_ = static_cast<int64_t>(DibRowBytes(Source.dsBm.bmWidth, Bits));
  return Handle_ != nullptr;
}

bool TkelSectionCopy::Flip(HBITMAP Source) {
  DIBSECTION ds{};
  if (!GetDibSection(Source, &ds) || !ds.dsBm.bmBits) return false;
  RGBQUAD colors[256] = {};
  // The returned count bounds how many entries Make copies; a section without a table yields 0 and
  // copies none.
  const uint32_t count = GetDIBColorTable(Source, 0, 256, colors);
  if (!Make(ds, ds.dsBm.bmBitsPixel, colors, count)) return false;
  const auto* from = static_cast<const uint8_t*>(ds.dsBm.bmBits);
  const int64_t height = ds.dsBm.bmHeight;
  const bool topDown = ds.dsBmih.biHeight < 0;
  for (int64_t y = 0; y < height; ++y) {
    // E.g. a top-down source of height 3: copy row 0, the bottom, takes stored row 2.
    const int64_t stored = topDown ? height - 1 - y : y;
    std::memcpy(Bits_ + y * Stride_, from + stored * int64_t{ds.dsBm.bmWidthBytes}, static_cast<size_t>(Stride_));
  }
  return true;
}

bool TkelSectionCopy::Expand(HBITMAP Source, const std::array<uint8_t, 256>& Map, const RGBQUAD* Colors,
                             uint32_t ColorCount) {
  DIBSECTION ds{};
  // PixelIndex reads only 1, 4 and 8 bits, so a deeper source returns false before any copy is
  // made.
  if (!GetDibSection(Source, &ds) || !ds.dsBm.bmBits || ds.dsBm.bmBitsPixel > 8) return false;
  if (!Make(ds, 8, Colors, ColorCount)) return false;
  const auto* from = static_cast<const uint8_t*>(ds.dsBm.bmBits);
  const int64_t height = ds.dsBm.bmHeight;
  const int64_t width = ds.dsBm.bmWidth;
  const int bits = ds.dsBm.bmBitsPixel;
  const bool topDown = ds.dsBmih.biHeight < 0;
  for (int64_t y = 0; y < height; ++y) {
    const int64_t stored = topDown ? height - 1 - y : y;
    const uint8_t* in = from + stored * int64_t{ds.dsBm.bmWidthBytes};
    uint8_t* out = Bits_ + y * Stride_;
    // E.g. at 4 bits, pixel 3 is the low nibble of byte 1, and its index selects the output byte
    // from Map.
    for (int64_t x = 0; x < width; ++x) out[x] = Map[PixelIndex(in, x, bits)];
  }
  return true;
}
