/*
 * Maps the component's exposure limits onto a logarithmic slider of 0 to 500 and drives the
 * exposure window. Attach reads the limits, exposure and principle, builds the scale, and sets the
 * widgets with signals blocked. It then pushes the spin value once through seExposureChange to
 * place the slider. A slider move sets the spin, and each spin change writes the exposure to the
 * driver and places the slider from the read-back. Restore writes back the values saved at Attach.
 */
#include "ui/UExposure.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>
#include <algorithm>
#include <climits>
#include <cmath>

#include "grabber/MCParams.h"
#include "grabber/kelMultiCam.h"
#include "ui/uWindowServices.h"

// QPointer turns null by itself when the window is destroyed.
QPointer<TFormExposure> FormExposure;

// Example with limits 10 and 10000: lnMin is about 2.303 and lnMax about 9.210, so Scale is
// 500/6.908, about 72.38, and Offset is about 166.7. The exposure 10 then lands at position 0 and
// 10000 at 500.
TExposureScale TExposureScale::For(int32_t Minimum, int32_t Maximum) {
  TExposureScale s;
  // A limit of 1 or less has a logarithm of 0 or below; the scale stays disabled with Scale 1 and
  // Offset 1.
  if (Minimum <= 1 || Maximum <= 1) return s;
  const double lnMin = std::log(static_cast<double>(Minimum));
  const double lnMax = std::log(static_cast<double>(Maximum));
  if (lnMax <= lnMin) return s;
  s.Enabled = true;
  s.Scale = kExposureSliderMax / (lnMax - lnMin);
  s.Offset = lnMin * s.Scale;
  return s;
}

std::optional<int> TExposureScale::ToSlider(double Exposure) const {
  // A failed or non-positive read-back has no logarithm.
  if (!(Exposure > 0)) return std::nullopt;
  // The position is rounded to the nearest step; the clamp pins an exposure outside the limits to
  // either end.
  const double position = std::nearbyint(std::log(Exposure) * Scale - Offset);
  return static_cast<int>(std::clamp(position, 0.0, static_cast<double>(kExposureSliderMax)));
}

int64_t TExposureScale::FromSlider(int Position) const {
  // Inverse of ToSlider. With the scale from the example above, position 250 gives
  // exp(416.7/72.38), about 316. The clamp to the int32 range guards a disabled scale, where
  // exp(position + 1) grows far past it.
  const double value = std::nearbyint(std::exp((Position + Offset) / Scale));
  return static_cast<int64_t>(std::clamp(value, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX)));
}

std::vector<TCodeChoice> ExposePrinciplesFor(std::optional<int32_t> LineCapability) {
  // Pairs of caption and principle code; only a capability read as exactly 1 omits Pulse Trigger.
  if (LineCapability == 1) return {{"Exposure width", 5}, {"Internal Control", 6}};
  return {{"Pulse Trigger", 3}, {"Exposure width", 5}, {"Internal Control", 6}};
}

TFormExposure::TFormExposure(QWidget* Owner) : TChannelToolWindow(Owner) {
  setWindowTitle("Exposure");
  gbExposure = new QGroupBox(this);
  lExposure = new QLabel("&Exposure:", gbExposure);
  tbExposure = new QSlider(Qt::Horizontal, gbExposure);
  tbExposure->setTickPosition(QSlider::TicksBothSides);
  lExposure->setBuddy(tbExposure);
  lMin = new QLabel(gbExposure);
  lMax = new QLabel(gbExposure);
  lMax->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lMin->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  lMicroSec = new QLabel("Micro sec:", gbExposure);
  seExposure = new QSpinBox(gbExposure);
  seExposure->setSingleStep(100);
  lMicroSec->setBuddy(seExposure);
  lExposurePrinciple = new QLabel("Principle:", gbExposure);
  cbExposePrinciple = new QComboBox(gbExposure);
  lExposurePrinciple->setBuddy(cbExposePrinciple);
  auto* grid = new QGridLayout(gbExposure);
  grid->addWidget(lExposure, 0, 0);
  grid->addWidget(tbExposure, 0, 1, 1, 2);
  grid->addWidget(lMin, 1, 1);
  grid->addWidget(lMax, 1, 2);
  grid->addWidget(lMicroSec, 2, 0);
  grid->addWidget(seExposure, 2, 1, 1, 2);
  grid->addWidget(lExposurePrinciple, 3, 0);
  grid->addWidget(cbExposePrinciple, 3, 1, 1, 2);
  MakeOkCancelButtons(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbExposure);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));

  connect(tbExposure, &QSlider::valueChanged, this, GuardedHandler(this, [this](int v) { tbExposureChange(v); }));
  connect(seExposure, &QSpinBox::valueChanged, this, GuardedHandler(this, [this](int v) { seExposureChange(v); }));
  // Only the user's choice sends a principle; filling the list sends nothing.
  connect(cbExposePrinciple, &QComboBox::activated, this,
          GuardedHandler(this, [this](int i) { cbExposePrincipleChange(i); }));
  connect(btnOK, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnOKClick(); }));
  connect(btnCancel, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) { btnCancelClick(); }));
}

TFormExposure::~TFormExposure() = default;

void TFormExposure::Attach(TkelMultiCam* MultiCam) {
  // When AttachTo refuses, nothing is read and the widgets keep their state.
  if (!AttachTo(MultiCam)) return;
  const int32_t minimum = MultiCam->GetExposureMin();
  const int32_t maximum = MultiCam->GetExposureMax();
  lMin->setText(QString::number(minimum));
  lMax->setText(QString::number(maximum));
  Exposure_ = MultiCam->GetExposure();
  Principle_ = MultiCam->GetExposePrinciple();

  Scale_ = TExposureScale::For(minimum, maximum);
  tbExposure->setEnabled(Scale_.Enabled);
  seExposure->setEnabled(Scale_.Enabled);
  {
    // The blockers keep the range and value changes below from sending exposures to the driver
    // midway.
    const QSignalBlocker blockSlider(tbExposure);
    const QSignalBlocker blockSpin(seExposure);
    tbExposure->setRange(0, kExposureSliderMax);
    tbExposure->setTickInterval(50);
    tbExposure->setPageStep(50);
    // Equal limits mean no limits.
    if (minimum < maximum) seExposure->setRange(minimum, maximum);
    else seExposure->setRange(INT_MIN, INT_MAX);
    // The spin box clamps the read exposure into the range just set.
    seExposure->setValue(Exposure_);
  }
  // Setting the value sends the exposure once more and gives the slider its starting position.
  seExposureChange(seExposure->value());

  // A parameter that cannot be read (no open channel) offers the list of any value other than 1.
  std::optional<int32_t> capability;
  int32_t value = 0;
  if (MultiCam->GetChannelParamInt(MCP_CH_LINE_CAPABILITY, value) == MC_OK) capability = value;
  FillCodeList(cbExposePrinciple, ExposePrinciplesFor(capability));
  SelectCode(cbExposePrinciple, Principle_);
}

void TFormExposure::tbExposureChange(int Position) {
  if (!MultiCam_ || seExposure->hasFocus()) return;
  // The resulting spin change runs seExposureChange, which writes the exposure and snaps the
  // slider to the read-back position.
  seExposure->setValue(static_cast<int>(Scale_.FromSlider(Position)));
}

void TFormExposure::seExposureChange(int Value) {
  // Zero or negative values are never sent to the driver.
  if (!MultiCam_ || Value <= 0) return;
  try {
    MultiCam_->SetExposure(Value);
    // The slider follows what the driver reports, not the requested value. The blocker stops the
    // new position from coming back through tbExposureChange into the spin.
    const std::optional<int> position = Scale_.ToSlider(MultiCam_->GetExposure());
    if (position) {
      const QSignalBlocker block(tbExposure);
      tbExposure->setValue(*position);
    }
  } catch (...) {
    // A driver error leaves the slider where it is.
  }
}

void TFormExposure::cbExposePrincipleChange(int Index) {
  // The item data holds the principle code stored by FillCodeList.
  if (MultiCam_ && Index >= 0) MultiCam_->SetExposePrinciple(cbExposePrinciple->itemData(Index).toInt());
}

void TFormExposure::Restore(TkelMultiCam& MultiCam) {
  MultiCam.SetExposure(Exposure_);
  MultiCam.SetExposePrinciple(Principle_);
}
