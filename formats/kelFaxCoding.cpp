#include "kelFaxCoding.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>

namespace {

// A code from its length and its bits as written in the tables of T.4.
constexpr TkelFaxCode C(int length, unsigned bits) {
  return TkelFaxCode{static_cast<uint16_t>(length), static_cast<uint16_t>(bits << (16 - length))};
}

// clang-format off
// ---- ITU-T T.4, table 2: terminating codes, runs 0 to 63 ---------------------------------------------------

constexpr TkelFaxCode kWhiteTerminating[64] = {
    C(8, 0b00110101), C(6, 0b000111),   C(4, 0b0111),     C(4, 0b1000),     C(4, 0b1011),     C(4, 0b1100),
    C(4, 0b1110),     C(4, 0b1111),     C(5, 0b10011),    C(5, 0b10100),    C(5, 0b00111),    C(5, 0b01000),
    C(6, 0b001000),   C(6, 0b000011),   C(6, 0b110100),   C(6, 0b110101),   C(6, 0b101010),   C(6, 0b101011),
    C(7, 0b0100111),  C(7, 0b0001100),  C(7, 0b0001000),  C(7, 0b0010111),  C(7, 0b0000011),  C(7, 0b0000100),
    C(7, 0b0101000),  C(7, 0b0101011),  C(7, 0b0010011),  C(7, 0b0100100),  C(7, 0b0011000),  C(8, 0b00000010),
    C(8, 0b00000011), C(8, 0b00011010), C(8, 0b00011011), C(8, 0b00010010), C(8, 0b00010011), C(8, 0b00010100),
    C(8, 0b00010101), C(8, 0b00010110), C(8, 0b00010111), C(8, 0b00101000), C(8, 0b00101001), C(8, 0b00101010),
    C(8, 0b00101011), C(8, 0b00101100), C(8, 0b00101101), C(8, 0b00000100), C(8, 0b00000101), C(8, 0b00001010),
    C(8, 0b00001011), C(8, 0b01010010), C(8, 0b01010011), C(8, 0b01010100), C(8, 0b01010101), C(8, 0b00100100),
    C(8, 0b00100101), C(8, 0b01011000), C(8, 0b01011001), C(8, 0b01011010), C(8, 0b01011011), C(8, 0b01001010),
    C(8, 0b01001011), C(8, 0b00110010), C(8, 0b00110011), C(8, 0b00110100),
};

constexpr TkelFaxCode kBlackTerminating[64] = {
    C(10, 0b0000110111),   C(3, 0b010),           C(2, 0b11),            C(2, 0b10),
    C(3, 0b011),           C(4, 0b0011),          C(4, 0b0010),          C(5, 0b00011),
    C(6, 0b000101),        C(6, 0b000100),        C(7, 0b0000100),       C(7, 0b0000101),
    C(7, 0b0000111),       C(8, 0b00000100),      C(8, 0b00000111),      C(9, 0b000011000),
    C(10, 0b0000010111),   C(10, 0b0000011000),   C(10, 0b0000001000),   C(11, 0b00001100111),
    C(11, 0b00001101000),  C(11, 0b00001101100),  C(11, 0b00000110111),  C(11, 0b00000101000),
    C(11, 0b00000010111),  C(11, 0b00000011000),  C(12, 0b000011001010), C(12, 0b000011001011),
    C(12, 0b000011001100), C(12, 0b000011001101), C(12, 0b000001101000), C(12, 0b000001101001),
    C(12, 0b000001101010), C(12, 0b000001101011), C(12, 0b000011010010), C(12, 0b000011010011),
    C(12, 0b000011010100), C(12, 0b000011010101), C(12, 0b000011010110), C(12, 0b000011010111),
    C(12, 0b000001101100), C(12, 0b000001101101), C(12, 0b000011011010), C(12, 0b000011011011),
    C(12, 0b000001010100), C(12, 0b000001010101), C(12, 0b000001010110), C(12, 0b000001010111),
    C(12, 0b000001100100), C(12, 0b000001100101), C(12, 0b000001010010), C(12, 0b000001010011),
    C(12, 0b000000100100), C(12, 0b000000110111), C(12, 0b000000111000), C(12, 0b000000100111),
    C(12, 0b000000101000), C(12, 0b000001011000), C(12, 0b000001011001), C(12, 0b000000101011),
    C(12, 0b000000101100), C(12, 0b000001011010), C(12, 0b000001100110), C(12, 0b000001100111),
};

// ---- table 3: make-up codes, runs 64 to 1728 in steps of 64 ------------------------------------------------

constexpr TkelFaxCode kWhiteMakeUp[27] = {
    C(5, 0b11011),        C(5, 0b10010),        C(6, 0b010111),       C(7, 0b0110111),      C(8, 0b00110110),
    C(8, 0b00110111),     C(8, 0b01100100),     C(8, 0b01100101),     C(8, 0b01101000),     C(8, 0b01100111),
    C(9, 0b011001100),    C(9, 0b011001101),    C(9, 0b011010010),    C(9, 0b011010011),    C(9, 0b011010100),
    C(9, 0b011010101),    C(9, 0b011010110),    C(9, 0b011010111),    C(9, 0b011011000),    C(9, 0b011011001),
    C(9, 0b011011010),    C(9, 0b011011011),    C(9, 0b010011000),    C(9, 0b010011001),    C(9, 0b010011010),
    C(6, 0b011000),       C(9, 0b010011011),
};

constexpr TkelFaxCode kBlackMakeUp[27] = {
    C(10, 0b0000001111),    C(12, 0b000011001000),  C(12, 0b000011001001),  C(12, 0b000001011011),
    C(12, 0b000000110011),  C(12, 0b000000110100),  C(12, 0b000000110101),  C(13, 0b0000001101100),
    C(13, 0b0000001101101), C(13, 0b0000001001010), C(13, 0b0000001001011), C(13, 0b0000001001100),
    C(13, 0b0000001001101), C(13, 0b0000001110010), C(13, 0b0000001110011), C(13, 0b0000001110100),
    C(13, 0b0000001110101), C(13, 0b0000001110110), C(13, 0b0000001110111), C(13, 0b0000001010010),
    C(13, 0b0000001010011), C(13, 0b0000001010100), C(13, 0b0000001010101), C(13, 0b0000001011010),
    C(13, 0b0000001011011), C(13, 0b0000001100100), C(13, 0b0000001100101),
};

// ---- table 3 (extended): make-up codes of both colours, runs 1792 to 2560 ----------------------------------

constexpr TkelFaxCode kExtendedMakeUp[13] = {
    C(11, 0b00000001000),  C(11, 0b00000001100),  C(11, 0b00000001101),  C(12, 0b000000010010),
    C(12, 0b000000010011), C(12, 0b000000010100), C(12, 0b000000010101), C(12, 0b000000010110),
    C(12, 0b000000010111), C(12, 0b000000011100), C(12, 0b000000011101), C(12, 0b000000011110),
    C(12, 0b000000011111),
};

constexpr TkelFaxCode kEOLCode = C(12, 0b000000000001);

// ---- table 4: two-dimensional mode codes, in the order of their mode index ---------------------------------

enum ModeIndex : uint16_t {
  kPass = 0, kHorizontal = 1, kV0 = 2, kVR1 = 3, kVR3 = 5, kVL1 = 6, kVL3 = 8, kExt2D = 9, kExt1D = 10
};

constexpr TkelFaxCode kModeCodes[11] = {
    C(4, 0b0001),       // pass
    C(3, 0b001),        // horizontal
    C(1, 0b1),          // V0
    C(3, 0b011),        // VR1
    C(6, 0b000011),     // VR2
    C(7, 0b0000011),    // VR3
    C(3, 0b010),        // VL1
    C(6, 0b000010),     // VL2
    C(7, 0b0000010),    // VL3
    C(7, 0b0000001),    // extension, two-dimensional
    C(9, 0b000000001),  // extension, one-dimensional
};

// clang-format on

// Offset of a1 from b1 for the vertical modes V0, VR1 to VR3, VL1 to VL3.
constexpr int kVerticalOffset[7] = {0, 1, 2, 3, -1, -2, -3};

// Adds one code to a tree; false when the tree is full or the code collides with another.
template <size_t N>
bool AddCode(std::array<TkelFaxNode, N>& tree, size_t& count, const TkelFaxCode& code, uint16_t value) {
  size_t node = 0;
  for (int i = 0; i < code.Length; ++i) {
    const bool one = (code.Code >> (15 - i)) & 1;
    uint16_t next = one ? tree[node].One : tree[node].Zero;
    if (next == 0) {
      if (count >= N) return false;
      next = static_cast<uint16_t>(count++);
      tree[next] = TkelFaxNode{TkelImageModifiedHuffman::kInnerNode, 0, 0};
      (one ? tree[node].One : tree[node].Zero) = next;
    }
    node = next;
    if (tree[node].Value != TkelImageModifiedHuffman::kInnerNode) return false;  // passes through a leaf
  }
  if (tree[node].Zero || tree[node].One) return false;  // a prefix of another code
  tree[node].Value = value;
  return true;
}

template <size_t N>
void ResetTree(std::array<TkelFaxNode, N>& tree, size_t& count) {
  tree.fill(TkelFaxNode{0, 0, 0});
  tree[0] = TkelFaxNode{TkelImageModifiedHuffman::kInnerNode, 0, 0};
  count = 1;
}

// Terminating codes 0-63, make-up codes 64-1728, EOL, extended make-up codes 1792-2560.
bool BuildColourTree(std::array<TkelFaxNode, TkelImageModifiedHuffman::kColourTreeNodes>& tree,
                     const TkelFaxCode* terminating, const TkelFaxCode* makeUp) {
  size_t count;
  ResetTree(tree, count);
  bool ok = true;
  for (uint16_t i = 0; i < 64; ++i) ok = ok && AddCode(tree, count, terminating[i], i);
  for (uint16_t i = 0; i < 27; ++i) ok = ok && AddCode(tree, count, makeUp[i], static_cast<uint16_t>(64 + 64 * i));
  ok = ok && AddCode(tree, count, kEOLCode, TkelImageModifiedHuffman::kEOL);
  for (uint16_t i = 0; i < 13; ++i)
    ok = ok && AddCode(tree, count, kExtendedMakeUp[i], static_cast<uint16_t>(1792 + 64 * i));
  return ok;
}

void BuildModeTree(std::array<TkelFaxNode, TkelImageModifiedHuffman::kModeTreeNodes>& tree, bool& ok) {
  size_t count;
  ResetTree(tree, count);
  for (uint16_t i = 0; i < 11; ++i) ok = ok && AddCode(tree, count, kModeCodes[i], i);
}

// The code trees, the same for every coder, built once.
struct DecodeTrees {
  std::array<TkelFaxNode, TkelImageModifiedHuffman::kColourTreeNodes> White{}, Black{};
  std::array<TkelFaxNode, TkelImageModifiedHuffman::kModeTreeNodes> Mode{};
  bool ColoursOk = false, ModesOk = true;
};

const DecodeTrees& Trees() {
  static const DecodeTrees trees = [] {
    DecodeTrees t;
    t.ColoursOk = BuildColourTree(t.White, kWhiteTerminating, kWhiteMakeUp) &&
                  BuildColourTree(t.Black, kBlackTerminating, kBlackMakeUp);
    BuildModeTree(t.Mode, t.ModesOk);
    return t;
  }();
  return trees;
}

// Decoding tables: for every value of the next bits, what walking the tree from the root gives.
struct DecodeTables {
  std::array<uint16_t, 1 << TkelImageModifiedHuffman::kWhiteTableBits> White;
  std::array<uint16_t, 1 << TkelImageModifiedHuffman::kBlackTableBits> Black;
  std::array<uint16_t, 1 << TkelImageModifiedHuffman::kModeTableBits> Mode;
};

// Each walk ends within the table's bits, which are as many as the longest code and the longest path into
// no code (eleven zeros and a twelfth) need.
template <size_t N, size_t M>
void FillTable(const std::array<TkelFaxNode, N>& tree, std::array<uint16_t, M>& table) {
  constexpr int kBits = std::countr_zero(M);
  for (uint32_t index = 0; index < M; ++index) {
    uint16_t node = 0, value = TkelImageModifiedHuffman::kInnerNode;
    int taken = kBits;
    for (int i = 0; i < kBits; ++i) {
      node = ((index >> (kBits - 1 - i)) & 1) ? tree[node].One : tree[node].Zero;
      if (node == 0 || tree[node].Value != TkelImageModifiedHuffman::kInnerNode) {
        taken = i + 1;
        if (node != 0) value = tree[node].Value;
        break;
      }
    }
    const uint16_t stored = value == TkelImageModifiedHuffman::kInnerNode ? TkelImageModifiedHuffman::kTableInner
                            : value == TkelImageModifiedHuffman::kEOL    ? TkelImageModifiedHuffman::kTableEOL
                                                                         : value;
    table[index] = static_cast<uint16_t>(taken << 12 | stored);
  }
}

// Made once, from the trees.
const DecodeTables& Tables() {
  static const DecodeTables tables = [] {
    const DecodeTrees& trees = Trees();
    DecodeTables t{};
    if (trees.ColoursOk && trees.ModesOk) {
      FillTable(trees.White, t.White);
      FillTable(trees.Black, t.Black);
      FillTable(trees.Mode, t.Mode);
    }
    return t;
  }();
  return tables;
}

uint64_t LoadBE64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  return v;
}

// First pixel at or after pos whose colour differs from colour (0 white, 1 black); width when none. The
// row needs 8 readable bytes past the byte of any pixel before width, and clear bits past width.
int64_t NextChange(const uint8_t* row, int64_t pos, int64_t width, int colour) {
  const uint64_t flip = colour ? ~uint64_t{0} : 0;
  while (pos < width) {
    const int64_t byte = pos >> 3;
    const uint64_t word = (LoadBE64(row + byte) ^ flip) & (~uint64_t{0} >> (pos & 7));
    if (word) return std::min(byte * 8 + std::countl_zero(word), width);
    pos = byte * 8 + 64;
  }
  return width;
}

void StoreBE64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

}  // namespace

// ---- shared ------------------------------------------------------------------------------------------------

bool TkelImageModifiedHuffman::BitReader::OnlyZerosLeft() const {
  int64_t p = Pos;
  for (; p < Size * 8 && (p & 7); ++p) {
    const int shift = LsbFirst ? static_cast<int>(p & 7) : 7 - static_cast<int>(p & 7);
    if ((Data[p >> 3] >> shift) & 1) return false;
  }
  for (int64_t byte = p >> 3; byte < Size; ++byte)
    if (Data[byte]) return false;
  return true;
}

TkelImageModifiedHuffman::TkelImageModifiedHuffman() { BottomUp_ = true; }

void TkelImageModifiedHuffman::SetImage(HBITMAP Bitmap) {
  TkelImageCompress::SetImage(Bitmap);
  RowBytes_ = (Width_ + 7) / 8;
  // Made again only for another width: a reader binds one coder to every strip of an image in turn, and
  // every row starts its buffers afresh.
  if (Cur_.size() != static_cast<size_t>(Width_ + 8)) {
    RowCopy_.assign(static_cast<size_t>(RowBytes_ + 8), 0);
    Cur_.assign(static_cast<size_t>(Width_ + 8), 0);
    Ref_.assign(static_cast<size_t>(Width_ + 8), 0);
  }
  CurCount_ = RefCount_ = 0;
  Offset_ = Row_ * Stride_;
}

void TkelImageModifiedHuffman::Clear() {
  TkelImageCompress::Clear();
  TreesBuilt_ = false;
  Acc_ = 0;
  AccBits_ = 0;
}

const std::array<TkelFaxNode, TkelImageModifiedHuffman::kColourTreeNodes>& TkelImageModifiedHuffman::WhiteTree() const {
  return Trees().White;
}

const std::array<TkelFaxNode, TkelImageModifiedHuffman::kColourTreeNodes>& TkelImageModifiedHuffman::BlackTree() const {
  return Trees().Black;
}

TkelErrorCode TkelImageModifiedHuffman::InitTables() {
  TreesBuilt_ = Trees().ColoursOk;
  if (!TreesBuilt_) Error_ = EC_MEMORY;
  return TreesBuilt_ ? EC_OK : EC_MEMORY;
}

// Inside the row decoders, which call it for every run.
[[gnu::always_inline]] inline TkelImageModifiedHuffman::Step TkelImageModifiedHuffman::ReadRun(
    BitReader& In, int Colour, int64_t Limit, int64_t& Run, uint16_t& Code) const {
  const DecodeTables& tables = Tables();
  Run = 0;
  for (;;) {
    const bool read = Colour ? ReadCode<kBlackTableBits>(In, tables.Black.data(), Code)
                             : ReadCode<kWhiteTableBits>(In, tables.White.data(), Code);
    if (!read) return Step::End;
    if (Code == kEOL) return Step::Eol;
    if (Code == kInnerNode) return Step::Error;
    Run += Code;
    if (Run > Limit) return Step::Error;  // Code holds a run value: the row grows too long
    if (Code < 64) return Step::Ok;
  }
}

TkelImageModifiedHuffman::Step TkelImageModifiedHuffman::DecodeRow1D(BitReader& In, TkelErrorCode BadCode,
                                                                     TkelErrorCode TooLong, TkelErrorCode& ErrorCode) {
  CurCount_ = 0;
  RowEmpty_ = true;
  int64_t pos = 0;
  int colour = 0;
  for (;;) {
    int64_t run = 0;
    uint16_t code = 0;
    const Step step = ReadRun(In, colour, Width_ - pos, run, code);
    if (step == Step::Eol && (run > 0 || code != kEOL)) RowEmpty_ = false;
    if (step == Step::Error) ErrorCode = code == kInnerNode ? BadCode : TooLong;
    if (step != Step::Ok) {
      Column_ = pos;
      return step;
    }
    RowEmpty_ = false;
    pos += run;
    if (pos == Width_) {
      Column_ = pos;
      return Step::Ok;
    }
    AddChange(pos);
    colour = static_cast<int>(CurCount_ & 1);
  }
}

void TkelImageModifiedHuffman::RenderRow() {
  // Drawn a word of 64 pixels at a time in the row buffer, whose slack holds the last word whole, then
  // copied into place. The runs are in order, so each word is made in a register and stored once.
  uint8_t* row = RowCopy_.data();
  const int32_t* changes = Cur_.data();
  const int64_t count = CurCount_, width = Width_;
  int64_t word = 0;
  uint64_t bits = 0;
  for (int64_t k = 0; k < count; k += 2) {
    int64_t from = changes[k];
    const int64_t to = k + 1 < count ? changes[k + 1] : width;
    while (from < to) {
      const int64_t w = from >> 6;
      for (; word < w; ++word, bits = 0) StoreBE64(row + 8 * word, bits);
      const int64_t end = std::min(to, 64 * w + 64) - 64 * w;
      bits |= (~uint64_t{0} >> (from & 63)) & (end == 64 ? ~uint64_t{0} : ~(~uint64_t{0} >> end));
      from = 64 * w + end;
    }
  }
  for (; 8 * word < RowBytes_; ++word, bits = 0) StoreBE64(row + 8 * word, bits);
  std::memcpy(Bits_ + Row_ * Stride_, row, static_cast<size_t>(RowBytes_));
}

// ---- encoding ----------------------------------------------------------------------------------------------

void TkelImageModifiedHuffman::FindChanges() {
  std::memcpy(RowCopy_.data(), Bits_ + Offset_, static_cast<size_t>(RowBytes_));
  if (Width_ % 8) RowCopy_[RowBytes_ - 1] &= static_cast<uint8_t>(0xFF << (8 - Width_ % 8));
  int64_t n = 0, pos = 0;
  int colour = 0;
  for (;;) {
    pos = NextChange(RowCopy_.data(), pos, Width_, colour);
    if (pos >= Width_) break;
    Cur_[n++] = static_cast<int32_t>(pos);
    colour ^= 1;
  }
  CurCount_ = n;
  for (int i = 0; i < 4; ++i) Cur_[n + i] = static_cast<int32_t>(Width_);
}

void TkelImageModifiedHuffman::PutRun(int64_t Run, int Colour) {
  while (Run >= 1792) {
    const int64_t k = std::min<int64_t>((Run - 1792) / 64, 12);
    PutCode(kExtendedMakeUp[k]);
    Run -= 1792 + 64 * k;
  }
  const TkelFaxCode* makeUp = Colour ? kBlackMakeUp : kWhiteMakeUp;
  while (Run >= 64) {
    const int64_t k = std::min<int64_t>((Run - 64) / 64, 26);
    PutCode(makeUp[k]);
    Run -= 64 + 64 * k;
  }
  PutCode((Colour ? kBlackTerminating : kWhiteTerminating)[Run]);
}

void TkelImageModifiedHuffman::AlignOutput() {
  if (AccBits_ > 0) {
    Buffer_.get()[Written_++] = static_cast<uint8_t>(Acc_ << (8 - AccBits_));
    AccBits_ = 0;
  }
  Acc_ = 0;
}

void TkelImageModifiedHuffman::ReserveRow() {
  // A row costs well under 16 bits per pixel in either coding (each code of at most 13 bits moves at
  // least one pixel on, long runs cost far less than a bit per pixel); 32 bits per pixel plus room for
  // EOLs, tags, EOFB and the alignment byte is a bound with margin.
  const int64_t need = 4 * Width_ + 64;
  while (Capacity_ - Written_ < need) GrowBuffer(need);
}

void TkelImageModifiedHuffman::Code1D() {
  int64_t prev = 0;
  for (int64_t i = 0; i <= CurCount_; ++i) {
    const int64_t end = i < CurCount_ ? Cur_[i] : Width_;
    PutRun(end - prev, static_cast<int>(i & 1));
    prev = end;
  }
}

TkelErrorCode TkelImageModifiedHuffman::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  Error_ = EC_OK;
  Count = 0;
  int64_t rows = Stride_ > 0 ? Processed / Stride_ : 0;
  Processed = 0;
  try {
    if (!Buffer_) GrowBuffer(ImageSize_ / 4);
    Written_ = 0;
    Acc_ = 0;
    AccBits_ = 0;
    for (; Bits_ && rows > 0 && RowInImage(); --rows) {
      Offset_ = Row_ * Stride_;
      ReserveRow();
      FindChanges();
      Code1D();
      AlignOutput();
      NextRow();
      Processed += Stride_;
    }
    Offset_ = Row_ * Stride_;
    Data = Buffer_.get();
    Count = Written_;
  } catch (const std::exception&) {
    Error_ = EC_COMPRESSERROR;
    Count = 0;
  }
  return Error_;
}

// ---- decoding ----------------------------------------------------------------------------------------------

void TkelImageModifiedHuffman::EndOfData(BitReader& In, int64_t RowStart) {
  In.Pos = RowStart;
  if (!In.OnlyZerosLeft()) Error_ = EC_ENDOFDATA;
  In.Pos = In.Size * 8;
}

TkelErrorCode TkelImageModifiedHuffman::FinishDecompress(const BitReader& In, int64_t RowsDone, int64_t& Size,
                                                         int64_t& Processed) {
  Offset_ = RowInImage() ? Row_ * Stride_ : Offset_;
  Processed = RowsDone * Stride_;
  Size = std::max<int64_t>(In.BytesLeft(), 0);
  return Error_;
}

TkelErrorCode TkelImageModifiedHuffman::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  Error_ = EC_OK;
  Processed = 0;
  Input_ = Data;
  if (!TreesBuilt_ && InitTables() != EC_OK) return Error_;
  BitReader in{Data, Data ? std::max<int64_t>(Size, 0) : 0, 0, FillOrder_ == 1};
  int64_t rowsDone = 0;
  try {
    while (Bits_ && RowInImage() && !in.AtEnd()) {
      const int64_t rowStart = in.Pos;
      TkelErrorCode error = EC_OK;
      const Step step = DecodeRow1D(in, EC_COMPRESSERROR, EC_COMPRESSERROR, error);
      if (step == Step::End) {
        EndOfData(in, rowStart);
        break;
      }
      if (step == Step::Eol) {
        Error_ = EC_COMPRESSERROR;
        break;
      }
      if (step == Step::Error) {
        Error_ = error;
        break;
      }
      RenderRow();
      NextRow();
      ++rowsDone;
      Column_ = 0;
      in.AlignByte();
    }
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  return FinishDecompress(in, rowsDone, Size, Processed);
}

// ---- Group 3 and Group 4 -----------------------------------------------------------------------------------

TkelImageCCITT::TkelImageCCITT() = default;

TkelErrorCode TkelImageCCITT::InitTables() {
  if (TkelImageModifiedHuffman::InitTables() != EC_OK) return Error_;
  const bool ok = Trees().ModesOk;
  if (!ok) {
    TreesBuilt_ = false;
    Error_ = EC_MEMORY;
  }
  return ok ? EC_OK : EC_MEMORY;
}

const std::array<TkelFaxNode, TkelImageModifiedHuffman::kModeTreeNodes>& TkelImageCCITT::ModeTree() const {
  return Trees().Mode;
}

void TkelImageCCITT::SwapRows() {
  std::swap(Cur_, Ref_);
  RefCount_ = CurCount_;
  for (int i = 0; i < 4; ++i) Ref_[RefCount_ + i] = static_cast<int32_t>(Width_);
  CurCount_ = 0;
}

void TkelImageCCITT::Code2D() {
  int64_t a0 = -1;
  int colour = 0;
  int64_t ci = 0, ri = 0;
  while (a0 < Width_) {
    while (Cur_[ci] <= a0) ++ci;
    const int64_t a1 = Cur_[ci];
    while (Ref_[ri] <= a0) ++ri;
    // b1 changes the reference row to the colour opposite a0's: to black at even indexes.
    const int64_t j = (ri & 1) == colour ? ri : ri + 1;
    const int64_t b1 = Ref_[j], b2 = Ref_[j + 1];
    if (b2 < a1) {
      PutCode(kModeCodes[kPass]);
      a0 = b2;
    } else if (a1 - b1 >= -3 && a1 - b1 <= 3) {
      const int64_t d = a1 - b1;
      PutCode(kModeCodes[d == 0 ? int64_t{kV0} : d > 0 ? kVR1 + d - 1 : kVL1 - d - 1]);
      a0 = a1;
      colour ^= 1;
    } else {
      const int64_t a2 = Cur_[ci + 1];
      PutCode(kModeCodes[kHorizontal]);
      PutRun(a1 - std::max<int64_t>(a0, 0), colour);
      PutRun(a2 - a1, colour ^ 1);
      a0 = a2;
    }
  }
}

TkelErrorCode TkelImageCCITT::Compress(const uint8_t*& Data, int64_t& Count, int64_t& Processed) {
  Error_ = EC_OK;
  Count = 0;
  int64_t rows = Stride_ > 0 ? Processed / Stride_ : 0;
  Processed = 0;
  if (Mode_ > 2) return Error_ = EC_BADDECOMPRESSION;
  try {
    if (!Buffer_) GrowBuffer(ImageSize_ / 4);
    Written_ = 0;
    Acc_ = 0;
    AccBits_ = 0;
    rows = Bits_ && RowInImage() ? std::min(rows, BottomUp_ ? Row_ + 1 : Height_ - Row_) : 0;
    // Every call is a piece of its own: an EOL (and a one-dimensional row) first, a white reference row.
    RowCoding_ = Mode_;
    int twoDimensional = 0;
    ResetReference();
    if (rows > 0 && Mode_ != 2) {
      ReserveRow();
      PutEOL();
      if (Mode_ == 1) PutBits(1, 1);
    }
    for (int64_t r = 0; r < rows; ++r) {
      Offset_ = Row_ * Stride_;
      ReserveRow();
      FindChanges();
      switch (RowCoding_) {
        case 0: Code1D(); break;
        case 1:
          Code1D();
          RowCoding_ = 2;
          twoDimensional = 0;
          break;
        default:
          Code2D();
          if (Mode_ == 1 && ++twoDimensional == 3) RowCoding_ = 1;
          break;
      }
      if (Mode_ != 2) {
        PutEOL();
        if (Mode_ == 1) PutBits(RowCoding_ == 2 ? 0 : 1, 1);
      }
      SwapRows();
      NextRow();
      Processed += Stride_;
    }
    if (rows > 0 && Mode_ == 2 && !RowInImage()) {
      PutEOL();  // EOFB
      PutEOL();
    }
    AlignOutput();
    Offset_ = RowInImage() ? Row_ * Stride_ : Offset_;
    Data = Buffer_.get();
    Count = Written_;
  } catch (const std::exception&) {
    Error_ = EC_COMPRESSERROR;
    Count = 0;
  }
  return Error_;
}

bool TkelImageCCITT::ReadTag(BitReader& In) {
  if (Mode_ != 1) return true;
  const int tag = In.Bit();
  if (tag < 0) return false;
  RowCoding_ = tag ? 0 : 2;
  return true;
}

bool TkelImageCCITT::FindEOL(BitReader& In) {
  // Eleven zeros and a one; any number of fill zeros may come before the one.
  int64_t zeros = 0;
  for (;;) {
    const int bit = In.Bit();
    if (bit < 0) return false;
    if (bit == 0) {
      ++zeros;
    } else if (zeros >= 11) {
      return ReadTag(In);
    } else {
      zeros = 0;
    }
  }
}

TkelImageModifiedHuffman::Step TkelImageCCITT::DecodeRow2D(BitReader& Reader, TkelErrorCode& ErrorCode) {
  // The bit position and the row's changing elements are kept in locals while it is decoded (the hot loop of
  // Group 4).
  BitReader In = Reader;
  const uint16_t* modes = Tables().Mode.data();
  const int32_t* ref = Ref_.data();
  int32_t* cur = Cur_.data();
  int64_t count = 0;
  auto add = [&](int64_t pos) {  // as AddChange
    if (count > 0 && cur[count - 1] == pos) {
      --count;
    } else {
      cur[count++] = static_cast<int32_t>(pos);
    }
  };
  const int64_t width = Width_;
  bool empty = true;
  int64_t a0 = -1, ri = 0;
  Step result = Step::Ok;
  while (a0 < width) {
    const uint32_t next = In.Peek(16);
    // No mode code starts with eleven zeros: an EOL (or the padding at the end).
    if ((next >> 5) == 0) {
      result = In.BitsLeft() >= 12 ? Step::Eol : Step::End;
      break;
    }
    const int colour = static_cast<int>(count & 1);
    while (ref[ri] <= a0) ++ri;
    const int64_t j = (ri & 1) == colour ? ri : ri + 1;
    const int64_t b1 = ref[j];
    // V0, by far the commonest code, is a lone 1. The reference row's changes rise strictly to the width, so
    // b1 lies past a0 and within the row: a1 = b1 needs no checks.
    if (next & 0x8000) {
      ++In.Pos;
      empty = false;
      if (b1 < width) add(b1);
      a0 = b1;
      continue;
    }
    uint16_t mode = 0;
    if (!Lookup(In, next >> (16 - kModeTableBits), modes, mode)) {
      result = Step::End;
      break;
    }
    empty = false;
    const int64_t b2 = ref[j + 1];
    const int64_t start = std::max<int64_t>(a0, 0);
    if (mode >= kV0 && mode <= kVL3) {
      const int64_t a1 = b1 + kVerticalOffset[mode - kV0];
      if (a1 > width) {
        ErrorCode = EC_BADDECOMPRESSION;
        result = Step::Error;
        break;
      }
      if (a1 < start) {
        ErrorCode = EC_DECOMPRESSERROR;  // a run that goes backwards
        result = Step::Error;
        break;
      }
      if (a1 < width) add(a1);
      a0 = a1;
    } else if (mode == kPass) {
      a0 = b2;
    } else if (mode == kHorizontal) {
      int64_t run1 = 0, run2 = 0;
      uint16_t code = 0;
      Step step = ReadRun(In, colour, width - start, run1, code);
      if (step == Step::Ok) step = ReadRun(In, colour ^ 1, width - start - run1, run2, code);
      if (step == Step::Error) ErrorCode = code == kInnerNode ? EC_DECOMPRESSERROR : EC_BADDECOMPRESSION;
      if (step == Step::Eol) {
        ErrorCode = EC_DECOMPRESSERROR;  // an EOL inside a mode's runs
        step = Step::Error;
      }
      if (step != Step::Ok) {
        result = step;
        break;
      }
      const int64_t a1 = start + run1, a2 = a1 + run2;
      if (a1 < width) add(a1);
      if (a2 < width) add(a2);
      a0 = a2;
    } else {
      ErrorCode = mode == kExt2D || mode == kExt1D ? EC_BADCOMPRESSION : EC_DECOMPRESSERROR;
      result = Step::Error;
      break;
    }
  }
  CurCount_ = count;
  RowEmpty_ = empty;
  Column_ = std::clamp<int64_t>(a0, 0, width);
  Reader.Pos = In.Pos;
  return result;
}

TkelErrorCode TkelImageCCITT::Decompress(const uint8_t* Data, int64_t& Size, int64_t& Processed) {
  Error_ = EC_OK;
  Processed = 0;
  Input_ = Data;
  if (Mode_ > 2) return Error_ = EC_BADDECOMPRESSION;
  if (!TreesBuilt_ && InitTables() != EC_OK) return Error_;
  BitReader in{Data, Data ? std::max<int64_t>(Size, 0) : 0, 0, FillOrder_ == 1};
  int64_t rowsDone = 0;
  try {
    // Each strip starts afresh: white reference row, and Group 3 data synchronised on an EOL.
    ResetReference();
    RowCoding_ = Mode_ == 2 ? 2 : 0;
    bool more = Bits_ && (Mode_ == 2 || FindEOL(in));
    while (more && RowInImage()) {
      const int64_t rowStart = in.Pos;
      if (Mode_ == 2 && in.ZerosAhead(11)) break;  // EOFB, or the padding after the last row
      TkelErrorCode error = EC_OK;
      const Step step =
          RowCoding_ == 2 ? DecodeRow2D(in, error) : DecodeRow1D(in, EC_DECOMPRESSERROR, EC_BADDECOMPRESSION, error);
      if (step == Step::End) {
        EndOfData(in, rowStart);
        break;
      }
      if (step == Step::Error) {
        Error_ = error;
        break;
      }
      if (step == Step::Eol) {
        if (Mode_ == 2 || !RowEmpty_) {
          Error_ = EC_DECOMPRESSERROR;  // a row cut short
          break;
        }
        // An EOL right after an EOL: no row. A one-dimensional row has read the EOL as its code already.
        more = RowCoding_ == 2 ? FindEOL(in) : ReadTag(in);
        continue;
      }
      RenderRow();
      SwapRows();
      NextRow();
      ++rowsDone;
      Column_ = 0;
      if (RowInImage() && Mode_ != 2) more = FindEOL(in);
    }
  } catch (const std::exception&) {
    Error_ = EC_DECOMPRESSERROR;
  }
  return FinishDecompress(in, rowsDone, Size, Processed);
}
