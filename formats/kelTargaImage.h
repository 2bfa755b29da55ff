// TkelTargaImage: Truevision Targa files (version 2.0 layout: header, identification, colour map, pixels,
// extension area and footer), uncompressed or run-length coded.
//
// Writing: palette and white-is-zero images as colour-mapped files (type 1, or 9 run-length coded),
// black-is-zero grey as greyscale (3 or 11), 16-, 24- and 32-bit images as true colour (2 or 10). Rows go
// bottom row first. 1- and 4-bit images are written as 8-bit files with their 2- or 16-entry map (or grey
// levels), since Targa has no packed pixels; greyscale files carry each pixel's grey level. A lent
// TkelImageInfo gives the identification (its Software text), the origin, the extension area and the
// footer's pointer to it. Sizes above the 16-bit fields give EC_DIMENSIONS before anything is written.
//
// Reading: types 1, 2, 3, 9, 10 and 11 at 8 bits (colour-mapped or grey), 16, 24 and 32 bits (true
// colour), either row order; colour maps with 15-, 16-, 24- and 32-bit entries; the extension area into a
// lent TkelImageInfo. 1- and 4-bit files and other depth and type pairings give EC_BITDEPTH.
#pragma once

#include <string>

#include "formats/kelImageFile.h"

class TkelTargaImage : public TkelImageFile {
 public:
  static constexpr int kHeaderBytes = 18;
  static constexpr int kExtensionBytes = 495;
  static constexpr int kFooterBytes = 26;

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

  // The identification of the last file read or written (up to 255 bytes).
  const std::string& Identification() const { return Identification_; }

 private:
  // The header in file order.
  struct FileHeader {
    uint8_t IdLength = 0;
    uint8_t ColorMapType = 0;
    uint8_t ImageType = 0;
    uint16_t FirstEntry = 0;
    uint16_t MapLength = 0;
    uint8_t EntryBits = 0;
    uint16_t XOrigin = 0;
    uint16_t YOrigin = 0;
    uint16_t Width = 0;
    uint16_t Height = 0;
    uint8_t PixelDepth = 0;
    uint8_t Descriptor = 0;
  };

  TkelErrorCode ReadColorMap();
  void ReadPixels(bool TopFirst);
  void ReadFooter();
  void ReadExtension(int64_t Offset);
  void WritePixels(HBITMAP Source, const uint8_t* Bits, int64_t Stride, int PixelBytes);
  void WriteExtensionAndFooter();

  FileHeader File_;
  std::string Identification_;
};
