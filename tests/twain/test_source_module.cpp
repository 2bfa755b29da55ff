// The window binding of the test module: the source of the module drives the window double, and the test
// host reaches the double's world through one exported function.
#include "twain/fake_window.h"

namespace {
FakeWorld& World() {
  static FakeWorld* world = new FakeWorld();
  return *world;
}
}  // namespace

TDsUserInterface& ModuleUserInterface() {
  static FakeUserInterface* ui = new FakeUserInterface(World());
  return *ui;
}

extern "C" __attribute__((visibility("default"))) FakeWorld* BrisvaneTest_World() { return &World(); }
