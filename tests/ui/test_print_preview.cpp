// The print preview offscreen: the window's navigation, zoom list, margin dialog and printing, the
// preview control's sheet on screen, the links between printer and preview, and printer set-up.
#include <gtest/gtest.h>

#include <functional>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QPageSize>
#include <QPrintDialog>
#include <QPrinter>
#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>
#include <QStatusBar>
#include <QStyle>

#include "image/kelImageCtrl.h"
#include "qt_test_app.h"
#include "ui/kelPrinter.h"
#include "ui/print_test_support.h"
#include "ui/uFormMargin.h"
#include "ui/uFormPrintPreview.h"
#include "ui/uPrinterSetup.h"
#include "ui/uWindowServices.h"
#include "ui/ukelIntE.h"

namespace {

// A4 at 254 dpi (10 px per millimetre) with 6 mm that cannot be printed on every side.
TRecordingPrinter A4Device() {
  // The device reports its printable area as the physical sheet less the 60 px offset on both
  // sides, 1980 x 2850 px, so the right and bottom strips are 6 mm too, like the left and top.
  TRecordingPrinter d;
  d.CapsValue.DpiX = d.CapsValue.DpiY = 254;
  d.CapsValue.PhysicalWidth = 2100;
  d.CapsValue.PhysicalHeight = 2970;
  d.CapsValue.PhysicalOffsetX = d.CapsValue.PhysicalOffsetY = 60;
  d.CapsValue.HorzRes = 2100 - 120;
  d.CapsValue.VertRes = 2970 - 120;
  return d;
}

// Device is declared before Installed, which refers to it, and members are destroyed in reverse
// order, so the device is uninstalled before it is freed. Boxes records each message box in Shown
// instead of showing it, which lets tests assert on refusals.
class Preview : public ::testing::Test {
 protected:
  // TestApp() is called for its side effect of making the application exist before the test body
  // builds any widget.
  void SetUp() override { TestApp(); }
  TRecordingPrinter Device = A4Device();
  TScopedPrinterDevice Installed{Device};
  TRecordedMessageBoxes Boxes;
};

// The four navigation actions' enabled flags in toolbar order; the defaulted == compares them
// member by member, so one EXPECT_EQ checks the whole bar.
struct NavState {
  bool First, Previous, Next, Last;
  friend bool operator==(const NavState&, const NavState&) = default;
};

NavState Nav(const TFormPrintPreview& F) {
  return {F.tbFirstPage->isEnabled(), F.tbPreviousPage->isEnabled(), F.tbNextPage->isEnabled(),
          F.tbLastPage->isEnabled()};
}

// The form reports the current page in its status bar as "Page n of m".
QString Status(const TFormPrintPreview& F) { return F.StatusBar->currentMessage(); }

// Every page is a 40 x 20 block of one colour, so the image shown can be matched to a page.
void AddPage(TkelPrinter& P, QColor Color = Qt::darkGreen) { FillSolid(*P.GetPage(P.NewPage()), 40, 20, Color); }

}  // namespace

TEST_F(Preview, WindowNavigation) {
  TFormPrintPreview form;
  EXPECT_EQ(form.windowTitle(), "Print Preview");
  // With no pages the status still counts from page 1.
  EXPECT_EQ(Status(form), "Page 1 of 0");
  AddPage(*form.kelPrinter);
  EXPECT_EQ(Status(form), "Page 1 of 1");
  // A single page leaves nowhere to go, so all four actions are off.
  EXPECT_EQ(Nav(form), (NavState{false, false, false, false}));
  EXPECT_EQ(form.kelPrintPreview->ImageCtrl()->CurrentImage(), form.kelPrinter->GetPage(0));

  AddPage(*form.kelPrinter, Qt::red);
  AddPage(*form.kelPrinter, Qt::blue);
  // New pages do not move the view off page 1, so only Next and Last come on.
  EXPECT_EQ(Nav(form), (NavState{false, false, true, true}));
  form.tbNextPage->trigger();
  form.tbNextPage->trigger();
  EXPECT_EQ(Status(form), "Page 3 of 3");
  EXPECT_EQ(Nav(form), (NavState{true, true, false, false}));
  EXPECT_EQ(form.kelPrintPreview->ImageCtrl()->CurrentImage(), form.kelPrinter->GetPage(2));
  form.tbFirstPage->trigger();
  EXPECT_EQ(Status(form), "Page 1 of 3");
  EXPECT_EQ(Nav(form), (NavState{false, false, true, true}));
  form.tbPreviousPage->trigger();
  // Previous on the first page leaves the page and status as they were.
  EXPECT_EQ(Status(form), "Page 1 of 3") << "nothing before the first page";
  form.tbLastPage->trigger();
  EXPECT_EQ(Status(form), "Page 3 of 3");
  EXPECT_EQ(Nav(form), (NavState{true, true, false, false}));
  form.tbPreviousPage->trigger();
  EXPECT_EQ(Status(form), "Page 2 of 3");
  // Only a middle page enables all four actions.
  EXPECT_EQ(Nav(form), (NavState{true, true, true, true}));
  EXPECT_TRUE(Boxes.Shown.empty());
}

TEST_F(Preview, ZoomList) {
  TFormPrintPreview form;
  // The form is given a fixed size so the zoom list does not depend on the default window
  // geometry.
  form.resize(527, 571);
  TkelPrintPreview& preview = *form.kelPrintPreview;
  // Fixing the screen at 96 dpi makes the pixel sizes below independent of the machine running the
  // test.
  preview.SetScreenDpi(96, 96);
  ASSERT_EQ(form.cbZoom->count(), 9);
  EXPECT_EQ(form.cbZoom->itemText(0), "Whole Page");
  EXPECT_EQ(form.cbZoom->itemText(8), "200%");

  const struct {
    int Item, Zoom;
  } fixed[] = {{3, 25}, {4, 50}, {6, 100}, {8, 200}};
  for (const auto& f : fixed) {
    form.cbZoom->setCurrentIndex(f.Item);
    EXPECT_EQ(preview.ZoomPercent(), f.Zoom);
  }
  // 100 % shows the sheet at its true size on a 96 dpi screen: 210 mm is 794 px.
  form.cbZoom->setCurrentIndex(6);
  EXPECT_EQ(preview.PageWidthPixels(), 794);
  // 2970 px at 254 dpi is 11.69 in, which is 1122.5 px at 96 dpi and rounds to 1123.
  EXPECT_EQ(preview.PageHeightPixels(), 1123);

  preview.SetZoomPercent(0);
  // A zero zoom leaves the previous 100 % in place.
  EXPECT_EQ(preview.ZoomPercent(), 100) << "0 is ignored";

}

TEST_F(Preview, ZoomToTheWindow) {
  TkelPrinter printer;
  TkelPrintPreview preview;
  preview.SetScreenDpi(96, 96);
  preview.SetkelPrinter(&printer);
  // Adding the frame on both sides makes the client area exactly 800 x 500.
  const int frame = 2 * preview.frameWidth();
  preview.resize(800 + frame, 500 + frame);
  preview.show();
  // The scroll bar thickness comes from the style, so the expected zooms hold for any style.
  const int bar = preview.style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, &preview);
  // Client pixels less the scroll bar and 12 px, turned into printer pixels by 254 / 96, as a
  // truncated percentage of the paper's printer pixels. With a 16 px bar, fit(800, 2100) is 772 x
  // 100 x 2.6458 / 2100 = 97.26, so 97.
  const auto fit = [&](int client, int paper) { return static_cast<int>((client - bar - 12) * 100 * (254.0 / 96) / paper); };

  // Page width: the client less a scroll bar, the shadow on both sides and the frame.
  preview.ZoomPageWidth();
  EXPECT_EQ(preview.ZoomPercent(), fit(800, 2100));
  // Whole page on a wide client fits the height, and keeps fitting when the window changes size.
  preview.ZoomWholePage();
  // On 800 x 500 the height gives the smaller zoom (about 42 against 97 with a 16 px bar), so the
  // whole page is fitted by height.
  EXPECT_EQ(preview.ZoomPercent(), fit(500, 2970));
  preview.resize(800 + frame, 700 + frame);
  EXPECT_EQ(preview.ZoomPercent(), fit(700, 2970));
  // A narrow client fits the width.
  preview.resize(300 + frame, 700 + frame);
  // At 300 x 700 the width gives the smaller zoom, about 34 against 59 by height with a 16 px bar.
  EXPECT_EQ(preview.ZoomPercent(), fit(300, 2100));
  // A fixed zoom stays as it is.
  preview.SetZoomPercent(60);
  preview.resize(500 + frame, 500 + frame);
  // Resizing after SetZoomPercent leaves the fixed 60 % alone, unlike the fitting modes above.
  EXPECT_EQ(preview.ZoomPercent(), 60);
}

TEST_F(Preview, ZoomWithoutAPrinter) {
  // With no device present the printer falls back to a built-in sheet, and the screen-to-printer
  // ratio is 1.
  Device.Present = false;
  TkelPrinter printer;
  printer.SetUnitOfMeasurement(UM_MILLIMETER);
  TkelPrintPreview preview;
  preview.SetScreenDpi(96, 96);
  preview.SetkelPrinter(&printer);
  preview.SetZoomPercent(100);
  EXPECT_DOUBLE_EQ(preview.ResolutionRatioX(), 1.0);
  EXPECT_EQ(preview.PageWidthPixels(), 794) << "the A4 fallback sheet";
  preview.ZoomPageWidth();
  EXPECT_EQ(preview.ZoomPercent(), 25);
}

TEST_F(Preview, SheetOnScreen) {
  TkelPrinter printer;
  printer.SetUnitOfMeasurement(UM_MILLIMETER);
  for (auto set : {&TkelPrinter::SetMarginLeft, &TkelPrinter::SetMarginTop, &TkelPrinter::SetMarginRight,
                   &TkelPrinter::SetMarginBottom})
    (printer.*set)(20.0);
  AddPage(printer);
  TkelPrintPreview preview;
  preview.resize(400, 500);
  preview.show();
  preview.SetShadowColor(Qt::darkGray);
  preview.SetScreenDpi(96, 96);
  preview.SetkelPrinter(&printer);
  preview.SetZoomPercent(25);

  // 2100 printer px at 254 dpi is 793.7 screen px at 96 dpi; a quarter of that is 198. 20 mm is 76 px,
  // 19 at 25 %.
  const QRect page = preview.PageRect();
  EXPECT_EQ(page.size(), QSize(198, 281));
  const QRect margin = preview.MarginRect();
  EXPECT_EQ(margin, QRect(page.left() + 19, page.top() + 19, 198 - 38, 281 - 38));
  EXPECT_EQ(preview.ImageCtrl()->geometry(), margin) << "the image is placed inside the margins";
  // The control's scale maps printer pixels to screen pixels at the zoom, so the image appears at
  // the size it will print.
  EXPECT_NEAR(preview.ImageCtrl()->GetScale(), 0.25 * 96 / 254, 1e-12) << "shown at its printed size";

  const QImage shot = preview.PaintBox()->grab().toImage();
  const int midY = page.top() + page.height() / 2;
  EXPECT_EQ(shot.pixelColor(page.left(), midY), QColor(Qt::black)) << "page edge";
  // The page outline is one pixel wide: two pixels in, the sheet is white.
  EXPECT_EQ(shot.pixelColor(page.left() + 2, midY), QColor(Qt::white));
  EXPECT_EQ(shot.pixelColor(page.right() + 3, page.top() + 10), QColor(Qt::darkGray)) << "shadow on the right";
  EXPECT_EQ(shot.pixelColor(page.left() + 10, page.bottom() + 3), QColor(Qt::darkGray)) << "shadow below";
  // The shadow is shifted down as well as right, so beside the page's top two rows there is no
  // shadow yet.
  EXPECT_NE(shot.pixelColor(page.right() + 3, page.top() + 2), QColor(Qt::darkGray)) << "offset by the shadow";
  // The dotted silver frame one pixel outside the margins.
  int silver = 0;
  // The column just left of the margin rectangle is scanned. A dotted line gives more than a
  // quarter of the rows in silver but not all of them.
  for (int y = margin.top(); y < margin.bottom(); ++y)
    if (shot.pixelColor(margin.left() - 1, y) == QColor(192, 192, 192)) ++silver;
  EXPECT_GT(silver, margin.height() / 4);
  EXPECT_LT(silver, margin.height());

  preview.SetShadowOffset(0);
  const QImage flat = preview.PaintBox()->grab().toImage();
  // The page rectangle is read again because dropping the offset may move the page.
  const QRect p0 = preview.PageRect();
  EXPECT_NE(flat.pixelColor(p0.right() + 3, p0.top() + 10), QColor(Qt::darkGray)) << "no shadow";
}

TEST_F(Preview, CentreAndFitButtons) {
  TFormPrintPreview form;
  AddPage(*form.kelPrinter);
  form.tbFitToPage->trigger();
  EXPECT_TRUE(form.kelPrinter->ImageFitToPage());
  // The fit and centre buttons set the printer's option and the preview control's option together.
  EXPECT_TRUE(form.kelPrintPreview->ImageCtrl()->ScaleToFit());
  form.tbCentre->trigger();
  EXPECT_TRUE(form.kelPrinter->ImageCenter());
  EXPECT_TRUE(form.kelPrintPreview->ImageCtrl()->Center());
  form.tbFitToPage->trigger();
  EXPECT_FALSE(form.kelPrinter->ImageFitToPage());
  EXPECT_FALSE(form.kelPrintPreview->ImageCtrl()->ScaleToFit());
  form.seScaleImage->setValue(250);
  EXPECT_EQ(form.kelPrinter->ImageScale(), 250);
  form.seScaleImage->setValue(0);
  EXPECT_EQ(form.kelPrinter->ImageScale(), 0);
  // A zero scale is accepted by both the printer and the control, and the form still paints.
  EXPECT_FALSE(form.grab().isNull()) << "a zero scale shows and prints nothing, and breaks nothing";
  form.tbPrint->trigger();
  // Printing one page on the recording device records exactly one sheet.
  EXPECT_EQ(Device.Sheets.size(), 1u);
}

TEST_F(Preview, MarginDialogRoundTrip) {
  TFormPrintPreview form;
  std::vector<double> shown;
  bool accept = true;
  // The runner hands each modal dialog to the lambda and uses its return value as the dialog's
  // result. Any dialog other than the margin form is rejected.
  TScopedDialogRunner runner([&](QDialog& d) {
    auto* margins = qobject_cast<TFormPageMargin*>(&d);
    if (!margins) return int(QDialog::Rejected);
    shown = {margins->MarginLeft(), margins->MarginTop(), margins->MarginRight(), margins->MarginBottom()};
    EXPECT_EQ(margins->Unit(), UM_MILLIMETER) << "the printer's unit";
    EXPECT_EQ(margins->UnitLabels[0]->text(), "mm");
    margins->rsLeft->SetValue(5.0L);
    margins->rsTop->SetValue(33.5L);
    return int(accept ? QDialog::Accepted : QDialog::Rejected);
  });
  form.tbPageMargin->trigger();
  // The margins the form passed into the dialog, read before any edit.
  EXPECT_EQ(shown, (std::vector<double>{20, 20, 20, 20})) << "filled in the printer's unit";
  // The 5 mm typed for the left side lies inside the device's 6 mm unprintable strip, so the
  // printer raises it to 6.
  EXPECT_DOUBLE_EQ(form.kelPrinter->MarginLeft(), 6.0) << "clamped to the unprintable 6 mm";
  EXPECT_DOUBLE_EQ(form.kelPrinter->MarginTop(), 33.5);

  accept = false;
  form.tbPageMargin->trigger();
  EXPECT_DOUBLE_EQ(form.kelPrinter->MarginTop(), 33.5) << "Cancel changes nothing";
  EXPECT_TRUE(Boxes.Shown.empty());
}

// Typing into a margin field replaces its value however the field got the focus, and the unit is shown.
TEST_F(Preview, MarginFieldsTakeWhatIsTypedAndShowTheirUnit) {
  TFormPageMargin dialog;
  dialog.SetMarginLeft(20.0);
  dialog.SetMarginTop(20.0);
  dialog.show();
  // Mouse and key events reach the fields only once the dialog is the active window.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
  const struct {
    const char* how;
    std::function<void()> focus;
  } ways[] = {
      {"a click into the field", [&] { QTest::mouseClick(dialog.rsLeft, Qt::LeftButton, {}, QPoint(dialog.rsLeft->width() - 20, 8)); }},
      {"its label's key", [&] { QTest::keyClick(&dialog, Qt::Key_L, Qt::AltModifier); }},
      {"the Tab key", [&] {
         dialog.btnCancel->setFocus();
         QTest::keyClick(dialog.btnCancel, Qt::Key_Tab);  // round to the first field
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.how);
    // Each pass starts with OK focused and the field reset to 20.0, so the field is always entered
    // afresh.
    dialog.btnOK->setFocus();
    dialog.SetMarginLeft(20.0);
    ASSERT_EQ(dialog.rsLeft->text(), "20.0");
    way.focus();
    QCoreApplication::processEvents();
    ASSERT_TRUE(dialog.rsLeft->hasFocus());
    QTest::keyClicks(dialog.rsLeft, "10");
    // What is typed replaces the old value rather than adding to it, giving "10" and not "20.010".
    EXPECT_EQ(dialog.rsLeft->text(), "10");
    EXPECT_DOUBLE_EQ(dialog.MarginLeft(), 10.0);
  }
  // A second click into a field that has the focus places the cursor, as in any field.
  QTest::mouseClick(dialog.rsLeft, Qt::LeftButton, {}, QPoint(dialog.rsLeft->width() - 20, 8));
  EXPECT_FALSE(dialog.rsLeft->hasSelectedText());
  // Focus given by a spin button's press selects nothing later on.
  dialog.btnOK->setFocus();
  // The spin button's up arrow takes the focus into rsTop without a click in its text.
  QTest::mouseClick(dialog.rsTop->Button()->UpButton(), Qt::LeftButton);
  QCoreApplication::processEvents();
  QTest::mouseClick(dialog.rsTop, Qt::LeftButton, {}, QPoint(4, 8));
  EXPECT_FALSE(dialog.rsTop->hasSelectedText()) << "a later click in the focused field only places the cursor";

  // For each unit, every unit label shows its text, is visible and lies to the right of the
  // fields.
  for (const auto& [unit, text] : {std::pair{UM_MILLIMETER, "mm"}, std::pair{UM_INCH, "in"}}) {
    dialog.SetUnit(unit);
    for (const QLabel* label : dialog.UnitLabels) {
      EXPECT_EQ(label->text(), text);
      EXPECT_TRUE(label->isVisible());
      EXPECT_GE(label->geometry().left(), dialog.rsLeft->geometry().right()) << "beside the fields";
    }
  }
}

TEST_F(Preview, PrintingFromThePreview) {
  TFormPrintPreview form;
  form.tbPrint->trigger();
  // With no pages only the title is set; no document is begun.
  EXPECT_EQ(Device.DocLog(), (std::vector<std::string>{"title"})) << "no pages, no job";

  AddPage(*form.kelPrinter, Qt::red);
  AddPage(*form.kelPrinter, Qt::blue);
  bool busy = false;
  std::vector<QString> refused;
  TScopedDialogRunner runner([](QDialog&) { return int(QDialog::Accepted); });
  // At sheet 2 the job is under way. The margin button's handler is then called directly,
  // bypassing the disabled action.
  Device.OnSheet = [&](int sheet) {
    if (sheet != 2) return;
    busy = !form.tbPrint->isEnabled() && !form.tbPageMargin->isEnabled() && !form.tbSetupPrinter->isEnabled();
    // A margin change reaching the printer now is refused in a message box, never as an escaping error.
    Guarded(&form, [&] { form.tbPageMarginClick(); });
  };
  form.tbPrint->trigger();
  EXPECT_TRUE(busy) << "print, margins and set-up are off while the job runs";
  // Two pages, one copy: one new page between the two sheets.
  EXPECT_EQ(Device.DocLog(), (std::vector<std::string>{"title", "begin", "newpage", "end"}));
  ASSERT_EQ(Boxes.Shown.size(), 1u);
  EXPECT_EQ(Boxes.Shown[0].Text, "Cannot change margin while printing!");
  EXPECT_TRUE(form.tbPrint->isEnabled());
  // The job title is the one the preview form gives the device.
  EXPECT_EQ(Device.TitleValue, "Imaging components from Kelbrook");
}

TEST_F(Preview, LinksClearThemselves) {
  // The printer goes first: the preview forgets it and stops showing its page.
  auto* printer = new TkelPrinter;
  AddPage(*printer);
  TkelPrintPreview preview;
  preview.SetkelPrinter(printer);
  ASSERT_EQ(printer->Preview(), &preview);
  ASSERT_NE(preview.ImageCtrl()->CurrentImage(), nullptr);
  // Deleting the printer clears the preview's link. After that, painting, layout and zoom must run
  // with no printer.
  delete printer;
  EXPECT_EQ(preview.kelPrinter(), nullptr);
  EXPECT_EQ(preview.CurrentPage(), -1);
  EXPECT_EQ(preview.ImageCtrl()->CurrentImage(), nullptr);
  EXPECT_FALSE(preview.PaintBox()->grab().isNull());
  preview.UpdateLayout();
  preview.ZoomWholePage();

  // The preview goes first.
  TkelPrinter second;
  AddPage(second);
  {
    TkelPrintPreview shortLived;
    shortLived.SetkelPrinter(&second);
  }
  // A destroyed preview unlinks itself from its printer.
  EXPECT_EQ(second.Preview(), nullptr);
  second.SetMarginLeft(1.0);  // would reach a freed preview otherwise
  second.ClearPages();

  // Pages cleared while shown leave the control empty; linking elsewhere unlinks the old preview.
  TkelPrinter third;
  AddPage(third);
  TkelPrintPreview a, b;
  a.SetkelPrinter(&third);
  // Clearing pages while a preview shows them empties its image control.
  third.ClearPages();
  EXPECT_EQ(a.ImageCtrl()->CurrentImage(), nullptr);
  AddPage(third);
  // Linking the printer to b takes it from a, as one printer keeps one preview.
  b.SetkelPrinter(&third);
  EXPECT_EQ(a.kelPrinter(), nullptr);
  EXPECT_EQ(third.Preview(), &b);
  EXPECT_EQ(b.ImageCtrl()->CurrentImage(), third.GetPage(0));
}

TEST_F(Preview, PreviewWindowGoesWithItsPages) {
  auto* form = new TFormPrintPreview;
  AddPage(*form->kelPrinter);
  form->show();
  EXPECT_FALSE(form->grab().isNull());
  // Deleting the form takes its printer and pages first, then its preview, so nothing may touch a
  // freed page.
  delete form;  // printer and pages first, then the preview: nothing may touch a freed page
  SUCCEED();
}

TEST(PrinterSetup, WritesTheChoiceToThePrinter) {
  TestApp();
  TRecordedMessageBoxes boxes;
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  // A PDF output with no file name is the printer state the setup dialog must refuse.
  printer.setOutputFileName(QString());
  TPrinterSetupDialog dialog(nullptr, &printer);
  EXPECT_EQ(dialog.cbPrinter->currentIndex(), dialog.PdfIndex());
  EXPECT_EQ(dialog.cbPrinter->itemText(dialog.PdfIndex()), "PDF file…");

  // A PDF without a file name is refused, and the dialog stays open.
  {
    TScopedDialogRunner runner([](QDialog& d) {
      // Pressing OK unchanged leaves a PDF with no name. Execute reports false, one message box is
      // recorded and the printer stays unusable.
      d.accept();
      return d.result();
    });
    EXPECT_FALSE(dialog.Execute());
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_FALSE(QtPrinterIsUsable(printer));
  }
  {
    TScopedDialogRunner runner([](QDialog& d) {
      auto& s = static_cast<TPrinterSetupDialog&>(d);
      s.cbPrinter->setCurrentIndex(s.PdfIndex());
      s.edFileName->setText("/tmp/kel-print-setup-test.pdf");
      s.cbPaper->setCurrentIndex(s.cbPaper->findText(QPageSize::name(QPageSize::A5)));
      s.rbLandscape->setChecked(true);
      d.accept();
      return d.result();
    });
    EXPECT_TRUE(dialog.Execute());
  }
  // Accepting writes the format, file name, paper size and orientation back to the QPrinter.
  EXPECT_EQ(printer.outputFormat(), QPrinter::PdfFormat);
  EXPECT_EQ(printer.outputFileName(), "/tmp/kel-print-setup-test.pdf");
  EXPECT_EQ(printer.pageLayout().pageSize().id(), QPageSize::A5);
  EXPECT_EQ(printer.pageLayout().orientation(), QPageLayout::Landscape);
  EXPECT_TRUE(QtPrinterIsUsable(printer));

  // Reopened, it shows what the printer holds; Cancel writes nothing.
  TPrinterSetupDialog again(nullptr, &printer);
  // A new dialog reads its fields from the printer, so the earlier choice is shown.
  EXPECT_EQ(again.edFileName->text(), "/tmp/kel-print-setup-test.pdf");
  EXPECT_TRUE(again.rbLandscape->isChecked());
  TScopedDialogRunner runner([](QDialog& d) {
    static_cast<TPrinterSetupDialog&>(d).rbPortrait->setChecked(true);
    return int(QDialog::Rejected);
  });
  EXPECT_FALSE(again.Execute());
  // The portrait choice is discarded with Cancel, so the printer stays landscape.
  EXPECT_EQ(printer.pageLayout().orientation(), QPageLayout::Landscape);
}

TEST(PrinterSetup, PrintDialogOnThePlatformPrinter) {
  TestApp();
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName("/tmp/kel-print-dialog-test.pdf");
  TkelQtPrinterDevice device(printer);
  TScopedPrinterDevice installed(device);
  // The flag and pointer start at values the runner must overwrite, so the checks below prove the
  // print dialog was reached.
  bool pageRange = true;
  QPrinter* shown = nullptr;
  TScopedDialogRunner runner([&](QDialog& d) {
    auto* dialog = qobject_cast<QPrintDialog*>(&d);
    if (!dialog) return int(QDialog::Rejected);
    shown = dialog->printer();
    pageRange = dialog->testOption(QAbstractPrintDialog::PrintPageRange);
    return int(QDialog::Rejected);
  });
  EXPECT_FALSE(ExecutePrintDialog(nullptr));
  EXPECT_EQ(shown, &printer);
  // The print dialog is offered on the QPrinter the device wraps, without a page range.
  EXPECT_FALSE(pageRange);
}

TEST(PrinterSetup, FromThePreviewTheSheetFollowsThePaper) {
  TestApp();
  QPrinter printer(QPrinter::HighResolution);
  printer.setOutputFormat(QPrinter::PdfFormat);
  printer.setOutputFileName("/tmp/kel-print-setup-preview.pdf");
  printer.setResolution(300);
  printer.setPageSize(QPageSize(QPageSize::A4));
  TkelQtPrinterDevice device(printer);
  TScopedPrinterDevice installed(device);
  TFormPrintPreview form;
  form.kelPrintPreview->SetScreenDpi(96, 96);
  form.cbZoom->setCurrentIndex(6);  // 100 %
  // At 300 dpi on a 96 dpi screen at 100 %, 210 mm comes to about 793.7 px; the tolerance allows
  // for rounding of the real device's size.
  EXPECT_NEAR(form.kelPrintPreview->PageWidthPixels(), 793, 1);
  TScopedDialogRunner runner([](QDialog& d) {
    auto* setup = qobject_cast<TPrinterSetupDialog*>(&d);
    if (!setup) return int(QDialog::Rejected);
    setup->cbPaper->setCurrentIndex(setup->cbPaper->findText(QPageSize::name(QPageSize::A5)));
    setup->rbLandscape->setChecked(true);
    d.accept();
    return d.result();
  });
  form.tbSetupPrinter->trigger();
  // A5 landscape: 210 x 148 mm.
  EXPECT_NEAR(form.kelPrintPreview->PageWidthPixels(), 793, 1);
  // A5 landscape is 210 mm wide, so the width stays at about 793 px, and 148 mm is 559.4 px high.
  EXPECT_NEAR(form.kelPrintPreview->PageHeightPixels(), 559, 1);
  EXPECT_EQ(form.kelPrinter->Orientation(), poLandscape);
  // After the paper changes, the image control is laid out again inside the new margins.
  EXPECT_EQ(form.kelPrintPreview->ImageCtrl()->geometry(), form.kelPrintPreview->MarginRect());
}
