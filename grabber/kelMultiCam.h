// TkelMultiCam: the acquisition component. It opens and closes the frame-grabber driver, keeps one
// settings record per board (at most 4) and per board connector (25 channel records), loads them from
// the registry when the driver opens and saves the changed ones when it closes, opens channels whose
// surfaces are the pixel memory of the owner's images, runs live, snap and stop, and turns the driver's
// signals into events on the user-interface thread.
//
// Threads: everything runs on the user-interface thread except the driver's callback, which touches no
// component state: a frame is handed over through a message bridge that blocks the driver's thread
// until the frame handler has returned; error signals are posted. Closing a channel releases a driver
// thread blocked in a hand-over before it stops the channel, so a close never waits for itself. Who may
// touch the surfaces' pixels when: grabber/README.md, "Frame memory".
#pragma once

#include <QObject>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "grabber/MultiCamDefs.h"
#include "platform/exceptions.h"

class TkelImage;
class TkelMultiCam;
class TRegIniFile;

// Raised for a failed driver call that the component checks; the message is the status's name.
class EMultiCamException : public Exception {
 public:
  using Exception::Exception;
};

// A context is the owner's own value, handed out through OnNeedImage and back with every frame of the channel.
// It is pointer-sized, but the capture application hands a board/channel key, never a window pointer: a frame
// still queued for a window that has gone then finds no window instead of a freed one.
using TOnImageReadyEvent = std::function<void(TkelMultiCam* Sender, int32_t ImageIndex, int32_t Count, intptr_t Context)>;
using TOnNeedImageEvent = std::function<void(TkelMultiCam* Sender, int32_t BoardIndex, int32_t ChannelIndex,
                                             int32_t ImageIndex, intptr_t& Context, TkelImage*& FrameImage)>;
using TOnChannelOpenedEvent = std::function<void(TkelMultiCam* Sender, int32_t BoardIndex, int32_t ChannelIndex)>;

constexpr int kMaxBoards = 4;
constexpr int kChannelRecords = 25;   // channel indexes 0 … 24
constexpr int kStoredChannels = 24;   // the registry keeps channels 0 … 23
constexpr int kMaxSurfaces = 50;
constexpr int kWaitIdleReads = 1000;
constexpr int32_t kDefaultGain = 700;
constexpr int32_t kDefaultOffset = 0;

// Window messages from the driver's callback.
constexpr uint32_t WM_KEL_FRAME = 0x0400 + 199;
constexpr uint32_t WM_KEL_TRIG_VIOLATE = 0x0400 + 202;
constexpr uint32_t WM_KEL_ACQ_FAILURE = 0x0400 + 203;
constexpr uint32_t WM_KEL_OVERRUN = 0x0400 + 204;
constexpr uint32_t WM_KEL_CLUSTER_UNAVAILABLE = 0x0400 + 205;

struct TkelMultiConnect {
  bool AutoCreate = false;
  std::string ComPort;
  MCHANDLE ChannelHandle = 0;
  int32_t SurfaceCount = 0;
  std::array<MCHANDLE, kMaxSurfaces> Surfaces{};
  intptr_t Context = 0;
  std::string ConfigPath;
  std::string CameraPath;
  uint32_t ChannelId = 0;
  int32_t ColorKind = 0;
  int32_t ColorSubKind = 0;
  int32_t BayerPattern = 0;
  int32_t TrigCtrl = 0, TrigDelay = 0, TrigEdge = 0, TrigFilter = 0;
  int32_t TrigLine = 0, TrigMode = 0, TrigNextDelay = 0, TrigNextMode = 0;
  int32_t ExposureMin = 0, ExposureMax = 0;
  int32_t Exposure = 0;
};

// What a board type (MC_BOARD_TYPE_…) means to this system, in one table: the board's name in the windows'
// captions ("" for a type they do not know), the camera files' family, and the features the type has.
struct TBoardTypeTraits {
  const char* Caption;
  const char* CameraFamily;
  bool GainOffset;   // gain and offset (the channel's analog set-up)
  bool VideoFilter;
  bool Trigger;      // the trigger settings reach the driver
  bool Exposure;     // the exposure reaches the driver
};
// The traits of a board type; an unknown type has none ("", "XXXXXXXXX", every feature off).
const TBoardTypeTraits& BoardTypeTraits(int32_t BoardType);

struct TkelBoardConfig {
  int32_t ModuleType = 0;
  int32_t BoardType = 0;
  std::string BoardName;
  bool Dirty = false;
  int32_t NoConnects = 0;
  std::array<TkelMultiConnect, kChannelRecords> Connects{};
};

class TkelMultiCam : public QObject {
  Q_OBJECT

 public:
  explicit TkelMultiCam(QObject* Owner = nullptr);
  // Closes the driver; never throws.
  ~TkelMultiCam() override;

  // ---- events ------------------------------------------------------------------------------------------
  TOnImageReadyEvent OnImageReady;
  TOnImageReadyEvent OnTrigViolate;
  TOnImageReadyEvent OnAcqFailure;
  TOnImageReadyEvent OnOverrun;
  TOnImageReadyEvent OnClusterUnavaliable;
  TOnNeedImageEvent OnNeedImage;
  // A channel has opened: its surfaces, signals and stored settings are in place, and it acquires nothing yet. It
  // is the current channel. Raised at the end of every OpenChannel that opened one, whoever called it.
  TOnChannelOpenedEvent OnChannelOpened;

  // ---- state -------------------------------------------------------------------------------------------
  bool SaveSettings() const { return SaveSettings_; }
  void SetSaveSettings(bool Value) { SaveSettings_ = Value; }
  bool Opened() const { return Opened_; }
  int32_t LastStatus() const { return LastStatus_; }
  int32_t BoardIndex() const { return BoardIndex_; }
  int32_t ChannelIndex() const { return ChannelIndex_; }
  // The records, for reading (board outside 0 … 3 gives board 0's).
  const TkelBoardConfig& Board(int32_t Board) const;

  // ---- driver and boards -------------------------------------------------------------------------------
  // Loads the library, opens the driver and reads the settings; does nothing when already open. A
  // failure leaves the driver closed without raising; a registry failure may raise ERegistryException.
  void OpenDriver();
  // Saves changed settings (when SaveSettings), closes every channel and the driver, releases the
  // library. Never throws.
  void CloseDriver() noexcept;
  // LastStatus := Status; a non-zero status raises EMultiCamException with its name.
  void CheckStatus(int32_t Status);
  // The status's name ("MC_TIMEOUT"), "" for an unknown one.
  static std::string StatusName(int32_t Status);
  int32_t GetBoardCount() const;
  int32_t GetBoardType(int32_t Board) const;
  std::string GetBoardName(int32_t Board) const;
  void SetBoardIndex(int32_t Board);
  void SetChannelIndex(int32_t Channel);

  // ---- channels ----------------------------------------------------------------------------------------
  // AutoCreate: kAutoCreateOff, kAutoCreateOn, or kAutoCreateKept to keep the stored choice.
  static constexpr int32_t kAutoCreateOff = 0;
  static constexpr int32_t kAutoCreateOn = 1;
  static constexpr int32_t kAutoCreateKept = 2;
  void OpenChannel(int32_t Board, uint32_t ChannelId, const std::string& ComPort, int32_t AutoCreate);
  // Never throws; always deletes the channel and its surfaces. The closed channel becomes the current one.
  void CloseChannel(int32_t Board, int32_t Channel) noexcept;
  // Closes another channel than the current one and leaves the current one as it is (an owner that takes
  // a channel's images for the channel being opened).
  void CloseOtherChannel(int32_t Board, int32_t Channel) noexcept;
  // "channel <connector> of board <n> (<name>) with the camera file <file> did not open: <Why>" ("with no
  // camera file" when it has none), for the messages that tell the user which opening failed. The file is the
  // record's, or Camera: a camera the driver refused is no longer in the record.
  std::string OpeningFailure(int32_t Board, uint32_t ChannelId, const std::string& Why) const;
  std::string OpeningFailure(int32_t Board, uint32_t ChannelId, const std::string& Camera,
                             const std::string& Why) const;
  // A stored channel whose camera file the driver refused, and the driver's status.
  struct TRefusedCamera {
    int32_t Board = 0, Channel = 0, Status = 0;
  };
  // Opens every stored channel marked for automatic creation, each on its own: one that fails is closed
  // again and the others still open. The failures are raised together at the end, one line each naming
  // the channel. A camera file the driver refuses ends its opening quietly, the channel left open without a
  // camera, as OpenChannel leaves it; Refused, when given, gets each such channel.
  void CreateAutoChannels(std::vector<TRefusedCamera>* Refused = nullptr);
  MCHANDLE GetChannelHandle() const;
  // Reads an integer parameter of the current channel: MC_OK with Value set, else the failing status
  // (MC_INVALID_HANDLE without an open channel) with Value unchanged. LastStatus records the status.
  int32_t GetChannelParamInt(uint32_t Param, int32_t& Value);
  uint32_t GetChannelId() const;
  std::string GetConfigPath() const;
  // The camera file of the current channel's next OpenChannel. Like the connector and automatic creation that
  // OpenChannel is given, it is a choice the record keeps only when that opening succeeds: an opening that fails
  // or is refused, or a close of the driver before one, leaves the record (and the store) as it was.
  void SetConfigPath(const std::string& Path);

  // ---- acquisition on the current channel ---------------------------------------------------------------
  void Live();
  void Snap();
  void Stop();
  int32_t WaitIdle();
  int32_t GetChannelState();
  bool IsLive();

  // ---- settings of the current channel ------------------------------------------------------------------
  int32_t GetTrigCtrl() const { return Current().TrigCtrl; }
  int32_t GetTrigDelay() const { return Current().TrigDelay; }
  int32_t GetTrigEdge() const { return Current().TrigEdge; }
  int32_t GetTrigFilter() const { return Current().TrigFilter; }
  int32_t GetTrigLine() const { return Current().TrigLine; }
  int32_t GetTrigMode() const { return Current().TrigMode; }
  int32_t GetTrigNextDelay() const { return Current().TrigNextDelay; }
  int32_t GetTrigNextMode() const { return Current().TrigNextMode; }
  void SetTrigCtrl(int32_t Value) { SetSetting(&TkelMultiConnect::TrigCtrl, Value); }
  void SetTrigDelay(int32_t Value) { SetSetting(&TkelMultiConnect::TrigDelay, Value); }
  void SetTrigEdge(int32_t Value) { SetSetting(&TkelMultiConnect::TrigEdge, Value); }
  void SetTrigFilter(int32_t Value) { SetSetting(&TkelMultiConnect::TrigFilter, Value); }
  void SetTrigLine(int32_t Value) { SetSetting(&TkelMultiConnect::TrigLine, Value); }
  void SetTrigMode(int32_t Value) { SetSetting(&TkelMultiConnect::TrigMode, Value); }
  void SetTrigNextDelay(int32_t Value) { SetSetting(&TkelMultiConnect::TrigNextDelay, Value); }
  void SetTrigNextMode(int32_t Value) { SetSetting(&TkelMultiConnect::TrigNextMode, Value); }
  void ApplyTrigger();
  int32_t GetExposureMin() const { return Current().ExposureMin; }
  int32_t GetExposureMax() const { return Current().ExposureMax; }
  void ApplyExposure();
  int32_t GetExposure();
  void SetExposure(int32_t Value);
  int32_t GetExposePrinciple();
  void SetExposePrinciple(int32_t Value);
  int32_t GetGain();
  void SetGain(int32_t Value);
  int32_t GetOffset();
  void SetOffset(int32_t Value);
  int32_t GetBayerPattern() const { return Current().BayerPattern; }
  void GetComPort(int32_t Board, int32_t Channel, std::string& Port);
  void SetComPort(int32_t Board, int32_t Channel, const std::string& Port);
  void GetConnectorName(std::string& Name) const;
  // Writes the stored record of a channel (driver settings, camera, connector, automatic creation) into Reg,
  // the channel's open key; a failed write raises ERegistryException. The same values the driver's close
  // saves, for an owner that stores a choice at once.
  void SaveChannel(TRegIniFile& Reg, int32_t Board, int32_t Channel) const;
  // The connector name of a channel id: "X", "Y", …, or " - ".
  static std::string ConnectorName(uint32_t ChannelId);

 protected:
  void customEvent(QEvent* Event) override;

 private:
  TkelMultiConnect& Current() { return Boards_[BoardIndex_].Connects[ChannelIndex_]; }
  const TkelMultiConnect& Current() const { return Boards_[BoardIndex_].Connects[ChannelIndex_]; }
  bool ChannelOpen() const { return Opened_ && Current().ChannelHandle != 0; }
  void MarkDirty() { Boards_[BoardIndex_].Dirty = true; }
  void SetSetting(int32_t TkelMultiConnect::*Field, int32_t Value);
  void Record(int32_t Status) { LastStatus_ = Status; }
  void StartAcquisition(int32_t Frames);
  void ReadBoards();
  void ReadChannels(const std::string& CameraFolder);
  void SaveBoards() noexcept;
  void AddSurfaces(TkelMultiConnect& Rec, int32_t Width, int32_t Height);
  void HandleFrame(uintptr_t WParam, intptr_t LParam);
  void HandleError(const TOnImageReadyEvent& Event, intptr_t LParam);
  static void SignalCallback(MCSIGNALINFO* Info);
  // A choice (camera, connector, automatic creation) for the current record: its stored values and the board's
  // mark are kept as they are before the first change, once per choice; a pending choice of another record is
  // dropped first. The driver accepted it: the record keeps it. Dropped: the record and the mark go back.
  void BeginChoice();
  void AcceptChoice() { Choice_.reset(); }
  void DropChoice() noexcept;

  bool SaveSettings_ = true;
  bool Opened_ = false;
  // This component loaded the driver library and has not unloaded it yet: a second close (a window's
  // destructor after its close) must not unload it under another component that has loaded it since.
  bool HoldsLibrary_ = false;
  int32_t LastStatus_ = 0;
  // The driver's refusal of the camera file that ended the last OpenChannel; MC_OK when none did. Later
  // statuses of an opening that went on (its settings, the handler's questions) never count as one.
  int32_t CameraRefusal_ = 0;
  int32_t BoardCount_ = 0;
  int32_t BoardIndex_ = 0;
  int32_t ChannelIndex_ = 0;
  std::array<TkelBoardConfig, kMaxBoards> Boards_{};
  struct TPendingChoice {
    int32_t Board = 0, Channel = 0;
    TkelMultiConnect Before;
    bool BoardDirty = false;
  };
  std::optional<TPendingChoice> Choice_;
};
