// Facsimile coding of 1-bit images (ITU-T T.4 and T.6), for the TIFF compressions 2 (modified Huffman),
// 3 (Group 3, one- or two-dimensional) and 4 (Group 4).
//
// Pixels: bit 7 of a byte is the leftmost pixel, a set bit is black. Both coders walk top row first
// (BottomUp). One Compress call codes whole rows and is a self-contained piece (one TIFF strip): it starts
// against an all-white reference row, in Group 3 with an EOL (and, two-dimensionally, a one-dimensional
// row), and ends on a byte boundary. One Decompress call decodes one strip the same way: the reference row
// is reset to white and Group 3 data is first synchronised on an EOL.
//
// Decoders read only the Size bytes handed to them and write only whole rows of the bound bitmap (both
// colours, so the bitmap need not start white). Decoding stops at the image's last row, at the end of the
// data (EC_OK on a row boundary, EC_ENDOFDATA inside a row), or with an error: EC_COMPRESSERROR for an
// EOL, an unknown code or an over-long row in modified Huffman; in Group 3 and 4 EC_DECOMPRESSERROR for an
// unknown code, a run that goes backwards or a row cut short by an EOL, EC_BADDECOMPRESSION for a row
// longer than the width, EC_BADCOMPRESSION for the extension (uncompressed mode) codes.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

#include "formats/kelImageCompress.h"

// A code word: its length in bits and the code left-aligned in 16 bits.
struct TkelFaxCode {
  uint16_t Length;
  uint16_t Code;
};

// A decoding tree node: Value is a leaf's value or kInnerNode; Zero and One index the children (0 = none).
struct TkelFaxNode {
  uint16_t Value;
  uint16_t Zero;
  uint16_t One;
};

class TkelImageModifiedHuffman : public TkelImageCompress {
 public:
  static constexpr int kColourTreeNodes = 255;
  static constexpr int kModeTreeNodes = 32;
  static constexpr uint16_t kInnerNode = 0xFFFE;
  static constexpr uint16_t kEOL = 0xFFFF;
  // Decoding looks the next bits up in tables made from the trees. An entry holds the bits the walk takes
  // (top 4 bits) and the leaf it reaches, with these two for the values that do not fit 12 bits.
  static constexpr int kWhiteTableBits = 12, kBlackTableBits = 13, kModeTableBits = 9;
  static constexpr uint16_t kTableInner = 0xFFE, kTableEOL = 0xFFF;

  TkelImageModifiedHuffman();

  void SetImage(HBITMAP Bitmap) override;
  // Frees the output buffer.
  void Clear() override;
  // Bit order of coded bytes when decoding: 0 most significant bit first, 1 least significant first.
  void SetFillOrder(uint8_t Value) { FillOrder_ = Value ? 1 : 0; }
  uint8_t FillOrder() const { return FillOrder_; }
  // Checks the decoding trees, built once for every coder (Decompress calls it first); EC_MEMORY when a
  // table does not fit its tree.
  virtual TkelErrorCode InitTables();

  // Codes Processed / Stride whole rows, each on a byte boundary, without EOL.
  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
  // Decodes rows from the current row on; each row starts on a new byte. On return Size holds the coded
  // bytes not consumed and Processed the pixel-memory bytes of the rows completed (Stride per row).
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;

  const std::array<TkelFaxNode, kColourTreeNodes>& WhiteTree() const;
  const std::array<TkelFaxNode, kColourTreeNodes>& BlackTree() const;

 protected:
  // Bits of the coded data in either fill order; reads past the end give -1.
  struct BitReader {
    const uint8_t* Data = nullptr;
    int64_t Size = 0;
    int64_t Pos = 0;  // in bits
    bool LsbFirst = false;
    int Bit() {
      if (Pos >= Size * 8) return -1;
      const uint8_t byte = Data[Pos >> 3];
      const int shift = LsbFirst ? static_cast<int>(Pos & 7) : 7 - static_cast<int>(Pos & 7);
      ++Pos;
      return (byte >> shift) & 1;
    }
    // The next Count bits (1 to 32), the first one highest; bits past the end read as 0. The position stays.
    uint32_t Peek(int Count) const {
      const int64_t byte = Pos >> 3;
      uint64_t word = 0;
      if (byte + 8 <= Size) {
        std::memcpy(&word, Data + byte, 8);
      } else if (byte < Size) {
        std::memcpy(&word, Data + byte, static_cast<size_t>(Size - byte));
      }
      if (LsbFirst) word = ReverseBitsOfBytes(word);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      return static_cast<uint32_t>((word << (Pos & 7)) >> (64 - Count));
    }
    int64_t BitsLeft() const { return Size * 8 - Pos; }
    bool AtEnd() const { return Pos >= Size * 8; }
    // True when the next Count bits (those that exist) are all zero; the position does not move.
    bool ZerosAhead(int Count) const { return Peek(Count) == 0; }
    // True when every bit from the position on is zero: padding, not a row cut off.
    bool OnlyZerosLeft() const;
    void AlignByte() { Pos = (Pos + 7) & ~int64_t{7}; }
    int64_t BytesLeft() const { return Size - ((Pos + 7) >> 3); }
    static uint64_t ReverseBitsOfBytes(uint64_t v) {
      v = ((v >> 1) & 0x5555555555555555u) | ((v & 0x5555555555555555u) << 1);
      v = ((v >> 2) & 0x3333333333333333u) | ((v & 0x3333333333333333u) << 2);
      return ((v >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((v & 0x0F0F0F0F0F0F0F0Fu) << 4);
    }
  };
  // Outcome of reading a row or a run.
  enum class Step { Ok, End, Eol, Error };

  bool TreesBuilt() const { return TreesBuilt_; }
  // What walking a tree from its root gives for the next bits, looked up in a table of every value of the
  // next TableBits bits made once from the trees: kEOL for EOL, kInnerNode for a bit path that is no code,
  // and false at the end of the data.
  template <int TableBits>
  static bool ReadCode(BitReader& In, const uint16_t* Table, uint16_t& Value) {
    return Lookup(In, In.Peek(TableBits), Table, Value);
  }
  // ReadCode with the next bits already peeked into Index.
  static bool Lookup(BitReader& In, uint32_t Index, const uint16_t* Table, uint16_t& Value) {
    const uint16_t entry = Table[Index];
    const int bits = entry >> 12;
    if (bits > In.BitsLeft()) {
      In.Pos = In.Size * 8;
      return false;
    }
    In.Pos += bits;
    Value = entry & 0xFFF;
    if (Value >= kTableInner) Value = Value == kTableInner ? kInnerNode : kEOL;
    return true;
  }
  // A run: make-up codes and one terminating code. Runs that would pass Limit are refused (Error).
  Step ReadRun(BitReader& In, int Colour, int64_t Limit, int64_t& Run, uint16_t& Code) const;
  // One one-dimensional row into Cur_. Eol: an EOL code ended the row (any length); Error: ErrorCode set.
  Step DecodeRow1D(BitReader& In, TkelErrorCode BadCode, TkelErrorCode TooLong, TkelErrorCode& ErrorCode);
  // The coded data ended where a row should start: all of it counts as used, and EC_ENDOFDATA unless
  // what follows RowStart is zero padding.
  void EndOfData(BitReader& In, int64_t RowStart);
  // The end of every Decompress call: Offset at the next row, Processed the rows decoded, Size the whole
  // bytes left; returns Error.
  TkelErrorCode FinishDecompress(const BitReader& In, int64_t RowsDone, int64_t& Size, int64_t& Processed);

  // ---- encoding ----------------------------------------------------------------------------------
  // Changing elements of the current row (Offset_) into Cur_, followed by sentinels at Width.
  void FindChanges();
  void PutBits(uint32_t Code, int Length) {
    Acc_ = (Acc_ << Length) | Code;
    AccBits_ += Length;
    while (AccBits_ >= 8) {
      AccBits_ -= 8;
      Buffer_.get()[Written_++] = static_cast<uint8_t>(Acc_ >> AccBits_);
    }
  }
  void PutCode(const TkelFaxCode& C) { PutBits(C.Code >> (16 - C.Length), C.Length); }
  void PutRun(int64_t Run, int Colour);
  void PutEOL() { PutBits(1, 12); }
  void AlignOutput();
  // Room for the codes of one row, whatever its content, so that PutBits needs no checks.
  void ReserveRow();
  void Code1D();
  // Writes the row's pixels from the change list Cur_ (CurCount_ entries).
  void RenderRow();
  void NextRow() { Row_ += BottomUp_ ? -1 : 1; }
  bool RowInImage() const { return Row_ >= 0 && Row_ < Height_; }
  // Appends a changing element; one equal to the last cancels it (a zero-length run).
  void AddChange(int64_t Pos) {
    if (CurCount_ > 0 && Cur_[CurCount_ - 1] == Pos) {
      --CurCount_;
    } else {
      Cur_[CurCount_++] = static_cast<int32_t>(Pos);
    }
  }

  bool TreesBuilt_ = false;
  uint8_t FillOrder_ = 0;
  int64_t RowBytes_ = 0;
  // The row being coded or decoded, with 8 bytes of slack; coding clears the bits past Width.
  std::vector<uint8_t> RowCopy_;
  std::vector<int32_t> Cur_, Ref_;  // changing elements of the coding row and the reference row
  int64_t CurCount_ = 0, RefCount_ = 0;
  bool RowEmpty_ = true;  // the row being decoded has read no run or mode yet
  uint64_t Acc_ = 0;
  int AccBits_ = 0;
};

class TkelImageCCITT : public TkelImageModifiedHuffman {
 public:
  TkelImageCCITT();

  // 0 Group 3 one-dimensional, 1 Group 3 two-dimensional (K = 4), 2 Group 4.
  void SetMode(uint8_t Value) { Mode_ = Value; }
  uint8_t Mode() const { return Mode_; }
  TkelErrorCode InitTables() override;

  TkelErrorCode Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) override;
  TkelErrorCode Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) override;

  const std::array<TkelFaxNode, kModeTreeNodes>& ModeTree() const;

 private:
  void Code2D();
  // One two-dimensional row into Cur_ against Ref_.
  Step DecodeRow2D(BitReader& Reader, TkelErrorCode& ErrorCode);
  // Skips to just after the next EOL; in mode 1 also reads the tag bit. False at the end of the data.
  bool FindEOL(BitReader& In);
  bool ReadTag(BitReader& In);
  void ResetReference() {
    RefCount_ = 0;
    for (int i = 0; i < 4; ++i) Ref_[i] = static_cast<int32_t>(Width_);
  }
  void SwapRows();

  uint8_t Mode_ = 0;
  uint8_t RowCoding_ = 0;  // 0 one-dimensional (mode 0), 1 one-dimensional of a 2-D group, 2 two-dimensional
};
