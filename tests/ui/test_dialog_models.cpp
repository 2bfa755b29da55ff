// The configuration dialogs' logic without widgets: channel and family tables, the camera-file header and
// folder scan, the trigger choices per board, the exposure slider's scale, and the serial camera's small
// conversions.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <sys/stat.h>

#include <cmath>

#include "ui/UCamera.h"
#include "ui/UExposure.h"
#include "ui/UOpenBoard.h"
#include "ui/USVSCamera.h"
#include "ui/UTrigger.h"

namespace {

// Codes and Captions each pull out one field, so a whole choice list compares in one EXPECT_EQ.
std::vector<int32_t> Codes(const std::vector<TCodeChoice>& list) {
  std::vector<int32_t> codes;
  for (const TCodeChoice& c : list) codes.push_back(c.Code);
  return codes;
}
QStringList Captions(const std::vector<TCodeChoice>& list) {
  QStringList captions;
  for (const TCodeChoice& c : list) captions << c.Caption;
  return captions;
}

// An in-memory QBuffer, opened read-only, lets ParseCameraHeader read the text as if it were a
// file. The family defaults to EXPERT.
std::optional<TCameraHeader> Parse(const QByteArray& text, const QString& family = "EXPERT") {
  QBuffer buffer;
  buffer.setData(text);
  buffer.open(QIODevice::ReadOnly);
  return ParseCameraHeader(buffer, family);
}

// The parent folder is made first. QFile closes and flushes when it goes out of scope, so the
// contents are on disk before any scan. An ASSERT here returns only from this helper.
void WriteFile(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(text);
}

// A minimal camera file: the three header markers in comment lines, then a 640 x 480 size.
QByteArray CamFile(const char* model, const char* config, const char* families) {
  return QByteArray("; Camera Model: ") + model + "\n; Camera Configuration: " + config + "\n; MPF: " + families +
         "\nWidth = 640\nHeight = 480\n";
}

}  // namespace

TEST(BoardDialogModel, ChannelsAndPortsByBoardType) {
  // Type 7 has one channel and type 8 has three. Every other type listed has none.
  EXPECT_EQ(ChannelsForBoardType(7), (std::vector<TChannelChoice>{{"MonoCam", 0x8009FFFF}}));
  EXPECT_EQ(ChannelsForBoardType(8), (std::vector<TChannelChoice>{
                                         {"MonoCam", 0x800AFFFF}, {"DuoCam A", 0x800BFFFF}, {"DuoCam B", 0x800CFFFF}}));
  for (int32_t type : {-1, 0, 1, 2, 3, 4, 5, 6, 9}) EXPECT_TRUE(ChannelsForBoardType(type).empty()) << type;
  // Bits 16 to 23 are the channel index the caller records.
  EXPECT_EQ((ChannelsForBoardType(8)[2].ChannelId >> 16) & 255, 12u);
  // Nine numbered ports, then a final "None" entry.
  EXPECT_EQ(BoardDialogPortNames(),
            QStringList({"COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9", "None"}));
}

TEST(CameraCatalogue, FamilyNames) {
  // Types 1 to 8 have names. Any other type gets the same placeholder, which ScanCameraCatalog is
  // later expected to match nowhere.
  const std::pair<int32_t, const char*> cases[] = {{1, "MULTI"},   {2, "MULTI PLUS"},  {3, "MULTI EXPRESS"},
                                                   {4, "GAMMA"},   {5, "ALPHA"},       {6, "PRESTISSIMO"},
                                                   {7, "VALUE"},   {8, "EXPERT"},      {0, "XXXXXXXXX"},
                                                   {9, "XXXXXXXXX"}, {-3, "XXXXXXXXX"}};
  for (auto [type, name] : cases) EXPECT_EQ(CameraFamilyName(type), name) << type;
}

TEST(CameraCatalogue, HeaderLines) {
  // "; comment\n" is exactly 10 bytes, so filler.left(n * 10) keeps n whole lines.
  QByteArray filler;
  for (int i = 0; i < 19; ++i) filler += "; comment\n";
  struct Case {
    const char* why;
    QByteArray text;
    QString family;
    std::optional<TCameraHeader> expected;
  };
  // Markers may follow a semicolon with or without a space. The family value compares without
  // case, but the marker text must match exactly. The family check is a substring test. A later
  // marker overrides an earlier one until all three have been found.
  const Case cases[] = {
      {"plain", "Camera Model: M\nCamera Configuration: C\nMPF: EXPERT\n", "EXPERT", TCameraHeader{"M", "C"}},
      {"CR LF lines keep no CR", "Camera Model: M\r\nCamera Configuration: C\r\nMPF: EXPERT\r\n", "EXPERT",
       TCameraHeader{"M", "C"}},
      {"markers inside a comment line", "; Camera Model: M 1\n;Camera Configuration: 8 bit\n; MPF: VALUE, EXPERT", "EXPERT",
       TCameraHeader{"M 1", "8 bit"}},
      {"family written in lower case", "Camera Model: M\nCamera Configuration: C\nMPF: expert\n", "EXPERT",
       TCameraHeader{"M", "C"}},
      {"the marker itself must match exactly", "Camera Model: M\nCamera Configuration: C\nmpf: EXPERT\n", "EXPERT",
       std::nullopt},
      {"no family line", "Camera Model: M\nCamera Configuration: C\n", "EXPERT", std::nullopt},
      {"no configuration", "Camera Model: M\nMPF: EXPERT\n", "EXPERT", std::nullopt},
      {"another family", "Camera Model: M\nCamera Configuration: C\nMPF: GAMMA, ALPHA\n", "EXPERT", std::nullopt},
      {"a family is a substring test", "Camera Model: M\nCamera Configuration: C\nMPF: MULTI PLUS\n", "MULTI",
       TCameraHeader{"M", "C"}},
      {"but not the other way round", "Camera Model: M\nCamera Configuration: C\nMPF: MULTI\n", "MULTI PLUS",
       std::nullopt},
      {"a later marker replaces an earlier one",
       "Camera Model: Old\nCamera Model: New\nCamera Configuration: C\nMPF: EXPERT\n", "EXPERT",
       TCameraHeader{"New", "C"}},
      {"a later family line decides", "Camera Model: M\nMPF: EXPERT\nMPF: GAMMA\nCamera Configuration: C\n", "EXPERT",
       std::nullopt},
      {"reading stops once all three are found",
       "Camera Model: M\nCamera Configuration: C\nMPF: EXPERT\nCamera Model: Late\n", "EXPERT",
       TCameraHeader{"M", "C"}},
      {"markers after line 20 are not read", filler + "Camera Model: M\nCamera Configuration: C\nMPF: EXPERT\n",
       "EXPERT", std::nullopt},
      {"all markers within 20 lines", filler.left(16 * 10) + "Camera Model: M\nCamera Configuration: C\nMPF: EXPERT\n",
       "EXPERT", TCameraHeader{"M", "C"}},
      {"an empty file", "", "EXPERT", std::nullopt},
  };
  // std::optional equality compares both presence and fields, so a header returned where none is
  // expected fails too.
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text, c.family), c.expected) << c.why;

  // Line 20 is read, line 21 is not.
  QByteArray last19 = filler.left(17 * 10) + "Camera Model: M\nCamera Configuration: C\nMPF: EXPERT\n";
  EXPECT_TRUE(Parse(last19)) << "markers on lines 18 to 20";

  // A value is cut at 1024 characters.
  const QByteArray longModel(3000, 'x');
  // A 3000-character model is cut to 1024, and the header is still accepted.
  const auto header = Parse("Camera Model: " + longModel + "\nCamera Configuration: C\nMPF: EXPERT\n");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->Model.size(), 1024);
}

// QTemporaryDir removes the whole tree when it is destroyed.
TEST(CameraCatalogue, FolderScan) {
  QTemporaryDir tmp;
  ASSERT_TRUE(tmp.isValid());
  const QString root = tmp.path();
  // A: one model with two configurations (one file's extension in upper case), one of another family.
  WriteFile(root + "/A/b-file.cam", CamFile("M", "C2", "EXPERT"));
  WriteFile(root + "/A/a-file.CAM", CamFile("M", "C1", "VALUE, EXPERT"));
  WriteFile(root + "/A/other.cam", CamFile("N", "X", "GAMMA"));
  WriteFile(root + "/A/notes.txt", CamFile("T", "X", "EXPERT"));
  // B: nothing of the family; .hidden: would match but is hidden.
  WriteFile(root + "/B/g.cam", CamFile("G", "X", "GAMMA"));
  // Both the hidden folder and the dot-file in A would match EXPERT, so they are left out only for
  // being hidden.
  WriteFile(root + "/.hidden/h.cam", CamFile("H", "X", "EXPERT"));
  WriteFile(root + "/A/.secret.cam", CamFile("S", "X", "EXPERT"));
  // Files in the folder itself only appear when no subfolder yields anything.
  WriteFile(root + "/top.cam", CamFile("Top", "X", "EXPERT"));
  // A pipe named like a camera file would block the reader forever: it is not a file to scan.
  ASSERT_EQ(mkfifo(QFile::encodeName(root + "/A/pipe.cam").constData(), 0600), 0);

  // The expected tree has one folder, A, holding model M. Its configurations are sorted by text,
  // with file names upper-cased, including the lower-case .cam. top.cam is absent because A
  // already yields something.
  const std::vector<TCameraFolderNode> expert = ScanCameraCatalog(root, "EXPERT");
  const std::vector<TCameraFolderNode> expected = {
      {"A", {{"M", {{"C1", "A-FILE.CAM"}, {"C2", "B-FILE.CAM"}}}}}};
  EXPECT_EQ(expert, expected);

  const std::vector<TCameraFolderNode> gamma = ScanCameraCatalog(root, "GAMMA");
  // A (other.cam) and B (g.cam) both hold GAMMA files and come in name order. top.cam is EXPERT,
  // so the top folder adds nothing here.
  ASSERT_EQ(gamma.size(), 2u);
  EXPECT_EQ(gamma[0].Name, "A");
  EXPECT_EQ(gamma[1].Name, "B");

  // Only the folder's own file matches this family: it stands under "..".
  WriteFile(root + "/top2.cam", CamFile("Solo", "Z", "PRESTISSIMO"));
  // top2.cam is the only PRESTISSIMO file anywhere, so it is listed under "..".
  EXPECT_EQ(ScanCameraCatalog(root, "PRESTISSIMO"),
            (std::vector<TCameraFolderNode>{{"..", {{"Solo", {{"Z", "TOP2.CAM"}}}}}}));
  // The placeholder family matches nothing, and a missing root yields an empty list rather than an
  // error.
  EXPECT_TRUE(ScanCameraCatalog(root, "XXXXXXXXX").empty());
  EXPECT_TRUE(ScanCameraCatalog(root + "/missing", "EXPERT").empty());
}

// "Alpha" in 2.cam and 4.cam merge into one model, while "alpha" stays separate. Configurations
// sort without case, so "A2" comes before "b".
TEST(CameraCatalogue, ModelsSortedWithoutRegardToCaseAndMatchedExactly) {
  QTemporaryDir tmp;
  WriteFile(tmp.path() + "/1.cam", CamFile("beta", "c", "EXPERT"));
  WriteFile(tmp.path() + "/2.cam", CamFile("Alpha", "b", "EXPERT"));
  WriteFile(tmp.path() + "/3.cam", CamFile("alpha", "a", "EXPERT"));
  WriteFile(tmp.path() + "/4.cam", CamFile("Alpha", "A2", "EXPERT"));
  const std::vector<TCameraModelNode> models = ScanCameraFiles(tmp.path(), "EXPERT");
  ASSERT_EQ(models.size(), 3u) << "models compare with case";
  EXPECT_EQ(models[0].Text, "Alpha");
  EXPECT_EQ(models[0].Configs, (std::vector<TCameraConfigNode>{{"A2", "4.CAM"}, {"b", "2.CAM"}}));
  EXPECT_EQ(models[1].Text, "alpha");
  EXPECT_EQ(models[2].Text, "beta");
}

// Names and headers beyond ASCII: the header's UTF-8 is read as such (an older one-byte header too), and the
// name the driver gets is upper case in its ASCII letters only, as the driver compares names.
TEST(CameraCatalogue, NamesAndHeadersBeyondAscii) {
  QTemporaryDir tmp;
  WriteFile(tmp.path() + QString::fromUtf8("/K\xC3\xA4mera.cam"),
            CamFile("KB-\xC3\x9CMLAUT", "Gr\xC3\xB6\xC3\x9F" "e 640 \xC3\x97 480", "EXPERT"));
  WriteFile(tmp.path() + "/old.cam", CamFile("Alt-\xE4", "x", "EXPERT"));  // one byte, not UTF-8
  const std::vector<TCameraModelNode> models = ScanCameraFiles(tmp.path(), "EXPERT");
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0].Text, QString::fromUtf8("Alt-\xC3\xA4"));
  EXPECT_EQ(models[1].Text, QString::fromUtf8("KB-\xC3\x9CMLAUT"));
  ASSERT_EQ(models[1].Configs.size(), 1u);
  EXPECT_EQ(models[1].Configs[0].Text, QString::fromUtf8("Gr\xC3\xB6\xC3\x9F" "e 640 \xC3\x97 480"));
  // Only ASCII letters are upper-cased: "mera.cam" becomes "MERA.CAM", and the non-ASCII letter
  // keeps its form.
  EXPECT_EQ(models[1].Configs[0].FileName, QString::fromUtf8("K\xC3\xA4MERA.CAM"));
}

// For capability 1, 0 and unread: types 1 to 3 give the Multi page with empty lists, and types 0,
// 6 and 9 leave the page unchanged. Types 4, 5, 7 and 8 give the Other page. Only the line lists
// of types 7 and 8 depend on the capability.
TEST(TriggerDialogModel, ChoicesByBoardTypeAndLineCapability) {
  struct Case {
    int32_t type;
    std::optional<int32_t> capability;
    TTriggerPage page;
    QStringList lines;
    std::vector<int32_t> filters;
  };
  const QStringList nomOnly{"NOM"};
  const QStringList type4{"NOM", "ALT 1", "ALT 2", "ALT 3", "ALT 4"};
  const QStringList type8one{"NOM", "TRX", "ALT 1", "ALT 2", "CAM"};
  const QStringList type8other{"NOM", "TRX", "TRY", "TRZ", "CAM"};
  const std::vector<int32_t> twoFilters{1, 2}, fourFilters{1, 2, 3, 4};
  std::vector<Case> cases;
  for (std::optional<int32_t> cap : {std::optional<int32_t>(1), std::optional<int32_t>(0), std::optional<int32_t>()}) {
    // Comparing an empty optional with 1 is false, so an unread capability takes the same branch
    // as 0.
    const bool one = cap == 1;
    for (int32_t t : {1, 2, 3}) cases.push_back({t, cap, TTriggerPage::Multi, {}, {}});
    for (int32_t t : {0, 6, 9}) cases.push_back({t, cap, TTriggerPage::Unchanged, {}, {}});
    cases.push_back({4, cap, TTriggerPage::Other, type4, twoFilters});
    cases.push_back({5, cap, TTriggerPage::Other, nomOnly, twoFilters});
    cases.push_back({7, cap, TTriggerPage::Other, one ? QStringList{"NOM", "ALT 1", "ALT 2"} : nomOnly, fourFilters});
    cases.push_back({8, cap, TTriggerPage::Other, one ? type8one : type8other, fourFilters});
  }
  for (const Case& c : cases) {
    // value_or(-99) only labels the unread case in the trace.
    SCOPED_TRACE(testing::Message() << "type " << c.type << " capability " << c.capability.value_or(-99));
    const TTriggerChoices t = TriggerChoicesFor(c.type, c.capability);
    EXPECT_EQ(t.Page, c.page);
    EXPECT_EQ(Captions(t.Line), c.lines);
    EXPECT_EQ(Codes(t.Filter), c.filters);
    const bool other = c.page == TTriggerPage::Other;
    EXPECT_EQ(t.ListsEnabled, other);
    // Every Other-page board gets the same mode, next-mode, control and edge codes.
    EXPECT_EQ(Codes(t.Mode), other ? std::vector<int32_t>({6, 7, 3, 8}) : std::vector<int32_t>{});
    EXPECT_EQ(Codes(t.NextMode), other ? std::vector<int32_t>({1, 2, 3, 4, 5}) : std::vector<int32_t>{});
    EXPECT_EQ(Codes(t.Control), other ? std::vector<int32_t>({1}) : std::vector<int32_t>{});
    EXPECT_EQ(Codes(t.Edge), other ? std::vector<int32_t>({1, 2}) : std::vector<int32_t>{});
  }
  // The codes behind the captions of the Expert's lines.
  EXPECT_EQ(Codes(TriggerChoicesFor(8, 1).Line), (std::vector<int32_t>{1, 8, 2, 3, 6}));
  EXPECT_EQ(Codes(TriggerChoicesFor(8, 0).Line), (std::vector<int32_t>{1, 8, 9, 10, 6}));
  EXPECT_EQ(Captions(TriggerChoicesFor(8, 1).Filter), (QStringList{"OFF", "ON", "Medium", "Strong"}));
  EXPECT_EQ(Captions(TriggerChoicesFor(5, 1).Mode), (QStringList{"Immediate", "Hardware", "Software", "Combined"}));
  EXPECT_EQ(Captions(TriggerChoicesFor(5, 1).NextMode), (QStringList{"Repeat", "Hardware", "Software", "Combined", "Same"}));
}

TEST(ExposureDialogModel, LogarithmicScale) {
  // The expected values fit position = Scale·ln(exposure) − Offset, with Scale = 125/ln 10 ≈
  // 54.2868 and Offset = 125. Each 125 positions is a factor of 10, so 0 gives 10, 250 gives 1000,
  // and 500 gives 100000.
  const TExposureScale s = TExposureScale::For(10, 100000);
  ASSERT_TRUE(s.Enabled);
  EXPECT_NEAR(s.Scale, 54.2868, 1e-4);
  EXPECT_NEAR(s.Offset, 125.0, 1e-9);
  const std::pair<int, int64_t> positions[] = {{0, 10}, {250, 1000}, {500, 100000}};
  for (auto [position, exposure] : positions) {
    EXPECT_EQ(s.FromSlider(position), exposure) << position;
    EXPECT_EQ(s.ToSlider(static_cast<double>(exposure)), position) << exposure;
  }
  // 54.2868 × ln 5000 ≈ 462.37, minus 125 is 337.37, which gives 337.
  EXPECT_EQ(s.ToSlider(5000), 337);
  // Read-backs outside the limits stay on the slider; none below 1 has a logarithm.
  EXPECT_EQ(s.ToSlider(1), 0);
  EXPECT_EQ(s.ToSlider(1e9), 500);
  // Zero, negative and NaN have no logarithm, so no position is returned.
  EXPECT_EQ(s.ToSlider(0), std::nullopt);
  EXPECT_EQ(s.ToSlider(-5), std::nullopt);
  EXPECT_EQ(s.ToSlider(std::nan("")), std::nullopt);

  // Positions map into the limits, never backwards.
  for (int p = 1; p <= 500; ++p) {
    // Rounding must never make a later position give a smaller exposure, or one above the upper
    // limit.
    EXPECT_GE(s.FromSlider(p), s.FromSlider(p - 1)) << p;
    EXPECT_LE(s.FromSlider(p), 100000) << p;
  }

  // Disabled cases: a lower limit of 0 or below, a lower limit of 1, upper not above lower, and a
  // negative lower limit. A disabled scale keeps Scale and Offset at 1.0.
  const std::pair<int32_t, int32_t> unusable[] = {{0, 0}, {1, 1000}, {10, 1}, {100, 100}, {1000, 10}, {-5, 100}};
  for (auto [lo, hi] : unusable) EXPECT_FALSE(TExposureScale::For(lo, hi).Enabled) << lo << " " << hi;
  EXPECT_EQ(TExposureScale::For(0, 0).Scale, 1.0);
  EXPECT_EQ(TExposureScale::For(0, 0).Offset, 1.0);
}

TEST(ExposureDialogModel, PrinciplesByLineCapability) {
  // Capability 1 drops Pulse Trigger (code 3). Any other value, or an unread one, gives all three.
  EXPECT_EQ(ExposePrinciplesFor(1), (std::vector<TCodeChoice>{{"Exposure width", 5}, {"Internal Control", 6}}));
  const std::vector<TCodeChoice> all{{"Pulse Trigger", 3}, {"Exposure width", 5}, {"Internal Control", 6}};
  EXPECT_EQ(ExposePrinciplesFor(0), all);
  EXPECT_EQ(ExposePrinciplesFor(2), all);
  EXPECT_EQ(ExposePrinciplesFor(std::nullopt), all) << "an unread parameter";
}

TEST(SerialCameraModel, PortNames) {
  // Only "COM" in any case followed by exactly one digit from 1 to 9 is a port. Surrounding
  // spaces, 0, two digits and other prefixes give none.
  const std::pair<const char*, std::optional<int32_t>> cases[] = {
      {"COM1", 1},          {"COM4", 4},          {"com9", 9},          {"Com3", 3},
      {"None", std::nullopt}, {"", std::nullopt},   {"COM", std::nullopt}, {"COM0", std::nullopt},
      {"COM10", std::nullopt}, {"COM12", std::nullopt}, {"COMX", std::nullopt}, {" COM1", std::nullopt},
      {"COM1 ", std::nullopt}, {"LPT1", std::nullopt}, {"COM-", std::nullopt}};
  for (auto [name, port] : cases) EXPECT_EQ(ParsePortName(name), port) << '"' << name << '"';
}

TEST(SerialCameraModel, FlagsCountMessageAndOffset) {
  struct Case {
    TSvsGroup group;
    bool first;
    int32_t record, expected;
  };
  // Each group owns one bit: speed 0x80, clock 0x40, trigger 0x20. The first choice sets the bit,
  // the other clears it, other groups' bits are kept, and bits below 0x20 are dropped (0x1F gives
  // 0).
  const Case flags[] = {
      {sgSpeed, true, 0x20, 0xA0},    // from Full, Internal, TTL choosing Reduced
      {sgSpeed, false, 0xE0, 0x60},   // Full keeps external clock and TTL
      {sgClock, true, 0x80, 0xC0},    // External beside reduced speed
      {sgClock, false, 0x40, 0x00},   // Internal clears only its own bit
      {sgTrigger, false, 0xE0, 0xC0}, // LVDS
      {sgTrigger, true, 0x00, 0x20},
      {sgSpeed, false, 0x1F, 0x00},   // bits of no group are dropped
  };
  for (const Case& c : flags) EXPECT_EQ(ComposeFlags(c.group, c.first, c.record), c.expected) << c.group << c.first;

  // The expected texts fit −value − 1 read as an unsigned 32-bit number. −5 gives 4, −1 gives 0,
  // and 1 gives −2, which is 4294967294.
  EXPECT_EQ(CountMessage(-5), "Exceeded exposure count: 4");
  EXPECT_EQ(CountMessage(-1), "Exceeded exposure count: 0");
  EXPECT_EQ(CountMessage(1), "Exceeded exposure count: 4294967294");

  // Tenths, halves to even.
  const std::pair<long double, int64_t> offsets[] = {{0, 0}, {1, 10}, {0.25L, 2}, {0.75L, 8}, {-0.1L, -1}, {1000, 10000}};
  // The value times ten is rounded half to even: 0.25 gives 2.5, which gives 2, and 0.75 gives
  // 7.5, which gives 8.
  for (auto [value, raw] : offsets) EXPECT_EQ(OffsetRaw(value), raw) << static_cast<double>(value);
}
