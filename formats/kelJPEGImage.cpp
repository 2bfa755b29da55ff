/*
 * Encodes a bitmap as a JPEG file. WriteImage checks the pixel format and dimensions, builds the
 * frame, quantisation tables, components and their buffers, and writes the markers. PrepareSamples
 * then turns each MCU row of pixels into component samples and transforms every 8x8 block into
 * each component's coefficient array. WriteBaseline codes one full-spectrum scan; WriteProgressive
 * codes a fixed script of scans. Each coding step runs twice over the same blocks in the same
 * order: a counting pass that fills symbol frequencies for Huffman tables, then a writing pass
 * that puts bits through BitWriter, which handles the 0xFF byte stuffing.
 */
#include "kelJPEGImage.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>
#include <type_traits>

#include "formats/kelImageFileMgr.h"
#include "formats/kelJPEGColor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The example tables of T.81 Annex K (K.1 luminance, K.2 chrominance), natural order.
constexpr uint8_t kLuminanceTable[64] = {
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,  14, 13, 16, 24,  40,  57,
    69, 56, 14, 17, 22,  29,  51,  87,  80, 62, 18, 22, 37,  56,  68,  109, 103, 77, 24, 35,  55,  64,
    81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99,
};
constexpr uint8_t kChrominanceTable[64] = {
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
};

constexpr uint16_t kSOI = 0xFFD8, kEOI = 0xFFD9, kSOF0 = 0xFFC0, kSOF2 = 0xFFC2, kDHT = 0xFFC4, kSOS = 0xFFDA,
                   kDQT = 0xFFDB, kAPP0 = 0xFFE0, kCOM = 0xFFFE;
// 2^15 - 1: a run this long is written at once, so EmitEOBRun's r is at most 14 and the symbol is
// at most 0xE0.
constexpr uint32_t kMaxEOBRun = 32767;
// Room for the YCbCr of a palette's 256 colours.
constexpr int64_t kLookupBytes = 256 * sizeof(kel_jpeg::YCbCr);
// The longest comment one COM segment holds (its length field counts itself and the closing zero).
constexpr size_t kMaxCommentBytes = 65532;

// ---- entropy-coded output ---------------------------------------------------------------------------------

// Bits most significant first into a byte buffer, each 0xFF followed by 0x00, handed to the buffered stream
// in large pieces. Finish pads the last byte with 1-bits, as the stream's own bit writer does.
class BitWriter {
 public:
  explicit BitWriter(TkelBufferStream& Stream) : Stream_(Stream) {}
  ~BitWriter() = default;

  // Bits holds nothing above its Count low bits; Count is at most 32.
  void Put(uint32_t Bits, int Count) {
    Acc_ = (Acc_ << Count) | Bits;
    Count_ += Count;
    if (Count_ >= 32) Drain32();
  }
  // Example: 13 pending bits get a pad of 3 one-bits, making 16, which Drain emits as two bytes.
  void Finish() {
    if (Count_ & 7) {
      const int pad = 8 - (Count_ & 7);
      Acc_ = (Acc_ << pad) | ((1u << pad) - 1);
      Count_ += pad;
    }
    Drain();
    Stream_.Write(Buffer_, Used_);
    Used_ = 0;
    Acc_ = 0;
    Count_ = 0;
  }

 private:
  // The oldest 32 bits: four bytes at once when none of them is 0xFF (nothing to stuff).
  void Drain32() {
    Count_ -= 32;
    const auto word = static_cast<uint32_t>(Acc_ >> Count_);
    // word has a 0xFF byte exactly when ~word has a zero byte, and the subtract-and-mask test is
    // nonzero exactly when some byte of ~word is zero. Example: word 0x12FF3400 takes the bytewise
    // path, which writes 12 FF 00 34 00.
    if (((~word - 0x01010101u) & word & 0x80808080u) == 0) {
      // Stored big-endian so the oldest bit comes out first in the file.
      const uint32_t bigEndian = std::endian::native == std::endian::little ? __builtin_bswap32(word) : word;
      std::memcpy(Buffer_ + Used_, &bigEndian, 4);
      Used_ += 4;
    } else {
      for (int shift = 24; shift >= 0; shift -= 8) Emit(static_cast<uint8_t>(word >> shift));
    }
    HandOverIfFull();
  }

  void Drain() {
    while (Count_ >= 8) {
      Count_ -= 8;
      Emit(static_cast<uint8_t>(Acc_ >> Count_));
    }
    HandOverIfFull();
  }

  void Emit(uint8_t byte) {
    Buffer_[Used_++] = byte;
    if (byte == 0xFF) Buffer_[Used_++] = 0x00;
  }

  // The 32 spare bytes cover the most one drain can add before the next check: four bytes, each
  // possibly followed by a stuffed zero.
  void HandOverIfFull() {
    if (Used_ > sizeof Buffer_ - 32) {
      Stream_.Write(Buffer_, Used_);
      Used_ = 0;
    }
  }

  TkelBufferStream& Stream_;
  // Pending bits, the newest in the low Count_ bits.
  uint64_t Acc_ = 0;
  int Count_ = 0;
  size_t Used_ = 0;
  uint8_t Buffer_[32768];
};

// One Huffman table of a scan: the symbol counts of the counting pass, then the codes for writing.
struct EncodeTable {
  // Filled by CountingSink, read by BuildEncodeTable.
  uint32_t Frequency[256];
  uint32_t Code[256];
  // 0 means the symbol got no code; WritingSink refuses to write such a symbol.
  uint8_t Length[256];
  // Not owned: points at one of the image's DC or AC tables, which also gives the DHT segment.
  TkelHuffmanJPEG* Table = nullptr;
  void ClearCounts() { std::memset(Frequency, 0, sizeof Frequency); }
};

// The two passes share the block coders; the sinks decide whether a symbol is counted or written.
struct CountingSink {
  // Read with if constexpr so the counting pass skips work that only produces bits.
  static constexpr bool kWrites = false;
  void Symbol(EncodeTable& t, int s) { ++t.Frequency[s]; }
  void SymbolBits(EncodeTable& t, int s, uint32_t, int) { ++t.Frequency[s]; }
  void Bits(uint32_t, int) {}
};

struct WritingSink {
  static constexpr bool kWrites = true;
  BitWriter& Writer;
  // Throws when a symbol has no code, which is how a failed or incomplete table build shows up.
  static void Check(const EncodeTable& t, int s) {
    if (s > 255) throw EJPEGException("JPEG Fatal error, Value is too large > JPEGMaxHuffmanCodes");
    if (t.Length[s] == 0) throw EJPEGException("JPEG Encoding, Missing Huffman code!");
  }
  void Symbol(EncodeTable& t, int s) {
    Check(t, s);
    Writer.Put(t.Code[s], t.Length[s]);
  }
  void SymbolBits(EncodeTable& t, int s, uint32_t bits, int count) {
    Check(t, s);
    // Code and extra bits go in one Put. Lengths are clamped to 16 in BuildEncodeTable, so the
    // total stays within Put's 32-bit limit while count is at most 16.
    Writer.Put((t.Code[s] << count) | bits, t.Length[s] + count);
  }
  void Bits(uint32_t bits, int count) { Writer.Put(bits, count); }
};

// Size category: 5 gives 3, 1 gives 1, 0 gives 0.
inline int BitSize(uint32_t magnitude) { return magnitude ? 32 - std::countl_zero(magnitude) : 0; }
// 1u << 32 is undefined, so 32 is handled on its own.
inline uint32_t LowBits(int n) { return n >= 32 ? ~0u : (1u << n) - 1; }
// The coefficient at zigzag position k.
inline int At(const int16_t* block, int k) { return block[kJPEGZigzagToNatural[k]]; }

// A value in its size category: the symbol's size and the low size bits of v (v - 1 when negative).
template <class Sink>
inline void EmitValue(Sink& sink, EncodeTable& t, int runBits, int v) {
  // Example: v = -5 has magnitude 5 and size 3. v - 1 = -6 keeps the low bits 010, which the
  // decoder reads as a leading 0, meaning negative: 2 - 7 = -5. v = 0 gives size 0 and no extra
  // bits.
  const uint32_t magnitude = static_cast<uint32_t>(v < 0 ? -v : v);
  const int size = BitSize(magnitude);
  const uint32_t bits = static_cast<uint32_t>(v < 0 ? v - 1 : v) & LowBits(size);
  sink.SymbolBits(t, runBits | size, bits, size);
}

template <class Sink>
inline void EmitEOBRun(Sink& sink, EncodeTable& t, uint32_t& run) {
  // run must be nonzero, because countl_zero(0) would make r = -1; every caller checks this.
  // Example: run 5 gives r = 2, symbol 0x20 and bits 01, and the decoder adds 2^2 back.
  const int r = 31 - std::countl_zero(run);
  sink.SymbolBits(t, r << 4, run & LowBits(r), r);
  run = 0;
}

// T.81 F.1.2: DC difference, then the AC coefficients in zigzag order with ZRL and EOB.
// Significant: the block's JPEGSignificantMask with Al 0.
template <class Sink>
inline void CodeBlockBaseline(const int16_t* block, uint64_t significant, int32_t& predictor, EncodeTable& dc, EncodeTable& ac,
                              Sink& sink) {
  // The predictor is per component and starts at 0 at the beginning of each pass.
  EmitValue(sink, dc, 0, block[0] - predictor);
  predictor = block[0];
  // Bit k stands for zigzag position k, as At reads it. The DC bit is removed because DC was coded
  // above.
  uint64_t mask = significant & ~uint64_t{1};
  int last = 0;
  while (mask) {
    const int k = std::countr_zero(mask);
    mask &= mask - 1;
    // Example: previous nonzero at 3 and next at 40 leaves 36 zeros. Two ZRL symbols cover 32,
    // then symbol 0x4s codes the last 4.
    int run = k - last - 1;
    while (run > 15) {
      sink.Symbol(ac, 0xF0);
      run -= 16;
    }
    EmitValue(sink, ac, run << 4, At(block, k));
    last = k;
  }
  // No EOB when the last nonzero coefficient is at position 63, because the block already ends
  // there.
  if (last < 63) sink.Symbol(ac, 0x00);
}

// T.81 G.1.2.1: the DC value shifted right by Al (towards minus infinity), coded as a difference.
template <class Sink>
inline void CodeBlockDCFirst(int16_t DC, int Al, int32_t& predictor, EncodeTable& dc, Sink& sink) {
  // An arithmetic shift rounds towards minus infinity: DC -5 with Al 1 gives -3.
  const int value = DC >> Al;
  EmitValue(sink, dc, 0, value - predictor);
  predictor = value;
}

// T.81 G.1.2.2: one band of AC coefficients divided by 2^Al (towards zero), with end-of-band runs.
template <class Sink>
inline void CodeBlockACFirst(const int16_t* block, int Ss, int Se, int Al, EncodeTable& ac, uint32_t& eobRun, Sink& sink) {
  // The band mask restricts coding to positions Ss..Se of this scan.
  uint64_t mask = JPEGSignificantMask(block, Al) & JPEGRangeMask(Ss, Se);
  int last = Ss - 1;
  while (mask) {
    const int k = std::countr_zero(mask);
    mask &= mask - 1;
    // A pending run describes earlier blocks, so it must be written before this block's first
    // symbol.
    if (eobRun) EmitEOBRun(sink, ac, eobRun);
    int run = k - last - 1;
    while (run > 15) {
      sink.Symbol(ac, 0xF0);
      run -= 16;
    }
    // Dividing the magnitude rounds towards zero: -5 with Al 1 gives -2, not the -3 that DC gets.
    const int v = At(block, k), magnitude = std::abs(v) >> Al;
    EmitValue(sink, ac, run << 4, v < 0 ? -magnitude : magnitude);
    last = k;
  }
  // A block with nothing left in the band joins the run instead of writing its own EOB.
  if (last < Se && ++eobRun == kMaxEOBRun) EmitEOBRun(sink, ac, eobRun);
}

// ---- sample preparation ---------------------------------------------------------------------------------

void ReplicateEdge(uint8_t* row, int64_t filled, int64_t pitch) {
  // Repeats the last sample across the row's padding so edge blocks extend the picture's edge;
  // does nothing when filled is 0 or reaches pitch.
  if (filled > 0 && filled < pitch) std::memset(row + filled, row[filled - 1], static_cast<size_t>(pitch - filled));
}

}  // namespace

// ---- components ---------------------------------------------------------------------------------------------

TkelJPEGComponent::TkelJPEGComponent(uint8_t Id_, TkelBufferStream* Stream_) : Id(Id_), Stream(Stream_) {}

// H and V must be set first. Example, colour at 100 pixels wide with Hmax 2: McuColumns is 7 and
// Pitch is 112. Y has HRatio 1, BlocksPerRow 14 and ImageBlocksPerRow 13. Chroma has HRatio 2,
// BlocksPerRow 7 and ImageBlocksPerRow 7. The image counts cover only the picture and serve
// non-interleaved scans; the others include MCU padding.
void TkelJPEGComponent::SetGeometry(int McuColumns, int McuRows, int FrameHmax, int FrameVmax, int Width, int Height) {
  Hmax = FrameHmax;
  Vmax = FrameVmax;
  HRatio = Hmax / H;
  VRatio = Vmax / V;
  BlocksPerRow = H * McuColumns;
  BlockRows = V * McuRows;
  ImageBlocksPerRow = static_cast<int>((int64_t{Width} + 8 * HRatio - 1) / (8 * HRatio));
  ImageBlockRows = static_cast<int>((int64_t{Height} + 8 * VRatio - 1) / (8 * VRatio));
  Pitch = int64_t{McuColumns} * 8 * Hmax;
}

// ---- the image-file object ----------------------------------------------------------------------------------

TkelJPEGImage::TkelJPEGImage() { BufferStream_.SetBigEndian(true); }

std::unique_ptr<TkelImageFile> MakeJPEGImage(TkelFileFormat, const TkelImageFileMgr& Manager) {
  auto jpeg = std::make_unique<TkelJPEGImage>();
  jpeg->SetSamplingMode(Manager.JPEGSampling());
  return jpeg;
}

TkelJPEGImage::~TkelJPEGImage() = default;

// Empties every slot, so ComponentById then hands out slots from the first one.
void TkelJPEGImage::FreeComponents() {
  for (auto& c : Components_) c.reset();
  ComponentCount_ = 0;
  ScanCount_ = 0;
}

// Returns the component with this Id, otherwise creates it in the first empty slot, or returns
// nullptr when every slot is taken. After FreeComponents, Ids 1, 2 and 3 land in slots 0, 1 and 2,
// which the Components_[i] indexing elsewhere depends on.
TkelJPEGComponent* TkelJPEGImage::ComponentById(uint8_t Id) {
  for (auto& c : Components_)
    if (c && c->Id == Id) return c.get();
  for (auto& c : Components_) {
    if (!c) {
      c = std::make_unique<TkelJPEGComponent>(Id, &BufferStream_);
      ++ComponentCount_;
      return c.get();
    }
  }
  return nullptr;
}

// y counts from the top of the picture. A bottom-up bitmap stores the bottom row first, so with
// Height 10, y 0 is memory row 9.
uint8_t* TkelJPEGImage::PictureRow(int64_t y) const {
  return Bits_ + (TopDown_ ? y : int64_t{Height_} - 1 - y) * Stride_;
}

// Quality 0 keeps the example tables; 100 and above scale every entry down to the clamp minimum of
// 1. Values are stored in zigzag order and clamped to 1..255, because the DQT segments carry 8-bit
// entries and a zero divisor is not allowed.
void TkelJPEGImage::QualityToQuantTables(int Quality, TkelQuantTable& Luminance, TkelQuantTable& Chrominance) {
  double scale;
  if (Quality == 0) {
    scale = 1.0;
  } else if (Quality >= 100) {
    scale = 0.0001;
  } else {
    scale = 10 - 4.958675 * Log10(Quality);
  }
  auto fill = [scale](const uint8_t* example, TkelQuantTable& table, uint8_t id) {
    table.Id = id;
    for (int z = 0; z < 64; ++z) {
      const double v = std::nearbyint(example[kJPEGZigzagToNatural[z]] * scale);  // ties to even
      table.Values[z] = static_cast<uint16_t>(std::clamp(v, 1.0, 255.0));
    }
  };
  fill(kLuminanceTable, Luminance, 0);
  fill(kChrominanceTable, Chrominance, 1);
}

// ---- writer ---------------------------------------------------------------------------------------------------

void TkelJPEGImage::WriteJFIFHeader() {
  // Without image info the header declares units 0 and a 1:1 aspect.
  uint8_t units = 0;
  uint16_t xDensity = 1, yDensity = 1;
  if (ImageInfo_) {
    TkelImageInfo& info = *ImageInfo_;
    // A zero resolution cannot be written as a density, so only the aspect is written. Units other
    // than inch, centimetre and none are written as inch, with the value left unconverted.
    if (info.XResolution() == 0 || info.YResolution() == 0) {
      info.SetResolutionUnit(RU_NONE);
    } else if (info.ResolutionUnit() > RU_CENTIMETER && info.ResolutionUnit() != RU_NONE) {
      info.SetResolutionUnit(RU_INCH);
    }
    auto density = [](double v) {
      // The low 16 bits of the rounded value, as the field takes it.
      const double r = std::nearbyint(std::clamp(v, -1e15, 1e15));
      return static_cast<uint16_t>(static_cast<int64_t>(r) & 0xFFFF);
    };
    switch (info.ResolutionUnit()) {
      case RU_INCH:
        units = 1;
        xDensity = density(info.XResolution());
        yDensity = density(info.YResolution());
        break;
      case RU_CENTIMETER:
        units = 2;
        xDensity = density(info.XResolution());
        yDensity = density(info.YResolution());
        break;
      default:  // aspect only
        units = 0;
        xDensity = info.AspectX();
        yDensity = info.AspectY();
        break;
    }
  }
  // Identifier with its closing zero, version 1.01, units, two big-endian densities, and a 0x0
  // thumbnail. The length 16 is these 14 bytes plus the length field.
  const uint8_t header[14] = {'J', 'F', 'I', 'F', 0, 1, 1, units, static_cast<uint8_t>(xDensity >> 8), static_cast<uint8_t>(xDensity),
                              static_cast<uint8_t>(yDensity >> 8), static_cast<uint8_t>(yDensity), 0, 0};
  BufferStream_.WriteWord(kAPP0);
  BufferStream_.WriteWord(16);
  BufferStream_.Write(header, sizeof header);
}

void TkelJPEGImage::WriteComment() {
  if (!ImageInfo_ || ImageInfo_->Description().empty()) return;
  const std::string& text = ImageInfo_->Description();
  // Example of the cut: when a three-byte character starts at byte 65531, text[65532] is a
  // continuation byte, so length backs up to 65531 and the whole character is left out.
  size_t length = text.size();
  if (length > kMaxCommentBytes) {
    // Cut before a character, never inside one.
    length = kMaxCommentBytes;
    while (length > 0 && (static_cast<uint8_t>(text[length]) & 0xC0) == 0x80) --length;
  }
  BufferStream_.WriteWord(kCOM);
  // Text, closing zero and the two-byte length field: at most 65532 + 3 = 65535.
  BufferStream_.WriteWord(static_cast<uint16_t>(length + 3));
  BufferStream_.Write(text.data(), static_cast<int64_t>(length));
  const uint8_t zero = 0;
  BufferStream_.Write(&zero, 1);
}

void TkelJPEGImage::WriteMarkers(bool Progressive) {
  BufferStream_.WriteWord(kSOI);
  WriteJFIFHeader();
  WriteComment();
  BufferStream_.WriteWord(Progressive ? kSOF2 : kSOF0);
  // Length field, 6 fixed bytes and 3 bytes per component.
  BufferStream_.WriteWord(static_cast<uint16_t>(8 + 3 * Frame_.Count));
  uint8_t frame[6 + 3 * kMaxComponents];
  frame[0] = Frame_.Precision;
  frame[1] = static_cast<uint8_t>(Frame_.Lines >> 8);
  frame[2] = static_cast<uint8_t>(Frame_.Lines);
  frame[3] = static_cast<uint8_t>(Frame_.SamplesPerLine >> 8);
  frame[4] = static_cast<uint8_t>(Frame_.SamplesPerLine);
  frame[5] = Frame_.Count;
  for (int i = 0; i < Frame_.Count; ++i) {
    frame[6 + 3 * i] = Frame_.Components[i].Id;
    frame[7 + 3 * i] = Frame_.Components[i].Sampling;
    frame[8 + 3 * i] = Frame_.Components[i].Table;
  }
  BufferStream_.Write(frame, 6 + 3 * Frame_.Count);
  // One quantisation table for grey, two for colour. Length 67 is the field itself, the id byte
  // and 64 entries.
  for (int t = 0; t < (Frame_.Count == 3 ? 2 : 1); ++t) {
    uint8_t table[65];
    table[0] = QuantTables_[t].Id;
    for (int z = 0; z < 64; ++z) table[1 + z] = static_cast<uint8_t>(QuantTables_[t].Values[z]);
    BufferStream_.WriteWord(kDQT);
    BufferStream_.WriteWord(67);
    BufferStream_.Write(table, sizeof table);
  }
}

// Grey uses one 8-row MCU row. WhiteIsZero samples are inverted so that 0 is black.
void TkelJPEGImage::PrepareGreyRows(int McuRow, int Interpretation) {
  TkelJPEGComponent& c = *Components_[0];
  for (int i = 0; i < 8; ++i) {
    const int64_t y = std::min<int64_t>(int64_t{McuRow} * 8 + i, Height_ - 1);
    uint8_t* out = c.SampleBuffer.data() + i * c.Pitch;
    // Rows below the picture copy the buffer row above. Example: Height 10 at McuRow 1 reads rows
    // 8 and 9, and i = 2..7 repeat row 9. i = 0 is always inside the picture, because McuRows is
    // rounded up.
    if (int64_t{McuRow} * 8 + i > y && i > 0) {
      std::memcpy(out, out - c.Pitch, static_cast<size_t>(c.Pitch));  // rows below repeat the last one
      continue;
    }
    const uint8_t* in = PictureRow(y);
    if (Interpretation == CI_WHITEISZERO) {
      for (int x = 0; x < Width_; ++x) out[x] = static_cast<uint8_t>(255 - in[x]);
    } else {
      std::memcpy(out, in, static_cast<size_t>(Width_));
    }
    ReplicateEdge(out, Width_, c.Pitch);
  }
}

void TkelJPEGImage::PrepareColourRows(int McuRow) {
  // Full-resolution samples of the MCU row for each component; Y is its own sample buffer, Cb and Cr are
  // downsampled from the scratch rows into theirs.
  TkelJPEGComponent& yc = *Components_[0];
  TkelJPEGComponent& cb = *Components_[1];
  TkelJPEGComponent& cr = *Components_[2];
  const int64_t pitch = yc.Pitch;
  // Scratch layout: McuHeight full Cb rows, McuHeight full Cr rows, the palette lookup, then up to
  // Vmax horizontally averaged rows.
  uint8_t* cbFull = Scratch_.Memory();
  uint8_t* crFull = cbFull + McuHeight_ * pitch;
  for (int i = 0; i < McuHeight_; ++i) {
    const int64_t wanted = int64_t{McuRow} * McuHeight_ + i;
    const int64_t y = std::min<int64_t>(wanted, Height_ - 1);
    uint8_t* yRow = yc.SampleBuffer.data() + i * pitch;
    uint8_t* cbRow = cbFull + i * pitch;
    uint8_t* crRow = crFull + i * pitch;
    if (wanted > y && i > 0) {
      std::memcpy(yRow, yRow - pitch, static_cast<size_t>(pitch));
      std::memcpy(cbRow, cbRow - pitch, static_cast<size_t>(pitch));
      std::memcpy(crRow, crRow - pitch, static_cast<size_t>(pitch));
      continue;
    }
    const uint8_t* in = PictureRow(y);
    // 8-bit pixels are palette indices, converted through the lookup PrepareSamples built.
    if (BitCount_ == 8) {
      const auto* lookup = reinterpret_cast<const kel_jpeg::YCbCr*>(Scratch_.Memory() + 2 * McuHeight_ * pitch);
      for (int x = 0; x < Width_; ++x) {
        const kel_jpeg::YCbCr& v = lookup[in[x]];
        yRow[x] = v.Y;
        cbRow[x] = v.Cb;
        crRow[x] = v.Cr;
      }
    } else {
      // Rows go top first, downwards in the memory of a bottom-up bitmap, where the processor does not
      // fetch ahead by itself: the next row's start is fetched while this one is converted.
      if (y + 1 < Height_) {
        const uint8_t* next = PictureRow(y + 1);
        for (int offset = 0; offset < 1024; offset += 64) __builtin_prefetch(next + offset);
      }
      // Step 3 or 4 bytes per pixel, from BitCount_ 24 or 32.
      kel_jpeg::ConvertBGRRow(in, BitCount_ / 8, Width_, yRow, cbRow, crRow);
    }
    ReplicateEdge(yRow, Width_, pitch);
    ReplicateEdge(cbRow, Width_, pitch);
    ReplicateEdge(crRow, Width_, pitch);
  }
  uint8_t* across = Scratch_.Memory() + 2 * McuHeight_ * pitch + kLookupBytes;
  for (TkelJPEGComponent* c : {&cb, &cr}) {
    uint8_t* full = c == &cb ? cbFull : crFull;
    const int64_t count = int64_t{c->BlocksPerRow} * 8;
    // Chroma row j averages full rows 2j and 2j+1. count outputs consume 2 count = pitch inputs,
    // so V*8 chroma rows use all McuHeight full rows.
    if (c->HRatio == 2 && c->VRatio == 2) {
      for (int j = 0; j < c->V * 8; ++j)
        kel_jpeg::Downsample2x2(full + int64_t{2 * j} * pitch, full + int64_t{2 * j + 1} * pitch, static_cast<int>(count),
                                c->SampleBuffer.data() + j * pitch);
      continue;
    }
    // General ratios: each source row is averaged across into scratch, then VRatio of those rows
    // are averaged down. That is two roundings, like Downsample2x2. rows holds at most 4 rows, so
    // VRatio may not exceed 4.
    for (int j = 0; j < c->V * 8; ++j) {
      const uint8_t* rows[4];
      for (int k = 0; k < c->VRatio; ++k) {
        uint8_t* h = across + k * count;
        kel_jpeg::DownsampleRowH(full + (int64_t{j} * c->VRatio + k) * pitch, c->HRatio, static_cast<int>(count), h);
        rows[k] = h;
      }
      kel_jpeg::DownsampleRowsV(rows, c->VRatio, static_cast<int>(count), c->SampleBuffer.data() + j * pitch);
    }
  }
}

// Converts and transforms one MCU row at a time, reusing each component's sample buffer. Block row
// m*V + v of a component comes from sample rows 8v.. of MCU row m.
void TkelJPEGImage::PrepareSamples(int Interpretation) {
  const bool grey = Frame_.Count == 1;
  if (!grey) {
    // Scratch: full-resolution Cb and Cr rows of one MCU row, the palette's colours, rows averaged across.
    const int64_t pitch = Components_[0]->Pitch;
    // Matches the layout read in PrepareColourRows. Scratch_ is cleared at the end, so its
    // pointers do not outlive this call.
    Scratch_.SetSize(2 * McuHeight_ * pitch + kLookupBytes + Vmax_ * pitch);
    if (BitCount_ == 8) {
      auto* lookup = reinterpret_cast<kel_jpeg::YCbCr*>(Scratch_.Memory() + 2 * McuHeight_ * pitch);
      for (int i = 0; i < 256; ++i) {
        const RGBQUAD& q = Header_->bmiColors[i];
        // One conversion per palette entry, so each pixel costs a table read.
        lookup[i] = kel_jpeg::RGBToYCbCr(q.rgbRed, q.rgbGreen, q.rgbBlue);
      }
    }
  }
  for (int m = 0; m < McuRows_; ++m) {
    if (grey) {
      PrepareGreyRows(m, Interpretation);
    } else {
      PrepareColourRows(m);
    }
    for (int i = 0; i < Frame_.Count; ++i) {
      TkelJPEGComponent& c = *Components_[i];
      for (int v = 0; v < c.V; ++v) {
        const uint8_t* rowStart = c.SampleBuffer.data() + int64_t{v} * 8 * c.Pitch;
        int16_t* blocks = c.Block(int64_t{m} * c.V + v, 0);
        for (int b = 0; b < c.BlocksPerRow; ++b) c.DCT.ForwardDCT(rowStart + 8 * b, c.Pitch, blocks + 64 * b);
        if (!c.DCs.empty()) {
          int16_t* dcs = c.DCs.data() + (int64_t{m} * c.V + v) * c.BlocksPerRow;
          // Natural index 0 of each block is its DC coefficient, copied for the progressive DC
          // scans.
          for (int b = 0; b < c.BlocksPerRow; ++b) dcs[b] = blocks[64 * b];
        }
      }
    }
  }
  Scratch_.Clear();
}

namespace {

// Turns a scan's symbol counts into codes with the shared builder; the table then also gives the DHT
// segment's counts and symbol values.
void BuildEncodeTable(EncodeTable& t) {
  TkelHuffmanJPEG& h = *t.Table;
  h.Clear();
  for (int s = 0; s < 256; ++s)
    if (t.Frequency[s]) h.SetFrequency(s, static_cast<int32_t>(t.Frequency[s]));
  h.BuildCodes(16);  // a failed build shows up as a missing code while writing
  for (int s = 0; s < 256; ++s) {
    int32_t code, length;
    h.GetCode(s, code, length);
    t.Code[s] = static_cast<uint32_t>(code);
    t.Length[s] = static_cast<uint8_t>(std::clamp(length, 0, 16));
  }
}

// Class and number byte, 16 counts and the symbol values of one table.
void AppendTable(std::vector<uint8_t>& out, uint8_t classAndNumber, const TkelHuffmanJPEG& h) {
  // High nibble is the class (0 DC, 1 AC), low nibble the table number. The 16 counts sum to the
  // number of symbol values that follow.
  out.push_back(classAndNumber);
  int n = 0;
  for (uint16_t i = 0; i < 16; ++i) {
    out.push_back(static_cast<uint8_t>(h.CodeCount(i)));
    n += h.CodeCount(i);
  }
  for (int k = 0; k < n; ++k) out.push_back(static_cast<uint8_t>(h.Symbol(k)));
}

void WriteSegment(TkelBufferStream& s, uint16_t marker, const std::vector<uint8_t>& body) {
  s.WriteWord(marker);
  // The length counts its own two bytes.
  s.WriteWord(static_cast<uint16_t>(body.size() + 2));
  s.Write(body.data(), static_cast<int64_t>(body.size()));
}

}  // namespace

// Counting pass, then DHT segments, SOS, and the writing pass, all through the same run lambda, so
// both passes visit the blocks in the same order. The mask cache and the predictors depend on that
// order.
void TkelJPEGImage::WriteBaseline() {
  const int n = Frame_.Count;
  // Table 0 serves Y or grey, table 1 both chroma components.
  const int tableCount = n == 3 ? 2 : 1;
  EncodeTable dc[2], ac[2];
  for (int t = 0; t < tableCount; ++t) {
    dc[t].Table = DCTables_[t].get();
    ac[t].Table = ACTables_[t].get();
    dc[t].ClearCounts();
    ac[t].ClearCounts();
  }
  // The counting pass keeps each block's mask, in coding order, for the writing pass.
  std::vector<uint64_t> masks;
  size_t nextMask = 0;
  auto code = [&](const int16_t* block, int32_t& predictor, EncodeTable& d, EncodeTable& a, auto& sink) {
    uint64_t significant;
    // The writing pass reuses the masks in the order the counting pass pushed them; nextMask must
    // advance exactly once per coded block.
    if constexpr (std::remove_reference_t<decltype(sink)>::kWrites) {
      significant = masks[nextMask++];
    } else {
      significant = JPEGSignificantMask(block, 0);
      masks.push_back(significant);
    }
    CodeBlockBaseline(block, significant, predictor, d, a, sink);
  };
  auto run = [&](auto& sink) {
    int32_t predictor[3] = {};
    if (n == 1) {
      TkelJPEGComponent& c = *Components_[0];
      // A single-component scan is not interleaved, so only the blocks that cover the picture are
      // coded, not the MCU padding.
      masks.reserve(size_t(c.ImageBlockRows) * size_t(c.ImageBlocksPerRow));
      for (int r = 0; r < c.ImageBlockRows; ++r)
        for (int b = 0; b < c.ImageBlocksPerRow; ++b) code(c.Block(r, b), predictor[0], dc[0], ac[0], sink);
      return;
    }
    size_t perMcu = 0;
    for (int i = 0; i < 3; ++i) perMcu += size_t(Components_[i]->H) * size_t(Components_[i]->V);
    masks.reserve(size_t(McuRows_) * size_t(McuColumns_) * perMcu);
    // Interleaved: each MCU holds H x V blocks of each component, in raster order within the
    // component.
    for (int m = 0; m < McuRows_; ++m)
      for (int col = 0; col < McuColumns_; ++col)
        for (int i = 0; i < 3; ++i) {
          TkelJPEGComponent& c = *Components_[i];
          const int t = i == 0 ? 0 : 1;
          for (int v = 0; v < c.V; ++v)
            for (int h = 0; h < c.H; ++h)
              code(c.Block(int64_t{m} * c.V + v, int64_t{col} * c.H + h), predictor[i], dc[t], ac[t], sink);
        }
  };
  CountingSink counter;
  run(counter);
  for (int t = 0; t < tableCount; ++t) {
    BuildEncodeTable(dc[t]);
    BuildEncodeTable(ac[t]);
    std::vector<uint8_t> body;
    AppendTable(body, static_cast<uint8_t>(t), *dc[t].Table);
    AppendTable(body, static_cast<uint8_t>(0x10 | t), *ac[t].Table);
    WriteSegment(BufferStream_, kDHT, body);
  }
  BufferStream_.ResetBits();
  std::vector<uint8_t> sos{static_cast<uint8_t>(n)};
  for (int i = 0; i < n; ++i) {
    sos.push_back(Components_[i]->Id);
    // Y uses DC and AC tables 0, chroma tables 1.
    sos.push_back(i == 0 ? 0x00 : 0x11);
  }
  // Ss 0, Se 63, Ah and Al 0: the full spectrum at full precision in one scan.
  sos.insert(sos.end(), {0, 63, 0});
  WriteSegment(BufferStream_, kSOS, sos);
  BitWriter writer(BufferStream_);
  WritingSink sink{writer};
  run(sink);
  writer.Finish();
}

namespace {

// Bit i of Mask selects Components_[i].
struct ScanEntry {
  uint8_t Mask, Al, Ah, Ss, Se;
};
// DC, then AC bands 1..5 and 6..63, all at full precision.
constexpr ScanEntry kGreyScript[] = {{1, 0, 0, 0, 0}, {1, 0, 0, 1, 5}, {1, 0, 0, 6, 63}};
// DC of all three components at Al 1, then each component's AC at Al 1 in its own scan. Refinement
// scans (Ah 1, Al 0) then supply the last bit, for DC and for each component's AC.
constexpr ScanEntry kColourScript[] = {{7, 1, 0, 0, 0},  {1, 1, 0, 1, 63}, {2, 1, 0, 1, 63}, {4, 1, 0, 1, 63},
                                       {7, 0, 1, 0, 0},  {1, 0, 1, 1, 63}, {2, 0, 1, 1, 63}, {4, 0, 1, 1, 63}};

// T.81 G.1.2.3 over the image blocks of one component: newly significant coefficients are coded with a
// sign bit, earlier ones get one correction bit each after the symbol (or ZRL, or end-of-band run) that
// passes them. The blocks of an end-of-band run are walked again when the run is written, so a run is
// limited only by its 15-bit count.
template <class Sink>
void RefineScan(TkelJPEGComponent& c, EncodeTable& ac, Sink& sink) {
  // eobRun counts blocks whose remaining band has nothing newly significant. runFirst is the first
  // of them, and runStart the first coefficient of that block not yet passed by a symbol. Their
  // correction bits are held back until the run's symbol is written.
  const int Ss = c.Ss, Se = c.Se, Al = c.Al;
  const uint64_t band = JPEGRangeMask(Ss, Se);
  uint32_t eobRun = 0;
  int64_t runFirst = 0;
  int runStart = Ss;
  const int64_t blocks = int64_t{c.ImageBlockRows} * c.ImageBlocksPerRow;
  auto blockAt = [&](int64_t index) {
    const int64_t row = index / c.ImageBlocksPerRow;
    if (row >= c.ImageBlockRows) throw EJPEGException("JPEG, Internal error: EOB run extends beyond last row.");
    return c.Block(row, index % c.ImageBlocksPerRow);
  };
  // The correction bits of the coefficients From to To that were significant before (earlier: their mask).
  auto corrections = [&](const int16_t* block, uint64_t earlier, int from, int to) {
    // Correction bits carry no symbol, so the counting pass needs none of them.
    if constexpr (!Sink::kWrites) return;
    for (earlier &= JPEGRangeMask(from, to); earlier; earlier &= earlier - 1)
      sink.Bits(static_cast<uint32_t>(std::abs(At(block, std::countr_zero(earlier))) >> Al) & 1u, 1);
  };
  auto flush = [&] {
    if (!eobRun) return;
    const uint32_t count = eobRun;
    EmitEOBRun(sink, ac, eobRun);
    if constexpr (!Sink::kWrites) return;
    for (uint32_t i = 0; i < count; ++i) {
      const int16_t* block = blockAt(runFirst + i);
      corrections(block, JPEGSignificantMask(block, Al + 1), i == 0 ? runStart : Ss, Se);
    }
  };
  for (int64_t index = 0; index < blocks; ++index) {
    const int16_t* block = blockAt(index);
    // earlier holds coefficients already sent by the previous scan, which get correction bits.
    // fresh holds those that become nonzero at this Al, which are coded with a symbol and a sign
    // bit.
    const uint64_t significant = JPEGSignificantMask(block, Al) & band;
    const uint64_t earlier = JPEGSignificantMask(block, Al + 1) & band;
    uint64_t fresh = significant & ~earlier;
    int pending = Ss;  // first coefficient not yet passed by a symbol
    while (fresh) {
      const int k = std::countr_zero(fresh);
      fresh &= fresh - 1;
      flush();
      // Only coefficients still zero at this Al count towards the run. Example: pending 1, k 5,
      // with position 3 nonzero earlier: positions 1, 2 and 4 give run 3, and position 3 gets a
      // correction bit after the symbol.
      uint64_t zeros = ~significant & JPEGRangeMask(pending, k - 1);
      int zeroRun = std::popcount(zeros);
      while (zeroRun > 15) {
        uint64_t z = zeros;
        // After clearing the 15 lowest bits, the lowest remaining bit is the 16th zero, which the
        // ZRL covers together with any earlier coefficients before it.
        for (int i = 0; i < 15; ++i) z &= z - 1;
        const int sixteenth = std::countr_zero(z);
        sink.Symbol(ac, 0xF0);
        corrections(block, earlier, pending, sixteenth);
        pending = sixteenth + 1;
        zeros &= ~JPEGRangeMask(0, sixteenth);
        zeroRun -= 16;
      }
      if (zeroRun < 0 || zeroRun > 15) throw EJPEGException("JPEG, Internal error: Invalid zero run.");
      // Size 1; the extra bit is 1 for a positive coefficient.
      sink.SymbolBits(ac, (zeroRun << 4) | 1, At(block, k) > 0 ? 1u : 0u, 1);
      corrections(block, earlier, pending, k - 1);
      pending = k + 1;
    }
    // Whatever the block has left after its last symbol is passed by an end-of-band run.
    if (pending <= Se) {
      if (eobRun == 0) {
        runFirst = index;
        runStart = pending;
      }
      if (++eobRun == kMaxEOBRun) flush();
    }
  }
  flush();
}

}  // namespace

// Each script entry selects its components, is checked, and for every scan except a DC refinement
// gets counted, given DHT segments, given an SOS and written. A failed check sets Error_, and from
// then on the coding loops do nothing.
void TkelJPEGImage::WriteProgressive() {
  const bool grey = Frame_.Count == 1;
  const ScanEntry* script = grey ? kGreyScript : kColourScript;
  const int entries = grey ? 3 : 8;
  for (int e = 0; e < entries; ++e) {
    const ScanEntry& entry = script[e];
    ScanCount_ = 0;
    for (int i = 0; i < Frame_.Count; ++i) {
      if (!(entry.Mask & (1 << i))) continue;
      TkelJPEGComponent* c = Components_[i].get();
      c->Ss = entry.Ss;
      c->Se = entry.Se;
      c->Ah = entry.Ah;
      c->Al = entry.Al;
      ScanComponents_[ScanCount_++] = c;
    }
    if (entry.Ss == 0 && entry.Se != 0) {
      Error_ = EC_JPEGDCANDAC;
    } else if (entry.Ss > 0 && ScanCount_ > 1) {
      Error_ = EC_JPEGCOMPONENTS;
    }
    const bool run = Error_ == EC_OK;
    // Component Id 1 (Y or grey) uses table 0; Ids 2 and 3 use table 1.
    auto tableOf = [](const TkelJPEGComponent* c) { return c->Id == 1 ? 0 : 1; };
    auto writeSOS = [&](bool withTables) {
      std::vector<uint8_t> sos{static_cast<uint8_t>(ScanCount_)};
      for (int i = 0; i < ScanCount_; ++i) {
        sos.push_back(ScanComponents_[i]->Id);
        // DC refinement scans use no Huffman tables, so their table fields are 0.
        sos.push_back(withTables && tableOf(ScanComponents_[i]) ? 0x11 : 0x00);
      }
      sos.insert(sos.end(), {entry.Ss, entry.Se, static_cast<uint8_t>((entry.Ah << 4) | entry.Al)});
      WriteSegment(BufferStream_, kSOS, sos);
    };
    // Each scan gets its own writer, finished at the scan's end, so every scan ends on a byte
    // boundary.
    BitWriter writer(BufferStream_);
    WritingSink writing{writer};
    CountingSink counting;

    if (entry.Ss == 0) {
      // DC scans: interleaved over the MCUs when they hold several components, else over the image blocks.
      auto dcLoop = [&](auto&& codeBlock) {
        if (!run) return;
        // The predictors are reset on each call, so the counting and writing passes compute the
        // same differences.
        for (int i = 0; i < ScanCount_; ++i) ScanComponents_[i]->ResetPredictor();
        if (ScanCount_ == 1) {
          TkelJPEGComponent& c = *ScanComponents_[0];
          // Non-interleaved: only the picture's blocks, with DCs indexed by the padded
          // BlocksPerRow.
          for (int r = 0; r < c.ImageBlockRows; ++r)
            for (int b = 0; b < c.ImageBlocksPerRow; ++b) codeBlock(c, c.DCs[size_t(int64_t{r} * c.BlocksPerRow + b)]);
          return;
        }
        for (int m = 0; m < McuRows_; ++m)
          for (int col = 0; col < McuColumns_; ++col)
            for (int i = 0; i < ScanCount_; ++i) {
              TkelJPEGComponent& c = *ScanComponents_[i];
              for (int v = 0; v < c.V; ++v)
                for (int h = 0; h < c.H; ++h)
                  codeBlock(c, c.DCs[size_t((int64_t{m} * c.V + v) * c.BlocksPerRow + int64_t{col} * c.H + h)]);
            }
      };
      if (entry.Ah == 0) {
        EncodeTable dc[2];
        bool used[2] = {};
        // The first two components are enough to mark both tables, because Cb and Cr share table
        // 1.
        for (int i = 0; i < ScanCount_ && i < 2; ++i) used[tableOf(ScanComponents_[i])] = true;
        for (int t = 0; t < 2; ++t) {
          dc[t].Table = DCTables_[t].get();
          dc[t].ClearCounts();
        }
        dcLoop([&](TkelJPEGComponent& c, int16_t dcValue) {
          CodeBlockDCFirst(dcValue, c.Al, c.DCPredictor, dc[tableOf(&c)], counting);
        });
        for (int t = 0; t < 2; ++t) {
          if (!used[t] || !dc[t].Table) continue;
          BuildEncodeTable(dc[t]);
          std::vector<uint8_t> body;
          AppendTable(body, static_cast<uint8_t>(t), *dc[t].Table);
          WriteSegment(BufferStream_, kDHT, body);
        }
        writeSOS(true);
        dcLoop([&](TkelJPEGComponent& c, int16_t dcValue) {
          CodeBlockDCFirst(dcValue, c.Al, c.DCPredictor, dc[tableOf(&c)], writing);
        });
      } else {
        writeSOS(false);
        dcLoop([&](TkelJPEGComponent& c, int16_t dcValue) {
          // A refinement sends bit Al of the DC value as is. Example: -5 is ...1011, so Al 0 sends
          // 1.
          writing.Bits(static_cast<uint32_t>(dcValue >> c.Al) & 1u, 1);
        });
      }
    } else {
      // The checks above allow only one component in an AC scan.
      TkelJPEGComponent& c = *ScanComponents_[0];
      EncodeTable ac;
      ac.Table = ACTables_[tableOf(&c)].get();
      ac.ClearCounts();
      auto acLoop = [&](auto& sink) {
        if (!run) return;
        if (entry.Ah == 0) {
          uint32_t eobRun = 0;
          // The run left after the last block is written here; RefineScan flushes its own.
          for (int r = 0; r < c.ImageBlockRows; ++r)
            for (int b = 0; b < c.ImageBlocksPerRow; ++b) CodeBlockACFirst(c.Block(r, b), c.Ss, c.Se, c.Al, ac, eobRun, sink);
          if (eobRun) EmitEOBRun(sink, ac, eobRun);
        } else {
          RefineScan(c, ac, sink);
        }
      };
      acLoop(counting);
      BuildEncodeTable(ac);
      std::vector<uint8_t> body;
      AppendTable(body, static_cast<uint8_t>(0x10 | tableOf(&c)), *ac.Table);
      WriteSegment(BufferStream_, kDHT, body);
      writeSOS(true);
      acLoop(writing);
    }
    writer.Finish();
  }
}

// Sets the writer's state in order. Markers need the tables and frame, PrepareSamples needs the
// geometry and buffers, and the coders need the coefficients.
void TkelJPEGImage::WriteImage(TStream* Stream) {
  Error_ = EC_OK;
  if (!BeginWrite(Stream, true)) return;

  // Everything that can refuse the image is decided before the first byte is written.
  const TkelColorInterpretation interpretation = ColorInterpretation();
  // Grey interpretations use one component; RGB, palette and RGBA use three.
  int count = 0;
  if (interpretation == CI_WHITEISZERO || interpretation == CI_BLACKISZERO) {
    count = 1;
  } else if (interpretation == CI_RGB || interpretation == CI_PALETTE || interpretation == CI_RGBA) {
    count = 3;
  }
  if (count == 0 || (BitCount_ != 8 && BitCount_ != 24 && BitCount_ != 32)) {
    Error_ = EC_BITDEPTH;
    return;
  }
  Width_ = Header_->bmiHeader.biWidth;
  TopDown_ = Header_->bmiHeader.biHeight < 0;
  // Taken as int64 so that negating the smallest int does not overflow.
  Height_ = static_cast<int>(std::abs(int64_t{Header_->bmiHeader.biHeight}));
  Stride_ = LongWidth_;
  if (Width_ <= 0 || Height_ <= 0 || Width_ > kMaxDimension || Height_ > kMaxDimension) {
    Error_ = EC_DIMENSIONS;
    return;
  }
  const bool progressive = Compression_ == CP_JPEGPROGRESSIVE;

  FreeComponents();
  Interleaved_ = count == 3;
  Frame_ = Frame{};
  Frame_.Precision = 8;
  Frame_.Lines = static_cast<uint16_t>(Height_);
  Frame_.SamplesPerLine = static_cast<uint16_t>(Width_);
  Frame_.Count = static_cast<uint8_t>(count);
  QualityToQuantTables(Quality_, QuantTables_[0], QuantTables_[1]);
  for (int t = 0; t < 2; ++t) {
    // 256 symbols, codes of at most 16 bits.
    DCTables_[t] = std::make_unique<TkelHuffmanJPEG>(256, 16);
    ACTables_[t] = std::make_unique<TkelHuffmanJPEG>(256, 16);
  }
  for (int i = 0; i < count; ++i) {
    TkelJPEGComponent* c = ComponentById(static_cast<uint8_t>(i + 1));
    // Colour uses 2x2 Y and 1x1 chroma, which halves the chroma in both directions.
    c->H = c->V = (count == 3 && i == 0) ? 2 : 1;
    c->QuantTable = i == 0 ? 0 : 1;
    c->SetQuantTable(QuantTables_[c->QuantTable]);
    c->Ss = 0;
    c->Se = 63;
    c->Ah = c->Al = 0;
    // Huffman tables follow the quantisation table index: 0 for Y or grey, 1 for chroma.
    c->SetHuffmanTable(false, DCTables_[c->QuantTable].get());
    c->SetHuffmanTable(true, ACTables_[c->QuantTable].get());
    Frame_.Components[i] = FrameComponent{c->Id, static_cast<uint8_t>((c->H << 4) | c->V), static_cast<uint8_t>(c->QuantTable)};
  }
  Hmax_ = Vmax_ = 1;
  for (int i = 0; i < count; ++i) {
    Hmax_ = std::max(Hmax_, Components_[i]->H);
    Vmax_ = std::max(Vmax_, Components_[i]->V);
  }
  McuWidth_ = 8 * Hmax_;
  McuHeight_ = 8 * Vmax_;
  // Example: colour at 100 x 50 has 16 x 16 MCUs, giving 7 columns and 4 rows.
  McuColumns_ = (Width_ + McuWidth_ - 1) / McuWidth_;
  McuRows_ = (Height_ + McuHeight_ - 1) / McuHeight_;
  try {
    for (int i = 0; i < count; ++i) {
      TkelJPEGComponent& c = *Components_[i];
      c.SetGeometry(McuColumns_, McuRows_, Hmax_, Vmax_, Width_, Height_);
      // Padding blocks are transformed too; the interleaved scans code them.
      c.Coefficients.resize(static_cast<size_t>(int64_t{c.BlockRows} * c.BlocksPerRow * 64));  // every block transformed
      // The DC scans read the DC coefficients often: kept apart, two bytes a block, they stay in cache.
      if (progressive) c.DCs.assign(static_cast<size_t>(int64_t{c.BlockRows} * c.BlocksPerRow), 0);
      // One MCU row of samples at a time: the output is the same as converting the whole image first.
      c.SampleBuffer.assign(static_cast<size_t>(int64_t{McuHeight_} * c.Pitch), 0);
    }
  } catch (const std::bad_alloc&) {
    FreeComponents();
    Error_ = EC_MEMORY;
    return;
  }

  WriteMarkers(progressive);
  PrepareSamples(interpretation);
  if (progressive) {
    WriteProgressive();
  } else {
    WriteBaseline();
  }
  BufferStream_.WriteWord(kEOI);
  BufferStream_.Flush();
}
