// Lumora on the simulated frame grabber: four channels of 1280 x 1024 live at 100 frames a second each,
// auto saved to a tmpfs folder (two of them converted from Bayer first), with the frames saved over the
// frames the cameras made and the user-interface thread's busy share; one auto-saved frame next to a plain
// write of the same bytes; and the time from start-up to the first live frame.
#include <benchmark/benchmark.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QToolButton>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/UFormChild.h"
#include "app/UFormMain.h"
#include "bench_ratio.h"
#include "formats/kelImageFileMgr.h"
#include "grabber/MultiCam.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "sim/mcsim.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1280, kHeight = 1024;

QApplication& App() {
  static QApplication* app = [] {
    if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "bench_lumora";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

// A scratch folder on tmpfs (else the temporary folder), emptied and removed at the end.
struct Scratch {
  fs::path path;
  explicit Scratch(const char* tag) {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / (std::string("lumora-bench-") + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

template <typename Fn>
Fn SimEntry(const char* name) {
  void* module = DynLib::LoadExisting("MULTICAM.DLL");
  if (!module) return nullptr;
  auto fn = reinterpret_cast<Fn>(DynLib::Symbol(module, name));
  DynLib::Free(module);
  return fn;
}

void PumpFor(std::chrono::milliseconds time) {
  const auto end = Clock::now() + time;
  while (Clock::now() < end) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// A simulated machine with one Gamma board (connectors C0 to C3), its cameras, and the settings of a
// previous session that opens the given cameras on C0, C1, ... at start.
struct Machine {
  Scratch dir{"machine"};
  Machine(const std::vector<std::string>& cameras, int fps, int width, int height) {
    SetDeliverable(TKelDeliverable::CaptureApplication);
    setenv("KELBROOK_REGISTRY_DIR", (dir.path / "settings").c_str(), 1);
    fs::create_directories(dir.path / "cameras");
    for (const char* kind : {"M", "B"}) {
      std::ofstream cam(dir.path / "cameras" / (std::string("BENCH") + kind + ".cam"));
      cam << "Width = " << width << "\nHeight = " << height << "\nFrameRate = " << fps << "\n";
      cam << (kind[0] == 'M' ? "ColorKind = 1\n" : "ColorKind = 2\nColorSubKind = 4\nBayerCode = 1\n");
    }
    std::ofstream(dir.path / "boards.conf") << "cameras = " << (dir.path / "cameras").string()
                                            << "\n[board]\ntype = 4\nname = Gamma\nmodule = 4\n";
    setenv("MULTICAM_SIM_CONFIG", (dir.path / "boards.conf").c_str(), 1);
    for (size_t i = 0; i < cameras.size(); ++i) {
      const int channel = 0x0D + static_cast<int>(i);
      TRegIniFile reg(HKEY_LOCAL_MACHINE);
      reg.OpenKey(SettingsRootKey() + "0\\" + std::to_string(channel), true);
      reg.WriteInteger("", "Channel", static_cast<int32_t>(0x8000FFFFu | (static_cast<uint32_t>(channel) << 16)));
      reg.WriteString("", "ConfigPath", cameras[i]);
      reg.WriteBool("", "AutoCreate", true);
    }
  }
};

// The main window with the frame handler timed: frames handled and the time spent in them.
struct TimedWindow {
  std::unique_ptr<TFormMain> form = std::make_unique<TFormMain>();
  int64_t frames = 0;
  Clock::duration busy{};
  TimedWindow() {
    auto deliver = form->kelMultiCam->OnImageReady;
    form->kelMultiCam->OnImageReady = [this, deliver](TkelMultiCam* cam, int32_t index, int32_t count,
                                                      intptr_t context) {
      const auto start = Clock::now();
      deliver(cam, index, count, context);
      busy += Clock::now() - start;
      ++frames;
    };
  }
};

void LiveFourChannelsWithAutoSave(benchmark::State& state) {
  App();
  Machine machine({"BENCHM.cam", "BENCHB.cam", "BENCHM.cam", "BENCHB.cam"}, 100, kWidth, kHeight);
  Scratch shots("shots");
  TimedWindow window;
  TFormMain& form = *window.form;
  form.show();
  if (!PumpUntil([&] { return form.BoardsDetected; }, std::chrono::seconds(10)) || form.Children().size() != 4) {
    state.SkipWithError("the four channels did not open");
    return;
  }
  int n = 0;
  for (TFormChild* child : form.Children()) {
    child->AutoSave = true;
    child->SetAutoPath(shots.path.string());
    child->AutoPrefix = "ch" + std::to_string(n);
    if (n % 2 == 1) child->SetBayerMode(2);
    ++n;
  }
  auto produced = SimEntry<PMcSim_FramesProduced>("McSim_FramesProduced");
  auto lost = SimEntry<PMcSim_FramesLost>("McSim_FramesLost");
  auto setLogging = SimEntry<PMcSim_SetLogging>("McSim_SetLogging");
  if (!produced || !lost || !setLogging) {
    state.SkipWithError("simulator entries missing");
    return;
  }
  setLogging(0);
  struct Run {
    double saved = 0, made = 0, lost = 0, unsaved = 0, busyShare = 0;
  };
  auto runLive = [&](std::chrono::milliseconds time) {
    // The cameras keep their rate: frames made while the window was still busy are lost, and count.
    const uint64_t madeBefore = produced() + lost(), lostBefore = lost();
    window.frames = 0;
    window.busy = {};
    const auto start = Clock::now();
    form.tbLiveAll->click();
    PumpFor(time);
    form.tbLiveAll->click();
    const auto wall = Clock::now() - start;
    PumpFor(std::chrono::milliseconds(300));  // frames already made are still handed over
    Run run;
    run.made = static_cast<double>(produced() + lost() - madeBefore);
    for (const auto& entry : fs::directory_iterator(shots.path)) {
      if (entry.path().extension() == ".bmp") ++run.saved;
      fs::remove(entry.path());
    }
    // Where the frames not saved went: lost in the driver while a hand-over was still running, or handed
    // over and not saved.
    run.lost = static_cast<double>(lost() - lostBefore);
    run.unsaved = static_cast<double>(window.frames) - run.saved;
    run.busyShare = std::chrono::duration<double>(window.busy).count() / std::chrono::duration<double>(wall).count();
    for (TFormChild* child : form.Children()) child->AutoIndex = 1;
    return run;
  };
  // The first run after start pays for the first system call that reads each frame buffer, which on some
  // virtual machines costs micro-seconds a page (bench/README.md): its losses are reported apart, and the
  // goal line is the steady state.
  const Run first = runLive(std::chrono::seconds(1));
  double savedTotal = 0, producedTotal = 0, lostTotal = 0, unsavedTotal = 0, busyShare = 0;
  for (auto _ : state) {
    const Run run = runLive(std::chrono::seconds(2));
    savedTotal += run.saved;
    producedTotal += run.made;
    lostTotal += run.lost;
    unsavedTotal += run.unsaved;
    busyShare = run.busyShare;
  }
  state.counters["first_run_lost"] = first.lost;
  state.counters["first_run_not_saved"] = first.made - first.saved;
  state.counters["saved_over_produced"] = producedTotal > 0 ? savedTotal / producedTotal : 0;
  state.counters["frames_made"] = producedTotal;
  state.counters["lost_in_hand_over"] = lostTotal;
  state.counters["handed_over_not_saved"] = unsavedTotal;
  state.counters["ui_busy_share"] = busyShare;
  state.counters["failures"] = static_cast<double>(form.AutoSaveFailures());
  setLogging(1);
  form.close();
}

// Ours: a 1280 x 1024 grey frame auto-saved by its window, over and over into the same sixteen names. The
// peer: the same file's bytes (made once) written with open, write and close, into sixteen names alike.
kelbench::Pair AutoSaveAndPlainWrite() {
  struct State {
    Scratch shots{"save"}, plain{"write"};
    TFormChild child;
    std::vector<char> bytes;
    int64_t saves = 0, writes = 0;
  };
  App();
  auto s = std::make_shared<State>();
  for (int i = 0; i < TFormChild::kSurfaceCount; ++i) {
    TkelImage* image = s->child.GetFrameImage(i);
    image->SetWidth(kWidth);
    image->SetHeight(kHeight);
    image->SetBitCount(8);
    image->CreateGreyPalette();
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) image->GetScanLine(y)[x] = static_cast<uint8_t>(x + y + i);
  }
  s->child.AutoSave = true;
  s->child.SetAutoPath(s->shots.path.string());
  s->child.AutoIndex = 0;
  // Its own files may be replaced, as after Reset Index and "Replace": otherwise every frame would take a new
  // number past the files already there.
  s->child.ReplaceFiles = TFormChild::TReplaceGrant{s->child.AutoPath, s->child.AutoPrefix, fs::file_time_type::max()};
  SaveToFile(*s->child.GetFrameImage(0), (s->plain.path / "model.bmp").string());
  std::ifstream in(s->plain.path / "model.bmp", std::ios::binary);
  s->bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return {[s] {
            const int64_t n = s->saves++;
            s->child.FrameArrived(static_cast<int32_t>(n % TFormChild::kSurfaceCount), static_cast<int32_t>(n % 16));
            if (s->child.AutoSaveFailures() != 0) throw std::runtime_error("auto save failed");
            if (s->child.LastIndex != n % 16) throw std::runtime_error("auto save left the sixteen names");
          },
          [s] {
            const std::string name = (s->plain.path / ("w" + std::to_string(s->writes++ % 16) + ".bmp")).string();
            const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const bool ok = fd >= 0 && ::write(fd, s->bytes.data(), s->bytes.size()) == static_cast<ssize_t>(s->bytes.size());
            if (fd >= 0) ::close(fd);
            if (!ok) throw std::runtime_error("write failed");
          }};
}

// From creating the main window to the first frame of a live channel (one 640 x 480 camera at 100 fps).
void StartUpToFirstLiveFrame(benchmark::State& state) {
  App();
  Machine machine({"BENCHM.cam"}, 100, 640, 480);
  for (auto _ : state) {
    const auto start = Clock::now();
    TimedWindow window;
    TFormMain& form = *window.form;
    form.show();
    if (!PumpUntil([&] { return form.BoardsDetected && form.ActiveChild; }, std::chrono::seconds(10))) {
      state.SkipWithError("no channel opened");
      break;
    }
    form.LiveItemClick(form.LiveItem);
    if (!PumpUntil([&] { return window.frames > 0; }, std::chrono::seconds(10))) {
      state.SkipWithError("no live frame");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    form.close();
  }
}

}  // namespace

BENCHMARK(LiveFourChannelsWithAutoSave)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(StartUpToFirstLiveFrame)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  RatioReporter reporter(56);
  kelbench::Comparisons table("Lumora, ours / peer");
  table.Add("auto save of a 1280 x 1024 frame / plain write", "<= 1.25", AutoSaveAndPlainWrite);
  return table.Main(argc, argv, &reporter, [&] {
    const std::string live = "LiveFourChannelsWithAutoSave/iterations:2/real_time";
    reporter.PrintCounter("4 x 100 fps live: frames saved / produced", live, "saved_over_produced", "1.0");
    reporter.PrintCounter("4 x 100 fps live: frames lost in the hand-over", live, "lost_in_hand_over", "reported");
    reporter.PrintCounter("4 x 100 fps live: frames handed over, not saved", live, "handed_over_not_saved", "reported");
    reporter.PrintCounter("4 x 100 fps live: user-interface busy share", live, "ui_busy_share", "reported");
    reporter.PrintCounter("4 x 100 fps, first run after start: frames not saved", live, "first_run_not_saved",
                          "reported");
    reporter.PrintCounter("4 x 100 fps, first run after start: frames lost", live, "first_run_lost", "reported");
    const double ms = reporter.Median("StartUpToFirstLiveFrame/iterations:5/manual_time");
    if (ms > 0) std::printf("%-56s %6.1f ms  (goal < 1000 ms)\n", "start-up to the first live frame", ms);
  });
}
