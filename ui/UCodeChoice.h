// Drop-down lists whose entries carry a driver code: the trigger and exposure dialogs fill them from
// tables and select an entry by its code.
#pragma once

#include <QString>
#include <cstdint>
#include <vector>

class QComboBox;

struct TCodeChoice {
  QString Caption;
  int32_t Code = 0;
  friend bool operator==(const TCodeChoice&, const TCodeChoice&) = default;
};

// Replaces the list's entries (the code in Qt::UserRole) and leaves it without selection.
void FillCodeList(QComboBox* List, const std::vector<TCodeChoice>& Choices);
// The first entry whose code equals Code, -1 when none carries it.
int IndexOfCode(const QComboBox* List, int32_t Code);
// Selects the entry of Code, or nothing when no entry carries it.
void SelectCode(QComboBox* List, int32_t Code);
// The selected entry's code, or Fallback without a selection.
int32_t SelectedCode(const QComboBox* List, int32_t Fallback);
