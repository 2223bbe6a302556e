#pragma once
// The virtual sound-card driver: ten devices of the card table, each bound to
// its card's shared-memory segment. A host sees only the factory below; the
// rest is declared for the driver's own tests.

#include "aspl/ASPL.h"
#include "kp_transport.h"

#include <array>
#include <atomic>
#include <memory>
#include <string>

// ---- Factory -----------------------------------------------------------------------

// The bundle's only exported function. Returns the driver reference when
// `requestedTypeUUID` is the audio server plug-in type, else null. Builds the
// driver on the first call (thread-safe); later calls return the same
// reference, valid until the process exits.
extern "C" __attribute__((visibility("default"))) void*
ZorvaneKelpaminterEntryPoint(CFAllocatorRef allocator, CFUUIDRef requestedTypeUUID);

// ---- Devices -----------------------------------------------------------------------

// Rates offered by every card, Hz.
inline constexpr std::array<Float64, 3> kVirtualRates = {44100.0, 48000.0, 96000.0};

// The kit's default stream parameters with the direction and a 32-bit float
// interleaved format of `channels` channels at `rate` Hz.
aspl::StreamParameters MakeStreamParameters(aspl::Direction direction, UInt32 channels,
                                            Float64 rate);

// A virtual card; follows nominal-rate changes with both streams' formats.
class ZorvaneDevice : public aspl::Device {
  public:
    using aspl::Device::Device;
    ~ZorvaneDevice() override;

  protected:
    OSStatus SetNominalSampleRateImpl(Float64 rate) override;
};

// Builds the kit objects and the ten cards; each card has its
// SharedMemoryHandler installed as control and I/O handler.
std::shared_ptr<aspl::Driver> CreateDriver();

// ---- The shared-memory link ----------------------------------------------------------

// Binds one card to its segment. Touched only on the card's I/O thread; the
// segment check (system calls) runs there at most once per 48000 frames.
class SharedMemoryLink {
  public:
    SharedMemoryLink(std::string name, uint32_t channels);
    ~SharedMemoryLink();
    SharedMemoryLink(const SharedMemoryLink&) = delete;
    SharedMemoryLink& operator=(const SharedMemoryLink&) = delete;

    // Any thread (the kit's start of the device's I/O). The next I/O cycle
    // checks the segment at once instead of after 48000 frames, so a card
    // that is not yet attached carries the stream from its first cycle; an
    // attached card drops what waited in ring 1 while nobody recorded, so a
    // new recording starts with the audio of its own time.
    void OnStartIO();
    // I/O thread. Counts `frames` and runs the segment check once 48000
    // frames have gone by since the last one (or at once after OnStartIO).
    void OnIOTick(uint32_t frames);
    // I/O thread, real-time safe. Produces into ring 0 while connected (what
    // does not fit is dropped and counted); otherwise discards. The ring's
    // stamp gets `cycleTime`, the host time of the cycle (0: unknown).
    void WriteOutput(const float* samples, uint32_t frames, uint64_t cycleTime);
    // I/O thread, real-time safe. Consumes from ring 1 while connected (a
    // shortfall is zero-filled and counted); otherwise writes zeros. Stamps
    // ring 1 as WriteOutput stamps ring 0.
    void ReadInput(float* samples, uint32_t frames, uint64_t cycleTime);

    // Reads one byte per 4096 bytes of the range so its pages are mapped in.
    static void TouchPages(const void* address, size_t length);

    // Diagnostic state; read on the I/O thread or while no I/O runs.
    const std::string& name() const { return name_; }
    uint32_t channels() const { return channels_; }
    bool connected() const { return connected_; }
    uint32_t framesSinceCheck() const { return framesSinceCheck_; }
    uint64_t overrun() const { return overrun_; }   // playback frames dropped
    uint64_t underrun() const { return underrun_; } // recording frames zero-filled
    uint64_t checks() const { return checks_; }     // segment checks run
    // Why the last attempt to open the segment failed (kp_shm_ok after one
    // that succeeded).
    kp_shm_status refusal() const { return refusal_; }

    static constexpr uint32_t kCheckFrames = 48000;

  private:
    void Check();
    void StartOfIO();
    void TryConnect();
    void Disconnect();
    void RaiseConnectionCounter();

    std::string name_;
    uint32_t channels_;
    bool connected_ = false;
    uint32_t framesSinceCheck_ = 0;
    kp_shm_header* header_ = nullptr;
    kp_ring output_{};
    kp_ring input_{};
    uint64_t overrun_ = 0;
    uint64_t underrun_ = 0;
    uint64_t checks_ = 0;
    kp_shm_status refusal_ = kp_shm_ok;
    std::atomic<bool> startPending_{false};
};

// One card's control and I/O handler: every control request keeps the kit's
// default; playback goes into the link, recordings come out of it.
class SharedMemoryHandler : public aspl::ControlRequestHandler, public aspl::IORequestHandler {
  public:
    SharedMemoryHandler(std::string name, uint32_t channels);
    // The card whose I/O this handler serves, for its cycles' host times;
    // it outlives the handler's I/O calls.
    void AttachDevice(const aspl::Device* device) { device_ = device; }

    OSStatus OnStartIO() override;

    void OnReadClientInput(const std::shared_ptr<aspl::Client>& client,
                           const std::shared_ptr<aspl::Stream>& stream, Float64 zeroTimestamp,
                           Float64 timestamp, void* bytes, UInt32 bytesCount) override;
    void OnWriteMixedOutput(const std::shared_ptr<aspl::Stream>& stream, Float64 zeroTimestamp,
                            Float64 timestamp, const void* bytes, UInt32 bytesCount) override;

    const SharedMemoryLink& link() const { return link_; }
    uint32_t channels() const { return channels_; }

  private:
    uint32_t FramesOf(UInt32 bytesCount) const;
    // The host time of a cycle at `sampleTime`, from the device's zero
    // time stamp; 0 when no device is attached.
    uint64_t HostTimeOf(Float64 sampleTime) const;

    const aspl::Device* device_ = nullptr;
    SharedMemoryLink link_;
    uint32_t channels_;
};
