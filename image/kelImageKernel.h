// TkelImageKernel: the base of the image operations. It refers to up to five source images and one
// result image and owns none of them; an operation that has to make its result leaves it to the caller.
#pragma once

#include <array>
#include <cstdint>

#include "image/kelImageTypeDef.h"

class TkelImage;

class TkelImageKernel {
 public:
  static constexpr int kSourceCount = 5;

  TkelImageKernel() = default;
  virtual ~TkelImageKernel() = default;
  TkelImageKernel(const TkelImageKernel&) = delete;
  TkelImageKernel& operator=(const TkelImageKernel&) = delete;

  // The processor has MMX; nothing depends on it.
  bool HasMMX() const { return HasMMX_; }
  // Last error of an operation (EC_COLORFORMAT for a colour format it cannot handle).
  uint8_t Error() const { return Error_; }
  // Size of source 0 when it was set (0 for none).
  int32_t SourceWidth() const { return SourceWidth_; }
  int32_t SourceHeight() const { return SourceHeight_; }

  // Source Index (0 to 4), else null.
  TkelImage* GetSourceImage(int Index) const;
  // Ignored outside 0 to 4.
  virtual void SetSourceImage(int Index, TkelImage* Image);
  TkelImage* GetResultImage() const { return Result_; }
  // May be one of the sources.
  void SetResultImage(TkelImage* Image) { Result_ = Image; }

 protected:
  uint8_t Error_ = EC_OK;
  TkelImage* Result_ = nullptr;

 private:
#if defined(__x86_64__) || defined(_M_X64)
  // Every x86_64 processor has MMX.
  static constexpr bool HasMMX_ = true;
#else
  static constexpr bool HasMMX_ = false;
#endif
  int32_t SourceHeight_ = 0;
  int32_t SourceWidth_ = 0;
  std::array<TkelImage*, kSourceCount> Sources_{};
};
