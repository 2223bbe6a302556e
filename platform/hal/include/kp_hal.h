#pragma once
// Audio hardware layer: the application's view of the machine's audio
// devices. The system object lists the devices; every device and stream is an
// object whose properties are read and written by selector, scope and
// element; an IOProc installed on a device runs once per I/O cycle on the
// device's I/O thread. Devices come from backends (see kp_hal_backend.h):
// simulated devices by default, other hosts when the application adds them.
//
// Standard library and POSIX only. The property and IOProc control calls may
// block and allocate: call them from control threads, never from an IOProc.

#include "CoreAudioBaseTypes.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <type_traits>

// ---- Types ---------------------------------------------------------------

// Four-character code, first character in the most significant byte.
constexpr UInt32 kp_fourcc(const char (&code)[5]) {
    return FourCC(code);
}

// One buffer of an I/O cycle: mNumberChannels interleaved float channels,
// mDataByteSize bytes at mData (null when the buffer carries no data).
struct AudioBuffer {
    UInt32 mNumberChannels;
    UInt32 mDataByteSize;
    void* mData;
};

// A variable-length list: mNumberBuffers buffers follow from mBuffers[0]; the
// list with n buffers takes 8 + 16 * n bytes.
struct AudioBufferList {
    UInt32 mNumberBuffers;
    AudioBuffer mBuffers[1];
};

// Byte size of a buffer list holding `buffers` buffers.
constexpr UInt32 kp_buffer_list_size(UInt32 buffers) {
    return UInt32(sizeof(AudioBufferList) - sizeof(AudioBuffer) + buffers * sizeof(AudioBuffer));
}

// Times of one I/O cycle. mSampleTime counts the device's frames since its
// I/O started; mHostTime is CLOCK_MONOTONIC in nanoseconds.
struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt32 mFlags;
};

constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

// ---- Objects, scopes, elements -------------------------------------------

constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kAudioDevicePropertyScopeOutput =
    kAudioObjectPropertyScopeOutput;

// ---- Selectors -------------------------------------------------------------
// Text properties are NUL-terminated UTF-8 byte strings; the size query
// counts the NUL. A read into a shorter buffer copies what fits (without the
// NUL) and reports the bytes copied.

// System object: the device list, an array of AudioObjectID in backend order.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = kp_fourcc("dev#");

// Devices (global scope unless noted).
// (Manufacturer, DeviceUID, NominalSampleRate (Float64 Hz, settable),
// Streams and the streams' PhysicalFormat come from CoreAudioBaseTypes.h.)
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceName = kp_fourcc("name");
// UInt32 frames per I/O cycle; settable.
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = kp_fourcc("fsiz");
// AudioBufferList of the input or output scope: one buffer per stream with
// its channel count, mDataByteSize 0 and mData null.
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = kp_fourcc("slay");
// kAudioDevicePropertyStreams: AudioObjectID array, the streams of the scope
// (global scope: input streams then output streams).
// UInt32 frames, input or output scope.
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = kp_fourcc("ltnc");
// UInt32 frames, input or output scope.
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = kp_fourcc("saft");
// Text: the UID of the device whose clock drives this one (its own UID when
// it clocks itself).
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDevice = kp_fourcc("apcd");

// kAudioStreamPropertyPhysicalFormat: the AudioStreamBasicDescription of a
// stream's hardware format.

// ---- Queues and listener blocks ------------------------------------------

namespace kp::hal {

// Where listener calls are delivered: the caller's executor (the
// application's main queue, a worker, a test's manual queue). async() may be
// called from any thread and must not run `work` before it returns.
class DispatchQueue {
  public:
    virtual ~DispatchQueue() = default;
    virtual void async(std::function<void()> work) = 0;
};

} // namespace kp::hal

// Borrowed; must outlive every listener installed with it. Null delivers on
// the thread that saw the change.
using dispatch_queue_t = kp::hal::DispatchQueue*;

// A listener: called with the addresses that changed. Copies share one
// identity, which is what removal compares.
class AudioObjectPropertyListenerBlock {
  public:
    using Function = std::function<void(UInt32 inNumberAddresses,
                                        const AudioObjectPropertyAddress* inAddresses)>;

    AudioObjectPropertyListenerBlock() = default;
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, AudioObjectPropertyListenerBlock>)
        AudioObjectPropertyListenerBlock(F f)
        : fn_(std::make_shared<const Function>(std::move(f))) {}

    void operator()(UInt32 count, const AudioObjectPropertyAddress* addresses) const {
        if (fn_ && *fn_)
            (*fn_)(count, addresses);
    }
    explicit operator bool() const { return fn_ && *fn_; }
    friend bool operator==(const AudioObjectPropertyListenerBlock&,
                           const AudioObjectPropertyListenerBlock&) = default;

  private:
    std::shared_ptr<const Function> fn_;
};

// ---- Property calls (control threads) --------------------------------------
// The qualifier is accepted for the calls' usual shape and ignored.

// Size in bytes of the property's current value.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID object,
                                        const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier,
                                        UInt32* outDataSize);

// Reads the value into outData (*ioDataSize bytes available); on return
// *ioDataSize holds the bytes written. Fixed-size values need their whole
// size; arrays give as many whole elements as fit.
OSStatus AudioObjectGetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32* ioDataSize,
                                    void* outData);

// Writes a settable property (nominal rate, buffer frame size).
OSStatus AudioObjectSetPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    UInt32 qualifierSize, const void* qualifier, UInt32 dataSize,
                                    const void* data);

// Calls `listener` on `queue` each time the property at `address` of
// `object` changes (one call per change). The system object's device list
// changes whenever a device appears, vanishes or is changed by its backend.
OSStatus AudioObjectAddPropertyListenerBlock(AudioObjectID object,
                                             const AudioObjectPropertyAddress* address,
                                             dispatch_queue_t queue,
                                             AudioObjectPropertyListenerBlock listener);

// Removes a listener added with the same object, address, queue and block.
// Calls already handed to the queue may still arrive.
OSStatus AudioObjectRemovePropertyListenerBlock(AudioObjectID object,
                                                const AudioObjectPropertyAddress* address,
                                                dispatch_queue_t queue,
                                                AudioObjectPropertyListenerBlock listener);

// ---- IOProcs -----------------------------------------------------------------

// Runs once per I/O cycle on the device's I/O thread, with the cycle's input
// buffers (captured audio) and output buffers (zeroed; what the procedure
// leaves there is played; several procedures on one device run one after another
// over the same buffers). Either list may be null or hold buffers whose
// mData is null. Must be real-time safe: no locks, allocation, logging or
// system calls. Buffers are valid only during the call.
using AudioDeviceIOProc = OSStatus (*)(AudioObjectID inDevice, const AudioTimeStamp* inNow,
                                       const AudioBufferList* inInputData,
                                       const AudioTimeStamp* inInputTime,
                                       AudioBufferList* outOutputData,
                                       const AudioTimeStamp* inOutputTime, void* inClientData);

struct kp_hal_io_proc;
// Opaque; valid from AudioDeviceCreateIOProcID until AudioDeviceDestroyIOProcID.
using AudioDeviceIOProcID = kp_hal_io_proc*;

// Installs `proc` with `clientData` on the device, stopped.
OSStatus AudioDeviceCreateIOProcID(AudioObjectID device, AudioDeviceIOProc proc, void* clientData,
                                   AudioDeviceIOProcID* outID);

// Stops the procedure if it runs (see AudioDeviceStop) and removes it.
OSStatus AudioDeviceDestroyIOProcID(AudioObjectID device, AudioDeviceIOProcID id);

// Starts calling the procedure from the device's next I/O cycle on.
OSStatus AudioDeviceStart(AudioObjectID device, AudioDeviceIOProcID id);

// Stops calling the procedure. Synchronous: when it returns, a cycle that was
// calling the procedure has finished and no later cycle calls it. Called from
// inside an IOProc of the same device it does not wait. Works on a device
// that has vanished since the procedure was created.
OSStatus AudioDeviceStop(AudioObjectID device, AudioDeviceIOProcID id);
