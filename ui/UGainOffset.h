// TFormGainOffset, "Gain & Offset": a modeless tool window whose track bars act at once on the
// component's current channel; Cancel restores the values found at Attach, on the channel they were
// read from. At most one exists: the creating command keeps it in FormGainOffset, which clears itself
// when the window closes (closing frees it).
//
//   if (!FormGainOffset) { FormGainOffset = new TFormGainOffset(owner); FormGainOffset->Attach(multiCam); }
//   FormGainOffset->show(); FormGainOffset->raise(); FormGainOffset->activateWindow();
#pragma once

#include <QDialog>
#include <QPointer>
#include <cstdint>

class QGroupBox;
class QLabel;
class QSlider;
class QPushButton;
class TkelMultiCam;

class TFormGainOffset : public QDialog {
  Q_OBJECT

 public:
  explicit TFormGainOffset(QWidget* Owner = nullptr);
  ~TFormGainOffset() override;

  // Reads the current gain and offset and remembers them with the channel they belong to.
  void Attach(TkelMultiCam* MultiCam);
  TkelMultiCam* MultiCam() const;

  // Handlers.
  void tbGainChange(int Position);
  void tbOffsetChange(int Position);
  void btnOKClick();
  void btnCancelClick();

  QGroupBox* gbGainOffset;
  QLabel* lGain;
  QSlider* tbGain;
  QLabel* lOffset;
  QSlider* tbOffset;
  QPushButton* btnOK;
  QPushButton* btnCancel;

  // Escape is Cancel.
  void reject() override;

 protected:
  // The close box frees the window without restoring.
  void closeEvent(QCloseEvent* Event) override;

 private:
  QPointer<TkelMultiCam> MultiCam_;  // the component may go first
  int32_t Gain_ = 0;
  int32_t Offset_ = 0;
  int32_t Board_ = 0;
  int32_t Channel_ = 0;
};

extern QPointer<TFormGainOffset> FormGainOffset;
