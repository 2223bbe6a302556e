/*
 * Stores routes, presets, the device filter and device names as JSON files, and manages the folder
 * of presets. The fixed files lie in the support folder; presets lie in a folder that the user
 * defaults can replace, looked up anew at each call. Checking, deleting, renaming and copying a
 * preset share presetPathForName() to turn a name into a path. Writing goes through writeJson(),
 * which refuses numbers JSON cannot hold, and routes read back pass sanitizeRoutes(), so malformed
 * entries are dropped before a caller sees them.
 */
#include "PresetStore.h"

#include <FileManager.h>
#include <FoundationPaths.h>
#include <JsonFile.h>
#include <NotificationCenter.h>
#include <SystemLog.h>
#include <UserDefaults.h>

#include <QCollator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QTemporaryFile>

#include <algorithm>
#include <cmath>

namespace {

const QString kJsonExtension = QStringLiteral("json");

QString joinPath(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// The extension as the platform sees it: the text after the last dot of the
// file name, where a leading dot (a hidden file such as ".json") starts no
// extension.
QString pathExtension(const QString& fileName) {
    // "Mix.v2.json" gives "json"; ".json" has its dot at index 0 and gives an empty string, as
    // does a name without a dot (index -1) or one that ends in a dot.
    const qsizetype dot = fileName.lastIndexOf(u'.');
    return dot <= 0 ? QString() : fileName.mid(dot + 1);
}

// Walks nested arrays and objects down to the numbers and stops at the first one that is infinite
// or NaN. Strings, booleans and null fall through to false.
bool containsNonFiniteNumber(const QJsonValue& value) {
    if (value.isDouble()) {
        return !std::isfinite(value.toDouble());
    }
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        return std::any_of(array.begin(), array.end(), [](const QJsonValue& element) {
            return containsNonFiniteNumber(element);
        });
    }
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        return std::any_of(object.begin(), object.end(), [](const QJsonValue& element) {
            return containsNonFiniteNumber(element);
        });
    }
    return false;
}

// JSON has no infinities or NaNs: a value holding one cannot be serialised,
// so it is refused instead of being written as something else (a null gain
// would make the reader drop the route).
template <typename Json> bool writeJson(const Json& value, const QString& path) {
    if (containsNonFiniteNumber(QJsonValue(value))) {
        return false;
    }
    return JsonFile::write(value, path);
}

// Accepts string, number, string, number, then up to two optional numbers: ["a", 0, "b", 1] and
// ["a", 0, "b", 1, -6] pass, ["a", 0, "b"] is too short, and ["a", 0, "b", 1, null] fails on its
// fifth element. Elements after the sixth are not looked at.
bool isRouteTuple(const QJsonValue& value) {
    if (!value.isArray()) {
        return false;
    }
    const QJsonArray tuple = value.toArray();
    if (tuple.size() < 4) {
        return false;
    }
    if (!tuple[0].isString() || !tuple[1].isDouble() || !tuple[2].isString() ||
        !tuple[3].isDouble()) {
        return false;
    }
    if (tuple.size() > 4 && !tuple[4].isDouble()) {
        return false;
    }
    return tuple.size() <= 5 || tuple[5].isDouble();
}

QCollator presetNameCollator() {
    // The C locale collates by code point only; names are then ordered as in
    // English.
    QLocale locale = QLocale::system();
    if (locale.language() == QLocale::C) {
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    }
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Compares runs of digits by value, so "Mix 2" comes before "Mix 10".
    collator.setNumericMode(true);
    return collator;
}

// "Live: A/B" becomes "Live_ A_B.json".
QString presetFileName(const QString& name) {
    QString safe = name;
    safe.replace(u'/', u'_');
    safe.replace(u':', u'_');
    return safe + u'.' + kJsonExtension;
}

// Copies `from` to `to` without ever replacing a file at `to`: the bytes go
// to a temporary file beside the target, which is then renamed into place
// only if the name is still free. A failure leaves no partial copy.
bool copyFileNoReplace(const QString& from, const QString& to) {
    if (FileManager::itemExists(to)) {
        return false;
    }
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly)) {
        return false;
    }
    QTemporaryFile staging(to + QStringLiteral(".XXXXXX"));
    if (!staging.open()) {
        return false;
    }
    while (!source.atEnd()) {
        const QByteArray chunk = source.read(1 << 16);
        // An empty chunk together with an error is a failed read; ending here keeps a truncated
        // copy from being moved into place.
        if (chunk.isEmpty() && source.error() != QFileDevice::NoError) {
            return false;
        }
        if (staging.write(chunk) != chunk.size()) {
            return false;
        }
    }
    // Writes are buffered, so a full disk may show up no earlier than here; the check has to come
    // before the move.
    if (!staging.flush()) {
        return false;
    }
    // QTemporaryFile creates its file for the owner alone, so the permissions of the source are
    // carried over.
    staging.setPermissions(source.permissions());
    staging.close();
    if (!FileManager::moveItem(staging.fileName(), to)) {
        return false; // the temporary file removes itself
    }
    // The file has left its temporary name, and without this the destructor would still try to
    // delete that name.
    staging.setAutoRemove(false);
    return true;
}

} // namespace

QString PresetStore::supportDirectory() {
    const QString folder = FoundationPaths::supportDirectory();
    FileManager::createDirectory(folder, true);
    return folder;
}

QString PresetStore::lastRoutesPath() {
    return joinPath(supportDirectory(), QStringLiteral("last.json"));
}

QString PresetStore::settingsPath() {
    return joinPath(supportDirectory(), QStringLiteral("settings.json"));
}

QString PresetStore::deviceNamesPath() {
    return joinPath(supportDirectory(), QStringLiteral("names.json"));
}

QString PresetStore::defaultPresetsDirectory() {
    return joinPath(supportDirectory(), QStringLiteral("presets"));
}

QString PresetStore::presetsDirectory() {
    const QString stored = UserDefaults()
                               .stringForKey(QString::fromLatin1(kPresetsDirectoryDefaultsKey))
                               .value_or(QString());
    const QString folder = stored.isEmpty() ? defaultPresetsDirectory() : stored;
    FileManager::createDirectory(folder, true);
    return folder;
}

QString PresetStore::presetPathForName(const QString& name) {
    const QString folder = presetsDirectory();
    // A listed name always means its own file, even when it holds a ":" (a
    // file put into the folder by hand); only names without a file of their
    // own get the "_" replacements, so that no call reaches another preset.
    if (!name.isEmpty() && !name.contains(u'/') && name != QLatin1String("..")) {
        const QString own = joinPath(folder, name + u'.' + kJsonExtension);
        if (FileManager::itemExists(own)) {
            return own;
        }
    }
    return joinPath(folder, presetFileName(name));
}

// Refuses names that presetFileName() would have to alter, so an accepted name and its file name
// agree. A leading dot is refused as well, since ".x" would give the hidden file ".x.json".
bool PresetStore::isAcceptablePresetName(const QString& name) {
    if (name.isEmpty() || name.startsWith(u'.')) {
        return false;
    }
    return std::none_of(name.begin(), name.end(), [](QChar ch) {
        return ch == u'/' || ch == u':' || ch.category() == QChar::Other_Control;
    });
}

bool PresetStore::presetExistsNamed(const QString& name) {
    return !name.isEmpty() && FileManager::itemExists(presetPathForName(name));
}

QStringList PresetStore::presetNames() {
    const std::optional<QStringList> listed = FileManager::contentsOfDirectory(presetsDirectory());
    if (!listed) {
        return {};
    }
    QStringList names;
    for (const QString& fileName : *listed) {
        // The comparison regards case, so "Mix.JSON" is not listed; chopped() then removes the
        // five characters of ".json".
        if (pathExtension(fileName) == kJsonExtension) {
            names.append(fileName.chopped(kJsonExtension.size() + 1));
        }
    }
    const QCollator collator = presetNameCollator();
    std::sort(names.begin(), names.end(), [&collator](const QString& a, const QString& b) {
        return collator.compare(a, b) < 0;
    });
    return names;
}

bool PresetStore::deletePresetNamed(const QString& name) {
    if (name.isEmpty()) {
        return false;
    }
    // A file or a link only: a folder that happens to carry the name is no
    // preset and is never removed with its contents.
    return QFile::remove(presetPathForName(name));
}

bool PresetStore::renamePresetNamed(const QString& name, const QString& newName) {
    if (name.isEmpty() || newName.isEmpty()) {
        return false;
    }
    return FileManager::moveItem(presetPathForName(name), presetPathForName(newName));
}

bool PresetStore::copyPresetNamed(const QString& name, const QString& newName) {
    if (name.isEmpty() || newName.isEmpty()) {
        return false;
    }
    return copyFileNoReplace(presetPathForName(name), presetPathForName(newName));
}

// Moves the presets to `path` and records it as the preset folder. The setting is written only
// after every .json file has been moved; until then presetsDirectory() keeps naming the old
// folder, so an early return leaves the setting as it was. An empty path or the current one
// changes nothing.
void PresetStore::setDefaultPresetsDirectory(const QString& path) {
    const QString current = presetsDirectory();
    if (path.isEmpty() || path == current) {
        return;
    }
    QString error;
    if (!FileManager::createDirectory(path, true, &error)) {
        SystemLog::log("[PresetStore] 创建预设目录失败 %@: %@", path, error);
        return;
    }
    const std::optional<QStringList> listed = FileManager::contentsOfDirectory(current);
    if (!listed) {
        SystemLog::log("[PresetStore] 无法读取旧预设目录 %@，取消切换", current);
        return;
    }
    QStringList moved;
    bool allMoved = true;
    for (const QString& fileName : *listed) {
        if (pathExtension(fileName) != kJsonExtension) {
            continue;
        }
        const QString from = joinPath(current, fileName);
        const QString to = joinPath(path, fileName);
        if (!FileManager::moveItem(from, to, &error)) {
            SystemLog::log("[PresetStore] 移动预设失败 %@ → %@: %@", from, to, error);
            allMoved = false;
            break;
        }
        moved.append(fileName);
    }
    if (allMoved) {
        // Stored before the notification is posted, so an observer that lists the presets at once
        // reads the new folder.
        UserDefaults().setString(path, QString::fromLatin1(kPresetsDirectoryDefaultsKey));
        NotificationCenter::defaultCenter().postNotificationName(
            QString::fromLatin1(ZorvanePresetsChangedNotification));
        return;
    }
    // Reached after a failed move: the files in `moved` go back, since the setting still names the
    // old folder. The file that failed is not in the list, and those after it were not tried.
    for (const QString& fileName : moved) {
        FileManager::moveItem(joinPath(path, fileName), joinPath(current, fileName));
    }
}

// An unreadable file gives nullopt, while an array without a valid route gives an empty array, so
// the caller can tell the two apart.
std::optional<QJsonArray> PresetStore::loadRoutesFromFile(const QString& path) {
    const std::optional<QJsonArray> routes = JsonFile::readArray(path);
    if (!routes) {
        return std::nullopt;
    }
    return sanitizeRoutes(*routes);
}

bool PresetStore::saveRoutes(const QJsonArray& routes, const QString& path) {
    return writeJson(routes, path);
}

bool PresetStore::savePresetWithRoutes(const QJsonArray& routes,
                                       const std::optional<DeviceFilter>& filter,
                                       const std::optional<QStringList>& appCapture,
                                       const QString& path) {
    PresetFile preset;
    preset.insert(QString::fromLatin1(kPresetRoutesKey), routes);
    // An absent part gets no key at all, so a preset without an app list differs from one whose
    // list is empty.
    if (filter) {
        preset.insert(QString::fromLatin1(kPresetFilterKey), *filter);
    }
    if (appCapture) {
        preset.insert(QString::fromLatin1(kPresetAppCaptureKey),
                      QJsonArray::fromStringList(*appCapture));
    }
    return writeJson(preset, path);
}

// Reads two shapes: an object with named parts, or a bare array of routes, which is wrapped under
// the routes key so that callers see one shape. An object without that key is returned without it,
// not with an empty list.
std::optional<PresetFile> PresetStore::loadPresetFromFile(const QString& path) {
    const std::optional<QJsonDocument> document = JsonFile::read(path);
    if (!document) {
        return std::nullopt;
    }
    const QString routesKey = QString::fromLatin1(kPresetRoutesKey);
    if (document->isObject()) {
        PresetFile preset = document->object();
        if (preset.contains(routesKey)) {
            preset.insert(routesKey, sanitizeRoutes(preset.value(routesKey)));
        }
        return preset;
    }
    if (document->isArray()) {
        PresetFile preset;
        preset.insert(routesKey, sanitizeRoutes(document->array()));
        return preset;
    }
    return std::nullopt;
}

std::optional<DeviceFilter> PresetStore::loadFilter() {
    return JsonFile::readObject(settingsPath());
}

// If the filter holds a non-finite number, writeJson() returns before touching the file, and the
// earlier settings stay.
void PresetStore::saveFilter(const DeviceFilter& filter) {
    writeJson(filter, settingsPath());
}

std::optional<QJsonObject> PresetStore::loadDeviceNames() {
    return JsonFile::readObject(deviceNamesPath());
}

void PresetStore::saveDeviceNames(const QJsonObject& names) {
    writeJson(names, deviceNamesPath());
}

// Keeps the order and any duplicates of the routes that pass, and copies each one whole. Anything
// other than an array gives an empty array.
QJsonArray PresetStore::sanitizeRoutes(const QJsonValue& routes) {
    QJsonArray kept;
    if (!routes.isArray()) {
        return kept;
    }
    for (const QJsonValue& element : routes.toArray()) {
        if (isRouteTuple(element)) {
            kept.append(element);
        }
    }
    return kept;
}
