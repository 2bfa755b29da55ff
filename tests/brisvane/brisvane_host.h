// What the end-to-end hosts of Brisvane.ds share: the module loaded as a manager loads it, the stand-in
// manager's notifications, the simulated machine's settings, a script that plays the user on the source's
// window (found by its class name: the window's code lives in the module), and oracles for the transferred
// pixels computed from the simulator's documented picture.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>
#include <QWidget>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "grabber/MultiCam.h"
#include "platform/dib.h"
#include "platform/registry.h"
#include "sim/mcsim.h"
#include "twain/fakedsm/fakedsm.h"
#include "twain/twain.h"
#include "twain/twain_test_util.h"

namespace host {

// ---- the module ------------------------------------------------------------------------------------------------

struct Source {
  void* Handle = nullptr;
  DSENTRYPROC Entry = nullptr;
  TW_IDENTITY App = twtest::MakeIdentity(11, "Sample Host");
  TW_IDENTITY Ds{};

  Source() {
    Handle = dlopen(BRISVANE_DS, RTLD_NOW | RTLD_LOCAL);
    if (Handle) Entry = reinterpret_cast<DSENTRYPROC>(dlsym(Handle, "DS_Entry"));
  }
  ~Source() {
    if (Handle) dlclose(Handle);  // as the manager does at every close; the module stays (nodelete)
  }
  TW_UINT16 Call(TW_UINT32 dg, TW_UINT16 dat, TW_UINT16 msg, void* data) { return Entry(&App, dg, dat, msg, data); }
  TW_UINT16 Open() {
    EXPECT_EQ(Entry(nullptr, DG_CONTROL, DAT_IDENTITY, MSG_GET, &Ds), TWRC_SUCCESS);
    Ds.Id = 0x42;
    return Call(DG_CONTROL, DAT_IDENTITY, MSG_OPENDS, &Ds);
  }
  TW_UINT16 Enable(bool showUI) {
    TW_USERINTERFACE ui{static_cast<TW_BOOL>(showUI), 1, nullptr};  // modal, no parent: the sample's way
    return Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
  }
  TW_UINT16 Status() {
    TW_STATUS s{};
    Call(DG_CONTROL, DAT_STATUS, MSG_GET, &s);
    return s.ConditionCode;
  }
  // Ends the session: end of transfer (when in state 6), disable, close.
  void Finish() {
    TW_PENDINGXFERS pending{};
    Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending);
    TW_USERINTERFACE ui{};
    EXPECT_EQ(Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
    EXPECT_EQ(Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &Ds), TWRC_SUCCESS);
  }
};

// The notifications the source sent, as the application's callback saw them (the stand-in manager calls it
// synchronously, inside the source's call, exactly like the real one).
inline std::vector<TW_UINT16>& Notices() {
  static std::vector<TW_UINT16> n;
  return n;
}
inline void ListenToManager() {
  FakeDsm_Reset();
  Notices().clear();
  FakeDsm_SetHook([](TW_UINT16 msg) { Notices().push_back(msg); });
}

// ---- the simulated machine --------------------------------------------------------------------------------------

// The first board's channel M opens on Camera when the window is created; Bayer is the window's colour mode.
inline void UseCamera(const std::string& camera, int bayer) {
  // A store of this process's own: the tests of one program run as parallel processes.
  setenv("KELBROOK_REGISTRY_DIR", (twtest::TestHome() + "/registry").c_str(), 1);
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + "0\\10", true));
  reg.WriteInteger("", "Channel", static_cast<int32_t>(0x800AFFFF));
  reg.WriteString("", "ConfigPath", camera);
  reg.WriteBool("", "AutoCreate", true);
  ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), true));
  reg.WriteInteger("", "Bayer", bayer);
  // The whole picture: no area of interest left by an earlier run.
  for (const char* edge : {"Left", "Top", "Right", "Bottom"}) reg.WriteInteger("AOI", edge, 0);
}

// A fresh installation: no channel stored for automatic creation.
inline void UseNoChannel() {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), true));
  reg.EraseSection("0");
}

// What the source says when no channel is open, in its trace and in its window.
constexpr char kNoChannel[] =
    "No camera channel is open: choose one with Config \u203A Select Board\u2026 (tick Auto create to open it every "
    "time).";

// The driver refuses the next camera file it is given with Status, as it refuses a file it cannot use.
inline void RefuseNextCameraFile(int32_t Status) {
  void* lib = dlopen(KEL_SIM_LIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << "the source has the driver loaded";
  auto f = reinterpret_cast<PMcSim_FailNext>(dlsym(lib, "McSim_FailNext"));
  ASSERT_NE(f, nullptr);
  f("McSetParamStr", 0x2C000, Status);
  dlclose(lib);
}

inline uint64_t FramesProduced() {
  void* lib = dlopen(KEL_SIM_LIB, RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return 0;
  auto f = reinterpret_cast<PMcSim_FramesProduced>(dlsym(lib, "McSim_FramesProduced"));
  const uint64_t n = f ? f() : 0;
  dlclose(lib);
  return n;
}

// ---- the user -----------------------------------------------------------------------------------------------------

inline QWidget* SourceWindow() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (std::strcmp(w->metaObject()->className(), "TFormSource") == 0) return w;
  return nullptr;
}

inline QAction* Action(QWidget* window, const QString& text) {
  for (QAction* a : window->findChildren<QAction*>())
    if (a->text() == text) return a;
  return nullptr;
}

// Plays the user from a timer inside whatever loop runs: waits for the shown window, presses Snap, waits for the
// simulator's frame, then chooses "Exit and return image" (SnapAndExit); or closes the shown window as the window
// manager's close does (CloseWindow). With a camera file (its name as the camera window lists it, "KBM1024.CAM"),
// the user first chooses that camera with Config > Camera... (SnapCameraAndExit: after the frame, before Exit). A
// message box or a session past its time is closed and recorded as a failure, except inside the camera command,
// whose boxes are recorded in CommandBoxes; a session that a close cannot end is ended with Exit, so a test never
// hangs.
class UserScript : public QObject {
 public:
  enum TPlay { SnapAndExit, WatchOnly, CloseWindow, SnapCameraAndExit };
  explicit UserScript(TPlay play = SnapAndExit, std::string camera = {})
      : Snap_(play == SnapAndExit || play == SnapCameraAndExit), Watch_(play == WatchOnly),
        Close_(play == CloseWindow), CameraAfterSnap_(play == SnapCameraAndExit), Camera_(std::move(camera)),
        Step_(Camera_.empty() || CameraAfterSnap_ ? 0 : -1) {
    Start_ = std::chrono::steady_clock::now();
    QObject::connect(&Timer_, &QTimer::timeout, this, [this] { Tick(); });
    Timer_.start(20);
  }
  std::vector<std::string> Problems;
  std::vector<std::string> CommandBoxes;
  bool Done = false;

 private:
  void Tick() {
    if (TimedOut_) return;
    if (QWidget* box = QApplication::activeModalWidget()) {
      if (Step_ == -1 && std::strcmp(box->metaObject()->className(), "TFormCamera") == 0) {
        ChooseCamera(box);
        return;
      }
      auto* mb = qobject_cast<QMessageBox*>(box);
      Problems.push_back("message box: " + (mb ? mb->text().toStdString() : std::string("?")));
      box->close();
      return;
    }
    // Also after the script's last step: a session that its end did not end must not hang the test.
    if (std::chrono::steady_clock::now() - Start_ > std::chrono::seconds(60)) {
      TimedOut_ = true;
      Problems.push_back("the session did not end in time");
      if (QWidget* w = SourceWindow()) {
        w->close();  // the user's close: the source asks to be closed
        if (w->isVisible())
          if (QAction* exit = Action(w, QStringLiteral("E&xit and return image"))) exit->trigger();
      }
      Done = true;
      return;
    }
    if (Done) return;
    QWidget* w = SourceWindow();
    if (Watch_ || w == nullptr || !w->isVisible()) return;
    if (Close_) {
      w->close();
      Done = true;
      return;
    }
    switch (Step_) {
      case -1: {
        // The camera window runs its own loop inside the command; this timer answers it from there.
        if (InCommand_) return;
        QAction* camera = Action(w, QStringLiteral("&Camera..."));
        if (!camera) {
          Problems.push_back("no Camera command");
          Done = true;
          return;
        }
        InCommand_ = true;
        // A timer does not fire again while its own tick runs: another one answers the camera window.
        QObject::connect(&DialogTimer_, &QTimer::timeout, this, [this] {
          if (QWidget* box = QApplication::activeModalWidget()) {
            if (std::strcmp(box->metaObject()->className(), "TFormCamera") == 0) {
              ChooseCamera(box);
            } else {
              auto* mb = qobject_cast<QMessageBox*>(box);
              CommandBoxes.push_back(mb ? mb->text().toStdString() : std::string("?"));
              box->close();
            }
          }
        });
        DialogTimer_.start(20);
        camera->trigger();
        DialogTimer_.stop();
        InCommand_ = false;
        if (!CameraChosen_) Problems.push_back("the camera window did not offer " + Camera_);
        Step_ = CameraAfterSnap_ ? 2 : 0;
        break;
      }
      case 0:
        // The frame handler repaints the image control: a repaint after the frame is its hand-over done.
        if (QWidget* image = w->findChild<QWidget*>(QStringLiteral("kelMultiImageCtrl"))) image->installEventFilter(this);
        Frames_ = FramesProduced();
        if (Snap_) {
          QAction* snap = Action(w, QStringLiteral("&Snap"));
          if (!snap) {
            Problems.push_back("no Snap command");
            Done = true;
            return;
          }
          snap->trigger();
        }
        Step_ = 1;
        break;
      case 1:
        if (Snap_ && FramesProduced() <= Frames_) return;
        if (ProducedAt_ == std::chrono::steady_clock::time_point{}) {
          ProducedAt_ = std::chrono::steady_clock::now();
          PaintsAtFrame_ = Paints_;
          return;
        }
        // Without a repaint (a platform that paints nothing) a generous pause stands in for it.
        if (Snap_ && Paints_ == PaintsAtFrame_ && std::chrono::steady_clock::now() - ProducedAt_ < std::chrono::seconds(3))
          return;
        if (CameraAfterSnap_) {
          Step_ = -1;
          return;
        }
        [[fallthrough]];
      case 2:
        if (QAction* exit = Action(w, QStringLiteral("E&xit and return image"))) exit->trigger();
        else Problems.push_back("no Exit and return image command");
        Done = true;
        break;
    }
  }
  void ChooseCamera(QWidget* dialog) {
    auto* tree = dialog->findChild<QTreeWidget*>();
    for (QTreeWidgetItemIterator it(tree); tree && *it; ++it)
      if ((*it)->data(0, Qt::UserRole).toString().toStdString() == Camera_) {
        tree->setCurrentItem(*it);
        CameraChosen_ = true;
        break;
      }
    for (QPushButton* button : dialog->findChildren<QPushButton*>())
      if (button->text() == (CameraChosen_ ? QStringLiteral("&OK") : QStringLiteral("&Cancel"))) {
        button->click();
        return;
      }
    dialog->close();
  }
  bool eventFilter(QObject*, QEvent* Event) override {
    if (Event->type() == QEvent::Paint) ++Paints_;
    return false;
  }
  bool Snap_;
  bool Watch_;
  bool Close_;
  bool CameraAfterSnap_;
  std::string Camera_;
  bool TimedOut_ = false;
  bool InCommand_ = false;
  bool CameraChosen_ = false;
  int Step_ = 0;
  int Paints_ = 0;
  int PaintsAtFrame_ = 0;
  std::chrono::steady_clock::time_point ProducedAt_{};
  uint64_t Frames_ = 0;
  QTimer Timer_;
  QTimer DialogTimer_;
  std::chrono::steady_clock::time_point Start_;
};

// ---- oracles ------------------------------------------------------------------------------------------------------

// An 8-bit picture of the mono camera, top-down: pixel (x, y) = (x + y + f) mod 256 over the frame (the frame
// number f read from the picture itself), the first four pixels of row 0 the stamp. Left/Top: where the
// picture was taken from.
inline ::testing::AssertionResult IsMonoFrame(const std::function<uint8_t(int, int)>& pixel, int width, int height,
                                               int left = 0, int top = 0) {
  const int f = (pixel(0, 0) - left - top + 512) % 256;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      if (y + top == 0 && x + left < 4) continue;  // the stamp
      const int expected = (x + left + y + top + f) % 256;
      if (pixel(x, y) != expected)
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ") is " << int{pixel(x, y)}
                                             << ", expected " << expected;
    }
  return ::testing::AssertionSuccess();
}

// A colour picture of the Bayer camera after the window's conversion: along a row, the colours of the bars'
// insides follow the simulator's bar order (a red-blue exchange would break the order).
inline ::testing::AssertionResult HasColourBars(const std::function<void(int, int, uint8_t*)>& rgb, int width, int y) {
  static const uint8_t bars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                     {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};
  std::vector<int> seen;
  int inside = 0;
  for (int x = 3; x < width - 3; ++x) {
    uint8_t c[3], d[3];
    rgb(x, y, c);
    bool flat = true;
    for (int dx = -3; dx <= 3 && flat; ++dx) {
      rgb(x + dx, y, d);
      flat = std::memcmp(c, d, 3) == 0;
    }
    if (!flat) continue;
    ++inside;
    int k = -1;
    for (int i = 0; i < 8; ++i)
      if (std::memcmp(bars[i], c, 3) == 0) k = i;
    if (k < 0)
      return ::testing::AssertionFailure() << "colour (" << int{c[0]} << "," << int{c[1]} << "," << int{c[2]}
                                           << ") at " << x << " is no bar's";
    if (seen.empty() || seen.back() != k) seen.push_back(k);
  }
  if (inside < width * 3 / 4) return ::testing::AssertionFailure() << "only " << inside << " flat pixels";
  if (seen.size() < 6) return ::testing::AssertionFailure() << "only " << seen.size() << " bars";
  for (size_t i = 1; i < seen.size(); ++i)
    if (seen[i] != (seen[i - 1] + 1) % 8)
      return ::testing::AssertionFailure() << "bar " << seen[i] << " follows bar " << seen[i - 1];
  return ::testing::AssertionSuccess();
}

// The packed bitmap of a native transfer: its header, and pixel access with row 0 at the top.
struct NativeDib {
  const uint8_t* Block;
  BITMAPINFOHEADER Header;
  size_t Stride;
  const uint8_t* Bits;
  explicit NativeDib(const void* handle)
      : Block(static_cast<const uint8_t*>(handle)),
        Header(LoadInfoHeader(Block)),
        Stride(DibRowBytes(Header.biWidth, Header.biBitCount)),
        Bits(Block + 40 + 4 * DibColorCount(Header.biBitCount)) {}
  const uint8_t* Row(int y) const { return Bits + static_cast<size_t>(Header.biHeight - 1 - y) * Stride; }
};

// A native transfer of the simulator's grey frame (640 x 480), checked and freed.
inline void ExpectNativeMonoFrame(Source& ds) {
  TW_HANDLE h = nullptr;
  ASSERT_EQ(ds.Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
  const NativeDib dib(h);
  EXPECT_TRUE(IsMonoFrame([&](int x, int y) { return dib.Row(y)[x]; }, 640, 480));
  free(h);
}

// Where nobody can see a window (no display, or one that does not answer): the source opens on the offscreen
// platform, turns a request for its window into an acquisition without it (TWRC_CHECKSTATUS), and the
// simulator's frame arrives; the session then ends as the application ends it.
inline void ExpectAcquisitionWithoutAnyWindow(Source& ds) {
  ASSERT_NE(ds.Entry, nullptr) << dlerror();
  ASSERT_EQ(ds.Open(), TWRC_SUCCESS);
  ASSERT_NE(QGuiApplication::instance(), nullptr);
  EXPECT_EQ(QGuiApplication::platformName(), QStringLiteral("offscreen"));
  ASSERT_EQ(ds.Enable(true), TWRC_CHECKSTATUS);
  ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_FALSE(SourceWindow()->isVisible());
  ASSERT_NO_FATAL_FAILURE(ExpectNativeMonoFrame(ds));
  ds.Finish();
}

// ---- the fixture ----------------------------------------------------------------------------------------------

// A host on the simulator's grey camera with the module loaded in Ds. BeforeLoading is the host's chance to
// set up what it owns before the source comes.
class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    twtest::TestHome();
    // A display the windows can be shown on, also when the program is run outside the test runner.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ListenToManager();
    UseCamera("KBM640.cam", 0);
    BeforeLoading();
    // Loaded only now: the source takes its file places from the environment when it loads.
    Ds = std::make_unique<Source>();
    ASSERT_NE(Ds->Entry, nullptr) << dlerror();
  }
  void TearDown() override {
    Ds.reset();
    FakeDsm_SetHook(nullptr);
  }
  virtual void BeforeLoading() {}

  std::unique_ptr<Source> Ds;
};

}  // namespace host
