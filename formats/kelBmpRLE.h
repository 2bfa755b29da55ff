// The run-length encodings of the BMP format: RLE8 for 8-bit and RLE4 for 4-bit sections (bottom row
// first, every row closed by an end of line, the last by the end of bitmap).
//
// Compress codes the whole image in one call. Decompress decodes one coded stream: pixels are placed one
// by one (nibble by nibble for RLE4), anything that falls outside its row or the image is dropped, and
// decoding stops where the coded bytes end. It returns EC_OK when the stream ends with its end of bitmap
// or covers every row, EC_ENDOFDATA when the coded bytes end before that.
#pragma once

#include "formats/kelImageCompress.h"

class TkelImageBmpRLE : public TkelImageRLE {
 public:
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;

 protected:
  explicit TkelImageBmpRLE(int PixelBits) : PixelBits_(PixelBits) {}
  void PutPixel(int64_t Column, uint8_t Value);
  // The coded stream so far is complete: its end of bitmap came, or every row has been passed.
  bool Complete() const { return Ended_ || Row_ >= Height_; }
  // Both depths' Compress: each row's plan over its first RowBytes bytes goes to Emit(start, length, run,
  // rowEnd) in pieces of at most MaxPiece bytes, then an end of line, or the end of bitmap after the last.
  template <class EmitFn>
  TkelErrorCode CompressRows(const uint8_t*& Data, int64_t& Count, int64_t& Processed, int64_t RowBytes,
                             int64_t MaxPiece, EmitFn&& Emit);

  const int PixelBits_;
  bool Ended_ = false;
};

class TkelImageRLE8 : public TkelImageBmpRLE {
 public:
  TkelImageRLE8() : TkelImageBmpRLE(8) { SetThresholds(4, 5, 3); }
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
};

class TkelImageRLE4 : public TkelImageBmpRLE {
 public:
  TkelImageRLE4() : TkelImageBmpRLE(4) { SetThresholds(4, 5, 1); }
  void SetImage(HBITMAP Bitmap) override;
  // Rows of odd width end with their last pixel as an encoded run of one: absolute runs keep even counts.
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
};
