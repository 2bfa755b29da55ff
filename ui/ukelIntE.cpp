/*
 * Provides a real-number field with spin buttons. The free functions hold the arithmetic and
 * layout rules (clamping, fixed-decimal formatting, parsing, key filtering, heights and button
 * rectangles) apart from the widgets. TkelRealEdit keeps its value only as text: Value() parses
 * and clamps it on each read, SetValue formats the clamped number back, and Change snaps typed
 * text that is out of range. TkelRealSpinBtn is a pair of auto-repeating arrow buttons that hand
 * focus to a focus control and report clicks; TkelRealSpin places one inside its frame with itself
 * as that control and steps its value by the increment.
 */
#include "ukelIntE.h"

#include <QApplication>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLocale>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QTimer>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

#include "ui/uWindowServices.h"

namespace {

constexpr int kMaxDecimals = 12;
// Digits taken from the binary value before rounding to the requested decimals.
constexpr int kSignificantDigits = 18;
constexpr int kMinButtonWidth = 15;

}  // namespace

// ---- arithmetic -------------------------------------------------------------------------------------------

long double ClampRealValue(long double V, long double Min, long double Max) {
  // Both limits zero means no limits at all. With the lower limit above the upper one no value is
  // in range: for Min 5 and Max 3, 4 is below Min and becomes 5.
  if ((Min <= V && V <= Max) || (Min == 0 && Max == 0)) return V;
  return V < Min ? Min : Max;
}

QString FormatRealValue(long double V, int Decimals, QChar Separator) {
  Decimals = std::clamp(Decimals, 0, kMaxDecimals);
  if (!std::isfinite(V)) V = 0;
  // 18 significant digits, correctly rounded: d.ddddddddddddddddde[+-]x
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(V), std::chars_format::scientific, kSignificantDigits - 1);
  const std::string sci(buf, res.ptr);
  const size_t e = sci.find('e');
  // The 18 digits without the point, and intDigits is the exponent plus one: 1.25 gives "125000…"
  // with intDigits 1.
  std::string digits = sci.substr(0, 1) + sci.substr(2, e - 2);
  int intDigits = std::stoi(sci.substr(e + 1)) + 1;  // digits before the decimal point
  if (V == 0) intDigits = 1;

  // Keep intDigits + Decimals digits, rounding the first dropped one half away from zero.
  const int keep = intDigits + Decimals;
  // The value lies wholly below the last kept decimal and rounds to zero: 0.0096 with one decimal
  // has intDigits -2 and keep -1.
  if (keep < 0) {
    digits.clear();
  } else if (keep < static_cast<int>(digits.size())) {
    // Rounds half away from zero on the magnitude: 1.25 with one decimal keeps "12", and the
    // dropped 5 makes it "13", giving 1.3.
    const bool up = digits[static_cast<size_t>(keep)] >= '5';
    digits.resize(static_cast<size_t>(keep));
    if (up) {
      int i = keep - 1;
      for (; i >= 0 && digits[static_cast<size_t>(i)] == '9'; --i) digits[static_cast<size_t>(i)] = '0';
      if (i >= 0)
        ++digits[static_cast<size_t>(i)];
      else {
        // A carry out of the first digit adds a leading 1 and an integer place: 9.96 with one
        // decimal becomes "100" with intDigits 2, that is 10.0; 0.06 with one decimal has keep 0
        // and becomes "1" with intDigits 0, that is 0.1.
        digits.insert(digits.begin(), '1');
        ++intDigits;
      }
    }
  }
  // Lay the kept digits out at their places: integer part, then Decimals places, zero-filled.
  std::string intPart, fracPart(static_cast<size_t>(Decimals), '0');
  for (int i = 0; i < intDigits; ++i) intPart += i < static_cast<int>(digits.size()) ? digits[static_cast<size_t>(i)] : '0';
  for (int i = 0; i < Decimals; ++i) {
    const int at = intDigits + i;
    // Positions before the first kept digit stay zero, giving the leading zero of 0.05 with two
    // decimals.
    if (at >= 0 && at < static_cast<int>(digits.size())) fracPart[static_cast<size_t>(i)] = digits[static_cast<size_t>(at)];
  }
  intPart.erase(0, std::min(intPart.find_first_not_of('0'), intPart.size()));
  if (intPart.empty()) intPart = "0";
  // A value that rounds to zero prints without a minus sign, so -0.01 with one decimal gives 0.0.
  const bool zero = intPart == "0" && fracPart.find_first_not_of('0') == std::string::npos;

  QString text = QString::fromLatin1((V < 0 && !zero) ? "-" : "") + QString::fromLatin1(intPart);
  if (Decimals > 0) {
    text += Separator;
    text += QString::fromLatin1(fracPart);
    // Trailing zeros go, down to one decimal.
    while (text.endsWith(QLatin1Char('0')) && text.at(text.size() - 2) != Separator) text.chop(1);
  }
  return text;
}

bool ParseRealValue(const QString& Text, QChar Separator, long double& Value) {
  const QString t = Text.trimmed();
  std::string s;
  s.reserve(static_cast<size_t>(t.size()));
  int i = 0;
  const int n = static_cast<int>(t.size());
  bool negative = false;
  if (i < n && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) negative = t[i++] == QLatin1Char('-');
  bool digitsSeen = false, pointSeen = false;
  for (; i < n; ++i) {
    const QChar c = t[i];
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) {
      s += static_cast<char>(c.unicode());
      digitsSeen = true;
    } else if ((c == QLatin1Char('.') || c == Separator) && !pointSeen) {
      s += '.';
      pointSeen = true;
    } else {
      break;
    }
  }
  // At least one digit is required, so an empty text, a bare sign or a lone point fails.
  if (!digitsSeen) return false;
  if (i < n && (t[i] == QLatin1Char('e') || t[i] == QLatin1Char('E'))) {
    s += 'e';
    ++i;
    if (i < n && (t[i] == QLatin1Char('+') || t[i] == QLatin1Char('-'))) s += static_cast<char>(t[i++].unicode());
    bool expDigits = false;
    for (; i < n && t[i] >= QLatin1Char('0') && t[i] <= QLatin1Char('9'); ++i) {
      s += static_cast<char>(t[i].unicode());
      expDigits = true;
    }
    if (!expDigits) return false;
  }
  // Anything left over, such as a trailing letter, fails the whole parse.
  if (i != n) return false;
  long double v = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), v);
  // Value is left untouched on every failure, including a result that is not finite.
  if (res.ec != std::errc() || res.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
  Value = negative ? -v : v;
  return true;
}

bool RealKeyAccepted(QChar Ch, const QString& Text, QChar Separator) {
  const char16_t c = Ch.unicode();
  if (c == 8 || c == 27) return true;
  if (c == u',' || c == u'.') {
    // Only one ',' or '.' may appear whatever the separator; a comma is accepted only where it is
    // the separator, a point always.
    if (Text.contains(QLatin1Char(',')) || Text.contains(QLatin1Char('.'))) return false;
    return c == u'.' || Ch == Separator;
  }
  if (Ch == Separator) return !Text.contains(Separator);
  return c == u'+' || c == u'-' || (c >= u'0' && c <= u'9');
}

int RealSpinMinimumHeight(int FontHeight, int SystemFontHeight) {
  constexpr int kBorder = 1;  // one border line, four times over as the 3D edit frame has it
  // For a font height of 16 and a system font height of 14: 16 + 14 / 4 + 4 + 2 = 25.
  return FontHeight + std::min(SystemFontHeight, FontHeight) / 4 + 4 * kBorder + 2;
}

TSpinButtonLayout FitSpinButtons(int Width, int Height) {
  TSpinButtonLayout l;
  l.Width = std::max(Width, kMinButtonWidth);
  l.Height = Height;
  const int upHeight = Height / 2;
  l.Up = QRect(0, 0, l.Width, upHeight);
  // The down button starts one pixel above the middle so the two share a row: for Height 17 the up
  // button covers rows 0 to 7 and the down button rows 7 to 16.
  l.Down = QRect(0, upHeight - 1, l.Width, Height - upHeight + 1);
  return l;
}

namespace {

QPixmap Arrow(bool up) {
  QImage img(9, 6, QImage::Format_ARGB32);
  img.fill(Qt::transparent);
  for (int row = 1; row <= 4; ++row) {
    const int width = 2 * row - 1;  // 1, 3, 5, 7
    const int y = up ? row : 5 - row;
    for (int x = 4 - (row - 1); x < 4 - (row - 1) + width; ++x) img.setPixel(x, y, qRgb(0, 0, 0));
  }
  return QPixmap::fromImage(img);
}

}  // namespace

QPixmap SpinUpGlyph() { return Arrow(true); }
QPixmap SpinDownGlyph() { return Arrow(false); }

// ---- TkelRealEdit -----------------------------------------------------------------------------------------

TkelRealEdit::TkelRealEdit(QWidget* Parent) : QLineEdit(Parent) {
  resize(41, sizeHint().height());
  // The text starts as 1; Change runs on every later text change, whether typed or set.
  setText(QStringLiteral("1"));
  connect(this, &QLineEdit::textChanged, this, [this] { Change(); });
}

QChar TkelRealEdit::Separator() {
  const QString point = QLocale().decimalPoint();
  return point.isEmpty() ? QLatin1Char('.') : point.at(0);
}

long double TkelRealEdit::Value() const {
  const QString t = text();
  // An empty field or a bare sign reads as the lower limit, as does text that does not parse.
  if (t.isEmpty() || t == QLatin1String("-") || t == QLatin1String("+")) return MinValue_;
  long double v = 0;
  if (!ParseRealValue(t, Separator(), v)) return MinValue_;
  return ClampValue(v);
}

void TkelRealEdit::SetValue(long double Value) {
  setText(FormatRealValue(ClampValue(Value), Decimals_, Separator()));
}

void TkelRealEdit::SetDecimals(int Value) {
  if (Value > kMaxDecimals) {
    Decimals_ = kMaxDecimals;
    return;
  }
  Decimals_ = std::max(Value, 0);
  // Within range, the current value is reformatted with the new count, so 1.25 set to one decimal
  // shows 1.3.
  SetValue(this->Value());
}

void TkelRealEdit::Change() {
  // OnChange fires for every text change, including the snapped text written below.
  emit OnChange();
  if (Snapping_) return;
  const QString t = text();
  if (t.isEmpty() || t == QLatin1String("-") || t == QLatin1String("+")) return;
  long double v = 0;
  if (!ParseRealValue(t, Separator(), v)) return;
  // Only a number outside the limits is rewritten: with limits 0 to 10, typing 12 turns the text
  // into 10.
  if (ClampValue(v) != v) {
    // With the lower limit above the upper one the snapped text is out of range again: snap once only.
    Snapping_ = true;
    SetValue(Value());
    Snapping_ = false;
  }
}

void TkelRealEdit::keyPressEvent(QKeyEvent* Event) {
  // Enter and Escape belong to the dialog's default and cancel buttons; QLineEdit passes them on.
  const int key = Event->key();
  if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Escape) {
    QLineEdit::keyPressEvent(Event);
    return;
  }
  if (Event->matches(QKeySequence::Copy) || Event->matches(QKeySequence::Paste) || Event->matches(QKeySequence::Cut) ||
      Event->matches(QKeySequence::SelectAll) || Event->matches(QKeySequence::Undo) ||
      Event->matches(QKeySequence::Redo)) {
    // Clipboard, select-all and undo shortcuts are swallowed with a beep.
    Beep();
    Event->accept();
    return;
  }
  const QString typed = Event->text();
  // Delete and Backspace skip the check; other typed text is checked one character at a time
  // against the text plus the characters already checked, so a key that types two points is
  // refused.
  if (!typed.isEmpty() && key != Qt::Key_Delete && key != Qt::Key_Backspace) {
    QString text = this->text();
    for (const QChar ch : typed) {
      if (!RealKeyAccepted(ch, text, Separator())) {
        Beep();
        Event->accept();
        return;
      }
      text += ch;
    }
  }
  QLineEdit::keyPressEvent(Event);
}

void TkelRealEdit::focusInEvent(QFocusEvent* Event) {
  QLineEdit::focusInEvent(Event);
  if (AutoSelect_) {
    // Focus by keyboard selects all at once; focus by a left click waits for the release, as the
    // press itself would place the cursor and drop the selection.
    if (!(QApplication::mouseButtons() & Qt::LeftButton)) {
      selectAll();
    } else {
      // The press that gave the focus reaches this field next, unless it went to another control (the
      // spin buttons): then the mark is gone before the next press.
      ClickFocusPending_ = true;
      // A zero-delay timer clears the mark once the pending events have run.
      QTimer::singleShot(0, this, [this] { ClickFocusPending_ = false; });
    }
  }
  emit OnEnter();
}

void TkelRealEdit::mousePressEvent(QMouseEvent* Event) {
  // Only the press that gave the focus selects on release.
  SelectOnRelease_ = ClickFocusPending_;
  ClickFocusPending_ = false;
  QLineEdit::mousePressEvent(Event);
}

void TkelRealEdit::mouseReleaseEvent(QMouseEvent* Event) {
  QLineEdit::mouseReleaseEvent(Event);
  // All is selected unless the user dragged out a selection of their own.
  if (SelectOnRelease_ && !hasSelectedText()) selectAll();
  SelectOnRelease_ = false;
}

void TkelRealEdit::focusOutEvent(QFocusEvent* Event) {
  ClickFocusPending_ = SelectOnRelease_ = false;
  const long double remembered = Value();
  QLineEdit::focusOutEvent(Event);
  emit OnExit();
  // The exit handler may have changed the limits.
  if (remembered != ClampValue(Value())) SetValue(Value());
}

// ---- TkelTimeSpeedBtn -------------------------------------------------------------------------------------

TkelTimeSpeedBtn::TkelTimeSpeedBtn(QWidget* Parent) : QToolButton(Parent) {
  // The button never takes focus; the spin button widget tells it when to draw a focus rectangle,
  // and holding it down repeats the click.
  setFocusPolicy(Qt::NoFocus);
  setAutoRepeat(true);
  setAutoRepeatDelay(kRepeatDelayMs);
  setAutoRepeatInterval(kRepeatIntervalMs);
  setIconSize(QSize(9, 6));
}

void TkelTimeSpeedBtn::SetFocusRect(bool Value) {
  if (Value == FocusRect_) return;
  FocusRect_ = Value;
  update();
}

void TkelTimeSpeedBtn::paintEvent(QPaintEvent* Event) {
  QToolButton::paintEvent(Event);
  if (!FocusRect_) return;
  QPainter painter(this);
  QStyleOptionFocusRect option;
  option.initFrom(this);
  option.rect = rect().adjusted(3, 3, -3, -3);
  if (isDown()) option.rect.translate(1, 1);
  style()->drawPrimitive(QStyle::PE_FrameFocusRect, &option, &painter, this);
}

// ---- TkelRealSpinBtn --------------------------------------------------------------------------------------

TkelRealSpinBtn::TkelRealSpinBtn(QWidget* Parent)
    : QWidget(Parent), Up_(new TkelTimeSpeedBtn(this)), Down_(new TkelTimeSpeedBtn(this)), Focused_(Up_) {
  // The up button starts out as the one that shows the focus rectangle.
  setFocusPolicy(Qt::NoFocus);
  Up_->setIcon(SpinUpGlyph());
  Down_->setIcon(SpinDownGlyph());
  connect(Up_, &QAbstractButton::clicked, this, [this] { emit OnUpClick(this); });
  connect(Down_, &QAbstractButton::clicked, this, [this] { emit OnDownClick(this); });
  // pressed comes before clicked, so focus moves to the focus control as soon as the press starts.
  connect(Up_, &QAbstractButton::pressed, this, [this] { ButtonMouseDown(Up_); });
  connect(Down_, &QAbstractButton::pressed, this, [this] { ButtonMouseDown(Down_); });
  resize(20, 25);
  FitButtons();
}

QPixmap TkelRealSpinBtn::UpGlyph() const { return Up_->icon().pixmap(Up_->iconSize()); }
QPixmap TkelRealSpinBtn::DownGlyph() const { return Down_->icon().pixmap(Down_->iconSize()); }

void TkelRealSpinBtn::SetUpGlyph(const QPixmap& Glyph) {
  Up_->setIcon(Glyph.isNull() ? SpinUpGlyph() : Glyph);
  if (!Glyph.isNull()) Up_->setIconSize(Glyph.size());
  update();
}

void TkelRealSpinBtn::SetDownGlyph(const QPixmap& Glyph) {
  Down_->setIcon(Glyph.isNull() ? SpinDownGlyph() : Glyph);
  if (!Glyph.isNull()) Down_->setIconSize(Glyph.size());
  update();
}

void TkelRealSpinBtn::FitButtons() {
  const TSpinButtonLayout l = FitSpinButtons(width(), height());
  Up_->setGeometry(l.Up);
  Down_->setGeometry(l.Down);
  // A width below 15 becomes 15; the resize calls resizeEvent and so FitButtons again, where the
  // size now fits and no further resize follows.
  if (l.Width != width() || l.Height != height()) resize(l.Width, l.Height);
}

void TkelRealSpinBtn::resizeEvent(QResizeEvent*) { FitButtons(); }

void TkelRealSpinBtn::ButtonMouseDown(TkelTimeSpeedBtn* Button) {
  // The buttons take no keyboard focus, so a press comes from the mouse.
  FocusButton(Button);
  QWidget* target = FocusControl_;
  // A focus control that takes Tab focus and is enabled gets the focus; without a focus control
  // this widget takes it itself when it is a tab stop.
  if (target && target->focusPolicy() & Qt::TabFocus && target->isEnabled() && !target->hasFocus())
    target->setFocus(Qt::MouseFocusReason);
  else if (!target && TabStop() && !hasFocus() && isEnabled())
    setFocus(Qt::MouseFocusReason);
}

void TkelRealSpinBtn::FocusButton(TkelTimeSpeedBtn* Button) {
  // The focus rectangle moves only when the widget is a tab stop and enabled, and is drawn only
  // while the widget has focus.
  if (!TabStop() || !isEnabled() || Button == Focused_) return;
  Focused_->SetFocusRect(false);
  Focused_ = Button;
  if (hasFocus()) {
    Focused_->SetFocusRect(true);
    update();
  }
}

void TkelRealSpinBtn::focusInEvent(QFocusEvent* Event) {
  QWidget::focusInEvent(Event);
  Focused_->SetFocusRect(true);
}

void TkelRealSpinBtn::focusOutEvent(QFocusEvent* Event) {
  QWidget::focusOutEvent(Event);
  Focused_->SetFocusRect(false);
}

void TkelRealSpinBtn::keyPressEvent(QKeyEvent* Event) {
  switch (Event->key()) {
    // Space clicks the button showing the focus; Up and Down move the focus rectangle to their
    // button and click it, and other keys go to QWidget unaccepted.
    case Qt::Key_Space: Focused_->click(); break;
    case Qt::Key_Up:
      FocusButton(Up_);
      Up_->click();
      break;
    case Qt::Key_Down:
      FocusButton(Down_);
      Down_->click();
      break;
    default: QWidget::keyPressEvent(Event); return;
  }
  Event->accept();
}

// ---- TkelRealSpin -----------------------------------------------------------------------------------------

TkelRealSpin::TkelRealSpin(QWidget* Parent) : TkelRealEdit(Parent), Button_(new TkelRealSpinBtn(this)) {
  Button_->resize(15, 17);
  // The edit itself is the focus control, so pressing a spin button focuses the edit.
  Button_->SetFocusControl(this);
  connect(Button_, &TkelRealSpinBtn::OnUpClick, this, [this] { Guarded(this, [this] { StepUp(); }); });
  connect(Button_, &TkelRealSpinBtn::OnDownClick, this, [this] { Guarded(this, [this] { StepDown(); }); });
  setMinimumHeight(MinimumHeight());
  resize(std::max(width(), 41), MinimumHeight());
  PlaceButton();
}

int TkelRealSpin::MinimumHeight() const {
  return RealSpinMinimumHeight(fontMetrics().height(), QFontMetrics(QApplication::font()).height());
}

void TkelRealSpin::StepUp() {
  // A read-only field beeps instead; SetValue clamps the sum, so stepping at the upper limit
  // leaves the value there.
  if (isReadOnly())
    Beep();
  else
    SetValue(Value() + Increment_);
}

void TkelRealSpin::StepDown() {
  if (isReadOnly())
    Beep();
  else
    SetValue(Value() - Increment_);
}

void TkelRealSpin::keyPressEvent(QKeyEvent* Event) {
  // Up and Down step here, before TkelRealEdit's key filter sees them.
  if (Event->key() == Qt::Key_Up) {
    StepUp();
    Event->accept();
    return;
  }
  if (Event->key() == Qt::Key_Down) {
    StepDown();
    Event->accept();
    return;
  }
  TkelRealEdit::keyPressEvent(Event);
}

void TkelRealSpin::PlaceButton() {
  // Inside the edit's frame at the right, one pixel clear of its right and bottom edges.
  const int frame = style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, this);
  const int buttonWidth = Button_->width();
  // For a width of 41, a frame of 1 and a 15-pixel button: x = 41 - 1 - 15 - 1 = 24 and height 25
  // - 2 - 1 = 22; the text margin keeps typed text clear of the button.
  Button_->setGeometry(width() - frame - buttonWidth - 1, frame, buttonWidth, std::max(0, height() - 2 * frame - 1));
  setTextMargins(0, 0, buttonWidth + 2, 0);
}

void TkelRealSpin::resizeEvent(QResizeEvent* Event) {
  TkelRealEdit::resizeEvent(Event);
  // Too short: grow and return, as the resize comes back here and places the button then.
  if (height() < MinimumHeight()) {
    resize(width(), MinimumHeight());
    return;
  }
  PlaceButton();
}

void TkelRealSpin::changeEvent(QEvent* Event) {
  TkelRealEdit::changeEvent(Event);
  if (Event->type() == QEvent::FontChange) {
    // A new font changes the minimum height and with it the button's height.
    setMinimumHeight(MinimumHeight());
    PlaceButton();
  }
}
