/*
 * Keeps the process-wide deliverable that picks the settings root key, and binds the driver
 * library at run time through a single TLibraryBinding. Each exported wrapper hands its arguments
 * to Call, which fetches the typed entry by its Entry position and answers MC_NOT_SUPPORTED while
 * the library is unbound or lacks that entry. LoadMultiCamLibrary must succeed before a wrapper
 * reaches the driver. Unload clears the entry table, so wrappers called afterwards fall back to
 * MC_NOT_SUPPORTED instead of calling freed code.
 */
#include "grabber/MultiCam.h"

#include <atomic>

#include "grabber/MCParams.h"
#include "grabber/LibraryBinding.h"

// ---- settings root key --------------------------------------------------------------------------------

namespace {
// Atomic, so SetDeliverable and readers on other threads stay well defined; until SetDeliverable
// runs, SettingsRootKey gives the data source key.
std::atomic<TKelDeliverable> gDeliverable{TKelDeliverable::DataSource};
}

void SetDeliverable(TKelDeliverable deliverable) { gDeliverable = deliverable; }
TKelDeliverable Deliverable() { return gDeliverable; }

std::string SettingsRootKey() {
  // Every value other than CaptureApplication, including DataSource, yields the data source key as
  // a new string.
  return gDeliverable == TKelDeliverable::CaptureApplication ? kCaptureApplicationRootKey : kDataSourceRootKey;
}

// ---- binding ------------------------------------------------------------------------------------------

const char* const kMultiCamEntryNames[kMultiCamEntryCount] = {
    "McOpenDriver",      "McCloseDriver",      "McCreate",           "McCreateNm",       "McDelete",
    "McStartAcq",        "McStopAcq",          "McSetParamInt",      "McSetParamNmInt",  "McSetParamStr",
    "McSetParamNmStr",   "McSetParamFloat",    "McSetParamNmFloat",  "McSetParamInst",   "McSetParamNmInst",
    "McGetParamInt",     "McGetParamNmInt",    "McGetParamStr",      "McGetParamNmStr",  "McGetParamFloat",
    "McGetParamNmFloat", "McGetParamInst",     "McGetParamNmInst",   "McRegisterCallback", "McWaitSignal",
    "McGetSignalInfo",   "McSetParamPtr",
};

namespace {

// Each enumerator is a position in kMultiCamEntryNames and must keep the same order: for example
// eSetParamPtr is 26, the index of "McSetParamPtr", the 27th name.
enum Entry : std::size_t {
  eOpenDriver, eCloseDriver, eCreate, eCreateNm, eDelete, eStartAcq, eStopAcq, eSetParamInt, eSetParamNmInt,
  eSetParamStr, eSetParamNmStr, eSetParamFloat, eSetParamNmFloat, eSetParamInst, eSetParamNmInst,
  eGetParamInt, eGetParamNmInt, eGetParamStr, eGetParamNmStr, eGetParamFloat, eGetParamNmFloat,
  eGetParamInst, eGetParamNmInst, eRegisterCallback, eWaitSignal, eGetSignalInfo, eSetParamPtr,
};
// Catches a wrong count only; two swapped enumerators or names still compile and would call the
// wrong entry.
static_assert(eSetParamPtr + 1 == kMultiCamEntryCount);

// Declared first so its address can go into gBinding's constructor, and defined after gBinding
// because it calls gBinding.Unload.
void ReleaseAtExit();
// constinit requires constant initialization, so the binding is set up before any dynamic
// initializer in another file could call a wrapper.
constinit TLibraryBinding<kMultiCamEntryCount> gBinding(kMultiCamLibraryName, kMultiCamEntryNames, &ReleaseAtExit);
// Registered with DynLib::RegisterExitProc by Load each time a load succeeds; on an unbound
// binding Unload only resets the state.
void ReleaseAtExit() { gBinding.Unload(); }

// Calls the entry when it is bound; MC_NOT_SUPPORTED otherwise.
template <typename Fn, typename... Args>
MCSTATUS Call(Entry entry, Args... args) {
  // Null while unbound, and also while bound when the name lookup for this entry found nothing.
  Fn fn = gBinding.Get<Fn>(entry);
  // A bound entry's status passes through unchanged, so callers cannot tell a driver
  // MC_NOT_SUPPORTED from a missing entry.
  return fn ? fn(args...) : MC_NOT_SUPPORTED;
}

}  // namespace

// Returns true at once when already bound; a failed module load changes no state, so the next call
// tries again.
bool LoadMultiCamLibrary() { return gBinding.Load(); }
// Always returns true, whether or not a module was bound.
bool UnloadMultiCamLibrary() { return gBinding.Unload(); }
bool MultiCamLibraryLoaded() { return gBinding.Loaded(); }
// At start nothing is bound yet; a reference held already is kept rather than leaked.
void InitMultiCamUnit() { LoadMultiCamLibrary(); }
// Null for an index of kMultiCamEntryCount or more, and for every index before a successful load
// or after Unload.
void* MultiCamEntry(std::size_t index) { return gBinding.Entry(index); }

// ---- wrappers -----------------------------------------------------------------------------------------

MCSTATUS McOpenDriver(const char* instanceName) { return Call<PMcOpenDriver>(eOpenDriver, instanceName); }
// Like every wrapper here, this does nothing while the library is unbound.
MCSTATUS McCloseDriver() { return Call<PMcCloseDriver>(eCloseDriver); }
MCSTATUS McCreate(uint32_t classId, MCHANDLE* instance) { return Call<PMcCreate>(eCreate, classId, instance); }
MCSTATUS McCreateNm(const char* className, MCHANDLE* instance) {
  return Call<PMcCreateNm>(eCreateNm, className, instance);
}
MCSTATUS McDelete(MCHANDLE instance) { return Call<PMcDelete>(eDelete, instance); }
MCSTATUS McStartAcq() { return Call<PMcStartAcq>(eStartAcq); }
MCSTATUS McStopAcq() { return Call<PMcStopAcq>(eStopAcq); }
MCSTATUS McSetParamInt(MCHANDLE instance, uint32_t param, int32_t value) {
  return Call<PMcSetParamInt>(eSetParamInt, instance, param, value);
}
MCSTATUS McSetParamNmInt(MCHANDLE instance, const char* param, int32_t value) {
  return Call<PMcSetParamNmInt>(eSetParamNmInt, instance, param, value);
}
MCSTATUS McSetParamStr(MCHANDLE instance, uint32_t param, const char* value) {
  return Call<PMcSetParamStr>(eSetParamStr, instance, param, value);
}
MCSTATUS McSetParamNmStr(MCHANDLE instance, const char* param, const char* value) {
  return Call<PMcSetParamNmStr>(eSetParamNmStr, instance, param, value);
}
MCSTATUS McSetParamFloat(MCHANDLE instance, uint32_t param, double value) {
  return Call<PMcSetParamFloat>(eSetParamFloat, instance, param, value);
}
MCSTATUS McSetParamNmFloat(MCHANDLE instance, const char* param, double value) {
  return Call<PMcSetParamNmFloat>(eSetParamNmFloat, instance, param, value);
}
MCSTATUS McSetParamInst(MCHANDLE instance, uint32_t param, MCHANDLE value) {
  return Call<PMcSetParamInst>(eSetParamInst, instance, param, value);
}
MCSTATUS McSetParamNmInst(MCHANDLE instance, const char* param, MCHANDLE value) {
  return Call<PMcSetParamNmInst>(eSetParamNmInst, instance, param, value);
}
MCSTATUS McGetParamInt(MCHANDLE instance, uint32_t param, int32_t* value) {
  return Call<PMcGetParamInt>(eGetParamInt, instance, param, value);
}
MCSTATUS McGetParamNmInt(MCHANDLE instance, const char* param, int32_t* value) {
  return Call<PMcGetParamNmInt>(eGetParamNmInt, instance, param, value);
}
MCSTATUS McGetParamStr(MCHANDLE instance, uint32_t param, char* value, uint32_t size) {
  return Call<PMcGetParamStr>(eGetParamStr, instance, param, value, size);
}
MCSTATUS McGetParamNmStr(MCHANDLE instance, const char* param, char* value, uint32_t size) {
  return Call<PMcGetParamNmStr>(eGetParamNmStr, instance, param, value, size);
}
MCSTATUS McGetParamFloat(MCHANDLE instance, uint32_t param, double* value) {
  return Call<PMcGetParamFloat>(eGetParamFloat, instance, param, value);
}
MCSTATUS McGetParamNmFloat(MCHANDLE instance, const char* param, double* value) {
  return Call<PMcGetParamNmFloat>(eGetParamNmFloat, instance, param, value);
}
MCSTATUS McGetParamInst(MCHANDLE instance, uint32_t param, MCHANDLE* value) {
  return Call<PMcGetParamInst>(eGetParamInst, instance, param, value);
}
MCSTATUS McGetParamNmInst(MCHANDLE instance, const char* param, MCHANDLE* value) {
  return Call<PMcGetParamNmInst>(eGetParamNmInst, instance, param, value);
}
MCSTATUS McRegisterCallback(MCHANDLE channel, MCCALLBACK callback, uint32_t context) {
  return Call<PMcRegisterCallback>(eRegisterCallback, channel, callback, context);
}
MCSTATUS McWaitSignal(MCHANDLE instance, int32_t signal, uint32_t timeoutMs, MCSIGNALINFO* info) {
  return Call<PMcWaitSignal>(eWaitSignal, instance, signal, timeoutMs, info);
}
MCSTATUS McGetSignalInfo(MCHANDLE instance, int32_t signal, MCSIGNALINFO* info) {
  return Call<PMcGetSignalInfo>(eGetSignalInfo, instance, signal, info);
}
// The pointer-sized setter, used where a parameter takes an address, such as MCP_SURF_ADDRESS for
// a surface's pixel memory.
MCSTATUS McSetParamPtr(MCHANDLE instance, uint32_t param, void* value) {
  return Call<PMcSetParamPtr>(eSetParamPtr, instance, param, value);
}
