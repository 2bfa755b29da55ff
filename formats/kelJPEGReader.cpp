// The reading side of TkelJPEGImage: the marker loop, the frame, table and scan headers, and the decoding
// of sequential and progressive Huffman-coded scans into the bitmap.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "formats/kelJPEGColor.h"
#include "formats/kelJPEGImage.h"

namespace {

constexpr uint16_t kSOI = 0xFFD8, kEOI = 0xFFD9;
constexpr int kLookupBits = 10;
// The quick tables decode a code and, where they fit too, its value bits from the next kQuickBits bits.
constexpr int kQuickBits = 10;
constexpr int kMaxSamplingFactor = 4;
constexpr int kMaxDCSize = 11;  // 8-bit samples
constexpr int kMaxAl = 13;

const char* const kOutOfRange = "JPEG Fatal error, Value out of range";
const char* const kInvalidValue = "JPEG Invalid value in input stream.";
const char* const kProgressiveError = "JPEG Error in progressive scan.";

// Entropy-coded data ended with the file (not at a marker): the file is cut short.
struct EndOfData {};
// A restart marker is missing or out of sequence.
struct BadRestart {};
// OnProgress asked to stop.
struct Cancelled {};
// A header value that ends the marker loop with its own code.
struct HeaderError {
  TkelErrorCode Code;
};

inline int16_t Wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }
inline int32_t Extend(uint32_t v, int s) { return s && v < (1u << (s - 1)) ? static_cast<int32_t>(v) - (1 << s) + 1 : static_cast<int32_t>(v); }

// One entry per value of the next kQuickBits bits: bits 0-4 the code's length, bit 5 set when its value
// bits fit too, bits 8-15 the symbol, bits 16-31 the extended value (the low four bits of a DC or AC
// symbol count the value bits). An entry of 0 leaves the code to the table's own decoder.
constexpr int32_t kQuickValue = 1 << 5;
struct QuickTable {
  int32_t Entries[1 << kQuickBits];
};

void BuildQuickTable(const TkelHuffmanJPEG& table, QuickTable& quick) {
  const TkelHuffmanBase::TLookupEntry* lookup = table.LookupTable();
  for (uint32_t i = 0; i < (1u << kQuickBits); ++i) {
    // The table looks up kLookupBits = kQuickBits bits, first bit in the top bit of its index.
    const TkelHuffmanBase::TLookupEntry e = lookup[i];
    int32_t entry = 0;
    if (e.Length != 0 && e.Symbol >= 0 && e.Symbol <= 255) {
      const int length = e.Length, size = e.Symbol & 15;
      entry = length | (e.Symbol << 8);
      if (length + size <= kQuickBits) {
        const uint32_t bits = (i >> (kQuickBits - length - size)) & ((1u << size) - 1);
        entry = length | kQuickValue | (e.Symbol << 8) | static_cast<int32_t>(static_cast<uint32_t>(Extend(bits, size)) << 16);
      }
    }
    quick.Entries[i] = entry;
  }
}

// Bits of entropy-coded data, most significant first, through a 64-bit accumulator. A stuffed 0xFF 0x00
// is one data byte 0xFF; at a marker the reader stops, leaves the marker for the parser and gives zero
// bits, as it does at the end of the file, where taking such bits means the data was cut short.
class EntropyReader {
 public:
  explicit EntropyReader(TkelBufferStream& Stream) : Stream_(Stream) { Start(); }

  void Start() {
    ChunkStart_ = Stream_.Position();
    Pos_ = End_ = 0;
    Acc_ = 0;
    Bits_ = 0;
    FillBits_ = 0;
    Stopped_ = false;
  }

  int Symbol(const TkelHuffmanJPEG& table) {
    if (Bits_ < 32) Fill();
    int used = 0;
    const int s = table.DecodeWord(static_cast<uint32_t>(Acc_ >> (Bits_ - 32)), used);
    if (s < 0) throw EJPEGException(kInvalidValue);
    Consume(used);
    return s;
  }

  uint32_t Get(int n) {
    if (n == 0) return 0;
    if (Bits_ < n) Fill();
    const uint32_t v = static_cast<uint32_t>(Acc_ >> (Bits_ - n)) & ((1u << n) - 1);
    Consume(n);
    return v;
  }

  // For the quick tables: at least 32 bits at hand, the next kQuickBits of them, and taking n of them.
  void Need32() {
    if (Bits_ < 32) Fill();
  }
  uint32_t PeekQuick() const { return static_cast<uint32_t>(Acc_ >> (Bits_ - kQuickBits)) & ((1u << kQuickBits) - 1); }
  void Take(int n) { Consume(n); }

  // Drops what is left of the current byte and reads the restart marker RSTn (after any fill bytes).
  void Restart(int expected) {
    Acc_ = 0;
    Bits_ = 0;
    FillBits_ = 0;
    for (;;) {
      if (Pos_ == End_ && !Refill()) throw EndOfData{};
      if (Buffer_[Pos_] != 0xFF) break;
      ++Pos_;
    }
    if (Buffer_[Pos_] != 0xD0 + expected) throw BadRestart{};
    ++Pos_;
    Stopped_ = false;
  }

  // The stream position just after the data taken: whole bytes loaded but not used go back.
  int64_t Finish() const {
    int64_t back = 0;
    const int fill = std::min(FillBits_, Bits_);
    const int unread = (Bits_ - fill) / 8;
    for (int i = 0; i < unread; ++i) back += ((Acc_ >> (fill + 8 * i)) & 0xFF) == 0xFF ? 2 : 1;
    return ChunkStart_ + Pos_ - back;
  }

 private:
  // Bits taken past a marker are no more data than bits past the end of the file: the scan was cut.
  void Consume(int n) {
    Bits_ -= n;
    if (Bits_ < FillBits_) throw EndOfData{};
  }

  // Keeps the bytes not yet taken and appends what the stream has; false when nothing came.
  bool Refill() {
    const size_t keep = End_ - Pos_;
    std::memmove(Buffer_, Buffer_ + Pos_, keep);
    ChunkStart_ += static_cast<int64_t>(Pos_);
    Pos_ = 0;
    End_ = keep;
    const int64_t got = Stream_.Read(Buffer_ + End_, static_cast<int64_t>(sizeof Buffer_ - End_));
    End_ += static_cast<size_t>(std::max<int64_t>(got, 0));
    return got > 0;
  }

  void Fill() {
    // Whole bytes at once while the next eight hold no 0xFF (no stuffing, no marker).
    if (!Stopped_ && End_ - Pos_ >= 8 && Bits_ < 56) {
      uint64_t word;
      std::memcpy(&word, Buffer_ + Pos_, 8);
      if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
      const uint64_t inverse = ~word;
      if (((inverse - 0x0101010101010101ull) & ~inverse & 0x8080808080808080ull) == 0) {
        const int n = (63 - Bits_) >> 3;
        Acc_ = (Acc_ << (8 * n)) | (word >> (64 - 8 * n));
        Bits_ += 8 * n;
        Pos_ += static_cast<size_t>(n);
        return;
      }
    }
    while (Bits_ <= 56) {
      uint8_t b = 0;
      if (Stopped_) {
        FillBits_ += 8;
      } else if (Pos_ == End_ && !Refill()) {
        Stopped_ = true;
        continue;
      } else if ((b = Buffer_[Pos_]) != 0xFF) {
        ++Pos_;
      } else {
        if (Pos_ + 1 == End_ && !Refill()) {
          Stopped_ = true;  // a lone 0xFF at the very end stays unread
          continue;
        }
        const uint8_t next = Buffer_[Pos_ + 1];
        if (next == 0x00) {
          Pos_ += 2;
        } else if (next == 0xDC) {
          throw EJPEGException("JPEG, Unexpected DNL marker.");
        } else {
          Stopped_ = true;  // a marker: left for the marker parser
          continue;
        }
      }
      Acc_ = (Acc_ << 8) | b;
      Bits_ += 8;
    }
  }

  TkelBufferStream& Stream_;
  uint8_t Buffer_[8192];
  size_t Pos_ = 0, End_ = 0;
  int64_t ChunkStart_ = 0;
  uint64_t Acc_ = 0;
  int Bits_ = 0;
  int FillBits_ = 0;  // zero bits at the bottom of Acc_ that came from no byte
  bool Stopped_ = false;
};

}  // namespace

// Reads one image for a TkelJPEGImage: a visible sequence of steps, each header checked before it is used.
class TkelJPEGDecoder {
 public:
  explicit TkelJPEGDecoder(TkelJPEGImage& Image) : Img_(Image), Stream_(Image.BufferStream_), In_(Image.BufferStream_) {}
  void Run();

 private:
  enum class Layout { None, RowByRow, WholeSamples, WholeCoefficients };

  uint8_t ReadByte() {
    uint8_t b;
    if (Stream_.Read(&b, 1) != 1) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
    return b;
  }
  uint16_t ReadWord() { return Stream_.ReadWord(); }
  void Need(int64_t bytes, int64_t end) {
    if (Stream_.Position() + bytes > end) throw HeaderError{EC_BADFORMAT};
  }

  // The components a scan header names: their frame indexes and table selectors.
  struct ScanSelection {
    int Count = 0;
    int FrameIndex[TkelJPEGImage::kMaxComponents] = {};
    uint8_t Tables[TkelJPEGImage::kMaxComponents] = {};
  };

  void HandleMarker(uint16_t marker);
  // A frame header, then its geometry and the bitmap it is decoded into.
  void ReadFrame(uint16_t marker, int64_t end);
  // Precision, size and components; each component checked as it is read; the largest sampling factors.
  void ReadFrameHeader(uint16_t marker, int64_t end, int& hmax, int& vmax);
  // Every factor divides the largest, a size is given, the samples are 8 bits.
  void CheckFrame(int hmax, int vmax) const;
  // The MCU grid and each component's blocks; a progressive frame's coefficients within their limit.
  void SetFrameGeometry(int hmax, int vmax);
  void MakeFrameBitmap();
  void ReadHuffmanTables(int64_t end);
  void ReadQuantTables(int64_t end);
  void ReadApplication(uint16_t marker, int64_t end);
  void ReadComment(int64_t end);
  // A scan header, its components bound to their tables, then its data.
  void ReadScan(int64_t end);
  // The scan's components and its spectral selection and approximation as written.
  void ReadScanHeader(int64_t end, ScanSelection& scan);
  // A sequential scan holds whole blocks; a progressive scan's selection and approximation must fit.
  void CheckScanParameters(int count);
  // Each component's quantisation and Huffman tables, which must be there; a sequential component once.
  void BindScanComponents(const ScanSelection& scan);
  // The first scan decides the buffers: a sequential frame whose first scan holds every component goes to
  // the bitmap one MCU row at a time; any other frame keeps whole-image samples or coefficients.
  void ChooseLayout(int count);
  // How the components' columns map onto picture columns, for the conversion kernels.
  void MapColumns();
  // The entropy-coded data after the header, up to the next marker; a failure in it gives its code.
  void RunScan(int64_t end);
  void DecodeScan();
  void Finish();

  // Scan loops: interleaved over the MCUs for several components, else over the component's image blocks.
  template <class BlockFn, class RowFn>
  void ForEachBlock(BlockFn block, RowFn rowDone);
  void Progress(int row, int rows);
  void CheckRestart();

  // A symbol through the quick table where it holds the code, else through the table itself; Entry keeps
  // the quick entry for NextValue. A code and its value bits are taken in that order either way, so every
  // error comes where the bitwise decoding would meet it.
  int NextSymbol(const QuickTable& quick, const TkelHuffmanJPEG& table, int32_t& entry) {
    In_.Need32();
    entry = quick.Entries[In_.PeekQuick()];
    if (entry) {
      In_.Take(entry & 31);
      return (entry >> 8) & 0xFF;
    }
    return In_.Symbol(table);
  }
  // The extended value of the s bits after that symbol.
  int32_t NextValue(int32_t entry, int s) {
    if (entry & kQuickValue) {
      In_.Take(s);
      return entry >> 16;
    }
    return Extend(In_.Get(s), s);
  }
  // The DC difference of the next block of frame component index.
  int32_t NextDCDifference(const TkelJPEGComponent& c, int index) {
    int32_t entry;
    const int s = NextSymbol(*QuickDC_[index], *c.DCTable, entry);
    if (s > kMaxDCSize) throw EJPEGException(kInvalidValue);
    return NextValue(entry, s);
  }

  // False when the block holds its DC coefficient only.
  bool DecodeSequentialBlock(TkelJPEGComponent& c, int index, int16_t* block);
  // The next block of frame component index decoded into block and transformed into its samples at dest.
  void DecodeSequentialInto(TkelJPEGComponent& c, int index, int16_t* block, uint8_t* dest) {
    if (DecodeSequentialBlock(c, index, block)) {
      c.DCT.InverseDCT(block, dest, SamplePitch(index));
    } else {
      c.DCT.InverseDCTFlat(block[0], dest, SamplePitch(index));
    }
  }
  void DecodeDCFirst(TkelJPEGComponent& c, int index, int16_t* block);
  void DecodeDCRefine(TkelJPEGComponent& c, int16_t* block);
  void DecodeACFirst(TkelJPEGComponent& c, int index, int16_t* block);
  void DecodeACRefine(TkelJPEGComponent& c, int index, int16_t* block);

  uint8_t* SampleRows(int c) { return Samples_[c].data(); }
  int IndexOf(const TkelJPEGComponent& c) const {
    int i = 0;
    while (i + 1 < TkelJPEGImage::kMaxComponents && Img_.Components_[i].get() != &c) ++i;
    return i;
  }
  int64_t SamplePitch(int c) const { return int64_t{Img_.Components_[c]->BlocksPerRow} * 8; }
  // Picture rows [y0, y1) from component sample rows; RowOf(c, y) is component c's row for picture row y.
  template <class RowOf>
  void EmitRows(int y0, int y1, RowOf rowOf);
  void EmitWholeMcuRow(int m);

  TkelJPEGImage& Img_;
  TkelBufferStream& Stream_;
  EntropyReader In_;
  bool FrameSeen_ = false, JFIFSeen_ = false, Sequential_ = true;
  bool QuantDefined_[4] = {};
  uint32_t RestartInterval_ = 0;
  Layout Layout_ = Layout::None;
  bool Scanned_[TkelJPEGImage::kMaxComponents] = {};
  int Ss_ = 0, Se_ = 63, Ah_ = 0, Al_ = 0;
  // Samples per component: one MCU row (RowByRow, and the final pass of WholeCoefficients) or the whole
  // padded image (WholeSamples), Pitch = BlocksPerRow * 8.
  std::vector<uint8_t> Samples_[TkelJPEGImage::kMaxComponents];
  std::vector<int32_t> Index_[3];  // picture column -> component column
  // How the components' columns relate, for the conversion kernels.
  enum class Columns { Full, HalfChroma, Other } Columns_ = Columns::Other;
  int64_t McuCount_ = 0;
  int NextRestart_ = 0;
  // Picture rows 0 to RowsDone_ - 1 hold decoded pixels (rows are written top first).
  int RowsDone_ = 0;
  // Quick tables of the Huffman tables (DC 0-3, then AC 0-3), and those of each frame component's scan.
  std::unique_ptr<QuickTable[]> Quick_ = std::make_unique<QuickTable[]>(8);
  const QuickTable* QuickDC_[TkelJPEGImage::kMaxComponents] = {};
  const QuickTable* QuickAC_[TkelJPEGImage::kMaxComponents] = {};
};

// ---- the marker loop --------------------------------------------------------------------------------------

void TkelJPEGDecoder::Run() {
  TkelErrorCode& error = Img_.Error_;
  try {
    Img_.SeekFromStart(0);
    if (ReadWord() != kSOI) {
      error = EC_BADFORMAT;
      return;
    }
    uint16_t marker = ReadWord();
    while (marker != kEOI && error == EC_OK) {
      HandleMarker(marker);
      if (error != EC_OK) break;
      marker = ReadWord();
      if ((marker >> 8) != 0xFF) error = EC_BADFORMAT;
    }
    // An image needs a frame and at least one scan of it.
    if (error == EC_OK && (!FrameSeen_ || Layout_ == Layout::None)) error = EC_BADFORMAT;
  } catch (const HeaderError& e) {
    error = e.Code;
  } catch (const EReadError&) {
    error = EC_ENDOFFILE;
  } catch (const std::bad_alloc&) {
    error = EC_MEMORY;
  }
  Finish();
}

void TkelJPEGDecoder::HandleMarker(uint16_t marker) {
  TkelErrorCode& error = Img_.Error_;
  switch (marker) {
    case 0xFF01:  // TEM
      return;
    case 0xFFC3:
      error = EC_JPEGLOSSLESS;
      return;
    case 0xFFC5:
      error = EC_JPEGDIFFSEQ;
      return;
    case 0xFFC6:
      error = EC_JPEGDIFFPROG;
      return;
    case 0xFFC7:
      error = EC_JPEGDIFFLOSSLESS;
      return;
    case 0xFFDE:
      error = EC_JPEGHIERARCHICAL;
      return;
    case 0xFFFF:
      // A fill byte: the next marker starts at the second 0xFF.
      Stream_.Seek(Stream_.Position() - 1);
      return;
    default:
      break;
  }
  if (marker >= 0xFFC9 && marker <= 0xFFCF) {
    error = EC_ARITHMETIC;
    return;
  }
  if (marker >= 0xFFD0 && marker <= 0xFFD7) {
    error = EC_BADFORMAT;  // a restart marker outside a scan
    return;
  }
  // Everything else has a length, and the segment is left at its end whatever its handler read.
  const int64_t start = Stream_.Position();
  const uint16_t length = ReadWord();
  if (length < 2) throw HeaderError{EC_BADFORMAT};
  const int64_t end = start + length;
  switch (marker) {
    case 0xFFC0:
    case 0xFFC1:
    case 0xFFC2:
      ReadFrame(marker, end);
      break;
    case 0xFFC4:
      ReadHuffmanTables(end);
      break;
    case 0xFFDA:
      ReadScan(end);
      return;  // the stream stands after the scan's data
    case 0xFFDB:
      ReadQuantTables(end);
      break;
    case 0xFFDD:
      if (length != 4) throw HeaderError{EC_BADFORMAT};
      RestartInterval_ = ReadWord();
      break;
    case 0xFFFE:
      ReadComment(end);
      break;
    default:
      if (marker >= 0xFFE0 && marker <= 0xFFEF) ReadApplication(marker, end);
      break;
  }
  Stream_.Seek(end);
}

void TkelJPEGDecoder::ReadFrame(uint16_t marker, int64_t end) {
  if (FrameSeen_) throw HeaderError{EC_BADFORMAT};  // one frame per image
  int hmax = 1, vmax = 1;
  ReadFrameHeader(marker, end, hmax, vmax);
  CheckFrame(hmax, vmax);
  // A single component is one block per MCU whatever its factors say.
  if (Img_.Frame_.Count == 1) hmax = vmax = 1;
  SetFrameGeometry(hmax, vmax);
  MakeFrameBitmap();
  FrameSeen_ = true;
}

void TkelJPEGDecoder::ReadFrameHeader(uint16_t marker, int64_t end, int& hmax, int& vmax) {
  TkelJPEGImage& img = Img_;
  Need(6, end);
  Sequential_ = marker != 0xFFC2;
  img.Compression_ = Sequential_ ? CP_JPEGSTANDARD : CP_JPEGPROGRESSIVE;
  TkelJPEGImage::Frame& f = img.Frame_;
  f.Precision = ReadByte();
  f.Lines = ReadWord();
  f.SamplesPerLine = ReadWord();
  f.Count = ReadByte();
  if (f.Count != 1 && f.Count != 3) throw HeaderError{EC_JPEGCOMPONENTS};
  if (end - Stream_.Position() != 3 * f.Count) throw HeaderError{EC_BADFORMAT};
  for (int i = 0; i < f.Count; ++i) {
    TkelJPEGImage::FrameComponent& fc = f.Components[i];
    fc.Id = ReadByte();
    fc.Sampling = ReadByte();
    fc.Table = ReadByte();
    for (int j = 0; j < i; ++j)
      if (f.Components[j].Id == fc.Id) throw HeaderError{EC_JPEGCOMPONENTID};
    const int h = fc.Sampling >> 4, v = fc.Sampling & 15;
    if (h == 0 || v == 0) throw HeaderError{EC_JPEGSAMPLEZERO};
    if (h > kMaxSamplingFactor || v > kMaxSamplingFactor) throw HeaderError{EC_BADFORMAT};
    hmax = std::max(hmax, h);
    vmax = std::max(vmax, v);
  }
}

void TkelJPEGDecoder::CheckFrame(int hmax, int vmax) const {
  const TkelJPEGImage::Frame& f = Img_.Frame_;
  for (int i = 0; i < f.Count; ++i) {
    if (hmax % (f.Components[i].Sampling >> 4)) throw HeaderError{EC_JPEGHFRACTION};
    if (vmax % (f.Components[i].Sampling & 15)) throw HeaderError{EC_JPEGVFRACTION};
  }
  // No height (one given later by DNL) is not supported.
  if (f.Lines == 0 || f.SamplesPerLine == 0) throw HeaderError{EC_BADFORMAT};
  if (f.Precision != 8) throw HeaderError{EC_BITDEPTH};
}

void TkelJPEGDecoder::SetFrameGeometry(int hmax, int vmax) {
  TkelJPEGImage& img = Img_;
  const TkelJPEGImage::Frame& f = img.Frame_;
  img.Width_ = f.SamplesPerLine;
  img.Height_ = f.Lines;
  img.Hmax_ = hmax;
  img.Vmax_ = vmax;
  img.McuWidth_ = 8 * hmax;
  img.McuHeight_ = 8 * vmax;
  img.McuColumns_ = (img.Width_ + img.McuWidth_ - 1) / img.McuWidth_;
  img.McuRows_ = (img.Height_ + img.McuHeight_ - 1) / img.McuHeight_;
  img.Interleaved_ = f.Count == 3;
  uint64_t coefficientBytes = 0;
  for (int i = 0; i < f.Count; ++i) {
    TkelJPEGComponent* c = img.ComponentById(f.Components[i].Id);
    c->H = f.Count == 1 ? 1 : f.Components[i].Sampling >> 4;
    c->V = f.Count == 1 ? 1 : f.Components[i].Sampling & 15;
    c->QuantTable = f.Components[i].Table;
    c->SetGeometry(img.McuColumns_, img.McuRows_, hmax, vmax, img.Width_, img.Height_);
    coefficientBytes += uint64_t(c->BlockRows) * uint64_t(c->BlocksPerRow) * 128;
  }
  if (!Sequential_ && coefficientBytes > TkelJPEGImage::kMaxBufferBytes) throw HeaderError{EC_MEMORY};
}

void TkelJPEGDecoder::MakeFrameBitmap() {
  TkelJPEGImage& img = Img_;
  BITMAPINFOHEADER& h = img.Header_->bmiHeader;
  h = BITMAPINFOHEADER{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = img.Width_;
  h.biHeight = img.Height_;
  h.biPlanes = 1;
  h.biBitCount = img.Frame_.Count == 1 ? 8 : 24;
  if (img.ImageInfo_) {
    // The metadata's resolution, read per metre.
    auto perMetre = [](double v) { return static_cast<int32_t>(std::nearbyint(std::clamp(v, 0.0, 2e9))); };
    h.biXPelsPerMeter = perMetre(img.ImageInfo_->XResolutionPerMetre());
    h.biYPelsPerMeter = perMetre(img.ImageInfo_->YResolutionPerMetre());
  }
  for (int i = 0; i < 256; ++i) {
    const auto v = static_cast<uint8_t>(i);
    img.Header_->bmiColors[i] = RGBQUAD{v, v, v, 0};
  }
  // Every row is written by the decoding or cleared by Finish, so the bitmap need not be cleared first.
  if (!img.CreateDIB(true)) throw HeaderError{img.Error_};
  img.Stride_ = img.LongWidth_;
  img.TopDown_ = false;
}

void TkelJPEGDecoder::ReadHuffmanTables(int64_t end) {
  TkelJPEGImage& img = Img_;
  while (Stream_.Position() < end) {
    Need(17, end);
    const uint8_t classAndNumber = ReadByte();
    const bool ac = (classAndNumber >> 4) > 0;
    const int number = classAndNumber & 15;
    if (number > 3) throw HeaderError{EC_JPEGHUFFTABLES};
    uint8_t counts[16];
    int total = 0;
    for (uint8_t& n : counts) {
      n = ReadByte();
      total += n;
    }
    if (total > 256) throw HeaderError{EC_HUFFMANSIZE};
    Need(total, end);
    auto& slot = ac ? img.ACTables_[number] : img.DCTables_[number];
    if (!slot) slot = std::make_unique<TkelHuffmanJPEG>(256, 16);
    for (int j = 0; j < total; ++j) slot->SetSymbol(j, ReadByte());
    const TkelErrorCode e = slot->PrepareFromCounts(total, counts);
    if (e != EC_OK) throw HeaderError{e};
    slot->PrepareLookup(kLookupBits, false);
    BuildQuickTable(*slot, Quick_[(ac ? 4 : 0) + number]);
  }
}

void TkelJPEGDecoder::ReadQuantTables(int64_t end) {
  while (Stream_.Position() < end) {
    Need(1, end);
    const uint8_t pqTq = ReadByte();
    const int precision = pqTq >> 4, number = pqTq & 15;
    if (precision > 1 || number > 3) throw HeaderError{EC_BADFORMAT};
    Need(64 * (precision + 1), end);
    TkelQuantTable& t = Img_.QuantTables_[number];
    t.Id = pqTq;
    for (int z = 0; z < 64; ++z) t.Values[z] = precision ? ReadWord() : ReadByte();
    QuantDefined_[number] = true;
  }
}

void TkelJPEGDecoder::ReadApplication(uint16_t marker, int64_t end) {
  // Only a JFIF header is taken; other application segments (Exif, Adobe, ...) are skipped.
  if (marker != 0xFFE0 || JFIFSeen_ || end - Stream_.Position() < 14) return;
  uint8_t h[14];
  if (Stream_.Read(h, 14) != 14) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  if (std::memcmp(h, "JFIF", 5) != 0) return;
  JFIFSeen_ = true;
  TkelImageInfo* info = Img_.ImageInfo_;
  if (!info) return;
  info->SetVersion(h[5] + h[6] / 10.0);
  const uint16_t x = static_cast<uint16_t>((h[8] << 8) | h[9]), y = static_cast<uint16_t>((h[10] << 8) | h[11]);
  switch (h[7]) {
    case 0:
      info->SetResolutionUnit(RU_NONE);
      info->SetAspectX(x);
      info->SetAspectY(y);
      break;
    case 1:
    case 2:
      info->SetResolutionUnit(h[7] == 1 ? RU_INCH : RU_CENTIMETER);
      info->SetXResolution(x);
      info->SetYResolution(y);
      break;
    default:
      break;
  }
}

void TkelJPEGDecoder::ReadComment(int64_t end) {
  std::string text(static_cast<size_t>(end - Stream_.Position()), '\0');
  if (!text.empty() && Stream_.Read(text.data(), static_cast<int64_t>(text.size())) != static_cast<int64_t>(text.size()))
    throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  // Our writer ends the text with a zero byte; only that is dropped.
  if (!text.empty() && text.back() == '\0') text.pop_back();
  if (Img_.ImageInfo_) Img_.ImageInfo_->SetDescription(text);
}

// ---- scans ----------------------------------------------------------------------------------------------------

void TkelJPEGDecoder::ReadScan(int64_t end) {
  if (!FrameSeen_) throw HeaderError{EC_JPEGSOSBEFORESOF};
  ScanSelection scan;
  ReadScanHeader(end, scan);
  CheckScanParameters(scan.Count);
  BindScanComponents(scan);
  // Buffers and column maps are decided by the first scan.
  if (Layout_ == Layout::None) {
    ChooseLayout(scan.Count);
    MapColumns();
  }
  RunScan(end);
}

void TkelJPEGDecoder::ReadScanHeader(int64_t end, ScanSelection& scan) {
  const TkelJPEGImage::Frame& frame = Img_.Frame_;
  Need(1, end);
  scan.Count = ReadByte();
  if (scan.Count < 1 || scan.Count > frame.Count) throw HeaderError{EC_JPEGCOMPONENTS};
  if (end - Stream_.Position() != 2 * scan.Count + 3) throw HeaderError{EC_BADFORMAT};
  for (int i = 0; i < scan.Count; ++i) {
    const uint8_t id = ReadByte();
    scan.Tables[i] = ReadByte();
    scan.FrameIndex[i] = -1;
    for (int j = 0; j < frame.Count; ++j)
      if (frame.Components[j].Id == id) scan.FrameIndex[i] = j;
    if (scan.FrameIndex[i] < 0) throw HeaderError{EC_JPEGCOMPONENTID};
    for (int j = 0; j < i; ++j)
      if (scan.FrameIndex[j] == scan.FrameIndex[i]) throw HeaderError{EC_JPEGCOMPONENTID};
  }
  Ss_ = ReadByte();
  Se_ = ReadByte();
  const uint8_t approximation = ReadByte();
  Ah_ = approximation >> 4;
  Al_ = approximation & 15;
}

void TkelJPEGDecoder::CheckScanParameters(int count) {
  if (Sequential_) {
    Ss_ = 0;  // whatever the header says, a sequential scan holds whole blocks
    Se_ = 63;
    Ah_ = Al_ = 0;
    return;
  }
  if (Ss_ == 0 && Se_ != 0) throw HeaderError{EC_JPEGDCANDAC};
  if (Ss_ > Se_ || Se_ > 63) throw HeaderError{EC_BADFORMAT};
  if (Ss_ > 0 && count != 1) throw HeaderError{EC_JPEGCOMPONENTS};
  if (Al_ > kMaxAl || (Ah_ != 0 && Ah_ != Al_ + 1)) throw HeaderError{EC_JPEGAPPROX};
}

void TkelJPEGDecoder::BindScanComponents(const ScanSelection& scan) {
  TkelJPEGImage& img = Img_;
  const bool needDC = Sequential_ || (Ss_ == 0 && Ah_ == 0);
  const bool needAC = Sequential_ || Ss_ > 0;
  img.ScanCount_ = scan.Count;
  for (int i = 0; i < scan.Count; ++i) {
    const int index = scan.FrameIndex[i];
    TkelJPEGComponent& c = *img.Components_[index];
    if (c.QuantTable > 3) throw HeaderError{EC_JPEGCOMPONENTID};
    if (!QuantDefined_[c.QuantTable]) throw HeaderError{EC_JPEGMISSINGTABLES};
    c.SetDequantTable(img.QuantTables_[c.QuantTable]);
    const int dc = scan.Tables[i] >> 4, ac = scan.Tables[i] & 15;
    c.DCTable = dc <= 3 ? img.DCTables_[dc].get() : nullptr;
    c.ACTable = ac <= 3 ? img.ACTables_[ac].get() : nullptr;
    QuickDC_[index] = dc <= 3 ? &Quick_[dc] : nullptr;
    QuickAC_[index] = ac <= 3 ? &Quick_[4 + ac] : nullptr;
    if ((needDC && !(c.DCTable && c.DCTable->Ready())) || (needAC && !(c.ACTable && c.ACTable->Ready())))
      throw HeaderError{EC_JPEGMISSINGTABLES};
    c.Ss = Ss_;
    c.Se = Se_;
    c.Ah = Ah_;
    c.Al = Al_;
    if (Sequential_ && Scanned_[index]) throw HeaderError{EC_DUPLICATESCAN};
    Scanned_[index] = true;
    img.ScanComponents_[i] = &c;
  }
}

void TkelJPEGDecoder::ChooseLayout(int count) {
  TkelJPEGImage& img = Img_;
  const int n = img.Frame_.Count;
  if (!Sequential_) {
    Layout_ = Layout::WholeCoefficients;
    for (int i = 0; i < n; ++i) {
      TkelJPEGComponent& c = *img.Components_[i];
      c.Coefficients.assign(size_t(c.BlockRows) * size_t(c.BlocksPerRow) * 64, 0);
      Samples_[i].assign(size_t(c.V) * 8 * size_t(SamplePitch(i)), 0);
    }
  } else if (count == n) {
    Layout_ = Layout::RowByRow;
    for (int i = 0; i < n; ++i) Samples_[i].assign(size_t(img.Components_[i]->V) * 8 * size_t(SamplePitch(i)), 0);
  } else {
    uint64_t bytes = 0;
    for (int i = 0; i < n; ++i) bytes += uint64_t(img.Components_[i]->BlockRows) * 8 * uint64_t(SamplePitch(i));
    if (bytes > TkelJPEGImage::kMaxBufferBytes) throw HeaderError{EC_MEMORY};
    Layout_ = Layout::WholeSamples;
    // A component no scan fills stays mid-grey, what zero coefficients give.
    for (int i = 0; i < n; ++i) Samples_[i].assign(size_t(img.Components_[i]->BlockRows) * 8 * size_t(SamplePitch(i)), 128);
  }
}

void TkelJPEGDecoder::MapColumns() {
  TkelJPEGImage& img = Img_;
  const int n = img.Frame_.Count;
  Columns_ = Columns::Other;
  if (n == 3) {
    const int y = img.Components_[0]->HRatio, cb = img.Components_[1]->HRatio, cr = img.Components_[2]->HRatio;
    if (y == 1 && cb == 1 && cr == 1) Columns_ = Columns::Full;
    if (y == 1 && cb == 2 && cr == 2) Columns_ = Columns::HalfChroma;
  }
  for (int i = 0; i < n; ++i) {
    const TkelJPEGComponent& c = *img.Components_[i];
    if (n == 3) {
      Index_[i].resize(size_t(img.Width_));
      for (int x = 0; x < img.Width_; ++x) Index_[i][size_t(x)] = x / c.HRatio;
    }
  }
}

void TkelJPEGDecoder::RunScan(int64_t end) {
  Stream_.Seek(end);
  In_.Start();
  TkelErrorCode& error = Img_.Error_;
  try {
    DecodeScan();
  } catch (const EJPEGException&) {
    error = EC_UNKNOWN;
  } catch (const EndOfData&) {
    error = EC_ENDOFFILE;
  } catch (const BadRestart&) {
    error = EC_BADDECOMPRESSION;
  } catch (const Cancelled&) {
    error = EC_USERCANCEL;
  } catch (const EReadError&) {
    error = EC_READFROMFILE;
  } catch (const std::bad_alloc&) {
    error = EC_MEMORY;
  } catch (const std::exception&) {
    error = EC_UNKNOWN;
  }
  Stream_.Seek(In_.Finish());
}

void TkelJPEGDecoder::Progress(int row, int rows) {
  if (!Img_.OnProgress) return;
  bool cancel = false;
  Img_.OnProgress(&Img_, static_cast<int>(int64_t{row} * 100 / std::max(rows, 1)), cancel);
  if (cancel) throw Cancelled{};
}

void TkelJPEGDecoder::CheckRestart() {
  if (RestartInterval_ && McuCount_ > 0 && McuCount_ % RestartInterval_ == 0) {
    In_.Restart(NextRestart_);
    NextRestart_ = (NextRestart_ + 1) & 7;
    for (int i = 0; i < Img_.ScanCount_; ++i) {
      Img_.ScanComponents_[i]->ResetPredictor();
      Img_.ScanComponents_[i]->EOBRun = 0;
    }
  }
  ++McuCount_;
}

template <class BlockFn, class RowFn>
void TkelJPEGDecoder::ForEachBlock(BlockFn block, RowFn rowDone) {
  TkelJPEGImage& img = Img_;
  McuCount_ = 0;
  NextRestart_ = 0;
  for (int i = 0; i < img.ScanCount_; ++i) {
    img.ScanComponents_[i]->ResetPredictor();
    img.ScanComponents_[i]->EOBRun = 0;
  }
  if (img.ScanCount_ == 1) {
    TkelJPEGComponent& c = *img.ScanComponents_[0];
    for (int r = 0; r < c.ImageBlockRows; ++r) {
      Progress(r, c.ImageBlockRows);
      for (int b = 0; b < c.ImageBlocksPerRow; ++b) {
        CheckRestart();
        block(c, r, b);
      }
      rowDone(r);
    }
    return;
  }
  for (int m = 0; m < img.McuRows_; ++m) {
    Progress(m, img.McuRows_);
    for (int col = 0; col < img.McuColumns_; ++col) {
      CheckRestart();
      for (int i = 0; i < img.ScanCount_; ++i) {
        TkelJPEGComponent& c = *img.ScanComponents_[i];
        for (int v = 0; v < c.V; ++v)
          for (int h = 0; h < c.H; ++h) block(c, m * c.V + v, col * c.H + h);
      }
    }
    rowDone(m);
  }
}

void TkelJPEGDecoder::DecodeScan() {
  TkelJPEGImage& img = Img_;
  if (Sequential_) {
    alignas(16) int16_t coefficients[64];
    if (Layout_ == Layout::RowByRow) {
      const bool single = img.ScanCount_ == 1;
      ForEachBlock(
          [&](TkelJPEGComponent& c, int row, int column) {
            const int i = IndexOf(c);
            const int localRow = single ? 0 : row % c.V;
            uint8_t* dest = SampleRows(i) + int64_t{localRow} * 8 * SamplePitch(i) + int64_t{column} * 8;
            DecodeSequentialInto(c, i, coefficients, dest);
          },
          [&](int row) {
            const int rowHeight = single ? 8 : img.McuHeight_;
            const int y0 = row * rowHeight, y1 = std::min(img.Height_, y0 + rowHeight);
            EmitRows(y0, y1, [&](int c, int y) {
              const TkelJPEGComponent& comp = *img.Components_[c];
              return SampleRows(c) + int64_t{(y - y0) / comp.VRatio} * SamplePitch(c);
            });
          });
    } else {
      ForEachBlock(
          [&](TkelJPEGComponent& c, int row, int column) {
            const int i = IndexOf(c);
            uint8_t* dest = SampleRows(i) + int64_t{row} * 8 * SamplePitch(i) + int64_t{column} * 8;
            DecodeSequentialInto(c, i, coefficients, dest);
          },
          [](int) {});
    }
    return;
  }
  auto none = [](int) {};
  if (Ss_ == 0 && Ah_ == 0) {
    ForEachBlock([&](TkelJPEGComponent& c, int row, int column) { DecodeDCFirst(c, IndexOf(c), c.Block(row, column)); }, none);
  } else if (Ss_ == 0) {
    ForEachBlock([&](TkelJPEGComponent& c, int row, int column) { DecodeDCRefine(c, c.Block(row, column)); }, none);
  } else {
    // One component: its quick table is the same for every block.
    const int index = IndexOf(*img.ScanComponents_[0]);
    if (Ah_ == 0) {
      ForEachBlock([&](TkelJPEGComponent& c, int row, int column) { DecodeACFirst(c, index, c.Block(row, column)); }, none);
    } else {
      ForEachBlock([&](TkelJPEGComponent& c, int row, int column) { DecodeACRefine(c, index, c.Block(row, column)); }, none);
    }
  }
}

// ---- block decoders (T.81 F.2.2 and G.2) ---------------------------------------------------------------------

bool TkelJPEGDecoder::DecodeSequentialBlock(TkelJPEGComponent& c, int index, int16_t* block) {
  std::memset(block, 0, 64 * sizeof(int16_t));
  c.DCPredictor = Wrap16(c.DCPredictor + NextDCDifference(c, index));
  block[0] = static_cast<int16_t>(c.DCPredictor);
  const TkelHuffmanJPEG& ac = *c.ACTable;
  const QuickTable& quick = *QuickAC_[index];
  bool any = false;
  for (int k = 1; k < 64;) {
    int32_t entry;
    const int rs = NextSymbol(quick, ac, entry);
    const int r = rs >> 4, size = rs & 15;
    if (size) {
      k += r;
      if (k > 63) throw EJPEGException(kOutOfRange);
      block[kJPEGZigzagToNatural[k]] = Wrap16(NextValue(entry, size));
      any = true;
      ++k;
    } else if (r == 15) {
      k += 16;
    } else {
      break;
    }
  }
  return any;
}

void TkelJPEGDecoder::DecodeDCFirst(TkelJPEGComponent& c, int index, int16_t* block) {
  c.DCPredictor = Wrap16(c.DCPredictor + NextDCDifference(c, index));
  block[0] = Wrap16(static_cast<int32_t>(static_cast<uint32_t>(c.DCPredictor) << c.Al));
}

void TkelJPEGDecoder::DecodeDCRefine(TkelJPEGComponent& c, int16_t* block) {
  if (In_.Get(1)) block[0] = Wrap16(block[0] | (1 << c.Al));
}

void TkelJPEGDecoder::DecodeACFirst(TkelJPEGComponent& c, int index, int16_t* block) {
  if (c.EOBRun) {
    --c.EOBRun;
    return;
  }
  const TkelHuffmanJPEG& ac = *c.ACTable;
  const QuickTable& quick = *QuickAC_[index];
  for (int k = c.Ss; k <= c.Se; ++k) {
    int32_t entry;
    const int rs = NextSymbol(quick, ac, entry);
    const int r = rs >> 4, size = rs & 15;
    if (size) {
      k += r;
      if (k > 63) throw EJPEGException(kOutOfRange);
      block[kJPEGZigzagToNatural[k]] = Wrap16(static_cast<int32_t>(static_cast<uint32_t>(NextValue(entry, size)) << c.Al));
    } else if (r == 15) {
      k += 15;
    } else {
      c.EOBRun = (1u << r) + In_.Get(r) - 1;  // the current block is the first of the run
      break;
    }
  }
}

void TkelJPEGDecoder::DecodeACRefine(TkelJPEGComponent& c, int index, int16_t* block) {
  const int Se = c.Se;
  const int plus = 1 << c.Al, minus = -plus;
  const TkelHuffmanJPEG& ac = *c.ACTable;
  const QuickTable& quick = *QuickAC_[index];
  auto correct = [&](int16_t& coefficient) {
    if (In_.Get(1)) coefficient = Wrap16(coefficient + (coefficient >= 0 ? plus : minus));
  };
  int k = c.Ss;
  if (c.EOBRun == 0) {
    for (; k <= Se; ++k) {
      int32_t entry;
      const int rs = NextSymbol(quick, ac, entry);
      int r = rs >> 4;
      const int size = rs & 15;
      int value = 0;
      if (size) {
        if (size != 1) throw EJPEGException(kInvalidValue);
        value = NextValue(entry, 1) > 0 ? plus : minus;
      } else if (r != 15) {
        c.EOBRun = (1u << r) + In_.Get(r);  // finished below, with the current block
        break;
      }
      // Earlier coefficients get their correction bits; r zero ones are passed, and k stops on the next.
      do {
        int16_t& coefficient = block[kJPEGZigzagToNatural[k]];
        if (coefficient != 0) {
          correct(coefficient);
        } else {
          if (r == 0) break;
          --r;
        }
        ++k;
      } while (k <= Se);
      if (value) {
        if (k > Se) throw EJPEGException(kProgressiveError);
        block[kJPEGZigzagToNatural[k]] = static_cast<int16_t>(value);
      }
    }
  }
  if (c.EOBRun > 0) {
    // Only the coefficients already non-zero take a correction bit: visit just those.
    for (uint64_t nonZero = JPEGSignificantMask(block, 0) & JPEGRangeMask(k, Se); nonZero; nonZero &= nonZero - 1)
      correct(block[kJPEGZigzagToNatural[std::countr_zero(nonZero)]]);
    --c.EOBRun;
  }
}

// ---- output -------------------------------------------------------------------------------------------------

template <class RowOf>
void TkelJPEGDecoder::EmitRows(int y0, int y1, RowOf rowOf) {
  TkelJPEGImage& img = Img_;
  RowsDone_ = std::max(RowsDone_, y1);
  for (int y = y0; y < y1; ++y) {
    uint8_t* dest = img.PictureRow(y);
    if (img.Frame_.Count == 1) {
      std::memcpy(dest, rowOf(0, y), size_t(img.Width_));
    } else if (Columns_ == Columns::Full) {
      kel_jpeg::ConvertYCbCrRowFull(rowOf(0, y), rowOf(1, y), rowOf(2, y), img.Width_, dest);
    } else if (Columns_ == Columns::HalfChroma) {
      if (y + 1 < y1 && rowOf(1, y + 1) == rowOf(1, y) && rowOf(2, y + 1) == rowOf(2, y)) {
        // Chroma of half the height: one chroma row for this row and the next.
        kel_jpeg::ConvertYCbCrRowsHalf(rowOf(0, y), rowOf(0, y + 1), rowOf(1, y), rowOf(2, y), img.Width_, dest,
                                       img.PictureRow(y + 1));
        ++y;
        continue;
      }
      kel_jpeg::ConvertYCbCrRowHalf(rowOf(0, y), rowOf(1, y), rowOf(2, y), img.Width_, dest);
    } else {
      kel_jpeg::ConvertYCbCrRow(rowOf(0, y), rowOf(1, y), rowOf(2, y), Index_[0].data(), Index_[1].data(), Index_[2].data(),
                                img.Width_, dest);
    }
  }
}

void TkelJPEGDecoder::EmitWholeMcuRow(int m) {
  TkelJPEGImage& img = Img_;
  const int n = img.Frame_.Count;
  for (int i = 0; i < n; ++i) {
    TkelJPEGComponent& c = *img.Components_[i];
    for (int v = 0; v < c.V; ++v)
      for (int b = 0; b < c.BlocksPerRow; ++b)
        c.DCT.InverseDCT(c.Block(int64_t{m} * c.V + v, b), SampleRows(i) + int64_t{v} * 8 * SamplePitch(i) + int64_t{b} * 8,
                         SamplePitch(i));
  }
  const int y0 = m * img.McuHeight_, y1 = std::min(img.Height_, y0 + img.McuHeight_);
  EmitRows(y0, y1, [&](int c, int y) {
    return SampleRows(c) + int64_t{(y - y0) / img.Components_[c]->VRatio} * SamplePitch(c);
  });
}

void TkelJPEGDecoder::Finish() {
  TkelJPEGImage& img = Img_;
  // Whole-image buffers become the picture once; a file cut short still shows what it held.
  if (FrameSeen_ && (img.Error_ == EC_OK || img.Error_ == EC_ENDOFFILE)) {
    if (Layout_ == Layout::WholeCoefficients) {
      for (int m = 0; m < img.McuRows_; ++m) EmitWholeMcuRow(m);
    } else if (Layout_ == Layout::WholeSamples) {
      EmitRows(0, img.Height_, [&](int c, int y) {
        return SampleRows(c) + int64_t{y / img.Components_[c]->VRatio} * SamplePitch(c);
      });
    }
  }
  // Rows no data reached are black, whatever stopped the decoding.
  if (FrameSeen_ && img.Bits_)
    for (int y = RowsDone_; y < img.Height_; ++y) std::memset(img.PictureRow(y), 0, size_t(img.Stride_));
  if (img.ImageInfo_) img.ImageInfo_->SetResolutionUnit(RU_METER);
}

// ---- the image-file operations ------------------------------------------------------------------------------

TkelErrorCode TkelJPEGImage::CheckSignature(TStream* Stream) {
  if (TkelImageFile::CheckSignature(Stream) == EC_FILENOTOPEN) return Error_;
  const int64_t position = BufferStream_.Position();
  try {
    BufferStream_.SetBigEndian(true);
    SeekFromStart(0);
    if (BufferStream_.ReadWord() == kSOI) Error_ = EC_OK;
  } catch (const std::exception&) {
    // too short to be one
  }
  BufferStream_.Seek(position);
  return Error_;
}

void TkelJPEGImage::ReadImage(TStream* Stream) {
  DeleteOwnedDib();
  if (!BeginRead(Stream, true)) return;
  FreeComponents();
  for (auto& t : DCTables_) t.reset();
  for (auto& t : ACTables_) t.reset();
  Frame_ = Frame{};
  Compression_ = CP_JPEGSTANDARD;
  if (CheckSignature(Stream) != EC_OK) return;
  {
    TkelJPEGDecoder decoder(*this);
    decoder.Run();
  }
  BufferStream_.ResetBits();
  Stream->SetPosition(BufferStream_.Position());
}
