// Routes, custom names and the device filter as property-list values, the
// pending routes, and undo and redo.
#include "ControllerInternal.h"
#include "EngineController.h"
#include "KPLog.h"

#include <algorithm>
#include <cmath>
#include <limits>

using namespace kpctl;

namespace {

// The index is signed so that a device index of -1 is rejected before it is cast to size_t.
template <class T> bool inRange(const std::vector<T>& v, int i) {
    return i >= 0 && i < int(v.size());
}

// The defaults stand in for elements a shorter tuple leaves out: audible, full gain, not summing.
// A channel of -1 is no channel at all.
struct ParsedRoute {
    std::string sinkName;
    int sinkCh = -1;
    std::string sourceName;
    int srcCh = -1;
    bool muted = false;
    float gain = 1.0f;
    bool summing = false; // the optional seventh element
};

// A stored channel number; one beyond the int range saturates instead of
// wrapping onto a real channel (a huge one is then beyond every device, a
// hugely negative one stays negative).
int channelOf(const QVariant& value) {
    const qlonglong v = value.toLongLong();
    return int(
        std::clamp<qlonglong>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Reads a RouteTuple of four or more elements; nullopt for fewer.
std::optional<ParsedRoute> parseRoute(const QVariant& element) {
    const QVariantList t = element.toList();
    if (t.size() < 4) {
        return std::nullopt;
    }
    ParsedRoute r;
    r.sinkName = t[0].toString().toStdString();
    r.sinkCh = channelOf(t[1]);
    r.sourceName = t[2].toString().toStdString();
    r.srcCh = channelOf(t[3]);
    if (t.size() > 4) {
        r.muted = t[4].toLongLong() != 0;
    }
    if (t.size() > 5) {
        // A gain that cannot be read as a finite number becomes 1.0; others are clamped, so 2.5
        // gives 1.0 and -0.3 gives 0.0. The finite test comes first because clamping would let a
        // NaN through.
        bool ok = false;
        const double g = t[5].toDouble(&ok);
        // Files are outside input: an infinite, huge or negative gain would
        // be stored and shown as such, so every gain is held within 0..1.
        r.gain = ok && std::isfinite(g) ? float(std::clamp(g, 0.0, 1.0)) : 1.0f;
    }
    if (t.size() > 6) {
        r.summing = t[6].toLongLong() != 0;
    }
    return r;
}

} // namespace

// Walks the model by sink, channel and input, and identifies devices by name, so the result does
// not depend on the current device numbering. Generator inputs are left out.
QVariantList EngineController::exportRoutes() const {
    if (gateClosed()) {
        return {};
    }
    QVariantList routes;
    for (int d = 0; d < int(_inputs.size()); ++d) {
        for (int c = 0; c < int(_inputs[size_t(d)].size()); ++c) {
            for (const SinkInput& in : _inputs[size_t(d)][size_t(c)]) {
                if (in.srcDev == _generatorDev) {
                    continue;
                }
                // The explicit QVariant keeps the tuple as one nested element; a plain append of a
                // list would spread its seven values into the result.
                routes.append(QVariant(routeTuple(d, c, in, _summing[size_t(d)][size_t(c)])));
            }
        }
    }
    return routes;
}

// parseRoute reads these elements by position, so the order here and the indexes there must change
// together.
QVariantList EngineController::routeTuple(int sinkDev, int sinkCh, const SinkInput& in,
                                          bool summing) const {
    // The seventh element keeps a summing channel with a single input
    // summing; readers of six elements ignore it.
    return {QString::fromStdString(sinkRaw(sinkDev)),
            sinkCh,
            QString::fromStdString(sourceRaw(in.srcDev)),
            in.srcCh,
            in.muted ? 1 : 0,
            double(in.gain),
            summing ? 1 : 0};
}

// Adds the routes that could not be placed, so saving while a device is absent does not lose them.
// Here append is meant to join the two lists element by element.
QVariantList EngineController::exportRoutesWithPending() const {
    if (gateClosed()) {
        return {};
    }
    QVariantList routes = exportRoutes();
    routes.append(_pendingRoutes);
    return routes;
}

// Adds one input to the model without telling the engine; callers sync afterwards. The indexes are
// not checked here, so callers must have checked device and channel first. The result is false
// only for a generator that is switched off; a merged duplicate still returns true.
bool EngineController::placeRoute(int sinkDev, int sinkCh, int srcDev, int srcCh, float gain,
                                  bool muted, bool summing) {
    // A silent generator stays silent: its inputs are not brought back.
    if (srcDev == _generatorDev && !_generatorEnabled) {
        return false;
    }
    // One input per source channel: an edit reaches every input of a pair,
    // so a repeated tuple is merged into the input already there.
    if (!findInput(sinkDev, sinkCh, srcDev, srcCh)) {
        _inputs[size_t(sinkDev)][size_t(sinkCh)].push_back({srcDev, srcCh, gain, muted, false});
    }
    auto& list = _inputs[size_t(sinkDev)][size_t(sinkCh)];
    // vector<bool> packs its elements into bits, so the flag is reached through this proxy; a
    // plain bool& would not bind.
    std::vector<bool>::reference flag = _summing[size_t(sinkDev)][size_t(sinkCh)];
    // The flag is only ever raised here: once two inputs share a channel it must sum, and placing
    // another route cannot undo that.
    flag = flag || summing || list.size() > 1;
    return true;
}

// Replaces all current routes, generator inputs included. Each tuple is then placed, set aside as
// pending when a device is missing or a channel is negative, or dropped.
void EngineController::importRoutes(const QVariantList& routes) {
    if (editRefused("importRoutes")) {
        return;
    }
    clearUndoHistory();
    _pendingRoutes.clear();
    // Lists are emptied in place, so _inputs and _summing keep their device and channel shape for
    // placeRoute to index.
    for (size_t d = 0; d < _inputs.size(); ++d) {
        for (size_t c = 0; c < _inputs[d].size(); ++c) {
            _inputs[d][c].clear();
            _summing[d][c] = false;
        }
    }
    for (const QVariant& element : routes) {
        const auto r = parseRoute(element);
        if (!r) {
            continue;
        }
        const int sinkDev = devIndexByName(_sinkNames, r->sinkName);
        const int srcDev = devIndexByName(_sourceNames, r->sourceName);
        if (sinkDev < 0 || srcDev < 0 || r->sinkCh < 0 || r->srcCh < 0) {
            // The original element is kept, not the parsed form, so a later export writes it back
            // unchanged, including elements parseRoute does not read.
            _pendingRoutes.append(element);
            KPLog("导入路由暂存：汇「%@」%@，源「%@」%@（汇 ch %d / 源 ch %d）",
                  QString::fromStdString(r->sinkName),
                  sinkDev < 0 ? QStringLiteral("未找到") : QStringLiteral(""),
                  QString::fromStdString(r->sourceName),
                  srcDev < 0 ? QStringLiteral("未找到") : QStringLiteral(""), r->sinkCh, r->srcCh);
            continue;
        }
        // From here both devices are known. A route to channel 5 of a sink with 2 channels is
        // neither placed nor added to the pending list.
        if (r->sinkCh < sinkChannelCount(sinkDev) && r->srcCh < sourceChannelCount(srcDev) &&
            validSinkChannel(sinkDev, r->sinkCh)) {
            placeRoute(sinkDev, r->sinkCh, srcDev, r->srcCh, r->gain, r->muted, r->summing);
        }
    }
    // Without an engine only the model changes. With one, a single sync after the loop covers all
    // the routes placed.
    if (_engine) {
        syncAllSinkChannels();
        recomputeActivity();
    }
    notifyRouteChanged();
}

// Tries the pending routes again against the present device lists. The ones that fit move into the
// model, and the listeners are told only if at least one did.
void EngineController::recoverPendingRoutes() {
    if (gateClosed()) {
        return;
    }
    if (_pendingRoutes.isEmpty()) {
        return;
    }
    QVariantList stillPending;
    bool placed = false;
    for (const QVariant& element : _pendingRoutes) {
        const auto r = parseRoute(element);
        if (!r) {
            continue;
        }
        const int sinkDev = devIndexByName(_sinkNames, r->sinkName);
        const int srcDev = devIndexByName(_sourceNames, r->sourceName);
        // Unlike importRoutes, a channel beyond the device's current count keeps the route waiting
        // here, so it can still be placed by a later call.
        if (sinkDev < 0 || srcDev < 0 || r->sinkCh < 0 || r->srcCh < 0 ||
            r->sinkCh >= sinkChannelCount(sinkDev) || r->srcCh >= sourceChannelCount(srcDev) ||
            !validSinkChannel(sinkDev, r->sinkCh)) {
            stillPending.append(element);
            continue;
        }
        // Refused only when the generator is off. Such a route is not put back on the list, so it
        // is gone after this call.
        if (!placeRoute(sinkDev, r->sinkCh, srcDev, r->srcCh, r->gain, r->muted, r->summing)) {
            continue;
        }
        KPLog("恢复暂存路由：汇「%@」← 源「%@」（ch %d/%d）", QString::fromStdString(r->sinkName),
              QString::fromStdString(r->sourceName), r->sinkCh, r->srcCh);
        placed = true;
    }
    // Assigned before the early return, so entries dropped above disappear even when nothing was
    // placed.
    _pendingRoutes = stillPending;
    if (!placed) {
        return;
    }
    if (_engine) {
        syncAllSinkChannels();
        recomputeActivity();
    }
    rebuildEndpoints();
    rebuildNameArrays();
    notifyRouteChanged();
}

QVariantMap EngineController::exportDeviceNames() const {
    if (gateClosed()) {
        return {};
    }
    QVariantMap names;
    for (const auto& [raw, custom] : _customDeviceNames) {
        if (!custom.empty()) {
            names.insert(QString::fromStdString(raw), QString::fromStdString(custom));
        }
    }
    return names;
}

// Replaces all custom names. Raw names are not checked against the present devices, so a name for
// an absent device is kept; entries with a non-string value or an empty side are skipped.
void EngineController::importDeviceNames(const QVariantMap& names) {
    if (editRefused("importDeviceNames")) {
        return;
    }
    _customDeviceNames.clear();
    for (auto it = names.begin(); it != names.end(); ++it) {
        if (it.value().typeId() != QMetaType::QString) {
            continue;
        }
        const std::string raw = it.key().toStdString();
        const std::string custom = it.value().toString().toStdString();
        if (!raw.empty() && !custom.empty()) {
            _customDeviceNames[raw] = custom;
        }
    }
    rebuildEndpoints();
    rebuildNameArrays();
}

// Reports raw names, the form applyFilter matches, so the result can be given back to
// setDisabledSourceDeviceNames.
QStringList EngineController::disabledSourceDeviceNames() const {
    if (gateClosed()) {
        return {};
    }
    QStringList names;
    for (int i = 0; i < int(_sourceNames.size()); ++i) {
        if (!isSourceDeviceEnabled(i)) {
            names.append(QString::fromStdString(_sourceNames[size_t(i)]));
        }
    }
    return names;
}

QStringList EngineController::disabledSinkDeviceNames() const {
    if (gateClosed()) {
        return {};
    }
    QStringList names;
    for (int i = 0; i < int(_sinkNames.size()); ++i) {
        if (!isSinkDeviceEnabled(i)) {
            names.append(QString::fromStdString(_sinkNames[size_t(i)]));
        }
    }
    return names;
}

namespace {
// Sets the whole filter anew: everything is enabled, then the listed names are switched off.
// Devices sharing a name go together, so names A, B, A with A disabled give off, on, off. Unknown
// names have no effect.
void applyFilter(std::vector<bool>& enabled, const std::vector<std::string>& names,
                 const QVariantList& disabled) {
    std::fill(enabled.begin(), enabled.end(), true);
    for (const QVariant& v : disabled) {
        if (v.typeId() != QMetaType::QString) {
            continue;
        }
        const std::string name = v.toString().toStdString();
        for (size_t i = 0; i < names.size() && i < enabled.size(); ++i) {
            if (names[i] == name) {
                enabled[i] = false;
            }
        }
    }
}
} // namespace

void EngineController::setDisabledSourceDeviceNames(const QVariantList& names) {
    if (editRefused("setDisabledSourceDeviceNames")) {
        return;
    }
    applyFilter(_enabledSourceDevice, _sourceNames, names);
    // applyFilter has just enabled every source, the generator among them, so one that is switched
    // off must be disabled again.
    if (!_generatorEnabled && inRange(_enabledSourceDevice, _generatorDev)) {
        _enabledSourceDevice[size_t(_generatorDev)] = false;
    }
    rebuildEndpoints();
    rebuildNameArrays();
}

void EngineController::setDisabledSinkDeviceNames(const QVariantList& names) {
    if (editRefused("setDisabledSinkDeviceNames")) {
        return;
    }
    applyFilter(_enabledSinkDevice, _sinkNames, names);
    rebuildEndpoints();
    rebuildNameArrays();
}

// ---- undo ------------------------------------------------------------------------------------

RouteSnapshot EngineController::makeSnapshot() const {
    // The copies are complete, so later edits cannot reach into the history. Pending routes,
    // device filters and the current solo are not part of a step.
    return {_inputs, _summing, _customDeviceNames};
}

// Has to run before the edit, since it stores the state that undo returns to. Inside a gesture
// only the first call stores anything, so a whole drag is undone in one step.
void EngineController::captureUndoSnapshot() {
    if (gateClosed()) {
        return;
    }
    if (_gestureDepth > 0) {
        if (_gestureSnapshotTaken) {
            return; // the gesture's first edit took its step
        }
        _gestureSnapshotTaken = true;
    }
    _undoStack.push_back(makeSnapshot());
    // At the limit the oldest step is discarded and the newest kept.
    if (_undoStack.size() > size_t(kMaxUndo)) {
        _undoStack.erase(_undoStack.begin());
    }
    // A new edit leaves the undone line of states, so those steps can no longer be redone.
    _redoStack.clear();
}

void EngineController::undo() {
    if (editRefused("undo")) {
        return;
    }
    if (_undoStack.empty()) {
        return;
    }
    // The current state is copied before restoreSnapshot overwrites the model, then goes to the
    // other stack so that redo can return to it.
    RouteSnapshot current = makeSnapshot();
    RouteSnapshot previous = std::move(_undoStack.back());
    _undoStack.pop_back();
    restoreSnapshot(previous);
    _redoStack.push_back(std::move(current));
}

// Mirror of undo. It only moves a step back from one stack to the other, so nothing needs trimming
// here.
void EngineController::redo() {
    if (editRefused("redo")) {
        return;
    }
    if (_redoStack.empty()) {
        return;
    }
    RouteSnapshot current = makeSnapshot();
    RouteSnapshot next = std::move(_redoStack.back());
    _redoStack.pop_back();
    restoreSnapshot(next);
    _undoStack.push_back(std::move(current));
}

void EngineController::clearUndoHistory() {
    if (gateClosed()) {
        return;
    }
    _undoStack.clear();
    _redoStack.clear();
    _gestureSnapshotTaken = false; // an open gesture's next edit starts a step
}

// The gesture lasts as long as the returned handle or a copy of it lives. Gestures may nest: only
// the outermost one allows a new step, and inner ones join it.
std::shared_ptr<void> EngineController::beginEditGesture() {
    if (_gestureDepth++ == 0) {
        _gestureSnapshotTaken = false;
    }
    // The weak pointer keeps a handle from prolonging the controller's life, and releasing one
    // after the controller is gone does nothing.
    std::weak_ptr<EngineController> weak = weak_from_this();
    // The deleter runs even though the stored pointer is null. For the same reason the handle
    // tests as false, so its truth value does not tell whether a gesture is open.
    return std::shared_ptr<void>(nullptr, [weak](void*) {
        if (auto self = weak.lock()) {
            --self->_gestureDepth;
        }
    });
}

void EngineController::restoreSnapshot(const RouteSnapshot& snapshot) {
    _inputs = snapshot.inputs;
    _summing = snapshot.summing;
    _customDeviceNames = snapshot.customNames;
    // A snapshot taken before a hot-plug could be shaped for fewer sinks or
    // channels; keep the model shaped like the device arrays.
    for (int d = 0; d < sinkDeviceCount(); ++d) {
        resizeSinkModel(d, sinkChannelCount(d));
    }
    // Solo mutes in a snapshot belong to the solo of that time. They are cleared here, and
    // reapplySoloAfterRestore marks the inputs again for the solo active now.
    for (auto& device : _inputs) {
        for (auto& list : device) {
            for (SinkInput& in : list) {
                in.soloMuted = false;
            }
        }
    }
    if (!_generatorEnabled) {
        dropInputsFromSourceDevice(_generatorDev); // a snapshot from while it was on
    }
    // Runs after the shape, the mutes and the generator inputs are settled, so the engine receives
    // the final model.
    if (_engine) {
        for (int d = 0; d < int(_inputs.size()) && d < int(_sinkEngineIndex.size()); ++d) {
            for (int c = 0; c < int(_inputs[size_t(d)].size()); ++c) {
                syncSinkChannelInputs(d, c);
            }
        }
        recomputeActivity();
    }
    reapplySoloAfterRestore();
    rebuildEndpoints();
    rebuildNameArrays();
    notifyRouteChanged();
}

// The solo outlives an undo or redo, as snapshots do not hold it. If its sink channel no longer
// exists the solo ends: all four indexes return to -1 and the extra route is removed.
void EngineController::reapplySoloAfterRestore() {
    if (!hasActiveSolo()) {
        return;
    }
    if (!validSinkChannel(_soloSinkDev, _soloSinkCh)) {
        _soloSinkDev = _soloSinkCh = _soloSrcDev = _soloSrcCh = -1;
        removeSoloRoute();
        return;
    }
    markSoloChannel();
    addSoloRoute(_soloSrcDev, _soloSrcCh);
    recomputeActivity();
}

// Gives _inputs and _summing the same shape, which other code relies on when it indexes both with
// one device and channel. With one device present, sinkDev 3 grows both to four, the ones between
// having no channels. New channels start empty and not summing; shrinking discards the inputs of
// the channels removed.
void EngineController::resizeSinkModel(int sinkDev, int channels) {
    if (sinkDev < 0) {
        return;
    }
    if (int(_inputs.size()) <= sinkDev) {
        _inputs.resize(size_t(sinkDev) + 1);
    }
    if (int(_summing.size()) <= sinkDev) {
        _summing.resize(size_t(sinkDev) + 1);
    }
    const size_t n = size_t(std::max(0, channels));
    _inputs[size_t(sinkDev)].resize(n);
    _summing[size_t(sinkDev)].resize(n, false);
}
