// Latency groups, the engine delays they give, and the diagnostic figures.
#include "ControllerInternal.h"
#include "EngineController.h"
#include "KPLog.h"
#include "Localizer.h"
#include "UserDefaults.h"

#include <algorithm>
#include <cmath>

using namespace kpctl;

namespace {

// Takes a signed index, so the -1 that marks a missing device fails the test here rather than
// turning into a huge size_t at the lookup.
template <class T> bool inRange(const std::vector<T>& v, int i) {
    return i >= 0 && i < int(v.size());
}

// Loading and saving share this key; with a different one, groups already stored would no longer
// be found.
const QString kLatencyGroupsKey = QStringLiteral("LatencyGroups");

// Turns a linear peak into decibels with one decimal: 1.0 gives "0.0" and 0.5 gives "-6.0". Peaks
// of 1e-6 (-120 dB) or less print as minus infinity, which also keeps zero away from log10.
QString dbText(float peak) {
    if (peak <= 1e-6f) {
        return QStringLiteral("-∞");
    }
    return QString::asprintf("%.1f", 20.0 * std::log10(double(peak)));
}

} // namespace

namespace kpctl {

// Checks each entry on its own, so a malformed group or device name is skipped without losing the
// rest. A missing key gives an empty list. Duplicate group names are not merged here; lookups by
// name then use the first one.
std::vector<LatencyGroup> loadLatencyGroups(UserDefaults& defaults) {
    std::vector<LatencyGroup> groups;
    const auto list = defaults.arrayForKey(kLatencyGroupsKey);
    if (!list) {
        return groups;
    }
    for (const QVariant& element : *list) {
        if (element.typeId() != QMetaType::QVariantMap) {
            continue;
        }
        const QVariantMap map = element.toMap();
        const QVariant name = map.value(QStringLiteral("name"));
        if (name.typeId() != QMetaType::QString || name.toString().isEmpty()) {
            continue;
        }
        LatencyGroup group{name.toString().toStdString(), {}};
        const QVariant devices = map.value(QStringLiteral("devices"));
        // A list of strings may arrive as either variant type, and toList() converts both, so the
        // loop below needs no second branch.
        if (devices.typeId() == QMetaType::QVariantList ||
            devices.typeId() == QMetaType::QStringList) {
            for (const QVariant& d : devices.toList()) {
                if (d.typeId() == QMetaType::QString && !d.toString().isEmpty()) {
                    group.devices.push_back(d.toString().toStdString());
                }
            }
        }
        // A group without usable devices is kept, because an empty group is valid:
        // createLatencyGroupNamed makes them that way.
        groups.push_back(std::move(group));
    }
    return groups;
}

// Writes the complete list under one key, so the stored value is replaced as a whole. The map keys
// must match those read by loadLatencyGroups.
void saveLatencyGroups(UserDefaults& defaults, const std::vector<LatencyGroup>& groups) {
    QVariantList list;
    for (const LatencyGroup& g : groups) {
        QVariantList devices;
        for (const std::string& d : g.devices) {
            devices.append(QString::fromStdString(d));
        }
        QVariantMap map;
        map.insert(QStringLiteral("name"), QString::fromStdString(g.name));
        map.insert(QStringLiteral("devices"), devices);
        list.append(map);
    }
    defaults.setObject(list, kLatencyGroupsKey);
}

} // namespace kpctl

QStringList EngineController::latencyGroupNames() const {
    QStringList names;
    for (const LatencyGroup& g : _latencyGroups) {
        names.append(QString::fromStdString(g.name));
    }
    return names;
}

// The name is the group's only identity, so an empty name or an exact, case-sensitive duplicate is
// ignored, with no save and no restart.
void EngineController::createLatencyGroupNamed(const QString& name) {
    if (editRefused("createLatencyGroupNamed")) {
        return;
    }
    const std::string n = name.toStdString();
    if (n.empty() || std::any_of(_latencyGroups.begin(), _latencyGroups.end(),
                                 [&](const LatencyGroup& g) { return g.name == n; })) {
        return;
    }
    _latencyGroups.push_back({n, {}});
    saveLatencyGroups(*_deps.defaults, _latencyGroups);
    // The edit touches only _latencyGroups, while applyLatencyGroupDelays reads
    // _engineLatencyGroups, so changing this list does not by itself alter a running engine's
    // delays.
    restartIfRunning();
}

// Members of the erased group need no further handling: ungroupedDevices derives membership from
// the groups that remain.
void EngineController::deleteLatencyGroupNamed(const QString& name) {
    if (editRefused("deleteLatencyGroupNamed")) {
        return;
    }
    const std::string n = name.toStdString();
    const auto it = std::find_if(_latencyGroups.begin(), _latencyGroups.end(),
                                 [&](const LatencyGroup& g) { return g.name == n; });
    if (it != _latencyGroups.end()) {
        _latencyGroups.erase(it);
    }
    saveLatencyGroups(*_deps.defaults, _latencyGroups);
    restartIfRunning();
}

// Lists the members in stored order, but only those also in _latencyGroupDevicesNS. A member
// missing from that list is hidden here and still stays in the group.
QStringList EngineController::devicesInLatencyGroupNamed(const QString& name) const {
    if (gateClosed()) {
        return {};
    }
    const std::string n = name.toStdString();
    for (const LatencyGroup& g : _latencyGroups) {
        if (g.name != n) {
            continue;
        }
        QStringList members;
        for (const std::string& d : g.devices) {
            const QString q = QString::fromStdString(d);
            if (_latencyGroupDevicesNS.contains(q)) {
                members.append(q);
            }
        }
        return members;
    }
    return {};
}

// Reads the cache only. A device without an entry reports 0, which a caller cannot tell from a
// measured latency of zero.
double EngineController::deviceInherentLatencyMs(const QString& name) const {
    if (gateClosed()) {
        return 0;
    }
    const auto it = _deviceLatencyCache.find(name.toStdString());
    return it != _deviceLatencyCache.end() ? it->second : 0.0;
}

// The target is the slowest member's latency, since faster devices can be delayed but a slow one
// cannot be sped up: members at 5, 12 and 8 ms give 12. It goes through all stored members,
// including those devicesInLatencyGroupNamed leaves out.
double EngineController::latencyGroupTargetMs(const QString& name) const {
    if (gateClosed()) {
        return 0;
    }
    const std::string n = name.toStdString();
    for (const LatencyGroup& g : _latencyGroups) {
        if (g.name != n) {
            continue;
        }
        double target = 0;
        for (const std::string& d : g.devices) {
            target = std::max(target, deviceInherentLatencyMs(QString::fromStdString(d)));
        }
        return target;
    }
    return 0;
}

// Keeps the order of _latencyGroupDevicesNS and compares raw names exactly, the same strings that
// setDevice stores.
QStringList EngineController::ungroupedDevices() const {
    if (gateClosed()) {
        return {};
    }
    QStringList list;
    for (const QString& c : _latencyGroupDevicesNS) {
        const std::string name = c.toStdString();
        const bool grouped =
            std::any_of(_latencyGroups.begin(), _latencyGroups.end(), [&](const LatencyGroup& g) {
                return std::find(g.devices.begin(), g.devices.end(), name) != g.devices.end();
            });
        if (!grouped) {
            list.append(c);
        }
    }
    return list;
}

// Moves a device into a group or takes it out. The device is first erased from every group, so it
// ends up in one at most, and enabling it elsewhere is a move. With enabled false the group name
// plays no part; with an unknown group name the device is left ungrouped.
void EngineController::setDevice(const QString& device, const QString& group, bool enabled) {
    if (editRefused("setDevice")) {
        return;
    }
    const std::string d = device.toStdString();
    const std::string n = group.toStdString();
    for (LatencyGroup& g : _latencyGroups) {
        std::erase(g.devices, d);
    }
    if (enabled) {
        for (LatencyGroup& g : _latencyGroups) {
            if (g.name == n) {
                g.devices.push_back(d);
                break;
            }
        }
    }
    saveLatencyGroups(*_deps.defaults, _latencyGroups);
    restartIfRunning();
}

// Works out one delay per device, then hands the delays to the engine. Both tables start at zero
// and are sent for every device the engine has, so a device that is in no group gets its earlier
// delay cleared.
void EngineController::applyLatencyGroupDelays() {
    if (gateClosed()) {
        return;
    }
    if (!_engine) {
        return;
    }
    const double rate = engine_sample_rate(_engine);
    std::vector<uint32_t> sourceDelay(_sourceEngineIndex.size(), 0);
    std::vector<uint32_t> sinkDelay(_sinkEngineIndex.size(), 0);
    // Aligns one direction for one group: the first pass collects the members and the largest
    // latency, the second sets each delay. They cannot be merged, because the target is known only
    // once every member has been seen.
    auto align = [rate](const std::vector<std::string>& names, const std::vector<double>& latency,
                        const LatencyGroup& g, int skip, std::vector<uint32_t>& delay) {
        std::vector<size_t> members;
        double target = 0;
        for (size_t i = 0; i < names.size() && i < delay.size(); ++i) {
            // A skipped device neither receives a delay nor raises the target. Sources pass the
            // generator's index; sinks pass -1, which matches no index.
            if (int(i) == skip ||
                std::find(g.devices.begin(), g.devices.end(), names[i]) == g.devices.end()) {
                continue;
            }
            members.push_back(i);
            // A device beyond the end of the latency table counts as 0 ms, here and in the second
            // pass.
            target = std::max(target, i < latency.size() ? latency[i] : 0.0);
        }
        for (size_t i : members) {
            const double own = i < latency.size() ? latency[i] : 0.0;
            // Converts the gap to the slowest member from milliseconds to frames: with a target of
            // 12 ms, an own latency of 5 ms and a rate of 48000, (12 - 5) * 48000 / 1000 = 336
            // frames. The slowest member itself gets 0.
            delay[i] = uint32_t(std::lround(std::max(0.0, (target - own) * rate / 1000.0)));
        }
    };
    // Sinks and sources are aligned separately, each against the slowest member in its own
    // direction. If two groups held the same device, the later group's delay would replace the
    // earlier one.
    for (const LatencyGroup& g : _engineLatencyGroups) {
        align(_sinkNames, _sinkLatencyMs, g, -1, sinkDelay);
        align(_sourceNames, _sourceLatencyMs, g, _generatorDev, sourceDelay);
    }
    for (size_t i = 0; i < _sourceEngineIndex.size(); ++i) {
        // A negative entry means the device has no counterpart in the engine, so there is nothing
        // to set.
        if (_sourceEngineIndex[i] >= 0) {
            engine_set_source_delay(_engine, _sourceEngineIndex[i], sourceDelay[i]);
        }
    }
    for (size_t i = 0; i < _sinkEngineIndex.size(); ++i) {
        if (_sinkEngineIndex[i] >= 0) {
            engine_set_sink_delay(_engine, _sinkEngineIndex[i], sinkDelay[i]);
        }
    }
}

// Builds the rows in two passes: physical devices first, then engine sources that have no physical
// device. The columns are name, device source overruns, device sink underruns, engine source
// underruns, latency and peak, and both passes must keep that order.
std::vector<std::vector<QString>> EngineController::diagnosticRows() const {
    if (gateClosed()) {
        return {};
    }
    std::vector<std::vector<QString>> rows;
    if (!_engine || !running()) {
        return rows;
    }
    const QString dash = QStringLiteral("-");
    // Both texts start as dashes and stay so when the sink is unknown or not in the engine.
    // Callers may therefore pass a negative index.
    auto sinkLatencyAndPeak = [&](int sinkDev, QString& latency, QString& peak) {
        latency = dash;
        peak = dash;
        if (!inRange(_sinkEngineIndex, sinkDev) || _sinkEngineIndex[size_t(sinkDev)] < 0) {
            return;
        }
        const int idx = _sinkEngineIndex[size_t(sinkDev)];
        // Rates are indexed by device, the engine calls by engine index; the two numberings must
        // not be mixed.
        const uint32_t rate = _sinkRates[size_t(sinkDev)];
        // The largest ring fill in frames becomes milliseconds: 480 frames at 48000 give "10.00".
        // A rate of 0 leaves the dash instead of dividing by zero.
        if (rate != 0) {
            latency = QString::asprintf("%.2f",
                                        double(engine_sink_max_used(_engine, idx)) * 1000.0 / rate);
        }
        peak = dbText(engine_sink_peak(_engine, idx));
    };
    for (const PhysicalDeviceState& p : _physicalDevices) {
        if (!p.hal) {
            continue;
        }
        const int sinkDev = devIndexByName(_sinkNames, p.name);
        const int srcDev = devIndexByName(_sourceNames, p.name);
        QString name = QString::fromStdString(p.name);
        if (_masterClockResolvedName && *_masterClockResolvedName == p.name) {
            // Only the displayed copy gets the suffix; the lookups above used the plain name and
            // would fail with it.
            name += loc(QStringLiteral("diag.masterClockSuffix"));
        }
        const int srcIdx = srcDev >= 0 ? _sourceEngineIndex[size_t(srcDev)] : -1;
        QString latency = dash, peak = dash;
        if (sinkDev >= 0) {
            // A device with both directions shows its sink's peak. The source's peak appears only
            // when there is no sink, and the latency then stays a dash.
            sinkLatencyAndPeak(sinkDev, latency, peak);
        } else if (srcIdx >= 0) {
            peak = dbText(engine_source_peak(_engine, srcIdx));
        }
        // A dash says the device lacks that direction, while "0" is a real counter that has not
        // moved.
        rows.push_back(
            {name, srcDev >= 0 ? QString::number(hal_device_src_overrun(p.hal)) : dash,
             sinkDev >= 0 ? QString::number(hal_device_sink_underrun(p.hal)) : dash,
             srcIdx >= 0 ? QString::number(engine_source_underrun(_engine, srcIdx)) : dash, latency,
             peak});
    }
    for (int d = 0; d < int(_sourceNames.size()); ++d) {
        if (d == _generatorDev || _sourceEngineIndex[size_t(d)] < 0) {
            continue;
        }
        const std::string& raw = _sourceNames[size_t(d)];
        // Sources that share a name with a physical device are left to the first pass, which would
        // otherwise be repeated here.
        if (std::any_of(_physicalDevices.begin(), _physicalDevices.end(),
                        [&](const PhysicalDeviceState& p) { return p.name == raw; })) {
            continue;
        }
        QString latency, peak;
        sinkLatencyAndPeak(devIndexByName(_sinkNames, raw), latency, peak);
        rows.push_back(
            {QString::fromStdString(raw), dash, dash,
             QString::number(engine_source_underrun(_engine, _sourceEngineIndex[size_t(d)])),
             latency, peak});
    }
    return rows;
}

// The rows mix counters kept by the engine with counters kept by each device, so both kinds are
// reset; clearing one alone would leave old and new figures side by side.
void EngineController::resetDiagnostics() {
    if (gateClosed()) {
        return;
    }
    if (_engine) {
        engine_reset_diagnostics(_engine);
    }
    for (const PhysicalDeviceState& p : _physicalDevices) {
        if (p.hal) {
            hal_device_reset_diagnostics(p.hal);
        }
    }
}

// What a signal takes through the router on its slowest routed path: the
// source's buffers plus the sink's, as the engine measures them. A sink that
// nothing is routed to (a card nobody records from fills its ring and
// stays full) is no path a signal takes.
double EngineController::roundTripLatencyMs() const {
    if (gateClosed()) {
        return 0;
    }
    if (!_engine) {
        return 0;
    }
    double slowest = 0;
    for (size_t sink = 0; sink < _inputs.size() && sink < _sinkEngineIndex.size(); ++sink) {
        const int k = _sinkEngineIndex[sink];
        if (k < 0) {
            continue;
        }
        const double sinkMs = engine_sink_latency_ms(_engine, k);
        // Every input counts, muted ones included, and a sink without inputs adds nothing. With
        // sources at 4 and 9 ms feeding a 6 ms sink, the result is 15.
        for (const std::vector<SinkInput>& channel : _inputs[sink]) {
            for (const SinkInput& input : channel) {
                if (!inRange(_sourceEngineIndex, input.srcDev) ||
                    _sourceEngineIndex[size_t(input.srcDev)] < 0) {
                    continue;
                }
                const int s = _sourceEngineIndex[size_t(input.srcDev)];
                slowest = std::max(slowest, engine_source_latency_ms(_engine, s) + sinkMs);
            }
        }
    }
    return slowest;
}

// Prefers the frame count reported by the first master device that has a nonzero one. Without such
// a device, or while the gate is closed, it falls back to _tickFrames.
uint32_t EngineController::effectiveBufferFrames() const {
    if (gateClosed()) {
        return _tickFrames;
    }
    for (const PhysicalDeviceState& p : _physicalDevices) {
        if (p.hal && hal_device_is_master(p.hal) && hal_device_io_frames(p.hal) != 0) {
            return hal_device_io_frames(p.hal);
        }
    }
    return _tickFrames;
}

// Logs, for each captured app's source, the rate correction and how full its ring is. The engine
// is queried directly, so nothing runs during a restart or without an engine.
void EngineController::logAppCaptureDrift() const {
    if (isRestarting() || !_engine) {
        return;
    }
    for (const auto& [id, d] : _appSourceMap) {
        if (!inRange(_sourceEngineIndex, d)) {
            continue;
        }
        const int idx = _sourceEngineIndex[size_t(d)];
        KPLog("按 App 捕获：ratio_adj=%.6f 环形占用=%llu", engine_source_ratio_adj(_engine, idx),
              static_cast<unsigned long long>(engine_source_used(_engine, idx)));
    }
}
