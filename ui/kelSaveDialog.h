// TkelSaveDialog: the system's save-file dialog. A file dialog (always Qt's own widgets, so that it can be
// extended) with a band at its bottom holding the "Option" button, which opens the compression options
// while the dialog stays open, and the "Save only selection" check box.
//
// The properties follow the save command's needs: the filter in the "Name (*.a)|*.a|" form with a 1-based
// position, the initial folder, the default extension and the file name, which reads the name currently
// typed while the dialog is open.
#pragma once

#include <QFileDialog>
#include <QString>
#include <functional>

class QCheckBox;
class QLineEdit;
class QPushButton;
class QWidget;

class TkelSaveDialog : public QFileDialog {
  Q_OBJECT

 public:
  explicit TkelSaveDialog(QWidget* Owner = nullptr);
  ~TkelSaveDialog() override;

  // Runs the dialog modally; true when the user confirmed a file. FileName and FilterIndex then hold the
  // choice. With a script installed (TkelSaveDialogScript) the dialog is shown, scripted and closed
  // without a modal loop.
  bool Execute();

  // While the dialog is open: the path currently typed (in the folder shown); else the stored name.
  QString FileName() const;
  // While the dialog is open the stored name becomes the path currently typed and Value is ignored.
  void SetFileName(const QString& Value);

  QString Filter() const { return Filter_; }
  // "Name (*.a, *.b)|*.a;*.b|..." as the dialog's type list.
  void SetFilter(const QString& Value);
  // 1-based position in the type list; while open, the type currently chosen.
  int FilterIndex() const;
  void SetFilterIndex(int Value);
  QString InitialDir() const { return InitialDir_; }
  void SetInitialDir(const QString& Value) { InitialDir_ = Value; }
  // Without the dot; appended to a typed name that has no extension.
  QString DefaultExt() const { return DefaultExt_; }
  void SetDefaultExt(const QString& Value);

  bool OptionEnabled() const;
  void SetOptionEnabled(bool Value);
  bool EnableSaveWhat() const;
  void SetEnableSaveWhat(bool Value);
  bool SaveWhat() const;
  void SetSaveWhat(bool Value);
  // The plain dialog without the band.
  bool OldStyle() const { return OldStyle_; }
  void SetOldStyle(bool Value);

  // What a user does, for scripts: choose the type at a 1-based position (fires OnTypeChange as the
  // user's choice does), and click the Option button (fires OnOptionClick when it is enabled).
  void ChooseFilter(int Index);
  void ClickOption();

  QWidget* PicturePanel() const { return PicturePanel_; }
  QPushButton* OptionButton() const { return OptionButton_; }
  QCheckBox* ExportCheck() const { return ExportCheck_; }

 signals:
  // The user chose another file type; the handler usually sets DefaultExt and OptionEnabled.
  void OnTypeChange(TkelSaveDialog* Sender);
  // The Option button was clicked; the dialog stays open.
  void OnOptionClick(TkelSaveDialog* Sender);

 protected:
  void showEvent(QShowEvent* Event) override;
  void done(int Result) override;

 private:
  void DoShow();
  void DoClose();
  void TypeChanged();
  void PrepareToRun();

  QWidget* PicturePanel_ = nullptr;
  QPushButton* OptionButton_ = nullptr;
  QCheckBox* ExportCheck_ = nullptr;
  QLineEdit* NameEdit_ = nullptr;  // the dialog's own name field
  QString FileName_;
  QString Filter_;
  int FilterIndex_ = 1;
  QString InitialDir_;
  QString DefaultExt_;
  bool OldStyle_ = false;
  bool Preparing_ = false;  // changes made from code are not the user's choice of type
};

// For tests: while one lives, TkelSaveDialog::Execute shows the dialog without a modal loop, runs Script
// on it (which may type a name, choose a type, click Option) and accepts the dialog when Script returns
// true, else cancels it. A refused accept (no name typed) counts as a cancel.
class TkelSaveDialogScript {
 public:
  explicit TkelSaveDialogScript(std::function<bool(TkelSaveDialog&)> Script);
  ~TkelSaveDialogScript();
  TkelSaveDialogScript(const TkelSaveDialogScript&) = delete;
  TkelSaveDialogScript& operator=(const TkelSaveDialogScript&) = delete;

  int Runs = 0;

 private:
  friend class TkelSaveDialog;
  std::function<bool(TkelSaveDialog&)> Script_;
  TkelSaveDialogScript* Previous_;
};
