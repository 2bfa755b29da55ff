// TFormGainOffset, "Gain & Offset": a modeless tool window whose track bars act at once on the
// component's current channel; Cancel restores the values found at Attach, on the channel they were
// read from. At most one exists: the creating command keeps it in FormGainOffset, which clears itself
// when the window closes (closing frees it).
//
//   if (!FormGainOffset) { FormGainOffset = new TFormGainOffset(owner); FormGainOffset->Attach(multiCam); }
//   FormGainOffset->show(); FormGainOffset->raise(); FormGainOffset->activateWindow();
#pragma once

#include <QPointer>
#include <cstdint>

#include "ui/UChannelToolWindow.h"

class QGroupBox;
class QLabel;
class QSlider;
class QPushButton;

class TFormGainOffset : public TChannelToolWindow {
  Q_OBJECT

 public:
  explicit TFormGainOffset(QWidget* Owner = nullptr);
  ~TFormGainOffset() override;

  // Reads the current gain and offset and remembers them with the channel they belong to.
  void Attach(TkelMultiCam* MultiCam);

  // Handlers.
  void tbGainChange(int Position);
  void tbOffsetChange(int Position);

  QGroupBox* gbGainOffset;
  QLabel* lGain;
  QSlider* tbGain;
  QLabel* lOffset;
  QSlider* tbOffset;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  void Restore(TkelMultiCam& MultiCam) override;

 private:
  int32_t Gain_ = 0;
  int32_t Offset_ = 0;
};

extern QPointer<TFormGainOffset> FormGainOffset;
