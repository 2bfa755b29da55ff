#include "ui/UGainOffset.h"

#include <QCloseEvent>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include "grabber/kelMultiCam.h"
#include "ui/UChannelScope.h"
#include "ui/uWindowServices.h"

QPointer<TFormGainOffset> FormGainOffset;

namespace {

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

TFormGainOffset::TFormGainOffset(QWidget* Owner) : QDialog(Owner, Qt::Tool) {
  setAttribute(Qt::WA_DeleteOnClose);
  setModal(false);
  setWindowTitle("Gain & Offset");
  gbGainOffset = new QGroupBox(this);
  lGain = new QLabel("&Gain:", gbGainOffset);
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
  btnOK = new QPushButton("&OK", this);
  btnOK->setDefault(true);
  btnCancel = new QPushButton("&Cancel", this);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbGainOffset);
  layout->addLayout(buttons);

  connect(tbGain, &QSlider::valueChanged, this, GuardedHandler(this, [this](int v) { tbGainChange(v); }));
  connect(tbOffset, &QSlider::valueChanged, this, GuardedHandler(this, [this](int v) { tbOffsetChange(v); }));
  connect(btnOK, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnOKClick(); }));
  connect(btnCancel, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnCancelClick(); }));
}

TFormGainOffset::~TFormGainOffset() = default;

TkelMultiCam* TFormGainOffset::MultiCam() const { return MultiCam_; }

void TFormGainOffset::Attach(TkelMultiCam* MultiCam) {
  MultiCam_ = MultiCam;
  if (!MultiCam) return;
  Board_ = MultiCam->BoardIndex();
  Channel_ = MultiCam->ChannelIndex();
  Gain_ = MultiCam->GetGain();
  Offset_ = MultiCam->GetOffset();
  // Moving the bars sends the values back unchanged, as the user moving them would.
  tbGain->setValue(Gain_);
  tbOffset->setValue(Offset_);
}

void TFormGainOffset::tbGainChange(int Position) {
  if (MultiCam_) MultiCam_->SetGain(Position);
}

void TFormGainOffset::tbOffsetChange(int Position) {
  if (MultiCam_) MultiCam_->SetOffset(Position);
}

void TFormGainOffset::btnOKClick() {
  setResult(QDialog::Accepted);
  close();
}

void TFormGainOffset::btnCancelClick() {
  // The user may have switched channels meanwhile: the values go back to the channel they came from.
  // A driver error is shown, and the window closes all the same.
  Guarded(this, [this] {
    if (!MultiCam_) return;
    const TChannelScope scope(*MultiCam_, Board_, Channel_);
    MultiCam_->SetGain(Gain_);
    MultiCam_->SetOffset(Offset_);
  });
  setResult(QDialog::Rejected);
  close();
}

void TFormGainOffset::reject() { Guarded(this, [this] { btnCancelClick(); }); }

void TFormGainOffset::closeEvent(QCloseEvent* Event) { Event->accept(); }
