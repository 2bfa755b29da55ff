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

// At process exit the library's finaliser runs only after the statics of everything loaded since the process
// began are gone (the toolkit's, its platform's, the settings store's), which the source's window and its
// settings use as they go. An exit handler registered after the source's first opening, when those exist,
// runs before them; the finaliser then finds the source freed.
void ReleaseSourceAtExit() { ReleaseSource(); }

__attribute__((destructor)) void SourceDetach() { ReleaseSource(); }

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(TW_IDENTITY* pOrigin, TW_UINT32 DG,
                                                                     TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  const TW_UINT16 rc = SourceEntry(TwainSource, pOrigin, DG, DAT, MSG, pData);
  if (DG == DG_CONTROL && DAT == DAT_IDENTITY && MSG == MSG_OPENDS && rc == TWRC_SUCCESS) {
    [[maybe_unused]] static const bool registered = std::atexit(ReleaseSourceAtExit) == 0;
  }
  return rc;
}
