// The channel child window: its naming and numbering rules, fitting to the image, Bayer per window, auto
// save checked against ImageMagick, and the settings it leaves behind.
#include <gtest/gtest.h>

#include <cstring>
#include <cerrno>
#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>
#include <thread>

#include <QMdiArea>
#include <QMdiSubWindow>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/UFormChild.h"
#include "app_test_util.h"
#include "grabber/MultiCam.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"
#include "platform/registry.h"
#include "ui/qt_test_app.h"

using namespace apptest;
using namespace lumora;

namespace {

// Fixture of the tests that build TFormChild windows; SetUpTestSuite runs once before them and
// selects the capture application deliverable.
class FormChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    TestApp();
    SetDeliverable(TKelDeliverable::CaptureApplication);
  }

  // A child shown in the document area Area of the given size, as the main window shows it.
  static std::pair<TFormChild*, QMdiSubWindow*> ShowChildIn(QMdiArea& Area, QSize Size) {
    Area.resize(Size);
    // addSubWindow puts the child under a subwindow owned by Area, so the area's destruction
    // deletes both, and callers never delete the returned pointers.
    auto* child = new TFormChild;
    QMdiSubWindow* sub = Area.addSubWindow(child);
    Area.show();
    sub->show();
    return {child, sub};
  }
};

}  // namespace

// Numbers 0 to 999999 are padded to seven digits, longer numbers and negatives are printed as they
// are, and a file name is folder, prefix, number and ".bmp".
TEST(ChildRules, NumberTextAndFileName) {
  const struct {
    int64_t index;
    const char* text;
  } cases[] = {
      {0, "0000000"},        {7, "0000007"},         {42, "0000042"},      {999999, "0999999"},
      {1000000, "1000000"},  {12345678, "12345678"}, {-3, "-3"},           {INT64_C(1) << 40, "1099511627776"},
  };
  for (const auto& c : cases) EXPECT_EQ(AutoSaveNumberText(c.index), c.text) << c.index;
  EXPECT_EQ(AutoSaveFileName("/shots/", "Image", 42), "/shots/Image0000042.bmp");
  EXPECT_EQ(AutoSaveFileName("/shots/", "", -3), "/shots/-3.bmp");
}

TEST(ChildRules, HighestAndFreeNumbersOfAFolder) {
  ScratchDir dir("numbers");
  const std::string folder = dir.folder();
  const auto touch = [&](const std::string& name) { std::ofstream(dir.path() / name) << "x"; };
  // Only prefix, digits and ".bmp" form a series file: the .txt, the "00000x1", the other prefix,
  // "Image.bmp" and "Image-3.bmp" are all ignored, so Image's highest is 12345678.
  for (const char* name : {"Image0000001.bmp", "Image0000002.bmp", "Image0000003.bmp", "Image0000009.bmp",
                           "Image12345678.bmp", "Image0000010.txt", "Image00000x1.bmp", "Other0099999.bmp",
                           "Image.bmp", "Image-3.bmp"})
    touch(name);
  fs::create_directories(dir.path() / "Image0099999.bmp");  // a folder is no file of the series
  EXPECT_EQ(HighestAutoSaveNumber(folder, "Image"), 12345678);
  EXPECT_EQ(HighestAutoSaveNumber(folder, "Other"), 99999);
  EXPECT_EQ(HighestAutoSaveNumber(folder, "None"), 0);
  EXPECT_EQ(HighestAutoSaveNumber(folder + "missing/", "Image"), 0) << "no folder: no files";
  fs::create_directories(dir.path() / "sub");
  touch("sub/In0000004.bmp");
  EXPECT_EQ(HighestAutoSaveNumber(folder, "sub/In"), 4) << "a prefix with a folder part";
  // Names auto save never writes, and another window's series that begins with this one's prefix.
  for (const char* name : {"cam100000012.bmp", "cam1123.bmp", "cam10000002.bmp", "Image20000006.bmp"}) touch(name);
  // For cam1, "cam100000012" would need eight digits with a leading zero and "cam1123" has three,
  // numbers auto save never writes, so only cam10000002.bmp counts, giving 2.
  EXPECT_EQ(HighestAutoSaveNumber(folder, "cam1"), 2) << "cam10's 12th file, and a number auto save never writes";
  // The third argument names other windows' folder and prefix; Image20000006.bmp parses as Image2
  // plus 0000006, so it is left to Image2.
  EXPECT_EQ(HighestAutoSaveNumber(folder, "Image", {folder + "Image", folder + "Image2"}), 12345678)
      << "Image20000006.bmp is Image2's";
  EXPECT_EQ(HighestAutoSaveNumber(folder, "Image"), 20000006) << "without a window saving as Image2";

  const struct {
    int64_t from;
    int64_t free;
    const char* why;
  } cases[] = {
      {4, 4, "not taken"},
      {1, 4, "the first gap after a series"},
      {3, 4, "the last of a series"},
      {9, 10, "a single file"},
      {0, 0, "below the series"},
  };
  // The folder holds Image 1, 2, 3 and 9: from 1 or 3 the search runs to the gap at 4, from 9 it
  // gives 10, and 0 is returned as it is.
  for (const auto& c : cases) EXPECT_EQ(FreeAutoSaveNumber(folder, "Image", c.from), c.free) << c.why;
  // A thousand consecutive files check that the search walks past a long series and doesn't stop
  // after a few tries.
  for (int n = 1; n <= 1000; ++n) touch("Long" + AutoSaveNumberText(n) + ".bmp");
  EXPECT_EQ(FreeAutoSaveNumber(folder, "Long", 1), 1001) << "a long series";
  EXPECT_EQ(FreeAutoSaveNumber(folder, "Long", 700), 1001);

  // Files the user agreed to replace: only those written before the agreement.
  const auto agreed = fs::file_time_type::clock::now();
  // Files written before the agreed time may be replaced: from 1 the hour-old file 1 is free; from
  // 2, file 2 is newer and kept, and file 3, now an hour old, is returned.
  fs::last_write_time(dir.path() / "Image0000001.bmp", agreed - std::chrono::hours(1));
  fs::last_write_time(dir.path() / "Image0000002.bmp", agreed + std::chrono::seconds(1));
  EXPECT_EQ(FreeAutoSaveNumber(folder, "Image", 1, agreed), 1) << "written before: replaced";
  fs::last_write_time(dir.path() / "Image0000003.bmp", agreed - std::chrono::hours(1));
  EXPECT_EQ(FreeAutoSaveNumber(folder, "Image", 2, agreed), 3) << "written after: kept";
}

TEST(ChildRules, CaptionCutsTheFileNameAtItsExtension) {
  const struct {
    const char* file;
    const char* connector;
    const char* caption;
    const char* why;
  } cases[] = {
      {"C:\\Cams\\jai.cam", "M", "C:\\Cams\\jai (M)", "a Windows path has no '/'"},
      {"/home/u/.cams/jai.cam", "A", "/home/u/.cams/jai (A)", "a dot in a folder name is kept"},
      {"/opt/cams.d/KBC640B", "C0", " (C0)", "no dot in the file name: nothing before the connector"},
      {"KBM640", "M", " (M)", "no dot at all"},
      {"/c/a.b.cam", "X", "/c/a (X)", "cut at the first dot of the name"},
      {"", "M", " (M)", "no camera file"},
  };
  // The caption is the path up to the first dot of its last '/'-separated part, then the connector
  // in parentheses; a part without a dot contributes nothing.
  for (const auto& c : cases) EXPECT_EQ(ChildCaption(c.file, c.connector), c.caption) << c.why;
}

TEST(ChildRules, FitDivisorAndRounding) {
  // The smallest whole divisor up to seven is chosen: 1600x1200 in 800x500 needs 3 (533x400),
  // since 2 still leaves 600 rows; 5600x3500 fits exactly at 7.
  EXPECT_EQ(FitDivisor(1600, 1200, 800, 500), 3);
  EXPECT_EQ(FitDivisor(640, 480, 1024, 700), 1);
  EXPECT_EQ(FitDivisor(0, 0, 800, 500), 0) << "only an empty image fits with 0";
  EXPECT_EQ(FitDivisor(5600, 3500, 800, 500), 7);
  EXPECT_EQ(FitDivisor(5601, 100, 800, 500), std::nullopt) << "more than seven times the client width";
  EXPECT_EQ(FitDivisor(10, 10, 0, 0), std::nullopt) << "a collapsed client area fits nothing";
  // Halves round to even: 533.33 gives 533, 2.5 gives 2 and 3.5 gives 4.
  EXPECT_EQ(RoundEven(1600.0 / 3), 533);
  EXPECT_EQ(RoundEven(2.5), 2);
  EXPECT_EQ(RoundEven(3.5), 4);
}

TEST(ChildRules, AutoPathKeepsOneSeparatorAndDefaultsForEmpty) {
  EXPECT_EQ(NormalisedAutoPath("/out"), "/out/");
  EXPECT_EQ(NormalisedAutoPath("/out/"), "/out/");
  const std::string def = DefaultAutoPath();
  ASSERT_FALSE(def.empty());
  EXPECT_EQ(def.back(), '/');
  EXPECT_TRUE(fs::is_directory(def)) << def;
  EXPECT_EQ(NormalisedAutoPath(""), def) << "an empty folder means the default, never the current directory";
}

TEST_F(FormChild, CreationDefaults) {
  TFormChild child;
  EXPECT_EQ(child.windowTitle(), "FormChild");
  EXPECT_FALSE(child.AutoSave);
  EXPECT_EQ(child.AutoIndex, 1);
  EXPECT_EQ(child.LastIndex, 0);
  EXPECT_EQ(child.AutoPrefix, "Image") << "the stored default, also before any settings are read";
  EXPECT_EQ(child.AutoPath, DefaultAutoPath());
  EXPECT_EQ(child.GetBayerMode(), 0);
  EXPECT_EQ(child.BayerColor(), nullptr);
  EXPECT_EQ(child.GetScale(), 1.0);
}

TEST_F(FormChild, FrameImagesAndTheBayerResultKeepTheirPlaces) {
  TFormChild child;
  // Asking before any image exists adds exactly one empty image, and index 0 then returns that
  // same image.
  TkelImage* shown = child.GetFrameImage(-1);
  ASSERT_NE(shown, nullptr) << "an empty list gets one empty image";
  EXPECT_EQ(child.MultiImageCtrl()->ImageCount(), 1);
  EXPECT_TRUE(shown->IsEmpty());
  EXPECT_EQ(child.GetFrameImage(0), shown);

  // Bayer chosen before the surfaces exist: its result still is entry 5, the surfaces keep 0 to 4.
  child.SetBayerMode(2);
  TkelImageColor* converter = child.BayerColor();
  ASSERT_NE(converter, nullptr);
  EXPECT_EQ(child.MultiImageCtrl()->ImageCount(), 6);
  EXPECT_EQ(child.BayerImage(), child.MultiImageCtrl()->GetImageAt(5));
  EXPECT_EQ(converter->GetResultImage(), child.BayerImage());
  for (int i = 0; i < TFormChild::kSurfaceCount; ++i) EXPECT_NE(child.GetFrameImage(i), child.BayerImage()) << i;

  // A repeated mode or another pattern keeps the one converter; mode 0 drops the converter but not
  // its result image.
  child.SetBayerMode(2);
  EXPECT_EQ(child.BayerColor(), converter) << "the same mode twice makes one converter";
  child.SetBayerMode(3);
  EXPECT_EQ(child.BayerColor(), converter);
  EXPECT_EQ(child.GetBayerMode(), 3);
  child.SetBayerMode(0);
  EXPECT_EQ(child.BayerColor(), nullptr);
  EXPECT_EQ(child.MultiImageCtrl()->ImageCount(), 6) << "entry 5 stays";
}

// The colour picture takes its shape and memory when Bayer mode comes on for surfaces that have theirs, and when
// the channel opens again, not in the first frame's hand-over: the frame converts into the memory made before it.
TEST_F(FormChild, TheBayerPictureIsReadyBeforeTheFirstFrame) {
  TFormChild child;
  // Every surface is shaped 37x11 in 8-bit grey before Bayer comes on, so SetBayerMode can shape
  // the 24-bit result at once.
  for (int i = 0; i < TFormChild::kSurfaceCount; ++i) ShapeSurface(*child.GetFrameImage(i), 37, 11);
  child.SetBayerMode(1);
  TkelImage* colour = child.BayerImage();
  ASSERT_NE(colour, nullptr);
  EXPECT_EQ(colour->Width(), 37);
  EXPECT_EQ(std::abs(colour->Height()), 11);
  EXPECT_EQ(colour->BitCount(), 24);
  // The pixel pointer is kept to prove that FrameArrived converts into this memory and doesn't
  // allocate anew.
  const uint8_t* before = colour->Bits();
  ASSERT_NE(before, nullptr);
  FillSurface(*child.GetFrameImage(0), 1);
  child.FrameArrived(0, 0);
  EXPECT_EQ(child.MultiImageCtrl()->CurrentImage(), colour);
  EXPECT_EQ(colour->Bits(), before) << "no new memory in the hand-over";

  // Another pattern chosen while the channel stands still: the frame shown, and saved from the window, stays.
  const auto converted = PixelsTopDown(*colour);
  // The conversion must not be all black, or the equality checks below would also pass for a
  // cleared picture.
  ASSERT_NE(std::count(converted.begin(), converted.end(), 0), static_cast<std::ptrdiff_t>(converted.size()));
  child.SetBayerMode(2);
  EXPECT_EQ(child.MultiImageCtrl()->CurrentImage(), colour);
  EXPECT_EQ(PixelsTopDown(*colour), converted);
  // So does None and a pattern again, and the channel opened again on a camera of the same size.
  child.SetBayerMode(0);
  child.SetBayerMode(1);
  EXPECT_EQ(child.MultiImageCtrl()->CurrentImage(), colour);
  EXPECT_EQ(PixelsTopDown(*colour), converted);
  // ChannelShaped with surfaces of unchanged size keeps both the picture and its pixels.
  child.ChannelShaped();
  EXPECT_EQ(child.MultiImageCtrl()->CurrentImage(), colour);
  EXPECT_EQ(PixelsTopDown(*colour), converted);

  // Surfaces of another size (the channel opened again on another camera): prepared again.
  for (int i = 0; i < TFormChild::kSurfaceCount; ++i) ShapeSurface(*child.GetFrameImage(i), 20, 6);
  child.ChannelShaped();
  EXPECT_EQ(colour->Width(), 20);
  EXPECT_EQ(std::abs(colour->Height()), 6);
}

TEST_F(FormChild, FitsToTheMainClientArea) {
  QWidget mainClient;
  mainClient.resize(800, 500);
  QMdiArea area;
  const auto [child, sub] = ShowChildIn(area, QSize(1200, 900));
  // The child fits against MainClient, here 800x500, not against the larger MDI area.
  child->MainClient = &mainClient;
  int activations = 0;
  child->OnChildActivate = [&](TFormChild* c) {
    EXPECT_EQ(c, child);
    ++activations;
  };

  // Shaping the shown surface raises the control's change, which fits the window.
  ShapeSurface(*child->GetFrameImage(0), 1600, 1200);
  // 1600x1200 needs divisor 3 to fit 800x500, giving scale 1/3 and a client of RoundEven(533.33)
  // by 400; the scroll ranges equal the scaled size.
  EXPECT_DOUBLE_EQ(child->GetScale(), 1.0 / 3);
  EXPECT_EQ(child->ClientSize(), QSize(533, 400));
  EXPECT_EQ(child->HorzRange(), 533);
  EXPECT_EQ(child->VertRange(), 400);
  EXPECT_GE(activations, 1) << "a refitted window becomes the active one";

  mainClient.resize(1024, 700);
  // Against 1024x700 a 640x480 image fits whole: divisor 1, scale 1.
  ShapeSurface(*child->GetFrameImage(0), 640, 480);
  EXPECT_DOUBLE_EQ(child->GetScale(), 1.0);
  EXPECT_EQ(child->ClientSize(), QSize(640, 480));

  // A minimised window gets the new scale but keeps its size.
  sub->showMinimized();
  const QSize minimised = sub->size();
  // 2048x1400 needs divisor 2 against 1024x700, so the scale becomes 0.5 while the minimised size
  // stays.
  ShapeSurface(*child->GetFrameImage(0), 2048, 1400);
  EXPECT_DOUBLE_EQ(child->GetScale(), 0.5);
  EXPECT_EQ(sub->size(), minimised);

  // More than seven times the client area: the scale stays.
  sub->showNormal();
  // 8000 is more than seven times 1024, so no divisor exists and the earlier 0.5 is kept.
  ShapeSurface(*child->GetFrameImage(0), 8000, 100);
  EXPECT_DOUBLE_EQ(child->GetScale(), 0.5);
}

TEST_F(FormChild, EveryPartOfTheWindowIsPainted) {
  QMdiArea area;
  const auto [child, sub] = ShowChildIn(area, QSize(900, 700));
  ShapeSurface(*child->GetFrameImage(0), 64, 48);
  FillSurface(*child->GetFrameImage(0), 1);
  // Whatever nobody paints keeps the colour the picture was filled with first.
  const QColor unpainted(255, 0, 255);
  // Renders the whole area over a magenta pixmap and counts the pixels still magenta, those that
  // the area, subwindow and child left unpainted.
  const auto unpaintedPixels = [&] {
    QPixmap picture(area.size());
    picture.fill(unpainted);
    area.render(&picture);
    const QImage image = picture.toImage();
    int count = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) count += image.pixelColor(x, y) == unpainted;
    return count;
  };
  const struct {
    QSize size;
    bool fit;
    const char* why;
  } cases[] = {
      {QSize(400, 300), false, "larger than the image at actual size"},
      {QSize(400, 300), true, "fitted, the image keeping its shape"},
      {QSize(120, 90), false, "smaller than the image: scroll bars"},
      {QSize(700, 600), false, "larger again (a tiled window)"},
  };
  // Each case sets the fit mode and resizes the subwindow, then requires full coverage for client
  // areas both larger and smaller than the 64x48 image.
  for (const auto& c : cases) {
    child->SetFitToWindow(c.fit);
    sub->resize(c.size);
    EXPECT_EQ(unpaintedPixels(), 0) << c.why;
  }
}

TEST_F(FormChild, ScaleAndFitToWindow) {
  QMdiArea area;
  const auto [child, sub] = ShowChildIn(area, QSize(1200, 900));
  ShapeSurface(*child->GetFrameImage(0), 400, 300);

  // At scale 0.5 the 400x300 image shows as 200x150, and the scroll ranges equal that size.
  child->SetScale(0.5);
  EXPECT_EQ(child->ClientSize(), QSize(200, 150));
  EXPECT_EQ(child->HorzRange(), 200);
  EXPECT_EQ(child->VertRange(), 150);

  // Once fitting, the control scales to its client area, and both scroll ranges drop to 0 because
  // nothing needs scrolling.
  sub->resize(sub->size() + QSize(100, 20));
  child->SetFitToWindow(true);
  EXPECT_EQ(child->HorzRange(), 0);
  EXPECT_EQ(child->VertRange(), 0);
  EXPECT_TRUE(child->MultiImageCtrl()->ScaleToFit());
  const double fit = child->GetScale();
  // The client size follows the fitted scale through RoundEven on each side.
  EXPECT_EQ(child->ClientSize(), QSize(RoundEven(400 * fit), RoundEven(300 * fit)));

  child->SetFitToWindow(false);
  // Leaving fit mode with scale 2 scrolls over 800x600.
  child->SetScale(2.0);
  EXPECT_EQ(child->HorzRange(), 800);
  EXPECT_EQ(child->VertRange(), 600);
}

TEST_F(FormChild, AutoSaveWritesNumberedFilesWithTheFramesPixels) {
  ScratchDir dir("child-save");
  TFormChild child;
  for (int i = 0; i < TFormChild::kSurfaceCount; ++i) ShapeSurface(*child.GetFrameImage(i), 37, 11);
  child.AutoSave = true;
  child.SetAutoPath(dir.path().string());
  EXPECT_EQ(child.AutoPath, dir.folder());
  child.AutoPrefix = "Cam";
  // A frame's number is AutoIndex plus its frame count, so counts 0 to 2 are saved as Cam0000009
  // to Cam0000011.
  child.AutoIndex = 9;

  for (int count = 0; count < 3; ++count) {
    TkelImage* surface = child.GetFrameImage(count % TFormChild::kSurfaceCount);
    FillSurface(*surface, count);
    child.FrameArrived(count % TFormChild::kSurfaceCount, count);
    EXPECT_EQ(child.LastIndex, 9 + count);
    const fs::path file = dir.path() / ("Cam" + AutoSaveNumberText(9 + count) + ".bmp");
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(DecodeWithImageMagick(file, "gray"), PixelsTopDown(*surface)) << file;
  }
  EXPECT_EQ(child.AutoSaveFailures(), 0);

  // Bayer on: the saved file is the colour conversion, as ImageMagick reads it.
  child.SetBayerMode(1);
  TkelImage* surface = child.GetFrameImage(0);
  FillSurface(*surface, 5);
  // Count 10 gives 9 + 10 = 19, so the colour frame lands in Cam0000019.bmp.
  child.FrameArrived(0, 10);
  EXPECT_EQ(child.MultiImageCtrl()->CurrentImage(), child.BayerImage());
  const fs::path colour = dir.path() / "Cam0000019.bmp";
  ASSERT_TRUE(fs::exists(colour));
  const auto decoded = DecodeWithImageMagick(colour, "rgb");
  // 37 x 11 pixels at three bytes each make 1221 bytes.
  EXPECT_EQ(decoded.size(), 37u * 11u * 3u);
  EXPECT_EQ(decoded, PixelsTopDown(*child.BayerImage()));

  // Bayer off again: the next frame shows and saves the surface.
  child.SetBayerMode(0);
  FillSurface(*child.GetFrameImage(1), 6);
  // Count 11 gives Cam0000020.bmp, now saved in grey from surface 1.
  child.FrameArrived(1, 11);
  EXPECT_EQ(child.MultiImageCtrl()->CurrentImage(), child.GetFrameImage(1));
  EXPECT_EQ(DecodeWithImageMagick(dir.path() / "Cam0000020.bmp", "gray"), PixelsTopDown(*child.GetFrameImage(1)));
}

TEST_F(FormChild, FramesAreNumberedWithinTheirRunAndNeverOverAFile) {
  ScratchDir dir("child-runs");
  TFormChild child;
  for (int i = 0; i < TFormChild::kSurfaceCount; ++i) ShapeSurface(*child.GetFrameImage(i), 8, 8);
  child.AutoSave = true;
  child.SetAutoPath(dir.path().string());
  child.AutoPrefix = "R";
  const auto file = [&](int64_t n) { return dir.path() / ("R" + AutoSaveNumberText(n) + ".bmp"); };
  // Fills the surface that the count selects, modulo the surface count, hands it over under that
  // count and returns the number it was saved under.
  const auto frame = [&](int32_t count) {
    FillSurface(*child.GetFrameImage(count % TFormChild::kSurfaceCount), count);
    child.FrameArrived(count % TFormChild::kSurfaceCount, count);
    return child.LastIndex;
  };

  const struct {
    int32_t count;
    int64_t setIndex;  // AutoIndex set before the frame (0: left alone)
    int64_t number;
    const char* why;
  } steps[] = {
      {0, 0, 1, "a run from AutoIndex 1"},
      {1, 0, 2, ""},
      {3, 0, 4, "a frame lost in between"},
      {4, 5, 5, "renumbered after a stop, a frame still on its way keeps its run's base"},
      {0, 0, 6, "the next run starts from AutoIndex 5, whose file is there: the next free number"},
      {1, 0, 7, ""},
      {0, 20, 20, "a snap from a new AutoIndex"},
      {0, 0, 21, "the next snap: its number is taken"},
      {0, 1, 8, "from 1 again: past the files there, never over one"},
  };
  // The steps depend on the files that earlier steps left: the run restarted at AutoIndex 5 finds
  // R0000005.bmp and moves to 6, and the second snap finds 20 taken and uses 21.
  for (const auto& s : steps) {
    if (s.setIndex != 0) child.AutoIndex = s.setIndex;
    EXPECT_EQ(frame(s.count), s.number) << s.why;
    EXPECT_TRUE(fs::exists(file(s.number))) << s.why;
  }
  // Every file holds the frame saved first under its number: none was written twice.
  for (const auto& s : steps) {
    // Each file is compared with a fresh 8x8 image, 64 bytes, filled for the same count, so an
    // overwrite by a frame of another count would show.
    std::vector<uint8_t> pixels = DecodeWithImageMagick(file(s.number), "gray");
    ASSERT_EQ(pixels.size(), 64u);
    TkelImage expected;
    ShapeSurface(expected, 8, 8);
    FillSurface(expected, s.count);
    EXPECT_EQ(pixels, PixelsTopDown(expected)) << s.number;
  }
  EXPECT_EQ(child.NextAutoIndex(), 9) << "past the last file saved";
}

// Another program (another Lumora auto saving into the same folder) takes a frame's free number while the
// frame is being written: its file stays, and the frame goes to the next free number. The other program is a
// thread that makes the file as soon as the save's temporary file appears; a large frame gives it time.
TEST_F(FormChild, AFrameWhoseNumberIsTakenDuringItsSaveGoesToTheNext) {
  bool raced = false;
  // The race depends on timing, so up to five attempts run, each with a fresh folder and child,
  // until the other writer gets in.
  for (int attempt = 0; attempt < 5 && !raced; ++attempt) {
    ScratchDir dir("child-race");
    TFormChild child;
    for (int i = 0; i < TFormChild::kSurfaceCount; ++i) ShapeSurface(*child.GetFrameImage(i), 2048, 2048);
    FillSurface(*child.GetFrameImage(0), 7);
    child.AutoSave = true;
    child.SetAutoPath(dir.path().string());
    child.AutoPrefix = "Race";
    const fs::path first = dir.path() / ("Race" + AutoSaveNumberText(1) + ".bmp");
    // inotify reports files created in the folder; IN_CLOEXEC keeps the descriptor out of
    // processes the test starts.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, dir.path().c_str(), IN_CREATE), 0);
    std::thread other([&] {
      // The buffer is aligned for inotify_event because events are read in place through
      // reinterpret_cast.
      alignas(inotify_event) char events[4096];
      for (;;) {
        const ssize_t n = ::read(watch, events, sizeof events);
        // A failed or empty read ends the thread without racing.
        if (n <= 0) return;
        for (ssize_t at = 0; at < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(events + at);
          // Each event is followed by a name of len bytes, so the next event starts
          // sizeof(inotify_event) + len bytes further on.
          at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
          // Only a created name starting with ".Race", the save's hidden temporary file, triggers
          // the other writer; rfind at position 0 tests the prefix.
          if (e->len == 0 || std::string(e->name).rfind(".Race", 0) != 0) continue;
          // O_EXCL creates Race0000001.bmp only if it is absent; raced is set only when all five
          // bytes were written.
          const int fd = ::open(first.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
          if (fd >= 0) {
            raced = ::write(fd, "OTHER", 5) == 5;
            ::close(fd);
          }
          // The thread acts on the first matching event and then ends.
          return;
        }
      }
    });
    // The save runs on this thread while the watcher may take number 1 under it.
    child.FrameArrived(0, 0);
    other.join();
    ::close(watch);
    if (!raced) continue;  // the save was done before the other program came: try again
    EXPECT_EQ(child.AutoSaveFailures(), 0);
    // With number 1 taken during the save, no failure is counted and the frame reports 2.
    EXPECT_EQ(child.LastIndex, 2);
    std::ifstream in(first, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "OTHER") << "the other program's file stays";
    const fs::path second = dir.path() / ("Race" + AutoSaveNumberText(2) + ".bmp");
    EXPECT_EQ(DecodeWithImageMagick(second, "gray"), PixelsTopDown(*child.GetFrameImage(0)))
        << "the frame, under the next number";
  }
  EXPECT_TRUE(raced) << "the other program never made its file during a save";
}

// Every start of auto save clears its folder of the temporary files that killed saves left (here of a
// process that has ended); while auto save goes on, its saves do not look again.
TEST_F(FormChild, EachStartOfAutoSaveClearsWhatKilledSavesLeft) {
  ScratchDir dir("child-sweep");
  TFormChild child;
  ShapeSurface(*child.GetFrameImage(0), 8, 8);
  child.AutoSave = true;
  child.SetAutoPath(dir.path().string());
  // A child that exits at once and is reaped leaves the pid of a process known to have ended, and
  // the temporary names embed that pid.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ::waitpid(ended, nullptr, 0);
  const auto left = [&](int n) {
    // Each left-over file follows the save's temporary naming: a dot, the final name, the pid, a
    // counter and a suffix.
    const fs::path file = dir.path() / (".Image0000001.bmp." + std::to_string(ended) + "." + std::to_string(n) + ".5f.tmp");
    std::ofstream(file) << "partial";
    // Untouched for longer than the ten minutes a sweep waits before it takes a file.
    fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::minutes(11));
    return file;
  };
  const fs::path first = left(1);
  // The first frame with auto save on sweeps the folder and removes the old file.
  child.FrameArrived(0, 1);
  EXPECT_FALSE(fs::exists(first));
  const fs::path second = left(2);
  child.FrameArrived(0, 2);
  EXPECT_TRUE(fs::exists(second)) << "auto save goes on without looking again";
  child.AutoSave = false;
  // A frame while auto save is off leaves the folder alone.
  child.FrameArrived(0, 3);
  EXPECT_TRUE(fs::exists(second));
  child.AutoSave = true;
  child.FrameArrived(0, 4);
  EXPECT_FALSE(fs::exists(second)) << "auto save started again";
  EXPECT_EQ(child.AutoSaveFailures(), 0);
}

TEST_F(FormChild, FailedAutoSavesAreCountedAndAcquisitionGoesOn) {
  ScratchDir dir("child-fail");
  TFormChild child;
  ShapeSurface(*child.GetFrameImage(0), 8, 8);
  int reported = 0;
  std::vector<std::pair<std::string, std::string>> told;
  child.OnAutoSaveFailure = [&](TFormChild*) { ++reported; };
  child.OnAutoSaveSeriesFailure = [&](TFormChild*, const std::string& file, const std::string& reason) {
    told.emplace_back(file, reason);
  };
  child.AutoSave = true;
  const fs::path missing = dir.path() / "missing" / "folder";
  // The folder doesn't exist, so every save fails with ENOENT.
  child.SetAutoPath(missing.string());
  child.FrameArrived(0, 0);
  child.FrameArrived(0, 1);
  // Both failures are counted and reported through OnAutoSaveFailure, while LastIndex still
  // reaches 2, AutoIndex 1 plus count 1.
  EXPECT_EQ(child.AutoSaveFailures(), 2);
  EXPECT_EQ(reported, 2);
  EXPECT_EQ(child.LastIndex, 2) << "numbering goes on";
  using Told = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(told, (Told{{(missing / "Image0000001.bmp").string(), std::strerror(ENOENT)}}))
      << "the first failure of the series tells why, once";

  // In a real folder, count 2 saves Image0000003.bmp (1 + 2) and the failure count stays at 2.
  child.SetAutoPath(dir.path().string());
  child.FrameArrived(0, 2);
  EXPECT_EQ(child.AutoSaveFailures(), 2);
  EXPECT_TRUE(fs::exists(dir.path() / "Image0000003.bmp"));
  child.SetAutoPath(missing.string());
  child.FrameArrived(0, 3);
  EXPECT_EQ(told.size(), 2u) << "a frame saved ended the series: the next failure is told again";
}

TEST_F(FormChild, DestructionWritesItsValuesOnlyIntoAnExistingChannelKey) {
  // The settings key of board index 1, channel index 2, below the settings root.
  const std::string key = SettingsRootKey() + "1\\2\\";
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    // Erasing board 1's section makes the first destruction start without the key.
    reg.EraseSection(SettingsRootKey() + "1");
  }
  TkelMultiCam multiCam;
  const auto make = [&] {
    auto* child = new TFormChild;
    child->MultiCam = &multiCam;
    child->BoardIndex = 1;
    child->ChannelIndex = 2;
    child->AutoSave = true;
    child->AutoIndex = (INT64_C(1) << 32) + 77;  // only the low 32 bits are stored
    child->SetBayerMode(4);
    return child;
  };

  // Destroying a child while the key is absent writes nothing and doesn't create the key.
  delete make();
  EXPECT_FALSE(TRegIniFile(HKEY_LOCAL_MACHINE).KeyExists(key)) << "no key: nothing is written, nothing created";

  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(key, true));
    // The key is created holding only AutoPath, which the destructor must leave as it is.
    reg.WriteString("", "AutoPath", "/kept/");
  }
  // With saving turned off in TkelMultiCam, the key exists but no values are written.
  multiCam.SetSaveSettings(false);
  delete make();
  EXPECT_FALSE(TRegIniFile(HKEY_LOCAL_MACHINE).ValueExists(key, "AutoSave")) << "settings saving is off";

  multiCam.SetSaveSettings(true);
  delete make();
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  ASSERT_TRUE(reg.OpenKey(key, false));
  // AutoIndex (2^32) + 77 is stored as its low 32 bits, "77", and Bayer mode 4 as "4".
  EXPECT_EQ(reg.ReadString("", "AutoSave", ""), "1");
  EXPECT_EQ(reg.ReadString("", "AutoIndex", ""), "77");
  EXPECT_EQ(reg.ReadString("", "BayerMode", ""), "4");
  EXPECT_EQ(reg.ReadString("", "AutoPath", ""), "/kept/") << "the dialog's values are not the window's to write";
}
