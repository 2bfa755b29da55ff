#include "app/UFormChild.h"

#include <QCloseEvent>
#include <QDir>
#include <QEvent>
#include <QMdiSubWindow>
#include <QStandardPaths>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "formats/kelImageFile.h"
#include "formats/kelImageFileMgr.h"
#include "grabber/MultiCam.h"
#include "grabber/kelChannelSettings.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImage.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"
#include "platform/registry.h"

namespace lumora {

std::string DefaultAutoPath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
  std::string path = folder.toStdString();
  if (path.empty() || path.back() != '/') path += '/';
  return path;
}

std::string NormalisedAutoPath(const std::string& Folder) {
  if (Folder.empty()) return DefaultAutoPath();
  return Folder.back() == '/' ? Folder : Folder + '/';
}

std::string AutoSaveNumberText(int64_t Index) {
  if (Index < 0) return std::to_string(Index);
  char text[24];
  std::snprintf(text, sizeof text, "%07lld", static_cast<long long>(Index));
  return text;
}

std::string AutoSaveFileName(const std::string& Folder, const std::string& Prefix, int64_t Index) {
  return Folder + Prefix + AutoSaveNumberText(Index) + ".bmp";
}

namespace {

// The number of an auto-saved file's name part after its series, when auto save could have written it.
std::optional<int64_t> AutoSaveNumberOf(std::string_view Digits) {
  if (Digits.empty() || !std::all_of(Digits.begin(), Digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  int64_t number = 0;
  const char* last = Digits.data() + Digits.size();
  const auto [stop, status] = std::from_chars(Digits.data(), last, number);
  if (status != std::errc() || stop != last || AutoSaveNumberText(number) != Digits) return std::nullopt;
  return number;
}

}  // namespace

int64_t HighestAutoSaveNumber(const std::string& Folder, const std::string& Prefix,
                              const std::vector<std::string>& OtherSeries) {
  // The prefix may hold a folder part of its own.
  const std::string whole = Folder + Prefix;
  const size_t slash = whole.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string(".") : whole.substr(0, slash + 1);
  const std::string stem = slash == std::string::npos ? whole : whole.substr(slash + 1);
  const std::string_view extension = ".bmp";
  int64_t highest = 0;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() <= stem.size() + extension.size() || name.compare(0, stem.size(), stem) != 0 ||
        !name.ends_with(extension))
      continue;
    const std::string_view digits(name.data() + stem.size(), name.size() - stem.size() - extension.size());
    const std::optional<int64_t> number = AutoSaveNumberOf(digits);
    if (!number) continue;
    const std::string file = folder + name;
    const bool another = std::any_of(OtherSeries.begin(), OtherSeries.end(), [&](const std::string& series) {
      return series.size() > whole.size() && file.starts_with(series) &&
             AutoSaveNumberOf(std::string_view(file).substr(series.size(),
                                                             file.size() - series.size() - extension.size()));
    });
    if (!another) highest = std::max(highest, *number);
  }
  return highest;
}

int64_t FreeAutoSaveNumber(const std::string& Folder, const std::string& Prefix, int64_t Index,
                           std::optional<std::filesystem::file_time_type> ReplaceBefore) {
  const auto mayWrite = [&](int64_t n) {
    const std::filesystem::path file = AutoSaveFileName(Folder, Prefix, n);
    std::error_code error;
    if (!std::filesystem::exists(file, error)) return true;
    if (!ReplaceBefore) return false;
    const auto written = std::filesystem::last_write_time(file, error);
    return !error && written < *ReplaceBefore;
  };
  if (mayWrite(Index)) return Index;
  // Taken: Index and every number the gallop passed; then halve the gap to the first free number found.
  int64_t taken = Index, step = 1, probe = 0;
  for (;;) {
    if (taken > std::numeric_limits<int64_t>::max() - step) return taken;
    probe = taken + step;
    if (mayWrite(probe)) break;
    taken = probe;
    if (step < (int64_t{1} << 61)) step *= 2;
  }
  while (probe - taken > 1) {
    const int64_t middle = taken + (probe - taken) / 2;
    (mayWrite(middle) ? probe : taken) = middle;
  }
  return probe;
}

std::string ChildCaption(const std::string& CameraFile, const std::string& Connector) {
  const size_t slash = CameraFile.rfind('/');
  const size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = CameraFile.find('.', nameStart);
  const std::string stem = dot == std::string::npos ? std::string() : CameraFile.substr(0, dot);
  return stem + " (" + Connector + ")";
}

std::optional<int> FitDivisor(int64_t W, int64_t H, int64_t ClientW, int64_t ClientH) {
  for (int i = 0; i <= 7; ++i)
    if (W <= i * ClientW && H <= i * ClientH) return i;
  return std::nullopt;
}

int RoundEven(double Value) { return static_cast<int>(std::nearbyint(Value)); }

}  // namespace lumora

using namespace lumora;

namespace {

int64_t ImageWidth(const TkelImage* Image) { return Image ? Image->Width() : 0; }
int64_t ImageHeight(const TkelImage* Image) { return Image ? std::llabs(Image->Height()) : 0; }

// Numbers a frame may try when other programs keep taking the free one first.
constexpr int kAutoSaveAttempts = 8;

}  // namespace

TFormChild::TFormChild(QWidget* Parent) : TFrameView(kSurfaceCount, Parent) {
  setObjectName("FormChild");
  setWindowTitle("FormChild");
  TkelMultiImageCtrl* ctrl = ImageCtrl();
  ctrl->setCursor(Qt::ArrowCursor);
  connect(ctrl, &TkelImageCtrl::OnChange, this, &TFormChild::ImageCtrlChange);
  AutoPath = DefaultAutoPath();
  // The stored default, whichever road opens the channel: a window without stored values names its files alike.
  AutoPrefix = TChannelSettings().AutoPrefix;
  resize(50, 50);
}

TFormChild::~TFormChild() {
  if (MultiCam) {
    if (MultiCam->SaveSettings() && !StoredValuesPending) {
      try {
        TChannelSettings values;
        values.AutoSave = AutoSave;
        // Past every file saved, also when the window goes during a live run.
        values.AutoIndex = NextAutoIndex();
        values.BayerMode = BayerMode();
        unsigned changed = 0;
        if (values.AutoSave != StoredValues.AutoSave) changed |= TChannelSettings::kAutoSave;
        if (values.AutoIndex != StoredValues.AutoIndex) changed |= TChannelSettings::kAutoIndex;
        if (values.BayerMode != StoredValues.BayerMode) changed |= TChannelSettings::kBayerMode;
        TRegIniFile reg(HKEY_LOCAL_MACHINE);
        if (changed != 0 && reg.OpenKey(ChannelSettingsKey(BoardIndex, ChannelIndex), false))
          values.Save(reg, changed);
      } catch (const Exception&) {
        // The values are lost; the window still goes.
      }
    }
    // Before the images go (with the control, after this body): the driver must never write into
    // freed memory. The component's current channel stays: by now it is the window activated in this
    // one's place, whose Live and Snap act on it.
    MultiCam->CloseOtherChannel(BoardIndex, ChannelIndex);
  }
}

QWidget* TFormChild::Frame() {
  if (auto* sub = qobject_cast<QMdiSubWindow*>(parentWidget())) return sub;
  return this;
}

const QWidget* TFormChild::Frame() const { return const_cast<TFormChild*>(this)->Frame(); }

bool TFormChild::IsNormalState() const {
  const QWidget* frame = Frame();
  return !frame->isMinimized() && !frame->isMaximized();
}

QSize TFormChild::ClientSize() const { return maximumViewportSize(); }

QSize TFormChild::FrameSizeForImage() const {
  const QWidget* frame = Frame();
  TkelImage* shown = Shown();
  if (!shown || shown->IsEmpty()) return frame->size();
  const double scale = ImageCtrl()->GetScale();
  const QSize picture(RoundEven(ImageWidth(shown) * scale), RoundEven(ImageHeight(shown) * scale));
  return picture + (frame->size() - ClientSize());
}

TkelImage* TFormChild::GetFrameImage(int Index) {
  if (Index < 0) {
    if (TkelImage* shown = Shown()) return shown;
    return ImageCtrl()->AddImage();
  }
  return Image(Index);
}

TkelImage* TFormChild::BayerImage() const {
  return ImageCtrl()->ImageCount() > kBayerImageIndex ? ImageCtrl()->GetImageAt(kBayerImageIndex) : nullptr;
}

double TFormChild::GetScale() const { return ImageCtrl()->GetScale(); }

void TFormChild::SetClientSize(int Width, int Height) {
  QWidget* frame = Frame();
  const QSize extra = frame->size() - ClientSize();
  frame->resize(Width + extra.width(), Height + extra.height());
}

void TFormChild::SetScale(double Scale) {
  ImageCtrl()->SetScale(Scale);
  SetRanges(0, 0);
  TkelImage* shown = Shown();
  if (IsNormalState()) SetClientSize(RoundEven(Scale * ImageWidth(shown)), RoundEven(Scale * ImageHeight(shown)));
  UpdateScrollRanges();
}

void TFormChild::SetFitToWindow(bool Fit) {
  if (Fit) SetRanges(0, 0);
  ImageCtrl()->SetScaleToFit(Fit);
  if (Fit) {
    if (IsNormalState()) {
      TkelImage* shown = Shown();
      const double scale = ImageCtrl()->GetScale();
      SetClientSize(RoundEven(ImageWidth(shown) * scale), RoundEven(ImageHeight(shown) * scale));
    }
  } else {
    UpdateScrollRanges();
  }
}

bool TFormChild::PaintsFrames() const { return !Frame()->isMinimized(); }

void TFormChild::SetAutoPath(const std::string& Folder) {
  const std::string before = AutoPath;
  AutoPath = NormalisedAutoPath(Folder);
  // Another folder may fail for another reason, which the user hears again.
  if (AutoPath != before) FailureTold_ = false;
  if (TkelImage* shown = Shown()) shown->SetCompression(0);
}

void TFormChild::FrameArrived(int32_t ImageIndex, int32_t Count) {
  ShowFrame(ImageIndex);
  // A count that does not go on from the last one begins a new run, numbered from AutoIndex as it is now.
  if (!LastCount_ || Count <= *LastCount_)
    RunBase_ = AutoIndex;
  else if (RestartNumbering_)
    RunBase_ = AutoIndex - Count;
  RestartNumbering_ = false;
  LastCount_ = Count;
  if (!AutoSave) {
    AutoSaveSwept_.clear();
    FailureTold_ = false;
    return;
  }
  if (AutoSaveSwept_ != AutoPath) {
    RemoveStaleTemporaryFiles(AutoPath);
    AutoSaveSwept_ = AutoPath;
  }
  // A number whose file exists belongs to an earlier run or to another window: the numbering moves past
  // it instead of replacing it.
  const int64_t wanted = RunBase_ + Count;
  std::optional<std::filesystem::file_time_type> replaceBefore;
  if (ReplaceFiles && ReplaceFiles->Path == AutoPath && ReplaceFiles->Prefix == AutoPrefix)
    replaceBefore = ReplaceFiles->Before;
  LastIndex = FreeAutoSaveNumber(AutoPath, AutoPrefix, wanted, replaceBefore);
  RunBase_ += LastIndex - wanted;
  TkelImage* shown = Shown();
  bool saved = false;
  std::string reason;
  if (shown && !shown->IsEmpty()) {
    shown->SetCompression(0);
    shown->ImageInfo()->SetFileFormat(FF_BMP);
    // A save never replaces a file that another program (another Lumora saving into the same folder) made
    // at its free number meanwhile; the frame then takes the next free number.
    for (int attempt = 0; attempt < kAutoSaveAttempts && !saved; ++attempt) {
      if (attempt > 0) {
        const std::string taken = AutoSaveFileName(AutoPath, AutoPrefix, LastIndex);
        std::error_code error;
        if (LastIndex == std::numeric_limits<int64_t>::max() || !std::filesystem::exists(taken, error)) break;
        const int64_t next = FreeAutoSaveNumber(AutoPath, AutoPrefix, LastIndex + 1, std::nullopt);
        RunBase_ += next - LastIndex;
        LastIndex = next;
      }
      try {
        SaveToFile(*shown, AutoSaveFileName(AutoPath, AutoPrefix, LastIndex));
        saved = ImageFileMgr().LastError() == EC_OK;
      } catch (...) {
        // A failed write ends only this frame's save; acquisition goes on.
      }
      if (!saved) reason = SaveFailureReason();
    }
  }
  if (!saved) {
    ++AutoSaveFailures_;
    if (OnAutoSaveFailure) OnAutoSaveFailure(this);
    if (!std::exchange(FailureTold_, true) && OnAutoSaveSeriesFailure)
      OnAutoSaveSeriesFailure(this, AutoSaveFileName(AutoPath, AutoPrefix, LastIndex),
                              reason.empty() ? std::string("there is no picture to save") : reason);
  } else {
    FailureTold_ = false;
  }
}

void TFormChild::FormActivate() {
  if (OnChildActivate) OnChildActivate(this);
}

void TFormChild::ImageCtrlChange() {
  TkelImage* shown = Shown();
  const int64_t w = ImageWidth(shown), h = ImageHeight(shown);
  double scale = ImageCtrl()->GetScale();
  if (MainClient) {
    const QSize client = MainClient->size();
    if (const auto i = FitDivisor(w, h, client.width(), client.height())) {
      scale = *i == 0 ? 1.0 : 1.0 / *i;
      if (IsNormalState()) SetClientSize(RoundEven(w * scale), RoundEven(h * scale));
    }
  }
  ImageCtrl()->SetScale(scale);
  UpdateScrollRanges();
  FormActivate();
}

void TFormChild::closeEvent(QCloseEvent* Event) {
  bool canClose = true;
  if (OnChildCloseQuery) OnChildCloseQuery(this, canClose);
  if (canClose)
    Event->accept();
  else
    Event->ignore();
}

