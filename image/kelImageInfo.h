// Metadata that travels with an image: texts, date, file facts, resolution and position with a display
// unit, page and pixel aspect. Every change sets Modified, which tells the file layer that the
// metadata's resolution overrides the bitmap header's.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "image/kelImageTypeDef.h"

// Resolution units (ResolutionUnit); 2, 3 and 4 are reserved and convert as metres.
enum : uint8_t { RU_INCH = 0, RU_CENTIMETER = 1, RU_NONE = 5, RU_METER = 6 };

// A date-time is a day count since 1899-12-30 with the time of day as its fraction.
double ToDateTime(std::time_t t);  // local time, whole seconds
std::time_t FromDateTime(double dateTime);
// Broken-down local date and time of a date-time, to the second.
std::tm DateTimeToTm(double dateTime);
double TmToDateTime(const std::tm& tm);

class TkelImageInfo {
 public:
  TkelImageInfo() = default;

  void Clear();
  // Copies every field of Source and marks the copy modified, whatever Source's flag was.
  void Assign(const TkelImageInfo& Source);

  const std::string& Artist() const { return Artist_; }
  const std::string& Copyright() const { return Copyright_; }
  const std::string& Description() const { return Description_; }
  const std::string& DocumentName() const { return DocumentName_; }
  const std::string& HostComputer() const { return HostComputer_; }
  const std::string& Make() const { return Make_; }
  const std::string& Model() const { return Model_; }
  const std::string& Software() const { return Software_; }
  const std::string& PageName() const { return PageName_; }
  void SetArtist(const std::string& v) { SetText(Artist_, v); }
  void SetCopyright(const std::string& v) { SetText(Copyright_, v); }
  void SetDescription(const std::string& v) { SetText(Description_, v); }
  void SetDocumentName(const std::string& v) { SetText(DocumentName_, v); }
  void SetHostComputer(const std::string& v) { SetText(HostComputer_, v); }
  void SetMake(const std::string& v) { SetText(Make_, v); }
  void SetModel(const std::string& v) { SetText(Model_, v); }
  void SetSoftware(const std::string& v) { SetText(Software_, v); }
  void SetPageName(const std::string& v) { SetText(PageName_, v); }
  // In place: a file may hold its description in many pieces, and copying the whole for each one would take
  // time in the square of their number.
  void AppendDescription(std::string_view v) {
    if (v.empty()) return;
    Description_.append(v);
    Modified_ = true;
  }

  double Version() const { return Version_; }
  uint8_t FileFormat() const { return FileFormat_; }
  uint32_t FileSize() const { return FileSize_; }
  double DateTime() const { return DateTime_; }
  uint8_t ResolutionUnit() const { return ResolutionUnit_; }
  int32_t PageNumber() const { return PageNumber_; }
  uint16_t AspectX() const { return AspectX_; }
  uint16_t AspectY() const { return AspectY_; }
  void SetVersion(double v) { SetValue(Version_, v); }
  void SetFileFormat(uint8_t v) { SetValue(FileFormat_, v); }
  void SetFileSize(uint32_t v) { SetValue(FileSize_, v); }
  void SetResolutionUnit(uint8_t v) { SetValue(ResolutionUnit_, v); }
  void SetPageNumber(int32_t v) { SetValue(PageNumber_, v); }
  void SetAspectX(uint16_t v) { SetValue(AspectX_, v); }
  void SetAspectY(uint16_t v) { SetValue(AspectY_, v); }
  // Always marks the metadata modified, even for the stored value.
  void SetDateTime(double v) {
    DateTime_ = v;
    Modified_ = true;
  }

  // Resolution and position, read and written in ResolutionUnit; stored per metre.
  double XResolution() const { return FromMetres(XResolution_); }
  double YResolution() const { return FromMetres(YResolution_); }
  double XPosition() const { return FromMetres(XPosition_); }
  double YPosition() const { return FromMetres(YPosition_); }
  void SetXResolution(double v) { SetValue(XResolution_, ToMetres(v)); }
  void SetYResolution(double v) { SetValue(YResolution_, ToMetres(v)); }
  void SetXPosition(double v) { SetValue(XPosition_, ToMetres(v)); }
  void SetYPosition(double v) { SetValue(YPosition_, ToMetres(v)); }
  // The stored per-metre values, whatever the unit.
  double XResolutionPerMetre() const { return XResolution_; }
  double YResolutionPerMetre() const { return YResolution_; }

  bool Modified() const { return Modified_; }
  void SetModified(bool v) { Modified_ = v; }

 private:
  void SetText(std::string& field, const std::string& v) {
    if (field != v) {
      field = v;
      Modified_ = true;
    }
  }
  template <class T>
  void SetValue(T& field, T v) {
    if (field != v) {
      field = v;
      Modified_ = true;
    }
  }
  double ToMetres(double v) const;
  double FromMetres(double v) const;

  std::string Artist_, Copyright_, Description_, DocumentName_, HostComputer_, Make_, Model_, Software_;
  double Version_ = 0;
  uint8_t FileFormat_ = FF_BMP;
  uint32_t FileSize_ = 0;
  double DateTime_ = 0;
  uint8_t ResolutionUnit_ = RU_METER;
  double XResolution_ = 0, YResolution_ = 0, XPosition_ = 0, YPosition_ = 0;
  std::string PageName_;
  int32_t PageNumber_ = 1;
  uint16_t AspectX_ = 1, AspectY_ = 1;
  bool Modified_ = false;
};
