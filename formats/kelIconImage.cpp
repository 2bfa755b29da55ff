/*
 * Reads the first image of an icon file into a DIB. CheckSignature checks the six-byte directory,
 * ReadBitmapHeader parses the first sixteen-byte entry and the bitmap header it points to, and
 * ReadImage creates the section and copies the pixel rows. ReadBitmapHeader must run first: it
 * leaves the buffered stream at the pixels and rewrites the header as a plain uncompressed bitmap
 * of half the stored height. Read exceptions from either step become EC_READFROMFILE or
 * EC_ENDOFFILE in ReadImage.
 */
#include "kelIconImage.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/byteorder.h"

namespace {

constexpr uint16_t kIconType = 1;
constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr int64_t kMaskBytes = 12;  // three bit-field masks after a 40-byte header

bool ValidBitCount(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Bit fields are read only where they describe what uncompressed pixels hold: 5-5-5 or 8-8-8.
bool StandardMasks(int bits, const uint8_t* raw) {
  const uint32_t r = LoadLE32(raw), g = LoadLE32(raw + 4), b = LoadLE32(raw + 8);
  if (bits == 16) return r == 0x7C00 && g == 0x03E0 && b == 0x001F;
  if (bits == 32) return r == 0xFF0000 && g == 0x00FF00 && b == 0x0000FF;
  return false;
}

}  // namespace

void TkelICONImage::WriteImage(TStream*) {
  // Icons are read only: nothing is written and the save reports it.
  Error_ = EC_FORMATNOTSUPPORTED;
}

TkelErrorCode TkelICONImage::CheckSignature(TStream* Stream) {
  uint8_t raw[kDirectoryBytes];
  if (!ReadSignature(Stream, raw, sizeof raw)) return Error_;
  Count_ = LoadLE16(raw + 4);
  // Accepts a zero reserved word, type 1 and a nonzero image count; otherwise Error_ keeps the
  // value ReadSignature left.
  if (LoadLE16(raw) == 0 && LoadLE16(raw + 2) == kIconType && Count_ != 0) Error_ = EC_OK;
  return Error_;
}

TkelErrorCode TkelICONImage::ReadBitmapHeader(int64_t& PixelBytes) {
  uint8_t raw[kEntryBytes];
  SeekFromStart(kDirectoryBytes);
  if (!ReadData(raw, sizeof raw)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  DirEntry e;
  e.Width = raw[0];
  e.Height = raw[1];
  e.ColorCount = raw[2];
  e.Reserved = raw[3];
  e.Planes = LoadLE16(raw + 4);
  e.BitCount = LoadLE16(raw + 6);
  e.BytesInRes = LoadLE32(raw + 8);
  e.ImageOffset = LoadLE32(raw + 12);
  Entries_.assign(1, e);

  // Bytes after StartOffset_, against which the entry's image offset is measured.
  const int64_t available = BufferStream_.Size() - StartOffset_;
  const int64_t offset = e.ImageOffset;
  uint8_t info[kInfoHeaderBytes];
  // Only the signature bytes are checked to fit here; later short reads throw EReadError, which
  // ReadImage catches.
  if (offset + int64_t{sizeof kPngSignature} > available) return Error_ = EC_READFROMFILE;
  SeekFromStart(offset);
  if (!ReadData(info, sizeof kPngSignature)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  // A PNG-compressed entry is detected by its signature and rejected before any header parsing.
  if (std::memcmp(info, kPngSignature, sizeof kPngSignature) == 0) return Error_ = EC_FORMATNOTSUPPORTED;
  if (!ReadData(info + sizeof kPngSignature, kInfoHeaderBytes - sizeof kPngSignature))
    throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  BITMAPINFOHEADER h = LoadInfoHeader(info);
  const int bits = h.biBitCount;
  // The height must be at least 2 because it is halved below; example 64 gives a 32-row image.
  if (h.biSize < kInfoHeaderBytes || h.biPlanes != 1 || h.biWidth <= 0 || h.biHeight < 2) return Error_ = EC_BADFORMAT;
  if (!ValidBitCount(bits)) return Error_ = EC_BITDEPTH;
  int64_t tableStart = offset + h.biSize;
  if (h.biCompression == BI_BITFIELDS) {
    uint8_t masks[kMaskBytes];
    // With a 40-byte header the three masks follow it, so the colour table starts 12 bytes later;
    // a longer header holds them within itself and the table start stays at offset plus biSize.
    if (h.biSize == kInfoHeaderBytes) {
      SeekFromStart(tableStart);
      if (!ReadData(masks, sizeof masks)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
      tableStart += kMaskBytes;
    } else {
      SeekFromStart(offset + kInfoHeaderBytes);  // a longer header holds the masks right after its first 40 bytes
      if (!ReadData(masks, sizeof masks)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    }
    if (!StandardMasks(bits, masks)) return Error_ = EC_FORMATNOTSUPPORTED;
  } else if (h.biCompression != BI_RGB) {
    return Error_ = EC_FORMATNOTSUPPORTED;
  }

  // The colour table: the entries the header names, never more than the depth holds; deeper images may
  // carry an optional table, which is passed over.
  std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
  int64_t pixelStart = tableStart;
  if (bits <= 8) {
    const uint32_t full = 1u << bits;
    // Example: 8 bits with biClrUsed 16 reads 16 entries; biClrUsed 0 or 256 or more reads all
    // 256. The reserved byte of each entry is stored as 0.
    const uint32_t count = h.biClrUsed > 0 && h.biClrUsed < full ? h.biClrUsed : full;
    uint8_t table[256 * 4];
    SeekFromStart(tableStart);
    if (!ReadData(table, int64_t{count} * 4)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    for (uint32_t i = 0; i < count; ++i) Header_->bmiColors[i] = RGBQUAD{table[4 * i], table[4 * i + 1], table[4 * i + 2], 0};
    pixelStart += int64_t{count} * 4;
  } else {
    // The optional table is skipped without reading, so its end is checked against the data here.
    pixelStart += int64_t{h.biClrUsed} * 4;
    if (pixelStart > available) return Error_ = EC_READFROMFILE;
  }

  const int64_t width = h.biWidth;
  const int64_t height = h.biHeight / 2;  // the stored height covers the image and its mask
  // PixelBytes is set before the dimension checks; callers use it only when EC_OK is returned.
  PixelBytes = static_cast<int64_t>(DibRowBytes(width, bits)) * height;
  if (width > kMaxDibDimension || height > kMaxDibDimension) return Error_ = EC_MEMORY;
  if (pixelStart + PixelBytes > available) return Error_ = EC_ENDOFFILE;
  // The header becomes a plain 40-byte BI_RGB header of the image alone, so the standard bit-field
  // layouts are handled as uncompressed pixels.
  h.biSize = kInfoHeaderBytes;
  h.biHeight = static_cast<int32_t>(height);
  h.biCompression = BI_RGB;
  h.biSizeImage = 0;
  h.biClrUsed = h.biClrImportant = 0;
  Header_->bmiHeader = h;
  SeekFromStart(pixelStart);
  Error_ = EC_OK;
  return Error_;
}

void TkelICONImage::ReadImage(TStream* Stream) {
  // The previous image and entries are dropped first, so a failed read leaves neither behind.
  DeleteOwnedDib();
  Entries_.clear();
  if (!BeginRead(Stream, false)) return;
  int64_t pixelBytes = 0;
  try {
    if (CheckSignature(Stream) != EC_OK) return;
    if (ReadBitmapHeader(pixelBytes) != EC_OK) return;
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
    return;
  }
  if (!CreateDIB()) return;
  try {
    // Only the image rows are read; the mask after them is left in the stream.
    if (!ReadData(Bits_, pixelBytes)) Error_ = EC_ENDOFFILE;
  } catch (const std::exception&) {
    Error_ = EC_ENDOFFILE;
  }
  // Moves the caller's stream to where the buffered read stopped, on success or read failure.
  Stream->SetPosition(BufferStream_.Position());
}
