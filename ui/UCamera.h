// TFormCamera, "Select Camera": the driver's camera configuration file for a board family, chosen from a
// tree (folder, camera model, configuration) built from the header lines of the "*.cam" files in the
// driver's camera folder. The caller calls SetBoardType and SetCameraFile, shows it modally and on OK
// reads GetCameraFile (the file's name in upper case, without folder).
//
// The catalogue functions below read the folder without any widget.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QIODevice;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

// ---- catalogue ----------------------------------------------------------------------------------------

// The family name matched against a file's "MPF: " line; "XXXXXXXXX" (no file) for unknown types.
QString CameraFamilyName(int32_t BoardType);

struct TCameraHeader {
  QString Model;
  QString Configuration;
  friend bool operator==(const TCameraHeader&, const TCameraHeader&) = default;
};
// Model and configuration of a file of the family, read from its first 20 lines; nothing when a marker
// is missing or the family does not match.
std::optional<TCameraHeader> ParseCameraHeader(QIODevice& File, const QString& Family);

struct TCameraConfigNode {
  QString Text;
  QString FileName;  // upper case in its ASCII letters, no folder
  friend bool operator==(const TCameraConfigNode&, const TCameraConfigNode&) = default;
};
struct TCameraModelNode {
  QString Text;
  std::vector<TCameraConfigNode> Configs;
  friend bool operator==(const TCameraModelNode&, const TCameraModelNode&) = default;
};
struct TCameraFolderNode {
  QString Name;  // a subfolder, or ".." for the camera folder itself
  std::vector<TCameraModelNode> Models;
  friend bool operator==(const TCameraFolderNode&, const TCameraFolderNode&) = default;
};

// The models of the family's files directly in Folder, sorted by text without regard to case.
std::vector<TCameraModelNode> ScanCameraFiles(const QString& Folder, const QString& Family);
// The subfolders of Folder that hold files of the family, sorted; when none does, ".." with the files
// of Folder itself; empty when nothing matches.
std::vector<TCameraFolderNode> ScanCameraCatalog(const QString& Folder, const QString& Family);

// Folder as a plain absolute path: no "." or ".." parts, symbolic links resolved when it exists.
QString PlainFolderPath(const QString& Folder);
// The camera folder the driver's installation records ("" when none), as a plain absolute path.
QString DriverCameraFolder();

// Asks for a folder, starting at Folder; true with the chosen one on OK. Tests install their own.
using TFolderPicker = std::function<bool(QWidget* Parent, QString& Folder)>;

// ---- dialog -------------------------------------------------------------------------------------------

class TFormCamera : public QDialog {
  Q_OBJECT

 public:
  explicit TFormCamera(QWidget* Owner = nullptr);

  // Stores the type and its family and rescans when a camera folder is known.
  void SetBoardType(int32_t BoardType);
  int32_t BoardType() const { return BoardType_; }
  QString FamilyName() const { return FamilyName_; }
  // Stores the name and selects its configuration (compared in upper case).
  void SetCameraFile(const std::string& FileName);
  std::string GetCameraFile() const { return CameraFile_; }
  QString CameraFolder() const { return CameraFolder_; }
  // The Browse button's picker; the default shows TFormSelectDir.
  void SetFolderPicker(TFolderPicker Picker) { FolderPicker_ = std::move(Picker); }

  void ScanCameraFolder();
  // Handlers.
  void TreeViewChange(QTreeWidgetItem* Node);
  void btnBrowseClick();

  QLabel* lCameraFolder;
  QLineEdit* eCameraFolder;
  QPushButton* btnBrowse;
  QTreeWidget* TreeView;
  QGroupBox* gbCameraName;
  QLineEdit* eCameraFilename;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  int32_t BoardType_ = 0;
  QString FamilyName_;
  QString CameraFolder_;
  std::string CameraFile_;
  TFolderPicker FolderPicker_;
};
