// Run-length coders of four published formats: PackBits (TIFF compression 32773), Targa, SGI and PCX.
// The file classes write headers, tables and palettes; these only code pixel rows.
//
// Decoders never read outside the coded bytes nor write outside the pixel memory. Where a decoder reports
// Processed, it counts pixel-memory bytes in walking order (a whole row counts Stride bytes), so the
// calls of one image add up to ImageSize whichever way the rows are walked.
#pragma once

#include <vector>

#include "formats/kelImageCompress.h"

// PackBits. Rows of RowBytes bytes, top row first (BottomUp). 24- and 32-bit rows are coded red first
// from a copy; the bitmap is never changed. Compress codes as many whole rows as requested (a strip).
// Decompress continues across calls (one strip each); coded bytes flow from row to row, the end of the
// coded bytes is the normal end of a call, and data beyond the image's last row is an error
// (EC_DECOMPRESSERROR, after everything that fits was placed).
class TkelImagePackBits : public TkelImageRLE {
 public:
  TkelImagePackBits();
  void SetImage(HBITMAP Bitmap) override;
  void SetBottomUp(bool Value) override;
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;
  int64_t RowBytes() const { return RowBytes_; }

 private:
  int64_t RowBytes_ = 0;
  int64_t RowsDone_ = 0;
  std::vector<uint8_t> RowCopy_;
};

// Targa run-length packets over whole pixels (1, 2, 3 or 4 bytes, blue-green-red as the DIB stores them).
// The Targa writer chooses the row order with SetBottomUp (True, the default: top row first).
// Decompress decodes every complete packet: on return Size holds the bytes it did not consume (a packet
// cut by the end of the data stays for the next call). Pixels beyond the image's last row are dropped.
// A call that can decode nothing while the image is unfinished returns EC_ENDOFDATA.
class TkelImageTargaRLE : public TkelImageRLE {
 public:
  TkelImageTargaRLE();
  void SetImage(HBITMAP Bitmap) override;
  void SetBottomUp(bool Value) override;
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;
  int64_t RowBytes() const { return RowBytes_; }

 private:
  int64_t RowBytes_ = 0;
  int64_t RowsDone_ = 0;
};

// SGI run-length rows: one channel row per call, all rows of a channel bottom first, channels red, green,
// blue, then the fourth byte. Every coded row ends with a zero count byte; the decoder stops at a zero
// count or after Width pixels, whichever comes first. Processed is Width per call.
class TkelImageSGIRLE : public TkelImageRLE {
 public:
  TkelImageSGIRLE();
  void SetImage(HBITMAP Bitmap) override;
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;
  // Index into the channel order of the row the next call codes or decodes.
  int Channel() const { return Channel_; }
  int PixelBytes() const { return PixelBytes_; }
  int Channels() const { return PixelBytes_ == 1 ? 1 : PixelBytes_; }

 private:
  // Moves to the next channel when the last row of one is done; false when every channel is done.
  bool NextChannelRow();
  int ChannelByte() const;

  int Channel_ = 0;
  int PixelBytes_ = 1;
  std::vector<uint8_t> ChannelRow_;
};

// PCX run-length bytes with bit planes: 1- and 8-bit rows are one line each, 4-bit rows four lines of
// one bit per pixel (planes 0 to 3), 24-bit rows three lines (red, green, blue). Lines are BytesPerLine
// long (SetBytesPerLine; else the width, rounded up to even for 8 bits); line bytes beyond the row's
// pixels are coded as 0 and decoded into nothing. Top row first (BottomUp).
// Decompress continues across calls; on return Size holds the bytes not consumed.
class TkelImagePCXRLE : public TkelImageCompress {
 public:
  TkelImagePCXRLE();
  void SetImage(HBITMAP Bitmap) override;
  void SetBottomUp(bool Value) override;
  void SetBytesPerLine(int64_t Value);
  int64_t BytesPerLine() const { return BytesPerLine_; }
  int Plane() const { return Plane_; }
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;

 private:
  int FirstPlane() const { return BitsPerPixel() == 24 ? 2 : 0; }
  // Moves to the next plane line; true when that completed the row.
  bool NextPlane();
  void BuildLine(const uint8_t* RowData);
  void CodeLine();
  void StoreByte(uint8_t Value);
  int64_t Progress() const;
  bool RowInImage() const { return Row_ >= 0 && Row_ < Height_; }

  int64_t BytesPerLine_ = 0;
  bool BytesPerLineSet_ = false;
  int Plane_ = 0;
  int64_t LineByte_ = 0;
  int64_t RowsDone_ = 0;
  std::vector<uint8_t> Line_;
};
