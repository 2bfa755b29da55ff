// The fax coders on their own: code words against hand-assembled bit strings, round trips of every
// coding through our decoder (whole images and strip by strip), and malformed data. Interchange with an
// independent decoder and encoder is tested through TIFF files in test_tiff.cpp.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fax_reference.h"
#include "format_test_util.h"
#include "formats/kelFaxCoding.h"

namespace {

using kel_test::Dib;
using Bytes = std::vector<uint8_t>;

// Bytes from a string of '0' and '1' (spaces ignored), padded with zero bits.
Bytes BitsToBytes(const std::string& bits) {
  Bytes out;
  int n = 0;
  for (char c : bits) {
    if (c != '0' && c != '1') continue;
    if (n % 8 == 0) out.push_back(0);
    if (c == '1') out.back() |= static_cast<uint8_t>(0x80 >> (n % 8));
    ++n;
  }
  return out;
}

// Coder for a TIFF compression: 2 modified Huffman, 3 Group 3 1-D, 32 Group 3 2-D, 4 Group 4.
std::unique_ptr<TkelImageModifiedHuffman> MakeCoder(int kind) {
  if (kind == 2) return std::make_unique<TkelImageModifiedHuffman>();
  auto coder = std::make_unique<TkelImageCCITT>();
  coder->SetMode(kind == 3 ? 0 : kind == 32 ? 1 : 2);
  return coder;
}

// Codes rowsPerCall rows per Compress call; one piece per call.
std::vector<Bytes> Encode(int kind, const Dib& dib, int64_t rowsPerCall) {
  auto coder = MakeCoder(kind);
  coder->SetImage(dib.handle());
  std::vector<Bytes> pieces;
  for (int64_t done = 0; done < dib.size();) {
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = rowsPerCall * dib.stride();
    EXPECT_EQ(coder->Compress(data, count, processed), EC_OK);
    if (processed <= 0) break;
    pieces.emplace_back(data, data + count);
    done += processed;
  }
  return pieces;
}

// Decodes the pieces, one Decompress call each, into a fresh section; returns the last error.
TkelErrorCode Decode(int kind, const std::vector<Bytes>& pieces, Dib& out, uint8_t fillOrder = 0) {
  auto coder = MakeCoder(kind);
  coder->SetFillOrder(fillOrder);
  coder->SetImage(out.handle());
  int64_t total = 0;
  for (const Bytes& piece : pieces) {
    // An exact-size copy, so that a read past the data is caught by the sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[piece.size() + 1]);
    std::copy(piece.begin(), piece.end(), exact.get());
    int64_t size = static_cast<int64_t>(piece.size()), processed = 0;
    const TkelErrorCode e = coder->Decompress(piece.empty() ? nullptr : exact.get(), size, processed);
    total += processed;
    if (e != EC_OK) return e;
  }
  return total == out.size() ? EC_OK : EC_ENDOFDATA;
}

// Pixel bits of two 1-bit sections, ignoring the padding past the width.
bool SamePixels(const Dib& a, const Dib& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      if (((a.row(y)[x / 8] ^ b.row(y)[x / 8]) >> (7 - x % 8)) & 1) return false;
  return true;
}

void SetPixel(Dib& d, int pictureRow, int x) {
  d.row(d.height() - 1 - pictureRow)[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
}

// Test pictures (1 = black): noise, diagonals at several slopes, staircases, long runs, alternating pixels.
void Paint(Dib& d, const std::string& kind, uint32_t seed) {
  std::mt19937 rng(seed);
  const int w = d.width(), h = d.height();
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      bool black = false;
      if (kind == "noise") black = rng() & 1;
      if (kind == "sparse") black = rng() % 97 == 0;
      if (kind == "alternate") black = (x + y) & 1;
      if (kind == "diagonals") black = (x - y * (1 + y % 4)) % 37 == 0 || (x + 2 * y) % 29 < 3;
      if (kind == "stairs") black = (x / 5 + y / 3) % 2 == 0;
      if (kind == "runs") black = (x / (1 + (y * 131) % 2700)) % 2 == 1;
      if (kind == "black") black = true;
      if (black) SetPixel(d, y, x);
    }
  }
}

TEST(FaxCoding, CodeWordsOfTheEdgeCases) {
  struct Case {
    const char* name;
    int kind;
    int width, height;
    std::string picture;  // "white", "black", "firstblack"
    std::string bits;     // expected coded bits, zero-padded to a byte
  };
  const std::string eol = "000000000001 ";
  const Case cases[] = {
      // Make-up 1728 then white terminating 0, padded.
      {"MH 1728 white", 2, 1728, 1, "white", "010011011 00110101"},
      // Extended make-up 2560 then white 1.
      {"MH 2561 white", 2, 2561, 1, "white", "000000011111 000111"},
      // A row starting black begins with white 0; each row is byte-aligned.
      {"MH black rows", 2, 8, 2, "black", "00110101 000101 00 00110101 000101 00"},
      {"G3 1-D", 3, 8, 2, "white", eol + "10011 " + eol + "10011 " + eol},
      // EOL+1, row 1 one-dimensional, then three two-dimensional rows (V0 each), EOL+1, row 5, EOL+0.
      {"G3 2-D, five rows", 32, 8, 5, "white",
       eol + "1 10011 " + eol + "0 1 " + eol + "0 1 " + eol + "0 1 " + eol + "1 10011 " + eol + "0"},
      // Against the white reference row a black row is a horizontal mode (white 0, black 8), then V0 twice.
      {"G4 black", 4, 8, 2, "black", "001 00110101 000101 11 " + eol + eol},
      {"G4 white, EOFB", 4, 8, 2, "white", "1 1 " + eol + eol},
      // a1 = 3 against b1 = 8 (white reference): horizontal, white 3, black 5; then V0 under V0.
      {"G4 first pixels black later", 4, 8, 2, "firstblack", "001 1000 0011 1 1 " + eol + eol},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib dib(c.width, c.height, 1);
    if (c.picture == "black") Paint(dib, "black", 0);
    if (c.picture == "firstblack")
      for (int y = 0; y < c.height; ++y)
        for (int x = 3; x < c.width; ++x) SetPixel(dib, y, x);
    const auto pieces = Encode(c.kind, dib, c.height);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_EQ(pieces[0], BitsToBytes(c.bits));
    Dib back(c.width, c.height, 1);
    EXPECT_EQ(Decode(c.kind, pieces, back), EC_OK);
    EXPECT_TRUE(SamePixels(dib, back));
  }
}

// Every coding, whole images and strip by strip (each strip restarts against a white row and, in Group
// 3, on an EOL), over widths at byte and word boundaries and the fax widths.
TEST(FaxCoding, RoundTripsThroughOurDecoder) {
  const int kinds[] = {2, 3, 32, 4};
  const char* pictures[] = {"noise", "sparse", "alternate", "diagonals", "stairs", "runs", "black"};
  const int widths[] = {1, 7, 8, 9, 63, 64, 65, 1728, 2561, 5300};
  uint32_t seed = 1;
  for (int kind : kinds) {
    for (const char* picture : pictures) {
      for (int width : widths) {
        const int height = width > 2000 ? 9 : 23;
        SCOPED_TRACE(std::to_string(kind) + " " + picture + " " + std::to_string(width));
        Dib dib(width, height, 1);
        Paint(dib, picture, seed++);
        for (int64_t rows : {int64_t{height}, int64_t{7}, int64_t{1}}) {
          Dib back(width, height, 1);
          ASSERT_EQ(Decode(kind, Encode(kind, dib, rows), back), EC_OK) << rows;
          ASSERT_TRUE(SamePixels(dib, back)) << rows;
        }
      }
    }
  }
}

TEST(FaxCoding, LeastSignificantBitFirstData) {
  Dib dib(100, 9, 1);
  Paint(dib, "diagonals", 3);
  for (int kind : {3, 32, 4}) {
    auto pieces = Encode(kind, dib, 9);
    for (uint8_t& b : pieces[0]) {
      uint8_t r = 0;
      for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
      b = r;
    }
    Dib back(100, 9, 1);
    EXPECT_EQ(Decode(kind, pieces, back, 1), EC_OK);
    EXPECT_TRUE(SamePixels(dib, back)) << kind;
  }
}

TEST(FaxCoding, Group3ResynchronisesOnFillBitsAndSkipsEmptyRows) {
  // Byte-aligned EOLs (fill zeros before them) and an EOL right after an EOL.
  const std::string eol = "000000000001";
  const std::string bits = "0000" + eol + "10011" + "0000000" + eol + eol + "0011 0101 000101" + eol;
  Dib back(8, 2, 1);
  EXPECT_EQ(Decode(3, {BitsToBytes(bits)}, back), EC_OK);
  Dib expected(8, 2, 1);
  for (int x = 0; x < 8; ++x) SetPixel(expected, 1, x);
  EXPECT_TRUE(SamePixels(expected, back));
}

// Malformed data ends in an error code, never outside the data or the pixels (the sanitizer build
// checks that), and never as a silent success when rows are missing.
TEST(FaxCoding, MalformedDataGivesErrors) {
  struct Case {
    const char* name;
    int kind;
    std::string bits;
    TkelErrorCode expected;
  };
  const std::string eol = "000000000001";
  const Case cases[] = {
      {"MH run past the width", 2, "1000 10 1000", EC_COMPRESSERROR},  // white 3, black 3, white 3
      {"MH EOL", 2, eol, EC_COMPRESSERROR},
      {"MH no such code", 2, "00000000 00000000", EC_COMPRESSERROR},
      {"G3 row cut by an EOL", 3, eol + "0111" + eol, EC_DECOMPRESSERROR},
      {"G3 row too long", 3, eol + "0111 11 1100", EC_BADDECOMPRESSION},  // white 2, black 2, white 5
      {"G3 row cut off", 3, eol + "0111 11", EC_ENDOFDATA},
      {"G4 extension code", 4, "0000001 000", EC_BADCOMPRESSION},
      {"G4 no such mode", 4, "00000001", EC_DECOMPRESSERROR},
      // Row 1 white 1, black 7; row 2 VL3 under b1 = 1.
      {"G4 VL3 before the row start", 4, "001 000111 00011 0000010", EC_DECOMPRESSERROR},
      {"G4 VR3 past the width", 4, "0000011", EC_BADDECOMPRESSION},  // b1 = 8, a1 = 11
      {"G4 horizontal past the width", 4, "001 0111 11 001 1000 11", EC_BADDECOMPRESSION},
      {"G4 EOL inside a row", 4, "001 0111 " + eol + eol, EC_DECOMPRESSERROR},
      {"G4 cut off", 4, "001 0111", EC_ENDOFDATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib back(8, 2, 1);
    EXPECT_EQ(Decode(c.kind, {BitsToBytes(c.bits)}, back), c.expected);
  }
}

TEST(FaxCoding, CorruptedStreamsNeverCrash) {
  Dib dib(200, 40, 1);
  Paint(dib, "diagonals", 9);
  std::mt19937 rng(5);
  for (int kind : {2, 3, 32, 4}) {
    const Bytes good = Encode(kind, dib, 40)[0];
    for (int trial = 0; trial < 300; ++trial) {
      Bytes bad = good;
      if (trial % 3 == 0) bad.resize(rng() % bad.size());
      for (int k = 0; k < 1 + trial % 4; ++k)
        if (!bad.empty()) bad[rng() % bad.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
      if (trial % 5 == 0 && !bad.empty()) std::fill(bad.begin() + static_cast<long>(rng() % bad.size()), bad.end(), 0);
      Dib back(200, 40, 1);
      Decode(kind, {bad}, back, static_cast<uint8_t>(trial & 1));
    }
  }
}

// Whatever the data, every call of our decoders ends as the bit-at-a-time reference's does: the same error,
// bytes left, pixel bytes done, row reached and pixels (rows not decoded keep what they held). Data: our
// own coding of several pictures in both bit orders, damaged by flipped bits, cuts and zeroed tails, and
// plain random bytes; decoded in one call, and in two calls split at a random byte.
TEST(FaxCoding, DecodersEndAsTheReferenceDoes) {
  std::mt19937 rng(11);
  struct Picture {
    const char* kind;
    int width, height;
  };
  const Picture pictures[] = {{"diagonals", 200, 30}, {"sparse", 1728, 12}, {"runs", 2561, 6}, {"noise", 37, 20}};
  int compared = 0;
  for (int kind : {2, 3, 32, 4}) {
    for (const Picture& p : pictures) {
      Dib dib(p.width, p.height, 1);
      Paint(dib, p.kind, rng());
      const Bytes good = Encode(kind, dib, p.height)[0];
      for (int trial = 0; trial < 160; ++trial) {
        const uint8_t fillOrder = static_cast<uint8_t>(trial & 1);
        Bytes data = good;
        if (trial % 8 == 7) {
          data.resize(rng() % (2 * good.size() + 1));
          for (uint8_t& b : data) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0 : rng());
        } else if (trial > 1) {
          if (trial % 3 == 0) data.resize(rng() % data.size());
          for (int k = 0; k < trial % 5; ++k)
            if (!data.empty()) data[rng() % data.size()] ^= static_cast<uint8_t>(1 << (rng() % 8));
          if (trial % 4 == 0 && !data.empty())
            std::fill(data.begin() + static_cast<long>(rng() % data.size()), data.end(), 0);
        }
        if (fillOrder == 1)
          for (uint8_t& b : data) {
            uint8_t r = 0;
            for (int i = 0; i < 8; ++i) r = static_cast<uint8_t>(r | (((b >> i) & 1) << (7 - i)));
            b = r;
          }
        SCOPED_TRACE(std::to_string(kind) + " " + p.kind + " trial " + std::to_string(trial));
        Dib ours(p.width, p.height, 1), theirs(p.width, p.height, 1);
        std::fill(ours.bits(), ours.bits() + ours.size(), 0xA5);
        std::fill(theirs.bits(), theirs.bits() + theirs.size(), 0xA5);
        auto coder = MakeCoder(kind);
        coder->SetFillOrder(fillOrder);
        coder->SetImage(ours.handle());
        kel_test::ReferenceFaxDecoder reference(kind, fillOrder, theirs.bits(), p.width, p.height, theirs.stride());
        const size_t split = trial % 6 == 5 && !data.empty() ? rng() % data.size() : data.size();
        for (const auto& [from, to] : {std::pair{size_t{0}, split}, std::pair{split, data.size()}}) {
          if (from == to && from != 0) continue;
          // Exact-size copies, so that a read past the data is caught by the sanitizer.
          std::unique_ptr<uint8_t[]> exact(new uint8_t[to - from + 1]);
          std::copy(data.begin() + static_cast<long>(from), data.begin() + static_cast<long>(to), exact.get());
          int64_t size = static_cast<int64_t>(to - from), processed = -1;
          const TkelErrorCode e = coder->Decompress(to > from ? exact.get() : nullptr, size, processed);
          const auto expected =
              reference.Decompress(to > from ? exact.get() : nullptr, static_cast<int64_t>(to - from));
          ASSERT_EQ(e, expected.error);
          ASSERT_EQ(size, expected.size);
          ASSERT_EQ(processed, expected.processed);
          ASSERT_EQ(coder->Row(), reference.Row());
        }
        ASSERT_TRUE(std::equal(ours.bits(), ours.bits() + ours.size(), theirs.bits()));
        ++compared;
      }
    }
  }
  EXPECT_EQ(compared, 4 * 4 * 160);
}

}  // namespace
