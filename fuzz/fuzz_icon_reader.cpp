// Fuzz target: the icon reader on arbitrary bytes.
#include "formats/kelIconImage.h"
#include "fuzz_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOneReader<TkelICONImage>(data, size);
}
