#include "twain/kelTWAINMemory.h"

#include <cstdlib>

TW_HANDLE twAlloc(size_t Size, bool Zero) {
  // Never a zero-byte block: some allocators answer those with null, which reads as a failure.
  const size_t bytes = Size == 0 ? 1 : Size;
  return Zero ? std::calloc(1, bytes) : std::malloc(bytes);
}

void* twLock(TW_HANDLE Handle) { return Handle; }

void twUnlock(TW_HANDLE) {}

void twFree(TW_HANDLE Handle) { std::free(Handle); }
