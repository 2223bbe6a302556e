// Construction, start and stop of the engine controller, and its clock and
// virtual-card settings.
#include "EngineController.h"

#include "AppCaptureController.h"
#include "ControllerInternal.h"
#include "DispatchQueue.h"
#include "KPLog.h"
#include "Localizer.h"
#include "MicrophoneAuthorization.h"
#include "UserDefaults.h"

#include <QObject>

#include <algorithm>
#include <cstring>

namespace {

// The accepted sample rates. The setters and loadClockSettings() check against this table, and
// availableSampleRates() returns it in this order, so a rate added here becomes both selectable
// and loadable.
constexpr uint32_t kAllowedRates[] = {44100, 48000, 96000};
// The accepted engine block sizes in frames, used the same way by setTickFrames(),
// loadClockSettings() and availableBufferSizes().
constexpr uint32_t kAllowedTicks[] = {16, 32, 64, 128, 256, 512, 1024, 2048};

bool allowedRate(uint32_t rate) {
    return std::find(std::begin(kAllowedRates), std::end(kAllowedRates), rate) !=
           std::end(kAllowedRates);
}

// The header words of a live card segment; the magic last, so a driver
// that sees it also sees the rest.
void publishCardHeader(kp_shm_header* shm, const kp_virtual_spec& card, uint32_t rate) {
    kp_store_u32(&shm->channels, card.channels);
    kp_store_u32(&shm->rate, rate);
    kp_store_u32(&shm->capacity, kp_shm_capacity);
    kp_store_u32(&shm->one, 1);
    kp_store_u32(&shm->magic, kp_shm_magic);
}

// Checks the magic, the channel count and the capacity; the rate and the word named one are not
// compared. checkVirtualSegments() uses the answer to tell a wiped header from a live one.
bool cardHeaderIntact(const kp_shm_header* shm, const kp_virtual_spec& card) {
    return kp_load_u32(&shm->magic) == kp_shm_magic &&
           kp_load_u32(&shm->channels) == card.channels &&
           kp_load_u32(&shm->capacity) == kp_shm_capacity;
}

bool allowedTick(uint32_t frames) {
    return std::find(std::begin(kAllowedTicks), std::end(kAllowedTicks), frames) !=
           std::end(kAllowedTicks);
}

// Delivers the hardware layer's listener calls on the application's main queue.
class MainQueueForHal final : public kp::hal::DispatchQueue {
  public:
    void async(std::function<void()> work) override {
        ::DispatchQueue::main().async(std::move(work));
    }
};

MainQueueForHal& mainQueueForHal() {
    static MainQueueForHal queue; // outlives every listener
    return queue;
}

// Set on the thread that runs a start for as long as it runs: the start
// builds the model through the same calls that the gate closes to others.
thread_local bool t_startRunsHere = false;

// Scope guard for t_startRunsHere. It saves the value it found and puts that back, so if guards
// nest on one thread the inner one restores true and only the outermost restores false. Copying is
// deleted because a second destructor would restore the flag twice.
class StartRunsHere {
  public:
    StartRunsHere() : outer_(t_startRunsHere) { t_startRunsHere = true; }
    ~StartRunsHere() { t_startRunsHere = outer_; }
    StartRunsHere(const StartRunsHere&) = delete;
    StartRunsHere& operator=(const StartRunsHere&) = delete;

  private:
    bool outer_;
};

// Shared by installCallbacks() and the destructor, because the listener has to be removed with the
// same address it was added with.
const AudioObjectPropertyAddress kDeviceListAddress = {kAudioHardwarePropertyDevices,
                                                       kAudioObjectPropertyScopeGlobal,
                                                       kAudioObjectPropertyElementMain};

} // namespace

namespace kpctl {

// rfind with position 0 can match only at the start, so this is a prefix test that does not scan
// the rest of the string. start() uses it to keep the virtual cards out of the list of hardware it
// opens.
bool isVirtualUID(const std::string& uid) {
    return uid.rfind("ZorvaneVirtualSoundcard-", 0) == 0;
}

// The counterpart of isVirtualUID() for places that hold only a display name, such as
// masterClockDeviceCandidates(), which works from _sinkNames.
bool isVirtualCardName(const std::string& name) {
    return name.rfind("Zorvane Virtual Soundcard", 0) == 0;
}

// Gives a device the name that the rest of the controller uses as its key. With an empty name and
// UID "X1" the result is "Device-X1"; with both empty and object id 57 it is "Device-57".
std::string physicalName(const DeviceInfo& info) {
    if (!info.name.empty()) {
        return info.name;
    }
    // The UID outlives a re-plug; the object id does not.
    return "Device-" + (info.uid.empty() ? std::to_string(info.id) : info.uid);
}

// Returns the position of the first match, so among equal names the lowest index wins, or -1 if
// the name is not in the list.
int devIndexByName(const std::vector<std::string>& names, const std::string& name) {
    for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) {
            return int(i);
        }
    }
    return -1;
}

// Adds the device latency and the safety offset, both in frames, and converts the sum to
// milliseconds. With 32 and 100 frames at 48000 Hz this gives 132 * 1000 / 48000 = 2.75 ms. If the
// latency cannot be read the result is 0, while an unreadable safety offset merely counts as 0.
double deviceScopeLatencyMs(AudioObjectID device, AudioObjectPropertyScope scope,
                            uint32_t fallbackRate) {
    AudioObjectPropertyAddress address{kAudioDevicePropertyLatency, scope,
                                       kAudioObjectPropertyElementMain};
    UInt32 latency = 0;
    UInt32 size = sizeof(latency);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &latency) != 0) {
        return 0;
    }
    address.mSelector = kAudioDevicePropertySafetyOffset;
    UInt32 offset = 0;
    size = sizeof(offset);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &offset) != 0) {
        offset = 0;
    }
    // The nominal rate belongs to the whole device, so it is read in the global scope even though
    // the two values above use the input or output scope.
    address = {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
               kAudioObjectPropertyElementMain};
    Float64 rate = 0;
    size = sizeof(rate);
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &rate) != 0 || rate < 1) {
        rate = fallbackRate;
    }
    // Reached with a rate below 1 only when the fallback is 0 as well; returning here avoids the
    // division by zero.
    if (rate < 1) {
        return 0;
    }
    return (double(latency) + double(offset)) * 1000.0 / rate;
}

} // namespace kpctl

using namespace kpctl;

// Decodes the bytes and encodes them again. Invalid UTF-8 decodes to replacement characters, so
// the bytes no longer match and the caller gets the fallback instead of damaged text. A null
// pointer also gives the fallback.
QString SafeUTF8String(const char* bytes, const QString& fallback) {
    if (!bytes) {
        return fallback;
    }
    const QByteArray raw(bytes);
    const QString text = QString::fromUtf8(raw);
    if (text.toUtf8() != raw) {
        return fallback;
    }
    return text;
}

// ---- init and teardown ------------------------------------------------------

EngineController::EngineController(Dependencies deps) : _deps(std::move(deps)) {
    // The defaults must exist before anything below runs, since the solo flag, the clock settings
    // and the latency groups are all read from them.
    if (!_deps.defaults) {
        _deps.defaults = std::make_shared<UserDefaults>();
    }
    if (!_deps.microphone) {
        _deps.microphone = std::make_shared<SettingMicrophoneAuthorization>();
    }
    _context = std::make_unique<QObject>();
    _soloMutesOthers =
        _deps.defaults->boolForKey(QStringLiteral("SoloMutesOthers")).value_or(false);
    loadClockSettings();
    _latencyGroups = loadLatencyGroups(*_deps.defaults);
    _engineLatencyGroups = _latencyGroups;

    // App capture is optional. Without it _appCapture stays null, which is why its users in this
    // file test the pointer first.
    if (_deps.createAppCapture) {
        _appCapture = std::make_shared<AppCaptureController>(_deps.defaults, _deps.captureProvider);
    }

    // The listener and the timer reach the controller through this hook,
    // which is emptied at destruction; calls already queued then do nothing.
    _deviceListHook = std::make_shared<std::function<void()>>();
}

// Cuts the callbacks off first, then ends the timer, and only then stops the engine, so the device
// list and segment checks are out of the way before the state they look at is torn down.
EngineController::~EngineController() {
    if (_callbacksInstalled) {
        *_deviceListHook = nullptr;
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress,
                                               &mainQueueForHal(), _listenerBlock);
    }
    _driftTimer.reset();
    stop();
    if (_appCapture) {
        _appCapture->setOnAppsChanged(nullptr);
    }
}

// Connects app capture, the system device list and the periodic check to this object. The
// callbacks hold weak pointers, so none of them keeps the controller alive, and a call that
// arrives after its end finds nothing to lock. The flag makes a second call do nothing.
void EngineController::installCallbacks() {
    if (_callbacksInstalled) {
        return;
    }
    _callbacksInstalled = true;
    std::weak_ptr<EngineController> weak = weak_from_this();
    if (_appCapture) {
        _appCapture->setOnAppsChanged([weak] {
            if (auto self = weak.lock()) {
                self->handleAppListChanged();
            }
        });
    }
    *_deviceListHook = [weak] {
        if (auto self = weak.lock()) {
            self->handleDeviceListChanged();
        }
    };
    // The block holds the hook weakly and tests both the pointer and the function inside it. That
    // covers a hook already freed and one that the destructor has emptied.
    std::weak_ptr<std::function<void()>> hook = _deviceListHook;
    // Kept as a member because the destructor must hand the same block back to remove the
    // listener.
    _listenerBlock =
        AudioObjectPropertyListenerBlock([hook](UInt32, const AudioObjectPropertyAddress*) {
            if (auto h = hook.lock(); h && *h) {
                (*h)();
            }
        });
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress,
                                        &mainQueueForHal(), _listenerBlock);
    _driftTimer = std::make_unique<RepeatingTimer>(
        5.0,
        [weak] {
            if (auto self = weak.lock()) {
                self->logAppCaptureDrift();
                self->checkVirtualSegments();
            }
        },
        _context.get());
    _driftTimer->start();
}

// Builds the controller in two steps because weak_from_this() gives an empty pointer until a
// shared_ptr owns the object. Called from the constructor, installCallbacks() would capture weak
// pointers that never lock. Use this instead of constructing directly.
std::shared_ptr<EngineController> EngineController::create(Dependencies deps) {
    auto controller = std::make_shared<EngineController>(std::move(deps));
    controller->installCallbacks();
    return controller;
}

// Reads the stored clock settings and replaces missing or unsupported values with defaults, so
// later code can use the members without checking them again.
void EngineController::loadClockSettings() {
    UserDefaults& d = *_deps.defaults;
    const auto rate = d.integerForKey(QStringLiteral("MasterClockSampleRate"));
    // Only the two rates other than the default need naming: a stored 48000, a missing value and
    // an unsupported one all end at 48000.
    _masterSampleRate = rate && (*rate == 44100 || *rate == 96000) ? uint32_t(*rate) : 48000;
    // Starts with each card at 48000 and then overwrites by position. A stored list of 44100,
    // 12345 gives card 0 44100 and leaves card 1 and the rest at 48000; entries past the tenth are
    // ignored.
    _virtualCardRates.assign(10, 48000);
    if (const auto rates = d.arrayForKey(QStringLiteral("VirtualCardSampleRates"))) {
        for (int i = 0; i < std::min<int>(10, int(rates->size())); ++i) {
            bool ok = false;
            const qlonglong v = rates->at(i).toLongLong(&ok);
            if (ok && v > 0 && allowedRate(uint32_t(v))) {
                _virtualCardRates[size_t(i)] = uint32_t(v);
            }
        }
    }
    const auto tick = d.integerForKey(QStringLiteral("TickFrames"));
    // A stored 256 is kept, while 300, which is not in the table, becomes 512. The sign is tested
    // before the cast to unsigned.
    _tickFrames = tick && *tick > 0 && allowedTick(uint32_t(*tick)) ? uint32_t(*tick) : 512;
    const auto name = d.stringForKey(QStringLiteral("MasterClockDeviceName"));
    _masterClockDeviceName.reset();
    if (name && !name->isEmpty()) {
        _masterClockDeviceName = name->toStdString();
    }
    // Mode 1 follows the named device, mode 2 uses the engine's own clock, and 0 picks a device
    // automatically. Other stored numbers count as 0.
    const auto mode = d.integerForKey(QStringLiteral("MasterClockMode"));
    _masterClockMode = mode && (*mode == 1 || *mode == 2) ? int(*mode) : 0;
}

// ---- start ---------------------------------------------------------------------

bool EngineController::start() {
    if (_running.load(std::memory_order_acquire)) {
        return true;
    }
    const StartRunsHere startRunsHere;
    _starting.store(true, std::memory_order_release);
    // Device indices are positions in these lists, and the source lists, like the sink lists, are
    // parallel. They are emptied together so that no entry of the last run shifts the indices of
    // this one.
    _virtualDevices.clear();
    _physicalDevices.clear();
    _sourceEngineIndex.clear();
    _sourceNames.clear();
    _sourceChannels.clear();
    _sourceRates.clear();
    _sourceLatencyMs.clear();
    _sinkEngineIndex.clear();
    _sinkNames.clear();
    _sinkChannels.clear();
    _sinkRates.clear();
    _sinkLatencyMs.clear();

    const std::vector<DeviceInfo> devices = enumerateAudioDevices();
    // Without access no hardware inputs are added below, but the outputs, the virtual cards and
    // the app sources still are.
    const bool micOK = ensureMicrophoneAccess();
    std::vector<PendingEndpoint> sources, sinks;

    // The engine keeps pointers into _virtualDevices: never reallocate.
    _virtualDevices.reserve(kp_virtual_card_count);
    // An id of 0 marks a card that this start did not find among the devices;
    // setVirtualCardSampleRate() relies on it.
    std::fill(_virtualCardDeviceIDs.begin(), _virtualCardDeviceIDs.end(), 0);

    for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
        const kp_virtual_spec* card = kp_virtual_spec_at(i);
        if (!card) {
            continue;
        }
        const auto it = std::find_if(devices.begin(), devices.end(),
                                     [&](const DeviceInfo& d) { return d.uid == card->uid; });
        if (it == devices.end() || it->id == 0) {
            continue;
        }
        // Stored before the segment is created, so a card whose segment is unavailable can still
        // have its nominal rate changed later.
        _virtualCardDeviceIDs[i] = it->id;
        const uint32_t rate = _virtualCardRates[i];
        setDeviceNominalSampleRate(it->id, rate);
        char name[kp_shm_name_size];
        kp_virtual_shm_name(name, sizeof(name), i);
        kp_shm_status status = kp_shm_ok;
        kp_shm_header* shm = kp_shm_create_named(name, &status);
        if (!shm) {
            // Someone else's segment under the name is never used or written.
            KPLog("虚拟声卡 %s 的共享内存段 %s 不可用（%s），跳过该声卡", card->name, name,
                  kp_shm_status_text(status));
            continue;
        }
        // Clears leftovers of an earlier run, the old magic included, before the header is
        // published again.
        std::memset(static_cast<void*>(shm), 0, kp_shm_size);
        publishCardHeader(shm, *card, rate);
        VirtualDeviceState& state = _virtualDevices.emplace_back();
        state.shm = shm;
        state.card = i;
        state.rate = rate;
        kp_ring_init(&state.toEngine, shm, 0);
        kp_ring_init(&state.fromEngine, shm, 1);
        // One card becomes two endpoints over the same segment: ring 0 is a source for the engine
        // and ring 1 is a sink. The ring pointers point into state, which is why the vector must
        // not move its elements.
        sources.push_back({card->name, &state.toEngine, int(card->channels), rate, 0.0, {}});
        sinks.push_back({card->name, &state.fromEngine, int(card->channels), rate, 0.0, {}});
    }

    struct MasterCandidate {
        std::string name;
        HalDevice* hal;
    };
    std::vector<MasterCandidate> candidates;
    for (const DeviceInfo& info : devices) {
        // The virtual cards were handled above through their segments. This also skips a card
        // whose segment failed, so it is not opened as ordinary hardware instead.
        if (isVirtualUID(info.uid)) {
            continue;
        }
        HalDevice* hal = hal_device_open(info.id, kDeviceRingFrames);
        if (!hal) {
            continue;
        }
        const std::string name = physicalName(info);
        // Recorded before the rings are looked at, so that stopKeepingVirtual() closes the handle
        // even if the device adds no endpoint. The two -1 indices are filled in once the sorted
        // lists exist.
        _physicalDevices.push_back({name, hal, -1, -1, false, info.uid});
        const uint32_t rate = hal_device_sample_rate(hal);
        kp_ring* sinkRing = hal_device_sink_ring(hal);
        // Only a device with an output ring can become the master clock; an input-only device is
        // never a candidate.
        if (sinkRing) {
            candidates.push_back({name, hal});
        }
        if (micOK) {
            if (kp_ring* ring = hal_device_source_ring(hal)) {
                sources.push_back(
                    {name,
                     ring,
                     int(ring->channels),
                     rate,
                     deviceScopeLatencyMs(info.id, kAudioDevicePropertyScopeInput, rate),
                     {}});
            }
        }
        if (sinkRing) {
            sinks.push_back({name,
                             sinkRing,
                             int(sinkRing->channels),
                             rate,
                             deviceScopeLatencyMs(info.id, kAudioDevicePropertyScopeOutput, rate),
                             {}});
        }
    }

    if (_appCapture) {
        for (const AppCaptureSource& app : _appCapture->currentSources()) {
            if (!app.ring) {
                continue;
            }
            sources.push_back({app.name.toStdString(), app.ring, int(app.channels), app.sampleRate,
                               0.0, app.bundleId.toStdString()});
        }
    }

    std::sort(candidates.begin(), candidates.end(),
              [](const MasterCandidate& a, const MasterCandidate& b) {
                  return kp_lessName(a.name, b.name);
              });
    const MasterCandidate* master = nullptr;
    // Takes the first candidate in kp_lessName order unless mode 1 names one that is present. With
    // sorted candidates A, B, C and B chosen, B is the master; if B is unplugged, A takes over
    // while the stored choice stays B. Mode 2 or an empty list leaves no master.
    if (_masterClockMode != 2 && !candidates.empty()) {
        master = &candidates.front();
        if (_masterClockMode == 1 && _masterClockDeviceName) {
            for (const MasterCandidate& c : candidates) {
                if (c.name == *_masterClockDeviceName) {
                    master = &c;
                    break;
                }
            }
        }
    }
    // Besides being shown to the user, this name tells stopKeepingVirtual() which device to close
    // first.
    _masterClockResolvedName.reset();
    if (master) {
        _masterClockResolvedName = master->name;
    }

    // The engine runs at the master's actual rate. The configured rate counts only without a
    // master or when the master reports 0: with 48000 configured and a master at 44100, the engine
    // is created at 44100.
    uint32_t engineRate = _masterSampleRate;
    if (master && hal_device_sample_rate(master->hal) != 0) {
        engineRate = hal_device_sample_rate(master->hal);
    }
    _engine = engine_create(engineRate, _tickFrames);
    if (!_engine) {
        stop();
        return false;
    }

    auto byName = [](const PendingEndpoint& a, const PendingEndpoint& b) {
        return kp_lessName(a.name, b.name);
    };
    // Sorted before they are added, because the order of adding fixes the device indices.
    std::sort(sources.begin(), sources.end(), byName);
    std::sort(sinks.begin(), sinks.end(), byName);
    _appSourceMap.clear();
    HalDevice* masterHal = master ? master->hal : nullptr;
    const std::string masterName = master ? master->name : std::string();
    addPendingSources(sources, masterHal, masterName);

    _generatorEnabled = false;
    _generatorDev = -1;
    // Texts are looked up on the main thread only; a start on the global
    // queue uses the name its requester looked up.
    const QString generatorName = DispatchQueue::isMainThread()
                                      ? loc(QStringLiteral("generator.name"))
                                      : _generatorNameForStart;
    // Added after the pending sources, so the generator takes the last source index and the sorted
    // ones keep theirs. If the engine refuses it, _generatorDev stays -1 and the lists get no row
    // for it.
    const int generatorIndex = engine_add_generator(_engine, generatorName.toUtf8().constData(), 1);
    if (generatorIndex >= 0) {
        // A rate of 0 marks a source without a clock of its own, which isResampling() leaves out.
        _generatorDev = appendSourceDevice(generatorIndex, generatorName.toStdString(), 1, 0, 0);
        engine_set_generator_type(_engine, generatorIndex, _generatorType);
        engine_set_generator_gain(_engine, generatorIndex, _generatorGain);
        engine_set_generator_freq(_engine, generatorIndex, _generatorFreq);
    }
    addPendingSinks(sinks, masterHal, masterName);

    const size_t nSources = _sourceEngineIndex.size();
    const size_t nSinks = _sinkEngineIndex.size();
    _enabledSourceDevice.assign(nSources, true);
    _sourcePresent.assign(nSources, true);
    _expandedSourceDevice.assign(nSources, false);
    _enabledSinkDevice.assign(nSinks, true);
    _sinkPresent.assign(nSinks, true);
    _expandedSinkDevice.assign(nSinks, false);
    // The generator is the one source that begins a run disabled.
    if (_generatorDev >= 0) {
        _enabledSourceDevice[size_t(_generatorDev)] = false;
    }
    // Possible only now, since both lists are complete and in their final order. A device without
    // an input or without an output keeps -1 on that side.
    for (PhysicalDeviceState& p : _physicalDevices) {
        p.sourceIndex = devIndexByName(_sourceNames, p.name);
        p.sinkIndex = devIndexByName(_sinkNames, p.name);
    }

    // Indexed by sink, then by channel. A sink with 2 channels gets two empty input entries and
    // two cleared summing flags; a negative channel count is treated as 0.
    _inputs.assign(nSinks, {});
    _summing.assign(nSinks, {});
    for (size_t k = 0; k < nSinks; ++k) {
        const int channels = std::max(0, _sinkChannels[k]);
        _inputs[k].assign(size_t(channels), {});
        _summing[k].assign(size_t(channels), false);
    }

    // The solo positions are indices into the lists of the last run, so they are reset to -1. The
    // output for solo is then looked up again by its stored name, which has to wait until the
    // sinks are in place.
    _soloSinkDev = _soloSinkCh = _soloSrcDev = _soloSrcCh = -1;
    _soloRouteSrcDev = _soloRouteSrcCh = -1;
    _soloRouteActive = false;
    setSoloOutputDeviceName(
        _deps.defaults->stringForKey(QStringLiteral("SoloOutputDeviceName")).value_or(QString()),
        int(_deps.defaults->integerForKey(QStringLiteral("SoloOutputChannel")).value_or(0)));

    rebuildEndpoints();
    applyLatencyGroupDelays();

    // The engine is driven in one of two ways. With a master it is attached to that device and
    // engine_start() is not called; without one it runs on its own clock, and a nonzero result
    // fails the start.
    if (masterHal) {
        hal_device_set_master(masterHal, _engine);
    } else if (engine_start(_engine) != 0) {
        stop();
        return false;
    }
    // Running is raised before starting is cleared, so another thread does not see a moment in
    // which the finished start looks like a stopped engine.
    _running.store(true, std::memory_order_release);
    _starting.store(false, std::memory_order_release);
    return true;
}

// Adds the sources and sets how each is resampled. The master gets rate 0 and flag 0. With a
// master present, any other source gets its own rate and flag 1, for instance 48000 and 1 even
// beside a 48000 master. Without a master, the source gets its rate and flag 0.
void EngineController::addPendingSources(const std::vector<PendingEndpoint>& sources,
                                         HalDevice* master, const std::string& masterName) {
    for (const PendingEndpoint& p : sources) {
        const int index = engine_add_source(_engine, p.name.c_str(), p.ring);
        // The row is added even when the engine refuses the source; the negative engine index
        // stays in _sourceEngineIndex, and the rate setup below is skipped.
        const int device = appendSourceDevice(index, p.name, p.channels, p.rate, p.latencyMs);
        if (index >= 0) {
            // App sources are told apart by their bundle id, so an app that shares its name with
            // the master device is not taken for the master.
            const bool isMaster = master && p.bundleId.empty() && p.name == masterName;
            // A device on its own clock is resampled even at the nominal rate.
            engine_set_source_sample_rate(_engine, index, isMaster ? 0 : p.rate,
                                          master && !isMaster ? 1 : 0);
        }
        if (!p.bundleId.empty()) {
            _appSourceMap[p.bundleId] = device;
        }
    }
}

// Follows the same rate rules as addPendingSources(). Sinks never come from apps, so the name
// alone decides which one is the master.
void EngineController::addPendingSinks(const std::vector<PendingEndpoint>& sinks, HalDevice* master,
                                       const std::string& masterName) {
    for (const PendingEndpoint& p : sinks) {
        const int index = engine_add_sink(_engine, p.name.c_str(), p.ring);
        appendSinkDevice(index, p.name, p.channels, p.rate, p.latencyMs);
        if (index >= 0) {
            const bool isMaster = master && p.name == masterName;
            engine_set_sink_sample_rate(_engine, index, isMaster ? 0 : p.rate,
                                        master && !isMaster ? 1 : 0);
        }
    }
}

// Pushes one entry to each of the parallel source lists and returns the new position. That device
// index is separate from the engine index stored in the row. A new per-source list filled during a
// start belongs here and among the clears in start().
int EngineController::appendSourceDevice(int engineIndex, const std::string& name, int channels,
                                         uint32_t rate, double latencyMs) {
    _sourceEngineIndex.push_back(engineIndex);
    _sourceNames.push_back(name);
    _sourceChannels.push_back(channels);
    _sourceRates.push_back(rate);
    _sourceLatencyMs.push_back(latencyMs);
    return int(_sourceEngineIndex.size()) - 1;
}

int EngineController::appendSinkDevice(int engineIndex, const std::string& name, int channels,
                                       uint32_t rate, double latencyMs) {
    _sinkEngineIndex.push_back(engineIndex);
    _sinkNames.push_back(name);
    _sinkChannels.push_back(channels);
    _sinkRates.push_back(rate);
    _sinkLatencyMs.push_back(latencyMs);
    return int(_sinkEngineIndex.size()) - 1;
}

// Call on the main thread: the starting flag has to close the gate before this returns, and the
// generator's name is looked up here for the worker. The completion runs on the main queue and
// gets false if the controller is gone by the time the worker begins.
void EngineController::startOnGlobalQueue(std::function<void(bool)> completion) {
    // Raised here, on the main thread, so that no main-thread reader overlaps
    // the start that the worker is about to run.
    _starting.store(true, std::memory_order_release);
    _generatorNameForStart = loc(QStringLiteral("generator.name"));
    std::weak_ptr<EngineController> weak = weak_from_this();
    DispatchQueue::global().async([weak, completion = std::move(completion)] {
        auto self = weak.lock();
        const bool ok = self ? self->start() : false;
        DispatchQueue::main().async([self, ok, completion] {
            if (self) {
                // start() returns early when the engine already runs and then leaves the flag
                // raised above untouched. Clearing it here reopens the gate in that case too, and
                // does so before the completion runs, so the completion can edit.
                self->_starting.store(false, std::memory_order_release);
            }
            if (completion) {
                completion(ok);
            }
            // A device-list change reported while the start ran, after the
            // caller restored the last run.
            if (self && self->_devicesChangedDuringRestart) {
                self->_devicesChangedDuringRestart = false;
                self->handleDeviceListChanged();
            }
        });
    });
}

// ---- stop ------------------------------------------------------------------------

void EngineController::stopKeepingVirtual(bool keep) {
    _starting.store(false, std::memory_order_release);
    if (_engine) {
        engine_stop(_engine);
    }
    for (PhysicalDeviceState& p : _physicalDevices) {
        if (p.hal) {
            hal_device_set_master(p.hal, nullptr);
        }
    }
    // The master first: its close waits for the IOProc's cycle, so no tick
    // that it began is still reading a ring that another close frees.
    for (int pass = 0; pass < 2; ++pass) {
        for (PhysicalDeviceState& p : _physicalDevices) {
            const bool isMaster = _masterClockResolvedName && p.name == *_masterClockResolvedName;
            if (p.hal && (pass == 1 || isMaster)) {
                hal_device_close(p.hal);
                p.hal = nullptr;
            }
        }
    }
    _physicalDevices.clear();
    if (_engine) {
        engine_destroy(_engine);
        _engine = nullptr;
    }
    for (VirtualDeviceState& v : _virtualDevices) {
        if (!v.shm) {
            continue;
        }
        if (!keep) {
            // Cleared while the segment is still mapped here, so a driver that has it mapped as
            // well can see that it is no longer live.
            kp_store_u32(&v.shm->magic, 0);
        }
        kp_shm_close(v.shm);
        v.shm = nullptr;
    }
    // Goes through the card indices and not _virtualDevices, so the names of cards that this run
    // did not open are covered as well.
    if (!keep) {
        for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
            char name[kp_shm_name_size];
            kp_virtual_shm_name(name, sizeof(name), i);
            kp_shm_destroy_named(name);
        }
    }
    _virtualDevices.clear();
    if (_appCapture) {
        _appCapture->stop();
    }
    _running.store(false, std::memory_order_release);
}

// ---- flags and small queries --------------------------------------------------------

bool EngineController::isRestarting() const {
    return _restarting.load(std::memory_order_acquire) || _starting.load(std::memory_order_acquire);
}

// Guards the lists that a start clears and refills. Other threads are kept out while that goes on,
// and the thread running the start passes, since it needs the same methods to build the model.
bool EngineController::gateClosed() const {
    return !t_startRunsHere && isRestarting();
}

// Used at the top of the setters: true means the edit was logged and the caller must return
// without changing anything.
bool EngineController::editRefused(const char* edit) const {
    if (!gateClosed()) {
        return false;
    }
    KPLog("引擎启动或重启进行中，已拒绝编辑：%s", QString::fromLatin1(edit));
    return true;
}

void EngineController::beginTermination() {
    _terminating.store(true, std::memory_order_release);
}

bool EngineController::isTerminating() const {
    return _terminating.load(std::memory_order_acquire);
}

// True as soon as one mapped card reports a nonzero connection count. While the gate is closed it
// answers false without touching _virtualDevices, which the start may be rebuilding.
bool EngineController::driverConnected() const {
    if (gateClosed()) {
        return false;
    }
    for (const VirtualDeviceState& v : _virtualDevices) {
        if (v.shm && kp_load_u32(&v.shm->connections) != 0) {
            return true;
        }
    }
    return false;
}

// Runs from the repeating timer and repairs segments without a restart. A segment that fails its
// check is recreated and published again; one that passes but has a damaged header only gets its
// header back. If recreating fails, the card is skipped and tried again on the next tick.
void EngineController::checkVirtualSegments() {
    if (!running() || isRestarting()) {
        return;
    }
    for (VirtualDeviceState& v : _virtualDevices) {
        const kp_virtual_spec* card = kp_virtual_spec_at(v.card);
        if (!v.shm || !card) {
            continue;
        }
        const kp_shm_status state = kp_shm_check(v.shm);
        if (state != kp_shm_ok) {
            // The engine keeps reading the mapping (silence since a fault);
            // the new segment takes its place at the same address.
            char name[kp_shm_name_size];
            kp_virtual_shm_name(name, sizeof(name), v.card);
            kp_shm_status why = kp_shm_ok;
            if (!kp_shm_recreate_named(v.shm, name, &why)) {
                KPLog("虚拟声卡 %s 的共享内存段异常（%s），重建失败（%s）", card->name,
                      kp_shm_status_text(state), kp_shm_status_text(why));
                continue;
            }
            KPLog("虚拟声卡 %s 的共享内存段异常（%s），已重建", card->name,
                  kp_shm_status_text(state));
            // Uses the rate this run was built with, kept in the device state, so the header
            // agrees with what the engine was told.
            publishCardHeader(v.shm, *card, v.rate);
        } else if (!cardHeaderIntact(v.shm, *card)) {
            KPLog("虚拟声卡 %s 的共享内存段头被清零，重新发布", card->name);
            // Only the header words are written again; nothing is cleared, so the rings continue
            // from where they are.
            publishCardHeader(v.shm, *card, v.rate);
        }
    }
}

// Reads the status and does not ask the user. A missing provider or any status other than
// Authorized counts as no access.
bool EngineController::ensureMicrophoneAccess() const {
    return _deps.microphone &&
           _deps.microphone->authorizationStatus() == MicrophoneAuthorizationStatus::Authorized;
}

// ---- clock and card settings -------------------------------------------------------------

uint32_t EngineController::sampleRate() const {
    if (gateClosed()) {
        return _masterSampleRate;
    }
    return _engine ? engine_sample_rate(_engine) : _masterSampleRate;
}

QVariantList EngineController::availableSampleRates() {
    QVariantList list;
    for (uint32_t r : kAllowedRates) {
        list.append(QVariant::fromValue(r));
    }
    return list;
}

QVariantList EngineController::availableBufferSizes() {
    QVariantList list;
    for (uint32_t f : kAllowedTicks) {
        list.append(QVariant::fromValue(f));
    }
    return list;
}

// True if any endpoint's nominal rate differs from the engine's: at 48000, a sink at 44100 is
// enough. Rates of 0 are skipped. A device resampled only because it has its own clock does not
// count here.
bool EngineController::isResampling() const {
    if (gateClosed()) {
        return false;
    }
    const uint32_t rate = sampleRate();
    auto differs = [rate](uint32_t r) { return r != 0 && r != rate; };
    return std::any_of(_sourceRates.begin(), _sourceRates.end(), differs) ||
           std::any_of(_sinkRates.begin(), _sinkRates.end(), differs);
}

// Changes to the clock settings take effect through a restart. When the engine is stopped nothing
// happens, and the next start() picks up the new values.
void EngineController::restartIfRunning() {
    if (running() && !_restarting.load(std::memory_order_acquire)) {
        performRestart();
    }
}

void EngineController::setTickFrames(uint32_t frames) {
    if (editRefused("setTickFrames")) {
        return;
    }
    // While resampling, blocks under 512 frames are refused: with a 44100 sink on a 48000 engine,
    // 256 is ignored and 1024 is accepted. An unchanged value returns as well, which avoids a
    // needless restart.
    if (!allowedTick(frames) || (isResampling() && frames < 512) || frames == _tickFrames) {
        return;
    }
    _tickFrames = frames;
    _deps.defaults->setInteger(frames, QStringLiteral("TickFrames"));
    restartIfRunning();
}

void EngineController::setMasterSampleRate(uint32_t rate) {
    if (editRefused("setMasterSampleRate")) {
        return;
    }
    if (!allowedRate(rate) || rate == _masterSampleRate) {
        return;
    }
    // Member and defaults are both set before the restart, because start() reads the member and
    // the next launch reads the defaults. With a master that reports its own rate, the restarted
    // engine still follows the master.
    _masterSampleRate = rate;
    _deps.defaults->setInteger(rate, QStringLiteral("MasterClockSampleRate"));
    restartIfRunning();
}

QStringList EngineController::masterClockDeviceCandidates() const {
    if (gateClosed()) {
        return {};
    }
    QStringList list;
    for (size_t i = 0; i < _sinkNames.size(); ++i) {
        // A sink without an entry in _sinkPresent counts as present, which also keeps the index
        // within the vector.
        const bool present = i >= _sinkPresent.size() || _sinkPresent[i];
        if (present && !isVirtualCardName(_sinkNames[i])) {
            list.append(QString::fromStdString(_sinkNames[i]));
        }
    }
    return list;
}

// Turns the mode and name into the text that setMasterClockSelection() accepts. Mode 1 without a
// name reads as "auto", matching the fallback in start().
QString EngineController::masterClockSelection() const {
    if (_masterClockMode == 2) {
        return QStringLiteral("engine");
    }
    if (_masterClockMode == 1 && _masterClockDeviceName) {
        return QString::fromStdString(*_masterClockDeviceName);
    }
    return QStringLiteral("auto");
}

QString EngineController::masterClockResolvedDeviceName() const {
    if (gateClosed()) {
        return {};
    }
    return _masterClockResolvedName ? QString::fromStdString(*_masterClockResolvedName) : QString();
}

// An empty text means the same as "auto". A device name is not checked against the present
// devices, so one that is unplugged can stay selected while start() falls back to another.
void EngineController::setMasterClockSelection(const QString& text) {
    if (editRefused("setMasterClockSelection")) {
        return;
    }
    int mode = 0;
    std::optional<std::string> name;
    if (text == QLatin1String("engine")) {
        mode = 2;
    } else if (text == QLatin1String("auto") || text.isEmpty()) {
        mode = 0;
    } else {
        mode = 1;
        name = text.toStdString();
    }
    // Both parts are compared, since moving from one named device to another leaves the mode at 1.
    if (mode == _masterClockMode && name == _masterClockDeviceName) {
        return;
    }
    _masterClockMode = mode;
    _masterClockDeviceName = name;
    _deps.defaults->setInteger(mode, QStringLiteral("MasterClockMode"));
    // Modes without a device store an empty name, which loadClockSettings() reads back as no name.
    _deps.defaults->setString(name ? QString::fromStdString(*name) : QString(),
                              QStringLiteral("MasterClockDeviceName"));
    restartIfRunning();
}

// Predicts the master from a device map without opening anything. It has to keep the same order,
// mode rules and fallback as start(), or the prediction and the next run disagree. An empty result
// means that no device would be the master.
std::string
EngineController::resolveMasterClockName(const std::map<std::string, DeviceInfo>& devices) const {
    if (_masterClockMode == 2) {
        return {};
    }
    std::vector<std::string> names;
    for (const auto& [name, info] : devices) {
        if (info.outputChannels > 0) {
            names.push_back(name);
        }
    }
    if (names.empty()) {
        return {};
    }
    std::sort(names.begin(), names.end(), kp_lessName);
    if (_masterClockMode == 1 && _masterClockDeviceName) {
        for (const std::string& n : names) {
            if (n == *_masterClockDeviceName) {
                return n;
            }
        }
    }
    return names.front();
}

// A card without a spec gives an empty string instead of being left out, so the position in the
// list stays equal to the card index.
QStringList EngineController::virtualCardNames() {
    QStringList names;
    for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
        const kp_virtual_spec* card = kp_virtual_spec_at(i);
        names.append(card ? QString::fromUtf8(card->name) : QString());
    }
    return names;
}

// Returns card indices in name order for display. The index travels with the name through the
// sort, so each entry can be passed on to virtualCardSampleRate() or its setter.
QVariantList EngineController::virtualCardSortedIndices() {
    std::vector<std::pair<std::string, int>> cards;
    for (uint32_t i = 0; i < kp_virtual_card_count; ++i) {
        const kp_virtual_spec* card = kp_virtual_spec_at(i);
        cards.emplace_back(card ? card->name : "", int(i));
    }
    std::sort(cards.begin(), cards.end(),
              [](const auto& a, const auto& b) { return kp_lessName(a.first, b.first); });
    QVariantList list;
    for (const auto& c : cards) {
        list.append(c.second);
    }
    return list;
}

// An index outside the list gives 48000, the same default that loadClockSettings() uses.
uint32_t EngineController::virtualCardSampleRate(int index) const {
    if (index < 0 || index >= int(_virtualCardRates.size())) {
        return 48000;
    }
    return _virtualCardRates[size_t(index)];
}

void EngineController::setVirtualCardSampleRate(int index, uint32_t rate) {
    if (editRefused("setVirtualCardSampleRate")) {
        return;
    }
    if (!allowedRate(rate) || index < 0 || index >= int(kp_virtual_card_count) ||
        _virtualCardRates[size_t(index)] == rate) {
        return;
    }
    _virtualCardRates[size_t(index)] = rate;
    // The whole list is stored, not just the changed entry, because loading matches rates to cards
    // by position.
    QVariantList rates;
    for (uint32_t r : _virtualCardRates) {
        rates.append(QVariant::fromValue(r));
    }
    _deps.defaults->setObject(rates, QStringLiteral("VirtualCardSampleRates"));
    // A card that the last start did not find has id 0 and is skipped; once it appears, start()
    // applies the stored rate to it. The restart below also publishes the new rate in the card's
    // segment header.
    if (_virtualCardDeviceIDs[size_t(index)] != 0) {
        setDeviceNominalSampleRate(_virtualCardDeviceIDs[size_t(index)], rate);
    }
    restartIfRunning();
}

// Does nothing for device 0 or rate 0, so callers may pass an unset id.
void EngineController::setDeviceNominalSampleRate(AudioObjectID device, uint32_t rate) {
    if (device == 0 || rate == 0) {
        return;
    }
    const AudioObjectPropertyAddress address = {kAudioDevicePropertyNominalSampleRate,
                                                kAudioObjectPropertyScopeGlobal,
                                                kAudioObjectPropertyElementMain};
    // The property is a Float64, so the integer is converted first; its own bytes would have the
    // wrong size and format.
    const Float64 value = rate;
    AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof(value), &value);
}
