// The simulated frame-grabber driver, driven through the binding as the component drives it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "SimControl.h"
#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// ---- the picture the driver promises (sim/README.md), written independently of the simulator ---------

uint8_t MonoPixel(int x, int y, uint32_t frame) { return static_cast<uint8_t>(x + y + frame); }

// Kernel patterns by the colours of the first two samples of rows 0 and 1 (0 red, 1 green, 2 blue).
constexpr int kKernelPattern[5][2][2] = {{}, {{2, 1}, {1, 0}}, {{1, 2}, {0, 1}}, {{1, 0}, {2, 1}}, {{0, 1}, {1, 2}}};
// The acquisition window's translation of the driver's pattern code into a kernel pattern.
constexpr int kKernelOfDriverCode[5] = {0, 2, 1, 4, 3};
constexpr uint8_t kBarColours[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                       {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// Picks one 8-bit sample of a colour bar. The bar scrolls four pixels per frame and wraps at the
// width. The kernel pattern then chooses red, green or blue by the parities of x and y. Example:
// width 64, x 10, frame 3 gives (10+12)%64 = 22 and 22*8/64 = 2, so bar {16,235,235}. Driver code
// 1 maps to kernel 2, whose cell [0][0] is green, so the pixel at y 0 is 235.
uint8_t BayerPixel(int code, int x, int y, int width, uint32_t frame) {
  // Widening the frame to int64_t keeps 4*frame from wrapping at 32 bits for long runs.
  const int bar = static_cast<int>(((x + 4 * int64_t{frame}) % width) * 8 / width);
  return kBarColours[bar][kKernelPattern[kKernelOfDriverCode[code]][y & 1][x & 1]];
}

// ---- what the callback saw ------------------------------------------------------------------------------

struct Seen {
  // A copy of the signal info, so the record keeps no pointer into the driver's data after the
  // callback returns.
  MCSIGNALINFO info;
  // Stays -1 for any signal other than a filled surface.
  int32_t count = -1;
  int mismatches = 0;  // pixels that differ from the promised picture
  // The first four bytes of the top row, read little-endian. Stays 0 when the surface's memory is
  // unknown.
  uint32_t stamp = 0;
};

// State shared by the test thread and the driver's callback thread through gRecorder. The mutex
// guards seen, memory and holdOnce. The geometry, pattern code and delay are set before
// acquisition starts and are read without the lock.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Seen> seen;
  // The memory of each surface, read back inside the callback while the driver waits.
  std::map<MCHANDLE, const uint8_t*> memory;
  // Filled in by OpenChannel. A bayerCode of 0 makes the callback compare against MonoPixel
  // instead of BayerPixel.
  int width = 0, height = 0, pitch = 0, bayerCode = 0;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds holdOnce{0};  // the next callback alone takes this long

  // Returns false if fewer than n records exist when the limit runs out. The predicate form also
  // returns at once if the records are already there.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return seen.size() >= n; });
  }
  // Returns a copy, so the caller can inspect it while callbacks keep appending.
  std::vector<Seen> Snapshot() {
    std::lock_guard lock(mutex);
    return seen;
  }
};
// The callback receives no pointer of its own, so it reaches the recorder only through this
// global. SetUp sets it, and TearDown clears it after the driver is closed.
Recorder* gRecorder = nullptr;

// For a filled surface, it reads the frame count, checks every pixel except the stamp against the
// promised picture and decodes the stamp. It then sleeps for delay and any holdOnce before
// appending. So WaitFor only returns once a slow callback has fully finished.
void RecordingCallback(MCSIGNALINFO* info) {
  Recorder& r = *gRecorder;
  Seen s;
  s.info = *info;
  if (info->Signal == MC_SIG_SURFACE_FILLED) {
    // The surface's count is the frame number the expected picture is computed from.
    McGetParamInt(info->SignalInfo, MCP_SURF_COUNT, &s.count);
    const uint8_t* base = nullptr;
    {
      // The map is read under the lock because a test body may clear it between acquisitions.
      std::lock_guard lock(r.mutex);
      auto it = r.memory.find(info->SignalInfo);
      if (it != r.memory.end()) base = it->second;
    }
    // A handle missing from the map skips all checks, leaving mismatches and stamp at 0.
    if (base) {
      for (int y = 0; y < r.height; ++y) {
        // Image row y lives at memory row height-1-y. With height 48, row 0 starts at 47*pitch.
        const uint8_t* row = base + int64_t{r.height - 1 - y} * r.pitch;  // bottom-up memory
        for (int x = 0; x < r.width; ++x) {
          // The first four pixels of the top row carry the frame stamp, not the pattern.
          if (y == 0 && x < 4) continue;  // the stamp
          const uint8_t want = r.bayerCode ? BayerPixel(r.bayerCode, x, y, r.width, s.count)
                                           : MonoPixel(x, y, static_cast<uint32_t>(s.count));
          // The comparison adds 0 or 1 per pixel.
          s.mismatches += row[x] != want;
        }
      }
      const uint8_t* top = base + int64_t{r.height - 1} * r.pitch;
      // top[3] is widened to uint32_t before the shift by 24, so the top bit lands in an unsigned
      // value.
      s.stamp = top[0] | top[1] << 8 | top[2] << 16 | uint32_t{top[3]} << 24;
    }
  }
  if (r.delay.count()) std::this_thread::sleep_for(r.delay);
  std::chrono::milliseconds hold{0};
  {
    std::lock_guard lock(r.mutex);
    // exchange reads and resets holdOnce under the lock, so only the first callback after it is
    // set sleeps that long.
    hold = std::exchange(r.holdOnce, std::chrono::milliseconds(0));
  }
  if (hold.count()) std::this_thread::sleep_for(hold);
  // The record is appended only after both sleeps, and every waiter is woken.
  std::lock_guard lock(r.mutex);
  r.seen.push_back(s);
  r.changed.notify_all();
}

// The stream is a temporary, so it is flushed and closed before the path is returned for use.
std::string WriteFile(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// Each test gets a fresh temporary folder and a two-board configuration: board 0 is type 8, module
// 3, with line capability, and board 1 is type 7, module 2. It also gets a loaded library, a reset
// simulator and a new recorder. TearDown closes the driver before anything the callback uses goes
// away.
class SimDriver : public testing::Test {
 protected:
  void SetUp() override {
    // Naming the folder by process id keeps concurrent test processes apart.
    dir_ = fs::path(testing::TempDir()) / ("kel_mcsim_" + std::to_string(getpid()));
    fs::create_directories(dir_);
    // The configuration is in place before the library loads, and its cameras line points the
    // driver at the test camera folder.
    UseConfig("cameras = " KEL_GRABBER_CAMERAS "\n[board]\ntype = 8\nname = Expert\nmodule = 3\nline_capability = 1\n"
              "[board]\ntype = 7\nname = Value\nmodule = 2\n");
    ASSERT_TRUE(LoadMultiCamLibrary());
    sim_ = std::make_unique<simctl::Driver>();
    ASSERT_TRUE(sim_->Ready());
    // Resets the simulator so the counters this test reads start from zero.
    sim_->reset();
    recorder_ = std::make_unique<Recorder>();
    gRecorder = recorder_.get();
  }
  void TearDown() override {
    McCloseDriver();  // joins the acquisition threads before the recorder and buffers go
    UnloadMultiCamLibrary();
    // Cleared only after McCloseDriver, so no callback can still run and find it null.
    gRecorder = nullptr;
    fs::remove_all(dir_);
  }

  // Each call overwrites the same boards.conf in the test folder.
  void UseConfig(const std::string& text) { UseConfigFile(WriteFile(dir_ / "boards.conf", text)); }
  // "" selects the built-in boards.
  void UseConfigFile(const std::string& path) {
    env_.reset();  // restores the previous value first
    // The variable stays set until the next call or the end of the fixture.
    env_ = std::make_unique<simctl::ScopedEnv>("MULTICAM_SIM_CONFIG", path);
  }

  // Opens the driver and a channel on board 0 with the camera file, surfaces over bottom-up buffers,
  // the recording callback, and the frame signal enabled.
  MCHANDLE OpenChannel(const char* camera, int surfaces = 1, uint32_t classId = 0x800AFFFF) {
    // Opens the driver here, so tests that use OpenChannel must not open it themselves.
    EXPECT_EQ(McOpenDriver(nullptr), MC_OK);
    EXPECT_EQ(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, 0), MC_OK);
    MCHANDLE ch = 0;
    EXPECT_EQ(McCreate(classId, &ch), MC_OK);
    // The camera file has to be set before width, height and colour can be read back.
    EXPECT_EQ(McSetParamStr(ch, MCP_CH_CAMERA_FILE, camera), MC_OK);
    EXPECT_EQ(McSetParamInt(ch, MCP_CH_LINE_ORDER, MC_LINE_ORDER_BOTTOM_UP), MC_OK);
    int32_t w = 0, h = 0, kind = 0, code = 0;
    McGetParamInt(ch, MCP_CH_WIDTH, &w);
    McGetParamInt(ch, MCP_CH_HEIGHT, &h);
    McGetParamInt(ch, MCP_CH_COLOR_KIND, &kind);
    // code stays 0 for a monochrome camera, which selects the MonoPixel comparison.
    if (kind == MC_COLOR_KIND_COLOR) McGetParamInt(ch, MCP_CH_BAYER_PATTERN, &code);
    Recorder& r = *recorder_;
    // The pitch rounds the width up to a multiple of 4: width 10 gives 12, and 64 stays 64.
    r.width = w, r.height = h, r.pitch = (w + 3) / 4 * 4, r.bayerCode = code;
    for (int n = 0; n < surfaces; ++n) {
      // buffers_ owns the image memory. Each inner vector keeps its heap block when the outer
      // vector grows, so earlier addresses stay valid.
      buffers_.push_back(std::vector<uint8_t>(static_cast<size_t>(r.pitch) * h));
      MCHANDLE s = 0;
      EXPECT_EQ(McCreate(MC_SURFACE_CLASS, &s), MC_OK);
      EXPECT_EQ(McSetParamInt(s, MCP_SURF_PITCH, r.pitch), MC_OK);
      EXPECT_EQ(McSetParamInt(s, MCP_SURF_SIZE, r.pitch * h), MC_OK);
      EXPECT_EQ(McSetParamPtr(s, MCP_SURF_ADDRESS, buffers_.back().data()), MC_OK);
      // The surfaces fill consecutive surface slots of the channel.
      EXPECT_EQ(McSetParamInst(ch, MCP_CH_SURFACE_0 + n, s), MC_OK);
      // Lets the callback find the memory of a filled surface by its handle.
      r.memory[s] = buffers_.back().data();
      surfaces_.push_back(s);
    }
    // 0x25 comes back as the Context of every signal, which the tests check.
    EXPECT_EQ(McRegisterCallback(ch, RecordingCallback, 0x25), MC_OK);
    // Only the frame signal is enabled here. Tests that expect other signals enable them
    // themselves.
    EXPECT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_SURFACE_FILLED, MC_SIGNAL_ON), MC_OK);
    return ch;
  }

  // Going idle first lets a channel that is still active or finished be restarted. Then the frame
  // count is set, and the channel is armed and made active in that order.
  static void Start(MCHANDLE ch, int32_t frames) {
    EXPECT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_IDLE), MC_OK);
    EXPECT_EQ(McSetParamInt(ch, MCP_CH_FRAMES, frames), MC_OK);
    EXPECT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_ARMED), MC_OK);
    EXPECT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_ACTIVE), MC_OK);
  }

  static int32_t Get(MCHANDLE h, uint32_t param) {
    // The sentinel stays if the call fails, and the failure message shows the parameter in hex.
    int32_t v = -12345;
    EXPECT_EQ(McGetParamInt(h, param, &v), MC_OK) << std::hex << param;
    return v;
  }

  fs::path dir_;
  std::unique_ptr<simctl::ScopedEnv> env_;
  std::unique_ptr<simctl::Driver> sim_;
  std::unique_ptr<Recorder> recorder_;
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<MCHANDLE> surfaces_;
};

}  // namespace

// A missing file gives four built-in boards and a file with no sections gives none. A non-numeric
// type or an unknown section name makes opening fail with MC_BAD_HW_CONFIG.
TEST_F(SimDriver, BoardsComeFromTheConfigurationOrTheBuiltInDefault) {
  struct Case {
    const char* config;  // null: no configuration file
    MCSTATUS open;
    std::vector<int32_t> types;
  } cases[] = {
      {nullptr, MC_OK, {8, 7, 4, 5}},
      {"[board]\ntype=1\n[board]\ntype=2\n[board]\ntype=3\n[board]\ntype=6\n[board]\ntype=8\n", MC_OK, {1, 2, 3, 6, 8}},
      {"# no boards at all\n", MC_OK, {}},
      {"[board]\ntype = eight\n", MC_BAD_HW_CONFIG, {}},
      {"[boards]\n", MC_BAD_HW_CONFIG, {}},
  };
  for (const Case& c : cases) {
    if (c.config) UseConfig(c.config);
    else UseConfigFile("");
    // Failing at open leaves nothing to close, so such a case moves straight on.
    ASSERT_EQ(McOpenDriver(nullptr), c.open) << (c.config ? c.config : "default");
    if (c.open != MC_OK) continue;
    EXPECT_EQ(Get(MC_CONFIGURATION, MCP_CFG_BOARD_COUNT), static_cast<int32_t>(c.types.size()));
    for (size_t b = 0; b < c.types.size(); ++b) {
      ASSERT_EQ(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, static_cast<int32_t>(b)), MC_OK);
      EXPECT_EQ(Get(MC_CONFIGURATION, MCP_CFG_BOARD_TYPE), c.types[b]);
      EXPECT_GT(Get(MC_CONFIGURATION, MCP_CFG_MODULE_TYPE), 0);
    }
    // A board index equal to the count is one past the end.
    EXPECT_EQ(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, static_cast<int32_t>(c.types.size())),
              MC_OUT_OF_BOUND);
    // Closing after each case makes the next open read the new configuration.
    EXPECT_EQ(McCloseDriver(), MC_OK);
  }
}

// A 16-byte buffer gets 15 characters plus a terminator, and a 4-byte buffer gets 3. A port set at
// run time reads back, and port B, absent from the file, reads as COM2.
TEST_F(SimDriver, TextsAreCutToTheBufferAndTerminated) {
  UseConfig("[board]\ntype = 8\nname = ABCDEFGHIJKLMNOPQRSTUVWXYZ\nserial_ma = COM3\n");
  ASSERT_EQ(McOpenDriver(nullptr), MC_OK);
  char name[16];
  // Prefilling with 'x' makes a missing terminator show up in the string comparison.
  std::memset(name, 'x', sizeof name);
  ASSERT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_BOARD_NAME, name, sizeof name), MC_OK);
  EXPECT_STREQ(name, "ABCDEFGHIJKLMNO") << "a board name has at most 15 characters";
  char small[4];
  ASSERT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_SERIAL_PORT_MA, small, sizeof small), MC_OK);
  EXPECT_STREQ(small, "COM");
  ASSERT_EQ(McSetParamStr(MC_CONFIGURATION, MCP_CFG_SERIAL_PORT_MA, "COM7"), MC_OK);
  char port[64];
  ASSERT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_SERIAL_PORT_MA, port, sizeof port), MC_OK);
  EXPECT_STREQ(port, "COM7");
  ASSERT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_SERIAL_PORT_B, port, sizeof port), MC_OK);
  EXPECT_STREQ(port, "COM2");
}

TEST_F(SimDriver, CameraFilesAreFoundByNameAnywhereInTheFolder) {
  ASSERT_EQ(McOpenDriver(nullptr), MC_OK);
  const std::string absolute = std::string(KEL_GRABBER_CAMERAS) + "/TMONO.cam";
  const struct {
    std::string name;
    MCSTATUS status;
    int32_t width;
  } cases[] = {
      {"TMONO.CAM", MC_OK, 64},                // the dialog stores upper case
      {"deep.cam", MC_OK, 16},                 // found in a subfolder
      {"C:\\Cams\\tmono.cam", MC_OK, 64},      // a Windows path keeps only its name
      {absolute, MC_OK, 64},                   // an absolute path is used as is
      {"sub/../TMONO.cam", MC_INVALID_VALUE, 0},
      {"NOSUCH.CAM", MC_FILE_NOT_FOUND, 0},
      {"", MC_FILE_NOT_FOUND, 0},
      {"TBROKEN.CAM", MC_INVALID_VALUE, 0},
  };
  // Each case uses its own channel and deletes it, because a second channel on the same connector
  // would be refused as in use.
  for (const auto& c : cases) {
    MCHANDLE ch = 0;
    ASSERT_EQ(McCreate(0x800AFFFF, &ch), MC_OK);
    EXPECT_EQ(McSetParamStr(ch, MCP_CH_CAMERA_FILE, c.name.c_str()), c.status) << c.name;
    int32_t w = 0;
    // After a rejected camera file, reading the width gives MC_BAD_GRABBER_CONFIG and leaves w at
    // 0.
    EXPECT_EQ(McGetParamInt(ch, MCP_CH_WIDTH, &w), c.status == MC_OK ? MC_OK : MC_BAD_GRABBER_CONFIG) << c.name;
    EXPECT_EQ(w, c.width) << c.name;
    EXPECT_EQ(McDelete(ch), MC_OK);
  }
}

TEST_F(SimDriver, ChannelsNeedAFreeConnectorOfTheSelectedBoard) {
  ASSERT_EQ(McOpenDriver(nullptr), MC_OK);
  MCHANDLE a = 0, b = 0;
  EXPECT_EQ(McCreate(0x8009FFFF, &a), MC_INSTANCE_NOT_FOUND) << "the Expert board has no connector 9";
  EXPECT_EQ(McCreate(0x800BFFFF, &a), MC_OK);
  // The connector is taken while channel a exists.
  EXPECT_EQ(McCreate(0x800BFFFF, &b), MC_IN_USE);
  ASSERT_EQ(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, 1), MC_OK);
  // The same class id succeeds once board 1 is selected.
  EXPECT_EQ(McCreate(0x8009FFFF, &b), MC_OK);
  // Line capability comes from the board section: only board 0 sets it.
  EXPECT_EQ(Get(b, MCP_CH_LINE_CAPABILITY), 0);
  EXPECT_EQ(Get(a, MCP_CH_LINE_CAPABILITY), 1);
  EXPECT_EQ(McDelete(a), MC_OK);
  // A deleted handle is no longer recognised.
  EXPECT_EQ(McDelete(a), MC_INVALID_HANDLE);
}

TEST_F(SimDriver, LiveFramesArriveInOrderWithTheTopRowLastInMemory) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 3);
  Start(ch, MC_FRAMES_CONTINUOUS);
  // Twelve frames over three surfaces is four full rounds.
  ASSERT_TRUE(recorder_->WaitFor(12));
  // Stopping first means the twelve records checked are not changing underneath the loop.
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_IDLE), MC_OK);
  const auto seen = recorder_->Snapshot();
  for (size_t i = 0; i < 12; ++i) {
    EXPECT_EQ(seen[i].info.Signal, MC_SIG_SURFACE_FILLED);
    EXPECT_EQ(seen[i].info.Context, 0x25u);
    EXPECT_EQ(seen[i].info.Instance, ch);
    EXPECT_EQ(seen[i].info.SignalInfo, surfaces_[i % 3]) << "surfaces are filled in turn";
    // Surface handles differ from each other in their low byte, which counts 0, 1, 2 for this
    // channel.
    EXPECT_EQ(seen[i].info.SignalInfo & 0xFF, i % 3) << "the low byte numbers the surfaces of the channel";
    EXPECT_EQ(seen[i].count, static_cast<int32_t>(i));
    // The stamp in the pixels matches the frame count the driver reports.
    EXPECT_EQ(seen[i].stamp, i);
    EXPECT_EQ(seen[i].mismatches, 0) << "frame " << i;
  }
  // A new acquisition numbers its frames from 0 again.
  const size_t before = recorder_->Snapshot().size();
  Start(ch, 1);
  ASSERT_TRUE(recorder_->WaitFor(before + 1));
  EXPECT_EQ(recorder_->Snapshot()[before].count, 0);
}

TEST_F(SimDriver, OneFrameAcquisitionGivesExactlyOneFrameThenIdle) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 2);
  // The channel turns idle before its last frame's callback, so once that callback has run no frame
  // can follow: the frame counter says how many the driver made, without waiting for more to come.
  Start(ch, 1);
  // Because the state turns idle before the last callback, reading it here needs no further wait.
  ASSERT_TRUE(recorder_->WaitFor(1));
  EXPECT_EQ(Get(ch, MCP_CH_STATE), MC_STATE_IDLE);
  EXPECT_EQ(sim_->framesProduced(), 1u);
  EXPECT_EQ(recorder_->Snapshot().size(), 1u);
  EXPECT_EQ(Get(ch, MCP_CH_FRAMES), 1);
  // The second run adds three frames, bringing the total to four callbacks and four produced
  // frames.
  Start(ch, 3);
  ASSERT_TRUE(recorder_->WaitFor(4));
  EXPECT_EQ(Get(ch, MCP_CH_STATE), MC_STATE_IDLE);
  EXPECT_EQ(sim_->framesProduced(), 4u);
  EXPECT_EQ(recorder_->Snapshot().size(), 4u);
}

TEST_F(SimDriver, ColourCamerasDeliverTheMosaicTheirPatternCodeNames) {
  for (int code = 1; code <= 4; ++code) {
    SCOPED_TRACE(code);
    const std::string camera = "TBAYER" + std::to_string(code) + ".CAM";
    // OpenChannel reopens the driver on each pass, after the previous pass closed it.
    const MCHANDLE ch = OpenChannel(camera.c_str());
    EXPECT_EQ(Get(ch, MCP_CH_COLOR_KIND), MC_COLOR_KIND_COLOR);
    EXPECT_EQ(Get(ch, MCP_CH_COLOR_SUBKIND), MC_COLOR_SUBKIND_BAYER);
    EXPECT_EQ(Get(ch, MCP_CH_BAYER_PATTERN), code);
    Start(ch, 3);
    ASSERT_TRUE(recorder_->WaitFor(3));
    for (const Seen& s : recorder_->Snapshot()) EXPECT_EQ(s.mismatches, 0) << "frame " << s.count;
    // Closing joins the driver's threads first, so clearing the recorder below cannot race a
    // callback.
    ASSERT_EQ(McCloseDriver(), MC_OK);
    std::lock_guard lock(recorder_->mutex);
    recorder_->seen.clear();
    recorder_->memory.clear();
    surfaces_.clear();
  }
}

TEST_F(SimDriver, HeldSurfacesAreSkippedAndNoFreeSurfaceIsAnOverrun) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 2);
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_OVERRUN, MC_SIGNAL_ON), MC_OK);
  // A held surface is never filled, so the whole first run lands on surface 1.
  ASSERT_EQ(McSetParamInt(surfaces_[0], MCP_SURF_STATE, MC_SURFACE_HELD), MC_OK);
  Start(ch, 3);
  ASSERT_TRUE(recorder_->WaitFor(3));
  for (const Seen& s : recorder_->Snapshot()) EXPECT_EQ(s.info.SignalInfo, surfaces_[1]);
  // With both surfaces held, every frame of the next run has nowhere to go.
  ASSERT_EQ(McSetParamInt(surfaces_[1], MCP_SURF_STATE, MC_SURFACE_HELD), MC_OK);
  Start(ch, 2);
  ASSERT_TRUE(recorder_->WaitFor(5));
  const auto seen = recorder_->Snapshot();
  // Records 3 and 4 come from the second run and are overrun signals, not frames.
  EXPECT_EQ(seen[3].info.Signal, MC_SIG_OVERRUN);
  EXPECT_EQ(seen[4].info.Signal, MC_SIG_OVERRUN);
  EXPECT_GE(sim_->framesLost(), 2u) << "a callback the machine holds up may lose more";
  // Overrun frames are not counted as produced, so the count stays at the first run's three.
  EXPECT_EQ(sim_->framesProduced(), 3u);
}

// With a real board the camera and the memory writes run in hardware: frames are lost only to the
// application (its callback still running, or every surface held). The simulator's own thread running late
// is not the application's doing, so its frames are counted apart, as slipped.
TEST_F(SimDriver, TheSimulatorsOwnStallSlipsTheCameraWithoutLosingFrames) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 2);  // 400 fps: 2.5 ms a frame
  // No callback at all: however slow the machine, no frame can be lost to a hand-over.
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_SURFACE_FILLED, MC_SIGNAL_OFF), MC_OK);
  // 25000 µs is ten 2.5 ms periods.
  sim_->stallNextFrame(25000);  // ten periods before the first frame's pixels
  Start(ch, 3);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sim_->framesProduced() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(sim_->framesProduced(), 3u);
  EXPECT_EQ(sim_->framesLost(), 0u);
  // Of the ten frames due during the stall, the one being made and the one made after it are not slipped.
  EXPECT_GE(sim_->framesSlipped(), 8u);
  // reset also clears the slipped count.
  sim_->reset();
  EXPECT_EQ(sim_->framesSlipped(), 0u);
}

TEST_F(SimDriver, ACallbackHoldingTheThreadLosesTheFramesDueMeanwhile) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 2);  // 2.5 ms a frame
  recorder_->holdOnce = 25ms;   // the first frame's callback keeps the thread ten periods
  // Both delays together check that lost and slipped frames are told apart.
  sim_->stallNextFrame(25000);  // and, before it, the simulator's own thread is ten periods late
  const auto start = std::chrono::steady_clock::now();
  Start(ch, 3);
  ASSERT_TRUE(recorder_->WaitFor(3));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const uint64_t lost = sim_->framesLost(), slipped = sim_->framesSlipped();
  EXPECT_GE(lost, 8u) << "frames due during the callback";
  EXPECT_GE(slipped, 8u) << "frames due during the stall";
  EXPECT_EQ(sim_->framesProduced(), 3u);
  // No frame is counted twice: the camera cannot have made more than came due since the start.
  EXPECT_LE(lost + slipped + 3, static_cast<uint64_t>(elapsed / 2500us));
  const auto seen = recorder_->Snapshot();
  // Frame numbers run 0, 1, 2 with no gaps, even though frames were lost in between.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].count, static_cast<int32_t>(i)) << "numbers run on";
}

TEST_F(SimDriver, SignalsReachTheCallbackOnlyWhenEnabled) {
  const MCHANDLE ch = OpenChannel("TSLOW.CAM");
  for (int32_t s : {MC_SIG_TRIGGER_VIOLATION, MC_SIG_ACQUISITION_FAILURE})
    ASSERT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + s, MC_SIGNAL_ON), MC_OK);
  // 3 is neither on nor off, so the call is refused and signal 8 stays off.
  EXPECT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + 8, 3), MC_INVALID_VALUE);
  EXPECT_EQ(Get(ch, MCP_CH_SIGNAL_ENABLE_0 + 8), MC_SIGNAL_OFF);
  // The last argument of raise arrives as SignalInfo, as record 0 shows with 2.
  ASSERT_EQ(sim_->raise(ch, MC_SIG_CLUSTER_UNAVAILABLE, 1), MC_OK);  // not enabled: dropped
  ASSERT_EQ(sim_->raise(ch, MC_SIG_TRIGGER_VIOLATION, 2), MC_OK);
  ASSERT_EQ(sim_->raise(ch, MC_SIG_ACQUISITION_FAILURE, 3), MC_OK);
  // The thread takes injected signals in order: once it has finished with all three, the one that was not
  // enabled has been dropped.
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sim_->signalsInjected() < 3 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  // All three were taken, yet only the two enabled ones reached the callback.
  ASSERT_EQ(sim_->signalsInjected(), 3u);
  const auto seen = recorder_->Snapshot();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].info.Signal, MC_SIG_TRIGGER_VIOLATION);
  EXPECT_EQ(seen[0].info.SignalInfo, 2u);
  EXPECT_EQ(seen[1].info.Signal, MC_SIG_ACQUISITION_FAILURE);
  EXPECT_EQ(seen[1].info.Instance, ch);
  EXPECT_EQ(seen[1].info.Context, 0x25u);
  // raise rejects a handle the driver does not know.
  EXPECT_EQ(sim_->raise(12345, 4, 0), MC_INVALID_HANDLE);
}

TEST_F(SimDriver, FaultsHitOnceAndTheLogRecordsEveryCall) {
  ASSERT_EQ(McOpenDriver(nullptr), MC_OK);
  MCHANDLE ch = 0;
  ASSERT_EQ(McCreate(0x800AFFFF, &ch), MC_OK);
  sim_->clearLog();
  // Arms a single failure for McSetParamInt on MCP_CH_STATE only. A call on any other parameter
  // passes through.
  sim_->failNext("McSetParamInt", MCP_CH_STATE, MC_TIMEOUT);
  EXPECT_EQ(McSetParamInt(ch, MCP_CH_FRAMES, 1), MC_OK) << "another parameter is not hit";
  EXPECT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_ARMED), MC_TIMEOUT);
  EXPECT_EQ(Get(ch, MCP_CH_STATE), MC_STATE_IDLE) << "a failed call has no effect";
  // The same call succeeds the second time, because the fault hits once.
  EXPECT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_ARMED), MC_OK);
  char text[64];
  EXPECT_EQ(McSetParamStr(ch, MCP_CH_CAMERA_FILE, "NOSUCH.CAM"), MC_FILE_NOT_FOUND);
  EXPECT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_SERIAL_PORT_B, text, 64), MC_OK);
  MCHANDLE s = 0;
  EXPECT_EQ(McCreate(MC_SURFACE_CLASS, &s), MC_OK);
  // An address set through the integer setter is refused.
  EXPECT_EQ(McSetParamInt(s, MCP_SURF_ADDRESS, 1234), MC_BAD_PARAMETER) << "an address needs the pointer setter";
  EXPECT_EQ(McSetParamPtr(s, MCP_SURF_ADDRESS, text), MC_OK);
  EXPECT_EQ(McSetParamInst(ch, MCP_CH_SURFACE_0 + 1, s), MC_OK);
  EXPECT_EQ(McDelete(ch), MC_OK);
  // Each call is logged as name(handle,parameter,value). A failed call adds "-> status", a pointer
  // shows as ptr, and McGetParamStr logs the buffer size. The McGetParamInt from Get is logged
  // too, while the McCreate before clearLog is not.
  const std::vector<std::string> expected = {
      "McSetParamInt(CH1,0x5C000,1)",
      "McSetParamInt(CH1,0x3C000,3) -> -12",
      "McGetParamInt(CH1,0x3C000)",
      "McSetParamInt(CH1,0x3C000,3)",
      "McSetParamStr(CH1,0x2C000,\"NOSUCH.CAM\") -> -20",
      "McGetParamStr(CFG,0x11C000,64)",
      "McCreate(0x4FFFFFFF)",
      "McSetParamInt(S0,0x70000,1234) -> -2",
      "McSetParamPtr(S0,0x70000,ptr)",
      "McSetParamInst(CH1,0x30001,S0)",
      "McDelete(CH1)",
  };
  EXPECT_EQ(sim_->Log(), expected);
}

TEST_F(SimDriver, NeverIdleKeepsReportingActive) {
  const MCHANDLE ch = OpenChannel("TSLOW.CAM");
  // While set, the state reads active even after idle has been requested. Clearing it lets the
  // read show idle.
  sim_->setNeverIdle(1);
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_STATE, MC_STATE_IDLE), MC_OK);
  EXPECT_EQ(Get(ch, MCP_CH_STATE), MC_STATE_ACTIVE);
  sim_->setNeverIdle(0);
  EXPECT_EQ(Get(ch, MCP_CH_STATE), MC_STATE_IDLE);
}

TEST_F(SimDriver, DeleteWaitsForTheCallbackAndThenNothingIsWritten) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 2);
  // The 30 ms delay keeps a callback running while the channel is deleted.
  recorder_->delay = 30ms;  // the application is slow to handle frames
  Start(ch, MC_FRAMES_CONTINUOUS);
  ASSERT_TRUE(recorder_->WaitFor(1));
  // Delete returns only after the running callback has finished.
  ASSERT_EQ(McDelete(ch), MC_OK);
  const size_t after = recorder_->Snapshot().size();
  // Clearing the buffers frees the image memory; any write after this would land in freed memory.
  buffers_.clear();  // the images go away; the driver must not touch them any more
  std::this_thread::sleep_for(60ms);  // a window to catch a late write, not an ordering: the thread is joined
  EXPECT_EQ(recorder_->Snapshot().size(), after);
}

TEST_F(SimDriver, ASurfaceTooSmallForThePictureFailsInsteadOfOverflowing) {
  const MCHANDLE ch = OpenChannel("TMONO.CAM", 1);
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_ACQUISITION_FAILURE, MC_SIGNAL_ON), MC_OK);
  // One row short: 64 wide by 48 high at pitch 64 needs 64*48 bytes.
  ASSERT_EQ(McSetParamInt(surfaces_[0], MCP_SURF_SIZE, 64 * 47), MC_OK);  // one row short
  Start(ch, 1);
  ASSERT_TRUE(recorder_->WaitFor(1));
  EXPECT_EQ(recorder_->Snapshot()[0].info.Signal, MC_SIG_ACQUISITION_FAILURE);
  // The failed frame is not counted as produced.
  EXPECT_EQ(sim_->framesProduced(), 0u);
}

TEST_F(SimDriver, OnlyEightBitFramesAreDelivered) {
  const MCHANDLE ch = OpenChannel("TDEPTH.CAM", 1);
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_ACQUISITION_FAILURE, MC_SIGNAL_ON), MC_OK);
  // This camera file sets a pixel depth other than 8 bits, and no frame is delivered at that
  // depth.
  EXPECT_EQ(Get(ch, MCP_CH_PIXEL_DEPTH), 2);
  Start(ch, MC_FRAMES_CONTINUOUS);
  ASSERT_TRUE(recorder_->WaitFor(1));
  EXPECT_EQ(recorder_->Snapshot()[0].info.Signal, MC_SIG_ACQUISITION_FAILURE);
  // The failure ends a continuous acquisition as well.
  EXPECT_EQ(Get(ch, MCP_CH_STATE), MC_STATE_IDLE);
  // After switching to 8 bits, the same channel delivers a frame.
  ASSERT_EQ(McSetParamInt(ch, MCP_CH_PIXEL_DEPTH, MC_PIXEL_DEPTH_8), MC_OK);
  Start(ch, 1);
  ASSERT_TRUE(recorder_->WaitFor(2));
  EXPECT_EQ(recorder_->Snapshot()[1].info.Signal, MC_SIG_SURFACE_FILLED);
}

TEST_F(SimDriver, ParametersCheckTheirValues) {
  const MCHANDLE ch = OpenChannel("TSLOW.CAM");
  const struct {
    uint32_t param;
    int32_t value;
    MCSTATUS status;
  } cases[] = {
      {MCP_CH_EXPOSURE, 5000, MC_OK},        {MCP_CH_EXPOSURE, 9, MC_RANGE_ERROR},
      {MCP_CH_EXPOSURE, 100001, MC_RANGE_ERROR}, {MCP_CH_TRIG_MODE, 7, MC_OK},
      {MCP_CH_TRIG_MODE, 5, MC_INVALID_VALUE}, {MCP_CH_NEXT_TRIG_MODE, 6, MC_INVALID_VALUE},
      {MCP_CH_TRIG_LINE, 7, MC_INVALID_VALUE}, {MCP_CH_TRIG_LINE, 10, MC_OK},
      {MCP_CH_EXPOSE_PRINCIPLE, 4, MC_INVALID_VALUE}, {MCP_CH_WIDTH, 10, MC_BAD_PARAMETER},
      {MCP_CH_STATE, 4, MC_INVALID_VALUE},   {MCP_CH_BOARD, 1, MC_INSTANCE_NOT_FOUND},
      {MCP_CH_BOARD, 9, MC_OUT_OF_BOUND},    {MCP_CH_GAIN, 1200, MC_OK},
  };
  // Each case is set in order, so a refused value leaves the earlier accepted one in place.
  for (const auto& c : cases)
    EXPECT_EQ(McSetParamInt(ch, c.param, c.value), c.status) << std::hex << c.param << " " << std::dec << c.value;
  // 5000 survives both out-of-range attempts. The readbacks give the accepted range 10 to 100000.
  EXPECT_EQ(Get(ch, MCP_CH_EXPOSURE), 5000);
  EXPECT_EQ(Get(ch, MCP_CH_EXPOSURE_MIN), 10);
  EXPECT_EQ(Get(ch, MCP_CH_EXPOSURE_MAX), 100000);
  EXPECT_EQ(Get(ch, MCP_CH_GAIN), 1200);
  EXPECT_EQ(Get(ch, MCP_CH_TRIG_MODE), 7);
}

TEST_F(SimDriver, ShippedBoardsAndCamerasAreTheDefaultsAndAllOpen) {
  struct Board {
    int32_t type, module;
    std::string name;
    bool operator==(const Board&) const = default;
  };
  // Opens the driver, lists every board as type, module and name, then closes it again.
  auto boards = [&] {
    std::vector<Board> list;
    EXPECT_EQ(McOpenDriver(nullptr), MC_OK);
    // The board count is read again on each iteration through Get.
    for (int32_t b = 0; b < Get(MC_CONFIGURATION, MCP_CFG_BOARD_COUNT); ++b) {
      McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, b);
      char name[16] = {};
      McGetParamStr(MC_CONFIGURATION, MCP_CFG_BOARD_NAME, name, sizeof name);
      list.push_back({Get(MC_CONFIGURATION, MCP_CFG_BOARD_TYPE), Get(MC_CONFIGURATION, MCP_CFG_MODULE_TYPE), name});
    }
    McCloseDriver();
    return list;
  };
  UseConfigFile("");
  const auto builtIn = boards();
  UseConfigFile(KEL_SOURCE_DIR "/sim/boards.conf");
  // The shipped boards.conf must describe exactly the built-in boards.
  EXPECT_EQ(boards(), builtIn);
  EXPECT_EQ(builtIn.size(), 4u);

  // A single board is enough, because only camera loading is tested here.
  UseConfig("cameras = " KEL_SOURCE_DIR "/sim/cameras\n[board]\ntype = 8\n");
  ASSERT_EQ(McOpenDriver(nullptr), MC_OK);
  int count = 0;
  // The walk is recursive, matching the driver's lookup of camera files in subfolders.
  for (const auto& entry : fs::recursive_directory_iterator(KEL_SOURCE_DIR "/sim/cameras")) {
    if (entry.path().extension() != ".cam") continue;
    ++count;
    MCHANDLE ch = 0;
    ASSERT_EQ(McCreate(0x800AFFFF, &ch), MC_OK);
    // Only the file name is passed, so the driver has to find each file in the folder itself.
    EXPECT_EQ(McSetParamStr(ch, MCP_CH_CAMERA_FILE, entry.path().filename().c_str()), MC_OK) << entry.path();
    EXPECT_EQ(McDelete(ch), MC_OK);
  }
  // Six camera files are shipped.
  EXPECT_EQ(count, 6);
}
