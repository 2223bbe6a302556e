#pragma once
// Shared pieces of the hardware-layer tests: a queue drained by hand, buffer
// lists of any shape and a manual simulated backend.

#include "kp_hal_sim.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

namespace kp::hal::test {

// Holds posted work until the test drains it.
class ManualQueue : public DispatchQueue {
  public:
    void async(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        work_.push_back(std::move(work));
    }
    size_t pending() {
        std::lock_guard lock(mutex_);
        return work_.size();
    }
    size_t drain() {
        std::deque<std::function<void()>> now;
        {
            std::lock_guard lock(mutex_);
            now.swap(work_);
        }
        for (auto& w : now)
            w();
        return now.size();
    }

  private:
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
};

// A buffer list whose buffers have exactly their own byte sizes on the heap
// (so that a read or write past one is caught by AddressSanitizer).
class Buffers {
  public:
    struct Shape {
        UInt32 channels;
        UInt32 frames;
        bool hasData = true;
    };
    explicit Buffers(std::vector<Shape> shapes)
        : storage_(kp_buffer_list_size(UInt32(shapes.size()))) {
        list()->mNumberBuffers = UInt32(shapes.size());
        for (size_t i = 0; i < shapes.size(); ++i) {
            data_.emplace_back(size_t(shapes[i].channels) * shapes[i].frames, 0.f);
            list()->mBuffers[i] = {shapes[i].channels, UInt32(data_[i].size() * sizeof(float)),
                                   shapes[i].hasData ? data_[i].data() : nullptr};
        }
    }
    AudioBufferList* list() { return reinterpret_cast<AudioBufferList*>(storage_.data()); }
    std::vector<float>& data(size_t i) { return data_[i]; }

  private:
    std::vector<std::byte> storage_;
    std::vector<std::vector<float>> data_;
};

inline StreamDescription stream(AudioObjectPropertyScope scope, UInt32 channels,
                                Float64 rate = 48000, UInt32 bits = 32, bool isFloat = true) {
    return {scope, channels, makePhysicalFormat(rate, channels, bits, isFloat)};
}

inline SimDeviceConfig simDevice(const std::string& uid, std::vector<UInt32> inputs,
                                 std::vector<UInt32> outputs, Float64 rate = 48000,
                                 UInt32 buffer = 512) {
    SimDeviceConfig c;
    c.description.uid = uid;
    c.description.name = "Device " + uid;
    c.description.nominalRate = rate;
    c.description.bufferFrames = buffer;
    for (UInt32 n : inputs)
        c.description.streams.push_back(stream(kAudioObjectPropertyScopeInput, n, rate));
    for (UInt32 n : outputs)
        c.description.streams.push_back(stream(kAudioObjectPropertyScopeOutput, n, rate));
    return c;
}

// Installs a backend with these devices as the layer's only backend, its
// cycles run by hand or on the devices' own threads; returns it (owned by the
// registry until the next install).
inline SimulatedBackend* installSimulated(std::vector<SimDeviceConfig> devices, bool manual) {
    SimulatedBackend::Options o;
    o.manual = manual;
    o.devices = std::move(devices);
    auto backend = std::make_unique<SimulatedBackend>(std::move(o));
    SimulatedBackend* raw = backend.get();
    std::vector<std::unique_ptr<Backend>> list;
    list.push_back(std::move(backend));
    setBackends(std::move(list));
    return raw;
}

inline SimulatedBackend* installManual(std::vector<SimDeviceConfig> devices) {
    return installSimulated(std::move(devices), true);
}

inline AudioObjectPropertyAddress
address(AudioObjectPropertySelector s,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {s, scope, kAudioObjectPropertyElementMain};
}

} // namespace kp::hal::test
