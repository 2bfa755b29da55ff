#include "kelPxMImage.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "formats/kelSectionCopy.h"

namespace {

constexpr int kPbmLine = 34;      // pixels per P1 text line
constexpr size_t kTextLine = 66;  // a P2/P3 text line ends once it holds this many characters
constexpr uint32_t kMaxMaxVal = 255;

// The magic digit of each compression, and back.
char MagicOf(uint8_t compression) {
  switch (compression) {
    case CP_PBMASCII: return '1';
    case CP_PGMASCII: return '2';
    case CP_PPMASCII: return '3';
    case CP_PBMBINARY: return '4';
    case CP_PGMBINARY: return '5';
    case CP_PPMBINARY: return '6';
    default: return 0;
  }
}

uint8_t CompressionOf(char magic) {
  static constexpr uint8_t kCodes[6] = {CP_PBMASCII, CP_PGMASCII, CP_PPMASCII, CP_PBMBINARY, CP_PGMBINARY, CP_PPMBINARY};
  return magic >= '1' && magic <= '6' ? kCodes[magic - '1'] : uint8_t{CP_NONE};
}

// Bits per pixel a compression writes: 1 (PBM), 8 (PGM), 24 (PPM).
int BitsOf(uint8_t compression) {
  switch (compression) {
    case CP_PBMASCII:
    case CP_PBMBINARY: return 1;
    case CP_PGMASCII:
    case CP_PGMBINARY: return 8;
    case CP_PPMASCII:
    case CP_PPMBINARY: return 24;
    default: return 0;
  }
}

bool KindTakes(TkelFileFormat kind, uint8_t compression) {
  switch (kind) {
    case FF_PBM: return compression == CP_PBMASCII || compression == CP_PBMBINARY;
    case FF_PGM: return compression == CP_PGMASCII || compression == CP_PGMBINARY;
    case FF_PPM: return compression == CP_PPMASCII || compression == CP_PPMBINARY;
    default: return false;
  }
}

bool IsSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Netpbm's text: bytes with one byte of push-back, white space and comments between tokens.
class TPnmText {
 public:
  explicit TPnmText(TkelBufferStream& Stream) : Stream_(Stream) {}

  int Get() {
    if (Back_ >= 0) {
      const int c = Back_;
      Back_ = -1;
      return c;
    }
    uint8_t b;
    return Stream_.Read(&b, 1) == 1 ? b : -1;
  }
  void Unget(int c) { Back_ = c; }
  // Leaves the stream just after the last byte taken.
  void Sync() {
    if (Back_ >= 0) Stream_.Seek(Stream_.Position() - 1);
    Back_ = -1;
  }

  // Skips white space and comments; the text of the first comment seen goes to Comment.
  void SkipSpace() {
    for (;;) {
      int c = Get();
      if (IsSpace(c)) continue;
      if (c != '#') {
        Unget(c);
        return;
      }
      std::string text;
      while ((c = Get()) >= 0 && c != '\n' && c != '\r') text.push_back(static_cast<char>(c));
      if (!HaveComment) {
        HaveComment = true;
        Comment = !text.empty() && text[0] == ' ' ? text.substr(1) : text;
      }
    }
  }

  // An unsigned decimal number after white space and comments; false when there is none. The byte
  // after the digits is left unread. A number beyond 32 bits reads as UINT32_MAX and sets Overflow.
  bool Number(uint32_t& Value) {
    SkipSpace();
    int c = Get();
    if (c < '0' || c > '9') {
      Unget(c);
      return false;
    }
    constexpr uint64_t kTooBig = uint64_t{UINT32_MAX} + 1;  // saturates here, so no digit string wraps
    uint64_t v = 0;
    for (; c >= '0' && c <= '9'; c = Get()) v = std::min<uint64_t>(v * 10 + static_cast<uint64_t>(c - '0'), kTooBig);
    Unget(c);
    Overflow = Overflow || v == kTooBig;
    Value = static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX));
    return true;
  }

  bool Overflow = false;
  bool HaveComment = false;
  std::string Comment;

 private:
  TkelBufferStream& Stream_;
  int Back_ = -1;
};

}  // namespace

// ---- writing ---------------------------------------------------------------------------------------------

void TkelPxMImage::WriteRaster(int Bits) {
  const int64_t width = DibSection_.dsBm.bmWidth;
  const int64_t height = DibSection_.dsBm.bmHeight;
  const bool topDown = DibSection_.dsBmih.biHeight < 0;
  auto pictureRow = [&](int64_t y) -> const uint8_t* { return Bits_ + (topDown ? y : height - 1 - y) * int64_t{LongWidth_}; };
  // What each grey pixel shows, through its colour table.
  const std::array<uint8_t, 256> levels = GreyLevels(Header_->bmiColors, Bits <= 8 ? 1u << Bits : 0);
  const int64_t samples = Bits == 24 ? 3 * width : width;
  std::vector<uint8_t> line(static_cast<size_t>(Bits == 1 ? (width + 7) / 8 : samples));
  const bool plain = Compression_ == CP_PBMASCII || Compression_ == CP_PGMASCII || Compression_ == CP_PPMASCII;
  std::string text, pending;
  int pixelsOnLine = 0;
  auto number = [&](uint8_t v) {
    char digits[4];
    const int n = std::snprintf(digits, sizeof digits, "%u", unsigned{v});
    pending.append(digits, static_cast<size_t>(n));
    pending.push_back(' ');
    if (pending.size() >= kTextLine) {
      text += pending;
      text.push_back('\n');
      pending.clear();
    }
  };
  for (int64_t y = 0; y < height && Error_ == EC_OK; ++y) {
    const uint8_t* row = pictureRow(y);
    text.clear();
    if (Bits == 1) {
      std::fill(line.begin(), line.end(), uint8_t{0});
      for (int64_t x = 0; x < width; ++x) {
        const bool black = levels[PixelIndex(row, x, 1)] < 128;
        if (plain) {
          text += black ? "1 " : "0 ";
          if (++pixelsOnLine == kPbmLine) {
            text.push_back('\n');
            pixelsOnLine = 0;
          }
        } else if (black) {
          line[static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
      }
    } else {
      for (int64_t x = 0; x < width; ++x) {
        if (Bits == 8) {
          line[static_cast<size_t>(x)] = levels[row[x]];
        } else {
          line[static_cast<size_t>(3 * x)] = row[3 * x + 2];
          line[static_cast<size_t>(3 * x + 1)] = row[3 * x + 1];
          line[static_cast<size_t>(3 * x + 2)] = row[3 * x];
        }
      }
      if (plain)
        for (uint8_t v : line) number(v);
    }
    if (plain) {
      if (!text.empty()) WriteData(text.data(), static_cast<int64_t>(text.size()));
    } else {
      WriteData(line.data(), static_cast<int64_t>(line.size()));
    }
  }
  // The text runs on across rows; what is left ends the last line.
  text.clear();
  if (Bits == 1 && plain && pixelsOnLine > 0) text = "\n";
  if (!pending.empty()) text = pending + "\n";
  if (!text.empty()) WriteData(text.data(), static_cast<int64_t>(text.size()));
}

void TkelPxMImage::WriteImage(TStream* Stream) {
  if (!BeginWrite(Stream, false)) return;
  const TkelColorInterpretation interpretation = ColorInterpretation();
  const bool grey = BitCount_ <= 8 && (interpretation == CI_WHITEISZERO || interpretation == CI_BLACKISZERO);
  int bits = 0;
  uint8_t standard = CP_NONE;
  if (grey && BitCount_ == 1) {
    bits = 1;
    standard = CP_PBMBINARY;
  } else if (grey && BitCount_ == 8) {
    bits = 8;
    standard = CP_PGMBINARY;
  } else if (interpretation == CI_RGB && BitCount_ == 24) {
    bits = 24;
    standard = CP_PPMBINARY;
  } else {
    Error_ = EC_COMPRESSCOLOR;
    return;
  }
  if (Compression_ == CP_NONE) Compression_ = standard;
  if (!KindTakes(Kind_, Compression_)) {
    Error_ = EC_BADCOMPRESSION;
    return;
  }
  // A PGM code for a 1-bit image (and so on) would write rows the image does not have.
  if (BitsOf(Compression_) != bits) {
    Error_ = EC_COMPRESSCOLOR;
    return;
  }
  std::string header = {'P', MagicOf(Compression_), '\n'};
  if (ImageInfo_) {
    std::string comment = ImageInfo_->Description();
    // A line break would end the comment and leave the rest as a header line no reader takes.
    std::replace(comment.begin(), comment.end(), '\r', ' ');
    std::replace(comment.begin(), comment.end(), '\n', ' ');
    header += "# " + comment + "\n";
  }
  header += std::to_string(DibSection_.dsBm.bmWidth) + " " + std::to_string(DibSection_.dsBm.bmHeight) + "\n";
  if (bits != 1) header += "255\n";
  try {
    WriteData(header.data(), static_cast<int64_t>(header.size()));
    WriteRaster(bits);
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  BufferStream_.Flush();
}

// ---- reading ---------------------------------------------------------------------------------------------

TkelErrorCode TkelPxMImage::CheckSignature(TStream* Stream) {
  char magic[2];
  if (!ReadSignature(Stream, magic, sizeof magic, EC_UNKNOWN)) return Error_;
  if (magic[0] == 'P' && CompressionOf(magic[1]) != CP_NONE) {
    Compression_ = CompressionOf(magic[1]);
    Error_ = EC_OK;
  }
  return Error_;
}

void TkelPxMImage::ReadRaster(int Bits, bool Plain, uint32_t MaxVal) {
  const int64_t width = Header_->bmiHeader.biWidth;
  const int64_t height = Header_->bmiHeader.biHeight;
  // Samples scaled from 0..MaxVal to 0..255; values above MaxVal count as MaxVal.
  std::array<uint8_t, 256> scale{};
  for (uint32_t v = 0; v < 256; ++v) scale[v] = static_cast<uint8_t>((std::min(v, MaxVal) * 255 + MaxVal / 2) / MaxVal);
  const int64_t samples = Bits == 24 ? 3 * width : width;
  const int64_t rowBytes = Bits == 1 ? (width + 7) / 8 : samples;
  TPnmText text(BufferStream_);
  for (int64_t y = 0; y < height; ++y) {
    uint8_t* row = ScanLine(y);
    if (!Plain) {
      if (!ReadData(row, rowBytes)) {
        Error_ = EC_ENDOFFILE;
        return;
      }
      if (Bits == 1) {
        // PBM's 1 is black, the grey table's index 1 white; bits past the width stay clear.
        for (int64_t i = 0; i < rowBytes; ++i) row[i] = static_cast<uint8_t>(~row[i]);
        if (width % 8) row[rowBytes - 1] &= static_cast<uint8_t>(0xFF << (8 - width % 8));
      } else if (MaxVal != kMaxMaxVal) {
        for (int64_t i = 0; i < samples; ++i) row[i] = scale[row[i]];
      }
    } else if (Bits == 1) {
      for (int64_t x = 0; x < width;) {
        text.SkipSpace();
        const int c = text.Get();
        if (c < 0) {
          Error_ = EC_ENDOFFILE;
          return;
        }
        if (c != '0' && c != '1') continue;  // anything else is passed over
        if (c == '0') row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        ++x;
      }
    } else {
      for (int64_t i = 0; i < samples; ++i) {
        uint32_t v = 0;
        if (!text.Number(v)) {
          Error_ = EC_ENDOFFILE;  // the end of the file, or something that is no number
          return;
        }
        row[i] = scale[std::min<uint32_t>(v, 255)];
      }
    }
    if (Bits == 24)
      for (int64_t x = 0; x < width; ++x) std::swap(row[3 * x], row[3 * x + 2]);
  }
  text.Sync();
}

void TkelPxMImage::ReadImage(TStream* Stream) {
  DeleteOwnedDib();
  if (!BeginRead(Stream, false)) return;
  int bits = 0;
  bool plain = false;
  uint32_t maxVal = 1;
  try {
    if (CheckSignature(Stream) != EC_OK) return;
    bits = BitsOf(Compression_);
    if (bits == 0) {
      Error_ = EC_BADDECOMPRESSION;
      return;
    }
    plain = Compression_ == CP_PBMASCII || Compression_ == CP_PGMASCII || Compression_ == CP_PPMASCII;
    SeekFromStart(2);
    TPnmText text(BufferStream_);
    uint32_t width = 0, height = 0;
    if (!text.Number(width) || !text.Number(height) || (bits != 1 && !text.Number(maxVal))) {
      Error_ = EC_READFROMFILE;
      return;
    }
    // One white-space byte ends the header.
    if (!IsSpace(text.Get())) {
      Error_ = EC_READFROMFILE;
      return;
    }
    if (text.Overflow) {
      Error_ = EC_BADFORMAT;  // a header number that does not fit 32 bits
      return;
    }
    if (text.HaveComment && ImageInfo_) ImageInfo_->SetDescription(text.Comment);
    if (width == 0 || height == 0 || maxVal == 0) {
      Error_ = EC_BADFORMAT;
      return;
    }
    if (maxVal > kMaxMaxVal) {
      Error_ = EC_BITDEPTH;
      return;
    }
    if (width > kMaxDibDimension || height > kMaxDibDimension) {
      Error_ = EC_MEMORY;
      return;
    }
    // Every sample must be in the file (a plain one takes at least a digit and a separator) before
    // memory is taken for them.
    const int64_t pixels = int64_t{width} * height;
    const int64_t remaining = BufferStream_.Size() - BufferStream_.Position();
    int64_t needed = 0;
    switch (Compression_) {
      case CP_PBMBINARY: needed = (int64_t{width} + 7) / 8 * height; break;
      case CP_PGMBINARY: needed = pixels; break;
      case CP_PPMBINARY: needed = 3 * pixels; break;
      case CP_PBMASCII: needed = pixels; break;
      case CP_PGMASCII: needed = 2 * pixels - 1; break;
      default: needed = 6 * pixels - 1; break;
    }
    if (needed > remaining) {
      Error_ = EC_ENDOFFILE;
      return;
    }
    BITMAPINFOHEADER& h = Header_->bmiHeader;
    h = BITMAPINFOHEADER{};
    h.biWidth = static_cast<int32_t>(width);
    h.biHeight = static_cast<int32_t>(height);
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(bits);
    std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
    BitCount_ = bits;
    NumColors_ = DibColorCount(bits);
    FillGreyPalette(CI_BLACKISZERO);
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
    return;
  }
  if (!CreateDIB()) return;
  try {
    ReadRaster(bits, plain, maxVal);
  } catch (const std::exception&) {
    Error_ = EC_ENDOFFILE;
  }
  Stream->SetPosition(BufferStream_.Position());
}
