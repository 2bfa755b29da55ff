/* Test-only exports of the simulated frame-grabber driver (libmulticam.so), besides the driver entries
 * of grabber/MultiCamDefs.h. Tests find them with dlsym on the loaded library; see sim/README.md. */
#pragma once

#include "grabber/MultiCamDefs.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The call log: one line per driver call, oldest first, each ending in '\n'. Copies at most size - 1
 * characters and a terminating zero; returns the length of the whole log. */
typedef uint32_t (*PMcSim_GetLog)(char* buffer, uint32_t size);
typedef void (*PMcSim_ClearLog)(void);
/* The next call of entry (e.g. "McSetParamInt") whose parameter (the class id for McCreate, any for
 * other entries) equals param, or any parameter when param is MCSIM_ANY, fails with status and has no
 * effect. Several faults queue up; each hits once. */
typedef void (*PMcSim_FailNext)(const char* entry, uint32_t param, int32_t status);
/* Has the channel's acquisition thread signal `signal` with `info` as the signal information, when
 * the signal is enabled and a callback registered. */
typedef MCSTATUS (*PMcSim_Raise)(MCHANDLE channel, int32_t signal, uint32_t info);
/* Sets a surface's state as the driver would when it takes a surface back. */
typedef MCSTATUS (*PMcSim_SetSurfaceState)(MCHANDLE surface, int32_t state);
/* While on, every channel-state read answers "active". */
typedef void (*PMcSim_SetNeverIdle)(int32_t on);
/* Frames written into surfaces since the last reset, and frames lost: made by the camera while no surface
 * was free, or while the callback of an earlier frame was still running. */
typedef uint64_t (*PMcSim_FramesProduced)(void);
typedef uint64_t (*PMcSim_FramesLost)(void);
/* Frames the camera did not make because a channel's own thread was late (it woke after its timer, or its
 * own work ran long): its clock slips past them. Not lost: a board's hardware is never late so. */
typedef uint64_t (*PMcSim_FramesSlipped)(void);
/* The next frame a channel's thread writes waits this long before its pixels are written, as if that
 * thread ran late; once. */
typedef void (*PMcSim_StallNextFrame)(uint32_t microseconds);
/* Signals given with McSim_Raise that a channel's thread has finished with (its callback returned, or
 * the signal was not enabled), since the last reset: a test waits on it instead of sleeping. */
typedef uint64_t (*PMcSim_SignalsInjected)(void);
/* Whether calls are logged (on at first and after a reset). The log keeps about the last 16 MiB. */
typedef void (*PMcSim_SetLogging)(int32_t on);
/* Clears the log, the queued faults, the never-idle switch, a stall not yet taken and the frame and
 * signal counters; logging is on. */
typedef void (*PMcSim_Reset)(void);

#define MCSIM_ANY 0xFFFFFFFFu

#ifdef __cplusplus
}
#endif
