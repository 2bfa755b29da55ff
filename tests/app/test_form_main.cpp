// Lumora's main window offscreen against the simulated frame grabber: board detection and one child per
// stored channel, frames routed by channel, All Live and Exit on several channels, Bayer per child, auto
// save checked against the simulator's picture through ImageMagick, the commands on the active child, and
// the settings left behind.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QEventLoop>
#include <QLabel>
#include <QListWidget>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QScrollBar>
#include <QDialog>
#include <QTest>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>

#include "app/LumoraStart.h"
#include "app/TerminationSignals.h"
#include "app/UFormChild.h"
#include "app/UFormMain.h"
#include "app_test_util.h"
#include "grabber/MultiCam.h"
#include "grabber/SimControl.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"
#include "platform/registry.h"
#include "ui/UAutoSave.h"
#include "ui/UCamera.h"
#include "ui/UDialogFactory.h"
#include "ui/UOpenBoard.h"
#include "ui/refused_choices.h"
#include "ui/kelPrinter.h"
#include "ui/kelSaveDialog.h"
#include "ui/print_test_support.h"
#include "ui/qt_test_app.h"
#include "ui/UAboutSource.h"
#include "ui/read_only_folder.h"
#include "ui/uFormPrintPreview.h"
#include "ui/uWindowServices.h"
#include "ui/command_buttons.h"

using namespace apptest;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kC0 = 0x800DFFFF, kC1 = 0x800EFFFF, kM = 0x800AFFFF;
constexpr int kChC0 = 0x0D, kChC1 = 0x0E, kChM = 0x0A;
const std::string kCameras = KEL_APP_CAMERAS;
const std::string kMono = "TMONO.cam";
const std::string kBayer = kCameras + "/kb.v2/TBAYER.cam";
// Board configurations: two types the window knows, and one it does not.
constexpr const char* kGamma = "type = 4\nname = Gamma\nmodule = 4";
constexpr const char* kExpert = "type = 8\nname = Expert\nmodule = 8";
constexpr const char* kOther = "type = 6\nname = Other\nmodule = 6";

template <typename Pred>
bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Outside an event loop, windows closed for deletion go only when asked.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

void Pump(std::chrono::milliseconds time) {
  PumpUntil([] { return false; }, time);
}

// The simulator's grey picture of frame f, rows top first: (x + y + f) mod 256, the first four pixels of
// row 0 holding f, least significant byte first.
std::vector<uint8_t> SimGreyFrame(int w, int h, uint32_t f) {
  std::vector<uint8_t> pixels(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>((x + y + f) % 256);
  for (int i = 0; i < 4 && i < w; ++i) pixels[i] = static_cast<uint8_t>(f >> (8 * i));
  return pixels;
}

// The auto-saved files of a folder and prefix, by number, with the frame each holds as PIL reads it: the
// stamp of the simulator's grey picture, or -1 when the rest of the picture is not that frame's.
std::map<int64_t, int64_t> SavedFrames(const fs::path& folder, const std::string& prefix) {
  const fs::path listing = folder / ".frames.txt";
  const std::string script =
      "import os, re, sys\n"
      "from PIL import Image\n"
      "folder, prefix = sys.argv[1], sys.argv[2]\n"
      "for name in sorted(os.listdir(folder)):\n"
      "    m = re.fullmatch(re.escape(prefix) + r'(\\d{7,})\\.bmp', name)\n"
      "    if not m: continue\n"
      "    with Image.open(os.path.join(folder, name)) as im:\n"
      "        w, h = im.size\n"
      "        px = im.convert('L').tobytes()\n"
      "    f = px[0] | px[1] << 8 | px[2] << 16 | px[3] << 24\n"
      "    ok = all(px[y * w + x] == (x + y + f) % 256 for y in range(h) for x in range(4 if y == 0 else 0, w))\n"
      "    print(int(m.group(1)), f if ok else -1)\n";
  const fs::path program = folder / ".frames.py";
  std::ofstream(program) << script;
  const std::string cmd = "/usr/bin/python3 '" + program.string() + "' '" + folder.string() + "' '" + prefix + "' > '" +
                          listing.string() + "'";
  std::map<int64_t, int64_t> frames;
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "PIL could not read the files of " << folder;
    return frames;
  }
  std::ifstream in(listing);
  for (int64_t number = 0, frame = 0; in >> number >> frame;) frames[number] = frame;
  fs::remove(program);
  fs::remove(listing);
  return frames;
}

// Names and modification times of the files of a folder: what a later step must leave alone.
std::map<std::string, fs::file_time_type> FileTimes(const fs::path& folder) {
  std::map<std::string, fs::file_time_type> times;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.is_regular_file()) times[entry.path().filename().string()] = entry.last_write_time();
  return times;
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    SetDeliverable(TKelDeliverable::CaptureApplication);
    registry_ = std::make_unique<simctl::ScopedEnv>("KELBROOK_REGISTRY_DIR", (dir_.path() / "reg").string());
  }

  void TearDown() override {
    form_.reset();
    SetDeliverable(TKelDeliverable::DataSource);
  }

  // The simulated machine: one configuration text per board, the test cameras.
  void UseBoards(std::initializer_list<const char*> boards) {
    std::string text = "cameras = " + kCameras + "\n";
    for (const char* b : boards) text += std::string("[board]\n") + b + "\n";
    std::ofstream(dir_.path() / "boards.conf") << text;
    config_.reset();  // the old scope restores its value first
    config_ = std::make_unique<simctl::ScopedEnv>("MULTICAM_SIM_CONFIG", (dir_.path() / "boards.conf").string());
  }

  // A channel as a previous session stored it, opened automatically at start.
  void StoreChannel(int board, int channel, uint32_t id, const std::string& camera) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(Key(board, channel), true));
    reg.WriteInteger("", "Channel", static_cast<int32_t>(id));
    reg.WriteString("", "ConfigPath", camera);
    reg.WriteBool("", "AutoCreate", true);
  }

  // Auto-save values of a stored channel.
  void StoreAutoSave(int board, int channel, bool on, int64_t index, const fs::path& folder, const std::string& prefix) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(Key(board, channel), true));
    reg.WriteBool("", "AutoSave", on);
    reg.WriteInteger("", "AutoIndex", static_cast<int32_t>(index));
    reg.WriteString("", "AutoPath", folder.string());
    reg.WriteString("", "AutoPrefix", prefix);
  }

  // One grey Gamma channel as a previous session stored it, auto saving (or not) into Shots() with Prefix.
  void StoreSavingChannel(bool On, const std::string& Prefix) {
    UseBoards({kGamma});
    StoreChannel(0, kChC0, kC0, kMono);
    StoreAutoSave(0, kChC0, On, 1, Shots(), Prefix);
  }

  // The folder the tests' windows auto save into.
  fs::path Shots() const {
    const fs::path shots = dir_.path() / "shots";
    fs::create_directories(shots);
    return shots;
  }

  // Two Gamma channels (StartOnGamma) whose windows auto save into Shots(), each with its prefix.
  std::pair<TFormChild*, TFormChild*> TwoSavingWindows(const std::string& prefixA, const std::string& prefixB) {
    TFormMain& form = StartOnGamma({kMono, kMono});
    EXPECT_EQ(form.Children().size(), 2u);
    TFormChild* a = form.Children().at(0);
    TFormChild* b = form.Children().at(1);
    SaveInto(a, Shots(), prefixA);
    SaveInto(b, Shots(), prefixB);
    return {a, b};
  }

  // Auto save on for a child, into Folder with Prefix.
  static void SaveInto(TFormChild* child, const fs::path& folder, const std::string& prefix) {
    child->AutoSave = true;
    child->SetAutoPath(folder.string());
    child->AutoPrefix = prefix;
  }

  // Live on the child's channel until it has delivered Frames more, then stopped again.
  // Live on the child's channel until it has handled Frames more frames; live goes on.
  void GoLive(TFormChild* child, int64_t frames) {
    form_->ChildActivated(child);
    const int64_t before = FramesOf(child);
    form_->LiveItemClick(form_->LiveItem);
    ASSERT_TRUE(form_->tbLive->isChecked());
    ASSERT_TRUE(PumpUntil([&] { return FramesOf(child) >= before + frames; }));
  }

  void LiveRunOn(TFormChild* child, int64_t frames) {
    ASSERT_NO_FATAL_FAILURE(GoLive(child, frames));
    form_->LiveItemClick(form_->LiveItem);
    ASSERT_FALSE(form_->tbLive->isChecked());
    Pump(30ms);
  }

  bool IsLive(const TFormChild* child) {
    form_->kelMultiCam->SetBoardIndex(child->BoardIndex);
    form_->kelMultiCam->SetChannelIndex(child->ChannelIndex);
    return form_->kelMultiCam->IsLive();
  }

  // One Gamma board with a channel per camera, C0 then C1, each opened at start.
  TFormMain& StartOnGamma(const std::vector<std::string>& cameras) {
    UseBoards({kGamma});
    const std::vector<std::pair<int, uint32_t>> channels = {{kChC0, kC0}, {kChC1, kC1}};
    for (size_t i = 0; i < cameras.size(); ++i) StoreChannel(0, channels.at(i).first, channels.at(i).second, cameras[i]);
    return Start();
  }

  static std::string Key(int board, int channel) {
    return SettingsRootKey() + std::to_string(board) + "\\" + std::to_string(channel) + "\\";
  }

  // The damaged stores set aside in the folder Reg ("HKLM.reg.corrupt-…").
  static std::vector<fs::path> StoresSetAside(const fs::path& Reg) {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(Reg))
      if (entry.path().filename().string().rfind("HKLM.reg.corrupt-", 0) == 0) aside.push_back(entry.path());
    return aside;
  }

  // Writes values into a channel's existing key, as another process sharing the store would.
  static void WriteChannelValues(int board, int channel,
                                 const std::vector<std::pair<const char*, const char*>>& values) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(Key(board, channel), false));
    for (const auto& [name, value] : values) reg.WriteString("", name, value);
  }

  // A value of a channel's key as the store holds it ("" when it has none).
  static std::string ChannelValue(int board, int channel, const char* name) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    return reg.OpenKey(Key(board, channel), false) ? reg.ReadString("", name, "") : std::string();
  }

  // Creates and shows the main window and waits for its board detection. Frames are counted per channel
  // context on their way to the window.
  TFormMain& Start() {
    form_ = std::make_unique<TFormMain>();
    auto deliver = form_->kelMultiCam->OnImageReady;
    form_->kelMultiCam->OnImageReady = [this, deliver](TkelMultiCam* cam, int32_t index, int32_t count,
                                                       intptr_t context) {
      ++frames_[context];
      deliver(cam, index, count, context);
    };
    form_->show();
    EXPECT_TRUE(PumpUntil([&] { return form_->BoardsDetected; }));
    return *form_;
  }

  int64_t FramesOf(const TFormChild* child) { return frames_[TFormMain::ChildContext(child->BoardIndex, child->ChannelIndex)]; }

  std::vector<QString> Captions() const {
    std::vector<QString> out;
    for (TFormChild* c : form_->Children()) out.push_back(c->windowTitle());
    return out;
  }

  // Takes one frame on the child's channel and waits until the window has handled it.
  void SnapOn(TFormChild* child) {
    form_->ChildActivated(child);
    const int64_t before = FramesOf(child);
    form_->SnapItemClick(form_->tbSnap);
    ASSERT_TRUE(PumpUntil([&] { return FramesOf(child) > before; })) << child->windowTitle().toStdString();
  }

  ScratchDir dir_{"main"};
  std::unique_ptr<simctl::ScopedEnv> registry_, config_;
  std::unique_ptr<TFormMain> form_;
  TRecordedMessageBoxes boxes_;
  TScriptedDialogs dialogs_;
  std::map<intptr_t, int64_t> frames_;
};

}  // namespace

TEST_F(MainWindow, StartUpOpensOneChildPerStoredChannelOnce) {
  UseBoards({kGamma, kExpert});
  StoreChannel(0, kChC0, kC0, kMono);
  StoreChannel(0, kChC1, kC1, kBayer);
  StoreChannel(1, kChM, kM, kMono);
  TFormMain& form = Start();

  EXPECT_EQ(form.windowTitle(), "Lumora: Expert") << "the board of the channel opened last";
  EXPECT_EQ(Captions(), (std::vector<QString>{"TMONO (C0)", QString::fromStdString(kCameras + "/kb.v2/TBAYER (C1)"),
                                              "TMONO (M)"}))
      << "captions cut at the file name's dot, not at the folder's";
  EXPECT_TRUE(boxes_.Shown.empty());
  for (TFormChild* child : form.Children()) {
    EXPECT_EQ(child->MultiImageCtrl()->ImageCount(), TFormChild::kSurfaceCount) << "five surfaces a channel";
    EXPECT_EQ(child->GetFrameImage(0)->Width(), 64);
  }
  EXPECT_EQ(form.FindChild(1, kChM), form.Children()[2]);
  EXPECT_NE(form.ActiveChild, nullptr);
  EXPECT_TRUE(form.tbLive->isEnabled());

  // Leaving and coming back: no second detection, no new channel.
  simctl::Driver driver;
  ASSERT_TRUE(driver.Ready());
  driver.clearLog();
  form.FormActivate();
  form.FormActivate();
  EXPECT_EQ(form.Children().size(), 3u);
  EXPECT_EQ(form.windowTitle(), "Lumora: Expert");
  for (const std::string& line : driver.Log()) EXPECT_EQ(line.find("McCreate"), std::string::npos) << line;

  // The window menu lists the children in creation order.
  emit form.WindowMenu->aboutToShow();
  ASSERT_EQ(form.WindowListItems().size(), 3u);
  EXPECT_TRUE(form.WindowListItems()[0]->text().endsWith("TMONO (C0)"));
  EXPECT_TRUE(form.WindowListItems()[2]->text().endsWith("TMONO (M)"));
  form.WindowListItems()[0]->trigger();
  EXPECT_EQ(form.ActiveChild, form.Children()[0]);
}

TEST_F(MainWindow, AStoredChannelThatCannotOpenKeepsNoOtherFromOpening) {
  UseBoards({kGamma});
  // C0's frames cannot be allocated; C1 to C3 are sound.
  StoreChannel(0, 0x0D, 0x800DFFFF, "TOOBIG.cam");
  StoreChannel(0, 0x0E, 0x800EFFFF, kMono);
  StoreChannel(0, 0x0F, 0x800FFFFF, kMono);
  StoreChannel(0, 0x10, 0x8010FFFF, kMono);
  StoreAutoSave(0, 0x0D, true, 347, dir_.path(), "kept");
  TFormMain& form = Start();

  ASSERT_EQ(boxes_.Shown.size(), 1u) << "reported once";
  EXPECT_EQ(boxes_.Shown[0].Text.toStdString(),
            "The stored channel C0 of board 0 (Gamma) with the camera file TOOBIG.cam did not open: "
            "MC_NO_MORE_RESOURCES");
  EXPECT_EQ(form.windowTitle(), "Lumora: Gamma") << "board detection ran to its end";
  for (int channel : {0x0E, 0x0F, 0x10}) {
    TFormChild* child = form.FindChild(0, channel);
    ASSERT_NE(child, nullptr) << channel;
    EXPECT_EQ(child->GetFrameImage(0)->Width(), 64) << channel;
    SnapOn(child);
  }
  EXPECT_EQ(form.AutoSaveChildItems().size(), form.Children().size()) << "the auto-save menu was built";

  // The channel that failed holds nothing with the driver; its window does not write its defaults over
  // the channel's stored values.
  form.kelMultiCam->SetBoardIndex(0);
  form.kelMultiCam->SetChannelIndex(0x0D);
  EXPECT_EQ(form.kelMultiCam->GetChannelHandle(), 0u);
  form.ExitItemClick();
  form_.reset();
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.ReadString(Key(0, 0x0D), "AutoIndex", ""), "347");
  EXPECT_EQ(reg.ReadString(Key(0, 0x0D), "AutoSave", ""), "1");
}

// Lumora's boxes and windows carry its own name and icon, as its start sets them: a stored channel that does
// not open and Help without a help file are told in boxes titled "Lumora" (never the data source's name); the
// main window, a child window's title bar and a dialog show the icon installed for the desktop (that file is
// the oracle), not the toolkit's.
TEST_F(MainWindow, BoxesAndWindowsCarryLumorasNameAndIcon) {
  lumora::SetLumoraIdentity();
  UseBoards({kGamma});
  StoreChannel(0, kChC0, kC0, "TOOBIG.cam");
  StoreChannel(0, kChC1, kC1, kMono);
  TFormMain& form = Start();
  form.HelpItemClick();
  ASSERT_EQ(boxes_.Shown.size(), 2u);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains("did not open")) << boxes_.Shown[0].Text.toStdString();
  EXPECT_EQ(boxes_.Shown[1].Text, "No help is installed for Lumora.");
  for (const TMessageRequest& box : boxes_.Shown) EXPECT_EQ(box.Title.toStdString(), "Lumora") << box.Text.toStdString();
  EXPECT_EQ(form.windowTitle(), "Lumora: Gamma");

  QImage installed(QStringLiteral(KEL_SOURCE_DIR "/app/icons/lumora-32.png"));
  ASSERT_FALSE(installed.isNull());
  installed = installed.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  TFormChild* child = form.FindChild(0, kChC1);
  ASSERT_NE(child, nullptr);
  TFormAbout about(&form, QStringLiteral("Lumora"));
  const std::pair<const char*, QIcon> windows[] = {
      {"the main window", form.windowIcon()},
      {"a child window's title bar", child->Frame()->windowIcon()},
      {"a dialog", about.windowIcon()},
  };
  for (const auto& [what, icon] : windows) {
    SCOPED_TRACE(what);
    ASSERT_FALSE(icon.isNull());
    EXPECT_EQ(icon.pixmap(32, 32).toImage().convertToFormat(QImage::Format_ARGB32_Premultiplied), installed);
  }
}

TEST_F(MainWindow, NoBoardOrNoDriverShowsTheMessageOnce) {
  const struct {
    const char* config;
    const char* why;
  } cases[] = {
      {kOther, "a board of no known type"},
      {nullptr, "a driver that cannot open (unreadable board file)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.config) {
      UseBoards({c.config});
    } else {
      config_.reset();
      config_ = std::make_unique<simctl::ScopedEnv>("MULTICAM_SIM_CONFIG", (dir_.path() / "missing.conf").string());
    }
    boxes_.Shown.clear();
    TFormMain& form = Start();
    form.FormActivate();
    EXPECT_EQ(form.windowTitle(), "Lumora: No Board");
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Text, "Could not find any boards installed!");
    EXPECT_EQ(form.ActiveChild, nullptr);
    for (QAction* a : {form.LiveItem, form.SnapItem, form.SaveItem, form.CameraItem}) EXPECT_FALSE(a->isEnabled());
    EXPECT_FALSE(form.tbBayer->isEnabled());
    form_.reset();
  }
}

// A settings store that cannot be used is told once, in a box at start. A damaged one is set aside and the
// box says where it went; one that cannot be read (a folder in its place, which binds the superuser too) is
// left as it is through the whole session.
TEST_F(MainWindow, AStoreThatCannotBeUsedIsToldOnceAtStart) {
  const fs::path reg = dir_.path() / "reg";
  const fs::path store = reg / "HKLM.reg";
  fs::create_directories(reg);
  UseBoards({kGamma});

  std::ofstream(store) << "KELBROOK-REGISTRY 1\n[SOFTWARE\\Kelbrook\\Lumora\n";  // cut off
  Start();
  const std::vector<fs::path> aside = StoresSetAside(reg);
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_NE(boxes_.Shown[0].Text.toStdString().find(aside[0].string()), std::string::npos)
      << boxes_.Shown[0].Text.toStdString();
  form_.reset();
  EXPECT_EQ(boxes_.Shown.size(), 1u);

  fs::remove_all(reg);
  fs::create_directories(store);
  boxes_.Shown.clear();
  Start();
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_NE(boxes_.Shown[0].Text.toStdString().find(store.string() + " cannot be read"), std::string::npos)
      << boxes_.Shown[0].Text.toStdString();
  EXPECT_EQ(form_->windowTitle(), "Lumora: Gamma") << "the board is found without the store";
  form_.reset();  // the exit stores the boards, channels and window: not into this store
  EXPECT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_TRUE(fs::is_directory(store));
  EXPECT_TRUE(fs::is_empty(store));
  for (const auto& entry : fs::directory_iterator(reg))
    EXPECT_TRUE(entry.path() == store || entry.path().filename() == "HKLM.reg.lock") << entry.path();
}

// A store damaged while the program runs (edited by hand, say) is set aside by the writes of closing: the
// user hears where it went then, in the same box as at start.
TEST_F(MainWindow, AStoreDamagedWhileRunningIsToldWhenClosingSetsItAside) {
  const fs::path reg = dir_.path() / "reg";
  UseBoards({kGamma});
  TFormMain& form = Start();
  ASSERT_TRUE(fs::exists(reg / "HKLM.reg"));
  std::ofstream(reg / "HKLM.reg", std::ios::app) << "this line is junk\n";
  boxes_.Shown.clear();
  form.ExitItemClick();
  const std::vector<fs::path> aside = StoresSetAside(reg);
  ASSERT_EQ(aside.size(), 1u);
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_NE(boxes_.Shown[0].Text.toStdString().find(aside[0].string()), std::string::npos)
      << boxes_.Shown[0].Text.toStdString();
}

TEST_F(MainWindow, FramesReachTheirChildAndAutoSaveKeepsTheSimulatorsPixels) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  ASSERT_EQ(form.Children().size(), 2u);
  TFormChild* a = form.Children()[0];
  TFormChild* b = form.Children()[1];
  a->AutoSave = b->AutoSave = true;
  a->SetAutoPath(dir_.path().string());
  b->SetAutoPath(dir_.path().string());
  a->AutoPrefix = "a";
  b->AutoPrefix = "b";

  // Snapped frames continue one numbering over the channels.
  SnapOn(a);
  EXPECT_EQ(FramesOf(b), 0) << "a frame reaches only its own channel's window";
  EXPECT_EQ(a->LastIndex, 1);
  EXPECT_EQ(b->AutoIndex, 2);
  SnapOn(b);
  EXPECT_EQ(b->LastIndex, 2);
  EXPECT_EQ(a->AutoIndex, 3);
  for (const auto& [file, frame] : {std::pair{"a0000001.bmp", 0}, std::pair{"b0000002.bmp", 0}}) {
    const auto decoded = DecodeWithImageMagick(dir_.path() / file, "gray");
    EXPECT_EQ(decoded, SimGreyFrame(64, 48, frame)) << file;
  }
  EXPECT_EQ(form.AutoSaveFailures(), 0);

  // The rule itself: the highest last number of all windows, plus one.
  a->LastIndex = 7;
  b->LastIndex = 12;
  form.SyncAutoIndex();
  EXPECT_EQ(a->AutoIndex, 13);
  EXPECT_EQ(b->AutoIndex, 13);

  // Failures are counted in the status bar, never a box per frame: the first one tells why.
  a->SetAutoPath((dir_.path() / "gone").string());
  SnapOn(a);
  SnapOn(a);
  Pump(20ms);
  EXPECT_EQ(form.AutoSaveFailures(), 2);
  EXPECT_EQ(form.StatusPanel(4)->text(), "Auto save failed: 2");
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains(QString::fromStdString("gone/a0000013.bmp: " + std::string(std::strerror(ENOENT)) + ".")))
      << boxes_.Shown[0].Text.toStdString();
  boxes_.Shown.clear();

  // At the default size every panel's text can be read whole, the count too when it is large (an hour of
  // frames at 60 a second into a folder that is gone).
  ASSERT_EQ(form.size(), QSize(640, 480)) << "the default size";
  for (int i = 2; i < 216000; ++i) a->OnAutoSaveFailure(a);
  form.StatusPanel(0)->setText(FrameRateText(600, 10.0));
  Pump(20ms);
  EXPECT_EQ(form.StatusPanel(4)->text(), "Auto save failed: 216000");
  for (int i = 0; i < 5; ++i) {
    const QLabel* panel = form.StatusPanel(i);
    EXPECT_GE(panel->contentsRect().width(), panel->fontMetrics().horizontalAdvance(panel->text()))
        << panel->text().toStdString();
    EXPECT_TRUE(panel->isVisible());
  }
  form.resize(900, 480);
  Pump(20ms);
  const int widths[] = {100, 100, 140, 140};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(form.StatusPanel(i)->width(), widths[i]) << "the design widths where there is room";
}

TEST_F(MainWindow, AllLiveAndExitStopEveryChannel) {
  const auto [a, b] = TwoSavingWindows("a", "b");
  TFormMain& form = *form_;
  const fs::path shots = Shots();
  EXPECT_EQ(form.windowTitle(), "Lumora: Gamma");
  form.ChildActivated(a);

  form.tbLiveAll->click();
  ASSERT_TRUE(form.tbLiveAll->isChecked());
  ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= 3 && FramesOf(b) >= 3; })) << "both channels live";
  EXPECT_EQ(form.kelMultiCam->BoardIndex(), a->BoardIndex) << "the current channel is selected again";
  EXPECT_EQ(form.kelMultiCam->ChannelIndex(), a->ChannelIndex);
  EXPECT_TRUE(form.tbLive->isChecked()) << "Live shows the current channel's state";

  // Exit: by the time the window closes, no channel is live any more, and from the moment Exit begins no
  // acquisition is started (a snap of a live channel would take one more frame), no frame is handled and
  // no file is written.
  simctl::Driver driver;
  ASSERT_TRUE(driver.Ready());
  std::vector<bool> liveAtClose;
  size_t logAtExit = 0;
  std::vector<std::string> logAtClose;  // the driver goes with the close
  std::map<std::string, fs::file_time_type> filesAtExit;
  std::map<intptr_t, int64_t> framesAtExit;
  auto previous = SetDebugMarkerRecorder([&](std::string_view line) {
    if (line == "ExitItemClick - Begin") {
      logAtExit = driver.Log().size();
      filesAtExit = FileTimes(shots);
      framesAtExit = frames_;
    } else if (line == "FormClose - Begin") {
      for (TFormChild* child : form.Children()) liveAtClose.push_back(IsLive(child));
    } else if (line == "CloseBoard - Begin") {
      logAtClose = driver.Log();
    }
  });
  form.ExitItemClick();
  SetDebugMarkerRecorder(previous);
  Pump(200ms);
  EXPECT_EQ(liveAtClose, (std::vector<bool>{false, false}));
  EXPECT_FALSE(form.isVisible());
  EXPECT_FALSE(form.IsDriverOpened());
  ASSERT_FALSE(filesAtExit.empty());
  EXPECT_EQ(FileTimes(shots), filesAtExit) << "no frame saved after Exit";
  EXPECT_EQ(frames_, framesAtExit) << "no frame handled after Exit";
  ASSERT_GT(logAtClose.size(), logAtExit);
  for (size_t i = logAtExit; i < logAtClose.size(); ++i) {
    const std::string& call = logAtClose[i];
    EXPECT_EQ(call.find(",0x5C000,"), std::string::npos) << "an acquisition was set up after Exit: " << call;
    EXPECT_EQ(call.find(",0x3C000,2)"), std::string::npos) << "a channel was started after Exit: " << call;
  }
}

TEST_F(MainWindow, AllLiveTogglesOffAndLiveRunsDoNotOverwriteEachOther) {
  const auto [a, b] = TwoSavingWindows("a", "b");
  TFormMain& form = *form_;
  const fs::path shots = Shots();
  form.ChildActivated(a);

  const auto allLiveRun = [&](int frames) {
    const int64_t beforeA = FramesOf(a), beforeB = FramesOf(b);
    form.tbLiveAll->click();
    ASSERT_TRUE(form.tbLiveAll->isChecked());
    ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= beforeA + frames && FramesOf(b) >= beforeB + frames; }));
    form.tbLiveAll->click();
    EXPECT_FALSE(form.tbLiveAll->isChecked()) << "the second press toggles All Live off";
    EXPECT_FALSE(IsLive(a));
    EXPECT_FALSE(IsLive(b));
    form.ChildActivated(a);
    EXPECT_FALSE(form.tbLive->isChecked());
    Pump(30ms);
  };
  allLiveRun(3);
  const auto firstRun = FileTimes(shots);
  allLiveRun(3);

  // The first run's files are untouched; each file holds the frame its number says, one base per run.
  const auto now = FileTimes(shots);
  for (const auto& [name, time] : firstRun) {
    ASSERT_TRUE(now.count(name)) << name;
    EXPECT_EQ(now.at(name), time) << name << " was written again";
  }
  // Both second runs go on after the highest number of the first ones: the windows share one numbering.
  int64_t firstRunsLast = 0;
  std::map<std::string, std::set<int64_t>> bases;
  for (const auto& [child, prefix] : {std::pair{a, "a"}, std::pair{b, "b"}}) {
    SCOPED_TRACE(prefix);
    const auto frames = SavedFrames(shots, prefix);
    EXPECT_EQ(static_cast<int64_t>(frames.size()), FramesOf(child)) << "one file per frame";
    for (const auto& [number, frame] : frames) {
      EXPECT_GE(frame, 0) << number << ": not a frame of the simulator";
      bases[prefix].insert(number - frame);
      if (number - frame == 1) firstRunsLast = std::max(firstRunsLast, number);
    }
    EXPECT_EQ(child->AutoSaveFailures(), 0);
  }
  for (const auto& [prefix, runs] : bases)
    EXPECT_EQ(runs, (std::set<int64_t>{1, firstRunsLast + 1})) << prefix << ": two runs, each from its own base";
}

TEST_F(MainWindow, ExitWhileLiveStoresANumberPastEveryFileAndTheNextStartGoesOn) {
  StoreSavingChannel(true, "x");
  const fs::path shots = Shots();
  int64_t saved = 0;
  {
    TFormMain& form = Start();
    TFormChild* a = form.Children().at(0);
    LiveRunOn(a, 3);
    form.ChildActivated(a);
    const int64_t before = FramesOf(a);
    form.LiveItemClick(form.LiveItem);
    ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= before + 3; }));
    form.ExitItemClick();  // live
    saved = FramesOf(a);
    form_.reset();
  }
  auto frames = SavedFrames(shots, "x");
  ASSERT_EQ(static_cast<int64_t>(frames.size()), saved);
  const int64_t last = frames.rbegin()->first;
  EXPECT_EQ(TRegIniFile(HKEY_LOCAL_MACHINE).ReadString(Key(0, kChC0), "AutoIndex", ""), std::to_string(last + 1));

  // The next start goes on after the last file and leaves the earlier ones alone.
  const auto before = FileTimes(shots);
  TFormMain& form = Start();
  TFormChild* a = form.Children().at(0);
  EXPECT_EQ(a->AutoIndex, last + 1);
  SnapOn(a);
  const auto after = FileTimes(shots);
  EXPECT_EQ(after.size(), before.size() + 1);
  for (const auto& [name, time] : before) EXPECT_EQ(after.at(name), time) << name;
  EXPECT_TRUE(fs::exists(shots / ("x" + lumora::AutoSaveNumberText(last + 1) + ".bmp")));
}

TEST_F(MainWindow, TerminationSignalsEndThroughExitAndStoreWhatWasSet) {
  StoreSavingChannel(true, "t");
  const fs::path shots = Shots();
  struct sigaction before {};
  sigaction(SIGTERM, nullptr, &before);
  TFormMain& form = Start();
  TFormChild* a = form.Children().at(0);
  std::vector<int> received;
  auto termination = std::make_unique<TTerminationSignals>([&](int signal) {
    received.push_back(signal);
    ExitOnRequest(form);
  });
  ASSERT_NO_FATAL_FAILURE(GoLive(a, 3));

  // A logout while live, with a modal window open: the window is cancelled, then Exit stores everything.
  int result = -1;
  QTimer::singleShot(0, [&] {
    QDialog dialog(&form);
    QTimer::singleShot(20, [] { std::raise(SIGTERM); });
    result = dialog.exec();
  });
  ASSERT_TRUE(PumpUntil([&] { return result != -1 && !form.isVisible(); }));
  EXPECT_EQ(result, QDialog::Rejected);
  EXPECT_EQ(received, std::vector<int>{SIGTERM});
  EXPECT_FALSE(form.IsDriverOpened());
  form_.reset();
  const auto frames = SavedFrames(shots, "t");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(TRegIniFile(HKEY_LOCAL_MACHINE).ReadString(Key(0, kChC0), "AutoIndex", ""),
            std::to_string(frames.rbegin()->first + 1));

  // SIGINT and SIGHUP take the same road; the previous handlers come back afterwards.
  received.clear();
  termination.reset();
  termination = std::make_unique<TTerminationSignals>([&](int signal) { received.push_back(signal); });
  std::raise(SIGINT);
  std::raise(SIGHUP);
  EXPECT_TRUE(received.empty()) << "never inside the signal handler";
  ASSERT_TRUE(PumpUntil([&] { return received.size() == 2; }));
  EXPECT_EQ(received, (std::vector<int>{SIGINT, SIGHUP}));
  termination.reset();
  struct sigaction after {};
  sigaction(SIGTERM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST_F(MainWindow, AfterARestartNoWindowsNextNumberGoesBackWhateverTheOthersDo) {
  UseBoards({kGamma});
  StoreChannel(0, kChC0, kC0, kMono);
  StoreChannel(0, kChC1, kC1, kMono);
  const fs::path shots = Shots();
  StoreAutoSave(0, kChC0, true, 347, shots, "a");
  TFormMain& form = Start();
  TFormChild* a = form.FindChild(0, kChC0);
  TFormChild* b = form.FindChild(0, kChC1);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->AutoIndex, 347);
  ASSERT_FALSE(b->AutoSave);

  SnapOn(b);
  EXPECT_EQ(a->AutoIndex, 347) << "a snap in another window";
  LiveRunOn(b, 3);
  EXPECT_EQ(a->AutoIndex, 347) << "a live run stopped in another window";
  int64_t shown = 0;
  dialogs_.Answers["TFormAutoSave"] = [&](QDialog& d) {
    shown = static_cast<TFormAutoSave&>(d).GetStartIndex();
    return QDialog::Rejected;
  };
  form.ChildActivated(a);
  form.AutosaveItemClick();
  EXPECT_EQ(shown, 347) << "the dialog's start index";

  // A live run keeps its numbering while another window snaps (the buttons then show the other window).
  ASSERT_NO_FATAL_FAILURE(GoLive(a, 2));
  SnapOn(b);
  SnapOn(b);
  const int64_t more = FramesOf(a) + 2;
  ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= more; }));
  form.ChildActivated(a);
  form.LiveItemClick(form.LiveItem);
  Pump(30ms);
  const auto frames = SavedFrames(shots, "a");
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.begin()->first, 347);
  for (const auto& [number, frame] : frames) EXPECT_EQ(number - frame, 347) << number << " holds frame " << frame;
  EXPECT_EQ(a->AutoIndex, frames.rbegin()->first + 1);
}

TEST_F(MainWindow, WindowsSharingAFolderAndPrefixNeverReplaceEachOthersFiles) {
  const auto [a, b] = TwoSavingWindows("s", "s");
  TFormMain& form = *form_;
  const fs::path shots = Shots();

  LiveRunOn(a, 3);  // one after the other
  LiveRunOn(b, 3);
  form.ChildActivated(a);
  const int64_t beforeA = FramesOf(a), beforeB = FramesOf(b);
  form.tbLiveAll->click();  // both at once, from the same number
  ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= beforeA + 4 && FramesOf(b) >= beforeB + 4; }));
  form.tbLiveAll->click();
  Pump(30ms);
  // A window whose number was lost (its settings store gone) starts again at 1.
  b->AutoIndex = 1;
  b->LastIndex = 0;
  SnapOn(b);

  const auto frames = SavedFrames(shots, "s");
  EXPECT_EQ(static_cast<int64_t>(frames.size()), FramesOf(a) + FramesOf(b)) << "one file per frame: none replaced";
  for (const auto& [number, frame] : frames) EXPECT_GE(frame, 0) << number;
  EXPECT_EQ(a->AutoSaveFailures() + b->AutoSaveFailures(), 0);
}

TEST_F(MainWindow, ResetIndexAsksOnceBeforeReplacingFiles) {
  const auto [a, b] = TwoSavingWindows("r", "r");
  TFormMain& form = *form_;
  const fs::path shots = Shots();
  const auto file = [&](int64_t n) { return shots / ("r" + lumora::AutoSaveNumberText(n) + ".bmp"); };

  form.ResetIndexItemClick();
  EXPECT_TRUE(boxes_.Shown.empty()) << "no files: nothing to ask";
  EXPECT_EQ(a->AutoIndex, 1);
  for (int i = 0; i < 3; ++i) SnapOn(a);
  ASSERT_TRUE(fs::exists(file(3)));
  for (int n = 1; n <= 3; ++n) fs::last_write_time(file(n), fs::file_time_type::clock::now() - 1h);
  const auto earlier = FileTimes(shots);

  // Continue after the last file (also what closing the box means): nothing is replaced.
  boxes_.Answers.push_back(QMessageBox::No);
  form.ResetIndexItemClick();
  ASSERT_EQ(boxes_.Shown.size(), 1u) << "one question for both windows";
  const TMessageRequest& question = boxes_.Shown[0];
  EXPECT_TRUE(question.Text.contains(QString::fromStdString(file(3).string()))) << question.Text.toStdString();
  EXPECT_EQ(question.DefaultButton, QMessageBox::No);
  EXPECT_EQ(question.ButtonTexts, (TButtonTexts{{QMessageBox::Yes, "&Replace"},
                                                {QMessageBox::No, "&Continue after the last file"}}));
  EXPECT_EQ(a->AutoIndex, 4);
  EXPECT_EQ(b->AutoIndex, 4);
  SnapOn(a);
  EXPECT_TRUE(fs::exists(file(4)));
  for (const auto& [name, time] : earlier) EXPECT_EQ(FileTimes(shots).at(name), time) << name;

  // Replace: numbering starts again at 1 over the earlier files, but never over one written since.
  boxes_.Answers.push_back(QMessageBox::Yes);
  form.ResetIndexItemClick();
  ASSERT_EQ(boxes_.Shown.size(), 2u);
  EXPECT_EQ(a->AutoIndex, 1);
  EXPECT_EQ(b->AutoIndex, 1);
  SnapOn(a);
  EXPECT_GT(fs::last_write_time(file(1)), earlier.at("r0000001.bmp")) << "the first earlier file is replaced";
  const auto replaced = FileTimes(shots);
  b->AutoIndex = 1;
  SnapOn(b);
  const auto now = FileTimes(shots);
  EXPECT_EQ(now.at("r0000001.bmp"), replaced.at("r0000001.bmp")) << "a file of the new series stays";
  EXPECT_GT(now.at("r0000002.bmp"), earlier.at("r0000002.bmp")) << "the next earlier one is replaced instead";
  EXPECT_EQ(now.size(), replaced.size());
}

// Replacing covers only the files the question listed: not those of a folder or prefix chosen afterwards,
// nor anything after a reset that found no files and asked nothing.
TEST_F(MainWindow, ResetIndexReplacesNoFileItDidNotAskAbout) {
  const auto [a, b] = TwoSavingWindows("r", "s");
  TFormMain& form = *form_;
  const fs::path other = Shots() / "other";
  fs::create_directories(other);
  for (int n = 1; n <= 3; ++n) {
    for (const char* prefix : {"r", "t"}) {
      const fs::path old = other / (std::string(prefix) + lumora::AutoSaveNumberText(n) + ".bmp");
      std::ofstream(old) << "an earlier day's frame";
      fs::last_write_time(old, fs::file_time_type::clock::now() - 24h);
    }
  }
  const auto earlier = FileTimes(other);
  const auto snapInto = [&](TFormChild* child, const fs::path& folder, const char* prefix) {
    SaveInto(child, folder, prefix);
    child->AutoIndex = 1;
    SnapOn(child);
  };

  form.ResetIndexItemClick();  // the windows' own folder is empty: nothing asked
  ASSERT_TRUE(boxes_.Shown.empty());
  snapInto(a, other, "r");
  SnapOn(b);  // files in the windows' own folder now: the next reset asks
  boxes_.Answers.push_back(QMessageBox::Yes);
  form.ResetIndexItemClick();
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  snapInto(b, other, "t");
  EXPECT_EQ(FileTimes(other).size(), earlier.size() + 2);
  for (const auto& [name, time] : earlier) EXPECT_EQ(FileTimes(other).at(name), time) << name << " was replaced";
}

// Starting again at 1 while live: the frames after the answer are numbered from 1, and the numbering goes on
// after them once live stops, not after the run's earlier numbers.
TEST_F(MainWindow, ResetIndexWhileLiveNumbersTheNextFramesFromOne) {
  StoreSavingChannel(true, "v");
  const fs::path shots = Shots();
  TFormMain& form = Start();
  TFormChild* a = form.Children().at(0);
  ASSERT_NO_FATAL_FAILURE(GoLive(a, 4));
  // Written earlier than the file system's clock can tell apart from the answer otherwise.
  for (const auto& [name, time] : FileTimes(shots)) fs::last_write_time(shots / name, time - 1h);
  boxes_.Answers.push_back(QMessageBox::Yes);
  form.ResetIndexItemClick();
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  const int64_t atReset = FramesOf(a);
  ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= atReset + 2; }));
  form.LiveItemClick(form.LiveItem);
  ASSERT_FALSE(form.tbLive->isChecked());
  Pump(30ms);

  const int64_t since = FramesOf(a) - atReset;
  EXPECT_EQ(a->AutoIndex, since + 1);
  const auto frames = SavedFrames(shots, "v");
  ASSERT_TRUE(frames.count(since));
  int64_t latest = -1;
  for (const auto& [number, frame] : frames) latest = std::max(latest, frame);
  for (int64_t n = 1; n <= since; ++n) EXPECT_EQ(frames.at(n), latest - since + n) << n << ": not a frame after the answer";
}

TEST_F(MainWindow, ClosedChildFramesAreDroppedAndItsSettingsKept) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  TFormChild* b = form.Children().at(1);
  b->AutoIndex = 41;
  form.ChildActivated(b);
  form.LiveItemClick(form.LiveItem);
  ASSERT_TRUE(PumpUntil([&] { return FramesOf(b) >= 2; }));

  QPointer<QMdiSubWindow> sub = qobject_cast<QMdiSubWindow*>(b->parentWidget());
  ASSERT_TRUE(sub);
  sub->close();
  ASSERT_TRUE(PumpUntil([&] { return sub.isNull(); })) << "the closed window is deleted";
  EXPECT_EQ(form.Children().size(), 1u);
  EXPECT_EQ(form.FindChild(0, kChC1), nullptr);
  // A late frame for the closed channel finds no window.
  form.kelMultiCamImageReady(0, 99, TFormMain::ChildContext(0, kChC1));
  form.kelMultiCam->SetBoardIndex(0);
  form.kelMultiCam->SetChannelIndex(kChC1);
  EXPECT_EQ(form.kelMultiCam->GetChannelHandle(), 0u) << "closing the window closed its channel";
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.ReadString(Key(0, kChC1), "AutoIndex", ""), "41");
}

// The window closed with its close box was the active one; the one activated in its place goes live and snaps.
TEST_F(MainWindow, LiveAndSnapActOnTheWindowLeftAfterAnotherCloses) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  TFormChild* a = form.Children().at(0);
  QPointer<QMdiSubWindow> subB = qobject_cast<QMdiSubWindow*>(form.Children().at(1)->parentWidget());
  form.MdiArea->setActiveSubWindow(subB);
  Pump(30ms);
  subB->close();
  ASSERT_TRUE(PumpUntil([&] { return subB.isNull(); }));
  Pump(30ms);
  ASSERT_EQ(form.ActiveChild, a);

  const int64_t before = FramesOf(a);
  form.tbLive->click();
  EXPECT_TRUE(PumpUntil([&] { return FramesOf(a) >= before + 3; }, 3s)) << "Live";
  form.tbLive->click();
  Pump(50ms);
  const int64_t stopped = FramesOf(a);
  form.tbSnap->click();
  EXPECT_TRUE(PumpUntil([&] { return FramesOf(a) > stopped; }, 3s)) << "Snap";
}

TEST_F(MainWindow, BayerIsChosenPerChild) {
  TFormMain& form = StartOnGamma({kMono, kBayer});
  TFormChild* mono = form.Children().at(0);
  TFormChild* colour = form.Children().at(1);

  form.ChildActivated(colour);
  EXPECT_TRUE(form.tbBayer->isEnabled());
  form.GreenBlueBayerItem->trigger();
  EXPECT_EQ(colour->GetBayerMode(), 2);
  EXPECT_TRUE(form.GreenBlueBayerItem->isChecked());
  SnapOn(colour);
  ASSERT_EQ(colour->MultiImageCtrl()->CurrentImage(), colour->BayerImage());
  EXPECT_EQ(colour->BayerImage()->BitCount(), 24);
  EXPECT_EQ(colour->BayerImage()->Width(), 64);

  form.ChildActivated(mono);
  EXPECT_FALSE(form.tbBayer->isEnabled());
  form.FormActivate();  // hands the window's mode to the active child: not to a grey camera's
  EXPECT_EQ(mono->GetBayerMode(), 0);
  SnapOn(mono);
  EXPECT_EQ(mono->MultiImageCtrl()->CurrentImage()->BitCount(), 8);
  EXPECT_EQ(colour->GetBayerMode(), 2) << "the other child keeps its own mode";

  form.ChildActivated(colour);
  EXPECT_EQ(form.BayerMode, 2);
  form.NoneBayerItem->trigger();
  EXPECT_EQ(colour->GetBayerMode(), 0);
  SnapOn(colour);
  EXPECT_EQ(colour->MultiImageCtrl()->CurrentImage()->BitCount(), 8) << "the next frame shows the surface";
}

TEST_F(MainWindow, SettingsRoundTrip) {
  UseBoards({kExpert});
  StoreChannel(0, kChM, kM, kBayer);
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(Key(0, kChM), false));
    reg.WriteBool("", "AutoSave", true);
    reg.WriteInteger("", "AutoIndex", 500);
    reg.WriteString("", "AutoPath", dir_.path().string());
    reg.WriteString("", "AutoPrefix", "Shot");
    reg.WriteInteger("", "BayerMode", 3);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), true));
    reg.WriteInteger("window", "left", 30);
    reg.WriteInteger("window", "top", 40);
    reg.WriteInteger("window", "width", 900);
    reg.WriteInteger("window", "height", 700);
  }
  {
    TFormMain& form = Start();
    TFormChild* child = form.Children().at(0);
    EXPECT_TRUE(child->AutoSave);
    EXPECT_EQ(child->AutoIndex, 500);
    EXPECT_EQ(child->AutoPath, dir_.folder());
    EXPECT_EQ(child->AutoPrefix, "Shot");
    EXPECT_EQ(child->GetBayerMode(), 3);
    EXPECT_EQ(form.size(), QSize(900, 700));
    child->AutoIndex = 612;
    child->AutoSave = false;
    child->SetBayerMode(1);
    form.ExitItemClick();
    form_.reset();
  }
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(Key(0, kChM), false));
  EXPECT_EQ(reg.ReadString("", "AutoSave", ""), "0");
  EXPECT_EQ(reg.ReadString("", "AutoIndex", ""), "612");
  EXPECT_EQ(reg.ReadString("", "BayerMode", ""), "1");
  EXPECT_EQ(reg.ReadString("", "AutoPrefix", ""), "Shot");
  EXPECT_EQ(reg.ReadString("", "ConfigPath", ""), kBayer) << "the driver's settings were saved too";
  ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), false));
  EXPECT_EQ(reg.ReadInteger("window", "width", 0), 900);
  // Without a display nobody saw where the window was: the position the user left stays for the next run.
  EXPECT_EQ(reg.ReadInteger("window", "left", 0), 30);
  EXPECT_EQ(reg.ReadInteger("window", "top", 0), 40);
}

// A second Lumora on the same store turns auto save on for a channel this one also shows and moves its
// numbering: this one, closing later without having changed either, leaves them as the other stored them.
TEST_F(MainWindow, ClosingKeepsWhatAnotherProcessStoredMeanwhile) {
  UseBoards({kExpert});
  StoreChannel(0, kChM, kM, kMono);
  TFormMain& form = Start();
  ASSERT_EQ(form.Children().size(), 1u);
  WriteChannelValues(0, kChM, {{"AutoSave", "1"}, {"AutoIndex", "77"}});
  form.ExitItemClick();
  form_.reset();
  EXPECT_EQ(ChannelValue(0, kChM, "AutoSave"), "1");
  EXPECT_EQ(ChannelValue(0, kChM, "AutoIndex"), "77");
}

TEST_F(MainWindow, FileCommandsNeedAnActiveChild) {
  UseBoards({kOther});
  TFormMain& form = Start();
  ASSERT_EQ(form.ActiveChild, nullptr);
  form.SaveItemClick();
  form.PrintItemClick();
  form.PrintPreviewItemClick();
  form.AutosaveItemClick();
  EXPECT_TRUE(dialogs_.Executed.empty());
  EXPECT_TRUE(dialogs_.Missing.empty());
  EXPECT_EQ(form.CurrentImage(), nullptr);
  emit form.FileMenu->aboutToShow();
  for (QAction* a : {form.SaveItem, form.PrintItem, form.PrintPreviewItem}) EXPECT_FALSE(a->isEnabled());
  for (QToolButton* b : {form.tbSave, form.tbPrint, form.tbPrintPreview}) EXPECT_FALSE(b->isEnabled());
}

// Every command with a menu item and a tool button has one state for both, whatever happened before.
TEST_F(MainWindow, EachCommandsItemAndButtonAgree) {
  UseBoards({kGamma});
  StoreChannel(0, kChC0, kC0, kMono);
  StoreChannel(0, kChC1, kC1, "TOOBIG.cam");  // a window whose channel did not open: no image
  TFormMain& form = Start();
  ASSERT_EQ(form.Children().size(), 2u);
  TFormChild* sound = form.FindChild(0, kChC0);
  TFormChild* failed = form.FindChild(0, kChC1);
  ASSERT_TRUE(sound && failed);
  boxes_.Shown.clear();
  struct TState {
    bool File;     // Save, Print, Print preview
    bool Channel;  // Live, Snap, All Live
    bool Marked;   // Enable All, the auto-save button
  };
  const auto state = [&]() {
    const std::pair<QAction*, QToolButton*> file[] = {
        {form.SaveItem, form.tbSave}, {form.PrintItem, form.tbPrint}, {form.PrintPreviewItem, form.tbPrintPreview}};
    const std::pair<QAction*, QToolButton*> channel[] = {
        {form.LiveItem, form.tbLive}, {form.SnapItem, form.tbSnap}, {form.CameraItem, form.tbLiveAll}};
    for (const auto& pairs : {std::span(file), std::span(channel)})
      for (const auto& [item, button] : pairs) {
        EXPECT_EQ(item->isEnabled(), pairs[0].first->isEnabled()) << item->text().toStdString();
        EXPECT_EQ(button->isEnabled(), item->isEnabled()) << button->objectName().toStdString();
      }
    EXPECT_EQ(form.tbAutoSave->isChecked(), form.EnableAllItem->isChecked());
    return TState{form.SaveItem->isEnabled(), form.LiveItem->isEnabled(), form.EnableAllItem->isChecked()};
  };
  const auto expect = [&](TState wanted, const char* why) {
    const TState now = state();
    EXPECT_EQ(now.File, wanted.File) << why;
    EXPECT_EQ(now.Channel, wanted.Channel) << why;
    EXPECT_EQ(now.Marked, wanted.Marked) << why;
  };

  form.ChildActivated(sound);
  expect({true, true, false}, "a child with its picture");
  form.EnableAllItem->trigger();
  expect({true, true, true}, "Enable All");
  form.tbAutoSave->click();
  expect({true, true, false}, "the auto-save button");
  form.ChildActivated(failed);
  emit form.FileMenu->aboutToShow();
  expect({false, true, false}, "a child without a picture: nothing to save or print");
  sound->AutoSave = true;
  emit form.pmAutoSave->aboutToShow();
  expect({false, true, true}, "a child that saves");
  form.ChildActivated(sound);
  for (TFormChild* child : form.Children()) qobject_cast<QMdiSubWindow*>(child->parentWidget())->close();
  ASSERT_TRUE(PumpUntil([&] { return form.Children().empty(); }));
  expect({false, false, false}, "every child closed, before any menu opens");
  emit form.FileMenu->aboutToShow();
  expect({false, false, false}, "every child closed, the File menu open");
}

// A channel that will not go live stops All Live where it is: the failure is told, and the commands show what runs
// (the channels started before it) instead of an All Live that is on with its button off.
TEST_F(MainWindow, AllLiveThatAChannelRefusesShowsWhatRuns) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  form.ChildActivated(form.Children().at(0));
  simctl::Driver driver;
  ASSERT_TRUE(driver.Ready());
  boxes_.Shown.clear();
  driver.failNext("McSetParamInt", 0x5C000, -11);  // the frame count of the first channel's acquisition
  form.tbLiveAll->click();
  EXPECT_EQ(boxes_.Shown.size(), 1u) << "the failure is told";
  EXPECT_FALSE(form.LiveAllItem->isChecked());
  EXPECT_EQ(form.LiveItem->isChecked(), form.kelMultiCam->IsLive()) << "Live says what the current channel does";
  ExpectButtonsShowTheirCommands(form, "All Live refused");
  form.tbLiveAll->click();
  EXPECT_TRUE(form.LiveAllItem->isChecked()) << "All Live can be tried again";
  form.tbLiveAll->click();
}

// Lumora's roads to its commands' state (a child activated, All Live, the windows closed) leave each tool button
// what its menu item is.
TEST_F(MainWindow, ToolButtonsAreTheirCommandsAfterEveryRoad) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  TFormChild* a = form.Children().at(0);
  TFormChild* b = form.Children().at(1);
  ExpectButtonsShowTheirCommands(form, "detected");
  form.ChildActivated(a);
  form.tbLiveAll->click();
  EXPECT_TRUE(form.LiveAllItem->isChecked() && form.LiveItem->isChecked());
  ExpectButtonsShowTheirCommands(form, "All Live");
  form.ChildActivated(b);
  ExpectButtonsShowTheirCommands(form, "another child");
  form.LiveItem->trigger();
  EXPECT_FALSE(form.tbLive->isChecked()) << "the menu stopped the active channel";
  ExpectButtonsShowTheirCommands(form, "Live from the menu");
  form.tbLiveAll->click();
  EXPECT_FALSE(form.LiveAllItem->isChecked());
  ExpectButtonsShowTheirCommands(form, "All Live off");
  form.EnableAllItem->trigger();
  EXPECT_TRUE(form.tbAutoSave->isChecked());
  ExpectButtonsShowTheirCommands(form, "Enable All");
  for (TFormChild* child : form.Children()) qobject_cast<QMdiSubWindow*>(child->parentWidget())->close();
  ASSERT_TRUE(PumpUntil([&] { return form.Children().empty(); }));
  ExpectButtonsShowTheirCommands(form, "every child closed");
  EXPECT_FALSE(form.tbLive->isEnabled());
}

TEST_F(MainWindow, AutoSaveMenuAndDialog) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  TFormChild* a = form.Children().at(0);
  TFormChild* b = form.Children().at(1);
  // Two channels may carry the same caption: each item still belongs to its own child.
  b->setWindowTitle(a->windowTitle());

  emit form.pmAutoSave->aboutToShow();
  auto items = form.AutoSaveChildItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->text(), a->windowTitle());
  EXPECT_FALSE(items[0]->isChecked());
  EXPECT_FALSE(form.EnableAllItem->isChecked()) << "no child saves";
  EXPECT_FALSE(form.AutoSaveMarked());

  form.EnableAllItem->trigger();
  EXPECT_TRUE(a->AutoSave && b->AutoSave);
  EXPECT_TRUE(form.AutoSaveMarked());
  form.EnableAllItem->trigger();
  EXPECT_FALSE(a->AutoSave || b->AutoSave);

  // The second item opens the dialog for the second child; its channel key does not exist yet, so
  // the values reach the child only.
  const std::string folder = (dir_.path() / "typed").string();
  TFormChild* activeInDialog = nullptr;
  dialogs_.Answers["TFormAutoSave"] = [&](QDialog& d) {
    auto& dialog = static_cast<TFormAutoSave&>(d);
    activeInDialog = form.ActiveChild;
    dialog.SetAutoSaveEnabled(true);
    dialog.SetPrefix("Second");
    dialog.SetStartIndex(70);
    dialog.SetDirectory(folder);
    return QDialog::Accepted;
  };
  std::filesystem::create_directories(folder);
  TRegIniFile(HKEY_LOCAL_MACHINE).EraseSection(Key(0, kChC1));
  emit form.pmAutoSave->aboutToShow();
  form.AutoSaveChildItems()[1]->trigger();
  EXPECT_EQ(activeInDialog, b);
  EXPECT_TRUE(b->AutoSave);
  EXPECT_FALSE(a->AutoSave);
  EXPECT_EQ(b->AutoPrefix, "Second");
  EXPECT_EQ(b->AutoIndex, 70);
  EXPECT_EQ(b->AutoPath, folder + "/");
  EXPECT_FALSE(TRegIniFile(HKEY_LOCAL_MACHINE).KeyExists(Key(0, kChC1))) << "no key: nothing written or created";
  EXPECT_TRUE(form.AutoSaveMarked()) << "the menu was rebuilt after the dialog";
  EXPECT_TRUE(form.AutoSaveChildItems()[1]->isChecked());

  // With the channel key present, the four values are stored, the folder as typed.
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(Key(0, kChC0), true));
  }
  form.ChildActivated(a);
  form.AutosaveItemClick();
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(Key(0, kChC0), false));
  EXPECT_EQ(reg.ReadString("", "AutoSave", ""), "1");
  EXPECT_EQ(reg.ReadString("", "AutoIndex", ""), "70");
  EXPECT_EQ(reg.ReadString("", "AutoPath", ""), folder);
  EXPECT_EQ(reg.ReadString("", "AutoPrefix", ""), "Second");

  // Reset Index: the next auto-saved frame of a snap gets 1 plus its count.
  a->SetAutoPath(dir_.path().string());
  a->AutoPrefix = "r";
  a->LastIndex = 55;
  form.ResetIndexItemClick();
  EXPECT_EQ(a->AutoIndex, 1);
  EXPECT_EQ(b->LastIndex, 0);
  SnapOn(a);
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "r0000001.bmp"));
}

TEST(WindowRules, CascadeAndTileRects) {
  using lumora::CascadeRects;
  using lumora::TileVerticalRects;
  const struct {
    QSize area;
    std::vector<QSize> wanted;
    int step;
    std::vector<QRect> rects;
    const char* why;
  } cascades[] = {
      {{800, 600}, {{660, 520}, {660, 520}, {200, 100}}, 25,
       {{0, 0, 660, 520}, {25, 25, 660, 520}, {50, 50, 200, 100}}, "wanted sizes, one step apart"},
      {{800, 600}, {{900, 700}, {900, 700}}, 30, {{0, 0, 800, 600}, {30, 30, 770, 570}}, "bounded by the area"},
      {{200, 160}, {{100, 80}, {100, 80}, {100, 80}, {100, 80}}, 40,
       {{0, 0, 100, 80}, {40, 40, 100, 80}, {80, 80, 100, 80}, {0, 0, 100, 80}},
       "back to the top left before less than half the area is left"},
      {{800, 600}, {}, 25, {}, "no window"},
  };
  for (const auto& c : cascades) EXPECT_EQ(CascadeRects(c.area, c.wanted, c.step), c.rects) << c.why;
  const struct {
    QSize area;
    int count;
    std::vector<QRect> rects;
  } tiles[] = {
      {{900, 600}, 3, {{0, 0, 300, 600}, {300, 0, 300, 600}, {600, 0, 300, 600}}},
      {{1000, 500}, 3, {{0, 0, 334, 500}, {334, 0, 333, 500}, {667, 0, 333, 500}}},
      {{640, 480}, 1, {{0, 0, 640, 480}}},
      {{640, 480}, 0, {}},
  };
  for (const auto& t : tiles) EXPECT_EQ(TileVerticalRects(t.area, t.count), t.rects) << t.count;
}

TEST_F(MainWindow, TheAutoSaveDialogDoesItsWorkWhenTheSettingsCannotBeStored) {
  TFormMain& form = StartOnGamma({kMono});
  TFormChild* a = form.Children().at(0);
  form.ChildActivated(a);
  TReadOnlyFolder store(dir_.path() / "reg");
  if (!store.Usable()) GTEST_SKIP() << "no read-only settings folder can be made here: " << store.Why();
  dialogs_.Answers["TFormAutoSave"] = [&](QDialog& d) {
    auto& dialog = static_cast<TFormAutoSave&>(d);
    dialog.SetAutoSaveEnabled(true);
    dialog.SetPrefix("Part");
    dialog.SetStartIndex(5);
    dialog.SetDirectory(dir_.path().string());
    return QDialog::Accepted;
  };
  form.AutosaveItem->trigger();
  EXPECT_TRUE(a->AutoSave);
  EXPECT_EQ(a->AutoPrefix, "Part");
  EXPECT_EQ(a->AutoIndex, 5);
  EXPECT_TRUE(form.AutoSaveMarked()) << "the menu was rebuilt";
  EXPECT_TRUE(boxes_.Shown.empty()) << "nothing is reported before the command has done its work";
  Pump(50ms);
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains("Cannot write the registry store")) << boxes_.Shown[0].Text.toStdString();
}

TEST_F(MainWindow, WindowCommandsAndViewActOnTheChildren) {
  UseBoards({kGamma});
  StoreChannel(0, kChC0, kC0, kMono);
  StoreChannel(0, kChC1, kC1, kMono);
  StoreChannel(0, 0x0F, 0x800FFFFF, kMono);
  TFormMain& form = Start();
  form.resize(1000, 760);
  ASSERT_EQ(form.Children().size(), 3u);
  form.MinimiseAllItemClick();
  for (TFormChild* child : form.Children()) EXPECT_TRUE(child->Frame()->isMinimized());
  form.RestoreAllItemClick();
  for (TFormChild* child : form.Children()) EXPECT_FALSE(child->Frame()->isMinimized());

  // Tile: side by side, each the area's full height.
  const QSize area = form.MdiArea->viewport()->size();
  form.TileItemClick();
  std::vector<QRect> frames;
  for (TFormChild* child : form.Children()) frames.push_back(child->Frame()->geometry());
  std::sort(frames.begin(), frames.end(), [](const QRect& a, const QRect& b) { return a.left() < b.left(); });
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].left(), 0);
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].top(), 0);
    EXPECT_EQ(frames[i].height(), area.height());
    EXPECT_NEAR(frames[i].width(), area.width() / 3, 1);
    if (i > 0) {
      EXPECT_EQ(frames[i].left(), frames[i - 1].right() + 1) << "no gap, no overlap";
    }
  }
  EXPECT_EQ(frames.back().right(), area.width() - 1);

  // Cascade: each window shows its whole picture, one title bar further down and right than the one
  // before; the active one in front.
  TFormChild* active = form.Children().at(1);
  form.ChildActivated(active);
  form.MdiArea->setActiveSubWindow(qobject_cast<QMdiSubWindow*>(active->Frame()));
  form.CascadeItemClick();
  std::vector<TFormChild*> order;
  for (TFormChild* child : form.Children())
    if (child != active) order.push_back(child);
  order.push_back(active);
  const int step = order[1]->Frame()->y() - order[0]->Frame()->y();
  EXPECT_GT(step, 10) << "a title bar";
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i]->Frame()->pos(), QPoint(static_cast<int>(i) * step, static_cast<int>(i) * step));
    EXPECT_EQ(order[i]->ClientSize(), QSize(64, 48)) << "the picture's size, not a shrunken window";
  }
  EXPECT_EQ(form.MdiArea->subWindowList(QMdiArea::StackingOrder).back(), active->Frame());

  // Large pictures are bounded by the area.
  for (TFormChild* child : form.Children()) child->SetScale(20.0);
  form.CascadeItemClick();
  for (TFormChild* child : form.Children()) {
    const QRect frame = child->Frame()->geometry();
    EXPECT_LE(frame.right(), area.width() - 1);
    EXPECT_LE(frame.bottom(), area.height() - 1);
    EXPECT_GE(frame.width(), area.width() / 2) << "still a useful size";
  }
  // A window past the area's edges, the area scrolled to it: the cascade starts at the area's corner again,
  // with nothing left to scroll to.
  QWidget* big = form.Children().at(0)->Frame();
  big->setGeometry(0, 0, area.width() * 2, area.height() * 2);
  QApplication::processEvents();
  form.MdiArea->horizontalScrollBar()->setValue(form.MdiArea->horizontalScrollBar()->maximum());
  form.MdiArea->verticalScrollBar()->setValue(form.MdiArea->verticalScrollBar()->maximum());
  ASSERT_GT(form.MdiArea->horizontalScrollBar()->value(), 0);
  form.CascadeItemClick();
  QApplication::processEvents();
  const QSize shown = form.MdiArea->viewport()->size();
  for (TFormChild* child : form.Children()) {
    const QRect frame = child->Frame()->geometry();
    EXPECT_GE(frame.left(), 0);
    EXPECT_GE(frame.top(), 0);
    EXPECT_LE(frame.right(), shown.width() - 1);
    EXPECT_LE(frame.bottom(), shown.height() - 1);
  }
  EXPECT_EQ(form.Children().at(0)->Frame()->pos(), QPoint(0, 0));
  for (QScrollBar* bar : {form.MdiArea->horizontalScrollBar(), form.MdiArea->verticalScrollBar()})
    EXPECT_EQ(bar->maximum(), 0) << "nothing to scroll to";

  TFormChild* a = form.Children().at(0);
  form.ChildActivated(a);
  a->SetScale(0.5);
  emit form.ViewMenu->aboutToShow();
  EXPECT_FALSE(form.ActualSizeItem->isChecked());
  form.ActualSizeItemClick();
  EXPECT_EQ(a->GetScale(), 1.0);
  emit form.ViewMenu->aboutToShow();
  EXPECT_TRUE(form.ActualSizeItem->isChecked());
  form.FitToWindowItemClick();
  EXPECT_TRUE(a->MultiImageCtrl()->ScaleToFit());

  std::vector<std::string> markers;
  auto previous = SetDebugMarkerRecorder([&](std::string_view line) { markers.emplace_back(line); });
  form.ExitItemClick();
  form_.reset();
  SetDebugMarkerRecorder(previous);
  EXPECT_EQ(markers, (std::vector<std::string>{"ExitItemClick - Begin", "FormClose - Begin", "CloseBoard - Begin",
                                                "CloseBoard - End", "FormClose - End", "ExitItemClick - End",
                                                "FormDestroy - Begin", "FormDestroy - End"}));
}

TEST_F(MainWindow, MenuKeysDoWhatTheMenuShowsAndChildrenStillClose) {
  TFormMain& form = StartOnGamma({kMono, kMono});
  TFormChild* a = form.Children().at(0);
  SnapOn(a);
  form.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&form));
  a->setFocus();
  dialogs_.Answers["TFormPrintPreview"] = [](QDialog&) { return QDialog::Rejected; };
  QTest::keyClick(a, Qt::Key_W, Qt::ControlModifier);
  EXPECT_EQ(dialogs_.Executed, std::vector<QString>{"TFormPrintPreview"}) << "Ctrl+W, as the File menu shows it";

  // No child's own item holds a key of the menus; closing stays on the system menu.
  const QList<QKeySequence> menuKeys = {form.SaveItem->shortcut(), form.PrintItem->shortcut(),
                                        form.PrintPreviewItem->shortcut(), form.ExitItem->shortcut()};
  for (QMdiSubWindow* sub : form.MdiArea->subWindowList()) {
    ASSERT_NE(sub->systemMenu(), nullptr);
    for (QAction* item : sub->systemMenu()->actions())
      for (const QKeySequence& key : item->shortcuts())
        EXPECT_FALSE(menuKeys.contains(key)) << item->text().toStdString() << " " << key.toString().toStdString();
  }
  QPointer<QMdiSubWindow> sub = qobject_cast<QMdiSubWindow*>(a->parentWidget());
  QAction* close = nullptr;
  for (QAction* item : sub->systemMenu()->actions())
    if (item->text().contains("Close")) close = item;
  ASSERT_NE(close, nullptr);
  close->trigger();
  EXPECT_TRUE(PumpUntil([&] { return sub.isNull(); })) << "the system menu still closes the child";
  EXPECT_EQ(form.Children().size(), 1u);
}

TEST_F(MainWindow, PrintAndPreviewTakeTheActiveChildsImageOnce) {
  TFormMain& form = StartOnGamma({kMono, kBayer});
  TFormChild* mono = form.Children().at(0);
  TFormChild* colour = form.Children().at(1);
  SnapOn(colour);
  SnapOn(mono);
  EXPECT_EQ(form.CurrentImage(), mono->GetFrameImage(-1));

  TRecordingPrinter device;
  TkelPrinterDevice* previous = SetPlatformPrinter(&device);
  form.PrintItemClick();
  SetPlatformPrinter(previous);
  EXPECT_EQ(device.Sheets.size(), 1u) << "one page, whatever the number of windows";

  int pages = -1;
  dialogs_.Answers["TFormPrintPreview"] = [&](QDialog& d) {
    auto& preview = static_cast<TFormPrintPreview&>(d);
    pages = preview.kelPrinter->PageCount();
    TkelImage* page = preview.kelPrinter->GetPage(0);
    EXPECT_NE(page, mono->GetFrameImage(-1)) << "a copy: the window's image goes on changing";
    EXPECT_EQ(PixelsTopDown(*page), PixelsTopDown(*mono->GetFrameImage(-1)));
    return QDialog::Accepted;
  };
  form.PrintPreviewItemClick();
  EXPECT_EQ(pages, 1);
}

TEST_F(MainWindow, CameraChangeReopensTheChannelInItsWindowWithTheCamerasBayerMode) {
  TFormMain& form = StartOnGamma({kMono});
  TFormChild* child = form.Children().at(0);
  form.ChildActivated(child);
  std::string camera = kBayer;
  dialogs_.Answers["TFormCamera"] = [&](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile(camera);
    return QDialog::Accepted;
  };

  ASSERT_EQ(child->windowTitle(), "TMONO (C0)");
  form.CameraItemClick();
  ASSERT_EQ(form.Children().size(), 1u) << "the reopened channel finds its window";
  EXPECT_EQ(form.Children()[0], child);
  // The new camera's name at once: caption, title bar, Window menu, auto-save menu.
  const QString caption = QString::fromStdString(kCameras + "/kb.v2/TBAYER (C0)");
  EXPECT_EQ(child->windowTitle(), caption);
  EXPECT_EQ(child->Frame()->windowTitle(), caption);
  ASSERT_EQ(form.AutoSaveChildItems().size(), 1u);
  EXPECT_EQ(form.AutoSaveChildItems()[0]->text(), caption) << "without opening the menu";
  emit form.WindowMenu->aboutToShow();
  ASSERT_EQ(form.WindowListItems().size(), 1u);
  EXPECT_EQ(form.WindowListItems()[0]->text(), "&1 " + caption);
  EXPECT_TRUE(form.tbBayer->isEnabled());
  EXPECT_EQ(child->GetBayerMode(), 2) << "pattern code 1 is the kernel's pattern 2";
  EXPECT_TRUE(form.GreenBlueBayerItem->isChecked());
  SnapOn(child);
  EXPECT_EQ(child->MultiImageCtrl()->CurrentImage(), child->BayerImage());

  camera = kMono;
  form.CameraItemClick();
  EXPECT_EQ(child->windowTitle(), "TMONO (C0)");
  EXPECT_EQ(form.AutoSaveChildItems().at(0)->text(), "TMONO (C0)");
  EXPECT_FALSE(form.tbBayer->isEnabled());
  EXPECT_EQ(child->GetBayerMode(), 0) << "a grey camera is not converted";
  EXPECT_TRUE(form.NoneBayerItem->isChecked()) << "the menu says what the window does";
  SnapOn(child);
  EXPECT_EQ(child->MultiImageCtrl()->CurrentImage()->BitCount(), 8);
}

// Between a colour camera and a grey one of another size the window fits what it shows now, as it fits any
// picture of a reopened channel, instead of keeping the size of what it showed before.
TEST_F(MainWindow, CameraChangeBetweenColourAndGreyFitsTheWindowToTheNewPicture) {
  TFormMain& form = StartOnGamma({kMono});
  TFormChild* child = form.Children().at(0);
  std::string camera = kBayer;
  dialogs_.Answers["TFormCamera"] = [&](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile(camera);
    return QDialog::Accepted;
  };
  form.CameraItemClick();
  SnapOn(child);
  ASSERT_EQ(child->MultiImageCtrl()->CurrentImage(), child->BayerImage());
  ASSERT_EQ(child->ClientSize(), QSize(64, 48));

  camera = "E2EMONO.cam";
  form.CameraItemClick();
  SnapOn(child);
  ASSERT_EQ(child->MultiImageCtrl()->CurrentImage()->Width(), 320);
  EXPECT_DOUBLE_EQ(child->GetScale(), 1.0);
  EXPECT_EQ(child->ClientSize(), QSize(320, 240)) << "as a window opened on the grey camera";

  camera = kBayer;
  form.CameraItemClick();
  SnapOn(child);
  EXPECT_EQ(child->MultiImageCtrl()->CurrentImage(), child->BayerImage());
  EXPECT_EQ(child->ClientSize(), QSize(64, 48)) << "and back to the colour picture";
}

// A colour camera chosen for a new channel through Select Board is converted with its own pattern, as Camera does;
// the channel, its camera and its colour mode are stored when chosen, before anything closes.
TEST_F(MainWindow, SelectBoardGivesANewColourChannelItsCamerasPatternAndStoresIt) {
  UseBoards({kExpert});
  TFormMain& form = Start();
  ASSERT_TRUE(form.Children().empty());
  dialogs_.Answers["TFormOpenBoard"] = [](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(0);
    board.cbChannel->setCurrentIndex(0);  // M
    board.cbAutoCreate->setChecked(true);
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile(kBayer);
    return QDialog::Accepted;
  };
  form.SelectBoardItemClick();
  TFormChild* child = form.FindChild(0, kChM);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(form.ActiveChild, child);
  EXPECT_EQ(child->GetBayerMode(), 2) << "pattern code 1 is the kernel's pattern 2";
  EXPECT_TRUE(form.GreenBlueBayerItem->isChecked());
  EXPECT_TRUE(form.tbBayer->isEnabled());
  SnapOn(child);
  ASSERT_EQ(child->MultiImageCtrl()->CurrentImage(), child->BayerImage());
  EXPECT_EQ(child->BayerImage()->BitCount(), 24);

  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  EXPECT_EQ(reg.ReadString(Key(0, kChM), "ConfigPath", ""), kBayer);
  EXPECT_EQ(reg.ReadString(Key(0, kChM), "Channel", ""), std::to_string(static_cast<int32_t>(kM)));
  EXPECT_EQ(reg.ReadString(Key(0, kChM), "AutoCreate", ""), "1");
  EXPECT_EQ(reg.ReadString(Key(0, kChM), "BayerMode", ""), "2");
  EXPECT_TRUE(boxes_.Shown.empty());
}

// A window that reaches past the document area's edge can be scrolled into view.
TEST_F(MainWindow, TheWorkspaceScrollsToAWindowPastItsEdge) {
  TFormMain& form = StartOnGamma({kMono});
  QMdiSubWindow* sub = qobject_cast<QMdiSubWindow*>(form.Children().at(0)->parentWidget());
  ASSERT_NE(sub, nullptr);
  const QSize area = form.MdiArea->viewport()->size();
  sub->move(area.width() - 30, area.height() - 30);
  Pump(50ms);
  QScrollBar* horz = form.MdiArea->horizontalScrollBar();
  QScrollBar* vert = form.MdiArea->verticalScrollBar();
  ASSERT_TRUE(horz->isVisible());
  ASSERT_TRUE(vert->isVisible());
  horz->setValue(horz->maximum());
  vert->setValue(vert->maximum());
  Pump(50ms);
  EXPECT_TRUE(form.MdiArea->viewport()->rect().contains(sub->geometry())) << "the whole window in view";
}

// A window the user closes while its channel is live, after it auto saved, leaves the next number past its last
// file: the next run continues after it.
TEST_F(MainWindow, AWindowClosedAfterAutoSavingLeavesItsNextNumberPastItsLastFile) {
  StoreSavingChannel(true, "c");
  const fs::path shots = Shots();
  {
    TFormMain& form = Start();
    TFormChild* a = form.Children().at(0);
    ASSERT_NO_FATAL_FAILURE(GoLive(a, 3));
    QPointer<QMdiSubWindow> sub = qobject_cast<QMdiSubWindow*>(a->parentWidget());
    sub->close();
    ASSERT_TRUE(PumpUntil([&] { return sub.isNull(); }));
    form_.reset();
  }
  const auto frames = SavedFrames(shots, "c");
  ASSERT_GE(frames.size(), 3u);
  const int64_t last = frames.rbegin()->first;
  EXPECT_EQ(TRegIniFile(HKEY_LOCAL_MACHINE).ReadString(Key(0, kChC0), "AutoIndex", ""), std::to_string(last + 1));
  TFormMain& form = Start();
  EXPECT_EQ(form.Children().at(0)->AutoIndex, last + 1);
}

// The store holds what was stored, not auto save turned on from the tool bar nor the numbers saved since: a
// channel opening again in its window (Camera, while live) keeps the window's own auto save and numbering.
TEST_F(MainWindow, ACameraChangeKeepsTheWindowsAutoSaveAndNumbering) {
  StoreSavingChannel(false, "k");
  const fs::path shots = Shots();
  TFormMain& form = Start();
  TFormChild* a = form.Children().at(0);
  form.ChildActivated(a);
  form.EnableAllItem->trigger();
  ASSERT_TRUE(a->AutoSave);
  form.LiveItemClick(form.LiveItem);
  ASSERT_TRUE(PumpUntil([&] { return FramesOf(a) >= 3; }));
  dialogs_.Answers["TFormCamera"] = [](QDialog&) { return QDialog::Accepted; };  // the same camera
  form.CameraItemClick();
  ASSERT_EQ(form.Children().size(), 1u);
  EXPECT_TRUE(a->AutoSave) << "auto save turned off by the opening";
  const auto firstRun = SavedFrames(shots, "k");
  ASSERT_EQ(static_cast<int64_t>(firstRun.size()), FramesOf(a));
  LiveRunOn(a, 3);

  const auto frames = SavedFrames(shots, "k");
  EXPECT_EQ(static_cast<int64_t>(frames.size()), FramesOf(a)) << "one file per frame";
  std::set<int64_t> bases;
  for (const auto& [number, frame] : frames) bases.insert(number - frame);
  EXPECT_EQ(bases, (std::set<int64_t>{1, firstRun.rbegin()->first + 1})) << "the second run goes on after the first";
}

TEST_F(MainWindow, SelectBoardOpensANewWindowOrReopensItsOwn) {
  UseBoards({kExpert});
  TFormMain& form = Start();
  ASSERT_TRUE(form.Children().empty());
  int channelRow = 0;
  dialogs_.Answers["TFormOpenBoard"] = [&](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(0);
    board.cbChannel->setCurrentIndex(channelRow);
    board.btnOKClick();
    return QDialog::Accepted;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile("TMONO.cam");
    return QDialog::Accepted;
  };
  const struct {
    int row;
    std::vector<QString> captions;
  } steps[] = {
      {0, {"TMONO (M)"}},
      {1, {"TMONO (M)", "TMONO (A)"}},
      {0, {"TMONO (M)", "TMONO (A)"}},  // the same channel again: its own window
  };
  for (const auto& step : steps) {
    channelRow = step.row;
    form.SelectBoardItemClick();
    EXPECT_EQ(Captions(), step.captions);
    ASSERT_NE(form.ActiveChild, nullptr);
    EXPECT_EQ(form.ActiveChild->windowTitle(), step.captions[step.row]);
    EXPECT_EQ(form.MdiArea->activeSubWindow(), form.ActiveChild->Frame()) << "the window the commands act on is the one shown active";
  }
  SnapOn(form.Children()[0]);
  SnapOn(form.Children()[1]);
}

// A channel or camera the driver refuses leaves the stored set-up as it was, also after Lumora closes, so that the
// next start opens the working channel's window again: Select Board on a connector the board lacks with Auto create
// ticked, and Camera with a file the driver refuses (a valid header whose width is 0).
TEST_F(MainWindow, ARefusedChoiceLeavesTheStoredSetUpAsItWasAfterTheClose) {
  UseBoards({"type = 8\nname = Expert\nmodule = 8\nconnectors = 0x800AFFFF"});  // only M is fitted
  const std::string zero = (dir_.path() / "TZERO.cam").string();
  WriteZeroWidthCamera(zero);
  const auto stored = [] { return StoredChannelValues(SettingsRootKey() + "0\\", {kChM, kChM + 1}); };
  const struct {
    const char* command;
    std::function<void(TFormMain&)> choose;
  } refusals[] = {
      {"Select Board", [this](TFormMain& form) {
         AnswerSelectBoardOnTheSecondConnector(dialogs_, kMono);  // A
         form.SelectBoardItem->trigger();
       }},
      {"Camera", [this, zero](TFormMain& form) {
         AnswerCamera(dialogs_, zero);
         form.CameraItem->trigger();
       }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.command);
    fs::remove_all(dir_.path() / "reg");
    boxes_.Shown.clear();
    StoreChannel(0, kChM, kM, kMono);
    Start().ExitItemClick();  // the set-up as a clean session leaves it
    form_.reset();
    const std::vector<std::string> before = stored();

    TFormMain& form = Start();
    ASSERT_EQ(Captions(), std::vector<QString>{"TMONO (M)"});
    form.ChildActivated(form.Children().at(0));
    refusal.choose(form);
    ASSERT_EQ(boxes_.Shown.size(), 1u) << "the refusal is told";
    EXPECT_NE(boxes_.Shown[0].Text.indexOf(" did not open: MC_"), -1) << boxes_.Shown[0].Text.toStdString();
    EXPECT_EQ(stored(), before) << "at once";
    form.ExitItemClick();
    form_.reset();
    EXPECT_EQ(stored(), before) << "after the close";

    // The next start opens the working channel's window again, and says nothing.
    Start();
    EXPECT_EQ(Captions(), std::vector<QString>{"TMONO (M)"});
    EXPECT_EQ(boxes_.Shown.size(), 1u) << (boxes_.Shown.size() > 1 ? boxes_.Shown[1].Text.toStdString() : "");
    form_.reset();
  }
}

// A pattern chosen while a colour window stands still changes its picture at once, and what File › Save and Print
// take with it: None shows the frame as it came, a pattern its conversion, without waiting for the next frame.
TEST_F(MainWindow, ABayerPatternChosenOnAStillPictureChangesItAtOnce) {
  TFormMain& form = StartOnGamma({kBayer});
  TFormChild* colour = form.Children().at(0);
  form.ChildActivated(colour);
  form.GreenBlueBayerItem->trigger();
  SnapOn(colour);
  ASSERT_EQ(form.CurrentImage(), colour->BayerImage());

  form.NoneBayerItem->trigger();
  TkelImage* frame = form.CurrentImage();
  ASSERT_NE(frame, nullptr);
  EXPECT_NE(frame, colour->BayerImage()) << "None shows the frame itself";
  EXPECT_EQ(frame->BitCount(), 8);
  const std::vector<uint8_t> mosaic = PixelsTopDown(*frame);

  const struct {
    QAction* item;
    int mode;
  } patterns[] = {{form.RedGreenBayerItem, 4}, {form.BlueGreenBayerItem, 1}};
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.mode);
    p.item->trigger();
    TkelImage* shown = form.CurrentImage();
    ASSERT_EQ(shown, colour->BayerImage());
    ASSERT_EQ(shown->BitCount(), 24);
    // The frame converted on its own, by a converter of the test's.
    TkelImage expected;
    TkelImageColor convert;
    convert.SetSourceImage(0, frame);
    convert.SetResultImage(&expected);
    convert.BayerToRGB(p.mode);
    EXPECT_EQ(PixelsTopDown(*shown), PixelsTopDown(expected));
  }
  form.NoneBayerItem->trigger();
  EXPECT_EQ(form.CurrentImage(), frame);
  EXPECT_EQ(PixelsTopDown(*form.CurrentImage()), mosaic) << "the frame as it came, untouched by the conversions";
}

// Started on an empty store, the workspace says that no channel is open and how to open one, until a window is
// there; without a board it says that.
TEST_F(MainWindow, AnEmptyWorkspaceSaysHowToOpenAChannel) {
  UseBoards({kExpert});
  TFormMain& form = Start();
  ASSERT_TRUE(form.Children().empty());
  auto* notice = form.MdiArea->viewport()->findChild<QLabel*>("WorkspaceNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_TRUE(notice->text().contains(QString::fromUtf8("No camera channel is open")));
  EXPECT_TRUE(notice->text().contains(QString::fromUtf8("Config \u203A Select Board\u2026")));

  dialogs_.Answers["TFormOpenBoard"] = [](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(0);
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile(kMono);
    return QDialog::Accepted;
  };
  form.SelectBoardItemClick();
  ASSERT_EQ(form.Children().size(), 1u);
  EXPECT_FALSE(notice->isVisible());

  QPointer<QMdiSubWindow> sub = qobject_cast<QMdiSubWindow*>(form.Children().at(0)->parentWidget());
  sub->close();
  ASSERT_TRUE(PumpUntil([&] { return sub.isNull() && notice->isVisible(); }))
      << "the last window closed leaves the hint again";
  form_.reset();

  UseBoards({kOther});
  TFormMain& none = Start();
  notice = none.MdiArea->viewport()->findChild<QLabel*>("WorkspaceNotice");
  ASSERT_NE(notice, nullptr);
  EXPECT_TRUE(notice->isVisible());
  EXPECT_EQ(notice->text(), "Could not find any boards installed!");
}

// Whichever road opens a channel without stored auto-save values, its window's prefix is the stored default, so
// that its files are not named by their number alone.
TEST_F(MainWindow, EveryRoadGivesAWindowThePrefixImage) {
  UseBoards({kExpert});
  StoreChannel(0, kChM, kM, kMono);  // stored at start, without auto-save values
  TFormMain& form = Start();
  ASSERT_EQ(form.Children().size(), 1u);
  dialogs_.Answers["TFormOpenBoard"] = [](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(0);
    board.cbChannel->setCurrentIndex(1);  // A
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile(kMono);
    return QDialog::Accepted;
  };
  form.SelectBoardItemClick();
  ASSERT_EQ(form.Children().size(), 2u);
  for (TFormChild* child : form.Children()) {
    SCOPED_TRACE(child->windowTitle().toStdString());
    EXPECT_EQ(child->AutoPrefix, "Image");
    std::string offered = "<not shown>";
    dialogs_.Answers["TFormAutoSave"] = [&](QDialog& d) {
      offered = static_cast<TFormAutoSave&>(d).GetPrefix();
      return QDialog::Rejected;
    };
    form.EnableAutoSaveItemClickFor(child);
    EXPECT_EQ(offered, "Image") << "the auto-save dialog offers it";
  }
}

// Auto save into a folder that cannot be written: the first failed frame tells the file and the system's reason
// in one warning, the status bar counts every frame; a frame saved again ends the series, and the next failure is
// told again.
TEST_F(MainWindow, AutoSaveThatCannotWriteTellsWhyOnceAndCountsOn) {
  StoreSavingChannel(true, "ro");
  const fs::path shots = Shots();
  TFormMain& form = Start();
  TFormChild* a = form.Children().at(0);
  std::optional<TReadOnlyFolder> locked(std::in_place, shots);
  if (!locked->Usable()) GTEST_SKIP() << "no read-only folder can be made here: " << locked->Why();
  // What the system answers this test's own write there.
  errno = 0;
  ASSERT_EQ(std::fopen((shots / "own").c_str(), "w"), nullptr);
  const std::string reason = std::strerror(errno);

  ASSERT_NO_FATAL_FAILURE(LiveRunOn(a, 3));
  ASSERT_NO_FATAL_FAILURE(LiveRunOn(a, 2));
  Pump(20ms);
  EXPECT_GE(form.AutoSaveFailures(), 5);
  EXPECT_EQ(form.StatusPanel(4)->text(), QStringLiteral("Auto save failed: %1").arg(form.AutoSaveFailures()));
  ASSERT_EQ(boxes_.Shown.size(), 1u) << "one warning for the whole series";
  EXPECT_EQ(boxes_.Shown[0].Icon, QMessageBox::Warning);
  EXPECT_EQ(boxes_.Shown[0].Text.toStdString(), "Auto save could not write " + (shots / "ro0000001.bmp").string() +
                                                    ": " + reason + ".\nThe frames that cannot be saved are counted "
                                                    "in the status bar.");

  locked.reset();
  SnapOn(a);
  Pump(20ms);
  EXPECT_EQ(boxes_.Shown.size(), 1u) << "saved again";
  locked.emplace(shots);
  ASSERT_TRUE(locked->Usable());
  SnapOn(a);
  Pump(20ms);
  EXPECT_EQ(boxes_.Shown.size(), 2u) << "a new series is told again";
}

// File › Save into a folder that cannot be written warns that the save failed, with the file and the reason.
TEST_F(MainWindow, AFailedSaveWarnsWithTheFileAndTheSystemsReason) {
  TFormMain& form = StartOnGamma({kMono});
  SnapOn(form.Children().at(0));
  const fs::path folder = dir_.path() / "locked";
  fs::create_directories(folder);
  TReadOnlyFolder locked(folder);
  if (!locked.Usable()) GTEST_SKIP() << "no read-only folder can be made here: " << locked.Why();
  errno = 0;
  ASSERT_EQ(std::fopen((folder / "own").c_str(), "w"), nullptr);
  const std::string reason = std::strerror(errno);
  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    d.ChooseFilter(6);  // BMP
    d.setDirectory(QString::fromStdString(folder.string()));
    d.selectFile(QStringLiteral("frame"));
    return true;
  });
  form.SaveItemClick();
  ASSERT_EQ(script.Runs, 1);
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Icon, QMessageBox::Warning);
  EXPECT_EQ(boxes_.Shown[0].Text.toStdString(),
            "Could not save the image as " + (folder / "frame.bmp").string() + ": " + reason + ".");
}
