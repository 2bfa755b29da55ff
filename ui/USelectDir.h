// TFormSelectDir, "Select Directory": a folder picker made of the directory list and the drive list.
#pragma once

#include <QDialog>
#include <QString>

class QPushButton;
class TNewDirectoryListBox;
class TNewDriveComboBox;

class TFormSelectDir : public QDialog {
  Q_OBJECT

 public:
  explicit TFormSelectDir(QWidget* Owner = nullptr);

  // Opens the folder, or its nearest existing parent when it is gone.
  void SetDirectory(const QString& Folder);
  QString Directory() const;

  TNewDirectoryListBox* lbNewDirectory;
  TNewDriveComboBox* cbNewDrive;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};

// Shows the picker modally at Folder; true with the chosen folder on OK.
bool SelectDirectory(QWidget* Parent, QString& Folder);
