#pragma once
// Backends of the audio hardware layer. A backend publishes devices into the
// one registry behind the AudioObject* and AudioDevice* calls: the simulated
// devices (kp_hal_sim.h) by default, the audio host's devices when the
// application adds that backend. The registry numbers every device and
// stream, answers the property calls from each device's description, keeps
// the IOProcs, runs them when the backend drives a cycle and delivers the
// listener calls.

#include "kp_hal.h"

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kp::hal {

// ---- Types ---------------------------------------------------------------

// One stream of a device: its direction and interleaved channel count.
struct StreamDescription {
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeOutput; // input or output
    UInt32 channels = 0;
    AudioStreamBasicDescription physicalFormat{}; // answered as kAudioStreamPropertyPhysicalFormat
};

// What a device reports through its properties. A snapshot; the backend
// answers a fresh one at every property read.
struct DeviceDescription {
    std::string uid;
    std::string name;
    std::string manufacturer;
    Float64 nominalRate = 0;                              // Hz
    UInt32 bufferFrames = 512;                            // frames per I/O cycle
    std::vector<StreamDescription> streams;               // in order; input and output mixed freely
    UInt32 inputLatency = 0, outputLatency = 0;           // frames
    UInt32 inputSafetyOffset = 0, outputSafetyOffset = 0; // frames
    std::string clockDeviceUID;                           // empty: the device clocks itself

    UInt32 channels(AudioObjectPropertyScope scope) const;
};

// Linear-PCM physical format of `channels` channels: `bits` 16, 24 or 32,
// `isFloat` for 32-bit float.
AudioStreamBasicDescription makePhysicalFormat(Float64 rate, UInt32 channels, UInt32 bits,
                                               bool isFloat);

namespace detail {
struct DeviceIO;
}

// One device as a backend publishes it. The backend derives from it; the
// registry keeps it alive (shared ownership) while it is listed and while any
// IOProc created on it exists. Every virtual call comes from a control
// thread, possibly several at once: implementations are thread-safe.
class Device {
  public:
    Device();
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // ---- supplied by the backend ----

    virtual DeviceDescription describe() const = 0;
    // Applies a new nominal rate or I/O buffer size; an error result is
    // returned to the caller unchanged.
    virtual OSStatus setNominalSampleRate(Float64 rate) = 0;
    virtual OSStatus setBufferFrameSize(UInt32 frames) = 0;
    // Called when the first IOProc of the device starts: from then on the
    // backend's I/O thread calls runIOCycle once per cycle.
    virtual OSStatus startIO() = 0;
    // Called when the last running IOProc stops: returns once the backend
    // no longer calls runIOCycle. May be called from inside runIOCycle
    // (an IOProc stopping itself): then it must not wait for the cycle.
    virtual void stopIO() = 0;
    // Lets a backend answer a property itself (a simulated fault). Return
    // true with *result set to take over the read; sizeOnly marks a size
    // query (answer in *ioSize).
    virtual bool overrideRead(const AudioObjectPropertyAddress& address, bool sizeOnly,
                              UInt32* ioSize, void* data, OSStatus* result) const;

    // ---- supplied by the registry ----

    // The object id while published, else 0. Any thread.
    AudioObjectID objectID() const;

    // Runs every started IOProc of the device once, one after another, with
    // these buffers (none while no IOProc is started). Real-time safe; called
    // by the backend's I/O thread, one cycle at a time.
    void runIOCycle(const AudioTimeStamp& now, const AudioBufferList* input,
                    const AudioTimeStamp& inputTime, AudioBufferList* output,
                    const AudioTimeStamp& outputTime);

    // True while at least one IOProc of the device is started. Any thread.
    bool ioRunning() const;

  private:
    friend class Registry;
    std::atomic<AudioObjectID> id_{0};
    std::unique_ptr<detail::DeviceIO> io_;
};

// The registry as a backend sees it. Valid from Backend::attach until
// Backend::detach has returned.
class Host {
  public:
    virtual ~Host() = default;
    // Lists the device (at the end of the list) and gives it an object id.
    // Does not notify: call deviceListChanged once the batch is done.
    virtual AudioObjectID publish(std::shared_ptr<Device> device) = 0;
    // Removes the device from the list. Its IOProcs stay valid (their
    // cycles stop with the backend's I/O). Does not notify.
    virtual void withdraw(const std::shared_ptr<Device>& device) = 0;
    // Fires the listeners of the system object's device list once.
    virtual void deviceListChanged() = 0;
    // Fires the listeners of these properties of one object once.
    virtual void propertiesChanged(AudioObjectID object,
                                   std::span<const AudioObjectPropertyAddress> addresses) = 0;
};

// A source of devices.
class Backend {
  public:
    virtual ~Backend() = default;
    // Publishes the backend's devices and starts whatever follows them
    // (watchers, I/O threads). `host` stays valid until detach returns.
    virtual void attach(Host& host) = 0;
    // Withdraws every device and stops the backend's threads; after it
    // returns the backend never calls the host again.
    virtual void detach() = 0;
};

// ---- Registry control (control threads) ---------------------------------

// Detaches every installed backend and attaches these instead, in order
// (device ids keep growing; none is reused). An empty list leaves the layer
// without devices. Fires the device-list listeners once.
void setBackends(std::vector<std::unique_ptr<Backend>> backends);

// Attaches one more backend after those installed (the default one first, if
// nothing was installed yet). Fires the device-list listeners once.
void addBackend(std::unique_ptr<Backend> backend);

// Until setBackends or addBackend runs, the first call into the layer
// installs the default backend: simulated devices from the file named by
// kp::hal::setSimulatedDeviceConfigPath or KP_HAL_SIM_CONFIG, else the
// built-in set (kp_hal_sim.h).

} // namespace kp::hal
