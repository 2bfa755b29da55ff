// The page printer on a recording device: settings, the job's sheets and calls, cancel and failures, and
// where the image, the white trim and the border lines land on the sheet.
#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include "qt_test_app.h"
#include "ui/kelPrinter.h"
#include "ui/print_test_support.h"

namespace {

// The default recording device is a letter sheet at 100 dpi with quarter-inch unprintable strips,
// the figures the geometry tests below work with.
class Printer : public ::testing::Test {
 protected:
  void SetUp() override { TestApp(); }
  TRecordingPrinter Device;
  TScopedPrinterDevice Installed{Device};
};

// Pages are told apart on a sheet by their colour, one per page position.
const QColor kPageColors[] = {Qt::red, Qt::blue, Qt::green, Qt::magenta, Qt::cyan};

// A printer with Count small pages, page n in kPageColors[n - 1].
void AddPages(TkelPrinter& P, int Count) {
  for (int i = 0; i < Count; ++i) FillSolid(*P.GetPage(P.NewPage()), 20, 10, kPageColors[i]);
}

// Which page each recorded sheet shows, by its colour at the content corner.
std::string SheetPages(const TRecordingPrinter& Device, QPoint At) {
  // For each recorded sheet, the colour at At is looked up in kPageColors and its 1-based position
  // is appended, or 0 when no colour matches. Two collated copies of two pages give "1212".
  std::string s;
  for (const auto& sheet : Device.Sheets) {
    const QColor c = sheet->pixelColor(At);
    int page = 0;
    for (int i = 0; i < 5; ++i)
      if (c == kPageColors[i]) page = i + 1;
    s += std::to_string(page);
  }
  return s;
}

}  // namespace

TEST_F(Printer, ConstructorTakesOrientationAndTitleAsTheyAre) {
  Device.OrientationValue = poLandscape;
  Device.TitleValue = "chosen in the print dialog";
  TkelPrinter p;
  EXPECT_EQ(p.Orientation(), poLandscape);
  EXPECT_EQ(p.Title(), "chosen in the print dialog");
  // The constructor only reads the device; the empty log proves it wrote nothing.
  EXPECT_TRUE(Device.Log.empty()) << "the constructor wrote to the platform printer";
  // Defaults: margins at the unprintable area, one collated copy, natural size.
  EXPECT_DOUBLE_EQ(p.MarginTop(), 0.25);
  EXPECT_DOUBLE_EQ(p.MarginRight(), 0.25);
  EXPECT_EQ(p.Copies(), 1);
  EXPECT_TRUE(p.Collate());
  EXPECT_EQ(p.ImageScale(), 100);
  EXPECT_EQ(p.PageBorderWidth(), 2);
  EXPECT_EQ(p.UnitOfMeasurement(), UM_INCH);
}

TEST_F(Printer, WithoutAPrinter) {
  Device.Present = false;
  TkelPrinter p;
  p.SetUnitOfMeasurement(UM_MILLIMETER);
  // The fallback sheet is A4 with 6 mm unprintable on the left and right and 7 mm at the bottom.
  // Its 300 device pixels per inch make 25.4 mm come to 300.
  EXPECT_DOUBLE_EQ(p.PaperWidth(), 210);
  EXPECT_DOUBLE_EQ(p.PrintableWidth(), 198);
  EXPECT_DOUBLE_EQ(p.UnprintableRight(), 6);
  EXPECT_DOUBLE_EQ(p.UnprintableBottom(), 7);
  EXPECT_EQ(p.UnitToDeviceX(25.4), 300);
  EXPECT_EQ(p.Orientation(), poPortrait);
  EXPECT_EQ(p.Title(), "Unknown");

  // An empty document succeeds even with no printer. Only a document with pages reports the
  // missing printer.
  EXPECT_TRUE(p.Print()) << "nothing to print is no failure";
  AddPages(p, 1);
  try {
    p.Print();
    FAIL() << "printed without a printer";
  } catch (const EPrinter& e) {
    EXPECT_EQ(QString::fromStdString(e.Message()), NoPrinterMessage());
  }
  EXPECT_TRUE(Device.Log.empty());
}

TEST_F(Printer, MarginsClampAndFollowTheUnit) {
  TkelPrinter p;
  p.SetMarginTop(0.1);
  // A margin below the unprintable strip is raised to it unless ForceMargin is set, and even then
  // a negative one is raised.
  EXPECT_DOUBLE_EQ(p.MarginTop(), 0.25);
  p.SetForceMargin(true);
  p.SetMarginTop(0.1);
  EXPECT_DOUBLE_EQ(p.MarginTop(), 0.1);
  p.SetMarginTop(-1);
  EXPECT_DOUBLE_EQ(p.MarginTop(), 0.25);
  p.SetMarginBottom(20);
  // The bottom margin may take at most the 11 in paper less the top's 0.25 in unprintable strip,
  // 10.75 in.
  EXPECT_DOUBLE_EQ(p.MarginBottom(), 11 - 0.25) << "limited by the paper less the top's unprintable margin";

  p.SetForceMargin(false);
  p.SetMarginLeft(1);
  p.SetPageBorderOffset(0.5);
  // Changing the unit converts every stored length: 1 in becomes 25.4 mm, 0.25 in 6.35 mm, 0.5 in
  // 12.7 mm, and 8.5 in paper 215.9 mm.
  p.SetUnitOfMeasurement(UM_MILLIMETER);
  EXPECT_NEAR(p.MarginLeft(), 25.4, 1e-9);
  EXPECT_NEAR(p.MarginTop(), 6.35, 1e-9);
  EXPECT_NEAR(p.PageBorderOffset(), 12.7, 1e-9);
  EXPECT_NEAR(p.PaperWidth(), 215.9, 1e-9);
}

TEST_F(Printer, CopiesAndPageRangeSetters) {
  TkelPrinter p;
  // A copy count below 1 becomes 1.
  p.SetCopies(0);
  EXPECT_EQ(p.Copies(), 1);
  p.SetCopies(-5);
  EXPECT_EQ(p.Copies(), 1);

  p.SetFromPage(3);
  // ToPage 0 means the last page, so a later first page leaves it alone.
  EXPECT_EQ(p.ToPage(), 0) << "0 is the last page, never below the first";
  p.SetToPage(2);
  // A last page below the first page lowers the first page to match, and a first page above the
  // last page raises the last page.
  EXPECT_EQ(p.FromPage(), 2);
  p.SetFromPage(4);
  EXPECT_EQ(p.ToPage(), 4);
  p.SetFromPage(-3);
  // Negative page numbers become 0.
  EXPECT_EQ(p.FromPage(), 0);
  p.SetToPage(-1);
  EXPECT_EQ(p.ToPage(), 0);
}

TEST_F(Printer, SheetsCopiesAndCollation) {
  const struct {
    bool Collate;
    const char* Pages;
  } cases[] = {{true, "1212"}, {false, "1122"}};
  for (const auto& c : cases) {
    TRecordingPrinter device;
    device.CopiesValue = 3;  // the user's count, given back afterwards
    TScopedPrinterDevice installed(device);
    TkelPrinter p;
    p.SetShowProgress(false);
    AddPages(p, 2);
    p.SetCopies(2);
    p.SetCollate(c.Collate);
    EXPECT_TRUE(p.Print());
    EXPECT_EQ(SheetPages(device, {0, 0}), c.Pages);
    // Four sheets make three new-page calls between begin and end, in either order.
    EXPECT_EQ(device.DocLog(), (std::vector<std::string>{"begin", "newpage", "newpage", "newpage", "end"}));
    // The printer makes the copies itself, so the device is set to one copy while each sheet
    // prints and its own count is restored after.
    EXPECT_EQ(device.CopiesAtSheet, (std::vector<int>{1, 1, 1, 1}));
    EXPECT_EQ(device.CopiesValue, 3);
  }
}

TEST_F(Printer, PageRangeAndProgressTexts) {
  {
    TkelPrinter p;
    AddPages(p, 5);
    p.SetFromPage(3);
    std::vector<QString> lines;
    Device.OnSheet = [&](int sheet) {
      // When a sheet is about to print, the progress line names the page just printed: sheets 2
      // and 3 see pages 3 and 4 of the 3-to-5 range.
      if (sheet > 1) lines.push_back(p.Progress()->lPageNumber->text());
    };
    EXPECT_TRUE(p.Print());
    EXPECT_EQ(SheetPages(Device, {0, 0}), "345");
    EXPECT_EQ(lines, (std::vector<QString>{"Page 3", "Page 4"}));
    EXPECT_EQ(p.Progress(), nullptr) << "the progress window goes with the job";
  }
  {
    TRecordingPrinter device;
    TScopedPrinterDevice installed(device);
    TkelPrinter p;
    AddPages(p, 4);
    p.SetCopies(2);
    QString line, status;
    int maximum = 0, value = 0;
    bool modal = false;
    device.OnSheet = [&](int sheet) {
      if (sheet != 3) return;  // sheet 2 (page 2) has just been printed
      line = p.Progress()->lPageNumber->text();
      status = p.Progress()->lStatus->text();
      maximum = p.Progress()->ProgressBar->maximum();
      value = p.Progress()->ProgressBar->value();
      modal = p.Progress()->windowModality() == Qt::ApplicationModal;
    };
    EXPECT_TRUE(p.Print());
    EXPECT_EQ(line, "Page 2 of 4, 2 copies");
    EXPECT_EQ(status, "Sending page(s) to printer");
    // The progress bar counts sheets, 4 pages x 2 copies = 8, and two are done when sheet 3
    // starts.
    EXPECT_EQ(maximum, 8);
    EXPECT_EQ(value, 2);
    EXPECT_TRUE(modal) << "only Cancel may stay live while printing";
  }
}

TEST_F(Printer, ProgressWindowOptions) {
  const struct {
    const char* Why;
    bool ShowProgress;
    QString Text;
    bool ShowCancel;
    bool WantWindow;
  } cases[] = {
      {"off", false, "", true, false},
      {"the internal end marker as text", true, "Finished", true, false},
      {"without Cancel", true, "Printing", false, true},
  };
  for (const auto& c : cases) {
    TRecordingPrinter device;
    TScopedPrinterDevice installed(device);
    TkelPrinter p;
    AddPages(p, 2);
    p.SetShowProgress(c.ShowProgress);
    p.SetShowCancel(c.ShowCancel);
    p.SetProgressText(c.Text);
    // cancelVisible starts true so a hidden button must be read to pass.
    bool window = false, cancelVisible = true;
    QString status;
    device.OnSheet = [&](int sheet) {
      if (sheet != 2) return;
      window = p.Progress() != nullptr;
      if (window) {
        cancelVisible = p.Progress()->btnCancel->isVisible();
        status = p.Progress()->lStatus->text();
      }
    };
    EXPECT_TRUE(p.Print()) << c.Why;
    EXPECT_EQ(window, c.WantWindow) << c.Why;
    if (c.WantWindow) {
      EXPECT_FALSE(cancelVisible) << c.Why;
      EXPECT_EQ(status, c.Text) << c.Why;
    }
  }
}

TEST_F(Printer, CancelEndsOrAbortsAndRestoresCopies) {
  const struct {
    const char* Why;
    bool AbortOnCancel;
    bool File;
    const char* Closing;
  } cases[] = {
      {"ended", false, false, "end"},
      {"aborted on request", true, false, "abort"},
      {"a file is never left behind", false, true, "abort"},
  };
  for (const auto& c : cases) {
    TRecordingPrinter device;
    device.CopiesValue = 4;
    device.FileOutput = c.File;
    TScopedPrinterDevice installed(device);
    TkelPrinter p;
    AddPages(p, 3);
    p.SetAbortOnCancel(c.AbortOnCancel);
    // Cancel is clicked after the first sheet. The job ends normally unless AbortOnCancel is set,
    // and file output is always aborted.
    device.OnSheet = [&](int sheet) {
      if (sheet == 2) p.Progress()->btnCancel->click();
    };
    EXPECT_FALSE(p.Print()) << c.Why;
    EXPECT_EQ(device.DocLog(), (std::vector<std::string>{"begin", "newpage", c.Closing})) << c.Why;
    EXPECT_EQ(device.CopiesValue, 4) << c.Why;
    EXPECT_EQ(p.Progress(), nullptr) << c.Why;
    EXPECT_FALSE(p.Printing()) << c.Why;
    // The next job starts afresh.
    device.OnSheet = nullptr;
    EXPECT_TRUE(p.Print()) << c.Why;
  }
}

TEST_F(Printer, FailuresAbortTheJobAndRestoreCopies) {
  Device.CopiesValue = 2;
  TkelPrinter p;
  AddPages(p, 3);
  // The first new-page call fails, so the job is aborted after one sheet and the copy count is
  // restored.
  Device.FailNewPage = 1;
  EXPECT_THROW(p.Print(), EPrinter);
  EXPECT_EQ(Device.DocLog(), (std::vector<std::string>{"begin", "newpage", "abort"}));
  EXPECT_EQ(Device.CopiesValue, 2);
  EXPECT_FALSE(p.Printing());
  EXPECT_EQ(p.Progress(), nullptr);

  Device.FailNewPage = 0;
  // When begin fails, the copy count is still restored and the printer leaves the printing state.
  Device.FailBegin = true;
  EXPECT_THROW(p.Print(), EPrinter);
  EXPECT_EQ(Device.CopiesValue, 2);
  EXPECT_FALSE(p.Printing());
  p.SetMarginTop(1);  // settings are free again
  EXPECT_DOUBLE_EQ(p.MarginTop(), 1);
}

TEST_F(Printer, RefusesChangesAndASecondJobWhilePrinting) {
  TkelPrinter p;
  AddPages(p, 2);
  std::vector<std::string> refused;
  const auto attempt = [&](auto&& fn) {
    try {
      fn();
      refused.push_back("accepted");
    } catch (const EPagePrinter& e) {
      refused.push_back(e.Message());
    }
  };
  Device.OnSheet = [&](int sheet) {
    if (sheet != 2) return;
    // Every setter and a second Print are tried during the job. Each is expected to throw
    // EPagePrinter; a call that returns is recorded as "accepted".
    attempt([&] { p.SetMarginTop(1); });
    attempt([&] { p.SetOrientation(poLandscape); });
    attempt([&] { p.SetUnitOfMeasurement(UM_MILLIMETER); });
    attempt([&] { p.Print(); });
  };
  EXPECT_TRUE(p.Print());
  ASSERT_EQ(refused.size(), 4u);
  EXPECT_EQ(refused[0], "Cannot change margin while printing!");
  EXPECT_EQ(refused[1], "Cannot change orientation while printing!");
  // Changing the unit rescales the margins, so it is refused with the margin message.
  EXPECT_EQ(refused[2], "Cannot change margin while printing!");
  EXPECT_NE(refused[3], "accepted");
  EXPECT_DOUBLE_EQ(p.MarginTop(), 0.25);
  EXPECT_EQ(p.UnitOfMeasurement(), UM_INCH);
  // The refusals leave the running job intact: it still ends normally.
  EXPECT_EQ(Device.DocLog(), (std::vector<std::string>{"begin", "newpage", "end"}));
}

TEST_F(Printer, NoRoomOnThePagePrintsNothing) {
  TkelPrinter p;
  AddPages(p, 1);
  p.SetMarginLeft(5);
  p.SetMarginRight(5);  // 10 inches of margin on 8.5 inches of paper
  EXPECT_EQ(p.ContentWidthPixels(), 0);
  // With no content width, Print throws before touching the device or its copy count.
  EXPECT_THROW(p.Print(), EPagePrinter);
  EXPECT_TRUE(Device.Log.empty()) << "neither the document nor the copy count was touched";
}

TEST_F(Printer, ImageLandsWhereTheGeometrySays) {
  // 100 dpi, quarter-inch unprintable margins, one-inch margins: the content rectangle starts at 75 px
  // on the sheet and measures 650 x 900 px.
  const struct {
    const char* Why;
    int W, H;
    int Scale;
    bool Fit, Center;
    QRect Want;
  } cases[] = {
      {"natural size at the corner", 200, 100, 100, false, false, QRect(75, 75, 200, 100)},
      {"half size", 200, 100, 50, false, false, QRect(75, 75, 100, 50)},
      {"centred", 200, 100, 100, false, true, QRect(300, 475, 200, 100)},
      {"fitted", 200, 100, 100, true, false, QRect(75, 75, 650, 325)},
      {"fitted and centred", 200, 100, 100, true, true, QRect(75, 363, 650, 325)},
      {"cut off at the content rectangle", 1000, 1200, 100, false, false, QRect(75, 75, 650, 900)},
  };
  for (const auto& c : cases) {
    TRecordingPrinter device;
    TScopedPrinterDevice installed(device);
    TkelPrinter p;
    p.SetShowProgress(false);
    FillSolid(*p.GetPage(p.NewPage()), c.W, c.H, Qt::darkBlue);
    for (auto set : {&TkelPrinter::SetMarginLeft, &TkelPrinter::SetMarginTop, &TkelPrinter::SetMarginRight,
                     &TkelPrinter::SetMarginBottom})
      (p.*set)(1.0);
    p.SetImageScale(static_cast<uint16_t>(c.Scale));
    p.SetImageFitToPage(c.Fit);
    p.SetImageCenter(c.Center);
    ASSERT_TRUE(p.Print()) << c.Why;
    ASSERT_EQ(device.Sheets.size(), 1u);
    const QRect ink = InkBox(*device.Sheets[0]);
    SCOPED_TRACE(c.Why);
    EXPECT_NEAR(ink.left(), c.Want.left(), 1);
    EXPECT_NEAR(ink.top(), c.Want.top(), 1);
    EXPECT_NEAR(ink.right(), c.Want.right(), 1);
    EXPECT_NEAR(ink.bottom(), c.Want.bottom(), 1);
  }
}

TEST_F(Printer, BorderLinesAroundTheContent) {
  TkelPrinter p;
  p.SetShowProgress(false);
  FillSolid(*p.GetPage(p.NewPage()), 4, 4, Qt::white);
  for (auto set : {&TkelPrinter::SetMarginLeft, &TkelPrinter::SetMarginTop, &TkelPrinter::SetMarginRight,
                   &TkelPrinter::SetMarginBottom})
    (p.*set)(1.0);
  p.SetPageBorders(PB_TOP | PB_BOTTOM | PB_LEFT | PB_RIGHT);
  // The 0.1 in offset is 10 px at 100 dpi, so the lines lie at 65 and 735 across and at 65 and 985
  // down.
  p.SetPageBorderOffset(0.1);
  p.SetPageBorderColor(Qt::red);
  ASSERT_TRUE(p.Print());
  const QImage& sheet = *Device.Sheets[0];
  // Content 75..725 x 75..975, lines 10 px outside it, one device pixel wide below 300 dpi.
  const QRect ink = InkBox(sheet);
  EXPECT_NEAR(ink.left(), 65, 1);
  EXPECT_NEAR(ink.top(), 65, 1);
  EXPECT_NEAR(ink.right(), 735, 1);
  EXPECT_NEAR(ink.bottom(), 985, 1);
  EXPECT_EQ(sheet.pixelColor(65, 500), QColor(Qt::red));
  EXPECT_EQ(sheet.pixelColor(400, 65), QColor(Qt::red));
  EXPECT_EQ(sheet.pixelColor(67, 500), QColor(Qt::white)) << "thinnest pen";

  // Only the chosen sides.
  TRecordingPrinter device;
  TScopedPrinterDevice installed(device);
  // Left and right margins stay at the quarter-inch unprintable strip, so the content spans the
  // sheet's whole printable width of 800 px.
  TkelPrinter q;
  q.SetShowProgress(false);
  FillSolid(*q.GetPage(q.NewPage()), 4, 4, Qt::white);
  q.SetMarginBottom(1.0);
  q.SetPageBorders(PB_BOTTOM);
  ASSERT_TRUE(q.Print());
  const QRect bottom = InkBox(*device.Sheets[0]);
  EXPECT_EQ(bottom.height(), 1);
  // The sheet's printable height is 1100 - 50 = 1050 px, and a one-inch bottom margin ends the
  // content 75 px above that, at 975.
  EXPECT_NEAR(bottom.top(), 975, 1);
  EXPECT_EQ(bottom.left(), 0);
  EXPECT_EQ(bottom.right(), 799) << "across the whole content width";
}
