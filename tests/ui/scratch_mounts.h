// Two small file systems mounted below a scratch folder while the object lives, for tests of what a save or a
// folder check says about them: a read-only view of an empty folder, and a tmpfs of one page that is already full.
// Mounting needs the right to mount (root in the test container); where it is missing Usable() is false and Why()
// says why, and tests skip visibly.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

class TScratchMounts {
 public:
  explicit TScratchMounts(const std::filesystem::path& Base)
      : Source_(Base / "mount-source"), ReadOnly_(Base / "read-only"), Full_(Base / "full") {
    std::error_code ec;
    for (const auto& folder : {Source_, ReadOnly_, Full_}) std::filesystem::create_directories(folder, ec);
    if (ec) {
      Why_ = "no scratch folders: " + ec.message();
      return;
    }
    if (!Mount(Source_.c_str(), ReadOnly_, nullptr, MS_BIND, nullptr) ||
        !Mount(nullptr, ReadOnly_, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) ||
        !Mount("tmpfs", Full_, "tmpfs", 0, "size=4k"))
      return;
    // The one page is taken: a new file still gets a name, its data gets no room.
    const int fd = ::open((Full_ / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
    const std::vector<char> page(4096, 'x');
    while (fd >= 0 && ::write(fd, page.data(), page.size()) > 0) {
    }
    if (fd >= 0) ::close(fd);
  }
  ~TScratchMounts() {
    for (auto it = Mounted_.rbegin(); it != Mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }
  TScratchMounts(const TScratchMounts&) = delete;
  TScratchMounts& operator=(const TScratchMounts&) = delete;

  bool Usable() const { return Why_.empty(); }
  const std::string& Why() const { return Why_; }
  std::string ReadOnly() const { return ReadOnly_.string(); }
  std::string Full() const { return Full_.string(); }

 private:
  bool Mount(const char* Source, const std::filesystem::path& Target, const char* Type, unsigned long Flags,
             const char* Data) {
    if (::mount(Source, Target.c_str(), Type, Flags, Data) != 0) {
      Why_ = "mount " + Target.string() + ": " + std::strerror(errno);
      return false;
    }
    if ((Flags & MS_REMOUNT) == 0) Mounted_.push_back(Target);
    return true;
  }

  std::filesystem::path Source_, ReadOnly_, Full_;
  std::vector<std::filesystem::path> Mounted_;
  std::string Why_;
};
