/*
 * Writes and reads SGI image files with one byte per channel: 8-bit grey, 24-bit RGB and 32-bit
 * RGBA images, stored verbatim or run-length coded. Both directions store all rows of one channel
 * before the next, in kChannelByte order, bottom row first. Writing makes a bottom-up copy when
 * needed, writes the header and then the pixels. For run-length data it writes placeholder offset
 * and length tables, codes each channel row with TkelImageSGIRLE, then seeks back to fill the
 * tables. Reading checks the header, fills Header_ and checks the file length before CreateDIB,
 * then reads the verbatim planes or feeds each table entry's coded row to the coder.
 */
#include "kelSGIImage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "formats/kelRLECoders.h"
#include "formats/kelSectionCopy.h"
#include "platform/byteorder.h"

namespace {

// Width, height and channel count go into 16-bit header fields, so 65535 is the largest allowed.
constexpr int64_t kMaxField16 = 0xFFFF;
// Channel c of the file is byte kChannelByte[c] of a pixel: red, green, blue, then the fourth byte.
constexpr int kChannelByte[4] = {2, 1, 0, 3};

// Header field offsets.
constexpr int kStorage = 2, kBytesPerChannel = 3, kDimension = 4, kXSize = 6, kYSize = 8, kZSize = 10;
constexpr int kMinimum = 12, kMaximum = 16, kColorMapId = 104;

// The longest run-length row that means anything: one count byte per pixel, and the closing zero.
int64_t MaxCodedRow(int64_t width) { return 2 * width + 2; }

}  // namespace

// ---- writing ---------------------------------------------------------------------------------------------

void TkelSGIImage::WritePixels(HBITMAP Source, const uint8_t* Bits, int64_t Stride, int Channels) {
  const int64_t width = DibSection_.dsBm.bmWidth;
  const int64_t height = DibSection_.dsBm.bmHeight;
  // Single-channel rows are written as they are. Otherwise each pass takes one channel's byte from
  // every pixel; pass 0 of a 24-bit image takes byte 2, the red.
  if (Compression_ != CP_SGIRLE) {
    std::vector<uint8_t> line(static_cast<size_t>(width));
    for (int c = 0; c < Channels; ++c) {
      for (int64_t y = 0; y < height; ++y) {
        const uint8_t* row = Bits + y * Stride;
        if (Channels == 1) {
          WriteData(row, width);
          continue;
        }
        for (int64_t x = 0; x < width; ++x) line[static_cast<size_t>(x)] = row[x * Channels + kChannelByte[c]];
        WriteData(line.data(), width);
      }
    }
    return;
  }
  // Offset and length tables first as placeholders, filled in once every row is coded.
  const int64_t rows = height * Channels;
  // Each table has one 4-byte big-endian entry per channel row. 3 channels of height 50 give 150
  // entries, 600 bytes per table.
  std::vector<uint8_t> starts(static_cast<size_t>(4 * rows)), lengths(static_cast<size_t>(4 * rows));
  WriteData(starts.data(), 4 * rows);
  WriteData(lengths.data(), 4 * rows);
  TkelImageSGIRLE coder;
  coder.SetImage(Source);
  // Entry i belongs to the i-th Compress call, since the coder walks all rows of one channel
  // before the next, in the same order ReadRunLength reads them.
  for (int64_t i = 0; i < rows && Error_ == EC_OK; ++i) {
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = width;
    const TkelErrorCode e = coder.Compress(data, count, processed);
    if (e != EC_OK) {
      Error_ = e;
      break;
    }
    // Offsets are taken relative to StartOffset_, the same base ReadRunLength measures available
    // bytes from.
    StoreBE32(starts.data() + 4 * i, static_cast<uint32_t>(BufferStream_.Position() - StartOffset_));
    StoreBE32(lengths.data() + 4 * i, static_cast<uint32_t>(count));
    WriteData(data, count);
  }
  const int64_t end = BufferStream_.Position();
  // Rewrites the tables in place after the header, even after a coding error, then returns to the
  // end so the stream is left after the last coded row.
  BufferStream_.Seek(StartOffset_ + kHeaderBytes);
  WriteData(starts.data(), 4 * rows);
  WriteData(lengths.data(), 4 * rows);
  BufferStream_.Seek(end);
}

void TkelSGIImage::WriteImage(TStream* Stream) {
  if (!BeginWrite(Stream, true)) return;
  const TkelColorInterpretation interpretation = ColorInterpretation();
  const bool grey = interpretation == CI_WHITEISZERO || interpretation == CI_BLACKISZERO;
  // Only 8-bit grey, 24-bit RGB and 32-bit RGBA are written; any other combination gets
  // EC_COLORFORMAT.
  if (!((grey && BitCount_ == 8) || (interpretation == CI_RGB && BitCount_ == 24) ||
        (interpretation == CI_RGBA && BitCount_ == 32))) {
    Error_ = EC_COLORFORMAT;
    return;
  }
  const int64_t width = DibSection_.dsBm.bmWidth;
  const int64_t height = DibSection_.dsBm.bmHeight;
  if (width > kMaxField16 || height > kMaxField16) {
    Error_ = EC_DIMENSIONS;
    return;
  }
  const int channels = BitCount_ / 8;
  // Rows bottom first, and grey images as the levels their colour table shows.
  TkelSectionCopy copy;
  bool made = true, copied = false;
  if (channels == 1) {
    const auto levels = GreyLevels(Header_->bmiColors, 256);
    // A copy is made when the colour table does not map index i to level i, as in a white-is-zero
    // image, or when the rows are stored top-down. Otherwise the bitmap is written directly.
    if (!IsIdentity(levels, 256) || IsTopDown(DibHandle_)) {
      made = copy.Expand(DibHandle_, levels, Header_->bmiColors, 256);
      copied = true;
    }
  } else if (IsTopDown(DibHandle_)) {
    made = copy.Flip(DibHandle_);
    copied = true;
  }
  if (!made) {
    Error_ = EC_MEMORY;
    return;
  }
  uint8_t header[kHeaderBytes] = {};
  StoreBE16(header, kMagic);
  // Storage 1 marks run-length data. Dimension 3 is written for grey images too, with one channel,
  // and the other header bytes stay zero, including the colour-map id.
  header[kStorage] = Compression_ == CP_SGIRLE ? 1 : 0;
  header[kBytesPerChannel] = 1;
  StoreBE16(header + kDimension, 3);
  StoreBE16(header + kXSize, static_cast<uint16_t>(width));
  StoreBE16(header + kYSize, static_cast<uint16_t>(height));
  StoreBE16(header + kZSize, static_cast<uint16_t>(channels));
  StoreBE32(header + kMinimum, 0);
  StoreBE32(header + kMaximum, 255);
  try {
    WriteData(header, sizeof header);
    WritePixels(copied ? copy.Handle() : DibHandle_, copied ? copy.Bits() : Bits_, copied ? copy.Stride() : LongWidth_,
                channels);
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  // The buffer is flushed even after an error.
  BufferStream_.Flush();
}

// ---- reading ---------------------------------------------------------------------------------------------

TkelErrorCode TkelSGIImage::CheckSignature(TStream* Stream) {
  uint8_t magic[2];
  // Error_ changes only when the signature matches.
  if (ReadSignature(Stream, magic, sizeof magic) && LoadBE16(magic) == kMagic) Error_ = EC_OK;
  return Error_;
}

void TkelSGIImage::ReadRunLength(int Channels) {
  const int64_t width = Header_->bmiHeader.biWidth;
  const int64_t rows = int64_t{Header_->bmiHeader.biHeight} * Channels;
  std::vector<uint8_t> starts(static_cast<size_t>(4 * rows)), lengths(static_cast<size_t>(4 * rows));
  SeekFromStart(kHeaderBytes);
  if (!ReadData(starts.data(), 4 * rows) || !ReadData(lengths.data(), 4 * rows)) {
    Error_ = EC_ENDOFFILE;
    return;
  }
  // Counts the bytes from StartOffset_ to the end of the stream; each coded row is checked against
  // this before any seek.
  const int64_t available = BufferStream_.Size() - StartOffset_;
  std::vector<uint8_t> coded(static_cast<size_t>(MaxCodedRow(width)));
  TkelImageSGIRLE coder;
  coder.SetImage(DibHandle_);
  for (int64_t i = 0; i < rows; ++i) {
    const int64_t start = LoadBE32(starts.data() + 4 * i);
    // Bytes past the longest meaningful row are never needed.
    const int64_t length = std::min<int64_t>(LoadBE32(lengths.data() + 4 * i), MaxCodedRow(width));
    // A start of 1000 and length 50 with only 1040 bytes available fails with EC_ENDOFFILE.
    if (start + length > available) {
      Error_ = EC_ENDOFFILE;
      return;
    }
    SeekFromStart(start);
    if (!ReadData(coded.data(), length)) {
      Error_ = EC_ENDOFFILE;
      return;
    }
    int64_t size = length, processed = 0;
    // Each call decodes the coder's next channel row, so table order and coder order must agree;
    // any coder error ends the read.
    const TkelErrorCode e = coder.Decompress(coded.data(), size, processed);
    if (e != EC_OK) {
      Error_ = e;
      return;
    }
  }
}

void TkelSGIImage::ReadVerbatim(int Channels) {
  const int64_t width = Header_->bmiHeader.biWidth;
  const int64_t height = Header_->bmiHeader.biHeight;
  std::vector<uint8_t> line(static_cast<size_t>(width));
  SeekFromStart(kHeaderBytes);
  for (int c = 0; c < Channels; ++c) {
    for (int64_t y = 0; y < height; ++y) {
      uint8_t* row = Bits_ + y * int64_t{LongWidth_};  // stored rows: the bottom row first, as in the file
      // One-channel rows are read straight into pixel memory. Otherwise each line is read into
      // line and spread into byte kChannelByte[c] of each pixel.
      if (!ReadData(Channels == 1 ? row : line.data(), width)) {
        Error_ = EC_ENDOFFILE;
        return;
      }
      if (Channels > 1)
        for (int64_t x = 0; x < width; ++x) row[x * Channels + kChannelByte[c]] = line[static_cast<size_t>(x)];
    }
  }
}

void TkelSGIImage::ReadImage(TStream* Stream) {
  DeleteOwnedDib();
  if (!BeginRead(Stream, true)) return;
  int channels = 0;
  try {
    if (CheckSignature(Stream) != EC_OK) return;
    uint8_t h[kHeaderBytes];
    SeekFromStart(0);
    if (!ReadData(h, sizeof h)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    const int bytesPerChannel = h[kBytesPerChannel];
    const int dimension = LoadBE16(h + kDimension);
    const int z = LoadBE16(h + kZSize);
    // Samples wider than one byte are refused with EC_BITDEPTH before the layout is checked.
    if (bytesPerChannel > 1) {
      Error_ = EC_BITDEPTH;
      return;
    }
    // A two-dimensional file has one channel; dithered, screen and colour-map files are no pictures here.
    channels = dimension == 2 && z <= 1 ? 1 : dimension == 3 ? z : 0;
    // Accepted layouts are dimension 2 with Z of 0 or 1, or dimension 3 with 1, 3 or 4 channels.
    // Dimension 3 with Z of 2 gets EC_FORMATNOTSUPPORTED.
    if (bytesPerChannel == 0 || dimension < 2 || dimension > 3 || LoadBE32(h + kColorMapId) != 0 ||
        (channels != 1 && channels != 3 && channels != 4)) {
      Error_ = EC_FORMATNOTSUPPORTED;
      return;
    }
    Compression_ = h[kStorage] != 0 ? CP_SGIRLE : CP_NONE;
    BITMAPINFOHEADER& bi = Header_->bmiHeader;
    bi = BITMAPINFOHEADER{};
    bi.biWidth = LoadBE16(h + kXSize);
    bi.biHeight = LoadBE16(h + kYSize);
    bi.biPlanes = 1;
    bi.biBitCount = static_cast<uint16_t>(8 * channels);
    std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
    BitCount_ = 8 * channels;
    NumColors_ = DibColorCount(BitCount_);
    // One-channel images get a black-is-zero grey colour table.
    FillGreyPalette(CI_BLACKISZERO);
    // The pixels (uncompressed) or the two tables (run-length) must be in the file before memory is
    // taken for them.
    const int64_t remaining = BufferStream_.Size() - StartOffset_ - kHeaderBytes;
    const int64_t samples = int64_t{bi.biWidth} * bi.biHeight * channels;
    // A 100 by 50 RGB image needs 15000 pixel bytes when verbatim, but only 8 * 50 * 3 = 1200
    // table bytes when run-length coded.
    const int64_t needed = Compression_ == CP_SGIRLE ? int64_t{8} * bi.biHeight * channels : samples;
    if (needed > remaining) {
      Error_ = EC_ENDOFFILE;
      return;
    }
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
    return;
  }
  if (!CreateDIB()) return;
  if (Compression_ == CP_SGIRLE) {
    try {
      ReadRunLength(channels);
    } catch (const std::exception&) {
      Error_ = EC_UNKNOWN;
    }
  } else {
    try {
      ReadVerbatim(channels);
    } catch (const std::exception&) {
      Error_ = EC_ENDOFFILE;
    }
  }
  // Leaves the caller's stream where the buffered reading ended.
  Stream->SetPosition(BufferStream_.Position());
}
