#include "kelImageDraw.h"

#include <QPaintEngine>
#include <QPainter>
#include <QTransform>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

std::atomic<uint64_t> maskBuilds{0};

int64_t AbsHeight(const TkelImage& image) { return std::abs(int64_t{image.Height()}); }

// The picture's memory layout, captured once so that later changes of the header cannot mislead a
// reader of the memory it describes.
struct Layout {
  const uint8_t* Bits = nullptr;
  int64_t LongWidth = 0;
  int32_t Width = 0;
  int32_t Rows = 0;
  int BitCount = 0;
  bool TopDown = false;
};

Layout LayoutOf(const TkelImage& image) {
  Layout l;
  if (image.IsEmpty() || !image.Bits() || image.Width() <= 0) return l;
  const int64_t rows = AbsHeight(image);
  const uint64_t rowBytes = DibRowBytes(image.Width(), image.BitCount());
  // The row size in use must be the one the memory was made with.
  if (rows <= 0 || rows > INT32_MAX || rowBytes == 0 || static_cast<int64_t>(rowBytes) != image.LongWidth()) return l;
  l.Bits = image.Bits();
  l.LongWidth = image.LongWidth();
  l.Width = image.Width();
  l.Rows = static_cast<int32_t>(rows);
  l.BitCount = image.BitCount();
  l.TopDown = image.Height() < 0;
  return l;
}

bool DrawableBitCount(int bits) { return bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32; }

// Rows [memRow, memRow + rows) of the memory as a QImage in memory order (so bottom-up for an ordinary
// section). 1-, 8-, 16- and 24-bit rows are wrapped without copying; 4- and 32-bit rows are copied into
// scratch (Qt has no 4-bit format, and its 32-bit format needs an opaque fourth byte).
QImage WrapRows(const Layout& l, int64_t memRow, int32_t rows, const QVector<QRgb>& table, std::vector<uint8_t>& scratch) {
  const uint8_t* first = l.Bits + memRow * l.LongWidth;
  QImage wrapped;
  switch (l.BitCount) {
    case 1: wrapped = QImage(first, l.Width, rows, l.LongWidth, QImage::Format_Mono); break;
    case 8: wrapped = QImage(first, l.Width, rows, l.LongWidth, QImage::Format_Indexed8); break;
    case 16: wrapped = QImage(first, l.Width, rows, l.LongWidth, QImage::Format_RGB555); break;
    case 24: wrapped = QImage(first, l.Width, rows, l.LongWidth, QImage::Format_BGR888); break;
    case 32: {
      // Qt takes the fourth byte of RGB32 for an opaque alpha, but a section's fourth byte is anything
      // (often 0), which would punch holes into a surface with alpha: copy it with that byte set.
      scratch.resize(static_cast<size_t>(l.LongWidth * rows));
      for (int32_t r = 0; r < rows; ++r) {
        const auto* src = reinterpret_cast<const uint32_t*>(first + r * l.LongWidth);
        auto* dst = reinterpret_cast<uint32_t*>(scratch.data() + r * l.LongWidth);
        for (int32_t x = 0; x < l.Width; ++x) dst[x] = src[x] | 0xFF000000u;
      }
      wrapped = QImage(scratch.data(), l.Width, rows, l.LongWidth, QImage::Format_RGB32);
      break;
    }
    case 4: {
      const int64_t stride = (int64_t{l.Width} + 3) & ~int64_t{3};
      scratch.resize(static_cast<size_t>(stride * rows));
      for (int32_t r = 0; r < rows; ++r) {
        const uint8_t* src = first + r * l.LongWidth;
        uint8_t* dst = scratch.data() + r * stride;
        for (int32_t x = 0; x < l.Width; ++x) dst[x] = (x & 1) ? (src[x >> 1] & 0x0F) : (src[x >> 1] >> 4);
      }
      wrapped = QImage(scratch.data(), l.Width, rows, stride, QImage::Format_Indexed8);
      break;
    }
    default: return {};
  }
  if (l.BitCount <= 8) {
    // Pixel values past a short table must still show (black), never index outside it.
    QVector<QRgb> full = table;
    const int needed = 1 << l.BitCount;
    while (full.size() < needed) full.push_back(qRgb(0, 0, 0));
    wrapped.setColorTable(full);
  }
  return wrapped;
}

QRgb ColorRefToRgb(TColorRef c) { return qRgb(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// The picture as an ARGB image that is transparent exactly where the picture has the transparent colour.
std::shared_ptr<QImage> BuildTransparentImage(const TkelImage& image) {
  auto masked = std::make_shared<QImage>(ImageToQImage(image).convertToFormat(QImage::Format_ARGB32));
  ++maskBuilds;
  const TColorRef key = image.TransparentColor();
  if (key == clNone || masked->isNull()) return masked;
  const QRgb keyRgb = ColorRefToRgb(key) & 0xFFFFFF;
  for (int y = 0; y < masked->height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(masked->scanLine(y));
    for (int x = 0; x < masked->width(); ++x)
      if ((line[x] & 0xFFFFFF) == keyRgb) line[x] = 0;
  }
  return masked;
}

// Maps (x, y) to (x, bottom - y): turns a band held bottom-up into an upright picture.
QTransform FlipAt(double bottom) { return QTransform(1, 0, 0, -1, 0, bottom); }

}  // namespace

int32_t ScaledLength(int64_t Length, double Scale) {
  const double v = std::nearbyint(static_cast<double>(Length) * Scale);
  return static_cast<int32_t>(std::clamp(v, double{INT32_MIN}, double{INT32_MAX}));
}

std::vector<TkelDrawBand> ComputeBands(int64_t LongWidth, int32_t Height, double Scale, int32_t YPos,
                                       int64_t MaxBandBytes) {
  std::vector<TkelDrawBand> bands;
  if (LongWidth <= 0 || Height <= 0 || !(Scale > 0) || !std::isfinite(Scale)) return bands;
  int64_t perBand;
  if (Scale <= 1) {
    perBand = MaxBandBytes / LongWidth;
  } else {
    const double scaledRow = std::nearbyint(Scale * static_cast<double>(LongWidth) + 0.49);
    perBand = scaledRow >= static_cast<double>(MaxBandBytes) ? 0 : MaxBandBytes / static_cast<int64_t>(scaledRow);
  }
  perBand = std::clamp<int64_t>(perBand, 1, Height);
  int64_t drawn = 0;
  while (drawn < Height) {
    const int64_t rows = std::min<int64_t>(perBand, Height - drawn);
    TkelDrawBand b;
    b.MemRowStart = Height - drawn - rows;
    b.Rows = static_cast<int32_t>(rows);
    if (Scale == 1.0) {
      b.DestY = static_cast<int32_t>(YPos + drawn);
      b.DestH = b.Rows;
    } else {
      b.DestY = ScaledLength(1, static_cast<double>(drawn) * Scale + YPos);
      b.DestH = ScaledLength(1, static_cast<double>(rows) * Scale + 0.49);
    }
    bands.push_back(b);
    drawn += rows;
  }
  return bands;
}

QVector<QRgb> ImageColorTable(const TkelImage& Image) {
  QVector<QRgb> table;
  const uint32_t count = DibColorCount(Image.BitCount());
  table.reserve(static_cast<int>(count));
  for (uint32_t i = 0; i < count; ++i) {
    const RGBQUAD& c = Image.Header().bmiColors[i];
    table.push_back(qRgb(c.rgbRed, c.rgbGreen, c.rgbBlue));
  }
  return table;
}

QImage ImageToQImage(const TkelImage& Image) {
  const Layout l = LayoutOf(Image);
  if (!l.Bits || !DrawableBitCount(l.BitCount)) return {};
  std::vector<uint8_t> scratch;
  const QImage rows = WrapRows(l, 0, l.Rows, ImageColorTable(Image), scratch);
  QImage upright = l.TopDown ? rows.copy() : rows.mirrored(false, true);
  return upright.convertToFormat(QImage::Format_RGB32);
}

uint64_t TransparentMaskBuilds() { return maskBuilds.load(); }

void Draw(TkelImage& Image, QPainter& Painter, double Scale) {
  if (!(Scale > 0) || !std::isfinite(Scale)) return;
  if (auto* canvas = Image.CanvasBase()) canvas->FreeHandle();
  const Layout l = LayoutOf(Image);
  if (!l.Bits || !DrawableBitCount(l.BitCount)) return;

  Painter.save();
  Painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  const TPoint origin = Image.GetOrigin();
  const int32_t destX = origin.X;
  const int32_t destW = ScaledLength(l.Width, Scale);

  if (Image.Transparent()) {
    std::shared_ptr<void>& cache = Image.MaskCache();
    auto masked = std::static_pointer_cast<QImage>(cache);
    if (!masked) {
      masked = BuildTransparentImage(Image);
      cache = masked;
    }
    Painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    Painter.drawImage(QRect(destX, origin.Y, destW, ScaledLength(l.Rows, Scale)), *masked);
    Painter.restore();
    return;
  }

  Painter.setCompositionMode(QPainter::CompositionMode_Source);
  const QVector<QRgb> table = ImageColorTable(Image);
  const QTransform base = Painter.worldTransform();
  std::vector<uint8_t> scratch;
  const bool raster = Painter.paintEngine() && Painter.paintEngine()->type() == QPaintEngine::Raster;
  const int64_t bandBytes = raster ? kUnlimitedBandBytes : kMaxBandBytes;
  for (const TkelDrawBand& band : ComputeBands(l.LongWidth, l.Rows, Scale, origin.Y, bandBytes)) {
    // A top-down section holds the picture's top first: its band for picture rows [drawn, drawn + rows)
    // starts at memory row drawn instead.
    const int64_t memRow = l.TopDown ? l.Rows - band.MemRowStart - band.Rows : band.MemRowStart;
    const QImage rows = WrapRows(l, memRow, band.Rows, table, scratch);
    if (rows.isNull()) break;
    if (l.TopDown) {
      Painter.setWorldTransform(base);
      Painter.drawImage(QRectF(destX, band.DestY, destW, band.DestH), rows);
    } else {
      Painter.setWorldTransform(FlipAt(band.DestY + band.DestH) * base);
      Painter.drawImage(QRectF(destX, 0, destW, band.DestH), rows);
    }
  }
  Painter.restore();
}

TkelImageCanvas* ImageCanvas(TkelImage& Image) {
  if (auto* existing = dynamic_cast<TkelImageCanvas*>(Image.CanvasBase())) return existing;
  auto canvas = std::make_unique<TkelImageCanvas>(&Image);
  TkelImageCanvas* raw = canvas.get();
  Image.SetCanvas(std::move(canvas));
  return raw;
}

// ---- canvas ---------------------------------------------------------------------------------------------

TkelImageCanvas::TkelImageCanvas(TkelImage* Image) : Image_(Image) {}

TkelImageCanvas::~TkelImageCanvas() { FreeHandle(); }

QPainter* TkelImageCanvas::Handle() {
  if (Painter_) return Painter_.get();
  if (!Image_) return nullptr;
  const Layout l = LayoutOf(*Image_);
  if (!l.Bits || !DrawableBitCount(l.BitCount)) return nullptr;
  bool flip = false;
  if (l.BitCount >= 16) {
    const QImage::Format format = l.BitCount == 16 ? QImage::Format_RGB555
                                  : l.BitCount == 24 ? QImage::Format_BGR888
                                                     : QImage::Format_RGB32;
    Surface_ = QImage(Image_->Bits(), l.Width, l.Rows, l.LongWidth, format);
    WriteBack_ = false;
    flip = !l.TopDown;
  } else {
    Surface_ = ImageToQImage(*Image_);
    WriteBack_ = true;
    OpenBits_ = Image_->Bits();
    OpenLongWidth_ = l.LongWidth;
    OpenBitCount_ = l.BitCount;
    OpenTopDown_ = l.TopDown;
    OpenTable_ = ImageColorTable(*Image_);
  }
  Painter_ = std::make_unique<QPainter>(&Surface_);
  if (flip) Painter_->setWorldTransform(FlipAt(l.Rows));
  return Painter_.get();
}

void TkelImageCanvas::FreeHandle() {
  if (!Painter_) return;
  Painter_->end();
  Painter_.reset();
  if (WriteBack_) {
    WriteBack_ = false;
    // Written onto the memory the copy was taken from, with the geometry of that moment: the image may
    // already describe a new section, but its old memory is only freed after this call.
    if (Image_->Bits() == OpenBits_) {
      const QImage indexed = Surface_.convertToFormat(QImage::Format_Indexed8, OpenTable_,
                                                      Qt::ThresholdDither | Qt::AvoidDither);
      const int bits = OpenBitCount_;
      for (int y = 0; y < indexed.height(); ++y) {
        const int64_t memRow = OpenTopDown_ ? y : indexed.height() - 1 - y;
        uint8_t* dst = OpenBits_ + memRow * OpenLongWidth_;
        const uchar* src = indexed.constScanLine(y);
        if (bits == 8) {
          std::memcpy(dst, src, static_cast<size_t>(indexed.width()));
          continue;
        }
        const int perByte = 8 / bits;
        std::memset(dst, 0, static_cast<size_t>((indexed.width() + perByte - 1) / perByte));
        for (int x = 0; x < indexed.width(); ++x) {
          const int shift = (perByte - 1 - x % perByte) * bits;
          dst[x / perByte] |= static_cast<uint8_t>((src[x] & ((1 << bits) - 1)) << shift);
        }
      }
    }
  }
  Surface_ = QImage();
}
