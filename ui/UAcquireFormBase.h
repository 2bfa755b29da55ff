// TAcquireFormBase: the acquisition window that both deliverables share: menu, tool bar, status bar, a
// scroll area with the image control and the region rectangle, the Bayer and auto-save pop-ups, the
// acquisition component, and every command handler under its design name.
//
// API for the windows built on it:
//   - The base's constructor builds the form only; the derived constructor does its own creation steps
//     (the data-source form and the capture application's main window differ there). Components are
//     public fields named as in the design (SaveItem, tbLive, pmBayer, kelMultiCam, ...).
//   - Every handler is a virtual public slot; a derived window replaces the ones its design changes. The
//     base's versions are the data-source behaviour, which the capture application shares where its
//     design says "shared". Handlers connected here run inside Guarded(), so no exception crosses the
//     event loop; the handlers themselves may raise.
//   - CurrentImage() is the image that Save, Print, Print preview act on (the shown one; the capture
//     application answers with its active child's).
//   - Settings live under SettingsRootKey() (grabber/MultiCam.h), which follows SetDeliverable(): the data
//     source is the default, the capture application declares itself at start. Every value kept there is a
//     row of one table (ui/kelWindowSettings.h): LoadWindowSettings() reads them all into StoredWindow;
//     SaveWindowSettings() writes the bounds and "Bayer", and each command writes its own values by name
//     (StoreWindowValues).
//   - Each command is one QAction: its menu item, and the tool button that shows it. UpdateActions() alone
//     sets what is enabled and checked, from the window's state (LiveOn, BayerMode, ...) and the component.
//   - Every settings write goes through StoreSettings(): a store that cannot be written never stops the
//     command the setting belongs to; the window reports the first such failure once, after the command
//     (ReportSettingsFailure), and only while it is visible.
//   - Modal and modeless dialogs go through DialogFactory() (ui/UDialogFactory.h); message boxes through
//     MessageBoxes() (ui/uWindowServices.h). Tests replace both.
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "image/kelImage.h"
#include "ui/UFrameView.h"
#include "ui/kelWindowSettings.h"

class QAction;
class QLabel;
class QMenu;
class QScrollArea;
class QToolBar;
class QToolButton;
class TkelMultiCam;
class TkelMultiImageCtrl;
class TkelRegion;
class TkelSaveDialog;

class TRegIniFile;

// ---- the commands' plain rules (no widgets) -------------------------------------------------------------

// The save-type table and the file-name steps of a save are in ui/kelSaveTypes.h.
// The Bayer mode (0 none, 1..4 kernel patterns) for the driver's colour-pattern code: 1->2, 2->1, 3->4,
// 4->3, anything else 0.
int BayerModeFromPattern(int32_t PatternCode);
// A stored Bayer mode outside 0..4 becomes 0.
int ClampBayerMode(int Mode);
// "FPS: " and the rate with one decimal, whatever the locale.
QString FrameRateText(int64_t Frames, double Seconds);
// The wait after stopping or snapping: the exposure (micro seconds) div 100, plus 5 ms; never negative.
int StopSettleMs(int32_t Exposure);
// The keyboard rule: exactly Ctrl held, and P, R, S or X.
bool IsCommandKey(int Key, Qt::KeyboardModifiers Modifiers);
// What a window says while it has nothing to acquire from: no board of a type it knows, or no channel open.
extern const char kNoBoardNotice[];
extern const char kNoChannelNotice[];
// The label that shows such a notice over the area where pictures go (Parent, a viewport), hidden.
QLabel* NewNoticeLabel(QWidget* Parent, const QString& Name);

class TAcquireFormBase : public QMainWindow {
  Q_OBJECT

 public:
  explicit TAcquireFormBase(QWidget* Parent = nullptr);
  ~TAcquireFormBase() override;

  // ---- components ------------------------------------------------------------------------------------
  TkelMultiCam* kelMultiCam = nullptr;
  // The frame view of the window's channel: one surface (image 0) and the picture it shows (image 1).
  TFrameView* ScrollBox = nullptr;
  TkelMultiImageCtrl* kelMultiImageCtrl = nullptr;
  TkelRegion* kelRegion = nullptr;
  QToolBar* ToolBar = nullptr;

  QMenu* FileMenu = nullptr;
  QAction* SaveItem = nullptr;
  QAction* PrintItem = nullptr;
  QAction* PrinterSetupItem = nullptr;
  QAction* PrintPreviewItem = nullptr;
  QAction* ExitItem = nullptr;
  QMenu* ViewMenu = nullptr;
  QAction* ActualSizeItem = nullptr;
  QAction* FitToWindowItem = nullptr;
  QAction* LiveItem = nullptr;
  QAction* SnapItem = nullptr;
  QMenu* ConfigMenu = nullptr;
  QAction* SelectBoardItem = nullptr;
  QAction* CameraItem = nullptr;
  QAction* COMPortItem = nullptr;
  QAction* GainOffsetItem = nullptr;
  QAction* TriggerItem = nullptr;
  QAction* ExposureItem = nullptr;
  QAction* VideoFilterItem = nullptr;
  QAction* AutosaveItem = nullptr;
  QAction* LiveonEnterItem = nullptr;
  QAction* ExitonSnapItem = nullptr;
  QAction* ConvenientCamItem = nullptr;
  QMenu* WindowMenu = nullptr;
  QAction* CascadeItem = nullptr;
  QAction* TileItem = nullptr;
  QAction* MinimiseAllItem = nullptr;
  QAction* RestoreAllItem = nullptr;
  QMenu* HelpMenu = nullptr;
  QAction* HelpItem = nullptr;
  QAction* AboutItem = nullptr;
  // All Live has a tool button only; the button shows this action.
  QAction* LiveAllItem = nullptr;

  // Each button shows its command's action (ExitItem, SaveItem, PrintItem, PrintPreviewItem, LiveAllItem,
  // LiveItem, SnapItem, EnableAllItem); tbBayer only opens the Bayer menu.
  QToolButton* tbExit = nullptr;
  QToolButton* tbSave = nullptr;
  QToolButton* tbPrint = nullptr;
  QToolButton* tbPrintPreview = nullptr;
  QToolButton* tbLiveAll = nullptr;  // check style
  QToolButton* tbLive = nullptr;     // check style; its Down state is the acquisition state (LiveOn)
  QToolButton* tbSnap = nullptr;
  QToolButton* tbAutoSave = nullptr;
  QToolButton* tbBayer = nullptr;
  // Tool-bar separators (and the actions that hold the buttons in the tool bar, for hiding them).
  QAction* ToolButton7 = nullptr;
  QAction* ToolButton1 = nullptr;
  QAction* ToolButton8 = nullptr;

  QMenu* pmBayer = nullptr;
  QAction* NoneBayerItem = nullptr;
  QAction* BlueGreenBayerItem = nullptr;
  QAction* GreenBlueBayerItem = nullptr;
  QAction* GreenRedBayerItem = nullptr;
  QAction* RedGreenBayerItem = nullptr;
  QMenu* pmAutoSave = nullptr;
  QAction* EnableAllItem = nullptr;
  QAction* ResetIndexItem = nullptr;

  // The save dialog (null until the save command first needs it).
  TkelSaveDialog* kelSaveDialog = nullptr;

  // The status-bar panels by name, in the bar's order; the data source keeps only the frame rate and the notes.
  enum TStatusPanelName : int {
    kFrameRatePanel,
    kOverrunPanel,
    kSurfaceViolationPanel,
    kTriggerViolationPanel,
    kNotesPanel,
    kStatusPanelCount
  };
  // The panels the bar shows, left to right.
  std::vector<QLabel*> StatusPanels;
  // The panel of that name, or null once it has been removed.
  QLabel* StatusPanel(int Name) const;
  void DeleteStatusPanel(int Name);
  // Shows or hides a tool button in the tool bar.
  void SetToolButtonVisible(QToolButton* Button, bool Visible);
  bool ToolButtonVisible(QToolButton* Button) const;
  // The Bayer item of a mode (0..4), or null.
  QAction* BayerItem(int Mode) const;
  // The mode (1..4) of the checked pattern item; 0 when None or nothing is checked.
  int CheckedBayerMode() const;

  // ---- state -----------------------------------------------------------------------------------------
  int64_t LastRateTime = 0;
  int64_t LastFrameTime = 0;
  int64_t CounterFrequency = 1'000'000'000;  // steady-clock nanoseconds
  int64_t FrameCount = 0;
  int32_t TrigViolationCount = 0;
  int32_t OverrunCount = 0;
  int32_t SurfaceViolationCount = 0;
  // Save options carried between the save dialog and its option dialog.
  uint8_t SaveCompression = 0;
  uint8_t SaveInterlaced = 0;
  uint16_t SaveQuality = 100;
  // The format the option dialog chose them for (FF_UNKNOWN: the image's own, which suit every format). A
  // type chosen after them saves with the image's own: another format's compression fails its writer.
  TkelFileFormat SaveOptionsFormat = FF_UNKNOWN;
  // Save dialog: initial folder and filter position (1-based).
  QString SavePath;
  int SaveFilterIndex = 1;
  // The mode whose Bayer item is checked.
  int BayerMode = 0;
  // What the check marks show (UpdateActions): the current channel acquires live (Live and its button), All
  // Live is on, the current channel's camera has a colour pattern (the Bayer button), Live on Enter, Exit on
  // Snap, Enable All (the data source's own mark; Lumora's follows its windows).
  bool LiveOn = false;
  bool LiveAllOn = false;
  bool ColourPattern = false;
  bool LiveOnEnter = false;
  bool ExitOnSnap = false;
  bool AutoSaveAll = true;
  // The values read from the store under the root key when the window was made.
  TWindowSettings StoredWindow;
  int32_t BoardIndex = 0;
  int32_t ChannelIndex = 0;
  // The channel's auto-save values.
  bool AutoSaveEnabled = false;
  QString AutoSavePath;
  QString AutoSavePrefix = QStringLiteral("Image");
  int64_t AutoSaveIndex = 1;
  // The help file the Help command opens (it may not exist).
  QString HelpFile;

  bool IsDriverOpened() const { return DriverOpened_; }
  // The image the file commands act on: the shown one, or null.
  virtual TkelImage* CurrentImage();
  // The only place that sets the commands' enabled and checked states (a tool button shows its command's
  // action, so the two never differ): Save, Print and Print preview need an image to act on; Live, Snap, All
  // Live, Camera, Exposure, COM Port and Trigger (on boards that have one) a channel; Gain & Offset and Video
  // filter a board that has them; Convenient Camera the serial camera library; the Bayer button a colour
  // camera; the marks follow the window's state. Called wherever that state may change.
  void UpdateActions();
  // A steady-clock reading in CounterFrequency units.
  static int64_t CounterNow();

 public slots:
  // ---- form ------------------------------------------------------------------------------------------
  virtual void FormActivate();
  virtual void FormPaint() {}
  virtual void ScrollBoxResize();
  // Keyboard preview: runs the command of Ctrl+P/R/S/X; never consumes the key.
  virtual void FormKeyDown(int Key, Qt::KeyboardModifiers Shift);
  // Help request: the help context of the focused widget (1 without one); always handled.
  virtual bool AppHelp(int Command, intptr_t Data, bool& CallHelp);

  // ---- acquisition component -------------------------------------------------------------------------
  virtual void kelMultiCamImageReady(int32_t ImageIndex, int32_t Count, intptr_t Context);
  virtual void kelMultiCamNeedImage(int32_t Board, int32_t Channel, int32_t ImageIndex, intptr_t& Context,
                                    TkelImage*& FrameImage);
  virtual void kelMultiCamOverrun(int32_t ImageIndex, int32_t Count, intptr_t Context);
  virtual void kelMultiCamTrigViolate(int32_t ImageIndex, int32_t Count, intptr_t Context);

  // ---- File ------------------------------------------------------------------------------------------
  virtual void FileMenuClick();
  virtual void SaveItemClick();
  virtual void PrintItemClick();
  virtual void PrinterSetupItemClick();
  virtual void PrintPreviewItemClick();
  // The base closes the window; the data source runs its exit road.
  virtual void ExitItemClick();
  virtual void kelSaveDialogTypeChange();
  virtual void kelSaveDialogOptionClick();

  // ---- View, Live, Snap ------------------------------------------------------------------------------
  virtual void ViewMenuClick();
  virtual void ActualSizeItemClick();
  virtual void FitToWindowItemClick();
  // Live's menu item and tool button are one action: whichever Sender, the click turns LiveOn over.
  virtual void LiveItemClick(QObject* Sender);
  virtual void SnapItemClick(QObject* Sender);
  virtual void tbLiveAllClick() {}

  // ---- Bayer -----------------------------------------------------------------------------------------
  virtual void PrepareBayer();
  virtual void NoneBayerItemClick();
  virtual void BlueGreenBayerItemClick();
  virtual void GreenBlueBayerItemClick();
  virtual void GreenRedBayerItemClick();
  virtual void RedGreenBayerItemClick();
  // Runs the item handler of Mode (0..4); another mode runs none.
  void ClickBayerItem(int Mode);

  // ---- Config ----------------------------------------------------------------------------------------
  virtual void ConfigMenuClick();
  virtual void SelectBoardItemClick();
  virtual void CameraItemClick();
  virtual void COMPortItemClick();
  virtual void GainOffsetItemClick();
  virtual void TriggerItemClick();
  virtual void ExposureItemClick();
  virtual void VideoFilterItemClick() {}
  virtual void AutosaveItemClick();
  virtual void LiveonEnterItemClick();
  virtual void ExitonSnapItemClick();
  virtual void ConvenientCamItemClick();

  // ---- Window, Help, auto-save pop-up ----------------------------------------------------------------
  virtual void CascadeItemClick() {}
  virtual void TileItemClick() {}
  virtual void MinimiseAllItemClick() {}
  virtual void RestoreAllItemClick() {}
  virtual void HelpItemClick();
  virtual void AboutItemClick();
  virtual void EnableAllItemClick();
  virtual void ResetIndexItemClick() {}
  virtual void pmAutoSavePopup() {}
  virtual void EnableAutoSaveItemClick() {}

 protected:
  // ---- a channel's opening: one road ---------------------------------------------------------------------
  // Board detection: the stored channels open (OpenAutoChannels), the caption and items follow the current
  // board's type (SetUpForBoard: "No Board" and NoBoardFound() for a type the window does not know), and the
  // channels that did not open are told in one message.
  virtual void DetectBoard();
  virtual void NoBoardFound();
  // Opens the channels stored for automatic creation, each on its own; returns what failed, one line each ("" when
  // nothing did). The current channel is then the last one that opened.
  std::string OpenAutoChannels();
  // Opens the channel chosen in Select Board or Camera. CameraChanged: the camera file is not the one the channel
  // had, so the colour mode comes from the camera's pattern. The choice is stored at once. A driver failure
  // raises a message naming the board, the channel and what the user can do.
  void OpenChosenChannel(int32_t Board, uint32_t ChannelId, const std::string& ComPort, int32_t AutoCreate,
                         bool CameraChanged);
  // A chosen channel did not open: the window goes back to the channel it shows (the data source: the one that
  // holds its surface, when that is still open).
  virtual void ChosenChannelFailed();
  // What follows every opening or reopening of a channel, whichever road opened it (the component raises it at the
  // end of each opening): the channel becomes the current one; its colour mode is the camera pattern's when the
  // road chose another camera, else the one the window keeps (KeptBayerMode), and None for a camera without a
  // pattern; the Bayer button follows the pattern; the product shows the channel (ShowOpenedChannel); the caption
  // names its board; a channel the user chose is stored with its mode.
  void ChannelOpened(int32_t Board, int32_t Channel);
  // The mode the window keeps for the channel just opened: the data source's checked pattern item.
  virtual int KeptBayerMode();
  // The product's part of an opening, given the channel's colour mode: the data source checks the mode's item and
  // shows the picture in the camera's shape, with its scroll ranges.
  virtual void ShowOpenedChannel(int Mode);
  // Stores the colour mode of a chosen channel: the data source's "Bayer".
  virtual void StoreBayerMode(int Mode);
  // The caption and the items by the type of the current board.
  void ShowBoardCaption();
  void SetUpForBoard();
  // The mode's item checked alone, BayerMode, and the frame view's conversion; a frame standing still is shown
  // as it is at once when conversion ends.
  void UseBayerMode(int Mode);
  // What the commands of UpdateActions act on: the window's shown image (not empty); a channel (the data
  // source always has its current one); whether auto save is marked (the Enable All item's own mark).
  virtual bool HasImage();
  virtual bool HasChannel() { return true; }
  virtual bool AutoSaveMarked() const;
  // Actual size is checked: the shown picture is at scale 1.
  virtual bool ShowsActualSize();
  // "Brisvane: " or "Lumora: ".
  virtual QString CaptionPrefix() const;
  // The product name of the about box.
  virtual QString ProductName() const;
  // Reads every value under the root key into StoredWindow (a store that cannot be read leaves the defaults)
  // and takes the bounds, "Bayer", "Path" and "Filter"; writes the bounds and "Bayer".
  void LoadWindowSettings();
  void SaveWindowSettings();
  // Writes the named values (TWindowSettings::TValue bits) of Values under the root key, through StoreSettings.
  bool StoreWindowValues(const TWindowSettings& Values, unsigned Names);
  // Opens the registry key Key (a full path, created when CanCreate) and runs Write on it, for a command of this
  // window: the command goes on whatever the store does; a failure raises nothing and is reported once in the
  // window's life, after the command has finished (posted). False when not stored; a missing key that may not be
  // created stores nothing and is no failure (true).
  bool StoreSettings(const std::string& Key, bool CanCreate, const std::function<void(TRegIniFile&)>& Write);
  // The report of a settings failure: an error box while the window is visible, else only the debugger
  // output (a hidden window has no user to answer a box).
  virtual void ReportSettingsFailure(const QString& Reason);
  // Selects the current board and channel on the component.
  void SelectCurrentChannel();
  // Stops live acquisition through tbSnap when tbLive is down.
  void Freeze();
  // Stops the channel when it is not idle.
  void StopIfNotIdle();
  // Sleeps the settle time of the component's exposure.
  void SettleAfterStop();
  // After a frame: the rate panel shows the frames counted once a second has passed, and counting restarts.
  void ShowFrameRate();
  // The frame rate is counted afresh from now (an acquisition starts, or the rate has just been shown).
  void RestartFrameRate();
  // The save dialog, made on first use, with the stored folder and filter position.
  TkelSaveDialog& SaveDialog();
  // Frees the live-adjustment windows this window owns (before the driver and the camera library go).
  void CloseLiveDialogs();
  // The form's key preview and activation.
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  void changeEvent(QEvent* Event) override;

  bool DriverOpened_ = false;

 private:
  void BuildMenus();
  void BuildToolBar();
  void BuildStatusBar();
  void BuildClient();
  // A tool button that shows Command (enabled, checked, what a click runs), with its own hint and icon; without a
  // command, a button of its own.
  QToolButton* AddToolButton(const QString& Name, const QString& Hint, int HelpContext, QAction* Command,
                             const QIcon& Icon);

  std::vector<std::pair<QToolButton*, QAction*>> ToolActions_;
  std::array<QLabel*, kStatusPanelCount> PanelsByName_{};
  // What the road opening a channel chose; the component's event reads it within that opening.
  struct TOpening {
    bool CameraChanged = false;
    bool Chosen = false;
  };
  TOpening Opening_;
  // The channel that opened last (the current one after detection), and the one whose surface image 0 is.
  std::optional<std::pair<int32_t, int32_t>> LastOpened_;
  std::optional<std::pair<int32_t, int32_t>> ImageHolder_;
  bool SettingsFailureReported_ = false;
  // The platform places windows itself (no display, or one that keeps positions from programs): the window's
  // position is not the user's, and the stored one is kept.
  bool PlatformPlaces_ = false;
};
