// Binding of the frame-grabber driver library MULTICAM.DLL, loaded at run time, and the settings root key
// of the deliverable.
//
// Every driver call goes through the wrappers below, named after the driver's entries: while the library
// is not bound, or when it lacks an entry, a wrapper does nothing and answers MC_NOT_SUPPORTED.
// Loading, unloading and the calls happen on the user-interface thread.
#pragma once

#include <cstddef>
#include <string>

#include "grabber/MultiCamDefs.h"

// ---- the deliverable's settings root key ---------------------------------------------------------------
enum class TKelDeliverable { DataSource, CaptureApplication };
constexpr const char* kDataSourceRootKey = "\\SOFTWARE\\Kelbrook\\Brisvane\\";
constexpr const char* kCaptureApplicationRootKey = "\\SOFTWARE\\Kelbrook\\Lumora\\";
// The capture application declares itself at start, before any window exists; the data source is the
// default.
void SetDeliverable(TKelDeliverable deliverable);
TKelDeliverable Deliverable();
// "\SOFTWARE\Kelbrook\Brisvane\" in the data source, "\SOFTWARE\Kelbrook\Lumora\" in the capture
// application (below HKEY_LOCAL_MACHINE).
std::string SettingsRootKey();

// ---- binding ------------------------------------------------------------------------------------------
constexpr const char* kMultiCamLibraryName = "MULTICAM.DLL";
// Entries in table order, undecorated; the last one is the pointer-sized parameter setter.
constexpr std::size_t kMultiCamEntryCount = 27;
extern const char* const kMultiCamEntryNames[kMultiCamEntryCount];

// Binds the library and returns whether it is bound; a no-op when it already is. A failure is silent
// and retried by the next call.
bool LoadMultiCamLibrary();
// Frees the library when it is bound and forgets its entries; true when it is not bound afterwards.
bool UnloadMultiCamLibrary();
bool MultiCamLibraryLoaded();
// Capture application start-up: binds the library before any window exists.
void InitMultiCamUnit();
// The looked-up entry at table position index, or null (for tests and diagnostics).
void* MultiCamEntry(std::size_t index);

// ---- wrappers -----------------------------------------------------------------------------------------
MCSTATUS McOpenDriver(const char* instanceName);
MCSTATUS McCloseDriver();
MCSTATUS McCreate(uint32_t classId, MCHANDLE* instance);
MCSTATUS McCreateNm(const char* className, MCHANDLE* instance);
MCSTATUS McDelete(MCHANDLE instance);
MCSTATUS McStartAcq();
MCSTATUS McStopAcq();
MCSTATUS McSetParamInt(MCHANDLE instance, uint32_t param, int32_t value);
MCSTATUS McSetParamNmInt(MCHANDLE instance, const char* param, int32_t value);
MCSTATUS McSetParamStr(MCHANDLE instance, uint32_t param, const char* value);
MCSTATUS McSetParamNmStr(MCHANDLE instance, const char* param, const char* value);
MCSTATUS McSetParamFloat(MCHANDLE instance, uint32_t param, double value);
MCSTATUS McSetParamNmFloat(MCHANDLE instance, const char* param, double value);
MCSTATUS McSetParamInst(MCHANDLE instance, uint32_t param, MCHANDLE value);
MCSTATUS McSetParamNmInst(MCHANDLE instance, const char* param, MCHANDLE value);
MCSTATUS McGetParamInt(MCHANDLE instance, uint32_t param, int32_t* value);
MCSTATUS McGetParamNmInt(MCHANDLE instance, const char* param, int32_t* value);
MCSTATUS McGetParamStr(MCHANDLE instance, uint32_t param, char* value, uint32_t size);
MCSTATUS McGetParamNmStr(MCHANDLE instance, const char* param, char* value, uint32_t size);
MCSTATUS McGetParamFloat(MCHANDLE instance, uint32_t param, double* value);
MCSTATUS McGetParamNmFloat(MCHANDLE instance, const char* param, double* value);
MCSTATUS McGetParamInst(MCHANDLE instance, uint32_t param, MCHANDLE* value);
MCSTATUS McGetParamNmInst(MCHANDLE instance, const char* param, MCHANDLE* value);
MCSTATUS McRegisterCallback(MCHANDLE channel, MCCALLBACK callback, uint32_t context);
MCSTATUS McWaitSignal(MCHANDLE instance, int32_t signal, uint32_t timeoutMs, MCSIGNALINFO* info);
MCSTATUS McGetSignalInfo(MCHANDLE instance, int32_t signal, MCSIGNALINFO* info);
MCSTATUS McSetParamPtr(MCHANDLE instance, uint32_t param, void* value);
