#include "kelTIFFImage.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <unordered_set>

#include "formats/kelFaxCoding.h"
#include "formats/kelImageFileMgr.h"
#include "formats/kelRLECoders.h"
#include "image/kelRedBlue.h"
#include "platform/byteorder.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Field types.
constexpr uint16_t kByte = 1, kASCII = 2, kShort = 3, kLong = 4, kRational = 5;

// Tags.
enum : uint16_t {
  kNewSubfileType = 254,
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kFillOrder = 266,
  kDocumentName = 269,
  kImageDescription = 270,
  kMake = 271,
  kModel = 272,
  kStripOffsets = 273,
  kSamplesPerPixel = 277,
  kRowsPerStrip = 278,
  kStripByteCounts = 279,
  kXResolution = 282,
  kYResolution = 283,
  kPlanarConfiguration = 284,
  kPageName = 285,
  kXPosition = 286,
  kYPosition = 287,
  kT4Options = 292,
  kT6Options = 293,
  kResolutionUnit = 296,
  kPageNumber = 297,
  kSoftware = 305,
  kDateTime = 306,
  kArtist = 315,
  kHostComputer = 316,
  kPredictor = 317,
  kColorMap = 320,
  kTileOffsets = 324,
  kSampleFormat = 339,
  kCopyright = 33432,
};

// TIFF compression values.
constexpr uint32_t kTiffNone = 1, kTiffModHuffman = 2, kTiffGroup3 = 3, kTiffGroup4 = 4, kTiffLZW = 5,
                   kTiffPackBits = 32773;

constexpr int64_t kHeaderBytes = 8;
constexpr int64_t kEntryBytes = 12;
constexpr uint32_t kRowsPerCodedStrip = 16;
// Strips are read in spans of up to this many bytes, straight from the file into the reader's own buffer,
// which stays in the processor's second-level cache while its strips are decoded.
constexpr int64_t kSpanBytes = 256 * 1024;
// Colour pictures larger than this are read past the caches (streaming stores, as their red and blue are
// exchanged): the caller looks at them later, if at all, and so large a picture would only push everything
// else out of the caches on its way.
constexpr int64_t kStreamAbove = int64_t{4} << 20;
constexpr double kMetresPerInch = 0.0254;

int TypeSize(uint16_t type) {
  switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;
    case 3:
    case 8: return 2;
    case 4:
    case 9:
    case 11:
    case 13: return 4;
    case 5:
    case 10:
    case 12: return 8;
    default: return 0;
  }
}

bool IsFax(uint8_t compression) {
  return compression == CP_MODHUFFMAN || compression == CP_CCITTG3 || compression == CP_CCITTG3_2D ||
         compression == CP_CCITTG4;
}

std::vector<uint8_t> LittleEndian16(const std::vector<uint16_t>& values) {
  std::vector<uint8_t> out;
  out.reserve(values.size() * 2);
  for (uint16_t v : values) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
  return out;
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// ---- streaming stores and whole vectors ------------------------------------------------------------------

// Streaming stores are ordered with the stores that follow, before the picture is handed on.
void EndStreaming() {
#if defined(__x86_64__)
  _mm_sfence();
#endif
}

// 128 bytes copied or set in whole vectors.
inline void Copy128(uint8_t* out, const uint8_t* in) {
#if defined(__x86_64__)
  for (int i = 0; i < 128; i += 16)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
#else
  std::memcpy(out, in, 128);
#endif
}

inline void Fill128(uint8_t* out, uint8_t value) {
#if defined(__x86_64__)
  const __m128i v = _mm_set1_epi8(static_cast<char>(value));
  for (int i = 0; i < 128; i += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
#else
  std::memset(out, value, 128);
#endif
}

// The coder of a compression the TIFF writer and reader code strip by strip; fill order for decoding.
std::unique_ptr<TkelImageCompress> MakeStripCoder(uint8_t compression, uint8_t fillOrder) {
  switch (compression) {
    case CP_PACKBITS: return std::make_unique<TkelImagePackBits>();
    case CP_MODHUFFMAN: return std::make_unique<TkelImageModifiedHuffman>();
    default: {
      auto ccitt = std::make_unique<TkelImageCCITT>();
      ccitt->SetMode(compression == CP_CCITTG3 ? 0 : compression == CP_CCITTG3_2D ? 1 : 2);
      ccitt->SetFillOrder(fillOrder);
      return ccitt;
    }
  }
}

// 5-bit channel widened to 8 bits.
inline uint8_t Widen5(unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); }

// Pixels per metre from a resolution in a TIFF unit (2 inch, 3 centimetre), clamped to what a header holds.
int32_t PixelsPerMetre(double resolution, bool centimetre) {
  const double ppm = centimetre ? resolution * 100.0 : resolution / kMetresPerInch;
  if (!(ppm > 0)) return 0;
  return static_cast<int32_t>(std::lround(std::min(ppm, double{INT32_MAX})));
}

// The Compression value of a compression the writer offers.
uint16_t TiffCompression(uint8_t compression) {
  switch (compression) {
    case CP_PACKBITS: return static_cast<uint16_t>(kTiffPackBits);
    case CP_MODHUFFMAN: return kTiffModHuffman;
    case CP_CCITTG3:
    case CP_CCITTG3_2D: return kTiffGroup3;
    case CP_CCITTG4: return kTiffGroup4;
    default: return kTiffNone;
  }
}

// A resolution per inch in ten-thousandths from pixels per metre (x 254), kept within 32 bits.
uint32_t TenThousandthsPerInch(int32_t ppm) {
  return static_cast<uint32_t>(std::clamp<int64_t>(int64_t{ppm} * 254, 0, UINT32_MAX));
}

// A date as DateTime holds it: always "YYYY:MM:DD HH:MM:SS", whatever the locale; empty (no entry) for a
// year that has no four digits.
std::string TiffDateTime(double dateTime) {
  const std::tm tm = DateTimeToTm(dateTime);
  const int year = tm.tm_year + 1900;
  if (year < 0 || year > 9999) return {};
  char text[32];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", year, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  return text;
}

// The texts the metadata takes, each from the first entry of its tag.
using TextSetter = void (*)(TkelImageInfo&, const std::string&);
constexpr struct {
  uint16_t Tag;
  TextSetter Set;
} kTexts[] = {
    {kDocumentName, [](TkelImageInfo& i, const std::string& v) { i.SetDocumentName(v); }},
    {kImageDescription, [](TkelImageInfo& i, const std::string& v) { i.SetDescription(v); }},
    {kMake, [](TkelImageInfo& i, const std::string& v) { i.SetMake(v); }},
    {kModel, [](TkelImageInfo& i, const std::string& v) { i.SetModel(v); }},
    {kPageName, [](TkelImageInfo& i, const std::string& v) { i.SetPageName(v); }},
    {kSoftware, [](TkelImageInfo& i, const std::string& v) { i.SetSoftware(v); }},
    {kArtist, [](TkelImageInfo& i, const std::string& v) { i.SetArtist(v); }},
    {kHostComputer, [](TkelImageInfo& i, const std::string& v) { i.SetHostComputer(v); }},
    {kCopyright, [](TkelImageInfo& i, const std::string& v) { i.SetCopyright(v); }},
};

bool IsTextTag(uint16_t Tag) {
  for (const auto& t : kTexts)
    if (t.Tag == Tag) return true;
  return false;
}

}  // namespace

std::unique_ptr<TkelImageFile> MakeTIFFImage(TkelFileFormat, const TkelImageFileMgr& Manager) {
  auto tiff = std::make_unique<TkelTIFFImage>();
  tiff->SetTIFFInvert(Manager.TIFFInvert() != 0);
  return tiff;
}

TkelTIFFImage::TkelTIFFImage() {
  CanAppend_ = true;
  Entries_.resize(1);
}

bool TkelTIFFImage::Section::Make(int32_t Width, int32_t Height, int BitCount, const RGBQUAD* Colors) {
  Free();
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = Width;
  info.bmiHeader.biHeight = Height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = static_cast<uint16_t>(BitCount);
  if (Colors) std::memcpy(info.bmiColors, Colors, sizeof(RGBQUAD) * DibColorCount(BitCount));
  void* pixels = nullptr;
  Handle = CreateDIBSection(&info, &pixels);
  Bits = static_cast<uint8_t*>(pixels);
  Stride = static_cast<int64_t>(DibRowBytes(Width, BitCount));
  return Handle != nullptr;
}

void TkelTIFFImage::Section::Free() {
  if (Handle) DeleteObject(Handle);
  Handle = nullptr;
  Bits = nullptr;
  Stride = 0;
}

void TkelTIFFImage::FreeEntries() {
  Entries_.assign(1, TkelTIFFEntry{});
  OffsetsEntry_ = CountsEntry_ = 0;
}

void TkelTIFFImage::CloseFile(std::unique_ptr<TStream>& Stream) {
  FreeEntries();
  StripOffsets_.clear();
  StripByteCounts_.clear();
  StripRows_.clear();
  Copy_.Free();
  StripSection_.Free();
  TkelImageFile::CloseFile(Stream);
}

// ==== writing ===================================================================================================

void TkelTIFFImage::AddEntry(uint16_t Tag, uint16_t FieldType, uint32_t Count, std::vector<uint8_t> Bytes) {
  TkelTIFFEntry e;
  e.Tag = Tag;
  e.FieldType = FieldType;
  e.Count = Count == 0 ? 1 : Count;
  e.Bytes = std::move(Bytes);
  Entries_.push_back(std::move(e));
}

void TkelTIFFImage::AddShort(uint16_t Tag, uint16_t Value) { AddEntry(Tag, kShort, 1, LittleEndian16({Value})); }

void TkelTIFFImage::AddShorts(uint16_t Tag, const std::vector<uint16_t>& Values) {
  const auto count = static_cast<uint32_t>(Values.size());
  AddEntry(Tag, kShort, count, LittleEndian16(Values));
}

void TkelTIFFImage::AddLong(uint16_t Tag, uint32_t Value) {
  std::vector<uint8_t> b(4);
  PutLE32(b.data(), Value);
  AddEntry(Tag, kLong, 1, std::move(b));
}

void TkelTIFFImage::AddLongs(uint16_t Tag, size_t Count) {
  const auto count = static_cast<uint32_t>(Count);
  AddEntry(Tag, kLong, count, std::vector<uint8_t>(4 * Count));
}

void TkelTIFFImage::AddRational(uint16_t Tag, uint32_t Numerator, uint32_t Denominator) {
  std::vector<uint8_t> b(8);
  PutLE32(b.data(), Numerator);
  PutLE32(b.data() + 4, Denominator);
  AddEntry(Tag, kRational, 1, std::move(b));
  Entries_.back().Numerator = Numerator;
  Entries_.back().Denominator = Denominator;
}

void TkelTIFFImage::AddText(uint16_t Tag, const std::string& Text) {
  // The text ends at its first zero byte, as a TIFF reader will take it.
  const std::string text = Text.substr(0, Text.find('\0'));
  if (text.empty()) return;
  std::vector<uint8_t> b(text.begin(), text.end());
  b.push_back(0);
  const auto count = static_cast<uint32_t>(b.size());
  AddEntry(Tag, kASCII, count, std::move(b));
  Entries_.back().Text = text;
}

int64_t TkelTIFFImage::Relative(int64_t Position) const {
  const int64_t offset = Position - Base_;
  // Offsets are 32-bit: a file that grows past them cannot be written.
  if (offset < 0 || offset > int64_t{UINT32_MAX}) throw EWriteError(ImageErrorMessage(EC_WRITETOFILE));
  return offset;
}

const uint8_t* TkelTIFFImage::SourceRow(int64_t Row) const {
  const int64_t height = std::abs(int64_t{Header_->bmiHeader.biHeight});
  return SourceBits_ + (SourceTopDown_ ? Row : height - 1 - Row) * SourceStride_;
}

void TkelTIFFImage::FileRow(int64_t Row, uint8_t* Out) const {
  const uint8_t* in = SourceRow(Row);
  const int64_t width = Header_->bmiHeader.biWidth;
  switch (SourceBitCount_) {
    case 24: kelExchangeRedBlue(in, Out, width, 3); break;
    case 32:
      for (int64_t x = 0; x < width; ++x, in += 4, Out += 3) {
        Out[0] = in[2];
        Out[1] = in[1];
        Out[2] = in[0];
      }
      break;
    case 15:
    case 16:
      for (int64_t x = 0; x < width; ++x, in += 2, Out += 3) {
        const unsigned v = in[0] | (in[1] << 8);
        Out[0] = Widen5((v >> 10) & 31);
        Out[1] = Widen5((v >> 5) & 31);
        Out[2] = Widen5(v & 31);
      }
      break;
    default: std::memcpy(Out, in, static_cast<size_t>(BytesPerRow_)); break;
  }
}

bool TkelTIFFImage::LinkNewDirectory(TStream* Stream) {
  // The existing file is read straight from the stream: the buffered stream is writing.
  const int64_t size = Stream->Size();
  auto readAt = [&](int64_t pos, void* dest, int64_t n) {
    return pos >= 0 && n <= size - pos && Stream->Seek(pos, soBeginning) == pos && Stream->Read(dest, n) == n;
  };
  uint8_t header[kHeaderBytes];
  if (!readAt(0, header, kHeaderBytes)) {
    Error_ = EC_NOSUBIMAGE;
    return false;
  }
  if (header[0] == 'M' && header[1] == 'M' && LoadBE16(header + 2) == 42) {
    // Our directories are little-endian; a big-endian file would end up mixed.
    Error_ = EC_NOAPPEND;
    return false;
  }
  if (header[0] != 'I' || header[1] != 'I' || LoadLE16(header + 2) != 42) {
    Error_ = EC_NOSUBIMAGE;
    return false;
  }
  uint32_t offset = LoadLE32(header + 4);
  int64_t link = 4;
  int32_t count = 0;
  std::unordered_set<uint32_t> seen;
  while (offset != 0) {
    uint8_t n[2], next[4];
    if (count >= kMaxDirectories || !seen.insert(offset).second || !readAt(offset, n, 2)) {
      Error_ = EC_NOSUBIMAGE;
      return false;
    }
    const int64_t linkPos = int64_t{offset} + 2 + kEntryBytes * LoadLE16(n);
    if (!readAt(linkPos, next, 4)) {
      Error_ = EC_NOSUBIMAGE;
      return false;
    }
    link = linkPos;
    offset = LoadLE32(next);
    ++count;
  }
  if (count == 0) {
    Error_ = EC_NOSUBIMAGE;
    return false;
  }
  WriteIndex_ = count;
  Base_ = 0;
  // A directory starts on a word boundary.
  int64_t start = size;
  BufferStream_.Seek(size);
  if (start & 1) {
    const uint8_t pad = 0;
    BufferStream_.Write(&pad, 1);
    ++start;
  }
  BufferStream_.Seek(link);
  BufferStream_.WriteLong(static_cast<uint32_t>(Relative(start)));
  BufferStream_.Seek(start);
  StartOffset_ = start;
  return true;
}

void TkelTIFFImage::PrepareSource() {
  const int32_t width = Header_->bmiHeader.biWidth;
  const int32_t height = static_cast<int32_t>(std::abs(int64_t{Header_->bmiHeader.biHeight}));
  SourceBits_ = Bits_;
  SourceStride_ = LongWidth_;
  SourceBitCount_ = BitCount_;
  SourceTopDown_ = Header_->bmiHeader.biHeight < 0;
  CoderBitmap_ = DibHandle_;
  Inverted_ = false;
  const int interpretation = ColorInterpretation();
  Photometric_ = static_cast<uint16_t>(interpretation);
  if (TIFFInvert_ && BitCount_ == 1 && interpretation == CI_BLACKISZERO) {
    Inverted_ = true;
    Photometric_ = CI_WHITEISZERO;
  }
  if (BitCount_ > 8) Photometric_ = CI_RGB;

  // A working copy, bottom-up as the coders walk it, when the stored rows are not what is to be coded.
  const bool coded = Compression_ != CP_NONE;
  const bool deep = BitCount_ > 8;
  if (!Inverted_ && !(coded && (SourceTopDown_ || (deep && BitCount_ != 24)))) return;
  const int bits = deep ? 24 : BitCount_;
  if (!Copy_.Make(width, height, bits, Header_->bmiColors)) throw std::bad_alloc();
  const int64_t rowBytes = (int64_t{width} * BitCount_ + 7) / 8;
  for (int64_t r = 0; r < height; ++r) {
    const uint8_t* in = SourceRow(r);
    uint8_t* out = Copy_.Bits + (height - 1 - r) * Copy_.Stride;
    if (Inverted_) {
      for (int64_t i = 0; i < rowBytes; ++i) out[i] = static_cast<uint8_t>(~in[i]);
    } else if (BitCount_ == 32) {
      for (int64_t x = 0; x < width; ++x) std::memcpy(out + 3 * x, in + 4 * x, 3);
    } else if (BitCount_ == 16 || BitCount_ == 15) {
      for (int64_t x = 0; x < width; ++x) {
        const unsigned v = in[2 * x] | (in[2 * x + 1] << 8);
        out[3 * x] = Widen5(v & 31);
        out[3 * x + 1] = Widen5((v >> 5) & 31);
        out[3 * x + 2] = Widen5((v >> 10) & 31);
      }
    } else {
      std::memcpy(out, in, static_cast<size_t>(rowBytes));
    }
  }
  CoderBitmap_ = Copy_.Handle;
  SourceBits_ = Copy_.Bits;
  SourceStride_ = Copy_.Stride;
  SourceBitCount_ = bits;
  SourceTopDown_ = false;
}

void TkelTIFFImage::PlanRows(uint32_t Width, uint32_t Height) {
  // Samples and rows as the file stores them.
  const bool deep = BitCount_ > 8;
  SamplesPerPixel_ = deep ? 3 : 1;
  BitsPerSample_ = static_cast<uint16_t>(deep ? 8 : BitCount_);
  switch (BitCount_) {
    case 1: BytesPerRow_ = (int64_t{Width} + 7) / 8; break;
    case 4: BytesPerRow_ = (int64_t{Width} + 1) / 2; break;
    case 8: BytesPerRow_ = Width; break;
    default: BytesPerRow_ = 3 * int64_t{Width}; break;
  }
  // Strips: 16 rows for PackBits and modified Huffman, else the whole image in one.
  const bool shortStrips =
      Height > kRowsPerCodedStrip && (Compression_ == CP_PACKBITS || Compression_ == CP_MODHUFFMAN);
  RowsPerStrip_ = shortStrips ? kRowsPerCodedStrip : Height;
  const uint32_t strips = (Height + RowsPerStrip_ - 1) / RowsPerStrip_;
  StripRows_.assign(strips, RowsPerStrip_);
  StripRows_.back() = Height - RowsPerStrip_ * (strips - 1);
  StripOffsets_.assign(strips, 0);
  StripByteCounts_.resize(strips);
  for (uint32_t i = 0; i < strips; ++i) StripByteCounts_[i] = static_cast<uint32_t>(StripRows_[i] * BytesPerRow_);
}

void TkelTIFFImage::AddColorMap() {
  // Component x 256: the component in the high byte.
  const uint32_t n = 1u << BitCount_;
  std::vector<uint16_t> map(3 * n);
  for (uint32_t i = 0; i < n; ++i) {
    const RGBQUAD& c = Header_->bmiColors[i];
    const auto f = [&](uint8_t v) { return static_cast<uint16_t>((Inverted_ ? 255 - v : v) * 256); };
    map[i] = f(c.rgbRed);
    map[n + i] = f(c.rgbGreen);
    map[2 * n + i] = f(c.rgbBlue);
  }
  AddShorts(kColorMap, map);
}

void TkelTIFFImage::BuildIFD() {
  FreeEntries();
  const uint32_t width = static_cast<uint32_t>(Header_->bmiHeader.biWidth);
  const uint32_t height = static_cast<uint32_t>(std::abs(int64_t{Header_->bmiHeader.biHeight}));
  if (ImageInfo_) ImageInfo_->SetPageNumber(WriteIndex_);
  PlanRows(width, height);
  const auto strips = static_cast<uint32_t>(StripRows_.size());
  const TkelImageInfo* info = ImageInfo_;

  // The entries, in ascending tag order.
  AddLong(kNewSubfileType, 2);
  AddLong(kImageWidth, width);
  AddLong(kImageLength, height);
  if (SamplesPerPixel_ == 3) {
    AddShorts(kBitsPerSample, {8, 8, 8});
  } else {
    AddShort(kBitsPerSample, BitsPerSample_);
  }
  AddShort(kCompression, TiffCompression(Compression_));
  AddShort(kPhotometric, Photometric_);
  AddShort(kFillOrder, 1);
  if (info) {
    AddText(kDocumentName, info->DocumentName());
    AddText(kImageDescription, info->Description());
    AddText(kMake, info->Make());
    AddText(kModel, info->Model());
  }
  OffsetsEntry_ = Entries_.size();
  AddLongs(kStripOffsets, strips);
  AddShort(kSamplesPerPixel, SamplesPerPixel_);
  AddLong(kRowsPerStrip, RowsPerStrip_);
  CountsEntry_ = Entries_.size();
  AddLongs(kStripByteCounts, strips);
  AddRational(kXResolution, TenThousandthsPerInch(Header_->bmiHeader.biXPelsPerMeter), 10000);
  AddRational(kYResolution, TenThousandthsPerInch(Header_->bmiHeader.biYPelsPerMeter), 10000);
  if (info) AddText(kPageName, info->PageName());
  AddRational(kXPosition, 0, 1);
  AddRational(kYPosition, 0, 1);
  if (Compression_ == CP_CCITTG3 || Compression_ == CP_CCITTG3_2D)
    AddLong(kT4Options, Compression_ == CP_CCITTG3_2D ? 1 : 0);
  if (Compression_ == CP_CCITTG4) AddLong(kT6Options, 0);
  AddShort(kResolutionUnit, 2);
  AddShorts(kPageNumber, {static_cast<uint16_t>(WriteIndex_), 0});
  if (info) {
    AddText(kSoftware, info->Software());
    if (info->DateTime() > 0) AddText(kDateTime, TiffDateTime(info->DateTime()));
    AddText(kArtist, info->Artist());
    AddText(kHostComputer, info->HostComputer());
  }
  if (Photometric_ == CI_WHITEISZERO || Photometric_ == CI_BLACKISZERO || Photometric_ == CI_PALETTE) AddColorMap();
  if (info) AddText(kCopyright, info->Copyright());
  WriteIFD();
}

void TkelTIFFImage::WriteIFD() {
  const size_t n = Entries_.size() - 1;
  int64_t directory = StartOffset_;
  if (WriteIndex_ == 0) {
    const uint8_t header[kHeaderBytes] = {'I', 'I', 42, 0, 8, 0, 0, 0};
    BufferStream_.Seek(Base_);
    WriteData(header, kHeaderBytes);
    directory = Base_ + kHeaderBytes;
  }
  // Values that do not fit into their entries follow the directory, in entry order, then the strips.
  int64_t values = directory + 2 + kEntryBytes * static_cast<int64_t>(n) + 4;
  for (size_t i = 1; i <= n; ++i) {
    TkelTIFFEntry& e = Entries_[i];
    e.HasData = e.Bytes.size() > 4;
    if (e.HasData) {
      e.Value = static_cast<uint32_t>(Relative(values));
      values += static_cast<int64_t>(e.Bytes.size());
    }
  }
  int64_t strip = values;
  for (size_t i = 0; i < StripOffsets_.size(); ++i) {
    StripOffsets_[i] = static_cast<uint32_t>(Relative(strip));
    strip += StripByteCounts_[i];
  }
  if (Compression_ == CP_NONE) Relative(strip);  // the whole file must stay within 32-bit offsets
  for (size_t i = 0; i < StripOffsets_.size(); ++i) {
    PutLE32(Entries_[OffsetsEntry_].Bytes.data() + 4 * i, StripOffsets_[i]);
    PutLE32(Entries_[CountsEntry_].Bytes.data() + 4 * i, StripByteCounts_[i]);
  }

  BufferStream_.Seek(directory);
  BufferStream_.WriteWord(static_cast<uint16_t>(n));
  for (size_t i = 1; i <= n; ++i) {
    TkelTIFFEntry& e = Entries_[i];
    e.FilePos = BufferStream_.Position();
    uint8_t raw[kEntryBytes] = {};
    raw[0] = static_cast<uint8_t>(e.Tag);
    raw[1] = static_cast<uint8_t>(e.Tag >> 8);
    raw[2] = static_cast<uint8_t>(e.FieldType);
    raw[3] = static_cast<uint8_t>(e.FieldType >> 8);
    PutLE32(raw + 4, e.Count);
    if (e.HasData) {
      PutLE32(raw + 8, e.Value);
    } else {
      std::memcpy(raw + 8, e.Bytes.data(), e.Bytes.size());  // left-justified
      e.Value = LoadLE32(raw + 8);
    }
    WriteData(raw, kEntryBytes);
  }
  BufferStream_.WriteLong(0);
  for (size_t i = 1; i <= n; ++i)
    if (Entries_[i].HasData) WriteData(Entries_[i].Bytes.data(), static_cast<int64_t>(Entries_[i].Bytes.size()));
}

void TkelTIFFImage::WriteRawStrip() {
  const int64_t height = std::abs(int64_t{Header_->bmiHeader.biHeight});
  // Rows are gathered into blocks larger than the stream's buffer, which then go to the file uncopied.
  constexpr int64_t kBlockBytes = int64_t{1} << 20;
  const int64_t blockRows = std::clamp<int64_t>(kBlockBytes / std::max<int64_t>(BytesPerRow_, 1), 1, height);
  std::vector<uint8_t> block(static_cast<size_t>(blockRows * BytesPerRow_));
  for (int64_t r = 0; r < height;) {
    const int64_t n = std::min(blockRows, height - r);
    // A block's rows are converted in the order they lie in memory (in a bottom-up bitmap the last first),
    // which the processor's prefetch follows.
    for (int64_t k = 0; k < n; ++k) {
      const int64_t i = SourceTopDown_ ? k : n - 1 - k;
      FileRow(r + i, block.data() + i * BytesPerRow_);
    }
    WriteData(block.data(), n * BytesPerRow_);
    r += n;
  }
}

void TkelTIFFImage::WriteCodedStrips() {
  const std::unique_ptr<TkelImageCompress> coder = MakeStripCoder(Compression_, 0);
  coder->SetImage(CoderBitmap_);
  for (size_t i = 0; i < StripOffsets_.size() && Error_ == EC_OK; ++i) {
    StripOffsets_[i] = static_cast<uint32_t>(Relative(BufferStream_.Position()));
    const uint8_t* data = nullptr;
    int64_t count = 0;
    const int64_t wanted = int64_t{StripRows_[i]} * coder->Stride();
    int64_t processed = wanted;
    const TkelErrorCode e = coder->Compress(data, count, processed);
    if (e != EC_OK) {
      Error_ = e;
    } else if (processed != wanted) {
      Error_ = EC_COMPRESSERROR;
    } else {
      WriteData(data, count);
      Relative(BufferStream_.Position());
      StripByteCounts_[i] = static_cast<uint32_t>(count);
    }
  }
  if (Error_ != EC_OK) return;
  const int64_t end = BufferStream_.Position();
  WriteStripValues(OffsetsEntry_, StripOffsets_);
  WriteStripValues(CountsEntry_, StripByteCounts_);
  BufferStream_.Seek(end);
}

void TkelTIFFImage::WriteStripValues(size_t Entry, const std::vector<uint32_t>& Values) {
  const TkelTIFFEntry& e = Entries_[Entry];
  if (Values.size() == 1) {
    BufferStream_.Seek(e.FilePos + 8);
    BufferStream_.WriteLong(Values[0]);
    return;
  }
  BufferStream_.Seek(Base_ + e.Value);
  for (uint32_t v : Values) BufferStream_.WriteLong(v);
}

void TkelTIFFImage::WriteImage(TStream* Stream) {
  const bool append = ImageIndex_ < 0;
  if (!BeginWrite(Stream, false)) return;
  Base_ = StartOffset_;
  WriteIndex_ = 0;
  // What cannot be written is refused before anything is.
  const bool offered = Compression_ == CP_NONE || Compression_ == CP_PACKBITS || IsFax(Compression_);
  if (!offered) {
    Error_ = EC_BADCOMPRESSION;
    return;
  }
  if (IsFax(Compression_) && BitCount_ != 1) {
    Error_ = EC_COMPRESSCOLOR;
    return;
  }
  try {
    if (append && !LinkNewDirectory(Stream)) return;
    PrepareSource();
    BuildIFD();
    if (Compression_ == CP_NONE) {
      WriteRawStrip();
    } else {
      WriteCodedStrips();
    }
  } catch (const std::bad_alloc&) {
    Error_ = EC_MEMORY;
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  FreeEntries();
  Copy_.Free();
  BufferStream_.Flush();
}

// ==== reading ===================================================================================================

uint32_t TkelTIFFImage::FileLong(const uint8_t* Bytes) const {
  return BufferStream_.BigEndian() ? LoadBE32(Bytes) : LoadLE32(Bytes);
}

uint16_t TkelTIFFImage::FileWord(const uint8_t* Bytes) const {
  return BufferStream_.BigEndian() ? LoadBE16(Bytes) : LoadLE16(Bytes);
}

bool TkelTIFFImage::ReadHeader() {
  uint8_t header[kHeaderBytes];
  SeekFromStart(0);
  if (!ReadData(header, kHeaderBytes)) return false;
  ByteOrder_ = LoadLE16(header);
  if (ByteOrder_ != 0x4949 && ByteOrder_ != 0x4D4D) return false;
  BufferStream_.SetBigEndian(ByteOrder_ == 0x4D4D);
  Magic_ = FileWord(header + 2);
  FirstIFD_ = FileLong(header + 4);
  FileSize_ = std::max<int64_t>(BufferStream_.Size() - StartOffset_, 0);
  return Magic_ == 42;  // 43, BigTIFF, is another format
}

TkelErrorCode TkelTIFFImage::CheckSignature(TStream* Stream) {
  if (TkelImageFile::CheckSignature(Stream) == EC_FILENOTOPEN) return Error_;
  try {
    if (ReadHeader()) Error_ = EC_OK;
  } catch (const EReadError&) {
    Error_ = EC_READFROMFILE;
  } catch (const std::exception&) {
    Error_ = EC_UNKNOWN;
  }
  return Error_;
}

int32_t TkelTIFFImage::WalkChain(int32_t Index, uint32_t& Offset) {
  // One pass along the chain; it ends at offset 0, at a directory outside the file, at a directory met
  // before (a cycle) or at the limit. The directory asked for is returned once its start lies in the file;
  // ReadIFD checks the rest of it.
  uint32_t offset = FirstIFD_;
  std::unordered_set<uint32_t> seen;
  int32_t i = 0;
  for (; i < kMaxDirectories; ++i) {
    uint8_t n[2], next[4];
    if (offset == 0 || !seen.insert(offset).second || !InFile(offset, 2)) break;
    if (i == Index) {
      Offset = offset;
      return i;
    }
    SeekFromStart(offset);
    if (!ReadData(n, 2)) break;
    const uint64_t link = uint64_t{offset} + 2 + uint64_t(kEntryBytes) * FileWord(n);
    if (!InFile(link, 4)) break;
    SeekFromStart(static_cast<int64_t>(link));
    if (!ReadData(next, 4)) break;
    offset = FileLong(next);
  }
  return i;
}

bool TkelTIFFImage::SeekIFD(int32_t Index, uint32_t& Offset) {
  Offset = 0;
  if (Index >= 0 && WalkChain(Index, Offset) == Index && Offset != 0) return true;
  Error_ = EC_NOSUBIMAGE;
  return false;
}

int32_t TkelTIFFImage::GetImageCount() {
  if ((ImageCount_ != 1 && ImageCount_ != -1) || !BufferStream_.Source()) return ImageCount_;
  const int64_t position = BufferStream_.Position();
  int32_t count = 0;
  try {
    uint32_t unused = 0;
    if (FileSize_ > 0 || ReadHeader()) count = WalkChain(-1, unused);
  } catch (const std::exception&) {
  }
  BufferStream_.Seek(position);
  ImageCount_ = count;
  return count;
}

size_t TkelTIFFImage::Present(uint16_t Tag) const {
  for (size_t i = 1; i < Entries_.size(); ++i)
    if (Entries_[i].Tag == Tag) return i;
  return 0;
}

size_t TkelTIFFImage::FindTag(uint16_t Tag) {
  for (size_t i = 1; i < Entries_.size(); ++i)
    if (Entries_[i].Tag == Tag) return i;
  TkelTIFFEntry e;
  e.Tag = Tag;
  e.Count = 1;
  switch (Tag) {
    case kBitsPerSample:
    case kCompression:
    case kPhotometric:
    case kFillOrder:
    case kSamplesPerPixel:
    case kPlanarConfiguration:
    case kResolutionUnit:
    case kPredictor:
      e.FieldType = kShort;
      e.Value = 1;
      e.Raw[BufferStream_.BigEndian() ? 1 : 0] = 1;
      break;
    case kXResolution:
    case kYResolution:
      e.FieldType = kRational;
      e.Numerator = 300;
      e.Denominator = 1;
      break;
    case kXPosition:
    case kYPosition:
      e.FieldType = kRational;
      e.Numerator = 0;
      e.Denominator = 1;
      break;
    case kColorMap: {
      uint32_t bits = 1;
      Number(kBitsPerSample, bits);
      e.FieldType = kShort;
      e.Count = bits < 16 ? 3u << bits : 0;
      e.HasData = true;  // offset 0: no data
      break;
    }
    default: Error_ = EC_TIFFTAG; return 0;
  }
  e.HasData = e.HasData || e.FieldType == kRational;
  Entries_.push_back(e);
  return Entries_.size() - 1;
}

bool TkelTIFFImage::ReadNumbers(const TkelTIFFEntry& Entry, uint32_t First, uint32_t Count,
                                std::vector<uint32_t>& Out) {
  Out.clear();
  const int size = TypeSize(Entry.FieldType);
  if ((Entry.FieldType != kByte && Entry.FieldType != kShort && Entry.FieldType != kLong) ||
      uint64_t{First} + Count > Entry.Count)
    return false;
  const uint64_t total = uint64_t{Entry.Count} * size;
  Out.resize(Count);
  if (total <= 4) {
    // Inline: element by element in the file's byte order.
    for (uint32_t k = 0; k < Count; ++k) {
      const uint8_t* p = Entry.Raw + size * (First + k);
      Out[k] = size == 1 ? *p : size == 2 ? FileWord(p) : FileLong(p);
    }
    return true;
  }
  if (Entry.HasData && Entry.Value == 0 && Entry.Tag == kColorMap) return false;  // a default without data
  if (!InFile(Entry.Value, total)) return false;
  SeekFromStart(int64_t{Entry.Value} + int64_t{First} * size);
  std::vector<uint8_t> bytes(static_cast<size_t>(uint64_t{Count} * size));
  if (!ReadData(bytes.data(), static_cast<int64_t>(bytes.size()))) return false;
  for (uint32_t k = 0; k < Count; ++k) {
    const uint8_t* p = bytes.data() + size_t{k} * size;
    Out[k] = size == 1 ? *p : size == 2 ? FileWord(p) : FileLong(p);
  }
  return true;
}

bool TkelTIFFImage::Number(uint16_t Tag, uint32_t& Out) {
  const TkelErrorCode before = Error_;
  const size_t i = FindTag(Tag);
  if (i == 0) {
    Error_ = before;  // an optional tag
    return false;
  }
  std::vector<uint32_t> v;
  if (!ReadNumbers(Entries_[i], 0, 1, v)) return false;
  Out = v[0];
  return true;
}

bool TkelTIFFImage::ReadIFD(uint32_t Offset) {
  FreeEntries();
  uint8_t n[2];
  SeekFromStart(Offset);
  if (!ReadData(n, 2)) return false;
  const uint32_t count = FileWord(n);
  if (count == 0 || count > kMaxEntries || !InFile(Offset, 2 + uint64_t(kEntryBytes) * count + 4)) return false;
  std::vector<uint8_t> raw(static_cast<size_t>(kEntryBytes * count + 4));
  if (!ReadData(raw.data(), static_cast<int64_t>(raw.size()))) return false;
  Entries_.reserve(count + 16);
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* p = raw.data() + kEntryBytes * i;
    TkelTIFFEntry e;
    e.Tag = FileWord(p);
    e.FieldType = FileWord(p + 2);
    e.Count = FileLong(p + 4);
    std::memcpy(e.Raw, p + 8, 4);
    e.Value = FileLong(p + 8);
    const uint64_t bytes = uint64_t{e.Count} * TypeSize(e.FieldType);
    e.HasData = bytes > 4;
    if (e.FieldType == kShort && !e.HasData) e.Value = FileWord(p + 8);
    Entries_.push_back(std::move(e));
  }
  NextIFD_ = FileLong(raw.data() + kEntryBytes * count);
  if (NextIFD_ != 0 && ImageCount_ == 1) ImageCount_ = -1;
  // Texts and rationals; those that do not lie within the file are left empty (they are optional).
  for (size_t i = 1; i < Entries_.size(); ++i) {
    TkelTIFFEntry& e = Entries_[i];
    // Only a text the metadata takes is read, once: a directory's entries may all name one stretch of the file.
    if (e.FieldType == kASCII && e.Count > 0 && IsTextTag(e.Tag) && Present(e.Tag) == i) {
      std::string text;
      if (e.Count <= 4) {
        text.assign(reinterpret_cast<const char*>(e.Raw), e.Count);
      } else if (InFile(e.Value, e.Count)) {
        text.resize(e.Count);
        SeekFromStart(e.Value);
        if (!ReadData(text.data(), e.Count)) text.clear();
      }
      e.Text = text.substr(0, text.find('\0'));
    } else if (e.FieldType == kRational && e.Count > 0 && InFile(e.Value, 8)) {
      uint8_t r[8];
      SeekFromStart(e.Value);
      if (ReadData(r, 8)) {
        e.Numerator = FileLong(r);
        e.Denominator = FileLong(r + 4);
      }
    }
  }
  return true;
}

bool TkelTIFFImage::Refuse(TkelErrorCode Code) {
  Error_ = Code;
  return false;
}

// The directory of image ImageIndex, taken fact by fact before any pixel memory is; the first fact the file
// gets wrong gives the error.
bool TkelTIFFImage::InterpretIFD() {
  uint32_t offset = 0;
  if (!SeekIFD(ImageIndex_, offset)) return false;
  if (!ReadIFD(offset)) return Refuse(EC_BADFORMAT);
  if (!ReadDimensions() || !ReadCompression() || !ReadSamples() || !ReadLayout()) return false;
  Header_->bmiHeader = BITMAPINFOHEADER{};
  ReadResolution();
  if (ImageInfo_) ReadTexts();
  if (!ReadStrips() || !CheckStripSizes() || !ReadColorMap()) return false;
  if (Error_ == EC_TIFFTAG) Error_ = EC_OK;
  return Error_ == EC_OK;
}

// Width and height: both there, neither 0, both within what a bitmap may have.
bool TkelTIFFImage::ReadDimensions() {
  uint32_t width = 0, height = 0;
  if (!Number(kImageWidth, width) || !Number(kImageLength, height) || width == 0 || height == 0)
    return Refuse(EC_BADFORMAT);
  if (width > kMaxDibDimension || height > kMaxDibDimension) return Refuse(EC_MEMORY);
  Width_ = width;
  Height_ = height;
  return true;
}

// Compression first: a scheme we do not read says more than any other field.
bool TkelTIFFImage::ReadCompression() {
  uint32_t compression = kTiffNone;
  Number(kCompression, compression);
  Number(kT4Options, T4Options_);
  Number(kT6Options, T6Options_);
  switch (compression) {
    case kTiffNone: Compression_ = CP_NONE; return true;
    case kTiffModHuffman: Compression_ = CP_MODHUFFMAN; return true;
    case kTiffGroup3: Compression_ = (T4Options_ & 1) ? CP_CCITTG3_2D : CP_CCITTG3; return true;
    case kTiffGroup4: Compression_ = CP_CCITTG4; return true;
    case kTiffLZW: return Refuse(EC_ARITHMETIC);
    case kTiffPackBits: Compression_ = CP_PACKBITS; return true;
    default: return Refuse(EC_BADCOMPRESSION);
  }
}

// Samples: 1, 4 or 8 bits of one sample, or three or four 8-bit samples, all alike and unsigned integers;
// a photometric interpretation that fits them; fax codes only for one bit.
bool TkelTIFFImage::ReadSamples() {
  uint32_t spp = 1;
  Number(kSamplesPerPixel, spp);
  if (spp == 0) return Refuse(EC_BADFORMAT);
  const TkelTIFFEntry bpsEntry = Entries_[FindTag(kBitsPerSample)];
  if (bpsEntry.Count != 1 && bpsEntry.Count != spp) return Refuse(EC_FORMATNOTSUPPORTED);
  if (spp > 4) return Refuse(EC_BITDEPTH);
  std::vector<uint32_t> bps;
  if (!ReadNumbers(bpsEntry, 0, bpsEntry.Count, bps)) return Refuse(EC_BADFORMAT);
  for (uint32_t b : bps)
    if (b != bps[0]) return Refuse(EC_FORMATNOTSUPPORTED);
  if (const size_t sf = Present(kSampleFormat)) {
    std::vector<uint32_t> formats;
    if (!ReadNumbers(Entries_[sf], 0, 1, formats) || formats[0] != 1) return Refuse(EC_FORMATNOTSUPPORTED);
  }
  BitsPerSample_ = static_cast<uint16_t>(std::min<uint32_t>(bps[0], 0xFFFF));
  SamplesPerPixel_ = static_cast<uint16_t>(std::min<uint32_t>(spp, 0xFFFF));
  const bool grey = spp == 1 && (bps[0] == 1 || bps[0] == 4 || bps[0] == 8);
  const bool colour = (spp == 3 || spp == 4) && bps[0] == 8;
  if (!grey && !colour) return Refuse(EC_BITDEPTH);

  uint32_t photometric = 1;
  Number(kPhotometric, photometric);
  if (photometric > CI_PALETTE || (photometric == CI_RGB) != colour) return Refuse(EC_COLORFORMAT);
  Photometric_ = static_cast<uint16_t>(photometric);
  if (IsFax(Compression_) && PixelBits() != 1) return Refuse(EC_FORMATNOTSUPPORTED);
  return true;
}

// How the bits and samples lie: fill order (reversed only in fax data), chunky or planar, predictor.
bool TkelTIFFImage::ReadLayout() {
  uint32_t fillOrder = 1, planar = 1, predictor = 1;
  Number(kFillOrder, fillOrder);
  Number(kPlanarConfiguration, planar);
  Number(kPredictor, predictor);
  FillOrderTag_ = static_cast<uint16_t>(fillOrder);
  if (fillOrder != 1 && Compression_ != CP_CCITTG3 && Compression_ != CP_CCITTG3_2D && Compression_ != CP_CCITTG4)
    return Refuse(EC_BITORDER);
  if (planar != 1 && planar != 2) return Refuse(EC_BADFORMAT);
  PlanarConfig_ = static_cast<uint16_t>(SamplesPerPixel_ > 1 ? planar : 1);  // one sample: both layouts are the same
  if (predictor != 1 && predictor != 2) return Refuse(EC_FORMATNOTSUPPORTED);
  Predictor_ = static_cast<uint16_t>(predictor);
  return true;
}

// Resolution into the header's pixels per metre and the lent metadata: units 0 and 1 count as inches;
// other units give no resolution.
void TkelTIFFImage::ReadResolution() {
  uint32_t unit = 2;
  Number(kResolutionUnit, unit);
  if (unit == 0 || unit == 1) unit = 2;
  // Indexes first: FindTag may add entries (and move the table).
  const size_t ixr = FindTag(kXResolution), iyr = FindTag(kYResolution), ixp = FindTag(kXPosition),
               iyp = FindTag(kYPosition);
  const TkelTIFFEntry &xr = Entries_[ixr], &yr = Entries_[iyr], &xp = Entries_[ixp], &yp = Entries_[iyp];
  auto ratio = [](const TkelTIFFEntry& e) { return e.Denominator > 0 ? double(e.Numerator) / e.Denominator : 0.0; };
  const bool known = unit == 2 || unit == 3;
  Header_->bmiHeader.biXPelsPerMeter = known ? PixelsPerMetre(ratio(xr), unit == 3) : 0;
  Header_->bmiHeader.biYPelsPerMeter = known ? PixelsPerMetre(ratio(yr), unit == 3) : 0;
  if (!ImageInfo_) return;
  // The metadata keeps every value per metre: the setters convert from the unit set first, the file's,
  // and the unit then becomes metre, in which the values stand.
  ImageInfo_->SetResolutionUnit(unit == 3 ? RU_CENTIMETER : RU_INCH);
  ImageInfo_->SetXResolution(known ? ratio(xr) : 0);
  ImageInfo_->SetYResolution(known ? ratio(yr) : 0);
  ImageInfo_->SetXPosition(known ? ratio(xp) : 0);
  ImageInfo_->SetYPosition(known ? ratio(yp) : 0);
  ImageInfo_->SetResolutionUnit(RU_METER);
}

// The texts and the page number into the lent metadata; a text entry of another type is passed over.
void TkelTIFFImage::ReadTexts() {
  for (const auto& t : kTexts)
    if (const size_t i = Present(t.Tag); i && Entries_[i].FieldType == kASCII) t.Set(*ImageInfo_, Entries_[i].Text);
  uint32_t page = 0;
  if (Number(kPageNumber, page)) ImageInfo_->SetPageNumber(static_cast<int32_t>(page));
}

// Strips: rows per strip (missing, 0 or beyond the height: the whole height), and the offset, byte count and
// rows of every strip of every plane.
bool TkelTIFFImage::ReadStrips() {
  uint32_t rows = Height_;
  if (Number(kRowsPerStrip, rows) && (rows == 0 || rows > Height_)) rows = Height_;
  RowsPerStrip_ = rows;
  BytesPerRow_ = static_cast<int64_t>((uint64_t{Width_} * PixelBits() + 7) / 8);
  StripsPerPlane_ = (Height_ - 1) / rows + 1;
  const uint32_t planes = PlanarConfig_ == 2 ? SamplesPerPixel_ : 1;
  const uint64_t needed = uint64_t{StripsPerPlane_} * planes;
  const size_t offsets = Present(kStripOffsets);
  if (!offsets) return Refuse(Present(kTileOffsets) ? EC_FORMATNOTSUPPORTED : EC_BADFORMAT);
  const TkelTIFFEntry& so = Entries_[offsets];
  if (so.Count < needed || !ReadNumbers(so, 0, static_cast<uint32_t>(needed), StripOffsets_)) return Refuse(EC_BADFORMAT);
  StripByteCounts_.assign(needed, 0);
  for (size_t i = 1; i < Entries_.size(); ++i) {
    if (Entries_[i].Tag != kStripByteCounts) continue;
    if (Entries_[i].Count != so.Count || !ReadNumbers(Entries_[i], 0, static_cast<uint32_t>(needed), StripByteCounts_))
      return Refuse(EC_BADFORMAT);
    break;
  }
  StripRows_.resize(needed);
  for (uint64_t i = 0; i < needed; ++i) {
    const uint32_t first = static_cast<uint32_t>(i % StripsPerPlane_) * rows;
    StripRows_[i] = std::min(rows, Height_ - first);
  }
  return true;
}

// Before any pixel memory is taken: uncompressed strips must be in the file whole, PackBits strips must
// hold at least two bytes per 128 bytes of every row.
bool TkelTIFFImage::CheckStripSizes() {
  if (Compression_ != CP_NONE && Compression_ != CP_PACKBITS) return true;
  const uint64_t rowBytes = PlanarConfig_ == 2 ? Width_ : (uint64_t{Width_} * PixelBits() + 7) / 8;
  const uint64_t perRow = Compression_ == CP_NONE ? rowBytes : 2 * ((rowBytes + 127) / 128);
  for (size_t i = 0; i < StripOffsets_.size(); ++i) {
    const uint64_t least = perRow * StripRows_[i];
    const uint64_t count = StripByteCounts_[i] ? StripByteCounts_[i] : least;
    if (!InFile(StripOffsets_[i], std::min(count, least))) return Refuse(EC_ENDOFFILE);
    if (count < least) return Refuse(EC_ENDOFDATA);
  }
  return true;
}

// The colour table of a picture of up to 8 bits: a grey ramp, replaced by a ColorMap of exactly 2^bits
// entries when there is one; a palette picture must have one.
bool TkelTIFFImage::ReadColorMap() {
  const uint32_t depth = PixelBits();
  if (depth > 8) return true;
  Header_->bmiHeader.biBitCount = static_cast<uint16_t>(depth);
  BitCount_ = static_cast<int32_t>(depth);
  NumColors_ = 1u << depth;
  FillGreyPalette(Photometric_);
  bool mapped = false;
  for (size_t i = 1; i < Entries_.size(); ++i) {
    const TkelTIFFEntry& e = Entries_[i];
    if (e.Tag != kColorMap || e.Count != 3 * NumColors_) continue;
    std::vector<uint32_t> map;
    if (!ReadNumbers(e, 0, e.Count, map)) break;
    for (uint32_t k = 0; k < NumColors_; ++k)
      Header_->bmiColors[k] =
          RGBQUAD{static_cast<uint8_t>(map[2 * NumColors_ + k] >> 8), static_cast<uint8_t>(map[NumColors_ + k] >> 8),
                  static_cast<uint8_t>(map[k] >> 8), 0};
    mapped = true;
    break;
  }
  if (Photometric_ == CI_PALETTE && !mapped) return Refuse(EC_BADFORMAT);
  return true;
}

uint32_t TkelTIFFImage::DecodePackBitsRows(const uint8_t* Data, int64_t Size, int64_t RowBytes, uint32_t FirstRow,
                                          uint32_t Rows) {
  // Runs and literals flow from row to row, as other readers take them; what follows the strip's last row
  // is dropped. A count of 128 is a no-op.
  uint32_t r = 0;
  int64_t column = 0, pos = 0;
  // Rows of a large picture are decoded in the row buffer and put into place from there.
  uint8_t* const buffer = StreamRows_ ? RowBuffer_.data() : nullptr;
  uint8_t* row = Rows ? (buffer ? buffer : ScanLine(FirstRow)) : nullptr;
  const int pixelBytes = BitCount_ / 8;
  // Takes n bytes (from literal, or n copies of value) into the rows; false once the strip is full.
  auto place = [&](const uint8_t* literal, uint8_t value, int64_t n) {
    while (n > 0) {
      const int64_t k = std::min(n, RowBytes - column);
      if (literal) {
        std::memcpy(row + column, literal, static_cast<size_t>(k));
        literal += k;
      } else {
        std::memset(row + column, value, static_cast<size_t>(k));
      }
      column += k;
      n -= k;
      if (column == RowBytes) {
        if (buffer) {
          PutRow(buffer, ScanLine(FirstRow + r), RowBytes);
        } else if (SwapRGB_) {
          kelExchangeRedBlue(row, row, Width_, pixelBytes);
        }
        column = 0;
        if (++r == Rows) return false;
        row = buffer ? buffer : ScanLine(FirstRow + r);
      }
    }
    return true;
  };
  while (pos < Size && r < Rows) {
    const uint8_t c = Data[pos++];
    // Most runs and literals end well inside their row: these write a whole 128 bytes at once, the bytes
    // past the run being the row's own, which the next runs overwrite. A run needs only its value byte, so
    // the short strips of plain rows take this way too.
    if (c != 128 && column + 128 < RowBytes) {
      if (c > 128 && pos < Size) {
        Fill128(row + column, Data[pos++]);
        column += 257 - c;
        continue;
      }
      if (c < 128 && pos + 128 <= Size) {
        Copy128(row + column, Data + pos);
        pos += c + 1;
        column += c + 1;
        continue;
      }
    }
    if (c > 128) {
      if (pos >= Size) break;
      const uint8_t value = Data[pos++];
      if (!place(nullptr, value, 257 - c)) break;
    } else if (c < 128) {
      const int64_t n = std::min<int64_t>(int64_t{c} + 1, Size - pos);
      const uint8_t* literal = Data + pos;
      pos += n;
      if (!place(literal, 0, n)) break;
    }
  }
  return r;
}

int64_t TkelTIFFImage::SpanEnd(size_t Index) const {
  // The whole strips that follow one another in the file without a gap, as writers lay them out.
  const int64_t start = StripOffsets_[Index];
  int64_t end = start + StripByteCounts_[Index];
  for (size_t j = Index + 1; j < StripOffsets_.size(); ++j) {
    if (StripByteCounts_[j] == 0 || StripOffsets_[j] != end || end + StripByteCounts_[j] - start > kSpanBytes) break;
    end += StripByteCounts_[j];
  }
  return std::min(end, FileSize_);
}

const uint8_t* TkelTIFFImage::FileBytes(int64_t Position, int64_t Count, size_t Strip) {
  if (Position >= SpanStart_ && Position + Count <= SpanStart_ + SpanBytes_)
    return Span_.get() + (Position - SpanStart_);
  // Within one large strip, a span holds whole pieces of Count bytes (its rows), none cut at its end.
  const int64_t pieces = std::max(Count, kSpanBytes - kSpanBytes % std::max<int64_t>(Count, 1));
  const int64_t want = std::max(Count, std::min({SpanEnd(Strip), FileSize_, Position + pieces}) - Position);
  if (want > SpanCapacity_) {
    Span_ = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(want));
    SpanCapacity_ = want;
  }
  SpanStart_ = Position;
  SpanBytes_ = 0;
  SeekFromStart(Position);
  while (SpanBytes_ < want) {
    const int64_t n = BufferStream_.Read(Span_.get() + SpanBytes_, want - SpanBytes_);
    if (n <= 0) break;
    SpanBytes_ += n;
  }
  return SpanBytes_ >= Count ? Span_.get() : nullptr;
}

// Strip Index: where it lies, then its rows copied or decoded into place.
bool TkelTIFFImage::ReadStrip(size_t Index) {
  StripGeometry strip;
  if (!LocateStrip(Index, strip)) return false;
  if (Compression_ == CP_NONE) return CopyStrip(Index, strip);
  const uint8_t* data = FileBytes(strip.Offset, strip.Count, Index);
  if (!data) return Refuse(EC_ENDOFFILE);
  if (Compression_ == CP_PACKBITS && PlanarConfig_ != 2) {
    const uint32_t done = DecodePackBitsRows(data, strip.Count, strip.RowBytes, strip.FirstRow, strip.Rows);
    if (done < strip.Rows) return Refuse(strip.MissingRows());
    return true;
  }
  return DecodeStrip(data, strip);
}

bool TkelTIFFImage::LocateStrip(size_t Index, StripGeometry& Strip) {
  Strip.Rows = StripRows_[Index];
  Strip.Plane = static_cast<uint32_t>(Index / StripsPerPlane_);
  Strip.FirstRow = static_cast<uint32_t>(Index % StripsPerPlane_) * RowsPerStrip_;
  if (PlanarConfig_ == 2) {
    Strip.RowBytes = Width_;
  } else if (BitCount_ == 1) {
    Strip.RowBytes = (int64_t{Width_} + 7) / 8;
  } else if (BitCount_ == 4) {
    Strip.RowBytes = (int64_t{Width_} + 1) / 2;
  } else {
    Strip.RowBytes = int64_t{Width_} * (BitCount_ / 8);
  }
  Strip.Offset = StripOffsets_[Index];
  if (Strip.Offset >= FileSize_) return Refuse(EC_ENDOFFILE);
  const int64_t inFile = FileSize_ - Strip.Offset;
  const int64_t raw = Strip.RowBytes * Strip.Rows;
  int64_t count = StripByteCounts_[Index];
  // A zero count stands for the strip's whole size; coded data may take up to several times that.
  if (count == 0) count = Compression_ == CP_NONE ? raw : 8 * raw + 1024;
  Strip.Cut = count > inFile;
  Strip.Count = std::min(count, inFile);
  return true;
}

void TkelTIFFImage::PlaceStripRow(const uint8_t* In, const StripGeometry& Strip, uint32_t Row) {
  uint8_t* out = ScanLine(Strip.FirstRow + Row);
  if (PlanarConfig_ != 2) {
    PutRow(In, out, Strip.RowBytes);
    return;
  }
  // A planar strip places its bytes at this offset in each pixel: red 2, green 1, blue 0, fourth 3.
  static constexpr int kPlaneByte[4] = {2, 1, 0, 3};
  const int pixelBytes = BitCount_ / 8;
  out += kPlaneByte[Strip.Plane];
  for (int64_t x = 0; x < Width_; ++x) out[x * pixelBytes] = In[x];
}

bool TkelTIFFImage::CopyStrip(size_t Index, const StripGeometry& Strip) {
  if (Strip.Count < Strip.RowBytes * Strip.Rows) return Refuse(Strip.MissingRows());
  for (uint32_t r = 0; r < Strip.Rows; ++r) {
    const uint8_t* in = FileBytes(Strip.Offset + r * Strip.RowBytes, Strip.RowBytes, Index);
    if (!in) return Refuse(EC_ENDOFFILE);
    PlaceStripRow(in, Strip, r);
  }
  return true;
}

TkelImageCompress* TkelTIFFImage::BindStripDecoder(const StripGeometry& Strip, bool Direct) {
  // One decoder for every strip: binding it to a strip's rows starts it afresh, and its tables are made once.
  if (!StripCoder_) StripCoder_ = MakeStripCoder(Compression_, FillOrderTag_ == 1 ? 0 : 1);
  if (Direct) {
    StripCoder_->SetImage(DibHandle_);
    return StripCoder_.get();
  }
  if (!StripSection_.Handle || StripSectionRows_ != int32_t(Strip.Rows)) {
    if (!StripSection_.Make(static_cast<int32_t>(Width_), static_cast<int32_t>(Strip.Rows),
                            PlanarConfig_ == 2 ? 8 : BitCount_, nullptr))
      return nullptr;
    StripSectionRows_ = static_cast<int32_t>(Strip.Rows);
  }
  StripCoder_->SetImage(StripSection_.Handle);
  return StripCoder_.get();
}

bool TkelTIFFImage::DecodeStrip(const uint8_t* Data, const StripGeometry& Strip) {
  // One chunky strip of the whole image decodes in place; others decode into a section of their own rows,
  // so that every strip lands on its rows whatever the previous one held.
  const bool planar = PlanarConfig_ == 2;
  const bool direct = !planar && StripsPerPlane_ == 1;
  TkelImageCompress* coder = BindStripDecoder(Strip, direct);
  if (!coder) return Refuse(EC_MEMORY);
  int64_t size = Strip.Count, processed = 0;
  const TkelErrorCode e = coder->Decompress(Data, size, processed);
  const int64_t wanted = int64_t{Strip.Rows} * coder->Stride();
  // Data past the strip's rows is dropped, as other readers do; missing rows are an error.
  if (processed < wanted || (e != EC_OK && !(Compression_ == CP_PACKBITS && e == EC_DECOMPRESSERROR)))
    return Refuse(e != EC_OK ? e : Strip.MissingRows());
  if (!direct) {
    // The section's rows are bottom-up; the strip's first row is its top one. PackBits has already put
    // chunky 24- and 32-bit rows into blue-first order.
    for (uint32_t r = 0; r < Strip.Rows; ++r) {
      const uint8_t* in = StripSection_.Bits + int64_t{Strip.Rows - 1 - r} * StripSection_.Stride;
      if (planar) {
        PlaceStripRow(in, Strip, r);
      } else {
        std::memcpy(ScanLine(Strip.FirstRow + r), in, static_cast<size_t>(Strip.RowBytes));
      }
    }
  }
  return true;
}

void TkelTIFFImage::PutRow(const uint8_t* In, uint8_t* Out, int64_t RowBytes) const {
  if (SwapRGB_) {
    kelExchangeRedBlue(In, Out, Width_, BitCount_ / 8, StreamRows_);
  } else {
    std::memcpy(Out, In, static_cast<size_t>(RowBytes));
  }
}

void TkelTIFFImage::UndoPredictor() {
  // Horizontal differencing, per component of 8-bit samples.
  const int step = BitCount_ / 8;
  if (step < 1) return;
  for (uint32_t y = 0; y < Height_; ++y) {
    uint8_t* row = ScanLine(y);
    for (int64_t i = step; i < int64_t{Width_} * step; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - step]);
  }
}

void TkelTIFFImage::ReadPixels() {
  BITMAPINFOHEADER& h = Header_->bmiHeader;
  h.biWidth = static_cast<int32_t>(Width_);
  h.biHeight = static_cast<int32_t>(Height_);
  h.biBitCount = static_cast<uint16_t>(BitsPerSample_ * SamplesPerPixel_);
  SwapRGB_ = SamplesPerPixel_ >= 3;
  // Chunky strips write every byte of their rows or fail (fax decoders write whole rows only), and a failed
  // read deletes the picture, so its memory need not be cleared first; unless a progress handler could look
  // at rows not read yet.
  const bool overwrite = !OnProgress && PlanarConfig_ != 2;
  if (!CreateDIB(overwrite)) return;
  StreamRows_ = SwapRGB_ && int64_t{LongWidth_} * Height_ > kStreamAbove;
  if (StreamRows_) RowBuffer_.resize(static_cast<size_t>(BytesPerRow_));
  for (size_t i = 0; i < StripOffsets_.size(); ++i) {
    if (!ReadStrip(i)) return;
    if (OnProgress) {
      bool cancel = false;
      OnProgress(this, static_cast<int>((i + 1) * 100 / StripOffsets_.size()), cancel);
      if (cancel) {
        Error_ = EC_USERCANCEL;
        return;
      }
    }
  }
  if (Predictor_ == 2 && Compression_ == CP_PACKBITS && BitCount_ >= 8) UndoPredictor();
}

void TkelTIFFImage::ReadImage(TStream* Stream) {
  DeleteOwnedDib();
  if (!BeginRead(Stream, false)) return;
  StripSection_.Free();
  StripCoder_.reset();
  SpanStart_ = SpanBytes_ = 0;
  StreamRows_ = false;
  try {
    if (CheckSignature(Stream) == EC_OK && InterpretIFD()) ReadPixels();
    if (StreamRows_) EndStreaming();
  } catch (const std::bad_alloc&) {
    Error_ = EC_MEMORY;
  } catch (const EReadError&) {
    Error_ = EC_READFROMFILE;
  } catch (const std::exception&) {
    Error_ = EC_UNKNOWN;
  }
  FreeEntries();
  StripSection_.Free();
  StripCoder_.reset();
  RowBuffer_ = {};
  Span_.reset();
  SpanCapacity_ = SpanStart_ = SpanBytes_ = 0;
  if (Error_ != EC_OK) DeleteOwnedDib();
  Stream->SetPosition(BufferStream_.Position());
}
