/*
 * Binds the serial camera library's exports at run time through one TLibraryBinding and gives each
 * export a C++ wrapper of the same name. kSvsEntryNames lists the export names in the order of the
 * private Entry enum, so an enumerator is the table position at which the binding looks a name up
 * and later hands back its address. Every wrapper goes through Call, which fetches its entry from
 * the binding and either forwards the arguments or returns that wrapper's own missing value. The
 * free functions load, unload and query the single binding, and ReleaseAtExit is handed to it as
 * its release function.
 */
#include "grabber/SVSAPI.h"

#include "grabber/LibraryBinding.h"

// Position i of this table must name the export that Entry value i stands for, since the wrappers
// fetch by Entry and the binding resolves by position; a new entry goes in at the same place in
// both lists.
const char* const kSvsEntryNames[kSvsEntryCount] = {
    "CCAM_CalculateExpoCamDuration", "CCAM_CalculateExpoCamValue", "CCAM_CalculateExpoShowDuration",
    "CCAM_CalculateExpoShowValue", "CCAM_CalculateGainFactor", "CCAM_CalculateGainValue",
    "CCAM_CamlinkDLLExit", "CCAM_CamlinkDLLInit", "CCAM_Close", "CCAM_GetCameraInfo", "CCAM_GetCameraInfoEx",
    "CCAM_GetCameraSpecs", "CCAM_GetCameraSpecsEx", "CCAM_GetCanSetBinning", "CCAM_GetCanSetExposureTime",
    "CCAM_GetCanSetGain", "CCAM_GetCanSetOffset", "CCAM_GetPossibleBinning", "CCAM_GetPossibleBinningCount",
    "CCAM_GetPossibleBinningName", "CCAM_GetPossibleExposureTime", "CCAM_GetPossibleGain",
    "CCAM_GetPossibleOffset", "CCAM_GetPossibleOperationMode", "CCAM_GetPossibleOperationModeCount",
    "CCAM_GetPossibleOperationModeName", "CCAM_Open", "CCAM_ResetCam", "CCAM_SaveValues", "CCAM_SetBandwidth",
    "CCAM_SetDACValue", "CCAM_SetEdgeconfig", "CCAM_SetExposureCnt", "CCAM_SetExposureTime",
    "CCAM_SetFactoryGain", "CCAM_SetFactoryOffset", "CCAM_SetGain", "CCAM_SetOffset", "CCAM_SetOperationMode",
    "CCAM_SetSN",
};

namespace {

// Table positions only, in the order of kSvsEntryNames; nothing converts them back to names.
enum Entry : std::size_t {
  eCalculateExpoCamDuration, eCalculateExpoCamValue, eCalculateExpoShowDuration, eCalculateExpoShowValue,
  eCalculateGainFactor, eCalculateGainValue, eCamlinkDLLExit, eCamlinkDLLInit, eClose, eGetCameraInfo,
  eGetCameraInfoEx, eGetCameraSpecs, eGetCameraSpecsEx, eGetCanSetBinning, eGetCanSetExposureTime,
  eGetCanSetGain, eGetCanSetOffset, eGetPossibleBinning, eGetPossibleBinningCount, eGetPossibleBinningName,
  eGetPossibleExposureTime, eGetPossibleGain, eGetPossibleOffset, eGetPossibleOperationMode,
  eGetPossibleOperationModeCount, eGetPossibleOperationModeName, eOpen, eResetCam, eSaveValues, eSetBandwidth,
  eSetDACValue, eSetEdgeconfig, eSetExposureCnt, eSetExposureTime, eSetFactoryGain, eSetFactoryOffset,
  eSetGain, eSetOffset, eSetOperationMode, eSetSN,
};
// The last enumerator must be the count minus one, 39 for 40 entries, so an enumerator added or
// dropped without changing kSvsEntryCount stops the build.
static_assert(eSetSN + 1 == kSvsEntryCount);

// Declared ahead of gBinding so the binding's constructor can take its address; defined after it
// because its body needs gBinding.
void ReleaseAtExit();
// constinit makes this a constant initialisation, done before any dynamic initialiser in another
// unit could reach a wrapper or LoadSvsLibrary.
constinit TLibraryBinding<kSvsEntryCount> gBinding(kSvsLibraryName, kSvsEntryNames, &ReleaseAtExit);
void ReleaseAtExit() { gBinding.Unload(); }

// Calls the entry when it is bound, else answers missing.
template <typename Fn, typename R, typename... Args>
R Call(Entry entry, R missing, Args... args) {
  // Get yields a null pointer both for an unbound library and for an entry the library lacks, and
  // the caller cannot tell which.
  Fn fn = gBinding.Get<Fn>(entry);
  // Example: with the library not loaded, CCAM_Close(3) returns kCcamMissing, -1, and nothing is
  // called.
  return fn ? fn(args...) : missing;
}

}  // namespace

// Each call retries a failed load, so a caller may call this before every use.
bool LoadSvsLibrary() { return gBinding.Load(); }
// After this every wrapper answers its missing value until the next successful load.
bool UnloadSvsLibrary() { return gBinding.Unload(); }
bool SvsLibraryLoaded() { return gBinding.Loaded(); }
// The load result is dropped; a failed load leaves every wrapper answering its missing value until
// some later LoadSvsLibrary succeeds.
void InitSvsApiUnit() { LoadSvsLibrary(); }
// The index goes to the binding unchanged; it is a position in kSvsEntryNames.
void* SvsEntry(std::size_t index) { return gBinding.Entry(index); }

// The calculators answer 0.0 or 0 when unbound, which a caller cannot tell from a real result of
// zero.
double CCAM_CalculateExpoCamDuration(int32_t camValue, const CCAM_RECORD* rec) {
  return Call<PCCAM_CalculateExpoCamDuration>(eCalculateExpoCamDuration, 0.0, camValue, rec);
}
// The duration is passed by pointer, so the library may write back into the caller's variable.
int32_t CCAM_CalculateExpoCamValue(double* microseconds, const CCAM_RECORD* rec) {
  return Call<PCCAM_CalculateExpoCamValue>(eCalculateExpoCamValue, 0, microseconds, rec);
}
double CCAM_CalculateExpoShowDuration(int32_t lines, const CCAM_RECORD* rec) {
  return Call<PCCAM_CalculateExpoShowDuration>(eCalculateExpoShowDuration, 0.0, lines, rec);
}
int32_t CCAM_CalculateExpoShowValue(double* microseconds, const CCAM_RECORD* rec) {
  return Call<PCCAM_CalculateExpoShowValue>(eCalculateExpoShowValue, 0, microseconds, rec);
}
double CCAM_CalculateGainFactor(int32_t gainValue, const CCAM_RECORD* rec) {
  return Call<PCCAM_CalculateGainFactor>(eCalculateGainFactor, 0.0, gainValue, rec);
}
int32_t CCAM_CalculateGainValue(double* factor, const CCAM_RECORD* rec) {
  return Call<PCCAM_CalculateGainValue>(eCalculateGainValue, 0, factor, rec);
}
// The status calls answer kCcamMissing, -1, when unbound, which differs from success, 0.
int32_t CCAM_CamlinkDLLExit() { return Call<PCCAM_CamlinkDLLExit>(eCamlinkDLLExit, kCcamMissing); }
int32_t CCAM_CamlinkDLLInit() { return Call<PCCAM_CamlinkDLLInit>(eCamlinkDLLInit, kCcamMissing); }
int32_t CCAM_Close(int32_t cam) { return Call<PCCAM_Close>(eClose, kCcamMissing, cam); }
// rec must point at a whole CCAM_RECORD whose text buffers and capacities the caller has set
// before the call.
int32_t CCAM_GetCameraInfo(int32_t cam, CCAM_RECORD* rec) {
  return Call<PCCAM_GetCameraInfo>(eGetCameraInfo, kCcamMissing, cam, rec);
}
// recordSize is passed as given; callers hand over CCAM_RECORD_SIZE, the size the static_assert
// fixes for the record.
int32_t CCAM_GetCameraInfoEx(int32_t cam, CCAM_RECORD* rec, int32_t recordSize) {
  return Call<PCCAM_GetCameraInfoEx>(eGetCameraInfoEx, kCcamMissing, cam, rec, recordSize);
}
int32_t CCAM_GetCameraSpecs(int32_t cam, CCAM_RECORD* rec) {
  return Call<PCCAM_GetCameraSpecs>(eGetCameraSpecs, kCcamMissing, cam, rec);
}
int32_t CCAM_GetCameraSpecsEx(int32_t cam, CCAM_RECORD* rec, int32_t recordSize) {
  return Call<PCCAM_GetCameraSpecsEx>(eGetCameraSpecsEx, kCcamMissing, cam, rec, recordSize);
}
int32_t CCAM_GetCanSetBinning(int32_t cam, int32_t mode, int32_t* flag) {
  return Call<PCCAM_GetCanSetBinning>(eGetCanSetBinning, kCcamMissing, cam, mode, flag);
}
int32_t CCAM_GetCanSetExposureTime(int32_t cam, int32_t mode, int32_t* flag) {
  return Call<PCCAM_GetCanSetExposureTime>(eGetCanSetExposureTime, kCcamMissing, cam, mode, flag);
}
int32_t CCAM_GetCanSetGain(int32_t cam, int32_t mode, int32_t* flag) {
  return Call<PCCAM_GetCanSetGain>(eGetCanSetGain, kCcamMissing, cam, mode, flag);
}
int32_t CCAM_GetCanSetOffset(int32_t cam, int32_t mode, int32_t* flag) {
  return Call<PCCAM_GetCanSetOffset>(eGetCanSetOffset, kCcamMissing, cam, mode, flag);
}
int32_t CCAM_GetPossibleBinning(int32_t cam, int32_t index, int32_t* binning) {
  return Call<PCCAM_GetPossibleBinning>(eGetPossibleBinning, kCcamMissing, cam, index, binning);
}
int32_t CCAM_GetPossibleBinningCount(int32_t cam, int32_t* count) {
  return Call<PCCAM_GetPossibleBinningCount>(eGetPossibleBinningCount, kCcamMissing, cam, count);
}
// size is the capacity of name in bytes, terminating zero included.
int32_t CCAM_GetPossibleBinningName(int32_t cam, int32_t binning, char* name, int32_t size) {
  return Call<PCCAM_GetPossibleBinningName>(eGetPossibleBinningName, kCcamMissing, cam, binning, name, size);
}
int32_t CCAM_GetPossibleExposureTime(int32_t cam, int32_t* minLines, int32_t* maxLines) {
  // Its missing value is 0 rather than kCcamMissing because this entry answers non-zero for valid
  // limits: an unbound library reads as no valid limits, while -1 would read as valid.
  return Call<PCCAM_GetPossibleExposureTime>(eGetPossibleExposureTime, 0, cam, minLines, maxLines);
}
int32_t CCAM_GetPossibleGain(int32_t cam, int32_t* minimum, int32_t* maximum) {
  return Call<PCCAM_GetPossibleGain>(eGetPossibleGain, kCcamMissing, cam, minimum, maximum);
}
int32_t CCAM_GetPossibleOffset(int32_t cam, int32_t* minimum, int32_t* maximum) {
  return Call<PCCAM_GetPossibleOffset>(eGetPossibleOffset, kCcamMissing, cam, minimum, maximum);
}
int32_t CCAM_GetPossibleOperationMode(int32_t cam, int32_t index, int32_t* mode) {
  return Call<PCCAM_GetPossibleOperationMode>(eGetPossibleOperationMode, kCcamMissing, cam, index, mode);
}
int32_t CCAM_GetPossibleOperationModeCount(int32_t cam, int32_t* count) {
  return Call<PCCAM_GetPossibleOperationModeCount>(eGetPossibleOperationModeCount, kCcamMissing, cam, count);
}
// As with the binning names, size bounds what the library writes into name.
int32_t CCAM_GetPossibleOperationModeName(int32_t cam, int32_t mode, char* name, int32_t size) {
  return Call<PCCAM_GetPossibleOperationModeName>(eGetPossibleOperationModeName, kCcamMissing, cam, mode, name,
                                                  size);
}
// 0 is the handle of no camera, so an unbound library reads as a camera that did not open.
int32_t CCAM_Open(int32_t comPort) { return Call<PCCAM_Open>(eOpen, 0, comPort); }
int32_t CCAM_ResetCam(int32_t cam, int32_t timeoutMs) {
  return Call<PCCAM_ResetCam>(eResetCam, kCcamMissing, cam, timeoutMs);
}
int32_t CCAM_SaveValues(int32_t cam, int32_t timeoutMs) {
  return Call<PCCAM_SaveValues>(eSaveValues, kCcamMissing, cam, timeoutMs);
}
int32_t CCAM_SetBandwidth(int32_t cam, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetBandwidth>(eSetBandwidth, kCcamMissing, cam, value, timeoutMs);
}
int32_t CCAM_SetDACValue(int32_t cam, int32_t dac, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetDACValue>(eSetDACValue, kCcamMissing, cam, dac, value, timeoutMs);
}
int32_t CCAM_SetEdgeconfig(int32_t cam, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetEdgeconfig>(eSetEdgeconfig, kCcamMissing, cam, value, timeoutMs);
}
// The count is passed as the camera counts it, from 0: one exposure is 0.
int32_t CCAM_SetExposureCnt(int32_t cam, int32_t countMinus1, int32_t timeoutMs) {
  return Call<PCCAM_SetExposureCnt>(eSetExposureCnt, kCcamMissing, cam, countMinus1, timeoutMs);
}
int32_t CCAM_SetExposureTime(int32_t cam, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetExposureTime>(eSetExposureTime, kCcamMissing, cam, value, timeoutMs);
}
int32_t CCAM_SetFactoryGain(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetFactoryGain>(eSetFactoryGain, kCcamMissing, cam, tap, value, timeoutMs);
}
int32_t CCAM_SetFactoryOffset(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetFactoryOffset>(eSetFactoryOffset, kCcamMissing, cam, tap, value, timeoutMs);
}
int32_t CCAM_SetGain(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetGain>(eSetGain, kCcamMissing, cam, tap, value, timeoutMs);
}
int32_t CCAM_SetOffset(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs) {
  return Call<PCCAM_SetOffset>(eSetOffset, kCcamMissing, cam, tap, value, timeoutMs);
}
// flags combines the CCAM_FLAG_ values by addition.
int32_t CCAM_SetOperationMode(int32_t cam, int32_t mode, int32_t flags, int32_t binning, int32_t timeoutMs) {
  return Call<PCCAM_SetOperationMode>(eSetOperationMode, kCcamMissing, cam, mode, flags, binning, timeoutMs);
}
// serialNumber is passed through as the given pointer.
int32_t CCAM_SetSN(int32_t cam, const char* serialNumber, int32_t timeoutMs) {
  return Call<PCCAM_SetSN>(eSetSN, kCcamMissing, cam, serialNumber, timeoutMs);
}
