/*
 * Builds a fixed-size about dialog: a sunken panel holding the product name, a version line, a
 * notice, two logos painted in code and two link labels for the web and support addresses, with an
 * OK button below. The logos are drawn into 64-pixel pixmaps when the dialog is made. OK, Enter
 * and Escape each end the dialog as accepted.
 */
#include "UAboutSource.h"

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRadialGradient>

#include "ui/kwURLLabel.h"

namespace {

constexpr int kLogoSize = 64;

// Sizes are in pixels, not points, so the text matches the fixed pixel geometry below.
QFont Arial(int pixelSize, bool bold = false) {
  QFont f(QStringLiteral("Arial"));
  f.setPixelSize(pixelSize);
  f.setBold(bold);
  return f;
}

// A lens: dark rings round a blue glass with a highlight.
QPixmap LensLogo() {
  QPixmap pm(kLogoSize, kLogoSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  // Each later ellipse covers the centre of the one before: outer ring, inner ring, glass, then a
  // translucent highlight.
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(40, 40, 48));
  p.drawEllipse(QRectF(4, 4, 56, 56));
  p.setBrush(QColor(90, 90, 100));
  p.drawEllipse(QRectF(10, 10, 44, 44));
  // The gradient centre sits above and left of the glass centre at (32, 32), which lightens that
  // side.
  QRadialGradient glass(QPointF(28, 26), 22);
  glass.setColorAt(0, QColor(120, 170, 255));
  glass.setColorAt(1, QColor(10, 30, 110));
  p.setBrush(glass);
  p.drawEllipse(QRectF(15, 15, 34, 34));
  p.setBrush(QColor(255, 255, 255, 180));
  p.drawEllipse(QRectF(22, 20, 9, 7));
  return pm;
}

// A frame of pixels: a grid of squares in the colours of a Bayer mosaic.
QPixmap MosaicLogo() {
  QPixmap pm(kLogoSize, kLogoSize);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  const QColor red(200, 40, 40), green(40, 160, 60), blue(40, 70, 200);
  // Four by four cells of 12 pixels starting at 8 span 8 to 56. Each square is inset one pixel,
  // which leaves 2-pixel gaps.
  const int cell = 12, origin = 8;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      // Even rows alternate red and green, and odd rows green and blue, giving the Bayer
      // arrangement.
      const QColor c = (y % 2 == 0) ? (x % 2 == 0 ? red : green) : (x % 2 == 0 ? green : blue);
      p.fillRect(origin + x * cell + 1, origin + y * cell + 1, cell - 2, cell - 2, c);
    }
  p.setPen(QPen(QColor(0, 0, 128), 2));
  // The frame is drawn one pixel outside the cells with a 2-pixel pen.
  p.drawRect(origin - 1, origin - 1, 4 * cell + 2, 4 * cell + 2);
  return pm;
}

// Sets up a TkwURLLabel for the address with an underlined blue link font and a passive font in
// the parent's text colour.
TkwURLLabel* MakeLink(QWidget* parent, QRect geometry, TkwLinkType type, const QString& address) {
  auto* label = new TkwURLLabel(parent);
  label->setGeometry(geometry);
  label->setAutoFillBackground(false);
  label->SetLinkType(type);
  label->SetURL(address);
  label->SetShowPrefix(false);
  label->SetURLAsHint(true);
  TkwLabelFont link{Arial(11), QColor(0, 0, 255)};
  link.Font.setUnderline(true);
  label->SetLinkFont(link);
  label->SetPassiveFont({Arial(11), parent->palette().color(QPalette::WindowText)});
  label->SetLabelType(TkwLabelType::Link);
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  return label;
}

}  // namespace

TFormAbout::TFormAbout(QWidget* Parent, const QString& ProductName)
    : QDialog(Parent, Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setWindowTitle(QStringLiteral("About Lumora"));
  setFont(Arial(11));
  // A fixed size, because every child is placed by absolute geometry.
  setFixedSize(318, 296);
  setCursor(Qt::ArrowCursor);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, Qt::black);
  // Black text for every child that inherits the dialog's palette.
  setPalette(pal);

  auto* panel = new QFrame(this);
  panel->setGeometry(8, 8, 305, 161);
  panel->setFrameShape(QFrame::Box);
  panel->setFrameShadow(QFrame::Sunken);  // lowered outside, raised inside

  ProductName_ = new QLabel(ProductName, panel);
  ProductName_->setObjectName(QStringLiteral("ProductName"));
  ProductName_->setGeometry(72, 15, 161, 24);
  ProductName_->setAlignment(Qt::AlignCenter);
  ProductName_->setWordWrap(true);
  ProductName_->setFont(Arial(21, true));
  QPalette navy = ProductName_->palette();
  navy.setColor(QPalette::WindowText, QColor(0, 0, 128));
  ProductName_->setPalette(navy);

  Version_ = new QLabel(QStringLiteral("Version 1.0"), panel);
  Version_->setObjectName(QStringLiteral("Version"));
  Version_->setAlignment(Qt::AlignCenter);
  // adjustSize fits the label to its text, so only its position is set afterwards.
  Version_->adjustSize();
  Version_->move(120, 43);

  Notice_ = new QLabel(QStringLiteral("\u00A9 Kelbrook. All rights reserved."), panel);
  Notice_->setGeometry(56, 96, 193, 14);
  Notice_->setAlignment(Qt::AlignCenter);

  auto* image1 = new QLabel(panel);
  image1->setGeometry(232, 16, kLogoSize, kLogoSize);
  image1->setScaledContents(true);
  image1->setPixmap(MosaicLogo());
  auto* image2 = new QLabel(panel);
  image2->setGeometry(8, 16, kLogoSize, kLogoSize);
  // Not scaled, because the lens pixmap already has the label's size.
  image2->setPixmap(LensLogo());

  URLLabel_ = MakeLink(panel, QRect(95, 120, 114, 14), TkwLinkType::http, QLatin1String(kWebAddress));
  URLLabel_->setObjectName(QStringLiteral("URLLabel"));
  MailtoLabel_ = MakeLink(panel, QRect(76, 136, 152, 14), TkwLinkType::mailto, QLatin1String(kSupportAddress));
  MailtoLabel_->setObjectName(QStringLiteral("MailtoLabel"));
  // Centred under the product name like the design's labels.
  URLLabel_->setAlignment(Qt::AlignCenter);
  MailtoLabel_->setAlignment(Qt::AlignCenter);

  OkButton_ = new QPushButton(QStringLiteral("&Ok"), this);
  OkButton_->setObjectName(QStringLiteral("OkButton"));
  OkButton_->setGeometry(80, 264, 75, 24);
  OkButton_->setFont(Arial(11));
  // As the default button, OK is clicked by Enter.
  OkButton_->setDefault(true);
  OkButton_->setAutoDefault(true);
  connect(OkButton_, &QPushButton::clicked, this, &TFormAbout::OKButtonClick);
}

// Ends the dialog with the accepted result.
void TFormAbout::OKButtonClick() { done(QDialog::Accepted); }

void TFormAbout::keyPressEvent(QKeyEvent* Event) {
  // The OK button is also the cancel button: Escape closes with OK.
  if (Event->key() == Qt::Key_Escape) {
    // QDialog's own Escape handling would reject; routing Escape here makes exec return Accepted.
    OKButtonClick();
    return;
  }
  QDialog::keyPressEvent(Event);
}
