#include "kelJPEGColor.h"

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kel_jpeg {

namespace {

// N / 10000 rounded to the nearest integer, ties to even (N >= 0).
inline int RoundHalfEven10000(int32_t n) {
  int q = n / 10000;
  const int r = n % 10000;
  if (r > 5000 || (r == 5000 && (q & 1))) ++q;
  return q;
}

// Indices -256 to 511 of sums that may leave the sample range.
struct ClampTable {
  uint8_t Values[768];
  ClampTable() {
    for (int i = 0; i < 768; ++i) Values[i] = static_cast<uint8_t>(i < 256 ? 0 : i > 511 ? 255 : i - 256);
  }
};

const uint8_t* Clamp() {
  static const ClampTable table;
  return table.Values + 256;
}

}  // namespace

YCbCr RGBToYCbCr(int R, int G, int B) {
  YCbCr out;
  out.Y = static_cast<uint8_t>(RoundHalfEven10000(2989 * R + 5867 * G + 1144 * B));
  // Pure blue and pure red reach 255.5, one level above the sample range.
  out.Cb = static_cast<uint8_t>(std::min(255, RoundHalfEven10000(-1687 * R - 3312 * G + 5000 * B + 1280000)));
  out.Cr = static_cast<uint8_t>(std::min(255, RoundHalfEven10000(5000 * R - 4183 * G - 816 * B + 1280000)));
  return out;
}

#if defined(__SSE2__)
namespace {

// Y, Cb and Cr of four pixels given as singles (Store8 saturates the 256 of pure blue or red to 255).
// Every product and sum below is an integer n under 2^22, so the singles hold them exactly. The quotient
// n / 10000 is then rounded without a division: g = n * 0.8192 (as a single) lies within 0.2 of
// 8192 n / 10000, so rounding g to an integer gives exactly 8192 (k + 1/2) where n / 10000 is a half
// k + 1/2, and stays on the same side of it everywhere else (there the exact value is at least 0.8192
// away). That integer times 2^-13 is exact, and rounding it to the nearest integer, ties to even, gives the
// correctly rounded quotient.
struct Converted {
  __m128i Y, Cb, Cr;
};

// round(n / 10000), ties to even, as described above.
inline __m128i Quotient4(__m128 n) {
  const __m128i snapped = _mm_cvtps_epi32(_mm_mul_ps(n, _mm_set1_ps(0.8192f)));
  return _mm_cvtps_epi32(_mm_mul_ps(_mm_cvtepi32_ps(snapped), _mm_set1_ps(1.0f / 8192)));
}

inline Converted Convert4(__m128 b, __m128 g, __m128 r) {
  const __m128 centre = _mm_set1_ps(1280000), half = _mm_set1_ps(5000);
  const __m128 ny = _mm_add_ps(_mm_add_ps(_mm_mul_ps(r, _mm_set1_ps(2989)), _mm_mul_ps(g, _mm_set1_ps(5867))),
                               _mm_mul_ps(b, _mm_set1_ps(1144)));
  const __m128 ncb = _mm_add_ps(
      _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(b, half), _mm_mul_ps(r, _mm_set1_ps(1687))), _mm_mul_ps(g, _mm_set1_ps(3312))),
      centre);
  const __m128 ncr = _mm_add_ps(
      _mm_sub_ps(_mm_sub_ps(_mm_mul_ps(r, half), _mm_mul_ps(g, _mm_set1_ps(4183))), _mm_mul_ps(b, _mm_set1_ps(816))),
      centre);
  // Nearest, ties to even (the default rounding of the conversion).
  return {Quotient4(ny), Quotient4(ncb), Quotient4(ncr)};
}

inline void Store8(__m128i lo, __m128i hi, uint8_t* dest) {
  const __m128i w = _mm_packs_epi32(lo, hi);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(dest), _mm_packus_epi16(w, w));
}

// Four pixels of three bytes from the first twelve bytes of v, as blue, green and red singles.
inline void Unpack3(__m128i v, __m128& b, __m128& g, __m128& r) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  const __m128 v0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero));  // b0 g0 r0 b1
  const __m128 v1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));  // g1 r1 b2 g2
  const __m128 v2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero));  // r2 b3 g3 r3
  b = _mm_shuffle_ps(v0, _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(1, 1, 2, 2)), _MM_SHUFFLE(2, 0, 3, 0));
  g = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(0, 0, 1, 1)), _mm_shuffle_ps(v1, v2, _MM_SHUFFLE(2, 2, 3, 3)),
                     _MM_SHUFFLE(2, 0, 2, 0));
  r = _mm_shuffle_ps(_mm_shuffle_ps(v0, v1, _MM_SHUFFLE(1, 1, 2, 2)), v2, _MM_SHUFFLE(3, 0, 2, 0));
}

// Four pixels of four bytes.
inline void Unpack4(__m128i v, __m128& b, __m128& g, __m128& r) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i lo = _mm_unpacklo_epi8(v, zero), hi = _mm_unpackhi_epi8(v, zero);
  __m128 p0 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(lo, zero)), p1 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(lo, zero));
  __m128 p2 = _mm_cvtepi32_ps(_mm_unpacklo_epi16(hi, zero)), p3 = _mm_cvtepi32_ps(_mm_unpackhi_epi16(hi, zero));
  _MM_TRANSPOSE4_PS(p0, p1, p2, p3);
  b = p0;
  g = p1;
  r = p2;
}

// The 256-bit kernel takes the sums in integers: blue and green as word pairs and red with the word 256
// as another pair, so one multiply-add per pair gives each sum exactly (256 * 5000 is the chroma centre).
// The quotient is then rounded as in Quotient4.
__attribute__((target("avx2"))) inline __m256i Quotient8(__m256i n) {
  const __m256 snapped =
      _mm256_round_ps(_mm256_mul_ps(_mm256_cvtepi32_ps(n), _mm256_set1_ps(0.8192f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  return _mm256_cvtps_epi32(_mm256_mul_ps(snapped, _mm256_set1_ps(1.0f / 8192)));
}

// Eight pixels, four in each 128-bit lane, as (blue, green) word pairs and (red, 256) word pairs.
struct Pairs8 {
  __m256i BG, R;
};

// Lane-local pixel i at byte Step * i.
template <int Step>
struct PairMasks {
  alignas(32) uint8_t BG[32], R[32];
  constexpr PairMasks() : BG{}, R{} {
    for (int lane = 0; lane < 2; ++lane)
      for (int i = 0; i < 4; ++i) {
        uint8_t* bg = BG + 16 * lane + 4 * i;
        uint8_t* r = R + 16 * lane + 4 * i;
        bg[0] = static_cast<uint8_t>(Step * i);
        bg[1] = 0x80;
        bg[2] = static_cast<uint8_t>(Step * i + 1);
        bg[3] = 0x80;
        r[0] = static_cast<uint8_t>(Step * i + 2);
        r[1] = r[2] = r[3] = 0x80;
      }
  }
};

template <int Step>
constexpr PairMasks<Step> kPairMasks;

template <int Step>
__attribute__((target("avx2"))) inline Pairs8 Load8(const uint8_t* p) {
  // Pixels 0-3 in the low lane, 4-7 in the high one.
  const __m256i v = Step == 4 ? _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))
                              : _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), 1);
  const PairMasks<Step>& m = kPairMasks<Step>;
  return {_mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(m.BG))),
          _mm256_or_si256(_mm256_shuffle_epi8(v, _mm256_load_si256(reinterpret_cast<const __m256i*>(m.R))), _mm256_set1_epi32(256 << 16))};
}

// One component's sums (weights of blue, green and red, in units of 1/10000; the centre comes with red).
__attribute__((target("avx2"))) inline __m256i Sum8(const Pairs8& p, int16_t b, int16_t g, int16_t r, int16_t centre) {
  return _mm256_add_epi32(_mm256_madd_epi16(p.BG, _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(b) | (uint32_t(uint16_t(g)) << 16)))),
                          _mm256_madd_epi16(p.R, _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint16_t>(r) | (uint32_t(uint16_t(centre)) << 16)))));
}

// Sixteen samples from the quotients of pixels 0-7 (a) and 8-15 (b), saturated to 0..255.
__attribute__((target("avx2"))) inline void StoreSamples16(__m256i a, __m256i b, uint8_t* dest) {
  const __m256i words = _mm256_packs_epi32(a, b);  // lanes: a0-3 b0-3 | a4-7 b4-7
  const __m256i bytes = _mm256_packus_epi16(words, words);
  const __m256i ordered = _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 0, 4, 1, 5));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(dest), _mm256_castsi256_si128(ordered));
}

std::atomic<bool> gAllowAVX2{true};

bool HaveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have && gAllowAVX2.load(std::memory_order_relaxed);
}

// The sixteen-pixel loop of ConvertBGRRow on 256-bit arithmetic; returns the first pixel it left. With
// three bytes a pixel the last load reaches two pixels beyond the sixteen.
template <int Step>
__attribute__((target("avx2"))) int ConvertBGRRowAVX2(const uint8_t* Source, int Count, uint8_t* Y, uint8_t* Cb, uint8_t* Cr) {
  int x = 0;
  const int vectorEnd = Step == 4 ? Count - 16 : Count - 18;
  for (; x <= vectorEnd; x += 16) {
    _mm_prefetch(reinterpret_cast<const char*>(Source + x * Step + 1024), _MM_HINT_T0);
    const Pairs8 a = Load8<Step>(Source + x * Step), b = Load8<Step>(Source + (x + 8) * Step);
    StoreSamples16(Quotient8(Sum8(a, 1144, 5867, 2989, 0)), Quotient8(Sum8(b, 1144, 5867, 2989, 0)), Y + x);
    StoreSamples16(Quotient8(Sum8(a, 5000, -3312, -1687, 5000)), Quotient8(Sum8(b, 5000, -3312, -1687, 5000)), Cb + x);
    StoreSamples16(Quotient8(Sum8(a, -816, -4183, 5000, 5000)), Quotient8(Sum8(b, -816, -4183, 5000, 5000)), Cr + x);
  }
  return x;
}

}  // namespace
#endif

void AllowAVX2(bool Allow) {
#if defined(__SSE2__)
  gAllowAVX2 = Allow;
#else
  (void)Allow;
#endif
}

void ConvertBGRRow(const uint8_t* Source, int Step, int Count, uint8_t* Y, uint8_t* Cb, uint8_t* Cr) {
  int x = 0;
#if defined(__SSE2__)
  if (HaveAVX2()) x = Step == 4 ? ConvertBGRRowAVX2<4>(Source, Count, Y, Cb, Cr) : ConvertBGRRowAVX2<3>(Source, Count, Y, Cb, Cr);
  // Eight pixels at a time; with three bytes a pixel the loads reach two pixels beyond the eight, so the
  // last ones of a row go the scalar way.
  const int vectorEnd = Step == 4 ? Count - 8 : Count - 10;
  for (; x <= vectorEnd; x += 8) {
    const uint8_t* p = Source + x * Step;
    __m128 b0, g0, r0, b1, g1, r1;
    if (Step == 4) {
      Unpack4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), b0, g0, r0);
      Unpack4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), b1, g1, r1);
    } else {
      Unpack3(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), b0, g0, r0);
      Unpack3(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12)), b1, g1, r1);
    }
    const Converted a = Convert4(b0, g0, r0), c = Convert4(b1, g1, r1);
    Store8(a.Y, c.Y, Y + x);
    Store8(a.Cb, c.Cb, Cb + x);
    Store8(a.Cr, c.Cr, Cr + x);
  }
#endif
  for (; x < Count; ++x) {
    const uint8_t* p = Source + x * Step;
    const YCbCr c = RGBToYCbCr(p[2], p[1], p[0]);
    Y[x] = c.Y;
    Cb[x] = c.Cb;
    Cr[x] = c.Cr;
  }
}

namespace {

// Sum / Ratio rounded to the nearest integer, ties to even (Sum >= 0).
inline uint8_t RoundedMean(int Sum, int Ratio) {
  int q = Sum / Ratio;
  const int twice = 2 * (Sum % Ratio);
  if (twice > Ratio || (twice == Ratio && (q & 1))) ++q;
  return static_cast<uint8_t>(q);
}

// The same for two samples.
inline uint8_t RoundedMean2(int Sum) { return static_cast<uint8_t>((Sum + ((Sum >> 1) & 1)) >> 1); }

}  // namespace

void DownsampleRowH(const uint8_t* In, int Ratio, int Count, uint8_t* Out) {
  if (Ratio == 2) {
    for (int i = 0; i < Count; ++i) Out[i] = RoundedMean2(In[2 * i] + In[2 * i + 1]);
    return;
  }
  for (int i = 0; i < Count; ++i) {
    int sum = 0;
    for (int k = 0; k < Ratio; ++k) sum += In[Ratio * i + k];
    Out[i] = RoundedMean(sum, Ratio);
  }
}

void DownsampleRowsV(const uint8_t* const* Rows, int Ratio, int Count, uint8_t* Out) {
  if (Ratio == 2) {
    const uint8_t* a = Rows[0];
    const uint8_t* b = Rows[1];
    for (int i = 0; i < Count; ++i) Out[i] = RoundedMean2(a[i] + b[i]);
    return;
  }
  for (int i = 0; i < Count; ++i) {
    int sum = 0;
    for (int k = 0; k < Ratio; ++k) sum += Rows[k][i];
    Out[i] = RoundedMean(sum, Ratio);
  }
}

#if defined(__SSE2__)
namespace {

// RoundedMean2 on words: (s + ((s >> 1) & 1)) >> 1.
inline __m128i Mean2(__m128i s) { return _mm_srli_epi16(_mm_add_epi16(s, _mm_and_si128(_mm_srli_epi16(s, 1), _mm_set1_epi16(1))), 1); }

// The means of the byte pairs of 16 bytes, as words.
inline __m128i PairMeans(__m128i v) {
  return Mean2(_mm_add_epi16(_mm_and_si128(v, _mm_set1_epi16(0xFF)), _mm_srli_epi16(v, 8)));
}

__attribute__((target("avx2"))) inline __m256i Mean2(__m256i s) {
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_and_si256(_mm256_srli_epi16(s, 1), _mm256_set1_epi16(1))), 1);
}

__attribute__((target("avx2"))) inline __m256i PairMeans(__m256i v) {
  return Mean2(_mm256_add_epi16(_mm256_and_si256(v, _mm256_set1_epi16(0xFF)), _mm256_srli_epi16(v, 8)));
}

// Thirty-two outputs at a time; returns the first output it left.
__attribute__((target("avx2"))) int Downsample2x2AVX2(const uint8_t* Row0, const uint8_t* Row1, int Count, uint8_t* Out) {
  int i = 0;
  for (; i + 32 <= Count; i += 32) {
    __m256i half[2];
    for (int k = 0; k < 2; ++k) {
      const __m256i a = PairMeans(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Row0 + 2 * i + 32 * k)));
      const __m256i b = PairMeans(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Row1 + 2 * i + 32 * k)));
      half[k] = Mean2(_mm256_add_epi16(a, b));
    }
    const __m256i bytes = _mm256_permute4x64_epi64(_mm256_packus_epi16(half[0], half[1]), _MM_SHUFFLE(3, 1, 2, 0));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(Out + i), bytes);
  }
  return i;
}

}  // namespace
#endif

void Downsample2x2(const uint8_t* Row0, const uint8_t* Row1, int Count, uint8_t* Out) {
  int i = 0;
#if defined(__SSE2__)
  if (HaveAVX2()) i = Downsample2x2AVX2(Row0, Row1, Count, Out);
  for (; i + 16 <= Count; i += 16) {
    __m128i half[2];
    for (int k = 0; k < 2; ++k) {
      const __m128i a = PairMeans(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Row0 + 2 * i + 16 * k)));
      const __m128i b = PairMeans(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Row1 + 2 * i + 16 * k)));
      half[k] = Mean2(_mm_add_epi16(a, b));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Out + i), _mm_packus_epi16(half[0], half[1]));
  }
#endif
  for (; i < Count; ++i)
    Out[i] = RoundedMean2(RoundedMean2(Row0[2 * i] + Row0[2 * i + 1]) + RoundedMean2(Row1[2 * i] + Row1[2 * i + 1]));
}

YCbCrTables::YCbCrTables() {
  for (int i = 0; i < 256; ++i) {
    const float c = static_cast<float>(i - 128);
    CbToB[i] = static_cast<int16_t>(std::nearbyint(c * 1.771f));
    CbToG[i] = static_cast<int16_t>(std::nearbyint(c * 0.3456f));
    CrToR[i] = static_cast<int16_t>(std::nearbyint(c * 1.4022f));
    CrToG[i] = static_cast<int16_t>(std::nearbyint(c * 0.7145f));
  }
}

const YCbCrTables& ReaderTables() {
  static const YCbCrTables tables;
  return tables;
}

void ConvertYCbCrRow(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, const int32_t* IndexY, const int32_t* IndexCb,
                     const int32_t* IndexCr, int Count, uint8_t* Dest) {
  const YCbCrTables& t = ReaderTables();
  const uint8_t* clamp = Clamp();
  for (int x = 0; x < Count; ++x) {
    const int y = Y[IndexY[x]], cb = Cb[IndexCb[x]], cr = Cr[IndexCr[x]];
    Dest[3 * x] = clamp[y + t.CbToB[cb]];
    Dest[3 * x + 1] = clamp[y - t.CbToG[cb] - t.CrToG[cr]];
    Dest[3 * x + 2] = clamp[y + t.CrToR[cr]];
  }
}

namespace {

void HalfRowScalar(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int From, int Count, uint8_t* Dest) {
  const YCbCrTables& t = ReaderTables();
  const uint8_t* clamp = Clamp();
  for (int x = From; x < Count; ++x) {
    const int cb = Cb[x >> 1], cr = Cr[x >> 1], y = Y[x];
    Dest[3 * x] = clamp[y + t.CbToB[cb]];
    Dest[3 * x + 1] = clamp[y - t.CbToG[cb] - t.CrToG[cr]];
    Dest[3 * x + 2] = clamp[y + t.CrToR[cr]];
  }
}

void FullRowScalar(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int From, int Count, uint8_t* Dest) {
  const YCbCrTables& t = ReaderTables();
  const uint8_t* clamp = Clamp();
  for (int x = From; x < Count; ++x) {
    const int y = Y[x], cb = Cb[x], cr = Cr[x];
    Dest[3 * x] = clamp[y + t.CbToB[cb]];
    Dest[3 * x + 1] = clamp[y - t.CbToG[cb] - t.CrToG[cr]];
    Dest[3 * x + 2] = clamp[y + t.CrToR[cr]];
  }
}

#if defined(__SSE2__) && defined(__GNUC__)
#define KEL_JPEG_SSSE3 1

// The table entries of eight centred chroma samples. The tables round the single-precision product to
// nearest; the rounded fixed-point product (2c * weight) / 2^15 of pmulhrsw gives the same integer for every
// centred sample -128 .. 127 with these weights (found by trying them all, and checked against the tables
// by the tests), at a fraction of the float conversions' cost.
constexpr int16_t kCbToB = 29015;  // 1.771
constexpr int16_t kCbToG = 5663;   // 0.3456
constexpr int16_t kCrToR = 22975;  // 1.4022
constexpr int16_t kCrToG = 11703;  // 0.7145

__attribute__((target("ssse3"))) inline __m128i Terms(__m128i doubled, int16_t weight) {
  return _mm_mulhrs_epi16(doubled, _mm_set1_epi16(weight));
}

struct InterleaveMasks {
  alignas(16) uint8_t Mask[3][3][16];  // [output vector][channel][byte]
  constexpr InterleaveMasks() : Mask{} {
    for (int o = 0; o < 3; ++o)
      for (int j = 0; j < 16; ++j) {
        const int t = 16 * o + j;
        for (int ch = 0; ch < 3; ++ch) Mask[o][ch][j] = static_cast<uint8_t>(t % 3 == ch ? t / 3 : 0x80);
      }
  }
};

constexpr InterleaveMasks kMasks;

constexpr const InterleaveMasks& Masks() { return kMasks; }

// Sixteen pixels from their Y bytes and the table entries of each pixel's chroma (two halves of eight).
__attribute__((target("ssse3"))) inline void Store16(__m128i y, __m128i bLo, __m128i bHi, __m128i gLo, __m128i gHi, __m128i rLo,
                                                       __m128i rHi, uint8_t* dest) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i yLo = _mm_unpacklo_epi8(y, zero), yHi = _mm_unpackhi_epi8(y, zero);
  // The saturating packs clamp to 0..255.
  const __m128i b = _mm_packus_epi16(_mm_add_epi16(yLo, bLo), _mm_add_epi16(yHi, bHi));
  const __m128i g = _mm_packus_epi16(_mm_sub_epi16(yLo, gLo), _mm_sub_epi16(yHi, gHi));
  const __m128i r = _mm_packus_epi16(_mm_add_epi16(yLo, rLo), _mm_add_epi16(yHi, rHi));
  const InterleaveMasks& m = Masks();
  for (int o = 0; o < 3; ++o) {
    const __m128i v = _mm_or_si128(
        _mm_or_si128(_mm_shuffle_epi8(b, _mm_load_si128(reinterpret_cast<const __m128i*>(m.Mask[o][0]))),
                     _mm_shuffle_epi8(g, _mm_load_si128(reinterpret_cast<const __m128i*>(m.Mask[o][1])))),
        _mm_shuffle_epi8(r, _mm_load_si128(reinterpret_cast<const __m128i*>(m.Mask[o][2]))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dest + 16 * o), v);
  }
}

__attribute__((target("ssse3"))) inline void ChromaTerms(const uint8_t* Cb, const uint8_t* Cr, __m128i& b, __m128i& g, __m128i& r) {
  const __m128i zero = _mm_setzero_si128(), centre = _mm_set1_epi16(128);
  const __m128i cb = _mm_slli_epi16(
      _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Cb)), zero), centre), 1);
  const __m128i cr = _mm_slli_epi16(
      _mm_sub_epi16(_mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Cr)), zero), centre), 1);
  b = Terms(cb, kCbToB);
  g = _mm_add_epi16(Terms(cb, kCbToG), Terms(cr, kCrToG));
  r = Terms(cr, kCrToR);
}

__attribute__((target("ssse3"))) void HalfRowSSSE3(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest) {
  int x = 0;
  for (; x + 16 <= Count; x += 16) {
    __m128i b, g, r;
    ChromaTerms(Cb + x / 2, Cr + x / 2, b, g, r);
    Store16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + x)), _mm_unpacklo_epi16(b, b), _mm_unpackhi_epi16(b, b),
            _mm_unpacklo_epi16(g, g), _mm_unpackhi_epi16(g, g), _mm_unpacklo_epi16(r, r), _mm_unpackhi_epi16(r, r), Dest + 3 * x);
  }
  HalfRowScalar(Y, Cb, Cr, x, Count, Dest);
}

// Each chroma row's terms serve both rows.
__attribute__((target("ssse3"))) void HalfRowsSSSE3(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* Cb, const uint8_t* Cr,
                                                    int Count, uint8_t* Dest0, uint8_t* Dest1) {
  int x = 0;
  for (; x + 16 <= Count; x += 16) {
    __m128i b, g, r;
    ChromaTerms(Cb + x / 2, Cr + x / 2, b, g, r);
    const __m128i bLo = _mm_unpacklo_epi16(b, b), bHi = _mm_unpackhi_epi16(b, b);
    const __m128i gLo = _mm_unpacklo_epi16(g, g), gHi = _mm_unpackhi_epi16(g, g);
    const __m128i rLo = _mm_unpacklo_epi16(r, r), rHi = _mm_unpackhi_epi16(r, r);
    Store16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y0 + x)), bLo, bHi, gLo, gHi, rLo, rHi, Dest0 + 3 * x);
    Store16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y1 + x)), bLo, bHi, gLo, gHi, rLo, rHi, Dest1 + 3 * x);
  }
  HalfRowScalar(Y0, Cb, Cr, x, Count, Dest0);
  HalfRowScalar(Y1, Cb, Cr, x, Count, Dest1);
}

__attribute__((target("ssse3"))) void FullRowSSSE3(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest) {
  int x = 0;
  for (; x + 16 <= Count; x += 16) {
    __m128i b0, g0, r0, b1, g1, r1;
    ChromaTerms(Cb + x, Cr + x, b0, g0, r0);
    ChromaTerms(Cb + x + 8, Cr + x + 8, b1, g1, r1);
    Store16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Y + x)), b0, b1, g0, g1, r0, r1, Dest + 3 * x);
  }
  FullRowScalar(Y, Cb, Cr, x, Count, Dest);
}

bool HaveSSSE3() {
  static const bool have = __builtin_cpu_supports("ssse3");
  return have;
}

// ---- the same on 256-bit vectors: 32 pixels, lane 0 pixels 0-15 and lane 1 pixels 16-31 ----------------

#define KEL_AVX2 __attribute__((target("avx2")))

KEL_AVX2 inline __m256i Terms(__m256i doubled, int16_t weight) { return _mm256_mulhrs_epi16(doubled, _mm256_set1_epi16(weight)); }

// The table entries of 16 chroma samples: samples 0-7 in lane 0, 8-15 in lane 1.
KEL_AVX2 inline void ChromaTerms16(const uint8_t* Cb, const uint8_t* Cr, __m256i& b, __m256i& g, __m256i& r) {
  const __m256i centre = _mm256_set1_epi16(128);
  const __m256i cb = _mm256_slli_epi16(
      _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Cb))), centre), 1);
  const __m256i cr = _mm256_slli_epi16(
      _mm256_sub_epi16(_mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Cr))), centre), 1);
  b = Terms(cb, kCbToB);
  g = _mm256_add_epi16(Terms(cb, kCbToG), Terms(cr, kCrToG));
  r = Terms(cr, kCrToR);
}

KEL_AVX2 inline __m256i BothLanes(const uint8_t* mask) {
  return _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(mask)));
}

// Thirty-two pixels from their Y bytes and the entries of each pixel's chroma: Lo for pixels 0-7 and
// 16-23, Hi for 8-15 and 24-31 (the halves the byte unpacking of Y gives).
KEL_AVX2 inline void Store32(__m256i y, __m256i bLo, __m256i bHi, __m256i gLo, __m256i gHi, __m256i rLo, __m256i rHi,
                             uint8_t* dest) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i yLo = _mm256_unpacklo_epi8(y, zero), yHi = _mm256_unpackhi_epi8(y, zero);
  const __m256i b = _mm256_packus_epi16(_mm256_add_epi16(yLo, bLo), _mm256_add_epi16(yHi, bHi));
  const __m256i g = _mm256_packus_epi16(_mm256_sub_epi16(yLo, gLo), _mm256_sub_epi16(yHi, gHi));
  const __m256i r = _mm256_packus_epi16(_mm256_add_epi16(yLo, rLo), _mm256_add_epi16(yHi, rHi));
  const InterleaveMasks& m = Masks();
  __m256i o[3];
  for (int k = 0; k < 3; ++k) {
    o[k] = _mm256_or_si256(_mm256_or_si256(_mm256_shuffle_epi8(b, BothLanes(m.Mask[k][0])), _mm256_shuffle_epi8(g, BothLanes(m.Mask[k][1]))),
                           _mm256_shuffle_epi8(r, BothLanes(m.Mask[k][2])));
  }
  // Each lane made 48 bytes of its 16 pixels.
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest), _mm256_permute2x128_si256(o[0], o[1], 0x20));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 32), _mm256_permute2x128_si256(o[2], o[0], 0x30));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dest + 64), _mm256_permute2x128_si256(o[1], o[2], 0x31));
}

KEL_AVX2 void HalfRowAVX2(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest) {
  int x = 0;
  for (; x + 32 <= Count; x += 32) {
    __m256i b, g, r;
    ChromaTerms16(Cb + x / 2, Cr + x / 2, b, g, r);
    Store32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y + x)), _mm256_unpacklo_epi16(b, b), _mm256_unpackhi_epi16(b, b),
            _mm256_unpacklo_epi16(g, g), _mm256_unpackhi_epi16(g, g), _mm256_unpacklo_epi16(r, r), _mm256_unpackhi_epi16(r, r),
            Dest + 3 * x);
  }
  HalfRowSSSE3(Y + x, Cb + x / 2, Cr + x / 2, Count - x, Dest + 3 * x);
}

KEL_AVX2 void HalfRowsAVX2(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest0,
                           uint8_t* Dest1) {
  int x = 0;
  for (; x + 32 <= Count; x += 32) {
    __m256i b, g, r;
    ChromaTerms16(Cb + x / 2, Cr + x / 2, b, g, r);
    const __m256i bLo = _mm256_unpacklo_epi16(b, b), bHi = _mm256_unpackhi_epi16(b, b);
    const __m256i gLo = _mm256_unpacklo_epi16(g, g), gHi = _mm256_unpackhi_epi16(g, g);
    const __m256i rLo = _mm256_unpacklo_epi16(r, r), rHi = _mm256_unpackhi_epi16(r, r);
    Store32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y0 + x)), bLo, bHi, gLo, gHi, rLo, rHi, Dest0 + 3 * x);
    Store32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y1 + x)), bLo, bHi, gLo, gHi, rLo, rHi, Dest1 + 3 * x);
  }
  HalfRowsSSSE3(Y0 + x, Y1 + x, Cb + x / 2, Cr + x / 2, Count - x, Dest0 + 3 * x, Dest1 + 3 * x);
}

KEL_AVX2 void FullRowAVX2(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest) {
  int x = 0;
  for (; x + 32 <= Count; x += 32) {
    __m256i b0, g0, r0, b1, g1, r1;
    ChromaTerms16(Cb + x, Cr + x, b0, g0, r0);
    ChromaTerms16(Cb + x + 16, Cr + x + 16, b1, g1, r1);
    Store32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(Y + x)), _mm256_permute2x128_si256(b0, b1, 0x20),
            _mm256_permute2x128_si256(b0, b1, 0x31), _mm256_permute2x128_si256(g0, g1, 0x20), _mm256_permute2x128_si256(g0, g1, 0x31),
            _mm256_permute2x128_si256(r0, r1, 0x20), _mm256_permute2x128_si256(r0, r1, 0x31), Dest + 3 * x);
  }
  FullRowSSSE3(Y + x, Cb + x, Cr + x, Count - x, Dest + 3 * x);
}
#endif

}  // namespace

void ConvertYCbCrRowHalf(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest) {
#if defined(KEL_JPEG_SSSE3)
  if (HaveAVX2()) return HalfRowAVX2(Y, Cb, Cr, Count, Dest);
  if (HaveSSSE3()) return HalfRowSSSE3(Y, Cb, Cr, Count, Dest);
#endif
  HalfRowScalar(Y, Cb, Cr, 0, Count, Dest);
}

void ConvertYCbCrRowsHalf(const uint8_t* Y0, const uint8_t* Y1, const uint8_t* Cb, const uint8_t* Cr, int Count,
                          uint8_t* Dest0, uint8_t* Dest1) {
#if defined(KEL_JPEG_SSSE3)
  if (HaveAVX2()) return HalfRowsAVX2(Y0, Y1, Cb, Cr, Count, Dest0, Dest1);
  if (HaveSSSE3()) return HalfRowsSSSE3(Y0, Y1, Cb, Cr, Count, Dest0, Dest1);
#endif
  HalfRowScalar(Y0, Cb, Cr, 0, Count, Dest0);
  HalfRowScalar(Y1, Cb, Cr, 0, Count, Dest1);
}

void ConvertYCbCrRowFull(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, int Count, uint8_t* Dest) {
#if defined(KEL_JPEG_SSSE3)
  if (HaveAVX2()) return FullRowAVX2(Y, Cb, Cr, Count, Dest);
  if (HaveSSSE3()) return FullRowSSSE3(Y, Cb, Cr, Count, Dest);
#endif
  FullRowScalar(Y, Cb, Cr, 0, Count, Dest);
}

void ConvertYCbCrRowScalar(const uint8_t* Y, const uint8_t* Cb, const uint8_t* Cr, bool HalfChroma, int Count, uint8_t* Dest) {
  if (HalfChroma) {
    HalfRowScalar(Y, Cb, Cr, 0, Count, Dest);
  } else {
    FullRowScalar(Y, Cb, Cr, 0, Count, Dest);
  }
}

}  // namespace kel_jpeg
