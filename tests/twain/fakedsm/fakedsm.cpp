/*
 * Records every DSM_Entry call in a function-local vector, copying the ids and product names of
 * origin and destination, and answers success every time; an optional hook then receives the
 * message.
 */
#include "twain/fakedsm/fakedsm.h"

#include <cstring>
#include <vector>

namespace {
std::vector<FakeDsmCall>& Calls() {
  static std::vector<FakeDsmCall> calls;
  return calls;
}
void (*Hook)(TW_UINT16) = nullptr;
}  // namespace

extern "C" {

void FakeDsm_Reset() {
  Calls().clear();
  Hook = nullptr;
}

int FakeDsm_Count() { return static_cast<int>(Calls().size()); }

FakeDsmCall FakeDsm_Get(int index) { return Calls().at(static_cast<size_t>(index)); }

void FakeDsm_SetHook(void (*hook)(TW_UINT16)) { Hook = hook; }

TW_UINT16 DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                    TW_MEMREF pData) {
  FakeDsmCall c{};
  if (pOrigin) {
    c.OriginId = pOrigin->Id;
    std::memcpy(c.OriginProduct, pOrigin->ProductName, sizeof c.OriginProduct);
  }
  if (pDest) {
    c.DestId = pDest->Id;
    std::memcpy(c.DestProduct, pDest->ProductName, sizeof c.DestProduct);
  }
  c.DG = DG;
  c.DAT = DAT;
  c.MSG = MSG;
  // Only whether data was passed is kept, never its contents.
  c.DataNull = pData == nullptr;
  Calls().push_back(c);
  if (Hook) Hook(MSG);
  return TWRC_SUCCESS;
}
}
