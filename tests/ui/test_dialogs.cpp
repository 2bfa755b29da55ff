// The configuration dialogs driven offscreen against the simulated driver and camera library: what each
// shows, what OK and Cancel hand back, and what reaches the channel, the camera and the registry store.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QSignalBlocker>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

#include "grabber/SimControl.h"
#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "platform/registry.h"
#include "ui/NewFCtrl.h"
#include "ui/UAutoSave.h"
#include "ui/UCamera.h"
#include "ui/UComPort.h"
#include "ui/UExposure.h"
#include "ui/UGainOffset.h"
#include "ui/UOpenBoard.h"
#include "ui/USVSCamera.h"
#include "ui/UTrigger.h"
#include "ui/ukelIntE.h"
#include "ui/uWindowServices.h"
#include "ui/qt_test_app.h"
#include "ui/read_only_folder.h"
#include "ui/scratch_mounts.h"

namespace {

using Lines = std::vector<std::string>;

// Keeps the lines that contain What anywhere, in their original order. The tests pass a call's
// opening text such as "CCAM_SetGain", or a fragment such as ",0xB0000,", to pick out one kind of
// log entry.
Lines Filter(const Lines& lines, const std::string& what) {
  Lines out;
  for (const std::string& l : lines)
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

// The entry names of a call log, in order.
Lines Entries(const Lines& lines) {
  Lines names;
  // A line with no '(' makes find return npos, and substr(0, npos) keeps the whole line. So
  // "CCAM_Open(4)" gives "CCAM_Open" and a bare name stays as it is.
  for (const std::string& l : lines) names.push_back(l.substr(0, l.find('(')));
  return names;
}

// Whether Wanted appears in Names in this order (other calls may come between).
bool InOrder(const Lines& names, const Lines& wanted) {
  // Each search starts just after the previous match, so a name wanted twice must occur twice, and
  // an empty Wanted always passes. Example: names {Open, Specs, Open} hold {Open, Open}, but
  // {Specs, Specs} fails at the second Specs.
  auto it = names.begin();
  for (const std::string& w : wanted) {
    it = std::find(it, names.end(), w);
    if (it == names.end()) return false;
    ++it;
  }
  return true;
}

// Returns the text of each entry in list order, so a whole drop-down can be compared in one
// expectation; an empty list gives an empty QStringList.
QStringList Items(const QComboBox* list) {
  QStringList items;
  for (int i = 0; i < list->count(); ++i) items << list->itemText(i);
  return items;
}

// Windows that close themselves are deleted later by the event loop. Sending only the posted
// DeferredDelete events runs those deletions now, so a test can check that a guarded global such
// as FormGainOffset went null without spinning the loop.
void FlushDeletes() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

void WriteFile(const QString& path, const QByteArray& text) {
  // The parent folders are made first, because the camera trees put each file in a subfolder of
  // its own.
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  // A fatal assertion in a void helper returns from the helper only; the failure still marks the
  // test as failed.
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

// The three header comments carry the model, the configuration and the comma-separated board
// families, which the camera dialog uses to build and filter its tree. The lines end in CRLF, and
// width and height follow as a body.
QByteArray CamFile(const char* model, const char* config, const char* families) {
  return QByteArray("; Camera Model: ") + model + "\r\n; Camera Configuration: " + config + "\r\n; MPF: " + families +
         "\r\nWidth = 64\r\nHeight = 48\r\n";
}

// A machine of simulated boards (Expert, Value, Gamma, Alpha) with the sample cameras, a registry store of
// its own, and the component that the dialogs act on.
class Dialogs : public testing::Test {
 protected:
  // Order matters here: the registry and board-configuration variables are set before the
  // simulated driver library is loaded and the driver controller is made, so both see this test's
  // store and boards. Reset clears any state left by an earlier test.
  void SetUp() override {
    TestApp();
    ASSERT_TRUE(dir_.isValid());
    // Points the registry store at a folder inside the temporary directory, so keys written by one
    // test are gone for the next.
    registry_ = std::make_unique<simctl::ScopedEnv>("KELBROOK_REGISTRY_DIR", (dir_.path() + "/registry").toStdString());
    // Expert gets line capability 1 here, and the trigger tests expect the line list that goes
    // with that value.
    UseBoards(1);
    simModule_ = DynLib::Load("MULTICAM.DLL");
    ASSERT_NE(simModule_, nullptr);
    driver_ = std::make_unique<simctl::Driver>();
    ASSERT_TRUE(driver_->Ready());
    driver_->reset();
    cam_ = std::make_unique<TkelMultiCam>();
    // A request for buffer index 0 or 1 gets a fresh image owned by images_; a request for index 2
    // or higher leaves Image untouched.
    cam_->OnNeedImage = [this](TkelMultiCam*, int32_t, int32_t, int32_t index, intptr_t&, TkelImage*& image) {
      if (index >= 2) return;
      images_.push_back(std::make_unique<TkelImage>());
      image = images_.back().get();
    };
  }

  // The windows are deleted through their guarded globals first; deleting a null pointer does
  // nothing. Then the component goes before the images it was handed, and the library is freed
  // last, once nothing is left that calls into it.
  void TearDown() override {
    delete FormGainOffset.data();
    delete FormExposure.data();
    cam_.reset();
    images_.clear();
    DynLib::Free(simModule_);
  }

  // Writes four boards in the order Expert, Value, Gamma, Alpha; the dialogs hand back this order
  // as the board index, Expert 0 to Alpha 3. Only Expert's line capability varies, and Gamma and
  // Alpha get none.
  void UseBoards(int expertLineCapability) {
    const std::string text = "cameras = " KEL_SOURCE_DIR "/sim/cameras\n"
                             "[board]\ntype = 8\nname = Expert\nmodule = 8\nline_capability = " +
                             std::to_string(expertLineCapability) +
                             "\n[board]\ntype = 7\nname = Value\nmodule = 7\nline_capability = 1\n"
                             "[board]\ntype = 4\nname = Gamma\nmodule = 4\n"
                             "[board]\ntype = 5\nname = Alpha\nmodule = 5\n";
    const std::string path = (dir_.path() + "/boards.conf").toStdString();
    std::ofstream(path) << text;
    // The old scoped variable ends before the new one starts, so the two scopes never overlap.
    config_.reset();
    config_ = std::make_unique<simctl::ScopedEnv>("MULTICAM_SIM_CONFIG", path);
  }

  // Opens a channel with a sample camera and makes it the current one.
  void Open(int32_t board, uint32_t id, const std::string& camera = "KBM640.cam") {
    // The driver must be open before a board or channel is chosen, and the board and channel
    // indices are set before the channel opens. A zero handle fails the test and prints the
    // driver's last status.
    cam_->OpenDriver();
    ASSERT_TRUE(cam_->Opened());
    cam_->SetBoardIndex(board);
    cam_->SetChannelIndex(ChannelIndexOf(id));
    cam_->SetConfigPath(camera);
    cam_->OpenChannel(board, id, "", 0);
    ASSERT_NE(cam_->GetChannelHandle(), 0u) << cam_->LastStatus();
  }

  // Makes another, already opened channel the current one without opening or closing anything, as
  // when the user switches channels while a window is open.
  void Select(int32_t board, uint32_t id) {
    cam_->SetBoardIndex(board);
    cam_->SetChannelIndex(ChannelIndexOf(id));
  }

  QTemporaryDir dir_;
  std::unique_ptr<simctl::ScopedEnv> registry_, config_;
  void* simModule_ = nullptr;
  std::unique_ptr<simctl::Driver> driver_;
  std::unique_ptr<TkelMultiCam> cam_;
  std::vector<std::unique_ptr<TkelImage>> images_;
};

// These are the channel ids used below. The board dialog hands back kExpertM for the Expert
// board's first channel entry and kExpertB for its third; the Gamma ids name that board's two
// channels.
constexpr uint32_t kExpertM = 0x800AFFFF, kExpertB = 0x800CFFFF, kGammaC0 = 0x800DFFFF, kGammaC1 = 0x800EFFFF;

// ---- board, camera and COM port ---------------------------------------------------------------------------

TEST_F(Dialogs, BoardDialogListsEachBoardOnceAndHandsBackTheChoice) {
  // The driver is opened so the board list can be read, and the port stored for Expert's first
  // channel is what the dialog should preselect.
  cam_->OpenDriver();
  cam_->SetComPort(0, ChannelIndexOf(kExpertM), "COM3");
  TFormOpenBoard dlg;
  dlg.SetMultiCam(cam_.get());
  dlg.show();
  // Activating the dialog again must not append the boards once more.
  dlg.hide();
  dlg.show();
  // Four rows after two shows shows that the list is rebuilt each time rather than appended to.
  ASSERT_EQ(dlg.lbBoard->count(), 4);
  const QStringList names{"Expert", "Value", "Gamma", "Alpha"};
  for (int row = 0; row < 4; ++row) {
    EXPECT_EQ(dlg.lbBoard->item(row)->text(), names[row]);
    // Each row carries its board index as user data, here equal to the row.
    EXPECT_EQ(dlg.lbBoard->item(row)->data(Qt::UserRole).toInt(), row);
  }
  EXPECT_EQ(dlg.lbBoard->currentRow(), 0);
  EXPECT_EQ(Items(dlg.cbChannel), (QStringList{"MonoCam", "DuoCam A", "DuoCam B"}));
  EXPECT_EQ(dlg.cbChannel->currentIndex(), 0);
  EXPECT_EQ(dlg.cbComPort->currentText(), "COM3") << "the first channel's stored port";
  EXPECT_TRUE(dlg.btnOK->isEnabled());

  struct Case {
    int row;
    QStringList channels;
  };
  // Value has one channel while Gamma and Alpha have none, so picking their rows leaves an empty
  // channel list.
  for (const Case& c : {Case{1, {"MonoCam"}}, Case{2, {}}, Case{3, {}}}) {
    dlg.lbBoard->setCurrentRow(c.row);
    EXPECT_EQ(Items(dlg.cbChannel), c.channels) << c.row;
  }
  // A board without channels: OK says so and the dialog stays for another choice; nothing could open on it.
  for (const int row : {2, 3}) {
    // Message boxes are recorded instead of shown, with one recorder per row so each row's count
    // starts at zero.
    TRecordedMessageBoxes boxes;
    dlg.lbBoard->setCurrentRow(row);
    QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
    EXPECT_TRUE(dlg.isVisible()) << row << ": not accepted";
    ASSERT_EQ(boxes.Shown.size(), 1u) << row;
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Warning);
    EXPECT_EQ(boxes.Shown[0].Text, "The board " + names[row] + " offers no channel to open: choose another board, or Cancel.");
  }

  // Channel entry 2 on Expert hands back kExpertB, and "None" comes back as the port name itself.
  dlg.lbBoard->setCurrentRow(0);
  dlg.cbChannel->setCurrentIndex(2);
  dlg.cbComPort->setCurrentIndex(dlg.cbComPort->findText("None"));
  dlg.cbAutoCreate->setChecked(true);
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_EQ(dlg.GetBoardIndex(), 0);
  EXPECT_EQ(dlg.GetChannelId(), kExpertB);
  EXPECT_EQ(dlg.GetComPort(), "None");
  EXPECT_TRUE(dlg.GetAutoCreate());
}

// The user's choice survives a second activation of the dialog (the window system may give one while the user
// works in it, as when a drop-down list closes); and OK never hands back a channel of another board than the one
// chosen: a channel list that is not the chosen board's is made anew, and the dialog stays for another choice.
TEST_F(Dialogs, BoardDialogOpensOnlyTheBoardAndChannelTheUserChose) {
  cam_->OpenDriver();
  TFormOpenBoard dlg;
  dlg.SetMultiCam(cam_.get());
  dlg.show();
  // Setting the row emits the list's change signal, which rebuilds the channel list to Value's
  // single entry.
  dlg.lbBoard->setCurrentRow(1);  // Value
  dlg.cbComPort->setCurrentIndex(dlg.cbComPort->findText("COM4"));
  dlg.hide();
  // The second show must keep the chosen row and port rather than reset them to the first board.
  dlg.show();
  EXPECT_EQ(dlg.lbBoard->currentRow(), 1);
  EXPECT_EQ(Items(dlg.cbChannel), QStringList{"MonoCam"});
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.GetBoardIndex(), 1);
  EXPECT_EQ(dlg.GetChannelId(), 0x8009FFFFu);
  EXPECT_EQ(dlg.GetComPort(), "COM4");

  // The list's row moves without its channels following (nothing the user can do must be able to lead here).
  dlg.setResult(0);
  dlg.show();
  {
    // Blocking the list's signals moves the row without the rebuild, which leaves Value's channels
    // offered under Expert.
    const QSignalBlocker block(dlg.lbBoard);
    dlg.lbBoard->setCurrentRow(0);  // Expert, with the Value board's channel still offered
  }
  // The first OK finds the mismatch, rebuilds Expert's channels and keeps the dialog open; the
  // second OK accepts with Expert's first channel.
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_TRUE(dlg.isVisible()) << "not accepted";
  EXPECT_EQ(Items(dlg.cbChannel), (QStringList{"MonoCam", "DuoCam A", "DuoCam B"}));
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.GetBoardIndex(), 0);
  EXPECT_EQ(dlg.GetChannelId(), kExpertM);
}

TEST_F(Dialogs, BoardDialogKeepsAPortItCannotShow) {
  cam_->OpenDriver();
  // The dialog's list has no COM12 entry, so nothing is selected and the index is -1.
  cam_->SetComPort(0, ChannelIndexOf(kExpertM), "COM12");
  TFormOpenBoard dlg;
  dlg.SetMultiCam(cam_.get());
  dlg.show();
  EXPECT_EQ(dlg.cbComPort->currentIndex(), -1);
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  // An empty name makes opening the channel keep its stored port.
  EXPECT_EQ(dlg.GetComPort(), "");
}

TEST_F(Dialogs, BoardDialogWithoutBoardsOrComponentOffersNothing) {
  // With no component set there is nothing to list, and OK stays disabled.
  TFormOpenBoard none;
  none.show();
  EXPECT_FALSE(none.btnOK->isEnabled());
  EXPECT_EQ(none.lbBoard->count(), 0);

  TFormOpenBoard closed;  // the component's driver is not open: no boards
  closed.SetMultiCam(cam_.get());
  closed.show();
  EXPECT_FALSE(closed.btnOK->isEnabled());
  EXPECT_EQ(closed.lbBoard->count(), 0);
}

TEST_F(Dialogs, CameraDialogBuildsTheTreeSelectsAFileAndBrowses) {
  // The folder holds A, with two EXPERT-family files of model M; B, with only a GAMMA file; and
  // one file directly in the folder.
  const QString cams = dir_.path() + "/cams";
  WriteFile(cams + "/A/c2.cam", CamFile("M", "C2", "EXPERT"));
  WriteFile(cams + "/A/c1.cam", CamFile("M", "C1", "VALUE, EXPERT"));
  WriteFile(cams + "/B/g.cam", CamFile("G", "X", "GAMMA"));
  WriteFile(cams + "/top.cam", CamFile("Top", "T", "EXPERT"));
  {
    // The dialog reads its folder from the CAMERAS value under this key when it is constructed, so
    // the key is written before the dialog is made.
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Euresys\\MultiCam\\", true));
    reg.WriteString("Parameters", "CAMERAS", cams.toStdString());
  }
  TFormCamera dlg;
  EXPECT_EQ(dlg.eCameraFolder->text(), cams);
  // Type 8 is the Expert board's type, and only files that list a family matching it appear in the
  // tree.
  dlg.SetBoardType(8);
  dlg.SetCameraFile("c2.cam");
  dlg.show();

  ASSERT_EQ(dlg.TreeView->topLevelItemCount(), 1) << "B has no file of the family, the folder's own file waits";
  QTreeWidgetItem* a = dlg.TreeView->topLevelItem(0);
  EXPECT_EQ(a->text(0), "A");
  ASSERT_EQ(a->childCount(), 1);
  QTreeWidgetItem* m = a->child(0);
  EXPECT_EQ(m->text(0), "M");
  // Files become children of their model node, one per configuration, with C1 before C2 even
  // though c2.cam was written first.
  ASSERT_EQ(m->childCount(), 2);
  EXPECT_EQ(m->child(0)->text(0), "C1");
  EXPECT_EQ(m->child(1)->text(0), "C2");
  EXPECT_EQ(dlg.TreeView->currentItem(), m->child(1)) << "the lower-case name selects the upper-case file";
  EXPECT_TRUE(a->isExpanded()) << "made visible";
  // The file name is shown and handed back in upper case.
  EXPECT_EQ(dlg.eCameraFilename->text(), "C2.CAM");
  EXPECT_EQ(dlg.GetCameraFile(), "C2.CAM");

  dlg.TreeView->setCurrentItem(m->child(0));
  EXPECT_EQ(dlg.GetCameraFile(), "C1.CAM");
  dlg.TreeView->setCurrentItem(m);  // a model node carries no file
  // Selecting a model node leaves the last file choice in place.
  EXPECT_EQ(dlg.GetCameraFile(), "C1.CAM");

  // Browse: a picker that is cancelled changes nothing; a chosen folder is scanned.
  QString offered;
  // The picker receives the current folder to offer, and returning false stands for Cancel, so
  // neither the folder nor the tree changes.
  dlg.SetFolderPicker([&](QWidget*, QString& folder) {
    offered = folder;
    return false;
  });
  QTest::mouseClick(dlg.btnBrowse, Qt::LeftButton);
  EXPECT_EQ(offered, cams);
  EXPECT_EQ(dlg.TreeView->topLevelItemCount(), 1);
  dlg.SetFolderPicker([&](QWidget*, QString& folder) {
    folder = cams + "/B";
    return true;
  });
  // The board type is switched to 4, Gamma's type, before B is scanned, so B's GAMMA file is
  // listed.
  dlg.SetBoardType(4);
  QTest::mouseClick(dlg.btnBrowse, Qt::LeftButton);
  EXPECT_EQ(dlg.eCameraFolder->text(), cams + "/B");
  ASSERT_EQ(dlg.TreeView->topLevelItemCount(), 1);
  // Scanning B itself puts its files under a ".." node, which is expanded so they are visible.
  EXPECT_EQ(dlg.TreeView->topLevelItem(0)->text(0), "..");
  EXPECT_TRUE(dlg.TreeView->topLevelItem(0)->isExpanded());
  // Setting the file after the scan selects G.CAM in the new tree, and OK hands it back.
  dlg.SetCameraFile("G.CAM");
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.GetCameraFile(), "G.CAM");
}

// A folder recorded through a roundabout path (an installed driver's "…/lib/twain/brisvane/../../kelbrook") is
// shown, scanned and offered to Browse as its plain absolute path; so is a folder that Browse returns.
TEST_F(Dialogs, CameraDialogShowsThePlainFolderPath) {
  // The canonical path is used for the expectations because the dialog shows a folder with every
  // detour resolved, and the temporary folder's own path need not be in that form.
  const QString cams = QFileInfo(dir_.path()).canonicalFilePath() + "/kelbrook/cameras";
  WriteFile(cams + "/A/c1.cam", CamFile("M", "C1", "EXPERT"));
  // The detour folders must exist for a recorded path with ".." to resolve through them.
  QDir().mkpath(dir_.path() + "/twain/brisvane");
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey("\\SOFTWARE\\Euresys\\MultiCam\\", true));
    // The stored value climbs into and out of twain/brisvane and passes through ".", yet the
    // dialog must show plain kelbrook/cameras.
    reg.WriteString("Parameters", "CAMERAS", (dir_.path() + "/twain/brisvane/../../kelbrook/./cameras").toStdString());
  }
  TFormCamera dlg;
  EXPECT_EQ(dlg.eCameraFolder->text(), cams);
  dlg.SetBoardType(8);
  EXPECT_EQ(dlg.TreeView->topLevelItemCount(), 1);
  QString offered;
  dlg.SetFolderPicker([&](QWidget*, QString& folder) {
    offered = folder;
    // The returned "A/../A/", with its trailing slash, is expected back as plain ".../A".
    folder = cams + "/A/../A/";
    return true;
  });
  QTest::mouseClick(dlg.btnBrowse, Qt::LeftButton);
  EXPECT_EQ(offered, cams);
  EXPECT_EQ(dlg.eCameraFolder->text(), cams + "/A");
  // A folder that is gone is still shown without its detours.
  EXPECT_EQ(PlainFolderPath(cams + "/gone/../gone/x/.."), cams + "/gone");
}

TEST_F(Dialogs, CameraDialogWithoutTheDriverKeyStaysEmpty) {
  // This test's fresh registry store has no CAMERAS value, so there is no folder to scan.
  TFormCamera dlg;
  dlg.SetBoardType(8);
  dlg.SetCameraFile("KBM640.CAM");
  EXPECT_EQ(dlg.eCameraFolder->text(), "");
  EXPECT_EQ(dlg.TreeView->topLevelItemCount(), 0);
  EXPECT_EQ(dlg.GetCameraFile(), "KBM640.CAM") << "the stored file goes back unchanged";
}

TEST_F(Dialogs, CameraDialogFindsTheSampleCamerasOfTheDriver) {
  cam_->OpenDriver();  // the driver records its camera folder at installation
  TFormCamera dlg;
  dlg.SetBoardType(8);
  QStringList folders;
  for (int i = 0; i < dlg.TreeView->topLevelItemCount(); ++i) folders << dlg.TreeView->topLevelItem(i)->text(0);
  // The sample camera folder holds these two subfolders with files for type 8, listed
  // alphabetically.
  EXPECT_EQ(folders, (QStringList{"Colour", "Mono"}));
  // The lower-case name finds the sample's upper-case file.
  dlg.SetCameraFile("kbm640.cam");
  EXPECT_EQ(dlg.GetCameraFile(), "KBM640.CAM");
}

TEST_F(Dialogs, ComPortDialogSelectsAndKeepsWhatItCannotShow) {
  struct Case {
    const char* stored;
    int pick;  // row the user picks, -1 for none
    const char* expected;
  };
  // Each case gets a fresh dialog. A stored name found in the list is selected and handed back
  // unless the user picks another row (row 6 gives COM7). COM12, an empty name and lower-case
  // "com3" match no entry and come back unchanged.
  const Case cases[] = {{"COM3", -1, "COM3"}, {"COM3", 6, "COM7"}, {"None", -1, "None"},
                        {"", -1, ""},         {"COM12", -1, "COM12"}, {"com3", -1, "com3"}};
  for (const Case& c : cases) {
    TFormComPort dlg;
    // The list has nine entries whatever name is stored.
    EXPECT_EQ(dlg.cbComPort->count(), 9);
    dlg.SetPortName(c.stored);
    if (c.pick >= 0) dlg.cbComPort->setCurrentIndex(c.pick);
    dlg.show();
    QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
    EXPECT_EQ(dlg.GetPortName(), c.expected) << c.stored;
  }
}

// ---- the channel parameter the dialogs read --------------------------------------------------------------

TEST_F(Dialogs, ChannelParameterReadGivesAStatusAndKeepsTheValueOnFailure) {
  // 77 is a sentinel that every failing read must leave untouched.
  int32_t value = 77;
  EXPECT_EQ(cam_->GetChannelParamInt(MCP_CH_LINE_CAPABILITY, value), MC_INVALID_HANDLE) << "driver closed";
  EXPECT_EQ(value, 77);
  cam_->OpenDriver();
  EXPECT_EQ(cam_->GetChannelParamInt(MCP_CH_LINE_CAPABILITY, value), MC_INVALID_HANDLE) << "no open channel";
  EXPECT_EQ(value, 77);

  // The simulated Expert board, set up with line capability 1, answers 1.
  Open(0, kExpertM);
  EXPECT_EQ(cam_->GetChannelParamInt(MCP_CH_LINE_CAPABILITY, value), MC_OK);
  EXPECT_EQ(value, 1);
  // failNext makes only the next read of this parameter fail with MC_TIMEOUT; the component
  // returns that status and also keeps it as LastStatus.
  driver_->failNext("McGetParamInt", MCP_CH_LINE_CAPABILITY, MC_TIMEOUT);
  value = 77;
  EXPECT_EQ(cam_->GetChannelParamInt(MCP_CH_LINE_CAPABILITY, value), MC_TIMEOUT);
  EXPECT_EQ(value, 77);
  EXPECT_EQ(cam_->LastStatus(), MC_TIMEOUT);

  // A failed read offers the lists of a value other than 1.
  driver_->failNext("McGetParamInt", MCP_CH_LINE_CAPABILITY, MC_TIMEOUT);
  TFormTrigger dlg;
  dlg.SetMultiCam(cam_.get());
  // For type 7, the Value board's type, that list is just NOM, the same as when no channel is
  // open.
  dlg.SetBoardType(7);
  EXPECT_EQ(Items(dlg.cbOLine), QStringList{"NOM"});
}

// ---- trigger ----------------------------------------------------------------------------------------------

TEST_F(Dialogs, TriggerDialogOffersTheBoardsChoicesAndHandsBackCodes) {
  // The channel is opened so the dialog can read the line capability through the component.
  Open(0, kExpertM);
  TFormTrigger dlg;
  dlg.SetMultiCam(cam_.get());
  dlg.SetBoardType(8);
  dlg.SetControl(1);
  dlg.SetDelay(-7);
  dlg.SetEdge(2);
  dlg.SetFilter(99);  // a code no entry carries
  // Line code 8 shows as TRX and the CAM entry hands back code 6, so the dialog maps between codes
  // and list rows instead of using the row number.
  dlg.SetLine(8);
  dlg.SetMode(6);
  dlg.SetNextDelay(123456);
  dlg.SetNextMode(5);
  dlg.show();

  EXPECT_EQ(dlg.PageControl->currentWidget(), dlg.tsOther);
  EXPECT_EQ(Items(dlg.cbOLine), (QStringList{"NOM", "TRX", "ALT 1", "ALT 2", "CAM"})) << "line capability 1";
  EXPECT_EQ(dlg.cbOLine->currentText(), "TRX");
  EXPECT_EQ(dlg.cbOMode->currentText(), "Immediate");
  EXPECT_EQ(dlg.cbNMode->currentText(), "Same");
  EXPECT_EQ(dlg.cbOEdge->currentText(), "Go low");
  EXPECT_EQ(dlg.cbOFilter->currentIndex(), -1);
  // The delay spin is disabled here, yet its stored -7 is still handed back on OK.
  EXPECT_FALSE(dlg.seODelay->isEnabled());

  dlg.cbOLine->setCurrentIndex(dlg.cbOLine->findText("CAM"));
  QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
  EXPECT_EQ(dlg.result(), QDialog::Accepted);
  EXPECT_EQ(dlg.GetControl(), 1);
  EXPECT_EQ(dlg.GetDelay(), -7);
  EXPECT_EQ(dlg.GetEdge(), 2);
  EXPECT_EQ(dlg.GetFilter(), 99) << "the stored code is kept";
  EXPECT_EQ(dlg.GetLine(), 6);
  EXPECT_EQ(dlg.GetMode(), 6);
  EXPECT_EQ(dlg.GetNextDelay(), 123456);
  EXPECT_EQ(dlg.GetNextMode(), 5);
  // The parameter was read by the component on the open channel.
  EXPECT_FALSE(Filter(driver_->Log(), "McGetParamInt(CH1,0xFBC000").empty());
}

TEST_F(Dialogs, TriggerDialogWithoutAnOpenChannelOrForOtherBoards) {
  struct Case {
    int32_t type;
    bool other;
    QStringList lines;
  };
  // Without an open channel the capability cannot be read. Type 8 then offers the TRX/TRY/TRZ
  // list, types 7 and 5 offer only NOM, and types 2 and 6 offer no line; of these cases, only type
  // 2 leaves the tsOther page.
  const Case cases[] = {{8, true, {"NOM", "TRX", "TRY", "TRZ", "CAM"}},
                        {7, true, {"NOM"}},
                        {5, true, {"NOM"}},
                        {2, false, {}},
                        {6, true, {}}};
  for (const Case& c : cases) {
    TFormTrigger dlg;
    dlg.SetMultiCam(cam_.get());  // driver closed: the parameter cannot be read
    dlg.SetBoardType(c.type);
    dlg.SetMode(7);
    dlg.SetLine(1);
    EXPECT_EQ(dlg.PageControl->currentWidget() == dlg.tsOther, c.other) << c.type;
    EXPECT_EQ(Items(dlg.cbOLine), c.lines) << c.type;
    // Only types 8, 7 and 5 enable the mode list.
    EXPECT_EQ(dlg.cbOMode->isEnabled(), c.type == 8 || c.type == 7 || c.type == 5) << c.type;
    EXPECT_EQ(dlg.GetMode(), 7) << c.type;
    EXPECT_EQ(dlg.GetLine(), 1) << c.type;
  }
}

// ---- gain, offset and exposure ----------------------------------------------------------------------------

TEST_F(Dialogs, GainAndOffsetActAtOnceAndCancelRestoresTheAttachedChannel) {
  // Two Gamma channels are opened, C0 last so it is the current one; C1 keeps a gain of its own,
  // which the test expects to be 1000.
  Open(2, kGammaC1);
  Open(2, kGammaC0);
  cam_->SetGain(900);
  cam_->SetOffset(-40);

  // FormGainOffset is a guarded global and must be null here, so no window from an earlier test is
  // still alive.
  ASSERT_TRUE(FormGainOffset.isNull());
  FormGainOffset = new TFormGainOffset;
  FormGainOffset->Attach(cam_.get());
  FormGainOffset->show();
  EXPECT_EQ(FormGainOffset->tbGain->value(), 900);
  EXPECT_EQ(FormGainOffset->tbOffset->value(), -40);
  EXPECT_TRUE(FormGainOffset->windowFlags() & Qt::Tool);

  // The log is cleared so its gain entries are only those this test causes.
  driver_->clearLog();
  // Slider moves go to the channel at once, not on OK.
  FormGainOffset->tbGain->setValue(1050);
  EXPECT_EQ(cam_->GetGain(), 1050) << "sent at once";
  // The user switches to the other channel while the window stays open; moves act there.
  Select(2, kGammaC1);
  FormGainOffset->tbOffset->setValue(70);
  EXPECT_EQ(cam_->GetOffset(), 70);

  // Cancel restores the values remembered when the window attached, and only on the channel it
  // attached to (C0), not on the channel that is current when it closes.
  QTest::mouseClick(FormGainOffset->btnCancel, Qt::LeftButton);
  FlushDeletes();
  EXPECT_TRUE(FormGainOffset.isNull()) << "closing frees the window and clears the global";
  EXPECT_EQ(cam_->ChannelIndex(), ChannelIndexOf(kGammaC1)) << "the current channel stays";
  EXPECT_EQ(cam_->GetGain(), 1000) << "C1 keeps its own gain";
  EXPECT_EQ(cam_->GetOffset(), 70) << "the live move on C1 stays";
  Select(2, kGammaC0);
  EXPECT_EQ(cam_->GetGain(), 900);
  EXPECT_EQ(cam_->GetOffset(), -40);
  // The first filtered entry must be the slider's 1050 and the last the 900 that Cancel sends back
  // to C0.
  const Lines gains = Filter(driver_->Log(), ",0xB0000,");
  ASSERT_GE(gains.size(), 2u);
  EXPECT_NE(gains.front().find(",0xB0000,1050)"), std::string::npos);
  EXPECT_NE(gains.back().find(",0xB0000,900)"), std::string::npos) << "1050, then the remembered gain";
}

TEST_F(Dialogs, GainWindowClosedThroughItsCloseBoxKeepsTheValues) {
  Open(2, kGammaC0);
  FormGainOffset = new TFormGainOffset;
  FormGainOffset->Attach(cam_.get());
  FormGainOffset->show();
  FormGainOffset->tbGain->setValue(1260);
  // Closing through the close box keeps the moved gain, unlike Cancel, and the window still frees
  // itself.
  FormGainOffset->close();
  FlushDeletes();
  EXPECT_TRUE(FormGainOffset.isNull());
  EXPECT_EQ(cam_->GetGain(), 1260);

  // Escape is Cancel.
  FormGainOffset = new TFormGainOffset;
  FormGainOffset->Attach(cam_.get());
  FormGainOffset->show();
  FormGainOffset->tbGain->setValue(770);
  QTest::keyClick(FormGainOffset, Qt::Key_Escape);
  FlushDeletes();
  EXPECT_TRUE(FormGainOffset.isNull());
  // Escape restored 1260, the gain remembered when this window attached, not the 770 it moved to.
  EXPECT_EQ(cam_->GetGain(), 1260);
}

TEST_F(Dialogs, ExposureSliderAndSpinFollowEachOtherAndCancelRestores) {
  Open(0, kExpertM);  // the sample camera: exposure 10 to 100000, 10000 now
  // The principle is read before the window opens so that Cancel's restore can be checked against
  // it.
  const int32_t principle = cam_->GetExposePrinciple();
  FormExposure = new TFormExposure;
  TFormExposure* w = FormExposure;
  w->Attach(cam_.get());
  w->show();
  EXPECT_EQ(w->lMin->text(), "10");
  EXPECT_EQ(w->lMax->text(), "100000");
  EXPECT_EQ(w->seExposure->value(), 10000);
  // The expected slider positions fit a logarithmic scale of 125 steps per decade, starting from
  // 10. For example, 10000 is three decades up (3 × 125 = 375), 5000 gives 125 × log10(500) ≈ 337,
  // 250 is two decades up (1000) and 500 is four (100000).
  EXPECT_EQ(w->tbExposure->value(), 375);
  EXPECT_TRUE(w->tbExposure->isEnabled());
  // With the channel open the list has two principles; with the driver closed it has three, Pulse
  // Trigger among them.
  EXPECT_EQ(Items(w->cbExposePrinciple), (QStringList{"Exposure width", "Internal Control"}));
  EXPECT_EQ(w->cbExposePrinciple->currentData().toInt(), principle);

  // Typing into the spin sends every value it passes through at once and moves the slider.
  driver_->clearLog();
  w->seExposure->selectAll();
  // The spin's value changes after each key and each value it accepts is sent, so only the final
  // 5000 is checked in the log.
  QTest::keyClicks(w->seExposure, "5000");
  EXPECT_EQ(cam_->GetExposure(), 5000);
  EXPECT_EQ(w->tbExposure->value(), 337);
  EXPECT_NE(Filter(driver_->Log(), ",0xCF8000,5000)").size(), 0u);

  // The slider drives the spin.
  w->tbExposure->setValue(250);
  EXPECT_EQ(w->seExposure->value(), 1000);
  EXPECT_EQ(cam_->GetExposure(), 1000);
  w->tbExposure->setValue(500);
  EXPECT_EQ(cam_->GetExposure(), 100000);

  // While the spin has the keyboard focus the slider leaves it alone.
  w->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(w));
  w->seExposure->setFocus();
  ASSERT_TRUE(w->seExposure->hasFocus());
  // Position 0 would mean exposure 10, but with the spin focused the slider does not write into
  // it, so 100000 stays.
  w->tbExposure->setValue(0);
  EXPECT_EQ(w->seExposure->value(), 100000);
  EXPECT_EQ(cam_->GetExposure(), 100000);
  // Focus leaves the spin so that later slider moves are no longer held back.
  w->tbExposure->setFocus();

  // Only the user's choice sends a principle.
  w->cbExposePrinciple->setFocus();
  // Up moves to the entry above the current one, after which the camera reports principle 5.
  QTest::keyClick(w->cbExposePrinciple, Qt::Key_Up);
  EXPECT_EQ(cam_->GetExposePrinciple(), 5);

  // Cancel sends back the exposure and principle read at attach: 10000 and the principle saved
  // above.
  QTest::mouseClick(w->btnCancel, Qt::LeftButton);
  FlushDeletes();
  EXPECT_TRUE(FormExposure.isNull());
  EXPECT_EQ(cam_->GetExposure(), 10000);
  EXPECT_EQ(cam_->GetExposePrinciple(), principle);
}

TEST_F(Dialogs, ExposureWindowWithTheDriverClosedDisablesTheSlider) {
  FormExposure = new TFormExposure;
  FormExposure->Attach(cam_.get());
  FormExposure->show();
  // With the driver closed, slider and spin are disabled while the principle list stays usable.
  EXPECT_FALSE(FormExposure->tbExposure->isEnabled());
  EXPECT_FALSE(FormExposure->seExposure->isEnabled());
  EXPECT_TRUE(FormExposure->cbExposePrinciple->isEnabled());
  EXPECT_EQ(Items(FormExposure->cbExposePrinciple), (QStringList{"Pulse Trigger", "Exposure width", "Internal Control"}));
  // OK also frees the window, as Cancel and the close box do.
  QTest::mouseClick(FormExposure->btnOK, Qt::LeftButton);
  FlushDeletes();
  EXPECT_TRUE(FormExposure.isNull());
}

// ---- auto save --------------------------------------------------------------------------------------------

TEST_F(Dialogs, AutoSaveDialogRoundTripsAndGreysOutWhileOff) {
  // cleanPath produces the form the dialog hands back: no trailing slash and no detours.
  const QString folder = QDir::cleanPath(dir_.path() + "/shots");
  QDir().mkpath(folder + "/day1");
  struct Case {
    bool enabled;
    const char* prefix;
    int32_t index;
    QString directory, expected;
  };
  // The first case drops a trailing slash and the second keeps a folder as given. The third, with
  // both folder and parent missing, comes back as shots, the nearest folder that exists. INT32_MAX
  // and -42 show that the start index is passed through unchanged.
  const Case cases[] = {
      {false, "Image", 1, folder + "/day1/", folder + "/day1"},
      {true, "scan_", -42, folder, folder},
      {true, "", INT32_MAX, folder + "/gone/deeper", folder},  // a folder that no longer exists
  };
  for (const Case& c : cases) {
    TFormAutoSave dlg;
    dlg.SetAutoSaveEnabled(c.enabled);
    dlg.SetPrefix(c.prefix);
    dlg.SetStartIndex(c.index);
    dlg.SetDirectory(c.directory.toStdString());
    dlg.show();
    // Prefix, index, directory list and drive list follow the enable box from the moment the
    // dialog is shown.
    EXPECT_EQ(dlg.ePrefix->isEnabled(), c.enabled);
    EXPECT_EQ(dlg.seIndex->isEnabled(), c.enabled);
    EXPECT_EQ(dlg.lbDirectory->isEnabled(), c.enabled);
    EXPECT_EQ(dlg.cbDrive->isEnabled(), c.enabled);
    EXPECT_EQ(dlg.property("helpContext").toInt(), 17);
    EXPECT_EQ(dlg.seIndex->property("helpContext").toInt(), 17);
    QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
    EXPECT_EQ(dlg.GetAutoSaveEnabled(), c.enabled);
    EXPECT_EQ(dlg.GetPrefix(), c.prefix);
    EXPECT_EQ(dlg.GetStartIndex(), c.index);
    EXPECT_EQ(QString::fromStdString(dlg.GetDirectory()), c.expected);
  }

  TFormAutoSave dlg;
  dlg.SetAutoSaveEnabled(false);
  dlg.show();
  // Space toggles the focused check box, and the dependent fields change with it, before OK.
  QTest::keyClick(dlg.cbEnable, Qt::Key_Space);
  EXPECT_TRUE(dlg.ePrefix->isEnabled()) << "checking the box enables them at once";
  EXPECT_TRUE(dlg.cbDrive->isEnabled());
  dlg.seIndex->selectAll();
  // The index spin accepts a typed minus sign, so a negative start index can be entered by hand.
  QTest::keyClicks(dlg.seIndex, "-17");
  EXPECT_EQ(dlg.GetStartIndex(), -17);
}

// What the system answers when this test itself makes a file in Folder: the reason the dialog must give.
std::string OwnWriteReason(const std::string& Folder) {
  // The probe writes as this process, so its errno is the answer the dialog's own check should
  // meet; on success the file is removed and the result is empty.
  const std::string name = Folder + "/own-probe";
  // errno is cleared so that any value read after a failed open comes from that open.
  errno = 0;
  FILE* f = std::fopen(name.c_str(), "w");
  if (f == nullptr) return std::strerror(errno);
  std::fclose(f);
  std::remove(name.c_str());
  return "";
}

// Auto save's folder check gives the system's reason for each kind of folder that cannot take a file, and
// nothing for one that can; it leaves nothing behind.
TEST_F(Dialogs, AutoSaveFolderProblemsGiveTheSystemsReason) {
  const std::string root = dir_.path().toStdString();
  QDir().mkpath(dir_.path() + "/fine");
  std::ofstream(root + "/plain") << "x";
  // An existing folder gives no reason, with or without a trailing slash; a plain file in place of
  // a folder gives ENOTDIR, and a missing folder gives ENOENT.
  const struct {
    std::string folder;
    std::string reason;
  } rows[] = {{root + "/fine", ""},
              {root + "/fine/", ""},
              {root + "/plain", std::strerror(ENOTDIR)},
              {root + "/missing", std::strerror(ENOENT)}};
  for (const auto& r : rows) EXPECT_EQ(FolderWriteProblem(r.folder), r.reason) << r.folder;
  // The check must remove its own probe, so the writable folder is still empty, hidden entries
  // included.
  EXPECT_TRUE(QDir(dir_.path() + "/fine").isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));
}

// Mounted file systems give the two reasons a user meets most: a read-only medium and a full disk.
TEST_F(Dialogs, AutoSaveFolderProblemsOnAReadOnlyAndAFullFileSystem) {
  TScratchMounts mounts(dir_.path().toStdString());
  // When no scratch file system can be mounted, the test is skipped with the reason instead of
  // failing.
  if (!mounts.Usable()) GTEST_SKIP() << "no file system can be mounted here: " << mounts.Why();
  // The read-only mount must give EROFS and the full one ENOSPC, each as the system's text.
  EXPECT_EQ(FolderWriteProblem(mounts.ReadOnly()), std::strerror(EROFS));
  EXPECT_EQ(FolderWriteProblem(mounts.Full()), std::strerror(ENOSPC));
}

// OK with auto save on and a folder it cannot write into says so, with the folder and the reason, and the dialog
// stays; with auto save off the folder does not matter.
TEST_F(Dialogs, AutoSaveDialogRefusesAFolderItCannotWriteInto) {
  const QString folder = QDir::cleanPath(dir_.path() + "/locked");
  QDir().mkpath(folder);
  TReadOnlyFolder locked(folder.toStdString());
  // If no read-only folder can be made, the test is skipped.
  if (!locked.Usable()) GTEST_SKIP() << "no read-only folder can be made here: " << locked.Why();
  // The expected reason is what the system tells this process about the folder; it must not be
  // empty for the refusal to be tested.
  const std::string reason = OwnWriteReason(folder.toStdString());
  ASSERT_NE(reason, "");
  for (const bool enabled : {true, false}) {
    // SCOPED_TRACE labels each failure with whether auto save was on.
    SCOPED_TRACE(enabled);
    TRecordedMessageBoxes boxes;
    TFormAutoSave dlg;
    dlg.SetAutoSaveEnabled(enabled);
    dlg.SetDirectory(folder.toStdString());
    dlg.show();
    QTest::mouseClick(dlg.btnOK, Qt::LeftButton);
    if (!enabled) {
      EXPECT_EQ(dlg.result(), QDialog::Accepted);
      EXPECT_TRUE(boxes.Shown.empty());
      continue;
    }
    EXPECT_TRUE(dlg.isVisible()) << "not accepted";
    ASSERT_EQ(boxes.Shown.size(), 1u);
    EXPECT_EQ(boxes.Shown[0].Icon, QMessageBox::Warning);
    // The message joins the folder, the system's reason and a full stop, then the advice on a new
    // line.
    EXPECT_EQ(boxes.Shown[0].Text.toStdString(), "Auto save cannot write into " + folder.toStdString() + ": " + reason +
                                                    ".\nChoose another folder, or turn auto save off.");
  }
}

// ---- serial camera ----------------------------------------------------------------------------------------

class SerialCamera : public Dialogs {
 protected:
  // The serial camera library is loaded and its simulator reset after the base fixture's setup.
  // The window's sleep is replaced by a recorder, so waits cost no time and can be checked; the
  // previous sleep is kept for TearDown.
  void SetUp() override {
    Dialogs::SetUp();
    ASSERT_TRUE(LoadSvsLibrary());
    cams_ = std::make_unique<simctl::Cameras>();
    ASSERT_TRUE(cams_->Ready());
    cams_->reset();
    previousSleep_ = TFormSVSCamera::SetSleep([this](int ms) { sleeps_.push_back(ms); });
  }
  // Reverses SetUp: the window goes first so it closes its camera while the library is still
  // loaded. Then the sleep is restored, the simulator reset and the library unloaded, before the
  // base fixture's teardown.
  void TearDown() override {
    delete FormSVSCamera.data();
    TFormSVSCamera::SetSleep(previousSleep_);
    cams_->reset();
    UnloadSvsLibrary();
    Dialogs::TearDown();
  }

  // A window of the Convenient Camera command, shown on a port.
  TFormSVSCamera* Show(const std::string& port) {
    // One window is reused across calls while it is alive; each call sets the component and port
    // again, and the window decides from the port whether to reconnect.
    if (!FormSVSCamera) FormSVSCamera = new TFormSVSCamera;
    FormSVSCamera->SetMultiCam(cam_.get());
    FormSVSCamera->SetPortName(port);
    FormSVSCamera->show();
    return FormSVSCamera;
  }

  Lines Log() { return cams_->Log(); }

  std::unique_ptr<simctl::Cameras> cams_;
  // Lives for the whole test, so Shown counts every box since SetUp.
  TRecordedMessageBoxes boxes_;
  std::vector<int> sleeps_;
  TFormSVSCamera::TSleep previousSleep_;
};

TEST_F(SerialCamera, ConnectsOnTheChannelsPortAndSendsTheValuesBack) {
  // A gain left in the camera by an earlier session: connecting must write the same gain back.
  const int32_t h = CCAM_Open(4);
  ASSERT_NE(h, 0);
  CCAM_SetGain(h, 1, 300, 200);
  CCAM_Close(h);
  // The log is cleared so only the calls made by connecting are checked.
  cams_->clearLog();

  TFormSVSCamera* w = Show("COM4");
  EXPECT_EQ(w->sePort->value(), 4);
  ASSERT_TRUE(w->Connected());
  // The expected handles are 256 plus the port number: 0x104 is 260 for COM4, and COM2, COM3 and
  // port 5 give 258, 259 and 261 further on.
  EXPECT_EQ(w->CameraHandle(), 0x104);
  EXPECT_EQ(w->lSensorTypeVal->text(), "KBS-1024M");
  EXPECT_TRUE(boxes_.Shown.empty());
  const Lines log = Log();
  // Specs and info are read first, then the mode and exposure capabilities; the exposure count,
  // gain and offset are written back before binning is read.
  EXPECT_TRUE(InOrder(Entries(log), {"CCAM_Open", "CCAM_GetCameraSpecsEx", "CCAM_GetCameraInfoEx",
                                     "CCAM_GetPossibleOperationModeCount", "CCAM_GetCanSetExposureTime",
                                     "CCAM_SetExposureCnt", "CCAM_SetGain", "CCAM_SetOffset",
                                     "CCAM_GetPossibleBinningCount"}));
  EXPECT_EQ(Filter(log, "CCAM_Open").front(), "CCAM_Open(4)");
  EXPECT_EQ(Filter(log, "CCAM_GetCameraSpecsEx").front(), "CCAM_GetCameraSpecsEx(260,1000)");
  EXPECT_EQ(Filter(log, "CCAM_SetGain"), Lines{"CCAM_SetGain(260,1,300,200)"});
  EXPECT_EQ(Filter(log, "CCAM_SetOffset"), Lines{"CCAM_SetOffset(260,1,100,200)"});

  EXPECT_EQ(Items(w->cbMode), (QStringList{"Free running", "Triggered, programmed exposure",
                                           "Triggered, pulse-width exposure"}));
  EXPECT_EQ(w->cbMode->currentIndex(), 0);
  EXPECT_EQ(Items(w->cbBinning), (QStringList{"No binning", "2 x 2 binning"}));
  EXPECT_TRUE(w->rbFull->isChecked());
  EXPECT_TRUE(w->rbInternal->isChecked());
  EXPECT_TRUE(w->rbTTL->isChecked());
  EXPECT_TRUE(w->rgSpeed->isEnabled());
  EXPECT_EQ(w->seLines->value(), 500);
  EXPECT_EQ(w->seMicroSec->value(), 10000);
  // Offset 100 is shown in tenths as 10.0, and an entry of 12.5 further on is sent as 125.
  EXPECT_EQ(w->rsOffset->text(), "10.0");
  EXPECT_FALSE(w->seCount->isEnabled()) << "free running takes no exposure count";

  // Showing it again on the same port does not reconnect.
  cams_->clearLog();
  // Same port and a live window, so no new CCAM_Open is expected.
  Show("COM4");
  EXPECT_TRUE(Filter(Log(), "CCAM_Open").empty());
}

TEST_F(SerialCamera, TheFirstPortConnectsToo) {
  // COM1 must connect like any other port where a camera is present.
  TFormSVSCamera* w = Show("COM1");
  EXPECT_TRUE(w->Connected());
  EXPECT_EQ(Filter(Log(), "CCAM_Open"), Lines{"CCAM_Open(1)"});
}

TEST_F(SerialCamera, PortNamesWithoutACameraLeaveTheWindowDisconnected) {
  // None, an empty name, an unlisted port, port zero and a non-COM name each leave the window
  // disconnected, with the port spin at 1, no library call and no message.
  for (const char* name : {"None", "", "COM12", "COM0", "LPT1"}) {
    cams_->clearLog();
    TFormSVSCamera* w = Show(name);
    EXPECT_FALSE(w->Connected()) << name;
    EXPECT_EQ(w->sePort->value(), 1) << name;
    EXPECT_TRUE(Log().empty()) << name;
    EXPECT_TRUE(boxes_.Shown.empty()) << name;
  }
  // A window connected before goes disconnected.
  TFormSVSCamera* w = Show("COM2");
  ASSERT_TRUE(w->Connected());
  Show("None");
  EXPECT_FALSE(w->Connected());
  // Moving to a port without a camera closes the COM2 handle, 258.
  EXPECT_EQ(Filter(Log(), "CCAM_Close"), Lines{"CCAM_Close(258)"});
}

TEST_F(SerialCamera, AFailedConnectionSaysSoAndSendsNothingLater) {
  // setPresent(5, 0) leaves port 5 without a camera, so the open fails and one message box reports
  // it.
  cams_->setPresent(5, 0);
  TFormSVSCamera* w = Show("COM5");
  EXPECT_FALSE(w->Connected());
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text, "Connecting to camera vis Port COM5 failed");
  // After a failed connect, every control that would talk to the camera is disabled.
  for (QWidget* c : std::initializer_list<QWidget*>{w->cbMode, w->cbBinning, w->rsGain, w->rsOffset, w->seLines,
                                                    w->seMicroSec, w->seCount, w->rgSpeed, w->rgClock, w->rgTrigger})
    EXPECT_FALSE(c->isEnabled()) << c->metaObject()->className();

  cams_->clearLog();
  QTest::mouseClick(w->btnResetCamera, Qt::LeftButton);
  QTest::mouseClick(w->btnSaveToEEPROM, Qt::LeftButton);
  w->rsGain->setText("3");
  EXPECT_TRUE(Log().empty()) << "no command acts on handle 0";
  // These commands add no further message box either.
  EXPECT_EQ(boxes_.Shown.size(), 1u);

  // A camera whose data cannot be read is still connected, with the status shown.
  cams_->setPresent(5, 1);
  // Moving to port 6 and back forces a new connect on port 5, with the next specs read set to fail
  // with -3.
  w->sePort->setValue(6);
  cams_->failNext("CCAM_GetCameraSpecsEx", -3);
  w->sePort->setValue(5);
  EXPECT_TRUE(w->Connected());
  ASSERT_EQ(boxes_.Shown.size(), 2u);
  EXPECT_EQ(boxes_.Shown[1].Text, "GetCameraSpecsEx failed: -3");
  EXPECT_TRUE(Filter(Log(), "CCAM_GetCameraInfoEx(261").empty()) << "info is read only after the specs";
}

TEST_F(SerialCamera, SpeedClockAndTriggerComposeTheFlags) {
  TFormSVSCamera* w = Show("COM4");
  cams_->clearLog();
  QTest::mouseClick(w->rbReduced, Qt::LeftButton);
  // The expected flags differ by one bit per click: reduced speed adds 128 (160), external trigger
  // adds 64 (224), LVDS removes 32 (192) and full speed removes 128 (64).
  EXPECT_EQ(Filter(Log(), "CCAM_SetOperationMode"), Lines{"CCAM_SetOperationMode(260,0,160,0,200)"});
  EXPECT_EQ(int32_t{w->Record().Flags}, 0xA0);  // a packed field is compared by value
  EXPECT_EQ(w->Record().ReducedSpeed, 1);
  EXPECT_TRUE(sleeps_.empty()) << "no wait without live acquisition";

  cams_->clearLog();
  QTest::mouseClick(w->rbExternal, Qt::LeftButton);
  QTest::mouseClick(w->rbLVDS, Qt::LeftButton);
  QTest::mouseClick(w->rbFull, Qt::LeftButton);
  EXPECT_EQ(Filter(Log(), "CCAM_SetOperationMode"),
            (Lines{"CCAM_SetOperationMode(260,0,224,0,200)", "CCAM_SetOperationMode(260,0,192,0,200)",
                   "CCAM_SetOperationMode(260,0,64,0,200)"}));
}

TEST_F(SerialCamera, CommandsPauseLiveAcquisitionAroundTheCamera) {
  // A channel is opened and put live, so the window must pause acquisition around each camera
  // command.
  Open(0, kExpertM);
  cam_->Live();
  ASSERT_TRUE(cam_->IsLive());
  TFormSVSCamera* w = Show("COM4");
  EXPECT_TRUE(cam_->IsLive()) << "connecting resumed live acquisition";

  driver_->clearLog();
  sleeps_.clear();
  QTest::mouseClick(w->rbReduced, Qt::LeftButton);
  // One stop, one 1000 ms wait caught by the replaced sleep, then live again.
  EXPECT_EQ(sleeps_, std::vector<int>{1000}) << "the camera settles after the stop";
  EXPECT_TRUE(cam_->IsLive());
  const Lines states = Filter(driver_->Log(), "McSetParamInt(CH1,0x3C000,");
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.front(), "McSetParamInt(CH1,0x3C000,1)") << "stopped first";
  EXPECT_EQ(states.back(), "McSetParamInt(CH1,0x3C000,2)") << "live again at the end";

  // A mode change while live: stop, the mode, a refresh, live again.
  sleeps_.clear();
  cams_->clearLog();
  driver_->clearLog();
  w->cbMode->setCurrentIndex(1);
  // setCurrentIndex does not emit activated, the signal of a user's choice, so the test emits it
  // to act as the user.
  emit w->cbMode->activated(1);
  EXPECT_EQ(sleeps_, std::vector<int>{200}) << "the refresh's wait";
  // A mode change sends the mode, then closes and reopens the camera to refresh its data.
  EXPECT_TRUE(InOrder(Entries(Log()), {"CCAM_SetOperationMode", "CCAM_Close", "CCAM_Open", "CCAM_GetCameraSpecsEx"}));
  // Mode 1 goes out with the flags 160 that the reduced-speed click set.
  EXPECT_EQ(Filter(Log(), "CCAM_SetOperationMode").front(), "CCAM_SetOperationMode(260,1,160,0,200)");
  EXPECT_EQ(w->cbMode->currentIndex(), 1) << "the camera reports the new mode";
  EXPECT_TRUE(cam_->IsLive());
  EXPECT_EQ(Filter(driver_->Log(), "McSetParamInt(CH1,0x3C000,").front(), "McSetParamInt(CH1,0x3C000,1)");
}

TEST_F(SerialCamera, CountGainAndOffsetChecks) {
  TFormSVSCamera* w = Show("COM4");
  w->cbMode->setCurrentIndex(1);  // a triggered mode takes an exposure count
  emit w->cbMode->activated(1);
  ASSERT_TRUE(w->seCount->isEnabled());

  struct Case {
    int entered;
    Lines sent;
    int shown;
  };
  // Counts are shown from 1 but sent less one, so 5 goes out as 4 and 1 as 0. Both 300 and 0 send
  // nothing.
  const Case cases[] = {
      {5, {"CCAM_SetExposureCnt(260,4,200)"}, 5},
      {300, {}, 5},  // out of range: nothing sent, the stored count + 1 is back
      {0, {}, 5},
      {1, {"CCAM_SetExposureCnt(260,0,200)"}, 1},
  };
  for (const Case& c : cases) {
    cams_->clearLog();
    w->seCount->setValue(c.entered);
    EXPECT_EQ(Filter(Log(), "CCAM_SetExposureCnt"), c.sent) << c.entered;
    EXPECT_EQ(w->seCount->value(), c.shown) << c.entered;
  }
  w->seCount->setValue(20);  // the camera takes at most 16
  ASSERT_FALSE(boxes_.Shown.empty());
  EXPECT_EQ(boxes_.Shown.back().Text, "Exceeded exposure count: 4");

  cams_->clearLog();
  // A gain of 0 is shown as 0.01 and nothing is sent.
  w->rsGain->setText("0");
  EXPECT_EQ(w->rsGain->text(), "0.01");
  EXPECT_TRUE(Filter(Log(), "CCAM_SetGain").empty()) << "a gain of 0 is replaced and nothing is sent";
  w->rsGain->setText("2");
  EXPECT_EQ(Filter(Log(), "CCAM_SetGain"), Lines{"CCAM_SetGain(260,1,256,200)"}) << "factor 2 is value 256";
  cams_->clearLog();
  w->rsOffset->setText("12.5");
  EXPECT_EQ(Filter(Log(), "CCAM_SetOffset"), Lines{"CCAM_SetOffset(260,1,125,200)"});
}

TEST_F(SerialCamera, ExposureInLinesAndMicroseconds) {
  TFormSVSCamera* w = Show("COM4");  // 20 us per line
  cams_->clearLog();
  // At 20 µs per line, 100 lines is 2000 µs; the record and the camera hold lines minus one, 99.
  w->seLines->setValue(100);
  EXPECT_EQ(w->seMicroSec->value(), 2000);
  EXPECT_EQ(int32_t{w->Record().Exposure}, 99);
  EXPECT_FALSE(Filter(Log(), "CCAM_SetExposureTime(260,99,200)").empty());

  cams_->clearLog();
  w->seMicroSec->setValue(1010);  // not a whole number of lines: adjusted to 51 lines
  // 1010 µs is 50.5 lines, rounded up to 51 lines, which is 1020 µs; 50 is sent.
  EXPECT_EQ(w->seMicroSec->value(), 1020);
  EXPECT_EQ(w->seLines->value(), 51);
  EXPECT_EQ(int32_t{w->Record().Exposure}, 50);
  EXPECT_EQ(Filter(Log(), "CCAM_SetExposureTime").back(), "CCAM_SetExposureTime(260,50,200)");

  // Typed as a user types it: the duration is taken when the entry ends, not digit by digit (the first
  // digit, rounded up to a whole line and written back, used to push the others aside: 5000 became 10000).
  cams_->clearLog();
  w->seMicroSec->setFocus();
  w->seMicroSec->selectAll();
  QTest::keyClicks(w->seMicroSec, "5000");
  QTest::keyClick(w->seMicroSec, Qt::Key_Return);
  EXPECT_EQ(w->seMicroSec->value(), 5000);
  EXPECT_EQ(w->seLines->value(), 250);
  const Lines sent = Filter(Log(), "CCAM_SetExposureTime");
  ASSERT_FALSE(sent.empty());
  // Every exposure write logged since the clear must be 249, so no partly typed value such as 5 or
  // 50 reached the camera.
  for (const std::string& line : sent) EXPECT_EQ(line, "CCAM_SetExposureTime(260,249,200)") << "no digit's value";
}

TEST_F(SerialCamera, SavingToTheEepromAsksFirst) {
  TFormSVSCamera* w = Show("COM4");
  cams_->clearLog();
  // The recorder answers the first question with Cancel and the second with Yes, in that order.
  boxes_.Answers = {QMessageBox::Cancel, QMessageBox::Yes};
  QTest::mouseClick(w->btnSaveToEEPROM, Qt::LeftButton);
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text,
            "Your camera can only store changes a number of times to the EEPROM.\nDo you wish to continue");
  EXPECT_EQ(boxes_.Shown[0].Icon, QMessageBox::Question);
  EXPECT_EQ(boxes_.Shown[0].Buttons, QMessageBox::Yes | QMessageBox::Cancel);
  EXPECT_TRUE(Log().empty()) << "Cancel sends nothing";

  QTest::mouseClick(w->btnSaveToEEPROM, Qt::LeftButton);
  // After saving, the camera is closed and reopened, so the window reads the values now in it; a
  // reset does the same.
  EXPECT_TRUE(InOrder(Entries(Log()), {"CCAM_SaveValues", "CCAM_Close", "CCAM_Open"}));
  EXPECT_EQ(Filter(Log(), "CCAM_SaveValues"), Lines{"CCAM_SaveValues(260,200)"});

  cams_->clearLog();
  QTest::mouseClick(w->btnResetCamera, Qt::LeftButton);
  EXPECT_TRUE(InOrder(Entries(Log()), {"CCAM_ResetCam", "CCAM_Close", "CCAM_Open"}));
  EXPECT_TRUE(w->Connected());
}

TEST_F(SerialCamera, ClosingOrDestroyingTheWindowDisconnects) {
  TFormSVSCamera* w = Show("COM3");
  cams_->clearLog();
  // The Close button frees the window and closes its camera, handle 259 for COM3.
  QTest::mouseClick(w->btnClose, Qt::LeftButton);
  FlushDeletes();
  EXPECT_TRUE(FormSVSCamera.isNull());
  EXPECT_EQ(Filter(Log(), "CCAM_Close"), Lines{"CCAM_Close(259)"});

  // Destroyed by its owner without being closed: the camera is let go before the library goes.
  w = Show("COM3");
  cams_->clearLog();
  // Deleting without closing must still close the camera and null the global, after which port 3
  // opens again.
  delete w;
  EXPECT_TRUE(FormSVSCamera.isNull());
  EXPECT_EQ(Filter(Log(), "CCAM_Close"), Lines{"CCAM_Close(259)"});
  EXPECT_NE(CCAM_Open(3), 0) << "the port is free again";
}

}  // namespace
