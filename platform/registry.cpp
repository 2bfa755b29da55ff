#include "registry.h"

#include <dirent.h>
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
#include <set>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "syncdir.h"

namespace {

constexpr std::string_view kHeader = "KELBROOK-REGISTRY 1";
constexpr off_t kMaxStoreBytes = off_t{64} << 20;  // a bigger store is damaged, not settings

using Path = std::vector<std::string>;

// ---- names and paths --------------------------------------------------------------------------------

unsigned char FoldCase(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// Hash and equality of names without regard to ASCII case, for the indexes below; both take any string
// view, so a lookup needs no copy of the name.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (unsigned char c : name) h = (h ^ FoldCase(c)) * 1099511628211ull;
    return static_cast<size_t>(h);
  }
};
struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return SameName(a, b); }
};

// Positions in a list by name: keeps reading a store linear in its size however many names a key holds.
class NameIndex {
 public:
  std::optional<size_t> Find(std::string_view name) const {
    auto it = positions_.find(name);
    if (it == positions_.end()) return std::nullopt;
    return it->second;
  }
  // Adds the name at position unless it is there already; returns the position it has and whether it was
  // added (one lookup: reading a store adds every name it holds).
  std::pair<size_t, bool> Add(std::string_view name, size_t position) {
    auto [it, added] = positions_.emplace(name, position);
    return {it->second, added};
  }
  // Takes the named entry out of list (the list this indexes); the entries behind it move up by one.
  template <class T>
  bool Erase(std::vector<T>& list, std::string_view name) {
    auto it = positions_.find(name);
    if (it == positions_.end()) return false;
    const size_t position = it->second;
    positions_.erase(it);
    for (auto& [other, at] : positions_)
      if (at > position) --at;
    list.erase(list.begin() + static_cast<ptrdiff_t>(position));
    return true;
  }

 private:
  std::unordered_map<std::string, size_t, NameHash, NameEqual> positions_;
};

// A key: its values and subkeys in the order they were first written (the order of the file and of the
// name lists), each with an index by name.
class Node {
 public:
  using Value = std::pair<std::string, std::string>;

  Node() = default;
  explicit Node(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  const std::vector<Value>& Values() const { return values_; }
  const std::vector<Node>& Subkeys() const { return subkeys_; }

  const Value* FindValue(std::string_view name) const {
    std::optional<size_t> at = valueIndex_.Find(name);
    return at ? &values_[*at] : nullptr;
  }
  // Returns whether the stored data changed; a new value keeps the spelling given here.
  bool SetValue(std::string_view name, std::string_view data) {
    auto [at, added] = valueIndex_.Add(name, values_.size());
    if (added) {
      values_.emplace_back(name, data);
      return true;
    }
    if (values_[at].second == data) return false;
    values_[at].second = data;
    return true;
  }
  bool EraseValue(std::string_view name) { return valueIndex_.Erase(values_, name); }

  const Node* FindChild(std::string_view name) const {
    std::optional<size_t> at = subkeyIndex_.Find(name);
    return at ? &subkeys_[*at] : nullptr;
  }
  Node* FindChild(std::string_view name) {
    return const_cast<Node*>(static_cast<const Node*>(this)->FindChild(name));
  }
  Node& AddChild(std::string_view name) {
    subkeyIndex_.Add(name, subkeys_.size());
    return subkeys_.emplace_back(std::string(name));
  }
  bool EraseChild(std::string_view name) { return subkeyIndex_.Erase(subkeys_, name); }

 private:
  std::string name_;
  std::vector<Value> values_;
  std::vector<Node> subkeys_;
  NameIndex valueIndex_, subkeyIndex_;
};

// Subkeys live in a vector: growing it must move them, never copy whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<Node>);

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
N* FindKey(N& root, const Path& path) {
  N* node = &root;
  for (size_t i = 0; node && i < path.size(); ++i) node = node->FindChild(path[i]);
  return node;
}

Node& EnsureKey(Node& root, const Path& path, bool& changed) {
  Node* node = &root;
  for (const std::string& part : path) {
    Node* next = node->FindChild(part);
    if (!next) {
      next = &node->AddChild(part);
      changed = true;
    }
    node = next;
  }
  return *node;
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
  for (const auto& [name, data] : node.Values()) {
    AppendQuoted(out, name);
    out += '=';
    AppendQuoted(out, data);
    out += '\n';
  }
  for (const Node& sub : node.Subkeys()) {
    path.push_back(sub.Name());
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
      key->SetValue(name, data);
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

// What a store file holds. A store that cannot be read (no permission, not a file, a read error) is told
// apart from a damaged one: it may be intact, so only a damaged store is ever set aside.
struct Loaded {
  enum State { kRead, kMissing, kUnreadable, kDamaged } state;
  Node tree;        // empty unless read
  std::string why;  // why a store cannot be read
};

// sig becomes the signature of the file read, when one was opened.
Loaded LoadFile(const std::string& file, FileSig& sig) {
  // Non-blocking, so that a pipe in the store's place cannot hang the caller; a regular file ignores it.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {Loaded::kMissing, {}, {}};
    return {Loaded::kUnreadable, {}, Errno(errno)};
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {Loaded::kUnreadable, {}, Errno(errno)};
  sig = SigOf(st);
  if (!S_ISREG(st.st_mode)) return {Loaded::kUnreadable, {}, "not a file"};
  if (st.st_size > kMaxStoreBytes) return {Loaded::kDamaged, {}, {}};
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::read(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Loaded::kUnreadable, {}, Errno(errno)};
    if (n == 0) return {Loaded::kDamaged, {}, {}};  // shorter than it said: cut off
    done += static_cast<size_t>(n);
  }
  std::optional<Node> tree = Parse(text);
  if (!tree) return {Loaded::kDamaged, {}, {}};
  return {Loaded::kRead, std::move(*tree), {}};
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

// Keeps a damaged store for its owner to inspect and returns where it went; failing that, the write must
// not go on.
std::string SetAside(const std::string& file) {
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
  return target;
}

// The temporary files of writes that never finished (their process was killed before its rename). Called
// under the store's lock, which every writer holds while its temporary file exists: any such file is left over.
void RemoveUnfinishedWrites(const std::string& dir, const std::string& file) {
  const std::string prefix = file.substr(file.find_last_of('/') + 1) + ".tmp-";
  DIR* folder = ::opendir(dir.c_str());
  if (!folder) return;
  const uid_t user = ::geteuid();
  while (const dirent* entry = ::readdir(folder)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(prefix) || name.size() == prefix.size() ||
        name.find_first_not_of("0123456789", prefix.size()) != std::string_view::npos)
      continue;
    const std::string path = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user) ::unlink(path.c_str());
  }
  ::closedir(folder);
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
  bool usable = true;  // neither damaged nor unreadable
};

std::mutex gMutex;
std::map<std::string, Snapshot> gSnapshots;  // by store path
std::vector<std::string> gNotices;           // not yet taken
std::set<std::string> gToldUnreadable;       // store paths

void Tell(std::string notice) {
  std::lock_guard lock(gMutex);
  gNotices.push_back(std::move(notice));
}

// Once per store and process: every read and write of it comes here while it stays unreadable.
void TellUnreadable(const std::string& file, const std::string& why) {
  std::lock_guard lock(gMutex);
  if (gToldUnreadable.insert(file).second)
    gNotices.push_back("The settings store " + file + " cannot be read (" + why +
                       "). Default settings are used, and the store is left as it is.");
}

void Remember(const std::string& file, Snapshot snapshot) {
  std::lock_guard lock(gMutex);
  gSnapshots[file] = std::move(snapshot);
}

// The store as it is now; re-read only when the file changed since it was last seen.
Snapshot CurrentSnapshot(TRootKey root) {
  std::string file = StorePath(root);
  struct stat st;
  FileSig sig;
  if (::stat(file.c_str(), &st) == 0) sig = SigOf(st);
  {
    std::lock_guard lock(gMutex);
    auto it = gSnapshots.find(file);
    if (it != gSnapshots.end() && it->second.sig == sig) return it->second;
  }
  // A store that cannot be used reads as empty, and is remembered so until it changes.
  Loaded loaded = LoadFile(file, sig);
  if (loaded.state == Loaded::kUnreadable) TellUnreadable(file, loaded.why);
  Snapshot snapshot{sig, std::make_shared<const Node>(std::move(loaded.tree)),
                    loaded.state == Loaded::kRead || loaded.state == Loaded::kMissing};
  Remember(file, snapshot);
  return snapshot;
}

std::shared_ptr<const Node> Current(TRootKey root) { return CurrentSnapshot(root).tree; }

// Applies one change under the store's lock to the store as it is on disk, and writes it back when the
// change returns true. A store that cannot be read is never written: it may hold settings intact.
void Modify(TRootKey root, const std::function<bool(Node&)>& change) {
  std::string dir = RegistryStoreDir();
  std::string file = StorePath(root);
  MakeDirs(dir);
  Fd lock(::open((file + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) throw ERegistryException("Cannot lock the registry store " + file + ": " + Errno(errno));
  while (::flock(lock.get(), LOCK_EX) != 0)
    if (errno != EINTR) throw ERegistryException("Cannot lock the registry store " + file + ": " + Errno(errno));

  FileSig sig;
  Loaded loaded = LoadFile(file, sig);
  if (loaded.state == Loaded::kUnreadable) {
    TellUnreadable(file, loaded.why);
    throw ERegistryException("The registry store " + file + " cannot be read (" + loaded.why + "); it is not changed");
  }
  if (!change(loaded.tree)) return;
  if (loaded.state == Loaded::kDamaged) {
    std::string target = SetAside(file);
    Tell("The settings store " + file + " was damaged. It has been moved to " + target +
         ", and new settings are kept in its place.");
  }
  RemoveUnfinishedWrites(dir, file);
  WriteAtomically(dir, file, Serialise(loaded.tree));
  struct stat st;
  if (::stat(file.c_str(), &st) == 0) Remember(file, {SigOf(st), std::make_shared<const Node>(std::move(loaded.tree))});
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
  const Node::Value* value = key ? key->FindValue(ident) : nullptr;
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

std::vector<std::string> TakeRegistryNotices() {
  std::lock_guard lock(gMutex);
  return std::exchange(gNotices, {});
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

bool TRegIniFile::StoreUsable() const { return CurrentSnapshot(root_).usable; }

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
    for (const auto& value : key->Values()) names.push_back(value.first);
  return names;
}

std::vector<std::string> TRegIniFile::ReadSections() const {
  std::vector<std::string> names;
  auto tree = Current(root_);
  if (const Node* key = FindKey(*tree, path_))
    for (const Node& sub : key->Subkeys()) names.push_back(sub.Name());
  return names;
}

void TRegIniFile::WriteString(const std::string& section, const std::string& ident, const std::string& value) {
  std::optional<Path> path = Below(path_, section);
  if (!path) throw ERegistryException("Invalid registry section name: " + section);
  Modify(root_, [&](Node& tree) {
    bool changed = false;
    Node& key = EnsureKey(tree, *path, changed);
    return key.SetValue(ident, value) || changed;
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
    return parent && parent->EraseChild(last);
  });
}

void TRegIniFile::DeleteKey(const std::string& section, const std::string& ident) {
  if (!ValueExists(section, ident)) return;  // nothing to delete: no need to touch the store
  Path path = *Below(path_, section);
  Modify(root_, [&](Node& tree) {
    Node* key = FindKey(tree, path);
    return key && key->EraseValue(ident);
  });
}
