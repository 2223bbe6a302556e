// Device arrays, endpoints, names and meters of the engine controller.
#include "ControllerInternal.h"
#include "EngineController.h"
#include "Localizer.h"

#include <algorithm>

using namespace kpctl;

namespace {

// Each device array is checked by its own length, so an array shorter than the others leads to the
// caller's default instead of a read past its end.
template <class T> bool inRange(const std::vector<T>& v, int i) {
    return i >= 0 && i < int(v.size());
}

// A device past the end of the presence list counts as present. The index must not be negative;
// callers either count up from 0 or test that first.
bool presentAt(const std::vector<bool>& present, int i) {
    return i >= int(present.size()) || present[size_t(i)];
}

// The text travels as a C string, so anything after an embedded NUL is lost.
QString qs(const std::string& s) {
    return SafeUTF8String(s.c_str(), QString());
}

} // namespace

// ---- names ----------------------------------------------------------------------

std::string EngineController::sourceRaw(int device) const {
    return inRange(_sourceNames, device) ? _sourceNames[size_t(device)] : std::string();
}

// Has no gate check of its own; the methods here that call it test the gate first.
std::string EngineController::sinkRaw(int device) const {
    return inRange(_sinkNames, device) ? _sinkNames[size_t(device)] : std::string();
}

QString EngineController::sourceRawName(int device) const {
    if (gateClosed()) {
        return {};
    }
    return qs(sourceRaw(device));
}

QString EngineController::sinkRawName(int device) const {
    if (gateClosed()) {
        return {};
    }
    return qs(sinkRaw(device));
}

// Custom names are keyed by raw name, not by device index, so a source and a sink with the same
// raw name share one custom name. An empty entry counts as none.
std::string EngineController::customOr(const std::string& raw) const {
    const auto it = _customDeviceNames.find(raw);
    return it != _customDeviceNames.end() && !it->second.empty() ? it->second : raw;
}

// An empty name removes the entry, which brings the raw name back on display.
void EngineController::setCustomName(const std::string& raw, const std::string& name) {
    if (name.empty()) {
        _customDeviceNames.erase(raw);
    } else {
        _customDeviceNames[raw] = name;
    }
}

// The generator shows its raw name, which refreshGeneratorLocalizedName keeps localized, and
// ignores a custom entry that happens to have the same key.
QString EngineController::sourceDisplayName(int device) const {
    if (gateClosed()) {
        return {};
    }
    if (!inRange(_sourceNames, device)) {
        return {};
    }
    const std::string& raw = _sourceNames[size_t(device)];
    return qs(device == _generatorDev ? raw : customOr(raw));
}

void EngineController::setSourceDeviceName(int device, const QString& name) {
    if (editRefused("setSourceDeviceName")) {
        return;
    }
    // The generator is left out because its name comes from the localizer and sourceDisplayName
    // would not show a custom one.
    if (inRange(_sourceNames, device) && device != _generatorDev) {
        renameDevice(_sourceNames[size_t(device)], name);
    }
}

void EngineController::setSinkDeviceName(int device, const QString& name) {
    if (editRefused("setSinkDeviceName")) {
        return;
    }
    if (inRange(_sinkNames, device)) {
        renameDevice(_sinkNames[size_t(device)], name);
    }
}

void EngineController::renameDevice(const std::string& rawName, const QString& name) {
    const std::string raw = rawName; // the name arrays are rebuilt below
    const std::string wanted = name.toStdString();
    // Compares the name shown now with the one that would be shown afterwards, so a rename without
    // effect takes no undo snapshot. An empty name asks for the raw one: with "Mic" shown as
    // "Desk", clearing compares "Desk" with "Mic" and goes on, while clearing again compares "Mic"
    // with "Mic" and stops.
    if (customOr(raw) == (wanted.empty() ? raw : wanted)) {
        return;
    }
    // Has to come before the change, so that the snapshot still holds the old name.
    captureUndoSnapshot();
    setCustomName(raw, wanted);
    // Endpoints go first, because rebuildNameArrays copies the endpoint names produced here into
    // its string lists.
    rebuildEndpoints();
    rebuildNameArrays();
}

// Brings the generator's name into the current language. That name is the raw name, a possible key
// for custom names and the source's name in the engine, so all three are updated together.
void EngineController::refreshGeneratorLocalizedName() {
    if (gateClosed()) {
        return;
    }
    if (!inRange(_sourceNames, _generatorDev)) {
        return;
    }
    const QString localized = loc(QStringLiteral("generator.name"));
    const std::string name = localized.toStdString();
    // A reference, so the assignment further down changes the array itself. The custom entry under
    // the old name must go before that, while raw still holds the old key.
    std::string& raw = _sourceNames[size_t(_generatorDev)];
    _customDeviceNames.erase(raw);
    // An entry under the new name goes too, so the generator's name has no custom name attached in
    // either language.
    _customDeviceNames.erase(name);
    if (raw == name) {
        return;
    }
    raw = name;
    // Without an engine, or without an engine index for the generator, only the controller's own
    // copy of the name changes.
    if (_engine && inRange(_sourceEngineIndex, _generatorDev)) {
        engine_rename_source(_engine, _sourceEngineIndex[size_t(_generatorDev)], name.c_str());
    }
    rebuildEndpoints();
    rebuildNameArrays();
}

// ---- endpoints -----------------------------------------------------------------------

void EngineController::rebuildEndpoints() {
    if (gateClosed()) {
        return;
    }
    // An endpoint is a pair of device index and channel, where channel -1 stands for the whole
    // device. With device 0 collapsed and device 1 expanded to 2 channels the list is (0,-1),
    // (1,0), (1,1). An endpoint index is a position in this list and holds only until the next
    // rebuild: disabling device 0 moves (1,0) from index 1 to index 0. The name list is filled in
    // step, so both share their indices.
    _srcEndpoint.clear();
    _srcEndpointNames.clear();
    for (int i = 0; i < sourceDeviceCount(); ++i) {
        // The defaults differ: a device missing from the enabled list is left out, while one
        // missing from the presence list counts as present.
        if (!inRange(_enabledSourceDevice, i) || !_enabledSourceDevice[size_t(i)] ||
            !presentAt(_sourcePresent, i)) {
            continue;
        }
        const QString name = sourceDisplayName(i);
        // An expanded device with 0 channels gets no endpoint at all, while a collapsed one gets
        // its single endpoint whatever its channel count.
        if (inRange(_expandedSourceDevice, i) && _expandedSourceDevice[size_t(i)]) {
            for (int c = 0; c < sourceChannelCount(i); ++c) {
                _srcEndpoint.emplace_back(i, c);
                // Channels count from 0 in the pair but from 1 in the name, so (1,0) reads "ch 1".
                _srcEndpointNames.push_back(name + QStringLiteral(" ch ") + QString::number(c + 1));
            }
        } else {
            _srcEndpoint.emplace_back(i, -1);
            _srcEndpointNames.push_back(name);
        }
    }
    // Sinks follow the same rules, except that there is no generator among them and a custom name
    // applies to each.
    _sinkEndpoint.clear();
    _sinkEndpointNames.clear();
    for (int i = 0; i < sinkDeviceCount(); ++i) {
        if (!inRange(_enabledSinkDevice, i) || !_enabledSinkDevice[size_t(i)] ||
            !presentAt(_sinkPresent, i)) {
            continue;
        }
        const QString name = qs(customOr(sinkRaw(i)));
        if (inRange(_expandedSinkDevice, i) && _expandedSinkDevice[size_t(i)]) {
            for (int c = 0; c < sinkChannelCount(i); ++c) {
                _sinkEndpoint.emplace_back(i, c);
                _sinkEndpointNames.push_back(name + QStringLiteral(" ch ") +
                                             QString::number(c + 1));
            }
        } else {
            _sinkEndpoint.emplace_back(i, -1);
            _sinkEndpointNames.push_back(name);
        }
    }
}

// Refreshes the string lists, the latency cache and the candidates for latency groups from the
// current arrays. After a change to names, enabled or expanded flags it must follow
// rebuildEndpoints, since it copies the endpoint names as they stand. The two device lists also
// cover disabled and absent devices, so their positions equal device indices; the endpoint lists
// do not.
void EngineController::rebuildNameArrays() {
    if (gateClosed()) {
        return;
    }
    _sourceNamesNS.clear();
    for (int i = 0; i < sourceDeviceCount(); ++i) {
        _sourceNamesNS.append(sourceDisplayName(i));
    }
    _sinkNamesNS.clear();
    for (int i = 0; i < sinkDeviceCount(); ++i) {
        _sinkNamesNS.append(qs(customOr(sinkRaw(i))));
    }
    _srcEndpointNamesNS = QStringList(_srcEndpointNames.begin(), _srcEndpointNames.end());
    _sinkEndpointNamesNS = QStringList(_sinkEndpointNames.begin(), _sinkEndpointNames.end());

    // Keyed by raw name, so a custom name does not change a device's entry.
    _deviceLatencyCache.clear();
    std::vector<std::string> candidates;
    // A name that occurs as source and as sink keeps the larger latency: 4.0 ms followed by 9.5 ms
    // leaves 9.5, and so does the reverse order. The first value is stored even when it is 0, so a
    // device with unknown latency still has an entry.
    auto noteLatency = [this](const std::string& name, double ms) {
        const auto it = _deviceLatencyCache.find(name);
        if (it == _deviceLatencyCache.end() || ms > it->second) {
            _deviceLatencyCache[name] = ms;
        }
    };
    for (int i = 0; i < int(_sourceNames.size()); ++i) {
        // The generator gets neither a latency entry nor a place among the latency group
        // candidates.
        if (i == _generatorDev) {
            continue;
        }
        candidates.push_back(_sourceNames[size_t(i)]);
        noteLatency(_sourceNames[size_t(i)],
                    inRange(_sourceLatencyMs, i) ? _sourceLatencyMs[size_t(i)] : 0.0);
    }
    for (int i = 0; i < int(_sinkNames.size()); ++i) {
        const std::string& name = _sinkNames[size_t(i)];
        // A device that is both source and sink is already listed from the loop above and must not
        // appear twice.
        if (std::find(candidates.begin(), candidates.end(), name) == candidates.end()) {
            candidates.push_back(name);
        }
        // Runs for names already listed as well, so that the sink side can raise the value noted
        // for the source.
        noteLatency(name, inRange(_sinkLatencyMs, i) ? _sinkLatencyMs[size_t(i)] : 0.0);
    }
    // Sorted while still raw strings, which is the form kp_lessName takes; the list shows raw
    // names, not custom ones.
    std::sort(candidates.begin(), candidates.end(), kp_lessName);
    _latencyGroupDevicesNS.clear();
    for (const std::string& c : candidates) {
        _latencyGroupDevicesNS.append(qs(c));
    }
}

// False means a single channel, but also a bad index or a closed gate.
bool EngineController::sourceEndpointIsDevice(int e) const {
    if (gateClosed()) {
        return false;
    }
    return inRange(_srcEndpoint, e) && _srcEndpoint[size_t(e)].second < 0;
}

bool EngineController::sinkEndpointIsDevice(int e) const {
    if (gateClosed()) {
        return false;
    }
    return inRange(_sinkEndpoint, e) && _sinkEndpoint[size_t(e)].second < 0;
}

// Here -1 can only mean a bad index or a closed gate, since stored device indices start at 0.
int EngineController::sourceDeviceIndexForEndpoint(int e) const {
    if (gateClosed()) {
        return -1;
    }
    return inRange(_srcEndpoint, e) ? _srcEndpoint[size_t(e)].first : -1;
}

int EngineController::sinkDeviceIndexForEndpoint(int e) const {
    if (gateClosed()) {
        return -1;
    }
    return inRange(_sinkEndpoint, e) ? _sinkEndpoint[size_t(e)].first : -1;
}

// Here -1 has two readings: the endpoint is a whole device, or there is no such endpoint.
// sourceEndpointIsDevice tells them apart.
int EngineController::sourceChannelForEndpoint(int e) const {
    if (gateClosed()) {
        return -1;
    }
    return inRange(_srcEndpoint, e) ? _srcEndpoint[size_t(e)].second : -1;
}

int EngineController::sinkChannelForEndpoint(int e) const {
    if (gateClosed()) {
        return -1;
    }
    return inRange(_sinkEndpoint, e) ? _sinkEndpoint[size_t(e)].second : -1;
}

// Gives the device's name alone, without the " ch N" that the endpoint's own name has when the
// device is expanded.
QString EngineController::sourceDeviceNameForEndpoint(int e) const {
    if (gateClosed()) {
        return {};
    }
    return inRange(_srcEndpoint, e) ? sourceDisplayName(_srcEndpoint[size_t(e)].first) : QString();
}

QString EngineController::sinkDeviceNameForEndpoint(int e) const {
    if (gateClosed()) {
        return {};
    }
    return inRange(_sinkEndpoint, e) ? qs(customOr(sinkRaw(_sinkEndpoint[size_t(e)].first)))
                                     : QString();
}

// Finds the endpoint that carries a given channel. A collapsed device answers for all its
// channels, so (2,-1) matches device 2 with channel 5, and the channel number is not checked
// against the device; once expanded, only (2,5) matches. A disabled or absent device has no
// endpoints and gives -1.
int EngineController::sourceEndpointIndexForDevice(int device, int channel) const {
    if (gateClosed()) {
        return -1;
    }
    for (size_t i = 0; i < _srcEndpoint.size(); ++i) {
        const auto& [d, c] = _srcEndpoint[i];
        if (d == device && (c < 0 || c == channel)) {
            return int(i);
        }
    }
    return -1;
}

// Asking for channel -1 finds a collapsed sink but not an expanded one, whose endpoints hold
// channels from 0 up.
int EngineController::sinkEndpointIndexForDevice(int device, int channel) const {
    if (gateClosed()) {
        return -1;
    }
    for (size_t i = 0; i < _sinkEndpoint.size(); ++i) {
        const auto& [d, c] = _sinkEndpoint[i];
        if (d == device && (c < 0 || c == channel)) {
            return int(i);
        }
    }
    return -1;
}

// ---- devices ----------------------------------------------------------------------------

int EngineController::sourceChannelCount(int device) const {
    if (gateClosed()) {
        return 0;
    }
    return inRange(_sourceChannels, device) ? _sourceChannels[size_t(device)] : 0;
}

// An unknown device has 0 channels, so a loop over its channels simply does not run.
int EngineController::sinkChannelCount(int device) const {
    if (gateClosed()) {
        return 0;
    }
    return inRange(_sinkChannels, device) ? _sinkChannels[size_t(device)] : 0;
}

bool EngineController::isSourceDevicePresent(int device) const {
    if (gateClosed()) {
        return false;
    }
    // The range test has to come first: presentAt accepts an index past the end of its list and
    // must not be given a negative one.
    return device >= 0 && device < sourceDeviceCount() && presentAt(_sourcePresent, device);
}

bool EngineController::isSinkDevicePresent(int device) const {
    if (gateClosed()) {
        return false;
    }
    return device >= 0 && device < sinkDeviceCount() && presentAt(_sinkPresent, device);
}

bool EngineController::isSourceDeviceEnabled(int device) const {
    if (gateClosed()) {
        return false;
    }
    return inRange(_enabledSourceDevice, device) && _enabledSourceDevice[size_t(device)];
}

bool EngineController::isSinkDeviceEnabled(int device) const {
    if (gateClosed()) {
        return false;
    }
    return inRange(_enabledSinkDevice, device) && _enabledSinkDevice[size_t(device)];
}

void EngineController::setSourceDevice(int device, bool enabled) {
    if (editRefused("setSourceDevice")) {
        return;
    }
    // An unknown device or an unchanged flag ends here and saves both rebuilds.
    if (!inRange(_enabledSourceDevice, device) || _enabledSourceDevice[size_t(device)] == enabled) {
        return;
    }
    _enabledSourceDevice[size_t(device)] = enabled;
    // Adding or removing a device shifts the endpoint indices of the devices after it, so the
    // lists are rebuilt at once, endpoints before names.
    rebuildEndpoints();
    rebuildNameArrays();
}

void EngineController::setSinkDevice(int device, bool enabled) {
    if (editRefused("setSinkDevice")) {
        return;
    }
    if (!inRange(_enabledSinkDevice, device) || _enabledSinkDevice[size_t(device)] == enabled) {
        return;
    }
    _enabledSinkDevice[size_t(device)] = enabled;
    rebuildEndpoints();
    rebuildNameArrays();
}

bool EngineController::isSourceDeviceExpanded(int device) const {
    if (gateClosed()) {
        return false;
    }
    return inRange(_expandedSourceDevice, device) && _expandedSourceDevice[size_t(device)];
}

bool EngineController::isSinkDeviceExpanded(int device) const {
    if (gateClosed()) {
        return false;
    }
    return inRange(_expandedSinkDevice, device) && _expandedSinkDevice[size_t(device)];
}

// Works on a disabled or absent device too: the flag flips, but rebuildEndpoints uses it only
// while the device is enabled and present.
void EngineController::toggleSourceDeviceExpanded(int device) {
    if (editRefused("toggleSourceDeviceExpanded")) {
        return;
    }
    if (!inRange(_expandedSourceDevice, device)) {
        return;
    }
    _expandedSourceDevice[size_t(device)] = !_expandedSourceDevice[size_t(device)];
    rebuildEndpoints();
    rebuildNameArrays();
}

void EngineController::toggleSinkDeviceExpanded(int device) {
    if (editRefused("toggleSinkDeviceExpanded")) {
        return;
    }
    if (!inRange(_expandedSinkDevice, device)) {
        return;
    }
    _expandedSinkDevice[size_t(device)] = !_expandedSinkDevice[size_t(device)];
    rebuildEndpoints();
    rebuildNameArrays();
}

bool EngineController::areAllSourcesExpanded() const {
    if (gateClosed()) {
        return false;
    }
    // all_of holds for an empty list, so without the first test a setup with no sources would
    // count as fully expanded.
    return !_expandedSourceDevice.empty() &&
           std::all_of(_expandedSourceDevice.begin(), _expandedSourceDevice.end(),
                       [](bool b) { return b; });
}

bool EngineController::areAllSinksExpanded() const {
    if (gateClosed()) {
        return false;
    }
    return !_expandedSinkDevice.empty() &&
           std::all_of(_expandedSinkDevice.begin(), _expandedSinkDevice.end(),
                       [](bool b) { return b; });
}

// Sets the flag for disabled and absent devices as well, which areAllSourcesExpanded also counts.
void EngineController::setAllSourcesExpanded(bool expanded) {
    if (editRefused("setAllSourcesExpanded")) {
        return;
    }
    std::fill(_expandedSourceDevice.begin(), _expandedSourceDevice.end(), expanded);
    rebuildEndpoints();
    rebuildNameArrays();
}

void EngineController::setAllSinksExpanded(bool expanded) {
    if (editRefused("setAllSinksExpanded")) {
        return;
    }
    std::fill(_expandedSinkDevice.begin(), _expandedSinkDevice.end(), expanded);
    rebuildEndpoints();
    rebuildNameArrays();
}

// ---- meters -------------------------------------------------------------------------------

// The engine record of a device, when an engine exists and the index is valid.
bool EngineController::sourceRecord(int device, int* index) const {
    if (!_engine || !inRange(_sourceEngineIndex, device)) {
        return false;
    }
    *index = _sourceEngineIndex[size_t(device)];
    return true;
}

// Translates the controller's device index into the engine's index, which need not be the same
// number. The output is written only on success, and success also means that _engine is not null,
// so callers can use both right away.
bool EngineController::sinkRecord(int device, int* index) const {
    if (!_engine || !inRange(_sinkEngineIndex, device)) {
        return false;
    }
    *index = _sinkEngineIndex[size_t(device)];
    return true;
}

// The meter getters share one path: the gate, then the engine record, then the engine call with
// the translated index. Without a record they report 0 or not clipped, so a caller can poll a
// device the engine does not have.
float EngineController::sourcePeak(int d) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sourceRecord(d, &idx) ? engine_source_peak(_engine, idx) : 0.0f;
}
float EngineController::sinkPeak(int d) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sinkRecord(d, &idx) ? engine_sink_peak(_engine, idx) : 0.0f;
}
float EngineController::sourceRms(int d) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sourceRecord(d, &idx) ? engine_source_rms(_engine, idx) : 0.0f;
}
float EngineController::sinkRms(int d) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sinkRecord(d, &idx) ? engine_sink_rms(_engine, idx) : 0.0f;
}
// Only the device index is checked here; the channel goes to the engine as given, counted within
// the device and not as an endpoint index.
float EngineController::sourceChannelPeak(int d, int c) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sourceRecord(d, &idx) ? engine_source_channel_peak(_engine, idx, c) : 0.0f;
}
float EngineController::sinkChannelPeak(int d, int c) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sinkRecord(d, &idx) ? engine_sink_channel_peak(_engine, idx, c) : 0.0f;
}
float EngineController::sourceChannelRms(int d, int c) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sourceRecord(d, &idx) ? engine_source_channel_rms(_engine, idx, c) : 0.0f;
}
float EngineController::sinkChannelRms(int d, int c) const {
    if (gateClosed()) {
        return 0;
    }
    int idx = -1;
    return sinkRecord(d, &idx) ? engine_sink_channel_rms(_engine, idx, c) : 0.0f;
}
// The engine answers with a number, and any value but 0 counts as clipped.
bool EngineController::sourceClipped(int d) const {
    if (gateClosed()) {
        return false;
    }
    int idx = -1;
    return sourceRecord(d, &idx) ? engine_source_clipped(_engine, idx) != 0 : false;
}
bool EngineController::sinkClipped(int d) const {
    if (gateClosed()) {
        return false;
    }
    int idx = -1;
    return sinkRecord(d, &idx) ? engine_sink_clipped(_engine, idx) != 0 : false;
}
bool EngineController::sourceChannelClipped(int d, int c) const {
    if (gateClosed()) {
        return false;
    }
    int idx = -1;
    return sourceRecord(d, &idx) ? engine_source_channel_clipped(_engine, idx, c) != 0 : false;
}
bool EngineController::sinkChannelClipped(int d, int c) const {
    if (gateClosed()) {
        return false;
    }
    int idx = -1;
    return sinkRecord(d, &idx) ? engine_sink_channel_clipped(_engine, idx, c) != 0 : false;
}
// A device without an engine record is passed over silently, which lets clearAllSourceClips call
// this for each index.
void EngineController::clearSourceClip(int d) {
    if (gateClosed()) {
        return;
    }
    int idx = -1;
    if (sourceRecord(d, &idx)) {
        engine_clear_source_clip(_engine, idx);
    }
}
void EngineController::clearSinkClip(int d) {
    if (gateClosed()) {
        return;
    }
    int idx = -1;
    if (sinkRecord(d, &idx)) {
        engine_clear_sink_clip(_engine, idx);
    }
}
// As with the channel meters, the channel is handed on without a range check.
void EngineController::clearSourceChannelClip(int d, int c) {
    if (gateClosed()) {
        return;
    }
    int idx = -1;
    if (sourceRecord(d, &idx)) {
        engine_clear_source_channel_clip(_engine, idx, c);
    }
}
void EngineController::clearSinkChannelClip(int d, int c) {
    if (gateClosed()) {
        return;
    }
    int idx = -1;
    if (sinkRecord(d, &idx)) {
        engine_clear_sink_channel_clip(_engine, idx, c);
    }
}

// Asks for the clip state of each device, not of its channels, and stops at the first hit.
// Disabled devices are asked as well.
bool EngineController::hasAnySourceClip() const {
    if (gateClosed()) {
        return false;
    }
    for (int d = 0; d < sourceDeviceCount(); ++d) {
        if (sourceClipped(d)) {
            return true;
        }
    }
    return false;
}

bool EngineController::hasAnySinkClip() const {
    if (gateClosed()) {
        return false;
    }
    for (int d = 0; d < sinkDeviceCount(); ++d) {
        if (sinkClipped(d)) {
            return true;
        }
    }
    return false;
}

// Goes through clearSourceClip so that the device index is translated and checked for each source;
// the index d itself must not be handed to the engine.
void EngineController::clearAllSourceClips() {
    if (gateClosed()) {
        return;
    }
    for (int d = 0; d < sourceDeviceCount(); ++d) {
        clearSourceClip(d);
    }
}

void EngineController::clearAllSinkClips() {
    if (gateClosed()) {
        return;
    }
    for (int d = 0; d < sinkDeviceCount(); ++d) {
        clearSinkClip(d);
    }
}
