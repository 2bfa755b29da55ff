// TkelPxMImage: the Netpbm formats PBM, PGM and PPM, plain (text, P1 to P3) and raw (binary, P4 to P6).
// One class serves the three kinds; the kind given at construction (FF_PBM, FF_PGM or FF_PPM) is the one
// written, any of the six is read.
//
// Writing: 1-bit grey images as PBM, 8-bit grey images as PGM (maxval 255), 24-bit images as PPM; the
// compression picks plain or raw (CP_NONE: raw). Grey images go through their colour table, so the file
// shows what the image shows: a white-is-zero image is not written as its negative, and a 1-bit pixel is
// black in the PBM when its entry is dark. A lent TkelImageInfo gives the comment line (its Description,
// line breaks made spaces). A kind that does not match the compression gives EC_BADCOMPRESSION, a colour
// format the compression cannot hold EC_COMPRESSCOLOR.
//
// Reading: the header is read as Netpbm reads it (white space and comments between any tokens); the first
// comment becomes the lent TkelImageInfo's Description. Maxvals below 255 are scaled to 0..255, above 255
// refused with EC_BITDEPTH; values above maxval count as maxval.
#pragma once

#include "formats/kelImageFile.h"

class TkelPxMImage : public TkelImageFile {
 public:
  explicit TkelPxMImage(TkelFileFormat Kind) : Kind_(Kind) {}

  TkelFileFormat Kind() const { return Kind_; }

  TkelErrorCode CheckSignature(TStream* Stream) override;
  void ReadImage(TStream* Stream) override;
  void WriteImage(TStream* Stream) override;

 private:
  void WriteRaster(int Bits);
  void ReadRaster(int Bits, bool Plain, uint32_t MaxVal);

  TkelFileFormat Kind_;
};
