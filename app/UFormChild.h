// TFormChild: the capture application's window for one frame-grabber channel, a multiple-document child
// of the main window. It is the channel's frame view (ui/UFrameView.h) with five surfaces (list entries 0 to
// 4) and the Bayer result (entry 5): it shows the last frame or its colour conversion, fits itself to the
// image, and saves every arriving frame as a numbered BMP file while its auto save is on.
//
// Pixel memory: the driver writes frames into entries 0 to 4 from its own thread; who may read them when is
// the rule of grabber/README.md, "Frame memory". The channel is closed before the images are freed.
#pragma once

#include <QPointer>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "grabber/kelChannelSettings.h"
#include "ui/UFrameView.h"

class QWidget;
class TkelImage;
class TkelImageColor;
class TkelMultiCam;
class TkelMultiImageCtrl;

// ---- rules of the window that need no widget ------------------------------------------------------------

namespace lumora {

// The folder auto save uses by default: the user's pictures folder, else the home folder, ending in "/".
std::string DefaultAutoPath();
// Folder as the child keeps it: "/" appended when missing; an empty folder means the default one.
std::string NormalisedAutoPath(const std::string& Folder);
// The decimal number padded with zeros to seven digits; negative numbers are not padded.
std::string AutoSaveNumberText(int64_t Index);
// Folder + prefix + seven-digit number + ".bmp".
std::string AutoSaveFileName(const std::string& Folder, const std::string& Prefix, int64_t Index);
// The highest number above 0 of the auto-saved files of a folder and prefix; 0 when there is none. Only names
// auto save writes count (seven digits, or more without a leading zero), and none that is a file of one of
// OtherSeries (another window's folder + prefix): beside "Image2", Image20000006.bmp is Image2's sixth file.
int64_t HighestAutoSaveNumber(const std::string& Folder, const std::string& Prefix,
                              const std::vector<std::string>& OtherSeries = {});
// The first number from Index on whose file auto save may write: a file that does not exist, or one last
// written before ReplaceBefore (files the user agreed to replace). Existing numbers are skipped, never
// overwritten; the search doubles its steps, so a long series of files costs a few look-ups.
int64_t FreeAutoSaveNumber(const std::string& Folder, const std::string& Prefix, int64_t Index,
                           std::optional<std::filesystem::file_time_type> ReplaceBefore = std::nullopt);
// "<camera file up to its extension> (<connector>)". The name is cut at the first "." after the last
// "/", so dots in folder names survive; a name without one keeps nothing before " (".
std::string ChildCaption(const std::string& CameraFile, const std::string& Connector);
// The divisor i (0 to 7) that fits an image of W x H into a client area ClientW x ClientH: the smallest
// with W <= i * ClientW and H <= i * ClientH. None when the image is more than seven times as large.
std::optional<int> FitDivisor(int64_t W, int64_t H, int64_t ClientW, int64_t ClientH);
// Rounds to the nearest integer, halves to even.
int RoundEven(double Value);

}  // namespace lumora

// ---- the window -----------------------------------------------------------------------------------------

class TFormChild : public TFrameView {
  Q_OBJECT

 public:
  static constexpr int kSurfaceCount = 5;
  static constexpr int kBayerImageIndex = 5;

  explicit TFormChild(QWidget* Parent = nullptr);
  // Writes the channel's auto-save values (when the component saves settings and the channel key
  // exists), closes the channel, then frees the images.
  ~TFormChild() override;

  // ---- set by the main window -----------------------------------------------------------------------------
  QPointer<TkelMultiCam> MultiCam;
  int32_t BoardIndex = 0;
  int32_t ChannelIndex = 0;
  std::function<void(TFormChild*)> OnChildActivate;
  std::function<void(QObject* Sender, bool& CanClose)> OnChildCloseQuery;
  // Raised once per frame whose auto save failed; the main window counts them.
  std::function<void(TFormChild*)> OnAutoSaveFailure;
  // Raised for the first frame of a series whose auto save failed, inside the frame's hand-over: the file it was
  // to be and the system's reason. A series ends with a frame saved, another folder, or auto save turned off.
  // The main window tells the user once per series, after the hand-over.
  std::function<void(TFormChild*, const std::string& File, const std::string& Reason)> OnAutoSaveSeriesFailure;
  // The client area that fitting measures against (the main window's document area); none: no fitting.
  QPointer<QWidget> MainClient;

  // ---- auto save ------------------------------------------------------------------------------------------
  bool AutoSave = false;
  std::string AutoPath;
  std::string AutoPrefix;
  int64_t AutoIndex = 1;
  int64_t LastIndex = 0;
  int64_t AutoSaveFailures() const { return AutoSaveFailures_; }
  // The number the next run starts from: AutoIndex, or past the last file saved when a run is still
  // going on (or was never followed by the main window's renumbering).
  int64_t NextAutoIndex() const { return std::max(AutoIndex, LastIndex + 1); }
  // The base the frames of the run in progress are numbered from (AutoIndex when the run began).
  int64_t RunBase() const { return RunBase_; }
  // The user set AutoIndex anew (Reset Index, the auto-save dialog): the next frame, also one of a run in
  // progress, takes that number.
  void RestartNumbering() { RestartNumbering_ = true; }
  // Files of this folder and prefix last written before this moment may be replaced: the user chose to start
  // again over them when asked. Files of any other folder or prefix never are.
  struct TReplaceGrant {
    std::string Path, Prefix;
    std::filesystem::file_time_type Before;
  };
  std::optional<TReplaceGrant> ReplaceFiles;
  // Set while the channel's stored values have not been read into the window: its own are defaults
  // then, which must not replace the stored ones when it goes.
  bool StoredValuesPending = false;
  // Auto save, its next number and the Bayer mode as this window last read them from the store or wrote
  // them into it. When it goes it writes only those it changed since: another process sharing the store
  // (a second Lumora) may have written the others meanwhile.
  TChannelSettings StoredValues;

  // ---- operations ------------------------------------------------------------------------------------------
  // Entry Index of the image list (negative: the shown image). Missing entries up to Index are appended.
  TkelImage* GetFrameImage(int Index);
  double GetScale() const;
  void SetScale(double Scale);
  void SetFitToWindow(bool Fit);
  uint8_t GetBayerMode() const { return static_cast<uint8_t>(BayerMode()); }
  void SetAutoPath(const std::string& Folder);
  // A frame in surface ImageIndex, Count within its acquisition: shown (and converted), then auto saved.
  void FrameArrived(int32_t ImageIndex, int32_t Count);

  // ---- for the main window and tests -----------------------------------------------------------------------
  TkelMultiImageCtrl* MultiImageCtrl() const { return ImageCtrl(); }
  TkelImageColor* BayerColor() const { return Converter(); }
  // Entry 5 once a colour mode has made it, else null.
  TkelImage* BayerImage() const;
  // The child's frame in the document area (its multiple-document sub-window), else the child itself.
  QWidget* Frame();
  const QWidget* Frame() const;
  bool IsNormalState() const;
  // The size of the area the image is shown in.
  QSize ClientSize() const;
  // The size of the window's frame that shows the whole picture at its scale (the frame's present size
  // while there is no picture).
  QSize FrameSizeForImage() const;

 public slots:
  void FormActivate();
  void ImageCtrlChange();

 protected:
  void closeEvent(QCloseEvent* Event) override;
  // A minimised window converts and saves its frames, but paints none.
  bool PaintsFrames() const override;

 private:
  void SetClientSize(int Width, int Height);

  int64_t AutoSaveFailures_ = 0;
  // Runs are told apart by their frame counts, which start again with every acquisition; a frame still on
  // its way after a stop keeps the numbering of its own run.
  int64_t RunBase_ = 1;
  bool RestartNumbering_ = false;
  // The series of failed frames going on has been told (OnAutoSaveSeriesFailure).
  bool FailureTold_ = false;
  std::optional<int32_t> LastCount_;
  // The folder auto save has cleared of what killed saves left, since auto save last started.
  std::string AutoSaveSwept_;
};
