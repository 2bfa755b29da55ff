// The data source manager already loaded in the host process, reached for notifications. Only a manager
// that is loaded is used: a second copy would not know the application.
#pragma once

#include "twain/twain.h"

class TManagerEntry {
 public:
  TManagerEntry();
  ~TManagerEntry();
  TManagerEntry(const TManagerEntry&) = delete;
  TManagerEntry& operator=(const TManagerEntry&) = delete;

  explicit operator bool() const { return Entry_ != nullptr; }
  TW_UINT16 Call(TW_IDENTITY* pOrigin, TW_IDENTITY* pDest, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                 TW_MEMREF pData) const {
    return Entry_(pOrigin, pDest, DG, DAT, MSG, pData);
  }

 private:
  void* Library_ = nullptr;
  DSMENTRYPROC Entry_ = nullptr;
};
