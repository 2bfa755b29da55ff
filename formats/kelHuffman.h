// Huffman code builders for the JPEG codec and for deflate/inflate.
//
// TkelHuffmanBase holds one code: symbols, frequencies, code lengths and codes, the per-length decoder
// tables (MINCODE, MAXCODE, VALPTR) and a bitwise decoder. TkelHuffmanJPEG builds the optimal JPEG table
// from symbol counts (with the reserved all-ones code point and the 16-bit limit) and decoder tables from
// the counts of a DHT segment. TkelHuffmanPNG builds length-limited, canonical, bit-reversed deflate codes
// from symbol counts and canonical decoder tables from code lengths.
//
// The builds are fixed bit for bit: their tie rules decide the code lengths, and with them the bytes of
// every file we write. The structures below are free; the results are not.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "image/kelImageTypeDef.h"
#include "platform/exceptions.h"

// Raised by the deflate build for a code it cannot make; its message is one of the builders' texts.
class ERangeError : public Exception {
 public:
  using Exception::Exception;
};

class TkelHuffmanBase {
 public:
  // Source of coded bits for DecodeSymbol, most significant first; called with Count 1.
  using TReadBitsEvent = std::function<int32_t(uint16_t Count)>;

  TkelHuffmanBase(int32_t MaxSymbol, int32_t MaxLength);
  virtual ~TkelHuffmanBase() = default;
  TkelHuffmanBase(const TkelHuffmanBase&) = delete;
  TkelHuffmanBase& operator=(const TkelHuffmanBase&) = delete;

  // Ready := false; the first MaxSymbol entries of the four symbol arrays := 0 (entry MaxSymbol stays);
  // every length: MinCode 0, MaxCode -1, ValueIndex 0. Error is left as it is.
  virtual void Clear();
  // Stores NumSymbols and empties the decoder tables; returns Error.
  virtual TkelErrorCode PrepareDecode(int32_t NumSymbols);
  // Builds nothing here; returns Error.
  virtual TkelErrorCode BuildCodes(int32_t Limit);

  // The next symbol read bit by bit through OnReadBits, or -1 when no code matches within MaxLength bits
  // (or the tables would point outside the symbols).
  int32_t DecodeSymbol();
  void GetCode(int32_t Symbol, int32_t& Code, int32_t& Length) const {
    Code = Codes_[Symbol];
    Length = CodeLengths_[Symbol];
  }

  // ---- table-driven decoding with the results of DecodeSymbol -------------------------------------------
  // After a decode preparation: a lookup of the next Bits bits (1 to 12). LsbFirst: the word given to
  // DecodeWord holds the first bit in bit 0 (deflate); otherwise the first bit is bit 31 (JPEG).
  void PrepareLookup(int Bits, bool LsbFirst);
  // Decodes from the next bits of the stream (at least MaxLength + 1 of them valid, or zero-padded). Used
  // receives the bits DecodeSymbol would have read: the code length, or MaxLength + 1 for -1.
  int32_t DecodeWord(uint32_t Word, int& Used) const {
    const uint32_t index = LsbFirst_ ? (Word & LookupMask_) : (Word >> (32 - LookupBits_));
    const TLookupEntry e = Lookup_[index];
    if (e.Length != 0) {
      Used = e.Length;
      return e.Symbol;
    }
    return DecodeWordSlow(Word, Used);
  }

  // The lookup itself, for decoders that keep their bits in registers: the entry of the next bits (masked
  // with LookupMask, first bit in bit 0); a Length of 0 means DecodeWord must take the long way.
  struct TLookupEntry {
    int32_t Symbol;
    uint8_t Length;
  };
  const TLookupEntry* LookupTable() const { return Lookup_.data(); }
  uint32_t LookupMask() const { return LookupMask_; }

  // ---- state ----------------------------------------------------------------------------------------------
  TkelErrorCode Error() const { return Error_; }
  bool Ready() const { return Ready_; }
  int32_t NumSymbols() const { return NumSymbols_; }
  int32_t MaxSymbol() const { return MaxSymbol_; }
  int32_t MaxLength() const { return MaxLength_; }

  // Indexed properties; callers keep the index within 0..MaxSymbol.
  int32_t Frequency(int32_t i) const { return Frequencies_[i]; }
  void SetFrequency(int32_t i, int32_t v) { Frequencies_[i] = v; }
  void AddFrequency(int32_t i) { ++Frequencies_[i]; }
  int32_t Symbol(int32_t i) const { return Symbols_[i]; }
  void SetSymbol(int32_t i, int32_t v) { Symbols_[i] = v; }
  int32_t CodeLength(int32_t i) const { return CodeLengths_[i]; }
  void SetCodeLength(int32_t i, int32_t v) { CodeLengths_[i] = v; }
  int32_t Code(int32_t i) const { return Codes_[i]; }

  // Decoder tables, index = code length - 1.
  int32_t MinCode(int32_t i) const { return MinCode_[i]; }
  int32_t MaxCode(int32_t i) const { return MaxCode_[i]; }
  int32_t ValueIndex(int32_t i) const { return ValueIndex_[i]; }

  TReadBitsEvent OnReadBits;

 protected:
  // The symbol reached after Length bits ending in Code, or -1 when the tables point outside the symbols.
  int32_t SymbolAt(int32_t LengthIndex, int32_t Code) const;
  int32_t DecodeWordSlow(uint32_t Word, int& Used) const;
  // Code sizes of the K.1 procedure over symbols 0..Count-1 (Count <= 288), taking Frequencies_ as the
  // counts (they are consumed). codeSize receives the sizes.
  void ComputeCodeSizes(int Count, int32_t* codeSize);
  // Codes of the size list (T.81 C.2) for the counts of lengths 1..Limit: sizes and codes by position.
  // Returns the number of positions; false in Ok when the code counter left its width.
  static int BuildCodeList(const int32_t* Counts, int Limit, int32_t* Sizes, int32_t* CodeList, bool& Ok);

  TkelErrorCode Error_ = EC_OK;
  bool Ready_ = false;
  int32_t NumSymbols_ = 0;
  int32_t MaxSymbol_;
  int32_t MaxLength_;
  std::vector<int32_t> Frequencies_, Symbols_, CodeLengths_, Codes_;
  std::vector<int32_t> MinCode_, MaxCode_, ValueIndex_;

 private:
  void FillLookup(int LengthIndex, uint32_t Code, uint32_t Pattern);

  std::vector<TLookupEntry> Lookup_ = std::vector<TLookupEntry>(2, TLookupEntry{0, 0});
  int LookupBits_ = 1;
  uint32_t LookupMask_ = 0;
  bool LsbFirst_ = true;
};

class TkelHuffmanJPEG : public TkelHuffmanBase {
 public:
  TkelHuffmanJPEG(int32_t MaxSymbol = 256, int32_t MaxLength = 16);

  // The inherited Clear, then Frequency[MaxSymbol] := 1: the reserved symbol takes part in every build.
  void Clear() override;
  // The optimal table of T.81 K.2 over symbols 0..256 (256 reserved); Limit is not used. Afterwards
  // CodeCount and the first n Symbols form a DHT segment, and Code/CodeLength are indexed by symbol.
  // Failures end with EC_COMPRESSERROR (consistency checks) or EC_UNKNOWN (more than 255 codes).
  TkelErrorCode BuildCodes(int32_t Limit) override;
  // Decoder tables from the 16 code counts of a DHT segment; Symbol[i] already holds the segment's values.
  // Counts that would need more code points than a length has give EC_HUFFMANSIZE.
  TkelErrorCode PrepareFromCounts(int32_t NumSymbols, const uint8_t* Counts);
  // Codes of length i + 1 for i below 16, otherwise 0.
  int32_t CodeCount(uint16_t i) const { return i < 16 ? CodeCounts_[i] : 0; }

 private:
  int32_t CodeCounts_[33] = {};
};

class TkelHuffmanPNG : public TkelHuffmanBase {
 public:
  TkelHuffmanPNG(int32_t MaxSymbol = 288, int32_t MaxLength = 15);

  // Canonical decoder tables (RFC 1951 3.2.2) from CodeLength[i], i below NumSymbols. Afterwards only
  // DecodeSymbol and DecodeWord are meaningful. A length outside 0..MaxLength gives EC_HUFFMANSIZE.
  TkelErrorCode PrepareDecode(int32_t NumSymbols) override;
  // Length-limited codes over symbols 0..287, canonical within each length and bit-reversed for a
  // least-significant-bit-first writer. No used symbol: EC_HUFFMANCODES. A code that cannot be made
  // raises ERangeError.
  TkelErrorCode BuildCodes(int32_t Limit) override;
};
