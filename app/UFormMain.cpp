#include "app/UFormMain.h"

#include <QAction>
#include <QCloseEvent>
#include <QLabel>
#include <QMdiArea>
#include <QMdiSubWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScrollArea>
#include <QScrollBar>
#include <QShowEvent>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QToolButton>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>

#include "app/UFormChild.h"
#include "grabber/MCParams.h"
#include "grabber/MultiCam.h"
#include "grabber/kelChannelSettings.h"
#include "grabber/kelMultiCam.h"
#include "image/kelImageCtrl.h"
#include "image/kelRegion.h"
#include "platform/registry.h"
#include "ui/UAutoSave.h"
#include "ui/UDialogFactory.h"
#include "ui/uWindowServices.h"

namespace {

// "Enable All", "Reset Index" and the separator stay; the children's items follow them.
constexpr int kAutoSaveFixedItems = 3;
// Files written this long before the user agreed to replace the old ones are kept all the same: a file's
// time comes from a coarser clock, and a file just written may belong to a run going on.
constexpr std::chrono::seconds kReplaceMargin{1};

// What the settings store had to tell while the program started (a damaged store set aside, or one that
// cannot be read), in one box.
void ShowStoreNotices(QWidget* Parent) {
  QStringList notices;
  for (const std::string& notice : TakeRegistryNotices()) notices << QString::fromStdString(notice);
  if (!notices.isEmpty()) ShowError(Parent, notices.join(QStringLiteral("\n\n")));
}

}  // namespace

namespace lumora {

std::vector<QRect> CascadeRects(QSize Area, const std::vector<QSize>& Wanted, int Step) {
  std::vector<QRect> rects;
  QPoint place(0, 0);
  for (const QSize& wanted : Wanted) {
    if (place.x() > Area.width() / 2 || place.y() > Area.height() / 2) place = QPoint(0, 0);
    const QSize room(Area.width() - place.x(), Area.height() - place.y());
    rects.emplace_back(place, wanted.boundedTo(room));
    place += QPoint(Step, Step);
  }
  return rects;
}

std::vector<QRect> TileVerticalRects(QSize Area, int Count) {
  std::vector<QRect> rects;
  if (Count <= 0) return rects;
  const int width = Area.width() / Count, extra = Area.width() % Count;
  int left = 0;
  for (int i = 0; i < Count; ++i) {
    const int w = width + (i < extra ? 1 : 0);
    rects.emplace_back(left, 0, w, Area.height());
    left += w;
  }
  return rects;
}

}  // namespace lumora

// ---- creation and destruction -------------------------------------------------------------------------------

TFormMain::TFormMain(QWidget* Parent) : TAcquireFormBase(Parent) {
  DriverOpened_ = true;
  // The form's own scroll box, image control and region stay hidden and unused: the document area
  // takes their place.
  if (QWidget* scrollBox = takeCentralWidget()) {
    scrollBox->setParent(this);
    scrollBox->hide();
  }
  MdiArea = new QMdiArea(this);
  MdiArea->setObjectName(QStringLiteral("MdiArea"));
  MdiArea->setActivationOrder(QMdiArea::CreationOrder);
  // A window that reaches past the area's edge can be scrolled into view.
  MdiArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  MdiArea->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setCentralWidget(MdiArea);
  WorkspaceNotice = NewNoticeLabel(MdiArea->viewport(), QStringLiteral("WorkspaceNotice"));
  // The notice covers the workspace; the windows, which the area places itself, are no part of the layout.
  (new QVBoxLayout(MdiArea->viewport()))->addWidget(WorkspaceNotice);
  connect(MdiArea, &QMdiArea::subWindowActivated, this, GuardedHandler(this, [this](QMdiSubWindow* sub) {
            if (auto* child = sub ? qobject_cast<TFormChild*>(sub->widget()) : nullptr) child->FormActivate();
          }));
  try {
    kelMultiCam->OpenDriver();
  } catch (const Exception& e) {
    DriverOpened_ = false;
    ShowError(this, QString::fromStdString(e.what()));
  }

  LiveonEnterItem->setVisible(false);
  ExitonSnapItem->setVisible(false);
  setWindowTitle(CaptionPrefix());
  ExitItem->setText(QStringLiteral("E&xit"));
  tbExit->setToolTip(QStringLiteral("Close Lumora"));

  BayerMode = 0;
  kelMultiImageCtrl->SetScaleToFit(false);
  kelMultiImageCtrl->SetScale(1.0);
  LoadWindowSettings();
  // The stored mode is handed to the active child at activation; no item is clicked here.
  BayerMode = ClampBayerMode(BayerMode);
  RestartFrameRate();

  OverrunCount = SurfaceViolationCount = TrigViolationCount = 0;
  kelRegion->hide();

  // Shown here, unlike in the data source.
  WindowMenu->menuAction()->setVisible(true);
  AutosaveItem->setVisible(true);
  SetToolButtonVisible(tbLiveAll, true);
  ToolButton1->setVisible(true);
  SetToolButtonVisible(tbAutoSave, true);
  connect(WindowMenu, &QMenu::aboutToShow, this, GuardedHandler(this, [this] { WindowMenuPopup(); }));

  bool canClose = true;
  ClearActiveChild(this, canClose);
}

TFormMain::~TFormMain() {
  TDebugMarkerScope marker("FormDestroy");
  // Qt would free the component before the document area; the children must go first, while the
  // component they write to and close their channels on still exists.
  DeleteChildren();
}

void TFormMain::DeleteChildren() {
  if (!MdiArea) return;
  for (QMdiSubWindow* sub : MdiArea->subWindowList(QMdiArea::CreationOrder)) delete sub;
}

QString TFormMain::CaptionPrefix() const { return QStringLiteral("Lumora: "); }

QString TFormMain::ProductName() const { return QStringLiteral("Lumora"); }

// ---- children -----------------------------------------------------------------------------------------------

std::vector<TFormChild*> TFormMain::Children() const {
  std::vector<TFormChild*> children;
  for (QMdiSubWindow* sub : MdiArea->subWindowList(QMdiArea::CreationOrder)) {
    // A closed window waits for its deletion hidden: it is no longer one of the children.
    if (sub->isHidden() && sub->testAttribute(Qt::WA_WState_ExplicitShowHide)) continue;
    if (auto* child = qobject_cast<TFormChild*>(sub->widget())) children.push_back(child);
  }
  return children;
}

TFormChild* TFormMain::FindChild(int32_t Board, int32_t Channel) const {
  for (TFormChild* child : Children())
    if (child->BoardIndex == Board && child->ChannelIndex == Channel) return child;
  return nullptr;
}

intptr_t TFormMain::ChildContext(int32_t Board, int32_t Channel) {
  return ((static_cast<intptr_t>(Board & 0xFF) << 8) | (Channel & 0xFF)) + 1;
}

void TFormMain::ReleaseMenuKeys(QMdiSubWindow* Sub) const {
  // The keys the menus show must do what they show: a child window's own items (its close item takes
  // the platform's close keys, Ctrl+W among them) give up any of them. Closing stays on the title bar
  // and the system menu.
  QList<QKeySequence> menuKeys;
  std::vector<const QMenu*> menus;
  for (const QAction* item : menuBar()->actions()) {
    menuKeys += item->shortcuts();
    if (item->menu()) menus.push_back(item->menu());
  }
  for (size_t i = 0; i < menus.size(); ++i)
    for (const QAction* item : menus[i]->actions()) {
      menuKeys += item->shortcuts();
      if (item->menu()) menus.push_back(item->menu());
    }
  QMenu* system = Sub->systemMenu();
  if (!system) return;
  for (QAction* item : system->actions()) {
    QList<QKeySequence> keys = item->shortcuts();
    keys.removeIf([&](const QKeySequence& key) { return menuKeys.contains(key); });
    if (keys != item->shortcuts()) item->setShortcuts(keys);
  }
}

QMdiSubWindow* TFormMain::SubWindowOf(const TFormChild* Child) const {
  return Child ? qobject_cast<QMdiSubWindow*>(Child->parentWidget()) : nullptr;
}

void TFormMain::SelectChannelOf(const TFormChild* Child) {
  kelMultiCam->SetBoardIndex(Child->BoardIndex);
  kelMultiCam->SetChannelIndex(Child->ChannelIndex);
}

void TFormMain::ChildActivated(TFormChild* Child) {
  ActiveChild = Child;
  UpdateWorkspaceNotice();
  if (!Child) {
    ColourPattern = false;
    UpdateActions();
    return;
  }
  BoardIndex = Child->BoardIndex;
  ChannelIndex = Child->ChannelIndex;
  SelectCurrentChannel();
  LiveOn = kelMultiCam->IsLive();
  ColourPattern = kelMultiCam->GetBayerPattern() != -1;
  // The menu shows the child's own mode: None for a camera without a colour pattern.
  BayerMode = Child->GetBayerMode();
  UpdateActions();
}

void TFormMain::ClearActiveChild(QObject*, bool&) {
  ActiveChild = nullptr;
  LiveOn = false;
  ColourPattern = false;
  UpdateActions();
  // A window that closes is still there until its close has ended.
  QTimer::singleShot(0, this, GuardedHandler(this, [this] { UpdateWorkspaceNotice(); }));
}

void TFormMain::UpdateWorkspaceNotice() {
  QString why;
  if (BoardsDetected) {
    if (BoardTypeTraits(kelMultiCam->GetBoardType(BoardIndex)).Caption[0] == '\0')
      why = QString::fromUtf8(kNoBoardNotice);
    else if (Children().empty())
      why = QString::fromUtf8(kNoChannelNotice);
  }
  WorkspaceNotice->setText(why);
  WorkspaceNotice->setVisible(!why.isEmpty());
}

bool TFormMain::ChannelIsLive(const TFormChild* Child) {
  SelectChannelOf(Child);
  const bool live = kelMultiCam->IsLive();
  SelectCurrentChannel();
  return live;
}

bool TFormMain::ChannelStandsStill(const TFormChild* Child) {
  SelectChannelOf(Child);
  const bool still = !kelMultiCam->IsLive() && kelMultiCam->GetChannelState() == MC_STATE_IDLE;
  SelectCurrentChannel();
  return still;
}

void TFormMain::SyncAutoIndex() {
  int64_t highest = 0;
  const auto children = Children();
  for (const TFormChild* child : children) highest = std::max(highest, child->LastIndex);
  // A number never goes back: after a restart the last numbers start at 0, the stored next ones do not.
  for (TFormChild* child : children) child->AutoIndex = std::max(child->NextAutoIndex(), highest + 1);
}

void TFormMain::TellAutoSaveFailure(const QString& File, const QString& Reason) {
  const QString text = QStringLiteral("Auto save could not write %1: %2.\nThe frames that cannot be saved are counted "
                                      "in the status bar.")
                           .arg(File, Reason);
  // Raised inside the frame's hand-over, which a box must not hold up: told after it.
  QMetaObject::invokeMethod(
      this, [this, text] { Guarded(this, [&] { ShowWarning(this, text); }); }, Qt::QueuedConnection);
}

void TFormMain::CountAutoSaveFailure() {
  ++AutoSaveFailures_;
  if (QLabel* panel = StatusPanel(kNotesPanel))
    panel->setText(QStringLiteral("Auto save failed: %1").arg(AutoSaveFailures_));
}

// ---- activation and board detection -------------------------------------------------------------------------

void TFormMain::showEvent(QShowEvent* Event) {
  TAcquireFormBase::showEvent(Event);
  // Some window managers never activate a new window: the first show detects the boards as well, once
  // the window has its size.
  if (!BoardsDetected)
    QTimer::singleShot(0, this, GuardedHandler(this, [this] {
                         if (!BoardsDetected) RunDetection();
                       }));
}

void TFormMain::RunDetection() {
  BoardsDetected = true;
  Guarded(this, [this] { DetectBoard(); });
  Guarded(this, [this] { ShowStoreNotices(this); });
}

void TFormMain::FormActivate() {
  if (!BoardsDetected) RunDetection();
  ClickBayerItem(BayerMode);
}

void TFormMain::DetectBoard() {
  const std::string failures = OpenAutoChannels();
  SetUpForBoard();
  if (BoardTypeTraits(kelMultiCam->GetBoardType(BoardIndex)).Caption[0] == '\0') {
    bool canClose = true;
    ClearActiveChild(this, canClose);
  }
  pmAutoSavePopup();
  UpdateWorkspaceNotice();
  // Stored channels that did not open are told once the windows of those that did are set up.
  if (!failures.empty()) ShowError(this, QString::fromStdString(failures));
}

// ---- the acquisition component ------------------------------------------------------------------------------

int TFormMain::KeptBayerMode() {
  const TFormChild* child = FindChild(BoardIndex, ChannelIndex);
  return child ? child->GetBayerMode() : 0;
}

void TFormMain::ShowOpenedChannel(int Mode) {
  TFormChild* child = FindChild(BoardIndex, ChannelIndex);
  if (!child) return;
  child->SetBayerMode(Mode);
  // Also for the same mode on a camera of another size.
  child->ChannelShaped();
  // Also when the channel opens again in its window, with another camera perhaps: the caption, the Window menu
  // and the auto-save menu name the camera the channel has now.
  std::string connector;
  kelMultiCam->GetConnectorName(connector);
  const QString caption = QString::fromStdString(lumora::ChildCaption(kelMultiCam->GetConfigPath(), connector));
  if (child->windowTitle() != caption) {
    child->setWindowTitle(caption);
    pmAutoSavePopup();
  }
  // The window shown active is the one the commands act on: an opening in a window behind the active one
  // would otherwise leave the highlight, and a click on it, with the other.
  if (QMdiSubWindow* sub = SubWindowOf(child)) MdiArea->setActiveSubWindow(sub);
  ChildActivated(child);
}

void TFormMain::ChosenChannelFailed() {
  // The commands act on the active window's channel again.
  if (ActiveChild) ChildActivated(ActiveChild);
}

void TFormMain::StoreBayerMode(int Mode) {
  TChannelSettings chosen;
  chosen.BayerMode = Mode;
  if (StoreSettings(ChannelSettingsKey(BoardIndex, ChannelIndex), true,
                    [&chosen](TRegIniFile& reg) { chosen.Save(reg, TChannelSettings::kBayerMode); }))
    if (TFormChild* child = FindChild(BoardIndex, ChannelIndex)) child->StoredValues.BayerMode = Mode;
}

void TFormMain::kelMultiCamNeedImage(int32_t Board, int32_t Channel, int32_t ImageIndex, intptr_t& Context,
                                     TkelImage*& FrameImage) {
  BoardIndex = Board;
  ChannelIndex = Channel;
  if (ImageIndex >= TFormChild::kSurfaceCount) {
    FrameImage = nullptr;
    return;
  }
  TFormChild* child = FindChild(Board, Channel);
  if (!child) {
    child = new TFormChild;
    child->StoredValuesPending = true;
    child->OnChildCloseQuery = [this](QObject* sender, bool& canClose) { ClearActiveChild(sender, canClose); };
    child->OnChildActivate = [this](TFormChild* c) { ChildActivated(c); };
    child->OnAutoSaveFailure = [this](TFormChild*) { CountAutoSaveFailure(); };
    child->OnAutoSaveSeriesFailure = [this](TFormChild*, const std::string& file, const std::string& reason) {
      TellAutoSaveFailure(QString::fromStdString(file), QString::fromStdString(reason));
    };
    child->BoardIndex = Board;
    child->ChannelIndex = Channel;
    child->MultiCam = kelMultiCam;
    child->MainClient = MdiArea->viewport();
    QMdiSubWindow* sub = MdiArea->addSubWindow(child);
    sub->setAttribute(Qt::WA_DeleteOnClose);
    ReleaseMenuKeys(sub);
    sub->show();
  }
  ActiveChild = child;
  Context = ChildContext(Board, Channel);
  FrameImage = child->GetFrameImage(ImageIndex);
  // The stored values are the window's start: a channel opening again in its window (Camera, Select Board)
  // keeps what the user set since (auto save from the tool bar, the numbers saved), which the store lacks.
  if (ImageIndex != TFormChild::kSurfaceCount - 1 || !child->StoredValuesPending) return;

  try {
    TChannelSettings stored;
    stored.AutoPath = lumora::DefaultAutoPath();
    if (stored.Load(Board, Channel)) {
      child->AutoSave = stored.AutoSave;
      child->AutoIndex = stored.AutoIndex;
      child->SetAutoPath(stored.AutoPath);
      child->AutoPrefix = stored.AutoPrefix;
      child->SetBayerMode(static_cast<uint8_t>(ClampBayerMode(stored.BayerMode)));
      child->StoredValues = stored;
      child->StoredValuesPending = false;
      if (child->OnChildActivate) child->OnChildActivate(child);
    } else {
      child->StoredValuesPending = false;
    }
  } catch (const Exception&) {
    // The child keeps the values of its creation.
  }
}

void TFormMain::kelMultiCamImageReady(int32_t ImageIndex, int32_t Count, intptr_t Context) {
  ++FrameCount;
  LastFrameTime = CounterNow();
  TFormChild* target = nullptr;
  for (TFormChild* child : Children())
    if (ChildContext(child->BoardIndex, child->ChannelIndex) == Context) {
      target = child;
      break;
    }
  if (target) {
    target->FrameArrived(ImageIndex, Count);
    // A frame taken outside live acquisition: the buttons show only the active channel's state, so the
    // frame's own channel is asked.
    if (!ChannelIsLive(target)) SyncAutoIndex();
  }
  ShowFrameRate();
}

// ---- File ---------------------------------------------------------------------------------------------------

bool TFormMain::HasChannel() { return ActiveChild != nullptr; }

TkelImage* TFormMain::CurrentImage() { return ActiveChild ? ActiveChild->GetFrameImage(-1) : nullptr; }

void TFormMain::SaveItemClick() {
  if (ActiveChild) TAcquireFormBase::SaveItemClick();
}

// One page with the active child's image, as the print preview shows it.
void TFormMain::PrintItemClick() {
  if (ActiveChild) TAcquireFormBase::PrintItemClick();
}

void TFormMain::PrintPreviewItemClick() {
  if (ActiveChild) TAcquireFormBase::PrintPreviewItemClick();
}

void TFormMain::ExitItemClick() {
  TDebugMarkerScope marker("ExitItemClick");
  // Every live channel stops, not only the first: freezing through Snap would snap the others instead.
  const auto children = Children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) {
    SelectChannelOf(*it);
    if (kelMultiCam->IsLive()) {
      kelMultiCam->Stop();
      SettleAfterStop();
    }
  }
  LiveOn = false;
  LiveAllOn = false;
  UpdateActions();
  SelectCurrentChannel();
  // Stored at close: the next start continues after the files of the runs just stopped.
  SyncAutoIndex();
  close();
}

void TFormMain::closeEvent(QCloseEvent* Event) {
  // Closing is always allowed.
  if (!Closed_) {
    Closed_ = true;
    FormClose();
  }
  Event->accept();
}

void TFormMain::FormClose() {
  TDebugMarkerScope marker("FormClose");
  SaveWindowSettings();
  {
    TDebugMarkerScope board("CloseBoard");
    if (DriverOpened_) {
      kelMultiCam->CloseChannel(BoardIndex, ChannelIndex);
      kelMultiCam->CloseDriver();
    }
  }
  DriverOpened_ = false;
  // A store damaged while the program ran is set aside by the writes of closing: the user hears where it
  // went, as at start-up, not never.
  Guarded(this, [this] { ShowStoreNotices(this); });
}

// ---- View, Live ---------------------------------------------------------------------------------------------

bool TFormMain::ShowsActualSize() { return ActiveChild && ActiveChild->GetScale() == 1.0; }

void TFormMain::ActualSizeItemClick() {
  if (!ActiveChild) return;
  ActiveChild->SetFitToWindow(false);
  ActiveChild->SetScale(1.0);
}

void TFormMain::FitToWindowItemClick() {
  if (ActiveChild) ActiveChild->SetFitToWindow(true);
}

void TFormMain::LiveItemClick(QObject* Sender) {
  TAcquireFormBase::LiveItemClick(Sender);
  // Numbering goes on after the frames just saved: the next live run must not overwrite them.
  if (!LiveOn) SyncAutoIndex();
}

void TFormMain::tbLiveAllClick() {
  TBusyCursor busy;
  LiveAllOn = !LiveAllOn;
  const bool live = LiveAllOn;
  const auto settle = [this] {
    SelectCurrentChannel();
    // Live follows the current channel, which All Live has just started or stopped.
    if (ActiveChild) LiveOn = kelMultiCam->IsLive();
    UpdateActions();
  };
  try {
    for (TFormChild* child : Children()) {
      SelectChannelOf(child);
      if (live)
        kelMultiCam->Live();
      else
        kelMultiCam->Stop();
    }
  } catch (...) {
    // A channel that failed is told by the loop's handler; the others run as they were left, and the component
    // and the commands must say so.
    LiveAllOn = false;
    settle();
    throw;
  }
  settle();
  RestartFrameRate();
  if (!live) SyncAutoIndex();
}

// ---- Bayer --------------------------------------------------------------------------------------------------

void TFormMain::ChooseBayer(int Mode) {
  BayerMode = Mode;
  UpdateActions();
  // A channel without a colour pattern is never converted, whatever mode the window last had.
  if (!ActiveChild || (Mode != 0 && !ColourPattern) || ActiveChild->GetBayerMode() == Mode) return;
  ActiveChild->SetBayerMode(static_cast<uint8_t>(Mode));
  // A picture standing still follows the checked mode at once, and with it what is saved and printed; a live
  // channel's next frame shows it.
  if (ChannelStandsStill(ActiveChild)) ActiveChild->ShowStillFrame();
}

void TFormMain::NoneBayerItemClick() { ChooseBayer(0); }
void TFormMain::BlueGreenBayerItemClick() { ChooseBayer(1); }
void TFormMain::GreenBlueBayerItemClick() { ChooseBayer(2); }
void TFormMain::GreenRedBayerItemClick() { ChooseBayer(3); }
void TFormMain::RedGreenBayerItemClick() { ChooseBayer(4); }

// ---- Config -------------------------------------------------------------------------------------------------

void TFormMain::AutosaveItemClick() {
  TFormAutoSave dialog(this);
  // The window may close while the dialog runs.
  QPointer<TFormChild> child = ActiveChild;
  if (!child) return;
  const int32_t board = BoardIndex, channel = ChannelIndex;
  dialog.SetAutoSaveEnabled(child->AutoSave);
  dialog.SetStartIndex(static_cast<int32_t>(static_cast<uint32_t>(child->AutoIndex)));
  dialog.SetDirectory(child->AutoPath);
  dialog.SetPrefix(child->AutoPrefix);
  if (DialogFactory().Execute(dialog) != QDialog::Accepted) return;
  LastAutoSave.AutoSave = dialog.GetAutoSaveEnabled();
  LastAutoSave.AutoPath = dialog.GetDirectory();
  LastAutoSave.AutoPrefix = dialog.GetPrefix();
  LastAutoSave.AutoIndex = dialog.GetStartIndex();
  if (child) {
    child->AutoSave = LastAutoSave.AutoSave;
    if (child->AutoIndex != LastAutoSave.AutoIndex) {
      child->LastIndex = 0;
      child->RestartNumbering();
    }
    child->AutoIndex = LastAutoSave.AutoIndex;
    child->SetAutoPath(LastAutoSave.AutoPath);
    child->AutoPrefix = LastAutoSave.AutoPrefix;
  }
  // A store that cannot be written does not stop the command: the window and the menu take the values.
  if (StoreSettings(ChannelSettingsKey(board, channel), false,
                    [this](TRegIniFile& reg) { LastAutoSave.Save(reg, TChannelSettings::kAutoSaveDialog); }) &&
      child) {
    child->StoredValues.AutoSave = LastAutoSave.AutoSave;
    child->StoredValues.AutoIndex = LastAutoSave.AutoIndex;
  }
  pmAutoSavePopup();
}

// ---- Window menu --------------------------------------------------------------------------------------------

std::vector<QMdiSubWindow*> TFormMain::WindowsToArrange(QSize& Area) const {
  // Minimised windows keep their row at the bottom of the area; the others are arranged above it, the
  // active one last (in front). From the area's corner: places are the viewport's, which a scrolled area
  // has moved away from where its windows begin.
  MdiArea->horizontalScrollBar()->setValue(0);
  MdiArea->verticalScrollBar()->setValue(0);
  Area = MdiArea->viewport()->size();
  std::vector<QMdiSubWindow*> windows;
  QMdiSubWindow* active = SubWindowOf(ActiveChild);
  int minimisedRow = 0;
  for (TFormChild* child : Children()) {
    QMdiSubWindow* sub = SubWindowOf(child);
    if (!sub) continue;
    if (sub->isMinimized()) {
      minimisedRow = std::max(minimisedRow, sub->height());
      continue;
    }
    if (sub->isMaximized()) sub->showNormal();
    if (sub != active) windows.push_back(sub);
  }
  if (active && !active->isMinimized()) windows.push_back(active);
  Area.rheight() = std::max(Area.height() - minimisedRow, 1);
  return windows;
}

void TFormMain::CascadeItemClick() {
  QSize area;
  const auto windows = WindowsToArrange(area);
  if (windows.empty()) return;
  std::vector<QSize> wanted;
  for (QMdiSubWindow* sub : windows) wanted.push_back(qobject_cast<TFormChild*>(sub->widget())->FrameSizeForImage());
  // One title bar further down and right each time.
  const int step = std::max(windows.front()->widget()->geometry().top(), 1);
  const auto rects = lumora::CascadeRects(area, wanted, step);
  for (size_t i = 0; i < windows.size(); ++i) {
    windows[i]->setGeometry(rects[i]);
    windows[i]->raise();
  }
}

void TFormMain::TileItemClick() {
  QSize area;
  const auto windows = WindowsToArrange(area);
  const auto rects = lumora::TileVerticalRects(area, static_cast<int>(windows.size()));
  for (size_t i = 0; i < windows.size(); ++i) windows[i]->setGeometry(rects[i]);
}

void TFormMain::MinimiseAllItemClick() {
  for (TFormChild* child : Children()) child->Frame()->showMinimized();
}

void TFormMain::RestoreAllItemClick() {
  const auto children = Children();
  for (auto it = children.rbegin(); it != children.rend(); ++it) (*it)->Frame()->showNormal();
}

void TFormMain::WindowMenuPopup() {
  for (QAction* a : WindowListItems_) {
    WindowMenu->removeAction(a);
    a->deleteLater();
  }
  WindowListItems_.clear();
  if (!WindowListSeparator_) WindowListSeparator_ = WindowMenu->addSeparator();
  const auto children = Children();
  WindowListSeparator_->setVisible(!children.empty());
  int n = 0;
  for (TFormChild* child : children) {
    QAction* item = WindowMenu->addAction(QStringLiteral("&%1 %2").arg(++n).arg(child->windowTitle()));
    item->setCheckable(true);
    item->setChecked(child == ActiveChild);
    QPointer<QMdiSubWindow> sub = SubWindowOf(child);
    connect(item, &QAction::triggered, this, GuardedHandler(this, [this, sub](bool) {
              if (sub) MdiArea->setActiveSubWindow(sub);
            }));
    WindowListItems_.push_back(item);
  }
}

// ---- auto-save pop-up ---------------------------------------------------------------------------------------

std::vector<QAction*> TFormMain::AutoSaveChildItems() const {
  const auto actions = pmAutoSave->actions();
  return {actions.begin() + std::min<qsizetype>(kAutoSaveFixedItems, actions.size()), actions.end()};
}

bool TFormMain::AutoSaveMarked() const {
  const auto children = Children();
  return std::any_of(children.begin(), children.end(), [](const TFormChild* child) { return child->AutoSave; });
}

void TFormMain::pmAutoSavePopup() {
  for (QAction* a : AutoSaveChildItems()) {
    pmAutoSave->removeAction(a);
    a->deleteLater();
  }
  for (TFormChild* child : Children()) {
    QAction* item = pmAutoSave->addAction(child->windowTitle());
    item->setCheckable(true);
    item->setChecked(child->AutoSave);
    // Bound to its own child: two channels may carry the same caption.
    QPointer<TFormChild> target = child;
    connect(item, &QAction::triggered, this, GuardedHandler(this, [this, item, target](bool) {
              item->setChecked(!item->isChecked());
              if (target) EnableAutoSaveItemClickFor(target);
            }));
  }
  // Enable All and the auto-save button are marked when any child saves automatically.
  UpdateActions();
}

void TFormMain::EnableAllItemClick() {
  const bool enabled = !EnableAllItem->isChecked();
  for (TFormChild* child : Children()) child->AutoSave = enabled;
  TAcquireFormBase::EnableAllItemClick();
}

void TFormMain::EnableAutoSaveItemClickFor(TFormChild* Child) {
  if (QMdiSubWindow* sub = SubWindowOf(Child)) {
    MdiArea->setActiveSubWindow(sub);
    Child->setFocus();
  }
  // The activation may not arrive at once (an inactive main window): the child is the active one now.
  ChildActivated(Child);
  AutosaveItemClick();
}

void TFormMain::ResetIndexItemClick() {
  const auto children = Children();
  // Starting again at 1 replaces the numbered files already there: asked once, for every window.
  std::map<std::string, int64_t> lastFiles;
  QStringList found;
  std::vector<std::string> allSeries;
  for (const TFormChild* child : children) allSeries.push_back(child->AutoPath + child->AutoPrefix);
  for (const TFormChild* child : children) {
    const std::string series = child->AutoPath + child->AutoPrefix;
    if (lastFiles.count(series)) continue;
    const int64_t last = lumora::HighestAutoSaveNumber(child->AutoPath, child->AutoPrefix, allSeries);
    lastFiles[series] = last;
    if (last > 0)
      found << QString::fromStdString(lumora::AutoSaveFileName(child->AutoPath, child->AutoPrefix, last));
  }
  bool replace = true;
  if (!found.isEmpty())
    replace = AskQuestion(this,
                          QStringLiteral("Numbered files are already saved, up to:\n%1\n\nStarting again at 1 "
                                         "replaces them. Replace them, or continue after the last file?")
                              .arg(found.join(QLatin1Char('\n'))),
                          QMessageBox::Yes | QMessageBox::No, QMessageBox::No,
                          {{QMessageBox::Yes, QStringLiteral("&Replace")},
                           {QMessageBox::No, QStringLiteral("&Continue after the last file")}}) == QMessageBox::Yes;
  const auto now = std::filesystem::file_time_type::clock::now() - kReplaceMargin;
  for (TFormChild* child : children) {
    child->LastIndex = 0;
    child->RestartNumbering();
    // Only the files the question listed: a reset that found none grants nothing.
    child->ReplaceFiles.reset();
    if (replace) {
      child->AutoIndex = 1;
      if (lastFiles[child->AutoPath + child->AutoPrefix] > 0)
        child->ReplaceFiles = TFormChild::TReplaceGrant{child->AutoPath, child->AutoPrefix, now};
    } else {
      child->AutoIndex = lastFiles[child->AutoPath + child->AutoPrefix] + 1;
    }
  }
}
