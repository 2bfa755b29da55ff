// Repainting an image control that shows a 2048 x 2048 8-bit frame fitted into a 1024 x 768 view (the
// live-display case), next to Qt drawing the same frame from a ready top-down QImage in one call.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <cstdlib>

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

// Ours: the whole road of a live frame, widget repaint included.
void BM_RepaintImageCtrl(benchmark::State& state) {
  TkelImageCtrl ctrl;
  ctrl.resize(kViewW, kViewH);
  ctrl.SetColor(0x000000);
  FillFrame(*ctrl.GetImage());
  ctrl.SetScaleToFit(true);
  ctrl.SetCenter(true);
  ctrl.show();
  QApplication::processEvents();
  for (auto _ : state) ctrl.repaint();
  state.counters["scale"] = ctrl.GetScale();
}
BENCHMARK(BM_RepaintImageCtrl)->Unit(benchmark::kMillisecond);

// Ours: Draw alone into an image of the view's size.
void BM_DrawFittedFrame(benchmark::State& state) {
  TkelImage img;
  FillFrame(img);
  const double scale = FitScale(kViewW, kViewH, kFrame, kFrame, BS_NONE);
  img.SetOrigin(CenterOrigin(kViewW, kViewH, kFrame, kFrame, scale));
  QImage target(kViewW, kViewH, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&target);
    Draw(img, p, scale);
  }
}
BENCHMARK(BM_DrawFittedFrame)->Unit(benchmark::kMillisecond);

// Peer: Qt's own drawImage of the frame already held top-down, in one call.
void BM_PeerQtDrawImage(benchmark::State& state) {
  TkelImage img;
  FillFrame(img);
  QImage frame(kFrame, kFrame, QImage::Format_Indexed8);
  frame.setColorTable(ImageColorTable(img));
  for (int y = 0; y < kFrame; ++y) std::memcpy(frame.scanLine(y), img.GetScanLine(y), kFrame);
  const double scale = FitScale(kViewW, kViewH, kFrame, kFrame, BS_NONE);
  const TPoint origin = CenterOrigin(kViewW, kViewH, kFrame, kFrame, scale);
  const int side = ScaledLength(kFrame, scale);
  QImage target(kViewW, kViewH, QImage::Format_RGB32);
  for (auto _ : state) {
    QPainter p(&target);
    p.drawImage(QRect(origin.X, origin.Y, side, side), frame);
  }
}
BENCHMARK(BM_PeerQtDrawImage)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (!std::getenv("QT_QPA_PLATFORM")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  RatioReporter reporter(44);
  return RunBenchmarksWithRatios(argc, argv, reporter, "Ratios, ours / Qt's drawImage", [&] {
    reporter.PrintRatio("image control repaint, 2048 x 2048 fitted", "BM_RepaintImageCtrl", "BM_PeerQtDrawImage",
                        "report");
    reporter.PrintRatio("Draw alone, 2048 x 2048 fitted", "BM_DrawFittedFrame", "BM_PeerQtDrawImage", "report");
  });
}
