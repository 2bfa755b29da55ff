// TkelSGIImage: SGI image files, one byte per channel, uncompressed or run-length coded, numbers
// big-endian.
//
// Writing: 8-bit grey images as one channel (their grey levels, through the colour table), 24-bit images
// as red, green, blue, 32-bit images with the fourth byte as a fourth channel; rows bottom row first.
// Run-length rows end with a zero count. Palette images and other depths give EC_COLORFORMAT, sizes above
// the 16-bit fields EC_DIMENSIONS, before anything is written.
//
// Reading: dimension 2 or 3 with 1, 3 or 4 channels of one byte, normal colour-map id; run-length rows
// are taken from the offset and length tables, bounded by the file and by the width.
#pragma once

#include "formats/kelImageFile.h"

class TkelSGIImage : public TkelImageFile {
 public:
  static constexpr int kHeaderBytes = 512;
  static constexpr uint16_t kMagic = 474;

  TkelSGIImage() { BufferStream_.SetBigEndian(true); }

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

 private:
  void WritePixels(HBITMAP Source, const uint8_t* Bits, int64_t Stride, int Channels);
  void ReadRunLength(int Channels);
  void ReadVerbatim(int Channels);
};
