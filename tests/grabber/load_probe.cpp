// A separate process for the binding's load and exit behaviour, which depends on the library search
// path of a process and on what happens at its exit. Prints one line per step to stdout.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "platform/dynlib.h"
#include "platform/registry.h"

namespace {

void ExitProc() { std::puts("exit proc"); }

int Usage() {
  std::fputs("usage: grabber_load_probe absent-then-present DIR LIBRARY | reload-exit | partial | init | camera-folder | exit-proc\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string scenario = argv[1];
  if (scenario == "absent-then-present" && argc == 4) {
    // DIR is on LD_LIBRARY_PATH and empty: the first load fails, the second finds the copied library.
    std::printf("first %d\n", LoadMultiCamLibrary());
    std::printf("loaded %d\n", MultiCamLibraryLoaded());
    std::filesystem::copy_file(argv[3], std::filesystem::path(argv[2]) / "libmulticam.so");
    std::printf("second %d\n", LoadMultiCamLibrary());
    std::printf("open %d\n", McOpenDriver(nullptr));
    McCloseDriver();
    return 0;
  }
  if (scenario == "reload-exit") {
    std::printf("load %d\n", LoadMultiCamLibrary());
    std::printf("load again %d\n", LoadMultiCamLibrary());
    std::printf("unload %d\n", UnloadMultiCamLibrary());
    std::printf("unload again %d\n", UnloadMultiCamLibrary());
    std::printf("load %d\n", LoadMultiCamLibrary());
    std::printf("open %d\n", McOpenDriver(nullptr));
    std::fflush(stdout);
    return 0;  // the release registered at the first load frees the library once more
  }
  if (scenario == "partial") {
    // A driver library that lacks most entries.
    std::printf("load %d\n", LoadMultiCamLibrary());
    int missing = 0;
    for (std::size_t i = 0; i < kMultiCamEntryCount; ++i) missing += MultiCamEntry(i) == nullptr;
    std::printf("missing %d\n", missing);
    std::printf("open %d\n", McOpenDriver(nullptr));
    MCHANDLE h = 77;
    std::printf("create %d\n", McCreate(0x8009FFFF, &h));
    int32_t v = 0;
    std::printf("get %d\n", McGetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_COUNT, &v));
    return 0;
  }
  if (scenario == "init") {
    std::printf("before %d %d\n", MultiCamLibraryLoaded(), SvsLibraryLoaded());
    InitMultiCamUnit();
    InitSvsApiUnit();
    std::printf("after %d %d\n", MultiCamLibraryLoaded(), SvsLibraryLoaded());
    return 0;
  }
  if (scenario == "camera-folder") {
    // The driver records its camera folder at its first opening; the probe prints what it recorded.
    std::printf("open %d\n", LoadMultiCamLibrary() ? McOpenDriver(nullptr) : -1);
    McCloseDriver();
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    const bool found = reg.OpenKey("\\SOFTWARE\\Euresys\\MultiCam\\", false);
    std::printf("folder %s\n", found ? reg.ReadString("Parameters", "CAMERAS", "").c_str() : "<none>");
    return 0;
  }
  if (scenario == "exit-proc") {
    std::printf("first %d\n", DynLib::RegisterExitProc(&ExitProc));
    std::printf("second %d\n", DynLib::RegisterExitProc(&ExitProc));
    std::fflush(stdout);
    return 0;
  }
  return Usage();
}
