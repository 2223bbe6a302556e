// The routing model: exclusive and summing sink channels, gain, mute, solo
// and the signal generator.
#include "ControllerInternal.h"
#include "EngineController.h"
#include "UserDefaults.h"

#include <algorithm>

using namespace kpctl;

namespace {
// Takes a signed index because -1 stands for "none" throughout the model. The negative test comes
// first, so the later cast to size_t is made on a value that fits the vector.
template <class T> bool inRange(const std::vector<T>& v, int i) {
    return i >= 0 && i < int(v.size());
}
} // namespace

// ---- helpers ----------------------------------------------------------------------

bool EngineController::validSinkChannel(int sinkDev, int channel) const {
    // The order matters: the device index is checked before it is used to reach the channel list.
    // Both _inputs and _summing are tested, so a caller that gets true may index either one with
    // the same pair.
    return inRange(_inputs, sinkDev) && inRange(_inputs[size_t(sinkDev)], channel) &&
           inRange(_summing, sinkDev) && inRange(_summing[size_t(sinkDev)], channel);
}

// Resolves an endpoint to one concrete (device, channel) pair. A whole-device endpoint, stored
// with a negative channel, gives nullopt, which is how the single-channel operations below turn
// such endpoints away.
std::optional<std::pair<int, int>> EngineController::sinkChannelOf(int sinkEndpoint) const {
    if (!inRange(_sinkEndpoint, sinkEndpoint)) {
        return std::nullopt;
    }
    const auto [dev, ch] = _sinkEndpoint[size_t(sinkEndpoint)];
    if (ch < 0 || !validSinkChannel(dev, ch)) {
        return std::nullopt;
    }
    return std::make_pair(dev, ch);
}

// Source counterpart of sinkChannelOf. It rejects unknown and whole-device endpoints but does not
// compare the channel with the device's channel count.
std::optional<std::pair<int, int>> EngineController::sourceChannelOf(int sourceEndpoint) const {
    if (!inRange(_srcEndpoint, sourceEndpoint) || _srcEndpoint[size_t(sourceEndpoint)].second < 0) {
        return std::nullopt;
    }
    return _srcEndpoint[size_t(sourceEndpoint)];
}

// Expands an endpoint to the channels an edit or query has to visit. A channel endpoint yields at
// most one pair; a whole-device endpoint on a 4-channel device yields channels 0 to 3. An unknown
// endpoint yields an empty list, so loops over the result simply do nothing.
std::vector<std::pair<int, int>> EngineController::coveredSinkChannels(int sinkEndpoint) const {
    std::vector<std::pair<int, int>> covered;
    if (!inRange(_sinkEndpoint, sinkEndpoint)) {
        return covered;
    }
    const auto [dev, ch] = _sinkEndpoint[size_t(sinkEndpoint)];
    if (!inRange(_inputs, dev)) {
        return covered;
    }
    if (ch >= 0) {
        if (validSinkChannel(dev, ch)) {
            covered.emplace_back(dev, ch);
        }
        return covered;
    }
    // Only _inputs is measured here, yet setRoute also indexes _summing with these pairs. The two
    // must therefore keep the same shape, device by device and channel by channel.
    for (int c = 0; c < int(_inputs[size_t(dev)].size()); ++c) {
        covered.emplace_back(dev, c);
    }
    return covered;
}

bool EngineController::inputMatchesSource(const SinkInput& in, int sourceEndpoint) const {
    if (!inRange(_srcEndpoint, sourceEndpoint)) {
        return false;
    }
    const auto [dev, ch] = _srcEndpoint[size_t(sourceEndpoint)];
    // A negative endpoint channel acts as a wildcard: a whole-device source matches an input from
    // whichever channel of that device, while a channel source needs both numbers to agree.
    return in.srcDev == dev && (ch < 0 || in.srcCh == ch);
}

// The pointer leads into the channel's vector, so adding or erasing inputs there can invalidate
// it. Look the input up again after such a change rather than keeping the pointer.
SinkInput* EngineController::findInput(int sinkDev, int sinkCh, int srcDev, int srcCh) {
    if (!validSinkChannel(sinkDev, sinkCh)) {
        return nullptr;
    }
    for (SinkInput& in : _inputs[size_t(sinkDev)][size_t(sinkCh)]) {
        if (in.srcDev == srcDev && in.srcCh == srcCh) {
            return &in;
        }
    }
    return nullptr;
}

const SinkInput* EngineController::findInput(int sinkDev, int sinkCh, int srcDev, int srcCh) const {
    // The cast is sound because the non-const overload changes nothing itself; it only hands out a
    // mutable pointer, which becomes const again on return.
    return const_cast<EngineController*>(this)->findInput(sinkDev, sinkCh, srcDev, srcCh);
}

// The one rule for every input that reaches the engine.
float EngineController::engineGain(const SinkInput& in, bool summing) const {
    if (in.muted || in.soloMuted) {
        return 0.0f;
    }
    // The stored gain counts only on a summing channel. With a gain of 0.5 the engine gets 0.5
    // when summing and 1.0 when exclusive; a muted or solo-muted input gets 0 in both cases and
    // keeps its stored gain for later.
    return summing ? in.gain : 1.0f;
}

// The light path for a level or mute change: the input stays in the engine's list and just its
// gain is updated. Without an engine, or when a device has no engine index, the call does nothing
// and the model alone holds the new value.
void EngineController::pushInputGain(int sinkDev, int sinkCh, const SinkInput& in) {
    if (!_engine || !inRange(_sinkEngineIndex, sinkDev) ||
        !inRange(_sourceEngineIndex, in.srcDev)) {
        return;
    }
    engine_set_sink_input_gain(_engine, _sinkEngineIndex[size_t(sinkDev)], sinkCh,
                               _sourceEngineIndex[size_t(in.srcDev)], in.srcCh,
                               engineGain(in, _summing[size_t(sinkDev)][size_t(sinkCh)]));
}

// Rebuilds one engine channel from the model by clearing it and adding each input again. Call it
// after a change to the channel's input list, its summing flag or its solo marks, since the engine
// does not read the model itself.
void EngineController::syncSinkChannelInputs(int sinkDev, int channel) {
    if (!_engine || !inRange(_sinkEngineIndex, sinkDev) || !validSinkChannel(sinkDev, channel)) {
        return;
    }
    const int sink = _sinkEngineIndex[size_t(sinkDev)];
    engine_clear_sink_channel(_engine, sink, channel);
    const bool summing = _summing[size_t(sinkDev)][size_t(channel)];
    for (const SinkInput& in : _inputs[size_t(sinkDev)][size_t(channel)]) {
        if (inRange(_sourceEngineIndex, in.srcDev)) {
            engine_add_sink_input(_engine, sink, channel, _sourceEngineIndex[size_t(in.srcDev)],
                                  in.srcCh, engineGain(in, summing));
        }
    }
    // The clear above also wipes the solo feed if this channel is the solo output. That feed is
    // not part of _inputs, so it has to be added back here or an edit to the channel's routes
    // would silence the solo.
    if (_soloRouteActive && sinkDev == _soloOutSinkDev && channel == _soloOutputChannel &&
        inRange(_sourceEngineIndex, _soloRouteSrcDev)) {
        engine_add_sink_input(_engine, sink, channel, _sourceEngineIndex[size_t(_soloRouteSrcDev)],
                              _soloRouteSrcCh, 1.0f);
    }
}

void EngineController::syncAllSinkChannels() {
    for (int d = 0; d < int(_inputs.size()); ++d) {
        for (int c = 0; c < int(_inputs[size_t(d)].size()); ++c) {
            syncSinkChannelInputs(d, c);
        }
    }
}

void EngineController::recomputeActivity() {
    if (_engine) {
        engine_recompute_activity(_engine);
    }
}

void EngineController::notifyRouteChanged() {
    if (_onRouteChanged) {
        _onRouteChanged();
    }
}

void EngineController::notifyDevicesChanged() {
    if (_onDevicesChanged) {
        _onDevicesChanged();
    }
}

// A null result means the gate is closed or the channel does not exist; an existing channel
// without inputs gives a pointer to an empty list. The pointer refers to the live model, not to a
// copy.
const std::vector<SinkInput>* EngineController::sinkChannelInputs(int sinkDev, int channel) const {
    if (gateClosed()) {
        return nullptr;
    }
    return validSinkChannel(sinkDev, channel) ? &_inputs[size_t(sinkDev)][size_t(channel)]
                                              : nullptr;
}

bool EngineController::sinkChannelIsSumming(int sinkDev, int channel) const {
    if (gateClosed()) {
        return false;
    }
    return validSinkChannel(sinkDev, channel) && _summing[size_t(sinkDev)][size_t(channel)];
}

// ---- queries ---------------------------------------------------------------------------

int EngineController::routeForSinkEndpoint(int sinkEndpoint) const {
    if (gateClosed()) {
        return -1;
    }
    if (!inRange(_sinkEndpoint, sinkEndpoint)) {
        return -1;
    }
    const auto [dev, ch] = _sinkEndpoint[size_t(sinkEndpoint)];
    if (ch >= 0) {
        // A summing channel reports no single route even when it holds just one input, so -1
        // covers "none", "several" and "summing" alike.
        if (!validSinkChannel(dev, ch) || _summing[size_t(dev)][size_t(ch)]) {
            return -1;
        }
        const auto& list = _inputs[size_t(dev)][size_t(ch)];
        return list.size() == 1 ? sourceEndpointIndexForDevice(list[0].srcDev, list[0].srcCh) : -1;
    }
    if (!inRange(_inputs, dev) || _inputs[size_t(dev)].empty()) {
        return -1;
    }
    // For a whole-device sink, every channel must be exclusive with exactly one input, all from
    // the same source device. The first channel sets srcDev and the later ones are compared with
    // it. If channels 0 and 1 are fed by device 2 and channel 2 is empty, the answer is -1.
    int srcDev = -1;
    for (size_t c = 0; c < _inputs[size_t(dev)].size(); ++c) {
        const auto& list = _inputs[size_t(dev)][c];
        if (_summing[size_t(dev)][c] || list.size() != 1 ||
            (srcDev >= 0 && list[0].srcDev != srcDev)) {
            return -1;
        }
        srcDev = list[0].srcDev;
    }
    // Only a collapsed, shown source device has a whole-device endpoint.
    const int e = sourceEndpointIndexForDevice(srcDev, -1);
    return e >= 0 && sourceEndpointIsDevice(e) ? e : -1;
}

// One matching input on one covered channel is enough, so a whole-device pair counts as connected
// even when it is only partly routed. Muted inputs count too.
bool EngineController::isConnected(int sourceEndpoint, int sinkEndpoint) const {
    if (gateClosed()) {
        return false;
    }
    for (const auto& [d, c] : coveredSinkChannels(sinkEndpoint)) {
        for (const SinkInput& in : _inputs[size_t(d)][size_t(c)]) {
            if (inputMatchesSource(in, sourceEndpoint)) {
                return true;
            }
        }
    }
    return false;
}

bool EngineController::sinkEndpointIsSumming(int sinkEndpoint) const {
    if (gateClosed()) {
        return false;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    return sc && _summing[size_t(sc->first)][size_t(sc->second)];
}

int EngineController::sinkEndpointInputCount(int sinkEndpoint) const {
    if (gateClosed()) {
        return 0;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    // Counts the inputs in the model, including muted and solo-muted ones.
    return sc ? int(_inputs[size_t(sc->first)][size_t(sc->second)].size()) : 0;
}

// Returns the stored gain, not the level the engine plays: a muted input still reports its own
// value. Unity is the answer whenever there is no such input.
float EngineController::gainForSinkEndpoint(int sinkEndpoint, int sourceEndpoint) const {
    if (gateClosed()) {
        return 1.0f;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    if (!sc || !src) {
        return 1.0f;
    }
    const SinkInput* in = findInput(sc->first, sc->second, src->first, src->second);
    return in ? in->gain : 1.0f;
}

bool EngineController::isSinkEndpointInputMuted(int sinkEndpoint, int sourceEndpoint) const {
    if (gateClosed()) {
        return false;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    const SinkInput* in =
        sc && src ? findInput(sc->first, sc->second, src->first, src->second) : nullptr;
    return in && in->muted;
}

// True only if at least one input matches and all matching inputs are muted. A single unmuted one
// ends the search with false, and a pair without a connection is false as well.
bool EngineController::isRouteMuted(int sourceEndpoint, int sinkEndpoint) const {
    if (gateClosed()) {
        return false;
    }
    bool any = false;
    for (const auto& [d, c] : coveredSinkChannels(sinkEndpoint)) {
        for (const SinkInput& in : _inputs[size_t(d)][size_t(c)]) {
            if (inputMatchesSource(in, sourceEndpoint)) {
                if (!in.muted) {
                    return false;
                }
                any = true;
            }
        }
    }
    // Still false when nothing matched, which keeps an unconnected pair from being reported as
    // muted.
    return any;
}

bool EngineController::isSinkEndpointInputSoloed(int sinkEndpoint, int sourceEndpoint) const {
    if (gateClosed()) {
        return false;
    }
    if (!inRange(_sinkEndpoint, sinkEndpoint) || !inRange(_srcEndpoint, sourceEndpoint)) {
        return false;
    }
    const auto [kd, kc] = _sinkEndpoint[size_t(sinkEndpoint)];
    const auto [sd, sc] = _srcEndpoint[size_t(sourceEndpoint)];
    // Whole-device endpoints carry a negative channel, and the solo fields are -1 while no solo
    // runs. The sign tests keep those two kinds of "none" from being taken for a match.
    return kc >= 0 && sc >= 0 && _soloSinkDev >= 0 && kd == _soloSinkDev && kc == _soloSinkCh &&
           sd == _soloSrcDev && sc == _soloSrcCh;
}

// Solo muting is a flag of its own beside the user's mute. An input the user muted before a solo
// is therefore still muted after the solo has cleared its marks.
bool EngineController::isSinkEndpointInputSoloMuted(int sinkEndpoint, int sourceEndpoint) const {
    if (gateClosed()) {
        return false;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    const SinkInput* in =
        sc && src ? findInput(sc->first, sc->second, src->first, src->second) : nullptr;
    return in && in->soloMuted;
}

bool EngineController::generatorHasRoutes() const {
    if (gateClosed()) {
        return false;
    }
    if (_generatorDev < 0) {
        return false;
    }
    // Searches the routed inputs only; a solo feed to the solo output is kept outside _inputs and
    // does not count here.
    for (const auto& device : _inputs) {
        for (const auto& list : device) {
            for (const SinkInput& in : list) {
                if (in.srcDev == _generatorDev) {
                    return true;
                }
            }
        }
    }
    return false;
}

QStringList EngineController::soloOutputDeviceCandidates() const {
    if (gateClosed()) {
        return {};
    }
    QStringList list;
    for (const std::string& name : _sinkNames) {
        if (!isVirtualCardName(name)) {
            list.append(QString::fromStdString(name));
        }
    }
    return list;
}

int EngineController::soloOutputChannelCountForDeviceName(const QString& name) const {
    if (gateClosed()) {
        return 0;
    }
    if (name.isEmpty()) {
        return 0;
    }
    // The count is 0 for a name that is not among the current sinks, so a remembered device that
    // is absent offers no channels.
    const int d = devIndexByName(_sinkNames, name.toStdString());
    return d >= 0 ? sinkChannelCount(d) : 0;
}

QString EngineController::soloOutputDeviceName() const {
    if (gateClosed()) {
        return {};
    }
    return QString::fromStdString(_soloOutputName);
}

// ---- edits --------------------------------------------------------------------------------

void EngineController::setRoute(int sourceEndpoint, int sinkEndpoint) {
    // The refusal test comes before the model or the engine is touched. The edits below follow the
    // same pattern.
    if (editRefused("setRoute")) {
        return;
    }
    if (!inRange(_sinkEndpoint, sinkEndpoint)) {
        return;
    }
    // An unknown source is not an error but a request to disconnect: the covered channels are
    // cleared below and nothing is put in their place.
    if (!inRange(_srcEndpoint, sourceEndpoint)) {
        sourceEndpoint = -1;
    }
    const auto covered = coveredSinkChannels(sinkEndpoint);
    // The snapshot has to precede the first change, or undo would bring back the edited state.
    // Taking it once outside the loop makes a whole-device route a single undo step.
    captureUndoSnapshot();
    for (const auto& [d, c] : covered) {
        auto& list = _inputs[size_t(d)][size_t(c)];
        list.clear();
        // Routing this way makes the channel exclusive again, whatever mix it held before.
        _summing[size_t(d)][size_t(c)] = false;
        if (sourceEndpoint >= 0) {
            const auto [sd, sc] = _srcEndpoint[size_t(sourceEndpoint)];
            // A whole-device source is wired straight through, channel c to channel c. With a
            // 2-channel source on a 4-channel sink, channels 0 and 1 get an input, while 2 and 3
            // fail the count test below and stay empty. A channel source goes to every covered
            // channel instead.
            const int srcCh = sc < 0 ? c : sc;
            if (srcCh < sourceChannelCount(sd)) {
                list.push_back({sd, srcCh, 1.0f, false, false});
            }
        }
        syncSinkChannelInputs(d, c);
    }
    recomputeActivity();
    notifyRouteChanged();
}

// On an exclusive channel this switches to summing and keeps the present input, adding the source
// if it is new. On a summing channel it removes the source if others remain, turns the channel
// exclusive if the source is the only input, or adds it if missing.
void EngineController::toggleSumming(int sinkEndpoint, int sourceEndpoint) {
    if (editRefused("toggleSumming")) {
        return;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    if (!sc || !src) {
        return;
    }
    captureUndoSnapshot();
    const auto [d, c] = *sc;
    auto& list = _inputs[size_t(d)][size_t(c)];
    const bool summing = _summing[size_t(d)][size_t(c)];
    // The iterator is valid only until the list changes, so each branch below uses it before any
    // insertion or erasure, or not at all.
    auto it = std::find_if(list.begin(), list.end(), [&](const SinkInput& in) {
        return in.srcDev == src->first && in.srcCh == src->second;
    });
    const SinkInput fresh{src->first, src->second, 1.0f, false, false};
    if (summing) {
        if (it != list.end() && list.size() > 1) {
            list.erase(it);
        } else if (it != list.end()) {
            _summing[size_t(d)][size_t(c)] = false;
            it->gain = 1.0f;
        } else {
            list.push_back(fresh);
        }
    } else {
        _summing[size_t(d)][size_t(c)] = true;
        if (it != list.end()) {
            // An exclusive channel plays at unity whatever gain is stored. Resetting the gain here
            // keeps the level steady on the switch: a stored 0.5 would otherwise take effect as
            // soon as the channel is summing.
            it->gain = 1.0f;
        } else {
            list.push_back(fresh);
        }
    }
    syncSinkChannelInputs(d, c);
    recomputeActivity();
    notifyRouteChanged();
}

// Unlike toggleSumming, this never removes: repeating the call for an input that is already summed
// returns early and costs no undo step.
void EngineController::addSummingInput(int sinkEndpoint, int sourceEndpoint) {
    if (editRefused("addSummingInput")) {
        return;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    if (!sc || !src) {
        return;
    }
    const auto [d, c] = *sc;
    SinkInput* existing = findInput(d, c, src->first, src->second);
    if (_summing[size_t(d)][size_t(c)] && existing) {
        return;
    }
    captureUndoSnapshot();
    _summing[size_t(d)][size_t(c)] = true;
    // Looked up again after the snapshot so that the pointer used for writing is fresh. If the
    // source was the channel's exclusive input, it is kept and set to unity instead of being added
    // twice.
    existing = findInput(d, c, src->first, src->second);
    if (existing) {
        existing->gain = 1.0f;
    } else {
        _inputs[size_t(d)][size_t(c)].push_back({src->first, src->second, 1.0f, false, false});
    }
    syncSinkChannelInputs(d, c);
    recomputeActivity();
    notifyRouteChanged();
}

void EngineController::removeSummingInput(int sinkEndpoint, int sourceEndpoint) {
    if (editRefused("removeSummingInput")) {
        return;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    // Requiring the input to exist also protects the erase below, which passes the find_if result
    // on without comparing it with end().
    if (!sc || !src || !findInput(sc->first, sc->second, src->first, src->second)) {
        return;
    }
    const auto [d, c] = *sc;
    captureUndoSnapshot();
    auto& list = _inputs[size_t(d)][size_t(c)];
    list.erase(std::find_if(list.begin(), list.end(), [&](const SinkInput& in) {
        return in.srcDev == src->first && in.srcCh == src->second;
    }));
    // An empty channel falls back to exclusive. A channel left with one input stays summing, so
    // that input's gain remains in force.
    if (list.empty()) {
        _summing[size_t(d)][size_t(c)] = false;
    }
    syncSinkChannelInputs(d, c);
    recomputeActivity();
    notifyRouteChanged();
}

void EngineController::setGain(float gain, int sinkEndpoint, int sourceEndpoint) {
    if (editRefused("setGain")) {
        return;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    if (!sc || !src) {
        return;
    }
    const float limited = std::clamp(gain, 0.0f, 1.0f);
    // std::clamp hands NaN back unchanged because its comparisons are all false, so the
    // self-comparison catches it here. Ordinary values are limited instead: 1.7 becomes 1.0.
    if (!(limited == limited)) {
        return; // NaN
    }
    const SinkInput* in = findInput(sc->first, sc->second, src->first, src->second);
    // An unchanged gain leaves before the snapshot, so repeating a value does not fill the undo
    // history.
    if (!in || in->gain == limited) {
        return;
    }
    captureUndoSnapshot();
    // The first lookup gave a const pointer for the comparison; this one gives the mutable input.
    // On an exclusive channel the gain is stored, but pushInputGain still sends 1.0.
    SinkInput* target = findInput(sc->first, sc->second, src->first, src->second);
    target->gain = limited;
    pushInputGain(sc->first, sc->second, *target);
}

void EngineController::setMuted(bool muted, int sinkEndpoint, int sourceEndpoint) {
    if (editRefused("setMuted")) {
        return;
    }
    // Restricts this call to single channels on both sides. setRouteMuted also accepts whole
    // devices and takes the two endpoints in the opposite order.
    if (!sinkChannelOf(sinkEndpoint) || !sourceChannelOf(sourceEndpoint)) {
        return;
    }
    setRouteMuted(muted, sourceEndpoint, sinkEndpoint);
}

void EngineController::setRouteMuted(bool muted, int sourceEndpoint, int sinkEndpoint) {
    if (editRefused("setRouteMuted")) {
        return;
    }
    // The snapshot is delayed until the first input that really changes. A call that changes
    // nothing leaves no undo step, and one that changes many inputs leaves exactly one.
    bool snapshotTaken = false;
    for (const auto& [d, c] : coveredSinkChannels(sinkEndpoint)) {
        for (size_t i = 0; i < _inputs[size_t(d)][size_t(c)].size(); ++i) {
            if (!inputMatchesSource(_inputs[size_t(d)][size_t(c)][i], sourceEndpoint) ||
                _inputs[size_t(d)][size_t(c)][i].muted == muted) {
                continue;
            }
            if (!snapshotTaken) {
                captureUndoSnapshot();
                snapshotTaken = true;
            }
            // The reference is taken only after the snapshot, and the loop works by index, so no
            // reference into the model is held across that call.
            SinkInput& in = _inputs[size_t(d)][size_t(c)][i];
            in.muted = muted;
            pushInputGain(d, c, in);
        }
    }
}

void EngineController::toggleRouteMuted(int sourceEndpoint, int sinkEndpoint) {
    if (editRefused("toggleRouteMuted")) {
        return;
    }
    // A mixed state counts as not muted. With one input muted and one open, the first toggle mutes
    // both and the next one opens both.
    setRouteMuted(!isRouteMuted(sourceEndpoint, sinkEndpoint), sourceEndpoint, sinkEndpoint);
}

// ---- solo ------------------------------------------------------------------------------------

void EngineController::clearSoloMarks() {
    if (!validSinkChannel(_soloSinkDev, _soloSinkCh)) {
        return;
    }
    for (SinkInput& in : _inputs[size_t(_soloSinkDev)][size_t(_soloSinkCh)]) {
        in.soloMuted = false;
    }
    syncSinkChannelInputs(_soloSinkDev, _soloSinkCh);
}

// Recomputes the marks from scratch, so it serves for setting and for lifting them. With inputs A,
// B and C and a solo on B, A and C are marked while _soloMutesOthers is on; with it off, all three
// are unmarked.
void EngineController::markSoloChannel() {
    if (!validSinkChannel(_soloSinkDev, _soloSinkCh)) {
        return;
    }
    for (SinkInput& in : _inputs[size_t(_soloSinkDev)][size_t(_soloSinkCh)]) {
        in.soloMuted = _soloMutesOthers && !(in.srcDev == _soloSrcDev && in.srcCh == _soloSrcCh);
    }
    syncSinkChannelInputs(_soloSinkDev, _soloSinkCh);
}

// The order is fixed: the marks are cleared through the solo fields, the extra feed is taken off
// the output, and only then are the fields set to -1.
void EngineController::endSolo() {
    clearSoloMarks();
    removeSoloRoute();
    _soloSinkDev = _soloSinkCh = _soloSrcDev = _soloSrcCh = -1;
}

void EngineController::toggleSolo(int sinkEndpoint, int sourceEndpoint) {
    if (editRefused("toggleSolo")) {
        return;
    }
    const auto sc = sinkChannelOf(sinkEndpoint);
    const auto src = sourceChannelOf(sourceEndpoint);
    if (!sc || !src) {
        return;
    }
    // Soloing the input that is already soloed ends the solo. A different input takes it over, so
    // at most one input is soloed at a time.
    if (_soloSinkDev == sc->first && _soloSinkCh == sc->second && _soloSrcDev == src->first &&
        _soloSrcCh == src->second) {
        endSolo();
    } else {
        if (hasActiveSolo()) {
            // The old channel's marks must go while the fields still name it; after the
            // assignments below, its other inputs would stay silent.
            clearSoloMarks();
            removeSoloRoute();
        }
        _soloSinkDev = sc->first;
        _soloSinkCh = sc->second;
        _soloSrcDev = src->first;
        _soloSrcCh = src->second;
        markSoloChannel();
        addSoloRoute(_soloSrcDev, _soloSrcCh);
    }
    recomputeActivity();
}

// Feeds the soloed source to the chosen output at unity, on top of that channel's routed inputs.
// If the output does not resolve, for example channel 5 on a 2-channel device, no feed is made,
// and the marks on the soloed channel still apply.
void EngineController::addSoloRoute(int srcDev, int srcCh) {
    if (!inRange(_sinkEngineIndex, _soloOutSinkDev) || !_engine ||
        _soloOutputChannel >= sinkChannelCount(_soloOutSinkDev) ||
        !inRange(_sourceEngineIndex, srcDev) || srcCh < 0) {
        return;
    }
    // Replaces an earlier feed instead of stacking a second one. That call resets the _soloRoute
    // fields, so they are filled in again after the engine call.
    removeSoloRoute();
    engine_add_sink_input(_engine, _sinkEngineIndex[size_t(_soloOutSinkDev)], _soloOutputChannel,
                          _sourceEngineIndex[size_t(srcDev)], srcCh, 1.0f);
    _soloRouteActive = true;
    _soloRouteSrcDev = srcDev;
    _soloRouteSrcCh = srcCh;
}

void EngineController::removeSoloRoute() {
    if (!_soloRouteActive) {
        _soloRouteActive = false;
        return;
    }
    // The flag must drop before the sync below, because syncSinkChannelInputs adds the feed back
    // for as long as it is set.
    _soloRouteActive = false;
    _soloRouteSrcDev = _soloRouteSrcCh = -1;
    // The output channel is left with exactly its routed inputs.
    syncSinkChannelInputs(_soloOutSinkDev, _soloOutputChannel);
}

void EngineController::setSoloOutputDeviceName(const QString& name, int channel) {
    if (editRefused("setSoloOutputDeviceName")) {
        return;
    }
    // The old feed is removed while _soloOutSinkDev and _soloOutputChannel still name its channel.
    // Once they change, the sync would rebuild the new output and leave the feed on the old one.
    if (hasActiveSolo()) {
        removeSoloRoute();
    }
    _soloOutputName = name.toStdString();
    // A negative channel is stored as 0. The name is kept and saved even if no such device is
    // found, while an empty name gives -1 and so no output.
    _soloOutputChannel = std::max(0, channel);
    _soloOutSinkDev = _soloOutputName.empty() ? -1 : devIndexByName(_sinkNames, _soloOutputName);
    _deps.defaults->setString(QString::fromStdString(_soloOutputName),
                              QStringLiteral("SoloOutputDeviceName"));
    _deps.defaults->setInteger(_soloOutputChannel, QStringLiteral("SoloOutputChannel"));
    if (hasActiveSolo()) {
        addSoloRoute(_soloSrcDev, _soloSrcCh);
        recomputeActivity();
    }
}

void EngineController::setSoloMutesOthers(bool on) {
    if (editRefused("setSoloMutesOthers")) {
        return;
    }
    if (on == _soloMutesOthers) {
        return;
    }
    _soloMutesOthers = on;
    _deps.defaults->setBool(on, QStringLiteral("SoloMutesOthers"));
    if (hasActiveSolo()) {
        // Works in both directions, since markSoloChannel derives each mark from the flag that was
        // just changed.
        markSoloChannel();
        recomputeActivity();
    }
}

// ---- generator --------------------------------------------------------------------------------

void EngineController::setGeneratorEnabled(bool on) {
    if (editRefused("setGeneratorEnabled")) {
        return;
    }
    if (on == _generatorEnabled || _generatorDev < 0) {
        return;
    }
    _generatorEnabled = on;
    // The device's enabled flag has to be updated before the endpoints and names are rebuilt
    // further down.
    if (inRange(_enabledSourceDevice, _generatorDev)) {
        _enabledSourceDevice[size_t(_generatorDev)] = on;
    }
    if (!on) {
        removeRoutesToSourceDevice(_generatorDev);
        // Removing the routes took the soloed input away, but its neighbours on that channel may
        // still be solo-muted. Ending the solo clears those marks and the feed to the solo output.
        if (hasActiveSolo() && _soloSrcDev == _generatorDev) {
            endSolo();
        }
    }
    rebuildEndpoints();
    rebuildNameArrays();
    recomputeActivity();
    notifyRouteChanged();
}

void EngineController::setGeneratorType(int type) {
    if (editRefused("setGeneratorType")) {
        return;
    }
    // Five types, 0 to 4, are accepted; other values and the current one are ignored.
    if (type < 0 || type > 4 || type == _generatorType) {
        return;
    }
    _generatorType = type;
    // The new type is kept in the controller even when there is no engine or no generator source
    // to pass it to.
    if (_engine && inRange(_sourceEngineIndex, _generatorDev)) {
        engine_set_generator_type(_engine, _sourceEngineIndex[size_t(_generatorDev)], type);
    }
}

void EngineController::setGeneratorGain(float gain) {
    if (editRefused("setGeneratorGain")) {
        return;
    }
    // NaN is turned away before clamping, since std::clamp would let it through and it would then
    // differ from every stored value.
    if (!(gain == gain)) {
        return;
    }
    gain = std::clamp(gain, 0.0f, 1.0f);
    // Compared after clamping, so asking for 1.5 when the gain is already 1.0 changes nothing.
    if (gain == _generatorGain) {
        return;
    }
    _generatorGain = gain;
    if (_engine && inRange(_sourceEngineIndex, _generatorDev)) {
        engine_set_generator_gain(_engine, _sourceEngineIndex[size_t(_generatorDev)], gain);
    }
}

void EngineController::setGeneratorFrequency(float frequency) {
    if (editRefused("setGeneratorFrequency")) {
        return;
    }
    if (!(frequency == frequency)) {
        return;
    }
    // Out-of-range requests are pulled to the nearest limit rather than refused: 0 becomes 1 and
    // 30000 becomes 20000.
    frequency = std::clamp(frequency, 1.0f, 20000.0f);
    if (frequency == _generatorFreq) {
        return;
    }
    _generatorFreq = frequency;
    if (_engine && inRange(_sourceEngineIndex, _generatorDev)) {
        engine_set_generator_freq(_engine, _sourceEngineIndex[size_t(_generatorDev)], frequency);
    }
}

// Changes the model only and reports whether anything was dropped; the engine keeps its old inputs
// until the caller syncs the channels. A negative device fails the loop condition at once and
// gives false.
bool EngineController::dropInputsFromSourceDevice(int device) {
    bool any = false;
    for (size_t d = 0; device >= 0 && d < _inputs.size(); ++d) {
        for (size_t c = 0; c < _inputs[d].size(); ++c) {
            auto& list = _inputs[d][c];
            if (std::erase_if(list,
                              [device](const SinkInput& in) { return in.srcDev == device; })) {
                any = true;
                // Same rule as in removeSummingInput: a channel that loses its last input becomes
                // exclusive again.
                if (list.empty()) {
                    _summing[d][c] = false;
                }
            }
        }
    }
    return any;
}

// The variant that also updates the engine. It takes no undo snapshot, recomputes no activity and
// sends no notification; setGeneratorEnabled does the last two after calling it.
void EngineController::removeRoutesToSourceDevice(int device) {
    if (editRefused("removeRoutesToSourceDevice")) {
        return;
    }
    if (device < 0) {
        return;
    }
    for (int d = 0; d < int(_inputs.size()); ++d) {
        for (int c = 0; c < int(_inputs[size_t(d)].size()); ++c) {
            auto& list = _inputs[size_t(d)][size_t(c)];
            const size_t before = list.size();
            std::erase_if(list, [device](const SinkInput& in) { return in.srcDev == device; });
            // Only channels that lost an input are synced, so the others are not cleared and
            // rebuilt in the engine.
            if (list.size() == before) {
                continue;
            }
            if (list.empty()) {
                _summing[size_t(d)][size_t(c)] = false;
            }
            syncSinkChannelInputs(d, c);
        }
    }
}
