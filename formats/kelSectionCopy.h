// Helpers the Targa, PCX, PBM/PGM/PPM and SGI writers share: reading pixel indices out of 1-, 4- and 8-bit
// rows, the grey level each colour-table entry shows, and a bottom-up working copy of a section for the
// cases where the bytes to write are not the stored ones (a top-down section, or pixels that must go
// through the colour table first). The copy is made only when needed and freed with its owner.
#pragma once

#include <array>
#include <cstdint>

#include "platform/dib.h"

// Index of pixel x in a stored row of a 1-, 4- or 8-bit section.
inline uint8_t PixelIndex(const uint8_t* Row, int64_t X, int Bits) {
  switch (Bits) {
    case 1: return static_cast<uint8_t>((Row[X >> 3] >> (7 - (X & 7))) & 1);
    case 4: return static_cast<uint8_t>((X & 1) ? (Row[X >> 1] & 0x0F) : (Row[X >> 1] >> 4));
    default: return Row[X];
  }
}

// The grey level of every entry of a grey colour table (its red value; the three are equal in a grey
// table). Entries beyond Count are 0.
std::array<uint8_t, 256> GreyLevels(const RGBQUAD* Colors, uint32_t Count);

// True when Levels maps each of the Count indices onto itself: the stored bytes already are the levels.
bool IsIdentity(const std::array<uint8_t, 256>& Levels, uint32_t Count);

class TkelSectionCopy {
 public:
  TkelSectionCopy() = default;
  ~TkelSectionCopy();
  TkelSectionCopy(const TkelSectionCopy&) = delete;
  TkelSectionCopy& operator=(const TkelSectionCopy&) = delete;

  // A copy of Source with its rows bottom-up (a top-down source is flipped). False when it cannot be made.
  bool Flip(HBITMAP Source);
  // An 8-bit bottom-up copy of a 1-, 4- or 8-bit Source in which every pixel is Map[its index], with
  // Colors (ColorCount entries, at most 256) as its colour table.
  bool Expand(HBITMAP Source, const std::array<uint8_t, 256>& Map, const RGBQUAD* Colors, uint32_t ColorCount);

  HBITMAP Handle() const { return Handle_; }
  uint8_t* Bits() const { return Bits_; }
  int64_t Stride() const { return Stride_; }

 private:
  bool Make(const DIBSECTION& Source, int Bits, const RGBQUAD* Colors, uint32_t ColorCount);
  void Free();

  HBITMAP Handle_ = nullptr;
  uint8_t* Bits_ = nullptr;
  int64_t Stride_ = 0;
};

// Whether a section stores its top row first.
bool IsTopDown(HBITMAP Section);
