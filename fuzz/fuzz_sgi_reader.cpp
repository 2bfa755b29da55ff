// Fuzz target: the SGI reader on arbitrary bytes.
#include "formats/kelSGIImage.h"
#include "fuzz_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOneReader<TkelSGIImage>(data, size);
}
