/*
 * Builds the Gain & Offset tool window: two sliders in a group box and an OK/Cancel row, each
 * wired through GuardedHandler. Each slider movement is written straight to the attached
 * component's gain or offset. Attach reads the component's current values into Gain_ and Offset_
 * and moves the bars to them. Restore later writes those saved values back. Until a component is
 * attached, the slider handlers do nothing.
 */
#include "ui/UGainOffset.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "grabber/kelMultiCam.h"
#include "ui/uWindowServices.h"

QPointer<TFormGainOffset> FormGainOffset;

namespace {

// A page step and tick interval of 70 cut the gain range 700–1400 into ten steps. Both bars share
// this helper, so both get the same tooltip.
QSlider* MakeTrackBar(QWidget* parent, int minimum, int maximum, int position) {
  auto* bar = new QSlider(Qt::Horizontal, parent);
  bar->setRange(minimum, maximum);
  bar->setPageStep(70);
  bar->setTickInterval(70);
  bar->setTickPosition(QSlider::TicksBothSides);
  bar->setValue(position);
  bar->setToolTip("Gain");
  return bar;
}

}  // namespace

TFormGainOffset::TFormGainOffset(QWidget* Owner) : TChannelToolWindow(Owner) {
  setWindowTitle("Gain & Offset");
  gbGainOffset = new QGroupBox(this);
  lGain = new QLabel("&Gain:", gbGainOffset);
  // QSlider clamps setValue to its range: a gain read as 500 would show as 700, the bar's lower
  // end.
  tbGain = MakeTrackBar(gbGainOffset, 700, 1400, 700);
  lGain->setBuddy(tbGain);
  lOffset = new QLabel("&Offset:", gbGainOffset);
  tbOffset = MakeTrackBar(gbGainOffset, -500, 500, 0);
  lOffset->setBuddy(tbOffset);
  auto* grid = new QGridLayout(gbGainOffset);
  grid->addWidget(lGain, 0, 0);
  grid->addWidget(tbGain, 0, 1);
  grid->addWidget(lOffset, 1, 0);
  grid->addWidget(tbOffset, 1, 1);
  MakeOkCancelButtons(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbGainOffset);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));

  connect(tbGain, &QSlider::valueChanged, this, GuardedHandler(this, [this](int v) { tbGainChange(v); }));
  connect(tbOffset, &QSlider::valueChanged, this, GuardedHandler(this, [this](int v) { tbOffsetChange(v); }));
  connect(btnOK, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnOKClick(); }));
  connect(btnCancel, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnCancelClick(); }));
}

TFormGainOffset::~TFormGainOffset() = default;

void TFormGainOffset::Attach(TkelMultiCam* MultiCam) {
  // When AttachTo refuses the component, the saved values and the bar positions stay as they were.
  if (!AttachTo(MultiCam)) return;
  Gain_ = MultiCam->GetGain();
  Offset_ = MultiCam->GetOffset();
  // Moving the bars sends the values back unchanged, as the user moving them would.
  tbGain->setValue(Gain_);
  // QSlider emits valueChanged only on a real change, so a bar already at the read value sends
  // nothing.
  tbOffset->setValue(Offset_);
}

void TFormGainOffset::tbGainChange(int Position) {
  // Without an attached component, the position is only shown.
  if (MultiCam_) MultiCam_->SetGain(Position);
}

void TFormGainOffset::tbOffsetChange(int Position) {
  if (MultiCam_) MultiCam_->SetOffset(Position);
}

// Gain is written before offset, from the values Attach saved, to the component passed in. The
// bars are not moved.
void TFormGainOffset::Restore(TkelMultiCam& MultiCam) {
  MultiCam.SetGain(Gain_);
  MultiCam.SetOffset(Offset_);
}
