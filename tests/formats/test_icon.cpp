/*
 * Tests the icon reader three ways: icons written by outside encoders must decode as netpbm
 * decodes them, icons built byte by byte in memory must give known top-down RGB pixels, and
 * damaged icons must end in one specific error code. IconBuilder holds the fields of the icon
 * directory and of the first image's header, and Build lays them out in file order. Each test
 * reads through a fresh TkelICONImage with the LoadWith or ReadBytesWith helpers into a Loaded,
 * whose error, bits() and picture() the checks compare. The last test checks that saving an icon,
 * by name or by format, is refused.
 */
#include <gtest/gtest.h>

#include "formats/kelIconImage.h"
#include "formats/kelImageFileMgr.h"
#include "misc_test_util.h"
#include "outside_tools.h"

namespace {

using namespace kel_misc;

// Icons other programs write: ImageMagick's 32-bit entries (two sizes: the first is read) and netpbm's
// colour-mapped one match netpbm's own decoding of the first image; PNG-compressed entries are refused.
TEST(Icon, FilesOtherEncodersWriteReadAsNetpbmReadsThem) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  TempDir dir;
  Dib src(45, 13, 24);
  FillMixed(src, 21);
  Picture few = PictureOf(src);
  // Keeping the top two bits of each channel leaves at most 4 levels per channel, so at most 64
  // colours, which fit an 8-bit colour table; that is why the colour-mapped icon can match the
  // source exactly.
  for (auto& c : few.rgb) c = c & 0xC0;
  WritePpm(dir / "few.ppm", few);
  const std::string f = dir / "few.ppm";
  // ImageMagick writes a 32 and a 16 entry; only the first, 32-bit one is read, as the fixture's
  // bits expects.
  ASSERT_EQ(kel_test::Run("/usr/bin/convert '" + f + "' -define icon:auto-resize=32,16 '" + (dir / "im.ico") + "' 2>/dev/null"), 0);
  ASSERT_EQ(kel_test::Run("pamtowinicon '" + f + "' > '" + (dir / "nb.ico") + "' 2>/dev/null"), 0);
  const struct {
    const char* name;
    int bits;
    const Picture* exact;  // the source itself, where the encoder keeps the pixels
  } fixtures[] = {{"im.ico", 32, nullptr}, {"nb.ico", 8, &few}};
  for (const auto& fx : fixtures) {
    TkelICONImage reader;
    Loaded back;
    LoadWith(reader, dir / fx.name, back);
    ASSERT_EQ(back.error, EC_OK) << fx.name;
    EXPECT_EQ(back.bits(), fx.bits) << fx.name;
    // The reference is netpbm's decoding of image 0 with the alpha channel dropped (channels 0 to
    // 2 kept), so only colours are compared.
    const Picture netpbm =
        NetpbmRgb("winicontopam -image=0 '" + (dir / fx.name) + "' | pamchannel -tupletype RGB 0 1 2 | pamtopnm");
    EXPECT_TRUE(SamePicture(back.picture(), netpbm)) << fx.name;
    if (fx.exact) {
      EXPECT_TRUE(SamePicture(back.picture(), *fx.exact)) << fx.name;
    }
  }
  EXPECT_EQ(TkelICONImage().Count(), 0);

  // The PIL-written 64 by 64 icon is expected to be refused as an unsupported format.
  ASSERT_EQ(kel_test::Run("/usr/bin/python3 -c \"import sys; from PIL import Image; "
                          "Image.open(sys.argv[1]).resize((64, 64)).save(sys.argv[2])\" '" + f + "' '" + (dir / "pil.ico") +
                          "' 2>/dev/null"),
            0);
  TkelICONImage reader;
  Loaded png;
  LoadWith(reader, dir / "pil.ico", png);
  EXPECT_EQ(int{png.error}, int{EC_FORMATNOTSUPPORTED});
}

// An icon in memory: directory, entries pointing at the first image, header, colours, pixels, mask.
struct IconBuilder {
  int32_t width = 2, height = 2;
  uint16_t bits = 8, planes = 1;
  uint32_t compression = BI_RGB, clrUsed = 0, headerSize = 40;
  uint16_t entries = 1;
  std::vector<uint8_t> colours;  // 4 bytes each
  std::vector<uint8_t> extra;    // after the header: masks
  std::vector<uint8_t> pixels;
  Bytes Build() const {
    Bytes b;
    Put16LE(b, 0);
    Put16LE(b, 1);
    Put16LE(b, entries);
    // The directory is 6 bytes and each entry 16, so with 3 entries the first image starts at byte
    // 54.
    const uint32_t offset = 6 + 16u * entries;
    for (int e = 0; e < entries; ++e) {
      b.insert(b.end(), {static_cast<uint8_t>(width), static_cast<uint8_t>(height), 0, 0});
      Put16LE(b, 1);
      Put16LE(b, bits);
      Put32LE(b, 40);
      Put32LE(b, e == 0 ? offset : 0xFFFFFFFFu);  // only the first entry may be read
    }
    Put32LE(b, headerSize);
    Put32LE(b, static_cast<uint32_t>(width));
    // The header height counts the pixel rows and the mask rows together, so a 2-row icon writes
    // 4.
    Put32LE(b, static_cast<uint32_t>(2 * height));
    Put16LE(b, planes);
    Put16LE(b, bits);
    Put32LE(b, compression);
    // In the 40-byte header these are the image size and the two resolutions, followed by the
    // colour count and the important-colour count.
    for (int i = 0; i < 3; ++i) Put32LE(b, 0);
    Put32LE(b, clrUsed);
    Put32LE(b, 0);
    // A longer header is padded with zeros, so the masks, colours and pixels start after all of
    // its bytes.
    if (headerSize > 40) b.resize(b.size() + headerSize - 40, 0);
    b.insert(b.end(), extra.begin(), extra.end());
    b.insert(b.end(), colours.begin(), colours.end());
    b.insert(b.end(), pixels.begin(), pixels.end());
    b.resize(b.size() + 4 * static_cast<size_t>(height), 0);  // the mask, never read
    return b;
  }
};

TEST(Icon, HandMadeIconsDecodeAsTheFormatDefinesThem) {
  struct Case {
    const char* why;
    IconBuilder icon;
    Bytes rgb;  // top-down
  };
  std::vector<Case> cases;
  {
    IconBuilder i;
    i.bits = 1;
    i.colours = {0, 0, 255, 0, 255, 0, 0, 0};  // red, blue
    i.pixels = {0x80, 0, 0, 0, 0x40, 0, 0, 0};  // bottom row: 1 0; top row: 0 1
    i.entries = 3;
    // Rows are stored bottom-up, so the expected pixels start with the second stored row: red,
    // blue, then blue, red.
    cases.push_back({"1-bit, the first of three entries", i, {255, 0, 0, 0, 0, 255, 0, 0, 255, 255, 0, 0}});
  }
  {
    IconBuilder i;
    i.bits = 4;
    i.clrUsed = 3;  // a short table: the pixels follow its three entries
    i.colours = {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0};
    i.pixels = {0x01, 0, 0, 0, 0x22, 0, 0, 0};
    // Table entries are blue, green, red, unused; the bottom row holds indexes 0 and 1, which give
    // (3,2,1) and (6,5,4), and the top row holds index 2 twice, which gives (9,8,7).
    cases.push_back({"4-bit with a short table", i, {9, 8, 7, 9, 8, 7, 3, 2, 1, 6, 5, 4}});
  }
  {
    IconBuilder i;
    i.bits = 8;
    i.clrUsed = 0xFFFFFFFFu;  // more than the depth holds: the full table is read
    i.colours.assign(256 * 4, 0);
    // Byte 2 of entry 5 is its red, so index 5 is (200,0,0).
    i.colours[4 * 5 + 2] = 200;
    i.pixels = {5, 0, 0, 0, 0, 5, 0, 0};
    cases.push_back({"8-bit with a huge colour count", i, {0, 0, 0, 200, 0, 0, 200, 0, 0, 0, 0, 0}});
  }
  {
    IconBuilder i;
    i.bits = 16;
    i.compression = BI_BITFIELDS;
    Put32LE(i.extra, 0x7C00);
    Put32LE(i.extra, 0x03E0);
    Put32LE(i.extra, 0x001F);
    // The bottom row is 0x7C00 (red) and 0x001F (blue), the top row 0x03E0 (green) and 0x7FFF
    // (white); each 5-bit 31 becomes 255.
    i.pixels = {0x00, 0x7C, 0x1F, 0x00, 0xE0, 0x03, 0xFF, 0x7F};
    cases.push_back({"16-bit 5-5-5 bit fields", i, {0, 255, 0, 255, 255, 255, 255, 0, 0, 0, 0, 255}});
  }
  {
    IconBuilder i;
    i.bits = 32;
    i.headerSize = 108;  // a longer header: the pixels follow it
    // Each pixel is blue, green, red, alpha; the bottom row gives (3,2,1) and (6,5,4).
    i.pixels = {1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 255, 10, 11, 12, 255};
    cases.push_back({"32-bit after a 108-byte header", i, {9, 8, 7, 12, 11, 10, 3, 2, 1, 6, 5, 4}});
  }
  for (const auto& c : cases) {
    TkelICONImage reader;
    Loaded back;
    ReadBytesWith(reader, c.icon.Build(), back);
    ASSERT_EQ(back.error, EC_OK) << c.why;
    EXPECT_EQ(back.picture().rgb, c.rgb) << c.why;
  }
}

TEST(Icon, MalformedIconsEndInTheirErrorCode) {
  auto with = [](auto change) {
    IconBuilder i;
    i.bits = 24;
    // A 2 by 2 24-bit image has 6 bytes of pixels per row, padded to 8, so two rows take 16 bytes.
    i.pixels.assign(16, 7);
    change(i);
    return i.Build();
  };
  Bytes offsetPast = with([](IconBuilder&) {});
  // The first entry's image offset sits at byte 18: the 6-byte directory plus 12 bytes into the
  // entry.
  StoreLE32(offsetPast.data() + 18, 100000);
  Bytes png = with([](IconBuilder&) {});
  const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  // With one entry the image starts at byte 22, so the PNG signature replaces the first bytes of
  // its header.
  std::memcpy(png.data() + 22, signature, 8);
  Bytes cut = with([](IconBuilder&) {});
  // This keeps the directory, the 40-byte header and 10 of the 16 pixel bytes.
  cut.resize(22 + 40 + 10);
  const struct {
    const char* why;
    Bytes file;
    TkelErrorCode error;
  } cases[] = {
      {"a huge colour count in a 24-bit icon", with([](IconBuilder& i) { i.clrUsed = 0x40000000; }), EC_READFROMFILE},
      {"image offset past the end", offsetPast, EC_READFROMFILE},
      {"a PNG entry", png, EC_FORMATNOTSUPPORTED},
      {"pixels cut short", cut, EC_ENDOFFILE},
      {"5-6-5 bit fields", with([](IconBuilder& i) {
         i.bits = 16;
         i.compression = BI_BITFIELDS;
         Put32LE(i.extra, 0xF800), Put32LE(i.extra, 0x07E0), Put32LE(i.extra, 0x001F);
       }),
       EC_FORMATNOTSUPPORTED},
      {"run-length compression", with([](IconBuilder& i) { i.compression = BI_RLE8; }), EC_FORMATNOTSUPPORTED},
      {"2-bit pixels", with([](IconBuilder& i) { i.bits = 2; }), EC_BITDEPTH},
      {"two planes", with([](IconBuilder& i) { i.planes = 2; }), EC_BADFORMAT},
      {"a header shorter than 40 bytes", with([](IconBuilder& i) { i.headerSize = 12; }), EC_BADFORMAT},
      {"no room for the image and its mask", with([](IconBuilder& i) { i.height = 0; }), EC_BADFORMAT},
      {"no entries", Bytes{0, 0, 1, 0, 0, 0}, EC_BADFORMAT},
      {"a cursor", Bytes{0, 0, 2, 0, 1, 0}, EC_BADFORMAT},
      {"directory only", Bytes{0, 0, 1, 0, 1, 0}, EC_READFROMFILE},
  };
  for (const auto& c : cases) {
    TkelICONImage reader;
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    EXPECT_EQ(int{back.error}, int{c.error}) << c.why;
  }
}

// Icons are read only: a save by extension or by format is refused before anything is written, and an
// existing file of that name stays as it was.
TEST(Icon, SavingAnIconIsRefusedAndTouchesNothing) {
  TempDir dir;
  Dib dib(4, 4, 24);
  TkelImageFileMgr& mgr = ImageFileMgr();
  kel_test::WriteFileBytes(dir / "old.ico", {'O', 'L', 'D'});
  const struct {
    const char* name;
    TkelFileFormat format;
  } cases[] = {{"x.ico", FF_ALL}, {"y.bin", FF_ICO}, {"old.ico", FF_ALL}};
  for (const auto& c : cases) {
    mgr.SaveToFile(dir / c.name, c.format, dib.handle());
    EXPECT_EQ(int{mgr.LastError()}, int{EC_FORMATNOTSUPPORTED}) << c.name;
  }
  EXPECT_EQ(dir.List(), std::vector<std::string>{"old.ico"});
  EXPECT_EQ(kel_test::ReadFileBytes(dir / "old.ico"), (std::vector<uint8_t>{'O', 'L', 'D'}));
  // A stream gets the same refusal, and nothing is written to it.
  TMemoryStream stream;
  mgr.SaveToStream(&stream, FF_ICO, dib.handle());
  EXPECT_EQ(int{mgr.LastError()}, int{EC_FORMATNOTSUPPORTED});
  EXPECT_EQ(stream.Size(), 0);
}

}  // namespace
