// TFormOpenBoard, "Select board & Channel": the board, one of its channels (connectors), the channel's
// COM port and whether the channel opens at start. The caller sets the component, shows the dialog
// modally and on OK reads GetBoardIndex, GetChannelId, GetAutoCreate and GetComPort.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <string>
#include <vector>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QListWidget;
class QPushButton;
class TkelMultiCam;

struct TChannelChoice {
  QString Caption;
  uint32_t ChannelId = 0;
  friend bool operator==(const TChannelChoice&, const TChannelChoice&) = default;
};

// The channels a board of the type offers (none for types other than 7 and 8).
std::vector<TChannelChoice> ChannelsForBoardType(int32_t BoardType);
// "COM1" … "COM9", then "None".
QStringList BoardDialogPortNames();

class TFormOpenBoard : public QDialog {
  Q_OBJECT

 public:
  explicit TFormOpenBoard(QWidget* Owner = nullptr);

  // Not owned; set before showing.
  void SetMultiCam(TkelMultiCam* MultiCam) { MultiCam_ = MultiCam; }
  TkelMultiCam* MultiCam() const { return MultiCam_; }

  // Results, valid after OK.
  int32_t GetBoardIndex() const { return BoardIndex_; }
  uint32_t GetChannelId() const { return ChannelId_; }
  bool GetAutoCreate() const { return AutoCreate_; }
  // The chosen port; empty when none is selected, with which opening the channel keeps its stored port.
  std::string GetComPort() const { return ComPort_; }

  // Handlers.
  void FormActivate();
  void lbBoardClick();
  // Takes the choice; false (the dialog stays) when the channel list was not the chosen board's, which it now is,
  // or when the board offers no channel, which a warning tells.
  bool btnOKClick();

  QLabel* lBoard;
  QListWidget* lbBoard;
  QGroupBox* gbChannel;
  QLabel* lChannel;
  QComboBox* cbChannel;
  QLabel* lComPort;
  QComboBox* cbComPort;
  QCheckBox* cbAutoCreate;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 protected:
  void showEvent(QShowEvent* Event) override;

 private:
  void ChannelChange();
  // The list holds the component's Count boards, by name.
  bool ListsBoards(int32_t Count) const;

  TkelMultiCam* MultiCam_ = nullptr;
  int32_t BoardIndex_ = 0;
  uint32_t ChannelId_ = 0;
  bool AutoCreate_ = false;
  std::string ComPort_;
};
