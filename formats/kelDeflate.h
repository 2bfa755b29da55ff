// The deflate encoder of the PNG writer (RFC 1950 zlib stream holding RFC 1951 data), with the CRC-32
// and Adler-32 checksums that PNG and zlib use.
//
// The bytes it writes are fixed: the level follows Quality, positions are linked into hash chains that
// start empty in every block, the search is greedy (longest match, ties to the most recent, at most 258,
// never reaching the current position), a block ends once it holds 16383 symbol entries, and every block
// is coded with dynamic Huffman codes built by TkelHuffmanPNG. Levels 0 to 2 walk at most 1, 64 and 128
// candidates of chains keyed by the low 5 bits of three bytes. Level 3 takes the most recent of the longest
// matches within 32767 bytes of the block, which any exhaustive search finds; ours keys its chains by the
// whole three bytes and skips candidates that cannot be longer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "formats/kelHuffman.h"

// The code tables of deflate (RFC 1951 3.2.5, 3.2.7), one home for the encoder and the inflater: lengths 3
// to 258 in 29 codes and distances 1 to 32768 in 30, each code a base plus so many extra bits; and the order
// in which a dynamic block sends the lengths of its code-length code.
namespace kelDeflateCodes {
inline constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                             31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                             2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t kDistBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                           33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                           1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t kDistExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                           6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
}  // namespace kelDeflateCodes

// CRC-32 of ISO 3309 as PNG uses it (reflected 0xEDB88320). Start with 0; the result is final.
uint32_t kelCrc32(uint32_t Crc, const uint8_t* Data, size_t Count);
// Adler-32 of RFC 1950. Start with 1.
uint32_t kelAdler32(uint32_t Adler, const uint8_t* Data, size_t Count);

class TkelDeflateEncoder {
 public:
  // Fills Dest with up to Max bytes of input and returns their number; 0 means the input has ended.
  using TProducer = std::function<size_t(uint8_t* Dest, size_t Max)>;
  // Takes output bytes in order.
  using TSink = std::function<void(const uint8_t* Data, size_t Count)>;

  static constexpr int kBlockEntries = 16383;
  static constexpr int kMaxMatch = 258;
  static constexpr int kWindow = 32768;

  // Quality 1..100 to level: below 26 gives 0, to 50 gives 1, to 75 gives 2, above gives 3.
  static int LevelFromQuality(int Quality);
  // Candidates compared per position: 1, 64, 128, 32767.
  static int ChainLimit(int Level);

  explicit TkelDeflateEncoder(int Level);
  ~TkelDeflateEncoder();
  TkelDeflateEncoder(const TkelDeflateEncoder&) = delete;
  TkelDeflateEncoder& operator=(const TkelDeflateEncoder&) = delete;

  // Compresses all that Producer yields into one zlib stream given to Sink. Exceptions of the producer,
  // the sink and the code builder (ERangeError) leave it.
  void Compress(const TProducer& Producer, const TSink& Sink);
  int Level() const { return Level_; }

 private:
  struct State;
  int Level_;
  std::unique_ptr<State> S_;
};
