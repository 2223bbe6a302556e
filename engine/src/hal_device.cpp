// Device I/O: opening a device through the hardware layer and the IOProc
// that moves its audio between the device buffers and the two rings.

#include "hal_device.h"

#include "engine.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

// Connects one audio device to two sample rings, one filled from its input and one drained to its
// output. hal_device_open reads the device's properties, allocates the rings and starts
// hal_io_proc, which handles each device cycle in a fixed order: input into the source ring, then
// the engine if this device is the master, then the sink ring out to the device. The plain fields
// the IOProc reads are set before the start; later control goes through the atomics.
// hal_device_close stops the IOProc before freeing the memory it uses.
struct HalDevice {
    AudioObjectID device = 0;
    char name[hal_device_name_size] = {};
    uint32_t input_channels = 0;
    uint32_t output_channels = 0;
    uint32_t nominal_rate = 0;
    AudioDeviceIOProcID io_proc_id = nullptr;
    // Set only once AudioDeviceStart has succeeded; tells hal_device_close whether there is an
    // IOProc to stop and destroy.
    int32_t started = 0;

    int32_t has_source_ring = 0;
    uint64_t source_positions[4] = {0, 0, 0, 0}; // write, read, their stamps
    float* source_data = nullptr;
    // Holds capacity frames of interleaved input, for cycles whose buffers cannot be passed to the
    // ring as they are.
    float* input_scratch = nullptr;
    kp_ring source_ring = {};

    int32_t has_sink_ring = 0;
    uint64_t sink_positions[4] = {0, 0, 0, 0};
    float* sink_data = nullptr;
    // Receives frames from the sink ring when they must be split over several buffers or do not
    // fit the first one.
    float* output_scratch = nullptr;
    kp_ring sink_ring = {};

    // Partners: hal_device_set_master publishes the engine before raising
    // the flag; the IOProc loads the flag, then the engine, with acquire.
    std::atomic<Engine*> master_engine{nullptr};
    std::atomic<int32_t> is_master{0};
    // Stored with release before the IOProc is stopped; loaded with acquire
    // at the IOProc's entry.
    std::atomic<int32_t> stopping{0};
    // Raised by hal_device_source_ring (release), read by the IOProc
    // (acquire): input is produced only into a ring that has been handed out.
    std::atomic<int32_t> source_armed{0};

    // Written by the IOProc, read or zeroed by the controller; each is one
    // whole value (relaxed).
    std::atomic<uint64_t> io_count{0};
    std::atomic<uint32_t> io_frames{0};
    std::atomic<uint64_t> source_overrun{0};
    std::atomic<uint64_t> sink_underrun{0};
};

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector) {
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

void read_name(HalDevice* dev) {
    const AudioObjectPropertyAddress a = global(kAudioDevicePropertyDeviceName);
    UInt32 size = sizeof dev->name - 1; // the last byte stays NUL
    if (AudioObjectGetPropertyData(dev->device, &a, 0, nullptr, &size, dev->name) !=
            kAudioHardwareNoError ||
        size == 0) {
        // A failed or empty read falls back to the device ID, so device 42 becomes "Device-42".
        std::snprintf(dev->name, sizeof dev->name, "Device-%u", dev->device);
        return;
    }
    dev->name[size < sizeof dev->name ? size : sizeof dev->name - 1] = '\0';
}

// Channels of one scope: the sum over the stream configuration's buffers, 0
// when it is unreadable or claims more buffers than its size holds.
uint32_t count_channels(AudioObjectID device, AudioObjectPropertyScope scope) {
    const AudioObjectPropertyAddress a{kAudioDevicePropertyStreamConfiguration, scope,
                                       kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    // The size is asked for first because the list's length varies with the number of streams.
    if (AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size) != kAudioHardwareNoError ||
        size < sizeof(AudioBufferList))
        return 0;
    // AudioBuffer-aligned storage: the list is read in place.
    auto* storage =
        new (std::nothrow) AudioBuffer[(size + sizeof(AudioBuffer) - 1) / sizeof(AudioBuffer)];
    if (!storage)
        return 0;
    auto* list = reinterpret_cast<AudioBufferList*>(storage);
    uint32_t channels = 0;
    UInt32 got = size;
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &got, list) == kAudioHardwareNoError &&
        got >= 8) {
        // The buffers the returned bytes hold, not only the size asked for.
        const UInt32 fit = (got - 8) / sizeof(AudioBuffer);
        if (list->mNumberBuffers <= fit)
            for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
                channels += list->mBuffers[i].mNumberChannels;
    }
    delete[] storage;
    return channels;
}

uint32_t read_rate(AudioObjectID device) {
    const AudioObjectPropertyAddress a = global(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    // Written as !(rate > 0) so that a NaN is refused too. The upper bound keeps the conversion to
    // 32 bits in range, and 0 stands for an unknown rate.
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &rate) != kAudioHardwareNoError ||
        size != sizeof rate || !(rate > 0) || rate > 4294967295.0)
        return 0;
    return static_cast<uint32_t>(rate + 0.5);
}

// Asks the device for shorter cycles when its buffer holds more frames than a ring: with capacity
// 1024 and a buffer of 2048 it requests 512. A refusal is tolerable because hal_io_proc clamps
// each cycle to the capacity.
void limit_buffer(AudioObjectID device, uint32_t capacity) {
    const AudioObjectPropertyAddress a = global(kAudioDevicePropertyBufferFrameSize);
    UInt32 frames = 0;
    UInt32 size = sizeof frames;
    if (AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, &frames) !=
            kAudioHardwareNoError ||
        size != sizeof frames || frames <= capacity)
        return;
    const UInt32 half = capacity / 2;
    AudioObjectSetPropertyData(device, &a, 0, nullptr, sizeof half, &half); // result ignored
}

// Allocates zeroed storage and points the ring at it. The ring only borrows the positions array,
// which lives in the HalDevice, so the device must stay at one address. On failure whatever was
// allocated is left in data and scratch, where hal_device_close frees it.
bool bind_ring(kp_ring& ring, uint64_t* positions, float*& data, float*& scratch, uint32_t channels,
               uint32_t capacity) {
    const size_t samples = static_cast<size_t>(capacity) * channels;
    data = new (std::nothrow) float[samples]();
    scratch = new (std::nothrow) float[samples]();
    if (!data || !scratch)
        return false;
    ring.positions = positions;
    // The first two positions are write and read; the stamps are the two that follow in the same
    // array.
    ring.stamps = positions + 2;
    ring.data = data;
    ring.channels = channels;
    ring.capacity = capacity;
    return true;
}

bool is_power_of_two(int32_t v) {
    // A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8. The v > 0 test keeps
    // out zero and negative values.
    return v > 0 && (v & (v - 1)) == 0;
}

// Frames a buffer holds within its own byte size.
uint32_t buffer_frames(const AudioBuffer& b) {
    // Samples are 4-byte floats: 4096 bytes with 2 channels are 1024 samples, or 512 frames. The
    // channel test avoids a division by zero.
    return b.mNumberChannels ? b.mDataByteSize / 4 / b.mNumberChannels : 0;
}

// Takes the cycle's length from the first buffer that has both channels and data; 0 means there is
// none.
uint32_t first_frames(const AudioBufferList* list) {
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        const AudioBuffer& b = list->mBuffers[i];
        if (b.mNumberChannels != 0 && b.mData)
            return buffer_frames(b);
    }
    return 0;
}

// hal_io_proc compares this with the channel count found at open before it uses a scratch buffer,
// whose size and layout depend on that count.
uint32_t channel_sum(const AudioBufferList* list) {
    uint32_t sum = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        sum += list->mBuffers[i].mNumberChannels;
    return sum;
}

void zero_all(AudioBufferList* list) {
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        if (list->mBuffers[i].mData)
            std::memset(list->mBuffers[i].mData, 0, list->mBuffers[i].mDataByteSize);
}

// Interleaves frames 0..n-1 of every input buffer into the scratch; a buffer
// shorter than n frames, or without data, contributes silence for the rest.
void interleave(const AudioBufferList* list, float* scratch, uint32_t channels, uint32_t n) {
    // First channel of the current buffer within an interleaved frame. With a stereo buffer
    // followed by a mono one, channels is 3 and base goes 0, 2; frame 2 of the mono buffer lands
    // at 2 * 3 + 2 = 8. The buffers' channels must add up to channels and n must not exceed the
    // capacity, or the writes leave the scratch.
    uint32_t base = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        const AudioBuffer& b = list->mBuffers[i];
        const uint32_t cb = b.mNumberChannels;
        const uint32_t have = b.mData ? (buffer_frames(b) < n ? buffer_frames(b) : n) : 0;
        const auto* src = static_cast<const float*>(b.mData);
        for (uint32_t f = 0; f < n; ++f)
            for (uint32_t c = 0; c < cb; ++c)
                scratch[static_cast<size_t>(f) * channels + base + c] =
                    f < have ? src[static_cast<size_t>(f) * cb + c] : 0.f;
        // Advances for a buffer without data as well, so the buffers after it keep their own
        // channels.
        base += cb;
    }
}

// De-interleaves frames 0..n-1 into every output buffer and zeroes the rest
// of each buffer up to its own byte size.
void deinterleave(const float* scratch, uint32_t channels, uint32_t n, AudioBufferList* list) {
    uint32_t base = 0;
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i) {
        AudioBuffer& b = list->mBuffers[i];
        const uint32_t cb = b.mNumberChannels;
        if (b.mData) {
            auto* dst = static_cast<float*>(b.mData);
            const uint32_t room = buffer_frames(b);
            // A buffer shorter than the cycle takes only what fits; its remaining frames are
            // discarded.
            const uint32_t put = room < n ? room : n;
            for (uint32_t f = 0; f < put; ++f)
                for (uint32_t c = 0; c < cb; ++c)
                    dst[static_cast<size_t>(f) * cb + c] =
                        scratch[static_cast<size_t>(f) * channels + base + c];
            const size_t written = static_cast<size_t>(put) * cb * 4;
            std::memset(static_cast<char*>(b.mData) + written, 0, b.mDataByteSize - written);
        }
        // Moves on even when mData is null, so a disabled stream does not shift the channels of
        // the next one.
        base += cb;
    }
}

} // namespace

// ---- Open and close -------------------------------------------------------------

HalDevice* hal_device_open(AudioObjectID device, int32_t capacity) {
    // Returns null for a bad capacity and for any allocation or start failure; the caller gets
    // either a running device or nothing, and releases it with hal_device_close.
    if (!is_power_of_two(capacity) || capacity > hal_device_max_capacity)
        return nullptr;
    const auto cap = static_cast<uint32_t>(capacity);
    HalDevice* dev = new (std::nothrow) HalDevice();
    if (!dev)
        return nullptr;
    dev->device = device;
    read_name(dev);
    dev->input_channels = count_channels(device, kAudioDevicePropertyScopeInput);
    dev->output_channels = count_channels(device, kAudioDevicePropertyScopeOutput);
    dev->nominal_rate = read_rate(device);
    // Done before the start, so the first cycle can already run with the smaller buffer.
    limit_buffer(device, cap);

    // A direction without channels gets no ring. Its kp_ring stays zeroed, with capacity 0, and
    // the IOProc skips it.
    if (dev->input_channels) {
        if (!bind_ring(dev->source_ring, dev->source_positions, dev->source_data,
                       dev->input_scratch, dev->input_channels, cap)) {
            hal_device_close(dev);
            return nullptr;
        }
        dev->has_source_ring = 1;
    }
    if (dev->output_channels) {
        if (!bind_ring(dev->sink_ring, dev->sink_positions, dev->sink_data, dev->output_scratch,
                       dev->output_channels, cap)) {
            hal_device_close(dev);
            return nullptr;
        }
        dev->has_sink_ring = 1;
    }

    // Both rings must be complete by now: after AudioDeviceStart the IOProc may run at any moment,
    // on another thread, and reads these fields without locking.
    if (AudioDeviceCreateIOProcID(device, hal_io_proc, dev, &dev->io_proc_id) !=
        kAudioHardwareNoError) {
        dev->io_proc_id = nullptr;
        hal_device_close(dev);
        return nullptr;
    }
    if (AudioDeviceStart(device, dev->io_proc_id) != kAudioHardwareNoError) {
        // started is still 0 here, so hal_device_close would not remove the IOProc; it has to be
        // destroyed first.
        AudioDeviceDestroyIOProcID(device, dev->io_proc_id);
        dev->io_proc_id = nullptr;
        hal_device_close(dev);
        return nullptr;
    }
    dev->started = 1;
    return dev;
}

// Accepts null and a partly opened device, since deleting a null array does nothing. Ring pointers
// handed out earlier become invalid, so their users must have finished with them.
void hal_device_close(HalDevice* dev) {
    if (!dev)
        return;
    if (dev->started) {
        // Cycles that begin after this store return at once, without touching the rings or the
        // engine.
        dev->stopping.store(1, std::memory_order_release);
        // Synchronous: once it returns no cycle is inside hal_io_proc.
        AudioDeviceStop(dev->device, dev->io_proc_id);
        AudioDeviceDestroyIOProcID(dev->device, dev->io_proc_id);
        dev->started = 0;
    }
    // Freed only after the stop, because a running cycle reads and writes these arrays.
    delete[] dev->source_data;
    delete[] dev->input_scratch;
    delete[] dev->sink_data;
    delete[] dev->output_scratch;
    delete dev;
}

// ---- The IOProc ---------------------------------------------------------------------

namespace {

// The cycle's host time, which the device's ring stamps and the master's
// tick carry; 0 when the hardware layer gave none.
uint64_t cycle_time(const AudioTimeStamp* now) {
    return now && (now->mFlags & kAudioTimeStampHostTimeValid) ? now->mHostTime : 0;
}

} // namespace

// Runs on the device's I/O thread, so it takes no locks and allocates nothing itself. Input is
// stored before the engine runs and output is fetched after it, so on the master device what the
// engine puts in the sink ring can go out in the same cycle.
OSStatus hal_io_proc(AudioObjectID, const AudioTimeStamp* now, const AudioBufferList* input,
                     const AudioTimeStamp*, AudioBufferList* output, const AudioTimeStamp*,
                     void* client) {
    auto* dev = static_cast<HalDevice*>(client);
    if (!dev || dev->stopping.load(std::memory_order_acquire))
        return kAudioHardwareNoError;
    // Counts every cycle that gets past the stop check, even one that carries no frames.
    dev->io_count.fetch_add(1, std::memory_order_relaxed);
    const uint64_t host_time = cycle_time(now);

    const bool has_input = dev->has_source_ring && input;
    const bool has_output = dev->has_sink_ring && output;
    // Input sets the cycle's length; output is asked only when input has no frames to offer.
    uint32_t frames = has_input ? first_frames(input) : 0;
    if (frames == 0 && has_output)
        frames = first_frames(output);
    // An absent ring has capacity 0, so the larger value is that of whichever ring exists.
    const uint32_t capacity = dev->source_ring.capacity > dev->sink_ring.capacity
                                  ? dev->source_ring.capacity
                                  : dev->sink_ring.capacity;
    // The scratch buffers hold capacity frames, so a longer cycle is cut. With capacity 1024 and
    // 1500 frames, 1024 are processed and the rest of the output is zeroed.
    const uint32_t n = frames < capacity ? frames : capacity;
    if (n > 0)
        dev->io_frames.store(n, std::memory_order_relaxed);

    // The channel check also guarantees that mBuffers[0] exists: input_channels is nonzero here,
    // and an empty list sums to 0.
    if (has_input && n > 0 && channel_sum(input) == dev->input_channels &&
        dev->source_armed.load(std::memory_order_acquire)) {
        // One stream holding the whole cycle is already interleaved.
        const AudioBuffer& first = input->mBuffers[0];
        const float* frames_in = dev->input_scratch;
        if (input->mNumberBuffers == 1 && first.mData && buffer_frames(first) >= n)
            frames_in = static_cast<const float*>(first.mData);
        else
            interleave(input, dev->input_scratch, dev->input_channels, n);
        uint64_t dropped = 0;
        kp_ring_produce(&dev->source_ring, frames_in, n, &dropped);
        // A host time of 0 means unknown, so the ring keeps its previous stamp.
        if (host_time)
            kp_ring_stamp_write(&dev->source_ring, host_time);
        if (dropped)
            dev->source_overrun.fetch_add(dropped, std::memory_order_relaxed);
    }

    // The pointer is checked as well as the flag, because hal_device_set_master may clear both
    // between the two loads.
    if (n > 0 && dev->is_master.load(std::memory_order_acquire)) {
        if (Engine* engine = dev->master_engine.load(std::memory_order_acquire))
            engine_process_at(engine, n, host_time);
    }

    if (has_output && n > 0) {
        if (channel_sum(output) == dev->output_channels) {
            AudioBuffer& first = output->mBuffers[0];
            // A single buffer with room for n frames already has the ring's interleaved layout, so
            // the ring can write into it and the copy through the scratch is avoided.
            const bool direct =
                output->mNumberBuffers == 1 && first.mData && buffer_frames(first) >= n;
            uint64_t missing = 0;
            kp_ring_consume(&dev->sink_ring,
                            direct ? static_cast<float*>(first.mData) : dev->output_scratch, n,
                            &missing);
            if (host_time)
                kp_ring_stamp_read(&dev->sink_ring, host_time);
            if (missing)
                dev->sink_underrun.fetch_add(missing, std::memory_order_relaxed);
            if (direct) {
                const size_t written = static_cast<size_t>(n) * dev->output_channels * 4;
                // Silences what lies past the n frames. For 512 stereo frames in an 8192-byte
                // buffer, 4096 bytes are written and the other 4096 zeroed. The direct test keeps
                // the difference from going below zero.
                std::memset(static_cast<char*>(first.mData) + written, 0,
                            first.mDataByteSize - written);
            } else {
                deinterleave(dev->output_scratch, dev->output_channels, n, output);
            }
        } else {
            // The stream layout no longer matches the ring, so the device gets silence and nothing
            // is taken from the sink ring.
            zero_all(output);
        }
    }
    return kAudioHardwareNoError;
}

// ---- Getters ----------------------------------------------------------------------------

const char* hal_device_name(const HalDevice* dev) {
    return dev ? dev->name : nullptr;
}
AudioObjectID hal_device_id(const HalDevice* dev) {
    return dev ? dev->device : 0;
}

kp_ring* hal_device_source_ring(HalDevice* dev) {
    if (!dev || !dev->has_source_ring)
        return nullptr;
    // Asking for the ring is what starts input production, so this getter has a side effect.
    // Nothing lowers the flag again, so call it only when something will consume the ring.
    dev->source_armed.store(1, std::memory_order_release);
    return &dev->source_ring;
}

kp_ring* hal_device_sink_ring(HalDevice* dev) {
    // Needs no arming: the IOProc drains the sink ring from the first cycle, and frames reported
    // missing before anyone fills it count as underrun.
    return dev && dev->has_sink_ring ? &dev->sink_ring : nullptr;
}

uint32_t hal_device_channels_in(const HalDevice* dev) {
    return dev ? dev->input_channels : 0;
}
uint32_t hal_device_channels_out(const HalDevice* dev) {
    return dev ? dev->output_channels : 0;
}
uint32_t hal_device_sample_rate(const HalDevice* dev) {
    // The rate read at open, rounded to whole hertz; later changes on the device do not show here.
    return dev ? dev->nominal_rate : 0;
}

uint32_t hal_device_io_frames(const HalDevice* dev) {
    // Length of the latest cycle that had frames, after clamping to the capacity; 0 until there
    // has been one.
    return dev ? dev->io_frames.load(std::memory_order_relaxed) : 0;
}

int32_t hal_device_is_master(const HalDevice* dev) {
    return dev ? dev->is_master.load(std::memory_order_acquire) : 0;
}

uint64_t hal_device_io_count(const HalDevice* dev) {
    return dev ? dev->io_count.load(std::memory_order_relaxed) : 0;
}

uint64_t hal_device_src_overrun(const HalDevice* dev) {
    return dev ? dev->source_overrun.load(std::memory_order_relaxed) : 0;
}

uint64_t hal_device_sink_underrun(const HalDevice* dev) {
    return dev ? dev->sink_underrun.load(std::memory_order_relaxed) : 0;
}

// ---- Control ------------------------------------------------------------------------------

void hal_device_reset_diagnostics(HalDevice* dev) {
    if (!dev)
        return;
    // Only the two loss counters restart; io_count and io_frames keep their values. The IOProc may
    // add to one counter between the two stores, so they are not cleared as a single step.
    dev->source_overrun.store(0, std::memory_order_relaxed);
    dev->sink_underrun.store(0, std::memory_order_relaxed);
}

void hal_device_set_master(HalDevice* dev, Engine* engine) {
    if (!dev)
        return;
    if (engine) {
        // The engine goes in before the flag, so a cycle that sees the flag raised by this call
        // also sees the engine.
        dev->master_engine.store(engine, std::memory_order_release);
        dev->is_master.store(1, std::memory_order_release);
    } else {
        // The reverse order when detaching: new cycles are turned away first, then the pointer is
        // cleared. The call does not wait for a cycle that has already loaded the pointer, so the
        // engine must stay alive until that cycle ends.
        dev->is_master.store(0, std::memory_order_release);
        dev->master_engine.store(nullptr, std::memory_order_release);
    }
}
