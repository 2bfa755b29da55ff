// TFormAbout: the about box of both deliverables, with the product name given by the caller ("Brisvane"
// in the data source, "Lumora" in the capture application), the version, a legal notice, two logos, the
// maker's web and support addresses as links, and the OK button.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;
class TkwURLLabel;

class TFormAbout : public QDialog {
  Q_OBJECT

 public:
  static constexpr const char* kWebAddress = "www.example.org";
  static constexpr const char* kSupportAddress = "support@example.org";

  TFormAbout(QWidget* Parent, const QString& ProductName);

  QLabel* ProductName() const { return ProductName_; }
  QLabel* Version() const { return Version_; }
  QLabel* Notice() const { return Notice_; }
  TkwURLLabel* URLLabel() const { return URLLabel_; }
  TkwURLLabel* MailtoLabel() const { return MailtoLabel_; }
  QPushButton* OkButton() const { return OkButton_; }

 public slots:
  void OKButtonClick();

 protected:
  void keyPressEvent(QKeyEvent* Event) override;

 private:
  QLabel* ProductName_;
  QLabel* Version_;
  QLabel* Notice_;
  TkwURLLabel* URLLabel_;
  TkwURLLabel* MailtoLabel_;
  QPushButton* OkButton_;
};
