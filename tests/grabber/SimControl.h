// Access to the simulated libraries' test-only entries, found in the copies the bindings loaded.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/dynlib.h"
#include "sim/ccamsim.h"
#include "sim/mcsim.h"

namespace simctl {

template <typename Fn>
Fn Find(const char* library, const char* name) {
  void* module = DynLib::LoadExisting(library);
  if (!module) return nullptr;
  auto fn = reinterpret_cast<Fn>(DynLib::Symbol(module, name));
  DynLib::Free(module);  // the binding keeps its own reference
  return fn;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The driver simulator's controls; valid while the driver library is bound.
struct Driver {
  PMcSim_GetLog getLog = Find<PMcSim_GetLog>("MULTICAM.DLL", "McSim_GetLog");
  PMcSim_ClearLog clearLog = Find<PMcSim_ClearLog>("MULTICAM.DLL", "McSim_ClearLog");
  PMcSim_FailNext failNext = Find<PMcSim_FailNext>("MULTICAM.DLL", "McSim_FailNext");
  PMcSim_Raise raise = Find<PMcSim_Raise>("MULTICAM.DLL", "McSim_Raise");
  PMcSim_SetSurfaceState setSurfaceState = Find<PMcSim_SetSurfaceState>("MULTICAM.DLL", "McSim_SetSurfaceState");
  PMcSim_SetNeverIdle setNeverIdle = Find<PMcSim_SetNeverIdle>("MULTICAM.DLL", "McSim_SetNeverIdle");
  PMcSim_FramesProduced framesProduced = Find<PMcSim_FramesProduced>("MULTICAM.DLL", "McSim_FramesProduced");
  PMcSim_FramesLost framesLost = Find<PMcSim_FramesLost>("MULTICAM.DLL", "McSim_FramesLost");
  PMcSim_FramesSlipped framesSlipped = Find<PMcSim_FramesSlipped>("MULTICAM.DLL", "McSim_FramesSlipped");
  PMcSim_StallNextFrame stallNextFrame = Find<PMcSim_StallNextFrame>("MULTICAM.DLL", "McSim_StallNextFrame");
  PMcSim_SignalsInjected signalsInjected = Find<PMcSim_SignalsInjected>("MULTICAM.DLL", "McSim_SignalsInjected");
  PMcSim_Reset reset = Find<PMcSim_Reset>("MULTICAM.DLL", "McSim_Reset");

  bool Ready() const {
    return getLog && clearLog && failNext && raise && setSurfaceState && framesProduced && framesLost && framesSlipped &&
           stallNextFrame && signalsInjected && reset;
  }
  std::vector<std::string> Log() const {
    std::string text(getLog(nullptr, 0) + 1, '\0');
    text.resize(getLog(text.data(), static_cast<uint32_t>(text.size())));
    return SplitLines(text);
  }
};

// The camera-library simulator's controls; valid while the camera library is bound.
struct Cameras {
  PCcamSim_GetLog getLog = Find<PCcamSim_GetLog>("CONVCAMDLL.DLL", "CcamSim_GetLog");
  PCcamSim_ClearLog clearLog = Find<PCcamSim_ClearLog>("CONVCAMDLL.DLL", "CcamSim_ClearLog");
  PCcamSim_SetPresent setPresent = Find<PCcamSim_SetPresent>("CONVCAMDLL.DLL", "CcamSim_SetPresent");
  PCcamSim_FailNext failNext = Find<PCcamSim_FailNext>("CONVCAMDLL.DLL", "CcamSim_FailNext");
  PCcamSim_Reset reset = Find<PCcamSim_Reset>("CONVCAMDLL.DLL", "CcamSim_Reset");

  bool Ready() const { return getLog && clearLog && setPresent && failNext && reset; }
  std::vector<std::string> Log() const {
    std::string text(getLog(nullptr, 0) + 1, '\0');
    text.resize(getLog(text.data(), static_cast<uint32_t>(text.size())));
    return SplitLines(text);
  }
};

// Sets an environment variable for the scope (tests of one process may run one after another).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// Writes a board file into Dir (the cameras folder, then one configuration text per board) and points the
// simulated driver at it for as long as the returned guard lives.
template <typename... Boards>
std::unique_ptr<ScopedEnv> UseBoardFile(const std::filesystem::path& Dir, const std::string& Cameras,
                                        const Boards&... boards) {
  std::string text = "cameras = " + Cameras + "\n";
  ((text += "[board]\n" + std::string(boards)), ...);
  std::ofstream(Dir / "boards.conf") << text;
  return std::make_unique<ScopedEnv>("MULTICAM_SIM_CONFIG", (Dir / "boards.conf").string());
}

}  // namespace simctl
