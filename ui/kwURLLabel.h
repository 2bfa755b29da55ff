// TkwURLLabel: a label that shows a web or e-mail address and, as a link, opens it when clicked. Whether
// it acts as a link can be fixed (Link, Passive) or follow whether the desktop has a handler (Auto).
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QStringList>
#include <QUrl>
#include <functional>

enum class TkwLabelType { Auto, Passive, Link };
enum class TkwLinkType { http, mailto };

// A font with its colour, as a label font carries both.
struct TkwLabelFont {
  QFont Font;
  QColor Color;
};

// Opens a link; the default hands it to the desktop (QDesktopServices), never to a shell.
using TkwUrlOpener = std::function<bool(const QUrl&)>;
TkwUrlOpener SetUrlOpener(TkwUrlOpener Opener);

// Whether the desktop can open a kind of link; the default asks its MIME associations.
using TkwLinkHandlerProbe = std::function<bool(TkwLinkType)>;
TkwLinkHandlerProbe SetLinkHandlerProbe(TkwLinkHandlerProbe Probe);

// Whether an application is associated with MimeType in the mimeapps.list files of ConfigDirs and the
// mimeapps.list, defaults.list and mimeinfo.cache files of ApplicationDirs, and its .desktop file exists
// in one of ApplicationDirs.
bool MimeHandlerRegistered(const QString& MimeType, const QStringList& ConfigDirs, const QStringList& ApplicationDirs);
// The same for the desktop's own folders.
bool DesktopHasHandler(TkwLinkType Type);

// The link a label opens for an address; an invalid URL when the result would not be a well-formed
// http, https or mailto link.
QUrl LinkUrl(TkwLinkType Type, bool Secure, const QString& Address);

class TkwURLLabel : public QLabel {
  Q_OBJECT

 public:
  static const QString kPlaceholderWeb;
  static const QString kPlaceholderMail;

  explicit TkwURLLabel(QWidget* Parent = nullptr);

  const TkwLabelFont& LinkFont() const { return LinkFont_; }
  const TkwLabelFont& PassiveFont() const { return PassiveFont_; }
  void SetLinkFont(const TkwLabelFont& Font);
  void SetPassiveFont(const TkwLabelFont& Font);
  // Writing the caption fixes the shown text: later addresses change only the hint.
  QString Caption() const { return text(); }
  void SetCaption(const QString& Caption);
  // The address without its "http://", "https://" or "mailto:" prefix.
  QString URL() const { return URL_; }
  void SetURL(const QString& Value);
  bool URLAsHint() const { return URLAsHint_; }
  void SetURLAsHint(bool Value);
  bool ShowPrefix() const { return ShowPrefix_; }
  void SetShowPrefix(bool Value);
  TkwLabelType LabelType() const { return LabelType_; }
  void SetLabelType(TkwLabelType Value);
  TkwLinkType LinkType() const { return LinkType_; }
  void SetLinkType(TkwLinkType Value);
  // The address was given with "https://", which the shown prefix and the opened link keep.
  bool Secure() const { return Secure_; }
  bool HandlerFound() const { return HandlerFound_; }
  bool IsLink() const;
  // The link a click opens.
  QUrl Link() const { return LinkUrl(LinkType_, Secure_, URL_); }

 signals:
  void OnClick();

 protected:
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;

 private:
  void Click();
  void CheckHandler();
  void UpdateAppearance();
  void UpdateCaption();
  void UpdateHint();
  QString Prefix() const;

  TkwLabelFont LinkFont_;
  TkwLabelFont PassiveFont_;
  QString URL_;
  QString Shown_;
  bool URLAsHint_ = true;
  bool ShowPrefix_ = false;
  TkwLabelType LabelType_ = TkwLabelType::Auto;
  TkwLinkType LinkType_ = TkwLinkType::http;
  bool Secure_ = false;
  bool HandlerFound_ = false;
  bool CaptionFixed_ = false;
  bool Pressed_ = false;
};
