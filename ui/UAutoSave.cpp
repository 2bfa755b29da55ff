/*
 * Builds and runs the auto-save settings dialog. A check box enables or disables a group that
 * holds the file-name prefix, the start index and a directory list tied to a drive box. The
 * caller's setters and getters map straight onto those controls, and folders are passed through
 * QDir::cleanPath on the way in and out. OK first asks btnOKClick, which tests the folder for
 * writing only when auto save is on and keeps the dialog open with a warning when the test fails;
 * Cancel rejects without any check.
 */
#include "ui/UAutoSave.h"

#include <QCheckBox>
#include <QDir>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>
#include <climits>

#include "ui/NewFCtrl.h"
#include "ui/uWindowServices.h"

namespace {
// One value shared by the dialog and every child widget, so a lookup started from any control
// finds the same number.
constexpr int kAutoSaveHelpContext = 17;
}


TFormAutoSave::TFormAutoSave(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("Auto Save on Snap");
  cbEnable = new QCheckBox("&Enable auto-save", this);
  gbAutoSave = new QGroupBox(this);
  lPrefix = new QLabel("&Prefix:", gbAutoSave);
  ePrefix = new QLineEdit(gbAutoSave);
  lPrefix->setBuddy(ePrefix);
  lIndex = new QLabel("&Start Index:", gbAutoSave);
  seIndex = new QSpinBox(gbAutoSave);
  seIndex->setRange(INT_MIN, INT_MAX);  // no limits: a negative index comes back unchanged
  lIndex->setBuddy(seIndex);
  lDirectory = new QLabel("&Directory:", gbAutoSave);
  lbDirectory = new TNewDirectoryListBox(gbAutoSave);
  lDirectory->setBuddy(lbDirectory);
  lDrive = new QLabel("Dri&ve:", gbAutoSave);
  cbDrive = new TNewDriveComboBox(gbAutoSave);
  // The list must be created above, because the drive box is handed its pointer here.
  cbDrive->SetDirList(lbDirectory);
  lDrive->setBuddy(cbDrive);
  auto* grid = new QGridLayout(gbAutoSave);
  grid->addWidget(lPrefix, 0, 0);
  grid->addWidget(ePrefix, 0, 1);
  grid->addWidget(lIndex, 1, 0);
  grid->addWidget(seIndex, 1, 1);
  grid->addWidget(lDirectory, 2, 0, 1, 2);
  grid->addWidget(lbDirectory, 3, 0, 1, 2);
  grid->addWidget(lDrive, 4, 0);
  grid->addWidget(cbDrive, 4, 1);

  MakeOkCancelButtons(this, btnOK, btnCancel);
  // accept() runs only when btnOKClick returns true, so a folder that fails the write check leaves
  // the dialog open for another choice.
  connect(btnOK, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) {
            if (btnOKClick()) accept();
          }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(cbEnable);
  layout->addWidget(gbAutoSave);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));

  setProperty("helpContext", kAutoSaveHelpContext);
  // Runs after every child above exists; a widget created after this loop would not carry the
  // property.
  for (QWidget* w : findChildren<QWidget*>()) w->setProperty("helpContext", kAutoSaveHelpContext);

  connect(cbEnable, &QCheckBox::toggled, this, GuardedHandler(this, [this](bool on) { cbEnableClick(on); }));
  // The box starts unchecked, so the group's controls start disabled. A later
  // SetAutoSaveEnabled(true) changes the state, emits toggled and enables them.
  cbEnableClick(false);
}

void TFormAutoSave::cbEnableClick(bool Checked) {
  // gbAutoSave itself stays enabled; each control inside it is switched one by one.
  for (QWidget* w : std::initializer_list<QWidget*>{lPrefix, ePrefix, lbDirectory, cbDrive, seIndex, lIndex,
                                                    lDirectory, lDrive})
    w->setEnabled(Checked);
}

bool TFormAutoSave::btnOKClick() {
  // With auto save off the folder is not tested, so a stored folder that cannot be written never
  // blocks turning auto save off.
  if (!cbEnable->isChecked()) return true;
  const std::string folder = GetDirectory();
  const std::string problem = FolderWriteProblem(folder);
  // An empty text means the folder passed the write check; any other text is the reason the
  // warning shows.
  if (problem.empty()) return true;
  ShowWarning(this, QStringLiteral("Auto save cannot write into %1: %2.\nChoose another folder, or turn auto save off.")
                        .arg(QString::fromStdString(folder), QString::fromStdString(problem)));
  return false;
}

void TFormAutoSave::SetAutoSaveEnabled(bool Value) { cbEnable->setChecked(Value); }
bool TFormAutoSave::GetAutoSaveEnabled() const { return cbEnable->isChecked(); }
void TFormAutoSave::SetPrefix(const std::string& Value) { ePrefix->setText(QString::fromStdString(Value)); }
std::string TFormAutoSave::GetPrefix() const { return ePrefix->text().toStdString(); }
void TFormAutoSave::SetStartIndex(int32_t Value) { seIndex->setValue(Value); }
int32_t TFormAutoSave::GetStartIndex() const { return seIndex->value(); }

void TFormAutoSave::SetDirectory(const std::string& Value) {
  // A stored folder from another machine or a removed medium must not make the dialog unusable.
  const QString folder = QString::fromStdString(Value);
  // An empty stored value leaves the list at the folder it already shows.
  if (folder.isEmpty()) return;
  try {
    // cleanPath drops "." and ".." parts first, for example "C:/data/./snaps/../img" becomes
    // "C:/data/img". The nearest existing folder on that path is then opened.
    lbDirectory->SetDirectory(NearestExistingDirectory(QDir::cleanPath(folder)));
  } catch (const EInOutError&) {
    lbDirectory->SetDirectory(QDir::homePath());  // the folder exists but cannot be opened
  }
}

// cleanPath also removes a trailing separator, so "/data/img/" is returned as "/data/img".
std::string TFormAutoSave::GetDirectory() const { return QDir::cleanPath(lbDirectory->Directory()).toStdString(); }
