/*
 * The capability policy of the acquisition window's settings. A reset rebuilds a capability's
 * container from the settings and the shown image. An apply reads the accepted current value back
 * into the settings and may trigger further resets or conversions. The two call each other:
 * applying units converts and applies both resolutions, each resolution apply resets its physical
 * size, applying the pixel type resets the bit depth, and applying the transfer mechanism resets
 * the file formats. Both first look the container up in the list and answer TWCC_BADCAP when it is
 * missing.
 */
#include "twain/kelTWAINDSSettings.h"

#include <cmath>
#include <cstdlib>
#include <initializer_list>

#include "image/kelImage.h"
#include "twain/kelTWAINDSWindow.h"

namespace {

constexpr char kAuthor[] = "Kelbrook";

// Makes c a one-value container of the given item type holding value; the query support is left to
// the caller.
void MakeOneValue(TTwnContainer& c, uint16_t type, const TwValue& value) {
  c.SetItemType(type);
  c.SetConType(TWON_ONEVALUE);
  c.SetCurrentValue(value);
}

// Empties the item list before adding, so a repeated reset never piles up items; current and
// default indexes are left to the caller.
void MakeEnumeration(TTwnContainer& c, uint16_t type, std::initializer_list<int> items) {
  c.SetItemType(type);
  c.SetConType(TWON_ENUMERATION);
  c.SetNumItems(0);
  for (int item : items) c.AddItem(TwValue(item));
}

// Ranges are always FIX32, and default and current both start at value.
void MakeRange(TTwnContainer& c, double min, double max, double step, double value) {
  c.SetItemType(TWTY_FIX32);
  c.SetConType(TWON_RANGE);
  c.SetMinValue(TwValue(min));
  c.SetMaxValue(TwValue(max));
  c.SetStepSize(TwValue(step));
  c.SetDefaultValue(TwValue(value));
  c.SetCurrentValue(TwValue(value));
}

// Pixel type of a colour format; other formats keep the previous type.
bool PixelTypeOf(TkelImageFormat format, uint32_t& type) {
  // On false, type is left as the caller set it, so formats without a mapping keep the previous
  // pixel type.
  switch (format) {
    case IF_BW: type = TWPT_BW; return true;
    case IF_GREY8: type = TWPT_GRAY; return true;
    case IF_PAL8: type = TWPT_PALETTE; return true;
    case IF_RGB15:
    case IF_RGB16:
    case IF_RGB24:
    case IF_RGB32:
    case IF_RGBA32: type = TWPT_RGB; return true;
    default: return false;
  }
}

// Units per metre.
long double UnitsPerMetre(uint32_t unit) {
  // Example: inches give 100/2.54, about 39.37 per metre. Pixels and any unknown unit give 1.
  switch (unit) {
    case TWUN_INCHES: return 100.0L / 2.54L;
    case TWUN_CENTIMETERS: return 100.0L;
    case TWUN_PICAS: return 600.0L / 2.54L;
    case TWUN_POINTS: return 7200.0L / 2.54L;
    case TWUN_TWIPS: return 144000.0L / 2.54L;
    default: return 1.0L;
  }
}

}  // namespace

void TDsSettings::BuildSupportedCaps(TTwnContainer& Container) const {
  Container.SetNumItems(0);
  for (uint16_t id : kSupportedCaps) Container.AddItem(TwValue(int{id}));
}

void TDsSettings::BuildExtendedCaps(TTwnContainer& Container) const {
  Container.SetNumItems(0);
  // With kFirstExtendedCap at 3 this lists 15 of the 18 ids, from CAP_XFERCOUNT on.
  for (size_t i = kFirstExtendedCap; i < kSupportedCaps.size(); ++i) Container.AddItem(TwValue(int{kSupportedCaps[i]}));
}

void TDsSettings::ResetPhysicalSize(TTwnContainer& C, bool Height) {
  TkelImage* image = Window_.ShownImage();
  // No image, or an empty one, gives 0 pixels; the absolute value makes a negative height count by
  // its size.
  const double pixels = image == nullptr || image->IsEmpty() ? 0.0 : std::abs(double(Height ? image->Height() : image->Width()));
  const double resolution = Height ? YRes : XRes;
  C.SetItemType(TWTY_FIX32);
  C.SetConType(TWON_ONEVALUE);
  C.QuerySupport = TWQC_GET;
  switch (Units) {
    case TWUN_INCHES:
    case TWUN_CENTIMETERS:
    // Example: 3000 pixels at 300 per inch give 10 inches; a zero resolution gives 0 instead of
    // dividing by zero.
    case TWUN_PICAS: C.SetCurrentValue(TwValue(resolution != 0.0 ? pixels / resolution : 0.0)); break;
    case TWUN_POINTS:
    case TWUN_PIXELS: C.SetCurrentValue(TwValue(pixels)); break;
    default: break;  // twips: the previous value stays
  }
}

uint16_t TDsSettings::ResetCapability(TTwnContainerList& List, uint16_t Id) {
  TTwnContainer* c = List.Find(Id);
  if (c == nullptr) return TWCC_BADCAP;
  switch (Id) {
    case CAP_AUTHOR:
      MakeOneValue(*c, TWTY_STR128, TwValue(kAuthor));
      c->QuerySupport = TWQC_GET;
      break;
    case CAP_INDICATORS:
      MakeOneValue(*c, TWTY_BOOL, TwValue(false));
      c->QuerySupport = TWQC_ALL;
      break;
    case CAP_UICONTROLLABLE:
      MakeOneValue(*c, TWTY_BOOL, TwValue(true));
      c->QuerySupport = TWQC_GET;
      break;
    case CAP_XFERCOUNT:
      MakeOneValue(*c, TWTY_INT16, TwValue(1));
      c->QuerySupport = TWQC_ALL;
      break;
    case CAP_DEVICEEVENT:
      c->Clear();
      c->SetItemType(TWTY_UINT16);
      c->SetConType(TWON_ARRAY);
      c->SetNumItems(0);
      c->QuerySupport = TWQC_ALL;
      break;
    case ICAP_XFERMECH:
      XferMech = TWSX_NATIVE;
      MakeEnumeration(*c, TWTY_UINT16, {TWSX_NATIVE, TWSX_FILE, TWSX_MEMORY});
      c->SetDefaultIndex(0);
      c->SetCurrentIndex(0);
      c->QuerySupport = TWQC_ALL;
      break;
    case ICAP_IMAGEFILEFORMAT:
      // Only a file transfer offers formats beyond BMP; the current index is set here only in the
      // BMP-only branch.
      if (XferMech == TWSX_FILE) {
        MakeEnumeration(*c, TWTY_UINT16, {TWFF_BMP, TWFF_TIFF, TWFF_JFIF, TWFF_PNG});
      } else {
        MakeEnumeration(*c, TWTY_UINT16, {TWFF_BMP});
        c->SetCurrentIndex(0);
      }
      c->SetDefaultIndex(0);
      c->QuerySupport = TWQC_ALL;
      break;
    case ICAP_PIXELTYPE: {
      TkelImage* image = Window_.ShownImage();
      uint32_t type = PixelType;
      // PixelType follows the shown image only when its format maps to a type and differs. The
      // cached transfer bitmap is then dropped, so the next transfer is built with the new type.
      if (image != nullptr && !image->IsEmpty() && PixelTypeOf(image->GetImageFormat(), type) && type != PixelType) {
        PixelType = type;
        if (Window_.DriverOpened()) Window_.ClearTransferDIB();
      }
      MakeEnumeration(*c, TWTY_UINT16, {static_cast<int>(PixelType)});
      c->SetDefaultIndex(0);
      c->SetCurrentIndex(0);
      c->QuerySupport = TWQC_ALL;
      break;
    }
    case ICAP_PLANARCHUNKY:
      MakeEnumeration(*c, TWTY_UINT16, {TWPC_CHUNKY});
      c->SetDefaultIndex(0);
      c->SetCurrentIndex(0);
      c->QuerySupport = TWQC_ALL;
      break;
    case ICAP_BITDEPTH: {
      TkelImage* image = Window_.ShownImage();
      // Bit depth follows the shown image the same way, dropping the cached bitmap when it
      // changes.
      if (image != nullptr && !image->IsEmpty() && image->BitCount() != BitDepth) {
        BitDepth = image->BitCount();
        if (Window_.DriverOpened()) Window_.ClearTransferDIB();
      }
      MakeEnumeration(*c, TWTY_UINT16, {BitDepth});
      c->SetDefaultIndex(0);
      c->SetCurrentIndex(0);
      c->QuerySupport = TWQC_ALL;
      break;
    }
    case ICAP_BITORDER:
      MakeOneValue(*c, TWTY_UINT16, TwValue(int{TWBO_MSBFIRST}));
      c->QuerySupport = TWQC_GET;
      break;
    case ICAP_COMPRESSION:
      MakeOneValue(*c, TWTY_UINT16, TwValue(int{TWCP_NONE}));
      c->QuerySupport = TWQC_GET;
      break;
    case ICAP_UNITS:
      Units = TWUN_PIXELS;
      MakeEnumeration(*c, TWTY_UINT16, {TWUN_INCHES, TWUN_CENTIMETERS, TWUN_PIXELS, TWUN_PICAS, TWUN_POINTS, TWUN_TWIPS});
      // Index 2 is TWUN_PIXELS in the list just built, matching Units.
      c->SetDefaultIndex(2);
      c->SetCurrentIndex(2);
      c->QuerySupport = TWQC_ALL;
      // Units and the current item are both pixels here, so this apply finds them equal and
      // returns without converting the resolutions.
      ApplyCapability(List, ICAP_UNITS);
      break;
    case ICAP_XRESOLUTION:
    case ICAP_YRESOLUTION:
      (Id == ICAP_XRESOLUTION ? XRes : YRes) = 300.0;
      // Both resolutions reset to 300 in a range from 0.1 to 32767 in steps of 0.1.
      MakeRange(*c, 0.1, 32767.0, 0.1, 300.0);
      c->QuerySupport = TWQC_ALL;
      break;
    case ICAP_PHYSICALHEIGHT: ResetPhysicalSize(*c, true); break;
    case ICAP_PHYSICALWIDTH: ResetPhysicalSize(*c, false); break;
    case ICAP_EXPOSURETIME:
      MakeRange(*c, 0.0, 60.0, 0.0, 0.0);
      c->QuerySupport = TWQC_ALL;
      break;
    default: return TWCC_BADCAP;
  }
  return TWCC_SUCCESS;
}

uint16_t TDsSettings::ApplyCapability(TTwnContainerList& List, uint16_t Id) {
  TTwnContainer* c = List.Find(Id);
  if (c == nullptr) return TWCC_BADCAP;
  const TwValue value = c->GetCurrentValue();
  switch (Id) {
    case CAP_XFERCOUNT:
    case ICAP_COMPRESSION:
    case CAP_AUTHOR:
    case CAP_UICONTROLLABLE:
    case ICAP_IMAGEFILEFORMAT:
    case ICAP_BITORDER:
    case ICAP_PLANARCHUNKY:
    case CAP_INDICATORS:
    // These ids hold no setting that an accepted value changes, so the stored value simply stands.
    case CAP_DEVICEEVENT: return TWCC_SUCCESS;
    case ICAP_PIXELTYPE:
      // Pixel type and bit depth follow the shown image; another value is set back.
      if (value == TwValue(int64_t{PixelType})) return TWCC_SUCCESS;
      // A different pixel type is written back to the settings' value. The bit depth is rebuilt
      // too, and the 1 tells the caller the value was refused.
      c->SetCurrentValue(TwValue(int64_t{PixelType}));
      ResetCapability(List, ICAP_BITDEPTH);
      return 1;
    case ICAP_BITDEPTH:
      if (value == TwValue(BitDepth)) return TWCC_SUCCESS;
      c->SetCurrentValue(TwValue(BitDepth));
      return 1;
    case ICAP_UNITS: {
      if (value == TwValue(int64_t{Units})) return TWCC_SUCCESS;
      const uint32_t oldUnit = Units;
      const uint32_t newUnit = static_cast<uint32_t>(value.AsInteger());
      // The physical sizes below are computed for the new unit; the conversions start from the old one.
      Units = newUnit;
      // Each resolution is converted, then applied: the apply stores XRes or YRes and resets the
      // matching physical size.
      ConvertResolutionCap(oldUnit, newUnit, List, ICAP_XRESOLUTION);
      ApplyCapability(List, ICAP_XRESOLUTION);
      ConvertResolutionCap(oldUnit, newUnit, List, ICAP_YRESOLUTION);
      ApplyCapability(List, ICAP_YRESOLUTION);
      // The physical sizes are recomputed once more with the new Units and both converted
      // resolutions.
      ResetCapability(List, ICAP_PHYSICALWIDTH);
      ResetCapability(List, ICAP_PHYSICALHEIGHT);
      return TWCC_SUCCESS;
    }
    case ICAP_XFERMECH:
      // The new mechanism decides which file formats the reset below offers.
      XferMech = static_cast<int32_t>(value.AsInteger());
      ResetCapability(List, ICAP_IMAGEFILEFORMAT);
      return TWCC_SUCCESS;
    case ICAP_XRESOLUTION:
      XRes = value.AsFloat();
      ResetCapability(List, ICAP_PHYSICALWIDTH);
      return TWCC_SUCCESS;
    case ICAP_YRESOLUTION:
      YRes = value.AsFloat();
      ResetCapability(List, ICAP_PHYSICALHEIGHT);
      return TWCC_SUCCESS;
    default: return TWCC_BADCAP;
  }
}

void TDsSettings::ConvertResolutionCap(uint32_t OldUnit, uint32_t NewUnit, TTwnContainerList& List, uint16_t Id) {
  TTwnContainer* c = List.Find(Id);
  if (c == nullptr) return;
  // Pixels have no scale to convert from, so the resolution is rebuilt by its reset at 300.
  if (OldUnit == TWUN_PIXELS) {
    ResetCapability(List, Id);
    return;
  }
  auto conv = [&](const TwValue& v) { return ConvertResolution(v.AsFloat(), OldUnit, NewUnit); };
  switch (c->ConType()) {
    case TWON_ENUMERATION:
      // Each enumerated item is converted on its own; nothing is snapped to a step here.
      for (int i = 0; i < c->GetNumItems(); ++i) c->SetItem(i, TwValue(conv(c->GetItem(i))));
      break;
    case TWON_ONEVALUE: c->SetCurrentValue(TwValue(conv(c->GetCurrentValue()))); break;
    case TWON_RANGE: {
      const double step = c->GetStepSize().AsFloat();
      auto onStep = [&](const TwValue& v) {
        const double x = conv(v);
        // Converted values are snapped to the step with half-even rounding. Example: 300 per inch
        // to centimetres gives 118.1102, x/step 1181.102 rounds to 1181, stored as 118.1.
        return TwValue(step == 0.0 ? x : step * static_cast<double>(TwRoundHalfEven(x / step)));
      };
      // The maximum first: current and default are clamped against the maximum of the new unit, not the old.
      const TwValue max = onStep(c->GetMaxValue());
      const TwValue current = onStep(c->GetCurrentValue());
      const TwValue def = onStep(c->GetDefaultValue());
      c->SetMaxValue(max);
      c->SetCurrentValue(current);
      c->SetDefaultValue(def);
      break;
    }
    default: break;
  }
}

double TDsSettings::ConvertResolution(double Value, uint32_t OldUnit, uint32_t NewUnit) {
  // A resolution in pixels per pixel is always 1, whatever the value.
  if (NewUnit == TWUN_PIXELS) return 1.0;
  // Example: 300 per inch times 39.37 is about 11811 per metre, divided by 100 gives about 118.11
  // per centimetre; long double keeps the round trip close.
  const long double perMetre = static_cast<long double>(Value) * UnitsPerMetre(OldUnit);
  return static_cast<double>(perMetre / UnitsPerMetre(NewUnit));
}
