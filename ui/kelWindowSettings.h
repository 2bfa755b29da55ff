// TWindowSettings: the values a window keeps under its product's root key (SettingsRootKey()), in one table
// with their names and defaults, as the channel record has kStoredChannelValues (grabber/kelMultiCam.cpp).
//
// The table is the only place that names them: Load reads every row, Save writes the rows a command names. The
// channel's own values (auto save, Bayer mode) are TChannelSettings', the boards' sections the component's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

class TRegIniFile;

struct TWindowSettings {
  // The values Save writes, one bit each: a command writes only those it changed, since another process
  // sharing the store may have written the others.
  enum TValue : unsigned {
    kLeft = 1u << 0,
    kTop = 1u << 1,
    kWidth = 1u << 2,
    kHeight = 1u << 3,
    kBayer = 1u << 4,
    kPath = 1u << 5,
    kFilter = 1u << 6,
    kAOILeft = 1u << 7,
    kAOITop = 1u << 8,
    kAOIRight = 1u << 9,
    kAOIBottom = 1u << 10,
    kLiveOnEnter = 1u << 11,
    kExitOnSnap = 1u << 12,
  };
  static constexpr unsigned kPosition = kLeft | kTop;
  static constexpr unsigned kSize = kWidth | kHeight;

  // "window": the window's bounds.
  int32_t Left = 10;
  int32_t Top = 10;
  int32_t Width = 640;
  int32_t Height = 480;
  // The colour mode, as stored (the window clamps it).
  int32_t Bayer = 0;
  // The save dialog's folder and filter position (1-based).
  std::string Path;
  int32_t Filter = 20;
  // "AOI": the data source's area of interest; a right or bottom edge the store lacks is the shown picture's
  // (none here).
  int32_t AOILeft = 0;
  int32_t AOITop = 0;
  std::optional<int32_t> AOIRight;
  std::optional<int32_t> AOIBottom;
  bool LiveOnEnter = false;
  bool ExitOnSnap = false;

  // Reads every value of the table from Reg, the open root key; a value that is not stored (or is no number
  // where one is due) keeps what this object holds, so the caller sets the defaults first.
  void Load(const TRegIniFile& Reg);
  // Writes the Names bits (TValue) into Reg, the open root key; a failed write raises ERegistryException.
  void Save(TRegIniFile& Reg, unsigned Names) const;
};
