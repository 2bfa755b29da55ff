#include "ui/UOpenBoard.h"

#include <QCheckBox>
#include <QSignalBlocker>
#include <algorithm>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "grabber/MCParams.h"
#include "grabber/kelMultiCam.h"
#include "ui/UComPort.h"
#include "ui/uWindowServices.h"

std::vector<TChannelChoice> ChannelsForBoardType(int32_t BoardType) {
  switch (BoardType) {
    case MC_BOARD_TYPE_VALUE: return {{"MonoCam", MC_CHANNEL_VALUE}};
    case MC_BOARD_TYPE_EXPERT:
      return {{"MonoCam", MC_CHANNEL_EXPERT_MONO}, {"DuoCam A", MC_CHANNEL_EXPERT_DUO_A}, {"DuoCam B", MC_CHANNEL_EXPERT_DUO_B}};
    default: return {};
  }
}

QStringList BoardDialogPortNames() {
  QStringList names = ComPortNames();
  names << "None";
  return names;
}

TFormOpenBoard::TFormOpenBoard(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("Select board & Channel");
  lBoard = new QLabel("&Board:", this);
  lbBoard = new QListWidget(this);
  lBoard->setBuddy(lbBoard);
  gbChannel = new QGroupBox(this);
  lChannel = new QLabel("C&hannel:", gbChannel);
  cbChannel = new QComboBox(gbChannel);
  lChannel->setBuddy(cbChannel);
  lComPort = new QLabel("COM &Port", gbChannel);
  cbComPort = new QComboBox(gbChannel);
  cbComPort->addItems(BoardDialogPortNames());
  cbComPort->setCurrentIndex(-1);
  lComPort->setBuddy(cbComPort);
  cbAutoCreate = new QCheckBox("Auto create", gbChannel);
  auto* grid = new QGridLayout(gbChannel);
  grid->addWidget(lChannel, 0, 0);
  grid->addWidget(cbChannel, 0, 1);
  grid->addWidget(lComPort, 1, 0);
  grid->addWidget(cbComPort, 1, 1);
  grid->addWidget(cbAutoCreate, 2, 0, 1, 2);

  MakeOkCancelButtons(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(lBoard);
  layout->addWidget(lbBoard);
  layout->addWidget(gbChannel);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));

  connect(lbBoard, &QListWidget::currentRowChanged, this, GuardedHandler(this, [this](int) { lbBoardClick(); }));
  connect(btnOK, &QPushButton::clicked, this, GuardedHandler(this, [this](auto&&...) {
            if (btnOKClick()) accept();
          }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormOpenBoard::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded(this, [this] { FormActivate(); });
}

bool TFormOpenBoard::ListsBoards(int32_t Count) const {
  if (lbBoard->count() != Count) return false;
  for (int32_t b = 0; b < Count; ++b)
    if (lbBoard->item(b)->text() != QString::fromStdString(MultiCam_->GetBoardName(b))) return false;
  return true;
}

void TFormOpenBoard::FormActivate() {
  btnOK->setEnabled(MultiCam_ != nullptr);
  const int32_t count = MultiCam_ ? std::clamp(MultiCam_->GetBoardCount(), 0, kMaxBoards) : 0;
  // The window system may activate the dialog again while the user works in it: the boards are listed once, and
  // the board and channel the user chose stay chosen.
  if (count > 0 && ListsBoards(count)) return;
  {
    const QSignalBlocker block(lbBoard);
    lbBoard->clear();
    for (int32_t b = 0; b < count; ++b) {
      auto* item = new QListWidgetItem(QString::fromStdString(MultiCam_->GetBoardName(b)), lbBoard);
      item->setData(Qt::UserRole, b);
    }
    if (count > 0) lbBoard->setCurrentRow(0);
  }
  if (count == 0) {
    btnOK->setEnabled(false);
    cbChannel->clear();
    return;
  }
  // Run here, not through the row's change: the list may have taken its first row as it was filled.
  lbBoardClick();
}

void TFormOpenBoard::lbBoardClick() {
  QListWidgetItem* item = lbBoard->currentItem();
  if (!item || !MultiCam_) return;
  const int32_t board = item->data(Qt::UserRole).toInt();
  cbChannel->clear();
  for (const TChannelChoice& c : ChannelsForBoardType(MultiCam_->GetBoardType(board)))
    cbChannel->addItem(c.Caption, c.ChannelId);
  cbChannel->setCurrentIndex(cbChannel->count() > 0 ? 0 : -1);
  ChannelChange();
}

// The channel's stored port selects its entry; a port not in the list leaves none selected.
void TFormOpenBoard::ChannelChange() {
  ChannelId_ = cbChannel->currentIndex() < 0 ? 0u : cbChannel->currentData().toUInt();
  QListWidgetItem* item = lbBoard->currentItem();
  std::string stored;
  if (item && MultiCam_ && ChannelId_ != 0) {
    const int32_t board = item->data(Qt::UserRole).toInt();
    MultiCam_->GetComPort(board, static_cast<int32_t>((ChannelId_ >> 16) & 255), stored);
  }
  cbComPort->setCurrentIndex(cbComPort->findText(QString::fromStdString(stored), Qt::MatchExactly));
}

bool TFormOpenBoard::btnOKClick() {
  QListWidgetItem* item = lbBoard->currentItem();
  BoardIndex_ = item ? item->data(Qt::UserRole).toInt() : 0;
  ChannelId_ = cbChannel->currentIndex() < 0 ? 0u : cbChannel->currentData().toUInt();
  // The channel must be one the chosen board offers: a list left from another board is made anew for this one,
  // and the user chooses again instead of opening a board he did not choose.
  if (MultiCam_ && item) {
    const auto offered = ChannelsForBoardType(MultiCam_->GetBoardType(BoardIndex_));
    const bool ofTheBoard = std::any_of(offered.begin(), offered.end(),
                                        [this](const TChannelChoice& c) { return c.ChannelId == ChannelId_; });
    if (ChannelId_ != 0 ? !ofTheBoard : !offered.empty()) {
      lbBoardClick();
      return false;
    }
    // Nothing could open on it: the user hears why, and chooses another board or cancels.
    if (offered.empty()) {
      ShowWarning(this, QStringLiteral("The board %1 offers no channel to open: choose another board, or Cancel.")
                            .arg(item->text()));
      return false;
    }
  }
  // Empty without a selection: opening the channel with no port name keeps its stored one.
  ComPort_ = cbComPort->currentIndex() < 0 ? std::string() : cbComPort->currentText().toStdString();
  AutoCreate_ = cbAutoCreate->isChecked();
  return true;
}
