// Simulated devices: the backend, its devices' I/O threads and manual
// cycles, fault injection and the configuration file watcher.

#include "kp_hal_sim.h"
#include "kp_transport.h"

#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <numbers>
#include <thread>

namespace kp::hal {

// ---- Log -------------------------------------------------------------------

namespace {

// Runs software audio devices against a Host. SimulatedBackend::Impl turns a configuration file or
// a built-in list into SimDevice objects, publishes them and, on a reload, touches those that
// differ. A SimDevice is driven by its own clocked thread or, in manual mode, by runCycles; either
// way prepare() picks up a changed configuration by its generation number, and cycle() makes the
// input, calls the clients through runIOCycle and hands the output to a TakeWriter. A backend has
// no devices before attach(), and detach() joins the file watcher before it removes them.
std::mutex g_logMutex;
std::function<void(const std::string&)> g_logHandler;

// The handler runs with g_logMutex held, so it must not log through here or call setLogHandler:
// the mutex is not recursive and the thread would wait for itself.
void logLine(const std::string& line) {
    std::lock_guard lock(g_logMutex);
    if (g_logHandler) {
        g_logHandler(line);
    } else {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
    }
}

// The same clock as steady_clock on Linux, which lets ioThread() pass these values to wait_until
// as time points. 2 s and 5 ns give 2000000005.
int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A byte comparison works because the struct, as CoreAudio lays it out, is one Float64 and eight
// UInt32, 40 bytes without padding. The reserved field counts too.
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Decides whether a reload touches a device at all. A field that is missing from this list can be
// edited in the configuration without effect, so new fields of DeviceDescription belong here.
// Streams compare in order, so swapping two different ones is a change.
bool sameDescription(const DeviceDescription& a, const DeviceDescription& b) {
    if (a.uid != b.uid || a.name != b.name || a.manufacturer != b.manufacturer ||
        a.nominalRate != b.nominalRate || a.bufferFrames != b.bufferFrames ||
        a.inputLatency != b.inputLatency || a.outputLatency != b.outputLatency ||
        a.inputSafetyOffset != b.inputSafetyOffset ||
        a.outputSafetyOffset != b.outputSafetyOffset || a.clockDeviceUID != b.clockDeviceUID ||
        a.streams.size() != b.streams.size())
        return false;
    for (size_t i = 0; i < a.streams.size(); ++i)
        if (a.streams[i].scope != b.streams[i].scope ||
            a.streams[i].channels != b.streams[i].channels ||
            !sameFormat(a.streams[i].physicalFormat, b.streams[i].physicalFormat))
            return false;
    return true;
}

bool sameConfig(const SimDeviceConfig& a, const SimDeviceConfig& b) {
    return sameDescription(a.description, b.description) && a.ppm == b.ppm && a.input == b.input &&
           a.outputPath == b.outputPath;
}

} // namespace

// Waits for a log call in progress, so once this returns the old handler is no longer running and
// what it refers to may go. An empty function brings back stderr.
void setLogHandler(std::function<void(const std::string&)> handler) {
    std::lock_guard lock(g_logMutex);
    g_logHandler = std::move(handler);
}

// ---- One simulated device --------------------------------------------------

namespace {

// An answer that replaces a property read: with fail set, result is returned and bytes are
// ignored; otherwise bytes are the property's whole value.
struct Fault {
    bool fail = false;
    OSStatus result = kAudioHardwareNoError;
    std::vector<uint8_t> bytes;
};

// A simulated output's take. Cycles run by hand write it at once, so that
// the file is whole when they return; the device's own I/O thread hands its
// frames to a writer thread instead, as a real device's clock never waits for
// a disk: a write the kernel holds back for tens of milliseconds (writeback
// on a busy machine) would otherwise stall the cycle, and with it the
// engine's tick on this device.
class TakeWriter {
  public:
    ~TakeWriter() { close(); }

    // Ends an earlier take first, which also joins its writer thread, so the buffers below are
    // never resized while drain() uses them. False means the file could not be opened, and the
    // writer then stays without a thread.
    bool open(const std::string& path, uint32_t channels, uint32_t rate, bool background) {
        close();
        if (!file_.open(path, channels, rate))
            return false;
        if (!background)
            return true;
        // Rounds four seconds of frames up to a power of two: at 48000 Hz 192000 frames are
        // needed, and the doubling stops at 262144, about 5.5 seconds.
        uint32_t capacity = 1;
        while (capacity < 4u * rate) // four seconds of slack for the disk
            capacity <<= 1;
        data_.assign(size_t(capacity) * channels, 0.f);
        scratch_.assign(size_t(kDrainFrames) * channels, 0.f);
        positions_[0] = positions_[1] = 0;
        // The ring borrows positions_ and data_ and owns neither, so both must keep their place
        // until the thread is joined.
        ring_ = kp_ring{positions_, data_.data(), channels, capacity};
        stop_.store(false, std::memory_order_relaxed);
        dropped_ = 0;
        path_ = path;
        thread_ = std::thread([this] { drain(); });
        return true;
    }

    // The cycle's thread: no lock, no allocation, no system call when the
    // take is written in the background.
    void write(const float* samples, uint32_t frames) {
        // A joinable thread is the sign of background mode. In that mode file_ belongs to drain()
        // alone, and a full ring costs frames, counted in dropped_, instead of time.
        if (thread_.joinable())
            kp_ring_produce(&ring_, samples, frames, &dropped_);
        else
            file_.write(samples, frames);
    }

    // Call it from the thread that writes, or after that thread has ended: dropped_ is not atomic,
    // and drain() finishes only if nothing more is produced. The join comes before file_.close()
    // because drain() is still writing until then. A second call does no harm.
    void close() {
        if (thread_.joinable()) {
            stop_.store(true, std::memory_order_release);
            thread_.join();
            if (dropped_)
                logLine("kp_hal: simulated output file " + path_ +
                        " fell behind: " + std::to_string(dropped_) + " frames not written");
        }
        file_.close();
    }

    bool isOpen() const { return file_.isOpen(); }

  private:
    static constexpr uint32_t kDrainFrames = 4096;

    void drain() {
        for (;;) {
            // The flag is read before the ring is emptied, not after. Frames produced before
            // close() set it are then visible to the loop below and reach the file; read
            // afterwards, frames that arrived between the last look and the flag would be lost.
            const bool stopping = stop_.load(std::memory_order_acquire);
            while (const uint64_t waiting = kp_ring_used(&ring_)) {
                // A backlog goes out in pieces that fit scratch_: 10000 waiting frames become
                // 4096, 4096 and 1808.
                const auto n = uint32_t(std::min<uint64_t>(waiting, kDrainFrames));
                kp_ring_consume(&ring_, scratch_.data(), n, nullptr);
                file_.write(scratch_.data(), n);
            }
            if (stopping)
                return;
            // Polling spares the producer a wake-up call, which would be a system call on the
            // cycle's thread. The ring's seconds of room make 10 ms of delay harmless.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    WavWriter file_;
    std::thread thread_;
    std::vector<float> data_, scratch_;
    uint64_t positions_[2] = {0, 0};
    kp_ring ring_{};
    std::atomic<bool> stop_{false};
    uint64_t dropped_ = 0; // the cycle's thread only
    std::string path_;
};

// What one run of cycles needs, rebuilt whenever the configuration changes.
// Owned by the thread that runs the cycles.
struct CycleState {
    // Differs from any generation a device reaches in practice, so the first prepare() builds
    // everything.
    uint64_t generation = ~0ull;
    SimDeviceConfig config;
    std::shared_ptr<const WavData> wav;
    std::vector<std::vector<float>> inputs, outputs; // one per stream
    // Raw bytes, as an AudioBufferList ends in an array whose length depends on the number of
    // streams. The entries point into inputs and outputs, so those vectors must not be resized
    // without building the lists again.
    std::vector<std::byte> inputList, outputList;    // AudioBufferList storage
    std::vector<float> interleavedOut;
    UInt32 inChannels = 0, outChannels = 0;
    double tonePhase = 0;
    // Next frame of the input file to play, kept below the file's length by fillInput().
    size_t wavFrame = 0;
    double sampleTime = 0;
    TakeWriter writer;
    // Path, channels and rate of the last attempt to open the writer, successful or not; prepare()
    // compares them to decide whether a new take is due.
    std::string writerPath;
    UInt32 writerChannels = 0, writerRate = 0;

    AudioBufferList* in() { return reinterpret_cast<AudioBufferList*>(inputList.data()); }
    AudioBufferList* out() { return reinterpret_cast<AudioBufferList*>(outputList.data()); }
};

class SimDevice final : public Device {
  public:
    SimDevice(SimDeviceConfig config, bool manual, Host* host)
        : uid_(config.description.uid), manual_(manual), host_(host) {
        // Moves generation_ from 0 to 1 and reads the input file, so constructing a device may
        // block on the disk.
        setConfig(std::move(config));
    }
    // Stops the thread while the whole object still exists, since ioThread() uses members that are
    // destroyed right after this body.
    ~SimDevice() override { halt(); }

    DeviceDescription describe() const override {
        std::lock_guard lock(mutex_);
        return config_.description;
    }

    SimDeviceConfig config() const {
        std::lock_guard lock(mutex_);
        return config_;
    }

    // The input file is read before the lock is taken, so readers of the description and the I/O
    // thread do not wait for the disk. Configuration, samples and generation then change under one
    // lock, and prepare() cannot pair a new configuration with old samples. A running device takes
    // the change up between two cycles.
    void setConfig(SimDeviceConfig config) {
        std::shared_ptr<const WavData> wav;
        if (config.input.signal == SimInput::Signal::file) {
            std::string error;
            auto data = readWavFile(config.input.path, &error);
            if (data)
                wav = std::make_shared<const WavData>(std::move(*data));
            else
                logLine("kp_hal: simulated device \"" + config.description.uid +
                        "\": input file not played (" + error + "); the input is silent");
        }
        std::lock_guard lock(mutex_);
        config_ = std::move(config);
        wav_ = std::move(wav);
        generation_.fetch_add(1, std::memory_order_release);
    }

    OSStatus setNominalSampleRate(Float64 rate) override {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // as well.
        if (!(rate >= 1000 && rate <= 768000))
            return kAudioDeviceUnsupportedFormatError;
        {
            std::lock_guard lock(mutex_);
            config_.description.nominalRate = rate;
            // The streams' formats carry the rate too and must follow, or the description would
            // contradict itself.
            for (auto& s : config_.description.streams)
                s.physicalFormat.mSampleRate = rate;
            generation_.fetch_add(1, std::memory_order_release);
        }
        // Sent after the lock is released: a listener that reads the device back through
        // describe() would otherwise block on mutex_.
        notify(kAudioDevicePropertyNominalSampleRate);
        return kAudioHardwareNoError;
    }

    // Accepts 16 to 8192 frames, both included. The I/O thread keeps the old size for the cycle in
    // progress and starts its schedule anew with the new one.
    OSStatus setBufferFrameSize(UInt32 frames) override {
        if (frames < 16 || frames > 8192)
            return kAudioHardwareIllegalOperationError;
        {
            std::lock_guard lock(mutex_);
            config_.description.bufferFrames = frames;
            generation_.fetch_add(1, std::memory_order_release);
        }
        notify(kAudioDevicePropertyBufferFrameSize);
        return kAudioHardwareNoError;
    }

    void setStreams(std::vector<StreamDescription> streams) {
        {
            std::lock_guard lock(mutex_);
            config_.description.streams = std::move(streams);
            generation_.fetch_add(1, std::memory_order_release);
        }
        // Both scopes are announced, whichever of them changed, because the old and new stream
        // lists are not compared.
        const AudioObjectPropertyAddress a[] = {
            {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0},
            {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0}};
        if (host_ && objectID())
            host_->propertiesChanged(objectID(), a);
    }

    // In manual mode this starts no thread and succeeds; cycles then come from runOwnCycles().
    // With a thread, an earlier run must have been told to stop before the next start, since the
    // join below waits for it to end.
    OSStatus startIO() override {
        std::lock_guard lock(threadMutex_);
        if (unplugged_)
            return kAudioHardwareBadDeviceError;
        if (thread_.joinable())
            thread_.join(); // an earlier run that stopped itself from inside a cycle
        // Cleared only after the join. Cleared earlier, an old thread that had not yet seen the
        // flag would run on and the join would not return.
        stop_.store(false, std::memory_order_release);
        if (!manual_)
            thread_ = std::thread([this] { ioThread(); });
        return kAudioHardwareNoError;
    }

    void stopIO() override {
        {
            // Under the thread's lock, so that the store cannot fall between
            // its check of the flag and its wait, which would then sleep
            // through the notification until the next deadline.
            std::lock_guard lock(wakeMutex_);
            stop_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
        if (std::this_thread::get_id() == ioThreadID_.load())
            return; // stopping from inside a cycle: the thread ends after it
        // threadMutex_ makes concurrent starts and stops take turns, so that no two callers join
        // the same thread.
        std::lock_guard lock(threadMutex_);
        if (thread_.joinable())
            thread_.join();
    }

    // The device was unplugged: no further cycles and no restart.
    void halt() {
        {
            // Set before the stop, so a startIO() racing with this either is refused or has
            // started a thread that stopIO() then ends. The lock is given up first because
            // stopIO() takes it itself.
            std::lock_guard lock(threadMutex_);
            unplugged_ = true;
        }
        stopIO();
    }

    // False means no fault is set and the real value should be read. Faults are found by selector
    // and scope; the address's element plays no part.
    bool overrideRead(const AudioObjectPropertyAddress& a, bool sizeOnly, UInt32* ioSize,
                      void* data, OSStatus* result) const override {
        std::lock_guard lock(mutex_);
        auto it = faults_.find({a.mSelector, a.mScope});
        if (it == faults_.end())
            return false;
        const Fault& f = it->second;
        if (f.fail) {
            *result = f.result;
            return true;
        }
        if (sizeOnly) {
            *ioSize = UInt32(f.bytes.size());
        } else {
            // Copies no more than the caller has room for and reports what was copied. An override
            // of 2 bytes read into 4 gives a size of 2, which is how a short answer is simulated.
            const UInt32 n = std::min<UInt32>(*ioSize, UInt32(f.bytes.size()));
            if (n)
                std::memcpy(data, f.bytes.data(), n);
            *ioSize = n;
        }
        *result = kAudioHardwareNoError;
        return true;
    }

    void setFault(AudioObjectPropertySelector sel, AudioObjectPropertyScope scope, Fault f) {
        std::lock_guard lock(mutex_);
        faults_[{sel, scope}] = std::move(f);
    }
    void clearFaults() {
        std::lock_guard lock(mutex_);
        faults_.clear();
    }

    // Manual mode: cycles on the caller's thread with the device's own state.
    void runOwnCycles(int cycles) {
        std::lock_guard lock(manualMutex_);
        for (int i = 0; i < cycles; ++i) {
            prepare(manualState_);
            cycle(manualState_, monotonicNs());
        }
    }

    // Oldest first, at most the last 8192 values: after 10000 cycles it returns those numbered
    // 1808 to 9999. The acquire pairs with the release in recordLateness(), so a counted value has
    // been stored. Manual cycles record nothing.
    std::vector<int64_t> lateness() const {
        const uint64_t n = latenessCount_.load(std::memory_order_acquire);
        std::vector<int64_t> out;
        const uint64_t first = n > kLatenessSlots ? n - kLatenessSlots : 0;
        for (uint64_t i = first; i < n; ++i)
            out.push_back(lateness_[i % kLatenessSlots].load(std::memory_order_relaxed));
        return out;
    }

    // Fixed for the device's life: a new UID is a new device.
    const std::string& uid() const { return uid_; }

  private:
    static constexpr size_t kLatenessSlots = 8192;

    // Nothing is sent while the object ID is 0. Call it without mutex_ held.
    void notify(AudioObjectPropertySelector sel) {
        const AudioObjectPropertyAddress a{sel, kAudioObjectPropertyScopeGlobal, 0};
        if (host_ && objectID())
            host_->propertiesChanged(objectID(), {&a, 1});
    }

    // Rebuilds the cycle buffers after a configuration change. Runs between
    // cycles; this is where the simulated hardware allocates.
    void prepare(CycleState& st) {
        // The usual case, no change, costs one atomic load and takes no lock.
        const uint64_t gen = generation_.load(std::memory_order_acquire);
        if (gen == st.generation)
            return;
        {
            std::lock_guard lock(mutex_);
            st.config = config_;
            st.wav = wav_;
            // Read again under the lock, because the configuration may have changed since the
            // check above. The stored number then belongs to exactly the copy made here, and a
            // later change is noticed on the next call.
            st.generation = generation_.load(std::memory_order_relaxed);
        }
        const DeviceDescription& d = st.config.description;
        const UInt32 frames = d.bufferFrames;
        st.inputs.clear();
        st.outputs.clear();
        for (const auto& s : d.streams)
            (s.scope == kAudioObjectPropertyScopeInput ? st.inputs : st.outputs)
                .emplace_back(size_t(frames) * s.channels);
        st.inChannels = d.channels(kAudioObjectPropertyScopeInput);
        st.outChannels = d.channels(kAudioObjectPropertyScopeOutput);
        // Walks the streams in the same order as the loop that made the buffers, so the i-th
        // stream of a scope meets the i-th vector. A stereo stream of 512 frames gets 512 * 2 * 4
        // = 4096 bytes.
        auto build = [&](std::vector<std::byte>& storage, std::vector<std::vector<float>>& bufs,
                         AudioObjectPropertyScope scope) {
            storage.assign(kp_buffer_list_size(UInt32(bufs.size())), std::byte{0});
            auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
            list->mNumberBuffers = UInt32(bufs.size());
            size_t i = 0;
            for (const auto& s : d.streams)
                if (s.scope == scope) {
                    list->mBuffers[i] = {s.channels, UInt32(bufs[i].size() * sizeof(float)),
                                         bufs[i].data()};
                    ++i;
                }
        };
        build(st.inputList, st.inputs, kAudioObjectPropertyScopeInput);
        build(st.outputList, st.outputs, kAudioObjectPropertyScopeOutput);
        st.interleavedOut.assign(size_t(frames) * st.outChannels, 0.f);
        const UInt32 rate = UInt32(std::lround(d.nominalRate));
        // A take continues as long as path, channel count and rate stay the same; a new buffer
        // size alone does not interrupt it. Any of the three changing needs a new file, since they
        // are fixed when the file is opened.
        if (st.config.outputPath.empty() || st.outChannels == 0) {
            st.writer.close();
            st.writerPath.clear();
        } else if (st.config.outputPath != st.writerPath || st.outChannels != st.writerChannels ||
                   rate != st.writerRate) {
            if (!st.writer.open(st.config.outputPath, st.outChannels, rate, !manual_))
                logLine("kp_hal: simulated device \"" + d.uid + "\": cannot write " +
                        st.config.outputPath);
            // Remembered even when opening failed, so the failure is logged once and not retried
            // until path, channels or rate change.
            st.writerPath = st.config.outputPath;
            st.writerChannels = st.outChannels;
            st.writerRate = rate;
        }
    }

    void fillInput(CycleState& st) {
        const SimInput& in = st.config.input;
        const UInt32 frames = st.config.description.bufferFrames;
        // Phase advance per frame. A 1000 Hz tone at 48000 Hz moves about 0.1309 radians, one full
        // turn in 48 frames.
        const double step =
            2.0 * std::numbers::pi * in.frequency / st.config.description.nominalRate;
        for (UInt32 f = 0; f < frames; ++f) {
            float v = 0.f;
            if (in.signal == SimInput::Signal::tone) {
                v = float(in.level * std::sin(st.tonePhase));
                // Wrapping keeps the phase small, so the sine stays exact in long runs, and
                // carrying it over between cycles avoids a jump at buffer edges.
                st.tonePhase = std::fmod(st.tonePhase + step, 2.0 * std::numbers::pi);
            }
            // Counts across all input streams, so channels of a later stream continue where the
            // earlier one ended. With a stereo file and two stereo streams, device channels 0 to 3
            // play file channels 0, 1, 0, 1.
            UInt32 channel = 0;
            for (auto& buf : st.inputs) {
                const UInt32 n = UInt32(buf.size() / frames);
                for (UInt32 c = 0; c < n; ++c, ++channel) {
                    float s = v;
                    if (in.signal == SimInput::Signal::file && st.wav && !st.wav->samples.empty()) {
                        // One file frame is played per device frame, without resampling, and the
                        // file loops, even within a buffer. A file that could not be read or holds
                        // no samples leaves the value at 0.
                        const size_t wf = st.wav->samples.size() / st.wav->channels;
                        s = st.wav->samples[((st.wavFrame + f) % wf) * st.wav->channels +
                                            channel % st.wav->channels];
                    }
                    buf[size_t(f) * n + c] = s;
                }
            }
        }
        // Moves on by one buffer: in a file of 1000 frames with 512 per cycle the position goes 0,
        // 512, 24. The max keeps the modulo from dividing by zero on an empty file.
        if (st.wav && st.wav->channels)
            st.wavFrame = (st.wavFrame + frames) %
                          std::max<size_t>(1, st.wav->samples.size() / st.wav->channels);
    }

    void cycle(CycleState& st, int64_t hostNs) {
        const UInt32 frames = st.config.description.bufferFrames;
        fillInput(st);
        // What the clients leave unwritten must come out as silence and not as the previous
        // cycle's samples.
        for (auto& buf : st.outputs)
            std::fill(buf.begin(), buf.end(), 0.f);
        AudioTimeStamp now{};
        now.mSampleTime = st.sampleTime;
        now.mHostTime = UInt64(hostNs);
        now.mRateScalar = 1.0;
        now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        // The current, input and output times are all the same stamp; the latencies in the
        // description do not shift them. A direction without streams is passed as null.
        runIOCycle(now, st.inputs.empty() ? nullptr : st.in(), now,
                   st.outputs.empty() ? nullptr : st.out(), now);
        st.sampleTime += frames;
        if (st.writer.isOpen()) {
            // Interleave every output channel, stream after stream.
            UInt32 base = 0;
            for (auto& buf : st.outputs) {
                const UInt32 n = UInt32(buf.size() / frames);
                for (UInt32 f = 0; f < frames; ++f)
                    for (UInt32 c = 0; c < n; ++c)
                        st.interleavedOut[size_t(f) * st.outChannels + base + c] =
                            buf[size_t(f) * n + c];
                base += n;
            }
            st.writer.write(st.interleavedOut.data(), frames);
        }
    }

    // The simulated hardware clock: absolute deadlines one buffer apart at
    // the nominal rate skewed by ppm. A cycle more than four buffers late
    // restarts the schedule instead of bursting to catch up.
    void ioThread() {
        ioThreadID_.store(std::this_thread::get_id());
        // Timer slack would otherwise add up to 50 us to every wake-up.
        prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
        // A new state for each start: sample time begins at 0 again, and the tone and the input
        // file start over.
        CycleState st;
        prepare(st);
        auto frameNs = [&] {
            // Positive ppm makes the device fast. At 48000 Hz, 100 ppm shortens a frame from
            // 20833.33 ns to 20831.25 ns.
            return 1e9 / (st.config.description.nominalRate * (1.0 + st.config.ppm * 1e-6));
        };
        double ns = frameNs();
        int64_t origin = monotonicNs();
        uint64_t framesDone = st.config.description.bufferFrames; // first cycle one buffer on
        std::unique_lock lock(wakeMutex_);
        while (!stop_.load(std::memory_order_acquire)) {
            // Worked out from the origin each time, not by adding rounded periods, so rounding
            // does not build up. At 48000 Hz and 512 frames the first deadline is 10666666 ns
            // after the origin and the third exactly 32000000.
            const int64_t deadline = origin + int64_t(double(framesDone) * ns);
            const auto until =
                std::chrono::steady_clock::time_point(std::chrono::nanoseconds(deadline));
            if (wake_.wait_until(lock, until,
                                 [&] { return stop_.load(std::memory_order_acquire); }))
                break;
            const int64_t started = monotonicNs();
            recordLateness(started - deadline);
            // A client may call stopIO() from inside the cycle, and that takes wakeMutex_; holding
            // it here would lock the thread against itself.
            lock.unlock();
            // The cycle's time is its place on the device's clock, as a
            // hardware time stamp is, not when the thread woke.
            cycle(st, deadline);
            const uint64_t gen = st.generation;
            prepare(st);
            lock.lock();
            const UInt32 frames = st.config.description.bufferFrames;
            // The old origin and frame count mean nothing at a new rate or buffer size. The
            // deadline just served becomes the origin, so the next cycle falls one new buffer
            // after it without a gap.
            if (gen != st.generation) {
                origin = deadline;
                framesDone = frames;
                ns = frameNs();
            } else {
                framesDone += frames;
            }
            // Compares now with the next deadline. At 48000 Hz and 512 frames the limit is about
            // 42.7 ms; below it the overdue deadlines make wait_until return at once, and the
            // missed cycles run back to back.
            if (monotonicNs() - (origin + int64_t(double(framesDone) * ns)) >
                int64_t(4.0 * frames * ns)) {
                origin = monotonicNs();
                framesDone = frames;
            }
        }
        lock.unlock();
        // Waits for the writer thread to empty its ring, so the output file is complete when the
        // join in stopIO() returns.
        st.writer.close();
        // Thread IDs can be reused; a stale one could make stopIO() take an unrelated thread for
        // this one and skip the join.
        ioThreadID_.store(std::thread::id());
    }

    // The I/O thread is the only writer, so a plain load and store of the count suffice. The value
    // is stored before the count is released, which is what lateness() relies on. Negative
    // lateness would mean an early wake-up.
    void recordLateness(int64_t ns) {
        const uint64_t i = latenessCount_.load(std::memory_order_relaxed);
        lateness_[i % kLatenessSlots].store(ns, std::memory_order_relaxed);
        latenessCount_.store(i + 1, std::memory_order_release);
    }

    const std::string uid_;
    const bool manual_;
    Host* const host_;

    mutable std::mutex mutex_; // config_, wav_, faults_
    SimDeviceConfig config_;
    std::shared_ptr<const WavData> wav_;
    std::map<std::pair<AudioObjectPropertySelector, AudioObjectPropertyScope>, Fault> faults_;
    std::atomic<uint64_t> generation_{0};

    std::mutex threadMutex_; // thread_, unplugged_
    std::thread thread_;
    bool unplugged_ = false;
    std::atomic<std::thread::id> ioThreadID_{};
    std::atomic<bool> stop_{false};
    std::mutex wakeMutex_;
    std::condition_variable wake_;

    std::mutex manualMutex_;
    CycleState manualState_;

    std::array<std::atomic<int64_t>, kLatenessSlots> lateness_{};
    std::atomic<uint64_t> latenessCount_{0};
};

} // namespace

// ---- The backend -------------------------------------------------------------

namespace {

// Guards the two variables below and is held while a new path is applied, which keeps detach()
// from proceeding with that backend meanwhile.
std::mutex g_defaultMutex;
std::string g_configPathSetting;
SimulatedBackend* g_defaultBackend = nullptr;

// Gives "/etc/kp" for "/etc/kp/sim.conf", "/" for "/sim.conf" and "." for "sim.conf".
std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The whole file, or false with the system's reason: a read error (a
// folder, an I/O error) is not taken for an empty document.
bool readWholeFile(const std::string& path, std::string* text, std::string* error) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        *error = std::strerror(errno);
        return false;
    }
    char chunk[4096];
    size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text->append(chunk, got);
    // On Linux a folder opens for reading and fails only at fread, so the stream's error flag must
    // be checked. The reason is taken before fclose, which may overwrite errno.
    const bool failed = std::ferror(f) != 0;
    if (failed)
        *error = std::strerror(errno);
    std::fclose(f);
    return !failed;
}

} // namespace

struct SimulatedBackend::Impl {
    Options options;
    Host* host = nullptr;
    mutable std::mutex mutex; // devices, options.configPath
    std::vector<std::shared_ptr<SimDevice>> devices;

    std::thread watcher;
    std::mutex watchMutex;
    std::condition_variable watchWake;
    bool stopWatching = false;

    // Takes the mutex, so it must not be called with it held. The shared pointer keeps the device
    // alive for the caller even if it is unplugged meanwhile.
    std::shared_ptr<SimDevice> find(const std::string& uid) const {
        std::lock_guard lock(mutex);
        for (const auto& d : devices)
            if (d->uid() == uid)
                return d;
        return nullptr;
    }

    // Brings the device set to `configs`; true when anything changed.
    bool apply(std::vector<SimDeviceConfig> configs) {
        bool changed = false;
        std::lock_guard lock(mutex);
        for (auto it = devices.begin(); it != devices.end();) {
            const std::string& uid = (*it)->uid();
            const bool kept = std::any_of(configs.begin(), configs.end(),
                                          [&](const auto& c) { return c.description.uid == uid; });
            if (kept) {
                ++it;
                continue;
            }
            // Withdrawn from the host before its thread is stopped, and dropped from the list only
            // after both.
            host->withdraw(*it);
            (*it)->halt();
            it = devices.erase(it);
            changed = true;
        }
        for (auto& c : configs) {
            auto it = std::find_if(devices.begin(), devices.end(),
                                   [&](const auto& d) { return d->uid() == c.description.uid; });
            if (it == devices.end()) {
                auto device = std::make_shared<SimDevice>(std::move(c), options.manual, host);
                host->publish(device);
                devices.push_back(std::move(device));
                // The comparison is with the device's current configuration, including a rate or
                // buffer size set by a client. Loading an unchanged file therefore puts such
                // settings back.
                changed = true;
            } else if (!sameConfig((*it)->config(), c)) {
                (*it)->setConfig(std::move(c));
                changed = true;
            }
        }
        return changed;
    }

    // The path is copied so that the mutex is free during file access. No value means the file was
    // unreadable or invalid and the reason has been logged; an empty list is a valid result and
    // removes every device.
    std::optional<std::vector<SimDeviceConfig>> load() {
        std::string path;
        {
            std::lock_guard lock(mutex);
            path = options.configPath;
        }
        if (path.empty())
            return options.devices ? *options.devices : builtInSimulatedDevices();
        std::string text, error;
        std::optional<std::vector<SimDeviceConfig>> configs;
        if (!readWholeFile(path, &text, &error))
            error = "cannot read the file (" + error + ")";
        else
            configs = parseSimulatedDeviceConfig(text, directoryOf(path), &error);
        if (!configs)
            logLine("kp_hal: simulated device configuration \"" + path +
                    "\" not applied: " + error + "; the devices stay as they were");
        return configs;
    }

    // A new configuration file (empty: the built-in set), watched from now on.
    void setPath(const std::string& path) {
        {
            std::lock_guard lock(mutex);
            options.configPath = path;
        }
        {
            // lastSeen is shared with the watcher thread. Updating it before the reload keeps the
            // watcher from loading the same file a second time.
            std::lock_guard lock(watchMutex);
            lastSeen = look();
        }
        reload();
        // A watcher already running needs no restart, as look() reads the current path on each
        // round. Before attach() there is no host, and attach() starts the watcher itself.
        if (!path.empty() && options.watchFile && host && !watcher.joinable()) {
            stopWatching = false;
            watcher = std::thread([this] { watch(); });
        }
    }

    // True means the configuration was loaded, even if no device changed. The host is told only of
    // a change, and after apply() has released the mutex.
    bool reload() {
        auto configs = load();
        if (!configs)
            return false;
        if (apply(std::move(*configs)) && host)
            host->deviceListChanged();
        return true;
    }

    // What the watcher last saw of the file; taken before each load so that
    // an edit made while loading is not missed.
    struct Seen {
        bool exists = false;
        struct stat st {};
    };
    Seen lastSeen;

    Seen look() {
        Seen s;
        std::string path;
        {
            std::lock_guard lock(mutex);
            path = options.configPath;
        }
        // An empty path counts as a missing file, so a watcher left running with the built-in set
        // sees no change.
        s.exists = !path.empty() && ::stat(path.c_str(), &s.st) == 0;
        return s;
    }

    // The inode catches an editor that saves by renaming a new file over the old one; size and the
    // nanosecond time catch edits in place. Two missing files are equal, so a deleted file is
    // reported once and not at every interval.
    static bool differs(const Seen& a, const Seen& b) {
        if (a.exists != b.exists)
            return true;
        return a.exists && (a.st.st_ino != b.st.st_ino || a.st.st_size != b.st.st_size ||
                            a.st.st_mtim.tv_sec != b.st.st_mtim.tv_sec ||
                            a.st.st_mtim.tv_nsec != b.st.st_mtim.tv_nsec);
    }

    void watch() {
        std::unique_lock lock(watchMutex);
        while (!watchWake.wait_for(lock, std::chrono::milliseconds(options.watchIntervalMs),
                                   [&] { return stopWatching; })) {
            const Seen now = look();
            if (!differs(now, lastSeen))
                continue;
            lastSeen = now;
            // Loading can take a while, and detach() and setPath() need watchMutex during it. An
            // edit made meanwhile still differs from the state saved above and is found on the
            // next round.
            lock.unlock();
            reload();
            lock.lock();
        }
    }
};

SimulatedBackend::SimulatedBackend(Options options) : impl_(std::make_unique<Impl>()) {
    impl_->options = std::move(options);
}

SimulatedBackend::~SimulatedBackend() {
    if (impl_->host)
        detach();
}

// The host must outlive the attachment, as only its address is kept. A configuration that cannot
// be loaded leaves the backend without devices, and the watcher may still bring them once the file
// is corrected. Unlike reload(), this does not call deviceListChanged().
void SimulatedBackend::attach(Host& host) {
    impl_->host = &host;
    impl_->lastSeen = impl_->look();
    if (auto configs = impl_->load())
        impl_->apply(std::move(*configs));
    if (!impl_->options.configPath.empty() && impl_->options.watchFile) {
        impl_->stopWatching = false;
        impl_->watcher = std::thread([this] { impl_->watch(); });
    }
}

void SimulatedBackend::detach() {
    {
        // First step, so that a path change in progress finishes and no later one can reach this
        // backend and start a watcher again.
        std::lock_guard lock(g_defaultMutex);
        if (g_defaultBackend == this)
            g_defaultBackend = nullptr;
    }
    if (impl_->watcher.joinable()) {
        {
            std::lock_guard lock(impl_->watchMutex);
            impl_->stopWatching = true;
        }
        impl_->watchWake.notify_all();
        // Joined before the mutex below is taken, because a reload under way needs that mutex to
        // finish, and before host is cleared, because the reload uses it.
        impl_->watcher.join();
    }
    std::lock_guard lock(impl_->mutex);
    for (auto& d : impl_->devices) {
        if (impl_->host)
            impl_->host->withdraw(d);
        d->halt();
    }
    impl_->devices.clear();
    impl_->host = nullptr;
}

AudioObjectID SimulatedBackend::deviceID(const std::string& uid) const {
    auto d = impl_->find(uid);
    return d ? d->objectID() : kAudioObjectUnknown;
}

// One cycle with the caller's own buffers, on the caller's thread. It bypasses the device's
// CycleState: no input is generated, nothing goes to the output file, and the sample time is not
// marked valid.
OSStatus SimulatedBackend::runCycle(const std::string& uid, const AudioBufferList* input,
                                    AudioBufferList* output) {
    auto d = impl_->find(uid);
    if (!d)
        return kAudioHardwareBadDeviceError;
    AudioTimeStamp now{};
    now.mHostTime = UInt64(monotonicNs());
    now.mRateScalar = 1.0;
    now.mFlags = kAudioTimeStampHostTimeValid;
    d->runIOCycle(now, input, now, output, now);
    return kAudioHardwareNoError;
}

// Unlike runCycle, this uses the device's configured input and output file. A count of zero or
// less runs nothing and still succeeds.
OSStatus SimulatedBackend::runCycles(const std::string& uid, int cycles) {
    auto d = impl_->find(uid);
    if (!d)
        return kAudioHardwareBadDeviceError;
    d->runOwnCycles(cycles);
    return kAudioHardwareNoError;
}

// Replaces an earlier fault or override for the same selector and scope, and stays until
// clearFaults(). An unknown UID is ignored.
void SimulatedBackend::failPropertyRead(const std::string& uid,
                                        AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope, OSStatus result) {
    if (auto d = impl_->find(uid))
        d->setFault(selector, scope, Fault{true, result, {}});
}

void SimulatedBackend::overrideProperty(const std::string& uid,
                                        AudioObjectPropertySelector selector,
                                        AudioObjectPropertyScope scope,
                                        std::vector<uint8_t> bytes) {
    if (auto d = impl_->find(uid))
        d->setFault(selector, scope, Fault{false, kAudioHardwareNoError, std::move(bytes)});
}

void SimulatedBackend::clearFaults(const std::string& uid) {
    if (auto d = impl_->find(uid))
        d->clearFaults();
}

// The change lives in the device's configuration, so a later reload whose entry has other streams
// undoes it.
void SimulatedBackend::setStreams(const std::string& uid, std::vector<StreamDescription> streams) {
    auto d = impl_->find(uid);
    if (!d)
        return;
    d->setStreams(std::move(streams));
    if (impl_->host)
        impl_->host->deviceListChanged();
}

// apply() removes whatever it is not given, so the list starts with every other device's current
// configuration, which leaves those untouched. With A and B present, plugging B applies {A}, then
// {A, new B}. A later reload removes the device again unless the configuration lists it.
void SimulatedBackend::plug(SimDeviceConfig config) {
    std::vector<SimDeviceConfig> configs;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& d : impl_->devices)
            if (d->uid() != config.description.uid)
                configs.push_back(d->config());
    }
    // A replaced UID is a new device: take the old one out first.
    if (impl_->find(config.description.uid))
        impl_->apply(configs);
    configs.push_back(std::move(config));
    impl_->apply(std::move(configs));
    if (impl_->host)
        impl_->host->deviceListChanged();
}

// The list passed on lacks only this UID. If no device has it, nothing changes and the host is not
// notified.
void SimulatedBackend::unplug(const std::string& uid) {
    std::vector<SimDeviceConfig> configs;
    {
        std::lock_guard lock(impl_->mutex);
        for (const auto& d : impl_->devices)
            if (d->uid() != uid)
                configs.push_back(d->config());
    }
    if (impl_->apply(std::move(configs)) && impl_->host)
        impl_->host->deviceListChanged();
}

bool SimulatedBackend::reloadConfig() {
    return impl_->reload();
}

std::vector<int64_t> SimulatedBackend::cycleLateness(const std::string& uid) const {
    auto d = impl_->find(uid);
    return d ? d->lateness() : std::vector<int64_t>{};
}

// The setting is kept for backends made later and applied to the current default one at once. An
// empty path falls back to the environment variable and, without that, to the configured or
// built-in devices.
void setSimulatedDeviceConfigPath(const std::string& path) {
    std::lock_guard lock(g_defaultMutex);
    g_configPathSetting = path;
    if (!g_defaultBackend)
        return;
    const char* env = std::getenv("KP_HAL_SIM_CONFIG");
    g_defaultBackend->impl_->setPath(path.empty() && env ? std::string(env) : path);
}

// A path set by call wins over the environment variable. The newest backend becomes the one that
// setSimulatedDeviceConfigPath() reaches; the global is a plain pointer, and the caller owns the
// object.
std::unique_ptr<Backend> makeDefaultBackend() {
    SimulatedBackend::Options options;
    std::lock_guard lock(g_defaultMutex);
    if (!g_configPathSetting.empty())
        options.configPath = g_configPathSetting;
    else if (const char* env = std::getenv("KP_HAL_SIM_CONFIG"))
        options.configPath = env;
    auto backend = std::make_unique<SimulatedBackend>(std::move(options));
    g_defaultBackend = backend.get();
    return backend;
}

} // namespace kp::hal
