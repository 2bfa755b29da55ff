// Brisvane.ds in a host without any toolkit that works like the Linux manager's sample application: it enables
// with ShowUI and ModalUI and no parent, never sends events, and waits for its callback. No event loop runs on
// its thread, so the source's window session runs inside MSG_ENABLEDS; the user (a timer script) snaps and
// chooses "Exit and return image", and the transfer-ready notice arrives before the call returns. The
// application object appears only when the source opens (the source makes it on this thread).
#include <QCoreApplication>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "brisvane/brisvane_host.h"
#include "formats/format_test_util.h"
#include "grabber/MCParams.h"
#include "ui/read_only_folder.h"

namespace {

using host::Notices;

class SampleHost : public host::HostTest {
 public:
  // Opens, enables with the window and lets the script play the user: state 6 when it returns.
  void AcquireWithWindow() {
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
    ASSERT_NE(QCoreApplication::instance(), nullptr) << "the source makes the application object at opening";
    host::UserScript user;
    ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
    EXPECT_TRUE(user.Problems.empty()) << user.Problems.front();
    ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY}) << "the notice leaves inside the enabling call";
    QWidget* window = host::SourceWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_FALSE(window->isVisible()) << "hidden before the call returns: nothing would repaint it";
  }
};

TEST_F(SampleHost, NativeTransferOfTheSimulatorsFrame) {
  AcquireWithWindow();
  TW_IMAGEINFO info{};
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  EXPECT_EQ(+info.ImageWidth, 640);
  EXPECT_EQ(+info.ImageLength, 480);
  EXPECT_EQ(info.BitsPerPixel, 8);
  EXPECT_EQ(info.PixelType, TWPT_GRAY);
  TW_HANDLE h = nullptr;
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
  ASSERT_NE(h, nullptr);
  const host::NativeDib dib(h);
  ASSERT_EQ(dib.Header.biWidth, 640);
  ASSERT_EQ(dib.Header.biHeight, 480);
  ASSERT_EQ(dib.Header.biBitCount, 8);
  EXPECT_TRUE(host::IsMonoFrame([&](int x, int y) { return dib.Row(y)[x]; }, 640, 480));
  free(h);
  Ds->Finish();
  EXPECT_EQ(host::SourceWindow(), nullptr) << "deleted at the close: no loop would run a deferred deletion";
}

TEST_F(SampleHost, MemoryTransferWithAnAreaOfInterest) {
  AcquireWithWindow();
  // The area is set in pixels after the notice, as an application may do before it transfers.
  TW_CAPABILITY units{ICAP_UNITS, TWON_ONEVALUE, nullptr};
  ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &units), TWRC_SUCCESS);
  TW_UINT16 unit = 0;
  std::memcpy(&unit, static_cast<uint8_t*>(units.hContainer) + 2, 2);
  free(units.hContainer);
  ASSERT_EQ(unit, TWUN_PIXELS);
  TW_IMAGELAYOUT layout{{{100, 0}, {50, 0}, {420, 0}, {290, 0}}, 1, 1, 1};
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS);
  TW_SETUPMEMXFER setup{};
  ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &setup), TWRC_SUCCESS);
  ASSERT_EQ(+setup.MinBufSize, 320u);
  std::vector<uint8_t> buffer(320 * 7), all;  // 7-row strips: the last one short
  for (int i = 0; i < 1000; ++i) {
    TW_IMAGEMEMXFER x{};
    x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
    const TW_UINT16 rc = Ds->Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x);
    ASSERT_TRUE(rc == TWRC_SUCCESS || rc == TWRC_XFERDONE) << rc;
    ASSERT_EQ(+x.YOffset * 320, all.size());
    all.insert(all.end(), buffer.begin(), buffer.begin() + +x.BytesWritten);
    if (rc == TWRC_XFERDONE) break;
  }
  ASSERT_EQ(all.size(), 320u * 240);
  EXPECT_TRUE(host::IsMonoFrame([&](int x, int y) { return all[y * 320 + x]; }, 320, 240, 100, 50));
  Ds->Finish();
}

TEST_F(SampleHost, FileTransferAsBitmapFile) {
  AcquireWithWindow();
  const std::string file = twtest::TestHome() + "/sample-transfer.bmp";
  TW_SETUPFILEXFER setup{};
  std::strncpy(setup.FileName, file.c_str(), sizeof setup.FileName - 1);
  setup.Format = TWFF_BMP;
  ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_XFERDONE);
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(kel_test::PilRgb(file, rgb, w, h));
  ASSERT_EQ(w, 640);
  ASSERT_EQ(h, 480);
  EXPECT_TRUE(host::IsMonoFrame([&](int x, int y) { return rgb[(y * 640 + x) * 3]; }, 640, 480));
  Ds->Finish();
}

// A file transfer that cannot write its file fails, and the trace says which file and why: the window is hidden by
// then, and no box could be seen.
TEST_F(SampleHost, AFailedFileTransferTracesTheFileAndTheReason) {
  AcquireWithWindow();
  const std::string folder = twtest::TestHome() + "/locked-transfer";
  std::filesystem::create_directories(folder);
  const std::string file = folder + "/sample-transfer.bmp";
  TW_SETUPFILEXFER setup{};
  std::strncpy(setup.FileName, file.c_str(), sizeof setup.FileName - 1);
  setup.Format = TWFF_BMP;
  ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &setup), TWRC_SUCCESS);
  std::filesystem::remove(file);  // the setup's test left an empty file
  std::string reason;
  {
    TReadOnlyFolder locked(folder);
    if (!locked.Usable()) GTEST_SKIP() << "no read-only folder can be made here: " << locked.Why();
    errno = 0;
    EXPECT_EQ(std::fopen((folder + "/own").c_str(), "w"), nullptr);
    reason = std::strerror(errno);
    EXPECT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEFILEXFER, MSG_GET, nullptr), TWRC_FAILURE);
    EXPECT_EQ(Ds->Status(), TWCC_BUMMER);
  }
  const std::string log = twtest::ReadFile(twtest::TestHome() + "/state/brisvane/DS-VESKAN.LOG");
  EXPECT_NE(log.find("Could not save the image as " + file + ": " + reason + ".\n"), std::string::npos) << log;
  EXPECT_FALSE(std::filesystem::exists(file));
  Ds->Finish();
}

TEST_F(SampleHost, ColourFramesKeepTheirBarsThroughEveryMechanism) {
  host::UseCamera("KBC640B.cam", 2);  // the camera's Bayer code 1 is the window's pattern 2
  AcquireWithWindow();
  TW_IMAGEINFO info{};
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
  ASSERT_EQ(info.BitsPerPixel, 24);
  ASSERT_EQ(info.PixelType, TWPT_RGB);
  // Memory first (red-green-blue, top-down), then the same picture natively (blue-green-red, bottom-up).
  std::vector<uint8_t> buffer(1920 * 480);
  TW_IMAGEMEMXFER x{};
  x.Memory = TW_MEMORY{TWMF_APPOWNS | TWMF_POINTER, static_cast<TW_UINT32>(buffer.size()), buffer.data()};
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEMEMXFER, MSG_GET, &x), TWRC_XFERDONE);
  for (int y : {1, 240, 478})
    EXPECT_TRUE(host::HasColourBars([&](int px, int py, uint8_t* c) { std::memcpy(c, &buffer[py * 1920 + px * 3], 3); }, 640, y))
        << "memory, row " << y;
  TW_HANDLE h = nullptr;
  ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
  const host::NativeDib dib(h);
  for (int y : {1, 240, 478})
    EXPECT_TRUE(host::HasColourBars(
        [&](int px, int py, uint8_t* c) {
          const uint8_t* p = dib.Row(py) + px * 3;
          c[0] = p[2], c[1] = p[1], c[2] = p[0];
        },
        640, y))
        << "native, row " << y;
  // And both carry the same picture, pixel for pixel.
  for (int y = 0; y < 480; ++y)
    for (int px = 0; px < 640; ++px)
      for (int c = 0; c < 3; ++c) ASSERT_EQ(dib.Row(y)[px * 3 + c], buffer[y * 1920 + px * 3 + 2 - c]) << y << "," << px;
  free(h);
  Ds->Finish();
}

// The user changes the camera in the window, snaps and hands the image over: the application receives what the
// window shows. An area of interest that took the whole old picture takes the whole new one; an area the
// application set keeps what of it lies inside the new picture.
TEST_F(SampleHost, AfterACameraChangeTheApplicationGetsWhatTheWindowShows) {
  struct Area {
    int Left, Top, Right, Bottom;
  };
  const struct {
    const char* from;
    const char* to;
    std::optional<Area> layout;  // set by the application before enabling, in pixels
    Area expected;
  } cases[] = {
      {"KBM640.cam", "KBM1024.CAM", std::nullopt, {0, 0, 1024, 768}},
      {"KBM1024.cam", "KBM640.CAM", std::nullopt, {0, 0, 640, 480}},
      {"KBM640.cam", "KBM1024.CAM", Area{100, 50, 420, 290}, {100, 50, 420, 290}},
      {"KBM1024.cam", "KBM640.CAM", Area{500, 300, 900, 700}, {500, 300, 640, 480}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to + (c.layout ? " with a layout" : ""));
    host::UseCamera(c.from, 0);
    host::ListenToManager();
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
    if (c.layout) {
      TW_IMAGELAYOUT layout{{{static_cast<TW_INT16>(c.layout->Left), 0},
                             {static_cast<TW_INT16>(c.layout->Top), 0},
                             {static_cast<TW_INT16>(c.layout->Right), 0},
                             {static_cast<TW_INT16>(c.layout->Bottom), 0}},
                            1, 1, 1};
      ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_SET, &layout), TWRC_SUCCESS);
    }
    host::UserScript user(host::UserScript::SnapAndExit, c.to);
    ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
    ASSERT_TRUE(user.Problems.empty()) << user.Problems.front();
    ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});

    TW_IMAGELAYOUT reported{};
    ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGELAYOUT, MSG_GET, &reported), TWRC_SUCCESS);
    EXPECT_EQ((std::vector<int>{reported.Frame.Left.Whole, reported.Frame.Top.Whole, reported.Frame.Right.Whole,
                                reported.Frame.Bottom.Whole}),
              (std::vector<int>{c.expected.Left, c.expected.Top, c.expected.Right, c.expected.Bottom}));
    const int width = c.expected.Right - c.expected.Left, height = c.expected.Bottom - c.expected.Top;
    TW_HANDLE h = nullptr;
    ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGENATIVEXFER, MSG_GET, &h), TWRC_XFERDONE);
    const host::NativeDib dib(h);
    EXPECT_EQ(dib.Header.biWidth, width);
    EXPECT_EQ(dib.Header.biHeight, height);
    if (dib.Header.biWidth == width && dib.Header.biHeight == height) {
      EXPECT_TRUE(host::IsMonoFrame([&](int x, int y) { return dib.Row(y)[x]; }, width, height, c.expected.Left,
                                    c.expected.Top));
    }
    free(h);
    Ds->Finish();
  }
}

// The current value of a capability answered as one value: a FIX32 as its number.
double CurrentValue(host::Source& ds, TW_UINT16 cap) {
  TW_CAPABILITY c{cap, TWON_ONEVALUE, nullptr};
  EXPECT_EQ(ds.Call(DG_CONTROL, DAT_CAPABILITY, MSG_GETCURRENT, &c), TWRC_SUCCESS) << cap;
  if (c.hContainer == nullptr) return -1;
  const uint8_t* p = static_cast<const uint8_t*>(c.hContainer);
  TW_UINT16 type = 0, item = 0, fraction = 0;
  TW_INT16 whole = 0;
  std::memcpy(&type, p, 2);
  double value = -1;
  if (type == TWTY_FIX32) {
    std::memcpy(&whole, p + 2, 2);
    std::memcpy(&fraction, p + 4, 2);
    value = whole + fraction / 65536.0;
  } else if (type == TWTY_UINT16) {
    std::memcpy(&item, p + 2, 2);
    value = item;
  } else {
    ADD_FAILURE() << "capability " << cap << " answers item type " << type;
  }
  free(c.hContainer);
  return value;
}

TW_UINT16 SetOneValue(host::Source& ds, TW_UINT16 cap, TW_UINT16 value) {
  TW_CAPABILITY c{cap, TWON_ONEVALUE, malloc(6)};
  const TW_UINT16 type = TWTY_UINT16;
  const TW_UINT32 item = value;
  std::memcpy(c.hContainer, &type, 2);
  std::memcpy(static_cast<uint8_t*>(c.hContainer) + 2, &item, 4);
  const TW_UINT16 rc = ds.Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &c);
  free(c.hContainer);
  return rc;
}

// The user changes the camera in the window: the capabilities that describe the camera (pixel type, bit depth,
// physical size) describe the new one, as the image information and the transfer do, grey to colour, small to large
// and back. The unit the application chose stays, and the physical size is given in it.
TEST_F(SampleHost, TheCapabilitiesFollowACameraChangeInTheWindow) {
  struct Camera {
    TW_UINT16 PixelType, Bits;
    int Width, Height;
  };
  const Camera grey640{TWPT_GRAY, 8, 640, 480}, grey1024{TWPT_GRAY, 8, 1024, 768}, colour{TWPT_RGB, 24, 1280, 1024};
  const struct {
    const char* from;
    int bayer;  // the window's colour mode for the first camera
    const char* to;
    bool inches;  // set by the application before enabling
    Camera before, after;
  } cases[] = {
      {"KBM640.cam", 0, "KBC1280B.CAM", false, grey640, colour},
      {"KBC1280B.cam", 4, "KBM640.CAM", false, colour, grey640},
      {"KBM640.cam", 0, "KBM1024.CAM", true, grey640, grey1024},
      {"KBM1024.cam", 0, "KBM640.CAM", true, grey1024, grey640},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " to " + c.to + (c.inches ? " in inches" : ""));
    host::UseCamera(c.from, c.bayer);
    host::ListenToManager();
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
    const double perUnit = c.inches ? 300.0 : 1.0;  // the resolution's default, 300 per inch
    if (c.inches) {
      ASSERT_EQ(SetOneValue(*Ds, ICAP_UNITS, TWUN_INCHES), TWRC_SUCCESS);
    }
    const auto expectCamera = [&](const Camera& camera, const char* when) {
      SCOPED_TRACE(when);
      EXPECT_EQ(CurrentValue(*Ds, ICAP_PIXELTYPE), camera.PixelType);
      EXPECT_EQ(CurrentValue(*Ds, ICAP_BITDEPTH), camera.Bits);
      EXPECT_NEAR(CurrentValue(*Ds, ICAP_PHYSICALWIDTH), camera.Width / perUnit, 1.0 / 65536);
      EXPECT_NEAR(CurrentValue(*Ds, ICAP_PHYSICALHEIGHT), camera.Height / perUnit, 1.0 / 65536);
      EXPECT_EQ(CurrentValue(*Ds, ICAP_UNITS), c.inches ? TWUN_INCHES : TWUN_PIXELS);
    };
    expectCamera(c.before, "opened");
    host::UserScript user(host::UserScript::SnapAndExit, c.to);
    ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
    ASSERT_TRUE(user.Problems.empty()) << user.Problems.front();
    ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
    expectCamera(c.after, "after the change");
    TW_IMAGEINFO info{};
    ASSERT_EQ(Ds->Call(DG_IMAGE, DAT_IMAGEINFO, MSG_GET, &info), TWRC_SUCCESS);
    EXPECT_EQ(info.PixelType, c.after.PixelType);
    EXPECT_EQ(info.BitsPerPixel, c.after.Bits);
    EXPECT_EQ(+info.ImageWidth, c.after.Width);
    EXPECT_EQ(+info.ImageLength, c.after.Height);
    Ds->Finish();
  }
}

// The camera the user chooses after a snap is refused: the window says that no channel is open, and Exit hands
// over nothing (the application is asked to close the source, as when nothing could be acquired), not the frame
// snapped before. The store keeps the working camera, also after the close.
TEST_F(SampleHost, AfterARefusedCameraExitHandsOverNothing) {
  const auto storedCamera = [] {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    return reg.OpenKey(SettingsRootKey() + "0\\10", false) ? reg.ReadString("", "ConfigPath", "") : "<no key>";
  };
  ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
  ASSERT_NO_FATAL_FAILURE(host::RefuseNextCameraFile(MC_INVALID_VALUE));
  host::UserScript user(host::UserScript::SnapCameraAndExit, "KBM1024.CAM");
  ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
  EXPECT_TRUE(user.Problems.empty()) << user.Problems.front();
  ASSERT_EQ(user.CommandBoxes.size(), 1u);
  EXPECT_NE(user.CommandBoxes[0].find("KBM1024.CAM did not open: MC_INVALID_VALUE"), std::string::npos)
      << user.CommandBoxes[0];
  EXPECT_EQ(Notices(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
  EXPECT_EQ(storedCamera(), "KBM640.cam");
  Ds->Finish();
  EXPECT_EQ(storedCamera(), "KBM640.cam") << "after the close";
}

TEST_F(SampleHost, WithoutUserInterfaceTheNoticeArrivesInsideTheCall) {
  ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
  ASSERT_EQ(Ds->Enable(false), TWRC_SUCCESS);
  ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
  EXPECT_FALSE(host::SourceWindow()->isVisible());
  ASSERT_NO_FATAL_FAILURE(host::ExpectNativeMonoFrame(*Ds));
  Ds->Finish();
}

// A fresh installation (no channel chosen yet) enabled without the window: nothing could ever come, and the
// application learns it from the enabling call itself; with the window the user can choose a channel there.
TEST_F(SampleHost, WithoutAChannelOnlyTheWindowCanHelp) {
  host::UseNoChannel();
  const std::string log = twtest::TestHome() + "/state/brisvane/DS-VESKAN.LOG";
  ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
  ASSERT_EQ(Ds->Enable(false), TWRC_FAILURE);
  EXPECT_EQ(Ds->Status(), TWCC_CHECKDEVICEONLINE);
  EXPECT_TRUE(Notices().empty());
  EXPECT_NE(twtest::ReadFile(log).find(std::string("Nothing can be acquired: ") + host::kNoChannel + "\n"),
            std::string::npos);
  host::UserScript user(host::UserScript::CloseWindow);
  ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
  EXPECT_TRUE(user.Problems.empty()) << user.Problems.front();
  EXPECT_EQ(Notices(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
  Ds->Finish();
}

TEST_F(SampleHost, TheUsersCloseAsksTheApplicationToClose) {
  ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
  QTimer closer;
  closer.setSingleShot(true);
  QObject::connect(&closer, &QTimer::timeout, [] {
    if (QWidget* w = host::SourceWindow()) w->close();  // the close box
  });
  closer.start(200);
  host::UserScript watchdog(host::UserScript::WatchOnly);  // only guards against a hang and a message box
  ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
  EXPECT_EQ(Notices(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
  Ds->Finish();
}

// An application that answers the user's close inside its callback, disabling and closing the source there, as
// it may with the transfer-ready notice: the source closes.
TEST_F(SampleHost, TheApplicationClosesTheSourceInsideItsAnswerToTheUsersClose) {
  ASSERT_EQ(Ds->Open(), TWRC_SUCCESS);
  static host::Source* current;
  static std::vector<TW_UINT16> answers;
  current = Ds.get();
  answers.clear();
  FakeDsm_SetHook([](TW_UINT16 msg) {
    Notices().push_back(msg);
    if (msg != MSG_CLOSEDSREQ) return;
    TW_USERINTERFACE ui{};
    answers.push_back(current->Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui));
    answers.push_back(current->Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &current->Ds));
  });
  host::UserScript user(host::UserScript::CloseWindow);
  Ds->Enable(true);
  FakeDsm_SetHook(nullptr);
  EXPECT_EQ(Notices(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
  EXPECT_EQ(answers, (std::vector<TW_UINT16>{TWRC_SUCCESS, TWRC_SUCCESS})) << "MSG_DISABLEDS, then MSG_CLOSEDS";
  if (answers.size() == 2 && answers[1] != TWRC_SUCCESS) Ds->Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &Ds->Ds);
}

// One opened source, several acquisitions: in every one the user's close of the shown window asks the application
// to close the source, exactly as in the first, and never takes the driver from under a later acquisition.
TEST_F(SampleHost, EveryAcquisitionOfAnOpenedSourceEndsAsTheUserChose) {
  using P = host::UserScript::TPlay;
  const std::vector<std::vector<P>> runs = {
      {P::SnapAndExit, P::CloseWindow},
      {P::CloseWindow, P::CloseWindow},
      {P::CloseWindow, P::SnapAndExit},
      {P::SnapAndExit, P::CloseWindow, P::SnapAndExit},
      {P::CloseWindow, P::CloseWindow, P::CloseWindow},
  };
  for (size_t r = 0; r < runs.size(); ++r) {
    ASSERT_EQ(Ds->Open(), TWRC_SUCCESS) << "run " << r;
    for (size_t i = 0; i < runs[r].size(); ++i) {
      SCOPED_TRACE("run " + std::to_string(r) + ", acquisition " + std::to_string(i));
      host::ListenToManager();
      host::UserScript user(runs[r][i]);
      ASSERT_EQ(Ds->Enable(true), TWRC_SUCCESS);
      ASSERT_TRUE(user.Problems.empty()) << user.Problems.front();
      if (runs[r][i] == P::CloseWindow) {
        ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_CLOSEDSREQ});
      } else {
        ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
        ASSERT_NO_FATAL_FAILURE(host::ExpectNativeMonoFrame(*Ds));
        TW_PENDINGXFERS pending{};
        ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_ENDXFER, &pending), TWRC_SUCCESS);
      }
      TW_USERINTERFACE ui{};
      ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_USERINTERFACE, MSG_DISABLEDS, &ui), TWRC_SUCCESS);
      ASSERT_NE(host::SourceWindow(), nullptr) << "only the application closes the source";
    }
    ASSERT_EQ(Ds->Call(DG_CONTROL, DAT_IDENTITY, MSG_CLOSEDS, &Ds->Ds), TWRC_SUCCESS);
    EXPECT_EQ(host::SourceWindow(), nullptr);
  }
}

// As the manager does it: the module is loaded and unloaded around every session, and the process goes on.
TEST_F(SampleHost, ThreeSessionsInOneProcess) {
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    host::ListenToManager();
    host::Source ds;
    ASSERT_EQ(ds.Open(), TWRC_SUCCESS);
    host::UserScript user;
    ASSERT_EQ(ds.Enable(i != 1), TWRC_SUCCESS);
    ASSERT_EQ(Notices(), std::vector<TW_UINT16>{MSG_XFERREADY});
    ASSERT_NO_FATAL_FAILURE(host::ExpectNativeMonoFrame(ds));
    ds.Finish();
    EXPECT_EQ(host::SourceWindow(), nullptr);
  }
}

// The host ends with the image not yet taken and the source still open: the window goes with the process, and
// the host ends normally.
TEST_F(SampleHost, AHostThatEndsWithoutClosingTheSourceEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as a host's
  EXPECT_EXIT(
      {
        AcquireWithWindow();
        std::exit(HasFailure() ? 2 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
