// What the data source needs of its acquisition window, in one interface: the real window implements it
// with widgets, the tests with a double. Nothing here depends on a widget toolkit.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "image/kelImageTypeDef.h"
#include "platform/wintypes.h"
#include "twain/kelTWAINDSSettings.h"
#include "twain/twain.h"

class TkelImage;

enum TCloseAction : uint8_t { caNone = 0, caHide = 1, caFree = 2, caMinimize = 3 };

class TDsWindow {
 public:
  TDsWindow() : Settings(*this) {}
  virtual ~TDsWindow() = default;
  TDsWindow(const TDsWindow&) = delete;
  TDsWindow& operator=(const TDsWindow&) = delete;

  // ---- toward the source -------------------------------------------------------------------------------------
  // Set by the source when it opens, cleared when it closes; each is raised only while set.
  std::function<void(TDsWindow* Sender)> OnXferReady;
  std::function<void(TDsWindow* Sender)> OnCloseDSReq;
  std::function<void(TDsWindow* Sender, TW_DEVICEEVENT& Event)> OnDSDeviceEvent;
  // A channel opened in the window, whichever road opened it: the shown picture has the camera's shape and
  // format, so what the source derives from the camera is derived again.
  std::function<void(TDsWindow* Sender)> OnChannelOpened;

  // ---- window state the source reads and sets ----------------------------------------------------------------
  // The close query answers with MayClose; hiding a shown window sets it, showing it clears it. Only a close
  // with CloseAction caFree (the source's) closes the window; the user's closes are requests to the application.
  bool MayClose = false;
  // True when the exit road had no new image to hand over.
  bool NothingToTransfer = true;
  // What the close road does with the window: with caFree it frees itself once back in the event loop.
  TCloseAction CloseAction = caNone;

  // ---- services ----------------------------------------------------------------------------------------------
  virtual void SetAppIdentity(const TW_IDENTITY& Identity) = 0;
  // Shows or hides the window when Visible differs from its visibility; hiding sets MayClose, showing clears it.
  virtual void SetUIVisible(bool Visible) = 0;
  // Snaps one frame without showing the window, waiting for it in a bounded local event loop, then posts
  // WM_EXITANDRETURN so that the exit road (and with it the notification) follows from the event loop.
  // NothingToTransfer stays set until the exit road decides.
  virtual void AcquireWithoutUI() = 0;
  // Posts WM_EXITANDRETURN to the window: its exit road runs from the event loop, after the caller returns.
  virtual void PostExitAndReturn() = 0;
  // The platform's close: the close query, then the close handler. True when the window closed.
  virtual bool Close() = 0;

  // ---- what the data-source settings read --------------------------------------------------------------------
  // The image the window shows (null before a channel exists).
  virtual TkelImage* ShownImage() = 0;
  virtual bool DriverOpened() const = 0;

  // ---- transfer services -------------------------------------------------------------------------------------
  virtual int32_t GetImageWidth() = 0;
  virtual int32_t GetImageHeight() = 0;
  virtual TRect GetAOI() = 0;
  virtual TRect ResetAOI() = 0;
  // 0, or TWCC_BADVALUE when the rectangle had to be limited to the image.
  virtual uint16_t SetAOI(TRect Rect) = 0;
  // Builds the transfer bitmap from the shown image; false without one.
  virtual bool BuildTransferDIB() = 0;
  virtual void ClearTransferDIB() = 0;
  // The cached transfer bitmap as a packed bitmap (info header, colours, rows bottom-up); empty when none is
  // cached.
  virtual std::span<uint8_t> TransferStream() = 0;
  // The cached transfer bitmap's own block, given away as a native transfer's handle (the application frees
  // it); nothing is cached afterwards. Null when none is cached.
  virtual TW_HANDLE TakeTransferDIB() = 0;
  // Saves the area the transfer bitmap holds (TDsTransferBitmap::SaveToFile): the format by the extension, else
  // Fallback. Returns the image-file manager's error code, 0 when written; a failure is also shown to the user
  // in a warning (SaveFailureText: the file and the system's reason) while the window is visible.
  virtual uint8_t SaveImageToFile(const std::string& FileName, TkelFileFormat Fallback) = 0;
  // A message box (empty title, OK) shown only while the window is visible: a hidden window, or a source
  // driven without a user interface, must never block a triplet on a modal box.
  virtual void ShowMessageWhileVisible(const std::string& Text) = 0;
  // The same with a warning box: something the application asked for was not done.
  virtual void ShowWarningWhileVisible(const std::string& Text) = 0;
  // Why no frame can be acquired now (no board, no open channel), for the user and the trace; empty when one
  // can.
  virtual std::string AcquisitionUnavailable() = 0;

  // ---- capability services -----------------------------------------------------------------------------------
  TDsSettings Settings;
  void BuildSupportedCaps(TTwnContainer& Container) { Settings.BuildSupportedCaps(Container); }
  void BuildExtendedCaps(TTwnContainer& Container) { Settings.BuildExtendedCaps(Container); }
  uint16_t ResetCapability(TTwnContainerList& List, uint16_t Id) { return Settings.ResetCapability(List, Id); }
  uint16_t ApplyCapability(TTwnContainerList& List, uint16_t Id) { return Settings.ApplyCapability(List, Id); }

  // ---- message handler shared by every window ----------------------------------------------------------------
  // WM_NOTIFYSOURCE: the close request when there is nothing to transfer, else the transfer-ready callback.
  // The callback may close the source, which clears the callbacks and schedules this window's deletion, so
  // nothing of the window is touched after it returns.
  void WMNotifySource() {
    auto callback = NothingToTransfer ? OnCloseDSReq : OnXferReady;
    if (callback) callback(this);
  }
};

// How the source makes and drives its windows: the widget toolkit's side of the module.
class TDsUserInterface {
 public:
  virtual ~TDsUserInterface() = default;
  // A new hidden acquisition window. Raises, or returns null, when none can be made (no display).
  virtual TDsWindow* CreateWindow() = 0;
  // Deletes a window at once without its close road: only for the source's own end.
  virtual void DisposeWindow(TDsWindow* Window) = 0;
  // Lets the pending events of the source's windows run (posted messages, deferred deletions).
  virtual void ProcessEvents() = 0;
  // The one rule that tells whether an event loop of the host runs on the calling thread. Without one the
  // source runs the window's session in a local loop inside the triplet.
  virtual bool HostLoopRunning() = 0;
  // Runs events in a local loop until Done answers true or TimeoutMs (negative: no limit) has passed.
  // True when Done ended it.
  virtual bool RunLocalLoop(const std::function<bool()>& Done, int TimeoutMs) = 0;
  // False when windows cannot be seen (no display: the toolkit runs offscreen); a user interface asked for
  // then could never be answered.
  virtual bool CanShowWindows() = 0;
  // Withdraws a pending tool tip of the application.
  virtual void CancelHint() = 0;
  // The texts of the message boxes that nobody could see (no display) since the last call, oldest first: they
  // were answered with their default button at once and belong in the trace.
  virtual std::vector<std::string> TakeUnseenMessages() { return {}; }
};
