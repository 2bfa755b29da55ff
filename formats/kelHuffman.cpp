/*
 * Builds canonical Huffman codes from symbol counts for JPEG and deflate encoders, and prepares
 * per-length tables to decode them. The base keeps per-symbol Frequencies_, CodeLengths_, Codes_
 * and Symbols_, plus MinCode_, MaxCode_ and ValueIndex_ per length. DecodeSymbol, DecodeWordSlow
 * and the table from PrepareLookup all walk those per-length tables the same way. To encode, each
 * BuildCodes turns counts into code sizes by a heap-driven merge, folds them to the length limit,
 * lists symbols by size and hands out canonical codes. To decode, PrepareFromCounts (JPEG) or
 * PrepareDecode (deflate) fills the per-length tables; PrepareLookup reads MaxCode_, so it must
 * follow one of them.
 */
#include "kelHuffman.h"

#include <algorithm>
#include <cstring>

#include "platform/resstrings.h"

namespace {

constexpr int kJpegSymbols = 257;     // 0..255 and the reserved symbol 256
constexpr int kJpegMaxUnlimited = 32; // longest code size the JPEG length limit folds
constexpr int kJpegLimit = 16;
// Deflate's literal/length alphabet; it also sizes the scratch arrays that the JPEG build shares.
constexpr int kDeflateSymbols = 288;

[[noreturn]] void RaiseRange(int message) { throw ERangeError(LoadResString(message)); }

// Mirrors the low length bits: 110 with length 3 gives 011.
uint32_t ReverseBits(uint32_t code, int length) {
  uint32_t r = 0;
  for (int i = 0; i < length; ++i) r |= ((code >> i) & 1u) << (length - 1 - i);
  return r;
}

// T.81 Figure K.3 on counts indexed by length - 1: codes longer than Limit are folded, pair by pair, into
// the lengths above. Returns whether any code moved; false in Ok when no shorter code could take one.
bool FoldLengths(int32_t* counts, int from, int limit, bool& ok) {
  bool moved = false;
  ok = true;
  for (int i = from; i > limit; --i) {
    while (counts[i - 1] > 0) {
      int j = i - 2;
      while (j >= 1 && counts[j - 1] == 0) --j;
      // j below 1 means every length under i - 1 is empty, so no shorter code can absorb the extra
      // one.
      if (j < 1) {
        ok = false;
        return moved;
      }
      // Two codes of length i leave: one takes their parent's place at length i - 1, and a code of
      // length j becomes the parent of itself and the other, both at length j + 1. The number of
      // codes is unchanged.
      counts[i - 1] -= 2;
      counts[i - 2] += 1;
      counts[j] += 2;
      counts[j - 1] -= 1;
      moved = true;
    }
  }
  return moved;
}

// Halves counts for a rebuild when an optimal code would be too long for the length limit to fold;
// every used symbol stays used.
void HalveCounts(int32_t* freq, const int32_t* original, int count) {
  for (int i = 0; i < count; ++i) {
    const uint32_t f = static_cast<uint32_t>(original[i]);
    // Rounds up, so a count of 1 stays 1 and no used symbol loses its code: 5 gives 3, 1 gives 1,
    // 0 stays 0.
    freq[i] = static_cast<int32_t>((f >> 1) + (f & 1u));
  }
}

}  // namespace

// ---- base ---------------------------------------------------------------------------------------------------

TkelHuffmanBase::TkelHuffmanBase(int32_t MaxSymbol, int32_t MaxLength)
    : MaxSymbol_(std::max<int32_t>(MaxSymbol, 0)), MaxLength_(std::clamp<int32_t>(MaxLength, 1, 30)) {
  // MaxLength_ is clamped to 1..30, which keeps the 32-entry per-length scratch arrays used below
  // in range.
  const size_t symbols = static_cast<size_t>(MaxSymbol_) + 1;
  Frequencies_.assign(symbols, 0);
  Symbols_.assign(symbols, 0);
  CodeLengths_.assign(symbols, 0);
  Codes_.assign(symbols, 0);
  MinCode_.assign(static_cast<size_t>(MaxLength_), 0);
  MaxCode_.assign(static_cast<size_t>(MaxLength_), -1);
  ValueIndex_.assign(static_cast<size_t>(MaxLength_), 0);
  // Placeholder entries until PrepareLookup sizes the table.
  Lookup_.assign(2, TLookupEntry{0, 0});
  TkelHuffmanBase::Clear();
}

// Only the first MaxSymbol_ entries of the per-symbol arrays are reset; the entry at MaxSymbol_
// keeps its value, and the JPEG Clear sets that frequency itself.
void TkelHuffmanBase::Clear() {
  Ready_ = false;
  const size_t n = static_cast<size_t>(MaxSymbol_);
  std::fill_n(Frequencies_.begin(), n, 0);
  std::fill_n(Symbols_.begin(), n, 0);
  std::fill_n(CodeLengths_.begin(), n, 0);
  std::fill_n(Codes_.begin(), n, 0);
  std::fill(MinCode_.begin(), MinCode_.end(), 0);
  std::fill(MaxCode_.begin(), MaxCode_.end(), -1);
  std::fill(ValueIndex_.begin(), ValueIndex_.end(), 0);
}

TkelErrorCode TkelHuffmanBase::PrepareDecode(int32_t NumSymbols) {
  NumSymbols_ = NumSymbols;
  std::fill(ValueIndex_.begin(), ValueIndex_.end(), 0);
  // A huge MinCode_ and a MaxCode_ of -1 mark every length as empty, so the decoders read on
  // through any length that no table fills.
  std::fill(MinCode_.begin(), MinCode_.end(), (1 << 28) - 1);
  std::fill(MaxCode_.begin(), MaxCode_.end(), -1);
  // Error_ is returned unchanged, so an earlier failure carries into the caller's result.
  return Error_;
}

TkelErrorCode TkelHuffmanBase::BuildCodes(int32_t) { return Error_; }

int32_t TkelHuffmanBase::SymbolAt(int32_t LengthIndex, int32_t Code) const {
  // The code's offset among the codes of its length, added to where that length's symbols start;
  // anything outside the listed symbols yields -1 instead of reading past the table.
  const int64_t index = int64_t{ValueIndex_[LengthIndex]} + Code - MinCode_[LengthIndex];
  if (index < 0 || index >= NumSymbols_ || index > MaxSymbol_) return -1;
  return Symbols_[static_cast<size_t>(index)];
}

int32_t TkelHuffmanBase::DecodeSymbol() {
  if (!OnReadBits) return -1;
  // Each step appends one bit until the code is no longer above the largest code of its length.
  // Empty lengths have MaxCode_ -1 and are always passed. A code longer than MaxLength_ costs
  // MaxLength_ + 1 bits and yields -1.
  int64_t code = OnReadBits(1);
  int i = 0;
  while (i < MaxLength_ && MaxCode_[i] < code) {
    code = code * 2 + OnReadBits(1);
    ++i;
  }
  return i < MaxLength_ ? SymbolAt(i, static_cast<int32_t>(code)) : -1;
}

int32_t TkelHuffmanBase::DecodeWordSlow(uint32_t Word, int& Used) const {
  // Bit k counts from the low end when LsbFirst_, otherwise from the top. Used returns the bits
  // consumed, MaxLength_ + 1 when nothing matched.
  auto bit = [&](int k) -> int64_t { return LsbFirst_ ? (Word >> k) & 1u : (Word >> (31 - k)) & 1u; };
  int64_t code = bit(0);
  int i = 0;
  while (i < MaxLength_ && MaxCode_[i] < code) {
    code = code * 2 + bit(i + 1);
    ++i;
  }
  Used = i + 1;
  return i < MaxLength_ ? SymbolAt(i, static_cast<int32_t>(code)) : -1;
}

// Walks the same tree as the decoders: Code is the canonical value after LengthIndex + 1 bits, and
// Pattern holds those bits as they sit in a table index. A leaf fills every index sharing its
// prefix with its symbol and length. Inner nodes recurse on both next bits until LookupBits_;
// deeper codes leave their entries at PrepareLookup's {0, 0}.
void TkelHuffmanBase::FillLookup(int LengthIndex, uint32_t Code, uint32_t Pattern) {
  const int length = LengthIndex + 1;  // bits of Code
  auto fill = [&](int32_t symbol, int used, int prefixBits) {
    const uint32_t spare = 1u << (LookupBits_ - prefixBits);
    for (uint32_t r = 0; r < spare; ++r) {
      // The prefixBits known bits stay fixed and the spare bits vary: below the prefix when most
      // significant first, above it when LsbFirst_.
      const uint32_t index = LsbFirst_ ? (Pattern | (r << prefixBits)) : ((Pattern << (LookupBits_ - prefixBits)) | r);
      Lookup_[index] = TLookupEntry{symbol, static_cast<uint8_t>(used)};
    }
  };
  // Example with 3 index bits, most significant first, and only the length-2 codes 00 and 01: both
  // one-bit prefixes pass (MaxCode_ -1), prefix 00 is a leaf, so indices 000 and 001 get its
  // symbol with length 2.
  if (MaxCode_[LengthIndex] >= static_cast<int64_t>(Code)) {
    fill(SymbolAt(LengthIndex, static_cast<int32_t>(Code)), length, length);
    return;
  }
  if (length == MaxLength_) {
    // One more bit is read before the search gives up.
    if (length + 1 <= LookupBits_) {
      fill(-1, length + 1, length);
    }
    return;
  }
  if (length >= LookupBits_) return;  // decoded bit by bit
  for (uint32_t b = 0; b < 2; ++b) {
    const uint32_t next = LsbFirst_ ? (Pattern | (b << length)) : ((Pattern << 1) | b);
    FillLookup(LengthIndex + 1, Code * 2 + b, next);
  }
}

void TkelHuffmanBase::PrepareLookup(int Bits, bool LsbFirst) {
  // The width is clamped to 1..12 bits, so the table has 2 to 4096 entries and LookupMask_ covers
  // one index.
  LookupBits_ = std::clamp(Bits, 1, 12);
  LookupMask_ = (1u << LookupBits_) - 1;
  LsbFirst_ = LsbFirst;
  Lookup_.assign(size_t{1} << LookupBits_, TLookupEntry{0, 0});
  // The two one-bit prefixes are the roots of the walk.
  FillLookup(0, 0, 0);
  FillLookup(0, 1, 1);
}

void TkelHuffmanBase::ComputeCodeSizes(int Count, int32_t* codeSize) {
  // The merge takes V1, the least count, and V2, the next least, where among equal counts the later symbol
  // counts as the lesser: a scan in ascending order that replaces on "not above" picks exactly the two
  // smallest under that order, so a heap ordered the same way merges the same pairs.
  int32_t others[kDeflateSymbols];
  int heap[kDeflateSymbols];
  int size = 0;
  auto freq = [&](int s) { return static_cast<uint32_t>(Frequencies_[s]); };
  auto less = [&](int a, int b) { return freq(a) < freq(b) || (freq(a) == freq(b) && a > b); };
  auto up = [&](int i) {
    while (i > 0) {
      const int parent = (i - 1) / 2;
      if (!less(heap[i], heap[parent])) break;
      std::swap(heap[i], heap[parent]);
      i = parent;
    }
  };
  auto down = [&](int i) {
    for (;;) {
      const int l = 2 * i + 1, r = l + 1;
      int m = i;
      if (l < size && less(heap[l], heap[m])) m = l;
      if (r < size && less(heap[r], heap[m])) m = r;
      if (m == i) break;
      std::swap(heap[i], heap[m]);
      i = m;
    }
  };
  auto pop = [&]() {
    const int top = heap[0];
    heap[0] = heap[--size];
    down(0);
    return top;
  };
  // Count must not exceed the 288 entries of the scratch arrays. Only symbols with a nonzero count
  // enter the heap; each starts with size 0 and an empty chain.
  for (int i = 0; i < Count; ++i) {
    others[i] = -1;
    codeSize[i] = 0;
    if (Frequencies_[i] != 0) {
      heap[size++] = i;
      up(size - 1);
    }
  }
  // Each merge adds a level to every symbol in both chains and links V2's chain after V1's. V1
  // returns to the heap with the sum, and V2's count becomes 0, so Frequencies_ no longer holds
  // the gathered counts afterwards. A lone used symbol never merges and keeps size 0. Example:
  // counts 1, 1, 2 for symbols 0, 1, 2: symbols 1 and 0 merge into 1 with count 2, then 2 and 1
  // merge, giving sizes 2, 2, 1.
  while (size >= 2) {
    const int v1 = pop();
    const int v2 = pop();
    Frequencies_[v1] = static_cast<int32_t>(freq(v1) + freq(v2));
    Frequencies_[v2] = 0;
    int last = v1;
    ++codeSize[v1];
    while (others[last] != -1) {
      last = others[last];
      ++codeSize[last];
    }
    others[last] = v2;
    for (int s = v2; s != -1; s = others[s]) ++codeSize[s];
    heap[size++] = v1;
    up(size - 1);
  }
}

// Lists Counts (indexed by length - 1) as ascending sizes ended by 0, so Sizes needs room for the
// total plus one. Codes run consecutively within a length, and the next code doubles at each new
// length. Returns the number of codes. Example: counts 0, 2, 1 give 00, 01 and 100; three codes of
// length 1 leave code at 3, above 2, and Ok turns false.
int TkelHuffmanBase::BuildCodeList(const int32_t* Counts, int Limit, int32_t* Sizes, int32_t* CodeList, bool& Ok) {
  int n = 0;
  for (int l = 1; l <= Limit; ++l)
    for (int32_t c = 0; c < Counts[l - 1]; ++c) Sizes[n++] = l;
  Sizes[n] = 0;
  Ok = true;
  int64_t code = 0;
  int size = Sizes[0];
  int k = 0;
  while (Sizes[k] != 0) {
    while (Sizes[k] == size) {
      CodeList[k++] = static_cast<int32_t>(code);
      ++code;
    }
    // The codes of one length must fit in it.
    if (code > (int64_t{1} << size)) Ok = false;
    code <<= 1;
    ++size;
  }
  return n;
}

// ---- JPEG -------------------------------------------------------------------------------------------------

TkelHuffmanJPEG::TkelHuffmanJPEG(int32_t MaxSymbol, int32_t MaxLength)
    : TkelHuffmanBase(std::max<int32_t>(MaxSymbol, kJpegSymbols - 1), MaxLength) {
  // The base constructor calls only the base Clear, so this one runs again here to set the
  // reserved frequency.
  TkelHuffmanJPEG::Clear();
}

void TkelHuffmanJPEG::Clear() {
  TkelHuffmanBase::Clear();
  // The reserved symbol's count of 1 keeps the merge from ending with one lone used symbol, and
  // BuildCodes later takes one code of the longest length away for it.
  Frequencies_[static_cast<size_t>(MaxSymbol_)] = 1;
}

TkelErrorCode TkelHuffmanJPEG::PrepareFromCounts(int32_t NumSymbols, const uint8_t* Counts) {
  Error_ = PrepareDecode(NumSymbols);
  int total = 0;
  for (int l = 0; l < MaxLength_; ++l) total += Counts[l];
  // Rejecting a total above MaxSymbol_ also keeps BuildCodeList's 0 terminator inside
  // CodeLengths_, which has MaxSymbol_ + 1 entries.
  if (total > MaxSymbol_ || NumSymbols < 0 || NumSymbols > MaxSymbol_ + 1) {
    Error_ = EC_HUFFMANSIZE;
    Ready_ = false;
    return Error_;
  }
  int32_t counts[32] = {};
  for (int l = 0; l < MaxLength_; ++l) counts[l] = Counts[l];
  bool ok = true;
  // CodeLengths_ and Codes_ are filled by position in the code list, not by symbol.
  BuildCodeList(counts, MaxLength_, CodeLengths_.data(), Codes_.data(), ok);
  if (!ok) {
    // More codes than a length has room for: the table cannot be decoded.
    Error_ = EC_HUFFMANSIZE;
    Ready_ = false;
    return Error_;
  }
  // ValueIndex_ is a length's first position, MinCode_ and MaxCode_ its first and last codes;
  // empty lengths keep MaxCode_ -1 so decoding passes them. Example: counts 0, 2, 1 give length 2
  // positions 0..1 with codes 0..1, and length 3 position 2 with code 4.
  int position = 0;
  for (int l = 1; l <= MaxLength_; ++l) {
    if (Counts[l - 1] == 0) {
      MinCode_[l - 1] = MaxSymbol_ + 1;
      continue;
    }
    ValueIndex_[l - 1] = position;
    MinCode_[l - 1] = Codes_[position];
    position += Counts[l - 1];
    MaxCode_[l - 1] = Codes_[position - 1];
  }
  // Error_ holds what PrepareDecode returned, so an error left by an earlier call keeps Ready_
  // false.
  Ready_ = Error_ == EC_OK;
  return Error_;
}

TkelErrorCode TkelHuffmanJPEG::BuildCodes(int32_t) {
  Error_ = EC_OK;
  std::fill_n(CodeLengths_.begin(), kJpegSymbols - 1, 0);
  std::fill_n(Codes_.begin(), kJpegSymbols - 1, 0);
  int32_t original[kJpegSymbols];
  std::copy_n(Frequencies_.begin(), kJpegSymbols, original);
  // The reserved symbol is the object's last one; the build always places it at 256.
  original[kJpegSymbols - 1] = Frequencies_[static_cast<size_t>(MaxSymbol_)];
  std::copy_n(original, kJpegSymbols, Frequencies_.begin());

  int32_t codeSize[kDeflateSymbols];
  // ComputeCodeSizes consumes Frequencies_, so each retry halves from original and stores the
  // result back in original. The halvings compound until no size exceeds 32, the longest length
  // FoldLengths is given.
  for (;;) {
    ComputeCodeSizes(kJpegSymbols, codeSize);
    if (*std::max_element(codeSize, codeSize + kJpegSymbols) <= kJpegMaxUnlimited) break;
    HalveCounts(Frequencies_.data(), original, kJpegSymbols);
    std::copy_n(Frequencies_.begin(), kJpegSymbols, original);
  }

  // Sizes per length, indexed by length - 1, including the reserved symbol's code.
  std::fill(std::begin(CodeCounts_), std::end(CodeCounts_), 0);
  for (int s = 0; s < kJpegSymbols; ++s)
    if (codeSize[s] > 0) ++CodeCounts_[codeSize[s] - 1];
  bool foldOk = true;
  FoldLengths(CodeCounts_, kJpegMaxUnlimited, kJpegLimit, foldOk);
  // The longest nonempty length at or below 16 gives up one code.
  for (int i = kJpegLimit; i >= 1; --i) {
    if (CodeCounts_[i - 1] > 0) {
      --CodeCounts_[i - 1];  // the reserved all-ones code point
      break;
    }
  }
  int total = 0;
  for (int i = 0; i < kJpegLimit; ++i) total += CodeCounts_[i];
  if (total > 255 || !foldOk) {
    Error_ = EC_UNKNOWN;  // "Too many Huffman codes are defined"
    return Error_;
  }

  // Symbols 0..255 are listed by original size, then by symbol. The reserved symbol is left out,
  // matching the code removed above, so the k-th listed symbol takes the k-th folded size and
  // code, and longer original sizes keep the longer folded sizes.
  std::fill_n(Symbols_.begin(), kJpegSymbols - 1, 0);
  int listed = 0;
  for (int l = 1; l <= kJpegMaxUnlimited; ++l)
    for (int s = 0; s < kJpegSymbols - 1; ++s)
      if (codeSize[s] == l) Symbols_[static_cast<size_t>(listed++)] = s;

  int32_t sizes[kJpegSymbols + 1], codes[kJpegSymbols + 1];
  bool ok = true;
  const int n = BuildCodeList(CodeCounts_, kJpegLimit, sizes, codes, ok);
  for (int k = 0; k < n; ++k) {
    const int32_t s = Symbols_[static_cast<size_t>(k)];
    Codes_[static_cast<size_t>(s)] = codes[k];
    CodeLengths_[static_cast<size_t>(s)] = sizes[k];
  }

  // Consistency checks: every used symbol has exactly one code, no code is too long or repeated.
  int positions[kJpegSymbols] = {};
  for (int k = 0; k < n; ++k) ++positions[Symbols_[static_cast<size_t>(k)]];
  for (int s = 0; s < kJpegSymbols - 1; ++s) {
    if (original[s] == 0) continue;
    if (CodeLengths_[static_cast<size_t>(s)] == 0 || positions[s] != 1) {
      Error_ = EC_COMPRESSERROR;  // missing code size, duplicated or missing value
      return Error_;
    }
  }
  // Strictly ascending codes over the whole list, from a list BuildCodeList accepted, let the
  // pairwise search below be skipped.
  bool ascending = ok;
  for (int k = 1; k < n && ascending; ++k) ascending = codes[k] > codes[k - 1];
  for (int s = 0; s < kJpegSymbols - 1; ++s) {
    const int32_t length = CodeLengths_[static_cast<size_t>(s)];
    if (length == 0) continue;
    if (length > kJpegLimit) {
      Error_ = EC_COMPRESSERROR;  // invalid range
      return Error_;
    }
    if (ascending) continue;  // codes of a valid list are distinct by construction
    for (int t = s + 1; t < kJpegSymbols - 1; ++t) {
      if (CodeLengths_[static_cast<size_t>(t)] != 0 && Codes_[static_cast<size_t>(t)] == Codes_[static_cast<size_t>(s)]) {
        Error_ = EC_COMPRESSERROR;  // duplicated code
        return Error_;
      }
    }
  }
  return Error_;
}

// ---- deflate ------------------------------------------------------------------------------------------------

TkelHuffmanPNG::TkelHuffmanPNG(int32_t MaxSymbol, int32_t MaxLength)
    : TkelHuffmanBase(std::max<int32_t>(MaxSymbol, kDeflateSymbols), MaxLength) {}

TkelErrorCode TkelHuffmanPNG::PrepareDecode(int32_t NumSymbols) {
  // On entry CodeLengths_ holds one length per symbol, 0 for an unused symbol; NumSymbols is
  // clamped to the arrays.
  NumSymbols = std::clamp<int32_t>(NumSymbols, 0, MaxSymbol_ + 1);
  Error_ = TkelHuffmanBase::PrepareDecode(NumSymbols);
  // Positions sorted by length, then by symbol: a counting sort keeps the symbols ascending.
  int32_t perLength[32] = {};
  for (int32_t i = 0; i < NumSymbols; ++i) {
    const int32_t l = CodeLengths_[static_cast<size_t>(i)];
    if (l < 0 || l > MaxLength_) {
      Error_ = EC_HUFFMANSIZE;
      Ready_ = false;
      return Error_;
    }
    ++perLength[l];
  }
  int32_t start[32];
  int32_t next = 0;
  // start[l] is the first position for length l. Unused symbols take the first positions and are
  // never reached through ValueIndex_.
  for (int l = 0; l <= MaxLength_; ++l) {
    start[l] = next;
    next += perLength[l];
  }
  // A copy is needed because CodeLengths_ is rewritten in position order below; another call
  // therefore needs the per-symbol lengths loaded again.
  std::vector<int32_t> lengths(CodeLengths_.begin(), CodeLengths_.begin() + NumSymbols);
  int32_t fill[32];
  std::copy_n(start, MaxLength_ + 1, fill);
  for (int32_t i = 0; i < NumSymbols; ++i) {
    const int32_t p = fill[lengths[static_cast<size_t>(i)]]++;
    Symbols_[static_cast<size_t>(p)] = i;
    CodeLengths_[static_cast<size_t>(p)] = lengths[static_cast<size_t>(i)];
  }
  std::fill_n(Codes_.begin(), MaxSymbol_, 0);
  // The first code of each length is the previous length's next code doubled, even across lengths
  // with no codes. Example: lengths 2, 1, 3, 3 for symbols 0..3 give 10, 0, 110, 111.
  int64_t code = 0;
  for (int l = 1; l <= MaxLength_; ++l) {
    code <<= 1;
    if (perLength[l] == 0) continue;
    ValueIndex_[l - 1] = start[l];
    MinCode_[l - 1] = static_cast<int32_t>(code);
    for (int32_t p = start[l]; p < start[l] + perLength[l]; ++p) Codes_[static_cast<size_t>(p)] = static_cast<int32_t>(code++);
    MaxCode_[l - 1] = static_cast<int32_t>(code - 1);
  }
  Ready_ = Error_ == EC_OK;
  return Error_;
}

TkelErrorCode TkelHuffmanPNG::BuildCodes(int32_t Limit) {
  Error_ = EC_OK;
  // Limit must lie in 1..15; other values raise rather than return an error.
  if (Limit < 1 || Limit > 15) RaiseRange(HM_INVALIDRANGE);
  std::fill_n(CodeLengths_.begin(), kDeflateSymbols, 0);
  std::fill_n(Codes_.begin(), kDeflateSymbols, 0);
  int32_t original[kDeflateSymbols];
  std::copy_n(Frequencies_.begin(), kDeflateSymbols, original);

  int used = 0;
  for (int s = 0; s < kDeflateSymbols; ++s) used += original[s] != 0;
  // With no used symbol the error is returned, not raised.
  if (used == 0) {
    Error_ = EC_HUFFMANCODES;
    return Error_;
  }
  int32_t codeSize[kDeflateSymbols];
  // The retry works as in the JPEG build, but sizes up to twice Limit are accepted, since
  // FoldLengths starts from there.
  for (;;) {
    ComputeCodeSizes(kDeflateSymbols, codeSize);
    if (*std::max_element(codeSize, codeSize + kDeflateSymbols) <= 2 * Limit) break;
    HalveCounts(Frequencies_.data(), original, kDeflateSymbols);
    std::copy_n(Frequencies_.begin(), kDeflateSymbols, original);
  }
  // A lone used symbol never merges and keeps size 0, so it gets a one-bit code here.
  if (used == 1)
    for (int s = 0; s < kDeflateSymbols; ++s)
      if (original[s] != 0) codeSize[s] = 1;

  int32_t counts[32] = {};
  for (int s = 0; s < kDeflateSymbols; ++s)
    if (codeSize[s] > 0) ++counts[codeSize[s] - 1];
  bool foldOk = true;
  // moved tells whether any code changed length, which decides the reordering below.
  const bool moved = FoldLengths(counts, 2 * Limit, Limit, foldOk);
  if (!foldOk) RaiseRange(HM_INVALIDCODE);
  int total = 0;
  for (int l = 0; l < Limit; ++l) total += counts[l];
  if (total > kDeflateSymbols - 1) RaiseRange(HM_TOOMANYCODES);

  std::fill_n(Symbols_.begin(), kDeflateSymbols, 0);
  int listed = 0;
  for (int l = 1; l <= 2 * Limit; ++l)
    for (int s = 0; s < kDeflateSymbols; ++s)
      if (codeSize[s] == l) Symbols_[static_cast<size_t>(listed++)] = s;

  int32_t sizes[kDeflateSymbols + 1], codes[kDeflateSymbols + 1];
  bool ok = true;
  const int n = BuildCodeList(counts, Limit, sizes, codes, ok);
  for (int k = 0; k < n; ++k) {
    if (sizes[k] > Limit) RaiseRange(HM_INVALIDCODE);
    const int32_t s = Symbols_[static_cast<size_t>(k)];
    Codes_[static_cast<size_t>(s)] = codes[k];
    CodeLengths_[static_cast<size_t>(s)] = sizes[k];
  }

  // Without folding, each length already holds ascending symbols, because Symbols_ is listed by
  // size, then symbol. Folding can give one final length symbols from two original sizes, such as
  // symbol 9 of one size ahead of symbol 2 of the next.
  if (moved) {
    // Within each length the codes must ascend with the symbol: the codes of a length, sorted, are handed
    // out again in symbol order.
    for (int l = 1; l <= Limit; ++l) {
      int32_t found[kDeflateSymbols];
      int count = 0;
      for (int s = 0; s < kDeflateSymbols; ++s)
        if (CodeLengths_[static_cast<size_t>(s)] == l) found[count++] = Codes_[static_cast<size_t>(s)];
      std::sort(found, found + count);
      int k = 0;
      for (int s = 0; s < kDeflateSymbols; ++s)
        if (CodeLengths_[static_cast<size_t>(s)] == l) Codes_[static_cast<size_t>(s)] = found[k++];
    }
  }

  int positions[kDeflateSymbols] = {};
  for (int k = 0; k < n; ++k) ++positions[Symbols_[static_cast<size_t>(k)]];
  for (int s = 0; s < kDeflateSymbols; ++s) {
    if (original[s] == 0) continue;
    if (CodeLengths_[static_cast<size_t>(s)] == 0) RaiseRange(HM_MISSINGSIZE);
    if (positions[s] > 1) RaiseRange(HM_DUPLICATEVALUE);
    if (positions[s] == 0) RaiseRange(HM_MISSINGVALUE);
  }
  bool ascending = ok;
  for (int k = 1; k < n && ascending; ++k) ascending = codes[k] > codes[k - 1];
  for (int s = 0; s < kDeflateSymbols; ++s) {
    const int32_t length = CodeLengths_[static_cast<size_t>(s)];
    if (length == 0) continue;
    if (length > Limit) RaiseRange(HM_INVALIDRANGE);
    if (ascending) continue;  // codes of a valid list are distinct by construction
    for (int t = s + 1; t < kDeflateSymbols; ++t)
      if (CodeLengths_[static_cast<size_t>(t)] != 0 && Codes_[static_cast<size_t>(t)] == Codes_[static_cast<size_t>(s)])
        RaiseRange(HM_DUPLICATECODE);
  }

  // Deflate packs bits from the low end but sends each code from its top bit, so codes are stored
  // bit-reversed over their length and can be emitted low bit first.
  for (int s = 0; s < kDeflateSymbols; ++s) {
    const int32_t length = CodeLengths_[static_cast<size_t>(s)];
    if (length > 0) Codes_[static_cast<size_t>(s)] = static_cast<int32_t>(ReverseBits(static_cast<uint32_t>(Codes_[static_cast<size_t>(s)]), length));
  }
  return Error_;
}
