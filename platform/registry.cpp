#include "registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace {

constexpr std::string_view kHeader = "KELBROOK-REGISTRY 1";
constexpr off_t kMaxStoreBytes = off_t{64} << 20;  // a bigger store is damaged, not settings

using Path = std::vector<std::string>;

struct Node {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;
  std::vector<Node> subkeys;
};

// ---- names and paths --------------------------------------------------------------------------------

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 32;
    if (y >= 'A' && y <= 'Z') y += 32;
    if (x != y) return false;
  }
  return true;
}

bool ValidKeyName(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\') return false;
  return !name.empty();
}

// Splits at backslashes, dropping empty parts; nullopt when a part holds a control character.
std::optional<Path> SplitPath(std::string_view text) {
  Path path;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\\', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty()) {
      if (!ValidKeyName(part)) return std::nullopt;
      path.emplace_back(part);
    }
    start = end + 1;
  }
  return path;
}

std::string JoinPath(const Path& path) {
  std::string text;
  for (const std::string& part : path) text += (text.empty() ? "" : "\\") + part;
  return text;
}

// ---- the tree -----------------------------------------------------------------------------------------

template <class N>
N* FindChild(N& node, std::string_view name) {
  for (auto& sub : node.subkeys)
    if (SameName(sub.name, name)) return &sub;
  return nullptr;
}

template <class N>
N* FindKey(N& root, const Path& path) {
  N* node = &root;
  for (size_t i = 0; node && i < path.size(); ++i) node = FindChild(*node, path[i]);
  return node;
}

Node& EnsureKey(Node& root, const Path& path, bool& changed) {
  Node* node = &root;
  for (const std::string& part : path) {
    Node* next = FindChild(*node, part);
    if (!next) {
      node->subkeys.push_back(Node{part, {}, {}});
      next = &node->subkeys.back();
      changed = true;
    }
    node = next;
  }
  return *node;
}

template <class N>
auto FindValue(N& key, std::string_view name) -> decltype(&key.values[0]) {
  for (auto& value : key.values)
    if (SameName(value.first, name)) return &value;
  return nullptr;
}

// ---- the text format ----------------------------------------------------------------------------------

void AppendQuoted(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendKey(std::string& out, const Node& node, Path& path) {
  out += '[' + JoinPath(path) + "]\n";
  for (const auto& [name, data] : node.values) {
    AppendQuoted(out, name);
    out += '=';
    AppendQuoted(out, data);
    out += '\n';
  }
  for (const Node& sub : node.subkeys) {
    path.push_back(sub.name);
    AppendKey(out, sub, path);
    path.pop_back();
  }
}

std::string Serialise(const Node& root) {
  std::string out(kHeader);
  out += '\n';
  Path path;
  AppendKey(out, root, path);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads one quoted text at pos (which must hold the opening quote) and moves pos past its closing quote.
bool ReadQuoted(std::string_view line, size_t& pos, std::string& text) {
  if (pos >= line.size() || line[pos] != '"') return false;
  text.clear();
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;  // written escaped
    if (c != '\\') {
      text += c;
      continue;
    }
    if (++pos >= line.size()) return false;
    switch (line[pos]) {
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't': text += '\t'; break;
      case 'x': {
        if (pos + 2 >= line.size()) return false;
        int hi = HexDigit(line[pos + 1]), lo = HexDigit(line[pos + 2]);
        if (hi < 0 || lo < 0) return false;
        text += static_cast<char>(hi * 16 + lo);
        pos += 2;
        break;
      }
      default: return false;
    }
  }
  return false;
}

std::optional<Node> Parse(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;  // a cut-off store
  Node root;
  Node* key = nullptr;
  bool first = true;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() && !first) continue;
    if (first) {
      if (line != kHeader) return std::nullopt;
      first = false;
    } else if (!line.empty() && line.front() == '[' && line.back() == ']') {
      std::string_view inner = line.substr(1, line.size() - 2);
      std::optional<Path> path = SplitPath(inner);
      if (!path || JoinPath(*path) != inner) return std::nullopt;
      bool changed = false;
      key = &EnsureKey(root, *path, changed);
    } else {
      std::string name, data;
      size_t pos = 0;
      if (!key || !ReadQuoted(line, pos, name) || pos >= line.size() || line[pos++] != '=' ||
          !ReadQuoted(line, pos, data) || pos != line.size())
        return std::nullopt;
      if (auto* value = FindValue(*key, name))
        value->second = data;
      else
        key->values.emplace_back(std::move(name), std::move(data));
    }
  }
  return root;
}

// ---- files --------------------------------------------------------------------------------------------

std::string Errno(int error) { return std::strerror(error); }

struct FileSig {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime = 0, ctime = 0;
  bool operator==(const FileSig&) const = default;
};

FileSig SigOf(const struct stat& st) {
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What a store file holds: nullopt when it is unreadable or corrupt; an empty tree when it is missing.
// sig becomes the signature of the file read, when one was opened.
std::optional<Node> LoadFile(const std::string& file, FileSig& sig) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno == ENOENT ? std::optional<Node>(Node{}) : std::nullopt;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  sig = SigOf(st);
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxStoreBytes) return std::nullopt;
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<size_t>(n);
  }
  return Parse(text);
}

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/tmp";
}

std::string StorePath(TRootKey root) {
  static const char* const kNames[] = {"HKCR.reg", "HKCU.reg", "HKLM.reg"};
  return RegistryStoreDir() + "/" + kNames[root];
}

void MakeDirs(const std::string& dir) {
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    if (pos < dir.size() && dir[pos] != '/') continue;
    std::string prefix = dir.substr(0, pos);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      throw ERegistryException("Cannot create the registry folder " + prefix + ": " + Errno(errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw ERegistryException("The registry folder " + dir + " is not a folder");
}

void SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Keeps a damaged store for its owner to inspect; failing that, the write must not go on.
void SetAside(const std::string& file) {
  char stamp[32];
  std::time_t now = std::time(nullptr);
  struct tm local;
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", ::localtime_r(&now, &local));
  std::string target = file + ".corrupt-" + stamp;
  struct stat st;
  for (int n = 1; ::lstat(target.c_str(), &st) == 0; ++n)
    target = file + ".corrupt-" + stamp + "-" + std::to_string(n);
  if (::rename(file.c_str(), target.c_str()) != 0)
    throw ERegistryException("Cannot set the damaged registry store " + file + " aside: " + Errno(errno));
}

void WriteAtomically(const std::string& dir, const std::string& file, const std::string& text) {
  std::string temp = file + ".tmp-" + std::to_string(::getpid());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) throw ERegistryException("Cannot write the registry store " + file + ": " + Errno(errno));
  size_t done = 0;
  int error = 0;
  while (done < text.size() && !error) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno != EINTR) error = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (!error && ::fsync(fd.get()) != 0) error = errno;
  if (::close(fd.release()) != 0 && !error) error = errno;
  if (!error && ::rename(temp.c_str(), file.c_str()) != 0) error = errno;
  if (error) {
    ::unlink(temp.c_str());
    throw ERegistryException("Cannot write the registry store " + file + ": " + Errno(error));
  }
  SyncDir(dir);
}

// ---- the process-wide view of the stores -----------------------------------------------------------

struct Snapshot {
  FileSig sig;
  std::shared_ptr<const Node> tree;
};

std::mutex gMutex;
std::map<std::string, Snapshot> gSnapshots;  // by store path

void Remember(const std::string& file, const FileSig& sig, std::shared_ptr<const Node> tree) {
  std::lock_guard lock(gMutex);
  gSnapshots[file] = Snapshot{sig, std::move(tree)};
}

// The store as it is now; re-read only when the file changed since it was last seen.
std::shared_ptr<const Node> Current(TRootKey root) {
  std::string file = StorePath(root);
  struct stat st;
  FileSig sig;
  if (::stat(file.c_str(), &st) == 0) sig = SigOf(st);
  {
    std::lock_guard lock(gMutex);
    auto it = gSnapshots.find(file);
    if (it != gSnapshots.end() && it->second.sig == sig) return it->second.tree;
  }
  std::optional<Node> tree = LoadFile(file, sig);  // unreadable: remembered as empty until it changes
  auto shared = std::make_shared<const Node>(tree ? std::move(*tree) : Node{});
  Remember(file, sig, shared);
  return shared;
}

// Applies one change under the store's lock to the store as it is on disk, and writes it back when the
// change returns true.
void Modify(TRootKey root, const std::function<bool(Node&)>& change) {
  std::string dir = RegistryStoreDir();
  std::string file = StorePath(root);
  MakeDirs(dir);
  Fd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) throw ERegistryException("Cannot lock the registry store " + file + ": " + Errno(errno));
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw ERegistryException("Cannot lock the registry store " + file + ": " + Errno(errno));

  FileSig sig;
  std::optional<Node> tree = LoadFile(file, sig);
  bool damaged = !tree;
  if (damaged) tree.emplace();
  if (!change(*tree)) return;
  if (damaged) SetAside(file);
  WriteAtomically(dir, file, Serialise(*tree));
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) Remember(file, SigOf(st), std::make_shared<const Node>(std::move(*tree)));
}

std::optional<int32_t> ParseInt(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty() || text[0] == '+') return std::nullopt;
  int32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The path of section below the open key; nullopt for a section name no key can have.
std::optional<Path> Below(const Path& base, const std::string& section) {
  std::optional<Path> parts = SplitPath(section);
  if (!parts) return std::nullopt;
  Path full = base;
  full.insert(full.end(), parts->begin(), parts->end());
  return full;
}

std::optional<std::string> Lookup(TRootKey root, const Path& base, const std::string& section,
                                  const std::string& ident) {
  std::optional<Path> path = Below(base, section);
  if (!path) return std::nullopt;
  auto tree = Current(root);
  const Node* key = FindKey(*tree, *path);
  auto* value = key ? FindValue(*key, ident) : nullptr;
  if (!value) return std::nullopt;
  return value->second;
}

}  // namespace

std::string RegistryStoreDir() {
  if (const char* dir = std::getenv("KELBROOK_REGISTRY_DIR"); dir && *dir) return dir;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
    return std::string(config) + "/kelbrook";
  return HomeDir() + "/.config/kelbrook";
}

TRegIniFile::TRegIniFile(TRootKey root) : root_(root) {}

void TRegIniFile::SetRootKey(TRootKey root) {
  CloseKey();
  root_ = root;
}

bool TRegIniFile::OpenKey(const std::string& path, bool canCreate) {
  std::optional<Path> parts = SplitPath(path);
  if (!parts) {
    lastError_ = "Invalid registry key name: " + path;
    return false;
  }
  if (!FindKey(*Current(root_), *parts)) {
    if (!canCreate) {
      lastError_ = "Registry key not found: " + path;
      return false;
    }
    try {
      Modify(root_, [&](Node& tree) {
        bool changed = false;
        EnsureKey(tree, *parts, changed);
        return changed;
      });
    } catch (const ERegistryException& e) {
      lastError_ = e.Message();
      return false;
    }
  }
  path_ = std::move(*parts);
  open_ = true;
  lastError_.clear();
  return true;
}

void TRegIniFile::CloseKey() {
  open_ = false;
  path_.clear();
}

std::string TRegIniFile::CurrentPath() const { return JoinPath(path_); }

bool TRegIniFile::KeyExists(const std::string& path) const {
  std::optional<Path> parts = SplitPath(path);
  return parts && FindKey(*Current(root_), *parts);
}

bool TRegIniFile::ValueExists(const std::string& section, const std::string& ident) const {
  return Lookup(root_, path_, section, ident).has_value();
}

std::string TRegIniFile::ReadString(const std::string& section, const std::string& ident,
                                    const std::string& defaultValue) const {
  return Lookup(root_, path_, section, ident).value_or(defaultValue);
}

int32_t TRegIniFile::ReadInteger(const std::string& section, const std::string& ident,
                                 int32_t defaultValue) const {
  std::optional<std::string> text = Lookup(root_, path_, section, ident);
  std::optional<int32_t> number = text ? ParseInt(*text) : std::nullopt;
  return number.value_or(defaultValue);
}

bool TRegIniFile::ReadBool(const std::string& section, const std::string& ident, bool defaultValue) const {
  std::optional<std::string> text = Lookup(root_, path_, section, ident);
  std::optional<int32_t> number = text ? ParseInt(*text) : std::nullopt;
  return number ? *number != 0 : defaultValue;
}

std::vector<std::string> TRegIniFile::ReadSection(const std::string& section) const {
  std::vector<std::string> names;
  std::optional<Path> path = Below(path_, section);
  auto tree = Current(root_);
  if (const Node* key = path ? FindKey(*tree, *path) : nullptr)
    for (const auto& value : key->values) names.push_back(value.first);
  return names;
}

std::vector<std::string> TRegIniFile::ReadSections() const {
  std::vector<std::string> names;
  auto tree = Current(root_);
  if (const Node* key = FindKey(*tree, path_))
    for (const Node& sub : key->subkeys) names.push_back(sub.name);
  return names;
}

void TRegIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  std::optional<Path> path = Below(path_, section);
  if (!path) throw ERegistryException("Invalid registry section name: " + section);
  Modify(root_, [&](Node& tree) {
    bool changed = false;
    Node& key = EnsureKey(tree, *path, changed);
    if (auto* stored = FindValue(key, ident)) {
      if (stored->second == value) return changed;
      stored->second = value;
    } else {
      key.values.emplace_back(ident, value);
    }
    return true;
  });
}

void TRegIniFile::WriteInteger(const std::string& section, const std::string& ident, int32_t value) {
  WriteString(section, ident, std::to_string(value));
}

void TRegIniFile::WriteBool(const std::string& section, const std::string& ident, bool value) {
  WriteString(section, ident, value ? "1" : "0");
}

void TRegIniFile::EraseSection(const std::string& section) {
  std::optional<Path> path = Below(path_, section);
  if (!path || path->size() == path_.size())
    throw ERegistryException("Invalid registry section name: " + section);
  if (!KeyExists(JoinPath(*path))) return;  // nothing to erase: no need to touch the store
  std::string last = path->back();
  path->pop_back();
  Modify(root_, [&](Node& tree) {
    Node* parent = FindKey(tree, *path);
    if (!parent) return false;
    for (auto it = parent->subkeys.begin(); it != parent->subkeys.end(); ++it)
      if (SameName(it->name, last)) {
        parent->subkeys.erase(it);
        return true;
      }
    return false;
  });
}

void TRegIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  if (!ValueExists(section, ident)) return;  // nothing to delete: no need to touch the store
  Path path = *Below(path_, section);
  Modify(root_, [&](Node& tree) {
    Node* key = FindKey(tree, path);
    if (!key) return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it)
      if (SameName(it->first, ident)) {
        key->values.erase(it);
        return true;
      }
    return false;
  });
}
