/*
 * Implements the widgets that show a TkelImage. FitScale and CenterOrigin compute the scale and
 * the top-left position that Paint uses. TkelImageCtrl keeps one image pointer and a flag saying
 * whether it owns it, and installs a change handler on that image so that edits to it repaint the
 * control. Paint draws the background, then the image through Draw, then a two-pixel sunken frame,
 * and mouse handlers re-emit input as signals. TkelMultiImageCtrl owns a vector of images and
 * points Image_ at the selected entry with OwnsImage_ false, so the base ClearImage never frees a
 * list entry; each switch removes the handler from the old image before installing it on the new
 * one.
 */
#include "kelImageCtrl.h"

#include <QMouseEvent>
#include <QPainter>
#include <algorithm>
#include <cmath>

#include "image/kelImageDraw.h"

// Example: a 104 x 84 control with BS_SINGLE shrinks to 100 x 80; a 200 x 100 image gives
// horizontal 0.5 and vertical 0.8, so 0.5 is returned.
double FitScale(int CtrlWidth, int CtrlHeight, int64_t ImageWidth, int64_t ImageHeight, TkelBorderStyle Border) {
  const int shrink = Border == BS_SINGLE ? kSingleBorderShrink : 0;
  // A control smaller than its border would give a negative scale, which nothing can draw.
  const double w = std::max(0, CtrlWidth - shrink);
  const double h = std::max(0, CtrlHeight - shrink);
  const double horizontal = ImageWidth > 0 ? w / static_cast<double>(ImageWidth) : 1.0;
  const double vertical = ImageHeight > 0 ? h / static_cast<double>(ImageHeight) : 1.0;
  return horizontal < vertical ? horizontal : vertical;
}

TPoint CenterOrigin(int CtrlWidth, int CtrlHeight, int64_t ImageWidth, int64_t ImageHeight, double Scale) {
  auto offset = [](int ctrl, int64_t image, double scale) {
    // Example: control 100, image 50 at scale 1.5 gives (100 - 75) / 2 = 12.5, which nearbyint
    // rounds to 12 under the default rounding mode; the clamp keeps huge products inside int32.
    const double v = std::nearbyint((ctrl - static_cast<double>(image) * scale) / 2);
    return static_cast<int32_t>(std::clamp(v, double{INT32_MIN}, double{INT32_MAX}));
  };
  return {offset(CtrlWidth, ImageWidth, Scale), offset(CtrlHeight, ImageHeight, Scale)};
}

namespace {

int64_t ImageW(const TkelImage* image) { return image->Width(); }
// A negative height marks a top-down section; widening to int64 first lets INT32_MIN be negated
// without overflow.
int64_t ImageH(const TkelImage* image) { return std::abs(int64_t{image->Height()}); }

// TColorRef holds red in the low byte, then green, then blue.
QColor ToQColor(TColorRef c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

// Axis-parallel lines through the points, each segment without its end point, as the frame was designed.
void DrawFramePolyline(QPainter& painter, QColor color, std::initializer_list<QPoint> points) {
  painter.setPen(QPen(color, 0));
  const QPoint* a = points.begin();
  for (const QPoint* b = a + 1; b < points.end(); a = b++) {
    // step is the sign of each coordinate difference, so each line stops one pixel short of b;
    // from (0,0) to (0,9) the line runs to (0,8), and repeated points give a null step and are
    // skipped.
    const QPoint step((b->x() > a->x()) - (b->x() < a->x()), (b->y() > a->y()) - (b->y() < a->y()));
    if (step.isNull()) continue;
    painter.drawLine(*a, *b - step);
  }
}

}  // namespace

// ---- TkelImageCtrl -----------------------------------------------------------------------------------------

TkelImageCtrl::TkelImageCtrl(QWidget* Parent) : QWidget(Parent) {
  resize(64, 64);
  setAutoFillBackground(false);
  setAttribute(Qt::WA_NoSystemBackground);
  // Mouse moves are reported without a button held too.
  setMouseTracking(true);
}

// Qualified so this class's ClearImage runs; the multi-image destructor has already emptied its
// own list by then.
TkelImageCtrl::~TkelImageCtrl() { TkelImageCtrl::ClearImage(); }

void TkelImageCtrl::Attach(TkelImage* Image) {
  // Replaces any handler the image had; the lambda captures this, so Detach must run before the
  // control goes away, which ClearImage ensures.
  if (Image) Image->OnChange = [this](TkelImage*) { ImageChanged(); };
}

void TkelImageCtrl::Detach(TkelImage* Image) {
  if (Image) Image->OnChange = nullptr;
}

TkelImage* TkelImageCtrl::GetImage() {
  if (!Image_) {
    Image_ = new TkelImage;
    OwnsImage_ = true;
  }
  // Installs the handler again on every call, even for an image that already had one.
  Attach(Image_);
  return Image_;
}

void TkelImageCtrl::SetImage(TkelImage* Image) {
  // Freeing the image already shown and then keeping it would leave a dangling image.
  if (Image && Image == Image_) {
    // An image that was only lent through ShowImage becomes owned when passed here.
    OwnsImage_ = true;
    Attach(Image_);
    update();
    return;
  }
  ClearImage();
  if (!Image) return;
  Image_ = Image;
  OwnsImage_ = true;
  Attach(Image_);
  update();
}

void TkelImageCtrl::ShowImage(TkelImage* Image) {
  // Showing a different image frees an owned current one first; showing the same one only drops
  // ownership.
  if (Image != Image_) ClearImage();
  Image_ = Image;
  OwnsImage_ = false;
  Attach(Image_);
  update();
}

void TkelImageCtrl::ClearImage() {
  // Members are reset before delete, so Image_ never points at freed memory.
  TkelImage* image = Image_;
  const bool owned = OwnsImage_;
  Image_ = nullptr;
  OwnsImage_ = false;
  if (!image) return;
  Detach(image);
  if (owned) delete image;
}

void TkelImageCtrl::ImageChanged() {
  // The pixels may have changed under a cached transparency mask.
  if (Image_) Image_->MaskCache().reset();
  emit OnChange(this);
  InvalidateImageRect();
}

void TkelImageCtrl::InvalidateImageRect() {
  // The two-pixel inset matches the frame that Paint draws.
  if (BorderStyle_ == BS_SINGLE)
    update(rect().adjusted(2, 2, -2, -2));
  else
    update();
}

int TkelImageCtrl::ImageInset() const { return BorderStyle_ == BS_SINGLE && !Center_ ? kSingleBorderShrink / 2 : 0; }

double TkelImageCtrl::GetScale() {
  // With ScaleToFit on, each call overwrites Scale_ from the current control and image sizes.
  if (ScaleToFit_) {
    if (Image_)
      Scale_ = FitScale(width(), height(), ImageW(Image_), ImageH(Image_), BorderStyle_);
    else
      Scale_ = 1.0;
  }
  return Scale_;
}

void TkelImageCtrl::SetScale(double Value) {
  // An unchanged value returns before ScaleToFit is cleared.
  if (Value == Scale_) return;
  Scale_ = Value;
  ScaleToFit_ = false;
  update();
}

void TkelImageCtrl::SetScaleToFit(bool Value) {
  ScaleToFit_ = Value;
  if (!Image_) return;
  if (Value) {
    const double before = Scale_;
    if (GetScale() != before) update();
  } else {
    update();
  }
}

void TkelImageCtrl::SetCenter(bool Value) {
  if (Value != Center_) {
    Center_ = Value;
    update();
  }
  // Runs on every call, so turning centring off always puts the image back at (0, 0).
  if (!Center_ && Image_) Image_->SetOrigin({0, 0});
}

void TkelImageCtrl::SetBorderStyle(TkelBorderStyle Value) {
  if (Value == BorderStyle_) return;
  BorderStyle_ = Value;
  update();
}

void TkelImageCtrl::SetColor(TColorRef Value) {
  if (Value == Color_) return;
  Color_ = Value;
  update();
}

bool TkelImageCtrl::Transparent() const { return Image_ && Image_->Transparent(); }

void TkelImageCtrl::SetTransparent(bool Value) {
  if (!Image_ || Image_->Transparent() == Value) return;
  Image_->SetTransparent(Value);
  update();
}

void TkelImageCtrl::Paint(QPainter& Painter) {
  if (Color_ != clNone) Painter.fillRect(rect(), ToQColor(Color_));
  if (Image_) {
    const double scale = GetScale();
    // Centring writes the origin into the image itself; Draw reads it from there.
    if (Center_) Image_->SetOrigin(CenterOrigin(width(), height(), ImageW(Image_), ImageH(Image_), scale));
    Painter.save();
    Painter.translate(ImageInset(), ImageInset());
    Draw(*Image_, Painter, scale);
    Painter.restore();
  }
  if (BorderStyle_ == BS_SINGLE) {
    const int w = width(), h = height();
    Painter.save();
    Painter.setRenderHint(QPainter::Antialiasing, false);
    // An identity transform puts the frame in widget pixels whatever transform Draw left behind.
    Painter.setWorldTransform(QTransform());
    // Grey and black edges at the top and left, white and light grey at the bottom and right, give
    // the sunken look.
    DrawFramePolyline(Painter, QColor(128, 128, 128), {{w - 1, 0}, {0, 0}, {0, h - 1}});
    DrawFramePolyline(Painter, Qt::black, {{w - 2, 1}, {1, 1}, {1, h - 2}});
    DrawFramePolyline(Painter, Qt::white, {{w - 1, 0}, {w - 1, h - 1}, {0, h - 1}});
    DrawFramePolyline(Painter, QColor(192, 192, 192), {{w - 2, 1}, {w - 2, h - 2}, {1, h - 2}});
    Painter.restore();
  }
}

void TkelImageCtrl::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  Paint(painter);
}

void TkelImageCtrl::mouseMoveEvent(QMouseEvent* Event) {
  int x = static_cast<int>(Event->position().x()), y = static_cast<int>(Event->position().y());
  if (Center_ && Image_) {
    // Only moves are made image-relative; press and release report control coordinates.
    x -= Image_->GetOrigin().X;
    y -= Image_->GetOrigin().Y;
  }
  emit OnMouseMove(Event->modifiers(), x, y);
}

void TkelImageCtrl::mousePressEvent(QMouseEvent* Event) {
  PressedInside_ = Event->button() == Qt::LeftButton;
  emit OnMouseDown(Event->button(), Event->modifiers(), static_cast<int>(Event->position().x()),
                   static_cast<int>(Event->position().y()));
}

void TkelImageCtrl::mouseReleaseEvent(QMouseEvent* Event) {
  // A click needs a left press seen by this control and a left release inside its rectangle.
  const bool click = PressedInside_ && Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint());
  PressedInside_ = false;
  emit OnMouseUp(Event->button(), Event->modifiers(), static_cast<int>(Event->position().x()),
                 static_cast<int>(Event->position().y()));
  if (click) emit OnClick();
}

void TkelImageCtrl::mouseDoubleClickEvent(QMouseEvent* Event) {
  if (Event->button() == Qt::LeftButton) emit OnDblClick();
}

// ---- TkelMultiImageCtrl ------------------------------------------------------------------------------------

TkelMultiImageCtrl::TkelMultiImageCtrl(QWidget* Parent) : TkelImageCtrl(Parent) {}

TkelMultiImageCtrl::~TkelMultiImageCtrl() { TkelMultiImageCtrl::ClearImage(); }

TkelImage* TkelMultiImageCtrl::AddImage() {
  Images_.push_back(std::make_unique<TkelImage>());
  TkelImage* added = Images_.back().get();
  // ImageIndex_ starts at -1, so the first entry passes the unchanged-index check and becomes
  // shown.
  if (Images_.size() == 1) SetImageIndex(0);
  return added;
}

void TkelMultiImageCtrl::SetImageIndex(int Index) {
  if (Index == ImageIndex_ || Index < 0 || Index >= ImageCount()) return;
  ImageIndex_ = Index;
  // Removing the handler first stops the previous entry from triggering ImageChanged.
  Detach(Image_);
  Image_ = Images_[static_cast<size_t>(Index)].get();
  OwnsImage_ = false;  // the list owns its entries
  Attach(Image_);
}

TkelImage* TkelMultiImageCtrl::GetImageAt(uint16_t Index) const {
  return Index < Images_.size() ? Images_[Index].get() : nullptr;
}

void TkelMultiImageCtrl::SetImage(TkelImage* Image) {
  if (!Image || Image == Image_) return;
  auto shown = std::find_if(Images_.begin(), Images_.end(), [this](const auto& p) { return p.get() == Image_; });
  if (shown == Images_.end()) {
    // Ownership was handed over: keep the image rather than lose it.
    Detach(Image_);
    Images_.emplace_back(Image);
    Image_ = Image;
    ImageIndex_ = ImageCount() - 1;
  } else {
    Detach(Image_);
    // reset frees the entry that was shown and stores Image in its slot.
    shown->reset(Image);
    Image_ = Image;
  }
  OwnsImage_ = false;
  Attach(Image_);
  update();
}

void TkelMultiImageCtrl::ClearImage() {
  Detach(Image_);
  Image_ = nullptr;
  OwnsImage_ = false;
  while (!Images_.empty()) Images_.pop_back();
  ImageIndex_ = -1;
}
