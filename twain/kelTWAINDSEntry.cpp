#include "twain/kelTWAINDSEntry.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "twain/kelTWAINDSLayer.h"

TW_UINT16 SourceEntry(TTWAINSource* Source, TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                      TW_MEMREF pData) noexcept {
  if (Source == nullptr) return TWRC_NOTDSEVENT;
  try {
    // While an application holds the source every other caller, and one without an identity, is turned away.
    if (Source->AppIdentity.Id != 0) {
      TW_UINT32 origin = 0;
      if (pOrigin != nullptr) std::memcpy(&origin, pOrigin, sizeof origin);
      if (pOrigin == nullptr || origin != Source->AppIdentity.Id) return TWRC_NOTDSEVENT;
    }
    // Only the event triplet carries a TW_EVENT; any other data under this message is of another size.
    if (MSG == MSG_PROCESSEVENT && !(DG == DG_CONTROL && DAT == DAT_EVENT)) {
      Source->ConditionCode = TWCC_BADPROTOCOL;
      return TWRC_FAILURE;
    }
    if (MSG == MSG_PROCESSEVENT) {
      // The event record is the host's own and is never read; the source only lets its own events run.
      Source->ProcessEvents();
      if (pData != nullptr) {
        const TW_UINT16 none = MSG_NULL;
        std::memcpy(static_cast<uint8_t*>(pData) + offsetof(TW_EVENT, TWMessage), &none, sizeof none);
      }
      return TWRC_NOTDSEVENT;
    }
    if (DG != DG_CONTROL && DG != DG_IMAGE) {
      Source->ConditionCode = TWCC_BADPROTOCOL;
      return TWRC_FAILURE;
    }
    TTriplet triplet{pOrigin, DG, DAT, MSG, pData};
    return Source->DispatchTriplet(triplet);
  } catch (const std::bad_alloc&) {
    Source->ConditionCode = TWCC_LOWMEMORY;
  } catch (...) {
    Source->ConditionCode = TWCC_BUMMER;
  }
  return TWRC_FAILURE;
}
