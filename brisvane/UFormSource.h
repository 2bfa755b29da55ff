// TFormSource: the data source's acquisition window on the shared base, and the real TDsWindow.
//
// API for the source (twain/):
//   - new TFormSource(): runs the creation steps (driver, boards, settings under SettingsRootKey(), which
//     is the data source's root unless the process declared itself the capture application) and stays
//     hidden. It needs a QApplication on the calling thread. The source then sets OnXferReady,
//     OnCloseDSReq, OnDSDeviceEvent and drives it only through the TDsWindow interface.
//   - SetUIVisible(true/false) shows or hides it (hiding allows the next close, showing starts a session whose
//     first user close is again a close request); the user's closes never close the window or the driver,
//     they ask the application to close the source. Close() runs the close road and answers whether the
//     window closed; with CloseAction == caFree it then deletes itself from the event loop (deleteLater),
//     so the source forgets the pointer once Close() answers true.
//   - PostExitAndReturn() posts WM_EXITANDRETURN; the exit road posts WM_NOTIFYSOURCE, whose handler
//     raises OnCloseDSReq or OnXferReady from the event loop. The user's close raises OnCloseDSReq from the
//     event loop too.
//   - AcquireWithoutUI() snaps, waits in a local event loop until the frame has been handled or the
//     acquisition timeout has passed, then posts WM_EXITANDRETURN (one exit road, also with Exit on Snap).
//   - A TDsUserInterface may delete the window directly (DisposeWindow): the destructor closes the
//     driver first when the close road never ran.
#pragma once

#include <QEvent>
#include <string>
#include <cstdint>

#include "twain/kelTWAINDSWindow.h"
#include "twain/kelTWAINDSXferBitmap.h"
#include "ui/UAcquireFormBase.h"

class QLabel;

class TFormSource : public TAcquireFormBase, public TDsWindow {
  Q_OBJECT

 public:
  // The two messages the window posts to itself.
  static constexpr QEvent::Type WM_EXITANDRETURN = static_cast<QEvent::Type>(QEvent::User + 1999);
  static constexpr QEvent::Type WM_NOTIFYSOURCE = static_cast<QEvent::Type>(QEvent::User + 2000);
  // The longest wait of the close query for live acquisition to end.
  static constexpr int kCloseQueryWaitMs = 2000;
  // The longest wait for a frame when acquiring without user interface, beyond the settle time.
  static constexpr int kAcquireTimeoutMs = 5000;

  explicit TFormSource(QWidget* Parent = nullptr);
  ~TFormSource() override;

  // ---- TDsWindow -------------------------------------------------------------------------------------
  void SetAppIdentity(const TW_IDENTITY& Identity) override;
  void SetUIVisible(bool Visible) override;
  void AcquireWithoutUI() override;
  void PostExitAndReturn() override;
  bool Close() override;
  TkelImage* ShownImage() override;
  bool DriverOpened() const override { return DriverOpened_; }
  int32_t GetImageWidth() override;
  int32_t GetImageHeight() override;
  TRect GetAOI() override { return Xfer.AOI; }
  TRect ResetAOI() override;
  uint16_t SetAOI(TRect Rect) override;
  bool BuildTransferDIB() override;
  void ClearTransferDIB() override;
  std::span<uint8_t> TransferStream() override;
  TW_HANDLE TakeTransferDIB() override;
  uint8_t SaveImageToFile(const std::string& FileName, TkelFileFormat Fallback) override;
  void ShowMessageWhileVisible(const std::string& Text) override;
  void ShowWarningWhileVisible(const std::string& Text) override;
  std::string AcquisitionUnavailable() override;
  // A picture behind the notice is none: Save and Print would give what the window does not show.
  bool HasImage() override;

  // The two message handlers.
  void WMExitAndReturn();
  void WMNotifySourceEvent();

  // ---- state -----------------------------------------------------------------------------------------
  TW_IDENTITY AppIdentity{};
  // The area of interest (Xfer.AOI, image pixels) and the cached transfer bitmap.
  TDsTransferBitmap Xfer;
  // Frames handled since creation (for waits on a frame).
  int64_t FramesHandled = 0;
  // Over the image area while nothing can be acquired: what is missing and how to choose a channel.
  QLabel* AcquisitionNotice = nullptr;
  // True when the current channel is open on the driver.
  bool ChannelOpen() const;

 public slots:
  void FormActivate() override;
  void ExitItemClick() override;
  void LiveItemClick(QObject* Sender) override;
  void SnapItemClick(QObject* Sender) override;
  void SelectBoardItemClick() override;
  void CameraItemClick() override;
  void ScrollBoxResize() override;
  void kelMultiCamImageReady(int32_t ImageIndex, int32_t Count, intptr_t Context) override;

 protected:
  // The picture in the new camera's shape, the area of interest refitted to it, the notice.
  void ShowOpenedChannel(int Mode) override;

 public:
  // The close query and the close handler, as the close road runs them.
  void FormCloseQuery(bool& CanClose);
  void FormClose();

 protected:
  bool event(QEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void FormCreate();
  // The area of interest, Live on Enter and Exit on Snap as stored (read with the window's other values).
  void LoadSourceSettings();
  // Raises OnCloseDSReq from the event loop, after the close handler that asks has returned: the application
  // may close the source inside its answer, which closes this window, and no window closes inside its own close.
  void PostCloseRequest();
  // Places the region rectangle over the area of interest (image pixels) at the control's scale.
  void PlaceRegion(const TRect& Rect, bool Visible);
  // Shows the notice exactly while nothing can be acquired.
  void UpdateAcquisitionNotice() noexcept;
  // Updates the notice when a command that opens or closes the channel ends, however it ends.
  struct TNoticeUpdate {
    TFormSource* Window;
    ~TNoticeUpdate() { Window->UpdateAcquisitionNotice(); }
  };

  // The picture's size when a channel last opened: the size the area of interest refers to.
  int32_t OpenedWidth_ = 0;
  int32_t OpenedHeight_ = 0;
  bool Closed_ = false;
  // The serial camera library this window loaded, until its close road or its destruction gives it back, once:
  // a window deleted after the next one has come must not take it from that one.
  bool HoldsSvs_ = false;
  // While acquiring without user interface the caller runs the exit road itself.
  bool AcquiringWithoutUI_ = false;
  // Exit on Snap waits for the snapped frame before the exit road is posted.
  bool ExitAfterFrame_ = false;
  uint64_t ExitGeneration_ = 0;
  // Showing the window entered it (Live on Enter has run): its own activation, when it comes, is not a second
  // entry. An application that hides and shows the window at once may leave it active throughout, and then
  // no activation comes at all.
  bool EnteredByShow_ = false;
};
