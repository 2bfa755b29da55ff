// Shared pieces of the printing tests: a printer device that records its calls and paints each sheet
// into an image, solid-colour page images, and scoped installers for the device and the dialog runner.
#pragma once

#include <QColor>
#include <QDialog>
#include <QImage>
#include <QPainter>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/kelImage.h"
#include "ui/kelPrinterDevice.h"

// A sheet is a white image of the printable area (HorzRes x VertRes) at the caps' resolution.
class TRecordingPrinter : public TkelPrinterDevice {
 public:
  TRecordingPrinter() {
    // Letter at 100 dpi with a quarter inch that cannot be printed on every side.
    CapsValue.DpiX = CapsValue.DpiY = 100;
    CapsValue.PhysicalWidth = 850;
    CapsValue.PhysicalHeight = 1100;
    CapsValue.PhysicalOffsetX = 25;
    CapsValue.PhysicalOffsetY = 25;
    CapsValue.HorzRes = 800;
    CapsValue.VertRes = 1050;
  }

  bool Present = true;
  TkelPrinterCaps CapsValue;
  int CopiesValue = 1;
  bool CollateValue = true;
  TPrinterOrientation OrientationValue = poPortrait;
  QString TitleValue;
  bool FileOutput = false;
  bool FailBegin = false;
  // Raise EPrinter on NewPage number FailNewPage (1-based), 0 never.
  int FailNewPage = 0;
  // Called after every NewPage (with the number of sheets begun so far) and after BeginDoc (with 1).
  std::function<void(int)> OnSheet;

  std::vector<std::string> Log;
  std::vector<std::unique_ptr<QImage>> Sheets;
  // Copy count while each sheet was begun.
  std::vector<int> CopiesAtSheet;

  bool HasPrinter() const override { return Present; }
  TkelPrinterCaps Caps() const override {
    Require();
    return CapsValue;
  }
  int Copies() const override {
    Require();
    return CopiesValue;
  }
  bool CollateCopies() const override {
    Require();
    return CollateValue;
  }
  TPrinterOrientation Orientation() const override {
    Require();
    return OrientationValue;
  }
  QString Title() const override {
    Require();
    return TitleValue;
  }
  void SetCopies(int Value) override {
    CopiesValue = Value;
    Log.push_back("copies " + std::to_string(Value));
  }
  void SetOrientation(TPrinterOrientation Value) override {
    OrientationValue = Value;
    Log.push_back("orientation");
  }
  void SetTitle(const QString& Value) override {
    TitleValue = Value;
    Log.push_back("title");
  }
  void BeginDoc() override {
    Require();
    if (FailBegin) throw EPrinter("begin refused");
    Log.push_back("begin");
    StartSheet();
    if (OnSheet) OnSheet(1);
  }
  void NewPage() override {
    Log.push_back("newpage");
    if (FailNewPage && static_cast<int>(Sheets.size()) == FailNewPage) throw EPrinter("paper jam");
    Painter_.reset();
    StartSheet();
    if (OnSheet) OnSheet(static_cast<int>(Sheets.size()));
  }
  void EndDoc() override {
    Log.push_back("end");
    Painter_.reset();
  }
  void Abort() override {
    Log.push_back("abort");
    Painter_.reset();
  }
  bool Printing() const override { return Painter_ != nullptr; }
  QPainter& Canvas() override { return *Painter_; }
  bool WritesFile() const override { return FileOutput; }

  // The log without the copy-count entries.
  std::vector<std::string> DocLog() const {
    std::vector<std::string> out;
    for (const auto& l : Log)
      if (l.rfind("copies", 0) != 0) out.push_back(l);
    return out;
  }

 private:
  void Require() const {
    if (!Present) throw EPrinter(NoPrinterMessage().toStdString());
  }
  void StartSheet() {
    Sheets.push_back(std::make_unique<QImage>(static_cast<int>(CapsValue.HorzRes),
                                              static_cast<int>(CapsValue.VertRes), QImage::Format_RGB32));
    Sheets.back()->fill(Qt::white);
    CopiesAtSheet.push_back(CopiesValue);
    Painter_ = std::make_unique<QPainter>(Sheets.back().get());
  }
  std::unique_ptr<QPainter> Painter_;
};

// Installs a device while it lives.
class TScopedPrinterDevice {
 public:
  explicit TScopedPrinterDevice(TkelPrinterDevice& Device) : Previous_(SetPlatformPrinter(&Device)) {}
  ~TScopedPrinterDevice() { SetPlatformPrinter(Previous_); }

 private:
  TkelPrinterDevice* Previous_;
};

// Answers every printing dialog through Runner while it lives.
class TScopedDialogRunner {
 public:
  explicit TScopedDialogRunner(TkelDialogRunner Runner) : Previous_(SetPrintingDialogRunner(std::move(Runner))) {}
  ~TScopedDialogRunner() { SetPrintingDialogRunner(std::move(Previous_)); }

 private:
  TkelDialogRunner Previous_;
};

// A 24-bit image of Width x Height in one colour.
inline void FillSolid(TkelImage& Image, int Width, int Height, QColor Color) {
  Image.SetWidth(Width);
  Image.SetHeight(Height);
  Image.SetBitCount(24);
  for (int y = 0; y < Height; ++y) {
    uint8_t* row = Image.GetScanLine(y);
    for (int x = 0; x < Width; ++x) {
      row[3 * x] = static_cast<uint8_t>(Color.blue());
      row[3 * x + 1] = static_cast<uint8_t>(Color.green());
      row[3 * x + 2] = static_cast<uint8_t>(Color.red());
    }
  }
  Image.Changed();
}

// Bounding box of the pixels that are not white (an empty rectangle when there are none).
inline QRect InkBox(const QImage& Image, int Tolerance = 40) {
  int left = Image.width(), top = Image.height(), right = -1, bottom = -1;
  for (int y = 0; y < Image.height(); ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(Image.constScanLine(y));
    for (int x = 0; x < Image.width(); ++x) {
      const QRgb p = line[x];
      if (qRed(p) > 255 - Tolerance && qGreen(p) > 255 - Tolerance && qBlue(p) > 255 - Tolerance) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  }
  if (right < 0) return {};
  return QRect(QPoint(left, top), QPoint(right, bottom));
}
