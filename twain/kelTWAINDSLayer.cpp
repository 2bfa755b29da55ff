#include "twain/kelTWAINDSLayer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

#include "formats/kelImageFile.h"
#include "platform/dib.h"
#include "platform/registry.h"
#include "twain/kelTWAINDSRecord.h"
#include "twain/kelTWAINManager.h"
#include "twain/kelTWAINMemory.h"
#include "twain/kelTWAINPaths.h"

namespace {

constexpr char kManufacturer[] = "Kelbrook";
constexpr char kProductFamily[] = "Kelbrook, Brisvane";
constexpr char kProductName[] = "Brisvane";
constexpr char kVersionInfo[] = "Version 1.0";

template <size_t N>
void CopyText(char (&field)[N], const char* text, size_t length) {
  std::memset(field, 0, N);
  std::memcpy(field, text, std::min(length, N - 1));
}

template <size_t N>
void CopyText(char (&field)[N], const char* text) {
  CopyText(field, text, std::strlen(text));
}

using twds::InStates;
using twds::Load;
using twds::Store;

// An item of an answer block, packed at its TWAIN size; frames and the wide text types stay zero.
void CopyItem(uint8_t* dest, const uint8_t* slot, uint16_t type) {
  if (slot == nullptr || type == TWTY_FRAME || type > TWTY_STR255) return;
  std::memcpy(dest, slot, TwainItemSize(type));
}

}  // namespace

// ---- life ----------------------------------------------------------------------------------------------------

TTWAINSource::TTWAINSource(TDsUserInterface* UserInterface)
    : XferFileName(DefaultTransferFileName()), UserInterface_(UserInterface) {
  Identity.Id = 0;
  Identity.Version.MajorNum = 1;
  Identity.Version.MinorNum = 0;
  Identity.Version.Language = TWLG_ENGLISH;
  Identity.Version.Country = TWCY_UNITEDKINGDOM;
  CopyText(Identity.Version.Info, kVersionInfo);
  Identity.ProtocolMajor = 1;
  Identity.ProtocolMinor = 8;
  Identity.SupportedGroups = DG_CONTROL | DG_IMAGE;
  CopyText(Identity.Manufacturer, kManufacturer);
  CopyText(Identity.ProductFamily, kProductFamily);
  CopyText(Identity.ProductName, kProductName);
  AppIdentity.Id = 0;
  Log.LogFilename = TraceLogPath();
  Log.DeleteLogFile();
  // The default transfer file must have a folder to land in.
  EnsurePrivateDir(BrisvaneStateDir());
}

TTWAINSource::~TTWAINSource() {
  // A window left open at process exit must not call back into a source that is gone.
  if (FormSource_ != nullptr) {
    try {
      FormSource_->OnXferReady = nullptr;
      FormSource_->OnCloseDSReq = nullptr;
      FormSource_->OnDSDeviceEvent = nullptr;
      FormSource_->OnChannelOpened = nullptr;
      if (UserInterface_ != nullptr) UserInterface_->DisposeWindow(FormSource_);
    } catch (...) {
    }
    FormSource_ = nullptr;
  }
}

TW_UINT16 TTWAINSource::Fail(TW_UINT16 Code) {
  ConditionCode = Code;
  return TWRC_FAILURE;
}

void TTWAINSource::ProcessEvents() {
  if (UserInterface_ != nullptr) UserInterface_->ProcessEvents();
}

void TTWAINSource::TraceUnseenMessages() noexcept {
  try {
    // What the settings store had to tell (a store set aside, or one that cannot be read), in any host: the
    // source shows no box of its own where nobody may be there to answer it.
    for (const std::string& notice : TakeRegistryNotices()) Log.WriteLine("Settings: " + notice);
    if (UserInterface_ == nullptr) return;
    for (const std::string& text : UserInterface_->TakeUnseenMessages()) Log.WriteLine("Not shown (no display): " + text);
  } catch (...) {
  }
}

// ---- dispatch ------------------------------------------------------------------------------------------------

TW_UINT16 TTWAINSource::DispatchTriplet(TTriplet& T) {
  const TkelTWAINLog::TCall call(Log);
  // A memory transfer's strips hold their trace lines until the transfer ends or another triplet comes.
  const bool strip = T.DG == DG_IMAGE && T.DAT == DAT_IMAGEMEMXFER;
  if (strip) {
    Log.Hold();
  } else {
    Log.Release();
  }
  TW_UINT16 rc;
  try {
    // A missing origin is only accepted where the manager is known to send none: identity enumeration.
    if (T.pOrigin == nullptr && !(T.DG == DG_CONTROL && T.DAT == DAT_IDENTITY && T.MSG == MSG_GET))
      rc = Fail(TWCC_BADVALUE);
    else
      rc = Route(T);
  } catch (const std::bad_alloc&) {
    rc = Fail(TWCC_LOWMEMORY);
    try {
      Log.WriteLine("Exception: out of memory");
    } catch (...) {
    }
  } catch (const std::exception& e) {
    rc = Fail(TWCC_BUMMER);
    try {
      Log.WriteLine(std::string("Exception: ") + e.what());
    } catch (...) {
    }
  } catch (...) {
    rc = Fail(TWCC_BUMMER);
  }
  TraceUnseenMessages();
  Log.LogTriplet(1, T.DG, T.DAT, T.pData, T.MSG, rc, ConditionCode, 2);
  if (strip && rc != TWRC_SUCCESS) Log.Release();
  return rc;
}

TW_UINT16 TTWAINSource::Route(TTriplet& T) {
  if (T.DG == DG_CONTROL) {
    switch (T.DAT) {
      case DAT_CAPABILITY: return CapabilityMsg(T);
      case DAT_IDENTITY: return IdentityMsg(T);
      case DAT_PENDINGXFERS: return PendingXferMsg(T);
      case DAT_SETUPMEMXFER: return SetupMemXferMsg(T);
      case DAT_SETUPFILEXFER: return SetupFileXferMsg(T);
      case DAT_STATUS: return StatusMsg(T);
      case DAT_USERINTERFACE: return InterfaceMsg(T);
      case DAT_XFERGROUP: return XferGroupMsg(T);
      case DAT_DEVICEEVENT: return DeviceEventMsg(T);
      default: return Fail(TWCC_BADPROTOCOL);
    }
  }
  switch (T.DAT) {
    case DAT_IMAGEINFO: return ImageInfoMsg(T);
    case DAT_IMAGELAYOUT: return ImageLayoutMsg(T);
    case DAT_IMAGEMEMXFER: return ImageMemXferMsg(T);
    case DAT_IMAGENATIVEXFER: return ImageNativeXferMsg(T);
    case DAT_IMAGEFILEXFER: return ImageFileXferMsg(T);
    case DAT_PALETTE8: return Palette8Msg(T);
    case DAT_CIECOLOR: return CIEColorMsg();
    case DAT_GRAYRESPONSE: return GrayResponseMsg();
    case DAT_RGBRESPONSE: return RGBResponseMsg();
    case DAT_JPEGCOMPRESSION: return JPEGCompressionMsg();
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

// ---- identity, open and close --------------------------------------------------------------------------------

TW_UINT16 TTWAINSource::IdentityMsg(TTriplet& T) {
  Log.WriteLine("IdentityMsg");
  switch (T.MSG) {
    case MSG_GET:
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      Store(T.pData, Identity);
      return TWRC_SUCCESS;
    case MSG_OPENDS: return OpenDS(T);
    case MSG_CLOSEDS: return CloseDS(T);
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

void TTWAINSource::WireCallbacks(TDsWindow* Window) {
  Window->OnCloseDSReq = [this](TDsWindow* sender) { OnNotifyCloseDSReq(sender); };
  Window->OnXferReady = [this](TDsWindow* sender) { OnNotifyXferReady(sender); };
  Window->OnDSDeviceEvent = [this](TDsWindow* sender, TW_DEVICEEVENT& event) { OnDeviceEvent(sender, event); };
  Window->OnChannelOpened = [this](TDsWindow* sender) { OnChannelOpened(sender); };
}

TW_UINT16 TTWAINSource::OpenDS(TTriplet& T) {
  Log.WriteLine("OpenDS");
  if (State != 300) return Fail(TWCC_SEQERROR);
  if (T.pOrigin == nullptr || T.pData == nullptr) return Fail(TWCC_BADVALUE);
  // Both identities are copied at once: the manager may pass records that do not outlive this call.
  const TW_IDENTITY app = Load<TW_IDENTITY>(T.pOrigin);
  const TW_IDENTITY ident = Load<TW_IDENTITY>(T.pData);

  TDsWindow* window = UserInterface_ != nullptr ? UserInterface_->CreateWindow() : nullptr;
  if (window == nullptr) return Fail(TWCC_BUMMER);
  const TW_IDENTITY previousIdentity = Identity;
  AppIdentity = app;
  Identity = ident;
  FormSource_ = window;
  try {
    window->SetAppIdentity(AppIdentity);
    WireCallbacks(window);
    BuildCapabilityList();
  } catch (...) {
    // A failed opening must not leave the source held, nor a half-made window with its driver open.
    if (!CloseWindow()) {
      UserInterface_->DisposeWindow(FormSource_);
      FormSource_ = nullptr;
    }
    AppIdentity.Id = 0;
    Identity = previousIdentity;
    throw;
  }
  State = 400;
  return TWRC_SUCCESS;
}

bool TTWAINSource::CloseWindow() {
  TDsWindow* window = FormSource_;
  if (window == nullptr) return true;
  // Callbacks first: a notification still queued for the window must not reach a closed source.
  auto xferReady = std::move(window->OnXferReady);
  auto closeReq = std::move(window->OnCloseDSReq);
  auto deviceEvent = std::move(window->OnDSDeviceEvent);
  auto channelOpened = std::move(window->OnChannelOpened);
  window->OnXferReady = nullptr;
  window->OnCloseDSReq = nullptr;
  window->OnDSDeviceEvent = nullptr;
  window->OnChannelOpened = nullptr;
  // The close is always allowed from here, whether or not the window was ever shown and hidden.
  window->MayClose = true;
  window->CloseAction = caFree;
  // Without a loop of the host the window's own deferred deletion would never run: it is deleted here.
  const bool deleteHere = UserInterface_ != nullptr && !UserInterface_->HostLoopRunning();
  if (!window->Close()) {
    window->OnXferReady = std::move(xferReady);
    window->OnCloseDSReq = std::move(closeReq);
    window->OnDSDeviceEvent = std::move(deviceEvent);
    window->OnChannelOpened = std::move(channelOpened);
    return false;
  }
  FormSource_ = nullptr;  // the window frees itself, or is freed now
  if (deleteHere) UserInterface_->DisposeWindow(window);
  return true;
}

TW_UINT16 TTWAINSource::CloseDS(TTriplet&) {
  Log.WriteLine("CloseDS");
  if (!InStates(State, 400, 700)) return Fail(TWCC_SEQERROR);
  AbortMemXfer();
  // A window that stays open keeps the driver open too: the source then stays open as well.
  if (!CloseWindow()) return Fail(TWCC_BUMMER);
  AppIdentity.Id = 0;
  State = 300;
  return TWRC_SUCCESS;
}

// ---- user interface ------------------------------------------------------------------------------------------

TW_UINT16 TTWAINSource::InterfaceMsg(TTriplet& T) {
  Log.WriteLine("InterfaceMsg");
  switch (T.MSG) {
    case MSG_ENABLEDS: return EnableDS(T);
    case MSG_DISABLEDS: return DisableDS(T);
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TTWAINSource::EnableDS(TTriplet& T) {
  Log.WriteLine("EnableDS");
  if (State != 400) return Fail(TWCC_SEQERROR);
  if (FormSource_ == nullptr) return Fail(TWCC_LOWMEMORY);
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  const TW_USERINTERFACE ui = Load<TW_USERINTERFACE>(T.pData);
  bool showUI = ui.ShowUI != 0;
  // Without a channel only the user can open one, in the window. When nobody can (no user interface asked for,
  // or no display), the application learns it now rather than after a wait that brings nothing.
  if (!showUI || !UserInterface_->CanShowWindows()) {
    if (const std::string why = FormSource_->AcquisitionUnavailable(); !why.empty()) {
      Log.WriteLine("Nothing can be acquired: " + why);
      return Fail(TWCC_CHECKDEVICEONLINE);
    }
  }
  // Enabled before the window shows or snaps: a notification raised during this call must count.
  State = 500;
  Notified_ = false;
  TW_UINT16 rc = TWRC_SUCCESS;
  if (showUI && !UserInterface_->CanShowWindows()) {
    // An invisible window would wait for a click that can never come.
    Log.WriteLine("No display: acquiring without the user interface");
    showUI = false;
    rc = TWRC_CHECKSTATUS;
  }
  auto sessionEnded = [this] { return Notified_ || State != 500 || FormSource_ == nullptr; };
  if (showUI) {
    FormSource_->SetUIVisible(true);
    Log.WriteLine("Show DS window");
    if (!UserInterface_->HostLoopRunning()) {
      // No loop of the host will ever run: the user's session runs here and ends with its notification.
      UserInterface_->RunLocalLoop(sessionEnded, -1);
      // Nothing repaints the window once this call returns; it must not stay frozen on screen.
      if (FormSource_ != nullptr) FormSource_->SetUIVisible(false);
    }
  } else {
    Log.WriteLine("Keep DS window hidden");
    FormSource_->AcquireWithoutUI();
    // The window posted its exit road; it runs here, so the notification leaves before this call returns.
    if (!UserInterface_->RunLocalLoop(sessionEnded, kNoUIWaitMs) && State == 500 && FormSource_ != nullptr)
      OnNotifyCloseDSReq(FormSource_);
  }
  return rc;
}

TW_UINT16 TTWAINSource::DisableDS(TTriplet&) {
  Log.WriteLine("DisableDS");
  if (!InStates(State, 500, 700)) return Fail(TWCC_SEQERROR);
  if (UserInterface_ != nullptr) UserInterface_->CancelHint();
  AbortMemXfer();
  if (FormSource_ != nullptr) FormSource_->SetUIVisible(false);
  State = 400;
  return TWRC_SUCCESS;
}

// ---- status and transfer set-up ------------------------------------------------------------------------------

TW_UINT16 TTWAINSource::StatusMsg(TTriplet& T) {
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  Store(T.pData, TW_STATUS{ConditionCode, 0});
  ConditionCode = TWCC_SUCCESS;
  return TWRC_SUCCESS;
}

TW_UINT16 TTWAINSource::PendingXferMsg(TTriplet& T) {
  Log.WriteLine("PendingXferMsg");
  switch (T.MSG) {
    case MSG_GET:
      if (!InStates(State, 400, 700)) return Fail(TWCC_SEQERROR);
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      break;
    case MSG_RESET:
    case MSG_ENDXFER:
      if (!InStates(State, 600, 700)) return Fail(TWCC_SEQERROR);
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      AbortMemXfer();
      State = 500;
      break;
    default: return Fail(TWCC_BADPROTOCOL);
  }
  // One image per transfer-ready notification.
  Store(static_cast<uint8_t*>(T.pData) + offsetof(TW_PENDINGXFERS, Count), TW_UINT16{0});
  return TWRC_SUCCESS;
}

TW_UINT16 TTWAINSource::SetupMemXferMsg(TTriplet& T) {
  Log.WriteLine("SetupMemXferMsg");
  AbortMemXfer();
  if (!InStates(State, 400, 600)) return Fail(TWCC_SEQERROR);
  if (T.MSG != MSG_GET) return Fail(TWCC_BADPROTOCOL);
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  // Without an image the sizes are a plain offer; an application must never be told to use no buffer.
  MemMinBufSize = 1024;
  MemMaxBufSize = 32768;
  if (const TCachedDIB dib = TransferBitmap()) {
    MemMinBufSize = static_cast<int64_t>(dib.Stride);
    MemMaxBufSize = static_cast<int64_t>(dib.Stride) * dib.Header.biHeight;
  }
  auto clamp32 = [](int64_t v) { return static_cast<TW_UINT32>(std::clamp<int64_t>(v, 0, UINT32_MAX)); };
  Store(T.pData, TW_SETUPMEMXFER{clamp32(MemMinBufSize), clamp32(MemMaxBufSize), clamp32(MemMaxBufSize)});
  return TWRC_SUCCESS;
}

TW_UINT16 TTWAINSource::SetupFileXferMsg(TTriplet& T) {
  Log.WriteLine("SetupFileXferMsg");
  if (!InStates(State, 400, 600)) return Fail(TWCC_SEQERROR);
  auto answer = [&](const std::string& name) {
    TW_SETUPFILEXFER setup{};
    CopyText(setup.FileName, name.data(), name.size());
    setup.Format = TWFF_BMP;
    setup.VRefNum = 0;
    Store(T.pData, setup);
    return TWRC_SUCCESS;
  };
  switch (T.MSG) {
    case MSG_GET:
    case MSG_GETCURRENT:
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      return answer(XferFileName);
    case MSG_GETDEFAULT:
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      return answer(DefaultTransferFileName());
    case MSG_SET: {
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      const char* name = static_cast<const char*>(T.pData) + offsetof(TW_SETUPFILEXFER, FileName);
      XferFileName.assign(name, strnlen(name, sizeof(TW_STR255) - 1));
      // The name must be usable: an existing regular file that opens for writing (left as it is), or one that
      // can be created. A probe file is removed again; the transfer itself writes the file.
      struct stat st {};
      if (::stat(XferFileName.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return Fail(TWCC_BADVALUE);
        const int fd = ::open(XferFileName.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Fail(TWCC_BADVALUE);
        ::close(fd);
        return TWRC_SUCCESS;
      }
      // A link to a file not there yet: the transfer creates the file it points to, so that file is probed.
      const std::string probe = SavedFileName(XferFileName);
      const int fd = probe.empty() ? -1 : ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd < 0) return Fail(TWCC_BADVALUE);
      ::close(fd);
      ::unlink(probe.c_str());
      return TWRC_SUCCESS;
    }
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TTWAINSource::XferGroupMsg(TTriplet& T) {
  Log.WriteLine("XferGroupMsg");
  if (!InStates(State, 400, 600)) return Fail(TWCC_SEQERROR);
  switch (T.MSG) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT:
    case MSG_RESET:
      if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
      Store(T.pData, TW_UINT32{DG_IMAGE});
      return TWRC_SUCCESS;
    case MSG_SET: return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
  }
}

TW_UINT16 TTWAINSource::DeviceEventMsg(TTriplet& T) {
  Log.WriteLine("DeviceEventMsg");
  if (!InStates(State, 400, 700)) return Fail(TWCC_SEQERROR);
  if (T.MSG != MSG_GET) return Fail(TWCC_SEQERROR);
  if (DeviceEvents.empty()) {
    DeviceEventOverflow = false;
    return Fail(TWCC_SEQERROR);
  }
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  Store(T.pData, DeviceEvents.front());
  DeviceEvents.pop_front();
  return TWRC_SUCCESS;
}

// Image triplets this source does not answer.
TW_UINT16 TTWAINSource::GrayResponseMsg() {
  Log.WriteLine("GrayResponseMsg");
  return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 TTWAINSource::RGBResponseMsg() {
  Log.WriteLine("RGBResponseMsg");
  return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 TTWAINSource::CIEColorMsg() {
  Log.WriteLine("CIEColorMsg");
  return Fail(TWCC_BADPROTOCOL);
}

TW_UINT16 TTWAINSource::JPEGCompressionMsg() {
  Log.WriteLine("JPEGCompressionMsg");
  return Fail(TWCC_BADPROTOCOL);
}

// ---- notifications -------------------------------------------------------------------------------------------

void TTWAINSource::SendToManager(TW_UINT16 MSG) {
  const TManagerEntry manager;
  if (manager) manager.Call(&Identity, &AppIdentity, DG_CONTROL, DAT_NULL, MSG, nullptr);
}

// The callbacks run from the window's event handlers, outside any triplet: nothing may escape them.
void TTWAINSource::OnNotifyXferReady(TDsWindow*) {
  try {
    Log.WriteLine("OnNotifyXferReady");
    // Only an enabled source offers a transfer: the application may have disabled or closed it while the
    // window's exit road was still queued.
    if (State != 500) return;
    State = 600;
    // A new image: whatever an earlier transfer left behind must not reach it.
    AbortMemXfer();
    if (FormSource_ != nullptr) FormSource_->ClearTransferDIB();
    Notified_ = true;
    SendToManager(MSG_XFERREADY);
  } catch (...) {
  }
}

void TTWAINSource::OnNotifyCloseDSReq(TDsWindow*) {
  try {
    Log.WriteLine("OnNotifyCloseDSReq");
    Notified_ = true;
    SendToManager(MSG_CLOSEDSREQ);
  } catch (...) {
  }
}

void TTWAINSource::OnDeviceEvent(TDsWindow*, TW_DEVICEEVENT& Event) {
  try {
    Log.WriteLine("OnDeviceEvent");
    const TManagerEntry manager;
    if (!manager) return;
    if (DeviceEvents.size() >= kMaxDeviceEvents) {
      DeviceEventOverflow = true;
      return;
    }
    CopyText(Event.DeviceName, Identity.ProductName, strnlen(Identity.ProductName, sizeof Identity.ProductName));
    DeviceEvents.push_back(Event);
    manager.Call(&Identity, &AppIdentity, DG_CONTROL, DAT_NULL, MSG_DEVICEEVENT, nullptr);
  } catch (...) {
  }
}

void TTWAINSource::OnChannelOpened(TDsWindow* Sender) {
  try {
    if (Sender == nullptr || Sender != FormSource_) return;
    for (uint16_t id : TDsSettings::kCameraCaps) FormSource_->ResetCapability(Capabilities, id);
  } catch (...) {
  }
}

// ---- capabilities --------------------------------------------------------------------------------------------

void TTWAINSource::BuildCapabilityList() {
  auto create = [&](uint16_t id) {
    TTwnContainer* c = Capabilities.NewContainer(id);
    if (c == nullptr) throw std::bad_alloc();
    return c;
  };
  TTwnContainer* supported = create(CAP_SUPPORTEDCAPS);
  supported->SetItemType(TWTY_UINT16);
  supported->SetConType(TWON_ARRAY);
  supported->QuerySupport = TWQC_GET;
  FormSource_->BuildSupportedCaps(*supported);
  for (uint16_t id : TDsSettings::kSupportedCaps) create(id);
  for (uint16_t id : TDsSettings::kSupportedCaps) FormSource_->ResetCapability(Capabilities, id);
  TTwnContainer* extended = create(CAP_EXTENDEDCAPS);
  extended->SetItemType(TWTY_UINT16);
  extended->SetConType(TWON_ARRAY);
  extended->QuerySupport = TWQC_GET;
  FormSource_->BuildExtendedCaps(*extended);
}

bool TTWAINSource::IsExtendedCap(uint16_t Id) const {
  const TTwnContainer* extended = Capabilities.Find(CAP_EXTENDEDCAPS);
  return extended != nullptr && extended->IndexOf(TwValue(int{Id})) >= 0;
}

TW_UINT16 TTWAINSource::CapabilityMsg(TTriplet& T) {
  Log.WriteLine("CapabilityMsg");
  if (T.pData == nullptr) return Fail(TWCC_BADVALUE);
  TW_CAPABILITY cap = Load<TW_CAPABILITY>(T.pData);
  uint16_t cc = TWCC_SUCCESS;
  bool adjusted = false;
  switch (T.MSG) {
    case MSG_GET:
    case MSG_GETCURRENT:
    case MSG_GETDEFAULT: cc = GetCapability(cap, T.MSG); break;
    case MSG_SET:
      if (InStates(State, 500, 700) && !IsExtendedCap(cap.Cap)) cc = TWCC_SEQERROR;
      else cc = SetCapability(cap, adjusted);
      break;
    case MSG_RESET: {
      if (Capabilities.Find(cap.Cap) == nullptr) {
        cc = TWCC_BADCAP;
      } else if (FormSource_ == nullptr) {
        cc = TWCC_SEQERROR;  // the window holds the settings a reset restores
      } else {
        const uint16_t reset = FormSource_->ResetCapability(Capabilities, cap.Cap);
        cc = FormSource_->ApplyCapability(Capabilities, cap.Cap);
        // Capabilities without an apply step (exposure time, physical sizes) were still reset.
        if (reset == TWCC_SUCCESS && cc == TWCC_BADCAP) cc = TWCC_SUCCESS;
        if (cc == TWCC_SUCCESS) {
          T.MSG = MSG_GET;
          cc = GetCapability(cap, MSG_GET);
        }
      }
      break;
    }
    case MSG_QUERYSUPPORT: {
      const TTwnContainer* c = Capabilities.Find(cap.Cap);
      cc = c == nullptr ? TWCC_BADCAP : BuildOneValue(cap, *c);
      break;
    }
    default: cc = TWCC_BADPROTOCOL; break;
  }
  Store(T.pData, cap);
  ConditionCode = cc;
  if (cc != TWCC_SUCCESS) return TWRC_FAILURE;
  return adjusted ? TWRC_CHECKSTATUS : TWRC_SUCCESS;
}

uint16_t TTWAINSource::BuildOneValue(TW_CAPABILITY& Cap, const TTwnContainer& Container) {
  TW_HANDLE h = twAlloc(sizeof(TW_ONEVALUE), false);
  if (h == nullptr) return TWCC_LOWMEMORY;
  uint8_t* p = static_cast<uint8_t*>(twLock(h));
  Store(p, TW_UINT16{TWTY_INT32});
  Store(p + 2, TW_INT32{Container.QuerySupport});
  twUnlock(h);
  Cap.ConType = TWON_ONEVALUE;
  Cap.hContainer = h;
  return TWCC_SUCCESS;
}

uint16_t TTWAINSource::GetCapability(TW_CAPABILITY& Cap, TW_UINT16 MSG) {
  TTwnContainer* c = Capabilities.Find(Cap.Cap);
  if (c == nullptr) return TWCC_CAPUNSUPPORTED;
  const uint16_t stored = c->ConType();
  if (!IsKnownConType(stored)) return TWCC_BUMMER;

  uint16_t answer = stored;
  if (MSG == MSG_GETCURRENT || MSG == MSG_GETDEFAULT) {
    answer = TWON_ONEVALUE;
  } else if ((Cap.Cap == CAP_SUPPORTEDCAPS || Cap.Cap == CAP_EXTENDEDCAPS) && IsKnownConType(Cap.ConType)) {
    answer = TWON_ARRAY;
  } else if (Cap.ConType == TWON_ONEVALUE) {
    answer = TWON_ONEVALUE;
  }

  const uint16_t type = c->ItemType();
  const size_t size = TwainItemSize(type);
  const size_t count = static_cast<size_t>(std::max(c->GetNumItems(), 0));
  size_t bytes = 0;
  switch (answer) {
    case TWON_ARRAY: bytes = kArrayItemsOffset + kRecordTail + count * size; break;
    case TWON_ENUMERATION: bytes = kEnumItemsOffset + kRecordTail + count * size; break;
    case TWON_ONEVALUE: bytes = sizeof(TW_ONEVALUE) + size; break;
    case TWON_RANGE: bytes = kRangeRecordSize; break;
  }
  TW_HANDLE h = twAlloc(bytes, true);
  if (h == nullptr) return TWCC_LOWMEMORY;
  uint8_t* p = static_cast<uint8_t*>(twLock(h));
  Store(p, type);
  switch (answer) {
    case TWON_ARRAY:
      Store(p + 2, static_cast<TW_UINT32>(count));
      for (size_t i = 0; i < count; ++i) CopyItem(p + kArrayItemsOffset + i * size, c->ItemSlot(static_cast<int>(i)), type);
      break;
    case TWON_ENUMERATION:
      Store(p + 2, static_cast<TW_UINT32>(count));
      Store(p + 6, static_cast<TW_UINT32>(c->GetCurrentIndex()));
      Store(p + 10, static_cast<TW_UINT32>(c->GetDefaultIndex()));
      for (size_t i = 0; i < count; ++i) CopyItem(p + kEnumItemsOffset + i * size, c->ItemSlot(static_cast<int>(i)), type);
      break;
    case TWON_ONEVALUE: {
      const bool byDefault = MSG == MSG_GETDEFAULT;
      const uint8_t* slot = nullptr;
      uint8_t countSlot[kMaxSlotSize] = {};
      switch (stored) {
        case TWON_ARRAY:
          // An array answered as one value gives its item count.
          WriteSlot(countSlot, sizeof countSlot, type, TwValue(static_cast<int64_t>(count)));
          slot = countSlot;
          break;
        case TWON_ENUMERATION: slot = c->ItemSlot(byDefault ? c->GetDefaultIndex() : c->GetCurrentIndex()); break;
        case TWON_ONEVALUE: slot = c->SingleSlot(); break;
        case TWON_RANGE:
          if (size <= 4) slot = c->RangeSlot(byDefault ? TTwnContainer::RangeField::Default : TTwnContainer::RangeField::Current);
          break;
      }
      CopyItem(p + kOneValueItemOffset, slot, type);
      break;
    }
    case TWON_RANGE:
      if (const uint8_t* range = c->RangeSlot(TTwnContainer::RangeField::Min)) std::memcpy(p + 2, range, 20);
      break;
  }
  twUnlock(h);
  Cap.ConType = answer;
  Cap.hContainer = h;
  return TWCC_SUCCESS;
}

uint16_t TTWAINSource::SetCapability(TW_CAPABILITY& Cap, bool& Adjusted) {
  TTwnContainer* stored = Capabilities.Find(Cap.Cap);
  if (stored == nullptr) return TWCC_CAPUNSUPPORTED;
  if (!(stored->QuerySupport & TWQC_SET)) return TWCC_CAPBADOPERATION;
  if (FormSource_ == nullptr) return TWCC_SEQERROR;  // closed: the window holds the settings
  if (Cap.hContainer == nullptr) return TWCC_BADVALUE;
  const uint8_t* p = static_cast<const uint8_t*>(twLock(Cap.hContainer));
  if (p == nullptr) return TWCC_BADVALUE;
  std::vector<uint8_t> record;
  const uint16_t cc = RecordFromContainer(p, Cap.ConType, record);
  twUnlock(Cap.hContainer);
  if (cc != TWCC_SUCCESS) return cc;
  return MergeCapability(*stored, Cap, std::move(record), Adjusted);
}

uint16_t TTWAINSource::MergeCapability(TTwnContainer& Stored, const TW_CAPABILITY& Cap, std::vector<uint8_t> Record,
                                       bool& Adjusted) {
  TTwnsContainer scratch;
  scratch.SetCap(Stored.Cap());
  if (!scratch.SetFromRecord(Cap.Cap, Cap.ConType, std::move(Record))) return TWCC_BADVALUE;
  TMergeOutcome merge;
  try {
    merge = MergeContainer(Stored, scratch);
  } catch (const ETwValueConversion&) {
    return TWCC_BADVALUE;  // a text where the capability takes numbers, or the reverse
  }
  if (merge.Code == TWCC_CAPUNSUPPORTED) return TWCC_CAPUNSUPPORTED;
  FormSource_->ApplyCapability(Capabilities, Cap.Cap);
  if (merge.Refused) return TWCC_BADVALUE;
  Adjusted = merge.Code != 0 || merge.Adjusted;
  return TWCC_SUCCESS;
}

namespace {

// Sets the stored current value and tells whether it was taken as sent.
void SetCurrent(TTwnContainer& stored, const TwValue& value, TMergeOutcome& out) {
  stored.SetCurrentValue(value);
  if (stored.ConType() == TWON_ENUMERATION) {
    if (stored.IndexOf(value) < 0) out.Refused = true;
  } else if (stored.ConType() == TWON_RANGE) {
    if (!(stored.GetCurrentValue() == value)) out.Adjusted = true;
  }
}

// Rule E: the value must be one of the stored items.
uint16_t RuleE(TTwnContainer& stored, const TwValue& value, bool isDefault) {
  if (stored.IndexOf(value) < 0) return 2;
  if (isDefault) stored.SetDefaultValue(value);
  else stored.SetCurrentValue(value);
  return 0;
}

// Rule C: the new current value, clamped to the stored minimum and maximum, becomes the stored current value.
uint16_t RuleC(TTwnContainer& stored, TTwnContainer& fresh, TMergeOutcome& out) {
  uint16_t code = 0;
  if (fresh.GetCurrentValue() < stored.GetMinValue()) {
    fresh.SetCurrentValue(stored.GetMinValue());
    code = 2;
  }
  if (fresh.GetCurrentValue() > stored.GetMaxValue()) {
    fresh.SetCurrentValue(stored.GetMaxValue());
    code = 2;
  }
  SetCurrent(stored, fresh.GetCurrentValue(), out);
  return code;
}

uint16_t MinimumRule(TTwnContainer& stored, TTwnContainer& fresh) {
  uint16_t code = 0;
  if (fresh.GetMinValue() < stored.GetMinValue()) {
    fresh.SetMinValue(stored.GetMinValue());
    code = 2;
  }
  if (fresh.GetMinValue() > stored.GetMaxValue()) {
    fresh.SetMinValue(stored.GetMaxValue());
    code = 2;
  }
  stored.SetMinValue(fresh.GetMinValue());
  return code;
}

uint16_t MaximumRule(TTwnContainer& stored, TTwnContainer& fresh) {
  uint16_t code = 0;
  if (fresh.GetMaxValue() > stored.GetMaxValue()) {
    fresh.SetMaxValue(stored.GetMaxValue());
    code = 2;
  }
  if (fresh.GetMaxValue() < stored.GetMinValue()) {
    fresh.SetMaxValue(stored.GetMinValue());
    code = 2;
  }
  stored.SetMaxValue(fresh.GetMaxValue());
  return code;
}

}  // namespace

TMergeOutcome TTWAINSource::MergeContainer(TTwnContainer& Stored, TTwnContainer& New) {
  TMergeOutcome out;
  const uint16_t s = Stored.ConType(), n = New.ConType();
  if (s == TWON_ARRAY) {
    if (n != TWON_ARRAY) {
      out.Code = TWCC_CAPUNSUPPORTED;
      return out;
    }
    if (Stored.Cap() == CAP_DEVICEEVENT) {
      const int count = std::max(New.GetNumItems(), 0);
      Stored.SetNumItems(count);
      for (int i = 0; i < count; ++i) Stored.SetItem(i, New.GetItem(i));
    }
    return out;
  }
  if (n == TWON_ARRAY) {
    out.Code = 2;
    out.Refused = true;
    return out;
  }
  switch (s) {
    case TWON_ENUMERATION:
      if (n == TWON_ENUMERATION) {
        out.Code = RuleE(Stored, New.GetCurrentValue(), false);
        if (out.Code != 0) {
          out.Refused = true;
        } else if (RuleE(Stored, New.GetDefaultValue(), true) != 0) {
          out.Code = 2;
          out.Adjusted = true;  // the current value was taken, the default was not
        }
      } else if (n == TWON_ONEVALUE) {
        SetCurrent(Stored, New.GetCurrentValue(), out);
      } else {
        out.Code = RuleC(Stored, New, out);
      }
      break;
    case TWON_ONEVALUE: SetCurrent(Stored, New.GetCurrentValue(), out); break;
    case TWON_RANGE:
      if (n == TWON_ONEVALUE) {
        SetCurrent(Stored, New.GetCurrentValue(), out);
      } else {
        out.Code = RuleC(Stored, New, out);
        if (n == TWON_RANGE && out.Code == 0 && !out.Refused) {
          out.Code = MinimumRule(Stored, New);
          if (out.Code == 0) out.Code = MaximumRule(Stored, New);
        }
      }
      break;
    default: break;
  }
  if (out.Refused) out.Adjusted = false;
  return out;
}
