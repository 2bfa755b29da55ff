// TkelImageFilter: a kernel that holds the predefined convolution kernels and two work buffers. It has
// no filter operation of its own.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "image/kelImageKernel.h"

// One convolution kernel: the weighted sum of an n x n neighbourhood, divided by Divisor, plus Bias.
struct TkelFilterKernel {
  int32_t Divisor;
  int32_t Bias;
  int32_t Size;            // 3 or 5
  int32_t Weights[5 * 5];  // Size x Size, row by row; the rest is 0
};

enum TkelFilterKind : uint8_t {
  FK_WEIGHTEDMEAN,
  FK_MEAN3,
  FK_MEAN5,
  FK_CIRCLE5,
  FK_PYRAMID5,
  FK_CONE5,
  FK_SMOOTH3,
  FK_SMOOTH5,
  FK_GAUSSIAN5,
  FK_LAPLACE4,
  FK_SHARPEN5,
  FK_SHARPEN9,
  FK_LAPLACE8,
  FK_SHARPEN12,
  FK_PREWITTHORZ,
  FK_PREWITTVERT,
  FK_SOBELHORZ,
  FK_SOBELVERT,
  FK_EMBOSS,
  FK_LINESHORZ,
  FK_LINESVERT,
  FK_COUNT,
};

// The predefined kernels, indexed by TkelFilterKind.
extern const std::array<TkelFilterKernel, FK_COUNT> kelFilterKernels;

class TkelImageFilter : public TkelImageKernel {
 public:
  static constexpr size_t kWorkBufferBytes = 900;

  TkelImageFilter();

  const TkelFilterKernel& Kernel(TkelFilterKind Kind) const { return (*Kernels_)[Kind]; }
  const std::vector<uint8_t>& WorkBuffer(int Index) const { return Index == 0 ? Work0_ : Work1_; }

 private:
  const std::array<TkelFilterKernel, FK_COUNT>* Kernels_;
  std::vector<uint8_t> Work0_;
  std::vector<uint8_t> Work1_;
};
