// The "Page margin" dialog: the four margins and the force-margin flag of a page printer.
#pragma once

#include <QDialog>

class QCheckBox;
class QGroupBox;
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

  QGroupBox* gbMargin;
  TkelRealSpin* rsLeft;
  TkelRealSpin* rsTop;
  TkelRealSpin* rsRight;
  TkelRealSpin* rsBottom;
  QCheckBox* cbForceMargin;
  QPushButton* btnOK;
  QPushButton* btnCancel;
};
