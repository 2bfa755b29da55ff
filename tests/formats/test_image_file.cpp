#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iterator>
#include <vector>

#include "format_test_util.h"
#include "formats/kelBmpImage.h"
#include "formats/kelImageFile.h"
#include "platform/byteorder.h"

namespace {

using kel_test::Dib;
using kel_test::TempDir;
using Bytes = std::vector<uint8_t>;

// A format whose writer does what a test tells it: write some bytes, then succeed, fail or raise.
class ScriptedFormat : public TkelImageFile {
 public:
  enum Outcome { Succeed, SetError, Raise };
  explicit ScriptedFormat(Outcome outcome, bool canAppend = false) : outcome_(outcome) { CanAppend_ = canAppend; }
  void ReadImage(TStream*) override {}
  void WriteImage(TStream* stream) override {
    BufferStream_.SetSource(stream);
    BufferStream_.SetMode(TkelBufferStream::ModeWrite);
    if (whileWriting) whileWriting();
    WriteData(payload.data(), static_cast<int64_t>(payload.size()));
    if (outcome_ == SetError) Error_ = EC_WRITETOFILE;
    if (outcome_ == Raise) throw EWriteError("disk full");
    BufferStream_.Flush();
  }
  using TkelImageFile::CloseFile;
  using TkelImageFile::OpenFile;
  // What another program does while the file is being written.
  std::function<void()> whileWriting;
  std::string payload = "NEW";

 private:
  Outcome outcome_;
};

std::string Text(const std::string& file) {
  const Bytes b = kel_test::ReadFileBytes(file);
  return std::string(b.begin(), b.end());
}

// ---- saving never destroys ------------------------------------------------------------------------------

TEST(ImageFile, AFailedSaveLeavesTheOldFileAndNoTemporaryFile) {
  TempDir dir;
  const std::string target = dir / "picture.bmp";
  for (auto outcome : {ScriptedFormat::SetError, ScriptedFormat::Raise}) {
    kel_test::WriteFileBytes(target, Bytes{'O', 'L', 'D'});
    ScriptedFormat f(outcome);
    Dib dib(2, 2, 8);
    if (outcome == ScriptedFormat::Raise) {
      EXPECT_THROW(f.SaveToFile(target, dib.handle()), EWriteError);
    } else {
      f.SaveToFile(target, dib.handle());
      EXPECT_EQ(f.Error(), EC_WRITETOFILE);
    }
    EXPECT_EQ(Text(target), "OLD");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
  }
  // A failed first save leaves nothing at all.
  ScriptedFormat f(ScriptedFormat::SetError);
  Dib dib(2, 2, 8);
  f.SaveToFile(dir / "new.bmp", dib.handle());
  EXPECT_FALSE(kel_test::FileExists(dir / "new.bmp"));
  // A handle that is no section is a failed save too.
  TkelBmpImage bmp;
  bmp.SaveToFile(dir / "picture.bmp", reinterpret_cast<HBITMAP>(0x99));
  EXPECT_EQ(bmp.Error(), EC_INVALIDHANDLE);
  EXPECT_EQ(Text(target), "OLD");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"picture.bmp"});
}

TEST(ImageFile, ASuccessfulSaveReplacesTheFileThroughLinksKeepingItsMode) {
  TempDir dir;
  const std::string real = dir / "real.bmp";
  const std::string link = dir / "link.bmp";
  kel_test::WriteFileBytes(real, Bytes{'O', 'L', 'D'});
  ::chmod(real.c_str(), 0640);
  ASSERT_EQ(::symlink("real.bmp", link.c_str()), 0);
  ScriptedFormat f(ScriptedFormat::Succeed);
  Dib dib(2, 2, 8);
  f.SaveToFile(link, dib.handle());
  EXPECT_EQ(f.Error(), EC_OK);
  EXPECT_EQ(Text(real), "NEW");
  struct stat st {};
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(dir.List().size(), 2u);
}

// A device node of the null (1,3) or full (1,7) kind in the test's folder, where the process may make and
// open one (not on a nodev mount); elsewhere the system's own node, which a process without that right
// cannot replace either.
std::string DeviceNode(const TempDir& dir, const char* name, unsigned minor) {
  const std::string node = dir / name;
  if (::mknod(node.c_str(), S_IFCHR | 0666, makedev(1, minor)) == 0) {
    const int fd = ::open(node.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return node;
    }
    ::unlink(node.c_str());
  }
  return minor == 3 ? "/dev/null" : "/dev/full";
}

bool IsCharDevice(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// What a save does to a name that is not a plain, writable file: a link is followed, a character device
// is written where it is, anything else is refused before it is touched.
TEST(ImageFile, SaveTargetsThatAreNotPlainFiles) {
  TempDir dir;
  Dib dib(2, 2, 8);
  const std::string fifo = dir / "pipe.bmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string readOnly = dir / "kept.bmp";
  kel_test::WriteFileBytes(readOnly, Bytes{'O', 'L', 'D'});
  ::chmod(readOnly.c_str(), 0444);
  ASSERT_EQ(::symlink("pipe.bmp", (dir / "topipe.bmp").c_str()), 0);
  ASSERT_EQ(::symlink("made.bmp", (dir / "dangling.bmp").c_str()), 0);
  ASSERT_EQ(::symlink("loop.bmp", (dir / "loop.bmp").c_str()), 0);
  const std::string null = DeviceNode(dir, "null.bmp", 3);

  const struct {
    std::string name;
    TkelErrorCode error;
    const char* why;
  } cases[] = {
      {fifo, EC_CREATEFILE, "a FIFO would block the save and become a plain file"},
      {dir / "topipe.bmp", EC_CREATEFILE, "a link to a FIFO is the FIFO"},
      {readOnly, EC_CREATEFILE, "a read-only file stays, also for root"},
      {dir / "loop.bmp", EC_CREATEFILE, "a link that names itself"},
      {dir / "dangling.bmp", EC_OK, "a link to nothing creates what it names"},
      {null, EC_OK, "a character device is written in place"},
  };
  for (const auto& c : cases) {
    ScriptedFormat f(ScriptedFormat::Succeed);
    f.SaveToFile(c.name, dib.handle());
    EXPECT_EQ(f.Error(), c.error) << c.why;
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(Text(readOnly), "OLD");
  ASSERT_EQ(::lstat((dir / "dangling.bmp").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
  EXPECT_EQ(Text(dir / "made.bmp"), "NEW");
  EXPECT_TRUE(IsCharDevice(null));

  // Appending works on a copy of a plain file it may replace, and on nothing else.
  for (const std::string& name : {fifo, readOnly}) {
    ScriptedFormat f(ScriptedFormat::Succeed, true);
    f.AppendToFile(name, dib.handle());
    EXPECT_EQ(f.Error(), EC_OPENFILE) << name;
  }
  EXPECT_EQ(Text(readOnly), "OLD");
  for (const std::string& name : dir.List()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

// Whether a save may replace a file that exists follows the write permission of the one saving, whoever
// owns the file: a user other than root saves into a folder everyone may write, over files of root's and
// of its own.
TEST(ImageFile, AnExistingFileIsReplacedOnlyWhereTheSaverMayWriteIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of two owners and save as the second";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const struct {
    const char* name;
    uid_t owner;
    mode_t mode;
    bool replaced;
  } cases[] = {
      {"root-0644.bmp", 0, 0644, false},
      {"root-0666.bmp", 0, 0666, true},
      {"own-0644.bmp", kOther, 0644, true},
      {"own-0444.bmp", kOther, 0444, false},
      {"own-0066.bmp", kOther, 0066, false},
  };
  for (const auto& c : cases) {
    kel_test::WriteFileBytes(dir / c.name, Bytes{'O', 'L', 'D'});
    ASSERT_EQ(::chown((dir / c.name).c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod((dir / c.name).c_str(), c.mode), 0);
  }
  Dib dib(2, 2, 8);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int failures = 0;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(100);
    for (size_t i = 0; i < std::size(cases); ++i) {
      ScriptedFormat f(ScriptedFormat::Succeed);
      f.SaveToFile(dir / cases[i].name, dib.handle());
      if ((f.Error() == EC_OK) != cases[i].replaced) failures |= 1 << i;
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_NE(WEXITSTATUS(status), 100) << "could not become the other user";
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((WEXITSTATUS(status) >> i) & 1, 0) << cases[i].name;
    EXPECT_EQ(Text(dir / cases[i].name), cases[i].replaced ? "NEW" : "OLD") << cases[i].name;
  }
  for (const std::string& name : dir.List()) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

struct Owner {
  uid_t uid;
  gid_t gid;
  mode_t mode;
  bool operator==(const Owner&) const = default;
};
Owner OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, st.st_mode & 07777};
}

// A save over another user's file keeps its owner, group and mode, so that its owner may still write it: by
// giving them to the new file before the rename where the saver may (root), else by writing the file in place.
TEST(ImageFile, ASaveKeepsTheOwnerAndGroupOfTheFileItReplaces) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make files of other owners";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const struct {
    const char* name;
    Owner owner;
    bool asNobody;
    const char* why;
  } cases[] = {
      {"nobody.bmp", {kNobody, kNobody, 0664}, false, "another user's file, saved by root"},
      {"group.bmp", {0, kNobody, 0640}, false, "root's file of another group"},
      {"setgid.bmp", {kNobody, kNobody, 02664}, false, "a set-group-id bit, which a new owner would clear"},
      {"root.bmp", {0, 0, 0666}, true, "root's file that the saver may write but could not give to root"},
  };
  for (const auto& c : cases) {
    kel_test::WriteFileBytes(dir / c.name, Bytes{'O', 'L', 'D'});
    ASSERT_EQ(::chown((dir / c.name).c_str(), c.owner.uid, c.owner.gid), 0);
    ASSERT_EQ(::chmod((dir / c.name).c_str(), c.owner.mode), 0);
  }
  Dib dib(2, 2, 8);
  for (const auto& c : cases) {
    if (c.asNobody) {
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
        ScriptedFormat f(ScriptedFormat::Succeed);
        f.SaveToFile(dir / c.name, dib.handle());
        ::_exit(f.Error() == EC_OK ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.why;
    } else {
      ScriptedFormat f(ScriptedFormat::Succeed);
      f.SaveToFile(dir / c.name, dib.handle());
      EXPECT_EQ(f.Error(), EC_OK) << c.why;
    }
    EXPECT_EQ(Text(dir / c.name), "NEW") << c.why;
    const Owner now = OwnerOf(dir / c.name);
    EXPECT_EQ(now, c.owner) << c.why << ": " << now.uid << ":" << now.gid << " " << std::oct << now.mode;
  }
  EXPECT_EQ(dir.List().size(), std::size(cases)) << "no temporary file or copy left";
}

// A file with several names (hard links) is one file: a save through any name changes what every name shows,
// and appending too. The picture goes into the file itself, its copy kept beside it until it is there.
TEST(ImageFile, AHardLinkedTargetKeepsAllItsNamesInStep) {
  TempDir dir;
  Dib dib(2, 2, 8);
  kel_test::WriteFileBytes(dir / "a.tif", Bytes{'O', 'L', 'D'});
  ASSERT_EQ(::link((dir / "a.tif").c_str(), (dir / "b.tif").c_str()), 0);
  ASSERT_EQ(::symlink("a.tif", (dir / "s.tif").c_str()), 0);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "a.tif").c_str(), &before), 0);
  const struct {
    std::function<void()> save;
    const char* content;
    const char* why;
    bool needsRoot = false;
  } cases[] = {
      {[&] { ScriptedFormat(ScriptedFormat::Succeed).SaveToFile(dir / "a.tif", dib.handle()); }, "NEW", "a save"},
      {[&] { ScriptedFormat(ScriptedFormat::Succeed, true).AppendToFile(dir / "b.tif", dib.handle()); }, "NEWNEW",
       "appending through the other name"},
      {[&] { ScriptedFormat(ScriptedFormat::SetError).SaveToFile(dir / "a.tif", dib.handle()); }, "NEWNEW",
       "a failed save changes nothing"},
      {[&] {
         ScriptedFormat f(ScriptedFormat::Succeed);
         f.payload = "LINKED";
         f.SaveToFile(dir / "s.tif", dib.handle());
       },
       "LINKED", "a save through a symbolic link to one of the names"},
      {[&] {
         // The new file takes the mode, which lets its owner, the saver, write it but not read it: the picture
         // is read from the new file through the handle it was written with.
         constexpr uid_t kNobody = 65534;
         ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
         ASSERT_EQ(::chown((dir / "a.tif").c_str(), 0, kNobody), 0);
         ASSERT_EQ(::chmod((dir / "a.tif").c_str(), 0260), 0);
         const pid_t child = ::fork();
         ASSERT_GE(child, 0);
         if (child == 0) {
           if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(100);
           ScriptedFormat f(ScriptedFormat::Succeed);
           f.payload = "GROUP";
           f.SaveToFile(dir / "a.tif", dib.handle());
           ::_exit(f.Error() == EC_OK ? 0 : 1);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(child, &status, 0), child);
         EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << std::hex << status;
       },
       "GROUP", "a save by one of the group of root's file of mode 0260", true},
  };
  for (const auto& c : cases) {
    if (c.needsRoot && ::geteuid() != 0) continue;  // to make a file of root's and save as another user
    c.save();
    EXPECT_EQ(Text(dir / "a.tif"), c.content) << c.why;
    EXPECT_EQ(Text(dir / "b.tif"), c.content) << c.why;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "b.tif").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, before.st_ino) << c.why << ": the same file";
    EXPECT_EQ(st.st_nlink, 2u) << c.why;
    EXPECT_EQ(dir.List().size(), 3u) << c.why << ": no temporary file or copy left";
  }
}

// Written in place on a disk that fills: the new picture does not fit, the old content goes back from its
// copy, and the copy goes; a copy that cannot be made leaves the file untouched.
TEST(ImageFile, AHardLinkedTargetOnAFullDiskKeepsItsOldContent) {
  TempDir dir;
  const std::string fs = dir / "fs";
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  if (::mount("tmpfs", fs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
    GTEST_SKIP() << "no file system can be mounted here (" << std::strerror(errno) << ")";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{fs};
  const struct {
    size_t oldSize, newSize;
    const char* why;
  } cases[] = {
      {16 << 10, 200 << 10, "the new picture outgrows the room left while written in place"},
      {100 << 10, 100 << 10, "no room for the old file's copy"},
  };
  Dib dib(2, 2, 8);
  for (const auto& c : cases) {
    const std::string old(c.oldSize, 'o');
    kel_test::WriteFileBytes(fs + "/a.bmp", Bytes(old.begin(), old.end()));
    ASSERT_EQ(::link((fs + "/a.bmp").c_str(), (fs + "/b.bmp").c_str()), 0);
    ScriptedFormat f(ScriptedFormat::Succeed);
    f.payload.assign(c.newSize, 'n');
    f.SaveToFile(fs + "/a.bmp", dib.handle());
    EXPECT_EQ(f.Error(), EC_WRITETOFILE) << c.why;
    EXPECT_EQ(f.SystemError(), ENOSPC) << c.why;
    EXPECT_TRUE(Text(fs + "/a.bmp") == old) << c.why;
    EXPECT_TRUE(Text(fs + "/b.bmp") == old) << c.why;
    const auto entries = std::distance(std::filesystem::directory_iterator(fs), std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 2) << c.why << ": no temporary file or copy left";
    ::unlink((fs + "/a.bmp").c_str());
    ::unlink((fs + "/b.bmp").c_str());
  }
}

// A hard-linked target whose name comes to mean another file while the save is written (a file renamed over
// it, a symbolic link put in its place) is not the file the save began with: the save fails as our own
// refusal and writes neither that file nor the old one.
TEST(ImageFile, AHardLinkedTargetSwappedWhileASaveRunsIsNotWritten) {
  TempDir dir;
  Dib dib(2, 2, 8);
  const std::string target = dir / "a.tif", other = dir / "other.tif";
  const struct {
    std::function<void()> swap;
    std::vector<std::string> names;
    const char* why;
  } cases[] = {
      {[&] { ASSERT_EQ(::rename(other.c_str(), target.c_str()), 0); }, {"a.tif", "b.tif"}, "a file renamed over it"},
      {[&] {
         ASSERT_EQ(::unlink(target.c_str()), 0);
         ASSERT_EQ(::symlink("other.tif", target.c_str()), 0);
       },
       {"a.tif", "b.tif", "other.tif"}, "a symbolic link to another file"},
  };
  for (const auto& c : cases) {
    for (const std::string& name : dir.List()) ::unlink((dir / name).c_str());
    kel_test::WriteFileBytes(target, Bytes{'O', 'L', 'D'});
    ASSERT_EQ(::link(target.c_str(), (dir / "b.tif").c_str()), 0);
    kel_test::WriteFileBytes(other, Bytes{'O', 'T', 'H', 'E', 'R'});
    ScriptedFormat f(ScriptedFormat::Succeed);
    f.whileWriting = c.swap;
    f.SaveToFile(target, dib.handle());
    EXPECT_EQ(f.Error(), EC_CREATEFILE) << c.why;
    EXPECT_EQ(f.SystemError(), 0) << c.why;
    EXPECT_EQ(Text(target), "OTHER") << c.why;
    EXPECT_EQ(Text(dir / "b.tif"), "OLD") << c.why;
    EXPECT_EQ(dir.List(), c.names) << c.why << ": no temporary file or copy left";
  }
}

// A file that another program makes at a free name while a save to that name is being written is that
// program's (another process auto saving into the same folder, say): it stays, and the save fails and leaves
// nothing. A name that was taken when the save began is replaced, as always.
TEST(ImageFile, AFileThatAppearsWhileASaveRunsIsNotReplaced) {
  TempDir dir;
  Dib dib(2, 2, 8);
  const std::string target = dir / "frame0001.bmp";
  ScriptedFormat f(ScriptedFormat::Succeed);
  f.whileWriting = [&] { kel_test::WriteFileBytes(target, Bytes{'O', 'T', 'H', 'E', 'R'}); };
  f.SaveToFile(target, dib.handle());
  EXPECT_EQ(f.Error(), EC_CREATEFILE);
  EXPECT_EQ(f.SystemError(), EEXIST);
  EXPECT_EQ(Text(target), "OTHER");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"frame0001.bmp"}) << "no temporary file left";

  f.whileWriting = [&] { kel_test::WriteFileBytes(target, Bytes{'O', 'L', 'D'}); };
  f.SaveToFile(target, dib.handle());
  EXPECT_EQ(f.Error(), EC_OK) << "the name was taken when the save began";
  EXPECT_EQ(f.SystemError(), 0);
  EXPECT_EQ(Text(target), "NEW");
}

// What the flushes of a save see: the file flushed, its content then, and the target's content then.
struct FlushWatch {
  struct Flush {
    std::string content;
    nlink_t links = 0;
    std::string target;
  };
  static inline std::vector<Flush> flushes;
  static inline std::string target;
  static inline int fail = 0;  // an errno the flush gives, or 0
  int (*saved)(int) = TkelImageFile::FlushFileData;
  FlushWatch() {
    flushes.clear();
    fail = 0;
    TkelImageFile::FlushFileData = [](int fd) {
      Flush f;
      struct stat st {};
      ::fstat(fd, &st);
      f.links = st.st_nlink;
      f.content.resize(static_cast<size_t>(st.st_size));
      (void)!::pread(fd, f.content.data(), f.content.size(), 0);
      if (kel_test::FileExists(target)) f.target = Text(target);
      flushes.push_back(f);
      if (fail) {
        errno = fail;
        return -1;
      }
      return ::fdatasync(fd);
    };
  }
  ~FlushWatch() { TkelImageFile::FlushFileData = saved; }
};

// A save that replaces a file puts the new file's data on the disk before the rename, so that a power cut
// just after it cannot leave the name with an empty file. A save to a new name (every auto-save frame), a
// failed save and a device written in place do not wait for the disk.
TEST(ImageFile, OnlyASaveThatReplacesAFileFlushesItsData) {
  TempDir dir;
  Dib dib(2, 2, 8);
  FlushWatch watch;
  const std::string target = FlushWatch::target = dir / "frame.bmp";
  const struct {
    const char* why;
    std::function<void()> save;
    size_t flushes;
  } cases[] = {
      {"a new name", [&] { ScriptedFormat(ScriptedFormat::Succeed).SaveToFile(target, dib.handle()); }, 0},
      {"over the file", [&] { ScriptedFormat(ScriptedFormat::Succeed).SaveToFile(target, dib.handle()); }, 1},
      {"a failed save over it", [&] { ScriptedFormat(ScriptedFormat::SetError).SaveToFile(target, dib.handle()); }, 0},
      {"appending to it", [&] { ScriptedFormat(ScriptedFormat::Succeed, true).AppendToFile(target, dib.handle()); }, 1},
      {"a device", [&] { ScriptedFormat(ScriptedFormat::Succeed).SaveToFile("/dev/null", dib.handle()); }, 0},
  };
  for (const auto& c : cases) {
    FlushWatch::flushes.clear();
    const std::string before = kel_test::FileExists(target) ? Text(target) : "";
    c.save();
    ASSERT_EQ(FlushWatch::flushes.size(), c.flushes) << c.why;
    if (c.flushes == 0) continue;
    EXPECT_EQ(FlushWatch::flushes[0].content, Text(target)) << c.why << ": the whole new file is flushed";
    EXPECT_EQ(FlushWatch::flushes[0].links, 1u) << c.why << ": the new file, not the target";
    EXPECT_EQ(FlushWatch::flushes[0].target, before) << c.why << ": before the rename";
  }
  // A flush the disk refuses fails the save, with its reason, and the old file stays.
  FlushWatch::fail = EIO;
  ScriptedFormat f(ScriptedFormat::Succeed);
  kel_test::WriteFileBytes(target, Bytes{'O', 'L', 'D'});
  f.SaveToFile(target, dib.handle());
  EXPECT_EQ(f.Error(), EC_WRITETOFILE);
  EXPECT_EQ(f.SystemError(), EIO);
  EXPECT_EQ(Text(target), "OLD");
  EXPECT_EQ(dir.List(), std::vector<std::string>{"frame.bmp"});
}

// A name as long as the folder takes leaves the temporary name beside it no room for its numbers: the save
// still goes through, over an existing file too, and leaves nothing else; a name longer than the folder takes
// fails and leaves nothing at all.
TEST(ImageFile, NamesAsLongAsTheFolderTakesAreSaved) {
  TempDir dir;
  Dib dib(4, 3, 8);
  TkelBmpImage bmp;
  bmp.SaveToFile(dir / "short.bmp", dib.handle());
  ASSERT_EQ(bmp.Error(), EC_OK);
  const Bytes expected = kel_test::ReadFileBytes(dir / "short.bmp");
  ASSERT_EQ(::unlink((dir / "short.bmp").c_str()), 0);
  std::string sharpS;  // 125 two-byte letters: a cut must fall between two of them
  for (int i = 0; i < 125; ++i) sharpS += "\xC3\x9F";
  const std::string names[] = {std::string(236, 'a') + ".bmp", std::string(251, 'b') + ".bmp",
                               sharpS + ".bmp", "x" + sharpS + ".bmp"};
  for (const std::string& name : names) {
    for (int pass = 0; pass < 2; ++pass) {  // new, then over itself
      bmp.SaveToFile(dir / name, dib.handle());
      ASSERT_EQ(bmp.Error(), EC_OK) << name.size() << " bytes, pass " << pass;
      EXPECT_EQ(kel_test::ReadFileBytes(dir / name), expected) << name.size() << " bytes";
      EXPECT_EQ(dir.List(), std::vector<std::string>{name}) << name.size() << " bytes";
    }
    ASSERT_EQ(::unlink((dir / name).c_str()), 0);
  }
  bmp.SaveToFile(dir / (std::string(252, 'c') + ".bmp"), dib.handle());
  EXPECT_NE(bmp.Error(), EC_OK) << "256 bytes are more than the folder takes";
  EXPECT_TRUE(dir.List().empty());
}

// ---- temporary files of saves that were killed ------------------------------------------------------------

// The name a save makes is the name a sweep recognises, with the same parts, at the edges of every field.
TEST(ImageFile, TemporaryNamesAreRecognisedWithTheirParts) {
  const TkelTempFileName cases[] = {
      {"a.bmp", 1, 0, 0},
      {"frame.tif", 4194304, 4294967295u, 0xFFFFFF},
      {".hidden.bmp", 2147483647, 10, 0x10},
      {"x.5.6.7.tmp", 77777, 1, 0xabcdef},  // a target whose own name looks like ours
      {"Image0000001.bmp", 123, 9, 0xa},
  };
  for (const TkelTempFileName& c : cases) {
    const std::string name = MakeTempFileName(c);
    TkelTempFileName parts;
    ASSERT_TRUE(ParseTempFileName(name, parts)) << name;
    EXPECT_EQ(parts.Base, c.Base) << name;
    EXPECT_EQ(parts.Pid, c.Pid) << name;
    EXPECT_EQ(parts.Counter, c.Counter) << name;
    EXPECT_EQ(parts.Tick, c.Tick) << name;
  }
  EXPECT_EQ(MakeTempFileName({"a.bmp", 12, 3, 0x2a}), ".a.bmp.12.3.2a.tmp");
}

TEST(ImageFile, NamesThatOnlyLookLikeTemporaryNamesAreNotRecognised) {
  const struct {
    const char* name;
    const char* why;
  } cases[] = {
      {".notes.txt.77777.1.20241231.tmp", "a date where the tick stands: eight digits, the tick has six"},
      {".x.03999999.0.1a.tmp", "a leading zero in the process id"},
      {".a.bmp.12.03.1f.tmp", "a leading zero in the counter"},
      {".a.bmp.12.3.01f.tmp", "a leading zero in the tick"},
      {".a.bmp.12.00.1f.tmp", "zero written twice"},
      {".a.bmp.0.3.1f.tmp", "process id 0"},
      {".a.bmp.1a2b.3.1f.tmp", "hexadecimal where the process id is decimal"},
      {".a.bmp.12.c.1f.tmp", "hexadecimal where the counter is decimal"},
      {".a.bmp.12.3.1F.tmp", "capitals in the tick"},
      {".a.bmp.12.3.1000000.tmp", "a tick of seven digits"},
      {".a.bmp.2147483648.3.1f.tmp", "a process id beyond int"},
      {".a.bmp.12345678901.3.1f.tmp", "a process id of eleven digits"},
      {".a.bmp.12.4294967296.1f.tmp", "a counter beyond 32 bits"},
      {".a.bmp.12.00000000001.1f.tmp", "a counter of eleven digits"},
      {".a.bmp.+12.3.1f.tmp", "a sign"},
      {".a.bmp.-12.3.1f.tmp", "a minus"},
      {".a.bmp. 12.3.1f.tmp", "a space"},
      {".a.bmp..3.1f.tmp", "an empty process id"},
      {".a.bmp.12.3..tmp", "an empty tick"},
      {".12.3.1f.tmp", "no target name"},
      {"..12.3.1f.tmp", "an empty target name"},
      {"a.bmp.12.3.1f.tmp", "not hidden"},
      {".a.bmp.12.3.1f.TMP", "another suffix"},
      {".a.bmp.12.3.1f.tmp.bak", "something after the suffix"},
      {".a.bmp.12.3.tmp", "a field missing"},
      {".tmp", "the suffix alone"},
      {".", "a dot"},
  };
  for (const auto& c : cases) {
    TkelTempFileName parts;
    EXPECT_FALSE(ParseTempFileName(c.name, parts)) << c.name << ": " << c.why;
  }
}

// Whatever one changed character makes of a name of ours, it is recognised only when it is again exactly a
// name a save makes: the recogniser is the name's inverse and accepts nothing else.
TEST(ImageFile, AChangedNameIsRecognisedOnlyAsWhatASaveWouldName) {
  const std::string names[] = {MakeTempFileName({"a.bmp", 123, 0, 0x1f}), MakeTempFileName({"b", 7, 45, 0})};
  const std::string alphabet = "0123456789afgAF.-+ x";
  size_t recognised = 0;
  for (const std::string& name : names) {
    std::vector<std::string> changed;
    for (size_t i = 0; i <= name.size(); ++i) {
      if (i < name.size()) changed.push_back(name.substr(0, i) + name.substr(i + 1));
      for (const char c : alphabet) {
        changed.push_back(name.substr(0, i) + c + name.substr(i));
        if (i < name.size()) changed.push_back(name.substr(0, i) + c + name.substr(i + 1));
      }
    }
    for (const std::string& other : changed) {
      TkelTempFileName parts;
      if (!ParseTempFileName(other, parts)) continue;
      ++recognised;
      EXPECT_EQ(MakeTempFileName(parts), other);
    }
  }
  EXPECT_GT(recognised, 0u) << "some changes give names of ours again (another digit, a longer target name)";
}

// A process id that no longer exists: a child that has ended and been waited for.
pid_t EndedProcess() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// A child that lives until the object goes.
struct LiveProcess {
  int pipe[2] = {-1, -1};
  pid_t pid = -1;
  LiveProcess() {
    if (::pipe(pipe) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(pipe[1]);
      char c;
      (void)!::read(pipe[0], &c, 1);
      ::_exit(0);
    }
    ::close(pipe[0]);
  }
  ~LiveProcess() {
    ::close(pipe[1]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

std::string TempName(const std::string& base, pid_t pid, const char* rest = ".0.1f.tmp") {
  return "." + base + "." + std::to_string(pid) + rest;
}

// A sweep takes only files nobody has written for ten minutes: this many seconds is surely past that.
constexpr int64_t kLongUnwritten = 11 * 60;

// Sets a file's (or link's) times to Seconds before now; a negative age lies in the future.
void SetAge(const std::string& path, int64_t seconds) {
  timespec times[2] {};
  ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &times[0]), 0);
  times[0].tv_sec -= seconds;
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

void WriteAged(const std::string& path, int64_t seconds, const Bytes& bytes = Bytes{'T'}) {
  kel_test::WriteFileBytes(path, bytes);
  SetAge(path, seconds);
}

// What a sweep removes: a temporary file of our naming whose process has ended; what it keeps: those of
// live processes (ours too), names that only look alike, and anything that is not a plain file.
TEST(ImageFile, StaleTemporaryFilesOfEndedProcessesGoAndNothingElse) {
  TempDir dir;
  const pid_t ended = EndedProcess();
  LiveProcess live;
  ASSERT_GT(live.pid, 0);
  const std::string stale[] = {TempName("a.bmp", ended), TempName("b.tif", ended, ".12.abcdef.tmp"),
                               TempName(".hidden.bmp", ended)};
  const std::string kept[] = {
      TempName("a.bmp", live.pid),           TempName("a.bmp", ::getpid()),
      "a.bmp." + std::to_string(ended) + ".0.1f.tmp",  // not hidden
      TempName("a.bmp", ended, ".0.1f.temp"),          TempName("a.bmp", ended, ".x.1f.tmp"),
      TempName("a.bmp", ended, ".0.1F.tmp"),           TempName("a.bmp", ended, ".0.tmp"),
      "." + std::to_string(ended) + ".0.1f.tmp",       // no name
      TempName("a.bmp", ended, ".0.1f.tmp.bak"),       "a.bmp",
  };
  for (const std::string& name : stale) WriteAged(dir / name, kLongUnwritten);
  for (const std::string& name : kept) WriteAged(dir / name, kLongUnwritten, Bytes{'K'});
  const std::string folder = TempName("d.bmp", ended), link = TempName("l.bmp", ended);
  ASSERT_EQ(::mkdir((dir / folder).c_str(), 0755), 0);
  ASSERT_EQ(::symlink("a.bmp", (dir / link).c_str()), 0);
  SetAge(dir / folder, kLongUnwritten);
  SetAge(dir / link, kLongUnwritten);

  RemoveStaleTemporaryFiles(dir.path() + "/");
  for (const std::string& name : stale) EXPECT_FALSE(kel_test::FileExists(dir / name)) << name;
  for (const std::string& name : kept) EXPECT_TRUE(kel_test::FileExists(dir / name)) << name;
  struct stat st {};
  EXPECT_EQ(::lstat((dir / folder).c_str(), &st), 0) << "a folder stays";
  EXPECT_EQ(::lstat((dir / link).c_str(), &st), 0) << "a link stays";
}

// Names that only look like ours stay, though their process has ended and nobody has written them for
// long: a user's own file may carry a date or a number where our fields stand.
TEST(ImageFile, ASweepKeepsNamesOurSavesNeverMake) {
  TempDir dir;
  const std::string pid = std::to_string(EndedProcess());
  const std::string kept[] = {
      ".notes.txt." + pid + ".1.20241231.tmp",  // a date where the tick stands: more digits than it has
      ".x.0" + pid + ".0.1a.tmp",               // the process id with a leading zero
      ".a.bmp." + pid + ".01.1f.tmp",           // the counter with a leading zero
      ".a.bmp." + pid + ".0.01f.tmp",           // the tick with a leading zero
      ".a.bmp." + pid + ".4294967296.1f.tmp",   // a counter beyond 32 bits
  };
  for (const std::string& name : kept) WriteAged(dir / name, kLongUnwritten);
  RemoveStaleTemporaryFiles(dir.path());
  for (const std::string& name : kept) EXPECT_TRUE(kel_test::FileExists(dir / name)) << name;
}

// A save of a process in another pid namespace (a container sharing the folder) has a process id that does
// not exist here, but it writes its file all the time: only a file unchanged for ten minutes goes.
TEST(ImageFile, ASweepRemovesOnlyFilesUnchangedForTenMinutes) {
  TempDir dir;
  const pid_t ended = EndedProcess();
  LiveProcess live;
  ASSERT_GT(live.pid, 0);
  const struct {
    pid_t pid;
    int64_t age;
    bool removed;
    const char* why;
  } cases[] = {
      {ended, 0, false, "written a moment ago: maybe a save the process ids here do not show"},
      {ended, 9 * 60 + 50, false, "under ten minutes"},
      {ended, -3600, false, "a time in the future"},
      {ended, -int64_t{400} * 365 * 86400, false, "a time centuries ahead, past what nanoseconds can count"},
      {ended, 10 * 60 + 5, true, "ten minutes without a write"},
      {ended, 86400, true, "a day"},
      {live.pid, 86400, false, "its process still runs"},
  };
  std::vector<std::string> names;
  for (const auto& c : cases) {
    names.push_back(TempName("a.bmp", c.pid, ("." + std::to_string(names.size()) + ".1f.tmp").c_str()));
    WriteAged(dir / names.back(), c.age);
  }
  RemoveStaleTemporaryFiles(dir.path());
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(kel_test::FileExists(dir / names[i]), !cases[i].removed) << cases[i].why;
}

// Our temporary files have one link: a name of their form with a second link is a user's (a hard link made
// under that name, a backup tool's), whatever its age and process. It stays, and the file it shares too.
TEST(ImageFile, ASweepKeepsAFileWithMoreThanOneLink) {
  TempDir dir;
  const pid_t ended = EndedProcess();
  const std::string linked = TempName("photo.bmp", ended), alone = TempName("frame.bmp", ended);
  WriteAged(dir / "photo.bmp", kLongUnwritten);
  ASSERT_EQ(::link((dir / "photo.bmp").c_str(), (dir / linked).c_str()), 0);
  WriteAged(dir / alone, kLongUnwritten);
  RemoveStaleTemporaryFiles(dir.path());
  EXPECT_TRUE(kel_test::FileExists(dir / linked)) << "two links: not a save's";
  EXPECT_TRUE(kel_test::FileExists(dir / "photo.bmp"));
  EXPECT_FALSE(kel_test::FileExists(dir / alone)) << "one link: a killed save's";
}

// Ages count to the fraction of a second: a file written in the last nanosecond of the second ten minutes
// before this one is not ten minutes old until this second ends, though whole seconds count it so.
TEST(ImageFile, ASweepCountsAgesToTheFractionOfASecond) {
  TempDir dir;
  const std::string name = TempName("a.bmp", EndedProcess());
  kel_test::WriteFileBytes(dir / name, Bytes{'T'});
  timespec now {};
  // The sweep must come within the second read here: near its end, take the next one.
  do ASSERT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  while (now.tv_nsec > 900'000'000);
  const timespec times[2] = {{now.tv_sec - 600, 999'999'999}, {now.tv_sec - 600, 999'999'999}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, 0), 0);
  RemoveStaleTemporaryFiles(dir.path());
  EXPECT_TRUE(kel_test::FileExists(dir / name)) << "599 s and a fraction old";
}

// Only the sweeping user's own files go: in a folder shared with others (the system's temporary folder), a
// file of the same name of another user's is theirs, whatever its name says.
TEST(ImageFile, ASweepRemovesOnlyFilesOfTheUserWhoSweeps) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to make a file of another user";
  constexpr uid_t kOther = 65534;
  TempDir dir;
  const pid_t ended = EndedProcess();
  const std::string own = TempName("a.bmp", ended), other = TempName("b.bmp", ended);
  WriteAged(dir / own, kLongUnwritten);
  kel_test::WriteFileBytes(dir / other, Bytes{'T'});
  ASSERT_EQ(::chown((dir / other).c_str(), kOther, kOther), 0);
  SetAge(dir / other, kLongUnwritten);
  RemoveStaleTemporaryFiles(dir.path());
  EXPECT_FALSE(kel_test::FileExists(dir / own));
  EXPECT_TRUE(kel_test::FileExists(dir / other)) << "another user's file stays, also for root";
}

// A save sweeps the folder it writes into the first time only, so that saves at a high rate cost no more.
TEST(ImageFile, TheFirstSaveIntoAFolderSweepsIt) {
  TempDir dir;
  const pid_t ended = EndedProcess();
  const std::string before = TempName("frame.bmp", ended), after = TempName("frame.bmp", ended, ".7.2a.tmp");
  WriteAged(dir / before, kLongUnwritten);
  Dib dib(2, 2, 8);
  ScriptedFormat first(ScriptedFormat::Succeed);
  first.SaveToFile(dir / "frame.bmp", dib.handle());
  ASSERT_EQ(first.Error(), EC_OK);
  EXPECT_FALSE(kel_test::FileExists(dir / before));
  WriteAged(dir / after, kLongUnwritten);
  ScriptedFormat second(ScriptedFormat::Succeed);
  second.SaveToFile(dir / "frame.bmp", dib.handle());
  EXPECT_TRUE(kel_test::FileExists(dir / after)) << "swept once per folder";
  RemoveStaleTemporaryFiles(dir.path());
  EXPECT_FALSE(kel_test::FileExists(dir / after));
  EXPECT_EQ(dir.List(), std::vector<std::string>{"frame.bmp"});
}

// A full device takes no bytes: the save ends in the write error and the node is still a device.
TEST(ImageFile, AFullDeviceGivesTheWriteError) {
  TempDir dir;
  const std::string full = DeviceNode(dir, "full.bmp", 7);
  Dib dib(8, 8, 24);
  TkelBmpImage bmp;
  try {
    bmp.SaveToFile(full, dib.handle());
    EXPECT_EQ(bmp.Error(), EC_WRITETOFILE);
  } catch (const EWriteError&) {
    // The final flush raises; the manager turns that into its LastError.
  }
  EXPECT_TRUE(IsCharDevice(full));
}

TEST(ImageFile, OpenErrorsAndAppendRules) {
  TempDir dir;
  Dib dib(2, 2, 8);
  {
    TkelBmpImage bmp;
    EXPECT_EQ(bmp.LoadFromFile(dir / "missing.bmp"), nullptr);
    EXPECT_EQ(bmp.Error(), EC_OPENFILE);
    EXPECT_EQ(bmp.SystemError(), ENOENT);
    EXPECT_EQ(bmp.LoadFromFile(dir.path()), nullptr) << "a folder is no file";
    EXPECT_EQ(bmp.Error(), EC_OPENFILE);
    EXPECT_EQ(bmp.SystemError(), EISDIR);
    bmp.SaveToFile(dir / "no/such/folder/x.bmp", dib.handle());
    EXPECT_EQ(bmp.Error(), EC_CREATEFILE);
    EXPECT_EQ(bmp.SystemError(), ENOENT);
    ASSERT_EQ(::mkdir((dir / "sub.bmp").c_str(), 0755), 0);
    bmp.SaveToFile(dir / "sub.bmp", dib.handle());
    EXPECT_EQ(bmp.Error(), EC_CREATEFILE);
  }
  {
    // BMP files take one image: appending leaves the file alone.
    kel_test::WriteFileBytes(dir / "one.bmp", Bytes{'O', 'N', 'E'});
    TkelBmpImage bmp;
    bmp.AppendToFile(dir / "one.bmp", dib.handle());
    EXPECT_EQ(bmp.Error(), EC_NOAPPEND);
    EXPECT_EQ(Text(dir / "one.bmp"), "ONE");
  }
  {
    // A format that appends works on a copy: success adds to the file, failure leaves it as it was.
    kel_test::WriteFileBytes(dir / "multi.tif", Bytes{'A', 'B'});
    ScriptedFormat ok(ScriptedFormat::Succeed, true);
    ok.AppendToFile(dir / "multi.tif", dib.handle());
    EXPECT_EQ(ok.Error(), EC_OK);
    EXPECT_EQ(Text(dir / "multi.tif"), "ABNEW");
    ScriptedFormat bad(ScriptedFormat::SetError, true);
    bad.AppendToFile(dir / "multi.tif", dib.handle());
    EXPECT_EQ(Text(dir / "multi.tif"), "ABNEW");
    bad.AppendToFile(dir / "none.tif", dib.handle());
    EXPECT_EQ(bad.Error(), EC_OPENFILE);
    EXPECT_EQ(bad.SystemError(), ENOENT);
  }
  EXPECT_EQ(dir.List().size(), 3u) << "no temporary file left behind";
}

TEST(ImageFile, FileSizeAndDateGoToTheLentMetadata) {
  TempDir dir;
  TkelImageInfo info;
  Dib dib(33, 7, 24);
  TkelBmpImage bmp;
  bmp.SetImageInfo(&info);
  // A new file, then one that replaces it (whose date comes from the status the save asks for anyway).
  for (const char* what : {"new", "replacing"}) {
    bmp.SaveToFile(dir / "x.bmp", dib.handle());
    ASSERT_EQ(bmp.Error(), EC_OK) << what;
    struct stat st {};
    ASSERT_EQ(::stat((dir / "x.bmp").c_str(), &st), 0);
    EXPECT_EQ(info.FileSize(), static_cast<uint32_t>(st.st_size)) << what;
    EXPECT_LE(std::fabs(info.DateTime() - ToDateTime(st.st_mtime)) * 86400.0, 1.5) << what;
    info.Clear();
  }
}

TEST(ImageFile, ModifiedMetadataGivesTheHeaderItsResolution) {
  TempDir dir;
  Dib dib(4, 4, 8, nullptr, 1000);
  // Without metadata the section's own resolution is written.
  for (bool modified : {false, true}) {
    TkelImageInfo info;
    info.SetResolutionUnit(RU_INCH);
    info.SetXResolution(300);  // 11811.02 per metre
    info.SetYResolution(150);
    TkelBmpImage bmp;
    if (modified) bmp.SetImageInfo(&info);
    bmp.SaveToFile(dir / "r.bmp", dib.handle());
    const Bytes b = kel_test::ReadFileBytes(dir / "r.bmp");
    EXPECT_EQ(LoadLE32(b.data() + 38), modified ? 11811u : 1000u);
    EXPECT_EQ(LoadLE32(b.data() + 42), modified ? 5906u : 1000u);
  }
}

// ---- colour interpretation and grey tables ---------------------------------------------------------------

class Probe : public TkelBmpImage {
 public:
  explicit Probe(HBITMAP bitmap) {
    SetDibHandle(bitmap);
    ReadDIB();
  }
  const RGBQUAD* Colors() const { return Header().bmiColors; }
};

TEST(ImageFile, ColorInterpretationOfEveryKindOfTable) {
  auto ramp = [](int bits, bool ascending) {
    auto c = kel_test::GreyRamp(bits);
    if (!ascending) std::reverse(c.begin(), c.end());
    return c;
  };
  auto oneColoured = kel_test::GreyRamp(8);
  oneColoured[77].rgbRed = 1;
  std::vector<RGBQUAD> fourBitGrey(16);
  for (int i = 0; i < 16; ++i) {
    const auto v = static_cast<uint8_t>(i == 0 ? 0 : 16 * i - 1);  // 0, 15, 31, ... 239
    fourBitGrey[i] = RGBQUAD{v, v, v, 0};
  }
  struct Case {
    const char* why;
    int bits;
    std::vector<RGBQUAD> colors;
    TkelColorInterpretation expect;
  } cases[] = {
      {"8-bit ramp 255 .. 0", 8, ramp(8, false), CI_WHITEISZERO},
      {"8-bit ramp 0 .. 255", 8, ramp(8, true), CI_BLACKISZERO},
      {"one coloured entry", 8, oneColoured, CI_PALETTE},
      {"1-bit white then black", 1, ramp(1, false), CI_WHITEISZERO},
      {"4-bit grey table that stops at 239", 4, fourBitGrey, CI_BLACKISZERO},
      {"16-bit", 16, {}, CI_RGB16},
      {"24-bit", 24, {}, CI_RGB},
      {"32-bit", 32, {}, CI_RGBA},
  };
  for (const auto& c : cases) {
    Dib dib(3, 3, c.bits, c.colors.empty() ? nullptr : c.colors.data());
    Probe p(dib.handle());
    EXPECT_EQ(p.ColorInterpretation(), c.expect) << c.why;
  }
}

TEST(ImageFile, FillGreyPaletteRamps) {
  Dib d1(3, 3, 1), d4(3, 3, 4), d8(3, 3, 8);
  Probe p1(d1.handle()), p4(d4.handle()), p8(d8.handle());
  p1.FillGreyPalette(CI_WHITEISZERO);
  EXPECT_EQ(p1.Colors()[0].rgbRed, 255);
  EXPECT_EQ(p1.Colors()[1].rgbRed, 0);
  p4.FillGreyPalette(CI_WHITEISZERO);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p4.Colors()[i].rgbGreen, 255 - 17 * i);
  p8.FillGreyPalette(CI_BLACKISZERO);
  for (int i = 0; i < 256; ++i) EXPECT_EQ(p8.Colors()[i].rgbBlue, i);
}

TEST(ImageFile, InvertImageComplementsPixelsOrTheColourTable) {
  Dib bw(9, 2, 1);
  bw.row(0)[0] = 0x0F;
  Probe(bw.handle()).InvertImage();
  EXPECT_EQ(bw.row(0)[0], 0xF0);
  auto pal = kel_test::ColourPalette(8, 1);
  Dib p8(2, 2, 8, pal.data());
  p8.row(0)[0] = 5;
  Probe(p8.handle()).InvertImage();
  EXPECT_EQ(p8.row(0)[0], 5) << "palette images keep their pixels";
  EXPECT_EQ(p8.Colors()[5].rgbRed, static_cast<uint8_t>(~pal[5].rgbRed));
}

// Every pixel of every row, the padding at a row's end untouched; a wide row takes the vector loop and its tail.
TEST(ImageFile, SwapRedBlueExchangesTheOuterBytesOfEvery24BitPixel) {
  for (int32_t width : {1, 5, 37}) {
    Dib dib(width, 3, 24);
    const int64_t stride = (int64_t{width} * 3 + 3) / 4 * 4;
    for (int y = 0; y < 3; ++y)
      for (int64_t i = 0; i < stride; ++i) dib.row(y)[i] = static_cast<uint8_t>(y * 100 + i);
    Probe(dib.handle()).SwapRedBlue();
    for (int y = 0; y < 3; ++y) {
      for (int64_t i = 0; i < stride; ++i) {
        const int64_t from = i >= int64_t{width} * 3 ? i : i % 3 == 1 ? i : i + 2 - 2 * (i % 3);
        ASSERT_EQ(dib.row(y)[i], static_cast<uint8_t>(y * 100 + from)) << width << " wide, row " << y << ", byte " << i;
      }
    }
  }
}

// ---- a write the disk refuses -----------------------------------------------------------------------

using kel_test::FileSizeLimit;

TEST(ImageFile, AWriteTheDiskRefusesFailsTheSaveAndKeepsTheOldFile) {
  TempDir dir;
  const std::string target = dir / "frame.bmp";
  // Bytes that leave at once fail there (headers and pixels of an uncompressed file, whatever its size);
  // coded bytes gathered in the window fail in the final flush, which raises.
  struct Case {
    const char* why;
    int32_t size;
    int bits;
    uint8_t compression;
    bool raises;
  };
  const Case cases[] = {
      {"uncompressed, small", 60, 24, CP_NONE, false},
      {"uncompressed, larger than the window", 512, 24, CP_NONE, false},
      {"run-length coded, small", 60, 8, CP_RLE8, true},
  };
  for (const Case& c : cases) {
    kel_test::WriteFileBytes(target, Bytes{'O', 'L', 'D'});
    const auto grey = kel_test::ColourPalette(8, 1);
    Dib dib(c.size, c.size, c.bits, c.bits == 8 ? grey.data() : nullptr);
    for (int64_t i = 0; i < dib.size(); ++i) dib.bits()[i] = static_cast<uint8_t>(i * 7919 % 251);  // no runs
    TkelBmpImage bmp;
    bmp.SetCompression(c.compression);
    {
      FileSizeLimit limit(1000);
      if (c.raises) {
        EXPECT_THROW(bmp.SaveToFile(target, dib.handle()), EWriteError) << c.why;
      } else {
        bmp.SaveToFile(target, dib.handle());
        EXPECT_EQ(bmp.Error(), EC_WRITETOFILE) << c.why;
      }
      EXPECT_EQ(bmp.SystemError(), EFBIG) << c.why;
    }
    EXPECT_EQ(Text(target), "OLD") << c.why;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"frame.bmp"}) << c.why;
  }
}

}  // namespace
