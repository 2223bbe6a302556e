// The PipeWire backend: one connection with its own thread loop, the graph
// as the registry announces it (nodes, their ports and devices, the clock
// settings), one device per Audio/Sink and Audio/Source node, and one stream
// per started device whose process callback runs the device's I/O cycle.

#include "kp_hal_pipewire.h"
#include "kp_hal_sim.h"
#include "kp_rt.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/debug/types.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/audio/type-info.h>
#include <spa/param/latency-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <thread>

namespace kp::hal {
namespace {

// Used where the graph's settings give neither a rate nor a forced rate, and as the start value of
// a NodeFacts.
constexpr uint32_t kDefaultRate = 48000;
constexpr uint32_t kDefaultQuantum = 1024;

// The streams' process callbacks run on the context's data thread, which
// only PipeWire's real-time client configuration makes real-time (as its own
// players have it); at normal priority a busy machine wakes it late by more
// than a small quantum. Not where real-time scheduling is switched off.
pw_properties* realtimeConfig() {
    // A null result makes pw_context_new load its ordinary client configuration. The context takes
    // ownership of the properties, so nobody frees them here.
    return kp_rt_realtime_enabled()
               ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr)
               : nullptr;
}

// A null dictionary, an absent key and an empty value all come back as "", so callers compare
// strings without null checks.
std::string prop(const spa_dict* props, const char* key) {
    const char* v = props ? spa_dict_lookup(props, key) : nullptr;
    return v ? v : "";
}

// The fallback stands in for an absent or empty value. Text that does not start with a number
// gives 0: "42" gives 42, "abc" gives 0.
uint32_t propNumber(const spa_dict* props, const char* key, uint32_t fallback = 0) {
    const std::string v = prop(props, key);
    return v.empty() ? fallback : uint32_t(std::strtoul(v.c_str(), nullptr, 10));
}

// Matches the whole class name, so "Audio/Source/Virtual" is a device with *output false, while
// "Stream/Output/Audio" is none. *output is written on a match alone; after a false result the
// caller must not read it.
bool isDeviceClass(const std::string& mediaClass, bool* output) {
    for (const char* base : {"Audio/Sink", "Audio/Source"}) {
        const std::string b = base;
        if (mediaClass == b || mediaClass == b + "/Virtual") {
            *output = b == "Audio/Sink";
            return true;
        }
    }
    return false;
}

// CLOCK_MONOTONIC is also the clock behind pw_time::now, so cycle() can put either value in
// mHostTime.
int64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// The thread loop's lock, held for a scope.
class LoopLock {
  public:
    // The thread loop's lock is recursive and held by the loop thread while it dispatches events.
    // Code reached from an event, such as a device's destructor when its node is erased, can
    // therefore take it again.
    explicit LoopLock(pw_thread_loop* loop) : loop_(loop) { pw_thread_loop_lock(loop_); }
    ~LoopLock() { pw_thread_loop_unlock(loop_); }
    LoopLock(const LoopLock&) = delete;
    LoopLock& operator=(const LoopLock&) = delete;

  private:
    pw_thread_loop* loop_;
};

// The thread loop and context, shared by the backend and its devices (a
// device may outlive the backend while an IOProc on it exists). `core` is
// null while no daemon answers; it and every stream are touched only under
// the loop's lock.
struct Connection {
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr;

    // The loop starts last: until then no other thread sees the context, so building it needs no
    // lock.
    Connection() {
        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("kp-hal-pipewire", nullptr);
        context = pw_context_new(pw_thread_loop_get_loop(loop), realtimeConfig(), 0);
        if (!context) // a PipeWire without the real-time configuration
            context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        pw_thread_loop_start(loop);
    }
    ~Connection() {
        // Stopping joins the loop thread, after which nothing else runs on this loop and the rest
        // needs no lock. The caller must not hold the loop's lock here, or the join could wait on
        // a thread that waits for that lock. The core goes before its context and the context
        // before the loop it runs on.
        pw_thread_loop_stop(loop);
        if (core)
            pw_core_disconnect(core);
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }
};

// What the graph says about one device; a snapshot the device answers from.
struct NodeFacts {
    std::string name, description, vendor;
    bool output = true;
    // The size of this list is the device's channel count.
    std::vector<std::string> positions; // one per channel, in port order
    uint32_t rate = kDefaultRate;
    uint32_t quantum = kDefaultQuantum;
    uint32_t latency = 0; // frames
    // Compares every field, so a field added here also takes part in the change check of
    // PipeWireDevice::setFacts.
    bool operator==(const NodeFacts&) const = default;
};

// A device of one direction with at most one stream. Three kinds of state need three protections:
// the loop's lock guards the stream and its links, mutex_ guards what describe() reports, and the
// pair running_ and inProcess_ keeps the data thread out of a stream that is being stopped. The
// data thread takes neither lock.
class PipeWireDevice final : public Device {
  public:
    PipeWireDevice(std::shared_ptr<Connection> connection, NodeFacts facts)
        : connection_(std::move(connection)), facts_(std::move(facts)) {}
    ~PipeWireDevice() override {
        // Released at the end of this body, before the member connection_ is destroyed. That
        // matters when this device holds the last reference: ~Connection then stops the loop
        // without this lock held.
        LoopLock lock(connection_->loop);
        destroyStream();
    }

    NodeFacts facts() const {
        std::lock_guard lock(mutex_);
        return facts_;
    }
    // True when the change is one a listener should hear about.
    bool setFacts(const NodeFacts& f) {
        std::lock_guard lock(mutex_);
        // reconcile() calls this after each completed round trip, mostly with nothing new; equal
        // facts return false and so reach no listener.
        if (f == facts_)
            return false;
        facts_ = f;
        return true;
    }

    DeviceDescription describe() const override {
        // One copy, so that all fields come from the same moment. facts() locks and releases
        // mutex_ itself; the lock below is separate because std::mutex cannot be taken twice by
        // one thread.
        const NodeFacts f = facts();
        DeviceDescription d;
        d.uid = f.name;
        d.name = f.description.empty() ? f.name : f.description;
        d.manufacturer = f.vendor;
        d.nominalRate = f.rate;
        {
            std::lock_guard lock(mutex_);
            // A requested size is reported at once, even before a stream has asked the graph for
            // it: after a request of 256 with a quantum of 1024 this answers 256.
            d.bufferFrames = requestedFrames_ ? requestedFrames_ : f.quantum;
        }
        const UInt32 channels = UInt32(f.positions.size());
        const auto scope =
            f.output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput;
        // All channels form one interleaved 32-bit float stream, the same layout cycle() hands to
        // the IOProcs.
        d.streams.push_back({scope, channels, makePhysicalFormat(f.rate, channels, 32, true)});
        (f.output ? d.outputLatency : d.inputLatency) = f.latency;
        return d;
    }

    // The graph's rate belongs to the whole graph, not to one device: only
    // the rate it runs at is accepted.
    OSStatus setNominalSampleRate(Float64 rate) override {
        // With the graph at 48000, asking for 48000 succeeds and changes nothing, while 44100 is
        // refused.
        return rate == facts().rate ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
    }

    // Asked of the graph as the stream's latency when its I/O starts.
    OSStatus setBufferFrameSize(UInt32 frames) override {
        // Both ends are accepted: 16 and 8192 pass, 15 and 8193 do not.
        if (frames < 16 || frames > 8192)
            return kAudioHardwareIllegalOperationError;
        std::lock_guard lock(mutex_);
        // A stream that already runs is left as it is; createStream() reads this value at the next
        // start.
        requestedFrames_ = frames;
        return kAudioHardwareNoError;
    }

    OSStatus startIO() override {
        LoopLock lock(connection_->loop);
        // An IOProc can keep a withdrawn device alive, so a start may come after vanish(). gone_
        // is never cleared: a node that returns gets a new device. The core is null while no
        // daemon is connected.
        if (gone_ || !connection_->core)
            return kAudioHardwareBadDeviceError;
        destroyStream(); // one that stopped itself from inside a cycle
        // Success means the stream is connecting, not that it is linked. Its node and ports still
        // have to appear in the graph, after which linkStreams() joins them to this device's node.
        return createStream() ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
    }

    void stopIO() override {
        // Cleared before the wait below, so that a callback entering from now on skips its cycle
        // and the wait has an end.
        running_.store(false, std::memory_order_seq_cst);
        // True when an IOProc of this device stops it from its own callback. Waiting here would be
        // waiting for itself.
        if (tl_inProcess == this)
            return; // stopping from inside a cycle: the stream goes at the next start or close
        // The wait comes before the loop's lock is taken, so the loop thread can go on working
        // while a cycle finishes.
        waitOutProcess();
        LoopLock lock(connection_->loop);
        destroyStream();
    }

    // The node left the graph (or the daemon went away): no more I/O.
    // Loop thread, under the lock.
    void vanish() {
        // Set first and for good, so that a later startIO() on this object fails instead of making
        // a stream for a node that is gone.
        gone_ = true;
        running_.store(false, std::memory_order_seq_cst);
        waitOutProcess();
        destroyStream();
    }

  private:
    // One pointer per thread, set on the data thread for the length of runIOCycle. A control
    // thread that calls stopIO() during a cycle sees its own null pointer and waits as it should.
    static thread_local const PipeWireDevice* tl_inProcess;

    void waitOutProcess() {
        // Must not be reached from inside this device's own cycle: the count would include the
        // caller and never fall to 0. Set running_ to false first, or new cycles can keep the
        // count up.
        while (inProcess_.load(std::memory_order_seq_cst) != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    // Needs the loop's lock, a live core and no existing stream; startIO() sees to all three. On
    // failure no stream is left behind.
    bool createStream() {
        const NodeFacts f = facts();
        UInt32 requested;
        {
            std::lock_guard lock(mutex_);
            requested = requestedFrames_;
        }
        // Named by direction as well: the session manager keeps what it
        // learns about a stream by its name. Left out of its linking
        // (node.autoconnect off): the backend links the stream to its node
        // itself, port by port, so the stream never lands on another node,
        // and the session manager has no part in tearing it down when the
        // node leaves (which has been seen to crash WirePlumber 0.4).
        const std::string streamName =
            std::string(f.output ? "kelpaminter.playback." : "kelpaminter.capture.") + f.name;
        // pw_stream_new takes ownership of these properties, so they are not freed here, whether
        // or not it succeeds.
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, f.output ? "Playback" : "Capture",
            PW_KEY_MEDIA_ROLE, "Production", PW_KEY_APP_NAME, "Zorvane Kelpaminter",
            PW_KEY_NODE_NAME, streamName.c_str(), PW_KEY_NODE_AUTOCONNECT, "false",
            PW_KEY_STREAM_DONT_REMIX, "true", nullptr);
        // A fraction of a second as frames over rate: 256 frames at 48000 become "256/48000".
        // Without a request the property is left out and the stream states no wish.
        if (requested)
            pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", requested, f.rate);
        stream_ =
            pw_stream_new(connection_->core, ("Zorvane Kelpaminter " + f.name).c_str(), props);
        if (!stream_)
            return false;
        // These three are read by the data thread without a lock, so they are set before the
        // stream is connected. Sample time starts from 0 at each start.
        channels_ = UInt32(f.positions.size());
        output_ = f.output;
        sampleTime_ = 0;
        // PipeWire keeps the pointer to this table rather than a copy, so it must outlive the
        // stream. One static table serves every device because the device itself arrives as
        // `data`.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<PipeWireDevice*>(data)->process(); };
            return e;
        }();
        pw_stream_add_listener(stream_, &streamListener_, &events, this);

        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = f.rate;
        // The position array has SPA_AUDIO_MAX_CHANNELS entries; the clamp keeps the loop below
        // inside it.
        info.channels = std::min<uint32_t>(channels_, SPA_AUDIO_MAX_CHANNELS);
        for (uint32_t i = 0; i < info.channels; ++i) {
            // Turns a port's channel name into its SPA number, "FL" into SPA_AUDIO_CHANNEL_FL for
            // example. A name SPA does not know is passed on as unknown instead of failing the
            // stream.
            const uint32_t position =
                spa_debug_type_find_type_short(spa_type_audio_channel, f.positions[i].c_str());
            info.position[i] =
                position == SPA_ID_INVALID ? uint32_t(SPA_AUDIO_CHANNEL_UNKNOWN) : position;
        }
        // The format built below lies in this array, so it must stay in scope until
        // pw_stream_connect has returned.
        uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof storage);
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // Opened before connecting, because the first callback may come before pw_stream_connect
        // returns and would otherwise be skipped.
        running_.store(true, std::memory_order_seq_cst);
        // RT_PROCESS has the process callback called on the data thread instead of the loop
        // thread, and MAP_BUFFERS gives cycle() pointers it can read and write directly. PW_ID_ANY
        // names no target, since link() makes the connection.
        const int res = pw_stream_connect(
            stream_, f.output ? PW_DIRECTION_OUTPUT : PW_DIRECTION_INPUT, PW_ID_ANY,
            pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params, 1);
        if (res < 0) {
            // Also clears running_ and takes the listener off, so a later start begins from a
            // clean state.
            destroyStream();
            return false;
        }
        return true;
    }

  public:
    // The stream's node in the graph, SPA_ID_INVALID before it is there.
    // Loop thread, under the lock.
    uint32_t streamNode() const {
        return stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
    }
    // True from the first link made until destroyStream(), so linkStreams() links each stream once
    // and links a restarted one anew.
    bool linked() const { return !links_.empty(); }
    bool isOutput() const { return output_; }
    UInt32 channelCount() const { return channels_; }

    // Links the stream's ports to the node's, one channel each (port
    // object ids in channel order).
    void link(uint32_t node, const std::vector<uint32_t>& nodePorts,
              const std::vector<uint32_t>& streamPorts) {
        const uint32_t own = streamNode();
        // Pairs ports by index, so both lists must be in channel order and should be equally long;
        // linkStreams() checks the lengths.
        for (size_t i = 0; i < nodePorts.size() && i < streamPorts.size(); ++i) {
            const bool out = output_;
            pw_properties* props = pw_properties_new(nullptr, nullptr);
            // A link runs from an output port to an input port. With the stream as node 70 and the
            // device as node 40, playback links 70 to 40 and capture links 40 to 70; the port ids
            // swap in the same way.
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_NODE, "%u", out ? own : node);
            pw_properties_setf(props, PW_KEY_LINK_OUTPUT_PORT, "%u",
                               out ? streamPorts[i] : nodePorts[i]);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_NODE, "%u", out ? node : own);
            pw_properties_setf(props, PW_KEY_LINK_INPUT_PORT, "%u",
                               out ? nodePorts[i] : streamPorts[i]);
            // Without lingering the link lives no longer than this client, so none is left in the
            // graph if the process ends.
            pw_properties_set(props, PW_KEY_OBJECT_LINGER, "false");
            auto* proxy = static_cast<pw_proxy*>(
                pw_core_create_object(connection_->core, "link-factory", PW_TYPE_INTERFACE_Link,
                                      PW_VERSION_LINK, &props->dict, 0));
            // The create call reads the dictionary without taking it over, unlike pw_stream_new
            // above.
            pw_properties_free(props);
            if (proxy)
                links_.push_back(proxy);
        }
    }

  private:
    // Needs the loop's lock. Harmless without a stream, so startIO(), vanish() and the destructor
    // call it unconditionally.
    void destroyStream() {
        for (pw_proxy* l : links_)
            pw_proxy_destroy(l);
        links_.clear();
        if (!stream_)
            return;
        running_.store(false, std::memory_order_seq_cst);
        // The hook is part of this object; it leaves the stream's listener list before the stream
        // is destroyed, so no event of the teardown arrives here.
        spa_hook_remove(&streamListener_);
        pw_stream_destroy(stream_);
        stream_ = nullptr;
    }

    // PipeWire's data thread: one cycle of the graph. No locks, no
    // allocation, no logging.
    void process() {
        // Raise the count, then read running_; the stopping side clears running_, then reads the
        // count. Sequential consistency makes at least one side see the other: either this
        // callback finds running_ false and skips, or the stopper finds the count above 0 and
        // waits. With weaker ordering both could miss.
        inProcess_.fetch_add(1, std::memory_order_seq_cst);
        if (running_.load(std::memory_order_seq_cst))
            cycle();
        inProcess_.fetch_sub(1, std::memory_order_seq_cst);
    }

    void cycle() {
        // No free buffer means no cycle: the IOProcs are not run and the sample time stands still.
        pw_buffer* b = pw_stream_dequeue_buffer(stream_);
        if (!b)
            return;
        // Interleaved audio has all its channels in the first data block.
        spa_data& data = b->buffer->datas[0];
        const uint32_t stride = uint32_t(sizeof(float)) * channels_;
        if (!data.data || stride == 0) {
            // Even an unusable buffer goes back, otherwise the stream would have one fewer to work
            // with.
            pw_stream_queue_buffer(stream_, b);
            return;
        }
        uint32_t frames, offset = 0;
        if (output_) {
            // Capacity first, then what the graph asks for; a request of 0 means no figure was
            // given. With 65536 bytes and two channels (8 bytes a frame) 8192 frames fit, and a
            // request of 1024 brings that down to 1024.
            frames = data.maxsize / stride;
            if (b->requested)
                frames = std::min<uint32_t>(frames, uint32_t(b->requested));
            // The buffer may still hold an earlier cycle's audio. Clearing it gives silence
            // wherever no IOProc writes.
            std::memset(data.data, 0, size_t(frames) * stride);
        } else {
            // Offset and size are both held inside the mapped block. With 8192 bytes in all, an
            // offset of 8000 and a size of 512, 192 bytes remain, which is 24 stereo frames.
            offset = std::min(data.chunk->offset, data.maxsize);
            frames = std::min(data.chunk->size, data.maxsize - offset) / stride;
        }
        // Points straight into PipeWire's buffer, so nothing is copied and the IOProcs must be
        // done with it when runIOCycle returns.
        AudioBufferList list{
            1, {{channels_, frames * stride, static_cast<uint8_t*>(data.data) + offset}}};
        // The graph's time of this cycle (its driver's clock), the same for
        // every node in the graph; when this thread woke late that is
        // still when the cycle began.
        pw_time t{};
        // If the stream cannot give a time yet, the clock is read here instead, so mHostTime is
        // always filled.
        const bool known = pw_stream_get_time_n(stream_, &t, sizeof t) == 0 && t.now > 0;
        AudioTimeStamp now{};
        now.mSampleTime = sampleTime_;
        now.mHostTime = UInt64(known ? t.now : monotonicNs());
        now.mRateScalar = 1.0;
        now.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
        // Marks this thread as being inside this device's cycle, which is how stopIO() recognises
        // a call from an IOProc.
        tl_inProcess = this;
        if (frames > 0)
            runIOCycle(now, output_ ? nullptr : &list, now, output_ ? &list : nullptr, now);
        tl_inProcess = nullptr;
        // Advances by the frames of this cycle, so successive cycles join without a gap even when
        // the quantum changes.
        sampleTime_ += frames;
        if (output_) {
            // Tells PipeWire which part of the block is valid: 1024 stereo frames are 8192 bytes
            // from offset 0.
            data.chunk->offset = 0;
            data.chunk->stride = int32_t(stride);
            data.chunk->size = frames * stride;
        }
        pw_stream_queue_buffer(stream_, b);
    }

    const std::shared_ptr<Connection> connection_;
    mutable std::mutex mutex_; // facts_, requestedFrames_
    NodeFacts facts_;
    // 0 means nothing was requested: describe() then reports the graph's quantum.
    UInt32 requestedFrames_ = 0;

    // Loop thread (under the lock) only.
    pw_stream* stream_ = nullptr;
    spa_hook streamListener_{};
    std::vector<pw_proxy*> links_;
    bool gone_ = false;

    // Set before the stream runs; read by the data thread.
    UInt32 channels_ = 0;
    bool output_ = true;
    // Frames since the last start; after the start it belongs to the data thread.
    double sampleTime_ = 0;
    std::atomic<bool> running_{false};
    std::atomic<int> inProcess_{0};
};

thread_local const PipeWireDevice* PipeWireDevice::tl_inProcess = nullptr;

// ---- The graph ------------------------------------------------------------

struct PortInfo {
    // `node` is the owner's object id and `portID` the port's number within that node. The port's
    // own object id, which links need, is the key in ports_.
    uint32_t node = 0, portID = 0;
    bool input = false;
    std::string channel;
};

// The listener hook is chained into the proxy's list by address, so a record must not move once
// bound; the backend therefore holds records through unique_ptr. Destroy one under the loop's lock
// and while its core is still connected.
struct ProxyRecord {
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    ~ProxyRecord() {
        if (proxy) {
            spa_hook_remove(&listener);
            pw_proxy_destroy(proxy);
        }
    }
};

struct NodeRecord : ProxyRecord {
    uint32_t id = 0;
    std::string name, description, nick, mediaClass;
    // Key into devices_, where factsOf() finds the vendor. 0 until the node names a device.
    uint32_t deviceID = 0;
    spa_latency_info latency[2]{}; // by spa_direction
    // Null until reconcile() has seen the node's first port, and for good on excluded nodes.
    std::shared_ptr<PipeWireDevice> device;
};

struct DeviceRecord : ProxyRecord {
    std::string vendor;
};

// Registry events just record what they hear and ask for a round trip; when the latest one is
// answered, onDone() calls reconcile(), which publishes or updates devices and links streams.
// Removing a node is the exception and acts at once. After attach() has begun, all graph state is
// touched under the loop's lock, mostly on the loop thread.
class PipeWireBackend final : public Backend {
  public:
    explicit PipeWireBackend(PipeWireOptions options) : options_(std::move(options)) {}
    ~PipeWireBackend() override {
        if (host_)
            detach();
    }

    void attach(Host& host) override {
        connection_ = std::make_shared<Connection>();
        LoopLock lock(connection_->loop);
        host_ = &host;
        // Created unarmed; it fires once armTimer() gives it a time.
        timer_ = pw_loop_add_timer(pw_thread_loop_get_loop(connection_->loop), onTimer, this);
        if (connect()) {
            // The first listing is complete once the daemon has answered a
            // round trip after the registry's initial burst (and another
            // for the objects bound meanwhile).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            // The timed wait releases the lock while it sleeps, which lets the loop thread handle
            // the daemon's answers. onDone() wakes it; otherwise it looks again after a second. A
            // lost connection or the five-second limit ends the loop too.
            while (!listed_ && connection_->core && std::chrono::steady_clock::now() < deadline)
                pw_thread_loop_timed_wait(connection_->loop, 1);
        } else {
            armTimer(options_.reconnectIntervalMs);
        }
    }

    void detach() override {
        if (!host_)
            return;
        {
            LoopLock lock(connection_->loop);
            // Comes while host_ is still set, because it withdraws the devices through it.
            disconnect(false);
            pw_loop_destroy_source(pw_thread_loop_get_loop(connection_->loop), timer_);
            timer_ = nullptr;
            host_ = nullptr;
        }
        // Outside the lock, since dropping the last reference stops and joins the loop thread. If
        // an IOProc still holds a device, the connection lives on until that device goes.
        connection_.reset();
    }

  private:
    // ---- Connection (loop thread or attach, under the lock) ----

    bool connect() {
        pw_core* core = pw_context_connect(connection_->context, nullptr, 0);
        if (!core)
            return false;
        connection_->core = core;
        static const pw_core_events coreEvents = [] {
            pw_core_events e{};
            e.version = PW_VERSION_CORE_EVENTS;
            e.done = [](void* data, uint32_t id, int seq) {
                static_cast<PipeWireBackend*>(data)->onDone(id, seq);
            };
            e.error = [](void* data, uint32_t id, int, int res, const char*) {
                // A broken pipe on the core object means the daemon is gone. Other errors concern
                // single requests and leave the connection standing.
                if (id == PW_ID_CORE && res == -EPIPE)
                    static_cast<PipeWireBackend*>(data)->onDaemonLost();
            };
            return e;
        }();
        pw_core_add_listener(core, &coreListener_, &coreEvents, this);
        registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
        static const pw_registry_events registryEvents = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                          const spa_dict* props) {
                static_cast<PipeWireBackend*>(data)->onGlobal(id, type, props);
            };
            e.global_remove = [](void* data, uint32_t id) {
                static_cast<PipeWireBackend*>(data)->onGlobalRemove(id);
            };
            return e;
        }();
        pw_registry_add_listener(registry_, &registryListener_, &registryEvents, this);
        // The daemon answers in order, so this round trip ends after the registry has announced
        // what already exists.
        requestSync();
        return true;
    }

    // Drops the graph and the connection; with `notify` the listeners hear
    // that the daemon's devices are gone.
    void disconnect(bool notify) {
        bool hadDevices = false;
        for (auto& [id, node] : nodes_) {
            if (node->device) {
                // I/O ends before the device leaves the list, while its stream and the core still
                // exist.
                node->device->vanish();
                host_->withdraw(node->device);
                hadDevices = true;
            }
        }
        // The records own proxies of this core, so they go before it is disconnected below.
        nodes_.clear();
        devices_.clear();
        ports_.clear();
        settings_.reset();
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
            registry_ = nullptr;
        }
        if (connection_->core) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(connection_->core);
            connection_->core = nullptr;
        }
        listed_ = false;
        // Fired once at the end, when the list is already empty of these devices; silent if none
        // had been published.
        if (notify && hadDevices)
            host_->deviceListChanged();
    }

    void onDaemonLost() {
        // Just a mark: the teardown would destroy the core whose event is being handled at this
        // moment, so onTimer() does it.
        lost_ = true;
        armTimer(1); // not from inside the core's own event
    }

    static void onTimer(void* data, uint64_t) {
        auto* self = static_cast<PipeWireBackend*>(data);
        // One timer serves both jobs. After a loss it first drops the old graph, then tries to
        // connect in the same call; each failed attempt arms it for the next.
        if (self->lost_) {
            self->lost_ = false;
            self->disconnect(true);
        }
        if (!self->connection_->core && !self->connect())
            self->armTimer(self->options_.reconnectIntervalMs);
    }

    void armTimer(int ms) {
        // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. The
        // time is relative and has no repeat interval, so the timer fires once per call. A value
        // of 0 would disarm it.
        timespec value{ms / 1000, long(ms % 1000) * 1000000};
        pw_loop_update_timer(pw_thread_loop_get_loop(connection_->loop), timer_, &value, nullptr,
                             false);
    }

    void requestSync() {
        // Each call replaces pendingSync_, and onDone() ignores the answers to older numbers.
        // Forty objects announced in one burst thus lead to one reconcile() rather than forty.
        if (connection_->core)
            pendingSync_ = pw_core_sync(connection_->core, PW_ID_CORE, pendingSync_);
    }

    void onDone(uint32_t id, int seq) {
        if (id != PW_ID_CORE || seq != pendingSync_)
            return;
        // Devices are published before listed_ is set, so attach() finds them listed when it
        // wakes.
        reconcile();
        listed_ = true;
        pw_thread_loop_signal(connection_->loop, false);
    }

    // ---- Registry ----

    template <typename Events>
    void bind(ProxyRecord& record, uint32_t id, const char* type, uint32_t version,
              const Events* events, void* data) {
        // Binding can fail and leave a null proxy; the record then stays without events and its
        // destructor does nothing. `data` must live as long as the listener.
        record.proxy = static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
        if (record.proxy)
            pw_proxy_add_object_listener(record.proxy, &record.listener, events, data);
    }

    void onGlobal(uint32_t id, const char* type, const spa_dict* props) {
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            bool output;
            // `output` is not needed here; factsOf() works out the direction again from the stored
            // class.
            if (!isDeviceClass(prop(props, PW_KEY_MEDIA_CLASS), &output)) {
                // Perhaps one of our streams: its ports follow, and after the
                // round trip its own node id is known for linking.
                requestSync();
                return;
            }
            auto node = std::make_unique<NodeRecord>();
            node->id = id;
            node->mediaClass = prop(props, PW_KEY_MEDIA_CLASS);
            node->name = prop(props, PW_KEY_NODE_NAME);
            node->description = prop(props, PW_KEY_NODE_DESCRIPTION);
            node->nick = prop(props, PW_KEY_NODE_NICK);
            node->deviceID = propNumber(props, PW_KEY_DEVICE_ID);
            static const pw_node_events events = [] {
                pw_node_events e{};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = [](void* data, const pw_node_info* info) {
                    // An info event without a device id keeps the one already known.
                    static_cast<NodeRecord*>(data)->deviceID = propNumber(
                        info->props, PW_KEY_DEVICE_ID, static_cast<NodeRecord*>(data)->deviceID);
                };
                e.param = [](void* data, int, uint32_t paramID, uint32_t, uint32_t,
                             const spa_pod* param) {
                    spa_latency_info info{};
                    // The direction is checked because it indexes an array of two. The value is
                    // just stored; factsOf() uses it at the next reconcile().
                    if (paramID == SPA_PARAM_Latency && param &&
                        spa_latency_parse(param, &info) >= 0 && info.direction <= 1)
                        static_cast<NodeRecord*>(data)->latency[info.direction] = info;
                };
                return e;
            }();
            bind(*node, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &events, node.get());
            if (node->proxy) {
                // Delivers the present latency as well as later changes.
                uint32_t ids[] = {SPA_PARAM_Latency};
                pw_node_subscribe_params(reinterpret_cast<pw_node*>(node->proxy), ids, 1);
            }
            // Moving the unique_ptr leaves the record at its address, so the pointer given to
            // bind() stays good.
            nodes_[id] = std::move(node);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            PortInfo p;
            p.node = propNumber(props, PW_KEY_NODE_ID);
            p.portID = propNumber(props, PW_KEY_PORT_ID);
            p.input = prop(props, PW_KEY_PORT_DIRECTION) == "in";
            p.channel = prop(props, PW_KEY_AUDIO_CHANNEL);
            ports_[id] = p;
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
            auto device = std::make_unique<DeviceRecord>();
            device->vendor = prop(props, PW_KEY_DEVICE_VENDOR_NAME);
            static const pw_device_events events = [] {
                pw_device_events e{};
                e.version = PW_VERSION_DEVICE_EVENTS;
                e.info = [](void* data, const pw_device_info* info) {
                    const std::string vendor = prop(info->props, PW_KEY_DEVICE_VENDOR_NAME);
                    // The info event may lack the vendor; the one from the announcement is then
                    // kept.
                    if (!vendor.empty())
                        static_cast<DeviceRecord*>(data)->vendor = vendor;
                };
                return e;
            }();
            bind(*device, id, PW_TYPE_INTERFACE_Device, PW_VERSION_DEVICE, &events, device.get());
            devices_[id] = std::move(device);
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 &&
                   prop(props, PW_KEY_METADATA_NAME) == "settings") {
            // The "settings" metadata carries the graph's clock values. Its events go to the
            // backend itself, as the record has no data of its own.
            settings_ = std::make_unique<ProxyRecord>();
            static const pw_metadata_events events = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = [](void* data, uint32_t subject, const char* key, const char*,
                                const char* value) {
                    static_cast<PipeWireBackend*>(data)->onSetting(subject, key, value);
                    return 0;
                };
                return e;
            }();
            bind(*settings_, id, PW_TYPE_INTERFACE_Metadata, PW_VERSION_METADATA, &events, this);
        } else {
            return;
        }
        // Sent after the bind, so the new object's first info, latency or settings arrive before
        // this round trip is answered and reconcile() sees them.
        requestSync();
    }

    void onGlobalRemove(uint32_t id) {
        if (auto it = nodes_.find(id); it != nodes_.end()) {
            if (it->second->device) {
                // I/O stops first, then the device leaves the list, then the listeners hear of it;
                // the record is erased last. A node that was never published is erased without
                // notice.
                it->second->device->vanish();
                host_->withdraw(it->second->device);
                host_->deviceListChanged();
            }
            nodes_.erase(it);
        } else if (ports_.erase(id) || devices_.erase(id)) {
            // A lost port or device changes facts rather than the list, so it waits for
            // reconcile().
            requestSync();
        }
    }

    void onSetting(uint32_t subject, const char* key, const char* value) {
        // The graph's clock settings are stored under the core's id; entries about other objects
        // are ignored.
        if (subject != PW_ID_CORE)
            return;
        const uint32_t v = value ? uint32_t(std::strtoul(value, nullptr, 10)) : 0;
        // A null key means that all settings of the subject were cleared. A null value clears one,
        // stored as 0, which factsOf() reads as not set.
        if (!key) {
            clock_ = {};
        } else if (std::strcmp(key, "clock.rate") == 0) {
            clock_.rate = v;
        } else if (std::strcmp(key, "clock.force-rate") == 0) {
            clock_.forceRate = v;
        } else if (std::strcmp(key, "clock.quantum") == 0) {
            clock_.quantum = v;
        } else if (std::strcmp(key, "clock.force-quantum") == 0) {
            clock_.forceQuantum = v;
        } else {
            return;
        }
        requestSync();
    }

    // ---- Devices ----

    NodeFacts factsOf(const NodeRecord& node) const {
        NodeFacts f;
        f.name = node.name;
        // The nick stands in for a missing description; if both are empty, describe() falls back
        // to the node's name.
        f.description = !node.description.empty() ? node.description : node.nick;
        isDeviceClass(node.mediaClass, &f.output);
        if (auto d = devices_.find(node.deviceID); d != devices_.end())
            f.vendor = d->second->vendor;
        std::vector<const PortInfo*> ports;
        for (const auto& [id, p] : ports_)
            // A sink's channels are its inputs, a source's its outputs (on a
            // virtual source those are marked as the monitor of its inputs).
            if (p.node == node.id && p.input == f.output)
                ports.push_back(&p);
        // ports_ is ordered by object id, which need not follow the channel order.
        std::sort(ports.begin(), ports.end(),
                  [](const PortInfo* a, const PortInfo* b) { return a->portID < b->portID; });
        // An unnamed port takes its place in the list as its name: after "FL", an unnamed second
        // port becomes "AUX1".
        for (const PortInfo* p : ports)
            f.positions.push_back(p->channel.empty() ? "AUX" + std::to_string(f.positions.size())
                                                     : p->channel);
        // A forced value wins over the ordinary one, and 0 counts as unset: with rate 48000 and
        // force-rate 44100 the result is 44100, with force-rate 0 it is 48000.
        f.rate = clock_.forceRate ? clock_.forceRate : clock_.rate ? clock_.rate : kDefaultRate;
        f.quantum = clock_.forceQuantum ? clock_.forceQuantum
                    : clock_.quantum    ? clock_.quantum
                                        : kDefaultQuantum;
        const spa_latency_info& l =
            node.latency[f.output ? SPA_DIRECTION_INPUT : SPA_DIRECTION_OUTPUT];
        // Adds the three parts of a latency as frames. One quantum of 1024, 32 frames and 1000000
        // ns at 48000 Hz give 1024 + 32 + 48 = 1104.
        const double frames =
            l.min_quantum * f.quantum + l.min_rate + double(l.min_ns) * f.rate / 1e9;
        // Rounds to the nearest frame; a negative sum becomes 0 before the conversion to unsigned.
        f.latency = frames > 0 ? uint32_t(frames + 0.5) : 0;
        return f;
    }

    bool excluded(const NodeRecord& node) const {
        // The name becomes the device's UID, so a node without one cannot be published. An empty
        // prefix excludes nothing.
        return node.name.empty() || (!options_.excludedNamePrefix.empty() &&
                                     node.name.rfind(options_.excludedNamePrefix, 0) == 0);
    }

    // Brings the published devices to the graph as it stands.
    void reconcile() {
        bool listChanged = false;
        for (auto& [id, node] : nodes_) {
            if (excluded(*node))
                continue;
            const NodeFacts f = factsOf(*node);
            if (f.positions.empty())
                continue; // its ports are not announced yet
            if (!node->device) {
                node->device = std::make_shared<PipeWireDevice>(connection_, f);
                host_->publish(node->device);
                listChanged = true;
            } else if (node->device->setFacts(f)) {
                // All four are reported whatever changed, since setFacts() does not say which fact
                // it was.
                const AudioObjectPropertyAddress a[] = {
                    {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
                    {kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, 0},
                    {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput, 0},
                    {kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput, 0}};
                host_->propertiesChanged(node->device->objectID(), a);
                listChanged = true;
            }
        }
        // Once, after the loop, however many nodes were new or changed.
        if (listChanged)
            host_->deviceListChanged();
        // Runs even when no device changed: the round trip may have been for the ports of a stream
        // just started.
        linkStreams();
    }

    // Port object ids of a node in one direction, in port order.
    std::vector<uint32_t> portsOf(uint32_t node, bool input) const {
        std::vector<std::pair<uint32_t, uint32_t>> found; // port id, object id
        for (const auto& [id, p] : ports_)
            if (p.node == node && p.input == input)
                found.emplace_back(p.portID, id);
        // Sorts by port number, then keeps the object ids: ports (1, 58) and (0, 61) give 61, 58.
        std::sort(found.begin(), found.end());
        std::vector<uint32_t> ids;
        for (const auto& [portID, id] : found)
            ids.push_back(id);
        return ids;
    }

    // Links every started stream whose ports have all appeared.
    void linkStreams() {
        for (auto& [id, node] : nodes_) {
            PipeWireDevice* d = node->device.get();
            if (!d || d->linked() || d->streamNode() == SPA_ID_INVALID)
                continue;
            // For playback these are the sink's inputs and the stream's outputs, for capture the
            // source's outputs and the stream's inputs.
            const auto nodePorts = portsOf(id, d->isOutput());
            const auto streamPorts = portsOf(d->streamNode(), !d->isOutput());
            // Waits for complete sets on both sides. Linking a partial set would make linked()
            // true and the remaining channels would never be joined.
            if (nodePorts.size() == d->channelCount() && streamPorts.size() == d->channelCount() &&
                !nodePorts.empty())
                d->link(id, nodePorts, streamPorts);
        }
    }

    struct Clock {
        // 0 means not set.
        uint32_t rate = 0, forceRate = 0, quantum = 0, forceQuantum = 0;
    };

    const PipeWireOptions options_;
    std::shared_ptr<Connection> connection_;
    Host* host_ = nullptr;

    // Loop thread (or attach and detach), under the lock.
    spa_source* timer_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{}, registryListener_{};
    int pendingSync_ = 0;
    bool listed_ = false, lost_ = false;
    // These three maps are keyed by the object ids the registry announces.
    std::map<uint32_t, std::unique_ptr<NodeRecord>> nodes_;
    std::map<uint32_t, std::unique_ptr<DeviceRecord>> devices_;
    std::map<uint32_t, PortInfo> ports_;
    std::unique_ptr<ProxyRecord> settings_;
    Clock clock_;
};

} // namespace

std::unique_ptr<Backend> makePipeWireBackend(PipeWireOptions options) {
    return std::make_unique<PipeWireBackend>(std::move(options));
}

bool pipeWireAnswers() {
    pw_init(nullptr, nullptr);
    // This loop is never run. The answer rests on whether a connection can be opened, so the probe
    // does not wait for the graph.
    pw_loop* loop = pw_loop_new(nullptr);
    pw_context* context = pw_context_new(loop, nullptr, 0);
    pw_core* core = context ? pw_context_connect(context, nullptr, 0) : nullptr;
    const bool answers = core != nullptr;
    if (core)
        pw_core_disconnect(core);
    if (context)
        pw_context_destroy(context);
    pw_loop_destroy(loop);
    return answers;
}

std::unique_ptr<Backend> makeMachineBackend(std::string* why) {
    const char* simConfig = std::getenv("KP_HAL_SIM_CONFIG");
    auto say = [&](const char* text) {
        if (why)
            *why = text;
    };
    // A variable that is set but empty counts as unset.
    if (simConfig && *simConfig) {
        say("simulated devices from KP_HAL_SIM_CONFIG");
        return makeDefaultBackend();
    }
    // The probe's connection is closed again before the backend opens its own in attach(). If the
    // daemon goes away in between, the backend keeps retrying; it does not fall back to simulated
    // devices.
    if (pipeWireAnswers()) {
        say("the machine's devices through PipeWire");
        return makePipeWireBackend();
    }
    say("no PipeWire daemon answers: simulated devices");
    return makeDefaultBackend();
}

} // namespace kp::hal
