// The two choices the driver refuses, as both products' windows meet them: Select Board on a connector the board
// lacks, with Auto create ticked, and Camera with a file whose header is valid but whose width is 0.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "ui/UCamera.h"
#include "ui/UDialogFactory.h"
#include "ui/UOpenBoard.h"

// A camera file the driver takes apart and refuses (MC_INVALID_VALUE).
inline void WriteZeroWidthCamera(const std::string& Path) {
  std::ofstream(Path) << "; Camera Model: KB-ZERO\n; MPF: EXPERT\nWidth = 0\nHeight = 480\nColorKind = 1\n";
}

// The values of the channel keys below BoardKey as the store holds them, or that a key is not there.
inline std::vector<std::string> StoredChannelValues(const std::string& BoardKey, std::initializer_list<int> Channels) {
  std::vector<std::string> values;
  for (int channel : Channels) {
    TRegIniFile reg(HKEY_LOCAL_MACHINE);
    if (!reg.OpenKey(BoardKey + std::to_string(channel), false)) {
      values.push_back(std::to_string(channel) + ": no key");
      continue;
    }
    for (const char* name : {"Channel", "ConfigPath", "AutoCreate", "COM Port"})
      values.push_back(std::to_string(channel) + " " + name + "=" + reg.ReadString("", name, "<none>"));
  }
  return values;
}

// Camera answered with the file Camera.
inline void AnswerCamera(TScriptedDialogs& Dialogs, const std::string& Camera) {
  Dialogs.Answers["TFormCamera"] = [Camera](QDialog& d) {
    static_cast<TFormCamera&>(d).SetCameraFile(Camera);
    return QDialog::Accepted;
  };
}

// Select Board answered with the first board's second connector, Auto create ticked, and Camera.
inline void AnswerSelectBoardOnTheSecondConnector(TScriptedDialogs& Dialogs, const std::string& Camera) {
  Dialogs.Answers["TFormOpenBoard"] = [](QDialog& d) {
    auto& board = static_cast<TFormOpenBoard&>(d);
    board.FormActivate();
    board.lbBoard->setCurrentRow(0);
    board.cbChannel->setCurrentIndex(1);
    board.cbAutoCreate->setChecked(true);
    return board.btnOKClick() ? QDialog::Accepted : QDialog::Rejected;
  };
  AnswerCamera(Dialogs, Camera);
}
