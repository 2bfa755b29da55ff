// The "Page margin" dialog: the four margins and the force-margin flag of a page printer.
#pragma once

#include <QDialog>

#include <array>

#include "ui/kelPrintLayout.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class TkelRealSpin;

class TFormPageMargin : public QDialog {
  Q_OBJECT

 public:
  explicit TFormPageMargin(QWidget* Parent = nullptr);

  bool ForceMargin() const;
  void SetForceMargin(bool Value);
  double MarginLeft() const;
  double MarginTop() const;
  double MarginRight() const;
  double MarginBottom() const;
  void SetMarginLeft(double Value);
  void SetMarginTop(double Value);
  void SetMarginRight(double Value);
  void SetMarginBottom(double Value);
  // The unit the margins are given in, shown beside each field ("mm" or "in").
  TUnitOfMeasurement Unit() const { return Unit_; }
  void SetUnit(TUnitOfMeasurement Value);

  QGroupBox* gbMargin;
  TkelRealSpin* rsLeft;
  TkelRealSpin* rsTop;
  TkelRealSpin* rsRight;
  TkelRealSpin* rsBottom;
  QCheckBox* cbForceMargin;
  // The unit beside the left, top, right and bottom field.
  std::array<QLabel*, 4> UnitLabels{};
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  TUnitOfMeasurement Unit_ = UM_MILLIMETER;
};
