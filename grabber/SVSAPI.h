// Binding of the serial camera library CONVCAMDLL.DLL, loaded at run time.
//
// The wrappers below are named after the library's entries. While the library is not bound, or when it
// lacks an entry, a wrapper does nothing: status calls answer -1, CCAM_Open 0 (no camera), the
// calculators 0, and CCAM_GetPossibleExposureTime 0 (no valid limits).
#pragma once

#include <cstddef>

#include "grabber/SVSAPIDefs.h"

constexpr const char* kSvsLibraryName = "CONVCAMDLL.DLL";
constexpr int32_t kCcamMissing = -1;
constexpr std::size_t kSvsEntryCount = 40;
extern const char* const kSvsEntryNames[kSvsEntryCount];

// Binds the library and returns whether it is bound; a no-op when it already is. A failure is silent
// and retried by the next call.
bool LoadSvsLibrary();
// Frees the library when it is bound and forgets its entries; true when it is not bound afterwards.
bool UnloadSvsLibrary();
bool SvsLibraryLoaded();
// Capture application start-up: binds the library before any window exists.
void InitSvsApiUnit();
// The looked-up entry at table position index, or null.
void* SvsEntry(std::size_t index);

double CCAM_CalculateExpoCamDuration(int32_t camValue, const CCAM_RECORD* rec);
int32_t CCAM_CalculateExpoCamValue(double* microseconds, const CCAM_RECORD* rec);
double CCAM_CalculateExpoShowDuration(int32_t lines, const CCAM_RECORD* rec);
int32_t CCAM_CalculateExpoShowValue(double* microseconds, const CCAM_RECORD* rec);
double CCAM_CalculateGainFactor(int32_t gainValue, const CCAM_RECORD* rec);
int32_t CCAM_CalculateGainValue(double* factor, const CCAM_RECORD* rec);
int32_t CCAM_CamlinkDLLExit();
int32_t CCAM_CamlinkDLLInit();
int32_t CCAM_Close(int32_t cam);
int32_t CCAM_GetCameraInfo(int32_t cam, CCAM_RECORD* rec);
int32_t CCAM_GetCameraInfoEx(int32_t cam, CCAM_RECORD* rec, int32_t recordSize);
int32_t CCAM_GetCameraSpecs(int32_t cam, CCAM_RECORD* rec);
int32_t CCAM_GetCameraSpecsEx(int32_t cam, CCAM_RECORD* rec, int32_t recordSize);
int32_t CCAM_GetCanSetBinning(int32_t cam, int32_t mode, int32_t* flag);
int32_t CCAM_GetCanSetExposureTime(int32_t cam, int32_t mode, int32_t* flag);
int32_t CCAM_GetCanSetGain(int32_t cam, int32_t mode, int32_t* flag);
int32_t CCAM_GetCanSetOffset(int32_t cam, int32_t mode, int32_t* flag);
int32_t CCAM_GetPossibleBinning(int32_t cam, int32_t index, int32_t* binning);
int32_t CCAM_GetPossibleBinningCount(int32_t cam, int32_t* count);
int32_t CCAM_GetPossibleBinningName(int32_t cam, int32_t binning, char* name, int32_t size);
int32_t CCAM_GetPossibleExposureTime(int32_t cam, int32_t* minLines, int32_t* maxLines);
int32_t CCAM_GetPossibleGain(int32_t cam, int32_t* minimum, int32_t* maximum);
int32_t CCAM_GetPossibleOffset(int32_t cam, int32_t* minimum, int32_t* maximum);
int32_t CCAM_GetPossibleOperationMode(int32_t cam, int32_t index, int32_t* mode);
int32_t CCAM_GetPossibleOperationModeCount(int32_t cam, int32_t* count);
int32_t CCAM_GetPossibleOperationModeName(int32_t cam, int32_t mode, char* name, int32_t size);
int32_t CCAM_Open(int32_t comPort);
int32_t CCAM_ResetCam(int32_t cam, int32_t timeoutMs);
int32_t CCAM_SaveValues(int32_t cam, int32_t timeoutMs);
int32_t CCAM_SetBandwidth(int32_t cam, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetDACValue(int32_t cam, int32_t dac, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetEdgeconfig(int32_t cam, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetExposureCnt(int32_t cam, int32_t countMinus1, int32_t timeoutMs);
int32_t CCAM_SetExposureTime(int32_t cam, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetFactoryGain(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetFactoryOffset(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetGain(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetOffset(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
int32_t CCAM_SetOperationMode(int32_t cam, int32_t mode, int32_t flags, int32_t binning, int32_t timeoutMs);
int32_t CCAM_SetSN(int32_t cam, const char* serialNumber, int32_t timeoutMs);
