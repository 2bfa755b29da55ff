#include "ui/UFrameView.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "image/kelImage.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"

namespace {

int Scaled(int64_t Pixels, double Scale) {
  return static_cast<int>(std::nearbyint(static_cast<double>(Pixels) * Scale));
}

}  // namespace

TFrameView::TFrameView(int Surfaces, QWidget* Parent)
    : QScrollArea(Parent), Ctrl_(new TkelMultiImageCtrl), Surfaces_(std::max(Surfaces, 1)) {
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(false);
  Ctrl_->SetScaleToFit(false);
  Ctrl_->SetScale(1.0);
  // Every part of the view is painted: the control around its picture (it paints no background of its own
  // otherwise, and is taken to cover what lies under it), the area beside the control and the corner between
  // the scroll bars. What is left unpainted keeps whatever was on the screen before.
  const QColor window = palette().color(QPalette::Window);
  Ctrl_->SetColor(static_cast<TColorRef>(window.red() | window.green() << 8 | window.blue() << 16));
  setAutoFillBackground(true);
  viewport()->setAutoFillBackground(true);
  setWidget(Ctrl_);
}

TFrameView::~TFrameView() = default;

TkelImage* TFrameView::Image(int Index) {
  if (Index < 0) return nullptr;
  while (Ctrl_->ImageCount() <= Index) Ctrl_->AddImage();
  return Ctrl_->GetImageAt(static_cast<uint16_t>(Index));
}

TkelImage* TFrameView::Shown() const { return Ctrl_->GetImage(); }

void TFrameView::SetBayerMode(int Mode) {
  if (Mode == BayerMode_) return;
  BayerMode_ = Mode;
  if (Mode == 0) {
    Converter_.reset();
    return;
  }
  const bool comesOn = !Converter_;
  if (comesOn) Converter_ = std::make_unique<TkelImageColor>();
  // The conversion writes only some colours of the edge rows: what another pattern left there must go.
  FreshConversion_ = true;
  Converter_->SetResultImage(Picture());
  // The picture takes its memory when conversion comes on. Another pattern keeps it as it is: it may be the
  // frame on the screen, which a stopped channel still shows and saves. A single surface's picture is always
  // the one shown.
  if (Surfaces_ > 1 && comesOn) PreparePicture();
}

void TFrameView::ChannelShaped() {
  if (Surfaces_ > 1) {
    // Until its first frame the view shows what the channel gives now, the colour picture or a grey surface, so
    // that a window fitted to the other one (a colour camera changed for a grey one) fits this one at once.
    const TkelImage* before = Shown();
    const int shown = Ctrl_->ImageIndex();
    Ctrl_->SetImageIndex(Converter_ ? Surfaces_ : (shown >= 0 && shown < Surfaces_ ? shown : 0));
    PreparePicture();
    TkelImage* now = Shown();
    if (now != before && now != nullptr && !now->IsEmpty()) now->Changed();
    return;
  }
  TkelImage* surface = Ctrl_->GetImageAt(0);
  if (surface == nullptr) return;
  TkelImage* picture = Picture();
  picture->CopyFormat(surface);
  if (Converter_) picture->SetImageFormat(IF_RGB24);
  picture->SetModified(false);
  Ctrl_->SetImageIndex(Surfaces_);
}

void TFrameView::PreparePicture() {
  if (!Converter_ || Ctrl_->ImageCount() <= Surfaces_) return;
  const TkelImage* surface = Ctrl_->GetImageAt(0);
  if (surface == nullptr || surface->IsEmpty()) return;
  // A picture of this shape keeps its memory and what it holds: a stopped channel still shows and saves it.
  ShapePicture(*surface, false);
}

void TFrameView::ShapePicture(const TkelImage& Surface, bool Clear) {
  TkelImage* picture = Picture();
  const int32_t width = Surface.Width(), height = static_cast<int32_t>(std::abs(int64_t{Surface.Height()}));
  const bool shaped = picture->GetImageFormat() == IF_RGB24 && picture->Width() == width &&
                      std::abs(int64_t{picture->Height()}) == height && picture->Bits() != nullptr;
  if (shaped && !Clear) return;
  if (picture->GetImageFormat() != IF_RGB24) picture->SetImageFormat(IF_RGB24);
  if (picture->Width() != width) picture->SetWidth(width);
  if (std::abs(int64_t{picture->Height()}) != height) picture->SetHeight(height);
  // A new section's zeros are the system's promise, not yet pages: writing them takes the pages now.
  if (uint8_t* bits = picture->Bits()) std::memset(bits, 0, picture->Header().bmiHeader.biSizeImage);
}

void TFrameView::ShowFrame(int Index) {
  if (Index < 0 || Index >= Surfaces_) return;
  TkelImage* surface = Ctrl_->GetImageAt(static_cast<uint16_t>(Index));
  if (surface == nullptr || surface->IsEmpty()) return;
  LastFrame_ = Index;
  bool showsSurface = false;
  if (Converter_) {
    Ctrl_->SetImageIndex(Surfaces_);
    if (std::exchange(FreshConversion_, false)) ShapePicture(*surface, true);
    // The source is set anew for every frame: a reopened channel may have reshaped the surface.
    Converter_->SetSourceImage(0, surface);
    Converter_->BayerToRGB(BayerMode_);
  } else if (Surfaces_ == 1) {
    TkelImage* picture = Picture();
    Ctrl_->SetImageIndex(Surfaces_);
    const BITMAPINFOHEADER& from = surface->Header().bmiHeader;
    const BITMAPINFOHEADER& to = picture->Header().bmiHeader;
    if (picture->IsEmpty() || to.biWidth != from.biWidth || to.biHeight != from.biHeight ||
        to.biBitCount != from.biBitCount)
      picture->CopyFormat(surface);
    if (picture->IsEmpty() || picture->Header().bmiHeader.biSizeImage != from.biSizeImage) return;
    std::memcpy(picture->Bits(), surface->Bits(), from.biSizeImage);
  } else {
    Ctrl_->SetImageIndex(Index);
    showsSurface = true;
  }
  if (!PaintsFrames()) return;
  Ctrl_->InvalidateImageRect();
  // A surface is whole only while its frame is held: it is painted now. The picture may wait for the next paint.
  if (showsSurface) Ctrl_->repaint();
}

void TFrameView::ShowStillFrame() { ShowFrame(LastFrame_); }

void TFrameView::SetRanges(int Horz, int Vert) {
  HorzRange_ = std::max(Horz, 0);
  VertRange_ = std::max(Vert, 0);
  ApplyRanges();
}

void TFrameView::UpdateScrollRanges() {
  TkelImage* shown = Shown();
  if (shown == nullptr || shown->IsEmpty() || Ctrl_->ScaleToFit()) {
    SetRanges(0, 0);
    return;
  }
  const double scale = Ctrl_->GetScale();
  // The picture sits inside the control's frame: the frame on both sides belongs to the range, or the picture's
  // last columns and rows could never be scrolled into view.
  const int frame = 2 * Ctrl_->ImageInset();
  SetRanges(Scaled(shown->Width(), scale) + frame, Scaled(std::llabs(shown->Height()), scale) + frame);
}

void TFrameView::ApplyRanges() {
  const QSize client = viewport()->size();
  Ctrl_->resize(std::max(HorzRange_, client.width()), std::max(VertRange_, client.height()));
}

void TFrameView::resizeEvent(QResizeEvent* Event) {
  QScrollArea::resizeEvent(Event);
  ApplyRanges();
}
