// Frame hand-over: a simulated 8-bit camera (640 x 480, and 2048 x 2048) delivering frames through the
// acquisition component to an empty handler, next to the same camera on another connector of the same
// simulated board whose driver callback hands each frame to the user-interface thread with Qt's blocking
// queued call (the plain Qt way to make one thread wait for another). Both sides have the same frames, the
// same pace, the same surfaces; the peer's handler reads the frame's number, as ours does.
//
// Ratio lines (rounds alternating, bench_ratio.h): processor time the user-interface thread spends per frame
// at 500 frames per second, event loop included. Counter lines: frames lost in one run of 2,500 frames at
// 500 fps (made while the previous one was still being handed over, or with no surface free), ours and,
// for what the machine loses with any hand-over, the peer's; beside them the frames the simulated camera
// slipped in the same runs because its own thread was late (the machine's stalls, which a board's hardware
// does not have); frames per second free running. The simulator's call log is off, as a real driver keeps
// none.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_ratio.h"
#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "platform/dynlib.h"
#include "sim/mcsim.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kSurfaces = 5;  // as the capture application gives each channel
constexpr int kFramesPerRound = 250;

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "bench_grabber";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// A private registry, board file and camera folder; the camera runs at `rate` frames per second (0: as fast
// as it can).
struct Setup {
  fs::path dir;
  Setup(double rate, int width, int height) {
    App();
    dir = fs::temp_directory_path() / ("kel_bench_grabber_" + std::to_string(getpid()));
    fs::create_directories(dir / "cameras");
    std::ofstream(dir / "cameras" / "BENCH.cam") << "Width = " << width << "\nHeight = " << height
                                                 << "\nFrameRate = " << rate << "\n";
    std::ofstream(dir / "boards.conf") << "cameras = " << (dir / "cameras").string() << "\n[board]\ntype = 8\nmodule = 8\n";
    setenv("KELBROOK_REGISTRY_DIR", (dir / "registry").c_str(), 1);
    setenv("MULTICAM_SIM_CONFIG", (dir / "boards.conf").c_str(), 1);
  }
  ~Setup() { fs::remove_all(dir); }
};

// After a stop: the frame being made or handed over arrives now, not in the other side's next round.
void Settle() {
  QEventLoop loop;
  QTimer::singleShot(50, &loop, &QEventLoop::quit);
  loop.exec();
}

// What both sides count on the user-interface thread.
struct Frames {
  uint64_t delivered = 0;
  int32_t lastCount = -1;
  uint64_t gaps = 0;  // frames whose number skipped past the previous one's successor
  void Arrived(int32_t count) {
    ++delivered;
    if (lastCount >= 0 && count != lastCount + 1) ++gaps;
    lastCount = count;
  }
};

// ---- ours: a channel of the acquisition component with an empty handler --------------------------------

class Ours {
 public:
  Frames frames;

  Ours() {
    cam_->SetSaveSettings(false);
    cam_->OnNeedImage = [this](TkelMultiCam*, int32_t, int32_t, int32_t index, intptr_t&, TkelImage*& image) {
      image = nullptr;
      if (index >= kSurfaces) return;
      images_.push_back(std::make_unique<TkelImage>());
      image = images_.back().get();
    };
    cam_->OnImageReady = [this](TkelMultiCam*, int32_t, int32_t count, intptr_t) { frames.Arrived(count); };
    cam_->OpenDriver();
    cam_->SetBoardIndex(0);
    cam_->SetChannelIndex(ChannelIndexOf(MC_CHANNEL_EXPERT_MONO));
    cam_->SetConfigPath("BENCH.CAM");
    cam_->OpenChannel(0, MC_CHANNEL_EXPERT_MONO, "", 1);
  }
  bool Ready() const { return cam_->GetChannelHandle() != 0 && images_.size() == kSurfaces; }
  void Start() {
    frames.lastCount = -1;
    cam_->Live();
  }
  void Stop() {
    cam_->Stop();
    Settle();
  }

 private:
  std::vector<std::unique_ptr<TkelImage>> images_;
  std::unique_ptr<TkelMultiCam> cam_ = std::make_unique<TkelMultiCam>();
};

// ---- the peer: Qt's blocking queued call from the driver's callback ------------------------------------

class QtPeer {
 public:
  Frames frames;

  // The driver has been opened (by ours).
  QtPeer(int width, int height) {
    current_ = this;
    McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, 0);
    if (McCreate(MC_CHANNEL_EXPERT_DUO_A, &channel_) != MC_OK) return;
    McSetParamStr(channel_, MCP_CH_CAMERA_FILE, "BENCH.CAM");
    McSetParamInt(channel_, MCP_CH_LINE_ORDER, MC_LINE_ORDER_BOTTOM_UP);
    for (int n = 0; n < kSurfaces; ++n) {
      auto& image = images_.emplace_back(std::make_unique<TkelImage>());
      image->SetWidth(width);
      image->SetHeight(height);
      image->SetBitCount(8);
      MCHANDLE s = 0;
      McCreate(MC_SURFACE_CLASS, &s);
      McSetParamInt(s, MCP_SURF_PITCH, image->LongWidth());
      McSetParamInt(s, MCP_SURF_SIZE, image->LongWidth() * height);
      McSetParamPtr(s, MCP_SURF_ADDRESS, image->Bits());
      McSetParamInst(channel_, MCP_CH_SURFACE_0 + n, s);
      surfaces_.push_back(s);
    }
    McRegisterCallback(channel_, &Callback, 0);
    McSetParamInt(channel_, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_SURFACE_FILLED, MC_SIGNAL_ON);
  }
  ~QtPeer() {
    // Qt's call has no way out for a waiting sender: let the last one through before the channel goes.
    Stop();
    if (channel_) McDelete(channel_);
    for (MCHANDLE s : surfaces_) McDelete(s);
    current_ = nullptr;
  }
  bool Ready() const { return channel_ != 0 && surfaces_.size() == kSurfaces; }
  void Start() {
    frames.lastCount = -1;
    McSetParamInt(channel_, MCP_CH_FRAMES, MC_FRAMES_CONTINUOUS);
    McSetParamInt(channel_, MCP_CH_STATE, MC_STATE_ACTIVE);
  }
  void Stop() {
    McSetParamInt(channel_, MCP_CH_STATE, MC_STATE_IDLE);
    Settle();
    while (inCall_.load()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }

 private:
  // The driver's thread: the frame's surface goes to the user-interface thread, which reads its number.
  static void Callback(MCSIGNALINFO* info) {
    QtPeer* self = current_;
    const MCHANDLE surface = info->SignalInfo;
    self->inCall_ = true;
    QMetaObject::invokeMethod(
        &self->receiver_,
        [self, surface] {
          int32_t count = 0;
          McGetParamInt(surface, MCP_SURF_COUNT, &count);
          self->frames.Arrived(count);
        },
        Qt::BlockingQueuedConnection);
    self->inCall_ = false;
  }

  static inline QtPeer* current_ = nullptr;  // the callback's context is 32 bits
  QObject receiver_;
  MCHANDLE channel_ = 0;
  std::vector<MCHANDLE> surfaces_;
  std::vector<std::unique_ptr<TkelImage>> images_;
  std::atomic<bool> inCall_{false};
};

// ---- both sides on one simulated board -----------------------------------------------------------------

// Declared in the order they are made: the peer goes first, while ours still holds the driver open.
struct Rig {
  Setup setup;
  Ours ours;
  QtPeer peer;
  void* module = nullptr;

  Rig(double rate, int width, int height) : setup(rate, width, height), peer(width, height) {
    module = DynLib::LoadExisting("MULTICAM.DLL");
    if (Ready()) Entry<PMcSim_SetLogging>("McSim_SetLogging")(0);
  }
  ~Rig() {
    if (!module) return;
    Entry<PMcSim_SetLogging>("McSim_SetLogging")(1);
    DynLib::Free(module);
  }
  bool Ready() const {
    return module && ours.Ready() && peer.Ready() && Entry<PMcSim_FramesLost>("McSim_FramesLost") &&
           Entry<PMcSim_FramesSlipped>("McSim_FramesSlipped") && Entry<PMcSim_SetLogging>("McSim_SetLogging");
  }
  template <typename Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(DynLib::Symbol(module, name));
  }
  uint64_t Lost() const { return Entry<PMcSim_FramesLost>("McSim_FramesLost")(); }
  uint64_t Slipped() const { return Entry<PMcSim_FramesSlipped>("McSim_FramesSlipped")(); }
};

void WaitFrames(const Frames& frames, uint64_t count) {
  const uint64_t target = frames.delivered + count;
  while (frames.delivered < target) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
}

// Processor time of the user-interface thread per frame over `count` frames, counted from the first frame
// of the acquisition on.
template <typename Side>
double UiMicrosPerFrame(Side& side, int count) {
  side.Start();
  WaitFrames(side.frames, 1);
  const double cpuStart = ThreadSeconds();
  const uint64_t from = side.frames.delivered;
  WaitFrames(side.frames, static_cast<uint64_t>(count));
  const double cpu = ThreadSeconds() - cpuStart;
  const uint64_t frames = side.frames.delivered - from;
  side.Stop();
  return 1e6 * cpu / static_cast<double>(frames);
}

// ---- Google Benchmark runs: frames lost, and the pace without a peer -------------------------------------

// Arguments: the camera's width and height; an iteration is a frame.
template <bool Peer>
void Acquire(benchmark::State& state, double rate) {
  Rig rig(rate, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!rig.Ready()) {
    state.SkipWithError("the channels did not open");
    return;
  }
  auto run = [&](auto& side) {
    const uint64_t lostBefore = rig.Lost(), slippedBefore = rig.Slipped(), gapsBefore = side.frames.gaps;
    side.Start();
    const double cpuStart = ThreadSeconds();
    const auto start = Clock::now();
    for (auto _ : state) WaitFrames(side.frames, 1);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = ThreadSeconds() - cpuStart;
    side.Stop();
    const auto frames = static_cast<double>(state.iterations());
    state.counters["fps"] = frames / seconds;
    state.counters["ui_us_per_frame"] = 1e6 * cpu / frames;
    state.counters["lost"] = static_cast<double>(rig.Lost() - lostBefore);
    state.counters["slipped"] = static_cast<double>(rig.Slipped() - slippedBefore);
    state.counters["gaps"] = static_cast<double>(side.frames.gaps - gapsBefore);
  };
  if constexpr (Peer)
    run(rig.peer);
  else
    run(rig.ours);
}

void FreeRunning(benchmark::State& state) { Acquire<false>(state, 0); }
void At500fps(benchmark::State& state) { Acquire<false>(state, 500); }
void QtBlockingAt500fps(benchmark::State& state) { Acquire<true>(state, 500); }

// ---- ratio lines -----------------------------------------------------------------------------------------

kelbench::MeasuredPair UiTimeAt500fps(int width, int height) {
  auto rig = std::make_shared<Rig>(500, width, height);
  if (!rig->Ready()) throw std::runtime_error("the channels did not open");
  return {[rig] { return UiMicrosPerFrame(rig->ours, kFramesPerRound); },
          [rig] { return UiMicrosPerFrame(rig->peer, kFramesPerRound); }, "us per frame"};
}

}  // namespace

BENCHMARK(FreeRunning)->Args({640, 480})->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(At500fps)->Args({2048, 2048})->Args({640, 480})->Iterations(2500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(QtBlockingAt500fps)
    ->Args({2048, 2048})
    ->Args({640, 480})
    ->Iterations(2500)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  RatioReporter reporter(52);
  kelbench::Comparisons table("Frame hand-over, ours / Qt's blocking queued call", 52);
  table.AddMeasured("user-interface time per frame, 500 fps, 640 x 480", "<= 1.2", [] { return UiTimeAt500fps(640, 480); });
  table.AddMeasured("user-interface time per frame, 500 fps, 2048 x 2048", "<= 1.2",
                    [] { return UiTimeAt500fps(2048, 2048); });
  return table.Main(argc, argv, &reporter, [&] {
    const std::string big = "/2048/2048/iterations:2500/real_time", small = "/640/480/iterations:2500/real_time";
    reporter.PrintCounter("frames lost at 500 fps, 2048 x 2048", "At500fps" + big, "lost", "0");
    reporter.PrintCounter("frames lost at 500 fps, 640 x 480", "At500fps" + small, "lost", "0");
    reporter.PrintCounter("frames lost at 500 fps, 2048 x 2048, the peer", "QtBlockingAt500fps" + big, "lost", "report");
    reporter.PrintCounter("frames lost at 500 fps, 640 x 480, the peer", "QtBlockingAt500fps" + small, "lost", "report");
    reporter.PrintCounter("frames slipped at 500 fps, 2048 x 2048", "At500fps" + big, "slipped", "report");
    reporter.PrintCounter("frames slipped at 500 fps, 640 x 480", "At500fps" + small, "slipped", "report");
    reporter.PrintCounter("frames slipped at 500 fps, 2048 x 2048, the peer", "QtBlockingAt500fps" + big, "slipped",
                          "report");
    reporter.PrintCounter("frames slipped at 500 fps, 640 x 480, the peer", "QtBlockingAt500fps" + small, "slipped",
                          "report");
    reporter.PrintCounter("frames per second, free running, 640 x 480", "FreeRunning/640/480/iterations:2000/real_time",
                          "fps", ">= 1000");
  });
}
