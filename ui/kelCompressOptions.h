// The compression options of one save, without widgets: which page a file format shows, which of its radio
// buttons are live for the colour format of the image being saved, which one is checked, and the code,
// quality and interlaced flag handed back. The options window mirrors this model and forwards every user
// action to it, so a table test of the model covers the window's logic.
//
// Choices are remembered per format under HKEY_LOCAL_MACHINE "\SOFTWARE\Kelbrook\kelImaging\Compress\",
// one section per format, values "C" (code), "Q" (quality) and "I" (interlaced) as decimal text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "image/kelImage.h"
#include "image/kelImageTypeDef.h"
#include "platform/registry.h"

inline constexpr const char* kCompressRegistryKey = "\\SOFTWARE\\Kelbrook\\kelImaging\\Compress\\";

// The pages of the options window, in their order.
enum TkelCompressPage : int {
  CPG_NONE = -1,  // no page shown (a format without one, or the store could not be opened)
  CPG_CRI = 0,
  CPG_JPEG,
  CPG_TIFF,
  CPG_TARGA,
  CPG_BMP,
  CPG_GIF,
  CPG_ICO,
  CPG_PBM,
  CPG_PGM,
  CPG_PPM,
  CPG_PNG,
  CPG_SGI,
};
constexpr int kCompressPageCount = 12;

// The group boxes that hold radio buttons; checking a button unchecks the others of its group only.
enum TkelCompressGroup : int {
  CGR_CRI, CGR_JPEG, CGR_TIFF, CGR_TARGA, CGR_BMP, CGR_GIF, CGR_GIFINTERLACING,
  CGR_PBM, CGR_PGM, CGR_PPM, CGR_PNG, CGR_SGI,
};

// A radio button as the window is loaded. Buttons of one group are listed in creation order, which is the
// order the code selection walks.
struct TkelCompressButton {
  const char* Name;     // "rbTIFFLZW"
  const char* Caption;  // "LZW compression"
  TkelCompressPage Page;
  TkelCompressGroup Group;
  int Code;             // the TkelCompress code it stands for; -1 for the interlacing buttons
  int Row;              // place in its group box from the top
  bool EnabledAsLoaded;
  bool CheckedAsLoaded;
};

struct TkelCompressPageInfo {
  const char* Name;         // "tsTiff"
  const char* Caption;      // "TIFF"
  const char* GroupName;    // "gbTIFF"
  const char* GroupCaption; // "Encoding"
  int Group;                // its TkelCompressGroup; -1 for a page without buttons
};

// Every radio button of the window, page by page, each group in creation order.
const std::vector<TkelCompressButton>& CompressButtons();
const TkelCompressPageInfo& CompressPageInfo(TkelCompressPage Page);
// Index in CompressButtons() of a button by name; -1 when there is none.
int CompressButtonIndex(const std::string& Name);
// The PNG quality list and the quality each entry stands for.
inline constexpr const char* kPngQualityNames[4] = {"Low", "Medium", "High", "Maximum"};
inline constexpr int kPngQualityValues[4] = {25, 50, 75, 100};

// The page and registry section of a file format (BMP and DIB share "BMP"); CPG_NONE and "" for a format
// without a page.
TkelCompressPage CompressPageOf(TkelFileFormat Format);
std::string CompressSectionOf(TkelFileFormat Format);
// The stored "C" a format reads when the value is missing or outside the codes its page offers.
int DefaultCompressionOf(TkelFileFormat Format);

// Where the choices are kept. Open makes the key when it is missing and returns false when it cannot;
// reads and writes may raise Exception, which the model reports instead of passing on.
class TkelCompressStore {
 public:
  virtual ~TkelCompressStore() = default;
  virtual bool Open() = 0;
  virtual void Close() = 0;
  virtual int32_t ReadInteger(const std::string& Section, const std::string& Name, int32_t Default) = 0;
  virtual bool ReadBool(const std::string& Section, const std::string& Name, bool Default) = 0;
  virtual void WriteInteger(const std::string& Section, const std::string& Name, int32_t Value) = 0;
  virtual void WriteBool(const std::string& Section, const std::string& Name, bool Value) = 0;
};

// The registry store under kCompressRegistryKey of HKEY_LOCAL_MACHINE.
class TkelRegistryCompressStore : public TkelCompressStore {
 public:
  TkelRegistryCompressStore();
  bool Open() override;
  void Close() override;
  int32_t ReadInteger(const std::string& Section, const std::string& Name, int32_t Default) override;
  bool ReadBool(const std::string& Section, const std::string& Name, bool Default) override;
  void WriteInteger(const std::string& Section, const std::string& Name, int32_t Value) override;
  void WriteBool(const std::string& Section, const std::string& Name, bool Value) override;

 private:
  TRegIniFile Reg_;
};

class TkelCompressOptions {
 public:
  TkelCompressOptions();

  // Start values from the caller. The quality is kept in 1..100, as the quality spin shows it.
  void SetCompression(int Value);
  void SetInterlaced(bool Value);
  void SetQuality(int Value);

  // Prepares the page of Format for an image of colour format ImageFormat (none: no image): reads the
  // format's stored values, enables the buttons that fit the colour format and checks the one of the
  // stored code. Always true. A store that cannot be opened leaves no page and the start values; an
  // error while reading ends the format's steps where it happened and is kept in ErrorMessage.
  bool SetupCompression(std::optional<TkelImageFormat> ImageFormat, TkelFileFormat Format,
                        TkelCompressStore& Store);

  // ---- user actions (the window's handlers) -------------------------------------------------------------
  // A click on a radio button (an index of CompressButtons()): checks it, which runs its click handler.
  void ClickButton(int Index);
  // The quality spin's value changed (taken within 1..100).
  void QualitySpinChanged(int Value);
  // The user chose an entry of the PNG quality list (0..3).
  void PngQualityChosen(int Item);
  // OK: writes the current format's values. False with ErrorMessage set when a write failed; the window
  // closes with OK all the same.
  bool WriteValues(TkelCompressStore& Store);

  // ---- state the window shows and the caller reads back -------------------------------------------------
  int Compression() const { return Compression_; }
  bool Interlaced() const { return Interlaced_; }
  int Quality() const { return Quality_; }
  TkelFileFormat FileFormat() const { return FileFormat_; }
  TkelCompressPage Page() const { return Page_; }
  int QualitySpinValue() const { return QualitySpin_; }   // JPEG's "Quality:" spin, 1..100
  int PngQualityItem() const { return PngQualityItem_; }  // -1 until the PNG page sets it
  bool Enabled(int Index) const { return Enabled_.at(Index); }
  bool Checked(int Index) const { return Checked_.at(Index); }
  // The message of the last read or write error; empty when none.
  const std::string& ErrorMessage() const { return ErrorMessage_; }

 private:
  void Check(int Index);
  void Enable(const char* Name, bool Value = true);
  void SelectByCode(TkelCompressGroup Group);
  void ReadFormat(std::optional<TkelImageFormat> ImageFormat, TkelCompressStore& Store);
  int ReadCode(TkelCompressStore& Store, const std::string& Section);
  int ReadQuality(TkelCompressStore& Store, const std::string& Section);

  std::vector<bool> Enabled_;
  std::vector<bool> Checked_;
  TkelFileFormat FileFormat_ = FF_UNKNOWN;
  TkelCompressPage Page_ = CPG_NONE;
  int Compression_ = CP_NONE;
  int Quality_ = 100;
  bool Interlaced_ = false;
  int QualitySpin_ = 100;
  int PngQualityItem_ = -1;
  std::string ErrorMessage_;
};
