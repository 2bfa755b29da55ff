// Helpers of the Targa, PCX, PBM/PGM/PPM, SGI and icon tests: independent decoders (netpbm, PIL,
// ImageMagick) turned into top-down RGB, our readers likewise, and small byte builders for hand-made files.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "format_test_util.h"
#include "formats/kelImageFile.h"
#include "platform/byteorder.h"
#include "platform/dib.h"

namespace kel_misc {

using Bytes = std::vector<uint8_t>;
using kel_test::Dib;
using kel_test::Loaded;
using kel_test::LoadWith;
using kel_test::Picture;
using kel_test::PilDecodeAll;
using kel_test::ReadBytesWith;
using kel_test::RgbOf;
using kel_test::TempDir;

inline bool HaveNetpbm() { return kel_test::Run("command -v pnmfile >/dev/null 2>&1") == 0; }
inline bool HaveTools() { return kel_test::HavePil() && kel_test::HaveConvert() && HaveNetpbm(); }

// A binary PPM with maxval 255 as netpbm writes it.
inline Picture ParsePpm(const Bytes& data) {
  Picture p;
  std::string head(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(data.size(), 64)));
  std::istringstream in(head);
  std::string magic;
  int maxval = 0;
  if (!(in >> magic >> p.width >> p.height >> maxval) || magic != "P6" || maxval != 255) return p;
  const size_t start = static_cast<size_t>(in.tellg()) + 1;
  const size_t size = size_t{3} * static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  if (data.size() != start + size) return p;
  p.rgb.assign(data.begin() + static_cast<std::ptrdiff_t>(start), data.end());
  p.ok = true;
  return p;
}

// Runs a netpbm decoder (a command that writes any PNM to standard output), normalised to 8-bit PPM.
// Anything on standard error counts as a complaint.
inline Picture NetpbmRgb(const std::string& command, std::string* complaint = nullptr) {
  TempDir dir;
  const std::string raw = dir / "raw.pnm", out = dir / "out.ppm", err = dir / "err.txt";
  int rc = kel_test::Run("(" + command + ") >'" + raw + "' 2>'" + err + "'");
  if (rc == 0) rc = kel_test::Run("pamdepth 255 '" + raw + "' 2>>'" + err + "' | ppmtoppm >'" + out + "' 2>>'" + err + "'");
  const Bytes errText = kel_test::ReadFileBytes(err);
  if (complaint) complaint->assign(errText.begin(), errText.end());
  if (rc != 0) return {};
  return ParsePpm(kel_test::ReadFileBytes(out));
}

// ImageMagick with extra options before the output; any complaint counts as a failure.
inline Picture MagickRgb(const std::string& file, const std::string& options = "") {
  Picture p;
  std::string text;
  if (kel_test::Run("/usr/bin/identify -format '%w %h\\n' '" + file + "' 2>/dev/null | head -1", &text) != 0) return p;
  if (std::sscanf(text.c_str(), "%d %d", &p.width, &p.height) != 2) return p;
  const std::string out = file + ".im.rgb";
  std::string err;
  if (kel_test::Run("/usr/bin/convert '" + file + "[0]' " + options + " -depth 8 'rgb:" + out + "' 2>&1", &err) != 0 ||
      !err.empty())
    return p;
  p.rgb = kel_test::ReadFileBytes(out);
  std::remove(out.c_str());
  p.ok = p.rgb.size() == size_t{3} * static_cast<size_t>(p.width) * static_cast<size_t>(p.height);
  return p;
}

// Compares two pictures; 16-bit channels are widened differently by each decoder, so fiveBits compares
// their top five bits only.
inline ::testing::AssertionResult SamePicture(const Picture& got, const Picture& want, bool fiveBits = false) {
  if (!got.ok) return ::testing::AssertionFailure() << "not decoded";
  if (got.width != want.width || got.height != want.height)
    return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << ", want " << want.width << "x"
                                         << want.height;
  if (got.rgb.size() != want.rgb.size()) return ::testing::AssertionFailure() << "pixel bytes differ in number";
  for (size_t i = 0; i < got.rgb.size(); ++i) {
    const bool same = fiveBits ? (got.rgb[i] >> 3) == (want.rgb[i] >> 3) : got.rgb[i] == want.rgb[i];
    if (!same) {
      const size_t pixel = i / 3;
      return ::testing::AssertionFailure() << "first difference at x=" << pixel % static_cast<size_t>(want.width)
                                           << " y=" << pixel / static_cast<size_t>(want.width) << " channel " << i % 3
                                           << ": " << int{got.rgb[i]} << " vs " << int{want.rgb[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

inline Picture PictureOf(const Dib& dib) {
  Picture p;
  p.ok = true;
  p.width = dib.width();
  p.height = dib.height();
  p.rgb = dib.Rgb();
  return p;
}

// A binary PPM of a picture, the input for other encoders.
inline void WritePpm(const std::string& file, const Picture& p) {
  std::string head = "P6\n" + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  Bytes bytes(head.begin(), head.end());
  bytes.insert(bytes.end(), p.rgb.begin(), p.rgb.end());
  kel_test::WriteFileBytes(file, bytes);
}

// Little builders for hand-made files.
inline void Put16LE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32LE(Bytes& b, uint32_t v) {
  Put16LE(b, static_cast<uint16_t>(v));
  Put16LE(b, static_cast<uint16_t>(v >> 16));
}
inline void Put16BE(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
inline void Put32BE(Bytes& b, uint32_t v) {
  Put16BE(b, static_cast<uint16_t>(v >> 16));
  Put16BE(b, static_cast<uint16_t>(v));
}

// A test picture with smooth areas (runs) and noise (literals).
inline void FillMixed(Dib& dib, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<uint8_t>(state >> 24);
  };
  const int bits = dib.bitCount();
  dib.Fill([&](int64_t y, int64_t i) -> uint8_t {
    if (bits == 16 && (i & 1)) return next() & 0x7F;  // 5-5-5: the top bit stays clear
    if ((y / 3 + i / 11) % 3 == 0) return static_cast<uint8_t>(y * 7 + (i / 9) * 3);
    if ((y + i / 5) % 4 == 1) return 0x5A;
    return next();
  });
}

}  // namespace kel_misc
