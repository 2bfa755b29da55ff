/*
 * Reads and writes PCX images between a stream and the DIB section the base class manages.
 * WriteImage picks a plane layout from the bit count and fills the 128-byte FileHeader_. It then
 * passes the section a row at a time to the PCX run-length coder and, for one-plane files, appends
 * the 769-byte trailing palette. ReadImage turns the header into Header_ and picks a grey, header
 * or trailing palette. It checks that the remaining bytes can hold every line, creates the
 * section, then calls ReadPixels and ReadPalette in that order, because the trailing palette is
 * looked for where the pixel decoder stops.
 */
#include "kelPCXImage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <exception>

#include "formats/kelRLECoders.h"
#include "formats/kelSectionCopy.h"
#include "platform/byteorder.h"

namespace {

// The first three header bytes as WriteImage stores them; ReadImage expects a trailing palette
// only when the version byte equals kVersion.
constexpr uint8_t kManufacturer = 10;
constexpr uint8_t kVersion = 5;
constexpr uint8_t kRunLength = 1;
// First byte of the 769-byte trailing palette; ReadPalette takes a block only when it starts with
// this value.
constexpr uint8_t kPaletteMarker = 12;
// The header holds the maxima, that is the size less one, so 65536 - 1 = 0xFFFF is the largest
// side that fits.
constexpr int64_t kMaxSide = 65536;  // Xmax and Ymax are 16-bit
// Two coded bytes give at most 63 line bytes.
constexpr int64_t kMaxRun = 63;

// Header field offsets.
constexpr int kBitsPerPlane = 3, kXMin = 4, kYMin = 6, kXMax = 8, kYMax = 10, kHDpi = 12, kVDpi = 14;
// The planes field and those after it follow the 48 bytes of the 16-entry header palette, which
// fills offsets 16 to 63.
constexpr int kHeaderPalette = 16, kPlanes = 65, kBytesPerLine = 66, kPaletteInfo = 68;

// Values of the palette-info field; ReadImage treats 0 or anything above kPaletteGrey as asking
// for a grey ramp.
enum : uint16_t { kPaletteColour = 1, kPaletteGrey = 2 };

bool KnownVersion(uint8_t v) { return v == 0 || v == 2 || v == 3 || v == 4 || v == 5; }

}  // namespace

// ---- writing ---------------------------------------------------------------------------------------------

void TkelPCXImage::WriteImage(TStream* Stream) {
  if (!BeginWrite(Stream, false)) return;
  // Unsupported depths are refused before a byte reaches the stream.
  if (BitCount_ != 1 && BitCount_ != 4 && BitCount_ != 8 && BitCount_ != 24) {
    Error_ = EC_COMPRESSCOLOR;
    return;
  }
  const int64_t width = DibSection_.dsBm.bmWidth;
  const int64_t height = DibSection_.dsBm.bmHeight;
  if (width > kMaxSide || height > kMaxSide) {
    Error_ = EC_DIMENSIONS;
    return;
  }
  TkelSectionCopy copy;
  HBITMAP source = DibHandle_;
  RGBQUAD table[256];
  // Working copy of the colour table, so the 1-bit cases below can swap or clear entries without
  // touching Header_.
  std::memcpy(table, Header_->bmiColors, sizeof table);
  int bits = BitCount_;
  // Most readers show a one-plane 1-bit file as black for 0 and white for 1, whatever its palette. Black
  // and white go out in that order (the bits inverted where the table is white first); any other pair of
  // colours goes out as 8 bits with a palette, which every reader applies.
  bool expanded = false;
  if (bits == 1) {
    auto is = [](const RGBQUAD& c, uint8_t v) { return c.rgbRed == v && c.rgbGreen == v && c.rgbBlue == v; };
    const bool blackWhite = is(table[0], 0) && is(table[1], 255);
    const bool whiteBlack = is(table[0], 255) && is(table[1], 0);
    if (whiteBlack) {
      if (!copy.Flip(DibHandle_)) {
        Error_ = EC_MEMORY;
        return;
      }
      const int64_t used = (width + 7) / 8;
      // Mask of the valid bits in the last byte of a row. Width 10 gives used = 2 and 0xFF << 6
      // cut to 8 bits = 0xC0, so only two bits of byte 1 survive the inversion.
      const auto tail = static_cast<uint8_t>(width % 8 ? 0xFF << (8 - width % 8) : 0xFF);
      for (int64_t y = 0; y < height; ++y) {
        uint8_t* row = copy.Bits() + y * copy.Stride();
        for (int64_t i = 0; i < used; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        row[used - 1] &= tail;  // bits past the width stay clear
      }
      // After the inversion index 0 is black, so swapping the two entries keeps every pixel's
      // colour.
      std::swap(table[0], table[1]);
      source = copy.Handle();
    } else if (!blackWhite) {
      // identity maps index 1 to 1 and every other index to 0; Expand receives it with the
      // two-entry table, and the copy it builds is written at 8 bits.
      std::array<uint8_t, 256> identity{};
      identity[1] = 1;
      if (!copy.Expand(DibHandle_, identity, table, 2)) {
        Error_ = EC_MEMORY;
        return;
      }
      // Entries past the two in use are zeroed, so the trailing palette holds only the image's
      // pair of colours.
      std::memset(table + 2, 0, sizeof(RGBQUAD) * 254);
      bits = 8;
      expanded = true;
      source = copy.Handle();
    }
  }
  // A top-down section is coded where it is, its rows taken from the start of its memory.
  const bool topDown = source == DibHandle_ && IsTopDown(DibHandle_);

  // Expanded images never count as grey, so they always get colour palette info.
  const bool blackIsZero = bits <= 8 && !expanded && ColorInterpretation() == CI_BLACKISZERO;
  const uint8_t planes = bits == 4 ? 4 : bits == 24 ? 3 : 1;
  // One bit per pixel per plane at 1 and 4 bits, one byte per pixel per plane otherwise: width 10
  // at 4 bits gives 2 bytes in each of four planes.
  int64_t bytesPerLine = bits <= 4 ? (width + 7) / 8 : width;
  // Grey 8-bit lines are padded to an even byte count: width 5 gives 6.
  if (bits == 8 && blackIsZero) bytesPerLine += bytesPerLine & 1;
  if (bytesPerLine > 0xFFFF) {  // the line's byte count is a 16-bit field too
    Error_ = EC_DIMENSIONS;
    return;
  }
  // 24-bit files get 0, 1-bit files and non-grey tables get kPaletteColour, and grey 4- or 8-bit
  // images get kPaletteGrey.
  const uint16_t paletteInfo = bits == 24 ? 0 : (bits == 1 || !blackIsZero) ? kPaletteColour : kPaletteGrey;

  uint8_t* h = FileHeader_;
  std::memset(h, 0, kHeaderBytes);
  h[0] = kManufacturer;
  h[1] = kVersion;
  h[2] = kRunLength;
  h[kBitsPerPlane] = bits <= 4 ? 1 : 8;
  // Xmin and Ymin stay 0 from the memset, so the maxima are the size less one: width 640 stores
  // 639.
  StoreLE16(h + kXMax, static_cast<uint16_t>(width - 1));
  StoreLE16(h + kYMax, static_cast<uint16_t>(height - 1));
  // Pixels per metre to dots per inch, rounded and clamped to the 16-bit field: 3780 gives 96.
  auto dpi = [](int32_t perMetre) {
    return static_cast<uint16_t>(std::clamp(std::nearbyint(perMetre * 2.54 / 100), 0.0, 65535.0));
  };
  StoreLE16(h + kHDpi, dpi(Header_->bmiHeader.biXPelsPerMeter));
  StoreLE16(h + kVDpi, dpi(Header_->bmiHeader.biYPelsPerMeter));
  // The 16-entry header palette is filled only when the file has a palette; 4-bit files have no
  // trailing palette and depend on it.
  if (paletteInfo != 0) {
    for (int i = 0; i < 16; ++i) {
      h[kHeaderPalette + 3 * i] = table[i].rgbRed;
      h[kHeaderPalette + 3 * i + 1] = table[i].rgbGreen;
      h[kHeaderPalette + 3 * i + 2] = table[i].rgbBlue;
    }
  }
  h[kPlanes] = planes;
  StoreLE16(h + kBytesPerLine, static_cast<uint16_t>(bytesPerLine));
  StoreLE16(h + kPaletteInfo, paletteInfo);
  try {
    // A failed header write stops before any pixel data is coded.
    WriteData(h, kHeaderBytes);
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
    return;
  }

  try {
    TkelImagePCXRLE coder;
    coder.SetBytesPerLine(bytesPerLine);
    coder.SetImage(source);
    coder.SetBottomUp(!topDown);  // top row first
    // A row at a time: the coder's output never holds more than a row's lines.
    const auto stride = static_cast<int64_t>(DibRowBytes(width, bits));
    CompressToStream(coder, stride * height, stride);
    // The palette goes out only after a successful compression and only for one-plane files;
    // 24-bit files have none.
    if (Error_ == EC_OK && planes == 1) {
      uint8_t palette[kPaletteBytes] = {kPaletteMarker};
      for (uint32_t i = 0; i < 256; ++i) {
        palette[1 + 3 * i] = table[i].rgbRed;
        palette[2 + 3 * i] = table[i].rgbGreen;
        palette[3 + 3 * i] = table[i].rgbBlue;
      }
      WriteData(palette, sizeof palette);
    }
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  // Flushed on every path past the header checks, errors included, so buffered bytes reach the
  // stream.
  BufferStream_.Flush();
}

// ---- reading ---------------------------------------------------------------------------------------------

TkelErrorCode TkelPCXImage::CheckSignature(TStream* Stream) {
  // Manufacturer, version, encoding and bits per plane. Error_ becomes EC_OK only when all four
  // match, and otherwise keeps what ReadSignature left.
  uint8_t raw[4];
  if (!ReadSignature(Stream, raw, sizeof raw)) return Error_;
  const uint8_t bits = raw[kBitsPerPlane];
  if (raw[0] == kManufacturer && KnownVersion(raw[1]) && raw[2] == kRunLength && (bits == 1 || bits == 4 || bits == 8))
    Error_ = EC_OK;
  return Error_;
}

void TkelPCXImage::UseHeaderPalette(uint32_t Count) {
  // At most 16 entries, the size of the header palette; the file's red-green-blue order becomes
  // RGBQUAD's blue-green-red.
  for (uint32_t i = 0; i < std::min<uint32_t>(Count, 16); ++i) {
    const uint8_t* e = FileHeader_ + kHeaderPalette + 3 * i;
    Header_->bmiColors[i] = RGBQUAD{e[2], e[1], e[0], 0};
  }
  // Two equal entries cannot be what a 1-bit file means: black and white.
  if (Count == 2 && std::memcmp(&Header_->bmiColors[0], &Header_->bmiColors[1], sizeof(RGBQUAD)) == 0) {
    Header_->bmiColors[0] = RGBQUAD{0, 0, 0, 0};
    Header_->bmiColors[1] = RGBQUAD{255, 255, 255, 0};
  }
}

void TkelPCXImage::ReadPixels(int64_t BytesPerLine) {
  // LongWidth_ times the height is the byte count given to the decoder; the file's first line
  // fills the bottom row of the bottom-up section.
  const int64_t imageSize = int64_t{LongWidth_} * Header_->bmiHeader.biHeight;
  TkelImagePCXRLE coder;
  coder.SetBytesPerLine(BytesPerLine);
  coder.SetImage(DibHandle_);
  coder.SetBottomUp(true);
  DecompressFromStream(coder, imageSize, false);
}

void TkelPCXImage::ReadPalette() {
  const uint32_t count = NumColors_;
  uint8_t palette[kPaletteBytes];
  // Where the pixel decoder stopped; it is restored when no palette is found, so the caller's
  // stream ends after the image data.
  const int64_t here = BufferStream_.Position();
  // Where the image data ends, else at the end of the file (some writers leave bytes in between).
  bool found = ReadData(palette, kPaletteBytes) && palette[0] == kPaletteMarker;
  if (!found) {
    const int64_t end = BufferStream_.Size();
    // The end of the file is tried only when a whole palette fits between here and the end.
    if (end - here >= kPaletteBytes) {
      BufferStream_.Seek(end - kPaletteBytes);
      found = ReadData(palette, kPaletteBytes) && palette[0] == kPaletteMarker;
    }
  }
  if (found) {
    // Only NumColors_ entries are taken: 2 for a 1-bit file and 256 for an 8-bit one.
    for (uint32_t i = 0; i < count; ++i)
      Header_->bmiColors[i] = RGBQUAD{palette[3 + 3 * i], palette[2 + 3 * i], palette[1 + 3 * i], 0};
  } else {
    BufferStream_.Seek(here);
    if (count != 2) {
      Error_ = EC_FORMATNOTSUPPORTED;
      return;
    }
    UseHeaderPalette(count);
  }
  SetColorTable();
}

void TkelPCXImage::ReadImage(TStream* Stream) {
  DeleteOwnedDib();
  if (!BeginRead(Stream, false)) return;
  int64_t bytesPerLine = 0;
  bool trailingPalette = false;
  try {
    // CheckSignature also refuses files whose bits per plane are not 1, 4 or 8.
    if (CheckSignature(Stream) != EC_OK) return;
    SeekFromStart(0);
    if (!ReadData(FileHeader_, kHeaderBytes)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    const uint8_t* h = FileHeader_;
    const int64_t xmin = LoadLE16(h + kXMin), ymin = LoadLE16(h + kYMin);
    const int64_t xmax = LoadLE16(h + kXMax), ymax = LoadLE16(h + kYMax);
    if (xmax < xmin || ymax < ymin) {
      Error_ = EC_BADFORMAT;
      return;
    }
    // The bounds are inclusive: xmin 0 and xmax 639 give width 640.
    const int64_t width = xmax - xmin + 1, height = ymax - ymin + 1;
    const int bitsPerPlane = h[kBitsPerPlane], planes = h[kPlanes];
    int bits = 0;
    // Only these four layouts map to a DIB depth; for example 8 bits in three planes becomes
    // 24-bit.
    if (bitsPerPlane == 1 && planes == 1) bits = 1;
    if (bitsPerPlane == 1 && planes == 4) bits = 4;
    if (bitsPerPlane == 8 && planes == 1) bits = 8;
    if (bitsPerPlane == 8 && planes == 3) bits = 24;
    if (bits == 0) {
      Error_ = EC_FORMATNOTSUPPORTED;
      return;
    }
    bytesPerLine = LoadLE16(h + kBytesPerLine);
    // Width 10 at 1 bit needs (10 + 7) / 8 = 2 bytes per line.
    if (bytesPerLine < (width * bitsPerPlane + 7) / 8) {
      Error_ = EC_BADFORMAT;  // lines shorter than the row
      return;
    }
    BITMAPINFOHEADER& bi = Header_->bmiHeader;
    bi = BITMAPINFOHEADER{};
    bi.biWidth = static_cast<int32_t>(width);
    bi.biHeight = static_cast<int32_t>(height);
    bi.biPlanes = 1;
    bi.biBitCount = static_cast<uint16_t>(bits);
    const uint16_t hdpi = LoadLE16(h + kHDpi), vdpi = LoadLE16(h + kVDpi);
    // Dots per inch back to pixels per metre: 96 gives 3780.
    bi.biXPelsPerMeter = static_cast<int32_t>(std::nearbyint(hdpi * 100 / 2.54));
    bi.biYPelsPerMeter = static_cast<int32_t>(std::nearbyint(vdpi * 100 / 2.54));
    std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
    BitCount_ = bits;
    NumColors_ = DibColorCount(bits);
    // Only version 5 one-plane files are expected to end with the 256-colour palette.
    trailingPalette = h[1] == kVersion && planes == 1;
    const uint16_t paletteInfo = LoadLE16(h + kPaletteInfo);
    if (bits <= 8) {
      // A missing or unknown palette-info value gives a black-to-white ramp. A valid one uses the
      // header entries when no trailing palette is expected, and otherwise leaves the table to
      // ReadPalette.
      if (paletteInfo == 0 || paletteInfo > kPaletteGrey) {
        FillGreyPalette(CI_BLACKISZERO);
      } else if (!trailingPalette) {
        UseHeaderPalette(NumColors_);
      }
    }
    if (ImageInfo_) {
      ImageInfo_->SetResolutionUnit(RU_INCH);
      ImageInfo_->SetXResolution(hdpi);
      ImageInfo_->SetYResolution(vdpi);
    }
    Compression_ = CP_PCXRLE;
    // Every line must be codable by the bytes that remain before memory is taken for them.
    const int64_t lineBytes = height * planes * bytesPerLine;
    const int64_t remaining = BufferStream_.Size() - BufferStream_.Position();
    if (lineBytes > remaining / 2 * kMaxRun + kMaxRun) {
      Error_ = EC_ENDOFFILE;
      return;
    }
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
    return;
  }
  if (!CreateDIB()) return;
  try {
    ReadPixels(bytesPerLine);
    // The palette is read only after error-free pixels, from the position where decoding stopped.
    if (Error_ == EC_OK && trailingPalette) ReadPalette();
  } catch (const std::exception&) {
    Error_ = EC_ENDOFFILE;
  }
  // The caller's stream is left where buffered reading ended, after the palette when one was read
  // there.
  Stream->SetPosition(BufferStream_.Position());
}
