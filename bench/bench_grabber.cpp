// Frame hand-over: a simulated 8-bit camera (2048 x 2048, and 640 x 480) delivering frames through the acquisition
// component to an empty handler, next to the simulated driver producing frames with nobody in between.
//
// Counters: fps (frames per second reaching the handler, or produced with nobody in between), produced_fps
// (frames the simulator wrote in the same run), ui_us_per_frame (processor time the user-interface thread
// spends per frame, event loop included), lost (frames the camera made that no surface could take, or
// made while the previous one was still being handed over), gaps (frames whose number did not follow the
// previous one's). The simulator's call log is off, as a real driver keeps none.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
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

constexpr int kSide = 2048;
constexpr int kSurfaces = 5;  // as the capture application gives each channel

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// A private registry, board file and camera folder for the run; the camera runs at `rate` frames per
// second (0: as fast as it can).
struct Setup {
  fs::path dir;
  explicit Setup(double rate, int width = kSide, int height = kSide) {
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

QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "bench_grabber";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = new QCoreApplication(argc, argv);
  return *app;
}

// ---- the peer: the simulated driver alone, with a callback that returns at once ----------------------

std::atomic<uint64_t> gCallbacks{0};
void CountingCallback(MCSIGNALINFO*) { gCallbacks.fetch_add(1, std::memory_order_relaxed); }

void SimulatorAlone(benchmark::State& state) {
  Setup setup(0);
  if (!LoadMultiCamLibrary() || McOpenDriver(nullptr) != MC_OK) {
    state.SkipWithError("the simulated driver is not available");
    return;
  }
  MCHANDLE ch = 0;
  McCreate(MC_CHANNEL_EXPERT_MONO, &ch);
  McSetParamStr(ch, MCP_CH_CAMERA_FILE, "BENCH.CAM");
  McSetParamInt(ch, MCP_CH_LINE_ORDER, MC_LINE_ORDER_BOTTOM_UP);
  std::vector<std::unique_ptr<TkelImage>> images;
  for (int n = 0; n < kSurfaces; ++n) {
    auto& image = images.emplace_back(std::make_unique<TkelImage>());
    image->SetWidth(kSide);
    image->SetHeight(kSide);
    image->SetBitCount(8);
    MCHANDLE s = 0;
    McCreate(MC_SURFACE_CLASS, &s);
    McSetParamInt(s, MCP_SURF_PITCH, image->LongWidth());
    McSetParamInt(s, MCP_SURF_SIZE, image->LongWidth() * kSide);
    McSetParamPtr(s, MCP_SURF_ADDRESS, image->Bits());
    McSetParamInst(ch, MCP_CH_SURFACE_0 + n, s);
  }
  McRegisterCallback(ch, CountingCallback, 0);
  McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_SURFACE_FILLED, MC_SIGNAL_ON);
  McSetParamInt(ch, MCP_CH_FRAMES, MC_FRAMES_CONTINUOUS);
  gCallbacks = 0;
  McSetParamInt(ch, MCP_CH_STATE, MC_STATE_ACTIVE);
  uint64_t frames = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    const uint64_t target = frames + 1;
    while ((frames = gCallbacks.load(std::memory_order_relaxed)) < target) std::this_thread::yield();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  McCloseDriver();
  UnloadMultiCamLibrary();
  state.counters["fps"] = frames / seconds;
}

// ---- through the component ----------------------------------------------------------------------------

struct Rig {
  Setup setup;
  std::unique_ptr<TkelMultiCam> cam = std::make_unique<TkelMultiCam>();
  std::vector<std::unique_ptr<TkelImage>> images;
  uint64_t delivered = 0;
  int32_t lastCount = -1;
  uint64_t gaps = 0;  // frames whose number skipped past the previous one's successor
  void* module = nullptr;

  Rig(double rate, int width, int height) : setup(rate, width, height) {
    App();
    cam->SetSaveSettings(false);
    cam->OnNeedImage = [this](TkelMultiCam*, int32_t, int32_t, int32_t index, intptr_t&, TkelImage*& image) {
      if (index >= kSurfaces) {
        image = nullptr;
        return;
      }
      images.push_back(std::make_unique<TkelImage>());
      image = images.back().get();
    };
    // The empty handler: the frame's number is all it looks at.
    cam->OnImageReady = [this](TkelMultiCam*, int32_t, int32_t count, intptr_t) {
      ++delivered;
      if (lastCount >= 0 && count != lastCount + 1) ++gaps;
      lastCount = count;
    };
    cam->OpenDriver();
    cam->SetBoardIndex(0);
    cam->SetChannelIndex(ChannelIndexOf(MC_CHANNEL_EXPERT_MONO));
    cam->SetConfigPath("BENCH.CAM");
    cam->OpenChannel(0, MC_CHANNEL_EXPERT_MONO, "", 1);
    module = DynLib::LoadExisting("MULTICAM.DLL");
  }
  ~Rig() {
    cam.reset();
    if (module) {
      Entry<PMcSim_SetLogging>("McSim_SetLogging")(1);
      DynLib::Free(module);
    }
  }
  bool Ready() const {
    return module && cam->GetChannelHandle() != 0 && images.size() == kSurfaces &&
           Entry<PMcSim_FramesProduced>("McSim_FramesProduced") && Entry<PMcSim_FramesLost>("McSim_FramesLost") &&
           Entry<PMcSim_SetLogging>("McSim_SetLogging");
  }
  template <typename Fn>
  Fn Entry(const char* name) const {
    return reinterpret_cast<Fn>(DynLib::Symbol(module, name));
  }
  uint64_t Produced() const { return Entry<PMcSim_FramesProduced>("McSim_FramesProduced")(); }
  uint64_t Lost() const { return Entry<PMcSim_FramesLost>("McSim_FramesLost")(); }
};

// Arguments: the camera's width and height.
void ThroughComponent(benchmark::State& state, double rate) {
  Rig rig(rate, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!rig.Ready()) {
    state.SkipWithError("the channel did not open");
    return;
  }
  rig.Entry<PMcSim_SetLogging>("McSim_SetLogging")(0);
  const uint64_t producedBefore = rig.Produced(), lostBefore = rig.Lost();
  rig.cam->Live();
  const double cpuStart = ThreadSeconds();
  const auto start = Clock::now();
  for (auto _ : state) {
    const uint64_t target = rig.delivered + 1;
    while (rig.delivered < target) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ThreadSeconds() - cpuStart;
  rig.cam->Stop();
  const uint64_t produced = rig.Produced() - producedBefore;
  const uint64_t lost = rig.Lost() - lostBefore;
  state.counters["fps"] = rig.delivered / seconds;
  state.counters["produced_fps"] = produced / seconds;
  state.counters["ui_us_per_frame"] = 1e6 * cpu / static_cast<double>(rig.delivered);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["gaps"] = static_cast<double>(rig.gaps);
}

// ---- the hand-over's peer: Qt's own blocking cross-thread call, paced like a camera --------------------

class Receiver : public QObject {
 public:
  uint64_t calls = 0;
  void Frame() { ++calls; }
};

// A thread that calls an empty slot in the user-interface thread with Qt::BlockingQueuedConnection at
// `rate` calls per second (0: as fast as it can), the plain Qt way to make one thread wait for another.
void QtBlockingCall(benchmark::State& state, double rate) {
  App();
  Receiver receiver;
  std::atomic<bool> stop{false}, finished{false};
  std::thread sender([&] {
    const auto period = std::chrono::nanoseconds(rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0);
    auto next = Clock::now() + period;
    while (!stop.load()) {
      if (period.count()) std::this_thread::sleep_until(next);
      next += period;
      QMetaObject::invokeMethod(&receiver, &Receiver::Frame, Qt::BlockingQueuedConnection);
    }
    finished = true;
  });
  const double cpuStart = ThreadSeconds();
  const auto start = Clock::now();
  for (auto _ : state) {
    const uint64_t target = receiver.calls + 1;
    while (receiver.calls < target) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = ThreadSeconds() - cpuStart;
  const uint64_t calls = receiver.calls;
  stop = true;
  while (!finished) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);  // the last call waits
  sender.join();
  state.counters["fps"] = calls / seconds;
  state.counters["ui_us_per_frame"] = 1e6 * cpu / static_cast<double>(calls);
}

void QtBlockingFreeRunning(benchmark::State& state) { QtBlockingCall(state, 0); }
void QtBlockingAt500fps(benchmark::State& state) { QtBlockingCall(state, 500); }

// As fast as the simulated camera can make frames.
void FreeRunning(benchmark::State& state) { ThroughComponent(state, 0); }
// A camera at 500 frames per second: every frame must arrive.
void At500fps(benchmark::State& state) { ThroughComponent(state, 500); }

}  // namespace

BENCHMARK(SimulatorAlone)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(FreeRunning)->Args({kSide, kSide})->Args({640, 480})->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(At500fps)->Args({kSide, kSide})->Args({640, 480})->Iterations(2500)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(QtBlockingFreeRunning)->Iterations(2000)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(QtBlockingAt500fps)->Iterations(2500)->UseRealTime()->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  RatioReporter reporter(52);
  return RunBenchmarksWithRatios(argc, argv, reporter, "Frame hand-over, ours / Qt's blocking queued call", [&] {
    const std::string big = "/2048/2048/iterations:", small = "/640/480/iterations:";
    // Free running, Qt's sender calls again at once while the camera first fills its next frame, so the
    // user-interface thread sleeps between our frames and not between Qt's calls: shown, not a goal.
    reporter.PrintCounterRatio("user-interface time per frame, free running", "FreeRunning" + big + "2000/real_time",
                               "QtBlockingFreeRunning/iterations:2000/real_time", "ui_us_per_frame", "report");
    reporter.PrintCounterRatio("user-interface time per frame, 500 fps", "At500fps" + big + "2500/real_time",
                               "QtBlockingAt500fps/iterations:2500/real_time", "ui_us_per_frame", "<= 1.0");
    reporter.PrintCounterRatio("user-interface time per frame, 500 fps, 640 x 480",
                               "At500fps" + small + "2500/real_time", "QtBlockingAt500fps/iterations:2500/real_time",
                               "ui_us_per_frame", "<= 1.0");
    reporter.PrintCounter("frames lost at 500 fps, 2048 x 2048", "At500fps" + big + "2500/real_time", "lost", "0");
    reporter.PrintCounter("frames lost at 500 fps, 640 x 480", "At500fps" + small + "2500/real_time", "lost", "0");
    reporter.PrintCounter("frames per second, free running, 640 x 480", "FreeRunning" + small + "2000/real_time",
                          "fps", ">= 1000");
  });
}
