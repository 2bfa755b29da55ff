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
            btnOKClick();
            accept();
          }));
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
}

void TFormOpenBoard::showEvent(QShowEvent* Event) {
  QDialog::showEvent(Event);
  Guarded(this, [this] { FormActivate(); });
}

void TFormOpenBoard::FormActivate() {
  // Filled afresh on every activation: appending again would give rows beyond the board records.
  {
    const QSignalBlocker block(lbBoard);
    lbBoard->clear();
  }
  btnOK->setEnabled(MultiCam_ != nullptr);
  if (!MultiCam_) return;
  const int32_t count = std::clamp(MultiCam_->GetBoardCount(), 0, kMaxBoards);
  {
    const QSignalBlocker block(lbBoard);
    for (int32_t b = 0; b < count; ++b) {
      auto* item = new QListWidgetItem(QString::fromStdString(MultiCam_->GetBoardName(b)), lbBoard);
      item->setData(Qt::UserRole, b);
    }
  }
  if (lbBoard->count() == 0) {
    btnOK->setEnabled(false);
    return;
  }
  // Selecting the first board runs the board click through currentRowChanged.
  lbBoard->setCurrentRow(0);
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

void TFormOpenBoard::btnOKClick() {
  QListWidgetItem* item = lbBoard->currentItem();
  BoardIndex_ = item ? item->data(Qt::UserRole).toInt() : 0;
  ChannelId_ = cbChannel->currentIndex() < 0 ? 0u : cbChannel->currentData().toUInt();
  // Empty without a selection: opening the channel with no port name keeps its stored one.
  ComPort_ = cbComPort->currentIndex() < 0 ? std::string() : cbComPort->currentText().toStdString();
  AutoCreate_ = cbAutoCreate->isChecked();
}
