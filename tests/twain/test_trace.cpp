// The call trace: plain lines always, entries only with the mapping file, and the entry of every kind of
// triplet compared with golden files (KEL_UPDATE_GOLDENS=1 rewrites them after a reviewed change).
#include <sys/stat.h>

#include "platform/registry.h"
#include "twain/twain_test_util.h"

namespace {

const std::string kDataDir = std::string(KEL_SOURCE_DIR) + "/tests/twain/data";
const std::string kGoldenDir = std::string(KEL_SOURCE_DIR) + "/tests/twain/golden";

void ExpectGolden(const std::string& text, const std::string& name) {
  const std::string path = kGoldenDir + "/" + name;
  if (getenv("KEL_UPDATE_GOLDENS")) {
    std::ofstream(path, std::ios::binary) << text;
    return;
  }
  EXPECT_EQ(text, twtest::ReadFile(path)) << "golden " << name;
}

std::string FreshLogPath(const std::string& name) {
  const std::string path = twtest::TestHome() + "/" + name;
  unlink(path.c_str());
  return path;
}

// A source traced into its own log, with or without the mapping file.
class Traced : public twtest::SourceFixture {
 protected:
  void Start(bool withIni, const std::string& logName) {
    twtest::TestHome();
    LogPath = FreshLogPath(logName);
    setenv("BRISVANE_LOG", LogPath.c_str(), 1);
    setenv("BRISVANE_INI", withIni ? (kDataDir + "/kelTWAIN.INI").c_str() : "/nonexistent/kelTWAIN.INI", 1);
    Source = std::make_unique<TTWAINSource>(&Ui);
  }
  void TearDown() override {
    SourceFixture::TearDown();
    unsetenv("BRISVANE_LOG");
    unsetenv("BRISVANE_INI");
  }

  // One session of an application: every control triplet of the source, with failures among them.
  void Session() {
    TW_IDENTITY id{};
    Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id, nullptr);  // enumeration: no origin
    Open();
    Open();  // a sequence error: no identity detail
    TW_CAPABILITY cap;
    for (TW_UINT16 capId : {CAP_XFERCOUNT, CAP_SUPPORTEDCAPS, ICAP_UNITS, ICAP_XRESOLUTION, CAP_AUTHOR}) {
      GetCap(MSG_GET, capId, cap);
      free(cap.hContainer);
    }
    GetCap(MSG_QUERYSUPPORT, ICAP_COMPRESSION, cap);
    free(cap.hContainer);
    struct __attribute__((packed)) {
      TW_UINT16 type;
      TW_UINT32 item;
    } one{TWTY_FIX32, (2621u << 16) | 300u};  // 300.04: taken as 300
    cap = TW_CAPABILITY{ICAP_XRESOLUTION, TWON_ONEVALUE, &one};
    Call(DG_CONTROL, DAT_CAPABILITY, MSG_SET, &cap);
    cap = TW_CAPABILITY{ICAP_XRESOLUTION, TWON_DONTCARE16, nullptr};
    Call(DG_CONTROL, DAT_CAPABILITY, MSG_RESET, &cap);  // traced as a get
    free(cap.hContainer);
    GetCap(MSG_GET, 0x7777, cap);  // no such capability: its number, no detail
    Status();
    TW_SETUPMEMXFER mem{};
    Call(DG_CONTROL, DAT_SETUPMEMXFER, MSG_GET, &mem);
    TW_SETUPFILEXFER file{};
    std::strcpy(file.FileName, "/nonexistent-kel/image.bmp");
    Call(DG_CONTROL, DAT_SETUPFILEXFER, MSG_SET, &file);
    TW_UINT32 group = 0;
    Call(DG_CONTROL, DAT_XFERGROUP, MSG_GET, &group);
    TW_USERINTERFACE ui{1, 0, reinterpret_cast<void*>(0xC0FFEE)};
    Call(DG_CONTROL, DAT_USERINTERFACE, MSG_ENABLEDS, &ui);
    TW_DEVICEEVENT event{};
    Call(DG_CONTROL, DAT_DEVICEEVENT, MSG_GET, &event);  // empty queue
    TW_EVENT hostEvent{nullptr, 0};
    Call(DG_CONTROL, DAT_EVENT, MSG_PROCESSEVENT, &hostEvent);  // never traced
    Call(DG_AUDIO, 0x0201, MSG_GET, &event);                     // nor a foreign group
    Call(DG_CONTROL, DAT_NULL, MSG_NULL, nullptr);
    Disable();
    TW_PENDINGXFERS pending{};
    Call(DG_CONTROL, DAT_PENDINGXFERS, MSG_GET, &pending);
    Close();
  }

  std::string LogPath;
};

TEST_F(Traced, WithoutTheMappingFileOnlyPlainLinesAreWritten) {
  Start(false, "plain.log");
  Session();
  ExpectGolden(twtest::ReadFile(LogPath), "trace_plain.log");
}

TEST_F(Traced, WithTheMappingFileEveryTripletGetsAnEntry) {
  Start(true, "session.log");
  Session();
  ExpectGolden(twtest::ReadFile(LogPath), "trace_session.log");
}

TEST_F(Traced, TheSourceStartsAFreshLog) {
  Start(false, "fresh.log");
  TW_IDENTITY id{};
  Call(DG_CONTROL, DAT_IDENTITY, MSG_GET, &id);
  Source = std::make_unique<TTWAINSource>(&Ui);
  EXPECT_FALSE(std::filesystem::exists(LogPath));
}

// The source shows no box of its own: what the settings store has to tell (here a damaged store that a write
// set aside) goes into the trace once, at the end of the next call.
TEST_F(Traced, SettingsStoreNoticesGoToTheTraceOnce) {
  Start(false, "settings.log");
  const std::string store = twtest::TestHome() + "/registry";
  std::filesystem::create_directories(store);
  std::ofstream(store + "/HKLM.reg") << "damaged\n";
  setenv("KELBROOK_REGISTRY_DIR", store.c_str(), 1);
  TRegIniFile(HKEY_LOCAL_MACHINE).WriteInteger("\\SOFTWARE\\Kelbrook\\Brisvane", "Bayer", 0);
  Open();
  Status();
  Close();
  unsetenv("KELBROOK_REGISTRY_DIR");

  std::istringstream log(twtest::ReadFile(LogPath));
  std::vector<std::string> told;
  for (std::string line; std::getline(log, line);)
    if (line.find("Settings: ") != std::string::npos) told.push_back(line);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_NE(told[0].find(store + "/HKLM.reg.corrupt-"), std::string::npos) << told[0];
  EXPECT_TRUE(TakeRegistryNotices().empty());
}

// ---- entries of every kind, written straight through LogTriplet -----------------------------------------------

TEST(TraceDetails, EveryKindOfTripletData) {
  twtest::TestHome();
  setenv("BRISVANE_INI", (kDataDir + "/kelTWAIN.INI").c_str(), 1);
  TkelTWAINLog log;
  unsetenv("BRISVANE_INI");
  log.LogFilename = FreshLogPath("details.log");
  auto entry = [&](TW_UINT32 dg, TW_UINT16 dat, const void* data, TW_UINT16 msg, TW_UINT16 rc = 0, TW_UINT16 cc = 0,
                   int mode = 1) { log.LogTriplet(mode, dg, dat, data, msg, rc, cc, 2); };

  TW_IDENTITY identity = twtest::MakeIdentity(0x1A2B, "Brisvane");
  std::strcpy(identity.ProductFamily, "Kelbrook, Brisvane");
  std::strcpy(identity.Version.Info, "Version 1.0");
  identity.Version.Language = 2;
  identity.Version.Country = 44;
  identity.SupportedGroups = DG_CONTROL | DG_IMAGE | DG_AUDIO;
  entry(DG_CONTROL, DAT_IDENTITY, &identity, MSG_OPENDS);
  entry(DG_CONTROL, DAT_IDENTITY, &identity, MSG_GETNEXT);
  entry(DG_CONTROL, DAT_IDENTITY, &identity, MSG_GET, TWRC_FAILURE, TWCC_BUMMER);  // failed: no detail

  const uintptr_t window = 0xBEEF01;
  entry(DG_CONTROL, DAT_PARENT, &window, 0x0301);
  TW_EVENT event{nullptr, MSG_XFERREADY};
  entry(DG_CONTROL, DAT_EVENT, &event, MSG_PROCESSEVENT, TWRC_NOTDSEVENT);
  TW_STATUS status{};
  entry(DG_CONTROL, DAT_STATUS, &status, MSG_GET, 0, 0, 0);  // the manager's family
  TW_PENDINGXFERS pending{0xFFFF, 0};
  entry(DG_CONTROL, DAT_PENDINGXFERS, &pending, MSG_ENDXFER);
  TW_SETUPMEMXFER mem{640, 307200, 307200};
  entry(DG_CONTROL, DAT_SETUPMEMXFER, &mem, MSG_GET);
  TW_SETUPFILEXFER file{};
  std::strcpy(file.FileName, "/tmp/out.bmp");
  file.Format = TWFF_BMP;
  file.VRefNum = -1;
  entry(DG_CONTROL, DAT_SETUPFILEXFER, &file, MSG_SET);
  char name[] = "/tmp/second.tif";
  TW_SETUPFILEXFER2 file2{name, 1, TWFF_TIFF, 3, 77};
  entry(DG_CONTROL, DAT_SETUPFILEXFER2, &file2, MSG_GET, TWRC_FAILURE, TWCC_BADPROTOCOL);
  TW_USERINTERFACE ui{0, 1, reinterpret_cast<void*>(0x7F00AA)};
  entry(DG_CONTROL, DAT_USERINTERFACE, &ui, MSG_ENABLEDS);
  const TW_UINT32 groups = 0x0107;  // only the low byte counts
  entry(DG_CONTROL, DAT_XFERGROUP, &groups, MSG_GET);

  for (TW_UINT32 kind : {0u, 1u, 3u, 4u, 5u, 2u, 0x8000u}) {
    TW_DEVICEEVENT dev{};
    dev.Event = kind;
    std::strcpy(dev.DeviceName, "Brisvane");
    dev.AutomaticCapture = 3;
    dev.TimeBeforeFirstCapture = 1000;
    dev.TimeBetweenCaptures = 250;
    dev.BatteryMinutes = 42;
    dev.BatteryPercentage = -2;
    dev.FlashUsed2 = 1;
    dev.PowerSupply = 2;
    dev.XResolution = {300, 0x8000};
    dev.YResolution = {150, 0x4000};
    entry(DG_CONTROL, DAT_DEVICEEVENT, &dev, MSG_GET);
  }

  TW_IMAGEINFO info{{300, 0}, {300, 0x199A}, 640, 480, 3, {8, 8, 8, 0, 0, 0, 0, 0}, 24, 0, TWPT_RGB, TWCP_NONE};
  entry(DG_IMAGE, DAT_IMAGEINFO, &info, MSG_GET);
  TW_IMAGELAYOUT layout{{{1, 0}, {1, 0x8000}, {2, 0x199A}, {-1, 0xC000}}, 1, 2, 3};
  entry(DG_IMAGE, DAT_IMAGELAYOUT, &layout, MSG_SET);
  TW_IMAGEMEMXFER xfer{TWCP_NONE, 640, 640, 100, 0, 200, 64000, {TWMF_APPOWNS | TWMF_POINTER, 65536,
                                                                     reinterpret_cast<void*>(0xABCDEF0012)}};
  entry(DG_IMAGE, DAT_IMAGEMEMXFER, &xfer, MSG_GET, TWRC_XFERDONE);
  entry(DG_IMAGE, 0x0999, &xfer, MSG_GET, TWRC_FAILURE, 99);  // names missing: numbers

  // Capability containers of every layout, with value names from the capability's own section.
  uint8_t oneBool[8] = {TWTY_BOOL, 0, 1, 0};
  TW_CAPABILITY cap{CAP_INDICATORS, TWON_ONEVALUE, oneBool};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  uint8_t enumUnits[] = {TWTY_UINT16, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0, 5, 0, 0, 0, 0, 0};
  cap = TW_CAPABILITY{ICAP_UNITS, TWON_ENUMERATION, enumUnits};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_SET);
  uint8_t rangeRes[22] = {TWTY_FIX32, 0, 0, 0, 0x9A, 0x19, 0xFF, 0x7F, 0, 0, 0, 0, 0x9A, 0x19,
                          0x2C, 0x01, 0, 0, 0x2C, 0x01, 0x0A, 0x00};
  cap = TW_CAPABILITY{ICAP_XRESOLUTION, TWON_RANGE, rangeRes};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  uint8_t author[2 + 130 + 4] = {TWTY_STR128, 0, 'K', 'e', 'l', 'b', 'r', 'o', 'o', 'k'};
  cap = TW_CAPABILITY{CAP_AUTHOR, TWON_ONEVALUE, author};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  uint8_t extended[] = {TWTY_UINT16, 0, 3, 0, 0, 0, 0x01, 0x00, 0x0B, 0x10, 0x18, 0x11, 0, 0, 0, 0};
  cap = TW_CAPABILITY{CAP_EXTENDEDCAPS, TWON_ARRAY, extended};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  cap = TW_CAPABILITY{CAP_SUPPORTEDCAPS, TWON_ARRAY, extended};  // also matches the hexadecimal entry
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  // Left 1, Top 2.5, Right 3.25, Bottom 4.
  uint8_t frame[2 + 16 + 4] = {TWTY_FRAME, 0, 1, 0, 0, 0, 2, 0, 0, 0x80, 3, 0, 0, 0x40, 4, 0, 0, 0};
  cap = TW_CAPABILITY{ICAP_FRAMES, TWON_ONEVALUE, frame};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  uint8_t signedItems[] = {TWTY_INT16, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0x00, 0x80, 0, 0, 0, 0};
  cap = TW_CAPABILITY{0x7001, TWON_ARRAY, signedItems};  // a capability the file does not name
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET);
  uint8_t hugeArray[] = {TWTY_UINT16, 0, 0xFF, 0xFF, 0xFF, 0x7F};  // a count no block can hold: not walked
  cap = TW_CAPABILITY{CAP_DEVICEEVENT, TWON_ARRAY, hugeArray};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_SET, TWRC_FAILURE, TWCC_BADVALUE);
  uint8_t wideType[] = {TWTY_STR1024, 0, 'x', 'y', 0, 0};
  cap = TW_CAPABILITY{CAP_XFERCOUNT, TWON_ONEVALUE, wideType};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_SET, TWRC_FAILURE, TWCC_BADVALUE);
  cap = TW_CAPABILITY{CAP_XFERCOUNT, TWON_ONEVALUE, nullptr};
  entry(DG_CONTROL, DAT_CAPABILITY, &cap, MSG_SET, TWRC_FAILURE, TWCC_BADVALUE);
  entry(DG_CONTROL, DAT_CAPABILITY, nullptr, MSG_SET, TWRC_FAILURE, TWCC_BADVALUE);
  entry(0, DAT_CAPABILITY, &cap, MSG_GET);  // DG 0: nothing

  ExpectGolden(twtest::ReadFile(log.LogFilename), "trace_details.log");
}

TEST(TraceDetails, ANonNumberInTheCapabilityListSectionBecomesTheDetailsException) {
  const std::string ini = twtest::TestHome() + "/broken.INI";
  std::ofstream(ini) << "[CAP NUMBERS]\n4101=CAP_SUPPORTEDCAPS\n[CAP]\nCAP_XFERCOUNT=1\nBROKEN=abc\n";
  setenv("BRISVANE_INI", ini.c_str(), 1);
  TkelTWAINLog log;
  unsetenv("BRISVANE_INI");
  log.LogFilename = FreshLogPath("broken.log");
  uint8_t list[] = {TWTY_UINT16, 0, 2, 0, 0, 0, 0x01, 0x00, 0x0B, 0x10, 0, 0, 0, 0};
  TW_CAPABILITY cap{CAP_SUPPORTEDCAPS, TWON_ARRAY, list};
  log.LogTriplet(1, DG_CONTROL, DAT_CAPABILITY, &cap, MSG_GET, 0, 0, 2);
  EXPECT_EQ(twtest::ReadFile(log.LogFilename),
            "1 / 1 / CAP_SUPPORTEDCAPS / \nReturn code=0\nException: 'abc' is not a valid integer value\n");
}

TEST(TraceLookup, NamesFollowTheFileSixteenBitRules) {
  const std::string ini = twtest::TestHome() + "/lookup.INI";
  std::ofstream(ini) << "[Codes]\n"
                        "first=7\n"
                        "second=7\n"                // a later key never wins
                        "big=32768\n"               // read as -32768: never an unsigned code
                        "wrapped=65537\n"           // read as 1
                        "text=abc\n"
                        " SpacedKey = 9 \n"
                        "[codes]\n"
                        "shadowed=3\n";             // a second section of the same name is not read
  setenv("BRISVANE_INI", ini.c_str(), 1);
  TkelTWAINLog log;
  unsetenv("BRISVANE_INI");
  EXPECT_EQ(log.LookupName("Codes", 7), "first");
  EXPECT_EQ(log.LookupName("CODES", 7), "first");
  EXPECT_EQ(log.LookupName("Codes", 32768), "32768");
  EXPECT_EQ(log.LookupName("Codes", -32768), "big");
  EXPECT_EQ(log.LookupName("Codes", 1), "wrapped");
  EXPECT_EQ(log.LookupName("Codes", 9), "SpacedKey");
  EXPECT_EQ(log.LookupName("Codes", 3), "3");
  EXPECT_EQ(log.LookupName("Codes", 7, 5), "first");  // not longer than MaxLength: whole
  EXPECT_EQ(log.LookupName("Codes", 9, 4), "Spa");    // longer than MaxLength: cut to MaxLength - 1
  EXPECT_EQ(log.LookupName("Missing", 12), "12");
  EXPECT_EQ(log.LookupName("", 12), "");
}

TEST(TraceFile, TheLogIsNeverWrittenThroughASymbolicLink) {
  const std::string target = twtest::TestHome() + "/victim.txt";
  std::ofstream(target) << "keep";
  const std::string link = FreshLogPath("linked.log");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  TkelTWAINLog log;
  log.LogFilename = link;
  log.WriteLine("line");
  EXPECT_EQ(twtest::ReadFile(target), "keep");
  log.DeleteLogFile();  // removes the link, not what it points to
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(twtest::ReadFile(target), "keep");
  // A log in a folder that does not exist yet: the folder is made, for the user only.
  const std::string dir = twtest::TestHome() + "/new/state";
  log.LogFilename = dir + "/DS-VESKAN.LOG";
  log.WriteLine("first");
  EXPECT_EQ(twtest::ReadFile(log.LogFilename), "first\n");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A log removed by someone else is started afresh at the next call (and at the next line outside calls);
// within one call the lines still follow each other in the one file.
TEST(TraceFile, ALogRemovedBetweenCallsIsStartedAfresh) {
  TkelTWAINLog log;
  log.LogFilename = FreshLogPath("afresh.log");
  {
    const TkelTWAINLog::TCall call(log);
    log.WriteLine("one");
    log.WriteLine("two");
  }
  EXPECT_EQ(twtest::ReadFile(log.LogFilename), "one\ntwo\n");
  ASSERT_EQ(unlink(log.LogFilename.c_str()), 0);
  {
    const TkelTWAINLog::TCall outer(log);
    const TkelTWAINLog::TCall nested(log);
    log.WriteLine("three");
  }
  {
    const TkelTWAINLog::TCall call(log);
    log.WriteLine("four");
  }
  EXPECT_EQ(twtest::ReadFile(log.LogFilename), "three\nfour\n");
  ASSERT_EQ(unlink(log.LogFilename.c_str()), 0);
  log.WriteLine("five");
  ASSERT_EQ(unlink(log.LogFilename.c_str()), 0);
  log.WriteLine("six");
  EXPECT_EQ(twtest::ReadFile(log.LogFilename), "six\n");
}

// Held lines reach the debug output at once and the file in one block: at Release, once 64 KiB have
// gathered, or when the log goes; a log deleted meanwhile takes its held lines with it.
TEST(TraceFile, HeldLinesReachTheFileTogetherAndInOrder) {
  const std::string name = FreshLogPath("held.log");
  {
    TkelTWAINLog log;
    log.LogFilename = name;
    log.WriteLine("one");
    log.Hold();
    log.WriteLine("two");
    log.WriteLine("three");
    EXPECT_EQ(twtest::ReadFile(name), "one\n");
    log.Release();
    EXPECT_EQ(twtest::ReadFile(name), "one\ntwo\nthree\n");
    log.WriteLine("four");
    EXPECT_EQ(twtest::ReadFile(name), "one\ntwo\nthree\nfour\n");

    log.Hold();
    log.WriteLine("gone");
    log.DeleteLogFile();
    log.Hold();
    const std::string line(99, 'x');
    for (int i = 0; i < 655; ++i) log.WriteLine(line);  // 65,500 bytes: still held
    EXPECT_FALSE(std::filesystem::exists(name));
    log.WriteLine(line);  // past 64 KiB
    EXPECT_EQ(twtest::ReadFile(name).size(), 656u * 100);
    log.WriteLine("last");
  }
  const std::string text = twtest::ReadFile(name);
  EXPECT_EQ(text.size(), 656u * 100 + 5);
  EXPECT_EQ(text.substr(text.size() - 5), "last\n");
  EXPECT_EQ(text.find("gone"), std::string::npos);
}

// While lines are held the mapping file is looked for once: placed during a memory transfer, it gives entries
// from the next triplet after the transfer on.
TEST(TraceFile, WhileHeldTheMappingFileIsLookedForOnce) {
  const std::string ini = twtest::TestHome() + "/placed.INI";
  unlink(ini.c_str());
  setenv("BRISVANE_INI", ini.c_str(), 1);
  TkelTWAINLog log;
  unsetenv("BRISVANE_INI");
  log.LogFilename = FreshLogPath("placed.log");
  log.Hold();
  log.LogTriplet(1, DG_IMAGE, DAT_IMAGEMEMXFER, nullptr, MSG_GET, TWRC_SUCCESS, 0, 2);
  std::ofstream(ini) << "[DG]\nDG_IMAGE=2\n";
  log.LogTriplet(1, DG_IMAGE, DAT_IMAGEMEMXFER, nullptr, MSG_GET, TWRC_XFERDONE, 0, 2);
  log.Release();
  EXPECT_FALSE(std::filesystem::exists(log.LogFilename));
  log.LogTriplet(1, DG_IMAGE, DAT_IMAGEINFO, nullptr, MSG_GET, TWRC_SUCCESS, 0, 2);
  EXPECT_EQ(twtest::ReadFile(log.LogFilename).rfind("DG_IMAGE / ", 0), 0u);
}

}  // namespace
