// The save dialog and the compression window on the offscreen platform. Nothing here waits on a modal
// loop: the dialogs run under their scripts, and the one real modal run is ended by a timer.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "formats/kelImageFileMgr.h"
#include "image/kelImage.h"
#include "platform/exceptions.h"
#include "platform/registry.h"
#include "qt_test_app.h"
#include "ui/UFileCompress.h"
#include "ui/kelSaveDialog.h"
#include "ui/kelSaveTypes.h"
#include "ui/uWindowServices.h"

namespace {

class SaveDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestApp();
    // The folder the test runner gave, taken once: later tests of this process see the changed variable.
    static const std::string base = [] {
      const char* dir = std::getenv("KELBROOK_REGISTRY_DIR");
      return std::string(dir && *dir ? dir : std::filesystem::temp_directory_path().string());
    }();
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto dir = std::filesystem::path(base) /
                     (std::string(info->test_suite_name()) + "." + info->name());
    // Each test gets its own folder, named suite.test and wiped first, so values stored by an
    // earlier run cannot show up.
    std::filesystem::remove_all(dir);
    setenv("KELBROOK_REGISTRY_DIR", dir.c_str(), 1);
    // folder_ is a separate temporary folder for the saved files. The expected names below are all
    // built from its path.
    ASSERT_TRUE(folder_.isValid());
  }

  // A dialog as the acquisition window sets it up.
  std::unique_ptr<TkelSaveDialog> MakeDialog() {
    // Every dialog starts in folder_, with the filter list that the save type table provides.
    auto dialog = std::make_unique<TkelSaveDialog>();
    dialog->SetFilter(QString::fromStdString(SaveDialogFilter()));
    dialog->SetInitialDir(folder_.path());
    return dialog;
  }

  static std::unique_ptr<TkelImage> Image(TkelImageFormat format) {
    // A 4 by 3 image with only its format set is enough for the compression tests. Some of them
    // pass nullptr instead.
    auto image = std::make_unique<TkelImage>();
    image->SetWidth(4);
    image->SetHeight(3);
    image->SetImageFormat(format);
    return image;
  }

  QTemporaryDir folder_;
};

TEST_F(SaveDialogTest, BandOnScreenAndItsControls) {
  auto dialog = MakeDialog();
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Save Image"));
  // As made, before the dialog is on screen.
  EXPECT_EQ(dialog->OptionButton()->text(), QStringLiteral("&Option"));
  EXPECT_EQ(dialog->ExportCheck()->text(), QStringLiteral("Export Selection only"));
  EXPECT_FALSE(dialog->OptionEnabled());
  EXPECT_FALSE(dialog->EnableSaveWhat());
  // The dialog is built from Qt's own widgets, not the platform's native dialog.
  EXPECT_TRUE(dialog->testOption(QFileDialog::DontUseNativeDialog));

  bool seen = false;
  // Execute runs the script once while the dialog is shown. Its return value accepts (true) or
  // cancels (false), so false here makes Execute return false.
  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    seen = true;
    EXPECT_TRUE(d.PicturePanel()->isVisible());
    EXPECT_TRUE(d.OptionButton()->isVisible());
    EXPECT_EQ(d.OptionButton()->text(), QStringLiteral("Option"));
    EXPECT_EQ(d.ExportCheck()->text(), QStringLiteral("Save only selection"));
    // The band sits below everything else of the dialog.
    const int bandTop = d.PicturePanel()->mapTo(&d, QPoint(0, 0)).y();
    for (QWidget* child : d.findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
      if (child != d.PicturePanel() && child->isVisible() && !child->isWindow() &&
          !child->inherits("QSizeGrip")) {
        EXPECT_LE(child->geometry().bottom(), bandTop) << child->objectName().toStdString();
      }
    }
    return false;
  });
  EXPECT_FALSE(dialog->Execute());
  EXPECT_TRUE(seen);
  EXPECT_EQ(script.Runs, 1);
  EXPECT_FALSE(dialog->isVisible());
}

TEST_F(SaveDialogTest, OldStyleHasNoBand) {
  auto dialog = MakeDialog();
  dialog->SetOldStyle(true);
  TkelSaveDialogScript script([](TkelSaveDialog& d) {
    EXPECT_FALSE(d.PicturePanel()->isVisible());
    return false;
  });
  dialog->Execute();
  EXPECT_EQ(script.Runs, 1);
}

// The Option button works while the dialog stays open, and only when the caller enabled it.
TEST_F(SaveDialogTest, OptionClickWhileOpen) {
  auto dialog = MakeDialog();
  int clicks = 0;
  QObject::connect(dialog.get(), &TkelSaveDialog::OnOptionClick, [&](TkelSaveDialog* sender) {
    EXPECT_EQ(sender, dialog.get());
    EXPECT_TRUE(sender->isVisible());
    ++clicks;
  });
  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    // This click comes while Option is still disabled and must not reach the handler, so the count
    // ends at 1.
    d.ClickOption();  // disabled
    d.SetOptionEnabled(true);
    d.ClickOption();
    EXPECT_TRUE(d.isVisible());
    return false;
  });
  dialog->Execute();
  EXPECT_EQ(clicks, 1);
}

// The save command's course through the dialog: type change, live name, confirm.
TEST_F(SaveDialogTest, TypeChangeFilterIndexAndLiveName) {
  auto dialog = MakeDialog();
  // Filter indexes count from 1: index 4 is entry 3 of nameFilters, as the script checks.
  dialog->SetFilterIndex(4);
  dialog->SetFileName(QString());
  std::vector<int> typeChanges;
  // The handler does what the save command does: it looks up the type at the new index and sets
  // the default extension and the Option button from it.
  QObject::connect(dialog.get(), &TkelSaveDialog::OnTypeChange, [&](TkelSaveDialog* d) {
    typeChanges.push_back(d->FilterIndex());
    const TkelSaveType type = SaveTypeAt(d->FilterIndex(), IF_RGB24);
    d->SetDefaultExt(type.Extension);
    d->SetOptionEnabled(type.OptionEnabled);
  });
  const QString typed = QDir(folder_.path()).filePath(QStringLiteral("Scan.JPG"));
  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    EXPECT_EQ(d.FilterIndex(), 4);
    EXPECT_EQ(d.selectedNameFilter(), d.nameFilters().value(3));
    d.selectFile(QStringLiteral("Scan.JPG"));
    EXPECT_EQ(d.FileName(), typed) << "the name as typed, in the folder shown";
    // While the dialog is open, SetFileName does not replace what was typed.
    d.SetFileName(QStringLiteral("/elsewhere/ignored.bmp"));
    EXPECT_EQ(d.FileName(), typed) << "while open, setting the name keeps what is typed";
    // Type 8 turns Option off and type 2 turns it on. Each choice fires OnTypeChange once.
    d.ChooseFilter(8);
    EXPECT_FALSE(d.OptionEnabled());
    d.ChooseFilter(2);
    EXPECT_TRUE(d.OptionEnabled());
    return true;
  });
  ASSERT_TRUE(dialog->Execute());
  // Only the two choices made in the script fire the handler; SetFilterIndex before showing does
  // not.
  EXPECT_EQ(typeChanges, (std::vector<int>{8, 2}));
  EXPECT_EQ(dialog->FilterIndex(), 2);
  // Choosing a type gives the typed name that type's extension, as the dialog shows it.
  EXPECT_EQ(dialog->FileName(), QDir(folder_.path()).filePath(QStringLiteral("Scan.png")));
  EXPECT_EQ(dialog->DefaultExt(), QStringLiteral("png"));
  // The save command's steps on the confirmed name.
  EXPECT_EQ(ChangeFileExt(LowerCaseFileName(dialog->FileName()), QStringLiteral(".") + dialog->DefaultExt()),
            QDir(folder_.path()).filePath(QStringLiteral("scan.png")));

  // The next save starts with an empty name, not the one typed last time.
  TkelSaveDialogScript again([&](TkelSaveDialog& d) {
    EXPECT_EQ(d.FilterIndex(), 2);
    EXPECT_EQ(d.FileName(), QString()) << "nothing typed";
    return true;  // nothing typed: the dialog refuses, which counts as a cancel
  });
  // The name is cleared, but type 2 is kept from the last accepted run.
  dialog->SetFileName(QString());
  EXPECT_FALSE(dialog->Execute());
  EXPECT_EQ(dialog->FileName(), QString());
}

TEST_F(SaveDialogTest, DefaultExtensionIsAppendedToABareName) {
  auto dialog = MakeDialog();
  // With type 6 and "bmp" as the default extension, a name typed without an extension gets ".bmp"
  // added.
  dialog->SetFilterIndex(6);
  dialog->SetDefaultExt(QStringLiteral("bmp"));
  TkelSaveDialogScript script([](TkelSaveDialog& d) {
    d.selectFile(QStringLiteral("frame"));
    return true;
  });
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(dialog->FileName(), QDir(folder_.path()).filePath(QStringLiteral("frame.bmp")));
}

// The user's own choice in the type list reaches the type-change handler.
TEST_F(SaveDialogTest, UsersTypeChoiceFiresTypeChange) {
  auto dialog = MakeDialog();
  dialog->SetFilterIndex(3);
  std::vector<int> seen;
  QObject::connect(dialog.get(), &TkelSaveDialog::OnTypeChange,
                   [&](TkelSaveDialog* d) { seen.push_back(d->FilterIndex()); });
  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    // The type list is found by its object name. If it is missing, the script cancels instead of
    // using a null pointer.
    auto* types = d.findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
    EXPECT_NE(types, nullptr);
    if (!types) return false;
    EXPECT_EQ(types->count(), kSaveTypeCount);
    // Down moves the list from position 3 to 4, a user choice, which fires OnTypeChange with 4.
    QTest::keyClick(types, Qt::Key_Down);
    return false;
  });
  EXPECT_FALSE(dialog->Execute());
  EXPECT_EQ(seen, std::vector<int>{4});
  EXPECT_EQ(dialog->FilterIndex(), 3) << "a cancelled dialog keeps the position it had";
}

// Long names are never cut to a fixed buffer.
TEST_F(SaveDialogTest, LongPathIsKeptWhole) {
  QDir deep(folder_.path());
  // Two folder levels of 120 characters plus a 104-character name put the full path above 261
  // characters, whatever the base folder is.
  const QString part(120, u'd');
  ASSERT_TRUE(deep.mkpath(part + u'/' + part));
  ASSERT_TRUE(deep.cd(part + u'/' + part));
  const QString name = QString(100, u'n') + QStringLiteral(".bmp");
  auto dialog = MakeDialog();
  dialog->SetInitialDir(deep.path());
  TkelSaveDialogScript script([&](TkelSaveDialog& d) {
    d.selectFile(name);
    return true;
  });
  ASSERT_TRUE(dialog->Execute());
  EXPECT_GT(dialog->FileName().size(), 261);
  EXPECT_EQ(dialog->FileName(), deep.filePath(name));
}

// The real modal run, ended from inside its own loop.
TEST_F(SaveDialogTest, ModalRunEndedFromItsLoop) {
  auto dialog = MakeDialog();
  bool ran = false;
  // A zero-delay single shot fires once the modal loop is running, so it acts from inside Execute.
  QTimer::singleShot(0, dialog.get(), [&] {
    ran = true;
    EXPECT_TRUE(dialog->isVisible());
    dialog->selectFile(QStringLiteral("modal.tif"));
    static_cast<QDialog*>(dialog.get())->accept();  // the file dialog's own check of the name runs
  });
  QTimer guard;  // a way out should accepting ever be refused
  guard.setSingleShot(true);
  // If accepting were refused, the reject after 30 s ends the loop, and Execute then returns false
  // instead of hanging.
  QObject::connect(&guard, &QTimer::timeout, dialog.get(), &QDialog::reject);
  guard.start(30000);
  EXPECT_TRUE(dialog->Execute());
  EXPECT_TRUE(ran);
  EXPECT_EQ(dialog->FileName(), QDir(folder_.path()).filePath(QStringLiteral("modal.tif")));
}

// ---- the compression window -------------------------------------------------------------------------------

TEST_F(SaveDialogTest, CompressWindowMirrorsTheModel) {
  TFormFileCompress form;
  EXPECT_EQ(form.windowTitle(), QStringLiteral("Compress"));
  form.SetCompression(CP_NONE);
  form.SetInterlaced(false);
  form.SetQuality(0);
  // A quality of 0 is raised to 1 in both the spin box and the model.
  EXPECT_EQ(form.QualitySpin()->value(), 1);
  EXPECT_EQ(form.Quality(), 1);

  auto image = Image(IF_BW);
  // G4 is stored under the TIFF key before setup, and setup takes it as the choice to check.
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(kCompressRegistryKey, true));
  reg.WriteInteger("TIFF", "C", CP_CCITTG4);
  ASSERT_TRUE(form.SetupCompression(image.get(), FF_TIFF));
  EXPECT_EQ(form.Pages()->currentWidget()->objectName(), QStringLiteral("tsTiff"));
  // Every radio button must match the model, matched through its button index: caption, enabled
  // state and checked state.
  for (const TkelCompressButton& b : CompressButtons()) {
    const int i = CompressButtonIndex(b.Name);
    QRadioButton* radio = form.Button(b.Name);
    ASSERT_NE(radio, nullptr) << b.Name;
    EXPECT_EQ(radio->text().toStdString(), b.Caption);
    EXPECT_EQ(radio->isEnabled(), form.Options().Enabled(i)) << b.Name;
    EXPECT_EQ(radio->isChecked(), form.Options().Checked(i)) << b.Name;
  }
  EXPECT_TRUE(form.Button("rbTIFFFaxCcitt4")->isChecked());
  EXPECT_FALSE(form.Button("rbTIFFLZW")->isEnabled());
  EXPECT_EQ(form.Compression(), CP_CCITTG4);

  // A user's click goes through the model; the old choice is unchecked.
  form.show();
  form.Button("rbTIFFPackBits")->click();
  EXPECT_EQ(form.Compression(), CP_PACKBITS);
  EXPECT_TRUE(form.Button("rbTIFFPackBits")->isChecked());
  EXPECT_FALSE(form.Button("rbTIFFFaxCcitt4")->isChecked());
  // A disabled button ignores click, so the compression stays PackBits.
  form.Button("rbTIFFLZW")->click();  // not live
  EXPECT_EQ(form.Compression(), CP_PACKBITS);
}

TEST_F(SaveDialogTest, CompressWindowQualityControls) {
  {
    TFormFileCompress form;
    form.SetupCompression(nullptr, FF_JPEG);
    EXPECT_EQ(form.Pages()->currentWidget()->objectName(), QStringLiteral("tsJpeg"));
    // setValue reaches Quality at once, just as typing does.
    form.QualitySpin()->setValue(37);  // as the user's typing does
    EXPECT_EQ(form.Quality(), 37);
  }
  {
    TFormFileCompress form;
    form.SetQuality(90);
    // The 90 set beforehand is not used for PNG. The page shows "Maximum", and Quality reads 100.
    form.SetupCompression(nullptr, FF_PNG);
    EXPECT_EQ(form.PngQualityList()->currentText(), QStringLiteral("Maximum"));
    EXPECT_EQ(form.Quality(), 100) << "PNG reads its own stored quality";
    // setCurrentIndex from code does not emit activated, so the model ignores it. The activated
    // signal, emitted by hand below, is the one that moves Quality to 50.
    form.PngQualityList()->setCurrentIndex(1);  // from code: not the user's choice
    EXPECT_EQ(form.Quality(), 100);
    emit form.PngQualityList()->activated(1);  // the user's choice
    EXPECT_EQ(form.Quality(), 50);
  }
  {
    TFormFileCompress form;
    form.SetupCompression(nullptr, FF_PCX);
    // PCX has no options of its own and lands on the empty page.
    EXPECT_EQ(form.Pages()->currentWidget()->objectName(), QStringLiteral("tsNone"));
  }
}

TEST_F(SaveDialogTest, CompressWindowOkWritesCancelDoesNot) {
  auto image = Image(IF_RGB24);
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(kCompressRegistryKey, true));
  {
    TFormFileCompress form;
    form.SetupCompression(image.get(), FF_PPM);
    // The first run clicks ASCII but cancels, so nothing is written under PPM.
    TFormFileCompressScript script([](TFormFileCompress& f) {
      f.Button("rbPPMASCII")->click();
      return false;
    });
    EXPECT_EQ(form.ShowModal(), QDialog::Rejected);
    EXPECT_FALSE(reg.ValueExists("PPM", "C"));
  }
  {
    TFormFileCompress form;
    form.SetupCompression(image.get(), FF_PPM);
    TFormFileCompressScript script([](TFormFileCompress& f) {
      EXPECT_TRUE(f.isVisible());
      f.Button("rbPPMASCII")->click();
      return true;
    });
    EXPECT_EQ(form.ShowModal(), QDialog::Accepted);
    EXPECT_EQ(script.Runs, 1);
    EXPECT_EQ(form.Compression(), CP_PPMASCII);
    // OK writes the chosen compression under PPM, and it reads back as the string "8".
    EXPECT_EQ(reg.ReadString("PPM", "C", ""), "8");
  }
}

// A store that fails: the error is shown in a box and the window still closes with OK.
TEST_F(SaveDialogTest, CompressWindowShowsStoreErrors) {
  struct Failing : TkelCompressStore {
    // Open succeeds, so the errors come from a single read, of "Q", which throws, and from every
    // integer write.
    bool Open() override { return true; }
    void Close() override {}
    int32_t ReadInteger(const std::string&, const std::string& n, int32_t d) override {
      if (n == "Q") throw Exception("value Q is not a string");
      return d;
    }
    bool ReadBool(const std::string&, const std::string&, bool d) override { return d; }
    void WriteInteger(const std::string&, const std::string&, int32_t) override {
      throw Exception("the store is read-only");
    }
    void WriteBool(const std::string&, const std::string&, bool) override {}
  };
  // The boxes shown are gathered in boxes.Shown and checked by count and text below.
  TRecordedMessageBoxes boxes;
  TFormFileCompress form;
  form.SetStoreFactory([] { return std::make_unique<Failing>(); });
  form.SetupCompression(nullptr, FF_TIFF);
  // The read error is shown in one box, and setup still picks the TIFF page.
  ASSERT_EQ(boxes.Shown.size(), 1u);
  EXPECT_EQ(boxes.Shown[0].Text, QStringLiteral("value Q is not a string"));
  EXPECT_EQ(form.Pages()->currentWidget()->objectName(), QStringLiteral("tsTiff"));

  TFormFileCompressScript script([](TFormFileCompress&) { return true; });
  EXPECT_EQ(form.ShowModal(), QDialog::Accepted);
  // OK's write throws. A second box shows that error, and ShowModal still returns Accepted.
  ASSERT_EQ(boxes.Shown.size(), 2u);
  EXPECT_EQ(boxes.Shown[1].Text, QStringLiteral("the store is read-only"));
}

// The save command's option step: the compression window opened over the open save dialog.
TEST_F(SaveDialogTest, OptionsChosenWhileTheSaveDialogIsOpen) {
  auto dialog = MakeDialog();
  auto image = Image(IF_RGB24);
  TkelImageFileMgr& mgr = ImageFileMgr();
  // These hold the save command's stored options. The option handler loads them into the window
  // and takes them back only on OK.
  int compression = CP_NONE, quality = 100;
  bool interlaced = false;
  QObject::connect(dialog.get(), &TkelSaveDialog::OnTypeChange, [&](TkelSaveDialog* d) {
    const TkelSaveType type = SaveTypeAt(d->FilterIndex(), image->GetImageFormat());
    d->SetDefaultExt(type.Extension);
    d->SetOptionEnabled(type.OptionEnabled);
  });
  QObject::connect(dialog.get(), &TkelSaveDialog::OnOptionClick, [&](TkelSaveDialog* d) {
    // The compression window is parented to the open save dialog and runs modally over it.
    TFormFileCompress form(d);
    form.SetCompression(static_cast<uint8_t>(compression));
    form.SetInterlaced(interlaced);
    form.SetQuality(quality);
    // The format comes from the default extension the type handler has just set, with "." put in
    // front.
    form.SetupCompression(image.get(), mgr.FormatFromExtension("." + d->DefaultExt().toStdString()));
    if (form.ShowModal() == QDialog::Accepted) {
      compression = form.Compression();
      interlaced = form.Interlaced();
      quality = form.Quality();
    }
  });
  TFormFileCompressScript options([](TFormFileCompress& f) {
    // The JPEG page is expected because the save script chooses type 1 before clicking Option.
    EXPECT_EQ(f.Pages()->currentWidget()->objectName(), QStringLiteral("tsJpeg"));
    f.Button("rbJPEGProgressive")->click();
    f.QualitySpin()->setValue(60);
    return true;
  });
  TkelSaveDialogScript save([](TkelSaveDialog& d) {
    // The order matters: the type is chosen before Option is clicked, so the extension is set and
    // Option is enabled by the time of the click.
    d.ChooseFilter(1);
    d.selectFile(QStringLiteral("photo"));
    d.ClickOption();
    return true;
  });
  ASSERT_TRUE(dialog->Execute());
  EXPECT_EQ(options.Runs, 1);
  EXPECT_EQ(compression, CP_JPEGPROGRESSIVE);
  EXPECT_EQ(quality, 60);
  // The bare "photo" gets the jpg extension of type 1.
  EXPECT_EQ(dialog->FileName(), QDir(folder_.path()).filePath(QStringLiteral("photo.jpg")));
}

}  // namespace
