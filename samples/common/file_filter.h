// File-open filters written the classic way ("ZIP Files|*.ZIP|ALL Files|*.*":
// description and pattern in turn) as Qt's name filters ("ZIP Files (*.ZIP)").
#pragma once
#include <QStringList>

namespace corvane::samples {

inline QStringList qt_name_filters(const QString& classic) {
  const QStringList parts = classic.split('|');
  QStringList filters;
  for (int i = 0; i + 1 < parts.size(); i += 2) {
    QString patterns = parts[i + 1];
    patterns.replace(';', ' ');
    filters << QString("%1 (%2)").arg(parts[i], patterns);
  }
  return filters;
}

}  // namespace corvane::samples
