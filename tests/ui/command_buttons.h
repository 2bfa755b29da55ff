// The acquisition window's tool buttons against their commands: each button shows its command's one action, so
// what the menu item is (enabled, checked) the button is, whichever road changed it.
#pragma once

#include <gtest/gtest.h>

#include <QAction>
#include <QToolButton>
#include <string>
#include <utility>

#include "ui/UAcquireFormBase.h"

inline void ExpectButtonsShowTheirCommands(const TAcquireFormBase& W, const std::string& Road) {
  const std::pair<QToolButton*, QAction*> commands[] = {
      {W.tbExit, W.ExitItem},   {W.tbSave, W.SaveItem},       {W.tbPrint, W.PrintItem},
      {W.tbPrintPreview, W.PrintPreviewItem}, {W.tbLiveAll, W.LiveAllItem}, {W.tbLive, W.LiveItem},
      {W.tbSnap, W.SnapItem},   {W.tbAutoSave, W.EnableAllItem}};
  for (const auto& [button, item] : commands) {
    SCOPED_TRACE(Road + ": " + button->objectName().toStdString());
    EXPECT_EQ(button->defaultAction(), item) << "the button shows the command's action";
    // A button the product hides is disabled with its place in the tool bar.
    if (W.ToolButtonVisible(button)) {
      EXPECT_EQ(button->isEnabled(), item->isEnabled());
    }
    EXPECT_EQ(button->isChecked(), item->isChecked());
  }
  // The menu bar draws an item's icon instead of its caption: the buttons' icons stay theirs.
  EXPECT_TRUE(W.LiveItem->icon().isNull() && W.SnapItem->icon().isNull()) << Road;
}
