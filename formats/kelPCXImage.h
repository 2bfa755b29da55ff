// TkelPCXImage: ZSoft PCX files, version 5, run-length coded.
//
// Writing, whatever Compression says: 1-bit black and white images as one plane of 1 bit, black first
// (bit 0 black, as readers that ignore the palette assume: a white-first image has its bits inverted in a
// copy), 1-bit images in any other two colours as one plane of 8 bits, 4-bit images as four planes of
// 1 bit, 8-bit images as one plane of 8 bits, 24-bit images as three planes (red, green, blue); one-plane
// files end with the 256-colour palette. Other depths give EC_COMPRESSCOLOR and sizes above the
// 16-bit fields EC_DIMENSIONS, before anything is written.
//
// Reading: versions 0 to 5, one plane of 1 or 8 bits, four planes of 1 bit and three planes of 8 bits;
// bytes per line may exceed the row (the excess is decoded and dropped). The 256-colour palette is taken
// where the image data ends or else from the last 769 bytes of the file; a 1-bit file without one keeps
// its header palette, or black and white when that holds two equal entries. An 8-bit file without one
// gives EC_FORMATNOTSUPPORTED.
#pragma once

#include "formats/kelImageFile.h"

class TkelPCXImage : public TkelImageFile {
 public:
  static constexpr int kHeaderBytes = 128;
  static constexpr int kPaletteBytes = 769;  // marker 12 and 256 entries of red, green, blue

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

  // The header of the last file read or written.
  const uint8_t* FileHeader() const { return FileHeader_; }

 private:
  void ReadPixels(int64_t BytesPerLine);
  void ReadPalette();
  void UseHeaderPalette(uint32_t Count);

  uint8_t FileHeader_[kHeaderBytes] = {};
};
