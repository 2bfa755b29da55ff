// TFormFileCompress ("Compress"): the compression options of one save. It shows the page of the chosen
// file format, offers the compressions that fit the colour format of the image being saved, remembers the
// choice per format in the registry, and hands the code, quality and interlaced flag back to its caller.
//
// The caller sets the start values (SetCompression, SetInterlaced, SetQuality), calls SetupCompression,
// runs ShowModal and on OK reads Compression, Interlaced and Quality. The logic lives in
// TkelCompressOptions; this window mirrors it.
#pragma once

#include <QDialog>
#include <QPointer>
#include <functional>
#include <memory>
#include <vector>

#include "image/kelImageTypeDef.h"
#include "ui/kelCompressOptions.h"

class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QStackedWidget;
class TkelImage;

class TFormFileCompress : public QDialog {
  Q_OBJECT

 public:
  explicit TFormFileCompress(QWidget* Owner = nullptr);
  ~TFormFileCompress() override;

  void SetCompression(uint8_t Value);
  void SetInterlaced(bool Value);
  // Kept within 1..100; also shown in the JPEG quality spin.
  void SetQuality(int Value);
  // Prepares the page for Format and the colour format of Image (null: no image). Always true; a read
  // error is shown in a message box.
  bool SetupCompression(TkelImage* Image, TkelFileFormat Format);

  // Modal; QDialog::Accepted after OK. With a script installed (TFormFileCompressScript) the window is
  // shown, scripted and closed without a modal loop.
  int ShowModal();

  uint8_t Compression() const { return static_cast<uint8_t>(Options_.Compression()); }
  bool Interlaced() const { return Options_.Interlaced(); }
  int Quality() const { return Options_.Quality(); }
  const TkelCompressOptions& Options() const { return Options_; }

  // Where the choices are kept; the registry unless a test gives another store.
  void SetStoreFactory(std::function<std::unique_ptr<TkelCompressStore>()> Factory);

  // Controls, for scripts and tests.
  QStackedWidget* Pages() const { return pcCompress; }
  QRadioButton* Button(const char* Name) const;
  QSpinBox* QualitySpin() const { return seQuality; }
  QComboBox* PngQualityList() const { return cbPNGQuality; }
  QPushButton* OkButton() const { return btnOK; }
  QPushButton* CancelButton() const { return btnCancel; }

 public slots:
  void btnOKClick();

 private:
  void FormCreate();
  void rbSelectCompressClick(int Index);
  void seQualityChange();
  void cbPNGQualityChange(int Item);
  void Refresh();
  std::unique_ptr<TkelCompressStore> MakeStore() const;

  TkelCompressOptions Options_;
  std::function<std::unique_ptr<TkelCompressStore>()> StoreFactory_;
  QStackedWidget* pcCompress = nullptr;
  std::vector<QWidget*> Pages_;
  std::vector<QRadioButton*> Buttons_;
  QSpinBox* seQuality = nullptr;
  QComboBox* cbPNGQuality = nullptr;
  QPushButton* btnOK = nullptr;
  QPushButton* btnCancel = nullptr;
  bool Refreshing_ = false;
};

// For tests: while one lives, TFormFileCompress::ShowModal shows the window without a modal loop and runs
// Script on it; true presses OK (which writes the registry), false Cancel.
class TFormFileCompressScript {
 public:
  explicit TFormFileCompressScript(std::function<bool(TFormFileCompress&)> Script);
  ~TFormFileCompressScript();
  TFormFileCompressScript(const TFormFileCompressScript&) = delete;
  TFormFileCompressScript& operator=(const TFormFileCompressScript&) = delete;

  int Runs = 0;

 private:
  friend class TFormFileCompress;
  std::function<bool(TFormFileCompress&)> Script_;
  TFormFileCompressScript* Previous_;
};
