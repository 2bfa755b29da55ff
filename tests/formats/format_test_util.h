// Helpers shared by the file-format tests: temporary folders, DIB sections with known content, what our
// readers made, and independent decoders (PIL under /usr/bin/python3, ImageMagick's /usr/bin/convert) run
// as tools.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "formats/kelImageFile.h"
#include "platform/dib.h"

namespace kel_test {

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// A whole file, empty when it cannot be read (in blocks: a byte at a time is slow in sanitizer builds).
inline std::vector<uint8_t> ReadFileBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    uint8_t block[65536];
    size_t n;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) bytes.insert(bytes.end(), block, block + n);
    std::fclose(f);
  }
  return bytes;
}

inline void WriteFileBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/kelfmt.XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    path_ = ::mkdtemp(buf.data());
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Names in the folder (hidden ones too).
  std::vector<std::string> List() const {
    std::vector<std::string> names;
    FILE* p = ::popen(("ls -A '" + path_ + "'").c_str(), "r");
    char line[4096];
    while (p && std::fgets(line, sizeof line, p)) {
      std::string s(line);
      if (!s.empty() && s.back() == '\n') s.pop_back();
      names.push_back(s);
    }
    if (p) ::pclose(p);
    return names;
  }

 private:
  std::string path_;
};

// The process may write files of at most Limit bytes while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_ = signal(SIGXFSZ, SIG_IGN);
    rlimit r = saved_;
    r.rlim_cur = limit;
    setrlimit(RLIMIT_FSIZE, &r);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &saved_);
    signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  sighandler_t previous_;
};

// Runs a shell command; returns its exit status and, when out is given, its standard output.
inline int Run(const std::string& command, std::string* out = nullptr) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  std::string text;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
  const int status = ::pclose(p);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline bool HavePil() { return Run("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0; }
inline bool HaveConvert() { return Run("/usr/bin/convert -version >/dev/null 2>&1") == 0; }

// A section that owns itself for the length of a test.
class Dib {
 public:
  Dib(int32_t width, int32_t height, int bits, const RGBQUAD* colors = nullptr, int32_t xres = 0) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = static_cast<uint16_t>(bits);
    info.bmiHeader.biXPelsPerMeter = xres;
    info.bmiHeader.biYPelsPerMeter = xres;
    if (colors) std::memcpy(info.bmiColors, colors, sizeof(RGBQUAD) * DibColorCount(bits));
    void* pixels = nullptr;
    handle_ = CreateDIBSection(&info, &pixels);
    bits_ptr_ = static_cast<uint8_t*>(pixels);
    GetDibSection(handle_, &ds_);
  }
  ~Dib() {
    if (handle_) DeleteObject(handle_);
  }
  Dib(const Dib&) = delete;
  Dib& operator=(const Dib&) = delete;
  HBITMAP handle() const { return handle_; }
  uint8_t* bits() const { return bits_ptr_; }
  int32_t width() const { return ds_.dsBm.bmWidth; }
  int32_t height() const { return ds_.dsBm.bmHeight; }
  int bitCount() const { return ds_.dsBm.bmBitsPixel; }
  int64_t stride() const { return ds_.dsBm.bmWidthBytes; }
  int64_t size() const { return stride() * height(); }
  // Stored row y (0 = bottom row of the picture).
  uint8_t* row(int64_t y) const { return bits_ptr_ + y * stride(); }
  // Fills the pixel bytes of every row (padding stays 0).
  template <class Gen>
  void Fill(Gen&& gen) {
    const int64_t used = (int64_t{width()} * bitCount() + 7) / 8;
    for (int64_t y = 0; y < height(); ++y)
      for (int64_t i = 0; i < used; ++i) row(y)[i] = static_cast<uint8_t>(gen(y, i));
    // A 1- or 4-bit row's last byte may hold bits past the width: clear them.
    const int64_t bitsUsed = int64_t{width()} * bitCount();
    if (bitsUsed % 8)
      for (int64_t y = 0; y < height(); ++y) row(y)[used - 1] &= static_cast<uint8_t>(0xFF << (8 - bitsUsed % 8));
  }
  std::vector<RGBQUAD> Colors() const {
    std::vector<RGBQUAD> c(DibColorCount(bitCount()));
    if (!c.empty()) GetDIBColorTable(handle_, 0, static_cast<uint32_t>(c.size()), c.data());
    return c;
  }
  // The picture as top-down RGB triplets (colour table applied; 16-bit channels scaled to 8 bits as
  // v << 3 | v >> 2).
  std::vector<uint8_t> Rgb() const {
    std::vector<uint8_t> out;
    const auto colors = Colors();
    for (int64_t py = 0; py < height(); ++py) {
      const uint8_t* r = row(height() - 1 - py);
      for (int64_t x = 0; x < width(); ++x) {
        uint8_t R, G, B;
        const int bc = bitCount();
        if (bc <= 8) {
          const int perByte = 8 / bc;
          const int shift = 8 - bc * (1 + static_cast<int>(x % perByte));
          const int index = (r[x / perByte] >> shift) & ((1 << bc) - 1);
          R = colors[index].rgbRed;
          G = colors[index].rgbGreen;
          B = colors[index].rgbBlue;
        } else if (bc == 16) {
          const unsigned v = r[2 * x] | (r[2 * x + 1] << 8);
          auto s = [](unsigned c) { return static_cast<uint8_t>((c << 3) | (c >> 2)); };
          R = s((v >> 10) & 31);
          G = s((v >> 5) & 31);
          B = s(v & 31);
        } else {
          const int step = bc / 8;
          B = r[x * step];
          G = r[x * step + 1];
          R = r[x * step + 2];
        }
        out.push_back(R);
        out.push_back(G);
        out.push_back(B);
      }
    }
    return out;
  }

 private:
  HBITMAP handle_ = nullptr;
  uint8_t* bits_ptr_ = nullptr;
  DIBSECTION ds_{};
};

inline std::vector<RGBQUAD> GreyRamp(int bits) {
  std::vector<RGBQUAD> c(DibColorCount(bits));
  const int n = static_cast<int>(c.size());
  for (int i = 0; i < n; ++i) {
    const auto v = static_cast<uint8_t>(n == 1 ? 0 : i * 255 / (n - 1));
    c[i] = RGBQUAD{v, v, v, 0};
  }
  return c;
}

inline std::vector<RGBQUAD> ColourPalette(int bits, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<RGBQUAD> c(DibColorCount(bits));
  for (auto& e : c) e = RGBQUAD{static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), static_cast<uint8_t>(rng()), 0};
  return c;
}

// A picture a decoder made: its size and its top-down pixels, R, G, B unless another mode was asked for.
struct Picture {
  bool ok = false;
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;
};

// Decodes many files with one PIL process into top-down pixels of the given mode ("RGB", "RGBA", "L", or
// "1": packed rows, a set bit white); each decoded file is kept in outDir, numbered.
inline std::map<std::string, Picture> PilDecodeAll(const std::vector<std::string>& files, const std::string& outDir,
                                                   const std::string& mode = "RGB") {
  std::string command =
      "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nfor i, f in enumerate(sys.argv[3:]):\n try:\n"
      "  im=Image.open(f); im.load()\n"
      "  open(sys.argv[1]+'/'+str(i)+'.pil','wb').write(im.convert(sys.argv[2]).tobytes()); print('OK', im.size[0], "
      "im.size[1], i)\n"
      " except Exception as e:\n  print('FAIL 0 0', i)\n\" '" +
      outDir + "' " + mode;
  for (const auto& f : files) command += " '" + f + "'";
  std::string out;
  Run(command + " 2>/dev/null", &out);
  std::map<std::string, Picture> result;
  std::istringstream lines(out);
  std::string status;
  int w, h;
  size_t index;
  while (lines >> status >> w >> h >> index) {
    Picture p;
    p.ok = status == "OK";
    p.width = w;
    p.height = h;
    if (p.ok) p.rgb = ReadFileBytes(outDir + "/" + std::to_string(index) + ".pil");
    if (index < files.size()) result[files[index]] = p;
  }
  return result;
}

// The picture of a section as top-down RGB (colour table applied), through a copy the helper can read.
inline std::vector<uint8_t> RgbOf(HBITMAP handle) {
  DIBSECTION ds{};
  if (!GetDibSection(handle, &ds)) return {};
  RGBQUAD colors[256] = {};
  const uint32_t n = GetDIBColorTable(handle, 0, 256, colors);
  Dib copy(ds.dsBm.bmWidth, ds.dsBm.bmHeight, ds.dsBm.bmBitsPixel, n ? colors : nullptr);
  std::memcpy(copy.bits(), ds.dsBm.bmBits, static_cast<size_t>(copy.size()));
  return copy.Rgb();
}

// A section a reader made, deleted with the object, and the reader's error.
struct Loaded {
  HBITMAP handle = nullptr;
  TkelErrorCode error = EC_OK;
  Loaded() = default;
  Loaded(const Loaded&) = delete;
  Loaded& operator=(const Loaded&) = delete;
  Loaded(Loaded&& o) noexcept : handle(o.handle), error(o.error) { o.handle = nullptr; }
  ~Loaded() {
    if (handle) DeleteObject(handle);
  }
  int bits() const {
    DIBSECTION ds{};
    return GetDibSection(handle, &ds) ? ds.dsBm.bmBitsPixel : 0;
  }
  Picture picture() const {
    Picture p;
    DIBSECTION ds{};
    if (!GetDibSection(handle, &ds)) return p;
    p.ok = true;
    p.width = ds.dsBm.bmWidth;
    p.height = ds.dsBm.bmHeight;
    p.rgb = RgbOf(handle);
    return p;
  }
};

// Reads a file with a reader object of our own.
inline void LoadWith(TkelImageFile& reader, const std::string& file, Loaded& out) {
  out.handle = reader.LoadFromFile(file);
  out.error = reader.Error();
}

// Reads bytes from memory with a reader object of our own.
inline void ReadBytesWith(TkelImageFile& reader, const std::vector<uint8_t>& bytes, Loaded& out) {
  TMemoryStream stream;
  if (!bytes.empty()) stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
  stream.SetPosition(0);
  reader.ReadImage(&stream);
  out.error = reader.Error();
  if (out.error == EC_OK) out.handle = reader.ReleaseDib();
}

// Decodes a file with PIL into top-down RGB; false when PIL refuses it. width/height receive its size.
inline bool PilRgb(const std::string& file, std::vector<uint8_t>& rgb, int& width, int& height, std::string* mode = nullptr) {
  const std::string out = file + ".pil.rgb";
  std::string text;
  const int rc = Run("/usr/bin/python3 -c \"import sys; from PIL import Image; im=Image.open(sys.argv[1]); "
                     "print(im.mode, im.size[0], im.size[1]); im.load(); "
                     "open(sys.argv[2],'wb').write(im.convert('RGB').tobytes())\" '" + file + "' '" + out + "' 2>/dev/null",
                     &text);
  if (rc != 0) return false;
  char m[16] = {};
  if (std::sscanf(text.c_str(), "%15s %d %d", m, &width, &height) != 3) return false;
  if (mode) *mode = m;
  rgb = ReadFileBytes(out);
  std::remove(out.c_str());
  return true;
}

// Decodes a file with ImageMagick into top-down RGB; false when it fails or complains.
inline bool ConvertRgb(const std::string& file, std::vector<uint8_t>& rgb, int& width, int& height) {
  const std::string out = file + ".im.rgb";
  std::string text;
  if (Run("/usr/bin/identify -format '%w %h' '" + file + "' 2>/dev/null", &text) != 0) return false;
  if (std::sscanf(text.c_str(), "%d %d", &width, &height) != 2) return false;
  std::string err;
  if (Run("/usr/bin/convert '" + file + "' -depth 8 'rgb:" + out + "' 2>&1", &err) != 0 || !err.empty()) return false;
  rgb = ReadFileBytes(out);
  std::remove(out.c_str());
  return true;
}

}  // namespace kel_test
