#include "kelInflate.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/kelDeflate.h"

namespace {

using kelDeflateCodes::kCodeLengthOrder;
using kelDeflateCodes::kDistBase;
using kelDeflateCodes::kDistExtra;
using kelDeflateCodes::kLengthBase;
using kelDeflateCodes::kLengthExtra;

constexpr char kBadCode[] = "PNG, Bad code";
constexpr char kBadCrc[] = "PNG, Bad CRC";

constexpr int kLitLookupBits = 10;
constexpr int kDistLookupBits = 9;
constexpr int kLengthsLookupBits = 7;

// Ends decoding with an imaging code; caught at the entry points.
struct InflateFailure {
  TkelErrorCode Code;
  const char* Message;
};

[[noreturn]] void Fail(TkelErrorCode code, const char* message = kBadCode) { throw InflateFailure{code, message}; }

}  // namespace

struct TkelInflater::State {
  static constexpr size_t kHistory = 32768;
  static constexpr size_t kSpan = 65536;  // bytes decoded between two slides of the history
  enum BlockKind { Stored, Coded };

  TSource source;
  // Input: the piece being read, and bits taken from it but not used yet (LSB first).
  const uint8_t* in = nullptr;
  const uint8_t* inEnd = nullptr;
  bool sourceEnded = false;
  TkelErrorCode endError = EC_BADFORMAT;
  uint64_t bitBuffer = 0;
  int bitCount = 0;

  // Output: history and undelivered bytes in one buffer; out is where the next byte goes.
  std::vector<uint8_t> hist = std::vector<uint8_t>(kHistory + kSpan + 512, 0);
  size_t out = kHistory;
  size_t delivered = kHistory;
  uint32_t adler = 1;

  BlockKind kind = Coded;
  bool final = false;
  uint32_t storedLeft = 0;
  TkelHuffmanPNG lit{288, 15}, dist{288, 15}, lengths{288, 15};

  void NextPiece() {
    while (!sourceEnded) {
      const uint8_t* data = nullptr;
      size_t count = 0;
      const TkelErrorCode e = source(data, count);
      if (e != EC_OK) {
        sourceEnded = true;
        endError = e;
        return;
      }
      if (count > 0) {
        in = data;
        inEnd = data + count;
        return;
      }
    }
  }

  // At least n bits (n <= 56) in the buffer, unless the data has ended: the bits beyond it read as 0.
  void Refill(int n) {
    while (bitCount < n) {
      if (in == inEnd) {
        NextPiece();
        if (in == inEnd) return;
      }
      if (inEnd - in >= 8 && bitCount <= 56) {
        uint64_t word;
        std::memcpy(&word, in, 8);
        const int bytes = (63 - bitCount) >> 3;
        bitBuffer |= (bytes == 8 ? word : word & ((uint64_t{1} << (8 * bytes)) - 1)) << bitCount;
        in += bytes;
        bitCount += 8 * bytes;
      } else {
        bitBuffer |= uint64_t{*in++} << bitCount;
        bitCount += 8;
      }
    }
  }
  void Consume(int n) {
    if (n > bitCount) Fail(endError);
    bitBuffer >>= n;
    bitCount -= n;
  }
  uint32_t Bits(int n) {
    if (n == 0) return 0;
    Refill(n);
    const uint32_t v = static_cast<uint32_t>(bitBuffer & ((uint64_t{1} << n) - 1));
    Consume(n);
    return v;
  }
  // Drops the bits that remain of the current byte.
  void AlignToByte() { Consume(bitCount & 7); }
  int32_t Decode(const TkelHuffmanPNG& code) {
    Refill(16);
    int used = 0;
    const int32_t symbol = code.DecodeWord(static_cast<uint32_t>(bitBuffer), used);
    Consume(used);
    return symbol;
  }

  void PrepareFixed() {
    for (int i = 0; i < 288; ++i) lit.SetCodeLength(i, i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8);
    lit.PrepareDecode(288);
    lit.PrepareLookup(kLitLookupBits, true);
    for (int i = 0; i < 32; ++i) dist.SetCodeLength(i, 5);
    dist.PrepareDecode(32);
    dist.PrepareLookup(kDistLookupBits, true);
  }

  void ReadCodeLengths() {
    const int hlit = static_cast<int>(Bits(5));
    const int hdist = static_cast<int>(Bits(5));
    const int hclen = static_cast<int>(Bits(4));
    for (int i = 0; i < 19; ++i) lengths.SetCodeLength(i, 0);
    for (int i = 0; i < hclen + 4; ++i) lengths.SetCodeLength(kCodeLengthOrder[i], static_cast<int32_t>(Bits(3)));
    lengths.PrepareDecode(19);
    lengths.PrepareLookup(kLengthsLookupBits, true);
    // Both codes' lengths form one sequence, so the buffer holds all of them (up to 288 + 32).
    int32_t seq[320];
    const int total = hlit + 257 + hdist + 1;
    int k = 0;
    while (k < total) {
      const int32_t symbol = Decode(lengths);
      if (symbol >= 0 && symbol <= 15) {
        seq[k++] = symbol;
        continue;
      }
      int repeat;
      int32_t value = 0;
      if (symbol == 16) {
        if (k == 0) Fail(EC_BADDECOMPRESSION);
        value = seq[k - 1];
        repeat = 3 + static_cast<int>(Bits(2));
      } else if (symbol == 17) {
        repeat = 3 + static_cast<int>(Bits(3));
      } else if (symbol == 18) {
        repeat = 11 + static_cast<int>(Bits(7));
      } else {
        Fail(EC_BADDECOMPRESSION);
      }
      if (k + repeat > total) Fail(EC_BADDECOMPRESSION);
      while (repeat--) seq[k++] = value;
    }
    for (int i = 0; i < hlit + 257; ++i) lit.SetCodeLength(i, seq[i]);
    lit.PrepareDecode(hlit + 257);
    lit.PrepareLookup(kLitLookupBits, true);
    for (int i = 0; i <= hdist; ++i) dist.SetCodeLength(i, seq[hlit + 257 + i]);
    dist.PrepareDecode(hdist + 1);
    dist.PrepareLookup(kDistLookupBits, true);
  }

  void ReadBlockHeader() {
    final = Bits(1) != 0;
    const uint32_t type = Bits(2);
    if (type == 0) {
      AlignToByte();
      const uint32_t len = Bits(16);
      const uint32_t nlen = Bits(16);
      if ((len ^ nlen) != 0xFFFF) Fail(EC_BADDECOMPRESSION);
      kind = Stored;
      storedLeft = len;
    } else if (type == 1) {
      kind = Coded;
      PrepareFixed();
    } else if (type == 2) {
      kind = Coded;
      ReadCodeLengths();
    } else {
      Fail(EC_BADDECOMPRESSION);
    }
  }

  // Room for kSpan more bytes after out: the history is moved down once everything has been delivered.
  void MakeRoom() {
    if (out + 512 <= hist.size() - 258 && out < kHistory + kSpan) return;
    const size_t shift = out - kHistory;
    std::memmove(hist.data(), hist.data() + shift, kHistory + (out - delivered));
    out -= shift;
    delivered -= shift;
  }

  // Stored bytes: whole bytes still in the bit buffer first, then straight from the pieces.
  void CopyStored(size_t want) {
    while (want > 0 && storedLeft > 0) {
      if (bitCount >= 8) {
        hist[out++] = static_cast<uint8_t>(Bits(8));
        --storedLeft;
        --want;
        continue;
      }
      if (in == inEnd) {
        NextPiece();
        if (in == inEnd) Fail(endError);
      }
      const size_t n = std::min({want, static_cast<size_t>(storedLeft), static_cast<size_t>(inEnd - in)});
      std::memcpy(hist.data() + out, in, n);
      in += n;
      out += n;
      storedLeft -= static_cast<uint32_t>(n);
      want -= n;
    }
  }

  // Decodes until at least `want` bytes wait past `delivered`, or the room ends.
  void Produce(size_t want) {
    MakeRoom();
    const size_t limit = std::min(out + want, kHistory + kSpan);
    uint8_t* h = hist.data();
    while (out < limit) {
      if (kind == Stored) {
        if (storedLeft == 0) {
          if (final) Fail(EC_BADDECOMPRESSION);
          ReadBlockHeader();
          continue;
        }
        CopyStored(limit - out);
        continue;
      }
      if (inEnd - in >= 8) {
        FastCodes(limit);
        if (out >= limit) break;
      }
      Refill(56);
      const int32_t symbol = Decode(lit);
      if (symbol < 256) {
        if (symbol < 0) Fail(EC_BADDECOMPRESSION);
        h[out++] = static_cast<uint8_t>(symbol);
        continue;
      }
      if (symbol == 256) {
        if (final) Fail(EC_BADDECOMPRESSION);
        ReadBlockHeader();
        continue;
      }
      if (symbol > 285) Fail(EC_BADDECOMPRESSION);
      const int lc = symbol - 257;
      const size_t length = kLengthBase[lc] + Bits(kLengthExtra[lc]);
      const int32_t dc = Decode(dist);
      if (dc < 0 || dc >= 30) Fail(EC_BADDECOMPRESSION);
      const size_t distance = kDistBase[dc] + Bits(kDistExtra[dc]);
      const uint8_t* from = h + out - distance;
      uint8_t* to = h + out;
      if (distance >= length) {
        std::memcpy(to, from, length);
      } else {
        for (size_t i = 0; i < length; ++i) to[i] = from[i];
      }
      out += length;
    }
  }

  // The coded-block loop with the bits in registers, while the piece holds at least 8 more bytes: a refill
  // then gives 56 bits, enough for a length and a distance with their extra bits. Anything unusual (the
  // end of a block, a bad symbol) leaves it for the careful loop.
  void FastCodes(size_t limit) {
    uint64_t bits = bitBuffer & (bitCount == 0 ? 0 : ~uint64_t{0} >> (64 - bitCount));
    int count = bitCount;
    const uint8_t* p = in;
    size_t o = out;
    uint8_t* h = hist.data();
    const TkelHuffmanBase::TLookupEntry* litTable = lit.LookupTable();
    const TkelHuffmanBase::TLookupEntry* distTable = dist.LookupTable();
    const uint32_t litMask = lit.LookupMask(), distMask = dist.LookupMask();
    while (o < limit && inEnd - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, 8);
      bits |= word << count;
      p += (63 - count) >> 3;
      count |= 56;
      TkelHuffmanBase::TLookupEntry e = litTable[bits & litMask];
      if (e.Length == 0) {
        int used = 0;
        e.Symbol = lit.DecodeWord(static_cast<uint32_t>(bits), used);
        e.Length = static_cast<uint8_t>(used);
      }
      if (e.Symbol < 0 || e.Symbol >= 256 + 30) break;  // the careful loop reports it
      if (e.Symbol < 256) {
        bits >>= e.Length;
        count -= e.Length;
        h[o++] = static_cast<uint8_t>(e.Symbol);
        continue;
      }
      if (e.Symbol == 256) break;
      // A length needs its distance: peek both before taking anything.
      const int lc = e.Symbol - 257;
      int taken = e.Length;
      const int lengthExtra = kLengthExtra[lc];
      const size_t length = kLengthBase[lc] + ((bits >> taken) & ((1u << lengthExtra) - 1));
      taken += lengthExtra;
      TkelHuffmanBase::TLookupEntry d = distTable[(bits >> taken) & distMask];
      if (d.Length == 0) {
        int used = 0;
        d.Symbol = dist.DecodeWord(static_cast<uint32_t>(bits >> taken), used);
        d.Length = static_cast<uint8_t>(used);
      }
      if (d.Symbol < 0 || d.Symbol >= 30) break;
      taken += d.Length;
      const int distExtra = kDistExtra[d.Symbol];
      const size_t distance = kDistBase[d.Symbol] + ((bits >> taken) & ((uint64_t{1} << distExtra) - 1));
      taken += distExtra;
      bits >>= taken;
      count -= taken;
      const uint8_t* from = h + o - distance;
      uint8_t* to = h + o;
      if (distance >= length) {
        std::memcpy(to, from, length);
      } else {
        for (size_t i = 0; i < length; ++i) to[i] = from[i];
      }
      o += length;
    }
    // Bits above count are the stream's next bits, which a later refill puts there again.
    bitBuffer = bits;
    bitCount = count;
    in = p;
    out = o;
  }

  void Deliver(uint8_t* dest, size_t count) {
    std::memcpy(dest, hist.data() + delivered, count);
    adler = kelAdler32(adler, dest, count);
    delivered += count;
  }
};

TkelInflater::TkelInflater(TSource Source) : S_(std::make_unique<State>()) { S_->source = std::move(Source); }

TkelInflater::~TkelInflater() = default;

TkelErrorCode TkelInflater::Start() {
  try {
    const uint32_t cmf = S_->Bits(8);
    const uint32_t flg = S_->Bits(8);
    if ((cmf & 15) != 8 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20) != 0 || (cmf >> 4) > 7)
      return EC_BADDECOMPRESSION;
    S_->ReadBlockHeader();
  } catch (const InflateFailure& f) {
    Message_ = f.Message;
    return f.Code;
  }
  return EC_OK;
}

TkelErrorCode TkelInflater::Read(uint8_t* Dest, size_t Count) {
  State& s = *S_;
  try {
    while (Count > 0) {
      if (s.delivered == s.out) s.Produce(Count);
      const size_t n = std::min(Count, s.out - s.delivered);
      s.Deliver(Dest, n);
      Dest += n;
      Count -= n;
    }
  } catch (const InflateFailure& f) {
    Message_ = f.Message;
    return f.Code;
  }
  return EC_OK;
}

TkelErrorCode TkelInflater::Finish() {
  State& s = *S_;
  try {
    // A match that reaches past the last wanted byte means the data goes on.
    if (s.delivered != s.out) Fail(EC_BADFORMAT);
    for (;;) {
      if (s.kind == State::Stored) {
        if (s.storedLeft != 0) Fail(EC_ENDOFDATA);
      } else if (s.Decode(s.lit) != 256) {
        Fail(EC_BADFORMAT);
      }
      if (s.final) break;
      s.ReadBlockHeader();
    }
    s.AlignToByte();
    const uint32_t stored = s.Bits(8) << 24 | s.Bits(8) << 16 | s.Bits(8) << 8 | s.Bits(8);
    if (stored != s.adler) Fail(EC_CRC, kBadCrc);
  } catch (const InflateFailure& f) {
    Message_ = f.Message;
    return f.Code;
  }
  return EC_OK;
}
