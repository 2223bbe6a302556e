// Following device and application changes while the engine runs, and the
// full restart.
#include "AppCaptureController.h"
#include "ControllerInternal.h"
#include "DispatchQueue.h"
#include "EngineController.h"
#include "KPLog.h"
#include "Localizer.h"
#include "MicrophoneAuthorization.h"

#include <QObject>

#include <algorithm>
#include <set>

using namespace kpctl;

namespace {
// Device fields hold -1 when a device has no source or sink, so this check also rejects "no
// record". With three entries, 0 to 2 pass, while -1 and 3 fail.
template <class T> bool inRange(const std::vector<T>& v, int i) {
    return i >= 0 && i < int(v.size());
}
} // namespace

// Folds a burst of notifications into one reconcile. The first one arms a 0.5 s timer and the rest
// are dropped while it is pending. Nothing is lost, because reconcileDevices enumerates the
// devices afresh when it runs instead of acting on what the notification reported.
void EngineController::handleDeviceListChanged() {
    // Also during the first start: its completion handles the change once
    // the start has ended, so a device plugged meanwhile is not missed.
    if (isRestarting()) {
        // Only a flag, not a count: the completion in doRestartWithRoutes calls this method once
        // more, however many changes arrived in between.
        _devicesChangedDuringRestart = true;
        return;
    }
    if (!running() || _restartScheduled) {
        return;
    }
    KPLog("检测到音频设备变化（热插拔），0.5s 后增量增删设备");
    _restartScheduled = true;
    // The timer holds a weak reference, so a pending reconcile does not keep the controller alive.
    std::weak_ptr<EngineController> weak = weak_from_this();
    DispatchAfter(0.5, _context.get(), [weak] {
        if (auto self = weak.lock()) {
            self->reconcileDevices();
        }
    });
}

// Brings the opened devices in line with a fresh enumeration. Changes that cannot be applied
// piecemeal (virtual card set, master clock) are tested first and hand over to performRestart
// before anything is touched. After that, devices are added or reopened, then vanished ones are
// deactivated, and the name and endpoint tables are rebuilt once at the end if anything changed.
void EngineController::reconcileDevices() {
    // Cleared before the early return below. Left set, it would make handleDeviceListChanged drop
    // each later notification.
    _restartScheduled = false;
    if (!_engine || !running() || _restarting.load(std::memory_order_acquire)) {
        return;
    }
    const std::vector<DeviceInfo> devices = enumerateAudioDevices();
    const bool micOK = ensureMicrophoneAccess();
    std::set<AudioObjectID> virtualIDs;
    std::vector<DeviceInfo> physical;
    for (const DeviceInfo& d : devices) {
        if (isVirtualUID(d.uid)) {
            virtualIDs.insert(d.id);
        } else {
            physical.push_back(d);
        }
    }
    const std::map<std::string, DeviceInfo> byName = devicesByIdentity(physical);
    std::set<AudioObjectID> published;
    // An ID of 0 marks a slot without a published device and is left out, so it cannot count as a
    // difference from the enumerated set.
    for (AudioObjectID id : _virtualCardDeviceIDs) {
        if (id != 0) {
            published.insert(id);
        }
    }
    // Compared as sets, so order does not matter. Published {40, 41} against enumerated {40}
    // restarts; two empty sets are equal and the incremental path goes on.
    if (virtualIDs != published) {
        KPLog("虚拟声卡集合变化（驱动加载/卸载），回退整机重启");
        performRestart();
        return;
    }
    // An empty name stands for the engine's own clock, on both sides of the comparison: an unset
    // _masterClockResolvedName is turned into an empty string too.
    const std::string resolved = resolveMasterClockName(byName);
    const std::string current = _masterClockResolvedName.value_or(std::string());
    if (resolved != current) {
        const QString engineClock = QStringLiteral("引擎时钟");
        KPLog("主时钟解析变化（%s → %s），回退整机重启",
              current.empty() ? engineClock : QString::fromStdString(current),
              resolved.empty() ? engineClock : QString::fromStdString(resolved));
        performRestart();
        return;
    }
    if (!resolved.empty()) {
        // at() throws for a missing key, so this relies on resolveMasterClockName returning either
        // an empty string or a name from the map it was given.
        const AudioObjectID id = byName.at(resolved).id;
        for (const PhysicalDeviceState& p : _physicalDevices) {
            // A replugged device can come back under the same name with a new ID. The name
            // comparison above does not notice that, yet the open handle still refers to the old
            // ID.
            if (p.name == resolved && p.hal && hal_device_id(p.hal) != id) {
                KPLog("主时钟设备 deviceID 变化（重插），回退整机重启");
                performRestart();
                return;
            }
        }
    }

    bool changed = false;
    // Read after the master clock checks, so it holds for the whole pass: each path that would
    // change the clock has already returned through a restart.
    const bool hasMaster = _masterClockResolvedName.has_value();
    for (const auto& [name, info] : byName) {
        // Searched again for each name, since addPhysicalDevice appends to _physicalDevices and
        // may invalidate iterators from an earlier round.
        auto it = std::find_if(_physicalDevices.begin(), _physicalDevices.end(),
                               [&](const PhysicalDeviceState& p) { return p.name == name; });
        if (it == _physicalDevices.end()) {
            addPhysicalDevice(name, info, micOK, hasMaster);
            changed = true;
        } else if (!it->hal || hal_device_id(it->hal) != info.id) {
            // Reached with a null handle, after a failed open or a finished delayed release, or
            // with a handle for an outdated ID. The entry is reused, so the device keeps its
            // source and sink indices.
            reopenPhysicalDevice(*it, info, micOK, hasMaster);
            changed = true;
        } else if (!it->released && streamsChanged(it->hal, info)) {
            // Any other device can be reopened in place with a new layout or rate, but the one
            // that supplies the clock goes through a full restart.
            if (name == resolved) {
                KPLog("主时钟设备布局或采样率变化，回退整机重启");
                performRestart();
                return;
            }
            reopenPhysicalDevice(*it, info, micOK, hasMaster);
            changed = true;
        } else if (!it->released && micOK && it->sourceIndex < 0) {
            // Microphone access granted since the device was opened.
            if (kp_ring* ring = hal_device_source_ring(it->hal)) {
                it->sourceIndex =
                    addLiveSource(name, ring, hal_device_sample_rate(it->hal), info.id, hasMaster);
                // A failed add leaves sourceIndex at -1, so the same branch tries again at the
                // next reconcile and this attempt does not trigger a rebuild.
                changed = changed || it->sourceIndex >= 0;
            }
        }
    }
    // Handles devices that were open and are no longer enumerated. Entries without a handle or
    // already marked released are skipped, so a device that stays away is processed once and not
    // at each reconcile.
    for (PhysicalDeviceState& p : _physicalDevices) {
        if (!p.hal || p.released || byName.count(p.name)) {
            continue;
        }
        if (inRange(_sourceEngineIndex, p.sourceIndex)) {
            // Only deactivated, not removed: the engine record and the model index stay, and
            // reopenPhysicalDevice picks them up when the device returns.
            engine_set_source_active(_engine, _sourceEngineIndex[size_t(p.sourceIndex)], 0);
            _sourcePresent[size_t(p.sourceIndex)] = false;
        }
        if (inRange(_sinkEngineIndex, p.sinkIndex)) {
            engine_set_sink_active(_engine, _sinkEngineIndex[size_t(p.sinkIndex)], 0);
            _sinkPresent[size_t(p.sinkIndex)] = false;
        }
        // Set before the release is scheduled, because the delayed job closes the handle only if
        // the entry still carries this mark. Reopening the device clears it and thereby cancels
        // the job.
        p.released = true;
        scheduleDelayedDeviceRelease(p, p.hal);
        KPLog("热插拔：移除设备 %@（延迟释放）", QString::fromStdString(p.name));
        changed = true;
    }
    if (!changed) {
        return;
    }
    // Without a present group member the tables can be refreshed while the engine runs. One
    // present member in any latency group is enough to choose the restart.
    if (!latencyGroupHasPresentMember()) {
        clearUndoHistory();
        recoverPendingRoutes();
        rebuildEndpoints();
        rebuildNameArrays();
        notifyDevicesChanged();
        KPLog("设备增量增删完成（输入 %ld / 输出 %ld）", long(sourceDeviceCount()),
              long(sinkDeviceCount()));
    } else {
        KPLog("热插拔后存在延迟组，回退整机重启以重算对齐");
        performRestart();
    }
}

std::map<std::string, DeviceInfo>
EngineController::devicesByIdentity(const std::vector<DeviceInfo>& physical) const {
    // Collected in a pass of its own, because the loop below must know whether the holder of a
    // name is plugged even if that holder comes later in the list.
    std::set<std::string> pluggedUIDs;
    for (const DeviceInfo& d : physical) {
        if (!d.uid.empty()) {
            pluggedUIDs.insert(d.uid);
        }
    }
    auto stateWith = [this](auto&& pred) {
        return std::find_if(_physicalDevices.begin(), _physicalDevices.end(), pred);
    };
    std::map<std::string, DeviceInfo> byName;
    for (const DeviceInfo& d : physical) {
        // A device keeps the name it was opened under while it stays plugged,
        // even when the enumeration's name changes (a twin's UID suffix goes
        // when the other twin leaves).
        auto known = stateWith(
            [&](const PhysicalDeviceState& p) { return !d.uid.empty() && p.uid == d.uid; });
        // The UID decides first: a known one yields the stored name, and only an unknown or empty
        // one gets a name from physicalName.
        std::string name = known != _physicalDevices.end() ? known->name : physicalName(d);
        if (known == _physicalDevices.end()) {
            // The name of another device that is still plugged is not taken over.
            auto holder = stateWith([&](const PhysicalDeviceState& p) {
                return p.name == name && !p.uid.empty() && pluggedUIDs.count(p.uid);
            });
            // If the holder of the name is unplugged, the name is left as it is. The new device
            // then matches the old entry in reconcileDevices and takes over its indices through
            // reopenPhysicalDevice.
            if (holder != _physicalDevices.end()) {
                // Uses the last eight characters of the UID, or all of a shorter one. For the name
                // "Mic" and the UID "usb-00112233" the result is "Mic [00112233]".
                name += " [" + (d.uid.size() > 8 ? d.uid.substr(d.uid.size() - 8) : d.uid) + "]";
            }
        }
        // Names are the keys, so if two devices still end up with the same name, the later one in
        // the list replaces the earlier.
        byName[name] = d;
    }
    return byName;
}

// Compares the opened handle with the enumeration. A reported rate of 0 is not compared and so
// never counts as a change, whereas 48000 on the handle against 44100 in the enumeration does.
bool EngineController::streamsChanged(const HalDevice* hal, const DeviceInfo& info) {
    return hal_device_channels_in(hal) != info.inputChannels ||
           hal_device_channels_out(hal) != info.outputChannels ||
           (info.sampleRate != 0 && hal_device_sample_rate(hal) != info.sampleRate);
}

// Group members are stored by name, so they are looked up among both sources and sinks. A member
// that is known but currently absent does not count.
bool EngineController::latencyGroupHasPresentMember() const {
    auto present = [](const std::vector<std::string>& names, const std::vector<bool>& flags,
                      const std::string& member, int skip) {
        for (size_t i = 0; i < names.size(); ++i) {
            // A name without a matching flag counts as present, which covers a flag vector shorter
            // than the name list. The skipped index keeps the generator's source entry from
            // matching a member of the same name; sinks pass -1, which skips nothing.
            if (int(i) != skip && names[i] == member && (i >= flags.size() || flags[i])) {
                return true;
            }
        }
        return false;
    };
    for (const LatencyGroup& g : _latencyGroups) {
        for (const std::string& member : g.devices) {
            if (present(_sourceNames, _sourcePresent, member, _generatorDev) ||
                present(_sinkNames, _sinkPresent, member, -1)) {
                return true;
            }
        }
    }
    return false;
}

// Moves the routes of channels that are about to disappear to the pending list. It has to run
// before resizeSinkModel, while _inputs still has the old channel count. If a sink goes from 8
// channels to 2, the inputs of channels 2 to 7 are saved.
void EngineController::keepChannelsBeyondPending(int sinkDev, int channels) {
    if (!inRange(_inputs, sinkDev)) {
        return;
    }
    const auto& device = _inputs[size_t(sinkDev)];
    // A negative count is treated as 0, which saves the routes of all channels.
    for (int c = std::max(0, channels); c < int(device.size()); ++c) {
        const bool summing = _summing[size_t(sinkDev)][size_t(c)];
        for (const SinkInput& in : device[size_t(c)]) {
            // Inputs fed by the generator are not carried over to the pending list.
            if (in.srcDev != _generatorDev) {
                _pendingRoutes.append(QVariant(routeTuple(sinkDev, c, in, summing)));
            }
        }
    }
}

// Registers a source with the running engine and then with the model. The return value is the
// model's device index, not the engine's record index; _sourceEngineIndex translates between them.
// On -1 nothing was appended to the model.
int EngineController::addLiveSource(const std::string& name, kp_ring* ring, uint32_t rate,
                                    AudioObjectID id, bool hasMaster) {
    const int index =
        engine_add_source_with_rate(_engine, name.c_str(), ring, rate, hasMaster ? 1 : 0);
    if (index < 0) {
        return -1;
    }
    const int device =
        appendSourceDevice(index, name, int(ring->channels), rate,
                           deviceScopeLatencyMs(id, kAudioDevicePropertyScopeInput, rate));
    // These flag vectors are indexed by source device, so each new device must add exactly one
    // entry to each of them. A missing entry would shift the flags of devices added later.
    _enabledSourceDevice.push_back(true);
    _expandedSourceDevice.push_back(false);
    _sourcePresent.push_back(true);
    return device;
}

// Sink counterpart of addLiveSource, with the same kind of return value. engine_add_sink takes no
// sample rate, so the rate is set in a separate step once the record exists.
int EngineController::addLiveSink(const std::string& name, kp_ring* ring, uint32_t rate,
                                  AudioObjectID id, bool hasMaster) {
    const int index = engine_add_sink(_engine, name.c_str(), ring);
    if (index < 0) {
        return -1;
    }
    const int device =
        appendSinkDevice(index, name, int(ring->channels), rate,
                         deviceScopeLatencyMs(id, kAudioDevicePropertyScopeOutput, rate));
    _enabledSinkDevice.push_back(true);
    _expandedSinkDevice.push_back(false);
    _sinkPresent.push_back(true);
    // The new record has no inputs, so no tick uses it, but its resampler is
    // replaced: keep it inactive across the change.
    engine_set_sink_active(_engine, index, 0);
    engine_wait_tick_end(_engine);
    engine_set_sink_sample_rate(_engine, index, rate, hasMaster ? 1 : 0);
    engine_set_sink_active(_engine, index, 1);
    return device;
}

// Opens a device seen for the first time and gives it up to one source and one sink. The caller
// must have checked that no entry has this name, since a new entry is appended without a search.
void EngineController::addPhysicalDevice(const std::string& name, const DeviceInfo& info,
                                         bool micOK, bool hasMaster) {
    HalDevice* hal = hal_device_open(info.id, kDeviceRingFrames);
    // No entry is stored on failure, so the next reconcile still finds the name unknown and tries
    // to open it again.
    if (!hal) {
        return;
    }
    const uint32_t rate = hal_device_sample_rate(hal);
    PhysicalDeviceState state{name, hal, -1, -1, false, info.uid};
    if (micOK) {
        if (kp_ring* ring = hal_device_source_ring(hal)) {
            state.sourceIndex = addLiveSource(name, ring, rate, info.id, hasMaster);
        }
    }
    if (kp_ring* ring = hal_device_sink_ring(hal)) {
        state.sinkIndex = addLiveSink(name, ring, rate, info.id, hasMaster);
    }
    // Stored even if neither a source nor a sink came about: the entry holds the open handle, and
    // reconcileDevices needs it to add the source once microphone access is granted.
    _physicalDevices.push_back(state);
    if (state.sinkIndex >= 0) {
        // Sizes the sink's routing model to its channel count; addLiveSink leaves this step to its
        // callers.
        resizeSinkModel(state.sinkIndex, _sinkChannels[size_t(state.sinkIndex)]);
    }
    KPLog("热插拔：接入设备 %@（源 %s / 汇 %s）", QString::fromStdString(name),
          state.sourceIndex >= 0 ? "是" : "否", state.sinkIndex >= 0 ? "是" : "否");
}

// Swaps the hardware handle behind an existing entry while the engine runs. The old rings are
// taken out of use and closed first, then the new handle is opened, and each direction is updated,
// added or marked absent on its own. Device indices stay the same, so routes that refer to them
// keep their meaning.
void EngineController::reopenPhysicalDevice(PhysicalDeviceState& state, const DeviceInfo& info,
                                            bool micOK, bool hasMaster) {
    // Also stops a delayed release that is still pending for this entry, since that job requires
    // the mark.
    state.released = false;
    state.uid = info.uid; // a device of the same name under another UID takes the entries
    // Null if an earlier open failed or the delayed release has already detached and closed the
    // device; then there is nothing to take down.
    if (state.hal) {
        const int src = inRange(_sourceEngineIndex, state.sourceIndex)
                            ? _sourceEngineIndex[size_t(state.sourceIndex)]
                            : -1;
        const int sink = inRange(_sinkEngineIndex, state.sinkIndex)
                             ? _sinkEngineIndex[size_t(state.sinkIndex)]
                             : -1;
        engine_set_source_active(_engine, src, 0);
        engine_set_sink_active(_engine, sink, 0);
        // A tick that passed the active check may still read the old rings:
        // detach and close only once it has ended.
        engine_wait_tick_end(_engine);
        engine_detach_source_ring(_engine, src);
        engine_detach_sink_ring(_engine, sink);
        hal_device_close(state.hal);
        // Cleared at once, so that if the open below fails the entry does not keep a closed
        // handle, and the next reconcile sees the null and tries again.
        state.hal = nullptr;
    }
    HalDevice* hal = hal_device_open(info.id, kDeviceRingFrames);
    if (!hal) {
        return;
    }
    state.hal = hal;
    const std::string name = state.name;
    const uint32_t rate = hal_device_sample_rate(hal);

    // Without microphone access the ring counts as missing, so an existing source ends up in the
    // last branch below and is marked absent.
    kp_ring* sourceRing = micOK ? hal_device_source_ring(hal) : nullptr;
    if (sourceRing && inRange(_sourceEngineIndex, state.sourceIndex)) {
        const int d = state.sourceIndex;
        const int idx = _sourceEngineIndex[size_t(d)];
        // Repeated here because the block above is skipped when the old handle was null; the
        // record must be idle in that case too before it is updated.
        engine_set_source_active(_engine, idx, 0);
        engine_wait_tick_end(_engine);
        if (engine_update_source(_engine, idx, name.c_str(), sourceRing, rate, hasMaster ? 1 : 0) !=
            0) {
            abandonReopen(state);
            return;
        }
        // The new device may differ in channels, rate and latency, so the model's values are
        // replaced only after the engine has accepted the new ring.
        _sourceChannels[size_t(d)] = int(sourceRing->channels);
        _sourceRates[size_t(d)] = rate;
        _sourceLatencyMs[size_t(d)] =
            deviceScopeLatencyMs(info.id, kAudioDevicePropertyScopeInput, rate);
        _sourcePresent[size_t(d)] = true;
    } else if (sourceRing) {
        state.sourceIndex = addLiveSource(name, sourceRing, rate, info.id, hasMaster);
    } else if (inRange(_sourceEngineIndex, state.sourceIndex)) {
        // The record and its index are kept although the device offers no usable input now; a
        // later reopen with a ring goes through the update branch again.
        engine_set_source_active(_engine, _sourceEngineIndex[size_t(state.sourceIndex)], 0);
        _sourcePresent[size_t(state.sourceIndex)] = false;
    }

    kp_ring* sinkRing = hal_device_sink_ring(hal);
    if (sinkRing && inRange(_sinkEngineIndex, state.sinkIndex)) {
        const int d = state.sinkIndex;
        const int idx = _sinkEngineIndex[size_t(d)];
        engine_set_sink_active(_engine, idx, 0);
        engine_wait_tick_end(_engine);
        if (engine_update_sink(_engine, idx, name.c_str(), sinkRing, rate, hasMaster ? 1 : 0) !=
            0) {
            // The source may already run on the new handle at this point. abandonReopen takes it
            // down as well, because both rings come from the handle it closes.
            abandonReopen(state);
            return;
        }
        // Routes to channels the device no longer has wait for them like
        // the routes of an absent device.
        keepChannelsBeyondPending(d, int(sinkRing->channels));
        _sinkChannels[size_t(d)] = int(sinkRing->channels);
        _sinkRates[size_t(d)] = rate;
        _sinkLatencyMs[size_t(d)] =
            deviceScopeLatencyMs(info.id, kAudioDevicePropertyScopeOutput, rate);
        _sinkPresent[size_t(d)] = true;
        // Has to follow keepChannelsBeyondPending, which reads the old size, and precede the loop
        // below, which goes over the channels of the new ring.
        resizeSinkModel(d, int(sinkRing->channels));
        for (int c = 0; c < int(sinkRing->channels); ++c) {
            syncSinkChannelInputs(d, c);
        }
        recomputeActivity();
    } else if (sinkRing) {
        state.sinkIndex = addLiveSink(name, sinkRing, rate, info.id, hasMaster);
        if (state.sinkIndex >= 0) {
            // A sink that first appears on reopen needs its model sized here, just as
            // addPhysicalDevice does for a new device.
            resizeSinkModel(state.sinkIndex, int(sinkRing->channels));
        }
    } else if (inRange(_sinkEngineIndex, state.sinkIndex)) {
        engine_set_sink_active(_engine, _sinkEngineIndex[size_t(state.sinkIndex)], 0);
        _sinkPresent[size_t(state.sinkIndex)] = false;
    }
    KPLog("热插拔：复用设备 %@", QString::fromStdString(name));
}

// Leaves the entry as if the device could not be opened. Both directions are taken down even if
// only one update failed, in the order deactivate, wait, detach, close, so that no tick reads a
// ring whose handle is gone.
void EngineController::abandonReopen(PhysicalDeviceState& state) {
    KPLog("热插拔：设备 %@ 的引擎记录更新失败，按打开失败处理", QString::fromStdString(state.name));
    const int src = inRange(_sourceEngineIndex, state.sourceIndex)
                        ? _sourceEngineIndex[size_t(state.sourceIndex)]
                        : -1;
    const int sink =
        inRange(_sinkEngineIndex, state.sinkIndex) ? _sinkEngineIndex[size_t(state.sinkIndex)] : -1;
    engine_set_source_active(_engine, src, 0);
    engine_set_sink_active(_engine, sink, 0);
    engine_wait_tick_end(_engine);
    engine_detach_source_ring(_engine, src);
    engine_detach_sink_ring(_engine, sink);
    if (inRange(_sourcePresent, state.sourceIndex)) {
        _sourcePresent[size_t(state.sourceIndex)] = false;
    }
    if (inRange(_sinkPresent, state.sinkIndex)) {
        _sinkPresent[size_t(state.sinkIndex)] = false;
    }
    // A null handle: the next reconcile tries to open it again.
    hal_device_close(state.hal);
    state.hal = nullptr;
}

// Closes a vanished device 0.3 s later unless something has claimed it by then. The job carries
// the name, the handle and the restart count and compares them with the current state, since a
// reopen or a restart may happen in between.
void EngineController::scheduleDelayedDeviceRelease(const PhysicalDeviceState& state,
                                                    HalDevice* hal) {
    std::weak_ptr<EngineController> weak = weak_from_this();
    const std::string name = state.name; // the state vector may change meanwhile
    // Catches a restart that both began and ended within the delay, when isRestarting() is false
    // again. If the count was 4 at scheduling and is now 5, the job does nothing.
    const uint64_t restarts = _restartCount;
    DispatchAfter(0.3, _context.get(), [weak, name, hal, restarts] {
        auto self = weak.lock();
        // A restart requested since then closes every device itself in its
        // stop, on the start queue: the release is cancelled, so that it
        // neither races that stop nor closes the handle a second time.
        if (!self || self->isRestarting() || self->_restartCount != restarts) {
            return;
        }
        for (PhysicalDeviceState& p : self->_physicalDevices) {
            // All three must match: a cleared mark or a different handle means the device was
            // reopened and its current handle must stay open.
            if (p.name != name || !p.released || p.hal != hal) {
                continue;
            }
            if (self->_engine) {
                // The records were deactivated when the device vanished; the
                // wait orders the detach after every tick that saw them active.
                engine_wait_tick_end(self->_engine);
                if (inRange(self->_sourceEngineIndex, p.sourceIndex)) {
                    engine_detach_source_ring(self->_engine,
                                              self->_sourceEngineIndex[size_t(p.sourceIndex)]);
                }
                if (inRange(self->_sinkEngineIndex, p.sinkIndex)) {
                    engine_detach_sink_ring(self->_engine,
                                            self->_sinkEngineIndex[size_t(p.sinkIndex)]);
                }
            }
            hal_device_close(p.hal);
            // The null tells the next reconcile that the device, if it is back, has to be opened
            // again.
            p.hal = nullptr;
            return;
        }
    });
}

// ---- captured applications -------------------------------------------------------------------

void EngineController::handleAppListChanged() {
    // A change during a restart is not recorded as it is for devices; doRestartWithRoutes
    // reconciles the applications itself afterwards if capture was running.
    if (running() && !isRestarting()) {
        reconcileAppCaptureSources();
    }
}

// Matches the captured applications against _appSourceMap, which links a bundle ID to a source
// device index. An application that goes away is only deactivated and its map entry stays, so when
// it returns it gets the same index back.
void EngineController::reconcileAppCaptureSources() {
    if (!_engine || !running() || isRestarting()) {
        return;
    }
    // Without a capture controller the list is empty, and the last loop then marks each present
    // application source as absent.
    const std::vector<AppCaptureSource> current =
        _appCapture ? _appCapture->currentSources() : std::vector<AppCaptureSource>{};
    std::set<std::string> ids;
    const bool hasMaster = _masterClockResolvedName.has_value();
    bool changed = false;
    for (const AppCaptureSource& app : current) {
        const std::string id = app.bundleId.toStdString();
        if (id.empty()) {
            continue;
        }
        // Recorded before the ring is checked, so an application that is listed but has no ring is
        // not taken for one that has gone.
        ids.insert(id);
        const auto it = _appSourceMap.find(id);
        if (it != _appSourceMap.end()) {
            const int d = it->second;
            if (inRange(_sourceEngineIndex, d) && inRange(_sourcePresent, d) &&
                !_sourcePresent[size_t(d)]) {
                // Only sources marked absent get here, so one that is already active is not reset
                // in the middle of playback.
                _sourcePresent[size_t(d)] = true;
                // The reset rewrites resampler state that a tick which saw the
                // record active before it was deactivated may still be reading.
                engine_wait_tick_end(_engine);
                engine_reset_source(_engine, _sourceEngineIndex[size_t(d)]);
                engine_set_source_active(_engine, _sourceEngineIndex[size_t(d)], 1);
                changed = true;
            }
            continue;
        }
        // Not entered in the map, so a later call tries again once the application has a ring. The
        // same holds if the engine refuses the source below.
        if (!app.ring) {
            continue;
        }
        const std::string name = app.name.toStdString();
        const int index = engine_add_source_with_rate(_engine, name.c_str(), app.ring,
                                                      app.sampleRate, hasMaster ? 1 : 0);
        if (index < 0) {
            continue;
        }
        const int d = appendSourceDevice(index, name, int(app.channels), app.sampleRate, 0);
        _enabledSourceDevice.push_back(true);
        _expandedSourceDevice.push_back(false);
        _sourcePresent.push_back(true);
        _appSourceMap[id] = d;
        KPLog("按 App 捕获：动态加入源 %@（引擎 idx %d）", app.name, index);
        changed = true;
    }
    // Deactivates sources whose application is no longer listed. Those already absent are skipped,
    // so repeated calls with an unchanged list leave changed at false and rebuild nothing.
    for (const auto& [id, d] : _appSourceMap) {
        if (ids.count(id) || !inRange(_sourcePresent, d) || !_sourcePresent[size_t(d)]) {
            continue;
        }
        _sourcePresent[size_t(d)] = false;
        if (inRange(_sourceEngineIndex, d)) {
            engine_set_source_active(_engine, _sourceEngineIndex[size_t(d)], 0);
        }
        changed = true;
    }
    if (changed) {
        clearUndoHistory();
        recoverPendingRoutes();
        rebuildEndpoints();
        rebuildNameArrays();
        notifyDevicesChanged();
    }
}

bool EngineController::screenRecordingAuthorized() {
    return AppCaptureController::screenRecordingAuthorized();
}

void EngineController::requestAppCaptureAuthorization() {
    // The outcome is only logged; capture is started separately through enableAppCapture.
    AppCaptureController::requestScreenRecordingAccess(
        [](bool granted) { KPLog(granted ? "屏幕录制权限已授权" : "屏幕录制权限请求未通过"); });
}

void EngineController::enableAppCapture() {
    // Does nothing if capture is already running, so repeated calls do not start it twice.
    if (_appCapture && !_appCapture->running()) {
        _appCapture->start();
    }
}

bool EngineController::appCaptureRunning() const {
    return _appCapture && _appCapture->running();
}

QVariantList EngineController::appCaptureAvailableApps() const {
    return _appCapture ? _appCapture->availableApps() : QVariantList{};
}

QStringList EngineController::appCaptureEnabledBundleIds() const {
    return _appCapture ? _appCapture->enabledBundleIds() : QStringList{};
}

void EngineController::setAppCaptureEnabledBundleIds(const QStringList& ids) {
    if (_appCapture) {
        _appCapture->setEnabledBundleIds(ids);
    }
}

// ---- restart ------------------------------------------------------------------------------------

void EngineController::performRestart() {
    // Cleared before the checks, since the restart covers whatever a scheduled reconcile would
    // have done. A timer that still fires finds the restart in progress and returns.
    _restartScheduled = false;
    if (!running() || isRestarting() || isTerminating()) {
        return;
    }
    // Saved while the gate is still open; the flag then closes it.
    const QVariantList routes = exportRoutesWithPending();
    // Kept by name, because device indices may be different after the engine has started again.
    const QStringList disabledSources = disabledSourceDeviceNames();
    const QStringList disabledSinks = disabledSinkDeviceNames();
    const bool captureWasRunning = appCaptureRunning();
    // Raised before the job is queued, so that a delayed release scheduled earlier sees the new
    // count and leaves its handle to the restart.
    ++_restartCount;
    _restarting.store(true, std::memory_order_release);
    _engineLatencyGroups = _latencyGroups;
    _generatorNameForStart = loc(QStringLiteral("generator.name"));
    // If the controller is destroyed before the queued job runs, the restart is simply dropped.
    std::weak_ptr<EngineController> weak = weak_from_this();
    DispatchQueue::global().async([weak, routes, disabledSources, disabledSinks,
                                   captureWasRunning] {
        if (auto self = weak.lock()) {
            self->doRestartWithRoutes(routes, disabledSources, disabledSinks, captureWasRunning);
        }
    });
}

// Second half of performRestart. Stop and start run on the global queue, away from the main queue;
// restoring the settings and notifying are then posted to the main queue.
void EngineController::doRestartWithRoutes(const QVariantList& routes,
                                           const QStringList& disabledSources,
                                           const QStringList& disabledSinks,
                                           bool appCaptureWasRunning) {
    stopKeepingVirtual(true);
    const bool ok = start();
    // A strong reference, unlike the weak one that led here: the completion must run to clear the
    // restart flag and needs the controller alive until then.
    std::shared_ptr<EngineController> self = shared_from_this();
    DispatchQueue::main().async(
        [self, ok, routes, disabledSources, disabledSinks, appCaptureWasRunning] {
            // Cleared first, because calls further down, such as reconcileAppCaptureSources,
            // return at once while a restart is in progress.
            self->_restarting.store(false, std::memory_order_release);
            self->clearUndoHistory();
            // After a failed start the saved settings are not applied, but the log entry and the
            // notification below still follow.
            if (ok) {
                QVariantList sources, sinks;
                for (const QString& s : disabledSources) {
                    sources.append(s);
                }
                for (const QString& s : disabledSinks) {
                    sinks.append(s);
                }
                self->setDisabledSourceDeviceNames(sources);
                self->setDisabledSinkDeviceNames(sinks);
                self->importRoutes(routes);
                self->refreshNames();
                if (appCaptureWasRunning) {
                    self->enableAppCapture();
                    // Picks up applications that came or went during the restart, when
                    // handleAppListChanged ignored them.
                    self->reconcileAppCaptureSources();
                }
            }
            KPLog("引擎重启%@（输入 %ld / 输出 %ld）",
                  ok ? QStringLiteral("完成") : QStringLiteral("失败"),
                  long(self->sourceNames().size()), long(self->sinkNames().size()));
            self->notifyDevicesChanged();
            if (self->_devicesChangedDuringRestart) {
                // Reset before the change is replayed, so it is handled once. The handler arms its
                // usual 0.5 s timer if the engine is running and returns without effect if the
                // start failed.
                self->_devicesChangedDuringRestart = false;
                self->handleDeviceListChanged();
            }
        });
}
