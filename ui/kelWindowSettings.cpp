/*
 * Moves a window's settings between a TWindowSettings object and the open root key through one
 * table whose rows pair a flag bit, a section and name, and a pointer to the member. Load reads
 * every row into a copy, and Save writes only the rows whose bit is set in its mask. A std::visit
 * on each row's member pointer picks the read or write call that fits the member's type.
 */
#include "ui/kelWindowSettings.h"

#include <type_traits>
#include <variant>

#include "platform/registry.h"

namespace {

using W = TWindowSettings;

// One value under the root key: its bit, its section ("" the key itself) and name, and the member that holds it.
struct TStoredWindowValue {
  W::TValue Bit;
  const char* Section;
  const char* Name;
  // The alternative held decides, at compile time in Load and Save, which typed read or write this
  // row gets.
  std::variant<int32_t W::*, std::optional<int32_t> W::*, bool W::*, std::string W::*> Member;
};

// The root key's values, in the order they are written.
const TStoredWindowValue kStoredWindowValues[] = {
    {W::kBayer, "", "Bayer", &W::Bayer},
    {W::kLeft, "window", "left", &W::Left},
    {W::kTop, "window", "top", &W::Top},
    {W::kWidth, "window", "width", &W::Width},
    {W::kHeight, "window", "height", &W::Height},
    {W::kPath, "", "Path", &W::Path},
    {W::kFilter, "", "Filter", &W::Filter},
    {W::kAOILeft, "AOI", "Left", &W::AOILeft},
    {W::kAOITop, "AOI", "Top", &W::AOITop},
    {W::kAOIRight, "AOI", "Right", &W::AOIRight},
    {W::kAOIBottom, "AOI", "Bottom", &W::AOIBottom},
    {W::kLiveOnEnter, "AOI", "LoE", &W::LiveOnEnter},
    {W::kExitOnSnap, "AOI", "EoS", &W::ExitOnSnap},
};

// A number the store holds, or none: a value that is missing, or no number, reads as the default both ways.
std::optional<int32_t> ReadOptional(const TRegIniFile& Reg, const char* Section, const char* Name) {
  if (!Reg.ValueExists(Section, Name)) return std::nullopt;
  // Reads twice with different defaults. A stored number comes back the same both times, while a
  // value that is no number yields each default, so a and b differ.
  const int32_t a = Reg.ReadInteger(Section, Name, 0), b = Reg.ReadInteger(Section, Name, 1);
  if (a != b) return std::nullopt;
  return a;
}

}  // namespace

void TWindowSettings::Load(const TRegIniFile& Reg) {
  // Works on a copy and assigns it back only at the end, so if any read throws, this object keeps
  // its earlier values.
  TWindowSettings read = *this;
  for (const TStoredWindowValue& value : kStoredWindowValues)
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(read.*member)>;
          if constexpr (std::is_same_v<T, std::string>)
            read.*member = Reg.ReadString(value.Section, value.Name, read.*member);
          else if constexpr (std::is_same_v<T, bool>)
            read.*member = Reg.ReadBool(value.Section, value.Name, read.*member);
          else if constexpr (std::is_same_v<T, std::optional<int32_t>>) {
            // An edge missing from the store leaves the member as it was, which may be empty.
            if (const auto stored = ReadOptional(Reg, value.Section, value.Name)) read.*member = stored;
          } else
            read.*member = Reg.ReadInteger(value.Section, value.Name, read.*member);
        },
        value.Member);
  *this = std::move(read);
}

void TWindowSettings::Save(TRegIniFile& Reg, unsigned Names) const {
  for (const TStoredWindowValue& value : kStoredWindowValues) {
    // Only rows named in the mask are written: Names = kPosition (1 | 2 = 3) writes window/left
    // and window/top and nothing else.
    if ((Names & value.Bit) == 0) continue;
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(this->*member)>;
          if constexpr (std::is_same_v<T, std::string>)
            Reg.WriteString(value.Section, value.Name, this->*member);
          else if constexpr (std::is_same_v<T, bool>)
            Reg.WriteBool(value.Section, value.Name, this->*member);
          else if constexpr (std::is_same_v<T, std::optional<int32_t>>) {
            // An empty edge writes nothing, so whatever the store holds for it stays.
            if (const auto& edge = this->*member) Reg.WriteInteger(value.Section, value.Name, *edge);
          } else
            Reg.WriteInteger(value.Section, value.Name, this->*member);
        },
        value.Member);
  }
}
