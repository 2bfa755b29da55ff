/*
 * Builds the two folder-picker widgets and the plain functions behind them. Mounted volumes come
 * from SystemVolumes, or from an installed test source. BuildDriveList filters and classifies them
 * to fill the drive combo. BuildDirItems splits a folder path into indented items for the list,
 * and DirItemPath maps a chosen item back to a path. The combo and the list point at each other:
 * picking a drive calls the list's SetDrive, and a new list folder calls the combo's ShowDriveOf,
 * which only moves the combo's selection. Each side clears the other's pointer when it is
 * destroyed or relinked.
 */
#include "NewFCtrl.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QKeyEvent>
#include <QPainter>
#include <QStorageInfo>
#include <QStyle>
#include <QStyledItemDelegate>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>
#include <vector>

#include <unistd.h>

#include "ui/uWindowServices.h"

namespace {

// Pixels of indentation per folder level; a level-3 subfolder starts 12 pixels further right.
constexpr int kIndentStep = 4;
constexpr int kPictureSize = 16;
constexpr int kMinListItemHeight = 15;
constexpr int kMinComboItemHeight = 16;
// Item data roles that carry each folder item's kind and level to TDirItemDelegate.
constexpr int kKindRole = Qt::UserRole;
constexpr int kLevelRole = Qt::UserRole + 1;

// Gives a transparent 16 by 16 pixmap with draw applied to it.
QPixmap Painted(const std::function<void(QPainter&)>& draw) {
  QPixmap pm(kPictureSize, kPictureSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  draw(p);
  return pm;
}

QIcon RamPicture() {
  return QIcon(Painted([](QPainter& p) {
    // A memory module: a green board with black chips and gold contacts.
    p.fillRect(1, 4, 14, 8, QColor(0, 128, 0));
    // Three chips at x 2, 6 and 10; the contacts run every second pixel along the bottom edge,
    // from x 2 to 14.
    for (int x = 2; x < 14; x += 4) p.fillRect(x, 5, 3, 4, Qt::black);
    for (int x = 2; x < 15; x += 2) p.fillRect(x, 11, 1, 2, QColor(200, 160, 0));
  }));
}

QIcon CurrentFolderPicture() {
  const QPixmap open = QApplication::style()->standardIcon(QStyle::SP_DirOpenIcon).pixmap(kPictureSize, kPictureSize);
  // The lambda takes the open-folder pixmap by reference; Painted runs it at once, so the local is
  // still alive.
  return QIcon(Painted([&open](QPainter& p) {
    p.drawPixmap(0, 0, open);
    // A dark marker tells the current folder from the open ones above it.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 128));
    // A small right-pointing triangle in the lower right of the open folder.
    const QPoint marker[] = {{9, 9}, {15, 12}, {9, 15}};
    p.drawPolygon(marker, 3);
  }));
}

// Orders names without regard to case and breaks ties case-sensitively, so "Docs" and "docs" still
// get a fixed order and the sort stays deterministic.
int CompareNames(const QString& a, const QString& b) {
  const int folded = QString::compare(a, b, Qt::CaseInsensitive);
  return folded != 0 ? folded : QString::compare(a, b, Qt::CaseSensitive);
}

// Tests whole path components: "/mnt/usb" lies within "/mnt", but "/mnt2" does not. "/" is
// special-cased because root plus "/" would give "//".
bool PathWithin(const QString& path, const QString& root) {
  if (root == QLatin1String("/")) return path.startsWith(QLatin1Char('/'));
  return path == root || path.startsWith(root + QLatin1Char('/'));
}

// Reads the kernel's removable flag under /sys/class/block for a /dev device; any other device
// name counts as not removable.
bool DeviceIsRemovable(const QString& device) {
  if (!device.startsWith(QLatin1String("/dev/"))) return false;
  const QString block = QStringLiteral("/sys/class/block/") + QFileInfo(device).fileName();
  QFile flag(block + QStringLiteral("/removable"));
  // A partition such as sda1 has no flag of its own; its canonical sysfs path leads into its
  // disk's directory, whose flag is read instead.
  if (!flag.exists()) flag.setFileName(QFileInfo(block).canonicalFilePath() + QStringLiteral("/../removable"));
  // Only a first byte of "1" counts; a missing or unreadable flag means not removable.
  return flag.open(QIODevice::ReadOnly) && flag.read(1) == "1";
}

// A function-local static, so the source exists on first use; an empty function means the real
// system table.
TVolumeSource& VolumeSource() {
  static TVolumeSource source;
  return source;
}

// Any case other than tcUpperCase lowers the text.
QString Cased(const QString& text, TNewTextCase textCase) {
  return textCase == tcUpperCase ? text.toUpper() : text.toLower();
}

// Indents each folder item by its level.
class TDirItemDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  // Draws the item background over the full row first, then shifts the rectangle so that only the
  // icon and text are indented. This keeps the selection highlight row-wide.
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QStyleOptionViewItem opt(option);
    initStyleOption(&opt, index);
    const QWidget* widget = opt.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);
    opt.rect.setLeft(opt.rect.left() + kIndentStep * index.data(kLevelRole).toInt());
    style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
  }

  // Widens the hint by the same indentation so nested names are not clipped, and keeps rows at
  // least 15 pixels high.
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.rwidth() += kIndentStep * index.data(kLevelRole).toInt();
    size.setHeight(std::max(size.height(), kMinListItemHeight));
    return size;
  }
};

}  // namespace

// ---- pictures ---------------------------------------------------------------------------------------------

QIcon NewFCtrlPicture(const QString& Name) {
  // Upper-casing and dropping a "95" suffix make "nfc_hard" and "NFC_HARD95" the same key; an
  // unknown name gives a null icon.
  QString key = Name.toUpper();
  if (key.endsWith(QLatin1String("95"))) key.chop(2);
  QStyle* style = QApplication::style();
  if (key == QLatin1String("NFC_FLOPPY")) return style->standardIcon(QStyle::SP_DriveFDIcon);
  if (key == QLatin1String("NFC_HARD")) return style->standardIcon(QStyle::SP_DriveHDIcon);
  if (key == QLatin1String("NFC_NETWORK")) return style->standardIcon(QStyle::SP_DriveNetIcon);
  if (key == QLatin1String("NFC_CDROM")) return style->standardIcon(QStyle::SP_DriveCDIcon);
  if (key == QLatin1String("NFC_RAM")) return RamPicture();
  if (key == QLatin1String("NFC_CLOSEDFOLDER")) return style->standardIcon(QStyle::SP_DirClosedIcon);
  if (key == QLatin1String("NFC_OPENFOLDER")) return style->standardIcon(QStyle::SP_DirOpenIcon);
  if (key == QLatin1String("NFC_CURRENTFOLDER")) return CurrentFolderPicture();
  return {};
}

// The names are in TDriveType order, so dtRemovable (0) shows the floppy picture and dtRAM (4) the
// RAM one; numbers outside 0 to dtRAM give a null icon.
QIcon DrivePicture(int DriveType) {
  static const char* const names[] = {"NFC_FLOPPY", "NFC_HARD", "NFC_NETWORK", "NFC_CDROM", "NFC_RAM"};
  return DriveType >= 0 && DriveType <= dtRAM ? NewFCtrlPicture(QLatin1String(names[DriveType])) : QIcon();
}

// Indexed by TDirItemKind in the same way: a subfolder gets the closed picture, a path level the
// open one, and the current folder the marked one.
QIcon FolderPicture(int Kind) {
  static const char* const names[] = {"NFC_CLOSEDFOLDER", "NFC_OPENFOLDER", "NFC_CURRENTFOLDER"};
  return Kind >= 0 && Kind <= dkCurrent ? NewFCtrlPicture(QLatin1String(names[Kind])) : QIcon();
}

// ---- drives -----------------------------------------------------------------------------------------------

bool IsPseudoMount(const TMountRow& Row) {
  static const std::set<QString> pseudo = {
      "proc",     "sysfs",     "devtmpfs",    "devpts",  "cgroup",   "cgroup2",     "tracefs",
      "debugfs",  "securityfs", "bpf",        "mqueue",  "hugetlbfs", "configfs",   "fusectl",
      "autofs",   "binfmt_misc", "pstore",    "efivarfs", "rpc_pipefs", "nsfs",     "selinuxfs",
      "fuse.gvfsd-fuse", "fuse.portal"};
  // The root volume is always kept, whatever its file system type.
  if (Row.MountPoint == QLatin1String("/")) return false;
  if (pseudo.count(Row.FsType)) return true;
  // squashfs below /snap is dropped; squashfs mounted elsewhere is kept.
  if (Row.FsType == QLatin1String("squashfs") && PathWithin(Row.MountPoint, QStringLiteral("/snap"))) return true;
  for (const char* system : {"/proc", "/sys", "/dev"})
    if (PathWithin(Row.MountPoint, QLatin1String(system))) return true;
  // Mounts under /run count as service mounts, except those under /run/media.
  return PathWithin(Row.MountPoint, QStringLiteral("/run")) && !PathWithin(Row.MountPoint, QStringLiteral("/run/media"));
}

// Checked in order, so the file system type outranks the device flag: a removable disk holding
// iso9660 is a CD-ROM, and tmpfs is always RAM.
TDriveType ClassifyMount(const TMountRow& Row) {
  const QString& fs = Row.FsType;
  if (fs == QLatin1String("iso9660") || fs == QLatin1String("udf")) return dtCDROM;
  static const std::set<QString> network = {"cifs", "smb3", "smbfs", "fuse.sshfs", "sshfs", "9p", "afs",
                                            "ceph", "glusterfs", "davfs", "fuse.davfs2"};
  if (fs.startsWith(QLatin1String("nfs")) || network.count(fs)) return dtNetwork;
  if (fs == QLatin1String("tmpfs") || fs == QLatin1String("ramfs")) return dtRAM;
  if (Row.Removable) return dtRemovable;
  // A mount below /media, /run/media or /mnt is removable, but the folder itself is not:
  // "/mnt/usb" gives dtRemovable, while "/mnt" falls through to dtFixed.
  for (const char* media : {"/media", "/run/media", "/mnt"})
    if (Row.MountPoint != QLatin1String(media) && PathWithin(Row.MountPoint, QLatin1String(media))) return dtRemovable;
  return dtFixed;
}

QString DriveItemText(const TMountRow& Row, TDriveType Type, TNewTextCase TextCase) {
  if (Type == dtRemovable) return Row.MountPoint + QLatin1Char(':');
  // For example, a fixed "/data" labelled "Data" in tcLowerCase gives "/data: data". A network
  // drive shows its device instead, falling back to the label when the device is empty.
  const QString name = Type == dtNetwork && !Row.Device.isEmpty() ? Row.Device : Row.Label;
  return QStringLiteral("%1: %2").arg(Row.MountPoint, Cased(name, TextCase));
}

std::vector<TDriveEntry> BuildDriveList(const std::vector<TMountRow>& Mounts, const QString& Home,
                                        TNewTextCase TextCase) {
  std::vector<TMountRow> kept;
  for (const TMountRow& row : Mounts)
    if (row.MountPoint == QLatin1String("/") || (row.Ready && !IsPseudoMount(row))) kept.push_back(row);
  auto entryOf = [TextCase](const TMountRow& row) {
    const TDriveType type = ClassifyMount(row);
    return TDriveEntry{row.MountPoint, DriveItemText(row, type, TextCase), type};
  };
  // The volume that holds a path: the kept mount point nearest to it.
  auto holder = [&kept](const QString& path) -> const TMountRow* {
    const TMountRow* best = nullptr;
    for (const TMountRow& row : kept)
      if (PathWithin(path, row.MountPoint) && (!best || row.MountPoint.size() > best->MountPoint.size())) best = &row;
    return best;
  };

  std::vector<TDriveEntry> drives;
  const TMountRow* root = holder(QStringLiteral("/"));
  // Without a "/" row, a bare fixed root with an empty name is made, giving the text "/: ".
  drives.push_back(root && root->MountPoint == QLatin1String("/") ? entryOf(*root)
                                                                  : entryOf(TMountRow{"/", "", "", "", false, true}));
  const QString home = QDir::cleanPath(Home);
  // A home of "/" would duplicate the first entry, so it is left out in that case.
  const bool withHome = !Home.isEmpty() && home != QLatin1String("/");
  if (withHome) {
    // The home entry borrows type and label from the volume that holds it, with only the mount
    // point replaced: home "/home/me" on a "/home" volume takes that volume's type and label.
    TMountRow row = holder(home) ? *holder(home) : TMountRow{"/", "", "", "", false, true};
    row.MountPoint = home;
    drives.push_back(entryOf(row));
  }
  std::vector<TMountRow> rest;
  for (const TMountRow& row : kept)
    if (row.MountPoint != QLatin1String("/") && !(withHome && row.MountPoint == home)) rest.push_back(row);
  std::sort(rest.begin(), rest.end(), [](const TMountRow& a, const TMountRow& b) { return a.MountPoint < b.MountPoint; });
  // Sorting puts rows with the same mount point next to each other, so unique leaves one row per
  // mount point.
  rest.erase(std::unique(rest.begin(), rest.end(),
                         [](const TMountRow& a, const TMountRow& b) { return a.MountPoint == b.MountPoint; }),
             rest.end());
  for (const TMountRow& row : rest) drives.push_back(entryOf(row));
  return drives;
}

// Picks the entry with the longest mount point containing Path, so a path under home selects the
// home entry rather than "/". For drives from BuildDriveList, any absolute path matches at least
// the root entry.
int DriveIndexForPath(const std::vector<TDriveEntry>& Drives, const QString& Path) {
  int best = -1;
  for (int i = 0; i < static_cast<int>(Drives.size()); ++i)
    if (PathWithin(Path, Drives[static_cast<size_t>(i)].MountPoint) &&
        (best < 0 || Drives[static_cast<size_t>(i)].MountPoint.size() > Drives[static_cast<size_t>(best)].MountPoint.size()))
      best = i;
  return best;
}

std::vector<TMountRow> SystemVolumes() {
  // An installed source replaces the system table entirely.
  if (VolumeSource()) return VolumeSource()();
  std::vector<TMountRow> rows;
  for (const QStorageInfo& volume : QStorageInfo::mountedVolumes()) {
    const QString mountPoint = volume.rootPath();
    // Single files bound into a container's tree are no drives.
    if (!QFileInfo(mountPoint).isDir()) continue;
    TMountRow row;
    row.MountPoint = mountPoint;
    row.FsType = QString::fromUtf8(volume.fileSystemType());
    row.Device = QString::fromUtf8(volume.device());
    row.Label = volume.name();
    // Removable comes from the sysfs flag; Ready comes from Qt's validity and readiness checks.
    row.Removable = DeviceIsRemovable(row.Device);
    row.Ready = volume.isValid() && volume.isReady();
    rows.push_back(row);
  }
  return rows;
}

// Returns the previously installed source so a test can put it back; installing an empty function
// restores the system table.
TVolumeSource SetVolumeSource(TVolumeSource Source) { return std::exchange(VolumeSource(), std::move(Source)); }

// ---- directories ------------------------------------------------------------------------------------------

std::vector<TDirItem> BuildDirItems(const QString& Directory, const QStringList& Subfolders) {
  std::vector<TDirItem> items;
  // "/usr/share" splits into "usr" and "share"; the root has no parts and is itself the current
  // item.
  const QStringList parts = Directory.split(QLatin1Char('/'), Qt::SkipEmptyParts);
  if (parts.isEmpty()) {
    items.push_back({QStringLiteral("/"), dkCurrent, 0});
  } else {
    items.push_back({QStringLiteral("/"), dkPathLevel, 0});
    for (int i = 0; i < parts.size(); ++i)
      items.push_back({parts[i], i + 1 == parts.size() ? dkCurrent : dkPathLevel, i + 1});
  }
  // Subfolders sit one level below the current folder: for "/usr/share" the items are "/" (0),
  // "usr" (1), "share" (2, current), then each subfolder at level 3.
  const int level = static_cast<int>(items.size());
  for (const QString& sub : Subfolders) items.push_back({sub, dkSubFolder, level});
  return items;
}

// An out-of-range index gives an empty string.
QString DirItemPath(const QString& Directory, const std::vector<TDirItem>& Items, int Index) {
  if (Index < 0 || Index >= static_cast<int>(Items.size())) return {};
  const TDirItem& item = Items[static_cast<size_t>(Index)];
  switch (item.Kind) {
    case dkCurrent: return Directory;
    case dkSubFolder:
      // Avoids "//name" when the folder is the root.
      return Directory == QLatin1String("/") ? QLatin1Char('/') + item.Text : Directory + QLatin1Char('/') + item.Text;
    default: {
      QString path;
      // A path level is rebuilt from the items after "/" up to Index: for "/usr/share", index 1
      // gives "/usr" and index 0 gives "/".
      for (int i = 1; i <= Index; ++i) path += QLatin1Char('/') + Items[static_cast<size_t>(i)].Text;
      return path.isEmpty() ? QStringLiteral("/") : path;
    }
  }
}

QStringList ListSubfolders(const QString& Directory) {
  // Hidden folders are left out because QDir::Hidden is not requested; "." and ".." are excluded.
  QStringList names = QDir(Directory).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) { return CompareNames(a, b) < 0; });
  return names;
}

std::string FolderWriteProblem(const std::string& Folder) {
  // Turns an errno value into the system's message text.
  const auto reason = [](int Error) { return std::generic_category().message(Error); };
  // An empty folder means the process's current directory.
  std::string pattern = Folder.empty() ? std::string("./") : Folder;
  if (pattern.back() != '/') pattern += '/';
  pattern += ".kelbrook-write-probe-XXXXXX";
  // mkstemp replaces the trailing X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  // A failure here covers a missing, unwritable or read-only folder.
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return reason(errno);
  int error = 0;
  const char byte = 0;
  // The single byte is what a full disk refuses; a short write that leaves errno at 0 is reported
  // as no space.
  if (::write(fd, &byte, 1) != 1) error = errno != 0 ? errno : ENOSPC;
  // A close error counts only when the write succeeded, so the first problem found is the one
  // reported.
  if (::close(fd) != 0 && error == 0) error = errno;
  ::unlink(name.data());
  // An empty string means the folder accepted a file.
  return error != 0 ? reason(error) : std::string();
}

QString NearestExistingDirectory(const QString& Path) {
  // Relative paths are taken from "/", not from the process's current directory, so "a/b" becomes
  // "/a/b".
  QString p = QDir::cleanPath(QDir(QDir::rootPath()).absoluteFilePath(Path));
  while (!QFileInfo(p).isDir()) {
    const QString parent = QFileInfo(p).path();
    // At "/" the parent is the path itself, which ends the climb.
    if (parent == p) break;
    p = parent;
  }
  // The home folder steps in only when even "/" is not a folder.
  return QFileInfo(p).isDir() ? p : QDir::cleanPath(QDir::homePath());
}

QString ResolveDirectory(const QString& Value, const QString& Current) {
  // Value is taken relative to Current; an absolute Value ignores Current.
  const QString path = QDir::cleanPath(QDir(Current).absoluteFilePath(Value));
  const QFileInfo info(path);
  QString folder = path;
  if (!info.isDir()) {
    const QString name = info.fileName();
    // Example: "*.txt" in "/usr/share" resolves to "/usr/share"; a missing "docs" there first
    // stays "/usr/share/docs", then falls back to "/usr/share".
    const bool pattern = name.contains(QLatin1Char('*')) || name.contains(QLatin1Char('?'));
    // A file or a pattern names its folder; anything else is one more folder level.
    if (pattern || info.exists()) folder = info.path();
    // A folder that no longer exists gives way to its nearest existing parent, so that a stored folder
    // from an old session never locks the user out of the picker.
    if (!QFileInfo(folder).isDir()) folder = NearestExistingDirectory(folder);
  }
  // A folder without search permission is refused here, before any caller state changes.
  if (!QFileInfo(folder).isExecutable())
    throw EInOutError(QStringLiteral("The folder \"%1\" cannot be opened.").arg(folder).toStdString());
  return folder;
}

// ---- TNewDirectoryListBox ---------------------------------------------------------------------------------

TNewDirectoryListBox::TNewDirectoryListBox(QWidget* Parent)
    : QListWidget(Parent), Directory_(QDir::cleanPath(QDir::currentPath())) {
  resize(145, height());
  setItemDelegate(new TDirItemDelegate(this));
  setIconSize(QSize(kPictureSize, kPictureSize));
  setUniformItemSizes(false);
  // A double-click opens the clicked item through OpenItem.
  connect(this, &QListWidget::itemDoubleClicked, this,
          [this](QListWidgetItem* item) { Guarded(this, [&] { OpenItem(row(item)); }); });
  BuildList();
}

TNewDirectoryListBox::~TNewDirectoryListBox() {
  // Clears the combo's back pointer so the combo stops driving a destroyed list.
  if (DriveCombo_) DriveCombo_->DirList_ = nullptr;
}

void TNewDirectoryListBox::SetDirLabel(QLabel* Label) {
  DirLabel_ = Label;
  if (DirLabel_) DirLabel_->setText(Directory_);
}

void TNewDirectoryListBox::BuildList() {
  // The folder may have vanished since it was set; its nearest existing parent takes its place.
  if (!QFileInfo(Directory_).isDir()) Directory_ = NearestExistingDirectory(Directory_);
  Items_ = BuildDirItems(Directory_, ListSubfolders(Directory_));
  clear();
  int current = -1;
  for (size_t i = 0; i < Items_.size(); ++i) {
    const TDirItem& d = Items_[i];
    auto* item = new QListWidgetItem(FolderPicture(d.Kind), d.Text, this);
    item->setData(kKindRole, d.Kind);
    item->setData(kLevelRole, d.Level);
    // Remembers the current item's row so it can be selected after filling.
    if (d.Kind == dkCurrent) current = static_cast<int>(i);
  }
  setCurrentRow(current);
}

QString TNewDirectoryListBox::ItemPath(int Index) const { return DirItemPath(Directory_, Items_, Index); }

void TNewDirectoryListBox::SetDirectory(const QString& Value) {
  // Comparing before resolving skips the work for an unchanged value. The second comparison
  // catches values, such as "." or a file in the same folder, that resolve to the folder already
  // shown.
  if (Value.isEmpty() || Value == Directory_) return;
  // May throw; nothing has changed yet, so the list stays as it was.
  const QString target = ResolveDirectory(Value, Directory_);
  if (target == Directory_) return;
  // The combo is moved to match the new folder; ShowDriveOf only selects and does not call
  // SetDrive.
  if (DriveCombo_) {
    Changing_ = true;
    DriveCombo_->ShowDriveOf(target);
    Changing_ = false;
  }
  Directory_ = target;
  BuildList();
  Change();
}

void TNewDirectoryListBox::SetDrive(const QString& MountPoint) {
  if (MountPoint.isEmpty()) return;
  const QString drive = QDir::cleanPath(MountPoint);
  QString current = Directory_;
  if (DriveCombo_) {
    // Compares against the drive holding the folder, so picking the drive already shown does
    // nothing even from a subfolder: in "/usr/share" with only "/" listed, SetDrive("/") returns.
    const int index = DriveIndexForPath(DriveCombo_->Drives(), Directory_);
    current = index >= 0 ? DriveCombo_->Drives()[static_cast<size_t>(index)].MountPoint : QString();
  }
  if (drive == current) return;
  const QFileInfo info(drive);
  // Refused before Directory_ changes, so the combo can restore its previous selection.
  if (!info.isDir() || !info.isExecutable())
    throw EInOutError(QStringLiteral("The drive \"%1\" cannot be opened.").arg(drive).toStdString());
  Directory_ = drive;
  // While Changing_ is set, only the folder is recorded; otherwise the list is rebuilt and
  // observers are told.
  if (!Changing_) {
    BuildList();
    Change();
  }
}

void TNewDirectoryListBox::Change() {
  if (DirLabel_) DirLabel_->setText(Directory_);
  emit OnChange(this);
}

void TNewDirectoryListBox::OpenItem(int Index) {
  // A negative index (no selection) is ignored.
  if (Index >= 0) SetDirectory(ItemPath(Index));
}

void TNewDirectoryListBox::keyPressEvent(QKeyEvent* Event) {
  // Return or Enter opens the selected item like a double-click; accepting the event stops it
  // reaching a parent dialog.
  if (Event->key() == Qt::Key_Return || Event->key() == Qt::Key_Enter) {
    Guarded(this, [this] { OpenItem(currentRow()); });
    Event->accept();
    return;
  }
  QListWidget::keyPressEvent(Event);
}

// ---- TNewDriveComboBox ------------------------------------------------------------------------------------

TNewDriveComboBox::TNewDriveComboBox(QWidget* Parent) : QComboBox(Parent) {
  setIconSize(QSize(kPictureSize, kPictureSize));
  // Qt emits activated only for user picks, not for the setCurrentIndex calls made in this class.
  connect(this, &QComboBox::activated, this, [this](int index) { ItemActivated(index); });
  BuildList();
  // Selects the drive of the process's current directory before any list is linked.
  ShowDriveOf(QDir::cleanPath(QDir::currentPath()));
}

TNewDriveComboBox::~TNewDriveComboBox() {
  // Unlinks from the list so the list no longer calls a destroyed combo.
  if (DirList_) DirList_->DriveCombo_ = nullptr;
}

void TNewDriveComboBox::BuildList() {
  Drives_ = BuildDriveList(SystemVolumes(), QDir::homePath(), TextCase_);
  // The selected mount point is kept across the rebuild, because clear() empties the combo.
  const QString keep = Drive_;
  clear();
  for (const TDriveEntry& d : Drives_) addItem(DrivePicture(d.Type), d.Text, d.MountPoint);
  const int height = std::max(fontMetrics().height(), kMinComboItemHeight);
  // Every row gets the same height: one line of the font, and at least 16 pixels.
  for (int i = 0; i < count(); ++i) setItemData(i, QSize(0, height), Qt::SizeHintRole);
  // Cleared first so a vanished drive does not linger in Drive_. ShowDriveOf then selects the
  // entry holding the old mount point, e.g. "/" once "/mnt/usb" is unmounted.
  Drive_.clear();
  if (!keep.isEmpty()) ShowDriveOf(keep);
}

void TNewDriveComboBox::SetTextCase(TNewTextCase Value) {
  if (Value == TextCase_) return;
  TextCase_ = Value;
  BuildList();
}

void TNewDriveComboBox::ShowDriveOf(const QString& Path) {
  const int index = DriveIndexForPath(Drives_, Path);
  setCurrentIndex(index);
  // Drive_ follows the selection and is empty when no entry holds Path.
  Drive_ = index >= 0 ? Drives_[static_cast<size_t>(index)].MountPoint : QString();
}

void TNewDriveComboBox::SetDrive(const QString& MountPoint) {
  // Re-picking the selected drive does nothing; with no selection, even the same mount point is
  // applied again.
  if (currentIndex() >= 0 && MountPoint == Drive_) return;
  // A user's pick has already moved the selection: the previous drive is the one remembered.
  auto indexOf = [this](const QString& mountPoint) {
    for (int i = 0; i < static_cast<int>(Drives_.size()); ++i)
      if (Drives_[static_cast<size_t>(i)].MountPoint == mountPoint) return i;
    return -1;
  };
  const QString previous = Drive_;
  const int previousIndex = previous.isEmpty() ? -1 : indexOf(previous);
  const int index = MountPoint.isEmpty() ? -1 : indexOf(MountPoint);
  // Drive_ and the selection move first; an empty MountPoint clears the selection and leaves the
  // list alone.
  Drive_ = MountPoint;
  setCurrentIndex(index);
  try {
    if (DirList_ && !MountPoint.isEmpty()) DirList_->SetDrive(MountPoint);
  } catch (...) {
    // The list refused the drive: the selection and Drive_ go back, and the error passes on to the
    // caller.
    Drive_ = previous;
    setCurrentIndex(previousIndex);
    throw;
  }
}

void TNewDriveComboBox::SetDirList(TNewDirectoryListBox* List) {
  if (List == DirList_) return;
  // The old list forgets this combo before the new link is made.
  if (DirList_) DirList_->DriveCombo_ = nullptr;
  DirList_ = List;
  if (!List) return;
  // A list already linked to another combo is taken from it, so each list has one combo and each
  // combo one list.
  if (List->DriveCombo_ && List->DriveCombo_ != this) List->DriveCombo_->DirList_ = nullptr;
  List->DriveCombo_ = this;
  // Shows the drive of the list's folder at once, without moving the list.
  ShowDriveOf(List->Directory());
}

void TNewDriveComboBox::ItemActivated(int Index) {
  // Out-of-range indices are ignored.
  if (Index < 0 || Index >= static_cast<int>(Drives_.size())) return;
  Guarded(this, [&] { SetDrive(Drives_[static_cast<size_t>(Index)].MountPoint); });
}
