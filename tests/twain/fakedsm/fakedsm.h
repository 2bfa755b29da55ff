// A stand-in data source manager: a shared library named like the real one, exporting DSM_Entry. It records
// every call a source makes to it and can answer a notification by calling back into the source, as an
// application's callback would.
#pragma once

#include <cstdint>

#include "twain/twain.h"

struct FakeDsmCall {
  TW_UINT32 OriginId;
  TW_UINT32 DestId;
  char OriginProduct[34];
  char DestProduct[34];
  TW_UINT32 DG;
  TW_UINT16 DAT;
  TW_UINT16 MSG;
  bool DataNull;
};

extern "C" {
void FakeDsm_Reset();
int FakeDsm_Count();
FakeDsmCall FakeDsm_Get(int index);
// Called with the message after it is recorded, inside DSM_Entry.
void FakeDsm_SetHook(void (*hook)(TW_UINT16 msg));
TW_UINT16 DSM_Entry(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                    TW_MEMREF pData);
}
