/*
 * Reads and writes the five source slots with bounds checks; setting slot 0 also records that
 * image's size as the source size.
 */
#include "kelImageKernel.h"

#include "kelImage.h"

TkelImage* TkelImageKernel::GetSourceImage(int Index) const {
  // As unsigned, a negative Index becomes huge, so one comparison rejects both ends.
  if (static_cast<unsigned>(Index) >= static_cast<unsigned>(kSourceCount)) return nullptr;
  return Sources_[static_cast<unsigned>(Index)];
}

void TkelImageKernel::SetSourceImage(int Index, TkelImage* Image) {
  if (static_cast<unsigned>(Index) >= static_cast<unsigned>(kSourceCount)) return;
  Sources_[static_cast<unsigned>(Index)] = Image;
  if (Index == 0) {
    SourceHeight_ = Image ? Image->Height() : 0;
    SourceWidth_ = Image ? Image->Width() : 0;
  }
}
