// The "Print Preview" window: a preview control on its own page printer, with a tool bar for closing,
// margins, printing, printer set-up, page navigation, zoom, centring, fitting and image scale, and a
// status line "Page n of m".
//
// Callers make the window, add pages through kelPrinter (NewPage, then Assign a copy of the image), run
// Execute() and delete it.
#pragma once

#include <QDialog>
#include <QString>

class QAction;
class QComboBox;
class QLabel;
class QSpinBox;
class QStatusBar;
class QToolBar;
class TkelPrintPreview;
class TkelPrinter;

// The status line for page Current of Count.
QString PreviewStatusText(int Current, int Count);

class TFormPrintPreview : public QDialog {
  Q_OBJECT

 public:
  explicit TFormPrintPreview(QWidget* Parent = nullptr);
  ~TFormPrintPreview() override;

  // Shows the window modally (through RunPrintingDialog).
  int Execute();

  QStatusBar* StatusBar;
  QToolBar* ToolBar;
  QAction* tbClose;
  QAction* tbPageMargin;
  QAction* tbPrint;
  QAction* tbSetupPrinter;
  QAction* tbFirstPage;
  QAction* tbPreviousPage;
  QAction* tbNextPage;
  QAction* tbLastPage;
  QLabel* lZoom;
  QComboBox* cbZoom;
  QAction* tbCentre;
  QAction* tbFitToPage;
  QSpinBox* seScaleImage;
  TkelPrintPreview* kelPrintPreview;
  TkelPrinter* kelPrinter;

  void FormCreate();
  void tbCloseClick();
  void cbZoomChange();
  void tbFirstPageClick();
  void tbPreviousPageClick();
  void tbNextPageClick();
  void tbLastPageClick();
  void tbPrintClick();
  void tbSetupPrinterClick();
  void kelPrinterNewPage();
  void tbCentreClick();
  void tbFitToPageClick();
  void seScaleImageChange();
  void tbPageMarginClick();

 private:
  void UpdateStatus();
  // The page buttons for the first page: none back, forward only to a second page.
  void EnableAtFirstPage();
  void UpdatePrintingActions();
};
