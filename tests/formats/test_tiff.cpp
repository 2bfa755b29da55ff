// TIFF: what we write is checked by libtiff's tools (tiffinfo -D, tiffdump, tiffcmp, tiff2rgba, tiffcp) and
// PIL; what libtiff, PIL and ImageMagick write is read by ours; hand-built and mutated files end in error
// codes. The fax coders' interchange with libtiff is tested here too.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "format_test_util.h"
#include "formats/kelImageFileMgr.h"
#include "formats/kelTIFFImage.h"
#include "platform/byteorder.h"
#include "outside_tools.h"

namespace {

using kel_test::Dib;
// A shell command (gtest's Test has a Run of its own).
inline int Sh(const std::string& c, std::string* o = nullptr) { return kel_test::Run(c, o); }
using kel_test::TempDir;
using Bytes = std::vector<uint8_t>;
using Decoded = kel_test::Picture;
using kel_test::Loaded;
using kel_test::PilDecodeAll;
using kel_test::RgbOf;

// Error codes compared as numbers, so that a failure prints them readably.
#define EXPECT_CODE(actual, expected) EXPECT_EQ(static_cast<int>(actual), static_cast<int>(expected))
#define ASSERT_CODE(actual, expected) ASSERT_EQ(static_cast<int>(actual), static_cast<int>(expected))

bool HaveTiffTools() {
  return Sh("tiffinfo -h >/dev/null 2>&1; tiffcp -h >/dev/null 2>&1; command -v tiffdump >/dev/null") == 0;
}

#define REQUIRE_TOOLS() \
  REQUIRE_OUTSIDE_TOOL(HaveTiffTools() && kel_test::HavePil(), "libtiff tools or PIL")

Loaded LoadTiff(const std::string& file, int32_t index = 0, TkelImageInfo* info = nullptr) {
  TkelTIFFImage tiff;
  tiff.SetImageInfo(info);
  tiff.SetImageIndex(index);
  Loaded out;
  kel_test::LoadWith(tiff, file, out);
  return out;
}

Loaded LoadTiffBytes(const Bytes& bytes) {
  TkelTIFFImage tiff;
  Loaded out;
  kel_test::ReadBytesWith(tiff, bytes, out);
  return out;
}

TkelErrorCode SaveTiff(const Dib& dib, const std::string& file, uint8_t compression, TkelImageInfo* info = nullptr) {
  TkelTIFFImage tiff;
  tiff.SetCompression(compression);
  tiff.SetImageInfo(info);
  tiff.SaveToFile(file, dib.handle());
  return tiff.Error();
}

Bytes SaveTiffBytes(const Dib& dib, uint8_t compression) {
  TMemoryStream stream;
  TkelTIFFImage tiff;
  tiff.SetCompression(compression);
  tiff.SetDibHandle(dib.handle());
  tiff.WriteImage(&stream);
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// The fourth byte of every pixel of a 32-bit section, top row first.
Bytes FourthBytes(HBITMAP handle) {
  DIBSECTION ds{};
  Bytes out;
  if (!GetDibSection(handle, &ds) || ds.dsBm.bmBitsPixel != 32) return out;
  const auto* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
  for (int y = ds.dsBm.bmHeight - 1; y >= 0; --y)
    for (int x = 0; x < ds.dsBm.bmWidth; ++x) out.push_back(bits[int64_t{y} * ds.dsBm.bmWidthBytes + 4 * x + 3]);
  return out;
}

// libtiff's modified-Huffman decoder warns about the last row of some strips that end on a short code,
// also when libtiff's own encoder wrote the very same bytes; the pixels are compared on their own.
bool KnownLibtiffQuirk(const std::string& text) {
  static const std::regex quirk(
      "^(0 )?Fax3DecodeRLE: Warning, Premature EOL at line [0-9]+ of strip [0-9]+ \\(got 0, expected "
      "[0-9]+\\)\\.\\s*$");
  return std::regex_match(text, quirk);
}

// Files that tiffinfo -D does not read cleanly (non-zero exit or anything on stderr), with its complaint.
std::map<std::string, std::string> TiffinfoComplaints(const std::vector<std::string>& files) {
  std::string script = "for f in";
  for (const auto& f : files) script += " '" + f + "'";
  script +=
      "; do e=$(tiffinfo -D \"$f\" 2>&1 >/dev/null); rc=$?; if [ $rc -ne 0 ] || [ -n \"$e\" ]; then echo \"$f|$rc $e\" "
      "| tr '\\n' ' '; echo; fi; done";
  std::string out;
  Sh(script, &out);
  std::map<std::string, std::string> bad;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    const size_t bar = line.find('|');
    if (bar != std::string::npos && !KnownLibtiffQuirk(line.substr(bar + 1)))
      bad[line.substr(0, bar)] = line.substr(bar + 1);
  }
  return bad;
}

std::vector<RGBQUAD> Reversed(std::vector<RGBQUAD> c) { return {c.rbegin(), c.rend()}; }

// ==== writer ====================================================================================================

struct Depth {
  const char* name;
  int bits;
  std::vector<RGBQUAD> colors;
};

std::vector<Depth> Depths() {
  return {
      {"bw-blackiszero", 1, kel_test::GreyRamp(1)},
      {"bw-whiteiszero", 1, Reversed(kel_test::GreyRamp(1))},
      {"bw-palette", 1, {RGBQUAD{0, 0, 200, 0}, RGBQUAD{40, 220, 10, 0}}},
      {"grey4", 4, kel_test::GreyRamp(4)},
      {"pal4", 4, kel_test::ColourPalette(4, 7)},
      {"grey8", 8, kel_test::GreyRamp(8)},
      {"grey8-whiteiszero", 8, Reversed(kel_test::GreyRamp(8))},
      {"pal8", 8, kel_test::ColourPalette(8, 8)},
      {"rgb16", 16, {}},
      {"rgb24", 24, {}},
      {"rgb32", 32, {}},
  };
}

// Every depth, every compression it can take, sizes around the byte and strip boundaries: tiffinfo -D reads
// each cleanly, PIL and libtiff's own renderer (tiff2rgba) see the source's colours, and our reader reads
// the same pixels back. Files of one picture under different compressions are identical to tiffcmp.
TEST(TiffWriter, EveryVariantReadsBackInLibtiffPilAndOurReader) {
  REQUIRE_TOOLS();
  TempDir dir;
  struct Written {
    std::string file;
    Bytes rgb;
    std::string name;
  };
  std::vector<Written> written;
  std::vector<std::pair<std::string, std::string>> sameImage;  // (uncompressed, coded)
  const std::pair<int, int> sizes[] = {{1, 1}, {3, 15}, {7, 16}, {8, 17}, {9, 33}, {1728, 17}, {2600, 5}};
  std::mt19937 rng(11);
  for (const Depth& d : Depths()) {
    for (const auto& [w, h] : sizes) {
      Dib dib(w, h, d.bits, d.colors.empty() ? nullptr : d.colors.data());
      dib.Fill([&](int64_t y, int64_t i) { return (i * 7 + y * 13) % 5 == 0 ? rng() : (i + y) * 37; });
      std::vector<uint8_t> compressions = {CP_NONE, CP_PACKBITS};
      if (d.bits == 1) compressions.insert(compressions.end(), {CP_MODHUFFMAN, CP_CCITTG3, CP_CCITTG3_2D, CP_CCITTG4});
      std::string plain;
      for (uint8_t c : compressions) {
        const std::string name =
            std::string(d.name) + "_" + std::to_string(w) + "x" + std::to_string(h) + "_c" + std::to_string(c);
        const std::string file = dir / (name + ".tif");
        ASSERT_CODE(SaveTiff(dib, file, c), EC_OK) << name;
        written.push_back({file, dib.Rgb(), name});
        if (c == CP_NONE)
          plain = file;
        else
          sameImage.emplace_back(plain, file);
        // Our reader.
        Loaded back = LoadTiff(file);
        ASSERT_CODE(back.error, EC_OK) << name;
        EXPECT_EQ(RgbOf(back.handle), dib.Rgb()) << name;
      }
    }
  }
  std::vector<std::string> files, rgbaFiles;
  for (const auto& w : written) files.push_back(w.file);
  for (const auto& [file, complaint] : TiffinfoComplaints(files)) ADD_FAILURE() << file << ": " << complaint;
  // libtiff's renderer, read back through PIL.
  std::string script = "for f in";
  for (const auto& f : files) script += " '" + f + "'";
  script += "; do tiff2rgba \"$f\" \"$f.rgba.tif\" || echo \"FAILED $f\"; done 2>&1";
  std::string out, line;
  Sh(script, &out);
  std::istringstream lines(out);
  while (std::getline(lines, line)) EXPECT_TRUE(KnownLibtiffQuirk(line)) << line;
  for (const auto& f : files) rgbaFiles.push_back(f + ".rgba.tif");
  const auto pil = PilDecodeAll(files, dir.path());
  Sh("mkdir -p '" + dir / "rendered" + "'");
  const auto rendered = PilDecodeAll(rgbaFiles, dir / "rendered");
  for (const auto& w : written) {
    const Decoded& p = pil.at(w.file);
    ASSERT_TRUE(p.ok) << w.name;
    EXPECT_EQ(p.rgb, w.rgb) << "PIL " << w.name;
    const Decoded& r = rendered.at(w.file + ".rgba.tif");
    ASSERT_TRUE(r.ok) << w.name;
    EXPECT_EQ(r.rgb, w.rgb) << "tiff2rgba " << w.name;
  }
  // tiffcmp -t compares the decoded rows: each coded file against our uncompressed one and against
  // libtiff's own coding of the same pixels.
  const std::map<std::string, std::string> libtiffCodings = {
      {"_c13", "packbits"}, {"_c16", "g3"}, {"_c17", "g3:2d"}, {"_c18", "g4"}};
  for (const auto& [plain, coded] : sameImage) {
    EXPECT_EQ(Sh("tiffcmp -t '" + plain + "' '" + coded + "' >/dev/null 2>&1"), 0) << coded;
    for (const auto& [suffix, option] : libtiffCodings) {
      if (coded.find(suffix + ".tif") == std::string::npos) continue;
      EXPECT_EQ(Sh("tiffcp -c " + option + " '" + plain + "' '" + coded + ".libtiff.tif' && tiffcmp -t '" + coded +
                   "' '" + coded + ".libtiff.tif' >/dev/null 2>&1"),
                0)
          << coded;
    }
  }
}

// A top-down section is written top row first like any other, coded or not.
TEST(TiffWriter, TopDownSections) {
  REQUIRE_TOOLS();
  TempDir dir;
  std::vector<std::string> files;
  std::vector<Bytes> expected;
  for (int bits : {1, 8, 24, 32}) {
    const auto colors = bits == 1 ? kel_test::GreyRamp(1) : kel_test::GreyRamp(8);
    BITMAPINFO info{};
    info.bmiHeader =
        BITMAPINFOHEADER{sizeof(BITMAPINFOHEADER), 21, -9, 1, static_cast<uint16_t>(bits), BI_RGB, 0, 0, 0, 0, 0};
    if (bits <= 8) std::memcpy(info.bmiColors, colors.data(), sizeof(RGBQUAD) * colors.size());
    void* pixels = nullptr;
    HBITMAP topDown = CreateDIBSection(&info, &pixels);
    ASSERT_NE(topDown, nullptr);
    const int64_t stride = static_cast<int64_t>(DibRowBytes(21, bits));
    for (int64_t i = 0; i < stride * 9; ++i)
      static_cast<uint8_t*>(pixels)[i] = static_cast<uint8_t>(i * 7 + i / stride * 50);
    // The same picture bottom-up, for the expected colours.
    Dib same(21, 9, bits, bits <= 8 ? colors.data() : nullptr);
    for (int y = 0; y < 9; ++y)
      std::memcpy(same.row(8 - y), static_cast<uint8_t*>(pixels) + y * stride, static_cast<size_t>(stride));
    for (uint8_t c : {CP_NONE, CP_PACKBITS, CP_CCITTG4}) {
      if (c == CP_CCITTG4 && bits != 1) continue;
      const std::string file = dir / ("td" + std::to_string(bits) + "_" + std::to_string(c) + ".tif");
      TkelTIFFImage tiff;
      tiff.SetCompression(c);
      tiff.SaveToFile(file, topDown);
      ASSERT_CODE(tiff.Error(), EC_OK);
      files.push_back(file);
      expected.push_back(same.Rgb());
    }
    DeleteObject(topDown);
  }
  const auto pil = PilDecodeAll(files, dir.path());
  for (size_t i = 0; i < files.size(); ++i) EXPECT_TRUE(pil.at(files[i]).rgb == expected[i]) << files[i];
}

// tiffdump's lines for a file, and the tags in the order they stand.
struct Dump {
  std::string text;
  std::vector<int> tags;
};

Dump TiffDump(const std::string& file) {
  Dump d;
  Sh("tiffdump '" + file + "' 2>&1", &d.text);
  static const std::regex tag("\\(([0-9]+)\\) [A-Z]+ \\([0-9]+\\) ");
  for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), tag); it != std::sregex_iterator(); ++it)
    d.tags.push_back(std::stoi((*it)[1]));
  return d;
}

// The directory as the writer lays it out: tags in ascending order, their types and counts, strips, the
// colour map, resolution and the texts of the metadata.
TEST(TiffWriter, DirectoryAsTiffdumpShowsIt) {
  REQUIRE_TOOLS();
  TempDir dir;
  TkelImageInfo texts;
  texts.SetArtist("ab");                 // with its zero byte four bytes: stored in the entry
  texts.SetSoftware("Lumora \xC3\xA9");  // UTF-8 bytes as they are
  texts.SetDocumentName("x");
  texts.SetCopyright("");  // empty: no entry
  texts.SetModel(std::string("cut\0here", 8));
  texts.SetXResolution(3780);  // per metre: the metadata's resolution overrides the bitmap's
  texts.SetYResolution(3780);
  const std::vector<int> base = {254, 256, 257, 258, 259, 262, 266, 273, 277, 278, 279, 282, 283, 286, 287, 296, 297};
  auto with = [&](std::vector<int> extra) {
    std::vector<int> tags = base;
    tags.insert(tags.end(), extra.begin(), extra.end());
    std::sort(tags.begin(), tags.end());
    return tags;
  };
  struct Case {
    const char* name;
    int bits, width, height;
    std::vector<RGBQUAD> colors;
    uint8_t compression;
    bool info;
    int32_t xres;
    std::vector<int> tags;
    std::vector<std::string> lines;  // substrings of tiffdump's output
  };
  const Case cases[] = {
      {"24-bit, texts",
       24,
       3,
       2,
       {},
       CP_NONE,
       true,
       3780,
       with({269, 272, 305, 306, 315}),
       {"BitsPerSample (258) SHORT (3) 3<8 8 8>", "Photometric (262) SHORT (3) 1<2>",
        "SamplesPerPixel (277) SHORT (3) 1<3>", "StripByteCounts (279) LONG (4) 1<18>",
        "RowsPerStrip (278) LONG (4) 1<2>", "XResolution (282) RATIONAL (5) 1<96.012>",
        "PageNumber (297) SHORT (3) 2<0 0>", "Artist (315) ASCII (2) 3<ab\\0>", "DocumentName (269) ASCII (2) 2<x\\0>",
        "Model (272) ASCII (2) 4<cut\\0>", "Software (305) ASCII (2) 10<Lumora \\303\\251\\0>",
        "SubFileType (254) LONG (4) 1<2>", "ResolutionUnit (296) SHORT (3) 1<2>", "Compression (259) SHORT (3) 1<1>",
        "FillOrder (266) SHORT (3) 1<1>"}},
      {"32-bit",
       32,
       3,
       4,
       {},
       CP_NONE,
       false,
       0,
       with({}),
       {"BitsPerSample (258) SHORT (3) 3<8 8 8>", "StripByteCounts (279) LONG (4) 1<36>",
        "XResolution (282) RATIONAL (5) 1<0>"}},
      {"16-bit",
       16,
       5,
       1,
       {},
       CP_PACKBITS,
       false,
       0,
       with({}),
       {"Photometric (262) SHORT (3) 1<2>", "SamplesPerPixel (277) SHORT (3) 1<3>"}},
      {"1-bit black-is-zero, 17 rows PackBits",
       1,
       3,
       17,
       kel_test::GreyRamp(1),
       CP_PACKBITS,
       false,
       0,
       with({320}),
       {"Photometric (262) SHORT (3) 1<0>", "RowsPerStrip (278) LONG (4) 1<16>", "StripOffsets (273) LONG (4) 2<",
        "StripByteCounts (279) LONG (4) 2<", "Colormap (320) SHORT (3) 6<65280 0 65280 0 65280 0>",
        "Compression (259) SHORT (3) 1<32773>"}},
      {"1-bit, 16 rows PackBits",
       1,
       3,
       16,
       kel_test::GreyRamp(1),
       CP_PACKBITS,
       false,
       0,
       with({320}),
       {"StripOffsets (273) LONG (4) 1<"}},
      {"8-bit grey",
       8,
       2,
       2,
       kel_test::GreyRamp(8),
       CP_NONE,
       false,
       0,
       with({320}),
       {"Photometric (262) SHORT (3) 1<1>", "Colormap (320) SHORT (3) 768<0 256 512 "}},
      {"8-bit palette",
       8,
       2,
       2,
       kel_test::ColourPalette(8, 3),
       CP_NONE,
       false,
       0,
       with({320}),
       {"Photometric (262) SHORT (3) 1<3>"}},
      {"modified Huffman, 40 rows",
       1,
       9,
       40,
       kel_test::GreyRamp(1),
       CP_MODHUFFMAN,
       false,
       0,
       with({320}),
       {"Compression (259) SHORT (3) 1<2>", "StripOffsets (273) LONG (4) 3<", "RowsPerStrip (278) LONG (4) 1<16>"}},
      {"Group 3 1-D, 40 rows",
       1,
       9,
       40,
       kel_test::GreyRamp(1),
       CP_CCITTG3,
       false,
       0,
       with({292, 320}),
       {"Compression (259) SHORT (3) 1<3>", "Group3Options (292) LONG (4) 1<0>", "RowsPerStrip (278) LONG (4) 1<40>"}},
      {"Group 3 2-D",
       1,
       9,
       40,
       kel_test::GreyRamp(1),
       CP_CCITTG3_2D,
       false,
       0,
       with({292, 320}),
       {"Group3Options (292) LONG (4) 1<1>"}},
      {"Group 4",
       1,
       9,
       40,
       kel_test::GreyRamp(1),
       CP_CCITTG4,
       false,
       0,
       with({293, 320}),
       {"Compression (259) SHORT (3) 1<4>", "Group4Options (293) LONG (4) 1<0>", "StripOffsets (273) LONG (4) 1<"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dib dib(c.width, c.height, c.bits, c.colors.empty() ? nullptr : c.colors.data(), c.xres);
    dib.Fill([](int64_t y, int64_t i) { return y * 31 + i * 7; });
    TkelImageInfo info = texts;
    const std::string file = dir / "dump.tif";
    ASSERT_CODE(SaveTiff(dib, file, c.compression, c.info ? &info : nullptr), EC_OK);
    const Dump d = TiffDump(file);
    EXPECT_EQ(d.tags, c.tags) << d.text;
    for (const auto& line : c.lines) EXPECT_NE(d.text.find(line), std::string::npos) << line << "\n" << d.text;
    if (c.info) {
      EXPECT_TRUE(std::regex_search(
          d.text,
          std::regex(
              "DateTime \\(306\\) ASCII \\(2\\) 20<[0-9]{4}:[0-9]{2}:[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\\\\0>")))
          << d.text;
    }
    EXPECT_TRUE(TiffinfoComplaints({file}).empty());
  }
}

// A stream that takes Limit bytes and then refuses every write.
class FailingStream : public TMemoryStream {
 public:
  explicit FailingStream(int64_t limit) : limit_(limit) {}
  int64_t Write(const void* Buffer, int64_t Count) override {
    if (Position() + Count > limit_) return 0;
    return TMemoryStream::Write(Buffer, Count);
  }

 private:
  int64_t limit_;
};

// The writer inverts 1-bit black-is-zero images on a copy: the caller's pixels stay as they were, after a
// good save and after one whose stream fails, whichever compression.
TEST(TiffWriter, CallerBitmapIsNeverChanged) {
  Dib dib(100, 40, 1, kel_test::GreyRamp(1).data());
  dib.Fill([](int64_t y, int64_t i) { return y * 17 + i * 3; });
  const Bytes before(dib.bits(), dib.bits() + dib.size());
  for (uint8_t c : {CP_NONE, CP_PACKBITS, CP_MODHUFFMAN, CP_CCITTG3_2D, CP_CCITTG4}) {
    for (int64_t limit : {int64_t{1} << 30, int64_t{0}, int64_t{100}, int64_t{300}}) {
      FailingStream stream(limit);
      TkelTIFFImage tiff;
      tiff.SetCompression(c);
      tiff.SetDibHandle(dib.handle());
      bool raised = false;
      try {
        tiff.WriteImage(&stream);
      } catch (const EWriteError&) {
        raised = true;
      }
      EXPECT_EQ(Bytes(dib.bits(), dib.bits() + dib.size()), before) << int(c) << " " << limit;
      if (limit > 1000000) {
        EXPECT_FALSE(raised);
        EXPECT_CODE(tiff.Error(), EC_OK);
      } else {
        EXPECT_TRUE(raised || tiff.Error() == EC_WRITETOFILE) << int(c) << " " << limit;
      }
    }
  }
}

// What the writer cannot store is refused before anything is written; a file of that name is not created.
TEST(TiffWriter, RefusesWhatItCannotWrite) {
  TempDir dir;
  const struct {
    int bits;
    uint8_t compression;
    TkelErrorCode expected;
  } cases[] = {
      {8, CP_CCITTG4, EC_COMPRESSCOLOR}, {24, CP_MODHUFFMAN, EC_COMPRESSCOLOR},     {4, CP_CCITTG3, EC_COMPRESSCOLOR},
      {1, CP_RLE8, EC_BADCOMPRESSION},   {1, CP_MODHUFFMANWORD, EC_BADCOMPRESSION}, {8, CP_LZW, EC_BADCOMPRESSION},
  };
  for (const auto& c : cases) {
    Dib dib(4, 4, c.bits, c.bits <= 8 ? kel_test::GreyRamp(c.bits).data() : nullptr);
    EXPECT_CODE(SaveTiff(dib, dir / "no.tif", c.compression), c.expected);
    EXPECT_FALSE(kel_test::FileExists(dir / "no.tif"));
  }
}

// Appending links a new directory after the last one (at an even offset, page number counting on);
// libtiff and PIL see every page, our reader reads each and counts them. Files that cannot take another
// directory are left as they were.
TEST(TiffWriter, AppendAddsPages) {
  REQUIRE_TOOLS();
  TempDir dir;
  const std::string file = dir / "pages.tif";
  Dib first(3, 1, 1, kel_test::GreyRamp(1).data());  // 1 byte of pixels: the file ends at an odd offset
  first.Fill([](int64_t, int64_t) { return 0xA0; });
  Dib second(5, 4, 24);
  second.Fill([](int64_t y, int64_t i) { return y * 40 + i * 9; });
  Dib third(6, 3, 8, kel_test::ColourPalette(8, 5).data());
  third.Fill([](int64_t y, int64_t i) { return y * 3 + i; });
  ASSERT_CODE(SaveTiff(first, file, CP_NONE), EC_OK);
  ASSERT_EQ(kel_test::ReadFileBytes(file).size() % 2, 1u);
  for (const Dib* page : {&second, &third}) {
    TkelTIFFImage tiff;
    tiff.SetCompression(page == &second ? CP_PACKBITS : CP_NONE);
    tiff.AppendToFile(file, page->handle());
    ASSERT_CODE(tiff.Error(), EC_OK);
  }
  const Dump d = TiffDump(file);
  const std::regex directory("Directory ([0-9]+): offset ([0-9]+)");
  int directories = 0;
  for (auto it = std::sregex_iterator(d.text.begin(), d.text.end(), directory); it != std::sregex_iterator(); ++it) {
    EXPECT_EQ(std::stoll((*it)[2]) % 2, 0) << d.text;
    ++directories;
  }
  EXPECT_EQ(directories, 3);
  for (const char* page : {"2<0 0>", "2<1 0>", "2<2 0>"})
    EXPECT_NE(d.text.find(std::string("PageNumber (297) SHORT (3) ") + page), std::string::npos);
  EXPECT_TRUE(TiffinfoComplaints({file}).empty());

  const Dib* pages[] = {&first, &second, &third};
  for (int i = 0; i < 3; ++i) {
    std::string out;
    ASSERT_EQ(Sh("/usr/bin/python3 -c \"import sys\nfrom PIL import Image\nim=Image.open(sys.argv[1]); im.seek(" +
                     std::to_string(i) + "); sys.stdout.buffer.write(im.convert('RGB').tobytes())\" '" + file + "'",
                 &out),
              0);
    EXPECT_EQ(Bytes(out.begin(), out.end()), pages[i]->Rgb()) << i;
    Loaded back = LoadTiff(file, i);
    ASSERT_CODE(back.error, EC_OK) << i;
    EXPECT_EQ(RgbOf(back.handle), pages[i]->Rgb()) << i;
  }
  EXPECT_CODE(LoadTiff(file, 3).error, EC_NOSUBIMAGE);
  {
    TFileStream stream(file, fmOpenRead);
    TkelTIFFImage tiff;
    ASSERT_CODE(tiff.CheckSignature(&stream), EC_OK);
    const int64_t position = tiff.BufferStream().Position();
    EXPECT_EQ(tiff.GetImageCount(), 3);
    EXPECT_EQ(tiff.BufferStream().Position(), position);
  }

  // Big-endian files, files of other formats and files without a directory stay untouched.
  const std::string bigEndian = dir / "mm.tif";
  ASSERT_EQ(Sh("tiffcp -B '" + file + "' '" + bigEndian + "'"), 0);
  Bytes notTiff(64, 'x');
  kel_test::WriteFileBytes(dir / "x.tif", notTiff);
  kel_test::WriteFileBytes(dir / "empty.tif", {'I', 'I', 42, 0, 0, 0, 0, 0});
  const std::pair<std::string, TkelErrorCode> refused[] = {
      {bigEndian, EC_NOAPPEND}, {dir / "x.tif", EC_NOSUBIMAGE}, {dir / "empty.tif", EC_NOSUBIMAGE}};
  for (const auto& [target, expected] : refused) {
    const Bytes before = kel_test::ReadFileBytes(target);
    TkelTIFFImage tiff;
    tiff.AppendToFile(target, first.handle());
    EXPECT_CODE(tiff.Error(), expected) << target;
    EXPECT_EQ(kel_test::ReadFileBytes(target), before) << target;
  }
}

// The manager writes TIFF for ".tif" (and FF_CRI), with 1-bit black-is-zero images stored inverted.
TEST(TiffWriter, ThroughTheManager) {
  REQUIRE_TOOLS();
  TempDir dir;
  Dib dib(10, 3, 1, kel_test::GreyRamp(1).data());
  dib.Fill([](int64_t y, int64_t i) { return y * 5 + i * 77; });
  TkelImageFileMgr& manager = ImageFileMgr();
  manager.SetCompression(CP_CCITTG4);
  manager.SaveToFile(dir / "m.tif", FF_ALL, dib.handle());
  EXPECT_CODE(manager.LastError(), EC_OK);
  manager.SetCompression(CP_NONE);
  manager.SaveToFile(dir / "m.cri", FF_CRI, dib.handle());
  EXPECT_CODE(manager.LastError(), EC_OK);
  for (const char* name : {"m.tif", "m.cri"}) {
    EXPECT_NE(TiffDump(dir / name).text.find("Photometric (262) SHORT (3) 1<0>"), std::string::npos) << name;
    Loaded back = LoadTiff(dir / name);
    ASSERT_CODE(back.error, EC_OK);
    EXPECT_EQ(RgbOf(back.handle), dib.Rgb());
  }
}

// The bytes of the one strip of a little-endian file.
Bytes SingleStrip(const std::string& file) {
  const Bytes d = kel_test::ReadFileBytes(file);
  if (d.size() < 8 || d[0] != 'I') return {};
  const uint32_t ifd = LoadLE32(d.data() + 4);
  if (ifd + 2 > d.size()) return {};
  uint32_t offset = 0, count = 0;
  for (uint32_t i = 0, n = LoadLE16(d.data() + ifd); i < n && ifd + 14 + 12 * i <= d.size(); ++i) {
    const uint8_t* e = d.data() + ifd + 2 + 12 * i;
    if (LoadLE16(e) == 273) offset = LoadLE32(e + 8);
    if (LoadLE16(e) == 279) count = LoadLE32(e + 8);
  }
  if (uint64_t{offset} + count > d.size()) return {};
  return Bytes(d.begin() + offset, d.begin() + offset + count);
}

// ==== fax coding against libtiff ================================================================================

// A 1-bit picture, rows packed most significant bit first, a set bit black.
struct Bilevel {
  int width = 0, height = 0;
  std::vector<Bytes> rows;  // top row first
  bool Black(int x, int y) const { return (rows[y][x / 8] >> (7 - x % 8)) & 1; }
  void Set(int x, int y) { rows[y][x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8)); }
  // As a white-is-zero section: set bits are black, as the coders see them.
  std::unique_ptr<Dib> MakeDib() const {
    const auto colors = Reversed(kel_test::GreyRamp(1));
    auto dib = std::make_unique<Dib>(width, height, 1, colors.data());
    for (int y = 0; y < height; ++y) std::memcpy(dib->row(height - 1 - y), rows[y].data(), rows[y].size());
    return dib;
  }
  // Rows as PIL packs a bilevel picture: a set bit white, the padding bits clear.
  Bytes PackedWhite() const {
    Bytes out;
    for (const Bytes& row : rows) {
      for (uint8_t b : row) out.push_back(static_cast<uint8_t>(~b));
      if (width % 8) out.back() &= static_cast<uint8_t>(0xFF << (8 - width % 8));
    }
    return out;
  }
  // Grey levels, top-down: 0 black, 255 white.
  Bytes Grey() const {
    Bytes out;
    out.reserve(size_t(width) * height);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) out.push_back(Black(x, y) ? 0 : 255);
    return out;
  }
  void WritePbm(const std::string& file) const {
    const std::string head = "P4\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    Bytes data(head.begin(), head.end());
    for (const Bytes& row : rows) data.insert(data.end(), row.begin(), row.end());
    kel_test::WriteFileBytes(file, data);
  }
};

Bilevel Blank(int width, int height) {
  Bilevel b;
  b.width = width;
  b.height = height;
  b.rows.assign(height, Bytes((width + 7) / 8));
  return b;
}

template <class Fn>
Bilevel Picture(int width, int height, Fn&& black) {
  Bilevel b = Blank(width, height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (black(x, y)) b.Set(x, y);
  return b;
}

// Runs of every length: row k alternates white and black runs of k pixels, up to 2623 (every
// terminating and make-up code of both colours), then one white run of k and black to the end for longer
// k (several 2560 make-ups); the second half mirrors each row, so that it starts with a white run of 0.
Bilevel RunLengthCoverage() {
  std::vector<int> ks;
  for (int k = 0; k < 2624; ++k) ks.push_back(k);
  for (int k = 2624; k <= 5300; k += 13) ks.push_back(k);
  const int width = 5300, rows = static_cast<int>(ks.size());
  Bilevel b = Blank(width, 2 * rows);
  for (int y = 0; y < rows; ++y) {
    const int k = ks[y];
    Bytes& row = b.rows[y];
    for (int x = 0; x < width; ++x)
      if (k > 0 && (k < 2624 ? (x / k) % 2 == 1 : x >= k)) row[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
    Bytes& mirror = b.rows[rows + y];
    for (size_t i = 0; i < row.size(); ++i) mirror[i] = static_cast<uint8_t>(~row[i]);
    if (width % 8) mirror.back() &= static_cast<uint8_t>(0xFF << (8 - width % 8));
  }
  return b;
}

std::vector<std::pair<std::string, Bilevel>> FaxCoverageSet() {
  std::mt19937 rng(3);
  std::vector<std::pair<std::string, Bilevel>> set;
  set.emplace_back("runs", RunLengthCoverage());
  set.emplace_back("noise", Picture(1000, 120, [&](int, int) { return (rng() & 1) != 0; }));
  set.emplace_back("white", Picture(1728, 20, [](int, int) { return false; }));
  set.emplace_back("black", Picture(1728, 20, [](int, int) { return true; }));
  // libtiff's one-dimensional decoder keeps no more runs per row than the width rounded up to 32: a
  // 1728-pixel row of alternating pixels that starts black (1729 runs) overflows it, also when libtiff
  // coded it. 1727 pixels stay within.
  set.emplace_back("alternate", Picture(1727, 30, [](int x, int y) { return ((x + y) & 1) != 0; }));
  set.emplace_back("single pixels", Picture(1728, 40, [](int x, int y) { return (x * 7 + y * 13) % 211 == 0; }));
  // Edges at slopes of +-1 to +-4 pixels per row: vertical modes of every offset and horizontal ones.
  set.emplace_back(
      "diagonals", Picture(1728, 200, [](int x, int y) {
        for (int slope = 1; slope <= 4; ++slope)
          if (std::abs(x - 100 * slope - slope * y) < 5 || std::abs(x - 1000 - 100 * slope + slope * y) < 3)
            return true;
        return false;
      }));
  // Steps that end above the coding row: pass modes.
  set.emplace_back(
      "stairs", Picture(800, 90, [](int x, int y) { return (x / 9 + y / 4) % 3 == 0 || (x % 50 < 3 && y % 7 < 2); }));
  set.emplace_back("one pixel wide", Picture(1, 50, [](int, int y) { return y % 3 == 0; }));
  set.emplace_back("2561 wide", Picture(2561, 12, [](int x, int y) { return x > 2560 - y || x == y; }));
  return set;
}

struct FaxCoding {
  uint8_t compression;
  const char* name;
};
constexpr FaxCoding kFaxCodings[] = {
    {CP_MODHUFFMAN, "mh"}, {CP_CCITTG3, "g3"}, {CP_CCITTG3_2D, "g3-2d"}, {CP_CCITTG4, "g4"}};

// Our coders' output, every coding over the coverage set, decodes in libtiff (tiffcp to uncompressed,
// then PIL) to the very pixels.
TEST(TiffFax, LibtiffDecodesWhatWeCode) {
  REQUIRE_TOOLS();
  TempDir dir;
  std::vector<std::string> decoded;
  std::map<std::string, Bytes> expected;
  for (const auto& [name, picture] : FaxCoverageSet()) {
    const auto dib = picture.MakeDib();
    for (const FaxCoding& coding : kFaxCodings) {
      std::string base = name + "-" + coding.name;
      std::replace(base.begin(), base.end(), ' ', '_');
      const std::string file = dir / (base + ".tif"), plain = dir / (base + ".none.tif");
      ASSERT_CODE(SaveTiff(*dib, file, coding.compression), EC_OK) << base;
      std::string err;
      EXPECT_EQ(Sh("tiffcp -c none '" + file + "' '" + plain + "' 2>&1", &err), 0) << base;
      std::istringstream lines(err);
      for (std::string line; std::getline(lines, line);) EXPECT_TRUE(KnownLibtiffQuirk(line)) << base << ": " << line;
      decoded.push_back(plain);
      expected[plain] = picture.PackedWhite();
    }
  }
  const auto pil = PilDecodeAll(decoded, dir.path(), "1");
  for (const auto& file : decoded) {
    const Decoded& d = pil.at(file);
    ASSERT_TRUE(d.ok) << file;
    EXPECT_TRUE(d.rgb == expected[file]) << file;
    // Group 4 leaves the coder no choice: libtiff's coding of the same pixels is the same bytes.
    if (file.find("-g4.none.tif") != std::string::npos) {
      const std::string ours = file.substr(0, file.size() - 9) + ".tif", theirs = file + ".g4.tif";
      ASSERT_EQ(Sh("tiffcp -r 1000000 -c g4 '" + file + "' '" + theirs + "'"), 0);
      EXPECT_TRUE(SingleStrip(ours) == SingleStrip(theirs)) << file;
    }
  }
}

// Files that libtiff (tiffcp: every Group 3 and 4 variant, fill bits, least significant bit first, strips
// of 7 and 16 rows), PIL and ImageMagick code read in ours as the source picture.
TEST(TiffFax, WeDecodeWhatOthersCode) {
  REQUIRE_TOOLS();
  REQUIRE_OUTSIDE_TOOL(kel_test::HaveConvert(), "ImageMagick");
  TempDir dir;
  std::mt19937 rng(8);
  const Bilevel picture = Picture(1003, 61, [&](int x, int y) {
    return (x / 3 + y / 2) % 11 == 0 || std::abs(x - 5 * y) < 4 || (y > 40 && (rng() % 5 == 0)) || (y == 20 && x > 300);
  });
  picture.WritePbm(dir / "bw.pbm");
  ASSERT_EQ(Sh("/usr/bin/convert '" + dir / "bw.pbm" + "' -compress None '" + dir / "bw.tif" + "'"), 0);
  std::vector<std::pair<std::string, std::string>> commands;  // name, command writing $OUT
  for (const char* c : {"g3", "g3:2d", "g3:fill", "g3:2d:fill", "g4"})
    for (const char* options : {"", "-r 7", "-r 16", "-f lsb2msb", "-B"})
      commands.emplace_back(std::string(c) + " " + options, std::string("tiffcp ") + options + " -c " + c + " BW $OUT");
  for (const char* c : {"tiff_ccitt", "group3", "group4"})
    commands.emplace_back(std::string("PIL ") + c,
                          std::string("/usr/bin/python3 -c \"import sys\nfrom PIL import "
                                      "Image\nImage.open(sys.argv[1]).save(sys.argv[2], compression='") +
                              c + "')\" PBM $OUT");
  for (const char* c : {"Fax", "Group4"})
    commands.emplace_back(std::string("ImageMagick ") + c,
                          std::string("/usr/bin/convert PBM -compress ") + c + " $OUT");
  int n = 0;
  for (auto& [name, command] : commands) {
    const std::string out = dir / ("f" + std::to_string(n++) + ".tif");
    command = std::regex_replace(command, std::regex("BW"), "'" + dir / "bw.tif" + "'");
    command = std::regex_replace(command, std::regex("PBM"), "'" + dir / "bw.pbm" + "'");
    command = std::regex_replace(command, std::regex("\\$OUT"), "'" + out + "'");
    ASSERT_EQ(Sh(command + " 2>/dev/null"), 0) << name << ": " << command;
    Loaded back = LoadTiff(out);
    ASSERT_CODE(back.error, EC_OK) << name;
    Bytes grey;
    const Bytes rgb = RgbOf(back.handle);
    for (size_t i = 0; i < rgb.size(); i += 3) grey.push_back(rgb[i]);
    EXPECT_TRUE(grey == picture.Grey()) << name;
  }
}

// ==== reader ====================================================================================================

// Files made by hand: a header, the pixel bytes at offset 8, then the directory and its values, in either
// byte order. Values are encoded by type; Raw entries keep a value field as given (an offset to anywhere).
struct TiffBuilder {
  bool big = false;
  struct Entry {
    uint16_t tag, type;
    uint32_t count;
    std::vector<uint32_t> values;  // encoded by type when the file is built
    std::string text;
    bool raw = false;
    uint32_t value = 0;  // raw: the value field
  };
  std::vector<Entry> entries;
  Bytes pixels;
  bool chainToSelf = false;
  uint16_t declaredCount = 0;  // 0: the real number of entries

  void Put16(Bytes& b, uint32_t v) const {
    if (big) {
      b.push_back(uint8_t(v >> 8)), b.push_back(uint8_t(v));
    } else {
      b.push_back(uint8_t(v)), b.push_back(uint8_t(v >> 8));
    }
  }
  void Put32(Bytes& b, uint32_t v) const {
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (big ? 24 - 8 * i : 8 * i)));
  }
  Bytes Data(const Entry& e) const {
    Bytes d;
    if (e.type == 2) {
      d.assign(e.text.begin(), e.text.end());
      d.push_back(0);
    }
    for (uint32_t v : e.values) {
      if (e.type == 3)
        Put16(d, v);
      else if (e.type == 1)
        d.push_back(uint8_t(v));
      else
        Put32(d, v);
    }
    return d;
  }
  TiffBuilder& Set(uint16_t tag, uint16_t type, std::vector<uint32_t> values) {
    Remove(tag);
    const auto count = static_cast<uint32_t>(type == 5 ? values.size() / 2 : values.size());
    entries.push_back(Entry{tag, type, count, std::move(values), {}});
    return *this;
  }
  TiffBuilder& Text(uint16_t tag, const std::string& text) {
    Remove(tag);
    entries.push_back(Entry{tag, 2, static_cast<uint32_t>(text.size() + 1), {}, text});
    return *this;
  }
  TiffBuilder& Raw(uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Remove(tag);
    entries.push_back(Entry{tag, type, count, {}, {}, true, value});
    return *this;
  }
  TiffBuilder& Remove(uint16_t tag) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.tag == tag; }),
                  entries.end());
    return *this;
  }
  // A plain uncompressed image in one strip.
  static TiffBuilder Basic(uint32_t width, uint32_t height, uint32_t bits, uint32_t samples, uint32_t photometric,
                           Bytes pixels) {
    TiffBuilder b;
    b.pixels = std::move(pixels);
    b.Set(256, 4, {width}).Set(257, 4, {height}).Set(258, 3, std::vector<uint32_t>(samples, bits)).Set(259, 3, {1});
    b.Set(262, 3, {photometric}).Set(273, 4, {8}).Set(277, 3, {samples}).Set(278, 4, {height});
    b.Set(279, 4, {static_cast<uint32_t>(b.pixels.size())});
    return b;
  }
  Bytes Build() const {
    Bytes out = big ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    std::vector<Entry> sorted = entries;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
    const uint32_t ifd = static_cast<uint32_t>(8 + pixels.size() + (pixels.size() & 1));
    Put32(out, ifd);
    out.insert(out.end(), pixels.begin(), pixels.end());
    if (pixels.size() & 1) out.push_back(0);
    uint32_t values = ifd + 2 + 12 * static_cast<uint32_t>(sorted.size()) + 4;
    Bytes tail;
    Put16(out, declaredCount ? declaredCount : static_cast<uint32_t>(sorted.size()));
    for (const Entry& e : sorted) {
      Put16(out, e.tag);
      Put16(out, e.type);
      Put32(out, e.count);
      if (e.raw) {
        Put32(out, e.value);
      } else if (const Bytes data = Data(e); data.size() <= 4) {
        Bytes field = data;
        field.resize(4);
        out.insert(out.end(), field.begin(), field.end());
      } else {
        Put32(out, values + static_cast<uint32_t>(tail.size()));
        tail.insert(tail.end(), data.begin(), data.end());
      }
    }
    Put32(out, chainToSelf ? ifd : 0);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }
};

// PIL's own decode of each file as RGB (and RGBA where the file has a fourth sample) against ours.
void ExpectSameAsPil(const std::vector<std::pair<std::string, std::string>>& files, const std::string& outDir) {
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.second);
  Sh("mkdir -p '" + outDir + "/rgb' '" + outDir + "/a'");
  const auto rgb = PilDecodeAll(names, outDir + "/rgb");
  const auto rgba = PilDecodeAll(names, outDir + "/a", "RGBA");
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const Decoded& p = rgb.at(file);
    ASSERT_TRUE(p.ok);
    Loaded ours = LoadTiff(file);
    ASSERT_CODE(ours.error, EC_OK);
    EXPECT_TRUE(RgbOf(ours.handle) == p.rgb);
    if (ours.bits() == 32) {
      Bytes alpha;
      const Bytes& a = rgba.at(file).rgb;
      for (size_t i = 3; i < a.size(); i += 4) alpha.push_back(a[i]);
      EXPECT_TRUE(FourthBytes(ours.handle) == alpha);
    }
  }
}

// Grey, palette, RGB and RGBA pictures (and 4-bit ones from our writer) through tiffcp's layouts
// (uncompressed and PackBits, strips of 1, 7 and 16 rows, either byte order, separate planes), PIL,
// ImageMagick, ppm2tiff and raw2tiff: ours reads what PIL reads.
TEST(TiffReader, ReadsWhatOtherToolsWrite) {
  REQUIRE_TOOLS();
  REQUIRE_OUTSIDE_TOOL(kel_test::HaveConvert(), "ImageMagick");
  TempDir dir;
  const std::string make =
      "import sys, random\nfrom PIL import Image\nrandom.seed(4)\nw,h=97,45\nd=sys.argv[1]\n"
      "px=[(x*5+y*3)%256 for y in range(h) for x in range(w)]\n"
      "L=Image.new('L',(w,h)); L.putdata(px); L.save(d+'/L.tif')\n"
      "P=Image.new('P',(w,h)); P.putpalette([random.randrange(256) for i in range(768)]); P.putdata([(v*7)%256 for v "
      "in px]); P.save(d+'/P.tif')\n"
      "RGB=Image.merge('RGB',(L, L.point(lambda v:255-v), L.transpose(Image.FLIP_LEFT_RIGHT))); "
      "RGB.save(d+'/RGB.tif'); RGB.save(d+'/in.ppm')\n"
      "RGBA=Image.merge('RGBA',(L, L.point(lambda v:255-v), L.transpose(Image.FLIP_LEFT_RIGHT), L.point(lambda "
      "v:(v*3)%256))); RGBA.save(d+'/RGBA.tif')\n"
      "B=L.point(lambda v:255 if v>128 else 0).convert('1'); B.save(d+'/B.tif')\n"
      "L.save(d+'/in.pgm'); open(d+'/in.raw','wb').write(bytes(px[:13*7])); "
      "open(d+'/in3.raw','wb').write(bytes(px[:13*7*3]))\n"
      "for m,im in (('L',L),('P',P),('RGB',RGB),('RGBA',RGBA),('B',B)):\n"
      "  for c in ('raw','packbits'): im.save(d+'/pil_'+m+'_'+c+'.tif', compression=c)\n";
  kel_test::WriteFileBytes(dir / "make.py", Bytes(make.begin(), make.end()));
  ASSERT_EQ(Sh("/usr/bin/python3 '" + dir / "make.py" + "' '" + dir.path() + "'"), 0);
  // 4-bit sources from our writer.
  for (const auto& [name, colors] : {std::pair<std::string, std::vector<RGBQUAD>>{"G4", kel_test::GreyRamp(4)},
                                     {"P4", kel_test::ColourPalette(4, 9)}}) {
    Dib dib(31, 20, 4, colors.data());
    dib.Fill([](int64_t y, int64_t i) { return y * 11 + i * 29; });
    ASSERT_CODE(SaveTiff(dib, dir / (name + ".tif"), CP_NONE), EC_OK);
  }
  std::vector<std::pair<std::string, std::string>> files;  // (what, file)
  int n = 0;
  auto add = [&](const std::string& what, const std::string& command) {
    const std::string out = dir / ("r" + std::to_string(n++) + ".tif");
    std::string cmd = std::regex_replace(command, std::regex("DIR"), dir.path());
    ASSERT_EQ(Sh(cmd + " '" + out + "' 2>&1"), 0) << what << ": " << cmd;
    files.emplace_back(what, out);
  };
  for (const char* src : {"L", "P", "RGB", "RGBA", "B", "G4", "P4"})
    for (const char* c : {"none", "packbits"})
      for (const char* options : {"-r 1", "-r 7", "-r 16", "-B", "-L -r 16"})
        add(std::string(src) + " " + c + " " + options,
            std::string("tiffcp -c ") + c + " " + options + " DIR/" + src + ".tif");
  for (const char* src : {"RGB", "RGBA"})
    for (const char* options : {"", "-r 45", "-c packbits", "-c packbits -r 45 -B"})
      add(std::string(src) + " separate " + options,
          std::string("tiffcp -p separate ") + options + " DIR/" + src + ".tif");
  for (const char* m : {"L", "P", "RGB", "RGBA", "B"})
    for (const char* c : {"raw", "packbits"})
      files.emplace_back(std::string("PIL ") + m + " " + c, dir / (std::string("pil_") + m + "_" + c + ".tif"));
  add("ImageMagick RGB", "/usr/bin/convert DIR/in.ppm -compress None");
  add("ImageMagick grey", "/usr/bin/convert DIR/in.pgm -compress None");
  add("ImageMagick RLE", "/usr/bin/convert DIR/in.ppm -compress RLE");
  add("ppm2tiff", "ppm2tiff -c packbits -r 16 DIR/in.ppm");
  // raw2tiff declares FillOrder 2 on 8-bit samples, which we refuse (only fax data is read least significant
  // bit first); tiffcp -f msb2lsb keeps the bytes and declares FillOrder 1.
  add("raw2tiff grey",
      "raw2tiff -w 13 -l 7 -b 1 -d byte -p minisblack DIR/in.raw DIR/raw1.tif && tiffcp -f msb2lsb DIR/raw1.tif");
  add("raw2tiff rgb",
      "raw2tiff -w 13 -l 7 -b 3 -d byte -p rgb -c packbits DIR/in3.raw DIR/raw3.tif && tiffcp -f msb2lsb DIR/raw3.tif");
  add("raw2tiff min-is-white",
      "raw2tiff -w 13 -l 7 -b 1 -d byte -p miniswhite DIR/in.raw DIR/raw0.tif && tiffcp -f msb2lsb DIR/raw0.tif");
  ExpectSameAsPil(files, dir.path());
  EXPECT_CODE(LoadTiff(dir / "raw1.tif").error, EC_BITORDER);
}

// Horizontal differencing (Predictor 2) undone per sample for PackBits data of 8, 24 and 32 bits.
TEST(TiffReader, UndoesPredictor) {
  for (int samples : {1, 3, 4}) {
    const int w = 9, h = 3;
    Bytes pixels, coded;
    for (int y = 0; y < h; ++y) {
      Bytes row;
      for (int x = 0; x < w * samples; ++x) row.push_back(static_cast<uint8_t>((x * 37 + y * 101) % 256));
      pixels.insert(pixels.end(), row.begin(), row.end());
      coded.push_back(static_cast<uint8_t>(w * samples - 1));  // one PackBits literal per row
      for (int i = 0; i < w * samples; ++i)
        coded.push_back(static_cast<uint8_t>(row[i] - (i >= samples ? row[i - samples] : 0)));
    }
    TiffBuilder b = TiffBuilder::Basic(w, h, 8, samples, samples == 1 ? 1 : 2, coded);
    b.Set(259, 3, {32773}).Set(317, 3, {2});
    if (samples == 4) b.Set(338, 3, {2});
    Loaded ours = LoadTiffBytes(b.Build());
    ASSERT_CODE(ours.error, EC_OK) << samples;
    Bytes expected;
    for (size_t i = 0; i < pixels.size(); i += samples)
      for (int c = 0; c < 3; ++c) expected.push_back(pixels[i + (samples == 1 ? 0 : c)]);
    EXPECT_EQ(RgbOf(ours.handle), expected) << samples;
  }
}

// What the reader does not read is refused with the code that says why.
TEST(TiffReader, RefusesWithTheRightCode) {
  REQUIRE_TOOLS();
  TempDir dir;
  Dib dib(20, 10, 24);
  dib.Fill([](int64_t y, int64_t i) { return y * 9 + i; });
  ASSERT_CODE(SaveTiff(dib, dir / "rgb.tif", CP_NONE), EC_OK);
  const struct {
    const char* options;
    TkelErrorCode expected;
  } tools[] = {{"-c lzw", EC_ARITHMETIC},
               {"-c zip", EC_BADCOMPRESSION},
               {"-c jpeg", EC_BADCOMPRESSION},
               {"-t", EC_FORMATNOTSUPPORTED},
               {"-8", EC_BADFORMAT}};
  for (const auto& t : tools) {
    const std::string out = dir / "t.tif";
    ASSERT_EQ(Sh(std::string("tiffcp ") + t.options + " '" + dir / "rgb.tif" + "' '" + out + "' 2>/dev/null"), 0)
        << t.options;
    EXPECT_CODE(LoadTiff(out).error, t.expected) << t.options;
  }
  auto grey = [] { return TiffBuilder::Basic(4, 2, 8, 1, 1, Bytes(8, 7)); };
  auto rgb = [] { return TiffBuilder::Basic(4, 2, 8, 3, 2, Bytes(24, 7)); };
  const struct {
    const char* name;
    TiffBuilder file;
    TkelErrorCode expected;
  } built[] = {
      {"BitsPerSample 8,8,16", rgb().Set(258, 3, {8, 8, 16}), EC_FORMATNOTSUPPORTED},
      {"16-bit grey", TiffBuilder::Basic(4, 2, 16, 1, 1, Bytes(16)), EC_BITDEPTH},
      {"2-bit grey", TiffBuilder::Basic(4, 2, 2, 1, 1, Bytes(2)), EC_BITDEPTH},
      {"grey and alpha", TiffBuilder::Basic(4, 2, 8, 2, 1, Bytes(16)), EC_BITDEPTH},
      {"CMYK", TiffBuilder::Basic(4, 2, 8, 4, 5, Bytes(32)), EC_COLORFORMAT},
      {"YCbCr", rgb().Set(262, 3, {6}), EC_COLORFORMAT},
      {"CIELab", rgb().Set(262, 3, {8}), EC_COLORFORMAT},
      {"ICCLab", rgb().Set(262, 3, {9}), EC_COLORFORMAT},
      {"ITULab", rgb().Set(262, 3, {10}), EC_COLORFORMAT},
      {"LogL", grey().Set(262, 3, {32844}), EC_COLORFORMAT},
      {"mask", grey().Set(262, 3, {4}), EC_COLORFORMAT},
      {"RGB photometric on one sample", grey().Set(262, 3, {2}), EC_COLORFORMAT},
      {"palette without ColorMap", grey().Set(262, 3, {3}), EC_BADFORMAT},
      {"FillOrder 2 uncompressed", grey().Set(266, 3, {2}), EC_BITORDER},
      {"FillOrder 2 modified Huffman", TiffBuilder::Basic(8, 1, 1, 1, 0, {0x80}).Set(259, 3, {2}).Set(266, 3, {2}),
       EC_BITORDER},
      {"floating-point samples", grey().Set(339, 3, {3}), EC_FORMATNOTSUPPORTED},
      {"floating-point predictor", grey().Set(317, 3, {3}), EC_FORMATNOTSUPPORTED},
      {"fax coding of 8 bits", grey().Set(259, 3, {4}), EC_FORMATNOTSUPPORTED},
      {"no StripOffsets", grey().Remove(273), EC_BADFORMAT},
      {"no ImageWidth", grey().Remove(256), EC_BADFORMAT},
      {"zero height", grey().Set(257, 4, {0}), EC_BADFORMAT},
      {"too wide", grey().Set(256, 4, {1u << 24}), EC_MEMORY},
      {"old-style JPEG", grey().Set(259, 3, {6}), EC_BADCOMPRESSION},
  };
  for (const auto& b : built) EXPECT_CODE(LoadTiffBytes(b.file.Build()).error, b.expected) << b.name;
  EXPECT_CODE(LoadTiffBytes(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}).error, EC_BADFORMAT);
  EXPECT_CODE(LoadTiffBytes(Bytes{'B', 'M', 42, 0}).error, EC_BADFORMAT);
}

// TIFF's defaults stand in for missing tags; texts, resolution and page go into the metadata; a big-endian
// file reads as its little-endian twin, inline SHORT pairs and short texts included.
TEST(TiffReader, DefaultsMetadataAndByteOrder) {
  Bytes pixels;
  for (int i = 0; i < 12; ++i) pixels.push_back(static_cast<uint8_t>(i * 20));
  for (bool big : {false, true}) {
    SCOPED_TRACE(big ? "MM" : "II");
    // Without RowsPerStrip, resolution, ResolutionUnit and Photometric: one strip, 300 dpi, black is zero.
    TiffBuilder bare = TiffBuilder::Basic(4, 3, 8, 1, 1, pixels);
    bare.big = big;
    bare.Remove(278).Remove(262);
    TkelImageInfo info;
    TMemoryStream stream;
    const Bytes bytes = bare.Build();
    stream.Write(bytes.data(), static_cast<int64_t>(bytes.size()));
    stream.SetPosition(0);
    TkelTIFFImage tiff;
    tiff.SetImageInfo(&info);
    tiff.ReadImage(&stream);
    ASSERT_CODE(tiff.Error(), EC_OK);
    Loaded ours;
    ours.handle = tiff.ReleaseDib();
    DIBSECTION ds{};
    ASSERT_TRUE(GetDibSection(ours.handle, &ds));
    EXPECT_EQ(ds.dsBmih.biXPelsPerMeter, 11811);
    EXPECT_EQ(ds.dsBmih.biYPelsPerMeter, 11811);
    Bytes expected;
    for (uint8_t v : pixels) expected.insert(expected.end(), {v, v, v});
    EXPECT_EQ(RgbOf(ours.handle), expected);
    EXPECT_EQ(info.ResolutionUnit(), RU_METER);
    EXPECT_NEAR(info.XResolution(), 11811.02, 0.01);

    // Texts (one of three characters stored in the entry), page "2 of 3", centimetres.
    TiffBuilder full = TiffBuilder::Basic(4, 3, 8, 1, 0, pixels);
    full.big = big;
    full.Text(315, "abc").Text(305, "some software").Text(270, "a description").Text(33432, "(c)").Text(269, "doc");
    full.Set(297, 3, {2, 3}).Set(296, 3, {3}).Set(282, 5, {11811, 100}).Set(283, 5, {5000, 100}).Set(286, 5, {2, 1});
    TkelImageInfo texts;
    TMemoryStream s2;
    const Bytes b2 = full.Build();
    s2.Write(b2.data(), static_cast<int64_t>(b2.size()));
    s2.SetPosition(0);
    TkelTIFFImage t2;
    t2.SetImageInfo(&texts);
    t2.ReadImage(&s2);
    ASSERT_CODE(t2.Error(), EC_OK);
    Loaded l2;
    l2.handle = t2.ReleaseDib();
    EXPECT_EQ(texts.Artist(), "abc");
    EXPECT_EQ(texts.Software(), "some software");
    EXPECT_EQ(texts.Description(), "a description");
    EXPECT_EQ(texts.Copyright(), "(c)");
    EXPECT_EQ(texts.DocumentName(), "doc");
    EXPECT_EQ(texts.PageNumber(), 2);
    ASSERT_TRUE(GetDibSection(l2.handle, &ds));
    EXPECT_EQ(ds.dsBmih.biXPelsPerMeter, 11811);
    EXPECT_EQ(ds.dsBmih.biYPelsPerMeter, 5000);
    EXPECT_NEAR(texts.XPosition(), 2.0 * 100,
                1e-6);  // set as 2 in centimetres; the metadata converts it as it does resolutions
    Bytes inverted;
    for (uint8_t v : pixels) inverted.insert(inverted.end(), {uint8_t(255 - v), uint8_t(255 - v), uint8_t(255 - v)});
    EXPECT_EQ(RgbOf(l2.handle), inverted);
  }
}

// Directories, chains, strips and tables that do not fit the file end in error codes: no read or write
// outside the file, the strips or the pixels (the sanitizer build checks), no allocation beyond the file,
// no endless loop.
TEST(TiffReader, HostileFilesEndInErrors) {
  auto grey = [] { return TiffBuilder::Basic(6, 4, 8, 1, 1, Bytes(24, 9)); };
  TiffBuilder many = grey();
  many.declaredCount = 5000;
  TiffBuilder cycle = grey();
  cycle.chainToSelf = true;
  TiffBuilder twoStrips = TiffBuilder::Basic(6, 4, 8, 1, 1, Bytes(24, 9));
  twoStrips.Set(278, 4, {2}).Set(273, 4, {8, 20}).Set(279, 4, {12, 12});
  const struct {
    const char* name;
    TiffBuilder file;
    TkelErrorCode expected;
  } cases[] = {
      {"5000 entries", many, EC_BADFORMAT},
      {"StripOffsets count beyond the file", grey().Raw(273, 4, 0x40000000, 8), EC_BADFORMAT},
      {"counts that differ", TiffBuilder(twoStrips).Set(279, 4, {12, 12, 12}), EC_BADFORMAT},
      {"fewer strips than rows need", TiffBuilder(twoStrips).Set(273, 4, {8}).Set(279, 4, {12}), EC_BADFORMAT},
      {"strip beyond the end", grey().Set(273, 4, {100000}), EC_ENDOFFILE},
      {"short strip", grey().Set(279, 4, {10}), EC_ENDOFDATA},
      {"ColorMap of the wrong size", grey().Set(262, 3, {3}).Raw(320, 3, 3 * 65536, 8), EC_BADFORMAT},
      {"ColorMap beyond the file", grey().Set(262, 3, {3}).Raw(320, 3, 768, 0xFFFFFF00), EC_BADFORMAT},
      {"BitsPerSample array beyond the file", TiffBuilder::Basic(6, 4, 8, 3, 2, Bytes(72)).Raw(258, 3, 3, 0xFFFFFFF0),
       EC_BADFORMAT},
      {"PackBits strip that ends early", grey().Set(259, 3, {32773}).Set(279, 4, {3}), EC_ENDOFDATA},
      {"Group 4 strip of no code", TiffBuilder::Basic(6, 4, 1, 1, 0, Bytes(24, 0x01)).Set(259, 3, {4}),
       EC_DECOMPRESSERROR},
  };
  for (const auto& c : cases) EXPECT_CODE(LoadTiffBytes(c.file.Build()).error, c.expected) << c.name;
  // A strip whose byte count runs past the end of the file.
  TiffBuilder cut = grey();
  cut.Set(279, 4, {100000}).Set(273, 4, {static_cast<uint32_t>(cut.Build().size() - 5)});
  EXPECT_CODE(LoadTiffBytes(cut.Build()).error, EC_ENDOFFILE);

  // Tolerated: texts and rationals that do not fit are left out; odd RowsPerStrip values mean "all rows".
  const struct {
    const char* name;
    TiffBuilder file;
  } tolerated[] = {
      {"text beyond the file", grey().Raw(305, 2, 0xFFFFFFFF, 8)},
      {"rational beyond the file", grey().Raw(282, 5, 1, 0xFFFFFFF0)},
      {"huge resolution", grey().Set(282, 5, {0xFFFFFFFF, 1}).Set(283, 5, {1, 0})},
      {"RowsPerStrip 0", grey().Set(278, 4, {0})},
      {"RowsPerStrip 2^32-1", grey().Set(278, 4, {0xFFFFFFFF})},
      {"RowsPerStrip 65536 as SHORT pair", grey().Set(278, 3, {0})},
      {"ColorMap too short for a grey image", grey().Raw(320, 3, 6, 8)},
      {"extra strips", TiffBuilder(twoStrips).Set(273, 4, {8, 20, 8}).Set(279, 4, {12, 12, 99})},
  };
  for (const auto& t : tolerated) {
    Loaded l = LoadTiffBytes(t.file.Build());
    EXPECT_CODE(l.error, EC_OK) << t.name;
    EXPECT_EQ(RgbOf(l.handle), Bytes(72, 9)) << t.name;
  }

  // A directory chain that loops back counts each directory once and ends.
  TMemoryStream stream;
  const Bytes looped = cycle.Build();
  stream.Write(looped.data(), static_cast<int64_t>(looped.size()));
  stream.SetPosition(0);
  TkelTIFFImage tiff;
  ASSERT_CODE(tiff.CheckSignature(&stream), EC_OK);
  EXPECT_EQ(tiff.GetImageCount(), 1);
  stream.SetPosition(0);
  tiff.SetImageIndex(1);
  tiff.ReadImage(&stream);
  EXPECT_CODE(tiff.Error(), EC_NOSUBIMAGE);
}

// Every prefix length and thousands of bit flips of files in each layout and coding: whatever happens
// ends in a code or an image, inside the sanitizer's bounds.
// A directory whose text entries all name one stretch of the file: only the first entry of a text the metadata
// takes is read, not the stretch once per entry (2,000 entries of 64 KiB would be 128 MB).
TEST(TiffReader, RepeatedTextEntriesAreReadOnce) {
  class CountingStream : public TMemoryStream {
   public:
    int64_t Read(void* Buffer, int64_t Count) override {
      const int64_t got = TMemoryStream::Read(Buffer, Count);
      taken += std::max<int64_t>(got, 0);
      return got;
    }
    int64_t taken = 0;
  };
  Bytes pixels(256 * 256, 'A');
  pixels.back() = 0;
  TiffBuilder b = TiffBuilder::Basic(256, 256, 8, 1, 1, pixels);
  for (uint16_t tag : {uint16_t{270}, uint16_t{305}, uint16_t{40000}})
    for (int i = 0; i < 700; ++i) b.entries.push_back({tag, 2, static_cast<uint32_t>(pixels.size()), {}, {}, true, 8});
  const Bytes file = b.Build();
  CountingStream stream;
  stream.Write(file.data(), static_cast<int64_t>(file.size()));
  stream.SetPosition(0);
  TkelImageInfo info;
  TkelTIFFImage tiff;
  tiff.SetImageInfo(&info);
  tiff.ReadImage(&stream);
  ASSERT_CODE(tiff.Error(), EC_OK);
  Loaded loaded;
  loaded.handle = tiff.ReleaseDib();
  EXPECT_EQ(info.Description(), std::string(pixels.size() - 1, 'A'));
  EXPECT_EQ(info.Software(), info.Description());
  EXPECT_LT(stream.taken, 4 * static_cast<int64_t>(file.size()));
}

TEST(TiffReader, MutatedFilesNeverCrash) {
  std::vector<Bytes> seeds;
  auto save = [&](const Dib& dib, uint8_t compression) { seeds.push_back(SaveTiffBytes(dib, compression)); };
  Dib bw(61, 40, 1, kel_test::GreyRamp(1).data());
  bw.Fill([](int64_t y, int64_t i) { return (y * 3 + i * 5) % 7 ? 0 : 0xF0; });
  for (uint8_t c : {CP_NONE, CP_PACKBITS, CP_MODHUFFMAN, CP_CCITTG3, CP_CCITTG3_2D, CP_CCITTG4}) save(bw, c);
  Dib rgb(13, 20, 24);
  rgb.Fill([](int64_t y, int64_t i) { return y * 7 + i; });
  save(rgb, CP_PACKBITS);
  Dib pal(9, 5, 4, kel_test::ColourPalette(4, 1).data());
  pal.Fill([](int64_t y, int64_t i) { return y + i * 3; });
  save(pal, CP_NONE);
  TiffBuilder planar = TiffBuilder::Basic(6, 4, 8, 3, 2, Bytes(72, 1));
  planar.big = true;
  planar.Set(284, 3, {2}).Set(278, 4, {2}).Set(273, 4, {8, 20, 32, 44, 56, 68}).Set(279, 4, {12, 12, 12, 12, 12, 12});
  seeds.push_back(planar.Build());

  std::mt19937 rng(77);
  int decoded = 0;
  for (const Bytes& seed : seeds) {
    for (size_t cut = 0; cut < seed.size(); cut += 1 + seed.size() / 97) {
      Loaded l = LoadTiffBytes(Bytes(seed.begin(), seed.begin() + static_cast<long>(cut)));
      decoded += l.error == EC_OK;
    }
    for (int trial = 0; trial < 400; ++trial) {
      Bytes bad = seed;
      const int flips = 1 + trial % 6;
      for (int k = 0; k < flips; ++k) {
        const size_t at = rng() % bad.size();
        switch (trial % 3) {
          case 0: bad[at] ^= static_cast<uint8_t>(1 << (rng() % 8)); break;
          case 1: bad[at] = 0xFF; break;
          default: bad[at] = static_cast<uint8_t>(rng()); break;
        }
      }
      Loaded l = LoadTiffBytes(bad);
      if (l.error == EC_OK) {
        EXPECT_TRUE(IsDibSection(l.handle));
        ++decoded;
      }
    }
  }
  EXPECT_GT(decoded, 0);
}

// Every layout, cut, hostile and mutated file reads from a file, on its own or behind other bytes, exactly as
// from memory, and leaves the stream where the read from memory leaves it.
TEST(TiffReader, FilesReadAsFromMemory) {
  std::vector<Bytes> seeds;
  auto save = [&](const Dib& dib, uint8_t compression) { seeds.push_back(SaveTiffBytes(dib, compression)); };
  Dib rgb(300, 40, 24);
  rgb.Fill([](int64_t y, int64_t i) { return (y / 3) * 7 + (i % 50 < 20 ? 0 : i); });
  for (uint8_t c : {CP_NONE, CP_PACKBITS}) save(rgb, c);
  Dib bw(61, 40, 1, kel_test::GreyRamp(1).data());
  bw.Fill([](int64_t y, int64_t i) { return (y * 3 + i * 5) % 7 ? 0 : 0xF0; });
  for (uint8_t c : {CP_NONE, CP_CCITTG4}) save(bw, c);
  TiffBuilder planar = TiffBuilder::Basic(6, 4, 8, 3, 2, Bytes(72, 1));
  planar.Set(284, 3, {2}).Set(278, 4, {2}).Set(273, 4, {8, 20, 32, 44, 56, 68}).Set(279, 4, {12, 12, 12, 12, 12, 12});
  seeds.push_back(planar.Build());
  TiffBuilder grey = TiffBuilder::Basic(6, 4, 8, 1, 1, Bytes(24, 9));
  seeds.push_back(TiffBuilder(grey).Set(279, 4, {0}).Build());
  seeds.push_back(TiffBuilder(grey).Set(279, 4, {100000}).Build());
  seeds.push_back(TiffBuilder(grey).Set(259, 3, {32773}).Set(279, 4, {3}).Build());

  std::vector<Bytes> files;
  std::mt19937 rng(31);
  for (const Bytes& seed : seeds) {
    files.push_back(seed);
    for (size_t cut : {seed.size() / 2, seed.size() * 9 / 10, seed.size() - 1})
      files.emplace_back(seed.begin(), seed.begin() + static_cast<long>(cut));
    for (int trial = 0; trial < 30; ++trial) {
      Bytes bad = seed;
      for (int k = 0; k <= trial % 3; ++k) bad[rng() % bad.size()] = static_cast<uint8_t>(rng());
      files.push_back(bad);
    }
  }
  TempDir dir;
  const std::string plain = dir / "plain.tif", behind = dir / "behind.tif";
  const Bytes prefix{'a', 'b', 'c'};
  int decoded = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    const Bytes& bytes = files[i];
    Bytes withPrefix = prefix;
    withPrefix.insert(withPrefix.end(), bytes.begin(), bytes.end());
    TMemoryStream memory;
    memory.Write(withPrefix.data(), static_cast<int64_t>(withPrefix.size()));
    memory.SetPosition(3);
    TkelTIFFImage fromMemory;
    fromMemory.ReadImage(&memory);
    Loaded expected;
    expected.error = fromMemory.Error();
    if (expected.error == EC_OK) expected.handle = fromMemory.ReleaseDib();

    kel_test::WriteFileBytes(plain, bytes);
    Loaded whole = LoadTiff(plain);
    kel_test::WriteFileBytes(behind, withPrefix);
    TFileStream stream(behind, fmOpenRead);
    stream.SetPosition(3);
    TkelTIFFImage fromFile;
    fromFile.ReadImage(&stream);
    Loaded inner;
    inner.error = fromFile.Error();
    if (inner.error == EC_OK) inner.handle = fromFile.ReleaseDib();

    EXPECT_CODE(whole.error, expected.error);
    EXPECT_CODE(inner.error, expected.error);
    EXPECT_EQ(stream.Position(), memory.Position());
    if (expected.error == EC_OK) {
      ++decoded;
      const Bytes pixels = RgbOf(expected.handle);
      EXPECT_TRUE(RgbOf(whole.handle) == pixels);
      EXPECT_TRUE(RgbOf(inner.handle) == pixels);
    }
  }
  EXPECT_GT(decoded, static_cast<int>(seeds.size()));
}

// Strips are read together with the strips that follow them in the file: strips in order, in reverse, with
// bytes between them, all on the same bytes, or one strip larger than any such read give the same pixels,
// uncompressed and PackBits, from memory and from a file.
TEST(TiffReader, StripsAnywhereInTheFile) {
  // 3000-byte rows, 720 KB in all; rows repeat every 7, so that strips of 7 rows are all alike.
  const uint32_t width = 1000, height = 240;
  const size_t rowBytes = 3 * width;
  Bytes rgb(rowBytes * height);
  for (size_t y = 0; y < height; ++y)
    for (size_t i = 0; i < rowBytes; ++i)
      rgb[y * rowBytes + i] = static_cast<uint8_t>(i % 300 < 90 ? y % 7 : i * 7 + y % 7);
  // PackBits of one row: runs where the row repeats its byte, literals of at most 128 bytes elsewhere.
  auto packBits = [&](size_t y) {
    Bytes out;
    const uint8_t* row = rgb.data() + y * rowBytes;
    for (size_t i = 0; i < rowBytes;) {
      size_t run = 1;
      while (i + run < rowBytes && run < 128 && row[i + run] == row[i]) ++run;
      if (run >= 3) {
        out.push_back(static_cast<uint8_t>(257 - run));
        out.push_back(row[i]);
        i += run;
        continue;
      }
      const size_t n = std::min<size_t>(128, rowBytes - i);
      out.push_back(static_cast<uint8_t>(n - 1));
      out.insert(out.end(), row + i, row + i + n);
      i += n;
    }
    return out;
  };
  TempDir dir;
  for (const uint32_t compression : {1u, 32773u}) {
    for (const uint32_t rowsPerStrip : {1u, 7u, height}) {
      const uint32_t strips = (height + rowsPerStrip - 1) / rowsPerStrip;
      std::vector<Bytes> data(strips);
      for (uint32_t s = 0; s < strips; ++s)
        for (uint32_t y = s * rowsPerStrip; y < std::min(height, (s + 1) * rowsPerStrip); ++y) {
          const Bytes row = compression == 1 ? Bytes(rgb.begin() + y * rowBytes, rgb.begin() + (y + 1) * rowBytes)
                                             : packBits(y);
          data[s].insert(data[s].end(), row.begin(), row.end());
        }
      for (const std::string layout : {"in order", "reversed", "apart", "shared"}) {
        if (layout == "shared" && rowsPerStrip != 7) continue;
        SCOPED_TRACE(std::to_string(compression) + " " + std::to_string(rowsPerStrip) + " " + layout);
        Bytes pixels;
        std::vector<uint32_t> offsets(strips), counts(strips);
        for (uint32_t k = 0; k < strips; ++k) {
          const uint32_t s = layout == "reversed" ? strips - 1 - k : k;
          counts[s] = static_cast<uint32_t>(data[s].size());
          if (layout == "shared") {
            offsets[s] = 8;  // the last strip's rows are the first rows of every other strip
            if (k == 0) pixels = data[0];
            continue;
          }
          if (layout == "apart") pixels.insert(pixels.end(), 5 + k % 3, 0xEE);
          offsets[s] = static_cast<uint32_t>(8 + pixels.size());
          pixels.insert(pixels.end(), data[s].begin(), data[s].end());
        }
        TiffBuilder file = TiffBuilder::Basic(width, height, 8, 3, 2, pixels);
        file.Set(259, 3, {compression}).Set(278, 4, {rowsPerStrip}).Set(273, 4, offsets).Set(279, 4, counts);
        const Bytes bytes = file.Build();
        Loaded fromMemory = LoadTiffBytes(bytes);
        ASSERT_CODE(fromMemory.error, EC_OK);
        EXPECT_TRUE(RgbOf(fromMemory.handle) == rgb);
        kel_test::WriteFileBytes(dir / "strips.tif", bytes);
        Loaded fromFile = LoadTiff(dir / "strips.tif");
        ASSERT_CODE(fromFile.error, EC_OK);
        EXPECT_TRUE(RgbOf(fromFile.handle) == rgb);
      }
    }
  }
}

// Pictures larger than the caches (colour ones go into place past them, with streaming stores): the same
// pixels whether their rows start on 16-byte boundaries or not, uncompressed and PackBits, one sample, three
// and four.
TEST(TiffReader, LargePictures) {
  struct Picture {
    int width, height, bits;
  };
  // Rows of 6144 bytes; of 4100 bytes, 4 past a boundary; of 2100 grey bytes.
  for (const Picture p : {Picture{2048, 1100, 24}, Picture{1366, 1100, 24}, Picture{2100, 2100, 8}}) {
    SCOPED_TRACE(p.width);
    Dib dib(p.width, p.height, p.bits, p.bits == 8 ? kel_test::GreyRamp(8).data() : nullptr);
    dib.Fill([](int64_t y, int64_t i) { return (i / 3) % 97 < 40 ? y / 5 : i * 13 + y; });
    for (const uint8_t compression : {CP_NONE, CP_PACKBITS}) {
      Loaded l = LoadTiffBytes(SaveTiffBytes(dib, compression));
      ASSERT_CODE(l.error, EC_OK);
      EXPECT_TRUE(RgbOf(l.handle) == dib.Rgb()) << int{compression};
    }
  }
  const uint32_t side = 1100;
  Bytes rgba(size_t{side} * side * 4);
  for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = static_cast<uint8_t>(i % 4 == 3 ? i / 4 : i * 7);
  Loaded l = LoadTiffBytes(TiffBuilder::Basic(side, side, 8, 4, 2, rgba).Build());
  ASSERT_CODE(l.error, EC_OK);
  Bytes rgb, alpha;
  for (size_t i = 0; i < rgba.size(); ++i) (i % 4 == 3 ? alpha : rgb).push_back(rgba[i]);
  EXPECT_TRUE(RgbOf(l.handle) == rgb);
  EXPECT_TRUE(FourthBytes(l.handle) == alpha);
}

// A reader reports its progress per strip; cancelling stops it with EC_USERCANCEL and leaves no bitmap.
TEST(TiffReader, ProgressAndCancel) {
  Dib dib(10, 50, 8, kel_test::GreyRamp(8).data());
  TMemoryStream stream;
  TkelTIFFImage writer;
  writer.SetCompression(CP_PACKBITS);
  writer.SetDibHandle(dib.handle());
  writer.WriteImage(&stream);
  for (int cancelAt : {1000, 50}) {
    stream.SetPosition(0);
    TkelTIFFImage tiff;
    std::vector<int> seen;
    tiff.OnProgress = [&](TkelImageFile*, int percent, bool& cancel) {
      seen.push_back(percent);
      cancel = percent >= cancelAt;
    };
    tiff.ReadImage(&stream);
    if (cancelAt > 100) {
      EXPECT_CODE(tiff.Error(), EC_OK);
      EXPECT_EQ(seen, (std::vector<int>{25, 50, 75, 100}));
    } else {
      EXPECT_CODE(tiff.Error(), EC_USERCANCEL);
      EXPECT_EQ(tiff.DibHandle(), nullptr);
    }
  }
}

}  // namespace
