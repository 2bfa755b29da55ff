// A straightforward fax decoder that follows the decoding rules one bit at a time: codes are read by walking
// the coder's own trees from the root, rows are kept as lists of changing elements and drawn at their end.
// It is slow on purpose; the product's decoders must end every call in the same state: the same error, the
// same bytes left and pixel bytes done, the same row reached and the same pixels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/kelFaxCoding.h"

namespace kel_test {

// Only row_ carries over between calls. Each Decompress restarts at bit 0 of its data with no
// error, and the 2-D coders also restart with an all-white reference row. Decoding then continues
// from the row the last call reached.
class ReferenceFaxDecoder {
 public:
  // kind: 2 modified Huffman, 3 Group 3 1-D, 32 Group 3 2-D, 4 Group 4. The pixels are a bottom-up 1-bit
  // section of width x height, decoded from its top row down as the coders walk it.
  ReferenceFaxDecoder(int kind, uint8_t fillOrder, uint8_t* bits, int64_t width, int64_t height, int64_t stride)
      : kind_(kind), lsbFirst_(fillOrder == 1), bits_(bits), width_(width), height_(height), stride_(stride),
        row_(height - 1), cur_(static_cast<size_t>(width + 8)), ref_(static_cast<size_t>(width + 8)) {
    TkelImageCCITT trees;
    trees.SetMode(1);
    trees.InitTables();
    white_ = trees.WhiteTree();
    black_ = trees.BlackTree();
    mode_ = trees.ModeTree();
  }

  struct Result {
    TkelErrorCode error;
    int64_t size;       // coded bytes left
    int64_t processed;  // pixel-memory bytes of the rows completed
  };
  int64_t Row() const { return row_; }

  Result Decompress(const uint8_t* data, int64_t size) {
    error_ = EC_OK;
    data_ = data;
    // A null data pointer or a negative size is treated as no data, so the loops below end at
    // once.
    size_ = data ? std::max<int64_t>(size, 0) : 0;
    pos_ = 0;
    int64_t rowsDone = 0;
    if (kind_ == 2) {
      // Modified Huffman rows have no separators. Each row starts on a byte boundary, and an EOL
      // code in the data is an error.
      while (bits_ && InImage() && pos_ < size_ * 8) {
        const int64_t rowStart = pos_;
        TkelErrorCode e = EC_OK;
        const Step step = Row1D(EC_COMPRESSERROR, EC_COMPRESSERROR, e);
        if (step == Step::End) {
          EndOfData(rowStart);
          break;
        }
        if (step != Step::Ok) {
          error_ = step == Step::Eol ? EC_COMPRESSERROR : e;
          break;
        }
        Render();
        --row_;
        ++rowsDone;
        // Rounds up to the next byte: a row ending at bit 13 makes the next row start at bit 16.
        pos_ = (pos_ + 7) & ~int64_t{7};
      }
    } else {
      // 0 for kind 3 (1-D only), 1 for kind 32 (a tag bit after each EOL), 2 for kind 4 (no EOLs,
      // every row 2-D).
      const int mode = kind_ == 3 ? 0 : kind_ == 32 ? 1 : 2;
      refCount_ = 0;
      // Four width entries form an all-white reference row for the first row, so b1 and b2 both
      // fall at the width.
      for (int i = 0; i < 4; ++i) ref_[i] = static_cast<int32_t>(width_);
      coding_ = mode == 2 ? 2 : 0;
      bool more = bits_ && (mode == 2 || FindEOL(mode));
      while (more && InImage()) {
        const int64_t rowStart = pos_;
        // Group 4 ends when eleven zero bits lie ahead, or at the end of the data, where
        // ZerosAhead is also true. Nothing is consumed here.
        if (mode == 2 && ZerosAhead(11)) break;
        TkelErrorCode e = EC_OK;
        const Step step = coding_ == 2 ? Row2D(e) : Row1D(EC_DECOMPRESSERROR, EC_BADDECOMPRESSION, e);
        if (step == Step::End) {
          EndOfData(rowStart);
          break;
        }
        if (step == Step::Error) {
          error_ = e;
          break;
        }
        if (step == Step::Eol) {
          // An EOL before any code of a Group 3 row is surplus and is skipped. Row1D has already
          // consumed the EOL code, so only the tag bit is left to read. Row2D only looked ahead,
          // so FindEOL must still consume it.
          if (mode == 2 || !rowEmpty_) {
            error_ = EC_DECOMPRESSERROR;
            break;
          }
          more = coding_ == 2 ? FindEOL(mode) : ReadTag(mode);
          continue;
        }
        Render();
        std::swap(cur_, ref_);
        refCount_ = curCount_;
        // These entries keep the b1 and b2 lookups of the next row inside the vector and stop its
        // scan at the width.
        for (int i = 0; i < 4; ++i) ref_[static_cast<size_t>(refCount_ + i)] = static_cast<int32_t>(width_);
        curCount_ = 0;
        --row_;
        ++rowsDone;
        if (InImage() && mode != 2) more = FindEOL(mode);
      }
    }
    // A partly read byte counts as used: 10 bytes with pos_ at bit 33 leave 10 - 5 = 5.
    return {error_, std::max<int64_t>(size_ - ((pos_ + 7) >> 3), 0), rowsDone * stride_};
  }

 private:
  enum class Step { Ok, End, Eol, Error };
  static constexpr uint16_t kInner = TkelImageModifiedHuffman::kInnerNode, kEOL = TkelImageModifiedHuffman::kEOL;

  bool InImage() const { return row_ >= 0 && row_ < height_; }
  int Bit() {
    if (pos_ >= size_ * 8) return -1;
    const int shift = lsbFirst_ ? static_cast<int>(pos_ & 7) : 7 - static_cast<int>(pos_ & 7);
    return (data_[pos_++ >> 3] >> shift) & 1;
  }
  int BitAt(int64_t p) const {
    const int shift = lsbFirst_ ? static_cast<int>(p & 7) : 7 - static_cast<int>(p & 7);
    return (data_[p >> 3] >> shift) & 1;
  }
  // Bits past the end count as zeros, so this is true once the data runs out.
  bool ZerosAhead(int count) const {
    for (int64_t p = pos_; p < pos_ + count && p < size_ * 8; ++p)
      if (BitAt(p)) return false;
    return true;
  }
  // Trailing zero bits after the last full row are accepted. Any set bit from the start of the
  // unfinished row onward gives EC_ENDOFDATA. In both cases all the data counts as read.
  void EndOfData(int64_t rowStart) {
    for (int64_t p = rowStart; p < size_ * 8; ++p)
      if (BitAt(p)) {
        error_ = EC_ENDOFDATA;
        break;
      }
    pos_ = size_ * 8;
  }

  // False at the end of the data; kInner for bits that are no code.
  template <size_t N>
  bool ReadCode(const std::array<TkelFaxNode, N>& tree, uint16_t& value) {
    uint16_t node = 0;
    for (;;) {
      const int bit = Bit();
      if (bit < 0) return false;
      node = bit ? tree[node].One : tree[node].Zero;
      // Index 0 is the root, so a child link of 0 marks a bit pattern that starts no code.
      if (node == 0) {
        value = kInner;
        return true;
      }
      if (tree[node].Value != kInner) {
        value = tree[node].Value;
        return true;
      }
    }
  }

  // Makeup codes (64 and up) add to run and reading goes on; the first code below 64 ends the run.
  // For example, 128 then 5 give 133. An EOL can come after makeup codes, leaving run above zero.
  Step Run(int colour, int64_t limit, int64_t& run, uint16_t& code) {
    run = 0;
    for (;;) {
      if (!ReadCode(colour ? black_ : white_, code)) return Step::End;
      if (code == kEOL) return Step::Eol;
      if (code == kInner) return Step::Error;
      run += code;
      // run may equal limit but not pass it. code then holds a real value, which callers report as
      // too long rather than as a bad code.
      if (run > limit) return Step::Error;
      if (code < 64) return Step::Ok;
    }
  }

  void AddChange(int64_t p) {
    // A change at the same place as the last one is a zero-length run, and both are dropped so
    // colours keep alternating: {5} plus 5 leaves {}.
    if (curCount_ > 0 && cur_[static_cast<size_t>(curCount_ - 1)] == p) {
      --curCount_;
    } else {
      cur_[static_cast<size_t>(curCount_++)] = static_cast<int32_t>(p);
    }
  }

  Step Row1D(TkelErrorCode badCode, TkelErrorCode tooLong, TkelErrorCode& e) {
    curCount_ = 0;
    rowEmpty_ = true;
    int64_t p = 0;
    int colour = 0;
    for (;;) {
      int64_t run = 0;
      uint16_t code = 0;
      const Step step = Run(colour, width_ - p, run, code);
      // An EOL at the very start leaves the row empty, while makeup codes read before it mark the
      // row as begun.
      if (step == Step::Eol && (run > 0 || code != kEOL)) rowEmpty_ = false;
      if (step == Step::Error) e = code == kInner ? badCode : tooLong;
      if (step != Step::Ok) return step;
      rowEmpty_ = false;
      p += run;
      // The run that ends exactly at the width adds no change; Run has already refused runs past
      // it.
      if (p == width_) return Step::Ok;
      AddChange(p);
      colour = static_cast<int>(curCount_ & 1);
    }
  }

  Step Row2D(TkelErrorCode& e) {
    static constexpr int kOffset[7] = {0, 1, 2, 3, -1, -2, -3};
    curCount_ = 0;
    rowEmpty_ = true;
    // a0 starts at -1, before the first pixel; start clamps it to 0 for the run limits and range
    // checks.
    int64_t a0 = -1, ri = 0;
    while (a0 < width_) {
      // The eleven zeros are only looked at, not read. With at least 12 bits left an EOL can
      // follow; otherwise the data is taken as ended.
      if (ZerosAhead(11)) return size_ * 8 - pos_ >= 12 ? Step::Eol : Step::End;
      uint16_t mode = 0;
      if (!ReadCode(mode_, mode)) return Step::End;
      rowEmpty_ = false;
      const int colour = static_cast<int>(curCount_ & 1);
      while (ref_[static_cast<size_t>(ri)] <= a0) ++ri;
      // Even entries of ref_ are changes to black. So b1 is the first change right of a0 to the
      // colour opposite a0's, and b2 is the change after it.
      const int64_t j = (ri & 1) == colour ? ri : ri + 1;
      const int64_t b1 = ref_[static_cast<size_t>(j)], b2 = ref_[static_cast<size_t>(j + 1)];
      const int64_t start = std::max<int64_t>(a0, 0);
      if (mode == 0) {  // pass
        a0 = b2;
      } else if (mode == 1) {  // horizontal
        int64_t run1 = 0, run2 = 0;
        uint16_t code = 0;
        Step step = Run(colour, width_ - start, run1, code);
        if (step == Step::Ok) step = Run(colour ^ 1, width_ - start - run1, run2, code);
        if (step == Step::Error) e = code == kInner ? EC_DECOMPRESSERROR : EC_BADDECOMPRESSION;
        // An EOL inside a horizontal mode is an error, not the end of the row.
        if (step == Step::Eol) {
          e = EC_DECOMPRESSERROR;
          step = Step::Error;
        }
        if (step != Step::Ok) return step;
        const int64_t a1 = start + run1, a2 = a1 + run2;
        if (a1 < width_) AddChange(a1);
        if (a2 < width_) AddChange(a2);
        a0 = a2;
      } else if (mode >= 2 && mode <= 8) {  // vertical
        // Modes 2 to 8 give offsets 0, +1..+3 and -1..-3 from b1: with b1 at 10, mode 6 gives a1 =
        // 9.
        const int64_t a1 = b1 + kOffset[mode - 2];
        if (a1 > width_) {
          e = EC_BADDECOMPRESSION;
          return Step::Error;
        }
        if (a1 < start) {
          e = EC_DECOMPRESSERROR;
          return Step::Error;
        }
        if (a1 < width_) AddChange(a1);
        a0 = a1;
      } else {
        e = mode == 9 || mode == 10 ? EC_BADCOMPRESSION : EC_DECOMPRESSERROR;
        return Step::Error;
      }
    }
    return Step::Ok;
  }

  bool ReadTag(int mode) {
    if (mode != 1) return true;
    const int tag = Bit();
    if (tag < 0) return false;
    // A tag bit of 1 selects a 1-D row next, 0 a 2-D row.
    coding_ = tag ? 0 : 2;
    return true;
  }

  // Skips bits until a 1 follows at least 11 zeros; set bits after shorter zero runs are dropped
  // without an error. Returns false at the end of the data.
  bool FindEOL(int mode) {
    int64_t zeros = 0;
    for (;;) {
      const int bit = Bit();
      if (bit < 0) return false;
      if (bit == 0) {
        ++zeros;
      } else if (zeros >= 11) {
        return ReadTag(mode);
      } else {
        zeros = 0;
      }
    }
  }

  void Render() {
    // Rows are stored bottom-up, so the first decoded row goes to the highest stored row.
    uint8_t* row = bits_ + row_ * stride_;
    std::memset(row, 0, static_cast<size_t>((width_ + 7) / 8));
    // Each pair of changes marks a black span, and with an odd count the last span runs to the
    // width. Pixels fill from the high bit, so x = 9 sets 0x40 in byte 1.
    for (int64_t k = 0; k < curCount_; k += 2) {
      const int64_t to = k + 1 < curCount_ ? cur_[static_cast<size_t>(k + 1)] : width_;
      for (int64_t x = cur_[static_cast<size_t>(k)]; x < to; ++x) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
  }

  int kind_;
  bool lsbFirst_;
  uint8_t* bits_;
  int64_t width_, height_, stride_;
  // Starts at height - 1 and counts down; at -1 every row is done and InImage stops the loops.
  int64_t row_;
  std::array<TkelFaxNode, TkelImageModifiedHuffman::kColourTreeNodes> white_{}, black_{};
  std::array<TkelFaxNode, TkelImageModifiedHuffman::kModeTreeNodes> mode_{};
  // Sized width + 8: room for a row's changes plus the four width entries that follow them.
  std::vector<int32_t> cur_, ref_;
  int64_t curCount_ = 0, refCount_ = 0;
  bool rowEmpty_ = true;
  // 0 while the next row is 1-D, 2 while it is 2-D.
  uint8_t coding_ = 0;
  const uint8_t* data_ = nullptr;
  int64_t size_ = 0, pos_ = 0;
  TkelErrorCode error_ = EC_OK;
};

}  // namespace kel_test
