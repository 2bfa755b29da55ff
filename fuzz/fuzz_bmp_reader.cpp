// Fuzz target: the BMP reader on arbitrary bytes. It must end in an imaging error code or a bitmap,
// never touch memory it does not own, and leave nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/kelBmpImage.h"
#include "platform/byteorder.h"

namespace {

// Images larger than this only cost memory and time here; the limits themselves are unit-tested.
constexpr uint64_t kMaxFuzzPixelBytes = uint64_t{64} << 20;

bool TooLarge(const uint8_t* data, size_t size) {
  if (size < 26) return false;
  const uint32_t headerSize = LoadLE32(data + 14);
  int64_t width, height, bits;
  if (headerSize == 12) {
    width = LoadLE16(data + 18);
    height = LoadLE16(data + 20);
    bits = size >= 26 ? LoadLE16(data + 24) : 0;
  } else {
    if (size < 30) return false;
    width = static_cast<int32_t>(LoadLE32(data + 18));
    height = std::llabs(static_cast<int32_t>(LoadLE32(data + 22)));
    bits = LoadLE16(data + 28);
  }
  return DibRowBytes(width, bits) * static_cast<uint64_t>(height) > kMaxFuzzPixelBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (TooLarge(data, size)) return 0;
  TMemoryStream stream;
  stream.Write(data, static_cast<int64_t>(size));
  stream.SetPosition(0);
  TkelBmpImage bmp;
  bmp.ReadImage(&stream);
  if (bmp.Error() == EC_OK && !IsDibSection(bmp.DibHandle())) std::abort();  // success without a bitmap
  return 0;  // the object deletes the bitmap it made
}
