// TFormMain: Lumora's main window, the acquisition window used as a multiple-document parent. Every
// channel the acquisition component opens gets a TFormChild in the document area; the commands act on
// the active child, or on all of them (All Live, Exit, Minimise all, Restore all, Enable All, Reset Index).
//
// Frames reach a child through the channel's context, which is a board/channel key, never a pointer: a
// frame for a channel whose window was closed finds no window and is dropped.
// Close order: settings, then the channel and the driver, then the child windows, then the component.
#pragma once

#include <QPointer>
#include <QRect>
#include <QSize>

#include <cstdint>
#include <string>
#include <vector>

#include "grabber/kelChannelSettings.h"
#include "ui/UAcquireFormBase.h"

class QLabel;
class QMdiArea;
class QMdiSubWindow;
class TFormChild;

namespace lumora {

// Cascade: window i goes Step further down and right than window i - 1, starting again at the top left
// when less than half the area would be left beside or below it; each keeps its wanted size as far as the
// area holds it from its place.
std::vector<QRect> CascadeRects(QSize Area, const std::vector<QSize>& Wanted, int Step);
// Vertical tiling: the windows side by side, each the area's full height, the width shared out (the
// first ones get the pixels that do not divide evenly).
std::vector<QRect> TileVerticalRects(QSize Area, int Count);

}  // namespace lumora

class TFormMain : public TAcquireFormBase {
  Q_OBJECT

 public:
  explicit TFormMain(QWidget* Parent = nullptr);
  ~TFormMain() override;

  QMdiArea* MdiArea = nullptr;
  // Over the empty workspace once the boards are detected: why no window is there and how to open one.
  QLabel* WorkspaceNotice = nullptr;
  QPointer<TFormChild> ActiveChild;
  bool BoardsDetected = false;
  // The values of the last confirmed auto-save dialog.
  TChannelSettings LastAutoSave;

  // The child windows in creation order (the window's child order).
  std::vector<TFormChild*> Children() const;
  // The child of a board and channel, or null.
  TFormChild* FindChild(int32_t Board, int32_t Channel) const;
  // The channel context handed to the component for a child: a key, never a pointer.
  static intptr_t ChildContext(int32_t Board, int32_t Channel);
  // Frames whose auto save failed, over all channels.
  int64_t AutoSaveFailures() const { return AutoSaveFailures_; }
  // The items the Window menu lists for the children, in creation order (rebuilt when the menu opens).
  std::vector<QAction*> WindowListItems() const { return WindowListItems_; }
  // The per-child items of the auto-save pop-up (after "Enable All", "Reset Index" and the separator).
  std::vector<QAction*> AutoSaveChildItems() const;
  // Any child saves automatically.
  bool AutoSaveMarked() const override;

  TkelImage* CurrentImage() override;

 public slots:
  void FormActivate() override;
  void ScrollBoxResize() override {}
  void kelMultiCamImageReady(int32_t ImageIndex, int32_t Count, intptr_t Context) override;
  void kelMultiCamNeedImage(int32_t Board, int32_t Channel, int32_t ImageIndex, intptr_t& Context,
                            TkelImage*& FrameImage) override;

  void SaveItemClick() override;
  void PrintItemClick() override;
  void PrintPreviewItemClick() override;
  void ExitItemClick() override;

  void ActualSizeItemClick() override;
  void FitToWindowItemClick() override;
  void LiveItemClick(QObject* Sender) override;
  void tbLiveAllClick() override;

  void NoneBayerItemClick() override;
  void BlueGreenBayerItemClick() override;
  void GreenBlueBayerItemClick() override;
  void GreenRedBayerItemClick() override;
  void RedGreenBayerItemClick() override;

  void AutosaveItemClick() override;

  void CascadeItemClick() override;
  void TileItemClick() override;
  void MinimiseAllItemClick() override;
  void RestoreAllItemClick() override;
  void EnableAllItemClick() override;
  void ResetIndexItemClick() override;
  void pmAutoSavePopup() override;
  // A child's item of the auto-save pop-up: that child becomes active and its auto-save dialog opens.
  void EnableAutoSaveItemClickFor(TFormChild* Child);

  // ---- child-window callbacks and helpers --------------------------------------------------------------
  void ChildActivated(TFormChild* Child);
  void ClearActiveChild(QObject* Sender, bool& CanClose);
  // After a frame taken outside live acquisition: every child continues after the highest number saved,
  // never below the number it would use next.
  void SyncAutoIndex();

 protected:
  void DetectBoard() override;
  // An opened channel's colour mode is its window's; the window shows it, with the camera's name, and becomes
  // the active one.
  int KeptBayerMode() override;
  void ShowOpenedChannel(int Mode) override;
  void StoreBayerMode(int Mode) override;
  void ChosenChannelFailed() override;
  QString CaptionPrefix() const override;
  QString ProductName() const override;
  // The commands act on the active child and its channel.
  bool HasChannel() override;
  bool ShowsActualSize() override;
  void showEvent(QShowEvent* Event) override;
  void closeEvent(QCloseEvent* Event) override;

 private:
  void FormClose();
  void RunDetection();
  void ChooseBayer(int Mode);
  void SelectChannelOf(const TFormChild* Child);
  // Whether the child's channel is in live acquisition; the current channel stays selected.
  bool ChannelIsLive(const TFormChild* Child);
  // Whether the child's channel neither acquires nor waits for a frame: its last frame stays in its surface.
  bool ChannelStandsStill(const TFormChild* Child);
  void WindowMenuPopup();
  void DeleteChildren();
  QMdiSubWindow* SubWindowOf(const TFormChild* Child) const;
  // The windows Cascade and Tile arrange (not minimised, maximised ones restored, the active one last),
  // and the area for them (above the row of minimised windows).
  std::vector<QMdiSubWindow*> WindowsToArrange(QSize& Area) const;
  // Takes the menus' keys away from a child window's own items.
  void ReleaseMenuKeys(QMdiSubWindow* Sub) const;
  void CountAutoSaveFailure();
  // The first frame of a series that could not be saved: one warning with the file and the reason.
  void TellAutoSaveFailure(const QString& File, const QString& Reason);
  // Shows the notice exactly while the workspace holds no window after detection.
  void UpdateWorkspaceNotice();

  std::vector<QAction*> WindowListItems_;
  QAction* WindowListSeparator_ = nullptr;
  int64_t AutoSaveFailures_ = 0;
  bool Closed_ = false;
};
