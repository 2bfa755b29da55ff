/*
 * Tests the DIB-section and palette layer: header serialisation to little-endian bytes, row-size
 * arithmetic, section creation with the description it reports, refusal of bad requests with their
 * error codes, rejection of invalid handles, and clamping of colour-table and palette counts. Each
 * test builds a header with MakeInfo, creates through CreateDIBSection or
 * CreateDIBSectionForOverwrite, inspects through GetDibSection and the colour-table calls, and
 * releases with DeleteObject. Failed creations must also leave LiveGdiObjects unchanged.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/byteorder.h"
#include "platform/dib.h"

namespace {

// Uncompressed one-plane header; every other field, the colour table included, stays zero from the
// value-initialisation. A negative height is passed through unchanged.
BITMAPINFO MakeInfo(int32_t width, int32_t height, uint16_t bits) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = bits;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

TEST(BitmapHeaders, SerialiseLittleEndianFieldByField) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  // Every byte differs, so bytes[4] being 0x04 and bytes[7] being 0x01 prove low-byte-first order
  // at offset 4.
  h.biWidth = 0x01020304;
  h.biHeight = -2;
  h.biPlanes = 1;
  h.biBitCount = 24;
  h.biSizeImage = 0xA0B0C0D0;
  h.biXPelsPerMeter = 2835;
  uint8_t bytes[40];
  StoreInfoHeader(h, bytes);
  EXPECT_EQ(bytes[0], 40);
  EXPECT_EQ(bytes[4], 0x04);
  EXPECT_EQ(bytes[7], 0x01);
  EXPECT_EQ(LoadLE32(bytes + 8), 0xFFFFFFFEu);  // the sign survives as two's complement
  EXPECT_EQ(LoadLE16(bytes + 14), 24);
  EXPECT_EQ(LoadLE32(bytes + 20), 0xA0B0C0D0u);
  // Loading the stored bytes must rebuild the original header exactly.
  BITMAPINFOHEADER back = LoadInfoHeader(bytes);
  EXPECT_EQ(0, std::memcmp(&back, &h, sizeof h));

  // Fields in order: type, file size, two reserved zeros, pixel offset.
  BITMAPFILEHEADER f{BFT_BITMAP, 1078 + 64, 0, 0, 1078};
  uint8_t fb[14];
  StoreFileHeader(f, fb);
  EXPECT_EQ(fb[0], 'B');
  EXPECT_EQ(fb[1], 'M');
  EXPECT_EQ(LoadLE32(fb + 10), 1078u);
  BITMAPFILEHEADER fback = LoadFileHeader(fb);
  // Packed fields are copied out: binding a reference to them would be misaligned.
  EXPECT_EQ(uint32_t{fback.bfSize}, uint32_t{f.bfSize});
  EXPECT_EQ(uint32_t{fback.bfOffBits}, 1078u);
}

TEST(DibSection, RowBytesAreFourByteAlignedAndComputedIn64Bits) {
  struct Case {
    int64_t width;
    int bits;
    uint64_t rowBytes;
  } cases[] = {
      {1, 1, 4}, {32, 1, 4}, {33, 1, 8}, {7, 4, 4}, {9, 4, 8}, {3, 8, 4}, {1, 24, 4},
      {3, 24, 12}, {5, 16, 12}, {1, 32, 4}, {(int64_t{1} << 31), 32, uint64_t{1} << 33},
  };
  for (const Case& c : cases) EXPECT_EQ(DibRowBytes(c.width, c.bits), c.rowBytes) << c.width << "x" << c.bits;
}

TEST(DibSection, CreatesZeroFilledMemoryWithItsDescription) {
  for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
    BITMAPINFO info = MakeInfo(13, -7, bits);
    // RGBQUAD is blue, green, red, reserved, so entry 1 reads back with red 3.
    info.bmiColors[1] = RGBQUAD{1, 2, 3, 0};
    void* pixels = nullptr;
    HBITMAP h = CreateDIBSection(&info, &pixels);
    ASSERT_NE(h, nullptr) << bits;
    DIBSECTION ds{};
    ASSERT_TRUE(GetDibSection(h, &ds));
    EXPECT_EQ(ds.dsBm.bmBits, pixels);
    EXPECT_EQ(ds.dsBm.bmWidth, 13);
    // The bitmap part reports the absolute height, and the image size is rowBytes times 7.
    EXPECT_EQ(ds.dsBm.bmHeight, 7);  // always positive
    EXPECT_EQ(ds.dsBmih.biHeight, -7);  // keeps its sign
    EXPECT_EQ(ds.dsBm.bmWidthBytes, static_cast<int32_t>(DibRowBytes(13, bits)));
    EXPECT_EQ(ds.dsBmih.biSizeImage, DibRowBytes(13, bits) * 7);
    const auto* p = static_cast<const uint8_t*>(pixels);
    for (uint32_t i = 0; i < ds.dsBmih.biSizeImage; ++i) ASSERT_EQ(p[i], 0);
    RGBQUAD colors[256];
    // Only formats of 8 bits or fewer have a table to read back.
    EXPECT_EQ(GetDIBColorTable(h, 0, 256, colors), DibColorCount(bits));
    if (bits <= 8) {
      EXPECT_EQ(colors[1].rgbRed, 3);
    }
    EXPECT_TRUE(DeleteObject(h));
  }
}

// A section for overwriting: the same description and limits, and the bytes past each row's pixels are
// zero, as the caller writes only the pixels.
TEST(DibSection, ForOverwriteClearsOnlyWhatFollowsEachRow) {
  for (uint16_t bits : {1, 4, 8, 16, 24, 32}) {
    for (int32_t width : {13, 96}) {
      BITMAPINFO info = MakeInfo(width, 7, bits);
      void* pixels = nullptr;
      HBITMAP h = CreateDIBSectionForOverwrite(&info, &pixels);
      ASSERT_NE(h, nullptr) << bits;
      DIBSECTION ds{};
      ASSERT_TRUE(GetDibSection(h, &ds));
      EXPECT_EQ(ds.dsBm.bmBits, pixels);
      EXPECT_EQ(ds.dsBm.bmWidthBytes, static_cast<int32_t>(DibRowBytes(width, bits)));
      // Bytes the pixels fill: 13 four-bit pixels are 52 bits, 7 bytes, so byte 7 of each 8-byte
      // row must be zero. Width 96 fills whole words at every depth and leaves no padding.
      const uint32_t used = (static_cast<uint32_t>(width) * bits + 7) / 8;
      const auto* p = static_cast<const uint8_t*>(pixels);
      for (int y = 0; y < 7; ++y)
        for (uint32_t x = used; x < DibRowBytes(width, bits); ++x) ASSERT_EQ(p[y * ds.dsBm.bmWidthBytes + x], 0);
      EXPECT_TRUE(DeleteObject(h));
    }
  }
  BITMAPINFO tooWide = MakeInfo(kMaxDibDimension + 1, 1, 8);
  // The out-pointer starts non-null so the test sees the failure clear it.
  void* pixels = &tooWide;
  EXPECT_EQ(CreateDIBSectionForOverwrite(&tooWide, &pixels), nullptr);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(DibSection, RefusesInvalidAndOversizedRequests) {
  struct Case {
    int32_t width, height;
    uint16_t bits;
    uint32_t error;
  } cases[] = {
      {0, 10, 8, ERROR_INVALID_PARAMETER},
      {-5, 10, 8, ERROR_INVALID_PARAMETER},
      {10, 0, 8, ERROR_INVALID_PARAMETER},
      {10, 10, 15, ERROR_INVALID_PARAMETER},  // no 15-bit sections, as on Windows
      {10, 10, 2, ERROR_INVALID_PARAMETER},
      {1 << 20, 1, 8, ERROR_INVALID_PARAMETER},
      {(1 << 20) - 1, (1 << 20) - 1, 32, ERROR_NOT_ENOUGH_MEMORY},  // would wrap a 32-bit size
      {40000, 40000, 8, ERROR_NOT_ENOUGH_MEMORY},
  };
  // Taken before the loop so that no refused request may leave an object behind.
  const size_t live = LiveGdiObjects();
  for (const Case& c : cases) {
    BITMAPINFO info = MakeInfo(c.width, c.height, c.bits);
    // Preset values prove the pointer is cleared and the error is set by this very call.
    void* pixels = reinterpret_cast<void*>(1);
    SetLastError(0);
    EXPECT_EQ(CreateDIBSection(&info, &pixels), nullptr) << c.width << "x" << c.height << "x" << c.bits;
    EXPECT_EQ(pixels, nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
  BITMAPINFO rle = MakeInfo(4, 4, 8);
  rle.bmiHeader.biCompression = BI_RLE8;
  EXPECT_EQ(CreateDIBSection(&rle, nullptr), nullptr);
  EXPECT_EQ(CreateDIBSection(nullptr, nullptr), nullptr);
  EXPECT_EQ(LiveGdiObjects(), live);
}

TEST(DibSection, NullStaleAndForeignHandlesFailCleanly) {
  BITMAPINFO info = MakeInfo(4, 4, 8);
  HBITMAP h = CreateDIBSection(&info, nullptr);
  ASSERT_TRUE(IsDibSection(h));
  ASSERT_TRUE(DeleteObject(h));

  LOGPALETTE lp{0x300, 2, {}};
  HPALETTE pal = CreatePalette(&lp);
  HBITMAP foreign = reinterpret_cast<HBITMAP>(&info);
  DIBSECTION ds;
  RGBQUAD colors[4] = {};
  // A null handle, a deleted one, a pointer to a non-handle and a palette handle must each fail
  // every call.
  for (HBITMAP bad : {HBITMAP{}, h, foreign, reinterpret_cast<HBITMAP>(pal)}) {
    EXPECT_FALSE(IsDibSection(bad));
    EXPECT_FALSE(GetDibSection(bad, &ds));
    EXPECT_EQ(GetDIBColorTable(bad, 0, 4, colors), 0u);
    EXPECT_EQ(SetDIBColorTable(bad, 0, 4, colors), 0u);
    EXPECT_FALSE(DeleteObject(bad));
  }
  // A bitmap handle is no palette, and a deleted palette is gone.
  EXPECT_FALSE(IsPalette(reinterpret_cast<HPALETTE>(h)));
  EXPECT_TRUE(DeleteObject(pal));
  // The second delete fails because the handle is already gone.
  EXPECT_FALSE(DeleteObject(pal));
  EXPECT_EQ(GetPaletteEntries(pal, 0, 2, nullptr), 0u);
}

TEST(DibSection, ColorTableCountsAreClampedToTheTable) {
  BITMAPINFO info = MakeInfo(8, 8, 4);
  HBITMAP h = CreateDIBSection(&info, nullptr);
  RGBQUAD colors[256];
  for (int i = 0; i < 256; ++i) colors[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
  // A 4-bit table has 16 entries, so start 0 writes 16, start 10 writes 6 and start 16 writes
  // none.
  EXPECT_EQ(SetDIBColorTable(h, 0, 256, colors), 16u);
  EXPECT_EQ(SetDIBColorTable(h, 10, 256, colors), 6u);
  EXPECT_EQ(SetDIBColorTable(h, 16, 1, colors), 0u);
  RGBQUAD back[256] = {};
  EXPECT_EQ(GetDIBColorTable(h, 0, 300, back), 16u);
  EXPECT_EQ(back[9].rgbRed, 9);
  EXPECT_EQ(back[10].rgbRed, 0);  // written from colors[0] at start 10
  DeleteObject(h);

  BITMAPINFO deep = MakeInfo(8, 8, 24);
  HBITMAP d = CreateDIBSection(&deep, nullptr);
  // A 24-bit section has no table, so both calls report 0.
  EXPECT_EQ(SetDIBColorTable(d, 0, 1, colors), 0u);
  EXPECT_EQ(GetDIBColorTable(d, 0, 1, back), 0u);
  DeleteObject(d);
}

TEST(Palette, KeepsAtMost256EntriesAndAnswersItsCount) {
  LOGPALETTE lp{};
  lp.palVersion = 0x300;
  lp.palNumEntries = 3;
  lp.palPalEntry[2] = PALETTEENTRY{9, 8, 7, 0};
  HPALETTE p = CreatePalette(&lp);
  ASSERT_NE(p, nullptr);
  // A zero count with no buffer answers the number of entries.
  EXPECT_EQ(GetPaletteEntries(p, 0, 0, nullptr), 3u);
  PALETTEENTRY e[3];
  // Start 1 leaves 2 of the 3 entries, so e[1] is entry 2.
  EXPECT_EQ(GetPaletteEntries(p, 1, 10, e), 2u);
  EXPECT_EQ(e[1].peRed, 9);
  DeleteObject(p);

  lp.palNumEntries = 1000;
  p = CreatePalette(&lp);
  // 1000 entries are cut to 256, and zero entries are refused.
  EXPECT_EQ(GetPaletteEntries(p, 0, 0, nullptr), 256u);
  DeleteObject(p);
  lp.palNumEntries = 0;
  EXPECT_EQ(CreatePalette(&lp), nullptr);
}

}  // namespace
