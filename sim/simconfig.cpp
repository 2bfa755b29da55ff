/*
 * Turns the simulator's configuration text and camera files into plain structs, and finds camera
 * files on disk, keeping no state between calls. ParseConfig reads an INI-like text line by line.
 * Top-level keys come first, and each [board] section appends a BoardConfig. A board that names no
 * connectors gets DefaultConnectors of its type once its section ends. ParseCameraFile collects
 * key = value lines and checks the CameraFile as a whole after the last line. ResolveCameraFile
 * maps a name either to an existing absolute POSIX path or to a case-insensitive match found by
 * walking the camera folder.
 */
#include "simconfig.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <sstream>
#include <system_error>

namespace fs = std::filesystem;

namespace mcsim {

namespace {

std::string Lower(std::string s) {
  // Each byte goes through unsigned char because tolower takes only unsigned char values or EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string Trim(const std::string& s) {
  // Only spaces, tabs, CR and LF are stripped, so CRLF line endings vanish; text made only of
  // these becomes empty.
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Drops a trailing comment that starts with ';' or '#' after blank space.
std::string StripComment(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i)
    if ((s[i] == ';' || s[i] == '#') && (i == 0 || s[i - 1] == ' ' || s[i - 1] == '\t')) return s.substr(0, i);
  return s;
}

// Decimal or 0x-hexadecimal, the whole text, within 64 bits.
std::optional<int64_t> ParseInt(const std::string& text) {
  std::string s = Trim(text);
  bool negative = false;
  // One sign may come before any 0x prefix: "-0x10" gives -16, while "0x-10" fails because
  // from_chars reads no sign into an unsigned value.
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.erase(0, 1);
  }
  int base = 10;
  // The size test leaves a bare "0x" in base 10; from_chars then stops after the 0, and the end
  // check rejects it.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.erase(0, 2);
  }
  // A lone sign has no digits left and is rejected here.
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
  // The whole rest must be digits of the base, and the magnitude may not pass 2^62, so the
  // negation below cannot overflow; callers apply narrower ranges of their own.
  if (ec != std::errc() || end != s.data() + s.size() || value > (uint64_t{1} << 62)) return std::nullopt;
  return negative ? -static_cast<int64_t>(value) : static_cast<int64_t>(value);
}

std::optional<double> ParseDouble(const std::string& text) {
  const std::string s = Trim(text);
  if (s.empty()) return std::nullopt;
  std::istringstream in(s);
  // The classic locale makes '.' the decimal point whatever the global locale is.
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  // The eof test rejects trailing text such as "25fps"; isfinite rejects infinities and NaN.
  if (in.fail() || !in.eof() || !std::isfinite(value)) return std::nullopt;
  return value;
}

bool SplitKeyValue(const std::string& line, std::string& key, std::string& value) {
  // Splitting at the first '=' lets a value hold '=' itself; the key is lower-cased and the value
  // only trimmed, so names and paths keep their case. Nothing before the '=' yields false.
  const auto eq = line.find('=');
  if (eq == std::string::npos) return false;
  key = Lower(Trim(line.substr(0, eq)));
  value = Trim(line.substr(eq + 1));
  return !key.empty();
}

}  // namespace

// Each listed board type maps to a fixed list of connector class ids; any other type, 0 and 6
// included, gets one id, the first of type 1's list.
std::vector<uint32_t> DefaultConnectors(int32_t boardType) {
  switch (boardType) {
    case 1: return {0x8001FFFF, 0x8002FFFF, 0x8003FFFF};
    case 2: return {0x8004FFFF, 0x8005FFFF, 0x8006FFFF};
    case 3: return {0x8007FFFF, 0x8008FFFF, 0x8017FFFF};
    case 4: return {0x800DFFFF, 0x800EFFFF, 0x800FFFFF, 0x8010FFFF};
    case 5: return {0x8011FFFF, 0x8012FFFF, 0x8013FFFF, 0x8014FFFF};
    case 7: return {0x8009FFFF};
    case 8: return {0x800AFFFF, 0x800BFFFF, 0x800CFFFF};
    default: return {0x8001FFFF};
  }
}

// Gives four boards whose moduleType equals their type, with lineCapability 1 for types 8 and 7
// and 0 for 4 and 5; the serial port names keep the BoardConfig defaults.
SimConfig DefaultConfig(const std::string& cameraFolder) {
  SimConfig config;
  config.cameraFolder = cameraFolder;
  auto add = [&](int32_t type, const char* name, int32_t module, int32_t lineCapability) {
    BoardConfig b;
    b.type = type;
    b.name = name;
    b.moduleType = module;
    b.lineCapability = lineCapability;
    b.connectors = DefaultConnectors(type);
    config.boards.push_back(b);
  };
  add(8, "Expert", 8, 1);
  add(7, "Value", 7, 1);
  add(4, "Gamma", 4, 0);
  add(5, "Alpha", 5, 0);
  return config;
}

std::optional<SimConfig> ParseConfig(const std::string& text, const std::string& defaultCameraFolder,
                                     std::string& error) {
  SimConfig config;
  config.cameraFolder = defaultCameraFolder;
  // Points at the board of the current section, always the last element of config.boards, and is
  // null before the first [board].
  BoardConfig* board = nullptr;
  bool connectorsGiven = false;
  // Defaults are filled in at the section's end, and only when it had no connectors line, so a
  // type given after other keys still picks the right list.
  auto finishBoard = [&] {
    if (board && !connectorsGiven) board->connectors = DefaultConnectors(board->type);
  };
  std::istringstream in(text);
  std::string raw;
  int lineNo = 0;
  while (std::getline(in, raw)) {
    ++lineNo;
    const std::string line = Trim(StripComment(raw));
    if (line.empty()) continue;
    auto fail = [&](const std::string& why) {
      error = "line " + std::to_string(lineNo) + ": " + why;
      return std::nullopt;
    };
    // A line starting with '[' is a section header; only [board], in any case, is accepted.
    if (line.front() == '[') {
      if (Lower(line) != "[board]") return fail("unknown section " + line);
      // finishBoard must run before emplace_back, since growing the vector may move its elements
      // and leave board dangling.
      finishBoard();
      config.boards.emplace_back();
      board = &config.boards.back();
      connectorsGiven = false;
      continue;
    }
    std::string key, value;
    if (!SplitKeyValue(line, key, value)) return fail("expected key = value");
    // Before the first section only cameras is allowed; it replaces the default camera folder.
    if (!board) {
      if (key == "cameras") config.cameraFolder = value;
      else return fail("unknown key " + key);
      continue;
    }
    if (key == "name") {
      board->name = value;
      continue;
    }
    if (key == "serial_ma" || key == "serial_b") {
      (key == "serial_ma" ? board->serialPortMA : board->serialPortB) = value;
      continue;
    }
    if (key == "connectors") {
      // A later connectors line replaces an earlier one. "connectors =" with no words leaves an
      // empty list, which finishBoard then keeps.
      board->connectors.clear();
      std::istringstream words(value);
      std::string word;
      while (words >> word) {
        auto id = ParseInt(word);
        // Each id must lie in 0..0xFFFFFFFF, written in decimal or as 0x hex; one bad word fails
        // the whole parse.
        if (!id || *id < 0 || *id > 0xFFFFFFFF) return fail("bad connector " + word);
        board->connectors.push_back(static_cast<uint32_t>(*id));
      }
      connectorsGiven = true;
      continue;
    }
    // The number is checked before the key, so an unknown key with a non-numeric value reports a
    // bad number.
    auto number = ParseInt(value);
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return fail("bad number for " + key);
    const auto v = static_cast<int32_t>(*number);
    if (key == "type") board->type = v;
    else if (key == "module") board->moduleType = v;
    else if (key == "line_capability") board->lineCapability = v;
    else return fail("unknown key " + key);
  }
  // Closes the last section, which no later header finishes.
  finishBoard();
  return config;
}

std::optional<CameraFile> ParseCameraFile(const std::string& text, std::string& error) {
  CameraFile cam;
  bool haveWidth = false, haveHeight = false;
  std::istringstream in(text);
  std::string raw;
  while (std::getline(in, raw)) {
    const std::string trimmed = Trim(raw);
    // The model is taken from any line holding "Camera Model: ", comment lines included, because
    // this runs before comments are skipped; 14 is the marker's length.
    if (const auto at = trimmed.find("Camera Model: "); at != std::string::npos)
      cam.model = Trim(trimmed.substr(at + 14));
    if (trimmed.empty() || trimmed[0] == ';' || trimmed[0] == '#') continue;
    std::string key, value;
    // Lines without '=' or without a key are skipped, not failed.
    if (!SplitKeyValue(Trim(StripComment(trimmed)), key, value)) continue;
    auto fail = [&](const std::string& why) {
      error = key + ": " + why;
      return std::nullopt;
    };
    if (key == "framerate") {
      auto rate = ParseDouble(value);
      // Any finite rate from 0 to 100000 is accepted, fractions included.
      if (!rate || *rate < 0 || *rate > 100000) return fail("bad frame rate");
      cam.frameRate = *rate;
      continue;
    }
    // Every key but framerate must hold an int32 integer, even keys that are then ignored; a
    // repeated key keeps its last value.
    auto number = ParseInt(value);
    if (!number || *number < INT32_MIN || *number > INT32_MAX) return fail("bad number");
    const auto v = static_cast<int32_t>(*number);
    if (key == "width") cam.width = v, haveWidth = true;
    else if (key == "height") cam.height = v, haveHeight = true;
    else if (key == "colorkind") cam.colorKind = v;
    else if (key == "colorsubkind") cam.colorSubKind = v;
    else if (key == "bayercode") cam.bayerCode = v;
    else if (key == "pixeldepth") cam.pixelDepth = v;
    else if (key == "exposuremin") cam.exposureMin = v;
    else if (key == "exposuremax") cam.exposureMax = v;
    else if (key == "exposure") cam.exposure = v;
    // Other driver settings of a camera file are not simulated.
  }
  // Width and Height have no usable default, so their presence is tracked apart from their values.
  if (!haveWidth || !haveHeight) {
    error = "Width and Height are required";
    return std::nullopt;
  }
  if (cam.width < 1 || cam.height < 1 || cam.width > kMaxCameraDimension || cam.height > kMaxCameraDimension) {
    error = "size out of range";
    return std::nullopt;
  }
  // bayerCode is checked only for Bayer colour, kind 2 with subkind 4; other files may leave it at
  // 0.
  const bool bayer = cam.colorKind == 2 && cam.colorSubKind == 4;
  if ((cam.colorKind != 1 && cam.colorKind != 2) || (bayer && (cam.bayerCode < 1 || cam.bayerCode > 4)) ||
      cam.exposureMin < 1 || cam.exposureMax < cam.exposureMin) {
    error = "inconsistent colour or exposure values";
    return std::nullopt;
  }
  // Exposure is clamped, not rejected: with min 10, max 100 and the default 10000, the result is
  // 100.
  cam.exposure = std::clamp(cam.exposure, cam.exposureMin, cam.exposureMax);
  return cam;
}

std::string ResolveCameraFile(const std::string& name, const std::string& cameraFolder, bool& refused) {
  // refused is reset on each call and set only for a ".." component; every other miss just returns
  // "".
  refused = false;
  if (name.empty()) return {};
  // The components of the name, split at either kind of slash.
  std::vector<std::string> parts;
  std::string part;
  // Splitting at both '/' and '\\' turns "a\\b/c.cam" into a, b and c.cam; a leading slash gives
  // an empty first part.
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  // Any ".." refuses the name before the file system is touched, e.g. "cams/../x.cam" or
  // "..\\x.cam".
  for (const std::string& p : parts)
    if (p == "..") {
      refused = true;
      return {};
    }
  // A backslash anywhere, or a drive letter followed by ':', marks a Windows path, which is looked
  // up only by its last component.
  const bool windowsPath = name.find('\\') != std::string::npos ||
                           (name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':');
  // A POSIX absolute path is returned only if it names an existing regular file; otherwise ""
  // comes back and the folder is not searched.
  if (name[0] == '/' && !windowsPath) {
    std::error_code ec;
    return fs::is_regular_file(name, ec) ? name : std::string();
  }
  // "C:\\Cams\\JAI.cam" looks for "jai.cam"; a name ending in a slash has an empty last part and
  // finds nothing.
  const std::string wanted = Lower(parts.back());
  if (wanted.empty() || cameraFolder.empty()) return {};
  std::vector<std::string> matches;
  std::error_code ec;
  // Folders denied by permissions are skipped; a failure to open the folder or to advance the walk
  // ends the search with the matches found so far.
  fs::recursive_directory_iterator it(cameraFolder, fs::directory_options::skip_permission_denied, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    if (Lower(it->path().filename().string()) == wanted) matches.push_back(it->path().string());
  }
  if (matches.empty()) return {};
  // Sorting full paths makes the result independent of directory order: of "/c/b/x.cam" and
  // "/c/a/x.cam", the latter is returned.
  std::sort(matches.begin(), matches.end());
  return matches.front();
}

}  // namespace mcsim
