// The acquisition window's handles as registered at its creation. On this platform the host's events are
// never offered to them (the entry point cannot interpret a foreign event record); the list is kept so the
// window registers and clears as it always has, and it is bounded.
#pragma once

#include <cstdint>

constexpr int kDlgHandleSlots = 65;
extern uintptr_t DlgHandles[kDlgHandleSlots];
extern int32_t DlgHandleCount;

// Stores Handle in the next slot; once every slot is used further handles are not stored.
void AddDialogHandle(uintptr_t Handle);
// Empties the list (the slots keep their old values).
void ClearDialogHandles();
