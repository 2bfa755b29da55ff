/*
 * Tests for the PBM, PGM and PPM reader and writer. The first test writes every form and grey
 * table, checks the text layout of each header, and reads the file back with this reader and with
 * netpbm, PIL and ImageMagick. The other tests cover saves the encoder must refuse, files that
 * outside encoders write, header and raster variants that Netpbm allows, and malformed files that
 * must end in a set error code. The helpers build grey tables, derive the picture a PBM can hold,
 * and split file bytes into lines. Tests that need outside tools are skipped through
 * REQUIRE_OUTSIDE_TOOL when those tools are missing.
 */
#include <gtest/gtest.h>

#include "formats/kelImageFileMgr.h"
#include "formats/kelPxMImage.h"
#include "misc_test_util.h"
#include "outside_tools.h"

namespace {

using namespace kel_misc;

// Kind 0 keeps the ramp as it is. Kind 1 reverses it, so index 0 is white. Kind 2 replaces the
// levels so that a decoder which uses indices as grey values gives the wrong picture.
std::vector<RGBQUAD> GreyTable(int bits, int kind) {
  std::vector<RGBQUAD> c = kel_test::GreyRamp(bits);
  if (kind == 1) std::reverse(c.begin(), c.end());  // white-is-zero
  if (kind == 2)                                     // grey levels that are not the indices
    for (size_t i = 0; i < c.size(); ++i) {
      // Spreads the levels evenly from 40 to 210. A two-entry table gets 40 and 210, and a
      // 256-entry table maps index 128 to 40 + 128*170/255 = 125.
      const auto v = static_cast<uint8_t>(40 + i * 170 / (c.size() - 1));
      c[i] = RGBQUAD{v, v, v, 0};
    }
  return c;
}

// What a PBM can show of a picture: dark pixels black, light ones white.
Picture Threshold(Picture p) {
  // The cut is at 128, so 127 becomes 0 and 128 becomes 255.
  for (auto& v : p.rgb) v = v < 128 ? 0 : 255;
  return p;
}

// Splits only at '\n', so a '\r' stays inside its line and consecutive newlines give empty
// strings. A final newline adds no empty element, and trailing text without a newline is still
// kept as the last line.
std::vector<std::string> Lines(const Bytes& b) {
  std::vector<std::string> lines;
  std::string cur;
  for (uint8_t c : b) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(c));
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

// The six forms at awkward sizes and every kind of grey table: netpbm accepts the files as valid and
// decodes them, like PIL and ImageMagick, to what the image shows (a white-is-zero image is no negative).
TEST(PxM, EveryFormWeWriteReadsBackInThreeToolsAndOurReader) {
  // Skips the test unless the outside decoders are installed.
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  const struct {
    int bits;
    TkelFileFormat kind;
    const char* ext;
    uint8_t plain, raw;
  } forms[] = {{1, FF_PBM, "pbm", CP_PBMASCII, CP_PBMBINARY},
               {8, FF_PGM, "pgm", CP_PGMASCII, CP_PGMBINARY},
               {24, FF_PPM, "ppm", CP_PPMASCII, CP_PPMBINARY}};
  TempDir dir;
  struct Written {
    std::string file;
    Picture want;
    bool plain;
  };
  std::vector<Written> written;
  for (const auto& f : forms) {
    // Only the 1-bit and 8-bit forms have a palette, so they run all three table kinds. The 24-bit
    // form runs once with no table.
    for (int table = 0; table < (f.bits == 24 ? 1 : 3); ++table) {
      for (auto [w, h] : {std::pair{1, 1}, std::pair{37, 5}, std::pair{70, 3}}) {
        for (uint8_t compression : {f.plain, f.raw}) {
          const auto colours = f.bits == 24 ? std::vector<RGBQUAD>{} : GreyTable(f.bits, table);
          Dib dib(w, h, f.bits, colours.empty() ? nullptr : colours.data());
          // The seed depends on width and table, so images of the same size but with different
          // tables still hold different pixels.
          FillMixed(dib, static_cast<uint32_t>(w + table));
          const std::string name = std::string("t") + std::to_string(table) + "_" + std::to_string(w) + "x" +
                                   std::to_string(h) + "_c" + std::to_string(compression) + "." + f.ext;
          TkelImageInfo info;
          // The CRLF in the description checks how line breaks are written into the one-line
          // comment. The next assertions expect each of the two characters to become a space.
          info.SetDescription(table == 0 ? "" : "made\r\nhere");
          TkelPxMImage pxm(f.kind);
          pxm.SetImageInfo(&info);
          pxm.SetCompression(compression);
          pxm.SaveToFile(dir / name, dib.handle());
          ASSERT_EQ(pxm.Error(), EC_OK) << name;
          const Bytes b = kel_test::ReadFileBytes(dir / name);
          const auto lines = Lines(b);
          ASSERT_GE(lines.size(), 3u);
          // Plain forms are P1 to P3 and raw forms add 3. An 8-bit raw file gives '0' + 2 + 3,
          // which is "P5".
          const char magic = static_cast<char>('0' + (f.bits == 1 ? 1 : f.bits == 8 ? 2 : 3) + (compression == f.raw ? 3 : 0));
          EXPECT_EQ(lines[0], std::string("P") + magic) << name;
          // An empty description still writes a "# " comment line. Only a save without image info
          // leaves it out, as the second test checks.
          EXPECT_EQ(lines[1], table == 0 ? "# " : "# made  here") << name;
          EXPECT_EQ(lines[2], std::to_string(w) + " " + std::to_string(h)) << name;
          if (f.bits != 1) {
            EXPECT_EQ(lines[3], "255") << name;
          }
          // Only text rasters are checked, because splitting a binary raster at newline bytes has
          // no meaning. The last line may be short, so it is only held to the 70-character limit.
          if (compression == f.plain) {
            // Text lines: 34 pixels on a PBM line, at least 66 and at most 70 characters on the others.
            const size_t first = f.bits == 1 ? 3 : 4;
            for (size_t i = first; i < lines.size(); ++i) {
              EXPECT_LE(lines[i].size(), 70u) << name;
              if (i + 1 == lines.size()) continue;
              if (f.bits == 1) {
                // At 34 pixels per line, each pixel is a digit and a space: 34 * 2 = 68
                // characters.
                EXPECT_EQ(lines[i].size(), 68u) << name;
              } else {
                EXPECT_GE(lines[i].size(), 66u) << name;
              }
            }
          }
          Picture want = PictureOf(dib);
          // A PBM keeps only black and white, so the expected picture is thresholded to match.
          if (f.bits == 1) want = Threshold(want);
          written.push_back({dir / name, want, compression == f.plain});

          // The reader is built for PPM yet must load the PBM and PGM files as well. The test
          // expects the magic number in the file to decide the format, not the constructor
          // argument.
          TkelPxMImage reader(FF_PPM);
          TkelImageInfo back;
          reader.SetImageInfo(&back);
          Loaded loaded;
          LoadWith(reader, dir / name, loaded);
          ASSERT_EQ(loaded.error, EC_OK) << name;
          // The reader must report the plain or raw code the file was written with.
          EXPECT_EQ(reader.Compression(), compression) << name;
          // The description comes back without the "# " prefix, with the spaces that replaced the
          // line break.
          EXPECT_EQ(back.Description(), table == 0 ? "" : "made  here") << name;
          EXPECT_TRUE(SamePicture(loaded.picture(), want)) << "our reader, " << name;
        }
      }
    }
  }
  std::vector<std::string> files;
  for (const auto& w : written) files.push_back(w.file);
  // All files go to PIL in one call, and each picture is looked up by its path.
  const auto pil = PilDecodeAll(files, dir.path());
  for (const auto& w : written) {
    std::string complaint;
    // pnmfile must accept the file before pamtopnm decodes it. Because of the &&, a file that
    // netpbm rejects yields no picture, and complaint holds the reason.
    EXPECT_TRUE(SamePicture(NetpbmRgb("pnmfile '" + w.file + "' >/dev/null && pamtopnm '" + w.file + "'", &complaint), w.want))
        << "netpbm, " << w.file << ": " << complaint;
    EXPECT_TRUE(SamePicture(pil.at(w.file), w.want)) << "PIL, " << w.file;
    EXPECT_TRUE(SamePicture(MagickRgb(w.file), w.want)) << "ImageMagick, " << w.file;
  }
}

// The manager is given FF_ALL, so the format follows the file name. A nullptr magic means the save
// must fail without leaving a file behind.
TEST(PxM, KindCompressionAndColourFormatMustAgree) {
  TempDir dir;
  const auto grey8 = kel_test::GreyRamp(8);
  const auto grey1 = kel_test::GreyRamp(1);
  const auto grey4 = kel_test::GreyRamp(4);
  const auto palette = kel_test::ColourPalette(8, 1);
  Dib g8(4, 2, 8, grey8.data()), g1(4, 2, 1, grey1.data()), g4(4, 2, 4, grey4.data()), p8(4, 2, 8, palette.data());
  Dib rgb(4, 2, 24), rgba(4, 2, 32);
  const struct {
    const char* name;
    const Dib* dib;
    uint8_t compression;
    TkelErrorCode error;
    const char* magic;
  } cases[] = {
      {"g.pgm", &g8, CP_NONE, EC_OK, "P5"},
      {"g.ppm", &g8, CP_NONE, EC_BADCOMPRESSION, nullptr},
      {"g.pbm", &g8, CP_PBMASCII, EC_COMPRESSCOLOR, nullptr},  // a PBM code for 8-bit rows
      {"b.pbm", &g1, CP_NONE, EC_OK, "P4"},
      {"b.pgm", &g1, CP_PGMBINARY, EC_COMPRESSCOLOR, nullptr},
      {"b.pgm", &g1, CP_NONE, EC_BADCOMPRESSION, nullptr},
      {"c.ppm", &rgb, CP_NONE, EC_OK, "P6"},
      {"c.ppm", &rgb, CP_PPMASCII, EC_OK, "P3"},
      {"c.pgm", &rgb, CP_PGMBINARY, EC_COMPRESSCOLOR, nullptr},
      {"c.ppm", &rgb, CP_RLE8, EC_BADCOMPRESSION, nullptr},
      {"a.ppm", &rgba, CP_NONE, EC_COMPRESSCOLOR, nullptr},
      {"p.ppm", &p8, CP_NONE, EC_COMPRESSCOLOR, nullptr},
      {"f.pgm", &g4, CP_NONE, EC_COMPRESSCOLOR, nullptr},
  };
  // The manager is shared, and its compression setting outlives this test, so it is reset to
  // CP_NONE afterwards.
  TkelImageFileMgr& mgr = ImageFileMgr();
  for (const auto& c : cases) {
    mgr.SetCompression(c.compression);
    mgr.SaveToFile(dir / c.name, FF_ALL, c.dib->handle());
    EXPECT_EQ(int{mgr.LastError()}, int{c.error}) << c.name << " " << int{c.compression};
    if (c.magic) {
      EXPECT_EQ(Lines(kel_test::ReadFileBytes(dir / c.name))[0], c.magic) << c.name;
    } else {
      EXPECT_FALSE(kel_test::FileExists(dir / c.name)) << c.name;
    }
    // Several rows reuse a name, such as b.pgm and c.ppm. Removing the file stops a later failing
    // row from seeing an earlier row's output.
    std::remove((dir / c.name).c_str());
  }
  mgr.SetCompression(CP_NONE);
  // Without metadata there is no comment line.
  TkelPxMImage pgm(FF_PGM);
  pgm.SaveToFile(dir / "n.pgm", g8.handle());
  EXPECT_EQ(Lines(kel_test::ReadFileBytes(dir / "n.pgm"))[1], "4 2");
}

// Files netpbm, PIL and ImageMagick write, and header layouts Netpbm allows that the tools do not write.
TEST(PxM, FilesOtherEncodersWriteReadWithIdenticalPixels) {
  REQUIRE_OUTSIDE_TOOL(HaveTools(), "PIL, ImageMagick or netpbm");
  TempDir dir;
  Dib src(45, 13, 24);
  FillMixed(src, 11);
  const Picture colour = PictureOf(src);
  // src.ppm is the common input for the netpbm, ImageMagick and PIL commands below.
  WritePpm(dir / "src.ppm", colour);
  Picture grey = colour;
  // The red channel is copied into green and blue, giving the grey that ppmtopgm is expected to
  // produce from grey.ppm.
  for (size_t i = 0; i < grey.rgb.size(); i += 3) grey.rgb[i + 1] = grey.rgb[i + 2] = grey.rgb[i];
  Picture bw = Threshold(grey);
  // Maxval 15: each level v becomes round(v * 15 / 255), read back as round(that * 255 / 15).
  Picture depth15 = colour;
  // For v = 100: (1500 + 127) / 255 = 6, and (6 * 255 + 7) / 15 = 102.
  for (auto& v : depth15.rgb) v = static_cast<uint8_t>((((v * 15 + 127) / 255) * 255 + 7) / 15);
  WritePpm(dir / "grey.ppm", grey);
  const std::string s = dir / "src.ppm";
  // This command prints a raw PGM. Fixtures append pipes to it to make plain and bilevel files.
  const std::string g = "ppmtopgm '" + (dir / "grey.ppm") + "'";
  // The opening quote is closed inside each fixture string, after the script and before the file
  // argument.
  const std::string py = "/usr/bin/python3 -c \"import sys; from PIL import Image; ";
  const struct {
    const char* name;
    std::string command;
    const Picture* want;
  } fixtures[] = {
      {"plain.ppm", "pnmtopnm -plain '" + s + "'", &colour},
      {"plain.pgm", g + " | pnmtopnm -plain", &grey},
      {"raw.pgm", g, &grey},
      {"raw.pbm", g + " | pamthreshold -simple -threshold 0.5 | pamtopnm", &bw},
      {"plain.pbm", g + " | pamthreshold -simple -threshold 0.5 | pamtopnm | pnmtopnm -plain", &bw},
      {"depth15.ppm", "pnmdepth 15 '" + s + "'", &depth15},
      {"im.ppm", "/usr/bin/convert '" + s + "' ppm:-", &colour},
      {"im_plain.pgm", "/usr/bin/convert '" + s + "' -colorspace gray -compress none pgm:-", nullptr},
      {"pil.ppm", py + "Image.open(sys.argv[1]).save(sys.stdout.buffer, 'PPM')\" '" + s + "'", &colour},
  };
  for (const auto& fx : fixtures) {
    // The parentheses make the redirection cover the whole pipeline. Tool messages on stderr are
    // discarded, and only the exit status counts.
    ASSERT_EQ(kel_test::Run("(" + fx.command + ") > '" + (dir / fx.name) + "' 2>/dev/null"), 0) << fx.name;
    // A reader built for PGM must also read the PPM and PBM fixtures.
    TkelPxMImage reader(FF_PGM);
    Loaded back;
    LoadWith(reader, dir / fx.name, back);
    ASSERT_EQ(back.error, EC_OK) << fx.name;
    // Where ImageMagick chooses its own grey conversion, netpbm decodes the same file for comparison.
    const Picture want = fx.want ? *fx.want : NetpbmRgb("pamtopnm '" + (dir / fx.name) + "'");
    EXPECT_TRUE(SamePicture(back.picture(), want)) << fx.name;
  }
}

TEST(PxM, HeadersAndRastersAsNetpbmAllowsThem) {
  // Converts a header-and-raster string, including any embedded byte escapes, into the reader's
  // input.
  auto bytes = [](const std::string& s) { return Bytes(s.begin(), s.end()); };
  const struct {
    const char* why;
    std::string file;
    Bytes rgb;
    const char* description;
  } cases[] = {
      {"one header line", std::string("P6 2 1 255\n") + "\x01\x02\x03\x04\x05\x06", {1, 2, 3, 4, 5, 6}, ""},
      {"tabs and comments between tokens", std::string("P5\t#first\n2#second\n\t1 \n#third\n255\r") + "\x10\x20",
       {16, 16, 16, 32, 32, 32}, "first"},
      {"plain bits without separators and a comment in the raster", "P1\n3 2\n010\n# row two\n1 0 1\n",
       {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0, 255, 255, 255, 0, 0, 0}, ""},
      {"plain values above maxval count as maxval", "P2 3 1 7 0 7 300\n", {0, 0, 0, 255, 255, 255, 255, 255, 255}, ""},
      {"plain values beyond 32 bits count as maxval, not as what is left after wrapping",
       "P2 3 1 255 4294967296 99999999999999999999 18446744073709551616\n",
       {255, 255, 255, 255, 255, 255, 255, 255, 255}, ""},
      {"maxval 1 in a PGM", std::string("P5 2 1 1\n\x01\x00", 11), {255, 255, 255, 0, 0, 0}, ""},
      {"raw bits with padding", std::string("P4 3 1\n") + "\xBF", {0, 0, 0, 255, 255, 255, 0, 0, 0}, ""},
  };
  // Each case gets a fresh reader and image info, so no description carries over from an earlier
  // case. The expected description shows that only the first comment is kept.
  for (const auto& c : cases) {
    TkelPxMImage reader(FF_PBM);
    TkelImageInfo info;
    reader.SetImageInfo(&info);
    Loaded back;
    // Reads from memory, so these cases need neither files nor outside tools.
    ReadBytesWith(reader, bytes(c.file), back);
    ASSERT_EQ(back.error, EC_OK) << c.why;
    EXPECT_EQ(back.picture().rgb, c.rgb) << c.why;
    EXPECT_EQ(info.Description(), c.description) << c.why;
  }
}

TEST(PxM, MalformedFilesEndInTheirErrorCode) {
  // Truncated data and tokens where a value belongs end in EC_ENDOFFILE. Unparsable headers end in
  // EC_READFROMFILE. Zero sizes, zero maxval and numbers too large for 32 bits end in
  // EC_BADFORMAT.
  const struct {
    const char* why;
    std::string file;
    TkelErrorCode error;
  } cases[] = {
      {"16-bit samples", "P5 2 1 65535\n\x01\x02\x03\x04", EC_BITDEPTH},
      {"raw rows cut short", "P6 2 2 255\n\x01\x02\x03", EC_ENDOFFILE},
      {"plain values cut short", "P3 2 1 255\n1 2 3 4", EC_ENDOFFILE},
      {"plain bits cut short", "P1 9 1\n0 1 0", EC_ENDOFFILE},
      {"no number where a value belongs", "P2 2 1 255\n1 x 2 3 4 5 6 7", EC_ENDOFFILE},
      {"sizes the data cannot hold, refused before allocation", "P6 60000 60000 255\n\x01", EC_ENDOFFILE},
      {"beyond the image limits", "P5 9999999 1 255\n\x01", EC_MEMORY},
      {"zero width", "P5 0 1 255\n", EC_BADFORMAT},
      {"zero maxval", "P5 1 1 0\n\x00", EC_BADFORMAT},
      // Numbers that do not fit 32 bits must not wrap into small, valid-looking ones.
      {"a width of 2^32 + 1", "P5 4294967297 1 255\n\x01", EC_BADFORMAT},
      {"a height of 2^64 + 1", "P5 1 18446744073709551617 255\n\x01", EC_BADFORMAT},
      {"a maxval of 2^32 + 255", "P5 1 1 4294967551\n\x01", EC_BADFORMAT},
      {"a plain bitmap's width of 2^32 + 1", "P1 4294967297 1\n0", EC_BADFORMAT},
      {"a header without its height", "P5 3", EC_READFROMFILE},
      {"no white space after the header", "P5 1 1 255x\x01", EC_READFROMFILE},
      {"a letter in the header", "P5 1 y 255\n\x01", EC_READFROMFILE},
      {"P7 is no Netpbm file here", "P7\nWIDTH 1\n", EC_BADFORMAT},
      {"one byte", "P", EC_READFROMFILE},
  };
  for (const auto& c : cases) {
    TkelPxMImage reader(FF_PGM);
    Loaded back;
    // Only the error code is checked here, whatever the reader may have decoded before it stopped.
    ReadBytesWith(reader, Bytes(c.file.begin(), c.file.end()), back);
    // Both sides are cast to int so a mismatch prints as readable numbers.
    EXPECT_EQ(int{back.error}, int{c.error}) << c.why;
  }
}

}  // namespace
