// The data-source settings of the acquisition window and the capability policy that keeps them: which
// capabilities exist, what a reset gives, what an accepted value changes, and the unit conversion of
// resolutions. Plain state: the window owns one and the source reaches it through the window.
#pragma once

#include <array>
#include <cstdint>

#include "twain/kelTWAINContainer.h"
#include "twain/twain.h"

class TDsWindow;

class TDsSettings {
 public:
  explicit TDsSettings(TDsWindow& Window) : Window_(Window) {}

  int32_t XferMech = TWSX_NATIVE;
  uint32_t PixelType = TWPT_GRAY;
  int32_t BitDepth = 8;
  uint32_t Units = TWUN_PIXELS;
  double XRes = 300.0;
  double YRes = 300.0;

  // The supported capabilities in the order CAP_SUPPORTEDCAPS lists them; the extended ones are the list from
  // CAP_XFERCOUNT on.
  static constexpr std::array<uint16_t, 18> kSupportedCaps = {
      CAP_AUTHOR,          CAP_INDICATORS,    CAP_UICONTROLLABLE, CAP_XFERCOUNT,       CAP_DEVICEEVENT,
      ICAP_XFERMECH,       ICAP_IMAGEFILEFORMAT, ICAP_PIXELTYPE,  ICAP_PLANARCHUNKY,   ICAP_BITDEPTH,
      ICAP_BITORDER,       ICAP_COMPRESSION,  ICAP_UNITS,         ICAP_XRESOLUTION,    ICAP_YRESOLUTION,
      ICAP_PHYSICALHEIGHT, ICAP_PHYSICALWIDTH, ICAP_EXPOSURETIME};
  static constexpr size_t kFirstExtendedCap = 3;
  // The capabilities that describe the camera, derived from the shown picture: when the source opens and again
  // after every opening of a channel. What the application sets (units, resolutions) they are computed with.
  static constexpr std::array<uint16_t, 4> kCameraCaps = {ICAP_PIXELTYPE, ICAP_BITDEPTH, ICAP_PHYSICALWIDTH,
                                                          ICAP_PHYSICALHEIGHT};

  void BuildSupportedCaps(TTwnContainer& Container) const;
  void BuildExtendedCaps(TTwnContainer& Container) const;
  // 0, or TWCC_BADCAP when the list has no container for Id or Id is not a supported capability.
  uint16_t ResetCapability(TTwnContainerList& List, uint16_t Id);
  // 0 taken, 1 refused (the container was set back to the device's value), TWCC_BADCAP not handled.
  uint16_t ApplyCapability(TTwnContainerList& List, uint16_t Id);
  void ConvertResolutionCap(uint32_t OldUnit, uint32_t NewUnit, TTwnContainerList& List, uint16_t Id);
  // A resolution in pixels per OldUnit as pixels per NewUnit (1 for pixels).
  static double ConvertResolution(double Value, uint32_t OldUnit, uint32_t NewUnit);

 private:
  void ResetPhysicalSize(TTwnContainer& C, bool Height);

  TDsWindow& Window_;
};
