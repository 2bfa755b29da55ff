/*
 * Tests the Targa writer and reader against header bytes, metadata layout, outside tools and
 * hand-built bytes. Each supported depth is saved uncompressed and run-length, its header fields
 * checked, then read back by our reader and decoded in one batch by PIL, netpbm and ImageMagick.
 * Further tests check the identification, extension area and footer offsets, refusals that leave
 * no file, top-down sections, files from other encoders, and malformed files that must end in a
 * given error code. TableFor builds the colour tables and TargaHeader the 18-byte header the
 * hand-made files start with.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "formats/kelImageFileMgr.h"
#include "formats/kelTargaImage.h"
#include "misc_test_util.h"
#include "outside_tools.h"

namespace {

using namespace kel_misc;

// Ramp and None both keep the grey ramp as GreyRamp returns it; Reversed flips it, Palette
// replaces it, Levels rewrites its entries.
enum class Colours { Ramp, Reversed, Palette, Levels, None };

// Colour table for a test bitmap of the given depth; an empty result is passed to Dib as a null
// table.
std::vector<RGBQUAD> TableFor(int bits, Colours colours) {
  std::vector<RGBQUAD> c = kel_test::GreyRamp(bits);
  if (colours == Colours::Reversed) std::reverse(c.begin(), c.end());
  // The seed adds the depth, so each depth gets a different palette.
  if (colours == Colours::Palette) c = kel_test::ColourPalette(bits, 77u + static_cast<uint32_t>(bits));
  // A grey table that is not the identity ramp: the file must carry the levels, not the indices.
  if (colours == Colours::Levels)
    for (size_t i = 0; i < c.size(); ++i) {
      // A square-root curve: in a table of 256 entries, i = 64 gives 255 * sqrt(64 / 255) = 127.7,
      // stored as 128; the first entry is 0 and the last 255.
      const auto v = static_cast<uint8_t>(std::lround(255.0 * std::pow(static_cast<double>(i) / (c.size() - 1), 0.5)));
      c[i] = RGBQUAD{v, v, v, 0};
    }
  return c;
}

// One row of the variant table: the source bitmap and the header bytes the writer is expected to
// produce for it.
struct Variant {
  const char* name;
  int bits;
  Colours colours;
  // Header byte 2: type for an uncompressed file, rleType when CP_TARGARLE is set; in every row
  // rleType is type + 8.
  uint8_t type, rleType;  // image type written
  // Header byte 1, and bytes 5 and 6 for the number of map entries; 0 and 0 when no map is
  // written.
  uint8_t mapType;
  uint16_t mapLength;
  // Header byte 16: 1- and 4-bit sources are all expected at 8 bits per pixel.
  uint8_t depth;
};

// Every kind of image the writer takes, both compressions, a one-pixel image and one with odd rows: the
// file is read back with identical pixels by PIL, netpbm, ImageMagick and our reader.
TEST(Targa, EveryVariantWeWriteReadsBackInThreeToolsAndOurReader) {
  // Skips the test when none of the outside decoders is present.
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  const Variant variants[] = {
      {"bw", 1, Colours::Ramp, 3, 11, 0, 0, 8},           {"wb", 1, Colours::Reversed, 1, 9, 1, 2, 8},
      {"pal1", 1, Colours::Palette, 1, 9, 1, 2, 8},      {"grey4", 4, Colours::Ramp, 3, 11, 0, 0, 8},
      {"pal4", 4, Colours::Palette, 1, 9, 1, 16, 8},     {"grey8", 8, Colours::Ramp, 3, 11, 0, 0, 8},
      {"levels8", 8, Colours::Levels, 3, 11, 0, 0, 8},   {"white8", 8, Colours::Reversed, 1, 9, 1, 256, 8},
      {"pal8", 8, Colours::Palette, 1, 9, 1, 256, 8},    {"rgb16", 16, Colours::None, 2, 10, 0, 0, 16},
      {"rgb24", 24, Colours::None, 2, 10, 0, 0, 24},     {"rgb32", 32, Colours::None, 2, 10, 0, 0, 32},
  };
  TempDir dir;
  // fiveBits marks the 16-bit variants; it is passed to SamePicture only for the outside tools'
  // comparisons.
  struct Written {
    std::string file;
    Picture want;
    bool fiveBits;
  };
  std::vector<Written> written;
  for (const Variant& v : variants) {
    // One pixel, an odd width of 37, and a larger 300 by 41 picture.
    for (auto [w, h] : {std::pair{1, 1}, std::pair{37, 6}, std::pair{300, 41}}) {
      for (uint8_t compression : {uint8_t{CP_NONE}, uint8_t{CP_TARGARLE}}) {
        const auto table = TableFor(v.bits, v.colours);
        Dib dib(w, h, v.bits, table.empty() ? nullptr : table.data());
        // The fill seed depends on width and depth, so the variants carry different pixels.
        FillMixed(dib, static_cast<uint32_t>(w * 31 + v.bits));
        const std::string name = std::string(v.name) + "_" + std::to_string(w) + "x" + std::to_string(h) +
                                 (compression == CP_TARGARLE ? "_rle" : "") + ".tga";
        TkelTargaImage tga;
        tga.SetCompression(compression);
        tga.SaveToFile(dir / name, dib.handle());
        ASSERT_EQ(tga.Error(), EC_OK) << name;
        const Bytes b = kel_test::ReadFileBytes(dir / name);
        // At least an 18-byte header and a 26-byte footer.
        ASSERT_GE(b.size(), 18u + 26u);
        EXPECT_EQ(b[1], v.mapType) << name;
        EXPECT_EQ(b[2], compression == CP_TARGARLE ? v.rleType : v.type) << name;
        EXPECT_EQ(LoadLE16(b.data() + 5), v.mapLength) << name;
        // Header byte 7 is the size of a map entry: 24 bits whenever a map is written.
        EXPECT_EQ(b[7], v.mapType ? 24 : 0) << name;
        EXPECT_EQ(b[16], v.depth) << name;
        EXPECT_EQ(b[17], 0) << name;  // bottom-left origin, no attribute bits
        // The expected picture is taken from the source bitmap before any reader runs, so all four
        // decoders are checked against the same pixels.
        written.push_back({dir / name, PictureOf(dib), v.bits == 16});

        TkelTargaImage reader;
        Loaded back;
        LoadWith(reader, dir / name, back);
        ASSERT_EQ(back.error, EC_OK) << name;
        // The reader reports the compression it found, which must match the one the file was
        // written with.
        EXPECT_EQ(reader.Compression(), compression) << name;
        EXPECT_TRUE(SamePicture(back.picture(), written.back().want)) << "our reader, " << name;
      }
    }
  }
  // All files are handed to PIL in one call after the loop, not one call per file.
  std::vector<std::string> files;
  for (const auto& w : written) files.push_back(w.file);
  const auto pil = PilDecodeAll(files, dir.path());
  for (const auto& w : written) {
    EXPECT_TRUE(SamePicture(pil.at(w.file), w.want, w.fiveBits)) << "PIL, " << w.file;
    EXPECT_TRUE(SamePicture(NetpbmRgb("tgatoppm '" + w.file + "'"), w.want, w.fiveBits)) << "tgatoppm, " << w.file;
    // ImageMagick keeps the stored row order of a bottom-left file unless asked to orient it.
    EXPECT_TRUE(SamePicture(MagickRgb(w.file, "-auto-orient"), w.want, w.fiveBits)) << "ImageMagick, " << w.file;
  }
}

// The layout of the main road, with the metadata in the identification, the extension area and the footer.
TEST(Targa, IdentificationExtensionAreaAndFooterCarryTheMetadata) {
  TempDir dir;
  Dib dib(3, 2, 24);
  FillMixed(dib, 5);
  TkelImageInfo info;
  // 300 bytes, longer than both the 255-byte identification field and the 40-byte software field,
  // so both cuts are checked.
  const std::string software(300, 's');
  info.SetSoftware(software);
  info.SetArtist("Ada \xC3\xA9tienne");
  info.SetDescription("two\nlines");
  info.SetVersion(1.23);
  info.SetAspectX(4);
  info.SetAspectY(3);
  info.SetResolutionUnit(RU_METER);
  info.SetXResolution(1000);
  info.SetYResolution(2000);
  info.SetXPosition(0.0125);  // 12.5 pixels: halves round to even
  info.SetYPosition(0.01);
  TkelTargaImage tga;
  tga.SetImageInfo(&info);
  tga.SaveToFile(dir / "m.tga", dib.handle());
  ASSERT_EQ(tga.Error(), EC_OK);
  const Bytes b = kel_test::ReadFileBytes(dir / "m.tga");
  // header, 255-byte identification, 2 rows of 9 bytes, extension area, footer
  ASSERT_EQ(b.size(), 18u + 255 + 18 + 495 + 26);
  // Byte 0 is the identification length: the software text cut to 255.
  EXPECT_EQ(b[0], 255);
  // The origin is position times resolution: 0.0125 * 1000 = 12.5, stored as 12, and 0.01 * 2000 =
  // 20.
  EXPECT_EQ(LoadLE16(b.data() + 8), 12);
  EXPECT_EQ(LoadLE16(b.data() + 10), 20);
  EXPECT_EQ(std::string(b.begin() + 18, b.begin() + 18 + 255), software.substr(0, 255));
  const size_t footer = b.size() - 26;
  // The last 18 bytes of the footer are the signature with its terminating zero.
  EXPECT_EQ(std::string(b.begin() + static_cast<long>(footer) + 8, b.end()), std::string("TRUEVISION-XFILE.\0", 18));
  const uint32_t ext = LoadLE32(b.data() + footer);
  // The extension area follows the pixel data directly: header, identification, then 2 rows of 3
  // pixels at 3 bytes each.
  ASSERT_EQ(ext, 18u + 255 + 18);
  // The second footer field, the developer directory offset, is 0.
  EXPECT_EQ(LoadLE32(b.data() + footer + 4), 0u);
  // The extension area starts with its own size, 495.
  EXPECT_EQ(LoadLE16(b.data() + ext), 495);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + ext + 2)), "Ada \xC3\xA9tienne");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + ext + 43)), "two\nlines");
  // Software in the extension area is cut to 40 bytes, not to 255 as in the identification.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + ext + 426)), software.substr(0, 40));
  // Version 1.23 is stored as the integer 123.
  EXPECT_EQ(LoadLE16(b.data() + ext + 467), 123);
  EXPECT_EQ(LoadLE16(b.data() + ext + 474), 4);
  EXPECT_EQ(LoadLE16(b.data() + ext + 476), 3);
  // The date stamp is the file's own date (the save gives the metadata the new file's date).
  const std::tm stamp = DateTimeToTm(info.DateTime());
  // Month at offset 367 and year at 371, one-based month and full year, matching the tm fields.
  EXPECT_EQ(LoadLE16(b.data() + ext + 367), stamp.tm_mon + 1);
  EXPECT_EQ(LoadLE16(b.data() + ext + 371), stamp.tm_year + 1900);

  TkelImageInfo back;
  TkelTargaImage reader;
  reader.SetImageInfo(&back);
  Loaded loaded;
  LoadWith(reader, dir / "m.tga", loaded);
  ASSERT_EQ(loaded.error, EC_OK);
  EXPECT_EQ(reader.Identification(), software.substr(0, 255));
  EXPECT_EQ(back.Artist(), "Ada \xC3\xA9tienne");
  EXPECT_EQ(back.Description(), "two\nlines");
  // The metadata's software comes from the extension area (40 bytes), while Identification returns
  // the full 255 bytes.
  EXPECT_EQ(back.Software(), software.substr(0, 40));
  EXPECT_DOUBLE_EQ(back.Version(), 1.23);
  EXPECT_EQ(back.AspectX(), 4);
  EXPECT_EQ(back.AspectY(), 3);
  // The date survives to within one second.
  EXPECT_NEAR(back.DateTime(), info.DateTime(), 1.0 / 86400);
}

TEST(Targa, WithoutMetadataNoIdentificationNoExtensionAndAZeroDateIsTheEpoch) {
  TempDir dir;
  const auto grey = kel_test::GreyRamp(8);
  Dib dib(5, 3, 8, grey.data());
  TkelTargaImage plain;
  plain.SaveToFile(dir / "p.tga", dib.handle());
  ASSERT_EQ(plain.Error(), EC_OK);
  Bytes b = kel_test::ReadFileBytes(dir / "p.tga");
  // A 5 by 3 picture at 8 bits is 15 bytes of pixels; no identification and no extension area are
  // written.
  ASSERT_EQ(b.size(), 18u + 15 + 26);
  EXPECT_EQ(b[0], 0);
  // With no metadata the footer's extension offset is 0.
  EXPECT_EQ(LoadLE32(b.data() + b.size() - 26), 0u);

  // A metadata object whose date is 0 and whose texts are cut at a character, not inside one.
  TkelImageInfo info;
  std::string author(39, 'a');
  author += "\xC3\xA9";  // two bytes that do not fit in 40
  // 41 bytes of text: the two-byte character would end past byte 40, so only the 39 'a's are
  // expected.
  info.SetArtist(author);
  TkelTargaImage tga;
  tga.SetImageInfo(&info);
  TMemoryStream stream;
  // WriteImage to a memory stream rather than SaveToFile, so no file date is given to the metadata
  // and its date stays 0.
  tga.SetDibHandle(dib.handle());
  tga.WriteImage(&stream);
  ASSERT_EQ(tga.Error(), EC_OK);
  b.resize(static_cast<size_t>(stream.Size()));
  stream.SetPosition(0);
  stream.Read(b.data(), stream.Size());
  const uint32_t ext = LoadLE32(b.data() + b.size() - 26);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.data() + ext + 2)), std::string(39, 'a'));
  // A date of 0 is written as month 12, day 30, year 1899 at midnight, stored as six 16-bit fields
  // starting at offset 367.
  const uint16_t date[6] = {12, 30, 1899, 0, 0, 0};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(LoadLE16(b.data() + ext + 367 + 2 * i), date[i]) << i;
}

TEST(Targa, RefusalsLeaveNoFile) {
  TempDir dir;
  // The manager is shared, so the compression set here persists; it is reset to CP_NONE at the
  // end.
  TkelImageFileMgr& mgr = ImageFileMgr();
  {
    // Wider than the 16-bit field: refused before anything is written.
    Dib wide(65536, 1, 8, kel_test::GreyRamp(8).data());
    mgr.SetCompression(CP_NONE);
    mgr.SaveToFile(dir / "wide.tga", FF_ALL, wide.handle());
    EXPECT_EQ(mgr.LastError(), EC_DIMENSIONS);
    EXPECT_FALSE(kel_test::FileExists(dir / "wide.tga"));
  }
  {
    Dib dib(4, 4, 24);
    // PackBits is not a Targa compression; the save must fail before creating the file.
    mgr.SetCompression(CP_PACKBITS);
    mgr.SaveToFile(dir / "c.tga", FF_ALL, dib.handle());
    EXPECT_EQ(mgr.LastError(), EC_BADCOMPRESSION);
    EXPECT_FALSE(kel_test::FileExists(dir / "c.tga"));
    mgr.SetCompression(CP_TARGARLE);
    mgr.SaveToFile(dir / "ok.tga", FF_ALL, dib.handle());
    EXPECT_EQ(mgr.LastError(), EC_OK);
    // Byte 2 of 10 is run-length true colour.
    EXPECT_EQ(kel_test::ReadFileBytes(dir / "ok.tga")[2], 10);
    mgr.SetCompression(CP_NONE);
  }
}

// A top-down section is written bottom row first like any other.
TEST(Targa, TopDownSectionIsWrittenTheRightWayUp) {
  TempDir dir;
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 2;
  // A negative height makes the section top-down: its first row in memory is the top row.
  info.bmiHeader.biHeight = -2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP h = CreateDIBSection(&info, &bits);
  ASSERT_TRUE(h);
  auto* p = static_cast<uint8_t*>(bits);
  // At 24 bits, the first 6 bytes are the 2 pixels of the first stored row, which is the top row.
  std::memset(p, 0xFF, 6);  // top row white, bottom row black
  for (uint8_t compression : {uint8_t{CP_NONE}, uint8_t{CP_TARGARLE}}) {
    TkelTargaImage tga;
    tga.SetCompression(compression);
    tga.SaveToFile(dir / "t.tga", h);
    ASSERT_EQ(tga.Error(), EC_OK);
    TkelTargaImage reader;
    Loaded back;
    LoadWith(reader, dir / "t.tga", back);
    ASSERT_EQ(back.error, EC_OK);
    // The picture is compared top-down: two white pixels, then two black.
    const Bytes want = {255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(back.picture().rgb, want);
  }
  DeleteObject(h);
}

// Files other encoders write: ImageMagick, PIL and netpbm, plain and run-length, colour-mapped, grey and
// true colour, in both row orders.
TEST(Targa, FilesOtherEncodersWriteReadWithIdenticalPixels) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  TempDir dir;
  Dib src(45, 13, 24);
  FillMixed(src, 9);
  const Picture colour = PictureOf(src);
  WritePpm(dir / "src.ppm", colour);
  // A picture of few colours for the colour-mapped files, and its grey version.
  Picture few = colour;
  // Keeping only the top two bits of each channel leaves at most 64 colours, the number PIL is
  // asked to quantize to below.
  for (auto& c : few.rgb) c = static_cast<uint8_t>(c & 0xC0);
  WritePpm(dir / "few.ppm", few);
  Picture grey = colour;
  // Copies red into green and blue.
  for (size_t i = 0; i < grey.rgb.size(); i += 3) grey.rgb[i + 1] = grey.rgb[i + 2] = grey.rgb[i];
  WritePpm(dir / "grey.ppm", grey);
  const std::string s = dir / "src.ppm", f = dir / "few.ppm", g = dir / "grey.ppm";
  const std::string py = "/usr/bin/python3 -c \"import sys; from PIL import Image; ";
  // ImageMagick stores the top row first yet marks its files bottom-left (and reads them back the same
  // way): PIL, netpbm and ImageMagick's own -auto-orient see those files upside down, and so do we.
  auto flip = [](Picture p) {
    const size_t row = size_t{3} * static_cast<size_t>(p.width);
    for (size_t y = 0; y < static_cast<size_t>(p.height) / 2; ++y)
      std::swap_ranges(p.rgb.begin() + static_cast<long>(y * row), p.rgb.begin() + static_cast<long>((y + 1) * row),
                       p.rgb.end() - static_cast<long>((y + 1) * row));
    return p;
  };
  const Picture colourFlipped = flip(colour), fewFlipped = flip(few), greyFlipped = flip(grey);
  const struct {
    const char* name;
    std::string command;
    const Picture* want;
  } fixtures[] = {
      {"im.tga", "/usr/bin/convert '" + s + "' " + (dir / "im.tga"), &colourFlipped},
      {"im_rle.tga", "/usr/bin/convert '" + s + "' -compress RLE " + (dir / "im_rle.tga"), &colourFlipped},
      {"im_pal.tga", "/usr/bin/convert '" + f + "' -type Palette " + (dir / "im_pal.tga"), &fewFlipped},
      {"im_grey.tga", "/usr/bin/convert '" + g + "' -type Grayscale " + (dir / "im_grey.tga"), &greyFlipped},
      {"im_grey_rle.tga", "/usr/bin/convert '" + g + "' -type Grayscale -compress RLE " + (dir / "im_grey_rle.tga"), &greyFlipped},
      {"pil.tga", py + "Image.open(sys.argv[1]).save(sys.argv[2])\" '" + s + "' " + (dir / "pil.tga"), &colour},
      {"pil_rle.tga", py + "Image.open(sys.argv[1]).save(sys.argv[2], compression='tga_rle')\" '" + s + "' " + (dir / "pil_rle.tga"), &colour},
      {"pil_rgba_rle.tga", py + "Image.open(sys.argv[1]).convert('RGBA').save(sys.argv[2], compression='tga_rle')\" '" + s + "' " + (dir / "pil_rgba_rle.tga"), &colour},
      {"pil_l.tga", py + "Image.open(sys.argv[1]).convert('L').save(sys.argv[2])\" '" + g + "' " + (dir / "pil_l.tga"), &grey},
      {"pil_p_rle.tga", py + "Image.open(sys.argv[1]).quantize(64).save(sys.argv[2], compression='tga_rle')\" '" + f + "' " + (dir / "pil_p_rle.tga"), &few},
      {"pil_topleft.tga", py + "Image.open(sys.argv[1]).save(sys.argv[2], orientation=1)\" '" + s + "' " + (dir / "pil_topleft.tga"), &colour},
      {"pam.tga", "pamtotga -rgb -norle '" + s + "' > " + (dir / "pam.tga"), &colour},
      {"pam_rle.tga", "pamtotga -rgb '" + s + "' > " + (dir / "pam_rle.tga"), &colour},
      {"pam_cmap.tga", "pamtotga -cmap '" + f + "' > " + (dir / "pam_cmap.tga"), &few},
      {"pam_mono.tga", "ppmtopgm '" + g + "' | pamtotga -mono > " + (dir / "pam_mono.tga"), &grey},
  };
  for (const auto& fx : fixtures) {
    // Each command must succeed; its stderr is discarded.
    ASSERT_EQ(kel_test::Run(fx.command + " 2>/dev/null"), 0) << fx.name;
    TkelTargaImage reader;
    Loaded back;
    LoadWith(reader, dir / fx.name, back);
    ASSERT_EQ(back.error, EC_OK) << fx.name;
    EXPECT_TRUE(SamePicture(back.picture(), *fx.want)) << fx.name;
  }
}

// Hand-made files for what the tools do not write, and malformed ones.
Bytes TargaHeader(uint8_t type, uint8_t depth, uint16_t w, uint16_t h, uint8_t descriptor = 0, uint8_t mapType = 0,
                  uint16_t first = 0, uint16_t length = 0, uint8_t entryBits = 0) {
  // Fields in header order: identification length 0, map type, image type, first map index, map
  // length, entry size, x and y origin 0, width, height, depth, descriptor.
  Bytes b = {0, mapType, type};
  Put16LE(b, first);
  Put16LE(b, length);
  b.push_back(entryBits);
  Put16LE(b, 0);
  Put16LE(b, 0);
  Put16LE(b, w);
  Put16LE(b, h);
  b.push_back(depth);
  b.push_back(descriptor);
  return b;
}

TEST(Targa, HandMadeFilesDecodeAsTheFormatDefinesThem) {
  struct Case {
    const char* why;
    Bytes file;
    Bytes rgb;  // top-down
  };
  std::vector<Case> cases;
  {
    // Run-length packets that cross rows, top-left origin: a run of 3 then a raw packet of 3.
    Bytes b = TargaHeader(10, 24, 2, 3, 0x20);
    // 0x82 is a run packet (high bit set) of 2 + 1 pixels of blue 1, green 2, red 3; 0x02 is a raw
    // packet of 3 pixels, each stored blue first.
    b.insert(b.end(), {0x82, 1, 2, 3, 0x02, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    cases.push_back({"row-crossing packets, top-left", b, {3, 2, 1, 3, 2, 1, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}});
  }
  {
    // A 15-bit colour map of 2 entries starting at index 1 (2 bytes each); pixels 1 and 2, bottom-left.
    Bytes b = TargaHeader(1, 8, 2, 1, 0, 1, 1, 2, 15);
    // 15-bit entries keep 5 bits per channel; the full red of 31 reads back as 31 << 3 = 248.
    Put16LE(b, 0x7C00);  // red
    Put16LE(b, 0x001F);  // blue
    // Index 2 is the second entry (blue) and index 1 the first (red), since the map starts at
    // index 1.
    b.insert(b.end(), {2, 1});
    cases.push_back({"15-bit map with a first index", b, {0, 0, 248, 248, 0, 0}});
  }
  {
    // A map of 300 entries: entries past 256 are read past, the pixels stay aligned.
    Bytes b = TargaHeader(1, 8, 1, 1, 0, 1, 0, 300, 24);
    // Entry i holds i in its first byte, the blue channel; pixel 7 then reads as blue 7.
    for (int i = 0; i < 300; ++i) b.insert(b.end(), {static_cast<uint8_t>(i), 0, 0});
    b.push_back(7);
    cases.push_back({"map longer than 256", b, {0, 0, 7}});
  }
  {
    // A colour map beside true-colour pixels is skipped.
    Bytes b = TargaHeader(2, 24, 1, 1, 0, 1, 0, 2, 24);
    // Six bytes of map are skipped; the pixel stored as blue 30, green 20, red 10 reads as 10, 20,
    // 30.
    b.insert(b.end(), {9, 9, 9, 9, 9, 9, 30, 20, 10});
    cases.push_back({"map in a true-colour file", b, {10, 20, 30}});
  }
  for (const auto& c : cases) {
    TkelTargaImage reader;
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    ASSERT_EQ(back.error, EC_OK) << c.why;
    EXPECT_EQ(back.picture().rgb, c.rgb) << c.why;
  }
}

TEST(Targa, MalformedFilesEndInTheirErrorCode) {
  Bytes rleCut = TargaHeader(10, 24, 100, 100);
  // 0xFF is a run of 128 pixels; 0x7F announces 128 raw pixels of which only 2 bytes follow.
  rleCut.insert(rleCut.end(), {0xFF, 1, 2, 3, 0x7F, 1, 2});  // the second packet is cut
  Bytes rawCut = TargaHeader(2, 24, 4, 4);
  // A 4 by 4 picture at 24 bits needs 48 bytes; 47 are given.
  rawCut.resize(rawCut.size() + 47, 1);
  Bytes rleBig = TargaHeader(10, 32, 65535, 65535);  // far more pixels than the file could hold
  rleBig.insert(rleBig.end(), {0xFF, 1, 2, 3, 4});
  Bytes extPast = TargaHeader(3, 8, 1, 1);
  extPast.push_back(0);
  // Extension offset 100000, far past the end of the file; the developer offset is 0.
  Put32LE(extPast, 100000);
  Put32LE(extPast, 0);
  // The signature text followed by its zero byte completes a 26-byte footer.
  for (char c : std::string("TRUEVISION-XFILE.")) extPast.push_back(static_cast<uint8_t>(c));
  extPast.push_back(0);
  Bytes noMap = TargaHeader(1, 8, 1, 1);
  // Type 1 is colour-mapped, but map type is 0.
  noMap.push_back(0);
  const struct {
    const char* why;
    Bytes file;
    TkelErrorCode error;
  } cases[] = {
      {"run-length data cut short ends, no hang", rleCut, EC_ENDOFFILE},
      {"raw rows cut short", rawCut, EC_ENDOFFILE},
      {"sizes the data cannot hold, refused before allocation", rleBig, EC_ENDOFFILE},
      {"1-bit pixels", TargaHeader(3, 1, 8, 1), EC_BITDEPTH},
      {"4-bit pixels", TargaHeader(1, 4, 8, 1, 0, 1, 0, 16, 24), EC_BITDEPTH},
      {"16-bit grey", TargaHeader(3, 16, 8, 1), EC_BITDEPTH},
      {"8-bit true colour", TargaHeader(2, 8, 8, 1), EC_BITDEPTH},
      {"colour-mapped without a map", noMap, EC_BADFORMAT},
      {"no image data", TargaHeader(0, 8, 1, 1), EC_FORMATNOTSUPPORTED},
      {"unknown type", TargaHeader(4, 8, 1, 1), EC_BADFORMAT},
      {"unknown depth", TargaHeader(2, 15, 1, 1), EC_BADFORMAT},
      {"zero width", TargaHeader(2, 24, 0, 1), EC_BADFORMAT},
      {"shorter than a header", Bytes{0, 0, 2}, EC_READFROMFILE},
      {"extension area past the end (metadata lent)", extPast, EC_ENDOFFILE},
  };
  for (const auto& c : cases) {
    TkelTargaImage reader;
    TkelImageInfo info;
    // A metadata object is supplied so that the extension area is read, which the extPast case
    // needs to reach its error.
    reader.SetImageInfo(&info);
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    EXPECT_EQ(int{back.error}, int{c.error}) << c.why;
    // A failed read hands back no bitmap.
    EXPECT_EQ(back.handle, nullptr) << c.why;
  }
}

}  // namespace
