/*
 * Compresses a byte stream into one zlib stream: two header bytes, a run of dynamic-Huffman
 * deflate blocks, and the Adler-32 of the input, most significant byte first. Compress drives a
 * fresh State through one block at a time. CollectBlock pulls input through Fill into a sliding
 * buffer, searches hash chains for matches, and records literals and length/distance pairs in
 * symbols while counting frequencies in lit and dist. After the codes are built, WriteBlock sends
 * the block through PutBits, whose filled output buffer Drain hands to the sink. CRC-32 and
 * Adler-32 are separate helpers; the encoder updates Adler-32 on each chunk as it is read.
 */
#include "kelDeflate.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// ---- checksums ------------------------------------------------------------------------------------------

struct CrcTables {
  // t[0] is the one-byte table; t[k][n] is the CRC of byte n followed by k zero bytes, which lets
  // eight bytes be folded in per step.
  uint32_t t[8][256];
  CrcTables() {
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[0][n] = c;
    }
    for (uint32_t n = 0; n < 256; ++n)
      for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
  }
};

const CrcTables& Crc() {
  // Function-local static: built on the first call, and its initialisation is thread-safe since
  // C++11.
  static const CrcTables tables;
  return tables;
}

// ---- deflate tables (RFC 1951 3.2.5) --------------------------------------------------------------------

using kelDeflateCodes::kCodeLengthOrder;
using kelDeflateCodes::kDistBase;
using kelDeflateCodes::kDistExtra;
using kelDeflateCodes::kLengthBase;
using kelDeflateCodes::kLengthExtra;

struct CodeTables {
  uint8_t lengthCode[256];  // by length - 3: code - 257
  uint8_t distCode[512];    // by distance - 1 below 256, else 256 + ((distance - 1) >> 7)
  CodeTables() {
    for (int c = 0; c < 29; ++c) {
      const int span = c == 28 ? 1 : 1 << kLengthExtra[c];
      for (int k = 0; k < span; ++k) {
        const int length = kLengthBase[c] + k;
        // Code 27 (base 227, 5 extra bits) spans 227 to 258, so length 258 first gets 27 and is
        // overwritten below.
        if (length <= 258) lengthCode[length - 3] = static_cast<uint8_t>(c);
      }
    }
    // Example: length 258 is index 255 and maps to code 28, i.e. symbol 285.
    lengthCode[255] = 28;  // 258 has a code of its own
    for (int d = 1; d <= 32768; ++d) {
      int c = 0;
      while (kDistBase[c] + (1 << kDistExtra[c]) - 1 < d) ++c;
      // Distance codes from 16 up have at least 7 extra bits, so every d above 256 with the same
      // (d - 1) >> 7 shares a code. Example: d = 1000 gives 999 >> 7 = 7, slot 263, code 19 (769
      // to 1024). d = 32768 uses slot 511, the last.
      if (d <= 256) distCode[d - 1] = static_cast<uint8_t>(c);
      else distCode[256 + ((d - 1) >> 7)] = static_cast<uint8_t>(c);
    }
  }
  // Valid for distances 1 to 32768 only.
  int Dist(int d) const { return d <= 256 ? distCode[d - 1] : distCode[256 + ((d - 1) >> 7)]; }
};

const CodeTables& Tables() {
  static const CodeTables tables;
  return tables;
}

inline uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Equal bytes at a and b, at most Max.
inline int CommonLength(const uint8_t* a, const uint8_t* b, int Max) {
  int n = 0;
  // Whole words are read only while they lie within Max, so nothing past a + Max or b + Max is
  // touched.
  while (n + 8 <= Max) {
    const uint64_t x = Load64(a + n) ^ Load64(b + n);
    // With the bytes loaded little-endian, the lowest set bit of the XOR lies in the first
    // differing byte, so ctz / 8 is its offset.
    if (x) return n + (__builtin_ctzll(x) >> 3);
    n += 8;
  }
  while (n < Max && a[n] == b[n]) ++n;
  return n;
}

}  // namespace

uint32_t kelCrc32(uint32_t crc, const uint8_t* data, size_t count) {
  const auto& t = Crc().t;
  // Pre- and post-inversion as in the standard CRC-32; passing 0 starts a fresh checksum.
  uint32_t c = ~crc;
  while (count >= 8) {
    // Only the first four bytes meet the 32-bit CRC; the last four index their tables directly.
    // The table for each byte is chosen by how many bytes follow it in the group.
    const uint32_t lo = c ^ (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24);
    c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][data[4]] ^ t[2][data[5]] ^
        t[1][data[6]] ^ t[0][data[7]];
    data += 8;
    count -= 8;
  }
  while (count--) c = t[0][(c ^ *data++) & 0xFF] ^ (c >> 8);
  return ~c;
}

uint32_t kelAdler32(uint32_t adler, const uint8_t* data, size_t count) {
  constexpr uint32_t kBase = 65521;
  constexpr size_t kMaxRun = 5552;  // largest run whose sums cannot overflow 32 bits
  // a is the byte sum (low half), b the sum of the running a values (high half); both start from
  // the passed value.
  uint32_t a = adler & 0xFFFF, b = adler >> 16;
  while (count > 0) {
    size_t run = std::min(count, kMaxRun);
    count -= run;
    // Eight bytes at a time: b gains 8a and the bytes weighted 8 down to 1.
    for (; run >= 8; run -= 8, data += 8) {
      b += 8 * a + 8u * data[0] + 7u * data[1] + 6u * data[2] + 5u * data[3] + 4u * data[4] + 3u * data[5] + 2u * data[6] + data[7];
      a += uint32_t{data[0]} + data[1] + data[2] + data[3] + data[4] + data[5] + data[6] + data[7];
    }
    while (run--) {
      a += *data++;
      b += a;
    }
    // The modulo is taken once per run instead of once per byte.
    a %= kBase;
    b %= kBase;
  }
  return (b << 16) | a;
}

// ---- encoder ------------------------------------------------------------------------------------------

struct TkelDeflateEncoder::State {
  // Two windows plus slack: once the oldest window is slid out, a whole window of history still
  // lies behind cur.
  static constexpr size_t kBufSize = 2 * kWindow + 1024;
  // A longest match plus a four-byte hash key.
  static constexpr size_t kMinLookahead = kMaxMatch + 4;
  static constexpr int kExactHashBits = 16;
  // kWindow is a power of two, so position & mask picks a prev slot; a slot is reused every 32768
  // positions.
  static constexpr uint32_t kWindowMask = kWindow - 1;

  // Input: buf[0, avail) holds positions bufStart.. of the input; cur is the current one.
  std::vector<uint8_t> buf = std::vector<uint8_t>(kBufSize + 16, 0);
  int64_t bufStart = 0;
  size_t avail = 0;
  size_t cur = 0;
  bool eof = false;
  uint32_t adler = 1;
  const TProducer* producer = nullptr;

  // Chains: head per hash, prev per window slot; entries are position - base + 1, 0 for none. Levels 0 to 2
  // use head/prev with the low-5-bit hash; level 3 uses them for three-byte keys and head4/prev4 for
  // four-byte keys.
  std::vector<uint32_t> head, prev, head4, prev4;
  // Chain entries store position - base + 1, so 0 can mean an empty link.
  int64_t base = 0;

  // The low-5-bit hash has 15 bits, so kWindow head entries cover it exactly. Level 3 gets 65536
  // heads for each of its two hashes; at other levels head4 and prev4 are empty.
  explicit State(int level)
      : head(level == 3 ? size_t{1} << kExactHashBits : kWindow, 0),
        prev(kWindow, 0),
        head4(level == 3 ? size_t{1} << kExactHashBits : 0, 0),
        prev4(level == 3 ? kWindow : 0, 0) {}

  // A literal byte is one entry; a match is 256 + length followed by its distance. The extra entry
  // holds a match that starts at entry 16382.
  std::vector<uint16_t> symbols = std::vector<uint16_t>(kBlockEntries + 1);
  int symbolCount = 0;
  TkelHuffmanPNG lit{288, 15}, dist{288, 15}, lengths{288, 15};

  // Output: an LSB-first bit accumulator in front of a byte buffer handed to the sink.
  static constexpr size_t kOutSize = 65536;
  uint64_t bitBuffer = 0;
  int bitCount = 0;
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutSize + 16);
  size_t outLength = 0;
  const TSink* sink = nullptr;

  // value must not have bits at or above count. The accumulator stays below 32 bits between calls,
  // so count up to 32 fits in 64. out has 16 bytes of slack for the 4-byte spill past kOutSize.
  void PutBits(uint32_t value, int count) {
    bitBuffer |= uint64_t{value} << bitCount;
    bitCount += count;
    if (bitCount >= 32) {
      const auto low = static_cast<uint32_t>(bitBuffer);
      uint8_t* p = out.data() + outLength;
      p[0] = static_cast<uint8_t>(low);
      p[1] = static_cast<uint8_t>(low >> 8);
      p[2] = static_cast<uint8_t>(low >> 16);
      p[3] = static_cast<uint8_t>(low >> 24);
      outLength += 4;
      bitBuffer >>= 32;
      bitCount -= 32;
      if (outLength >= kOutSize) Drain();
    }
  }
  void PutByte(uint8_t b) {
    out[outLength++] = b;
    if (outLength >= kOutSize) Drain();
  }
  // Completes the last byte with zero bits.
  void FlushBits() {
    while (bitCount > 0) {
      PutByte(static_cast<uint8_t>(bitBuffer));
      bitBuffer >>= 8;
      bitCount = std::max(bitCount - 8, 0);
    }
    bitBuffer = 0;
    bitCount = 0;
  }
  void Drain() {
    // The sink sees each filled buffer once, in order.
    if (outLength > 0) (*sink)(out.data(), outLength);
    outLength = 0;
  }

  // Keeps at least kMinLookahead bytes ahead of cur until the input ends.
  void Fill() {
    if (eof || avail - cur >= kMinLookahead) return;
    // Sliding happens only when cur is above kBufSize - 524, so after dropping kWindow bytes cur
    // still has more than 33000 bytes behind it. Every candidate within the window stays in the
    // buffer.
    if (avail + kMinLookahead > kBufSize) {
      std::memmove(buf.data(), buf.data() + kWindow, avail - kWindow);
      bufStart += kWindow;
      avail -= kWindow;
      cur -= kWindow;
    }
    // The producer may return fewer bytes than asked; reading stops when the buffer is full or it
    // returns 0.
    while (!eof && avail < kBufSize) {
      const size_t n = (*producer)(buf.data() + avail, kBufSize - avail);
      if (n == 0) {
        eof = true;
        break;
      }
      // Each chunk is checksummed as it arrives, so the Adler-32 covers all input.
      adler = kelAdler32(adler, buf.data() + avail, n);
      avail += n;
    }
  }

  static uint32_t HashLow5(const uint8_t* p) {
    // Three 5-bit fields; different triples share chains, so matches are always verified by
    // comparing bytes.
    return (p[0] & 31u) | (p[1] & 31u) << 5 | (p[2] & 31u) << 10;
  }
  static uint32_t HashExact(const uint8_t* p) {
    const uint32_t key = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
    // Multiplicative hash of the 24-bit key, keeping its top 16 bits; triples can still collide.
    return (key * 2654435761u) >> (32 - kExactHashBits);
  }
  static uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  static uint32_t Hash4(const uint8_t* p) { return (Load32(p) * 2246822519u) >> (32 - kExactHashBits); }

  // Chain entries before the block start are not candidates; far from the base they are rebased so that
  // positions keep fitting the 32-bit entries.
  void StartBlock(int64_t blockStart) {
    const int64_t delta = blockStart - base;
    // Below 2^30 entries are kept; older ones are turned away by the oldest bound in the searches.
    if (delta < (int64_t{1} << 30)) return;
    const auto d = static_cast<uint32_t>(delta);
    for (auto* chain : {&head, &prev, &head4, &prev4})
      for (uint32_t& v : *chain) v = v > d ? v - d : 0;
    base = blockStart;
  }

  void Link(size_t index, uint32_t hash) {
    const int64_t position = bufStart + static_cast<int64_t>(index);
    // Old head goes to this position's slot, so each chain runs from the most recent position
    // backwards.
    prev[static_cast<uint32_t>(position) & kWindowMask] = head[hash];
    head[hash] = static_cast<uint32_t>(position - base + 1);
  }
  // Level 3: both chains; the four-byte one when four bytes remain.
  void LinkExact(size_t index) {
    const uint8_t* p = buf.data() + index;
    const int64_t position = bufStart + static_cast<int64_t>(index);
    const uint32_t slot = static_cast<uint32_t>(position) & kWindowMask;
    const auto entry = static_cast<uint32_t>(position - base + 1);
    const uint32_t h3 = HashExact(p);
    prev[slot] = head[h3];
    head[h3] = entry;
    // Hash4 reads four bytes, which must lie within avail.
    if (avail - index >= 4) {
      const uint32_t h4 = Hash4(p);
      prev4[slot] = head4[h4];
      head4[h4] = entry;
    }
  }

  // Levels 0 to 2: the chain of the low-5-bit hash, at most limit candidates, in the order linked.
  int FindLimited(int64_t blockStart, int chainLimit, int maxLength, int& distance) {
    const int64_t position = bufStart + static_cast<int64_t>(cur);
    const int64_t oldest = std::max(blockStart, position - kWindow);
    const uint8_t* here = buf.data() + cur;
    uint32_t entry = head[HashLow5(here)];
    int best = 0, examined = 0;
    while (entry != 0 && examined < chainLimit && best < kMaxMatch) {
      const int64_t candidate = base + entry - 1;
      // Chains only go back in position, so the first entry that is too old ends the walk.
      if (candidate < oldest) break;
      ++examined;
      const int64_t d = position - candidate;
      if (d < kWindow) {
        // Capping at d keeps a match from overlapping the current position; distances stay at most
        // 32767.
        const int cap = static_cast<int>(std::min<int64_t>(maxLength, d));
        const int j = CommonLength(buf.data() + (candidate - bufStart), here, cap);
        // Strict > keeps the first, most recent candidate among equal lengths.
        if (j >= 3 && j > best) {
          best = j;
          distance = static_cast<int>(d);
          if (best == maxLength) break;
        }
      }
      entry = prev[static_cast<uint32_t>(candidate) & kWindowMask];
    }
    return best;
  }

  // Level 3: the most recent of the longest matches within 32767 bytes of the block. A match longer than 3
  // starts with four equal bytes, so the four-byte chain holds every candidate for it; only when none
  // reaches 4 is the answer the most recent three-byte match. A candidate that cannot beat the best so far
  // is passed over without comparing it.
  int FindExhaustive(int64_t blockStart, int maxLength, int& distance) {
    const int64_t position = bufStart + static_cast<int64_t>(cur);
    const int64_t oldest = std::max(blockStart, position - (kWindow - 1));
    const uint8_t* here = buf.data() + cur;
    const uint8_t* data = buf.data();
    const int64_t dataStart = bufStart;
    const uint32_t* links4 = prev4.data();
    if (maxLength >= 4) {
      const uint32_t key = Load32(here);
      // Starting at 3 means only matches of four or more are taken in this loop.
      int best = 3;
      for (uint32_t entry = head4[Hash4(here)]; entry != 0;) {
        const int64_t candidate = base + entry - 1;
        if (candidate < oldest) break;
        const int64_t d = position - candidate;
        // The cap is min(maxLength, d), so a candidate with d <= best could never be longer.
        if (d > best) {
          const int cap = static_cast<int>(std::min<int64_t>(maxLength, d));
          const uint8_t* there = data + (candidate - dataStart);
          // The byte at offset best must agree for the match to beat best, and the four-byte key
          // check rejects hash collisions before the full compare.
          if (cap > best && there[best] == here[best] && Load32(there) == key) {
            const int j = CommonLength(there, here, cap);
            if (j > best) {
              best = j;
              distance = static_cast<int>(d);
              if (best == maxLength) break;
            }
          }
        }
        entry = links4[static_cast<uint32_t>(candidate) & kWindowMask];
      }
      if (best >= 4) return best;
    }
    const uint32_t* links = prev.data();
    for (uint32_t entry = head[HashExact(here)]; entry != 0;) {
      const int64_t candidate = base + entry - 1;
      if (candidate < oldest) break;
      const int64_t d = position - candidate;
      const uint8_t* there = data + (candidate - dataStart);
      // d >= 3 stops a three-byte match from reaching the current position; the first hit is the
      // most recent one.
      if (d >= 3 && there[0] == here[0] && there[1] == here[1] && there[2] == here[2]) {
        distance = static_cast<int>(d);
        return 3;
      }
      entry = links[static_cast<uint32_t>(candidate) & kWindowMask];
    }
    return 0;
  }

  // One block's search; true while input remains.
  bool CollectBlock(int level) {
    const int chainLimit = ChainLimit(level);
    const auto& tables = Tables();
    Fill();
    const int64_t blockStart = bufStart + static_cast<int64_t>(cur);
    // Rebase if needed before any entry of this block is linked.
    StartBlock(blockStart);
    symbolCount = 0;
    while (symbolCount < kBlockEntries) {
      Fill();
      // Input exhausted: the block ends early, possibly empty.
      if (cur >= avail) break;
      const size_t remaining = avail - cur;
      const int maxLength = static_cast<int>(std::min<size_t>(remaining, kMaxMatch));
      int length = 0, distance = 0;
      if (remaining >= 3) {
        length = level == 3 ? FindExhaustive(blockStart, maxLength, distance)
                            : FindLimited(blockStart, chainLimit, maxLength, distance);
      }
      if (length >= 3) {
        // Every position the match covers is linked, after its own search, so a chain never offers
        // the current position.
        for (int k = 0; k < length; ++k) {
          const size_t at = cur + static_cast<size_t>(k);
          // Positions with fewer than three bytes left have no full key and are not linked.
          if (avail - at < 3) break;
          if (level == 3) LinkExact(at);
          else Link(at, HashLow5(buf.data() + at));
        }
        // Lengths 3 to 258 become 259 to 514, which fit uint16 entries.
        symbols[static_cast<size_t>(symbolCount++)] = static_cast<uint16_t>(256 + length);
        symbols[static_cast<size_t>(symbolCount++)] = static_cast<uint16_t>(distance);
        lit.AddFrequency(257 + tables.lengthCode[length - 3]);
        dist.AddFrequency(tables.Dist(distance));
        cur += static_cast<size_t>(length);
      } else {
        const uint8_t byte = buf[cur];
        if (remaining >= 3) {
          if (level == 3) LinkExact(cur);
          else Link(cur, HashLow5(buf.data() + cur));
        }
        symbols[static_cast<size_t>(symbolCount++)] = byte;
        lit.AddFrequency(byte);
        ++cur;
      }
    }
    // The end-of-block symbol is counted once per block, even for an empty one.
    lit.AddFrequency(256);
    Fill();
    // Filling again here makes the result exact: false only when no byte is left to read.
    return cur < avail;
  }

  // Runs of zeros as 17 and 18, everything else as itself (16 is never used).
  template <class Emit>
  static void ScanCodeLengths(const int32_t* lengths, int count, Emit&& emit) {
    int i = 0;
    while (i < count) {
      if (lengths[i] != 0) {
        emit(lengths[i], 0);
        ++i;
        continue;
      }
      int run = 0;
      while (i + run < count && lengths[i + run] == 0) ++run;
      // 138 is the longest run code 18 holds (11 + 127). Example: 12 zeros give 18 with extra 1,
      // and 2 zeros give two 0s.
      if (run > 138) run = 138;
      if (run < 3) {
        for (int k = 0; k < run; ++k) emit(0, 0);
      } else if (run <= 10) {
        emit(17, run - 3);
      } else {
        emit(18, run - 11);
      }
      i += run;
    }
  }

  void WriteBlock(bool final) {
    int32_t litLengths[288], distLengths[288];
    for (int s = 0; s < 288; ++s) {
      litLengths[s] = lit.CodeLength(s);
      distLengths[s] = dist.CodeLength(s);
    }
    int nl = 288;
    while (nl > 0 && litLengths[nl - 1] == 0) --nl;
    int nd = 288;
    while (nd > 0 && distLengths[nd - 1] == 0) --nd;
    // At least one distance code length is always sent, even when the block has no matches.
    if (nd == 0) nd = 1;

    lengths.Clear();
    // First pass only counts symbols; the extra bits are ignored.
    auto count = [&](int symbol, int) { lengths.AddFrequency(symbol); };
    ScanCodeLengths(litLengths, nl, count);
    ScanCodeLengths(distLengths, nd, count);
    // Code-length code lengths are sent in 3-bit fields, so they are limited to 7.
    lengths.BuildCodes(7);
    int nc = 19;
    while (nc > 0 && lengths.CodeLength(kCodeLengthOrder[nc - 1]) == 0) --nc;

    // BFINAL, then BTYPE 2 for dynamic Huffman codes.
    PutBits(final ? 1 : 0, 1);
    PutBits(2, 2);
    PutBits(static_cast<uint32_t>(nl - 257), 5);
    PutBits(static_cast<uint32_t>(nd - 1), 5);
    PutBits(static_cast<uint32_t>(nc - 4), 4);
    for (int k = 0; k < nc; ++k) PutBits(static_cast<uint32_t>(lengths.CodeLength(kCodeLengthOrder[k])), 3);
    auto write = [&](int symbol, int extra) {
      PutBits(static_cast<uint32_t>(lengths.Code(symbol)), lengths.CodeLength(symbol));
      if (symbol == 17) PutBits(static_cast<uint32_t>(extra), 3);
      if (symbol == 18) PutBits(static_cast<uint32_t>(extra), 7);
    };
    ScanCodeLengths(litLengths, nl, write);
    ScanCodeLengths(distLengths, nd, write);

    // The block's symbols, with the codes in local arrays for the hot loop.
    uint32_t litCode[288], distCode[30];
    int litLen[288], distLen[30];
    for (int s = 0; s < 288; ++s) {
      litCode[s] = static_cast<uint32_t>(lit.Code(s));
      litLen[s] = lit.CodeLength(s);
    }
    for (int s = 0; s < 30; ++s) {
      distCode[s] = static_cast<uint32_t>(dist.Code(s));
      distLen[s] = dist.CodeLength(s);
    }
    const auto& tables = Tables();
    // A match consumes two entries: the length, then its distance.
    for (int k = 0; k < symbolCount; ++k) {
      const uint16_t entry = symbols[static_cast<size_t>(k)];
      if (entry < 256) {
        PutBits(litCode[entry], litLen[entry]);
        continue;
      }
      const int length = entry - 256;
      const int distance = symbols[static_cast<size_t>(++k)];
      const int lc = tables.lengthCode[length - 3];
      PutBits(litCode[257 + lc], litLen[257 + lc]);
      if (kLengthExtra[lc]) PutBits(static_cast<uint32_t>(length - kLengthBase[lc]), kLengthExtra[lc]);
      const int dc = tables.Dist(distance);
      PutBits(distCode[dc], distLen[dc]);
      if (kDistExtra[dc]) PutBits(static_cast<uint32_t>(distance - kDistBase[dc]), kDistExtra[dc]);
    }
    PutBits(litCode[256], litLen[256]);
  }
};

int TkelDeflateEncoder::LevelFromQuality(int Quality) {
  // Example: Quality 60 gives level 2 and 128 candidates per position.
  if (Quality < 26) return 0;
  if (Quality <= 50) return 1;
  if (Quality <= 75) return 2;
  return 3;
}

int TkelDeflateEncoder::ChainLimit(int Level) {
  static constexpr int kLimits[4] = {1, 64, 128, 32767};
  // Out-of-range levels are clamped to 0 or 3.
  return kLimits[std::clamp(Level, 0, 3)];
}

TkelDeflateEncoder::TkelDeflateEncoder(int Level) : Level_(std::clamp(Level, 0, 3)) {}

TkelDeflateEncoder::~TkelDeflateEncoder() = default;

void TkelDeflateEncoder::Compress(const TProducer& Producer, const TSink& Sink) {
  // Each call starts from fresh buffers and chains; a previous State is released here.
  S_ = std::make_unique<State>(Level_);
  State& s = *S_;
  s.producer = &Producer;
  s.sink = &Sink;
  const uint32_t flevel = static_cast<uint32_t>(Level_);
  // CMF 0x78: method 8 (deflate) with a 32 KB window.
  s.PutBits(0x78, 8);
  // FLG holds the level in its top two bits plus FCHECK, making CMF * 256 + FLG divisible by 31.
  // Example: level 0 gives 30720 % 31 = 30, FLG 1; level 3 gives 30912 % 31 = 5, FLG 218.
  s.PutBits(flevel * 64 + (31 - ((0x78 * 256 + flevel * 64) % 31)), 8);
  bool more = true;
  while (more) {
    // Frequencies are per block, so each block gets its own codes.
    s.lit.Clear();
    s.dist.Clear();
    more = s.CollectBlock(Level_);
    s.lit.BuildCodes(15);
    s.dist.BuildCodes(15);
    // The block is final only when no input remains.
    s.WriteBlock(!more);
  }
  // Adler-32 must start on a byte boundary.
  s.FlushBits();
  const uint32_t adler = s.adler;
  // zlib stores the Adler-32 most significant byte first.
  for (int shift = 24; shift >= 0; shift -= 8) s.PutByte(static_cast<uint8_t>(adler >> shift));
  s.Drain();
  S_.reset();
}
