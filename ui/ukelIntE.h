// Controls for entering real numbers: TkelRealEdit (numeric keys only, a fixed number of decimals, optional
// limits), TkelRealSpin (the same with embedded up and down buttons stepping by an increment),
// TkelRealSpinBtn (that button pair as a control of its own) and TkelTimeSpeedBtn (a button that repeats
// its click while held: after 400 ms, then every 100 ms).
#pragma once

#include <QChar>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>
#include <QRect>
#include <QToolButton>

// ---- arithmetic -------------------------------------------------------------------------------------------

// v inside [Min, Max], or v itself when both limits are 0 (no limits).
long double ClampRealValue(long double V, long double Min, long double Max);

// V in fixed notation with 18 significant digits, rounded (halves away from zero) to Decimals places,
// Separator as the decimal separator, trailing zeros dropped down to one decimal ("2.50" -> "2.5",
// "2.00" -> "2.0"). Never in exponent form.
QString FormatRealValue(long double V, int Decimals, QChar Separator);

// Reads a number written with "." or Separator (at most one of them), an optional sign and exponent;
// false for anything else.
bool ParseRealValue(const QString& Text, QChar Separator, long double& Value);

// Whether the key filter lets Ch into a text that holds Text.
bool RealKeyAccepted(QChar Ch, const QString& Text, QChar Separator);

// Smallest height of a spin edit whose font is FontHeight pixels high.
int RealSpinMinimumHeight(int FontHeight, int SystemFontHeight);

// The button pair's layout for a requested size: the width is at least 15, the up button takes the upper
// half, the down button the rest with one row of overlap.
struct TSpinButtonLayout {
  int Width = 0;
  int Height = 0;
  QRect Up;
  QRect Down;
  friend bool operator==(const TSpinButtonLayout&, const TSpinButtonLayout&) = default;
};
TSpinButtonLayout FitSpinButtons(int Width, int Height);

// Built-in 9 x 6 arrow glyphs on a transparent background.
QPixmap SpinUpGlyph();
QPixmap SpinDownGlyph();

// ---- TkelRealEdit -----------------------------------------------------------------------------------------

class TkelRealEdit : public QLineEdit {
  Q_OBJECT

 public:
  explicit TkelRealEdit(QWidget* Parent = nullptr);

  // Read: the text's value within the limits (MinValue for an empty text, a lone sign or no number).
  long double Value() const;
  // Write: clamped and formatted into the text.
  void SetValue(long double Value);
  long double MinValue() const { return MinValue_; }
  long double MaxValue() const { return MaxValue_; }
  void SetMinValue(long double Value) { MinValue_ = Value; }
  void SetMaxValue(long double Value) { MaxValue_ = Value; }
  int Decimals() const { return Decimals_; }
  // Above 12: 12 is stored and the text stays; else stored and the text reformatted.
  void SetDecimals(int Value);
  bool AutoSelect() const { return AutoSelect_; }
  void SetAutoSelect(bool Value) { AutoSelect_ = Value; }

  long double ClampValue(long double V) const { return ClampRealValue(V, MinValue_, MaxValue_); }
  // The decimal separator of the default locale.
  static QChar Separator();

 signals:
  // The text changed, from the user or from code; raised before an out-of-range entry snaps.
  void OnChange();
  void OnEnter();
  void OnExit();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  void Change();

  long double MinValue_ = 0;
  long double MaxValue_ = 0;
  int Decimals_ = 2;
  bool AutoSelect_ = true;
  // Set while Change writes the snapped value, so that snapping never feeds itself.
  bool Snapping_ = false;
  // A click that gives the field the focus selects its text when the button comes up (unless the user
  // dragged a selection of their own): the click would otherwise only place the cursor.
  bool ClickFocusPending_ = false;
  bool SelectOnRelease_ = false;
};

// ---- buttons ----------------------------------------------------------------------------------------------

class TkelTimeSpeedBtn : public QToolButton {
  Q_OBJECT

 public:
  static constexpr int kRepeatDelayMs = 400;
  static constexpr int kRepeatIntervalMs = 100;

  explicit TkelTimeSpeedBtn(QWidget* Parent = nullptr);
  bool FocusRect() const { return FocusRect_; }
  void SetFocusRect(bool Value);
  bool AllowTimer() const { return autoRepeat(); }
  void SetAllowTimer(bool Value) { setAutoRepeat(Value); }

 protected:
  void paintEvent(QPaintEvent* Event) override;

 private:
  bool FocusRect_ = false;
};

class TkelRealSpinBtn : public QWidget {
  Q_OBJECT

 public:
  explicit TkelRealSpinBtn(QWidget* Parent = nullptr);

  TkelTimeSpeedBtn* UpButton() const { return Up_; }
  TkelTimeSpeedBtn* DownButton() const { return Down_; }
  QPixmap UpGlyph() const;
  QPixmap DownGlyph() const;
  // A null pixmap restores the built-in glyph.
  void SetUpGlyph(const QPixmap& Glyph);
  void SetDownGlyph(const QPixmap& Glyph);
  // The control that takes the focus when a button is pressed (the spin edit, for an embedded pair).
  QWidget* FocusControl() const { return FocusControl_; }
  void SetFocusControl(QWidget* Control) { FocusControl_ = Control; }
  bool TabStop() const { return focusPolicy() != Qt::NoFocus; }
  void SetTabStop(bool Value) { setFocusPolicy(Value ? Qt::StrongFocus : Qt::NoFocus); }
  TkelTimeSpeedBtn* FocusedButton() const { return Focused_; }

 signals:
  void OnUpClick(TkelRealSpinBtn* Sender);
  void OnDownClick(TkelRealSpinBtn* Sender);

 protected:
  void resizeEvent(QResizeEvent* Event) override;
  void focusInEvent(QFocusEvent* Event) override;
  void focusOutEvent(QFocusEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  void ButtonMouseDown(TkelTimeSpeedBtn* Button);
  void FocusButton(TkelTimeSpeedBtn* Button);
  void FitButtons();

  TkelTimeSpeedBtn* Up_;
  TkelTimeSpeedBtn* Down_;
  TkelTimeSpeedBtn* Focused_;
  QPointer<QWidget> FocusControl_;
};

// ---- TkelRealSpin -----------------------------------------------------------------------------------------

class TkelRealSpin : public TkelRealEdit {
  Q_OBJECT

 public:
  explicit TkelRealSpin(QWidget* Parent = nullptr);

  long double Increment() const { return Increment_; }
  void SetIncrement(long double Value) { Increment_ = Value; }
  TkelRealSpinBtn* Button() const { return Button_; }
  int MinimumHeight() const;

  // Value +/- Increment; a read-only spin only beeps.
  void StepUp();
  void StepDown();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void changeEvent(QEvent* Event) override;

 private:
  void PlaceButton();

  long double Increment_ = 1.0L;
  TkelRealSpinBtn* Button_;
};
