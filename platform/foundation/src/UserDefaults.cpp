/*
 * Keeps application settings in a JSON file, reached through QSettings with a custom format. The
 * typed getters start from objectForKey and convert what they find, returning nullopt when the key
 * is absent or its value doesn't fit. The typed setters go through setObject, which writes to the
 * file before it returns. One lock shared by the whole process covers each access, but not a
 * sequence of calls, so reading a value and then setting it is not one atomic step.
 */
#include "UserDefaults.h"

#include "FoundationPaths.h"

#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QMetaType>
#include <QSettings>

#include <cmath>
#include <mutex>

namespace {

// A blank file counts as a valid, empty set of defaults. A JSON root that is not an object is
// refused just like a syntax error.
bool readJsonSettings(QIODevice& device, QSettings::SettingsMap& map) {
    const QByteArray data = device.readAll();
    if (data.trimmed().isEmpty()) {
        return true;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return false; // a malformed file holds no defaults
    }
    const QVariantMap values = document.object().toVariantMap();
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        map.insert(it.key(), it.value());
    }
    return true;
}

bool writeJsonSettings(QIODevice& device, const QSettings::SettingsMap& map) {
    const QJsonObject object = QJsonObject::fromVariantMap(map);
    const QByteArray data = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // A short write returns false, which QSettings then reports through its status.
    return device.write(data) == data.size();
}

QSettings::Format jsonFormat() {
    // The static makes registration happen once; QSettings has only a limited number of custom
    // format slots.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJsonSettings, writeJsonSettings);
    return format;
}

// QSettings is reentrant, not thread-safe: every access opens its own object
// on the file, and this lock keeps read-modify-write steps whole.
std::mutex& settingsMutex() {
    static std::mutex mutex;
    return mutex;
}

// The lock is declared first, so it is released only after the QSettings object has been
// destroyed, including any writing that its destructor does. The mutex is not recursive: body must
// not call a UserDefaults method that opens the settings again.
template <typename F> auto withSettings(const QString& path, F&& body) {
    std::lock_guard lock(settingsMutex());
    QSettings settings(path, jsonFormat());
    return body(settings);
}

// The whole text must be a number once outer spaces are trimmed: " 1.5 " gives 1.5, while "1.5x",
// "inf" and "nan" give nullopt.
std::optional<double> numberFromText(const QString& text) {
    bool ok = false;
    const double value = text.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Bool is left out on purpose: the getters test for it separately.
bool isNumber(const QVariant& value) {
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool isText(const QVariant& value) {
    return value.typeId() == QMetaType::QString;
}

bool isList(const QVariant& value) {
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

} // namespace

UserDefaults::UserDefaults() : filePath_(FoundationPaths::userDefaultsFilePath()) {}

UserDefaults::UserDefaults(QString filePath) : filePath_(std::move(filePath)) {}

bool UserDefaults::hasKey(const QString& key) const {
    return objectForKey(key).isValid();
}

QVariant UserDefaults::objectForKey(const QString& key) const {
    return withSettings(filePath_, [&](QSettings& s) { return s.value(key); });
}

// Numbers and booleans are turned into text, so true reads as "1" and 0.1 as "0.1". Lists and maps
// give nullopt.
std::optional<QString> UserDefaults::stringForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    if (isText(value)) {
        return value.toString();
    }
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool() ? QStringLiteral("1") : QStringLiteral("0");
    }
    if (isNumber(value)) {
        if (value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float) {
            return QString::number(value.toDouble(), 'g', QLocale::FloatingPointShortest);
        }
        return value.toString();
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool() ? 1.0 : 0.0;
    }
    if (isNumber(value)) {
        return value.toDouble();
    }
    if (isText(value)) {
        return numberFromText(value.toString());
    }
    return std::nullopt;
}

// Tries exact routes first, because a double can't hold each integer above 2^53; 9007199254740993
// would lose its last digit. Text such as "3.9" fails the whole-number parse, falls through to
// doubleForKey and gives 3.
std::optional<qint64> UserDefaults::integerForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    if (value.typeId() == QMetaType::LongLong || value.typeId() == QMetaType::Int ||
        value.typeId() == QMetaType::UInt) {
        return value.toLongLong();
    }
    if (isText(value)) {
        bool ok = false;
        const qint64 whole = value.toString().trimmed().toLongLong(&ok);
        if (ok) {
            return whole;
        }
    }
    const std::optional<double> number = doubleForKey(key);
    // The limit lies just below 2^63, about 9.22e18, so the cast below stays in range.
    if (!number || std::fabs(*number) >= 9.2e18) {
        return std::nullopt;
    }
    return static_cast<qint64>(*number); // truncated, as the platform does
}

// Text is matched without regard to case: "YES" is true and "no" is false. Other text must be a
// number, so "0" is false, "2" is true and "maybe" gives nullopt.
std::optional<bool> UserDefaults::boolForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    if (isNumber(value)) {
        return value.toDouble() != 0.0;
    }
    if (isText(value)) {
        const QString text = value.toString().trimmed().toLower();
        if (text == u"yes" || text == u"true") {
            return true;
        }
        if (text == u"no" || text == u"false") {
            return false;
        }
        if (const std::optional<double> number = numberFromText(text)) {
            return *number != 0.0;
        }
    }
    return std::nullopt;
}

// All or nothing: a single element that isn't text makes the result nullopt. An empty list gives
// an empty result, not nullopt.
std::optional<QStringList> UserDefaults::stringArrayForKey(const QString& key) const {
    const std::optional<QVariantList> list = arrayForKey(key);
    if (!list) {
        return std::nullopt;
    }
    QStringList texts;
    texts.reserve(list->size());
    for (const QVariant& element : *list) {
        if (!isText(element)) {
            return std::nullopt;
        }
        texts.append(element.toString());
    }
    return texts;
}

std::optional<QVariantList> UserDefaults::arrayForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    // A single value is not wrapped into a list of one.
    if (!isList(value)) {
        return std::nullopt;
    }
    return value.toList();
}

std::optional<QVariantMap> UserDefaults::dictionaryForKey(const QString& key) const {
    const QVariant value = objectForKey(key);
    if (value.typeId() != QMetaType::QVariantMap) {
        return std::nullopt;
    }
    return value.toMap();
}

void UserDefaults::setObject(const QVariant& value, const QString& key) {
    if (!value.isValid()) {
        // Called outside withSettings because the removal takes the same lock itself.
        removeObjectForKey(key);
        return;
    }
    QVariant stored = value;
    if (value.typeId() == QMetaType::QStringList) {
        // A list of variants is also what a JSON array becomes when the file is read, so the
        // stored type is the same before and after a reload.
        stored = QVariant(value.toList());
    }
    withSettings(filePath_, [&](QSettings& s) {
        s.setValue(key, stored);
        // Writes the change out while the lock is still held, so the next access finds it in the
        // file.
        s.sync();
        return 0;
    });
}

// A null QString still makes a valid variant, so it is stored and doesn't remove the key.
void UserDefaults::setString(const QString& value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::setBool(bool value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::setInteger(qint64 value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::setDouble(double value, const QString& key) {
    setObject(QVariant(value), key);
}

void UserDefaults::removeObjectForKey(const QString& key) {
    withSettings(filePath_, [&](QSettings& s) {
        // QSettings treats "/" as a group separator and removes whatever lies below the key too:
        // removing "audio" also drops "audio/rate".
        s.remove(key);
        s.sync();
        return 0;
    });
}

// Also picks up changes made to the file by other processes. The result is false when reading or
// writing failed, for example on malformed JSON.
bool UserDefaults::synchronize() {
    return withSettings(filePath_, [&](QSettings& s) {
        s.sync();
        return s.status() == QSettings::NoError;
    });
}
