/*
 * Builds the port dialog and keeps a stored port name alongside the combo box. The box starts with
 * no selection, and SetPortName selects only an exact match. GetPortName falls back to the stored
 * name while nothing is selected, so a name outside COM1 to COM9 survives an OK unchanged.
 */
#include "ui/UComPort.h"

#include <QComboBox>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/uWindowServices.h"

QStringList ComPortNames() {
  QStringList names;
  for (int n = 1; n <= 9; ++n) names << QString("COM%1").arg(n);
  return names;
}

TFormComPort::TFormComPort(QWidget* Owner) : QDialog(Owner) {
  setWindowTitle("FormComPort");
  gbComPort = new QGroupBox("COM Port", this);
  cbComPort = new QComboBox(gbComPort);
  cbComPort->addItems(ComPortNames());
  // No entry is selected until SetPortName finds a match, which makes GetPortName return the
  // stored name.
  cbComPort->setCurrentIndex(-1);
  auto* group = new QVBoxLayout(gbComPort);
  group->addWidget(cbComPort);

  MakeAcceptRejectButtons(this, btnOK, btnCancel);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(gbComPort);
  layout->addLayout(OkCancelRow(btnOK, btnCancel));
}

void TFormComPort::SetPortName(const std::string& Name) {
  StoredName_ = Name;
  const int index = cbComPort->findText(QString::fromStdString(Name), Qt::MatchExactly);
  // A miss keeps the earlier selection; the stored name is still replaced.
  if (index >= 0) cbComPort->setCurrentIndex(index);
}

std::string TFormComPort::GetPortName() const {
  return cbComPort->currentIndex() < 0 ? StoredName_ : cbComPort->currentText().toStdString();
}
