// Drawing a TkelImage with a QPainter, and the canvas that paints into the image's own pixels. They live
// here, not with the image, so that the image model itself stays free of Qt.
#pragma once

#include <QImage>
#include <QVector>
#include <QRgb>
#include <cstdint>
#include <memory>
#include <vector>

#include "image/kelImage.h"

class QPainter;

// One horizontal band of an opaque draw: MemRowStart counts rows from the start of the pixel memory
// (the bottom of the picture); DestY and DestH are device rows.
struct TkelDrawBand {
  int64_t MemRowStart = 0;
  int32_t Rows = 0;
  int32_t DestY = 0;
  int32_t DestH = 0;
  friend bool operator==(const TkelDrawBand&, const TkelDrawBand&) = default;
};

// Source bytes per drawing call on devices that hand the picture on (printers, recorders). The raster
// engine reads the section where it lies, so on screen and image targets the picture is one band, which
// also lets Qt spread a large scaled draw over its worker threads.
constexpr int64_t kMaxBandBytes = 65520;
constexpr int64_t kUnlimitedBandBytes = INT64_MAX;

// The bands of an opaque draw, top of the picture first. Empty for a height, row size or scale that is
// not positive.
std::vector<TkelDrawBand> ComputeBands(int64_t LongWidth, int32_t Height, double Scale, int32_t YPos,
                                       int64_t MaxBandBytes = kMaxBandBytes);

// Width and height in device units of an image drawn at Scale (rounded halves to even).
int32_t ScaledLength(int64_t Length, double Scale);

// The colour table of an image of up to 8 bits per pixel as Qt colours (empty above 8 bits).
QVector<QRgb> ImageColorTable(const TkelImage& Image);

// The whole picture as a top-down 32-bit image (a copy); a null image for an empty image or an
// unsupported bit count. Tests and printing use it.
QImage ImageToQImage(const TkelImage& Image);

// Number of transparency masks built so far (each transparent draw without a cached mask builds one).
uint64_t TransparentMaskBuilds();

class TkelImageCanvas;

// Puts the image at its origin, Scale image pixels per device unit; it never changes the image and draws
// nothing for an empty image or a Scale that is not positive.
void Draw(TkelImage& Image, QPainter& Painter, double Scale);

// The canvas that paints into the image's own pixels, created on first use; owned by the image.
TkelImageCanvas* ImageCanvas(TkelImage& Image);

// Paints into the image's own pixels: 16-, 24- and 32-bit images are painted in place; 1-, 4- and 8-bit
// images through a 32-bit copy that FreeHandle maps back onto the nearest colours of the table.
class TkelImageCanvas : public TkelImageCanvasBase {
 public:
  explicit TkelImageCanvas(TkelImage* Image);
  ~TkelImageCanvas() override;
  TkelImageCanvas(const TkelImageCanvas&) = delete;
  TkelImageCanvas& operator=(const TkelImageCanvas&) = delete;

  // The painter on the picture (row 0 at the top), opened on first use; null for an empty image.
  QPainter* Handle();
  bool HandleAllocated() const { return Painter_ != nullptr; }
  // Ends painting and, for a copy, writes the pixels back. The image calls it before its pixels or
  // colours change and before it hands its section out.
  void FreeHandle() override;

 private:
  TkelImage* Image_;
  QImage Surface_;
  std::unique_ptr<QPainter> Painter_;
  bool WriteBack_ = false;
  // Where and how a copy was taken, for writing it back.
  uint8_t* OpenBits_ = nullptr;
  int64_t OpenLongWidth_ = 0;
  int OpenBitCount_ = 0;
  bool OpenTopDown_ = false;
  QVector<QRgb> OpenTable_;
};
