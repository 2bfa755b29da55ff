// Fuzz target: the TIFF reader on arbitrary bytes, the first image and, when the chain has more, the
// second. It must end in an imaging error code or a bitmap, never touch memory it does not own, and count
// the directories of any chain without looping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/kelTIFFImage.h"
#include "image/kelImageInfo.h"
#include "platform/byteorder.h"

namespace {

// Images larger than this only cost memory and time here; the limits themselves are unit-tested.
constexpr uint64_t kMaxFuzzPixelBytes = uint64_t{64} << 20;

// A rough look at the first directory for width, height and bits per pixel.
bool TooLarge(const uint8_t* data, size_t size) {
  if (size < 8) return false;
  const bool big = data[0] == 'M';
  auto u16 = [&](size_t at) -> uint32_t { return at + 2 > size ? 0 : big ? LoadBE16(data + at) : LoadLE16(data + at); };
  auto u32 = [&](size_t at) -> uint32_t { return at + 4 > size ? 0 : big ? LoadBE32(data + at) : LoadLE32(data + at); };
  const size_t ifd = u32(4);
  const uint32_t n = u16(ifd);
  uint64_t width = 0, height = 0, bits = 1, samples = 1;
  for (uint32_t i = 0; i < n && ifd + 2 + 12 * (i + 1) <= size; ++i) {
    const size_t e = ifd + 2 + 12 * i;
    const uint32_t tag = u16(e), type = u16(e + 2);
    const uint32_t value = type == 3 ? u16(e + 8) : u32(e + 8);
    if (tag == 256) width = value;
    if (tag == 257) height = value;
    if (tag == 258) bits = u32(e + 4) == 1 ? value : 8;
    if (tag == 277) samples = value;
  }
  return (width * bits * samples + 7) / 8 * height > kMaxFuzzPixelBytes;
}

void ReadOne(const uint8_t* data, size_t size, int32_t index) {
  TMemoryStream stream;
  stream.Write(data, static_cast<int64_t>(size));
  stream.SetPosition(0);
  TkelImageInfo info;
  TkelTIFFImage tiff;
  tiff.SetImageInfo(&info);
  tiff.SetImageIndex(index);
  tiff.ReadImage(&stream);
  if (tiff.Error() == EC_OK && !IsDibSection(tiff.DibHandle())) std::abort();  // success without a bitmap
  if (index == 0 && tiff.CheckSignature(&stream) == EC_OK && tiff.GetImageCount() > 1) ReadOne(data, size, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (TooLarge(data, size)) return 0;
  ReadOne(data, size, 0);
  return 0;  // the objects delete the bitmaps they made
}
