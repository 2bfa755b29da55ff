/*
 * Shows a modal folder picker built from the directory list and the drive list. It opens at a
 * starting folder and hands the chosen folder back only when the dialog is accepted.
 */
#include "ui/USelectDir.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/NewFCtrl.h"
#include "ui/uWindowServices.h"

TFormSelectDir::TFormSelectDir(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("Select Directory");
  lbNewDirectory = new TNewDirectoryListBox(this);
  cbNewDrive = new TNewDriveComboBox(this);
  cbNewDrive->SetDirList(lbNewDirectory);
  MakeAcceptRejectButtons(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lbNewDirectory);
  layout->addWidget(cbNewDrive);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));
}

void TFormSelectDir::SetDirectory(const QString& Folder) {
  // An empty folder leaves the list where it started, so no nearest existing directory is looked
  // up.
  if (Folder.isEmpty()) return;
  lbNewDirectory->SetDirectory(NearestExistingDirectory(Folder));
}

QString TFormSelectDir::Directory() const { return lbNewDirectory->Directory(); }

bool SelectDirectory(QWidget* Parent, QString& Folder) {
  TFormSelectDir picker(Parent);
  Guarded(&picker, [&] { picker.SetDirectory(Folder); });
  // Folder is written only on OK. On Cancel or close the caller's value stays as it was and false
  // comes back.
  if (picker.exec() != QDialog::Accepted) return false;
  Folder = picker.Directory();
  return true;
}
