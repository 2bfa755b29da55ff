// MSG_PROCESSEVENT inside a host that runs a Qt application: the source's posted events run here too.
#include <QCoreApplication>

void ProcessToolkitEvents() {
  if (QCoreApplication::instance() != nullptr) QCoreApplication::processEvents();
}
