// The data-source window against the simulated driver, for the window's tests: a private registry and board
// file per test, the driver simulator's controls, recorded message boxes, scripted dialogs and debug markers,
// and the source's two callbacks counted.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QPointer>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "brisvane/UFormSource.h"
#include "SimControl.h"
#include "grabber/MultiCam.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImageCtrl.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "ui/UDialogFactory.h"
#include "ui/qt_test_app.h"
#include "ui/uWindowServices.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs Qt events in slices of at most 5 ms until the predicate holds, and returns false once the
// limit has passed. The predicate is checked before the clock, so a predicate that already holds
// returns true even with a zero limit.
template <typename Pred>
inline bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
  }
  return true;
}

// Five full passes of the event loop, so that work posted by the previous step, and work posted
// from that work, has run before the test looks.
inline void PumpEvents() {
  for (int i = 0; i < 5; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

class SourceWindow : public testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The folder is named after the process and the test, so parallel test processes and the tests
    // of one process never share a registry or a board file.
    dir_ = fs::path(testing::TempDir()) / ("kel_window_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The registry variable is set before the board file and the driver are prepared, and before
    // any window reads or writes its settings.
    registry_ = std::make_unique<simctl::ScopedEnv>("KELBROOK_REGISTRY_DIR", (dir_ / "registry").string());
    SetDeliverable(TKelDeliverable::DataSource);
    UseBoards("type = 8\nname = Expert\nmodule = 3\n");
    // The test keeps the driver library mapped, so that its controls outlive the window's unloads.
    simModule_ = DynLib::Load("MULTICAM.DLL");
    ASSERT_NE(simModule_, nullptr);
    sim_ = std::make_unique<simctl::Driver>();
    ASSERT_TRUE(sim_->Ready());
    sim_->reset();
    SetDebugMarkerRecorder([this](std::string_view line) { markers_.emplace_back(line); });
  }

  // The window goes first (the QPointer is null if a test deleted it), its posted events run, and
  // then the marker recorder is detached, since its lambda captures this. The driver controls are
  // dropped before the library they live in is freed.
  void TearDown() override {
    delete window_.data();
    PumpEvents();
    SetDebugMarkerRecorder(nullptr);
    sim_.reset();
    DynLib::Free(simModule_);
    fs::remove_all(dir_);
  }

  template <typename... Boards>
  void UseBoards(const Boards&... boards) {
    // The earlier board file's scope ends before the new one is made.
    config_.reset();
    config_ = simctl::UseBoardFile(dir_, KEL_GRABBER_CAMERAS, boards...);
  }

  void StoreChannel(int board, uint32_t id, const std::string& camera, bool autoCreate) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    // The channel's key comes from bits 16 to 23 of the id: 0x800AFFFF gives 0x0A, so the key is
    // board\10.
    const int channel = static_cast<int>((id >> 16) & 0xFF);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + std::to_string(board) + "\\" + std::to_string(channel), true));
    reg.WriteInteger("", "Channel", static_cast<int32_t>(id));
    reg.WriteString("", "ConfigPath", camera);
    reg.WriteBool("", "AutoCreate", autoCreate);
  }

  void StoreRoot(const std::string& section, const std::string& name, int32_t value) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), true));
    reg.WriteInteger(section, name, value);
  }

  std::string ReadRoot(const std::string& section, const std::string& name) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(SettingsRootKey(), false)) return "<no key>";
    return reg.ValueExists(section, name) ? reg.ReadString(section, name, "") : "<none>";
  }

  TFormSource& Create() {
    window_ = new TFormSource;
    // The callbacks only count; window_ is a QPointer, so a window deleted by a test leaves it
    // null.
    window_->OnXferReady = [this](TDsWindow*) { ++xferReady_; };
    window_->OnCloseDSReq = [this](TDsWindow*) { ++closeRequests_; };
    return *window_;
  }

  // A window with the Expert board's channel M open on the camera (stored for automatic creation).
  TFormSource& CreateWithChannel(const std::string& camera) {
    StoreChannel(0, 0x800AFFFF, camera, true);
    TFormSource& w = Create();
    EXPECT_NE(w.kelMultiImageCtrl->GetImageAt(0), nullptr);
    return w;
  }

  bool WaitFrames(TFormSource& w, int64_t count) {
    // The target is relative to the frames already handled, so earlier frames do not count. The
    // wait fails after PumpUntil's 10 s default.
    const int64_t target = w.FramesHandled + count;
    return PumpUntil([&] { return w.FramesHandled >= target; });
  }

  std::vector<std::string> Markers(std::initializer_list<const char*> prefixes) const {
    std::vector<std::string> out;
    for (const std::string& m : markers_)
      for (const char* p : prefixes)
        if (m.rfind(p, 0) == 0) out.push_back(m);
    return out;
  }

  fs::path dir_;
  std::unique_ptr<simctl::ScopedEnv> registry_, config_;
  void* simModule_ = nullptr;
  std::unique_ptr<simctl::Driver> sim_;
  QPointer<TFormSource> window_;
  TRecordedMessageBoxes boxes_;
  TScriptedDialogs dialogs_;
  std::vector<std::string> markers_;
  int xferReady_ = 0;
  int closeRequests_ = 0;
};

