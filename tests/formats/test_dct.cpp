#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "formats/kelDCT.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// T.81 A.3.3, straight from the definition in double precision.
void ExactFDCT(const uint8_t* s, double* F) {
  for (int v = 0; v < 8; ++v)
    for (int u = 0; u < 8; ++u) {
      double sum = 0;
      for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
          sum += (s[y * 8 + x] - 128.0) * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
      const double cu = u ? 1 : 1 / std::sqrt(2.0), cv = v ? 1 : 1 / std::sqrt(2.0);
      F[v * 8 + u] = 0.25 * cu * cv * sum;
    }
}

void ExactIDCT(const double* F, double* s) {
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      double sum = 0;
      for (int v = 0; v < 8; ++v)
        for (int u = 0; u < 8; ++u) {
          const double cu = u ? 1 : 1 / std::sqrt(2.0), cv = v ? 1 : 1 / std::sqrt(2.0);
          sum += cu * cv * F[v * 8 + u] * std::cos((2 * x + 1) * u * kPi / 16) * std::cos((2 * y + 1) * v * kPi / 16);
        }
      s[y * 8 + x] = 0.25 * sum;
    }
}

TkelQuantTable Table(uint16_t value) {
  TkelQuantTable t{};
  for (int z = 0; z < 64; ++z) t.Values[z] = value;
  return t;
}

TkelQuantTable RandomTable(std::mt19937& rng) {
  TkelQuantTable t{};
  for (int z = 0; z < 64; ++z) t.Values[z] = static_cast<uint16_t>(1 + rng() % 60);
  return t;
}

// Smooth blocks with noise, the content the codec sees, plus some full-range noise.
void RandomBlock(std::mt19937& rng, uint8_t* s) {
  const int kind = rng() % 3;
  const double a = rng() % 200, gx = (rng() % 41) - 20.0, gy = (rng() % 41) - 20.0;
  for (int i = 0; i < 64; ++i) {
    double v = kind == 0 ? rng() % 256 : a + gx * (i % 8) / 8 + gy * (i / 8) / 8 + (rng() % 9) - 4.0;
    s[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
}

TEST(DCT, ZigzagTablesAreInverse) {
  bool seen[64] = {};
  for (int z = 0; z < 64; ++z) {
    EXPECT_EQ(kJPEGNaturalToZigzag[kJPEGZigzagToNatural[z]], z);
    seen[kJPEGZigzagToNatural[z]] = true;
  }
  for (bool s : seen) EXPECT_TRUE(s);
  // The order walks anti-diagonals: each step moves to a neighbouring diagonal or along one.
  for (int z = 1; z < 64; ++z) {
    const int a = kJPEGZigzagToNatural[z - 1], b = kJPEGZigzagToNatural[z];
    const int da = a / 8 + a % 8, db = b / 8 + b % 8;
    EXPECT_LE(std::abs(db - da), 1) << z;
  }
}

TEST(DCT, ConstantsAndScaleTable) {
  EXPECT_FLOAT_EQ(TkelDCT::C2(), 0.5411961f);
  EXPECT_FLOAT_EQ(TkelDCT::C4(), 0.70710678f);
  EXPECT_FLOAT_EQ(TkelDCT::C6(), 1.3065630f);
  EXPECT_EQ(TkelDCT::ScaleTable()[0], 0.125f);
  EXPECT_FLOAT_EQ(TkelDCT::ScaleTable()[63], 1.6421338f);
}

// The forward transform equals Round(F / Q) of the exact FDCT: within 1 everywhere, exact nearly always.
TEST(DCT, ForwardMatchesTheDefinition) {
  std::mt19937 rng(7);
  int total = 0, exact = 0;
  for (int n = 0; n < 3000; ++n) {
    TkelDCT dct;
    const TkelQuantTable q = n % 2 ? Table(1) : RandomTable(rng);
    dct.SetQuantTable(q);
    uint8_t s[64];
    RandomBlock(rng, s);
    double F[64];
    ExactFDCT(s, F);
    int16_t c[64];
    dct.ForwardDCT(s, 8, c);
    for (int i = 0; i < 64; ++i) {
      const double want = std::nearbyint(F[i] / q.Values[kJPEGNaturalToZigzag[i]]);
      ASSERT_LE(std::abs(c[i] - want), 1) << n << " " << i;
      ++total;
      exact += c[i] == want;
    }
  }
  EXPECT_GE(exact, total * 0.99);
}

// The inverse transform equals the exact IDCT rounded to nearest and clamped.
TEST(DCT, InverseMatchesTheDefinition) {
  std::mt19937 rng(8);
  int total = 0, exact = 0;
  for (int n = 0; n < 3000; ++n) {
    TkelDCT dct;
    const TkelQuantTable q = RandomTable(rng);
    dct.SetDequantTable(q);
    int16_t c[64];
    double F[64];
    for (int i = 0; i < 64; ++i) {
      c[i] = static_cast<int16_t>(i == 0 ? static_cast<int>(rng() % 200) - 100 : (rng() % 4 ? 0 : static_cast<int>(rng() % 21) - 10));
      F[i] = static_cast<double>(c[i]) * q.Values[kJPEGNaturalToZigzag[i]];
    }
    double s[64];
    ExactIDCT(F, s);
    uint8_t out[64];
    dct.InverseDCT(c, out, 8);
    for (int i = 0; i < 64; ++i) {
      const double want = std::clamp(std::nearbyint(s[i]) + 128, 0.0, 255.0);
      ASSERT_LE(std::abs(out[i] - want), 1) << n << " " << i;
      ++total;
      exact += out[i] == want;
    }
  }
  EXPECT_GE(exact, total * 0.99);
}

// The vectorised flows (256-bit where the processor has them, then 128-bit) give the reference flows'
// results bit for bit, extremes included.
TEST(DCT, FastFlowsEqualReferenceFlows) {
  for (const bool wide : {true, false}) {
    TkelDCT::AllowAvx2(wide);
    std::mt19937 rng(9);
    for (int n = 0; n < 20000; ++n) {
      TkelDCT dct;
      dct.SetQuantTable(n % 3 ? RandomTable(rng) : Table(1));
      uint8_t block[64], s[16 * 8];
      RandomBlock(rng, block);
      for (int r = 0; r < 8; ++r) std::memcpy(s + r * 16, block + r * 8, 8);  // rows 16 apart
      int16_t a[64], b[64];
      dct.ForwardDCT(s, 16, a);
      dct.ForwardDCTReference(s, 16, b);
      ASSERT_EQ(std::memcmp(a, b, sizeof a), 0) << n << (wide ? "" : " (128-bit)");

      dct.SetDequantTable(n % 3 ? RandomTable(rng) : Table(255));
      int16_t c[64] = {};
      const int kind = n % 4;
      for (int i = 0; i < 64; ++i) {
        if (kind == 0) c[i] = static_cast<int16_t>(rng());  // anything a file can hold
        if (kind == 1) c[i] = static_cast<int16_t>(static_cast<int>(rng() % 41) - 20);
        if (kind == 2 && i < 10) c[i] = static_cast<int16_t>(static_cast<int>(rng() % 201) - 100);
      }
      if (kind == 3) c[0] = static_cast<int16_t>(static_cast<int>(rng() % 4001) - 2000);  // flat blocks
      uint8_t x[8 * 24], y[8 * 24];
      dct.InverseDCT(c, x, 24);
      dct.InverseDCTReference(c, y, 24);
      for (int r = 0; r < 8; ++r)
        ASSERT_EQ(std::memcmp(x + r * 24, y + r * 24, 8), 0) << n << " row " << r << (wide ? "" : " (128-bit)");
    }
  }
  TkelDCT::AllowAvx2(true);
}

// A block with only its DC coefficient, every value a file can hold, through the flat shortcut and the
// reference flow, for tables whose DC entries make ties and clamping likely.
TEST(DCT, FlatBlocksEqualTheReferenceFlow) {
  for (const uint16_t entry : {uint16_t{1}, uint16_t{2}, uint16_t{3}, uint16_t{16}, uint16_t{255}, uint16_t{65535}}) {
    TkelDCT dct;
    dct.SetDequantTable(Table(entry));
    int16_t c[64] = {};
    uint8_t flat[8 * 12], reference[8 * 12];
    for (int dc = -32768; dc <= 32767; ++dc) {
      c[0] = static_cast<int16_t>(dc);
      dct.InverseDCTFlat(c[0], flat, 12);
      dct.InverseDCTReference(c, reference, 12);
      for (int r = 0; r < 8; ++r) ASSERT_EQ(std::memcmp(flat + r * 12, reference + r * 12, 8), 0) << dc << " entry " << entry;
    }
  }
}

// The zigzag masks against their definition, with the values where they could go wrong: the bounds of
// 2^Al, and the extremes of a 16-bit coefficient (-32768 has no positive twin).
TEST(DCT, SignificantMasksFollowTheirDefinition) {
  std::mt19937 rng(4);
  const int16_t special[] = {0, 1, -1, 2, -2, 3, -3, 4, -4, 255, -256, 16383, -16384, 32767, -32767, -32768};
  for (int n = 0; n < 4000; ++n) {
    int16_t block[64];
    for (int16_t& v : block) v = rng() % 3 ? special[rng() % 16] : static_cast<int16_t>(rng());
    for (int al = 0; al < 16; ++al) {
      uint64_t want = 0;
      for (int k = 0; k < 64; ++k)
        if ((std::abs(int{block[kJPEGZigzagToNatural[k]]}) >> al) != 0) want |= uint64_t{1} << k;
      ASSERT_EQ(JPEGSignificantMask(block, al), want) << n << " Al " << al;
    }
  }
  EXPECT_EQ(JPEGRangeMask(1, 63), ~uint64_t{1});
  EXPECT_EQ(JPEGRangeMask(0, 0), 1u);
  EXPECT_EQ(JPEGRangeMask(64, 63), 0u);
  EXPECT_EQ(JPEGRangeMask(6, 5), 0u);
}

TEST(DCT, EdgeCases) {
  TkelDCT dct;
  dct.SetQuantTable(Table(1));
  int16_t c[64];
  // Flat 128 gives no coefficients at all.
  std::memset(dct.Samples, 128, 64);
  dct.ForwardDCT(c);
  for (int16_t v : c) EXPECT_EQ(v, 0);
  // Flat 255 with entry 1 at (0, 0): 8 * 127.
  std::memset(dct.Samples, 255, 64);
  dct.ForwardDCT(c);
  EXPECT_EQ(c[0], 1016);
  for (int i = 1; i < 64; ++i) EXPECT_EQ(c[i], 0);

  // Loading a dequantisation table replaces the quantisation multipliers.
  const float quant = dct.Multipliers()[0];
  TkelQuantTable q = Table(4);
  dct.SetDequantTable(q);
  EXPECT_EQ(dct.Multipliers()[0], 0.5f);
  EXPECT_NE(dct.Multipliers()[0], quant);

  // All-zero coefficients give 128 everywhere.
  std::memset(c, 0, sizeof c);
  dct.InverseDCT(c);
  for (uint8_t v : dct.Samples) EXPECT_EQ(v, 128);

  // Far out of range: clamped, never wrapped (and no undefined conversion on the way).
  dct.SetDequantTable(Table(65535));
  c[0] = 32767;
  dct.InverseDCT(c);
  for (uint8_t v : dct.Samples) EXPECT_EQ(v, 255);
  c[0] = -32768;
  c[1] = 32767;
  dct.InverseDCT(c);
  for (uint8_t v : dct.Samples) EXPECT_TRUE(v == 0 || v == 255);
  dct.InverseDCTReference(c, dct.Samples, 8);
  for (uint8_t v : dct.Samples) EXPECT_TRUE(v == 0 || v == 255);

  // A zero table entry quantises as 1 instead of dividing by zero.
  TkelQuantTable zero = Table(0);
  dct.SetQuantTable(zero);
  std::memset(dct.Samples, 255, 64);
  dct.ForwardDCT(c);
  EXPECT_EQ(c[0], 1016);
}

}  // namespace
