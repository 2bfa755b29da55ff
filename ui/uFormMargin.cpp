/*
 * Builds the page-margin dialog: a group of four decimal fields, each with an accelerator label
 * and a unit label, a force-margin check box, and OK and Cancel buttons. The accessors pass values
 * straight to and from the fields and the check box, so the caller loads the dialog, runs it and
 * reads the values back.
 */
#include "ui/uFormMargin.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/ukelIntE.h"
#include "ui/uWindowServices.h"

namespace {

// Each field shows two decimals, steps by 1 and starts at 1.
TkelRealSpin* MarginSpin(QWidget* Parent, const char* Name) {
  auto* spin = new TkelRealSpin(Parent);
  spin->setObjectName(QLatin1String(Name));
  spin->SetDecimals(2);
  spin->SetIncrement(1.0L);
  spin->SetMinValue(0);
  spin->SetMaxValue(0);
  spin->SetValue(1.0L);
  spin->setMinimumWidth(57);
  return spin;
}

}  // namespace

TFormPageMargin::TFormPageMargin(QWidget* Parent) : QDialog(Parent) {
  setObjectName(QStringLiteral("FormPageMargin"));
  setWindowTitle(QStringLiteral("Page margin"));
  setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);

  gbMargin = new QGroupBox(QStringLiteral("Margin"), this);
  gbMargin->setObjectName(QStringLiteral("gbMargin"));
  auto* grid = new QGridLayout(gbMargin);
  rsLeft = MarginSpin(gbMargin, "rsLeft");
  rsTop = MarginSpin(gbMargin, "rsTop");
  rsRight = MarginSpin(gbMargin, "rsRight");
  rsBottom = MarginSpin(gbMargin, "rsBottom");
  const struct {
    const char* Caption;
    TkelRealSpin* Spin;
  } rows[] = {{"&Left:", rsLeft}, {"&Top:", rsTop}, {"&Right:", rsRight}, {"&Bottom:", rsBottom}};
  int row = 0;
  for (const auto& r : rows) {
    auto* label = new QLabel(QString::fromLatin1(r.Caption), gbMargin);
    label->setBuddy(r.Spin);
    grid->addWidget(label, row, 0);
    grid->addWidget(r.Spin, row, 1);
    // All four unit labels are created here, before SetUnit below sets the text of every one.
    UnitLabels[row] = new QLabel(gbMargin);
    grid->addWidget(UnitLabels[row], row, 2);
    ++row;
  }
  cbForceMargin = new QCheckBox(QStringLiteral("&Force margin"), gbMargin);
  cbForceMargin->setObjectName(QStringLiteral("cbForceMargin"));
  // row is 4 after the loop, so the check box takes the fifth row across all three columns.
  grid->addWidget(cbForceMargin, row, 0, 1, 3);
  SetUnit(Unit_);

  MakeAcceptRejectButtons(this, btnOK, btnCancel);

  auto* buttons = new QHBoxLayout;
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbMargin);
  layout->addLayout(buttons);
  resize(168, 215);
  // Focus starts on OK rather than on the first field.
  btnOK->setFocus();
}

bool TFormPageMargin::ForceMargin() const { return cbForceMargin->isChecked(); }
void TFormPageMargin::SetForceMargin(bool Value) { cbForceMargin->setChecked(Value); }
double TFormPageMargin::MarginLeft() const { return static_cast<double>(rsLeft->Value()); }
double TFormPageMargin::MarginTop() const { return static_cast<double>(rsTop->Value()); }
double TFormPageMargin::MarginRight() const { return static_cast<double>(rsRight->Value()); }
double TFormPageMargin::MarginBottom() const { return static_cast<double>(rsBottom->Value()); }
void TFormPageMargin::SetMarginLeft(double Value) { rsLeft->SetValue(Value); }
void TFormPageMargin::SetMarginTop(double Value) { rsTop->SetValue(Value); }
void TFormPageMargin::SetMarginRight(double Value) { rsRight->SetValue(Value); }
void TFormPageMargin::SetMarginBottom(double Value) { rsBottom->SetValue(Value); }

void TFormPageMargin::SetUnit(TUnitOfMeasurement Value) {
  Unit_ = Value;
  // Any unit other than UM_MILLIMETER is labelled 'in'; the field values are not converted.
  for (QLabel* label : UnitLabels) label->setText(Value == UM_MILLIMETER ? QStringLiteral("mm") : QStringLiteral("in"));
}
