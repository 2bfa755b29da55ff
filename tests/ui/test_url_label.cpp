// The hyperlink label's address rules, appearance and clicks (with a fake opener), the desktop handler
// lookup on a temporary XDG tree, and the about box.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>

#include "ui/UAboutSource.h"
#include "ui/kwURLLabel.h"
#include "ui/qt_test_app.h"

namespace {

// Each test swaps the process-wide URL opener and link-handler probe for fakes and puts the
// previous ones back in TearDown. The fake opener records every address it is asked to open and
// reports success.
class UrlLabel : public ::testing::Test {
 protected:
  // Runs once for the suite, before any label is built, since widgets need the application object
  // that TestApp provides.
  static void SetUpTestSuite() { TestApp(); }
  void SetUp() override {
    previousOpener = SetUrlOpener([this](const QUrl& url) {
      opened.push_back(url.toString());
      return true;
    });
    // The probe ignores the link type, so the handler field alone decides Auto for web and mail
    // addresses alike.
    previousProbe = SetLinkHandlerProbe([this](TkwLinkType) { return handler; });
  }
  void TearDown() override {
    SetUrlOpener(previousOpener);
    SetLinkHandlerProbe(previousProbe);
  }
  std::vector<QString> opened;
  bool handler = false;
  TkwUrlOpener previousOpener;
  TkwLinkHandlerProbe previousProbe;
};

// Creates the parent folders before opening the file. The file is written in WriteOnly mode, so an
// existing file is replaced, and QFile closes it when f goes out of scope. An ASSERT failure here
// ends only this helper, not the calling test.
void Write(const QString& path, const QByteArray& text) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(text);
}

}  // namespace

TEST_F(UrlLabel, AddressRules) {
  struct Case {
    const char* why;
    TkwLinkType before;
    const char* url;
    const char* stored;
    TkwLinkType type;
    const char* shownWithPrefix;
    const char* link;
  };
  const Case cases[] = {
      {"http prefix in any case is stripped", TkwLinkType::mailto, "HTTP://Example.org/x", "Example.org/x",
       TkwLinkType::http, "http://Example.org/x", "http://example.org/x"},
      {"mail address", TkwLinkType::http, "mailto:a@b.org", "a@b.org", TkwLinkType::mailto, "mailto:a@b.org",
       "mailto:a@b.org"},
      {"both @ and / end as a web address", TkwLinkType::mailto, "a@b.org/x", "a@b.org/x", TkwLinkType::http,
       "http://a@b.org/x", "http://a@b.org/x"},
      {"neither keeps the type", TkwLinkType::mailto, "plain", "plain", TkwLinkType::mailto, "mailto:plain",
       "mailto:plain"},
      {"https is kept, never doubled", TkwLinkType::http, "https://example.org/", "example.org/", TkwLinkType::http,
       "https://example.org/", "https://example.org/"},
  };
  // Each row uses a new label and sets the type before the address, so the rows show when the
  // address overrides the type and when the type stays.
  for (const Case& c : cases) {
    TkwURLLabel label;
    label.SetLinkType(c.before);
    label.SetURL(c.url);
    EXPECT_EQ(label.URL(), QString(c.stored)) << c.why;
    EXPECT_EQ(label.LinkType(), c.type) << c.why;
    EXPECT_EQ(label.text(), QString(c.stored)) << c.why;
    // The prefix shows in the text and the hint. Link is what gets opened: in the first row its
    // host comes out lower-cased while the shown text keeps the typed case.
    label.SetShowPrefix(true);
    EXPECT_EQ(label.text(), QString(c.shownWithPrefix)) << c.why;
    EXPECT_EQ(label.toolTip(), QString(c.shownWithPrefix)) << c.why;
    EXPECT_EQ(label.Link().toString(), QString(c.link)) << c.why;
  }
}

TEST_F(UrlLabel, PlaceholdersCaptionAndHint) {
  TkwURLLabel label;
  EXPECT_EQ(label.URL(), TkwURLLabel::kPlaceholderWeb);
  label.SetLinkType(TkwLinkType::mailto);
  EXPECT_EQ(label.URL(), TkwURLLabel::kPlaceholderMail) << "the placeholder follows the kind";
  label.SetCaption("Write to us");
  label.SetURL("help@example.org");
  EXPECT_EQ(label.text(), "Write to us") << "a fixed caption stays";
  EXPECT_EQ(label.toolTip(), "help@example.org") << "the hint follows the address";
  label.SetURLAsHint(false);
  EXPECT_EQ(label.toolTip(), QString());
}

TEST_F(UrlLabel, LinkOpensPassiveNeverAutoFollowsTheHandler) {
  struct Case {
    TkwLabelType type;
    bool handler;
    bool link;
  };
  for (const Case c : {Case{TkwLabelType::Link, false, true}, Case{TkwLabelType::Passive, true, false},
                       Case{TkwLabelType::Auto, false, false}, Case{TkwLabelType::Auto, true, true}}) {
    handler = c.handler;
    opened.clear();
    TkwURLLabel label;
    label.resize(150, 20);
    label.SetURL("www.example.org/about");
    label.SetLabelType(c.type);
    // Auto decides with the handler found when the label was made; make it decide again.
    label.SetLabelType(TkwLabelType::Passive);
    label.SetLabelType(c.type);
    // Being a link shows in three ways together: an underline, blue text and a pointing-hand
    // cursor.
    EXPECT_EQ(label.IsLink(), c.link);
    EXPECT_EQ(label.font().underline(), c.link);
    EXPECT_EQ(label.palette().color(QPalette::WindowText) == QColor(0, 0, 255), c.link);
    EXPECT_EQ(label.cursor().shape(), c.link ? Qt::PointingHandCursor : Qt::ArrowCursor);
    // The point (5, 5) lies inside the 150 × 20 label.
    QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
    EXPECT_EQ(opened, c.link ? std::vector<QString>{"http://www.example.org/about"} : std::vector<QString>{});
  }
}

TEST_F(UrlLabel, NothingButWebAndMailLinksOpen) {
  TkwURLLabel label;
  label.resize(150, 20);
  label.SetLabelType(TkwLabelType::Link);
  // Each address is clicked on a label forced to Link type, so only the address rules can stop it
  // from opening.
  for (const char* bad : {"javascript:alert(1)", "file:/etc/passwd x", ""}) {
    label.SetURL(bad);
    QTest::mouseClick(&label, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  }
  // The streamed message is evaluated only when the expectation fails, so front() runs only when
  // opened is not empty.
  EXPECT_TRUE(opened.empty()) << opened.front().toStdString();
  QTest::mouseClick(&label, Qt::RightButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_TRUE(opened.empty());
}

// The config and apps folders under a temporary directory are the only places searched, so the
// desktop settings of the machine running the test play no part. A default naming a desktop file
// counts only once that file exists. The cache in the apps folder counts too, and a removed
// association in the config folder cancels it.
TEST(DesktopHandler, MimeAssociations) {
  QTemporaryDir tmp;
  const QString config = tmp.path() + "/config", apps = tmp.path() + "/apps";
  EXPECT_FALSE(MimeHandlerRegistered("text/html", {config}, {apps})) << "nothing at all";
  Write(config + "/mimeapps.list", "[Default Applications]\ntext/html=browser.desktop\n");
  EXPECT_FALSE(MimeHandlerRegistered("text/html", {config}, {apps})) << "named, but not installed";
  Write(apps + "/browser.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(MimeHandlerRegistered("text/html", {config}, {apps}));
  EXPECT_FALSE(MimeHandlerRegistered("x-scheme-handler/mailto", {config}, {apps}));
  Write(apps + "/mimeinfo.cache", "[MIME Cache]\nx-scheme-handler/mailto=mail.desktop;\n");
  Write(apps + "/mail.desktop", "[Desktop Entry]\n");
  EXPECT_TRUE(MimeHandlerRegistered("x-scheme-handler/mailto", {config}, {apps}));
  Write(config + "/mimeapps.list", "[Removed Associations]\nx-scheme-handler/mailto=mail.desktop\n");
  EXPECT_FALSE(MimeHandlerRegistered("x-scheme-handler/mailto", {config}, {apps})) << "removed by the user";
}

// Two product names go through the same checks. The title and version text are fixed, while the
// product label shows the name passed in.
TEST_F(UrlLabel, AboutBox) {
  for (const char* product : {"Brisvane", "Lumora"}) {
    TFormAbout about(nullptr, product);
    EXPECT_EQ(about.windowTitle(), "About Lumora") << "in both deliverables";
    EXPECT_EQ(about.ProductName()->text(), product);
    EXPECT_EQ(about.Version()->text(), "Version 1.0");
    EXPECT_EQ(about.OkButton()->text(), "&Ok");
    EXPECT_TRUE(about.OkButton()->isDefault());
    EXPECT_EQ(about.size(), QSize(318, 296));
    EXPECT_TRUE(about.URLLabel()->IsLink());
    EXPECT_EQ(about.MailtoLabel()->LinkType(), TkwLinkType::mailto);
    EXPECT_EQ(about.MailtoLabel()->Link().toString(), "mailto:support@example.org");
    // Nothing is cut off with the fonts at hand.
    for (QLabel* l : about.findChildren<QLabel*>())
      if (!l->text().isEmpty()) {
        // Every label that has text must fit its own width, measured by the size hint of the fonts
        // installed.
        EXPECT_LE(l->sizeHint().width(), l->width()) << l->text().toStdString();
      }
    about.show();
    QTest::mouseClick(about.URLLabel(), Qt::LeftButton, Qt::NoModifier, QPoint(about.URLLabel()->width() / 2, 7));
    EXPECT_EQ(opened.back(), "http://www.example.org");
    QTest::mouseClick(about.OkButton(), Qt::LeftButton);
    EXPECT_EQ(about.result(), QDialog::Accepted);
    EXPECT_FALSE(about.isVisible());
  }
  TFormAbout about(nullptr, "Lumora");
  about.show();
  QTest::keyClick(&about, Qt::Key_Escape);
  // Escape leads to the same Accepted result as clicking OK.
  EXPECT_EQ(about.result(), QDialog::Accepted) << "OK is also the cancel button";
}
