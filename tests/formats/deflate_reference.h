// A straightforward deflate encoder that follows the encoder's rules one step at a time: the 512-entry
// lookahead ring with its end marker, doubly-linked hash chains keyed by the low 5 bits of three bytes and
// emptied in every block, the greedy search, the symbol buffer, dynamic blocks and a bit-at-a-time writer.
// It is slow on purpose; the product's encoder must give the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/kelHuffman.h"

namespace kel_test {

class ReferenceDeflate {
 public:
  struct Block {
    int entries = 0;
    bool final = false;
  };
  // One coded item: a literal (length 0) or a match.
  struct Item {
    int literal = 0;
    int length = 0;
    int distance = 0;
  };

  ReferenceDeflate(const std::vector<uint8_t>& input, int level) : in_(input), level_(level) {
    static const int kLimits[4] = {1, 64, 128, 32767};
    chainLimit_ = kLimits[level];
  }

  std::vector<uint8_t> Run() {
    for (int i = 0; i < 32768; ++i) node_[i] = Node{};
    // zlib header
    PutBits(0x78, 8);
    // FLEVEL sits in bits 6 and 7 and FCHECK makes CMF*256+FLG a multiple of 31; for level 2,
    // 30720+128 leaves 3 modulo 31, so FLG is 128+28 = 156 and 30876 = 31*996.
    const int flg = level_ * 64 + (31 - ((0x78 * 256 + level_ * 64) % 31));
    PutBits(static_cast<uint32_t>(flg), 8);
    // With readPos_ at 0 this fills slots 0 to 511; a short input gets the end marker after its
    // last byte.
    FillLookahead(512);
    bool more = true;
    while (more) {
      lit_.Clear();
      dist_.Clear();
      // CollectBlock returns false once the end marker is reached, so that block is written as the
      // final one.
      more = CollectBlock();
      lit_.BuildCodes(15);
      dist_.BuildCodes(15);
      WriteBlockHeader(!more);
      WriteBlockSymbols();
      // entries counts symbol slots, where a match takes two (length and distance) and the
      // end-of-block code none.
      blocks_.push_back(Block{symbolCount_, !more});
    }
    FlushBitByte();
    // PutBits sends the least significant bit first, so the checksum is byte-swapped here to land
    // big-endian in the stream.
    PutBits(((adler_ & 0xFF) << 24) | ((adler_ & 0xFF00) << 8) | ((adler_ >> 8) & 0xFF00) | (adler_ >> 24), 32);
    // PutBits leaves a full byte pending until the next bit arrives, so this last flush is what
    // emits the checksum's final byte.
    FlushBitByte();
    return out_;
  }

  const std::vector<Block>& Blocks() const { return blocks_; }
  const std::vector<Item>& Items() const { return items_; }

 private:
  struct Node {
    int next = -1, prev = -1, chain = -1;  // chain: the head it hangs on, -1 when unlinked
  };

  // ---- bits ----
  void PutBits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) {
      // A full byte is flushed lazily, only when another bit needs room.
      if (bits_ == 8) FlushBitByte();
      if ((value >> i) & 1) pending_ |= static_cast<uint8_t>(1 << bits_);
      ++bits_;
    }
  }
  void FlushBitByte() {
    if (bits_ == 0) return;
    out_.push_back(pending_);
    pending_ = 0;
    bits_ = 0;
  }

  // ---- input ----
  void UpdateAdler(uint8_t b) {
    uint32_t s1 = adler_ & 0xFFFF, s2 = adler_ >> 16;
    s1 = (s1 + b) % 65521;
    s2 = (s2 + s1) % 65521;
    adler_ = (s2 << 16) | s1;
  }
  void FillLookahead(int count) {
    for (int k = 0; k < count; ++k) {
      if (ended_) return;
      // The refilled slots are the count slots just consumed behind readPos_, now standing 512
      // positions ahead; after a 5-byte match moves readPos_ from 10 to 15, slots 10 to 14 are
      // refilled.
      const int at = ((readPos_ - count + k) % 512 + 512) % 512;
      if (inPos_ < in_.size()) {
        look_[at] = in_[inPos_];
        UpdateAdler(in_[inPos_]);
        ++inPos_;
      } else {
        // The marker cannot equal any byte, so the match loop in FindMatch stops at it; ended_
        // keeps later calls from writing past it.
        look_[at] = 0xFFFF;
        ended_ = true;
      }
    }
  }
  // Only the low 5 bits of each entry are used, so different bytes share chains and FindMatch must
  // check every candidate itself.
  int Hash3(int p) const {
    return (look_[p % 512] & 31) | (look_[(p + 1) % 512] & 31) << 5 | (look_[(p + 2) % 512] & 31) << 10;
  }

  // ---- chains ----
  void Unlink(int n) {
    Node& node = node_[n];
    if (node.chain < 0) return;
    if (node.prev >= 0) node_[node.prev].next = node.next;
    else head_[node.chain] = node.next;
    if (node.next >= 0) node_[node.next].prev = node.prev;
    node = Node{};
  }
  // A window position is reused every 32768 bytes, so it leaves its old chain first; pushing at
  // the head keeps each chain newest first, which makes FindMatch try the nearest positions first.
  void LinkPosition(int position, int head) {
    Unlink(position);
    Node& node = node_[position];
    node.chain = head;
    node.prev = -1;
    node.next = head_[head];
    if (node.next >= 0) node_[node.next].prev = position;
    head_[head] = position;
  }
  // Called at the start of every block, so a match never reaches back into an earlier block even
  // though window_ still holds its bytes; it is also the only place head_ gets its values.
  void ResetChains() {
    for (int i = 0; i < 32768; ++i) {
      node_[i] = Node{};
      head_[i] = -1;
    }
  }
  int FindMatch(int& distance) {
    int best = 0, examined = 0;
    for (int s = head_[Hash3(readPos_)]; s >= 0; s = node_[s].next) {
      if (examined == chainLimit_ || best == 258) break;
      ++examined;
      int j = 0;
      while (j < 258 && (s + j) % 32768 != windowPos_ && window_[(s + j) % 32768] == look_[(readPos_ + j) % 512]) ++j;
      // Only a strictly longer match replaces the best, so among equal lengths the nearest one
      // wins.
      if (j >= 3 && j > best) {
        best = j;
        distance = ((windowPos_ - s) % 32768 + 32768) % 32768;
      }
    }
    return best;
  }

  // Picks the largest base not above the length; 258 has its own code, so lengths 227 to 257 stay
  // on 284. Length 12 gives base 11, code 265, one extra bit holding 1.
  static int LengthCode(int length) {
    static const int base[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    if (length == 258) return 285;
    int c = 0;
    while (c + 1 < 28 && base[c + 1] <= length) ++c;
    return 257 + c;
  }
  // largest holds each code's largest distance; distance 5 passes 1, 2, 3 and 4 and stops at 6,
  // giving code 4.
  static int DistCode(int d) {
    static const int largest[30] = {1,   2,   3,   4,   6,    8,    12,   16,   24,   32,   48,   64,   96,    128,   192,
                                    256, 384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192, 12288, 16384, 24576, 32768};
    int c = 0;
    while (largest[c] < d) ++c;
    return c;
  }

  bool CollectBlock() {
    ResetChains();
    symbolCount_ = 0;
    // 16383 entries leaves room for a match's two slots in the 16384-entry buffer.
    while (symbolCount_ < 16383 && look_[readPos_] != 0xFFFF) {
      int distance = 0;
      const int length = FindMatch(distance);
      if (length >= 3) {
        int source = ((windowPos_ - distance) % 32768 + 32768) % 32768;
        for (int k = 0; k < length; ++k) {
          // Every position a match covers is hashed and linked too, before readPos_ moves past it.
          LinkPosition(windowPos_, Hash3(readPos_));
          window_[windowPos_] = window_[source];
          readPos_ = (readPos_ + 1) % 512;
          windowPos_ = (windowPos_ + 1) % 32768;
          source = (source + 1) % 32768;
        }
        symbols_[symbolCount_++] = static_cast<uint16_t>(256 + length);
        // The distance takes the next slot; the shared increment below steps past it.
        symbols_[symbolCount_] = static_cast<uint16_t>(distance);
        lit_.SetFrequency(LengthCode(length), lit_.Frequency(LengthCode(length)) + 1);
        dist_.SetFrequency(DistCode(distance), dist_.Frequency(DistCode(distance)) + 1);
        FillLookahead(length);
        items_.push_back(Item{0, length, distance});
      } else {
        const int byte = look_[readPos_];
        LinkPosition(windowPos_, Hash3(readPos_));
        window_[windowPos_] = static_cast<uint8_t>(byte);
        symbols_[symbolCount_] = static_cast<uint16_t>(byte);
        lit_.SetFrequency(byte, lit_.Frequency(byte) + 1);
        readPos_ = (readPos_ + 1) % 512;
        windowPos_ = (windowPos_ + 1) % 32768;
        FillLookahead(1);
        items_.push_back(Item{byte, 0, 0});
      }
      ++symbolCount_;
    }
    // The end-of-block code is counted once per block, so it always receives a code length.
    lit_.SetFrequency(256, lit_.Frequency(256) + 1);
    return look_[readPos_] != 0xFFFF;
  }

  // Only zero runs are compressed: 3 to 10 zeros as 17, 11 to 138 as 18, and longer runs in
  // 138-zero pieces; 140 zeros give one 18 and then two plain zeros. Code 16 is never produced.
  template <class Fn>
  void ScanCodeLengths(const std::vector<int>& lengths, Fn&& fn) {
    const int count = static_cast<int>(lengths.size());
    int i = 0;
    while (i < count) {
      if (lengths[i] != 0) {
        fn(lengths[i], 0);
        ++i;
        continue;
      }
      int r = 0;
      while (i + r < count && lengths[i + r] == 0) ++r;
      if (r == 1) {
        fn(0, 0);
      } else if (r == 2) {
        fn(0, 0);
        fn(0, 0);
      } else if (r <= 10) {
        fn(17, r - 3);
      } else if (r <= 138) {
        fn(18, r - 11);
      } else {
        fn(18, 138 - 11);
        r = 138;
      }
      i += r;
    }
  }

  void WriteBlockHeader(bool final) {
    static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    // Trailing zero lengths are trimmed; the end-of-block code keeps nl at least 257.
    int nl = 288;
    while (lit_.CodeLength(nl - 1) == 0) --nl;
    int nd = 288;
    while (nd > 0 && dist_.CodeLength(nd - 1) == 0) --nd;
    // A block without matches still declares one distance code, of length zero.
    if (nd == 0) nd = 1;
    std::vector<int> ll, dl;
    for (int i = 0; i < nl; ++i) ll.push_back(lit_.CodeLength(i));
    for (int i = 0; i < nd; ++i) dl.push_back(dist_.CodeLength(i));
    cl_.Clear();
    auto count = [&](int sym, int) { cl_.SetFrequency(sym, cl_.Frequency(sym) + 1); };
    // The same scans run again when writing, so the code-length frequencies match what is sent.
    ScanCodeLengths(ll, count);
    ScanCodeLengths(dl, count);
    cl_.BuildCodes(7);
    int nc = 19;
    while (cl_.CodeLength(order[nc - 1]) == 0) --nc;
    PutBits(final ? 1 : 0, 1);
    PutBits(2, 2);
    PutBits(static_cast<uint32_t>(nl - 257), 5);
    PutBits(static_cast<uint32_t>(nd - 1), 5);
    PutBits(static_cast<uint32_t>(nc - 4), 4);
    // The code-length code lengths go out 3 bits each, in the permuted order above.
    for (int i = 0; i < nc; ++i) PutBits(static_cast<uint32_t>(cl_.CodeLength(order[i])), 3);
    auto write = [&](int sym, int extra) {
      PutBits(static_cast<uint32_t>(cl_.Code(sym)), cl_.CodeLength(sym));
      if (sym == 17) PutBits(static_cast<uint32_t>(extra), 3);
      if (sym == 18) PutBits(static_cast<uint32_t>(extra), 7);
    };
    ScanCodeLengths(ll, write);
    ScanCodeLengths(dl, write);
  }

  void WriteBlockSymbols() {
    static const int lbase[29] = {3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
    static const int lextra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
    static const int dbase[30] = {1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
    static const int dextra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
    for (int i = 0; i < symbolCount_; ++i) {
      const int e = symbols_[i];
      if (e < 256) {
        PutBits(static_cast<uint32_t>(lit_.Code(e)), lit_.CodeLength(e));
        continue;
      }
      // The second slot of a match is consumed here, advancing i past it.
      const int length = e - 256, distance = symbols_[++i];
      const int lc = LengthCode(length);
      PutBits(static_cast<uint32_t>(lit_.Code(lc)), lit_.CodeLength(lc));
      if (lextra[lc - 257]) PutBits(static_cast<uint32_t>(length - lbase[lc - 257]), lextra[lc - 257]);
      const int dc = DistCode(distance);
      PutBits(static_cast<uint32_t>(dist_.Code(dc)), dist_.CodeLength(dc));
      if (dextra[dc]) PutBits(static_cast<uint32_t>(distance - dbase[dc]), dextra[dc]);
    }
    PutBits(static_cast<uint32_t>(lit_.Code(256)), lit_.CodeLength(256));
  }

  const std::vector<uint8_t> in_;
  size_t inPos_ = 0;
  int level_, chainLimit_;
  uint8_t window_[32768] = {};
  int windowPos_ = 0;
  // Entries are 16-bit so the end marker cannot be mistaken for a byte.
  uint16_t look_[512] = {};
  int readPos_ = 0;
  bool ended_ = false;
  int head_[32768];
  Node node_[32768];
  // A literal is stored as its byte, a match as 256 plus its length followed by its distance.
  uint16_t symbols_[16384] = {};
  int symbolCount_ = 0;
  TkelHuffmanPNG lit_{288, 15}, dist_{288, 15}, cl_{288, 15};
  uint32_t adler_ = 1;
  uint8_t pending_ = 0;
  int bits_ = 0;
  std::vector<uint8_t> out_;
  std::vector<Block> blocks_;
  std::vector<Item> items_;
};

}  // namespace kel_test
