/*
 * Fixed 65-slot handle registry: each add appends until full, and a clear resets only the count.
 */
#include "twain/uTwnDlgHandle.h"

uintptr_t DlgHandles[kDlgHandleSlots] = {};
int32_t DlgHandleCount = 0;

void AddDialogHandle(uintptr_t Handle) {
  if (DlgHandleCount < 0 || DlgHandleCount >= kDlgHandleSlots) return;
  DlgHandles[DlgHandleCount++] = Handle;
}

void ClearDialogHandles() { DlgHandleCount = 0; }
