// The acquisition window's transfer services without any widget: the area of interest, the cached transfer
// bitmap (a packed bitmap of the shown image or of its area of interest) and the file save of that same
// area. Every window that serves the data source (the real one and the test double) keeps one of these and
// forwards its TDsWindow transfer services to it; only the region control's placement is the window's own.
//
// Typical use inside a window:
//   TRect ResetAOI()             { TRect r = Xfer.ResetAOI(W, H); placeRegion(r, /*visible*/ false); return r; }
//   uint16_t SetAOI(TRect Rect)  { TAOIOutcome o = Xfer.SetAOI(Rect, W, H);
//                                  if (o.MoveRegion) placeRegion(o.Region, o.RegionVisible); return o.Result; }
//   bool BuildTransferDIB()      { return Xfer.Build(ShownImage(), Settings.Units, Settings.XRes, Settings.YRes); }
//   void ClearTransferDIB()      { Xfer.Clear(); }
//   std::span<uint8_t> TransferStream() { return Xfer.Stream(); }
//   TW_HANDLE TakeTransferDIB()  { return Xfer.TakeBlock(); }
//   uint8_t SaveImageToFile(const std::string& Name, TkelFileFormat Fallback) {
//     uint8_t e = Xfer.SaveToFile(ShownImage(), Name, Fallback);
//     if (e != 0) ShowWarningWhileVisible(SaveFailureText(Name, e));
//     return e; }
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "image/kelImageTypeDef.h"
#include "platform/wintypes.h"

class TkelImage;

// What an area-of-interest change asks of the window's region control.
struct TAOIOutcome {
  // 0, or TWCC_BADVALUE when an edge had to be limited to the image (the corrected area is kept).
  uint16_t Result = 0;
  // Place the region control over Region (image pixels, Right and Bottom exclusive) and show it exactly when
  // RegionVisible; when false the control stays where and as it was.
  bool MoveRegion = false;
  bool RegionVisible = false;
  TRect Region{};
};

class TDsTransferBitmap {
 public:
  TDsTransferBitmap() = default;
  TDsTransferBitmap(const TDsTransferBitmap&) = delete;
  TDsTransferBitmap& operator=(const TDsTransferBitmap&) = delete;
  ~TDsTransferBitmap();

  // Area of interest in pixels of the shown image, rows from the top, Right and Bottom exclusive.
  TRect AOI{};

  // AOI := the whole image; the cached bitmap is dropped. The region control goes over the whole image, hidden.
  TRect ResetAOI(int32_t ImageWidth, int32_t ImageHeight);
  // Limits Rect to the image (an empty area becomes the whole image) and stores it. A corrected area leaves
  // the cached bitmap alone; otherwise the bitmap is dropped.
  TAOIOutcome SetAOI(TRect Rect, int32_t ImageWidth, int32_t ImageHeight);

  // Builds the transfer bitmap from Shown (whole, or the area of interest) and rewrites its header: bit count
  // from the colour format, biSizeImage, no colours used, resolution from the unit (pixels per inch or per
  // centimetre give pixels per metre; picas, points and pixels give 0; twips keep the image's own). Without
  // a crop the shown image's modified flag is cleared; a crop leaves it set. False without an image.
  bool Build(TkelImage* Shown, uint32_t Units, double XRes, double YRes);
  void Clear();
  bool Cached() const { return Valid_; }
  // The cached bitmap as a packed bitmap, laid out as a native transfer hands it over: info header, 2^bits
  // colours up to 8 bits, rows bottom-up padded to 4 bytes. Empty when none is cached. Callers may change the
  // bytes in place.
  std::span<uint8_t> Stream();
  // Gives the block Stream() shows away, trimmed to the bitmap: it comes from the heap twAlloc uses, so its new
  // owner frees it as any handle (twFree). Nothing is cached afterwards. Null when nothing is cached.
  void* TakeBlock();

  // Saves the area the transfer bitmap holds (the whole image or the area of interest) under FileName,
  // uncompressed, not interlaced, quality 100. The format is the one the extension selects; a name whose
  // extension selects no writable format is saved as Fallback. Returns the image-file manager's error code
  // (0 when written); EC_NOSOURCE without an image.
  uint8_t SaveToFile(TkelImage* Shown, const std::string& FileName, TkelFileFormat Fallback);

  // True when AOI selects less than the whole of an image of this size.
  bool NeedsCrop(int32_t ImageWidth, int32_t ImageHeight) const;
  // The picture has changed size (its channel reopened, with another camera perhaps): an area that took the whole
  // old picture takes the whole new one; any other area keeps what of it lies inside the new picture, or becomes
  // the whole picture when nothing does. The cached bitmap is dropped; the region control goes over the area.
  TAOIOutcome RefitAOI(int32_t OldWidth, int32_t OldHeight, int32_t ImageWidth, int32_t ImageHeight);

 private:
  class TWriter;
  // Reserves room for Bytes in the block; what it held is kept only when Keep.
  bool Reserve(size_t Bytes, bool Keep);

  // The bitmap from the block's first byte, so that a native transfer can give the block itself away; the
  // writer's file header is kept aside. The block outlives Clear, for the next bitmap.
  uint8_t* Block_ = nullptr;
  size_t Capacity_ = 0;
  size_t Size_ = 0;
  bool Valid_ = false;
};
