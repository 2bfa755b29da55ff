// TChannelSettings: what a window keeps per channel in the settings store, and the channel's key.
//
// A channel's values live under "<root><board>\<channel>\" below HKEY_LOCAL_MACHINE (the root is
// SettingsRootKey()). The acquisition component keeps the driver's values there (kelMultiCam.cpp); the windows
// keep the channel's auto save and its Bayer mode, read when the channel opens in a window and written when
// they change. Both find the key through ChannelSettingsKey, and the windows' value names are written only here.
#pragma once

#include <cstdint>
#include <string>

class TRegIniFile;

// "<root><board>\<channel>\".
std::string ChannelSettingsKey(int32_t Board, int32_t Channel);

struct TChannelSettings {
  // The values Save writes, one bit each. A command writes only the values it changed: another process
  // sharing the store may have written the others since they were read.
  enum TValue : unsigned {
    kAutoSave = 1u << 0,
    kAutoIndex = 1u << 1,
    kAutoPath = 1u << 2,
    kAutoPrefix = 1u << 3,
    kBayerMode = 1u << 4,
  };
  // The auto-save dialog's values.
  static constexpr unsigned kAutoSaveDialog = kAutoSave | kAutoIndex | kAutoPath | kAutoPrefix;

  bool AutoSave = false;
  // The next auto-save number; stored as a 32-bit integer.
  int64_t AutoIndex = 1;
  std::string AutoPath;
  std::string AutoPrefix = "Image";
  // 0 none, 1 to 4 the colour patterns; a stored value is taken as it is (the windows clamp it).
  int32_t BayerMode = 0;

  // Reads every value of the channel's key; a value that is not stored keeps what this object holds, so the
  // caller sets the defaults first. False, with nothing read, when the channel has no key.
  bool Load(int32_t Board, int32_t Channel);
  // Writes the Values bits (TValue) into Reg, the channel's open key; a failed write raises
  // ERegistryException.
  void Save(TRegIniFile& Reg, unsigned Values) const;
};
