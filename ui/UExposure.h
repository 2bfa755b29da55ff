// TFormExposure, "Exposure": a modeless tool window with a logarithmic exposure slider, the exposure in
// microseconds and the exposure principle, acting at once on the component's current channel; Cancel
// restores the values found at Attach, on the channel they were read from. At most one exists, kept in
// FormExposure, which clears itself when the window closes (closing frees it).
#pragma once

#include <QPointer>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/UChannelToolWindow.h"
#include "ui/UCodeChoice.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;

constexpr int kExposureSliderMax = 500;

// The slider's logarithmic scale over the exposure limits: position = ln(exposure) x Scale - Offset.
struct TExposureScale {
  bool Enabled = false;  // limits above 1 with the maximum above the minimum
  double Scale = 1.0;
  double Offset = 1.0;

  static TExposureScale For(int32_t Minimum, int32_t Maximum);
  // The slider position of an exposure, within 0 … 500; nothing for an exposure of 0 or less.
  std::optional<int> ToSlider(double Exposure) const;
  // The exposure a slider position stands for.
  int64_t FromSlider(int Position) const;
};

// The principles offered for the channel's line capability (nothing: unread, as any value but 1).
std::vector<TCodeChoice> ExposePrinciplesFor(std::optional<int32_t> LineCapability);

class TFormExposure : public TChannelToolWindow {
  Q_OBJECT

 public:
  explicit TFormExposure(QWidget* Owner = nullptr);
  ~TFormExposure() override;

  void Attach(TkelMultiCam* MultiCam);
  const TExposureScale& Scale() const { return Scale_; }

  // Handlers.
  void tbExposureChange(int Position);
  void seExposureChange(int Value);
  void cbExposePrincipleChange(int Index);

  QGroupBox* gbExposure;
  QLabel* lExposure;
  QSlider* tbExposure;
  QLabel* lMin;
  QLabel* lMax;
  QLabel* lMicroSec;
  QSpinBox* seExposure;
  QLabel* lExposurePrinciple;
  QComboBox* cbExposePrinciple;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  void Restore(TkelMultiCam& MultiCam) override;

 private:
  int32_t Exposure_ = 0;
  int32_t Principle_ = 0;
  TExposureScale Scale_;
};

extern QPointer<TFormExposure> FormExposure;
