// Fuzz target: the fax decoders (modified Huffman, Group 3 one- and two-dimensional, Group 4) on arbitrary
// coded bytes. The first bytes choose the coding, the bit order, the image and how the data is split into
// strips; every call gets an exact-size copy of its strip, so that a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/kelFaxCoding.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int kind = data[0] % 4;
  const uint8_t fillOrder = data[0] & 4 ? 1 : 0;
  const int32_t width = 1 + (data[1] | (data[2] & 7) << 8) % 2600;
  const int32_t height = 1 + data[3] % 64;
  const int32_t rowsPerStrip = 1 + data[4] % 16;
  const size_t slice = 1 + data[5] * 4;
  data += 6;
  size -= 6;

  std::unique_ptr<TkelImageModifiedHuffman> coder;
  if (kind == 0) {
    coder = std::make_unique<TkelImageModifiedHuffman>();
  } else {
    auto ccitt = std::make_unique<TkelImageCCITT>();
    ccitt->SetMode(static_cast<uint8_t>(kind - 1));
    coder = std::move(ccitt);
  }
  coder->SetFillOrder(fillOrder);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 1;
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(&info, &pixels);
  if (!bitmap) return 0;
  coder->SetImage(bitmap);

  // Strips of the data as a TIFF reader hands them over: one Decompress call each.
  size_t pos = 0;
  for (int32_t rows = 0; pos < size && rows < height; rows += rowsPerStrip) {
    const size_t n = std::min(slice, size - pos);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    std::memcpy(exact.get(), data + pos, n);
    int64_t left = static_cast<int64_t>(n), processed = 0;
    const TkelErrorCode e = coder->Decompress(exact.get(), left, processed);
    if (left < 0 || left > static_cast<int64_t>(n) || processed < 0 || processed > coder->ImageSize()) __builtin_trap();
    pos += n;
    if (e != EC_OK) break;
  }
  DeleteObject(bitmap);
  return 0;
}
