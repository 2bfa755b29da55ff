#include "ui/kelSaveTypes.h"

#include <QRegularExpression>
#include <array>

namespace {

struct TSaveTypeRow {
  TkelFileFormat Format;
  const char* Extension;  // null: by the shown image (SGI)
  bool OptionEnabled;
  const char* Patterns;   // the filter's pattern text after the format's name
};

// The save dialog's types in filter order. Every one has a writer; the read-only and the unused formats
// are left out on purpose.
constexpr std::array<TSaveTypeRow, kSaveTypeCount> kSaveTypes = {{
    {FF_JPEG, "jpg", true, " (*.jpg, *.jpeg)|*.jpg;*.jpeg|"},
    {FF_PNG, "png", true, " (*.png)|*.png|"},
    {FF_SGI, nullptr, true, " (*.bw, *.rgb, *.rgba, *.sgi)|*.bw;*.rgb;*.rgba;*.sgi|"},
    {FF_TIFF, "tif", true, " (*.tif)|*.tif|"},
    {FF_TARGA, "tga", true, " (*.tga, *.vda, *.icb, *.vst)|*.tga;*.vda;*.icb;*.vst|"},
    {FF_BMP, "bmp", true, " (*.bmp)|*.bmp|"},
    {FF_DIB, "dib", true, " (*.dib)|*.dib|"},
    {FF_PCX, "pcx", false, " (*.pcx)|*.pcx|"},
}};

qsizetype LastSeparator(const QString& FileName) { return FileName.lastIndexOf(u'/'); }

}  // namespace

QString SgiExtension(TkelImageFormat ShownFormat) {
  if (ShownFormat == IF_GREY8) return QStringLiteral("bw");
  if (ShownFormat == IF_RGB32 || ShownFormat == IF_RGBA32) return QStringLiteral("rgba");
  return QStringLiteral("rgb");
}

TkelSaveType SaveTypeAt(int FilterIndex, TkelImageFormat ShownFormat) {
  if (FilterIndex < 1 || FilterIndex > kSaveTypeCount) return {FF_GIF, QStringLiteral("gif"), true};
  const TSaveTypeRow& row = kSaveTypes[static_cast<size_t>(FilterIndex - 1)];
  return {row.Format, row.Extension ? QString::fromLatin1(row.Extension) : SgiExtension(ShownFormat),
          row.OptionEnabled};
}

int ClampSaveFilterIndex(int Stored) { return Stored >= 1 && Stored <= kSaveTypeCount ? Stored : 1; }

std::string SaveDialogFilter() {
  std::string filter;
  for (const TSaveTypeRow& row : kSaveTypes) filter += FileFormatName(row.Format) + row.Patterns;
  return filter;
}

QStringList FilterToNameFilters(const QString& Filter) {
  const QStringList parts = Filter.split(u'|');
  QStringList result;
  // The display text carries its own "(*.a, *.b)"; the dialog reads patterns from the last parentheses,
  // so they are replaced by the real, blank-separated patterns.
  static const QRegularExpression trailingPatterns(QStringLiteral("\\s*\\([^()]*\\)\\s*$"));
  for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
    QString name = parts[i];
    QStringList patterns;
    for (const QString& p : parts[i + 1].split(u';', Qt::SkipEmptyParts)) {
      const QString trimmed = p.trimmed();
      if (!trimmed.isEmpty()) patterns << trimmed;
    }
    if (patterns.isEmpty()) continue;
    name.remove(trailingPatterns);
    result << (name.trimmed() + QStringLiteral(" (") + patterns.join(u' ') + u')');
  }
  return result;
}

QString ChangeFileExt(const QString& FileName, const QString& Extension) {
  const qsizetype dot = FileName.lastIndexOf(u'.');
  if (dot > LastSeparator(FileName)) return FileName.left(dot) + Extension;
  return FileName + Extension;
}

QString LowerCaseFileName(const QString& FileName) {
  const qsizetype start = LastSeparator(FileName) + 1;
  return FileName.left(start) + FileName.mid(start).toLower();
}

QString ExtractFileDir(const QString& FileName) {
  const qsizetype sep = LastSeparator(FileName);
  if (sep < 0) return QString();
  if (sep == 0) return FileName.left(1);
  return FileName.left(sep);
}
