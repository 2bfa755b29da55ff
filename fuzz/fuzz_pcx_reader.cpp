// Fuzz target: the PCX reader on arbitrary bytes.
#include "formats/kelPCXImage.h"
#include "fuzz_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOneReader<TkelPCXImage>(data, size);
}
