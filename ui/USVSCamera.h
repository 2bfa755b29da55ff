// TFormSVSCamera, "SVS Camera": a modeless tool window that configures a camera over its serial port
// through the serial camera library (grabber/SVSAPI.h): operation mode, speed, clock, trigger input,
// exposure, exposure count, gain, offset, binning, reset and saving into the camera's EEPROM. Live
// acquisition of the component's current channel is paused around every camera command.
//
// The Convenient Camera command keeps it in FormSVSCamera (cleared when the window goes away):
//   if (!FormSVSCamera) FormSVSCamera = new TFormSVSCamera(owner);
//   FormSVSCamera->SetMultiCam(multiCam); FormSVSCamera->SetPortName(port); FormSVSCamera->show();
// The window disconnects when it closes and when it is destroyed; the owner destroys it before it
// unloads the camera library.
#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "grabber/SVSAPIDefs.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class TkelMultiCam;
class TkelRealSpin;

// The port number of "COM<n>" (any case) with n from 1 to 9; nothing for any other name.
std::optional<int32_t> ParsePortName(const std::string& Name);

enum TSvsGroup { sgSpeed = 0, sgClock = 1, sgTrigger = 2 };
// The operation flags after a click on a radio group: the group's own bit when its first item
// ("Reduced", "External", "TTL") is selected, plus the other two groups' bits from the record's flags.
int32_t ComposeFlags(TSvsGroup Group, bool FirstSelected, int32_t RecordFlags);
// "Exceeded exposure count: " with the bitwise complement of the status as an unsigned number.
QString CountMessage(int32_t Status);
// The offset in tenths that the camera takes for an offset value.
int64_t OffsetRaw(long double Value);

class TFormSVSCamera : public QDialog {
  Q_OBJECT

 public:
  explicit TFormSVSCamera(QWidget* Owner = nullptr);
  // Disconnects when still connected.
  ~TFormSVSCamera() override;

  // The component whose live acquisition is paused around camera commands; may be null.
  void SetMultiCam(TkelMultiCam* MultiCam);
  // Connects to the port of a "COM<n>" name (n 1 … 9) unless already connected there; any other name
  // leaves the window disconnected with the port control unchanged.
  void SetPortName(const std::string& Name);

  void ConnectCamera();
  void DisconnectCamera();
  void RefreshCamera();

  bool Connected() const { return Connected_; }
  int32_t PortNumber() const { return PortNumber_; }
  int32_t CameraHandle() const { return Handle_; }
  // The camera record as the library last filled it and the window edited it.
  const CCAM_RECORD& Record() const { return *Record_; }

  // Handlers.
  void sePortChange(int Value);
  void cbModeChange(int Index);
  void rgSpeedClick();
  void rgClockClick();
  void rgTriggerClick();
  void cbBinningChange(int Index);
  void rsGainChange();
  void rsOffsetChange();
  void seLinesChange(int Value);
  void seMicroSecChange(int Value);
  void seCountChange(int Value);
  void btnCloseClick();
  void btnResetCameraClick();
  void btnSaveToEEPROMClick();

  // The waits of a refresh (200 ms) and after stopping live acquisition (1000 ms); tests record them.
  using TSleep = std::function<void(int Milliseconds)>;
  static TSleep SetSleep(TSleep Sleep);

  QLabel* lSensorType;
  QLabel* lSensorTypeVal;
  QLabel* lCOM;
  QSpinBox* sePort;
  QLabel* lMode;
  QComboBox* cbMode;
  QGroupBox* rgSpeed;
  QRadioButton* rbReduced;
  QRadioButton* rbFull;
  QGroupBox* rgClock;
  QRadioButton* rbExternal;
  QRadioButton* rbInternal;
  QGroupBox* rgTrigger;
  QRadioButton* rbTTL;
  QRadioButton* rbLVDS;
  QGroupBox* gbContrast;
  QLabel* lGain;
  TkelRealSpin* rsGain;
  QLabel* lOffset;
  TkelRealSpin* rsOffset;
  QGroupBox* gbExposure;
  QLabel* lLines;
  QSpinBox* seLines;
  QLabel* lMicroSec;
  QSpinBox* seMicroSec;
  QLabel* lCount;
  QSpinBox* seCount;
  QGroupBox* gbBinning;
  QLabel* lBinning;
  QComboBox* cbBinning;
  QPushButton* btnClose;
  QPushButton* btnSaveToEEPROM;
  QPushButton* btnResetCamera;

  // Escape is Exit.
  void reject() override;

 protected:
  // Closing in any way disconnects; the window is freed.
  void closeEvent(QCloseEvent* Event) override;

 private:
  class TLivePause;
  void RadioClick(TSvsGroup Group);
  void FillList(QComboBox* List, bool Modes, int32_t Selected);
  void SetValueControlsEnabled(bool Enabled);
  void PrepareRecord();
  static void Wait(int Milliseconds);

  QPointer<TkelMultiCam> MultiCam_;  // the component may go first
  int32_t PortNumber_ = 0;
  int32_t Handle_ = 0;
  bool Connected_ = false;
  bool WritingBack_ = false;  // a handler puts its own control back: nothing is sent
  std::unique_ptr<CCAM_RECORD> Record_;
  std::array<char, CCAM_TEXT_CAPACITY + 1> SensorText_{};
  std::array<char, CCAM_TEXT_CAPACITY + 1> Text2_{};
};

extern QPointer<TFormSVSCamera> FormSVSCamera;
