// Printing through Qt's print support into a PDF file, read back by an independent renderer (poppler's
// pdftoppm at the printer's resolution): the image lands where the page geometry says.
#include <gtest/gtest.h>

#include <QDir>
#include <QPushButton>
#include <QFileInfo>
#include <QImage>
#include <QPageSize>
#include <QPrinter>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "qt_test_app.h"
#include "ui/kelPrinter.h"
#include "ui/print_test_support.h"

namespace {

QString Tool(const char* Name) {
  const QString path = QStandardPaths::findExecutable(QLatin1String(Name));
  if (path.isEmpty()) ADD_FAILURE() << Name << " (poppler-utils) is missing: run scripts/setup.sh";
  return path;
}

// Every page of Pdf rasterised at 300 dpi.
std::vector<QImage> Rasterise(const QString& Pdf, const QString& Dir) {
  std::vector<QImage> pages;
  const QString tool = Tool("pdftoppm");
  if (tool.isEmpty()) return pages;
  const QString prefix = Dir + QStringLiteral("/page");
  QProcess run;
  run.start(tool, {QStringLiteral("-r"), QStringLiteral("300"), QStringLiteral("-png"), Pdf, prefix});
  if (!run.waitForFinished(120000) || run.exitCode() != 0) {
    ADD_FAILURE() << "pdftoppm failed: " << run.readAllStandardError().toStdString();
    return pages;
  }
  QStringList files = QDir(Dir).entryList({QStringLiteral("page-*.png")}, QDir::Files, QDir::Name);
  for (const QString& f : files) pages.push_back(QImage(Dir + "/" + f).convertToFormat(QImage::Format_RGB32));
  return pages;
}

class PdfPrinting : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Dir.isValid());
    Pdf = Dir.filePath(QStringLiteral("out.pdf"));
    Printer.setOutputFormat(QPrinter::PdfFormat);
    Printer.setOutputFileName(Pdf);
    Printer.setResolution(300);
    Printer.setPageSize(QPageSize(QPageSize::A4));
  }
  QApplication& App = TestApp();  // before the printer
  QTemporaryDir Dir;
  QString Pdf;
  QPrinter Printer{QPrinter::HighResolution};
  TkelQtPrinterDevice Device{Printer};
  TScopedPrinterDevice Installed{Device};
};

}  // namespace

TEST_F(PdfPrinting, ImagePlacementOnPaper) {
  const struct {
    const char* Why;
    QPageLayout::Orientation Orientation;
    double MarginMm;
    bool Fit, Center;
    QSize Sheet;
    QRect Want;  // on the 300 dpi sheet
  } cases[] = {
      // A4 is 595 x 842 pt, 2479 x 3508 px at 300 dpi. A PDF page is printable to its edges: with no
      // margins the image sits in the corner.
      {"portrait, actual size", QPageLayout::Portrait, 0, false, false, QSize(2479, 3508), QRect(0, 0, 300, 200)},
      // 25.4 mm margins are 300 px; content 1879 x 2908; fit 1879 / 300 gives 1879 x 1252.7, centred at
      // 300 + (2908 - 1252.7) / 2.
      {"portrait, one inch, fit and centre", QPageLayout::Portrait, 25.4, true, true, QSize(2479, 3508),
       QRect(300, 1128, 1879, 1253)},
      // Content 2908 x 1879: (1879 - 200) / 2 = 839.5 rounds to the even 840.
      {"landscape, actual size, centred", QPageLayout::Landscape, 25.4, false, true, QSize(3508, 2479),
       QRect(300 + 1304, 300 + 840, 300, 200)},
      // The height limits the fit: 1879 / 200 = 9.395, width 2818.5 drawn as 2818.
      {"landscape, one inch, fit", QPageLayout::Landscape, 25.4, true, false, QSize(3508, 2479),
       QRect(300, 300, 2818, 1879)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Why);
    QTemporaryDir out;
    Printer.setPageOrientation(c.Orientation);
    {
      TkelPrinter p;
      p.SetShowProgress(false);
      p.SetUnitOfMeasurement(UM_MILLIMETER);
      for (auto set : {&TkelPrinter::SetMarginLeft, &TkelPrinter::SetMarginTop, &TkelPrinter::SetMarginRight,
                       &TkelPrinter::SetMarginBottom})
        (p.*set)(c.MarginMm);
      p.SetImageFitToPage(c.Fit);
      p.SetImageCenter(c.Center);
      FillSolid(*p.GetPage(p.NewPage()), 300, 200, QColor(0, 0, 128));
      // The geometry the printer works with agrees with the hand-worked figures.
      const TkelPageMetrics m = p.Metrics();
      const TkelPlacement at = ImagePlacement(m, 300, 200, 100, c.Fit, c.Center);
      EXPECT_EQ(at.X, c.Want.left());
      EXPECT_EQ(at.Y, c.Want.top());
      ASSERT_TRUE(p.Print());
    }
    const std::vector<QImage> pages = Rasterise(Pdf, out.path());
    ASSERT_EQ(pages.size(), 1u);
    // The renderer rounds the sheet's size in points up to whole pixels.
    EXPECT_NEAR(pages[0].width(), c.Sheet.width(), 1);
    EXPECT_NEAR(pages[0].height(), c.Sheet.height(), 1);
    const QRect ink = InkBox(pages[0]);
    EXPECT_NEAR(ink.left(), c.Want.left(), 2);
    EXPECT_NEAR(ink.top(), c.Want.top(), 2);
    EXPECT_NEAR(ink.right(), c.Want.right(), 2);
    EXPECT_NEAR(ink.bottom(), c.Want.bottom(), 2);
    const QColor middle = pages[0].pixelColor(ink.center());
    EXPECT_NEAR(middle.blue(), 128, 8);
    EXPECT_LT(middle.red(), 16);
  }
}

TEST_F(PdfPrinting, BordersAndPageCount) {
  QTemporaryDir out;
  Printer.setCopyCount(5);
  {
    TkelPrinter p;
    p.SetShowProgress(false);
    p.SetUnitOfMeasurement(UM_MILLIMETER);
    for (auto set : {&TkelPrinter::SetMarginLeft, &TkelPrinter::SetMarginTop, &TkelPrinter::SetMarginRight,
                     &TkelPrinter::SetMarginBottom})
      (p.*set)(25.4);
    p.SetPageBorders(PB_TOP | PB_BOTTOM | PB_LEFT | PB_RIGHT);
    p.SetPageBorderWidth(3);  // 3 px at 300 dpi
    p.SetPageBorderColor(Qt::red);
    for (int i = 0; i < 2; ++i) FillSolid(*p.GetPage(p.NewPage()), 8, 8, Qt::white);
    p.SetCopies(2);
    ASSERT_TRUE(p.Print());
  }
  EXPECT_EQ(Printer.copyCount(), 5) << "the user's copy count is given back";
  const std::vector<QImage> pages = Rasterise(Pdf, out.path());
  ASSERT_EQ(pages.size(), 4u) << "two pages, two copies";
  // The lines run on the content rectangle's edges, 300..2179 x 300..3208, 3 px wide.
  const QRect ink = InkBox(pages[3]);
  EXPECT_NEAR(ink.left(), 300 - 1, 2);
  EXPECT_NEAR(ink.top(), 300 - 1, 2);
  EXPECT_NEAR(ink.right(), 2179 + 1, 2);
  EXPECT_NEAR(ink.bottom(), 3208 + 1, 2);
  EXPECT_EQ(pages[3].pixelColor(300, 1700), QColor(Qt::red));
  EXPECT_EQ(pages[3].pixelColor(305, 1700), QColor(Qt::white));
}

TEST_F(PdfPrinting, CancelledJobLeavesNoFile) {
  Printer.setCopyCount(3);
  TkelPrinter p;
  for (int i = 0; i < 3; ++i) FillSolid(*p.GetPage(p.NewPage()), 8, 8, Qt::black);
  bool clicked = false;
  // Cancel as soon as the progress window appears with the first sheet: the second is never printed.
  class CancelOnSecondSheet : public QObject {
   public:
    explicit CancelOnSecondSheet(TkelPrinter& P, bool& Clicked) : P_(P), Clicked_(Clicked) {}
    bool eventFilter(QObject*, QEvent* E) override {
      if (!Clicked_ && E->type() == QEvent::Show && P_.Progress()) {
        Clicked_ = true;
        P_.Progress()->btnCancel->click();
      }
      return false;
    }

   private:
    TkelPrinter& P_;
    bool& Clicked_;
  } cancel(p, clicked);
  qApp->installEventFilter(&cancel);
  const bool finished = p.Print();
  qApp->removeEventFilter(&cancel);
  EXPECT_TRUE(clicked);
  EXPECT_FALSE(finished);
  EXPECT_FALSE(QFileInfo::exists(Pdf)) << "a cancelled PDF must not look complete";
  EXPECT_EQ(Printer.copyCount(), 3);
}

TEST_F(PdfPrinting, NoFileChosenIsNoPrinter) {
  Printer.setOutputFileName(QString());
  EXPECT_FALSE(Device.HasPrinter());
  TkelPrinter p;
  FillSolid(*p.GetPage(p.NewPage()), 8, 8, Qt::black);
  EXPECT_THROW(p.Print(), EPrinter);
  EXPECT_DOUBLE_EQ(p.PaperWidth(), 8.5) << "the fallback sheet";
}

TEST_F(PdfPrinting, UnwritableFileFailsAndRestoresCopies) {
  Printer.setOutputFileName(Dir.filePath(QStringLiteral("missing-folder/out.pdf")));
  Printer.setCopyCount(2);
  TkelPrinter p;
  FillSolid(*p.GetPage(p.NewPage()), 8, 8, Qt::black);
  try {
    p.Print();
    FAIL() << "printed into a folder that does not exist";
  } catch (const EPrinter& e) {
    EXPECT_NE(e.Message().find("missing-folder/out.pdf"), std::string::npos) << e.Message();
  }
  EXPECT_EQ(Printer.copyCount(), 2);
  EXPECT_FALSE(p.Printing());
  EXPECT_EQ(p.Progress(), nullptr);
}
