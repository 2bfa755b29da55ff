/*
 * Models the compression options offered when saving an image. A fixed table of radio buttons
 * gives each its page, group, code and loaded enabled and checked state, and helpers map a file
 * format to its page, store section and default code. TkelCompressOptions keeps one enabled and
 * one checked flag per table entry, plus the compression code, quality and interlacing.
 * SetupCompression opens the store, reads the format's section, enables the buttons the image
 * format allows and checks the one carrying the stored code. The click and quality handlers then
 * edit that state, and WriteValues saves it back into the same section.
 */
#include "ui/kelCompressOptions.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "platform/exceptions.h"

namespace {

// One entry per page, in page order, because CompressPageInfo indexes this array by the page
// value. ICO has no group and carries -1.
const std::array<TkelCompressPageInfo, kCompressPageCount> kPages = {{
    {"tsCri", "CRI", "cbCRI", "Encoding", CGR_CRI},
    {"tsJpeg", "JPEG", "gbJPEG", "Encoding", CGR_JPEG},
    {"tsTiff", "TIFF", "gbTIFF", "Encoding", CGR_TIFF},
    {"tsTarga", "Targa", "gbTARGA", "Encoding", CGR_TARGA},
    {"tsBmp", "BMP", "gbBMP", "Encoding", CGR_BMP},
    {"tsGIF", "GIF", "gbGIF", "Version", CGR_GIF},
    {"tsICO", "ICO", "gbICO", "Encoding", -1},
    {"tsPBM", "PBM", "gbPBM", "Encoding", CGR_PBM},
    {"tsPGM", "PGM", "gbPGM", "Encoding", CGR_PGM},
    {"tsPPM", "PPM", "gbPPM", "Encoding", CGR_PPM},
    {"tsPNG", "PNG", "gbPNG", "Encoding", CGR_PNG},
    {"tsSGI", "SGI", "gbSGI", "Encoding", CGR_SGI},
}};

// Out-of-range values clamp to the nearer end: 0 gives 1 and 150 gives 100.
int Clamp100(int Value) { return std::clamp(Value, 1, 100); }

bool InRange(TkelImageFormat f, TkelImageFormat low, TkelImageFormat high) { return f >= low && f <= high; }

}  // namespace

const std::vector<TkelCompressButton>& CompressButtons() {
  // Enabled_ and Checked_ hold one flag per entry at the same index, so this order is shared with
  // them; the last two fields are the loaded enabled and checked states. Both PNG entries carry
  // CP_DEFLATE, so the choice between them lives in Interlaced_. The GIF interlacing entries carry
  // -1 and form a group of their own.
  static const std::vector<TkelCompressButton> buttons = {
      {"rbCRIUncompress", "Uncompressed", CPG_CRI, CGR_CRI, CP_NONE, 0, true, true},
      {"rbJPEGStandard", "Standard encoding", CPG_JPEG, CGR_JPEG, CP_JPEGSTANDARD, 0, true, true},
      {"rbJPEGProgressive", "Progressive encoding", CPG_JPEG, CGR_JPEG, CP_JPEGPROGRESSIVE, 1, true, false},
      {"rbTIFFFaxCcitt3", "FAX, CCITT Group 3, 1-D", CPG_TIFF, CGR_TIFF, CP_CCITTG3, 0, false, false},
      {"rbTIFFHuffmanRLE", "Huffman run length encoding", CPG_TIFF, CGR_TIFF, CP_MODHUFFMAN, 3, false, false},
      {"rbTIFFLZW", "LZW compression", CPG_TIFF, CGR_TIFF, CP_LZW, 4, false, false},
      {"rbTIFFPackBits", "Pack bits", CPG_TIFF, CGR_TIFF, CP_PACKBITS, 5, false, false},
      {"rbTIFFUncompress", "Uncompressed", CPG_TIFF, CGR_TIFF, CP_NONE, 6, false, true},
      {"rbTIFFFaxCcitt3_2D", "FAX, CCITT Group 3, 2-D", CPG_TIFF, CGR_TIFF, CP_CCITTG3_2D, 1, false, false},
      {"rbTIFFFaxCcitt4", "FAX, CCITT Group 4", CPG_TIFF, CGR_TIFF, CP_CCITTG4, 2, false, false},
      {"rbTGACompress", "Run length encoding", CPG_TARGA, CGR_TARGA, CP_TARGARLE, 0, false, false},
      {"rbTGAUncompress", "Uncompressed", CPG_TARGA, CGR_TARGA, CP_NONE, 1, false, true},
      {"rbBMPRGB", "RGB, Uncompressed", CPG_BMP, CGR_BMP, CP_NONE, 0, false, true},
      {"rbBMP4RLE", "4 Bit run length encoding", CPG_BMP, CGR_BMP, CP_RLE4, 1, false, false},
      {"rbBMP8RLE", "8 Bit run length encoding", CPG_BMP, CGR_BMP, CP_RLE8, 2, false, false},
      {"rbGIFVersion87A", "Version 87 A", CPG_GIF, CGR_GIF, CP_GIF87A, 0, false, false},
      {"rbGIFVersion89A", "Version 89 A", CPG_GIF, CGR_GIF, CP_GIF89A, 1, false, true},
      {"rbGIFInterlaced", "Interlaced", CPG_GIF, CGR_GIFINTERLACING, -1, 0, false, true},
      {"rbGIFNonInterlaced", "Non-Interlaced", CPG_GIF, CGR_GIFINTERLACING, -1, 1, false, false},
      {"rbPBMBinary", "Binary", CPG_PBM, CGR_PBM, CP_PBMBINARY, 0, false, false},
      {"rbPBMASCII", "ASCII", CPG_PBM, CGR_PBM, CP_PBMASCII, 1, false, false},
      {"rbPGMBinary", "Binary", CPG_PGM, CGR_PGM, CP_PGMBINARY, 0, false, false},
      {"rbPGMASCII", "ASCII", CPG_PGM, CGR_PGM, CP_PGMASCII, 1, false, false},
      {"rbPPMBinary", "Binary", CPG_PPM, CGR_PPM, CP_PPMBINARY, 0, false, false},
      {"rbPPMASCII", "ASCII", CPG_PPM, CGR_PPM, CP_PPMASCII, 1, false, false},
      {"rbPNGProgressive", "LZ, Progressive", CPG_PNG, CGR_PNG, CP_DEFLATE, 0, true, false},
      {"rbPNGStandard", "LZ, Standard", CPG_PNG, CGR_PNG, CP_DEFLATE, 1, false, false},
      {"rbSGIUncompressed", "Uncompressed", CPG_SGI, CGR_SGI, CP_NONE, 0, false, false},
      {"rbSGIRLE", "Run length encoding", CPG_SGI, CGR_SGI, CP_SGIRLE, 1, false, false},
  };
  return buttons;
}

const TkelCompressPageInfo& CompressPageInfo(TkelCompressPage Page) {
  // Any page outside 0 to kCompressPageCount - 1 throws instead of reading past the table.
  if (Page < 0 || Page >= kCompressPageCount) throw std::out_of_range("no such compression page");
  return kPages[static_cast<size_t>(Page)];
}

// A linear search where the first name that matches wins; an unknown name gives -1. Enable and
// Check pass the result to at(), so an unknown name throws std::out_of_range there.
int CompressButtonIndex(const std::string& Name) {
  const auto& buttons = CompressButtons();
  for (size_t i = 0; i < buttons.size(); ++i)
    if (Name == buttons[i].Name) return static_cast<int>(i);
  return -1;
}

// BMP and DIB share one page. Any other format gets CPG_NONE, which makes ReadFormat return
// without touching anything.
TkelCompressPage CompressPageOf(TkelFileFormat Format) {
  switch (Format) {
    case FF_GIF: return CPG_GIF;
    case FF_CRI: return CPG_CRI;
    case FF_JPEG: return CPG_JPEG;
    case FF_PBM: return CPG_PBM;
    case FF_PGM: return CPG_PGM;
    case FF_PNG: return CPG_PNG;
    case FF_PPM: return CPG_PPM;
    case FF_SGI: return CPG_SGI;
    case FF_TIFF: return CPG_TIFF;
    case FF_TARGA: return CPG_TARGA;
    case FF_ICO: return CPG_ICO;
    case FF_BMP:
    case FF_DIB: return CPG_BMP;
    default: return CPG_NONE;
  }
}

// Formats without a page get an empty section name.
std::string CompressSectionOf(TkelFileFormat Format) {
  switch (Format) {
    case FF_GIF: return "GIF";
    case FF_CRI: return "CRI";
    case FF_JPEG: return "JPEG";
    case FF_PBM: return "PBM";
    case FF_PGM: return "PGM";
    case FF_PNG: return "PNG";
    case FF_PPM: return "PPM";
    case FF_SGI: return "SGI";
    case FF_TIFF: return "TIFF";
    case FF_TARGA: return "TARGA";
    case FF_ICO: return "ICO";
    case FF_BMP:
    case FF_DIB: return "BMP";
    default: return "";
  }
}

// The fallback used when the store holds no code, or holds one the format's page does not offer.
// It is the binary variant for PBM, PGM and PPM, deflate for PNG, and none for everything else.
int DefaultCompressionOf(TkelFileFormat Format) {
  switch (Format) {
    case FF_PBM: return CP_PBMBINARY;
    case FF_PGM: return CP_PGMBINARY;
    case FF_PPM: return CP_PPMBINARY;
    case FF_PNG: return CP_DEFLATE;
    default: return CP_NONE;
  }
}

// ---- registry store ---------------------------------------------------------------------------------------

TkelRegistryCompressStore::TkelRegistryCompressStore() : Reg_(HKEY_LOCAL_MACHINE) {}

bool TkelRegistryCompressStore::Open() { return Reg_.OpenKey(kCompressRegistryKey, true); }
void TkelRegistryCompressStore::Close() { Reg_.CloseKey(); }

int32_t TkelRegistryCompressStore::ReadInteger(const std::string& Section, const std::string& Name,
                                               int32_t Default) {
  return Reg_.ReadInteger(Section, Name, Default);
}

bool TkelRegistryCompressStore::ReadBool(const std::string& Section, const std::string& Name, bool Default) {
  return Reg_.ReadBool(Section, Name, Default);
}

void TkelRegistryCompressStore::WriteInteger(const std::string& Section, const std::string& Name,
                                             int32_t Value) {
  Reg_.WriteInteger(Section, Name, Value);
}

void TkelRegistryCompressStore::WriteBool(const std::string& Section, const std::string& Name, bool Value) {
  Reg_.WriteBool(Section, Name, Value);
}

// ---- the model --------------------------------------------------------------------------------------------

TkelCompressOptions::TkelCompressOptions() {
  // Every entry starts from its loaded state, in table order.
  for (const TkelCompressButton& b : CompressButtons()) {
    Enabled_.push_back(b.EnabledAsLoaded);
    Checked_.push_back(b.CheckedAsLoaded);
  }
}

void TkelCompressOptions::SetCompression(int Value) { Compression_ = Value; }
void TkelCompressOptions::SetInterlaced(bool Value) { Interlaced_ = Value; }

// Quality and the spin value stay equal. Example: 0 sets both to 1.
void TkelCompressOptions::SetQuality(int Value) {
  Quality_ = Clamp100(Value);
  QualitySpin_ = Quality_;
}

// A name missing from the table gives index -1, and at() then throws.
void TkelCompressOptions::Enable(const char* Name, bool Value) {
  Enabled_.at(static_cast<size_t>(CompressButtonIndex(Name))) = Value;
}

// Checking a button that was not checked unchecks the others of its group and runs its click handler, as
// a user's click would; the setup steps rely on that.
void TkelCompressOptions::Check(int Index) {
  const auto& buttons = CompressButtons();
  const TkelCompressButton& button = buttons.at(static_cast<size_t>(Index));
  // Checking a button that is already checked does nothing, so the handler does not run again.
  // ClickButton clears the flag first to force it.
  if (Checked_[static_cast<size_t>(Index)]) return;
  for (size_t i = 0; i < buttons.size(); ++i)
    if (buttons[i].Group == button.Group) Checked_[i] = false;
  Checked_[static_cast<size_t>(Index)] = true;

  // The interlacing group only sets Interlaced_ from whether rbGIFInterlaced is checked. It leaves
  // the code alone because those buttons carry -1.
  if (button.Group == CGR_GIFINTERLACING) {
    Interlaced_ = Checked_.at(static_cast<size_t>(CompressButtonIndex("rbGIFInterlaced")));
    return;
  }
  Compression_ = button.Code;
  // Only the PNG buttons carry CP_DEFLATE: the standard one sets Interlaced_ to true and the
  // progressive one sets it to false.
  if (Compression_ == CP_DEFLATE) Interlaced_ = Index != CompressButtonIndex("rbPNGProgressive");
}

// A disabled button that carries the code turns the code into "none", and the walk goes on with that.
void TkelCompressOptions::SelectByCode(TkelCompressGroup Group) {
  const auto& buttons = CompressButtons();
  for (size_t i = 0; i < buttons.size(); ++i) {
    // Only buttons of the group whose code equals the current one are considered. Example: TIFF
    // with a stored LZW code for an RGB24 image. LZW is disabled, so the code becomes CP_NONE, and
    // the later rbTIFFUncompress, which is enabled and carries CP_NONE, is checked.
    if (buttons[i].Group != Group || buttons[i].Code != Compression_) continue;
    if (Enabled_[i])
      Check(static_cast<int>(i));
    else
      Compression_ = CP_NONE;
  }
}

// A stored code that the format's page does not offer (or that is no code at all) would reach the writer
// as an unrelated compression; it reads as the format's default instead.
int TkelCompressOptions::ReadCode(TkelCompressStore& Store, const std::string& Section) {
  const int fallback = DefaultCompressionOf(FileFormat_);
  const int32_t stored = Store.ReadInteger(Section, "C", fallback);
  const TkelCompressPage page = CompressPageOf(FileFormat_);
  // Example: a PNG section holding CP_NONE matches no PNG button, so CP_DEFLATE comes back.
  for (const TkelCompressButton& b : CompressButtons())
    if (b.Page == page && b.Code == stored) return stored;
  return fallback;
}

int TkelCompressOptions::ReadQuality(TkelCompressStore& Store, const std::string& Section) {
  // A missing quality reads as 100, and a stored 0 reads as 1.
  return Clamp100(Store.ReadInteger(Section, "Q", 100));
}

bool TkelCompressOptions::SetupCompression(std::optional<TkelImageFormat> ImageFormat, TkelFileFormat Format,
                                           TkelCompressStore& Store) {
  FileFormat_ = Format;
  ErrorMessage_.clear();
  // The result is true on every path. A store that cannot be opened leaves everything unread, and
  // a read failure shows up only in ErrorMessage_.
  if (!Store.Open()) return true;
  try {
    ReadFormat(ImageFormat, Store);
  } catch (const Exception& e) {
    ErrorMessage_ = e.Message();
  }
  Store.Close();
  return true;
}

void TkelCompressOptions::ReadFormat(std::optional<TkelImageFormat> ImageFormat, TkelCompressStore& Store) {
  const TkelCompressPage page = CompressPageOf(FileFormat_);
  // A format without a page leaves Page_ and every value unchanged.
  if (page == CPG_NONE) return;
  Page_ = page;
  const std::string section = CompressSectionOf(FileFormat_);
  const bool hasImage = ImageFormat.has_value();
  const TkelImageFormat f = ImageFormat.value_or(IF_UNKNOWN);

  switch (FileFormat_) {
    case FF_GIF:
      Compression_ = ReadCode(Store, section);
      Interlaced_ = Store.ReadBool(section, "I", true);
      // Without an image format only the stored values are read; no button is enabled, checked or
      // matched by code. The other cases below follow the same rule.
      if (!hasImage) return;
      // Only image formats whose value is below IF_RGB15 enable the four GIF buttons. Other
      // formats leave them as they are.
      if (f < IF_RGB15) {
        for (const char* name : {"rbGIFVersion87A", "rbGIFVersion89A", "rbGIFInterlaced", "rbGIFNonInterlaced"})
          Enable(name);
      }
      // The interlacing button follows the stored flag even when it is disabled, because Check
      // does not look at the enabled state.
      Check(CompressButtonIndex(Interlaced_ ? "rbGIFInterlaced" : "rbGIFNonInterlaced"));
      SelectByCode(CGR_GIF);
      return;
    case FF_CRI:
      Compression_ = ReadCode(Store, section);
      Quality_ = ReadQuality(Store, section);
      Compression_ = CP_NONE;
      return;
    case FF_JPEG:
      Compression_ = ReadCode(Store, section);
      // JPEG quality goes through SetQuality, which also sets the spin value. The other formats
      // use ReadQuality, which sets only Quality_.
      SetQuality(Store.ReadInteger(section, "Q", 100));
      Interlaced_ = Store.ReadBool(section, "I", true);
      if (!hasImage) return;
      // JPEG needs 8-bit grey or an image format from IF_RGB24 to IF_RGBA32 in enum order.
      if (f == IF_GREY8 || InRange(f, IF_RGB24, IF_RGBA32)) {
        Enable("rbJPEGStandard");
        Enable("rbJPEGProgressive");
      }
      SelectByCode(CGR_JPEG);
      return;
    case FF_PBM:
    case FF_PGM:
    case FF_PPM: {
      Compression_ = ReadCode(Store, section);
      if (!hasImage) return;
      const bool fits = FileFormat_ == FF_PBM ? f == IF_BW : FileFormat_ == FF_PGM ? f == IF_GREY8 : f == IF_RGB24;
      if (fits) {
        // The button names are built from the section. Example: "PGM" gives rbPGMBinary and
        // rbPGMASCII, which are enabled only for IF_GREY8.
        Enable(("rb" + section + "Binary").c_str());
        Enable(("rb" + section + "ASCII").c_str());
      }
      SelectByCode(FileFormat_ == FF_PBM ? CGR_PBM : FileFormat_ == FF_PGM ? CGR_PGM : CGR_PPM);
      return;
    }
    case FF_PNG:
      Compression_ = ReadCode(Store, section);
      Quality_ = ReadQuality(Store, section);
      Interlaced_ = Store.ReadBool(section, "I", true);
      // PNG checks a button before the image test, so the standard or progressive choice follows
      // the stored flag even without an image.
      Check(CompressButtonIndex(Interlaced_ ? "rbPNGStandard" : "rbPNGProgressive"));
      // The PNG list item comes from the quality. Example: 25 gives item 0, 26 and 50 give item 1,
      // 51 and 75 give item 2, and 76 gives item 3.
      PngQualityItem_ = Quality_ < 26 ? 0 : Quality_ <= 50 ? 1 : Quality_ <= 75 ? 2 : 3;
      if (!hasImage) return;
      // With an image, progressive is disabled and standard enabled, whatever the image format is.
      Enable("rbPNGProgressive", false);
      Enable("rbPNGStandard");
      SelectByCode(CGR_PNG);
      return;
    case FF_SGI:
      Compression_ = ReadCode(Store, section);
      if (!hasImage) return;
      if (f == IF_GREY8 || InRange(f, IF_RGB24, IF_RGBA32)) {
        Enable("rbSGIUncompressed");
        Enable("rbSGIRLE");
      }
      SelectByCode(CGR_SGI);
      return;
    case FF_TIFF:
      Compression_ = ReadCode(Store, section);
      Quality_ = ReadQuality(Store, section);
      if (!hasImage) return;
      // Bitmaps enable every TIFF button except LZW. 4- and 8-bit grey or palette and RGB24 enable
      // uncompressed and pack bits. RGB15, RGB16 and RGB32 enable uncompressed only. Any other
      // format changes nothing.
      if (f == IF_BW) {
        for (const char* name : {"rbTIFFUncompress", "rbTIFFFaxCcitt3", "rbTIFFFaxCcitt3_2D", "rbTIFFFaxCcitt4",
                                 "rbTIFFHuffmanRLE", "rbTIFFPackBits"})
          Enable(name);
      } else if (f == IF_GREY4 || f == IF_PAL4 || f == IF_GREY8 || f == IF_PAL8 || f == IF_RGB24) {
        Enable("rbTIFFUncompress");
        Enable("rbTIFFPackBits");
      } else if (f == IF_RGB15 || f == IF_RGB16 || f == IF_RGB32) {
        Enable("rbTIFFUncompress");
      }
      SelectByCode(CGR_TIFF);
      return;
    case FF_TARGA:
      Compression_ = ReadCode(Store, section);
      if (!hasImage) return;
      // TARGA accepts any image format from IF_GREY8 to IF_RGBA32 in enum order.
      if (InRange(f, IF_GREY8, IF_RGBA32)) {
        Enable("rbTGACompress");
        Enable("rbTGAUncompress");
      }
      SelectByCode(CGR_TARGA);
      return;
    case FF_ICO:
      Compression_ = ReadCode(Store, section);
      Quality_ = ReadQuality(Store, section);
      Compression_ = CP_NONE;
      return;
    case FF_BMP:
    case FF_DIB:
      Compression_ = ReadCode(Store, section);
      if (!hasImage) return;
      // Each branch enables RGB. The 4- and 8-bit grey or palette formats also enable the
      // run-length variant for their depth.
      if (f == IF_BW || InRange(f, IF_RGB15, IF_RGBA32)) {
        Enable("rbBMPRGB");
      } else if (f == IF_GREY4 || f == IF_PAL4) {
        Enable("rbBMP4RLE");
        Enable("rbBMPRGB");
      } else if (f == IF_GREY8 || f == IF_PAL8) {
        Enable("rbBMP8RLE");
        Enable("rbBMPRGB");
      }
      SelectByCode(CGR_BMP);
      return;
    default:
      return;
  }
}

void TkelCompressOptions::ClickButton(int Index) {
  const auto& buttons = CompressButtons();
  // Clicks outside the table or on a disabled button are ignored.
  if (Index < 0 || static_cast<size_t>(Index) >= buttons.size() || !Enabled_[static_cast<size_t>(Index)]) return;
  // A user's click runs the handler even on the checked button, so the code shown is the code returned.
  Checked_[static_cast<size_t>(Index)] = false;
  Check(Index);
}

void TkelCompressOptions::QualitySpinChanged(int Value) {
  // The spin and the quality stay equal and are clamped the same way as in SetQuality.
  QualitySpin_ = Clamp100(Value);
  Quality_ = QualitySpin_;
}

void TkelCompressOptions::PngQualityChosen(int Item) {
  // Items outside 0 to 3 are ignored. An accepted item sets the quality from kPngQualityValues.
  if (Item < 0 || Item > 3) return;
  PngQualityItem_ = Item;
  Quality_ = kPngQualityValues[Item];
}

bool TkelCompressOptions::WriteValues(TkelCompressStore& Store) {
  ErrorMessage_.clear();
  // A store that cannot be opened writes nothing and still reports success.
  if (!Store.Open()) return true;
  const std::string section = CompressSectionOf(FileFormat_);
  try {
    switch (FileFormat_) {
      case FF_GIF:
        Store.WriteInteger(section, "C", Compression_);
        Store.WriteBool(section, "I", Interlaced_);
        break;
      case FF_CRI:
        Store.WriteInteger(section, "c", Compression_);
        break;
      case FF_JPEG:
        Store.WriteInteger(section, "C", Compression_);
        Store.WriteInteger(section, "Q", Quality_);
        Store.WriteBool(section, "I", Interlaced_);
        break;
      case FF_PNG:
        Store.WriteInteger(section, "C", Compression_);
        Store.WriteInteger(section, "Q", Quality_);
        break;
      case FF_PBM:
      case FF_PGM:
      case FF_PPM:
      case FF_SGI:
      case FF_TIFF:
      case FF_TARGA:
      case FF_BMP:
      case FF_DIB:
        Store.WriteInteger(section, "C", Compression_);
        break;
      default:
        break;
    }
  } catch (const Exception& e) {
    ErrorMessage_ = e.Message();
  }
  Store.Close();
  // The result is true only when no write threw. The message stays in ErrorMessage_ for the
  // caller.
  return ErrorMessage_.empty();
}
