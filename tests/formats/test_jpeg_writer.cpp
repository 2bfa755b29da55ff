/*
 * Tests the JPEG writer from its parts to whole files: quantisation tables from quality, the
 * colour and 2x2 chroma-mean kernels on every input against exact integer arithmetic, and the
 * coefficients against ReferenceCoefficients, a literal version of the sample pipeline. Whole
 * files are then read by djpeg and PIL and compared with jpegtran's and cjpeg's files made from
 * the same tables and scan scripts. The rest covers the JFIF density and comment written from
 * TkelImageInfo, bitmaps refused before any byte is written, and saving through the image file
 * manager. Tests that change AllowAVX2 set it back to true.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>

#include "formats/kelImageFileMgr.h"
#include "formats/kelJPEGColor.h"
#include "image/kelImage.h"
#include "jpeg_test_util.h"
#include "platform/streams.h"
#include "outside_tools.h"

namespace {

using namespace kel_jpeg_test;
using kel_test::TempDir;

// ---- quantisation ------------------------------------------------------------------------------------------

// Luminance and chrominance tables of T.81 Annex K, natural order, typed in again for the tests.
const int kK1[64] = {16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57,
                     69, 56, 14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64,
                     81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
// Chrominance table in natural order: the top-left 4x4 as listed and 99 everywhere else. n = 9 is
// row 1, column 1, giving 21.
int K2(int n) {
  const int r = n / 8, c = n % 8;
  const int top[4][4] = {{17, 18, 24, 47}, {18, 21, 26, 66}, {24, 26, 56, 99}, {47, 66, 99, 99}};
  return r < 4 && c < 4 ? top[r][c] : 99;
}

// The expected entry of a table at natural position n, in long double.
int ExpectedEntry(int quality, bool chroma, int n) {
  // Scale from quality is s = 10 - 4.958675 log10(q), so q = 1 gives 10 and q = 50 about 1.575. q
  // = 100 uses 0.0001, which rounds every entry to 0 for the clamp to lift to 1.
  const long double s = quality >= 100 ? 0.0001L : 10 - 4.958675L * std::log10(static_cast<long double>(quality));
  // std::nearbyint in the default rounding mode rounds halves to even; e.g. 16 * 1.575 = 25.2
  // gives 25.
  const long double v = std::nearbyint((chroma ? K2(n) : kK1[n]) * s);
  // Clamped to 1-255 so every entry fits an 8-bit table.
  return static_cast<int>(std::clamp<long double>(v, 1, 255));
}

TEST(JPEGWriter, QuantisationTablesFollowQuality) {
  TkelQuantTable y, c;
  // Quality 50 scales the luminance first row 16, 11, 10, 16, 24, 40, 51, 61 by about 1.575 to the
  // values checked below.
  TkelJPEGImage::QualityToQuantTables(50, y, c);
  const int firstRow[8] = {25, 17, 16, 25, 38, 63, 80, 96};
  // Values are held in zigzag order; kJPEGNaturalToZigzag maps natural position x of the first row
  // into it, and unary plus prints the byte as a number.
  for (int x = 0; x < 8; ++x) EXPECT_EQ(+y.Values[kJPEGNaturalToZigzag[x]], firstRow[x]);
  // Luminance gets id 0 and chrominance id 1.
  EXPECT_EQ(y.Id, 0);
  EXPECT_EQ(c.Id, 1);
  TkelJPEGImage::QualityToQuantTables(100, y, c);
  for (int z = 0; z < 64; ++z) EXPECT_TRUE(y.Values[z] == 1 && c.Values[z] == 1);
  // At quality 1 the scale is 10, so entries are ten times the Annex K ones, capped at 255.
  TkelJPEGImage::QualityToQuantTables(1, y, c);
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(+y.Values[kJPEGNaturalToZigzag[n]], std::min(255, kK1[n] * 10));
    EXPECT_EQ(+c.Values[kJPEGNaturalToZigzag[n]], std::min(255, K2(n) * 10));
  }
}

// What PIL reads from our files (natural order) for a range of qualities, grey and colour.
TEST(JPEGWriter, FilesCarryTheTablesOfTheirQuality) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  TempDir dir;
  // 20x12 is not a whole number of MCUs for either file.
  const Picture grey = MakePicture(20, 12, 1, 1), colour = MakePicture(20, 12, 3, 2);
  auto greyDib = MakeDib(grey, 8), colourDib = MakeDib(colour, 24);
  const int qualities[] = {1, 10, 25, 50, 75, 90, 99, 100};
  std::string files;
  // Each quality gives a grey baseline file and a colour progressive one, appended to the command
  // line in that order.
  for (int q : qualities) {
    ASSERT_EQ(WriteJpeg(greyDib->handle(), dir / ("g" + std::to_string(q) + ".jpg"), q, false), EC_OK);
    ASSERT_EQ(WriteJpeg(colourDib->handle(), dir / ("c" + std::to_string(q) + ".jpg"), q, true), EC_OK);
    files += " '" + (dir / ("g" + std::to_string(q) + ".jpg")) + "' '" + (dir / ("c" + std::to_string(q) + ".jpg")) + "'";
  }
  std::string out;
  // For each file, Python prints the number of tables and then every table's 64 values in
  // ascending id order.
  ASSERT_EQ(kel_test::Run("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n q=Image.open(f).quantization\n"
                          " print(len(q), ' '.join(' '.join(str(v) for v in q[k]) for k in sorted(q)))\"" + files, &out),
            0);
  std::istringstream lines(out);
  for (int q : qualities) {
    for (bool colourFile : {false, true}) {
      int tables = 0;
      lines >> tables;
      // Grey files carry one table, colour files two.
      ASSERT_EQ(tables, colourFile ? 2 : 1) << q;
      for (int t = 0; t < tables; ++t)
        for (int n = 0; n < 64; ++n) {
          int v = -1;
          lines >> v;
          // Table 1 is the chrominance one.
          ASSERT_EQ(v, ExpectedEntry(q, t == 1, n)) << "quality " << q << " table " << t << " entry " << n;
        }
    }
  }
}

// ---- colour conversion ----------------------------------------------------------------------------------

// Every colour: the vector kernel against the definition evaluated in exact decimal arithmetic.
TEST(JPEGWriter, ColourConversionIsExactForEveryColour) {
  // Exact reference: Y, Cb and Cr as integer sums in units of 1/10000, with 128 * 10000 added to
  // chroma. The chroma weights sum to one unit, so grey v gives 128 + v/10000, at most 128.0255,
  // which rounds to 128.
  auto expected = [](int r, int g, int b, int which) {
    // Sums in units of 1/10000, rounded half to even.
    long long n = which == 0 ? 2989LL * r + 5867LL * g + 1144LL * b
                  : which == 1 ? -1687LL * r - 3312LL * g + 5000LL * b + 1280000
                               : 5000LL * r - 4183LL * g - 816LL * b + 1280000;
    // n is never negative: the smallest chroma sum is 1280000 - 4999*255 = 5255, so / and % act as
    // floor and remainder.
    long long q = n / 10000, rem = n % 10000;
    // Halves round to even. Pure blue's Cb is 2555000: q = 255 with remainder 5000, and q is odd,
    // so it becomes 256, which the cap brings back to 255.
    if (rem > 5000 || (rem == 5000 && q % 2)) ++q;
    return static_cast<int>(std::min(q, 255LL));  // pure blue and red come to 255.5
  };
  // One row of 256 pixels per (r, g) with blue running 0-255 along it, so all 2^24 colours are
  // covered.
  Bytes bgr(256 * 3), bgra(256 * 4);
  uint8_t y[256], cb[256], cr[256];
  // The 256-bit loop where the processor has it, then the 128-bit one.
  for (const bool wide : {true, false}) {
    kel_jpeg::AllowAVX2(wide);
    for (int r = 0; r < 256; ++r)
      for (int g = 0; g < 256; ++g) {
        for (int b = 0; b < 256; ++b) {
          bgr[3 * b] = static_cast<uint8_t>(b);
          bgr[3 * b + 1] = static_cast<uint8_t>(g);
          bgr[3 * b + 2] = static_cast<uint8_t>(r);
        }
        kel_jpeg::ConvertBGRRow(bgr.data(), 3, 255, y, cb, cr);  // 255: the scalar tail runs too
        // The 256th pixel alone, as a row of count 1, writing slot 255 of each plane.
        kel_jpeg::ConvertBGRRow(bgr.data() + 255 * 3, 3, 1, y + 255, cb + 255, cr + 255);
        for (int b = 0; b < 256; ++b) {
          ASSERT_EQ(y[b], expected(r, g, b, 0)) << r << " " << g << " " << b << (wide ? "" : " (128-bit)");
          ASSERT_EQ(cb[b], expected(r, g, b, 1)) << r << " " << g << " " << b;
          ASSERT_EQ(cr[b], expected(r, g, b, 2)) << r << " " << g << " " << b;
        }
        // Every seventh red, 37 values, also goes through the four-byte layout.
        if (r % 7 == 0) {
          // Four bytes a pixel (the fourth never read) on a sample of the colours.
          for (int b = 0; b < 256; ++b) {
            bgra[4 * b] = static_cast<uint8_t>(b);
            bgra[4 * b + 1] = static_cast<uint8_t>(g);
            bgra[4 * b + 2] = static_cast<uint8_t>(r);
            bgra[4 * b + 3] = static_cast<uint8_t>(255 - b);
          }
          // Stride 4 with the fourth byte varying; outputs must equal the three-byte ones.
          kel_jpeg::ConvertBGRRow(bgra.data(), 4, 256, y, cb, cr);
          for (int b = 0; b < 256; ++b) {
            ASSERT_EQ(y[b], expected(r, g, b, 0)) << r << " " << g << " " << b << (wide ? "" : " (128-bit)");
            ASSERT_EQ(cb[b], expected(r, g, b, 1)) << r << " " << g << " " << b;
            ASSERT_EQ(cr[b], expected(r, g, b, 2)) << r << " " << g << " " << b;
          }
        }
      }
  }
  // Restores the permission for the tests that follow.
  kel_jpeg::AllowAVX2(true);
  // Grey stays neutral: chroma of any grey is 128 exactly.
  EXPECT_EQ(kel_jpeg::RGBToYCbCr(0, 0, 0).Cb, 128);
  EXPECT_EQ(kel_jpeg::RGBToYCbCr(255, 255, 255).Cr, 128);
  EXPECT_EQ(kel_jpeg::RGBToYCbCr(255, 255, 255).Y, 255);
  // The converter caps the same 255.5 cases at 255.
  EXPECT_EQ(kel_jpeg::RGBToYCbCr(0, 0, 255).Cb, 255);
  EXPECT_EQ(kel_jpeg::RGBToYCbCr(255, 0, 0).Cr, 255);
}

// The 2 x 2 chroma means depend only on the sums of their two pairs: every pair of sums, through the 256-bit,
// 128-bit and scalar loops (511 outputs a row: all three run), against the two separate means.
TEST(JPEGWriter, TwoByTwoMeansEqualTheMeansAcrossThenDown) {
  // One output per pair sum, 0 to 510.
  constexpr int kSums = 511;
  Bytes row0(2 * kSums), row1(2 * kSums), across0(kSums), across1(kSums), want(kSums), got(kSums);
  for (int s = 0; s < kSums; ++s) {
    // Pair s of the first row splits its sum as (min(s, 255), rest): s = 300 gives 255, 45.
    row0[2 * s] = static_cast<uint8_t>(std::min(s, 255));
    row0[2 * s + 1] = static_cast<uint8_t>(s - std::min(s, 255));
  }
  // Horizontal means of the first row, computed once before the loops.
  kel_jpeg::DownsampleRowH(row0.data(), 2, kSums, across0.data());
  for (const bool wide : {true, false}) {
    kel_jpeg::AllowAVX2(wide);
    for (int t = 0; t < kSums; ++t) {
      // The second row holds the sum t everywhere, split differently from the first row's.
      for (int s = 0; s < kSums; ++s) {
        // The second row holds sum t in every pair, split the other way: t = 300 gives 45, 255.
        row1[2 * s] = static_cast<uint8_t>(t - std::min(t, 255));
        row1[2 * s + 1] = static_cast<uint8_t>(std::min(t, 255));
      }
      kel_jpeg::DownsampleRowH(row1.data(), 2, kSums, across1.data());
      const uint8_t* rows[2] = {across0.data(), across1.data()};
      // Reference value: the vertical mean of the two horizontal means.
      kel_jpeg::DownsampleRowsV(rows, 2, kSums, want.data());
      // The one-step 2x2 mean must equal it for every pair of sums.
      kel_jpeg::Downsample2x2(row0.data(), row1.data(), kSums, got.data());
      ASSERT_EQ(got, want) << "second sum " << t << (wide ? "" : " (128-bit)");
    }
  }
  // Restores the permission for the tests that follow.
  kel_jpeg::AllowAVX2(true);
}

// ---- the whole writer against a literal version of its sample pipeline ---------------------------------

// The image converted whole, as the writer's definition describes it: rows top first into samples, the
// right edge and the rows below repeated, chrominance averaged (rounded, ties to even) across then down, every block
// transformed by the reference flow.
std::vector<std::vector<int16_t>> ReferenceCoefficients(const Picture& p, int quality, bool colour) {
  // q[0] is luminance and q[1] chrominance, built from quality as the writer builds them.
  TkelQuantTable q[2];
  TkelJPEGImage::QualityToQuantTables(quality, q[0], q[1]);
  // Colour MCUs are 16x16 (luma sampled 2x2 against the chroma), grey ones 8x8.
  const int mcu = colour ? 16 : 8;
  // Padded size in whole MCUs: a 7x9 colour picture becomes 16x16, a 40x23 grey one 40x24.
  const int cols = (p.Width + mcu - 1) / mcu, rows = (p.Height + mcu - 1) / mcu;
  const int pitch = cols * mcu, height = rows * mcu;
  const int components = colour ? 3 : 1;
  std::vector<Bytes> planes(components, Bytes(size_t(pitch) * height));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < pitch; ++x) {
      // Positions past the picture repeat the last column and the last row.
      const int sx = std::min(x, p.Width - 1), sy = std::min(y, p.Height - 1);
      if (!colour) {
        planes[0][size_t(y) * pitch + x] = p.At(sx, sy, 0);
        continue;
      }
      const kel_jpeg::YCbCr v = kel_jpeg::RGBToYCbCr(p.At(sx, sy, 0), p.At(sx, sy, 1), p.At(sx, sy, 2));
      planes[0][size_t(y) * pitch + x] = v.Y;
      planes[1][size_t(y) * pitch + x] = v.Cb;
      planes[2][size_t(y) * pitch + x] = v.Cr;
    }
  // Mean rounded half to even: 3 and 4 give 3.5, rounded to 4; 1 and 4 give 2.5, kept at 2.
  auto mean = [](int a, int b) { return static_cast<uint8_t>((a + b) / 2 + ((a + b) % 2 == 1 && ((a + b) / 2) % 2 == 1)); };
  std::vector<std::vector<int16_t>> out(components);
  for (int c = 0; c < components; ++c) {
    Bytes plane = planes[c];
    int w = pitch, h = height;
    // Chroma planes are halved across, then down, leaving (pitch/2) x (height/2) samples, a whole
    // number of 8x8 blocks.
    if (c > 0) {
      Bytes across(size_t(pitch / 2) * height), down(size_t(pitch / 2) * (height / 2));
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < pitch / 2; ++x)
          across[size_t(y) * (pitch / 2) + x] = mean(plane[size_t(y) * pitch + 2 * x], plane[size_t(y) * pitch + 2 * x + 1]);
      for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < pitch / 2; ++x)
          down[size_t(y) * (pitch / 2) + x] =
              mean(across[size_t(2 * y) * (pitch / 2) + x], across[size_t(2 * y + 1) * (pitch / 2) + x]);
      plane = down;
      w = pitch / 2;
      h = height / 2;
    }
    // Blocks go in raster order within each plane, 64 values each, the order compared with the
    // writer's component coefficients.
    TkelDCT dct;
    dct.SetQuantTable(q[c == 0 ? 0 : 1]);
    for (int by = 0; by < h / 8; ++by)
      for (int bx = 0; bx < w / 8; ++bx) {
        int16_t natural[64];
        // Block (bx, by) starts at row 8*by, column 8*bx, with row stride w.
        dct.ForwardDCTReference(plane.data() + size_t(by) * 8 * w + bx * 8, w, natural);
        out[c].insert(out[c].end(), natural, natural + 64);
      }
  }
  return out;
}

TEST(JPEGWriter, CoefficientsEqualTheReferencePipeline) {
  // Sizes run from 1x1 to whole MCUs, with colour from 24- and 32-bit bitmaps and grey from 8-bit
  // ones.
  const struct {
    int w, h, bits;
  } cases[] = {{1, 1, 24}, {7, 9, 24}, {17, 33, 32}, {40, 23, 8}, {33, 18, 8}, {96, 64, 24}};
  for (const auto& k : cases) {
    const bool colour = k.bits != 8;
    // Each size gets its own seed.
    const Picture p = MakePicture(k.w, k.h, colour ? 3 : 1, k.w * 31 + k.h);
    auto dib = MakeDib(p, k.bits);
    TMemoryStream stream;
    TkelJPEGImage jpeg;
    jpeg.SetQuality(75);
    jpeg.SetDibHandle(dib->handle());
    jpeg.WriteImage(&stream);
    ASSERT_EQ(jpeg.Error(), EC_OK);
    const auto want = ReferenceCoefficients(p, 75, colour);
    // One component for grey, three for colour, each holding its blocks' coefficients after
    // WriteImage.
    ASSERT_EQ(jpeg.ComponentCount(), colour ? 3 : 1);
    for (int c = 0; c < jpeg.ComponentCount(); ++c)
      EXPECT_EQ(std::vector<int16_t>(jpeg.Component(c)->Coefficients.begin(), jpeg.Component(c)->Coefficients.end()), want[c])
          << k.w << "x" << k.h << " component " << c;
  }
}

// ---- files read by independent decoders ---------------------------------------------------------------

struct Source {
  const char* Name;
  // Bits per pixel of the bitmap MakeDib builds.
  int Bits;
  // Three channels in the picture when set, one otherwise.
  bool Colour;
  // Passed to MakeDib; set only for the grey-inverted source.
  bool WhiteIsZero;
};
// Four bitmap kinds: 8-bit grey, 8-bit grey with WhiteIsZero, 24-bit and 32-bit colour.
const Source kSources[] = {
    {"grey", 8, false, false}, {"grey-inverted", 8, false, true}, {"rgb24", 24, true, false}, {"rgb32", 32, true, false}};

// Every variant decodes with djpeg without a warning and with PIL; a progressive file holds the same
// coefficients as the baseline one, so djpeg decodes both to the same pixels.
TEST(JPEGWriter, EveryVariantDecodesElsewhere) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools() && kel_test::HavePil(), "djpeg or PIL");
  TempDir dir;
  // Sizes below, at and just past a block and an MCU, and one spanning several MCUs.
  const int sizes[][2] = {{1, 1}, {7, 9}, {8, 8}, {15, 17}, {16, 16}, {17, 33}, {161, 97}};
  const int qualities[] = {10, 50, 75, 90, 100};
  std::vector<std::string> written;
  std::vector<Picture> pictures;
  // Counts variants so qualities cycle through the five values; 4 sources x 7 sizes give 28 files
  // of each kind.
  int variant = 0;
  for (const Source& s : kSources) {
    for (const auto& size : sizes) {
      const Picture p = MakePicture(size[0], size[1], s.Colour ? 3 : 1, size[0] + 100 * size[1]);
      auto dib = MakeDib(p, s.Bits, s.WhiteIsZero);
      const int quality = qualities[variant++ % 5];
      const std::string stem = dir / (std::string(s.Name) + "_" + std::to_string(size[0]) + "x" + std::to_string(size[1]) +
                                      "_q" + std::to_string(quality));
      ASSERT_EQ(WriteJpeg(dib->handle(), stem + "b.jpg", quality, false), EC_OK);
      ASSERT_EQ(WriteJpeg(dib->handle(), stem + "p.jpg", quality, true), EC_OK);
      Picture b, pr;
      std::string warnB, warnP;
      // djpeg's warnings go into the fourth argument and must be empty.
      ASSERT_TRUE(Djpeg(stem + "b.jpg", "-dct float", b, &warnB)) << stem;
      ASSERT_TRUE(Djpeg(stem + "p.jpg", "-dct float", pr, &warnP)) << stem;
      EXPECT_EQ(warnB, "") << stem;
      EXPECT_EQ(warnP, "") << stem;
      ASSERT_EQ(b.Width, p.Width);
      ASSERT_EQ(b.Height, p.Height);
      ASSERT_EQ(b.Channels, p.Channels) << stem;
      EXPECT_EQ(b.Data, pr.Data) << stem;
      // PSNR floors: at quality 100, 30 dB for colour and 45 for grey; 26 from quality 75; 18
      // below that.
      const double floor = quality == 100 ? (s.Colour ? 30 : 45) : quality >= 75 ? 26 : 18;
      EXPECT_GT(PSNR(b, p), floor) << stem;
      written.push_back(stem + "b.jpg");
      written.push_back(stem + "p.jpg");
      // djpeg's baseline picture serves as reference for both files, since the progressive
      // decoding must equal it.
      pictures.push_back(b);
      pictures.push_back(b);
    }
  }
  // PIL decodes every file to djpeg's picture give or take its own rounding.
  std::string command = "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nfor f in sys.argv[1:]:\n im=Image.open(f); im.load()\n"
                        " open(f+'.pil','wb').write(im.tobytes()); print(im.mode, im.size[0], im.size[1])\"";
  // Python writes each decoding's raw bytes beside its file with a .pil suffix and prints mode,
  // width and height.
  for (const auto& f : written) command += " '" + f + "'";
  std::string out;
  // Python's stderr is discarded; only the printed lines are parsed.
  ASSERT_EQ(kel_test::Run(command + " 2>/dev/null", &out), 0);
  std::istringstream lines(out);
  for (size_t i = 0; i < written.size(); ++i) {
    std::string mode;
    int w = 0, h = 0;
    lines >> mode >> w >> h;
    // Mode L for grey, RGB for colour.
    EXPECT_EQ(mode, pictures[i].Channels == 1 ? "L" : "RGB") << written[i];
    Picture pil{w, h, pictures[i].Channels, kel_test::ReadFileBytes(written[i] + ".pil")};
    EXPECT_GT(PSNR(pil, pictures[i]), 30) << written[i];
  }
}

// ---- structure ---------------------------------------------------------------------------------------------

// What djpeg reports of each scan: "components: ids; Ss, Se, Ah, Al" and the tables defined before it.
std::vector<std::string> ScanScript(const std::string& file) {
  // Runs djpeg at double verbosity, keeping only its trace output.
  std::string text;
  kel_test::Run("djpeg -verbose -verbose '" + file + "' 2>&1 >/dev/null", &text);
  std::vector<std::string> scans;
  std::istringstream lines(text);
  std::string line, tables, ids;
  bool inScan = false;
  while (std::getline(lines, line)) {
    // A Huffman definition line keeps the text after its 21-character prefix 'Define Huffman Table
    // ', e.g. '0x10'; these gather until the next scan's Ss line.
    if (line.rfind("Define Huffman Table", 0) == 0) tables += line.substr(21) + " ";
    if (line.rfind("Start Of Scan", 0) == 0) {
      inScan = true;
      ids.clear();
    } else if (inScan && line.find("Component ") != std::string::npos) {
      // The single character after 'Component ' is the component's id.
      ids += line.substr(line.find("Component ") + 10, 1);
    } else if (inScan && line.find("Ss=") != std::string::npos) {
      // One entry per scan: the tables defined since the last scan, '| ', the ids, then the Ss,
      // Se, Ah, Al text.
      scans.push_back(tables + "| " + ids + line.substr(line.find("Ss=")));
      tables.clear();
      inScan = false;
    }
  }
  return scans;
}

TEST(JPEGWriter, FrameAndScansAsScripted) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "djpeg");
  TempDir dir;
  // 40x30 leaves partial MCUs.
  const Picture colour = MakePicture(40, 30, 3, 4), grey = MakePicture(40, 30, 1, 4);
  auto colourDib = MakeDib(colour, 24), greyDib = MakeDib(grey, 8);
  // Expected scans per case. In the progressive colour case, DC scans cover all three components
  // and AC scans one each, in two passes (Al = 1, then Ah = 1), and the DC refinement defines no
  // table.
  const struct {
    const char* name;
    HBITMAP dib;
    bool progressive;
    std::vector<std::string> scans;
  } cases[] = {
      {"colour-baseline", colourDib->handle(), false, {"0x00 0x10 0x01 0x11 | 123Ss=0, Se=63, Ah=0, Al=0"}},
      {"grey-baseline", greyDib->handle(), false, {"0x00 0x10 | 1Ss=0, Se=63, Ah=0, Al=0"}},
      {"grey-progressive",
       greyDib->handle(),
       true,
       {"0x00 | 1Ss=0, Se=0, Ah=0, Al=0", "0x10 | 1Ss=1, Se=5, Ah=0, Al=0", "0x10 | 1Ss=6, Se=63, Ah=0, Al=0"}},
      {"colour-progressive",
       colourDib->handle(),
       true,
       {"0x00 0x01 | 123Ss=0, Se=0, Ah=0, Al=1", "0x10 | 1Ss=1, Se=63, Ah=0, Al=1", "0x11 | 2Ss=1, Se=63, Ah=0, Al=1",
        "0x11 | 3Ss=1, Se=63, Ah=0, Al=1", "| 123Ss=0, Se=0, Ah=1, Al=0", "0x10 | 1Ss=1, Se=63, Ah=1, Al=0",
        "0x11 | 2Ss=1, Se=63, Ah=1, Al=0", "0x11 | 3Ss=1, Se=63, Ah=1, Al=0"}},
  };
  for (const auto& c : cases) {
    const std::string file = dir / (std::string(c.name) + ".jpg");
    ASSERT_EQ(WriteJpeg(c.dib, file, 75, c.progressive), EC_OK);
    EXPECT_EQ(ScanScript(file), c.scans) << c.name;
    // Markers in the order written: JFIF, frame, tables, then Huffman tables before the scans that use them.
    std::string order;
    for (const Segment& s : ParseJpeg(kel_test::ReadFileBytes(file))) {
      char hex[4];
      // Each marker as two hex digits and a space.
      std::snprintf(hex, sizeof hex, "%02X ", s.Marker);
      order += hex;
    }
    const bool colourFile = c.dib == colourDib->handle();
    // APP0, then SOF0 or SOF2, then one DQT segment per table.
    std::string want = std::string("E0 ") + (c.progressive ? "C2 " : "C0 ") + (colourFile ? "DB DB " : "DB ");
    if (!c.progressive) want += colourFile ? "C4 C4 DA " : "C4 DA ";
    if (c.progressive && !colourFile) want += "C4 DA C4 DA C4 DA ";
    // Progressive colour: two DHT segments before the first DC scan, one before each AC scan, and
    // none before the DC refinement.
    if (c.progressive && colourFile) want += "C4 C4 DA C4 DA C4 DA C4 DA DA C4 DA C4 DA C4 DA ";
    EXPECT_EQ(order, want + "D9 ") << c.name;
  }
  std::string text;
  kel_test::Run("djpeg -verbose -verbose '" + (dir / "colour-baseline.jpg") + "' 2>&1 >/dev/null", &text);
  // JFIF 1.01 with density 1x1 and unit 0.
  EXPECT_NE(text.find("JFIF APP0 marker: version 1.01, density 1x1  0"), std::string::npos);
  // Luma is sampled 2x2 with table 0 and both chroma 1x1 with table 1, that is, 4:2:0.
  EXPECT_NE(text.find("Component 1: 2hx2v q=0"), std::string::npos);
  EXPECT_NE(text.find("Component 2: 1hx1v q=1"), std::string::npos);
  EXPECT_NE(text.find("Component 3: 1hx1v q=1"), std::string::npos);
}

// Our Huffman tables are the optimal ones of T.81 K.2 and our coding is the standard one: jpegtran,
// re-coding the same coefficients with optimal tables and the same script, gives the same bytes. (It
// codes the blocks outside the image as flat copies, so the sizes are multiples of the MCU here.)
TEST(JPEGWriter, EntropyCodedDataMatchesJpegtran) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "jpegtran");
  TempDir dir;
  // The writer's progressive colour script in cjpeg syntax, for jpegtran to follow.
  kel_test::WriteFileBytes(dir / "colour.txt", [] {
    const std::string s = "0,1,2: 0 0 0 1; 0: 1 63 0 1; 1: 1 63 0 1; 2: 1 63 0 1; 0,1,2: 0 0 1 0; 0: 1 63 1 0; 1: 1 63 1 0; 2: 1 63 1 0;";
    return Bytes(s.begin(), s.end());
  }());
  // The grey script: DC, then AC 1-5, then AC 6-63.
  kel_test::WriteFileBytes(dir / "grey.txt", [] {
    const std::string s = "0: 0 0 0 0; 0: 1 5 0 0; 0: 6 63 0 0;";
    return Bytes(s.begin(), s.end());
  }());
  Picture corpus;
  ASSERT_TRUE(ReadPNM(std::string(KEL_CORPORA_DIR) + "/jpeg/testorig.ppm", corpus));
  // 224x144 is 14x9 colour MCUs, so no block lies outside the picture.
  Picture crop{224, 144, 3, {}};
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 224; ++x)
      for (int c = 0; c < 3; ++c) crop.Data.push_back(corpus.At(x, y, c));
  Picture greyCrop{224, 144, 1, {}};
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 224; ++x) greyCrop.Data.push_back(crop.At(x, y, 1));
  // Corpus crops at three qualities and synthetic pictures at qualities 100 and 20; 64x48 and
  // 48x40 are whole MCUs for colour and grey.
  const struct {
    Picture picture;
    int bits, quality;
  } cases[] = {{crop, 24, 50}, {crop, 32, 90}, {greyCrop, 8, 75}, {MakePicture(64, 48, 3, 9), 24, 100}, {MakePicture(48, 40, 1, 9), 8, 20}};
  int n = 0;
  for (const auto& c : cases) {
    auto dib = MakeDib(c.picture, c.bits);
    for (bool progressive : {false, true}) {
      // n rises once per file pair, naming our file and jpegtran's output alike.
      const std::string ours = dir / ("o" + std::to_string(n) + ".jpg"), theirs = dir / ("t" + std::to_string(n++) + ".jpg");
      ASSERT_EQ(WriteJpeg(dib->handle(), ours, c.quality, progressive), EC_OK);
      std::string script = progressive ? " -scans '" + (dir / (c.bits == 8 ? "grey.txt" : "colour.txt")) + "'" : "";
      // -optimize recomputes optimal tables and -copy none drops other markers; with a script, the
      // scans follow the same order as ours.
      ASSERT_EQ(kel_test::Run("jpegtran -optimize -copy none" + script + " '" + ours + "' > '" + theirs + "'"), 0);
      // Per scan: the Huffman definitions since the previous scan, and the entropy-coded bytes.
      auto scans = [](const std::string& file) {
        std::vector<std::pair<std::vector<HuffmanDefinition>, Bytes>> out;
        std::vector<HuffmanDefinition> tables;
        for (const Segment& s : ParseJpeg(kel_test::ReadFileBytes(file))) {
          if (s.Marker == 0xC4)
            for (const auto& d : HuffmanDefinitions(s)) tables.push_back(d);
          if (s.Marker == 0xDA) {
            out.emplace_back(tables, s.Data);
            tables.clear();
          }
        }
        return out;
      };
      const auto a = scans(ours), b = scans(theirs);
      ASSERT_EQ(a.size(), b.size()) << ours;
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].second, b[i].second) << ours << " scan " << i;
        // jpegtran writes tables it already sent again only when they change; ours are always sent.
        for (const auto& d : b[i].first) EXPECT_NE(std::find(a[i].first.begin(), a[i].first.end(), d), a[i].first.end()) << ours << " scan " << i;
      }
    }
  }
}

// Size and quality next to cjpeg given the same tables, sampling, transform, optimisation and script: grey
// and colour files match (a chroma centre off 128 or truncated chroma means would cost colour files up to
// 0.75 dB here).
TEST(JPEGWriter, LikeForLikeWithCjpeg) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "cjpeg");
  TempDir dir;
  // 320x240 is whole MCUs for both files.
  const Picture colour = MakePicture(320, 240, 3, 21), grey = MakePicture(320, 240, 1, 22);
  WritePNM(dir / "colour.ppm", colour);
  WritePNM(dir / "grey.pgm", grey);
  kel_test::WriteFileBytes(dir / "colour.txt", [] {
    const std::string s = "0,1,2: 0 0 0 1; 0: 1 63 0 1; 1: 1 63 0 1; 2: 1 63 0 1; 0,1,2: 0 0 1 0; 0: 1 63 1 0; 1: 1 63 1 0; 2: 1 63 1 0;";
    return Bytes(s.begin(), s.end());
  }());
  kel_test::WriteFileBytes(dir / "grey.txt", [] {
    const std::string s = "0: 0 0 0 0; 0: 1 5 0 0; 0: 6 63 0 0;";
    return Bytes(s.begin(), s.end());
  }());
  auto colourDib = MakeDib(colour, 24), greyDib = MakeDib(grey, 8);
  // Three qualities, each for grey and colour, baseline and progressive: twelve comparisons.
  for (int quality : {50, 75, 90}) {
    TkelQuantTable y, c;
    TkelJPEGImage::QualityToQuantTables(quality, y, c);
    std::string tables;
    for (const TkelQuantTable* t : {&y, &c})
      for (int n = 0; n < 64; ++n) tables += std::to_string(t->Values[kJPEGNaturalToZigzag[n]]) + (n % 8 == 7 ? "\n" : " ");
    kel_test::WriteFileBytes(dir / "q.txt", Bytes(tables.begin(), tables.end()));
    for (bool isColour : {false, true})
      for (bool progressive : {false, true}) {
        const std::string src = dir / (isColour ? "colour.ppm" : "grey.pgm");
        const std::string ours = dir / "ours.jpg", theirs = dir / "theirs.jpg";
        ASSERT_EQ(WriteJpeg((isColour ? colourDib : greyDib)->handle(), ours, quality, progressive), EC_OK);
        // Colour uses table 0 for luma and table 1 for both chroma, with luma sampled 2x2 as in
        // our files.
        std::string options = isColour ? "-qslots 0,1,1 -sample 2x2,1x1,1x1" : "-grayscale";
        options += progressive ? " -scans '" + (dir / (isColour ? "colour.txt" : "grey.txt")) + "'" : " -baseline";
        // -quality 50 leaves the -qtables values unscaled, so cjpeg codes with exactly our tables;
        // -baseline keeps its baseline files to 8-bit tables.
        ASSERT_EQ(kel_test::Run("cjpeg -quality 50 -qtables '" + (dir / "q.txt") + "' -dct float -optimize " + options +
                                " '" + src + "' > '" + theirs + "'"),
                  0);
        Picture a, b;
        ASSERT_TRUE(Djpeg(ours, "-dct float", a));
        ASSERT_TRUE(Djpeg(theirs, "-dct float", b));
        // Size ratio of our file to cjpeg's, then the difference between their decodings' PSNR
        // against the source.
        const double sizeRatio = double(kel_test::ReadFileBytes(ours).size()) / double(kel_test::ReadFileBytes(theirs).size());
        const double gap = PSNR(a, isColour ? colour : grey) - PSNR(b, isColour ? colour : grey);
        const std::string what = std::to_string(quality) + (isColour ? " colour" : " grey") + (progressive ? " progressive" : " baseline");
        EXPECT_NEAR(sizeRatio, 1.0, 0.02) << what;
        EXPECT_NEAR(gap, 0.0, 0.15) << what;
      }
  }
}

// Colours keep their level through a standard decoder: over a camera-like picture the mean error of every
// channel stays well under a level. A chroma centre of 127.5 with truncated chroma means shifts red by
// -1.4, green by +1.0 and blue by -1.8 levels here.
TEST(JPEGWriter, ColoursKeepTheirLevelInAStandardDecoder) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "djpeg");
  TempDir dir;
  // 160x96 colour, encoded at qualities 75 and 100.
  const Picture picture = MakePicture(160, 96, 3, 5);
  auto dib = MakeDib(picture, 24);
  for (int quality : {75, 100}) {
    const std::string file = dir / ("q" + std::to_string(quality) + ".jpg");
    // Baseline files, decoded with the float transform.
    ASSERT_EQ(WriteJpeg(dib->handle(), file, quality, false), EC_OK);
    Picture back;
    ASSERT_TRUE(Djpeg(file, "-dct float", back));
    for (int ch = 0; ch < 3; ++ch) {
      double drift = 0;
      for (int y = 0; y < picture.Height; ++y)
        for (int x = 0; x < picture.Width; ++x) drift += int{back.At(x, y, ch)} - int{picture.At(x, y, ch)};
      // Mean signed error per channel: a systematic shift adds up, where noise cancels.
      drift /= double(picture.Width) * picture.Height;
      EXPECT_LT(std::abs(drift), 0.25) << "quality " << quality << " channel " << ch;
    }
  }
}

// Random pictures (noise, flat areas, hard edges) at random sizes and qualities: the progressive file and
// the baseline file hold the same coefficients, so djpeg decodes both alike and without complaint.
TEST(JPEGWriter, RandomPicturesProgressiveEqualsBaseline) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "djpeg");
  TempDir dir;
  // Fixed seed, so every run tests the same pictures.
  std::mt19937 rng(2024);
  for (int n = 0; n < 24; ++n) {
    // Width 1-90, height 1-70, quality 1-100.
    const int w = 1 + static_cast<int>(rng() % 90), h = 1 + static_cast<int>(rng() % 70), quality = 1 + static_cast<int>(rng() % 100);
    // Two in three pictures are colour.
    const bool colour = n % 3 != 0;
    Picture p{w, h, colour ? 3 : 1, Bytes(size_t(w) * h * (colour ? 3 : 1))};
    const int kind = n % 4;
    for (size_t i = 0; i < p.Data.size(); ++i) {
      const size_t pixel = i / p.Channels;
      const int x = static_cast<int>(pixel % w), y = static_cast<int>(pixel / w);
      // Kinds by n % 4: noise, a checkerboard of 5x3 cells of 0 and 255, a diagonal ramp wrapping
      // at 256, and sparse 255s on black.
      p.Data[i] = static_cast<uint8_t>(kind == 0 ? rng() : kind == 1 ? ((x / 5 + y / 3) % 2) * 255 : kind == 2 ? (x * 37 + y * 11) : (rng() % 4 ? 0 : 255));
    }
    // Colour alternates between 24- and 32-bit bitmaps by n.
    auto dib = MakeDib(p, colour ? (n % 2 ? 24 : 32) : 8);
    const std::string stem = dir / ("r" + std::to_string(n));
    ASSERT_EQ(WriteJpeg(dib->handle(), stem + "b.jpg", quality, false), EC_OK);
    ASSERT_EQ(WriteJpeg(dib->handle(), stem + "p.jpg", quality, true), EC_OK);
    Picture b, pr;
    std::string warnB, warnP;
    // djpeg with its default settings.
    ASSERT_TRUE(Djpeg(stem + "b.jpg", "", b, &warnB)) << n;
    ASSERT_TRUE(Djpeg(stem + "p.jpg", "", pr, &warnP)) << n;
    EXPECT_EQ(warnB + warnP, "") << n;
    EXPECT_EQ(b.Data, pr.Data) << n << ": " << w << "x" << h << " q" << quality;
  }
}

// A bitmap stored top row first gives the same file as one stored bottom row first.
TEST(JPEGWriter, TopDownBitmaps) {
  const Picture p = MakePicture(19, 13, 3, 8);
  auto bottomUp = MakeDib(p, 24);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 19;
  // A negative height marks a bitmap stored top row first.
  info.bmiHeader.biHeight = -13;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* pixels = nullptr;
  HBITMAP topDown = CreateDIBSection(&info, &pixels);
  ASSERT_NE(topDown, nullptr);
  // Row y of the top-down bitmap copies row 12 - y of the bottom-up one; both share the same
  // stride.
  for (int y = 0; y < 13; ++y) std::memcpy(static_cast<uint8_t*>(pixels) + y * bottomUp->stride(), bottomUp->row(12 - y), size_t(bottomUp->stride()));
  // Encodes to memory with default settings.
  auto encode = [](HBITMAP dib) {
    TMemoryStream stream;
    TkelJPEGImage jpeg;
    jpeg.SetDibHandle(dib);
    jpeg.WriteImage(&stream);
    return Bytes(stream.Memory(), stream.Memory() + stream.Size());
  };
  EXPECT_EQ(encode(topDown), encode(bottomUp->handle()));
  DeleteObject(topDown);
}

// A palette image becomes three components, coloured as its table says.
TEST(JPEGWriter, PaletteImagesAreWrittenInColour) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "djpeg");
  TempDir dir;
  const auto colours = kel_test::ColourPalette(8, 5);
  // 8-bit bitmap with a colour palette.
  kel_test::Dib dib(40, 24, 8, colours.data());
  // Index from 8x8 cells: five cells across, three down.
  dib.Fill([](int64_t y, int64_t x) { return (x / 8 + 3 * (y / 8)) % 256; });
  ASSERT_EQ(WriteJpeg(dib.handle(), dir / "pal.jpg", 100, false), EC_OK);
  Picture d;
  // Quality 100 and plain upsampling keep the result near the palette colours.
  ASSERT_TRUE(Djpeg(dir / "pal.jpg", "-dct float -nosmooth", d));
  ASSERT_EQ(d.Channels, 3);
  // Expected colours come from the palette through dib.Rgb().
  const Picture want{40, 24, 3, dib.Rgb()};
  EXPECT_GT(PSNR(d, want), 30);
}

}  // namespace

namespace {

using namespace kel_jpeg_test;
using kel_test::TempDir;

// ---- metadata ------------------------------------------------------------------------------------------------

Bytes App0(const std::string& file) {
  // Payload of the first APP0 segment, or an empty one when the file has none.
  for (const Segment& s : ParseJpeg(kel_test::ReadFileBytes(file)))
    if (s.Marker == 0xE0) return s.Payload;
  return {};
}

TEST(JPEGWriter, DensityAndUnitFromTheMetadata) {
  TempDir dir;
  auto dib = MakeDib(MakePicture(9, 9, 3, 1), 24);
  // Metadata marked modified has its unit set to metre when the bitmap is read, so it is written per inch;
  // unmodified metadata keeps its unit.
  const struct {
    const char* name;
    bool modified;
    uint8_t unit;
    double x, y;
    uint16_t aspectX, aspectY;
    // JFIF unit byte: 0 none (aspect only), 1 per inch, 2 per cm.
    uint8_t wantUnits;
    uint16_t wantX, wantY;
    // Unit the lent metadata holds after the write.
    uint8_t unitAfter;
  } cases[] = {
      {"inch", true, RU_INCH, 72, 300, 1, 1, 1, 72, 300, RU_INCH},
      {"cm", true, RU_CENTIMETER, 28.4, 40.5, 1, 1, 1, 72, 103, RU_INCH},
      {"cm kept", false, RU_CENTIMETER, 28.4, 40.5, 1, 1, 2, 28, 40, RU_CENTIMETER},  // 40.5 rounds to even
      {"metre becomes inch", false, RU_METER, 2834.6, 11811, 1, 1, 1, 72, 300, RU_INCH},
      {"no resolution", true, RU_INCH, 0, 300, 3, 2, 0, 3, 2, RU_NONE},
      {"aspect", false, RU_NONE, 50, 50, 4, 5, 0, 4, 5, RU_NONE},
  };
  for (const auto& c : cases) {
    TkelImageInfo info;
    info.SetResolutionUnit(c.unit);
    info.SetXResolution(c.x);
    info.SetYResolution(c.y);
    info.SetAspectX(c.aspectX);
    info.SetAspectY(c.aspectY);
    info.SetModified(c.modified);
    // Written to memory: a save to a file stamps the file's date on the metadata, which marks it modified.
    TMemoryStream stream;
    TkelJPEGImage jpeg;
    jpeg.SetImageInfo(&info);
    jpeg.SetDibHandle(dib->handle());
    jpeg.WriteImage(&stream);
    ASSERT_EQ(jpeg.Error(), EC_OK);
    // Saved to disk only so App0 can parse it.
    kel_test::WriteFileBytes(dir / "d.jpg", Bytes(stream.Memory(), stream.Memory() + stream.Size()));
    const Bytes a = App0(dir / "d.jpg");
    // 14 bytes, so no thumbnail.
    ASSERT_EQ(a.size(), 14u) << c.name;
    EXPECT_EQ(std::string(a.begin(), a.begin() + 5), std::string("JFIF\0", 5)) << c.name;
    // Version 1.01.
    EXPECT_EQ(a[5], 1);
    EXPECT_EQ(a[6], 1);
    EXPECT_EQ(a[7], c.wantUnits) << c.name;
    EXPECT_EQ((a[8] << 8) | a[9], c.wantX) << c.name;
    EXPECT_EQ((a[10] << 8) | a[11], c.wantY) << c.name;
    EXPECT_EQ(info.ResolutionUnit(), c.unitAfter) << c.name;  // changed on the lent metadata itself
  }
  // Without metadata: aspect 1:1.
  ASSERT_EQ(WriteJpeg(dib->handle(), dir / "n.jpg", 75, false), EC_OK);
  const Bytes a = App0(dir / "n.jpg");
  // Unit 0, density 1:1, no thumbnail.
  EXPECT_EQ(Bytes(a.begin() + 7, a.end()), (Bytes{0, 0, 1, 0, 1, 0, 0}));
}

TEST(JPEGWriter, DescriptionBecomesOneComment) {
  TempDir dir;
  auto dib = MakeDib(MakePicture(9, 9, 1, 1), 8);
  // All comment payloads in file order.
  auto comments = [](const std::string& file) {
    std::vector<Bytes> out;
    for (const Segment& s : ParseJpeg(kel_test::ReadFileBytes(file)))
      if (s.Marker == 0xFE) out.push_back(s.Payload);
    return out;
  };
  TkelImageInfo info;
  // Metadata without a description writes no comment segment.
  ASSERT_EQ(WriteJpeg(dib->handle(), dir / "none.jpg", 75, false, &info), EC_OK);
  EXPECT_TRUE(comments(dir / "none.jpg").empty());

  info.SetDescription("Frame 12, channel A");
  ASSERT_EQ(WriteJpeg(dib->handle(), dir / "c.jpg", 75, true, &info), EC_OK);
  const std::string text = "Frame 12, channel A";
  Bytes want(text.begin(), text.end());
  // The written payload ends in a zero byte.
  want.push_back(0);
  EXPECT_EQ(comments(dir / "c.jpg"), std::vector<Bytes>{want});
  if (kel_test::OutsideToolPresent(HaveTool("rdjpgcom"), "rdjpgcom")) {
    std::string out;
    kel_test::Run("rdjpgcom '" + (dir / "c.jpg") + "'", &out);
    // rdjpgcom's output begins with the text.
    EXPECT_EQ(out.substr(0, text.size()), text);
  }

  // Too long for one segment: cut before the character that does not fit (three-byte characters here).
  std::string longText;
  while (longText.size() < 70000) longText += "\xE2\x82\xAC";
  info.SetDescription(longText);
  ASSERT_EQ(WriteJpeg(dib->handle(), dir / "long.jpg", 75, false, &info), EC_OK);
  const auto c = comments(dir / "long.jpg");
  ASSERT_EQ(c.size(), 1u);
  // A segment holds at most 65533 payload bytes: 65532 bytes of text (exactly 21844 characters)
  // plus the zero fill it.
  EXPECT_EQ(c[0].size(), 65532u / 3 * 3 + 1);
  EXPECT_EQ(std::string(c[0].begin(), c[0].end() - 1), longText.substr(0, 65532 / 3 * 3));
  Picture d;
  if (kel_test::OutsideToolPresent(HaveJpegTools(), "djpeg")) {
    // The cut comment still leaves a file djpeg reads.
    EXPECT_TRUE(Djpeg(dir / "long.jpg", "", d));
  }
}

// ---- refusals -----------------------------------------------------------------------------------------------

TEST(JPEGWriter, RefusesWhatItCannotWriteBeforeWritingAnything) {
  const auto palette = kel_test::ColourPalette(4, 3);
  // 1-bit, 4-bit grey, 4-bit palette and 16-bit bitmaps, plus sizes past the 65535 the frame
  // header holds.
  kel_test::Dib bw(8, 8, 1, kel_test::GreyRamp(1).data()), grey4(8, 8, 4, kel_test::GreyRamp(4).data()),
      pal4(8, 8, 4, palette.data()), rgb16(8, 8, 16), wide(70000, 1, 24), tall(1, 65536, 8, kel_test::GreyRamp(8).data());
  const struct {
    const char* name;
    HBITMAP dib;
    TkelErrorCode want;
  } cases[] = {{"1-bit", bw.handle(), EC_BITDEPTH},     {"4-bit grey", grey4.handle(), EC_BITDEPTH},
               {"4-bit palette", pal4.handle(), EC_BITDEPTH}, {"16-bit", rgb16.handle(), EC_BITDEPTH},
               {"70000 wide", wide.handle(), EC_DIMENSIONS},   {"65536 tall", tall.handle(), EC_DIMENSIONS}};
  for (const auto& c : cases) {
    TMemoryStream stream;
    TkelJPEGImage jpeg;
    jpeg.SetDibHandle(c.dib);
    jpeg.WriteImage(&stream);
    EXPECT_EQ(jpeg.Error(), c.want) << c.name;
    // The refusal comes before any byte reaches the stream.
    EXPECT_EQ(stream.Size(), 0) << c.name;
  }
  // No stream is an error, not a success.
  TkelJPEGImage jpeg;
  kel_test::Dib ok(8, 8, 24);
  jpeg.SetDibHandle(ok.handle());
  // A null stream is reported as a file not open.
  jpeg.WriteImage(nullptr);
  EXPECT_EQ(jpeg.Error(), EC_FILENOTOPEN);
  // The largest size the header holds is written.
  kel_test::Dib widest(65535, 1, 8, kel_test::GreyRamp(8).data());
  TMemoryStream stream;
  jpeg.SetDibHandle(widest.handle());
  jpeg.WriteImage(&stream);
  EXPECT_EQ(jpeg.Error(), EC_OK);
}

// The manager writes JPEG for .jpg and .jpeg names; the image's compression chooses progressive.
TEST(JPEGWriter, SavedThroughTheManager) {
  REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "djpeg");
  TempDir dir;
  TkelImage image;
  // 33x20 at 24 bits, not a whole number of MCUs in either direction.
  image.SetWidth(33);
  image.SetHeight(20);
  image.SetBitCount(24);
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 33 * 3; ++x) image.GetScanLine(y)[x] = static_cast<uint8_t>(x * 7 + y * 3);
  image.SetQuality(90);
  image.SetCompression(CP_JPEGPROGRESSIVE);
  // An upper-case .JPEG extension is recognised as well.
  SaveToFile(image, dir / "a.JPEG");
  EXPECT_EQ(ImageFileMgr().LastError(), EC_OK);
  image.SetCompression(CP_JPEGSTANDARD);
  SaveToFile(image, dir / "b.jpg");
  EXPECT_EQ(ImageFileMgr().LastError(), EC_OK);
  const auto a = ParseJpeg(kel_test::ReadFileBytes(dir / "a.JPEG")), b = ParseJpeg(kel_test::ReadFileBytes(dir / "b.jpg"));
  ASSERT_GT(a.size(), 3u);
  ASSERT_GT(b.size(), 3u);
  // Segment 1 follows APP0: SOF2 for the progressive save, SOF0 for the standard one.
  EXPECT_EQ(a[1].Marker, 0xC2);
  EXPECT_EQ(b[1].Marker, 0xC0);
  Picture pa, pb;
  ASSERT_TRUE(Djpeg(dir / "a.JPEG", "", pa));
  ASSERT_TRUE(Djpeg(dir / "b.jpg", "", pb));
  // Both saves must decode to identical pixels.
  EXPECT_EQ(pa.Data, pb.Data);
}

}  // namespace
