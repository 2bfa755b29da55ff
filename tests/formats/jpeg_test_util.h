// Helpers of the JPEG tests: pictures as plain top-down samples, PNM files, the independent decoders and
// encoders (djpeg, cjpeg, jpegtran, PIL) run as tools, and a parser of a JPEG file's segments.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format_test_util.h"
#include "formats/kelJPEGImage.h"

namespace kel_jpeg_test {

using Bytes = std::vector<uint8_t>;

// A picture as top-down samples: 1 (grey) or 3 (R, G, B) per pixel.
struct Picture {
  int Width = 0, Height = 0, Channels = 0;
  Bytes Data;
  uint8_t& At(int x, int y, int c) { return Data[(size_t(y) * Width + x) * Channels + c]; }
  uint8_t At(int x, int y, int c) const { return Data[(size_t(y) * Width + x) * Channels + c]; }
};

inline bool HaveTool(const std::string& name) { return kel_test::Run("command -v " + name + " >/dev/null 2>&1") == 0; }
inline bool HaveJpegTools() { return HaveTool("djpeg") && HaveTool("cjpeg") && HaveTool("jpegtran"); }

// P5 and P6 files with maxval 255.
inline bool ReadPNM(const std::string& path, Picture& p) {
  const Bytes b = kel_test::ReadFileBytes(path);
  size_t i = 0;
  auto token = [&]() {
    std::string t;
    while (i < b.size()) {
      if (b[i] == '#') {
        while (i < b.size() && b[i] != '\n') ++i;
      } else if (std::isspace(b[i])) {
        ++i;
      } else {
        break;
      }
    }
    while (i < b.size() && !std::isspace(b[i])) t += static_cast<char>(b[i++]);
    return t;
  };
  const std::string magic = token();
  if (magic != "P5" && magic != "P6") return false;
  p.Channels = magic == "P5" ? 1 : 3;
  p.Width = std::atoi(token().c_str());
  p.Height = std::atoi(token().c_str());
  if (token() != "255") return false;
  ++i;
  const size_t n = size_t(p.Width) * p.Height * p.Channels;
  if (b.size() < i + n) return false;
  p.Data.assign(b.begin() + static_cast<long>(i), b.begin() + static_cast<long>(i + n));
  return true;
}

inline void WritePNM(const std::string& path, const Picture& p) {
  std::string head = (p.Channels == 1 ? "P5\n" : "P6\n") + std::to_string(p.Width) + " " + std::to_string(p.Height) + "\n255\n";
  Bytes b(head.begin(), head.end());
  b.insert(b.end(), p.Data.begin(), p.Data.end());
  kel_test::WriteFileBytes(path, b);
}

// djpeg's output as a picture; Warnings receives what it printed on stderr.
inline bool Djpeg(const std::string& file, const std::string& options, Picture& p, std::string* warnings = nullptr) {
  const std::string out = file + ".djpeg.pnm", err = file + ".djpeg.err";
  const int rc = kel_test::Run("djpeg " + options + " -pnm -outfile '" + out + "' '" + file + "' 2>'" + err + "'");
  if (warnings) {
    const Bytes e = kel_test::ReadFileBytes(err);
    warnings->assign(e.begin(), e.end());
  }
  std::remove(err.c_str());
  const bool ok = rc == 0 && ReadPNM(out, p);
  std::remove(out.c_str());
  return ok;
}

inline double PSNR(const Picture& a, const Picture& b) {
  if (a.Data.size() != b.Data.size() || a.Data.empty()) return -1;
  double sum = 0;
  for (size_t i = 0; i < a.Data.size(); ++i) {
    const double d = double(a.Data[i]) - double(b.Data[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.Data.size() / sum);
}

// Largest difference of two pictures of the same shape, and the share of samples within 1.
inline int MaxDifference(const Picture& a, const Picture& b, double* withinOne = nullptr) {
  if (a.Data.size() != b.Data.size()) return 999;
  int worst = 0;
  size_t near = 0;
  for (size_t i = 0; i < a.Data.size(); ++i) {
    const int d = std::abs(int(a.Data[i]) - int(b.Data[i]));
    worst = std::max(worst, d);
    near += d <= 1;
  }
  if (withinOne) *withinOne = a.Data.empty() ? 1 : double(near) / double(a.Data.size());
  return worst;
}

// Smooth shading with edges and a little noise: what a camera frame looks like to the codec.
inline Picture MakePicture(int width, int height, int channels, uint32_t seed) {
  Picture p{width, height, channels, Bytes(size_t(width) * height * channels)};
  std::mt19937 rng(seed);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c) {
        double v = 128 + 70 * std::sin((x + 13 * c) / 9.0) * std::cos((y - 7 * c) / 13.0) + ((x / 11 + y / 7) % 3 == 0 ? 40 : -20);
        v += double(rng() % 9) - 4;
        p.At(x, y, c) = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
      }
  return p;
}

// The picture as a DIB of the given depth: 8 (grey, with the ramp ascending or descending), 24 or 32.
// A grey picture in an 8-bit DIB with a descending ramp stores 255 - v.
inline std::unique_ptr<kel_test::Dib> MakeDib(const Picture& p, int bits, bool whiteIsZero = false) {
  std::vector<RGBQUAD> ramp = kel_test::GreyRamp(8);
  if (whiteIsZero) std::reverse(ramp.begin(), ramp.end());
  auto dib = std::make_unique<kel_test::Dib>(p.Width, p.Height, bits, bits == 8 ? ramp.data() : nullptr);
  for (int y = 0; y < p.Height; ++y) {
    uint8_t* row = dib->row(p.Height - 1 - y);
    for (int x = 0; x < p.Width; ++x) {
      if (bits == 8) {
        const uint8_t v = p.At(x, y, 0);
        row[x] = whiteIsZero ? static_cast<uint8_t>(255 - v) : v;
      } else {
        const int step = bits / 8;
        row[x * step] = p.At(x, y, 2);
        row[x * step + 1] = p.At(x, y, 1);
        row[x * step + 2] = p.At(x, y, 0);
        if (step == 4) row[x * step + 3] = 0x5A;  // never read
      }
    }
  }
  return dib;
}

// Writes a DIB with our writer; returns the error code.
inline TkelErrorCode WriteJpeg(HBITMAP dib, const std::string& path, int quality, bool progressive,
                               TkelImageInfo* info = nullptr) {
  TkelJPEGImage jpeg;
  jpeg.SetQuality(static_cast<uint16_t>(quality));
  jpeg.SetCompression(progressive ? CP_JPEGPROGRESSIVE : CP_JPEGSTANDARD);
  jpeg.SetImageInfo(info);
  jpeg.SaveToFile(path, dib);
  return jpeg.Error();
}

// One segment of a JPEG file; an SOS segment also carries the entropy-coded data after it.
struct Segment {
  uint8_t Marker = 0;
  Bytes Payload;
  Bytes Data;
};

inline std::vector<Segment> ParseJpeg(const Bytes& b) {
  std::vector<Segment> out;
  size_t i = 2;
  while (i + 1 < b.size()) {
    if (b[i] != 0xFF) break;
    Segment s;
    s.Marker = b[i + 1];
    i += 2;
    if (s.Marker == 0xD9) {
      out.push_back(s);
      break;
    }
    if (i + 2 > b.size()) break;
    const size_t length = (size_t(b[i]) << 8) | b[i + 1];
    if (length < 2 || i + length > b.size()) break;
    s.Payload.assign(b.begin() + long(i + 2), b.begin() + long(i + length));
    i += length;
    if (s.Marker == 0xDA) {
      const size_t start = i;
      while (i + 1 < b.size() && !(b[i] == 0xFF && b[i + 1] != 0x00 && !(b[i + 1] >= 0xD0 && b[i + 1] <= 0xD7))) ++i;
      s.Data.assign(b.begin() + long(start), b.begin() + long(i));
    }
    out.push_back(s);
  }
  return out;
}

// A Huffman table definition of a DHT segment: class and number, counts and values.
struct HuffmanDefinition {
  uint8_t ClassAndNumber;
  Bytes CountsAndValues;
  bool operator==(const HuffmanDefinition&) const = default;
};

inline std::vector<HuffmanDefinition> HuffmanDefinitions(const Segment& dht) {
  std::vector<HuffmanDefinition> out;
  size_t i = 0;
  while (i + 17 <= dht.Payload.size()) {
    int n = 0;
    for (int k = 0; k < 16; ++k) n += dht.Payload[i + 1 + k];
    out.push_back({dht.Payload[i], Bytes(dht.Payload.begin() + long(i + 1), dht.Payload.begin() + long(i + 17 + n))});
    i += 17 + n;
  }
  return out;
}

}  // namespace kel_jpeg_test
