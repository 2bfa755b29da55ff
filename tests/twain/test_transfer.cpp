// Image information, palette, layout and the native, memory and file transfers, driven through the entry point
// against the window double holding a synthetic image. Expected pixels come from the pattern function that
// painted the image, never from the bitmap code under test.
#include <malloc.h>
#include <sys/stat.h>

#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "formats/format_test_util.h"
#include "formats/kelBmpImage.h"
#include "formats/kelPNGImage.h"
#include "formats/kelTIFFImage.h"
#include "twain/kelTWAINFix.h"
#include "twain/kelTWAINMemory.h"
#include "twain/twain_test_util.h"

namespace {

using kel_test::LoadWith;
using kel_test::Loaded;
using kel_test::PilRgb;
using kel_test::Picture;
using twtest::SourceFixture;

// Byte c (memory order) of the pixel at column x, picture row y (0 at the top).
uint8_t Pattern(int64_t x, int64_t y, int c) { return static_cast<uint8_t>(x * 7 + y * 13 + c * 50); }

// Fixture whose helpers each wrap one triplet, built on SourceFixture's Source, Ui, World and
// Call. Prepare must run first, because the transfer helpers expect the source in state 6 with a
// painted image.
class Transfer : public SourceFixture {
 public:
  // Opens the source on a WxH image of Bits bits painted with Pattern, then acquires it without user interface:
  // state 6.
  void Prepare(int32_t w, int32_t h, int bits) {
    // The size and depth go into the world before Open, since the window that Open brings up takes
    // its image from them.
    World.ImageWidth = w;
    World.ImageHeight = h;
    World.ImageBits = bits;
    ASSERT_EQ(Open(), TWRC_SUCCESS);
    // World.Last is the window opened just above. Its image is painted over here, so every
    // expected byte can be derived from Pattern alone.
    TkelImage& image = *World.Last->Image;
    // Unpadded bytes per row, with bits rounded up to whole bytes: 37 pixels at 8 bits give 37
    // bytes, 37 at 24 bits give 111, and 640 at 1 bit give (640 + 7) / 8 = 80.
    const int64_t bytes = (int64_t{w} * bits + 7) / 8;
    for (int64_t y = 0; y < h; ++y) {
      uint8_t* row = image.GetScanLine(y);
      // Below 8 bits, max(bits / 8, 1) is 1, so each byte counts as its own pixel with channel 0.
      // At 24 bits, byte 5 is pixel 1, channel 2. Channels are in memory order, so the byte-order
      // tests compare against the channel they expect to arrive.
      for (int64_t b = 0; b < bytes; ++b) row[b] = Pattern(b / std::max(bits / 8, 1), y, static_cast<int>(b % std::max(bits / 8, 1)));
    }
    // Enable(false) acquires without a user interface. The source must then answer state 600,
    // which is the transfer-ready state every transfer test below starts from.
    ASSERT_EQ(Enable(false), TWRC_SUCCESS);
    ASSERT_EQ(Source->State, 600);
  }
  // The unit and resolution as both the capability and the window's settings hold them after a negotiation.
  void SetUnits(uint32_t unit, double xres, double yres) {
    // Sets the negotiated current values that image information and layout conversion read. The
    // unit is passed as an int64_t TwValue and the resolutions as doubles.
    Source->Capabilities.Find(ICAP_UNITS)->SetCurrentValue(TwValue(int64_t{unit}));
    Source->Capabilities.Find(ICAP_XRESOLUTION)->SetCurrentValue(TwValue(xres));
    Source->Capabilities.Find(ICAP_YRESOLUTION)->SetCurrentValue(TwValue(yres));
    // The window's settings get the same unit and resolution, so neither side is left with the
    // values Prepare started with.
    TDsSettings& s = World.Last->Settings;
    s.Units = unit;
    s.XRes = xres;
    s.YRes = yres;
  }
  // Returns only the return code. The condition code needs a separate Status() call, as the
  // failure checks below do.
  TW_UINT16 Layout(TW_UINT16 msg, TW_IMAGELAYOUT& layout) { return Call(DG_IMAGE, DAT_IMAGELAYOUT, msg, &layout); }
  TW_UINT16 Info(TW_IMAGEINFO& info) { return Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info); }
  // DAT_PALETTE8 MSG_GET into a record whose every byte was 0xEE.
  TW_PALETTE8 Palette() {
    TW_PALETTE8 palette;
    // Filling with 0xEE makes a field the source leaves unwritten show as a wrong value instead of
    // a lucky zero.
    std::memset(&palette, 0xEE, sizeof palette);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(Call(DG_IMAGE, DAT_PALETTE8, MSG_GET, &palette), TWRC_SUCCESS);
    return palette;
  }
  TW_UINT16 Native(TW_HANDLE& h) {
    // Cleared first, so a call that fails without writing the handle is seen as nullptr, as the
    // sequence-error test checks.
    h = nullptr;
    return Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h);
  }
  TW_UINT16 Strip(TW_IMAGEMEMXFER& x, std::vector<uint8_t>& buffer) {
    // Zeroed, so nothing from an earlier strip reaches the request. The memory is described as
    // application-owned pointer memory of buffer.size() bytes.
    x = TW_IMAGEMEMXFER{};
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
    return Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
  }
  TW_UINT32 DocumentNumber() {
    TW_IMAGELAYOUT l{};
    EXPECT_EQ(Layout(MSG_GET, l), TWRC_SUCCESS);
    // Unary plus yields a plain value of the member, so no reference to the struct field is bound.
    // The tests below show the number starts at 1 and grows by one per finished transfer.
    return +l.DocumentNumber;
  }
  // A whole memory transfer in buffers of Rows rows: the rows in arrival order, top-down.
  std::vector<uint8_t> MemoryTransfer(uint32_t rows, std::vector<TW_UINT32>* yOffsets = nullptr) {
    TW_SETUPMEMXFER setup{};
    EXPECT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
    // The second vector, all, starts empty and gathers the rows.
    std::vector<uint8_t> buffer(size_t{+setup.MinBufSize} * rows), all;
    for (int i = 0; i < 100000; ++i) {
      TW_IMAGEMEMXFER x;
      const TW_UINT16 rc = Strip(x, buffer);
      // Any other answer is recorded as a failure, and the rows gathered so far are returned.
      if (rc != TWRC_SUCCESS && rc != TWRC_XFERDONE) {
        ADD_FAILURE() << "strip " << i << " answered " << rc;
        break;
      }
      // Each strip must start where the previous one ended. For example, a third strip of 3-row
      // buffers on a 100-byte stride has YOffset 6 against 600 bytes gathered.
      EXPECT_EQ(+x.YOffset * +x.BytesPerRow, all.size());
      if (yOffsets) yOffsets->push_back(+x.YOffset);
      // Only BytesWritten bytes are kept, because the last strip can be shorter than the buffer.
      all.insert(all.end(), buffer.begin(), buffer.begin() + +x.BytesWritten);
      if (rc == TWRC_XFERDONE) break;
    }
    return all;
  }
};

// ---- the window's transfer bitmap and area of interest --------------------------------------------------------

TEST(TransferBitmap, CropTakesExactlyTheAreaAndKeepsTheImageModified) {
  // A 200x150 24-bit image painted with Pattern. It is marked modified so the test can see whether
  // Build clears the flag.
  TkelImage image;
  image.SetWidth(200);
  image.SetHeight(150);
  image.SetBitCount(24);
  for (int64_t y = 0; y < 150; ++y)
    for (int64_t b = 0; b < 600; ++b) image.GetScanLine(y)[b] = Pattern(b / 3, y, static_cast<int>(b % 3));
  image.SetModified(true);

  TDsTransferBitmap xfer;
  // With the image's own size the area is the whole picture, so Build sends everything and counts
  // the image as handed over.
  xfer.ResetAOI(200, 150);
  ASSERT_TRUE(xfer.Build(&image, TWUN_PIXELS, 300, 300));
  EXPECT_FALSE(image.Modified()) << "the whole image was handed over";
  // The stream starts with the 40-byte info header.
  BITMAPINFOHEADER h = LoadInfoHeader(xfer.Stream().data());
  EXPECT_EQ(h.biWidth, 200);
  EXPECT_EQ(h.biHeight, 150);

  image.SetModified(true);
  // A result of 0 means the area was taken uncorrected. Setting it drops the cached bitmap, so the
  // next Build makes a new one.
  ASSERT_EQ(xfer.SetAOI(TRect{10, 20, 110, 120}, 200, 150).Result, 0);
  EXPECT_FALSE(xfer.Cached());
  ASSERT_TRUE(xfer.Build(&image, TWUN_PIXELS, 300, 300));
  EXPECT_TRUE(image.Modified()) << "a crop leaves the shown image unsent";
  const std::span<uint8_t> s = xfer.Stream();
  h = LoadInfoHeader(s.data());
  ASSERT_EQ(h.biWidth, 100);
  ASSERT_EQ(h.biHeight, 100);
  // 100 pixels at 3 bytes is 300 bytes, already a multiple of 4, so the rows carry no padding.
  EXPECT_EQ(h.biSizeImage, 300u * 100);
  ASSERT_EQ(s.size(), 40u + 300 * 100) << "the info header, then the rows";
  // Rows are stored bottom-up: stream row 0 is the crop's bottom row, picture row 119 of the
  // image.
  for (int64_t r = 0; r < 100; ++r) {  // bottom-up: stream row r is picture row 99 - r of the crop
    const uint8_t* row = s.data() + 40 + r * 300;
    for (int64_t b = 0; b < 300; ++b)
      ASSERT_EQ(row[b], Pattern(10 + b / 3, 20 + 99 - r, static_cast<int>(b % 3))) << r << "," << b;
  }
}

TEST(TransferBitmap, HeaderResolutionFollowsTheUnit) {
  TkelImage image;
  image.SetWidth(8);
  image.SetHeight(4);
  image.SetBitCount(8);
  // An 8-bit grey table makes the stream carry 256 four-byte entries, 1024 bytes.
  image.CreateGreyPalette();
  image.SetXResolution(1234);
  image.SetYResolution(4321);
  // Build gets 300 and 100 per unit. Inches convert to per-meter (300 / 0.0254 = 11811.02, giving
  // 11811) and centimeters multiply by 100. Picas, points and pixels give 0, and twips keeps the
  // image's own values.
  const struct {
    uint32_t Unit;
    int32_t X, Y;
  } cases[] = {
      {TWUN_INCHES, 11811, 3937},  // 300 and 100 per inch
      {TWUN_CENTIMETERS, 30000, 10000},
      {TWUN_PICAS, 0, 0},
      {TWUN_POINTS, 0, 0},
      {TWUN_PIXELS, 0, 0},
      {TWUN_TWIPS, 1234, 4321},  // the image's own
  };
  for (const auto& c : cases) {
    TDsTransferBitmap xfer;
    xfer.ResetAOI(8, 4);
    ASSERT_TRUE(xfer.Build(&image, c.Unit, 300, 100));
    const BITMAPINFOHEADER h = LoadInfoHeader(xfer.Stream().data());
    EXPECT_EQ(h.biXPelsPerMeter, c.X) << c.Unit;
    EXPECT_EQ(h.biYPelsPerMeter, c.Y) << c.Unit;
    // biClrUsed 0 stands for the full table of the depth, not a count.
    EXPECT_EQ(h.biClrUsed, 0u);
    // Rows of 8 bytes need no padding, so the stream is 40 + 1024 + 32 bytes.
    EXPECT_EQ(xfer.Stream().size(), 40u + 1024 + 8 * 4) << "the info header, 256 colours, then the rows";
  }
  TDsTransferBitmap none;
  // Build refuses a null image, and likewise an image with no width or height set.
  EXPECT_FALSE(none.Build(nullptr, TWUN_PIXELS, 1, 1));
  TkelImage empty;
  EXPECT_FALSE(none.Build(&empty, TWUN_PIXELS, 1, 1));
}

// The native transfer gives the cached block itself away: it must hold just the bitmap, even when an earlier,
// larger bitmap made it, and the cache must not keep it.
TEST(TransferBitmap, TheBlockGivenAwayHoldsJustTheBitmapAndLeavesNothingCached) {
  // Square 24-bit images painted with Pattern.
  auto image = [](int32_t side) {
    auto i = std::make_unique<TkelImage>();
    i->SetWidth(side);
    i->SetHeight(side);
    i->SetBitCount(24);
    for (int64_t y = 0; y < side; ++y)
      for (int64_t b = 0; b < 3 * side; ++b) i->GetScanLine(y)[b] = Pattern(b / 3, y, static_cast<int>(b % 3));
    return i;
  };
  // The large image is about 3 MB. The small one's 30-byte rows pad to 32, giving 40 + 320 bytes.
  const auto large = image(1024), small = image(10);
  TDsTransferBitmap xfer;
  xfer.ResetAOI(1024, 1024);
  ASSERT_TRUE(xfer.Build(large.get(), TWUN_PIXELS, 1, 1));
  // Clear leaves room for the small Build to reuse whatever block the large bitmap left.
  xfer.Clear();
  ASSERT_TRUE(xfer.Build(small.get(), TWUN_PIXELS, 1, 1));
  const std::span<uint8_t> shown = xfer.Stream();
  ASSERT_EQ(shown.size(), 40u + 32 * 10);
  const std::vector<uint8_t> before(shown.begin(), shown.end());

  // TakeBlock gives the block's ownership away. Afterwards nothing is cached, the stream is empty,
  // and a second take returns nullptr.
  uint8_t* block = static_cast<uint8_t*>(xfer.TakeBlock());
  ASSERT_NE(block, nullptr);
  // malloc_usable_size gives the allocation's real size. Under 4096 shows the block was not handed
  // over with the large bitmap's 3 MB still attached.
  EXPECT_LT(malloc_usable_size(block), 4096u) << "the large bitmap's room went with it";
  EXPECT_EQ(std::vector<uint8_t>(block, block + before.size()), before);
  // Offset 40 + 9 * 32 is the last stored row. Bottom-up, that is picture row 0.
  EXPECT_EQ(block[40 + 9 * 32], Pattern(0, 0, 0)) << "the top row last";
  EXPECT_FALSE(xfer.Cached());
  EXPECT_TRUE(xfer.Stream().empty());
  EXPECT_EQ(xfer.TakeBlock(), nullptr);
  // The block came from the source's allocator, so it goes back through twFree.
  twFree(block);

  // After the take, a fresh Build must make a new block with the same bytes.
  ASSERT_TRUE(xfer.Build(small.get(), TWUN_PIXELS, 1, 1)) << "a new block for the next bitmap";
  EXPECT_EQ(std::vector<uint8_t>(xfer.Stream().begin(), xfer.Stream().end()), before);
}

TEST(TransferBitmap, SetAOILimitsEdgesAndPlacesTheRegion) {
  const struct {
    const char* Name;
    TRect In;
    uint16_t Result;
    TRect AOI;
    bool Moves, Visible;
  } cases[] = {
      {"inside", {300, 300, 600, 400}, 0, {300, 300, 600, 400}, true, true},
      {"whole image", {0, 0, 640, 480}, 0, {0, 0, 640, 480}, true, false},
      {"too large: kept corrected, region untouched", {-5, 10, 700, 900}, TWCC_BADVALUE, {0, 10, 640, 480}, false, false},
      {"left = right: whole image", {50, 10, 50, 90}, 0, {0, 0, 640, 480}, true, false},
      {"top = bottom after limiting", {10, 500, 90, 600}, TWCC_BADVALUE, {0, 0, 640, 480}, true, false},
  };
  for (const auto& c : cases) {
    TDsTransferBitmap xfer;
    // The image is 640x480. Edges are limited to it, and a limited area is answered TWCC_BADVALUE.
    // Left equal to right, or an area left empty after limiting, becomes the whole image. In the
    // last case, 500..600 limited to 480..480 is empty: the whole image, yet still TWCC_BADVALUE,
    // with the region moved.
    const TAOIOutcome o = xfer.SetAOI(c.In, 640, 480);
    EXPECT_EQ(o.Result, c.Result) << c.Name;
    EXPECT_EQ(xfer.AOI, c.AOI) << c.Name;
    EXPECT_EQ(o.MoveRegion, c.Moves) << c.Name;
    // The region is only checked when the outcome moves it. In the too-large case the control
    // stays where it was.
    if (c.Moves) {
      EXPECT_EQ(o.Region, c.AOI) << c.Name;
      EXPECT_EQ(o.RegionVisible, c.Visible) << c.Name;
    }
  }
}

// A reopened channel brings a picture of another size: the area follows it.
TEST(TransferBitmap, RefitAOIFollowsThePicturesNewSize) {
  const struct {
    const char* Name;
    TRect AOI;
    int32_t OldW, OldH, NewW, NewH;
    TRect Refitted;
    bool Visible;
  } cases[] = {
      {"the whole picture stays whole, larger", {0, 0, 640, 480}, 640, 480, 1024, 768, {0, 0, 1024, 768}, false},
      {"the whole picture stays whole, smaller", {0, 0, 1024, 768}, 1024, 768, 640, 480, {0, 0, 640, 480}, false},
      {"no area yet is the whole picture", {0, 0, 0, 0}, 0, 0, 640, 480, {0, 0, 640, 480}, false},
      {"an area inside both is kept", {100, 50, 420, 290}, 640, 480, 1024, 768, {100, 50, 420, 290}, true},
      {"an area cut at the new edges", {500, 300, 900, 700}, 1024, 768, 640, 480, {500, 300, 640, 480}, true},
      {"an area outside the new picture", {700, 500, 900, 700}, 1024, 768, 640, 480, {0, 0, 640, 480}, false},
      {"a stored area before any picture", {100, 50, 420, 290}, 0, 0, 640, 480, {100, 50, 420, 290}, true},
  };
  for (const auto& c : cases) {
    TDsTransferBitmap xfer;
    xfer.AOI = c.AOI;
    // Every refit is accepted, moves the region and drops the cache. An area cut at the new edges
    // goes from 900 to 640 and from 700 to 480. An area wholly outside becomes the whole picture,
    // and an old size of 0 keeps a stored area as it is.
    const TAOIOutcome o = xfer.RefitAOI(c.OldW, c.OldH, c.NewW, c.NewH);
    EXPECT_EQ(xfer.AOI, c.Refitted) << c.Name;
    EXPECT_EQ(o.Result, 0) << c.Name;
    EXPECT_TRUE(o.MoveRegion) << c.Name;
    EXPECT_EQ(o.Region, c.Refitted) << c.Name;
    EXPECT_EQ(o.RegionVisible, c.Visible) << c.Name;
    EXPECT_FALSE(xfer.Cached()) << c.Name;
  }
}

// ---- image information and palette ---------------------------------------------------------------------------

TEST_F(Transfer, ImageInfoPerDepth) {
  // The expected answers per depth: 16 bits are reported as three 5-bit samples, and 32 bits as
  // three 8-bit samples. An 8-bit image with a colour table is palette, and without one it is
  // grey.
  const struct {
    int Bits;
    bool ColourTable;
    TW_INT16 Samples, PerSample, PixelType;
  } cases[] = {
      {1, false, 1, 1, TWPT_GRAY}, {8, false, 1, 8, TWPT_GRAY}, {8, true, 1, 8, TWPT_PALETTE},
      {16, false, 3, 5, TWPT_RGB}, {24, false, 3, 8, TWPT_RGB},  {32, false, 3, 8, TWPT_RGB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Bits);
    // A new source per case, so states and negotiated values do not carry over between depths.
    Source = std::make_unique<TTWAINSource>(&Ui);
    World.ImageBits = c.Bits;
    ASSERT_EQ(Open(), TWRC_SUCCESS);
    if (c.ColourTable) {
      // Version 0x300 with 256 entries. Red i against blue 255 - i keeps the table from being
      // grey, which decides TWPT_PALETTE over TWPT_GRAY.
      LOGPALETTE pal{0x300, 256, {}};
      for (int i = 0; i < 256; ++i) pal.palPalEntry[i] = PALETTEENTRY{static_cast<uint8_t>(i), 0, static_cast<uint8_t>(255 - i), 0};
      World.Last->Image->SetLogPalette(&pal);
    }
    ASSERT_EQ(Enable(false), TWRC_SUCCESS);
    // 150.5 and 75.5 are exact in Fix32 (fraction 0x8000), so EXPECT_DOUBLE_EQ holds after the
    // round trip.
    SetUnits(TWUN_INCHES, 150.5, 75.5);
    TW_IMAGEINFO info;
    std::memset(&info, 0xEE, sizeof info);
    ASSERT_EQ(Info(info), TWRC_SUCCESS);
    EXPECT_EQ(+info.ImageWidth, 640);
    EXPECT_EQ(+info.ImageLength, 480);
    EXPECT_EQ(info.SamplesPerPixel, c.Samples);
    EXPECT_EQ(info.BitsPerPixel, c.Bits);
    // Entries past SamplesPerPixel must be 0, not left at the 0xEE fill.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(info.BitsPerSample[i], i < c.Samples ? c.PerSample : 0) << i;
    EXPECT_EQ(info.PixelType, c.PixelType);
    EXPECT_EQ(info.Planar, 0);
    EXPECT_EQ(info.Compression, TWCP_NONE);
    EXPECT_DOUBLE_EQ(Fix32ToFloat(info.XResolution), 150.5);
    EXPECT_DOUBLE_EQ(Fix32ToFloat(info.YResolution), 75.5);
    Source.reset();
    World.Pump();
  }
}

TEST_F(Transfer, Palette8GivesTheColourTable) {
  Prepare(64, 32, 8);
  TW_PALETTE8 palette = Palette();
  // An 8-bit grey image gives a full table whose channels all equal the index.
  ASSERT_EQ(palette.NumColors, 256);
  EXPECT_EQ(palette.PaletteType, TWPA_RGB);
  for (int i = 0; i < 256; ++i) {
    const TW_ELEMENT8& e = palette.Colors[i];
    ASSERT_TRUE(e.Index == i && e.Channel1 == i && e.Channel2 == i && e.Channel3 == i) << i;
  }
  // A fresh source and a pumped world before preparing a 24-bit image, which has no table and must
  // answer 0 colours.
  Source = std::make_unique<TTWAINSource>(&Ui);
  World.Pump();
  Prepare(64, 32, 24);
  EXPECT_EQ(Palette().NumColors, 0);
}

// A colour table whose red and blue differ everywhere: each channel lands in its own place (a red-blue exchange,
// which a grey table cannot show, would fail here).
TEST_F(Transfer, Palette8KeepsRedGreenAndBlueApart) {
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  LOGPALETTE pal{0x300, 256, {}};
  for (int i = 0; i < 256; ++i)
    pal.palPalEntry[i] = PALETTEENTRY{static_cast<uint8_t>(i), static_cast<uint8_t>(i / 2), static_cast<uint8_t>(255 - i), 0};
  World.Last->Image->SetLogPalette(&pal);
  ASSERT_EQ(Enable(false), TWRC_SUCCESS);
  const TW_PALETTE8 palette = Palette();
  ASSERT_EQ(palette.NumColors, 256);
  EXPECT_EQ(palette.PaletteType, TWPA_RGB);
  for (int i = 0; i < 256; ++i) {
    const TW_ELEMENT8& e = palette.Colors[i];
    ASSERT_EQ(e.Index, i);
    // Channel1 must carry red, Channel2 green and Channel3 blue.
    ASSERT_EQ(e.Channel1, i) << "red of entry " << i;
    ASSERT_EQ(e.Channel2, i / 2) << "green of entry " << i;
    ASSERT_EQ(e.Channel3, 255 - i) << "blue of entry " << i;
  }
  TW_IMAGEINFO info{};
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  EXPECT_EQ(info.PixelType, TWPT_PALETTE);
}

TEST_F(Transfer, WithoutImageOrWindowTheTriplesAnswerSequenceError) {
  // The window comes up without an image.
  World.HasImage = false;
  ASSERT_EQ(Open(), TWRC_SUCCESS);
  // No frame: the source asks to be closed and stays enabled; force the transfer state by the window's call.
  World.Last->NothingToTransfer = false;
  ASSERT_EQ(Enable(true), TWRC_SUCCESS);
  // The window's notification moves the source to state 6 even though there is nothing to send.
  World.Last->WMNotifySource();
  ASSERT_EQ(Source->State, 600);
  TW_IMAGEINFO info{};
  // Each image triplet fails with TWCC_SEQERROR, and the native handle stays null.
  EXPECT_EQ(Info(info), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  TW_HANDLE h;
  EXPECT_EQ(Native(h), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_EQ(h, nullptr);
  std::vector<uint8_t> buffer(4096);
  TW_IMAGEMEMXFER x;
  EXPECT_EQ(Strip(x, buffer), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  TW_SETUPMEMXFER setup{};
  // Memory setup still succeeds with a positive preferred size, and no document is counted.
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  EXPECT_GT(+setup.Preferred, 0u);
  EXPECT_EQ(DocumentNumber(), 1u);

  // Closed: no window.
  TW_PENDINGXFERS pending{};
  // With the source closed there is no window, and transfers and MSG_SET layout still fail with a
  // sequence error.
  ASSERT_EQ(Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
  ASSERT_EQ(Disable(), TWRC_SUCCESS);
  ASSERT_EQ(Close(), TWRC_SUCCESS);
  EXPECT_EQ(Strip(x, buffer), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  TW_IMAGELAYOUT layout{};
  EXPECT_EQ(Layout(MSG_SET, layout), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_SEQERROR);
  // MSG_GET still succeeds, answering a frame of zeros.
  EXPECT_EQ(Layout(MSG_GET, layout), TWRC_SUCCESS);  // an empty frame
  EXPECT_EQ(layout.Frame.Right.Whole, 0);
}

// ---- layout --------------------------------------------------------------------------------------------------

TEST_F(Transfer, LayoutConvertsFramesInEveryUnit) {
  // The resolution is pixels per unit. At 300 per inch, a bottom of 1.5 in (0x8000) is 450. At 100
  // per centimeter, 0.5 cm is 50. At 25 per pica, 10 picas are 250. At 0.5 per twip, 200 twips are
  // 100. Points at 72 map one to one, dropping fractions.
  Prepare(640, 480, 8);
  const struct {
    uint32_t Unit;
    double Res;
    TW_FRAME Frame;
    TRect AOI;
  } cases[] = {
      {TWUN_INCHES, 300, {{1, 0}, {1, 0}, {2, 0}, {1, 0x8000}}, {300, 300, 600, 450}},
      // Thirds of an inch are no whole number of pixels: 1/3 inch at 300 per inch is 100 pixels when rounded
      // (99.998 as sent), 99 when cut.
      {TWUN_INCHES, 300, {{0, 0x5555}, {0, 0x5555}, {0, 0xAAAB}, {1, 0x5555}}, {100, 100, 200, 400}},
      {TWUN_CENTIMETERS, 100, {{0, 0x8000}, {1, 0}, {2, 0}, {3, 0}}, {50, 100, 200, 300}},
      {TWUN_PICAS, 25, {{2, 0}, {2, 0}, {10, 0}, {4, 0}}, {50, 50, 250, 100}},
      {TWUN_TWIPS, 0.5, {{200, 0}, {20, 0}, {1000, 0}, {600, 0}}, {100, 10, 500, 300}},
      {TWUN_POINTS, 72, {{5, 0x8000}, {6, 0}, {70, 0}, {80, 0}}, {5, 6, 70, 80}},  // whole parts only
      {TWUN_PIXELS, 300, {{7, 0}, {8, 0}, {600, 0}, {470, 0}}, {7, 8, 600, 470}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Unit);
    // Each case sets its own unit and resolution on both the capability and the window before the
    // frame is set.
    SetUnits(c.Unit, c.Res, c.Res);
    TW_IMAGELAYOUT set{c.Frame, 5, 6, 7};
    ASSERT_EQ(Layout(MSG_SET, set), TWRC_SUCCESS);
    EXPECT_EQ(World.Last->GetAOI(), c.AOI);
    EXPECT_EQ(World.Last->Region, c.AOI);
    EXPECT_TRUE(World.Last->RegionVisible);
    TW_IMAGELAYOUT got{};
    ASSERT_EQ(Layout(MSG_GET, got), TWRC_SUCCESS);
    if (c.Unit == TWUN_POINTS) {
      EXPECT_EQ(got.Frame.Left.Whole, 5);
      EXPECT_EQ(got.Frame.Left.Frac, 0);
    } else {
      // Apart from points, the frame read back must be bit-identical to the one set, thirds
      // (0x5555) included. So the conversion back from pixels must reproduce the exact Fix32
      // values.
      EXPECT_EQ(std::memcmp(&got.Frame, &c.Frame, sizeof got.Frame), 0);
    }
    // The document, page and frame numbers are kept as given.
    EXPECT_EQ(+got.DocumentNumber, 5u);
    EXPECT_EQ(+got.PageNumber, 6u);
    EXPECT_EQ(+got.FrameNumber, 7u);
  }
}

TEST_F(Transfer, LayoutCorrectionsResetAndEmptyFrames) {
  Prepare(640, 480, 8);
  SetUnits(TWUN_PIXELS, 300, 300);
  TW_IMAGELAYOUT set{{{100, 0}, {100, 0}, {200, 0}, {200, 0}}, 1, 1, 1};
  ASSERT_EQ(Layout(MSG_SET, set), TWRC_SUCCESS);
  // The move count is recorded so the corrected set can be shown not to move the region control.
  const int moves = World.Last->RegionMoves;

  // Larger than the image: limited, answered as corrected, the region control left where it was.
  set.Frame = TW_FRAME{{-3, 0}, {10, 0}, {1000, 0}, {900, 0}};
  // -3 becomes 0, 1000 becomes 640 and 900 becomes 480. The answer is TWRC_CHECKSTATUS, and the
  // control keeps the earlier 100..200 square.
  ASSERT_EQ(Layout(MSG_SET, set), TWRC_CHECKSTATUS);
  EXPECT_EQ(World.Last->GetAOI(), (TRect{0, 10, 640, 480}));
  EXPECT_EQ(World.Last->RegionMoves, moves);
  EXPECT_EQ(World.Last->Region, (TRect{100, 100, 200, 200}));

  // Left = Right: the whole image.
  set.Frame = TW_FRAME{{50, 0}, {10, 0}, {50, 0}, {90, 0}};
  ASSERT_EQ(Layout(MSG_SET, set), TWRC_SUCCESS);
  EXPECT_EQ(World.Last->GetAOI(), (TRect{0, 0, 640, 480}));
  // A whole-image area hides the region.
  EXPECT_FALSE(World.Last->RegionVisible);

  set = TW_IMAGELAYOUT{{{1, 0}, {2, 0}, {3, 0}, {4, 0}}, 9, 9, 9};
  ASSERT_EQ(Layout(MSG_SET, set), TWRC_SUCCESS);
  TW_IMAGELAYOUT got{};
  // MSG_RESET answers the whole 640x480 frame, with the document, page and frame numbers all back
  // to 1.
  ASSERT_EQ(Layout(MSG_RESET, got), TWRC_SUCCESS);
  EXPECT_EQ(got.Frame.Left.Whole, 0);
  EXPECT_EQ(got.Frame.Right.Whole, 640);
  EXPECT_EQ(got.Frame.Bottom.Whole, 480);
  EXPECT_EQ(+got.DocumentNumber, 1u);
  EXPECT_EQ(+got.PageNumber, 1u);
  EXPECT_EQ(+got.FrameNumber, 1u);
  // Null data is refused with TWCC_BADVALUE.
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BADVALUE);
}

// ---- native transfer -----------------------------------------------------------------------------------------

TEST_F(Transfer, NativeBlockIsAPackedBitmapTheApplicationFrees) {
  struct Case {
    int32_t w, h;
    int bits;
    size_t stride;
  };
  // Rows that need padding, and a picture of a few megabytes.
  for (const Case c : {Case{37, 11, 8, 40}, Case{37, 11, 24, 112}, Case{1283, 1201, 24, 3852}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << "x" << c.bits);
    Source = std::make_unique<TTWAINSource>(&Ui);
    World.Pump();
    Prepare(c.w, c.h, c.bits);
    TW_HANDLE h;
    ASSERT_EQ(Native(h), TWRC_XFERDONE);
    ASSERT_NE(h, nullptr);
    const uint8_t* p = static_cast<const uint8_t*>(h);
    const BITMAPINFOHEADER hdr = LoadInfoHeader(p);
    // Only the 8-bit image carries the 1024-byte grey table.
    const size_t table = c.bits == 8 ? 1024 : 0;
    EXPECT_EQ(hdr.biSize, 40u);
    EXPECT_EQ(hdr.biWidth, c.w);
    EXPECT_EQ(hdr.biHeight, c.h);
    EXPECT_EQ(hdr.biPlanes, 1);
    EXPECT_EQ(hdr.biBitCount, c.bits);
    EXPECT_EQ(hdr.biCompression, BI_RGB);
    EXPECT_EQ(hdr.biSizeImage, c.stride * c.h);
    // The first byte of grey entry i, its blue, must be i.
    for (size_t i = 0; i < table / 4; ++i) ASSERT_EQ(p[40 + 4 * i], i) << "grey table";
    const int bpp = c.bits / 8;
    std::vector<uint8_t> want(size_t(c.w) * bpp), got(want.size());
    for (int r = 0; r < c.h; ++r) {  // bottom-up
      // Stored bottom-up: block row r is picture row h - 1 - r, with bytes in the painted memory
      // order.
      for (size_t b = 0; b < want.size(); ++b) want[b] = Pattern(b / bpp, c.h - 1 - r, b % bpp);
      got.assign(p + 40 + table + r * c.stride, p + 40 + table + r * c.stride + want.size());
      ASSERT_EQ(got, want) << "row " << r;
    }
    // The application frees the native block with free.
    free(h);
    // One native transfer brings the document number from 1 to 2.
    EXPECT_EQ(DocumentNumber(), 2u);
  }
}

// ---- memory transfer -----------------------------------------------------------------------------------------

TEST_F(Transfer, MemoryStripsArriveTopDownWithTheLastShortStrip) {
  Prepare(640, 480, 8);
  TW_SETUPMEMXFER setup{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  // The minimum is one 640-byte row. Maximum and preferred are the whole image, 307200 bytes.
  EXPECT_EQ(+setup.MinBufSize, 640u);
  EXPECT_EQ(+setup.MaxBufSize, 640u * 480);
  EXPECT_EQ(+setup.Preferred, 640u * 480);
  std::vector<uint8_t> buffer(640 * 100);
  std::vector<TW_UINT32> offsets;
  for (int i = 0;; ++i) {
    TW_IMAGEMEMXFER x;
    const TW_UINT16 rc = Strip(x, buffer);
    // 480 rows in 100-row buffers make four full strips and a last strip of 80 rows, and only the
    // last answers TWRC_XFERDONE.
    ASSERT_EQ(rc, i < 4 ? TWRC_SUCCESS : TWRC_XFERDONE) << i;
    EXPECT_EQ(+x.BytesPerRow, 640u);
    EXPECT_EQ(+x.Columns, 640u);
    EXPECT_EQ(+x.XOffset, 0u);
    EXPECT_EQ(+x.Rows, i < 4 ? 100u : 80u);
    EXPECT_EQ(+x.BytesWritten, +x.Rows * 640);
    EXPECT_EQ(x.Compression, TWCP_NONE);
    offsets.push_back(+x.YOffset);
    // Rows arrive top-down, so each strip's first byte belongs to picture row YOffset.
    EXPECT_EQ(buffer[0], Pattern(0, +x.YOffset, 0)) << "top row first";
    EXPECT_EQ(buffer[640 * (+x.Rows - 1) + 639], Pattern(639, +x.YOffset + +x.Rows - 1, 0));
    if (rc == TWRC_XFERDONE) break;
  }
  EXPECT_EQ(offsets, (std::vector<TW_UINT32>{0, 100, 200, 300, 400}));
  EXPECT_EQ(DocumentNumber(), 2u);
  // Asked again: done at once with nothing written, and the numbers count once more.
  TW_IMAGEMEMXFER x;
  // Asking again answers done at once with nothing written, yet the document number counts again,
  // to 3.
  ASSERT_EQ(Strip(x, buffer), TWRC_XFERDONE);
  EXPECT_EQ(+x.BytesWritten, 0u);
  EXPECT_EQ(DocumentNumber(), 3u);
  const std::string log = twtest::ReadFile(Source->Log.LogFilename);
  // The trace records the last strip's offset, 400, then the success line.
  EXPECT_NE(log.find("Incremented pointer\nSet structure Y:\n400\nCopied buffer memory\nMemory buffer Success\n"), std::string::npos);
  EXPECT_NE(log.find("XferDone returned\n"), std::string::npos);
}

TEST_F(Transfer, MemoryByteOrderPerDepth) {
  // 24 bits arrive red-green-blue, 32 bits keep the bitmap's blue-green-red-reserved.
  for (int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    Source = std::make_unique<TTWAINSource>(&Ui);
    World.Pump();
    Prepare(33, 7, bits);
    // 3-row buffers over 7 rows arrive as strips of 3, 3 and 1 rows.
    const std::vector<uint8_t> all = MemoryTransfer(3);
    const int bpp = bits / 8;
    // The stride is padded to 4: 99 bytes become 100 at 24 bits, and 32 bits give 132. The total
    // shows that BytesPerRow counts the padding.
    const size_t stride = (33 * bpp + 3) / 4 * 4;
    ASSERT_EQ(all.size(), stride * 7);
    for (int y = 0; y < 7; ++y)
      for (int x = 0; x < 33; ++x)
        for (int c = 0; c < bpp; ++c) {
          // At 24 bits, transfer byte c is painted channel 2 - c, red first. At 32 bits the bytes
          // keep their painted order.
          const int source = bits == 24 ? 2 - c : c;
          ASSERT_EQ(all[y * stride + x * bpp + c], Pattern(x, y, source)) << y << "," << x << "," << c;
        }
  }
}

TEST_F(Transfer, OneRowStripsOfATallImageAreNeverCutShort) {
  Prepare(4, 1100, 8);
  std::vector<TW_UINT32> offsets;
  // 1100 one-row strips, one call per row, must all succeed and never trip the call limit, as the
  // timed-out line's absence shows.
  const std::vector<uint8_t> all = MemoryTransfer(1, &offsets);
  ASSERT_EQ(offsets.size(), 1100u);
  EXPECT_EQ(offsets.back(), 1099u);
  ASSERT_EQ(all.size(), 4u * 1100);
  EXPECT_EQ(all[4 * 1099 + 3], Pattern(3, 1099, 0));
  EXPECT_EQ(twtest::ReadFile(Source->Log.LogFilename).find("XferDone Timed Out"), std::string::npos);
}

// Only failing calls can pile up past one call per row; the application is told the image did not come.
TEST_F(Transfer, CallsPastTheLimitFailInsteadOfReportingDone) {
  Prepare(16, 4, 8);
  // A minimum of 0 lets buffers smaller than a row reach the strip code, where each fails.
  Source->MemMinBufSize = 0;
  std::vector<uint8_t> tiny(8), row(16);
  TW_IMAGEMEMXFER x;
  // Four rows plus 64 failing calls. Past that, even a good one-row buffer fails with TWCC_BUMMER,
  // writes nothing and counts no document.
  for (int i = 0; i < 4 + 64; ++i) ASSERT_EQ(Strip(x, tiny), TWRC_FAILURE) << i;
  EXPECT_EQ(Strip(x, row), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BUMMER);
  EXPECT_EQ(+x.BytesWritten, 0u);
  EXPECT_NE(twtest::ReadFile(Source->Log.LogFilename).find("XferDone Timed Out\n"), std::string::npos);
  EXPECT_EQ(DocumentNumber(), 1u);
  // The count starts over: the whole image still comes.
  EXPECT_EQ(MemoryTransfer(4).size(), 16u * 4);
}

TEST_F(Transfer, BadBuffersAreRefusedAndTheBoxShowsOnlyWithTheWindow) {
  Prepare(640, 48, 8);
  TW_SETUPMEMXFER setup{};
  ASSERT_EQ(Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  std::vector<uint8_t> small(100);
  TW_IMAGEMEMXFER x;
  // 100 bytes is below the 640-byte minimum: TWCC_BADVALUE with nothing written.
  EXPECT_EQ(Strip(x, small), TWRC_FAILURE) << "below the minimum";
  EXPECT_EQ(Status(), TWCC_BADVALUE);
  EXPECT_EQ(+x.BytesWritten, 0u);

  std::vector<uint8_t> row(640);
  x = TW_IMAGEMEMXFER{};
  x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, 640, nullptr};
  // A null memory pointer and null data are both refused with TWCC_BADVALUE.
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_FAILURE) << "no memory";
  EXPECT_EQ(Status(), TWCC_BADVALUE);
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, nullptr), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BADVALUE);

  // Below one row without a set-up minimum: the box, only while the window shows.
  Source->MemMinBufSize = 0;
  // Without the set-up minimum, a buffer below one row is still refused. The box only shows while
  // the window is visible.
  EXPECT_EQ(Strip(x, small), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BADVALUE);
  EXPECT_TRUE(World.Messages.empty());
  World.Last->Visible = true;
  EXPECT_EQ(Strip(x, small), TWRC_FAILURE);
  EXPECT_EQ(World.Messages, std::vector<std::string>{"Buffer is too small for strip transfers"});
  World.Last->Visible = false;

  // Handles work like pointers: a handle is its memory here.
  TW_HANDLE handle = twAlloc(640 * 48, true);
  x = TW_IMAGEMEMXFER{};
  x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_HANDLE, 640 * 48, handle};
  // 640 * 48 bytes hold the whole image, so one call answers done. Byte 5 of the last row is
  // checked against Pattern.
  EXPECT_EQ(Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_XFERDONE);
  EXPECT_EQ(static_cast<uint8_t*>(handle)[640 * 47 + 5], Pattern(5, 47, 0));
  free(handle);
}

// A memory transfer's trace lines reach the log in one block, when the transfer ends or when another triplet
// comes before its end: all of them, in the order they were written.
TEST_F(Transfer, MemoryStripsTraceTogetherWhenTheTransferEndsOrIsInterrupted) {
  Prepare(640, 480, 8);
  std::vector<uint8_t> buffer(640 * 100);
  auto strip = [](int y) {
    return "ImageMemXferMsg\nIncremented pointer\nSet structure Y:\n" + std::to_string(y) + "\nCopied buffer memory\n";
  };
  // The log so far, against which the held strip lines are measured.
  const std::string before = twtest::ReadFile(Source->Log.LogFilename);
  TW_IMAGEMEMXFER x;
  ASSERT_EQ(Strip(x, buffer), TWRC_SUCCESS);
  // After a strip that is not the last, nothing new reaches the file.
  EXPECT_EQ(twtest::ReadFile(Source->Log.LogFilename), before) << "held while the transfer goes on";
  TW_IMAGEINFO info;
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  // The image-information triplet first writes the held strip lines, then its own line.
  EXPECT_EQ(twtest::ReadFile(Source->Log.LogFilename), before + strip(0) + "ImageInfoMsg\n");
  for (int y = 100; y < 400; y += 100) ASSERT_EQ(Strip(x, buffer), TWRC_SUCCESS);
  ASSERT_EQ(Strip(x, buffer), TWRC_XFERDONE);
  // The last strip writes every held line in order, ending with the success line.
  EXPECT_EQ(twtest::ReadFile(Source->Log.LogFilename), before + strip(0) + "ImageInfoMsg\n" + strip(100) + strip(200) +
                                                           strip(300) + strip(400) + "Memory buffer Success\n");
}

// An interrupted memory transfer must leave nothing behind: the next transfer of either kind starts from an
// untouched bitmap (not turned over, not colour-swapped) and from the first row.
TEST_F(Transfer, InterruptedMemoryTransferLeavesTheNextTransferIntact) {
  // Three ways to break off a memory transfer after its first strip.
  const struct {
    const char* Name;
    std::function<void(Transfer&)> Interrupt;
  } roads[] = {
      {"end of transfer",
       [](Transfer& t) {
         TW_PENDINGXFERS p{};
         ASSERT_EQ(t.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &p), TWRC_SUCCESS);
         ASSERT_EQ(t.Disable(), TWRC_SUCCESS);
       }},
      {"reset", [](Transfer& t) {
         TW_PENDINGXFERS p{};
         ASSERT_EQ(t.Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_RESET, &p), TWRC_SUCCESS);
         ASSERT_EQ(t.Disable(), TWRC_SUCCESS);
       }},
      {"disable", [](Transfer& t) { ASSERT_EQ(t.Disable(), TWRC_SUCCESS); }},
  };
  for (const auto& road : roads) {
    SCOPED_TRACE(road.Name);
    Source = std::make_unique<TTWAINSource>(&Ui);
    World.Pump();
    Prepare(21, 9, 24);
    // 21 pixels at 3 bytes pad to 64-byte rows, so a buffer of 128 bytes takes two of the nine
    // rows.
    std::vector<uint8_t> buffer(64 * 2);
    TW_IMAGEMEMXFER x;
    ASSERT_EQ(Strip(x, buffer), TWRC_SUCCESS);  // two of nine rows
    road.Interrupt(*this);
    // Enabling again must reach state 6 whichever way the transfer was broken off.
    ASSERT_EQ(Enable(false), TWRC_SUCCESS);
    ASSERT_EQ(Source->State, 600);
    TW_HANDLE h;
    ASSERT_EQ(Native(h), TWRC_XFERDONE);
    const uint8_t* p = static_cast<const uint8_t*>(h) + 40;
    for (int r = 0; r < 9; ++r)
      for (int b = 0; b < 63; ++b) ASSERT_EQ(p[r * 64 + b], Pattern(b / 3, 8 - r, b % 3)) << r << "," << b;
    free(h);
    ASSERT_EQ(Strip(x, buffer), TWRC_SUCCESS);
    EXPECT_EQ(+x.YOffset, 0u);
    // The next memory transfer restarts at row 0 with red first, which is painted channel 2.
    EXPECT_EQ(buffer[0], Pattern(0, 0, 2)) << "red first";
  }
}

// ---- file transfer -------------------------------------------------------------------------------------------

class FileTransfer : public Transfer {
 public:
  void SetUp() override {
    Transfer::SetUp();
    // A folder per test name, so the files of one test never meet another's.
    Dir = twtest::TestHome() + "/files-" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(Dir);
  }
  TW_UINT16 SetName(const std::string& name) {
    TW_SETUPFILEXFER setup{};
    // At most sizeof - 1 bytes are copied into the zeroed record, so the name always ends in a
    // zero byte.
    std::strncpy(setup.FileName, name.c_str(), sizeof setup.FileName - 1);
    setup.Format = TWFF_BMP;
    return Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup);
  }
  // The file transfer takes no data: the name comes from the preceding setup.
  TW_UINT16 SaveFile() { return Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr); }
  std::string Dir;
};

TEST_F(FileTransfer, FormatByExtensionElseTheSourcesFileFormat) {
  Prepare(48, 30, 24);
  const struct {
    const char* Name;
    int FileFormat;    // ICAP_IMAGEFILEFORMAT
    const char* Magic;  // the file's first bytes
  } cases[] = {
      {"a.bmp", TWFF_PNG, "BM"},          {"b.png", TWFF_BMP, "\x89PNG"}, {"c.tif", TWFF_BMP, "II*"},
      {"d.tmp", TWFF_PNG, "\x89PNG"},     {"e", TWFF_TIFF, "II*"},        {"f.tmp", TWFF_BMP, "BM"},
      {"g.gif", TWFF_BMP, "BM"},  // a format we cannot write
  };
  // The file format is offered once the application chose file transfers.
  World.Last->Settings.XferMech = TWSX_FILE;
  // The format capability is reset after the mechanism becomes file, so it is offered.
  World.Last->ResetCapability(Source->Capabilities, ICAP_IMAGEFILEFORMAT);
  TW_UINT32 number = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    Source->Capabilities.Find(ICAP_IMAGEFILEFORMAT)->SetCurrentValue(TwValue(c.FileFormat));
    const std::string file = Dir + "/" + c.Name;
    ASSERT_EQ(SetName(file), TWRC_SUCCESS);
    ASSERT_EQ(SaveFile(), TWRC_XFERDONE);
    // Each save counts one document, starting from 2.
    EXPECT_EQ(DocumentNumber(), ++number);
    const std::string bytes = twtest::ReadFile(file);
    EXPECT_EQ(bytes.substr(0, std::strlen(c.Magic)), c.Magic);
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    ASSERT_TRUE(PilRgb(file, rgb, w, h));
    ASSERT_EQ(w, 48);
    ASSERT_EQ(h, 30);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 48; ++x)
        for (int k = 0; k < 3; ++k) ASSERT_EQ(rgb[(y * 48 + x) * 3 + k], Pattern(x, y, 2 - k)) << y << "," << x;
  }
}

TEST_F(FileTransfer, TheFileHoldsTheAreaOfInterestAndOurReaderAgrees) {
  Prepare(64, 40, 8);
  SetUnits(TWUN_PIXELS, 300, 300);
  // In pixels the area is 10..42 by 5..25, a 32x20 crop.
  TW_IMAGELAYOUT set{{{10, 0}, {5, 0}, {42, 0}, {25, 0}}, 1, 1, 1};
  ASSERT_EQ(Layout(MSG_SET, set), TWRC_SUCCESS);
  TW_IMAGEINFO info{};
  ASSERT_EQ(Info(info), TWRC_SUCCESS);
  const std::string file = Dir + "/crop.png";
  ASSERT_EQ(SetName(file), TWRC_SUCCESS);
  ASSERT_EQ(SaveFile(), TWRC_XFERDONE);
  TkelPNGImage reader;
  Loaded loaded;
  LoadWith(reader, file, loaded);
  ASSERT_EQ(loaded.error, EC_OK);
  const Picture pic = loaded.picture();
  // The PNG's size must match what image information reports for the crop.
  ASSERT_EQ(pic.width, +info.ImageWidth);
  ASSERT_EQ(pic.height, +info.ImageLength);
  ASSERT_EQ(pic.width, 32);
  ASSERT_EQ(pic.height, 20);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 32; ++x) ASSERT_EQ(pic.rgb[(y * 32 + x) * 3], Pattern(10 + x, 5 + y, 0)) << y << "," << x;
}

TEST_F(FileTransfer, AFailedSaveIsAFailureAndCountsNothing) {
  Prepare(16, 16, 8);
  const std::string file = Dir + "/gone/image.bmp";
  std::filesystem::create_directories(Dir + "/gone");
  ASSERT_EQ(SetName(file), TWRC_SUCCESS);
  // The setup accepted the name. The folder is removed before the transfer, so the save itself
  // fails.
  std::filesystem::remove(Dir + "/gone");  // the folder vanishes before the transfer
  // Visible, so the failure's warning reaches the messages.
  World.Last->Visible = true;
  EXPECT_EQ(SaveFile(), TWRC_FAILURE);
  EXPECT_EQ(Status(), TWCC_BUMMER);
  // A failed save answers TWCC_BUMMER and counts no document.
  EXPECT_EQ(DocumentNumber(), 1u);
  // A warning that names the file and the system's reason, and the same line in the trace.
  const std::string report = "Could not save the image as " + file + ": " + std::strerror(ENOENT) + ".";
  ASSERT_EQ(World.Messages.size(), 1u);
  EXPECT_EQ(World.Messages[0], "warning: " + report);
  EXPECT_NE(twtest::ReadFile(Source->Log.LogFilename).find(report + "\n"), std::string::npos);
  // And the next save, into a good place, is not blamed for the earlier error.
  World.Messages.clear();
  ASSERT_EQ(SetName(Dir + "/ok.bmp"), TWRC_SUCCESS);
  EXPECT_EQ(SaveFile(), TWRC_XFERDONE);
  EXPECT_TRUE(World.Messages.empty());
}

TEST_F(FileTransfer, SetupRefusesNamesThatCannotBeWritten) {
  // The source is in state 4, where a file name can be set up.
  ReachState(4);
  const std::string readOnly = Dir + "/ro";
  std::filesystem::create_directories(readOnly);
  // Read and execute only, so a file inside it cannot be created.
  chmod(readOnly.c_str(), 0500);
  const bool root = geteuid() == 0;  // root writes anywhere; the read-only case then proves nothing
  const struct {
    std::string Name;
    TW_UINT16 Rc;
  } cases[] = {
      {Dir, TWRC_FAILURE},                            // a folder
      {Dir + "/missing/x.bmp", TWRC_FAILURE},         // a missing folder
      {readOnly + "/x.bmp", root ? TWRC_SUCCESS : TWRC_FAILURE},
      {Dir + "/fine.bmp", TWRC_SUCCESS},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SetName(c.Name), c.Rc) << c.Name;
    if (c.Rc == TWRC_FAILURE) {
      // Every refused name is answered with TWCC_BADVALUE.
      EXPECT_EQ(Status(), TWCC_BADVALUE) << c.Name;
    }
  }
  // Write permission is restored, so the test folder can be removed afterwards.
  chmod(readOnly.c_str(), 0700);
}

}  // namespace
