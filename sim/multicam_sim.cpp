// The simulated frame-grabber driver, libmulticam.so: the driver's C interface with boards from a
// configuration file, channels that read camera files, surfaces in the caller's memory, and one
// acquisition thread per channel that writes test pictures and calls the channel's callback.
// Its behaviour is written down in sim/README.md.
#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "grabber/MCParams.h"
#include "grabber/MultiCamDefs.h"
#include "mcsim.h"
#include "simconfig.h"

#ifdef MCSIM_WITH_REGISTRY
#include "platform/registry.h"
#endif

// Gives each entry C linkage and default visibility, so the loader and dlsym find it by its plain
// name.
#define MCSIM_EXPORT extern "C" __attribute__((visibility("default")))

using namespace mcsim;
using Clock = std::chrono::steady_clock;

namespace {

// The number of surface slots per channel, parameters MCP_CH_SURFACE_0 to MCP_CH_SURFACE_0 + 49.
// It also bounds the thread's search for a free surface.
constexpr int kMaxSurfacesPerChannel = 50;
// A channel handle is this plus the channel's log number, so the first channel is 0x10000001.
// Surface handles are built on kSurfaceHandleBase (see McCreate), so the two kinds sit in
// different ranges.
constexpr uint32_t kChannelHandleBase = 0x10000000;
constexpr uint32_t kSurfaceHandleBase = 0x40000000;
// Each channel has one enable switch per signal number, and Deliver drops any signal outside 0 to
// 8.
constexpr int kSignalCount = 9;  // signal numbers 0 … 8
constexpr size_t kMaxLogBytes = size_t{16} << 20;  // a live session must not grow the log without end

// Memory owned by the application, described by address, size and pitch. count holds the frame
// number of the last frame written. state is set by the application or McSim_SetSurfaceState, and
// the thread skips MC_SURFACE_HELD.
struct Surface {
  MCHANDLE handle = 0;
  int32_t size = 0;
  uint8_t* address = nullptr;
  int32_t pitch = 0;
  int32_t setup = 0;
  int32_t state = MC_SURFACE_FREE;
  int32_t count = 0;
  MCHANDLE channel = 0;  // the channel it is attached to, or 0
  bool filling = false;  // the acquisition thread is writing into it
};

// Every field is guarded by Driver::mutex. The acquisition thread holds that mutex except while it
// waits, calls the callback or writes pixels.
struct Channel {
  MCHANDLE handle = 0;
  uint32_t classId = 0;
  int board = 0;
  int logNumber = 0;
  std::string cameraName;
  std::unique_ptr<CameraFile> camera;
  std::map<uint32_t, int32_t> ints;  // parameters without a role of their own
  // Indexed by MCP_CH_SURFACE_n - MCP_CH_SURFACE_0; 0 marks an empty slot.
  std::array<MCHANDLE, kMaxSurfacesPerChannel> surfaces{};
  int32_t state = MC_STATE_IDLE;
  int32_t frames = MC_FRAMES_CONTINUOUS;
  // Frames still to make in a counted acquisition, set from frames when the channel becomes
  // active.
  int32_t framesLeft = 0;
  int32_t pixelDepth = 1;
  int32_t lineOrder = 1;  // 2: the surface's first row is the picture's bottom row
  int32_t exposure = 0;
  std::array<int32_t, kSignalCount> signalEnable{};
  MCCALLBACK callback = nullptr;
  // Copied into every MCSIGNALINFO the channel delivers.
  uint32_t context = 0;
  uint32_t frameIndex = 0;  // number of the next frame within the current acquisition
  // The slot where the next surface search starts, so attached surfaces are used in turn.
  int nextSurface = 0;
  // When the next frame is due. It is moved by whole periods, so the frame rate keeps its phase.
  Clock::time_point nextFrameAt{};
  // When the callback ran since the frame that is due next: frames due meanwhile are the application's
  // losses, the others only the simulator's own lateness.
  std::vector<std::pair<Clock::time_point, Clock::time_point>> callbackRuns;
  std::deque<MCSIGNALINFO> pending;  // injected signals, delivered by the thread
  // Set by StopThread; the thread leaves its loop at its next check.
  bool stop = false;
  // Notified when the state, the surfaces, the pending signals or stop change. The thread waits on
  // it while idle or early.
  std::condition_variable wake;
  std::thread thread;
};

// A param of MCSIM_ANY matches every parameter.
struct Fault {
  std::string entry;
  uint32_t param;
  int32_t status;
};

// One mutex guards everything here and in each Channel. Every driver entry holds it from start to
// end, except where it releases it to wait. fillDone is notified each time a surface's fill ends.
struct Driver {
  std::mutex mutex;
  std::condition_variable fillDone;
  bool opened = false;
  SimConfig config;
  // The board that McCreate and the board-level configuration parameters use, chosen with
  // MCP_CFG_BOARD_SELECT.
  int selectedBoard = 0;
  // Channels are owned through unique_ptr, so a Channel's address stays fixed for its thread while
  // the map changes.
  std::map<MCHANDLE, std::unique_ptr<Channel>> channels;
  std::map<MCHANDLE, Surface> surfaces;
  // McOpenDriver sets this back to 1, so channel numbers and handles start again after reopening.
  // surfaceSerial is never reset.
  uint32_t nextChannelNumber = 1;
  uint32_t surfaceSerial = 0;
  uint32_t surfacesSinceChannel = 0;  // low byte of a surface handle
  std::string log;
  bool logging = true;
  std::vector<Fault> faults;
  bool neverIdle = false;
  uint64_t framesProduced = 0;
  uint64_t framesLost = 0;
  uint64_t framesSlipped = 0;  // not made because a channel's own thread was late
  uint64_t signalsInjected = 0;  // McSim_Raise signals the channel threads have finished with
  std::chrono::microseconds stallNextFrame{0};
};

// Made on first use and freed when the library is unloaded, after its threads have been joined.
Driver* gDriver = nullptr;
// gDriver is created once under std::call_once, so simultaneous first calls still make one Driver.
// It is a plain pointer, not a static object, so LoadTrace's destructor decides when it goes.
Driver& D() {
  static std::once_flag once;
  std::call_once(once, [] { gDriver = new Driver; });
  return *gDriver;
}

// ---- logging and faults ---------------------------------------------------------------------------------

std::string Hex(uint32_t v) {
  // Upper-case hex with a 0x prefix, such as 0x1A.
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// Log names: "CFG"; "CH" plus a channel's log number; "S" plus the low byte of a surface handle,
// which counts surfaces since the last channel was created; otherwise hex. Surface 0x40000301 logs
// as "S1".
std::string HandleName(const Driver& d, MCHANDLE h) {
  if (h == MC_CONFIGURATION) return "CFG";
  if (auto it = d.channels.find(h); it != d.channels.end()) return "CH" + std::to_string(it->second->logNumber);
  if (d.surfaces.count(h)) return "S" + std::to_string(h & 0xFF);
  return Hex(h);
}

std::string Quote(const char* s) { return s ? "\"" + std::string(s) + "\"" : "null"; }

// Logs the call and returns its status, or the status of a queued fault (then the call does nothing).
struct Call {
  Driver& d;
  std::string line;
  bool faulted = false;
  int32_t faultStatus = 0;
  // The line is written only while logging, before the call changes anything it names.
  template <typename Text>
  Call(Driver& drv, const char* entry, uint32_t param, Text text) : d(drv) {
    // text is a lambda that is called only here, so no string is built while logging is off.
    if (d.logging) line = text();
    for (auto it = d.faults.begin(); it != d.faults.end(); ++it) {
      // Scans oldest first. A fault matches on the entry name and on a param that is MCSIM_ANY or
      // equal, and it is removed when it hits.
      if (it->entry == entry && (it->param == MCSIM_ANY || it->param == param)) {
        faulted = true;
        faultStatus = it->status;
        d.faults.erase(it);
        break;
      }
    }
  }
  // Every exit of an entry passes its status through here. The line prepared in the constructor is
  // appended, with " -> status" when the status is not MC_OK.
  MCSTATUS Done(MCSTATUS status) {
    if (!d.logging) return status;
    // Past kMaxLogBytes, the log is cut from the front up to the first newline at or after its
    // middle, so only whole lines remain: a 17 MiB log loses about its first 8.5 MiB. With no
    // newline there, npos + 1 wraps to 0 and nothing is erased.
    if (d.log.size() > kMaxLogBytes) d.log.erase(0, d.log.find('\n', d.log.size() / 2) + 1);  // oldest half
    d.log += line;
    if (status != MC_OK) d.log += " -> " + std::to_string(status);
    d.log += '\n';
    return status;
  }
};

// ---- board and channel helpers --------------------------------------------------------------------------

std::string LibraryFolder() {
  // dladdr on a function of this library gives the path of the loaded library file, not of the
  // program.
  Dl_info info{};
  // The loader names the library by the path it was found under, which may hold ".." (a run path such as
  // $ORIGIN/../../kelbrook): the folder is recorded and shown as the plain path it really is.
  if (dladdr(reinterpret_cast<void*>(&LibraryFolder), &info) && info.dli_fname) {
    std::error_code ec;
    const std::filesystem::path folder = std::filesystem::path(info.dli_fname).parent_path();
    // weakly_canonical resolves ".." and links for the part of the path that exists. On an error,
    // the folder is made absolute and normalised by text only.
    const std::filesystem::path plain = std::filesystem::weakly_canonical(folder, ec);
    return (ec ? std::filesystem::absolute(folder, ec).lexically_normal() : plain).string();
  }
  // Without dladdr information, the current folder.
  return ".";
}

MCSTATUS LoadConfig(SimConfig& config) {
  // The default camera folder is "cameras" next to the library, in the configuration file too.
  const std::string defaultFolder = (std::filesystem::path(LibraryFolder()) / "cameras").string();
  const char* path = std::getenv("MULTICAM_SIM_CONFIG");
  // With the variable unset or empty, the built-in configuration is used and loading cannot fail.
  if (!path || !*path) {
    config = DefaultConfig(defaultFolder);
    return MC_OK;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "libmulticam: cannot read %s\n", path);
    // Errors go to stderr and answer MC_BAD_HW_CONFIG, and config is left as it was.
    return MC_BAD_HW_CONFIG;
  }
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto parsed = ParseConfig(text.str(), defaultFolder, error);
  if (!parsed) {
    std::fprintf(stderr, "libmulticam: %s: %s\n", path, error.c_str());
    return MC_BAD_HW_CONFIG;
  }
  config = std::move(*parsed);
  return MC_OK;
}

#ifdef MCSIM_WITH_REGISTRY
// As a driver installation would, records the camera folder where the application looks for it. A store
// the application cannot use is the application's to set aside and report: a real driver never touches it.
void RegisterCameraFolder(const std::string& folder) {
  try {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    if (!reg.StoreUsable() || !reg.OpenKey("\\SOFTWARE\\Euresys\\MultiCam\\", true)) return;
    // Only a missing or empty CAMERAS value is written, so a folder set before is kept.
    if (reg.ReadString("Parameters", "CAMERAS", "").empty()) reg.WriteString("Parameters", "CAMERAS", folder);
  } catch (...) {
    // The registry is the application's; the driver works without it.
  }
}
#endif

// A channel class can exist on a board only when the board lists it among its connectors.
bool BoardHasConnector(const BoardConfig& board, uint32_t classId) {
  return std::find(board.connectors.begin(), board.connectors.end(), classId) != board.connectors.end();
}

Channel* FindChannel(Driver& d, MCHANDLE h) {
  auto it = d.channels.find(h);
  return it == d.channels.end() ? nullptr : it->second.get();
}

Surface* FindSurface(Driver& d, MCHANDLE h) {
  auto it = d.surfaces.find(h);
  return it == d.surfaces.end() ? nullptr : &it->second;
}

// Waits until the acquisition thread is not writing into the surface.
void WaitNotFilling(std::unique_lock<std::mutex>& lock, Driver& d, MCHANDLE h) {
  // The surface is looked up again at each wake, because the lock was released and the surface may
  // have been erased. A surface that is gone ends the wait.
  d.fillDone.wait(lock, [&] {
    Surface* s = FindSurface(d, h);
    return !s || !s->filling;
  });
}

// ---- pictures -------------------------------------------------------------------------------------------

// Colours of the bars of the colour test picture (red, green, blue).
constexpr uint8_t kBars[8][3] = {{235, 235, 235}, {235, 235, 16}, {16, 235, 235}, {16, 235, 16},
                                 {235, 16, 235},  {235, 16, 16},  {16, 16, 235},  {16, 16, 16}};

// The colour channel (0 red, 1 green, 2 blue) sampled at picture position (x, y) for a driver pattern
// code. Driver codes 1, 2, 3, 4 are the mosaics whose top row starts green-blue, blue-green,
// red-green and green-red.
int BayerChannel(int32_t code, int64_t x, int64_t y) {
  // Indexed by driver code, then row parity, then column parity, so code must lie between 0 and 4.
  static constexpr int kCells[5][2][2] = {
      {{1, 1}, {1, 1}},
      {{1, 2}, {0, 1}},  // G B / R G
      {{2, 1}, {1, 0}},  // B G / G R
      {{0, 1}, {1, 2}},  // R G / G B
      {{1, 0}, {2, 1}},  // G R / B G
  };
  return kCells[code][y & 1][x & 1];
}

// Writes one frame into a surface, the only place the driver writes pixels; when the application may read
// them is the rule of grabber/README.md, "Frame memory".
__attribute__((noinline)) void mcsim_write_frame_pixels(uint8_t* base, int64_t pitch, bool bottomUp,
                                                        const CameraFile& cam, uint32_t frame) {
  // One byte per pixel. ProduceFrame has already checked that the picture fits the pitch and size.
  const int64_t w = cam.width, h = cam.height;
  const bool bayer = cam.colorKind == MC_COLOR_KIND_COLOR && cam.colorSubKind == MC_COLOR_SUBKIND_BAYER;
  // thread_local, so each acquisition thread keeps its own ramp and needs no lock for it. It grows
  // to at least w + 256 bytes, with ramp[i] = i mod 256.
  static thread_local std::vector<uint8_t> ramp;
  if (!bayer && static_cast<int64_t>(ramp.size()) < w + 256) {
    ramp.resize(w + 256);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i);
  }
  for (int64_t y = 0; y < h; ++y) {
    // In bottom-up order, picture row y goes to memory row h - 1 - y.
    uint8_t* row = base + (bottomUp ? h - 1 - y : y) * pitch;
    if (!bayer) {
      // value(x, y) = (x + y + frame) mod 256: a diagonal ramp moving one step per frame
      std::memcpy(row, ramp.data() + ((y + frame) & 0xFF), w);
      continue;
    }
    for (int64_t x = 0; x < w; ++x) {
      // eight vertical colour bars moving four pixels to the left per frame
      const int64_t shifted = (x + 4 * int64_t{frame}) % w;
      row[x] = kBars[shifted * 8 / w][BayerChannel(cam.bayerCode, x, y)];
    }
  }
  // Frame-number stamp: the first four pixels of the top row hold the frame number, little-endian.
  uint8_t* top = base + (bottomUp ? h - 1 : 0) * pitch;
  // Frame 0x01020304 writes 04, 03, 02, 01 over the pattern. A picture narrower than four pixels
  // gets only w of them.
  for (int i = 0; i < 4 && i < w; ++i) top[i] = static_cast<uint8_t>(frame >> (8 * i));
}

// ---- acquisition thread ---------------------------------------------------------------------------------

std::chrono::nanoseconds FramePeriod(const CameraFile& cam) {
  // A frame rate of 0 or below gives period 0, and the thread then makes frames back to back.
  if (cam.frameRate <= 0) return std::chrono::nanoseconds(0);
  // 25 frames per second gives 40 000 000 ns; the division truncates to whole nanoseconds.
  return std::chrono::nanoseconds(static_cast<int64_t>(1e9 / cam.frameRate));
}

void Deliver(std::unique_lock<std::mutex>& lock, Channel& ch, const MCSIGNALINFO& info) {
  // Nothing is called when the signal is out of range or disabled, or when no callback is
  // registered.
  if (info.Signal < 0 || info.Signal >= kSignalCount || ch.signalEnable[info.Signal] != MC_SIGNAL_ON) return;
  MCCALLBACK callback = ch.callback;
  if (!callback) return;
  MCSIGNALINFO copy = info;
  copy.Context = ch.context;
  // Unlocked during the callback so the callback can call driver entries, which take the mutex.
  // McDelete refuses to delete a channel from its own thread, so ch outlives the call.
  lock.unlock();
  const auto begun = Clock::now();
  callback(&copy);
  const auto ended = Clock::now();
  lock.lock();
  // A run that ended before the next frame was due cannot overlap a due frame, so only later runs
  // are kept for DueDuringCallbacks.
  if (ended >= ch.nextFrameAt) ch.callbackRuns.emplace_back(begun, ended);
}

void RaiseSignal(std::unique_lock<std::mutex>& lock, Channel& ch, int32_t signal, uint32_t info) {
  Deliver(lock, ch, MCSIGNALINFO{0, ch.handle, signal, info});
}

// Produces the next frame of an active channel; called with the lock held.
void ProduceFrame(std::unique_lock<std::mutex>& lock, Driver& d, Channel& ch) {
  const CameraFile* cam = ch.camera.get();
  if (!cam) return;
  // Any pixel depth but 8 ends the acquisition: the channel goes idle and an acquisition-failure
  // signal with info 0 is raised.
  if (ch.pixelDepth != MC_PIXEL_DEPTH_8) {
    ch.state = MC_STATE_IDLE;  // only 8-bit frames are simulated
    RaiseSignal(lock, ch, MC_SIG_ACQUISITION_FAILURE, 0);
    return;
  }
  // The next attached surface that the application does not hold.
  Surface* target = nullptr;
  // Searches every slot once, starting at nextSurface and skipping empty slots and held surfaces.
  // The next search starts after the one chosen. With slots 0, 1 and 2 attached, 1 held and
  // nextSurface 1, slot 2 is chosen and the next search starts at 3.
  for (int step = 0; step < kMaxSurfacesPerChannel && !target; ++step) {
    const int n = (ch.nextSurface + step) % kMaxSurfacesPerChannel;
    Surface* s = ch.surfaces[n] ? FindSurface(d, ch.surfaces[n]) : nullptr;
    if (s && s->state != MC_SURFACE_HELD) {
      target = s;
      ch.nextSurface = (n + 1) % kMaxSurfacesPerChannel;
    }
  }
  // A frame number, and in a counted acquisition one of the frames, is used up even when the frame
  // is then lost. With frames 3, framesLeft goes 3, 2, 1, 0, and the third frame leaves the
  // channel idle.
  const uint32_t frame = ch.frameIndex++;
  const bool last = ch.frames > 0 && --ch.framesLeft <= 0;
  if (last) ch.state = MC_STATE_IDLE;
  if (!target) {
    ++d.framesLost;
    // With no surface to write into, the frame is counted lost and an overrun is signalled.
    RaiseSignal(lock, ch, MC_SIG_OVERRUN, 0);
    return;
  }
  // One byte per pixel: a row must fit the pitch and the picture the memory the surface was given.
  const bool fits = int64_t{cam->width} <= target->pitch && int64_t{target->pitch} * cam->height <= target->size;
  if (!target->address || !fits) {
    ++d.framesLost;
    // The failure signal carries the surface's handle as its information.
    RaiseSignal(lock, ch, MC_SIG_ACQUISITION_FAILURE, target->handle);
    return;
  }
  const MCHANDLE handle = target->handle;
  uint8_t* base = target->address;
  const int64_t pitch = target->pitch;
  const bool bottomUp = ch.lineOrder == MC_LINE_ORDER_BOTTOM_UP;
  // While filling is set, McDelete and changes of size, pitch or address wait on fillDone. So the
  // memory and the bounds checked above stay as they are during the unlocked write.
  target->filling = true;
  // The stall is taken by this frame only and reset to zero. Frames lost above return before this
  // line, so they never take it.
  const auto stall = std::exchange(d.stallNextFrame, std::chrono::microseconds(0));
  lock.unlock();
  if (stall.count()) std::this_thread::sleep_for(stall);
  mcsim_write_frame_pixels(base, pitch, bottomUp, *cam, frame);
  lock.lock();
  target = FindSurface(d, handle);  // McDelete waits for the fill, so it is still there
  target->filling = false;
  target->count = static_cast<int32_t>(frame);
  // Wakes entries waiting in WaitNotFilling.
  d.fillDone.notify_all();
  ++d.framesProduced;
  RaiseSignal(lock, ch, MC_SIG_SURFACE_FILLED, handle);
}

// Of the `missed` frames due at first, first + period, …, those that came due while a callback ran. The
// camera keeps its rate through a callback, so those are lost, as with a real board; the others came due
// while the simulator's own thread was late (it woke after its timer, or its own pixel write ran long),
// which a board's hardware never is: the camera's clock slips instead.
int64_t DueDuringCallbacks(Clock::time_point first, std::chrono::nanoseconds period, int64_t missed,
                           const std::vector<std::pair<Clock::time_point, Clock::time_point>>& runs) {
  // Frames are due at first + k × period for k = 0 to missed - 1. A run covers k from ceil((begun
  // - first) / period) to floor((ended - first) / period), cut at missed - 1. With a period of 40
  // ms, missed 3 and a run from first + 10 ms to first + 90 ms, from is 1 and to is 2: 2 frames
  // are lost and 1 slips.
  int64_t count = 0;
  for (const auto& [begun, ended] : runs) {
    // A run that ended before the first due frame covers none of them.
    if (ended < first) continue;
    const int64_t from = begun <= first ? 0 : ((begun - first) + period - std::chrono::nanoseconds(1)) / period;
    const int64_t to = std::min<int64_t>((ended - first) / period, missed - 1);
    if (to >= from) count += to - from + 1;
  }
  return count;
}

// The thread holds the mutex except while waiting, calling the callback or writing pixels. It ends
// only when stop is set.
void AcquisitionThread(Channel* ch) {
  Driver& d = D();
  std::unique_lock lock(d.mutex);
  while (!ch->stop) {
    // Injected signals come first, and are delivered even while the channel is idle or has no
    // surface.
    if (!ch->pending.empty()) {
      const MCSIGNALINFO info = ch->pending.front();
      ch->pending.pop_front();
      Deliver(lock, *ch, info);
      // Counted after Deliver returns, whether or not a callback ran, so a test that sees the
      // count rise knows the callback has finished.
      ++d.signalsInjected;
      continue;
    }
    // A channel makes frames only while active, with a camera file and at least one attached
    // surface.
    const bool active = ch->state == MC_STATE_ACTIVE && ch->camera &&
                        std::any_of(ch->surfaces.begin(), ch->surfaces.end(), [](MCHANDLE h) { return h != 0; });
    if (!active) {
      // Runs from an idle time must not count against frames of a later acquisition.
      ch->callbackRuns.clear();
      // Waits without a timeout until a state change, an attached surface, McSim_Raise or stop
      // notifies it. A spurious wake just goes round the loop.
      ch->wake.wait(lock);
      continue;
    }
    const auto now = Clock::now();
    if (now < ch->nextFrameAt) {
      // An early wake goes round the loop and checks again.
      ch->wake.wait_until(lock, ch->nextFrameAt);
      continue;
    }
    const auto period = FramePeriod(*ch->camera);
    if (period.count() > 0) {
      // With a period of 40 ms and now 130 ms past nextFrameAt, missed is 3: the frames due at 0,
      // 40 and 80 ms. The frame due at 120 ms is made now, and the next is due at 160 ms, 30 ms
      // from now.
      const int64_t missed = (now - ch->nextFrameAt) / period;
      const int64_t lost = DueDuringCallbacks(ch->nextFrameAt, period, missed, ch->callbackRuns);
      d.framesLost += static_cast<uint64_t>(lost);
      d.framesSlipped += static_cast<uint64_t>(missed - lost);
      ch->nextFrameAt += (missed + 1) * period;
    } else {
      // With period 0, every pass of the loop finds a frame due.
      ch->nextFrameAt = now;
    }
    // The runs belonged to the frames just settled.
    ch->callbackRuns.clear();
    ProduceFrame(lock, d, *ch);
  }
}

// Stops and joins a channel's thread; the lock is released meanwhile.
void StopThread(std::unique_lock<std::mutex>& lock, Channel& ch) {
  // A thread that is not joinable makes this return without releasing the lock. Joining needs the
  // lock released, because the thread must take the mutex to see stop and leave.
  ch.stop = true;
  ch.wake.notify_all();
  if (!ch.thread.joinable()) return;
  lock.unlock();
  ch.thread.join();
  lock.lock();
}

// While StopThread has the lock released, other entries may run, and the channel is still in the
// map then. Afterwards its surfaces are detached, so they can be attached elsewhere, and the
// Channel is destroyed with its joined thread.
void DeleteChannel(std::unique_lock<std::mutex>& lock, Driver& d, MCHANDLE h) {
  Channel* ch = FindChannel(d, h);
  if (!ch) return;
  StopThread(lock, *ch);
  for (MCHANDLE s : ch->surfaces)
    if (Surface* surface = FindSurface(d, s)) surface->channel = 0;
  d.channels.erase(h);
}

void CloseEverything(std::unique_lock<std::mutex>& lock, Driver& d) {
  while (!d.channels.empty()) DeleteChannel(lock, d, d.channels.begin()->first);
  // Surfaces are erased only after the channels, and with them the threads that fill surfaces, are
  // gone.
  d.surfaces.clear();
  d.opened = false;
}

// These values come from the camera file or the board; writing one answers MC_BAD_PARAMETER.
bool ReadOnlyChannelParam(uint32_t param) {
  switch (param) {
    case MCP_CH_WIDTH: case MCP_CH_HEIGHT: case MCP_CH_COLOR_KIND: case MCP_CH_COLOR_SUBKIND:
    case MCP_CH_BAYER_PATTERN: case MCP_CH_EXPOSURE_MIN: case MCP_CH_EXPOSURE_MAX: case MCP_CH_LINE_CAPABILITY:
      return true;
    default:
      return false;
  }
}

// Values the trigger and exposure parameters accept.
bool ValidChannelValue(uint32_t param, int32_t v) {
  // Parameters not listed accept any value here. State, frames and exposure are checked in
  // SetChannelInt.
  switch (param) {
    case MCP_CH_TRIG_MODE: return v == 3 || v == 6 || v == 7 || v == 8;
    case MCP_CH_NEXT_TRIG_MODE: return v >= 1 && v <= 5;
    case MCP_CH_TRIG_CTRL: return v == 1;
    case MCP_CH_TRIG_EDGE: return v == 1 || v == 2;
    case MCP_CH_TRIG_FILTER: return v >= 1 && v <= 4;
    case MCP_CH_TRIG_LINE: return (v >= 1 && v <= 6) || (v >= 8 && v <= 10);
    case MCP_CH_EXPOSE_PRINCIPLE: return v == 3 || v == 5 || v == 6;
    default: return true;
  }
}

MCSTATUS SetChannelInt(Driver& d, Channel& ch, uint32_t param, int32_t v) {
  // Surface slots are set only through McSetParamInst.
  if (param >= MCP_CH_SURFACE_0 && param < MCP_CH_SURFACE_0 + kMaxSurfacesPerChannel) return MC_BAD_PARAMETER;
  if (param >= MCP_CH_SIGNAL_ENABLE_0 && param < MCP_CH_SIGNAL_ENABLE_0 + kSignalCount) {
    // Any value but on or off is refused.
    if (v != MC_SIGNAL_ON && v != MC_SIGNAL_OFF) return MC_INVALID_VALUE;
    ch.signalEnable[param - MCP_CH_SIGNAL_ENABLE_0] = v;
    return MC_OK;
  }
  if (ReadOnlyChannelParam(param)) return MC_BAD_PARAMETER;
  if (!ValidChannelValue(param, v)) return MC_INVALID_VALUE;
  switch (param) {
    case MCP_CH_BOARD:
      // The board must exist and have a connector of the channel's class. The thread is not
      // affected.
      if (v < 0 || v >= static_cast<int32_t>(d.config.boards.size())) return MC_OUT_OF_BOUND;
      if (!BoardHasConnector(d.config.boards[v], ch.classId)) return MC_INSTANCE_NOT_FOUND;
      ch.board = v;
      return MC_OK;
    case MCP_CH_STATE:
      if (v != MC_STATE_IDLE && v != MC_STATE_ACTIVE && v != MC_STATE_ARMED) return MC_INVALID_VALUE;
      // Only a change into active starts a new acquisition. Setting active while already active
      // resets nothing and only wakes the thread.
      if (v == MC_STATE_ACTIVE && ch.state != MC_STATE_ACTIVE) {
        // A new acquisition: frame numbers start again and the first frame comes one period later.
        ch.frameIndex = 0;
        ch.framesLeft = ch.frames;
        // With a 40 ms period, the first frame comes 40 ms after this call. Without a camera file
        // it is due at once, but the thread makes no frames until a camera file is set.
        ch.nextFrameAt = Clock::now() + (ch.camera ? FramePeriod(*ch.camera) : std::chrono::nanoseconds(0));
        // With frames set to 0, the channel goes straight back to idle.
        if (ch.frames == 0) v = MC_STATE_IDLE;  // nothing to acquire
      }
      ch.state = v;
      ch.wake.notify_all();
      return MC_OK;
    case MCP_CH_FRAMES:
      // A value above 0 counts frames. ProduceFrame ends an acquisition only when frames is above
      // 0, so every accepted value up to 0 never ends by itself.
      if (v < MC_FRAMES_CONTINUOUS) return MC_INVALID_VALUE;
      ch.frames = v;
      return MC_OK;
    case MCP_CH_PIXEL_DEPTH:
      // Stored as given. ProduceFrame refuses any depth but 8 when a frame is due.
      ch.pixelDepth = v;
      return MC_OK;
    case MCP_CH_LINE_ORDER:
      ch.lineOrder = v;
      return MC_OK;
    case MCP_CH_EXPOSURE:
      // The range is checked only once a camera file is loaded; before that any value is stored.
      if (ch.camera && (v < ch.camera->exposureMin || v > ch.camera->exposureMax)) return MC_RANGE_ERROR;
      ch.exposure = v;
      return MC_OK;
    default:
      // Any other parameter is kept in ints and read back by GetChannelInt.
      ch.ints[param] = v;
      return MC_OK;
  }
}

MCSTATUS GetChannelInt(Driver& d, Channel& ch, uint32_t param, int32_t* out) {
  if (param >= MCP_CH_SIGNAL_ENABLE_0 && param < MCP_CH_SIGNAL_ENABLE_0 + kSignalCount) {
    *out = ch.signalEnable[param - MCP_CH_SIGNAL_ENABLE_0] == MC_SIGNAL_ON ? MC_SIGNAL_ON : MC_SIGNAL_OFF;
    return MC_OK;
  }
  const CameraFile* cam = ch.camera.get();
  // Values from the camera file answer MC_BAD_GRABBER_CONFIG until a camera file is set, and *out
  // is left unchanged then.
  auto fromCamera = [&](int32_t value) {
    if (!cam) return MC_BAD_GRABBER_CONFIG;  // no camera file yet
    *out = value;
    return MC_OK;
  };
  switch (param) {
    case MCP_CH_BOARD: *out = ch.board; return MC_OK;
    // With McSim_SetNeverIdle on, reads answer active whatever the real state; the thread itself
    // goes by ch.state.
    case MCP_CH_STATE: *out = d.neverIdle ? MC_STATE_ACTIVE : ch.state; return MC_OK;
    case MCP_CH_FRAMES: *out = ch.frames; return MC_OK;
    case MCP_CH_PIXEL_DEPTH: *out = ch.pixelDepth; return MC_OK;
    case MCP_CH_LINE_ORDER: *out = ch.lineOrder; return MC_OK;
    // ch.board was checked when it was set, so the index lies within boards.
    case MCP_CH_LINE_CAPABILITY: *out = d.config.boards[ch.board].lineCapability; return MC_OK;
    case MCP_CH_WIDTH: return fromCamera(cam ? cam->width : 0);
    case MCP_CH_HEIGHT: return fromCamera(cam ? cam->height : 0);
    case MCP_CH_COLOR_KIND: return fromCamera(cam ? cam->colorKind : 0);
    case MCP_CH_COLOR_SUBKIND: return fromCamera(cam ? cam->colorSubKind : 0);
    case MCP_CH_BAYER_PATTERN:
      // A camera that is not Bayer answers MC_NOT_SUPPORTED; with no camera file the answer is
      // MC_BAD_GRABBER_CONFIG.
      if (cam && cam->colorSubKind != MC_COLOR_SUBKIND_BAYER) return MC_NOT_SUPPORTED;
      return fromCamera(cam ? cam->bayerCode : 0);
    case MCP_CH_EXPOSURE: *out = ch.exposure; return MC_OK;
    case MCP_CH_EXPOSURE_MIN: return fromCamera(cam ? cam->exposureMin : 0);
    case MCP_CH_EXPOSURE_MAX: return fromCamera(cam ? cam->exposureMax : 0);
    default: {
      auto it = ch.ints.find(param);
      if (it == ch.ints.end()) {
        // Settings the Parts only write keep a default until then.
        switch (param) {
          case MCP_CH_GAIN: *out = 1000; return MC_OK;
          case MCP_CH_OFFSET: *out = 0; return MC_OK;
          case MCP_CH_EXPOSE_PRINCIPLE: *out = 6; return MC_OK;
          // Any other parameter that was never written answers MC_BAD_PARAMETER.
          default: return MC_BAD_PARAMETER;
        }
      }
      *out = it->second;
      return MC_OK;
    }
  }
}

// On any failure the channel keeps its previous camera file. On success, pixel depth and exposure
// are reset from the file, replacing values set before.
MCSTATUS SetCameraFile(Driver& d, Channel& ch, const char* value) {
  if (!value) return MC_BAD_PARAMETER;
  bool refused = false;
  // ResolveCameraFile reports a name it refuses through refused, and a name it cannot find as an
  // empty path.
  const std::string path = ResolveCameraFile(value, d.config.cameraFolder, refused);
  if (refused) return MC_INVALID_VALUE;
  if (path.empty()) return MC_FILE_NOT_FOUND;
  std::ifstream in(path, std::ios::binary);
  if (!in) return MC_FILE_NOT_FOUND;
  std::stringstream text;
  text << in.rdbuf();
  std::string error;
  auto cam = ParseCameraFile(text.str(), error);
  if (!cam) {
    // Parse errors go to stderr, and the call answers MC_INVALID_VALUE.
    std::fprintf(stderr, "libmulticam: %s: %s\n", path.c_str(), error.c_str());
    return MC_INVALID_VALUE;
  }
  cam->path = path;
  // The name as the caller gave it, not the resolved path, is what McGetParamStr returns.
  ch.cameraName = value;
  ch.camera = std::make_unique<CameraFile>(*cam);
  ch.pixelDepth = cam->pixelDepth;
  ch.exposure = cam->exposure;
  return MC_OK;
}

// Returns a pointer into the selected board's configuration, so McSetParamStr writes it and
// McGetParamStr reads it. Other parameters, or no valid selected board, give null, which callers
// answer with MC_BAD_PARAMETER.
std::string* ConfigString(Driver& d, uint32_t param) {
  if (d.selectedBoard < 0 || d.selectedBoard >= static_cast<int>(d.config.boards.size())) return nullptr;
  BoardConfig& board = d.config.boards[d.selectedBoard];
  if (param == MCP_CFG_SERIAL_PORT_MA) return &board.serialPortMA;
  if (param == MCP_CFG_SERIAL_PORT_B) return &board.serialPortB;
  return nullptr;
}

// Copies at most size - 1 characters and a terminating zero. A null buffer or size 0 writes
// nothing.
MCSTATUS CopyText(const std::string& text, char* out, uint32_t size) {
  if (!out || size == 0) return MC_BAD_PARAMETER;
  const size_t n = std::min<size_t>(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
  return MC_OK;
}

// The common start of every entry: the lock, the log line and a possible fault.
#define MCSIM_ENTER(entry, param, text)                      \
  Driver& d = D();                                           \
  std::unique_lock lock(d.mutex);                            \
  Call call(d, entry, param, [&] { return std::string(text); }); \
  if (call.faulted) return call.Done(call.faultStatus)

// A namespace-scope object, constructed when the library is loaded and destroyed when it is
// unloaded or the program exits.
struct LoadTrace {
  LoadTrace() {
    if (std::getenv("MCSIM_TRACE_LOAD")) std::fputs("libmulticam: loaded\n", stderr);
  }
  ~LoadTrace() {
    // Every channel thread is joined through CloseEverything before the Driver is deleted, so none
    // is still using the Driver once it is gone.
    if (gDriver) {
      // No acquisition thread may run once the library's code is gone.
      {
        std::unique_lock lock(gDriver->mutex);
        CloseEverything(lock, *gDriver);
      }
      delete gDriver;
      gDriver = nullptr;
    }
    if (std::getenv("MCSIM_TRACE_LOAD")) std::fputs("libmulticam: unloaded\n", stderr);
  }
} gLoadTrace;

}  // namespace

// ---- driver entries -------------------------------------------------------------------------------------

MCSIM_EXPORT MCSTATUS McOpenDriver(const char* instanceName) {
  MCSIM_ENTER("McOpenDriver", MCSIM_ANY, "McOpenDriver(" + Quote(instanceName) + ")");
  // A second open keeps the loaded configuration and every channel and surface.
  if (d.opened) return call.Done(MC_OK);
  SimConfig config;
  // Loaded into a local first, so a failed load leaves the driver closed and its previous
  // configuration untouched.
  if (MCSTATUS status = LoadConfig(config); status != MC_OK) return call.Done(status);
  d.config = std::move(config);
  d.selectedBoard = 0;
  // Channel numbering starts again; the surface serial carries on.
  d.nextChannelNumber = 1;
  d.opened = true;
#ifdef MCSIM_WITH_REGISTRY
  RegisterCameraFolder(d.config.cameraFolder);
#endif
  return call.Done(MC_OK);
}

MCSIM_EXPORT MCSTATUS McCloseDriver(void) {
  MCSIM_ENTER("McCloseDriver", MCSIM_ANY, "McCloseDriver()");
  // Stops and deletes every channel and surface, which makes all handles given out before invalid.
  // Answers MC_OK even when the driver was not open.
  CloseEverything(lock, d);
  return call.Done(MC_OK);
}

MCSIM_EXPORT MCSTATUS McCreate(uint32_t classId, MCHANDLE* instance) {
  MCSIM_ENTER("McCreate", classId, "McCreate(" + Hex(classId) + ")");
  // Checked before the driver is known to be open. *instance is 0 on every later failure.
  if (!instance) return call.Done(MC_BAD_PARAMETER);
  *instance = 0;
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  if (classId == MC_SURFACE_CLASS) {
    // The serial is masked to 22 bits, so it stays in bits 8 to 29. The third surface made since
    // loading, and the second since the last channel, gets serial 3 and low byte 1: 0x40000301,
    // "S1" in the log.
    const MCHANDLE h = kSurfaceHandleBase | ((++d.surfaceSerial & 0x3FFFFF) << 8) | (d.surfacesSinceChannel++ & 0xFF);
    d.surfaces[h].handle = h;
    *instance = h;
    return call.Done(MC_OK);
  }
  // Any class that is neither a surface nor a channel class is refused.
  if (!IsChannelClass(classId)) return call.Done(MC_BAD_PARAMETER);
  if (d.selectedBoard >= static_cast<int>(d.config.boards.size())) return call.Done(MC_OUT_OF_BOUND);
  if (!BoardHasConnector(d.config.boards[d.selectedBoard], classId)) return call.Done(MC_INSTANCE_NOT_FOUND);
  // A board has at most one channel per class.
  for (const auto& [h, ch] : d.channels)
    if (ch->classId == classId && ch->board == d.selectedBoard) return call.Done(MC_IN_USE);
  auto ch = std::make_unique<Channel>();
  ch->logNumber = static_cast<int>(d.nextChannelNumber++);
  ch->handle = kChannelHandleBase + static_cast<uint32_t>(ch->logNumber);
  ch->classId = classId;
  ch->board = d.selectedBoard;
  // All signals stay off until the application enables them.
  ch->signalEnable.fill(MC_SIGNAL_OFF);
  Channel* raw = ch.get();
  d.channels[raw->handle] = std::move(ch);
  // The thread starts while the lock is held and blocks on the mutex until this entry returns.
  raw->thread = std::thread(AcquisitionThread, raw);
  // The low byte of later surface handles starts again at 0.
  d.surfacesSinceChannel = 0;
  *instance = raw->handle;
  return call.Done(MC_OK);
}

MCSIM_EXPORT MCSTATUS McCreateNm(const char* className, MCHANDLE* instance) {
  MCSIM_ENTER("McCreateNm", MCSIM_ANY, "McCreateNm(" + Quote(className) + ")");
  if (instance) *instance = 0;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McDelete(MCHANDLE instance) {
  MCSIM_ENTER("McDelete", MCSIM_ANY, "McDelete(" + HandleName(d, instance) + ")");
  if (Channel* ch = FindChannel(d, instance)) {
    // A callback that deletes its own channel would make the thread join itself, so this answers
    // MC_IN_USE instead.
    if (ch->thread.get_id() == std::this_thread::get_id()) return call.Done(MC_IN_USE);
    DeleteChannel(lock, d, instance);
    return call.Done(MC_OK);
  }
  if (Surface* s = FindSurface(d, instance)) {
    // The surface is taken out of its channel's slots first, so the thread cannot choose it again
    // once the fill in progress has ended. Only then is it erased.
    if (Channel* owner = FindChannel(d, s->channel))
      std::replace(owner->surfaces.begin(), owner->surfaces.end(), instance, MCHANDLE{0});
    WaitNotFilling(lock, d, instance);
    d.surfaces.erase(instance);
    return call.Done(MC_OK);
  }
  return call.Done(MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McStartAcq(void) {
  MCSIM_ENTER("McStartAcq", MCSIM_ANY, "McStartAcq()");
  // Acquisition is driven by MCP_CH_STATE; these entries only check that the driver is open.
  return call.Done(d.opened ? MC_OK : MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McStopAcq(void) {
  MCSIM_ENTER("McStopAcq", MCSIM_ANY, "McStopAcq()");
  return call.Done(d.opened ? MC_OK : MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McSetParamInt(MCHANDLE instance, uint32_t param, int32_t value) {
  MCSIM_ENTER("McSetParamInt", param,
              "McSetParamInt(" + HandleName(d, instance) + "," + Hex(param) + "," + std::to_string(value) + ")");
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  if (instance == MC_CONFIGURATION) {
    switch (param) {
      case MCP_CFG_BOARD_SELECT:
        // The selection must name an existing board.
        if (value < 0 || value >= static_cast<int32_t>(d.config.boards.size())) return call.Done(MC_OUT_OF_BOUND);
        d.selectedBoard = value;
        return call.Done(MC_OK);
      case MCP_CFG_INIT:
        // Accepted, and does nothing.
        return call.Done(MC_OK);
      default:
        return call.Done(MC_BAD_PARAMETER);
    }
  }
  if (Channel* ch = FindChannel(d, instance)) return call.Done(SetChannelInt(d, *ch, param, value));
  if (Surface* s = FindSurface(d, instance)) {
    switch (param) {
      case MCP_SURF_SIZE:
        if (value < 0) return call.Done(MC_INVALID_VALUE);
        // Size and pitch wait for a fill in progress, because the thread checked the frame against
        // them. The wait releases the lock, so the surface is looked up again.
        WaitNotFilling(lock, d, instance);
        s = FindSurface(d, instance);
        s->size = value;
        return call.Done(MC_OK);
      case MCP_SURF_PITCH:
        if (value < 0) return call.Done(MC_INVALID_VALUE);
        WaitNotFilling(lock, d, instance);
        s = FindSurface(d, instance);
        s->pitch = value;
        return call.Done(MC_OK);
      case MCP_SURF_SETUP: s->setup = value; return call.Done(MC_OK);
      // Set directly by the application; MC_SURFACE_HELD keeps the thread from writing into the
      // surface.
      case MCP_SURF_STATE: s->state = value; return call.Done(MC_OK);
      default: return call.Done(MC_BAD_PARAMETER);  // the address needs McSetParamPtr
    }
  }
  return call.Done(MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McSetParamNmInt(MCHANDLE instance, const char* param, int32_t value) {
  MCSIM_ENTER("McSetParamNmInt", MCSIM_ANY,
              "McSetParamNmInt(" + HandleName(d, instance) + "," + Quote(param) + "," + std::to_string(value) + ")");
  // The named-parameter forms are not simulated. They still log, and can be made to fail with a
  // queued status.
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McSetParamStr(MCHANDLE instance, uint32_t param, const char* value) {
  MCSIM_ENTER("McSetParamStr", param,
              "McSetParamStr(" + HandleName(d, instance) + "," + Hex(param) + "," + Quote(value) + ")");
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  if (instance == MC_CONFIGURATION) {
    std::string* text = ConfigString(d, param);
    if (!text) return call.Done(MC_BAD_PARAMETER);
    // A null value is refused only once the parameter is known.
    if (!value) return call.Done(MC_BAD_PARAMETER);
    *text = value;
    return call.Done(MC_OK);
  }
  if (Channel* ch = FindChannel(d, instance)) {
    // The camera file is a channel's only string parameter.
    if (param != MCP_CH_CAMERA_FILE) return call.Done(MC_BAD_PARAMETER);
    return call.Done(SetCameraFile(d, *ch, value));
  }
  // Surfaces have no string parameters.
  return call.Done(FindSurface(d, instance) ? MC_BAD_PARAMETER : MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McSetParamNmStr(MCHANDLE instance, const char* param, const char* value) {
  MCSIM_ENTER("McSetParamNmStr", MCSIM_ANY,
              "McSetParamNmStr(" + HandleName(d, instance) + "," + Quote(param) + "," + Quote(value) + ")");
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McSetParamFloat(MCHANDLE instance, uint32_t param, double value) {
  MCSIM_ENTER("McSetParamFloat", param,
              "McSetParamFloat(" + HandleName(d, instance) + "," + Hex(param) + "," + std::to_string(value) + ")");
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McSetParamNmFloat(MCHANDLE instance, const char* param, double value) {
  MCSIM_ENTER("McSetParamNmFloat", MCSIM_ANY,
              "McSetParamNmFloat(" + HandleName(d, instance) + "," + Quote(param) + "," + std::to_string(value) + ")");
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McSetParamInst(MCHANDLE instance, uint32_t param, MCHANDLE value) {
  MCSIM_ENTER("McSetParamInst", param,
              "McSetParamInst(" + HandleName(d, instance) + "," + Hex(param) + "," + HandleName(d, value) + ")");
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  Channel* ch = FindChannel(d, instance);
  if (!ch) return call.Done(MC_INVALID_HANDLE);
  if (param < MCP_CH_SURFACE_0 || param >= MCP_CH_SURFACE_0 + kMaxSurfacesPerChannel)
    return call.Done(MC_BAD_PARAMETER);
  const int n = static_cast<int>(param - MCP_CH_SURFACE_0);
  // A value of 0 empties slot n and frees its surface for other channels.
  if (value == 0) {
    if (Surface* old = FindSurface(d, ch->surfaces[n])) old->channel = 0;
    ch->surfaces[n] = 0;
    return call.Done(MC_OK);
  }
  Surface* s = FindSurface(d, value);
  if (!s) return call.Done(MC_INVALID_HANDLE);
  // A surface on another channel answers MC_IN_USE. The same surface may sit in several slots of
  // one channel.
  if (s->channel && s->channel != instance) return call.Done(MC_IN_USE);
  s->channel = instance;
  ch->surfaces[n] = value;
  // An attached surface may make the channel able to acquire, so the thread is woken.
  ch->wake.notify_all();
  return call.Done(MC_OK);
}

MCSIM_EXPORT MCSTATUS McSetParamNmInst(MCHANDLE instance, const char* param, MCHANDLE value) {
  MCSIM_ENTER("McSetParamNmInst", MCSIM_ANY,
              "McSetParamNmInst(" + HandleName(d, instance) + "," + Quote(param) + "," + Hex(value) + ")");
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetParamInt(MCHANDLE instance, uint32_t param, int32_t* value) {
  MCSIM_ENTER("McGetParamInt", param, "McGetParamInt(" + HandleName(d, instance) + "," + Hex(param) + ")");
  // A null pointer is refused even before the driver is known to be open.
  if (!value) return call.Done(MC_BAD_PARAMETER);
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  if (instance == MC_CONFIGURATION) {
    // Type queries need a board in range; MCP_CFG_BOARD_SELECT answers the stored value
    // regardless.
    const bool boardSelected = d.selectedBoard < static_cast<int>(d.config.boards.size());
    switch (param) {
      case MCP_CFG_BOARD_COUNT: *value = static_cast<int32_t>(d.config.boards.size()); return call.Done(MC_OK);
      case MCP_CFG_BOARD_SELECT: *value = d.selectedBoard; return call.Done(MC_OK);
      case MCP_CFG_BOARD_TYPE:
      case MCP_CFG_MODULE_TYPE:
        if (!boardSelected) return call.Done(MC_OUT_OF_BOUND);
        *value = param == MCP_CFG_BOARD_TYPE ? d.config.boards[d.selectedBoard].type
                                             : d.config.boards[d.selectedBoard].moduleType;
        return call.Done(MC_OK);
      default:
        return call.Done(MC_BAD_PARAMETER);
    }
  }
  if (Channel* ch = FindChannel(d, instance)) return call.Done(GetChannelInt(d, *ch, param, value));
  if (Surface* s = FindSurface(d, instance)) {
    switch (param) {
      case MCP_SURF_SIZE: *value = s->size; return call.Done(MC_OK);
      case MCP_SURF_PITCH: *value = s->pitch; return call.Done(MC_OK);
      case MCP_SURF_SETUP: *value = s->setup; return call.Done(MC_OK);
      case MCP_SURF_STATE: *value = s->state; return call.Done(MC_OK);
      // The frame number last written into the surface.
      case MCP_SURF_COUNT: *value = s->count; return call.Done(MC_OK);
      default: return call.Done(MC_BAD_PARAMETER);
    }
  }
  return call.Done(MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McGetParamNmInt(MCHANDLE instance, const char* param, int32_t* value) {
  MCSIM_ENTER("McGetParamNmInt", MCSIM_ANY, "McGetParamNmInt(" + HandleName(d, instance) + "," + Quote(param) + ")");
  (void)value;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetParamStr(MCHANDLE instance, uint32_t param, char* value, uint32_t size) {
  MCSIM_ENTER("McGetParamStr", param,
              "McGetParamStr(" + HandleName(d, instance) + "," + Hex(param) + "," + std::to_string(size) + ")");
  if (!value || size == 0) return call.Done(MC_BAD_PARAMETER);
  // An empty string is written first, so every failure after this line leaves value empty.
  value[0] = 0;
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  if (instance == MC_CONFIGURATION) {
    if (param == MCP_CFG_BOARD_NAME) {
      if (d.selectedBoard >= static_cast<int>(d.config.boards.size())) return call.Done(MC_OUT_OF_BOUND);
      // The board name is cut to kBoardNameBytes - 1 characters, then to size - 1 by CopyText; the
      // shorter limit wins.
      return call.Done(CopyText(d.config.boards[d.selectedBoard].name.substr(0, kBoardNameBytes - 1), value, size));
    }
    std::string* text = ConfigString(d, param);
    return call.Done(text ? CopyText(*text, value, size) : MC_BAD_PARAMETER);
  }
  if (Channel* ch = FindChannel(d, instance)) {
    if (param != MCP_CH_CAMERA_FILE) return call.Done(MC_BAD_PARAMETER);
    return call.Done(CopyText(ch->cameraName, value, size));
  }
  return call.Done(FindSurface(d, instance) ? MC_BAD_PARAMETER : MC_INVALID_HANDLE);
}

MCSIM_EXPORT MCSTATUS McGetParamNmStr(MCHANDLE instance, const char* param, char* value, uint32_t size) {
  MCSIM_ENTER("McGetParamNmStr", MCSIM_ANY, "McGetParamNmStr(" + HandleName(d, instance) + "," + Quote(param) + ")");
  if (value && size) value[0] = 0;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetParamFloat(MCHANDLE instance, uint32_t param, double* value) {
  MCSIM_ENTER("McGetParamFloat", param, "McGetParamFloat(" + HandleName(d, instance) + "," + Hex(param) + ")");
  (void)value;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetParamNmFloat(MCHANDLE instance, const char* param, double* value) {
  MCSIM_ENTER("McGetParamNmFloat", MCSIM_ANY,
              "McGetParamNmFloat(" + HandleName(d, instance) + "," + Quote(param) + ")");
  (void)value;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetParamInst(MCHANDLE instance, uint32_t param, MCHANDLE* value) {
  MCSIM_ENTER("McGetParamInst", param, "McGetParamInst(" + HandleName(d, instance) + "," + Hex(param) + ")");
  (void)value;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetParamNmInst(MCHANDLE instance, const char* param, MCHANDLE* value) {
  MCSIM_ENTER("McGetParamNmInst", MCSIM_ANY,
              "McGetParamNmInst(" + HandleName(d, instance) + "," + Quote(param) + ")");
  (void)value;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McRegisterCallback(MCHANDLE channel, MCCALLBACK callback, uint32_t context) {
  MCSIM_ENTER("McRegisterCallback", MCSIM_ANY,
              "McRegisterCallback(" + HandleName(d, channel) + "," + (callback ? "fn" : "null") + "," +
                  std::to_string(context) + ")");
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  Channel* ch = FindChannel(d, channel);
  if (!ch) return call.Done(MC_INVALID_HANDLE);
  // A null callback stops deliveries. Deliver reads the callback for each signal, so a change
  // takes effect at the next signal.
  ch->callback = callback;
  ch->context = context;
  return call.Done(MC_OK);
}

MCSIM_EXPORT MCSTATUS McWaitSignal(MCHANDLE instance, int32_t signal, uint32_t timeoutMs, MCSIGNALINFO* info) {
  MCSIM_ENTER("McWaitSignal", MCSIM_ANY,
              "McWaitSignal(" + HandleName(d, instance) + "," + std::to_string(signal) + "," +
                  std::to_string(timeoutMs) + ")");
  (void)info;
  // Not simulated; signals reach the application only through the callback.
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McGetSignalInfo(MCHANDLE instance, int32_t signal, MCSIGNALINFO* info) {
  MCSIM_ENTER("McGetSignalInfo", MCSIM_ANY,
              "McGetSignalInfo(" + HandleName(d, instance) + "," + std::to_string(signal) + ")");
  (void)info;
  return call.Done(MC_NOT_SUPPORTED);
}

MCSIM_EXPORT MCSTATUS McSetParamPtr(MCHANDLE instance, uint32_t param, void* value) {
  MCSIM_ENTER("McSetParamPtr", param,
              "McSetParamPtr(" + HandleName(d, instance) + "," + Hex(param) + "," + (value ? "ptr" : "null") + ")");
  if (!d.opened) return call.Done(MC_INVALID_HANDLE);
  Surface* s = FindSurface(d, instance);
  // Channels and the configuration have no pointer parameters and answer MC_BAD_PARAMETER. Other
  // handles answer MC_INVALID_HANDLE.
  if (!s) return call.Done(FindChannel(d, instance) || instance == MC_CONFIGURATION ? MC_BAD_PARAMETER
                                                                                   : MC_INVALID_HANDLE);
  if (param != MCP_SURF_ADDRESS) return call.Done(MC_BAD_PARAMETER);
  // Waits for a fill in progress, then looks the surface up again because the lock was released.
  WaitNotFilling(lock, d, instance);
  s = FindSurface(d, instance);
  s->address = static_cast<uint8_t*>(value);
  return call.Done(MC_OK);
}

// ---- test-only entries ----------------------------------------------------------------------------------

MCSIM_EXPORT uint32_t McSim_GetLog(char* buffer, uint32_t size) {
  // Test entries lock directly instead of going through Call, so they are never logged and no
  // queued fault hits them.
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  if (buffer && size) {
    const size_t n = std::min<size_t>(d.log.size(), size - 1);
    std::memcpy(buffer, d.log.data(), n);
    buffer[n] = 0;
  }
  // The full length, even when the copy was cut.
  return static_cast<uint32_t>(d.log.size());
}

MCSIM_EXPORT void McSim_ClearLog(void) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  d.log.clear();
}

MCSIM_EXPORT void McSim_FailNext(const char* entry, uint32_t param, int32_t status) {
  // A null entry is ignored. The fault goes to the back of the queue.
  if (!entry) return;
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  d.faults.push_back(Fault{entry, param, status});
}

MCSIM_EXPORT MCSTATUS McSim_Raise(MCHANDLE channel, int32_t signal, uint32_t info) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  Channel* ch = FindChannel(d, channel);
  // Queues the signal and answers MC_OK at once, whether or not the signal is enabled or a
  // callback registered. The thread delivers it later, even while the channel is idle.
  if (!ch) return MC_INVALID_HANDLE;
  ch->pending.push_back(MCSIGNALINFO{0, channel, signal, info});
  ch->wake.notify_all();
  return MC_OK;
}

MCSIM_EXPORT MCSTATUS McSim_SetSurfaceState(MCHANDLE surface, int32_t state) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  Surface* s = FindSurface(d, surface);
  if (!s) return MC_INVALID_HANDLE;
  // Set without waiting for a fill and without logging.
  s->state = state;
  return MC_OK;
}

MCSIM_EXPORT void McSim_SetNeverIdle(int32_t on) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  // Affects only reads of the channel state; acquisition still follows the real state.
  d.neverIdle = on != 0;
}

MCSIM_EXPORT uint64_t McSim_FramesProduced(void) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  return d.framesProduced;
}

MCSIM_EXPORT uint64_t McSim_FramesLost(void) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  return d.framesLost;
}

MCSIM_EXPORT uint64_t McSim_FramesSlipped(void) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  return d.framesSlipped;
}

MCSIM_EXPORT void McSim_StallNextFrame(uint32_t microseconds) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  // One value for the whole driver: the next frame any channel's thread writes takes it.
  d.stallNextFrame = std::chrono::microseconds(microseconds);
}

MCSIM_EXPORT uint64_t McSim_SignalsInjected(void) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  return d.signalsInjected;
}

MCSIM_EXPORT void McSim_SetLogging(int32_t on) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  d.logging = on != 0;
}

MCSIM_EXPORT void McSim_Reset(void) {
  Driver& d = D();
  std::lock_guard lock(d.mutex);
  // Configuration, channels, surfaces and the open state stay as they are.
  d.log.clear();
  d.logging = true;
  d.faults.clear();
  d.neverIdle = false;
  d.framesProduced = 0;
  d.framesLost = 0;
  d.framesSlipped = 0;
  d.signalsInjected = 0;
  d.stallNextFrame = std::chrono::microseconds(0);
}

// The exports keep the signatures the binding calls them with.
static_assert(std::is_same_v<decltype(&McOpenDriver), PMcOpenDriver>);
static_assert(std::is_same_v<decltype(&McCloseDriver), PMcCloseDriver>);
static_assert(std::is_same_v<decltype(&McCreate), PMcCreate>);
static_assert(std::is_same_v<decltype(&McCreateNm), PMcCreateNm>);
static_assert(std::is_same_v<decltype(&McDelete), PMcDelete>);
static_assert(std::is_same_v<decltype(&McStartAcq), PMcStartAcq>);
static_assert(std::is_same_v<decltype(&McStopAcq), PMcStopAcq>);
static_assert(std::is_same_v<decltype(&McSetParamInt), PMcSetParamInt>);
static_assert(std::is_same_v<decltype(&McSetParamNmInt), PMcSetParamNmInt>);
static_assert(std::is_same_v<decltype(&McSetParamStr), PMcSetParamStr>);
static_assert(std::is_same_v<decltype(&McSetParamNmStr), PMcSetParamNmStr>);
static_assert(std::is_same_v<decltype(&McSetParamFloat), PMcSetParamFloat>);
static_assert(std::is_same_v<decltype(&McSetParamNmFloat), PMcSetParamNmFloat>);
static_assert(std::is_same_v<decltype(&McSetParamInst), PMcSetParamInst>);
static_assert(std::is_same_v<decltype(&McSetParamNmInst), PMcSetParamNmInst>);
static_assert(std::is_same_v<decltype(&McGetParamInt), PMcGetParamInt>);
static_assert(std::is_same_v<decltype(&McGetParamNmInt), PMcGetParamNmInt>);
static_assert(std::is_same_v<decltype(&McGetParamStr), PMcGetParamStr>);
static_assert(std::is_same_v<decltype(&McGetParamNmStr), PMcGetParamNmStr>);
static_assert(std::is_same_v<decltype(&McGetParamFloat), PMcGetParamFloat>);
static_assert(std::is_same_v<decltype(&McGetParamNmFloat), PMcGetParamNmFloat>);
static_assert(std::is_same_v<decltype(&McGetParamInst), PMcGetParamInst>);
static_assert(std::is_same_v<decltype(&McGetParamNmInst), PMcGetParamNmInst>);
static_assert(std::is_same_v<decltype(&McRegisterCallback), PMcRegisterCallback>);
static_assert(std::is_same_v<decltype(&McWaitSignal), PMcWaitSignal>);
static_assert(std::is_same_v<decltype(&McGetSignalInfo), PMcGetSignalInfo>);
static_assert(std::is_same_v<decltype(&McSetParamPtr), PMcSetParamPtr>);
static_assert(std::is_same_v<decltype(&McSim_GetLog), PMcSim_GetLog>);
static_assert(std::is_same_v<decltype(&McSim_FailNext), PMcSim_FailNext>);
static_assert(std::is_same_v<decltype(&McSim_Raise), PMcSim_Raise>);
static_assert(std::is_same_v<decltype(&McSim_SetSurfaceState), PMcSim_SetSurfaceState>);
static_assert(std::is_same_v<decltype(&McSim_SetNeverIdle), PMcSim_SetNeverIdle>);
static_assert(std::is_same_v<decltype(&McSim_FramesProduced), PMcSim_FramesProduced>);
static_assert(std::is_same_v<decltype(&McSim_FramesLost), PMcSim_FramesLost>);
static_assert(std::is_same_v<decltype(&McSim_FramesSlipped), PMcSim_FramesSlipped>);
static_assert(std::is_same_v<decltype(&McSim_StallNextFrame), PMcSim_StallNextFrame>);
static_assert(std::is_same_v<decltype(&McSim_SignalsInjected), PMcSim_SignalsInjected>);
static_assert(std::is_same_v<decltype(&McSim_SetLogging), PMcSim_SetLogging>);
