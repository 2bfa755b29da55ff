// Fuzz target: the JPEG reader on arbitrary bytes.
#include <cstdint>

#include "formats/kelJPEGImage.h"
#include "fuzz_reader_common.h"

namespace {

// Frames larger than this only cost memory and time here; the limits themselves are unit-tested.
constexpr uint64_t kMaxFuzzPixels = uint64_t{1} << 20;

bool TooLarge(const uint8_t* data, size_t size) {
  for (size_t i = 0; i + 9 < size; ++i) {
    if (data[i] != 0xFF || data[i + 1] < 0xC0 || data[i + 1] > 0xC2) continue;
    const uint64_t height = (uint64_t{data[i + 5]} << 8) | data[i + 6];
    const uint64_t width = (uint64_t{data[i + 7]} << 8) | data[i + 8];
    if (width * height > kMaxFuzzPixels) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (TooLarge(data, size)) return 0;
  return FuzzOneReader<TkelJPEGImage>(data, size);
}
