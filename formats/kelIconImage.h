// TkelICONImage: reads the first image of a Windows icon file. Icons are read only: a save gives
// EC_FORMATNOTSUPPORTED and touches no file.
//
// Reading takes the first directory entry's bitmap: a 40-byte (or longer) bitmap information header whose
// height covers the image and its mask, the colour table, and the image's pixels; the mask is not read.
// Bit counts 1, 4, 8, 16, 24 and 32, uncompressed or with the standard bit-field masks. PNG-compressed
// entries give EC_FORMATNOTSUPPORTED.
#pragma once

#include <vector>

#include "formats/kelImageFile.h"

class TkelICONImage : public TkelImageFile {
 public:
  static constexpr int kDirectoryBytes = 6;
  static constexpr int kEntryBytes = 16;

  struct DirEntry {
    uint8_t Width = 0, Height = 0, ColorCount = 0, Reserved = 0;
    uint16_t Planes = 0, BitCount = 0;
    uint32_t BytesInRes = 0, ImageOffset = 0;
  };

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;
  bool CanWrite() const override { return false; }

  uint16_t Count() const { return Count_; }
  // The directory entries read (only the first one is ever read).
  const std::vector<DirEntry>& Entries() const { return Entries_; }

 private:
  TkelErrorCode ReadBitmapHeader(int64_t& PixelBytes);

  uint16_t Count_ = 0;
  std::vector<DirEntry> Entries_;
};
