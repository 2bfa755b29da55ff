// A folder in which nothing can be created, renamed or removed while the object lives, for tests of stores that
// cannot be written: an ordinary user loses the write permission; root, whom permissions do not stop, gets the
// file system's immutable flag. Usable() is false (and Why() says why) where neither holds; tests then skip
// visibly.
#pragma once

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

class TReadOnlyFolder {
 public:
  explicit TReadOnlyFolder(std::filesystem::path Folder) : Folder_(std::move(Folder)) {
    namespace fs = std::filesystem;
    std::error_code ec;
    Permissions_ = fs::status(Folder_, ec).permissions();
    if (ec) {
      Why_ = "no folder " + Folder_.string();
      return;
    }
    if (::geteuid() != 0) {
      fs::permissions(Folder_, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                      fs::perm_options::remove, ec);
      Changed_ = !ec;
    } else {
      Changed_ = SetImmutable(true);
    }
    if (!Changed_) {
      Why_ = "the folder's protection cannot be changed here";
      return;
    }
    // The proof: a new entry must be refused.
    const fs::path probe = Folder_ / ".write-probe";
    std::ofstream(probe).put('x');
    if (fs::exists(probe)) {
      fs::remove(probe, ec);
      Why_ = "the folder still takes new files";
      Restore();
    }
  }
  ~TReadOnlyFolder() { Restore(); }
  TReadOnlyFolder(const TReadOnlyFolder&) = delete;
  TReadOnlyFolder& operator=(const TReadOnlyFolder&) = delete;

  bool Usable() const { return Changed_ && Why_.empty(); }
  const std::string& Why() const { return Why_; }

 private:
  bool SetImmutable(bool On) {
    const int fd = ::open(Folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = On ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }

  void Restore() {
    if (!Changed_) return;
    Changed_ = false;
    std::error_code ec;
    if (::geteuid() == 0) SetImmutable(false);
    std::filesystem::permissions(Folder_, Permissions_, ec);
  }

  std::filesystem::path Folder_;
  std::filesystem::perms Permissions_{};
  bool Changed_ = false;
  std::string Why_;
};
