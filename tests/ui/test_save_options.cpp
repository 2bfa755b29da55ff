// The compression options without widgets: every format with the colour formats and stored values that
// decide its page, and what OK writes back. The stored values go through the real registry store, so the
// table also checks the section names, value names and decimal text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/exceptions.h"
#include "platform/registry.h"
#include "ui/kelCompressOptions.h"

namespace {

using Names = std::set<std::string>;
using Stored = std::map<std::string, std::string>;

// Each test gets a store folder of its own, so ctest -j runs cannot meet in one store.
class CompressRegistry : public ::testing::Test {
 protected:
  // Gives each test its own store folder. The base folder is read once from KELBROOK_REGISTRY_DIR,
  // or the system temp folder when that is unset or empty. The suite and test name are appended to
  // it, the folder is wiped, and the variable is pointed at it for the registry store to use.
  void SetUp() override {
    // The folder the test runner gave, taken once: later tests of this process see the changed variable.
    static const std::string base = [] {
      // An empty value counts as unset, so a runner that exports the variable blank still gets the
      // temp folder.
      const char* dir = std::getenv("KELBROOK_REGISTRY_DIR");
      return std::string(dir && *dir ? dir : std::filesystem::temp_directory_path().string());
    }();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = std::filesystem::path(base) /
           (std::string(info->test_suite_name()) + "." + info->name());
    // The wipe keeps values left by an earlier run of the same test out of this one. A folder that
    // does not exist yet is no error for remove_all.
    std::filesystem::remove_all(dir_);
    // Overwriting is required here: the variable still holds the previous test's folder. That is
    // also why the base above is kept in a static and never read from the variable again.
    setenv("KELBROOK_REGISTRY_DIR", dir_.c_str(), 1);
  }

  // One TRegIniFile serves the whole process and is built on first use. Every call opens
  // kCompressRegistryKey again (with the second argument true) before handing it out, so Store and
  // Section always work on that key.
  static TRegIniFile& Key() {
    static TRegIniFile reg(HKEY_LOCAL_MACHINE);
    reg.OpenKey(kCompressRegistryKey, true);
    return reg;
  }
  // The section is erased first, so after this call it holds exactly the listed values. An empty
  // map leaves it empty, and setup then sees only defaults. Values go in as text, so rows can
  // store "-1", "300" or "abc" as they are.
  static void Store(const std::string& section, const Stored& values) {
    Key().EraseSection(section);
    for (const auto& [name, text] : values) Key().WriteString(section, name, text);
  }
  // Every value of a section, as stored.
  static Stored Section(const std::string& section) {
    Stored out;
    // Every name listed by ReadSection is read back as a string. The fallback "?" would only show
    // up if a listed name could not be read, and it would then fail the comparison.
    for (const std::string& name : Key().ReadSection(section)) out[name] = Key().ReadString(section, name, "?");
    return out;
  }

  std::filesystem::path dir_;
};

// The index into CompressButtons is also the id given to Enabled, so the table order and the
// options' button ids must agree. Only buttons of the given page count, and the result is a set,
// so order never matters.
Names EnabledOn(const TkelCompressOptions& o, TkelCompressPage page) {
  Names out;
  const auto& buttons = CompressButtons();
  for (size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i].Page == page && o.Enabled(static_cast<int>(i))) out.insert(buttons[i].Name);
  return out;
}

// Built like EnabledOn, but it asks Checked for each button of the page.
Names CheckedOn(const TkelCompressOptions& o, TkelCompressPage page) {
  Names out;
  const auto& buttons = CompressButtons();
  for (size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i].Page == page && o.Checked(static_cast<int>(i))) out.insert(buttons[i].Name);
  return out;
}

// Passed as the image to run a setup with no image at all. Several rows use it to show which steps
// need the colour format.
constexpr std::optional<TkelImageFormat> kNoImage = std::nullopt;

// One row of the setup table. The enabled and checked sets are compared only when page is not
// CPG_NONE.
struct SetupCase {
  const char* why;
  TkelFileFormat format;
  std::optional<TkelImageFormat> image;
  Stored stored;  // in the format's section
  TkelCompressPage page;
  Names enabled;
  Names checked;
  int compression;
  int quality;
  bool interlaced;
  // Left at -1 in every non-PNG row, so those rows also check that no PNG quality item is chosen.
  int pngItem = -1;
};

// Start values before every case: compression 4, quality 50, not interlaced.
const std::vector<SetupCase> kSetupCases = {
    // PBM, PGM, PPM: only the one colour format that fits.
    {"PPM, 24-bit: both live, the stored default checked", FF_PPM, IF_RGB24, {}, CPG_PPM,
     {"rbPPMBinary", "rbPPMASCII"}, {"rbPPMBinary"}, CP_PPMBINARY, 50, false},
    {"PPM, 24-bit, ASCII stored", FF_PPM, IF_RGB24, {{"C", "8"}}, CPG_PPM, {"rbPPMBinary", "rbPPMASCII"},
     {"rbPPMASCII"}, CP_PPMASCII, 50, false},
    {"PPM, grey: nothing live, the code falls to none", FF_PPM, IF_GREY8, {}, CPG_PPM, {}, {}, CP_NONE, 50, false},
    {"PBM, black and white", FF_PBM, IF_BW, {}, CPG_PBM, {"rbPBMBinary", "rbPBMASCII"}, {"rbPBMBinary"},
     CP_PBMBINARY, 50, false},
    {"PGM, grey, ASCII stored", FF_PGM, IF_GREY8, {{"C", "10"}}, CPG_PGM, {"rbPGMBinary", "rbPGMASCII"},
     {"rbPGMASCII"}, CP_PGMASCII, 50, false},
    {"PGM without an image: read, nothing selected", FF_PGM, kNoImage, {}, CPG_PGM, {}, {}, CP_PGMBINARY, 50, false},
    // TIFF: the live set depends on the colour format; LZW is never live.
    {"TIFF G4 with a 24-bit image becomes none", FF_TIFF, IF_RGB24, {{"C", "18"}}, CPG_TIFF,
     {"rbTIFFUncompress", "rbTIFFPackBits"}, {"rbTIFFUncompress"}, CP_NONE, 100, false},
    {"TIFF with 32-bit alpha: nothing live", FF_TIFF, IF_RGBA32, {{"C", "13"}}, CPG_TIFF, {}, {"rbTIFFUncompress"},
     CP_NONE, 100, false},
    {"TIFF G4 with a 1-bit image stays", FF_TIFF, IF_BW, {{"C", "18"}, {"Q", "40"}}, CPG_TIFF,
     {"rbTIFFFaxCcitt3", "rbTIFFHuffmanRLE", "rbTIFFPackBits", "rbTIFFUncompress", "rbTIFFFaxCcitt3_2D",
      "rbTIFFFaxCcitt4"},
     {"rbTIFFFaxCcitt4"}, CP_CCITTG4, 40, false},
    {"TIFF LZW is never live", FF_TIFF, IF_BW, {{"C", "19"}}, CPG_TIFF,
     {"rbTIFFFaxCcitt3", "rbTIFFHuffmanRLE", "rbTIFFPackBits", "rbTIFFUncompress", "rbTIFFFaxCcitt3_2D",
      "rbTIFFFaxCcitt4"},
     {"rbTIFFUncompress"}, CP_NONE, 100, false},
    {"TIFF 16-bit: uncompressed only", FF_TIFF, IF_RGB16, {{"C", "13"}}, CPG_TIFF, {"rbTIFFUncompress"},
     {"rbTIFFUncompress"}, CP_NONE, 100, false},
    {"TIFF 4-bit palette: pack bits live", FF_TIFF, IF_PAL4, {{"C", "13"}}, CPG_TIFF,
     {"rbTIFFUncompress", "rbTIFFPackBits"}, {"rbTIFFPackBits"}, CP_PACKBITS, 100, false},
    {"TIFF without an image keeps the stored code", FF_TIFF, kNoImage, {{"C", "13"}}, CPG_TIFF, {},
     {"rbTIFFUncompress"}, CP_PACKBITS, 100, false},
    // PNG: checking a button sets deflate; with an image the disabled first button turns it into none.
    {"PNG with an image ends as none", FF_PNG, IF_RGB24, {}, CPG_PNG, {"rbPNGStandard"}, {"rbPNGStandard"}, CP_NONE,
     100, true, 3},
    {"PNG without an image stays deflate", FF_PNG, kNoImage, {}, CPG_PNG, {"rbPNGProgressive"}, {"rbPNGStandard"},
     CP_DEFLATE, 100, true, 3},
    {"PNG not interlaced, medium quality", FF_PNG, kNoImage, {{"I", "0"}, {"Q", "30"}}, CPG_PNG,
     {"rbPNGProgressive"}, {"rbPNGProgressive"}, CP_DEFLATE, 30, false, 1},
    {"PNG quality bands: 25 is low", FF_PNG, kNoImage, {{"Q", "25"}}, CPG_PNG, {"rbPNGProgressive"},
     {"rbPNGStandard"}, CP_DEFLATE, 25, true, 0},
    {"PNG quality bands: 75 is high", FF_PNG, kNoImage, {{"Q", "75"}}, CPG_PNG, {"rbPNGProgressive"},
     {"rbPNGStandard"}, CP_DEFLATE, 75, true, 2},
    {"PNG quality 0 is kept within 1..100", FF_PNG, kNoImage, {{"Q", "0"}}, CPG_PNG, {"rbPNGProgressive"},
     {"rbPNGStandard"}, CP_DEFLATE, 1, true, 0},
    {"PNG quality above 100 is kept within 1..100", FF_PNG, kNoImage, {{"Q", "500"}}, CPG_PNG,
     {"rbPNGProgressive"}, {"rbPNGStandard"}, CP_DEFLATE, 100, true, 3},
    // JPEG: quality through the spin's limits; the buttons are live as loaded.
    {"JPEG defaults", FF_JPEG, IF_RGB24, {}, CPG_JPEG, {"rbJPEGStandard", "rbJPEGProgressive"}, {"rbJPEGStandard"},
     CP_NONE, 100, true},
    {"JPEG progressive, grey", FF_JPEG, IF_GREY8, {{"C", "22"}, {"Q", "75"}, {"I", "0"}}, CPG_JPEG,
     {"rbJPEGStandard", "rbJPEGProgressive"}, {"rbJPEGProgressive"}, CP_JPEGPROGRESSIVE, 75, false},
    {"JPEG buttons stay live for a 1-bit image", FF_JPEG, IF_BW, {{"C", "22"}}, CPG_JPEG,
     {"rbJPEGStandard", "rbJPEGProgressive"}, {"rbJPEGProgressive"}, CP_JPEGPROGRESSIVE, 100, true},
    {"JPEG quality 0 becomes 1", FF_JPEG, IF_RGB24, {{"Q", "0"}}, CPG_JPEG, {"rbJPEGStandard", "rbJPEGProgressive"},
     {"rbJPEGStandard"}, CP_NONE, 1, true},
    {"JPEG quality 101 becomes 100", FF_JPEG, IF_RGB24, {{"Q", "101"}}, CPG_JPEG,
     {"rbJPEGStandard", "rbJPEGProgressive"}, {"rbJPEGStandard"}, CP_NONE, 100, true},
    // GIF: live below 15 bits; the interlacing buttons follow the flag.
    {"GIF 8-bit palette, 87a, not interlaced", FF_GIF, IF_PAL8, {{"C", "24"}, {"I", "0"}}, CPG_GIF,
     {"rbGIFVersion87A", "rbGIFVersion89A", "rbGIFInterlaced", "rbGIFNonInterlaced"},
     {"rbGIFVersion87A", "rbGIFNonInterlaced"}, CP_GIF87A, 50, false},
    {"GIF 24-bit: nothing live, the code falls to none", FF_GIF, IF_RGB24, {{"C", "25"}}, CPG_GIF, {},
     {"rbGIFVersion89A", "rbGIFInterlaced"}, CP_NONE, 50, true},
    // The rest.
    {"SGI 24-bit run length", FF_SGI, IF_RGB24, {{"C", "5"}}, CPG_SGI, {"rbSGIUncompressed", "rbSGIRLE"},
     {"rbSGIRLE"}, CP_SGIRLE, 50, false},
    {"SGI 4-bit grey: nothing live", FF_SGI, IF_GREY4, {{"C", "5"}}, CPG_SGI, {}, {}, CP_NONE, 50, false},
    {"Targa 8-bit run length", FF_TARGA, IF_GREY8, {{"C", "3"}}, CPG_TARGA, {"rbTGACompress", "rbTGAUncompress"},
     {"rbTGACompress"}, CP_TARGARLE, 50, false},
    {"Targa 4-bit: nothing live", FF_TARGA, IF_PAL4, {{"C", "3"}}, CPG_TARGA, {}, {"rbTGAUncompress"}, CP_NONE, 50,
     false},
    {"BMP 8-bit grey, RLE8", FF_BMP, IF_GREY8, {{"C", "2"}}, CPG_BMP, {"rbBMPRGB", "rbBMP8RLE"}, {"rbBMP8RLE"},
     CP_RLE8, 50, false},
    {"DIB reads the BMP section", FF_DIB, IF_PAL4, {{"C", "1"}}, CPG_BMP, {"rbBMPRGB", "rbBMP4RLE"}, {"rbBMP4RLE"},
     CP_RLE4, 50, false},
    {"BMP 4-bit: RLE8 not live", FF_BMP, IF_PAL4, {{"C", "2"}}, CPG_BMP, {"rbBMPRGB", "rbBMP4RLE"}, {"rbBMPRGB"},
     CP_NONE, 50, false},
    {"BMP 24-bit: RGB only", FF_BMP, IF_RGB24, {{"C", "1"}}, CPG_BMP, {"rbBMPRGB"}, {"rbBMPRGB"}, CP_NONE, 50,
     false},
    {"CRI is always none", FF_CRI, IF_RGB24, {{"C", "0"}, {"Q", "60"}}, CPG_CRI, {"rbCRIUncompress"},
     {"rbCRIUncompress"}, CP_NONE, 60, false},
    {"ICO is always none", FF_ICO, IF_RGB24, {{"Q", "70"}}, CPG_ICO, {}, {}, CP_NONE, 70, false},
    {"a format without a page keeps the start values", FF_PCX, IF_RGB24, {}, CPG_NONE, {}, {}, 4, 50, false},
    // Stored codes the format does not offer read as its default.
    {"a code beyond the table", FF_TIFF, kNoImage, {{"C", "300"}}, CPG_TIFF, {}, {"rbTIFFUncompress"}, CP_NONE, 100,
     false},
    {"a negative code", FF_PPM, kNoImage, {{"C", "-1"}}, CPG_PPM, {}, {}, CP_PPMBINARY, 50, false},
    {"a code of another format", FF_TIFF, kNoImage, {{"C", "7"}}, CPG_TIFF, {}, {"rbTIFFUncompress"}, CP_NONE, 100,
     false},
    {"a text that is no number", FF_PGM, kNoImage, {{"C", "abc"}}, CPG_PGM, {}, {}, CP_PGMBINARY, 50, false},
    {"PNG none stored reads as deflate", FF_PNG, kNoImage, {{"C", "0"}}, CPG_PNG, {"rbPNGProgressive"},
     {"rbPNGStandard"}, CP_DEFLATE, 100, true, 3},
};

// Each row writes its stored values through the real registry, sets the start values, runs setup
// with a TkelRegistryCompressStore and compares the results. The start values (compression 4,
// quality 50, not interlaced) differ from what TIFF, PNG and JPEG load (quality 100). A row that
// still expects 4 or 50 therefore shows that setup never wrote that value.
TEST_F(CompressRegistry, SetupTable) {
  for (const SetupCase& c : kSetupCases) {
    SCOPED_TRACE(c.why);
    // A format whose CompressSectionOf is empty stores into a section named none, so Store is
    // never handed an empty section name.
    Store(CompressSectionOf(c.format).empty() ? "none" : CompressSectionOf(c.format), c.stored);
    TkelCompressOptions o;
    o.SetCompression(4);
    o.SetQuality(50);
    o.SetInterlaced(false);
    TkelRegistryCompressStore store;
    // Setup returns true in every row, even with no page or with nonsense stored values. Trouble
    // would show only in ErrorMessage, which each row expects empty.
    EXPECT_TRUE(o.SetupCompression(c.image, c.format, store));
    EXPECT_EQ(o.Page(), c.page);
    // The PCX row has no page, so there are no buttons to compare; its expected enabled and
    // checked sets are empty only to fill the row.
    if (c.page != CPG_NONE) {
      EXPECT_EQ(EnabledOn(o, c.page), c.enabled);
      EXPECT_EQ(CheckedOn(o, c.page), c.checked);
    }
    EXPECT_EQ(o.Compression(), c.compression);
    EXPECT_EQ(o.Quality(), c.quality);
    EXPECT_EQ(o.Interlaced(), c.interlaced);
    // For PNG the item follows the quality bands: 25 or 1 give item 0, 30 gives 1, 75 gives 2, and
    // 100 or anything above gives 3.
    EXPECT_EQ(o.PngQualityItem(), c.pngItem);
    EXPECT_EQ(o.ErrorMessage(), "");
  }
}

// Buttons of other pages never change: a page's setup touches its own buttons only.
TEST_F(CompressRegistry, SetupLeavesOtherPagesAsLoaded) {
  TkelCompressOptions o;
  TkelRegistryCompressStore store;
  // A 1-bit TIFF image is used because the table shows it enabling every TIFF button except LZW,
  // so the TIFF setup does the most it can. The folder is fresh from SetUp, so setup reads
  // defaults only.
  o.SetupCompression(IF_BW, FF_TIFF, store);
  const auto& buttons = CompressButtons();
  for (size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i].Page == CPG_TIFF) continue;
    EXPECT_EQ(o.Enabled(static_cast<int>(i)), buttons[i].EnabledAsLoaded) << buttons[i].Name;
    EXPECT_EQ(o.Checked(static_cast<int>(i)), buttons[i].CheckedAsLoaded) << buttons[i].Name;
  }
}

// One OK case: setup, an optional click, WriteValues, then the whole section compared with
// written.
struct WriteCase {
  const char* why;
  TkelFileFormat format;
  std::optional<TkelImageFormat> image;
  const char* click;  // a user's click before OK, or null
  // Given as literal text rather than through CompressSectionOf, so the section names themselves
  // are checked. Targa writes TARGA and DIB writes BMP.
  std::string section;
  Stored written;     // the whole section afterwards
};

const std::vector<WriteCase> kWriteCases = {
    {"GIF writes code and interlacing", FF_GIF, IF_PAL8, "rbGIFNonInterlaced", "GIF", {{"C", "0"}, {"I", "0"}}},
    {"GIF version click", FF_GIF, IF_PAL8, "rbGIFVersion87A", "GIF", {{"C", "24"}, {"I", "1"}}},
    {"CRI writes its code as c", FF_CRI, IF_RGB24, nullptr, "CRI", {{"c", "0"}}},
    {"JPEG writes code, quality and interlacing", FF_JPEG, IF_RGB24, "rbJPEGProgressive", "JPEG",
     {{"C", "22"}, {"Q", "100"}, {"I", "1"}}},
    {"PNG writes code and quality, never interlacing", FF_PNG, kNoImage, "rbPNGProgressive", "PNG",
     {{"C", "26"}, {"Q", "100"}}},
    {"PPM", FF_PPM, IF_RGB24, "rbPPMASCII", "PPM", {{"C", "8"}}},
    {"PBM", FF_PBM, IF_BW, nullptr, "PBM", {{"C", "7"}}},
    {"PGM", FF_PGM, IF_GREY8, nullptr, "PGM", {{"C", "11"}}},
    {"SGI", FF_SGI, IF_RGB24, "rbSGIRLE", "SGI", {{"C", "5"}}},
    {"TIFF writes the code only", FF_TIFF, IF_BW, "rbTIFFFaxCcitt3_2D", "TIFF", {{"C", "17"}}},
    {"Targa section is TARGA", FF_TARGA, IF_RGB24, "rbTGACompress", "TARGA", {{"C", "3"}}},
    {"BMP", FF_BMP, IF_PAL8, "rbBMP8RLE", "BMP", {{"C", "2"}}},
    {"DIB writes the BMP section", FF_DIB, IF_PAL4, "rbBMP4RLE", "BMP", {{"C", "1"}}},
    {"ICO writes nothing", FF_ICO, IF_RGB24, nullptr, "ICO", {}},
    {"a format without a page writes nothing", FF_PCX, IF_RGB24, nullptr, "PCX", {}},
};

TEST_F(CompressRegistry, OkWritesTheFormatsValues) {
  for (const WriteCase& c : kWriteCases) {
    SCOPED_TRACE(c.why);
    // Erasing first means setup reads only defaults, so the written values follow from the
    // defaults and the click alone. BMP and DIB share the BMP section, and this erase keeps the
    // DIB row from reading what the BMP row wrote.
    Key().EraseSection(c.section);
    TkelCompressOptions o;
    TkelRegistryCompressStore store;
    o.SetupCompression(c.image, c.format, store);
    // CompressButtonIndex turns a button name into the index ClickButton takes. A null click means
    // OK straight after setup.
    if (c.click) o.ClickButton(CompressButtonIndex(c.click));
    EXPECT_TRUE(o.WriteValues(store));
    // The whole section is compared, so an extra value fails the row as surely as a missing one
    // does, for example an interlacing value written for PNG.
    EXPECT_EQ(Section(c.section), c.written);
  }
}

// What OK writes is what the next setup reads.
TEST_F(CompressRegistry, ChoicesRoundTrip) {
  {
    // This object lives only in the block, so the later object shares nothing with it but the
    // store folder. The round trip therefore goes through the registry alone.
    TkelCompressOptions o;
    TkelRegistryCompressStore store;
    o.SetupCompression(IF_RGB24, FF_JPEG, store);
    o.ClickButton(CompressButtonIndex("rbJPEGProgressive"));
    // 42 lies inside 1..100, so the spin passes it through unchanged.
    o.QualitySpinChanged(42);
    o.WriteValues(store);
  }
  TkelCompressOptions o;
  TkelRegistryCompressStore store;
  o.SetupCompression(IF_RGB24, FF_JPEG, store);
  EXPECT_EQ(o.Compression(), CP_JPEGPROGRESSIVE);
  EXPECT_EQ(o.Quality(), 42);
  // Setup also puts the quality it reads into the spin, not only into Quality.
  EXPECT_EQ(o.QualitySpinValue(), 42);
}

// A plain TEST with no registry folder. Memory answers every read with the caller's default and
// drops every write, so each setup here starts from defaults.
TEST(CompressOptions, UserActions) {
  struct Memory : TkelCompressStore {
    bool Open() override { return true; }
    void Close() override {}
    int32_t ReadInteger(const std::string&, const std::string&, int32_t d) override { return d; }
    bool ReadBool(const std::string&, const std::string&, bool d) override { return d; }
    void WriteInteger(const std::string&, const std::string&, int32_t) override {}
    void WriteBool(const std::string&, const std::string&, bool) override {}
  } store;

  TkelCompressOptions png;
  png.SetupCompression(std::nullopt, FF_PNG, store);
  // Clicking Progressive sets deflate and turns interlacing off. It leaves only that button
  // checked.
  png.ClickButton(CompressButtonIndex("rbPNGProgressive"));
  EXPECT_EQ(png.Compression(), CP_DEFLATE);
  EXPECT_FALSE(png.Interlaced());
  EXPECT_EQ(CheckedOn(png, CPG_PNG), Names{"rbPNGProgressive"});
  // The flag stays false after the click, which shows that a disabled button ignores clicks.
  png.ClickButton(CompressButtonIndex("rbPNGStandard"));  // not live without an image
  EXPECT_FALSE(png.Interlaced());
  // Item i gives quality 25 × (i + 1): item 0 gives 25, item 1 gives 50, item 2 gives 75 and item
  // 3 gives 100. These are the same bands setup maps back to an item.
  for (int item : {0, 1, 2, 3}) {
    png.PngQualityChosen(item);
    EXPECT_EQ(png.Quality(), 25 * (item + 1));
    EXPECT_EQ(png.PngQualityItem(), item);
  }

  // With an image the code ends as none though "LZ, Standard" shows checked; clicking it gives deflate.
  TkelCompressOptions pngImage;
  pngImage.SetupCompression(IF_RGB24, FF_PNG, store);
  ASSERT_EQ(pngImage.Compression(), CP_NONE);
  pngImage.ClickButton(CompressButtonIndex("rbPNGStandard"));
  EXPECT_EQ(pngImage.Compression(), CP_DEFLATE);
  // Standard turns interlacing on, the opposite of what Progressive did in the object above.
  EXPECT_TRUE(pngImage.Interlaced());

  TkelCompressOptions gif;
  gif.SetupCompression(IF_PAL8, FF_GIF, store);
  gif.ClickButton(CompressButtonIndex("rbGIFNonInterlaced"));
  EXPECT_FALSE(gif.Interlaced());
  // With defaults only, version 89A is the checked version, and the click moves the interlacing
  // check to NonInterlaced.
  EXPECT_EQ(CheckedOn(gif, CPG_GIF), (Names{"rbGIFVersion89A", "rbGIFNonInterlaced"}));
  gif.ClickButton(CompressButtonIndex("rbGIFInterlaced"));
  EXPECT_TRUE(gif.Interlaced());
  EXPECT_EQ(gif.Compression(), CP_NONE) << "the interlacing buttons carry no code";

  TkelCompressOptions jpeg;
  jpeg.SetupCompression(IF_RGB24, FF_JPEG, store);
  // The spin clamps into 1..100: 0 becomes 1, 55 stays 55, and 1000 becomes 100.
  for (auto [spin, quality] : {std::pair{0, 1}, {55, 55}, {1000, 100}}) {
    jpeg.QualitySpinChanged(spin);
    EXPECT_EQ(jpeg.Quality(), quality);
  }
  // SetQuality clamps the same way and also moves the spin, so both getters agree after each call.
  for (auto [start, kept] : {std::pair{0, 1}, {100, 100}, {150, 100}, {-5, 1}}) {
    jpeg.SetQuality(start);
    EXPECT_EQ(jpeg.Quality(), kept);
    EXPECT_EQ(jpeg.QualitySpinValue(), kept);
  }
}

// A store that can refuse to open and raise on a chosen value.
struct FaultyStore : TkelCompressStore {
  // When false, Open fails, and the options must then do without the store.
  bool opens = true;
  std::string failRead, failWrite;
  // Names of the values written successfully, in the order they were written.
  std::vector<std::string> writes;
  bool Open() override { return opens; }
  void Close() override {}
  int32_t ReadInteger(const std::string& s, const std::string& n, int32_t d) override {
    // The message has the form "cannot read <section>\<name>". The test compares ErrorMessage with
    // this exact text, so the options report the exception message unchanged.
    if (n == failRead) throw Exception("cannot read " + s + "\\" + n);
    // Every C read, in any section, returns CP_JPEGPROGRESSIVE, so a read of C that took place
    // shows in Compression. Other names get the caller's default.
    return n == "C" ? CP_JPEGPROGRESSIVE : d;
  }
  bool ReadBool(const std::string& s, const std::string& n, bool d) override {
    if (n == failRead) throw Exception("cannot read " + s + "\\" + n);
    return d;
  }
  void WriteInteger(const std::string& s, const std::string& n, int32_t) override { Write(s, n); }
  void WriteBool(const std::string& s, const std::string& n, bool) override { Write(s, n); }
  // The throw comes before the push, so writes lists only values that were stored before the
  // failure.
  void Write(const std::string& s, const std::string& n) {
    if (n == failWrite) throw Exception("cannot write " + s + "\\" + n);
    writes.push_back(n);
  }
};

TEST(CompressOptions, StoreFailures) {
  {
    SCOPED_TRACE("a key that cannot be opened: no page, the start values, nothing written");
    FaultyStore store;
    // With the key closed, setup still returns true but picks no page. The start values stay, and
    // WriteValues succeeds without writing anything.
    store.opens = false;
    TkelCompressOptions o;
    o.SetCompression(CP_PACKBITS);
    o.SetQuality(30);
    o.SetInterlaced(true);
    EXPECT_TRUE(o.SetupCompression(IF_RGB24, FF_JPEG, store));
    EXPECT_EQ(o.Page(), CPG_NONE);
    EXPECT_EQ(o.Compression(), CP_PACKBITS);
    EXPECT_EQ(o.Quality(), 30);
    EXPECT_TRUE(o.Interlaced());
    EXPECT_TRUE(o.WriteValues(store));
    EXPECT_TRUE(store.writes.empty());
  }
  {
    SCOPED_TRACE("a read error ends the format's steps where it happened");
    FaultyStore store;
    store.failRead = "I";
    TkelCompressOptions o;
    o.SetInterlaced(false);
    o.SetupCompression(IF_BW, FF_JPEG, store);
    EXPECT_EQ(o.Page(), CPG_JPEG);
    EXPECT_EQ(o.Compression(), CP_JPEGPROGRESSIVE) << "read before the error";
    EXPECT_FALSE(o.Interlaced());
    EXPECT_EQ(CheckedOn(o, CPG_JPEG), Names{"rbJPEGStandard"}) << "the selection step never ran";
    EXPECT_EQ(o.ErrorMessage(), "cannot read JPEG\\I");
  }
  {
    SCOPED_TRACE("a write error is reported; the values written before it stay");
    FaultyStore store;
    // Only C reaches writes, so C is written before Q and nothing is written after the error.
    // WriteValues then returns false.
    store.failWrite = "Q";
    TkelCompressOptions o;
    o.SetupCompression(IF_RGB24, FF_JPEG, store);
    EXPECT_FALSE(o.WriteValues(store));
    EXPECT_EQ(o.ErrorMessage(), "cannot write JPEG\\Q");
    EXPECT_EQ(store.writes, std::vector<std::string>{"C"});
  }
}

}  // namespace
