// A test double of the acquisition window and of the toolkit that runs it: a window that records what the
// source asks of it, snaps "frames" into a real image, and an event queue that stands in for the host's
// event loop (posted messages and deferred deletions run only when the test pumps it).
#pragma once

#include <cstdint>
#include <deque>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "image/kelImage.h"
#include "twain/kelTWAINDSWindow.h"
#include "twain/kelTWAINDSXferBitmap.h"

class FakeDsWindow;

struct FakeWorld {
  // ---- configuration -----------------------------------------------------------------------------------------
  bool FailCreate = false;        // CreateWindow answers null (no display)
  bool ThrowInSetAppIdentity = false;
  bool BadAllocInSetAppIdentity = false;
  bool RefuseClose = false;       // the close query refuses whatever MayClose says
  bool FrameOnSnap = true;        // a snap delivers a new frame
  bool DriverOpens = true;
  bool HasImage = true;
  int32_t ImageWidth = 640;
  int32_t ImageHeight = 480;
  int ImageBits = 8;              // 8 bits get a grey palette
  bool HostLoop = true;           // an event loop of the host runs (else the source runs its own)
  bool Display = true;            // windows can be seen
  std::string Unavailable;        // why nothing can be acquired (empty: a channel is open)
  std::vector<std::string> Unseen;  // message boxes nobody could see, until the source takes them
  // Runs inside the source's local loop each time it waits for events: the user's (or a script's) turn.
  std::function<void()> OnLocalLoop;

  // ---- record ------------------------------------------------------------------------------------------------
  std::vector<std::string> Calls;
  std::vector<std::string> Messages;  // message boxes that were shown
  int LocalLoops = 0;
  int Created = 0;
  int Alive = 0;
  int Destroyed = 0;
  FakeDsWindow* Last = nullptr;   // the newest window (null once it is destroyed)

  // ---- event loop --------------------------------------------------------------------------------------------
  // Runs queued events until none is left; returns how many ran.
  int Pump();
  // Runs the next live event; false when none is left.
  bool RunOne();
  void Post(FakeDsWindow* Target, std::function<void()> Event);
  void DeleteLater(FakeDsWindow* Target);
  size_t Pending() const { return Queue_.size(); }
  bool Has(const std::string& call) const;

 private:
  struct Event {
    std::weak_ptr<int> Target;
    std::function<void()> Run;
  };
  std::deque<Event> Queue_;
  friend class FakeDsWindow;
};

class FakeDsWindow : public TDsWindow {
 public:
  explicit FakeDsWindow(FakeWorld& World);
  ~FakeDsWindow() override;

  bool Visible = false;
  TW_IDENTITY AppIdentity{};
  std::unique_ptr<TkelImage> Image;

  void SetAppIdentity(const TW_IDENTITY& Identity) override;
  void SetUIVisible(bool Visible) override;
  void AcquireWithoutUI() override;
  void PostExitAndReturn() override;
  bool Close() override;
  TkelImage* ShownImage() override { return Image.get(); }
  bool DriverOpened() const override { return DriverOpened_; }
  int32_t GetImageWidth() override { return Image ? Image->Width() : 0; }
  int32_t GetImageHeight() override { return Image ? std::abs(Image->Height()) : 0; }
  TRect GetAOI() override { return Xfer.AOI; }
  TRect ResetAOI() override;
  uint16_t SetAOI(TRect Rect) override;
  bool BuildTransferDIB() override;
  void ClearTransferDIB() override;
  std::span<uint8_t> TransferStream() override { return Xfer.Stream(); }
  TW_HANDLE TakeTransferDIB() override { return Xfer.TakeBlock(); }
  uint8_t SaveImageToFile(const std::string& FileName, TkelFileFormat Fallback) override;
  void ShowMessageWhileVisible(const std::string& Text) override;
  void ShowWarningWhileVisible(const std::string& Text) override;
  std::string AcquisitionUnavailable() override { return World_.Unavailable; }

  TDsTransferBitmap Xfer;
  // Where the region control is (image pixels) and whether it shows.
  TRect Region{};
  bool RegionVisible = false;
  int RegionMoves = 0;

  // The window's own commands.
  void SnapItemClick();
  void ExitItemClick();
  // The user's click on the close box.
  bool UserClose() { return Close(); }

 private:
  friend struct FakeWorld;
  FakeWorld& World_;
  std::shared_ptr<int> Token_ = std::make_shared<int>(0);
  bool DriverOpened_ = false;
};

class FakeUserInterface : public TDsUserInterface {
 public:
  explicit FakeUserInterface(FakeWorld& World) : World_(World) {}
  TDsWindow* CreateWindow() override;
  void DisposeWindow(TDsWindow* Window) override;
  void ProcessEvents() override { World_.Pump(); }
  void CancelHint() override { World_.Calls.push_back("CancelHint"); }
  bool HostLoopRunning() override { return World_.HostLoop; }
  bool RunLocalLoop(const std::function<bool()>& Done, int TimeoutMs) override;
  bool CanShowWindows() override { return World_.Display; }
  std::vector<std::string> TakeUnseenMessages() override { return std::exchange(World_.Unseen, {}); }

 private:
  FakeWorld& World_;
};
