// Image information, palette, layout and the three transfer mechanisms. The pixels always come from the
// window's cached transfer bitmap (a packed bitmap: info header, 2^bits colours up to 8 bits, rows bottom-up),
// built on first use and dropped after every completed transfer.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "formats/kelImageFileMgr.h"
#include "image/kelImage.h"
#include "image/kelRedBlue.h"
#include "platform/dib.h"
#include "twain/kelTWAINDSLayer.h"
#include "twain/kelTWAINDSRecord.h"
#include "twain/kelTWAINFix.h"
#include "twain/kelTWAINMemory.h"

namespace {

using twds::InStates;
using twds::Load;
using twds::Store;

// A memory transfer needs at most one call per row; the margin allows for calls that failed on the way.
constexpr int64_t kMemXferCallMargin = 64;

TW_FIX32 WholeFix(int64_t v) {
  return TW_FIX32{static_cast<TW_INT16>(std::clamp<int64_t>(v, INT16_MIN, INT16_MAX)), 0};
}

int32_t RoundToPixel(double v) {
  if (!std::isfinite(v)) return v > 0 ? INT32_MAX : 0;
  return static_cast<int32_t>(std::clamp<int64_t>(TwRoundHalfEven(v), INT32_MIN, INT32_MAX));
}

bool MeasuredUnit(uint32_t unit) {
  return unit == TWUN_INCHES || unit == TWUN_CENTIMETERS || unit == TWUN_PICAS || unit == TWUN_TWIPS;
}

}  // namespace

// ---- the cached bitmap ---------------------------------------------------------------------------------------

TTWAINSource::TCachedDIB TTWAINSource::TransferBitmap() {
  TCachedDIB dib;
  if (FormSource_ == nullptr) return dib;
  if (FormSource_->TransferStream().empty() && !FormSource_->BuildTransferDIB()) return dib;
  const std::span<uint8_t> s = FormSource_->TransferStream();
  if (s.size() < kInfoHeaderBytes) return dib;
  const BITMAPINFOHEADER h = LoadInfoHeader(s.data());
  if (h.biWidth <= 0 || h.biHeight <= 0 || h.biBitCount == 0) return dib;
  const uint64_t stride = DibRowBytes(h.biWidth, h.biBitCount);
  const uint64_t table = 4ull * DibColorCount(h.biBitCount);
  const uint64_t bits = kInfoHeaderBytes + table;
  // Every size below is taken from our own bitmap, but checked once so that no transfer can read past it.
  if (bits + stride * static_cast<uint64_t>(h.biHeight) > s.size()) return dib;
  dib.Stream = s;
  dib.Header = h;
  dib.Stride = stride;
  dib.TableBytes = table;
  dib.Bits = s.data() + bits;
  return dib;
}

void TTWAINSource::TransferDone() {
  ++DSImageLayout.DocumentNumber;
  ++DSImageLayout.PageNumber;
  ++DSImageLayout.FrameNumber;
  if (FormSource_ != nullptr) FormSource_->ClearTransferDIB();
}

void TTWAINSource::AbortMemXfer() {
  // The next transfer starts from the first row, of the image shown then.
  if ((MemXferSent > 0 || MemXferDone) && FormSource_ != nullptr) FormSource_->ClearTransferDIB();
  MemXferDone = false;
  MemXferSent = 0;
  MemXferCalls = 0;
}

double TTWAINSource::CurrentFloat(uint16_t Cap, double Default) {
  const TTwnContainer* c = Capabilities.Find(Cap);
  if (c == nullptr) return Default;
  try {
    return c->GetCurrentValue().AsFloat();
  } catch (...) {
    return Default;
  }
}

bool TTWAINSource::IsGrayPalette(const TCachedDIB& Dib) {
  if (FormSource_ == nullptr || !Dib) return false;
  uint32_t n = Dib.Header.biClrUsed;
  if (n == 0) n = DibColorCount(Dib.Header.biBitCount);
  n = std::min<uint64_t>(n, Dib.TableBytes / 4);
  const uint8_t* table = Dib.Stream.data() + kInfoHeaderBytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* q = table + 4 * i;  // blue, green, red, reserved
    if (q[0] != q[1] || q[1] != q[2]) return false;
  }
  return true;
}

// ---- image information and palette ---------------------------------------------------------------------------

TW_UINT16 TTWAINSource::ImageInfoMsg(TTriplet& T) {
  Log.WriteLine("ImageInfoMsg");
  if (State != 600) return Fail(TWCC_SEQERROR);
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  const TCachedDIB dib = TransferBitmap();
  if (!dib) return Fail(TWCC_SEQERROR);
  TW_IMAGEINFO info{};
  info.XResolution = FloatToFix32(CurrentFloat(ICAP_XRESOLUTION, 0));
  info.YResolution = FloatToFix32(CurrentFloat(ICAP_YRESOLUTION, 0));
  info.ImageWidth = dib.Header.biWidth;
  info.ImageLength = dib.Header.biHeight;
  info.BitsPerPixel = static_cast<TW_INT16>(dib.Header.biBitCount * dib.Header.biPlanes);
  info.Planar = 0;
  info.Compression = TWCP_NONE;
  if (info.BitsPerPixel <= 8) {
    info.SamplesPerPixel = 1;
    info.BitsPerSample[0] = info.BitsPerPixel;
    info.PixelType = IsGrayPalette(dib) ? TWPT_GRAY : TWPT_PALETTE;
  } else {
    info.SamplesPerPixel = 3;
    const TW_INT16 each = dib.Header.biBitCount == 16 ? 5 : 8;
    info.BitsPerSample[0] = info.BitsPerSample[1] = info.BitsPerSample[2] = each;
    info.PixelType = TWPT_RGB;
  }
  Store(T.pData, info);
  return TWRC_SUCCESS;
}

TW_UINT16 TTWAINSource::Palette8Msg(TTriplet& T) {
  Log.WriteLine("Palette8Msg");
  if (!InStates(State, 400, 600)) return Fail(TWCC_SEQERROR);
  switch (T.MSG) {
    case MSG_GET: break;
    case MSG_GETDEFAULT:
    case MSG_SET:
    case MSG_RESET: return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  const TCachedDIB dib = TransferBitmap();
  if (!dib) return TWRC_SUCCESS;
  uint32_t n = dib.Header.biClrUsed;
  if (n == 0) {
    n = DibColorCount(dib.Header.biBitCount);
    BITMAPINFOHEADER h = dib.Header;
    h.biClrUsed = n;
    StoreInfoHeader(h, dib.Stream.data());
  }
  n = static_cast<uint32_t>(std::min<uint64_t>({n, 256, dib.TableBytes / 4}));
  TW_PALETTE8 palette{};
  palette.NumColors = static_cast<TW_UINT16>(n);
  palette.PaletteType = TWPA_RGB;
  const uint8_t* table = dib.Stream.data() + kInfoHeaderBytes;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* q = table + 4 * i;
    palette.Colors[i] = TW_ELEMENT8{static_cast<TW_UINT8>(i), q[2], q[1], q[0]};
  }
  Store(T.pData, palette);
  return TWRC_SUCCESS;
}

// ---- layout --------------------------------------------------------------------------------------------------

TW_UINT16 TTWAINSource::ImageLayoutMsg(TTriplet& T) {
  Log.WriteLine("");
  const uint32_t unit = static_cast<uint32_t>(CurrentFloat(ICAP_UNITS, TWUN_INCHES));
  const double x = CurrentFloat(ICAP_XRESOLUTION, 0), y = CurrentFloat(ICAP_YRESOLUTION, 0);
  TRect rect{};
  switch (T.MSG) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      if (FormSource_ != nullptr) rect = FormSource_->GetAOI();
      break;
    case MSG_RESET:
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      if (FormSource_ != nullptr) rect = FormSource_->ResetAOI();
      DSImageLayout.DocumentNumber = DSImageLayout.PageNumber = DSImageLayout.FrameNumber = 1;
      break;
    case MSG_SET: {
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      // The area lives in the window: without one (closed source) nothing could keep it.
      if (FormSource_ == nullptr) return Fail(TWCC_SEQERROR);
      DSImageLayout = Load<TW_IMAGELAYOUT>(T.pData);
      const TW_FRAME& f = DSImageLayout.Frame;
      if (MeasuredUnit(unit)) {
        DSLayoutRect = TRect{RoundToPixel(x * Fix32ToFloat(f.Left)), RoundToPixel(y * Fix32ToFloat(f.Top)),
                             RoundToPixel(x * Fix32ToFloat(f.Right)), RoundToPixel(y * Fix32ToFloat(f.Bottom))};
      } else {
        DSLayoutRect = TRect{f.Left.Whole, f.Top.Whole, f.Right.Whole, f.Bottom.Whole};
      }
      // An area that had to be limited to the image was still taken, as corrected.
      return FormSource_->SetAOI(DSLayoutRect) == 0 ? TWRC_SUCCESS : TWRC_CHECKSTATUS;
    }
    default: return Fail(TWCC_BADPROTOCOL);
  }
  TW_FRAME& f = DSImageLayout.Frame;
  if (MeasuredUnit(unit) && x > 0 && y > 0) {
    f = TW_FRAME{FloatToFix32(rect.Left / x), FloatToFix32(rect.Top / y), FloatToFix32(rect.Right / x),
                 FloatToFix32(rect.Bottom / y)};
  } else {
    f = TW_FRAME{WholeFix(rect.Left), WholeFix(rect.Top), WholeFix(rect.Right), WholeFix(rect.Bottom)};
  }
  Store(T.pData, DSImageLayout);
  return TWRC_SUCCESS;
}

// ---- native transfer -----------------------------------------------------------------------------------------

TW_HANDLE TTWAINSource::TakeNativeDIB(uint16_t& Condition) {
  if (!TransferBitmap()) {
    Condition = TWCC_SEQERROR;
    return nullptr;
  }
  // The cached bitmap is laid out as a native one, in a block of its own from the heap handles come from: the
  // block itself is handed over instead of a copy, and the cache is empty afterwards, as after any transfer.
  TW_HANDLE h = FormSource_->TakeTransferDIB();
  if (h == nullptr) Condition = TWCC_LOWMEMORY;
  return h;
}

TW_UINT16 TTWAINSource::ImageNativeXferMsg(TTriplet& T) {
  Log.WriteLine("ImageNativeXferMsg");
  if (!InStates(State, 600, 700)) return Fail(TWCC_SEQERROR);
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  uint16_t condition = TWCC_SUCCESS;
  TW_HANDLE handle = TakeNativeDIB(condition);
  if (handle == nullptr) return Fail(condition);
  // The application's slot is a full handle: a pointer wide on this platform.
  Store(T.pData, handle);
  TransferDone();
  return TWRC_XFERDONE;
}

// ---- memory transfer -----------------------------------------------------------------------------------------

// Rows Count from picture row First (0 at the top) into Dest, top row first; 24-bit pixels leave as red, green,
// blue. The cached bitmap is only read, so an interrupted transfer leaves nothing turned or swapped behind.
void TTWAINSource::CopyStripRows(const TCachedDIB& Dib, int64_t First, int64_t Count, uint8_t* Dest) {
  const size_t stride = Dib.Stride;
  const int64_t rows = Dib.Header.biHeight;
  const bool swap = Dib.Header.biBitCount == 24;
  const size_t pixelBytes = static_cast<size_t>(Dib.Header.biWidth) * 3;
  for (int64_t i = 0; i < Count; ++i) {
    const uint8_t* src = Dib.Bits + static_cast<size_t>(rows - 1 - (First + i)) * stride;
    uint8_t* dst = Dest + static_cast<size_t>(i) * stride;
    if (!swap) {
      std::memcpy(dst, src, stride);
      continue;
    }
    // Rows are read bottom-up, against the direction the processor's own prefetch follows: the row after the
    // next is fetched meanwhile.
    kelExchangeRedBlue(src, dst, Dib.Header.biWidth, 3, false, First + i + 2 < rows ? src - 2 * stride : nullptr);
    std::memcpy(dst + pixelBytes, src + pixelBytes, stride - pixelBytes);
  }
}

TW_UINT16 TTWAINSource::ImageMemXferMsg(TTriplet& T) {
  Log.WriteLine("ImageMemXferMsg");
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  if (FormSource_ == nullptr) return Fail(TWCC_SEQERROR);
  TW_IMAGEMEMXFER x = Load<TW_IMAGEMEMXFER>(T.pData);
  auto answer = [&](TW_UINT16 rc) {
    Store(T.pData, x);
    return rc;
  };

  if (MemXferDone) {
    x.BytesWritten = 0;
    MemXferDone = false;
    MemXferSent = 0;
    MemXferCalls = 0;
    Log.WriteLine("XferDone returned");
    TransferDone();
    return answer(TWRC_XFERDONE);
  }
  ++MemXferCalls;
  // Strips only read the cached bitmap, so the one the application was just told about (image information,
  // buffer sizes) is the one it gets. A bitmap dropped half-way (a new area of interest) starts the strips over.
  if (FormSource_->TransferStream().empty()) MemXferSent = 0;
  const TCachedDIB dib = TransferBitmap();
  if (!dib) {
    x.BytesWritten = 0;
    --MemXferCalls;
    Store(T.pData, x);
    return Fail(TWCC_SEQERROR);
  }
  const int64_t rowsTotal = dib.Header.biHeight;
  if (MemXferCalls > rowsTotal + kMemXferCallMargin) {
    // Only failing calls can get here; the image was not delivered, and the application must know.
    Log.WriteLine("XferDone Timed Out");
    x.BytesWritten = 0;
    Store(T.pData, x);
    AbortMemXfer();
    return Fail(TWCC_BUMMER);
  }
  if (int64_t{x.Memory.Length} < MemMinBufSize || x.Memory.TheMem == nullptr) {
    x.BytesWritten = 0;
    Store(T.pData, x);
    return Fail(TWCC_BADVALUE);
  }
  const uint64_t stride = dib.Stride;
  // The strip's trace lines leave together: a transfer makes hundreds of them.
  std::string trace = "Incremented pointer";
  x.Compression = TWCP_NONE;
  x.BytesPerRow = static_cast<TW_UINT32>(stride);
  if (x.Memory.Length < stride) {
    Log.WriteLine(trace);
    FormSource_->ShowMessageWhileVisible("Buffer is too small for strip transfers");
    x.BytesWritten = 0;
    Store(T.pData, x);
    return Fail(TWCC_BADVALUE);
  }
  const int64_t sentRows = static_cast<int64_t>(static_cast<uint64_t>(MemXferSent) / stride);
  x.Columns = static_cast<TW_UINT32>(dib.Header.biWidth);
  x.XOffset = 0;
  x.YOffset = static_cast<TW_UINT32>(sentRows);
  trace += "\nSet structure Y:\n" + std::to_string(x.YOffset);
  const int64_t rows = std::min<int64_t>(x.Memory.Length / stride, rowsTotal - sentRows);
  const uint64_t bytes = static_cast<uint64_t>(rows) * stride;
  x.BytesWritten = static_cast<TW_UINT32>(bytes);
  x.Rows = static_cast<TW_UINT32>(rows);
  void* dest = twLock(x.Memory.TheMem);  // a handle is its own memory here, so either flag works alike
  CopyStripRows(dib, sentRows, rows, static_cast<uint8_t*>(dest));
  twUnlock(x.Memory.TheMem);
  trace += "\nCopied buffer memory";
  MemXferSent += static_cast<int64_t>(bytes);
  if (static_cast<uint64_t>(MemXferSent) / stride >= static_cast<uint64_t>(rowsTotal)) {
    MemXferDone = true;
    Log.WriteLine(trace + "\nMemory buffer Success");
    TransferDone();
    return answer(TWRC_XFERDONE);
  }
  Log.WriteLine(trace);
  return answer(TWRC_SUCCESS);
}

// ---- file transfer -------------------------------------------------------------------------------------------

TW_UINT16 TTWAINSource::ImageFileXferMsg(TTriplet& T) {
  Log.WriteLine("ImageFileXferMsg");
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  if (FormSource_ == nullptr) return Fail(TWCC_SEQERROR);
  TkelImage* image = FormSource_->ShownImage();
  if (image == nullptr || image->IsEmpty()) return Fail(TWCC_SEQERROR);
  TkelFileFormat fallback = FF_BMP;
  switch (static_cast<int>(CurrentFloat(ICAP_IMAGEFILEFORMAT, TWFF_BMP))) {
    case TWFF_TIFF: fallback = FF_TIFF; break;
    case TWFF_JFIF: fallback = FF_JPEG; break;
    case TWFF_PNG: fallback = FF_PNG; break;
    default: break;
  }
  if (const uint8_t error = FormSource_->SaveImageToFile(XferFileName, fallback); error != 0) {
    // The window is mostly hidden by now: the trace tells which file failed and why.
    Log.WriteLine(SaveFailureText(XferFileName, error));
    return Fail(TWCC_BUMMER);
  }
  TransferDone();
  return TWRC_XFERDONE;
}
