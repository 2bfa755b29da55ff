// The acquisition window's frame handler next to the colour conversion alone, and live acquisition into the
// shown window at 500 frames per second (every frame delivered, the user-interface thread responsive).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QTimer>
#include <QToolButton>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "bench_ratio.h"
#include "brisvane/UFormSource.h"
#include "grabber/MultiCam.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "sim/mcsim.h"
#include "ui/uWindowServices.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Allocations on any thread, to show that the frame handler makes none.
static std::atomic<uint64_t> gAllocations{0};
void* operator new(std::size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

QApplication& App() {
  static int argc = 1;
  static char name[] = "bench_window";
  static char* argv[] = {name, nullptr};
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

// A private registry, board file and camera folder; one camera opened on the Expert's channel M at start.
struct Setup {
  fs::path dir;
  Setup(int width, int height, double rate, bool bayer) {
    dir = fs::temp_directory_path() / ("kel_bench_window_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "cameras");
    std::ofstream(dir / "cameras" / "BENCH.cam")
        << "Width = " << width << "\nHeight = " << height << "\nFrameRate = " << rate
        << (bayer ? "\nColorKind = 2\nColorSubKind = 4\nBayerCode = 3\n" : "\nColorKind = 1\n");
    std::ofstream(dir / "boards.conf") << "cameras = " << (dir / "cameras").string() << "\n[board]\ntype = 8\nmodule = 8\n";
    setenv("KELBROOK_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    setenv("MULTICAM_SIM_CONFIG", (dir / "boards.conf").c_str(), 1);
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    if (reg.OpenKey(SettingsRootKey() + "0\\10", true)) {
      reg.WriteInteger("", "Channel", static_cast<int32_t>(0x800AFFFF));
      reg.WriteString("", "ConfigPath", "BENCH.CAM");
      reg.WriteBool("", "AutoCreate", true);
    }
  }
  ~Setup() { fs::remove_all(dir); }
};

// ---- the frame handler, and the conversion alone --------------------------------------------------------

constexpr int kWidth = 1280, kHeight = 1024;

void FillMosaic(TkelImage& image) {
  for (int y = 0; y < kHeight; ++y) {
    uint8_t* row = image.GetScanLine(y);
    for (int x = 0; x < kWidth; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 3);
  }
}

void FrameHandler(benchmark::State& state) {
  App();
  Setup setup(kWidth, kHeight, 1, true);
  TRecordedMessageBoxes boxes;
  TFormSource window;
  window.kelMultiCam->SetSaveSettings(false);
  window.SetUIVisible(true);
  TkelImage* frame = window.kelMultiImageCtrl->GetImageAt(0);
  if (frame == nullptr || frame->Width() != kWidth) {
    state.SkipWithError("the channel did not open");
    return;
  }
  FillMosaic(*frame);
  window.RedGreenBayerItemClick();
  window.kelMultiCamImageReady(0, 0, 0);  // the colour image takes its size once
  QCoreApplication::processEvents();
  const uint64_t before = gAllocations.load();
  uint64_t frames = 0;
  for (auto _ : state) {
    window.kelMultiCamImageReady(0, 0, 0);
    ++frames;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(gAllocations.load() - before) / frames;
  window.SetUIVisible(false);
}

void ConversionAlone(benchmark::State& state) {
  TkelImage source, result;
  source.SetWidth(kWidth);
  source.SetHeight(kHeight);
  source.SetBitCount(8);
  source.CreateGreyPalette();
  FillMosaic(source);
  TkelImageColor color;
  color.SetSourceImage(0, &source);
  color.SetResultImage(&result);
  color.BayerToRGB(4);
  const uint64_t before = gAllocations.load();
  uint64_t frames = 0;
  for (auto _ : state) {
    color.SetSourceImage(0, &source);
    color.BayerToRGB(4);
    benchmark::DoNotOptimize(result.Bits());
    ++frames;
  }
  state.counters["allocs_per_frame"] = static_cast<double>(gAllocations.load() - before) / frames;
}

// The same two side by side, round by round: the window's handler with its Bayer mode against the
// conversion alone on the same mosaic.
kelbench::Pair HandlerAndConversion() {
  struct State {
    Setup setup{kWidth, kHeight, 1, true};
    TRecordedMessageBoxes boxes;
    TFormSource window;
    TkelImage source, result;
    TkelImageColor color;
    ~State() { window.SetUIVisible(false); }
  };
  App();
  auto s = std::make_shared<State>();
  s->window.kelMultiCam->SetSaveSettings(false);
  s->window.SetUIVisible(true);
  TkelImage* frame = s->window.kelMultiImageCtrl->GetImageAt(0);
  if (frame == nullptr || frame->Width() != kWidth) throw std::runtime_error("the channel did not open");
  FillMosaic(*frame);
  s->window.RedGreenBayerItemClick();
  s->window.kelMultiCamImageReady(0, 0, 0);  // the colour image takes its size once
  QCoreApplication::processEvents();
  s->source.SetWidth(kWidth);
  s->source.SetHeight(kHeight);
  s->source.SetBitCount(8);
  s->source.CreateGreyPalette();
  FillMosaic(s->source);
  s->color.SetSourceImage(0, &s->source);
  s->color.SetResultImage(&s->result);
  s->color.BayerToRGB(4);
  return {[s] { s->window.kelMultiCamImageReady(0, 0, 0); },
          [s] {
            s->color.SetSourceImage(0, &s->source);
            s->color.BayerToRGB(4);
            benchmark::DoNotOptimize(s->result.Bits());
          }};
}

// ---- live into the shown window ---------------------------------------------------------------------------

// Measures how long posted events wait while frames arrive: one is posted every 5 ms.
class LatencyProbe : public QObject {
 public:
  static constexpr QEvent::Type kProbe = static_cast<QEvent::Type>(QEvent::User + 500);
  double MaxMs = 0;
  int Served = 0;
  void Post() {
    sent_.restart();
    QCoreApplication::postEvent(this, new QEvent(kProbe));
  }

 protected:
  bool event(QEvent* e) override {
    if (e->type() != kProbe) return QObject::event(e);
    MaxMs = std::max(MaxMs, sent_.nsecsElapsed() / 1e6);
    ++Served;
    return true;
  }

 private:
  QElapsedTimer sent_;
};

void LiveAt500fps(benchmark::State& state) {
  App();
  Setup setup(640, 480, 500, false);
  TRecordedMessageBoxes boxes;
  TFormSource window;
  window.kelMultiCam->SetSaveSettings(false);
  window.SetUIVisible(true);
  void* module = DynLib::LoadExisting("MULTICAM.DLL");
  auto produced = module ? reinterpret_cast<PMcSim_FramesProduced>(DynLib::Symbol(module, "McSim_FramesProduced"))
                         : nullptr;
  auto logging = module ? reinterpret_cast<PMcSim_SetLogging>(DynLib::Symbol(module, "McSim_SetLogging")) : nullptr;
  if (window.ShownImage() == nullptr || produced == nullptr || logging == nullptr) {
    state.SkipWithError("the channel did not open");
    if (module) DynLib::Free(module);
    return;
  }
  logging(0);
  LatencyProbe probe;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, &probe, [&probe] {
    if (probe.Served >= 0) probe.Post();
  });
  // The probe's own first wait includes the start of live acquisition; count from the first frame on.
  window.LiveItemClick(window.LiveItem);
  while (window.FramesHandled == 0) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  const uint64_t producedBefore = produced();
  const int64_t deliveredBefore = window.FramesHandled;
  ticker.start(5);
  for (auto _ : state) {
    const int64_t target = window.FramesHandled + 1;
    while (window.FramesHandled < target) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  // Frames made but still on their way count as delivered only once they are: wait for the last one.
  const uint64_t producedCount = produced() - producedBefore;
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  while (static_cast<uint64_t>(window.FramesHandled - deliveredBefore) < producedCount && Clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  ticker.stop();
  const double delivered = static_cast<double>(window.FramesHandled - deliveredBefore);
  window.SnapItemClick(window.tbSnap);
  logging(1);
  DynLib::Free(module);
  state.counters["delivered_per_produced"] = producedCount ? delivered / static_cast<double>(producedCount) : 0;
  state.counters["max_posted_wait_ms"] = probe.MaxMs;
  window.SetUIVisible(false);
}

}  // namespace

BENCHMARK(FrameHandler)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(ConversionAlone)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(LiveAt500fps)->Iterations(2500)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  // One conversion thread: the handler's own cost is then not hidden in, nor swamped by, the scheduling of
  // the conversion's workers on a busy machine.
  kelSetColorThreads(1);
  RatioReporter reporter(56);
  kelbench::Comparisons table("Acquisition window, ours / the conversion alone");
  table.Add("frame handler / BayerToRGB, 1280 x 1024", "<= 1.2", HandlerAndConversion);
  return table.Main(argc, argv, &reporter, [&] {
    // The rate text, once a second, is the only allocation beyond the conversion's.
    reporter.PrintCounter("frame handler allocations per frame", "FrameHandler/min_time:1.000", "allocs_per_frame",
                          "those of the conversion, + rate text");
    reporter.PrintCounter("conversion alone allocations per frame", "ConversionAlone/min_time:1.000",
                          "allocs_per_frame", "-");
    const std::string live = "LiveAt500fps/iterations:2500/real_time";
    reporter.PrintCounter("live 500 fps 640 x 480: delivered / produced", live, "delivered_per_produced", "1.0");
    reporter.PrintCounter("live 500 fps: longest wait of a posted event (ms)", live, "max_posted_wait_ms", "<= 20");
  });
}
