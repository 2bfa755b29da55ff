/*
 * Wraps Qt's own file dialog with a bottom band holding a check box and the Option button, and
 * keeps stored copies of the file name, filter index, folder and extension. PrepareToRun pushes
 * these into the widgets before each run, and done() pulls the name and index back on acceptance.
 * While the dialog is visible the getters read the live widgets; otherwise they return the stored
 * values. Preparing_ is raised around every filter selection made from code, so only the user's
 * choice, or ChooseFilter, emits OnTypeChange. A chain of TkelSaveDialogScript objects lets
 * Execute show and close the dialog without a modal loop.
 */
#include "ui/kelSaveDialog.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QToolTip>

#include "ui/kelSaveTypes.h"
#include "ui/uWindowServices.h"

namespace {

// The innermost live script. Each constructor pushes itself and each destructor restores the
// previous one, so scripts must end in reverse order of creation.
TkelSaveDialogScript* gScript = nullptr;

// The band's height at the bottom of the dialog.
constexpr int kBandHeight = 34;

}  // namespace

TkelSaveDialog::TkelSaveDialog(QWidget* Owner) : QFileDialog(Owner) {
  // Only Qt's own dialog can take the band; the overwrite question is the save command's, which knows
  // the final name (it replaces the extension after the dialog).
  setOption(QFileDialog::DontUseNativeDialog, true);
  setOption(QFileDialog::DontConfirmOverwrite, true);
  setAcceptMode(QFileDialog::AcceptSave);
  setFileMode(QFileDialog::AnyFile);
  setWindowTitle(QStringLiteral("Save Image"));

  PicturePanel_ = new QWidget(this);
  PicturePanel_->setObjectName(QStringLiteral("PicturePanel"));
  PicturePanel_->setMinimumHeight(kBandHeight);
  auto* band = new QHBoxLayout(PicturePanel_);
  band->setContentsMargins(6, 6, 6, 6);

  ExportCheck_ = new QCheckBox(QStringLiteral("Export Selection only"), PicturePanel_);
  ExportCheck_->setObjectName(QStringLiteral("ExportCheck"));
  // Both controls start disabled until SetEnableSaveWhat and SetOptionEnabled turn them on.
  ExportCheck_->setEnabled(false);
  OptionButton_ = new QPushButton(QStringLiteral("&Option"), PicturePanel_);
  OptionButton_->setObjectName(QStringLiteral("OptionButton"));
  OptionButton_->setEnabled(false);
  // With autoDefault off the button never becomes the default, so Enter keeps accepting the
  // dialog.
  OptionButton_->setAutoDefault(false);
  band->addWidget(ExportCheck_);
  band->addStretch(1);
  band->addWidget(OptionButton_);

  // The band becomes the last row of the dialog's grid; should the dialog ever be laid out otherwise, it
  // still goes at the end of whatever layout there is.
  if (auto* grid = qobject_cast<QGridLayout*>(layout()))
    grid->addWidget(PicturePanel_, grid->rowCount(), 0, 1, std::max(1, grid->columnCount()));
  else if (layout())
    layout()->addWidget(PicturePanel_);

  // The field is found by Qt's internal object name and may be null, so every use checks it.
  NameEdit_ = findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));

  connect(OptionButton_, &QPushButton::clicked, this,
          GuardedHandler(this, [this](bool) { emit OnOptionClick(this); }));
  connect(this, &QFileDialog::filterSelected, this, GuardedHandler(this, [this](const QString&) {
            // Selections made by PrepareToRun, SetFilter, SetFilterIndex and ChooseFilter raise
            // Preparing_ and are dropped here; ChooseFilter calls TypeChanged itself, so it fires
            // only once.
            if (!Preparing_) TypeChanged();
          }));
}

TkelSaveDialog::~TkelSaveDialog() {
  // Deleting a child removes it from its parent, so the base destructor does not delete these
  // widgets again.
  delete OptionButton_;
  delete ExportCheck_;
  delete PicturePanel_;
}

bool TkelSaveDialog::Execute() {
  PrepareToRun();
  if (TkelSaveDialogScript* script = gScript) {
    ++script->Runs;
    // The result starts as Rejected, so the dialog ends cancelled unless accept() goes through.
    setResult(Rejected);
    show();
    const bool confirm = script->Script_(*this);
    // If accept() is refused the dialog stays visible and the next line cancels it; a script
    // returning false is cancelled the same way.
    if (confirm && isVisible()) accept();
    if (isVisible()) reject();
    return result() == Accepted;
  }
  return exec() == Accepted;
}

void TkelSaveDialog::PrepareToRun() {
  Preparing_ = true;
  const QStringList filters = nameFilters();
  // A stored index outside the list leaves the dialog's current filter selected.
  if (FilterIndex_ >= 1 && FilterIndex_ <= filters.size()) selectNameFilter(filters[FilterIndex_ - 1]);
  if (!InitialDir_.isEmpty()) setDirectory(InitialDir_);
  setDefaultSuffix(DefaultExt_);
  if (FileName_.isEmpty()) {
    // The dialog lives from one save to the next; a name typed last time is not this save's.
    if (NameEdit_) NameEdit_->clear();
  } else {
    selectFile(FileName_);
  }
  // The band's visibility is reapplied on each run, since OldStyle may have changed between runs.
  PicturePanel_->setVisible(!OldStyle_);
  Preparing_ = false;
}

QString TkelSaveDialog::FileName() const {
  // While closed, this returns the value stored by SetFileName or by done() on acceptance.
  if (!isVisible()) return FileName_;
  // With nothing typed the dialog would name its folder, which is no file to save to.
  if (NameEdit_ && NameEdit_->text().trimmed().isEmpty()) return QString();
  // With no selection, value(0) yields an empty string.
  return selectedFiles().value(0);
}

void TkelSaveDialog::SetFileName(const QString& Value) { FileName_ = isVisible() ? FileName() : Value; }

void TkelSaveDialog::SetFilter(const QString& Value) {
  Filter_ = Value;
  // Any filterSelected signal emitted while the list is replaced is not taken as the user's
  // choice.
  Preparing_ = true;
  setNameFilters(FilterToNameFilters(Value));
  Preparing_ = false;
}

int TkelSaveDialog::FilterIndex() const {
  if (isVisible()) {
    // If the selected filter is found in the list it gives the position: with filters A, B, C and
    // B selected, the result is 2. Otherwise the stored index is used.
    const qsizetype index = nameFilters().indexOf(selectedNameFilter());
    if (index >= 0) return static_cast<int>(index) + 1;
  }
  return FilterIndex_;
}

void TkelSaveDialog::SetFilterIndex(int Value) {
  FilterIndex_ = Value;
  const QStringList filters = nameFilters();
  // While closed, only the stored index changes, and PrepareToRun applies it on the next run.
  if (isVisible() && Value >= 1 && Value <= filters.size()) {
    Preparing_ = true;
    selectNameFilter(filters[Value - 1]);
    Preparing_ = false;
  }
}

void TkelSaveDialog::SetDefaultExt(const QString& Value) {
  DefaultExt_ = Value;
  setDefaultSuffix(Value);
}

bool TkelSaveDialog::OptionEnabled() const { return OptionButton_->isEnabled(); }
void TkelSaveDialog::SetOptionEnabled(bool Value) { OptionButton_->setEnabled(Value); }
bool TkelSaveDialog::EnableSaveWhat() const { return ExportCheck_->isEnabled(); }
void TkelSaveDialog::SetEnableSaveWhat(bool Value) { ExportCheck_->setEnabled(Value); }
bool TkelSaveDialog::SaveWhat() const { return ExportCheck_->isChecked(); }
void TkelSaveDialog::SetSaveWhat(bool Value) { ExportCheck_->setChecked(Value); }

void TkelSaveDialog::SetOldStyle(bool Value) {
  OldStyle_ = Value;
  PicturePanel_->setVisible(!Value);
}

void TkelSaveDialog::ChooseFilter(int Index) {
  const QStringList filters = nameFilters();
  // An out-of-range index is ignored, and no event is fired.
  if (Index < 1 || Index > filters.size()) return;
  Preparing_ = true;
  selectNameFilter(filters[Index - 1]);
  Preparing_ = false;
  // While open, the index is recorded by done() on acceptance instead.
  if (!isVisible()) FilterIndex_ = Index;
  // This fires even when the chosen type is already selected.
  TypeChanged();
}

void TkelSaveDialog::ClickOption() { OptionButton_->click(); }

void TkelSaveDialog::TypeChanged() { emit OnTypeChange(this); }

void TkelSaveDialog::showEvent(QShowEvent* Event) {
  // The band's texts and visibility are set each time the dialog appears, before the base class
  // shows it.
  DoShow();
  QFileDialog::showEvent(Event);
}

void TkelSaveDialog::DoShow() {
  OptionButton_->setText(QStringLiteral("Option"));
  ExportCheck_->setText(QStringLiteral("Save only selection"));
  PicturePanel_->setVisible(!OldStyle_);
}

void TkelSaveDialog::done(int Result) {
  if (Result == Accepted) {
    // The choice is stored before the base done() hides the dialog, because FileName and
    // FilterIndex read the live widgets only while it is visible.
    FileName_ = selectedFiles().value(0);
    FilterIndex_ = FilterIndex();
  }
  QFileDialog::done(Result);
  // Any tooltip is hidden after closing, whatever the result.
  DoClose();
}

void TkelSaveDialog::DoClose() { QToolTip::hideText(); }

TkelSaveDialogScript::TkelSaveDialogScript(std::function<bool(TkelSaveDialog&)> Script)
    : Script_(std::move(Script)), Previous_(gScript) {
  gScript = this;
}

TkelSaveDialogScript::~TkelSaveDialogScript() { gScript = Previous_; }
