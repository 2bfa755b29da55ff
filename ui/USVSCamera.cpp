/*
 * Drives a camera reached over a COM port through the CCAM library. SetPortName or the port spin
 * opens the port. ConnectCamera reads the camera's specs and info into the CCAM_RECORD, fills the
 * mode and binning lists, sets every control from the record and enables them. Each control's
 * handler then sends its value to the camera and keeps the record in step. Commands that change
 * mode, binning, clocking, reset or save first pause the component's live acquisition with
 * TLivePause. Mode, binning, reset and save then reopen the camera through RefreshCamera to read
 * it anew. Handle_ and Connected_ together mark an open camera, and any close of the window
 * disconnects it.
 */
#include "ui/USVSCamera.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <thread>

#include "grabber/SVSAPI.h"
#include "grabber/kelMultiCam.h"
#include "ui/uWindowServices.h"
#include "ui/ukelIntE.h"

// The open window, if any: QPointer clears itself when the window, deleted on close, goes away.
QPointer<TFormSVSCamera> FormSVSCamera;

namespace {

// Timeout in milliseconds passed with every camera command.
constexpr int32_t kTimeoutMs = 200;
constexpr int32_t kRecordSize = CCAM_RECORD_SIZE;
constexpr int kRefreshWaitMs = 200;
constexpr int kStopWaitMs = 1000;
constexpr int32_t kMaxListCount = 256;  // counts come from the library
// Highest count the Count spin accepts; the camera receives one less.
constexpr int32_t kMaxCount = 255;
// Indexed by TSvsGroup, in the same order as the boxes and first buttons in RadioClick.
constexpr int32_t kGroupBits[] = {CCAM_FLAG_REDUCED_SPEED, CCAM_FLAG_EXTERNAL_CLOCK, CCAM_FLAG_TTL_TRIGGER};

// One sleep for the whole program, created on first use; SetSleep replaces it and Wait calls it.
TFormSVSCamera::TSleep& SleepFunction() {
  static TFormSVSCamera::TSleep sleep = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return sleep;
}

// Marks a value the window writes back into its own control, whose change handler must then send nothing.
class TFlagScope {
 public:
  // Saves the earlier value, so a nested scope leaves the flag set until the outer one ends.
  explicit TFlagScope(bool& flag) : flag_(flag), saved_(flag) { flag_ = true; }
  ~TFlagScope() { flag_ = saved_; }

 private:
  bool& flag_;
  bool saved_;
};

QGroupBox* MakeRadioGroup(QWidget* parent, const QString& title, const QString& first, const QString& second,
                          QRadioButton*& a, QRadioButton*& b) {
  auto* box = new QGroupBox(title, parent);
  a = new QRadioButton(first, box);
  b = new QRadioButton(second, box);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(a);
  layout->addWidget(b);
  return box;
}

QSpinBox* MakeSpin(QWidget* parent, int minimum, int maximum, int step, int value) {
  auto* spin = new QSpinBox(parent);
  spin->setRange(minimum, maximum);
  spin->setSingleStep(step);
  spin->setValue(value);
  return spin;
}

}  // namespace

// Accepts exactly four characters, "COM" in any letter case (each letter is OR-ed with 0x20) and a
// digit 1–9. For example, "com3" gives 3, while "COM0", "COM10" and "None" give nothing.
std::optional<int32_t> ParsePortName(const std::string& Name) {
  if (Name.size() != 4) return std::nullopt;
  if ((Name[0] | 0x20) != 'c' || (Name[1] | 0x20) != 'o' || (Name[2] | 0x20) != 'm') return std::nullopt;
  if (Name[3] < '1' || Name[3] > '9') return std::nullopt;
  return Name[3] - '0';
}

// The chosen group's bit is set only when its first button is checked; the other two groups keep
// their bits from the record. For example, with the clock group and Internal checked, the clock
// bit is dropped while the speed and trigger bits stay as recorded.
int32_t ComposeFlags(TSvsGroup Group, bool FirstSelected, int32_t RecordFlags) {
  int32_t flags = FirstSelected ? kGroupBits[Group] : 0;
  for (int g = 0; g < 3; ++g)
    if (g != Group) flags += RecordFlags & kGroupBits[g];
  return flags;
}

// Shows the bitwise complement of the status as unsigned; a status of -5 is shown as 4.
QString CountMessage(int32_t Status) {
  return QStringLiteral("Exceeded exposure count: ") + QString::number(~static_cast<uint32_t>(Status));
}

// Converts an offset to tenths rounded to the nearest whole number: 12.3 gives 123.
int64_t OffsetRaw(long double Value) { return static_cast<int64_t>(std::nearbyint(static_cast<double>(Value) * 10.0)); }

// ---- live pause -------------------------------------------------------------------------------------------

// Stops live acquisition for a camera command and starts it again afterwards, without throwing out of the
// destructor: a failed restart is shown. A nested pause finds acquisition stopped and does nothing.
class TFormSVSCamera::TLivePause {
 public:
  // Remembers whether acquisition was live, so only a pause that stopped it restarts it. With
  // waitAfterStop, it also waits kStopWaitMs after stopping.
  TLivePause(TkelMultiCam* multiCam, QWidget* owner, bool waitAfterStop = false) : multiCam_(multiCam), owner_(owner) {
    if (!multiCam_) return;
    wasLive_ = multiCam_->IsLive();
    if (!wasLive_) return;
    multiCam_->Stop();
    if (waitAfterStop) Wait(kStopWaitMs);
  }
  // A restart that throws is shown to the user instead of leaving the destructor.
  ~TLivePause() {
    if (!wasLive_ || !multiCam_) return;
    try {
      multiCam_->Live();
    } catch (...) {
      ShowCurrentException(owner_);
    }
  }
  TLivePause(const TLivePause&) = delete;
  TLivePause& operator=(const TLivePause&) = delete;

 private:
  // A QPointer, so a component deleted during the pause reads as null and is not restarted.
  QPointer<TkelMultiCam> multiCam_;
  QWidget* owner_;
  bool wasLive_ = false;
};

// ---- window -----------------------------------------------------------------------------------------------

TFormSVSCamera::TFormSVSCamera(QWidget* Owner) : QDialog(Owner, Qt::Tool), Record_(std::make_unique<CCAM_RECORD>()) {
  // Closing deletes the window, which also clears FormSVSCamera.
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle("SVS Camera");

  lSensorType = new QLabel("Sensor Type:", this);
  lSensorTypeVal = new QLabel(this);
  lCOM = new QLabel("&COM:", this);
  // The port spin's range 1–9 matches what ParsePortName accepts.
  sePort = MakeSpin(this, 1, 9, 1, 1);
  lCOM->setBuddy(sePort);
  lMode = new QLabel("&Mode:", this);
  cbMode = new QComboBox(this);
  lMode->setBuddy(cbMode);

  rgSpeed = MakeRadioGroup(this, "Speed", "&Reduced", "&Full", rbReduced, rbFull);
  rgClock = MakeRadioGroup(this, "Clock", "&External", "&Internal", rbExternal, rbInternal);
  rgTrigger = MakeRadioGroup(this, "Trigger", "&TTL", "&LVDS", rbTTL, rbLVDS);

  gbContrast = new QGroupBox("Contrast", this);
  lGain = new QLabel("&Gain:", gbContrast);
  rsGain = new TkelRealSpin(gbContrast);
  rsGain->SetDecimals(2);
  rsGain->SetIncrement(0.01L);
  rsGain->SetMinValue(0.01L);
  rsGain->SetMaxValue(1000);
  rsGain->SetValue(1);
  lGain->setBuddy(rsGain);
  lOffset = new QLabel("O&ffset:", gbContrast);
  rsOffset = new TkelRealSpin(gbContrast);
  rsOffset->SetDecimals(1);
  rsOffset->SetIncrement(0.1L);
  rsOffset->SetMinValue(0);
  rsOffset->SetMaxValue(1000);
  rsOffset->SetValue(1);
  lOffset->setBuddy(rsOffset);
  auto* contrast = new QGridLayout(gbContrast);
  contrast->addWidget(lGain, 0, 0);
  contrast->addWidget(rsGain, 0, 1);
  contrast->addWidget(lOffset, 1, 0);
  contrast->addWidget(rsOffset, 1, 1);

  gbExposure = new QGroupBox("Exposure", this);
  lLines = new QLabel("&Lines", gbExposure);
  seLines = MakeSpin(gbExposure, 1, 1000000, 1, 1);
  lLines->setBuddy(seLines);
  lMicroSec = new QLabel("&Micro Sec:", gbExposure);
  seMicroSec = MakeSpin(gbExposure, 1, 10000000, 25, 1);
  // Taken when the entry ends: a duration is rounded to whole lines and written back, which digit by digit
  // would put the rounded first digit in front of the ones still to be typed.
  seMicroSec->setKeyboardTracking(false);
  lMicroSec->setBuddy(seMicroSec);
  lCount = new QLabel("Co&unt", gbExposure);
  seCount = MakeSpin(gbExposure, INT_MIN, INT_MAX, 1, 1);  // no limits: the handler checks the range
  lCount->setBuddy(seCount);
  auto* exposure = new QGridLayout(gbExposure);
  exposure->addWidget(lLines, 0, 0);
  exposure->addWidget(seLines, 0, 1);
  exposure->addWidget(lMicroSec, 1, 0);
  exposure->addWidget(seMicroSec, 1, 1);
  exposure->addWidget(lCount, 2, 0);
  exposure->addWidget(seCount, 2, 1);

  gbBinning = new QGroupBox("Binning", this);
  lBinning = new QLabel("&Binning Mode:", gbBinning);
  cbBinning = new QComboBox(gbBinning);
  lBinning->setBuddy(cbBinning);
  auto* binning = new QHBoxLayout(gbBinning);
  binning->addWidget(lBinning);
  binning->addWidget(cbBinning, 1);

  btnClose = new QPushButton("E&xit", this);
  btnClose->setDefault(true);
  btnSaveToEEPROM = new QPushButton("Save To &EEPROM", this);
  btnResetCamera = new QPushButton("Reset &Camera", this);

  auto* top = new QGridLayout;
  top->addWidget(lSensorType, 0, 0);
  top->addWidget(lSensorTypeVal, 0, 1, 1, 3);
  top->addWidget(lCOM, 1, 0);
  top->addWidget(sePort, 1, 1);
  top->addWidget(lMode, 2, 0);
  top->addWidget(cbMode, 2, 1, 1, 3);
  auto* radios = new QHBoxLayout;
  radios->addWidget(rgSpeed);
  radios->addWidget(rgClock);
  radios->addWidget(rgTrigger);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnResetCamera);
  buttons->addWidget(btnSaveToEEPROM);
  buttons->addStretch();
  buttons->addWidget(btnClose);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(top);
  layout->addLayout(radios);
  layout->addWidget(gbContrast);
  layout->addWidget(gbExposure);
  layout->addWidget(gbBinning);
  layout->addLayout(buttons);

  // Each pair becomes a button group with ids 0 and 1. Only the button turned on calls the
  // handler, so one switch makes one call, not two.
  auto bindRadio = [this](QRadioButton* a, QRadioButton* b, void (TFormSVSCamera::*handler)()) {
    auto* group = new QButtonGroup(this);
    group->addButton(a, 0);
    group->addButton(b, 1);
    connect(group, &QButtonGroup::idToggled, this, GuardedHandler(this, [this, handler](int, bool on) {
              if (on) (this->*handler)();
            }));
  };
  bindRadio(rbReduced, rbFull, &TFormSVSCamera::rgSpeedClick);
  bindRadio(rbExternal, rbInternal, &TFormSVSCamera::rgClockClick);
  bindRadio(rbTTL, rbLVDS, &TFormSVSCamera::rgTriggerClick);
  // Every step of the port spin closes the camera and opens the new port.
  connect(sePort, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int v) { sePortChange(v); }));
  // activated fires only on the user's choice, not when FillList sets the selection.
  connect(cbMode, &QComboBox::activated, this, GuardedHandler(this, [this](int i) { cbModeChange(i); }));
  connect(cbBinning, &QComboBox::activated, this, GuardedHandler(this, [this](int i) { cbBinningChange(i); }));
  connect(rsGain, &TkelRealEdit::OnChange, this, GuardedHandler(this, [this](auto&&...) { rsGainChange(); }));
  connect(rsOffset, &TkelRealEdit::OnChange, this, GuardedHandler(this, [this](auto&&...) { rsOffsetChange(); }));
  connect(seLines, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int v) { seLinesChange(v); }));
  connect(seMicroSec, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int v) { seMicroSecChange(v); }));
  connect(seCount, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int v) { seCountChange(v); }));
  connect(btnClose, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnCloseClick(); }));
  connect(btnResetCamera, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnResetCameraClick(); }));
  connect(btnSaveToEEPROM, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnSaveToEEPROMClick(); }));

  // The value controls stay disabled until a camera connects; several handlers check this before
  // sending.
  SetValueControlsEnabled(false);
}

TFormSVSCamera::~TFormSVSCamera() {
  // The owner unloads the camera library after this window is gone: the camera must be closed first.
  if (Connected_) DisconnectCamera();
}

void TFormSVSCamera::SetMultiCam(TkelMultiCam* MultiCam) { MultiCam_ = MultiCam; }

// Returns the sleep in use. A null Sleep installs the real thread sleep again.
TFormSVSCamera::TSleep TFormSVSCamera::SetSleep(TSleep Sleep) {
  TSleep previous = std::move(SleepFunction());
  SleepFunction() = Sleep ? std::move(Sleep) : [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return previous;
}

// Negative waits become zero.
void TFormSVSCamera::Wait(int Milliseconds) { SleepFunction()(std::max(Milliseconds, 0)); }

void TFormSVSCamera::SetValueControlsEnabled(bool Enabled) {
  for (QWidget* w : std::initializer_list<QWidget*>{rsGain, rsOffset, seLines, seMicroSec, seCount, lCount, cbMode,
                                                    cbBinning, rgSpeed, rgClock, rgTrigger})
    w->setEnabled(Enabled);
}

// Points the record's two text fields at the window's own buffers before each read, so the library
// writes the texts there, within CCAM_TEXT_CAPACITY.
void TFormSVSCamera::PrepareRecord() {
  Record_->SensorName = SensorText_.data();
  Record_->SensorNameCapacity = CCAM_TEXT_CAPACITY;
  Record_->Text2 = Text2_.data();
  Record_->Text2Capacity = CCAM_TEXT_CAPACITY;
}

// Signals are blocked while the list is rebuilt. A failed count call gives an empty list. An entry
// is added only when both its code and its name are read. Selected is matched against the codes;
// no match leaves nothing selected. An empty list is disabled.
void TFormSVSCamera::FillList(QComboBox* List, bool Modes, int32_t Selected) {
  const QSignalBlocker block(List);
  List->clear();
  int32_t count = 0;
  const int32_t status = Modes ? CCAM_GetPossibleOperationModeCount(Handle_, &count)
                               : CCAM_GetPossibleBinningCount(Handle_, &count);
  if (status != 0) count = 0;
  // Bounds a negative or oversized count from the library to 0–256.
  count = std::clamp(count, 0, kMaxListCount);
  for (int32_t i = 0; i < count; ++i) {
    int32_t code = 0;
    char name[CCAM_NAME_BUFFER] = {};
    const bool ok = Modes ? CCAM_GetPossibleOperationMode(Handle_, i, &code) == 0 &&
                                CCAM_GetPossibleOperationModeName(Handle_, code, name, CCAM_NAME_BUFFER) == 0
                          : CCAM_GetPossibleBinning(Handle_, i, &code) == 0 &&
                                CCAM_GetPossibleBinningName(Handle_, code, name, CCAM_NAME_BUFFER) == 0;
    // Terminates the name even if the library filled the whole buffer.
    name[CCAM_NAME_BUFFER - 1] = 0;
    if (ok) List->addItem(QString::fromLatin1(name), code);
  }
  List->setCurrentIndex(List->findData(Selected));
  List->setEnabled(List->count() > 0);
}

// ---- connection -------------------------------------------------------------------------------------------

void TFormSVSCamera::SetPortName(const std::string& Name) {
  const std::optional<int32_t> port = ParsePortName(Name);
  if (!port) {
    // "None", "" or a port beyond the spin's range: no camera to talk to.
    DisconnectCamera();
    return;
  }
  // A camera already open on this port is not reopened.
  if (Connected_ && PortNumber_ == *port) return;
  {
    const QSignalBlocker block(sePort);
    sePort->setValue(*port);
  }
  // Also when the spin already showed the port, so that the first opening on COM1 connects too.
  sePortChange(*port);
}

// Opens even when closing found nothing open; a failed open shows a message and leaves the window
// disconnected.
void TFormSVSCamera::sePortChange(int Value) {
  DisconnectCamera();
  PortNumber_ = Value;
  ConnectCamera();
}

void TFormSVSCamera::ConnectCamera() {
  // Acquisition stays stopped for the whole connection, and restarts at each return, the failed
  // one included.
  const TLivePause pause(MultiCam_, this);
  lSensorTypeVal->clear();
  SetValueControlsEnabled(false);

  Handle_ = CCAM_Open(PortNumber_);
  // A zero handle means the port could not be opened.
  if (Handle_ == 0) {
    Connected_ = false;
    ShowMessage(this, QStringLiteral("Connecting to camera vis Port COM%1 failed").arg(PortNumber_));
    return;
  }
  Connected_ = true;
  CCAM_RECORD* rec = Record_.get();
  PrepareRecord();
  // Info is read only after the specs succeed; the status of the first failing call is the one
  // shown.
  int32_t status = CCAM_GetCameraSpecsEx(Handle_, rec, kRecordSize);
  if (status == 0) status = CCAM_GetCameraInfoEx(Handle_, rec, kRecordSize);
  // Terminates both texts in case the library filled their buffers.
  SensorText_.back() = 0;
  Text2_.back() = 0;
  if (status != 0) ShowMessage(this, QStringLiteral("GetCameraSpecsEx failed: %1").arg(status));
  lSensorTypeVal->setText(QString::fromLatin1(SensorText_.data()));

  FillList(cbMode, true, rec->Mode);

  // The groups are still disabled, so these selections send nothing.
  (rec->TTLTrigger ? rbTTL : rbLVDS)->setChecked(true);
  (rec->ReducedSpeed ? rbReduced : rbFull)->setChecked(true);
  (rec->ExternalClock ? rbExternal : rbInternal)->setChecked(true);

  int32_t canSet = 0;
  // The exposure spins are enabled only when the library answers and allows setting exposure in
  // the camera's mode.
  const bool exposureSettable = CCAM_GetCanSetExposureTime(Handle_, rec->Mode, &canSet) == 0 && canSet != 0;
  seLines->setEnabled(exposureSettable);
  seMicroSec->setEnabled(exposureSettable);
  // Converts the camera's exposure value to a duration, then to lines; the second call receives
  // the duration by pointer.
  double duration = CCAM_CalculateExpoCamDuration(rec->Exposure, rec);
  const int32_t lines = CCAM_CalculateExpoShowValue(&duration, rec);
  int32_t minLines = 0, maxLines = 0;
  if (CCAM_GetPossibleExposureTime(Handle_, &minLines, &maxLines) != 0) seLines->setRange(minLines, maxLines);
  // The enabled spins' change handlers send the exposure back to the camera.
  seLines->setValue(lines);
  seMicroSec->setValue(static_cast<int>(std::nearbyint(duration)));
  // The spin shows the stored count plus one. It is still disabled here, so its handler sends
  // nothing.
  seCount->setValue(rec->ExposureCount + 1);

  // Sends the stored count back. Count editing is allowed only when this succeeds and one of the
  // mode's two lowest bits is set.
  status = CCAM_SetExposureCnt(Handle_, rec->ExposureCount, kTimeoutMs);
  const bool countSettable = status == 0 && (rec->Mode & 3) != 0;
  seCount->setEnabled(countSettable);
  lCount->setEnabled(countSettable);

  // The change handlers send gain and offset back, as the spins round and clamp them.
  rsGain->setEnabled(true);
  rsOffset->setEnabled(true);
  rsGain->SetValue(CCAM_CalculateGainFactor(rec->Gain, rec) / 100.0);
  // The raw offset is read as unsigned and shown in tenths: a raw 25 shows as 2.5.
  rsOffset->SetValue(static_cast<long double>(static_cast<uint32_t>(rec->Offset)) / 10.0L);

  FillList(cbBinning, false, rec->Binning);
  // The radio groups are enabled last, after their buttons were set from the record.
  rgSpeed->setEnabled(true);
  rgClock->setEnabled(true);
  rgTrigger->setEnabled(true);
}

// Both TLivePause and the close sit inside the try, so nothing escapes to a closing window or
// destructor. Both fields must mark an open camera before it is closed.
void TFormSVSCamera::DisconnectCamera() {
  try {
    const TLivePause pause(MultiCam_, this);
    if (Handle_ != 0 && Connected_) {
      CCAM_Close(Handle_);
      Connected_ = false;
      Handle_ = 0;
    }
  } catch (...) {
    // Leaving the camera must never fail the caller (closing, destruction).
  }
}

// Closes the camera, waits 200 ms with the replaceable sleep, and reopens it, so every control
// shows the camera's values anew.
void TFormSVSCamera::RefreshCamera() {
  DisconnectCamera();
  Wait(kRefreshWaitMs);
  ConnectCamera();
}

// ---- camera commands --------------------------------------------------------------------------------------

void TFormSVSCamera::cbModeChange(int Index) {
  // Sends the new mode with the recorded flags and binning, then reconnects. The reconnect's own
  // pauses find acquisition already stopped, so live restarts only when this pause ends.
  if (!cbMode->isEnabled() || !Connected_ || Index < 0) return;
  const TLivePause pause(MultiCam_, this);
  const int32_t mode = cbMode->itemData(Index).toInt();
  CCAM_SetOperationMode(Handle_, mode, Record_->Flags, Record_->Binning, kTimeoutMs);
  Record_->Mode = mode;
  RefreshCamera();
}

// The binning is stored in the record first, because the command takes it from there.
void TFormSVSCamera::cbBinningChange(int Index) {
  if (!cbBinning->isEnabled() || !Connected_ || Index < 0) return;
  const TLivePause pause(MultiCam_, this);
  Record_->Binning = cbBinning->itemData(Index).toInt();
  CCAM_SetOperationMode(Handle_, Record_->Mode, Record_->Flags, Record_->Binning, kTimeoutMs);
  RefreshCamera();
}

void TFormSVSCamera::rgSpeedClick() { RadioClick(sgSpeed); }
void TFormSVSCamera::rgClockClick() { RadioClick(sgClock); }
void TFormSVSCamera::rgTriggerClick() { RadioClick(sgTrigger); }

// Pauses with the extra wait after stopping. The flags are computed from the record and sent, and
// then the record's flags and the group's byte are updated. No reconnect follows.
void TFormSVSCamera::RadioClick(TSvsGroup Group) {
  QGroupBox* const boxes[] = {rgSpeed, rgClock, rgTrigger};
  QRadioButton* const firsts[] = {rbReduced, rbExternal, rbTTL};
  if (!boxes[Group]->isEnabled() || !Connected_) return;
  const TLivePause pause(MultiCam_, this, true);
  const bool first = firsts[Group]->isChecked();
  const int32_t flags = ComposeFlags(Group, first, Record_->Flags);
  CCAM_SetOperationMode(Handle_, Record_->Mode, flags, Record_->Binning, kTimeoutMs);
  Record_->Flags = flags;
  const uint8_t bit = first ? 1 : 0;
  if (Group == sgSpeed) Record_->ReducedSpeed = bit;
  if (Group == sgClock) Record_->ExternalClock = bit;
  if (Group == sgTrigger) Record_->TTLTrigger = bit;
}

// WritingBack_ skips the handler's own write-back. The typed text is parsed, rather than the
// spin's value, so a zero or negative entry is seen: text that does not parse sends nothing, and a
// non-positive entry resets the spin to 0.01 without sending.
void TFormSVSCamera::rsGainChange() {
  if (WritingBack_ || !Connected_) return;
  try {
    long double entered = 0;
    if (!ParseRealValue(rsGain->text(), TkelRealEdit::Separator(), entered)) return;
    if (entered > 0) {
      // The spin shows the library's factor divided by 100 (see ConnectCamera): it goes back multiplied,
      // or every connection would turn the camera's gain down to nothing.
      double factor = static_cast<double>(rsGain->Value()) * 100.0;
      // A spin showing 1.50 gives the factor 150, which the library turns into the camera's gain
      // value.
      CCAM_SetGain(Handle_, 1, CCAM_CalculateGainValue(&factor, Record_.get()), kTimeoutMs);
    } else {
      const TFlagScope writing(WritingBack_);
      rsGain->SetValue(0.01L);
    }
  } catch (...) {
  }
}

void TFormSVSCamera::rsOffsetChange() {
  if (WritingBack_ || !Connected_) return;
  try {
    long double entered = 0;
    if (!ParseRealValue(rsOffset->text(), TkelRealEdit::Separator(), entered)) return;
    // The entry is judged in rounded tenths: -0.04 gives 0 and is sent, while -0.1 gives -1 and
    // resets the spin to 0.
    if (OffsetRaw(entered) >= 0) {
      const int64_t raw = OffsetRaw(rsOffset->Value());
      CCAM_SetOffset(Handle_, 1, static_cast<int32_t>(raw), kTimeoutMs);
    } else {
      const TFlagScope writing(WritingBack_);
      rsOffset->SetValue(0);
    }
  } catch (...) {
  }
}

void TFormSVSCamera::seLinesChange(int Value) {
  if (!seLines->isEnabled() || !Connected_) return;
  try {
    CCAM_RECORD* rec = Record_.get();
    // Converts lines to a duration and then to the camera's value, which may adjust the duration;
    // the lines are then recomputed from it.
    double duration = CCAM_CalculateExpoShowDuration(Value, rec);
    const int32_t camValue = CCAM_CalculateExpoCamValue(&duration, rec);
    CCAM_SetExposureTime(Handle_, camValue, kTimeoutMs);
    rec->Exposure = camValue;
    const int32_t lines = CCAM_CalculateExpoShowValue(&duration, rec);
    // Setting the microseconds runs their handler, which sends the same exposure again. If the
    // camera's rounding changed the lines, writing them back runs this handler once more.
    seMicroSec->setValue(static_cast<int>(std::nearbyint(duration)));
    if (lines != seLines->value()) seLines->setValue(lines);
  } catch (...) {
  }
}

void TFormSVSCamera::seMicroSecChange(int Value) {
  if (!seMicroSec->isEnabled() || !Connected_) return;
  try {
    CCAM_RECORD* rec = Record_.get();
    double duration = Value;
    // The library may adjust the duration to a whole number of lines. The spin is rewritten only
    // when the rounded result differs, and the lines follow.
    const int32_t camValue = CCAM_CalculateExpoCamValue(&duration, rec);
    CCAM_SetExposureTime(Handle_, camValue, kTimeoutMs);
    rec->Exposure = camValue;
    const int32_t lines = CCAM_CalculateExpoShowValue(&duration, rec);
    const int rounded = static_cast<int>(std::nearbyint(duration));
    if (rounded != seMicroSec->value()) seMicroSec->setValue(rounded);
    seLines->setValue(lines);
  } catch (...) {
  }
}

void TFormSVSCamera::seCountChange(int Value) {
  if (WritingBack_ || !seCount->isEnabled() || !Connected_) return;
  try {
    // Count 1–255 is sent as 0–254 and recorded only on success; a failure shows the complemented
    // status.
    if (Value >= 1 && Value <= kMaxCount) {
      const int32_t status = CCAM_SetExposureCnt(Handle_, Value - 1, kTimeoutMs);
      if (status == 0) Record_->ExposureCount = Value - 1;
      else ShowMessage(this, CountMessage(status));
    } else {
      // An out-of-range entry shows the recorded count again, without sending it: 300 turns back
      // into, for example, 4.
      const TFlagScope writing(WritingBack_);
      seCount->setValue(Record_->ExposureCount + 1);
    }
  } catch (...) {
  }
}

void TFormSVSCamera::btnResetCameraClick() {
  if (!Connected_) return;
  const TLivePause pause(MultiCam_, this);
  // Resets, then reconnects to read the camera's values after the reset.
  CCAM_ResetCam(Handle_, kTimeoutMs);
  RefreshCamera();
}

void TFormSVSCamera::btnSaveToEEPROMClick() {
  if (!Connected_) return;
  // Saving goes ahead only on Yes; Cancel or closing the question sends nothing.
  const QMessageBox::StandardButton answer = AskQuestion(
      this, "Your camera can only store changes a number of times to the EEPROM.\nDo you wish to continue",
      QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Yes);
  if (answer != QMessageBox::Yes) return;
  const TLivePause pause(MultiCam_, this);
  CCAM_SaveValues(Handle_, kTimeoutMs);
  RefreshCamera();
}

void TFormSVSCamera::btnCloseClick() {
  // close() runs closeEvent, which disconnects, and the window is then deleted.
  setResult(QDialog::Accepted);
  close();
}

// Escape routes through the same close, so the camera is disconnected and the window deleted, not
// merely hidden.
void TFormSVSCamera::reject() { Guarded(this, [this] { btnCloseClick(); }); }

void TFormSVSCamera::closeEvent(QCloseEvent* Event) {
  // Disconnects on every close; the destructor disconnects again only if a camera is still open.
  DisconnectCamera();
  Event->accept();
}
