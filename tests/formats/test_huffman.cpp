// Huffman code builders: the exact code lengths of the tie rules (against a literal reference of the
// build kept here), the properties every code must have, and decoding by bits and by table.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "formats/kelHuffman.h"

namespace {

// ---- literal reference of the build: every scan over every symbol, as the procedure reads --------------

struct RefCode {
  std::vector<int> codeSize;  // unlimited sizes
  std::vector<int> counts;    // by length - 1, after limiting
  std::vector<int> huffval;   // symbols in code order
};

RefCode ReferenceBuild(std::vector<uint32_t> freq, int maxUnlimited, int limit, bool reserved) {
  const int n = static_cast<int>(freq.size());
  std::vector<int> others(n, -1), size(n, 0);
  for (;;) {
    int v1 = -1, v2 = -1;
    for (int m = 0; m < n; ++m) {
      if (freq[m] == 0) continue;
      if (v1 == -1 || freq[v1] >= freq[m]) {
        v2 = v1;
        v1 = m;
      } else if (v2 == -1 || freq[v2] >= freq[m]) {
        v2 = m;
      }
    }
    if (v2 == -1) break;
    freq[v1] += freq[v2];
    freq[v2] = 0;
    ++size[v1];
    int k = v1;
    while (others[k] != -1) {
      k = others[k];
      ++size[k];
    }
    others[k] = v2;
    k = v2;
    ++size[k];
    while (others[k] != -1) {
      k = others[k];
      ++size[k];
    }
  }
  RefCode r;
  r.codeSize = size;
  r.counts.assign(33, 0);
  for (int s = 0; s < n; ++s)
    if (size[s]) ++r.counts[size[s] - 1];
  auto bits = [&](int len) -> int& { return r.counts[len - 1]; };
  for (int i = maxUnlimited; i > limit; --i) {
    while (bits(i) > 0) {
      int j = i - 2;
      while (bits(j) == 0) --j;
      bits(i) -= 2;
      bits(i - 1) += 1;
      bits(j + 1) += 2;
      bits(j) -= 1;
    }
  }
  if (reserved) {
    int i = limit;
    while (bits(i) == 0) --i;
    bits(i) -= 1;
  }
  const int last = reserved ? n - 1 : n;
  for (int len = 1; len <= maxUnlimited; ++len)
    for (int s = 0; s < last; ++s)
      if (size[s] == len) r.huffval.push_back(s);
  return r;
}

// Canonical codes of RFC 1951 3.2.2 from code lengths.
std::vector<int> CanonicalCodes(const std::vector<int>& lengths) {
  int maxLen = *std::max_element(lengths.begin(), lengths.end());
  std::vector<int> blCount(maxLen + 1, 0), nextCode(maxLen + 2, 0), codes(lengths.size(), 0);
  for (int l : lengths)
    if (l) ++blCount[l];
  int code = 0;
  for (int bits = 1; bits <= maxLen; ++bits) {
    code = (code + blCount[bits - 1]) << 1;
    nextCode[bits] = code;
  }
  for (size_t s = 0; s < lengths.size(); ++s)
    if (lengths[s]) codes[s] = nextCode[lengths[s]]++;
  return codes;
}

int Reverse(int code, int len) {
  int r = 0;
  for (int i = 0; i < len; ++i) r |= ((code >> i) & 1) << (len - 1 - i);
  return r;
}

// Frequency sets that exercise ties, skew beyond the limits and sparse alphabets.
std::vector<std::vector<uint32_t>> FrequencySets(int symbols, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::vector<uint32_t>> sets;
  for (int t = 0; t < 60; ++t) {
    std::vector<uint32_t> f(symbols, 0);
    const int kind = t % 5;
    for (int s = 0; s < symbols; ++s) {
      switch (kind) {
        case 0: f[s] = rng() % 3 == 0 ? rng() % 50 + 1 : 0; break;  // sparse
        case 1: f[s] = rng() % 4; break;                             // many ties
        case 2: f[s] = (rng() % 8 == 0) ? 1 : 0; break;              // equal counts
        case 3: f[s] = 1u << (rng() % 14); break;                    // wide range
        default: f[s] = rng() % 1000; break;
      }
    }
    sets.push_back(f);
  }
  // Fibonacci counts: optimal lengths far beyond 16 and 15.
  std::vector<uint32_t> fib(symbols, 0);
  uint32_t a = 1, b = 1;
  for (int s = 0; s < 26 && s < symbols; ++s) {
    fib[s * 7 % symbols] = a;
    const uint32_t c = a + b;
    a = b;
    b = c;
  }
  sets.push_back(fib);
  return sets;
}

// ---- deflate build ------------------------------------------------------------------------------------

TEST(HuffmanPNG, LengthsMatchTheReferenceAndCodesAreCanonical) {
  int scaled = 0;
  for (int limit : {15, 7}) {
    for (const auto& freq : FrequencySets(limit == 15 ? 286 : 19, 11 + limit)) {
      std::vector<uint32_t> full(288, 0);
      std::copy(freq.begin(), freq.end(), full.begin());
      const int used = static_cast<int>(std::count_if(full.begin(), full.end(), [](uint32_t v) { return v != 0; }));
      if (used == 0) continue;
      TkelHuffmanPNG h;
      for (int s = 0; s < 288; ++s) h.SetFrequency(s, static_cast<int32_t>(full[s]));
      ASSERT_EQ(h.BuildCodes(limit), EC_OK);

      const RefCode ref = ReferenceBuild(full, 2 * limit, limit, false);
      // Optimal lengths beyond twice the limit are not folded; such counts are scaled down first, so
      // only the properties below hold for them.
      const bool folded = *std::max_element(ref.codeSize.begin(), ref.codeSize.end()) <= 2 * limit;
      std::vector<int> refLengths(288, 0);
      std::vector<int> sizes;
      for (int l = 1; l <= limit; ++l)
        for (int c = 0; c < ref.counts[l - 1]; ++c) sizes.push_back(l);
      for (size_t k = 0; k < sizes.size() && k < ref.huffval.size(); ++k) refLengths[ref.huffval[k]] = sizes[k];
      if (used == 1) refLengths[std::find_if(full.begin(), full.end(), [](uint32_t v) { return v; }) - full.begin()] = 1;

      std::vector<int> lengths(288);
      for (int s = 0; s < 288; ++s) lengths[s] = h.CodeLength(s);
      if (folded) {
        ASSERT_EQ(lengths, refLengths);
      } else {
        ++scaled;
      }

      // Kraft sum exactly 1 (or one code of length 1), within the limit, canonical, bit-reversed.
      double kraft = 0;
      for (int s = 0; s < 288; ++s) {
        ASSERT_LE(lengths[s], limit);
        if (lengths[s]) kraft += std::ldexp(1.0, -lengths[s]);
      }
      EXPECT_DOUBLE_EQ(kraft, used == 1 ? 0.5 : 1.0);
      const auto canonical = CanonicalCodes(lengths);
      for (int s = 0; s < 288; ++s) {
        if (lengths[s]) {
          ASSERT_EQ(Reverse(h.Code(s), lengths[s]), canonical[s]) << "symbol " << s;
        }
      }
    }
  }
  EXPECT_GE(scaled, 1);  // the Fibonacci counts under limit 7 at least
}

TEST(HuffmanPNG, TiesMergeTheLaterSymbolFirst) {
  TkelHuffmanPNG h;
  for (int s = 0; s < 3; ++s) h.SetFrequency(s, 1);
  ASSERT_EQ(h.BuildCodes(15), EC_OK);
  // Symbols 2 and 1 merge first, so symbol 0 gets the short code.
  EXPECT_EQ(h.CodeLength(0), 1);
  EXPECT_EQ(h.CodeLength(1), 2);
  EXPECT_EQ(h.CodeLength(2), 2);
}

TEST(HuffmanPNG, EmptyAndSingleSymbolAlphabets) {
  TkelHuffmanPNG h;
  EXPECT_EQ(h.BuildCodes(15), EC_HUFFMANCODES);
  for (int s = 0; s < 288; ++s) EXPECT_EQ(h.CodeLength(s), 0);
  // The next build on the same object reports its own result.
  h.Clear();
  h.SetFrequency(256, 5);
  EXPECT_EQ(h.BuildCodes(15), EC_OK);
  EXPECT_EQ(h.CodeLength(256), 1);
  EXPECT_EQ(h.Code(256), 0);
}

TEST(HuffmanPNG, ReversedCodeOfLengthThree) {
  // Counts 8, 4, 2, 1, 1 give the lengths 1, 2, 3, 4, 4: symbol 2 has the code 110, stored as 011.
  TkelHuffmanPNG h;
  const int32_t f[] = {8, 4, 2, 1, 1};
  for (int s = 0; s < 5; ++s) h.SetFrequency(s, f[s]);
  ASSERT_EQ(h.BuildCodes(15), EC_OK);
  EXPECT_EQ(h.CodeLength(2), 3);
  EXPECT_EQ(h.Code(2), 0b011);
  EXPECT_EQ(h.Code(3), 0b0111);  // 1110
  EXPECT_EQ(h.Code(4), 0b1111);  // 1111
}

TEST(HuffmanPNG, TooManyCodesRaiseARangeError) {
  TkelHuffmanPNG h;
  for (int s = 0; s < 288; ++s) h.SetFrequency(s, 1 + s % 3);
  try {
    h.BuildCodes(15);
    FAIL() << "no exception";
  } catch (const ERangeError& e) {
    EXPECT_STREQ(e.what(), "Too many Huffman codes are defined");
  }
}

// ---- JPEG build ----------------------------------------------------------------------------------------

TEST(HuffmanJPEG, TablesMatchTheReference) {
  for (const auto& freq : FrequencySets(256, 5)) {
    TkelHuffmanJPEG h;
    for (int s = 0; s < 256; ++s) h.SetFrequency(s, static_cast<int32_t>(freq[s]));
    std::vector<uint32_t> full(freq);
    full.push_back(1);
    const RefCode ref = ReferenceBuild(full, 32, 16, true);
    const int codes = std::accumulate(ref.counts.begin(), ref.counts.begin() + 16, 0);
    const TkelErrorCode e = h.BuildCodes(16);
    if (codes > 255) {
      EXPECT_EQ(e, EC_UNKNOWN);
      continue;
    }
    ASSERT_EQ(e, EC_OK);
    for (int l = 0; l < 16; ++l) ASSERT_EQ(h.CodeCount(static_cast<uint16_t>(l)), ref.counts[l]) << "length " << l + 1;
    EXPECT_EQ(h.CodeCount(16), 0);
    ASSERT_EQ(static_cast<int>(ref.huffval.size()), codes);
    for (int k = 0; k < codes; ++k) ASSERT_EQ(h.Symbol(k), ref.huffval[k]);

    // Codes by symbol: at most 16 bits, Kraft sum short of 1 by exactly the one reserved point, and no
    // code of all one bits.
    double kraft = 0;
    int longest = 0;
    for (int s = 0; s < 256; ++s) {
      int32_t code, len;
      h.GetCode(s, code, len);
      if (freq[s] == 0) continue;
      ASSERT_GT(len, 0);
      ASSERT_LE(len, 16);
      ASSERT_NE(code, (1 << len) - 1) << "all-ones code for symbol " << s;
      kraft += std::ldexp(1.0, -len);
      longest = std::max(longest, static_cast<int>(len));
    }
    if (codes > 0) {
      EXPECT_DOUBLE_EQ(kraft + std::ldexp(1.0, -longest), 1.0);
    }
  }
}

TEST(HuffmanJPEG, EdgeAlphabets) {
  TkelHuffmanJPEG one;
  one.SetFrequency(65, 7);
  ASSERT_EQ(one.BuildCodes(16), EC_OK);
  int32_t code, len;
  one.GetCode(65, code, len);
  EXPECT_EQ(len, 1);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(one.CodeCount(0), 1);
  EXPECT_EQ(one.Symbol(0), 65);

  TkelHuffmanJPEG none;
  EXPECT_EQ(none.BuildCodes(16), EC_OK);
  for (uint16_t l = 0; l < 16; ++l) EXPECT_EQ(none.CodeCount(l), 0);

  TkelHuffmanJPEG all;
  for (int s = 0; s < 256; ++s) all.SetFrequency(s, 1 + s);
  EXPECT_EQ(all.BuildCodes(16), EC_UNKNOWN);
}

// ---- decoding -------------------------------------------------------------------------------------------

// Bits of a vector, handed out most significant first per code, as OnReadBits delivers them.
struct BitSource {
  std::vector<int> bits;
  size_t pos = 0;
  int32_t Next() { return pos < bits.size() ? bits[pos++] : 0; }
};

TEST(HuffmanPNG, DecodeSymbolReadsCanonicalCodesAndRejectsUnusedOnes) {
  // Lengths with gaps and zero-length symbols; the code is incomplete, so some bit runs match nothing.
  const std::vector<int> lengths = {0, 3, 0, 3, 2, 0, 4, 4, 0, 5};
  TkelHuffmanPNG h(288, 15);
  for (size_t i = 0; i < lengths.size(); ++i) h.SetCodeLength(static_cast<int32_t>(i), lengths[i]);
  ASSERT_EQ(h.PrepareDecode(static_cast<int32_t>(lengths.size())), EC_OK);
  EXPECT_TRUE(h.Ready());
  const auto codes = CanonicalCodes(lengths);
  BitSource src;
  std::vector<int> expected;
  for (size_t s = 0; s < lengths.size(); ++s) {
    if (!lengths[s]) continue;
    for (int b = lengths[s] - 1; b >= 0; --b) src.bits.push_back((codes[s] >> b) & 1);
    expected.push_back(static_cast<int>(s));
  }
  h.OnReadBits = [&](uint16_t) { return src.Next(); };
  for (int s : expected) EXPECT_EQ(h.DecodeSymbol(), s);
  // 111111... is no code: -1 once MaxLength bits gave nothing.
  src.bits.assign(20, 1);
  src.pos = 0;
  EXPECT_EQ(h.DecodeSymbol(), -1);
  EXPECT_EQ(src.pos, 16u);
}

TEST(Huffman, TableDecodingEqualsBitwiseDecoding) {
  std::mt19937 rng(7);
  std::vector<std::vector<int>> tables = {
      {1, 1, 1},                        // over-subscribed
      {0, 0, 0},                        // no codes
      {2, 0, 3, 3, 15, 15, 0, 9, 1},    // incomplete with long codes
  };
  for (int t = 0; t < 20; ++t) {
    std::vector<int> l(30);
    for (int& v : l) v = rng() % 16;
    tables.push_back(l);
  }
  for (const auto& lengths : tables) {
    TkelHuffmanPNG h(288, 15);
    for (size_t i = 0; i < lengths.size(); ++i) h.SetCodeLength(static_cast<int32_t>(i), lengths[i]);
    h.PrepareDecode(static_cast<int32_t>(lengths.size()));
    for (bool lsb : {true, false}) {
      h.PrepareLookup(9, lsb);
      for (uint32_t w = 0; w < (1u << 16); ++w) {
        const uint32_t word = lsb ? w : w << 16;
        int k = 0;
        h.OnReadBits = [&](uint16_t) -> int32_t { return lsb ? (word >> k++) & 1 : (word >> (31 - k++)) & 1; };
        const int32_t bitwise = h.DecodeSymbol();
        int used = 0;
        ASSERT_EQ(h.DecodeWord(word, used), bitwise) << "word " << w;
        ASSERT_EQ(used, k);
      }
    }
  }
}

TEST(HuffmanJPEG, PrepareFromCountsDecodesTheBuiltTable) {
  std::mt19937 rng(3);
  TkelHuffmanJPEG enc;
  for (int s = 0; s < 256; ++s) enc.SetFrequency(s, s % 5 == 0 ? static_cast<int32_t>(rng() % 300 + 1) : 0);
  ASSERT_EQ(enc.BuildCodes(16), EC_OK);
  TkelHuffmanJPEG dec;
  uint8_t counts[16];
  int n = 0;
  for (uint16_t l = 0; l < 16; ++l) n += counts[l] = static_cast<uint8_t>(enc.CodeCount(l));
  for (int k = 0; k < n; ++k) dec.SetSymbol(k, enc.Symbol(k));
  ASSERT_EQ(dec.PrepareFromCounts(n, counts), EC_OK);
  BitSource src;
  std::vector<int> expected;
  for (int s = 0; s < 256; s += 5) {
    int32_t code, len;
    enc.GetCode(s, code, len);
    for (int b = len - 1; b >= 0; --b) src.bits.push_back((code >> b) & 1);
    expected.push_back(s);
  }
  dec.OnReadBits = [&](uint16_t) { return src.Next(); };
  for (int s : expected) ASSERT_EQ(dec.DecodeSymbol(), s);
}

TEST(HuffmanJPEG, OverSubscribedCountsAreRefused) {
  // Three codes of length 1 cannot exist; the 16-bit counter would wrap into negative table indexes.
  TkelHuffmanJPEG dec;
  uint8_t counts[16] = {3};
  for (int k = 0; k < 3; ++k) dec.SetSymbol(k, k);
  EXPECT_EQ(dec.PrepareFromCounts(3, counts), EC_HUFFMANSIZE);
  EXPECT_FALSE(dec.Ready());
  uint8_t many[16] = {0, 0, 0, 0, 0, 0, 0, 200, 100};
  EXPECT_EQ(dec.PrepareFromCounts(300, many), EC_HUFFMANSIZE);
}

}  // namespace
