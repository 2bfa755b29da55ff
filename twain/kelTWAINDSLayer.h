// TTWAINSource: the data source's one object per process. It keeps the TWAIN state, both identities, the
// condition code, the capability containers and the device-event queue; routes every triplet to its
// handler; drives the acquisition window; and tells the application, through the manager, when an image is
// ready or the user wants to close.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>

#include "platform/dib.h"
#include "twain/kelTWAINContainer.h"
#include "twain/kelTWAINDSWindow.h"
#include "twain/kelTWAINLog.h"
#include "twain/twain.h"

// One operation as the entry point received it. MSG may be rewritten by its handler (a capability reset is
// answered, and traced, as a get).
struct TTriplet {
  TW_IDENTITY* pOrigin;
  TW_UINT32 DG;
  TW_UINT16 DAT;
  TW_UINT16 MSG;
  TW_MEMREF pData;
};

// What a capability merge did with the application's value: the code of the merge rules (0 taken, 2
// adjusted or not taken, 13 container type refused), and which of the two a 2 (or a silent change) was.
struct TMergeOutcome {
  uint16_t Code = 0;
  bool Adjusted = false;  // taken, but not exactly as sent
  bool Refused = false;   // nothing of the value was taken
};

class TTWAINSource {
 public:
  // UserInterface makes the windows; it outlives the source.
  explicit TTWAINSource(TDsUserInterface* UserInterface);
  ~TTWAINSource();
  TTWAINSource(const TTWAINSource&) = delete;
  TTWAINSource& operator=(const TTWAINSource&) = delete;

  static constexpr size_t kMaxDeviceEvents = 10;
  // How long an acquisition without user interface may take to reach its notification.
  static constexpr int kNoUIWaitMs = 30000;

  std::string XferFileName;
  // The layout record of the last MSG_SET or answer; the numbers count completed transfers from 1.
  TW_IMAGELAYOUT DSImageLayout{TW_FRAME{}, 1, 1, 1};
  // The pixel rectangle computed from the last MSG_SET of the layout.
  TRect DSLayoutRect{};
  int32_t State = 300;  // TWAIN state times 100
  TW_UINT16 ConditionCode = TWCC_SUCCESS;
  TTwnContainerList Capabilities;
  std::deque<TW_DEVICEEVENT> DeviceEvents;
  TkelTWAINLog Log;
  bool MemXferDone = false;
  int32_t MemXferCalls = 0;
  int64_t MemXferSent = 0;
  int64_t MemMinBufSize = 0;
  int64_t MemMaxBufSize = 0;
  bool DeviceEventOverflow = false;
  TW_IDENTITY Identity{};
  TW_IDENTITY AppIdentity{};

  // The acquisition window while the source is open.
  TDsWindow* FormSource() const { return FormSource_; }

  // Routes one triplet of DG_CONTROL or DG_IMAGE and traces it. Exceptions of a handler become
  // TWCC_LOWMEMORY (out of memory) or TWCC_BUMMER.
  TW_UINT16 DispatchTriplet(TTriplet& Triplet);
  // Lets the pending events of the source's windows run.
  void ProcessEvents();

  // ---- callbacks of the window -------------------------------------------------------------------------------
  void OnNotifyXferReady(TDsWindow* Sender);
  void OnNotifyCloseDSReq(TDsWindow* Sender);
  void OnDeviceEvent(TDsWindow* Sender, TW_DEVICEEVENT& Event);
  // A channel opened in the window: the capabilities that describe the camera follow it.
  void OnChannelOpened(TDsWindow* Sender);

  // ---- capability negotiation (exposed for the merge tables) -------------------------------------------------
  static TMergeOutcome MergeContainer(TTwnContainer& Stored, TTwnContainer& New);
  bool IsExtendedCap(uint16_t Id) const;

 private:
  // Writes the texts of message boxes that nobody could see, and the settings store's notices, into the trace.
  void TraceUnseenMessages() noexcept;
  TW_UINT16 Fail(TW_UINT16 Code);
  TW_UINT16 Route(TTriplet& T);

  TW_UINT16 IdentityMsg(TTriplet& T);
  TW_UINT16 OpenDS(TTriplet& T);
  TW_UINT16 CloseDS(TTriplet& T);
  TW_UINT16 InterfaceMsg(TTriplet& T);
  TW_UINT16 EnableDS(TTriplet& T);
  TW_UINT16 DisableDS(TTriplet& T);
  TW_UINT16 StatusMsg(TTriplet& T);
  TW_UINT16 PendingXferMsg(TTriplet& T);
  TW_UINT16 SetupMemXferMsg(TTriplet& T);
  TW_UINT16 SetupFileXferMsg(TTriplet& T);
  TW_UINT16 XferGroupMsg(TTriplet& T);
  TW_UINT16 DeviceEventMsg(TTriplet& T);
  TW_UINT16 GrayResponseMsg();
  TW_UINT16 RGBResponseMsg();
  TW_UINT16 CIEColorMsg();
  TW_UINT16 JPEGCompressionMsg();

  // Capabilities.
  TW_UINT16 CapabilityMsg(TTriplet& T);
  uint16_t GetCapability(TW_CAPABILITY& Cap, TW_UINT16 MSG);
  // MSG_SET: the application's container read into a record (RecordFromContainer), then merged.
  uint16_t SetCapability(TW_CAPABILITY& Cap, bool& Adjusted);
  // The record's values merged into Stored by the negotiation rules and applied by the window.
  uint16_t MergeCapability(TTwnContainer& Stored, const TW_CAPABILITY& Cap, std::vector<uint8_t> Record,
                           bool& Adjusted);
  uint16_t BuildOneValue(TW_CAPABILITY& Cap, const TTwnContainer& Container);
  void BuildCapabilityList();

  // Image information, layout and transfers.
  TW_UINT16 ImageInfoMsg(TTriplet& T);
  TW_UINT16 ImageLayoutMsg(TTriplet& T);
  TW_UINT16 Palette8Msg(TTriplet& T);
  TW_UINT16 ImageNativeXferMsg(TTriplet& T);
  TW_UINT16 ImageMemXferMsg(TTriplet& T);
  TW_UINT16 ImageFileXferMsg(TTriplet& T);

  // The window's cached transfer bitmap, built when none is cached; false when there is no image.
  struct TCachedDIB {
    std::span<uint8_t> Stream;
    BITMAPINFOHEADER Header{};
    uint64_t Stride = 0;
    uint64_t TableBytes = 0;
    uint8_t* Bits = nullptr;
    explicit operator bool() const { return Bits != nullptr; }
  };
  TCachedDIB TransferBitmap();
  bool IsGrayPalette(const TCachedDIB& Dib);
  TW_HANDLE TakeNativeDIB(uint16_t& Condition);
  static void CopyStripRows(const TCachedDIB& Dib, int64_t First, int64_t Count, uint8_t* Dest);
  // After every completed transfer: the numbers advance and the bitmap is dropped.
  void TransferDone();
  double CurrentFloat(uint16_t Cap, double Default);

  // Closes the window through its close road; false (callbacks restored) when it refused.
  bool CloseWindow();
  void WireCallbacks(TDsWindow* Window);
  // Sends a notification to the application through the manager already loaded in the process.
  void SendToManager(TW_UINT16 MSG);

  // Ends a memory transfer that is under way: progress reset, its bitmap dropped.
  void AbortMemXfer();

  TDsUserInterface* UserInterface_;
  // Set when a notification went out since the last MSG_ENABLEDS: it ends a local session.
  bool Notified_ = false;

  TDsWindow* FormSource_ = nullptr;
};
