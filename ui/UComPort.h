// TFormComPort: the serial port of the current channel, "COM1" to "COM9". The caller calls SetPortName,
// shows it modally and on OK stores GetPortName.
#pragma once

#include <QDialog>
#include <QStringList>
#include <string>

class QComboBox;
class QGroupBox;
class QPushButton;

// "COM1" to "COM9", the serial ports a channel may use.
QStringList ComPortNames();

class TFormComPort : public QDialog {
  Q_OBJECT

 public:
  explicit TFormComPort(QWidget* Owner = nullptr);

  // Selects the entry equal to the name; a name not in the list leaves the selection unchanged.
  void SetPortName(const std::string& Name);
  // The selected entry; without a selection the name last set, so an unknown stored port is kept.
  std::string GetPortName() const;

  QGroupBox* gbComPort;
  QComboBox* cbComPort;
  QPushButton* btnOK;
  QPushButton* btnCancel;

 private:
  std::string StoredName_;
};
