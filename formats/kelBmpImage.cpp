/*
 * Reads and writes BMP files for TkelBmpImage, keeping the first error in Error_ and turning
 * stream exceptions into error codes. WriteImage checks the compression against depth and row
 * order, then either sends headers, colour table and pixels in one gathered write, or writes the
 * headers and table and hands the pixels to a run-length coder. After coding, WritePixels seeks
 * back to fill in the two size fields. ReadImage runs CheckSignature, ReadInfoHeader and
 * ReadColorTable in that order, checks that bfOffBits and the pixel bytes fit in the stream, and
 * only then creates the bitmap and reads the pixels.
 */
#include "kelBmpImage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "formats/kelBmpRLE.h"
#include "platform/byteorder.h"
#include "platform/hotpath.h"

namespace {

// The core header's size in bytes. Besides the info header it is the only header size
// CheckSignature accepts, and ReadInfoHeader reads it as OS/2.
constexpr uint32_t kCoreHeaderBytes = 12;
// bfSize follows the two-byte bfType, counted from StartOffset_.
constexpr int64_t kOffsetOfBfSize = 2;
// A 14-byte file header, then biSize, biWidth, biHeight, biPlanes, biBitCount and biCompression
// take 20 bytes before biSizeImage.
constexpr int64_t kOffsetOfBiSizeImage = 14 + 20;

// 15 counts as a depth here, and ReadImage sizes its rows as 16 bits per pixel.
bool ValidBitCount(int bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 15 || bits == 16 || bits == 24 || bits == 32;
}

// BI_BITFIELDS is read only when its masks describe what BI_RGB would: 5-5-5 or 8-8-8.
bool StandardMasks(int bits, const uint32_t masks[3]) {
  if (bits == 16) return masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F;
  if (bits == 32) return masks[0] == 0xFF0000 && masks[1] == 0x00FF00 && masks[2] == 0x0000FF;
  return false;
}

// The run-length coder of a compression (CP_RLE8, else RLE4), bound to Bitmap.
std::unique_ptr<TkelImageCompress> RunLengthCoder(uint8_t Compression, HBITMAP Bitmap) {
  std::unique_ptr<TkelImageCompress> coder;
  // Any compression other than CP_RLE8 gets the RLE4 coder, so callers pass only run-length
  // values.
  if (Compression == CP_RLE8) {
    coder = std::make_unique<TkelImageRLE8>();
  } else {
    coder = std::make_unique<TkelImageRLE4>();
  }
  coder->SetImage(Bitmap);
  return coder;
}

}  // namespace

// ---- writing ---------------------------------------------------------------------------------------------

KEL_SAVE_PATH TkelErrorCode TkelBmpImage::MakeFileHeaders(uint8_t* Bytes) {
  // Reset first so that an unknown compression is the only error this reports.
  Error_ = EC_OK;
  uint32_t compression = BI_RGB;
  switch (Compression_) {
    case CP_NONE: compression = BI_RGB; break;
    case CP_RLE4: compression = BI_RLE4; break;
    case CP_RLE8: compression = BI_RLE8; break;
    // The headers are still built, with BI_RGB, and the error goes back to the caller.
    default: Error_ = EC_BADCOMPRESSION; break;
  }
  BITMAPINFOHEADER info = Header_->bmiHeader;
  info.biSize = sizeof(BITMAPINFOHEADER);
  info.biPlanes = 1;
  info.biCompression = compression;
  FileHeader_ = BITMAPFILEHEADER{};
  FileHeader_.bfType = BFT_BITMAP;
  // Pixels start after both headers and four bytes per table entry, so a 256-entry table adds 1024
  // bytes.
  FileHeader_.bfOffBits = static_cast<uint32_t>(kFileHeaderBytes + kInfoHeaderBytes + 4 * NumColors_);
  if (compression == BI_RGB) {
    FileHeader_.bfSize = FileHeader_.bfOffBits + info.biSizeImage;
  } else {
    // WritePixels patches biSizeImage and bfSize in the stream after coding.
    info.biSizeImage = 0;  // both get their final values once the pixels are coded
  }
  // The in-memory header keeps the compression that was written.
  Header_->bmiHeader.biCompression = compression;
  StoreFileHeader(FileHeader_, Bytes);
  StoreInfoHeader(info, Bytes + kFileHeaderBytes);
  return Error_;
}

TkelErrorCode TkelBmpImage::WriteFileHeaders() {
  uint8_t bytes[kFileHeaderBytes + kInfoHeaderBytes];
  // The return value is ignored because Error_ carries the same code.
  MakeFileHeaders(bytes);  // written even for a compression BMP does not have, which stays the error
  try {
    WriteData(bytes, sizeof bytes);
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  return Error_;
}

// Headers, colour table and pixels in one call to the file, none of them copied through the window: a
// small picture's save is little more than its system calls.
KEL_SAVE_PATH void TkelBmpImage::WriteUncompressed() {
  // Sized for a full colour table, of which only 4 * NumColors_ bytes are sent.
  uint8_t head[kFileHeaderBytes + kInfoHeaderBytes + sizeof Header_->bmiColors];
  if (MakeFileHeaders(head) != EC_OK) return;
  const int64_t colours = 4 * int64_t{NumColors_};
  std::memcpy(head + kFileHeaderBytes + kInfoHeaderBytes, Header_->bmiColors, static_cast<size_t>(colours));
  // Row bytes times the absolute height, so top-down images count the same: 100 rows of 304 bytes
  // give 30400.
  const int64_t total = int64_t{LongWidth_} * std::abs(int64_t{Header_->bmiHeader.biHeight});
  try {
    BufferStream_.WriteGather(head, int64_t{kFileHeaderBytes + kInfoHeaderBytes} + colours, Bits_, total);
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
}

void TkelBmpImage::WritePixels() {
  const int64_t total = int64_t{LongWidth_} * std::abs(int64_t{Header_->bmiHeader.biHeight});
  try {
    const std::unique_ptr<TkelImageCompress> coder = RunLengthCoder(Compression_, DibHandle_);
    // Returns the number of coded bytes written and sets Error_ on failure.
    const int64_t coded = CompressToStream(*coder, total, 0);
    if (Error_ != EC_OK) return;
    // bfSize is 32-bit, so coded data that would push it past UINT32_MAX is refused.
    if (coded > UINT32_MAX - FileHeader_.bfOffBits) {
      Error_ = EC_COMPRESSERROR;
      return;
    }
    FileHeader_.bfSize = FileHeader_.bfOffBits + static_cast<uint32_t>(coded);
    Header_->bmiHeader.biSizeImage = static_cast<uint32_t>(coded);
    // Remembers the end so that the seek back returns here and Flush follows the pixels.
    const int64_t end = BufferStream_.Position();
    // BMP size fields are little-endian whatever the stream was last set to.
    BufferStream_.SetBigEndian(false);
    BufferStream_.Seek(StartOffset_ + kOffsetOfBfSize);
    BufferStream_.WriteLong(FileHeader_.bfSize);
    BufferStream_.Seek(StartOffset_ + kOffsetOfBiSizeImage);
    BufferStream_.WriteLong(static_cast<uint32_t>(coded));
    BufferStream_.Seek(end);
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
}

KEL_SAVE_PATH void TkelBmpImage::WriteImage(TStream* Stream) {
  if (!BeginWrite(Stream, false)) return;
  // Run-length coding exists for one depth each, and only for rows stored bottom-up; checked before
  // anything is written.
  if ((Compression_ == CP_RLE8 && BitCount_ != 8) || (Compression_ == CP_RLE4 && BitCount_ != 4)) {
    Error_ = EC_COMPRESSCOLOR;
    return;
  }
  // A depth mismatch reports EC_COMPRESSCOLOR, a top-down run-length image EC_BADCOMPRESSION.
  if ((Compression_ == CP_RLE8 || Compression_ == CP_RLE4) && Header_->bmiHeader.biHeight < 0) {
    Error_ = EC_BADCOMPRESSION;
    return;
  }
  if (Compression_ == CP_NONE) {
    WriteUncompressed();
  } else if (WriteFileHeaders() == EC_OK) {
    if (NumColors_ > 0) {
      try {
        WriteData(Header_->bmiColors, 4 * int64_t{NumColors_});
      } catch (const std::exception&) {
        Error_ = EC_WRITETOFILE;
      }
    }
    if (Error_ == EC_OK) WritePixels();
  }
  // Flushed on every path after BeginWrite, including errors.
  BufferStream_.Flush();
}

// ---- reading ---------------------------------------------------------------------------------------------

TkelErrorCode TkelBmpImage::CheckSignature(TStream* Stream) {
  // If the base reports the file not open, returns whatever Error_ that left.
  if (TkelImageFile::CheckSignature(Stream) == EC_FILENOTOPEN) return Error_;
  try {
    uint8_t bytes[kFileHeaderBytes];
    SeekFromStart(0);
    if (!ReadData(bytes, sizeof bytes)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    FileHeader_ = LoadFileHeader(bytes);
    // Any type other than BFT_BITMAP keeps the error the base check left.
    if (FileHeader_.bfType != BFT_BITMAP) return Error_;
    uint8_t size[4];
    if (!ReadData(size, sizeof size)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    HeaderSize_ = LoadLE32(size);
    // Only these two header sizes set EC_OK; any other size keeps the earlier error.
    if (HeaderSize_ == kInfoHeaderBytes || HeaderSize_ == kCoreHeaderBytes) Error_ = EC_OK;
  } catch (const EReadError&) {
    Error_ = EC_READFROMFILE;
  } catch (const std::exception&) {
    Error_ = EC_UNKNOWN;
  }
  return Error_;
}

TkelErrorCode TkelBmpImage::ReadInfoHeader() {
  Error_ = EC_OK;
  uint8_t raw[kInfoHeaderBytes] = {};
  SeekFromStart(kFileHeaderBytes);
  if (!ReadData(raw, 4)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  HeaderSize_ = LoadLE32(raw);
  BITMAPINFOHEADER h{};
  // Core header fields are 16-bit: width at 4, height at 6, bit count at 10, and planes at 8 are
  // not read.
  if (HeaderSize_ == kCoreHeaderBytes) {
    IsOS2_ = true;
    if (!ReadData(raw + 4, kCoreHeaderBytes - 4)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    h.biSize = kCoreHeaderBytes;
    h.biWidth = LoadLE16(raw + 4);
    h.biHeight = LoadLE16(raw + 6);
    h.biBitCount = LoadLE16(raw + 10);
    h.biCompression = BI_RGB;
  } else {
    IsOS2_ = false;
    if (!ReadData(raw + 4, kInfoHeaderBytes - 4)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    h = LoadInfoHeader(raw);
  }
  // Planes are forced to 1 whatever the file holds.
  h.biPlanes = 1;
  Header_->bmiHeader = h;
  // The depth is checked before the compression, so EC_BITDEPTH wins when both are bad.
  if (!ValidBitCount(h.biBitCount)) return Error_ = EC_BITDEPTH;

  // FileCompression_ keeps BI_BITFIELDS for ReadColorTable, while Compression_ maps it to
  // uncompressed reading.
  FileCompression_ = h.biCompression;
  switch (h.biCompression) {
    case BI_RGB: Compression_ = CP_NONE; break;
    case BI_RLE8: Compression_ = CP_RLE8; break;
    case BI_RLE4: Compression_ = CP_RLE4; break;
    case BI_BITFIELDS: Compression_ = CP_NONE; break;
    default: return Error_ = EC_BADCOMPRESSION;
  }
  const bool rle = h.biCompression == BI_RLE8 || h.biCompression == BI_RLE4;
  if ((h.biCompression == BI_RLE8 && h.biBitCount != 8) || (h.biCompression == BI_RLE4 && h.biBitCount != 4) ||
      (h.biCompression == BI_BITFIELDS && h.biBitCount != 16 && h.biBitCount != 32))
    return Error_ = EC_BADCOMPRESSION;
  // Run-length data is always stored bottom-up.
  if (rle && h.biHeight < 0) return Error_ = EC_BADFORMAT;
  // INT32_MIN is refused because its absolute value does not fit in 32 bits.
  if (h.biWidth <= 0 || h.biHeight == 0 || h.biHeight == INT32_MIN) return Error_ = EC_BADFORMAT;

  if (ImageInfo_) {
    ImageInfo_->SetResolutionUnit(RU_METER);
    ImageInfo_->SetXResolution(h.biXPelsPerMeter);
    ImageInfo_->SetYResolution(h.biYPelsPerMeter);
    ImageInfo_->SetXPosition(0);
    ImageInfo_->SetYPosition(0);
  }
  return Error_;
}

TkelErrorCode TkelBmpImage::ReadColorTable() {
  BITMAPINFOHEADER& h = Header_->bmiHeader;
  const int bits = h.biBitCount;
  // The table or masks follow whichever header was read, core or info.
  const int64_t tableStart = kFileHeaderBytes + HeaderSize_;
  std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
  if (FileCompression_ == BI_BITFIELDS) {
    uint8_t raw[12];
    SeekFromStart(tableStart);
    // Masks follow only an info header, so a core header with bitfields fails here.
    if (HeaderSize_ != kInfoHeaderBytes || !ReadData(raw, sizeof raw)) return Error_ = EC_BADCOMPRESSION;
    const uint32_t masks[3] = {LoadLE32(raw), LoadLE32(raw + 4), LoadLE32(raw + 8)};
    if (!StandardMasks(bits, masks)) return Error_ = EC_BADCOMPRESSION;
  }
  // Covers 15, 16, 24 and 32 bits; a validated bitfields image also ends here with no table.
  if (bits > 8) {
    // Deeper images carry no table we need; whatever biClrUsed claims is skipped with bfOffBits.
    h.biClrUsed = h.biClrImportant = 0;
    NumColors_ = 0;
    return Error_;
  }
  const uint32_t full = 1u << bits;
  const uint32_t entryBytes = IsOS2_ ? 3 : 4;
  // biClrUsed counts only when it is nonzero and below the full count; core files always get the
  // full table.
  uint32_t count = (!IsOS2_ && h.biClrUsed > 0 && h.biClrUsed < full) ? h.biClrUsed : full;
  // The table never reaches into the pixel data.
  count = static_cast<uint32_t>(std::min<int64_t>(count, (int64_t{FileHeader_.bfOffBits} - tableStart) / entryBytes));
  // The largest table: 256 entries of 4 bytes.
  uint8_t raw[256 * 4];
  SeekFromStart(tableStart);
  if (!ReadData(raw, int64_t{count} * entryBytes)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* e = raw + i * entryBytes;
    // The reserved byte is zeroed, and with core files its fourth byte is never read.
    Header_->bmiColors[i] = RGBQUAD{e[0], e[1], e[2], 0};
  }
  h.biClrUsed = h.biClrImportant = 0;
  // The full count is kept, and entries past count stay zero from the memset.
  NumColors_ = full;
  return Error_;
}

void TkelBmpImage::ReadPixels() {
  const int64_t rows = Header_->bmiHeader.biHeight;
  const int64_t rowBytes = LongWidth_;
  if (Compression_ == CP_NONE) {
    if (!TopDown_) {
      // Bottom-up rows are read in file order into the buffer in one call.
      if (!ReadData(Bits_, rowBytes * rows)) Error_ = EC_ENDOFFILE;
      return;
    }
    for (int64_t r = 0; r < rows; ++r) {
      if (!ReadData(ScanLine(r), rowBytes)) {
        Error_ = EC_ENDOFFILE;
        return;
      }
    }
    return;
  }
  // Run-length data takes everything from here to the stream's end, read into Scratch_ and decoded
  // in one call.
  const int64_t remaining = BufferStream_.Size() - BufferStream_.Position();
  Scratch_.SetSize(std::max<int64_t>(remaining, 0));
  if (remaining > 0 && !ReadData(Scratch_.Memory(), remaining)) {
    Error_ = EC_ENDOFFILE;
    return;
  }
  const std::unique_ptr<TkelImageCompress> coder = RunLengthCoder(Compression_, DibHandle_);
  int64_t size = Scratch_.Size(), processed = 0;
  // The decoder's result becomes the read's error code.
  Error_ = coder->Decompress(Scratch_.Memory(), size, processed);
  // The scratch memory is released once decoding is done.
  Scratch_.Clear();
}

void TkelBmpImage::ReadImage(TStream* Stream) {
  // Drops the previous bitmap and clears the core and top-down flags so an earlier read leaves
  // nothing behind.
  DeleteOwnedDib();
  IsOS2_ = false;
  TopDown_ = false;
  if (!BeginRead(Stream, false)) return;
  try {
    if (CheckSignature(Stream) != EC_OK) return;
    if (ReadInfoHeader() != EC_OK) return;
    const BITMAPINFOHEADER& h = Header_->bmiHeader;
    const int64_t available = BufferStream_.Size() - StartOffset_;
    const int64_t offBits = FileHeader_.bfOffBits;
    // Pixels must start after the headers and inside the stream past StartOffset_.
    if (offBits < int64_t{kFileHeaderBytes} + HeaderSize_ || offBits > available) {
      Error_ = EC_BADFORMAT;
      return;
    }
    if (ReadColorTable() != EC_OK) return;
    // Set before the pixels are read; ReadPixels chooses its path by it.
    TopDown_ = h.biHeight < 0;
    if (Compression_ == CP_NONE) {
      // Every row must be in the file before any memory is taken for them.
      const int64_t bits = h.biBitCount == 15 ? 16 : h.biBitCount;
      const uint64_t need = DibRowBytes(h.biWidth, bits) * static_cast<uint64_t>(std::abs(int64_t{h.biHeight}));
      if (need > static_cast<uint64_t>(available - offBits)) {
        Error_ = EC_ENDOFFILE;
        return;
      }
    }
    SeekFromStart(offBits);
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
    return;
  }
  // Runs outside the try, so it must report its own failure.
  if (!CreateDIB()) return;
  try {
    ReadPixels();
  } catch (const std::exception&) {
    Error_ = EC_ENDOFFILE;
  }
  // Leaves the caller's stream just after the bytes consumed.
  Stream->SetPosition(BufferStream_.Position());
}
