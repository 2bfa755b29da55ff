// TFormAutoSave, "Auto Save on Snap": one channel's automatic-save settings (enabled, file-name prefix,
// next index, folder). The caller calls the four setters, shows it modally and on OK reads the getters;
// storing them is the caller's. OK refuses a folder that auto save could not write into.
#pragma once

#include <QDialog>
#include <cstdint>
#include <string>

class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class TNewDirectoryListBox;
class TNewDriveComboBox;

class TFormAutoSave : public QDialog {
  Q_OBJECT

 public:
  explicit TFormAutoSave(QWidget* Owner = nullptr);

  void SetAutoSaveEnabled(bool Value);
  bool GetAutoSaveEnabled() const;
  void SetPrefix(const std::string& Value);
  std::string GetPrefix() const;
  void SetStartIndex(int32_t Value);
  int32_t GetStartIndex() const;
  // Opens the folder in the directory list; a folder that is gone opens at its nearest existing parent.
  void SetDirectory(const std::string& Value);
  // The list's folder, without a trailing separator (except "/" itself).
  std::string GetDirectory() const;

  // Handler: the prefix, index, folder and drive controls follow the check box.
  void cbEnableClick(bool Checked);
  // Takes the values; false (the dialog stays) when auto save is on and its folder cannot be written, which a
  // warning tells with the system's reason.
  bool btnOKClick();

  QCheckBox* cbEnable;
  QGroupBox* gbAutoSave;
  QLabel* lPrefix;
  QLineEdit* ePrefix;
  QLabel* lIndex;
  QSpinBox* seIndex;
  QLabel* lDirectory;
  TNewDirectoryListBox* lbDirectory;
  QLabel* lDrive;
  TNewDriveComboBox* cbDrive;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};
