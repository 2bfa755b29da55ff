// Fuzz target: the PBM/PGM/PPM reader on arbitrary bytes (it reads all six forms whatever its kind).
#include "formats/kelPxMImage.h"
#include "fuzz_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOneReader<TkelPxMImage>(data, size, FF_PPM);
}
