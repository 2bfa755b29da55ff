/*
 * Builds the shared tables and constants of the 8 x 8 transform and implements its forward and
 * inverse flows three ways: scalar reference, four-lane SSE2 and eight-lane AVX2. The constants
 * are computed once behind K() and copied into each TkelDCT. SetQuantTable or SetDequantTable must
 * fill Multipliers_ and Transposed_ before ForwardDCT or InverseDCT is used. Forward flows run
 * down columns with the level shift, transpose, run along rows, multiply and round to nearest.
 * Inverse flows dequantise, run along rows, then columns, clamp and add Centre_. InverseDCT takes
 * the flat path when every AC coefficient is zero, and the AVX2 path when the processor has it and
 * AllowAvx2 has not turned it off.
 */
#include "kelDCT.h"

#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

// Entry k is the row-major position (r * 8 + c) of zigzag position k. The tables stay outside the
// anonymous namespace because the header declares them extern.
constexpr uint8_t kJPEGZigzagToNatural[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

// The inverse permutation of the table above, indexed by natural position. The quantiser setters
// and MakeRowMasks read zigzag data through it.
constexpr uint8_t kJPEGNaturalToZigzag[64] = {
    0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42, 3,  8,  12, 17, 25, 30,
    41, 43, 9,  11, 18, 24, 31, 40, 44, 53, 10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38,
    46, 51, 55, 60, 21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63,
};

namespace {

// Runs at compile time, so the 8 x 256 table of 64-bit masks (16 KiB) costs nothing at start-up.
// For row r and column mask v, each set column c contributes the bit at kJPEGNaturalToZigzag[r * 8
// + c]. JPEGSignificantMask can then reorder a natural-order mask with eight lookups instead of 64
// bit moves.
constexpr TkelJPEGRowMasks MakeRowMasks() {
  TkelJPEGRowMasks t{};
  for (int r = 0; r < 8; ++r)
    for (int v = 0; v < 256; ++v)
      for (int c = 0; c < 8; ++c)
        if (v & (1 << c)) t.Row[r][v] |= uint64_t{1} << kJPEGNaturalToZigzag[r * 8 + c];
  return t;
}

}  // namespace

constexpr TkelJPEGRowMasks kJPEGZigzagRowMasks = MakeRowMasks();

namespace {

constexpr long double kPi = 3.141592653589793238462643383279502884L;

// Each constant is evaluated in long double and rounded to single once, so every flow and every
// instance sees identical singles. Scale[0] is 1 / (8 * 1 * 1) = 0.125, because a(0) is 1.
struct Constants {
  float C2, C4, C6;
  float Scale[64];
  Constants() {
    C2 = static_cast<float>(0.5L / std::cos(kPi / 8));
    C4 = static_cast<float>(std::cos(kPi / 4));
    C6 = static_cast<float>(0.5L / std::cos(3 * kPi / 8));
    long double a[8];
    a[0] = 1;
    for (int k = 1; k < 8; ++k) a[k] = std::sqrt(2.0L) * std::cos(k * kPi / 16);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 8; ++c) Scale[r * 8 + c] = static_cast<float>(1 / (8 * a[r] * a[c]));
  }
};

// A function-local static is built on first use, with thread-safe initialisation. This is needed
// because Constants calls std::cos and cannot be constexpr.
const Constants& K() {
  static const Constants constants;
  return constants;
}

// ---- the one-dimensional flows, on any type with + - * (float, or four floats in a vector) -------------

// Always inlined, so that the 256-bit instances compile inside the functions that may use those vectors.
template <class F>
__attribute__((always_inline)) inline void Forward1D(F& x0, F& x1, F& x2, F& x3, F& x4, F& x5, F& x6, F& x7,
                                                     const F& t0, const F& t1, const F& t2, const F& t3, const F& t4,
                                                     const F& t5, const F& t6, const F& t7, const F& c2, const F& c4,
                                                     const F& c6) {
  // The even half of the flow. The caller passes t0..t3 as sums of mirrored inputs and t4..t7 as
  // their differences, so the forward column pass can fold the level shift into the sums. Each sum
  // holds two samples, so it loses 2 * 128 = 256, while the differences are unaffected. x0 and x4
  // need no multiply; the scale table supplies their missing factors.
  const F e0 = t0 + t3, e3 = t0 - t3, e1 = t1 + t2, e2 = t1 - t2;
  x0 = e0 + e1;
  x4 = e0 - e1;
  const F z = c4 * (e3 + e2);
  x2 = e3 + z;
  x6 = e3 - z;
  // The odd half: x1, x3, x5 and x7 come from the differences through the three rotation
  // constants, in this exact order of operations.
  const F p = t6 + t7;
  const F q = c4 * (p + (t4 + t5));
  const F r = c2 * (p + q);
  const F s = c4 * (t6 + t5);
  const F u = t7 + s, v = t7 - s;
  const F w = c6 * (q - p);
  x1 = r + u;
  x7 = u - r;
  x3 = v - w;
  x5 = v + w;
}

// Works in place: y0..y7 arrive as dequantised, scaled coefficients and leave as the eight
// outputs. The outputs are built in mirrored pairs, each an even term plus or minus an odd term.
template <class F>
__attribute__((always_inline)) inline void Inverse1D(F& y0, F& y1, F& y2, F& y3, F& y4, F& y5, F& y6, F& y7,
                                                     const F& c2, const F& c4, const F& c6) {
  const F m = y2 - y6, n = y2 + y6, g = y0 + y4, h = y0 - y4;
  const F m1 = c4 * m;
  const F n1 = m1 + n;
  const F e0 = g + n1, e3 = g - n1, e1 = h + m1, e2 = h - m1;
  const F d1 = c2 * (y1 - y7);
  const F d2 = c6 * (y5 - y3);
  const F sA = y1 + y7, sB = y5 + y3;
  const F u = c4 * (d1 + d2);
  const F t = c4 * (sA - sB);
  const F v = u + (d1 - d2);
  const F o3 = u, o2 = u + t, o1 = t + v, o0 = v + (sA + sB);
  y0 = e0 + o0;
  y7 = e0 - o0;
  y1 = e1 + o1;
  y6 = e1 - o1;
  y2 = e2 + o2;
  y5 = e2 - o2;
  y3 = e3 + o3;
  y4 = e3 - o3;
}

#if defined(__SSE2__)

// An 8 x 8 block of singles: row r, columns 0-3 in v[r][0] and 4-7 in v[r][1].
struct Block {
  __m128 v[8][2];
};

// Transposes the 8 x 8 block as four 4 x 4 quadrants. Each quadrant is transposed and moved from
// (hr, hc) to (hc, hr). The temporary t is needed because writing in place would overwrite an
// off-diagonal quadrant before it is read.
inline void Transpose(Block& b) {
  __m128 t[8][2];
  for (int hr = 0; hr < 2; ++hr) {
    for (int hc = 0; hc < 2; ++hc) {
      __m128 r0 = b.v[4 * hr + 0][hc], r1 = b.v[4 * hr + 1][hc], r2 = b.v[4 * hr + 2][hc], r3 = b.v[4 * hr + 3][hc];
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      t[4 * hc + 0][hr] = r0;
      t[4 * hc + 1][hr] = r1;
      t[4 * hc + 2][hr] = r2;
      t[4 * hc + 3][hr] = r3;
    }
  }
  std::memcpy(b.v, t, sizeof t);
}

// Lanes of x[r][h] are four columns of row r, so one call runs the 1D flow down all eight columns,
// with h picking columns 0-3 or 4-7. The t values are copies taken before Forward1D overwrites x.
// The level shift is wanted only on the first pass, while the values are still samples.
inline void Forward1DBlock(Block& b, bool levelShift, __m128 c2, __m128 c4, __m128 c6) {
  const __m128 shift = _mm_set1_ps(256.0f);
  for (int h = 0; h < 2; ++h) {
    __m128(&x)[8][2] = b.v;
    __m128 t0 = x[0][h] + x[7][h], t1 = x[1][h] + x[6][h], t2 = x[2][h] + x[5][h], t3 = x[3][h] + x[4][h];
    if (levelShift) {
      t0 = t0 - shift;
      t1 = t1 - shift;
      t2 = t2 - shift;
      t3 = t3 - shift;
    }
    const __m128 t7 = x[0][h] - x[7][h], t6 = x[1][h] - x[6][h], t5 = x[2][h] - x[5][h], t4 = x[3][h] - x[4][h];
    Forward1D(x[0][h], x[1][h], x[2][h], x[3][h], x[4][h], x[5][h], x[6][h], x[7][h], t0, t1, t2, t3, t4, t5, t6, t7,
              c2, c4, c6);
  }
}

// Same lane layout as Forward1DBlock, with no level shift: the centre is added only after the
// final clamp.
inline void Inverse1DBlock(Block& b, __m128 c2, __m128 c4, __m128 c6) {
  for (int h = 0; h < 2; ++h) {
    __m128(&y)[8][2] = b.v;
    Inverse1D(y[0][h], y[1][h], y[2][h], y[3][h], y[4][h], y[5][h], y[6][h], y[7][h], c2, c4, c6);
  }
}

// The same flows on whole rows of eight: row r in v[r].
#define KEL_DCT_AVX2 __attribute__((target("avx2")))

struct Block8 {
  __m256 v[8];
};

// A three-stage 8 x 8 transpose. The unpacks interleave pairs of rows, the shuffles gather groups
// of four, and permute2f128 pairs the 128-bit halves of u[i] and u[i + 4] (0x20 takes both low
// halves, 0x31 both high).
KEL_DCT_AVX2 inline void Transpose8(Block8& b) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(b.v[i], b.v[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(b.v[i], b.v[i + 1]);
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    b.v[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    b.v[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// Multiplies by the transposed table because, after the row pass, lane r of x[k] holds frequency k
// of row r. Its multiplier therefore sits at Transposed[k * 8 + r]. Only eight bytes are read from
// each of the eight rows.
KEL_DCT_AVX2 void ForwardDCTAvx2(const uint8_t* Source, ptrdiff_t Pitch, int16_t* Coefficients, const float* Transposed,
                                 float c2f, float c4f, float c6f) {
  const __m256 c2 = _mm256_set1_ps(c2f), c4 = _mm256_set1_ps(c4f), c6 = _mm256_set1_ps(c6f);
  const __m256 shift = _mm256_set1_ps(256.0f);
  Block8 b;
  for (int r = 0; r < 8; ++r) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Source + r * Pitch));
    b.v[r] = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes));
  }
  __m256(&x)[8] = b.v;
  {  // columns: lanes are columns, with the level shift
    const __m256 t0 = (x[0] + x[7]) - shift, t1 = (x[1] + x[6]) - shift, t2 = (x[2] + x[5]) - shift,
                 t3 = (x[3] + x[4]) - shift;
    const __m256 t7 = x[0] - x[7], t6 = x[1] - x[6], t5 = x[2] - x[5], t4 = x[3] - x[4];
    Forward1D(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], t0, t1, t2, t3, t4, t5, t6, t7, c2, c4, c6);
  }
  Transpose8(b);
  {  // rows: lanes are rows, x[k] holds frequency k
    const __m256 t0 = x[0] + x[7], t1 = x[1] + x[6], t2 = x[2] + x[5], t3 = x[3] + x[4];
    const __m256 t7 = x[0] - x[7], t6 = x[1] - x[6], t5 = x[2] - x[5], t4 = x[3] - x[4];
    Forward1D(x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7], t0, t1, t2, t3, t4, t5, t6, t7, c2, c4, c6);
  }
  // Worked number for a flat block of 200: the column pass gives x0 = 4 * (400 - 256) = 576, and
  // the row pass 8 * 576 = 4608. With Scale[0] = 0.125 and q = 16 this becomes 4608 / 128 = 36.
  for (int k = 0; k < 8; ++k) x[k] = x[k] * _mm256_loadu_ps(Transposed + k * 8);
  Transpose8(b);
  for (int r = 0; r < 8; ++r) {
    const __m256i words = _mm256_cvtps_epi32(x[r]);  // nearest, ties to even
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Coefficients + r * 8),
                     _mm_packs_epi32(_mm256_castsi256_si128(words), _mm256_extracti128_si256(words, 1)));
  }
}

// Takes the rows InverseDCT already loaded for its zero test. Multiplies in natural order before
// any transpose, while lane k of row r is still column k.
KEL_DCT_AVX2 void InverseDCTAvx2(const __m128i* rows, uint8_t* Dest, ptrdiff_t Pitch, const float* Multipliers,
                                 float centref, float c2f, float c4f, float c6f) {
  const __m256 c2 = _mm256_set1_ps(c2f), c4 = _mm256_set1_ps(c4f), c6 = _mm256_set1_ps(c6f);
  Block8 b;
  for (int r = 0; r < 8; ++r)
    b.v[r] = _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(rows[r])) * _mm256_loadu_ps(Multipliers + r * 8);
  __m256(&y)[8] = b.v;
  Transpose8(b);  // lanes are rows, y[k] holds frequency k
  Inverse1D(y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], c2, c4, c6);
  Transpose8(b);  // lanes are columns, y[r] holds row r
  Inverse1D(y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], c2, c4, c6);
  // Clamping to [-centre, 255 - centre] keeps each value, once centred, within 0-255, so neither
  // pack saturates. With Centre_ 128, y = 300.4 clamps to 127 and gives 255.
  const __m256 low = _mm256_set1_ps(-centref), high = _mm256_set1_ps(255.0f - centref);
  const __m128i centre = _mm_set1_epi16(static_cast<int16_t>(centref));
  for (int r = 0; r < 8; ++r) {
    const __m256i v = _mm256_cvtps_epi32(_mm256_min_ps(_mm256_max_ps(y[r], low), high));
    const __m128i words =
        _mm_add_epi16(_mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)), centre);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Dest + r * Pitch), _mm_packus_epi16(words, words));
  }
}

// Atomic because AllowAvx2 may run on one thread while others transform. Relaxed order suffices,
// since only the flag itself is read.
std::atomic<bool> gAllowAvx2{true};

// The processor query is cached once, but the switch is read on every call, so AllowAvx2 affects
// the next transform.
bool HaveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && gAllowAvx2.load(std::memory_order_relaxed);
}

#endif

}  // namespace

// Without SSE2 there are no vector flows, so the switch is ignored.
void TkelDCT::AllowAvx2(bool Allow) {
#if defined(__SSE2__)
  gAllowAvx2 = Allow;
#else
  (void)Allow;
#endif
}

float TkelDCT::C2() { return K().C2; }
float TkelDCT::C4() { return K().C4; }
float TkelDCT::C6() { return K().C6; }
const float* TkelDCT::ScaleTable() { return K().Scale; }

// The constants are copied into members so the vector flows need not go through K() for every
// block.
TkelDCT::TkelDCT() : C2_(C2()), C4_(C4()), C6_(C6()) {}

// Values are in zigzag order, so natural position n reads entry kJPEGNaturalToZigzag[n]. Dividing
// S by q makes the forward flow's final multiply also quantise. A zero entry would give an
// infinite multiplier, so it is taken as 1.
void TkelDCT::SetQuantTable(TkelQuantTable Table) {
  const float* s = K().Scale;
  for (int n = 0; n < 64; ++n) {
    const uint16_t q = Table.Values[kJPEGNaturalToZigzag[n]];
    Multipliers_[n] = s[n] / static_cast<float>(q == 0 ? 1 : q);
  }
  // The vector forward flows multiply while lanes are rows. Transposed_ lines up with them, and
  // its 16-byte alignment suits the aligned loads of the SSE2 path.
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) Transposed_[c * 8 + r] = Multipliers_[r * 8 + c];
}

// No zero guard is needed here, since entries multiply. Both setters overwrite the same arrays, so
// only the direction loaded last is usable.
void TkelDCT::SetDequantTable(TkelQuantTable Table) {
  const float* s = K().Scale;
  for (int n = 0; n < 64; ++n) Multipliers_[n] = static_cast<float>(Table.Values[kJPEGNaturalToZigzag[n]]) * s[n];
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) Transposed_[c * 8 + r] = Multipliers_[r * 8 + c];
}

// Worked number: DC 36 with q = 16 gives a multiplier of 16 * 0.125 = 2, so v = 72 and every
// sample is 200.
void TkelDCT::InverseDCTFlat(int16_t DC, uint8_t* Dest, ptrdiff_t Pitch) const {
  // Only the DC coefficient: the flows give exactly this value everywhere.
  float v = static_cast<float>(DC) * Multipliers_[0];
  v = v < -Centre_ ? -Centre_ : v > 255.0f - Centre_ ? 255.0f - Centre_ : v;
#if defined(__SSE2__)
  const int32_t rounded = _mm_cvtss_si32(_mm_set_ss(v));  // nearest, ties to even, as nearbyint
#else
  const auto rounded = static_cast<int32_t>(std::nearbyint(v));
#endif
  // After the clamp the rounded value lies from -128 to 127, so adding the centre stays within
  // 0-255 and the cast cannot wrap. The multiply below repeats the byte into all eight bytes of a
  // row.
  const auto sample = static_cast<uint8_t>(rounded + static_cast<int32_t>(Centre_));
  const uint64_t row = 0x0101010101010101ull * sample;
  for (int r = 0; r < 8; ++r) std::memcpy(Dest + r * Pitch, &row, 8);
}

// ---- reference flows -------------------------------------------------------------------------------------

void TkelDCT::ForwardDCTReference(const uint8_t* Source, ptrdiff_t Pitch, int16_t* Coefficients) const {
  const float c2 = C2(), c4 = C4(), c6 = C6();
  float block[64];
  // Columns, with the level shift folded into the sums.
  for (int c = 0; c < 8; ++c) {
    float s[8];
    for (int r = 0; r < 8; ++r) s[r] = Source[r * Pitch + c];
    const float t0 = (s[0] + s[7]) - 256.0f, t1 = (s[1] + s[6]) - 256.0f;
    const float t2 = (s[2] + s[5]) - 256.0f, t3 = (s[3] + s[4]) - 256.0f;
    const float t7 = s[0] - s[7], t6 = s[1] - s[6], t5 = s[2] - s[5], t4 = s[3] - s[4];
    float o[8];
    Forward1D(o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], t0, t1, t2, t3, t4, t5, t6, t7, c2, c4, c6);
    // Vertical frequency k goes to row k. The row pass then reads contiguous memory, and its
    // output index r * 8 + k is already natural order, matching Multipliers_.
    for (int k = 0; k < 8; ++k) block[k * 8 + c] = o[k];
  }
  // Rows, then quantisation.
  for (int r = 0; r < 8; ++r) {
    const float* x = block + r * 8;
    const float t0 = x[0] + x[7], t1 = x[1] + x[6], t2 = x[2] + x[5], t3 = x[3] + x[4];
    const float t7 = x[0] - x[7], t6 = x[1] - x[6], t5 = x[2] - x[5], t4 = x[3] - x[4];
    float o[8];
    Forward1D(o[0], o[1], o[2], o[3], o[4], o[5], o[6], o[7], t0, t1, t2, t3, t4, t5, t6, t7, c2, c4, c6);
    for (int k = 0; k < 8; ++k) {
      const float v = o[k] * Multipliers_[r * 8 + k];
      // nearbyint follows the current rounding mode; in the default mode that is nearest with ties
      // to even, as the vector conversions do.
      Coefficients[r * 8 + k] = static_cast<int16_t>(std::nearbyint(v));
    }
  }
}

// Rows first, dequantised as they load, then columns, the same order as the vector inverse.
void TkelDCT::InverseDCTReference(const int16_t* Coefficients, uint8_t* Dest, ptrdiff_t Pitch) const {
  const float c2 = C2(), c4 = C4(), c6 = C6();
  float block[64];
  for (int r = 0; r < 8; ++r) {
    float y[8];
    for (int k = 0; k < 8; ++k) y[k] = static_cast<float>(Coefficients[r * 8 + k]) * Multipliers_[r * 8 + k];
    Inverse1D(y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], c2, c4, c6);
    for (int c = 0; c < 8; ++c) block[r * 8 + c] = y[c];
  }
  for (int c = 0; c < 8; ++c) {
    float y[8];
    for (int r = 0; r < 8; ++r) y[r] = block[r * 8 + c];
    Inverse1D(y[0], y[1], y[2], y[3], y[4], y[5], y[6], y[7], c2, c4, c6);
    for (int r = 0; r < 8; ++r) {
      // Clamped while still a single, so that no value outside the integers reaches the conversion.
      float v = y[r];
      v = v < -Centre_ ? -Centre_ : v > 255.0f - Centre_ ? 255.0f - Centre_ : v;
      Dest[r * Pitch + c] = static_cast<uint8_t>(static_cast<int32_t>(std::nearbyint(v)) + static_cast<int32_t>(Centre_));
    }
  }
}

// ---- vectorised flows ------------------------------------------------------------------------------------

#if defined(__SSE2__)

void TkelDCT::ForwardDCT(const uint8_t* Source, ptrdiff_t Pitch, int16_t* Coefficients) const {
  // The 128-bit path below runs only when HaveAvx2 is false.
  if (HaveAvx2()) return ForwardDCTAvx2(Source, Pitch, Coefficients, Transposed_, C2_, C4_, C6_);
  const __m128 c2 = _mm_set1_ps(C2_), c4 = _mm_set1_ps(C4_), c6 = _mm_set1_ps(C6_);
  const __m128i zero = _mm_setzero_si128();
  Block b;
  for (int r = 0; r < 8; ++r) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(Source + r * Pitch));
    // SSE2 has no byte-to-float conversion, so samples are widened bytes to words to doublewords
    // before converting.
    const __m128i words = _mm_unpacklo_epi8(bytes, zero);
    b.v[r][0] = _mm_cvtepi32_ps(_mm_unpacklo_epi16(words, zero));
    b.v[r][1] = _mm_cvtepi32_ps(_mm_unpackhi_epi16(words, zero));
  }
  Forward1DBlock(b, true, c2, c4, c6);  // columns: lanes are columns
  Transpose(b);
  Forward1DBlock(b, false, c2, c4, c6);  // rows: lanes are rows, b.v[k] holds frequency k
  // Lanes are rows here, so the transposed multipliers apply, as in the AVX2 form.
  for (int k = 0; k < 8; ++k) {
    b.v[k][0] = b.v[k][0] * _mm_load_ps(Transposed_ + k * 8);
    b.v[k][1] = b.v[k][1] * _mm_load_ps(Transposed_ + k * 8 + 4);
  }
  Transpose(b);
  for (int r = 0; r < 8; ++r) {
    const __m128i lo = _mm_cvtps_epi32(b.v[r][0]);  // nearest, ties to even
    const __m128i hi = _mm_cvtps_epi32(b.v[r][1]);
    // packs saturates any rounded value outside the 16-bit range.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Coefficients + r * 8), _mm_packs_epi32(lo, hi));
  }
}

void TkelDCT::InverseDCT(const int16_t* Coefficients, uint8_t* Dest, ptrdiff_t Pitch) const {
  __m128i rows[8];
  for (int r = 0; r < 8; ++r) rows[r] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Coefficients + r * 8));
  // _mm_set_epi16 lists word 7 first, so the zero clears word 0, the DC coefficient. Only AC
  // coefficients reach the OR, and a result equal to zero in all 16 bytes sends the block to
  // InverseDCTFlat.
  __m128i ac = _mm_and_si128(rows[0], _mm_set_epi16(-1, -1, -1, -1, -1, -1, -1, 0));
  for (int r = 1; r < 8; ++r) ac = _mm_or_si128(ac, rows[r]);
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(ac, _mm_setzero_si128())) == 0xFFFF) return InverseDCTFlat(Coefficients[0], Dest, Pitch);
  if (HaveAvx2()) return InverseDCTAvx2(rows, Dest, Pitch, Multipliers_, Centre_, C2_, C4_, C6_);
  const __m128 c2 = _mm_set1_ps(C2_), c4 = _mm_set1_ps(C4_), c6 = _mm_set1_ps(C6_);
  Block b;
  for (int r = 0; r < 8; ++r) {
    // Each word is duplicated and shifted right arithmetically by 16, a sign extension that SSE2
    // lacks as one instruction.
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(rows[r], rows[r]), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(rows[r], rows[r]), 16);
    b.v[r][0] = _mm_cvtepi32_ps(lo) * _mm_load_ps(Multipliers_ + r * 8);
    b.v[r][1] = _mm_cvtepi32_ps(hi) * _mm_load_ps(Multipliers_ + r * 8 + 4);
  }
  Transpose(b);  // lanes are rows, b.v[k] holds frequency k
  Inverse1DBlock(b, c2, c4, c6);
  Transpose(b);  // lanes are columns, b.v[r] holds row r
  Inverse1DBlock(b, c2, c4, c6);
  const __m128 low = _mm_set1_ps(-Centre_), high = _mm_set1_ps(255.0f - Centre_);
  const __m128i centre = _mm_set1_epi16(static_cast<int16_t>(Centre_));
  for (int r = 0; r < 8; ++r) {
    const __m128 a = _mm_min_ps(_mm_max_ps(b.v[r][0], low), high);
    const __m128 c = _mm_min_ps(_mm_max_ps(b.v[r][1], low), high);
    // Nearest, ties to even; the clamp above keeps every value a sample once centred.
    const __m128i words = _mm_add_epi16(_mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(c)), centre);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Dest + r * Pitch), _mm_packus_epi16(words, words));
  }
}

#else

// Without SSE2 the public flows are the reference flows, which define the same results.
void TkelDCT::ForwardDCT(const uint8_t* Source, ptrdiff_t Pitch, int16_t* Coefficients) const {
  ForwardDCTReference(Source, Pitch, Coefficients);
}

void TkelDCT::InverseDCT(const int16_t* Coefficients, uint8_t* Dest, ptrdiff_t Pitch) const {
  InverseDCTReference(Coefficients, Dest, Pitch);
}

#endif
