// TWAIN global memory on Linux: a handle is the block's own heap address. Blocks handed to the application
// (capability answers, bitmaps) become its property and are released with free(); blocks the application
// hands in are only read.
#pragma once

#include <cstddef>

#include "twain/twain.h"

// A new block of Size bytes (zero-filled when Zero), or null when the heap refuses it.
TW_HANDLE twAlloc(size_t Size, bool Zero);
// The block's memory; a handle is its own address, so locking cannot fail for a valid handle.
void* twLock(TW_HANDLE Handle);
void twUnlock(TW_HANDLE Handle);
// Only for blocks of our own that were never handed over.
void twFree(TW_HANDLE Handle);
