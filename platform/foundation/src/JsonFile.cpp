/*
 * Reads and writes JSON files, with the object and array variants built on the plain document
 * ones. Readers answer nullopt alike for an unreadable file, bad JSON and a root of the wrong
 * type, so callers cannot tell these apart.
 */
#include "JsonFile.h"

#include "FileManager.h"

#include <QFile>

std::optional<QJsonDocument> JsonFile::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QJsonParseError error{};
    QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    // An empty file is a parse error and gives nullopt, whereas "{}" is a valid document with an
    // empty object.
    if (error.error != QJsonParseError::NoError || document.isNull()) {
        return std::nullopt;
    }
    return document;
}

std::optional<QJsonObject> JsonFile::readObject(const QString& path) {
    const std::optional<QJsonDocument> document = read(path);
    if (!document || !document->isObject()) {
        return std::nullopt;
    }
    return document->object();
}

std::optional<QJsonArray> JsonFile::readArray(const QString& path) {
    const std::optional<QJsonDocument> document = read(path);
    if (!document || !document->isArray()) {
        return std::nullopt;
    }
    return document->array();
}

bool JsonFile::write(const QJsonDocument& document, const QString& path, QString* error) {
    // The data goes to a temporary file that is then renamed, so a write that fails before the
    // rename leaves the old file intact.
    return FileManager::writeAtomically(document.toJson(QJsonDocument::Indented), path, error);
}

bool JsonFile::write(const QJsonObject& object, const QString& path, QString* error) {
    return write(QJsonDocument(object), path, error);
}

bool JsonFile::write(const QJsonArray& array, const QString& path, QString* error) {
    return write(QJsonDocument(array), path, error);
}
