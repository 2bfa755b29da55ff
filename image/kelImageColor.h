// TkelImageColor: the colour operations on images: demosaicing the raw frame of a single-chip colour
// camera, and the negative of an image.
#pragma once

#include <cstdint>

#include "image/kelImageKernel.h"

class TkelImageColor : public TkelImageKernel {
 public:
  // Converts source 0, an 8-bit grey Bayer mosaic, into a 24-bit picture (pixels blue, green, red) in
  // the result, which is first given the source's size and 24 bits, or made when there is none (the
  // caller then owns it). Pattern names the first two samples of row 0: 1 blue-green, 2 green-blue,
  // 3 green-red, 4 red-green; odd rows hold the other two colours of each 2 x 2 cell.
  //
  // Missing channels are the integer means of their neighbours, computed only where all of those exist:
  // the top and bottom rows keep only their samples, column 0 gets the vertical mean of its green
  // samples only when they stand in even rows, the last column only vertical means (none at an odd
  // width). Channels not computed keep what the result held.
  //
  // A source of another format, a pattern outside 1 to 4, or a result that is the source itself leaves
  // the pixels alone. Returns 0.
  int BayerToRGB(int Pattern);

  // The negative of source 0 in the result (which may be the source itself; one of another shape is
  // first given the source's, and one is made when there is none, owned by the caller then). Pixel
  // formats have every byte complemented; palette formats have their colour table complemented and
  // their pixels kept. Other formats set Error to EC_COLORFORMAT.
  void Invert();
};

// How BayerToRGB runs. It picks the widest vector instructions that the processor has and spreads large
// frames over as many threads as their size is worth and the process may run on; tests and benchmarks
// narrow both to prove or time each path.
enum class TkelColorPath : uint8_t { Scalar, SSE2, SSSE3, AVX2 };
TkelColorPath kelBestColorPath();
// Limited to what the processor has.
void kelSetColorPath(TkelColorPath Path);
TkelColorPath kelColorPath();
// Threads for one frame at most, the calling thread included: 1 up to the default (the processors the
// process may run on, at most 8), which 0 restores.
void kelSetColorThreads(int Count);
