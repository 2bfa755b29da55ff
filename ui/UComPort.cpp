#include "ui/UComPort.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

TFormComPort::TFormComPort(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("FormComPort");
  gbComPort = new QGroupBox("COM Port", this);
  cbComPort = new QComboBox(gbComPort);
  for (int n = 1; n <= 9; ++n) cbComPort->addItem(QString("COM%1").arg(n));
  cbComPort->setCurrentIndex(-1);
  auto* group = new QVBoxLayout(gbComPort);
  group->addWidget(cbComPort);

  btnOK = new QPushButton("&OK", this);
  btnOK->setDefault(true);
  btnCancel = new QPushButton("&Cancel", this);
  connect(btnOK, &QPushButton::clicked, this, &QDialog::accept);
  connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(btnOK);
  buttons->addWidget(btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbComPort);
  layout->addLayout(buttons);
}

void TFormComPort::SetPortName(const std::string& Name) {
  StoredName_ = Name;
  const int index = cbComPort->findText(QString::fromStdString(Name), Qt::MatchExactly);
  if (index >= 0) cbComPort->setCurrentIndex(index);
}

std::string TFormComPort::GetPortName() const {
  return cbComPort->currentIndex() < 0 ? StoredName_ : cbComPort->currentText().toStdString();
}
