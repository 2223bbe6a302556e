#pragma once
// JSON files read tolerantly and written atomically.
//
// A missing, unreadable or malformed file, or one whose top level is not the
// asked shape, reads as no data (std::nullopt). Writes are pretty-printed
// UTF-8 through FileManager::writeAtomically: the old file stays whole
// until the new one is complete on the disk. Any thread; no state.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <optional>

class JsonFile {
  public:
    static std::optional<QJsonDocument> read(const QString& path);
    static std::optional<QJsonObject> readObject(const QString& path);
    static std::optional<QJsonArray> readArray(const QString& path);

    // Writes the document pretty-printed and atomically; the folder must
    // exist. False (with a reason in `error` when given) on failure.
    static bool write(const QJsonDocument& document, const QString& path, QString* error = nullptr);
    static bool write(const QJsonObject& object, const QString& path, QString* error = nullptr);
    static bool write(const QJsonArray& array, const QString& path, QString* error = nullptr);
};
