#pragma once
// The Simplified Chinese ("zh-Hans") texts of the user interface, by dotted
// key. Built once on first use and constant afterwards; any thread may read
// it. The returned table lives until the process ends.

#include <QHash>
#include <QString>

const QHash<QString, QString>& LangTable_zhHans();
