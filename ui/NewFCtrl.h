// The folder pickers' controls: TNewDriveComboBox lists the machine's drives (here: mounted file systems,
// "/" and the user's home first) with a type picture and the volume or network name; TNewDirectoryListBox
// shows a folder level by level followed by its subfolders. A drive combo linked to a list switches the
// list's drive.
//
// Neither control ever changes the process's current directory: inside a host application that would
// move the host's relative paths. They keep their folder as an absolute, clean path instead.
#pragma once

#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "platform/exceptions.h"

// An unreachable drive or folder.
class EInOutError : public Exception {
 public:
  using Exception::Exception;
};

enum TNewTextCase { tcLowerCase = 0, tcUpperCase = 1 };

// Drive types, which are also the drive pictures' numbers.
enum TDriveType { dtRemovable = 0, dtFixed = 1, dtNetwork = 2, dtCDROM = 3, dtRAM = 4 };

// Directory items, which are also the folder pictures' numbers.
enum TDirItemKind { dkSubFolder = 0, dkPathLevel = 1, dkCurrent = 2 };

// The pictures, by the names the resources have: "NFC_FLOPPY", "NFC_HARD", "NFC_NETWORK", "NFC_CDROM",
// "NFC_RAM", "NFC_CLOSEDFOLDER", "NFC_OPENFOLDER", "NFC_CURRENTFOLDER" (each also with the suffix "95").
QIcon NewFCtrlPicture(const QString& Name);
QIcon DrivePicture(int DriveType);
QIcon FolderPicture(int Kind);

// ---- drives -----------------------------------------------------------------------------------------------

// One mounted file system, as the volume table reports it.
struct TMountRow {
  QString MountPoint;
  QString FsType;
  QString Device;
  QString Label;
  bool Removable = false;  // the block device says it is removable
  bool Ready = true;
};

struct TDriveEntry {
  QString MountPoint;
  QString Text;
  int Type = dtFixed;
  friend bool operator==(const TDriveEntry&, const TDriveEntry&) = default;
};

// Kernel and service file systems that are no drives of the user's.
bool IsPseudoMount(const TMountRow& Row);
TDriveType ClassifyMount(const TMountRow& Row);
// "<mount point>: <name>" (the name being the label, or the remote name of a network drive, in the
// TextCase); a removable drive shows "<mount point>:" alone.
QString DriveItemText(const TMountRow& Row, TDriveType Type, TNewTextCase TextCase);
// "/" first, then the user's home (on the volume that holds it), then the other drives by mount point.
std::vector<TDriveEntry> BuildDriveList(const std::vector<TMountRow>& Mounts, const QString& Home,
                                        TNewTextCase TextCase);
// The entry whose mount point holds Path most closely; -1 when none does.
int DriveIndexForPath(const std::vector<TDriveEntry>& Drives, const QString& Path);

// The machine's mounted file systems; tests install their own table.
using TVolumeSource = std::function<std::vector<TMountRow>()>;
std::vector<TMountRow> SystemVolumes();
TVolumeSource SetVolumeSource(TVolumeSource Source);

// ---- directories ------------------------------------------------------------------------------------------

struct TDirItem {
  QString Text;
  int Kind = dkSubFolder;
  int Level = 0;  // indentation steps
  friend bool operator==(const TDirItem&, const TDirItem&) = default;
};

// The items of an absolute, clean folder path: "/" and each folder above as path levels, the folder itself
// as the current item, then Subfolders (already sorted).
std::vector<TDirItem> BuildDirItems(const QString& Directory, const QStringList& Subfolders);
// The folder that item Index stands for.
QString DirItemPath(const QString& Directory, const std::vector<TDirItem>& Items, int Index);
// The visible subfolders of Directory, sorted without regard to case.
QStringList ListSubfolders(const QString& Directory);

// The folder a value names, relative values taken from Current: an existing folder; the folder of an
// existing file or of a pattern with "*" or "?"; a missing folder gives its nearest existing parent.
// Raises EInOutError for a folder that exists but cannot be opened.
QString ResolveDirectory(const QString& Value, const QString& Current);
// Path itself when it is a folder, else its nearest existing parent folder, else the home folder.
QString NearestExistingDirectory(const QString& Path);
// Why a file could not be written into Folder, in the system's words ("Read-only file system", "No space left on
// device", "Permission denied", "Not a directory", ...); empty when one can. A file is made, written and removed
// again: a full disk still takes a name, and only the data is refused.
std::string FolderWriteProblem(const std::string& Folder);

class TNewDriveComboBox;

class TNewDirectoryListBox : public QListWidget {
  Q_OBJECT

 public:
  // Starts in the process's current directory.
  explicit TNewDirectoryListBox(QWidget* Parent = nullptr);
  ~TNewDirectoryListBox() override;

  QString Directory() const { return Directory_; }
  // Opens the folder Value names (see ResolveDirectory); nothing for an empty or unchanged value.
  // Raises EInOutError, leaving the list as it was, when the folder cannot be opened.
  void SetDirectory(const QString& Value);
  // Switches to a drive's mount point (called by the linked combo); raises EInOutError when unreachable.
  void SetDrive(const QString& MountPoint);
  QLabel* DirLabel() const { return DirLabel_; }
  void SetDirLabel(QLabel* Label);
  TNewDriveComboBox* DriveCombo() const { return DriveCombo_; }
  // The folder of an item.
  QString ItemPath(int Index) const;
  const std::vector<TDirItem>& Items() const { return Items_; }
  void BuildList();

 signals:
  void OnChange(TNewDirectoryListBox* Sender);

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  friend class TNewDriveComboBox;
  void Change();
  void OpenItem(int Index);

  QString Directory_;
  std::vector<TDirItem> Items_;
  QPointer<QLabel> DirLabel_;
  QPointer<TNewDriveComboBox> DriveCombo_;
  bool Changing_ = false;
};

class TNewDriveComboBox : public QComboBox {
  Q_OBJECT

 public:
  explicit TNewDriveComboBox(QWidget* Parent = nullptr);
  ~TNewDriveComboBox() override;

  // The selected drive's mount point ("" for none).
  QString Drive() const { return Drive_; }
  // Selects the drive and switches the linked list to it; an unreachable drive restores the previous one
  // and raises EInOutError.
  void SetDrive(const QString& MountPoint);
  TNewDirectoryListBox* DirList() const { return DirList_; }
  // Links both ways; a list that goes away unlinks itself.
  void SetDirList(TNewDirectoryListBox* List);
  TNewTextCase TextCase() const { return TextCase_; }
  void SetTextCase(TNewTextCase Value);
  const std::vector<TDriveEntry>& Drives() const { return Drives_; }
  void BuildList();

 private:
  friend class TNewDirectoryListBox;
  // Selects the drive that holds Path without switching the list.
  void ShowDriveOf(const QString& Path);
  void ItemActivated(int Index);

  QString Drive_;
  std::vector<TDriveEntry> Drives_;
  QPointer<TNewDirectoryListBox> DirList_;
  TNewTextCase TextCase_ = tcLowerCase;
};
