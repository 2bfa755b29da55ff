#include <gtest/gtest.h>

#include <cstring>

#include "formats/kelDeflate.h"
#include "formats/kelImageFileMgr.h"
#include "formats/kelPCXImage.h"
#include "misc_test_util.h"
#include "outside_tools.h"

namespace {

using namespace kel_misc;

struct Variant {
  const char* name;
  int bits;
  int colours;  // 0 grey ramp, 1 reversed ramp, 2 colour palette
  uint8_t bitsPerPlane, planes;
  uint16_t paletteInfo;
  bool oddBytesPerLineAllowed;  // else an odd width gets an even line
  bool trailingPalette;
  int readBits;  // what the file holds: a 1-bit image in two colours that are not black and white has 8
};

std::vector<RGBQUAD> TableFor(int bits, int colours) {
  std::vector<RGBQUAD> c = kel_test::GreyRamp(bits);
  if (colours == 1) std::reverse(c.begin(), c.end());
  if (colours == 2) c = kel_test::ColourPalette(bits, 5u + static_cast<uint32_t>(bits));
  return c;
}

// Every depth the writer takes, odd and even widths: read back with identical pixels by PIL, netpbm,
// ImageMagick and our reader. PIL reads a one-plane 1-bit file as black for 0 and white for 1 whatever its
// palette, so a white-first 1-bit image goes out with its bits inverted and a 1-bit image in two other
// colours as 8 bits with a palette. ImageMagick reads every one-plane 1-bit file the other way round
// (1 black), against PIL, netpbm and the palette, so it checks only files of more bits.
TEST(Pcx, EveryVariantWeWriteReadsBackInThreeToolsAndOurReader) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  const Variant variants[] = {
      {"bw", 1, 0, 1, 1, 1, true, true, 1},      {"wb", 1, 1, 1, 1, 1, true, true, 1},
      {"pal1", 1, 2, 8, 1, 1, true, true, 8},
      {"grey4", 4, 0, 1, 4, 2, true, false, 4},  {"pal4", 4, 2, 1, 4, 1, true, false, 4},
      {"grey8", 8, 0, 8, 1, 2, false, true, 8},  {"white8", 8, 1, 8, 1, 1, true, true, 8},
      {"pal8", 8, 2, 8, 1, 1, true, true, 8},    {"rgb24", 24, -1, 8, 3, 0, true, false, 24},
  };
  TempDir dir;
  struct Written {
    std::string file;
    Picture want;
    int bits;
  };
  std::vector<Written> written;
  for (const Variant& v : variants) {
    for (auto [w, h] : {std::pair{1, 1}, std::pair{101, 7}, std::pair{16, 3}, std::pair{17, 5}}) {
      const auto table = v.colours < 0 ? std::vector<RGBQUAD>{} : TableFor(v.bits, v.colours);
      // Black and white always go out black first.
      const auto written_table = v.bits == 1 && v.colours == 1 ? TableFor(1, 0) : table;
      Dib dib(w, h, v.bits, table.empty() ? nullptr : table.data(), 11811);
      FillMixed(dib, static_cast<uint32_t>(w + v.bits));
      const std::string name = std::string(v.name) + "_" + std::to_string(w) + "x" + std::to_string(h) + ".pcx";
      TkelPCXImage pcx;
      pcx.SetCompression(CP_NONE);  // the writer codes run-length whatever it is told
      pcx.SaveToFile(dir / name, dib.handle());
      ASSERT_EQ(pcx.Error(), EC_OK) << name;
      const Bytes b = kel_test::ReadFileBytes(dir / name);
      ASSERT_GE(b.size(), 128u);
      EXPECT_EQ(b[0], 10);
      EXPECT_EQ(b[1], 5);
      EXPECT_EQ(b[2], 1);
      EXPECT_EQ(b[3], v.bitsPerPlane) << name;
      EXPECT_EQ(b[65], v.planes) << name;
      EXPECT_EQ(LoadLE16(b.data() + 8), w - 1);
      EXPECT_EQ(LoadLE16(b.data() + 10), h - 1);
      EXPECT_EQ(LoadLE16(b.data() + 12), 300) << "11811 dots per metre";
      const int rowBytes = v.bitsPerPlane == 1 ? (w + 7) / 8 : w;
      EXPECT_EQ(LoadLE16(b.data() + 66), v.oddBytesPerLineAllowed ? rowBytes : (rowBytes + 1) / 2 * 2) << name;
      EXPECT_EQ(LoadLE16(b.data() + 68), v.paletteInfo) << name;
      if (v.trailingPalette) {
        ASSERT_GE(b.size(), 128u + 769);
        EXPECT_EQ(b[b.size() - 769], 12) << name;
        for (size_t i = 0; i < written_table.size(); ++i)
          EXPECT_EQ(b[b.size() - 768 + 3 * i], written_table[i].rgbRed) << name;
      }
      if (v.bits <= 8) {
        // The 16-colour header palette holds the first entries.
        for (size_t i = 0; i < std::min<size_t>(16, written_table.size()); ++i)
          EXPECT_EQ(b[16 + 3 * i + 2], written_table[i].rgbBlue) << name;
      } else {
        EXPECT_EQ(std::count(b.begin() + 16, b.begin() + 64, 0), 48);
      }
      written.push_back({dir / name, PictureOf(dib), v.readBits});

      TkelPCXImage reader;
      TkelImageInfo info;
      reader.SetImageInfo(&info);
      Loaded back;
      LoadWith(reader, dir / name, back);
      ASSERT_EQ(back.error, EC_OK) << name;
      EXPECT_EQ(back.bits(), v.readBits) << name;
      EXPECT_EQ(reader.Compression(), CP_PCXRLE);
      EXPECT_EQ(info.ResolutionUnit(), RU_INCH);
      EXPECT_DOUBLE_EQ(info.XResolution(), 300);
      EXPECT_TRUE(SamePicture(back.picture(), written.back().want)) << "our reader, " << name;
    }
  }
  std::vector<std::string> files;
  for (const auto& w : written) files.push_back(w.file);
  const auto pil = PilDecodeAll(files, dir.path());
  for (const auto& w : written) {
    EXPECT_TRUE(SamePicture(NetpbmRgb("pcxtoppm '" + w.file + "'"), w.want)) << "pcxtoppm, " << w.file;
    EXPECT_TRUE(SamePicture(pil.at(w.file), w.want)) << "PIL, " << w.file;
    if (w.bits == 1) continue;
    EXPECT_TRUE(SamePicture(MagickRgb(w.file), w.want)) << "ImageMagick, " << w.file;
  }
}

// The bytes the writer makes, pinned by size and CRC-32 for every depth and colour table, on frames large
// enough to need many calls of the coder; a top-down section of the same picture gives the same file.
TEST(Pcx, WrittenBytesArePinnedAndDoNotDependOnTheRowOrderInMemory) {
  const struct {
    const char* name;
    int bits, colours;
    int32_t width, height;
    size_t size;
    uint32_t crc;
  } pins[] = {
      {"bw", 1, 0, 1203, 301, 38391, 0xCAFCE976},       {"wb", 1, 1, 1203, 301, 38496, 0x347B79F7},
      {"pal1", 1, 2, 1203, 301, 287991, 0x2449D9F7},    {"grey4", 4, 0, 777, 250, 114303, 0xD57ECCD5},
      {"pal4", 4, 2, 777, 250, 114303, 0x413844EF},     {"grey8", 8, 0, 1001, 333, 275303, 0xB1281364},
      {"white8", 8, 1, 1001, 333, 274971, 0x0C2EA52C}, {"pal8", 8, 2, 1001, 333, 274971, 0x6058E4A7},
      {"rgb24", 24, -1, 999, 700, 2282440, 0x4DAD84F8},
  };
  TempDir dir;
  for (const auto& pin : pins) {
    const auto table = pin.colours < 0 ? std::vector<RGBQUAD>{} : TableFor(pin.bits, pin.colours);
    const RGBQUAD* colours = table.empty() ? nullptr : table.data();
    Dib up(pin.width, pin.height, pin.bits, colours, 11811);
    FillMixed(up, static_cast<uint32_t>(pin.width + pin.bits));
    Dib down(pin.width, -pin.height, pin.bits, colours, 11811);
    for (int64_t y = 0; y < up.height(); ++y)
      std::memcpy(down.row(up.height() - 1 - y), up.row(y), static_cast<size_t>(up.stride()));
    Bytes files[2];
    for (int i = 0; i < 2; ++i) {
      TkelPCXImage pcx;
      pcx.SaveToFile(dir / "pinned.pcx", (i == 0 ? up : down).handle());
      ASSERT_EQ(pcx.Error(), EC_OK) << pin.name;
      files[i] = kel_test::ReadFileBytes(dir / "pinned.pcx");
    }
    EXPECT_EQ(files[0].size(), pin.size) << pin.name;
    EXPECT_EQ(kelCrc32(0, files[0].data(), files[0].size()), pin.crc) << pin.name;
    EXPECT_EQ(files[1], files[0]) << "top-down, " << pin.name;
  }
}

TEST(Pcx, DepthsAndSizesItCannotWriteLeaveNoFile) {
  TempDir dir;
  TkelImageFileMgr& mgr = ImageFileMgr();
  mgr.SetCompression(CP_NONE);
  for (int bits : {16, 32}) {
    Dib dib(3, 3, bits);
    mgr.SaveToFile(dir / "d.pcx", FF_ALL, dib.handle());
    EXPECT_EQ(mgr.LastError(), EC_COMPRESSCOLOR) << bits;
    EXPECT_FALSE(kel_test::FileExists(dir / "d.pcx"));
  }
  Dib wide(65537, 1, 1, kel_test::GreyRamp(1).data());
  mgr.SaveToFile(dir / "w.pcx", FF_ALL, wide.handle());
  EXPECT_EQ(mgr.LastError(), EC_DIMENSIONS);
  EXPECT_FALSE(kel_test::FileExists(dir / "w.pcx"));
  Dib widest(65536, 1, 1, kel_test::GreyRamp(1).data());
  mgr.SaveToFile(dir / "w.pcx", FF_ALL, widest.handle());
  EXPECT_EQ(mgr.LastError(), EC_OK);
  EXPECT_EQ(LoadLE16(kel_test::ReadFileBytes(dir / "w.pcx").data() + 8), 65535);
  // The bytes of a line have a 16-bit field too: a grey line is raised to an even count, and 8 or 24 bits
  // of 65536 pixels need 65536 bytes.
  const auto grey = kel_test::GreyRamp(8), colour = kel_test::ColourPalette(8, 7);
  const struct {
    int32_t width;
    int bits;
    const RGBQUAD* colors;
    uint8_t error;
  } rows[] = {{65535, 8, grey.data(), EC_DIMENSIONS},
              {65536, 8, colour.data(), EC_DIMENSIONS},
              {65536, 24, nullptr, EC_DIMENSIONS},
              {65535, 8, colour.data(), EC_OK},
              {65534, 8, grey.data(), EC_OK}};
  for (const auto& r : rows) {
    SCOPED_TRACE(std::to_string(r.width) + " x " + std::to_string(r.bits));
    std::remove((dir / "l.pcx").c_str());
    Dib line(r.width, 2, r.bits, r.colors);
    mgr.SaveToFile(dir / "l.pcx", FF_ALL, line.handle());
    ASSERT_EQ(mgr.LastError(), r.error);
    if (r.error != EC_OK) {
      EXPECT_FALSE(kel_test::FileExists(dir / "l.pcx"));
      continue;
    }
    // Read back whole by our reader, which checks the line length against the width.
    TkelPCXImage reader;
    TkelImageInfo info;
    reader.SetImageInfo(&info);
    Loaded back;
    LoadWith(reader, dir / "l.pcx", back);
    ASSERT_EQ(back.error, EC_OK);
    EXPECT_TRUE(SamePicture(back.picture(), PictureOf(line)));
  }
}

// Files other encoders write: ImageMagick, netpbm (several layouts) and PIL.
TEST(Pcx, FilesOtherEncodersWriteReadWithIdenticalPixels) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  TempDir dir;
  Dib src(45, 13, 24);
  FillMixed(src, 3);
  const Picture colour = PictureOf(src);
  WritePpm(dir / "src.ppm", colour);
  Picture few = colour;  // eight colours
  for (auto& c : few.rgb) c = c & 0x80 ? 255 : 0;
  WritePpm(dir / "few.ppm", few);
  Picture grey = colour;
  for (size_t i = 0; i < grey.rgb.size(); i += 3) grey.rgb[i + 1] = grey.rgb[i + 2] = grey.rgb[i];
  WritePpm(dir / "grey.ppm", grey);
  Picture bw = few;
  for (size_t i = 0; i < bw.rgb.size(); i += 3) bw.rgb[i + 1] = bw.rgb[i + 2] = bw.rgb[i];
  WritePpm(dir / "bw.ppm", bw);
  const std::string s = dir / "src.ppm", f = dir / "few.ppm", g = dir / "grey.ppm", k = dir / "bw.ppm";
  const std::string py = "/usr/bin/python3 -c \"import sys; from PIL import Image; ";
  const struct {
    const char* name;
    std::string command;
    const Picture* want;
  } fixtures[] = {
      {"im.pcx", "/usr/bin/convert '" + s + "' " + (dir / "im.pcx"), &colour},
      {"im_pal.pcx", "/usr/bin/convert '" + f + "' -type Palette " + (dir / "im_pal.pcx"), &few},
      {"ppm_24.pcx", "ppmtopcx -24bit '" + s + "' > " + (dir / "ppm_24.pcx"), &colour},
      {"ppm_8.pcx", "ppmtopcx -8bit '" + f + "' > " + (dir / "ppm_8.pcx"), &few},
      {"ppm_planes.pcx", "ppmtopcx -planes 4 '" + f + "' > " + (dir / "ppm_planes.pcx"), &few},
      {"ppm_grey.pcx", "ppmtopcx -8bit '" + g + "' > " + (dir / "ppm_grey.pcx"), &grey},
      {"ppm_bw.pcx", "ppmtopcx '" + k + "' > " + (dir / "ppm_bw.pcx"), &bw},
      {"pil_rgb.pcx", py + "Image.open(sys.argv[1]).save(sys.argv[2])\" '" + s + "' " + (dir / "pil_rgb.pcx"), &colour},
      {"pil_l.pcx", py + "Image.open(sys.argv[1]).convert('L').save(sys.argv[2])\" '" + g + "' " + (dir / "pil_l.pcx"), &grey},
      {"pil_p.pcx", py + "Image.open(sys.argv[1]).quantize(8).save(sys.argv[2])\" '" + f + "' " + (dir / "pil_p.pcx"), &few},
      {"pil_1.pcx", py + "Image.open(sys.argv[1]).convert('1').save(sys.argv[2])\" '" + k + "' " + (dir / "pil_1.pcx"), &bw},
  };
  for (const auto& fx : fixtures) {
    ASSERT_EQ(kel_test::Run(fx.command + " 2>/dev/null"), 0) << fx.name;
    TkelPCXImage reader;
    Loaded back;
    LoadWith(reader, dir / fx.name, back);
    ASSERT_EQ(back.error, EC_OK) << fx.name;
    EXPECT_TRUE(SamePicture(back.picture(), *fx.want)) << fx.name;
  }
}

Bytes PcxHeader(uint8_t version, uint8_t bitsPerPlane, uint8_t planes, uint16_t xmin, uint16_t ymin, uint16_t xmax,
                uint16_t ymax, uint16_t bytesPerLine, uint16_t paletteInfo = 1) {
  Bytes b(128, 0);
  b[0] = 10;
  b[1] = version;
  b[2] = 1;
  b[3] = bitsPerPlane;
  StoreLE16(b.data() + 4, xmin);
  StoreLE16(b.data() + 6, ymin);
  StoreLE16(b.data() + 8, xmax);
  StoreLE16(b.data() + 10, ymax);
  b[65] = planes;
  StoreLE16(b.data() + 66, bytesPerLine);
  StoreLE16(b.data() + 68, paletteInfo);
  return b;
}

Bytes GreyPalette() {
  Bytes p = {12};
  for (int i = 0; i < 256; ++i) p.insert(p.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
  return p;
}

TEST(Pcx, HandMadeFilesDecodeAsTheFormatDefinesThem) {
  struct Case {
    const char* why;
    Bytes file;
    Bytes rgb;  // top-down
  };
  std::vector<Case> cases;
  {
    // A 24-bit file of odd width with the usual even line: the pad byte of each plane is dropped.
    Bytes b = PcxHeader(5, 8, 3, 0, 0, 2, 0, 4);
    b.insert(b.end(), {10, 11, 12, 99, 20, 21, 22, 99, 30, 31, 32, 99});
    cases.push_back({"24-bit, odd width, even line", b, {10, 20, 30, 11, 21, 31, 12, 22, 32}});
  }
  {
    // Lines far longer than the row, and Xmin, Ymin above 0.
    Bytes b = PcxHeader(5, 8, 1, 5, 7, 6, 8, 6);
    b.insert(b.end(), {1, 2, 0xC4, 9, 3, 4, 0xC4, 9});
    const Bytes p = GreyPalette();
    b.insert(b.end(), p.begin(), p.end());
    cases.push_back({"long lines, origin not 0", b, {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4}});
  }
  {
    // Bytes between the image data and the palette: the palette is the file's last 769 bytes.
    Bytes b = PcxHeader(5, 8, 1, 0, 0, 1, 0, 2);
    b.insert(b.end(), {7, 100, 0, 0, 0});
    const Bytes p = GreyPalette();
    b.insert(b.end(), p.begin(), p.end());
    cases.push_back({"padding before the palette", b, {7, 7, 7, 100, 100, 100}});
  }
  {
    // A 1-bit file without a trailing palette and with two equal header entries: black and white.
    Bytes b = PcxHeader(2, 1, 1, 0, 0, 3, 0, 2);
    b.insert(b.end(), {0xA0, 0x00});
    cases.push_back({"1-bit, no palette", b, {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0}});
  }
  {
    // A 1-bit version-5 file without a trailing palette keeps its header palette.
    Bytes b = PcxHeader(5, 1, 1, 0, 0, 1, 0, 1);
    b[16] = 10, b[17] = 20, b[18] = 30, b[19] = 40, b[20] = 50, b[21] = 60;
    b.push_back(0x80);
    cases.push_back({"1-bit, header palette", b, {40, 50, 60, 10, 20, 30}});
  }
  {
    // 4 planes of 1 bit, 17 pixels in lines of 4 bytes: pixel 16 has every plane bit set.
    Bytes b = PcxHeader(5, 1, 4, 0, 0, 16, 0, 4);
    b[16 + 45] = 1, b[16 + 46] = 2, b[16 + 47] = 3;  // header palette entry 15
    for (int plane = 0; plane < 4; ++plane) b.insert(b.end(), {0x00, 0x00, 0x80, 0x00});
    Bytes rgb(17 * 3, 0);
    rgb[48] = 1, rgb[49] = 2, rgb[50] = 3;
    cases.push_back({"4 planes, odd width", b, rgb});
  }
  for (const auto& c : cases) {
    TkelPCXImage reader;
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    ASSERT_EQ(back.error, EC_OK) << c.why;
    EXPECT_EQ(back.picture().rgb, c.rgb) << c.why;
  }
}

TEST(Pcx, MalformedFilesEndInTheirErrorCode) {
  Bytes cut = PcxHeader(5, 8, 3, 0, 0, 99, 99, 100);
  cut.insert(cut.end(), {0xFF, 1, 0xFF, 2});
  Bytes runCut = PcxHeader(5, 8, 1, 0, 0, 3, 0, 4);
  runCut.insert(runCut.end(), {1, 2, 0xC2});
  Bytes noPalette = PcxHeader(5, 8, 1, 0, 0, 1, 0, 2);
  noPalette.insert(noPalette.end(), {1, 2});
  Bytes badMarker = noPalette;
  badMarker.push_back(11);
  badMarker.resize(badMarker.size() + 768, 0);
  Bytes big = PcxHeader(5, 8, 3, 0, 0, 65534, 65534, 65535);
  big.insert(big.end(), {0xFF, 1});
  Bytes notPcx = PcxHeader(5, 8, 1, 0, 0, 1, 0, 2);
  notPcx[2] = 0;
  const struct {
    const char* why;
    Bytes file;
    TkelErrorCode error;
  } cases[] = {
      {"data cut short", cut, EC_ENDOFFILE},
      {"a run byte without its value at the end", runCut, EC_ENDOFFILE},
      {"sizes the data cannot hold, refused before allocation", big, EC_ENDOFFILE},
      {"8-bit without its palette", noPalette, EC_FORMATNOTSUPPORTED},
      {"palette marker other than 12", badMarker, EC_FORMATNOTSUPPORTED},
      {"Xmax below Xmin", PcxHeader(5, 8, 1, 5, 0, 4, 0, 2), EC_BADFORMAT},
      {"Ymax below Ymin", PcxHeader(5, 8, 1, 0, 5, 0, 4, 2), EC_BADFORMAT},
      {"lines shorter than the row", PcxHeader(5, 8, 1, 0, 0, 9, 0, 9), EC_BADFORMAT},
      {"no bytes per line", PcxHeader(5, 1, 1, 0, 0, 9, 0, 0), EC_BADFORMAT},
      {"4 bits in one plane", PcxHeader(5, 4, 1, 0, 0, 1, 0, 2), EC_FORMATNOTSUPPORTED},
      {"8 bits in four planes", PcxHeader(5, 8, 4, 0, 0, 1, 0, 2), EC_FORMATNOTSUPPORTED},
      {"1 bit in three planes", PcxHeader(5, 1, 3, 0, 0, 1, 0, 2), EC_FORMATNOTSUPPORTED},
      {"2 bits per plane", PcxHeader(5, 2, 1, 0, 0, 1, 0, 2), EC_BADFORMAT},
      {"version 1", PcxHeader(1, 8, 1, 0, 0, 1, 0, 2), EC_BADFORMAT},
      {"not run-length coded", notPcx, EC_BADFORMAT},
      {"shorter than a header", Bytes{10, 5, 1, 8, 0, 0}, EC_READFROMFILE},
  };
  for (const auto& c : cases) {
    TkelPCXImage reader;
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    EXPECT_EQ(int{back.error}, int{c.error}) << c.why;
  }
}

}  // namespace
