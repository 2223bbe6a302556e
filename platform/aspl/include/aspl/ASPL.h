#pragma once
// A small kit for audio server plug-ins: a plug-in object holding devices,
// devices holding streams with a volume and a mute control each, handlers
// that the driver overrides for control and I/O requests, and the driver
// object whose reference (a C interface table, see AudioTypes.h) is all a
// host ever sees.
//
// Threads: objects are built on one thread before the host attaches. After
// that, property and configuration calls arrive on the host's control
// thread, I/O calls on each device's I/O thread. Asynchronous setters apply
// at once while no host is attached; afterwards they ask the host for a
// configuration change and apply when the host performs it, between I/O
// cycles.

#include "aspl/AudioTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace aspl {

// ---- Types -------------------------------------------------------------------------

enum class Direction : UInt32 { Output = 0, Input = 1 };

class Object;
class Device;
class Stream;

// Shared by every object of one driver: the object registry and the host.
class Context {
  public:
    Context() = default;
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    // The attached host, or null before Initialize. Any thread.
    AudioServerPlugInHostRef Host() const { return host_.load(std::memory_order_acquire); }
    void SetHost(AudioServerPlugInHostRef host) { host_.store(host, std::memory_order_release); }

    // Registry, control thread only. Objects register at construction and
    // deregister at destruction; the pointer is valid while registered.
    // The plug-in object always gets kAudioObjectPlugInObject.
    AudioObjectID Register(Object* object, AudioClassID classID);
    void Unregister(AudioObjectID id);
    Object* Find(AudioObjectID id) const;

  private:
    std::atomic<AudioServerPlugInHostRef> host_{nullptr};
    mutable std::mutex mutex_;
    std::map<AudioObjectID, Object*> objects_;
    AudioObjectID nextID_ = kAudioObjectPlugInObject + 1;
};

// One client of a device (a process doing I/O through the host).
class Client {
  public:
    explicit Client(const AudioServerPlugInClientInfo& info) : info_(info) {}
    UInt32 GetClientID() const { return info_.mClientID; }
    pid_t GetProcessID() const { return info_.mProcessID; }

  private:
    AudioServerPlugInClientInfo info_;
};

// Base of every published object: an ID, a class and property access.
// Property calls run on the control thread.
class Object {
  public:
    Object(std::shared_ptr<Context> context, AudioClassID classID);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    AudioObjectID GetID() const { return id_; }
    AudioClassID GetClass() const { return class_; }
    const std::shared_ptr<Context>& GetContext() const { return context_; }

    virtual bool HasProperty(const AudioObjectPropertyAddress& address) const;
    virtual bool IsPropertySettable(const AudioObjectPropertyAddress& address) const;
    // Writes at most `inSize` bytes into `out` (may be null to ask the size);
    // `outSize` receives the full size of the value in bytes.
    virtual OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                     UInt32* outSize, void* out) const;
    virtual OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                                     const void* data);

  protected:
    // Tells the host that a property of this object changed (no-op without host).
    void
    NotifyPropertyChanged(AudioObjectPropertySelector selector,
                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

  private:
    std::shared_ptr<Context> context_;
    AudioClassID class_;
    AudioObjectID id_;
};

// ---- Controls ----------------------------------------------------------------------

// A stream's volume: a scalar 0..1 used as the linear gain. The value is a
// single atomic word, read on the I/O thread.
class VolumeControl : public Object {
  public:
    VolumeControl(std::shared_ptr<Context> context, AudioObjectPropertyScope scope);
    Float32 GetScalarValue() const { return value_.load(std::memory_order_relaxed); }
    void SetScalarValue(Float32 value);
    AudioObjectPropertyScope GetScope() const { return scope_; }

    bool HasProperty(const AudioObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const AudioObjectPropertyAddress& address) const override;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             UInt32* outSize, void* out) const override;
    OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             const void* data) override;

  private:
    AudioObjectPropertyScope scope_;
    std::atomic<Float32> value_{1.0f};
};

// A stream's mute switch, read on the I/O thread.
class MuteControl : public Object {
  public:
    MuteControl(std::shared_ptr<Context> context, AudioObjectPropertyScope scope);
    bool GetValue() const { return value_.load(std::memory_order_relaxed); }
    void SetValue(bool muted);
    AudioObjectPropertyScope GetScope() const { return scope_; }

    bool HasProperty(const AudioObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const AudioObjectPropertyAddress& address) const override;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             UInt32* outSize, void* out) const override;
    OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             const void* data) override;

  private:
    AudioObjectPropertyScope scope_;
    std::atomic<bool> value_{false};
};

// ---- Streams -----------------------------------------------------------------------

struct StreamParameters {
    aspl::Direction Direction = aspl::Direction::Output;
    UInt32 StartingChannel = 1;
    // Default: 2-channel 32-bit float interleaved at 44100 Hz.
    AudioStreamBasicDescription Format = {
        44100.0, kAudioFormatLinearPCM, kAudioFormatFlagsNativeFloatPacked, 8, 1, 8, 2, 32, 0};
};

// One stream of a device. Its physical and virtual formats are accepted only
// when equal to an entry of the matching available list (while the list is
// empty, only the current format is).
class Stream : public Object {
  public:
    Stream(std::shared_ptr<Context> context, Device* owner, const StreamParameters& params);

    Direction GetDirection() const { return params_.Direction; }
    // Samples per frame; fixed for the stream's lifetime.
    UInt32 GetChannelCount() const { return channels_; }
    AudioStreamBasicDescription GetPhysicalFormat() const;
    AudioStreamBasicDescription GetVirtualFormat() const;
    std::vector<AudioStreamRangedDescription> GetAvailablePhysicalFormats() const;
    std::vector<AudioStreamRangedDescription> GetAvailableVirtualFormats() const;

    // Asynchronous setters (see the banner). A format not in the available
    // list is refused with kAudioDeviceUnsupportedFormatError.
    OSStatus SetPhysicalFormatAsync(const AudioStreamBasicDescription& format);
    OSStatus SetVirtualFormatAsync(const AudioStreamBasicDescription& format);
    OSStatus SetAvailablePhysicalFormatsAsync(std::vector<AudioStreamRangedDescription> formats);
    OSStatus SetAvailableVirtualFormatsAsync(std::vector<AudioStreamRangedDescription> formats);

    // The controls the device made for this stream; owned by the device,
    // valid as long as it lives. Null for a stream added without controls.
    VolumeControl* GetVolumeControl() const { return volume_.get(); }
    MuteControl* GetMuteControl() const { return mute_.get(); }
    void AttachControls(std::shared_ptr<VolumeControl> volume, std::shared_ptr<MuteControl> mute);

    // I/O thread, real-time safe: applies volume and mute to `frames` frames
    // of interleaved float samples in place.
    void ApplyProcessing(Float32* samples, UInt32 frames) const;

    bool HasProperty(const AudioObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const AudioObjectPropertyAddress& address) const override;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             UInt32* outSize, void* out) const override;
    OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             const void* data) override;

  private:
    static bool InList(const std::vector<AudioStreamRangedDescription>& list,
                       const AudioStreamBasicDescription& format,
                       const AudioStreamBasicDescription& current);

    Device* owner_;
    StreamParameters params_;
    UInt32 channels_;
    mutable std::mutex mutex_; // guards the formats (control thread vs. queries)
    AudioStreamBasicDescription physical_;
    AudioStreamBasicDescription virtual_;
    std::vector<AudioStreamRangedDescription> availablePhysical_;
    std::vector<AudioStreamRangedDescription> availableVirtual_;
    std::shared_ptr<VolumeControl> volume_;
    std::shared_ptr<MuteControl> mute_;
};

// ---- Handlers ----------------------------------------------------------------------

// Control requests of a device. Every default succeeds; the device records
// its clients and its I/O state whatever the handler answers.
class ControlRequestHandler {
  public:
    virtual ~ControlRequestHandler() = default;
    virtual OSStatus OnAddClient(const std::shared_ptr<Client>& client);
    virtual void OnRemoveClient(const std::shared_ptr<Client>& client);
    virtual OSStatus OnStartIO();
    virtual void OnStopIO();
};

// I/O requests of a device; called on the device's I/O thread and bound by
// its contract: no allocation, no locks, no logging, the buffer always
// fully written.
class IORequestHandler {
  public:
    virtual ~IORequestHandler() = default;
    // Fills one recording client's buffer of `bytesCount` bytes; the default
    // writes silence. The kit applies the stream's volume and mute afterwards.
    virtual void OnReadClientInput(const std::shared_ptr<Client>& client,
                                   const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                   Float64 timestamp, void* bytes, UInt32 bytesCount);
    // Receives the mix of every client of the output stream, after the kit
    // applied the stream's volume and mute; the default drops it.
    virtual void OnWriteMixedOutput(const std::shared_ptr<Stream>& stream, Float64 zeroTimestamp,
                                    Float64 timestamp, const void* bytes, UInt32 bytesCount);
};

// ---- Devices -----------------------------------------------------------------------

struct DeviceParameters {
    std::string Name = "Audio Device";
    std::string Manufacturer = "";
    std::string DeviceUID = "";
    std::string ModelUID = "";
    UInt32 SampleRate = 44100;      // nominal rate at start-up, Hz
    UInt32 ChannelCount = 2;        // default channels of a stream
    bool EnableMixing = true;       // the host mixes its clients' output
    UInt32 ZeroTimeStampPeriod = 0; // frames; 0 means one second at the nominal rate
};

class Device : public Object {
  public:
    Device(std::shared_ptr<Context> context, const DeviceParameters& params);
    ~Device() override;

    const DeviceParameters& GetParameters() const { return params_; }
    std::string GetName() const { return params_.Name; }
    std::string GetDeviceUID() const { return params_.DeviceUID; }

    // Streams, output and input kept apart, in the order they were added.
    UInt32 GetStreamCount(Direction direction) const;
    std::shared_ptr<Stream> GetStreamByIndex(Direction direction, UInt32 index) const;
    std::shared_ptr<Stream> GetStreamByID(AudioObjectID id) const;

    // Adds a stream with a volume and a mute control of its scope; returns
    // it (or null when the host refused the change). Asynchronous.
    std::shared_ptr<Stream> AddStreamWithControlsAsync(const StreamParameters& params);

    Float64 GetNominalSampleRate() const;
    std::vector<AudioValueRange> GetAvailableSampleRates() const;
    OSStatus SetAvailableSampleRatesAsync(std::vector<AudioValueRange> rates);
    // Refuses a rate outside the available list; otherwise asks for the change.
    OSStatus SetNominalSampleRateAsync(Float64 rate);

    void SetControlHandler(std::shared_ptr<ControlRequestHandler> handler);
    void SetIOHandler(std::shared_ptr<IORequestHandler> handler);
    IORequestHandler* GetIOHandler() const { return ioHandler_.get(); }
    ControlRequestHandler* GetControlHandler() const { return controlHandler_.get(); }

    // Runs `change` now while no host is attached, else when the host performs
    // the requested configuration change (its status is then the result of
    // PerformConfigurationChange). Control thread.
    OSStatus RequestConfigurationChange(std::function<OSStatus()> change);
    OSStatus PerformConfigurationChange(UInt64 action);
    OSStatus AbortConfigurationChange(UInt64 action);

    // Host requests (control thread). The host adds and removes clients only
    // between I/O cycles of the device, so the I/O path reads them unlocked.
    OSStatus AddClient(const AudioServerPlugInClientInfo& info);
    OSStatus RemoveClient(const AudioServerPlugInClientInfo& info);
    OSStatus StartIO(UInt32 clientID);
    OSStatus StopIO(UInt32 clientID);
    bool IsRunning() const { return ioCount_.load(std::memory_order_relaxed) > 0; }
    std::vector<std::shared_ptr<Client>> GetClients() const;

    // I/O thread, real-time safe. Once the host ran a cycle with a host
    // time, the zero time stamp is that of the latest such cycle: the
    // device's clock is whatever clock runs its cycles. Before, it counts
    // the nominal rate from the start of I/O.
    OSStatus GetZeroTimeStamp(Float64* sampleTime, UInt64* hostTime, UInt64* seed) const;
    OSStatus DoIOOperation(AudioObjectID streamID, UInt32 clientID, UInt32 operation, UInt32 frames,
                           const AudioServerPlugInIOCycleInfo* cycle, void* main);

    bool HasProperty(const AudioObjectPropertyAddress& address) const override;
    bool IsPropertySettable(const AudioObjectPropertyAddress& address) const override;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             UInt32* outSize, void* out) const override;
    OSStatus SetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             const void* data) override;

  protected:
    // Applies a new nominal rate; called when the change is performed. The
    // base stores the rate; an override may adjust the streams.
    virtual OSStatus SetNominalSampleRateImpl(Float64 rate);

  private:
    std::shared_ptr<Client> FindClient(UInt32 clientID) const;
    std::vector<AudioObjectID> StreamIDs(AudioObjectPropertyScope scope) const;
    std::vector<AudioObjectID> ControlIDs() const;

    DeviceParameters params_;
    mutable std::mutex mutex_;
    std::atomic<Float64> nominalRate_;
    std::vector<AudioValueRange> availableRates_;
    // Streams and controls change only inside configuration changes, while
    // the host holds the device's I/O; the I/O path reads them unlocked.
    std::vector<std::shared_ptr<Stream>> outputStreams_;
    std::vector<std::shared_ptr<Stream>> inputStreams_;
    std::vector<std::shared_ptr<Object>> controls_;
    std::vector<std::shared_ptr<Client>> clients_;
    std::shared_ptr<ControlRequestHandler> controlHandler_;
    std::shared_ptr<IORequestHandler> ioHandler_;
    std::map<UInt64, std::function<OSStatus()>> pendingChanges_;
    UInt64 nextAction_ = 1;
    std::atomic<int> ioCount_{0};
    std::atomic<UInt64> anchorHostTime_{0};
    // The latest cycle's sample time and host time (I/O thread).
    std::atomic<Float64> cycleSampleTime_{0};
    std::atomic<UInt64> cycleHostTime_{0};
};

// ---- Plug-in and driver ------------------------------------------------------------

struct PluginParameters {
    std::string Manufacturer = "";
};

// The plug-in object (ID 1): holds the devices. It refuses the host's
// requests to create or destroy devices.
class Plugin : public Object {
  public:
    explicit Plugin(std::shared_ptr<Context> context, const PluginParameters& params = {});

    void AddDevice(std::shared_ptr<Device> device);
    UInt32 GetDeviceCount() const;
    std::shared_ptr<Device> GetDeviceByIndex(UInt32 index) const;
    std::shared_ptr<Device> GetDeviceByID(AudioObjectID id) const;

    OSStatus OnCreateDevice(const void* description, const AudioServerPlugInClientInfo* client,
                            AudioObjectID* outDevice);
    OSStatus OnDestroyDevice(AudioObjectID device);

    bool HasProperty(const AudioObjectPropertyAddress& address) const override;
    OSStatus GetPropertyData(const AudioObjectPropertyAddress& address, UInt32 inSize,
                             UInt32* outSize, void* out) const override;

  private:
    PluginParameters params_;
    std::vector<std::shared_ptr<Device>> devices_; // fixed once the host attached
};

// The driver: owns the context and the plug-in and answers the host through
// its reference.
class Driver {
  public:
    Driver(std::shared_ptr<Context> context, std::shared_ptr<Plugin> plugin);
    ~Driver();
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // The reference to hand to the host: stable for the driver's lifetime.
    AudioServerPlugInDriverRef GetReference() { return &reference_.table; }

    const std::shared_ptr<Context>& GetContext() const { return context_; }
    const std::shared_ptr<Plugin>& GetPlugin() const { return plugin_; }

    // The driver behind a reference made by GetReference (null for others).
    static Driver* FromReference(AudioServerPlugInDriverRef ref);

  private:
    struct Reference {
        AudioServerPlugInDriverInterface* table; // must stay first
        Driver* self;
        UInt32 tag;
    };

    std::shared_ptr<Context> context_;
    std::shared_ptr<Plugin> plugin_;
    Reference reference_;
};

} // namespace aspl
