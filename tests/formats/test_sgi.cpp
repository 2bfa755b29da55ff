/*
 * Tests SGI writing and reading. Images written in each supported variant are checked field by
 * field in the header and the run-length tables, then read back by this reader and by netpbm,
 * ImageMagick and PIL. Files made by those tools are read and compared. Hand-built byte files
 * check row order, clipping and shared rows, and malformed files must end in set error codes.
 * Pictures are compared as top-down RGB through PictureOf and SamePicture.
 */
#include <gtest/gtest.h>

#include "formats/kelImageFileMgr.h"
#include "formats/kelSGIImage.h"
#include "misc_test_util.h"
#include "outside_tools.h"

namespace {

using namespace kel_misc;

// Kind 1 reverses the ramp. Kind 2 gives index i the level i / 2 + 64, so indices 0 and 1 share
// 64.
std::vector<RGBQUAD> GreyTable(int kind) {
  std::vector<RGBQUAD> c = kel_test::GreyRamp(8);
  if (kind == 1) std::reverse(c.begin(), c.end());  // white-is-zero
  if (kind == 2)                                     // levels that are not the indices
    for (size_t i = 0; i < c.size(); ++i) c[i] = RGBQUAD{static_cast<uint8_t>(i / 2 + 64), static_cast<uint8_t>(i / 2 + 64), static_cast<uint8_t>(i / 2 + 64), 0};
  return c;
}

// Grey (with every kind of grey table), RGB and RGBA, verbatim and run-length: netpbm (which insists on
// the rows' closing zero), ImageMagick, PIL (which refuses one-channel files of dimension 3) and our
// reader all see what the image shows.
TEST(Sgi, EveryVariantWeWriteReadsBackInThreeToolsAndOurReader) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  TempDir dir;
  struct Written {
    std::string file;
    Picture want;
    bool grey;
  };
  std::vector<Written> written;
  const struct {
    int bits, table;
  } variants[] = {{8, 0}, {8, 1}, {8, 2}, {24, -1}, {32, -1}};
  for (const auto& v : variants) {
    for (auto [w, h] : {std::pair{1, 1}, std::pair{37, 6}, std::pair{300, 41}}) {
      for (uint8_t compression : {uint8_t{CP_NONE}, uint8_t{CP_SGIRLE}}) {
        const auto colours = v.table < 0 ? std::vector<RGBQUAD>{} : GreyTable(v.table);
        Dib dib(w, h, v.bits, colours.empty() ? nullptr : colours.data());
        // The fill is seeded from the width and the depth, so each variant gets different pixels.
        FillMixed(dib, static_cast<uint32_t>(w * 3 + v.bits));
        const std::string name = "b" + std::to_string(v.bits) + "t" + std::to_string(v.table) + "_" + std::to_string(w) +
                                 "x" + std::to_string(h) + (compression ? "_rle" : "") + ".sgi";
        TkelSGIImage sgi;
        sgi.SetCompression(compression);
        sgi.SaveToFile(dir / name, dib.handle());
        ASSERT_EQ(sgi.Error(), EC_OK) << name;
        const Bytes b = kel_test::ReadFileBytes(dir / name);
        ASSERT_GE(b.size(), 512u);
        // z, the channel count, is the number of bytes per pixel.
        const int z = v.bits / 8;
        // The checked fields are magic 474, storage 1 for run-length, one byte per channel,
        // dimension 3, width, height, z and a maximum of 255, all big-endian.
        EXPECT_EQ(LoadBE16(b.data()), 474);
        EXPECT_EQ(b[2], compression == CP_SGIRLE ? 1 : 0);
        EXPECT_EQ(b[3], 1);
        EXPECT_EQ(LoadBE16(b.data() + 4), 3);
        EXPECT_EQ(LoadBE16(b.data() + 6), w);
        EXPECT_EQ(LoadBE16(b.data() + 8), h);
        EXPECT_EQ(LoadBE16(b.data() + 10), z);
        EXPECT_EQ(LoadBE32(b.data() + 16), 255u);
        if (compression == CP_NONE) {
          // A verbatim file is the 512-byte header followed by every channel row, one byte per
          // pixel.
          EXPECT_EQ(b.size(), 512u + size_t(w) * h * z);
        } else {
          // z x h rows in both tables right after the header; each row ends with a zero count.
          const size_t rows = size_t(z) * h;
          for (size_t i = 0; i < rows; ++i) {
            // The offset table starts at 512, and the lengths follow after all the rows' offsets.
            const uint32_t start = LoadBE32(b.data() + 512 + 4 * i), length = LoadBE32(b.data() + 512 + 4 * (rows + i));
            ASSERT_LE(size_t{start} + length, b.size()) << name;
            EXPECT_GE(start, 512 + 8 * rows) << name;
            // A count byte whose low 7 bits are zero ends an SGI row, so the last byte of each
            // coded row has to be one.
            EXPECT_EQ(b[start + length - 1] & 0x7F, 0) << name << " row " << i;
          }
        }
        // Grey files are kept out of the PIL batch below.
        written.push_back({dir / name, PictureOf(dib), v.bits == 8});

        TkelSGIImage reader;
        Loaded back;
        LoadWith(reader, dir / name, back);
        ASSERT_EQ(back.error, EC_OK) << name;
        EXPECT_EQ(reader.Compression(), compression);
        EXPECT_TRUE(SamePicture(back.picture(), written.back().want)) << "our reader, " << name;
        if (v.bits == 32) {
          // The fourth channel comes back too.
          DIBSECTION ds{};
          GetDibSection(back.handle, &ds);
          // For 32 bits the loaded section is compared byte for byte with the source, alpha
          // included.
          EXPECT_EQ(std::memcmp(ds.dsBm.bmBits, dib.bits(), static_cast<size_t>(dib.size())), 0) << name;
        }
      }
    }
  }
  std::vector<std::string> files;
  for (const auto& w : written)
    if (!w.grey) files.push_back(w.file);
  // PIL decodes all the colour files in one batch, keyed by file name.
  const auto pil = PilDecodeAll(files, dir.path());
  for (const auto& w : written) {
    std::string complaint;
    EXPECT_TRUE(SamePicture(NetpbmRgb("sgitopnm '" + w.file + "'", &complaint), w.want)) << "sgitopnm, " << w.file << complaint;
    EXPECT_TRUE(SamePicture(MagickRgb(w.file), w.want)) << "ImageMagick, " << w.file;
    if (!w.grey) {
      EXPECT_TRUE(SamePicture(pil.at(w.file), w.want)) << "PIL, " << w.file;
    }
  }
}

TEST(Sgi, ImagesItCannotWriteLeaveNoFile) {
  TempDir dir;
  const auto palette = kel_test::ColourPalette(8, 3);
  Dib pal(4, 4, 8, palette.data()), bw(4, 4, 1, kel_test::GreyRamp(1).data()), g4(4, 4, 4, kel_test::GreyRamp(4).data());
  Dib rgb16(4, 4, 16), wide(65536, 1, 24);
  const struct {
    const Dib* dib;
    TkelErrorCode error;
  } cases[] = {{&pal, EC_COLORFORMAT}, {&bw, EC_COLORFORMAT}, {&g4, EC_COLORFORMAT}, {&rgb16, EC_COLORFORMAT}, {&wide, EC_DIMENSIONS}};
  TkelImageFileMgr& mgr = ImageFileMgr();
  mgr.SetCompression(CP_SGIRLE);
  for (const auto& c : cases) {
    mgr.SaveToFile(dir / "x.rgb", FF_ALL, c.dib->handle());
    EXPECT_EQ(int{mgr.LastError()}, int{c.error});
    EXPECT_FALSE(kel_test::FileExists(dir / "x.rgb"));
  }
  // CP_NONE is put back on the manager that ImageFileMgr() hands out, so the run-length setting
  // does not carry into other saves through it.
  mgr.SetCompression(CP_NONE);
}

TEST(Sgi, FilesOtherEncodersWriteReadWithIdenticalPixels) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  TempDir dir;
  Dib src(45, 13, 24);
  FillMixed(src, 17);
  const Picture colour = PictureOf(src);
  WritePpm(dir / "src.ppm", colour);
  Picture grey = colour;
  // In the grey copy, every pixel puts its first channel into all three.
  for (size_t i = 0; i < grey.rgb.size(); i += 3) grey.rgb[i + 1] = grey.rgb[i + 2] = grey.rgb[i];
  WritePpm(dir / "grey.ppm", grey);
  const std::string s = dir / "src.ppm", g = dir / "grey.ppm";
  const std::string py = "/usr/bin/python3 -c \"import sys; from PIL import Image; ";
  const struct {
    const char* name;
    std::string command;
    const Picture* want;
  } fixtures[] = {
      {"nb_rle.sgi", "pnmtosgi -rle '" + s + "'", &colour},
      {"nb_verbatim.sgi", "pnmtosgi -verbatim '" + s + "'", &colour},
      {"nb_grey.sgi", "ppmtopgm '" + g + "' | pnmtosgi -rle", &grey},
      {"im.sgi", "/usr/bin/convert '" + s + "' sgi:-", &colour},
      {"im_grey.sgi", "/usr/bin/convert '" + g + "' -type Grayscale sgi:-", &grey},
      {"pil.sgi", py + "Image.open(sys.argv[1]).save(sys.stdout.buffer, 'SGI')\" '" + s + "'", &colour},
      {"pil_l.sgi", py + "Image.open(sys.argv[1]).convert('L').save(sys.stdout.buffer, 'SGI')\" '" + g + "'", &grey},
      {"pil_rgba.sgi", py + "Image.open(sys.argv[1]).convert('RGBA').save(sys.stdout.buffer, 'SGI')\" '" + s + "'", &colour},
  };
  for (const auto& fx : fixtures) {
    // Each command writes to stdout, which is redirected into the fixture file, and a non-zero
    // exit fails the test.
    ASSERT_EQ(kel_test::Run("(" + fx.command + ") > '" + (dir / fx.name) + "' 2>/dev/null"), 0) << fx.name;
    TkelSGIImage reader;
    Loaded back;
    LoadWith(reader, dir / fx.name, back);
    ASSERT_EQ(back.error, EC_OK) << fx.name;
    EXPECT_TRUE(SamePicture(back.picture(), *fx.want)) << fx.name;
  }
}

Bytes SgiHeader(uint8_t storage, uint8_t bpc, uint16_t dimension, uint16_t x, uint16_t y, uint16_t z, uint32_t colourMap = 0) {
  // Builds 512 zero bytes and sets magic, storage, bytes per channel, dimension, the three sizes,
  // a maximum of 255 and the colour map field at 104.
  Bytes b(512, 0);
  StoreBE16(b.data(), 474);
  b[2] = storage;
  b[3] = bpc;
  StoreBE16(b.data() + 4, dimension);
  StoreBE16(b.data() + 6, x);
  StoreBE16(b.data() + 8, y);
  StoreBE16(b.data() + 10, z);
  StoreBE32(b.data() + 16, 255);
  StoreBE32(b.data() + 104, colourMap);
  return b;
}

// A run-length grey file of one row per entry: the rows' coded bytes follow the tables.
Bytes SgiRle(uint16_t x, const std::vector<Bytes>& rows, uint16_t dimension = 2) {
  Bytes b = SgiHeader(1, 1, dimension, x, static_cast<uint16_t>(rows.size()), 1);
  // Row data starts after both tables, 8 bytes per row, and each offset is the previous one plus
  // that row's length.
  uint32_t at = static_cast<uint32_t>(512 + 8 * rows.size());
  for (const auto& r : rows) {
    Put32BE(b, at);
    at += static_cast<uint32_t>(r.size());
  }
  for (const auto& r : rows) Put32BE(b, static_cast<uint32_t>(r.size()));
  for (const auto& r : rows) b.insert(b.end(), r.begin(), r.end());
  return b;
}

TEST(Sgi, HandMadeFilesDecodeAsTheFormatDefinesThem) {
  struct Case {
    const char* why;
    Bytes file;
    Bytes grey;  // top-down levels
  };
  std::vector<Case> cases;
  // Rows bottom first: the second row of the file is the top row of the picture.
  cases.push_back({"rows with and without the closing zero", SgiRle(3, {{3, 9, 0}, {0x83, 1, 2, 3}}), {1, 2, 3, 9, 9, 9}});
  cases.push_back({"a run and a literal longer than the row are cut at the width",
                   SgiRle(2, {{0x7F, 5, 0}, {0x85, 1, 2, 3, 4, 5, 0}}), {1, 2, 5, 5}});
  {
    // Two entries naming the same coded bytes.
    Bytes b = SgiHeader(1, 1, 3, 2, 2, 1);
    // Both offsets point at 528 = 512 + 8 * 2, just past the tables, and both lengths are 3.
    Put32BE(b, 528), Put32BE(b, 528), Put32BE(b, 3), Put32BE(b, 3);
    b.insert(b.end(), {2, 7, 0});
    cases.push_back({"shared rows", b, {7, 7, 7, 7}});
  }
  {
    Bytes b = SgiHeader(0, 1, 2, 2, 2, 0);
    b.insert(b.end(), {1, 2, 3, 4});
    // The stored bytes 1, 2 form the bottom row, so the picture reads 3, 4 on top.
    cases.push_back({"verbatim, dimension 2 with a z of 0", b, {3, 4, 1, 2}});
  }
  for (const auto& c : cases) {
    TkelSGIImage reader;
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    ASSERT_EQ(back.error, EC_OK) << c.why;
    Bytes rgb;
    for (uint8_t v : c.grey) rgb.insert(rgb.end(), {v, v, v});
    EXPECT_EQ(back.picture().rgb, rgb) << c.why;
  }
}

TEST(Sgi, MalformedFilesEndInTheirErrorCode) {
  Bytes past = SgiRle(2, {{2, 7, 0}});
  // The first row's offset is set far past the end of the file.
  StoreBE32(past.data() + 512, 100000);
  Bytes longRow = SgiRle(2, {{2, 7, 0}});
  StoreBE32(longRow.data() + 516, 0xFFFFFFF0u);  // far longer than a row can be and than the file
  Bytes cut = SgiHeader(0, 1, 3, 10, 10, 3);
  // A 10 x 10 x 3 verbatim image needs 300 bytes, and only 299 follow the header.
  cut.resize(cut.size() + 299, 1);
  Bytes tables = SgiHeader(1, 1, 3, 65535, 65535, 4);  // tables alone would be 2 MB
  tables.resize(tables.size() + 100, 0);
  const struct {
    const char* why;
    Bytes file;
    TkelErrorCode error;
  } cases[] = {
      {"a row that starts past the end", past, EC_ENDOFFILE},
      {"a row length past the end", longRow, EC_ENDOFFILE},
      {"verbatim data cut short", cut, EC_ENDOFFILE},
      {"tables the file cannot hold, refused before allocation", tables, EC_ENDOFFILE},
      {"two bytes per channel", SgiHeader(0, 2, 3, 1, 1, 3), EC_BITDEPTH},
      {"no bytes per channel", SgiHeader(0, 0, 3, 1, 1, 3), EC_FORMATNOTSUPPORTED},
      {"dimension 1", SgiHeader(0, 1, 1, 1, 1, 1), EC_FORMATNOTSUPPORTED},
      {"dimension 4", SgiHeader(0, 1, 4, 1, 1, 1), EC_FORMATNOTSUPPORTED},
      {"two channels", SgiHeader(0, 1, 3, 1, 1, 2), EC_FORMATNOTSUPPORTED},
      {"dimension 2 with three channels", SgiHeader(0, 1, 2, 1, 1, 3), EC_FORMATNOTSUPPORTED},
      {"a dithered colour map", SgiHeader(0, 1, 3, 1, 1, 1, 1), EC_FORMATNOTSUPPORTED},
      {"zero width", SgiHeader(0, 1, 3, 0, 1, 1), EC_BADFORMAT},
      {"shorter than a header", Bytes{0x01, 0xDA, 0, 1}, EC_READFROMFILE},
      {"not SGI", Bytes{0x01, 0xDB, 0, 1}, EC_BADFORMAT},
  };
  for (const auto& c : cases) {
    TkelSGIImage reader;
    Loaded back;
    ReadBytesWith(reader, c.file, back);
    // Error codes are compared as ints, so a failure prints their numbers.
    EXPECT_EQ(int{back.error}, int{c.error}) << c.why;
  }
}

}  // namespace
