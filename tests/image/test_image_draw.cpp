// Drawing a TkelImage with a QPainter: band arithmetic, every bit depth at scale 1, integer scales against
// ImageMagick's nearest-neighbour -sample, transparency, and the canvas on the image's own pixels.
#include <gtest/gtest.h>

#include <QImage>
#include <QPainter>
#include <QPicture>
#include <QTemporaryDir>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <unistd.h>

#include "image/kelImageDraw.h"
#include "ui/qt_test_app.h"
#include "outside_tools.h"

namespace {

struct Rgb {
  int r, g, b;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "(" << c.r << "," << c.g << "," << c.b << ")"; }

Rgb At(const QImage& img, int x, int y) {
  const QRgb p = img.pixel(x, y);
  return {qRed(p), qGreen(p), qBlue(p)};
}

// An image of the given depth whose pixel (x, y) gets the value value(x, y) (an index up to 8 bits, the
// raw 16-bit word, or a colour above).
void Fill(TkelImage& img, int w, int h, int bits, const std::function<uint32_t(int, int)>& value) {
  img.SetWidth(w);
  img.SetHeight(h);
  img.SetBitCount(bits);
  ASSERT_FALSE(img.IsEmpty());
  for (int y = 0; y < h; ++y) {
    uint8_t* row = img.GetScanLine(y);
    for (int x = 0; x < w; ++x) {
      const uint32_t v = value(x, y);
      switch (bits) {
        case 1: row[x / 8] = static_cast<uint8_t>((row[x / 8] & ~(0x80 >> (x % 8))) | ((v & 1) << (7 - x % 8))); break;
        case 4: row[x / 2] = static_cast<uint8_t>(x % 2 ? (row[x / 2] & 0xF0) | (v & 0xF) : (row[x / 2] & 0x0F) | (v << 4)); break;
        case 8: row[x] = static_cast<uint8_t>(v); break;
        case 16: row[2 * x] = v & 0xFF; row[2 * x + 1] = (v >> 8) & 0xFF; break;
        case 24: row[3 * x] = v & 0xFF; row[3 * x + 1] = (v >> 8) & 0xFF; row[3 * x + 2] = (v >> 16) & 0xFF; break;
        case 32: row[4 * x] = v & 0xFF; row[4 * x + 1] = (v >> 8) & 0xFF; row[4 * x + 2] = (v >> 16) & 0xFF; row[4 * x + 3] = 0; break;
      }
    }
  }
}

// A colour table whose entry i is (r(i), g(i), b(i)).
void SetTable(TkelImage& img, int count, const std::function<Rgb(int)>& colour) {
  LOGPALETTE pal{};
  pal.palNumEntries = static_cast<uint16_t>(count);
  for (int i = 0; i < count; ++i) {
    const Rgb c = colour(i);
    pal.palPalEntry[i] = PALETTEENTRY{uint8_t(c.r), uint8_t(c.g), uint8_t(c.b), 0};
  }
  img.SetLogPalette(&pal);
}

QImage Target(int w, int h, QRgb fill = qRgb(1, 2, 3), QImage::Format format = QImage::Format_RGB32) {
  QImage t(w, h, format);
  t.fill(fill);
  return t;
}

// Binary PPM, written and read here so that ImageMagick sees none of our code.
void WritePpm(const std::string& path, int w, int h, const std::function<Rgb(int, int)>& pixel) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << w << " " << h << "\n255\n";
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const Rgb c = pixel(x, y);
      out.put(char(c.r)).put(char(c.g)).put(char(c.b));
    }
}

bool ReadPpm(const std::string& path, int& w, int& h, std::vector<Rgb>& pixels) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  in >> magic >> w >> h >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255 || w <= 0 || h <= 0) return false;
  pixels.resize(size_t(w) * h);
  for (auto& p : pixels) {
    unsigned char c[3];
    if (!in.read(reinterpret_cast<char*>(c), 3)) return false;
    p = {c[0], c[1], c[2]};
  }
  return true;
}

const char* kConvert = "/usr/bin/convert";

class ImageDraw : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { TestApp(); }
};

}  // namespace

TEST(DrawBands, SplitAndPlacement) {
  struct Case {
    const char* why;
    int64_t longWidth;
    int32_t height;
    double scale;
    int32_t yPos;
    std::vector<TkelDrawBand> expected;
  };
  const std::vector<Case> cases = {
      {"640-wide 8-bit at 1.0: 102-row bands, the rest last", 640, 480, 1.0, 0,
       {{378, 102, 0, 102}, {276, 102, 102, 102}, {174, 102, 204, 102}, {72, 102, 306, 102}, {0, 72, 408, 72}}},
      {"at 2.0: 51-row bands stretched to 102 rows", 640, 102, 2.0, 0, {{51, 51, 0, 102}, {0, 51, 102, 102}}},
      {"origin offsets every band", 640, 204, 1.0, 7, {{102, 102, 7, 102}, {0, 102, 109, 102}}},
      {"21840-wide 24-bit: one row per band", 21840 * 3, 3, 1.0, 0, {{2, 1, 0, 1}, {1, 1, 1, 1}, {0, 1, 2, 1}}},
      {"down-scaled bands round each placement", 2048, 40, 0.375, 0, {{9, 31, 0, 12}, {0, 9, 12, 4}}},
      {"a scale that is not positive draws nothing", 640, 480, 0.0, 0, {}},
      {"no rows, nothing", 640, 0, 1.0, 0, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(ComputeBands(c.longWidth, c.height, c.scale, c.yPos), c.expected) << c.why;
  // Rows above 64 KB once scaled still get one row per band.
  const auto wide = ComputeBands(40000, 3, 2.0, 0);
  ASSERT_EQ(wide.size(), 3u);
  EXPECT_EQ(wide[0].DestH, 2);
}

TEST_F(ImageDraw, EveryDepthAtScaleOneIsUprightWithTrueColours) {
  const int w = 13, h = 7;  // odd sizes: padding and partial bytes
  struct Case {
    int bits;
    std::function<uint32_t(int, int)> value;
    std::function<Rgb(int, int)> expected;
    int tolerance;
  };
  auto idx = [](int x, int y) { return uint32_t((x * 7 + y * 3) % 16); };
  auto tableColour = [](int i) { return Rgb{(i * 16) % 256, 255 - i, (i * 40) % 256}; };
  const std::vector<Case> cases = {
      {1, [](int x, int y) { return uint32_t((x + 2 * y) % 3 == 0); },
       [&](int x, int y) { return tableColour((x + 2 * y) % 3 == 0); }, 0},
      {4, idx, [&](int x, int y) { return tableColour(int(idx(x, y))); }, 0},
      {8, [](int x, int y) { return uint32_t(x * 19 + y * 5); },
       [&](int x, int y) { return tableColour((x * 19 + y * 5) % 256); }, 0},
      // 5-5-5 words: red in bits 10-14; compared on the top five bits of each channel.
      {16, [](int x, int y) { return uint32_t((x & 31) << 10 | (y * 4 & 31) << 5 | ((x + y) & 31)); },
       [](int x, int y) { return Rgb{(x & 31) << 3, (y * 4 & 31) << 3, ((x + y) & 31) << 3}; }, 7},
      {24, [](int x, int y) { return uint32_t(x * 10 | (y * 30) << 8 | (200 - x) << 16); },
       [](int x, int y) { return Rgb{200 - x, y * 30, x * 10}; }, 0},
      {32, [](int x, int y) { return uint32_t(x * 10 | (y * 30) << 8 | (200 - x) << 16); },
       [](int x, int y) { return Rgb{200 - x, y * 30, x * 10}; }, 0},
  };
  // Both kinds of surface a widget may paint on; the unused fourth byte of 32-bit pixels must not
  // make them transparent on the one with alpha.
  for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied})
    for (const Case& c : cases) {
      TkelImage img;
      Fill(img, w, h, c.bits, c.value);
      if (c.bits <= 8) SetTable(img, 1 << c.bits, tableColour);
      img.SetOrigin({2, 3});
      QImage target = Target(w + 4, h + 6, qRgb(1, 2, 3), format);
      {
        QPainter p(&target);
        Draw(img, p, 1.0);
      }
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const Rgb got = At(target, x + 2, y + 3), want = c.expected(x, y);
          ASSERT_TRUE(std::abs(got.r - want.r) <= c.tolerance && std::abs(got.g - want.g) <= c.tolerance &&
                      std::abs(got.b - want.b) <= c.tolerance && qAlpha(target.pixel(x + 2, y + 3)) == 255)
              << c.bits << " bits at " << x << "," << y << ": " << got << " want " << want << " format " << format;
        }
      // Outside the drawn rectangle nothing changed.
      EXPECT_EQ(At(target, 1, 3), (Rgb{1, 2, 3})) << c.bits;
      EXPECT_EQ(At(target, 2, h + 3), (Rgb{1, 2, 3})) << c.bits;
    }
}

TEST_F(ImageDraw, IntegerScalesMatchImageMagickSample) {
  REQUIRE_OUTSIDE_TOOL(access(kConvert, X_OK) == 0, "ImageMagick");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  auto grey = [](int i) { return Rgb{i, i, (i * 3) % 256}; };
  struct Case {
    int bits, w, h, scale;
  };
  // Heights above one 64 KB band at these scales, so band joins are compared too.
  for (const Case c : {Case{8, 150, 230, 2}, Case{8, 97, 250, 3}, Case{24, 120, 110, 2}, Case{24, 61, 130, 3},
                       Case{32, 80, 120, 2}}) {
    TkelImage img;
    auto value = [](int x, int y) { return uint32_t((x * 31 + y * 17 + (x * y) % 7) & 0xFFFFFF); };
    Fill(img, c.w, c.h, c.bits, [&](int x, int y) { return c.bits == 8 ? value(x, y) & 0xFF : value(x, y) * 2654435761u >> 8; });
    ASSERT_GT(int64_t{img.LongWidth()} * c.h * c.scale, kMaxBandBytes);
    if (c.bits == 8) SetTable(img, 256, grey);
    auto source = [&](int x, int y) {
      if (c.bits == 8) return grey(int(value(x, y) & 0xFF));
      const uint32_t v = (value(x, y) * 2654435761u) >> 8;
      return Rgb{int(v >> 16 & 0xFF), int(v >> 8 & 0xFF), int(v & 0xFF)};
    };
    const std::string in = (dir.path() + "/in.ppm").toStdString(), out = (dir.path() + "/out.ppm").toStdString();
    WritePpm(in, c.w, c.h, source);
    const std::string cmd = std::string(kConvert) + " '" + in + "' -sample " + std::to_string(c.scale * 100) + "% '" + out + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    int ow = 0, oh = 0;
    std::vector<Rgb> oracle;
    ASSERT_TRUE(ReadPpm(out, ow, oh, oracle));
    ASSERT_EQ(ow, c.w * c.scale);
    ASSERT_EQ(oh, c.h * c.scale);

    // Straight onto an image (one band), and through a recording device (64 KB bands), as a printer.
    for (const bool recorded : {false, true}) {
      QImage target = Target(ow, oh);
      if (recorded) {
        QPicture picture;
        {
          QPainter p(&picture);
          Draw(img, p, c.scale);
        }
        QPainter p(&target);
        picture.play(&p);
      } else {
        QPainter p(&target);
        Draw(img, p, c.scale);
      }
      int mismatches = 0;
      for (int y = 0; y < oh; ++y)
        for (int x = 0; x < ow; ++x)
          if (At(target, x, y) != oracle[size_t(y) * ow + x] && mismatches++ < 3)
            ADD_FAILURE() << c.bits << " bits x" << c.scale << (recorded ? " recorded" : "") << " at " << x << ","
                          << y << ": " << At(target, x, y) << " want " << oracle[size_t(y) * ow + x];
      EXPECT_EQ(mismatches, 0);
    }
  }
}

TEST_F(ImageDraw, NothingToDrawLeavesTargetAndPainterAlone) {
  TkelImage empty;
  TkelImage img;
  Fill(img, 4, 4, 24, [](int, int) { return 0xFFFFFFu; });
  QImage target = Target(8, 8);
  const QImage before = target;
  QPainter p(&target);
  p.translate(1, 1);
  const QTransform t = p.worldTransform();
  Draw(empty, p, 1.0);
  Draw(img, p, 0.0);
  Draw(img, p, -2.0);
  EXPECT_EQ(p.worldTransform(), t);
  EXPECT_EQ(p.compositionMode(), QPainter::CompositionMode_SourceOver);
  p.end();
  EXPECT_EQ(target, before);
}

TEST_F(ImageDraw, DrawNeverChangesTheImage) {
  TkelImage img;
  Fill(img, 700, 300, 8, [](int x, int y) { return uint32_t(x ^ y); });
  const BITMAPINFOHEADER header = img.Header().bmiHeader;
  QImage target = Target(1400, 600);
  QPainter p(&target);
  Draw(img, p, 2.0);
  Draw(img, p, 0.5);
  p.end();
  EXPECT_EQ(std::memcmp(&header, &img.Header().bmiHeader, sizeof header), 0);
}

TEST_F(ImageDraw, TopDownSectionDrawsUpright) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = 3;
  info.bmiHeader.biHeight = -2;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 24;
  void* bits = nullptr;
  HBITMAP section = CreateDIBSection(&info, &bits);
  ASSERT_NE(section, nullptr);
  // First memory row is the top row: red; second: blue.
  auto* b = static_cast<uint8_t*>(bits);
  for (int x = 0; x < 3; ++x) {
    b[3 * x + 2] = 255;
    b[12 + 3 * x] = 255;
  }
  TkelImage img;
  img.SetDibHandle(section);
  QImage target = Target(3, 4);
  {
    QPainter p(&target);
    Draw(img, p, 2.0);  // the scaled branch
  }
  EXPECT_EQ(At(target, 0, 0), (Rgb{255, 0, 0}));
  EXPECT_EQ(At(target, 0, 3), (Rgb{0, 0, 255}));
}

TEST_F(ImageDraw, TransparentColourLeavesTargetAndMaskIsCached) {
  TkelImage img;
  // White (the transparent colour) on a chequer of the columns.
  Fill(img, 6, 4, 24, [](int x, int) { return x % 2 ? 0xFFFFFFu : 0x102030u; });
  img.SetTransparent(true);
  const uint64_t builds = TransparentMaskBuilds();
  for (int round = 0; round < 2; ++round) {
    QImage target = Target(12, 8, qRgb(255, 0, 255));
    {
      QPainter p(&target);
      Draw(img, p, 2.0);
    }
    EXPECT_EQ(At(target, 0, 0), (Rgb{0x10, 0x20, 0x30}));
    EXPECT_EQ(At(target, 2, 5), (Rgb{255, 0, 255})) << "white pixels keep the target";
    EXPECT_EQ(At(target, 11, 7), (Rgb{255, 0, 255}));
  }
  EXPECT_EQ(TransparentMaskBuilds(), builds + 1) << "drawing twice builds the mask once";

  // A new frame: whoever changes the pixels drops the mask, and the next draw sees the new picture.
  img.GetScanLine(0)[3] = 0x40;  // column 1 of the top row is no longer white
  img.GetScanLine(0)[4] = 0x40;
  img.GetScanLine(0)[5] = 0x40;
  img.MaskCache().reset();
  QImage target = Target(6, 4, qRgb(255, 0, 255));
  {
    QPainter p(&target);
    Draw(img, p, 1.0);
  }
  EXPECT_EQ(At(target, 1, 0), (Rgb{0x40, 0x40, 0x40}));
  EXPECT_EQ(TransparentMaskBuilds(), builds + 2);
  img.SetTransparent(false);
  EXPECT_FALSE(img.MaskCache());
}

TEST_F(ImageDraw, CanvasPaintsIntoThePixels) {
  {
    TkelImage img;
    Fill(img, 5, 4, 24, [](int, int) { return 0u; });
    QPainter* p = ImageCanvas(img)->Handle();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(ImageCanvas(img)->Handle(), p) << "one painter until it is freed";
    p->fillRect(QRect(1, 0, 2, 1), QColor(255, 0, 0));  // top row, columns 1 and 2
    ImageCanvas(img)->FreeHandle();
    EXPECT_FALSE(ImageCanvas(img)->HandleAllocated());
    const uint8_t* top = img.GetScanLine(0);
    EXPECT_EQ(top[3 + 2], 255);  // red byte of column 1
    EXPECT_EQ(top[0 + 2], 0);
    EXPECT_EQ(img.GetScanLine(1)[3 + 2], 0);
  }
  {
    // An 8-bit grey image is painted through a copy and mapped back onto its table.
    TkelImage img;
    Fill(img, 6, 3, 8, [](int, int) { return 0u; });
    img.CreateGreyPalette();
    ImageCanvas(img)->Handle()->fillRect(QRect(0, 2, 3, 1), QColor(255, 255, 255));
    // A size change flushes the canvas first and never writes past the old picture.
    img.SetWidth(4);
    TkelImage other;
    Fill(other, 6, 3, 8, [](int, int) { return 0u; });
    other.CreateGreyPalette();
    ImageCanvas(other)->Handle()->fillRect(QRect(0, 2, 3, 1), QColor(128, 128, 128));
    ImageCanvas(other)->FreeHandle();
    EXPECT_EQ(other.GetScanLine(2)[0], 128);
    EXPECT_EQ(other.GetScanLine(2)[3], 0);
    EXPECT_EQ(other.GetScanLine(1)[0], 0);
  }
}
