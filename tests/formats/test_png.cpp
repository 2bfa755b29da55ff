// PNG files: what we write passes pngcheck, decodes in PIL to the same pixels and inflates in zlib with
// rows filtered by the scoring rule; what other encoders wrote (PngSuite, the test matrix, fixtures made
// with zlib) reads to PIL's pixels or is refused with the expected code.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "format_test_util.h"
#include "formats/kelDeflate.h"
#include "formats/kelImageFileMgr.h"
#include "formats/kelPNGImage.h"
#include "platform/byteorder.h"
#include "outside_tools.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kel_test::Dib;
using kel_test::TempDir;

// ---- file structure ---------------------------------------------------------------------------------------

struct Chunk {
  // Four-character chunk type exactly as stored in the file; data holds only the chunk body,
  // without its length or CRC.
  std::string type;
  Bytes data;
};

// Walks the chunks after the 8-byte signature; each chunk takes its data length plus 12 bytes: a
// 4-byte big-endian length, the 4-byte type, the data and a 4-byte CRC. A 13-byte IHDR at offset 8
// therefore ends at 33, where the next chunk starts. A truncated last chunk ends the walk quietly,
// so callers see only the complete chunks.
std::vector<Chunk> ParseChunks(const Bytes& file) {
  std::vector<Chunk> chunks;
  size_t i = 8;
  // Any further chunk needs at least its 12 bytes of length, type and CRC.
  while (i + 12 <= file.size()) {
    const uint32_t n = LoadBE32(&file[i]);
    // A length running past the end stops the walk instead of reading outside the buffer.
    if (i + 12 + n > file.size()) break;
    chunks.push_back({std::string(reinterpret_cast<const char*>(&file[i + 4]), 4), Bytes(&file[i + 8], &file[i + 8] + n)});
    // The CRC covers the type and data (n + 4 bytes from i + 4) but not the length field; a
    // mismatch fails the test while parsing continues.
    EXPECT_EQ(LoadBE32(&file[i + 8 + n]), static_cast<uint32_t>(crc32(0, &file[i + 4], n + 4))) << "CRC of " << chunks.back().type;
    i += 12 + n;
  }
  return chunks;
}

// Builds a space-separated list of chunk types with each run of consecutive IDATs shown once, so
// "IHDR IDAT IDAT IEND" compares as "IHDR IDAT IEND" however the writer splits the data.
std::string ChunkOrder(const std::vector<Chunk>& chunks) {
  std::string order;
  for (const auto& c : chunks) {
    if (c.type == "IDAT" && order.size() >= 4 && order.compare(order.size() - 4, 4, "IDAT") == 0) continue;
    order += (order.empty() ? "" : " ") + c.type;
  }
  return order;
}

// The zlib stream is split across IDAT chunks at arbitrary points, so their bodies are joined in
// file order before inflating.
Bytes IdatStream(const std::vector<Chunk>& chunks) {
  Bytes z;
  for (const auto& c : chunks)
    if (c.type == "IDAT") z.insert(z.end(), c.data.begin(), c.data.end());
  return z;
}

// The 16 spare bytes let a stream that inflates slightly longer than expected still succeed, so
// the caller's size check reports the difference. Any zlib failure gives an empty result, which
// also fails that check.
Bytes ZlibInflate(const Bytes& z, size_t size) {
  Bytes out(size + 16);
  uLongf n = static_cast<uLongf>(out.size());
  if (uncompress(out.data(), &n, z.data(), static_cast<uLong>(z.size())) != Z_OK) return {};
  out.resize(n);
  return out;
}

// ---- writing and reading in memory ----------------------------------------------------------------------------

std::tm FixedClock() {
  // A fixed broken-down time handed to the writer so the tIME chunk is identical on every run;
  // tm_year counts from 1900 and tm_mon from 0.
  std::tm t{};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 1;
  t.tm_mday = 29;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 58;
  return t;
}

// Encodes the section into memory at the given quality. Without an error pointer any error fails
// the test. With one, the code is handed back together with whatever bytes were already written,
// such as the bare signature for a refused depth.
Bytes Write(HBITMAP bitmap, int quality = 100, TkelImageInfo* info = nullptr, TkelErrorCode* error = nullptr) {
  TkelPNGImage png;
  png.SetClock(FixedClock);
  png.SetQuality(static_cast<uint16_t>(quality));
  png.SetImageInfo(info);
  png.SetDibHandle(bitmap);
  TMemoryStream stream;
  png.WriteImage(&stream);
  if (error) *error = png.Error();
  else EXPECT_EQ(png.Error(), EC_OK);
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Everything a test compares of a read image: top-down RGB with the colour table applied.
struct Picture {
  TkelErrorCode error = EC_OK;
  int width = 0, height = 0, bits = 0;
  Bytes rgb;
  std::vector<RGBQUAD> colors;
};

// Loads the bytes through a memory stream and converts the resulting section to top-down RGB with
// the colour table applied. On a read error only the error field is filled.
Picture Read(const Bytes& file, TkelImageInfo* info = nullptr) {
  TkelPNGImage png;
  png.SetImageInfo(info);
  TMemoryStream stream;
  stream.Write(file.data(), static_cast<int64_t>(file.size()));
  // Writing left the position at the end; ReadImage must start at the signature.
  stream.SetPosition(0);
  png.ReadImage(&stream);
  Picture p;
  p.error = png.Error();
  if (p.error != EC_OK) return p;
  DIBSECTION ds{};
  EXPECT_TRUE(GetDibSection(png.DibHandle(), &ds));
  p.width = ds.dsBm.bmWidth;
  p.height = ds.dsBm.bmHeight;
  p.bits = ds.dsBm.bmBitsPixel;
  p.colors.resize(DibColorCount(p.bits));
  // Only sections with a colour table are queried; for a count of 0 the colour list stays empty.
  if (!p.colors.empty()) GetDIBColorTable(png.DibHandle(), 0, static_cast<uint32_t>(p.colors.size()), p.colors.data());
  const auto* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
  for (int y = 0; y < p.height; ++y) {
    // Row y from the top is read at memory row height - 1 - y, since this conversion treats the
    // first row in memory as the bottom one.
    const uint8_t* row = bits + int64_t{p.height - 1 - y} * ds.dsBm.bmWidthBytes;
    for (int x = 0; x < p.width; ++x) {
      if (p.bits <= 8) {
        const int per = 8 / p.bits;
        // Samples are packed from the most significant bits. For 4 bits and x = 3: per = 2, byte
        // 1, shift 8 - 4 * 2 = 0, so the low nibble. For 1 bit and x = 0 the shift is 7.
        const int index = (row[x / per] >> (8 - p.bits * (1 + x % per))) & ((1 << p.bits) - 1);
        p.rgb.insert(p.rgb.end(), {p.colors[index].rgbRed, p.colors[index].rgbGreen, p.colors[index].rgbBlue});
      } else {
        const int step = p.bits / 8;
        // Section pixels are stored blue, green, red (then a fourth byte at 32 bits), so they are
        // reversed to R, G, B and the fourth byte is skipped.
        p.rgb.insert(p.rgb.end(), {row[x * step + 2], row[x * step + 1], row[x * step]});
      }
    }
  }
  return p;
}

// ---- PIL, one process for many files ------------------------------------------------------------------------------

struct PilImage {
  bool ok = false;
  std::string mode;
  int width = 0, height = 0;
  Bytes pixels;  // RGBA for modes with alpha, RGB otherwise
  bool alpha = false;
};

// One Python process decodes every file. For file i it writes the raw RGB or RGBA bytes to
// dir/i.pil and prints "OK mode alpha width height i", or "FAIL x 0 0 0 i" when PIL raises. The
// C++ side reads these six fields per line and maps the index back to the path, so a file PIL
// cannot open ends up with ok false and no pixels.
std::map<std::string, PilImage> PilDecode(const std::vector<std::string>& files, const std::string& dir) {
  std::string cmd =
      "/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nfor i, f in enumerate(sys.argv[2:]):\n try:\n"
      "  im=Image.open(f); im.load(); a=im.mode in ('LA','RGBA','PA')\n"
      "  open(sys.argv[1]+'/'+str(i)+'.pil','wb').write(im.convert('RGBA' if a else 'RGB').tobytes())\n"
      "  print('OK', im.mode, int(a), im.size[0], im.size[1], i)\n"
      " except Exception as e:\n  print('FAIL x 0 0 0', i)\n\" '" + dir + "'";
  for (const auto& f : files) cmd += " '" + f + "'";
  std::string out;
  // Stderr is discarded and the exit code is not used; the result rests only on the printed status
  // lines.
  kel_test::Run(cmd + " 2>/dev/null", &out);
  std::map<std::string, PilImage> result;
  std::istringstream lines(out);
  std::string status, mode;
  int alpha, w, h;
  size_t i;
  // Parsing stops at the first line that does not hold all six fields.
  while (lines >> status >> mode >> alpha >> w >> h >> i) {
    PilImage p;
    p.ok = status == "OK";
    p.mode = mode;
    p.alpha = alpha != 0;
    p.width = w;
    p.height = h;
    if (p.ok) p.pixels = kel_test::ReadFileBytes(dir + "/" + std::to_string(i) + ".pil");
    // An index outside the list of files is dropped rather than used to look up a path.
    if (i < files.size()) result[files[i]] = p;
  }
  return result;
}

// PIL's pixels as our reader must give them: alpha composited over the file's bKGD (black without one).
Bytes ExpectedRgb(const PilImage& pil, const Bytes& file) {
  // Without alpha PIL's RGB is already what our reader gives. Otherwise the colour type is IHDR
  // data byte 9 (file offset 16 + 9 = 25), which tells how to read bKGD.
  if (!pil.alpha) return pil.pixels;
  int bg[3] = {0, 0, 0};
  const uint8_t colorType = file.size() > 25 ? file[25] : 0;
  for (const auto& c : ParseChunks(file)) {
    if (c.type != "bKGD") continue;
    // bKGD holds one 16-bit grey value for colour types 0 and 4 and three for 2 and 6, each
    // clamped to 255. Every other colour type keeps the black background.
    if ((colorType == 0 || colorType == 4) && c.data.size() >= 2) bg[0] = bg[1] = bg[2] = std::min(LoadBE16(&c.data[0]), uint16_t{255});
    if ((colorType == 2 || colorType == 6) && c.data.size() >= 6)
      for (int k = 0; k < 3; ++k) bg[k] = std::min(LoadBE16(&c.data[2 * k]), uint16_t{255});
  }
  Bytes rgb;
  for (size_t i = 0; i + 3 < pil.pixels.size(); i += 4) {
    const unsigned a = pil.pixels[i + 3];
    // Integer blend over the background: a sample of 200 with alpha 128 over black gives 200 * 128
    // / 255 = 100.
    for (int k = 0; k < 3; ++k) rgb.push_back(static_cast<uint8_t>((pil.pixels[i + k] * a + (255 - a) * bg[k]) / 255));
  }
  return rgb;
}

// ---- the filter rule, written out on its own -----------------------------------------------------------------------

int ReferenceFilter(const Bytes& row, const Bytes* prev, int bpp) {
  // Scores each candidate filter by how many bytes equal the four before them and keeps the first
  // type with the strictly highest score, so ties go to the lowest type. With no previous row only
  // None and Sub compete. A flat 64-byte row of 9s scores 60 under None and 59 under Sub (9
  // followed by zeros), so None is chosen.
  const int n = static_cast<int>(row.size());
  int bestType = 0, bestScore = 0;
  for (int t = 0; t < (prev ? 5 : 2); ++t) {
    Bytes f(n);
    for (int x = 0; x < n; ++x) {
      // As the PNG filters define them: a is the byte one pixel (bpp bytes) to the left, b the
      // byte above, c the one above-left; each is 0 outside the image.
      const int a = x >= bpp ? row[x - bpp] : 0;
      const int b = prev ? (*prev)[x] : 0;
      const int c = prev && x >= bpp ? (*prev)[x - bpp] : 0;
      int pred = 0;
      if (t == 1) pred = a;
      if (t == 2) pred = b;
      // The Average predictor floors: a = 5, b = 2 gives 3.
      if (t == 3) pred = (a + b) / 2;
      if (t == 4) {
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        // Paeth breaks ties in the order a, then b, then c.
        pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      f[x] = static_cast<uint8_t>(row[x] - pred);
    }
    int score = 0;
    // Counts positions ending a run of five equal bytes; a row shorter than five bytes scores 0
    // for every type, which leaves None.
    for (int x = 4; x < n; ++x) score += f[x] == f[x - 1] && f[x] == f[x - 2] && f[x] == f[x - 3] && f[x] == f[x - 4];
    if (score > bestScore) {
      bestScore = score;
      bestType = t;
    }
  }
  return bestType;
}

// PNG rows of a section as the writer must see them: top first, samples in R, G, B(, A) order.
std::vector<Bytes> PngRows(const Dib& dib, size_t rowLength) {
  // Takes row(height - 1) as the top row and cuts each row to rowLength so section padding is
  // dropped. For 24 and 32 bits, bytes 0 and 2 of each pixel are swapped to turn B, G, R into R,
  // G, B; the fourth byte stays in place.
  std::vector<Bytes> rows;
  for (int y = dib.height() - 1; y >= 0; --y) {
    const uint8_t* r = dib.row(y);
    Bytes row(r, r + rowLength);
    const int step = dib.bitCount() / 8;
    if (step >= 3)
      for (size_t x = 0; x + 2 < rowLength; x += static_cast<size_t>(step)) std::swap(row[x], row[x + 2]);
    rows.push_back(row);
  }
  return rows;
}

// ---- writing --------------------------------------------------------------------------------------------------

struct Variant {
  const char* name;
  int bits;
  enum Table { None, Ramp, Descending, Coloured, Gamma } table;
  // The IHDR colour type and bit depth the writer must choose, and the number of PLTE entries
  // expected (0 when no PLTE is written).
  int colorType, depth, plteEntries;
};

// Builds the section's colour table for a variant. Gamma gives grey levels that are not an even
// ramp: for 8 bits, entry 64 is 255 * sqrt(64 / 255) + 0.5 = 128.25, stored as 128.
std::vector<RGBQUAD> TableFor(const Variant& v) {
  switch (v.table) {
    case Variant::Ramp: return kel_test::GreyRamp(v.bits);
    case Variant::Descending: {
      auto t = kel_test::GreyRamp(v.bits);
      std::reverse(t.begin(), t.end());
      return t;
    }
    case Variant::Coloured: return kel_test::ColourPalette(v.bits, 77);
    case Variant::Gamma: {
      auto t = kel_test::GreyRamp(v.bits);
      for (size_t i = 0; i < t.size(); ++i) {
        const auto g = static_cast<uint8_t>(255.0 * std::sqrt(static_cast<double>(i) / (t.size() - 1)) + 0.5);
        t[i] = RGBQUAD{g, g, g, 0};
      }
      return t;
    }
    default: return {};
  }
}

// The expectations pair each table with an output: an ascending grey ramp is written as grey (type
// 0) at the section's depth without PLTE. Descending, coloured and gamma tables are written as
// palette images (type 3) with 2^bits entries. 24 and 32 bits become RGB (type 2) and RGBA (type
// 6) at 8 bits per sample.
const Variant kVariants[] = {
    {"bw_ramp", 1, Variant::Ramp, 0, 1, 0},          {"bw_inverted", 1, Variant::Descending, 3, 1, 2},
    {"bw_coloured", 1, Variant::Coloured, 3, 1, 2},  {"grey4_ramp", 4, Variant::Ramp, 0, 4, 0},
    {"grey4_desc", 4, Variant::Descending, 3, 4, 16}, {"pal4", 4, Variant::Coloured, 3, 4, 16},
    {"grey8_ramp", 8, Variant::Ramp, 0, 8, 0},       {"grey8_desc", 8, Variant::Descending, 3, 8, 256},
    {"grey8_gamma", 8, Variant::Gamma, 3, 8, 256},   {"pal8", 8, Variant::Coloured, 3, 8, 256},
    {"rgb24", 24, Variant::None, 2, 8, 0},           {"rgba32", 32, Variant::None, 6, 8, 0},
};

// Images with flat areas, gradients and noise, so that every filter type wins somewhere.
void FillScene(Dib& dib, uint32_t seed) {
  // A seeded generator keeps the pictures reproducible. The fill callback gets a row y and a byte
  // index i, and x is the pixel index derived from i. Rows with y % 7 below 2 are flat, the left
  // third is a gradient, the middle third is stripes that differ per channel, and the right third
  // is noise.
  std::mt19937 rng(seed);
  const int bytesPerPixel = std::max(1, dib.bitCount() / 8);
  dib.Fill([&](int64_t y, int64_t i) {
    const int64_t x = i / bytesPerPixel;
    if (y % 7 < 2) return 17;                                  // flat rows
    if (x < dib.width() / 3) return static_cast<int>(x * 3 + y);  // gradient
    if (x < 2 * dib.width() / 3) return static_cast<int>(y * 5 + (i % bytesPerPixel) * 40);
    return static_cast<int>(rng() & 0xFF);
  });
}

// Writes every variant at three sizes, then decodes all files in a single PIL run. Each file is
// then checked by pngcheck, by its IHDR fields and chunk order, by the filter byte of every row
// against the reference rule, and by the pixels from PIL, ImageMagick and our own reader.
TEST(PNGWriter, EveryVariantPassesPngcheckAndDecodesInPil) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  TempDir dir;
  std::vector<std::string> files;
  struct Written {
    const Variant* variant;
    std::unique_ptr<Dib> dib;
    Bytes file;
  };
  std::map<std::string, Written> written;
  const int sizes[][2] = {{1, 1}, {37, 23}, {150, 40}};
  for (const Variant& v : kVariants) {
    for (const auto& size : sizes) {
      const auto table = TableFor(v);
      auto dib = std::make_unique<Dib>(size[0], size[1], v.bits, table.empty() ? nullptr : table.data());
      FillScene(*dib, static_cast<uint32_t>(size[0] * 31 + v.bits));
      const std::string path = dir / (std::string(v.name) + "_" + std::to_string(size[0]) + ".png");
      const Bytes file = Write(dib->handle());
      kel_test::WriteFileBytes(path, file);
      files.push_back(path);
      // The section is kept alive in the map so the rows can be rebuilt from the same pixels after
      // writing.
      written[path] = Written{&v, std::move(dib), file};
    }
  }
  const auto pil = PilDecode(files, dir.path());
  for (const auto& path : files) {
    const Written& w = written[path];
    const Variant& v = *w.variant;
    SCOPED_TRACE(path);
    std::string out;
    EXPECT_EQ(kel_test::Run("pngcheck -v '" + path + "' 2>&1", &out), 0) << out;
    EXPECT_NE(out.find("No errors detected"), std::string::npos) << out;

    const auto chunks = ParseChunks(w.file);
    ASSERT_GE(chunks.size(), 4u);
    ASSERT_EQ(chunks[0].type, "IHDR");
    // IHDR data is width (4 bytes), height (4), depth at 8, colour type at 9, compression, filter
    // and interlace at 10 to 12.
    EXPECT_EQ(chunks[0].data[8], v.depth);
    EXPECT_EQ(chunks[0].data[9], v.colorType);
    EXPECT_EQ(chunks[0].data[12], 0);  // never interlaced
    EXPECT_EQ(ChunkOrder(chunks), v.colorType == 3 ? "IHDR PLTE tIME IDAT IEND" : "IHDR tIME IDAT IEND");
    if (v.colorType == 3) {
      EXPECT_EQ(chunks[1].data.size(), 3u * v.plteEntries);
    }

    // The rows in zlib's hands: every filter type as the rule picks it.
    const size_t rowLength = (size_t(w.dib->width()) * (v.bits == 32 ? 32 : v.bits == 24 ? 24 : v.bits) + 7) / 8;
    const auto rows = PngRows(*w.dib, rowLength);
    // Every row is preceded by its filter-type byte, so 23 rows of 19 bytes inflate to 23 * 20 =
    // 460 bytes.
    const Bytes raw = ZlibInflate(IdatStream(chunks), rows.size() * (rowLength + 1));
    ASSERT_EQ(raw.size(), rows.size() * (rowLength + 1));
    // The filter distance is one whole pixel: 3 or 4 bytes for RGB and RGBA, and 1 byte for 8 bits
    // and below.
    const int bpp = v.bits == 24 ? 3 : v.bits == 32 ? 4 : 1;
    for (size_t r = 0; r < rows.size(); ++r)
      ASSERT_EQ(raw[r * (rowLength + 1)], ReferenceFilter(rows[r], r ? &rows[r - 1] : nullptr, bpp)) << "row " << r;

    const PilImage& p = pil.at(path);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.width, w.dib->width());
    EXPECT_EQ(p.height, w.dib->height());
    const Bytes rgb = w.dib->Rgb();
    if (v.bits == 32) {
      // The fourth byte is alpha.
      ASSERT_TRUE(p.alpha);
      Bytes pilRgb, pilAlpha, dibAlpha;
      for (size_t i = 0; i < p.pixels.size(); i += 4) {
        pilRgb.insert(pilRgb.end(), p.pixels.begin() + i, p.pixels.begin() + i + 3);
        pilAlpha.push_back(p.pixels[i + 3]);
      }
      // The section's fourth bytes, gathered top row first, are compared against PIL's alpha
      // channel.
      for (int y = w.dib->height() - 1; y >= 0; --y)
        for (int x = 0; x < w.dib->width(); ++x) dibAlpha.push_back(w.dib->row(y)[4 * x + 3]);
      EXPECT_EQ(pilRgb, rgb);
      EXPECT_EQ(pilAlpha, dibAlpha);
    } else {
      EXPECT_EQ(p.pixels, rgb);
    }

    // ImageMagick agrees (one size per variant; it leaves alpha out of RGB).
    if (w.dib->width() == 37 && kel_test::HaveConvert()) {
      Bytes im;
      int iw = 0, ih = 0;
      ASSERT_TRUE(kel_test::ConvertRgb(path, im, iw, ih));
      EXPECT_EQ(im, rgb);
    }

    // Our own reader gives the picture back (32-bit composited over black).
    const Picture back = Read(w.file);
    ASSERT_EQ(back.error, EC_OK);
    if (v.bits == 32) {
      // No bKGD is written here, so the expected picture is PIL's RGBA composited over black.
      EXPECT_EQ(back.rgb, ExpectedRgb(p, w.file));
    } else {
      EXPECT_EQ(back.rgb, rgb);
    }
  }
}

TEST(PNGWriter, ChunksFollowTheMetadata) {
  Dib dib(5, 4, 24);
  FillScene(dib, 3);
  // No metadata: signature, header, time, data, end.
  const auto bare = ParseChunks(Write(dib.handle()));
  EXPECT_EQ(ChunkOrder(bare), "IHDR tIME IDAT IEND");
  // tIME carries the FixedClock fields: a two-byte big-endian year, then the month counted from 1,
  // day, hour, minute and second.
  const Bytes time = {0x07, 0xE8, 2, 29, 23, 59, 58};
  EXPECT_EQ(bare[1].data, time);

  // Metadata without texts adds the resolution only, per metre and rounded.
  TkelImageInfo info;
  info.SetResolutionUnit(RU_INCH);
  info.SetXResolution(96);
  info.SetYResolution(300);
  const auto phys = ParseChunks(Write(dib.handle(), 100, &info));
  EXPECT_EQ(ChunkOrder(phys), "IHDR pHYs tIME IDAT IEND");
  // Per inch becomes per metre with rounding: 96 / 0.0254 = 3779.5 gives 3780 and 300 / 0.0254 =
  // 11811.02 gives 11811, followed by unit byte 1.
  const Bytes expected = {0, 0, 0x0E, 0xC4, 0, 0, 0x2E, 0x23, 1};  // 3780 and 11811 per metre
  EXPECT_EQ(phys[1].data, expected);
  // Writing converts the info's unit to metres in place.
  EXPECT_EQ(info.ResolutionUnit(), RU_METER);

  // Texts in their fixed order, as Latin-1 without NUL; what Latin-1 lacks becomes '?'.
  info.SetDocumentName("Frame 7");
  info.SetArtist("J\xC3\xA9r\xC3\xB4me");
  info.SetHostComputer("bench\xE2\x82\xAC");
  // The embedded NUL is dropped, so the text is written as "ab".
  info.SetDescription(std::string("a\0b", 3));
  info.SetSoftware("Lumora");
  info.SetCopyright("\xC2\xA9 2024");
  const Bytes file = Write(dib.handle(), 100, &info);
  const auto texts = ParseChunks(file);
  // The six texts come out sorted by keyword, whatever order they were set in.
  EXPECT_EQ(ChunkOrder(texts), "IHDR pHYs tIME tEXt tEXt tEXt tEXt tEXt tEXt IDAT IEND");
  std::vector<std::string> t;
  for (const auto& c : texts)
    if (c.type == "tEXt") t.emplace_back(c.data.begin(), c.data.end());
  // Each chunk holds the keyword, a NUL separator and the Latin-1 value: "Author" (6) + 1 + 6
  // bytes for the two-byte-per-accent UTF-8 name turned into Latin-1 = 13.
  const std::vector<std::string> expectedTexts = {std::string("Author\0J\xE9r\xF4me", 13), std::string("Copyright\0\xA9 2024", 16),
                                                  std::string("Description\0ab", 14), std::string("Software\0Lumora", 15),
                                                  std::string("Source\0bench?", 13), std::string("Title\0Frame 7", 13)};
  EXPECT_EQ(t, expectedTexts);
  TempDir dir;
  kel_test::WriteFileBytes(dir / "t.png", file);
  std::string out;
  EXPECT_EQ(kel_test::Run("pngcheck -vt '" + (dir / "t.png") + "' 2>&1", &out), 0) << out;
  EXPECT_NE(out.find("Frame 7"), std::string::npos) << out;

  // Read back: texts as UTF-8 again, resolution per metre, the date of tIME.
  TkelImageInfo back;
  ASSERT_EQ(Read(file, &back).error, EC_OK);
  EXPECT_EQ(back.Artist(), "J\xC3\xA9r\xC3\xB4me");
  // The euro sign became '?' on writing and cannot be recovered.
  EXPECT_EQ(back.HostComputer(), "bench?");
  EXPECT_EQ(back.DocumentName(), "Frame 7");
  EXPECT_EQ(back.Copyright(), "\xC2\xA9 2024");
  EXPECT_DOUBLE_EQ(back.XResolution(), 3780);
  EXPECT_DOUBLE_EQ(back.YResolution(), 11811);
  EXPECT_DOUBLE_EQ(back.DateTime(), TmToDateTime(FixedClock()));
}

// The signature goes out before the 16-bit depth is refused with EC_BITDEPTH, so exactly 8 bytes
// remain.
TEST(PNGWriter, SixteenBitImagesLeaveTheSignatureOnly) {
  Dib dib(4, 4, 16);
  TkelErrorCode e;
  const Bytes file = Write(dib.handle(), 100, nullptr, &e);
  EXPECT_EQ(e, EC_BITDEPTH);
  EXPECT_EQ(file.size(), 8u);
}

TEST(PNGWriter, QualitySelectsTheLevel) {
  Dib dib(64, 32, 8, kel_test::GreyRamp(8).data());
  FillScene(dib, 9);
  // Quality picks the zlib level shown in the FLEVEL bits (the top two) of the FLG byte: 0x01 is
  // 0, 0x5E is 1, 0x9C is 2 and 0xDA is 3, changing between 25 and 26, 50 and 51, and 75 and 76.
  const std::pair<int, uint8_t> cases[] = {{25, 0x01}, {26, 0x5E}, {50, 0x5E}, {51, 0x9C}, {75, 0x9C}, {76, 0xDA}, {100, 0xDA}};
  for (const auto& [quality, flg] : cases) {
    const auto chunks = ParseChunks(Write(dib.handle(), quality));
    const Bytes z = IdatStream(chunks);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(z[1], flg) << quality;
    // 32 rows of 64 bytes, each with its filter byte, inflate to 32 * 65 bytes.
    EXPECT_EQ(ZlibInflate(z, 32 * 65).size(), 32u * 65) << quality;
  }
}

// Searches widths 16300 to 16699 for a single random grey row whose filtered stream, compressed by
// TkelDeflateEncoder(3), is exactly 16384 bytes. At that length the chunker must give two full
// IDATs and no empty third.
TEST(PNGWriter, IdatChunksHold8192BytesAndNoneIsEmpty) {
  // Find a one-row grey image whose stream is exactly two chunks long.
  std::mt19937 rng(1);
  Bytes row(20000);
  for (auto& b : row) b = static_cast<uint8_t>(rng());
  int width = 0;
  for (int w = 16300; w < 16700 && !width; ++w) {
    Bytes outs[5];
    uint8_t* o[5];
    for (int t = 0; t < 5; ++t) {
      outs[t].resize(static_cast<size_t>(w));
      o[t] = outs[t].data();
    }
    // FilterRow fills all five output buffers and returns the chosen type; a single row has no
    // previous row, hence nullptr.
    const int type = TkelPNGImage::FilterRow(row.data(), nullptr, static_cast<size_t>(w), 1, o);
    Bytes stream(static_cast<size_t>(w) + 1);
    stream[0] = static_cast<uint8_t>(type);
    std::memcpy(stream.data() + 1, outs[type].data(), static_cast<size_t>(w));
    size_t at = 0, size = 0;
    TkelDeflateEncoder(3).Compress(
        [&](uint8_t* d, size_t m) {
          const size_t n = std::min(m, stream.size() - at);
          std::memcpy(d, stream.data() + at, n);
          at += n;
          return n;
        },
        [&](const uint8_t*, size_t n) { size += n; });
    if (size == 2 * 8192) width = w;
  }
  ASSERT_NE(width, 0) << "no width gives a stream of 16384 bytes";
  Dib dib(width, 1, 8, kel_test::GreyRamp(8).data());
  std::memcpy(dib.row(0), row.data(), static_cast<size_t>(width));
  const auto chunks = ParseChunks(Write(dib.handle()));
  std::vector<size_t> idat;
  for (const auto& c : chunks)
    if (c.type == "IDAT") idat.push_back(c.data.size());
  // Exactly two full chunks; an empty trailing IDAT would show up as a third entry of 0.
  EXPECT_EQ(idat, (std::vector<size_t>{8192, 8192}));

  // A larger image: all chunks full but the last.
  Dib big(300, 200, 24);
  FillScene(big, 4);
  idat.clear();
  for (const auto& c : ParseChunks(Write(big.handle())))
    if (c.type == "IDAT") idat.push_back(c.data.size());
  // With more than two chunks, every chunk before the last must be full and the last may be
  // partial but never empty.
  ASSERT_GT(idat.size(), 2u);
  for (size_t i = 0; i + 1 < idat.size(); ++i) EXPECT_EQ(idat[i], 8192u);
  EXPECT_GT(idat.back(), 0u);
  EXPECT_LE(idat.back(), 8192u);
}

TEST(PNGWriter, RowsLongerThan65535Bytes) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  // 21846 * 3 = 65538 bytes per row, just over what a 16-bit count can hold; quality 25 selects
  // the fastest level.
  Dib dib(21846, 3, 24);  // 65538 bytes per row
  FillScene(dib, 5);
  TempDir dir;
  const Bytes file = Write(dib.handle(), 25);
  kel_test::WriteFileBytes(dir / "wide.png", file);
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(kel_test::PilRgb(dir / "wide.png", rgb, w, h));
  EXPECT_EQ(w, 21846);
  EXPECT_EQ(rgb, dib.Rgb());
  EXPECT_EQ(Read(file).rgb, dib.Rgb());
}

TEST(PNGWriter, FilterChoiceTiesAndShortRows) {
  Bytes outs[5];
  uint8_t* o[5];
  for (int t = 0; t < 5; ++t) {
    outs[t].resize(64);
    o[t] = outs[t].data();
  }
  const Bytes flat(64, 9);
  // A flat first row: None and Sub both score 60 (Sub: 9 then zeros gives 59); None wins.
  EXPECT_EQ(TkelPNGImage::FilterRow(flat.data(), nullptr, 64, 1, o), 0);
  // A ramp: Sub turns it flat.
  Bytes ramp(64);
  for (int i = 0; i < 64; ++i) ramp[i] = static_cast<uint8_t>(i * 3);
  // Sub turns the ramp into 0 followed by 63 bytes of 3, scoring 59, while None finds no runs in
  // the ramp.
  EXPECT_EQ(TkelPNGImage::FilterRow(ramp.data(), nullptr, 64, 1, o), 1);
  // The same ramp below itself: Up gives zeros everywhere, more runs than Sub; Up is the lowest of the
  // best types.
  EXPECT_EQ(TkelPNGImage::FilterRow(ramp.data(), ramp.data(), 64, 1, o), 2);
  // Four bytes can hold no run of five: None.
  EXPECT_EQ(TkelPNGImage::FilterRow(ramp.data(), ramp.data(), 4, 1, o), 0);
  // The first row never uses Up, Average or Paeth, whatever the buffers hold.
  EXPECT_LT(TkelPNGImage::FilterRow(ramp.data(), nullptr, 64, 3, o), 2);
}

// Checks all four filtered outputs byte by byte, not only the chosen one, over lengths from 1 to
// 257 and bpp of 1, 3 and 4. In the second pass rows are mostly 200 over a previous row of 200, so
// Up and the other predictors from above also get chances to win.
TEST(PNGWriter, FilterOutputsFollowTheirDefinitions) {
  std::mt19937 rng(12);
  for (int bpp : {1, 3, 4}) {
    for (size_t n : {1, 3, 4, 5, 16, 17, 19, 20, 31, 32, 33, 64, 100, 257}) {
      for (int flat = 0; flat < 2; ++flat) {
        Bytes row(n), prev(n);
        for (size_t i = 0; i < n; ++i) {
          row[i] = static_cast<uint8_t>(flat ? (i % 7 < 5 ? 200 : rng()) : rng());
          prev[i] = static_cast<uint8_t>(flat ? 200 : rng());
        }
        Bytes outs[5];
        uint8_t* o[5];
        for (int t = 0; t < 5; ++t) {
          outs[t].assign(n, 0);
          o[t] = outs[t].data();
        }
        const int type = TkelPNGImage::FilterRow(row.data(), prev.data(), n, bpp, o);
        EXPECT_EQ(type, ReferenceFilter(row, &prev, bpp)) << n << " " << bpp;
        for (size_t x = 0; x < n; ++x) {
          // Positions closer than one pixel to the left edge use 0 for a and c, as in
          // ReferenceFilter.
          const int a = x >= size_t(bpp) ? row[x - bpp] : 0, b = prev[x], c = x >= size_t(bpp) ? prev[x - bpp] : 0;
          const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
          const int paeth = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          ASSERT_EQ(outs[1][x], uint8_t(row[x] - a));
          ASSERT_EQ(outs[2][x], uint8_t(row[x] - b));
          ASSERT_EQ(outs[3][x], uint8_t(row[x] - (a + b) / 2));
          ASSERT_EQ(outs[4][x], uint8_t(row[x] - paeth)) << "x " << x;
        }
      }
    }
  }
}

TEST(PNGWriter, TopDownSectionsAreWrittenTopRowFirst) {
  Dib up(7, 5, 24);
  FillScene(up, 10);
  Dib down(7, -5, 24);
  // Negative height makes down a top-down section filled in the opposite row order, so both
  // sections hold the same picture and must read back alike.
  for (int y = 0; y < 5; ++y) std::memcpy(down.row(y), up.row(4 - y), static_cast<size_t>(up.stride()));
  EXPECT_EQ(Read(Write(down.handle())).rgb, up.Rgb());
}

// A file that takes only so many bytes: every later write is short.
class ShortStream : public TMemoryStream {
 public:
  // Accepts bytes only up to limit in total; beyond that Write returns fewer bytes than asked,
  // down to 0, which the writer must treat as a failed write.
  explicit ShortStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* buffer, int64_t count) override {
    return TMemoryStream::Write(buffer, std::max<int64_t>(0, std::min(count, limit_ - Size())));
  }

 private:
  int64_t limit_;
};

TEST(PNGWriter, AFailingChunkWriteEndsTheSave) {
  // 300 x 300 random RGB barely compresses, so the output far exceeds the 10000 bytes the stream
  // takes.
  Dib dib(300, 300, 24);
  std::mt19937 rng(2);
  dib.Fill([&](int64_t, int64_t) { return static_cast<int>(rng() & 0xFF); });
  TkelPNGImage png;
  png.SetClock(FixedClock);
  png.SetDibHandle(dib.handle());
  ShortStream stream(10000);
  // Whether the failure also arrives as EWriteError is tolerated; the test checks only the error
  // code and the bytes written.
  try {
    png.WriteImage(&stream);
  } catch (const EWriteError&) {
    // the final flush reports the stream's failure to the caller
  }
  EXPECT_EQ(int{png.Error()}, int{EC_WRITETOFILE}) << "a write error, as in every other format";
  const Bytes written(stream.Memory(), stream.Memory() + stream.Size());
  // No IEND in what was written shows the save stopped at the first failing chunk.
  EXPECT_EQ(std::search(written.begin(), written.end(), "IEND", "IEND" + 4), written.end());
}

TEST(PNGWriter, SavedThroughTheManagerByExtension) {
  TempDir dir;
  Dib dib(20, 10, 24);
  FillScene(dib, 6);
  // The .png extension with FF_ALL routes the save to the PNG writer.
  ImageFileMgr().SaveToFile(dir / "m.png", FF_ALL, dib.handle());
  EXPECT_EQ(ImageFileMgr().LastError(), EC_OK);
  const Bytes file = kel_test::ReadFileBytes(dir / "m.png");
  ASSERT_GT(file.size(), 8u);
  EXPECT_EQ(Read(file).rgb, dib.Rgb());
}

// ---- reading ------------------------------------------------------------------------------------------------

struct Case {
  std::string name;
  int code;
  std::string pixels;
};

TEST(PNGReader, GeneratedFixtures) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  TempDir dir;
  std::string out;
  // The script writes the fixture files and a manifest of name, expected error code and pixel
  // source.
  ASSERT_EQ(kel_test::Run("/usr/bin/python3 '" KEL_SOURCE_DIR "/tests/formats/png_fixtures.py' '" + dir.path() + "' 2>&1", &out), 0) << out;
  std::vector<Case> cases;
  std::ifstream manifest(dir / "manifest.txt");
  Case c;
  while (manifest >> c.name >> c.code >> c.pixels) cases.push_back(c);
  ASSERT_GT(cases.size(), 90u);
  std::vector<std::string> files;
  for (const auto& k : cases)
    if (k.pixels == "pil") files.push_back(dir / k.name);
  const auto pil = PilDecode(files, dir.path());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const Bytes file = kel_test::ReadFileBytes(dir / k.name);
    const Picture p = Read(file);
    EXPECT_EQ(static_cast<int>(p.error), k.code);
    // Pixels are compared only when success was expected and achieved.
    if (k.code != 0 || p.error != EC_OK) continue;
    if (k.pixels == "pil") {
      const PilImage& q = pil.at(dir / k.name);
      ASSERT_TRUE(q.ok);
      EXPECT_EQ(p.width, q.width);
      EXPECT_EQ(p.rgb, ExpectedRgb(q, file));
    } else if (k.pixels.rfind("same:", 0) == 0) {
      EXPECT_EQ(p.rgb, Read(kel_test::ReadFileBytes(dir / k.pixels.substr(5))).rgb);
    }
  }

  // Two-bit grey becomes a 4-bit section with the ramp 0, 85, 170, 255.
  const Picture grey2 = Read(kel_test::ReadFileBytes(dir / "type0_depth2.png"));
  ASSERT_EQ(grey2.bits, 4);
  // Two-bit grey is widened to four bits while keeping its four levels, 255 / 3 = 85 apart.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(grey2.colors[i].rgbRed, 85 * i);
  // Alpha 0 everywhere: the background, black without bKGD, white with it.
  for (uint8_t v : Read(kel_test::ReadFileBytes(dir / "alpha_clear.png")).rgb) ASSERT_EQ(v, 0);
  for (uint8_t v : Read(kel_test::ReadFileBytes(dir / "alpha_clear_white.png")).rgb) ASSERT_EQ(v, 255);
}

TEST(PNGReader, Metadata) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(kel_test::Run("/usr/bin/python3 '" KEL_SOURCE_DIR "/tests/formats/png_fixtures.py' '" + dir.path() + "' 2>&1", &out), 0) << out;
  TkelImageInfo info;
  info.SetDescription("Old");
  // The Description read back must show no trace of the value set earlier.
  info.SetDescription("");
  ASSERT_EQ(Read(kel_test::ReadFileBytes(dir / "meta.png"), &info).error, EC_OK);
  EXPECT_EQ(info.Artist(), "J\xC3\xA9r\xC3\xB4me");
  // The description is joined with the COMMENT, DISCLAIMER and WARNING keywords and their values,
  // separated by carriage returns.
  EXPECT_EQ(info.Description(), "Start\rCOMMENT\rc1\rDISCLAIMER\rd1\rWARNING\rw1");
  EXPECT_EQ(info.DocumentName(), "T");
  EXPECT_EQ(info.Software(), "S");
  EXPECT_EQ(info.HostComputer(), "H");
  EXPECT_EQ(info.Copyright(), "C");
  EXPECT_EQ(info.ResolutionUnit(), RU_METER);
  EXPECT_DOUBLE_EQ(info.XResolution(), 3780);
  EXPECT_DOUBLE_EQ(info.YResolution(), 2835);
  std::tm t{};
  t.tm_year = 121;
  t.tm_mon = 6;
  t.tm_mday = 14;
  t.tm_hour = 13;
  t.tm_min = 5;
  t.tm_sec = 9;
  EXPECT_DOUBLE_EQ(info.DateTime(), TmToDateTime(t));

  // Unit 0 gives the aspect; month 13 leaves the date alone.
  TkelImageInfo aspect;
  // The sentinel 42 shows whether the bad tIME touched the date at all.
  aspect.SetDateTime(42);
  ASSERT_EQ(Read(kel_test::ReadFileBytes(dir / "meta_aspect_badtime.png"), &aspect).error, EC_OK);
  EXPECT_EQ(aspect.AspectX(), 3);
  EXPECT_EQ(aspect.AspectY(), 2);
  EXPECT_DOUBLE_EQ(aspect.DateTime(), 42);

  // Chunks shorter than their layout are passed over.
  TkelImageInfo shortInfo;
  ASSERT_EQ(Read(kel_test::ReadFileBytes(dir / "meta_short.png"), &shortInfo).error, EC_OK);
  // Nothing from the short chunks is applied, so the info is not marked modified.
  EXPECT_FALSE(shortInfo.Modified());
}

TEST(PNGReader, CorpusReadsAsPilOrIsRefused) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(KEL_CORPORA_DIR "/png"))
    if (e.path().extension() == ".png") files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  ASSERT_GT(files.size(), 150u);
  TempDir dir;
  const auto pil = PilDecode(files, dir.path());
  int read = 0, refused = 0;
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const Bytes file = kel_test::ReadFileBytes(f);
    const Picture p = Read(file);
    // IHDR data begins at file offset 16, so byte 24 is the bit depth; every 16-bit file must be
    // refused with EC_BITDEPTH.
    if (file[24] == 16) {
      EXPECT_EQ(p.error, EC_BITDEPTH);
      ++refused;
      continue;
    }
    ASSERT_EQ(p.error, EC_OK);
    const PilImage& q = pil.at(f);
    ASSERT_TRUE(q.ok);
    EXPECT_EQ(p.width, q.width);
    EXPECT_EQ(p.height, q.height);
    EXPECT_EQ(p.rgb, ExpectedRgb(q, file));
    ++read;
  }
  // The minimum counts ensure that both paths were actually exercised by the corpus.
  EXPECT_GT(read, 100);
  EXPECT_GT(refused, 30);
}

// ---- chunk rules -------------------------------------------------------------------------------------------

// A PNG assembled chunk by chunk; Damage spoils a chunk's CRC.
struct HandMade {
  // Each chunk paired with whether its CRC is to be spoiled.
  std::vector<std::pair<Chunk, bool>> chunks;
  HandMade& Add(const std::string& type, const Bytes& data, bool damaged = false) {
    chunks.push_back({{type, data}, damaged});
    return *this;
  }
  Bytes Build() const {
    Bytes out{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    for (const auto& [c, damaged] : chunks) {
      Bytes body(c.type.begin(), c.type.end());
      body.insert(body.end(), c.data.begin(), c.data.end());
      // Damage flips the lowest CRC bit, so the stored value never matches.
      const uint32_t crc = static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))) ^ (damaged ? 1u : 0u);
      // Writes the data length as four big-endian bytes.
      for (uint32_t v : {static_cast<uint32_t>(c.data.size())})
        out.insert(out.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
      out.insert(out.end(), body.begin(), body.end());
      out.insert(out.end(), {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
    }
    return out;
  }
};

// IHDR for a 2 x 1 image of the given depth and colour type, with compression, filter and
// interlace all 0.
Bytes Ihdr(uint8_t depth, uint8_t colourType) { return {0, 0, 0, 2, 0, 0, 0, 1, depth, colourType, 0, 0, 0}; }

// Two pixels in one row, filter 0, compressed by zlib.
Bytes Idat(const Bytes& row) {
  // One row: filter byte 0 (None) before the samples.
  Bytes raw{0};
  raw.insert(raw.end(), row.begin(), row.end());
  Bytes z(compressBound(static_cast<uLong>(raw.size())));
  uLongf n = static_cast<uLongf>(z.size());
  compress(z.data(), &n, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(n);
  return z;
}

// Critical-chunk faults are format errors; a damaged ancillary chunk is passed over without a trace; a
// palette outside a palette image changes nothing.
TEST(PNGReader, ChunkOrderAndChecksums) {
  const Bytes red{255, 0, 0}, twoColours{255, 0, 0, 0, 0, 255};
  // fiveColours is 15 bytes, 5 entries, one more than the 4 a 2-bit image allows.
  const Bytes fiveColours(15, 9), phys{0, 0, 0x0E, 0xC4, 0, 0, 0x0B, 0x13, 1};
  const Bytes text{'A', 'u', 't', 'h', 'o', 'r', 0, 'X'};
  // Starts a palette image; depth defaults to 8 and is 2 only for the entry-count case.
  auto palette = [&](uint8_t depth = 8) { return HandMade().Add("IHDR", Ihdr(depth, 3)); };
  const Bytes pixels8 = Idat({0, 1}), grey = Idat({10, 200}), rgb = Idat({1, 2, 3, 4, 5, 6});
  const struct {
    const char* why;
    HandMade file;
    TkelErrorCode error;
  } cases[] = {
      {"a palette image with its palette", palette().Add("PLTE", twoColours).Add("IDAT", pixels8).Add("IEND", {}), EC_OK},
      {"a palette image without PLTE", palette().Add("IDAT", pixels8).Add("IEND", {}), EC_BADFORMAT},
      {"PLTE only after IDAT", palette().Add("IDAT", pixels8).Add("PLTE", twoColours).Add("IEND", {}), EC_BADFORMAT},
      {"a second PLTE after IDAT",
       palette().Add("PLTE", twoColours).Add("IDAT", pixels8).Add("PLTE", twoColours).Add("IEND", {}), EC_BADFORMAT},
      {"a second PLTE", palette().Add("PLTE", twoColours).Add("PLTE", red).Add("IDAT", pixels8).Add("IEND", {}), EC_BADFORMAT},
      {"PLTE length not a multiple of 3", palette().Add("PLTE", Bytes(7, 1)).Add("IDAT", pixels8).Add("IEND", {}), EC_BADFORMAT},
      {"an empty PLTE", palette().Add("PLTE", {}).Add("IDAT", pixels8).Add("IEND", {}), EC_BADFORMAT},
      {"more entries than 2^depth", palette(2).Add("PLTE", fiveColours).Add("IDAT", Idat({0x10})).Add("IEND", {}), EC_BADFORMAT},
      {"a second IHDR", palette().Add("IHDR", Ihdr(8, 3)).Add("PLTE", twoColours).Add("IDAT", pixels8).Add("IEND", {}), EC_BADFORMAT},
      {"an unknown critical chunk", palette().Add("PLTE", twoColours).Add("RuBy", {1}).Add("IDAT", pixels8).Add("IEND", {}), EC_BADFORMAT},
      {"an unknown ancillary chunk", palette().Add("PLTE", twoColours).Add("ruBy", {1}).Add("IDAT", pixels8).Add("IEND", {}), EC_OK},
      {"a damaged critical chunk", palette().Add("PLTE", twoColours, true).Add("IDAT", pixels8).Add("IEND", {}), EC_CRC},
      {"a PLTE in a grey image", HandMade().Add("IHDR", Ihdr(8, 0)).Add("PLTE", twoColours).Add("IDAT", grey).Add("IEND", {}), EC_OK},
      {"a suggested palette in a colour image", HandMade().Add("IHDR", Ihdr(8, 2)).Add("PLTE", twoColours).Add("IDAT", rgb).Add("IEND", {}), EC_OK},
  };
  for (const auto& c : cases) {
    const Picture p = Read(c.file.Build());
    EXPECT_EQ(int{p.error}, int{c.error}) << c.why;
  }
  EXPECT_EQ(Read(cases[0].file.Build()).rgb, (Bytes{255, 0, 0, 0, 0, 255}));
  // Case 12 is the grey image carrying a PLTE; the PLTE must not replace the grey levels.
  EXPECT_EQ(Read(cases[12].file.Build()).rgb, (Bytes{10, 10, 10, 200, 200, 200})) << "the grey ramp stays";
  EXPECT_EQ(Read(cases[13].file.Build()).rgb, (Bytes{1, 2, 3, 4, 5, 6}));

  // Damaged ancillary chunks are passed over, before and after the image; intact ones are applied.
  for (bool damaged : {false, true}) {
    const HandMade file = HandMade()
                              .Add("IHDR", Ihdr(8, 0))
                              .Add("pHYs", phys, damaged)
                              .Add("IDAT", grey)
                              .Add("tEXt", text, damaged)
                              .Add("IEND", {});
    TkelImageInfo info;
    const Picture p = Read(file.Build(), &info);
    ASSERT_EQ(p.error, EC_OK) << damaged;
    EXPECT_EQ(info.Artist(), damaged ? "" : "X");
    // 3780 is the first per-metre field of phys, applied only when the chunk is intact.
    EXPECT_DOUBLE_EQ(info.XResolution(), damaged ? 0 : 3780);
    EXPECT_EQ(p.rgb, (Bytes{10, 10, 10, 200, 200, 200}));
  }
}

TEST(PNGReader, EveryTruncationIsAnError) {
  Dib dib(9, 5, 24);
  FillScene(dib, 8);
  TkelImageInfo info;
  info.SetArtist("a");
  const Bytes file = Write(dib.handle(), 100, &info);
  // Every prefix of a complete file, from empty up to one byte short of IEND's end, must fail to
  // read.
  for (size_t n = 0; n < file.size(); ++n) {
    const Picture p = Read(Bytes(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(n)));
    ASSERT_NE(p.error, EC_OK) << n;
  }
  EXPECT_EQ(Read(file).error, EC_OK);
}

}  // namespace
