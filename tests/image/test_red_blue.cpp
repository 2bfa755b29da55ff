#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "image/kelRedBlue.h"

namespace {

// The exchange one byte at a time: the definition the vector loop is held to.
std::vector<uint8_t> Exchanged(const std::vector<uint8_t>& in, int64_t pixels, int pixelBytes) {
  std::vector<uint8_t> out(in.size());
  for (int64_t x = 0; x < pixels; ++x) {
    const size_t p = static_cast<size_t>(x * pixelBytes);
    out[p] = in[p + 2];
    out[p + 1] = in[p + 1];
    out[p + 2] = in[p];
    if (pixelBytes == 4) out[p + 3] = in[p + 3];
  }
  return out;
}

std::vector<uint8_t> RandomBytes(size_t count, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> bytes(count);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Pixel counts around the vector loop's blocks (16 pixels of 3 bytes, 4 of 4) and their tails: none, fewer
// than a block, a block and one over, odd widths of camera frames.
constexpr int64_t kPixelCounts[] = {0, 1, 2, 3, 4, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 641, 1023, 2049};

// One copy of pixels at an input and output offset within a vector: the output is the model's, and not a
// byte before or after it is written. A 16-byte-aligned block holds the output, so that its offset alone
// decides whether the streaming stores are taken.
void CheckCopy(int pixelBytes, int64_t pixels, size_t inOffset, size_t outOffset, bool stream, bool ahead,
               uint32_t seed) {
  constexpr size_t kGuard = 64;
  const size_t bytes = static_cast<size_t>(pixels * pixelBytes);
  const std::vector<uint8_t> source = RandomBytes(inOffset + bytes, seed);
  const std::vector<uint8_t> in(source.begin() + static_cast<std::ptrdiff_t>(inOffset), source.end());
  const std::vector<uint8_t> next = RandomBytes(bytes, seed + 1);
  std::vector<uint8_t> block(kGuard + outOffset + bytes + kGuard + 16, 0xA5);
  const size_t aligned = (16 - reinterpret_cast<uintptr_t>(block.data()) % 16) % 16;
  uint8_t* out = block.data() + aligned + kGuard + outOffset;
  kelExchangeRedBlue(source.data() + inOffset, out, pixels, pixelBytes, stream, ahead ? next.data() : nullptr);
  const std::string where = std::to_string(pixelBytes) + "-byte pixels, " + std::to_string(pixels) +
                            " of them, input offset " + std::to_string(inOffset) + ", output offset " +
                            std::to_string(outOffset) + (stream ? ", streamed" : "") +
                            (ahead ? ", fetching ahead" : "");
  EXPECT_EQ(std::vector<uint8_t>(out, out + bytes), Exchanged(in, pixels, pixelBytes)) << where;
  for (const uint8_t* p = block.data(); p < out; ++p) ASSERT_EQ(*p, 0xA5) << where << ": before";
  for (const uint8_t* p = out + bytes; p < block.data() + block.size(); ++p)
    ASSERT_EQ(*p, 0xA5) << where << ": after";
}

// Copying at every start offset of the input and output (aligned and unaligned output take the streaming and
// the plain stores), with and without streaming, with and without the next rows fetched ahead.
TEST(RedBlueExchange, CopyMatchesTheByteModelAndWritesOnlyItsPixels) {
  uint32_t seed = 1;
  for (int pixelBytes : {3, 4})
    for (int64_t pixels : kPixelCounts)
      for (size_t inOffset : {0, 1, 7})
        for (size_t outOffset : {0, 1, 5, 8, 15})
          for (bool stream : {false, true})
            for (bool ahead : {false, true}) {
              CheckCopy(pixelBytes, pixels, inOffset, outOffset, stream, ahead, seed);
              seed += 2;
            }
}

// In place (in and out the same), as the TIFF reader turns decoded rows: the same bytes as a copy.
TEST(RedBlueExchange, InPlaceMatchesTheByteModel) {
  uint32_t seed = 100;
  for (int pixelBytes : {3, 4})
    for (int64_t pixels : kPixelCounts)
      for (size_t offset : {0, 3}) {
        std::vector<uint8_t> row = RandomBytes(offset + static_cast<size_t>(pixels * pixelBytes), seed++);
        const std::vector<uint8_t> before(row.begin() + static_cast<std::ptrdiff_t>(offset), row.end());
        kelExchangeRedBlue(row.data() + offset, row.data() + offset, pixels, pixelBytes);
        EXPECT_EQ(std::vector<uint8_t>(row.begin() + static_cast<std::ptrdiff_t>(offset), row.end()),
                  Exchanged(before, pixels, pixelBytes))
            << pixelBytes << "-byte pixels, " << pixels << " of them, offset " << offset;
      }
}

}  // namespace
