#include "kelImageFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "image/kelRedBlue.h"
#include "platform/hotpath.h"
#include "platform/syncdir.h"

namespace {

std::string_view DirName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string_view BaseName(std::string_view path) { return path.substr(path.find_last_of('/') + 1); }

// Follows a chain of links to the name it ends at, so that a save writes the file a link names and the
// link stays a link. A link to nothing gives the name it points at, which the save then creates. False
// (errno ELOOP) for a chain that does not end. When given, found tells whether the name exists and status
// then holds its status: a name that is no link has the same status followed or not, which spares a stat.
KEL_SAVE_PATH bool FollowLinks(const std::string& path, std::string& resolved, bool* found = nullptr,
                               struct stat* status = nullptr) {
  std::string& current = resolved;
  current = path;
  for (int hop = 0; hop < 40; ++hop) {
    struct stat st {};
    const bool exists = ::lstat(current.c_str(), &st) == 0;
    if (!exists || !S_ISLNK(st.st_mode)) {
      if (found) *found = exists;
      if (status) *status = st;
      return true;
    }
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size() - 1);
    if (n < 0) {
      if (found) *found = ::stat(current.c_str(), status ? status : &st) == 0;
      return true;
    }
    const std::string link(buffer.data(), static_cast<size_t>(n));
    current = link.front() == '/' ? link : std::string(DirName(current)) + "/" + link;
  }
  errno = ELOOP;
  return false;
}

// Why a file may not be replaced (errno), or 0 when it may. A file marked read-only stays as it is, even for
// a user (root) whom the permissions do not stop.
int ReplaceRefused(const std::string& target, const struct stat& st) {
  if ((st.st_mode & 0222) == 0) return EACCES;
  return ::access(target.c_str(), W_OK) == 0 ? 0 : errno;
}

// Whether the owner's write permission alone settles ReplaceRefused: the file belongs to the one who creates
// files here (owner) and its owner may write it.
bool OwnerMayWrite(const struct stat& st, uid_t owner) { return st.st_uid == owner && (st.st_mode & S_IWUSR) != 0; }

// A second as a local date. A save's second is mostly the last save's, and working out the local time costs
// more than the rest of a small save: it is kept per thread.
double LocalDate(time_t second) {
  thread_local time_t cached = -1;
  thread_local double date = 0;
  if (second != cached) {
    date = ToDateTime(second);
    cached = second;
  }
  return date;
}

std::string CannotCreate(const std::string& name, const char* why) {
  return "Cannot create file \"" + name + "\". " + why;
}

// A save that cannot create its file for a reason the system gave (errno).
[[noreturn]] void RaiseCannotCreate(const std::string& name, int error) {
  throw EFCreateError(CannotCreate(name, std::strerror(error)), error);
}

[[noreturn]] void RaiseCannotOpen(const std::string& name, int error) {
  throw EFOpenError("Cannot open file \"" + name + "\". " + std::strerror(error), error);
}

constexpr uint32_t kTempTickMask = 0xFFFFFF;

// What names this process's temporary files: its id, and the low bits of its clock at its first save, which
// set its files apart from those of a process of the same id in another pid namespace sharing the folder.
// Asked once (and again in a child after fork): a small save would notice a clock read of its own.
struct TProcessTag {
  int Pid;
  uint32_t Tick;
};

KEL_SAVE_PATH TProcessTag ProcessTag() {
  static std::atomic<uint64_t> tag{0};
  static const bool reset = [] { return ::pthread_atfork(nullptr, nullptr, [] { tag = 0; }) == 0; }();
  (void)reset;
  uint64_t value = tag.load(std::memory_order_relaxed);
  if (value == 0) {
    const auto tick = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    tag = value = (tick & kTempTickMask) << 32 | static_cast<uint32_t>(::getpid());
  }
  return {static_cast<int>(static_cast<uint32_t>(value)), static_cast<uint32_t>(value >> 32)};
}

// ---- temporary files of saves that never finished --------------------------------------------------------
//
// A save killed between creating its temporary file and renaming it leaves it behind. Such a file is removed
// once it is surely nobody's: its process no longer exists and nobody has written it for ten minutes, for a
// process id that does not exist here may be a live save's in another pid namespace sharing the folder.

constexpr time_t kStaleAfterSeconds = 600;

// A number as MakeTempFileName prints it: decimal or lower-case hexadecimal digits, no sign, no leading zero
// but in "0" itself, at most maxDigits of them.
bool ParseTempField(std::string_view text, int base, size_t maxDigits, uint64_t& value) {
  if (text.empty() || text.size() > maxDigits || (text.size() > 1 && text.front() == '0')) return false;
  value = 0;
  for (const char c : text) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : base == 16 && c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return true;
}

// A folder other machines may share: a process id there may be one of another machine's, alive.
bool SharedWithOtherMachines(int folder) {
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return true;
  switch (static_cast<uint64_t>(fs.f_type)) {
    case 0x6969:      // NFS
    case 0x517B:      // SMB
    case 0xFF534D42:  // CIFS
    case 0xFE534D42:  // SMB2
    case 0x5346414F:  // AFS
    case 0x6B414653:  // kAFS
    case 0x00C36400:  // Ceph
    case 0x01021997:  // 9P
    case 0x73757245:  // Coda
    case 0x01161970:  // GFS2
    case 0x7461636F:  // OCFS2
    case 0x65735546:  // FUSE (sshfs and other remote file systems among them)
      return true;
    default:
      return false;
  }
}

void SweepFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (SharedWithOtherMachines(fd)) {
    ::close(fd);
    return;
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    ::close(fd);
    return;
  }
  const int self = ProcessTag().Pid;
  const uid_t user = ::geteuid();
  timespec stale {};  // ten minutes ago: files written at or before it may go
  ::clock_gettime(CLOCK_REALTIME, &stale);
  stale.tv_sec -= kStaleAfterSeconds;
  TkelTempFileName parts;
  while (const dirent* entry = ::readdir(dir)) {
    if (!ParseTempFileName(entry->d_name, parts) || parts.Pid == self) continue;
    struct stat st {};
    // Our temporary files have one link: a second one is a name someone gave the file, which makes it theirs.
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != user ||
        st.st_nlink != 1)
      continue;
    // Maybe being written: written less than ten minutes ago, to the nanosecond. Compared field by field, so
    // that no file's time, however far off, overflows.
    if (st.st_mtim.tv_sec > stale.tv_sec || (st.st_mtim.tv_sec == stale.tv_sec && st.st_mtim.tv_nsec > stale.tv_nsec))
      continue;
    if (::kill(parts.Pid, 0) == 0 || errno != ESRCH) continue;  // alive, or not ours to tell
    (void)::unlinkat(fd, entry->d_name, 0);
  }
  ::closedir(dir);
}

// Folders this process has swept: a save sweeps its folder only the first time.
std::mutex gSweptLock;
std::set<std::string, std::less<>> gSwept;

void SweepFolderOnce(std::string_view folder) {
  // The folder this thread saved in last was swept then: most saves go where the last one went.
  thread_local std::string last;
  if (folder == last) return;
  last = folder;
  std::string name;
  {
    std::lock_guard guard(gSweptLock);
    if (gSwept.contains(folder)) return;
    name = *gSwept.emplace(folder).first;
  }
  SweepFolder(name);
}

// Writes value's digits in Radix (lower-case hexadecimal for 16) at out; returns their end.
template <uint32_t Radix>
char* PutNumber(char* out, uint32_t value) {
  char digits[10];
  int count = 0;
  do {
    digits[count++] = "0123456789abcdef"[value % Radix];
    value /= Radix;
  } while (value != 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

// The most a temporary name adds to the target's name: the leading dot, the process id, counter and tick
// at their longest with their dots, and ".tmp" (or ".old", a copy of the old file a save written in place keeps).
constexpr size_t kTempNameNumbersBytes = 1 + 1 + 10 + 1 + 10 + 1 + 6 + 4;

// MakeTempFileName's form, after what name holds. Formatted by hand, the numbers in one piece: a small
// picture's save is a few system calls, and a format string was a tenth of the rest.
KEL_SAVE_PATH void AppendTempFileName(std::string& name, std::string_view base, int pid, uint32_t counter,
                                      uint32_t tick, const char* suffix = ".tmp") {
  char numbers[48];
  char* end = numbers;
  *end++ = '.';
  end = PutNumber<10>(end, static_cast<uint32_t>(pid));
  *end++ = '.';
  end = PutNumber<10>(end, counter);
  *end++ = '.';
  end = PutNumber<16>(end, tick & kTempTickMask);
  end = std::copy_n(suffix, 4, end);
  name.reserve(name.size() + 1 + base.size() + static_cast<size_t>(end - numbers));
  name += '.';
  name += base;
  name.append(numbers, end);
}

// The names of a save, kept with their storage once it is over: the next save on the thread builds its
// names in them without asking the heap.
struct TSpareNames {
  std::string Temp, Target;
};
thread_local TSpareNames gSpareNames;

// A file a save has just created, and its status when asked for.
struct TNewFile {
  int Fd = -1;
  int Error = 0;  // errno, when no file could be made
  bool Known = false;
  // It has the owner and group of the file it is made like (false: the system did not let it take them).
  bool OwnerKept = true;
  struct stat Status {};
};

// Creates a new, empty file beside target, readable and writable as a new file (or the target, like) would
// be. With like, the new file's status is asked for, to give it like's owner, group and mode.
KEL_SAVE_PATH TNewFile CreateTempBeside(const std::string& target, std::string& tempName, const struct stat* like,
                                        const char* suffix = ".tmp") {
  static std::atomic<unsigned> counter{0};
  const std::string_view dir = DirName(target);
  SweepFolderOnce(dir);
  const TProcessTag tag = ProcessTag();
  std::string_view base = BaseName(target);
  bool shortened = false;
  TNewFile made;
  for (int attempt = 0; attempt < 100; ++attempt) {
    tempName.assign(dir);
    tempName += '/';
    AppendTempFileName(tempName, base, tag.Pid, counter++, tag.Tick, suffix);
    made.Fd = ::open(tempName.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (made.Fd >= 0) {
      if (like) {
        made.Known = ::fstat(made.Fd, &made.Status) == 0;
        // The usual case, the saver's own file of its own group and a mode the process's mask already gives,
        // needs no change. Another owner or group only root may give (a group of the saver's, the saver too);
        // a new owner clears the set-id bits, so the mode comes after.
        const bool otherOwner =
            !made.Known || made.Status.st_uid != like->st_uid || made.Status.st_gid != like->st_gid;
        if (otherOwner) made.OwnerKept = ::fchown(made.Fd, like->st_uid, like->st_gid) == 0;
        if (otherOwner || (made.Status.st_mode & 07777) != (like->st_mode & 07777))
          (void)::fchmod(made.Fd, like->st_mode & 07777);
      }
      return made;
    }
    if (errno == ENAMETOOLONG && !shortened) {
      // A target's name near the folder's longest leaves no room for the numbers: the temporary name takes
      // as much of it as fits (only the numbers tell a save's file), cut between two UTF-8 characters.
      shortened = true;
      const long limit = ::pathconf(std::string(dir).c_str(), _PC_NAME_MAX);
      const size_t longest = limit > 0 ? static_cast<size_t>(limit) : 255;
      size_t keep = longest > kTempNameNumbersBytes ? longest - kTempNameNumbersBytes : 1;
      if (keep < base.size()) {
        while (keep > 1 && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
        base = base.substr(0, keep);
        continue;
      }
    }
    if (errno != EEXIST) break;
  }
  made.Error = errno;
  tempName.clear();
  return made;
}

// Renames a new file to a name that was free when its save began, unless a file has appeared there since: that
// one is another program's (another process auto saving into the same folder, say), and stays.
bool PutInPlace(const std::string& temp, const std::string& target) {
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a hard link refuses an existing name too.
  if (::link(temp.c_str(), target.c_str()) == 0) {
    ::unlink(temp.c_str());
    return true;
  }
  if (errno == EEXIST) return false;
  // Without links either (FAT and the like), the plain rename.
  return ::rename(temp.c_str(), target.c_str()) == 0;
}

double FileDate(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? ToDateTime(st.st_mtime) : 0.0;
}

// Copies all of from over to, both from their start, and cuts to where from ends. False (errno) on failure.
bool CopyContent(int from, int to) {
  std::vector<char> buffer(size_t{1} << 20);
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::pwrite(to, buffer.data() + done, static_cast<size_t>(n - done), offset + done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return false;
      }
      done += w;
    }
    offset += n;
  }
  return ::ftruncate(to, offset) == 0;
}

struct TFd {
  int Fd = -1;
  ~TFd() {
    if (Fd >= 0) ::close(Fd);
  }
};

}  // namespace

// Puts the new file's content into the target itself: for a target whose owner or group the new file could
// not take, or that has other names (hard links), which must all show the new picture. A copy of the old file
// is made beside it and put on the disk first, and goes only once the target holds all of the new content,
// also on the disk; a write that fails puts the old content back and then removes the copy. So the target is
// never half written without its copy; a save killed in between leaves the copy (".<name>.<pid>.<n>.<tick>.old",
// which no sweep removes). Sets Error_ and SystemError_ on failure.
void TkelImageFile::ReplaceInPlace(int Fresh) {
  const auto fail = [this](TkelErrorCode code) {
    Error_ = code;
    SystemError_ = errno;
  };
  // Our own refusal: no system's reason goes with it.
  const auto refuse = [this] {
    Error_ = EC_CREATEFILE;
    SystemError_ = 0;
  };
  // A file system that cannot flush (EINVAL) has nothing to wait for.
  const auto flushed = [](int fd) { return FlushFileData(fd) == 0 || errno == EINVAL; };
  TFd target;
  // Only the file the save began with: a file or link put at its name since is someone else's, and stays.
  target.Fd = ::open(Target_.c_str(), O_RDWR | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (target.Fd < 0) return errno == ELOOP ? refuse() : fail(EC_CREATEFILE);
  struct stat st {};
  if (::fstat(target.Fd, &st) != 0) return fail(EC_CREATEFILE);
  if (!S_ISREG(st.st_mode) || st.st_dev != TargetDevice_ || st.st_ino != TargetInode_ || Fresh < 0) return refuse();
  std::string copyName;
  TFd copy;
  const TNewFile made = CreateTempBeside(Target_, copyName, &st, ".old");
  if (made.Fd < 0) {
    Error_ = EC_CREATEFILE;
    SystemError_ = made.Error;
    return;
  }
  copy.Fd = made.Fd;
  if (!CopyContent(target.Fd, copy.Fd) || !flushed(copy.Fd)) {
    fail(EC_WRITETOFILE);
    ::unlink(copyName.c_str());
    return;
  }
  // The copy's name too, before the target is overwritten: else a power cut could leave a half-written target
  // and no copy to find.
  SyncDir(std::string(DirName(Target_)));
  if (CopyContent(Fresh, target.Fd) && flushed(target.Fd)) {
    ::unlink(copyName.c_str());
    return;
  }
  fail(EC_WRITETOFILE);
  const int reason = SystemError_;
  // The old content goes back; only when it is back does its copy go.
  if (CopyContent(copy.Fd, target.Fd) && flushed(target.Fd)) ::unlink(copyName.c_str());
  SystemError_ = reason;
}

std::string SavedFileName(const std::string& FileName) {
  std::string resolved;
  return FollowLinks(FileName, resolved) ? resolved : std::string();
}

std::string MakeTempFileName(const TkelTempFileName& Parts) {
  std::string name;
  AppendTempFileName(name, Parts.Base, Parts.Pid, Parts.Counter, Parts.Tick);
  return name;
}

bool ParseTempFileName(std::string_view Name, TkelTempFileName& Parts) {
  constexpr std::string_view kSuffix = ".tmp";
  if (Name.size() <= 1 + kSuffix.size() || Name.front() != '.' || !Name.ends_with(kSuffix)) return false;
  std::string_view rest = Name.substr(1, Name.size() - 1 - kSuffix.size());
  // From the end: the tick, the counter, the process id; what is left is the target's name.
  std::string_view fields[3];
  for (int i = 2; i >= 0; --i) {
    const size_t dot = rest.find_last_of('.');
    if (dot == std::string_view::npos) return false;
    fields[i] = rest.substr(dot + 1);
    rest = rest.substr(0, dot);
  }
  uint64_t pid = 0, counter = 0, tick = 0;
  if (rest.empty() || !ParseTempField(fields[0], 10, 10, pid) || pid == 0 ||
      pid > static_cast<uint64_t>(std::numeric_limits<int>::max()) || !ParseTempField(fields[1], 10, 10, counter) ||
      counter > std::numeric_limits<uint32_t>::max() || !ParseTempField(fields[2], 16, 6, tick))
    return false;
  Parts.Base.assign(rest);
  Parts.Pid = static_cast<int>(pid);
  Parts.Counter = static_cast<uint32_t>(counter);
  Parts.Tick = static_cast<uint32_t>(tick);
  return true;
}

void RemoveStaleTemporaryFiles(const std::string& Folder) {
  const std::string folder = Folder.size() > 1 && Folder.back() == '/' ? Folder.substr(0, Folder.size() - 1) : Folder;
  {
    std::lock_guard guard(gSweptLock);
    gSwept.insert(folder);
  }
  SweepFolder(folder);
}

int (*TkelImageFile::FlushFileData)(int Fd) = &::fdatasync;

KEL_SAVE_PATH TkelImageFile::TkelImageFile() { BufferStream_.SetBufferSize(kBufferSize); }

KEL_SAVE_PATH TkelImageFile::~TkelImageFile() {
  Compressor_.reset();
  Scratch_.Clear();
  DeleteOwnedDib();
  if (!TempName_.empty()) ::unlink(TempName_.c_str());
}

KEL_SAVE_PATH void TkelImageFile::Lock() {
  LockCount_.fetch_add(1, std::memory_order_relaxed);
  FileLock_.lock();
}

KEL_SAVE_PATH void TkelImageFile::Unlock() {
  FileLock_.unlock();
  LockCount_.fetch_sub(1, std::memory_order_relaxed);
}

// ---- bitmap binding ----------------------------------------------------------------------------------------

KEL_SAVE_PATH void TkelImageFile::DeleteOwnedDib() {
  if (OwnsDib_ && DibHandle_) DeleteObject(DibHandle_);
  OwnsDib_ = false;
  DibHandle_ = nullptr;
  Bits_ = nullptr;
}

KEL_SAVE_PATH void TkelImageFile::SetDibHandle(HBITMAP Bitmap) {
  if (Bitmap != DibHandle_) DeleteOwnedDib();
  DibHandle_ = Bitmap;
  Bits_ = nullptr;
}

HBITMAP TkelImageFile::ReleaseDib() {
  HBITMAP handle = DibHandle_;
  OwnsDib_ = false;
  DibHandle_ = nullptr;
  Bits_ = nullptr;
  return handle;
}

uint8_t* TkelImageFile::ScanLine(int64_t Row) const {
  const int64_t height = std::abs(int64_t{Header_->bmiHeader.biHeight});
  if (!Bits_ || Row < 0 || Row >= height) return nullptr;
  return Bits_ + (height - 1 - Row) * int64_t{LongWidth_};
}

// ---- opening and closing -------------------------------------------------------------------------------------

KEL_SAVE_PATH std::unique_ptr<TStream> TkelImageFile::CreateReplacement(const std::string& FileName) {
  // A small save is little more than its system calls, and a call into the heap between two of them shows:
  // the new file's stream is made before the first, and the names are built in what the last save left.
  auto stream = std::make_unique<TFileStream>(FileName);
  std::string target = std::move(gSpareNames.Target);
  struct stat st {};
  bool exists = false;
  if (!FollowLinks(FileName, target, &exists, &st)) RaiseCannotCreate(FileName, errno);
  if (exists && S_ISDIR(st.st_mode)) RaiseCannotCreate(FileName, EISDIR);
  if (exists && S_ISCHR(st.st_mode)) {
    // A character device is written where it is: renaming over it would put a plain file in its place.
    const int fd = ::open(target.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) RaiseCannotCreate(FileName, errno);
    return std::make_unique<TFileStream>(fd, target);
  }
  // A FIFO would block the save until some reader comes; a socket or block device is no image file. Our
  // refusal, not the system's: no reason goes with it.
  if (exists && !S_ISREG(st.st_mode)) throw EFCreateError(CannotCreate(FileName, "Not a regular file"));
  if (exists && (st.st_mode & 0222) == 0) RaiseCannotCreate(FileName, EACCES);
  std::string temp = std::move(gSpareNames.Temp);
  const TNewFile made = CreateTempBeside(target, temp, exists ? &st : nullptr);
  if (made.Fd < 0) RaiseCannotCreate(FileName, made.Error);
  // Asking the system whether the target may be written is needed only when its owner is someone else.
  if (exists && !OwnerMayWrite(st, made.Known ? made.Status.st_uid : static_cast<uid_t>(-1))) {
    if (const int refused = ReplaceRefused(target, st)) {
      ::close(made.Fd);
      ::unlink(temp.c_str());
      RaiseCannotCreate(FileName, refused);
    }
  }
  TempName_ = std::move(temp);
  Target_ = std::move(target);
  TargetExisted_ = exists;
  TargetDevice_ = st.st_dev;
  TargetInode_ = st.st_ino;
  InPlace_ = exists && (st.st_nlink > 1 || !made.OwnerKept);
  // The new file's date, as its status gave it; without a status, the clock the system stamps files with.
  time_t created = made.Status.st_mtim.tv_sec;
  if (!made.Known) {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    created = now.tv_sec;
  }
  NewFileDate_ = LocalDate(created);
  stream->AdoptNewFile(made.Fd);
  NewFile_ = stream.get();
  return stream;
}

std::unique_ptr<TStream> TkelImageFile::CopyForUpdate(const std::string& FileName) {
  std::string target;
  if (!FollowLinks(FileName, target)) RaiseCannotOpen(FileName, errno);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) throw EFOpenError("Cannot open file \"" + FileName + "\". Not a writable regular file");
    if (const int refused = ReplaceRefused(target, st)) RaiseCannotOpen(FileName, refused);
  }
  TFileStream original(target, fmOpenRead);  // EFOpenError when it cannot be read
  std::string temp;
  const TNewFile made = CreateTempBeside(target, temp, &st);
  const int fd = made.Fd;
  if (fd < 0) RaiseCannotCreate(FileName, made.Error);
  TempName_ = temp;
  Target_ = target;
  TargetExisted_ = true;
  TargetDevice_ = st.st_dev;
  TargetInode_ = st.st_ino;
  InPlace_ = st.st_nlink > 1 || !made.OwnerKept;
  auto copy = std::make_unique<TFileStream>(temp);
  copy->AdoptNewFile(fd);
  NewFile_ = copy.get();
  copy->CopyFrom(&original, 0);
  copy->SetPosition(0);
  return copy;
}

KEL_SAVE_PATH bool TkelImageFile::OpenFile(const std::string& FileName, uint16_t Mode,
                                           std::unique_ptr<TStream>& Stream) {
  Stream.reset();
  Lock();
  StartOffset_ = 0;
  NewFileDate_ = -1;
  NewFile_ = nullptr;
  InPlace_ = false;
  SystemError_ = 0;
  BufferStream_.Abandon();
  try {
    if (Mode == fmCreate) {
      Stream = CreateReplacement(FileName);
    } else if ((Mode & 3) != fmOpenRead) {
      Stream = CopyForUpdate(FileName);
    } else {
      Stream = std::make_unique<TFileStream>(FileName, Mode);
    }
  } catch (const std::exception& e) {
    if (const auto* failure = dynamic_cast<const EStreamError*>(&e)) SystemError_ = failure->SystemError();
    Stream.reset();
    NewFile_ = nullptr;
    if (!TempName_.empty()) ::unlink(TempName_.c_str());
    GiveBackNames();
    Error_ = Mode == fmCreate ? EC_CREATEFILE : EC_OPENFILE;
  }
  if (Stream && ImageInfo_) {
    // The file's own date: for an update, the date of the file being updated.
    double date = 0;
    if (NewFileDate_ >= 0) date = NewFileDate_;  // the file just made beside the target
    else if (auto* file = dynamic_cast<TFileStream*>(Stream.get())) date = FileDate(file->Handle());
    if (Mode != fmCreate && (Mode & 3) != fmOpenRead) {
      struct stat st {};
      if (::stat(Target_.c_str(), &st) == 0) date = ToDateTime(st.st_mtime);
    }
    ImageInfo_->SetDateTime(date);
  }
  if (!Stream) Unlock();
  return Stream != nullptr;
}

KEL_SAVE_PATH void TkelImageFile::FinishReplacement(int Fresh) {
  if (TempName_.empty()) return;
  if (Error_ == EC_OK && !Aborted_ && InPlace_) {
    ReplaceInPlace(Fresh);
    ::unlink(TempName_.c_str());
  } else if (Error_ == EC_OK && !Aborted_) {
    if (!(TargetExisted_ ? ::rename(TempName_.c_str(), Target_.c_str()) == 0 : PutInPlace(TempName_, Target_))) {
      Error_ = EC_CREATEFILE;
      SystemError_ = errno;
      ::unlink(TempName_.c_str());
    }
  } else {
    ::unlink(TempName_.c_str());
  }
  GiveBackNames();
}

KEL_SAVE_PATH void TkelImageFile::GiveBackNames() {
  TSpareNames& spare = gSpareNames;
  spare.Temp = std::move(TempName_);
  spare.Target = std::move(Target_);
  TempName_.clear();
  Target_.clear();
}

KEL_SAVE_PATH void TkelImageFile::CloseFile(std::unique_ptr<TStream>& Stream) {
  if (!Stream) return;
  if (Aborted_) {
    BufferStream_.Abandon();
  } else {
    try {
      BufferStream_.SetSource(nullptr);  // writers have flushed; this only catches what is left
    } catch (const EWriteError&) {
      Error_ = EC_WRITETOFILE;
      BufferStream_.Abandon();
    }
  }
  // A write or read the system refused (a full disk, a failing device) leaves its reason with the stream.
  if (SystemError_ == 0 && (Aborted_ || Error_ == EC_WRITETOFILE || Error_ == EC_READFROMFILE))
    SystemError_ = Stream->SystemError();
  if (ImageInfo_) ImageInfo_->SetFileSize(static_cast<uint32_t>(std::clamp<int64_t>(Stream->Size(), 0, UINT32_MAX)));
  // A new file is closed before it replaces the target by rename; its stream's memory goes after, where the
  // format object's goes too, not between the system calls.
  int fresh = -1;
  if (NewFile_ && NewFile_ == Stream.get()) {
    // A rename may reach the disk before the data: a file that replaces another is flushed first, or a power
    // cut just after could leave the name with an empty file. A new name loses nothing that way.
    // A file system that cannot flush (EINVAL) has nothing to wait for.
    if (TargetExisted_ && !InPlace_ && Error_ == EC_OK && !Aborted_ && FlushFileData(NewFile_->Handle()) != 0 &&
        errno != EINVAL) {
      Error_ = EC_WRITETOFILE;
      SystemError_ = errno;
    }
    // Written into the target, the new file is read through its own handle, which stays open until then: the
    // target's mode it took may not let its name be opened for reading.
    if (InPlace_) fresh = NewFile_->Handle();
    else NewFile_->Close();
  } else {
    Stream.reset();
  }
  NewFile_ = nullptr;
  FinishReplacement(fresh);
  Stream.reset();
  Unlock();
}

// ---- template operations ---------------------------------------------------------------------------------

KEL_SAVE_PATH void TkelImageFile::SaveToFile(const std::string& FileName, HBITMAP Bitmap) {
  SetDibHandle(Bitmap);
  Error_ = EC_OK;
  SystemError_ = 0;
  Aborted_ = false;
  if (!CanWrite()) {
    Error_ = EC_FORMATNOTSUPPORTED;
    return;
  }
  std::unique_ptr<TStream> stream;
  if (!OpenFile(FileName, fmCreate, stream)) return;
  try {
    WriteImage(stream.get());
  } catch (...) {
    Aborted_ = true;
    CloseFile(stream);
    throw;
  }
  CloseFile(stream);
}

void TkelImageFile::AppendToFile(const std::string& FileName, HBITMAP Bitmap) {
  SystemError_ = 0;
  if (!CanAppend_) {
    Error_ = EC_NOAPPEND;
    return;
  }
  SetDibHandle(Bitmap);
  Error_ = EC_OK;
  Aborted_ = false;
  std::unique_ptr<TStream> stream;
  if (!OpenFile(FileName, fmOpenReadWrite | fmShareExclusive, stream)) return;
  ImageIndex_ = -1;
  try {
    stream->Seek(0, soEnd);
    WriteImage(stream.get());
  } catch (...) {
    Aborted_ = true;
    CloseFile(stream);
    throw;
  }
  CloseFile(stream);
}

HBITMAP TkelImageFile::LoadFromFile(const std::string& FileName) {
  DeleteOwnedDib();
  Error_ = EC_OK;
  SystemError_ = 0;
  Aborted_ = false;
  std::unique_ptr<TStream> stream;
  if (!OpenFile(FileName, fmOpenRead | fmShareDenyWrite, stream)) return nullptr;
  try {
    ReadImage(stream.get());
  } catch (...) {
    CloseFile(stream);
    DeleteOwnedDib();
    throw;
  }
  CloseFile(stream);
  if (Error_ != EC_OK) {
    // A failed read leaves no bitmap to the caller.
    DeleteOwnedDib();
    return nullptr;
  }
  return ReleaseDib();
}

TkelErrorCode TkelImageFile::CheckSignature(TStream* Stream) {
  if (!Stream) {
    Error_ = EC_FILENOTOPEN;
    return Error_;
  }
  Error_ = EC_BADFORMAT;
  if (BufferStream_.Source() != Stream) BufferStream_.SetSource(Stream);
  StartOffset_ = BufferStream_.Position();
  return Error_;
}

// ---- bitmap operations ---------------------------------------------------------------------------------

KEL_SAVE_PATH bool TkelImageFile::ReadDIB() {
  Bits_ = nullptr;
  DIBSECTION ds{};
  if (!GetDibSection(DibHandle_, &ds) || !ds.dsBm.bmBits) {
    Error_ = EC_INVALIDHANDLE;
    return false;
  }
  DibSection_ = ds;
  Bits_ = static_cast<uint8_t*>(ds.dsBm.bmBits);
  BITMAPINFOHEADER& h = Header_->bmiHeader;
  h = ds.dsBmih;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biPlanes = 1;
  BitCount_ = ds.dsBm.bmPlanes * ds.dsBm.bmBitsPixel;
  h.biBitCount = static_cast<uint16_t>(BitCount_);
  LongWidth_ = static_cast<int32_t>(DibRowBytes(ds.dsBm.bmWidth, BitCount_));
  h.biSizeImage = static_cast<uint32_t>(int64_t{LongWidth_} * ds.dsBm.bmHeight);
  NumColors_ = BitCount_ <= 8 ? (1u << BitCount_) : std::min<uint32_t>(h.biClrUsed, 256);
  const uint32_t colours = NumColors_ > 0 ? GetDIBColorTable(DibHandle_, 0, 256, Header_->bmiColors) : 0;
  std::memset(Header_->bmiColors + colours, 0, (256 - colours) * sizeof(RGBQUAD));
  if (ImageInfo_ && ImageInfo_->Modified()) {
    ImageInfo_->SetResolutionUnit(RU_METER);
    h.biXPelsPerMeter = static_cast<int32_t>(std::lround(ImageInfo_->XResolution()));
    h.biYPelsPerMeter = static_cast<int32_t>(std::lround(ImageInfo_->YResolution()));
  }
  return true;
}

bool TkelImageFile::CreateDIB(bool ForOverwrite) {
  BITMAPINFOHEADER& h = Header_->bmiHeader;
  h.biSize = sizeof(BITMAPINFOHEADER);
  h.biPlanes = 1;
  h.biCompression = BI_RGB;
  // 15-bit pixels are 16-bit pixels with the top bit unused, as BI_RGB 16-bit sections hold them.
  if (h.biBitCount == 15) h.biBitCount = 16;
  const int bits = h.biBitCount;
  const int64_t width = h.biWidth;
  const int64_t height = std::abs(int64_t{h.biHeight});
  if (width <= 0 || height == 0 || !(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32)) {
    Error_ = EC_BADFORMAT;
    return false;
  }
  const uint64_t rowBytes = DibRowBytes(width, bits);
  if (width > kMaxDibDimension || height > kMaxDibDimension || rowBytes * static_cast<uint64_t>(height) > kMaxDibBytes) {
    Error_ = EC_MEMORY;
    return false;
  }
  h.biHeight = static_cast<int32_t>(height);  // always bottom-up
  h.biSizeImage = static_cast<uint32_t>(rowBytes * static_cast<uint64_t>(height));
  BitCount_ = bits;
  LongWidth_ = static_cast<int32_t>(rowBytes);
  NumColors_ = bits <= 8 ? (1u << bits) : std::min<uint32_t>(h.biClrUsed, 256);
  DeleteOwnedDib();
  void* pixels = nullptr;
  HBITMAP created =
      ForOverwrite ? CreateDIBSectionForOverwrite(Header_, &pixels) : CreateDIBSection(Header_, &pixels);
  if (!created) {
    Error_ = EC_WINDOWS;
    WinError_ = GetLastError();
    return false;
  }
  DibHandle_ = created;
  OwnsDib_ = true;
  Bits_ = static_cast<uint8_t*>(pixels);
  GetDibSection(created, &DibSection_);
  return true;
}

uint32_t TkelImageFile::GetColorTable(RGBQUAD* Dest, int MaxIndex) const {
  if (!DibHandle_ || !Dest || MaxIndex < 0) return 0;
  return GetDIBColorTable(DibHandle_, 0, static_cast<uint32_t>(MaxIndex) + 1, Dest);
}

void TkelImageFile::SetColorTable() {
  if (!DibHandle_) return;
  const uint32_t count = std::clamp<uint32_t>(NumColors_, 1, 256);
  SetDIBColorTable(DibHandle_, 0, count, Header_->bmiColors);
}

TkelColorInterpretation TkelImageFile::ColorInterpretation() const {
  if (BitCount_ > 8) {
    if (BitCount_ == 15 || BitCount_ == 16) return CI_RGB16;
    if (BitCount_ == 32) return CI_RGBA;
    return CI_RGB;
  }
  const uint32_t count = BitCount_ >= 1 ? (1u << BitCount_) : 0;
  const RGBQUAD* c = Header_->bmiColors;
  for (uint32_t i = 0; i < count; ++i)
    if (c[i].rgbRed != c[i].rgbGreen || c[i].rgbGreen != c[i].rgbBlue) return CI_PALETTE;
  if (count > 0 && c[count - 1].rgbRed < c[0].rgbRed) return CI_WHITEISZERO;
  return CI_BLACKISZERO;
}

void TkelImageFile::FillGreyPalette(int Interpretation) {
  if (Interpretation != CI_WHITEISZERO && Interpretation != CI_BLACKISZERO && Interpretation != CI_PALETTE) return;
  int step;
  switch (BitCount_) {
    case 1: step = 255; break;
    case 2: step = 85; break;
    case 4: step = 17; break;
    case 8: step = 1; break;
    default: return;
  }
  const uint32_t count = std::min<uint32_t>(NumColors_, 1u << BitCount_);
  for (uint32_t i = 0; i < count; ++i) {
    const int v = Interpretation == CI_WHITEISZERO ? 255 - step * static_cast<int>(i) : step * static_cast<int>(i);
    const auto g = static_cast<uint8_t>(v);
    Header_->bmiColors[i] = RGBQUAD{g, g, g, 0};
  }
}

void TkelImageFile::SwapRedBlue() {
  DIBSECTION ds{};
  if (!GetDibSection(DibHandle_, &ds) || !ds.dsBm.bmBits || ds.dsBm.bmBitsPixel != 24) return;
  auto* bits = static_cast<uint8_t*>(ds.dsBm.bmBits);
  for (int64_t y = 0; y < ds.dsBm.bmHeight; ++y) {
    uint8_t* row = bits + y * int64_t{ds.dsBm.bmWidthBytes};
    kelExchangeRedBlue(row, row, ds.dsBm.bmWidth, 3);
  }
}

void TkelImageFile::InvertImage() {
  DIBSECTION ds{};
  if (!GetDibSection(DibHandle_, &ds) || !ds.dsBm.bmBits) return;
  const int bits = ds.dsBm.bmBitsPixel;
  if (bits == 15 || bits == 16) return;
  if (bits == 4 || bits == 8) {
    RGBQUAD colors[256];
    const uint32_t count = GetDIBColorTable(DibHandle_, 0, 256, colors);
    bool grey = true;
    for (uint32_t i = 0; i < count; ++i)
      if (colors[i].rgbRed != colors[i].rgbGreen || colors[i].rgbGreen != colors[i].rgbBlue) grey = false;
    if (!grey) {
      for (uint32_t i = 0; i < count; ++i) {
        colors[i].rgbRed = static_cast<uint8_t>(~colors[i].rgbRed);
        colors[i].rgbGreen = static_cast<uint8_t>(~colors[i].rgbGreen);
        colors[i].rgbBlue = static_cast<uint8_t>(~colors[i].rgbBlue);
      }
      SetDIBColorTable(DibHandle_, 0, count, colors);
      return;
    }
  }
  auto* p = static_cast<uint8_t*>(ds.dsBm.bmBits);
  const int64_t size = int64_t{ds.dsBm.bmWidthBytes} * ds.dsBm.bmHeight;
  for (int64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(~p[i]);
}

void TkelImageFile::SeekFromStart(int64_t Offset) { BufferStream_.Seek(StartOffset_ + Offset); }

KEL_SAVE_PATH bool TkelImageFile::Attach(TStream* Stream, uint8_t Mode, bool BigEndian) {
  if (!Stream) {
    Error_ = EC_FILENOTOPEN;
    return false;
  }
  BufferStream_.SetSource(Stream);
  BufferStream_.SetMode(Mode);
  BufferStream_.SetBigEndian(BigEndian);
  return true;
}

KEL_SAVE_PATH bool TkelImageFile::BeginWrite(TStream* Stream, bool BigEndian) {
  if (!Attach(Stream, TkelBufferStream::ModeWrite, BigEndian)) return false;
  StartOffset_ = BufferStream_.Position();
  return ReadDIB();
}

bool TkelImageFile::BeginRead(TStream* Stream, bool BigEndian) {
  return Attach(Stream, TkelBufferStream::ModeRead, BigEndian);
}

bool TkelImageFile::ReadSignature(TStream* Stream, void* Dest, int64_t Count, TkelErrorCode Otherwise) {
  if (TkelImageFile::CheckSignature(Stream) == EC_FILENOTOPEN) return false;
  try {
    SeekFromStart(0);
    if (ReadData(Dest, Count)) return true;
    Error_ = EC_READFROMFILE;
  } catch (const EReadError&) {
    Error_ = EC_READFROMFILE;
  } catch (const std::exception&) {
    Error_ = Otherwise;
  }
  return false;
}

int64_t TkelImageFile::CompressToStream(TkelImageCompress& Coder, int64_t Total, int64_t Request) {
  int64_t done = 0, written = 0;
  while (Error_ == EC_OK && done < Total) {
    const uint8_t* data = nullptr;
    int64_t count = 0, processed = Request > 0 ? Request : Total - done;
    const TkelErrorCode e = Coder.Compress(data, count, processed);
    if (e != EC_OK) {
      Error_ = e;
    } else if (processed <= 0) {
      Error_ = EC_COMPRESSERROR;  // a coder that makes no progress would never finish
    } else {
      WriteData(data, count);
      written += count;
      done += processed;
    }
  }
  return written;
}

void TkelImageFile::DecompressFromStream(TkelImageCompress& Coder, int64_t Total, bool EndOfDataIsEndOfFile) {
  // Room for several whole run-length packets of the deepest pixels (1 + 128 x 4 bytes each).
  constexpr int64_t kMinBlock = 4096;
  std::vector<uint8_t> block(static_cast<size_t>(std::max<int64_t>(8 * int64_t{LongWidth_}, kMinBlock)));
  int64_t filled = 0;
  while (filled < Total) {
    const int64_t got = BufferStream_.Read(block.data(), static_cast<int64_t>(block.size()));
    if (got <= 0) {
      Error_ = EC_ENDOFFILE;
      return;
    }
    int64_t left = got, processed = 0;
    const TkelErrorCode e = Coder.Decompress(block.data(), left, processed);
    BufferStream_.Seek(BufferStream_.Position() - left);  // back over what the coder did not use
    filled += processed;
    if (e != EC_OK) {
      Error_ = e == EC_ENDOFDATA && EndOfDataIsEndOfFile ? EC_ENDOFFILE : e;
      return;
    }
    if (left == got) {  // nothing used: a run cut off by the end of the file
      Error_ = EC_ENDOFFILE;
      return;
    }
  }
}

bool TkelImageFile::ReadData(void* Dest, int64_t Count) {
  if (!Dest || Count < 0) return false;
  auto* out = static_cast<uint8_t*>(Dest);
  int64_t done = 0;
  while (done < Count) {
    const int64_t piece = std::min(Count - done, kDataPiece);
    const int64_t n = BufferStream_.Read(out + done, piece);
    done += n;
    if (n < piece) return false;
  }
  return true;
}

bool TkelImageFile::WriteData(const void* Source, int64_t Count) {
  if (!Source || Count < 0) return false;
  // Large blocks go straight to the file: the same bytes without a copy through the window.
  if (Count > BufferStream_.BufferSize()) return BufferStream_.Write(Source, Count) == Count;
  const auto* in = static_cast<const uint8_t*>(Source);
  for (int64_t done = 0; done < Count;) {
    const int64_t piece = std::min(Count - done, kDataPiece);
    BufferStream_.Write(in + done, piece);
    done += piece;
  }
  return true;
}

double TkelImageFile::Log10(double Value) { return Value > 0 ? std::log10(Value) : 0.0; }
