#pragma once
// The English ("en") texts of the user interface, by dotted key; the same
// keys as the Chinese table. Built once on first use and constant
// afterwards; any thread may read it. The returned table lives until the
// process ends.

#include <QHash>
#include <QString>

const QHash<QString, QString>& LangTable_en();
