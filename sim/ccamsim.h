/* Test-only exports of the simulated serial camera library (libconvcam.so), besides the entries of
 * grabber/SVSAPIDefs.h. Tests find them with dlsym on the loaded library; see sim/README.md. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The call log: one line per library call, each ending in '\n'; copies at most size - 1 characters and
 * a terminating zero; returns the length of the whole log. */
typedef uint32_t (*PCcamSim_GetLog)(char* buffer, uint32_t size);
typedef void (*PCcamSim_ClearLog)(void);
/* Whether a camera answers on COM port 1 … 9 (all do at first). */
typedef void (*PCcamSim_SetPresent)(int32_t comPort, int32_t present);
/* The next call of entry fails with status (a status entry) and has no effect. */
typedef void (*PCcamSim_FailNext)(const char* entry, int32_t status);
/* Puts every camera back to its factory state, closes all, clears the log and the faults. */
typedef void (*PCcamSim_Reset)(void);

#ifdef __cplusplus
}
#endif
