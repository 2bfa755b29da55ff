/*
 * Implements a label that shows an address and opens it on a left click when it counts as a link,
 * plus the free functions it uses. SetURL strips the prefix and guesses the link kind,
 * UpdateCaption builds the shown text and tooltip, and Link rebuilds a QUrl through LinkUrl. An
 * Auto label is a link when a handler probe, run at construction and on SetLinkType, finds one; by
 * default the probe reads the desktop's MIME association files.
 */
#include "kwURLLabel.h"

#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTextStream>
#include <set>

#include "platform/debugout.h"

const QString TkwURLLabel::kPlaceholderWeb = QStringLiteral("www.example.org");
const QString TkwURLLabel::kPlaceholderMail = QStringLiteral("info@example.org");

namespace {

const QString kHttp = QStringLiteral("http://");
const QString kHttps = QStringLiteral("https://");
const QString kMailto = QStringLiteral("mailto:");

// Function-local statics are built on first use, so the hooks exist before any label asks for
// them; an empty function selects the desktop default.
TkwUrlOpener& Opener() {
  static TkwUrlOpener opener;
  return opener;
}

TkwLinkHandlerProbe& Probe() {
  static TkwLinkHandlerProbe probe;
  return probe;
}

}  // namespace

// Returns the hook it replaces, so a caller can put it back later.
TkwUrlOpener SetUrlOpener(TkwUrlOpener Opener_) { return std::exchange(Opener(), std::move(Opener_)); }

TkwLinkHandlerProbe SetLinkHandlerProbe(TkwLinkHandlerProbe Probe_) { return std::exchange(Probe(), std::move(Probe_)); }

bool MimeHandlerRegistered(const QString& MimeType, const QStringList& ConfigDirs, const QStringList& ApplicationDirs) {
  std::set<QString> named, removed;
  // Parses one file as key=value lines under [section] headers; a file that cannot be opened adds
  // nothing.
  auto scan = [&](const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
    QTextStream in(&file);
    QString section;
    while (!in.atEnd()) {
      const QString line = in.readLine().trimmed();
      if (line.startsWith(QLatin1Char('['))) {
        section = line.mid(1, line.indexOf(QLatin1Char(']')) - 1);
        continue;
      }
      const int eq = line.indexOf(QLatin1Char('='));
      // Skips lines with no '=' or with '=' first, and keys other than MimeType.
      if (eq <= 0 || line.left(eq).trimmed() != MimeType) continue;
      const bool removing = section == QLatin1String("Removed Associations");
      if (!removing && section != QLatin1String("Default Applications") && section != QLatin1String("Added Associations") &&
          section != QLatin1String("MIME Cache"))
        continue;
      // Each ';'-separated id goes into removed or named. Both sets span all files, so a removal
      // in any file outweighs a naming in any other. For 'text/html=a.desktop;b.desktop;' both ids
      // are named.
      for (const QString& id : line.mid(eq + 1).split(QLatin1Char(';'), Qt::SkipEmptyParts))
        (removing ? removed : named).insert(id.trimmed());
    }
  };
  for (const QString& dir : ConfigDirs) scan(dir + QStringLiteral("/mimeapps.list"));
  for (const QString& dir : ApplicationDirs)
    for (const char* name : {"mimeapps.list", "defaults.list", "mimeinfo.cache"}) scan(dir + QLatin1Char('/') + QLatin1String(name));
  // A named id counts only if it was not removed and a file of that name exists in one of
  // ApplicationDirs.
  for (const QString& id : named) {
    if (removed.count(id)) continue;
    for (const QString& dir : ApplicationDirs)
      if (QFileInfo(dir + QLatin1Char('/') + id).isFile()) return true;
  }
  return false;
}

bool DesktopHasHandler(TkwLinkType Type) {
  const QStringList config = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
  const QStringList apps = QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
  return MimeHandlerRegistered(Type == TkwLinkType::http ? QStringLiteral("text/html")
                                                         : QStringLiteral("x-scheme-handler/mailto"),
                               config, apps);
}

QUrl LinkUrl(TkwLinkType Type, bool Secure, const QString& Address) {
  // Rebuilds the full address from the prefix the label stripped: mailto, https when Secure,
  // otherwise http.
  const QString prefix = Type == TkwLinkType::mailto ? kMailto : Secure ? kHttps : kHttp;
  const QUrl url(prefix + Address, QUrl::StrictMode);
  const QString scheme = url.scheme().toLower();
  const bool allowed = scheme == QLatin1String("http") || scheme == QLatin1String("https") || scheme == QLatin1String("mailto");
  // An empty Address always yields an invalid QUrl, whatever the prefix alone would parse to.
  if (!url.isValid() || !allowed || Address.isEmpty()) return {};
  return url;
}

// ---- TkwURLLabel ------------------------------------------------------------------------------------------

TkwURLLabel::TkwURLLabel(QWidget* Parent) : QLabel(Parent) {
  setTextFormat(Qt::PlainText);
  // Runs before UpdateAppearance, so an Auto label's look already reflects the probe.
  CheckHandler();
  LinkFont_.Font = font();
  LinkFont_.Font.setUnderline(true);
  LinkFont_.Color = QColor(0, 0, 255);
  PassiveFont_.Font = font();
  PassiveFont_.Color = palette().color(QPalette::WindowText);
  // URL_ starts empty, so this call never returns early and fills both caption and hint.
  SetURL(kPlaceholderWeb);
  UpdateAppearance();
}

void TkwURLLabel::SetLinkFont(const TkwLabelFont& Font) {
  LinkFont_ = Font;
  UpdateAppearance();
}

void TkwURLLabel::SetPassiveFont(const TkwLabelFont& Font) {
  PassiveFont_ = Font;
  UpdateAppearance();
}

void TkwURLLabel::SetCaption(const QString& Caption) {
  CaptionFixed_ = true;
  setText(Caption);
}

void TkwURLLabel::SetURL(const QString& Value) {
  if (Value == URL_) return;
  // '/' is tested last, so an address with both '@' and '/' becomes http; one with neither keeps
  // the current link type.
  if (Value.contains(QLatin1Char('@'))) LinkType_ = TkwLinkType::mailto;
  if (Value.contains(QLatin1Char('/'))) LinkType_ = TkwLinkType::http;
  const QString head = Value.left(8).toLower();
  Secure_ = false;
  if (head.startsWith(kMailto) || head.startsWith(kHttp)) {
    URL_ = Value.mid(7);
  } else if (head == kHttps) {
    // Stripped like "http://", but remembered: the link must not turn into "http://https://...".
    URL_ = Value.mid(8);
    Secure_ = true;
  } else {
    URL_ = Value;
  }
  UpdateCaption();
}

void TkwURLLabel::SetURLAsHint(bool Value) {
  if (Value == URLAsHint_) return;
  URLAsHint_ = Value;
  UpdateHint();
}

void TkwURLLabel::SetShowPrefix(bool Value) {
  ShowPrefix_ = Value;
  UpdateCaption();
}

void TkwURLLabel::SetLabelType(TkwLabelType Value) {
  if (Value == LabelType_) return;
  LabelType_ = Value;
  UpdateAppearance();
}

void TkwURLLabel::SetLinkType(TkwLinkType Value) {
  if (Value == LinkType_) return;
  LinkType_ = Value;
  CheckHandler();
  // Swaps one placeholder for the other so the default address suits the new kind; an address the
  // caller set stays.
  if (Value == TkwLinkType::mailto && URL_ == kPlaceholderWeb) URL_ = kPlaceholderMail;
  if (Value == TkwLinkType::http && URL_ == kPlaceholderMail) URL_ = kPlaceholderWeb;
  UpdateCaption();
}

bool TkwURLLabel::IsLink() const {
  // Auto follows the handler probe; Link and Passive ignore it.
  return LabelType_ == TkwLabelType::Link || (LabelType_ == TkwLabelType::Auto && HandlerFound_);
}

void TkwURLLabel::CheckHandler() { HandlerFound_ = Probe() ? Probe()(LinkType_) : DesktopHasHandler(LinkType_); }

void TkwURLLabel::UpdateAppearance() {
  const TkwLabelFont& f = IsLink() ? LinkFont_ : PassiveFont_;
  setFont(f.Font);
  QPalette pal = palette();
  pal.setColor(QPalette::WindowText, f.Color);
  setPalette(pal);
  if (IsLink())
    setCursor(Qt::PointingHandCursor);
  else
    unsetCursor();
}

QString TkwURLLabel::Prefix() const { return LinkType_ == TkwLinkType::mailto ? kMailto : Secure_ ? kHttps : kHttp; }

void TkwURLLabel::UpdateCaption() {
  Shown_ = ShowPrefix_ ? Prefix() + URL_ : URL_;
  // Once SetCaption has run, the text stays as set and only the hint follows the address.
  if (!CaptionFixed_) setText(Shown_);
  UpdateHint();
}

void TkwURLLabel::UpdateHint() { setToolTip(URLAsHint_ ? Shown_ : QString()); }

void TkwURLLabel::mousePressEvent(QMouseEvent* Event) {
  Pressed_ = Event->button() == Qt::LeftButton;
  QLabel::mousePressEvent(Event);
}

void TkwURLLabel::mouseReleaseEvent(QMouseEvent* Event) {
  // A click needs a left press and a left release inside the label, so dragging off before release
  // cancels it.
  const bool click = Pressed_ && Event->button() == Qt::LeftButton && rect().contains(Event->position().toPoint());
  Pressed_ = false;
  QLabel::mouseReleaseEvent(Event);
  if (click) Click();
}

void TkwURLLabel::Click() {
  // OnClick fires first, for passive labels too, before deciding whether to open anything.
  emit OnClick();
  if (!IsLink()) return;
  const QUrl url = Link();
  if (!url.isValid()) {
    OutputDebugString("Link not opened: not a web or mail address");
    return;
  }
  // A failure to open is not reported, as a shell's failure never was.
  const bool opened = Opener() ? Opener()(url) : QDesktopServices::openUrl(url);
  if (!opened) OutputDebugString("Link not opened: " + url.toString().toStdString());
}
