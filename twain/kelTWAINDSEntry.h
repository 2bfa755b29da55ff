// The front end of the data source's entry point: turns away every caller but the application that holds
// the source, lets the source's events run on MSG_PROCESSEVENT, refuses foreign data groups and hands
// everything else to the source. No exception leaves it.
#pragma once

#include "twain/twain.h"

class TTWAINSource;

TW_UINT16 SourceEntry(TTWAINSource* Source, TW_IDENTITY* pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                      TW_MEMREF pData) noexcept;
