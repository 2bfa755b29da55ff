// Fuzz target: the Targa reader on arbitrary bytes.
#include "formats/kelTargaImage.h"
#include "fuzz_reader_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return FuzzOneReader<TkelTargaImage>(data, size);
}
