#include "ZorvaneDriver.h"

#include <cstring>

SharedMemoryLink::SharedMemoryLink(std::string name, uint32_t channels)
    : name_(std::move(name)), channels_(channels) {}

// The handler lives as long as the host process; a mapping left at exit goes
// with the process.
SharedMemoryLink::~SharedMemoryLink() = default;

void SharedMemoryLink::OnStartIO() {
    startPending_.store(true, std::memory_order_release); // partner: OnIOTick's acquire
}

void SharedMemoryLink::OnIOTick(uint32_t frames) {
    if (startPending_.load(std::memory_order_relaxed) &&
        startPending_.exchange(false, std::memory_order_acquire)) {
        StartOfIO();
    }
    framesSinceCheck_ += frames;
    if (framesSinceCheck_ < kCheckFrames) {
        return;
    }
    Check();
}

void SharedMemoryLink::StartOfIO() {
    Check();
    if (connected_) {
        // This link is ring 1's only reader: what the application wrote
        // while no client recorded is from before this stream.
        kp_store_u64(&input_.positions[1], kp_load_u64(&input_.positions[0]));
    }
}

void SharedMemoryLink::Check() {
    framesSinceCheck_ = 0;
    ++checks_;
    if (!connected_) {
        TryConnect();
    } else if (!kp_is_connected(header_) || kp_shm_check(header_) != kp_shm_ok) {
        // Withdrawn, or the object shrank, was replaced or went away: what
        // the mapping shows is no longer the application's segment.
        Disconnect();
    } else {
        // The application zeroes the counter at every start, also under a
        // driver that stays attached across the restart; raising it here too
        // keeps "a driver connected since the start" true.
        RaiseConnectionCounter();
    }
}

void SharedMemoryLink::TryConnect() {
    if (connected_) {
        return;
    }
    // Only our own user's segment of the right mode and size is attached;
    // anything else under the name stays untouched.
    kp_shm_header* header = kp_shm_open_named(name_.c_str(), &refusal_);
    if (!header) {
        return;
    }
    if (!kp_is_connected(header) || kp_load_u32(&header->channels) != channels_) {
        kp_shm_close(header);
        return;
    }
    TouchPages(header, 4096);
    header_ = header;
    kp_ring_init(&output_, header_, 0);
    kp_ring_init(&input_, header_, 1);
    connected_ = true;
    RaiseConnectionCounter();
}

void SharedMemoryLink::RaiseConnectionCounter() {
    // Only this link writes the counter, so load and store need no
    // read-modify-write; the application reads it with acquire.
    const uint32_t count = kp_load_u32(&header_->connections);
    kp_store_u32(&header_->connections, count + 1);
}

void SharedMemoryLink::Disconnect() {
    if (header_) {
        kp_shm_close(header_);
    }
    header_ = nullptr;
    connected_ = false;
}

void SharedMemoryLink::WriteOutput(const float* samples, uint32_t frames, uint64_t cycleTime) {
    if (connected_) {
        kp_ring_produce(&output_, samples, frames, &overrun_);
        kp_ring_stamp_write(&output_, cycleTime);
    }
}

void SharedMemoryLink::ReadInput(float* samples, uint32_t frames, uint64_t cycleTime) {
    if (connected_) {
        kp_ring_consume(&input_, samples, frames, &underrun_);
        kp_ring_stamp_read(&input_, cycleTime);
    } else {
        std::memset(samples, 0, size_t(frames) * channels_ * sizeof(float));
    }
}

void SharedMemoryLink::TouchPages(const void* address, size_t length) {
    const auto* bytes = static_cast<const volatile unsigned char*>(address);
    unsigned char sink = 0;
    for (size_t offset = 0; offset < length; offset += 4096) {
        sink ^= bytes[offset];
    }
    (void)sink;
}

SharedMemoryHandler::SharedMemoryHandler(std::string name, uint32_t channels)
    : link_(std::move(name), channels), channels_(channels) {}

OSStatus SharedMemoryHandler::OnStartIO() {
    link_.OnStartIO();
    return kAudioHardwareNoError;
}

uint32_t SharedMemoryHandler::FramesOf(UInt32 bytesCount) const {
    return channels_ == 0 ? 0 : bytesCount / (4 * channels_);
}

uint64_t SharedMemoryHandler::HostTimeOf(Float64 sampleTime) const {
    Float64 zeroSample = 0;
    UInt64 zeroHost = 0, seed = 0;
    if (!device_ ||
        device_->GetZeroTimeStamp(&zeroSample, &zeroHost, &seed) != kAudioHardwareNoError ||
        zeroHost == 0) {
        return 0;
    }
    const Float64 rate = device_->GetNominalSampleRate();
    const double offsetNs = rate > 0 ? (sampleTime - zeroSample) * 1e9 / rate : 0.0;
    return uint64_t(double(zeroHost) + offsetNs);
}

void SharedMemoryHandler::OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>&, Float64,
                                             Float64 timestamp, const void* bytes,
                                             UInt32 bytesCount) {
    const uint32_t frames = FramesOf(bytesCount);
    link_.OnIOTick(frames);
    link_.WriteOutput(static_cast<const float*>(bytes), frames, HostTimeOf(timestamp));
}

void SharedMemoryHandler::OnReadClientInput(const std::shared_ptr<aspl::Client>&,
                                            const std::shared_ptr<aspl::Stream>&, Float64,
                                            Float64 timestamp, void* bytes, UInt32 bytesCount) {
    const uint32_t frames = FramesOf(bytesCount);
    link_.OnIOTick(frames);
    link_.ReadInput(static_cast<float*>(bytes), frames, HostTimeOf(timestamp));
}
