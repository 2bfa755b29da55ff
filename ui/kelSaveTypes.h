// What the save command needs besides its two windows: the save-type table of the save dialog's filter
// positions, the filter text itself, and the file-name steps of a save (extension, case, folder).
#pragma once

#include <QString>
#include <QStringList>
#include <string>

#include "image/kelImage.h"
#include "image/kelImageTypeDef.h"

// One row of the save-type table: the format a filter position saves, its default extension (without the
// dot) and whether the Option button is live for it.
struct TkelSaveType {
  TkelFileFormat Format = FF_GIF;
  QString Extension;
  bool OptionEnabled = true;
};

// Positions of the save dialog's filter, 1 to 8: JPEG, PNG, SGI, TIFF, Targa, BMP, DIB, PCX.
constexpr int kSaveTypeCount = 8;

// The save type of a 1-based filter position. SGI's extension follows the shown image's colour format
// ("bw" for 8-bit grey, "rgba" for 32-bit, else "rgb"); a position without an entry gives GIF.
TkelSaveType SaveTypeAt(int FilterIndex, TkelImageFormat ShownFormat);
// The SGI extension for a colour format.
QString SgiExtension(TkelImageFormat ShownFormat);
// A stored filter position brought into the dialog's range: anything outside 1..8 becomes 1.
int ClampSaveFilterIndex(int Stored);

// The save dialog's filter in the "Name (*.a, *.b)|*.a;*.b|" form, offering exactly the eight writable
// types of the save-type table, in its order (so positions and table always agree).
std::string SaveDialogFilter();
// "Name (*.a, *.b)|*.a;*.b|..." as name filters of a file dialog: "Name (*.a *.b)". A pair without
// patterns is dropped; a missing last pattern text counts as empty.
QStringList FilterToNameFilters(const QString& Filter);

// The name with the extension of its last component replaced by Extension (given with its dot, or empty
// to drop it); a name without an extension gets it appended. Dots in folders are never touched.
QString ChangeFileExt(const QString& FileName, const QString& Extension);
// The name with its last component in lower case; the folders keep their case, since on a case-sensitive
// file system lowering them would name another folder.
QString LowerCaseFileName(const QString& FileName);
// The folder of a name, without a trailing separator (but "/" for a name in the root folder); empty for
// a bare name.
QString ExtractFileDir(const QString& FileName);
