// The module's outer shell: the one data source of the process, created when the library is loaded and
// freed when the process ends (the module is never unloaded), and the exported entry point.
#include <cstdlib>
#include <utility>

#include "twain/kelTWAINDSEntry.h"
#include "twain/kelTWAINDSLayer.h"

// The module's window binding; the object lives as long as the process.
TDsUserInterface& ModuleUserInterface();

namespace {

TTWAINSource* TwainSource = nullptr;

__attribute__((constructor)) void SourceAttach() {
  try {
    TwainSource = new TTWAINSource(&ModuleUserInterface());
  } catch (...) {
    TwainSource = nullptr;  // every call then answers TWRC_NOTDSEVENT
  }
}

void ReleaseSource() {
  TTWAINSource* source = std::exchange(TwainSource, nullptr);
  try {
    delete source;
  } catch (...) {
  }
}

__attribute__((destructor)) void SourceDetach() { ReleaseSource(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(TW_IDENTITY* pOrigin, TW_UINT32 DG,
                                                                     TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  const TW_UINT16 rc = SourceEntry(TwainSource, pOrigin, DG, DAT, MSG, pData);
  // At process exit the library's finaliser runs only after every static of the process is destroyed (the
  // toolkit's, its platform's, the settings store's), and the source's window and settings use them as they go.
  // An exit handler registered once the source has opened, when all of those exist, runs before them; the
  // finaliser then finds the source freed.
  if (DG == DG_CONTROL && DAT == DAT_IDENTITY && MSG == MSG_OPENDS && rc == TWRC_SUCCESS) {
    [[maybe_unused]] static const bool registered = std::atexit(ReleaseSource) == 0;
  }
  return rc;
}
