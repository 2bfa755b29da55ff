// The deflate encoder: its bytes equal those of the step-by-step reference encoder at every level on
// varied inputs, zlib inflates them, and the pinned digests keep both from drifting.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deflate_reference.h"
#include "formats/kelDeflate.h"
#include "formats/kelInflate.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes Encode(const Bytes& input, int level, size_t piece = 4096) {
  Bytes out;
  size_t at = 0;
  TkelDeflateEncoder enc(level);
  enc.Compress(
      [&](uint8_t* dest, size_t max) {
        const size_t n = std::min({max, piece, input.size() - at});
        if (n > 0) std::memcpy(dest, input.data() + at, n);
        at += n;
        return n;
      },
      [&](const uint8_t* data, size_t count) { out.insert(out.end(), data, data + count); });
  return out;
}

Bytes Reference(const Bytes& input, int level) {
  auto ref = std::make_unique<kel_test::ReferenceDeflate>(input, level);
  return ref->Run();
}

bool ZlibInflates(const Bytes& stream, const Bytes& expected) {
  Bytes out(expected.size() + 1);
  uLongf size = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &size, stream.data(), static_cast<uLong>(stream.size())) != Z_OK) return false;
  out.resize(size);
  return out == expected;
}

struct Input {
  const char* name;
  Bytes bytes;
};

// Inputs that stress different parts of the search: no matches, dense short matches, long runs, distances
// across the window, colliding 5-bit hashes and image rows.
std::vector<Input> Inputs() {
  std::mt19937 rng(20240601);
  std::vector<Input> v;
  auto add = [&](const char* name, Bytes b) { v.push_back({name, std::move(b)}); };
  {
    Bytes b(70000);
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    add("random", b);
  }
  {
    Bytes b(50000);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 4);
    add("alphabet4", b);
  }
  {
    Bytes b;
    while (b.size() < 100000) b.insert(b.end(), 1 + rng() % 2000, static_cast<uint8_t>(rng() % 3));
    add("runs", b);
  }
  {
    // A camera-like frame: smooth shading, sensor noise, a filter-type byte per row.
    Bytes b;
    for (int y = 0; y < 160; ++y) {
      b.push_back(0);
      for (int x = 0; x < 300; ++x) {
        // Noise as a sum of uniform draws, the same with every standard library.
        const int noise = static_cast<int>(rng() % 5 + rng() % 5 + rng() % 5) - 6;
        b.push_back(static_cast<uint8_t>(std::clamp(90 + 60 * x / 300 + 30 * y / 160 + noise, 0, 255)));
      }
    }
    add("frame", b);
  }
  {
    // Bytes that differ only above their low 5 bits share every 5-bit hash chain.
    Bytes b(6000);
    for (auto& x : b) x = static_cast<uint8_t>((rng() % 8) * 32);
    add("hash_collisions", b);
  }
  {
    Bytes pattern(20000);
    for (auto& x : pattern) x = static_cast<uint8_t>(rng());
    Bytes b;
    for (int k = 0; k < 6; ++k) b.insert(b.end(), pattern.begin(), pattern.end());
    b.resize(b.size() + 40000, 7);
    add("far_repeats", b);
  }
  {
    const char* words[] = {"deflate ", "window ", "chain ", "block ", "match ", "the ", "a ", "\n"};
    Bytes b;
    while (b.size() < 30000) {
      const char* w = words[rng() % 8];
      b.insert(b.end(), w, w + std::strlen(w));
    }
    add("text", b);
  }
  add("a1000", Bytes(1000, 'a'));
  add("two_bytes", Bytes{0, 0});
  add("empty", Bytes{});
  return v;
}

TEST(Deflate, LevelsFollowQualityAndHeaders) {
  const struct {
    int quality, level;
    uint8_t flg;
  } cases[] = {{1, 0, 0x01}, {25, 0, 0x01}, {26, 1, 0x5E}, {50, 1, 0x5E}, {51, 2, 0x9C}, {75, 2, 0x9C}, {76, 3, 0xDA}, {100, 3, 0xDA}};
  for (const auto& c : cases) {
    EXPECT_EQ(TkelDeflateEncoder::LevelFromQuality(c.quality), c.level) << c.quality;
    const Bytes out = Encode(Bytes{1, 2, 3}, c.level);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[0], 0x78);
    EXPECT_EQ(out[1], c.flg) << c.quality;
  }
}

TEST(Deflate, SameBytesAsTheReferenceAtEveryLevel) {
  for (const auto& input : Inputs()) {
    for (int level = 0; level <= 3; ++level) {
      const Bytes fast = Encode(input.bytes, level, level == 2 ? 1 : 4096);
      const Bytes ref = Reference(input.bytes, level);
      ASSERT_EQ(fast.size(), ref.size()) << input.name << " level " << level;
      ASSERT_TRUE(fast == ref) << input.name << " level " << level;
      ASSERT_TRUE(ZlibInflates(fast, input.bytes)) << input.name << " level " << level;
    }
  }
}

// Size and CRC-32 of the reference's streams: a change of the rules shows here first.
TEST(Deflate, PinnedDigests) {
  const struct {
    const char* name;
    int level;
    size_t size;
    uint32_t crc;
  } pins[] = {
#include "deflate_pins.inc"
  };
  const auto inputs = Inputs();
  int checked = 0;
  for (const auto& pin : pins) {
    for (const auto& input : inputs) {
      if (std::strcmp(input.name, pin.name) != 0) continue;
      const Bytes out = Encode(input.bytes, pin.level);
      EXPECT_EQ(out.size(), pin.size) << pin.name << " level " << pin.level;
      EXPECT_EQ(kelCrc32(0, out.data(), out.size()), pin.crc) << pin.name << " level " << pin.level;
      ++checked;
    }
  }
  EXPECT_EQ(checked, 40);
}

TEST(Deflate, EqualBytesAreCodedAsDoublingMatches) {
  auto level3 = std::make_unique<kel_test::ReferenceDeflate>(Bytes(1000, 'a'), 3);
  level3->Run();
  std::vector<std::pair<int, int>> matches;
  int literals = 0;
  for (const auto& item : level3->Items()) {
    if (item.length) matches.emplace_back(item.length, item.distance);
    else ++literals;
  }
  EXPECT_EQ(literals, 3);
  const std::vector<std::pair<int, int>> expected = {{3, 3},     {6, 6},     {12, 12},   {24, 24},   {48, 48},
                                                     {96, 96},   {192, 192}, {258, 258}, {258, 258}, {100, 100}};
  EXPECT_EQ(matches, expected);

  auto level0 = std::make_unique<kel_test::ReferenceDeflate>(Bytes(1000, 'a'), 0);
  level0->Run();
  EXPECT_EQ(level0->Items().size(), 1000u);
  for (const auto& item : level0->Items()) EXPECT_EQ(item.length, 0);
}

TEST(Deflate, BlocksEndAfter16383EntriesAndTheLastIsFinal) {
  // Random bytes whose three-byte strings never repeat: one literal per byte.
  std::mt19937 rng(5);
  Bytes b;
  std::vector<bool> seen(1 << 24);
  while (b.size() < 16384) {
    const auto x = static_cast<uint8_t>(rng());
    if (b.size() >= 2) {
      const uint32_t key = uint32_t{b[b.size() - 2]} << 16 | uint32_t{b.back()} << 8 | x;
      if (seen[key]) continue;
      seen[key] = true;
    }
    b.push_back(x);
  }
  const Bytes exact(b.begin(), b.begin() + 16383);
  auto one = std::make_unique<kel_test::ReferenceDeflate>(exact, 3);
  const Bytes oneStream = one->Run();
  ASSERT_EQ(one->Blocks().size(), 1u);
  EXPECT_EQ(one->Blocks()[0].entries, 16383);
  EXPECT_TRUE(one->Blocks()[0].final);
  EXPECT_EQ(oneStream[2] & 1, 1);  // BFINAL of the first block
  EXPECT_EQ(Encode(exact, 3), oneStream);

  auto two = std::make_unique<kel_test::ReferenceDeflate>(b, 3);
  const Bytes twoStream = two->Run();
  ASSERT_EQ(two->Blocks().size(), 2u);
  EXPECT_FALSE(two->Blocks()[0].final);
  EXPECT_EQ(two->Blocks()[1].entries, 1);
  EXPECT_EQ(twoStream[2] & 1, 0);
  EXPECT_EQ(Encode(b, 3), twoStream);
  EXPECT_TRUE(ZlibInflates(twoStream, b));
}

TEST(Deflate, TwoBytesGiveOneFinalBlockWithoutDistanceCodes) {
  const Bytes out = Encode(Bytes{0, 0}, 3);
  // Block header after the zlib header: BFINAL 1, BTYPE 2, HLIT, HDIST 0.
  const uint32_t bits = out[2] | out[3] << 8 | out[4] << 16;
  EXPECT_EQ(bits & 1, 1u);
  EXPECT_EQ((bits >> 1) & 3, 2u);
  EXPECT_EQ((bits >> 8) & 31, 0u);  // HDIST
  EXPECT_TRUE(ZlibInflates(out, Bytes{0, 0}));
}

// Inflates `stream` given in pieces of `piece` bytes, read `chunk` bytes at a time.
TkelErrorCode Inflate(const Bytes& stream, size_t expected, size_t piece, size_t chunk, Bytes& out) {
  size_t at = 0;
  TkelInflater inflater([&](const uint8_t*& data, size_t& count) -> TkelErrorCode {
    if (at >= stream.size()) return EC_BADFORMAT;
    data = stream.data() + at;
    count = std::min(piece, stream.size() - at);
    at += count;
    return EC_OK;
  });
  out.assign(expected, 0);
  TkelErrorCode e = inflater.Start();
  for (size_t done = 0; e == EC_OK && done < expected; done += chunk) e = inflater.Read(out.data() + done, std::min(chunk, expected - done));
  return e == EC_OK ? inflater.Finish() : e;
}

Bytes ZlibCompress(const Bytes& input, int level, int strategy, bool flushes) {
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, 15, 8, strategy);
  Bytes out(compressBound(static_cast<uLong>(input.size())) * 2 + 64);
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  size_t at = 0;
  // Sync and full flushes at odd places leave empty stored blocks in the stream.
  const size_t step = flushes ? 7777 : input.size() + 1;
  while (at < input.size()) {
    const size_t n = std::min(step, input.size() - at);
    z.next_in = const_cast<uint8_t*>(input.data() + at);
    z.avail_in = static_cast<uInt>(n);
    at += n;
    deflate(&z, at < input.size() ? ((at / step) % 2 ? Z_SYNC_FLUSH : Z_FULL_FLUSH) : Z_NO_FLUSH);
  }
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(Inflate, ReadsWhatZlibWritesInAnyPieces) {
  const struct {
    int level, strategy;
    bool flushes;
  } kinds[] = {{0, Z_DEFAULT_STRATEGY, false}, {1, Z_DEFAULT_STRATEGY, false}, {9, Z_DEFAULT_STRATEGY, false},
               {6, Z_FIXED, false},           {6, Z_HUFFMAN_ONLY, false},      {6, Z_RLE, false},
               {6, Z_FILTERED, true}};
  for (const auto& input : Inputs()) {
    for (const auto& k : kinds) {
      const Bytes z = ZlibCompress(input.bytes, k.level, k.strategy, k.flushes);
      for (const auto& [piece, chunk] : {std::pair<size_t, size_t>{1, 100}, {13, 1}, {4096, 301}, {1 << 30, 1 << 30}}) {
        Bytes out;
        ASSERT_EQ(Inflate(z, input.bytes.size(), piece, chunk, out), EC_OK) << input.name << " " << k.level << " " << k.strategy;
        ASSERT_TRUE(out == input.bytes) << input.name << " " << k.level << " " << k.strategy << " piece " << piece;
      }
    }
    for (int level = 0; level <= 3; ++level) {
      Bytes out;
      ASSERT_EQ(Inflate(Encode(input.bytes, level), input.bytes.size(), 8192, 1000, out), EC_OK);
      ASSERT_TRUE(out == input.bytes) << input.name << " level " << level;
    }
  }
}

TEST(Inflate, DamageIsReportedNeverSwallowed) {
  Bytes input(5000);
  std::mt19937 rng(4);
  for (auto& b : input) b = static_cast<uint8_t>(rng() % 16);
  const Bytes z = ZlibCompress(input, 9, Z_DEFAULT_STRATEGY, false);
  Bytes out;
  // Cut anywhere: an error, never the image.
  for (size_t n = 0; n < z.size(); ++n) ASSERT_NE(Inflate(Bytes(z.begin(), z.begin() + std::ptrdiff_t(n)), input.size(), 512, 700, out), EC_OK) << n;
  // A wrong Adler-32.
  Bytes bad = z;
  bad.back() ^= 1;
  EXPECT_EQ(Inflate(bad, input.size(), 512, 700, out), EC_CRC);
  // Asking for fewer bytes than the stream holds: the data goes on.
  EXPECT_EQ(Inflate(z, input.size() - 1, 512, 700, out), EC_BADFORMAT);
  // Asking for more: the final block has ended.
  EXPECT_EQ(Inflate(z, input.size() + 1, 512, 700, out), EC_BADDECOMPRESSION);
  // Flipped bits anywhere: an error or other bytes, never a crash (the fuzz target goes further).
  for (size_t i = 2; i < z.size(); i += 3) {
    Bytes flipped = z;
    flipped[i] ^= static_cast<uint8_t>(1 << (i % 8));
    Inflate(flipped, input.size(), 64, 333, out);
  }
}

TEST(Checksums, MatchZlib) {
  std::mt19937 rng(9);
  for (size_t n : {0, 1, 7, 8, 9, 5551, 5552, 5553, 100000}) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<uint8_t>(rng() % 7 == 0 ? 255 : rng());
    EXPECT_EQ(kelCrc32(0, b.data(), n), crc32(0, b.data(), static_cast<uInt>(n))) << n;
    EXPECT_EQ(kelAdler32(1, b.data(), n), adler32(1, b.data(), static_cast<uInt>(n))) << n;
  }
  // In pieces, as the encoder and the chunk writer use them.
  Bytes b(3000, 200);
  EXPECT_EQ(kelCrc32(kelCrc32(0, b.data(), 1234), b.data() + 1234, 3000 - 1234), crc32(0, b.data(), 3000));
  EXPECT_EQ(kelAdler32(kelAdler32(1, b.data(), 1234), b.data() + 1234, 3000 - 1234), adler32(1, b.data(), 3000));
}

}  // namespace
