/*
 * Swaps the first and third byte of each 3- or 4-byte pixel from In to Out, turning RGB order into
 * BGR and back. On x86_64 with SSSE3, a byte-shuffle loop handles whole groups of pixels, with
 * optional non-temporal stores and a prefetch of a second buffer. The scalar loop then finishes
 * the rest. Out may be In.
 */
#include "kelRedBlue.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

#if defined(__x86_64__)
// Probed once at start-up; __builtin_cpu_init has to run before __builtin_cpu_supports in a static
// initialiser.
const bool kHasSsse3 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("ssse3") != 0;
}();

// A vector stored where out points: plainly, or (Stream, out 16-byte aligned) past the caches.
template <bool Stream>
__attribute__((target("ssse3"))) inline void StoreVector(uint8_t* out, __m128i v) {
  // _mm_stream_si128 faults on an unaligned address, so the caller takes this branch only for a
  // 16-byte-aligned Out.
  if constexpr (Stream) {
    _mm_stream_si128(reinterpret_cast<__m128i*>(out), v);
  } else {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
  }
}

// Sixteen 3-byte pixels per 48 bytes, all loaded before any is stored, so that out may be in itself
// without a store feeding an overlapping load. Pixels 5 and 10 straddle the 16-byte registers: their
// outer bytes are taken from the neighbouring register. Returns the pixels done.
template <bool Stream>
__attribute__((target("ssse3"))) int64_t Exchange3Ssse3(const uint8_t* in, uint8_t* out, int64_t pixels,
                                                        const uint8_t* ahead) {
  // A shuffle index with its high bit set writes zero. Each output register is therefore the OR of
  // shuffles that fill only their own bytes.
  constexpr char z = char(0x80);
  const __m128i aInA = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, z);
  const __m128i bInA = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, z, 1);
  const __m128i aInB = _mm_setr_epi8(z, 15, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i bInB = _mm_setr_epi8(0, z, 4, 3, 2, 7, 6, 5, 10, 9, 8, 13, 12, 11, z, 15);
  const __m128i cInB = _mm_setr_epi8(z, z, z, z, z, z, z, z, z, z, z, z, z, z, 0, z);
  const __m128i bInC = _mm_setr_epi8(14, z, z, z, z, z, z, z, z, z, z, z, z, z, z, z);
  const __m128i cInC = _mm_setr_epi8(z, 3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10, 15, 14, 13);
  int64_t x = 0;
  // Example: 37 pixels run this loop twice (32 pixels) and return 32; the caller's scalar loop
  // does the last 5.
  for (; x + 16 <= pixels; x += 16) {
    // Ahead, when given, is fetched at the same offset as the pixels being read, into the second
    // cache level and outward.
    if (ahead) _mm_prefetch(reinterpret_cast<const char*>(ahead + 3 * x), _MM_HINT_T1);
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 3 * x + 32));
    const __m128i outA = _mm_or_si128(_mm_shuffle_epi8(a, aInA), _mm_shuffle_epi8(b, bInA));
    const __m128i outB =
        _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(a, aInB), _mm_shuffle_epi8(b, bInB)), _mm_shuffle_epi8(c, cInB));
    const __m128i outC = _mm_or_si128(_mm_shuffle_epi8(b, bInC), _mm_shuffle_epi8(c, cInC));
    StoreVector<Stream>(out + 3 * x, outA);
    StoreVector<Stream>(out + 3 * x + 16, outB);
    StoreVector<Stream>(out + 3 * x + 32, outC);
  }
  return x;
}

template <bool Stream>
__attribute__((target("ssse3"))) int64_t Exchange4Ssse3(const uint8_t* in, uint8_t* out, int64_t pixels,
                                                        const uint8_t* ahead) {
  const __m128i mask = _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15);
  int64_t x = 0;
  for (; x + 4 <= pixels; x += 4) {
    // One prefetch per 16 pixels, that is every 64 bytes.
    if (ahead && x % 16 == 0) _mm_prefetch(reinterpret_cast<const char*>(ahead + 4 * x), _MM_HINT_T1);
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 4 * x));
    StoreVector<Stream>(out + 4 * x, _mm_shuffle_epi8(v, mask));
  }
  return x;
}
#endif

}  // namespace

void kelExchangeRedBlue(const uint8_t* In, uint8_t* Out, int64_t Pixels, int PixelBytes, bool Stream,
                        const uint8_t* Ahead) {
  int64_t x = 0;
#if defined(__x86_64__)
  if (kHasSsse3) {
    // Without an aligned Out, plain stores are used even when Stream is asked for. Group offsets
    // of 48 or 16 bytes keep an aligned Out aligned.
    if (Stream && (reinterpret_cast<uintptr_t>(Out) & 15) == 0) {
      x = PixelBytes == 3 ? Exchange3Ssse3<true>(In, Out, Pixels, Ahead) : Exchange4Ssse3<true>(In, Out, Pixels, Ahead);
    } else {
      x = PixelBytes == 3 ? Exchange3Ssse3<false>(In, Out, Pixels, Ahead)
                          : Exchange4Ssse3<false>(In, Out, Pixels, Ahead);
    }
  }
#else
  (void)Stream;
  (void)Ahead;
#endif
  // Finishes the pixels the vector loop left, or all of them when there is no SSSE3.
  for (; x < Pixels; ++x) {
    const uint8_t* p = In + x * PixelBytes;
    uint8_t* q = Out + x * PixelBytes;
    // Byte 0 is saved before q[0] is written, so the swap also works when Out equals In.
    const uint8_t first = p[0];
    q[1] = p[1];
    if (PixelBytes == 4) q[3] = p[3];
    q[0] = p[2];
    q[2] = first;
  }
}
