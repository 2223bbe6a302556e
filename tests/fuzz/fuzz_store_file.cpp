// The files of the preset store, one kind per build of this file
// (KP_FUZZ_STORE_FILE): a preset, the last run, the settings, the custom
// names. Each input is written where the store reads that file, read back,
// and what was read is saved and read again: the store must read its own
// output back to the same value.

#include "PresetStore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QJsonDocument>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::string_view kKind = KP_FUZZ_STORE_FILE;

void put(const QString& path, const uint8_t* data, size_t size) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::abort();
    }
    file.write(reinterpret_cast<const char*>(data), qint64(size));
}

template <typename T> void expectEqual(const T& a, const T& b) {
    if (a != b) {
        __builtin_trap();
    }
}

void preset(const uint8_t* data, size_t size) {
    const QString path = PresetStore::presetPathForName(QStringLiteral("fuzzed"));
    put(path, data, size);
    const auto loaded = PresetStore::loadPresetFromFile(path);
    if (!loaded) {
        return;
    }
    const QJsonArray routes = loaded->value("routes").toArray();
    std::optional<DeviceFilter> filter;
    if (loaded->value("filter").isObject()) {
        filter = loaded->value("filter").toObject();
    }
    if (PresetStore::savePresetWithRoutes(routes, filter, std::nullopt, path)) {
        expectEqual(PresetStore::loadPresetFromFile(path)->value("routes").toArray(), routes);
    }
}

void lastRun(const uint8_t* data, size_t size) {
    const QString path = PresetStore::lastRoutesPath();
    put(path, data, size);
    const auto routes = PresetStore::loadRoutesFromFile(path);
    if (routes && PresetStore::saveRoutes(*routes, path)) {
        expectEqual(PresetStore::loadRoutesFromFile(path), routes);
    }
}

void settings(const uint8_t* data, size_t size) {
    put(PresetStore::settingsPath(), data, size);
    if (const auto filter = PresetStore::loadFilter()) {
        PresetStore::saveFilter(*filter);
        expectEqual(PresetStore::loadFilter(), filter);
    }
}

void names(const uint8_t* data, size_t size) {
    put(PresetStore::deviceNamesPath(), data, size);
    if (const auto loaded = PresetStore::loadDeviceNames()) {
        PresetStore::saveDeviceNames(*loaded);
        expectEqual(PresetStore::loadDeviceNames(), loaded);
    }
}

char privateFolder[] = "/dev/shm/kp-fuzz-store-XXXXXX";

void removePrivateFolder() {
    QDir(QString::fromLocal8Bit(privateFolder)).removeRecursively();
}

} // namespace

// Every file lives in a private folder in memory, so inputs cost no disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (mkdtemp(privateFolder) == nullptr) {
        std::abort();
    }
    std::atexit(removePrivateFolder);
    for (const char* name : {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME"}) {
        setenv(name, privateFolder, 1);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (kKind == "preset") {
        preset(data, size);
    } else if (kKind == "last_run") {
        lastRun(data, size);
    } else if (kKind == "settings") {
        settings(data, size);
    } else {
        names(data, size);
    }
    return 0;
}
