/*
 * Loads audio server plug-ins, keeps a table of their devices, and carries audio between the
 * drivers and the clients' rings or an outside clock's buffers. A driver enters through attach(),
 * which initialises it and reads its devices; clients then join a device, and its cycles pass
 * their frames to the driver's DoIOOperation. Cycles come from the device's own thread, from an
 * outside clock that takes over from that thread, or from runCycles in manual mode. The control
 * methods share their tables without a lock, so they belong on one thread, and they change what a
 * cycle reads through withDevicePaused.
 */
#include "kp_audiohost.h"

#include "Plist.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <dlfcn.h>
#include <fstream>
#include <map>
#include <pthread.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#ifndef KP_HAL_PLUGIN_DIR_DEFAULT
// A build can define another folder here; at run time a non-empty KP_HAL_PLUGIN_DIR takes
// precedence over either, see pluginFolder().
#define KP_HAL_PLUGIN_DIR_DEFAULT "/usr/local/lib/hal-plugins"
#endif

namespace audiohost {
namespace {

AudioObjectPropertyAddress
Address(AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Property reads through a driver's interface table.
class PropertyReader {
  public:
    // The driver reference is a pointer to a pointer to the interface table, hence the
    // (*driver_)-> in each call, with the reference itself passed again as the first argument.
    explicit PropertyReader(AudioServerPlugInDriverRef driver) : driver_(driver) {}

    // Reads a property of fixed size. An error from the driver and an answer of another size both
    // give nullopt, so a caller never takes a half-filled value for a real one; refresh() puts its
    // own default in place.
    template <typename T>
    std::optional<T> value(AudioObjectID object, AudioObjectPropertyAddress a) {
        T out{};
        UInt32 size = sizeof(T);
        if ((*driver_)->GetPropertyData(driver_, object, getpid(), &a, 0, nullptr, sizeof(T), &size,
                                        &out) != kAudioHardwareNoError ||
            size != sizeof(T)) {
            return std::nullopt;
        }
        return out;
    }

    // Reads a property of variable length in two calls: the first asks for the size, the second
    // fetches the data. An error in either call and a size of zero all look the same to the
    // caller, an empty list.
    template <typename T> std::vector<T> list(AudioObjectID object, AudioObjectPropertyAddress a) {
        UInt32 size = 0;
        if ((*driver_)->GetPropertyDataSize(driver_, object, getpid(), &a, 0, nullptr, &size) !=
                kAudioHardwareNoError ||
            size == 0) {
            return {};
        }
        std::vector<T> out(size / sizeof(T));
        if ((*driver_)->GetPropertyData(driver_, object, getpid(), &a, 0, nullptr, size, &size,
                                        out.data()) != kAudioHardwareNoError) {
            return {};
        }
        // The second call may write less than the first announced, and it updates size to say so;
        // the elements beyond that were never filled and are cut off.
        out.resize(size / sizeof(T));
        return out;
    }

    std::string text(AudioObjectID object, AudioObjectPropertyAddress a) {
        // Strings arrive here as plain bytes. The length is bounded by the buffer, so text that
        // comes without a terminating zero is taken whole, and text with one ends there.
        std::vector<char> bytes = list<char>(object, a);
        return bytes.empty() ? std::string()
                             : std::string(bytes.data(), strnlen(bytes.data(), bytes.size()));
    }

  private:
    AudioServerPlugInDriverRef driver_;
};

// Monotonic time in nanoseconds, the same clock that startThread sleeps on, so that its deadlines
// can be compared with it directly and a change of the wall clock does not shift the schedule.
uint64_t NowNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

// One client as a cycle sees it. For a ring client the clients map owns it and the device's slots
// point to it; an ExternalClient embeds one just for its direction and driver-side ID, with the
// ring left empty.
struct ClientSlot {
    int id = 0;
    // The ID the driver knows the client by. It comes from a counter that ring clients and
    // external clients share, whereas id numbers the ring clients alone and is what callers of
    // addClient get back.
    UInt32 kitClientID = 0;
    ClientDirection direction = ClientDirection::Play;
    kp_ring ring{};
    // Written by the I/O thread only, read whole by the control thread.
    std::atomic<uint64_t> underrun{0};
    std::atomic<uint64_t> overrun{0};
};

struct LoadedDriver;

// A device together with its I/O state. Its address must not change: the I/O thread, the clients
// map and external clients all hold plain pointers to it, which is why the driver keeps it behind
// a unique_ptr.
struct HostDevice {
    LoadedDriver* driver = nullptr;
    DeviceInfo info;
    AudioObjectID outputStream = kAudioObjectUnknown;
    AudioObjectID inputStream = kAudioObjectUnknown;
    // Channels of the one stream per direction that carries audio, which set the size of an
    // interleaved frame in the cycle. The totals in info count all streams: with two stereo
    // outputs info says 4 and this says 2.
    uint32_t outputChannels = 0;
    uint32_t inputChannels = 0;
    // Atomic because the I/O thread reads it each cycle to compute its period. It keeps its last
    // value when the driver reports no usable rate, so the period stays finite.
    std::atomic<double> rate{48000.0};

    // The cycle reads the slots without a lock. The control thread fills a
    // slot before publishing it (release) and, after clearing one, waits
    // until no cycle is in progress before it frees the client.
    std::array<std::atomic<ClientSlot*>, kMaxClientsPerDevice> slots{};
    std::atomic<uint64_t> cycleSeq{0}; // odd while a cycle runs
    std::atomic<bool> paused{false};
    int clientCount = 0;   // clients with a ring
    int externalCount = 0; // clients on an outside clock: then no thread of the host's
    uint64_t cycleCounter = 0;
    // Frames played since the device was attached, given to the driver as the position of each
    // cycle. Playback alone moves it on, and clients coming or going do not reset it.
    double sampleTime = 0;

    // Preallocated so that a cycle allocates nothing.
    std::vector<float> mix;
    // Holds one client's frames at a time: what was just taken from a playing ring, or what the
    // driver just delivered for a recording one. It is as large as mix, so it fits either
    // direction.
    std::vector<float> scratch;

    std::thread thread;
    std::atomic<bool> stopThread{false};
};

struct LoadedDriver {
    AudioServerPlugInDriverRef ref = nullptr;
    std::string origin;
    std::vector<std::unique_ptr<HostDevice>> devices;
};

// A configuration change a driver asked for, kept until performPending() runs it. The action and
// info are handed back to the driver exactly as they came, and the host reference tells which
// driver asked.
struct PendingChange {
    AudioServerPlugInHostRef host;
    AudioObjectID device;
    UInt64 action;
    void* info;
};

} // namespace

struct AudioHost::Impl {
    // The host interface handed to drivers; `self` leads back here.
    struct HostBlock {
        // Must stay the first member: drivers get the address of this table, and the callbacks
        // cast that address back to the whole block to reach self.
        AudioServerPlugInHostInterface table;
        Impl* self;
    };

    HostOptions options;
    std::function<void(const std::string&)> log;
    std::vector<std::unique_ptr<LoadedDriver>> drivers;
    // Kept in step with drivers: the block at an index belongs to the driver at the same index,
    // and deviceFor() depends on that.
    std::vector<std::unique_ptr<HostBlock>> hostBlocks; // one per driver
    // Owns the ring clients. The device slots hold raw pointers into these entries, so an entry
    // may be erased only after its slot is cleared and no cycle is running.
    std::map<int, std::pair<HostDevice*, std::unique_ptr<ClientSlot>>> clients;
    int nextClientID = 1;
    UInt32 nextKitClientID = 1;

    std::mutex pendingMutex; // drivers may ask for changes from any thread
    std::vector<PendingChange> pending;
    std::atomic<bool> changed{false};

    static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID, UInt32,
                                      const AudioObjectPropertyAddress*) {
        auto* block = reinterpret_cast<const HostBlock*>(host);
        // Which object and properties changed is not recorded; one flag covers them all, and
        // takeChanged() hands it to the caller, who then looks at the devices again.
        block->self->changed.store(true, std::memory_order_relaxed);
        return kAudioHardwareNoError;
    }

    static OSStatus RequestChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                  UInt64 action, void* info) {
        auto* block = reinterpret_cast<const HostBlock*>(host);
        // The request is just queued, since it may come from a thread that must not wait for a
        // cycle to end, or from inside a driver call the host is making. performPending() carries
        // it out later on the control thread.
        std::lock_guard lock(block->self->pendingMutex);
        block->self->pending.push_back({host, device, action, info});
        return kAudioHardwareNoError;
    }

    // Looks through all devices for a matching UID before it tries names, so a device whose name
    // equals another's UID cannot hide that one. Among devices that share a name, the first in
    // load order is found.
    HostDevice* find(const std::string& nameOrUID) const {
        for (const auto& d : drivers) {
            for (const auto& dev : d->devices) {
                if (dev->info.uid == nameOrUID) {
                    return dev.get();
                }
            }
        }
        for (const auto& d : drivers) {
            for (const auto& dev : d->devices) {
                if (dev->info.name == nameOrUID) {
                    return dev.get();
                }
            }
        }
        return nullptr;
    }

    // Runs `fn` while no cycle of the device is in progress or can start.
    template <typename F> void withDevicePaused(HostDevice& device, F&& fn) {
        // The order matters. Here the flag is set and then cycleSeq is read; a cycle raises
        // cycleSeq and then reads the flag. With sequentially consistent operations at least one
        // side sees the other: either the cycle skips its work or this thread waits for it. Weaker
        // ordering would let both miss. Calls must not be nested, because the inner one would
        // clear the flag while the outer fn still runs, and a call from within a cycle would wait
        // for itself.
        device.paused.store(true, std::memory_order_seq_cst);
        waitForCycleEnd(device);
        fn();
        device.paused.store(false, std::memory_order_seq_cst);
    }

    static void waitForCycleEnd(HostDevice& device) {
        // An even number means no cycle is running, and one that starts later finds the device
        // paused. For an odd number it is enough that the value changes: if 7 was read, 8 ends the
        // wait, and so does 9, since cycle 9 began after the pause was set.
        const uint64_t seq = device.cycleSeq.load(std::memory_order_seq_cst);
        if (seq % 2 == 0) {
            return;
        }
        while (device.cycleSeq.load(std::memory_order_seq_cst) == seq) {
            std::this_thread::yield();
        }
    }

    // Reads everything known about a device from its driver again. Once the device has clients
    // this must run inside withDevicePaused, because it writes the stream IDs and channel counts
    // that a cycle uses; attach() calls it before the device can have any.
    void refresh(HostDevice& device) {
        PropertyReader r(device.driver->ref);
        const AudioObjectID id = device.info.id;
        // Filled apart and moved into the device at the end, so the ID used for the queries and
        // the old description stay intact until the new one is complete.
        DeviceInfo info;
        info.id = id;
        info.name = r.text(id, Address(kAudioObjectPropertyName));
        info.uid = r.text(id, Address(kAudioDevicePropertyDeviceUID));
        info.manufacturer = r.text(id, Address(kAudioObjectPropertyManufacturer));
        info.modelUID = r.text(id, Address(kAudioDevicePropertyModelUID));
        info.nominalRate =
            r.value<Float64>(id, Address(kAudioDevicePropertyNominalSampleRate)).value_or(0.0);
        for (const auto& range : r.list<AudioValueRange>(
                 id, Address(kAudioDevicePropertyAvailableNominalSampleRates))) {
            info.availableRates.push_back(range.mMinimum);
        }
        device.outputStream = device.inputStream = kAudioObjectUnknown;
        for (const AudioObjectID sid :
             r.list<AudioObjectID>(id, Address(kAudioDevicePropertyStreams))) {
            StreamInfo s;
            s.id = sid;
            // A direction of 1 is an input stream. A stream that does not answer counts as an
            // output.
            s.input = r.value<UInt32>(sid, Address(kAudioStreamPropertyDirection)).value_or(0) == 1;
            s.physicalFormat = r.value<AudioStreamBasicDescription>(
                                    sid, Address(kAudioStreamPropertyPhysicalFormat))
                                   .value_or(AudioStreamBasicDescription{});
            s.virtualFormat = r.value<AudioStreamBasicDescription>(
                                   sid, Address(kAudioStreamPropertyVirtualFormat))
                                  .value_or(AudioStreamBasicDescription{});
            s.physicalFormats = r.list<AudioStreamRangedDescription>(
                sid, Address(kAudioStreamPropertyAvailablePhysicalFormats));
            s.virtualFormats = r.list<AudioStreamRangedDescription>(
                sid, Address(kAudioStreamPropertyAvailableVirtualFormats));
            s.channels = s.virtualFormat.mChannelsPerFrame;
            (s.input ? info.inputChannels : info.outputChannels) += s.channels;
            AudioObjectID& first = s.input ? device.inputStream : device.outputStream;
            // The first stream of a direction with between 1 and kMaxChannels channels becomes the
            // one that carries audio. Later ones are still listed in info.streams and counted in
            // its totals, but no cycle touches them.
            if (first == kAudioObjectUnknown && s.channels > 0 && s.channels <= kMaxChannels) {
                first = sid;
                (s.input ? device.inputChannels : device.outputChannels) = s.channels;
            }
            info.streams.push_back(std::move(s));
        }
        device.info = std::move(info);
        if (device.info.nominalRate > 0) {
            device.rate.store(device.info.nominalRate, std::memory_order_relaxed);
        }
    }

    bool attach(AudioServerPlugInDriverRef ref, const std::string& origin) {
        auto block = std::make_unique<HostBlock>();
        block->table.PropertiesChanged = &Impl::PropertiesChanged;
        block->table.RequestDeviceConfigurationChange = &Impl::RequestChange;
        block->self = this;
        // The driver may call back into the host during this call. Its block is complete by then,
        // and a change it asks for waits in the queue, because its devices are not in the table
        // yet.
        if ((*ref)->Initialize(ref, &block->table) != kAudioHardwareNoError) {
            log(origin + ": the driver's initialisation failed");
            return false;
        }
        auto driver = std::make_unique<LoadedDriver>();
        driver->ref = ref;
        driver->origin = origin;
        PropertyReader r(ref);
        for (const AudioObjectID id : r.list<AudioObjectID>(
                 kAudioObjectPlugInObject, Address(kAudioPlugInPropertyDeviceList))) {
            auto device = std::make_unique<HostDevice>();
            device->driver = driver.get();
            device->info.id = id;
            refresh(*device);
            const size_t maxChannels = std::max(device->outputChannels, device->inputChannels);
            // Sized for the largest cycle and the wider direction, since playback and recording
            // share scratch. The count of at least one channel keeps the buffers non-empty for a
            // device without a usable stream.
            device->mix.assign(size_t(kMaxBufferFrames) * std::max<size_t>(maxChannels, 1), 0.0f);
            device->scratch.assign(device->mix.size(), 0.0f);
            driver->devices.push_back(std::move(device));
        }
        hostBlocks.push_back(std::move(block));
        drivers.push_back(std::move(driver));
        changed.store(true, std::memory_order_relaxed);
        // Has to follow the two push_backs above: deviceFor() finds a device through hostBlocks
        // and drivers, and a request whose device it cannot find is dropped.
        performPending(); // changes a driver asked for while initialising
        return true;
    }

    // Carries out queued changes until the queue is empty, including those that a driver adds
    // while an earlier one is being performed.
    void performPending() {
        while (true) {
            std::vector<PendingChange> batch;
            {
                std::lock_guard lock(pendingMutex);
                // The batch is taken out under the lock and worked on without it. A driver that
                // calls RequestChange from within PerformDeviceConfigurationChange would otherwise
                // block on a mutex this thread already holds.
                batch.swap(pending);
            }
            if (batch.empty()) {
                return;
            }
            for (const PendingChange& change : batch) {
                HostDevice* device = deviceFor(change.host, change.device);
                if (!device) {
                    continue;
                }
                AudioServerPlugInDriverRef ref = device->driver->ref;
                // The cycle reads the streams and channels refresh() writes,
                // so both happen while it is held.
                withDevicePaused(*device, [&] {
                    (*ref)->PerformDeviceConfigurationChange(ref, change.device, change.action,
                                                             change.info);
                    refresh(*device);
                });
                changed.store(true, std::memory_order_relaxed);
            }
        }
    }

    // Object IDs are chosen by each driver and may repeat between drivers, so the host reference
    // picks the driver first and the ID is looked up among its devices alone.
    HostDevice* deviceFor(AudioServerPlugInHostRef host, AudioObjectID id) {
        for (size_t i = 0; i < hostBlocks.size() && i < drivers.size(); ++i) {
            if (&hostBlocks[i]->table != host) {
                continue;
            }
            for (const auto& dev : drivers[i]->devices) {
                if (dev->info.id == id) {
                    return dev.get();
                }
            }
        }
        return nullptr;
    }

    // One I/O cycle of a device; runs on its I/O thread (or the caller's in
    // manual mode). Real-time safe: no allocation, no lock, no system call.
    // `hostTime` is the cycle's time on the clock that runs it (its place in
    // the schedule, not when the thread woke).
    void cycle(HostDevice& device, uint32_t frames, uint64_t hostTime) {
        // Makes the sequence odd before the pause flag is read, the counterpart to
        // withDevicePaused. A paused cycle does no I/O but still counts up twice, so the sequence
        // is even again at the end.
        device.cycleSeq.fetch_add(1, std::memory_order_seq_cst);
        if (!device.paused.load(std::memory_order_seq_cst)) {
            playbackHalf(device, frames, nullptr, hostTime);
            recordHalf(device, frames, hostTime);
        }
        device.cycleSeq.fetch_add(1, std::memory_order_seq_cst);
    }

    // Every playing client's ring (and `extra`, interleaved, when given)
    // mixed into the device's output stream.
    static void playbackHalf(HostDevice& device, uint32_t frames, const float* extra,
                             uint64_t hostTime) {
        AudioServerPlugInDriverRef ref = device.driver->ref;
        const AudioServerPlugInIOCycleInfo info{device.cycleCounter++, frames, device.sampleTime,
                                                device.sampleTime, hostTime};
        // The position moves on even when nothing is playing, so the driver's timeline keeps pace
        // with the cycles. recordHalf() reads the position but does not change it.
        device.sampleTime += frames;
        const size_t outSamples = size_t(frames) * device.outputChannels;
        // With neither extra nor a playing ring the driver is not called at all. A playing client
        // with an empty ring still counts, so the driver goes on receiving cycles while that
        // client is late.
        bool anyPlayback = extra != nullptr;
        if (extra) {
            std::copy_n(extra, outSamples, device.mix.begin());
        } else {
            std::fill_n(device.mix.begin(), outSamples, 0.0f);
        }
        for (auto& s : device.slots) {
            ClientSlot* slot = s.load(std::memory_order_acquire); // partner: addClient's release
            if (!slot || slot->direction != ClientDirection::Play || !slot->ring.data) {
                continue;
            }
            anyPlayback = true;
            uint64_t missed = 0;
            kp_ring_consume(&slot->ring, device.scratch.data(), frames, &missed);
            if (missed) {
                // A plain load and store is enough here, without an atomic add: the cycle is the
                // one writer, and the atomic is there for clientStats(), which reads from another
                // thread.
                slot->underrun.store(slot->underrun.load(std::memory_order_relaxed) + missed,
                                     std::memory_order_relaxed);
            }
            for (size_t i = 0; i < outSamples; ++i) {
                // Clients are summed at full level, with no scaling or clipping: two samples of
                // 0.75 reach the driver as 1.5. The WriteMix call below passes client 0, since the
                // sum belongs to no single client.
                device.mix[i] += device.scratch[i];
            }
        }
        if (anyPlayback && device.outputStream != kAudioObjectUnknown) {
            (*ref)->DoIOOperation(ref, device.info.id, device.outputStream, 0,
                                  kAudioServerPlugInIOOperationWriteMix, frames, &info,
                                  device.mix.data(), nullptr);
        }
    }

    // The device's input for every recording client with a ring.
    static void recordHalf(HostDevice& device, uint32_t frames, uint64_t hostTime) {
        AudioServerPlugInDriverRef ref = device.driver->ref;
        const AudioServerPlugInIOCycleInfo info{device.cycleCounter, frames, device.sampleTime,
                                                device.sampleTime, hostTime};
        // The driver is asked once per recording client, with that client's own ID, and scratch is
        // passed on to its ring before the next client overwrites it.
        for (auto& s : device.slots) {
            ClientSlot* slot = s.load(std::memory_order_acquire);
            if (!slot || slot->direction != ClientDirection::Record || !slot->ring.data ||
                device.inputStream == kAudioObjectUnknown) {
                continue;
            }
            (*ref)->DoIOOperation(ref, device.info.id, device.inputStream, slot->kitClientID,
                                  kAudioServerPlugInIOOperationReadInput, frames, &info,
                                  device.scratch.data(), nullptr);
            uint64_t dropped = 0;
            kp_ring_produce(&slot->ring, device.scratch.data(), frames, &dropped);
            if (dropped) {
                slot->overrun.store(slot->overrun.load(std::memory_order_relaxed) + dropped,
                                    std::memory_order_relaxed);
            }
        }
    }

    // One cycle of an outside clock, in pieces the preallocated buffers hold.
    static void externalCycle(HostDevice& device, const ClientSlot& client, float* data,
                              uint32_t frames, uint64_t hostTime) {
        // Runs one direction: an external player's frames go in together with the playing rings,
        // an external recorder is filled first and then the recording rings. The sequence stays
        // odd across all pieces, so a control thread that pauses the device waits for the whole
        // call.
        device.cycleSeq.fetch_add(1, std::memory_order_seq_cst);
        const bool play = client.direction == ClientDirection::Play;
        const uint32_t channels = play ? device.outputChannels : device.inputChannels;
        const double rate = device.rate.load(std::memory_order_relaxed);
        const double nsPerFrame = 1e9 / (rate > 0 ? rate : 48000.0);
        // The flag is checked before each piece, so a pause that arrives in a long cycle ends it
        // after the current piece instead of after the last.
        while (frames > 0 && !device.paused.load(std::memory_order_seq_cst)) {
            const uint32_t n = std::min(frames, kMaxBufferFrames);
            if (play) {
                playbackHalf(device, n, data, hostTime);
            } else {
                AudioServerPlugInDriverRef ref = device.driver->ref;
                const AudioServerPlugInIOCycleInfo info{device.cycleCounter, n, device.sampleTime,
                                                        device.sampleTime, hostTime};
                if (device.inputStream != kAudioObjectUnknown) {
                    (*ref)->DoIOOperation(
                        ref, device.info.id, device.inputStream, client.kitClientID,
                        kAudioServerPlugInIOOperationReadInput, n, &info, data, nullptr);
                }
                recordHalf(device, n, hostTime);
            }
            data += size_t(n) * channels;
            frames -= n;
            // Zero means that the caller does not know the cycle's time and stays zero for all
            // pieces. Otherwise each piece is stamped later by its own length: after 480 frames at
            // 48000 Hz the next one is about 10 ms on.
            if (hostTime) {
                hostTime += uint64_t(double(n) * nsPerFrame); // the next piece's place
            }
        }
        device.cycleSeq.fetch_add(1, std::memory_order_seq_cst);
    }

    // Only the exact value "0" in KP_REALTIME turns real-time scheduling off; unset, empty or
    // anything else leaves it on.
    static bool realtimeAllowed() {
        const char* value = std::getenv("KP_REALTIME");
        return !(value && std::strcmp(value, "0") == 0);
    }

    // Gives the device its own clock. No thread may be running for it yet, since assigning to a
    // joinable std::thread ends the process; the callers see to that through clientCount and
    // externalCount.
    void startThread(HostDevice& device) {
        device.stopThread.store(false, std::memory_order_relaxed);
        const uint32_t frames = options.bufferFrames;
        device.thread = std::thread([this, &device, frames] {
            if (realtimeAllowed()) {
                sched_param param{};
                param.sched_priority = 40;
                pthread_setschedparam(pthread_self(), SCHED_FIFO, &param); // best effort
            }
            // Deadlines are absolute and each is derived from the one before, so the time a cycle
            // takes and a late wake-up do not add up to drift.
            uint64_t deadline = NowNanos();
            while (!device.stopThread.load(std::memory_order_relaxed)) {
                cycle(device, frames, deadline);
                const double rate = device.rate.load(std::memory_order_relaxed);
                // The rate is read anew each time, so a change takes effect from the next
                // deadline. 512 frames at 48000 Hz give 10666666 ns, the fraction dropped.
                deadline += uint64_t(double(frames) * 1e9 / (rate > 0 ? rate : 48000.0));
                const uint64_t now = NowNanos();
                // After a shorter stall the deadlines already past make the sleep return at once,
                // and the missed cycles run back to back until the schedule is caught up. Beyond a
                // second they are skipped.
                if (now > deadline + 1000000000ull) {
                    deadline = now; // a stall of over a second: restart the schedule
                }
                timespec ts{time_t(deadline / 1000000000ull), long(deadline % 1000000000ull)};
                // The call returns its error directly, not through errno. Because the time is
                // absolute, sleeping again after a signal does not lengthen the wait.
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
                }
            }
        });
    }

    static void stopThread(HostDevice& device) {
        // Does nothing when no thread runs, so callers need not check for one. The join waits for
        // the current sleep and cycle to end, about one period at most in normal running.
        if (device.thread.joinable()) {
            device.stopThread.store(true, std::memory_order_relaxed);
            device.thread.join();
        }
    }
};

AudioHost::AudioHost(HostOptions options) : options_(options), impl_(std::make_unique<Impl>()) {
    // Zero would make the period zero and the I/O thread would loop without sleeping; more than
    // kMaxBufferFrames would run past mix and scratch. The clamped value is what goes to Impl.
    options_.bufferFrames = std::clamp<uint32_t>(options_.bufferFrames, 1, kMaxBufferFrames);
    impl_->options = options_;
    impl_->log = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
}

AudioHost::~AudioHost() {
    // clientIDs() returns a copy, so the map can shrink during the loop. Removing the last client
    // of a device also joins its thread, which has to happen before the HostDevice is destroyed.
    // External clients are not in this list; their holder removes them while the host still
    // exists.
    for (const int id : clientIDs()) {
        removeClient(id);
    }
}

void AudioHost::setLogger(std::function<void(const std::string&)> logger) {
    // An empty function is ignored and the previous logger stays, so log can be called everywhere
    // without a check.
    if (logger) {
        impl_->log = std::move(logger);
    }
}

std::string AudioHost::pluginFolder() {
    const char* dir = std::getenv("KP_HAL_PLUGIN_DIR");
    return dir && *dir ? dir : KP_HAL_PLUGIN_DIR_DEFAULT;
}

namespace {

// Returns nullopt when the file cannot be opened; an empty file gives an empty string instead.
std::optional<std::string> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// A name from a bundle's Info.plist used as a path component.
bool SafeComponent(const std::string& name) {
    // The name is joined to the bundle's Contents/MacOS path and given to dlopen. Without a slash,
    // and not being a dot entry, it names something directly in that folder; a zero byte would cut
    // the path short in c_str().
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

std::string UpperCase(std::string s) {
    // The lambda takes an unsigned char because toupper is undefined for negative values, which a
    // plain char above 127 can be.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

} // namespace

// Loads each bundle in the folder and returns how many drivers came up. A bundle that fails is
// logged and skipped, so one broken plug-in does not keep the others out; a folder that cannot be
// opened gives 0.
int AudioHost::loadPlugins(const std::string& folder) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) {
        impl_->log("plug-ins folder " + folder + ": " + std::strerror(errno));
        return 0;
    }
    std::vector<std::string> bundles;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        // The name must be longer than the 7 characters of the suffix, so an entry called just
        // ".driver" is passed over.
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".driver") == 0) {
            bundles.push_back(name);
        }
    }
    closedir(dir);
    // readdir returns entries in no fixed order. Sorting makes the load order the same each time,
    // and with it the device order and which of two devices with the same name find() returns.
    std::sort(bundles.begin(), bundles.end());

    int loaded = 0;
    for (const std::string& name : bundles) {
        const std::string bundle = folder + "/" + name;
        const auto fail = [&](const std::string& why) { impl_->log(bundle + ": " + why); };
        const auto xml = ReadFile(bundle + "/Contents/Info.plist");
        if (!xml) {
            fail("no Contents/Info.plist");
            continue;
        }
        const auto plist = ParsePlist(*xml);
        const PlistValue* executable = plist ? plist->find("CFBundleExecutable") : nullptr;
        const PlistValue* types = plist ? plist->find("CFPlugInTypes") : nullptr;
        const PlistValue* factories = plist ? plist->find("CFPlugInFactories") : nullptr;
        if (!executable || !SafeComponent(executable->text) || !types || !factories) {
            fail("Info.plist names no executable or no plug-in factory");
            continue;
        }
        // The factory listed for the audio server plug-in type.
        std::string function;
        // The lookup takes two steps: CFPlugInTypes maps a type UUID to a list of factory UUIDs,
        // and CFPlugInFactories maps a factory UUID to a function name. UUIDs are compared in
        // upper case because a plist may write them either way. The first match is kept.
        for (const auto& [type, ids] : types->dict) {
            if (UpperCase(type) != "443ABAB8-E7B3-491A-B985-BEB9187030DB") {
                continue;
            }
            for (const PlistValue& id : ids.array) {
                for (const auto& [factory, fn] : factories->dict) {
                    if (function.empty() && UpperCase(factory) == UpperCase(id.text)) {
                        function = fn.text;
                    }
                }
            }
        }
        if (function.empty()) {
            fail("no factory for the audio server plug-in type");
            continue;
        }
        const std::string binary = bundle + "/Contents/MacOS/" + executable->text;
        // RTLD_NOW reports unresolved symbols here, where the bundle can still be skipped, instead
        // of at a first call in mid-cycle. RTLD_LOCAL keeps one bundle's symbols from resolving
        // another's, so two may export a factory of the same name.
        void* handle = dlopen(binary.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* error = dlerror();
            fail(std::string("cannot load: ") + (error ? error : "?"));
            continue;
        }
        auto factory = reinterpret_cast<CFPlugInFactoryFunction>(dlsym(handle, function.c_str()));
        if (!factory) {
            fail("the factory " + function + " is missing");
            // Closing is possible at this point because no function of the bundle has been called
            // through the factory yet.
            dlclose(handle);
            continue;
        }
        void* ref = factory(nullptr, kAudioServerPlugInTypeUUID);
        if (!ref) {
            fail("the factory returned no driver");
            continue; // the handle stays: the factory may have kept state
        }
        // The bundle stays loaded until the process exits, like its driver.
        if (impl_->attach(static_cast<AudioServerPlugInDriverRef>(ref), bundle)) {
            ++loaded;
        }
    }
    return loaded;
}

bool AudioHost::addDriver(AudioServerPlugInDriverRef driver) {
    return driver && impl_->attach(driver, "in-process driver");
}

// Returns copies, a snapshot in load order that later configuration changes do not touch.
std::vector<DeviceInfo> AudioHost::devices() const {
    std::vector<DeviceInfo> out;
    for (const auto& d : impl_->drivers) {
        for (const auto& dev : d->devices) {
            out.push_back(dev->info);
        }
    }
    return out;
}

std::optional<DeviceInfo> AudioHost::findDevice(const std::string& nameOrUID) const {
    const HostDevice* device = impl_->find(nameOrUID);
    return device ? std::optional<DeviceInfo>(device->info) : std::nullopt;
}

// Returns the driver's answer to the property write. A driver that wants the rate switched through
// a configuration change queues that request during the call.
OSStatus AudioHost::setNominalRate(const std::string& nameOrUID, double rate) {
    HostDevice* device = impl_->find(nameOrUID);
    if (!device) {
        return kAudioHardwareBadDeviceError;
    }
    AudioServerPlugInDriverRef ref = device->driver->ref;
    const AudioObjectPropertyAddress address = Address(kAudioDevicePropertyNominalSampleRate);
    const Float64 value = rate;
    const OSStatus status = (*ref)->SetPropertyData(ref, device->info.id, getpid(), &address, 0,
                                                    nullptr, sizeof value, &value);
    // Runs such a request before returning, with the device paused. The refresh() in it is what
    // brings the new rate into DeviceInfo and into the I/O thread's period.
    impl_->performPending();
    return status;
}

void AudioHost::performPendingChanges() {
    impl_->performPending();
}

bool AudioHost::takeChanged() {
    // Reads and clears in one step, so a change reported at the same moment is either returned now
    // or left for the next call, not lost between a read and a reset.
    return impl_->changed.exchange(false, std::memory_order_relaxed);
}

// Joins a ring to a device and returns its client ID, or -1 with the reason in error when that is
// given. The ring must have exactly the channel count of the device's stream, as no conversion is
// done.
int AudioHost::addClient(const std::string& nameOrUID, ClientDirection direction, kp_ring ring,
                         pid_t pid, std::string* error) {
    const auto fail = [&](const std::string& why) {
        if (error) {
            *error = why;
        }
        return -1;
    };
    HostDevice* device = impl_->find(nameOrUID);
    if (!device) {
        return fail("no such device");
    }
    const bool play = direction == ClientDirection::Play;
    const AudioObjectID stream = play ? device->outputStream : device->inputStream;
    const uint32_t channels = play ? device->outputChannels : device->inputChannels;
    if (stream == kAudioObjectUnknown) {
        return fail(play ? "the device has no output stream" : "the device has no input stream");
    }
    // A power of two shares no bit with the number below it: 1024 & 1023 is 0, while 1000 & 999 is
    // 992. Zero would pass that test too and is ruled out separately.
    if (ring.channels != channels || ring.capacity == 0 || (ring.capacity & (ring.capacity - 1))) {
        return fail("the ring does not match the device's channels");
    }
    size_t freeSlot = kMaxClientsPerDevice;
    for (size_t i = 0; i < kMaxClientsPerDevice; ++i) {
        if (!device->slots[i].load(std::memory_order_relaxed)) {
            freeSlot = i;
            break;
        }
    }
    if (freeSlot == kMaxClientsPerDevice) {
        return fail("the device has too many clients");
    }
    auto slot = std::make_unique<ClientSlot>();
    slot->id = impl_->nextClientID++;
    slot->kitClientID = impl_->nextKitClientID++;
    slot->direction = direction;
    slot->ring = ring;

    AudioServerPlugInDriverRef ref = device->driver->ref;
    const AudioServerPlugInClientInfo info{slot->kitClientID, pid};
    OSStatus status = kAudioHardwareNoError;
    // The driver takes on the client while no cycle is in its I/O functions. If StartIO fails the
    // client is removed from the driver again, so a refusal leaves nothing behind on either side.
    impl_->withDevicePaused(*device, [&] {
        status = (*ref)->AddDeviceClient(ref, device->info.id, &info);
        if (status == kAudioHardwareNoError) {
            status = (*ref)->StartIO(ref, device->info.id, info.mClientID);
            if (status != kAudioHardwareNoError) {
                (*ref)->RemoveDeviceClient(ref, device->info.id, &info);
            }
        }
        if (status == kAudioHardwareNoError) {
            // Published only once the driver has started the client, so no cycle does I/O for a
            // client the driver does not know.
            device->slots[freeSlot].store(slot.get(), std::memory_order_release);
        }
    });
    if (status != kAudioHardwareNoError) {
        return fail("the driver refused the client");
    }
    const int id = slot->id;
    // Moving the unique_ptr leaves the ClientSlot at its address, so the pointer already stored in
    // the device's slot stays valid.
    impl_->clients.emplace(id, std::make_pair(device, std::move(slot)));
    // The increment stands first so that the client is counted whatever the other conditions say.
    // The first client starts the thread unless the clock is manual or an outside clock already
    // runs the device.
    if (device->clientCount++ == 0 && !options_.manualClock && device->externalCount == 0) {
        impl_->startThread(*device);
    }
    return id;
}

// Takes the client out of the cycle, then out of the driver, and frees it last. An unknown ID is
// ignored, so removing a client twice does no harm.
void AudioHost::removeClient(int clientID) {
    const auto it = impl_->clients.find(clientID);
    if (it == impl_->clients.end()) {
        return;
    }
    HostDevice* device = it->second.first;
    ClientSlot* slot = it->second.second.get();
    AudioServerPlugInDriverRef ref = device->driver->ref;
    const AudioServerPlugInClientInfo info{slot->kitClientID, 0};
    impl_->withDevicePaused(*device, [&] {
        for (auto& s : device->slots) {
            if (s.load(std::memory_order_relaxed) == slot) {
                // Cleared while the device is paused. The next cycle no longer finds the client,
                // and the erase at the end can free the slot without a cycle still using it.
                s.store(nullptr, std::memory_order_release);
            }
        }
        (*ref)->StopIO(ref, device->info.id, info.mClientID);
        (*ref)->RemoveDeviceClient(ref, device->info.id, &info);
    });
    // Runs after the pause is lifted; a cycle in between finds no client in the slots. With an
    // outside or manual clock there is no thread, and the call does nothing.
    if (--device->clientCount == 0) {
        Impl::stopThread(*device);
    }
    impl_->clients.erase(it);
}

// A client whose frames come from runExternalCycle instead of a ring. The caller holds it as a
// handle and must give it back through removeExternalClient.
struct AudioHost::ExternalClient {
    HostDevice* device = nullptr;
    ClientSlot slot; // no ring: never in the device's slots
};

// Joins a client that brings its own clock. On failure it returns null with the reason in error
// when that is given, and the device keeps the clock it had.
AudioHost::ExternalClient* AudioHost::addExternalClient(const std::string& nameOrUID,
                                                        ClientDirection direction,
                                                        std::string* error) {
    HostDevice* device = impl_->find(nameOrUID);
    const bool play = direction == ClientDirection::Play;
    if (!device || (play ? device->outputStream : device->inputStream) == kAudioObjectUnknown) {
        if (error) {
            *error = device ? "the device has no such stream" : "no such device";
        }
        return nullptr;
    }
    auto client = std::make_unique<ExternalClient>();
    client->device = device;
    client->slot.direction = direction;
    client->slot.kitClientID = impl_->nextKitClientID++;
    AudioServerPlugInDriverRef ref = device->driver->ref;
    const AudioServerPlugInClientInfo info{client->slot.kitClientID, getpid()};
    OSStatus status = kAudioHardwareNoError;
    impl_->withDevicePaused(*device, [&] {
        status = (*ref)->AddDeviceClient(ref, device->info.id, &info);
        if (status == kAudioHardwareNoError &&
            (status = (*ref)->StartIO(ref, device->info.id, info.mClientID)) !=
                kAudioHardwareNoError) {
            (*ref)->RemoveDeviceClient(ref, device->info.id, &info);
        }
    });
    if (status != kAudioHardwareNoError) {
        if (error) {
            *error = "the driver refused the client";
        }
        return nullptr;
    }
    // Counts clients of both directions, so a card with a sink node and a source node stands at 2.
    // Just the first has a thread to stop, and just the last to leave can bring it back.
    if (device->externalCount++ == 0) {
        Impl::stopThread(*device); // the outside clock runs the device's cycles from now on
    }
    return client.release();
}

// The caller must have stopped its calls to runExternalCycle for this client beforehand, as
// PipeWireCards does by destroying the stream first: the pause ends a cycle in progress, but the
// client is freed on return.
void AudioHost::removeExternalClient(ExternalClient* client) {
    if (!client) {
        return;
    }
    std::unique_ptr<ExternalClient> owned(client);
    HostDevice* device = client->device;
    AudioServerPlugInDriverRef ref = device->driver->ref;
    const AudioServerPlugInClientInfo info{client->slot.kitClientID, 0};
    impl_->withDevicePaused(*device, [&] {
        (*ref)->StopIO(ref, device->info.id, info.mClientID);
        (*ref)->RemoveDeviceClient(ref, device->info.id, &info);
    });
    // The thread comes back only when ring clients remain to be served; with none left, the next
    // addClient starts it.
    if (--device->externalCount == 0 && device->clientCount > 0 && !options_.manualClock) {
        impl_->startThread(*device); // back on the host's own clock
    }
}

// Called on the outside clock's thread, which then does the work of the I/O thread. data holds
// interleaved frames in the channel count of the device's stream, read for a player and written
// for a recorder.
void AudioHost::runExternalCycle(ExternalClient* client, float* data, uint32_t frames,
                                 uint64_t hostTime) {
    Impl::externalCycle(*client->device, client->slot, data, frames, hostTime);
}

// Can be called while cycles run: the counters are read one by one, so they may come from
// neighbouring cycles. An ID that is not in use gives nullopt.
std::optional<ClientStats> AudioHost::clientStats(int clientID) const {
    const auto it = impl_->clients.find(clientID);
    if (it == impl_->clients.end()) {
        return std::nullopt;
    }
    const ClientSlot& slot = *it->second.second;
    ClientStats stats;
    stats.direction = slot.direction;
    stats.deviceUID = it->second.first->info.uid;
    stats.ringUsed = kp_ring_used(&slot.ring);
    stats.underrun = slot.underrun.load(std::memory_order_relaxed);
    stats.overrun = slot.overrun.load(std::memory_order_relaxed);
    return stats;
}

std::vector<int> AudioHost::clientIDs() const {
    std::vector<int> ids;
    for (const auto& [id, entry] : impl_->clients) {
        ids.push_back(id);
    }
    return ids;
}

// Runs the cycles back to back on the calling thread, without waiting for their period. Without
// the manual clock it returns at once, since the devices' own threads would be running the same
// cycles.
void AudioHost::runCycles(uint64_t cycles) {
    if (!options_.manualClock) {
        return;
    }
    for (uint64_t n = 0; n < cycles; ++n) {
        for (const auto& d : impl_->drivers) {
            for (const auto& dev : d->devices) {
                // Devices take turns within each round, so they advance together. One without ring
                // clients is skipped, as it would have no thread in normal running either.
                if (dev->clientCount > 0) {
                    impl_->cycle(*dev, options_.bufferFrames, NowNanos());
                }
            }
        }
    }
}

} // namespace audiohost
