// The acquisition component against the simulated driver: call sequences, registry settings, frames and
// error signals on the user-interface thread, and closes that never hang.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "SimControl.h"
#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "platform/registry.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using Lines = std::vector<std::string>;
using Store = std::map<std::string, std::map<std::string, std::string>>;

// The process has one application object, which is reused when it already exists. argc and argv
// are static because Qt keeps references to them for the application's lifetime.
QCoreApplication& App() {
  static int argc = 1;
  static char name[] = "test_grabber_component";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* app = QCoreApplication::instance() ? QCoreApplication::instance()
                                                              : new QCoreApplication(argc, argv);
  return *app;
}

// The registry store file read independently: key path -> value name -> text.
Store ReadStore(const fs::path& file) {
  Store store;
  std::ifstream in(file);
  std::string line, key;
  while (std::getline(in, line)) {
    // A "[key]" line starts a section. store[key] enters the key even when it has no values, so
    // empty keys, such as the root, show up in comparisons.
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      key = line.substr(1, line.size() - 2);
      store[key];
    } else if (line.size() > 4 && line.front() == '"') {
      // A value line reads "name"="text". For "a"="b", eq is 2, the name starts at 1 with length
      // 1, and the text starts at 5 with length 7 - 2 - 4 = 1. Lines of any other form are
      // skipped.
      const auto eq = line.find("\"=\"");
      if (eq != std::string::npos) store[key][line.substr(1, eq - 1)] = line.substr(eq + 3, line.size() - eq - 4);
    }
  }
  return store;
}

// The part of the store below a key, with paths relative to it.
Store Below(const Store& store, const std::string& prefix) {
  Store part;
  for (const auto& [key, values] : store)
    if (key.rfind(prefix, 0) == 0) part[key.substr(prefix.size())] = values;
  return part;
}

Lines Filter(const Lines& lines, const std::string& what) {
  Lines out;
  for (const std::string& l : lines)
    if (l.find(what) != std::string::npos) out.push_back(l);
  return out;
}

// Ends the process when a step does not finish in time: a hang fails loudly instead of silently.
class Watchdog {
 public:
  // The thread waits for done_ for at most the limit. On timeout it prints and calls _Exit(3),
  // which ends the process at once without unwinding, because the hanging main thread would never
  // reach any destructor.
  Watchdog(const char* what, std::chrono::seconds limit) : thread_([this, what, limit] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
        std::fprintf(stderr, "watchdog: %s did not finish\n", what);
        std::_Exit(3);
      }
    }) {}
  // done_ is set under the lock, so the waiting predicate cannot miss it. join then waits until
  // the thread has left its wait.
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  // Members are built in declaration order, so the mutex, the condition variable and done_ exist
  // before thread_ starts its lambda. thread_ must stay the last member.
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// The arguments of one component event, as the handlers receive them.
struct Event {
  int32_t index, count;
  intptr_t context;
};

class Component : public testing::Test {
 protected:
  void SetUp() override {
    App();
    dir_ = fs::path(testing::TempDir()) / ("kel_component_" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // The registry store goes into this test's folder. The guard sets the variable back when the
    // fixture is destroyed.
    registry_ = std::make_unique<simctl::ScopedEnv>("KELBROOK_REGISTRY_DIR", (dir_ / "registry").string());
    // Two boards: type 8 named Expert on module 3, and type 7 named Value on module 2. The
    // defaults test checks exactly these.
    UseBoards("type = 8\nname = Expert\nmodule = 3\n", "type = 7\nname = Value\nmodule = 2\n");
    // The test keeps the driver library mapped, so that its log outlives the component's unloads.
    simModule_ = DynLib::Load("MULTICAM.DLL");
    ASSERT_NE(simModule_, nullptr);
    // The controls are looked up only after the load above, because Find searches libraries that
    // are already loaded.
    sim_ = std::make_unique<simctl::Driver>();
    ASSERT_TRUE(sim_->Ready());
    sim_->reset();
    // From here on the component's keys lie under the capture application's root, which the store
    // checks read.
    SetDeliverable(TKelDeliverable::CaptureApplication);
    cam_ = std::make_unique<TkelMultiCam>();
    // Each frame is recorded, then handed to the test's own check, if it set one.
    cam_->OnImageReady = [this](TkelMultiCam*, int32_t index, int32_t count, intptr_t context) {
      frames_.push_back({index, count, context});
      if (onFrame_) onFrame_(index, count);
    };
    // Through member pointers, the four error events get the same recorder, each writing into its
    // own list.
    for (auto [event, target] : {std::pair{&TkelMultiCam::OnTrigViolate, &trigViolations_},
                                 std::pair{&TkelMultiCam::OnAcqFailure, &acqFailures_},
                                 std::pair{&TkelMultiCam::OnOverrun, &overruns_},
                                 std::pair{&TkelMultiCam::OnClusterUnavaliable, &clusters_}}) {
      (*cam_).*event = [target](TkelMultiCam*, int32_t index, int32_t count, intptr_t context) {
        target->push_back({index, count, context});
      };
    }
    // Each index gets an image until imagesPerChannel_ is reached; the null image that follows
    // ends the asking. With 5 images there are 6 calls.
    cam_->OnNeedImage = [this](TkelMultiCam*, int32_t, int32_t, int32_t index, intptr_t& context, TkelImage*& image) {
      ++needImageCalls_;
      context = 0x5EED;
      image = index < imagesPerChannel_ ? Image(index) : nullptr;
    };
  }

  void TearDown() override {
    // The component is destroyed first, while the test still maps the driver and before the images
    // are freed, since the driver may write into them until its channel is closed. The library is
    // freed last.
    cam_.reset();
    images_.clear();
    SetDeliverable(TKelDeliverable::DataSource);
    DynLib::Free(simModule_);
    fs::remove_all(dir_);
  }

  // Boards of the simulated machine, one configuration text each; cameras from the test folder.
  template <typename... Boards>
  void UseBoards(const Boards&... boards) {
    // The old guard is reset first, so the new guard records the variable's original value. If the
    // new guard were built first, destroying the old one would then restore the previous value
    // over the new path.
    config_.reset();
    config_ = simctl::UseBoardFile(dir_, KEL_GRABBER_CAMERAS, boards...);
  }

  TkelImage* Image(int index) {
    while (static_cast<int>(images_.size()) <= index) images_.push_back(std::make_unique<TkelImage>());
    return images_[index].get();
  }

  // Stores a channel's settings as a previous session would have.
  void StoreChannel(int board, int channel, uint32_t id, const std::string& camera, bool autoCreate = false) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + std::to_string(board) + "\\" + std::to_string(channel), true));
    // Ids above 0x7FFFFFFF are stored as negative numbers: 0x8009FFFF becomes -2146828289.
    reg.WriteInteger("", "Channel", static_cast<int32_t>(id));
    reg.WriteString("", "ConfigPath", camera);
    reg.WriteBool("", "AutoCreate", autoCreate);
  }

  // Opens board b's channel with the camera file.
  void Open(int32_t board, uint32_t id, const std::string& camera, const std::string& port = "") {
    cam_->OpenDriver();
    ASSERT_TRUE(cam_->Opened());
    cam_->SetBoardIndex(board);
    cam_->SetChannelIndex(ChannelIndexOf(id));
    cam_->SetConfigPath(camera);
    cam_->OpenChannel(board, id, port, 1);
  }

  // Runs the event loop until pred holds or the time is up.
  template <typename Pred>
  bool PumpUntil(Pred pred, std::chrono::milliseconds limit = 5s) {
    // Each round runs pending events for at most 5 ms and then tests pred again. The function
    // returns false only once the limit has passed with pred still false.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
  }
  void Pump(std::chrono::milliseconds time) {
    // The predicate is never true, so the loop pumps for the whole time.
    PumpUntil([] { return false; }, time);
  }
  // Waits, without running the event loop, until the driver's thread has made a frame that this thread
  // has not taken: that thread then waits in the hand-over. Untaken: frames made earlier that were never
  // handed over (dropped when their channel closed). The simulator's frame counter is the event.
  bool WaitUntilHandOverPending(uint64_t untaken, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The event loop is not run, so the newest frame stays in the hand-over. For example, with 3
    // frames taken and none untaken, the wait returns once the counter reaches 4.
    while (sim_->framesProduced() <= frames_.size() + untaken) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  fs::path dir_;
  std::unique_ptr<simctl::ScopedEnv> registry_, config_;
  void* simModule_ = nullptr;
  std::unique_ptr<simctl::Driver> sim_;
  std::unique_ptr<TkelMultiCam> cam_;
  std::vector<std::unique_ptr<TkelImage>> images_;
  // The number of images that OnNeedImage supplies per channel.
  int imagesPerChannel_ = 1;
  int needImageCalls_ = 0;
  std::vector<Event> frames_, trigViolations_, acqFailures_, overruns_, clusters_;
  std::function<void(int32_t, int32_t)> onFrame_;
};

}  // namespace

// ---- statuses, boards and settings -----------------------------------------------------------------------

TEST(ComponentStatus, EveryStatusHasItsNameAndOthersNone) {
  App();
  // Every non-zero status throws, positive ones included. Statuses missing from the table (-21, 1,
  // -99) throw with an empty name.
  const std::map<int32_t, std::string> names = {
      {2, "MC_MAX_ERRORS_MPF"}, {21, "MC_MAX_ERRORS_STD"}, {-1, "MC_NO_BOARD_FOUND"}, {-2, "MC_BAD_PARAMETER"},
      {-3, "MC_IO_ERROR"}, {-4, "MC_INTERNAL_ERROR"}, {-5, "MC_NO_MORE_RESOURCES"}, {-6, "MC_IN_USE"},
      {-7, "MC_NOT_SUPPORTED"}, {-8, "MC_DATABASE_ERROR"}, {-9, "MC_OUT_OF_BOUND"},
      {-10, "MC_INSTANCE_NOT_FOUND"}, {-11, "MC_INVALID_HANDLE"}, {-12, "MC_TIMEOUT"}, {-13, "MC_INVALID_VALUE"},
      {-14, "MC_RANGE_ERROR"}, {-15, "MC_BAD_HW_CONFIG"}, {-16, "MC_NO_EVENT"}, {-17, "MC_LICENSE_NOT_GRANTED"},
      {-18, "MC_FATAL_ERROR"}, {-19, "MC_HW_EVENT_CONFLICT"}, {-20, "MC_FILE_NOT_FOUND"},
      {-100, "MC_MPF_ERROR_BASE"}, {-101, "MC_BAD_GRABBER_CONFIG"}, {-21, ""}, {1, ""}, {-99, ""}};
  TkelMultiCam cam;
  for (const auto& [status, name] : names) {
    try {
      cam.CheckStatus(status);
      ADD_FAILURE() << status << " raised nothing";
    } catch (const EMultiCamException& e) {
      EXPECT_EQ(e.Message(), name) << status;
    }
    // LastStatus keeps the status even when CheckStatus throws.
    EXPECT_EQ(cam.LastStatus(), status);
  }
  EXPECT_NO_THROW(cam.CheckStatus(0));
  EXPECT_EQ(cam.LastStatus(), 0);
  EXPECT_EQ(TkelMultiCam::StatusName(0), "MC_OK");
}

TEST_F(Component, FreshInstallReadsDefaultsAndSavesOnlyTheBoards) {
  cam_->OpenDriver();
  ASSERT_TRUE(cam_->Opened());
  EXPECT_EQ(cam_->GetBoardCount(), 2);
  const std::pair<int32_t, const char*> identity[] = {{8, "Expert"}, {7, "Value"}};
  for (int b = 0; b < 2; ++b) {
    const TkelBoardConfig& board = cam_->Board(b);
    EXPECT_EQ(board.BoardType, identity[b].first);
    EXPECT_EQ(cam_->GetBoardType(b), identity[b].first);
    EXPECT_EQ(cam_->GetBoardName(b), identity[b].second);
    EXPECT_TRUE(board.Dirty) << "a board not stored yet is new";
    // Every stored channel record of a board not stored yet holds the defaults.
    for (int c = 0; c < kStoredChannels; ++c) {
      const TkelMultiConnect& rec = board.Connects[c];
      EXPECT_EQ(rec.ChannelId, 0u);
      EXPECT_FALSE(rec.AutoCreate);
      EXPECT_EQ(rec.CameraPath, KEL_GRABBER_CAMERAS) << "the driver's CAMERAS folder";
      const int32_t trig[] = {rec.TrigCtrl, rec.TrigDelay, rec.TrigEdge, rec.TrigFilter,
                              rec.TrigLine, rec.TrigMode, rec.TrigNextDelay, rec.TrigNextMode};
      // The defaults in the order Ctrl, Delay, Edge, Filter, Line, Mode, NextDelay, NextMode.
      EXPECT_EQ(std::vector<int32_t>(std::begin(trig), std::end(trig)), (std::vector<int32_t>{1, 0, 1, 1, 1, 6, 0, 5}));
      EXPECT_EQ(rec.Exposure, 10000);
    }
  }
  // An out-of-range board gives type -1 and an empty name.
  EXPECT_EQ(cam_->GetBoardType(2), -1);
  EXPECT_EQ(cam_->GetBoardName(7), "");
  // After the open, the log holds one configuration set and one read. Then, for each board, a
  // select with its index (0, then 1) is followed by an integer read, a 16-byte string read and
  // another integer read.
  const Lines open = {
      "McOpenDriver(null)",
      "McSetParamInt(CFG,0xC4000,1)",
      "McGetParamInt(CFG,0xF8000)",
      "McSetParamInt(CFG,0x0,0)",
      "McGetParamInt(CFG,0x18000)",
      "McGetParamStr(CFG,0x10000,16)",
      "McGetParamInt(CFG,0x1C000)",
      "McSetParamInt(CFG,0x0,1)",
      "McGetParamInt(CFG,0x18000)",
      "McGetParamStr(CFG,0x10000,16)",
      "McGetParamInt(CFG,0x1C000)",
  };
  EXPECT_EQ(sim_->Log(), open);
  sim_->clearLog();
  cam_->CloseDriver();
  EXPECT_FALSE(cam_->Opened());
  EXPECT_FALSE(MultiCamLibraryLoaded());
  // With no channel open, closing calls only McCloseDriver and unloads the library.
  EXPECT_EQ(sim_->Log(), Lines{"McCloseDriver()"}) << "no channel was open";
  // Only the board identities are saved, with NoConnects 0 and no channel keys. The "" entry is
  // the root's own section.
  const Store expected = {
      {"", {}},
      {"\\0", {{"ModuleType", "3"}, {"BoardType", "8"}, {"BoardName", "Expert"}, {"NoConnects", "0"}}},
      {"\\1", {{"ModuleType", "2"}, {"BoardType", "7"}, {"BoardName", "Value"}, {"NoConnects", "0"}}},
  };
  EXPECT_EQ(Below(ReadStore(dir_ / "registry" / "HKLM.reg"), "SOFTWARE\\Kelbrook\\Lumora"), expected);
}

// A window's destructor closes its component once more after its close; by then another window's component
// may have loaded the driver again, as a data source closed and opened again at once does.
TEST_F(Component, ASecondCloseLeavesTheDriverToTheComponentOpenedSince) {
  // The first component opens and closes. next then opens, and the first component's second close
  // must neither close the driver nor unload it.
  cam_->OpenDriver();
  cam_->CloseDriver();
  TkelMultiCam next;
  // next saves nothing at its close, so the store stays out of this test.
  next.SetSaveSettings(false);
  next.OpenDriver();
  ASSERT_TRUE(next.Opened());
  cam_->CloseDriver();
  EXPECT_TRUE(MultiCamLibraryLoaded());
  int32_t count = 0;
  // The driver still answers through the binding after the stray close.
  EXPECT_EQ(McGetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_COUNT, &count), MC_OK);
  EXPECT_EQ(count, 2);
  next.CloseDriver();
  EXPECT_FALSE(MultiCamLibraryLoaded());
}

TEST_F(Component, StoredChannelsAreReadAndAReplacedBoardIsSavedAgain) {
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), true));
    reg.WriteInteger("0", "ModuleType", 3);
    reg.WriteInteger("0", "BoardType", 8);
    reg.WriteString("0", "BoardName", "Old Expert");  // another board sat here
    reg.WriteInteger("1", "ModuleType", 2);
    reg.WriteInteger("1", "BoardType", 7);
    reg.WriteString("1", "BoardName", "Value");
  }
  // Both ids lie above 0x7FFFFFFF, so both are stored as negative integers.
  StoreChannel(0, 11, 0x800BFFFF, "TMONO.CAM", true);
  StoreChannel(1, 9, 0x8009FFFF, "TSLOW.CAM");
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + "1\\9", false));
    reg.WriteString("Trig", "Mode", "abc");  // not a number: the default
    reg.WriteString("", "COM Port", "COM4");
  }
  cam_->OpenDriver();
  const TkelMultiConnect& expert = cam_->Board(0).Connects[11];
  EXPECT_EQ(expert.ChannelId, 0x800BFFFFu);
  EXPECT_TRUE(expert.AutoCreate);
  EXPECT_EQ(expert.ConfigPath, "TMONO.CAM");
  // The stored key has no "COM Port" value, so the port reads as the default "None".
  EXPECT_EQ(expert.ComPort, "None");
  // The store holds "Old Expert" but the driver reports "Expert". That is a new identity, so the
  // board is marked changed and takes the driver's name.
  EXPECT_TRUE(cam_->Board(0).Dirty);
  EXPECT_EQ(cam_->Board(0).BoardName, "Expert");
  const TkelMultiConnect& value = cam_->Board(1).Connects[9];
  EXPECT_EQ(value.ChannelId, 0x8009FFFFu) << "stored as -2146828289";
  // The unparsable "abc" falls back to the default trigger mode 6.
  EXPECT_EQ(value.TrigMode, 6);
  EXPECT_EQ(value.ComPort, "COM4");
  EXPECT_FALSE(cam_->Board(1).Dirty) << "the same board as stored";
  cam_->CloseDriver();
  const Store store = Below(ReadStore(dir_ / "registry" / "HKLM.reg"), "SOFTWARE\\Kelbrook\\Lumora");
  EXPECT_EQ(store.at("\\0").at("BoardName"), "Expert");
  // On closing, board 0 is saved again: the channel id as -2146697217 (0x800BFFFF), the default
  // camera path, and the port.
  const std::map<std::string, std::string> channel = {
      {"AutoCreate", "1"}, {"COM Port", "None"}, {"Channel", "-2146697217"}, {"CameraPath", KEL_GRABBER_CAMERAS},
      {"ConfigPath", "TMONO.CAM"}};
  EXPECT_EQ(store.at("\\0\\11"), channel);
  const std::map<std::string, std::string> trig = {{"Ctrl", "1"}, {"Delay", "0"}, {"Edge", "1"}, {"Filter", "1"},
                                                   {"Line", "1"}, {"Mode", "6"}, {"NextDelay", "0"}, {"NextMode", "5"}};
  EXPECT_EQ(store.at("\\0\\11\\Trig"), trig);
  EXPECT_EQ(store.at("\\0\\11\\Exp"), (std::map<std::string, std::string>{{"Exposure", "10000"}}));
  EXPECT_EQ(store.at("\\1\\9").at("Channel"), "-2146828289");
  EXPECT_EQ(store.at("\\1\\9\\Trig"), (std::map<std::string, std::string>{{"Mode", "abc"}}))
      << "board 1 did not change: nothing rewritten";
}

// The stored channel record as it is read and written back, value by value: every value distinct, so that two
// values read into each other's place show; the defaults of a key without the value and of a channel without a key.
TEST_F(Component, TheStoredChannelRecordIsReadAndWrittenValueByValue) {
  const struct {
    const char* section;
    const char* name;
    const char* value;
  } distinct[] = {{"", "AutoCreate", "1"},     {"", "COM Port", "COM3"},    {"", "Channel", "-2146697217"},
                  {"", "CameraPath", "/cams"}, {"", "ConfigPath", "TSLOW.CAM"}, {"Trig", "Ctrl", "11"},
                  {"Trig", "Delay", "12"},     {"Trig", "Edge", "13"},      {"Trig", "Filter", "14"},
                  {"Trig", "Line", "15"},      {"Trig", "Mode", "16"},      {"Trig", "NextDelay", "17"},
                  {"Trig", "NextMode", "18"},  {"Exp", "Exposure", "19"}};
  {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + "0\\11", true));
    for (const auto& v : distinct) reg.WriteString(v.section, v.name, v.value);
  }
  // Keys that hold only the channel: the first channel of the first board is created automatically, no other.
  for (const auto& [board, channel] : {std::pair{0, 0}, std::pair{0, 5}, std::pair{1, 0}}) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    ASSERT_TRUE(reg.OpenKey(SettingsRootKey() + std::to_string(board) + "\\" + std::to_string(channel), true));
    reg.WriteInteger("", "Channel", static_cast<int32_t>(0x8009FFFF));
  }
  cam_->OpenDriver();

  // Every value comes back in its own place, the id from its negative stored form included.
  const TkelMultiConnect& read = cam_->Board(0).Connects[11];
  EXPECT_TRUE(read.AutoCreate);
  EXPECT_EQ(read.ComPort, "COM3");
  EXPECT_EQ(read.ChannelId, 0x800BFFFFu);
  EXPECT_EQ(read.CameraPath, "/cams");
  EXPECT_EQ(read.ConfigPath, "TSLOW.CAM");
  const int32_t trig[] = {read.TrigCtrl, read.TrigDelay, read.TrigEdge, read.TrigFilter,
                          read.TrigLine, read.TrigMode, read.TrigNextDelay, read.TrigNextMode, read.Exposure};
  EXPECT_EQ(std::vector<int32_t>(std::begin(trig), std::end(trig)),
            (std::vector<int32_t>{11, 12, 13, 14, 15, 16, 17, 18, 19}))
      << "Ctrl, Delay, Edge, Filter, Line, Mode, NextDelay, NextMode, Exposure";

  const struct {
    int board, channel;
    bool autoCreate;
    const char* comPort;
    const char* why;
  } defaults[] = {
      {0, 0, true, "None", "a key without the values: the first channel of the first board"},
      {0, 5, false, "None", "a key without the values: another channel"},
      {1, 0, false, "None", "a key without the values: the first channel of another board"},
      {0, 1, false, "", "no key: nothing is created, and the port stays as the record had it"},
      {1, 7, false, "", "no key on another board"},
  };
  for (const auto& d : defaults) {
    SCOPED_TRACE(d.why);
    const TkelMultiConnect& rec = cam_->Board(d.board).Connects[d.channel];
    // A key without the values gives the port "None". A channel without any key leaves the port
    // empty, as the record had it.
    EXPECT_EQ(rec.AutoCreate, d.autoCreate);
    EXPECT_EQ(rec.ComPort, d.comPort);
    EXPECT_EQ(rec.ConfigPath, "");
    EXPECT_EQ(rec.CameraPath, KEL_GRABBER_CAMERAS);
    const int32_t values[] = {rec.TrigCtrl, rec.TrigDelay, rec.TrigEdge, rec.TrigFilter,
                              rec.TrigLine, rec.TrigMode, rec.TrigNextDelay, rec.TrigNextMode, rec.Exposure};
    EXPECT_EQ(std::vector<int32_t>(std::begin(values), std::end(values)),
              (std::vector<int32_t>{1, 0, 1, 1, 1, 6, 0, 5, 10000}));
  }

  // Written back where it was read: a new board identity marks board 0 changed, so its channels are saved.
  ASSERT_TRUE(cam_->Board(0).Dirty);
  cam_->CloseDriver();
  Store store = Below(ReadStore(dir_ / "registry" / "HKLM.reg"), "SOFTWARE\\Kelbrook\\Lumora\\0\\11");
  for (const auto& v : distinct) {
    // Section "" is the channel key itself and "Trig" is "\\Trig", since Below makes the paths
    // relative to the channel's key.
    const std::string key = *v.section ? std::string("\\") + v.section : std::string();
    const auto& values = store[key];
    EXPECT_EQ(values.count(v.name) ? values.at(v.name) : "<none>", v.value) << v.section << "\\" << v.name;
  }
}

TEST_F(Component, BoardCountIsCappedAndNoBoardClosesTheDriver) {
  // Of five boards, only four are counted; board 3 is the one with type 4.
  UseBoards("type=1\n", "type=2\n", "type=3\n", "type=4\n", "type=5\n");
  cam_->OpenDriver();
  EXPECT_EQ(cam_->GetBoardCount(), 4);
  EXPECT_EQ(cam_->GetBoardType(3), 4);
  cam_->CloseDriver();
  // With no boards, OpenDriver closes the driver again right after reading the count, and the
  // component stays closed.
  UseBoards();
  sim_->clearLog();
  cam_->OpenDriver();
  EXPECT_FALSE(cam_->Opened());
  EXPECT_EQ(cam_->GetBoardCount(), 0);
  EXPECT_EQ(cam_->GetBoardType(0), -1);
  EXPECT_EQ(sim_->Log(), (Lines{"McOpenDriver(null)", "McSetParamInt(CFG,0xC4000,1)", "McGetParamInt(CFG,0xF8000)",
                                "McCloseDriver()"}));
  // An unparsable board type ends the open with MC_BAD_HW_CONFIG, without an exception.
  UseBoards("type = nonsense\n");
  EXPECT_NO_THROW(cam_->OpenDriver());
  EXPECT_FALSE(cam_->Opened());
  EXPECT_EQ(cam_->LastStatus(), MC_BAD_HW_CONFIG);
}

TEST_F(Component, OpeningTwiceAndIndexesOutOfRangeChangeNothing) {
  cam_->OpenDriver();
  sim_->clearLog();
  // The second OpenDriver logs nothing.
  cam_->OpenDriver();
  // Board 4 and channel 25 are out of range and are ignored; channel 0 is accepted.
  cam_->SetBoardIndex(4);
  cam_->SetChannelIndex(0);
  cam_->SetChannelIndex(25);
  EXPECT_EQ(cam_->BoardIndex(), 0);
  EXPECT_EQ(cam_->ChannelIndex(), 0);
  // These two selects, of board 1 and then board 0, are the only driver calls this test expects in
  // the log.
  cam_->SetBoardIndex(1);
  cam_->SetBoardIndex(0);
  // A close with bad indexes does nothing, and a port read for a missing board leaves the output
  // untouched.
  cam_->CloseChannel(-1, 3);
  cam_->CloseChannel(0, 25);
  std::string port = "unchanged";
  cam_->GetComPort(4, 0, port);
  EXPECT_EQ(port, "unchanged");
  // A channel on a missing board reaches no driver call at all.
  cam_->OpenChannel(3, 0x800AFFFF, "", 1);  // board 3 does not exist
  EXPECT_EQ(sim_->Log(), (Lines{"McSetParamInt(CFG,0x0,1)", "McSetParamInt(CFG,0x0,0)"}));
}

TEST_F(Component, SaveSettingsOffWritesNothingButClosesEverything) {
  StoreChannel(0, 10, 0x800AFFFF, "TMONO.CAM");
  const auto before = ReadStore(dir_ / "registry" / "HKLM.reg");
  cam_->SetSaveSettings(false);
  Open(0, 0x800AFFFF, "TSLOW.CAM");
  ASSERT_NE(cam_->GetChannelHandle(), 0u);
  sim_->clearLog();
  cam_->CloseDriver();
  const Lines log = sim_->Log();
  // The channel and its surface are both deleted, and the driver is closed last.
  EXPECT_EQ(Filter(log, "McDelete"), (Lines{"McDelete(CH1)", "McDelete(S0)"}));
  EXPECT_EQ(log.back(), "McCloseDriver()");
  auto after = ReadStore(dir_ / "registry" / "HKLM.reg");
  // The driver records its camera folder under a key of its own (see the camera-folder probe).
  // Those keys are removed before comparing the store.
  after.erase("SOFTWARE\\Euresys\\MultiCam\\Parameters");  // the driver's own folder entry
  after.erase("SOFTWARE\\Euresys\\MultiCam");
  after.erase("SOFTWARE\\Euresys");
  EXPECT_EQ(after, before);
}

// ---- channel opening ----------------------------------------------------------------------------------

TEST_F(Component, OpenAndCloseFollowTheDriverSequenceOfEachBoardType) {
  // Four boards, one of each type, so each case uses the board at its own index.
  UseBoards("type = 1\nmodule = 1\n", "type = 4\nmodule = 4\n", "type = 7\nmodule = 7\n", "type = 8\nmodule = 8\n");
  const struct {
    int32_t board, type;
    uint32_t id;
    const char* camera;
  } cases[] = {{0, 1, 0x8001FFFF, "TMONO.CAM"}, {1, 4, 0x800DFFFF, "TMONO.CAM"},
               {2, 7, 0x8009FFFF, "TMONO.CAM"}, {3, 8, 0x800AFFFF, "TBAYER1.CAM"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    cam_->OpenDriver();
    cam_->SetBoardIndex(c.board);
    cam_->SetChannelIndex(ChannelIndexOf(c.id));
    cam_->SetConfigPath(c.camera);
    sim_->clearLog();
    cam_->OpenChannel(c.board, c.id, "", 1);
    const bool bayer = std::string(c.camera) == "TBAYER1.CAM";
    // The callback context is the channel index shifted left by 4 bits, with the board in the low
    // bits. Channel 10 on board 3 gives 10 × 16 + 3 = 163.
    const int32_t context = ChannelIndexOf(c.id) << 4 | c.board;
    // The pitch and size come from the camera files: 40 and 960 for the Bayer file, 64 and 3072
    // for the others.
    const std::string pitch = bayer ? "40" : "64", size = bayer ? "960" : "3072";
    Lines want = {
        "McSetParamInt(CFG,0x0," + std::to_string(c.board) + ")",
        "McCreate(" + [&] { char b[16]; std::snprintf(b, sizeof b, "0x%X", c.id); return std::string(b); }() + ")",
        "McSetParamStr(CH1,0x2C000,\"" + std::string(c.camera) + "\")",
        "McSetParamInt(CH1,0x0," + std::to_string(c.board) + ")",
        "McSetParamInt(CH1,0x81C000,1)",
        "McSetParamInt(CH1,0xA50000,1)",
        "McGetParamInt(CH1,0x81C000)",
        "McGetParamInt(CH1,0x1040000)",
        "McSetParamInt(CH1,0x834000,2)",
        "McGetParamInt(CH1,0x82C000)",
        "McGetParamInt(CH1,0x830000)",
        "McGetParamInt(CH1,0xFC0000)",
    };
    // Only the Bayer camera file adds these two reads.
    if (bayer) want.insert(want.end(), {"McGetParamInt(CH1,0xFC8000)", "McGetParamInt(CH1,0x13E4000)"});
    want.insert(want.end(), {
        "McSetParamInt(CH1,0x34000,1)",
        "McSetParamInt(CH1,0x38000,2)",
        "McCreate(0x4FFFFFFF)",
        "McSetParamInt(S0,0x74000," + pitch + ")",
        "McSetParamInt(S0,0x6C000," + size + ")",
        "McSetParamPtr(S0,0x70000,ptr)",
        "McSetParamInt(S0,0x78000,1)",
        "McSetParamInst(CH1,0x30000,S0)",
        "McRegisterCallback(CH1,fn," + std::to_string(context) + ")",
        "McSetParamInt(CH1,0x60002,5)",
        "McSetParamInt(CH1,0x60008,5)",
        "McSetParamInt(CH1,0x60003,5)",
        "McSetParamInt(CH1,0x60004,5)",
        "McSetParamInt(CH1,0x60007,5)",
    });
    // Type 4 adds one setting before the start. Every type but 1 adds the trigger settings after
    // the start, and types 7 and 8 also set the exposure, 10000.
    if (c.type == 4) want.push_back("McSetParamInt(CH1,0xD18000,1)");
    want.push_back("McStartAcq()");
    if (c.type != 1) {
      want.insert(want.end(), {"McSetParamInt(CH1,0x3C000,1)", "McGetParamInt(CH1,0x3C000)",
                               "McSetParamInt(CH1,0xA68000,1)", "McSetParamInt(CH1,0x804000,1)",
                               "McSetParamInt(CH1,0xA60000,1)", "McSetParamInt(CH1,0xA64000,1)",
                               "McSetParamInt(CH1,0x800000,6)", "McSetParamInt(CH1,0xA5C000,5)"});
    }
    if (c.type == 7 || c.type == 8) want.push_back("McSetParamInt(CH1,0xCF8000,10000)");
    want.insert(want.end(), {"McGetParamInt(CH1,0x1024000)", "McGetParamInt(CH1,0x1028000)"});
    EXPECT_EQ(sim_->Log(), want);
    // The Bayer pattern is 1 for the Bayer file and -1 otherwise.
    EXPECT_EQ(cam_->GetBayerPattern(), bayer ? 1 : -1);
    EXPECT_EQ(cam_->GetExposureMin(), 10);
    EXPECT_EQ(cam_->GetExposureMax(), 100000);
    // The image's width equals the surface pitch. It is 8 bits deep and stays unmodified until a
    // frame arrives.
    EXPECT_EQ(images_[0]->Width(), bayer ? 40 : 64);
    EXPECT_EQ(images_[0]->BitCount(), 8);
    EXPECT_FALSE(images_[0]->Modified());

    sim_->clearLog();
    cam_->CloseChannel(c.board, ChannelIndexOf(c.id));
    // Closing sets 0x3C000 and then the five 0x6000x parameters, which took 5 at the opening, to
    // 4. After that it stops acquisition and deletes the channel before its surface.
    EXPECT_EQ(sim_->Log(), (Lines{"McSetParamInt(CH1,0x3C000,1)", "McSetParamInt(CH1,0x60002,4)",
                                  "McSetParamInt(CH1,0x60008,4)", "McSetParamInt(CH1,0x60003,4)",
                                  "McSetParamInt(CH1,0x60004,4)", "McSetParamInt(CH1,0x60007,4)", "McStopAcq()",
                                  "McDelete(CH1)", "McDelete(S0)"}));
    EXPECT_EQ(cam_->GetChannelHandle(), 0u);
    cam_->CloseDriver();
  }
}

TEST_F(Component, ValueBoardsAlwaysOpenTheirOneConnector) {
  UseBoards("type = 7\nmodule = 7\n");
  Open(0, 0x800AFFFF, "TMONO.CAM");
  // The requested M connector lands in record 10 with id 0x8009FFFF. Only that one McCreate call
  // reaches the driver.
  EXPECT_EQ(cam_->ChannelIndex(), 10);
  EXPECT_EQ(cam_->Board(0).Connects[10].ChannelId, 0x8009FFFFu);
  EXPECT_EQ(Filter(sim_->Log(), "McCreate(0x80"), Lines{"McCreate(0x8009FFFF)"});
  EXPECT_NE(cam_->GetChannelHandle(), 0u);
}

TEST_F(Component, ChannelIdZeroOnlyClosesTheRecord) {
  Open(0, 0x800AFFFF, "TMONO.CAM");
  sim_->clearLog();
  // Id 0 only closes record 0 and creates nothing. Record 10's open channel stays as it was.
  cam_->OpenChannel(0, 0, "", 1);
  EXPECT_EQ(cam_->ChannelIndex(), 0);
  EXPECT_EQ(cam_->Board(0).Connects[0].ChannelId, 0u);
  EXPECT_EQ(Filter(sim_->Log(), "McCreate"), Lines{});
  EXPECT_NE(cam_->Board(0).Connects[10].ChannelHandle, 0u) << "only record 0 is touched";
}

TEST_F(Component, ARefusedCameraFileEndsTheOpeningQuietly) {
  Open(0, 0x800AFFFF, "NOSUCH.CAM");
  // The refused file leaves its status in LastStatus without an exception, and no image is ever
  // asked for.
  EXPECT_EQ(cam_->LastStatus(), MC_FILE_NOT_FOUND);
  EXPECT_NE(cam_->GetChannelHandle(), 0u) << "the channel exists until the next close";
  EXPECT_EQ(needImageCalls_, 0);
  cam_->Live();  // a channel without surfaces simply gives no frames
  Pump(30ms);
  EXPECT_TRUE(frames_.empty());
  sim_->clearLog();
  cam_->CloseChannel(0, 10);
  EXPECT_EQ(Filter(sim_->Log(), "McDelete"), Lines{"McDelete(CH1)"});
}

TEST_F(Component, AnImageThatCannotTakeTheFrameIsNeverHandedToTheDriver) {
  try {
    Open(0, 0x800AFFFF, "THUGE.CAM");  // a terabyte per frame
    ADD_FAILURE() << "no exception";
  } catch (const EMultiCamException& e) {
    EXPECT_EQ(e.Message(), "MC_NO_MORE_RESOURCES");
  }
  // The image stays empty and no surface is created, so the driver never gets an image too small
  // for its frames.
  EXPECT_TRUE(images_[0]->IsEmpty());
  EXPECT_EQ(Filter(sim_->Log(), "McCreate(0x4FFFFFFF)"), Lines{});
  sim_->clearLog();
  cam_->CloseChannel(0, 10);
  EXPECT_EQ(Filter(sim_->Log(), "McDelete"), Lines{"McDelete(CH1)"});
}

TEST_F(Component, AFailedStepLeavesSurfacesThatTheNextCloseDeletes) {
  imagesPerChannel_ = 3;
  // The assignment of the second surface fails with MC_IN_USE. S0 and S1 have been created by
  // then, and S2 has not.
  sim_->failNext("McSetParamInst", MCP_CH_SURFACE_0 + 1, MC_IN_USE);
  try {
    Open(0, 0x800AFFFF, "TMONO.CAM");
    ADD_FAILURE() << "no exception";
  } catch (const EMultiCamException& e) {
    EXPECT_EQ(e.Message(), "MC_IN_USE");
  }
  sim_->clearLog();
  // Closing ignores the failed disabling of the overrun signal and goes on deleting every surface
  // that was created.
  sim_->failNext("McSetParamInt", MCP_CH_SIGNAL_ENABLE_0 + MC_SIG_OVERRUN, MC_IO_ERROR);
  EXPECT_NO_THROW(cam_->CloseChannel(0, 10));
  EXPECT_EQ(Filter(sim_->Log(), "McDelete"), (Lines{"McDelete(CH1)", "McDelete(S0)", "McDelete(S1)"}));
}

TEST_F(Component, CreateAutoChannelsGoesOnPastABadCameraFile) {
  StoreChannel(0, 10, 0x800AFFFF, "NOSUCH.CAM", true);
  StoreChannel(0, 11, 0x800BFFFF, "TMONO.CAM", true);
  StoreChannel(0, 12, 0x800CFFFF, "TMONO.CAM", false);
  cam_->OpenDriver();
  cam_->CreateAutoChannels();
  EXPECT_NE(cam_->Board(0).Connects[10].ChannelHandle, 0u);
  // Channel 10 is created but has no surfaces after its refused file. Channel 11 still opens.
  EXPECT_EQ(cam_->Board(0).Connects[10].SurfaceCount, 0);
  EXPECT_EQ(cam_->Board(0).Connects[11].SurfaceCount, 1);
  // Channel 12 is not stored for automatic creation, so it stays closed.
  EXPECT_EQ(cam_->Board(0).Connects[12].ChannelHandle, 0u);
}

// A camera file the driver refuses fails without an exception: the caller that asks hears which channels, and
// why, to tell the user.
TEST_F(Component, CreateAutoChannelsListsTheCameraFilesTheDriverRefused) {
  StoreChannel(0, 10, 0x800AFFFF, "NOSUCH.CAM", true);
  StoreChannel(0, 11, 0x800BFFFF, "TMONO.CAM", true);
  // An empty camera file is refused too, with some non-OK status.
  StoreChannel(0, 12, 0x800CFFFF, "", true);
  cam_->OpenDriver();
  std::vector<TkelMultiCam::TRefusedCamera> refused;
  cam_->CreateAutoChannels(&refused);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].Board, 0);
  EXPECT_EQ(refused[0].Channel, 10);
  EXPECT_EQ(refused[0].Status, MC_FILE_NOT_FOUND);
  EXPECT_EQ(refused[1].Channel, 12);
  EXPECT_NE(refused[1].Status, MC_OK);
  EXPECT_EQ(cam_->Board(0).Connects[11].SurfaceCount, 1) << "the good one opened";

  // A channel that opened is no refused camera, whatever the driver answered to a question after its opening.
  cam_->CloseChannel(0, 11);
  // A failed exposure-limit read after the opening must not put channel 11 on the refused list.
  sim_->failNext("McGetParamInt", MCP_CH_EXPOSURE_MAX, MC_NOT_SUPPORTED);
  refused.clear();
  cam_->CreateAutoChannels(&refused);
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_EQ(refused[0].Channel, 10);
  EXPECT_EQ(refused[1].Channel, 12);
  EXPECT_EQ(cam_->Board(0).Connects[11].SurfaceCount, 1);
  // The message names the connector, the board with its name, and the camera file, or "no camera
  // file" when none is set.
  const std::string board = " of board 0 (" + cam_->GetBoardName(0) + ") with ";
  EXPECT_EQ(cam_->OpeningFailure(0, 0x800AFFFF, "why"), "channel M" + board + "the camera file NOSUCH.CAM did not open: why");
  EXPECT_EQ(cam_->OpeningFailure(0, 0x800CFFFF, "why"), "channel B" + board + "no camera file did not open: why");
}

TEST_F(Component, CreateAutoChannelsOpensEachStoredChannelOnItsOwn) {
  StoreChannel(0, 10, 0x800AFFFF, "THUGE.CAM", true);  // its frames cannot be allocated
  StoreChannel(0, 11, 0x800BFFFF, "TMONO.CAM", true);
  StoreChannel(0, 12, 0x800CFFFF, "TMONO.CAM", true);
  cam_->OpenDriver();
  try {
    cam_->CreateAutoChannels();
    ADD_FAILURE() << "the failure is raised";
  } catch (const EMultiCamException& e) {
    // The thrown message names the stored channel, the board and the file, followed by the status
    // name.
    EXPECT_EQ(e.Message(), "The stored channel M of board 0 (" + cam_->GetBoardName(0) +
                               ") with the camera file THUGE.CAM did not open: MC_NO_MORE_RESOURCES");
  }
  // After the failure, channel 10 keeps neither its channel nor any surface, while the later
  // channels 11 and 12 open fully.
  EXPECT_EQ(cam_->Board(0).Connects[10].ChannelHandle, 0u) << "nothing of it stays open";
  EXPECT_EQ(cam_->Board(0).Connects[10].SurfaceCount, 0);
  for (int channel : {11, 12}) {
    EXPECT_NE(cam_->Board(0).Connects[channel].ChannelHandle, 0u) << channel;
    EXPECT_EQ(cam_->Board(0).Connects[channel].SurfaceCount, 1) << channel;
  }
}

// A choice the driver refuses leaves the channel record as it was, and the close saves nothing of it: a camera
// file the driver refuses (a valid file whose width is 0) and a connector the board lacks, each chosen with
// automatic creation and a serial port, on a board the close saves anyway (a new identity) or one it does not.
TEST_F(Component, AChoiceTheDriverRefusesLeavesTheRecordAndTheStoreAsTheyWere) {
  // The board fits only connector M, so B is refused with MC_INSTANCE_NOT_FOUND.
  UseBoards("type = 8\nname = Expert\nmodule = 3\nconnectors = 0x800AFFFF\n");  // only M is fitted
  const std::string zero = (dir_ / "TZERO.cam").string();
  // A valid camera file whose width is 0, which the driver refuses with MC_INVALID_VALUE.
  std::ofstream(zero) << "; Camera Model: KB-ZERO\n; MPF: EXPERT\nWidth = 0\nHeight = 480\nColorKind = 1\n";
  const struct {
    uint32_t id;
    std::string camera;
    int32_t status;
    const char* why;
  } choices[] = {
      {0x800AFFFF, zero, MC_INVALID_VALUE, "a camera file the driver refuses"},
      {0x800BFFFF, "TMONO.CAM", MC_INSTANCE_NOT_FOUND, "a connector the board lacks"},
  };
  const fs::path file = dir_ / "registry" / "HKLM.reg";
  const auto channels = [&] { return Below(ReadStore(file), "SOFTWARE\\Kelbrook\\Lumora\\0\\"); };
  // Each session has its component, as each run of a product has: a board marked changed stays so.
  const auto session = [this] {
    auto cam = std::make_unique<TkelMultiCam>();
    cam->OnNeedImage = cam_->OnNeedImage;
    return cam;
  };
  for (const auto& c : choices)
    for (const bool boardSaved : {false, true}) {
      SCOPED_TRACE(std::string(c.why) + (boardSaved ? ", board saved at the close" : ""));
      // Each round starts from an empty store.
      fs::remove_all(dir_ / "registry");
      // A working set-up, as a previous session left it: channel M on TMONO.CAM, created automatically.
      StoreChannel(0, 10, 0x800AFFFF, "TMONO.CAM", true);
      {
        // The previous session's open and close save the board's identity, so the next session
        // sees the same board, unless it is renamed below.
        auto previous = session();
        previous->OpenDriver();
        previous->CloseDriver();
      }
      if (boardSaved) {
        TRegIniFile reg(HKEY_LOCAL_MACHINE);
        ASSERT_TRUE(reg.OpenKey(SettingsRootKey(), false));
        // Renaming the stored board gives the next session a new identity, so the board is marked
        // changed and saved at the close.
        reg.WriteString("0", "BoardName", "Old Expert");
      }
      const Store before = channels();
      ASSERT_EQ(before.at("10").at("ConfigPath"), "TMONO.CAM");

      auto cam = session();
      cam->OpenDriver();
      // The stored channel M reopens with its auto-create setting kept and one surface.
      cam->OpenChannel(0, 0x800AFFFF, "", TkelMultiCam::kAutoCreateKept);
      ASSERT_EQ(cam->Board(0).Connects[10].SurfaceCount, 1);
      ASSERT_EQ(cam->Board(0).Dirty, boardSaved);
      const int32_t channel = ChannelIndexOf(c.id);
      // A copy is taken before the refused choice, so the checks compare against the record as it
      // was.
      const TkelMultiConnect was = cam->Board(0).Connects[channel];
      cam->SetBoardIndex(0);
      cam->SetChannelIndex(channel);
      cam->SetConfigPath(c.camera);
      try {
        // AutoCreate is flipped and port COM2 is given, so any change to the record would show.
        cam->OpenChannel(0, c.id, "COM2", was.AutoCreate ? TkelMultiCam::kAutoCreateOff : TkelMultiCam::kAutoCreateOn);
      } catch (const EMultiCamException&) {
      }
      EXPECT_EQ(cam->LastStatus(), c.status);
      const TkelMultiConnect& rec = cam->Board(0).Connects[channel];
      EXPECT_EQ(rec.ChannelId, was.ChannelId);
      EXPECT_EQ(rec.ConfigPath, was.ConfigPath);
      EXPECT_EQ(rec.AutoCreate, was.AutoCreate);
      EXPECT_EQ(rec.ComPort, was.ComPort);
      EXPECT_EQ(cam->GetConfigPath(), was.ConfigPath);
      EXPECT_EQ(cam->Board(0).Dirty, boardSaved);
      EXPECT_EQ(cam->OpeningFailure(0, c.id, c.camera, "why"),
                "channel " + TkelMultiCam::ConnectorName(c.id) + " of board 0 (Expert) with the camera file " +
                    c.camera + " did not open: why");
      cam->CloseDriver();
      // Whether the board is saved or not, the channels' stored values must be unchanged.
      EXPECT_EQ(channels(), before);
    }
  // A camera file chosen but never opened is no choice the driver accepted either.
  Open(0, 0x800AFFFF, "TMONO.CAM");
  cam_->SetConfigPath("TSLOW.CAM");
  cam_->CloseDriver();
  EXPECT_EQ(channels().at("10").at("ConfigPath"), "TMONO.CAM");
}

// ---- frames and signals -------------------------------------------------------------------------------

TEST_F(Component, LiveDeliversFramesInOrderWithTheTopRowFirst) {
  Open(0, 0x800AFFFF, "TMONO.CAM");
  std::vector<int> wrongPixels;
  // Checks every pixel of each delivered frame against the simulator's pattern.
  onFrame_ = [&](int32_t index, int32_t count) {
    const TkelImage& image = *images_[index];
    int wrong = 0;
    for (int y = 0; y < image.Height(); ++y) {
      const uint8_t* row = image.GetScanLine(y);
      // A pixel holds x + y + count, mod 256. Row 0 is checked only from column 4 on, since its
      // first bytes carry the frame count.
      for (int x = y == 0 ? 4 : 0; x < image.Width(); ++x) wrong += row[x] != static_cast<uint8_t>(x + y + count);
    }
    const uint8_t* top = image.GetScanLine(0);
    // Row 0 starts with the count's low byte and then its next byte: count 300 gives 44 and 1.
    // Finding them in row 0 shows the top row comes first.
    wrong += top[0] != static_cast<uint8_t>(count) || top[1] != static_cast<uint8_t>(count >> 8);
    wrongPixels.push_back(wrong);
  };
  sim_->clearLog();
  cam_->Live();
  EXPECT_TRUE(cam_->IsLive());
  ASSERT_TRUE(PumpUntil([&] { return frames_.size() >= 10; }));
  // A repaint reads the last frame while the driver may be writing the next one: torn at worst.
  unsigned sum = 0;
  // This reads the image while acquisition still runs; the sum only has to be non-zero.
  for (int y = 0; y < images_[0]->Height(); ++y) sum += images_[0]->GetScanLine(y)[y % 64];
  EXPECT_GT(sum, 0u);
  cam_->Stop();
  EXPECT_FALSE(cam_->IsLive());
  for (size_t i = 0; i < 10; ++i) {
    // With one image, every frame uses index 0, and the counts run 0 to 9.
    EXPECT_EQ(frames_[i].index, 0);
    EXPECT_EQ(frames_[i].count, static_cast<int32_t>(i));
    EXPECT_EQ(frames_[i].context, 0x5EED) << "frames carry the owner's context";
    EXPECT_EQ(wrongPixels[i], 0) << "frame " << i;
  }
  EXPECT_EQ(Filter(sim_->Log(), "0x7C000"), Lines{}) << "one surface is never held";
  EXPECT_TRUE(overruns_.empty());
}

TEST_F(Component, SnapGivesExactlyOneFrame) {
  Open(0, 0x800AFFFF, "TMONO.CAM");
  cam_->Snap();
  ASSERT_TRUE(PumpUntil([&] { return !frames_.empty(); }));
  Pump(50ms);
  EXPECT_EQ(frames_.size(), 1u);
  EXPECT_EQ(cam_->GetChannelState(), MC_STATE_IDLE);
  EXPECT_FALSE(cam_->IsLive());
  EXPECT_EQ(cam_->WaitIdle(), MC_STATE_IDLE);
  cam_->Snap();
  ASSERT_TRUE(PumpUntil([&] { return frames_.size() == 2; }));
  EXPECT_EQ(frames_[1].count, 0) << "every acquisition numbers its frames from 0";
}

TEST_F(Component, SeveralSurfacesAreHeldWhileHandledAndAViolationIsReported) {
  imagesPerChannel_ = 5;
  Open(0, 0x800AFFFF, "TSLOW.CAM");
  const TkelMultiConnect& rec = cam_->Board(0).Connects[10];
  ASSERT_EQ(rec.SurfaceCount, 5);
  // Five images were supplied, and the sixth call got a null image.
  EXPECT_EQ(needImageCalls_, 6) << "asked until the owner has no more images";
  // A frame whose surface information has 7 in its low byte is surface 7 mod 5.
  sim_->clearLog();
  // The surface index is the information's low byte modulo the surface count: 7 mod 5 = 2.
  ASSERT_EQ(sim_->raise(rec.ChannelHandle, MC_SIG_SURFACE_FILLED, 0x4000AB07), MC_OK);
  ASSERT_TRUE(PumpUntil([&] { return frames_.size() == 1; }));
  EXPECT_EQ(frames_[0].index, 2);
  // The hand-over touches S2 only: one read, a set to 5, a read back, and a set to 1.
  EXPECT_EQ(sim_->Log(), (Lines{"McGetParamInt(S2,0x120000)", "McSetParamInt(S2,0x7C000,5)",
                                "McGetParamInt(S2,0x7C000)", "McSetParamInt(S2,0x7C000,1)"}));
  // The driver takes the surface back while the owner still handles it.
  onFrame_ = [&](int32_t index, int32_t) { sim_->setSurfaceState(rec.Surfaces[index], MC_SURFACE_FREE); };
  ASSERT_EQ(sim_->raise(rec.ChannelHandle, MC_SIG_SURFACE_FILLED, 3), MC_OK);
  ASSERT_TRUE(PumpUntil([&] { return overruns_.size() == 1; }));
  EXPECT_EQ(overruns_[0].index, 1);
  // The context of channel 10 on board 0 is 10 × 16 + 0 = 160.
  EXPECT_EQ(overruns_[0].context, 10 << 4 | 0);
}

TEST_F(Component, ErrorSignalsRaiseTheirEventsWithTheChannelContext) {
  // Two type 8 boards; 0x800CFFFF on board 1 lands in record 12.
  UseBoards("type = 8\nmodule = 8\n", "type = 8\nmodule = 8\n");
  Open(1, 0x800CFFFF, "TSLOW.CAM");
  const MCHANDLE ch = cam_->GetChannelHandle();
  for (int32_t signal : {MC_SIG_TRIGGER_VIOLATION, MC_SIG_ACQUISITION_FAILURE, MC_SIG_OVERRUN,
                         MC_SIG_CLUSTER_UNAVAILABLE, 5 /* unknown: ignored */})
    ASSERT_EQ(sim_->raise(ch, signal, 99), MC_OK);
  // The wait is for the cluster event, the last known signal raised. The extra pump gives the
  // unknown signal 5 time to show, if it were handled.
  ASSERT_TRUE(PumpUntil([&] { return !clusters_.empty(); }));
  Pump(20ms);
  // 12 × 16 + 1 = 193.
  const intptr_t context = 12 << 4 | 1;
  for (const auto* list : {&trigViolations_, &acqFailures_, &overruns_, &clusters_}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().index, 0);
    EXPECT_EQ(list->front().count, 0);
    EXPECT_EQ(list->front().context, context);
  }
  EXPECT_TRUE(frames_.empty());
  // Signals still queued when the channel closes are dropped: the driver has handed this one over (its
  // counter says so) and it waits in the event queue when the channel closes.
  const uint64_t injected = sim_->signalsInjected();
  ASSERT_EQ(sim_->raise(ch, MC_SIG_TRIGGER_VIOLATION, 0), MC_OK);
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (sim_->signalsInjected() == injected && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
  ASSERT_GT(sim_->signalsInjected(), injected);
  cam_->CloseChannel(1, 12);
  Pump(20ms);
  EXPECT_EQ(trigViolations_.size(), 1u);
}

TEST_F(Component, CloseWhileLiveAndBusyNeverHangs) {
  // With two images the channel has two surfaces.
  imagesPerChannel_ = 2;
  Open(0, 0x800AFFFF, "TMONO.CAM");
  cam_->Live();
  ASSERT_TRUE(PumpUntil([&] { return frames_.size() >= 3; }));
  {
    Watchdog watchdog("closing a live channel", 10s);
    // Busy: the driver's thread waits in a hand-over that this thread does not handle.
    ASSERT_TRUE(WaitUntilHandOverPending(0));
    cam_->CloseChannel(0, 10);
  }
  const size_t seen = frames_.size();
  // After the close, the driver must no longer write into the freed images.
  images_.clear();  // the owner frees its images after the close; the driver must not write any more
  Pump(50ms);
  EXPECT_EQ(frames_.size(), seen) << "frames queued before the close are dropped";
  // Frames produced but never delivered become the untaken count for the next wait.
  const uint64_t dropped = sim_->framesProduced() - seen;
  cam_->OpenChannel(0, 0x800AFFFF, "", 2);  // reopened with new images
  cam_->Live();
  ASSERT_TRUE(PumpUntil([&] { return frames_.size() >= seen + 3; }));
  {
    Watchdog watchdog("closing the driver while live", 10s);
    ASSERT_TRUE(WaitUntilHandOverPending(dropped));
    cam_->CloseDriver();
  }
  // The watchdog lives to the end of the test, so it also covers the reopening and the
  // destruction.
  Watchdog watchdog("destroying a live component", 10s);
  const uint64_t droppedAgain = sim_->framesProduced() - frames_.size();
  cam_->OpenDriver();
  cam_->OpenChannel(0, 0x800AFFFF, "", 2);
  cam_->Live();
  ASSERT_TRUE(WaitUntilHandOverPending(droppedAgain));
  // Destroying the component with a hand-over pending must also finish.
  cam_.reset();
}

// ---- accessors ----------------------------------------------------------------------------------------

TEST_F(Component, AccessorsWithoutAnOpenChannelNeverCallTheDriver) {
  cam_->OpenDriver();
  cam_->SetChannelIndex(10);
  sim_->clearLog();
  // The values come from the channel record: exposure 10000, gain 700, offset 0 and principle 0.
  // The setters change only the record.
  EXPECT_EQ(cam_->GetExposure(), 10000);
  cam_->SetExposure(2000);
  EXPECT_EQ(cam_->GetExposure(), 2000);
  EXPECT_EQ(cam_->GetGain(), 700);
  EXPECT_EQ(cam_->GetOffset(), 0);
  EXPECT_EQ(cam_->GetExposePrinciple(), 0);
  cam_->SetGain(900);
  cam_->SetExposePrinciple(5);
  cam_->Live();
  cam_->Snap();
  cam_->Stop();
  cam_->ApplyTrigger();
  cam_->ApplyExposure();
  EXPECT_EQ(cam_->WaitIdle(), MC_STATE_IDLE);
  EXPECT_EQ(cam_->GetChannelState(), MC_STATE_IDLE);
  EXPECT_FALSE(cam_->IsLive());
  // No accessor, acquisition call or wait reached the driver.
  EXPECT_EQ(sim_->Log(), Lines{});
  EXPECT_TRUE(cam_->Board(0).Dirty);
}

TEST_F(Component, GainOffsetTriggerAndExposureFollowTheBoardType) {
  UseBoards("type = 1\nmodule = 1\n", "type = 2\nmodule = 2\n", "type = 4\nmodule = 4\n");
  Open(0, 0x8001FFFF, "TSLOW.CAM");
  sim_->clearLog();
  EXPECT_EQ(cam_->GetGain(), 700);
  EXPECT_EQ(cam_->GetOffset(), 0);
  cam_->SetGain(1000);
  // Type 1 answers gain and offset with the record's values and sends no setter.
  EXPECT_EQ(sim_->Log(), Lines{}) << "type 1 has no gain or offset";
  Open(1, 0x8004FFFF, "TSLOW.CAM");
  sim_->clearLog();
  cam_->ApplyTrigger();
  EXPECT_EQ(sim_->Log(), Lines{}) << "type 2: not even the idle wait";
  Open(2, 0x800DFFFF, "TSLOW.CAM");
  sim_->clearLog();
  cam_->SetGain(1100);
  cam_->SetOffset(-200);
  EXPECT_EQ(cam_->GetGain(), 1100);
  EXPECT_EQ(cam_->GetOffset(), -200);
  cam_->SetExposure(5000);
  EXPECT_EQ(cam_->GetExposure(), 5000);
  EXPECT_THROW(cam_->SetExposure(5), EMultiCamException) << "outside the camera's range";
  cam_->SetExposePrinciple(5);
  EXPECT_EQ(cam_->GetExposePrinciple(), 5);
  // Nine calls: set gain, set offset, two reads, set exposure, read exposure, the refused set, set
  // principle, read principle.
  EXPECT_EQ(sim_->Log().size(), 9u) << "one driver call per accessor";
}

TEST_F(Component, WaitIdleGivesUpAfterAThousandReads) {
  Open(0, 0x800AFFFF, "TSLOW.CAM");
  sim_->setNeverIdle(1);
  sim_->clearLog();
  EXPECT_EQ(cam_->WaitIdle(), MC_STATE_ACTIVE);
  // Exactly 1000 state reads before WaitIdle gives up and returns the active state.
  EXPECT_EQ(Filter(sim_->Log(), "McGetParamInt(CH1,0x3C000)").size(), 1000u);
  sim_->setNeverIdle(0);
}

TEST_F(Component, SerialPortsAndConnectorNames) {
  Open(0, 0x800CFFFF, "TSLOW.CAM", "COM5");
  std::string port;
  cam_->GetComPort(0, 12, port);
  // The port given when opening is written to the driver as the serial port of connector B.
  EXPECT_EQ(port, "COM5") << "given at opening and written to the driver";
  EXPECT_TRUE(cam_->Board(0).Dirty);
  char text[64];
  ASSERT_EQ(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, 0), MC_OK);
  ASSERT_EQ(McGetParamStr(MC_CONFIGURATION, MCP_CFG_SERIAL_PORT_B, text, sizeof text), MC_OK);
  EXPECT_STREQ(text, "COM5");
  // A connector without a serial port keeps the stored name; the driver is not asked.
  cam_->SetComPort(0, 17, "COM9");
  sim_->clearLog();
  cam_->GetComPort(0, 17, port);
  EXPECT_EQ(port, "COM9");
  EXPECT_EQ(Filter(sim_->Log(), "McGetParamStr"), Lines{});
  cam_->CloseDriver();
  // With the driver closed, SetComPort only updates the stored name.
  cam_->SetComPort(0, 12, "COM2");  // closed: only stored
  cam_->GetComPort(0, 12, port);
  EXPECT_EQ(port, "COM2");
  const std::map<uint32_t, std::string> names = {
      {0x8017FFFF, "X"}, {0x8001FFFF, "X"}, {0x8005FFFF, "Y"}, {0x8006FFFF, "Z"}, {0x800AFFFF, "M"},
      {0x800BFFFF, "A"}, {0x800CFFFF, "B"}, {0x800FFFFF, "C2"}, {0x8014FFFF, "V4"}, {0x8015FFFF, " - "}, {0, " - "}};
  // Both 0x8017FFFF and 0x8001FFFF name X. Ids without a name, and 0, give " - ".
  for (const auto& [id, name] : names) EXPECT_EQ(TkelMultiCam::ConnectorName(id), name) << std::hex << id;
  cam_->SetBoardIndex(0);  // the close left the last board and channel current
  cam_->SetChannelIndex(12);
  cam_->GetConnectorName(port);
  EXPECT_EQ(port, "B");
}
