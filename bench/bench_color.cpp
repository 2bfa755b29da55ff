// Colour kernel: Bayer conversion next to the peer's bilinear demosaic (OpenCV's cvtColor) on the same number
// of threads, ours on its default threads next to ours on one at a camera's pace, and the negative of a frame
// next to a plain copy of it. Each line alternates the two sides round by round on the same frame and into
// the same, already made result (bench_ratio.h).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <thread>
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

std::unique_ptr<TkelImage> Frame(int bits, int side) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(side);
  image->SetHeight(side);
  image->SetBitCount(bits);
  if (bits == 8) image->CreateGreyPalette();
  const auto bytes = RandomBytes(image->Header().bmiHeader.biSizeImage);
  std::memcpy(image->Bits(), bytes.data(), bytes.size());
  return image;
}

// OpenCV's thread count is its own global setting (a TBB arena of that many threads, the calling one
// included, as ours counts). Changing it rebuilds the arena, so it is changed only when a line needs another.
int gPeerDefaultThreads = 0;
int gPeerThreads = -1;
void PeerThreads(int threads) {
  if (threads == gPeerThreads) return;
  cv::setNumThreads(threads);
  gPeerThreads = threads;
}

// One raw frame, converted by both sides: ours with pattern 4 (red, green / green, blue), which is the
// peer's COLOR_BayerBG2BGR; both write blue, green, red pixels into a result made beforehand.
struct Bayer {
  std::unique_ptr<TkelImage> frame;
  TkelImage result;
  TkelImageColor color;
  cv::Mat peerFrame, peerResult;

  explicit Bayer(int side) : frame(Frame(8, side)) {
    color.SetSourceImage(0, frame.get());
    color.SetResultImage(&result);
    color.BayerToRGB(4);  // makes the result
    peerFrame = cv::Mat(side, side, CV_8UC1, frame->Bits(), static_cast<size_t>(frame->LongWidth()));
    peerResult = cv::Mat(side, side, CV_8UC3);
  }
  // threads 0: as the system runs it; path: the instruction set.
  void Ours(int threads, TkelColorPath path = kelBestColorPath()) {
    kelSetColorThreads(threads);
    kelSetColorPath(path);
    color.BayerToRGB(4);
    benchmark::DoNotOptimize(result.Bits());
    benchmark::ClobberMemory();
  }
  // threads 0: the peer's default (every core).
  void Peer(int threads) {
    PeerThreads(threads > 0 ? threads : gPeerDefaultThreads);
    cv::cvtColor(peerFrame, peerResult, cv::COLOR_BayerBG2BGR);
    benchmark::DoNotOptimize(peerResult.data);
    benchmark::ClobberMemory();
  }
};

kelbench::Pair BayerVersusPeer(int side, int threads, TkelColorPath path = kelBestColorPath()) {
  auto s = std::make_shared<Bayer>(side);
  kelbench::Pair pair;
  pair.ours = [s, threads, path] { s->Ours(threads, path); };
  pair.peer = [s, threads] { s->Peer(threads); };
  return pair;
}

kelbench::Pair BayerVersusOneThread(int side, int threads) {
  auto s = std::make_shared<Bayer>(side);
  kelbench::Pair pair;
  pair.ours = [s, threads] { s->Ours(threads); };
  pair.peer = [s] { s->Ours(1); };
  return pair;
}

// Ours at its default threads next to ours on one thread, each converting frames at a camera's pace: a
// frame, then a pause of a frame interval, so that the helpers have gone to sleep when the next one comes,
// as they have in a capture application. Each side's figure is its median time per frame over a round.
constexpr int kPaceFrames = 15;
constexpr std::chrono::milliseconds kFrameInterval{2};

kelbench::MeasuredPair BayerAtCameraPace(int side) {
  auto s = std::make_shared<Bayer>(side);
  auto round = [s](int threads) {
    std::vector<double> times;
    for (int i = 0; i < kPaceFrames; ++i) {
      std::this_thread::sleep_for(kFrameInterval);
      const auto start = std::chrono::steady_clock::now();
      s->Ours(threads);
      times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    return kelbench::MedianOf(times);
  };
  return {[round] { return round(0); }, [round] { return round(1); }, "us per frame"};
}

// Invert into a result of the same format, next to memcpy of the same bytes into a buffer of that size.
kelbench::Pair InvertVersusCopy(int bits) {
  struct State {
    std::unique_ptr<TkelImage> frame;
    TkelImage result;
    TkelImageColor color;
    std::vector<uint8_t> copy;
  };
  auto s = std::make_shared<State>();
  s->frame = Frame(bits, kSide);
  s->result.CopyFormat(s->frame.get());
  s->color.SetSourceImage(0, s->frame.get());
  s->color.SetResultImage(&s->result);
  s->copy.assign(s->frame->Header().bmiHeader.biSizeImage, 1);
  kelbench::Pair pair;
  pair.ours = [s] {
    s->color.Invert();
    benchmark::DoNotOptimize(s->result.Bits());
    benchmark::ClobberMemory();
  };
  pair.peer = [s] {
    std::memcpy(s->copy.data(), s->frame->Bits(), s->copy.size());
    benchmark::DoNotOptimize(s->copy.data());
    benchmark::ClobberMemory();
  };
  return pair;
}

std::string Square(int side) { return std::to_string(side) + "^2"; }

}  // namespace

int main(int argc, char** argv) {
  gPeerDefaultThreads = cv::getNumThreads();
  kelbench::Comparisons table("Ratios, ours / peer (below 1: ours is faster)", 60);
  // Each as it runs by default: ours picks its threads from the frame's size, the peer uses every core.
  for (int side : {512, 1024, kSide})
    table.Add("Bayer " + Square(side) + " / cvtColor, each as it runs by default", "<= 1.0",
              [side] { return BayerVersusPeer(side, 0); });
  const std::pair<TkelColorPath, const char*> paths[] = {
      {TkelColorPath::SSE2, "SSE2"}, {TkelColorPath::SSSE3, "SSSE3"}, {TkelColorPath::AVX2, "AVX2"}};
  for (const auto& [path, name] : paths)
    if (path <= kelBestColorPath())
      table.Add("Bayer " + Square(kSide) + " / cvtColor, one thread each, " + name, "< 1",
                [path = path] { return BayerVersusPeer(kSide, 1, path); });
  // The thread choice: level with the peer at the same thread count, and never slower than one thread.
  for (int side : {512, 1024, 2048})
    for (int threads : {1, 2, 4, 8}) {
      const std::string what = Square(side) + ", " + std::to_string(threads) + " thread(s)";
      table.Add("Bayer / cvtColor, " + what, threads == 1 ? "<= 0.6" : "<= 1.0",
                [=] { return BayerVersusPeer(side, threads); });
      if (threads > 1)
        table.Add("Bayer / itself on one thread, " + what, "<= 1.0",
                  [=] { return BayerVersusOneThread(side, threads); });
    }
  for (int side : {512, 1024, 2048})
    table.AddMeasured("Bayer / itself on one thread, " + Square(side) + ", default threads, camera pace", "<= 1.05",
                      [side] { return BayerAtCameraPace(side); });
  table.Add("Invert / memcpy, 8-bit frame", "<= 1.5", [] { return InvertVersusCopy(8); });
  table.Add("Invert / memcpy, 24-bit frame", "<= 1.5", [] { return InvertVersusCopy(24); });
  return table.Main(argc, argv);
}
