/*
 * Converts between PNG streams and the base class's DIB section through a big-endian buffered
 * stream. Scratch_ holds the current chunk's four type bytes followed by its data. Writing emits
 * signature, IHDR, PLTE for palette images, pHYs, tIME, tEXt, IDAT and IEND: RowProducer converts
 * and filters rows on demand, the deflate encoder pulls them, and its output is cut into IDAT
 * chunks; once Error_ is set, WriteChunk writes nothing. Reading runs ReadIHDR, then a chunk loop
 * that checks placement, stores ancillary chunks and decodes the first IDAT run through Inflate,
 * whose source reads later IDAT chunks itself and hands the first other chunk back through
 * ChunkPending_ and PendingError_.
 */
#include "kelPNGImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <vector>

#include "formats/kelDeflate.h"
#include "formats/kelInflate.h"
#include "platform/byteorder.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// The eight bytes every PNG stream starts with; WriteImage writes them first and CheckSignature
// compares the stream's first eight bytes with them.
constexpr uint8_t kSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
// Data bytes per IDAT chunk written; Scratch_ also holds the four type bytes, so a full chunk is
// kIdatBytes + 4 bytes in Scratch_.
constexpr size_t kIdatBytes = 8192;
// Largest chunk length accepted; it also bounds the width and height read and clamps the pHYs
// values written.
constexpr uint32_t kMaxChunkLength = 0x7FFFFFFF;
// Message thrown by Unfilter for an unknown filter type; the row readers have already set Error_
// to EC_BADDECOMPRESSION by then.
constexpr char kBadFilter[] = "PNG, Bad Filter";

// Adam7: row step, column step, first row, first column.
constexpr int kPasses[7][4] = {{8, 8, 0, 0}, {8, 8, 0, 4}, {8, 4, 4, 0}, {4, 4, 0, 2}, {4, 2, 2, 0}, {2, 2, 0, 1}, {2, 1, 1, 0}};

// Ends the save's compression once a chunk write has failed.
struct StopDeflate {};

// Samples per pixel by colour type: 2 (RGB) gives 3, 4 (grey and alpha) gives 2, 6 (RGBA) gives 4,
// grey and palette give 1.
int Channels(int colorType) {
  switch (colorType) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
  }
}

// Bytes of a row of `pixels` pixels.
uint64_t RowBytes(uint64_t pixels, int depth, int colorType) {
  // Computed in 64 bits so large widths cannot wrap: 10 pixels of 2-bit grey take (20 + 7) / 8 = 3
  // bytes.
  return (pixels * static_cast<uint64_t>(depth) * static_cast<uint64_t>(Channels(colorType)) + 7) / 8;
}

// Text of the metadata (UTF-8) as tEXt holds it (Latin-1): characters beyond Latin-1 and broken
// sequences become '?', NUL is dropped.
std::string Utf8ToLatin1(const std::string& text) {
  // A lead byte sets the sequence length n and its payload bits; each continuation byte shifts in
  // six more. C3 A9 gives 0xE9, kept as one byte, while a three-byte sequence above 0xFF becomes
  // '?'.
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<uint8_t>(text[i]);
    uint32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F;
      n = 2;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F;
      n = 3;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07;
      n = 4;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    // The whole sequence must lie inside the text; a cut-off one yields '?' and moves on one byte,
    // so each of its remaining bytes is then judged on its own.
    bool valid = i + n <= text.size();
    for (size_t k = 1; valid && k < n; ++k) {
      const auto t = static_cast<uint8_t>(text[i + k]);
      if ((t & 0xC0) != 0x80) valid = false;
      else cp = (cp << 6) | (t & 0x3F);
    }
    if (!valid) {
      out.push_back('?');
      ++i;
      continue;
    }
    // NUL is dropped because a tEXt chunk uses it to end the keyword.
    if (cp == 0) {
      // dropped
    } else if (cp <= 0xFF) {
      out.push_back(static_cast<char>(cp));
    } else {
      out.push_back('?');
    }
    i += n;
  }
  return out;
}

std::string Latin1ToUtf8(const uint8_t* text, size_t count) {
  std::string out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const uint8_t c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Bytes from 0x80 become two bytes: 0xE9 gives C3 A9.
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int DaysInMonth(int year, int month) {
  static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Years divisible by 100 are leap only when also divisible by 400.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// True when the colour table is the ascending grey ramp a greyscale file stands for at this depth.
bool IsGreyRamp(const RGBQUAD* colors, int bits) {
  const int n = 1 << bits;
  // The ramp's step is 255 / (n - 1): 255 at 1 bit, 17 at 4 bits, 1 at 8 bits, so the last entry
  // is always white.
  const int step = 255 / (n - 1);
  for (int i = 0; i < n; ++i) {
    const int v = i * step;
    if (colors[i].rgbRed != v || colors[i].rgbGreen != v || colors[i].rgbBlue != v) return false;
  }
  return true;
}

inline uint8_t Paeth(int a, int b, int c) {
  // With p = a + b - c, pa, pb and pc are the distances of p from a, b and c; ties favour a, then
  // b. For a = 10, b = 20, c = 15, pc is 0, so c is chosen.
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// The scoring rule of the filter choice: positions x >= 4 at which the bytes x-4..x are all equal.
size_t RunScore(const uint8_t* f, size_t n) {
  // Scoring starts at position 4, so rows of four bytes or fewer score 0. For 7 7 7 7 7 9,
  // position 4 counts and position 5 does not, giving 1.
  size_t score = 0;
  size_t x = 4;
#if defined(__SSE2__)
  // Sixteen positions at a time; each lane is all ones where its five bytes agree, and the
  // movemask bit count adds those positions.
  for (; x + 16 <= n; x += 16) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + x));
    const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + x - 1));
    const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + x - 2));
    const __m128i v3 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + x - 3));
    const __m128i v4 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + x - 4));
    const __m128i all = _mm_and_si128(_mm_and_si128(_mm_cmpeq_epi8(v0, v1), _mm_cmpeq_epi8(v1, v2)),
                                      _mm_and_si128(_mm_cmpeq_epi8(v2, v3), _mm_cmpeq_epi8(v3, v4)));
    score += static_cast<size_t>(__builtin_popcount(static_cast<unsigned>(_mm_movemask_epi8(all))));
  }
#endif
  for (; x < n; ++x) {
    score += static_cast<size_t>((f[x] == f[x - 1]) & (f[x - 1] == f[x - 2]) & (f[x - 2] == f[x - 3]) & (f[x - 3] == f[x - 4]));
  }
  return score;
}

#if defined(__SSE2__)
// Paeth predictions of 8 samples in 16-bit lanes.
inline __m128i Paeth16(__m128i a, __m128i b, __m128i c) {
  // Widening to 16-bit lanes lets a + b and 2c reach 510 without wrapping.
  const __m128i zero = _mm_setzero_si128();
  auto abs16 = [&](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(zero, v)); };
  const __m128i pa = abs16(_mm_sub_epi16(b, c));
  const __m128i pb = abs16(_mm_sub_epi16(a, c));
  const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
  // notA is set where pa is not the smallest, notB where pc beats pb, which matches the scalar
  // Paeth's tie rules.
  const __m128i notA = _mm_or_si128(_mm_cmpgt_epi16(pa, pb), _mm_cmpgt_epi16(pa, pc));
  const __m128i notB = _mm_cmpgt_epi16(pb, pc);
  const __m128i bc = _mm_or_si128(_mm_andnot_si128(notB, b), _mm_and_si128(notB, c));
  return _mm_or_si128(_mm_andnot_si128(notA, a), _mm_and_si128(notA, bc));
}
#endif

// Produces the filtered image, row after row: the filter-type byte, then the row filtered with it.
class RowProducer {
 public:
  // offset_ starts at rowLength + 1, so the first Produce call fetches row 0 before emitting
  // anything.
  RowProducer(const uint8_t* bits, int64_t stride, uint32_t height, bool topDown, size_t rowLength, int filterUnit, int colorType)
      : bits_(bits),
        stride_(stride),
        height_(height),
        rowLength_(rowLength),
        filterUnit_(filterUnit),
        colorType_(colorType),
        offset_(rowLength + 1),
        topDown_(topDown) {
    for (auto& o : outputs_) o.resize(rowLength);
    // Only colour types 2 and 6 need converted rows, as their DIB byte order differs from PNG's.
    if (colorType == 2 || colorType == 6) {
      rows_[0].resize(rowLength);
      rows_[1].resize(rowLength);
    }
  }

  // Fills dest up to max bytes and returns fewer only once every row is out, 0 at the end. A row
  // leaves as its type byte, then its filtered bytes, and may span several calls.
  size_t Produce(uint8_t* dest, size_t max) {
    size_t done = 0;
    while (done < max) {
      if (offset_ == rowLength_ + 1) {
        if (next_ >= height_) break;
        NextRow();
      }
      if (offset_ == 0) {
        dest[done++] = static_cast<uint8_t>(type_);
        offset_ = 1;
        continue;
      }
      // Copies as much of the current row's chosen output as fits; offset_ counts the type byte,
      // hence the - 1 into the output.
      const size_t n = std::min(max - done, rowLength_ + 1 - offset_);
      std::memcpy(dest + done, outputs_[type_].data() + (offset_ - 1), n);
      done += n;
      offset_ += n;
    }
    return done;
  }

 private:
  // PNG row r is DIB row height - 1 - r of a bottom-up section, row r of a top-down one.
  const uint8_t* Fetch(uint32_t r) {
    // PNG rows run top to bottom, so a bottom-up section is read from its last row.
    const uint8_t* dib = bits_ + static_cast<int64_t>(topDown_ ? r : height_ - 1 - r) * stride_;
    if (colorType_ != 2 && colorType_ != 6) return dib;
    // Rows alternate between two buffers by parity, so previous_, the row above, stays intact
    // while row r is converted.
    uint8_t* row = rows_[r & 1].data();
    // Three or four bytes per pixel here, so the row length divided by the filter unit is the
    // pixel count.
    const size_t pixels = rowLength_ / static_cast<size_t>(filterUnit_);
    if (colorType_ == 2) {
      for (size_t x = 0; x < pixels; ++x) {
        row[3 * x] = dib[3 * x + 2];
        row[3 * x + 1] = dib[3 * x + 1];
        row[3 * x + 2] = dib[3 * x];
      }
    } else {
      for (size_t x = 0; x < pixels; ++x) {
        row[4 * x] = dib[4 * x + 2];
        row[4 * x + 1] = dib[4 * x + 1];
        row[4 * x + 2] = dib[4 * x];
        row[4 * x + 3] = dib[4 * x + 3];
      }
    }
    return row;
  }

  void NextRow() {
    const uint8_t* row = Fetch(next_);
    uint8_t* outs[5] = {outputs_[0].data(), outputs_[1].data(), outputs_[2].data(), outputs_[3].data(), outputs_[4].data()};
    // Row 0 has no row above, so FilterRow tries only the none and sub filters for it.
    type_ = TkelPNGImage::FilterRow(row, next_ > 0 ? previous_ : nullptr, rowLength_, filterUnit_, outs);
    previous_ = row;
    ++next_;
    offset_ = 0;
  }

  const uint8_t* bits_;
  int64_t stride_;
  uint32_t height_;
  size_t rowLength_;
  int filterUnit_;
  int colorType_;
  std::vector<uint8_t> rows_[2];
  std::vector<uint8_t> outputs_[5];
  // The unfiltered row above, in DIB or converted order; it feeds the up, average and Paeth
  // filters.
  const uint8_t* previous_ = nullptr;
  uint32_t next_ = 0;
  int type_ = 0;
  size_t offset_;  // rowLength_ + 1: the next byte starts row next_
  bool topDown_;
};

}  // namespace

// Integers read and written through BufferStream_ are big-endian, as PNG stores them.
TkelPNGImage::TkelPNGImage() { BufferStream_.SetBigEndian(true); }

TkelPNGImage::~TkelPNGImage() = default;

uint8_t TkelPNGImage::PaethPredictor(uint8_t Left, uint8_t Above, uint8_t UpperLeft) { return Paeth(Left, Above, UpperLeft); }

int TkelPNGImage::FilterRow(const uint8_t* Row, const uint8_t* Previous, size_t Length, int FilterUnit, uint8_t* Outputs[5]) {
  const size_t bpp = static_cast<size_t>(FilterUnit);
  // Bytes before the first full pixel have no left neighbour; lead caps them at the row length for
  // rows shorter than one pixel.
  const size_t lead = std::min(bpp, Length);
  std::memcpy(Outputs[0], Row, Length);
  for (size_t x = 0; x < lead; ++x) Outputs[1][x] = Row[x];
  // From bpp on, every byte has a left neighbour bpp bytes back; with Length below bpp the loops
  // do nothing.
  size_t x = bpp;
#if defined(__SSE2__)
  for (; x + 16 <= Length; x += 16) {
    const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + x));
    const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + x - bpp));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(Outputs[1] + x), _mm_sub_epi8(cur, left));
  }
#endif
  for (; x < Length; ++x) Outputs[1][x] = static_cast<uint8_t>(Row[x] - Row[x - bpp]);
  int types = 2;
  if (Previous) {
    types = 5;
    // With left and upper-left taken as 0, average subtracts half the byte above and Paeth
    // predicts the byte above, so type 4 equals type 2 here.
    for (x = 0; x < lead; ++x) {
      Outputs[2][x] = static_cast<uint8_t>(Row[x] - Previous[x]);
      Outputs[3][x] = static_cast<uint8_t>(Row[x] - (Previous[x] >> 1));
      Outputs[4][x] = static_cast<uint8_t>(Row[x] - Previous[x]);
    }
    x = bpp;
#if defined(__SSE2__)
    const __m128i one = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    for (; x + 16 <= Length; x += 16) {
      const __m128i cur = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + x));
      const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + x - bpp));
      const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Previous + x));
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Previous + x - bpp));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Outputs[2] + x), _mm_sub_epi8(cur, b));
      // (a + b) div 2: the rounded-up mean less the carry of the odd sum
      const __m128i mean = _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), one));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Outputs[3] + x), _mm_sub_epi8(cur, mean));
      // Paeth is worked in 16-bit lanes in two halves; its results lie in 0..255, so packing back
      // to bytes loses nothing.
      const __m128i lo = Paeth16(_mm_unpacklo_epi8(a, zero), _mm_unpacklo_epi8(b, zero), _mm_unpacklo_epi8(c, zero));
      const __m128i hi = Paeth16(_mm_unpackhi_epi8(a, zero), _mm_unpackhi_epi8(b, zero), _mm_unpackhi_epi8(c, zero));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(Outputs[4] + x), _mm_sub_epi8(cur, _mm_packus_epi16(lo, hi)));
    }
#endif
    for (; x < Length; ++x) {
      Outputs[2][x] = static_cast<uint8_t>(Row[x] - Previous[x]);
      Outputs[3][x] = static_cast<uint8_t>(Row[x] - ((unsigned{Row[x - bpp]} + Previous[x]) >> 1));
      Outputs[4][x] = static_cast<uint8_t>(Row[x] - Paeth(Row[x - bpp], Previous[x], Previous[x - bpp]));
    }
  }
  // The highest run score wins; ties keep the lower type, and when every score is 0 the row goes
  // out unfiltered.
  int chosen = 0;
  size_t best = 0;
  for (int t = 0; t < types; ++t) {
    const size_t score = RunScore(Outputs[t], Length);
    if (score > best) {
      best = score;
      chosen = t;
    }
  }
  return chosen;
}

// ---- writing ---------------------------------------------------------------------------------------------

void TkelPNGImage::BeginChunk(const char* Type) {
  // The type goes first in Scratch_ so one CRC covers type and data.
  Scratch_.Clear();
  Scratch_.Write(Type, 4);
}

void TkelPNGImage::PutChunk(const void* Data, size_t Count) { Scratch_.Write(Data, static_cast<int64_t>(Count)); }

void TkelPNGImage::WriteChunk() {
  if (Error_ == EC_OK) {
    try {
      const auto size = static_cast<size_t>(Scratch_.Size());
      // Length excludes the four type bytes; the CRC covers them.
      BufferStream_.WriteLong(static_cast<uint32_t>(size - 4));
      BufferStream_.Write(Scratch_.Memory(), static_cast<int64_t>(size));
      BufferStream_.WriteLong(kelCrc32(0, Scratch_.Memory(), size));
    } catch (const EWriteError&) {
      Error_ = EC_WRITETOFILE;  // a full disk reads the same in every format
    } catch (const std::exception&) {
      Error_ = EC_UNKNOWN;
    }
  }
  // Cleared on both paths, so the next BeginChunk starts empty.
  Scratch_.Clear();
}

void TkelPNGImage::WriteIHDR() {
  const BITMAPINFOHEADER& h = Header_->bmiHeader;
  Width_ = static_cast<uint32_t>(h.biWidth);
  Height_ = static_cast<uint32_t>(std::abs(int64_t{h.biHeight}));
  // 1- and 4-bit images keep their depth; all others are written with 8-bit samples.
  Depth_ = BitCount_ == 1 ? 1 : BitCount_ == 4 ? 4 : 8;
  switch (ColorInterpretation()) {
    case CI_WHITEISZERO: ColorType_ = 3; break;
    case CI_BLACKISZERO:
      // Only the exact ramp means "the values are the greys"; any other grey table is kept as a palette.
      ColorType_ = IsGreyRamp(Header_->bmiColors, BitCount_) ? 0 : 3;
      break;
    case CI_RGB: ColorType_ = 2; break;
    case CI_PALETTE: ColorType_ = 3; break;
    case CI_RGBA: ColorType_ = 6; break;
    default:
      ColorType_ = 0;
      Error_ = EC_BITDEPTH;
      break;
  }
  // 15- and 16-bit images fail; the IHDR is then skipped by WriteChunk, and so is everything after
  // it.
  if (BitCount_ == 15 || BitCount_ == 16) Error_ = EC_BITDEPTH;
  if (ColorType_ == 2 && BitCount_ != 24) Error_ = EC_BITDEPTH;
  // Filter unit in bytes: 3 for RGB, 4 for RGBA, 1 for palette and grey.
  FilterUnit_ = ColorType_ == 2 ? 3 : ColorType_ == 6 ? 4 : 1;
  RowLength_ = static_cast<size_t>(RowBytes(Width_, Depth_, ColorType_));
  uint8_t ihdr[13];
  StoreBE32(ihdr, Width_);
  StoreBE32(ihdr + 4, Height_);
  ihdr[8] = Depth_;
  ihdr[9] = ColorType_;
  ihdr[10] = 0;  // compression
  ihdr[11] = 0;  // filter
  // Rows are always written in order, without Adam7.
  ihdr[12] = 0;  // interlace: never written
  BeginChunk("IHDR");
  PutChunk(ihdr, sizeof ihdr);
  WriteChunk();
}

void TkelPNGImage::WritePLTE() {
  try {
    BeginChunk("PLTE");
    // One entry for each index the depth allows: 16 at 4 bits, 256 at 8.
    const int n = 1 << BitCount_;
    uint8_t rgb[256 * 3];
    for (int i = 0; i < n; ++i) {
      rgb[3 * i] = Header_->bmiColors[i].rgbRed;
      rgb[3 * i + 1] = Header_->bmiColors[i].rgbGreen;
      rgb[3 * i + 2] = Header_->bmiColors[i].rgbBlue;
    }
    PutChunk(rgb, static_cast<size_t>(3 * n));
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  WriteChunk();
}

void TkelPNGImage::WritePHYs() {
  if (!ImageInfo_) return;
  ImageInfo_->SetResolutionUnit(RU_METER);
  // Rounded and clamped to 0..0x7FFFFFFF: 3779.5 becomes 3780.
  auto perMetre = [](double v) {
    const double r = std::nearbyint(v);
    return static_cast<uint32_t>(std::clamp(r, 0.0, static_cast<double>(kMaxChunkLength)));
  };
  uint8_t phys[9];
  StoreBE32(phys, perMetre(ImageInfo_->XResolution()));
  StoreBE32(phys + 4, perMetre(ImageInfo_->YResolution()));
  // Unit 1: the values are pixels per metre.
  phys[8] = 1;
  BeginChunk("pHYs");
  PutChunk(phys, sizeof phys);
  WriteChunk();
}

void TkelPNGImage::WriteTIME() {
  std::tm t{};
  // Clock_ supplies the time when set, otherwise the local time now.
  if (Clock_) {
    t = Clock_();
  } else {
    const std::time_t now = std::time(nullptr);
    localtime_r(&now, &t);
  }
  uint8_t time[7];
  // std::tm counts years from 1900 and months from 0; PNG stores the full year and months from 1.
  StoreBE16(time, static_cast<uint16_t>(t.tm_year + 1900));
  time[2] = static_cast<uint8_t>(t.tm_mon + 1);
  time[3] = static_cast<uint8_t>(t.tm_mday);
  time[4] = static_cast<uint8_t>(t.tm_hour);
  time[5] = static_cast<uint8_t>(t.tm_min);
  time[6] = static_cast<uint8_t>(t.tm_sec);
  BeginChunk("tIME");
  PutChunk(time, sizeof time);
  WriteChunk();
}

void TkelPNGImage::WriteTEXt() {
  if (!ImageInfo_) return;
  // Keywords and fields match the ones ReadTEXt maps back.
  const std::pair<const char*, const std::string*> texts[] = {
      {"Author", &ImageInfo_->Artist()},         {"Copyright", &ImageInfo_->Copyright()},
      {"Description", &ImageInfo_->Description()}, {"Software", &ImageInfo_->Software()},
      {"Source", &ImageInfo_->HostComputer()},   {"Title", &ImageInfo_->DocumentName()},
  };
  for (const auto& [keyword, text] : texts) {
    if (text->empty()) continue;
    const std::string latin1 = Utf8ToLatin1(*text);
    BeginChunk("tEXt");
    // The keyword with its terminating NUL, then the text, which has no terminator.
    PutChunk(keyword, std::strlen(keyword) + 1);
    PutChunk(latin1.data(), latin1.size());
    WriteChunk();
  }
}

TkelErrorCode TkelPNGImage::Deflate() {
  const int level = TkelDeflateEncoder::LevelFromQuality(Quality_);
  try {
    // A negative biHeight marks a top-down section; LongWidth_ is the row step RowProducer uses.
    RowProducer rows(Bits_, LongWidth_, Height_, Header_->bmiHeader.biHeight < 0, RowLength_, FilterUnit_, ColorType_);
    TkelDeflateEncoder encoder(level);
    BeginChunk("IDAT");
    encoder.Compress([&](uint8_t* dest, size_t max) { return rows.Produce(dest, max); },
                     [&](const uint8_t* data, size_t count) {
                       while (count > 0) {
                         // Space left in the current IDAT chunk: kIdatBytes minus the data already
                         // after the four type bytes.
                         const size_t room = kIdatBytes + 4 - static_cast<size_t>(Scratch_.Size());
                         const size_t n = std::min(room, count);
                         PutChunk(data, n);
                         data += n;
                         count -= n;
                         // A full chunk is written at once. If that write fails, StopDeflate
                         // leaves Compress, since nothing more can be written; 20000 bytes of
                         // output make chunks of 8192, 8192 and 3616.
                         if (n == room) {
                           WriteChunk();
                           if (Error_ != EC_OK) throw StopDeflate{};
                           BeginChunk("IDAT");
                         }
                       }
                     });
    // The last partial chunk is written only when it holds data beyond its type bytes.
    if (Scratch_.Size() > 4) WriteChunk();
  } catch (const StopDeflate&) {
  } catch (const std::bad_alloc&) {
    // An error already recorded by a chunk write takes precedence.
    if (Error_ == EC_OK) Error_ = EC_MEMORY;
  } catch (const std::exception&) {
    // A code that cannot be built: the file must not end as if complete.
    if (Error_ == EC_OK) Error_ = EC_COMPRESSERROR;
  }
  Scratch_.Clear();
  return Error_;
}

void TkelPNGImage::WriteImage(TStream* Stream) {
  if (!BeginWrite(Stream, true)) return;
  BufferStream_.Write(kSignature, sizeof kSignature);
  WriteIHDR();
  if (Error_ == EC_OK) {
    if (ColorType_ == 3) WritePLTE();
    WritePHYs();
    WriteTIME();
    WriteTEXt();
    if (Error_ == EC_OK) Deflate();
  }
  // IEND is attempted on every path; WriteChunk drops it once Error_ is set.
  BeginChunk("IEND");
  WriteChunk();
  BufferStream_.Flush();
}

// ---- reading ---------------------------------------------------------------------------------------------

TkelErrorCode TkelPNGImage::CheckSignature(TStream* Stream) {
  // Only a stream that is not open stops here; otherwise Error_ becomes EC_OK only when the eight
  // bytes match.
  if (TkelImageFile::CheckSignature(Stream) == EC_FILENOTOPEN) return Error_;
  try {
    uint8_t bytes[8];
    SeekFromStart(0);
    if (ReadData(bytes, sizeof bytes) && std::memcmp(bytes, kSignature, sizeof bytes) == 0) Error_ = EC_OK;
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
  }
  return Error_;
}

TkelErrorCode TkelPNGImage::ReadChunk() {
  ChunkLength_ = 0;
  ChunkDamaged_ = false;
  std::memset(ChunkType_, 0, sizeof ChunkType_);
  Scratch_.Clear();
  uint8_t head[8];
  const int64_t left = BufferStream_.Size() - BufferStream_.Position();
  // Fewer than 12 bytes cannot hold a length, a type and a CRC.
  if (left < 12 || !ReadData(head, sizeof head)) return EC_BADFORMAT;
  const uint32_t length = LoadBE32(head);
  // The length, type and CRC must fit in what is left of the file.
  if (length > kMaxChunkLength || int64_t{length} > left - 12) return EC_BADFORMAT;
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>(head[4 + i]);
    // Chunk types are four ASCII letters; anything else is taken as a damaged file.
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return EC_BADFORMAT;
    ChunkType_[i] = c;
  }
  // Type then data, so the CRC check below and the readers' Memory() + 4 offsets both work on
  // Scratch_.
  Scratch_.SetSize(int64_t{length} + 4);
  std::memcpy(Scratch_.Memory(), head + 4, 4);
  uint8_t crc[4];
  if (!ReadData(Scratch_.Memory() + 4, length) || !ReadData(crc, sizeof crc)) return EC_BADFORMAT;
  ChunkLength_ = length;
  // A critical chunk (upper-case first letter) that fails its CRC ends the read; a damaged ancillary one
  // is only marked, so that the chunk loop passes over it.
  const bool intact = kelCrc32(0, Scratch_.Memory(), size_t{length} + 4) == LoadBE32(crc);
  // Bit 0x20 of the first letter marks lower case: a damaged tEXt is only flagged, a damaged IDAT
  // fails with EC_CRC.
  if (!intact && (ChunkType_[0] & 0x20) == 0) return EC_CRC;
  ChunkDamaged_ = !intact;
  return EC_OK;
}

bool TkelPNGImage::ReadIHDR() {
  if (CheckSignature(BufferStream_.Source()) != EC_OK) return false;
  Compression_ = CP_DEFLATE;
  // IHDR must be the first chunk, right after the 8-byte signature.
  SeekFromStart(8);
  const TkelErrorCode e = ReadChunk();
  if (e != EC_OK) {
    Error_ = e;
    return false;
  }
  if (std::strcmp(ChunkType_, "IHDR") != 0 || ChunkLength_ != 13) {
    Error_ = EC_BADFORMAT;
    return false;
  }
  const uint8_t* d = Scratch_.Memory() + 4;
  Width_ = LoadBE32(d);
  Height_ = LoadBE32(d + 4);
  Depth_ = d[8];
  ColorType_ = d[9];
  InterlaceMethod_ = d[12];
  Interlaced_ = InterlaceMethod_ != 0;
  // Zero sizes, and sizes beyond the chunk length limit, are refused.
  if (Width_ == 0 || Height_ == 0 || Width_ > kMaxChunkLength || Height_ > kMaxChunkLength) {
    Error_ = EC_BADFORMAT;
    return false;
  }
  if (Depth_ != 1 && Depth_ != 2 && Depth_ != 4 && Depth_ != 8) {
    Error_ = EC_BITDEPTH;
    return false;
  }
  if (ColorType_ != 0 && ColorType_ != 2 && ColorType_ != 3 && ColorType_ != 4 && ColorType_ != 6) {
    Error_ = EC_FORMATNOTSUPPORTED;
    return false;
  }
  // Samples of colour, grey-alpha and colour-alpha images have at least 8 bits.
  if ((ColorType_ == 2 || ColorType_ == 4 || ColorType_ == 6) && Depth_ != 8) {
    Error_ = EC_BITDEPTH;
    return false;
  }
  if (d[10] != 0 || d[11] != 0 || InterlaceMethod_ > 1) {
    Error_ = EC_FORMATNOTSUPPORTED;
    return false;
  }
  int bits;
  // DIB depth by colour type: RGB gives 24, grey with alpha is composited to 8, RGBA to 32; 2-bit
  // samples are held as 4-bit pixels, since no 2-bit section is used.
  switch (ColorType_) {
    case 2: bits = 24; break;
    case 4: bits = 8; break;
    case 6: bits = 32; break;
    default: bits = Depth_ == 2 ? 4 : Depth_; break;
  }
  // Nothing is allocated for an image beyond the limits of a section.
  if (Width_ > kMaxDibDimension || Height_ > kMaxDibDimension || DibRowBytes(Width_, bits) * Height_ > kMaxDibBytes) {
    Error_ = EC_MEMORY;
    return false;
  }
  // At least one byte: 1-bit grey gives 0 and so 1, RGBA at 8 bits gives 4.
  FilterUnit_ = std::max(1, Depth_ * Channels(ColorType_) / 8);
  RowLength_ = static_cast<size_t>(RowBytes(Width_, Depth_, ColorType_));

  BITMAPINFOHEADER& h = Header_->bmiHeader;
  h = BITMAPINFOHEADER{};
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biWidth = static_cast<int32_t>(Width_);
  h.biHeight = static_cast<int32_t>(Height_);
  h.biPlanes = 1;
  h.biBitCount = static_cast<uint16_t>(bits);
  std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
  // Grey images get a ramp: depth 2 gives 0, 85, 170, 255.
  if (ColorType_ == 0 || ColorType_ == 4) {
    const int n = 1 << Depth_;
    for (int i = 0; i < n; ++i) {
      const auto g = static_cast<uint8_t>(i * (255 / (n - 1)));
      Header_->bmiColors[i] = RGBQUAD{g, g, g, 0};
    }
  }
  return true;
}

namespace {

bool IsCritical(const char* Type) { return (Type[0] & 0x20) == 0; }

}  // namespace

TkelErrorCode TkelPNGImage::CheckPlacement(bool PaletteSeen, bool ImageRead) const {
  const std::string type = ChunkType_;
  if (type == "IHDR") return EC_BADFORMAT;  // only once, and first
  // PLTE may come only once and only before the image data.
  if (type == "PLTE" && (PaletteSeen || ImageRead)) return EC_BADFORMAT;
  // A palette image's data needs its palette first.
  if (type == "IDAT" && ColorType_ == 3 && !PaletteSeen) return EC_BADFORMAT;
  // Any other critical chunk is one this reader cannot honour, so the file is refused.
  if (IsCritical(ChunkType_) && type != "PLTE" && type != "IDAT" && type != "IEND") return EC_BADFORMAT;
  return EC_OK;
}

TkelErrorCode TkelPNGImage::CheckPalette() const {
  // Whole entries only, 1 to 256 of them, and no more than a palette image's depth can index: 16
  // at depth 4.
  const uint32_t entries = ChunkLength_ / 3;
  if (ChunkLength_ % 3 != 0 || entries == 0 || entries > 256) return EC_BADFORMAT;
  if (ColorType_ == 3 && entries > (1u << Depth_)) return EC_BADFORMAT;
  return EC_OK;
}

void TkelPNGImage::ReadPLTE() {
  const uint32_t entries = std::min<uint32_t>(ChunkLength_ / 3, 256);
  const uint8_t* d = Scratch_.Memory() + 4;
  // Entries past the chunk's count keep the zeros ReadIHDR left.
  for (uint32_t i = 0; i < entries; ++i) Header_->bmiColors[i] = RGBQUAD{d[3 * i + 2], d[3 * i + 1], d[3 * i], 0};
}

void TkelPNGImage::ReadBKGD() {
  const uint8_t* d = Scratch_.Memory() + 4;
  // 16-bit samples are clamped to 255; a palette image's background index is not used.
  auto sample = [&](int i) { return static_cast<uint8_t>(std::min<unsigned>(LoadBE16(d + 2 * i), 255)); };
  if ((ColorType_ == 0 || ColorType_ == 4) && ChunkLength_ >= 2) {
    BackGrey_ = sample(0);
  } else if ((ColorType_ == 2 || ColorType_ == 6) && ChunkLength_ >= 6) {
    BackRed_ = sample(0);
    BackGreen_ = sample(1);
    BackBlue_ = sample(2);
  }
}

void TkelPNGImage::ReadPHYs() {
  if (!ImageInfo_ || ChunkLength_ < 9) return;
  const uint8_t* d = Scratch_.Memory() + 4;
  const uint32_t x = LoadBE32(d), y = LoadBE32(d + 4);
  // Unit 0 gives only an aspect ratio, clamped to 16 bits; unit 1 is pixels per metre; other units
  // are ignored.
  if (d[8] == 0) {
    ImageInfo_->SetAspectX(static_cast<uint16_t>(std::min<uint32_t>(x, 65535)));
    ImageInfo_->SetAspectY(static_cast<uint16_t>(std::min<uint32_t>(y, 65535)));
  } else if (d[8] == 1) {
    ImageInfo_->SetResolutionUnit(RU_METER);
    Header_->bmiHeader.biXPelsPerMeter = static_cast<int32_t>(std::min<uint32_t>(x, INT32_MAX));
    Header_->bmiHeader.biYPelsPerMeter = static_cast<int32_t>(std::min<uint32_t>(y, INT32_MAX));
    ImageInfo_->SetXResolution(x);
    ImageInfo_->SetYResolution(y);
  }
}

void TkelPNGImage::ReadTEXt() {
  if (!ImageInfo_) return;
  try {
  const uint8_t* d = Scratch_.Memory() + 4;
  const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(d, 0, ChunkLength_));
  // No NUL, or nothing after it, leaves the chunk unused; a zero length finds no NUL.
  if (!zero || zero + 1 == d + ChunkLength_) return;
  const std::string keyword(reinterpret_cast<const char*>(d), static_cast<size_t>(zero - d));
  const std::string text = Latin1ToUtf8(zero + 1, static_cast<size_t>(d + ChunkLength_ - (zero + 1)));
  const std::string cr = "\r";
  TkelImageInfo& info = *ImageInfo_;
  // Comment, Disclaimer and Warning are appended to the description after a CR-framed label:
  // "Comment", NUL, "hi" adds CR COMMENT CR hi.
  if (keyword == "Author") info.SetArtist(text);
  else if (keyword == "Comment") info.AppendDescription(cr + "COMMENT" + cr + text);
  else if (keyword == "Copyright") info.SetCopyright(text);
  else if (keyword == "Description") info.AppendDescription(text);
  else if (keyword == "Disclaimer") info.AppendDescription(cr + "DISCLAIMER" + cr + text);
  else if (keyword == "Software") info.SetSoftware(text);
  else if (keyword == "Source") info.SetHostComputer(text);
  else if (keyword == "Title") info.SetDocumentName(text);
  else if (keyword == "Warning") info.AppendDescription(cr + "WARNING" + cr + text);
  } catch (const std::exception&) {
    // a text that cannot be taken is left out
  }
}

void TkelPNGImage::ReadTIME() {
  if (!ImageInfo_ || ChunkLength_ < 7) return;
  const uint8_t* d = Scratch_.Memory() + 4;
  const int year = LoadBE16(d), month = d[2], day = d[3], hour = d[4], minute = d[5], second = d[6];
  // Impossible dates and times are ignored: day 29 of month 2 in a non-leap year is dropped.
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) return;
  if (hour > 23 || minute > 59 || second > 59) return;
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  ImageInfo_->SetDateTime(TmToDateTime(t));
}

namespace {

// Reverses the row filter in place; prev is the unfiltered row above (zeros for the first).
void Unfilter(int type, uint8_t* row, const uint8_t* prev, size_t n, size_t bpp) {
  // The first bpp bytes have no left neighbour; for them average adds half the byte above and
  // Paeth reduces to adding the byte above.
  const size_t lead = std::min(bpp, n);
  switch (type) {
    case 0: break;
    case 1:
      for (size_t x = bpp; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + row[x - bpp]);
      break;
    case 2:
      for (size_t x = 0; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
      break;
    case 3:
      for (size_t x = 0; x < lead; ++x) row[x] = static_cast<uint8_t>(row[x] + (prev[x] >> 1));
      for (size_t x = bpp; x < n; ++x) row[x] = static_cast<uint8_t>(row[x] + ((unsigned{row[x - bpp]} + prev[x]) >> 1));
      break;
    case 4:
      for (size_t x = 0; x < lead; ++x) row[x] = static_cast<uint8_t>(row[x] + prev[x]);
      for (size_t x = bpp; x < n; ++x)
        row[x] = static_cast<uint8_t>(row[x] + Paeth(row[x - bpp], prev[x], prev[x - bpp]));
      break;
    // Types above 4 throw; the row readers set Error_ to EC_BADDECOMPRESSION just before.
    default: throw EPNGException(kBadFilter);
  }
}

inline uint8_t Composite(uint8_t sample, uint8_t alpha, uint8_t background) {
  // Blends against the background, truncating: sample 200, alpha 128, background 0 give 25600 /
  // 255 = 100.
  return static_cast<uint8_t>((unsigned{sample} * alpha + (255u - alpha) * background) / 255u);
}

}  // namespace

void TkelPNGImage::ReadRows(TkelInflater& Inflater) {
  // Each buffer holds the filter type byte and a row; both start as zeros, so the first row sees a
  // zero row above.
  std::vector<uint8_t> a(RowLength_ + 1, 0), b(RowLength_ + 1, 0);
  uint8_t* cur = a.data();
  uint8_t* prev = b.data();
  for (uint32_t r = 0; r < Height_; ++r) {
    const TkelErrorCode e = Inflater.Read(cur, RowLength_ + 1);
    if (e != EC_OK) {
      Error_ = e;
      throw EPNGException(Inflater.Message());
    }
    if (cur[0] > 4) Error_ = EC_BADDECOMPRESSION;
    Unfilter(cur[0], cur + 1, prev + 1, RowLength_, static_cast<size_t>(FilterUnit_));
    uint8_t* dib = ScanLine(r);
    const uint8_t* src = cur + 1;
    switch (ColorType_) {
      case 0:
      case 3:
        // Depths 1, 4 and 8 pack as the DIB does; 2-bit samples are spread over nibbles. A byte 11
        // 10 01 00 gives pixels 3, 2, 1, 0, stored as 0x32 and 0x10.
        if (Depth_ != 2) {
          std::memcpy(dib, src, RowLength_);
        } else {
          for (uint32_t x = 0; x < Width_; ++x) {
            const uint8_t v = (src[x >> 2] >> (6 - 2 * (x & 3))) & 3;
            dib[x >> 1] = static_cast<uint8_t>((x & 1) ? (dib[x >> 1] & 0xF0) | v : (dib[x >> 1] & 0x0F) | (v << 4));
          }
        }
        break;
      case 2:
        for (uint32_t x = 0; x < Width_; ++x) {
          dib[3 * x] = src[3 * x + 2];
          dib[3 * x + 1] = src[3 * x + 1];
          dib[3 * x + 2] = src[3 * x];
        }
        break;
      case 4:
        for (uint32_t x = 0; x < Width_; ++x) dib[x] = Composite(src[2 * x], src[2 * x + 1], BackGrey_);
        break;
      case 6:
        for (uint32_t x = 0; x < Width_; ++x) {
          const uint8_t alpha = src[4 * x + 3];
          dib[4 * x] = Composite(src[4 * x + 2], alpha, BackBlue_);
          dib[4 * x + 1] = Composite(src[4 * x + 1], alpha, BackGreen_);
          dib[4 * x + 2] = Composite(src[4 * x], alpha, BackRed_);
          // The fourth byte is cleared, as alpha has already been applied against the background.
          dib[4 * x + 3] = 0;
        }
        break;
    }
    // The row just decoded becomes the row above for the next one.
    std::swap(cur, prev);
  }
}

void TkelPNGImage::ReadPass(TkelInflater& Inflater, int Pass) {
  const int rowStep = kPasses[Pass][0], colStep = kPasses[Pass][1], firstRow = kPasses[Pass][2], firstCol = kPasses[Pass][3];
  // A pass whose first row or column lies outside the image has no data in the stream.
  if (static_cast<uint32_t>(firstRow) >= Height_ || static_cast<uint32_t>(firstCol) >= Width_) return;
  // Pixels of this pass in each of its rows: width 10 with column step 8 from column 4 gives (10 +
  // 3) / 8 = 1.
  const uint32_t pixels = (Width_ + static_cast<uint32_t>(colStep - firstCol - 1)) / static_cast<uint32_t>(colStep);
  const size_t length = static_cast<size_t>(RowBytes(pixels, Depth_, ColorType_));
  // Fresh zeroed buffers give each pass's first row a zero row above, as the passes are filtered
  // apart.
  std::vector<uint8_t> a(length + 1, 0), b(length + 1, 0);
  uint8_t* cur = a.data();
  uint8_t* prev = b.data();
  // 8, 4 or 1; 2-bit images were given 4-bit DIB pixels in ReadIHDR.
  const int dibBits = BitCount_;
  for (uint32_t y = static_cast<uint32_t>(firstRow); y < Height_; y += static_cast<uint32_t>(rowStep)) {
    const TkelErrorCode e = Inflater.Read(cur, length + 1);
    if (e != EC_OK) {
      Error_ = e;
      throw EPNGException(Inflater.Message());
    }
    if (cur[0] > 4) Error_ = EC_BADDECOMPRESSION;
    Unfilter(cur[0], cur + 1, prev + 1, length, static_cast<size_t>(FilterUnit_));
    uint8_t* dib = ScanLine(y);
    const uint8_t* src = cur + 1;
    for (uint32_t k = 0; k < pixels; ++k) {
      const uint32_t x = static_cast<uint32_t>(firstCol) + k * static_cast<uint32_t>(colStep);
      switch (ColorType_) {
        case 0:
        case 3: {
          const int depth = Depth_;
          const uint32_t bitPos = k * static_cast<uint32_t>(depth);
          // The pass's k-th sample read from its packed row: at depth 2, k = 5 sits in byte 1
          // shifted right by 4.
          const uint8_t v = depth == 8 ? src[k] : (src[bitPos >> 3] >> (8 - depth - (bitPos & 7))) & ((1 << depth) - 1);
          if (dibBits == 8) {
            dib[x] = v;
          } else {
            const uint32_t at = x * static_cast<uint32_t>(dibBits);
            // Writes the value into its slot of the DIB byte and leaves the neighbouring pixels as
            // they were.
            const int shift = 8 - dibBits - static_cast<int>(at & 7);
            const auto mask = static_cast<uint8_t>(((1 << dibBits) - 1) << shift);
            dib[at >> 3] = static_cast<uint8_t>((dib[at >> 3] & ~mask) | (v << shift));
          }
          break;
        }
        case 2:
          dib[3 * x] = src[3 * k + 2];
          dib[3 * x + 1] = src[3 * k + 1];
          dib[3 * x + 2] = src[3 * k];
          break;
        case 4: dib[x] = Composite(src[2 * k], src[2 * k + 1], BackGrey_); break;
        case 6: {
          const uint8_t alpha = src[4 * k + 3];
          dib[4 * x] = Composite(src[4 * k + 2], alpha, BackBlue_);
          dib[4 * x + 1] = Composite(src[4 * k + 1], alpha, BackGreen_);
          dib[4 * x + 2] = Composite(src[4 * k], alpha, BackRed_);
          dib[4 * x + 3] = 0;
          break;
        }
      }
    }
    std::swap(cur, prev);
  }
}

void TkelPNGImage::Inflate() {
  // The IDAT chunk just read comes first; the source then reads chunk after chunk while they are IDAT
  // (empty ones passed over) and leaves any other chunk for the chunk loop.
  bool first = true;
  TkelInflater inflater([&](const uint8_t*& data, size_t& count) -> TkelErrorCode {
    for (;;) {
      // The first call serves the chunk ReadImage has just read.
      if (first) {
        first = false;
      } else {
        const TkelErrorCode e = ReadChunk();
        if (e != EC_OK) {
          ChunkPending_ = true;
          PendingError_ = e;
          return e;
        }
        // A non-IDAT chunk ends the data; it stays in Scratch_ and ChunkPending_ makes the chunk
        // loop handle it next.
        if (std::strcmp(ChunkType_, "IDAT") != 0) {
          ChunkPending_ = true;
          PendingError_ = EC_OK;
          return EC_BADFORMAT;
        }
      }
      // Empty IDAT chunks give no data, and the loop reads on.
      if (ChunkLength_ > 0) {
        data = Scratch_.Memory() + 4;
        count = ChunkLength_;
        return EC_OK;
      }
    }
  });
  TkelErrorCode e = inflater.Start();
  if (e != EC_OK) {
    Error_ = e;
    // A start failure with no message ends reading without an exception; one with a message
    // throws.
    if (!inflater.Message().empty()) throw EPNGException(inflater.Message());
    return;
  }
  // Rows in order, or the seven Adam7 passes in turn from the same stream.
  if (InterlaceMethod_ == 0) {
    ReadRows(inflater);
  } else {
    for (int pass = 0; pass < 7; ++pass) ReadPass(inflater, pass);
  }
  // Any check the inflater makes at the end of the data fails the read.
  e = inflater.Finish();
  if (e != EC_OK) {
    Error_ = e;
    throw EPNGException(inflater.Message());
  }
}

void TkelPNGImage::ReadImage(TStream* Stream) {
  DeleteOwnedDib();
  // A pending chunk left by an earlier read must not leak into this one.
  ChunkPending_ = false;
  // A file with no bKGD composites alpha against black.
  BackRed_ = BackGreen_ = BackBlue_ = BackGrey_ = 0;
  if (!BeginRead(Stream, true)) return;
  try {
    if (!ReadIHDR()) return;
    bool imageRead = false, paletteSeen = false;
    for (;;) {
      TkelErrorCode e;
      // A chunk that stopped Inflate is handled here, without reading another.
      if (ChunkPending_) {
        ChunkPending_ = false;
        e = PendingError_;
      } else {
        e = ReadChunk();
      }
      if (e != EC_OK) {
        Error_ = e;
        break;
      }
      // Damaged ancillary chunks are passed over before any placement check.
      if (ChunkDamaged_) continue;
      const std::string type = ChunkType_;
      e = CheckPlacement(paletteSeen, imageRead);
      if (e == EC_OK && type == "PLTE") e = CheckPalette();
      if (e != EC_OK) {
        Error_ = e;
        break;
      }
      if (type == "IEND") break;
      if (type == "IDAT") {
        // Only the first run of IDAT chunks holds the image; any later one is passed over.
        if (imageRead) continue;
        imageRead = true;
        // The section is created only at the first IDAT, once PLTE and bKGD before it have been
        // applied.
        if (!CreateDIB()) break;
        Inflate();
        if (Error_ != EC_OK) break;
      } else if (type == "PLTE") {
        paletteSeen = true;
        // A suggested palette of a colour image, or one in a grey image, changes nothing.
        if (ColorType_ == 3) ReadPLTE();
      } else if (type == "bKGD") {
        ReadBKGD();
      } else if (type == "pHYs") {
        ReadPHYs();
      } else if (type == "tEXt") {
        ReadTEXt();
      } else if (type == "tIME") {
        ReadTIME();
      }
    }
    // A file that ends without image data is incomplete.
    if (Error_ == EC_OK && !imageRead) Error_ = EC_ENDOFFILE;
  } catch (const EPNGException&) {
    // An Error_ already set by the failing step is kept.
    if (Error_ == EC_OK) Error_ = EC_BADDECOMPRESSION;
  } catch (const EReadError&) {
    // Short or failed reads of the buffered stream count as a malformed file.
    Error_ = EC_BADFORMAT;
  } catch (const std::bad_alloc&) {
    Error_ = EC_MEMORY;
  } catch (const std::exception&) {
    Error_ = EC_UNKNOWN;
  }
  // The caller's stream is left where chunk reading stopped.
  Stream->SetPosition(BufferStream_.Position());
}
