/*
 * Simulates the toolkit for tests. FakeWorld holds the settings each window reads, a call log with
 * counters, and a queue of posted events that run only when Pump, RunOne or the local loop drains
 * them. Each FakeDsWindow posts its follow-up steps to that queue: the exit after a snap, the
 * notification after an exit, and its own deletion. Each event is tagged with a token the window
 * owns, so events of a destroyed window are skipped. FakeUserInterface creates and disposes
 * windows and runs its local loop over the same queue.
 */
#include "twain/fake_window.h"

#include <algorithm>
#include <new>

#include "formats/kelImageFileMgr.h"
#include "image/kelImageTypeDef.h"
#include "platform/exceptions.h"

// ---- world ---------------------------------------------------------------------------------------------------

int FakeWorld::Pump() {
  // Events posted while an event runs are appended to the same deque and run in this call too;
  // skipped events are not counted.
  int ran = 0;
  while (!Queue_.empty()) {
    Event e = std::move(Queue_.front());
    Queue_.pop_front();
    // Events of a window deleted meanwhile are dropped, as the toolkit drops them.
    if (e.Target.expired()) continue;
    e.Run();
    ++ran;
  }
  return ran;
}

bool FakeWorld::RunOne() {
  // Dead events are discarded without counting, then at most one live event runs.
  while (!Queue_.empty()) {
    Event e = std::move(Queue_.front());
    Queue_.pop_front();
    if (e.Target.expired()) continue;
    e.Run();
    return true;
  }
  return false;
}

void FakeWorld::Post(FakeDsWindow* Target, std::function<void()> Run) {
  // Only a weak reference to the window's token is kept, and it expires when the window, which
  // owns the shared token, is destroyed.
  Queue_.push_back({Target->Token_, std::move(Run)});
}

void FakeWorld::DeleteLater(FakeDsWindow* Target) {
  Calls.push_back("DeleteLater");
  // The deletion is itself an event of the window, so a second DeleteLater for the same window is
  // dropped once the first has run.
  Post(Target, [Target] { delete Target; });
}

bool FakeWorld::Has(const std::string& call) const {
  return std::find(Calls.begin(), Calls.end(), call) != Calls.end();
}

// ---- window --------------------------------------------------------------------------------------------------

FakeDsWindow::FakeDsWindow(FakeWorld& World) : World_(World) {
  World_.Calls.push_back("Create");
  ++World_.Created;
  ++World_.Alive;
  World_.Last = this;
  // Snapshot taken at creation; changing DriverOpens later does not affect this window.
  DriverOpened_ = World_.DriverOpens;
  if (World_.HasImage) {
    Image = std::make_unique<TkelImage>();
    Image->SetWidth(World_.ImageWidth);
    Image->SetHeight(World_.ImageHeight);
    Image->SetBitCount(World_.ImageBits);
    if (World_.ImageBits <= 8) Image->CreateGreyPalette();
    // Until a snap marks it modified, ExitItemClick finds nothing to transfer.
    Image->SetModified(false);  // no frame yet
  }
  ResetAOI();
}

FakeDsWindow::~FakeDsWindow() {
  World_.Calls.push_back("Destroy");
  --World_.Alive;
  ++World_.Destroyed;
  if (World_.Last == this) World_.Last = nullptr;
}

void FakeDsWindow::SetAppIdentity(const TW_IDENTITY& Identity) {
  World_.Calls.push_back("SetAppIdentity");
  // The allocation failure is checked first, and the identity is stored only when neither flag
  // throws.
  if (World_.BadAllocInSetAppIdentity) throw std::bad_alloc();
  if (World_.ThrowInSetAppIdentity) throw Exception("MC_NO_BOARD_FOUND");
  AppIdentity = Identity;
}

void FakeDsWindow::SetUIVisible(bool Value) {
  World_.Calls.push_back(Value ? "Show" : "Hide");
  // The call is logged even when nothing changes; hiding lets the next Close really close, while
  // showing makes it a close request first.
  if (Value == Visible) return;
  Visible = Value;
  MayClose = !Value;
}

void FakeDsWindow::SnapItemClick() {
  World_.Calls.push_back("Snap");
  if (World_.FrameOnSnap && Image) Image->SetModified(true);
}

void FakeDsWindow::AcquireWithoutUI() {
  World_.Calls.push_back("AcquireWithoutUI");
  NothingToTransfer = true;
  SnapItemClick();
  PostExitAndReturn();
}

void FakeDsWindow::PostExitAndReturn() {
  World_.Calls.push_back("PostExitAndReturn");
  World_.Post(this, [this] { ExitItemClick(); });
}

void FakeDsWindow::ExitItemClick() {
  World_.Calls.push_back("Exit");
  // Something to transfer only when the driver opened and a non-empty image was modified by a
  // snap; with FrameOnSnap false this stays true.
  if (DriverOpened_) NothingToTransfer = !Image || Image->IsEmpty() || !Image->Modified();
  else NothingToTransfer = true;
  World_.Post(this, [this] { WMNotifySource(); });
}

bool FakeDsWindow::Close() {
  World_.Calls.push_back("Close");
  if (World_.RefuseClose) return false;
  if (!MayClose || CloseAction != caFree) {
    // A close of the user becomes the source's close request; only the source's own close closes.
    MayClose = true;
    auto callback = OnCloseDSReq;
    if (callback) callback(this);
    return false;
  }
  World_.Calls.push_back("FormClose");
  DriverOpened_ = false;
  Visible = false;
  // Deletion is deferred to the queue, so the window stays valid until the test pumps.
  if (CloseAction == caFree) World_.DeleteLater(this);
  return true;
}

TRect FakeDsWindow::ResetAOI() {
  const TRect r = Xfer.ResetAOI(GetImageWidth(), GetImageHeight());
  Region = r;
  RegionVisible = false;
  ++RegionMoves;
  return r;
}

uint16_t FakeDsWindow::SetAOI(TRect Rect) {
  const TAOIOutcome o = Xfer.SetAOI(Rect, GetImageWidth(), GetImageHeight());
  if (o.MoveRegion) {
    Region = o.Region;
    RegionVisible = o.RegionVisible;
    ++RegionMoves;
  }
  return o.Result;
}

bool FakeDsWindow::BuildTransferDIB() {
  World_.Calls.push_back("BuildTransferDIB");
  return Xfer.Build(Image.get(), Settings.Units, Settings.XRes, Settings.YRes);
}

void FakeDsWindow::ClearTransferDIB() {
  World_.Calls.push_back("ClearTransferDIB");
  Xfer.Clear();
}

uint8_t FakeDsWindow::SaveImageToFile(const std::string& FileName, TkelFileFormat Fallback) {
  World_.Calls.push_back("Save " + FileName);
  const uint8_t error = Xfer.SaveToFile(Image.get(), FileName, Fallback);
  if (error != 0) ShowWarningWhileVisible(SaveFailureText(FileName, error));
  return error;
}

void FakeDsWindow::ShowMessageWhileVisible(const std::string& Text) {
  if (Visible) World_.Messages.push_back(Text);
}

void FakeDsWindow::ShowWarningWhileVisible(const std::string& Text) {
  if (Visible) World_.Messages.push_back("warning: " + Text);
}

// ---- toolkit -------------------------------------------------------------------------------------------------

TDsWindow* FakeUserInterface::CreateWindow() {
  if (World_.FailCreate) return nullptr;
  return new FakeDsWindow(World_);
}

bool FakeUserInterface::RunLocalLoop(const std::function<bool()>& Done, int) {
  ++World_.LocalLoops;
  // The double's time is the event queue: the loop ends when Done, or when nothing is left to run and the
  // script has had its turn without adding anything.
  for (;;) {
    if (Done()) return true;
    // Example: with the queue empty, a script that posts one event gets it run before Done is
    // checked again; if it posts nothing and Done is still false, the loop answers false.
    if (World_.Pending() == 0) {
      if (World_.OnLocalLoop) World_.OnLocalLoop();
      if (World_.Pending() == 0 && !Done()) return false;
      continue;
    }
    World_.RunOne();
  }
}

void FakeUserInterface::DisposeWindow(TDsWindow* Window) {
  World_.Calls.push_back("Dispose");
  delete Window;
}
