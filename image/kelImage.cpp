/*
 * Keeps a TkelImage's DIB section, its header and its colour table in step. The size and bit-count
 * setters write the header and go through Recreate to CreateDIB, which builds a new section and
 * deletes the old one only when the image owns it (OwnCount_ > 0), then raises Changed, which
 * drops the cached mask and calls OnChange. Colour changes go through WriteColorTable, which
 * writes the header's table and the section's and clears the format cache; MirrorLogPalette copies
 * the same colours into LogPalette_ for CreatePalette. Before the pixels, colours or handle change
 * hands, ReleaseCanvasDC makes the canvas give back its device context.
 */
#include "kelImage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/hotpath.h"

// IF_RGB15 and IF_RGB16 both map to 16, so SetImageFormat(IF_RGB15) makes a 16-bit section;
// IF_UNKNOWN and any other value give 0.
int ImageFormatBitCount(int format) {
  switch (format) {
    case IF_BW: return 1;
    case IF_GREY4:
    case IF_PAL4: return 4;
    case IF_GREY8:
    case IF_PAL8: return 8;
    case IF_RGB15:
    case IF_RGB16: return 16;
    case IF_RGB24: return 24;
    case IF_RGB32:
    case IF_RGBA32: return 32;
    default: return 0;
  }
}

TkelImage::TkelImage() { Clear(); }

TkelImage::~TkelImage() { Clear(); }

KEL_SAVE_PATH void TkelImage::ReleaseCanvasDC() {
  if (Canvas_) Canvas_->FreeHandle();
}

void TkelImage::DeletePalette() {
  if (Palette_) DeleteObject(Palette_);
  Palette_ = nullptr;
}

// Resets geometry, section, palette, metadata, mask, canvas and origin, but leaves Modified_, the
// save options, the error codes and OnChange as they are. The section is deleted only while owned,
// so a handle given away by ReleaseHandle survives.
void TkelImage::Clear() {
  ReleaseCanvasDC();
  Canvas_.reset();
  if (DibHandle_ && OwnCount_ > 0) DeleteObject(DibHandle_);
  DibHandle_ = nullptr;
  Bits_ = nullptr;
  DeletePalette();
  Mask_.reset();
  ImageInfo_.reset();
  DibSection_ = DIBSECTION{};
  Header_.bmiHeader = BITMAPINFOHEADER{};
  Header_.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  Header_.bmiHeader.biPlanes = 1;
  Header_.bmiColors[0] = RGBQUAD{};
  LogPalette_ = LOGPALETTE{};
  BitCount_ = 0;
  LongWidth_ = 0;
  Transparent_ = false;
  TransparentColor_ = clWhite;
  XPos_ = YPos_ = 0;
  OwnCount_ = 0;
  FormatCache_ = IF_UNKNOWN;
}

// Virtual; the mask is dropped before OnChange runs, so a handler that draws never meets a stale
// mask.
void TkelImage::Changed() {
  Mask_.reset();  // the pixels may have changed under it
  if (OnChange) OnChange(this);
}

void TkelImage::SetModified(bool Value) {
  Modified_ = Value;
  if (Value) Changed();
}

TkelImageInfo* TkelImage::ImageInfo() {
  if (!ImageInfo_) ImageInfo_ = std::make_unique<TkelImageInfo>();
  return ImageInfo_.get();
}

// For example, 4 bits gives 16 and 8 bits gives 256; at 24 bits a biClrUsed of 300 still gives
// 256.
uint32_t TkelImage::NumColors() const {
  const int bits = Header_.bmiHeader.biBitCount;
  if (bits >= 1 && bits <= 8) return 1u << bits;
  return std::min<uint32_t>(Header_.bmiHeader.biClrUsed, 256);
}

// ---- section ---------------------------------------------------------------------------------------------

void TkelImage::DropSection() {
  // Width, height and bit count stay in the header, so the geometry survives while IsEmpty is
  // true; the section is freed only if owned.
  ReleaseCanvasDC();
  Mask_.reset();
  if (DibHandle_ && OwnCount_ > 0) DeleteObject(DibHandle_);
  DibHandle_ = nullptr;
  Bits_ = nullptr;
  DibSection_ = DIBSECTION{};
  OwnCount_ = 0;
  BitCount_ = 0;
  LongWidth_ = 0;
  Header_.bmiHeader.biSizeImage = 0;
}

// Row bytes come from DibRowBytes, padded to 4 bytes. For example, width 10 at 24 bits is 30
// bytes, padded to 32, and a height of 5 makes biSizeImage 160.
HBITMAP TkelImage::CreateDIB() {
  BITMAPINFOHEADER& h = Header_.bmiHeader;
  if (h.biWidth == 0 || h.biHeight == 0 || h.biBitCount == 0) {
    // A section exists only while all three are set.
    DropSection();
    return nullptr;
  }
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biPlanes = 1;
  h.biCompression = BI_RGB;
  h.biClrUsed = 0;
  h.biClrImportant = 0;
  // A new section is always bottom-up, even when the header came from an adopted top-down section.
  if (h.biHeight < 0) h.biHeight = -h.biHeight;
  const uint64_t rowBytes = DibRowBytes(h.biWidth, h.biBitCount);
  const uint64_t size = rowBytes * static_cast<uint64_t>(h.biHeight);
  // When the size passes kMaxDibBytes, 0 is stored, which BI_RGB headers allow.
  h.biSizeImage = size <= kMaxDibBytes ? static_cast<uint32_t>(size) : 0;

  // The canvas must give back its device context, and the old mask must go, before the section
  // under them is replaced.
  ReleaseCanvasDC();
  Mask_.reset();
  void* bits = nullptr;
  HBITMAP created = CreateDIBSection(&Header_, &bits);
  // The previous section is kept until the new one exists, so it can be deleted only after the
  // creation has succeeded.
  HBITMAP previous = DibHandle_;
  const bool ownedPrevious = previous && OwnCount_ > 0;
  if (!created) {
    // Never keep the old, smaller memory behind the new geometry: the frame grabber would write past it.
    WinError_ = GetLastError();
    DropSection();
    Error_ = EC_WINDOWS;
    return nullptr;
  }
  if (ownedPrevious) DeleteObject(previous);
  DibHandle_ = created;
  Bits_ = static_cast<uint8_t*>(bits);
  OwnCount_ = 1;
  BitCount_ = h.biPlanes * h.biBitCount;
  LongWidth_ = static_cast<int32_t>(rowBytes);
  // The new section counts as made even when its description cannot be read back; only Error_
  // tells.
  Error_ = GetDibSection(created, &DibSection_) ? EC_OK : EC_INVALIDHANDLE;
  return created;
}

// OnChange is raised only when a section was made. A zero dimension or a failed creation leaves
// the image empty without a notice.
void TkelImage::Recreate() {
  if (CreateDIB()) Changed();
}

void TkelImage::SetWidth(int32_t Value) {
  if (Value == Header_.bmiHeader.biWidth) return;
  Header_.bmiHeader.biWidth = Value;
  Recreate();
}

void TkelImage::SetHeight(int32_t Value) {
  // Stored as its absolute value: rows are bottom-up whatever the caller passes.
  const int32_t magnitude = Value == INT32_MIN ? INT32_MAX : (Value < 0 ? -Value : Value);
  // Magnitudes are compared, so SetHeight(5) on an adopted top-down section of height -5 returns
  // and the section stays top-down. INT32_MIN was mapped to INT32_MAX because its negation
  // overflows.
  const int32_t current = Header_.bmiHeader.biHeight;
  if (magnitude == (current < 0 ? -current : current)) return;
  Header_.bmiHeader.biHeight = magnitude;
  Recreate();
}

void TkelImage::SetBitCount(int Value) {
  if (Value == Header_.bmiHeader.biBitCount) return;
  Header_.bmiHeader.biBitCount = static_cast<uint16_t>(std::clamp(Value, 0, 0xFFFF));
  Recreate();
}

// A cached result is returned as it stands. IF_UNKNOWN (for example at 2 bits) is never treated as
// cached, so it is worked out again on each call.
TkelImageFormat TkelImage::GetImageFormat() {
  if (FormatCache_ != IF_UNKNOWN) return FormatCache_;
  TkelImageFormat format = IF_UNKNOWN;
  switch (BitCount()) {
    case 1: format = IF_BW; break;
    case 4:
    case 8: {
      format = BitCount() == 4 ? IF_GREY4 : IF_GREY8;
      const uint32_t count = NumColors();
      // A 4- or 8-bit image is grey only if every table entry has red = green = blue. For example,
      // one entry of (255,0,0) among grey ones gives IF_PAL8.
      for (uint32_t i = 0; i < count; ++i) {
        const RGBQUAD& c = Header_.bmiColors[i];
        if (c.rgbRed != c.rgbGreen || c.rgbGreen != c.rgbBlue) {
          format = BitCount() == 4 ? IF_PAL4 : IF_PAL8;
          break;
        }
      }
      break;
    }
    case 15: format = IF_RGB15; break;
    case 16: format = IF_RGB16; break;
    case 24: format = IF_RGB24; break;
    // 32 bits always reads as IF_RGBA32, never IF_RGB32.
    case 32: format = IF_RGBA32; break;
    default: break;
  }
  FormatCache_ = format;
  return format;
}

// The cache is set before the bit count, so the format read back is the one given even when the
// colour table would say otherwise. IF_UNKNOWN (16) lies above IF_RGBA32 and changes the cache
// only.
void TkelImage::SetImageFormat(TkelImageFormat Value) {
  if (Value == FormatCache_) return;
  FormatCache_ = Value;
  if (Value <= IF_RGBA32) SetBitCount(ImageFormatBitCount(Value));
}

KEL_SAVE_PATH HBITMAP TkelImage::GetDibHandle() {
  ReleaseCanvasDC();
  return DibHandle_;
}

// Adopting the handle already held does nothing. A handle whose description cannot be read leaves
// the image cleared. The header takes the section's own header, including a negative height for a
// top-down section.
void TkelImage::SetDibHandle(HBITMAP Handle) {
  if (Handle && Handle == DibHandle_) return;
  Clear();
  DIBSECTION section{};
  if (!GetDibSection(Handle, &section)) {
    Clear();
    return;
  }
  DibSection_ = section;
  DibSection_.dsBmih.biCompression = BI_RGB;
  DibHandle_ = Handle;
  Header_.bmiHeader = DibSection_.dsBmih;
  Bits_ = static_cast<uint8_t*>(section.dsBm.bmBits);
  BitCount_ = section.dsBm.bmPlanes * section.dsBm.bmBitsPixel;
  LongWidth_ = section.dsBm.bmWidthBytes;
  // The image size is capped to 32 bits rather than wrapping.
  Header_.bmiHeader.biSizeImage = static_cast<uint32_t>(
      std::min<uint64_t>(static_cast<uint64_t>(LongWidth_) * static_cast<uint64_t>(section.dsBm.bmHeight), UINT32_MAX));
  if (DibColorCount(BitCount_) > 0) Palette_ = MakePaletteFromSection();
  // Clear set the count to 0, so an adopted section starts owned once.
  ++OwnCount_;
  Changed();
}

// The image keeps DibHandle_ and Bits_ and is not empty afterwards; only Clear, CreateDIB and the
// destructor stop deleting the section.
HBITMAP TkelImage::ReleaseHandle() {
  OwnCount_ = 0;
  ReleaseCanvasDC();
  return DibHandle_;
}

// With a height of 100 (bottom-up), row 0 maps to memory row 99, and row 150 clamps to 99, which
// maps to memory row 0. With a height of -100 (top-down), row 0 maps to memory row 0.
uint8_t* TkelImage::GetScanLine(int64_t Row) const {
  if (!Bits_ || LongWidth_ <= 0) return nullptr;
  const int64_t height = Height() < 0 ? -int64_t{Height()} : int64_t{Height()};
  if (height <= 0) return nullptr;
  Row = std::clamp<int64_t>(Row, 0, height - 1);
  // Adopted top-down sections hold the top row first.
  const int64_t memoryRow = Height() < 0 ? Row : height - 1 - Row;
  return Bits_ + memoryRow * static_cast<int64_t>(LongWidth_);
}

// ---- colours and palettes -----------------------------------------------------------------------------------

void TkelImage::MirrorLogPalette(uint32_t count) {
  // RGBQUAD keeps blue first while PALETTEENTRY keeps red first, so the fields are swapped by
  // name; callers keep count at 256 or less.
  LogPalette_.palVersion = 0x300;
  LogPalette_.palNumEntries = static_cast<uint16_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const RGBQUAD& c = Header_.bmiColors[i];
    LogPalette_.palPalEntry[i] = PALETTEENTRY{c.rgbRed, c.rgbGreen, c.rgbBlue, 0};
  }
}

// The section's own table is read back into the header, which may change the greyness, so the
// format cache is cleared.
HPALETTE TkelImage::MakePaletteFromSection() {
  const uint32_t read = GetDIBColorTable(DibHandle_, 0, 256, Header_.bmiColors);
  if (read == 0) return nullptr;
  FormatCache_ = IF_UNKNOWN;
  MirrorLogPalette(read);
  return CreatePalette(&LogPalette_);
}

void TkelImage::WriteColorTable(const RGBQUAD* colors, uint32_t count) {
  count = std::min<uint32_t>(count, 256);
  // memmove with a skip for the header's own table lets callers pass Header_.bmiColors itself.
  if (colors != Header_.bmiColors) std::memmove(Header_.bmiColors, colors, count * sizeof(RGBQUAD));
  if (DibHandle_) SetDIBColorTable(DibHandle_, 0, count, Header_.bmiColors);
  FormatCache_ = IF_UNKNOWN;
  Mask_.reset();
}

// A new handle each call, which the caller deletes; Palette_ is left untouched.
HPALETTE TkelImage::GetPalette() {
  ReleaseCanvasDC();
  const uint32_t count = DibColorCount(BitCount());
  if (count == 0) return nullptr;
  LOGPALETTE pal{};
  pal.palVersion = 0x300;
  pal.palNumEntries = static_cast<uint16_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const RGBQUAD& c = Header_.bmiColors[i];
    pal.palPalEntry[i] = PALETTEENTRY{c.rgbRed, c.rgbGreen, c.rgbBlue, 0};
  }
  return CreatePalette(&pal);
}

// A null handle changes nothing but still raises Changed. The canvas itself is destroyed, not just
// its device context released, and the old owned palette is deleted unless it is the same handle.
void TkelImage::SetPalette(HPALETTE Handle) {
  if (Handle) {
    ReleaseCanvasDC();
    Canvas_.reset();
    if (Handle != Palette_) DeletePalette();
    Palette_ = Handle;
    PALETTEENTRY entries[256];
    const uint32_t count = GetPaletteEntries(Handle, 0, 256, entries);
    RGBQUAD colors[256];
    for (uint32_t i = 0; i < count; ++i) colors[i] = RGBQUAD{entries[i].peBlue, entries[i].peGreen, entries[i].peRed, 0};
    WriteColorTable(colors, count);
    MirrorLogPalette(count);
    Modified_ = true;
  }
  Changed();
}

// A null Dest returns the count alone, so the caller can size the structure first.
int TkelImage::GetLogPalette(LOGPALETTE* Dest) {
  ReleaseCanvasDC();
  const uint32_t count = NumColors();
  if (!Palette_ || count < 1 || count > 256) return 0;
  if (!Dest) return static_cast<int>(count);
  Dest->palVersion = 0x300;
  Dest->palNumEntries = static_cast<uint16_t>(count);
  for (uint32_t i = 0; i < count; ++i) {
    const RGBQUAD& c = Header_.bmiColors[i];
    Dest->palPalEntry[i] = PALETTEENTRY{c.rgbRed, c.rgbGreen, c.rgbBlue, 0};
  }
  return static_cast<int>(count);
}

void TkelImage::SetLogPalette(LOGPALETTE* LogPal) {
  if (!LogPal) return;
  ReleaseCanvasDC();
  LogPal->palVersion = 0x300;
  // A count from outside never reaches past the table, nor past what the bit count can index.
  uint32_t count = std::min<uint32_t>(LogPal->palNumEntries, 256);
  if (const uint32_t indexable = DibColorCount(BitCount()); indexable > 0) count = std::min(count, indexable);
  RGBQUAD colors[256];
  for (uint32_t i = 0; i < count; ++i) {
    const PALETTEENTRY& e = LogPal->palPalEntry[i];
    colors[i] = RGBQUAD{e.peBlue, e.peGreen, e.peRed, 0};
  }
  WriteColorTable(colors, count);
  MirrorLogPalette(count);
  DeletePalette();
  // With no entries, the image is left without a palette handle.
  if (count > 0) Palette_ = CreatePalette(&LogPalette_);
  Modified_ = true;
  Changed();
}

HPALETTE TkelImage::CreateGreyPalette() {
  ReleaseCanvasDC();
  // Above 8 bits, nothing changes and the call returns null.
  const uint32_t count = DibColorCount(BitCount());
  if (count == 0) return nullptr;
  DeletePalette();
  RGBQUAD colors[256];
  for (uint32_t i = 0; i < count; ++i) {
    // 2 entries: 0, 255; 16: 17 * i; 256: i. Every ramp ends at white.
    const uint8_t v = static_cast<uint8_t>(count == 2 ? i * 255 : count == 16 ? i * 17 : i);
    colors[i] = RGBQUAD{v, v, v, 0};
  }
  WriteColorTable(colors, count);
  MirrorLogPalette(count);
  Palette_ = CreatePalette(&LogPalette_);
  Modified_ = true;
  Changed();
  return Palette_;
}

// ---- copies -----------------------------------------------------------------------------------------------

void TkelImage::Assign(const TkelImage* Source) {
  if (!Source || Source == this) return;
  ReleaseCanvasDC();
  // The target builds its own section from the copied header rather than sharing the source's
  // handle; its old metadata was dropped by Clear.
  Clear();
  DibSection_ = Source->DibSection_;
  Header_ = Source->Header_;
  if (CreateDIB()) {
    const int64_t rows = std::abs(int64_t{Header_.bmiHeader.biHeight});
    // Both strides come from the same header, so the shorter one only guards against a source
    // whose section is missing or was adopted.
    const int64_t rowBytes = std::min(LongWidth_, Source->LongWidth_);
    if (Source->Bits_ && rowBytes > 0) {
      // Row by row, so that a top-down source arrives bottom-up.
      for (int64_t r = 0; r < rows; ++r) std::memcpy(GetScanLine(r), Source->GetScanLine(r), rowBytes);
    }
  }
  if (Source->ImageInfo_) ImageInfo()->Assign(*Source->ImageInfo_);
  // The palette handle is rebuilt from the copied header colours only when a section was made.
  if (NumColors() > 0 && !IsEmpty()) {
    MirrorLogPalette(DibColorCount(BitCount()));
    Palette_ = CreatePalette(&LogPalette_);
  }
  Changed();
}

void TkelImage::CopyFormat(const TkelImage* Source) {
  if (!Source || Source == this) return;
  BITMAPINFOHEADER& h = Header_.bmiHeader;
  h.biWidth = Source->Width();
  // The absolute height makes the copy bottom-up. No pixels are copied, and the colours are
  // written after Recreate so that they reach the new section.
  h.biHeight = std::abs(Source->Height());
  h.biBitCount = static_cast<uint16_t>(Source->BitCount());
  h.biPlanes = 1;
  Recreate();
  SetXResolution(Source->XResolution());
  SetYResolution(Source->YResolution());
  const uint32_t count = DibColorCount(Source->BitCount());
  DeletePalette();
  if (count > 0) {
    WriteColorTable(Source->Header_.bmiColors, count);
    MirrorLogPalette(count);
    Palette_ = CreatePalette(&LogPalette_);
  }
}

namespace {

// Copies bitCount-wide pixels [left, left + width) of src into the start of dst, bit-exactly for 1 and
// 4 bits per pixel whatever the alignment of left.
void CopyPixels(const uint8_t* src, uint8_t* dst, int64_t left, int64_t width, int bitCount) {
  const uint64_t startBit = static_cast<uint64_t>(left) * static_cast<uint64_t>(bitCount);
  const uint64_t bitLength = static_cast<uint64_t>(width) * static_cast<uint64_t>(bitCount);
  // From 8 bits per pixel upward every start is byte-aligned, so only 1- and 4-bit rows can take
  // the shifting path. For example, at 1 bit with left 8 and width 3, the top 3 bits of one byte
  // are copied and the low 5 bits of dst are kept.
  if (startBit % 8 == 0) {
    const uint64_t whole = bitLength / 8;
    std::memcpy(dst, src + startBit / 8, whole);
    if (const unsigned rest = bitLength % 8) {
      const uint8_t keep = static_cast<uint8_t>(0xFF >> rest);
      dst[whole] = static_cast<uint8_t>((src[startBit / 8 + whole] & ~keep) | (dst[whole] & keep));
    }
    return;
  }
  // For example, at 4 bits with left 3 and width 5: startBit is 12, shift 4, bitLength 20 and
  // bytes 3. Each dst byte is s[i] << 4 | s[i+1] >> 4, and the last one keeps dst's low nibble
  // (keep 0x0F).
  const unsigned shift = startBit % 8;
  const uint8_t* s = src + startBit / 8;
  const uint64_t bytes = (bitLength + 7) / 8;
  // The last source byte may lie past the pixels we need but never past the row's padding: it holds
  // bits of the same row.
  const uint64_t sourceBytes = (shift + bitLength + 7) / 8;
  for (uint64_t i = 0; i < bytes; ++i) {
    const unsigned hi = s[i];
    const unsigned lo = i + 1 < sourceBytes ? s[i + 1] : 0;
    uint8_t value = static_cast<uint8_t>((hi << shift) | (lo >> (8 - shift)));
    if (i + 1 == bytes && bitLength % 8) {
      const uint8_t keep = static_cast<uint8_t>(0xFF >> (bitLength % 8));
      value = static_cast<uint8_t>((value & ~keep) | (dst[i] & keep));
    }
    dst[i] = value;
  }
}

}  // namespace

bool TkelImage::CopyRegion(TkelImage*& Dest, TRect Rect) {
  if (IsEmpty() || Dest == this) return false;
  const int64_t width = Width();
  const int64_t height = std::abs(int64_t{Height()});
  // Corners are sorted and then clipped. For example, Rect (-5,2)-(3,10) on an 8 × 8 image gives
  // columns 0 … 3 and rows 2 … 7, a 4 × 6 copy.
  int64_t left = std::min(Rect.Left, Rect.Right), right = std::max(Rect.Left, Rect.Right);
  int64_t top = std::min(Rect.Top, Rect.Bottom), bottom = std::max(Rect.Top, Rect.Bottom);
  left = std::max<int64_t>(left, 0);
  top = std::max<int64_t>(top, 0);
  right = std::min(right, width - 1);
  bottom = std::min(bottom, height - 1);
  if (left > right || top > bottom) return false;
  const int32_t w = static_cast<int32_t>(right - left + 1);
  const int32_t h = static_cast<int32_t>(bottom - top + 1);
  const TkelImageFormat format = GetImageFormat();

  // An existing Dest is reshaped through its setters, each of which may rebuild its section and
  // raise its OnChange. The bit count is set last because a format of IF_UNKNOWN sets none.
  if (Dest) {
    if (Dest->Width() != w) Dest->SetWidth(w);
    if (Dest->Height() != h) Dest->SetHeight(h);
    if (Dest->GetImageFormat() != format) Dest->SetImageFormat(format);
    if (Dest->BitCount() != BitCount()) Dest->SetBitCount(BitCount());
  } else {
    // A new image gets its header set directly and one CreateDIB, with the whole colour table
    // copied and the format cached.
    auto image = std::make_unique<TkelImage>();
    image->Header_.bmiHeader.biWidth = w;
    image->Header_.bmiHeader.biHeight = h;
    image->Header_.bmiHeader.biBitCount = static_cast<uint16_t>(BitCount());
    std::memcpy(image->Header_.bmiColors, Header_.bmiColors, sizeof Header_.bmiColors);
    image->CreateDIB();
    image->FormatCache_ = format;
    Dest = image.release();
  }
  if (Dest->IsEmpty()) return false;
  // Source rows top … bottom land in Dest rows 0 … h-1.
  for (int64_t row = top; row <= bottom; ++row)
    CopyPixels(GetScanLine(row), Dest->GetScanLine(row - top), left, w, BitCount());
  return true;
}

// ---- options -----------------------------------------------------------------------------------------------

void TkelImage::SetCompression(uint8_t Value) {
  // The save options mark the image as modified but raise no OnChange.
  if (Value == Compression_) return;
  Compression_ = Value;
  Modified_ = true;
}

void TkelImage::SetQuality(int Value) {
  // For example, 0 becomes 1 and 250 becomes 100.
  const uint16_t q = static_cast<uint16_t>(std::clamp(Value, 1, 100));
  if (q == Quality_) return;
  Quality_ = q;
  Modified_ = true;
}

void TkelImage::SetInterlaced(uint8_t Value) {
  if (Value == Interlaced_) return;
  Interlaced_ = Value;
  Modified_ = true;
}

void TkelImage::SetOrigin(TPoint Point) {
  XPos_ = Point.X;
  YPos_ = Point.Y;
}

// The mask depends on transparency, so the drawing layer must rebuild it.
void TkelImage::SetTransparent(bool Value) {
  if (Value == Transparent_) return;
  Transparent_ = Value;
  Mask_.reset();
}

void TkelImage::SetCanvas(std::unique_ptr<TkelImageCanvasBase> Canvas) {
  // The old canvas gives back its device context before it is destroyed by the move.
  ReleaseCanvasDC();
  Canvas_ = std::move(Canvas);
}
