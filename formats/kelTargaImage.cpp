/*
 * Reads and writes Truevision Targa images between a stream and the section that TkelImageFile
 * holds. WriteImage checks the size, picks the file type from the bit depth and colour
 * interpretation, and makes a bottom-up 8-bit or flipped copy when the section's bytes are not
 * what the file stores. It then writes the header, identification, colour map, pixels
 * (WritePixels) and the extension area with the footer. ReadImage goes the other way:
 * CheckSignature fills File_ from the 18-byte header, and the identification and ReadColorMap
 * follow in file order. The remaining bytes are checked before CreateDIB, then ReadPixels and
 * ReadFooter run, and stream exceptions become codes in Error_.
 */
#include "kelTargaImage.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <vector>

#include "formats/kelRLECoders.h"
#include "formats/kelSectionCopy.h"
#include "platform/byteorder.h"

namespace {

// Seventeen characters plus the zero byte; written at footer offset 8, they end the 26-byte
// footer.
constexpr char kSignature[18] = "TRUEVISION-XFILE.";  // with its zero byte: 18 bytes
constexpr int64_t kMaxField16 = 0xFFFF;
// A run-length packet stands for at most 128 pixels.
constexpr int64_t kMaxPixelsPerPacket = 128;

// Extension-area field offsets and sizes.
constexpr int kExtAuthor = 2, kExtAuthorBytes = 41;
// The comments field runs from 43 to 366, so the date (six 16-bit values, 12 bytes) starts right
// after it.
constexpr int kExtComments = 43, kExtCommentsBytes = 324;
constexpr int kExtDate = 367;
constexpr int kExtSoftware = 426, kExtSoftwareBytes = 41;
constexpr int kExtVersion = 467;
constexpr int kExtAspect = 474;

// Types 1 to 3 are uncompressed and 9 to 11 are their run-length forms, so a test of type >=
// kMappedRle means run-length coded.
enum : uint8_t { kNoImage = 0, kMapped = 1, kTrueColor = 2, kGrey = 3, kMappedRle = 9, kTrueColorRle = 10, kGreyRle = 11 };

bool IsMapped(uint8_t type) { return type == kMapped || type == kMappedRle; }
bool IsGrey(uint8_t type) { return type == kGrey || type == kGreyRle; }
bool IsTrueColor(uint8_t type) { return type == kTrueColor || type == kTrueColorRle; }

// The longest prefix of Text that fits in MaxBytes without cutting a UTF-8 sequence.
std::string CutText(const std::string& Text, size_t MaxBytes) {
  if (Text.size() <= MaxBytes) return Text;
  // Text[n] exists because Text is longer than MaxBytes; stepping back over continuation bytes
  // (10xxxxxx) lands on the start of the cut sequence, which is then dropped whole.
  size_t n = MaxBytes;
  while (n > 0 && (static_cast<uint8_t>(Text[n]) & 0xC0) == 0x80) --n;
  return Text.substr(0, n);
}

// A zero-terminated field that need not hold its zero byte.
std::string FieldText(const uint8_t* Field, size_t Size) {
  const auto* text = reinterpret_cast<const char*>(Field);
  // strnlen stops at Size, so a field with no zero byte gives all Size characters.
  return std::string(text, ::strnlen(text, Size));
}

uint16_t Clamp16(double Value) {
  // Catches negatives, zero and NaN alike, since NaN > 0 is false.
  if (!(Value > 0)) return 0;
  // Values past the 16-bit field are held at 65535, e.g. 70000.4 gives 65535.
  return static_cast<uint16_t>(std::min<double>(std::nearbyint(Value), kMaxField16));
}

bool ValidDate(int Year, int Month, int Day) {
  static constexpr int kDays[12] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // February passes this table at 29; the leap test below then rejects e.g. 1900-02-29, since 1900
  // is divisible by 100 but not by 400.
  if (Year < 1 || Year > 9999 || Month < 1 || Month > 12 || Day < 1 || Day > kDays[Month - 1]) return false;
  const bool leap = (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0;
  return Month != 2 || Day <= (leap ? 29 : 28);
}

}  // namespace

// ---- writing ---------------------------------------------------------------------------------------------

void TkelTargaImage::WritePixels(HBITMAP Source, const uint8_t* Bits, int64_t Stride, int PixelBytes) {
  const int64_t width = File_.Width;
  const int64_t height = File_.Height;
  try {
    if (Compression_ == CP_NONE) {
      // Each row writes width * PixelBytes bytes, leaving out the stride's padding; the loop stops
      // at the first failed write.
      for (int64_t y = 0; y < height && Error_ == EC_OK; ++y)
        if (!WriteData(Bits + y * Stride, width * PixelBytes)) Error_ = EC_WRITETOFILE;
      return;
    }
    TkelImageTargaRLE coder;
    coder.SetImage(Source);
    coder.SetBottomUp(false);  // bottom-left origin: the bottom row first
    CompressToStream(coder, Stride * height, Stride);  // a row at a time
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
}

void TkelTargaImage::WriteExtensionAndFooter() {
  uint32_t extensionOffset = 0;
  if (ImageInfo_) {
    uint8_t ext[kExtensionBytes] = {};
    // The extension area starts with its own size; the zero-filled buffer supplies each text
    // field's zero byte, which is why the texts are cut one byte short.
    StoreLE16(ext, kExtensionBytes);
    const std::string author = CutText(ImageInfo_->Artist(), kExtAuthorBytes - 1);
    const std::string comments = CutText(ImageInfo_->Description(), kExtCommentsBytes - 1);
    const std::string software = CutText(ImageInfo_->Software(), kExtSoftwareBytes - 1);
    std::memcpy(ext + kExtAuthor, author.data(), author.size());
    std::memcpy(ext + kExtComments, comments.data(), comments.size());
    std::memcpy(ext + kExtSoftware, software.data(), software.size());
    // A date-time of 0 is 1899-12-30 00:00:00.
    const std::tm tm = DateTimeToTm(ImageInfo_->DateTime());
    // File order is month, day, year, hour, minute, second, each clamped into 0..65535.
    const int stamp[6] = {tm.tm_mon + 1, tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec};
    for (int i = 0; i < 6; ++i) StoreLE16(ext + kExtDate + 2 * i, static_cast<uint16_t>(std::clamp(stamp[i], 0, 0xFFFF)));
    // The version is stored times 100 and truncated, e.g. 2.57 becomes 257; the reader divides by
    // 100 again.
    const double version = std::trunc(ImageInfo_->Version() * 100);
    StoreLE16(ext + kExtVersion, static_cast<uint16_t>(std::clamp(version, 0.0, double{kMaxField16})));
    StoreLE16(ext + kExtAspect, ImageInfo_->AspectX());
    StoreLE16(ext + kExtAspect + 2, ImageInfo_->AspectY());
    try {
      // Counted from StartOffset_, so it is a file offset only when the image starts its stream.
      extensionOffset = static_cast<uint32_t>(BufferStream_.Position() - StartOffset_);
      WriteData(ext, sizeof ext);
    } catch (const std::exception&) {
      if (Error_ == EC_OK) Error_ = EC_WRITETOFILE;
      return;
    }
  }
  // The footer's offsets count from the start of the file; an image inside a larger stream has none.
  if (StartOffset_ != 0) return;
  uint8_t footer[kFooterBytes] = {};
  // With no image info the offset stays 0, which the reader takes as no extension area; bytes 4 to
  // 7 stay zero.
  StoreLE32(footer, extensionOffset);
  std::memcpy(footer + 8, kSignature, sizeof kSignature);
  try {
    WriteData(footer, sizeof footer);
  } catch (const std::exception&) {
    if (Error_ == EC_OK) Error_ = EC_WRITETOFILE;
  }
}

void TkelTargaImage::WriteImage(TStream* Stream) {
  if (!BeginWrite(Stream, false)) return;
  const int64_t width = DibSection_.dsBm.bmWidth;
  const int64_t height = DibSection_.dsBm.bmHeight;
  // Checked before BeginWrite's stream gets any bytes, since Width and Height are 16-bit fields.
  if (width > kMaxField16 || height > kMaxField16) {
    Error_ = EC_DIMENSIONS;
    return;
  }
  const bool rle = Compression_ == CP_TARGARLE;
  const TkelColorInterpretation interpretation = ColorInterpretation();
  File_ = FileHeader{};
  File_.Width = static_cast<uint16_t>(width);
  File_.Height = static_cast<uint16_t>(height);

  // The bytes to write: the section's own rows, or a bottom-up copy when the stored bytes are not what
  // the file holds (packed pixels, grey levels that differ from the indices, a top-down section).
  TkelSectionCopy copy;
  HBITMAP source = DibHandle_;
  const uint8_t* bits = Bits_;
  int64_t stride = LongWidth_;
  int pixelBytes = BitCount_ / 8;
  // The file's rows go bottom first, so a top-down section always needs a copy.
  bool needCopy = IsTopDown(DibHandle_);
  std::array<uint8_t, 256> map{};
  if (BitCount_ <= 8) {
    // 1, 4 and 8 bits give 2, 16 and 256 entries.
    const uint32_t count = 1u << BitCount_;
    if (interpretation == CI_BLACKISZERO) {
      File_.ImageType = rle ? kGreyRle : kGrey;
      // Grey files store each pixel's grey level, so the indices go through this map; when index i
      // already has level i the section's bytes serve as they are.
      map = GreyLevels(Header_->bmiColors, count);
      needCopy = needCopy || !IsIdentity(map, count);
    } else {
      File_.ImageType = rle ? kMappedRle : kMapped;
      File_.ColorMapType = 1;
      File_.MapLength = static_cast<uint16_t>(count);
      File_.EntryBits = 24;
      // An identity map: the copy keeps the indices and only widens them to bytes.
      for (uint32_t i = 0; i < 256; ++i) map[i] = static_cast<uint8_t>(i);
    }
    // Targa has no 1- or 4-bit pixels, so packed rows are always widened into an 8-bit copy.
    needCopy = needCopy || BitCount_ < 8;
    File_.PixelDepth = 8;
    pixelBytes = 1;
    if (needCopy && !copy.Expand(DibHandle_, map, Header_->bmiColors, count)) {
      Error_ = EC_MEMORY;
      return;
    }
  } else {
    File_.ImageType = rle ? kTrueColorRle : kTrueColor;
    File_.PixelDepth = static_cast<uint8_t>(BitCount_);
    if (needCopy && !copy.Flip(DibHandle_)) {
      Error_ = EC_MEMORY;
      return;
    }
  }
  if (needCopy) {
    source = copy.Handle();
    bits = copy.Bits();
    stride = copy.Stride();
  }

  if (ImageInfo_) {
    Identification_ = CutText(ImageInfo_->Software(), 255);
    // Position times resolution gives the origin in pixels; negative or NaN products store 0.
    File_.XOrigin = Clamp16(ImageInfo_->XPosition() * ImageInfo_->XResolution());
    File_.YOrigin = Clamp16(ImageInfo_->YPosition() * ImageInfo_->YResolution());
  } else {
    Identification_.clear();
  }
  // At most 255, the limit CutText keeps above, so it fits the byte.
  File_.IdLength = static_cast<uint8_t>(Identification_.size());

  uint8_t header[kHeaderBytes] = {};
  header[0] = File_.IdLength;
  header[1] = File_.ColorMapType;
  header[2] = File_.ImageType;
  StoreLE16(header + 3, File_.FirstEntry);
  StoreLE16(header + 5, File_.MapLength);
  header[7] = File_.EntryBits;
  StoreLE16(header + 8, File_.XOrigin);
  StoreLE16(header + 10, File_.YOrigin);
  StoreLE16(header + 12, File_.Width);
  StoreLE16(header + 14, File_.Height);
  header[16] = File_.PixelDepth;
  header[17] = File_.Descriptor;
  try {
    WriteData(header, sizeof header);
    if (!Identification_.empty()) WriteData(Identification_.data(), static_cast<int64_t>(Identification_.size()));
    if (File_.ColorMapType == 1) {
      // MapLength is at most 256 here, the count for an 8-bit image.
      uint8_t entries[256 * 3];
      for (uint32_t i = 0; i < File_.MapLength; ++i) {
        // Entries are stored blue, green, red, each 24 bits.
        entries[3 * i] = Header_->bmiColors[i].rgbBlue;
        entries[3 * i + 1] = Header_->bmiColors[i].rgbGreen;
        entries[3 * i + 2] = Header_->bmiColors[i].rgbRed;
      }
      WriteData(entries, 3 * int64_t{File_.MapLength});
    }
  } catch (const std::exception&) {
    Error_ = EC_WRITETOFILE;
  }
  if (Error_ == EC_OK) {
    if (Compression_ == CP_NONE || rle) {
      WritePixels(source, bits, stride, pixelBytes);
    } else {
      // Any other compression is refused only after the header is written.
      Error_ = EC_BADCOMPRESSION;
    }
  }
  WriteExtensionAndFooter();
  BufferStream_.Flush();
}

// ---- reading ---------------------------------------------------------------------------------------------

TkelErrorCode TkelTargaImage::CheckSignature(TStream* Stream) {
  uint8_t raw[kHeaderBytes];
  if (!ReadSignature(Stream, raw, sizeof raw)) return Error_;
  File_.IdLength = raw[0];
  File_.ColorMapType = raw[1];
  File_.ImageType = raw[2];
  File_.FirstEntry = LoadLE16(raw + 3);
  File_.MapLength = LoadLE16(raw + 5);
  File_.EntryBits = raw[7];
  File_.XOrigin = LoadLE16(raw + 8);
  File_.YOrigin = LoadLE16(raw + 10);
  File_.Width = LoadLE16(raw + 12);
  File_.Height = LoadLE16(raw + 14);
  File_.PixelDepth = raw[16];
  File_.Descriptor = raw[17];
  const uint8_t t = File_.ImageType;
  const uint8_t d = File_.PixelDepth;
  // Type 0 passes here; ReadImage refuses it later.
  const bool knownType = t <= kGrey || (t >= kMappedRle && t <= kGreyRle);
  const bool knownDepth = d == 1 || d == 4 || d == 8 || d == 16 || d == 24 || d == 32;
  // Only a known type, a map type of 0 or 1 and a known depth set EC_OK; otherwise Error_ stays as
  // it was before.
  if (knownType && File_.ColorMapType <= 1 && knownDepth) Error_ = EC_OK;
  return Error_;
}

TkelErrorCode TkelTargaImage::ReadColorMap() {
  // Indices the map does not cover stay black.
  std::memset(Header_->bmiColors, 0, sizeof Header_->bmiColors);
  if (File_.ColorMapType != 1) return Error_;
  const int bits = File_.EntryBits;
  const bool known = bits == 15 || bits == 16 || bits == 24 || bits == 32;
  // Entries of an unknown size are skipped whole, so that the pixels stay where they are.
  const int64_t entryBytes = bits == 15 ? 2 : (bits + 7) / 8;
  // The whole map is read even for true-colour files so that the stream stands at the first pixel.
  std::vector<uint8_t> raw(static_cast<size_t>(File_.MapLength * entryBytes));
  if (!ReadData(raw.data(), static_cast<int64_t>(raw.size()))) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
  if (!IsMapped(File_.ImageType)) return Error_;  // a map beside true-colour pixels is not needed
  if (!known) return Error_ = EC_FORMATNOTSUPPORTED;
  // Entry k is colour index FirstEntry + k; entries beyond 256 are read past.
  for (int64_t k = 0; k < File_.MapLength; ++k) {
    const int64_t index = File_.FirstEntry + k;
    if (index >= 256) break;
    const uint8_t* e = raw.data() + k * entryBytes;
    RGBQUAD& c = Header_->bmiColors[index];
    if (entryBytes == 2) {
      const uint16_t v = LoadLE16(e);
      // Five bits each from low to high give blue, green, red, each shifted to the top of a byte:
      // 0x7FFF gives 248, 248, 248.
      c = RGBQUAD{static_cast<uint8_t>((v & 0x1F) << 3), static_cast<uint8_t>((v & 0x3E0) >> 2),
                  static_cast<uint8_t>((v & 0x7C00) >> 7), 0};
    } else {
      // The file's first three bytes are blue, green and red, RGBQUAD's own order; a 32-bit
      // entry's fourth byte is dropped.
      c = RGBQUAD{e[0], e[1], e[2], 0};
    }
  }
  return Error_;
}

void TkelTargaImage::ReadPixels(bool TopFirst) {
  const int64_t width = File_.Width;
  const int64_t height = File_.Height;
  const int64_t pixelBytes = (BitCount_ + 7) / 8;
  if (File_.ImageType < kMappedRle) {
    for (int64_t r = 0; r < height; ++r) {
      // Rows of a top-first file go into picture rows in order; a bottom-first file fills them
      // from the last row up.
      if (!ReadData(ScanLine(TopFirst ? r : height - 1 - r), width * pixelBytes)) {
        Error_ = EC_ENDOFFILE;
        return;
      }
    }
    return;
  }
  const int64_t imageSize = int64_t{LongWidth_} * height;
  TkelImageTargaRLE coder;
  coder.SetImage(DibHandle_);
  // Takes the descriptor's row order, matching the writer, where false goes with a file whose
  // bottom row comes first.
  coder.SetBottomUp(TopFirst);
  // The coder's end of data is a packet cut by the end of the file.
  DecompressFromStream(coder, imageSize, true);
}

void TkelTargaImage::ReadExtension(int64_t Offset) {
  uint8_t ext[kExtensionBytes];
  // The offset counts from the image's start in the stream.
  BufferStream_.Seek(StartOffset_ + Offset);
  if (!ReadData(ext, sizeof ext)) {
    Error_ = EC_ENDOFFILE;
    return;
  }
  ImageInfo_->SetArtist(FieldText(ext + kExtAuthor, kExtAuthorBytes));
  ImageInfo_->SetDescription(FieldText(ext + kExtComments, kExtCommentsBytes));
  const int month = LoadLE16(ext + kExtDate), day = LoadLE16(ext + kExtDate + 2), year = LoadLE16(ext + kExtDate + 4);
  const int hour = LoadLE16(ext + kExtDate + 6), minute = LoadLE16(ext + kExtDate + 8), second = LoadLE16(ext + kExtDate + 10);
  double dateTime = 0;
  // Any zero in month, day or year, or an impossible date, leaves the date-time at 0.
  if (month != 0 && day != 0 && year != 0 && ValidDate(year, month, day)) {
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    // A time out of range keeps the date at midnight.
    if (hour < 24 && minute < 60 && second < 60) {
      tm.tm_hour = hour;
      tm.tm_min = minute;
      tm.tm_sec = second;
    }
    dateTime = TmToDateTime(tm);
  }
  ImageInfo_->SetDateTime(dateTime);
  ImageInfo_->SetSoftware(FieldText(ext + kExtSoftware, kExtSoftwareBytes));
  ImageInfo_->SetVersion(LoadLE16(ext + kExtVersion) / 100.0);
  const uint16_t ax = LoadLE16(ext + kExtAspect), ay = LoadLE16(ext + kExtAspect + 2);
  // A zero aspect ratio term is read as 1.
  ImageInfo_->SetAspectX(ax ? ax : 1);
  ImageInfo_->SetAspectY(ay ? ay : 1);
}

void TkelTargaImage::ReadFooter() {
  // The footer's offsets only hold for an image at the stream's start, so any other start ends in
  // EC_BADFORMAT, after the pixels are read.
  if (StartOffset_ != 0) {
    Error_ = EC_BADFORMAT;
    return;
  }
  const int64_t here = BufferStream_.Position();
  const int64_t size = BufferStream_.Size();
  // At least 44 bytes, room for a header and a footer; a file without a footer signature reads no
  // extension.
  if (size >= kHeaderBytes + kFooterBytes) {
    uint8_t footer[kFooterBytes];
    BufferStream_.Seek(size - kFooterBytes);
    if (ReadData(footer, sizeof footer) && std::memcmp(footer + 8, kSignature, sizeof kSignature) == 0) {
      const uint32_t offset = LoadLE32(footer);
      if (offset != 0 && ImageInfo_) ReadExtension(offset);
    }
  }
  // The position is put back to where the pixels ended, which ReadImage hands on to Stream.
  BufferStream_.Seek(here);
}

void TkelTargaImage::ReadImage(TStream* Stream) {
  // Earlier results are dropped first so a failed read leaves no old bitmap or identification.
  DeleteOwnedDib();
  Identification_.clear();
  if (!BeginRead(Stream, false)) return;
  try {
    if (CheckSignature(Stream) != EC_OK) return;
    if (File_.IdLength > 0) {
      // IdLength is a byte, so 256 always holds it.
      char id[256];
      if (!ReadData(id, File_.IdLength)) throw EReadError(ImageErrorMessage(EC_READFROMFILE));
      Identification_.assign(id, File_.IdLength);
    }
    const uint8_t type = File_.ImageType;
    const int depth = File_.PixelDepth;
    if (type == kNoImage) {
      Error_ = EC_FORMATNOTSUPPORTED;
      return;
    }
    // What a section can hold: 8-bit indices or grey levels, 16-, 24- and 32-bit true colour.
    if (((IsMapped(type) || IsGrey(type)) && depth != 8) || (IsTrueColor(type) && depth < 16)) {
      Error_ = EC_BITDEPTH;
      return;
    }
    if (IsMapped(type) && File_.ColorMapType != 1) {
      Error_ = EC_BADFORMAT;
      return;
    }
    BITMAPINFOHEADER& h = Header_->bmiHeader;
    h = BITMAPINFOHEADER{};
    h.biWidth = File_.Width;
    h.biHeight = File_.Height;
    h.biPlanes = 1;
    h.biBitCount = static_cast<uint16_t>(depth);
    h.biCompression = BI_RGB;
    Compression_ = type >= kMappedRle ? CP_TARGARLE : CP_NONE;
    if (ReadColorMap() != EC_OK) return;
    if (IsGrey(type)) {
      // The grey palette is built after ReadColorMap, replacing any map the file also carries.
      BitCount_ = 8;
      NumColors_ = 256;
      FillGreyPalette(CI_BLACKISZERO);
    }
    // Every pixel must be in the file (a run-length packet gives at most 128) before memory is taken.
    const int64_t remaining = BufferStream_.Size() - BufferStream_.Position();
    const int64_t pixels = int64_t{File_.Width} * File_.Height;
    // Each run-length packet takes at least one byte for up to 128 pixels: 1000 x 1000 needs at
    // least 7813 bytes, uncompressed 24-bit needs 3,000,000.
    const int64_t needed = type >= kMappedRle ? (pixels + kMaxPixelsPerPacket - 1) / kMaxPixelsPerPacket : pixels * (depth / 8);
    if (needed > remaining) {
      Error_ = EC_ENDOFFILE;
      return;
    }
  } catch (const std::exception&) {
    Error_ = EC_READFROMFILE;
    return;
  }
  if (!CreateDIB()) return;
  try {
    ReadPixels((File_.Descriptor & 0x20) != 0);
    if (Error_ == EC_OK) ReadFooter();
  } catch (const std::exception&) {
    // A stream exception while reading pixels or footer means the data ran out.
    Error_ = EC_ENDOFFILE;
  }
  Stream->SetPosition(BufferStream_.Position());
}
