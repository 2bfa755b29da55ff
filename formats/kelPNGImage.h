// TkelPNGImage: Portable Network Graphics files.
//
// Writing: signature, IHDR, PLTE (palette images), pHYs and tEXt (with lent metadata), tIME, IDAT chunks of
// 8192 bytes holding one zlib stream of the filtered rows, IEND. 1- and 4-bit images keep their depth,
// everything else is written with 8 bits per sample: an exact ascending grey ramp as greyscale, other
// tables as a palette, 24-bit images as RGB and 32-bit images as RGB with alpha. Each row takes the filter
// whose output has the most runs of five equal bytes (ties to the lower type), and the rows are deflated
// at the level that Quality selects.
//
// Reading: greyscale and palette at depths 1, 2, 4 and 8 (2 becomes a 4-bit section), RGB, grey with alpha
// and RGB with alpha at depth 8, interlaced or not; alpha is composited over the bKGD colour (black
// without one). pHYs, tEXt and tIME fill the lent metadata. 16-bit files are refused with EC_BITDEPTH.
// Chunk rules: one IHDR, first; PLTE at most once, before IDAT, 1 to 256 whole entries (at most 2^depth
// in a palette image, which must have one); unknown critical chunks are refused (all EC_BADFORMAT); a
// critical chunk with a bad CRC gives EC_CRC, an ancillary one is passed over; PLTE in a grey image and
// a colour image's suggested palette change nothing.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "formats/kelImageFile.h"

// Raised inside the reader with "PNG, Bad code", "PNG, Bad CRC" or "PNG, Bad Filter"; ReadImage catches it.
class EPNGException : public Exception {
 public:
  using Exception::Exception;
};

class TkelPNGImage : public TkelImageFile {
 public:
  // The local date and time written as tIME.
  using TClock = std::function<std::tm()>;

  TkelPNGImage();
  ~TkelPNGImage() override;

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

  // Replaces the computer's clock for tIME (tests).
  void SetClock(TClock Clock) { Clock_ = std::move(Clock); }

  static uint8_t PaethPredictor(uint8_t Left, uint8_t Above, uint8_t UpperLeft);
  // Filters Row (Length bytes, FilterUnit bytes per pixel) against Previous (null for the first row) with
  // every type into Outputs[0..4] and returns the type to use: the one whose output has the most positions
  // x >= 4 with five equal bytes x-4..x; a later type must score strictly more. Up, Average and Paeth
  // exist only with a previous row.
  static int FilterRow(const uint8_t* Row, const uint8_t* Previous, size_t Length, int FilterUnit, uint8_t* Outputs[5]);

 private:
  // ---- writing ----
  void BeginChunk(const char* Type);
  void PutChunk(const void* Data, size_t Count);
  void WriteChunk();
  void WriteIHDR();
  void WritePLTE();
  void WritePHYs();
  void WriteTIME();
  void WriteTEXt();
  TkelErrorCode Deflate();

  // ---- reading ----
  TkelErrorCode ReadChunk();
  bool ReadIHDR();
  // Where a chunk may stand and what a palette may hold; EC_OK or the format error.
  TkelErrorCode CheckPlacement(bool PaletteSeen, bool ImageRead) const;
  TkelErrorCode CheckPalette() const;
  void ReadPLTE();
  void ReadBKGD();
  void ReadPHYs();
  void ReadTEXt();
  void ReadTIME();
  void Inflate();
  void ReadRows(class TkelInflater& Inflater);
  void ReadPass(class TkelInflater& Inflater, int Pass);

  TClock Clock_;
  // Header of the image being written or read.
  uint32_t Width_ = 0, Height_ = 0;
  uint8_t Depth_ = 0, ColorType_ = 0, InterlaceMethod_ = 0;
  size_t RowLength_ = 0;
  int FilterUnit_ = 1;
  // Background samples for compositing alpha.
  uint8_t BackRed_ = 0, BackGreen_ = 0, BackBlue_ = 0, BackGrey_ = 0;
  // Chunk read by ReadChunk: type in Scratch_ bytes 0..3, data after it.
  uint32_t ChunkLength_ = 0;
  char ChunkType_[5] = {};
  // An ancillary chunk whose CRC does not match: passed over, never applied.
  bool ChunkDamaged_ = false;
  // A chunk read ahead by the inflater's source and not yet handled, with its read result.
  bool ChunkPending_ = false;
  TkelErrorCode PendingError_ = EC_OK;
};
