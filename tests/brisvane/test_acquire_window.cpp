// The acquisition window against the simulated driver, offscreen: creation with and without boards,
// settings in the registry, live and snap with frames from the driver's thread, Bayer colour, the exit
// road and the close road of the data-source form.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScreen>
#include <QScrollBar>
#include <QToolButton>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "brisvane/acquire_window_fixture.h"
#include "brisvane/UFormSource.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImageCtrl.h"
#include "image/kelRegion.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "platform/dib.h"
#include "ui/qt_test_app.h"
#include "ui/UCamera.h"
#include "ui/UDialogFactory.h"
#include "ui/uWindowServices.h"

namespace {

// One whole frame of the simulator's grey ramp: pixel (x, y) = (x + y + f) mod 256, the first four pixels of the
// top row its stamp.
::testing::AssertionResult HoldsOneRampFrame(const TkelImage& image) {
  const int w = image.Width(), h = std::abs(image.Height());
  if (w <= 5 || h <= 0 || image.BitCount() != 8) return ::testing::AssertionFailure() << "not a grey picture";
  const int f = (image.GetScanLine(0)[5] - 5 + 256) % 256;
  for (int y = 0; y < h; ++y)
    for (int x = y == 0 ? 4 : 0; x < w; ++x)
      if (image.GetScanLine(y)[x] != (x + y + f) % 256)
        return ::testing::AssertionFailure() << "pixel (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

// ---- the data-source form against the simulator --------------------------------------------------------------

TEST_F(SourceWindow, FreshCreationWithoutABoard) {
  UseBoards("type = 6\nname = Other\n");
  TFormSource& w = Create();
  EXPECT_EQ(w.windowTitle(), "Brisvane: No Board");
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text, "Could not find any boards installed!");
  EXPECT_TRUE(w.AcquisitionNotice->isVisibleTo(&w));
  EXPECT_EQ(w.AcquisitionNotice->text(), "Could not find any boards installed!");
  EXPECT_TRUE(w.DriverOpened());
  EXPECT_FALSE(w.isVisible());  // created hidden for the source
  // Defaults of a fresh installation.
  EXPECT_EQ(w.size(), QSize(640, 480));
  EXPECT_EQ(w.BayerMode, 0);
  EXPECT_TRUE(w.NoneBayerItem->isChecked());
  EXPECT_FALSE(w.LiveonEnterItem->isChecked());
  EXPECT_FALSE(w.ExitonSnapItem->isChecked());
  EXPECT_FALSE(w.GainOffsetItem->isEnabled());
  EXPECT_FALSE(w.TriggerItem->isEnabled());
  EXPECT_EQ(w.ShownImage(), nullptr);
  EXPECT_TRUE(w.NothingToTransfer);
  // What the data source changes on the shared form.
  EXPECT_EQ(w.ExitItem->text(), "E&xit and return image");
  EXPECT_EQ(w.tbExit->toolTip(), "Exit and return image");
  EXPECT_FALSE(w.AutosaveItem->isVisible());
  EXPECT_FALSE(w.WindowMenu->menuAction()->isVisible());
  EXPECT_FALSE(w.ToolButtonVisible(w.tbLiveAll));
  EXPECT_FALSE(w.ToolButtonVisible(w.tbAutoSave));
  ASSERT_EQ(w.StatusPanels.size(), 2u);
  EXPECT_EQ(w.StatusPanel(0)->text(), "Frames:");
  EXPECT_EQ(w.GetAOI(), TRect{});
}

TEST_F(SourceWindow, BoardTypeDecidesCaptionAndItems) {
  UseBoards("type = 4\nname = Gamma\n");
  TFormSource& w = Create();
  EXPECT_EQ(w.windowTitle(), "Brisvane: Gamma");
  EXPECT_TRUE(boxes_.Shown.empty());
  EXPECT_TRUE(w.GainOffsetItem->isEnabled());
  EXPECT_TRUE(w.TriggerItem->isEnabled());
}

// The stored area of interest is the window's start, read with the window's other values before the channels
// open; an edge the store lacks is the picture's.
TEST_F(SourceWindow, StoredAreaOfInterestIsTheStart) {
  StoreRoot("AOI", "Left", 2);
  StoreRoot("AOI", "Top", 3);
  StoreRoot("AOI", "Bottom", 20);
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  EXPECT_EQ(w.GetAOI(), (TRect{2, 3, w.GetImageWidth(), 20}));
  EXPECT_EQ(w.GetImageWidth(), 64);
}

TEST_F(SourceWindow, StoredBayerModeWithAChannelShowsTheColourImage) {
  StoreRoot("", "Bayer", 3);
  TFormSource& w = CreateWithChannel("TBAYER3.CAM");
  EXPECT_EQ(w.BayerMode, 3);
  EXPECT_TRUE(w.GreenRedBayerItem->isChecked());
  EXPECT_FALSE(w.NoneBayerItem->isChecked());
  EXPECT_EQ(w.kelMultiImageCtrl->ImageCount(), 2);
  EXPECT_EQ(w.kelMultiImageCtrl->ImageIndex(), 1);
  EXPECT_TRUE(w.tbBayer->isEnabled());
  // The area of interest defaults to the image.
  EXPECT_EQ(w.GetAOI(), (TRect{0, 0, 40, 24}));
}

TEST_F(SourceWindow, StoredBayerModeOutOfRangeChecksNoneAndIsWrittenBackAsZero) {
  StoreRoot("", "Bayer", 7);
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  EXPECT_EQ(w.BayerMode, 0);
  EXPECT_TRUE(w.NoneBayerItem->isChecked());
  EXPECT_EQ(w.ShownImage()->BitCount(), 8) << "the frames as they are";
  w.FormClose();
  EXPECT_EQ(ReadRoot("", "Bayer"), "0");
}

TEST_F(SourceWindow, StoredBayerModeWithoutAChannelWaitsForTheFirstImage) {
  StoreRoot("", "Bayer", 3);
  TFormSource& w = Create();  // no channel: nothing to take the colour image's format from
  EXPECT_EQ(w.BayerMode, 3);
  EXPECT_TRUE(w.GreenRedBayerItem->isChecked());
  EXPECT_EQ(w.kelMultiImageCtrl->ImageCount(), 0);
  // The first channel brings image 0; the pending choice takes effect then.
  w.kelMultiCam->SetBoardIndex(0);
  w.kelMultiCam->SetChannelIndex(10);
  w.kelMultiCam->SetConfigPath("TBAYER3.CAM");
  w.kelMultiCam->OpenChannel(0, 0x800AFFFF, "", 0);
  EXPECT_EQ(w.kelMultiImageCtrl->ImageCount(), 2);
  EXPECT_EQ(w.kelMultiImageCtrl->ImageIndex(), 1);
  EXPECT_TRUE(w.GreenRedBayerItem->isChecked());
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(WaitFrames(w, 1) || w.FramesHandled > 0);
  EXPECT_EQ(w.kelMultiImageCtrl->GetImageAt(1)->Width(), 40);
}

TEST_F(SourceWindow, LiveDeliversFramesAndSnapFreezes) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.LiveItemClick(w.LiveItem);  // the menu item toggles the tool button
  EXPECT_TRUE(w.tbLive->isChecked());
  EXPECT_TRUE(w.kelMultiCam->IsLive());
  ASSERT_TRUE(WaitFrames(w, 5));
  TkelImage* image = w.ShownImage();
  ASSERT_NE(image, nullptr);
  EXPECT_TRUE(image->Modified());
  // The rate panel changes once at least a second has passed since the last reading.
  w.LastRateTime -= 2 * w.CounterFrequency;
  ASSERT_TRUE(WaitFrames(w, 1));
  EXPECT_TRUE(QRegularExpression("^FPS: \\d+\\.\\d$").match(w.StatusPanel(0)->text()).hasMatch())
      << w.StatusPanel(0)->text().toStdString();
  // Snap while live freezes.
  w.SnapItemClick(w.tbSnap);
  EXPECT_FALSE(w.tbLive->isChecked());
  EXPECT_FALSE(w.kelMultiCam->IsLive());
  PumpEvents();
  const int64_t frozen = w.FramesHandled;
  const uint32_t stamp = image->GetScanLine(0)[0];
  PumpEvents();
  EXPECT_EQ(w.FramesHandled, frozen);
  EXPECT_EQ(image->GetScanLine(0)[0], stamp);
}

TEST_F(SourceWindow, ADriverErrorInLiveIsShownAndTheCursorIsBack) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  sim_->failNext("McSetParamInt", 0x5C000, -11);  // the frame count of the acquisition
  w.LiveItem->trigger();  // as the user's click: the handler's error ends in a box
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text, "MC_INVALID_HANDLE");
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  EXPECT_FALSE(w.kelMultiCam->IsLive());
  EXPECT_FALSE(w.tbLive->isChecked());
  // The next click starts live acquisition.
  w.LiveItem->trigger();
  EXPECT_TRUE(w.kelMultiCam->IsLive());
  EXPECT_TRUE(w.tbLive->isChecked());
}

TEST_F(SourceWindow, BayerOnAndOffWhileLive) {
  TFormSource& w = CreateWithChannel("TBAYER3.CAM");
  ASSERT_EQ(w.kelMultiCam->GetBayerPattern(), 3);
  w.LiveItemClick(w.LiveItem);
  ASSERT_TRUE(WaitFrames(w, 2));
  w.RedGreenBayerItemClick();  // the kernel pattern of driver code 3
  ASSERT_TRUE(WaitFrames(w, 2));
  w.SnapItemClick(w.SnapItem);
  PumpEvents();
  ASSERT_EQ(w.kelMultiImageCtrl->ImageIndex(), 1);
  TkelImage* colour = w.kelMultiImageCtrl->GetImageAt(1);
  ASSERT_EQ(colour->BitCount(), 24);
  // Inside the bars every converted pixel is one of the simulator's bar colours, each channel 16 or 235.
  int bad = 0;
  for (int y = 2; y < 22; ++y) {
    const uint8_t* row = colour->GetScanLine(y);
    for (int x = 2; x < 38; ++x) {
      // Pixels next to a bar edge mix two bars.
      for (int c = 0; c < 3; ++c) {
        const uint8_t v = row[x * 3 + c];
        if (v != 16 && v != 235) ++bad;
      }
    }
  }
  EXPECT_LT(bad, 20 * 36 * 3 / 3) << "most pixels must be exact bar colours";
  w.NoneBayerItemClick();
  // The frozen frame as it is, at once: the shown picture is the mosaic itself.
  TkelImage* frame = w.kelMultiImageCtrl->GetImageAt(0);
  ASSERT_EQ(w.ShownImage()->BitCount(), 8);
  for (int y = 0; y < 24; ++y) ASSERT_EQ(std::memcmp(w.ShownImage()->GetScanLine(y), frame->GetScanLine(y), 40), 0);
  EXPECT_EQ(w.BayerMode, 0);
  EXPECT_TRUE(w.NoneBayerItem->isChecked());
  EXPECT_FALSE(w.RedGreenBayerItem->isChecked());
}

TEST_F(SourceWindow, ExitOnSnapOffersTheImageThenNothingIsLeft) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.ExitonSnapItemClick();
  EXPECT_TRUE(w.ExitonSnapItem->isChecked());
  EXPECT_EQ(ReadRoot("AOI", "EoS"), "1");
  w.SnapItemClick(w.SnapItem);
  EXPECT_EQ(xferReady_, 0);  // the exit road runs from the event loop, after the handler
  ASSERT_TRUE(PumpUntil([&] { return xferReady_ + closeRequests_ > 0; }));
  EXPECT_EQ(xferReady_, 1);
  EXPECT_EQ(closeRequests_, 0);
  EXPECT_FALSE(w.NothingToTransfer);
  // The source writes the image into the transfer bitmap, which clears its modified flag.
  ASSERT_TRUE(w.BuildTransferDIB());
  EXPECT_FALSE(w.ShownImage()->Modified());
  w.ExitItemClick();
  ASSERT_TRUE(PumpUntil([&] { return closeRequests_ > 0; }));
  EXPECT_EQ(xferReady_, 1);
  EXPECT_TRUE(w.NothingToTransfer);
  EXPECT_EQ(Markers({"ExitItemClick"}),
            (std::vector<std::string>{"ExitItemClick - Begin", "ExitItemClick - End", "ExitItemClick - Begin",
                                      "ExitItemClick - End"}));
}

TEST_F(SourceWindow, ExitOnSnapWaitsForTheFrameOfASlowCamera) {
  TFormSource& w = CreateWithChannel("TSLOW.CAM");  // its first frame comes after the snap's settle time
  w.ExitonSnapItemClick();
  w.SnapItemClick(w.tbSnap);
  EXPECT_EQ(w.FramesHandled, 0);
  ASSERT_TRUE(PumpUntil([&] { return xferReady_ + closeRequests_ > 0; }));
  EXPECT_EQ(w.FramesHandled, 1);
  EXPECT_EQ(xferReady_, 1);
  EXPECT_EQ(closeRequests_, 0);
}

TEST_F(SourceWindow, ExitWithoutAChannelHasNothingToTransfer) {
  TFormSource& w = Create();
  w.ExitItemClick();
  ASSERT_TRUE(PumpUntil([&] { return closeRequests_ > 0; }));
  EXPECT_EQ(xferReady_, 0);
  EXPECT_TRUE(w.NothingToTransfer);
}

TEST_F(SourceWindow, AcquireWithoutUIWaitsForTheFrameAndRunsOneExitRoad) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.ExitonSnapItemClick();  // must not add a second exit road
  const int64_t before = w.FramesHandled;
  w.AcquireWithoutUI();
  EXPECT_GT(w.FramesHandled, before);  // the frame was handled before the call returned
  EXPECT_TRUE(w.NothingToTransfer);
  EXPECT_EQ(xferReady_, 0);
  PumpEvents();
  ASSERT_TRUE(PumpUntil([&] { return xferReady_ > 0; }));
  PumpEvents();
  EXPECT_EQ(xferReady_, 1);
  EXPECT_EQ(Markers({"ExitItemClick - Begin"}).size(), 1u);
}

TEST_F(SourceWindow, CloseRoadRefusesTheFirstCloseThenFrees) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.SetUIVisible(true);
  EXPECT_TRUE(w.isVisible());
  EXPECT_FALSE(w.Close());  // the user's first close becomes the source's close request
  // Raised from the event loop, after the close: the application may close the source inside its answer.
  EXPECT_EQ(closeRequests_, 0);
  ASSERT_TRUE(PumpUntil([&] { return closeRequests_ == 1; }));
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(w.DriverOpened());
  w.SetUIVisible(false);
  EXPECT_TRUE(w.MayClose);
  w.CloseAction = caFree;
  markers_.clear();
  EXPECT_TRUE(w.Close());
  EXPECT_FALSE(w.DriverOpened());
  ASSERT_TRUE(PumpUntil([&] { return window_.isNull(); }));
  EXPECT_EQ(markers_, (std::vector<std::string>{"FormCloseQuery - Begin", "FormCloseQuery - End", "FormClose - Begin",
                                                "CloseBoard - Begin", "CloseBoard - End", "FormClose - End",
                                                "FormDestroy - Begin", "FormDestroy - End"}));
  // The window's settings are in the registry.
  EXPECT_EQ(ReadRoot("", "Bayer"), "0");
  EXPECT_EQ(ReadRoot("window", "width"), "640");
  EXPECT_EQ(ReadRoot("window", "height"), "480");
}

// A source closed and opened again at once: the old window goes after the new one has come, and leaves it the
// driver and the serial camera library, which the new window uses.
TEST_F(SourceWindow, AWindowGoneAfterTheNextOneCameLeavesItTheLibraries) {
  TFormSource& old = CreateWithChannel("TMONO.CAM");
  old.SetUIVisible(true);
  old.SetUIVisible(false);  // the application disables the source, then closes it
  old.CloseAction = caFree;
  ASSERT_TRUE(old.Close());
  QPointer<TFormSource> gone = window_;
  TFormSource& next = Create();
  ASSERT_TRUE(PumpUntil([&] { return gone.isNull(); }));
  EXPECT_TRUE(next.DriverOpened());
  EXPECT_TRUE(MultiCamLibraryLoaded());
  EXPECT_TRUE(SvsLibraryLoaded());
}

TEST_F(SourceWindow, FirstCloseWritesItsMarkersInOrder) {
  TFormSource& w = Create();
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(markers_, (std::vector<std::string>{"FormCloseQuery - Begin", "FormClose - OnNotifyXferReady",
                                                "FormCloseQuery - End"}));
  ASSERT_TRUE(PumpUntil([&] { return closeRequests_ == 1; }));
  // A close that the source has not asked for leaves the window in place: it asks again, and keeps the driver.
  EXPECT_FALSE(w.Close());
  ASSERT_TRUE(PumpUntil([&] { return closeRequests_ == 2; }));
  EXPECT_TRUE(w.DriverOpened());
  EXPECT_FALSE(window_.isNull());
  EXPECT_TRUE(Markers({"FormClose - Begin", "CloseBoard"}).empty());
}

// Each session the source shows is a session of its own: its first close by the user is turned into the
// source's close request by the close query, as in the first session, whatever the session before it did.
TEST_F(SourceWindow, EverySessionTurnsTheUsersFirstCloseIntoARequest) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  const std::vector<std::string> request = {"FormCloseQuery - Begin", "FormClose - OnNotifyXferReady",
                                            "FormCloseQuery - End"};
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    w.SetUIVisible(true);
    markers_.clear();
    EXPECT_FALSE(w.Close());
    EXPECT_EQ(markers_, request);
    ASSERT_TRUE(PumpUntil([&] { return closeRequests_ == session + 1; }));
    EXPECT_TRUE(w.DriverOpened());
    w.SetUIVisible(false);  // the application disables the source
  }
}

// One stored channel that cannot open (its frames need more memory than an image may hold, or its camera file
// is gone, which the driver refuses without an error) leaves the window to the one that did, whichever of the
// two the driver tried first: the failure is told once, and the window acquires, also without its user
// interface.
TEST_F(SourceWindow, AStoredChannelThatCannotOpenLeavesTheOtherToAcquire) {
  const struct {
    const char* M;
    const char* A;
    int32_t good;
    const char* why;
  } cases[] = {{"THUGE.CAM", "TMONO.CAM", 0x0B, "MC_NO_MORE_RESOURCES"},
               {"TMONO.CAM", "THUGE.CAM", 0x0A, "MC_NO_MORE_RESOURCES"},
               {"NOSUCH.CAM", "TMONO.CAM", 0x0B, "MC_FILE_NOT_FOUND"},
               {"TMONO.CAM", "NOSUCH.CAM", 0x0A, "MC_FILE_NOT_FOUND"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("M ") + c.M + ", A " + c.A);
    boxes_.Shown.clear();
    StoreChannel(0, 0x800AFFFF, c.M, true);
    StoreChannel(0, 0x800BFFFF, c.A, true);
    TFormSource& w = Create();
    ASSERT_EQ(boxes_.Shown.size(), 1u) << "told once";
    const std::string failed = c.good == 0x0A ? "A" : "M";
    EXPECT_EQ(boxes_.Shown[0].Text.toStdString(), "The stored channel " + failed +
                                                      " of board 0 (Expert) with the camera file " +
                                                      (c.good == 0x0A ? c.A : c.M) + " did not open: " + c.why);
    EXPECT_TRUE(w.DriverOpened());
    EXPECT_TRUE(w.ChannelOpen());
    EXPECT_EQ(w.ChannelIndex, c.good);
    EXPECT_EQ(w.AcquisitionUnavailable(), "");
    EXPECT_EQ(w.GetImageWidth(), 64);
    const int64_t before = w.FramesHandled;
    w.AcquireWithoutUI();
    EXPECT_GT(w.FramesHandled, before);
    ASSERT_TRUE(PumpUntil([&] { return xferReady_ > 0; }));
    EXPECT_TRUE(HoldsOneRampFrame(*w.ShownImage()));
    delete window_.data();
    PumpEvents();
    xferReady_ = 0;
  }
}

TEST_F(SourceWindow, CloseQueryWaitForAChannelThatNeverStopsIsBounded) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.LiveItemClick(w.LiveItem);
  ASSERT_TRUE(WaitFrames(w, 1));
  PMcSim_SetNeverIdle neverIdle = sim_->setNeverIdle;
  ASSERT_NE(neverIdle, nullptr);
  neverIdle(1);
  w.MayClose = true;
  w.CloseAction = caFree;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.Close());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  neverIdle(0);
  PumpUntil([&] { return window_.isNull(); });
}

TEST_F(SourceWindow, DeletedWithoutItsCloseRoadClosesTheDriverFirst) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.LiveItemClick(w.LiveItem);
  ASSERT_TRUE(WaitFrames(w, 2));
  delete &w;  // the source's own end: no close road
  EXPECT_TRUE(window_.isNull());
  EXPECT_EQ(Markers({"FormDestroy"}), (std::vector<std::string>{"FormDestroy - Begin", "FormDestroy - End"}));
  PumpEvents();  // frames still queued for the window are dropped
}

TEST_F(SourceWindow, LiveOnEnterAndExitOnSnapRoundTripThroughTheRegistry) {
  {
    TFormSource& w = Create();
    w.LiveonEnterItemClick();
    w.ExitonSnapItemClick();
    w.ExitonSnapItemClick();
    EXPECT_TRUE(w.LiveonEnterItem->isChecked());
    EXPECT_FALSE(w.ExitonSnapItem->isChecked());
    w.resize(500, 300);
    w.FormClose();
    delete window_.data();
  }
  EXPECT_EQ(ReadRoot("AOI", "LoE"), "1");
  EXPECT_EQ(ReadRoot("AOI", "EoS"), "0");
  TFormSource& again = Create();
  EXPECT_TRUE(again.LiveonEnterItem->isChecked());
  EXPECT_FALSE(again.ExitonSnapItem->isChecked());
  EXPECT_EQ(again.size(), QSize(500, 300));
}

TEST_F(SourceWindow, LiveOnEnterTogglesLiveAtEveryActivation) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.LiveonEnterItemClick();
  w.FormActivate();
  EXPECT_TRUE(w.kelMultiCam->IsLive());
  w.FormActivate();
  EXPECT_FALSE(w.kelMultiCam->IsLive());
  EXPECT_FALSE(w.tbLive->isChecked());
}

// Each acquisition the application starts shows the window again: with Live on Enter it goes live each time,
// once, however quickly the application hid and showed it.
TEST_F(SourceWindow, LiveOnEnterGoesLiveEveryTimeTheWindowIsShown) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.LiveonEnterItemClick();
  for (int session = 0; session < 3; ++session) {
    SCOPED_TRACE(session);
    w.SetUIVisible(true);
    PumpEvents();
    EXPECT_TRUE(w.kelMultiCam->IsLive());
    EXPECT_TRUE(w.tbLive->isChecked());
    w.SnapItemClick(w.SnapItem);  // frozen, as before the user's exit
    ASSERT_FALSE(w.kelMultiCam->IsLive());
    w.SetUIVisible(false);
  }
}

// View > Actual size: every pixel of the picture can be seen, pixel (0, 0) when scrolled to the origin and the
// last one when scrolled to the end, never under the image area's frame. Fit to window: the whole picture inside
// the frame, nothing to scroll.
TEST_F(SourceWindow, ActualSizeShowsEveryPixelAndFitToWindowTheWholePicture) {
  const fs::path camera = dir_ / "WIDE.cam";  // larger than the image area
  std::ofstream(camera) << "Width = 800\nHeight = 600\nColorKind = 1\nFrameRate = 400\n";
  TFormSource& w = CreateWithChannel(camera.string());
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(PumpUntil([&] { return w.FramesHandled > 0; }));
  w.SetUIVisible(true);
  PumpEvents();
  QWidget* viewport = w.ScrollBox->viewport();
  ASSERT_LT(viewport->width(), 800);
  ASSERT_LT(viewport->height(), 600);
  TkelImage* image = w.ShownImage();
  auto grey = [&](int x, int y) { return QRgb(image->GetScanLine(y)[x]) * 0x010101u; };

  w.ActualSizeItem->trigger();
  w.ScrollBox->horizontalScrollBar()->setValue(0);
  w.ScrollBox->verticalScrollBar()->setValue(0);
  QImage shot = viewport->grab().toImage();
  EXPECT_EQ(shot.pixel(2, 2) & 0xFFFFFF, grey(0, 0)) << "pixel (0, 0) next to the frame";
  EXPECT_EQ(shot.pixel(3, 2) & 0xFFFFFF, grey(1, 0));
  EXPECT_EQ(shot.pixel(2, 3) & 0xFFFFFF, grey(0, 1));
  w.ScrollBox->horizontalScrollBar()->setValue(w.ScrollBox->horizontalScrollBar()->maximum());
  w.ScrollBox->verticalScrollBar()->setValue(w.ScrollBox->verticalScrollBar()->maximum());
  shot = viewport->grab().toImage();
  const int right = viewport->width() - 3, bottom = viewport->height() - 3;
  EXPECT_EQ(shot.pixel(right, bottom) & 0xFFFFFF, grey(799, 599)) << "the last pixel next to the frame";
  EXPECT_EQ(shot.pixel(right - 1, bottom) & 0xFFFFFF, grey(798, 599));

  w.FitToWindowItem->trigger();
  PumpEvents();
  EXPECT_DOUBLE_EQ(w.kelMultiImageCtrl->GetScale(),
                   FitScale(viewport->width(), viewport->height(), 800, 600, BS_SINGLE));
  EXPECT_EQ(w.kelMultiImageCtrl->size(), viewport->size());
  EXPECT_EQ(w.ScrollBox->horizontalScrollBar()->maximum(), 0);
  EXPECT_EQ(w.ScrollBox->verticalScrollBar()->maximum(), 0);
  shot = viewport->grab().toImage();
  EXPECT_EQ(shot.pixel(2, 2) & 0xFFFFFF, grey(0, 0));
  w.ViewMenuClick();
  EXPECT_FALSE(w.ActualSizeItem->isChecked());
}

// Beside a picture smaller than the window, and around it, the window shows its own colour, not whatever the
// screen held before (here: the notice of a channel not yet open).
TEST_F(SourceWindow, EveryPartOfThePictureAreaIsPainted) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");  // 64 x 48
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(PumpUntil([&] { return w.FramesHandled > 0; }));
  w.SetUIVisible(true);
  w.resize(900, 700);
  PumpEvents();
  QWidget* viewport = w.ScrollBox->viewport();
  ASSERT_GT(viewport->width(), 64 + 100);
  const QColor unpainted(255, 0, 255);
  for (bool fit : {false, true}) {
    SCOPED_TRACE(fit ? "fitted" : "actual size");
    (fit ? w.FitToWindowItem : w.ActualSizeItem)->trigger();
    PumpEvents();
    QPixmap picture(viewport->size());
    picture.fill(unpainted);
    viewport->render(&picture, QPoint(), QRegion(), QWidget::DrawChildren);
    const QImage image = picture.toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y) == unpainted;
    EXPECT_EQ(count, 0);
    EXPECT_EQ(image.pixelColor(viewport->width() - 10, viewport->height() - 10), w.palette().color(QPalette::Window));
  }
}

// A camera that delivers the next frame as soon as the window releases the previous one: every picture the
// window paints, and every transfer, holds exactly one frame (the simulator's ramp (x + y + f) mod 256).
TEST_F(SourceWindow, AFreeRunningCameraIsNeverPaintedOrTransferredHalfWritten) {
  const fs::path camera = dir_ / "FREE.cam";
  std::ofstream(camera) << "Width = 640\nHeight = 480\nColorKind = 1\nFrameRate = 0\n";
  TFormSource& w = CreateWithChannel(camera.string());
  w.SetUIVisible(true);
  PumpEvents();
  QWidget* viewport = w.ScrollBox->viewport();
  const QPoint at = viewport->mapTo(&w, QPoint(0, 0));
  const int inset = w.kelMultiImageCtrl->ImageInset();
  const int cols = std::min(640, viewport->width() - 2 * inset), rows = std::min(480, viewport->height() - 2 * inset);
  ASSERT_GT(cols, 100);
  ASSERT_GT(rows, 100);
  // The paints of the image control, as the window system got them (the offscreen screen reads the window's
  // backing store, which only painting writes).
  struct PaintCounter : QObject {
    int Paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
      Paints += e->type() == QEvent::Paint;
      return false;
    }
  } counter;
  w.kelMultiImageCtrl->installEventFilter(&counter);
  auto torn = [&](const QImage& picture, int left, int top) {
    const int f = (qRed(picture.pixel(left + 5, top)) - 5 + 256) % 256;
    for (int y = 0; y < rows; ++y)
      for (int x = y == 0 ? 4 : 0; x < cols; ++x)
        if (qRed(picture.pixel(left + x, top + y)) != (x + y + f) % 256) return true;
    return false;
  };
  w.LiveItemClick(w.LiveItem);
  int checked = 0, halves = 0, seen = 0;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (checked < 200 && std::chrono::steady_clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    if (counter.Paints == seen) continue;
    seen = counter.Paints;
    const QImage shot = w.screen()->grabWindow(w.winId(), at.x(), at.y(), viewport->width(), viewport->height()).toImage();
    ASSERT_FALSE(shot.isNull());
    ++checked;
    halves += torn(shot, inset, inset);
  }
  EXPECT_GE(checked, 50) << "too few paints to judge";
  EXPECT_EQ(halves, 0) << "of " << checked << " paints";

  // Exit and return image while the camera runs: the transfer bitmap holds one frame too.
  w.ExitItemClick();
  PumpEvents();
  ASSERT_TRUE(w.BuildTransferDIB());
  const std::span<uint8_t> bmp = w.TransferStream();
  const BITMAPINFOHEADER header = LoadInfoHeader(bmp.data());
  ASSERT_EQ(header.biBitCount, 8);
  QImage picture(640, 480, QImage::Format_RGB32);
  const uint8_t* bits = bmp.data() + 40 + 4 * 256;
  for (int y = 0; y < 480; ++y)
    for (int x = 0; x < 640; ++x) picture.setPixel(x, y, qRgb(bits[(479 - y) * 640 + x], 0, 0));
  EXPECT_FALSE(torn(picture, 0, 0)) << "the transferred frame";
}

// The region the window draws follows the area of interest to another camera's picture.
TEST_F(SourceWindow, TheRegionFollowsTheAreaOfInterestToAnotherCamera) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");  // 64 x 48
  ASSERT_EQ(w.SetAOI({8, 4, 60, 40}), 0);
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile("TBAYER3.CAM");  // 40 x 24
    return QDialog::Accepted;
  };
  w.CameraItemClick();
  EXPECT_EQ(w.GetAOI(), (TRect{8, 4, 40, 24}));
  EXPECT_TRUE(w.kelRegion->isVisibleTo(&w));
  EXPECT_EQ(w.kelRegion->geometry(), QRect(2 + 8, 2 + 4, 32, 20));
}

TEST_F(SourceWindow, AreaOfInterestIsLimitedToTheImage) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");  // 64 x 48
  EXPECT_EQ(w.SetAOI({8, 4, 40, 30}), 0);
  EXPECT_EQ(w.GetAOI(), (TRect{8, 4, 40, 30}));
  EXPECT_TRUE(w.kelRegion->isVisibleTo(&w));
  EXPECT_EQ(w.kelRegion->geometry(), QRect(2 + 8, 2 + 4, 32, 26)) << "over the picture, inside the frame";
  // Areas that reach the picture's far edges end there too, not short of them by the frame.
  const struct {
    TRect AOI;
    QRect Region;
  } edges[] = {
      {{32, 24, 64, 48}, QRect(2 + 32, 2 + 24, 32, 24)},
      {{0, 0, 64, 47}, QRect(2, 2, 64, 47)},
      {{1, 0, 64, 48}, QRect(2 + 1, 2, 63, 48)},
  };
  for (const auto& e : edges) {
    EXPECT_EQ(w.SetAOI(e.AOI), 0);
    EXPECT_EQ(w.kelRegion->geometry(), e.Region) << e.AOI.Left << "," << e.AOI.Top << "," << e.AOI.Right << ","
                                                 << e.AOI.Bottom;
  }
  EXPECT_EQ(w.SetAOI({-5, 0, 100, 48}), 10);
  EXPECT_EQ(w.GetAOI(), (TRect{0, 0, 64, 48}));
  EXPECT_EQ(w.ResetAOI(), (TRect{0, 0, 64, 48}));
  EXPECT_FALSE(w.kelRegion->isVisibleTo(&w));
  EXPECT_EQ(w.GetImageWidth(), 64);
  EXPECT_EQ(w.GetImageHeight(), 48);
}

}  // namespace
