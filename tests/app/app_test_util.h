// Helpers of the capture application's tests: a scratch folder, and pictures read back by ImageMagick.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/kelImage.h"

namespace apptest {

namespace fs = std::filesystem;

// A fresh folder below the system's temporary folder, removed with the object.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& tag) {
    std::string pattern = (fs::temp_directory_path() / ("lumora-" + tag + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  // The folder as the child keeps it, ending in "/".
  std::string folder() const { return path_.string() + "/"; }

 private:
  fs::path path_;
};

inline std::vector<uint8_t> ReadBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pixels of a picture file as ImageMagick decodes them: rows top first, "gray" one byte a pixel,
// "rgb" three (red, green, blue). Empty when the file cannot be decoded.
inline std::vector<uint8_t> DecodeWithImageMagick(const fs::path& file, const std::string& kind) {
  const fs::path raw = file.string() + "." + kind + ".raw";
  const std::string cmd = "convert '" + file.string() + "' -depth 8 " + kind + ":'" + raw.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  auto bytes = ReadBytes(raw);
  fs::remove(raw);
  return bytes;
}

// The image's pixels in the same layout: rows top first; 8-bit grey as is, 24-bit as red, green, blue.
inline std::vector<uint8_t> PixelsTopDown(const TkelImage& image) {
  std::vector<uint8_t> out;
  const int w = image.Width(), h = std::abs(image.Height());
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = image.GetScanLine(y);
    if (image.BitCount() == 8) {
      out.insert(out.end(), row, row + w);
    } else {
      for (int x = 0; x < w; ++x) {
        out.push_back(row[3 * x + 2]);
        out.push_back(row[3 * x + 1]);
        out.push_back(row[3 * x]);
      }
    }
  }
  return out;
}

// Shapes an image as a frame-grabber surface: 8-bit grey of the given size.
inline void ShapeSurface(TkelImage& image, int w, int h) {
  image.SetWidth(w);
  image.SetHeight(h);
  image.SetBitCount(8);
  image.CreateGreyPalette();
}

// Fills a surface with a picture that differs in every row and column and from frame to frame.
inline void FillSurface(TkelImage& image, int frame) {
  const int w = image.Width(), h = std::abs(image.Height());
  for (int y = 0; y < h; ++y) {
    uint8_t* row = image.GetScanLine(y);
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(x * 7 + y * 13 + frame * 29);
  }
}

}  // namespace apptest
