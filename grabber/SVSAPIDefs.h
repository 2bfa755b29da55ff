/* The serial camera library's C interface as this system uses it: the camera record and the signatures
 * of the exported entries. The binding (SVSAPI.h) looks the entries up at run time; the simulated
 * library (sim/) defines them. A camera is an int32 handle (0: none); a status of 0 is success. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Operation flags, combined by addition. */
#define CCAM_FLAG_REDUCED_SPEED 0x80
#define CCAM_FLAG_EXTERNAL_CLOCK 0x40
#define CCAM_FLAG_TTL_TRIGGER 0x20

#define CCAM_TEXT_CAPACITY 255
#define CCAM_NAME_BUFFER 128
#define CCAM_RECORD_SIZE 1000

/* Our own layout: the two text buffers are pointers, which need 8 bytes on 64 bits. The caller sets
 * the buffers and their capacities (bytes, the terminating zero included: the library writes at most
 * capacity - 1 characters); the library fills the rest. The record is CCAM_RECORD_SIZE bytes, the size
 * the caller passes to the fill calls; the reserved bytes are the library's. Being packed, its fields
 * are read and written by value: a reference or pointer to one of them is misaligned. */
#pragma pack(push, 1)
typedef struct CCAM_RECORD {
  char* SensorName;
  int32_t SensorNameCapacity;
  char* Text2;
  int32_t Text2Capacity;
  uint8_t ReducedSpeed;
  uint8_t ExternalClock;
  uint8_t TTLTrigger;
  int32_t Mode;
  int32_t Flags;
  int32_t Exposure;       /* camera units */
  int32_t Gain;           /* camera units */
  uint32_t Offset;        /* tenths */
  int32_t Binning;
  uint8_t LibraryReserved1[12];
  int32_t ExposureCount;  /* counted from 0 */
  uint8_t LibraryReserved2[CCAM_RECORD_SIZE - 67];
} CCAM_RECORD;
#pragma pack(pop)

typedef double (*PCCAM_CalculateExpoCamDuration)(int32_t camValue, const CCAM_RECORD* rec);
typedef int32_t (*PCCAM_CalculateExpoCamValue)(double* microseconds, const CCAM_RECORD* rec);
typedef double (*PCCAM_CalculateExpoShowDuration)(int32_t lines, const CCAM_RECORD* rec);
typedef int32_t (*PCCAM_CalculateExpoShowValue)(double* microseconds, const CCAM_RECORD* rec);
typedef double (*PCCAM_CalculateGainFactor)(int32_t gainValue, const CCAM_RECORD* rec);
typedef int32_t (*PCCAM_CalculateGainValue)(double* factor, const CCAM_RECORD* rec);
typedef int32_t (*PCCAM_CamlinkDLLExit)(void);
typedef int32_t (*PCCAM_CamlinkDLLInit)(void);
typedef int32_t (*PCCAM_Close)(int32_t cam);
typedef int32_t (*PCCAM_GetCameraInfo)(int32_t cam, CCAM_RECORD* rec);
typedef int32_t (*PCCAM_GetCameraInfoEx)(int32_t cam, CCAM_RECORD* rec, int32_t recordSize);
typedef int32_t (*PCCAM_GetCameraSpecs)(int32_t cam, CCAM_RECORD* rec);
typedef int32_t (*PCCAM_GetCameraSpecsEx)(int32_t cam, CCAM_RECORD* rec, int32_t recordSize);
typedef int32_t (*PCCAM_GetCanSetBinning)(int32_t cam, int32_t mode, int32_t* flag);
typedef int32_t (*PCCAM_GetCanSetExposureTime)(int32_t cam, int32_t mode, int32_t* flag);
typedef int32_t (*PCCAM_GetCanSetGain)(int32_t cam, int32_t mode, int32_t* flag);
typedef int32_t (*PCCAM_GetCanSetOffset)(int32_t cam, int32_t mode, int32_t* flag);
typedef int32_t (*PCCAM_GetPossibleBinning)(int32_t cam, int32_t index, int32_t* binning);
typedef int32_t (*PCCAM_GetPossibleBinningCount)(int32_t cam, int32_t* count);
typedef int32_t (*PCCAM_GetPossibleBinningName)(int32_t cam, int32_t binning, char* name, int32_t size);
/* Non-zero when the limits (in lines) are valid: the opposite of a status. */
typedef int32_t (*PCCAM_GetPossibleExposureTime)(int32_t cam, int32_t* minLines, int32_t* maxLines);
typedef int32_t (*PCCAM_GetPossibleGain)(int32_t cam, int32_t* minimum, int32_t* maximum);
typedef int32_t (*PCCAM_GetPossibleOffset)(int32_t cam, int32_t* minimum, int32_t* maximum);
typedef int32_t (*PCCAM_GetPossibleOperationMode)(int32_t cam, int32_t index, int32_t* mode);
typedef int32_t (*PCCAM_GetPossibleOperationModeCount)(int32_t cam, int32_t* count);
typedef int32_t (*PCCAM_GetPossibleOperationModeName)(int32_t cam, int32_t mode, char* name, int32_t size);
typedef int32_t (*PCCAM_Open)(int32_t comPort);
typedef int32_t (*PCCAM_ResetCam)(int32_t cam, int32_t timeoutMs);
typedef int32_t (*PCCAM_SaveValues)(int32_t cam, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetBandwidth)(int32_t cam, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetDACValue)(int32_t cam, int32_t dac, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetEdgeconfig)(int32_t cam, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetExposureCnt)(int32_t cam, int32_t countMinus1, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetExposureTime)(int32_t cam, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetFactoryGain)(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetFactoryOffset)(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetGain)(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetOffset)(int32_t cam, int32_t tap, int32_t value, int32_t timeoutMs);
typedef int32_t (*PCCAM_SetOperationMode)(int32_t cam, int32_t mode, int32_t flags, int32_t binning,
                                          int32_t timeoutMs);
typedef int32_t (*PCCAM_SetSN)(int32_t cam, const char* serialNumber, int32_t timeoutMs);

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(CCAM_RECORD) == CCAM_RECORD_SIZE);
static_assert(offsetof(CCAM_RECORD, ReducedSpeed) == 24 && offsetof(CCAM_RECORD, Mode) == 27 &&
              offsetof(CCAM_RECORD, Binning) == 47 && offsetof(CCAM_RECORD, ExposureCount) == 63);
#endif
