// The red/blue exchange: pixels of blue, green, red (the order of a bitmap in memory) copied as red, green,
// blue (the order of TIFF files and TWAIN transfers), and back, which is the same exchange. One function for
// every place that turns pixels around, so that each gets the vector loop.
#pragma once

#include <cstdint>

// Pixels of PixelBytes (3 or 4) bytes from In to Out with bytes 0 and 2 of every pixel exchanged; a fourth
// byte is copied as it is. Out may be In itself (the exchange in place), but no other overlap. With Stream,
// Out is read later, not now: the 16-byte-aligned vectors of an aligned Out then go past the caches, and the
// caller must fence (_mm_sfence) before another thread or a device reads Out. Ahead, when given, is as many
// bytes as In's that are fetched into the second-level cache meanwhile: the next rows of a caller that reads
// rows against the direction the processor's own prefetch follows (bottom-up).
void kelExchangeRedBlue(const uint8_t* In, uint8_t* Out, int64_t Pixels, int PixelBytes, bool Stream = false,
                        const uint8_t* Ahead = nullptr);
