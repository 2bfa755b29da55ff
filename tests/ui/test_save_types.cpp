// The save-type table, the save dialog's filter and the file-name steps of a save, without widgets. The
// file manager is the oracle for the filter text and for which extension saves which format.
#include <gtest/gtest.h>

#include <QRegularExpression>
#include <string>

#include "formats/kelImageFileMgr.h"
#include "ui/kelSaveTypes.h"

namespace {

TEST(SaveTypes, TablePositions) {
  struct Case {
    int position;
    TkelImageFormat shown;
    TkelFileFormat format;
    const char* extension;
    bool option;
  };
  const Case cases[] = {
      {1, IF_RGB24, FF_JPEG, "jpg", true},  {2, IF_RGB24, FF_PNG, "png", true},
      {3, IF_GREY8, FF_SGI, "bw", true},    {3, IF_RGB24, FF_SGI, "rgb", true},
      {3, IF_RGB32, FF_SGI, "rgba", true},  {3, IF_RGBA32, FF_SGI, "rgba", true},
      {3, IF_PAL8, FF_SGI, "rgb", true},    {3, IF_BW, FF_SGI, "rgb", true},
      {4, IF_RGB24, FF_TIFF, "tif", true},  {5, IF_RGB24, FF_TARGA, "tga", true},
      {6, IF_RGB24, FF_BMP, "bmp", true},   {7, IF_RGB24, FF_DIB, "dib", true},
      {8, IF_RGB24, FF_PCX, "pcx", false},  {0, IF_RGB24, FF_GIF, "gif", true},
      {9, IF_RGB24, FF_GIF, "gif", true},   {20, IF_RGB24, FF_GIF, "gif", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "position " << c.position << ", colour format " << int(c.shown));
    const TkelSaveType t = SaveTypeAt(c.position, c.shown);
    EXPECT_EQ(t.Format, c.format);
    EXPECT_EQ(t.Extension.toStdString(), c.extension);
    EXPECT_EQ(t.OptionEnabled, c.option);
  }
}

// The save command finds the format again from "." + the default extension: every position of the
// dialog must lead back to its own format, and that format must be one the manager can write.
TEST(SaveTypes, EveryPositionSavesItsOwnWritableFormat) {
  TkelImageFileMgr mgr;
  for (int position = 1; position <= kSaveTypeCount; ++position) {
    for (TkelImageFormat shown : {IF_GREY8, IF_RGB24, IF_RGBA32}) {
      const TkelSaveType t = SaveTypeAt(position, shown);
      SCOPED_TRACE(t.Extension.toStdString());
      EXPECT_EQ(mgr.FormatFromExtension("." + t.Extension.toStdString()), t.Format);
      EXPECT_NE(mgr.CreateFormat(t.Format), nullptr);
    }
  }
}

TEST(SaveTypes, StoredPositionIsClamped) {
  for (auto [stored, used] : {std::pair{1, 1}, {8, 8}, {5, 5}, {0, 1}, {9, 1}, {20, 1}, {-3, 1}})
    EXPECT_EQ(ClampSaveFilterIndex(stored), used) << stored;
}

// The filter offers what the file manager would list for the same eight formats, and nothing else.
TEST(SaveTypes, FilterMatchesTheManagersTextForTheEightTypes) {
  TkelImageFileMgr mgr;
  uint32_t mask = 0;
  for (int position = 1; position <= kSaveTypeCount; ++position) mask |= 1u << SaveTypeAt(position, IF_RGB24).Format;
  mgr.SetEnabledFormats(mask);
  EXPECT_EQ(SaveDialogFilter(), mgr.GetFilter());

  const QStringList filters = FilterToNameFilters(QString::fromStdString(SaveDialogFilter()));
  ASSERT_EQ(filters.size(), kSaveTypeCount);
  EXPECT_FALSE(QString::fromStdString(SaveDialogFilter()).contains(QStringLiteral("*.ico")));
  // A file dialog reads the patterns from the last parentheses, blank-separated.
  static const QRegularExpression patterns(QStringLiteral("\\(([^()]*)\\)$"));
  for (int position = 1; position <= kSaveTypeCount; ++position) {
    const QString filter = filters[position - 1];
    const auto match = patterns.match(filter);
    ASSERT_TRUE(match.hasMatch()) << filter.toStdString();
    EXPECT_TRUE(match.captured(1).split(u' ').contains(QStringLiteral("*.") + SaveTypeAt(position, IF_RGB24).Extension))
        << filter.toStdString();
    EXPECT_FALSE(match.captured(1).contains(u',')) << filter.toStdString();
  }
}

TEST(SaveTypes, FilterConversion) {
  struct Case {
    const char* filter;
    QStringList expected;
  };
  const Case cases[] = {
      {"JPEG (*.jpg, *.jpeg)|*.jpg;*.jpeg|BMP (*.bmp)|*.bmp|", {"JPEG (*.jpg *.jpeg)", "BMP (*.bmp)"}},
      {"Plain|*.txt", {"Plain (*.txt)"}},                  // no final bar, no patterns in the name
      {"Odd|*.a; ;*.b;|Empty||Last", {"Odd (*.a *.b)"}},  // blank patterns and pairs without any dropped
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterToNameFilters(QString::fromLatin1(c.filter)), c.expected) << c.filter;
}

TEST(SaveTypes, FileNameSteps) {
  struct Case {
    const char* name;
    const char* ext;  // for ChangeFileExt
    const char* changed;
    const char* lowered;
    const char* folder;
  };
  const Case cases[] = {
      {"/home/Ann/Pictures/Scan.JPG", ".png", "/home/Ann/Pictures/Scan.png", "/home/Ann/Pictures/scan.jpg",
       "/home/Ann/Pictures"},
      {"/data/v1.2/Scan", ".tif", "/data/v1.2/Scan.tif", "/data/v1.2/scan", "/data/v1.2"},  // dot in a folder
      {"/tmp/a.b.C", ".bmp", "/tmp/a.b.bmp", "/tmp/a.b.c", "/tmp"},
      {"/tmp/scan.", ".rgb", "/tmp/scan.rgb", "/tmp/scan.", "/tmp"},
      {"/Scan.PNG", ".png", "/Scan.png", "/scan.png", "/"},
      {"Scan.JPG", ".png", "Scan.png", "scan.jpg", ""},
      {"/tmp/ÄRGER.TIF", ".tif", "/tmp/ÄRGER.tif", "/tmp/ärger.tif", "/tmp"},
      {"/tmp/scan.jpg", "", "/tmp/scan", "/tmp/scan.jpg", "/tmp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QString name = QString::fromUtf8(c.name);
    EXPECT_EQ(ChangeFileExt(name, QString::fromLatin1(c.ext)).toStdString(), c.changed);
    EXPECT_EQ(LowerCaseFileName(name).toStdString(), c.lowered);
    EXPECT_EQ(ExtractFileDir(name).toStdString(), c.folder);
  }
  // The save command's two steps together.
  EXPECT_EQ(ChangeFileExt(LowerCaseFileName(QStringLiteral("/home/Ann/Scan.JPG")), QStringLiteral(".png")),
            QStringLiteral("/home/Ann/scan.png"));
}

}  // namespace
