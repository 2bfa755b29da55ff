// Colour kernel: Bayer conversion of a 2048 x 2048 frame next to the peer's bilinear demosaic, and the
// negative of the same frame next to a plain copy of it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "image/kelImage.h"
#include "image/kelImageColor.h"

namespace {

constexpr int kSide = 2048;

std::vector<uint8_t> RandomBytes(size_t count) {
  std::mt19937 rng(42);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

std::unique_ptr<TkelImage> Frame(int bits, int side = kSide) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(side);
  image->SetHeight(side);
  image->SetBitCount(bits);
  if (bits == 8) image->CreateGreyPalette();
  const auto bytes = RandomBytes(image->Header().bmiHeader.biSizeImage);
  std::memcpy(image->Bits(), bytes.data(), bytes.size());
  return image;
}

// Times the conversion of the frame with pattern 4, which is the peer's COLOR_BayerBG2BGR.
void ConvertFrames(benchmark::State& state, int side = kSide) {
  auto frame = Frame(8, side);
  TkelImage result;
  TkelImageColor color;
  color.SetSourceImage(0, frame.get());
  color.SetResultImage(&result);
  color.BayerToRGB(4);  // prepares the result
  for (auto _ : state) {
    color.BayerToRGB(4);
    benchmark::DoNotOptimize(result.Bits());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * side * side);
}

// As the system runs it: the best instructions the processor has, and its threads.
void BayerToRGB(benchmark::State& state) { ConvertFrames(state); }

// Arguments: instruction set (TkelColorPath), on one thread.
void BayerToRGBPath(benchmark::State& state) {
  const auto path = static_cast<TkelColorPath>(state.range(0));
  kelSetColorPath(path);
  if (kelColorPath() == path) {
    kelSetColorThreads(1);
    ConvertFrames(state);
  } else {
    state.SkipWithError("the processor lacks these instructions");
  }
  kelSetColorThreads(0);
  kelSetColorPath(kelBestColorPath());
}

// Arguments: frame side, thread count at most, on the best path.
void BayerToRGBThreads(benchmark::State& state) {
  kelSetColorThreads(static_cast<int>(state.range(1)));
  ConvertFrames(state, static_cast<int>(state.range(0)));
  kelSetColorThreads(0);
}

// Arguments: the peer's thread count (0: its default, all cores), the frame's side.
void CvtColorBayer(benchmark::State& state) {
  const int defaultThreads = cv::getNumThreads();
  if (state.range(0) > 0) cv::setNumThreads(static_cast<int>(state.range(0)));
  const int side = static_cast<int>(state.range(1));
  const auto bytes = RandomBytes(size_t(side) * side);
  cv::Mat frame(side, side, CV_8UC1, const_cast<uint8_t*>(bytes.data()));
  cv::Mat result(side, side, CV_8UC3);
  for (auto _ : state) {
    cv::cvtColor(frame, result, cv::COLOR_BayerBG2BGR);
    benchmark::DoNotOptimize(result.data);
    benchmark::ClobberMemory();
  }
  cv::setNumThreads(defaultThreads);
  state.SetBytesProcessed(int64_t{state.iterations()} * side * side);
}

// Argument: bits per pixel of the frame.
void Invert(benchmark::State& state) {
  auto frame = Frame(static_cast<int>(state.range(0)));
  TkelImage result;
  result.CopyFormat(frame.get());
  TkelImageColor color;
  color.SetSourceImage(0, frame.get());
  color.SetResultImage(&result);
  for (auto _ : state) {
    color.Invert();
    benchmark::DoNotOptimize(result.Bits());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * frame->Header().bmiHeader.biSizeImage);
}

void Memcpy(benchmark::State& state) {
  auto frame = Frame(static_cast<int>(state.range(0)));
  const size_t size = frame->Header().bmiHeader.biSizeImage;
  std::vector<uint8_t> copy(size, 1);
  for (auto _ : state) {
    std::memcpy(copy.data(), frame->Bits(), size);
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t{state.iterations()} * static_cast<int64_t>(size));
}

BENCHMARK(BayerToRGB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BayerToRGBPath)
    ->ArgName("path")
    ->Arg(static_cast<int>(TkelColorPath::SSE2))
    ->Arg(static_cast<int>(TkelColorPath::SSSE3))
    ->Arg(static_cast<int>(TkelColorPath::AVX2))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CvtColorBayer)->ArgNames({"threads", "side"})->Args({0, kSide})->Unit(benchmark::kMillisecond)->UseRealTime();
// The thread choice: never slower than one thread, and level with the peer at the same thread count.
constexpr int kSides[] = {512, 1024, 2048};
constexpr int kThreadCounts[] = {1, 2, 4, 8};
BENCHMARK(BayerToRGBThreads)
    ->ArgNames({"side", "threads"})
    ->ArgsProduct({{512, 1024, 2048}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(CvtColorBayer)
    ->ArgNames({"threads", "side"})
    ->ArgsProduct({{1, 2, 4, 8}, {512, 1024, 2048}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(Invert)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Memcpy)->Arg(8)->Arg(24)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  RatioReporter reporter(58);
  return RunBenchmarksWithRatios(argc, argv, reporter, "Ratios, ours / peer (below 1: ours is faster)", [&] {
    reporter.PrintRatio("BayerToRGB / cvtColor, as each runs by default", "BayerToRGB/real_time",
                        "CvtColorBayer/threads:0/side:2048/real_time", "< 1");
    // Paths: 1 SSE2 (the x86_64 baseline), 2 SSSE3, 3 AVX2.
    for (int path = 1; path <= 3; ++path) {
      reporter.PrintRatio("BayerToRGB / cvtColor, one thread each, path " + std::to_string(path),
                          "BayerToRGBPath/path:" + std::to_string(path) + "/real_time",
                          "CvtColorBayer/threads:1/side:2048/real_time", "< 1");
    }
    for (int side : kSides)
      for (int threads : kThreadCounts) {
        const std::string ours = "BayerToRGBThreads/side:" + std::to_string(side) + "/threads:";
        const std::string what = std::to_string(side) + "^2, " + std::to_string(threads) + " thread(s)";
        reporter.PrintRatio("BayerToRGB / cvtColor, " + what, ours + std::to_string(threads) + "/real_time",
                            "CvtColorBayer/threads:" + std::to_string(threads) + "/side:" + std::to_string(side) +
                                "/real_time",
                            "<= 1.0");
        if (threads > 1)
          reporter.PrintRatio("BayerToRGB / itself on one thread, " + what, ours + std::to_string(threads) + "/real_time",
                              ours + "1/real_time", "<= 1.0");
      }
    reporter.PrintRatio("Invert / memcpy, 8-bit frame", "Invert/8/real_time", "Memcpy/8/real_time", "<= 1.5");
    reporter.PrintRatio("Invert / memcpy, 24-bit frame", "Invert/24/real_time", "Memcpy/24/real_time", "<= 1.5");
  });
}
