/*
 * Checks TkelImage, a bitmap held in a DIB section, against values worked out by hand and against
 * an independent per-pixel reader. An image gets its section only once width, height and depth are
 * all set. The tests follow its header fields, row padding, change events and live GDI object
 * count through resizing, failed allocation, handle release and adoption. They check that the
 * format is derived from the depth and the colour table, and that palettes survive the trip
 * between LOGPALETTE, HPALETTE and the section's table. Assign, CopyFormat and CopyRegion are
 * compared pixel by pixel through PixelAt, with ImageMagick's crop as a second reference when it
 * is installed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <vector>

#include "image/kelImage.h"
#include "outside_tools.h"

namespace {

// Width, height and depth are set in that order. As the tests below show, the section appears only
// with the depth, so the result is either ready or empty after a failed allocation.
std::unique_ptr<TkelImage> MakeImage(int32_t width, int32_t height, int bits) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(width);
  image->SetHeight(height);
  image->SetBitCount(bits);
  return image;
}

// Pixel value of a 1-, 4- or 8-bit image read one pixel at a time, as an independent reference.
unsigned PixelAt(const TkelImage& image, int x, int y) {
  // Goes through GetScanLine, so y counts from the top however the rows lie in memory.
  const uint8_t* row = image.GetScanLine(y);
  switch (image.BitCount()) {
    // The leftmost pixel is the most significant bit: x = 10 reads byte 1, shifted right by 7 - 2
    // = 5.
    case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
    // Even x is the high nibble and odd x the low one: x = 5 reads row[2] & 0xF.
    case 4: return x % 2 ? row[x / 2] & 0xF : row[x / 2] >> 4;
    // Any other depth is read as one byte per pixel, so only 8-bit images fit this case.
    default: return row[x];
  }
}

void FillRandom(TkelImage& image, unsigned seed) {
  // A fixed seed gives the same bytes on every run, so a failing case can be reproduced.
  std::mt19937 rng(seed);
  // Writes all biSizeImage bytes straight through Bits(), row padding included, with no regard to
  // rows.
  for (uint32_t i = 0; i < image.Header().bmiHeader.biSizeImage; ++i) image.Bits()[i] = static_cast<uint8_t>(rng());
}

TEST(Image, NewImageIsEmptyWithDefaults) {
  TkelImage image;
  EXPECT_TRUE(image.IsEmpty());
  EXPECT_EQ(image.Bits(), nullptr);
  EXPECT_EQ(image.GetScanLine(0), nullptr);
  EXPECT_EQ(image.Quality(), 100);
  EXPECT_EQ(image.Compression(), CP_NONE);
  EXPECT_EQ(image.StretchMode(), COLORONCOLOR);
  EXPECT_EQ(image.GetImageFormat(), IF_UNKNOWN);
  EXPECT_EQ(image.TransparentColor(), clWhite);
  EXPECT_FALSE(image.HasImageInfo());
}

TEST(Image, SectionExistsOnceSizeAndDepthAreSetAndKeepsTheInvariants) {
  int changes = 0;
  TkelImage image;
  // Counts OnChange calls and checks that each one passes the image itself as sender.
  image.OnChange = [&](TkelImage* sender) {
    EXPECT_EQ(sender, &image);
    ++changes;
  };
  image.SetWidth(33);
  image.SetHeight(-5);  // taken as 5: rows stay bottom-up
  EXPECT_TRUE(image.IsEmpty());
  EXPECT_EQ(changes, 0) << "no event while there is no section";
  // The depth completes the description, so this call builds the first section and raises the
  // first change event.
  image.SetBitCount(4);
  ASSERT_FALSE(image.IsEmpty());
  EXPECT_EQ(changes, 1);
  const BITMAPINFOHEADER& h = image.Header().bmiHeader;
  EXPECT_EQ(h.biSize, 40u);
  EXPECT_EQ(h.biPlanes, 1);
  EXPECT_EQ(h.biHeight, 5);
  EXPECT_EQ(h.biCompression, BI_RGB);
  EXPECT_EQ(h.biClrUsed, 0u);
  // Rows are padded to 4 bytes: 33 pixels x 4 bits = 132 bits, which is 17 bytes, rounded up to
  // 20.
  EXPECT_EQ(image.LongWidth(), 20);
  // biSizeImage is LongWidth times height: 20 x 5 = 100.
  EXPECT_EQ(h.biSizeImage, 100u);
  EXPECT_EQ(image.OwnCount(), 1);
  EXPECT_EQ(image.NumColors(), 16u);
  image.SetHeight(5);
  EXPECT_EQ(changes, 1) << "same height, nothing recreated";
  image.SetBitCount(24);
  // At 24 bits a row needs 33 x 3 = 99 bytes, padded to 100.
  EXPECT_EQ(image.LongWidth(), 100);
  // Depths above 8 carry no colour table.
  EXPECT_EQ(image.NumColors(), 0u);
  // The count is taken just before the width is cleared, so a drop of exactly one shows that the
  // section was freed.
  const size_t live = LiveGdiObjects();
  image.SetWidth(0);
  EXPECT_TRUE(image.IsEmpty()) << "no section without a width";
  EXPECT_EQ(image.Bits(), nullptr);
  EXPECT_EQ(LiveGdiObjects(), live - 1);
}

TEST(Image, FormatIsDerivedFromDepthAndColourTable) {
  struct Case {
    int bits;
    bool coloured;
    TkelImageFormat format;
  } cases[] = {
      {1, false, IF_BW},      {1, true, IF_BW},         {4, false, IF_GREY4}, {4, true, IF_PAL4},
      {8, false, IF_GREY8},   {8, true, IF_PAL8},       {16, false, IF_RGB16}, {24, false, IF_RGB24},
      {32, false, IF_RGBA32},
  };
  for (const Case& c : cases) {
    auto image = MakeImage(4, 4, c.bits);
    // Entry 1 gets a red colour, which makes the table non-grey. Every depth of 1, 4 or 8 bits
    // yields a palette sized to the image's 2, 16 or 256 entries.
    if (c.coloured) {
      LOGPALETTE lp{};
      lp.palNumEntries = static_cast<uint16_t>(image->NumColors());
      lp.palPalEntry[1] = PALETTEENTRY{200, 10, 10, 0};
      image->SetLogPalette(&lp);
    }
    // At 1 bit the expected format is IF_BW whether or not the table is coloured.
    EXPECT_EQ(image->GetImageFormat(), c.format) << c.bits << (c.coloured ? " coloured" : " grey");
  }
}

TEST(Image, SetFormatIsCachedUntilTheColourTableIsWritten) {
  auto image = MakeImage(8, 8, 24);
  // Setting a format changes the depth to match, here from 24 to 8, and the format is stored as
  // given.
  image->SetImageFormat(IF_PAL8);
  EXPECT_EQ(image->BitCount(), 8);
  EXPECT_EQ(image->GetImageFormat(), IF_PAL8) << "as set, though the table is all black";
  // Writing the colour table drops the stored format, so the next read derives it again and finds
  // grey.
  image->CreateGreyPalette();
  EXPECT_EQ(image->GetImageFormat(), IF_GREY8);
  image->SetImageFormat(IF_RGB32);
  EXPECT_EQ(image->BitCount(), 32);
  EXPECT_EQ(image->GetImageFormat(), IF_RGB32) << "only ever set, never derived";
  image->SetImageFormat(IF_RGB15);
  EXPECT_EQ(image->BitCount(), 16);
  image->SetImageFormat(IF_UNKNOWN);
  EXPECT_EQ(image->BitCount(), 16) << "values above 9 are only stored";
}

TEST(Image, ScanLinesCountFromTheTopAndClamp) {
  auto image = MakeImage(3, 4, 8);
  // Row 0 is the top row, so row r holds 10 + r and the bottom row, row 3, holds 13.
  for (int row = 0; row < 4; ++row) image->GetScanLine(row)[0] = static_cast<uint8_t>(10 + row);
  EXPECT_EQ(image->Bits()[0], 13) << "memory starts with the bottom row";
  // Rows below 0 clamp to 0 and rows past the end clamp to the last: -5 gives 10 and 14 gives 13.
  EXPECT_EQ(image->GetScanLine(-5)[0], 10);
  EXPECT_EQ(image->GetScanLine(4 + 10)[0], 13);
  // In a bottom-up image a higher row number lies lower in memory, one padded row apart (4 bytes
  // for 3 pixels).
  EXPECT_EQ(image->GetScanLine(1) - image->GetScanLine(2), image->LongWidth());
}

TEST(Image, FailedRecreationLeavesAnEmptyImageNotTheOldMemory) {
  const size_t live = LiveGdiObjects();
  auto image = MakeImage(640, 480, 8);
  ASSERT_EQ(LiveGdiObjects(), live + 1);
  // Together the two sizes ask for 2^19 x 2^19 one-byte pixels, which is 2^38 bytes.
  image->SetWidth(1 << 19);
  image->SetHeight(1 << 19);
  EXPECT_TRUE(image->IsEmpty());
  EXPECT_EQ(image->Bits(), nullptr);
  EXPECT_EQ(image->GetScanLine(0), nullptr);
  // LongWidth is reset to 0 along with Bits and the scan lines.
  EXPECT_EQ(image->LongWidth(), 0);
  EXPECT_EQ(image->Error(), EC_WINDOWS);
  EXPECT_EQ(image->WinError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(LiveGdiObjects(), live) << "the old section is gone";
  // A size that fits builds a new section again and sets Error back to EC_OK.
  image->SetWidth(16);
  image->SetHeight(16);
  EXPECT_FALSE(image->IsEmpty());
  EXPECT_EQ(image->Error(), EC_OK);
}

TEST(Image, OwnershipOfTheSection) {
  const size_t live = LiveGdiObjects();
  HBITMAP kept;
  {
    auto image = MakeImage(8, 8, 8);
    // ReleaseHandle gives the section to the caller and leaves the image owning nothing, so the
    // image's destruction does not free it.
    kept = image->ReleaseHandle();
    EXPECT_EQ(image->OwnCount(), 0);
  }
  EXPECT_TRUE(IsDibSection(kept)) << "a released section outlives its image";
  {
    TkelImage adopter;
    // Adopting takes ownership and reads the width and depth back from the section. The image also
    // builds a palette handle for the section's table.
    adopter.SetDibHandle(kept);
    EXPECT_EQ(adopter.OwnCount(), 1);
    EXPECT_EQ(adopter.Width(), 8);
    EXPECT_EQ(adopter.GetImageFormat(), IF_GREY8);
    EXPECT_NE(adopter.PaletteHandle(), nullptr);
  }
  EXPECT_FALSE(IsDibSection(kept)) << "an adopted section dies with its image";
  TkelImage stale;
  // The adopter freed kept, so adopting it a second time leaves the image empty, and the live
  // count is back at its start.
  stale.SetDibHandle(kept);
  EXPECT_TRUE(stale.IsEmpty());
  EXPECT_EQ(LiveGdiObjects(), live);
}

TEST(Image, AdoptedTopDownSectionIsReadFromTheTop) {
  BITMAPINFO info{};
  // A height of -3 asks for a top-down section of three rows, each 2 pixels at 8 bits.
  info.bmiHeader = {40, 2, -3, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP h = CreateDIBSection(&info, &bits);
  static_cast<uint8_t*>(bits)[0] = 7;  // first row in memory = top row
  TkelImage image;
  image.SetDibHandle(h);
  // GetScanLine follows the section's own row order, so row 0 is the start of memory here.
  EXPECT_EQ(image.GetScanLine(0)[0], 7);
}

TEST(Image, GreyPalettesEndAtWhite) {
  struct Case {
    int bits;
    std::vector<uint8_t> expected;  // entries 0, 1, last
  } cases[] = {{1, {0, 255, 255}}, {4, {0, 17, 255}}, {8, {0, 1, 255}}};
  for (const Case& c : cases) {
    auto image = MakeImage(2, 2, c.bits);
    HPALETTE pal = image->CreateGreyPalette();
    ASSERT_NE(pal, nullptr);
    EXPECT_EQ(pal, image->PaletteHandle()) << "owned by the image";
    const uint32_t n = image->NumColors();
    RGBQUAD section[256];
    // GetDIBColorTable reads from the section itself and returns the number of entries copied,
    // which must equal NumColors.
    ASSERT_EQ(GetDIBColorTable(image->GetDibHandle(), 0, 256, section), n);
    EXPECT_EQ(section[0].rgbGreen, c.expected[0]);
    EXPECT_EQ(section[1].rgbRed, c.expected[1]);
    EXPECT_EQ(section[n - 1].rgbBlue, c.expected[2]);
    EXPECT_TRUE(image->Modified());
  }
  // A 24-bit image has no table, so no palette is made.
  EXPECT_EQ(MakeImage(2, 2, 24)->CreateGreyPalette(), nullptr);
}

TEST(Image, PalettesRoundTripAndForeignCountsAreClamped) {
  auto image = MakeImage(4, 4, 4);
  LOGPALETTE lp{};
  // The image takes only its own 16 of the 1000 entries claimed.
  lp.palNumEntries = 1000;
  for (int i = 0; i < 256; ++i) lp.palPalEntry[i] = PALETTEENTRY{uint8_t(i), uint8_t(255 - i), 7, 0};
  image->SetLogPalette(&lp);
  // SetLogPalette writes the palette version back into the caller's structure.
  EXPECT_EQ(lp.palVersion, 0x300);
  LOGPALETTE back{};
  // With a null buffer, GetLogPalette only returns the entry count.
  EXPECT_EQ(image->GetLogPalette(nullptr), 16);
  ASSERT_EQ(image->GetLogPalette(&back), 16);
  EXPECT_EQ(back.palPalEntry[15].peRed, 15);
  EXPECT_EQ(back.palPalEntry[15].peGreen, 240);
  EXPECT_EQ(image->Header().bmiColors[15].rgbBlue, 7) << "palette order turned into table order";

  HPALETTE theirs = image->GetPalette();
  // GetPalette makes a new handle for the caller rather than sharing the image's own handle.
  EXPECT_NE(theirs, image->PaletteHandle()) << "a new handle for the caller";
  auto other = MakeImage(4, 4, 4);
  // SetPalette keeps the given handle as the image's palette and copies its entries into the
  // table. Entry 3 therefore keeps red 3, and the non-grey colours make the format IF_PAL4.
  other->SetPalette(theirs);
  EXPECT_EQ(other->PaletteHandle(), theirs);
  EXPECT_EQ(other->Header().bmiColors[3].rgbRed, 3);
  EXPECT_EQ(other->GetImageFormat(), IF_PAL4);
}

TEST(Image, AssignMakesADeepCopyAndSelfAssignKeepsTheImage) {
  auto source = MakeImage(5, 3, 8);
  source->CreateGreyPalette();
  FillRandom(*source, 1);
  source->ImageInfo()->SetArtist("Ann");
  // The source's info block is marked unmodified, so the copy's Modified flag below can only come
  // from Assign.
  source->ImageInfo()->SetModified(false);
  source->SetXResolution(2835);

  TkelImage copy;
  copy.Assign(source.get());
  ASSERT_FALSE(copy.IsEmpty());
  EXPECT_NE(copy.Bits(), source->Bits());
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(PixelAt(copy, x, y), PixelAt(*source, x, y));
  EXPECT_EQ(copy.XResolution(), 2835);
  EXPECT_EQ(copy.ImageInfo()->Artist(), "Ann");
  // Assign marks the copied info block modified even though the source's block was not.
  EXPECT_TRUE(copy.ImageInfo()->Modified());
  EXPECT_EQ(copy.GetImageFormat(), IF_GREY8);
  EXPECT_NE(copy.PaletteHandle(), nullptr);

  std::vector<uint8_t> before(source->Bits(), source->Bits() + source->Header().bmiHeader.biSizeImage);
  // Self-assignment keeps the section and its bytes, as the comparison with the saved bytes shows.
  source->Assign(source.get());
  ASSERT_FALSE(source->IsEmpty());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), source->Bits()));

  TkelImage empty, target;
  // An empty source leaves the target empty and without an error.
  target.Assign(&empty);
  EXPECT_TRUE(target.IsEmpty());
  EXPECT_EQ(target.Error(), EC_OK);
}

TEST(Image, CopyFormatTakesSizeDepthResolutionAndColours) {
  auto source = MakeImage(7, 9, 8);
  LOGPALETTE lp{};
  lp.palNumEntries = 256;
  // Entry 5 is not grey, so both the source and its copy are IF_PAL8.
  lp.palPalEntry[5] = PALETTEENTRY{1, 2, 3, 0};
  source->SetLogPalette(&lp);
  source->SetYResolution(100);
  TkelImage target;
  // CopyFormat builds a section of the same size and depth, and copies the resolution and colour
  // table. Pixel content is not checked here.
  target.CopyFormat(source.get());
  EXPECT_EQ(target.Width(), 7);
  EXPECT_EQ(target.Height(), 9);
  EXPECT_EQ(target.BitCount(), 8);
  EXPECT_EQ(target.YResolution(), 100);
  EXPECT_EQ(target.GetImageFormat(), IF_PAL8);
  RGBQUAD c;
  GetDIBColorTable(target.GetDibHandle(), 5, 1, &c);
  EXPECT_EQ(c.rgbRed, 1);
  EXPECT_EQ(c.rgbBlue, 3);
}

TEST(Image, SaveOptionsClampAndMarkModified) {
  TkelImage image;
  image.SetQuality(0);
  // Quality is clamped to the range 1 to 100.
  EXPECT_EQ(image.Quality(), 1);
  image.SetQuality(250);
  EXPECT_EQ(image.Quality(), 100);
  image.SetModified(false);
  // Setting the value already held leaves Modified false, while a new compression sets it.
  image.SetQuality(100);
  EXPECT_FALSE(image.Modified());
  image.SetCompression(CP_RLE8);
  EXPECT_TRUE(image.Modified());
  image.Clear();
  EXPECT_EQ(image.Compression(), CP_RLE8) << "Clear keeps the save options";
}

// ---- CopyRegion ----------------------------------------------------------------------------------------------

TEST(CopyRegion, ClipsEveryEdgeAndAcceptsInvertedRectangles) {
  auto image = MakeImage(6, 4, 8);
  FillRandom(*image, 2);
  // Rectangles are inclusive at both corners, so {2, 1, 3, 2} is 2 x 2 from (2, 1). Each edge is
  // clipped, so {5, 3, 50, 50} keeps only pixel (5, 3), and a rectangle wholly outside the image
  // copies nothing.
  struct Case {
    TRect rect;
    bool copies;
    int width, height, x0, y0;
  } cases[] = {
      {{-10, -10, 16, 14}, true, 6, 4, 0, 0},  // the whole image
      {{2, 1, 3, 2}, true, 2, 2, 2, 1},
      {{3, 2, 2, 1}, true, 2, 2, 2, 1},       // inverted: the same rectangle
      {{5, 3, 50, 50}, true, 1, 1, 5, 3},
      {{6, 0, 9, 3}, false, 0, 0, 0, 0},      // right of the image
      {{0, 4, 5, 9}, false, 0, 0, 0, 0},      // below it
      {{-9, -9, -1, -1}, false, 0, 0, 0, 0},  // above and left
  };
  for (const Case& c : cases) {
    // A null dest asks CopyRegion to allocate the image, and the unique_ptr takes ownership at
    // once.
    TkelImage* dest = nullptr;
    EXPECT_EQ(image->CopyRegion(dest, c.rect), c.copies);
    std::unique_ptr<TkelImage> owned(dest);
    if (!c.copies) {
      EXPECT_EQ(dest, nullptr);
      continue;
    }
    ASSERT_NE(dest, nullptr);
    ASSERT_EQ(dest->Width(), c.width);
    ASSERT_EQ(dest->Height(), c.height);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) EXPECT_EQ(PixelAt(*dest, x, y), PixelAt(*image, c.x0 + x, c.y0 + y));
  }
}

TEST(CopyRegion, SubBytePixelsAreCopiedBitExactlyAtAnyOffset) {
  for (int bits : {1, 4}) {
    // 37 pixels leave a partial last byte at both depths.
    auto image = MakeImage(37, 5, bits);
    FillRandom(*image, 3);
    // Offsets 0 to 11 cover every bit position in a byte and both nibbles, with widths that end
    // both on and off byte boundaries.
    for (int left = 0; left < 12; ++left) {
      for (int width : {1, 3, 7, 8, 9, 17, 25}) {
        if (left + width > 37) continue;
        TkelImage* dest = nullptr;
        // Inclusive rectangle: the right edge is left + width - 1, covering rows 1 to 3.
        ASSERT_TRUE(image->CopyRegion(dest, {left, 1, left + width - 1, 3}));
        std::unique_ptr<TkelImage> owned(dest);
        EXPECT_EQ(dest->BitCount(), bits);
        for (int y = 0; y < 3; ++y)
          for (int x = 0; x < width; ++x)
            ASSERT_EQ(PixelAt(*dest, x, y), PixelAt(*image, left + x, 1 + y))
                << bits << " bits, left " << left << ", width " << width;
      }
    }
  }
}

TEST(CopyRegion, ReshapesAnExistingDestination) {
  auto image = MakeImage(10, 10, 8);
  FillRandom(*image, 4);
  auto existing = MakeImage(3, 3, 24);
  // Given an existing image, CopyRegion reshapes it in place and keeps the pointer. Here {1, 2, 8,
  // 4} turns the 3 x 3 x 24 image into 8 x 3 x 8.
  TkelImage* dest = existing.get();
  ASSERT_TRUE(image->CopyRegion(dest, {1, 2, 8, 4}));
  EXPECT_EQ(dest, existing.get());
  EXPECT_EQ(dest->Width(), 8);
  EXPECT_EQ(dest->Height(), 3);
  EXPECT_EQ(dest->BitCount(), 8);
  // The copy's bottom-right pixel (7, 2) is source pixel (8, 4).
  EXPECT_EQ(PixelAt(*dest, 7, 2), PixelAt(*image, 8, 4));
}

// ImageMagick's crop of the same raw grey pixels is the oracle.
TEST(CopyRegion, AgreesWithImageMagickCrop) {
  REQUIRE_OUTSIDE_TOOL(std::system("command -v convert >/dev/null 2>&1") == 0, "ImageMagick");
  const int w = 53, h = 31;
  auto image = MakeImage(w, h, 8);
  FillRandom(*image, 5);
  // A directory per process keeps parallel runs apart.
  const auto dir = std::filesystem::temp_directory_path() / ("kelcrop" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream raw(dir / "in.gray", std::ios::binary);
    // Rows are written top first, w bytes each without padding. This is the raw grey layout that
    // convert reads with -size and -depth 8.
    for (int y = 0; y < h; ++y) raw.write(reinterpret_cast<const char*>(image->GetScanLine(y)), w);
  }
  // Columns 7 to 40 and rows 3 to 29 make 34 x 27 at offset (7, 3), the same geometry as the crop
  // command.
  const TRect rect{7, 3, 40, 29};
  const std::string cmd = "convert -size " + std::to_string(w) + "x" + std::to_string(h) + " -depth 8 gray:" +
                          (dir / "in.gray").string() + " -crop 34x27+7+3 +repage gray:" + (dir / "out.gray").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "out.gray", std::ios::binary);
  std::vector<uint8_t> expected((std::istreambuf_iterator<char>(in)), {});
  // The output must hold exactly 34 x 27 one-byte pixels before any pixel is compared.
  ASSERT_EQ(expected.size(), 34u * 27u);
  TkelImage* dest = nullptr;
  ASSERT_TRUE(image->CopyRegion(dest, rect));
  std::unique_ptr<TkelImage> owned(dest);
  for (int y = 0; y < 27; ++y)
    for (int x = 0; x < 34; ++x) ASSERT_EQ(dest->GetScanLine(y)[x], expected[y * 34 + x]) << x << "," << y;
  std::filesystem::remove_all(dir);
}

}  // namespace
