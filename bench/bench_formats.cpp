// File formats: saving a frame (2048 x 2048, and smaller ones for the fixed cost of a save) as BMP to a
// tmpfs file next to a plain write(2) of the same bytes and next to the bare system calls of a save beside
// the target, RLE8 coding of a camera-like frame next to a memcpy of it, and the memory a PCX save takes
// beyond the image.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_ratio.h"
#include "bench_tmpfs.h"
#include "formats/kelBmpRLE.h"
#include "formats/kelImageFileMgr.h"
#include "image/kelImage.h"

namespace {

constexpr int kSide = 2048;

// A camera frame: dark borders, smooth shading and sensor noise of a few grey levels.
std::unique_ptr<TkelImage> Frame(int bits, int side = kSide) {
  auto image = std::make_unique<TkelImage>();
  image->SetWidth(side);
  image->SetHeight(side);
  image->SetBitCount(bits);
  if (bits == 8) image->CreateGreyPalette();
  std::mt19937 rng(42);
  const int channels = bits / 8;
  for (int y = 0; y < side; ++y) {
    uint8_t* row = image->GetScanLine(y);
    for (int x = 0; x < side; ++x) {
      const bool border = x < side / 7 || x >= side - side / 7 || y < side / 10 || y >= side - side / 10;
      const double shade = 100 + 80 * std::sin(x / 170.0) * std::cos(y / 230.0);
      for (int c = 0; c < channels; ++c) {
        const int noise = static_cast<int>(rng() % 5) - 2;
        row[x * channels + c] = border ? 8 : static_cast<uint8_t>(std::clamp(static_cast<int>(shade) + noise + 10 * c, 0, 255));
      }
    }
  }
  return image;
}

// The bytes of a BMP file of that frame's size (their values do not matter to write(2)).
size_t BmpFileSize(int bits, size_t side) {
  return 14 + 40 + (bits == 8 ? 1024 : 0) + side * ((side * (bits / 8) + 3) / 4 * 4);
}

// Ours: the frame saved as BMP through the manager. The peer writes the same number of bytes into the same
// folder from a block made once (our frame is made once too): plainly, with open, one write(2) and close; as the
// bare calls of a save that never destroys the old file (open a new file beside the target, one write(2), close,
// rename over the target); or as the calls such a save makes when it also follows the target's links, refuses
// what is no regular file, keeps its mode and, replacing a file, puts the new one on the disk before the rename:
// the bare ones with a status call of the target before them, one of the new file after its open, and a flush
// of its data before the close when the target exists (bench/README.md).
enum class TBmpPeer { PlainWrite, BareSave, SafeSave };

kelbench::Pair BmpSave(int bits, int side, TBmpPeer peer) {
  struct State {
    std::unique_ptr<TkelImage> frame;
    std::vector<uint8_t> bytes;
  };
  auto s = std::make_shared<State>();
  s->frame = Frame(bits, side);
  s->bytes.assign(BmpFileSize(bits, static_cast<size_t>(side)), 0x5A);
  const std::string ours = BenchDir() + "/frame.bmp", plain = BenchDir() + "/plain.bmp",
                    beside = BenchDir() + "/.plain.bmp.tmp.";
  kelbench::Pair pair;
  pair.ours = [s, ours] {
    SaveToFile(*s->frame, ours);
    if (ImageFileMgr().LastError() != EC_OK) throw std::runtime_error("the save failed");
  };
  pair.peer = [s, plain, beside, peer, serial = 0u]() mutable {
    const bool beside_ = peer != TBmpPeer::PlainWrite, safe = peer == TBmpPeer::SafeSave;
    struct stat target {}, created {};
    const bool replacing = safe && ::lstat(plain.c_str(), &target) == 0;
    // A new name beside the target each time, as ours makes: a name used before is still in the folder's
    // cache and costs the system less to create.
    char fresh[PATH_MAX];
    if (beside_) {
      char* p = std::copy(beside.begin(), beside.end(), fresh);
      p = std::to_chars(p, fresh + sizeof fresh - 1, serial++).ptr;
      *p = '\0';
    }
    const char* name = beside_ ? fresh : plain.c_str();
    const int fd = ::open(name, O_WRONLY | O_CREAT | (beside_ ? O_EXCL : O_TRUNC) | O_CLOEXEC, 0666);
    if (safe && fd >= 0) (void)::fstat(fd, &created);
    bool ok = fd >= 0 && ::write(fd, s->bytes.data(), s->bytes.size()) == static_cast<ssize_t>(s->bytes.size());
    if (ok && replacing) ok = ::fdatasync(fd) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok || (beside_ && ::rename(fresh, plain.c_str()) != 0))
      throw std::runtime_error("the peer's calls failed");
  };
  return pair;
}

// What a save over an existing file costs for putting the new file's data on the disk before its rename: ours
// as it saves over a file, and the peer the same save with the flush left out, each over its own file in
// folder (the benchmarks' tmpfs, or a folder on the disk).
kelbench::Pair ReplacingSave(int bits, int side, const std::string& folder) {
  auto frame = std::shared_ptr<TkelImage>(Frame(bits, side));
  const std::string flushed = folder + "/flushed.bmp", unflushed = folder + "/unflushed.bmp";
  kelbench::Pair pair;
  pair.ours = [frame, flushed] {
    SaveToFile(*frame, flushed);
    if (ImageFileMgr().LastError() != EC_OK) throw std::runtime_error("the save failed");
  };
  pair.peer = [frame, unflushed] {
    const auto saved = TkelImageFile::FlushFileData;
    TkelImageFile::FlushFileData = [](int) { return 0; };
    SaveToFile(*frame, unflushed);
    TkelImageFile::FlushFileData = saved;
    if (ImageFileMgr().LastError() != EC_OK) throw std::runtime_error("the save failed");
  };
  return pair;
}

// A folder on the disk the temporary folder is on (not tmpfs), made at the first call; empty when it cannot
// be. Unset until then, so that the end removes only a folder made here.
std::optional<std::string> gDiskDir;

const std::string& DiskDir() {
  if (!gDiskDir) {
    char templ[] = "/var/tmp/kelbench.XXXXXX";
    const char* made = ::mkdtemp(templ);
    gDiskDir = made ? made : "";
  }
  return *gDiskDir;
}

// Ours: RLE8 coding of an 8-bit frame (a new coder each time, as every save makes one). The peer: memcpy of
// the frame into a block made once. The sizes are the coded bytes and the frame's.
kelbench::Pair Rle8Coding() {
  struct State {
    std::unique_ptr<TkelImage> frame = Frame(8);
    std::vector<uint8_t> copy;
    int64_t coded = 0;
  };
  auto s = std::make_shared<State>();
  const size_t size = s->frame->Header().bmiHeader.biSizeImage;
  s->copy.assign(size, 1);
  kelbench::Pair pair{[s] {
                        TkelImageRLE8 coder;
                        coder.SetImage(s->frame->GetDibHandle());
                        const uint8_t* data = nullptr;
                        int64_t count = 0, processed = s->frame->Header().bmiHeader.biSizeImage;
                        coder.Compress(data, count, processed);
                        benchmark::DoNotOptimize(data);
                        s->coded = count;
                      },
                      [s, size] {
                        std::memcpy(s->copy.data(), s->frame->Bits(), size);
                        benchmark::DoNotOptimize(s->copy.data());
                        benchmark::ClobberMemory();
                      }};
  pair.oursSize = [s] { return static_cast<double>(s->coded); };
  pair.peerSize = [size] { return static_cast<double>(size); };
  return pair;
}

// The most resident memory a save adds to the process, in MiB. Measured in a child process (fork) that gives
// its free heap back and resets its peak first, so that neither earlier runs nor the parent's heap count.
long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long value = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, n) == 0) value = std::atol(line + n);
  std::fclose(f);
  return value;
}

double SaveMemoryMiB(TkelImage& frame, const std::string& file) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::malloc_trim(0);
    double mib = -1;
    if (FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", clear);  // the peak becomes what is resident now
      std::fclose(clear);
      const long before = StatusKiB("VmRSS:");
      SaveToFile(frame, file);
      const long peak = StatusKiB("VmHWM:");
      if (ImageFileMgr().LastError() == EC_OK && before >= 0 && peak >= 0) mib = (peak - before) / 1024.0;
    }
    (void)!::write(fds[1], &mib, sizeof mib);
    ::_exit(0);
  }
  ::close(fds[1]);
  double mib = -1;
  if (child < 0 || ::read(fds[0], &mib, sizeof mib) != sizeof mib) mib = -1;
  ::close(fds[0]);
  if (child > 0) ::waitpid(child, nullptr, 0);
  std::remove(file.c_str());
  return mib;
}

}  // namespace

int main(int argc, char** argv) {
  kelbench::Comparisons table("Ratios, ours / peer");
  // A plain write has no old file to keep, and the bare calls of a save beside the target neither follow its
  // links nor keep its mode: reported. The floor is what our save cannot do without: the goal.
  for (int bits : {24, 8})
    for (int side : {2048, 512, 64}) {
      const std::string what = std::to_string(bits) + "-bit, " + std::to_string(side) + " x " + std::to_string(side);
      table.Add("BMP save / write(2), " + what, "report",
                [bits, side] { return BmpSave(bits, side, TBmpPeer::PlainWrite); });
      table.Add("BMP save / open, write, close, rename, " + what, "report",
                [bits, side] { return BmpSave(bits, side, TBmpPeer::BareSave); });
      table.Add("BMP save / lstat, open, fstat, write, fdatasync, close, rename, " + what, "<= 1.1",
                [bits, side] { return BmpSave(bits, side, TBmpPeer::SafeSave); });
    }
  // A save over an existing file flushes the new file before its rename; the lines above save over their file
  // each time, and count the flush too. What it adds, on tmpfs and on the disk:
  for (int side : {2048, 64}) {
    const std::string what = "24-bit, " + std::to_string(side) + " x " + std::to_string(side);
    table.Add("BMP save over a file / the same without the flush, tmpfs, " + what, "report",
              [side] { return ReplacingSave(24, side, BenchDir()); });
    table.Add("BMP save over a file / the same without the flush, disk, " + what, "report",
              [side] {
                if (DiskDir().empty()) throw std::runtime_error("no folder could be made in /var/tmp");
                return ReplacingSave(24, side, DiskDir());
              });
  }
  table.Add("RLE8 coding / memcpy, 8-bit frame", "report", Rle8Coding);
  for (int bits : {24, 8})
    table.AddFigure("PCX save " + std::to_string(bits) + "-bit 2048 x 2048: MiB over the image", "<= 2", [bits] {
      auto frame = Frame(bits);
      return SaveMemoryMiB(*frame, BenchDir() + "/frame.pcx");
    });
  const int status = table.Main(argc, argv);
  std::remove((BenchDir() + "/frame.bmp").c_str());
  std::remove((BenchDir() + "/plain.bmp").c_str());
  for (const std::string& dir : {BenchDir(), gDiskDir.value_or("")}) {
    if (dir.empty()) continue;
    std::remove((dir + "/flushed.bmp").c_str());
    std::remove((dir + "/unflushed.bmp").c_str());
  }
  if (gDiskDir && !gDiskDir->empty()) ::rmdir(gDiskDir->c_str());
  ::rmdir(BenchDir().c_str());
  return status;
}
