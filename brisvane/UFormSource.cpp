#include "brisvane/UFormSource.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QStatusBar>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>
#include <cmath>
#include <thread>
#include <utility>

#include "formats/kelImageFileMgr.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"
#include "image/kelRegion.h"
#include "platform/registry.h"
#include "twain/uTwnDlgHandle.h"
#include "ui/UFrameView.h"
#include "ui/uWindowServices.h"

namespace {
// The data source's save dialog does not offer these.
constexpr uint32_t kSourceHiddenFormats =
    FormatBit(FF_CRI) | FormatBit(FF_PBM) | FormatBit(FF_PGM) | FormatBit(FF_PPM) | FormatBit(FF_ICO);
}  // namespace

TFormSource::TFormSource(QWidget* Parent) : TAcquireFormBase(Parent) {
  // The loop is the host application's: closing this window, its last one shown, must not end it.
  setAttribute(Qt::WA_QuitOnClose, false);
  FormCreate();
}

void TFormSource::FormCreate() {
  DriverOpened_ = true;
  MayClose = false;
  setWindowTitle(CaptionPrefix());
  kelMultiImageCtrl->SetScaleToFit(false);
  kelMultiImageCtrl->SetScale(1.0);

  // The stored colour mode is the one the window keeps: each channel opened from here on shows it, when its camera
  // has a pattern.
  BayerMode = 0;
  LoadWindowSettings();
  BayerMode = ClampBayerMode(BayerMode);
  UpdateActions();

  try {
    kelMultiCam->OpenDriver();
    DetectBoard();
  } catch (const std::exception& e) {
    DriverOpened_ = false;
    ShowMessage(this, QString::fromUtf8(e.what()));
  }

  for (QObject* handle : {static_cast<QObject*>(this), static_cast<QObject*>(menuBar()),
                          static_cast<QObject*>(ToolBar), static_cast<QObject*>(statusBar()),
                          static_cast<QObject*>(kelRegion)})
    AddDialogHandle(reinterpret_cast<uintptr_t>(handle));

  tbExit->setToolTip(QStringLiteral("Exit and return image"));
  AutosaveItem->setVisible(false);
  ExitItem->setText(QStringLiteral("E&xit and return image"));

  CloseAction = caNone;
  Xfer.AOI = {};

  kelMultiCam->OnTrigViolate = nullptr;
  kelMultiCam->OnClusterUnavaliable = nullptr;
  kelMultiCam->OnOverrun = nullptr;
  DeleteStatusPanel(kTriggerViolationPanel);
  DeleteStatusPanel(kSurfaceViolationPanel);
  DeleteStatusPanel(kOverrunPanel);

  HoldsSvs_ = LoadSvsLibrary();

  SetToolButtonVisible(tbLiveAll, false);
  ToolButton1->setVisible(false);
  SetToolButtonVisible(tbAutoSave, false);
  WindowMenu->menuAction()->setVisible(false);

  OnCloseDSReq = nullptr;
  OnXferReady = nullptr;
  ResetAOI();

  LoadSourceSettings();

  RestartFrameRate();

  ImageFileMgr().SetEnabledFormats(ImageFileMgr().EnabledFormats() & ~kSourceHiddenFormats);

  NothingToTransfer = true;
  TrigViolationCount = OverrunCount = SurfaceViolationCount = 0;
  kelRegion->hide();

  AcquisitionNotice = NewNoticeLabel(ScrollBox->viewport(), QStringLiteral("AcquisitionNotice"));
  ScrollBoxResize();
  UpdateAcquisitionNotice();
}

void TFormSource::LoadSourceSettings() {
  // Read with the window's other values (LoadWindowSettings); an edge the store lacks is the picture's.
  const TWindowSettings& stored = StoredWindow;
  Xfer.AOI.Left = stored.AOILeft;
  Xfer.AOI.Top = stored.AOITop;
  Xfer.AOI.Right = stored.AOIRight.value_or(GetImageWidth());
  Xfer.AOI.Bottom = stored.AOIBottom.value_or(GetImageHeight());
  LiveOnEnter = stored.LiveOnEnter;
  ExitOnSnap = stored.ExitOnSnap;
  UpdateActions();
}

TFormSource::~TFormSource() {
  DebugMarker("FormDestroy - Begin");
  // The live-adjustment windows hold the component and the serial camera: they go before either.
  CloseLiveDialogs();
  // The driver stops writing into the images before anything it writes into goes away, also when the
  // window is deleted without its close road.
  if (kelMultiCam != nullptr) kelMultiCam->CloseDriver();
  DriverOpened_ = false;
  ScrollBox->SetBayerMode(0);
  ClearTransferDIB();
  if (std::exchange(HoldsSvs_, false)) UnloadSvsLibrary();
  ClearDialogHandles();
  DebugMarker("FormDestroy - End");
}

// ---- TDsWindow ----------------------------------------------------------------------------------------------

void TFormSource::SetAppIdentity(const TW_IDENTITY& Identity) { AppIdentity = Identity; }

void TFormSource::SetUIVisible(bool Visible) {
  if (Visible == isVisible()) return;
  if (Visible) {
    // Every session the source opens starts afresh: the user's first close in it is again a close request.
    MayClose = false;
    show();
    raise();
    activateWindow();
    EnteredByShow_ = true;
    Guarded(this, [this] { FormActivate(); });
  } else {
    hide();
    MayClose = true;
  }
}

void TFormSource::AcquireWithoutUI() {
  NothingToTransfer = true;
  if (!ChannelOpen()) {
    // No frame can come: the exit road reports at once that there is nothing to transfer.
    PostExitAndReturn();
    return;
  }
  const int64_t before = FramesHandled;
  AcquiringWithoutUI_ = true;
  try {
    SnapItemClick(nullptr);
  } catch (...) {
    AcquiringWithoutUI_ = false;
    throw;
  }
  AcquiringWithoutUI_ = false;
  // The frame reaches the window through the event loop: wait there for it, within a bound.
  if (DriverOpened_ && FramesHandled == before) {
    QEventLoop loop;
    QDeadlineTimer deadline(kAcquireTimeoutMs);
    while (FramesHandled == before && !deadline.hasExpired())
      loop.processEvents(QEventLoop::ExcludeUserInputEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  PostExitAndReturn();
}

void TFormSource::PostExitAndReturn() {
  // Low priority: a frame already queued is handled before the exit road looks at the image.
  QCoreApplication::postEvent(this, new QEvent(WM_EXITANDRETURN), Qt::LowEventPriority);
}

bool TFormSource::Close() {
  Closed_ = false;
  close();
  return Closed_;
}

TkelImage* TFormSource::ShownImage() { return kelMultiImageCtrl->GetImage(); }

int32_t TFormSource::GetImageWidth() {
  TkelImage* image = ShownImage();
  return image != nullptr ? image->Width() : 0;
}

int32_t TFormSource::GetImageHeight() {
  TkelImage* image = ShownImage();
  return image != nullptr ? std::abs(image->Height()) : 0;
}

void TFormSource::PlaceRegion(const TRect& Rect, bool Visible) {
  const double scale = kelMultiImageCtrl->GetScale();
  auto at = [scale](int32_t v) { return static_cast<int>(std::nearbyint(v * scale)); };
  // The picture's place inside the control's frame: the region's limits end where the picture ends.
  const int inset = kelMultiImageCtrl->ImageInset();
  kelRegion->SetMaxWidth(std::max(inset + at(GetImageWidth()), kelRegion->MaxWidth()));
  kelRegion->SetMaxHeight(std::max(inset + at(GetImageHeight()), kelRegion->MaxHeight()));
  kelRegion->SetBounds(QRect(inset + at(Rect.Left), inset + at(Rect.Top), at(Rect.Right - Rect.Left),
                             at(Rect.Bottom - Rect.Top)));
  kelRegion->setVisible(Visible);
}

TRect TFormSource::ResetAOI() {
  const TRect r = Xfer.ResetAOI(GetImageWidth(), GetImageHeight());
  PlaceRegion(r, false);
  return r;
}

uint16_t TFormSource::SetAOI(TRect Rect) {
  const TAOIOutcome outcome = Xfer.SetAOI(Rect, GetImageWidth(), GetImageHeight());
  if (outcome.MoveRegion) PlaceRegion(outcome.Region, outcome.RegionVisible);
  return outcome.Result;
}

bool TFormSource::BuildTransferDIB() { return Xfer.Build(ShownImage(), Settings.Units, Settings.XRes, Settings.YRes); }

void TFormSource::ClearTransferDIB() { Xfer.Clear(); }

std::span<uint8_t> TFormSource::TransferStream() { return Xfer.Stream(); }

TW_HANDLE TFormSource::TakeTransferDIB() { return Xfer.TakeBlock(); }

uint8_t TFormSource::SaveImageToFile(const std::string& FileName, TkelFileFormat Fallback) {
  const uint8_t error = Xfer.SaveToFile(ShownImage(), FileName, Fallback);
  if (error != 0) ShowWarningWhileVisible(SaveFailureText(FileName, error));
  return error;
}

void TFormSource::ShowMessageWhileVisible(const std::string& Text) {
  // A hidden window has no user to answer a modal box.
  if (isVisible()) ShowMessage(this, QString::fromStdString(Text), QString());
}

void TFormSource::ShowWarningWhileVisible(const std::string& Text) {
  if (isVisible()) ShowWarning(this, QString::fromStdString(Text));
}

bool TFormSource::ChannelOpen() const {
  if (!DriverOpened_ || !kelMultiCam->Opened()) return false;
  const TkelBoardConfig& board = kelMultiCam->Board(BoardIndex);
  return ChannelIndex >= 0 && ChannelIndex < static_cast<int32_t>(board.Connects.size()) &&
         board.Connects[static_cast<size_t>(ChannelIndex)].ChannelHandle != 0;
}

bool TFormSource::HasImage() { return ChannelOpen() && TAcquireFormBase::HasImage(); }

std::string TFormSource::AcquisitionUnavailable() {
  if (BoardTypeTraits(kelMultiCam->GetBoardType(BoardIndex)).Caption[0] == '\0') return kNoBoardNotice;
  if (!ChannelOpen()) return kNoChannelNotice;
  return {};
}

void TFormSource::ShowOpenedChannel(int Mode) {
  TAcquireFormBase::ShowOpenedChannel(Mode);
  // What the window shows is what it transfers: the area of interest follows the picture's new size.
  const int32_t width = GetImageWidth(), height = GetImageHeight();
  const TAOIOutcome outcome = Xfer.RefitAOI(OpenedWidth_, OpenedHeight_, width, height);
  OpenedWidth_ = width;
  OpenedHeight_ = height;
  if (outcome.MoveRegion) PlaceRegion(outcome.Region, outcome.RegionVisible);
  UpdateAcquisitionNotice();
  // The source's capabilities that describe the camera follow it (a copy: the answer may change the handler).
  if (auto opened = OnChannelOpened) opened(this);
}

void TFormSource::UpdateAcquisitionNotice() noexcept {
  // Channels open while the window is made, before its notice exists.
  if (AcquisitionNotice == nullptr) return;
  try {
    const std::string why = AcquisitionUnavailable();
    AcquisitionNotice->setText(QString::fromStdString(why));
    AcquisitionNotice->setVisible(!why.empty());
    AcquisitionNotice->raise();
    UpdateActions();
  } catch (...) {
    // A notice that cannot be updated leaves the window as it was.
  }
}

// ---- messages -----------------------------------------------------------------------------------------------

bool TFormSource::event(QEvent* Event) {
  if (Event->type() == WM_EXITANDRETURN) {
    WMExitAndReturn();
    return true;
  }
  if (Event->type() == WM_NOTIFYSOURCE) {
    WMNotifySourceEvent();
    return true;
  }
  return TAcquireFormBase::event(Event);
}

void TFormSource::WMExitAndReturn() {
  Guarded(this, [this] { ExitItemClick(); });
}

void TFormSource::WMNotifySourceEvent() {
  Guarded(this, [this] { WMNotifySource(); });
}

// ---- handlers -----------------------------------------------------------------------------------------------

void TFormSource::changeEvent(QEvent* Event) {
  if (Event->type() == QEvent::ActivationChange && (!isActiveWindow() || std::exchange(EnteredByShow_, false))) {
    EnteredByShow_ = false;
    QMainWindow::changeEvent(Event);
    return;
  }
  TAcquireFormBase::changeEvent(Event);
}

void TFormSource::FormActivate() {
  if (LiveOnEnter) LiveItemClick(LiveItem);
}

void TFormSource::LiveItemClick(QObject* Sender) {
  if (!ChannelOpen()) {
    // Nothing would happen: the user hears why instead.
    LiveOn = false;
    UpdateActions();
    ShowMessageWhileVisible(AcquisitionUnavailable());
    return;
  }
  TAcquireFormBase::LiveItemClick(Sender);
}

void TFormSource::SelectBoardItemClick() {
  const TNoticeUpdate update{this};
  TAcquireFormBase::SelectBoardItemClick();
}

void TFormSource::CameraItemClick() {
  const TNoticeUpdate update{this};
  TAcquireFormBase::CameraItemClick();
}

void TFormSource::ScrollBoxResize() {
  TAcquireFormBase::ScrollBoxResize();
  if (AcquisitionNotice != nullptr) AcquisitionNotice->setGeometry(ScrollBox->viewport()->rect());
}

void TFormSource::SnapItemClick(QObject* Sender) {
  if (!ChannelOpen()) {
    ShowMessageWhileVisible(AcquisitionUnavailable());
    return;
  }
  const bool freezing = LiveOn;
  const int64_t before = FramesHandled;
  TAcquireFormBase::SnapItemClick(Sender);
  if (!ExitOnSnap || AcquiringWithoutUI_) return;
  // A snapped frame that has not reached the window yet would leave the exit road nothing to hand over:
  // the road then starts once the frame is handled, or after the acquisition timeout without one.
  if (!freezing && FramesHandled == before && DriverOpened_ && kelMultiCam->GetChannelHandle() != 0) {
    const uint64_t generation = ++ExitGeneration_;
    ExitAfterFrame_ = true;
    QTimer::singleShot(kAcquireTimeoutMs, this, [this, generation] {
      if (!ExitAfterFrame_ || generation != ExitGeneration_) return;
      ExitAfterFrame_ = false;
      PostExitAndReturn();
    });
    return;
  }
  PostExitAndReturn();
}

void TFormSource::kelMultiCamImageReady(int32_t ImageIndex, int32_t Count, intptr_t Context) {
  ++FramesHandled;
  TAcquireFormBase::kelMultiCamImageReady(ImageIndex, Count, Context);
  if (ExitAfterFrame_) {
    ExitAfterFrame_ = false;
    PostExitAndReturn();
  }
}

void TFormSource::ExitItemClick() {
  DebugMarker("ExitItemClick - Begin");
  if (DriverOpened_) {
    SelectCurrentChannel();
    if (kelMultiCam->IsLive()) SnapItemClick(this);
    TkelImage* image = ShownImage();
    // What the window shows is what it hands over: without a channel the notice covers the picture.
    NothingToTransfer = !ChannelOpen() || image == nullptr || image->IsEmpty() || !image->Modified();
  } else {
    NothingToTransfer = true;
  }
  QCoreApplication::postEvent(this, new QEvent(WM_NOTIFYSOURCE), Qt::LowEventPriority);
  DebugMarker("ExitItemClick - End");
}

// ---- close road ---------------------------------------------------------------------------------------------

void TFormSource::FormCloseQuery(bool& CanClose) {
  CanClose = MayClose;
  DebugMarker("FormCloseQuery - Begin");
  if (DriverOpened_ && kelMultiCam->IsLive()) {
    SnapItemClick(this);
    // Bounded: a channel that never stops must not hang the host.
    QDeadlineTimer deadline(kCloseQueryWaitMs);
    while (kelMultiCam->IsLive() && !deadline.hasExpired()) std::this_thread::yield();
    if (kelMultiCam->IsLive()) kelMultiCam->Stop();
  }
  if (!MayClose) {
    MayClose = true;
    PostCloseRequest();
    DebugMarker("FormClose - OnNotifyXferReady");
  }
  DebugMarker("FormCloseQuery - End");
}

void TFormSource::PostCloseRequest() {
  QMetaObject::invokeMethod(
      this,
      [this] {
        // A copy: the application's answer may take the handler away while it runs.
        if (auto request = OnCloseDSReq) Guarded(this, [&] { request(this); });
      },
      Qt::QueuedConnection);
}

void TFormSource::FormClose() {
  DebugMarker("FormClose - Begin");
  SaveWindowSettings();
  DebugMarker("CloseBoard - Begin");
  // The live-adjustment windows hold the component and the serial camera: they go before either.
  CloseLiveDialogs();
  if (DriverOpened_) {
    kelMultiCam->CloseChannel(BoardIndex, ChannelIndex);
    kelMultiCam->CloseDriver();
  }
  if (std::exchange(HoldsSvs_, false)) UnloadSvsLibrary();
  DebugMarker("CloseBoard - End");
  DriverOpened_ = false;
  DebugMarker("FormClose - End");
}

void TFormSource::closeEvent(QCloseEvent* Event) {
  bool canClose = true;
  Guarded(this, [&] { FormCloseQuery(canClose); });
  // Only the source's own close frees the window. A close that would leave it in place is the user's: it stays
  // a request to the application, each time, and the driver stays open for the window that stays.
  if (canClose && CloseAction == caNone) {
    canClose = false;
    PostCloseRequest();
  }
  if (!canClose) {
    Event->ignore();
    return;
  }
  Guarded(this, [&] { FormClose(); });
  switch (CloseAction) {
    case caFree:
      Event->accept();
      Closed_ = true;
      deleteLater();
      break;
    case caHide:
      Event->accept();
      Closed_ = true;
      break;
    case caMinimize:
      Event->ignore();
      showMinimized();
      break;
    case caNone:
    default:
      Event->ignore();
      break;
  }
}
