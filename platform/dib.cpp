/*
 * Serializes the bitmap headers field by field in little-endian order, and keeps DIB sections and
 * palettes as objects in one locked table keyed by handle. A handle packs a growing counter above
 * a 4-bit kind tag, and every lookup or removal also checks the kind, so a palette handle passed
 * as a bitmap fails. Public calls reach their object through ObjectTable::With, which works on it
 * under the table's mutex. Failed creations and GetDibSection on an unknown handle record a
 * thread-local error for GetLastError.
 */
#include "dib.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "byteorder.h"
#include "hotpath.h"

// The offsets follow the packed 14-byte layout of 2, 4, 2, 2 and 4 bytes, whatever the host's byte
// order and padding.
KEL_SAVE_PATH void StoreFileHeader(const BITMAPFILEHEADER& h, uint8_t out[kFileHeaderBytes]) {
  StoreLE16(out + 0, h.bfType);
  StoreLE32(out + 2, h.bfSize);
  StoreLE16(out + 6, h.bfReserved1);
  StoreLE16(out + 8, h.bfReserved2);
  StoreLE32(out + 10, h.bfOffBits);
}

BITMAPFILEHEADER LoadFileHeader(const uint8_t in[kFileHeaderBytes]) {
  BITMAPFILEHEADER h;
  h.bfType = LoadLE16(in + 0);
  h.bfSize = LoadLE32(in + 2);
  h.bfReserved1 = LoadLE16(in + 6);
  h.bfReserved2 = LoadLE16(in + 8);
  h.bfOffBits = LoadLE32(in + 10);
  return h;
}

KEL_SAVE_PATH void StoreInfoHeader(const BITMAPINFOHEADER& h, uint8_t out[kInfoHeaderBytes]) {
  StoreLE32(out + 0, h.biSize);
  // Signed fields pass through uint32_t so their two's-complement bits are written unchanged;
  // LoadInfoHeader casts them back.
  StoreLE32(out + 4, static_cast<uint32_t>(h.biWidth));
  StoreLE32(out + 8, static_cast<uint32_t>(h.biHeight));
  StoreLE16(out + 12, h.biPlanes);
  StoreLE16(out + 14, h.biBitCount);
  StoreLE32(out + 16, h.biCompression);
  StoreLE32(out + 20, h.biSizeImage);
  StoreLE32(out + 24, static_cast<uint32_t>(h.biXPelsPerMeter));
  StoreLE32(out + 28, static_cast<uint32_t>(h.biYPelsPerMeter));
  StoreLE32(out + 32, h.biClrUsed);
  StoreLE32(out + 36, h.biClrImportant);
}

BITMAPINFOHEADER LoadInfoHeader(const uint8_t in[kInfoHeaderBytes]) {
  BITMAPINFOHEADER h;
  h.biSize = LoadLE32(in + 0);
  h.biWidth = static_cast<int32_t>(LoadLE32(in + 4));
  h.biHeight = static_cast<int32_t>(LoadLE32(in + 8));
  h.biPlanes = LoadLE16(in + 12);
  h.biBitCount = LoadLE16(in + 14);
  h.biCompression = LoadLE32(in + 16);
  h.biSizeImage = LoadLE32(in + 20);
  h.biXPelsPerMeter = static_cast<int32_t>(LoadLE32(in + 24));
  h.biYPelsPerMeter = static_cast<int32_t>(LoadLE32(in + 28));
  h.biClrUsed = LoadLE32(in + 32);
  h.biClrImportant = LoadLE32(in + 36);
  return h;
}

namespace {

// Successful calls never reset it, so it means something only right after a call that failed.
thread_local uint32_t lastError = ERROR_SUCCESS;

enum class Kind : uintptr_t { Bitmap = 1, Palette = 2 };
constexpr unsigned kKindBits = 4;

struct GdiObject {
  Kind kind;
  // Bitmap
  BITMAPINFOHEADER header{};
  std::vector<RGBQUAD> colors;
  void* bits = nullptr;
  uint64_t rowBytes = 0;
  // Palette
  std::vector<PALETTEENTRY> entries;

  ~GdiObject() { std::free(bits); }
};

class ObjectTable {
 public:
  uintptr_t Add(std::unique_ptr<GdiObject> object) {
    std::lock_guard lock(mutex_);
    // The counter starts at 0x1000 and only increases, so the first bitmap gets (0x1001 << 4) | 1
    // = 0x10011, no handle is 0, and a deleted handle is not issued again.
    uintptr_t handle = (++counter_ << kKindBits) | static_cast<uintptr_t>(object->kind);
    objects_.emplace(handle, std::move(object));
    return handle;
  }
  bool Remove(uintptr_t handle, Kind kind) {
    std::unique_ptr<GdiObject> doomed;
    {
      std::lock_guard lock(mutex_);
      auto it = objects_.find(handle);
      if (it == objects_.end() || it->second->kind != kind) return false;
      // The object leaves the map under the lock, but it is destroyed and its pixels freed only
      // when doomed goes out of scope after the lock is released.
      doomed = std::move(it->second);
      objects_.erase(it);
    }
    return true;
  }
  // Runs fn on the live object of that kind under the table's lock; false when there is none.
  template <class Fn>
  bool With(uintptr_t handle, Kind kind, Fn&& fn) {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(handle);
    if (it == objects_.end() || it->second->kind != kind) return false;
    // fn must not call back into the table: the mutex is not recursive, so that would deadlock.
    fn(*it->second);
    return true;
  }
  size_t Size() {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }

 private:
  std::mutex mutex_;
  uintptr_t counter_ = 0x1000;
  std::unordered_map<uintptr_t, std::unique_ptr<GdiObject>> objects_;
};

KEL_SAVE_PATH ObjectTable& Table() {
  static ObjectTable* table = new ObjectTable;  // outlives every static image
  return *table;
}

uintptr_t Id(const void* handle) { return reinterpret_cast<uintptr_t>(handle); }

bool ValidBitCount(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

}  // namespace

uint32_t GetLastError() { return lastError; }
void SetLastError(uint32_t error) { lastError = error; }

namespace {

HBITMAP CreateSection(const BITMAPINFO* info, void** bits, bool zeroed) {
  if (bits) *bits = nullptr;
  if (!info) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const BITMAPINFOHEADER& h = info->bmiHeader;
  const int64_t width = h.biWidth;
  // The magnitude is taken in 64 bits, so the most negative int32 height does not overflow.
  const int64_t height = h.biHeight < 0 ? -int64_t{h.biHeight} : int64_t{h.biHeight};
  if (h.biCompression != BI_RGB || !ValidBitCount(h.biBitCount) || h.biPlanes != 1 || width <= 0 || height == 0 ||
      width > kMaxDibDimension || height > kMaxDibDimension) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // For width 101 at 24 bits, 2424 bits fill 303 bytes, and the row is padded to (2424 + 31) / 32
  // * 4 = 304. The whole image is then limited to 2^30 bytes.
  const uint64_t rowBytes = DibRowBytes(width, h.biBitCount);
  const uint64_t size = rowBytes * static_cast<uint64_t>(height);
  if (size > kMaxDibBytes) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  auto object = std::make_unique<GdiObject>();
  object->kind = Kind::Bitmap;
  object->bits = zeroed ? std::calloc(1, size) : std::malloc(size);
  if (!object->bits) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  const uint64_t used = (static_cast<uint64_t>(width) * h.biBitCount + 7) / 8;
  if (!zeroed && used < rowBytes) {
    auto* row = static_cast<uint8_t*>(object->bits);
    for (int64_t y = 0; y < height; ++y, row += rowBytes) std::memset(row + used, 0, rowBytes - used);
  }
  object->rowBytes = rowBytes;
  // The stored header keeps the caller's width, signed height and bit count, but gets biSize 40
  // and the computed size, which fits 32 bits because it is at most 2^30.
  object->header = h;
  object->header.biSize = sizeof(BITMAPINFOHEADER);
  object->header.biSizeImage = static_cast<uint32_t>(size);
  const uint32_t colors = DibColorCount(h.biBitCount);
  // Copies 2, 16 or 256 colours for 1, 4 or 8 bits and none otherwise, whatever biClrUsed says.
  object->colors.assign(info->bmiColors, info->bmiColors + colors);
  // The pixel pointer is read before the object is moved into the table.
  void* pixels = object->bits;
  HBITMAP handle = reinterpret_cast<HBITMAP>(Table().Add(std::move(object)));
  if (bits) *bits = pixels;
  return handle;
}

}  // namespace

HBITMAP CreateDIBSection(const BITMAPINFO* info, void** bits) { return CreateSection(info, bits, true); }

HBITMAP CreateDIBSectionForOverwrite(const BITMAPINFO* info, void** bits) { return CreateSection(info, bits, false); }

KEL_SAVE_PATH bool GetDibSection(HBITMAP bitmap, DIBSECTION* out) {
  bool found = Table().With(Id(bitmap), Kind::Bitmap, [&](GdiObject& o) {
    if (!out) return;
    std::memset(out, 0, sizeof *out);
    out->dsBm.bmType = 0;
    out->dsBm.bmWidth = o.header.biWidth;
    // bmHeight is the magnitude while dsBmih keeps the sign; the memset leaves dsBitfields,
    // dshSection and dsOffset zero.
    out->dsBm.bmHeight = o.header.biHeight < 0 ? -o.header.biHeight : o.header.biHeight;
    out->dsBm.bmWidthBytes = static_cast<int32_t>(o.rowBytes);
    out->dsBm.bmPlanes = 1;
    out->dsBm.bmBitsPixel = o.header.biBitCount;
    out->dsBm.bmBits = o.bits;
    out->dsBmih = o.header;
  });
  if (!found) SetLastError(ERROR_INVALID_HANDLE);
  // A live handle with a null out gives false without setting the last error.
  return found && out;
}

bool IsDibSection(HBITMAP bitmap) {
  return Table().With(Id(bitmap), Kind::Bitmap, [](GdiObject&) {});
}

KEL_SAVE_PATH uint32_t GetDIBColorTable(HBITMAP bitmap, uint32_t start, uint32_t count, RGBQUAD* colors) {
  uint32_t done = 0;
  Table().With(Id(bitmap), Kind::Bitmap, [&](GdiObject& o) {
    const uint32_t have = static_cast<uint32_t>(o.colors.size());
    if (start >= have || !colors) return;
    // The count is clamped to the entries after start. An 8-bit section has 256, so start 250 with
    // count 10 copies 6; above 8 bits there are none, so the result is 0. No last error is set.
    done = std::min(count, have - start);
    std::memcpy(colors, o.colors.data() + start, done * sizeof(RGBQUAD));
  });
  return done;
}

uint32_t SetDIBColorTable(HBITMAP bitmap, uint32_t start, uint32_t count, const RGBQUAD* colors) {
  uint32_t done = 0;
  Table().With(Id(bitmap), Kind::Bitmap, [&](GdiObject& o) {
    const uint32_t have = static_cast<uint32_t>(o.colors.size());
    if (start >= have || !colors) return;
    // The same clamping, writing into the table; the pixels are not touched.
    done = std::min(count, have - start);
    std::memcpy(o.colors.data() + start, colors, done * sizeof(RGBQUAD));
  });
  return done;
}

HPALETTE CreatePalette(const LOGPALETTE* logPalette) {
  if (!logPalette || logPalette->palNumEntries == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto object = std::make_unique<GdiObject>();
  object->kind = Kind::Palette;
  // More than 256 would read past palPalEntry, which holds 256.
  const uint32_t count = std::min<uint32_t>(logPalette->palNumEntries, 256);
  object->entries.assign(logPalette->palPalEntry, logPalette->palPalEntry + count);
  return reinterpret_cast<HPALETTE>(Table().Add(std::move(object)));
}

uint32_t GetPaletteEntries(HPALETTE palette, uint32_t start, uint32_t count, PALETTEENTRY* entries) {
  uint32_t done = 0;
  Table().With(Id(palette), Kind::Palette, [&](GdiObject& o) {
    const uint32_t have = static_cast<uint32_t>(o.entries.size());
    if (!entries) {
      done = have;  // as Windows: a null buffer asks for the count
      return;
    }
    // With a buffer, start and count are clamped as in GetDIBColorTable.
    if (start >= have) return;
    done = std::min(count, have - start);
    std::memcpy(entries, o.entries.data() + start, done * sizeof(PALETTEENTRY));
  });
  return done;
}

bool IsPalette(HPALETTE palette) {
  return Table().With(Id(palette), Kind::Palette, [](GdiObject&) {});
}

// Each overload removes only its own kind, so a handle of the other kind gives false.
bool DeleteObject(HBITMAP bitmap) { return Table().Remove(Id(bitmap), Kind::Bitmap); }
bool DeleteObject(HPALETTE palette) { return Table().Remove(Id(palette), Kind::Palette); }

size_t LiveGdiObjects() { return Table().Size(); }
