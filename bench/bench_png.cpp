// PNG: saving and loading a camera-like 2048 x 2048 frame (8-bit grey and 24-bit colour) next to libpng
// at zlib level 6, and deflate alone on our filtered rows next to zlib (levels 6 and 9) and libdeflate.
// File and stream sizes are printed with each line.
#include <benchmark/benchmark.h>
#include <libdeflate.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "formats/kelDeflate.h"
#include "formats/kelPNGImage.h"
#include "platform/dib.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr int kSide = 2048;

// A camera frame: dark borders, smooth shading, a few objects with texture, sensor noise of about two
// grey levels.
struct Frame {
  // The DIB section that holds the frame's pixels; the destructor deletes it, and FrameOf keeps
  // each Frame for the whole run.
  HBITMAP handle = nullptr;
  uint8_t* bits = nullptr;
  int64_t stride = 0;
  // Bytes per pixel, bitCount / 8: 1 for the grey frame, 3 for the colour frame.
  int channels = 1;
  explicit Frame(int bitCount) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = kSide;
    info.bmiHeader.biHeight = kSide;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<uint16_t>(bitCount);
    // A grey ramp where entry i is (i, i, i), filled in for both bit counts and set as the palette
    // of the 8-bit frame.
    for (int i = 0; i < 256; ++i) info.bmiColors[i] = RGBQUAD{uint8_t(i), uint8_t(i), uint8_t(i), 0};
    void* p = nullptr;
    handle = CreateDIBSection(&info, &p);
    bits = static_cast<uint8_t*>(p);
    channels = bitCount / 8;
    stride = static_cast<int64_t>(DibRowBytes(kSide, bitCount));
    std::mt19937 rng(42);
    for (int y = 0; y < kSide; ++y) {
      // The DIB is bottom-up, so picture row y sits kSide - 1 - y rows from the start; every
      // reader here walks it the same way.
      uint8_t* row = bits + (kSide - 1 - y) * stride;
      for (int x = 0; x < kSide; ++x) {
        const bool border = x < 200 || x >= kSide - 200 || y < 150 || y >= kSide - 150;
        double v = 90 + 60 * std::sin(x / 170.0) * std::cos(y / 230.0) + 20.0 * x / kSide;
        // Textured objects go in 256 x 256 blocks whose block column plus block row is a multiple
        // of 5, for example blocks (0, 0), (1, 4) and (2, 3).
        if ((x / 256 + y / 256) % 5 == 0) v += 40 + 25 * std::sin(x / 6.0) * std::sin(y / 9.0);
        for (int c = 0; c < channels; ++c) {
          // The sum of three draws of 0 to 3 spans 0 to 9, so after subtracting 4 the noise runs
          // from -4 to +5 and peaks near 0.
          const int noise = static_cast<int>(rng() % 4 + rng() % 4 + rng() % 4) - 4;
          // Each later channel is 15 % darker: v, 0.85 v and 0.7 v. In the 24-bit frame these are
          // stored as blue, green and red, so blue is the brightest.
          const double level = border ? 12 : v * (1.0 - 0.15 * c);
          row[x * channels + c] = static_cast<uint8_t>(std::clamp(static_cast<int>(level) + noise, 0, 255));
        }
      }
    }
  }
  ~Frame() { DeleteObject(handle); }
};

// Frames are built once per bit count on first use and cached in a static map, so every call with
// 8 or 24 shares one frame and its handle.
Frame& FrameOf(int bits) {
  static std::map<int, std::unique_ptr<Frame>> frames;
  auto& f = frames[bits];
  if (!f) f = std::make_unique<Frame>(bits);
  return *f;
}

// The default quality of 100 matches the "Quality 100" save lines; each call writes into a new
// stream and copies the finished file out.
Bytes OurPng(int bits, int quality = 100) {
  TkelPNGImage png;
  png.SetQuality(static_cast<uint16_t>(quality));
  png.SetDibHandle(FrameOf(bits).handle);
  TMemoryStream stream;
  png.WriteImage(&stream);
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// ---- libpng ----

void PngWrite(png_structp p, png_bytep data, png_size_t n) {
  // Appends each piece libpng hands over, so the file grows in the vector as it is written.
  auto* out = static_cast<Bytes*>(png_get_io_ptr(p));
  out->insert(out->end(), data, data + n);
}
// Output lives in memory, so there is nothing to flush.
void PngFlush(png_structp) {}

Bytes LibpngWrite(int bits) {
  Frame& f = FrameOf(bits);
  Bytes out;
  png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  png_set_write_fn(p, &out, PngWrite, PngFlush);
  png_set_compression_level(p, 6);
  png_set_IHDR(p, info, kSide, kSide, 8, bits == 8 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(p, info);
  // The DIB stores colour pixels as B, G, R, so libpng swaps each one to R, G, B as it writes.
  if (bits == 24) png_set_bgr(p);
  // Rows are passed top-down, reading the bottom-up DIB from its last row.
  for (int y = 0; y < kSide; ++y) png_write_row(p, f.bits + (kSide - 1 - y) * f.stride);
  png_write_end(p, info);
  png_destroy_write_struct(&p, &info);
  return out;
}

struct PngSource {
  const Bytes* file;
  size_t at;
};
// Hands libpng the next n bytes of the file and moves the read offset on by n.
void PngRead(png_structp p, png_bytep data, png_size_t n) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(p));
  std::memcpy(data, s->file->data() + s->at, n);
  s->at += n;
}

// Into a new block of pixel memory each time, as our reader makes a new zeroed bitmap for every read.
void LibpngRead(const Bytes& file) {
  png_structp p = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(p);
  PngSource src{&file, 0};
  png_set_read_fn(p, &src, PngRead);
  png_read_info(p, info);
  const size_t rowBytes = png_get_rowbytes(p, info);
  const uint32_t h = png_get_image_height(p, info);
  // Zeroed with calloc to match our reader, which makes a zeroed bitmap. Rows are 2048 bytes for
  // grey and 6144 for RGB.
  std::unique_ptr<uint8_t, decltype(&std::free)> pixels(static_cast<uint8_t*>(std::calloc(h, rowBytes)), &std::free);
  // Rows land top-down in this block, unlike in the DIB.
  for (uint32_t y = 0; y < h; ++y) png_read_row(p, pixels.get() + y * rowBytes, nullptr);
  png_read_end(p, nullptr);
  png_destroy_read_struct(&p, &info, nullptr);
  benchmark::DoNotOptimize(pixels.get());
}

// The filtered rows our writer hands to deflate, taken back out of our file.
const Bytes& Filtered(int bits) {
  static std::map<int, Bytes> cache;
  Bytes& raw = cache[bits];
  if (!raw.empty()) return raw;
  const Bytes file = OurPng(bits);
  Bytes z;
  // Walks the chunks after the 8-byte signature. Each chunk takes 12 + n bytes (length, type,
  // data, CRC), and the data of every IDAT chunk is joined into one zlib stream.
  for (size_t i = 8; i + 12 <= file.size();) {
    const uint32_t n = uint32_t{file[i]} << 24 | uint32_t{file[i + 1]} << 16 | uint32_t{file[i + 2]} << 8 | file[i + 3];
    if (std::memcmp(&file[i + 4], "IDAT", 4) == 0) z.insert(z.end(), &file[i + 8], &file[i + 8] + n);
    i += 12 + n;
  }
  // One filter byte per row plus the pixels: 2048 x 2049 = 4,196,352 bytes for grey and 2048 x
  // 6145 = 12,584,960 for colour.
  raw.resize(size_t{kSide} * (size_t(kSide) * (bits / 8) + 1));
  uLongf size = static_cast<uLongf>(raw.size());
  uncompress(raw.data(), &size, z.data(), static_cast<uLong>(z.size()));
  return raw;
}

// ---- comparisons ----

// Both make a new file in memory, growing as it is written.
kelbench::Pair Save(int bits) {
  // Builds the frame before any timed call, so the first call does not pay for making it.
  FrameOf(bits);
  // Shared by both timed lambdas and the size getters, so each line can print the last file size
  // from each side.
  auto sizes = std::make_shared<std::pair<size_t, size_t>>();
  kelbench::Pair pair{[bits, sizes] { sizes->first = OurPng(bits).size(); },
                      [bits, sizes] { sizes->second = LibpngWrite(bits).size(); }};
  pair.oursSize = [sizes] { return static_cast<double>(sizes->first); };
  pair.peerSize = [sizes] { return static_cast<double>(sizes->second); };
  return pair;
}

// Both read our file from memory already there into a new bitmap.
kelbench::Pair Load(int bits) {
  struct State {
    Bytes file;
    TMemoryStream stream;
  };
  auto s = std::make_shared<State>();
  // Both sides read the same file, the one our writer made.
  s->file = OurPng(bits);
  s->stream.Write(s->file.data(), static_cast<int64_t>(s->file.size()));
  return {[s] {
            // The previous read left the stream at its end, so each read starts again from zero.
            s->stream.SetPosition(0);
            TkelPNGImage png;
            png.ReadImage(&s->stream);
            if (png.Error() != EC_OK) throw std::runtime_error("our read failed");
          },
          [s] { LibpngRead(s->file); }};
}

// Deflate of our filtered rows. Every side sets its coder up for each call, as a save does; zlib and
// libdeflate write into a block made once, ours hands its output to a callback that only counts it.
enum class Peer { Zlib, Libdeflate };
kelbench::Pair Deflate(int bits, int ourLevel, Peer peer, int peerLevel) {
  const Bytes& raw = Filtered(bits);
  struct State {
    Bytes out;
    size_t oursSize = 0, peerSize = 0;
  };
  auto s = std::make_shared<State>();
  // compressBound plus 4096 bytes of room, made once and reused by zlib and libdeflate alike.
  s->out.resize(compressBound(static_cast<uLong>(raw.size())) + 4096);
  kelbench::Pair pair;
  // raw refers to an entry in Filtered's static map, which stays in place, so capturing it by
  // reference stays valid after this function returns.
  pair.ours = [s, &raw, ourLevel] {
    size_t at = 0, size = 0;
    TkelDeflateEncoder(ourLevel).Compress(
        [&](uint8_t* d, size_t m) {
          // Gives the encoder up to m bytes per request; near the end it returns fewer, and 0 once
          // raw is used up.
          const size_t n = std::min(m, raw.size() - at);
          std::memcpy(d, raw.data() + at, n);
          at += n;
          return n;
        },
        [&](const uint8_t*, size_t n) { size += n; });
    s->oursSize = size;
  };
  if (peer == Peer::Zlib) {
    pair.peer = [s, &raw, peerLevel] {
      uLongf size = static_cast<uLongf>(s->out.size());
      compress2(s->out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), peerLevel);
      s->peerSize = size;
    };
  } else {
    pair.peer = [s, &raw, peerLevel] {
      // Allocated and freed on every call, so its setup cost is timed just as a save would pay it.
      libdeflate_compressor* c = libdeflate_alloc_compressor(peerLevel);
      // libdeflate returns 0 if the output does not fit, which would show as a size of 0.
      s->peerSize = libdeflate_zlib_compress(c, raw.data(), raw.size(), s->out.data(), s->out.size());
      libdeflate_free_compressor(c);
    };
  }
  pair.oursSize = [s] { return static_cast<double>(s->oursSize); };
  pair.peerSize = [s] { return static_cast<double>(s->peerSize); };
  return pair;
}

}  // namespace

int main(int argc, char** argv) {
  kelbench::Comparisons table("Ratios, ours / peer (below 1: ours is faster or smaller)");
  // Each bit count adds six lines: save, load, deflate against zlib 6 and zlib 9, level 2 against
  // zlib 6, and level 3 against libdeflate 12.
  for (int bits : {8, 24}) {
    const std::string b = std::to_string(bits);
    table.Add("PNG save, " + b + "-bit, Quality 100 / libpng level 6", "<= 2", [bits] { return Save(bits); });
    table.Add("PNG load, " + b + "-bit / libpng", "<= 1.5", [bits] { return Load(bits); });
    for (int zl : {6, 9})
      table.Add("deflate level 3 / zlib " + std::to_string(zl) + ", " + b + "-bit rows", "-",
                [bits, zl] { return Deflate(bits, 3, Peer::Zlib, zl); });
    table.Add("deflate level 2 / zlib 6, " + b + "-bit rows", "< 1", [bits] { return Deflate(bits, 2, Peer::Zlib, 6); });
    table.Add("deflate level 3 / libdeflate 12, " + b + "-bit rows", "-",
              [bits] { return Deflate(bits, 3, Peer::Libdeflate, 12); });
  }
  return table.Main(argc, argv);
}
