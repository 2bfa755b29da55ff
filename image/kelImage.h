// TkelImage: the one image type of the system. A device-independent bitmap held as a DIB section (rows
// bottom-up, each padded to 4 bytes) with its header and colour table, a logical palette and palette
// handle, a colour format derived on demand, a drawing origin, save options and optional metadata.
//
// The frame grabber writes frames straight into Bits() from its own thread; when the user-interface thread may
// read such an image: grabber/README.md, "Frame memory". Everything else is used on the user-interface thread
// only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "image/kelImageTypeDef.h"
#include "image/kelImageInfo.h"
#include "platform/dib.h"
#include "platform/wintypes.h"

enum TkelImageFormat : uint8_t {
  IF_BW = 0,
  IF_GREY4 = 1,
  IF_PAL4 = 2,
  IF_GREY8 = 3,
  IF_PAL8 = 4,
  IF_RGB15 = 5,
  IF_RGB16 = 6,
  IF_RGB24 = 7,
  IF_RGB32 = 8,
  IF_RGBA32 = 9,
  IF_UNKNOWN = 16,
};

// Bit count that belongs to a colour format (0 for IF_UNKNOWN and other values).
int ImageFormatBitCount(int format);

// The drawing canvas lives in the display layer; the image only needs to make it give back its
// device context before the pixels or colours change under it.
class TkelImageCanvasBase {
 public:
  virtual ~TkelImageCanvasBase() = default;
  virtual void FreeHandle() = 0;
};

class TkelImage {
 public:
  TkelImage();
  virtual ~TkelImage();
  TkelImage(const TkelImage&) = delete;
  TkelImage& operator=(const TkelImage&) = delete;

  // Raised by Changed with the image as sender.
  std::function<void(TkelImage*)> OnChange;

  // ---- life --------------------------------------------------------------------------------------------
  void Clear();
  // Deep copy of another image (pixels, header, colours, metadata); copying an image onto itself does
  // nothing.
  virtual void Assign(const TkelImage* Source);
  virtual void Changed();
  bool IsEmpty() const { return DibHandle_ == nullptr; }
  bool Modified() const { return Modified_; }
  void SetModified(bool Value);

  // Metadata, created on first use.
  TkelImageInfo* ImageInfo();
  bool HasImageInfo() const { return ImageInfo_ != nullptr; }

  // EC_WINDOWS when the section could not be made (WinError tells why), EC_INVALIDHANDLE when its
  // description could not be read back.
  uint8_t Error() const { return Error_; }
  uint32_t WinError() const { return WinError_; }
  int32_t StretchMode() const { return StretchMode_; }
  int32_t OwnCount() const { return OwnCount_; }

  // ---- size and format ---------------------------------------------------------------------------------
  int32_t Width() const { return Header_.bmiHeader.biWidth; }
  // Negative only for an adopted top-down section.
  int32_t Height() const { return Header_.bmiHeader.biHeight; }
  int BitCount() const { return Header_.bmiHeader.biBitCount; }
  void SetWidth(int32_t Value);
  // A negative value is taken as its absolute value: rows stay bottom-up.
  void SetHeight(int32_t Value);
  void SetBitCount(int Value);
  int32_t LongWidth() const { return LongWidth_; }
  int32_t XResolution() const { return Header_.bmiHeader.biXPelsPerMeter; }
  int32_t YResolution() const { return Header_.bmiHeader.biYPelsPerMeter; }
  void SetXResolution(int32_t Value) { Header_.bmiHeader.biXPelsPerMeter = Value; }
  void SetYResolution(int32_t Value) { Header_.bmiHeader.biYPelsPerMeter = Value; }
  TkelImageFormat GetImageFormat();
  void SetImageFormat(TkelImageFormat Value);
  // Colour-table entries: 2^BitCount up to 8 bits, else biClrUsed, never above 256.
  uint32_t NumColors() const;

  // ---- section -----------------------------------------------------------------------------------------
  // The section; the image keeps ownership.
  HBITMAP GetDibHandle();
  // Adopts an existing section, which the image then owns.
  void SetDibHandle(HBITMAP Handle);
  // Gives up ownership: the section outlives the image, which still refers to it until it is freed.
  HBITMAP ReleaseHandle();
  const DIBSECTION& DibSection() const { return DibSection_; }
  const BITMAPINFO& Header() const { return Header_; }
  // Pixel memory: the bottom row of the picture first. Null for an empty image.
  uint8_t* Bits() const { return Bits_; }
  // Row Row of the picture (0 at the top), clamped into the image; null for an empty image.
  uint8_t* GetScanLine(int64_t Row) const;

  // ---- colours and palettes ----------------------------------------------------------------------------
  // A new palette handle from the colour table, owned by the caller; null above 8 bits.
  HPALETTE GetPalette();
  // Adopts the handle and takes its colours (at most 256).
  void SetPalette(HPALETTE Handle);
  // The owned palette handle, or null.
  HPALETTE PaletteHandle() const { return Palette_; }
  // Fills Dest with the colour table in palette order; returns the count (0 without a palette handle).
  int GetLogPalette(LOGPALETTE* Dest);
  // Takes LogPal's colours (at most 256, and at most the table's size) as the colour table.
  void SetLogPalette(LOGPALETTE* LogPal);
  // Fills the colour table with an even grey ramp (0 to 255) and returns the owned palette handle.
  HPALETTE CreateGreyPalette();

  // ---- copies ------------------------------------------------------------------------------------------
  // Takes Source's size, bit count, resolution and colour table.
  void CopyFormat(const TkelImage* Source);
  // Copies the inclusive rectangle Rect (picture rows, row 0 at the top), clipped to the image, into
  // Dest; a null Dest becomes a new image owned by the caller. Returns false, leaving Dest as it was,
  // when the rectangle misses the image or the image is empty.
  bool CopyRegion(TkelImage*& Dest, TRect Rect);

  // ---- save options and saving -------------------------------------------------------------------------
  uint8_t Compression() const { return Compression_; }
  uint16_t Quality() const { return Quality_; }
  uint8_t Interlaced() const { return Interlaced_; }
  void SetCompression(uint8_t Value);
  void SetQuality(int Value);
  void SetInterlaced(uint8_t Value);
  // Saving an image is SaveToFile / SaveToStream of formats/kelImageFileMgr.h.

  // ---- origin, transparency, drawing -------------------------------------------------------------------
  virtual void SetOrigin(TPoint Point);
  TPoint GetOrigin() const { return {XPos_, YPos_}; }
  bool Transparent() const { return Transparent_; }
  void SetTransparent(bool Value);
  TColorRef TransparentColor() const { return TransparentColor_; }
  // Cached mask for transparent drawing, built and kept by the drawing layer; dropped whenever the
  // pixels or colours may have changed.
  std::shared_ptr<void>& MaskCache() { return Mask_; }
  // Installs the canvas (made by the drawing layer on first use); the image owns it.
  void SetCanvas(std::unique_ptr<TkelImageCanvasBase> Canvas);
  TkelImageCanvasBase* CanvasBase() const { return Canvas_.get(); }
  // Drawing and the canvas are Draw / ImageCanvas of image/kelImageDraw.h, in the display layer.

 private:
  HBITMAP CreateDIB();
  void DropSection();
  void Recreate();
  void ReleaseCanvasDC();
  void DeletePalette();
  HPALETTE MakePaletteFromSection();
  void WriteColorTable(const RGBQUAD* colors, uint32_t count);
  void MirrorLogPalette(uint32_t count);

  bool Modified_ = false;
  std::unique_ptr<TkelImageInfo> ImageInfo_;
  uint8_t Error_ = EC_OK;
  uint32_t WinError_ = 0;
  int32_t StretchMode_ = COLORONCOLOR;
  int32_t OwnCount_ = 0;
  HBITMAP DibHandle_ = nullptr;
  DIBSECTION DibSection_{};
  uint8_t* Bits_ = nullptr;
  BITMAPINFO Header_{};
  LOGPALETTE LogPalette_{};
  HPALETTE Palette_ = nullptr;
  int32_t BitCount_ = 0;
  int32_t LongWidth_ = 0;
  TkelImageFormat FormatCache_ = IF_UNKNOWN;
  bool Transparent_ = false;
  TColorRef TransparentColor_ = clWhite;
  std::shared_ptr<void> Mask_;
  int32_t XPos_ = 0, YPos_ = 0;
  std::unique_ptr<TkelImageCanvasBase> Canvas_;
  uint8_t Compression_ = CP_NONE;
  uint16_t Quality_ = 100;
  uint8_t Interlaced_ = 0;
};
