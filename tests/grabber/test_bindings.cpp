// The run-time bindings of the driver and camera libraries, and the loader stand-in beneath them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "RunProcess.h"
#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "platform/dynlib.h"

namespace fs = std::filesystem;

namespace {

// The driver's decorated export names in table order, and the camera library's, as the system lists them.
const char* const kDecoratedDriverNames[] = {
    "_McOpenDriver@4",      "_McCloseDriver@0",      "_McCreate@8",          "_McCreateNm@8",
    "_McDelete@4",          "_McStartAcq@0",         "_McStopAcq@0",         "_McSetParamInt@12",
    "_McSetParamNmInt@12",  "_McSetParamStr@12",     "_McSetParamNmStr@12",  "_McSetParamFloat@16",
    "_McSetParamNmFloat@16", "_McSetParamInst@12",   "_McSetParamNmInst@12", "_McGetParamInt@12",
    "_McGetParamNmInt@12",  "_McGetParamStr@16",     "_McGetParamNmStr@16",  "_McGetParamFloat@12",
    "_McGetParamNmFloat@12", "_McGetParamInst@12",   "_McGetParamNmInst@12", "_McRegisterCallback@12",
    "_McWaitSignal@16",     "_McGetSignalInfo@12"};
// Each name must match the binding's camera table at the same index, so this list also fixes the
// table's order; it is sorted as the system lists the exports.
const char* const kCameraNames[] = {
    "CCAM_CalculateExpoCamDuration", "CCAM_CalculateExpoCamValue", "CCAM_CalculateExpoShowDuration",
    "CCAM_CalculateExpoShowValue", "CCAM_CalculateGainFactor", "CCAM_CalculateGainValue", "CCAM_CamlinkDLLExit",
    "CCAM_CamlinkDLLInit", "CCAM_Close", "CCAM_GetCameraInfo", "CCAM_GetCameraInfoEx", "CCAM_GetCameraSpecs",
    "CCAM_GetCameraSpecsEx", "CCAM_GetCanSetBinning", "CCAM_GetCanSetExposureTime", "CCAM_GetCanSetGain",
    "CCAM_GetCanSetOffset", "CCAM_GetPossibleBinning", "CCAM_GetPossibleBinningCount",
    "CCAM_GetPossibleBinningName", "CCAM_GetPossibleExposureTime", "CCAM_GetPossibleGain",
    "CCAM_GetPossibleOffset", "CCAM_GetPossibleOperationMode", "CCAM_GetPossibleOperationModeCount",
    "CCAM_GetPossibleOperationModeName", "CCAM_Open", "CCAM_ResetCam", "CCAM_SaveValues", "CCAM_SetBandwidth",
    "CCAM_SetDACValue", "CCAM_SetEdgeconfig", "CCAM_SetExposureCnt", "CCAM_SetExposureTime", "CCAM_SetFactoryGain",
    "CCAM_SetFactoryOffset", "CCAM_SetGain", "CCAM_SetOffset", "CCAM_SetOperationMode", "CCAM_SetSN"};

// Turns a decorated export name into the plain one. For example, "_McGetParamStr@16" first loses
// its leading character and then everything from the '@', which gives "McGetParamStr". A name
// without '@' keeps everything after its first character, because find returns npos and substr
// then takes the rest.
std::string Undecorated(std::string name) {
  name.erase(0, 1);                 // leading underscore
  return name.substr(0, name.find('@'));  // argument-size suffix
}

// A fresh empty folder below the test's temporary directory.
fs::path EmptyFolder(const std::string& name) {
  // The process id keeps apart the folders of test processes that run at the same time. remove_all
  // first clears anything an earlier, aborted run with the same id left behind, so the caller
  // always gets an empty folder.
  const fs::path dir = fs::path(testing::TempDir()) / ("kel_grabber_" + name + "_" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

}  // namespace

// Known library names map to their sonames whatever their letter case ("ConvCamDll.dll" maps like
// an upper-case name). Names that are already Linux names, and absolute paths, pass through
// unchanged.
TEST(DynLib, MapsWindowsLibraryNamesToSonames) {
  const struct {
    const char* windows;
    const char* linux;
  } cases[] = {
      {"MULTICAM.DLL", "libmulticam.so"},     {"ConvCamDll.dll", "libconvcam.so"},
      {"TWAIN_32.DLL", "libtwaindsm.so.2"},   {"MAPI32.DLL", "libmapi32.so"},
      {"libfoo.so.1", "libfoo.so.1"},         {"/opt/x/libbar.so", "/opt/x/libbar.so"},
      {"dir\\X.DLL", "dir\\X.DLL"},  // not a plain library name: left for the loader to refuse
  };
  // The Windows name goes into the failure message, so a failing case names itself.
  for (const auto& c : cases) EXPECT_EQ(DynLib::SonameOf(c.windows), c.linux) << c.windows;
}

// The captured stderr must stay empty: no failed load and no call on a null module may print
// anything.
TEST(DynLib, NeverLoadsFromARelativeFolder) {
  // A planted library in the current directory must not be found through a relative path.
  testing::internal::CaptureStderr();
  EXPECT_EQ(DynLib::Load("./libmulticam.so"), nullptr);
  EXPECT_EQ(DynLib::Load("sim/libmulticam.so"), nullptr);
  EXPECT_EQ(DynLib::Load("NOSUCHLIBRARY.DLL"), nullptr);
  // A null module is accepted. Symbol finds nothing, and Free reports false instead of failing.
  EXPECT_EQ(DynLib::Symbol(nullptr, "McOpenDriver"), nullptr);
  EXPECT_FALSE(DynLib::Free(nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a missing library shows nothing";
}

TEST(DynLib, ExitProcIsRegisteredOnce) {
  // This runs in a process of its own because a registered exit procedure only runs when that
  // process ends. The expected output shows the second registration refused (0), and "exit proc"
  // printed exactly once, after every step.
  const ProcessResult r = RunProcess({KEL_LOAD_PROBE, "exit-proc"}, {});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "first 1\nsecond 0\nexit proc\n");
}

TEST(MultiCamBinding, EntryTableIsTheDecoratedTableWithoutDecoration) {
  // The 26 decorated names plus McSetParamPtr, which has no decorated form, make the 27 entries of
  // the bound table; McSetParamPtr sits last.
  ASSERT_EQ(std::size(kDecoratedDriverNames) + 1, kMultiCamEntryCount);
  for (size_t i = 0; i < std::size(kDecoratedDriverNames); ++i)
    EXPECT_EQ(kMultiCamEntryNames[i], Undecorated(kDecoratedDriverNames[i])) << i;
  EXPECT_STREQ(kMultiCamEntryNames[kMultiCamEntryCount - 1], "McSetParamPtr");
  // The camera table must equal kCameraNames entry for entry, order included, so an entry index
  // means the same export in both.
  ASSERT_EQ(std::size(kCameraNames), kSvsEntryCount);
  for (size_t i = 0; i < kSvsEntryCount; ++i) EXPECT_STREQ(kSvsEntryNames[i], kCameraNames[i]) << i;
}

TEST(MultiCamBinding, SimulatorsExportEveryEntry) {
  // Both simulators must resolve every entry of both tables. Unloading afterwards must report
  // success.
  ASSERT_TRUE(LoadMultiCamLibrary());
  ASSERT_TRUE(LoadSvsLibrary());
  for (size_t i = 0; i < kMultiCamEntryCount; ++i) EXPECT_NE(MultiCamEntry(i), nullptr) << kMultiCamEntryNames[i];
  for (size_t i = 0; i < kSvsEntryCount; ++i) EXPECT_NE(SvsEntry(i), nullptr) << kSvsEntryNames[i];
  EXPECT_TRUE(UnloadMultiCamLibrary());
  EXPECT_TRUE(UnloadSvsLibrary());
}

// A load followed by an unload leaves every entry null, so each wrapper must check its binding
// instead of calling through a null pointer.
TEST(MultiCamBinding, UnboundWrappersFailWithoutCalling) {
  ASSERT_TRUE(LoadMultiCamLibrary());
  ASSERT_TRUE(LoadSvsLibrary());
  ASSERT_TRUE(UnloadMultiCamLibrary());
  ASSERT_TRUE(UnloadSvsLibrary());
  EXPECT_FALSE(MultiCamLibraryLoaded());
  EXPECT_FALSE(SvsLibraryLoaded());
  for (size_t i = 0; i < kMultiCamEntryCount; ++i) EXPECT_EQ(MultiCamEntry(i), nullptr);
  // The outputs are preset to values a real call would overwrite, so the checks show that an
  // unbound wrapper touches none of them.
  int32_t value = 12345;
  char text[8] = "x";
  MCHANDLE h = 0;
  EXPECT_EQ(McOpenDriver(nullptr), MC_NOT_SUPPORTED);
  EXPECT_EQ(McCreate(0x8009FFFF, &h), MC_NOT_SUPPORTED);
  EXPECT_EQ(McGetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_COUNT, &value), MC_NOT_SUPPORTED);
  EXPECT_EQ(value, 12345) << "an unbound read writes nothing";
  EXPECT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_BOARD_NAME, text, sizeof text), MC_NOT_SUPPORTED);
  EXPECT_EQ(McSetParamPtr(1, MCP_SURF_ADDRESS, text), MC_NOT_SUPPORTED);
  // Unbound camera wrappers give a failure value that fits each call: CCAM_Open gives no handle
  // (0), status calls give kCcamMissing, the calculations give 0, and the exposure limits give 0,
  // which means not valid.
  EXPECT_EQ(CCAM_Open(1), 0);
  EXPECT_EQ(CCAM_Close(0x101), kCcamMissing);
  EXPECT_EQ(CCAM_SaveValues(0x101, 200), kCcamMissing);
  double us = 100;
  EXPECT_EQ(CCAM_CalculateExpoCamDuration(10, nullptr), 0.0);
  EXPECT_EQ(CCAM_CalculateExpoCamValue(&us, nullptr), 0);
  int32_t lo = 0, hi = 0;
  EXPECT_EQ(CCAM_GetPossibleExposureTime(0x101, &lo, &hi), 0) << "0: no valid limits";
}

// Unloading the camera library before any load must succeed and leave it unloaded. A second driver
// load keeps the first binding, so entry 0 keeps its address. Both unloads succeed, including the
// one with nothing left to free.
TEST(MultiCamBinding, LoadIsIdempotentAndUnloadWithoutLoadSucceeds) {
  EXPECT_TRUE(UnloadSvsLibrary());
  EXPECT_FALSE(SvsLibraryLoaded());
  ASSERT_TRUE(LoadMultiCamLibrary());
  void* first = MultiCamEntry(0);
  ASSERT_TRUE(LoadMultiCamLibrary());
  EXPECT_EQ(MultiCamEntry(0), first);
  EXPECT_TRUE(UnloadMultiCamLibrary());
  EXPECT_TRUE(UnloadMultiCamLibrary());
}

TEST(MultiCamBinding, SettingsRootKeyFollowsTheDeliverable) {
  // The root key changes with the deliverable. The test ends by setting the data source again, so
  // later tests in this process see the default root.
  EXPECT_EQ(SettingsRootKey(), "\\SOFTWARE\\Kelbrook\\Brisvane\\") << "the data source is the default";
  SetDeliverable(TKelDeliverable::CaptureApplication);
  EXPECT_EQ(SettingsRootKey(), "\\SOFTWARE\\Kelbrook\\Lumora\\");
  SetDeliverable(TKelDeliverable::DataSource);
  EXPECT_EQ(SettingsRootKey(), "\\SOFTWARE\\Kelbrook\\Brisvane\\");
}

// ---- in a process of their own -------------------------------------------------------------------------

TEST(MultiCamBindingProcess, MissingLibraryFailsSilentlyAndIsFoundLater) {
  // LD_LIBRARY_PATH names only this empty folder, so the child's first load finds no driver
  // library. The board-file variable is set empty for the child.
  const fs::path dir = EmptyFolder("late");
  const ProcessResult r =
      RunProcess({KEL_LOAD_PROBE, "absent-then-present", dir.string(), KEL_SIM_MULTICAM},
                 {{"LD_LIBRARY_PATH", dir.string()}, {"MULTICAM_SIM_CONFIG", ""}});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The failed first load reports 0 and leaves the binding unloaded. After the copy, the same
  // process loads the library (1) and opens the driver with status 0.
  EXPECT_EQ(r.out, "first 0\nloaded 0\nsecond 1\nopen 0\n");
  EXPECT_EQ(r.err, "") << "nothing is shown for the missing library";
  fs::remove_all(dir);
}

TEST(MultiCamBindingProcess, ReloadAndExitFreeTheLibraryOnceEach) {
  // With MCSIM_TRACE_LOAD set, the simulator writes a line to stderr each time it is mapped or
  // unmapped; the counts below read those lines.
  const ProcessResult r = RunProcess({KEL_LOAD_PROBE, "reload-exit"},
                                     {{"LD_LIBRARY_PATH", KEL_SIM_DIR}, {"MCSIM_TRACE_LOAD", "1"}});
  ASSERT_FALSE(r.timedOut) << "the exit must not hang";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "load 1\nload again 1\nunload 1\nunload again 1\nload 1\nopen 0\n");
  // Trace of the steps: the first load maps (1); the second load does nothing; the unload unmaps
  // (1); the second unload does nothing; the third load maps (2); the release at exit unmaps (2).
  // Two of each means no free is lost and none is doubled.
  EXPECT_EQ(CountOf(r.err, "libmulticam: loaded"), 2) << r.err;
  EXPECT_EQ(CountOf(r.err, "libmulticam: unloaded"), 2) << r.err;
}

// Found through a search path with ".." in it (as an installed data source reaches the driver through its run
// path), the driver records its camera folder as a plain absolute path.
TEST(MultiCamBindingProcess, TheRecordedCameraFolderIsANormalisedPath) {
  const fs::path registry = EmptyFolder("camera_folder");
  // The search path goes up and back down into the same folder, so /a/sim becomes /a/sim/../sim.
  const fs::path roundabout = fs::path(KEL_SIM_DIR) / ".." / fs::path(KEL_SIM_DIR).filename();
  const ProcessResult r = RunProcess({KEL_LOAD_PROBE, "camera-folder"},
                                     {{"LD_LIBRARY_PATH", roundabout.string()},
                                      {"KELBROOK_REGISTRY_DIR", registry.string()},
                                      {"MULTICAM_SIM_CONFIG", ""}});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // weakly_canonical removes the "..", so the expected value is the "cameras" subfolder of the
  // simulator folder as a plain absolute path.
  const std::string expected = (fs::weakly_canonical(KEL_SIM_DIR) / "cameras").string();
  EXPECT_EQ(r.out, "open 0\nfolder " + expected + "\n");
  fs::remove_all(registry);
}

TEST(MultiCamBindingProcess, MissingEntriesAnswerNotSupported) {
  const ProcessResult r = RunProcess({KEL_LOAD_PROBE, "partial"}, {{"LD_LIBRARY_PATH", KEL_PARTIAL_DIR}});
  ASSERT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // With only two entries exported, 25 of the 27 are missing. Opening still works (0), while
  // create and the parameter read return -7, the not-supported status.
  EXPECT_EQ(r.out, "load 1\nmissing 25\nopen 0\ncreate -7\nget -7\n");
}

TEST(MultiCamBindingProcess, CaptureApplicationStartBindsBothLibraries) {
  const ProcessResult r = RunProcess({KEL_LOAD_PROBE, "init"}, {{"LD_LIBRARY_PATH", KEL_SIM_DIR}});
  ASSERT_FALSE(r.timedOut);
  // Nothing is bound before the two unit initialisers run, and both libraries are bound after
  // them.
  EXPECT_EQ(r.out, "before 0 0\nafter 1 1\n");
}
