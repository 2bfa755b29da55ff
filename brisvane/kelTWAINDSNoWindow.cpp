// The module's window binding in a build without the widget toolkit: there is no acquisition window, so
// opening the source fails cleanly (TWCC_BUMMER) instead of offering a source that cannot acquire.
#include "twain/kelTWAINDSWindow.h"

namespace {

class TNoUserInterface : public TDsUserInterface {
 public:
  TDsWindow* CreateWindow() override { return nullptr; }
  void DisposeWindow(TDsWindow* Window) override { delete Window; }
  void ProcessEvents() override {}
  void CancelHint() override {}
  bool HostLoopRunning() override { return false; }
  bool RunLocalLoop(const std::function<bool()>& Done, int) override { return Done(); }
  bool CanShowWindows() override { return false; }
};

}  // namespace

TDsUserInterface& ModuleUserInterface() {
  static TNoUserInterface* ui = new TNoUserInterface();
  return *ui;
}
