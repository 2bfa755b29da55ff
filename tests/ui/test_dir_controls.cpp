// Drive and directory controls: the volume filter and classifier and the folder items as tables; folder
// resolution and navigation on a temporary tree; the drive combo with a fake volume table.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <linux/capability.h>
#include <linux/securebits.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ui/NewFCtrl.h"
#include "ui/qt_test_app.h"
#include "ui/uWindowServices.h"

// Each case gives a mount row and what is expected of it. The row fields run mount point, file
// system, device and label, then the removable flag and the ready flag, as the "/" and "/data"
// rows show. Pseudo rows stop after the filter check, so their type and text fields are never
// compared.
TEST(DriveList, FilterClassifyAndText) {
  struct Case {
    const char* why;
    TMountRow row;
    bool pseudo;
    TDriveType type;
    const char* text;
  };
  // The expected text is the mount point, a colon, then a name. The name is the lowered label for
  // fixed drives and discs, the remote device for NFS, and nothing for removable drives even when
  // they carry a label. The RAM disk gets an empty name after a space ("/tmp: "), where removable
  // drives end at the colon.
  const Case cases[] = {
      {"root with its label", {"/", "ext4", "/dev/sda2", "SYSTEM", false, true}, false, dtFixed, "/: system"},
      {"a stick under /media: no name", {"/media/u/STICK", "vfat", "/dev/sdb1", "STICK", false, true}, false,
       dtRemovable, "/media/u/STICK:"},
      {"a removable block device elsewhere", {"/data", "ext4", "/dev/sdc1", "", true, true}, false, dtRemovable, "/data:"},
      {"NFS: the remote name", {"/net/share", "nfs4", "server:/export", "", false, true}, false, dtNetwork,
       "/net/share: server:/export"},
      {"a disc", {"/media/u/DVD", "iso9660", "/dev/sr0", "DVD", false, true}, false, dtCDROM, "/media/u/DVD: dvd"},
      {"a RAM disk", {"/tmp", "tmpfs", "tmpfs", "", false, true}, false, dtRAM, "/tmp: "},
      {"/run/media holds removable drives", {"/run/media/u/X", "exfat", "/dev/sdd1", "X", false, true}, false,
       dtRemovable, "/run/media/u/X:"},
      {"kernel file systems are no drives", {"/proc", "proc", "proc", "", false, true}, true, dtFixed, nullptr},
      {"nor is anything under /run", {"/run/user/1000", "tmpfs", "tmpfs", "", false, true}, true, dtRAM, nullptr},
      {"nor snaps", {"/snap/core/1", "squashfs", "/dev/loop0", "", false, true}, true, dtFixed, nullptr},
      {"nor cgroups", {"/sys/fs/cgroup", "cgroup2", "cgroup2", "", false, true}, true, dtFixed, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPseudoMount(c.row), c.pseudo) << c.why;
    if (c.pseudo) continue;
    EXPECT_EQ(ClassifyMount(c.row), c.type) << c.why;
    // DriveItemText takes the type as an argument, so the classification is passed back in rather
    // than recomputed inside.
    EXPECT_EQ(DriveItemText(c.row, ClassifyMount(c.row), tcLowerCase), QString(c.text)) << c.why;
  }
  // Row 0's label is stored as "SYSTEM", so the loop's lower case gives "system" and upper case
  // gives it back as stored, while "/" cannot change either way.
  EXPECT_EQ(DriveItemText(cases[0].row, dtFixed, tcUpperCase), "/: SYSTEM") << "the case applies to names only";
}

// The pseudo "/proc" row and the not-ready "/media/gone" row are dropped, but "/" is kept. An
// entry for the home folder "/home/u" is put second. The remaining drives follow, here "/home"
// before "/mnt/b" though the table lists them the other way round.
TEST(DriveList, RootAndHomeFirst) {
  const std::vector<TMountRow> table = {
      {"/mnt/b", "ext4", "/dev/sdc1", "", false, true},
      {"/proc", "proc", "proc", "", false, true},
      {"/home", "ext4", "/dev/sda3", "Users", false, true},
      {"/", "overlay", "overlay", "", false, false},  // "/" stays even when it reports not ready
      {"/media/gone", "vfat", "/dev/sde1", "", false, false},
  };
  const auto drives = BuildDriveList(table, "/home/u", tcLowerCase);
  std::vector<QString> order;
  for (const auto& d : drives) order.push_back(d.MountPoint);
  EXPECT_EQ(order, (std::vector<QString>{"/", "/home/u", "/home", "/mnt/b"}));
  EXPECT_EQ(drives[1].Text, "/home/u: users") << "home shows the volume that holds it";
  // The path maps to the deepest entry that is a parent folder of it. "/home/u/Pictures" picks
  // "/home/u" over "/home" and "/", "/home/v" gets "/home", and "/mnt/bb" falls back to "/", which
  // holds every path.
  EXPECT_EQ(DriveIndexForPath(drives, "/home/u/Pictures"), 1);
  EXPECT_EQ(DriveIndexForPath(drives, "/home/v"), 2);
  EXPECT_EQ(DriveIndexForPath(drives, "/mnt/bb"), 0) << "a prefix of a name is no parent folder";
}

// Each ancestor becomes a path level whose indent is its depth. The current folder sits at depth
// 4, one per name below "/", and every subfolder at depth 5, in the order given.
TEST(DirItems, LevelsCurrentAndSubfolders) {
  const auto items = BuildDirItems("/home/u/Data/Images", {"a", "B", "c"});
  const std::vector<TDirItem> expected = {
      {"/", dkPathLevel, 0}, {"home", dkPathLevel, 1}, {"u", dkPathLevel, 2}, {"Data", dkPathLevel, 3},
      {"Images", dkCurrent, 4}, {"a", dkSubFolder, 5}, {"B", dkSubFolder, 5}, {"c", dkSubFolder, 5},
  };
  EXPECT_EQ(items, expected);
  const char* paths[] = {"/", "/home", "/home/u", "/home/u/Data", "/home/u/Data/Images", "/home/u/Data/Images/a"};
  // DirItemPath turns a row back into a path: levels give prefixes of the current folder, and a
  // subfolder row gives the current folder plus its name.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(DirItemPath("/home/u/Data/Images", items, i), QString(paths[i])) << i;

  const auto root = BuildDirItems("/", {"bin"});
  // At the root the current item is "/" itself at indent 0, and joining "bin" to it gives "/bin"
  // with a single separator.
  EXPECT_EQ(root, (std::vector<TDirItem>{{"/", dkCurrent, 0}, {"bin", dkSubFolder, 1}}));
  EXPECT_EQ(DirItemPath("/", root, 1), "/bin");
}

namespace {

// Each test gets a fresh temporary tree and a fake volume table. "A" among lower-case names tests
// the case-blind sort, and ".hidden" tests that hidden folders are left out. The "gone" folder
// named by the last volume row is never created.
class DirControls : public ::testing::Test {
 protected:
  // TestApp is called once for the whole suite, before any test builds a widget.
  static void SetUpTestSuite() { TestApp(); }
  void SetUp() override {
    ASSERT_TRUE(tmp.isValid());
    // The cleaned form keeps strings built as root + "/..." free of doubled or trailing
    // separators.
    root = QDir::cleanPath(tmp.path());
    for (const char* d : {"Data/Images/b", "Data/Images/A", "Data/Images/c", "Data/Images/.hidden", "volA/x", "volB"})
      ASSERT_TRUE(QDir(root).mkpath(d));
    // Opening for writing creates the empty file; the QFile closes it when it goes out of scope at
    // the end of SetUp.
    QFile photo(root + "/Data/Images/photo.bmp");
    ASSERT_TRUE(photo.open(QIODevice::WriteOnly));
    // The lambda captures this, so root is read each time the controls ask for volumes. The
    // previous source is kept for TearDown to put back.
    previousSource = SetVolumeSource([this] {
      return std::vector<TMountRow>{{"/", "ext4", "/dev/sda1", "System", false, true},
                                    {root + "/volA", "ext4", "/dev/sdb1", "A", false, true},
                                    {root + "/volB", "nfs", "srv:/b", "", false, true},
                                    {root + "/gone", "ext4", "/dev/sdc1", "", false, true}};
    });
  }
  // Putting the old source back keeps the fake table out of any test that runs later.
  void TearDown() override { SetVolumeSource(previousSource); }

  QTemporaryDir tmp;
  QString root;
  TVolumeSource previousSource;
};

// Collects every item's text in row order, path levels included.
QStringList Texts(const TNewDirectoryListBox& list) {
  QStringList t;
  for (int i = 0; i < list.count(); ++i) t << list.item(i)->text();
  return t;
}

}  // namespace

// A file or wildcard pattern resolves to its folder, and a relative value resolves against the
// current folder. A missing folder walks up to its nearest existing parent, and a backslash path
// that cannot be resolved keeps the current folder.
TEST_F(DirControls, ResolveFolders) {
  const QString images = root + "/Data/Images";
  struct Case {
    const char* why;
    QString value, current, expected;
  };
  const Case cases[] = {
      {"an existing folder", images, "/", images},
      {"a file names its folder", images + "/photo.bmp", "/", images},
      {"a pattern names its folder", images + "/*.bmp", "/", images},
      {"relative to the current folder", "Images/b", root + "/Data", images + "/b"},
      {"up", "..", images, root + "/Data"},
      {"a folder that is gone: its nearest parent", images + "/gone/deeper", "/", images},
      {"a foreign path: the current folder", "C:\\Shots\\", images, images},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveDirectory(c.value, c.current), c.expected) << c.why;
  // The walk goes from images/no/such to images/no and stops at images, the first level that
  // exists.
  EXPECT_EQ(NearestExistingDirectory(images + "/no/such"), images);
}

// A file path resolves to its folder, updates the linked label and emits OnChange once.
TEST_F(DirControls, ListNavigation) {
  TNewDirectoryListBox list;
  QLabel label;
  list.SetDirLabel(&label);
  QSignalSpy changed(&list, &TNewDirectoryListBox::OnChange);
  const QString images = root + "/Data/Images";
  list.SetDirectory(images + "/photo.bmp");
  EXPECT_EQ(list.Directory(), images);
  EXPECT_EQ(label.text(), images);
  EXPECT_EQ(changed.count(), 1);
  const QStringList texts = Texts(list);
  // The rows above "Images" are the levels of the temporary folder's own location, and their
  // number depends on where it lives. So only the last four rows are compared.
  ASSERT_GE(texts.size(), 4);
  EXPECT_EQ(texts.mid(texts.size() - 4), (QStringList{"Images", "A", "b", "c"})) << "sorted regardless of case, hidden left out";
  EXPECT_EQ(list.currentRow(), texts.size() - 4) << "the current folder is selected";
  // The item kind is stored under Qt::UserRole on each row.
  EXPECT_EQ(list.item(list.currentRow())->data(Qt::UserRole).toInt(), int(dkCurrent));

  // Enter on a subfolder descends, on a path level ascends.
  list.setCurrentRow(texts.size() - 2);  // "b"
  // "b" has no subfolders, so after this the list ends Data, Images, b, and count - 3 is Data.
  QTest::keyClick(&list, Qt::Key_Return);
  EXPECT_EQ(list.Directory(), images + "/b");
  list.setCurrentRow(list.count() - 3);  // "Data", two levels above "b"
  QTest::keyClick(&list, Qt::Key_Return);
  EXPECT_EQ(list.Directory(), root + "/Data");
  // One change from SetDirectory and one from each of the two Enter presses.
  EXPECT_EQ(changed.count(), 3);

  // A folder removed under the list: the list falls back to what is left.
  list.SetDirectory(images + "/c");
  ASSERT_TRUE(QDir(images + "/c").removeRecursively());
  list.BuildList();
  // BuildList reads the disk again, and with "c" deleted the list's folder becomes its parent,
  // images.
  EXPECT_EQ(list.Directory(), images);
}

// Root's capabilities to pass permission checks are taken from this thread while this lives, so that a
// folder's permissions bind it as they bind the folder's owner. The kernel gives root its capabilities back
// inside access(2) unless the no-setuid-fixup security bit is set, so that bit is set meanwhile too.
class PermissionsBind {
 public:
  // The constructor does nothing unless the thread runs as root. Every step that fails leaves
  // dropped_ false, so Holds reports false and the test skips. Only the effective set is reduced,
  // and the permitted set is kept so the destructor can raise the effective capabilities again.
  PermissionsBind() {
    if (::geteuid() != 0) return;
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    bits_ = ::prctl(PR_GET_SECUREBITS);
    if (bits_ < 0 || ::prctl(PR_SET_SECUREBITS, bits_ | SECBIT_NO_SETUID_FIXUP) != 0) return;
    __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
    // Both capability numbers are below 32, so they live in the first of the two data words.
    reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, reduced) == 0;
    // If the capabilities could not be dropped, the security bits are put back at once, because
    // the destructor only restores after a successful drop.
    if (!dropped_) ::prctl(PR_SET_SECUREBITS, bits_);
  }
  // Capabilities are restored before the security bits, the reverse of the order they were changed
  // in.
  ~PermissionsBind() {
    if (!dropped_) return;
    ::syscall(SYS_capset, &header_, saved_);
    ::prctl(PR_SET_SECUREBITS, bits_);
  }
  // Copying is deleted, because a copy would restore the saved state a second time.
  PermissionsBind(const PermissionsBind&) = delete;
  PermissionsBind& operator=(const PermissionsBind&) = delete;
  // A non-root thread is already bound by folder permissions, so it needs nothing dropped.
  bool Holds() const { return ::geteuid() != 0 || dropped_; }

 private:
  // Version 3 with pid 0 addresses the calling thread and uses two data words, which is why saved_
  // has two entries.
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2]{};
  // Holds the security bits as they were before the no-setuid-fixup bit was added.
  int bits_ = 0;
  bool dropped_ = false;
};

// The folder with no permissions is still listed under Data, because listing Data needs only
// Data's permissions. Entering it throws EInOutError and leaves the list in Data.
TEST_F(DirControls, UnopenableFolderRaisesAndKeepsTheList) {
  PermissionsBind bind;
  if (!bind.Holds()) GTEST_SKIP() << "root's permission capabilities cannot be dropped here";
  const QString locked = root + "/Data/locked";
  ASSERT_TRUE(QDir(root).mkpath("Data/locked"));
  QFile::setPermissions(locked, QFileDevice::Permissions());
  TNewDirectoryListBox list;
  list.SetDirectory(root + "/Data");
  EXPECT_TRUE(Texts(list).contains("locked")) << "listed all the same";
  EXPECT_THROW(list.SetDirectory(locked), EInOutError);
  EXPECT_EQ(list.Directory(), root + "/Data");
  // Owner permissions are given back before the fixture removes the temporary tree.
  QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// boxes records the message boxes the combo shows, counted in Shown. The list is allocated on the
// heap so the test can delete it while the combo still points to it.
TEST_F(DirControls, DriveComboSwitchesTheLinkedList) {
  TRecordedMessageBoxes boxes;
  TNewDriveComboBox combo;
  auto* list = new TNewDirectoryListBox;
  combo.SetDirList(list);
  EXPECT_EQ(list->DriveCombo(), &combo);
  EXPECT_EQ(combo.itemText(0), "/: system");
  // Item data holds the mount point and the text holds the lowered label, "A" becoming "a".
  const int volA = combo.findData(root + "/volA");
  ASSERT_GE(volA, 0);
  EXPECT_EQ(combo.itemText(volA), root + "/volA: a");

  combo.SetDrive(root + "/volA");
  EXPECT_EQ(list->Directory(), root + "/volA");
  list->SetDirectory(root + "/volB");
  EXPECT_EQ(combo.Drive(), root + "/volB") << "the list moves the combo";
  EXPECT_EQ(combo.currentIndex(), combo.findData(root + "/volB"));

  // A drive that cannot be reached: the previous one comes back and the error goes up.
  EXPECT_THROW(combo.SetDrive(root + "/gone"), EInOutError);
  EXPECT_EQ(combo.Drive(), root + "/volB");
  EXPECT_EQ(combo.currentIndex(), combo.findData(root + "/volB"));
  EXPECT_EQ(list->Directory(), root + "/volB");
  // Picked by the user, the error is shown instead.
  const int gone = combo.findData(root + "/gone");
  combo.setCurrentIndex(gone);
  // A pick coming through activated reports the error in a message box instead of throwing, and
  // the selection returns to volB.
  emit combo.activated(gone);
  EXPECT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(combo.Drive(), root + "/volB");

  delete list;
  EXPECT_EQ(combo.DirList(), nullptr) << "a destroyed list unlinks itself";
  // With no list linked, the combo has no folder to change, so it only moves its own selection.
  combo.SetDrive("/");  // nothing linked: only the selection moves
  EXPECT_EQ(combo.Drive(), "/");
}
