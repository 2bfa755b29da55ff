#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <filesystem>
#include <cstring>
#include <memory>
#include <vector>

#include "format_test_util.h"
#include "formats/kelImageFileMgr.h"
#include "image/kelImage.h"
#include "platform/byteorder.h"
#include "outside_tools.h"

namespace {

using kel_test::TempDir;
using Bytes = std::vector<uint8_t>;

TEST(FileMgr, FormatFromExtension) {
  const struct {
    const char* name;
    TkelFileFormat format;
  } cases[] = {
      {"A.JPEG", FF_JPEG},   {"x.jpg", FF_JPEG},      {"x.tiff", FF_UNKNOWN},      {"x.tif", FF_TIFF},
      {"x.rle", FF_BMP},     {"x.Bmp", FF_BMP},       {"x.dib", FF_DIB},           {"noext", FF_UNKNOWN},
      {"dir.tif/name", FF_UNKNOWN}, {"/a/.bmp", FF_BMP}, {"x.", FF_UNKNOWN},       {"x.rgba", FF_SGI},
      {"x.bw", FF_SGI},      {"x.tga", FF_TARGA},     {"x.vda", FF_UNKNOWN},       {"x.pcx", FF_PCX},
      {"x.ico", FF_ICO},     {"x.cri", FF_CRI},       {"x.pbm", FF_PBM},           {"x.pgm", FF_PGM},
      {"x.ppm", FF_PPM},     {"x.png", FF_PNG},       {"a.b.sgi", FF_SGI},
  };
  TkelImageFileMgr mgr;
  for (const auto& c : cases) EXPECT_EQ(mgr.FormatFromExtension(c.name), c.format) << c.name;
}

TEST(FileMgr, FilterTextAndOptions) {
  TkelImageFileMgr mgr;
  EXPECT_EQ(mgr.EnabledFormats(), 0x017FF084u);
  mgr.SetEnabledFormats((1u << 7) | (1u << 20));
  EXPECT_EQ(mgr.GetFilter(), "JPEG, JFIF compliant (*.jpg, *.jpeg)|*.jpg;*.jpeg|Windows or OS/2 Bitmap (*.bmp)|*.bmp|");
  mgr.SetEnabledFormats(0x017FF084u & ~0x8B004u);  // the windows' choice
  EXPECT_EQ(mgr.GetFilter(),
            "JPEG, JFIF compliant (*.jpg, *.jpeg)|*.jpg;*.jpeg|"
            "Portable Network Graphics (*.png)|*.png|"
            "Silicon Graphics Image (*.bw, *.rgb, *.rgba, *.sgi)|*.bw;*.rgb;*.rgba;*.sgi|"
            "Tag Image File Format (*.tif)|*.tif|"
            "Truevision Targa (*.tga, *.vda, *.icb, *.vst)|*.tga;*.vda;*.icb;*.vst|"
            "Windows or OS/2 Bitmap (*.bmp)|*.bmp|"
            "Windows or OS/2 DIB (*.dib)|*.dib|"
            "Zsoft Paintbrush (*.pcx)|*.pcx|");
  mgr.SetEnabledFormats(0);
  EXPECT_EQ(mgr.GetFilter(), "");
  // Icons are read only: the filter never offers them, whatever the bits say.
  mgr.SetEnabledFormats((1u << 19) | (1u << 22));
  EXPECT_EQ(mgr.GetFilter(), "Zsoft Paintbrush (*.pcx)|*.pcx|");

  mgr.SetQuality(0);
  EXPECT_EQ(mgr.Quality(), 1);
  mgr.SetQuality(101);
  EXPECT_EQ(mgr.Quality(), 100);
  mgr.SetQuality(static_cast<uint32_t>(-5));
  EXPECT_EQ(mgr.Quality(), 100);
  mgr.SetQuality(42);
  EXPECT_EQ(mgr.Quality(), 42);
}

// A save that cannot run says why, writes nothing, and leaves no metadata for the next save.
TEST(FileMgr, SavesThatCannotRunReportAndLeaveNothing) {
  TempDir dir;
  kel_test::Dib dib(4, 4, 8);
  TkelImageFileMgr mgr;
  const struct {
    const char* name;
    TkelFileFormat format;
    HBITMAP bitmap;
    uint8_t error;
  } cases[] = {
      {"scan.tiff", FF_ALL, dib.handle(), EC_FORMATNOTSUPPORTED},
      {"noextension", FF_ALL, dib.handle(), EC_FORMATNOTSUPPORTED},
      {"named.gif", FF_GIF, dib.handle(), EC_FORMATNOTSUPPORTED},  // a format with a name and no class
      {"nil.bmp", FF_ALL, nullptr, EC_NOSOURCE},
  };
  for (const auto& c : cases) {
    mgr.ImageInfo()->SetArtist("somebody");
    mgr.SaveToFile(dir / c.name, c.format, c.bitmap);
    EXPECT_EQ(mgr.LastError(), c.error) << c.name;
    EXPECT_EQ(mgr.ImageInfo()->Artist(), "") << c.name;
    EXPECT_EQ(mgr.CurrentFormat(), nullptr);
  }
  TMemoryStream stream;
  mgr.SaveToStream(&stream, FF_ALL, dib.handle());
  EXPECT_EQ(mgr.LastError(), EC_FORMATNOTSUPPORTED);
  mgr.SaveToStream(&stream, FF_BMP, nullptr);
  EXPECT_EQ(mgr.LastError(), EC_NOSOURCE);
  EXPECT_EQ(stream.Size(), 0);
  EXPECT_TRUE(dir.List().empty());

  // Success clears the error and the metadata too.
  mgr.ImageInfo()->SetArtist("somebody");
  mgr.SaveToFile(dir / "ok.bmp", FF_ALL, dib.handle());
  EXPECT_EQ(mgr.LastError(), EC_OK);
  EXPECT_EQ(mgr.ImageInfo()->Artist(), "");
  EXPECT_FALSE(mgr.ImageInfo()->Modified());
}

TEST(FileMgr, ImageSaveToFileWritesWhatPilReads) {
  REQUIRE_OUTSIDE_TOOL(kel_test::HavePil(), "PIL");
  TempDir dir;
  TkelImage image;
  image.SetWidth(31);
  image.SetHeight(9);
  image.SetImageFormat(IF_RGB24);
  image.SetXResolution(3780);
  image.SetYResolution(3780);
  for (int y = 0; y < 9; ++y)
    for (int i = 0; i < 93; ++i) image.GetScanLine(y)[i] = static_cast<uint8_t>(y * 31 + i);
  image.SetModified(false);
  SaveToFile(image, dir / "image.bmp");
  EXPECT_EQ(ImageFileMgr().LastError(), EC_OK);
  EXPECT_FALSE(image.Modified()) << "saving to a file leaves Modified as it was";
  std::vector<uint8_t> rgb;
  int w = 0, h = 0;
  ASSERT_TRUE(kel_test::PilRgb(dir / "image.bmp", rgb, w, h));
  ASSERT_EQ(rgb.size(), 31u * 9 * 3);
  for (int y = 0; y < 9; ++y)
    for (int x = 0; x < 31; ++x) {
      const uint8_t* p = image.GetScanLine(y) + 3 * x;
      EXPECT_EQ(rgb[(y * 31 + x) * 3], p[2]);
      EXPECT_EQ(rgb[(y * 31 + x) * 3 + 2], p[0]);
    }
  const Bytes b = kel_test::ReadFileBytes(dir / "image.bmp");
  EXPECT_EQ(LoadLE32(b.data() + 38), 3780u);
}

// The TWAIN transfers read a stream's header as BI_RGB: the image's own compression never reaches it.
TEST(FileMgr, ImageSaveToStreamIsAnUncompressedBitmapAndClearsModified) {
  TkelImage image;
  image.SetWidth(20);
  image.SetHeight(10);
  image.SetImageFormat(IF_GREY8);
  image.CreateGreyPalette();
  image.SetCompression(CP_RLE8);
  ASSERT_TRUE(image.Modified());
  TMemoryStream stream;
  SaveToStream(image, &stream);
  EXPECT_EQ(ImageFileMgr().LastError(), EC_OK);
  EXPECT_FALSE(image.Modified());
  EXPECT_EQ(image.Compression(), CP_RLE8) << "the image keeps its option";
  ASSERT_EQ(stream.Size(), 14 + 40 + 1024 + 20 * 10);
  EXPECT_EQ(LoadLE32(stream.Memory() + 30), BI_RGB);
  EXPECT_EQ(LoadLE32(stream.Memory() + 34), 200u);
  if (kel_test::OutsideToolPresent(kel_test::HavePil(), "PIL")) {
    TempDir dir;
    kel_test::WriteFileBytes(dir / "s.bmp", Bytes(stream.Memory(), stream.Memory() + stream.Size()));
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    EXPECT_TRUE(kel_test::PilRgb(dir / "s.bmp", rgb, w, h));
    EXPECT_EQ(w, 20);
  }
  // An empty image has nothing to save.
  TkelImage empty;
  SaveToFile(empty, "/nonexistent/x.bmp");
  EXPECT_EQ(ImageFileMgr().LastError(), EC_NOSOURCE);
}

// A full disk (a file-size limit stands in for it) ends every format's save the same way: LastError 7, no
// exception, the old file as it was, no temporary file, and the next save starts clean. A small image
// fails in the last flush, a large one while its pixels go out.
// Every format the manager writes, with a compression and depth of its own.
const struct FullDiskCase {
  const char* name;
  int bits;
  uint8_t compression;
} kEveryFormat[] = {
    {"a.bmp", 24, CP_NONE},       {"a.rle", 8, CP_RLE8},           {"a.dib", 24, CP_NONE},
    {"a.tif", 24, CP_NONE},       {"p.tif", 24, CP_PACKBITS},      {"g.tif", 1, CP_CCITTG4},
    {"a.cri", 8, CP_NONE},        {"a.png", 24, CP_NONE},          {"a.jpg", 24, CP_JPEGSTANDARD},
    {"p.jpg", 24, CP_JPEGPROGRESSIVE}, {"a.tga", 24, CP_TARGARLE}, {"a.pcx", 24, CP_PCXRLE},
    {"a.pbm", 1, CP_PBMBINARY},   {"t.pgm", 8, CP_PGMASCII},       {"a.ppm", 24, CP_PPMBINARY},
    {"a.sgi", 24, CP_SGIRLE},
};

std::unique_ptr<kel_test::Dib> NoisyDib(int32_t side, int bits) {
  static const RGBQUAD grey2[2] = {{0, 0, 0, 0}, {255, 255, 255, 0}};
  static const auto grey8 = kel_test::GreyRamp(8);
  auto dib = std::make_unique<kel_test::Dib>(side, side, bits, bits == 1 ? grey2 : bits == 8 ? grey8.data() : nullptr);
  uint32_t seed = 7;
  dib->Fill([&](int64_t, int64_t) { return (seed = seed * 1103515245u + 12345u) >> 24; });
  return dib;
}

TEST(FileMgr, AFullDiskGivesTheWriteErrorInEveryFormat) {
  const auto& cases = kEveryFormat;
  TempDir dir;
  for (const auto& c : cases)
    for (int32_t side : {16, 600}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::to_string(side));
      const std::string target = dir / c.name;
      kel_test::WriteFileBytes(target, Bytes{'O', 'L', 'D'});
      const auto dib = NoisyDib(side, c.bits);
      TkelImageFileMgr& mgr = ImageFileMgr();
      mgr.SetCompression(c.compression);
      mgr.ImageInfo()->SetArtist("somebody");
      {
        kel_test::FileSizeLimit limit(side == 16 ? 40 : 4000);
        EXPECT_NO_THROW(mgr.SaveToFile(target, FF_ALL, dib->handle()));
      }
      EXPECT_EQ(int{mgr.LastError()}, int{EC_WRITETOFILE});
      EXPECT_EQ(mgr.LastSystemError(), EFBIG) << "the reason a file-size limit gives";
      EXPECT_EQ(mgr.CurrentFormat(), nullptr);
      EXPECT_EQ(mgr.ImageInfo()->Artist(), "");
      EXPECT_EQ(kel_test::ReadFileBytes(target), (Bytes{'O', 'L', 'D'}));
      EXPECT_EQ(dir.List().size(), 1u);
      ::unlink(target.c_str());
    }
  // A full device written in place gives the same answer.
  TkelImageFileMgr& mgr = ImageFileMgr();
  std::string full = dir / "full";
  const bool made = ::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0;
  const int fd = made ? ::open(full.c_str(), O_WRONLY | O_CLOEXEC) : -1;
  if (fd >= 0) ::close(fd);
  if (fd < 0) {
    // No node of our own (no right to make one, or a nodev mount): the system's, which we cannot replace.
    ::unlink(full.c_str());
    full = "/dev/full";
  }
  for (const auto& c : cases) {
    const auto dib = NoisyDib(64, c.bits);
    mgr.SetCompression(c.compression);
    EXPECT_NO_THROW(mgr.SaveToFile(full, mgr.FormatFromExtension(c.name), dib->handle())) << c.name;
    EXPECT_EQ(int{mgr.LastError()}, int{EC_WRITETOFILE}) << c.name;
    EXPECT_EQ(mgr.LastSystemError(), ENOSPC) << c.name;
  }
  mgr.SetCompression(CP_NONE);
}

// A real full file system, where the process may mount one: a small tmpfs filled to its last page. Each
// format's save fails with the write error and leaves the old file and nothing else.
TEST(FileMgr, ASmallFullFileSystem) {
  TempDir dir;
  const std::string fs = dir / "fs";
  ASSERT_EQ(::mkdir(fs.c_str(), 0755), 0);
  if (::mount("tmpfs", fs.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
    GTEST_SKIP() << "no file system can be mounted here (" << std::strerror(errno)
                 << "); AFullDiskGivesTheWriteErrorInEveryFormat covers the same path with a file-size limit";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{fs};
  for (const auto& c : kEveryFormat) kel_test::WriteFileBytes(fs + "/" + c.name, Bytes{'O', 'L', 'D'});
  {
    // Fill every page that is left.
    const int fd = ::open((fs + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::vector<char> page(4096, 'x');
    while (::write(fd, page.data(), page.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
  }
  TkelImageFileMgr& mgr = ImageFileMgr();
  for (const auto& c : kEveryFormat) {
    const auto dib = NoisyDib(16, c.bits);
    mgr.SetCompression(c.compression);
    EXPECT_NO_THROW(mgr.SaveToFile(fs + "/" + c.name, FF_ALL, dib->handle())) << c.name;
    EXPECT_EQ(int{mgr.LastError()}, int{EC_WRITETOFILE}) << c.name;
    EXPECT_EQ(mgr.LastSystemError(), ENOSPC) << c.name;
    EXPECT_EQ(kel_test::ReadFileBytes(fs + "/" + c.name), (Bytes{'O', 'L', 'D'})) << c.name;
  }
  mgr.SetCompression(CP_NONE);
  const auto entries = std::distance(std::filesystem::directory_iterator(fs), std::filesystem::directory_iterator());
  EXPECT_EQ(static_cast<size_t>(entries), std::size(kEveryFormat) + 1) << "no temporary file left behind";
}

// A failed save keeps the system's reason with its code and says both; a refusal that is ours, not the
// system's, has no reason; each save starts without the last one's.
TEST(FileMgr, AFailedSaveKeepsTheSystemsReason) {
  TempDir dir;
  kel_test::WriteFileBytes(dir / "file", Bytes{'F'});
  kel_test::WriteFileBytes(dir / "kept.bmp", Bytes{'O', 'L', 'D'});
  ASSERT_EQ(::chmod((dir / "kept.bmp").c_str(), 0444), 0);
  ASSERT_EQ(::mkdir((dir / "folder.bmp").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir / "pipe.bmp").c_str(), 0666), 0);
  const auto dib = NoisyDib(16, 24);
  const struct {
    std::string name;
    uint8_t error;
    int reason;
    const char* why;
    TkelFileFormat format = FF_ALL;
  } cases[] = {
      {dir / "no/such/folder/a.bmp", EC_CREATEFILE, ENOENT, "a folder that does not exist"},
      {dir / "file/a.bmp", EC_CREATEFILE, ENOTDIR, "a file where a folder should be"},
      {dir / "kept.bmp", EC_CREATEFILE, EACCES, "a file marked read-only"},
      {dir / "folder.bmp", EC_CREATEFILE, EISDIR, "a folder of that name"},
      {"/dev/full", EC_WRITETOFILE, ENOSPC, "a device that is full", FF_BMP},
      {dir / "ok.bmp", EC_OK, 0, "a save that succeeds after failures"},
      {dir / "pipe.bmp", EC_CREATEFILE, 0, "a FIFO: our refusal, not the system's"},
      {dir / "a.gif", EC_FORMATNOTSUPPORTED, 0, "no format to write"},
  };
  TkelImageFileMgr mgr;
  for (const auto& c : cases) {
    mgr.SaveToFile(c.name, c.format, dib->handle());
    EXPECT_EQ(int{mgr.LastError()}, int{c.error}) << c.why;
    EXPECT_EQ(mgr.LastSystemError(), c.reason) << c.why << ": " << std::strerror(mgr.LastSystemError());
    EXPECT_EQ(mgr.LastErrorText(), c.reason ? ImageErrorMessage(c.error) + " " + std::strerror(c.reason) + "."
                                            : ImageErrorMessage(c.error))
        << c.why;
  }
  EXPECT_EQ(kel_test::ReadFileBytes(dir / "kept.bmp"), (Bytes{'O', 'L', 'D'}));
  // Into the caller's stream: its reason.
  TFileStream full("/dev/full", fmOpenWrite);
  mgr.SaveToStream(&full, FF_BMP, dib->handle());
  EXPECT_EQ(int{mgr.LastError()}, int{EC_WRITETOFILE});
  EXPECT_EQ(mgr.LastSystemError(), ENOSPC);
  mgr.SaveToFile(dir / "nil.bmp", FF_ALL, nullptr);
  EXPECT_EQ(mgr.LastSystemError(), 0) << "no save ran";
}

// A save into a folder of a read-only file system says so, for a new name and over an existing file, and
// leaves the file as it was.
TEST(FileMgr, ASaveIntoAReadOnlyFileSystemSaysSo) {
  TempDir dir;
  const std::string ro = dir / "ro";
  ASSERT_EQ(::mkdir(ro.c_str(), 0755), 0);
  kel_test::WriteFileBytes(ro + "/old.bmp", Bytes{'O', 'L', 'D'});
  if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount can be made here (" << std::strerror(errno)
                 << "); AFailedSaveKeepsTheSystemsReason covers the reasons a process can meet alone";
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{ro};
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << std::strerror(errno);
  const auto dib = NoisyDib(16, 24);
  TkelImageFileMgr mgr;
  for (const char* name : {"new.bmp", "old.bmp"}) {
    mgr.SaveToFile(ro + "/" + name, FF_ALL, dib->handle());
    EXPECT_EQ(int{mgr.LastError()}, int{EC_CREATEFILE}) << name;
    EXPECT_EQ(mgr.LastSystemError(), EROFS) << name;
    EXPECT_EQ(mgr.LastErrorText(), "Cannot create file. Read-only file system.") << name;
  }
  EXPECT_EQ(kel_test::ReadFileBytes(ro + "/old.bmp"), (Bytes{'O', 'L', 'D'}));
}

}  // namespace
