// The simulated serial camera library, libconvcam.so: one camera per COM port 1 to 9, with operation
// modes, binnings, an exposure counted in sensor lines and a gain curve. Its behaviour is written down
// in sim/README.md.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "ccamsim.h"
#include "grabber/SVSAPIDefs.h"

// Gives each entry C linkage and default visibility, so its plain name stays in the library's
// dynamic symbol table, where the loader and dlsym look it up.
#define CCSIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Each of the COM ports 1 to kPorts has one camera. Library::cameras has an unused slot 0 so that
// a port number indexes it directly.
constexpr int kPorts = 9;
// A handle is kHandleBase plus the port, so port 3 answers 0x103 (259 in the log). OpenCamera
// undoes the sum, and 0 is never a valid handle.
constexpr int32_t kHandleBase = 0x100;
// The upper end of the raw gain value: the range CCAM_GetPossibleGain reports, the bound
// CCAM_SetGain checks, and the clamp both gain calculators use.
constexpr int32_t kGainMax = 1023;
constexpr uint32_t kOffsetMax = 10000;  // tenths
constexpr int32_t kCountMax = 15;       // exposure count, counted from 0

// Statuses of our library (0 is success).
constexpr int32_t kBadArgument = -2;
// Answered by every entry that needs an open camera when the handle names none: out of range, or a
// port that is not open.
constexpr int32_t kNotConnected = -3;
// Only CCAM_SetExposureCnt answers this, for a count outside 0 to kCountMax, so that refusal stays
// apart from kBadArgument.
constexpr int32_t kCountRefused = -5;
// Answered by the entries whose function is not simulated, whether or not the handle is open.
constexpr int32_t kNotSupported = -1;

// A code with its display name. The model tables list modes and binnings this way, and FindNamed
// looks a code up among them.
struct Named {
  int32_t code;
  const char* name;
};

// The fixed description of a camera type: sensor name, the time of one sensor line, the largest
// exposure in lines, and the mode and binning codes it accepts.
struct Model {
  const char* sensor;
  double lineMicroseconds;
  int32_t maxLines;
  std::vector<Named> modes;
  std::vector<Named> binnings;
};

// Ports take the three models in turn. (port - 1) % 3 gives 0 for ports 1, 4 and 7, 1 for ports 2,
// 5 and 8, and 2 for ports 3, 6 and 9, so port 5 gets kModels[1]. The port must be 1 or more;
// callers get it from OpenCamera or a checked range.
const Model& ModelOfPort(int port) {
  static const Model kModels[3] = {
      {"KBS-1024M", 20.0, 50000,
       {{0, "Free running"}, {1, "Triggered, programmed exposure"}, {2, "Triggered, pulse-width exposure"}},
       {{0, "No binning"}, {1, "2 x 2 binning"}}},
      {"KBS-1400C", 31.25, 30000,
       {{0, "Free running"}, {1, "Triggered, programmed exposure"}, {2, "Triggered, pulse-width exposure"},
        {4, "Free running, double rate"}},
       {{0, "No binning"}, {1, "2 x 2 binning"}, {2, "4 x 4 binning"}}},
      {"KBS-640M", 10.0, 100000, {{0, "Free running"}, {1, "Triggered, programmed exposure"}}, {{0, "No binning"}}},
  };
  return kModels[(port - 1) % 3];
}

// What a camera holds; the EEPROM copy survives resets, and every copy survives closing the port.
struct Values {
  int32_t mode = 0;
  // Only the three CCAM_FLAG bits that CCAM_SetOperationMode allows. The reduced-speed bit doubles
  // the line time the calculators use, through the record and LineMicroseconds.
  int32_t flags = CCAM_FLAG_TTL_TRIGGER;
  // 499 is 500 lines, which at 20 µs a line is 10 000 µs.
  int32_t exposure = 499;  // camera value: lines - 1
  int32_t gain = 0;
  // Tenths, from 0 to kOffsetMax; 100 stands for 10.0.
  uint32_t offset = 100;
  int32_t binning = 0;
  // The exposure count minus one, so 0 means one exposure.
  int32_t count = 0;
};

// present decides whether CCAM_Open succeeds, and open makes the handle valid. current is what the
// commands change and the record reports. saved is what CCAM_ResetCam restores and CCAM_SaveValues
// overwrites.
struct Camera {
  bool present = true;
  bool open = false;
  Values current;
  Values saved;
};

// A queued failure for one entry name, taken by the first later call of that entry.
struct Fault {
  std::string entry;
  int32_t status;
};

// All of the library's state, one instance reached through L(). mutex guards cameras, log and
// faults, and Call holds it for a whole entry.
struct Library {
  std::mutex mutex;
  std::array<Camera, kPorts + 1> cameras;  // index = port
  std::string log;
  std::vector<Fault> faults;
};

// A function-local static, built on first use with the language's thread-safe initialisation, so
// any entry may be the first call.
Library& L() {
  static Library library;
  return library;
}

// Logs the call; answers a queued fault when there is one.
struct Call {
  // lib must be declared before lock. Members are initialised in declaration order, and lock's
  // initialiser reads lib.
  Library& lib;
  // Held until the entry returns, because the Call object lives in the entry's scope. Helpers such
  // as FillRecord therefore run under it and do not lock again.
  std::lock_guard<std::mutex> lock;
  bool faulted = false;
  int32_t faultStatus = 0;
  // Appends the entry name and its arguments as one line, for example
  // "CCAM_SetGain(259,1,300,500)" for the handle of port 3.
  Call(const char* entry, const std::string& args) : lib(L()), lock(lib.mutex) {
    lib.log += std::string(entry) + "(" + args + ")\n";
    // Searches from the front, so several faults for one entry hit in the order they were queued.
    // Only the first match is removed, so each queued fault hits one call. The loop stops right
    // after the erase because the erase invalidates the iterator.
    for (auto it = lib.faults.begin(); it != lib.faults.end(); ++it)
      if (it->entry == entry) {
        faulted = true;
        faultStatus = it->status;
        lib.faults.erase(it);
        break;
      }
  }
};

// Joins the numbers in decimal with commas and no spaces: Args({259, 20}) is "259,20", and an
// empty list gives "".
std::string Args(std::initializer_list<long long> values) {
  std::string s;
  for (long long v : values) s += (s.empty() ? "" : ",") + std::to_string(v);
  return s;
}

// The open camera behind a handle, or null.
Camera* OpenCamera(Library& lib, int32_t handle, int* portOut = nullptr) {
  const int port = handle - kHandleBase;
  // Any handle outside kHandleBase + 1 to kHandleBase + kPorts, including 0, gives null. So does
  // the handle of a camera closed with CCAM_Close.
  if (port < 1 || port > kPorts || !lib.cameras[port].open) return nullptr;
  // portOut is written only on success.
  if (portOut) *portOut = port;
  return &lib.cameras[port];
}

// A linear search for the first entry with the code. Callers turn a null result into kBadArgument.
const Named* FindNamed(const std::vector<Named>& list, int32_t code) {
  for (const Named& n : list)
    if (n.code == code) return &n;
  return nullptr;
}

// Copies at most size - 1 characters and a terminating zero, so with size 5 "No binning" becomes
// "No b". A null buffer or a size below 1 writes nothing.
int32_t CopyName(const char* name, char* out, int32_t size) {
  if (!out || size < 1) return kBadArgument;
  const size_t n = std::min<size_t>(std::strlen(name), static_cast<size_t>(size) - 1);
  std::memcpy(out, name, n);
  out[n] = 0;
  return 0;
}

// The library keeps the camera's line time in its own bytes of the record, so the calculators, which
// get only the record, convert for the right camera.
double LineMicroseconds(const CCAM_RECORD* rec) {
  // Without a record, or with no line time stored (zero or negative), the time falls back to 20
  // µs.
  if (!rec) return 20.0;
  int32_t nanoseconds = 0;
  std::memcpy(&nanoseconds, rec->LibraryReserved1, sizeof nanoseconds);
  // A stored 31250 ns gives 31.25 µs.
  double line = nanoseconds > 0 ? nanoseconds / 1000.0 : 20.0;
  // Reduced speed doubles the line time: 31.25 µs becomes 62.5 µs, so the same camera value stands
  // for twice the time.
  if (rec->Flags & CCAM_FLAG_REDUCED_SPEED) line *= 2;
  return line;
}

// The connection is checked before the record, so a closed handle answers kNotConnected even with
// a null record. A recordSize smaller than this library's CCAM_RECORD is refused before anything
// is written.
int32_t FillRecord(int32_t handle, CCAM_RECORD* rec, int32_t recordSize) {
  Library& lib = L();
  int port = 0;
  Camera* cam = OpenCamera(lib, handle, &port);
  if (!cam) return kNotConnected;
  if (!rec || recordSize < static_cast<int32_t>(sizeof(CCAM_RECORD))) return kBadArgument;
  const Model& model = ModelOfPort(port);
  const Values& v = cam->current;
  // A text field is filled only when the caller gave a buffer and a positive capacity. A longer
  // text is cut to capacity - 1 characters by CopyName.
  auto text = [](char* buffer, int32_t capacity, const std::string& s) {
    if (buffer && capacity > 0) CopyName(s.c_str(), buffer, capacity);
  };
  text(rec->SensorName, rec->SensorNameCapacity, model.sensor);
  // Port 2 gives "COM2, firmware 1.0".
  text(rec->Text2, rec->Text2Capacity, "COM" + std::to_string(port) + ", firmware 1.0");
  rec->Mode = v.mode;
  rec->Flags = v.flags;
  // Flags and these three booleans always agree, since both come from v.flags.
  rec->ReducedSpeed = (v.flags & CCAM_FLAG_REDUCED_SPEED) != 0;
  rec->ExternalClock = (v.flags & CCAM_FLAG_EXTERNAL_CLOCK) != 0;
  rec->TTLTrigger = (v.flags & CCAM_FLAG_TTL_TRIGGER) != 0;
  rec->Exposure = v.exposure;
  rec->Gain = v.gain;
  rec->Offset = v.offset;
  rec->Binning = v.binning;
  rec->ExposureCount = v.count;
  // Rounded to whole nanoseconds, so 31.25 µs is stored as 31250. LineMicroseconds reads it back
  // when the record reaches a calculator.
  const int32_t lineNanoseconds = static_cast<int32_t>(std::lround(model.lineMicroseconds * 1000));
  std::memcpy(rec->LibraryReserved1, &lineNanoseconds, sizeof lineNanoseconds);
  return 0;
}

// The factor in percent, 100 × 2^(value / 256): 0 gives 100, 256 gives 200 and 512 gives 400.
double GainFactor(int32_t value) { return 100.0 * std::exp2(value / 256.0); }

#define CCSIM_ENTER(entry, args) \
  Call call(entry, args);        \
  if (call.faulted) return call.faultStatus

}  // namespace

// ---- calculators (no camera needed) ---------------------------------------------------------------------

CCSIM_EXPORT double CCAM_CalculateExpoCamDuration(int32_t camValue, const CCAM_RECORD* rec) {
  // The calculators return a number, not a status. A fault queued for one is used up by Call, but
  // the result is computed as usual.
  Call call("CCAM_CalculateExpoCamDuration", Args({camValue}));
  // Camera value plus one lines: 499 at 20 µs is 500 × 20 = 10 000 µs. A negative value counts as
  // 0, one line.
  return (std::max(camValue, 0) + 1) * LineMicroseconds(rec);
}

CCSIM_EXPORT int32_t CCAM_CalculateExpoCamValue(double* microseconds, const CCAM_RECORD* rec) {
  Call call("CCAM_CalculateExpoCamValue", microseconds ? std::to_string(*microseconds) : "null");
  // A null pointer gives 0 and writes nothing.
  if (!microseconds) return 0;
  const double line = LineMicroseconds(rec);
  // Rounds to the nearest whole number of lines, at least one. 1005 µs at 20 µs a line is 50.25,
  // so 50 lines. *microseconds becomes the time actually set, 1000 µs, and the camera value 49 is
  // returned.
  const long lines = std::max(1L, std::lround(*microseconds / line));
  *microseconds = lines * line;
  return static_cast<int32_t>(lines - 1);
}

// Unlike the camera form, the value is taken as lines itself, without the plus one: 500 at 20 µs
// is 10 000 µs.
CCSIM_EXPORT double CCAM_CalculateExpoShowDuration(int32_t lines, const CCAM_RECORD* rec) {
  Call call("CCAM_CalculateExpoShowDuration", Args({lines}));
  return std::max(lines, 0) * LineMicroseconds(rec);
}

CCSIM_EXPORT int32_t CCAM_CalculateExpoShowValue(double* microseconds, const CCAM_RECORD* rec) {
  Call call("CCAM_CalculateExpoShowValue", microseconds ? std::to_string(*microseconds) : "null");
  if (!microseconds) return 0;
  // Rounds like CCAM_CalculateExpoCamValue, but returns lines rather than lines - 1 and leaves
  // *microseconds unchanged.
  return static_cast<int32_t>(std::max(1L, std::lround(*microseconds / LineMicroseconds(rec))));
}

// The record is not read, so gain does not depend on the camera. The value is clamped first: -5
// gives 100 and 2000 gives the factor of 1023.
CCSIM_EXPORT double CCAM_CalculateGainFactor(int32_t gainValue, const CCAM_RECORD*) {
  Call call("CCAM_CalculateGainFactor", Args({gainValue}));
  return GainFactor(std::clamp(gainValue, 0, kGainMax));
}

CCSIM_EXPORT int32_t CCAM_CalculateGainValue(double* factor, const CCAM_RECORD*) {
  Call call("CCAM_CalculateGainValue", factor ? std::to_string(*factor) : "null");
  // Null, zero, negative and NaN factors all fail this test and give 0 with *factor unchanged. NaN
  // fails because every comparison with it is false.
  if (!factor || !(*factor > 0)) return 0;
  // The inverse of GainFactor, rounded and clamped. A factor of 150 gives 256 × log2(1.5) ≈ 149.8,
  // so 150, and *factor becomes the factor of 150, about 150.1. A factor below 100 gives 0 and
  // becomes 100.
  const auto value = static_cast<int32_t>(
      std::clamp<long>(std::lround(256.0 * std::log2(*factor / 100.0)), 0, kGainMax));
  *factor = GainFactor(value);
  return value;
}

// ---- life -----------------------------------------------------------------------------------------------

CCSIM_EXPORT int32_t CCAM_CamlinkDLLInit(void) {
  // Init and exit keep no state. They only log, and can be made to fail with a queued status.
  CCSIM_ENTER("CCAM_CamlinkDLLInit", "");
  return 0;
}

CCSIM_EXPORT int32_t CCAM_CamlinkDLLExit(void) {
  CCSIM_ENTER("CCAM_CamlinkDLLExit", "");
  return 0;
}

CCSIM_EXPORT int32_t CCAM_Open(int32_t comPort) {
  Call call("CCAM_Open", Args({comPort}));
  // Open answers with a handle, where 0 means none, so a queued fault makes it answer 0 and its
  // status is not passed on.
  if (call.faulted) return 0;
  if (comPort < 1 || comPort > kPorts) return 0;
  Camera& cam = call.lib.cameras[comPort];
  // A second open of a port that is already open returns 0 until CCAM_Close.
  if (!cam.present || cam.open) return 0;  // nothing answers, or the port is busy
  cam.open = true;
  // Opening does not reset the camera, so values set before an earlier close are still there.
  return kHandleBase + comPort;
}

CCSIM_EXPORT int32_t CCAM_Close(int32_t cam) {
  // Close only clears open. current and saved stay, so the next open sees the same settings.
  CCSIM_ENTER("CCAM_Close", Args({cam}));
  Camera* c = OpenCamera(call.lib, cam);
  if (!c) return kNotConnected;
  c->open = false;
  return 0;
}

// ---- camera data ----------------------------------------------------------------------------------------

CCSIM_EXPORT int32_t CCAM_GetCameraSpecsEx(int32_t cam, CCAM_RECORD* rec, int32_t recordSize) {
  CCSIM_ENTER("CCAM_GetCameraSpecsEx", Args({cam, recordSize}));
  // The Specs and Info forms fill the same record from the current values.
  return FillRecord(cam, rec, recordSize);
}

CCSIM_EXPORT int32_t CCAM_GetCameraInfoEx(int32_t cam, CCAM_RECORD* rec, int32_t recordSize) {
  CCSIM_ENTER("CCAM_GetCameraInfoEx", Args({cam, recordSize}));
  return FillRecord(cam, rec, recordSize);
}

CCSIM_EXPORT int32_t CCAM_GetCameraSpecs(int32_t cam, CCAM_RECORD*) {
  CCSIM_ENTER("CCAM_GetCameraSpecs", Args({cam}));
  return kNotSupported;  // the record's size is unknown without the Ex form
}

CCSIM_EXPORT int32_t CCAM_GetCameraInfo(int32_t cam, CCAM_RECORD*) {
  CCSIM_ENTER("CCAM_GetCameraInfo", Args({cam}));
  return kNotSupported;
}

// Counts come from the port's model; for example, ports 2, 5 and 8 report 4 modes.
CCSIM_EXPORT int32_t CCAM_GetPossibleOperationModeCount(int32_t cam, int32_t* count) {
  CCSIM_ENTER("CCAM_GetPossibleOperationModeCount", Args({cam}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  if (!count) return kBadArgument;
  *count = static_cast<int32_t>(ModelOfPort(port).modes.size());
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleOperationMode(int32_t cam, int32_t index, int32_t* mode) {
  CCSIM_ENTER("CCAM_GetPossibleOperationMode", Args({cam, index}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  const auto& modes = ModelOfPort(port).modes;
  // index counts positions in the model's list, not mode codes. For kModels[1], index 3 gives mode
  // code 4.
  if (!mode || index < 0 || index >= static_cast<int32_t>(modes.size())) return kBadArgument;
  *mode = modes[index].code;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleOperationModeName(int32_t cam, int32_t mode, char* name, int32_t size) {
  CCSIM_ENTER("CCAM_GetPossibleOperationModeName", Args({cam, mode, size}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  const Named* found = FindNamed(ModelOfPort(port).modes, mode);
  // mode here is a code, not an index. An unknown code and a buffer that CopyName refuses both
  // answer kBadArgument.
  return found ? CopyName(found->name, name, size) : kBadArgument;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleBinningCount(int32_t cam, int32_t* count) {
  CCSIM_ENTER("CCAM_GetPossibleBinningCount", Args({cam}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  if (!count) return kBadArgument;
  *count = static_cast<int32_t>(ModelOfPort(port).binnings.size());
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleBinning(int32_t cam, int32_t index, int32_t* binning) {
  CCSIM_ENTER("CCAM_GetPossibleBinning", Args({cam, index}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  const auto& binnings = ModelOfPort(port).binnings;
  if (!binning || index < 0 || index >= static_cast<int32_t>(binnings.size())) return kBadArgument;
  *binning = binnings[index].code;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleBinningName(int32_t cam, int32_t binning, char* name, int32_t size) {
  CCSIM_ENTER("CCAM_GetPossibleBinningName", Args({cam, binning, size}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  const Named* found = FindNamed(ModelOfPort(port).binnings, binning);
  return found ? CopyName(found->name, name, size) : kBadArgument;
}

CCSIM_EXPORT int32_t CCAM_GetCanSetExposureTime(int32_t cam, int32_t mode, int32_t* flag) {
  CCSIM_ENTER("CCAM_GetCanSetExposureTime", Args({cam, mode}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  // The mode must be one the model lists. kModels[2] lists no mode 2, so asking about 2 there is
  // refused.
  if (!flag || !FindNamed(ModelOfPort(port).modes, mode)) return kBadArgument;
  *flag = mode != 2;  // with pulse-width exposure the trigger pulse sets the time
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetCanSetBinning(int32_t cam, int32_t mode, int32_t* flag) {
  CCSIM_ENTER("CCAM_GetCanSetBinning", Args({cam, mode}));
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port)) return kNotConnected;
  if (!flag) return kBadArgument;
  *flag = ModelOfPort(port).binnings.size() > 1;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetCanSetGain(int32_t cam, int32_t mode, int32_t* flag) {
  CCSIM_ENTER("CCAM_GetCanSetGain", Args({cam, mode}));
  // Gain and offset can be set in every mode, so mode is not checked.
  if (!OpenCamera(call.lib, cam)) return kNotConnected;
  if (!flag) return kBadArgument;
  *flag = 1;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetCanSetOffset(int32_t cam, int32_t mode, int32_t* flag) {
  CCSIM_ENTER("CCAM_GetCanSetOffset", Args({cam, mode}));
  if (!OpenCamera(call.lib, cam)) return kNotConnected;
  if (!flag) return kBadArgument;
  *flag = 1;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleExposureTime(int32_t cam, int32_t* minLines, int32_t* maxLines) {
  Call call("CCAM_GetPossibleExposureTime", Args({cam}));
  // Answers 1 when the limits were written and 0 otherwise, not a status, so a queued fault makes
  // it answer 0.
  if (call.faulted) return 0;
  int port = 0;
  if (!OpenCamera(call.lib, cam, &port) || !minLines || !maxLines) return 0;  // 0: no valid limits
  *minLines = 1;
  *maxLines = ModelOfPort(port).maxLines;
  return 1;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleGain(int32_t cam, int32_t* minimum, int32_t* maximum) {
  CCSIM_ENTER("CCAM_GetPossibleGain", Args({cam}));
  if (!OpenCamera(call.lib, cam)) return kNotConnected;
  if (!minimum || !maximum) return kBadArgument;
  *minimum = 0;
  *maximum = kGainMax;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_GetPossibleOffset(int32_t cam, int32_t* minimum, int32_t* maximum) {
  CCSIM_ENTER("CCAM_GetPossibleOffset", Args({cam}));
  if (!OpenCamera(call.lib, cam)) return kNotConnected;
  if (!minimum || !maximum) return kBadArgument;
  *minimum = 0;
  *maximum = static_cast<int32_t>(kOffsetMax);
  return 0;
}

// ---- commands -------------------------------------------------------------------------------------------

CCSIM_EXPORT int32_t CCAM_SetOperationMode(int32_t cam, int32_t mode, int32_t flags, int32_t binning,
                                           int32_t timeoutMs) {
  // timeoutMs is only logged. All three values are checked before any is stored, so a refused call
  // changes nothing.
  CCSIM_ENTER("CCAM_SetOperationMode", Args({cam, mode, flags, binning, timeoutMs}));
  int port = 0;
  Camera* c = OpenCamera(call.lib, cam, &port);
  if (!c) return kNotConnected;
  const Model& model = ModelOfPort(port);
  // flags may hold only these bits; any other bit refuses the call.
  constexpr int32_t kAllFlags = CCAM_FLAG_REDUCED_SPEED | CCAM_FLAG_EXTERNAL_CLOCK | CCAM_FLAG_TTL_TRIGGER;
  if (!FindNamed(model.modes, mode) || !FindNamed(model.binnings, binning) || (flags & ~kAllFlags))
    return kBadArgument;
  c->current.mode = mode;
  c->current.flags = flags;
  c->current.binning = binning;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_SetExposureTime(int32_t cam, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetExposureTime", Args({cam, value, timeoutMs}));
  int port = 0;
  Camera* c = OpenCamera(call.lib, cam, &port);
  if (!c) return kNotConnected;
  // value is lines - 1, so with maxLines 50000 the largest value accepted is 49999, which is 50000
  // lines.
  if (value < 0 || value >= ModelOfPort(port).maxLines) return kBadArgument;
  c->current.exposure = value;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_SetExposureCnt(int32_t cam, int32_t countMinus1, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetExposureCnt", Args({cam, countMinus1, timeoutMs}));
  Camera* c = OpenCamera(call.lib, cam);
  if (!c) return kNotConnected;
  // countMinus1 of 0 means one exposure. Values 0 to kCountMax are accepted.
  if (countMinus1 < 0 || countMinus1 > kCountMax) return kCountRefused;
  c->current.count = countMinus1;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_SetGain(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetGain", Args({cam, tap, value, timeoutMs}));
  Camera* c = OpenCamera(call.lib, cam);
  if (!c) return kNotConnected;
  // Only tap 1 exists; any other tap is refused like an out-of-range value.
  if (tap != 1 || value < 0 || value > kGainMax) return kBadArgument;
  c->current.gain = value;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_SetOffset(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetOffset", Args({cam, tap, value, timeoutMs}));
  Camera* c = OpenCamera(call.lib, cam);
  if (!c) return kNotConnected;
  // Negative values are refused first, so the cast to unsigned only sees 0 or more.
  if (tap != 1 || value < 0 || static_cast<uint32_t>(value) > kOffsetMax) return kBadArgument;
  c->current.offset = static_cast<uint32_t>(value);
  return 0;
}

CCSIM_EXPORT int32_t CCAM_ResetCam(int32_t cam, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_ResetCam", Args({cam, timeoutMs}));
  Camera* c = OpenCamera(call.lib, cam);
  if (!c) return kNotConnected;
  // Restores what CCAM_SaveValues last stored, or the factory Values after CcamSim_Reset.
  c->current = c->saved;
  return 0;
}

CCSIM_EXPORT int32_t CCAM_SaveValues(int32_t cam, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SaveValues", Args({cam, timeoutMs}));
  Camera* c = OpenCamera(call.lib, cam);
  if (!c) return kNotConnected;
  // The stored copy survives CCAM_ResetCam and closing. Only CcamSim_Reset replaces it.
  c->saved = c->current;
  return 0;
}

// Factory and link settings are not simulated.
CCSIM_EXPORT int32_t CCAM_SetBandwidth(int32_t cam, int32_t value, int32_t timeoutMs) {
  // These entries still log, and can be made to fail with a queued status, before answering
  // kNotSupported.
  CCSIM_ENTER("CCAM_SetBandwidth", Args({cam, value, timeoutMs}));
  return kNotSupported;
}
CCSIM_EXPORT int32_t CCAM_SetDACValue(int32_t cam, int32_t dac, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetDACValue", Args({cam, dac, value, timeoutMs}));
  return kNotSupported;
}
CCSIM_EXPORT int32_t CCAM_SetEdgeconfig(int32_t cam, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetEdgeconfig", Args({cam, value, timeoutMs}));
  return kNotSupported;
}
CCSIM_EXPORT int32_t CCAM_SetFactoryGain(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetFactoryGain", Args({cam, tap, value, timeoutMs}));
  return kNotSupported;
}
CCSIM_EXPORT int32_t CCAM_SetFactoryOffset(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  CCSIM_ENTER("CCAM_SetFactoryOffset", Args({cam, tap, value, timeoutMs}));
  return kNotSupported;
}
CCSIM_EXPORT int32_t CCAM_SetSN(int32_t cam, const char* serialNumber, int32_t timeoutMs) {
  // The serial number is appended quoted after the numbers, for example 259,500,"123". A null one
  // is left out.
  CCSIM_ENTER("CCAM_SetSN", Args({cam, timeoutMs}) + (serialNumber ? ",\"" + std::string(serialNumber) + "\"" : ""));
  return kNotSupported;
}

// ---- test-only entries ----------------------------------------------------------------------------------

CCSIM_EXPORT uint32_t CcamSim_GetLog(char* buffer, uint32_t size) {
  // Test entries lock directly instead of going through Call, so they are never logged and queued
  // faults never hit them.
  Library& lib = L();
  std::lock_guard lock(lib.mutex);
  if (buffer && size) {
    const size_t n = std::min<size_t>(lib.log.size(), size - 1);
    std::memcpy(buffer, lib.log.data(), n);
    buffer[n] = 0;
  }
  // Returns the full length even when the copy was cut. A caller can pass size 0 to learn the
  // length, then call again with length + 1.
  return static_cast<uint32_t>(lib.log.size());
}

CCSIM_EXPORT void CcamSim_ClearLog(void) {
  Library& lib = L();
  std::lock_guard lock(lib.mutex);
  lib.log.clear();
}

CCSIM_EXPORT void CcamSim_SetPresent(int32_t comPort, int32_t present) {
  Library& lib = L();
  std::lock_guard lock(lib.mutex);
  // Only affects later CCAM_Open calls; a camera that is open stays open. Ports outside 1 to
  // kPorts are ignored.
  if (comPort >= 1 && comPort <= kPorts) lib.cameras[comPort].present = present != 0;
}

CCSIM_EXPORT void CcamSim_FailNext(const char* entry, int32_t status) {
  // A null entry is ignored. Faults go to the back of the queue, and several for one entry may
  // wait. entry is copied into a std::string, so the caller's string need not live on.
  if (!entry) return;
  Library& lib = L();
  std::lock_guard lock(lib.mutex);
  lib.faults.push_back(Fault{entry, status});
}

CCSIM_EXPORT void CcamSim_Reset(void) {
  Library& lib = L();
  std::lock_guard lock(lib.mutex);
  // Value-initialising the array puts every camera back to its member defaults: present, closed,
  // and both value copies at factory values. Every handle handed out before is then no longer
  // open.
  lib.cameras = {};
  lib.log.clear();
  lib.faults.clear();
}

// Each export must have exactly the function-pointer type the headers declare, so a changed
// parameter or return type stops the build.
static_assert(std::is_same_v<decltype(&CCAM_CalculateExpoCamDuration), PCCAM_CalculateExpoCamDuration>);
static_assert(std::is_same_v<decltype(&CCAM_CalculateExpoCamValue), PCCAM_CalculateExpoCamValue>);
static_assert(std::is_same_v<decltype(&CCAM_CalculateExpoShowDuration), PCCAM_CalculateExpoShowDuration>);
static_assert(std::is_same_v<decltype(&CCAM_CalculateExpoShowValue), PCCAM_CalculateExpoShowValue>);
static_assert(std::is_same_v<decltype(&CCAM_CalculateGainFactor), PCCAM_CalculateGainFactor>);
static_assert(std::is_same_v<decltype(&CCAM_CalculateGainValue), PCCAM_CalculateGainValue>);
static_assert(std::is_same_v<decltype(&CCAM_CamlinkDLLExit), PCCAM_CamlinkDLLExit>);
static_assert(std::is_same_v<decltype(&CCAM_CamlinkDLLInit), PCCAM_CamlinkDLLInit>);
static_assert(std::is_same_v<decltype(&CCAM_Close), PCCAM_Close>);
static_assert(std::is_same_v<decltype(&CCAM_GetCameraInfo), PCCAM_GetCameraInfo>);
static_assert(std::is_same_v<decltype(&CCAM_GetCameraInfoEx), PCCAM_GetCameraInfoEx>);
static_assert(std::is_same_v<decltype(&CCAM_GetCameraSpecs), PCCAM_GetCameraSpecs>);
static_assert(std::is_same_v<decltype(&CCAM_GetCameraSpecsEx), PCCAM_GetCameraSpecsEx>);
static_assert(std::is_same_v<decltype(&CCAM_GetCanSetBinning), PCCAM_GetCanSetBinning>);
static_assert(std::is_same_v<decltype(&CCAM_GetCanSetExposureTime), PCCAM_GetCanSetExposureTime>);
static_assert(std::is_same_v<decltype(&CCAM_GetCanSetGain), PCCAM_GetCanSetGain>);
static_assert(std::is_same_v<decltype(&CCAM_GetCanSetOffset), PCCAM_GetCanSetOffset>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleBinning), PCCAM_GetPossibleBinning>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleBinningCount), PCCAM_GetPossibleBinningCount>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleBinningName), PCCAM_GetPossibleBinningName>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleExposureTime), PCCAM_GetPossibleExposureTime>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleGain), PCCAM_GetPossibleGain>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleOffset), PCCAM_GetPossibleOffset>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleOperationMode), PCCAM_GetPossibleOperationMode>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleOperationModeCount), PCCAM_GetPossibleOperationModeCount>);
static_assert(std::is_same_v<decltype(&CCAM_GetPossibleOperationModeName), PCCAM_GetPossibleOperationModeName>);
static_assert(std::is_same_v<decltype(&CCAM_Open), PCCAM_Open>);
static_assert(std::is_same_v<decltype(&CCAM_ResetCam), PCCAM_ResetCam>);
static_assert(std::is_same_v<decltype(&CCAM_SaveValues), PCCAM_SaveValues>);
static_assert(std::is_same_v<decltype(&CCAM_SetBandwidth), PCCAM_SetBandwidth>);
static_assert(std::is_same_v<decltype(&CCAM_SetDACValue), PCCAM_SetDACValue>);
static_assert(std::is_same_v<decltype(&CCAM_SetEdgeconfig), PCCAM_SetEdgeconfig>);
static_assert(std::is_same_v<decltype(&CCAM_SetExposureCnt), PCCAM_SetExposureCnt>);
static_assert(std::is_same_v<decltype(&CCAM_SetExposureTime), PCCAM_SetExposureTime>);
static_assert(std::is_same_v<decltype(&CCAM_SetFactoryGain), PCCAM_SetFactoryGain>);
static_assert(std::is_same_v<decltype(&CCAM_SetFactoryOffset), PCCAM_SetFactoryOffset>);
static_assert(std::is_same_v<decltype(&CCAM_SetGain), PCCAM_SetGain>);
static_assert(std::is_same_v<decltype(&CCAM_SetOffset), PCCAM_SetOffset>);
static_assert(std::is_same_v<decltype(&CCAM_SetOperationMode), PCCAM_SetOperationMode>);
static_assert(std::is_same_v<decltype(&CCAM_SetSN), PCCAM_SetSN>);
static_assert(std::is_same_v<decltype(&CcamSim_GetLog), PCcamSim_GetLog>);
static_assert(std::is_same_v<decltype(&CcamSim_SetPresent), PCcamSim_SetPresent>);
static_assert(std::is_same_v<decltype(&CcamSim_FailNext), PCcamSim_FailNext>);
