// TIFF next to libtiff (linked into the benchmark only), files on tmpfs: saves of a 2048 x 2048 24-bit frame
// (PackBits in strips of 16 rows, uncompressed in one strip) and Group 4 of a 2480 x 3508 scanned-page-like
// 1-bit image; reads of libtiff's own files of the same pictures with its default strips (one row of the
// frame, 26 rows of the page). bench/README.md says how each side is set up.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_tmpfs.h"
#include "formats/kelTIFFImage.h"
#include "image/kelRedBlue.h"

namespace {

constexpr int kSide = 2048;
constexpr int kPageWidth = 2480, kPageHeight = 3508;  // A4 at 300 dpi

struct Section {
  HBITMAP handle = nullptr;
  uint8_t* bits = nullptr;
  int64_t stride = 0;
  Section(int width, int height, int bitCount, const RGBQUAD* colors = nullptr) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<uint16_t>(bitCount);
    if (colors) std::memcpy(info.bmiColors, colors, sizeof(RGBQUAD) * DibColorCount(bitCount));
    void* pixels = nullptr;
    handle = CreateDIBSection(&info, &pixels);
    bits = static_cast<uint8_t*>(pixels);
    stride = static_cast<int64_t>(DibRowBytes(width, bitCount));
  }
  ~Section() { DeleteObject(handle); }
  // Picture row y (0 = top) of a bottom-up section.
  uint8_t* Row(int y, int height) const { return bits + int64_t{height - 1 - y} * stride; }
};

// A camera frame after Bayer conversion: dark borders, smooth shading and sensor noise.
const Section& Frame() {
  static const Section frame = [] {
    Section s(kSide, kSide, 24);
    std::mt19937 rng(42);
    for (int y = 0; y < kSide; ++y) {
      uint8_t* row = s.Row(y, kSide);
      for (int x = 0; x < kSide; ++x) {
        const bool border = x < 300 || x >= kSide - 300 || y < 200 || y >= kSide - 200;
        const double shade = 100 + 80 * std::sin(x / 170.0) * std::cos(y / 230.0);
        for (int c = 0; c < 3; ++c) {
          const int noise = static_cast<int>(rng() % 5) - 2;
          row[3 * x + c] =
              border ? 8 : static_cast<uint8_t>(std::clamp(static_cast<int>(shade) + noise + 10 * c, 0, 255));
        }
      }
    }
    return s;
  }();
  return frame;
}

// A scanned page: margins, lines of glyph-sized blobs with counters and gaps between words, and speckle.
// White is zero (the colour table runs white, black), so that set bits are black as fax codes them.
const Section& Page() {
  static const RGBQUAD colors[2] = {{255, 255, 255, 0}, {0, 0, 0, 0}};
  static const Section page = [] {
    Section s(kPageWidth, kPageHeight, 1, colors);
    std::mt19937 rng(7);
    auto set = [&](int x, int y) { s.Row(y, kPageHeight)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); };
    for (int line = 300; line + 40 < kPageHeight - 300; line += 52) {
      int x = 250 + static_cast<int>(rng() % 40);
      while (x < kPageWidth - 300) {
        const int glyph = 14 + static_cast<int>(rng() % 16), ascent = rng() % 3 == 0 ? 34 : 24;
        const int stroke = 3 + static_cast<int>(rng() % 2);
        for (int y = line + 34 - ascent; y < line + 34; ++y)
          for (int gx = x; gx < x + glyph; ++gx) {
            const bool edge = gx - x < stroke || x + glyph - gx <= stroke || y - (line + 34 - ascent) < stroke ||
                              line + 34 - y <= stroke;
            const bool bar = std::abs(y - (line + 22)) < stroke / 2 + 1;
            if (edge || bar) set(gx, y);
          }
        x += glyph + 4 + (rng() % 6 == 0 ? 18 : 0);
      }
    }
    for (int i = 0; i < 3000; ++i) set(static_cast<int>(rng() % kPageWidth), static_cast<int>(rng() % kPageHeight));
    return s;
  }();
  return page;
}

// The frame's rows as libtiff takes them: RGB, top row first.
const std::vector<uint8_t>& FrameRgb() {
  static const std::vector<uint8_t> rgb = [] {
    std::vector<uint8_t> out(size_t{kSide} * kSide * 3);
    for (int y = 0; y < kSide; ++y) {
      const uint8_t* in = Frame().Row(y, kSide);
      uint8_t* row = out.data() + static_cast<size_t>(y) * kSide * 3;
      for (int x = 0; x < kSide; ++x) {
        row[3 * x] = in[3 * x + 2];
        row[3 * x + 1] = in[3 * x + 1];
        row[3 * x + 2] = in[3 * x];
      }
    }
    return out;
  }();
  return rgb;
}

// The page's rows as libtiff takes them: packed, top row first.
const std::vector<uint8_t>& PageRows() {
  static const std::vector<uint8_t> rows = [] {
    const size_t rowBytes = (kPageWidth + 7) / 8;
    std::vector<uint8_t> out(rowBytes * kPageHeight);
    for (int y = 0; y < kPageHeight; ++y) std::memcpy(out.data() + y * rowBytes, Page().Row(y, kPageHeight), rowBytes);
    return out;
  }();
  return rows;
}

int64_t FileSize(const std::string& file) {
  FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return 0;
  std::fseek(f, 0, SEEK_END);
  const int64_t size = std::ftell(f);
  std::fclose(f);
  return size;
}

// A libtiff file tagged for one of the two pictures with the given coding; the caller sets the strips.
TIFF* OpenForWriting(const std::string& file, bool page, uint16_t compression) {
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  if (!tif) throw std::runtime_error("libtiff cannot create " + file);
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page ? kPageWidth : kSide);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page ? kPageHeight : kSide);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page ? 1 : 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page ? 1 : 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  return tif;
}

// Ours: a save through the format class with the frame or page made once, as libtiff's rows are. The peer:
// libtiff writing the same rows (in its order, made once) in strips of stripRows, each in one call.
kelbench::Pair Save(bool page, uint8_t ours, uint16_t peer, uint32_t stripRows) {
  const std::string oursFile = BenchDir() + "/ours_save.tif", peerFile = BenchDir() + "/libtiff_save.tif";
  const HBITMAP picture = page ? Page().handle : Frame().handle;
  const std::vector<uint8_t>* rows = page ? &PageRows() : &FrameRgb();
  const uint32_t height = page ? kPageHeight : kSide;
  kelbench::Pair pair(
      [=] {
        TkelTIFFImage tiff;
        tiff.SetCompression(ours);
        tiff.SaveToFile(oursFile, picture);
        if (tiff.Error() != EC_OK) throw std::runtime_error("our save failed");
      },
      [=] {
        TIFF* tif = OpenForWriting(peerFile, page, peer);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, stripRows);
        const tmsize_t rowBytes = static_cast<tmsize_t>(rows->size() / height);
        bool ok = true;
        for (uint32_t s = 0; s * stripRows < height; ++s) {
          const tmsize_t n = std::min(stripRows, height - s * stripRows) * rowBytes;
          uint8_t* data = const_cast<uint8_t*>(rows->data()) + s * stripRows * rowBytes;
          ok = ok && TIFFWriteEncodedStrip(tif, s, data, n) >= 0;
        }
        TIFFClose(tif);
        if (!ok) throw std::runtime_error("libtiff's save failed");
      });
  pair.oursSize = [=] { return static_cast<double>(FileSize(oursFile)); };
  pair.peerSize = [=] { return static_cast<double>(FileSize(peerFile)); };
  return pair;
}

// Ours as in Save. The peer: an application saving the same bitmap with libtiff the way ours is saved. It
// turns the rows into libtiff's order (with our vector exchange, so that the turn costs both the same, in
// memory order) in a buffer made once, writes them in one strip beside the target and renames the file over
// it.
kelbench::Pair SaveBitmapBesideTarget() {
  kelbench::Pair pair = Save(false, CP_NONE, COMPRESSION_NONE, kSide);
  const std::string peerFile = BenchDir() + "/libtiff_save.tif", peerTemp = BenchDir() + "/.libtiff_save.tif.tmp";
  auto rows = std::make_shared<std::vector<uint8_t>>(size_t{kSide} * kSide * 3);
  pair.peer = [=] {
    const size_t rowBytes = size_t{kSide} * 3;
    for (int y = kSide - 1; y >= 0; --y)
      kelExchangeRedBlue(Frame().Row(y, kSide), rows->data() + y * rowBytes, kSide, 3);
    TIFF* tif = OpenForWriting(peerTemp, false, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kSide);
    const bool ok = TIFFWriteEncodedStrip(tif, 0, rows->data(), static_cast<tmsize_t>(rows->size())) >= 0;
    TIFFClose(tif);
    if (!ok || std::rename(peerTemp.c_str(), peerFile.c_str()) != 0) throw std::runtime_error("libtiff's save failed");
  };
  return pair;
}

// libtiff's file of the frame or page with the given coding and its default strips, which both readers read.
std::string PeerFile(const std::string& name, bool page, uint16_t compression, uint32_t group3Options = 0) {
  const std::string file = BenchDir() + "/" + name;
  TIFF* tif = OpenForWriting(file, page, compression);
  if (compression == COMPRESSION_CCITTFAX3) TIFFSetField(tif, TIFFTAG_GROUP3OPTIONS, group3Options);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
  const std::vector<uint8_t>& rows = page ? PageRows() : FrameRgb();
  const uint32_t height = page ? kPageHeight : kSide;
  const size_t rowBytes = rows.size() / height;
  for (uint32_t y = 0; y < height; ++y)
    if (TIFFWriteScanline(tif, const_cast<uint8_t*>(rows.data()) + y * rowBytes, y, 0) < 0)
      throw std::runtime_error("libtiff cannot write " + file);
  TIFFClose(tif);
  return file;
}

// Ours: the file read into a new bitmap, which is then deleted (its memory comes back from the allocator the
// next time). The peer: libtiff opens the file and decodes every strip into one buffer of the whole picture,
// made once. Both results are compared once before the rounds.
kelbench::Pair Read(const std::string& file, bool page) {
  const uint32_t height = page ? kPageHeight : kSide;
  const size_t rowBytes = page ? (kPageWidth + 7) / 8 : size_t{kSide} * 3;
  auto pixels = std::make_shared<std::vector<uint8_t>>(rowBytes * height);
  auto peer = [=] {
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    if (!tif) throw std::runtime_error("libtiff cannot open " + file);
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    const tmsize_t stripSize = TIFFStripSize(tif);
    bool ok = true;
    for (tstrip_t s = 0; s < strips; ++s)
      ok = ok && TIFFReadEncodedStrip(tif, s, pixels->data() + size_t{s} * stripSize, -1) >= 0;
    benchmark::DoNotOptimize(pixels->data());
    TIFFClose(tif);
    if (!ok) throw std::runtime_error("libtiff's read failed");
  };
  auto ours = [file] {
    TkelTIFFImage tiff;
    HBITMAP bitmap = tiff.LoadFromFile(file);
    if (!bitmap) throw std::runtime_error("our read failed");
    DeleteObject(bitmap);
  };
  // The same pixels on both sides, red and blue in their places.
  peer();
  TkelTIFFImage tiff;
  const HBITMAP bitmap = tiff.LoadFromFile(file);
  DIBSECTION ds{};
  if (!bitmap || !GetDibSection(bitmap, &ds)) throw std::runtime_error("our read failed");
  bool same = true;
  for (uint32_t y = 0; y < height && same; ++y) {
    const uint8_t* a = static_cast<const uint8_t*>(ds.dsBm.bmBits) + int64_t{height - 1 - y} * ds.dsBm.bmWidthBytes;
    const uint8_t* b = pixels->data() + y * rowBytes;
    for (size_t i = 0; i < rowBytes && same; ++i) same = a[i] == b[page ? i : i - i % 3 + 2 - i % 3];
  }
  DeleteObject(bitmap);
  if (!same) throw std::runtime_error("the two readers disagree");
  return kelbench::Pair(ours, peer);
}

}  // namespace

int main(int argc, char** argv) {
  TIFFSetWarningHandler(nullptr);
  kelbench::Comparisons table("Ratios, ours / libtiff");
  table.Add("TIFF PackBits save, 2048 x 2048 24-bit, 16-row strips", "<= 1.0",
            [] { return Save(false, CP_PACKBITS, COMPRESSION_PACKBITS, 16); });
  table.Add("TIFF uncompressed save, 2048 x 2048 24-bit, one strip", "report",
            [] { return Save(false, CP_NONE, COMPRESSION_NONE, kSide); });
  table.Add("TIFF uncompressed save, turned and written beside", "<= 1.2", SaveBitmapBesideTarget);
  table.Add("TIFF Group 4 save, 2480 x 3508 page, one strip", "report",
            [] { return Save(true, CP_CCITTG4, COMPRESSION_CCITTFAX4, kPageHeight); });
  table.Add("TIFF uncompressed read, 2048 x 2048 24-bit, row strips", "<= 1.0",
            [] { return Read(PeerFile("read_raw.tif", false, COMPRESSION_NONE), false); });
  table.Add("TIFF PackBits read, 2048 x 2048 24-bit, row strips", "<= 1.0",
            [] { return Read(PeerFile("read_packbits.tif", false, COMPRESSION_PACKBITS), false); });
  table.Add("TIFF Group 4 read, 2480 x 3508 page", "<= 1.0",
            [] { return Read(PeerFile("read_g4.tif", true, COMPRESSION_CCITTFAX4), true); });
  table.Add("TIFF Group 3 2-D read, 2480 x 3508 page", "<= 1.0",
            [] { return Read(PeerFile("read_g3_2d.tif", true, COMPRESSION_CCITTFAX3, GROUP3OPT_2DENCODING), true); });
  const int status = table.Main(argc, argv);
  for (const char* name :
       {"ours_save.tif", "libtiff_save.tif", "read_raw.tif", "read_packbits.tif", "read_g4.tif", "read_g3_2d.tif"})
    std::remove((BenchDir() + "/" + name).c_str());
  ::rmdir(BenchDir().c_str());
  return status;
}
