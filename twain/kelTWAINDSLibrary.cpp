// The module's outer shell: the one data source of the process, created when the library is loaded and
// freed when the process ends (the module is never unloaded), and the exported entry point.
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

__attribute__((destructor)) void SourceDetach() {
  try {
    delete TwainSource;
  } catch (...) {
  }
  TwainSource = nullptr;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) TW_UINT16 DS_Entry(TW_IDENTITY* pOrigin, TW_UINT32 DG,
                                                                     TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData) {
  return SourceEntry(TwainSource, pOrigin, DG, DAT, MSG, pData);
}
