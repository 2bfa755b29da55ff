#include "twain/kelTWAINDSXferBitmap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "formats/kelImageFileMgr.h"
#include "image/kelImage.h"
#include "platform/dib.h"
#include "platform/streams.h"
#include "twain/twain.h"

namespace {

int32_t RoundPels(double perUnit, double unitsPerMetre) {
  const double v = std::round(perUnit * unitsPerMetre);
  return static_cast<int32_t>(std::clamp(v, -2147483648.0, 2147483647.0));
}

// The area of interest limited to the image; an area that is empty once limited selects the whole image.
TRect LimitedArea(TRect a, int32_t width, int32_t height) {
  a.Left = std::clamp(a.Left, 0, width);
  a.Right = std::clamp(a.Right, 0, width);
  a.Top = std::clamp(a.Top, 0, height);
  a.Bottom = std::clamp(a.Bottom, 0, height);
  if (a.Right <= a.Left || a.Bottom <= a.Top) return TRect{0, 0, width, height};
  return a;
}

}  // namespace

TRect TDsTransferBitmap::ResetAOI(int32_t ImageWidth, int32_t ImageHeight) {
  AOI = TRect{0, 0, std::max(ImageWidth, 0), std::max(ImageHeight, 0)};
  Clear();
  return AOI;
}

TAOIOutcome TDsTransferBitmap::SetAOI(TRect Rect, int32_t ImageWidth, int32_t ImageHeight) {
  TAOIOutcome out;
  const int32_t w = std::max(ImageWidth, 0), h = std::max(ImageHeight, 0);
  auto limit = [&](int32_t& edge, int32_t max) {
    const int32_t v = std::clamp(edge, 0, max);
    if (v != edge) out.Result = TWCC_BADVALUE;
    edge = v;
  };
  limit(Rect.Left, w);
  limit(Rect.Right, w);
  limit(Rect.Top, h);
  limit(Rect.Bottom, h);
  AOI = Rect;
  if (Rect.Top == Rect.Bottom || Rect.Left == Rect.Right) {
    ResetAOI(w, h);
    // The reset placed the region control over the whole image and hid it, whatever follows.
    out.MoveRegion = true;
    out.Region = AOI;
    out.RegionVisible = false;
  }
  if (out.Result != 0) return out;
  out.MoveRegion = true;
  out.Region = AOI;
  out.RegionVisible = AOI.Right - AOI.Left < w || AOI.Bottom - AOI.Top < h;
  Clear();
  return out;
}

bool TDsTransferBitmap::NeedsCrop(int32_t ImageWidth, int32_t ImageHeight) const {
  return AOI.Left > 0 || AOI.Top > 0 || (AOI.Right > 0 && AOI.Right < ImageWidth) ||
         (AOI.Bottom > 0 && AOI.Bottom < ImageHeight);
}

TAOIOutcome TDsTransferBitmap::RefitAOI(int32_t OldWidth, int32_t OldHeight, int32_t ImageWidth, int32_t ImageHeight) {
  const int32_t w = std::max(ImageWidth, 0), h = std::max(ImageHeight, 0);
  TAOIOutcome out;
  out.MoveRegion = true;
  if (!NeedsCrop(OldWidth, OldHeight)) {
    out.Region = ResetAOI(w, h);
    return out;
  }
  TRect kept{std::clamp(AOI.Left, 0, w), std::clamp(AOI.Top, 0, h), std::clamp(AOI.Right, 0, w),
             std::clamp(AOI.Bottom, 0, h)};
  if (kept.Right <= kept.Left || kept.Bottom <= kept.Top) {
    out.Region = ResetAOI(w, h);
    return out;
  }
  AOI = kept;
  Clear();
  out.Region = AOI;
  out.RegionVisible = AOI.Right - AOI.Left < w || AOI.Bottom - AOI.Top < h;
  return out;
}

// The BMP file the image writer makes, its file header kept aside and the rest written from the block's first
// byte. Bytes skipped past the end read as zeros, as in a memory stream.
class TDsTransferBitmap::TWriter final : public TStream {
 public:
  explicit TWriter(TDsTransferBitmap& Owner) : Owner_(Owner) {}
  uint8_t FileHeader[kFileHeaderBytes]{};

  int64_t Read(void* Buffer, int64_t Count) override {
    if (Count <= 0 || Position_ >= End_) return 0;
    const int64_t n = std::min(Count, End_ - Position_);
    Each(Position_, n, [&](uint8_t* at, int64_t done, int64_t bytes) {
      std::memcpy(static_cast<uint8_t*>(Buffer) + done, at, bytes);
    });
    Position_ += n;
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Count <= 0) return 0;
    const int64_t end = Position_ + Count;
    if (!Room(end)) return 0;  // a short write: the writer raises
    Zero(End_, Position_);
    Each(Position_, Count, [&](uint8_t* at, int64_t done, int64_t bytes) {
      std::memcpy(at, static_cast<const uint8_t*>(Buffer) + done, bytes);
    });
    Position_ = end;
    End_ = std::max(End_, end);
    return Count;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) override {
    const int64_t base = Origin == soBeginning ? 0 : Origin == soCurrent ? Position_ : End_;
    Position_ = std::max<int64_t>(0, base + Offset);
    return Position_;
  }
  int64_t Size() override { return End_; }
  void SetSize(int64_t NewSize) override {
    NewSize = std::max<int64_t>(0, NewSize);
    if (!Room(NewSize)) throw EWriteError("Stream write error");
    Zero(End_, NewSize);
    End_ = NewSize;
    Position_ = std::min(Position_, End_);
  }

 private:
  static constexpr int64_t kHead = kFileHeaderBytes;

  // Room in the block for a file of Bytes bytes.
  bool Room(int64_t Bytes) {
    const size_t body = Bytes > kHead ? static_cast<size_t>(Bytes - kHead) : 0;
    return body <= Owner_.Capacity_ || Owner_.Reserve(std::max(body, Owner_.Capacity_ + Owner_.Capacity_ / 2), true);
  }
  void Zero(int64_t From, int64_t To) {
    if (From < To) Each(From, To - From, [](uint8_t* at, int64_t, int64_t bytes) { std::memset(at, 0, bytes); });
  }
  // Calls Piece(where, bytes done before, bytes) for the file's Count bytes from position From: the part in the
  // file header, then the part in the block.
  template <class F>
  void Each(int64_t From, int64_t Count, F&& Piece) {
    int64_t done = 0;
    if (From < kHead) {
      done = std::min(Count, kHead - From);
      Piece(FileHeader + From, int64_t{0}, done);
    }
    if (done < Count) Piece(Owner_.Block_ + (From + done - kHead), done, Count - done);
  }

  TDsTransferBitmap& Owner_;
  int64_t Position_ = 0;
  int64_t End_ = 0;
};

TDsTransferBitmap::~TDsTransferBitmap() { std::free(Block_); }

bool TDsTransferBitmap::Reserve(size_t Bytes, bool Keep) {
  if (Bytes <= Capacity_) return true;
  // The heap twAlloc uses: the block may be given away as a handle, which its new owner frees.
  uint8_t* block;
  if (Keep) {
    block = static_cast<uint8_t*>(std::realloc(Block_, Bytes));
  } else {
    std::free(Block_);
    Block_ = nullptr;
    Capacity_ = 0;
    block = static_cast<uint8_t*>(std::malloc(Bytes));
  }
  if (block == nullptr) return false;
  Block_ = block;
  Capacity_ = Bytes;
  return true;
}

// The block is kept for the next bitmap, which is almost always of the same size: a fresh block would be
// faulted in page by page at every transfer. Only a native transfer gives it away.
void TDsTransferBitmap::Clear() { Valid_ = false; }

std::span<uint8_t> TDsTransferBitmap::Stream() {
  if (!Valid_) return {};
  return {Block_, Size_};
}

void* TDsTransferBitmap::TakeBlock() {
  if (!Valid_) return nullptr;
  // A block left from a larger bitmap is trimmed rather than handed over with its slack; shrinking in place
  // cannot fail in a way that loses the bitmap.
  if (Capacity_ > Size_) {
    if (void* trimmed = std::realloc(Block_, Size_)) Block_ = static_cast<uint8_t*>(trimmed);
  }
  void* block = Block_;
  Block_ = nullptr;
  Capacity_ = Size_ = 0;
  Valid_ = false;
  return block;
}

bool TDsTransferBitmap::Build(TkelImage* Shown, uint32_t Units, double XRes, double YRes) {
  Clear();
  if (Shown == nullptr || Shown->IsEmpty()) return false;
  const int32_t width = Shown->Width();
  const int32_t height = static_cast<int32_t>(std::abs(int64_t{Shown->Height()}));

  TkelImage* saved = Shown;
  std::unique_ptr<TkelImage> crop;
  if (NeedsCrop(width, height)) {
    AOI.Left = std::min(AOI.Left, width);
    AOI.Right = std::min(AOI.Right, width);
    AOI.Top = std::min(AOI.Top, height);
    AOI.Bottom = std::min(AOI.Bottom, height);
    const TRect area = LimitedArea(AOI, width, height);
    TkelImage* copy = nullptr;
    if (!Shown->CopyRegion(copy, TRect{area.Left, area.Top, area.Right - 1, area.Bottom - 1})) return false;
    crop.reset(copy);
    crop->SetXResolution(Shown->XResolution());
    crop->SetYResolution(Shown->YResolution());
    saved = crop.get();
  }
  // Every bitmap is written from an empty file, so no byte of an earlier one can survive behind it; the room
  // it needs is made once, before the writer starts.
  const uint64_t expected = kInfoHeaderBytes + 4ull * DibColorCount(saved->BitCount()) +
                            DibRowBytes(saved->Width(), saved->BitCount()) *
                                static_cast<uint64_t>(std::abs(int64_t{saved->Height()}));
  Size_ = 0;
  if (expected > SIZE_MAX || !Reserve(static_cast<size_t>(expected), false)) return false;
  TWriter writer(*this);
  try {
    SaveToStream(*saved, &writer);
  } catch (...) {
    return false;
  }
  if (ImageFileMgr().LastError() != EC_OK) return false;
  if (writer.Position() < int64_t{kFileHeaderBytes}) return false;
  Size_ = static_cast<size_t>(writer.Position()) - kFileHeaderBytes;

  // The transfers rely on the exact layout: info header, 2^bits colours (none above 8 bits), rows bottom-up.
  uint8_t* base = Block_;
  const size_t size = Size_;
  if (size < kInfoHeaderBytes) return false;
  const BITMAPFILEHEADER file = LoadFileHeader(writer.FileHeader);
  BITMAPINFOHEADER h = LoadInfoHeader(base);
  const int bits = ImageFormatBitCount(saved->GetImageFormat());
  if (bits != 0) h.biBitCount = static_cast<uint16_t>(bits);
  const uint64_t stride = DibRowBytes(h.biWidth, h.biBitCount);
  const int64_t rows = std::abs(int64_t{h.biHeight});
  const uint64_t offBits = kInfoHeaderBytes + 4ull * DibColorCount(h.biBitCount);
  if (file.bfOffBits != kFileHeaderBytes + offBits || offBits + stride * static_cast<uint64_t>(rows) > size)
    return false;
  if (h.biHeight < 0) {
    // A top-down image is handed over bottom-up like every other.
    std::vector<uint8_t> tmp(stride);
    uint8_t* px = base + offBits;
    for (int64_t r = 0; r < rows / 2; ++r) {
      uint8_t* a = px + r * stride;
      uint8_t* b = px + (rows - 1 - r) * stride;
      std::memcpy(tmp.data(), a, stride);
      std::memcpy(a, b, stride);
      std::memcpy(b, tmp.data(), stride);
    }
  }
  h.biSize = kInfoHeaderBytes;
  h.biHeight = static_cast<int32_t>(rows);
  h.biPlanes = 1;
  h.biCompression = BI_RGB;
  h.biSizeImage = static_cast<uint32_t>(stride * static_cast<uint64_t>(rows));
  h.biClrUsed = 0;
  h.biClrImportant = 0;
  switch (Units) {
    case TWUN_INCHES:
      h.biXPelsPerMeter = RoundPels(XRes, 100 / 2.54);
      h.biYPelsPerMeter = RoundPels(YRes, 100 / 2.54);
      break;
    case TWUN_CENTIMETERS:
      h.biXPelsPerMeter = RoundPels(XRes, 100);
      h.biYPelsPerMeter = RoundPels(YRes, 100);
      break;
    case TWUN_PICAS:
    case TWUN_POINTS:
    case TWUN_PIXELS:
      h.biXPelsPerMeter = 0;
      h.biYPelsPerMeter = 0;
      break;
    default: break;  // twips keep the image's own resolution
  }
  StoreInfoHeader(h, base);
  Valid_ = true;
  return true;
}

uint8_t TDsTransferBitmap::SaveToFile(TkelImage* Shown, const std::string& FileName, TkelFileFormat Fallback) {
  if (Shown == nullptr || Shown->IsEmpty()) return EC_NOSOURCE;
  const int32_t width = Shown->Width();
  const int32_t height = static_cast<int32_t>(std::abs(int64_t{Shown->Height()}));
  Shown->SetCompression(CP_NONE);
  Shown->SetInterlaced(0);
  Shown->SetQuality(100);

  TkelImageFileMgr& manager = ImageFileMgr();
  std::unique_ptr<TkelImage> copy;
  auto region = [&](TRect area) -> TkelImage* {
    TkelImage* c = nullptr;
    if (!Shown->CopyRegion(c, TRect{area.Left, area.Top, area.Right - 1, area.Bottom - 1})) return nullptr;
    copy.reset(c);
    copy->SetXResolution(Shown->XResolution());
    copy->SetYResolution(Shown->YResolution());
    copy->SetCompression(CP_NONE);
    copy->SetInterlaced(0);
    copy->SetQuality(100);
    return c;
  };

  TkelImage* target = Shown;
  if (NeedsCrop(width, height)) {
    target = region(LimitedArea(AOI, width, height));
    if (target == nullptr) return EC_NOSOURCE;
  }
  try {
    if (manager.FormatFromExtension(FileName) != FF_UNKNOWN) {
      ::SaveToFile(*target, FileName);
      if (manager.LastError() != EC_FORMATNOTSUPPORTED) return manager.LastError();
    }
  } catch (...) {
    return manager.LastError() != EC_OK ? manager.LastError() : uint8_t{EC_UNKNOWN};
  }
  // No writable format by the name: the source's file format. The save goes through a copy of its own, so
  // that the shown image's drawing state is never touched behind its back.
  if (target == Shown) {
    target = region(TRect{0, 0, width, height});
    if (target == nullptr) return EC_NOSOURCE;
  }
  TkelImageInfo* info = manager.ImageInfo();
  info->SetResolutionUnit(RU_METER);
  info->SetXResolution(target->XResolution());
  info->SetYResolution(target->YResolution());
  manager.SetCompression(CP_NONE);
  manager.SetQuality(100);
  manager.SetInterlaced(0);
  try {
    manager.SaveToFile(FileName, Fallback, target->GetDibHandle());
  } catch (...) {
    return manager.LastError() != EC_OK ? manager.LastError() : uint8_t{EC_UNKNOWN};
  }
  return manager.LastError();
}
