// TFormTrigger, "Set-up Trigger": the current channel's stored trigger settings as choices that carry the
// driver's codes. The caller sets the component (its current channel is the one configured), calls
// SetBoardType, the eight setters, shows it modally and on OK reads the eight getters.
#pragma once

#include <QDialog>
#include <cstdint>
#include <optional>
#include <vector>

#include "ui/UCodeChoice.h"

class QComboBox;
class QGroupBox;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class TkelMultiCam;

enum class TTriggerPage { Unchanged, Multi, Other };

// What SetBoardType offers for a board type and the channel's line capability (nothing: it could not be
// read, which offers the lists of a value other than 1).
struct TTriggerChoices {
  TTriggerPage Page = TTriggerPage::Unchanged;
  bool ListsEnabled = false;  // mode, control and edge
  std::vector<TCodeChoice> Mode, NextMode, Control, Edge, Line, Filter;
};
TTriggerChoices TriggerChoicesFor(int32_t BoardType, std::optional<int32_t> LineCapability);

class TFormTrigger : public QDialog {
  Q_OBJECT

 public:
  explicit TFormTrigger(QWidget* Owner = nullptr);

  // The component whose current channel's line capability SetBoardType reads; may be null.
  void SetMultiCam(TkelMultiCam* MultiCam) { MultiCam_ = MultiCam; }
  void SetBoardType(int32_t BoardType);
  int32_t BoardType() const { return BoardType_; }

  // A list setter selects the entry of the code (none when no entry carries it); its getter returns the
  // selected entry's code, or the code it was set with when nothing is selected.
  void SetControl(int32_t Value);
  void SetDelay(int32_t Value);
  void SetEdge(int32_t Value);
  void SetFilter(int32_t Value);
  void SetLine(int32_t Value);
  void SetMode(int32_t Value);
  void SetNextDelay(int32_t Value);
  void SetNextMode(int32_t Value);
  int32_t GetControl() const;
  int32_t GetDelay() const;
  int32_t GetEdge() const;
  int32_t GetFilter() const;
  int32_t GetLine() const;
  int32_t GetMode() const;
  int32_t GetNextDelay() const;
  int32_t GetNextMode() const;

  QStackedWidget* PageControl;
  QWidget* tsMulti;
  QWidget* tsOther;
  QGroupBox* gbMTriggerMode;
  QComboBox* cbMode;
  QComboBox* cbControl;
  QComboBox* cbFilter;
  QGroupBox* gbOTriggerMode;
  QComboBox* cbOLine;
  QComboBox* cbOMode;
  QComboBox* cbOControl;
  QComboBox* cbOEdge;
  QComboBox* cbOFilter;
  QSpinBox* seODelay;
  QGroupBox* gbNextTriggerMode;
  QComboBox* cbNMode;
  QSpinBox* seNDelay;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  TkelMultiCam* MultiCam_ = nullptr;
  int32_t BoardType_ = 0;
  int32_t Control_ = 0, Edge_ = 0, Filter_ = 0, Line_ = 0, Mode_ = 0, NextMode_ = 0;
};
