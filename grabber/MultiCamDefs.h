/* The frame-grabber driver's C interface as this system uses it: handles, statuses, the signal record
 * and the signatures of the exported entries. The binding (MultiCam.h) looks the entries up at run time;
 * the simulated driver (sim/) defines them. Plain C ABI on x86_64. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t MCHANDLE;
typedef int32_t MCSTATUS;

/* What the driver hands the callback: the context given at registration, the object that signalled,
 * the signal number and, for a surface signal, the surface's handle. */
typedef struct MCSIGNALINFO {
  uint32_t Context;
  MCHANDLE Instance;
  int32_t Signal;
  uint32_t SignalInfo;
} MCSIGNALINFO;

typedef void (*MCCALLBACK)(MCSIGNALINFO* info);

/* Entry signatures, in the binding's table order. */
typedef MCSTATUS (*PMcOpenDriver)(const char* instanceName);
typedef MCSTATUS (*PMcCloseDriver)(void);
typedef MCSTATUS (*PMcCreate)(uint32_t classId, MCHANDLE* instance);
typedef MCSTATUS (*PMcCreateNm)(const char* className, MCHANDLE* instance);
typedef MCSTATUS (*PMcDelete)(MCHANDLE instance);
typedef MCSTATUS (*PMcStartAcq)(void);
typedef MCSTATUS (*PMcStopAcq)(void);
typedef MCSTATUS (*PMcSetParamInt)(MCHANDLE instance, uint32_t param, int32_t value);
typedef MCSTATUS (*PMcSetParamNmInt)(MCHANDLE instance, const char* param, int32_t value);
typedef MCSTATUS (*PMcSetParamStr)(MCHANDLE instance, uint32_t param, const char* value);
typedef MCSTATUS (*PMcSetParamNmStr)(MCHANDLE instance, const char* param, const char* value);
typedef MCSTATUS (*PMcSetParamFloat)(MCHANDLE instance, uint32_t param, double value);
typedef MCSTATUS (*PMcSetParamNmFloat)(MCHANDLE instance, const char* param, double value);
typedef MCSTATUS (*PMcSetParamInst)(MCHANDLE instance, uint32_t param, MCHANDLE value);
typedef MCSTATUS (*PMcSetParamNmInst)(MCHANDLE instance, const char* param, MCHANDLE value);
typedef MCSTATUS (*PMcGetParamInt)(MCHANDLE instance, uint32_t param, int32_t* value);
typedef MCSTATUS (*PMcGetParamNmInt)(MCHANDLE instance, const char* param, int32_t* value);
typedef MCSTATUS (*PMcGetParamStr)(MCHANDLE instance, uint32_t param, char* value, uint32_t size);
typedef MCSTATUS (*PMcGetParamNmStr)(MCHANDLE instance, const char* param, char* value, uint32_t size);
typedef MCSTATUS (*PMcGetParamFloat)(MCHANDLE instance, uint32_t param, double* value);
typedef MCSTATUS (*PMcGetParamNmFloat)(MCHANDLE instance, const char* param, double* value);
typedef MCSTATUS (*PMcGetParamInst)(MCHANDLE instance, uint32_t param, MCHANDLE* value);
typedef MCSTATUS (*PMcGetParamNmInst)(MCHANDLE instance, const char* param, MCHANDLE* value);
typedef MCSTATUS (*PMcRegisterCallback)(MCHANDLE channel, MCCALLBACK callback, uint32_t context);
typedef MCSTATUS (*PMcWaitSignal)(MCHANDLE instance, int32_t signal, uint32_t timeoutMs, MCSIGNALINFO* info);
typedef MCSTATUS (*PMcGetSignalInfo)(MCHANDLE instance, int32_t signal, MCSIGNALINFO* info);
/* A pointer does not fit the 32-bit integer parameter on 64 bits: the surface address goes this way. */
typedef MCSTATUS (*PMcSetParamPtr)(MCHANDLE instance, uint32_t param, void* value);

#ifdef __cplusplus
}  /* extern "C" */

static_assert(sizeof(MCSIGNALINFO) == 16);
static_assert(offsetof(MCSIGNALINFO, Context) == 0 && offsetof(MCSIGNALINFO, Instance) == 4 &&
              offsetof(MCSIGNALINFO, Signal) == 8 && offsetof(MCSIGNALINFO, SignalInfo) == 12);
#endif
