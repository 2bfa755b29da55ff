// File formats: saving a frame (2048 x 2048, and smaller ones for the fixed cost of a save) as BMP to a tmpfs file next to a plain write(2) of the same
// bytes, and RLE8 coding of a camera-like frame next to a memcpy of it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "formats/kelBmpRLE.h"
#include "formats/kelImageFileMgr.h"
#include "image/kelImage.h"

namespace {

constexpr int kSide = 2048;

// A folder on tmpfs (/dev/shm), so that the disk does not decide the figures.
const std::string& BenchDir() {
  static const std::string dir = [] {
    char templ[] = "/dev/shm/kelbench.XXXXXX";
    const char* made = ::mkdtemp(templ);
    return std::string(made ? made : "/tmp");
  }();
  return dir;
}

// A camera frame: dark borders, smooth shading and sensor noise of a few grey levels.
std::unique_ptr<TkelImage> Frame(int bits, int side = kSide) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(side);
  image->SetHeight(side);
  image->SetBitCount(bits);
  if (bits == 8) image->CreateGreyPalette();
  std::mt19937 rng(42);
  const int channels = bits / 8;
  for (int y = 0; y < side; ++y) {
    uint8_t* row = image->GetScanLine(y);
    for (int x = 0; x < side; ++x) {
      const bool border = x < side / 7 || x >= side - side / 7 || y < side / 10 || y >= side - side / 10;
      const double shade = 100 + 80 * std::sin(x / 170.0) * std::cos(y / 230.0);
      for (int c = 0; c < channels; ++c) {
        const int noise = static_cast<int>(rng() % 5) - 2;
        row[x * channels + c] = border ? 8 : static_cast<uint8_t>(std::clamp(static_cast<int>(shade) + noise + 10 * c, 0, 255));
      }
    }
  }
  return image;
}

// Arguments: bits per pixel (8: the grey frames of the grabber, 24: after Bayer conversion), frame side.
void SaveBmp(benchmark::State& state) {
  auto frame = Frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string file = BenchDir() + "/frame.bmp";
  for (auto _ : state) {
    SaveToFile(*frame, file);
    if (ImageFileMgr().LastError() != EC_OK) state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * frame->Header().bmiHeader.biSizeImage);
}

// The peer: the same number of bytes into the same place with one write(2).
void PlainWrite(benchmark::State& state) {
  const int bits = static_cast<int>(state.range(0));
  const size_t side = static_cast<size_t>(state.range(1));
  const size_t size = 14 + 40 + (bits == 8 ? 1024 : 0) + side * ((side * (bits / 8) + 3) / 4 * 4);
  std::vector<uint8_t> bytes(size, 0x5A);
  const std::string file = BenchDir() + "/plain.bmp";
  for (auto _ : state) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), size) != static_cast<ssize_t>(size)) state.SkipWithError("write failed");
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(size));
}

void Rle8Encode(benchmark::State& state) {
  auto frame = Frame(8);
  int64_t coded = 0;
  for (auto _ : state) {
    TkelImageRLE8 coder;
    coder.SetImage(frame->GetDibHandle());
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = frame->Header().bmiHeader.biSizeImage;
    coder.Compress(data, count, processed);
    benchmark::DoNotOptimize(data);
    coded = count;
  }
  state.counters["ratio"] = static_cast<double>(coded) / frame->Header().bmiHeader.biSizeImage;
  state.SetBytesProcessed(int64_t{state.iterations()} * frame->Header().bmiHeader.biSizeImage);
}

void Memcpy(benchmark::State& state) {
  auto frame = Frame(8);
  const size_t size = frame->Header().bmiHeader.biSizeImage;
  std::vector<uint8_t> copy(size, 1);
  for (auto _ : state) {
    std::memcpy(copy.data(), frame->Bits(), size);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(size));
}

BENCHMARK(SaveBmp)->ArgNames({"bits", "side"})->ArgsProduct({{24, 8}, {2048, 512, 64}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(PlainWrite)->ArgNames({"bits", "side"})->ArgsProduct({{24, 8}, {2048, 512, 64}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Rle8Encode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter(44);
  const int status = RunBenchmarksWithRatios(argc, argv, reporter, "Ratios, ours / peer", [&] {
    for (const char* bits : {"24", "8"})
      for (const char* side : {"2048", "512", "64"}) {
        const std::string run = std::string("/bits:") + bits + "/side:" + side + "/real_time";
        reporter.PrintRatio(std::string("BMP save / write(2), ") + bits + "-bit, " + side + " x " + side,
                            "SaveBmp" + run, "PlainWrite" + run, "<= 1.25");
      }
    reporter.PrintRatio("RLE8 coding / memcpy, 8-bit frame", "Rle8Encode/real_time", "Memcpy/real_time", "report");
  });
  if (status != 0) return status;
  std::remove((BenchDir() + "/frame.bmp").c_str());
  std::remove((BenchDir() + "/plain.bmp").c_str());
  ::rmdir(BenchDir().c_str());
  return 0;
}
