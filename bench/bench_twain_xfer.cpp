// TWAIN transfers of a 2048 x 2048 24-bit image through the data source's entry point, next to memcpy of the
// same pixel bytes:
//   Native: the transfer bitmap built from the shown image in a new block, handed over as the handle the
//           application frees.
//   Memory: the same image in 64 KiB strips into the application's buffer (bitmap built, turned top-down and
//           colour-swapped once, then copied strip by strip).
// Both include what the source really does per call (the call trace included), as an application sees it.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "image/kelImage.h"
#include "twain/kelTWAINDSEntry.h"
#include "twain/kelTWAINDSLayer.h"
#include "twain/kelTWAINDSXferBitmap.h"

namespace {

constexpr int kSide = 2048;
constexpr size_t kStrip = 64 * 1024;

// A window without widgets: the shown image and the transfer services, and a snap that is always ready.
class BenchWindow : public TDsWindow {
 public:
  BenchWindow() {
    Image.SetWidth(kSide);
    Image.SetHeight(kSide);
    Image.SetBitCount(24);
    for (int y = 0; y < kSide; ++y) {
      uint8_t* row = Image.GetScanLine(y);
      for (int b = 0; b < kSide * 3; ++b) row[b] = static_cast<uint8_t>(b * 7 + y);
    }
    Xfer.ResetAOI(kSide, kSide);
  }
  TkelImage Image;
  TDsTransferBitmap Xfer;
  void SetAppIdentity(const TW_IDENTITY&) override {}
  void SetUIVisible(bool) override {}
  void AcquireWithoutUI() override {
    Image.SetModified(true);
    NothingToTransfer = false;
    WMNotifySource();
  }
  void PostExitAndReturn() override {}
  bool Close() override { return true; }
  TkelImage* ShownImage() override { return &Image; }
  bool DriverOpened() const override { return true; }
  int32_t GetImageWidth() override { return kSide; }
  int32_t GetImageHeight() override { return kSide; }
  TRect GetAOI() override { return Xfer.AOI; }
  TRect ResetAOI() override { return Xfer.ResetAOI(kSide, kSide); }
  uint16_t SetAOI(TRect Rect) override { return Xfer.SetAOI(Rect, kSide, kSide).Result; }
  bool BuildTransferDIB() override { return Xfer.Build(&Image, Settings.Units, Settings.XRes, Settings.YRes); }
  void ClearTransferDIB() override { Xfer.Clear(); }
  std::span<uint8_t> TransferStream() override { return Xfer.Stream(); }
  TW_HANDLE TakeTransferDIB() override { return Xfer.TakeBlock(); }
  uint8_t SaveImageToFile(const std::string& FileName, TkelFileFormat Fallback) override {
    return Xfer.SaveToFile(&Image, FileName, Fallback);
  }
  void ShowMessageWhileVisible(const std::string&) override {}
  void ShowWarningWhileVisible(const std::string&) override {}
  std::string AcquisitionUnavailable() override { return {}; }
};

class BenchUi : public TDsUserInterface {
 public:
  TDsWindow* CreateWindow() override { return new BenchWindow(); }
  void DisposeWindow(TDsWindow* Window) override { delete Window; }
  void ProcessEvents() override {}
  void CancelHint() override {}
  bool HostLoopRunning() override { return true; }
  bool RunLocalLoop(const std::function<bool()>& Done, int) override { return Done(); }
  bool CanShowWindows() override { return false; }
};

// One source in state 6 for the whole run, its files in a private folder.
struct Session {
  std::string Dir;
  BenchUi Ui;
  std::unique_ptr<TTWAINSource> Source;
  TW_IDENTITY App{};

  Session() {
    Dir = (std::filesystem::temp_directory_path() / ("kel_bench_twain_" + std::to_string(getpid()))).string();
    setenv("XDG_STATE_HOME", Dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", Dir.c_str(), 1);
    Source = std::make_unique<TTWAINSource>(&Ui);
    App.Id = 7;
    TW_IDENTITY self = Source->Identity;
    self.Id = 1;
    Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &self);
    TW_USERINTERFACE ui{0, 0, nullptr};
    Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  }
  ~Session() {
    Source.reset();
    std::filesystem::remove_all(Dir);
  }
  TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) {
    return SourceEntry(Source.get(), &App, dg, dat, msg, data);
  }
};

Session& TheSession() {
  static Session s;
  return s;
}

constexpr size_t kBytes = size_t{kSide} * kSide * 3;

void CheckState(Session& s) {
  if (s.Source->State != 600) throw std::runtime_error("the source did not reach the transfer state");
}

// Ours: the native transfer, whose new block the application frees. The peer: the same pixel bytes copied
// into a new block freed alike.
kelbench::Pair NativeTransfer() {
  CheckState(TheSession());
  auto from = std::make_shared<std::vector<uint8_t>>(kBytes, 1);
  return {[] {
            TW_HANDLE h = nullptr;
            if (TheSession().Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h) != TWRC_XFERDONE)
              throw std::runtime_error("native transfer failed");
            benchmark::DoNotOptimize(h);
            free(h);
          },
          [from] {
            void* to = malloc(kBytes);
            if (!to) throw std::bad_alloc();
            std::memcpy(to, from->data(), kBytes);
            benchmark::DoNotOptimize(to);
            benchmark::ClobberMemory();
            free(to);
          }};
}

// Ours: the memory transfer in 64 KiB strips into the application's one buffer. The peer: the same pixel
// bytes copied once into one block made once.
kelbench::Pair MemoryTransfer() {
  CheckState(TheSession());
  struct State {
    std::vector<uint8_t> buffer = std::vector<uint8_t>(kStrip);
    std::vector<uint8_t> from = std::vector<uint8_t>(kBytes, 1), to = std::vector<uint8_t>(kBytes);
  };
  auto s = std::make_shared<State>();
  return {[s] {
            Session& session = TheSession();
            TW_SETUPMEMXFER setup{};
            session.Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup);
            for (;;) {
              TW_IMAGEMEMXFER x{};
              x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(s->buffer.size()), s->buffer.data()};
              const TW_UINT16 rc = session.Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
              if (rc == TWRC_XFERDONE) break;
              if (rc != TWRC_SUCCESS) throw std::runtime_error("memory transfer failed");
            }
            benchmark::DoNotOptimize(s->buffer.data());
          },
          [s] {
            std::memcpy(s->to.data(), s->from.data(), kBytes);
            benchmark::DoNotOptimize(s->to.data());
            benchmark::ClobberMemory();
          }};
}

}  // namespace

int main(int argc, char** argv) {
  kelbench::Comparisons table("Ratios, ours / peer");
  table.Add("native transfer / malloc + memcpy, 2048x2048x24", "<= 3", NativeTransfer);
  table.Add("memory transfer 64 KiB / memcpy, 2048x2048x24", "<= 3", MemoryTransfer);
  return table.Main(argc, argv);
}
