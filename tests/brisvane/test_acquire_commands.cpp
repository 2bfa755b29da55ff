// The acquisition window's commands against the simulated driver: save through the save dialog (every
// type, read back by an independent decoder; the options chosen are the ones written), print and preview,
// the camera and trigger dialogs, board selection, the keyboard and help.
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QScrollArea>
#include <QCheckBox>
#include <QComboBox>
#include <QProcess>
#include <QRadioButton>
#include <QSpinBox>
#include <QToolButton>

#include <cstring>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <cstdio>
#include <utility>
#include <string>

#include "brisvane/acquire_window_fixture.h"
#include "formats/kelImageFileMgr.h"
#include "grabber/SVSAPI.h"
#include "image/kelImageColor.h"
#include "platform/dib.h"
#include "ui/print_test_support.h"
#include "ui/UAutoSave.h"
#include "ui/UCamera.h"
#include "ui/UComPort.h"
#include "ui/UExposure.h"
#include "ui/UGainOffset.h"
#include "ui/USVSCamera.h"
#include "ui/UFileCompress.h"
#include "ui/UOpenBoard.h"
#include "ui/refused_choices.h"
#include "ui/UTrigger.h"
#include "ui/read_only_folder.h"
#include "ui/scratch_mounts.h"
#include "ui/kelPrinter.h"
#include "ui/kelSaveDialog.h"
#include "ui/uFormPrintPreview.h"
#include "ui/command_buttons.h"

namespace {

// The output of an independent tool, trimmed.
std::string Tool(const QString& program, const QStringList& args) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForFinished(60000)) return "<timeout>";
  return QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()).trimmed().toStdString();
}

class Commands : public SourceWindow {
 protected:
  // A window with a grey 64 x 48 frame snapped into it.
  TFormSource& Snapped() {
    TFormSource& w = CreateWithChannel("TMONO.CAM");
    w.SnapItemClick(w.SnapItem);
    EXPECT_TRUE(WaitFrames(w, 1) || w.FramesHandled > 0);
    return w;
  }

  // Select Board's two windows answered as a user would: the first board and its first channel, then Camera
  // (null: the camera file offered is kept).
  void AnswerBoardDialogs(const char* Camera) {
    dialogs_.Answers["TFormOpenBoard"] = [](QDialog& d) {
      auto& board = static_cast<TFormOpenBoard&>(d);
      board.FormActivate();
      board.lbBoard->setCurrentRow(0);
      board.btnOKClick();
      return QDialog::Accepted;
    };
    dialogs_.Answers["TFormCamera"] = [Camera](QDialog& d) {
      if (Camera != nullptr) static_cast<TFormCamera&>(d).SetCameraFile(Camera);
      return QDialog::Accepted;
    };
  }

  // Runs Save with the type at Position and the name typed into Folder; Options scripts the option window.
  bool Save(TFormSource& w, int Position, const QString& Folder, const QString& Typed,
            std::function<bool(TFormFileCompress&)> Options = nullptr) {
    std::unique_ptr<TFormFileCompressScript> optionScript;
    if (Options) optionScript = std::make_unique<TFormFileCompressScript>(Options);
    TkelSaveDialogScript script([&](TkelSaveDialog& d) {
      d.ChooseFilter(Position);
      d.setDirectory(Folder);
      d.selectFile(Typed);
      if (Options) d.ClickOption();
      return true;
    });
    w.SaveItemClick();
    return script.Runs == 1 && (!Options || optionScript->Runs == 1);
  }
};

// ---- save -----------------------------------------------------------------------------------------------------

TEST_F(Commands, SaveEveryTypeUnderItsFinalNameKeepingTheFoldersCase) {
  TFormSource& w = Snapped();
  struct Row {
    int position;
    const char* file;
    const char* decoder;  // ImageMagick's coder for the file
  } rows[] = {{1, "scan.jpg", "jpeg"}, {2, "scan.png", "png"}, {3, "scan.bw", "sgi"}, {4, "scan.tif", "tiff"},
              {5, "scan.tga", "tga"},  {6, "scan.bmp", "bmp"}, {7, "scan.dib", "bmp"}, {8, "scan.pcx", "pcx"}};
  const QString folder = QString::fromStdString((dir_ / "Pictures").string());
  QDir().mkpath(folder);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    ASSERT_TRUE(Save(w, r.position, folder, QStringLiteral("Scan.JPG")));
    const QString file = folder + "/" + r.file;
    ASSERT_TRUE(QFile::exists(file)) << file.toStdString();
    EXPECT_EQ(Tool("identify", {"-format", "%w %h", QString::fromLatin1(r.decoder) + ":" + file}), "64 48");
    EXPECT_EQ(ReadRoot("", "Path"), folder.toStdString());
    EXPECT_EQ(ReadRoot("", "Filter"), std::to_string(r.position));
  }
  EXPECT_TRUE(boxes_.Shown.empty());
}

// The first two entries of the file's first quantisation table (zigzag order), or {-1, -1}.
std::pair<int, int> FirstQuantEntries(const QString& file) {
  QFile f(file);
  if (!f.open(QIODevice::ReadOnly)) return {-1, -1};
  const QByteArray b = f.readAll();
  const int at = b.indexOf(QByteArray("\xFF\xDB", 2));
  if (at < 0 || at + 7 >= b.size()) return {-1, -1};
  return {static_cast<uint8_t>(b[at + 5]), static_cast<uint8_t>(b[at + 6])};
}

TEST_F(Commands, SaveUsesTheOptionsChosenInTheDialog) {
  TFormSource& w = Snapped();
  const QString folder = QString::fromStdString(dir_.string());
  // JPEG, progressive at quality 60: the tables are the example tables scaled by 10 - 4.958675 log10(60).
  ASSERT_TRUE(Save(w, 1, folder, "q", [](TFormFileCompress& f) {
    f.Button("rbJPEGProgressive")->click();
    f.QualitySpin()->setValue(60);
    return true;
  }));
  EXPECT_EQ(Tool("identify", {"-format", "%[interlace]", folder + "/q.jpg"}), "JPEG");
  const double scale = 10 - 4.958675 * std::log10(60.0);
  EXPECT_EQ(FirstQuantEntries(folder + "/q.jpg"),
            std::make_pair(static_cast<int>(std::nearbyint(16 * scale)), static_cast<int>(std::nearbyint(11 * scale))));
  // TIFF with pack bits, BMP with 8-bit run lengths, Targa with run lengths.
  ASSERT_TRUE(Save(w, 4, folder, "p", [](TFormFileCompress& f) {
    f.Button("rbTIFFPackBits")->click();
    return true;
  }));
  EXPECT_NE(Tool("tiffinfo", {folder + "/p.tif"}).find("Compression Scheme: PackBits"), std::string::npos);
  ASSERT_TRUE(Save(w, 6, folder, "r", [](TFormFileCompress& f) {
    f.Button("rbBMP8RLE")->click();
    return true;
  }));
  EXPECT_EQ(Tool("identify", {"-format", "%C %w %h", folder + "/r.bmp"}), "RLE 64 48");
  ASSERT_TRUE(Save(w, 5, folder, "t", [](TFormFileCompress& f) {
    f.Button("rbTGACompress")->click();
    return true;
  }));
  EXPECT_EQ(Tool("identify", {"-format", "%C %w %h", "tga:" + folder + "/t.tga"}), "RLE 64 48");
  // Every save starts without compression: cancelled options give a plain Targa.
  ASSERT_TRUE(Save(w, 5, folder, "u", [](TFormFileCompress&) { return false; }));
  EXPECT_EQ(Tool("identify", {"-format", "%C", "tga:" + folder + "/u.tga"}), "None");
}

// Options chosen for one type, then another type chosen before saving: the file is written with that type's
// own defaults, and the options come back when their type is chosen again.
TEST_F(Commands, OptionsChosenForAnotherTypeAreNotForcedOnTheSavedOne) {
  TFormSource& w = Snapped();
  const QString folder = QString::fromStdString(dir_.string());
  struct Row {
    int optionsType;
    const char* option;
    int savedType;
    const char* file;
    const char* identify;  // ImageMagick's %C of the file
  } rows[] = {{4, "rbTIFFPackBits", 2, "a.png", "Zip"},
              {6, "rbBMP8RLE", 4, "b.tif", "None"},
              {5, "rbTGACompress", 6, "c.bmp", "None"},
              {4, "rbTIFFPackBits", 4, "d.tif", "RLE"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.file);
    TFormFileCompressScript options([&](TFormFileCompress& f) {
      f.Button(r.option)->click();
      return true;
    });
    TkelSaveDialogScript script([&](TkelSaveDialog& d) {
      d.ChooseFilter(r.optionsType);
      d.ClickOption();
      d.ChooseFilter(r.optionsType == 4 ? 2 : 4);
      d.ChooseFilter(r.savedType);
      d.setDirectory(folder);
      d.selectFile(QString::fromLatin1(r.file));
      return true;
    });
    w.SaveItemClick();
    ASSERT_EQ(options.Runs, 1);
    EXPECT_TRUE(boxes_.Shown.empty()) << boxes_.Shown.front().Text.toStdString();
    boxes_.Shown.clear();
    EXPECT_EQ(Tool("identify", {"-format", "%C %w %h", folder + "/" + r.file}),
              std::string(r.identify) + " 64 48");
  }
}

TEST_F(Commands, SaveConfirmsOverwritingTheFinalName) {
  TFormSource& w = Snapped();
  const QString folder = QString::fromStdString(dir_.string());
  const QString target = folder + "/scan.png";
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me");
  }
  boxes_.Answers.push_back(QMessageBox::No);
  ASSERT_TRUE(Save(w, 2, folder, "Scan.JPG"));
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains(target));
  EXPECT_EQ(QFileInfo(target).size(), 7);
  boxes_.Answers.push_back(QMessageBox::Yes);
  ASSERT_TRUE(Save(w, 2, folder, "Scan.JPG"));
  EXPECT_EQ(Tool("identify", {"-format", "%w %h", target}), "64 48");
}

TEST_F(Commands, SaveWithoutAnImageOpensNothing) {
  TFormSource& w = Create();
  TkelSaveDialogScript script([](TkelSaveDialog&) { return true; });
  w.SaveItemClick();
  EXPECT_EQ(script.Runs, 0);
}

// ---- print and preview -----------------------------------------------------------------------------------------

struct PrinterScope {
  TRecordingPrinter device;
  TkelPrinterDevice* previous = SetPlatformPrinter(&device);
  ~PrinterScope() { SetPlatformPrinter(previous); }
};

TEST_F(Commands, PrintPrintsOneCentredPageFittedToTheSheet) {
  TFormSource& w = Snapped();
  PrinterScope printer;
  w.PrintItemClick();
  ASSERT_EQ(printer.device.Sheets.size(), 1u);
  EXPECT_EQ(printer.device.DocLog(), (std::vector<std::string>{"begin", "end"}));
  // The picture's bounding box on the sheet: as wide as the printable area, centred vertically.
  const QImage& sheet = *printer.device.Sheets[0];
  int left = sheet.width(), right = -1, top = sheet.height(), bottom = -1;
  for (int y = 0; y < sheet.height(); ++y)
    for (int x = 0; x < sheet.width(); ++x)
      if (sheet.pixel(x, y) != qRgb(255, 255, 255) && sheet.pixel(x, y) != qRgba(255, 255, 255, 255)) {
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
  ASSERT_GE(right, 0);
  EXPECT_LE(left, 1);
  EXPECT_GE(right, sheet.width() - 2);
  EXPECT_NEAR(top, sheet.height() - 1 - bottom, 2);
  EXPECT_NEAR(bottom - top + 1, (right - left + 1) * 48 / 64, 3);
}

TEST_F(Commands, PrintAndPreviewWithoutAnImageDoNothing) {
  TFormSource& w = Create();
  PrinterScope printer;
  w.PrintItemClick();
  w.PrintPreviewItemClick();
  EXPECT_TRUE(printer.device.Log.empty());
  EXPECT_TRUE(dialogs_.Executed.empty());
}

TEST_F(Commands, PreviewShowsACopyOfTheShownImage) {
  TFormSource& w = Snapped();
  PrinterScope printer;
  int pages = -1;
  TkelImage* page = nullptr;
  dialogs_.Answers["TFormPrintPreview"] = [&](QDialog& d) {
    auto& preview = static_cast<TFormPrintPreview&>(d);
    pages = preview.kelPrinter->PageCount();
    page = preview.kelPrinter->GetPage(0);
    EXPECT_NE(page, w.ShownImage());
    EXPECT_EQ(page->Width(), 64);
    EXPECT_EQ(std::abs(page->Height()), 48);
    EXPECT_EQ(page->GetScanLine(10)[10], w.ShownImage()->GetScanLine(10)[10]);
    return QDialog::Rejected;
  };
  w.PrintPreviewItemClick();
  EXPECT_EQ(pages, 1);
}

TEST_F(Commands, CommandKeysWithExactlyCtrl) {
  TFormSource& w = Snapped();
  PrinterScope printer;
  dialogs_.DefaultAnswer = [](QDialog&) { return QDialog::Rejected; };
  TkelSaveDialogScript save([](TkelSaveDialog&) { return false; });
  QKeyEvent ctrlShiftS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier | Qt::ShiftModifier);
  QCoreApplication::sendEvent(&w, &ctrlShiftS);
  EXPECT_EQ(save.Runs, 0);
  QKeyEvent ctrlR(QEvent::KeyPress, Qt::Key_R, Qt::ControlModifier);
  QCoreApplication::sendEvent(&w, &ctrlR);
  EXPECT_EQ(dialogs_.Executed, (std::vector<QString>{"TFormPrintPreview"}));
  QKeyEvent ctrlS(QEvent::KeyPress, Qt::Key_S, Qt::ControlModifier);
  QCoreApplication::sendEvent(&w, &ctrlS);
  EXPECT_EQ(save.Runs, 1);
}

// ---- configuration ---------------------------------------------------------------------------------------------

TEST_F(Commands, CameraWithPatternCode3ChoosesRedGreen) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  auto choose = [this](const char* file) {
    dialogs_.Answers["TFormCamera"] = [file](QDialog& d) {
      static_cast<TFormCamera&>(d).SetCameraFile(file);
      return QDialog::Accepted;
    };
  };
  choose("TBAYER3.CAM");
  w.CameraItemClick();
  EXPECT_EQ(w.kelMultiCam->GetConfigPath(), "TBAYER3.CAM");
  EXPECT_EQ(w.BayerMode, 4);
  EXPECT_TRUE(w.RedGreenBayerItem->isChecked());
  EXPECT_TRUE(w.tbBayer->isEnabled());
  EXPECT_EQ(w.kelMultiImageCtrl->ImageIndex(), 1);
  // The new camera's frames come in its size, also into the colour image.
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(WaitFrames(w, 1) || w.FramesHandled > 0);
  EXPECT_EQ(w.kelMultiImageCtrl->GetImageAt(1)->Width(), 40);
  // A camera without a pattern shows None, as its frames are shown.
  choose("TMONO.CAM");
  w.CameraItemClick();
  EXPECT_EQ(w.BayerMode, 0);
  EXPECT_FALSE(w.tbBayer->isEnabled());
  EXPECT_TRUE(w.NoneBayerItem->isChecked());
  EXPECT_FALSE(w.RedGreenBayerItem->isChecked());
  EXPECT_EQ(dialogs_.Executed, (std::vector<QString>{"TFormCamera", "TFormCamera"}));
}

TEST_F(Commands, CameraCancelledKeepsTheChannel) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  w.CameraItemClick();  // the scripted dialog cancels
  EXPECT_EQ(w.kelMultiCam->GetConfigPath(), "TMONO.CAM");
  w.LiveItemClick(w.LiveItem);
  EXPECT_TRUE(WaitFrames(w, 2));
}

// A tool button is its command's menu item: Live from the button is Live in the menu, a freeze from the menu
// releases the button, and a camera change or a frame changes both at once.
TEST_F(Commands, ToolButtonsAreTheirCommandsAfterEveryRoad) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  ExpectButtonsShowTheirCommands(w, "opened");
  w.tbLive->click();
  EXPECT_TRUE(w.LiveItem->isChecked()) << "the button's Live is the menu's";
  ASSERT_TRUE(WaitFrames(w, 2));
  ExpectButtonsShowTheirCommands(w, "live from the button");
  w.SnapItem->trigger();
  EXPECT_FALSE(w.tbLive->isChecked()) << "frozen from the menu";
  ExpectButtonsShowTheirCommands(w, "frozen from the menu");
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile("TBAYER3.CAM");
    return QDialog::Accepted;
  };
  w.CameraItemClick();
  ExpectButtonsShowTheirCommands(w, "another camera");
  w.LiveItem->trigger();
  EXPECT_TRUE(w.tbLive->isChecked()) << "the menu's Live is the button's";
  ExpectButtonsShowTheirCommands(w, "live from the menu");
  w.tbSnap->click();
  EXPECT_FALSE(w.LiveItem->isChecked());
  ExpectButtonsShowTheirCommands(w, "frozen from the button");
  EXPECT_EQ(w.tbLive->toolTip(), "Live image acquisition") << "the hint survives the action's changes";
}

TEST_F(Commands, TriggerDialogGetsTheBoardTypeAndTheStoredValues) {
  UseBoards("type = 4\nname = Gamma\n");
  StoreChannel(0, 0x800DFFFF, "TMONO.CAM", true);
  TFormSource& w = Create();
  int32_t type = -1;
  dialogs_.Answers["TFormTrigger"] = [&](QDialog& d) {
    type = static_cast<TFormTrigger&>(d).BoardType();
    return QDialog::Accepted;
  };
  w.TriggerItemClick();
  EXPECT_EQ(type, 4);
  EXPECT_TRUE(boxes_.Shown.empty());
}

// OK in the trigger window writes its eight values back to the channel's settings and applies the trigger to the
// channel: the driver receives every value that has a parameter, in the component's order.
TEST_F(Commands, TriggerValuesChosenInTheDialogReachTheChannel) {
  UseBoards("type = 4\nname = Gamma\n");
  StoreChannel(0, 0x800DFFFF, "TMONO.CAM", true);
  TFormSource& w = Create();
  dialogs_.Answers["TFormTrigger"] = [](QDialog& d) {
    auto& t = static_cast<TFormTrigger&>(d);
    t.SetLine(3);       // ALT 2
    t.SetControl(1);    // TTL
    t.SetEdge(2);       // go low
    t.SetFilter(2);     // on
    t.SetMode(7);       // hardware
    t.SetNextMode(2);   // hardware
    t.SetDelay(120);
    t.SetNextDelay(340);
    return QDialog::Accepted;
  };
  sim_->clearLog();
  w.TriggerItem->trigger();
  EXPECT_EQ(w.kelMultiCam->GetTrigLine(), 3);
  EXPECT_EQ(w.kelMultiCam->GetTrigCtrl(), 1);
  EXPECT_EQ(w.kelMultiCam->GetTrigEdge(), 2);
  EXPECT_EQ(w.kelMultiCam->GetTrigFilter(), 2);
  EXPECT_EQ(w.kelMultiCam->GetTrigMode(), 7);
  EXPECT_EQ(w.kelMultiCam->GetTrigNextMode(), 2);
  EXPECT_EQ(w.kelMultiCam->GetTrigDelay(), 120);
  EXPECT_EQ(w.kelMultiCam->GetTrigNextDelay(), 340);
  std::vector<std::string> applied;
  for (const std::string& line : sim_->Log())
    if (line.rfind("McSetParamInt(CH", 0) == 0 && line.find(",0x3C000,") == std::string::npos) applied.push_back(line);
  const std::vector<std::string> expected = {",0xA68000,3)", ",0x804000,1)", ",0xA60000,2)",
                                             ",0xA64000,2)", ",0x800000,7)", ",0xA5C000,2)"};
  ASSERT_EQ(applied.size(), expected.size()) << ::testing::PrintToString(applied);
  for (size_t i = 0; i < expected.size(); ++i)
    EXPECT_NE(applied[i].find(expected[i]), std::string::npos) << applied[i] << " is not " << expected[i];
  EXPECT_TRUE(boxes_.Shown.empty());
}

// Convenient Camera is offered exactly while the serial camera library is bound.
TEST_F(Commands, ConvenientCameraNeedsTheCameraLibrary) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  emit w.ConfigMenu->aboutToShow();
  EXPECT_TRUE(w.ConvenientCamItem->isEnabled());
  UnloadSvsLibrary();
  emit w.ConfigMenu->aboutToShow();
  EXPECT_FALSE(w.ConvenientCamItem->isEnabled());
  w.ConvenientCamItemClick();
  EXPECT_TRUE(dialogs_.Shown.empty()) << "nothing without the library";
  ASSERT_TRUE(LoadSvsLibrary());
  emit w.ConfigMenu->aboutToShow();
  EXPECT_TRUE(w.ConvenientCamItem->isEnabled());
}

TEST_F(Commands, SelectBoardReopensTheChosenChannelWithTheChosenCamera) {
  TFormSource& w = Create();
  ASSERT_EQ(w.ShownImage(), nullptr);
  AnswerBoardDialogs("TMONO.CAM");
  w.SelectBoardItemClick();
  EXPECT_EQ(dialogs_.Executed, (std::vector<QString>{"TFormOpenBoard", "TFormCamera"}));
  ASSERT_NE(w.ShownImage(), nullptr);
  EXPECT_EQ(w.ShownImage()->Width(), 64);
  EXPECT_EQ(w.kelMultiCam->GetConfigPath(), "TMONO.CAM");
  w.SnapItemClick(w.SnapItem);
  EXPECT_TRUE(WaitFrames(w, 1) || w.FramesHandled > 0);
}

// A fresh installation: the window says that no channel is open and how to choose one, and Live and Snap say it
// again instead of doing nothing, until Select Board has opened a channel.
TEST_F(Commands, WithoutAChannelTheWindowSaysHowToChooseOne) {
  TFormSource& w = Create();
  w.SetUIVisible(true);
  ASSERT_NE(w.AcquisitionNotice, nullptr);
  EXPECT_TRUE(w.AcquisitionNotice->isVisible());
  EXPECT_TRUE(w.AcquisitionNotice->text().contains(QString::fromUtf8("Config \u203A Select Board\u2026")));
  EXPECT_TRUE(w.AcquisitionNotice->text().contains("Auto create"));
  EXPECT_EQ(w.AcquisitionNotice->geometry(), w.ScrollBox->viewport()->rect()) << "it covers the empty image area";
  EXPECT_EQ(w.AcquisitionUnavailable(), w.AcquisitionNotice->text().toStdString());

  w.tbLive->click();
  EXPECT_FALSE(w.tbLive->isChecked()) << "Live does not stay pressed in";
  w.SnapItem->trigger();
  ASSERT_EQ(boxes_.Shown.size(), 2u);
  for (const TMessageRequest& box : boxes_.Shown) EXPECT_EQ(box.Text, w.AcquisitionNotice->text());
  EXPECT_EQ(w.FramesHandled, 0);

  AnswerBoardDialogs("TMONO.CAM");
  w.SelectBoardItemClick();
  EXPECT_FALSE(w.AcquisitionNotice->isVisible());
  EXPECT_EQ(w.AcquisitionUnavailable(), "");
  w.tbLive->click();
  EXPECT_TRUE(WaitFrames(w, 2));
  EXPECT_EQ(boxes_.Shown.size(), 2u);
}

// Select Board reopens the channel; the checked colour pattern applies to it again, so the window shows and every
// transfer hands over the converted picture, never the raw mosaic.
TEST_F(Commands, AReopenedChannelKeepsItsColourPattern) {
  TFormSource& w = CreateWithChannel("TBAYER3.CAM");  // 40 x 24, colour pattern code 3
  w.RedGreenBayerItem->trigger();
  ASSERT_EQ(w.BayerMode, 4);
  AnswerBoardDialogs(nullptr);  // the camera stays
  w.SelectBoardItemClick();
  ASSERT_EQ(w.kelMultiCam->GetConfigPath(), "TBAYER3.CAM");
  EXPECT_TRUE(w.RedGreenBayerItem->isChecked());
  EXPECT_EQ(w.BayerMode, 4);
  EXPECT_EQ(w.kelMultiImageCtrl->ImageIndex(), 1) << "the window shows the colour picture";

  const int64_t before = w.FramesHandled;
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(PumpUntil([&] { return w.FramesHandled > before; }));
  TkelImage* shown = w.ShownImage();
  ASSERT_EQ(shown, w.kelMultiImageCtrl->GetImageAt(1));
  EXPECT_EQ(shown->GetImageFormat(), IF_RGB24);
  // The shown picture is the conversion of the frame that came after the reopen.
  TkelImage expected;
  TkelImageColor convert;
  convert.SetSourceImage(0, w.kelMultiImageCtrl->GetImageAt(0));
  convert.SetResultImage(&expected);
  convert.BayerToRGB(4);
  ASSERT_EQ(expected.Width(), shown->Width());
  ASSERT_EQ(expected.Height(), shown->Height());
  for (int y = 0; y < 24; ++y)
    ASSERT_EQ(std::memcmp(expected.GetScanLine(y), shown->GetScanLine(y), 40 * 3), 0) << "row " << y;
  ASSERT_TRUE(w.BuildTransferDIB());
  EXPECT_EQ(LoadInfoHeader(w.TransferStream().data()).biBitCount, 24) << "the transfer too";

  // A camera without a pattern shows its frames as they are; the next colour camera gets the checked pattern.
  auto reopenWith = [&](const char* camera) {
    AnswerBoardDialogs(camera);
    w.SelectBoardItemClick();
  };
  reopenWith("TMONO.CAM");
  EXPECT_EQ(w.ShownImage()->BitCount(), 8);
  EXPECT_EQ(w.ShownImage()->Width(), 64);
  EXPECT_FALSE(w.tbBayer->isEnabled());
  reopenWith("TBAYER3.CAM");
  EXPECT_EQ(w.ShownImage()->BitCount(), 24);
  EXPECT_EQ(w.BayerMode, 4);
  EXPECT_TRUE(w.RedGreenBayerItem->isChecked());
}

// Whichever road chooses a camera, its colour mode comes from the camera's pattern; the same camera opened again
// keeps the pattern the user checked; a camera without a pattern shows None. What was chosen is stored at once,
// before any close: an application that dies afterwards must not take the set-up with it.
TEST_F(Commands, EveryRoadTakesTheColourModeFromTheChosenCamera) {
  TFormSource& w = Create();  // a fresh installation: no channel yet
  const std::string key = SettingsRootKey() + "0\\10";
  auto stored = [&](const char* section, const char* name) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(key, false)) return std::string("<no key>");
    return reg.ValueExists(section, name) ? reg.ReadString(section, name, "") : std::string("<none>");
  };
  auto expectMode = [&](int mode, const char* why) {
    SCOPED_TRACE(why);
    EXPECT_EQ(w.BayerMode, mode);
    for (int m = 0; m <= 4; ++m) EXPECT_EQ(w.BayerItem(m)->isChecked(), m == mode) << "item " << m;
    EXPECT_EQ(ReadRoot("", "Bayer"), std::to_string(mode));
  };

  AnswerBoardDialogs("TBAYER3.CAM");  // pattern code 3: the kernel's pattern 4
  w.SelectBoardItemClick();
  expectMode(4, "a colour camera chosen through Select Board");
  EXPECT_TRUE(w.tbBayer->isEnabled());
  EXPECT_EQ(stored("", "ConfigPath"), "TBAYER3.CAM");
  EXPECT_EQ(stored("", "Channel"), std::to_string(static_cast<int32_t>(0x800AFFFF)));
  EXPECT_EQ(stored("", "AutoCreate"), "0");
  // The window shows, and hands over, the converted picture.
  const int64_t before = w.FramesHandled;
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(PumpUntil([&] { return w.FramesHandled > before; }));
  TkelImage converted;
  TkelImageColor convert;
  convert.SetSourceImage(0, w.kelMultiImageCtrl->GetImageAt(0));
  convert.SetResultImage(&converted);
  convert.BayerToRGB(4);
  ASSERT_EQ(w.ShownImage()->BitCount(), 24);
  for (int y = 0; y < 24; ++y)
    ASSERT_EQ(std::memcmp(converted.GetScanLine(y), w.ShownImage()->GetScanLine(y), 40 * 3), 0) << "row " << y;
  ASSERT_TRUE(w.BuildTransferDIB());
  EXPECT_EQ(LoadInfoHeader(w.TransferStream().data()).biBitCount, 24);

  // The user prefers another pattern: the same camera opened again, by either road, keeps it.
  w.GreenBlueBayerItem->trigger();
  AnswerBoardDialogs(nullptr);
  w.SelectBoardItemClick();
  expectMode(2, "the same camera through Select Board");
  w.CameraItemClick();
  expectMode(2, "the same camera through Camera");

  AnswerBoardDialogs("TBAYER4.CAM");  // pattern code 4: the kernel's pattern 3
  w.CameraItemClick();
  expectMode(3, "another colour camera through Camera");
  AnswerBoardDialogs("TMONO.CAM");
  w.SelectBoardItemClick();
  expectMode(0, "a camera without a pattern");
  EXPECT_FALSE(w.tbBayer->isEnabled());
  EXPECT_EQ(w.ShownImage()->BitCount(), 8);
  EXPECT_EQ(stored("", "ConfigPath"), "TMONO.CAM");
  EXPECT_TRUE(boxes_.Shown.empty());
}

// A driver failure on the channel the user chose names the board, the channel and what the user can do: a
// connector this board does not have, and a camera file the driver refuses (which fails without an exception).
TEST_F(Commands, AChosenChannelThatFailsSaysWhichAndWhatToDo) {
  UseBoards("type = 8\nname = Expert\nmodule = 3\nconnectors = 0x800AFFFF\n");  // only M is fitted
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  const std::string advice =
      ".\nChoose another channel with Config \u203A Select Board\u2026 or another camera with "
      "Config \u203A Camera\u2026";
  dialogs_.Answers["TFormOpenBoard"] = [](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.cbChannel->setCurrentIndex(1);  // DuoCam A
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile("TMONO.CAM");
    return QDialog::Accepted;
  };
  w.SelectBoardItem->trigger();
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text.toStdString(),
            "The channel A of board 0 (Expert) with the camera file TMONO.CAM did not open: MC_INSTANCE_NOT_FOUND" +
                advice);

  AnswerBoardDialogs("NOSUCH.CAM");
  w.CameraItem->trigger();
  ASSERT_EQ(boxes_.Shown.size(), 2u);
  EXPECT_EQ(boxes_.Shown[1].Text.toStdString(),
            "The channel M of board 0 (Expert) with the camera file NOSUCH.CAM did not open: MC_FILE_NOT_FOUND" +
                advice);
  EXPECT_FALSE(w.ChannelOpen()) << "a channel without a camera is closed";
  EXPECT_TRUE(w.AcquisitionNotice->isVisibleTo(&w));
  EXPECT_EQ(w.AcquisitionNotice->text().toStdString(), w.AcquisitionUnavailable());
}

// A channel or camera the driver refuses leaves the stored set-up as it was, also after the close, so that the next
// opening finds the working channel again: Select Board on a connector the board lacks with Auto create ticked, and
// Camera with a file the driver refuses (a valid header whose width is 0).
TEST_F(Commands, ARefusedChoiceLeavesTheStoredSetUpAsItWasAfterTheClose) {
  UseBoards("type = 8\nname = Expert\nmodule = 3\nconnectors = 0x800AFFFF\n");  // only M is fitted
  const std::string zero = (dir_ / "TZERO.cam").string();
  WriteZeroWidthCamera(zero);
  const auto stored = [] { return StoredChannelValues(SettingsRootKey() + "0\\", {10, 11}); };
  const struct {
    const char* command;
    std::function<void(TFormSource&)> choose;
  } refusals[] = {
      {"Select Board", [this](TFormSource& w) {
         AnswerSelectBoardOnTheSecondConnector(dialogs_, "TMONO.CAM");  // DuoCam A
         w.SelectBoardItem->trigger();
       }},
      {"Camera", [this, zero](TFormSource& w) {
         AnswerCamera(dialogs_, zero);
         w.CameraItem->trigger();
       }},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.command);
    fs::remove_all(dir_ / "registry");
    boxes_.Shown.clear();
    TFormSource& w = CreateWithChannel("TMONO.CAM");
    ASSERT_TRUE(w.ChannelOpen());
    w.FormClose();  // the set-up as a clean session leaves it
    delete window_.data();
    const std::vector<std::string> before = stored();

    TFormSource& refusing = Create();
    ASSERT_TRUE(refusing.ChannelOpen());
    refusing.SnapItemClick(refusing.SnapItem);
    ASSERT_TRUE(WaitFrames(refusing, 1) || refusing.FramesHandled > 0);
    refusal.choose(refusing);
    ASSERT_EQ(boxes_.Shown.size(), 1u) << "the refusal is told";
    EXPECT_NE(boxes_.Shown[0].Text.indexOf(" did not open: MC_"), -1) << boxes_.Shown[0].Text.toStdString();
    EXPECT_EQ(refusing.SaveItem->isEnabled(), refusing.ChannelOpen()) << "a picture behind the notice is not saved";
    EXPECT_EQ(refusing.PrintItem->isEnabled(), refusing.ChannelOpen());
    EXPECT_EQ(stored(), before) << "at once";
    refusing.FormClose();
    EXPECT_EQ(stored(), before) << "after the close";
    delete window_.data();

    // The next opening finds the working channel, and says nothing.
    TFormSource& next = Create();
    EXPECT_TRUE(next.ChannelOpen());
    EXPECT_EQ(next.kelMultiCam->GetConfigPath(), "TMONO.CAM");
    EXPECT_EQ(boxes_.Shown.size(), 1u) << (boxes_.Shown.size() > 1 ? boxes_.Shown[1].Text.toStdString() : "");
    delete window_.data();
  }
}

// Every opening names its board in the caption, whichever board it is on: Select Board onto a board of another
// type, and back.
TEST_F(Commands, TheCaptionNamesTheBoardOfEveryOpening) {
  UseBoards("type = 8\nname = Expert\nmodule = 3\n", "type = 7\nname = Value\nmodule = 2\n");
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  ASSERT_EQ(w.windowTitle(), "Brisvane: Expert");
  int row = 1;
  dialogs_.Answers["TFormOpenBoard"] = [&row](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(row);
    board.lbBoardClick();
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile("TMONO.CAM");
    return QDialog::Accepted;
  };
  w.SelectBoardItemClick();
  ASSERT_TRUE(w.ChannelOpen());
  ASSERT_EQ(w.BoardIndex, 1);
  EXPECT_EQ(w.windowTitle(), "Brisvane: Value");
  row = 0;
  w.SelectBoardItemClick();
  ASSERT_EQ(w.BoardIndex, 0);
  EXPECT_EQ(w.windowTitle(), "Brisvane: Expert");
  EXPECT_TRUE(boxes_.Shown.empty());
}

TEST_F(Commands, LiveAdjustmentWindowsAreModelessAndMadeOnce) {
  UseBoards("type = 4\nname = Gamma\n");
  StoreChannel(0, 0x800DFFFF, "TMONO.CAM", true);
  TFormSource& w = Create();
  w.GainOffsetItemClick();
  w.GainOffsetItemClick();
  w.ExposureItemClick();
  EXPECT_EQ(dialogs_.Shown, (std::vector<QString>{"TFormGainOffset", "TFormGainOffset", "TFormExposure"}));
  EXPECT_TRUE(dialogs_.Executed.empty());
  w.ConvenientCamItemClick();
  EXPECT_EQ(dialogs_.Shown.back(), "TFormSVSCamera");
  // The window's end takes them along before the driver and the camera library go.
  delete &w;
  EXPECT_TRUE(FormGainOffset.isNull());
  EXPECT_TRUE(FormExposure.isNull());
  EXPECT_TRUE(FormSVSCamera.isNull());
  EXPECT_EQ(Markers({"FormDestroy"}), (std::vector<std::string>{"FormDestroy - Begin", "FormDestroy - End"}));
}

TEST_F(Commands, SmallDialogsHandTheirValuesOver) {
  TFormSource& w = CreateWithChannel("TMONO.CAM");  // board 0, channel 10, whose key exists
  dialogs_.Answers["TFormComPort"] = [](QDialog& d) {
    static_cast<TFormComPort&>(d).SetPortName("COM3");
    return QDialog::Accepted;
  };
  w.COMPortItemClick();
  std::string port;
  w.kelMultiCam->GetComPort(0, 10, port);
  EXPECT_EQ(port, "COM3");

  const std::string folder = dir_.string() + "/Frames/";
  fs::create_directories(folder);
  std::string chosen;
  dialogs_.Answers["TFormAutoSave"] = [&](QDialog& d) {
    auto& a = static_cast<TFormAutoSave&>(d);
    EXPECT_EQ(a.GetPrefix(), "Image");  // the channel's values come in
    a.SetAutoSaveEnabled(true);
    a.SetPrefix("Part");
    a.SetStartIndex(42);
    a.SetDirectory(folder);
    chosen = a.GetDirectory();
    return QDialog::Accepted;
  };
  w.AutosaveItemClick();
  EXPECT_TRUE(w.AutoSaveEnabled);
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + "0\\10", false));
  EXPECT_EQ(reg.ReadString("", "AutoSave", ""), "1");
  EXPECT_EQ(reg.ReadString("", "AutoIndex", ""), "42");
  EXPECT_EQ(reg.ReadString("", "AutoPrefix", ""), "Part");
  EXPECT_EQ(reg.ReadString("", "AutoPath", ""), chosen);
  EXPECT_EQ(chosen.rfind(dir_.string() + "/Frames", 0), 0u);

  w.PrinterSetupItemClick();
  EXPECT_EQ(dialogs_.Executed, (std::vector<QString>{"TFormComPort", "TFormAutoSave", "TPrinterSetupDialog"}));
}

// A settings folder that cannot be written: every command still does its work, and the user hears of the
// settings once, after the work.
TEST_F(Commands, CommandsDoTheirWorkWhenTheirSettingsCannotBeStored) {
  TFormSource& w = Snapped();
  w.show();  // the report is for a user who sees the window
  const QString folder = QString::fromStdString(dir_.string());
  TReadOnlyFolder store(dir_ / "registry");
  if (!store.Usable()) GTEST_SKIP() << "no read-only settings folder can be made here: " << store.Why();

  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    d.ChooseFilter(2);
    d.setDirectory(folder);
    d.selectFile(QStringLiteral("scan"));
    return true;
  });
  w.SaveItem->trigger();  // through the menu, as the user chooses it
  EXPECT_EQ(script.Runs, 1);
  EXPECT_EQ(Tool("identify", {"-format", "%w %h", folder + "/scan.png"}), "64 48") << "the image is saved";

  w.LiveonEnterItem->trigger();
  EXPECT_TRUE(w.LiveonEnterItem->isChecked());
  w.LiveonEnterItem->trigger();
  EXPECT_FALSE(w.LiveonEnterItem->isChecked());
  w.ExitonSnapItem->trigger();
  EXPECT_TRUE(w.ExitonSnapItem->isChecked());
  dialogs_.Answers["TFormAutoSave"] = [](QDialog& d) {
    static_cast<TFormAutoSave&>(d).SetPrefix("Part");
    return QDialog::Accepted;
  };
  w.AutosaveItem->trigger();
  EXPECT_EQ(w.AutoSavePrefix, "Part");

  EXPECT_TRUE(boxes_.Shown.empty()) << "nothing is reported before the command has done its work";
  PumpEvents();
  ASSERT_EQ(boxes_.Shown.size(), 1u) << "one report for every failed write";
  EXPECT_EQ(boxes_.Shown[0].Icon, QMessageBox::Critical);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains("Cannot write the registry store")) << boxes_.Shown[0].Text.toStdString();
  EXPECT_EQ(ReadRoot("", "Filter"), "<none>");
}

// Each command's menu item and tool button are set together: the file commands need an image to act on.
TEST_F(Commands, FileCommandsAreEnabledWithAnImageOnlyOnItemAndButtonAlike) {
  const auto fileCommands = [](TFormSource& w) {
    const std::pair<QAction*, QToolButton*> pairs[] = {
        {w.SaveItem, w.tbSave}, {w.PrintItem, w.tbPrint}, {w.PrintPreviewItem, w.tbPrintPreview}};
    std::vector<bool> enabled;
    for (const auto& [item, button] : pairs) {
      EXPECT_EQ(item->isEnabled(), button->isEnabled()) << item->text().toStdString();
      enabled.push_back(item->isEnabled());
    }
    return enabled;
  };
  {
    TFormSource& w = Create();  // no channel stored: nothing to save, print or preview
    emit w.FileMenu->aboutToShow();
    EXPECT_EQ(fileCommands(w), (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(w.LiveItem->isEnabled() && w.tbLive->isEnabled()) << "Live says itself why it cannot start";
    delete window_.data();
  }
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  EXPECT_EQ(fileCommands(w), (std::vector<bool>{true, true, true})) << "the channel's image, before any menu opens";
  emit w.FileMenu->aboutToShow();
  EXPECT_EQ(fileCommands(w), (std::vector<bool>{true, true, true}));
}

TEST_F(Commands, HelpWithoutAHelpFileSaysSo) {
  TFormSource& w = Create();
  w.HelpFile.clear();
  w.HelpItemClick();
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Text, "No help is installed for Brisvane.");
  const QString help = QString::fromStdString((dir_ / "Brisvane.html").string());
  QFile(help).open(QIODevice::WriteOnly);
  w.HelpFile = help;
  w.HelpItemClick();
  EXPECT_EQ(dialogs_.HelpFiles, (std::vector<QString>{help}));
  EXPECT_EQ(boxes_.Shown.size(), 1u);
  w.AboutItemClick();
  EXPECT_EQ(dialogs_.Executed, (std::vector<QString>{"TFormAbout"}));
}

}  // namespace

// A pattern chosen while the channel stands still changes the shown picture at once, and with it what Save writes
// and what a transfer hands over: the frame converted with the checked pattern, or the frame as it came for None.
TEST_F(Commands, ABayerPatternChosenOnAStillPictureChangesItAtOnce) {
  TFormSource& w = CreateWithChannel("TBAYER3.CAM");  // 40 x 24, opened with the stored mode None
  ASSERT_TRUE(w.NoneBayerItem->isChecked());
  const int64_t before = w.FramesHandled;
  w.SnapItemClick(w.SnapItem);
  ASSERT_TRUE(PumpUntil([&] { return w.FramesHandled > before; }));
  TkelImage* frame = w.kelMultiImageCtrl->GetImageAt(0);
  ASSERT_EQ(w.ShownImage()->BitCount(), 8);
  std::vector<uint8_t> mosaic;
  for (int y = 0; y < 24; ++y) mosaic.insert(mosaic.end(), frame->GetScanLine(y), frame->GetScanLine(y) + 40);

  const struct {
    QAction* item;
    int mode;
  } patterns[] = {{w.RedGreenBayerItem, 4}, {w.GreenBlueBayerItem, 2}};
  for (const auto& p : patterns) {
    SCOPED_TRACE(p.mode);
    p.item->trigger();
    TkelImage* shown = w.ShownImage();
    ASSERT_EQ(shown->GetImageFormat(), IF_RGB24);
    TkelImage expected;
    TkelImageColor convert;
    convert.SetSourceImage(0, frame);
    convert.SetResultImage(&expected);
    convert.BayerToRGB(p.mode);
    for (int y = 0; y < 24; ++y)
      ASSERT_EQ(std::memcmp(expected.GetScanLine(y), shown->GetScanLine(y), 40 * 3), 0) << "row " << y;
  }
  // The exit road has the snapped picture to hand over, and the transfer is the converted one.
  w.ExitItemClick();
  EXPECT_FALSE(w.NothingToTransfer);
  ASSERT_TRUE(w.BuildTransferDIB());
  EXPECT_EQ(LoadInfoHeader(w.TransferStream().data()).biBitCount, 24);
  w.ClearTransferDIB();

  w.NoneBayerItem->trigger();
  TkelImage* shown = w.ShownImage();
  ASSERT_EQ(shown->BitCount(), 8);
  for (int y = 0; y < 24; ++y)
    ASSERT_EQ(std::memcmp(mosaic.data() + 40 * y, shown->GetScanLine(y), 40), 0) << "row " << y;
  ASSERT_TRUE(w.BuildTransferDIB());
  EXPECT_EQ(LoadInfoHeader(w.TransferStream().data()).biBitCount, 8);
}

// Select Board on a board that offers no channel says so when OK is pressed, and opens nothing: no camera window
// follows, and the channel the window had stays open.
TEST_F(Commands, SelectBoardOnABoardWithoutChannelsSaysSoAndOpensNothing) {
  UseBoards("type = 8\nname = Expert\nmodule = 3\n", "type = 4\nname = Gamma\nmodule = 4\n");
  TFormSource& w = CreateWithChannel("TMONO.CAM");
  ASSERT_TRUE(w.ChannelOpen());
  dialogs_.Answers["TFormOpenBoard"] = [](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(1);  // Gamma
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  dialogs_.Answers["TFormCamera"] = [](QDialog&) { return QDialog::Accepted; };
  w.SelectBoardItemClick();
  EXPECT_EQ(dialogs_.Executed, std::vector<QString>{"TFormOpenBoard"}) << "no camera window";
  ASSERT_EQ(boxes_.Shown.size(), 1u);
  EXPECT_EQ(boxes_.Shown[0].Icon, QMessageBox::Warning);
  EXPECT_TRUE(boxes_.Shown[0].Text.contains("Gamma")) << boxes_.Shown[0].Text.toStdString();
  EXPECT_TRUE(boxes_.Shown[0].Text.contains("offers no channel")) << boxes_.Shown[0].Text.toStdString();
  EXPECT_TRUE(w.ChannelOpen()) << "the channel the window had stays open";
  EXPECT_EQ(w.kelMultiCam->GetConfigPath(), "TMONO.CAM");
}

// A save that fails says so in a warning that names the file and gives the system's reason, and leaves no file:
// a folder gone meanwhile, a read-only medium, a full disk.
TEST_F(Commands, AFailedSaveWarnsWithTheFileAndTheSystemsReason) {
  TFormSource& w = Snapped();
  const std::string gone = (dir_ / "gone").string();
  struct Row {
    std::string folder, reason;
  };
  std::vector<Row> rows = {{gone, std::strerror(ENOENT)}};
  TScratchMounts mounts(dir_);
  if (mounts.Usable()) {
    rows.push_back({mounts.ReadOnly(), std::strerror(EROFS)});
    rows.push_back({mounts.Full(), std::strerror(ENOSPC)});
  }
  for (const Row& r : rows) {
    SCOPED_TRACE(r.folder);
    fs::create_directories(r.folder);
    boxes_.Shown.clear();
    TkelSaveDialogScript script([&](TkelSaveDialog& d) {
      d.ChooseFilter(2);  // PNG
      d.setDirectory(QString::fromStdString(r.folder));
      d.selectFile(QStringLiteral("Scan"));
      if (r.folder == gone) fs::remove(gone);  // the folder goes while the dialog is open
      return true;
    });
    w.SaveItemClick();
    ASSERT_EQ(script.Runs, 1);
    const std::string file = r.folder + "/scan.png";
    ASSERT_EQ(boxes_.Shown.size(), 1u);
    EXPECT_EQ(boxes_.Shown[0].Icon, QMessageBox::Warning);
    EXPECT_EQ(boxes_.Shown[0].Text.toStdString(), "Could not save the image as " + file + ": " + r.reason + ".");
    EXPECT_FALSE(fs::exists(file));
  }
  if (!mounts.Usable()) GTEST_SKIP() << "only a missing folder: no file system can be mounted here: " << mounts.Why();
}
