/*
 * Writes a readable trace of TWAIN triplets to a log file, turning numeric codes into names
 * through an INI mapping file. LogTriplet is the entry point: it goes on only when the mapping
 * file exists, reloads the file once per entry, names the group, data type, message, return and
 * condition codes, and asks DetailText for a per-structure listing built from Line fragments.
 * WriteLine mirrors each line to debug output and either buffers it while holding or hands it to
 * Append, which keeps one append-only descriptor and reopens it when the name changes or the file
 * was removed. The Ini_ cache is shared by every lookup in an entry and is dropped again when the
 * entry ends.
 */
#include "twain/kelTWAINLog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "platform/debugout.h"
#include "twain/kelTWAINContainer.h"
#include "twain/kelTWAINDSRecord.h"
#include "twain/kelTWAINFix.h"
#include "twain/kelTWAINMemory.h"
#include "twain/kelTWAINPaths.h"

// ---- number formats ------------------------------------------------------------------------------------------

std::string FormatFixed(double Value, int Decimals) {
  // std::to_chars fails when the text does not fit in 64 bytes; fixed notation of a large value
  // such as 1e70 needs more than 70 characters and so yields "0".
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::fixed, Decimals);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

// Fifteen significant digits, so 0.1 prints as "0.1" and large or tiny values switch to exponent
// form.
std::string FormatGeneral(double Value) {
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, Value, std::chars_format::general, 15);
  return ec == std::errc() ? std::string(buf, end) : std::string("0");
}

namespace {

// Upper-case digits with no "0x" prefix and no leading zeros: 255 gives "FF".
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%llX", static_cast<unsigned long long>(v));
  return buf;
}

// Every listing is a run of these "label=value\n" pieces, so callers can join them with plain
// concatenation.
std::string Line(std::string_view label, const std::string& value) {
  std::string s(label);
  s += value;
  s += '\n';
  return s;
}

std::string Line(std::string_view label, int64_t value) { return Line(label, std::to_string(value)); }

// A fixed-size text field that need not end in a zero byte.
std::string FieldText(const char* field, size_t size) { return std::string(field, strnlen(field, size)); }

using twds::Load;

// Carriage returns are stripped too, because std::getline splits only on '\n' and lines of a CRLF
// file keep their '\r'; an all-blank string gives an empty one.
std::string TrimSpaces(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return std::string(s.substr(first, last - first + 1));
}

// Case-insensitive, and only for strings of equal length, so "Cap" never matches "CAPS".
bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A profile integer: optional sign and leading decimal digits; false when there are no digits.
bool ProfileInt(const std::string& text, int64_t& out) {
  // Only the leading digits count, so "12abc" gives 12 and "abc" gives false.
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  int64_t v = 0;
  size_t digits = 0;
  // Once the value passes 2^40 further digits are still counted but no longer added, which keeps v
  // from overflowing on long digit runs.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits)
    if (v < (int64_t{1} << 40)) v = v * 10 + (text[i] - '0');
  if (digits == 0) return false;
  out = negative ? -v : v;
  return true;
}

// A whole-text integer in decimal or hexadecimal ("$1A", "0x1A"); raises for anything else.
int64_t StrToInt(const std::string& text) {
  // The whole trimmed text must be consumed: "$1A" and "0x1A" give 26, "-0x10" gives -16, while
  // "12 abc", "0x" or an out-of-range number raise std::invalid_argument.
  std::string s = TrimSpaces(text);
  bool negative = false;
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  int base = 10;
  if (i < s.size() && s[i] == '$') base = 16, ++i;
  else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) base = 16, i += 2;
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
  if (i == s.size() || ec != std::errc() || ptr != s.data() + s.size())
    throw std::invalid_argument("'" + text + "' is not a valid integer value");
  return negative ? -v : v;
}

// Caps how many items of an array or enumeration are listed; a larger count is still reported as
// NumItems but no items follow.
constexpr uint32_t kMaxTracedItems = 4096;

}  // namespace

// ---- INI reader ----------------------------------------------------------------------------------------------

bool TTraceIni::Load(const std::string& FileName) {
  // Earlier contents are dropped first, so a file that cannot be opened leaves an empty reader and
  // returns false. Sections and entries keep file order and duplicates; key lines before the first
  // section and lines without '=' are ignored.
  Sections_.clear();
  std::ifstream in(FileName, std::ios::binary);
  if (!in) return false;
  Entries* current = nullptr;
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string line = TrimSpaces(raw);
    if (line.empty() || line[0] == ';') continue;
    if (line[0] == '[') {
      const auto close = line.find(']');
      // The name runs from after '[' to the first ']', or to the end of the line when there is
      // none.
      Sections_.emplace_back(TrimSpaces(line.substr(1, close == std::string::npos ? std::string::npos : close - 1)),
                             Entries{});
      current = &Sections_.back().second;
      continue;
    }
    const auto eq = line.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    std::string value = TrimSpaces(line.substr(eq + 1));
    // One pair of matching outer quotes is removed: "abc" in quotes or 'abc' gives abc, but a
    // value that opens with '"' and closes with '\'' is kept whole.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    current->emplace_back(TrimSpaces(line.substr(0, eq)), std::move(value));
  }
  return true;
}

// Linear, case-insensitive search; when a section name repeats, only the first section of that
// name is ever found.
const TTraceIni::Entries* TTraceIni::Section(std::string_view Name) const {
  for (const auto& [name, entries] : Sections_)
    if (SameText(name, Name)) return &entries;
  return nullptr;
}

// The first matching key of the first matching section wins; null when either is missing.
const std::string* TTraceIni::Value(std::string_view SectionName, std::string_view Key) const {
  if (const Entries* entries = Section(SectionName))
    for (const auto& [key, value] : *entries)
      if (SameText(key, Key)) return &value;
  return nullptr;
}

// ---- log -----------------------------------------------------------------------------------------------------

TkelTWAINLog::TkelTWAINLog() : LogFilename(InitialTraceLogPath()), INIFile_(TraceIniPath()) {}

// Release comes first so that lines still held are written before the descriptor is closed.
TkelTWAINLog::~TkelTWAINLog() {
  Release();
  CloseLogFile();
}

void TkelTWAINLog::CloseLogFile() {
  if (LogFd_ >= 0) ::close(LogFd_);
  LogFd_ = -1;
  LogFdName_.clear();
}

// Held lines are discarded rather than flushed, so nothing recreates the file right after it is
// removed.
void TkelTWAINLog::DeleteLogFile() {
  // Lines held for the file go with it.
  Held_.clear();
  CloseLogFile();
  // unlink removes a link itself, never what it points to.
  if (!LogFilename.empty()) ::unlink(LogFilename.c_str());
}

// While holding, lines accumulate and are written in one go once 64 KiB have gathered, or when
// Release runs.
void TkelTWAINLog::WriteLine(std::string_view Text) {
  OutputDebugString(Text);
  if (Holding_) {
    constexpr size_t kHeldBytes = 64 * 1024;
    Held_.append(Text);
    Held_ += '\n';
    if (Held_.size() >= kHeldBytes) {
      Append(Held_);
      Held_.clear();
    }
    return;
  }
  std::string line(Text);
  line += '\n';
  Append(line);
}

// Entering a hold forgets the cached mapping-file result, so the first MappingFileExists of the
// hold stats the file again.
void TkelTWAINLog::Hold() {
  if (!Holding_) MappingKnown_ = false;
  Holding_ = true;
}

// Leaving a hold also forgets the cached mapping-file result, so later checks stat the file each
// time.
void TkelTWAINLog::Release() {
  Holding_ = false;
  MappingKnown_ = false;
  if (Held_.empty()) return;
  Append(Held_);
  Held_.clear();
}

// An empty LogFilename drops the bytes and closes any open file. An open descriptor is reused only
// while it was opened under the current name and, when checked, the file still has a link;
// otherwise the file is reopened, which recreates it.
void TkelTWAINLog::Append(std::string_view Bytes) {
  if (LogFilename.empty()) {
    CloseLogFile();
    return;
  }
  if (LogFd_ >= 0) {
    if (LogFdName_ != LogFilename) {
      CloseLogFile();
    } else if (CallDepth_ == 0 || !LinkChecked_) {
      struct stat st {};
      if (::fstat(LogFd_, &st) != 0 || st.st_nlink == 0) CloseLogFile();
    }
  }
  if (LogFd_ < 0) {
    const auto slash = LogFilename.find_last_of('/');
    // The directory part of the name is prepared first; a name with no slash, or directly under
    // "/", skips this.
    if (slash != std::string::npos && slash > 0) EnsurePrivateDir(LogFilename.substr(0, slash));
    // Never through a symbolic link: the name is well known and the file is recreated by every source.
    LogFd_ = ::open(LogFilename.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    // When the file cannot be opened the bytes are lost; the next Append tries again.
    if (LogFd_ < 0) return;
    LogFdName_ = LogFilename;
  }
  LinkChecked_ = CallDepth_ > 0;
  size_t done = 0;
  // write may take only part of the bytes, so the loop continues from where it stopped and gives
  // up on an error or a zero-byte write.
  while (done < Bytes.size()) {
    const ssize_t n = ::write(LogFd_, Bytes.data() + done, Bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
}

// Loaded on first use; a mapping file that fails to load is cached as an empty reader, so lookups
// fall back to numbers until Ini_ is reset.
const TTraceIni& TkelTWAINLog::Ini() const {
  if (!Ini_) {
    Ini_ = std::make_unique<TTraceIni>();
    Ini_->Load(INIFile_);
  }
  return *Ini_;
}

// Without a cached reader, a temporary one is loaded for this call alone. The first key whose
// value matches Number is returned, shortened to MaxLength - 1 characters when longer than
// MaxLength; with no match the number itself is returned in decimal. Because of the 16-bit
// comparison, Number -1 matches a value of 65535.
std::string TkelTWAINLog::LookupName(std::string_view Section, int64_t Number, size_t MaxLength) const {
  if (Section.empty()) return {};
  std::unique_ptr<TTraceIni> fresh;
  const TTraceIni* ini = Ini_.get();
  if (ini == nullptr) {
    fresh = std::make_unique<TTraceIni>();
    fresh->Load(INIFile_);
    ini = fresh.get();
  }
  if (const TTraceIni::Entries* entries = ini->Section(Section)) {
    for (const auto& [key, value] : *entries) {
      int64_t v;
      // Values are compared as signed 16-bit numbers, so 32768 and above never match an unsigned code.
      if (!ProfileInt(value, v) || int64_t{static_cast<int16_t>(static_cast<uint64_t>(v))} != Number) continue;
      if (MaxLength > 0 && key.size() > MaxLength) return key.substr(0, MaxLength - 1);
      return key;
    }
  }
  return std::to_string(Number);
}

// Only the three listed group bits are named, joined with ", "; other bits are ignored, and no
// known bit leaves the value empty.
std::string TkelTWAINLog::SupportedGroupsText(TW_UINT32 Groups) const {
  std::string names;
  const std::pair<TW_UINT32, const char*> kGroups[] = {{DG_CONTROL, "DG_CONTROL"}, {DG_IMAGE, "DG_IMAGE"}, {DG_AUDIO, "DG_AUDIO"}};
  for (const auto& [bit, name] : kGroups) {
    if (!(Groups & bit)) continue;
    if (!names.empty()) names += ", ";
    names += name;
  }
  return Line("Supported Groups=", names);
}

// Only the product name is listed unless MSG is MSG_OPENDS, which adds the full identity.
std::string TkelTWAINLog::IdentityText(const TW_IDENTITY& Identity, TW_UINT16 MSG) const {
  std::string s = Line("Product name=", FieldText(Identity.ProductName, sizeof Identity.ProductName));
  if (MSG != MSG_OPENDS) return s;
  s += Line("Product family=", FieldText(Identity.ProductFamily, sizeof Identity.ProductFamily));
  s += Line("Manufacturer=", FieldText(Identity.Manufacturer, sizeof Identity.Manufacturer));
  s += Line("Id=", Hex(Identity.Id));
  s += Line("Version=", std::to_string(Identity.Version.MajorNum) + "." + std::to_string(Identity.Version.MinorNum));
  s += Line("Language=", Identity.Version.Language);
  s += Line("Country=", Identity.Version.Country);
  s += Line("Information=", FieldText(Identity.Version.Info, sizeof Identity.Version.Info));
  s += Line("Protocol=", std::to_string(Identity.ProtocolMajor) + "." + std::to_string(Identity.ProtocolMinor));
  s += SupportedGroupsText(Identity.SupportedGroups);
  return s;
}

// Data is read as a pointer-sized window handle, not as a structure.
std::string TkelTWAINLog::ParentText(const void* Data) const {
  return Line("Window handle=", Hex(Load<uintptr_t>(Data)));
}

// The low byte of the event code decides which of the event's extra fields are listed; any other
// value lists only the event name and the device name.
std::string TkelTWAINLog::DeviceEventText(const TW_DEVICEEVENT& Event) const {
  std::string s = Line("Device event=", LookupName("DeviceEvents", Event.Event));
  s += Line("Device name=", FieldText(Event.DeviceName, sizeof Event.DeviceName));
  switch (Event.Event & 0xFF) {
    case 0:
      s += Line("Automatic capture=", Event.AutomaticCapture);
      s += Line("Time before first capture=", Event.TimeBeforeFirstCapture);
      s += Line("Time between capture=", Event.TimeBetweenCaptures);
      break;
    case 1:
      s += Line("Battery minutes=", Event.BatteryMinutes);
      s += Line("Battery percentage=", Event.BatteryPercentage);
      break;
    case 3: s += Line("Flask used 2=", Event.FlashUsed2); break;
    case 4: s += Line("Power supply=", Event.PowerSupply); break;
    case 5:
      s += Line("X resolution=", FormatFixed(Fix32ToFloat(Event.XResolution), 4));
      s += Line("Y resolution=", FormatFixed(Fix32ToFloat(Event.YResolution), 4));
      break;
    default: break;
  }
  return s;
}

// All eight BitsPerSample entries are listed whatever SamplesPerPixel says.
std::string TkelTWAINLog::ImageInfoText(const TW_IMAGEINFO& Info) const {
  std::string s = Line("XResolution=", FormatFixed(Fix32ToFloat(Info.XResolution), 4));
  s += Line("YResolution=", FormatFixed(Fix32ToFloat(Info.YResolution), 4));
  s += Line("ImageWidth=", Info.ImageWidth);
  s += Line("ImageLength=", Info.ImageLength);
  s += Line("SamplesPerPixel=", Info.SamplesPerPixel);
  std::string bits;
  for (int i = 0; i < 8; ++i) bits += (i ? ", " : "") + std::to_string(Info.BitsPerSample[i]);
  s += Line("BitsPerSample=", bits);
  s += Line("BitsPerPixel=", Info.BitsPerPixel);
  s += Line("Planar=", LookupName("Planar", Info.Planar));
  s += Line("PixelType=", LookupName("PixelType", Info.PixelType));
  s += Line("Compression=", LookupName("Compression", Info.Compression));
  return s;
}

std::string TkelTWAINLog::FrameText(const TW_FRAME& Frame) const {
  std::string s = Line("Frame.Left=", FormatFixed(Fix32ToFloat(Frame.Left), 4));
  s += Line("Frame.Top=", FormatFixed(Fix32ToFloat(Frame.Top), 4));
  s += Line("Frame.Right=", FormatFixed(Fix32ToFloat(Frame.Right), 4));
  s += Line("Frame.Bottom=", FormatFixed(Fix32ToFloat(Frame.Bottom), 4));
  return s;
}

std::string TkelTWAINLog::ImageLayoutText(const TW_IMAGELAYOUT& Layout) const {
  std::string s = FrameText(Layout.Frame);
  s += Line("DocumentNumber=", Layout.DocumentNumber);
  s += Line("PageNumber=", Layout.PageNumber);
  s += Line("FrameNumber=", Layout.FrameNumber);
  return s;
}

// Each known memory flag that is set is named, joined with ", "; the pointer is printed as a bare
// hexadecimal address.
std::string TkelTWAINLog::MemXferText(const TW_IMAGEMEMXFER& Xfer) const {
  std::string s = Line("Compression=", LookupName("Compression", Xfer.Compression));
  s += Line("Bytes per row=", Xfer.BytesPerRow);
  s += Line("Columns=", Xfer.Columns);
  s += Line("Rows=", Xfer.Rows);
  s += Line("X offset=", Xfer.XOffset);
  s += Line("Y offset=", Xfer.YOffset);
  s += Line("Bytes written=", Xfer.BytesWritten);
  std::string flags;
  const std::pair<TW_UINT32, const char*> kFlags[] = {{TWMF_APPOWNS, "TWMF_APPOWNS"}, {TWMF_DSMOWNS, "TWMF_DSMOWNS"},
                                                      {TWMF_DSOWNS, "TWMF_DSOWNS"},   {TWMF_POINTER, "TWMF_POINTER"},
                                                      {TWMF_HANDLE, "TWMF_HANDLE"}};
  for (const auto& [bit, name] : kFlags) {
    if (!(Xfer.Memory.Flags & bit)) continue;
    if (!flags.empty()) flags += ", ";
    flags += name;
  }
  s += Line("Memory flags=", flags);
  s += Line("Memory length=", Xfer.Memory.Length);
  s += Line("Memory pointer=", Hex(reinterpret_cast<uintptr_t>(Xfer.Memory.TheMem)));
  return s;
}

std::string TkelTWAINLog::PendingXfersText(const TW_PENDINGXFERS& Pending) const {
  return Line("Pending transfers=", Pending.Count);
}

std::string TkelTWAINLog::SetupMemXferText(const TW_SETUPMEMXFER& Setup) const {
  return Line("Min Buffer Size=", Setup.MinBufSize) + Line("Max Buffer Size=", Setup.MaxBufSize) +
         Line("Preferred Buffer Size=", Setup.Preferred);
}

std::string TkelTWAINLog::SetupFileXferText(const TW_SETUPFILEXFER& Setup) const {
  return Line("File name=", FieldText(Setup.FileName, sizeof Setup.FileName)) + Line("Format=", Setup.Format) +
         Line("VRefNum=", Setup.VRefNum);
}

std::string TkelTWAINLog::SetupFileXfer2Text(const TW_SETUPFILEXFER2& Setup) const {
  // The name is the application's own text; read at most a TW_STR255's worth of it.
  const char* name = static_cast<const char*>(Setup.FileName);
  // A null name lists as an empty value.
  std::string s = Line("File name=", name ? std::string(name, strnlen(name, 255)) : std::string());
  s += Line("File name type=", Setup.FileNameType);
  s += Line("Format=", Setup.Format);
  s += Line("VRefNum=", Setup.VRefNum);
  s += Line("parID=", Setup.parID);
  return s;
}

std::string TkelTWAINLog::UserInterfaceText(const TW_USERINTERFACE& Ui) const {
  return Line("Show UI=", Ui.ShowUI) + Line("Modal UI=", Ui.ModalUI) +
         Line("hParent=", Hex(reinterpret_cast<uintptr_t>(Ui.hParent)));
}

// Capabilities are named through the "CAP NUMBERS" section keyed by the decimal number; an
// unmapped one lists as "ERROR".
std::string TkelTWAINLog::CapName(TW_UINT16 Cap) const {
  const std::string* name = Ini().Value("CAP NUMBERS", std::to_string(Cap));
  return name ? *name : std::string("ERROR");
}

// Item must hold at least TwainItemSize(Type) bytes. Types 43 and 44 are read as unsigned 32-bit
// and signed 16-bit numbers; strings stop at a zero byte or at the item size; any other type lists
// as "0".
std::string TkelTWAINLog::ItemText(const uint8_t* Item, TW_UINT16 Type) {
  switch (Type) {
    case TWTY_INT8: return std::to_string(Load<int8_t>(Item));
    case TWTY_INT16:
    case 44: return std::to_string(Load<int16_t>(Item));
    case TWTY_INT32: return std::to_string(Load<int32_t>(Item));
    case TWTY_UINT8: return std::to_string(Load<uint8_t>(Item));
    case TWTY_UINT16:
    case TWTY_BOOL: return std::to_string(Load<uint16_t>(Item));
    case TWTY_UINT32:
    case 43: return std::to_string(Load<uint32_t>(Item));
    case TWTY_FIX32: return FormatGeneral(Fix32ToFloat(Load<TW_FIX32>(Item)));
    case TWTY_FRAME: {
      const TW_FRAME f = Load<TW_FRAME>(Item);
      return FormatFixed(Fix32ToFloat(f.Left), 2) + " " + FormatFixed(Fix32ToFloat(f.Top), 2) + " " +
             FormatFixed(Fix32ToFloat(f.Right), 2) + " " + FormatFixed(Fix32ToFloat(f.Bottom), 2);
    }
    case TWTY_STR32:
    case TWTY_STR64:
    case TWTY_STR128:
    case TWTY_STR255: {
      const char* text = reinterpret_cast<const char*>(Item);
      return std::string(text, strnlen(text, TwainItemSize(Type)));
    }
    default: return "0";
  }
}

// An item's text is replaced by the key whose value equals it exactly; for CAP_SUPPORTEDCAPS a key
// whose numeric value agrees in its low 16 bits also matches. Capability lists search the "CAP"
// section, other capabilities the section named after the capability. A value that is not a
// whole-text integer makes StrToInt raise, and LogTriplet then lists the detail as an exception
// message.
std::string TkelTWAINLog::CapValueName(const std::string& Name, TW_UINT16 Cap, const std::string& Text,
                                       int64_t Item) const {
  const bool capList = Cap == CAP_SUPPORTEDCAPS || Cap == CAP_EXTENDEDCAPS;
  const TTraceIni::Entries* entries = Ini().Section(capList ? "CAP" : Name);
  if (entries == nullptr) return Text;
  for (const auto& [key, value] : *entries) {
    if (value == Text) return key;
    if (Cap == CAP_SUPPORTEDCAPS && static_cast<uint16_t>(StrToInt(value)) == static_cast<uint16_t>(Item)) return key;
  }
  return Text;
}

// The container is locked for the walk and unlocked at the end; a null handle, a failed lock or an
// unknown container type gives empty text. The item type sits in the first two bytes of the
// container.
std::string TkelTWAINLog::CapabilityText(const TW_CAPABILITY& Cap) const {
  const std::string name = CapName(Cap.Cap);
  if (Cap.hContainer == nullptr) return {};
  const uint8_t* p = static_cast<const uint8_t*>(twLock(Cap.hContainer));
  if (p == nullptr) return {};
  const TW_UINT16 type = Load<TW_UINT16>(p);
  // Items are read only for types that have a real size in a container: wider or unknown types of an
  // application's container would send the walk past its block.
  const bool readable = type <= TWTY_STR255 || type == 43 || type == 44;
  // Standard types whose item does not fit into avail list as "0": a TWTY_FRAME item in a range
  // field has 16 bytes against 4 and lists as "0". raw is the first byte for one-byte types and
  // the first 16 bits otherwise, for CapValueName's numeric match.
  auto value = [&](const uint8_t* item, size_t avail) {
    if (!readable || (avail < TwainItemSize(type) && type <= TWTY_STR255)) return std::string("0");
    const std::string text = ItemText(item, type);
    const int64_t raw = TwainItemSize(type) == 1 ? int64_t{item[0]} : int64_t{Load<uint16_t>(item)};
    return CapValueName(name, Cap.Cap, text, raw);
  };
  // Items are read from offset onward at the item size of the container's type.
  auto items = [&](std::string& s, size_t offset, uint32_t count) {
    if (count > kMaxTracedItems) return;
    const size_t step = TwainItemSize(type);
    for (uint32_t i = 0; i < count; ++i)
      s += Line("Item[" + std::to_string(i) + "]=", value(p + offset + i * step, TwainItemSize(type)));
  };
  std::string s = Line("ItemType=", LookupName("ItemType", type));
  switch (Cap.ConType) {
    case TWON_ARRAY: {
      // The count follows the two-byte item type.
      const TW_UINT32 count = Load<TW_UINT32>(p + 2);
      s += Line("NumItems=", count);
      items(s, kArrayItemsOffset, count);
      break;
    }
    case TWON_ENUMERATION: {
      // Count, current index and default index follow the item type at offsets 2, 6 and 10.
      const TW_UINT32 count = Load<TW_UINT32>(p + 2);
      s += Line("NumItems=", count);
      s += Line("CurrentIndex=", Load<TW_UINT32>(p + 6));
      s += Line("DefaultIndex=", Load<TW_UINT32>(p + 10));
      items(s, kEnumItemsOffset, count);
      break;
    }
    case TWON_ONEVALUE: s += Line("Item=", value(p + kOneValueItemOffset, TwainItemSize(type))); break;
    case TWON_RANGE:
      // Range fields are 32 bits whatever the item type.
      s += Line("MinValue=", value(p + 2, 4));
      s += Line("MaxValue=", value(p + 6, 4));
      s += Line("StepSize=", value(p + 10, 4));
      s += Line("DefaultValue=", value(p + 14, 4));
      s += Line("CurrentValue=", value(p + 18, 4));
      break;
    default: s.clear(); break;
  }
  twUnlock(Cap.hContainer);
  return s;
}

// Data must point at the structure that DAT names. Identities are listed only after a successful
// get, enumeration or open; DAT_XFERGROUP keeps only the low byte of the group mask.
std::string TkelTWAINLog::DetailText(TW_UINT16 DAT, const void* Data, TW_UINT16 MSG, TW_UINT16 ReturnCode) const {
  switch (DAT) {
    case DAT_CAPABILITY: return CapabilityText(Load<TW_CAPABILITY>(Data));
    case DAT_EVENT:
      return MSG == MSG_PROCESSEVENT ? Line("Message=", LookupName("MSG", Load<TW_EVENT>(Data).TWMessage)) : std::string();
    case DAT_IDENTITY:
      if (ReturnCode == TWRC_SUCCESS &&
          (MSG == MSG_GET || MSG == MSG_GETFIRST || MSG == MSG_GETNEXT || MSG == MSG_OPENDS))
        return IdentityText(Load<TW_IDENTITY>(Data), MSG);
      return {};
    case DAT_PARENT: return ParentText(Data);
    case DAT_PENDINGXFERS: return PendingXfersText(Load<TW_PENDINGXFERS>(Data));
    case DAT_SETUPMEMXFER: return SetupMemXferText(Load<TW_SETUPMEMXFER>(Data));
    case DAT_SETUPFILEXFER: return SetupFileXferText(Load<TW_SETUPFILEXFER>(Data));
    case DAT_USERINTERFACE: return UserInterfaceText(Load<TW_USERINTERFACE>(Data));
    case DAT_XFERGROUP: return SupportedGroupsText(Load<TW_UINT32>(Data) & 0xFF);
    case DAT_DEVICEEVENT: return DeviceEventText(Load<TW_DEVICEEVENT>(Data));
    case DAT_IMAGEINFO: return ImageInfoText(Load<TW_IMAGEINFO>(Data));
    case DAT_IMAGELAYOUT: return ImageLayoutText(Load<TW_IMAGELAYOUT>(Data));
    case DAT_IMAGEMEMXFER: return MemXferText(Load<TW_IMAGEMEMXFER>(Data));
    case DAT_SETUPFILEXFER2: return SetupFileXfer2Text(Load<TW_SETUPFILEXFER2>(Data));
    default: return {};
  }
}

// Outside a hold every call stats the mapping file; during a hold the first result is reused until
// Hold or Release starts over.
bool TkelTWAINLog::MappingFileExists() {
  if (Holding_ && MappingKnown_) return MappingFound_;
  struct stat st;
  MappingFound_ = ::stat(INIFile_.c_str(), &st) == 0;
  MappingKnown_ = Holding_;
  return MappingFound_;
}

// Nothing is traced for a zero group or when the mapping file is missing.
void TkelTWAINLog::LogTriplet(int Mode, TW_UINT32 DG, TW_UINT16 DAT, const void* Data, TW_UINT16 MSG,
                              TW_UINT16 ReturnCode, TW_UINT16 ConditionCode, int /*Reserved*/) {
  if (DG == 0 || !MappingFileExists()) return;
  // The mapping file is read afresh for every entry, so it can be edited while the source runs; once, for all
  // the entry's lookups.
  Ini_.reset();
  try {
    (void)Ini();
    std::string returnText;
    const std::string rcName = LookupName("ReturnCode", ReturnCode);
    // LookupName returns a number when nothing matches, so "Unknown" appears only when the
    // matching key itself is empty.
    returnText = rcName.empty() ? std::string("Return code=Unknown") : "Return code=" + rcName;
    if (ReturnCode != TWRC_SUCCESS) returnText += "\nCondition code=" + LookupName("ConditionCode", ConditionCode);

    // Data-type names are looked up in a section named by this prefix and the group's name;
    // identity and parent use the DSM prefix, and status depends on Mode.
    std::string family = "DG/DS/";
    if (DG == DG_CONTROL && (DAT == DAT_IDENTITY || DAT == DAT_PARENT)) family = "DG/DSM/";
    if (DG == DG_CONTROL && DAT == DAT_STATUS) family = Mode == 0 ? "DG/DSM/" : "DG/DS/";

    const std::string g = LookupName("DG", DG);
    std::string first, m, detail;
    // A zero DAT leaves the group, data-type and message names empty, so the first line begins
    // with " / ".
    if (DAT > 0) {
      const std::string d = LookupName(family + g, DAT);
      // Message names come from a section named after the data-type name without its first four
      // characters: a name such as DAT_CAPABILITY selects section CAPABILITY, and a name of four
      // characters or fewer gives an empty section and so an empty message.
      m = LookupName(d.size() > 4 ? std::string_view(d).substr(4) : std::string_view(), MSG);
      first = g + " / " + d;
      if (Data != nullptr) {
        if (DAT == DAT_CAPABILITY) {
          const TW_UINT16 cap = Load<TW_CAPABILITY>(Data).Cap;
          const std::string* capName = Ini().Value("CAP NUMBERS", std::to_string(cap));
          first += " / " + (capName ? *capName : std::to_string(cap));
        }
        // Only the detail is replaced by the exception text; the header line is still written.
        try {
          detail = DetailText(DAT, Data, MSG, ReturnCode);
        } catch (const std::exception& e) {
          detail = std::string("Exception: ") + e.what();
        }
      }
    }
    // The header and the detail go out as two lines; an empty detail still writes a blank line.
    first += " / " + m + "\n" + returnText;
    WriteLine(first);
    WriteLine(detail);
  } catch (...) {
    // The trace never fails the triplet it describes.
  }
  // Dropping the reader again keeps lookups made outside an entry on a freshly loaded temporary
  // one, so edits to the mapping file show up there as well.
  Ini_.reset();
}
