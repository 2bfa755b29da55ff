/*
 * Fills and reads combo boxes whose entries carry a driver code as item data, so selection goes by
 * code rather than by position. Filling blocks the list's signals, so no change handler sees the
 * list while it is cleared or refilled.
 */
#include "ui/UCodeChoice.h"

#include <QComboBox>
#include <QSignalBlocker>

void FillCodeList(QComboBox* List, const std::vector<TCodeChoice>& Choices) {
  const QSignalBlocker block(List);
  List->clear();
  for (const TCodeChoice& c : Choices) List->addItem(c.Caption, c.Code);
  List->setCurrentIndex(-1);
}

int IndexOfCode(const QComboBox* List, int32_t Code) { return List->findData(Code); }

void SelectCode(QComboBox* List, int32_t Code) { List->setCurrentIndex(IndexOfCode(List, Code)); }

int32_t SelectedCode(const QComboBox* List, int32_t Fallback) {
  return List->currentIndex() < 0 ? Fallback : List->currentData().toInt();
}
