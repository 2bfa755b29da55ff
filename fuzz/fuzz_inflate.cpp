// Fuzz target: inflate on arbitrary streams, and deflate followed by inflate on arbitrary input.
//
// Byte 0 chooses: even, the rest is "size (4 bytes, little-endian, capped), piece size, zlib stream" and
// the stream is inflated in pieces, which must end in an imaging code without touching foreign memory;
// odd, the rest is input compressed at level (byte 0 >> 1) & 3 and inflated again, which must give it back.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "formats/kelDeflate.h"
#include "formats/kelInflate.h"

namespace {

constexpr size_t kMaxOutput = size_t{1} << 18;

TkelErrorCode InflateAll(const uint8_t* z, size_t zsize, size_t piece, std::vector<uint8_t>& out) {
  size_t at = 0;
  TkelInflater inflater([&](const uint8_t*& data, size_t& count) -> TkelErrorCode {
    if (at >= zsize) return EC_BADFORMAT;
    data = z + at;
    count = std::min(piece, zsize - at);
    at += count;
    return EC_OK;
  });
  TkelErrorCode e = inflater.Start();
  for (size_t done = 0; e == EC_OK && done < out.size(); done += 777) e = inflater.Read(out.data() + done, std::min<size_t>(777, out.size() - done));
  return e == EC_OK ? inflater.Finish() : e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  if ((data[0] & 1) == 0) {
    if (size < 6) return 0;
    const uint32_t wanted = uint32_t{data[1]} | uint32_t{data[2]} << 8 | uint32_t{data[3]} << 16 | uint32_t{data[4]} << 24;
    std::vector<uint8_t> out(std::min<size_t>(wanted, kMaxOutput));
    InflateAll(data + 6, size - 6, size_t{data[5]} + 1, out);
    return 0;
  }
  const std::vector<uint8_t> input(data + 1, data + size);
  std::vector<uint8_t> z;
  size_t at = 0;
  TkelDeflateEncoder((data[0] >> 1) & 3)
      .Compress(
          [&](uint8_t* dest, size_t max) {
            const size_t n = std::min(max, input.size() - at);
            if (n > 0) std::memcpy(dest, input.data() + at, n);
            at += n;
            return n;
          },
          [&](const uint8_t* d, size_t n) { z.insert(z.end(), d, d + n); });
  std::vector<uint8_t> out(input.size());
  if (InflateAll(z.data(), z.size(), 1000, out) != EC_OK || out != input) std::abort();
  return 0;
}
