// Fuzz target: the run-length decoders (BMP RLE8 and RLE4, PackBits, Targa, SGI, PCX) on arbitrary
// coded bytes. The first bytes choose the decoder, the image and how the data is fed; every call gets an
// exact-size copy of its slice, so that a read past it is caught.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "formats/kelBmpRLE.h"
#include "formats/kelRLECoders.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  const int kind = data[0] % 6;
  const int32_t width = 1 + data[1] % 96;
  const int32_t height = 1 + data[2] % 24;
  const uint8_t depthChoice = data[3];
  const uint8_t flags = data[4];
  const size_t slice = 1 + data[5] % 64;
  data += 6;
  size -= 6;

  int bits = 8;
  std::unique_ptr<TkelImageCompress> coder;
  switch (kind) {
    case 0: coder = std::make_unique<TkelImageRLE8>(); break;
    case 1: coder = std::make_unique<TkelImageRLE4>(); bits = 4; break;
    case 2: {
      static constexpr int kDepths[] = {1, 4, 8, 16, 24, 32};
      bits = kDepths[depthChoice % 6];
      coder = std::make_unique<TkelImagePackBits>();
      break;
    }
    case 3: {
      static constexpr int kDepths[] = {8, 16, 24, 32};
      bits = kDepths[depthChoice % 4];
      coder = std::make_unique<TkelImageTargaRLE>();
      break;
    }
    case 4: {
      static constexpr int kDepths[] = {8, 24, 32};
      bits = kDepths[depthChoice % 3];
      coder = std::make_unique<TkelImageSGIRLE>();
      break;
    }
    default: {
      static constexpr int kDepths[] = {1, 4, 8, 24};
      bits = kDepths[depthChoice % 4];
      coder = std::make_unique<TkelImagePCXRLE>();
      break;
    }
  }
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = static_cast<uint16_t>(bits);
  void* pixels = nullptr;
  HBITMAP bitmap = CreateDIBSection(&info, &pixels);
  if (!bitmap) return 0;
  if (auto* pcx = dynamic_cast<TkelImagePCXRLE*>(coder.get()); pcx && (flags & 2)) pcx->SetBytesPerLine(1 + flags / 4);
  coder->SetImage(bitmap);
  if (kind >= 2) coder->SetBottomUp(flags & 1);

  // BMP streams come in one piece; the others in slices, carrying what a call did not consume.
  size_t pos = 0;
  for (int calls = 0; pos < size && calls < 4096; ++calls) {
    const size_t n = kind <= 1 ? size - pos : std::min(slice, size - pos);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    std::memcpy(exact.get(), data + pos, n);
    int64_t left = static_cast<int64_t>(n), processed = 0;
    const TkelErrorCode e = coder->Decompress(exact.get(), left, processed);
    const bool reportsLeft = kind == 3 || kind == 5;
    const size_t used = reportsLeft ? n - static_cast<size_t>(left) : n;
    pos += used;
    if (e != EC_OK || (reportsLeft && used == 0)) break;
  }
  DeleteObject(bitmap);
  return 0;
}
