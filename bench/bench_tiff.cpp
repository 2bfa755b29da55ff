// TIFF: a PackBits save of a 2048 x 2048 24-bit frame next to libtiff writing the same pixels with PackBits
// (strips of 16 rows both), an uncompressed save in one strip, a PackBits read of libtiff's file (strips of
// its default size: one row each), and Group 4 coding of a 2480 x 3508 scanned-page-like 1-bit image next to
// libtiff's Group 4, all to files on tmpfs in the same run. libtiff is linked into the benchmark only.
#include <benchmark/benchmark.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "formats/kelFaxCoding.h"
#include "formats/kelTIFFImage.h"

namespace {

constexpr int kSide = 2048;
constexpr int kPageWidth = 2480, kPageHeight = 3508;  // A4 at 300 dpi

// A folder on tmpfs (/dev/shm), so that the disk does not decide the figures.
const std::string& BenchDir() {
  static const std::string dir = [] {
    char templ[] = "/dev/shm/keltiff.XXXXXX";
    const char* made = ::mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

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

// A libtiff file for the frame's RGB rows with the given coding; the caller sets the strips.
TIFF* OpenFrameForWriting(const std::string& file, uint16_t compression) {
  TIFF* tif = TIFFOpen(file.c_str(), "w");
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kSide);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kSide);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
  return tif;
}

void OursPackBits(benchmark::State& state) {
  const std::string file = BenchDir() + "/ours_packbits.tif";
  const HBITMAP frame = Frame().handle;  // made outside the timing, as libtiff's rows are
  for (auto _ : state) {
    TkelTIFFImage tiff;
    tiff.SetCompression(CP_PACKBITS);
    tiff.SaveToFile(file, frame);
    if (tiff.Error() != EC_OK) state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * kSide * kSide * 3);
}

// libtiff gets its rows ready in its own order (RGB, top row first); only the writing is timed.
void LibtiffPackBits(benchmark::State& state) {
  std::vector<uint8_t> rgb = FrameRgb();
  const std::string file = BenchDir() + "/libtiff_packbits.tif";
  for (auto _ : state) {
    TIFF* tif = OpenFrameForWriting(file, COMPRESSION_PACKBITS);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 16);
    const tmsize_t strip = tmsize_t{16} * kSide * 3;
    for (uint32_t s = 0; s < kSide / 16; ++s)
      if (TIFFWriteEncodedStrip(tif, s, rgb.data() + s * strip, strip) < 0) state.SkipWithError("libtiff failed");
    TIFFClose(tif);
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * kSide * kSide * 3);
}

void OursRawSave(benchmark::State& state) {
  const std::string file = BenchDir() + "/ours_raw.tif";
  const HBITMAP frame = Frame().handle;  // made outside the timing, as libtiff's rows are
  for (auto _ : state) {
    TkelTIFFImage tiff;
    tiff.SetCompression(CP_NONE);
    tiff.SaveToFile(file, frame);
    if (tiff.Error() != EC_OK) state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * kSide * kSide * 3);
}

void LibtiffRawSave(benchmark::State& state) {
  const std::vector<uint8_t>& rgb = FrameRgb();
  const std::string file = BenchDir() + "/libtiff_raw.tif";
  for (auto _ : state) {
    TIFF* tif = OpenFrameForWriting(file, COMPRESSION_NONE);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kSide);
    if (TIFFWriteEncodedStrip(tif, 0, const_cast<uint8_t*>(rgb.data()), static_cast<tmsize_t>(rgb.size())) < 0)
      state.SkipWithError("libtiff failed");
    TIFFClose(tif);
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * kSide * kSide * 3);
}

// libtiff's PackBits file of the frame with its default strips, which both readers read.
const std::string& PackBitsFile() {
  static const std::string file = [] {
    const std::string name = BenchDir() + "/read_packbits.tif";
    TIFF* tif = OpenFrameForWriting(name, COMPRESSION_PACKBITS);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    for (uint32_t y = 0; y < kSide; ++y)
      TIFFWriteScanline(tif, const_cast<uint8_t*>(FrameRgb().data()) + size_t{y} * kSide * 3, y, 0);
    TIFFClose(tif);
    return name;
  }();
  return file;
}

void OursPackBitsRead(benchmark::State& state) {
  const std::string& file = PackBitsFile();
  for (auto _ : state) {
    TkelTIFFImage tiff;
    HBITMAP bitmap = tiff.LoadFromFile(file);
    if (!bitmap) state.SkipWithError("the read failed");
    DeleteObject(bitmap);
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * kSide * kSide * 3);
}

// Every strip decoded into one buffer of the whole picture.
void LibtiffPackBitsRead(benchmark::State& state) {
  const std::string& file = PackBitsFile();
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(file.c_str(), "r");
    std::vector<uint8_t> pixels(size_t{kSide} * kSide * 3);
    const tstrip_t strips = TIFFNumberOfStrips(tif);
    const tmsize_t stripSize = TIFFStripSize(tif);
    for (tstrip_t s = 0; s < strips; ++s)
      if (TIFFReadEncodedStrip(tif, s, pixels.data() + size_t{s} * stripSize, -1) < 0)
        state.SkipWithError("libtiff failed");
    benchmark::DoNotOptimize(pixels.data());
    TIFFClose(tif);
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * kSide * kSide * 3);
}

void OursG4(benchmark::State& state) {
  const std::string file = BenchDir() + "/ours_g4.tif";
  for (auto _ : state) {
    TkelTIFFImage tiff;
    tiff.SetCompression(CP_CCITTG4);
    tiff.SaveToFile(file, Page().handle);
    if (tiff.Error() != EC_OK) state.SkipWithError("the save failed");
  }
}

// The coder alone, without the file around it.
void OursG4Coder(benchmark::State& state) {
  int64_t coded = 0;
  for (auto _ : state) {
    TkelImageCCITT coder;
    coder.SetMode(2);
    coder.SetImage(Page().handle);
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = Page().stride * kPageHeight;
    coder.Compress(data, count, processed);
    benchmark::DoNotOptimize(data);
    coded = count;
  }
  state.counters["bytes"] = static_cast<double>(coded);
}

void LibtiffG4(benchmark::State& state) {
  const int64_t rowBytes = (kPageWidth + 7) / 8;
  std::vector<uint8_t> rows(static_cast<size_t>(rowBytes * kPageHeight));
  for (int y = 0; y < kPageHeight; ++y) std::memcpy(rows.data() + y * rowBytes, Page().Row(y, kPageHeight), rowBytes);
  const std::string file = BenchDir() + "/libtiff_g4.tif";
  for (auto _ : state) {
    TIFF* tif = TIFFOpen(file.c_str(), "w");
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kPageWidth);
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kPageHeight);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kPageHeight);
    if (TIFFWriteEncodedStrip(tif, 0, rows.data(), static_cast<tmsize_t>(rows.size())) < 0)
      state.SkipWithError("libtiff failed");
    TIFFClose(tif);
  }
}

BENCHMARK(OursPackBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibtiffPackBits)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursRawSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibtiffRawSave)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursPackBitsRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibtiffPackBitsRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursG4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursG4Coder)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LibtiffG4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  TIFFSetWarningHandler(nullptr);
  RatioReporter reporter(56);
  const int status = RunBenchmarksWithRatios(argc, argv, reporter, "Ratios, ours / libtiff", [&] {
    reporter.PrintRatio("TIFF PackBits save, 2048 x 2048 24-bit", "OursPackBits/real_time", "LibtiffPackBits/real_time",
                        "<= 1.0");
    reporter.PrintRatio("TIFF uncompressed save, one strip, 2048 x 2048 24-bit", "OursRawSave/real_time",
                        "LibtiffRawSave/real_time", "<= 1.2");
    reporter.PrintRatio("TIFF PackBits read, 2048 x 2048 24-bit, row strips", "OursPackBitsRead/real_time",
                        "LibtiffPackBitsRead/real_time", "<= 1.0");
    reporter.PrintRatio("TIFF Group 4 save, 2480 x 3508 page", "OursG4/real_time", "LibtiffG4/real_time", "report");
    reporter.PrintRatio("Group 4 coder alone / libtiff's Group 4 save", "OursG4Coder/real_time", "LibtiffG4/real_time",
                        "report");
  });
  if (status != 0) return status;
  for (const char* name : {"ours_packbits.tif", "libtiff_packbits.tif", "ours_raw.tif", "libtiff_raw.tif",
                           "read_packbits.tif", "ours_g4.tif", "libtiff_g4.tif"})
    std::remove((BenchDir() + "/" + name).c_str());
  ::rmdir(BenchDir().c_str());
  return 0;
}
