#pragma once
// The per-user support folder and the JSON files kept in it: the routes of
// the last run ("last.json"), the device filter ("settings.json"), the
// custom device names ("names.json") and the named presets in the presets
// folder, whose place the user may move (user default "PresetsDirectory").
//
// Reads are tolerant: a missing, unreadable, malformed or wrongly shaped
// file reads as no data (std::nullopt). Writes are pretty-printed UTF-8 JSON
// put in place atomically, so a reader never sees half a file and a failed
// write leaves the old file whole. Routes are checked for their element
// types only; what they mean is the engine controller's business.
//
// Main thread, except supportDirectory(), which any thread may call. Class
// calls only; no state of its own.

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

// One route as stored: [sink device name, sink channel, source device name,
// source channel, muted 0 or 1, linear gain]. Written with six elements;
// readers take four or more and ignore elements after the sixth.
using RouteTuple = QJsonArray;

// {"disabledSources": [raw names], "disabledSinks": [raw names]}
using DeviceFilter = QJsonObject;

// {"routes": [RouteTuple...], "filter": DeviceFilter, "appCapture": [bundle
// ids]}; "routes" is always written, the others when given. Other keys of a
// read file are passed through.
using PresetFile = QJsonObject;

inline constexpr char kDeviceFilterDisabledSourcesKey[] = "disabledSources";
inline constexpr char kDeviceFilterDisabledSinksKey[] = "disabledSinks";
inline constexpr char kPresetRoutesKey[] = "routes";
inline constexpr char kPresetFilterKey[] = "filter";
inline constexpr char kPresetAppCaptureKey[] = "appCapture";

class PresetStore {
  public:
    PresetStore() = delete;

    // The user default that holds a moved presets folder.
    static constexpr char kPresetsDirectoryDefaultsKey[] = "PresetsDirectory";

    // ---- Folders and files ------------------------------------------------
    // Application Support + "Zorvane Kelpaminter"; created (with its parents)
    // on every call, errors ignored. Any thread.
    static QString supportDirectory();
    // Support folder + "last.json" / "settings.json" / "names.json".
    static QString lastRoutesPath();
    static QString settingsPath();
    static QString deviceNamesPath();
    // Support folder + "presets".
    static QString defaultPresetsDirectory();
    // The folder under "PresetsDirectory" when that is not empty, else the
    // default one; created on every call, errors ignored.
    static QString presetsDirectory();
    // Presets folder + the name with every "/" and ":" replaced by "_" +
    // ".json".
    static QString presetPathForName(const QString& name);

    // ---- Presets ----------------------------------------------------------
    // Whether a name typed by the user may become a preset: not empty, no
    // "/" or ":", no control character, and not beginning with "." (the file
    // would be hidden from the user's file manager).
    static bool isAcceptablePresetName(const QString& name);
    // Whether the name's file (presetPathForName) exists: two names that
    // share a file are the same preset.
    static bool presetExistsNamed(const QString& name);
    // The names of the files with the extension "json" (exactly) in the
    // presets folder, without it, in the locale's order (case-insensitive,
    // digit runs by value); empty when the folder cannot be listed.
    static QStringList presetNames();
    // False for an empty name; else removes the preset's file.
    static bool deletePresetNamed(const QString& name);
    // False when either name is empty, the first has no file, or the second
    // already has one: an existing preset is never overwritten.
    static bool renamePresetNamed(const QString& name, const QString& newName);
    // As rename, but copies; the copy appears whole or not at all.
    static bool copyPresetNamed(const QString& name, const QString& newName);

    // Moves the presets folder: creates `path`, moves every "json" file of the
    // current folder there and stores `path` under "PresetsDirectory", then
    // posts ZorvanePresetsChangedNotification. All or nothing: on the first
    // failing move the moved files go back and the setting stays. An empty
    // path, or the current one, does nothing. Failures go to the system log.
    static void setDefaultPresetsDirectory(const QString& path);

    // ---- Route and preset files -------------------------------------------
    // The sanitised array, or nullopt when the file cannot be read or its
    // top level is not an array.
    static std::optional<QJsonArray> loadRoutesFromFile(const QString& path);
    // Writes the routes as they are; false when they cannot be serialised
    // (a non-finite number) or the write fails.
    static bool saveRoutes(const QJsonArray& routes, const QString& path);
    // Writes a PresetFile: the routes always, the filter and the bundle ids
    // when given. False when serialising or writing fails.
    static bool savePresetWithRoutes(const QJsonArray& routes,
                                     const std::optional<DeviceFilter>& filter,
                                     const std::optional<QStringList>& appCapture,
                                     const QString& path);
    // The file's object with "routes" (when present) sanitised; a bare
    // array (the older form) comes back as {"routes": sanitised array};
    // nullopt for anything else.
    static std::optional<PresetFile> loadPresetFromFile(const QString& path);

    // ---- Device filter and custom names ------------------------------------
    // The "settings.json" object; nullopt when missing, unreadable or not an
    // object.
    static std::optional<DeviceFilter> loadFilter();
    // Writes "settings.json"; a failure is silent and leaves the old file.
    static void saveFilter(const DeviceFilter& filter);
    // The "names.json" object (raw device name -> custom name).
    static std::optional<QJsonObject> loadDeviceNames();
    static void saveDeviceNames(const QJsonObject& names);

    // Keeps, in order and unchanged, the elements that are arrays of at
    // least four elements with strings at 0 and 2, numbers at 1 and 3, and
    // numbers at 4 and 5 when present; drops the rest. A non-array gives an
    // empty array.
    static QJsonArray sanitizeRoutes(const QJsonValue& routes);
};
