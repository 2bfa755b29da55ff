/*
 * Reads the "*.cam" files of a camera folder into a three-level catalogue (folder, model,
 * configuration) and shows it as a tree for picking one file. ParseCameraHeader reads only a
 * file's first lines for the model, configuration and family markers. ScanCameraFiles groups the
 * matching files of one folder by model, and ScanCameraCatalog does this for each subfolder,
 * falling back to the folder itself. TFormCamera holds the family, the camera folder and the
 * chosen file name: SetBoardType and Browse rebuild the tree, and choosing a configuration node
 * copies its file name. SetCameraFile searches the tree already built, so it must come after
 * SetBoardType to select anything.
 */
#include "ui/UCamera.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QStringDecoder>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <algorithm>

#include "grabber/kelMultiCam.h"
#include "platform/registry.h"
#include "ui/USelectDir.h"
#include "ui/uWindowServices.h"

namespace {

// At most this many reads of a file are made to find the three markers.
constexpr int kHeaderLines = 20;
// Caps the bytes of one readLine call, so a file without line breaks cannot fill memory. A longer
// line is read in pieces, and each piece counts as one header line.
constexpr qint64 kMaxLineBytes = 64 * 1024;
// A marker's value is cut to this many characters.
constexpr int kMaxMarkerValue = 1024;
const QString kModelMarker = QStringLiteral("Camera Model: ");
const QString kConfigMarker = QStringLiteral("Camera Configuration: ");
const QString kFamilyMarker = QStringLiteral("MPF: ");
// Name of the catalogue entry for the camera folder's own files, used only when no subfolder holds
// a file of the family.
const QString kOwnFolder = QStringLiteral("..");

bool LessNoCase(const QString& a, const QString& b) { return QString::compare(a, b, Qt::CaseInsensitive) < 0; }

// A camera file's name as the driver is given it: upper case in its ASCII letters only. The driver finds names
// without regard to ASCII case; a letter such as "ä" upper-cased would name no file.
QString UpperAscii(QString name) {
  // For example "cam_ä1.cam" becomes "CAM_ä1.CAM": the "ä" is left as it is.
  for (QChar& c : name)
    if (c >= QLatin1Char('a') && c <= QLatin1Char('z')) c = QChar(c.unicode() - 'a' + 'A');
  return name;
}

// A header line as its file holds it: UTF-8 as this system writes text, else one byte a character as older
// files were written.
QString HeaderLine(const QByteArray& bytes) {
  // Stateless, so each line is decoded on its own. Invalid UTF-8 sets hasError, and the bytes are
  // then taken as Latin-1, where each byte gives one character.
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString line = utf8.decode(bytes);
  return utf8.hasError() ? QString::fromLatin1(bytes) : line;
}

// The rest of the line after the marker, when the line holds it.
std::optional<QString> AfterMarker(const QString& line, const QString& marker) {
  // The first occurrence counts, and any text before the marker is ignored.
  const qsizetype at = line.indexOf(marker);
  if (at < 0) return std::nullopt;
  // For "xx Camera Model: ABC" the marker is found at 3, and with its 14 characters the value
  // starts at 17, giving "ABC".
  return line.mid(at + marker.size(), kMaxMarkerValue);
}

// Files and folders the scan looks at: hidden entries and devices, pipes and sockets are left out (opening
// a pipe named like a camera file would block).
constexpr QDir::Filters kVisible = QDir::NoDotAndDotDot;

enum TNodeImage { niFolder = 0, niCamera = 1, niConfig = 2 };

QIcon NodeIcon(TNodeImage kind) {
  // Indexed by TNodeImage, so the enum values must stay 0 to 2 in this order.
  static const QColor colours[] = {QColor(230, 190, 80), QColor(90, 120, 200), QColor(120, 170, 110)};
  QPixmap pixmap(20, 20);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(60, 60, 60));
  p.setBrush(colours[kind]);
  if (kind == niFolder) p.drawRect(2, 5, 16, 11);
  else if (kind == niCamera) p.drawRoundedRect(3, 6, 14, 10, 2, 2), p.drawEllipse(7, 8, 6, 6);
  else p.drawRect(5, 3, 10, 14);
  return QIcon(pixmap);
}

}  // namespace

QString CameraFamilyName(int32_t BoardType) { return QString::fromLatin1(BoardTypeTraits(BoardType).CameraFamily); }

std::optional<TCameraHeader> ParseCameraHeader(QIODevice& File, const QString& Family) {
  std::optional<QString> model, config;
  bool family = false;
  for (int n = 0; n < kHeaderLines && !File.atEnd(); ++n) {
    QString line = HeaderLine(File.readLine(kMaxLineBytes));
    // Files written on Windows end their lines with CR LF.
    while (line.endsWith(QLatin1Char('\n')) || line.endsWith(QLatin1Char('\r'))) line.chop(1);
    // A later line with the same marker replaces the earlier value.
    if (auto v = AfterMarker(line, kModelMarker)) model = v;
    if (auto v = AfterMarker(line, kConfigMarker)) config = v;
    // Only the last "MPF: " line decides. The line is upper-cased but the search is
    // case-sensitive, so a Family with lower-case letters never matches.
    if (line.contains(kFamilyMarker)) family = line.toUpper().contains(Family);
    // Stops early once all three are found; otherwise reading goes on until kHeaderLines lines or
    // the end of the file.
    if (model && config && family) break;
  }
  if (!model || !config || !family) return std::nullopt;
  return TCameraHeader{*model, *config};
}

std::vector<TCameraModelNode> ScanCameraFiles(const QString& Folder, const QString& Family) {
  std::vector<TCameraModelNode> models;
  const QFileInfoList files =
      QDir(Folder).entryInfoList({QStringLiteral("*.cam")}, QDir::Files | kVisible, QDir::Name | QDir::IgnoreCase);
  for (const QFileInfo& info : files) {
    QFile file(info.filePath());
    // A file that cannot be opened is skipped without a message.
    if (!file.open(QIODevice::ReadOnly)) continue;
    const std::optional<TCameraHeader> header = ParseCameraHeader(file, Family);
    if (!header) continue;
    // Models are grouped by exact text, so "ABC" and "abc" become two nodes that the sort below
    // places next to each other.
    auto model = std::find_if(models.begin(), models.end(), [&](const TCameraModelNode& m) { return m.Text == header->Model; });
    if (model == models.end()) model = models.insert(models.end(), TCameraModelNode{header->Model, {}});
    model->Configs.push_back({header->Configuration, UpperAscii(info.fileName())});
  }
  // The tree shows its nodes sorted by text, without regard to case.
  std::stable_sort(models.begin(), models.end(), [](const auto& a, const auto& b) { return LessNoCase(a.Text, b.Text); });
  // stable_sort keeps entries with equal text in the order they were listed above.
  for (TCameraModelNode& m : models)
    std::stable_sort(m.Configs.begin(), m.Configs.end(), [](const auto& a, const auto& b) { return LessNoCase(a.Text, b.Text); });
  return models;
}

std::vector<TCameraFolderNode> ScanCameraCatalog(const QString& Folder, const QString& Family) {
  std::vector<TCameraFolderNode> folders;
  const QDir dir(Folder);
  // Only direct subfolders are searched, one level deep.
  for (const QFileInfo& sub : dir.entryInfoList(QDir::Dirs | kVisible, QDir::Name | QDir::IgnoreCase)) {
    std::vector<TCameraModelNode> models = ScanCameraFiles(sub.filePath(), Family);
    if (!models.empty()) folders.push_back({sub.fileName(), std::move(models)});
  }
  // The folder's own files are listed only when no subfolder holds any file of the family.
  if (folders.empty()) {
    std::vector<TCameraModelNode> models = ScanCameraFiles(Folder, Family);
    if (!models.empty()) folders.push_back({kOwnFolder, std::move(models)});
  }
  return folders;
}

QString PlainFolderPath(const QString& Folder) {
  // An empty path is returned as it is, so callers keep "" meaning no folder.
  if (Folder.isEmpty()) return Folder;
  const QFileInfo info(Folder);
  const QString canonical = info.canonicalFilePath();
  // canonicalFilePath is empty for a path that does not exist, and then the absolute path is only
  // cleaned. For example "cams/../old" under "/opt" gives "/opt/old".
  return canonical.isEmpty() ? QDir::cleanPath(info.absoluteFilePath()) : canonical;
}

QString DriverCameraFolder() {
  try {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    // false: a missing key is not created, and "" means no folder.
    if (!reg.OpenKey("\\SOFTWARE\\Euresys\\MultiCam\\", false)) return {};
    return PlainFolderPath(QString::fromStdString(reg.ReadString("Parameters", "CAMERAS", "")));
  } catch (const Exception&) {
    return {};
  }
}

// ---- TFormCamera --------------------------------------------------------------------------------------

TFormCamera::TFormCamera(QWidget* Owner) : QDialog(Owner), FolderPicker_(SelectDirectory) {
  setWindowTitle("Select Camera");
  resize(600, 425);
  lCameraFolder = new QLabel("Camera &Folder:", this);
  eCameraFolder = new QLineEdit(this);
  eCameraFolder->setReadOnly(true);
  lCameraFolder->setBuddy(eCameraFolder);
  btnBrowse = new QPushButton("&Browse", this);
  TreeView = new QTreeWidget(this);
  TreeView->setHeaderHidden(true);
  TreeView->setColumnCount(1);
  TreeView->setIndentation(23);
  TreeView->setIconSize(QSize(20, 20));
  TreeView->setRootIsDecorated(true);
  gbCameraName = new QGroupBox("Camera file name", this);
  eCameraFilename = new QLineEdit(gbCameraName);
  eCameraFilename->setReadOnly(true);
  (new QVBoxLayout(gbCameraName))->addWidget(eCameraFilename);
  MakeAcceptRejectButtons(this, btnOK, btnCancel);

  auto* folderRow = new QHBoxLayout;
  folderRow->addWidget(eCameraFolder, 1);
  folderRow->addWidget(btnBrowse);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lCameraFolder);
  layout->addLayout(folderRow);
  layout->addWidget(TreeView, 1);
  layout->addWidget(gbCameraName);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));

  connect(btnBrowse, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnBrowseClick(); }));
  connect(TreeView, &QTreeWidget::currentItemChanged, this,
          GuardedHandler(this, [this](QTreeWidgetItem* node, QTreeWidgetItem*) { TreeViewChange(node); }));

  // The folder is read before any board type is known; only SetBoardType or Browse fills the tree.
  CameraFolder_ = DriverCameraFolder();
  eCameraFolder->setText(CameraFolder_);
}

void TFormCamera::SetBoardType(int32_t BoardType) {
  BoardType_ = BoardType;
  FamilyName_ = CameraFamilyName(BoardType);
  if (!CameraFolder_.isEmpty()) ScanCameraFolder();
}

void TFormCamera::ScanCameraFolder() {
  // The busy cursor stays until the scan and the tree build end, including when an exception
  // leaves the method.
  const TBusyCursor busy;
  TreeView->clear();
  for (const TCameraFolderNode& folder : ScanCameraCatalog(CameraFolder_, FamilyName_)) {
    auto* folderNode = new QTreeWidgetItem(TreeView, {folder.Name});
    folderNode->setIcon(0, NodeIcon(niFolder));
    for (const TCameraModelNode& model : folder.Models) {
      auto* modelNode = new QTreeWidgetItem(folderNode, {model.Text});
      modelNode->setIcon(0, NodeIcon(niCamera));
      for (const TCameraConfigNode& config : model.Configs) {
        auto* configNode = new QTreeWidgetItem(modelNode, {config.Text});
        configNode->setIcon(0, NodeIcon(niConfig));
        // Only configuration nodes carry data in Qt::UserRole; TreeViewChange and SetCameraFile
        // rely on this to tell them from folder and model nodes.
        configNode->setData(0, Qt::UserRole, config.FileName);
      }
    }
    // The camera folder's own files are shown opened; subfolders closed.
    folderNode->setExpanded(folder.Name == kOwnFolder);
  }
}

void TFormCamera::TreeViewChange(QTreeWidgetItem* Node) {
  // Clearing the tree reports a null current item; the last chosen file name is kept.
  if (!Node) return;
  const QVariant data = Node->data(0, Qt::UserRole);
  if (!data.isValid()) return;
  eCameraFilename->setText(data.toString());
  CameraFile_ = data.toString().toStdString();
}

void TFormCamera::SetCameraFile(const std::string& FileName) {
  CameraFile_ = FileName;
  // Stored names are upper case in ASCII, so "cam1.cam" finds the node holding "CAM1.CAM".
  // CameraFile_ keeps the name as given when no node matches.
  const QString wanted = UpperAscii(QString::fromStdString(FileName));
  for (QTreeWidgetItemIterator it(TreeView); *it; ++it) {
    const QVariant data = (*it)->data(0, Qt::UserRole);
    if (data.isValid() && data.toString() == wanted) {
      TreeView->scrollToItem(*it);
      // setCurrentItem emits currentItemChanged, so TreeViewChange replaces CameraFile_ with the
      // node's upper-case name.
      TreeView->setCurrentItem(*it);
      return;
    }
  }
}

void TFormCamera::btnBrowseClick() {
  QString folder = CameraFolder_;
  // Without a picker, or when the picker is cancelled, the folder and the tree stay as they are.
  if (!FolderPicker_ || !FolderPicker_(this, folder)) return;
  CameraFolder_ = PlainFolderPath(folder);
  eCameraFolder->setText(CameraFolder_);
  if (!CameraFolder_.isEmpty()) ScanCameraFolder();
}
