// TkelBmpImage: Windows and OS/2 bitmap files. Writes a 14-byte file header, a 40-byte info header, the
// colour table and the rows bottom-up, uncompressed at any depth or RLE4/RLE8 coded (4- and 8-bit images
// only). Reads 40-byte (Windows) and 12-byte (OS/2) headers, bit counts 1, 4, 8, 15, 16, 24 and 32,
// uncompressed, RLE4, RLE8 and BI_BITFIELDS with the standard masks; top-down files become bottom-up.
#pragma once

#include "formats/kelImageFile.h"

class TkelBmpImage : public TkelImageFile {
 public:
  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

  virtual TkelErrorCode ReadInfoHeader();
  virtual TkelErrorCode WriteFileHeaders();

  const BITMAPFILEHEADER& FileHeader() const { return FileHeader_; }
  bool IsOS2() const { return IsOS2_; }

 private:
  TkelErrorCode ReadColorTable();
  void ReadPixels();
  // The file and info headers as they stand in the file, into Bytes (kFileHeaderBytes + kInfoHeaderBytes).
  TkelErrorCode MakeFileHeaders(uint8_t* Bytes);
  void WriteUncompressed();
  void WritePixels();

  BITMAPFILEHEADER FileHeader_{};
  bool IsOS2_ = false;
  uint32_t HeaderSize_ = 0;     // of the file read: 40 or 12
  bool TopDown_ = false;        // the file read stores its top row first
  uint32_t FileCompression_ = BI_RGB;
};
