/*
 * The acquisition component: TkelMultiCam opens the frame-grabber driver, enumerates its boards
 * into Boards_, reads each channel's stored record from the settings store, opens and closes
 * channels with their surfaces, drives the channel states and saves changed records when the
 * driver closes. Driver signals arrive on the driver's thread in SignalCallback, which only hands
 * them to the process-wide message bridge; customEvent then handles them on this object's thread,
 * where HandleFrame passes the filled surface to OnImageReady. Most calls act on the current pair
 * BoardIndex_ and ChannelIndex_, which OpenChannel and CloseChannel also set. Choice_ keeps a
 * record's stored values from before an opening changed them and puts them back unless the opening
 * is accepted. CloseDriver, also run by the destructor, closes every channel before the driver.
 */
#include "grabber/kelMultiCam.h"

#include <algorithm>
#include <thread>
#include <type_traits>
#include <variant>

#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/kelChannelSettings.h"
#include "image/kelImage.h"
#include "platform/dib.h"
#include "platform/messages.h"
#include "platform/registry.h"

namespace {

// The signal window: the one bridge of the process, which the driver's callback reaches without any
// component state. Never destroyed, as queued events refer to it.
TMessageBridge& Bridge() {
  // A function-local static is initialised once even when the driver's thread and this object's
  // thread reach it first at the same time.
  static TMessageBridge* bridge = new TMessageBridge;
  return *bridge;
}

// The signals enabled when a channel opens and disabled when it closes; SignalCallback routes two
// frame signals besides these.
constexpr int32_t kSignalsInUse[] = {MC_SIG_SURFACE_FILLED, MC_SIG_CLUSTER_UNAVAILABLE, MC_SIG_OVERRUN,
                                     MC_SIG_TRIGGER_VIOLATION, MC_SIG_ACQUISITION_FAILURE};
// The driver's own key below HKEY_LOCAL_MACHINE, whose Parameters section holds the camera folder
// OpenDriver reads.
constexpr const char* kDriverKey = "\\SOFTWARE\\Euresys\\MultiCam\\";

// The channel context given to the driver: the channel index above 4 bits of board index.
uint32_t ChannelContext(int32_t board, int32_t channel) {
  // Example: board 2, channel 5 gives 5 << 4 | 2 = 82; FromContext takes it back as 82 & 15 = 2
  // and 82 >> 4 = 5.
  return static_cast<uint32_t>(channel) << 4 | static_cast<uint32_t>(board);
}

// The board and channel a context names; false for one outside the records.
bool FromContext(intptr_t context, int32_t& board, int32_t& channel) {
  // A non-negative context always yields a non-negative board and channel, so only the upper
  // bounds remain to check.
  if (context < 0) return false;
  board = static_cast<int32_t>(context & 15);
  channel = static_cast<int32_t>(context >> 4);
  return board < kMaxBoards && channel < kChannelRecords;
}

// Board-major numbering: each board owns kChannelRecords consecutive slots, and the static_assert
// below keeps every slot inside the bridge.
int SlotOf(int32_t board, int32_t channel) { return board * kChannelRecords + channel; }
static_assert(kMaxBoards * kChannelRecords <= TMessageBridge::kSlots);

bool ValidBoard(int32_t board) { return board >= 0 && board < kMaxBoards; }
bool ValidChannel(int32_t channel) { return channel >= 0 && channel < kChannelRecords; }
bool HasGainAndOffset(int32_t boardType) { return BoardTypeTraits(boardType).GainOffset; }

// The board's section below the settings root, such as "0\" for board 0.
std::string BoardSection(int32_t board) { return std::to_string(board) + "\\"; }

// The configuration parameter that holds the serial port of a connector, or 0.
uint32_t PortParameter(uint32_t channelId) {
  // Only these connectors have a serial port parameter; any other id, 0 included, answers 0, which
  // GetComPort and SetComPort take as no driver port to read or write.
  switch (channelId) {
    case MC_CHANNEL_VALUE:
    case MC_CHANNEL_EXPERT_MONO:
    case MC_CHANNEL_EXPERT_DUO_A:
      return MCP_CFG_SERIAL_PORT_MA;
    case MC_CHANNEL_EXPERT_DUO_B:
      return MCP_CFG_SERIAL_PORT_B;
    default:
      return 0;
  }
}

// A stored channel value's default: a number (Booleans 0 or 1), a text, the driver's camera folder, on for the
// first channel of the first board only, or the record's value left as it is.
struct TStoredDefault {
  enum TKind { Fixed, CameraFolder, FirstChannel, Kept } Kind = Fixed;
  int32_t Number = 0;
  // Text serves only string members of Fixed kind and Number only integer and Boolean ones; the
  // other field of a Fixed default is unused.
  const char* Text = "";
};
constexpr TStoredDefault Num(int32_t Value) { return {TStoredDefault::Fixed, Value, ""}; }
constexpr TStoredDefault Txt(const char* Value) { return {TStoredDefault::Fixed, 0, Value}; }
// The kinds with no payload carry Number 0 and Text "", which ReadChannels never reads for them.
constexpr TStoredDefault kCameraFolder{TStoredDefault::CameraFolder};
constexpr TStoredDefault kFirstChannel{TStoredDefault::FirstChannel};
constexpr TStoredDefault kKept{TStoredDefault::Kept};

// One value of a channel's record in the channel's key: its section ("" the key itself) and name, the record's
// member, its default when the key lacks it, and the record's value for a channel that has no key at all.
struct TStoredChannelValue {
  const char* Section;
  const char* Name;
  // The member pointer of one of four types: std::visit in ReadChannels, SaveChannel and
  // DropChoice picks the read, the write or the swap that suits the type.
  std::variant<bool TkelMultiConnect::*, int32_t TkelMultiConnect::*, uint32_t TkelMultiConnect::*,
               std::string TkelMultiConnect::*>
      Member;
  TStoredDefault Default;
  // Kept leaves the member as the record already holds it; ReadBoards refills the records before
  // ReadChannels runs, so a kept member holds the fresh record's value.
  TStoredDefault WithoutKey;
};

// The stored channel record, in the order its values are written.
const TStoredChannelValue kStoredChannelValues[] = {
    {"", "AutoCreate", &TkelMultiConnect::AutoCreate, kFirstChannel, Num(0)},
    {"", "COM Port", &TkelMultiConnect::ComPort, Txt("None"), kKept},
    {"", "Channel", &TkelMultiConnect::ChannelId, Num(0), Num(0)},
    {"", "CameraPath", &TkelMultiConnect::CameraPath, kCameraFolder, kCameraFolder},
    {"", "ConfigPath", &TkelMultiConnect::ConfigPath, Txt(""), Txt("")},
    {"Trig", "Ctrl", &TkelMultiConnect::TrigCtrl, Num(1), Num(1)},
    {"Trig", "Delay", &TkelMultiConnect::TrigDelay, Num(0), Num(0)},
    {"Trig", "Edge", &TkelMultiConnect::TrigEdge, Num(1), Num(1)},
    {"Trig", "Filter", &TkelMultiConnect::TrigFilter, Num(1), Num(1)},
    {"Trig", "Line", &TkelMultiConnect::TrigLine, Num(1), Num(1)},
    {"Trig", "Mode", &TkelMultiConnect::TrigMode, Num(6), Num(6)},
    {"Trig", "NextDelay", &TkelMultiConnect::TrigNextDelay, Num(0), Num(0)},
    {"Trig", "NextMode", &TkelMultiConnect::TrigNextMode, Num(5), Num(5)},
    {"Exp", "Exposure", &TkelMultiConnect::Exposure, Num(10000), Num(10000)},
};

// Every member keeps its in-class default apart from the Bayer pattern; the constructor and
// ReadBoards both fill the records with this.
TkelMultiConnect FreshChannelRecord() {
  TkelMultiConnect rec;
  rec.BayerPattern = -1;  // no pattern known
  return rec;
}

}  // namespace

// A linear search by driver board type; an unknown type gets kUnknown, whose flags are all false,
// so the trigger, exposure, gain and offset calls leave such a board alone.
const TBoardTypeTraits& BoardTypeTraits(int32_t BoardType) {
  static const TBoardTypeTraits kUnknown{"", "XXXXXXXXX", false, false, false, false};
  static const struct {
    int32_t Type;
    TBoardTypeTraits Traits;
  } kTypes[] = {
      {MC_BOARD_TYPE_MULTI, {"Multi", "MULTI", false, false, false, false}},
      {MC_BOARD_TYPE_MULTI_PLUS, {"Multi Plus", "MULTI PLUS", false, false, false, false}},
      {MC_BOARD_TYPE_MULTI_EXPRESS, {"Multi Express", "MULTI EXPRESS", false, false, false, false}},
      {MC_BOARD_TYPE_GAMMA, {"Gamma", "GAMMA", true, true, true, false}},
      {MC_BOARD_TYPE_ALPHA, {"Alpha", "ALPHA", true, true, true, false}},
      // Its camera files have a family, but the windows know no such board.
      {MC_BOARD_TYPE_PRESTISSIMO, {"", "PRESTISSIMO", false, false, false, false}},
      {MC_BOARD_TYPE_VALUE, {"Value", "VALUE", false, false, true, true}},
      {MC_BOARD_TYPE_EXPERT, {"Expert", "EXPERT", false, false, true, true}},
  };
  for (const auto& t : kTypes)
    if (t.Type == BoardType) return t.Traits;
  return kUnknown;
}

// ---- life -----------------------------------------------------------------------------------------------

TkelMultiCam::TkelMultiCam(QObject* Owner) : QObject(Owner) {
  Bridge().Detach();
  // Every record of every board is fresh before any driver is opened, so Board() and Current()
  // never read an unset record.
  for (TkelBoardConfig& board : Boards_) board.Connects.fill(FreshChannelRecord());
}

TkelMultiCam::~TkelMultiCam() {
  CloseDriver();
  Bridge().Detach(this);
}

// An out-of-range board reads as board 0 rather than failing.
const TkelBoardConfig& TkelMultiCam::Board(int32_t Board) const { return Boards_[ValidBoard(Board) ? Board : 0]; }

// ---- statuses -------------------------------------------------------------------------------------------

std::string TkelMultiCam::StatusName(int32_t Status) {
  struct Name {
    int32_t status;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {MC_OK, "MC_OK"},
      {MC_MAX_ERRORS_MPF, "MC_MAX_ERRORS_MPF"},
      {MC_MAX_ERRORS_STD, "MC_MAX_ERRORS_STD"},
      {MC_NO_BOARD_FOUND, "MC_NO_BOARD_FOUND"},
      {MC_BAD_PARAMETER, "MC_BAD_PARAMETER"},
      {MC_IO_ERROR, "MC_IO_ERROR"},
      {MC_INTERNAL_ERROR, "MC_INTERNAL_ERROR"},
      {MC_NO_MORE_RESOURCES, "MC_NO_MORE_RESOURCES"},
      {MC_IN_USE, "MC_IN_USE"},
      {MC_NOT_SUPPORTED, "MC_NOT_SUPPORTED"},
      {MC_DATABASE_ERROR, "MC_DATABASE_ERROR"},
      {MC_OUT_OF_BOUND, "MC_OUT_OF_BOUND"},
      {MC_INSTANCE_NOT_FOUND, "MC_INSTANCE_NOT_FOUND"},
      {MC_INVALID_HANDLE, "MC_INVALID_HANDLE"},
      {MC_TIMEOUT, "MC_TIMEOUT"},
      {MC_INVALID_VALUE, "MC_INVALID_VALUE"},
      {MC_RANGE_ERROR, "MC_RANGE_ERROR"},
      {MC_BAD_HW_CONFIG, "MC_BAD_HW_CONFIG"},
      {MC_NO_EVENT, "MC_NO_EVENT"},
      {MC_LICENSE_NOT_GRANTED, "MC_LICENSE_NOT_GRANTED"},
      {MC_FATAL_ERROR, "MC_FATAL_ERROR"},
      {MC_HW_EVENT_CONFLICT, "MC_HW_EVENT_CONFLICT"},
      {MC_FILE_NOT_FOUND, "MC_FILE_NOT_FOUND"},
      {MC_MPF_ERROR_BASE, "MC_MPF_ERROR_BASE"},
      {MC_BAD_GRABBER_CONFIG, "MC_BAD_GRABBER_CONFIG"},
  };
  for (const Name& n : kNames)
    if (n.status == Status) return n.name;
  // An unknown status gives an empty name, so the exception raised for it carries an empty
  // message.
  return {};
}

void TkelMultiCam::CheckStatus(int32_t Status) {
  // Recorded even on success, so LastStatus_ always holds the last checked status.
  LastStatus_ = Status;
  if (Status != MC_OK) throw EMultiCamException(StatusName(Status));
}

// ---- driver and boards ----------------------------------------------------------------------------------

void TkelMultiCam::OpenDriver() {
  // Opening again would wipe the records of channels the driver is still writing through.
  if (Opened_) return;
  // A library that does not load leaves Opened_ false, and OpenChannel tries the whole opening
  // again next time.
  if (!LoadMultiCamLibrary()) return;
  // Set before the driver can fail, so CloseDriver frees the library even when no driver opened.
  HoldsLibrary_ = true;
  Bridge().Attach(this);
  LastStatus_ = McOpenDriver(nullptr);
  Opened_ = LastStatus_ == MC_OK;
  if (!Opened_) return;
  Record(McSetParamInt(MC_CONFIGURATION, MCP_CFG_INIT, 1));
  int32_t count = 0;
  Record(McGetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_COUNT, &count));
  // Clamped to 0 through kMaxBoards: a driver that reports more boards than there are records gets
  // only the first kMaxBoards enumerated.
  BoardCount_ = std::clamp(count, 0, kMaxBoards);
  // Without boards the driver is closed again, but the library stays held until CloseDriver
  // releases it.
  if (BoardCount_ <= 0) {
    Opened_ = false;
    McCloseDriver();
    return;
  }
  std::string cameraFolder;
  {
    TRegIniFile driverKey(HKEY_LOCAL_MACHINE);
    // A missing key or value leaves the folder empty, and that empty text is then the CameraPath
    // default.
    if (driverKey.OpenKey(kDriverKey, false)) cameraFolder = driverKey.ReadString("Parameters", "CAMERAS", "");
  }
  // Reset, not dropped: swapping the kept values into records about to be read afresh would
  // overwrite what the store holds.
  Choice_.reset();  // the records are read afresh
  // ReadBoards refills the records of every enumerated board before ReadChannels fills them, so
  // the reverse order would throw away the channels just read.
  ReadBoards();
  ReadChannels(cameraFolder);
}

void TkelMultiCam::ReadBoards() {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  // A store that cannot take the key (unreadable, or its folder read-only) still leaves the boards to
  // enumerate: their stored values take the defaults then.
  const bool stored = reg.OpenKey(SettingsRootKey(), true);
  try {
    for (int32_t b = 0; b < BoardCount_; ++b) {
      // The configuration reads below refer to the selected board, so the selection comes first.
      CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, b));
      int32_t type = 0, module = 0;
      char name[kBoardNameBytes] = {};
      CheckStatus(McGetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_TYPE, &type));
      CheckStatus(McGetParamStr(MC_CONFIGURATION, MCP_CFG_BOARD_NAME, name, sizeof name));
      name[sizeof name - 1] = 0;  // a driver that fills the buffer must not make us read past it
      CheckStatus(McGetParamInt(MC_CONFIGURATION, MCP_CFG_MODULE_TYPE, &module));
      TkelBoardConfig& board = Boards_[b];
      const std::string section = BoardSection(b);
      board.ModuleType = stored ? reg.ReadInteger(section, "ModuleType", -1) : -1;
      board.BoardType = stored ? reg.ReadInteger(section, "BoardType", -1) : -1;
      board.BoardName = stored ? reg.ReadString(section, "BoardName", "") : "";
      // Only enumerated boards are refilled; boards past BoardCount_ keep what they held before.
      board.Connects.fill(FreshChannelRecord());
      board.NoConnects = stored ? reg.ReadInteger(section, "NoConnects", 0) : 0;
      // A board whose stored type, module or name differs from the driver's answer takes the
      // driver's values and turns Dirty, so SaveBoards writes them when the driver closes.
      if (board.BoardType != type || board.ModuleType != module || board.BoardName != name) {
        board.BoardType = type;
        board.ModuleType = module;
        board.BoardName = name;
        board.Dirty = true;
      }
    }
  } catch (const Exception&) {
    // A failing board ends the enumeration; the boards read so far keep their values.
  }
}

void TkelMultiCam::ReadChannels(const std::string& CameraFolder) {
  for (int32_t b = 0; b < BoardCount_; ++b) {
    // Only the stored channels are read; the records from kStoredChannels up keep their fresh
    // values.
    for (int32_t c = 0; c < kStoredChannels; ++c) {
      TkelMultiConnect& rec = Boards_[b].Connects[c];
      TRegIniFile reg(HKEY_LOCAL_MACHINE);
      // Opened without creating, so reading a channel never adds a key to the store.
      const bool stored = reg.OpenKey(ChannelSettingsKey(b, c), false);
      for (const TStoredChannelValue& value : kStoredChannelValues) {
        // A channel with a key falls back to Default for each value it lacks; one without a key
        // takes WithoutKey and reads nothing.
        const TStoredDefault& fallback = stored ? value.Default : value.WithoutKey;
        std::visit(
            [&](auto member) {
              using T = std::remove_reference_t<decltype(rec.*member)>;
              if (fallback.Kind == TStoredDefault::Kept) return;
              if constexpr (std::is_same_v<T, std::string>) {
                const std::string def =
                    fallback.Kind == TStoredDefault::CameraFolder ? CameraFolder : std::string(fallback.Text);
                rec.*member = stored ? reg.ReadString(value.Section, value.Name, def) : def;
              } else if constexpr (std::is_same_v<T, bool>) {
                const bool def =
                    fallback.Kind == TStoredDefault::FirstChannel ? b == 0 && c == 0 : fallback.Number != 0;
                rec.*member = stored ? reg.ReadBool(value.Section, value.Name, def) : def;
              } else {
                // Integers are stored as 32-bit signed values and cast to the member's type, so a
                // stored negative ChannelId comes back as a large unsigned id.
                rec.*member = static_cast<T>(stored ? reg.ReadInteger(value.Section, value.Name, fallback.Number)
                                                    : fallback.Number);
              }
            },
            value.Member);
      }
    }
  }
}

void TkelMultiCam::SaveChannel(TRegIniFile& Reg, int32_t Board, int32_t Channel) const {
  // An out-of-range pair writes nothing and raises nothing.
  if (!ValidBoard(Board) || !ValidChannel(Channel)) return;
  const TkelMultiConnect& rec = Boards_[Board].Connects[Channel];
  for (const TStoredChannelValue& value : kStoredChannelValues)
    std::visit(
        [&](auto member) {
          using T = std::remove_cvref_t<decltype(rec.*member)>;
          if constexpr (std::is_same_v<T, std::string>)
            Reg.WriteString(value.Section, value.Name, rec.*member);
          else if constexpr (std::is_same_v<T, bool>)
            Reg.WriteBool(value.Section, value.Name, rec.*member);
          else
            Reg.WriteInteger(value.Section, value.Name, static_cast<int32_t>(rec.*member));
        },
        value.Member);
}

void TkelMultiCam::SaveBoards() noexcept {
  try {
    for (int32_t b = 0; b < BoardCount_; ++b) {
      const TkelBoardConfig& board = Boards_[b];
      // A board that is clean or has no positive module type is skipped as a whole: none of its
      // channels are written either.
      if (!board.Dirty || board.ModuleType <= 0) continue;
      try {
        TRegIniFile reg(HKEY_LOCAL_MACHINE);
        if (reg.OpenKey(SettingsRootKey(), true)) {
          const std::string section = BoardSection(b);
          reg.WriteInteger(section, "ModuleType", board.ModuleType);
          reg.WriteInteger(section, "BoardType", board.BoardType);
          reg.WriteString(section, "BoardName", board.BoardName);
          reg.WriteInteger(section, "NoConnects", board.NoConnects);
        }
      } catch (const Exception&) {
        // Only the rest of the board's four values is lost.
      }
      for (int32_t c = 0; c < kStoredChannels; ++c) {
        // A record without a connector is never written, so its key keeps whatever it held before.
        if (board.Connects[c].ChannelId == 0) continue;
        TRegIniFile reg(HKEY_LOCAL_MACHINE);
        // Opened with creation, so the first save of a channel adds its key.
        if (reg.OpenKey(ChannelSettingsKey(b, c), true)) SaveChannel(reg, b, c);
      }
    }
  } catch (...) {
    // A failure ends the saving; closing goes on.
  }
}

void TkelMultiCam::CloseDriver() noexcept {
  // A choice no opening has taken yet is no setting of the user's.
  DropChoice();
  // With SaveSettings_ off nothing is written; DropChoice has already put back any unaccepted
  // values, so only accepted changes reach the store.
  if (Opened_ && SaveSettings_) SaveBoards();
  if (Opened_) {
    // Record 24 too, which the settings never hold: an open channel must not outlive the driver. It
    // goes first, so that the last board's channel 23 stays the current pair.
    for (int32_t b = 0; b < BoardCount_; ++b) {
      CloseChannel(b, kChannelRecords - 1);
      for (int32_t c = 0; c < kStoredChannels; ++c) CloseChannel(b, c);
    }
    // The driver closes only after every channel's objects have been deleted above.
    LastStatus_ = McCloseDriver();
  }
  Bridge().Detach(this);
  // Freed only when OpenDriver loaded it, so a component that never opened leaves the library to
  // others.
  if (HoldsLibrary_) UnloadMultiCamLibrary();
  HoldsLibrary_ = false;
  Opened_ = false;
}

// BoardCount_ keeps its value after closing; callers see 0 instead.
int32_t TkelMultiCam::GetBoardCount() const { return Opened_ ? BoardCount_ : 0; }

int32_t TkelMultiCam::GetBoardType(int32_t Board) const {
  // -1 for a closed driver or a board the driver did not enumerate.
  return Opened_ && Board >= 0 && Board < BoardCount_ ? Boards_[Board].BoardType : -1;
}

std::string TkelMultiCam::GetBoardName(int32_t Board) const {
  // The stored name is answered even when the driver is closed.
  return ValidBoard(Board) ? Boards_[Board].BoardName : std::string();
}

void TkelMultiCam::SetBoardIndex(int32_t Board) {
  if (!ValidBoard(Board)) return;
  BoardIndex_ = Board;
  // The driver's selection follows only while the driver is open; a throw leaves BoardIndex_
  // already changed.
  if (Opened_) CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, Board));
}

void TkelMultiCam::SetChannelIndex(int32_t Channel) {
  // Values outside 1 through kChannelRecords - 1 are ignored, channel 0 included, and the current
  // channel stays as it was.
  if (Channel >= 1 && Channel < kChannelRecords) ChannelIndex_ = Channel;
}

// ---- channels -------------------------------------------------------------------------------------------

void TkelMultiCam::OpenChannel(int32_t Board, uint32_t ChannelId, const std::string& ComPort, int32_t AutoCreate) {
  // Cleared first so a refusal from an earlier opening is not reported for this one.
  CameraRefusal_ = MC_OK;
  if (!Opened_) OpenDriver();
  // Whatever ends the opening before the driver has taken the channel (a failure, a refused camera file, no such
  // board) leaves the record as the choice found it, now and in what the close saves.
  struct TDropUnaccepted {
    TkelMultiCam& Cam;
    ~TDropUnaccepted() { Cam.DropChoice(); }
  } dropUnaccepted{*this};
  if (!Opened_) return;
  // A board outside the enumerated range returns before anything changes.
  if (Board < 0 || Board >= BoardCount_) return;
  const int32_t channel = ChannelIndexOf(ChannelId);
  BoardIndex_ = Board;
  // BoardIndex_ has already moved to Board when an unknown connector returns here.
  if (channel >= kChannelRecords) return;
  ChannelIndex_ = channel;
  // From here every change to the record can be undone by DropChoice.
  BeginChoice();
  TkelMultiConnect& rec = Current();
  if (ChannelId != rec.ChannelId) {
    rec.ChannelId = ChannelId;
    MarkDirty();
  }
  // Any earlier opening of this record is closed first, so its handles and surfaces are deleted
  // before new ones are made.
  CloseChannel(BoardIndex_, ChannelIndex_);
  // Opening with connector 0 only closes the channel; the guard then puts the old ChannelId back,
  // since no AcceptChoice ran.
  if (rec.ChannelId == 0) return;
  // kAutoCreateKept leaves the flag alone; any other value sets it on when non-zero, marking the
  // board dirty only when it changes.
  if (AutoCreate != kAutoCreateKept) {
    if ((AutoCreate != 0) != rec.AutoCreate) MarkDirty();
    rec.AutoCreate = AutoCreate != 0;
  }
  CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, BoardIndex_));
  // A Value board's record always takes MC_CHANNEL_VALUE, whatever connector was asked for.
  if (Boards_[BoardIndex_].BoardType == MC_BOARD_TYPE_VALUE) rec.ChannelId = MC_CHANNEL_VALUE;  // its only connector

  MCHANDLE handle = 0;
  CheckStatus(McCreate(rec.ChannelId, &handle));
  // Stored before anything can fail, so the next close deletes the channel even when its camera
  // file is refused.
  rec.ChannelHandle = handle;
  // A camera file the driver refuses ends the opening quietly; LastStatus tells why.
  LastStatus_ = McSetParamStr(handle, MCP_CH_CAMERA_FILE, rec.ConfigPath.c_str());
  if (LastStatus_ != MC_OK) {
    CameraRefusal_ = LastStatus_;
    return;
  }

  int32_t value = 0;
  CheckStatus(McSetParamInt(handle, MCP_CH_BOARD, BoardIndex_));
  CheckStatus(McSetParamInt(handle, MCP_CH_SETUP_C, 1));
  CheckStatus(McSetParamInt(handle, MCP_CH_SETUP_D, 1));
  CheckStatus(McGetParamInt(handle, MCP_CH_SETUP_C, &value));
  int32_t depth = 0;
  CheckStatus(McGetParamInt(handle, MCP_CH_PIXEL_DEPTH, &depth));
  // Set only when the driver's depth differs; the surfaces below are 8-bit images.
  if (depth != MC_PIXEL_DEPTH_8) CheckStatus(McSetParamInt(handle, MCP_CH_PIXEL_DEPTH, MC_PIXEL_DEPTH_8));
  CheckStatus(McSetParamInt(handle, MCP_CH_LINE_ORDER, MC_LINE_ORDER_BOTTOM_UP));
  int32_t width = 0, height = 0, kind = 0;
  CheckStatus(McGetParamInt(handle, MCP_CH_WIDTH, &width));
  CheckStatus(McGetParamInt(handle, MCP_CH_HEIGHT, &height));
  CheckStatus(McGetParamInt(handle, MCP_CH_COLOR_KIND, &kind));
  rec.ColorKind = kind;
  rec.ColorSubKind = -1;
  rec.BayerPattern = -1;
  // The sub-kind and pattern are asked for only on colour cameras; otherwise both stay -1.
  if (kind == MC_COLOR_KIND_COLOR) {
    int32_t subKind = -1;
    CheckStatus(McGetParamInt(handle, MCP_CH_COLOR_SUBKIND, &subKind));
    rec.ColorSubKind = subKind;
    if (subKind == MC_COLOR_SUBKIND_BAYER) {
      int32_t pattern = -1;
      // Its status is not checked; pattern starts at -1 so a read that writes nothing leaves no
      // pattern known.
      McGetParamInt(handle, MCP_CH_BAYER_PATTERN, &pattern);
      rec.BayerPattern = pattern;
    }
  }
  CheckStatus(McSetParamInt(handle, MCP_CH_SETUP_A, 1));
  CheckStatus(McSetParamInt(handle, MCP_CH_SETUP_B, 2));

  // A throw inside AddSurfaces ends the opening; the surfaces already made are in the record, for
  // CloseChannel to delete.
  AddSurfaces(rec, width, height);

  // The context packs the pair, so SignalCallback finds the record without a pointer to this
  // object.
  CheckStatus(McRegisterCallback(handle, &TkelMultiCam::SignalCallback, ChannelContext(BoardIndex_, ChannelIndex_)));
  // Opened after the callback is registered and before the signals are enabled below.
  Bridge().OpenSlot(SlotOf(BoardIndex_, ChannelIndex_));
  // Each signal number has its own enable parameter, counted from MCP_CH_SIGNAL_ENABLE_0.
  for (int32_t signal : kSignalsInUse) CheckStatus(McSetParamInt(handle, MCP_CH_SIGNAL_ENABLE_0 + signal, MC_SIGNAL_ON));
  if (HasGainAndOffset(Boards_[BoardIndex_].BoardType)) CheckStatus(McSetParamInt(handle, MCP_CH_ANALOG_SETUP, 1));
  // An empty port leaves the driver's port alone; otherwise the driver's current port is read only
  // to decide whether the board turns dirty.
  if (!ComPort.empty()) {
    std::string driverPort;
    GetComPort(BoardIndex_, ChannelIndex_, driverPort);
    if (driverPort != ComPort) MarkDirty();
    SetComPort(BoardIndex_, ChannelIndex_, ComPort);
  }
  CheckStatus(McStartAcq());

  {
    // Applying the stored settings changes none of them.
    struct Restore {
      bool& flag;
      bool saved;
      ~Restore() { flag = saved; }
    } restore{SaveSettings_, SaveSettings_};
    SaveSettings_ = false;
    ApplyTrigger();
    ApplyExposure();
  }
  // Reached only when every step above succeeded; OnChannelOpened is told after this.
  AcceptChoice();
  if (OnChannelOpened) OnChannelOpened(this, BoardIndex_, ChannelIndex_);
}

void TkelMultiCam::BeginChoice() {
  // A second change to the same pair keeps the first snapshot, so dropping restores the values
  // from before the first change.
  if (Choice_ && Choice_->Board == BoardIndex_ && Choice_->Channel == ChannelIndex_) return;
  // A choice for another pair is undone first, so at most one choice is pending.
  DropChoice();
  // The board's Dirty flag is kept too, since undoing the values must also undo the mark.
  Choice_ = TPendingChoice{BoardIndex_, ChannelIndex_, Current(), Boards_[BoardIndex_].Dirty};
}

void TkelMultiCam::DropChoice() noexcept {
  if (!Choice_) return;
  TkelMultiConnect& rec = Boards_[Choice_->Board].Connects[Choice_->Channel];
  // The stored values only: the channel's driver objects are the driver's, and the next close deletes them.
  for (const TStoredChannelValue& value : kStoredChannelValues)
    std::visit(
        [&](auto member) {
          using std::swap;
          // The record gets the earlier values back, and the values being undone go into Before,
          // which the reset below discards.
          swap(rec.*member, Choice_->Before.*member);
        },
        value.Member);
  // With the old flag back, an undone change alone makes no board save.
  Boards_[Choice_->Board].Dirty = Choice_->BoardDirty;
  Choice_.reset();
}

void TkelMultiCam::AddSurfaces(TkelMultiConnect& Rec, int32_t Width, int32_t Height) {
  Rec.SurfaceCount = 0;
  Rec.Context = 0;
  // Without the handler the channel opens with no surfaces and context 0, and HandleFrame ignores
  // its frames.
  if (!OnNeedImage) return;
  intptr_t context = 0;
  TkelImage* image = nullptr;
  // The first request passes 0; each later one passes the number of surfaces made so far. A null
  // image or kMaxSurfaces surfaces ends the loop.
  OnNeedImage(this, BoardIndex_, ChannelIndex_, 0, context, image);
  while (image && Rec.SurfaceCount < kMaxSurfaces) {
    // The driver writes a whole frame into the image: an image that could not take that shape is
    // never handed to it.
    if (Width <= 0 || Height <= 0 || Width > kMaxDibDimension || Height > kMaxDibDimension)
      CheckStatus(MC_INVALID_VALUE);
    image->SetWidth(Width);
    image->SetHeight(Height);
    image->SetBitCount(8);
    image->CreateGreyPalette();
    image->SetModified(false);
    // The padded row size times the height; example: rows of 644 bytes and a height of 480 give
    // 309120 bytes.
    const int64_t bytes = int64_t{image->LongWidth()} * Height;
    // The image must really have taken the shape asked for, with a buffer of exactly those bytes,
    // and the size must fit the driver's 32-bit size parameter.
    if (image->IsEmpty() || !image->Bits() || image->Width() != Width || image->Height() != Height ||
        image->BitCount() != 8 || bytes != image->Header().bmiHeader.biSizeImage || bytes > INT32_MAX)
      CheckStatus(MC_NO_MORE_RESOURCES);
    const int32_t n = Rec.SurfaceCount;
    MCHANDLE surface = 0;
    CheckStatus(McCreate(MC_SURFACE_CLASS, &surface));
    Rec.Surfaces[n] = surface;  // deleted by the next close whatever happens below
    CheckStatus(McSetParamInt(surface, MCP_SURF_PITCH, image->LongWidth()));
    CheckStatus(McSetParamInt(surface, MCP_SURF_SIZE, static_cast<int32_t>(bytes)));
    CheckStatus(McSetParamPtr(surface, MCP_SURF_ADDRESS, image->Bits()));
    CheckStatus(McSetParamInt(surface, MCP_SURF_SETUP, 1));
    // Surface n goes into the channel's n-th surface parameter, counted from MCP_CH_SURFACE_0.
    CheckStatus(McSetParamInst(Rec.ChannelHandle, MCP_CH_SURFACE_0 + n, surface));
    // Counted only once the surface is fully attached, so a throw above leaves the count at the
    // finished surfaces.
    Rec.SurfaceCount = n + 1;
    OnNeedImage(this, BoardIndex_, ChannelIndex_, Rec.SurfaceCount, context, image);
  }
  // The context is the last one OnNeedImage set, and OnImageReady gets it back with each frame.
  Rec.Context = context;
}

void TkelMultiCam::CloseOtherChannel(int32_t Board, int32_t Channel) noexcept {
  // CloseChannel moves the current pair, so the caller's pair is put back afterwards.
  const int32_t board = BoardIndex_, channel = ChannelIndex_;
  CloseChannel(Board, Channel);
  BoardIndex_ = board;
  ChannelIndex_ = channel;
}

void TkelMultiCam::CloseChannel(int32_t Board, int32_t Channel) noexcept {
  if (!ValidBoard(Board) || !ValidChannel(Channel)) return;
  // The pair moves even when nothing is open, which CloseDriver uses to leave the last board's
  // channel 23 current.
  BoardIndex_ = Board;
  ChannelIndex_ = Channel;
  TkelMultiConnect& rec = Current();
  // With the driver closed or no channel handle nothing is deleted.
  if (!Opened_ || rec.ChannelHandle == 0) return;
  // First release a driver thread waiting for a frame to be handled: the steps below wait for it.
  Bridge().CloseSlot(SlotOf(Board, Channel));
  const MCHANDLE handle = rec.ChannelHandle;
  // Stopped before its signals are disabled and it is deleted.
  Record(McSetParamInt(handle, MCP_CH_STATE, MC_STATE_IDLE));
  // Every step runs whatever the one before answered.
  for (int32_t signal : kSignalsInUse) {
    const int32_t status = McSetParamInt(handle, MCP_CH_SIGNAL_ENABLE_0 + signal, MC_SIGNAL_OFF);
    if (status != MC_OK) Record(status);
  }
  McStopAcq();
  // The channel is deleted before its surfaces.
  Record(McDelete(handle));
  rec.ChannelHandle = 0;
  // Every entry is checked, not only the first SurfaceCount, so a surface created by an
  // AddSurfaces that then threw is deleted too.
  for (MCHANDLE& surface : rec.Surfaces) {
    if (surface == 0) continue;
    Record(McDelete(surface));
    surface = 0;
  }
  rec.SurfaceCount = 0;
}

void TkelMultiCam::CreateAutoChannels(std::vector<TRefusedCamera>* Refused) {
  std::string failures;
  // Only enumerated boards and stored channels are opened.
  for (int32_t b = 0; b < GetBoardCount(); ++b) {
    for (int32_t c = 0; c < kStoredChannels; ++c) {
      const TkelMultiConnect& rec = Boards_[b].Connects[c];
      if (!rec.AutoCreate || rec.ChannelId == 0) continue;
      // Copied, because OpenChannel rewrites the record, and a dropped choice swaps its strings.
      const uint32_t id = rec.ChannelId;
      const std::string port = rec.ComPort;
      try {
        OpenChannel(b, id, port, kAutoCreateOn);
        // A refused camera file raises nothing; it is reported only through Refused, with the
        // board, the channel and the driver's status.
        if (Refused && CameraRefusal_ != MC_OK) Refused->push_back({b, c, CameraRefusal_});
      } catch (const Exception& e) {
        // A failed opening closes its own channel and the loop goes on; every failure is joined by
        // newlines and thrown once at the end.
        CloseChannel(b, c);
        if (!failures.empty()) failures += '\n';
        failures += "The stored " + OpeningFailure(b, id, e.what());
      }
    }
  }
  if (!failures.empty()) throw EMultiCamException(failures);
}

// The camera file is the one of the record that ChannelId maps to; an id outside the records gives
// no camera file.
std::string TkelMultiCam::OpeningFailure(int32_t Board, uint32_t ChannelId, const std::string& Why) const {
  const TkelBoardConfig& board = Boards_[ValidBoard(Board) ? Board : 0];
  const int32_t channel = ChannelIndexOf(ChannelId);
  return OpeningFailure(Board, ChannelId, ValidChannel(channel) ? board.Connects[channel].ConfigPath : std::string(),
                        Why);
}

std::string TkelMultiCam::OpeningFailure(int32_t Board, uint32_t ChannelId, const std::string& Camera,
                                         const std::string& Why) const {
  const TkelBoardConfig& board = Boards_[ValidBoard(Board) ? Board : 0];
  // Example: an unknown id on board 1 gives "channel  -  of board 1 (<name>) with no camera file
  // did not open: " followed by Why.
  return "channel " + ConnectorName(ChannelId) + " of board " + std::to_string(Board) + " (" + board.BoardName +
         ") with " + (Camera.empty() ? "no camera file" : "the camera file " + Camera) + " did not open: " + Why;
}

MCHANDLE TkelMultiCam::GetChannelHandle() const { return Current().ChannelHandle; }

// Value changes only on MC_OK; a closed channel records and returns MC_INVALID_HANDLE without
// reaching the driver.
int32_t TkelMultiCam::GetChannelParamInt(uint32_t Param, int32_t& Value) {
  if (!ChannelOpen()) {
    Record(MC_INVALID_HANDLE);
    return MC_INVALID_HANDLE;
  }
  int32_t read = Value;
  const int32_t status = McGetParamInt(Current().ChannelHandle, Param, &read);
  Record(status);
  if (status == MC_OK) Value = read;
  return status;
}
uint32_t TkelMultiCam::GetChannelId() const { return Current().ChannelId; }
std::string TkelMultiCam::GetConfigPath() const { return Current().ConfigPath; }

void TkelMultiCam::SetConfigPath(const std::string& Path) {
  // An unchanged path begins no choice and marks nothing.
  if (Path == Current().ConfigPath) return;
  // The new path stays pending: an opening of this pair that is not accepted, or CloseDriver, puts
  // the old one back.
  BeginChoice();
  Current().ConfigPath = Path;
  MarkDirty();
}

// ---- acquisition ----------------------------------------------------------------------------------------

void TkelMultiCam::StartAcquisition(int32_t Frames) {
  // No open check here; Live and Snap make it.
  const MCHANDLE handle = Current().ChannelHandle;
  Record(McSetParamInt(handle, MCP_CH_STATE, MC_STATE_IDLE));
  // Only the frame count throws; the state changes are only recorded.
  CheckStatus(McSetParamInt(handle, MCP_CH_FRAMES, Frames));
  // The driver is moved through idle, armed and active in that order.
  Record(McSetParamInt(handle, MCP_CH_STATE, MC_STATE_ARMED));
  Record(McSetParamInt(handle, MCP_CH_STATE, MC_STATE_ACTIVE));
}

void TkelMultiCam::Live() {
  // MC_FRAMES_CONTINUOUS keeps the channel acquiring until Stop.
  if (ChannelOpen()) StartAcquisition(MC_FRAMES_CONTINUOUS);
}

void TkelMultiCam::Snap() {
  if (ChannelOpen()) StartAcquisition(1);
}

void TkelMultiCam::Stop() {
  if (ChannelOpen()) Record(McSetParamInt(Current().ChannelHandle, MCP_CH_STATE, MC_STATE_IDLE));
}

int32_t TkelMultiCam::WaitIdle() {
  if (!ChannelOpen()) return MC_STATE_IDLE;
  const MCHANDLE handle = Current().ChannelHandle;
  Record(McSetParamInt(handle, MCP_CH_STATE, MC_STATE_IDLE));
  // A failed request to go idle returns 0 at once, without polling.
  if (LastStatus_ != MC_OK) return 0;
  int32_t state = 0;
  int reads = 0;
  do {
    state = 0;
    Record(McGetParamInt(handle, MCP_CH_STATE, &state));
    ++reads;
    std::this_thread::yield();
  } while (state != MC_STATE_IDLE && LastStatus_ == MC_OK && reads < kWaitIdleReads);
  return state;
}

int32_t TkelMultiCam::GetChannelState() {
  if (!ChannelOpen()) return MC_STATE_IDLE;
  int32_t state = 0;
  Record(McGetParamInt(Current().ChannelHandle, MCP_CH_STATE, &state));
  return state;
}

bool TkelMultiCam::IsLive() {
  if (!ChannelOpen()) return false;
  const int32_t state = GetChannelState();
  int32_t frames = 0;
  Record(McGetParamInt(Current().ChannelHandle, MCP_CH_FRAMES, &frames));
  // Not idle and a frame count other than 0 or 1; Snap's count of 1 never reads as live.
  return state != MC_STATE_IDLE && frames != 0 && frames != 1;
}

// ---- settings -------------------------------------------------------------------------------------------

void TkelMultiCam::SetSetting(int32_t TkelMultiConnect::*Field, int32_t Value) {
  TkelMultiConnect& rec = Current();
  // An unchanged value marks nothing.
  if (rec.*Field == Value) return;
  rec.*Field = Value;
  // Only the record changes here; ApplyTrigger later hands the values to the driver.
  if (SaveSettings_) MarkDirty();
}

void TkelMultiCam::ApplyTrigger() {
  // A board without the trigger trait gets no trigger parameter, and its record stays as it was.
  if (!BoardTypeTraits(Boards_[BoardIndex_].BoardType).Trigger) return;
  if (!ChannelOpen()) return;
  // The channel is brought to idle before its trigger parameters change.
  WaitIdle();
  const TkelMultiConnect& rec = Current();
  const MCHANDLE handle = rec.ChannelHandle;
  // The delays are kept and saved but have no parameter of their own.
  Record(McSetParamInt(handle, MCP_CH_TRIG_LINE, rec.TrigLine));
  Record(McSetParamInt(handle, MCP_CH_TRIG_CTRL, rec.TrigCtrl));
  Record(McSetParamInt(handle, MCP_CH_TRIG_EDGE, rec.TrigEdge));
  Record(McSetParamInt(handle, MCP_CH_TRIG_FILTER, rec.TrigFilter));
  Record(McSetParamInt(handle, MCP_CH_TRIG_MODE, rec.TrigMode));
  Record(McSetParamInt(handle, MCP_CH_NEXT_TRIG_MODE, rec.TrigNextMode));
}

void TkelMultiCam::ApplyExposure() {
  if (!ChannelOpen()) return;
  TkelMultiConnect& rec = Current();
  if (BoardTypeTraits(Boards_[BoardIndex_].BoardType).Exposure)
    Record(McSetParamInt(rec.ChannelHandle, MCP_CH_EXPOSURE, rec.Exposure));
  // Zeroed first, so a failed read leaves 0 rather than an older limit.
  rec.ExposureMin = 0;
  rec.ExposureMax = 0;
  Record(McGetParamInt(rec.ChannelHandle, MCP_CH_EXPOSURE_MIN, &rec.ExposureMin));
  Record(McGetParamInt(rec.ChannelHandle, MCP_CH_EXPOSURE_MAX, &rec.ExposureMax));
}

int32_t TkelMultiCam::GetExposure() {
  TkelMultiConnect& rec = Current();
  // With no open channel the record's value is the answer.
  if (!ChannelOpen()) return rec.Exposure;
  int32_t value = rec.Exposure;
  // A failed read throws, and the record keeps its earlier value.
  CheckStatus(McGetParamInt(rec.ChannelHandle, MCP_CH_EXPOSURE, &value));
  rec.Exposure = value;
  return value;
}

void TkelMultiCam::SetExposure(int32_t Value) {
  TkelMultiConnect& rec = Current();
  if (Value == rec.Exposure) return;
  // The record takes the value before the driver write, so after a throw it holds a value the
  // driver may not have.
  rec.Exposure = Value;
  if (ChannelOpen()) CheckStatus(McSetParamInt(rec.ChannelHandle, MCP_CH_EXPOSURE, Value));
  if (SaveSettings_) MarkDirty();
}

int32_t TkelMultiCam::GetExposePrinciple() {
  if (!ChannelOpen()) return 0;
  int32_t value = 0;
  Record(McGetParamInt(Current().ChannelHandle, MCP_CH_EXPOSE_PRINCIPLE, &value));
  return value;
}

void TkelMultiCam::SetExposePrinciple(int32_t Value) {
  if (ChannelOpen()) Record(McSetParamInt(Current().ChannelHandle, MCP_CH_EXPOSE_PRINCIPLE, Value));
}

int32_t TkelMultiCam::GetGain() {
  // Without the gain and offset trait or an open channel, kDefaultGain is answered and nothing is
  // read.
  if (!HasGainAndOffset(Boards_[BoardIndex_].BoardType) || !ChannelOpen()) return kDefaultGain;
  int32_t value = 0;
  Record(McGetParamInt(Current().ChannelHandle, MCP_CH_GAIN, &value));
  return value;
}

void TkelMultiCam::SetGain(int32_t Value) {
  if (HasGainAndOffset(Boards_[BoardIndex_].BoardType) && ChannelOpen())
    Record(McSetParamInt(Current().ChannelHandle, MCP_CH_GAIN, Value));
}

int32_t TkelMultiCam::GetOffset() {
  if (!HasGainAndOffset(Boards_[BoardIndex_].BoardType) || !ChannelOpen()) return kDefaultOffset;
  int32_t value = 0;
  Record(McGetParamInt(Current().ChannelHandle, MCP_CH_OFFSET, &value));
  return value;
}

void TkelMultiCam::SetOffset(int32_t Value) {
  if (HasGainAndOffset(Boards_[BoardIndex_].BoardType) && ChannelOpen())
    Record(McSetParamInt(Current().ChannelHandle, MCP_CH_OFFSET, Value));
}

void TkelMultiCam::GetComPort(int32_t Board, int32_t Channel, std::string& Port) {
  if (!ValidBoard(Board) || !ValidChannel(Channel)) return;
  TkelMultiConnect& rec = Boards_[Board].Connects[Channel];
  // With the driver closed or the board not enumerated only the stored port is answered.
  if (!Opened_ || Board >= BoardCount_) {
    Port = rec.ComPort;
    return;
  }
  // The board is selected for the read and the current board selected again afterwards; a throw
  // between leaves Board selected.
  CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, Board));
  if (const uint32_t param = PortParameter(rec.ChannelId)) {
    char text[kPortNameBytes] = {};
    const int32_t status = McGetParamStr(MC_CONFIGURATION, param, text, sizeof text);
    Record(status);
    text[sizeof text - 1] = 0;
    if (status == MC_OK) rec.ComPort = text;  // a failed read keeps the stored port
  }
  Port = rec.ComPort;
  CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, BoardIndex_));
}

void TkelMultiCam::SetComPort(int32_t Board, int32_t Channel, const std::string& Port) {
  if (!ValidBoard(Board) || !ValidChannel(Channel)) return;
  TkelMultiConnect& rec = Boards_[Board].Connects[Channel];
  // The record and the dirty mark change whether or not the driver is open; the mark only while
  // SaveSettings_ is on.
  if (Port != rec.ComPort) {
    rec.ComPort = Port;
    if (SaveSettings_) Boards_[Board].Dirty = true;
  }
  if (!Opened_ || Board >= BoardCount_) return;
  CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, Board));
  if (const uint32_t param = PortParameter(rec.ChannelId))
    Record(McSetParamStr(MC_CONFIGURATION, param, rec.ComPort.c_str()));
  CheckStatus(McSetParamInt(MC_CONFIGURATION, MCP_CFG_BOARD_SELECT, BoardIndex_));
}

std::string TkelMultiCam::ConnectorName(uint32_t ChannelId) {
  // Several ids share one connector letter.
  switch (ChannelId) {
    case 0x8001FFFF: case 0x8004FFFF: case 0x8007FFFF: case 0x8017FFFF: return "X";
    case 0x8002FFFF: case 0x8005FFFF: case 0x8008FFFF: return "Y";
    case 0x8003FFFF: case 0x8006FFFF: return "Z";
    case 0x8009FFFF: case 0x800AFFFF: return "M";
    case 0x800BFFFF: return "A";
    case 0x800CFFFF: return "B";
    case 0x800DFFFF: return "C0";
    case 0x800EFFFF: return "C1";
    case 0x800FFFFF: return "C2";
    case 0x8010FFFF: return "C3";
    case 0x8011FFFF: return "V1";
    case 0x8012FFFF: return "V2";
    case 0x8013FFFF: return "V3";
    case 0x8014FFFF: return "V4";
    // Any id not listed gives " - ".
    default: return " - ";
  }
}

void TkelMultiCam::GetConnectorName(std::string& Name) const { Name = ConnectorName(Current().ChannelId); }

// ---- signals --------------------------------------------------------------------------------------------

// The driver's thread. It touches no component state: it hands the signal to the bridge.
void TkelMultiCam::SignalCallback(MCSIGNALINFO* Info) {
  // A null record or a context outside the records is dropped without a trace.
  if (!Info) return;
  int32_t board = 0, channel = 0;
  if (!FromContext(Info->Context, board, channel)) return;
  const int slot = SlotOf(board, channel);
  const intptr_t context = Info->Context;
  switch (Info->Signal) {
    case MC_SIG_SURFACE_PROCESSING:
    case MC_SIG_SURFACE_FILLED:
    case MC_SIG_END_ACQUISITION:
      // Frame signals are sent, not posted, and so keep the driver thread until the frame is
      // handled or CloseSlot releases it; the low 8 bits of SignalInfo travel as WParam.
      Bridge().Send(slot, WM_KEL_FRAME, Info->SignalInfo & 0xFF, context);
      break;
    // The error signals are posted, so the driver thread goes on at once.
    case MC_SIG_TRIGGER_VIOLATION: Bridge().Post(slot, WM_KEL_TRIG_VIOLATE, Info->Instance, context); break;
    case MC_SIG_ACQUISITION_FAILURE: Bridge().Post(slot, WM_KEL_ACQ_FAILURE, Info->Instance, context); break;
    case MC_SIG_OVERRUN: Bridge().Post(slot, WM_KEL_OVERRUN, Info->Instance, context); break;
    case MC_SIG_CLUSTER_UNAVAILABLE: Bridge().Post(slot, WM_KEL_CLUSTER_UNAVAILABLE, Info->Instance, context); break;
    default: break;
  }
}

void TkelMultiCam::customEvent(QEvent* Event) {
  auto* message = dynamic_cast<TMessageEvent*>(Event);
  // Anything that is not a bridge message, or is stale, is ignored.
  if (!message || !Bridge().IsCurrent(*message)) return;  // a stale message of a closed channel
  switch (message->Message()) {
    case WM_KEL_FRAME: HandleFrame(message->WParam(), message->LParam()); break;
    case WM_KEL_TRIG_VIOLATE: HandleError(OnTrigViolate, message->LParam()); break;
    case WM_KEL_ACQ_FAILURE: HandleError(OnAcqFailure, message->LParam()); break;
    case WM_KEL_OVERRUN: HandleError(OnOverrun, message->LParam()); break;
    case WM_KEL_CLUSTER_UNAVAILABLE: HandleError(OnClusterUnavaliable, message->LParam()); break;
    default: break;
  }
}

void TkelMultiCam::HandleFrame(uintptr_t WParam, intptr_t LParam) {
  int32_t board = 0, channel = 0;
  if (!FromContext(LParam, board, channel)) return;
  TkelMultiConnect& rec = Boards_[board].Connects[channel];
  if (!Opened_ || rec.ChannelHandle == 0 || rec.SurfaceCount <= 0) return;
  // Example: WParam 7 with 3 surfaces gives surface 1.
  const auto n = static_cast<int32_t>(WParam % static_cast<uintptr_t>(rec.SurfaceCount));
  const MCHANDLE surface = rec.Surfaces[n];
  int32_t count = 0;
  Record(McGetParamInt(surface, MCP_SURF_COUNT, &count));
  const bool several = rec.SurfaceCount > 1;
  // With one surface there is nothing the driver could fill instead: it is never held.
  struct GiveBack {
    TkelMultiConnect& rec;
    MCHANDLE surface;
    bool armed;
    ~GiveBack() {
      // Freed only if the channel is still open and the surface still in the record, since the
      // handler may have closed or reopened the channel.
      if (armed && rec.ChannelHandle != 0 && std::find(rec.Surfaces.begin(), rec.Surfaces.end(), surface) != rec.Surfaces.end())
        McSetParamInt(surface, MCP_SURF_STATE, MC_SURFACE_FREE);
    }
  } giveBack{rec, surface, several};
  // Held while OnImageReady runs, and freed by giveBack whatever the handler does.
  if (several) McSetParamInt(surface, MCP_SURF_STATE, MC_SURFACE_HELD);
  if (OnImageReady) OnImageReady(this, n, count, rec.Context);
  // The handler may have closed the channel.
  if (!several || rec.ChannelHandle == 0 || rec.Surfaces[n] != surface) return;
  int32_t state = 0;
  McGetParamInt(surface, MCP_SURF_STATE, &state);
  // A surface no longer held when the handler returns is reported to OnOverrun with 1, its count
  // and the channel's context.
  if (state != MC_SURFACE_HELD && OnOverrun) OnOverrun(this, 1, count, LParam);
}

void TkelMultiCam::HandleError(const TOnImageReadyEvent& Event, intptr_t LParam) {
  // The error handlers get 0 and 0 and the channel's context as the last argument.
  if (Event) Event(this, 0, 0, LParam);
}
