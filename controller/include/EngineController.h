#pragma once
// The engine controller: owns the audio engine, the opened physical devices,
// the virtual sound cards' segments and the per-application capture
// controller, and keeps the device arrays, endpoints, routing model, undo
// history and latency groups the views work with.
//
// Threads: everything runs on the main thread except start(), which may run
// on the global queue while isRestarting() answers true; during that time the
// main thread touches nothing of the controller but isRestarting(). Create it
// with std::make_shared: the device-list listener, the timers and the
// restart hold it weakly.
//
// Every accessor taking a device, endpoint or channel index answers a neutral
// value (0, false, -1, empty) for an index out of range, and setters do
// nothing; edits change the model also while no engine exists.

#include "DeviceEnumeration.h"
#include "NameOrdering.h"
#include "engine.h"
#include "hal_device.h"
#include "kp_transport.h"

#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class AppCaptureController;
class MicrophoneAuthorization;
class QObject;
class RepeatingTimer;
class UserDefaults;
namespace sc {
class CaptureProvider;
}

// One routed input of a sink channel.
struct SinkInput {
    int32_t srcDev = -1;
    int32_t srcCh = -1;
    float gain = 1.0f; // linear, as stored
    bool muted = false;
    bool soloMuted = false;
    bool operator==(const SinkInput&) const = default;
};

// A named set of raw device names aligned to the slowest member per side.
struct LatencyGroup {
    std::string name;
    std::vector<std::string> devices;
    bool operator==(const LatencyGroup&) const = default;
};

// One undo step.
struct RouteSnapshot {
    std::vector<std::vector<std::vector<SinkInput>>> inputs;
    std::vector<std::vector<bool>> summing;
    std::map<std::string, std::string> customNames;
};

// What the controller is built with; null members take the application's own.
struct EngineControllerDependencies {
    std::shared_ptr<UserDefaults> defaults;               // null: the application's
    std::shared_ptr<MicrophoneAuthorization> microphone;  // null: the setting
    std::shared_ptr<sc::CaptureProvider> captureProvider; // null: the installed one
    bool createAppCapture = true;
};

class EngineController : public std::enable_shared_from_this<EngineController> {
  public:
    using Dependencies = EngineControllerDependencies;

    static constexpr int kMaxUndo = 50;
    static constexpr int32_t kDeviceRingFrames = 4096;

    // init: reads the settings, creates the capture controller, installs the
    // device-list listener and the drift-log timer; opens nothing. Main thread.
    explicit EngineController(Dependencies deps = {});
    // The way to make one: constructs it and installs the weakly held
    // listener, capture callback and drift-log timer.
    static std::shared_ptr<EngineController> create(Dependencies deps = {});
    ~EngineController(); // stop
    EngineController(const EngineController&) = delete;
    EngineController& operator=(const EngineController&) = delete;

    // ---- Lifecycle ------------------------------------------------------
    bool start();
    // Raises the start-in-progress flag on the calling (main) thread, runs
    // start() on the global queue and calls `completion` with its result on
    // the main queue.
    void startOnGlobalQueue(std::function<void(bool ok)> completion);
    void stop() { stopKeepingVirtual(false); }
    void stopKeepingVirtual(bool keep);
    bool running() const { return _running.load(std::memory_order_acquire); }
    // While a start or restart builds the model on the global queue, the
    // controller holds its own gate against the main thread: reads answer
    // their neutral values and edits are refused with a log line.
    bool isRestarting() const;
    void beginTermination();
    bool isTerminating() const;
    bool driverConnected() const;
    // Periodic, main thread: a card segment that was truncated, replaced or
    // unlinked under the running engine is re-created in place, and one whose
    // header was zeroed gets its header published again.
    void checkVirtualSegments();
    bool ensureMicrophoneAccess() const;
    std::function<void()> onDevicesChanged() const { return _onDevicesChanged; }
    void setOnDevicesChanged(std::function<void()> f) { _onDevicesChanged = std::move(f); }
    std::function<void()> onRouteChanged() const { return _onRouteChanged; }
    void setOnRouteChanged(std::function<void()> f) { _onRouteChanged = std::move(f); }
    AppCaptureController* appCapture() const { return _appCapture.get(); }

    // ---- Clock and virtual-card settings ----------------------------------
    uint32_t sampleRate() const;
    uint32_t tickFrames() const { return _tickFrames; }
    static QVariantList availableSampleRates();
    static QVariantList availableBufferSizes();
    bool isResampling() const;
    void setTickFrames(uint32_t frames);
    void setMasterSampleRate(uint32_t rate);
    QStringList masterClockDeviceCandidates() const;
    QString masterClockSelection() const;
    QString masterClockResolvedDeviceName() const; // empty when the engine clocks itself
    void setMasterClockSelection(const QString& text);
    std::string resolveMasterClockName(const std::map<std::string, DeviceInfo>& devices) const;
    static QStringList virtualCardNames();
    static QVariantList virtualCardSortedIndices();
    uint32_t virtualCardSampleRate(int index) const;
    void setVirtualCardSampleRate(int index, uint32_t rate);
    int masterClockMode() const { return _masterClockMode; }

    // ---- Devices, endpoints and names --------------------------------------
    QString sourceDisplayName(int device) const;
    QStringList sourceNames() const { return gateClosed() ? QStringList() : _sourceNamesNS; }
    QStringList sinkNames() const { return gateClosed() ? QStringList() : _sinkNamesNS; }
    QStringList sourceEndpointNames() const {
        return gateClosed() ? QStringList() : _srcEndpointNamesNS;
    }
    QStringList sinkEndpointNames() const {
        return gateClosed() ? QStringList() : _sinkEndpointNamesNS;
    }
    void refreshNames() { rebuildNameArrays(); }
    void refreshGeneratorLocalizedName();
    void setSourceDeviceName(int device, const QString& name);
    void setSinkDeviceName(int device, const QString& name);
    QString sourceRawName(int device) const;
    QString sinkRawName(int device) const;

    void rebuildEndpoints();
    void rebuildNameArrays();
    int sourceEndpointCount() const { return gateClosed() ? 0 : int(_srcEndpoint.size()); }
    int sinkEndpointCount() const { return gateClosed() ? 0 : int(_sinkEndpoint.size()); }
    bool sourceEndpointIsDevice(int endpoint) const;
    bool sinkEndpointIsDevice(int endpoint) const;
    int sourceDeviceIndexForEndpoint(int endpoint) const;
    int sinkDeviceIndexForEndpoint(int endpoint) const;
    int sourceChannelForEndpoint(int endpoint) const;
    int sinkChannelForEndpoint(int endpoint) const;
    QString sourceDeviceNameForEndpoint(int endpoint) const;
    QString sinkDeviceNameForEndpoint(int endpoint) const;
    int sourceEndpointIndexForDevice(int device, int channel) const;
    int sinkEndpointIndexForDevice(int device, int channel) const;

    int sourceDeviceCount() const { return gateClosed() ? 0 : int(_sourceEngineIndex.size()); }
    int sinkDeviceCount() const { return gateClosed() ? 0 : int(_sinkEngineIndex.size()); }
    int sourceChannelCount(int device) const;
    int sinkChannelCount(int device) const;
    bool isSourceDevicePresent(int device) const;
    bool isSinkDevicePresent(int device) const;
    bool isSourceDeviceEnabled(int device) const;
    bool isSinkDeviceEnabled(int device) const;
    void setSourceDevice(int device, bool enabled);
    void setSinkDevice(int device, bool enabled);
    bool isSourceDeviceExpanded(int device) const;
    bool isSinkDeviceExpanded(int device) const;
    void toggleSourceDeviceExpanded(int device);
    void toggleSinkDeviceExpanded(int device);
    bool areAllSourcesExpanded() const;
    bool areAllSinksExpanded() const;
    void setAllSourcesExpanded(bool expanded);
    void setAllSinksExpanded(bool expanded);

    // Meters and clip lights by device index (linear levels).
    float sourcePeak(int device) const;
    float sinkPeak(int device) const;
    float sourceRms(int device) const;
    float sinkRms(int device) const;
    float sourceChannelPeak(int device, int channel) const;
    float sinkChannelPeak(int device, int channel) const;
    float sourceChannelRms(int device, int channel) const;
    float sinkChannelRms(int device, int channel) const;
    bool sourceClipped(int device) const;
    bool sinkClipped(int device) const;
    bool sourceChannelClipped(int device, int channel) const;
    bool sinkChannelClipped(int device, int channel) const;
    void clearSourceClip(int device);
    void clearSinkClip(int device);
    void clearSourceChannelClip(int device, int channel);
    void clearSinkChannelClip(int device, int channel);
    bool hasAnySourceClip() const;
    bool hasAnySinkClip() const;
    void clearAllSourceClips();
    void clearAllSinkClips();

    // ---- Routing, solo and generator (endpoint indices) ----------------------
    int routeForSinkEndpoint(int sinkEndpoint) const;
    bool isConnected(int sourceEndpoint, int sinkEndpoint) const;
    bool sinkEndpointIsSumming(int sinkEndpoint) const;
    int sinkEndpointInputCount(int sinkEndpoint) const;
    float gainForSinkEndpoint(int sinkEndpoint, int sourceEndpoint) const;
    bool isSinkEndpointInputMuted(int sinkEndpoint, int sourceEndpoint) const;
    bool isRouteMuted(int sourceEndpoint, int sinkEndpoint) const;
    bool isSinkEndpointInputSoloed(int sinkEndpoint, int sourceEndpoint) const;
    bool isSinkEndpointInputSoloMuted(int sinkEndpoint, int sourceEndpoint) const;
    bool hasActiveSolo() const { return !gateClosed() && _soloSinkDev >= 0; }
    bool generatorHasRoutes() const;
    int generatorSourceDeviceIndex() const { return gateClosed() ? -1 : _generatorDev; }
    bool generatorEnabled() const { return !gateClosed() && _generatorEnabled; }
    int generatorType() const { return _generatorType; }
    float generatorGain() const { return _generatorGain; }
    float generatorFrequency() const { return _generatorFreq; }
    QStringList soloOutputDeviceCandidates() const;
    int soloOutputChannelCountForDeviceName(const QString& name) const;
    QString soloOutputDeviceName() const; // empty when none
    int soloOutputChannel() const { return _soloOutputChannel; }
    bool soloMutesOthers() const { return _soloMutesOthers; }

    void setRoute(int sourceEndpoint, int sinkEndpoint);
    void toggleSumming(int sinkEndpoint, int sourceEndpoint);
    void addSummingInput(int sinkEndpoint, int sourceEndpoint);
    void removeSummingInput(int sinkEndpoint, int sourceEndpoint);
    void setGain(float gain, int sinkEndpoint, int sourceEndpoint);
    void setMuted(bool muted, int sinkEndpoint, int sourceEndpoint);
    void setRouteMuted(bool muted, int sourceEndpoint, int sinkEndpoint);
    void toggleRouteMuted(int sourceEndpoint, int sinkEndpoint);
    void toggleSolo(int sinkEndpoint, int sourceEndpoint);
    void setSoloOutputDeviceName(const QString& name, int channel);
    void setSoloMutesOthers(bool on);
    void setGeneratorEnabled(bool on);
    void setGeneratorType(int type);
    void setGeneratorGain(float gain);
    void setGeneratorFrequency(float frequency);
    void removeRoutesToSourceDevice(int device);

    // Model inspection by device index (for views and tests).
    const std::vector<SinkInput>* sinkChannelInputs(int sinkDevice, int channel) const;
    bool sinkChannelIsSumming(int sinkDevice, int channel) const;

    // ---- Persistence and undo ------------------------------------------------
    // RouteTuple: [sink raw name, sink channel, source raw name, source
    // channel, muted 0/1, linear gain, summing 0/1]; readers take four or
    // more elements (no seventh: a channel with one input is exclusive).
    QVariantList exportRoutes() const;
    // The routes and, after them, the routes still waiting for their device:
    // what the last-run file and a restart carry, so that a device absent at
    // one launch gets its routes back when it returns at a later one.
    QVariantList exportRoutesWithPending() const;
    void importRoutes(const QVariantList& routes);
    void recoverPendingRoutes();
    int pendingRouteCount() const { return int(_pendingRoutes.size()); }
    QVariantMap exportDeviceNames() const;
    void importDeviceNames(const QVariantMap& names);
    QStringList disabledSourceDeviceNames() const;
    QStringList disabledSinkDeviceNames() const;
    void setDisabledSourceDeviceNames(const QVariantList& names);
    void setDisabledSinkDeviceNames(const QVariantList& names);
    void captureUndoSnapshot();
    // Every edit until the returned token is released is one undo step with
    // the first: one drag, one range edit. Tokens may nest.
    [[nodiscard]] std::shared_ptr<void> beginEditGesture();
    void undo();
    void redo();
    bool canUndo() const { return !_undoStack.empty(); }
    bool canRedo() const { return !_redoStack.empty(); }
    void clearUndoHistory();
    int undoDepth() const { return int(_undoStack.size()); }

    // ---- Hot-plug and restart -------------------------------------------------
    void handleDeviceListChanged();
    void reconcileDevices();
    void handleAppListChanged();
    void reconcileAppCaptureSources();
    void performRestart();
    static bool screenRecordingAuthorized();
    void requestAppCaptureAuthorization();
    void enableAppCapture();
    bool appCaptureRunning() const;
    QVariantList appCaptureAvailableApps() const;
    QStringList appCaptureEnabledBundleIds() const;
    void setAppCaptureEnabledBundleIds(const QStringList& ids);

    // ---- Latency groups and diagnostics ----------------------------------------
    QStringList latencyGroupNames() const;
    void createLatencyGroupNamed(const QString& name);
    void deleteLatencyGroupNamed(const QString& name);
    QStringList devicesInLatencyGroupNamed(const QString& name) const;
    QStringList latencyGroupCandidateDevices() const {
        return gateClosed() ? QStringList() : _latencyGroupDevicesNS;
    }
    double deviceInherentLatencyMs(const QString& name) const;
    double latencyGroupTargetMs(const QString& name) const;
    QStringList ungroupedDevices() const;
    void setDevice(const QString& device, const QString& group, bool enabled);
    void applyLatencyGroupDelays();
    std::vector<std::vector<QString>> diagnosticRows() const;
    void resetDiagnostics();
    double roundTripLatencyMs() const;
    uint32_t effectiveBufferFrames() const;
    const std::vector<LatencyGroup>& latencyGroups() const { return _latencyGroups; }
    void logAppCaptureDrift() const;

  private:
    struct PhysicalDeviceState {
        std::string name;
        HalDevice* hal = nullptr;
        int sourceIndex = -1;
        int sinkIndex = -1;
        bool released = false;
        std::string uid; // the device's identity while it stays plugged
    };
    struct VirtualDeviceState {
        kp_shm_header* shm = nullptr;
        kp_ring toEngine{};
        kp_ring fromEngine{};
        uint32_t card = 0; // row of the card table
        uint32_t rate = 0; // Hz, as published
    };
    struct PendingEndpoint {
        std::string name;
        kp_ring* ring = nullptr;
        int channels = 0;
        uint32_t rate = 0;
        double latencyMs = 0;
        std::string bundleId;
    };

    // lifecycle helpers
    // True while a start or restart runs and the caller is not that start.
    bool gateClosed() const;
    // gateClosed(), with a log line naming the refused edit.
    bool editRefused(const char* edit) const;
    void installCallbacks();
    void loadClockSettings();
    void addPendingSources(const std::vector<PendingEndpoint>& sources, HalDevice* master,
                           const std::string& masterName);
    void addPendingSinks(const std::vector<PendingEndpoint>& sinks, HalDevice* master,
                         const std::string& masterName);
    void restartIfRunning();
    static void setDeviceNominalSampleRate(AudioObjectID device, uint32_t rate);

    // model helpers
    bool sourceRecord(int device, int* index) const;
    bool sinkRecord(int device, int* index) const;
    std::string sourceRaw(int device) const;
    std::string sinkRaw(int device) const;
    std::string customOr(const std::string& raw) const;
    void setCustomName(const std::string& raw, const std::string& name);
    // A user rename of a device: undoable, nothing when the name shown stays.
    void renameDevice(const std::string& raw, const QString& name);
    std::optional<std::pair<int, int>> sinkChannelOf(int sinkEndpoint) const;
    std::optional<std::pair<int, int>> sourceChannelOf(int sourceEndpoint) const;
    std::vector<std::pair<int, int>> coveredSinkChannels(int sinkEndpoint) const;
    bool inputMatchesSource(const SinkInput& in, int sourceEndpoint) const;
    SinkInput* findInput(int sinkDev, int sinkCh, int srcDev, int srcCh);
    const SinkInput* findInput(int sinkDev, int sinkCh, int srcDev, int srcCh) const;
    float engineGain(const SinkInput& in, bool summing) const;
    void pushInputGain(int sinkDev, int sinkCh, const SinkInput& in);
    void syncSinkChannelInputs(int sinkDev, int channel);
    void syncAllSinkChannels();
    void recomputeActivity();
    void notifyRouteChanged();
    void notifyDevicesChanged();
    bool validSinkChannel(int sinkDev, int channel) const;
    void markSoloChannel();
    void clearSoloMarks();
    void addSoloRoute(int srcDev, int srcCh);
    void removeSoloRoute();
    void endSolo();
    // Removes a source device's inputs from the model only; emptied channels
    // become exclusive. True when any input went.
    bool dropInputsFromSourceDevice(int device);
    // Adds one read route to the model (merged with an equal input); false
    // when it is not placed (a generator that is off).
    bool placeRoute(int sinkDev, int sinkCh, int srcDev, int srcCh, float gain, bool muted,
                    bool summing);
    void reapplySoloAfterRestore();
    RouteSnapshot makeSnapshot() const;
    void restoreSnapshot(const RouteSnapshot& snapshot);
    void resizeSinkModel(int sinkDev, int channels);

    // hot-plug helpers
    // The plugged physical devices under the names they are kept by: a known
    // UID keeps its name, a new device takes its enumerated one.
    std::map<std::string, DeviceInfo>
    devicesByIdentity(const std::vector<DeviceInfo>& physical) const;
    // The opened device no longer has the enumerated layout or rate.
    static bool streamsChanged(const HalDevice* hal, const DeviceInfo& info);
    bool latencyGroupHasPresentMember() const;
    // Routes to a sink's channels from `channels` on become pending.
    void keepChannelsBeyondPending(int sinkDev, int channels);
    QVariantList routeTuple(int sinkDev, int sinkCh, const SinkInput& in, bool summing) const;
    // A reopen whose engine update failed ends as a failed open.
    void abandonReopen(PhysicalDeviceState& state);
    void addPhysicalDevice(const std::string& name, const DeviceInfo& info, bool micOK,
                           bool hasMaster);
    // Adds a device's ring to the running engine and appends its model
    // entry; the new device index, or -1 when the engine has no room.
    int addLiveSource(const std::string& name, kp_ring* ring, uint32_t rate, AudioObjectID id,
                      bool hasMaster);
    int addLiveSink(const std::string& name, kp_ring* ring, uint32_t rate, AudioObjectID id,
                    bool hasMaster);
    void reopenPhysicalDevice(PhysicalDeviceState& state, const DeviceInfo& info, bool micOK,
                              bool hasMaster);
    void scheduleDelayedDeviceRelease(const PhysicalDeviceState& state, HalDevice* hal);
    void doRestartWithRoutes(const QVariantList& routes, const QStringList& disabledSources,
                             const QStringList& disabledSinks, bool appCaptureWasRunning);
    int appendSourceDevice(int engineIndex, const std::string& name, int channels, uint32_t rate,
                           double latencyMs);
    int appendSinkDevice(int engineIndex, const std::string& name, int channels, uint32_t rate,
                         double latencyMs);

    Dependencies _deps;
    std::unique_ptr<QObject> _context; // delayed calls die with it

    // engine and devices
    Engine* _engine = nullptr;
    std::atomic<bool> _running{false};
    std::vector<PhysicalDeviceState> _physicalDevices;
    std::vector<VirtualDeviceState> _virtualDevices;
    std::vector<AudioObjectID> _virtualCardDeviceIDs = std::vector<AudioObjectID>(10, 0);

    // progress flags (shared with the start queue)
    std::atomic<bool> _starting{false};
    std::atomic<bool> _restarting{false};
    bool _restartScheduled = false;
    bool _devicesChangedDuringRestart = false;
    uint64_t _restartCount = 0; // restarts requested; cancels older delayed releases
    std::atomic<bool> _terminating{false};

    // clock and card settings
    uint32_t _masterSampleRate = 48000;
    uint32_t _tickFrames = 512;
    std::vector<uint32_t> _virtualCardRates = std::vector<uint32_t>(10, 48000);
    int _masterClockMode = 0;
    std::optional<std::string> _masterClockDeviceName;
    std::optional<std::string> _masterClockResolvedName;

    // device arrays
    std::vector<int> _sourceEngineIndex, _sinkEngineIndex;
    std::vector<std::string> _sourceNames, _sinkNames;
    std::vector<int> _sourceChannels, _sinkChannels;
    std::vector<uint32_t> _sourceRates, _sinkRates;
    std::vector<double> _sourceLatencyMs, _sinkLatencyMs;
    std::vector<bool> _sourcePresent, _sinkPresent;
    std::vector<bool> _enabledSourceDevice, _enabledSinkDevice;
    std::vector<bool> _expandedSourceDevice, _expandedSinkDevice;

    // endpoints and names
    std::vector<std::pair<int, int>> _srcEndpoint, _sinkEndpoint;
    std::vector<QString> _srcEndpointNames, _sinkEndpointNames;
    QStringList _sourceNamesNS, _sinkNamesNS, _srcEndpointNamesNS, _sinkEndpointNamesNS;
    std::map<std::string, std::string> _customDeviceNames;

    // routing model
    std::vector<std::vector<std::vector<SinkInput>>> _inputs;
    std::vector<std::vector<bool>> _summing;
    int _soloSinkDev = -1, _soloSinkCh = -1, _soloSrcDev = -1, _soloSrcCh = -1;
    std::string _soloOutputName;
    int _soloOutputChannel = 0;
    int _soloOutSinkDev = -1;
    bool _soloRouteActive = false;
    int _soloRouteSrcDev = -1, _soloRouteSrcCh = -1;
    bool _soloMutesOthers = false;
    int _generatorDev = -1;
    QString _generatorNameForStart; // looked up on the main thread for a queued start
    bool _generatorEnabled = false;
    int _generatorType = 0;
    float _generatorGain = 0.1259f;
    float _generatorFreq = 1000.0f;

    // undo and pending routes
    std::vector<RouteSnapshot> _undoStack, _redoStack;
    int _gestureDepth = 0;              // open edit gestures
    bool _gestureSnapshotTaken = false; // the open gesture has its undo step
    QVariantList _pendingRoutes;

    // latency
    std::vector<LatencyGroup> _latencyGroups, _engineLatencyGroups;
    QStringList _latencyGroupDevicesNS;
    std::map<std::string, double> _deviceLatencyCache;

    // application capture
    std::shared_ptr<AppCaptureController> _appCapture;
    std::map<std::string, int> _appSourceMap;

    // callbacks
    std::function<void()> _onDevicesChanged;
    std::function<void()> _onRouteChanged;

    std::shared_ptr<std::function<void()>> _deviceListHook; // listener target
    AudioObjectPropertyListenerBlock _listenerBlock;
    bool _callbacksInstalled = false;
    std::unique_ptr<RepeatingTimer> _driftTimer;
};

// Text from NUL-terminated UTF-8 bytes; `fallback` for null or invalid bytes.
QString SafeUTF8String(const char* bytes, const QString& fallback);
