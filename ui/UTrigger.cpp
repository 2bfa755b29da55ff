/*
 * Turns a board type and the channel's line capability into the trigger choices the Set-up Trigger
 * dialog offers, each choice carrying a driver code. The dialog stacks two pages, one for the
 * Multi family and one for other boards. SetBoardType reads the capability from the component's
 * current channel, picks the page and fills the lists. The setters then select entries by code and
 * remember that code. The getters return the selected entry's code, or the remembered one when
 * nothing is selected. The two delays pass through disabled spins untouched.
 */
#include "ui/UTrigger.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <climits>

#include "grabber/MCParams.h"
#include "grabber/kelMultiCam.h"
#include "ui/uWindowServices.h"

namespace {

bool HasOtherTrigger(int32_t type) { return BoardTypeTraits(type).Trigger; }
// The Multi family is the inclusive range of board-type codes from MC_BOARD_TYPE_MULTI to
// MC_BOARD_TYPE_MULTI_EXPRESS, so it depends on those constants' numeric order.
bool IsMultiFamily(int32_t type) { return type >= MC_BOARD_TYPE_MULTI && type <= MC_BOARD_TYPE_MULTI_EXPRESS; }

QComboBox* AddList(QFormLayout* form, const QString& label, QWidget* parent) {
  auto* list = new QComboBox(parent);
  form->addRow(label, list);
  return list;
}

// A delay travels through unchanged: the spin is disabled and has no limits.
QSpinBox* AddDelay(QFormLayout* form, QWidget* parent) {
  auto* spin = new QSpinBox(parent);
  spin->setRange(INT_MIN, INT_MAX);
  spin->setEnabled(false);
  form->addRow("Delay:", spin);
  form->labelForField(spin)->setEnabled(false);
  return spin;
}

}  // namespace

TTriggerChoices TriggerChoicesFor(int32_t BoardType, std::optional<int32_t> LineCapability) {
  TTriggerChoices c;
  // The Multi page is chosen first. A board that also has the other-trigger trait is switched to
  // the Other page just below.
  if (IsMultiFamily(BoardType)) c.Page = TTriggerPage::Multi;
  // A board without the trait keeps ListsEnabled false and empty vectors. Outside the Multi family
  // it also keeps Page Unchanged, so SetBoardType leaves the current page alone.
  if (!HasOtherTrigger(BoardType)) return c;
  c.Page = TTriggerPage::Other;
  c.ListsEnabled = true;
  c.Mode = {{"Immediate", 6}, {"Hardware", 7}, {"Software", 3}, {"Combined", 8}};
  c.NextMode = {{"Repeat", 1}, {"Hardware", 2}, {"Software", 3}, {"Combined", 4}, {"Same", 5}};
  c.Control = {{"TTL", 1}};
  c.Edge = {{"Go high", 1}, {"Go low", 2}};
  // Only a capability that was read and equals exactly 1 picks the first line list. An unreadable
  // one (nullopt) compares unequal to 1. Example: a VALUE board with capability 1 offers NOM, ALT
  // 1 and ALT 2, while with nullopt or 2 it offers only NOM.
  const bool one = LineCapability == 1;
  switch (BoardType) {
    case MC_BOARD_TYPE_GAMMA: c.Line = {{"NOM", 1}, {"ALT 1", 2}, {"ALT 2", 3}, {"ALT 3", 4}, {"ALT 4", 5}}; break;
    case MC_BOARD_TYPE_ALPHA: c.Line = {{"NOM", 1}}; break;
    case MC_BOARD_TYPE_VALUE: c.Line = one ? std::vector<TCodeChoice>{{"NOM", 1}, {"ALT 1", 2}, {"ALT 2", 3}}
                         : std::vector<TCodeChoice>{{"NOM", 1}};
      break;
    // Any other board with the trigger trait: capability 1 offers NOM, TRX, ALT 1, ALT 2 and CAM.
    // Anything else offers NOM, TRX, TRY, TRZ and CAM.
    default:
      c.Line = one ? std::vector<TCodeChoice>{{"NOM", 1}, {"TRX", 8}, {"ALT 1", 2}, {"ALT 2", 3}, {"CAM", 6}}
                   : std::vector<TCodeChoice>{{"NOM", 1}, {"TRX", 8}, {"TRY", 9}, {"TRZ", 10}, {"CAM", 6}};
      break;
  }
  // GAMMA and ALPHA offer only OFF and ON. Every other board adds Medium and Strong.
  if (BoardType == MC_BOARD_TYPE_GAMMA || BoardType == MC_BOARD_TYPE_ALPHA) c.Filter = {{"OFF", 1}, {"ON", 2}};
  else c.Filter = {{"OFF", 1}, {"ON", 2}, {"Medium", 3}, {"Strong", 4}};
  return c;
}

TFormTrigger::TFormTrigger(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("Set-up Trigger");
  PageControl = new QStackedWidget(this);

  // The Multi page's lists are connected to no setting.
  tsMulti = new QWidget;
  tsMulti->setWindowTitle("Multi");
  gbMTriggerMode = new QGroupBox("Trigger mode", tsMulti);
  auto* multi = new QFormLayout(gbMTriggerMode);
  cbMode = AddList(multi, "&Mode:", gbMTriggerMode);
  cbMode->addItems({"Internal", "External"});
  cbControl = AddList(multi, "&Control:", gbMTriggerMode);
  cbControl->addItems({"TTL Go low", "TTL Go high", "16V Go low", "16V Go high"});
  cbFilter = AddList(multi, "&Filter:", gbMTriggerMode);
  cbFilter->addItems({"None", "4 TCU", "16 TCU", "64 TCU"});
  (new QVBoxLayout(tsMulti))->addWidget(gbMTriggerMode);

  tsOther = new QWidget;
  tsOther->setWindowTitle("Other");
  gbOTriggerMode = new QGroupBox("Trigger", tsOther);
  auto* other = new QFormLayout(gbOTriggerMode);
  cbOLine = AddList(other, "Line:", gbOTriggerMode);
  cbOMode = AddList(other, "Mode:", gbOTriggerMode);
  cbOControl = AddList(other, "Control:", gbOTriggerMode);
  cbOEdge = AddList(other, "Edge:", gbOTriggerMode);
  cbOFilter = AddList(other, "Filter:", gbOTriggerMode);
  seODelay = AddDelay(other, gbOTriggerMode);
  gbNextTriggerMode = new QGroupBox("Next trigger", tsOther);
  auto* next = new QFormLayout(gbNextTriggerMode);
  cbNMode = AddList(next, "Mode:", gbNextTriggerMode);
  seNDelay = AddDelay(next, gbNextTriggerMode);
  auto* otherLayout = new QVBoxLayout(tsOther);
  otherLayout->addWidget(gbOTriggerMode);
  otherLayout->addWidget(gbNextTriggerMode);

  PageControl->addWidget(tsMulti);
  PageControl->addWidget(tsOther);
  // The Other page is shown first. SetBoardType switches to Multi for that family and leaves this
  // page up when the choices keep the page Unchanged.
  PageControl->setCurrentWidget(tsOther);

  MakeAcceptRejectButtons(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(PageControl);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));
}

void TFormTrigger::SetBoardType(int32_t BoardType) {
  BoardType_ = BoardType;
  // A parameter that cannot be read (no open channel) offers the lists of any value other than 1.
  std::optional<int32_t> capability;
  int32_t value = 0;
  if (MultiCam_ && MultiCam_->GetChannelParamInt(MCP_CH_LINE_CAPABILITY, value) == MC_OK) capability = value;
  const TTriggerChoices c = TriggerChoicesFor(BoardType, capability);
  // Disabled lists are not refilled, so they keep whatever entries they already held. The
  // next-mode list is filled along with them but is never enabled or disabled here.
  cbOMode->setEnabled(c.ListsEnabled);
  cbOControl->setEnabled(c.ListsEnabled);
  cbOEdge->setEnabled(c.ListsEnabled);
  if (c.ListsEnabled) {
    FillCodeList(cbOMode, c.Mode);
    FillCodeList(cbNMode, c.NextMode);
    FillCodeList(cbOControl, c.Control);
    FillCodeList(cbOEdge, c.Edge);
  }
  // Page Unchanged leaves the shown page and the line and filter lists as they were.
  if (c.Page == TTriggerPage::Multi) PageControl->setCurrentWidget(tsMulti);
  if (c.Page == TTriggerPage::Other) {
    PageControl->setCurrentWidget(tsOther);
    // The setters select only among entries already present. So SetBoardType has to run before
    // them, or the codes they select have no entries yet.
    FillCodeList(cbOLine, c.Line);
    FillCodeList(cbOFilter, c.Filter);
  }
}

void TFormTrigger::SetControl(int32_t Value) { Control_ = Value; SelectCode(cbOControl, Value); }
// Delays go straight to the spin and no code is remembered, because the spin's full int range
// already holds any value.
void TFormTrigger::SetDelay(int32_t Value) { seODelay->setValue(Value); }
void TFormTrigger::SetEdge(int32_t Value) { Edge_ = Value; SelectCode(cbOEdge, Value); }
void TFormTrigger::SetFilter(int32_t Value) { Filter_ = Value; SelectCode(cbOFilter, Value); }
// Example: SetLine(8) on a GAMMA board, whose line list has no TRX entry, selects nothing, and
// GetLine then returns 8.
void TFormTrigger::SetLine(int32_t Value) { Line_ = Value; SelectCode(cbOLine, Value); }
void TFormTrigger::SetMode(int32_t Value) { Mode_ = Value; SelectCode(cbOMode, Value); }
void TFormTrigger::SetNextDelay(int32_t Value) { seNDelay->setValue(Value); }
void TFormTrigger::SetNextMode(int32_t Value) { NextMode_ = Value; SelectCode(cbNMode, Value); }

// Without a selection the stored code goes back unchanged, so OK never rewrites a setting it cannot show.
int32_t TFormTrigger::GetControl() const { return SelectedCode(cbOControl, Control_); }
int32_t TFormTrigger::GetDelay() const { return seODelay->value(); }
int32_t TFormTrigger::GetEdge() const { return SelectedCode(cbOEdge, Edge_); }
int32_t TFormTrigger::GetFilter() const { return SelectedCode(cbOFilter, Filter_); }
int32_t TFormTrigger::GetLine() const { return SelectedCode(cbOLine, Line_); }
int32_t TFormTrigger::GetMode() const { return SelectedCode(cbOMode, Mode_); }
int32_t TFormTrigger::GetNextDelay() const { return seNDelay->value(); }
int32_t TFormTrigger::GetNextMode() const { return SelectedCode(cbNMode, NextMode_); }
