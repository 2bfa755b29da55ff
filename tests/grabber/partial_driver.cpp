// A driver library that exports only two of its entries, for the binding's missing-entry behaviour.
#include "grabber/MultiCamDefs.h"

extern "C" __attribute__((visibility("default"))) MCSTATUS McOpenDriver(const char*) { return 0; }
extern "C" __attribute__((visibility("default"))) MCSTATUS McCloseDriver(void) { return 0; }
