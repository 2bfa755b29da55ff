// Device-independent bitmaps and palettes: the structures of the Windows bitmap format with fixed-width
// fields, and DIB sections and palettes kept as objects behind validated handles.
//
// A handle is a never-reused number looked up in a table of live objects, so a null, stale or foreign
// handle makes a call fail instead of touching freed memory.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- structures ---------------------------------------------------------------------------------------

constexpr uint32_t BI_RGB = 0;
constexpr uint32_t BI_RLE8 = 1;
constexpr uint32_t BI_RLE4 = 2;
constexpr uint32_t BI_BITFIELDS = 3;
constexpr uint16_t BFT_BITMAP = 0x4D42;  // "BM"
constexpr int32_t COLORONCOLOR = 3;

#pragma pack(push, 2)
struct BITMAPFILEHEADER {
  uint16_t bfType;
  uint32_t bfSize;
  uint16_t bfReserved1;
  uint16_t bfReserved2;
  uint32_t bfOffBits;
};
#pragma pack(pop)

struct BITMAPINFOHEADER {
  uint32_t biSize;
  int32_t biWidth;
  int32_t biHeight;  // positive: bottom-up rows; negative: top-down
  uint16_t biPlanes;
  uint16_t biBitCount;
  uint32_t biCompression;
  uint32_t biSizeImage;
  int32_t biXPelsPerMeter;
  int32_t biYPelsPerMeter;
  uint32_t biClrUsed;
  uint32_t biClrImportant;
};

struct RGBQUAD {
  uint8_t rgbBlue;
  uint8_t rgbGreen;
  uint8_t rgbRed;
  uint8_t rgbReserved;
};

struct BITMAPINFO {
  BITMAPINFOHEADER bmiHeader;
  RGBQUAD bmiColors[256];
};

struct PALETTEENTRY {
  uint8_t peRed;
  uint8_t peGreen;
  uint8_t peBlue;
  uint8_t peFlags;
};

struct LOGPALETTE {
  uint16_t palVersion;
  uint16_t palNumEntries;
  PALETTEENTRY palPalEntry[256];
};

struct BITMAP {
  int32_t bmType;
  int32_t bmWidth;
  int32_t bmHeight;  // always positive
  int32_t bmWidthBytes;
  uint16_t bmPlanes;
  uint16_t bmBitsPixel;
  void* bmBits;
};

struct DIBSECTION {
  BITMAP dsBm;
  BITMAPINFOHEADER dsBmih;  // the header given at creation; biHeight keeps its sign
  uint32_t dsBitfields[3];
  void* dshSection;
  uint32_t dsOffset;
};

static_assert(sizeof(BITMAPFILEHEADER) == 14);
static_assert(sizeof(BITMAPINFOHEADER) == 40);
static_assert(sizeof(RGBQUAD) == 4);
static_assert(sizeof(BITMAPINFO) == 40 + 256 * 4);
static_assert(sizeof(PALETTEENTRY) == 4);
static_assert(sizeof(LOGPALETTE) == 4 + 256 * 4);

// Explicit little-endian forms, as the structures stand in a file.
constexpr size_t kFileHeaderBytes = 14;
constexpr size_t kInfoHeaderBytes = 40;
void StoreFileHeader(const BITMAPFILEHEADER& h, uint8_t out[kFileHeaderBytes]);
BITMAPFILEHEADER LoadFileHeader(const uint8_t in[kFileHeaderBytes]);
void StoreInfoHeader(const BITMAPINFOHEADER& h, uint8_t out[kInfoHeaderBytes]);
BITMAPINFOHEADER LoadInfoHeader(const uint8_t in[kInfoHeaderBytes]);

// ---- limits and row arithmetic -------------------------------------------------------------------------

// One image may not exceed these; larger requests fail like a failed Windows allocation.
constexpr int64_t kMaxDibDimension = (int64_t{1} << 20) - 1;
constexpr uint64_t kMaxDibBytes = uint64_t{1} << 30;

// Bytes per row, padded to 4 bytes, in 64 bits so that no width can wrap it.
constexpr uint64_t DibRowBytes(int64_t width, int64_t bitCount) {
  return width <= 0 || bitCount <= 0 ? 0 : ((static_cast<uint64_t>(bitCount) * static_cast<uint64_t>(width) + 31) / 32) * 4;
}

// Colour-table entries that belong to a bit count: 2^bits up to 8 bits, none above.
constexpr uint32_t DibColorCount(int bitCount) {
  return bitCount >= 1 && bitCount <= 8 ? (1u << bitCount) : 0;
}

// ---- handles -------------------------------------------------------------------------------------------

using HBITMAP = struct HBITMAP__*;
using HPALETTE = struct HPALETTE__*;
using HGDIOBJ = void*;

// Error codes of GetLastError (the values Windows uses).
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr uint32_t ERROR_INVALID_PARAMETER = 87;
constexpr uint32_t ERROR_INVALID_HANDLE = 6;

// The calling thread's last error, set by the failing calls below.
uint32_t GetLastError();
void SetLastError(uint32_t error);

// Creates a zero-filled DIB section (BI_RGB; bit counts 1, 4, 8, 16, 24, 32; width > 0, height != 0,
// negative for top-down rows) with the header's first 2^bits colours. Returns null with the last error
// set when the request is invalid or too large.
HBITMAP CreateDIBSection(const BITMAPINFO* info, void** bits);
// The same for a caller that writes the first (width x bits + 7) / 8 bytes of every row itself before
// anyone sees them: those bytes start undefined, the rest of each row is zero.
HBITMAP CreateDIBSectionForOverwrite(const BITMAPINFO* info, void** bits);

// Fills the section's description; false for a null, stale or foreign handle.
bool GetDibSection(HBITMAP bitmap, DIBSECTION* out);
bool IsDibSection(HBITMAP bitmap);

// Colour table of a section; counts are clamped to the entries that exist (none above 8 bits).
uint32_t GetDIBColorTable(HBITMAP bitmap, uint32_t start, uint32_t count, RGBQUAD* colors);
uint32_t SetDIBColorTable(HBITMAP bitmap, uint32_t start, uint32_t count, const RGBQUAD* colors);

// Palettes. CreatePalette takes at most 256 entries.
HPALETTE CreatePalette(const LOGPALETTE* logPalette);
uint32_t GetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count, PALETTEENTRY* entries);
bool IsPalette(HPALETTE palette);

// Deletes a section or palette; false (and nothing happens) for an unknown handle.
bool DeleteObject(HBITMAP bitmap);
bool DeleteObject(HPALETTE palette);

// Number of live objects, for leak checks in tests.
size_t LiveGdiObjects();
