// The modeless tool windows that act at once on the component's current channel (gain and offset,
// exposure). OK keeps what was sent; Cancel and Escape send back the values found at Attach, on the channel
// they were read from; the close box frees the window without restoring.
#pragma once

#include <QCloseEvent>
#include <QDialog>
#include <QPointer>
#include <cstdint>

#include "grabber/kelMultiCam.h"
#include "ui/UChannelScope.h"
#include "ui/uWindowServices.h"

class TChannelToolWindow : public QDialog {
 public:
  TkelMultiCam* MultiCam() const { return MultiCam_; }

  // Handlers.
  void btnOKClick() {
    setResult(QDialog::Accepted);
    close();
  }
  void btnCancelClick() {
    // The user may have switched channels meanwhile: the values go back to the channel they came from.
    // A driver error is shown, and the window closes all the same.
    Guarded(this, [this] {
      if (!MultiCam_) return;
      const TChannelScope scope(*MultiCam_, Board_, Channel_);
      Restore(*MultiCam_);
    });
    setResult(QDialog::Rejected);
    close();
  }

  // Escape is Cancel.
  void reject() override {
    Guarded(this, [this] { btnCancelClick(); });
  }

 protected:
  explicit TChannelToolWindow(QWidget* Owner) : QDialog(Owner, Qt::Tool) {
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);
  }

  // Keeps the component and the channel whose values the window reads now; false without a component.
  bool AttachTo(TkelMultiCam* MultiCam) {
    MultiCam_ = MultiCam;
    if (!MultiCam) return false;
    Board_ = MultiCam->BoardIndex();
    Channel_ = MultiCam->ChannelIndex();
    return true;
  }

  // Sends the values read at Attach back to the component, whose channel is then the one they came from.
  virtual void Restore(TkelMultiCam& MultiCam) = 0;

  void closeEvent(QCloseEvent* Event) override { Event->accept(); }

  QPointer<TkelMultiCam> MultiCam_;  // the component may go first

 private:
  int32_t Board_ = 0;
  int32_t Channel_ = 0;
};
