// Repainting an image control that shows a 2048 x 2048 8-bit frame fitted into a 1024 x 768 view (the
// live-display case), next to Qt drawing the same frame from a ready top-down QImage in one call.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench_ratio.h"
#include "image/kelImageCtrl.h"
#include "image/kelImageDraw.h"

namespace {

constexpr int kFrame = 2048;
constexpr int kViewW = 1024, kViewH = 768;

void FillFrame(TkelImage& img) {
  img.SetWidth(kFrame);
  img.SetHeight(kFrame);
  img.SetBitCount(8);
  img.CreateGreyPalette();
  for (int y = 0; y < kFrame; ++y) {
    uint8_t* row = img.GetScanLine(y);
    for (int x = 0; x < kFrame; ++x) row[x] = static_cast<uint8_t>((x ^ y) + x / 7);
  }
}

// Qt's own drawImage of the frame already held top-down, in one call, into an image of the view's size.
struct PeerDraw {
  QImage frame{kFrame, kFrame, QImage::Format_Indexed8};
  QImage target{kViewW, kViewH, QImage::Format_RGB32};
  QRect where;
  explicit PeerDraw(const TkelImage& img) {
    frame.setColorTable(ImageColorTable(img));
    for (int y = 0; y < kFrame; ++y) std::memcpy(frame.scanLine(y), img.GetScanLine(y), kFrame);
    const double scale = FitScale(kViewW, kViewH, kFrame, kFrame, BS_NONE);
    const TPoint origin = CenterOrigin(kViewW, kViewH, kFrame, kFrame, scale);
    const int side = ScaledLength(kFrame, scale);
    where = QRect(origin.X, origin.Y, side, side);
  }
  void operator()() {
    QPainter p(&target);
    p.drawImage(where, frame);
  }
};

// Ours: the whole road of a live frame, widget repaint included.
kelbench::Pair Repaint() {
  auto ctrl = std::make_shared<TkelImageCtrl>();
  ctrl->resize(kViewW, kViewH);
  ctrl->SetColor(0x000000);
  FillFrame(*ctrl->GetImage());
  ctrl->SetScaleToFit(true);
  ctrl->SetCenter(true);
  ctrl->show();
  QApplication::processEvents();
  auto peer = std::make_shared<PeerDraw>(*ctrl->GetImage());
  return {[ctrl] { ctrl->repaint(); }, [peer] { (*peer)(); }};
}

// Ours: Draw alone into an image of the view's size.
kelbench::Pair DrawAlone() {
  struct State {
    TkelImage img;
    QImage target{kViewW, kViewH, QImage::Format_RGB32};
    double scale = FitScale(kViewW, kViewH, kFrame, kFrame, BS_NONE);
  };
  auto s = std::make_shared<State>();
  FillFrame(s->img);
  s->img.SetOrigin(CenterOrigin(kViewW, kViewH, kFrame, kFrame, s->scale));
  auto peer = std::make_shared<PeerDraw>(s->img);
  return {[s] {
            QPainter p(&s->target);
            Draw(s->img, p, s->scale);
          },
          [peer] { (*peer)(); }};
}

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  kelbench::Comparisons table("Ratios, ours / Qt's drawImage");
  table.Add("image control repaint, 2048 x 2048 fitted", "report", Repaint);
  table.Add("Draw alone, 2048 x 2048 fitted", "report", DrawAlone);
  return table.Main(argc, argv);
}
