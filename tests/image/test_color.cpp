/*
 * Tests the colour kernel TkelImageColor and the filter kernel table. Grey mosaics, random or
 * hand-set, are wrapped in 8-bit images by GreyImage, converted through BayerToRGB by Convert and
 * flattened back by Pixels24, while ReferenceBayer restates the conversion rules so every
 * computation path, thread count and kind of result can be compared byte for byte. OpenCvOracle
 * runs an outside demosaic through python3 and cv2 as an independent check. The Invert tests
 * compare every byte or colour table entry with its complement, and the filter test checks the
 * kernel table's sums, divisors and biases.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "image/kelImage.h"
#include "image/kelImageColor.h"
#include "image/kelImageFilter.h"
#include "outside_tools.h"

namespace {

// Byte offsets of the channels inside a 24-bit pixel, used both to index pixels and as the channel
// values of the pattern tables.
constexpr int B = 0, G = 1, R = 2;

// A raw frame, top row first.
struct Mosaic {
  int w, h;
  std::vector<uint8_t> v;
  // Row-major lookup; x must lie in 0..w-1 and y in 0..h-1, since v is indexed without checks.
  int at(int x, int y) const { return v[static_cast<size_t>(y) * w + x]; }
};

// The same seed always gives the same samples, so a failing size and pattern repeats; each sample
// is the low byte of one generator output.
Mosaic RandomMosaic(int w, int h, uint32_t seed) {
  std::mt19937 rng(seed);
  Mosaic m{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h)};
  for (auto& s : m.v) s = static_cast<uint8_t>(rng());
  return m;
}

// The grey palette makes the image read as IF_GREY8, which BayerToRGB requires of a mosaic; only w
// bytes of each scan line are written, so row padding is left as the image made it.
std::unique_ptr<TkelImage> GreyImage(const Mosaic& m) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(m.w);
  image->SetHeight(m.h);
  image->SetImageFormat(IF_GREY8);
  image->CreateGreyPalette();
  for (int y = 0; y < m.h; ++y) std::copy_n(m.v.data() + static_cast<size_t>(y) * m.w, m.w, image->GetScanLine(y));
  return image;
}

// Pixel bytes of a 24-bit image, top row first, without row padding.
std::vector<uint8_t> Pixels24(const TkelImage& image) {
  std::vector<uint8_t> out;
  // Height is negative for a top-down image, so its absolute value is the row count; only 3 *
  // Width bytes of each row are taken, which drops the padding.
  for (int y = 0; y < std::abs(image.Height()); ++y) {
    const uint8_t* row = image.GetScanLine(y);
    out.insert(out.end(), row, row + 3 * image.Width());
  }
  return out;
}

// Inverse of Pixels24: pixels must hold at least 3 * Width * |Height| bytes laid out without
// padding.
void SetPixels24(TkelImage& image, const std::vector<uint8_t>& pixels) {
  for (int y = 0; y < std::abs(image.Height()); ++y)
    std::copy_n(pixels.data() + static_cast<size_t>(y) * 3 * image.Width(), 3 * image.Width(), image.GetScanLine(y));
}

// The conversion's rules written out plainly, as two passes over the result: every sample into its
// channel, then the missing channels of the inner rows from the samples already in the result.
std::vector<uint8_t> ReferenceBayer(const Mosaic& m, int pattern, std::vector<uint8_t> out) {
  // kRows[pattern - 1][y % 2][x % 2] is the channel sampled at (x, y); for example pattern 1 reads
  // B G on even rows and G R on odd rows.
  static const int kRows[4][2][2] = {{{B, G}, {G, R}}, {{G, B}, {R, G}}, {{G, R}, {B, G}}, {{R, G}, {G, B}}};
  auto channel = [&](int x, int y) { return kRows[pattern - 1][y % 2][x % 2]; };
  auto px = [&](int x, int y) { return out.data() + (static_cast<size_t>(y) * m.w + x) * 3; };
  // After the first pass, a site's own channel in out holds its mosaic sample, so neighbours are
  // read from the result rather than from m.
  auto sample = [&](int x, int y) { return int{px(x, y)[channel(x, y)]}; };
  // First pass: every pixel, border included, gets its sample in its own channel; the other
  // channels keep what out held, zeros for a new result or old pixels otherwise.
  for (int y = 0; y < m.h; ++y)
    for (int x = 0; x < m.w; ++x) px(x, y)[channel(x, y)] = static_cast<uint8_t>(m.at(x, y));
  // Only rows 1..h-2 get missing channels; the top and bottom rows keep just their sample, and for
  // h of 2 or less this loop does not run.
  for (int y = 1; y < m.h - 1; ++y) {
    for (int x = 0; x < m.w; ++x) {
      if (m.w % 2 == 1 && x == m.w - 1) continue;  // odd width: the last column keeps its sample
      // Inside means both horizontal neighbours exist; column 0, and the last column of an even
      // width, lack one.
      const bool inside = x > 0 && x < m.w - 1;
      const int own = channel(x, y);
      uint8_t* p = px(x, y);
      // At a green site rowColour is the colour beside it in its row, and since B is 0 and R is 2,
      // R - rowColour is the other one, taken from the rows above and below. Example: pattern 2,
      // row 1 reads R G, so at x = 3 rowColour is R and blue becomes (41 + 141) >> 1 = 91.
      if (own == G) {
        const int rowColour = channel(x + 1, y);
        if (inside) p[rowColour] = static_cast<uint8_t>((sample(x - 1, y) + sample(x + 1, y)) >> 1);
        // At column 0 the vertical mean is made only for patterns 2 and 3, whose column-0 greens
        // lie in even rows; the column-0 greens of patterns 1 and 4 lie in odd rows and keep only
        // their sample.
        if (x > 0 || pattern == 2 || pattern == 3)
          p[R - rowColour] = static_cast<uint8_t>((sample(x, y - 1) + sample(x, y + 1)) >> 1);
      } else if (inside) {
        // Inside the frame a red or blue site gets green from its four edge neighbours and the
        // opposite colour from its four diagonals, both truncated by the shift: (41 + 141 + 83 +
        // 101) >> 2 is 366 >> 2 = 91.
        p[G] = static_cast<uint8_t>((sample(x, y - 1) + sample(x, y + 1) + sample(x - 1, y) + sample(x + 1, y)) >> 2);
        p[R - own] = static_cast<uint8_t>(
            (sample(x - 1, y - 1) + sample(x + 1, y - 1) + sample(x - 1, y + 1) + sample(x + 1, y + 1)) >> 2);
      }
    }
  }
  return out;
}

// Converts m with the kernel into result (made when null) and returns the pixels.
std::vector<uint8_t> Convert(const Mosaic& m, int pattern, TkelImage* result = nullptr) {
  // The source lives only for this call, so the result's pixels are read out before it is
  // destroyed.
  auto source = GreyImage(m);
  TkelImageColor color;
  color.SetSourceImage(0, source.get());
  color.SetResultImage(result);
  EXPECT_EQ(color.BayerToRGB(pattern), 0);
  // With no caller result the kernel creates one, and made takes ownership so it is deleted after
  // its pixels are copied out; with a caller result made stays empty.
  std::unique_ptr<TkelImage> made(result ? nullptr : color.GetResultImage());
  return Pixels24(*color.GetResultImage());
}

// ---- kernel ------------------------------------------------------------------------------------------------

TEST(ImageKernel, SourcesOutsideTheFiveAreIgnored) {
  TkelImageColor kernel;
  TkelImage a, b;
  a.SetWidth(7);
  a.SetHeight(-3);
  a.SetBitCount(8);
  EXPECT_EQ(kernel.Error(), EC_OK);
#if defined(__x86_64__)
  EXPECT_TRUE(kernel.HasMMX());
#endif
  // Only slots 0..4 take an image; indices 7 and -1 are ignored, and reading -1 or 5 gives null.
  kernel.SetSourceImage(7, &a);
  kernel.SetSourceImage(-1, &a);
  for (int i = -1; i <= 5; ++i) EXPECT_EQ(kernel.GetSourceImage(i), nullptr) << i;
  kernel.SetSourceImage(4, &b);
  EXPECT_EQ(kernel.GetSourceImage(4), &b);
  // Source size follows slot 0 only: b in slot 4 leaves it 0, a's height of -3 reads as 3, and
  // clearing slot 0 returns both to 0.
  EXPECT_EQ(kernel.SourceWidth(), 0);
  kernel.SetSourceImage(0, &a);
  EXPECT_EQ(kernel.SourceWidth(), 7);
  EXPECT_EQ(kernel.SourceHeight(), 3);
  kernel.SetSourceImage(0, nullptr);
  EXPECT_EQ(kernel.SourceWidth(), 0);
  EXPECT_EQ(kernel.SourceHeight(), 0);
}

// ---- Bayer conversion: exact rules ---------------------------------------------------------------------------

TEST(BayerToRGB, UniformMosaicAndTopLeftSample) {
  // With every sample 100 each mean of an interior pixel is 100, while (0, 0) is blue on the top
  // row, so it keeps only its sample and the new result's zeros.
  const Mosaic m{4, 4, std::vector<uint8_t>(16, 100)};
  const auto px = Convert(m, 1);
  const uint8_t* at11 = &px[(1 * 4 + 1) * 3];  // a red site
  EXPECT_EQ(at11[B], 100);
  EXPECT_EQ(at11[G], 100);
  EXPECT_EQ(at11[R], 100);
  EXPECT_EQ(px[B], 100);  // row 0, column 0: blue only in a new result
  EXPECT_EQ(px[G], 0);
  EXPECT_EQ(px[R], 0);
}

// Hand-worked pixels that pin the border rows, column 0, the last column and truncation.
TEST(BayerToRGB, BorderAndColumnZeroRules) {
  // Row by row the 5-wide odd mosaic; the first four columns of each row make the 4-wide even one,
  // and several of its means truncate, as 366 >> 2 = 91.
  const std::vector<uint8_t> rows5 = {10,  21,  30,  41,  50,  61,  70,  83,  90,  101,
                                      110, 123, 130, 141, 150, 161, 170, 183, 190, 201};
  const Mosaic odd{5, 4, rows5};
  Mosaic even{4, 4, {}};
  for (int y = 0; y < 4; ++y) even.v.insert(even.v.end(), rows5.begin() + y * 5, rows5.begin() + y * 5 + 4);
  struct Case {
    const Mosaic* m;
    int pattern, x, y;
    uint8_t b, g, r;
    const char* why;
  } cases[] = {
      {&odd, 2, 0, 2, 0, 110, 111, "column 0, green in an even row (pattern 2): vertical red only"},
      {&odd, 3, 0, 2, 111, 110, 0, "column 0, green in an even row (pattern 3): vertical blue only"},
      {&odd, 1, 0, 1, 0, 61, 0, "column 0, green in an odd row (pattern 1): sample only"},
      {&odd, 4, 0, 1, 0, 61, 0, "column 0, green in an odd row (pattern 4): sample only"},
      {&odd, 1, 0, 2, 110, 0, 0, "column 0, blue site: sample only"},
      {&odd, 2, 4, 2, 0, 150, 0, "odd width: the last column keeps only its sample"},
      {&odd, 1, 1, 0, 0, 21, 0, "top row: sample only"},
      {&odd, 1, 1, 3, 0, 0, 170, "bottom row: sample only"},
      {&odd, 1, 3, 1, 90, 91, 90, "red site: (41+141+83+101)>>2 = 91, diagonals 360>>2 = 90"},
      {&odd, 4, 2, 1, 80, 83, 80, "green site: horizontal blue, vertical red"},
      {&even, 1, 3, 1, 0, 0, 90, "even width, last column, red site: sample only"},
      {&even, 2, 3, 1, 91, 90, 0, "even width, last column, green: vertical (41+141)>>1 only"},
  };
  for (const Case& c : cases) {
    // Each case converts into a new result, so channels the rules do not compute read 0.
    const auto px = Convert(*c.m, c.pattern);
    const uint8_t* p = &px[(static_cast<size_t>(c.y) * c.m->w + c.x) * 3];
    EXPECT_EQ(p[B], c.b) << c.why;
    EXPECT_EQ(p[G], c.g) << c.why;
    EXPECT_EQ(p[R], c.r) << c.why;
  }
}

// Every path of the conversion against the plain rules, byte for byte: sizes around the vector widths
// and their last blocks, degenerate frames, a frame large enough to be shared among threads, a new
// result and one that holds old pixels (channels not computed keep them).
TEST(BayerToRGB, EveryPathMatchesThePlainRulesByteForByte) {
  const std::pair<int, int> sizes[] = {{1, 1},  {2, 2},   {3, 3},  {1, 7},  {7, 1},   {2, 5},     {4, 4},   {5, 4},
                                       {9, 7},  {17, 5},  {18, 4}, {19, 6}, {20, 3},  {33, 9},    {34, 3},  {35, 5},
                                       {36, 4}, {51, 11}, {66, 6}, {67, 5}, {100, 7}, {640, 480}, {2047, 5}};
  // Paths are numbered 0 through the best one; each is forced in turn and checked to take effect,
  // and the best is restored at the end so later tests run on it.
  const TkelColorPath best = kelBestColorPath();
  for (int p = 0; p <= static_cast<int>(best); ++p) {
    const auto path = static_cast<TkelColorPath>(p);
    kelSetColorPath(path);
    ASSERT_EQ(kelColorPath(), path);
    uint32_t seed = 1;
    for (auto [w, h] : sizes) {
      for (int pattern = 1; pattern <= 4; ++pattern) {
        // seed grows with every mosaic, so no two conversions share their samples.
        const Mosaic m = RandomMosaic(w, h, seed++);
        // All zeros, as a result made by the kernel starts.
        const std::vector<uint8_t> fresh(static_cast<size_t>(w) * h * 3, 0);
        EXPECT_EQ(Convert(m, pattern), ReferenceBayer(m, pattern, fresh))
            << "path " << p << ", " << w << "x" << h << ", pattern " << pattern;

        TkelImage old;
        old.SetWidth(w);
        old.SetHeight(h);
        old.SetBitCount(24);
        // A 3w by h mosaic supplies exactly 3 * w * h bytes, one per channel byte of the old
        // result; starting the reference from the same bytes checks that uncomputed channels keep
        // them.
        const Mosaic noise = RandomMosaic(3 * w, h, seed++);
        SetPixels24(old, noise.v);
        EXPECT_EQ(Convert(m, pattern, &old), ReferenceBayer(m, pattern, noise.v))
            << "path " << p << ", " << w << "x" << h << ", pattern " << pattern << ", over old pixels";
      }
    }
  }
  kelSetColorPath(best);
  EXPECT_EQ(kelColorPath(), best);
}

// Frames are shared among threads; a single thread gives the same picture. Sizes from one that two threads
// share to one large enough for every helper, and counts of threads that do not divide the rows evenly;
// frames of different sizes in turn wake different numbers of helpers.
TEST(BayerToRGB, ThreadsDoNotChangeThePicture) {
  for (const auto& [w, h] : {std::pair{301, 219}, std::pair{512, 512}, std::pair{1030, 517}, std::pair{2051, 2100}}) {
    const Mosaic m = RandomMosaic(w, h, 77);
    // The picture made with the default thread setting is the one every later setting must
    // reproduce.
    const auto shared = Convert(m, 2);
    for (int threads : {1, 2, 3, 5, 8}) {
      // Counts of 3 and 5 leave the rows unevenly divided, so the last share differs in size.
      kelSetColorThreads(threads);
      EXPECT_EQ(Convert(m, 2), shared) << w << "x" << h << ", " << threads << " thread(s)";
    }
    // After the explicit counts, a setting of 0 must still give the same picture.
    kelSetColorThreads(0);
    EXPECT_EQ(Convert(m, 2), shared) << w << "x" << h;
  }
}

// Two threads converting at once (a host's thread and the user-interface thread, say): each gets its own
// picture, frame after frame, whichever of them has the helpers.
TEST(BayerToRGB, TwoThreadsConvertingAtOnceGetTheirOwnPictures) {
  // Different sizes and patterns give each thread a different expected picture, so a mix-up
  // between the two shows as a mismatch.
  const Mosaic a = RandomMosaic(640, 480, 5), b = RandomMosaic(514, 386, 6);
  std::atomic<int> wrong{0};
  // Each call builds its own source, result and kernel, then converts the same frame 40 times;
  // wrong counts mismatching frames from both threads.
  auto convert = [&wrong](const Mosaic& m, int pattern) {
    const auto expected = ReferenceBayer(m, pattern, std::vector<uint8_t>(static_cast<size_t>(m.w) * m.h * 3, 0));
    auto source = GreyImage(m);
    TkelImage result;
    TkelImageColor color;
    color.SetSourceImage(0, source.get());
    color.SetResultImage(&result);
    for (int i = 0; i < 40; ++i) {
      color.BayerToRGB(pattern);
      if (Pixels24(result) != expected) ++wrong;
    }
  };
  // std::cref passes b by reference, since std::thread otherwise copies its arguments.
  std::thread other(convert, std::cref(b), 3);
  convert(a, 1);
  other.join();
  EXPECT_EQ(wrong, 0);
}

TEST(BayerToRGB, TopDownSourceGivesTheSamePicture) {
  const Mosaic m = RandomMosaic(37, 9, 99);
  BITMAPINFO info{};
  // A negative height makes the section top-down; the fields after the bit count ask for
  // uncompressed pixels and leave sizes and colour counts 0.
  info.bmiHeader = {sizeof(BITMAPINFOHEADER), m.w, -m.h, 1, 8, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(&info, &bits);
  ASSERT_NE(section, nullptr);
  TkelImage source;
  source.SetDibHandle(section);
  ASSERT_LT(source.Height(), 0);
  // Rows are written through GetScanLine by picture row, so the result must equal converting the
  // bottom-up image GreyImage makes from the same mosaic.
  for (int y = 0; y < m.h; ++y) std::copy_n(m.v.data() + y * m.w, m.w, source.GetScanLine(y));
  TkelImageColor color;
  color.SetSourceImage(0, &source);
  color.BayerToRGB(3);
  // No result was set, so the kernel made one and the test owns it.
  std::unique_ptr<TkelImage> result(color.GetResultImage());
  EXPECT_EQ(Pixels24(*result), Convert(m, 3));
}

TEST(BayerToRGB, PreparesTheResultButConvertsOnlyGreyMosaics) {
  const Mosaic m = RandomMosaic(6, 4, 5);
  auto grey = GreyImage(m);
  grey->SetXResolution(3780);
  grey->SetYResolution(1890);
  TkelImage rgb;
  rgb.SetWidth(6);
  rgb.SetHeight(4);
  rgb.SetBitCount(24);
  // A nonzero byte in the 24-bit source shows that an all-zero result was neither converted nor
  // copied from it.
  rgb.GetScanLine(0)[0] = 77;

  struct Case {
    TkelImage* source;
    int pattern;
    bool converts;
    const char* why;
  } cases[] = {
      {grey.get(), 1, true, "grey mosaic"},
      {&rgb, 1, false, "a 24-bit source is not a mosaic"},
      {grey.get(), 0, false, "pattern 0"},
      {grey.get(), 5, false, "pattern 5"},
  };
  for (const Case& c : cases) {
    // An existing result of another size and format is reshaped first.
    TkelImage result;
    result.SetWidth(2);
    result.SetHeight(9);
    result.SetBitCount(8);
    TkelImageColor color;
    color.SetSourceImage(0, c.source);
    color.SetResultImage(&result);
    color.BayerToRGB(c.pattern);
    EXPECT_EQ(result.Width(), 6) << c.why;
    EXPECT_EQ(result.Height(), 4) << c.why;
    EXPECT_EQ(result.GetImageFormat(), IF_RGB24) << c.why;
    const auto px = Pixels24(result);
    const bool allZero = std::all_of(px.begin(), px.end(), [](uint8_t v) { return v == 0; });
    EXPECT_EQ(!allZero, c.converts) << c.why;
  }

  // Without a caller result the kernel makes an RGB24 one and carries over the source's resolution
  // of 3780 by 1890.
  TkelImageColor color;
  color.SetSourceImage(0, grey.get());
  color.BayerToRGB(2);
  std::unique_ptr<TkelImage> made(color.GetResultImage());
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->GetImageFormat(), IF_RGB24);
  EXPECT_EQ(made->XResolution(), 3780);
  EXPECT_EQ(made->YResolution(), 1890);

  // With no source set, no result is made.
  TkelImageColor none;
  none.BayerToRGB(1);
  EXPECT_EQ(none.GetResultImage(), nullptr);
}

TEST(BayerToRGB, ResultThatIsTheSourceLeavesTheFrameAlone) {
  const Mosaic m = RandomMosaic(8, 6, 11);
  auto frame = GreyImage(m);
  const uint8_t* bits = frame->Bits();
  TkelImageColor color;
  color.SetSourceImage(0, frame.get());
  // With the result set to the source itself, the frame keeps its buffer, its 8-bit format and its
  // samples.
  color.SetResultImage(frame.get());
  color.BayerToRGB(1);
  EXPECT_EQ(frame->Bits(), bits);  // the frame grabber may still be writing there
  EXPECT_EQ(frame->BitCount(), 8);
  EXPECT_EQ(frame->Width(), 8);
  for (int y = 0; y < m.h; ++y) EXPECT_EQ(0, std::memcmp(frame->GetScanLine(y), m.v.data() + y * m.w, m.w));
}

// A smooth picture mosaicked and converted back: channel order or pattern mix-ups show as large errors.
TEST(BayerToRGB, SmoothGradientRoundTrip) {
  const int w = 96, h = 72;
  // Each channel is linear in x and y, so the mean of opposite neighbours equals the centre value;
  // a correct pattern stays within the allowed 1, while a swapped channel is off by tens. At (95,
  // 71) the values are 210, 223 and 196, still within a byte.
  auto truth = [](int x, int y, int c) { return c == R ? 2 * x + 20 : c == G ? 3 * y + 10 : x + y + 30; };
  static const int kRows[4][2][2] = {{{B, G}, {G, R}}, {{G, B}, {R, G}}, {{G, R}, {B, G}}, {{R, G}, {G, B}}};
  for (int pattern = 1; pattern <= 4; ++pattern) {
    Mosaic m{w, h, std::vector<uint8_t>(w * h)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) m.v[y * w + x] = static_cast<uint8_t>(truth(x, y, kRows[pattern - 1][y % 2][x % 2]));
    const auto px = Convert(m, pattern);
    int worst = 0;
    // Border rows and columns keep only their sample, so just the interior is compared.
    for (int y = 1; y < h - 1; ++y)
      for (int x = 1; x < w - 1; ++x)
        for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(px[(y * w + x) * 3 + c] - truth(x, y, c)));
    EXPECT_LE(worst, 1) << "pattern " << pattern;
  }
}

// ---- Bayer conversion: an independent demosaic -------------------------------------------------------------------

class OpenCvOracle : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_OUTSIDE_TOOL(std::system("/usr/bin/python3 -c 'import cv2, numpy' >/dev/null 2>&1") == 0,
                         "python3 with cv2 and numpy");
    // The directory is named after the process id, so concurrent runs do not share job files.
    dir_ = std::filesystem::temp_directory_path() / ("kel_color_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    // The script reads one job per line: source file, width, height, cv2 conversion name and
    // destination file.
    std::ofstream(dir_ / "demosaic.py") << "import sys, numpy as np, cv2\n"
                                           "for job in open(sys.argv[1]):\n"
                                           "    src, w, h, code, dst = job.split()\n"
                                           "    m = np.fromfile(src, dtype=np.uint8).reshape(int(h), int(w))\n"
                                           "    cv2.cvtColor(m, getattr(cv2, code)).astype(np.uint8).tofile(dst)\n";
  }
  void TearDown() override {
    // dir_ stays empty if SetUp stopped before setting it, and then nothing is removed.
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The peer's BGR pixels, top row first, for each mosaic with the peer code of its pattern (one run of
  // the interpreter for all); empty where the tool failed.
  std::vector<std::vector<uint8_t>> Demosaic(const std::vector<std::pair<Mosaic, int>>& jobs) {
    std::ofstream list(dir_ / "jobs.txt");
    for (size_t i = 0; i < jobs.size(); ++i) {
      const Mosaic& m = jobs[i].first;
      const auto in = dir_ / ("in" + std::to_string(i)), out = dir_ / ("out" + std::to_string(i));
      // Each mosaic goes raw to inN, with no header, which the script reshapes by the width and
      // height on its line.
      std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(m.v.data()), m.v.size());
      list << in.string() << ' ' << m.w << ' ' << m.h << ' ' << kPeerCodes[jobs[i].second - 1] << ' ' << out.string()
           << '\n';
    }
    list.close();
    const std::string command =
        "/usr/bin/python3 " + (dir_ / "demosaic.py").string() + " " + (dir_ / "jobs.txt").string();
    std::vector<std::vector<uint8_t>> results(jobs.size());
    // A failed run leaves every result empty, so each caller's size assertion fails instead of
    // reading missing files.
    if (std::system(command.c_str()) != 0) return results;
    for (size_t i = 0; i < jobs.size(); ++i) {
      std::ifstream file(dir_ / ("out" + std::to_string(i)), std::ios::binary);
      results[i].assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return results;
  }

  // Pattern k names row 0; the peer names its codes after the second row and column.
  static constexpr const char* kPeerCodes[4] = {"COLOR_BayerRG2BGR", "COLOR_BayerGR2BGR", "COLOR_BayerGB2BGR",
                                                "COLOR_BayerBG2BGR"};
  std::filesystem::path dir_;
};

TEST_F(OpenCvOracle, SolidRedConfirmsThePatternMapping) {
  const int w = 16, h = 12;
  // Derived from the pattern table: pattern 1 has red at odd column and odd row, pattern 2 at
  // column 0 parity of an odd row, pattern 3 at an odd column of an even row, pattern 4 at even
  // column and even row.
  const int redSite[4][2] = {{1, 1}, {0, 1}, {1, 0}, {0, 0}};  // column and row parity of the red samples
  std::vector<std::pair<Mosaic, int>> jobs;
  for (int pattern = 1; pattern <= 4; ++pattern) {
    Mosaic m{w, h, std::vector<uint8_t>(w * h)};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        m.v[y * w + x] = (x % 2 == redSite[pattern - 1][0] && y % 2 == redSite[pattern - 1][1]) ? 255 : 0;
    jobs.emplace_back(m, pattern);
  }
  const auto peer = Demosaic(jobs);
  for (int pattern = 1; pattern <= 4; ++pattern) {
    ASSERT_EQ(peer[pattern - 1].size(), size_t{w * h * 3});
    const auto ours = Convert(jobs[pattern - 1].first, pattern);
    // A margin of two keeps both converters' border rules out; pure red in both outputs shows each
    // pattern matches its cv2 code.
    for (int y = 2; y < h - 2; ++y)
      for (int x = 2; x < w - 2; ++x) {
        const size_t i = (y * w + x) * 3;
        for (const auto* px : {&peer[pattern - 1], &ours}) {
          EXPECT_EQ((*px)[i + B], 0) << "pattern " << pattern;
          EXPECT_EQ((*px)[i + G], 0) << "pattern " << pattern;
          EXPECT_EQ((*px)[i + R], 255) << "pattern " << pattern;
        }
      }
  }
}

// The peer rounds its means where we truncate, so interior pixels agree within 1.
TEST_F(OpenCvOracle, RandomMosaicsAgreeInTheInterior) {
  std::vector<std::pair<Mosaic, int>> jobs;
  // One even and one odd size, each with all four patterns and its own seed.
  for (auto [w, h] : {std::pair{64, 48}, std::pair{37, 29}})
    for (int pattern = 1; pattern <= 4; ++pattern) jobs.emplace_back(RandomMosaic(w, h, 1000 + pattern + w), pattern);
  const auto peer = Demosaic(jobs);
  for (size_t j = 0; j < jobs.size(); ++j) {
    const auto& [m, pattern] = jobs[j];
    ASSERT_EQ(peer[j].size(), m.v.size() * 3);
    const auto ours = Convert(m, pattern);
    int worst = 0;
    // The same two-pixel margin as above keeps border rules of both converters out of the
    // comparison.
    for (int y = 2; y < m.h - 2; ++y)
      for (int x = 2; x < m.w - 2; ++x)
        for (int c = 0; c < 3; ++c) {
          const size_t i = (static_cast<size_t>(y) * m.w + x) * 3 + c;
          worst = std::max(worst, std::abs(int{ours[i]} - int{peer[j][i]}));
        }
    EXPECT_LE(worst, 1) << m.w << "x" << m.h << " pattern " << pattern;
  }
}

// ---- Invert ------------------------------------------------------------------------------------------------

std::unique_ptr<TkelImage> RandomImage(int w, int h, int bits, uint32_t seed) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(w);
  image->SetHeight(h);
  image->SetBitCount(bits);
  std::mt19937 rng(seed);
  // biSizeImage counts row padding too, so padding bytes are random and AllBytes compares them as
  // well.
  for (uint32_t i = 0; i < image->Header().bmiHeader.biSizeImage; ++i) image->Bits()[i] = static_cast<uint8_t>(rng());
  return image;
}

std::vector<uint8_t> AllBytes(const TkelImage& image) {
  return {image.Bits(), image.Bits() + image.Header().bmiHeader.biSizeImage};
}

TEST(Invert, ComplementsEveryByteOfPixelFormats) {
  struct Case {
    int w, h, bits;
    bool intoItself;
    TkelImageFormat format;
  } cases[] = {
      {13, 5, 8, true, IF_GREY8},    {13, 5, 8, false, IF_GREY8}, {7, 3, 24, false, IF_RGB24},
      {5, 4, 32, true, IF_RGBA32},   {37, 3, 1, true, IF_BW},     {9, 4, 4, false, IF_GREY4},
      {2048, 64, 8, true, IF_GREY8},
      // Large enough to be written around the caches, with rows that do not start on 16-byte boundaries.
      {1501, 1900, 24, false, IF_RGB24},
  };
  for (const Case& c : cases) {
    auto source = RandomImage(c.w, c.h, c.bits, static_cast<uint32_t>(c.w * c.bits));
    // Images of 8 bits or fewer get a grey palette so that their format reads as a grey or
    // black-and-white one.
    if (c.bits <= 8) source->CreateGreyPalette();
    ASSERT_EQ(source->GetImageFormat(), c.format);
    const auto before = AllBytes(*source);
    TkelImageColor color;
    color.SetSourceImage(0, source.get());
    if (c.intoItself) color.SetResultImage(source.get());
    color.Invert();
    // made owns the kernel's result only when it was made by the kernel, not when it is the
    // source.
    std::unique_ptr<TkelImage> made(c.intoItself ? nullptr : color.GetResultImage());
    const TkelImage& result = *color.GetResultImage();
    EXPECT_EQ(color.Error(), EC_OK);
    ASSERT_EQ(result.Width(), c.w);
    ASSERT_EQ(result.BitCount(), c.bits);
    const auto after = AllBytes(result);
    ASSERT_EQ(after.size(), before.size());
    // Complementing covers every byte, padding included, whatever the bit depth.
    for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], 255 - before[i]) << c.bits << " bits, byte " << i;
  }

  // The edge case as stated: 0 becomes 255 and 200 becomes 55.
  auto grey = GreyImage(Mosaic{2, 1, {0, 200}});
  TkelImageColor color;
  color.SetSourceImage(0, grey.get());
  color.SetResultImage(grey.get());
  color.Invert();
  EXPECT_EQ(grey->GetScanLine(0)[0], 255);
  EXPECT_EQ(grey->GetScanLine(0)[1], 55);
}

// A source and a result held different ways up (one top-down): each row of the result is the negative of the
// same row of the picture, not of the row at the same place in memory.
TEST(Invert, SourceAndResultHeldDifferentWaysUp) {
  // A top-down 24-bit section whose bytes are not filled here; as a result its contents are
  // overwritten by Invert.
  auto topDown = [](int w, int h) {
    BITMAPINFO info{};
    info.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    auto image = std::make_unique<TkelImage>();
    image->SetDibHandle(CreateDIBSection(&info, &bits));
    return image;
  };
  const int w = 23, h = 9;
  for (bool sourceTopDown : {true, false}) {
    auto source = sourceTopDown ? topDown(w, h) : RandomImage(w, h, 24, 4);
    auto result = sourceTopDown ? RandomImage(w, h, 24, 5) : topDown(w, h);
    ASSERT_EQ(source->Height() < 0, sourceTopDown);
    ASSERT_EQ(result->Height() < 0, !sourceTopDown);
    std::mt19937 rng(6);
    // Only LongWidth bytes of each row are filled and compared, row by row through GetScanLine in
    // picture order.
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < source->LongWidth(); ++i) source->GetScanLine(y)[i] = static_cast<uint8_t>(rng());
    TkelImageColor color;
    color.SetSourceImage(0, source.get());
    color.SetResultImage(result.get());
    color.Invert();
    for (int y = 0; y < h; ++y)
      for (int i = 0; i < source->LongWidth(); ++i)
        ASSERT_EQ(result->GetScanLine(y)[i], 255 - source->GetScanLine(y)[i])
            << (sourceTopDown ? "top-down source" : "top-down result") << ", row " << y << ", byte " << i;
  }
}

TEST(Invert, ResultOfAnotherShapeIsReshapedFirst) {
  auto source = RandomImage(10, 7, 8, 3);
  source->CreateGreyPalette();
  TkelImage result;
  result.SetWidth(3);
  result.SetHeight(3);
  // 3 by 3 at 24 bits must become 10 by 7 at 8 bits, matching the source byte for byte in
  // complement.
  result.SetBitCount(24);
  TkelImageColor color;
  color.SetSourceImage(0, source.get());
  color.SetResultImage(&result);
  color.Invert();
  ASSERT_EQ(result.Width(), 10);
  ASSERT_EQ(result.Height(), 7);
  ASSERT_EQ(result.BitCount(), 8);
  const auto before = AllBytes(*source), after = AllBytes(result);
  ASSERT_EQ(after.size(), before.size());
  for (size_t i = 0; i < before.size(); ++i) ASSERT_EQ(after[i], 255 - before[i]);
}

TEST(Invert, PaletteImagesGetTheirColourTableComplemented) {
  for (int bits : {4, 8}) {
    const uint32_t count = 1u << bits;
    auto original = RandomImage(11, 6, bits, 7);
    // count entries with distinct red, green and blue values, so a complement of the wrong
    // component shows.
    LOGPALETTE colours{0x300, static_cast<uint16_t>(count), {}};
    for (uint32_t i = 0; i < count; ++i)
      colours.palPalEntry[i] = {static_cast<uint8_t>(i * 7), static_cast<uint8_t>(i * 3 + 1), static_cast<uint8_t>(i),
                                0};
    original->SetLogPalette(&colours);
    // A copy made by CopyRegion has its colour table in the header but no palette handle yet.
    TkelImage* copy = nullptr;
    ASSERT_TRUE(original->CopyRegion(copy, TRect{0, 0, 10, 5}));
    std::unique_ptr<TkelImage> image(copy);
    ASSERT_EQ(image->PaletteHandle(), nullptr);
    ASSERT_EQ(image->GetImageFormat(), bits == 4 ? IF_PAL4 : IF_PAL8);
    const auto pixels = AllBytes(*image);

    TkelImageColor color;
    color.SetSourceImage(0, image.get());
    color.SetResultImage(image.get());
    // Invert leaves the pixel indices alone, complements each colour table entry, and gives the
    // image a palette handle.
    color.Invert();
    EXPECT_EQ(color.Error(), EC_OK);
    EXPECT_EQ(AllBytes(*image), pixels) << bits;
    for (uint32_t i = 0; i < count; ++i) {
      const RGBQUAD& c = image->Header().bmiColors[i];
      ASSERT_EQ(c.rgbRed, 255 - colours.palPalEntry[i].peRed) << bits << " bits, entry " << i;
      ASSERT_EQ(c.rgbGreen, 255 - colours.palPalEntry[i].peGreen);
      ASSERT_EQ(c.rgbBlue, 255 - colours.palPalEntry[i].peBlue);
    }
    ASSERT_NE(image->PaletteHandle(), nullptr);
    PALETTEENTRY entries[256];
    // The handle holds count entries, 16 or 256, and its last one carries the complemented red.
    EXPECT_EQ(GetPaletteEntries(image->PaletteHandle(), 0, 256, entries), count);
    EXPECT_EQ(entries[count - 1].peRed, 255 - colours.palPalEntry[count - 1].peRed);
  }
}

TEST(Invert, OtherFormatsReportColourFormat) {
  auto wide = RandomImage(6, 3, 16, 9);
  const auto before = AllBytes(*wide);
  TkelImageColor color;
  color.SetSourceImage(0, wide.get());
  color.SetResultImage(wide.get());
  // A 16-bit image is not inverted: the error is set and every byte stays as it was.
  color.Invert();
  EXPECT_EQ(color.Error(), EC_COLORFORMAT);
  EXPECT_EQ(AllBytes(*wide), before);

  // The error belongs to the operation that failed.
  auto grey = RandomImage(6, 3, 8, 9);
  // The same kernel is reused, so EC_OK shows a later successful Invert clears the earlier error.
  color.SetSourceImage(0, grey.get());
  color.SetResultImage(grey.get());
  color.Invert();
  EXPECT_EQ(color.Error(), EC_OK);
}

// ---- filter kernels ---------------------------------------------------------------------------------------------

TEST(ImageFilter, KernelTableIsConsistent) {
  TkelImageFilter filter;
  for (int i = 0; i < 2; ++i) {
    // Both work buffers are 900 bytes and start zeroed.
    ASSERT_EQ(filter.WorkBuffer(i).size(), 900u);
    EXPECT_TRUE(
        std::all_of(filter.WorkBuffer(i).begin(), filter.WorkBuffer(i).end(), [](uint8_t v) { return v == 0; }));
  }
  // Smoothing kernels divide by the sum of their weights; the others sum to 0, or 1 for sharpening.
  const int expectedSum[FK_COUNT] = {11, 9, 25, 21, 81, 25, 14, 32, 331, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < FK_COUNT; ++k) {
    // Each kernel is 3 or 5 cells square inside a 25-cell array whose unused tail must stay 0;
    // kinds before FK_LAPLACE4 divide by their weight sum, the rest by 1, and only FK_EMBOSS adds
    // a bias of 127.
    const TkelFilterKernel& kernel = filter.Kernel(static_cast<TkelFilterKind>(k));
    ASSERT_TRUE(kernel.Size == 3 || kernel.Size == 5) << k;
    const int cells = kernel.Size * kernel.Size;
    EXPECT_EQ(std::accumulate(kernel.Weights, kernel.Weights + cells, 0), expectedSum[k]) << k;
    EXPECT_TRUE(std::all_of(kernel.Weights + cells, kernel.Weights + 25, [](int v) { return v == 0; })) << k;
    EXPECT_EQ(kernel.Divisor, k < FK_LAPLACE4 ? expectedSum[k] : 1) << k;
    EXPECT_EQ(kernel.Bias, k == FK_EMBOSS ? 127 : 0) << k;
  }
  // Cell 12 is the centre of a 5 by 5 kernel; cell 3 of a 3 by 3 kernel is the first cell of its
  // middle row.
  EXPECT_EQ(filter.Kernel(FK_GAUSSIAN5).Weights[12], 55);
  EXPECT_EQ(filter.Kernel(FK_SOBELVERT).Weights[3], 2);
}

}  // namespace
