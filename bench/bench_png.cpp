// PNG: saving and loading a camera-like 2048 x 2048 frame (8-bit grey and 24-bit colour) next to libpng
// at zlib level 6, and deflate alone on our filtered rows next to zlib (levels 6 and 9) and libdeflate.
// File and stream sizes are reported as counters.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "formats/kelDeflate.h"
#include "formats/kelPNGImage.h"
#include "platform/dib.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kSide = 2048;

// A camera frame: dark borders, smooth shading, a few objects with texture, sensor noise of about two
// grey levels.
struct Frame {
  HBITMAP handle = nullptr;
  uint8_t* bits = nullptr;
  int64_t stride = 0;
  int channels = 1;
  explicit Frame(int bitCount) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kSide;
    info.bmiHeader.biHeight = kSide;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<uint16_t>(bitCount);
    for (int i = 0; i < 256; ++i) info.bmiColors[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    void* p = nullptr;
    handle = CreateDIBSection(&info, &p);
    bits = static_cast<uint8_t*>(p);
    channels = bitCount / 8;
    stride = static_cast<int64_t>(DibRowBytes(kSide, bitCount));
    std::mt19937 rng(42);
    for (int y = 0; y < kSide; ++y) {
      uint8_t* row = bits + (kSide - 1 - y) * stride;
      for (int x = 0; x < kSide; ++x) {
        const bool border = x < 200 || x >= kSide - 200 || y < 150 || y >= kSide - 150;
        double v = 90 + 60 * std::sin(x / 170.0) * std::cos(y / 230.0) + 20.0 * x / kSide;
        if ((x / 256 + y / 256) % 5 == 0) v += 40 + 25 * std::sin(x / 6.0) * std::sin(y / 9.0);
        for (int c = 0; c < channels; ++c) {
          const int noise = static_cast<int>(rng() % 4 + rng() % 4 + rng() % 4) - 4;
          const double level = border ? 12 : v * (1.0 - 0.15 * c);
          row[x * channels + c] = static_cast<uint8_t>(std::clamp(static_cast<int>(level) + noise, 0, 255));
        }
      }
    }
  }
  ~Frame() { DeleteObject(handle); }
};

Frame& FrameOf(int bits) {
  static std::map<int, std::unique_ptr<Frame>> frames;
  auto& f = frames[bits];
  if (!f) f = std::make_unique<Frame>(bits);
  return *f;
}

Bytes OurPng(int bits, int quality = 100) {
  TkelPNGImage png;
  png.SetQuality(static_cast<uint16_t>(quality));
  png.SetDibHandle(FrameOf(bits).handle);
  TMemoryStream stream;
  png.WriteImage(&stream);
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// ---- libpng ----

void PngWrite(png_structp p, png_bytep data, png_size_t n) {
  auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
  out->insert(out->end(), data, data + n);
}
void PngFlush(png_structp) {}

Bytes LibpngWrite(int bits) {
  Frame& f = FrameOf(bits);
  Bytes out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, PngWrite, PngFlush);
  png_set_compression_level(p, 6);
  png_set_IHDR(p, info, kSide, kSide, 8, bits == 8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  if (bits == 24) png_set_bgr(p);
  for (int y = 0; y < kSide; ++y) png_write_row(p, f.bits + (kSide - 1 - y) * f.stride);
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

struct PngSource {
  const Bytes* file;
  size_t at;
};
void PngRead(png_structp p, png_bytep data, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
  std::memcpy(data, s->file->data() + s->at, n);
  s->at += n;
}

void LibpngRead(const Bytes& file, Bytes& pixels) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  PngSource src{&file, 0};
  png_set_read_fn(p, &src, PngRead);
  png_read_info(p, info);
  const size_t rowBytes = png_get_rowbytes(p, info);
  const uint32_t h = png_get_image_height(p, info);
  pixels.resize(rowBytes * h);
  for (uint32_t y = 0; y < h; ++y) png_read_row(p, pixels.data() + y * rowBytes, nullptr);
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
}

// The filtered rows our writer hands to deflate, taken back out of our file.
const Bytes& Filtered(int bits) {
  static std::map<int, Bytes> cache;
  Bytes& raw = cache[bits];
  if (!raw.empty()) return raw;
  const Bytes file = OurPng(bits);
  Bytes z;
  for (size_t i = 8; i + 12 <= file.size();) {
    const uint32_t n = uint32_t{file[i]} << 24 | uint32_t{file[i + 1]} << 16 | uint32_t{file[i + 2]} << 8 | file[i + 3];
    if (std::memcmp(&file[i + 4], "IDAT", 4) == 0) z.insert(z.end(), &file[i + 8], &file[i + 8] + n);
    i += 12 + n;
  }
  raw.resize(size_t{kSide} * (size_t(kSide) * (bits / 8) + 1));
  uLongf size = static_cast<uLongf>(raw.size());
  uncompress(raw.data(), &size, z.data(), static_cast<uLong>(z.size()));
  return raw;
}

// ---- benchmarks ----

void SaveOurs(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  FrameOf(bits);
  size_t size = 0;
  for (auto _ : state) size = OurPng(bits).size();
  state.counters["bytes"] = static_cast<double>(size);
}

void SaveLibpng(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  FrameOf(bits);
  size_t size = 0;
  for (auto _ : state) size = LibpngWrite(bits).size();
  state.counters["bytes"] = static_cast<double>(size);
}

void LoadOurs(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const Bytes file = OurPng(bits);
  for (auto _ : state) {
    TkelPNGImage png;
    TMemoryStream stream;
    stream.Write(file.data(), static_cast<int64_t>(file.size()));
    stream.SetPosition(0);
    png.ReadImage(&stream);
    if (png.Error() != EC_OK) state.SkipWithError("read failed");
  }
}

void LoadLibpng(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const Bytes file = OurPng(bits);
  Bytes pixels;
  for (auto _ : state) LibpngRead(file, pixels);
}

// Argument: level 0 to 3.
void DeflateOurs(benchmark::State& state) {
  const Bytes& raw = Filtered(static_cast<int>(state.range(0)));
  const int level = static_cast<int>(state.range(1));
  size_t size = 0;
  for (auto _ : state) {
    size_t at = 0;
    size = 0;
    TkelDeflateEncoder(level).Compress(
        [&](uint8_t* d, size_t m) {
          const size_t n = std::min(m, raw.size() - at);
          std::memcpy(d, raw.data() + at, n);
          at += n;
          return n;
        },
        [&](const uint8_t*, size_t n) { size += n; });
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(raw.size()));
}

void DeflateZlib(benchmark::State& state) {
  const Bytes& raw = Filtered(static_cast<int>(state.range(0)));
  Bytes out(compressBound(static_cast<uLong>(raw.size())));
  uLongf size = 0;
  for (auto _ : state) {
    size = static_cast<uLongf>(out.size());
    compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), static_cast<int>(state.range(1)));
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(raw.size()));
}

void DeflateLibdeflate(benchmark::State& state) {
  const Bytes& raw = Filtered(static_cast<int>(state.range(0)));
  libdeflate_compressor* c = libdeflate_alloc_compressor(static_cast<int>(state.range(1)));
  Bytes out(libdeflate_zlib_compress_bound(c, raw.size()));
  size_t size = 0;
  for (auto _ : state) size = libdeflate_zlib_compress(c, raw.data(), raw.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  state.counters["bytes"] = static_cast<double>(size);
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(raw.size()));
}

BENCHMARK(SaveOurs)->ArgName("bits")->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SaveLibpng)->ArgName("bits")->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadOurs)->ArgName("bits")->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(LoadLibpng)->ArgName("bits")->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DeflateOurs)->ArgNames({"bits", "level"})->ArgsProduct({{8, 24}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DeflateZlib)->ArgNames({"bits", "level"})->ArgsProduct({{8, 24}, {6, 9}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(DeflateLibdeflate)->ArgNames({"bits", "level"})->ArgsProduct({{8, 24}, {6, 9, 12}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Sizes too: the "bytes" counters of the two runs.
  RatioReporter r(46, true);
  return RunBenchmarksWithRatios(argc, argv, r, "Ratios, ours / peer (below 1: ours is faster or smaller)", [&] {
    for (const char* bits : {"8", "24"}) {
      const std::string b = bits;
      r.PrintRatio("save, " + b + "-bit, Quality 100 / libpng level 6", "SaveOurs/bits:" + b + "/real_time",
                   "SaveLibpng/bits:" + b + "/real_time", "<= 2");
      r.PrintRatio("load, " + b + "-bit / libpng", "LoadOurs/bits:" + b + "/real_time", "LoadLibpng/bits:" + b + "/real_time", "<= 1.5");
      for (const char* zl : {"6", "9"})
        r.PrintRatio("deflate level 3 / zlib " + std::string(zl) + ", " + b + "-bit rows",
                     "DeflateOurs/bits:" + b + "/level:3/real_time", "DeflateZlib/bits:" + b + "/level:" + zl + "/real_time", "-");
      r.PrintRatio("deflate level 2 / zlib 6, " + b + "-bit rows", "DeflateOurs/bits:" + b + "/level:2/real_time",
                   "DeflateZlib/bits:" + b + "/level:6/real_time", "< 1");
      r.PrintRatio("deflate level 3 / libdeflate 12, " + b + "-bit rows", "DeflateOurs/bits:" + b + "/level:3/real_time",
                   "DeflateLibdeflate/bits:" + b + "/level:12/real_time", "-");
    }
  });
}
