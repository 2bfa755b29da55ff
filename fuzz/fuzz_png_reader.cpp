// Fuzz target: the PNG reader on arbitrary bytes. It must end in an imaging error code or a bitmap,
// never touch memory it does not own, never hang, and leave nothing behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "formats/kelPNGImage.h"
#include "platform/byteorder.h"

namespace {

// Images larger than this only cost memory and time here; the limits themselves are unit-tested.
constexpr uint64_t kMaxFuzzPixelBytes = uint64_t{64} << 20;

bool TooLarge(const uint8_t* data, size_t size) {
  if (size < 24) return false;
  const uint64_t width = LoadBE32(data + 16), height = LoadBE32(data + 20);
  return width * height * 4 > kMaxFuzzPixelBytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (TooLarge(data, size)) return 0;
  TMemoryStream stream;
  stream.Write(data, static_cast<int64_t>(size));
  stream.SetPosition(0);
  TkelImageInfo info;
  TkelPNGImage png;
  png.SetImageInfo(&info);
  png.ReadImage(&stream);
  if (png.Error() == EC_OK && !IsDibSection(png.DibHandle())) std::abort();  // success without a bitmap
  return 0;  // the object deletes the bitmap it made
}
