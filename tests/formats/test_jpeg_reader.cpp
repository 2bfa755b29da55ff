/*
 * Tests the JPEG reader on files from outside encoders, from our own writer, and on files edited
 * by hand. ReadOurs decodes bytes from a memory stream with TkelJPEGImage and copies its bottom-up
 * bitmap into a top-down Picture, which ExpectLikeDjpeg holds next to djpeg's decoding of the same
 * file. Refusal tests parse a file into segments, change one field, rebuild the bytes with
 * Assemble and check the error code. The JPEGReader fixture writes a 61x37 colour PPM and a grey
 * PGM of its green channel to a temporary directory for Cjpeg to encode.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "formats/kelJPEGColor.h"
#include "jpeg_test_util.h"
#include "platform/streams.h"
#include "outside_tools.h"

namespace {

using namespace kel_jpeg_test;
using kel_test::TempDir;

// Reads bytes with our reader; the picture comes out top-down, grey or RGB.
TkelErrorCode ReadOurs(const Bytes& file, Picture& p, TkelImageInfo* info = nullptr, TkelJPEGImage* reader = nullptr,
                       int64_t* endPosition = nullptr) {
  // The bytes go into a memory stream rewound to position 0, so the reader starts at the SOI
  // marker. The position left after ReadImage is what StreamPositionProgressAndCancel compares
  // with the file size.
  TMemoryStream stream;
  stream.Write(file.data(), static_cast<int64_t>(file.size()));
  stream.SetPosition(0);
  TkelJPEGImage own;
  // A caller's reader keeps its OnProgress handler and can be asked for Header() and Compression()
  // afterwards; otherwise a local reader is used.
  TkelJPEGImage& jpeg = reader ? *reader : own;
  // Metadata is attached before the read so the reader can fill in description, version and
  // density while it parses.
  jpeg.SetImageInfo(info);
  jpeg.ReadImage(&stream);
  // Recorded before the error check, so a failed read still reports how far it consumed the
  // stream.
  if (endPosition) *endPosition = stream.Position();
  // On any error the caller's Picture is left as it was, because it is only assigned further down.
  if (jpeg.Error() != EC_OK) return jpeg.Error();
  DIBSECTION ds{};
  // A handle that yields no DIB section is reported as an invalid handle, not as a decoding error.
  if (!GetDibSection(jpeg.DibHandle(), &ds)) return EC_INVALIDHANDLE;
  // An 8-bit section is taken as grey; every other depth is read as three bytes a pixel.
  const int channels = ds.dsBm.bmBitsPixel == 8 ? 1 : 3;
  // The Picture is packed top-down with no row padding: Width*Height*channels bytes, e.g. 61*37*3
  // = 6771 for the fixture's colour source.
  p = Picture{ds.dsBm.bmWidth, ds.dsBm.bmHeight, channels, Bytes(size_t(ds.dsBm.bmWidth) * ds.dsBm.bmHeight * channels)};
  for (int y = 0; y < p.Height; ++y) {
    // DIB rows are stored bottom row first and padded to bmWidthBytes, so picture row y reads
    // stored row Height-1-y. With height 37, y = 0 comes from stored row 36.
    const uint8_t* row = static_cast<const uint8_t*>(ds.dsBm.bmBits) + size_t(p.Height - 1 - y) * ds.dsBm.bmWidthBytes;
    for (int x = 0; x < p.Width; ++x) {
      if (channels == 1) {
        p.At(x, y, 0) = row[x];
      } else {
        // Pixels are stored B, G, R, so channel c (R = 0, G = 1, B = 2) is byte 2 - c of the
        // pixel.
        for (int c = 0; c < 3; ++c) p.At(x, y, c) = row[3 * x + 2 - c];
      }
    }
  }
  return EC_OK;
}

// Ours next to djpeg with the same transform and without smoothing: grey within 1, colour within 1 for
// nearly every sample and never more than 2 (the colour tables' weights differ slightly from djpeg's).
void ExpectLikeDjpeg(const std::string& file, const std::string& what) {
  Picture ours, theirs;
  // Our decoding comes first; any error code stops the comparison and names the case through what.
  ASSERT_EQ(ReadOurs(kel_test::ReadFileBytes(file), ours), EC_OK) << what;
  // -dct float and -nosmooth choose djpeg's float transform and plain upsampling, the settings the
  // tolerances below are set for.
  ASSERT_TRUE(Djpeg(file, "-dct float -nosmooth", theirs)) << what;
  ASSERT_EQ(ours.Width, theirs.Width) << what;
  ASSERT_EQ(ours.Height, theirs.Height) << what;
  ASSERT_EQ(ours.Channels, theirs.Channels) << what;
  double withinOne = 0;
  // worst is the largest difference of any sample; withinOne receives the share of samples at most
  // 1 apart, which must reach 99.9%.
  const int worst = MaxDifference(ours, theirs, &withinOne);
  // Grey files allow 1, colour files 2, since only colour passes through the colour tables.
  EXPECT_LE(worst, ours.Channels == 1 ? 1 : 2) << what;
  EXPECT_GE(withinOne, 0.999) << what;
}

// Rebuilds a file from parsed segments. SOI comes first, then each marker with a big-endian length
// that counts its own two bytes plus the payload (a 14-byte JFIF payload gives 00 10), followed by
// the segment's Data unchanged. An empty payload gets length 2, which the refusal tests patch
// where they need no length or a shorter one.
Bytes Assemble(const std::vector<Segment>& segments) {
  Bytes out{0xFF, 0xD8};
  for (const Segment& s : segments) {
    out.push_back(0xFF);
    out.push_back(s.Marker);
    // EOI has no length field. It ends the file and any later segments are dropped; a list without
    // an EOI segment yields a file without one.
    if (s.Marker == 0xD9) break;
    const size_t length = s.Payload.size() + 2;
    out.push_back(static_cast<uint8_t>(length >> 8));
    out.push_back(static_cast<uint8_t>(length));
    out.insert(out.end(), s.Payload.begin(), s.Payload.end());
    out.insert(out.end(), s.Data.begin(), s.Data.end());
  }
  return out;
}

// Index of the first segment with the marker, or s.size() when none has it. Callers check the
// result with ASSERT_LT before indexing, except the case lambdas, which rely on the base file
// having the segment.
size_t Find(const std::vector<Segment>& s, uint8_t marker) {
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i].Marker == marker) return i;
  return s.size();
}

class JPEGReader : public ::testing::Test {
 protected:
  // The sources are made per test in its own temporary directory: a colour PPM and a PGM of its
  // green channel, both 61x37.
  void SetUp() override {
    REQUIRE_OUTSIDE_TOOL(HaveJpegTools(), "cjpeg or djpeg");
    // 61 = 3*16 + 13 and 37 = 2*16 + 5, so every sampling leaves partial MCUs on the right and at
    // the bottom.
    const Picture colour = MakePicture(61, 37, 3, 77);
    WritePNM(dir_ / "src.ppm", colour);
    Picture grey{61, 37, 1, {}};
    for (int y = 0; y < 37; ++y)
      for (int x = 0; x < 61; ++x) grey.Data.push_back(colour.At(x, y, 1));
    WritePNM(dir_ / "src.pgm", grey);
  }
  // Runs cjpeg through the shell with both paths single-quoted and stdout redirected into the
  // output file. A non-zero exit fails the test, but the path is returned regardless.
  std::string Cjpeg(const std::string& name, const std::string& options, const std::string& source = "src.ppm") {
    const std::string out = dir_ / name;
    EXPECT_EQ(kel_test::Run("cjpeg " + options + " '" + (dir_ / source) + "' > '" + out + "'"), 0) << options;
    return out;
  }
  // Writes a scan script for cjpeg -scans into the temporary directory and returns its path. It is
  // called while the case table is built, so the files exist before any encoding.
  std::string Script(const std::string& name, const std::string& text) {
    kel_test::WriteFileBytes(dir_ / name, Bytes(text.begin(), text.end()));
    return dir_ / name;
  }
  // Per-test directory; dir_ / name yields the joined path as a string, the form the shell
  // commands use.
  TempDir dir_;
};

// The vector colour kernels give what the tables give, for every Y, Cb and Cr (odd row lengths too), also
// two rows at a time on one chroma row; chroma changes along the row, so every sample must take its own.
// The 256-bit kernels where the processor has them, then the 128-bit ones.
TEST(JPEGReaderColour, KernelsEqualTheTables) {
  // y runs 0..255 once; cb and cr are refilled for every pair of start values.
  Bytes y(256), cb(256), cr(256);
  Bytes fast(3 * 256), slow(3 * 256);
  for (int i = 0; i < 256; ++i) y[i] = static_cast<uint8_t>(i);
  // true allows the 256-bit kernels, which run only where the processor has them; false forces the
  // 128-bit ones.
  for (const bool wide : {true, false}) {
    kel_jpeg::AllowAVX2(wide);
    // For 65536 start pairs, cb[i] = b + 7i and cr[i] = r + 13i. Since 7 and 13 are odd, each
    // steps through all 256 values, and over all b and r every (Y, Cb, Cr) triple occurs at some
    // position.
    for (int b = 0; b < 256; ++b)
      for (int r = 0; r < 256; ++r) {
        for (int i = 0; i < 256; ++i) {
          cb[i] = static_cast<uint8_t>(b + 7 * i);
          cr[i] = static_cast<uint8_t>(r + 13 * i);
        }
        for (bool half : {false, true}) {
          // count is 256, 255 or 254 depending on (b + r) % 3, e.g. b = 1, r = 0 gives 255, so
          // kernel tails of odd length are covered.
          const int count = 256 - (b + r) % 3;
          if (half) {
            kel_jpeg::ConvertYCbCrRowHalf(y.data(), cb.data(), cr.data(), count, fast.data());
          } else {
            kel_jpeg::ConvertYCbCrRowFull(y.data(), cb.data(), cr.data(), count, fast.data());
          }
          // The scalar converter takes the same half flag as the kernel it is checked against.
          kel_jpeg::ConvertYCbCrRowScalar(y.data(), cb.data(), cr.data(), half, count, slow.data());
          // Only the first 3*count bytes are written this round; the rest of each buffer holds
          // earlier output and is not compared.
          ASSERT_TRUE(std::equal(fast.begin(), fast.begin() + 3 * count, slow.begin())) << b << " " << r << " " << half;
          if (half) {
            // Two rows on one chroma row: the second row's Y runs the other way.
            Bytes first(3 * 256), second(3 * 256), secondSlow(3 * 256);
            // Reversed Y, so the two luma rows differ at every position while sharing cb and cr.
            const Bytes yDown(y.rbegin(), y.rend());
            // One call fills both output rows. The first must equal the single-row result in slow,
            // the second the scalar result for yDown.
            kel_jpeg::ConvertYCbCrRowsHalf(y.data(), yDown.data(), cb.data(), cr.data(), count, first.data(), second.data());
            kel_jpeg::ConvertYCbCrRowScalar(yDown.data(), cb.data(), cr.data(), true, count, secondSlow.data());
            ASSERT_TRUE(std::equal(first.begin(), first.begin() + 3 * count, slow.begin())) << b << " " << r;
            ASSERT_TRUE(std::equal(second.begin(), second.begin() + 3 * count, secondSlow.begin())) << b << " " << r;
          }
        }
      }
  }
  // Restores the permission so later tests run with the wider kernels allowed.
  kel_jpeg::AllowAVX2(true);
  // Grey stays grey: Cb = Cr = 128 add nothing.
  const kel_jpeg::YCbCrTables& t = kel_jpeg::ReaderTables();
  EXPECT_EQ(t.CbToB[128] | t.CbToG[128] | t.CrToR[128] | t.CrToG[128], 0);
  EXPECT_EQ(t.CbToB[255], 225);  // 127 * 1.771
  EXPECT_EQ(t.CrToR[0], -179);   // -128 * 1.4022
}

// ---- files of other encoders ---------------------------------------------------------------------------------

TEST_F(JPEGReader, FilesOfCjpegAgreeWithDjpeg) {
  // cjpeg scan script, each scan written as components: Ss Se Ah Al. It codes DC of all three at
  // Al = 1, then AC 1-63 of each component at Al = 1, then the same order refining with Ah = 1, Al
  // = 0. The writer tests expect this layout from our progressive colour files.
  const std::string ours = "0,1,2: 0 0 0 1; 0: 1 63 0 1; 1: 1 63 0 1; 2: 1 63 0 1; 0,1,2: 0 0 1 0; 0: 1 63 1 0; 1: 1 63 1 0; 2: 1 63 1 0;";
  // The second scan codes the DC of components 1 and 2 together, an interleaved scan of two
  // components; each component then gets one AC scan.
  const std::string twoComponents = "0: 0 0 0 0; 1,2: 0 0 0 0; 0: 1 63 0 0; 1: 1 63 0 0; 2: 1 63 0 0;";
  // Each case gives an output name, cjpeg options and a source. They cover sampling 2x2, 2x1, 1x1,
  // 1x2 and 4x1, grey from both sources, optimised tables, and restarts every MCU row and every
  // MCU. They also cover quality 1, whose tables exceed 255, progressive variants, and scripted
  // scans including non-interleaved ones and one starting with component 2.
  const struct {
    const char* name;
    std::string options;
    const char* source;
  } cases[] = {
      {"420", "-sample 2x2 -quality 75", "src.ppm"},
      {"422", "-sample 2x1 -quality 75", "src.ppm"},
      {"444", "-sample 1x1 -quality 75", "src.ppm"},
      {"440", "-sample 1x2 -quality 75", "src.ppm"},
      {"411", "-sample 4x1 -quality 75", "src.ppm"},
      {"grey", "-grayscale", "src.ppm"},
      {"grey-from-pgm", "-quality 90", "src.pgm"},
      {"optimised", "-optimize -quality 60", "src.ppm"},
      {"restart-rows", "-restart 1", "src.ppm"},
      {"restart-every-mcu", "-restart 1B", "src.ppm"},
      {"restart-grey", "-grayscale -restart 1B", "src.ppm"},
      {"sof1-16-bit-tables", "-quality 1", "src.ppm"},
      {"progressive", "-progressive", "src.ppm"},
      {"progressive-grey", "-progressive -quality 95", "src.pgm"},
      {"progressive-restart", "-progressive -restart 2B", "src.ppm"},
      {"progressive-444", "-progressive -sample 1x1", "src.ppm"},
      {"our-script", "-scans '" + Script("ours.txt", ours) + "'", "src.ppm"},
      {"two-component-scan", "-scans '" + Script("two.txt", twoComponents) + "'", "src.ppm"},
      {"non-interleaved", "-scans '" + Script("nonint.txt", "0: 0 63 0 0; 1: 0 63 0 0; 2: 0 63 0 0;") + "'", "src.ppm"},
      {"non-interleaved-422", "-sample 2x1 -scans '" + Script("nonint2.txt", "2: 0 63 0 0; 0: 0 63 0 0; 1: 0 63 0 0;") + "'", "src.ppm"},
  };
  // Every case is encoded by cjpeg and then read by both decoders within the tolerances of
  // ExpectLikeDjpeg.
  for (const auto& c : cases) ExpectLikeDjpeg(Cjpeg(std::string(c.name) + ".jpg", c.options, c.source), c.name);
  // jpegtran's progressive recoding of a baseline file.
  const std::string base = Cjpeg("base.jpg", "-quality 85");
  // jpegtran recodes the baseline coefficients into a progressive file without decoding them,
  // giving a progressive file from another producer.
  ASSERT_EQ(kel_test::Run("jpegtran -progressive '" + base + "' > '" + (dir_ / "jt.jpg") + "'"), 0);
  ExpectLikeDjpeg(dir_ / "jt.jpg", "jpegtran -progressive");
}

TEST_F(JPEGReader, OddSizes) {
  // The sizes are 1x1, one 8x8 block, sizes just past a block or an MCU, and a wide strip three
  // lines tall. Each is encoded with cjpeg's default sampling and again as a progressive 2x1 file.
  for (const auto& size : {std::pair{1, 1}, {7, 9}, {8, 8}, {17, 33}, {33, 17}, {200, 3}}) {
    const Picture p = MakePicture(size.first, size.second, 3, size.first);
    // The same file names serve every size; each size overwrites the last.
    WritePNM(dir_ / "odd.ppm", p);
    const std::string what = std::to_string(size.first) + "x" + std::to_string(size.second);
    ExpectLikeDjpeg(Cjpeg("odd.jpg", "-quality 80", "odd.ppm"), what);
    ExpectLikeDjpeg(Cjpeg("oddp.jpg", "-progressive -sample 2x1", "odd.ppm"), what + " progressive");
  }
}

TEST_F(JPEGReader, CorpusFiles) {
  // KEL_CORPORA_DIR names the directory holding the sample images.
  const std::string base = std::string(KEL_CORPORA_DIR) + "/jpeg/";
  ExpectLikeDjpeg(base + "testorig.jpg", "testorig");
  ExpectLikeDjpeg(base + "testimgint.jpg", "testimgint");
  Picture p;
  // The arithmetic-coded file and the one refused for its bit depth each fail with their own code,
  // not a general format error.
  EXPECT_EQ(ReadOurs(kel_test::ReadFileBytes(base + "testimgari.jpg"), p), EC_ARITHMETIC);
  EXPECT_EQ(ReadOurs(kel_test::ReadFileBytes(base + "monkey12.jpg"), p), EC_BITDEPTH);
  // The decoded corpus image is close to its original.
  Picture original;
  ASSERT_TRUE(ReadPNM(base + "testorig.ppm", original));
  ASSERT_EQ(ReadOurs(kel_test::ReadFileBytes(base + "testorig.jpg"), p), EC_OK);
  // Above 30 dB against the uncompressed original.
  EXPECT_GT(PSNR(p, original), 30);
}

// Our own files: baseline and progressive of the same picture decode to the same pixels, as djpeg's do.
TEST_F(JPEGReader, OurFilesRoundTrip) {
  // 75x41 leaves partial MCUs in both directions.
  const Picture p = MakePicture(75, 41, 3, 5);
  auto dib = MakeDib(p, 24);
  for (bool progressive : {false, true}) {
    const std::string file = dir_ / (progressive ? "p.jpg" : "b.jpg");
    // WriteJpeg saves the bitmap at quality 90, baseline on the first pass and progressive on the
    // second.
    ASSERT_EQ(WriteJpeg(dib->handle(), file, 90, progressive), EC_OK);
    ExpectLikeDjpeg(file, file);
  }
  Picture a, b;
  ASSERT_EQ(ReadOurs(kel_test::ReadFileBytes(dir_ / "b.jpg"), a), EC_OK);
  ASSERT_EQ(ReadOurs(kel_test::ReadFileBytes(dir_ / "p.jpg"), b), EC_OK);
  // Our two files carry the same coefficients, so our reader must give identical bytes for both.
  EXPECT_EQ(a.Data, b.Data);
  EXPECT_GT(PSNR(a, p), 30);
}

// ---- metadata --------------------------------------------------------------------------------------------------

TEST_F(JPEGReader, DensityCommentAndOtherApplicationSegments) {
  std::string file = Cjpeg("d.jpg", "-quality 80");
  // wrjpgcom inserts a comment segment into cjpeg's file.
  ASSERT_EQ(kel_test::Run("wrjpgcom -comment 'hello there' '" + file + "' > '" + (dir_ / "c.jpg") + "'"), 0);
  auto segments = ParseJpeg(kel_test::ReadFileBytes(dir_ / "c.jpg"));
  // 300 x 150 dots per inch.
  Bytes& jfif = segments[Find(segments, 0xE0)].Payload;
  ASSERT_GE(jfif.size(), 14u);
  jfif[7] = 1;
  jfif[8] = 300 >> 8;
  jfif[9] = 300 & 0xFF;
  jfif[10] = 0;
  jfif[11] = 150;
  // An Exif-like segment before the JFIF one is skipped, not taken for a JFIF header.
  segments.insert(segments.begin(), Segment{0xE1, Bytes{'E', 'x', 'i', 'f', 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, {}});
  TkelImageInfo info;
  TkelJPEGImage reader;
  Picture p;
  // The reader is passed in so Header() and Compression() can be read after the decode.
  ASSERT_EQ(ReadOurs(Assemble(segments), p, &info, &reader), EC_OK);
  EXPECT_EQ(info.Description(), "hello there");
  EXPECT_DOUBLE_EQ(info.Version(), 1.1);  // major + minor / 10
  // Inch densities are reported per metre: 300 / 0.0254 = 11811.02 and 150 / 0.0254 = 5905.51.
  EXPECT_EQ(info.ResolutionUnit(), RU_METER);
  EXPECT_NEAR(info.XResolution(), 300 / 0.0254, 1e-6);
  EXPECT_NEAR(info.YResolution(), 150 / 0.0254, 1e-6);
  // The bitmap header holds the rounded values, 11811 and 5906.
  EXPECT_EQ(reader.Header().bmiHeader.biXPelsPerMeter, 11811);
  EXPECT_EQ(reader.Header().bmiHeader.biYPelsPerMeter, 5906);
  EXPECT_EQ(reader.Compression(), CP_JPEGSTANDARD);

  // Our writer's comment ends in a zero byte, which is not part of the text; an empty comment is empty.
  auto ours = ParseJpeg(kel_test::ReadFileBytes(Cjpeg("e.jpg", "-progressive")));
  // Both inserts go to position 1, so the empty comment ends up before the 'ab' one.
  ours.insert(ours.begin() + 1, Segment{0xFE, Bytes{'a', 'b', 0}, {}});
  ours.insert(ours.begin() + 1, Segment{0xFE, Bytes{}, {}});
  TkelImageInfo info2;
  // Fresh metadata but the same reader, whose compression now reports the progressive frame.
  ASSERT_EQ(ReadOurs(Assemble(ours), p, &info2, &reader), EC_OK);
  EXPECT_EQ(info2.Description(), "ab");
  EXPECT_EQ(reader.Compression(), CP_JPEGPROGRESSIVE);
}

// The caller's stream stands right after the image; cancelling stops at the next row with its code.
TEST_F(JPEGReader, StreamPositionProgressAndCancel) {
  Bytes file = kel_test::ReadFileBytes(Cjpeg("s.jpg", "-quality 70"));
  const int64_t size = static_cast<int64_t>(file.size());
  // Five bytes follow EOI. The reader must stop at EOI, leaving the stream at the original file
  // size.
  file.insert(file.end(), {1, 2, 3, 4, 5});
  Picture p;
  int64_t end = 0;
  ASSERT_EQ(ReadOurs(file, p, nullptr, nullptr, &end), EC_OK);
  EXPECT_EQ(end, size);

  // A baseline and a progressive file of the 37-line source are cancelled the same way.
  for (const std::string options : {"-quality 70", "-progressive"}) {
    const Bytes f = kel_test::ReadFileBytes(Cjpeg("s.jpg", options));
    TkelJPEGImage reader;
    std::vector<int> seen;
    // Records every percentage and asks to cancel on the second call.
    reader.OnProgress = [&](TkelImageFile*, int percent, bool& cancel) {
      seen.push_back(percent);
      cancel = seen.size() == 2;
    };
    // Cancelling yields EC_USERCANCEL, not a partial success.
    EXPECT_EQ(ReadOurs(f, p, nullptr, &reader), EC_USERCANCEL) << options;
    // Progress counts whole MCU rows as a percentage, so one row of three gives 33. The cancel on
    // that call leaves no third entry.
    EXPECT_EQ(seen, (std::vector<int>{0, 33})) << options;  // 3 rows of 16 lines
  }
}

// ---- refusals and damaged files --------------------------------------------------------------------------------

TEST_F(JPEGReader, RefusedFrames) {
  // A baseline file whose segment list each case copies and changes in one place.
  const auto base = ParseJpeg(kel_test::ReadFileBytes(Cjpeg("r.jpg", "-quality 80")));
  // Index of the SOF0 frame. Its payload holds precision, height (bytes 1-2), width (3-4) and
  // component count (5), then id, sampling byte and table for each component from byte 6, so bytes
  // 7 and 10 are the sampling of the first two components.
  const size_t sof = Find(base, 0xC0);
  ASSERT_LT(sof, base.size());
  // Each case names the change, applies it to a copy of the segments and gives the error code the
  // reader must return. The cases cover other SOF types, a DHP segment, precision 12, component
  // counts, ids and sampling factors, missing or repeated frames and scans, bad tables, and bad
  // marker framing.
  const struct {
    const char* name;
    std::function<void(std::vector<Segment>&)> change;
    TkelErrorCode want;
  } cases[] = {
      {"SOF3", [&](auto& s) { s[sof].Marker = 0xC3; }, EC_JPEGLOSSLESS},
      {"SOF5", [&](auto& s) { s[sof].Marker = 0xC5; }, EC_JPEGDIFFSEQ},
      {"SOF6", [&](auto& s) { s[sof].Marker = 0xC6; }, EC_JPEGDIFFPROG},
      {"SOF7", [&](auto& s) { s[sof].Marker = 0xC7; }, EC_JPEGDIFFLOSSLESS},
      {"SOF9", [&](auto& s) { s[sof].Marker = 0xC9; }, EC_ARITHMETIC},
      {"SOF15", [&](auto& s) { s[sof].Marker = 0xCF; }, EC_ARITHMETIC},
      {"DHP", [&](auto& s) { s.insert(s.begin() + long(sof), Segment{0xDE, s[sof].Payload, {}}); }, EC_JPEGHIERARCHICAL},
      {"12-bit", [&](auto& s) { s[sof].Payload[0] = 12; }, EC_BITDEPTH},
      {"two components",
       [&](auto& s) {
         // Component count 2, with the payload cut to 6 + 2*3 = 12 bytes so the header stays
         // consistent.
         s[sof].Payload[5] = 2;
         s[sof].Payload.resize(12);
       },
       EC_JPEGCOMPONENTS},
      {"four components",
       [&](auto& s) {
         // Component count 4, with a fourth component appended (id 4, sampling 1x1, table 0),
         // giving 18 bytes.
         s[sof].Payload[5] = 4;
         s[sof].Payload.insert(s[sof].Payload.end(), {4, 0x11, 0});
       },
       EC_JPEGCOMPONENTS},
      {"duplicate component id", [&](auto& s) { s[sof].Payload[9] = s[sof].Payload[6]; }, EC_JPEGCOMPONENTID},
      {"zero sampling factor", [&](auto& s) { s[sof].Payload[7] = 0x20; }, EC_JPEGSAMPLEZERO},
      {"sampling factor 5", [&](auto& s) { s[sof].Payload[7] = 0x51; }, EC_BADFORMAT},
      {"fractional horizontal", [&](auto& s) { s[sof].Payload[7] = 0x31, s[sof].Payload[10] = 0x21; }, EC_JPEGHFRACTION},
      {"fractional vertical", [&](auto& s) { s[sof].Payload[7] = 0x13, s[sof].Payload[10] = 0x12; }, EC_JPEGVFRACTION},
      {"no height", [&](auto& s) { s[sof].Payload[1] = s[sof].Payload[2] = 0; }, EC_BADFORMAT},
      {"second frame", [&](auto& s) { s.insert(s.begin() + long(sof), s[sof]); }, EC_BADFORMAT},
      {"no frame", [&](auto& s) { s.erase(s.begin() + 1, s.end() - 1); }, EC_BADFORMAT},
      {"no scan", [&](auto& s) { s.erase(s.begin() + long(Find(s, 0xDA))); }, EC_BADFORMAT},
      {"scan before frame", [&](auto& s) { s.insert(s.begin() + long(sof), Segment{0xDA, {1, 1, 0, 0, 63, 0}, {}}); }, EC_JPEGSOSBEFORESOF},
      {"quantisation table 4", [&](auto& s) { s[Find(s, 0xDB)].Payload[0] = 0x04; }, EC_BADFORMAT},
      {"quantisation precision 2", [&](auto& s) { s[Find(s, 0xDB)].Payload[0] = 0x20; }, EC_BADFORMAT},
      {"short quantisation table", [&](auto& s) { s[Find(s, 0xDB)].Payload.resize(40); }, EC_BADFORMAT},
      {"Huffman table 4", [&](auto& s) { s[Find(s, 0xC4)].Payload[0] = 0x04; }, EC_JPEGHUFFTABLES},
      {"over-subscribed Huffman counts",
       [&](auto& s) {
         // Three codes of one bit, the symbol count unchanged.
         Bytes& d = s[Find(s, 0xC4)].Payload;
         // The DHT payload holds class and id at byte 0 and the code counts for lengths 1-16 at
         // bytes 1-16. Three one-bit codes over-fill the code tree. The same number is taken off
         // the counts from length 2 upwards so the symbol list still matches: counts 0, 1, 5 at
         // lengths 1-3 become 3, 0, 3.
         int moved = 3 - d[1];
         d[1] = 3;
         for (int k = 2; k <= 16 && moved > 0; ++k) {
           const int take = std::min<int>(moved, d[k]);
           d[k] = static_cast<uint8_t>(d[k] - take);
           moved -= take;
         }
       },
       EC_HUFFMANSIZE},
      {"restart marker outside a scan", [&](auto& s) { s.insert(s.begin() + long(sof), Segment{0xD0, {}, {}}); }, EC_BADFORMAT},
      {"segment length below 2", [&](auto& s) { s.insert(s.begin() + long(sof), Segment{0xE5, {}, {}}); }, EC_BADFORMAT},
  };
  for (const auto& c : cases) {
    auto s = base;
    c.change(s);
    Bytes file = Assemble(s);
    // Two cases need bytes Assemble cannot write: an RSTn with no length, and a length of 1.
    if (std::string(c.name) == "restart marker outside a scan") {
      // No length follows an RSTn marker.
      const Bytes rst{0xFF, 0xD0, 0x00, 0x02};
      auto it = std::search(file.begin(), file.end(), rst.begin(), rst.end());
      ASSERT_NE(it, file.end());
      file.erase(it + 2, it + 4);
    }
    if (std::string(c.name) == "segment length below 2") {
      // The empty APP5 was written with length 2; its low byte becomes 1, shorter than the length
      // field itself.
      const Bytes app{0xFF, 0xE5, 0x00, 0x02};
      auto it = std::search(file.begin(), file.end(), app.begin(), app.end());
      ASSERT_NE(it, file.end());
      it[3] = 0x01;
    }
    Picture p;
    // Compared as int so a mismatch prints both codes as numbers.
    EXPECT_EQ(int(ReadOurs(file, p)), int(c.want)) << c.name;
  }
}

TEST_F(JPEGReader, RefusedScans) {
  // A progressive file, so scans that use Ss, Se, Ah and Al are all available to change.
  const auto base = ParseJpeg(kel_test::ReadFileBytes(Cjpeg("r.jpg", "-progressive -quality 80")));
  // The first SOS. Its payload is the component count, then an id and a DC/AC table byte for each
  // component, then Ss, Se and the Ah/Al byte; those last three are read from the end.
  const size_t first = Find(base, 0xDA);
  ASSERT_LT(first, base.size());
  size_t ac = first + 1;
  while (ac < base.size() && !(base[ac].Marker == 0xDA && base[ac].Payload[0] == 1 && base[ac].Payload.end()[-3] > 0)) ++ac;
  ASSERT_LT(ac, base.size());
  // Each case changes one field of the first scan or of that AC scan. The fields are component ids
  // and count, table selectors (high nibble DC, low nibble AC), the spectral range, the
  // approximation bits and the header length.
  const struct {
    const char* name;
    std::function<void(std::vector<Segment>&)> change;
    TkelErrorCode want;
  } cases[] = {
      {"unknown component", [&](auto& s) { s[first].Payload[1] = 9; }, EC_JPEGCOMPONENTID},
      {"component twice", [&](auto& s) { s[first].Payload[3] = s[first].Payload[1]; }, EC_JPEGCOMPONENTID},
      {"no component",
       [&](auto& s) {
         // No components, followed by Ss, Se and Ah/Al of zero.
         s[first].Payload = Bytes{0, 0, 0, 0};
       },
       EC_JPEGCOMPONENTS},
      {"DC table 4", [&](auto& s) { s[first].Payload[2] = 0x40; }, EC_JPEGMISSINGTABLES},
      {"undefined DC table", [&](auto& s) { s[first].Payload[2] = 0x30; }, EC_JPEGMISSINGTABLES},
      {"undefined AC table", [&](auto& s) { s[ac].Payload[2] = 0x03; }, EC_JPEGMISSINGTABLES},
      {"DC and AC", [&](auto& s) { s[first].Payload.end()[-2] = 5; }, EC_JPEGDCANDAC},
      {"Se above 63", [&](auto& s) { s[ac].Payload.end()[-2] = 64; }, EC_BADFORMAT},
      {"Ss above Se", [&](auto& s) { s[ac].Payload.end()[-3] = 9, s[ac].Payload.end()[-2] = 8; }, EC_BADFORMAT},
      {"Al above 13", [&](auto& s) { s[ac].Payload.end()[-1] = 0x0E; }, EC_JPEGAPPROX},
      {"Ah not Al + 1", [&](auto& s) { s[ac].Payload.end()[-1] = 0x31; }, EC_JPEGAPPROX},
      // A length that covers more than the header's fields: the scan's data would begin past bytes nobody read.
      {"over-long scan header", [&](auto& s) { s[first].Payload.insert(s[first].Payload.end(), {0, 0}); }, EC_BADFORMAT},
      {"AC scan of two components",
       [&](auto& s) {
         // Copied first, since the payload is rebuilt from its own bytes: p[1] is the id, p[2] the
         // tables and p[3..5] Ss, Se, Ah/Al.
         const Bytes p = s[ac].Payload;
         // Two components in one AC scan: the original one and the other of ids 1 and 2 with table
         // byte 0x11, then the original spectral fields.
         s[ac].Payload = Bytes{2, p[1], p[2], static_cast<uint8_t>(p[1] == 1 ? 2 : 1), 0x11, p[3], p[4], p[5]};
       },
       EC_JPEGCOMPONENTS},
  };
  for (const auto& c : cases) {
    auto s = base;
    c.change(s);
    Picture p;
    EXPECT_EQ(int(ReadOurs(Assemble(s), p)), int(c.want)) << c.name;
  }
}

// A file cut inside its scan keeps the rows decoded before the cut, and every row after it is black, also
// when the bitmap's memory held other bytes before (a block of its size is dirtied and freed first, which
// the allocator hands back). Progressive files show all rows from the coefficients they had.
TEST(JPEGReaderCut, RowsAfterTheCutAreBlack) {
  // 96x80 is 6x5 MCUs of 16x16, a whole number of MCU rows.
  const Picture picture = MakePicture(96, 80, 3, 5);
  auto dib = MakeDib(picture, 24);
  for (const bool progressive : {false, true}) {
    TMemoryStream file;
    TkelJPEGImage writer;
    writer.SetQuality(90);
    // Our own writer makes a baseline and a progressive file of the picture.
    writer.SetCompression(progressive ? CP_JPEGPROGRESSIVE : CP_JPEGSTANDARD);
    writer.SetDibHandle(dib->handle());
    writer.WriteImage(&file);
    ASSERT_EQ(writer.Error(), EC_OK);
    const Bytes whole(file.Memory(), file.Memory() + file.Size());
    Picture full, cut;
    ASSERT_EQ(ReadOurs(whole, full), EC_OK);
    // The first three quarters of the file, so the read ends inside the coded data.
    const Bytes part(whole.begin(), whole.begin() + long(whole.size() * 3 / 4));
    // 96 * 3 * 80 = 23040 bytes, the size of the 24-bit bitmap; rows of 288 bytes need no padding.
    const size_t bitmapBytes = size_t(96) * 3 * 80;
    // Three attempts make it likelier that at least one bitmap lands on the dirtied block.
    for (int attempt = 0; attempt < 3; ++attempt) {
      void* dirty = std::malloc(bitmapBytes);
      std::memset(dirty, 0xA5, bitmapBytes);
      // A block of the bitmap's size, filled with 0xA5 and freed, so a bitmap reusing it without
      // clearing would show non-zero rows below the cut.
      std::free(dirty);
      TMemoryStream stream;
      stream.Write(part.data(), static_cast<int64_t>(part.size()));
      stream.SetPosition(0);
      TkelJPEGImage jpeg;
      jpeg.ReadImage(&stream);
      // The cut is reported as end of file, yet the bitmap stays readable.
      ASSERT_EQ(jpeg.Error(), EC_ENDOFFILE);
      ASSERT_NE(jpeg.Bits(), nullptr);
      const uint8_t* bits = jpeg.Bits();
      // 80 means no black rows at the bottom.
      int firstBlack = 80;
      // Walks from the bottom picture row upwards, with picture row y stored at row 79 - y. It
      // stops at the first row holding a non-zero byte, so firstBlack ends as the top of the
      // trailing black rows.
      for (int y = 79; y >= 0; --y) {
        const uint8_t* row = bits + size_t(79 - y) * 96 * 3;
        if (std::any_of(row, row + 96 * 3, [](uint8_t v) { return v != 0; })) break;
        firstBlack = y;
      }
      if (progressive) {
        EXPECT_EQ(firstBlack, 80) << "a progressive file shows every row";
      } else {
        // The cut falls strictly inside the picture: at least the first row is decoded and at
        // least the last row is black.
        EXPECT_GT(firstBlack, 0);
        EXPECT_LT(firstBlack, 80);
        for (int y = 0; y < firstBlack - 16; ++y)  // whole rows of MCUs before the cut
          for (int x = 0; x < 96; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(bits[size_t(79 - y) * 96 * 3 + 3 * x + 2 - c], full.At(x, y, c)) << y;
      }
    }
  }
}

TEST_F(JPEGReader, DamagedData) {
  // Restart markers after every MCU give RSTn markers to swap and replace.
  const Bytes baseline = kel_test::ReadFileBytes(Cjpeg("b.jpg", "-quality 80 -restart 1B"));
  const auto segments = ParseJpeg(baseline);
  const size_t sos = Find(segments, 0xDA);
  ASSERT_LT(sos, segments.size());
  Picture p;

  // Fill bytes before markers are skipped.
  Bytes filled;
  // Two FF fill bytes go before each FF DB found after the SOI, that is, before the quantisation
  // table segments.
  for (size_t i = 0; i < baseline.size(); ++i) {
    if (i >= 2 && baseline[i] == 0xFF && i + 1 < baseline.size() && baseline[i + 1] == 0xDB) filled.insert(filled.end(), {0xFF, 0xFF});
    filled.push_back(baseline[i]);
  }
  EXPECT_EQ(ReadOurs(filled, p), EC_OK);

  // Restart markers out of sequence.
  Bytes swapped = baseline;
  // The first RST3 becomes RST5, breaking the 0-7 cycle after RST2.
  for (size_t i = 0; i + 1 < swapped.size(); ++i)
    if (swapped[i] == 0xFF && swapped[i + 1] == 0xD3) {
      swapped[i + 1] = 0xD5;
      break;
    }
  EXPECT_EQ(ReadOurs(swapped, p), EC_BADDECOMPRESSION);

  // A DNL marker inside the entropy-coded data.
  Bytes dnl = baseline;
  // The first RST2 becomes DNL (FF DC) inside the scan.
  for (size_t i = 0; i + 1 < dnl.size(); ++i)
    if (dnl[i] == 0xFF && dnl[i + 1] == 0xD2) {
      dnl[i + 1] = 0xDC;
      break;
    }
  EXPECT_EQ(ReadOurs(dnl, p), EC_UNKNOWN);

  // Cut short anywhere: an error, never a hang or a read outside the file.
  for (size_t cut : {size_t{1}, size_t{3}, size_t{20}, baseline.size() / 2, baseline.size() - 3, baseline.size() - 2}) {
    const Bytes part(baseline.begin(), baseline.begin() + long(cut));
    const TkelErrorCode e = ReadOurs(part, p);
    EXPECT_TRUE(e == EC_ENDOFFILE || e == EC_BADFORMAT) << cut << " gave " << int(e);
  }
  // Cut inside the scan and ended as a whole file is: the data runs into the end marker, which is no success.
  for (const size_t cut : {baseline.size() / 2, baseline.size() - 40}) {
    Bytes ended(baseline.begin(), baseline.begin() + long(cut));
    // EOI right after the cut: the coded data stops before its last MCU, which counts as end of
    // file, not as a complete image.
    ended.insert(ended.end(), {0xFF, 0xD9});
    EXPECT_EQ(ReadOurs(ended, p), EC_ENDOFFILE) << cut;
  }
  // Fill bytes up to the end of the file.
  Bytes tail(baseline.begin(), baseline.end() - 2);
  tail.insert(tail.end(), 100, 0xFF);
  EXPECT_EQ(ReadOurs(tail, p), EC_ENDOFFILE);

  // A DC size category above 11 and a code that no table has.
  auto s = segments;
  const size_t dht = Find(s, 0xC4);
  ASSERT_LT(dht, s.size());
  // Acts only if the first DHT is a DC table (class nibble 0). Every symbol from byte 17 on, past
  // the 16 counts, becomes 12, one above the largest category the existing comment names.
  for (size_t k = 17; k < s[dht].Payload.size() && (s[dht].Payload[0] >> 4) == 0; ++k) s[dht].Payload[k] = 12;
  EXPECT_EQ(ReadOurs(Assemble(s), p), EC_UNKNOWN);
  s = segments;
  // Alternating FF 00 makes every coded byte a stuffed FF, so the bit stream is all ones.
  for (size_t k = 0; k < s[sos].Data.size(); ++k) s[sos].Data[k] = k % 2 ? 0xFF : 0x00;  // stuffed all-ones
  EXPECT_EQ(ReadOurs(Assemble(s), p), EC_UNKNOWN);

  // Not a JPEG file at all.
  EXPECT_EQ(ReadOurs(Bytes{'B', 'M', 0, 0}, p), EC_BADFORMAT);
  // Arithmetic coding and CMYK from other tools.
  if (kel_test::OutsideToolPresent(HaveTool("convert"), "ImageMagick")) {
    // convert writes a CMYK JPEG with four components, refused for its component count.
    ASSERT_EQ(kel_test::Run("/usr/bin/convert '" + (dir_ / "src.ppm") + "' -colorspace CMYK '" + (dir_ / "cmyk.jpg") + "'"), 0);
    EXPECT_EQ(ReadOurs(kel_test::ReadFileBytes(dir_ / "cmyk.jpg"), p), EC_JPEGCOMPONENTS);
  }
  // cjpeg -arithmetic gives an arithmetic-coded frame, refused like the corpus file.
  EXPECT_EQ(ReadOurs(kel_test::ReadFileBytes(Cjpeg("a.jpg", "-arithmetic")), p), EC_ARITHMETIC);
}

}  // namespace
