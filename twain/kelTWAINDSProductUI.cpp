// The product module's window binding. The acquisition window is not part of the module yet: opening the
// source fails cleanly (TWCC_BUMMER) instead of showing a window that cannot acquire.
#include "twain/kelTWAINDSWindow.h"

void ProcessToolkitEvents();

namespace {

class TProductUserInterface : public TDsUserInterface {
 public:
  TDsWindow* CreateWindow() override { return nullptr; }
  void DisposeWindow(TDsWindow* Window) override { delete Window; }
  void ProcessEvents() override { ProcessToolkitEvents(); }
  void CancelHint() override {}
  bool HostLoopRunning() override { return false; }
  bool RunLocalLoop(const std::function<bool()>& Done, int) override { return Done(); }
  bool CanShowWindows() override { return false; }
};

}  // namespace

TDsUserInterface& ModuleUserInterface() {
  // Never destroyed: the source may still use it while the process ends.
  static TProductUserInterface* ui = new TProductUserInterface();
  return *ui;
}
