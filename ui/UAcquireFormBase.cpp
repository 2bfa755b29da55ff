#include "ui/UAcquireFormBase.h"

#include <QAction>
#include <QActionEvent>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QFileInfo>
#include <QCoreApplication>
#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardPaths>
#include <QStatusBar>
#include <QStyle>
#include <QToolBar>
#include <QToolButton>
#include <chrono>
#include <cstring>
#include <optional>
#include <cmath>
#include <thread>

#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/SVSAPI.h"
#include "grabber/kelChannelSettings.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImageColor.h"
#include "image/kelImageCtrl.h"
#include "image/kelRegion.h"
#include "platform/registry.h"
#include "formats/kelImageFileMgr.h"
#include "ui/UAboutSource.h"
#include "ui/UAutoSave.h"
#include "ui/UCamera.h"
#include "ui/UComPort.h"
#include "ui/UExposure.h"
#include "ui/UFileCompress.h"
#include "ui/UGainOffset.h"
#include "ui/UOpenBoard.h"
#include "ui/USVSCamera.h"
#include "ui/UTrigger.h"
#include "ui/kelPrinter.h"
#include "ui/kelPrinterDevice.h"
#include "ui/kelSaveDialog.h"
#include "ui/kelSaveTypes.h"
#include "ui/uFormPrintPreview.h"
#include "ui/uPrinterSetup.h"
#include "ui/UDialogFactory.h"
#include "ui/UFrameView.h"
#include "ui/uWindowServices.h"

// ---- plain rules --------------------------------------------------------------------------------------------

int BayerModeFromPattern(int32_t PatternCode) {
  switch (PatternCode) {
    case 1: return 2;
    case 2: return 1;
    case 3: return 4;
    case 4: return 3;
    default: return 0;
  }
}

int ClampBayerMode(int Mode) { return Mode >= 0 && Mode <= 4 ? Mode : 0; }

QString FrameRateText(int64_t Frames, double Seconds) {
  const double rate = Seconds > 0.0 ? static_cast<double>(Frames) / Seconds : 0.0;
  return QStringLiteral("FPS: ") + QLocale::c().toString(rate, 'f', 1);
}

int StopSettleMs(int32_t Exposure) { return std::max<int32_t>(0, Exposure / 100) + 5; }

bool IsCommandKey(int Key, Qt::KeyboardModifiers Modifiers) {
  // Keypad state says where the key sits, not which keys are held.
  if ((Modifiers & ~Qt::KeypadModifier) != Qt::ControlModifier) return false;
  return Key == Qt::Key_P || Key == Qt::Key_R || Key == Qt::Key_S || Key == Qt::Key_X;
}

const char kNoBoardNotice[] = "Could not find any boards installed!";
const char kNoChannelNotice[] =
    "No camera channel is open: choose one with Config \u203A Select Board\u2026 (tick Auto create to open it "
    "every time).";

QLabel* NewNoticeLabel(QWidget* Parent, const QString& Name) {
  auto* notice = new QLabel(Parent);
  notice->setObjectName(Name);
  notice->setAlignment(Qt::AlignCenter);
  notice->setWordWrap(true);
  notice->setMargin(24);
  // Covers the picture behind it: what stands there is not what an acquisition would give.
  notice->setAutoFillBackground(true);
  notice->setBackgroundRole(QPalette::Window);
  notice->hide();
  return notice;
}

namespace {

constexpr const char* kHelpContext = "helpContext";

void SetHelpContext(QObject* Object, int Context) { Object->setProperty(kHelpContext, Context); }

// A handler of the window, as a menu row or a tool button runs it.
using TCommand = void (*)(TAcquireFormBase&);

// How an item shows a check mark.
enum class TCheck {
  None,
  // UpdateActions sets the mark from the window's state: Qt's own toggle is undone first, so the handler means
  // the same whether the user or the code runs it, and the marks are set again after it.
  Marked,
};

// One menu item: the window's field that keeps it, its caption, shortcut and help context (0: none), and its
// handler. A row without a field is a separator.
struct TMenuRow {
  QAction* TAcquireFormBase::*Item = nullptr;
  const char* Caption = nullptr;
  QKeySequence Shortcut;
  int HelpContext = 0;
  TCommand Handler = nullptr;
  TCheck Check = TCheck::None;
};

const TMenuRow kSeparator{};

// Connects a command's action to its handler.
void ConnectCommand(TAcquireFormBase* Window, QAction* Item, TCommand Handler, TCheck Check) {
  Item->setCheckable(Check != TCheck::None);
  const bool marked = Check == TCheck::Marked;
  QObject::connect(Item, &QAction::triggered, Window, GuardedHandler(Window, [Window, Item, Handler, marked](bool) {
                     if (marked) Item->setChecked(!Item->isChecked());
                     Handler(*Window);
                     if (marked) Window->UpdateActions();
                   }));
}

// Makes the rows' items in Target (a menu or the menu bar), each connected to its handler as it is made.
void AddMenuRows(TAcquireFormBase* Window, QWidget* Target, std::initializer_list<TMenuRow> Rows) {
  for (const TMenuRow& row : Rows) {
    auto* item = new QAction(Target);
    if (row.Item == nullptr) {
      item->setSeparator(true);
      Target->addAction(item);
      continue;
    }
    Q_ASSERT(row.Handler != nullptr);
    item->setText(QString::fromUtf8(row.Caption));
    if (!row.Shortcut.isEmpty()) item->setShortcut(row.Shortcut);
    if (row.HelpContext != 0) SetHelpContext(item, row.HelpContext);
    Target->addAction(item);
    Window->*row.Item = item;
    ConnectCommand(Window, item, row.Handler, row.Check);
  }
}

// A tool button that shows its command's action (enabled, checked, what a click runs) with its own icon and hint:
// the action's icon would also show in the menu bar, which draws icons instead of captions.
class TCommandButton : public QToolButton {
 public:
  using QToolButton::QToolButton;

 protected:
  void actionEvent(QActionEvent* Event) override {
    const QIcon icon = this->icon();
    const QString hint = toolTip();
    QToolButton::actionEvent(Event);
    setIcon(icon);
    setToolTip(hint);
  }
};

// A menu of the menu bar, with its help context and the handler that runs when it opens (or none).
QMenu* AddBarMenu(TAcquireFormBase* Window, const char* Caption, int HelpContext, TCommand OnOpen) {
  QMenu* menu = Window->menuBar()->addMenu(QString::fromUtf8(Caption));
  SetHelpContext(menu, HelpContext);
  if (OnOpen != nullptr)
    QObject::connect(menu, &QMenu::aboutToShow, Window,
                     GuardedHandler(Window, [Window, OnOpen](auto&&...) { OnOpen(*Window); }));
  return menu;
}

}  // namespace

// ---- construction -------------------------------------------------------------------------------------------

TAcquireFormBase::TAcquireFormBase(QWidget* Parent) : QMainWindow(Parent) {
  setWindowTitle(QStringLiteral("Lumora"));
  SetHelpContext(this, 1);
  kelMultiCam = new TkelMultiCam(this);
  BuildMenus();
  BuildToolBar();
  BuildStatusBar();
  BuildClient();
  // Key preview: the window sees keys its children leave unhandled, and never consumes them.
  installEventFilter(this);

  kelMultiCam->OnImageReady = [this](TkelMultiCam*, int32_t index, int32_t count, intptr_t context) {
    Guarded(this, [&] { kelMultiCamImageReady(index, count, context); });
  };
  kelMultiCam->OnNeedImage = [this](TkelMultiCam*, int32_t board, int32_t channel, int32_t index,
                                    intptr_t& context, TkelImage*& image) {
    // The component asks while opening a channel; a failure here is its failure to open.
    kelMultiCamNeedImage(board, channel, index, context, image);
  };
  kelMultiCam->OnChannelOpened = [this](TkelMultiCam*, int32_t board, int32_t channel) {
    // Inside the opening: a failure here is the opening's, which its road reports.
    ChannelOpened(board, channel);
  };
  kelMultiCam->OnOverrun = [this](TkelMultiCam*, int32_t index, int32_t count, intptr_t context) {
    Guarded(this, [&] { kelMultiCamOverrun(index, count, context); });
  };
  kelMultiCam->OnTrigViolate = [this](TkelMultiCam*, int32_t index, int32_t count, intptr_t context) {
    Guarded(this, [&] { kelMultiCamTrigViolate(index, count, context); });
  };

  const QString help = QStandardPaths::locate(QStandardPaths::GenericDataLocation,
                                              QStringLiteral("brisvane/help/Brisvane.html"));
  HelpFile = help;
  AutoSavePath = QCoreApplication::applicationDirPath() + QLatin1Char('/');
  RestartFrameRate();
  UpdateActions();
}

TAcquireFormBase::~TAcquireFormBase() {
  CloseLiveDialogs();
  // The driver must stop writing into the images before the control frees them.
  if (kelMultiCam != nullptr) kelMultiCam->CloseDriver();
}

void TAcquireFormBase::CloseLiveDialogs() {
  // They hold the component (the serial camera also the camera library): they go first.
  if (FormSVSCamera != nullptr && FormSVSCamera->parent() == this) delete FormSVSCamera.data();
  if (FormGainOffset != nullptr && FormGainOffset->parent() == this) delete FormGainOffset.data();
  if (FormExposure != nullptr && FormExposure->parent() == this) delete FormExposure.data();
}

void TAcquireFormBase::BuildMenus() {
  using W = TAcquireFormBase;
  const QKeySequence none;
  const auto ctrl = [](Qt::Key key) { return QKeySequence(Qt::CTRL | key); };

  FileMenu = AddBarMenu(this, "&File", 4, [](W& w) { w.FileMenuClick(); });
  AddMenuRows(this, FileMenu, {
      {&W::SaveItem, "&Save", ctrl(Qt::Key_S), 25, [](W& w) { w.SaveItemClick(); }},
      {&W::PrintItem, "&Print", ctrl(Qt::Key_P), 13, [](W& w) { w.PrintItemClick(); }},
      {&W::PrinterSetupItem, "Print set-&up", none, 14, [](W& w) { w.PrinterSetupItemClick(); }},
      {&W::PrintPreviewItem, "Print pre&view", ctrl(Qt::Key_W), 15, [](W& w) { w.PrintPreviewItemClick(); }},
      kSeparator,
      {&W::ExitItem, "E&xit", ctrl(Qt::Key_X), 16, [](W& w) { w.ExitItemClick(); }},
  });

  ViewMenu = AddBarMenu(this, "&View", 5, [](W& w) { w.ViewMenuClick(); });
  AddMenuRows(this, ViewMenu, {
      {&W::ActualSizeItem, "&Actual size", none, 5, [](W& w) { w.ActualSizeItemClick(); }, TCheck::Marked},
      {&W::FitToWindowItem, "&Fit to window", none, 5, [](W& w) { w.FitToWindowItemClick(); }},
  });

  // Live and Snap sit on the menu bar itself.
  AddMenuRows(this, menuBar(), {
      {&W::LiveItem, "&Live", none, 6, [](W& w) { w.LiveItemClick(w.LiveItem); }, TCheck::Marked},
      {&W::SnapItem, "&Snap", none, 7, [](W& w) { w.SnapItemClick(w.SnapItem); }},
  });

  ConfigMenu = AddBarMenu(this, "&Config", 11, [](W& w) { w.ConfigMenuClick(); });
  AddMenuRows(this, ConfigMenu, {
      {&W::SelectBoardItem, "&Select Board...", none, 17, [](W& w) { w.SelectBoardItemClick(); }},
      {&W::CameraItem, "&Camera...", none, 18, [](W& w) { w.CameraItemClick(); }},
      {&W::COMPortItem, "COM &Port...", none, 23, [](W& w) { w.COMPortItemClick(); }},
      {&W::GainOffsetItem, "&Gain && Offset...", none, 19, [](W& w) { w.GainOffsetItemClick(); }},
      {&W::TriggerItem, "&Trigger...", none, 20, [](W& w) { w.TriggerItemClick(); }},
      {&W::ExposureItem, "&Exposure...", none, 21, [](W& w) { w.ExposureItemClick(); }},
      {&W::VideoFilterItem, "&Video filter...", none, 1, [](W& w) { w.VideoFilterItemClick(); }},
      {&W::AutosaveItem, "&Auto save...", none, 22, [](W& w) { w.AutosaveItemClick(); }},
      kSeparator,
      {&W::LiveonEnterItem, "Live on Enter", none, 29, [](W& w) { w.LiveonEnterItemClick(); }, TCheck::Marked},
      {&W::ExitonSnapItem, "Exit on Snap", none, 30, [](W& w) { w.ExitonSnapItemClick(); }, TCheck::Marked},
      kSeparator,
      {&W::ConvenientCamItem, "C&onvenient Camera...", none, 24, [](W& w) { w.ConvenientCamItemClick(); }},
  });
  VideoFilterItem->setVisible(false);

  WindowMenu = AddBarMenu(this, "&Window", 9, nullptr);
  AddMenuRows(this, WindowMenu, {
      {&W::CascadeItem, "&Cascade", none, 9, [](W& w) { w.CascadeItemClick(); }},
      {&W::TileItem, "&Tile", none, 9, [](W& w) { w.TileItemClick(); }},
      {&W::MinimiseAllItem, "&Minimise all", none, 1, [](W& w) { w.MinimiseAllItemClick(); }},
      {&W::RestoreAllItem, "&Restore all", none, 1, [](W& w) { w.RestoreAllItemClick(); }},
  });

  HelpMenu = AddBarMenu(this, "&Help", 10, nullptr);
  AddMenuRows(this, HelpMenu, {
      {&W::HelpItem, "&Help", none, 0, [](W& w) { w.HelpItemClick(); }},
      {&W::AboutItem, "&About", none, 1, [](W& w) { w.AboutItemClick(); }},
  });

  pmBayer = new QMenu(this);
  AddMenuRows(this, pmBayer, {
      {&W::NoneBayerItem, "None", none, 0, [](W& w) { w.NoneBayerItemClick(); }, TCheck::Marked},
      {&W::BlueGreenBayerItem, "Blue, Green", none, 0, [](W& w) { w.BlueGreenBayerItemClick(); }, TCheck::Marked},
      {&W::GreenBlueBayerItem, "Green, Blue", none, 0, [](W& w) { w.GreenBlueBayerItemClick(); }, TCheck::Marked},
      {&W::GreenRedBayerItem, "Green, Red", none, 0, [](W& w) { w.GreenRedBayerItemClick(); }, TCheck::Marked},
      {&W::RedGreenBayerItem, "Red, Green", none, 0, [](W& w) { w.RedGreenBayerItemClick(); }, TCheck::Marked},
  });

  pmAutoSave = new QMenu(this);
  AddMenuRows(this, pmAutoSave, {
      {&W::EnableAllItem, "Enable All", none, 0, [](W& w) { w.EnableAllItemClick(); }, TCheck::Marked},
      {&W::ResetIndexItem, "Reset Index", none, 0, [](W& w) { w.ResetIndexItemClick(); }},
      kSeparator,
  });
  connect(pmAutoSave, &QMenu::aboutToShow, this, GuardedHandler(this, [this](auto&&...) { pmAutoSavePopup(); }));
}

QToolButton* TAcquireFormBase::AddToolButton(const QString& Name, const QString& Hint, int HelpContext,
                                             QAction* Command, const QIcon& Icon) {
  auto* button = new TCommandButton(ToolBar);
  button->setObjectName(Name);
  if (Command != nullptr) button->setDefaultAction(Command);
  button->setToolTip(Hint);
  button->setIcon(Icon);
  button->setAutoRaise(true);
  SetHelpContext(button, HelpContext);
  ToolActions_.emplace_back(button, ToolBar->addWidget(button));
  return button;
}

void TAcquireFormBase::BuildToolBar() {
  using W = TAcquireFormBase;
  ToolBar = addToolBar(QStringLiteral("ToolBar"));
  ToolBar->setMovable(false);
  ToolBar->setIconSize(QSize(20, 20));
  QStyle* s = style();
  const auto icon = [s](QStyle::StandardPixmap Pixmap) { return s->standardIcon(Pixmap); };
  LiveAllItem = new QAction(QStringLiteral("All Live"), this);
  ConnectCommand(this, LiveAllItem, [](W& w) { w.tbLiveAllClick(); }, TCheck::Marked);
  tbExit = AddToolButton(QStringLiteral("tbExit"), QStringLiteral("Close Lumora"), 16, ExitItem,
                         icon(QStyle::SP_DialogCloseButton));
  ToolButton7 = ToolBar->addSeparator();
  tbSave = AddToolButton(QStringLiteral("tbSave"), QStringLiteral("Save image"), 25, SaveItem,
                         icon(QStyle::SP_DialogSaveButton));
  tbPrint = AddToolButton(QStringLiteral("tbPrint"), QStringLiteral("Print image"), 13, PrintItem,
                          icon(QStyle::SP_FileDialogDetailedView));
  tbPrintPreview = AddToolButton(QStringLiteral("tbPrintPreview"), QStringLiteral("Print preview of image"), 15,
                                 PrintPreviewItem, icon(QStyle::SP_FileDialogContentsView));
  ToolButton8 = ToolBar->addSeparator();
  tbLiveAll = AddToolButton(QStringLiteral("tbLiveAll"), QStringLiteral("Live acquisition on all channels"), 26,
                            LiveAllItem, icon(QStyle::SP_MediaSeekForward));
  ToolButton1 = ToolBar->addSeparator();
  tbLive = AddToolButton(QStringLiteral("tbLive"), QStringLiteral("Live image acquisition"), 6, LiveItem,
                         icon(QStyle::SP_MediaPlay));
  tbSnap = AddToolButton(QStringLiteral("tbSnap"), QStringLiteral("Acquire one image or freeze live acquisition"), 7,
                         SnapItem, icon(QStyle::SP_MediaPause));
  tbAutoSave = AddToolButton(QStringLiteral("tbAutoSave"), QStringLiteral("Auto save enable/disable"), 22,
                             EnableAllItem, icon(QStyle::SP_DriveHDIcon));
  tbAutoSave->setMenu(pmAutoSave);
  tbAutoSave->setPopupMode(QToolButton::MenuButtonPopup);
  // The button only opens the Bayer menu, whose items run the commands.
  tbBayer = AddToolButton(QStringLiteral("tbBayer"), QStringLiteral("Bayer filter"), 27, nullptr,
                          icon(QStyle::SP_DesktopIcon));
  tbBayer->setMenu(pmBayer);
  tbBayer->setPopupMode(QToolButton::InstantPopup);
}

namespace {

// A status panel: its design width while the bar has room for it, never narrower than its text, so that
// a panel whose text has grown takes the room the others do not need.
class TStatusPanel : public QLabel {
 public:
  TStatusPanel(const QString& Text, int DesignWidth, QWidget* Parent) : QLabel(Text, Parent), DesignWidth_(DesignWidth) {}
  QSize sizeHint() const override {
    QSize hint = QLabel::sizeHint();
    hint.setWidth(std::max(hint.width(), DesignWidth_));
    return hint;
  }
  QSize minimumSizeHint() const override { return QLabel::sizeHint(); }

 private:
  int DesignWidth_;
};

}  // namespace

void TAcquireFormBase::BuildStatusBar() {
  static const struct {
    TStatusPanelName Name;
    const char* Text;
    int Width;
  } kPanels[] = {{kFrameRatePanel, "Frames:", 100},
                 {kOverrunPanel, "Overrun: 0", 100},
                 {kSurfaceViolationPanel, "Surface violated: 0", 140},
                 {kTriggerViolationPanel, "Trigger violation: 0", 140},
                 {kNotesPanel, "", 50}};
  static_assert(std::size(kPanels) == kStatusPanelCount);
  for (const auto& p : kPanels) {
    auto* panel = new TStatusPanel(QString::fromLatin1(p.Text), p.Width, statusBar());
    panel->setFrameShape(QFrame::StyledPanel);
    // The notes take the room the others leave.
    statusBar()->addWidget(panel, p.Name == kNotesPanel ? 1 : 0);
    StatusPanels.push_back(panel);
    PanelsByName_[p.Name] = panel;
  }
}

void TAcquireFormBase::BuildClient() {
  ScrollBox = new TFrameView(1, this);
  ScrollBox->setObjectName(QStringLiteral("ScrollBox"));
  kelMultiImageCtrl = ScrollBox->ImageCtrl();
  kelMultiImageCtrl->setObjectName(QStringLiteral("kelMultiImageCtrl"));
  kelMultiImageCtrl->SetBorderStyle(BS_SINGLE);
  kelRegion = new TkelRegion(kelMultiImageCtrl);
  kelRegion->setObjectName(QStringLiteral("kelRegion"));
  kelRegion->SetLinePen(QPen(Qt::red, 1, Qt::DotLine));
  kelRegion->SetAllowResize(true);
  kelRegion->hide();
  setCentralWidget(ScrollBox);
  // The viewport's size changes are the scroll box's resize events.
  ScrollBox->viewport()->installEventFilter(this);
  // An image that appears or goes away changes what the file commands can act on; the control also reports every
  // frame, which changes nothing the commands depend on. Only UpdateActions sets the Save item.
  connect(kelMultiImageCtrl, &TkelImageCtrl::OnChange, this, GuardedHandler(this, [this](auto&&...) {
            if (SaveItem->isEnabled() != HasImage()) UpdateActions();
          }));
}

// ---- small services -----------------------------------------------------------------------------------------

QLabel* TAcquireFormBase::StatusPanel(int Name) const {
  return Name >= 0 && Name < kStatusPanelCount ? PanelsByName_[Name] : nullptr;
}

void TAcquireFormBase::DeleteStatusPanel(int Name) {
  QLabel* panel = StatusPanel(Name);
  if (panel == nullptr) return;
  PanelsByName_[Name] = nullptr;
  StatusPanels.erase(std::find(StatusPanels.begin(), StatusPanels.end(), panel));
  statusBar()->removeWidget(panel);
  delete panel;
}

void TAcquireFormBase::SetToolButtonVisible(QToolButton* Button, bool Visible) {
  for (auto& [button, action] : ToolActions_)
    if (button == Button) action->setVisible(Visible);
}

bool TAcquireFormBase::ToolButtonVisible(QToolButton* Button) const {
  for (const auto& [button, action] : ToolActions_)
    if (button == Button) return action->isVisible();
  return false;
}

QAction* TAcquireFormBase::BayerItem(int Mode) const {
  switch (Mode) {
    case 0: return NoneBayerItem;
    case 1: return BlueGreenBayerItem;
    case 2: return GreenBlueBayerItem;
    case 3: return GreenRedBayerItem;
    case 4: return RedGreenBayerItem;
    default: return nullptr;
  }
}

int TAcquireFormBase::CheckedBayerMode() const {
  for (int mode = 1; mode <= 4; ++mode)
    if (BayerItem(mode)->isChecked()) return mode;
  return 0;
}

TkelImage* TAcquireFormBase::CurrentImage() { return kelMultiImageCtrl->GetImage(); }

void TAcquireFormBase::RestartFrameRate() {
  LastRateTime = LastFrameTime = CounterNow();
  FrameCount = 0;
}

int64_t TAcquireFormBase::CounterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

QString TAcquireFormBase::CaptionPrefix() const { return QStringLiteral("Brisvane: "); }

QString TAcquireFormBase::ProductName() const { return QStringLiteral("Brisvane"); }

void TAcquireFormBase::SelectCurrentChannel() {
  kelMultiCam->SetBoardIndex(BoardIndex);
  kelMultiCam->SetChannelIndex(ChannelIndex);
}

void TAcquireFormBase::Freeze() {
  if (LiveOn) SnapItemClick(tbSnap);
}

void TAcquireFormBase::StopIfNotIdle() {
  if (kelMultiCam->GetChannelState() != MC_STATE_IDLE) kelMultiCam->Stop();
}

void TAcquireFormBase::SettleAfterStop() {
  std::this_thread::sleep_for(std::chrono::milliseconds(StopSettleMs(kelMultiCam->GetExposure())));
}

// ---- settings -----------------------------------------------------------------------------------------------

void TAcquireFormBase::LoadWindowSettings() {
  TRegIniFile reg(HKEY_LOCAL_MACHINE);
  try {
    if (!reg.OpenKey(SettingsRootKey(), true)) return;
    StoredWindow.Load(reg);
  } catch (const Exception&) {
    // A store that cannot be read leaves the rest at the defaults.
  }
  const TWindowSettings& stored = StoredWindow;
  resize(std::max(100, stored.Width), std::max(100, stored.Height));
  // A position on no screen (a display since removed) would put the window out of reach; some platforms
  // place windows themselves.
  const QString platform = QGuiApplication::platformName();
  PlatformPlaces_ = platform == QLatin1String("offscreen") || platform.startsWith(QLatin1String("wayland"));
  if (!PlatformPlaces_ && QGuiApplication::screenAt(QPoint(stored.Left, stored.Top)) != nullptr)
    move(stored.Left, stored.Top);
  BayerMode = stored.Bayer;
  SavePath = QString::fromStdString(stored.Path);
  SaveFilterIndex = stored.Filter;
}

void TAcquireFormBase::SaveWindowSettings() {
  TWindowSettings values;
  values.Bayer = BayerMode;
  values.Left = x();
  values.Top = y();
  values.Width = width();
  values.Height = height();
  StoreWindowValues(values, TWindowSettings::kBayer | TWindowSettings::kSize |
                                (PlatformPlaces_ ? 0u : TWindowSettings::kPosition));
}

bool TAcquireFormBase::StoreWindowValues(const TWindowSettings& Values, unsigned Names) {
  return StoreSettings(SettingsRootKey(), true, [&](TRegIniFile& reg) { Values.Save(reg, Names); });
}

bool TAcquireFormBase::StoreSettings(const std::string& Key, bool CanCreate,
                                     const std::function<void(TRegIniFile&)>& Write) {
  std::string error;
  try {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    if (reg.OpenKey(Key, CanCreate)) {
      Write(reg);
      return true;
    }
    // A missing key that may not be created stores nothing, and is no failure.
    if (!CanCreate) return true;
    error = reg.LastError();
  } catch (const std::exception& e) {
    error = e.what();
  }
  DebugMarker("Settings not stored: " + error);
  if (SettingsFailureReported_) return false;
  SettingsFailureReported_ = true;
  // Posted: the command the setting belongs to finishes (and reports its own outcome) first.
  QMetaObject::invokeMethod(
      this, [this, reason = QString::fromStdString(error)] { Guarded(this, [&] { ReportSettingsFailure(reason); }); },
      Qt::QueuedConnection);
  return false;
}

void TAcquireFormBase::ReportSettingsFailure(const QString& Reason) {
  if (!isVisible()) return;
  ShowError(this, QStringLiteral("Your settings could not be stored; they apply until the window closes.\n") + Reason);
}

// ---- form ---------------------------------------------------------------------------------------------------

bool TAcquireFormBase::eventFilter(QObject* Watched, QEvent* Event) {
  if (Watched == this && Event->type() == QEvent::KeyPress) {
    auto* key = static_cast<QKeyEvent*>(Event);
    if (IsCommandKey(key->key(), key->modifiers()))
      Guarded(this, [&] { FormKeyDown(key->key(), key->modifiers()); });
  } else if (ScrollBox != nullptr && Watched == ScrollBox->viewport() && Event->type() == QEvent::Resize) {
    Guarded(this, [&] { ScrollBoxResize(); });
  }
  return QMainWindow::eventFilter(Watched, Event);
}

void TAcquireFormBase::changeEvent(QEvent* Event) {
  QMainWindow::changeEvent(Event);
  if (Event->type() == QEvent::ActivationChange && isActiveWindow()) Guarded(this, [&] { FormActivate(); });
}

void TAcquireFormBase::FormActivate() {}

void TAcquireFormBase::FormKeyDown(int Key, Qt::KeyboardModifiers Shift) {
  if (!IsCommandKey(Key, Shift)) return;
  switch (Key) {
    case Qt::Key_P: PrintItemClick(); break;
    case Qt::Key_R: PrintPreviewItemClick(); break;
    case Qt::Key_S: SaveItemClick(); break;
    case Qt::Key_X: ExitItemClick(); break;
    default: break;
  }
}

bool TAcquireFormBase::AppHelp(int Command, intptr_t, bool& CallHelp) {
  constexpr int kHelpContextCommand = 1;
  if (Command == kHelpContextCommand) {
    QWidget* focus = QApplication::focusWidget();
    const QVariant context = focus != nullptr ? focus->property(kHelpContext) : QVariant();
    SetHelpContext(this, context.isValid() ? context.toInt() : 1);
  }
  CallHelp = true;
  return true;
}

void TAcquireFormBase::ScrollBoxResize() {
  ScrollBox->UpdateScrollRanges();
  kelMultiImageCtrl->update();
}

// ---- acquisition component ----------------------------------------------------------------------------------

void TAcquireFormBase::kelMultiCamNeedImage(int32_t Board, int32_t Channel, int32_t ImageIndex, intptr_t&,
                                            TkelImage*& FrameImage) {
  BoardIndex = Board;
  ChannelIndex = Channel;
  if (ImageIndex != 0) {
    FrameImage = nullptr;  // one surface per channel
    return;
  }
  // The window has one surface: a channel that held it before cannot be shown any more, and the driver must not
  // go on writing into memory that is about to take another camera's shape.
  if (ImageHolder_ && *ImageHolder_ != std::pair(Board, Channel))
    kelMultiCam->CloseOtherChannel(ImageHolder_->first, ImageHolder_->second);
  ImageHolder_ = std::pair(Board, Channel);
  // Image 0 is the driver's surface, image 1 the picture the window shows (grabber/README.md, frame memory).
  FrameImage = ScrollBox->Image(0);
  ScrollBox->Picture();
  kelMultiImageCtrl->SetImageIndex(1);

  try {
    TChannelSettings stored;
    stored.AutoPath = (QCoreApplication::applicationDirPath() + QLatin1Char('/')).toStdString();
    if (stored.Load(Board, Channel)) {
      AutoSaveEnabled = stored.AutoSave;
      AutoSaveIndex = stored.AutoIndex;
      AutoSavePath = QString::fromStdString(stored.AutoPath);
      AutoSavePrefix = QString::fromStdString(stored.AutoPrefix);
    }
  } catch (const Exception&) {
  }
}

// ---- one road after every opening ---------------------------------------------------------------------------

void TAcquireFormBase::ChannelOpened(int32_t Board, int32_t Channel) {
  BoardIndex = Board;
  ChannelIndex = Channel;
  LastOpened_ = std::pair(Board, Channel);
  const TOpening opening = std::exchange(Opening_, TOpening{});
  const int32_t pattern = kelMultiCam->GetBayerPattern();
  int mode = 0;
  if (pattern != -1) mode = opening.CameraChanged ? BayerModeFromPattern(pattern) : ClampBayerMode(KeptBayerMode());
  ColourPattern = pattern != -1;
  ShowOpenedChannel(mode);
  ShowBoardCaption();
  if (opening.Chosen) {
    // Stored at once: an application that dies before the window closes must not take the choice with it.
    if (kelMultiCam->SaveSettings())
      StoreSettings(ChannelSettingsKey(Board, Channel), true,
                    [this, Board, Channel](TRegIniFile& reg) { kelMultiCam->SaveChannel(reg, Board, Channel); });
    StoreBayerMode(mode);
  }
  UpdateActions();
}

int TAcquireFormBase::KeptBayerMode() { return CheckedBayerMode(); }

void TAcquireFormBase::ShowOpenedChannel(int Mode) {
  ClickBayerItem(Mode);
  ScrollBox->ChannelShaped();
  ScrollBoxResize();
}

void TAcquireFormBase::StoreBayerMode(int Mode) {
  TWindowSettings values;
  values.Bayer = Mode;
  StoreWindowValues(values, TWindowSettings::kBayer);
}

void TAcquireFormBase::OpenChosenChannel(int32_t Board, uint32_t ChannelId, const std::string& ComPort,
                                         int32_t AutoCreate, bool CameraChanged) {
  Opening_ = TOpening{CameraChanged, true};
  // The choice belongs to this opening only, however it ends.
  struct TForget {
    TOpening& Opening;
    ~TForget() { Opening = TOpening{}; }
  } forget{Opening_};
  // The camera file tried: the component takes a refused one back out of the record.
  const size_t channel = static_cast<size_t>(ChannelIndexOf(ChannelId));
  const auto& records = kelMultiCam->Board(Board).Connects;
  const std::string camera = channel < records.size() ? records[channel].ConfigPath : std::string();
  const auto failed = [&](const std::string& why) {
    EMultiCamException failure("The " + kelMultiCam->OpeningFailure(Board, ChannelId, camera, why) +
                               ".\nChoose another channel with Config \u203A Select Board\u2026 or another camera "
                               "with Config \u203A Camera\u2026");
    ChosenChannelFailed();
    return failure;
  };
  try {
    kelMultiCam->OpenChannel(Board, ChannelId, ComPort, AutoCreate);
  } catch (const EMultiCamException& e) {
    throw failed(e.what());
  }
  // A camera file the driver refuses ends the opening without an exception, the channel left without a camera:
  // it is closed, and the user hears of it all the same.
  if (const int32_t status = kelMultiCam->LastStatus(); Opening_.Chosen && ChannelId != 0 && status != MC_OK) {
    kelMultiCam->CloseChannel(Board, ChannelIndexOf(ChannelId));
    throw failed(TkelMultiCam::StatusName(status));
  }
}

void TAcquireFormBase::ChosenChannelFailed() {
  // The window goes on with the channel it shows, when that one is still open.
  if (!ImageHolder_) return;
  const auto [board, channel] = *ImageHolder_;
  if (kelMultiCam->Board(board).Connects[static_cast<size_t>(channel)].ChannelHandle == 0) return;
  BoardIndex = board;
  ChannelIndex = channel;
  SelectCurrentChannel();
}

std::string TAcquireFormBase::OpenAutoChannels() {
  std::string failures;
  LastOpened_.reset();
  std::vector<TkelMultiCam::TRefusedCamera> refused;
  try {
    kelMultiCam->CreateAutoChannels(&refused);
  } catch (const Exception& e) {
    failures = e.what();
  }
  // A stored camera file the driver refuses leaves its channel without a camera: it is closed and told with
  // the others, as on the chosen road.
  for (const TkelMultiCam::TRefusedCamera& r : refused) {
    const uint32_t id = kelMultiCam->Board(r.Board).Connects[static_cast<size_t>(r.Channel)].ChannelId;
    kelMultiCam->CloseChannel(r.Board, r.Channel);
    if (!failures.empty()) failures += '\n';
    failures += "The stored " + kelMultiCam->OpeningFailure(r.Board, id, TkelMultiCam::StatusName(r.Status));
  }
  // The current channel is the last one that opened, also when a later one failed after it. In the data source
  // that later one took the window's only surface from it first: it opens again.
  if (LastOpened_) {
    const auto [board, channel] = *LastOpened_;
    const TkelMultiConnect& last = kelMultiCam->Board(board).Connects[static_cast<size_t>(channel)];
    if (last.ChannelHandle == 0 && last.ChannelId != 0) {
      try {
        kelMultiCam->OpenChannel(board, last.ChannelId, "", TkelMultiCam::kAutoCreateKept);
      } catch (const Exception& e) {
        failures += "\nThe stored " + kelMultiCam->OpeningFailure(board, last.ChannelId, e.what());
        kelMultiCam->CloseChannel(board, channel);
      }
    }
    BoardIndex = board;
    ChannelIndex = channel;
    SelectCurrentChannel();
  }
  return failures;
}

void TAcquireFormBase::kelMultiCamImageReady(int32_t, int32_t, intptr_t) {
  ++FrameCount;
  LastFrameTime = CounterNow();
  // Inside the hand-over: the driver waits, so the frame is read whole (grabber/README.md, frame memory).
  ScrollBox->ShowFrame(0);
  if (TkelImage* shown = kelMultiImageCtrl->GetImage()) shown->SetModified(true);
  ShowFrameRate();
}

void TAcquireFormBase::ShowFrameRate() {
  const double elapsed = static_cast<double>(LastFrameTime - LastRateTime) / static_cast<double>(CounterFrequency);
  if (elapsed >= 1.0) {
    if (QLabel* panel = StatusPanel(kFrameRatePanel)) panel->setText(FrameRateText(FrameCount, elapsed));
    RestartFrameRate();
  }
}

void TAcquireFormBase::kelMultiCamOverrun(int32_t ImageIndex, int32_t, intptr_t) {
  if (ImageIndex == 0) {
    ++OverrunCount;
    if (QLabel* p = StatusPanel(kOverrunPanel)) p->setText(QStringLiteral("Overrun: %1").arg(OverrunCount));
  } else {
    ++SurfaceViolationCount;
    if (QLabel* p = StatusPanel(kSurfaceViolationPanel))
      p->setText(QStringLiteral("Surface violated: %1").arg(SurfaceViolationCount));
  }
}

void TAcquireFormBase::kelMultiCamTrigViolate(int32_t, int32_t, intptr_t) {
  ++TrigViolationCount;
  if (QLabel* p = StatusPanel(kTriggerViolationPanel))
    p->setText(QStringLiteral("Trigger violation: %1").arg(TrigViolationCount));
}

void TAcquireFormBase::DetectBoard() {
  const std::string failures = OpenAutoChannels();
  SetUpForBoard();
  // Each stored channel opens or fails on its own; those that failed are told once, after the window is set up
  // for the others.
  if (!failures.empty()) ShowError(this, QString::fromStdString(failures));
}

void TAcquireFormBase::ShowBoardCaption() {
  const TBoardTypeTraits& board = BoardTypeTraits(kelMultiCam->GetBoardType(BoardIndex));
  if (board.Caption[0] == '\0') {
    setWindowTitle(CaptionPrefix() + QStringLiteral("No Board"));
    return;
  }
  setWindowTitle(CaptionPrefix() + QString::fromLatin1(board.Caption));
  UpdateActions();
}

void TAcquireFormBase::SetUpForBoard() {
  ShowBoardCaption();
  if (BoardTypeTraits(kelMultiCam->GetBoardType(BoardIndex)).Caption[0] == '\0') NoBoardFound();
}

void TAcquireFormBase::NoBoardFound() { ShowMessage(this, QString::fromUtf8(kNoBoardNotice)); }

// ---- File ---------------------------------------------------------------------------------------------------

void TAcquireFormBase::FileMenuClick() { UpdateActions(); }

bool TAcquireFormBase::HasImage() {
  const TkelImage* image = CurrentImage();
  return image != nullptr && !image->IsEmpty();
}

bool TAcquireFormBase::AutoSaveMarked() const { return AutoSaveAll; }

bool TAcquireFormBase::ShowsActualSize() { return kelMultiImageCtrl->GetScale() == 1.0; }

void TAcquireFormBase::UpdateActions() {
  const bool image = HasImage();
  for (QAction* item : {SaveItem, PrintItem, PrintPreviewItem}) item->setEnabled(image);
  const bool channel = HasChannel();
  for (QAction* item : {LiveItem, SnapItem, LiveAllItem, CameraItem, ExposureItem, COMPortItem})
    item->setEnabled(channel);
  const TBoardTypeTraits& board = BoardTypeTraits(kelMultiCam->GetBoardType(BoardIndex));
  TriggerItem->setEnabled(channel && board.Trigger);
  GainOffsetItem->setEnabled(board.GainOffset);
  VideoFilterItem->setEnabled(board.VideoFilter);
  ConvenientCamItem->setEnabled(SvsLibraryLoaded());
  tbBayer->setEnabled(channel && ColourPattern);

  LiveItem->setChecked(LiveOn);
  LiveAllItem->setChecked(LiveAllOn);
  ActualSizeItem->setChecked(ShowsActualSize());
  for (int mode = 0; mode <= 4; ++mode) BayerItem(mode)->setChecked(mode == BayerMode);
  LiveonEnterItem->setChecked(LiveOnEnter);
  ExitonSnapItem->setChecked(ExitOnSnap);
  EnableAllItem->setChecked(AutoSaveMarked());
}

TkelSaveDialog& TAcquireFormBase::SaveDialog() {
  if (kelSaveDialog == nullptr) {
    kelSaveDialog = new TkelSaveDialog(this);
    kelSaveDialog->setObjectName(QStringLiteral("kelSaveDialog"));
    kelSaveDialog->SetFilter(QString::fromStdString(SaveDialogFilter()));
    connect(kelSaveDialog, &TkelSaveDialog::OnTypeChange, this,
            GuardedHandler(this, [this](TkelSaveDialog*) { kelSaveDialogTypeChange(); }));
    connect(kelSaveDialog, &TkelSaveDialog::OnOptionClick, this,
            GuardedHandler(this, [this](TkelSaveDialog*) { kelSaveDialogOptionClick(); }));
    // A stored position without an entry would save in a format nothing can write.
    kelSaveDialog->SetInitialDir(SavePath);
    kelSaveDialog->SetFilterIndex(ClampSaveFilterIndex(SaveFilterIndex));
  }
  return *kelSaveDialog;
}

void TAcquireFormBase::SaveItemClick() {
  TkelImage* image = CurrentImage();
  if (image == nullptr) return;
  image->SetCompression(0);
  if (image->IsEmpty()) return;
  TkelSaveDialog& dialog = SaveDialog();
  dialog.SetFileName(QString());
  kelSaveDialogTypeChange();
  SaveCompression = image->Compression();
  SaveQuality = image->Quality();
  SaveInterlaced = image->Interlaced();
  SaveOptionsFormat = FF_UNKNOWN;
  const uint8_t ownCompression = SaveCompression, ownInterlaced = SaveInterlaced;
  const uint16_t ownQuality = SaveQuality;
  if (!dialog.Execute()) return;

  // Only the file's own name is lowered: the folders keep their case on a case-sensitive file system.
  QString name = LowerCaseFileName(dialog.FileName());
  SavePath = ExtractFileDir(name);
  SaveFilterIndex = dialog.FilterIndex();
  dialog.SetInitialDir(SavePath);
  TWindowSettings chosen;
  chosen.Path = SavePath.toStdString();
  chosen.Filter = SaveFilterIndex;
  StoreWindowValues(chosen, TWindowSettings::kPath | TWindowSettings::kFilter);
  // The chosen type decides the format, whatever extension was typed.
  name = ChangeFileExt(name, QLatin1Char('.') + dialog.DefaultExt());
  // The final name may differ from the one the dialog saw: confirm overwriting it here.
  if (QFileInfo::exists(name) &&
      AskQuestion(this, QStringLiteral("%1 already exists.\nDo you want to replace it?").arg(name),
                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No) != QMessageBox::Yes)
    return;

  bool raised = false;
  {
    TBusyCursor busy;
    const bool chosenForThisType =
        SaveOptionsFormat == FF_UNKNOWN ||
        SaveOptionsFormat == ImageFileMgr().FormatFromExtension(("." + dialog.DefaultExt()).toStdString());
    image->SetCompression(chosenForThisType ? SaveCompression : ownCompression);
    image->SetInterlaced(chosenForThisType ? SaveInterlaced : ownInterlaced);
    image->SetQuality(chosenForThisType ? SaveQuality : ownQuality);
    try {
      SaveToFile(*image, name.toStdString());
    } catch (const std::exception&) {
      // The manager keeps the error code of a save that raised; it is reported below.
      if (ImageFileMgr().LastError() == 0) throw;
      raised = true;
    }
  }
  // A save, not a read: the user hears that it failed, on which file, and the system's reason.
  if (ImageFileMgr().LastError() != 0 || raised)
    ShowWarning(this, QString::fromStdString(SaveFailureText(name.toStdString())));
}

void TAcquireFormBase::kelSaveDialogTypeChange() {
  TkelSaveDialog& dialog = SaveDialog();
  TkelImage* image = CurrentImage();
  const TkelSaveType type = SaveTypeAt(dialog.FilterIndex(), image != nullptr ? image->GetImageFormat() : IF_UNKNOWN);
  dialog.SetDefaultExt(type.Extension);
  dialog.SetOptionEnabled(type.OptionEnabled);
}

void TAcquireFormBase::kelSaveDialogOptionClick() {
  kelSaveDialogTypeChange();
  const TkelFileFormat format =
      ImageFileMgr().FormatFromExtension(("." + SaveDialog().DefaultExt()).toStdString());
  // Above the save dialog while it is open.
  QWidget* owner = kelSaveDialog->isVisible() ? static_cast<QWidget*>(kelSaveDialog) : this;
  TFormFileCompress options(owner);
  options.SetCompression(SaveCompression);
  options.SetInterlaced(SaveInterlaced != 0);
  options.SetQuality(SaveQuality);
  options.SetupCompression(CurrentImage(), format);
  if (options.ShowModal() != QDialog::Accepted) return;
  SaveCompression = options.Compression();
  SaveInterlaced = options.Interlaced() ? 1 : 0;
  SaveQuality = static_cast<uint16_t>(options.Quality());
  SaveOptionsFormat = format;
}

void TAcquireFormBase::PrintItemClick() {
  TkelImage* image = CurrentImage();
  // Nothing shown: no blank sheet.
  if (image == nullptr || image->IsEmpty()) return;
  if (!ExecutePrintDialog(this)) return;
  TkelPrinter printer;
  printer.SetImageCenter(true);
  printer.SetImageFitToPage(true);
  printer.SetCopies(PlatformPrinter().Copies());
  printer.SetCollate(PlatformPrinter().CollateCopies());
  printer.GetPage(printer.NewPage())->Assign(image);
  printer.Print();
}

void TAcquireFormBase::PrinterSetupItemClick() {
  TPrinterSetupDialog setup(this);
  setup.Execute();
}

void TAcquireFormBase::PrintPreviewItemClick() {
  TkelImage* image = CurrentImage();
  if (image == nullptr || image->IsEmpty()) return;
  TFormPrintPreview preview(this);
  // The preview gets a copy: the shown image goes on changing with every frame.
  preview.kelPrinter->GetPage(preview.kelPrinter->NewPage())->Assign(image);
  preview.Execute();
}

void TAcquireFormBase::ExitItemClick() { close(); }

// ---- View, Live, Snap ---------------------------------------------------------------------------------------

void TAcquireFormBase::ViewMenuClick() { UpdateActions(); }

void TAcquireFormBase::ActualSizeItemClick() {
  kelMultiImageCtrl->SetScaleToFit(false);
  kelMultiImageCtrl->SetScale(1.0);
  ScrollBoxResize();
}

void TAcquireFormBase::FitToWindowItemClick() {
  kelMultiImageCtrl->SetScaleToFit(true);
  ScrollBoxResize();
}

void TAcquireFormBase::LiveItemClick(QObject*) {
  TBusyCursor busy;
  // A channel that is live stops, whatever the mark said.
  LiveOn = !LiveOn && !kelMultiCam->IsLive();
  if (LiveOn) {
    try {
      kelMultiCam->Live();
    } catch (...) {
      // A channel that did not start is not live: the button must not say it is.
      LiveOn = false;
      UpdateActions();
      throw;
    }
    RestartFrameRate();
  } else {
    kelMultiCam->Stop();
    SettleAfterStop();
  }
  UpdateActions();
}

void TAcquireFormBase::SnapItemClick(QObject* Sender) {
  if (LiveOn) {
    LiveItemClick(Sender);
    return;
  }
  TBusyCursor busy;
  RestartFrameRate();
  kelMultiCam->Snap();
  SettleAfterStop();
}

// ---- Bayer --------------------------------------------------------------------------------------------------

void TAcquireFormBase::PrepareBayer() { UpdateActions(); }

void TAcquireFormBase::UseBayerMode(int Mode) {
  BayerMode = Mode;
  UpdateActions();
  // Without a channel there is nothing to convert: the checked mode applies when one opens (ChannelOpened).
  if (kelMultiImageCtrl->GetImageAt(0) == nullptr) return;
  ScrollBox->SetBayerMode(Mode);
  // The picture follows the checked mode at once while the channel stands still, so that what is shown, saved and
  // transferred is what the menu says; else with the next frame, since the driver may be writing into image 0 now.
  if (!kelMultiCam->IsLive() && kelMultiCam->GetChannelState() == MC_STATE_IDLE) ScrollBox->ShowStillFrame();
  kelMultiImageCtrl->update();
}

void TAcquireFormBase::NoneBayerItemClick() { UseBayerMode(0); }
void TAcquireFormBase::BlueGreenBayerItemClick() { UseBayerMode(1); }
void TAcquireFormBase::GreenBlueBayerItemClick() { UseBayerMode(2); }
void TAcquireFormBase::GreenRedBayerItemClick() { UseBayerMode(3); }
void TAcquireFormBase::RedGreenBayerItemClick() { UseBayerMode(4); }

void TAcquireFormBase::ClickBayerItem(int Mode) {
  switch (Mode) {
    case 0: NoneBayerItemClick(); break;
    case 1: BlueGreenBayerItemClick(); break;
    case 2: GreenBlueBayerItemClick(); break;
    case 3: GreenRedBayerItemClick(); break;
    case 4: RedGreenBayerItemClick(); break;
    default: break;
  }
}

// ---- Config -------------------------------------------------------------------------------------------------

void TAcquireFormBase::ConfigMenuClick() { UpdateActions(); }

void TAcquireFormBase::SelectBoardItemClick() {
  Freeze();
  TFormOpenBoard board(this);
  board.SetMultiCam(kelMultiCam);
  if (DialogFactory().Execute(board) != QDialog::Accepted) return;
  BoardIndex = board.GetBoardIndex();
  ChannelIndex = ChannelIndexOf(board.GetChannelId());
  SelectCurrentChannel();
  StopIfNotIdle();
  kelMultiCam->CloseChannel(BoardIndex, ChannelIndex);
  const std::string before = kelMultiCam->GetConfigPath();
  {
    TFormCamera camera(this);
    camera.SetBoardType(kelMultiCam->GetBoardType(BoardIndex));
    camera.SetCameraFile(before);
    if (DialogFactory().Execute(camera) == QDialog::Accepted) kelMultiCam->SetConfigPath(camera.GetCameraFile());
  }
  OpenChosenChannel(BoardIndex, board.GetChannelId(), board.GetComPort(),
                    board.GetAutoCreate() ? TkelMultiCam::kAutoCreateOn : TkelMultiCam::kAutoCreateOff,
                    kelMultiCam->GetConfigPath() != before);
}

void TAcquireFormBase::CameraItemClick() {
  std::optional<TBusyCursor> busy(std::in_place);
  Freeze();
  SelectCurrentChannel();
  StopIfNotIdle();
  const std::string before = kelMultiCam->GetConfigPath();
  TFormCamera camera(this);
  camera.SetBoardType(kelMultiCam->GetBoardType(BoardIndex));
  camera.SetCameraFile(before);
  busy.reset();
  if (DialogFactory().Execute(camera) != QDialog::Accepted) return;
  kelMultiCam->CloseChannel(BoardIndex, ChannelIndex);
  kelMultiCam->SetConfigPath(camera.GetCameraFile());
  OpenChosenChannel(BoardIndex, kelMultiCam->GetChannelId(), "", TkelMultiCam::kAutoCreateKept,
                    kelMultiCam->GetConfigPath() != before);
}

void TAcquireFormBase::COMPortItemClick() {
  TFormComPort dialog(this);
  std::string port;
  kelMultiCam->GetComPort(BoardIndex, ChannelIndex, port);
  dialog.SetPortName(port);
  if (DialogFactory().Execute(dialog) == QDialog::Accepted)
    kelMultiCam->SetComPort(BoardIndex, ChannelIndex, dialog.GetPortName());
}

void TAcquireFormBase::GainOffsetItemClick() {
  SelectCurrentChannel();
  if (FormGainOffset == nullptr) {
    FormGainOffset = new TFormGainOffset(this);
    FormGainOffset->Attach(kelMultiCam);
  }
  DialogFactory().Show(*FormGainOffset);
}

void TAcquireFormBase::ExposureItemClick() {
  SelectCurrentChannel();
  if (FormExposure == nullptr) {
    FormExposure = new TFormExposure(this);
    FormExposure->Attach(kelMultiCam);
  }
  DialogFactory().Show(*FormExposure);
}

void TAcquireFormBase::TriggerItemClick() {
  Freeze();
  SelectCurrentChannel();
  StopIfNotIdle();
  TFormTrigger trigger(this);
  trigger.SetMultiCam(kelMultiCam);
  trigger.SetBoardType(kelMultiCam->GetBoardType(BoardIndex));
  trigger.SetControl(kelMultiCam->GetTrigCtrl());
  trigger.SetDelay(kelMultiCam->GetTrigDelay());
  trigger.SetEdge(kelMultiCam->GetTrigEdge());
  trigger.SetFilter(kelMultiCam->GetTrigFilter());
  trigger.SetLine(kelMultiCam->GetTrigLine());
  trigger.SetMode(kelMultiCam->GetTrigMode());
  trigger.SetNextDelay(kelMultiCam->GetTrigNextDelay());
  trigger.SetNextMode(kelMultiCam->GetTrigNextMode());
  if (DialogFactory().Execute(trigger) != QDialog::Accepted) return;
  kelMultiCam->SetTrigCtrl(trigger.GetControl());
  kelMultiCam->SetTrigDelay(trigger.GetDelay());
  kelMultiCam->SetTrigEdge(trigger.GetEdge());
  kelMultiCam->SetTrigFilter(trigger.GetFilter());
  kelMultiCam->SetTrigLine(trigger.GetLine());
  kelMultiCam->SetTrigMode(trigger.GetMode());
  kelMultiCam->SetTrigNextDelay(trigger.GetNextDelay());
  kelMultiCam->SetTrigNextMode(trigger.GetNextMode());
  kelMultiCam->ApplyTrigger();
}

void TAcquireFormBase::AutosaveItemClick() {
  TFormAutoSave dialog(this);
  dialog.SetAutoSaveEnabled(AutoSaveEnabled);
  dialog.SetStartIndex(static_cast<int32_t>(AutoSaveIndex));
  dialog.SetDirectory(AutoSavePath.toStdString());
  dialog.SetPrefix(AutoSavePrefix.toStdString());
  if (DialogFactory().Execute(dialog) != QDialog::Accepted) return;
  AutoSaveEnabled = dialog.GetAutoSaveEnabled();
  AutoSaveIndex = dialog.GetStartIndex();
  AutoSavePath = QString::fromStdString(dialog.GetDirectory());
  AutoSavePrefix = QString::fromStdString(dialog.GetPrefix());
  TChannelSettings chosen;
  chosen.AutoSave = AutoSaveEnabled;
  chosen.AutoIndex = AutoSaveIndex;
  chosen.AutoPath = AutoSavePath.toStdString();
  chosen.AutoPrefix = AutoSavePrefix.toStdString();
  StoreSettings(ChannelSettingsKey(BoardIndex, ChannelIndex), false,
                [&chosen](TRegIniFile& reg) { chosen.Save(reg, TChannelSettings::kAutoSaveDialog); });
  pmAutoSavePopup();
}

void TAcquireFormBase::LiveonEnterItemClick() {
  LiveOnEnter = !LiveOnEnter;
  UpdateActions();
  TWindowSettings chosen;
  chosen.LiveOnEnter = LiveOnEnter;
  StoreWindowValues(chosen, TWindowSettings::kLiveOnEnter);
}

void TAcquireFormBase::ExitonSnapItemClick() {
  ExitOnSnap = !ExitOnSnap;
  UpdateActions();
  TWindowSettings chosen;
  chosen.ExitOnSnap = ExitOnSnap;
  StoreWindowValues(chosen, TWindowSettings::kExitOnSnap);
}

void TAcquireFormBase::ConvenientCamItemClick() {
  if (!SvsLibraryLoaded()) return;
  if (FormSVSCamera == nullptr) FormSVSCamera = new TFormSVSCamera(this);
  FormSVSCamera->SetMultiCam(kelMultiCam);
  std::string port;
  kelMultiCam->GetComPort(BoardIndex, ChannelIndex, port);
  FormSVSCamera->SetPortName(port);
  DialogFactory().Show(*FormSVSCamera);
}

// ---- Help, auto-save pop-up ---------------------------------------------------------------------------------

void TAcquireFormBase::HelpItemClick() {
  bool callHelp = false;
  AppHelp(1, 1, callHelp);
  if (HelpFile.isEmpty() || !DialogFactory().OpenHelpFile(HelpFile))
    ShowMessage(this, QStringLiteral("No help is installed for %1.").arg(ProductName()));
}

void TAcquireFormBase::AboutItemClick() {
  TFormAbout about(this, ProductName());
  DialogFactory().Execute(about);
}

void TAcquireFormBase::EnableAllItemClick() {
  AutoSaveAll = !AutoSaveAll;
  UpdateActions();
}
