/*
 * Reads and writes a channel's window values (auto save and Bayer mode) in the channel's key below
 * HKEY_LOCAL_MACHINE, whose path ChannelSettingsKey builds from the settings root, the board and
 * the channel.
 */
#include "grabber/kelChannelSettings.h"

#include "grabber/MultiCam.h"
#include "platform/registry.h"

namespace {
constexpr const char* kAutoSaveName = "AutoSave";
constexpr const char* kAutoIndexName = "AutoIndex";
constexpr const char* kAutoPathName = "AutoPath";
constexpr const char* kAutoPrefixName = "AutoPrefix";
constexpr const char* kBayerModeName = "BayerMode";
}  // namespace

// Example: board 1, channel 2 gives the root followed by "1\2\".
std::string ChannelSettingsKey(int32_t Board, int32_t Channel) {
  return SettingsRootKey() + std::to_string(Board) + "\\" + std::to_string(Channel) + "\\";
}

bool TChannelSettings::Load(int32_t Board, int32_t Channel) {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  if (!reg.OpenKey(ChannelSettingsKey(Board, Channel), false)) return false;
  // The reads go into a copy seeded from this object's values, so a value that is not stored keeps
  // the caller's one, and this object changes only once all five reads have returned.
  TChannelSettings read;
  read.AutoSave = reg.ReadBool("", kAutoSaveName, AutoSave);
  // The index is read and stored as a 32-bit integer, so a value above INT32_MAX does not survive
  // a round trip.
  read.AutoIndex = reg.ReadInteger("", kAutoIndexName, static_cast<int32_t>(AutoIndex));
  read.AutoPath = reg.ReadString("", kAutoPathName, AutoPath);
  read.AutoPrefix = reg.ReadString("", kAutoPrefixName, AutoPrefix);
  read.BayerMode = reg.ReadInteger("", kBayerModeName, BayerMode);
  *this = std::move(read);
  return true;
}

// Only the values whose bit is set are written; a Values of 0 writes nothing.
void TChannelSettings::Save(TRegIniFile& Reg, unsigned Values) const {
  if (Values & kAutoSave) Reg.WriteBool("", kAutoSaveName, AutoSave);
  if (Values & kAutoIndex) Reg.WriteInteger("", kAutoIndexName, static_cast<int32_t>(AutoIndex));
  if (Values & kAutoPath) Reg.WriteString("", kAutoPathName, AutoPath);
  if (Values & kAutoPrefix) Reg.WriteString("", kAutoPrefixName, AutoPrefix);
  if (Values & kBayerMode) Reg.WriteInteger("", kBayerModeName, BayerMode);
}
