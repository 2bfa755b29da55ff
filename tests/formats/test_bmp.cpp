/*
 * Tests the BMP writer and reader. Images of every written depth and compression are saved, their
 * header fields checked, and the files read back by our reader and by PIL and ImageMagick. Files
 * made by other encoders and by hand check what the reader accepts, and malformed files check the
 * error code each refusal gives. ReadBmp and MakeBmp feed the reader tests. DecodeAllWithConvert
 * and kel_test::PilDecodeAll run only after every file exists, so each tool starts a few processes
 * instead of one per file.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <sstream>
#include <vector>

#include "format_test_util.h"
#include "formats/kelBmpImage.h"
#include "platform/byteorder.h"
#include "outside_tools.h"

namespace {

using kel_test::Dib;
using kel_test::Picture;
using kel_test::RgbOf;
using kel_test::TempDir;
using Bytes = std::vector<uint8_t>;

// Decodes many files with ImageMagick, one convert per file, into top-down RGB; any complaint counts as a
// failure.
// ImageMagick's reading of many files, a batch of them per process (one process per file made this the
// slowest test): sizes from one identify, pixels from one mogrify into a folder beside the files. A file
// counts as read only when ImageMagick named it in no complaint.
std::map<std::string, Picture> DecodeAllWithConvert(const std::vector<std::string>& files) {
  // Each batch costs one identify and one mogrify process; 100 files give batches of 48, 48 and 4.
  constexpr size_t kBatch = 48;
  std::map<std::string, Picture> result;
  for (size_t first = 0; first < files.size(); first += kBatch) {
    const std::vector<std::string> batch(files.begin() + static_cast<std::ptrdiff_t>(first),
                                         files.begin() + static_cast<std::ptrdiff_t>(std::min(files.size(), first + kBatch)));
    // The output folder comes from the first file of the batch: "/tmp/x/a.bmp" gives "/tmp/x/im".
    const std::string folder = batch.front().substr(0, batch.front().find_last_of('/')) + "/im";
    std::string names;
    for (const auto& f : batch) names += " '" + f + "'";
    std::string sizes, complaints;
    // Each line holds width, height and the path as given. The exit code is ignored, so a file
    // identify cannot read gets no line and no map entry.
    kel_test::Run("/usr/bin/identify -format '%w %h %i\\n'" + names + " 2>/dev/null", &sizes);
    kel_test::Run("mkdir -p '" + folder + "' && /usr/bin/mogrify -path '" + folder + "' -depth 8 -format rgb" + names + " 2>&1",
                  &complaints);
    std::istringstream lines(sizes);
    std::string name;
    int w, h;
    while (lines >> w >> h >> name) {
      const std::string base = name.substr(name.find_last_of('/') + 1);
      // The last extension is replaced, so "a.b.bmp" becomes folder + "/a.b.rgb".
      const std::string rgb = folder + "/" + base.substr(0, base.find_last_of('.')) + ".rgb";
      Picture d;
      // A file counts as read only when its .rgb output exists and its base name appears in no
      // complaint. Its pixels are loaded only then.
      d.ok = kel_test::FileExists(rgb) && complaints.find(base) == std::string::npos;
      d.width = w;
      d.height = h;
      if (d.ok) d.rgb = kel_test::ReadFileBytes(rgb);
      result[name] = d;
    }
  }
  return result;
}

// 16-bit channels are widened differently by each decoder: compare their top five bits.
bool SameRgb(const Bytes& a, const Bytes& b, bool fiveBits) {
  // With fiveBits each byte is shifted right by three, so 0xF8 and 0xFF (both 31) match but 0xF7
  // and 0xF8 do not.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fiveBits ? (a[i] >> 3) != (b[i] >> 3) : a[i] != b[i]) return false;
  return true;
}

// Uses a fresh reader per file. The caller owns the returned handle and frees it with
// DeleteObject, and error receives the reader's code even when the handle is null.
HBITMAP ReadBmp(const std::string& file, TkelErrorCode& error) {
  TkelBmpImage bmp;
  HBITMAP h = bmp.LoadFromFile(file);
  error = bmp.Error();
  return h;
}

// One file to write. xres goes into the header at offset 38 and is read back there.
struct WriterCase {
  std::string name;
  int bits;
  bool grey;
  int32_t width, height;
  uint8_t compression;
  int32_t xres;
};

// Every depth, widths around the byte and word boundaries, one row and many, uncompressed and run-length
// coded: what we write is read back pixel for pixel by PIL and by ImageMagick, and by our own reader.
TEST(Bmp, EveryVariantWeWriteReadsBackInPilImageMagickAndOurReader) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil() && kel_test::HaveConvert(), "PIL or ImageMagick");
  TempDir dir;
  std::vector<WriterCase> cases;
  // Each depth with its palette kind and the run-length scheme that fits it. CP_NONE marks depths
  // without one, for which the compression loop stops after its first pass.
  const struct {
    int bits;
    bool grey;
    uint8_t rle;
  } depths[] = {{1, true, CP_NONE}, {4, true, CP_RLE4}, {4, false, CP_RLE4}, {8, true, CP_RLE8},
                {8, false, CP_RLE8}, {16, false, CP_NONE}, {24, false, CP_NONE}, {32, false, CP_NONE}};
  for (const auto& d : depths) {
    // Widths 1 to 9 cross byte and four-byte row boundaries at every depth; 2048 makes long rows.
    for (int32_t width : {1, 2, 3, 4, 5, 7, 8, 9, 2048}) {
      for (int32_t height : {1, 2, 17}) {
        if (width == 2048 && height == 17) continue;
        // For run-length depths both settings are written. The break after the run-length pass
        // ends the loop, so a CP_NONE depth writes once, not twice. That gives 26 files per plain
        // depth and 43 per run-length depth, 319 in all.
        for (uint8_t compression : {uint8_t{CP_NONE}, d.rle}) {
          if (compression == CP_NONE && d.rle != CP_NONE && height == 2) continue;  // keep the matrix lean
          std::ostringstream name;
          name << "b" << d.bits << (d.grey ? "g" : "p") << "_w" << width << "_h" << height << "_c" << int{compression} << ".bmp";
          // A nonzero resolution appears only in the two-row cases.
          cases.push_back({name.str(), d.bits, d.grey, width, height, compression, height == 2 ? 3780 : 0});
          if (compression == d.rle) break;
        }
      }
    }
  }
  // A fixed seed keeps the pixels the same on every run.
  std::mt19937 rng(2024);
  std::vector<std::string> files;
  std::map<std::string, Bytes> expected;
  for (const auto& c : cases) {
    // An empty palette is passed as null.
    const auto colors = c.grey ? kel_test::GreyRamp(c.bits) : kel_test::ColourPalette(c.bits, static_cast<uint32_t>(c.width));
    Dib dib(c.width, c.height, c.bits, colors.empty() ? nullptr : colors.data(), c.xres);
    // Pure noise, a gradient, or a constant fill with random specks, so the run-length coder meets
    // literals, runs and mixes of both.
    const int kind = static_cast<int>(rng() % 3);
    dib.Fill([&](int64_t y, int64_t i) {
      if (c.bits == 16) return static_cast<uint8_t>(i & 1 ? rng() & 0x7F : rng());  // 5-5-5: top bit clear
      if (kind == 0) return static_cast<uint8_t>(rng());
      if (kind == 1) return static_cast<uint8_t>((i / 7 + y) * 37);
      return static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0x33);
    });
    TkelBmpImage bmp;
    bmp.SetCompression(c.compression);
    const std::string file = dir / c.name;
    bmp.SaveToFile(file, dib.handle());
    ASSERT_EQ(bmp.Error(), EC_OK) << c.name;
    files.push_back(file);
    // The section's own RGB is the reference for all three readers.
    expected[file] = dib.Rgb();

    // The headers: bfSize is the file's length, the resolution is the section's.
    const Bytes bytes = kel_test::ReadFileBytes(file);
    ASSERT_GE(bytes.size(), 54u);
    // bfSize, at offset 2, equals the file length.
    EXPECT_EQ(LoadLE32(bytes.data() + 2), bytes.size()) << c.name;
    // bfOffBits: 54 header bytes plus four per palette entry, so 1078 for 8 bits.
    EXPECT_EQ(LoadLE32(bytes.data() + 10), 54u + 4 * DibColorCount(c.bits)) << c.name;
    // The BMP codes are 1 for RLE8, 2 for RLE4 and 0 for uncompressed.
    EXPECT_EQ(LoadLE32(bytes.data() + 30), c.compression == CP_RLE8 ? 1u : c.compression == CP_RLE4 ? 2u : 0u);
    // biSizeImage is the section's size when uncompressed, otherwise every byte after the pixel
    // offset.
    EXPECT_EQ(LoadLE32(bytes.data() + 34), c.compression == CP_NONE ? dib.size() : bytes.size() - LoadLE32(bytes.data() + 10));
    EXPECT_EQ(static_cast<int32_t>(LoadLE32(bytes.data() + 38)), c.xres);

    TkelErrorCode error;
    HBITMAP back = ReadBmp(file, error);
    ASSERT_EQ(error, EC_OK) << c.name;
    EXPECT_EQ(RgbOf(back), expected[file]) << "our reader, " << c.name;
    DeleteObject(back);
  }
  // Both outside decoders run only once all files are written.
  const auto pil = kel_test::PilDecodeAll(files, dir.path());
  const auto im = DecodeAllWithConvert(files);
  for (const auto& c : cases) {
    const std::string file = dir / c.name;
    for (const auto* tool : {&pil, &im}) {
      const char* toolName = tool == &pil ? "PIL" : "ImageMagick";
      auto it = tool->find(file);
      // A missing or failed decode is fatal, since the width and pixel checks below would be
      // meaningless.
      ASSERT_TRUE(it != tool->end() && it->second.ok) << toolName << " cannot read " << c.name;
      EXPECT_EQ(it->second.width, c.width);
      EXPECT_EQ(it->second.height, c.height);
      // 16-bit files compare only the top five bits of each channel.
      EXPECT_TRUE(SameRgb(it->second.rgb, expected[file], c.bits == 16)) << toolName << " reads other pixels in " << c.name;
    }
  }
}

TEST(Bmp, HeaderLayoutOfTheMainRoad) {
  TempDir dir;
  {
    const auto grey = kel_test::GreyRamp(8);
    Dib dib(640, 480, 8, grey.data());
    TkelBmpImage bmp;
    bmp.SaveToFile(dir / "a.bmp", dib.handle());
    const Bytes b = kel_test::ReadFileBytes(dir / "a.bmp");
    // 14 + 40 + 1024 + 307200 = 308278. 640 bytes per row is already a multiple of four, so there
    // is no padding.
    EXPECT_EQ(b.size(), 14u + 40 + 1024 + 640 * 480);
    EXPECT_EQ(LoadLE32(b.data() + 10), 1078u);
    EXPECT_EQ(LoadLE32(b.data() + 2), b.size());
  }
  {
    // A run-length file far smaller than the window: both sizes patched into the headers.
    const auto grey = kel_test::GreyRamp(8);
    Dib dib(64, 64, 8, grey.data());
    TkelBmpImage bmp;
    bmp.SetCompression(CP_RLE8);
    bmp.SaveToFile(dir / "r.bmp", dib.handle());
    const Bytes b = kel_test::ReadFileBytes(dir / "r.bmp");
    // The header checks below must hold for a file this small.
    EXPECT_LT(b.size(), 65535u);
    EXPECT_EQ(LoadLE32(b.data() + 2), b.size());
    EXPECT_EQ(LoadLE32(b.data() + 34), b.size() - 1078);
    // The stream must end with 0, 1, the run-length end-of-bitmap code.
    EXPECT_EQ(Bytes(b.end() - 2, b.end()), (Bytes{0, 1}));
  }
  {
    Dib dib(3, 2, 24);
    TkelBmpImage bmp;
    bmp.SaveToFile(dir / "c.bmp", dib.handle());
    const Bytes b = kel_test::ReadFileBytes(dir / "c.bmp");
    EXPECT_EQ(LoadLE32(b.data() + 10), 54u);
    // 3 × 3 = 9 pixel bytes round up to a 12-byte row.
    EXPECT_EQ(b.size(), 54u + 2 * 12);  // rows of 9 pixel bytes and 3 padding bytes
    Dib d32(3, 2, 32);
    bmp.SaveToFile(dir / "d.bmp", d32.handle());
    const Bytes b32 = kel_test::ReadFileBytes(dir / "d.bmp");
    EXPECT_EQ(LoadLE32(b32.data() + 10), 54u);
    // 32-bit sections are written uncompressed too, with no bit-field masks.
    EXPECT_EQ(LoadLE32(b32.data() + 30), BI_RGB);
  }
}

TEST(Bmp, WriterRefusesWhatItCannotWrite) {
  TempDir dir;
  struct Case {
    const char* why;
    int bits;
    uint8_t compression;
    TkelErrorCode error;
  } cases[] = {
      {"RLE8 of a 24-bit image would read past its rows", 24, CP_RLE8, EC_COMPRESSCOLOR},
      {"RLE8 of a 4-bit image", 4, CP_RLE8, EC_COMPRESSCOLOR},
      {"RLE4 of an 8-bit image", 8, CP_RLE4, EC_COMPRESSCOLOR},
      {"a compression BMP does not have", 8, CP_TARGARLE, EC_BADCOMPRESSION},
  };
  for (const auto& c : cases) {
    // A 5×5 section of the case's depth; the writer sees its pixel format through the handle.
    Dib dib(5, 5, c.bits);
    TMemoryStream stream;
    TkelBmpImage bmp;
    bmp.SetCompression(c.compression);
    bmp.SetDibHandle(dib.handle());
    bmp.WriteImage(&stream);
    EXPECT_EQ(bmp.Error(), c.error) << c.why;
    if (c.error == EC_COMPRESSCOLOR) {
      // A compression that does not fit the depth is refused before any byte is written.
      EXPECT_EQ(stream.Size(), 0) << c.why;
    }
    if (c.error == EC_BADCOMPRESSION) {
      // An unknown compression is found only after the 54 header bytes are out.
      EXPECT_EQ(stream.Size(), 54) << "headers first, then the error";
    }
  }
  // A handle that is no section: nothing written.
  TMemoryStream stream;
  TkelBmpImage bmp;
  // An arbitrary value that names no section.
  bmp.SetDibHandle(reinterpret_cast<HBITMAP>(0x1234));
  bmp.WriteImage(&stream);
  EXPECT_EQ(bmp.Error(), EC_INVALIDHANDLE);
  EXPECT_EQ(stream.Size(), 0);
  // The same object is reused, and each call replaces its error code.
  bmp.WriteImage(nullptr);
  EXPECT_EQ(bmp.Error(), EC_FILENOTOPEN);
}

// Files written by other encoders: PIL's and ImageMagick's variants, the OS/2 header, and the corpus.
TEST(Bmp, ReadsFilesOfIndependentEncoders) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil() && kel_test::HaveConvert(), "PIL or ImageMagick");
  TempDir dir;
  const std::string src = dir / "src.ppm";
  // A 37×23 source: 111 bytes per row pads to 112 in a 24-bit BMP. Red is random except where (x/5
  // + y) % 3 is 0, where it is 200, giving both runs and noise.
  ASSERT_EQ(kel_test::Run("/usr/bin/python3 -c \"from PIL import Image; import random; random.seed(3); "
                          "im=Image.new('RGB',(37,23)); im.putdata([(random.randrange(256) if (x//5+y)%3 else 200, (x*7)%256, (y*11)%256) "
                          "for y in range(23) for x in range(37)]); im.save('" + src + "')\""),
            0);
  const std::string gray = dir / "src.pgm";
  // The grey copy feeds the 8-bit palette and RLE8 fixtures.
  ASSERT_EQ(kel_test::Run("/usr/bin/convert '" + src + "' -colorspace Gray '" + gray + "'"), 0);
  const struct {
    const char* name;
    std::string make;
  } fixtures[] = {
      {"pil_1.bmp", "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + src + "').convert('1').save('OUT')\""},
      {"pil_L.bmp", "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + src + "').convert('L').save('OUT')\""},
      {"pil_P.bmp", "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + src + "').convert('P', palette=Image.ADAPTIVE, colors=7).save('OUT')\""},
      {"pil_RGB.bmp", "/usr/bin/python3 -c \"from PIL import Image; Image.open('" + src + "').save('OUT')\""},
      {"im_pal8.bmp", "/usr/bin/convert '" + gray + "' -type Palette BMP3:OUT"},
      {"im_pal4.bmp", "/usr/bin/convert '" + src + "' -colors 16 BMP3:OUT"},
      {"im_rle8.bmp", "/usr/bin/convert '" + gray + "' -type Palette -compress RLE BMP3:OUT"},
      {"im_rle8c.bmp", "/usr/bin/convert '" + src + "' -colors 200 -compress RLE BMP3:OUT"},
      {"im_os2.bmp", "/usr/bin/convert '" + src + "' -colors 100 -type Palette BMP2:OUT"},
      {"im_24.bmp", "/usr/bin/convert '" + src + "' BMP3:OUT"},
  };
  std::vector<std::string> files;
  for (const auto& f : fixtures) {
    const std::string out = dir / f.name;
    std::string cmd = f.make;
    // Only the first "OUT" in each command is replaced with the output path.
    cmd.replace(cmd.find("OUT"), 3, out);
    ASSERT_EQ(kel_test::Run(cmd + " 2>&1"), 0) << f.name;
    files.push_back(out);
  }
  for (const char* corpus : {"shira_bird8.bmp", "vgl_6434_0018a.bmp", "vgl_6548_0026a.bmp"})
    files.push_back(std::string(KEL_CORPORA_DIR) + "/bmp/" + corpus);
  // PIL alone is the reference here; ImageMagick only makes some of the fixtures.
  const auto pil = kel_test::PilDecodeAll(files, dir.path());
  for (const auto& file : files) {
    TkelErrorCode error;
    HBITMAP h = ReadBmp(file, error);
    ASSERT_EQ(error, EC_OK) << file;
    ASSERT_TRUE(pil.at(file).ok) << file;
    EXPECT_EQ(RgbOf(h), pil.at(file).rgb) << file;
    DeleteObject(h);
  }
  // ImageMagick's default header (108 or 124 bytes) is not one we read.
  const std::string v5 = dir / "im_v5.bmp";
  // Without a BMP2: or BMP3: prefix, convert writes its default header.
  ASSERT_EQ(kel_test::Run("/usr/bin/convert '" + src + "' '" + v5 + "'"), 0);
  TkelErrorCode error;
  EXPECT_EQ(ReadBmp(v5, error), nullptr);
  EXPECT_EQ(error, EC_BADFORMAT);
}

// Hand-made files: what other writers may do, and what a hostile file may claim.
Bytes MakeBmp(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const Bytes& table, const Bytes& pixels,
              uint32_t clrUsed = 0, int64_t offBitsDelta = 0) {
  // Starts from 54 zero bytes, so biSizeImage and the resolutions stay zero. bfOffBits is 54 plus
  // the table plus offBitsDelta; a delta of 1000 on a 62-byte 24-bit file points far past its end.
  Bytes b(54, 0);
  b[0] = 'B';
  b[1] = 'M';
  StoreLE32(b.data() + 10, static_cast<uint32_t>(54 + table.size() + offBitsDelta));
  StoreLE32(b.data() + 14, 40);
  StoreLE32(b.data() + 18, static_cast<uint32_t>(width));
  StoreLE32(b.data() + 22, static_cast<uint32_t>(height));
  StoreLE16(b.data() + 26, 1);
  StoreLE16(b.data() + 28, bits);
  StoreLE32(b.data() + 30, compression);
  StoreLE32(b.data() + 46, clrUsed);
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), pixels.begin(), pixels.end());
  // bfSize is patched last, once table and pixels are appended.
  StoreLE32(b.data() + 2, static_cast<uint32_t>(b.size()));
  return b;
}

TEST(Bmp, ReaderHandlesOddButValidFiles) {
  TempDir dir;
  // Top-down rows come out bottom-up.
  {
    // Rows of three 8-bit pixels pad to four bytes.
    const Bytes pixels = {1, 2, 3, 0, 4, 5, 6, 0};  // top row 1 2 3, bottom row 4 5 6 (8-bit, width 3)
    Bytes table(1024, 0);
    // A grey table: entry i is blue, green and red all i.
    for (int i = 0; i < 256; ++i) table[4 * i] = table[4 * i + 1] = table[4 * i + 2] = static_cast<uint8_t>(i);
    kel_test::WriteFileBytes(dir / "td.bmp", MakeBmp(3, -2, 8, BI_RGB, table, pixels));
    TkelErrorCode error;
    HBITMAP h = ReadBmp(dir / "td.bmp", error);
    ASSERT_EQ(error, EC_OK);
    DIBSECTION ds{};
    GetDibSection(h, &ds);
    // The reader flips top-down files, so memory starts with the file's bottom row, 4 5 6.
    EXPECT_GT(ds.dsBmih.biHeight, 0);
    const auto* bits = static_cast<const uint8_t*>(ds.dsBm.bmBits);
    EXPECT_EQ(Bytes(bits, bits + 8), (Bytes{4, 5, 6, 0, 1, 2, 3, 0}));
    DeleteObject(h);
  }
  // A 24-bit file claiming four billion colours reads as what it is.
  {
    // A 2×1 24-bit row is 6 bytes padded to 8. The huge biClrUsed must not make the reader expect
    // a colour table.
    Bytes pixels(8, 0x7F);
    kel_test::WriteFileBytes(dir / "clr.bmp", MakeBmp(2, 1, 24, BI_RGB, {}, pixels, 0xFFFFFFFF));
    TkelErrorCode error;
    HBITMAP h = ReadBmp(dir / "clr.bmp", error);
    EXPECT_EQ(error, EC_OK);
    DeleteObject(h);
  }
  // A short colour table (biClrUsed) and BI_BITFIELDS with the 5-5-5 masks.
  {
    // Entries are blue, green, red, reserved. Pixel bytes 1, 0 select green and then red; the last
    // two bytes pad the row.
    const Bytes table = {0, 0, 255, 0, 0, 255, 0, 0};  // red, green
    kel_test::WriteFileBytes(dir / "short.bmp", MakeBmp(2, 1, 8, BI_RGB, table, {1, 0, 0, 0}, 2));
    TkelErrorCode error;
    HBITMAP h = ReadBmp(dir / "short.bmp", error);
    ASSERT_EQ(error, EC_OK);
    EXPECT_EQ(RgbOf(h), (Bytes{0, 255, 0, 255, 0, 0}));
    DeleteObject(h);
    Bytes masks(12);
    // 5-5-5 masks. The little-endian pixels 0x7C00 and 0x001F are full red and full blue, and 31
    // widens to 255.
    StoreLE32(masks.data(), 0x7C00);
    StoreLE32(masks.data() + 4, 0x03E0);
    StoreLE32(masks.data() + 8, 0x001F);
    kel_test::WriteFileBytes(dir / "bf.bmp", MakeBmp(2, 1, 16, BI_BITFIELDS, masks, {0x00, 0x7C, 0x1F, 0x00}));
    h = ReadBmp(dir / "bf.bmp", error);
    ASSERT_EQ(error, EC_OK);
    EXPECT_EQ(RgbOf(h), (Bytes{255, 0, 0, 0, 0, 255}));
    DeleteObject(h);
  }
  // An OS/2 file with three-byte colour entries.
  {
    // The file header gives pixel offset 32 (14 + 12 + 6); a 12-byte core header follows with
    // width 2, height 1, one plane and 1 bit per pixel.
    Bytes b = {'B', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 0, 0, 12, 0, 0, 0, 2, 0, 1, 0, 1, 0, 1, 0};
    const Bytes table = {10, 20, 30, 40, 50, 60};
    b.insert(b.end(), table.begin(), table.end());
    // Bits 0 then 1 of 0x40 pick entry 0 (R30 G20 B10) and entry 1 (R60 G50 B40), matching the
    // expected RGB.
    b.insert(b.end(), {0x40, 0, 0, 0});
    StoreLE32(b.data() + 2, static_cast<uint32_t>(b.size()));
    kel_test::WriteFileBytes(dir / "os2.bmp", b);
    TkelBmpImage bmp;
    HBITMAP h = bmp.LoadFromFile(dir / "os2.bmp");
    ASSERT_EQ(bmp.Error(), EC_OK);
    EXPECT_TRUE(bmp.IsOS2());
    RGBQUAD c[2];
    GetDIBColorTable(h, 0, 2, c);
    EXPECT_EQ(c[1].rgbBlue, 40);
    EXPECT_EQ(c[1].rgbRed, 60);
    // The three-byte entries are widened with a zero reserved byte.
    EXPECT_EQ(c[1].rgbReserved, 0);
    EXPECT_EQ(RgbOf(h), (Bytes{30, 20, 10, 60, 50, 40}));
    DeleteObject(h);
  }
}

// Takes a copy, so the original bytes stay whole.
Bytes Truncated(Bytes b, size_t n) {
  b.resize(n);
  return b;
}

TEST(Bmp, ReaderRefusesMalformedFilesWithTheirCodes) {
  TempDir dir;
  const Bytes grey(1024, 0);
  Bytes masks565(12);
  // 5-6-5 masks, refused with EC_BADCOMPRESSION while 5-5-5 is read.
  StoreLE32(masks565.data(), 0xF800);
  StoreLE32(masks565.data() + 4, 0x07E0);
  StoreLE32(masks565.data() + 8, 0x001F);
  // A valid 24-bit file whose header size is then patched to 108.
  Bytes v5 = MakeBmp(2, 2, 24, BI_RGB, {}, Bytes(16));
  StoreLE32(v5.data() + 14, 108);
  struct Case {
    const char* why;
    Bytes file;
    TkelErrorCode error;
  } cases[] = {
      {"a 108-byte header", v5, EC_BADFORMAT},
      {"not a bitmap", Bytes{'P', '6', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 40, 0, 0, 0}, EC_BADFORMAT},
      {"shorter than its file header", Bytes{'B', 'M', 0}, EC_READFROMFILE},
      {"a header cut short", Truncated(MakeBmp(2, 2, 24, BI_RGB, {}, {}), 30), EC_READFROMFILE},
      {"pixel data cut short", MakeBmp(4, 4, 24, BI_RGB, {}, Bytes(40)), EC_ENDOFFILE},
      {"a size the file cannot hold", MakeBmp(60000, 60000, 24, BI_RGB, {}, Bytes(100)), EC_ENDOFFILE},
      {"a run-length image beyond the limits", MakeBmp(1 << 20, 1 << 20, 8, BI_RLE8, grey, {0, 1}), EC_MEMORY},
      {"a negative width", MakeBmp(-5, 2, 24, BI_RGB, {}, Bytes(40)), EC_BADFORMAT},
      {"a zero height", MakeBmp(5, 0, 24, BI_RGB, {}, Bytes(40)), EC_BADFORMAT},
      {"two bits per pixel", MakeBmp(4, 1, 2, BI_RGB, Bytes(16), Bytes(4)), EC_BITDEPTH},
      {"5-6-5 bit fields", MakeBmp(2, 1, 16, BI_BITFIELDS, masks565, Bytes(4)), EC_BADCOMPRESSION},
      {"a compressed payload we do not decode", MakeBmp(2, 1, 24, 4, {}, Bytes(8)), EC_BADCOMPRESSION},
      {"RLE8 in a 24-bit file", MakeBmp(2, 1, 24, BI_RLE8, {}, {0, 1}), EC_BADCOMPRESSION},
      {"run-length rows stored top-down", MakeBmp(2, -2, 8, BI_RLE8, grey, {0, 1}), EC_BADFORMAT},
      {"pixel offset past the end", MakeBmp(2, 1, 24, BI_RGB, {}, Bytes(8), 0, 1000), EC_BADFORMAT},
      {"pixel offset inside the header", MakeBmp(2, 1, 24, BI_RGB, {}, Bytes(8), 0, -20), EC_BADFORMAT},
      {"a run-length stream cut short", MakeBmp(4, 2, 8, BI_RLE8, grey, {4, 1, 0, 0, 2}), EC_ENDOFDATA},
  };
  // Counting live GDI objects before and after shows that each refusal frees any bitmap it made.
  const size_t liveBefore = LiveGdiObjects();
  for (const auto& c : cases) {
    // Every case overwrites the same path.
    kel_test::WriteFileBytes(dir / "bad.bmp", c.file);
    TkelErrorCode error;
    HBITMAP h = ReadBmp(dir / "bad.bmp", error);
    EXPECT_EQ(h, nullptr) << c.why;
    EXPECT_EQ(error, c.error) << c.why;
  }
  EXPECT_EQ(LiveGdiObjects(), liveBefore) << "a failed read leaves no bitmap behind";
}

}  // namespace
