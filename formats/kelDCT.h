// TkelDCT: the 8 x 8 transform engine of the JPEG codec. The forward DCT with quantisation (writer) and
// dequantisation with the inverse DCT (reader), both in single precision after the scaled factorisation of
// Arai, Agui and Nakajima; with the scale table folded into the multipliers they give the DCT and IDCT of
// ITU-T T.81 A.3.3.
//
// The results are fixed bit for bit: every intermediate value is a single, the operations run in the order
// written in the reference flows, and the unit is built without floating-point contraction. The vectorised
// forms run the same operations on four columns or rows at a time and give identical results; the
// reference flows stay as the readable definition and the tests hold the two together.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// A quantisation table as it travels between the codec and the transform: the DQT Pq/Tq byte, then the 64
// entries in zigzag order.
#pragma pack(push, 1)
struct TkelQuantTable {
  uint8_t Id;
  uint16_t Values[64];
};
#pragma pack(pop)
static_assert(sizeof(TkelQuantTable) == 129);

// Zigzag index -> natural (row-major) position, and the inverse (T.81 Figure A.6).
extern const uint8_t kJPEGZigzagToNatural[64];
extern const uint8_t kJPEGNaturalToZigzag[64];

// ---- masks over a block's zigzag positions (bit k for zigzag position k) ----------------------------------

// Bits From to To (none when From > To).
inline uint64_t JPEGRangeMask(int From, int To) {
  if (From > To) return 0;
  const uint64_t high = To >= 63 ? ~uint64_t{0} : (uint64_t{1} << (To + 1)) - 1;
  return high & ~((uint64_t{1} << From) - 1);
}

// Row[r][m]: the zigzag bits of the columns of row r set in the 8-bit mask m.
struct TkelJPEGRowMasks {
  uint64_t Row[8][256];
};
extern const TkelJPEGRowMasks kJPEGZigzagRowMasks;

// Bit k set where the coefficient at zigzag position k of a block in natural order, divided by 2^Al
// (towards zero), is not 0; Al is 0 to 15.
inline uint64_t JPEGSignificantMask(const int16_t* Block, int Al) {
  uint64_t natural = 0;
#if defined(__SSE2__)
  // Magnitudes as unsigned words (so -32768 counts as 32768) compared with 2^Al - 1.
  const __m128i limit = _mm_set1_epi16(static_cast<int16_t>((1 << Al) - 1));
  auto small = [&](__m128i v) {
    const __m128i sign = _mm_srai_epi16(v, 15);
    const __m128i magnitude = _mm_sub_epi16(_mm_xor_si128(v, sign), sign);
    return _mm_cmpeq_epi16(_mm_subs_epu16(magnitude, limit), _mm_setzero_si128());
  };
  for (int i = 0; i < 4; ++i) {
    const __m128i a = small(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * i)));
    const __m128i b = small(_mm_loadu_si128(reinterpret_cast<const __m128i*>(Block + 16 * i + 8)));
    natural |= static_cast<uint64_t>(static_cast<uint16_t>(~_mm_movemask_epi8(_mm_packs_epi16(a, b)))) << (16 * i);
  }
#else
  for (int n = 0; n < 64; ++n)
    if ((static_cast<uint32_t>(Block[n] < 0 ? -Block[n] : Block[n]) >> Al) != 0) natural |= uint64_t{1} << n;
#endif
  uint64_t zigzag = 0;
  for (int r = 0; r < 8; ++r) zigzag |= kJPEGZigzagRowMasks.Row[r][(natural >> (8 * r)) & 0xFF];
  return zigzag;
}

class TkelDCT {
 public:
  TkelDCT();

  // Multipliers := S / Q (quantisation, for ForwardDCT) or Q * S (dequantisation, for InverseDCT). One
  // table serves whichever direction was loaded last. A zero entry is taken as 1 when quantising.
  void SetQuantTable(TkelQuantTable Table);
  void SetDequantTable(TkelQuantTable Table);

  // The block exchanged with the caller: input of ForwardDCT, output of InverseDCT.
  uint8_t Samples[64] = {};

  // Samples -> 64 quantised coefficients in natural order.
  void ForwardDCT(int16_t* Coefficients) const { ForwardDCT(Samples, 8, Coefficients); }
  // 64 coefficients in natural order -> Samples.
  void InverseDCT(const int16_t* Coefficients) { InverseDCT(Coefficients, Samples, 8); }

  // The same on an 8 x 8 block that lies Pitch bytes per row apart in a larger buffer.
  void ForwardDCT(const uint8_t* Source, ptrdiff_t Pitch, int16_t* Coefficients) const;
  void InverseDCT(const int16_t* Coefficients, uint8_t* Dest, ptrdiff_t Pitch) const;

  // InverseDCT of a block whose coefficients other than DC are all zero.
  void InverseDCTFlat(int16_t DC, uint8_t* Dest, ptrdiff_t Pitch) const;

  // The flows one operation at a time, as the definition of the results above.
  void ForwardDCTReference(const uint8_t* Source, ptrdiff_t Pitch, int16_t* Coefficients) const;
  void InverseDCTReference(const int16_t* Coefficients, uint8_t* Dest, ptrdiff_t Pitch) const;

  static uint8_t ClampSample(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

  // Natural order.
  const float* Multipliers() const { return Multipliers_; }

  // The rotation constants: 0.5 / cos(pi/8), cos(pi/4), 0.5 / cos(3 pi/8), as singles.
  static float C2();
  static float C4();
  static float C6();
  // S[r][c] = 1 / (8 a(r) a(c)), a(0) = 1, a(k) = sqrt(2) cos(k pi / 16), natural order.
  static const float* ScaleTable();
  // The flows use 256-bit vectors where the processor has them; tests turn that off to prove the 128-bit
  // ones too.
  static void AllowAvx2(bool Allow);

 private:
  float C2_, C4_, C6_;
  alignas(16) float Multipliers_[64] = {};
  // The same multipliers with rows and columns exchanged, for the vectorised flows.
  alignas(16) float Transposed_[64] = {};
  // The level shift of the inverse: samples are Round(f) + 128, rounded to nearest with ties to even, so
  // that they are centred on the exact IDCT (no bias of half a level) and a zero block gives 128.
  float Centre_ = 128.0f;
};
