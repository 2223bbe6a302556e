#include "kp_audiohost_pipewire.h"
#include "kp_rt.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <vector>

namespace audiohost {
namespace {

// Channel positions as programs expect them: a stereo pair for two
// channels, numbered auxiliary channels otherwise.
void setPositions(spa_audio_info_raw& info) {
    if (info.channels == 2) {
        info.position[0] = SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        return;
    }
    for (uint32_t i = 0; i < info.channels; ++i)
        info.position[i] = SPA_AUDIO_CHANNEL_AUX0 + i;
}

// The nodes' process callbacks run on the context's data thread, which only
// PipeWire's real-time client configuration makes real-time (as its own
// players have it); at normal priority a busy machine wakes it late by more
// than a small quantum. Not where real-time scheduling is switched off.
pw_properties* realtimeConfig() {
    return kp_rt_realtime_enabled()
               ? pw_properties_new(PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr)
               : nullptr;
}

// Where in a graph cycle a card's playback reaches the card, as a share of
// the cycle after its start. The application reads the card once a cycle
// too, from its own node, early in the cycle: nothing in the graph orders the
// two nodes (they share no link), and a card written at the start of a cycle
// would land before that read in some cycles and after it in others. Each
// change of that order moves the fill the application's drift control sees
// by a whole cycle while no frame waits any longer, and the control then
// bends the pitch until the path's latency has moved by that cycle. Written
// half a cycle in, the card lands after the read, cycle after cycle.
constexpr uint64_t kPlayPhasePercent = 50;
// In a short cycle the read comes late, on a busy machine, by about half the
// cycle itself, so that no place in the cycle stays clear of it; there the
// card is played at once, right after the program's own node, which has kept
// its order with the read better (measured at a 256-frame quantum: it held
// still in two runs of three, half a cycle in it moved in every run).
constexpr uint64_t kShortestPhaseNs = 5000000;

// One node of a card: a stream whose process callback runs the card's
// cycle for the node's direction through an outside-clock client. A sink
// node keeps its cycle's frames and plays them into the card from a timer
// on the same data thread, at its place in the cycle.
struct CardNode {
    pw_stream* stream = nullptr;
    spa_hook listener{};
    AudioHost::ExternalClient* client = nullptr;
    bool sink = true; // programs play into it; else programs record from it
    uint32_t channels = 0;
    uint32_t rate = 48000;
    pw_loop* dataLoop = nullptr;
    spa_source* timer = nullptr; // sink nodes; made and destroyed on the data thread
    std::vector<float> held;     // a cycle's frames not yet played into the card
    uint32_t heldFrames = 0;
    uint64_t heldTime = 0; // the graph's time of their cycle

    // The graph's time of the running cycle (its driver's clock), or 0.
    uint64_t cycleTime() const {
        pw_time t{};
        return pw_stream_get_time_n(stream, &t, sizeof t) == 0 && t.now > 0 ? uint64_t(t.now) : 0;
    }

    // PipeWire's data thread: no locks, no allocation, no logging.
    void process() {
        pw_buffer* b = pw_stream_dequeue_buffer(stream);
        if (!b)
            return;
        spa_data& d = b->buffer->datas[0];
        const uint32_t stride = uint32_t(sizeof(float)) * channels;
        if (d.data && stride) {
            if (sink) {
                const uint32_t offset = std::min(d.chunk->offset, d.maxsize);
                const uint32_t frames = std::min(d.chunk->size, d.maxsize - offset) / stride;
                hold(reinterpret_cast<float*>(static_cast<uint8_t*>(d.data) + offset), frames);
            } else {
                uint32_t frames = d.maxsize / stride;
                if (b->requested)
                    frames = std::min<uint32_t>(frames, uint32_t(b->requested));
                AudioHost::runExternalCycle(client, static_cast<float*>(d.data), frames,
                                            cycleTime());
                d.chunk->offset = 0;
                d.chunk->stride = int32_t(stride);
                d.chunk->size = frames * stride;
            }
        }
        pw_stream_queue_buffer(stream, b);
    }

    // Keeps the cycle's frames and sets the timer to the cycle's start plus
    // the playback phase; plays them at once when the cycle's start is not
    // known, the cycle is short, the time has passed, the timer is missing or
    // the cycle is longer than what is kept.
    // The frames go into the card stamped with their cycle's time, wherever
    // in the cycle they are played.
    void hold(float* frames, uint32_t count) {
        playHeld(); // a cycle whose timer has not fired yet goes first
        const uint64_t start = cycleTime();
        if (count > held.size() / channels) {
            AudioHost::runExternalCycle(client, frames, count, start);
            return;
        }
        std::copy_n(frames, size_t(count) * channels, held.begin());
        heldFrames = count;
        heldTime = start;
        const bool known = start > 0;
        const uint64_t phase = uint64_t(count) * 1000000000ull * kPlayPhasePercent / 100 / rate;
        const uint64_t at = start + phase;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const uint64_t nowNs = uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
        if (!timer || !known || phase < kShortestPhaseNs || at <= nowNs) {
            playHeld();
            return;
        }
        timespec value{time_t(at / 1000000000ull), long(at % 1000000000ull)};
        pw_loop_update_timer(dataLoop, timer, &value, nullptr, true);
    }

    void playHeld() {
        if (heldFrames == 0)
            return;
        AudioHost::runExternalCycle(client, held.data(), heldFrames, heldTime);
        heldFrames = 0;
    }

    // Data thread, through pw_loop_invoke.
    static int makeTimer(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
        auto* node = static_cast<CardNode*>(data);
        node->timer = pw_loop_add_timer(
            node->dataLoop, [](void* n, uint64_t) { static_cast<CardNode*>(n)->playHeld(); }, node);
        return 0;
    }
    static int dropTimer(spa_loop*, bool, uint32_t, const void*, size_t, void* data) {
        auto* node = static_cast<CardNode*>(data);
        if (node->timer)
            pw_loop_destroy_source(node->dataLoop, node->timer);
        node->timer = nullptr;
        node->heldFrames = 0;
        return 0;
    }
};

} // namespace

struct PipeWireCards::Impl {
    AudioHost& host;
    std::function<void(const std::string&)> log;
    pw_thread_loop* loop = nullptr;
    pw_context* context = nullptr;
    pw_core* core = nullptr; // under the loop's lock
    spa_hook coreListener{};
    std::atomic<bool> lost{false};
    std::vector<std::unique_ptr<CardNode>> nodes;
    std::chrono::steady_clock::time_point lastAttempt{};
    bool reportedAbsent = false;

    Impl(AudioHost& h, std::function<void(const std::string&)> l) : host(h), log(std::move(l)) {
        pw_init(nullptr, nullptr);
        loop = pw_thread_loop_new("kp-audiohost-pipewire", nullptr);
        context = pw_context_new(pw_thread_loop_get_loop(loop), realtimeConfig(), 0);
        if (!context) // a PipeWire without the real-time configuration
            context = pw_context_new(pw_thread_loop_get_loop(loop), nullptr, 0);
        pw_thread_loop_start(loop);
    }

    ~Impl() {
        disconnect();
        pw_thread_loop_stop(loop);
        pw_context_destroy(context);
        pw_thread_loop_destroy(loop);
    }

    bool connect() {
        pw_thread_loop_lock(loop);
        core = pw_context_connect(context, nullptr, 0);
        if (core) {
            static const pw_core_events events = [] {
                pw_core_events e{};
                e.version = PW_VERSION_CORE_EVENTS;
                e.error = [](void* data, uint32_t id, int, int res, const char*) {
                    if (id == PW_ID_CORE && res == -EPIPE)
                        static_cast<Impl*>(data)->lost.store(true);
                };
                return e;
            }();
            pw_core_add_listener(core, &coreListener, &events, this);
            for (const DeviceInfo& card : host.devices()) {
                addNode(card, true);
                addNode(card, false);
            }
        }
        pw_thread_loop_unlock(loop);
        return core != nullptr;
    }

    // Under the loop's lock.
    void addNode(const DeviceInfo& card, bool sink) {
        const uint32_t channels = sink ? card.outputChannels : card.inputChannels;
        if (channels == 0 || channels > SPA_AUDIO_MAX_CHANNELS)
            return;
        std::string error;
        auto node = std::make_unique<CardNode>();
        node->sink = sink;
        node->channels = channels;
        node->rate = uint32_t(card.nominalRate > 0 ? card.nominalRate : 48000);
        if (sink) {
            node->held.assign(size_t(kMaxBufferFrames) * channels, 0.0f);
            node->dataLoop = pw_data_loop_get_loop(pw_context_get_data_loop(context));
        }
        node->client = host.addExternalClient(
            card.uid, sink ? ClientDirection::Play : ClientDirection::Record, &error);
        if (!node->client) {
            log("PipeWire: card " + card.uid + " has no " + (sink ? "sink" : "source") +
                " node: " + error);
            return;
        }
        const std::string name = sink ? card.uid : card.uid + ".source";
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex", PW_KEY_MEDIA_CLASS,
            sink ? "Audio/Sink" : "Audio/Source", PW_KEY_NODE_NAME, name.c_str(),
            PW_KEY_NODE_DESCRIPTION, card.name.c_str(), PW_KEY_DEVICE_VENDOR_NAME,
            card.manufacturer.c_str(),
            // The card's ring clients are served by these cycles, so the
            // nodes run whether or not a program is linked to them.
            PW_KEY_NODE_ALWAYS_PROCESS, "true", PW_KEY_NODE_WANT_DRIVER, "true", nullptr);
        node->stream = pw_stream_new(core, name.c_str(), props);
        if (!node->stream) {
            host.removeExternalClient(node->client);
            return;
        }
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.process = [](void* data) { static_cast<CardNode*>(data)->process(); };
            return e;
        }();
        pw_stream_add_listener(node->stream, &node->listener, &events, node.get());
        spa_audio_info_raw info{};
        info.format = SPA_AUDIO_FORMAT_F32;
        info.rate = node->rate;
        info.channels = channels;
        setPositions(info);
        uint8_t storage[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, storage, sizeof storage);
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        if (pw_stream_connect(
                node->stream, sink ? PW_DIRECTION_INPUT : PW_DIRECTION_OUTPUT, PW_ID_ANY,
                pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), params,
                1) < 0) {
            spa_hook_remove(&node->listener);
            pw_stream_destroy(node->stream);
            host.removeExternalClient(node->client);
            return;
        }
        if (sink) // from here on, a cycle waits for its place in the cycle
            pw_loop_invoke(node->dataLoop, &CardNode::makeTimer, 0, nullptr, 0, true, node.get());
        nodes.push_back(std::move(node));
    }

    // Nodes out of the graph first (after which no process callback runs),
    // then the cards back on the host's clock.
    void disconnect() {
        pw_thread_loop_lock(loop);
        for (auto& node : nodes) {
            spa_hook_remove(&node->listener);
            pw_stream_destroy(node->stream);
            node->stream = nullptr;
        }
        if (core) {
            spa_hook_remove(&coreListener);
            pw_core_disconnect(core);
            core = nullptr;
        }
        pw_thread_loop_unlock(loop);
        for (auto& node : nodes) {
            if (node->timer)
                pw_loop_invoke(node->dataLoop, &CardNode::dropTimer, 0, nullptr, 0, true,
                               node.get());
            host.removeExternalClient(node->client);
        }
        nodes.clear();
        lost.store(false);
    }
};

PipeWireCards::PipeWireCards(AudioHost& host, std::function<void(const std::string&)> log)
    : impl_(std::make_unique<Impl>(host, std::move(log))) {}

PipeWireCards::~PipeWireCards() = default;

bool PipeWireCards::connected() const {
    return impl_->core != nullptr;
}

void PipeWireCards::poll() {
    Impl& i = *impl_;
    if (i.lost.load()) {
        i.disconnect();
        i.log("PipeWire went away: the cards run on the host's clock");
    }
    if (i.core)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - i.lastAttempt < std::chrono::seconds(1))
        return;
    i.lastAttempt = now;
    if (i.connect()) {
        i.log("PipeWire answers: " + std::to_string(i.nodes.size()) +
              " card nodes in its graph, on its clock");
        i.reportedAbsent = false;
    } else if (!i.reportedAbsent) {
        i.log("no PipeWire daemon answers: the cards run on the host's clock");
        i.reportedAbsent = true;
    }
}

} // namespace audiohost
