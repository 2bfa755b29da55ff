// Selects a board and channel of the component for a scope and selects the previous pair again when the
// scope is left, however it is left.
#pragma once

#include <cstdint>

#include "grabber/kelMultiCam.h"

class TChannelScope {
 public:
  TChannelScope(TkelMultiCam& MultiCam, int32_t Board, int32_t Channel)
      : MultiCam_(MultiCam), Board_(MultiCam.BoardIndex()), Channel_(MultiCam.ChannelIndex()) {
    Select(Board, Channel);
  }
  ~TChannelScope() {
    try {
      Select(Board_, Channel_);
    } catch (...) {
      // The component records the board before the driver call that may fail: its selection is back.
    }
  }
  TChannelScope(const TChannelScope&) = delete;
  TChannelScope& operator=(const TChannelScope&) = delete;

 private:
  void Select(int32_t Board, int32_t Channel) {
    if (MultiCam_.BoardIndex() != Board) MultiCam_.SetBoardIndex(Board);
    if (MultiCam_.ChannelIndex() != Channel) MultiCam_.SetChannelIndex(Channel);
  }

  TkelMultiCam& MultiCam_;
  int32_t Board_;
  int32_t Channel_;
};
