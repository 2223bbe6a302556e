/*
 * Captures the sound of single applications from PipeWire. PipeWireConnection mirrors the daemon's
 * nodes and clients on its loop thread; from that mirror the provider lists applications and the
 * streams find their targets. A PipeWireAppStream links one capture stream to each playback stream
 * of its application, adds them up in a StreamMixer and delivers the result through the base
 * class. The shared state is guarded by the loop's lock, which the loop thread holds during
 * callbacks. A change in the application's playback streams or a lost connection ends the capture
 * through the delegate.
 */
#include "kp_pipewire_provider.h"

#include "audio_output_stream.h"

#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unistd.h>

namespace sc {

namespace {

constexpr const char* kPipeWireErrorDomain = "com.zorvane.kelpaminter.pipewire";
// Capture streams of one application may drift apart by this much before a
// stalled one counts as silent (0.2 s at 48000 Hz).
constexpr uint32_t kMaxMixSkewFrames = 9600;

using Props = std::map<std::string, std::string>;

// Copies the strings, since PipeWire's dictionary is only valid during the callback that hands it
// over. A null dictionary gives an empty map, and a key without a value is kept as an empty
// string, which the lookups treat like a missing key.
Props toProps(const spa_dict* dict) {
    Props props;
    if (dict) {
        const spa_dict_item* item;
        spa_dict_for_each(item, dict) {
            props[item->key] = item->value ? item->value : "";
        }
    }
    return props;
}

std::string lookup(const Props& props, const char* key) {
    const auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

// The first non-empty value of `key` in the stream's own properties, then
// its client's.
std::string lookup(const Props& node, const Props* client, const char* key) {
    std::string value = lookup(node, key);
    if (value.empty() && client) {
        value = lookup(*client, key);
    }
    return value;
}

pid_t pidOf(const std::string& text) {
    return text.empty() ? 0 : static_cast<pid_t>(std::strtol(text.c_str(), nullptr, 10));
}

NSError pipeWireError(long code, const std::string& text) {
    return NSError{kPipeWireErrorDomain, code, text};
}

void initPipeWireOnce() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

// The application a playback stream belongs to.
struct AppIdentity {
    std::string bundleId;
    std::string name;
    pid_t pid = 0;
};

struct PlaybackNode {
    uint32_t id = 0;
    std::string serial;
    AppIdentity app;
};

// Told on the loop thread when playback streams come or go.
class PlaybackObserver {
  public:
    virtual ~PlaybackObserver() = default;
    virtual void playbackChanged(const PlaybackNode& node, bool added) = 0;
    virtual void connectionLost() = 0;
};

} // namespace

// ---- The connection ------------------------------------------------------------------

// One connection to the daemon, with its own loop thread. It keeps the full
// properties of every node and client (bound proxies), since the registry
// announces only a few of them. All state lives on the loop thread; other
// threads take the loop's lock (LoopLock) to read it.
class PipeWireConnection {
  public:
    static std::shared_ptr<PipeWireConnection> open(std::chrono::milliseconds timeout) {
        std::shared_ptr<PipeWireConnection> c(new PipeWireConnection);
        return c->connect(timeout) ? c : nullptr;
    }

    ~PipeWireConnection() {
        if (!loop_) {
            return;
        }
        // The loop thread is stopped first: after that no callback can touch the state, so the
        // rest needs no lock. The stop waits for that thread, so the destructor must run neither
        // on it nor under the loop's lock. The rest goes in reverse order of creation, as proxies
        // need the core and the core needs the context.
        pw_thread_loop_stop(loop_);
        objects_.clear();
        if (registry_) {
            spa_hook_remove(&registryListener_);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        }
        if (core_) {
            spa_hook_remove(&coreListener_);
            pw_core_disconnect(core_);
        }
        if (context_) {
            pw_context_destroy(context_);
        }
        pw_thread_loop_destroy(loop_);
    }

    class LoopLock {
      public:
        // The lock is recursive: code called from a callback, where the loop thread already holds
        // it, can take it again.
        explicit LoopLock(PipeWireConnection& c) : loop_(c.loop_) { pw_thread_loop_lock(loop_); }
        ~LoopLock() { pw_thread_loop_unlock(loop_); }
        LoopLock(const LoopLock&) = delete;
        LoopLock& operator=(const LoopLock&) = delete;

      private:
        pw_thread_loop* loop_;
    };

    bool alive() const { return !broken_.load(std::memory_order_acquire); }
    // Under the lock.
    pw_core* core() const { return core_; }

    // Under the lock: every playback stream of another process whose
    // application can be named, in the order of their ids.
    std::vector<PlaybackNode> playbackNodes() const {
        std::vector<PlaybackNode> nodes;
        for (const auto& [id, object] : objects_) {
            if (object->isNode && isPlayback(*object)) {
                PlaybackNode node{id, lookup(object->props, PW_KEY_OBJECT_SERIAL),
                                  identityOf(*object)};
                // Leaves out this process's own playback. An unknown pid is 0 and so differs from
                // getpid, which keeps such a node in the list as long as its bundleId is known.
                if (!node.app.bundleId.empty() && node.app.pid != getpid()) {
                    nodes.push_back(std::move(node));
                }
            }
        }
        return nodes;
    }

    // Under the lock: whether a client of another process is visible.
    bool seesOtherProcesses() const {
        const pid_t own = getpid();
        return std::any_of(objects_.begin(), objects_.end(), [own](const auto& entry) {
            const BoundObject& o = *entry.second;
            return !o.isNode && o.infoSeen && clientPid(o.props) != own;
        });
    }

    // Under the lock.
    void addObserver(PlaybackObserver* o) { observers_.insert(o); }
    void removeObserver(PlaybackObserver* o) { observers_.erase(o); }

  private:
    struct BoundObject {
        PipeWireConnection* owner = nullptr;
        uint32_t id = 0;
        bool isNode = false;
        bool infoSeen = false;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
        Props props;

        ~BoundObject() {
            if (proxy) {
                // The hook is linked into a list inside the proxy, so it has to come out before
                // the proxy is destroyed. A null proxy means the bind failed and no listener was
                // added.
                spa_hook_remove(&listener);
                pw_proxy_destroy(proxy);
            }
        }
    };

    PipeWireConnection() = default;

    static bool isPlayback(const BoundObject& o) {
        return o.infoSeen && lookup(o.props, PW_KEY_MEDIA_CLASS) == "Stream/Output/Audio";
    }

    static pid_t clientPid(const Props& props) {
        const pid_t declared = pidOf(lookup(props, PW_KEY_APP_PROCESS_ID));
        return declared != 0 ? declared : pidOf(lookup(props, PW_KEY_SEC_PID));
    }

    const Props* clientOf(const BoundObject& node) const {
        // A node without a client id parses as 0, the id PipeWire gives to the core. objects_
        // holds just nodes and clients, so the search finds nothing and the result is null.
        const auto it = objects_.find(static_cast<uint32_t>(
            std::strtoul(lookup(node.props, PW_KEY_CLIENT_ID).c_str(), nullptr, 10)));
        return it != objects_.end() && !it->second->isNode ? &it->second->props : nullptr;
    }

    // Each value is looked up on the node first and then on its client. The identifier falls back
    // from the application id to the binary's name: without an id, a binary property of "player"
    // gives the bundleId "player". If both are missing it stays empty, and playbackNodes leaves
    // the node out.
    AppIdentity identityOf(const BoundObject& node) const {
        const Props* client = clientOf(node);
        AppIdentity app;
        app.bundleId = lookup(node.props, client, PW_KEY_APP_ID);
        if (app.bundleId.empty()) {
            app.bundleId = lookup(node.props, client, PW_KEY_APP_PROCESS_BINARY);
        }
        app.name = lookup(node.props, client, PW_KEY_APP_NAME);
        app.pid = pidOf(lookup(node.props, PW_KEY_APP_PROCESS_ID));
        if (app.pid == 0 && client) {
            app.pid = clientPid(*client);
        }
        return app;
    }

    bool connect(std::chrono::milliseconds timeout) {
        initPipeWireOnce();
        loop_ = pw_thread_loop_new("kp-capture", nullptr);
        if (!loop_) {
            return false;
        }
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        if (!context_ || pw_thread_loop_start(loop_) != 0) {
            return false;
        }
        // The loop thread already runs, so the lock is needed from here on. It also holds events
        // back until roundTrip waits, by which time the listeners are in place and no global is
        // missed.
        LoopLock lock(*this);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            return false;
        }
        pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
        registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
        pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents, this);
        // The first round trip brings every global (and binds them); the
        // second, every bound object's properties.
        return roundTrip(timeout) && roundTrip(timeout);
    }

    // Under the lock.
    bool roundTrip(std::chrono::milliseconds timeout) {
        // One absolute deadline for the whole wait, so wake-ups for other reasons do not prolong
        // it. With its two round trips, connect can take up to twice the timeout.
        timespec deadline{};
        pw_thread_loop_get_time(
            loop_, &deadline,
            std::chrono::duration_cast<std::chrono::nanoseconds>(timeout).count());
        // The daemon answers requests in order, so the reply to this sync shows that the events of
        // earlier requests have arrived. onDone cannot run before the wait below releases the
        // lock, so it compares against the new pendingSeq_.
        pendingSeq_ = pw_core_sync(core_, PW_ID_CORE, pendingSeq_);
        while (doneSeq_ != pendingSeq_ && alive()) {
            if (pw_thread_loop_timed_wait_full(loop_, &deadline) != 0) {
                return false;
            }
        }
        return alive();
    }

    void onDone(uint32_t id, int seq) {
        if (id == PW_ID_CORE && seq == pendingSeq_) {
            doneSeq_ = seq;
            pw_thread_loop_signal(loop_, false);
        }
    }

    void onError(uint32_t id, int res) {
        if (id != PW_ID_CORE || res != -EPIPE) {
            return; // an error of one object (a capture stream reports its own)
        }
        broken_.store(true, std::memory_order_release);
        // connectionLost can lead to removeObserver, which changes observers_, so a copy is
        // walked.
        const std::set<PlaybackObserver*> observers = observers_;
        for (PlaybackObserver* o : observers) {
            o->connectionLost();
        }
        // Wakes a waiting roundTrip, which then sees alive() false and gives up at once instead of
        // sitting out its timeout.
        pw_thread_loop_signal(loop_, false);
    }

    void onGlobal(uint32_t id, const char* type, uint32_t version) {
        const bool node = std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0;
        const bool client = std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0;
        if (!node && !client) {
            return;
        }
        auto object = std::make_unique<BoundObject>();
        object->owner = this;
        object->id = id;
        object->isNode = node;
        // Binding makes the daemon send the object's info events, which carry the full properties.
        // The version asked for is the lower of the daemon's and the one these headers know, so
        // neither side has to handle an interface newer than its own.
        object->proxy = static_cast<pw_proxy*>(pw_registry_bind(
            registry_, id, type,
            std::min<uint32_t>(version, node ? PW_VERSION_NODE : PW_VERSION_CLIENT), 0));
        if (!object->proxy) {
            return;
        }
        if (node) {
            pw_node_add_listener(reinterpret_cast<pw_node*>(object->proxy), &object->listener,
                                 &kNodeEvents, object.get());
        } else {
            pw_client_add_listener(reinterpret_cast<pw_client*>(object->proxy), &object->listener,
                                   &kClientEvents, object.get());
        }
        // The listener keeps a raw pointer to the object, which stays valid because the map owns
        // it through a unique_ptr. Info events are dispatched on the loop thread, which is busy
        // with this callback, so none arrives before the object is stored.
        objects_[id] = std::move(object);
    }

    void onGlobalRemove(uint32_t id) {
        const auto it = objects_.find(id);
        if (it == objects_.end()) {
            return;
        }
        std::unique_ptr<BoundObject> gone = std::move(it->second);
        if (gone->isNode && isPlayback(*gone)) {
            const PlaybackNode node{id, lookup(gone->props, PW_KEY_OBJECT_SERIAL),
                                    identityOf(*gone)};
            // Erased before the notice goes out, so an observer that asks for playbackNodes no
            // longer finds it; the identity was read above, while the object was at hand.
            objects_.erase(it);
            notify(node, false);
        } else {
            objects_.erase(it);
        }
    }

    void onInfo(BoundObject& object, const spa_dict* props) {
        // Taken before the properties change, so that the notice goes out just when a node turns
        // into a playback stream and not again on later property updates.
        const bool wasPlayback = object.isNode && isPlayback(object);
        if (props) {
            object.props = toProps(props);
        }
        object.infoSeen = true;
        if (object.isNode && !wasPlayback && isPlayback(object)) {
            notify(PlaybackNode{object.id, lookup(object.props, PW_KEY_OBJECT_SERIAL),
                                identityOf(object)},
                   true);
        }
    }

    void notify(const PlaybackNode& node, bool added) {
        const std::set<PlaybackObserver*> observers = observers_;
        for (PlaybackObserver* o : observers) {
            // An earlier observer's callback may have removed this one, and perhaps destroyed it,
            // so the pointer from the copy is used only while it is still registered.
            if (observers_.count(o)) {
                o->playbackChanged(node, added);
            }
        }
    }

    static const pw_core_events kCoreEvents;
    static const pw_registry_events kRegistryEvents;
    static const pw_node_events kNodeEvents;
    static const pw_client_events kClientEvents;

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_registry* registry_ = nullptr;
    spa_hook coreListener_{}, registryListener_{};
    int pendingSeq_ = 0, doneSeq_ = -1;
    std::atomic<bool> broken_{false};
    std::map<uint32_t, std::unique_ptr<BoundObject>> objects_;
    // Not owned: an observer must remove itself before it is destroyed, as PipeWireAppStream does
    // in halt.
    std::set<PlaybackObserver*> observers_;
};

const pw_core_events PipeWireConnection::kCoreEvents = [] {
    // The zeroed table leaves unused callbacks null, and PipeWire skips those. The data pointer is
    // the one given when the listener was added: the connection for core and registry events, the
    // BoundObject for nodes and clients.
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.done = [](void* data, uint32_t id, int seq) {
        static_cast<PipeWireConnection*>(data)->onDone(id, seq);
    };
    e.error = [](void* data, uint32_t id, int, int res, const char*) {
        static_cast<PipeWireConnection*>(data)->onError(id, res);
    };
    return e;
}();

const pw_registry_events PipeWireConnection::kRegistryEvents = [] {
    pw_registry_events e{};
    e.version = PW_VERSION_REGISTRY_EVENTS;
    e.global = [](void* data, uint32_t id, uint32_t, const char* type, uint32_t version,
                  const spa_dict*) {
        static_cast<PipeWireConnection*>(data)->onGlobal(id, type, version);
    };
    e.global_remove = [](void* data, uint32_t id) {
        static_cast<PipeWireConnection*>(data)->onGlobalRemove(id);
    };
    return e;
}();

const pw_node_events PipeWireConnection::kNodeEvents = [] {
    pw_node_events e{};
    e.version = PW_VERSION_NODE_EVENTS;
    e.info = [](void* data, const pw_node_info* info) {
        auto* object = static_cast<BoundObject*>(data);
        // Info events can report other changes too. Without this flag onInfo gets null and keeps
        // the properties it has.
        const bool propsChanged = info->change_mask & PW_NODE_CHANGE_MASK_PROPS;
        object->owner->onInfo(*object, propsChanged ? info->props : nullptr);
    };
    return e;
}();

const pw_client_events PipeWireConnection::kClientEvents = [] {
    pw_client_events e{};
    e.version = PW_VERSION_CLIENT_EVENTS;
    e.info = [](void* data, const pw_client_info* info) {
        auto* object = static_cast<BoundObject*>(data);
        const bool propsChanged = info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS;
        object->owner->onInfo(*object, propsChanged ? info->props : nullptr);
    };
    return e;
}();

bool pipeWireDaemonAnswers(std::chrono::milliseconds timeout) {
    return PipeWireConnection::open(timeout) != nullptr;
}

// ---- StreamMixer -------------------------------------------------------------------------

StreamMixer::StreamMixer(size_t sources, uint32_t maxSkewFrames)
    : maxSkew_(maxSkewFrames), written_(sources, 0) {}

// Positions are frame counts since the start: written_ says how far a source has come, emitted_
// how much has left, and pending_ holds the stereo sum from emitted_ on. Frames leave once each
// source has reached them. With two sources, 480 frames from the first leave ready at 0 and
// nothing comes out; when the second adds 480, ready becomes 480 and the 480 mixed frames are
// appended to out.
void StreamMixer::add(size_t source, const float* left, const float* right, uint32_t frames,
                      std::vector<float>& out) {
    if (source >= written_.size()) {
        return;
    }
    const uint64_t start = std::max(written_[source], emitted_);
    const size_t offset = static_cast<size_t>(start - emitted_);
    if (pending_.size() < (offset + frames) * 2) {
        // New room is zeroed because the sources are added into it. The sum is not limited and may
        // exceed full scale.
        pending_.resize((offset + frames) * 2, 0.0f);
    }
    for (uint32_t f = 0; f < frames; ++f) {
        pending_[(offset + f) * 2] += left[f];
        pending_[(offset + f) * 2 + 1] += right[f];
    }
    written_[source] = start + frames;

    const uint64_t lead = *std::max_element(written_.begin(), written_.end());
    // The test avoids wrapping below zero in unsigned arithmetic. With a limit of 9600, a source
    // at 10080 gives a floor of 480, so a second one stuck at 0 is moved up to 480 and the first
    // 480 frames can leave. When it resumes, its frames are placed from that raised position.
    const uint64_t floor = lead > maxSkew_ ? lead - maxSkew_ : 0;
    uint64_t ready = lead;
    for (uint64_t& w : written_) {
        w = std::max(w, floor); // a stalled source counts as silent up to here
        ready = std::min(ready, w);
    }
    if (ready <= emitted_) {
        return;
    }
    const size_t complete = static_cast<size_t>(ready - emitted_) * 2;
    out.insert(out.end(), pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(complete));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<ptrdiff_t>(complete));
    emitted_ = ready;
}

// ---- Streams ----------------------------------------------------------------------------

namespace {

class PipeWireAppStream;

// One capture stream linked to one playback stream.
struct CaptureTap {
    PipeWireAppStream* owner = nullptr;
    size_t index = 0;
    uint32_t targetId = 0; // the playback stream's node
    pw_stream* stream = nullptr;
    spa_hook listener{};
};

// The number of taps and mixer sources is fixed in begin, which is why a playback stream that
// comes or goes ends the capture instead of joining it. After such a failure the taps remain and a
// start is refused until stopCapture clears them; the next start then picks up the streams present
// at that time.
class PipeWireAppStream : public AudioOutputStream, public PlaybackObserver {
  public:
    PipeWireAppStream(std::shared_ptr<PipeWireConnection> connection, SCContentFilter filter,
                      SCStreamConfiguration configuration, std::weak_ptr<SCStreamDelegate> delegate)
        : AudioOutputStream(kPipeWireErrorDomain), connection_(std::move(connection)),
          filter_(std::move(filter)), configuration_(configuration), delegate_(std::move(delegate)),
          channels_(configuration.channelCount == 1 ? 1 : 2),
          rate_(configuration.sampleRate > 0 ? static_cast<uint32_t>(configuration.sampleRate)
                                             : 48000) {}

    ~PipeWireAppStream() override { halt(); }

    // Loop thread.
    void playbackChanged(const PlaybackNode& node, bool) override {
        // A stream that ends after its client may no longer name its
        // application: it is known by its id.
        const bool target = std::any_of(taps_.begin(), taps_.end(),
                                        [&](const auto& tap) { return tap->targetId == node.id; });
        if (target || node.app.bundleId == bundleId()) {
            fail(pipeWireError(5, "The application's playback streams changed."));
        }
    }
    void connectionLost() override { fail(pipeWireError(6, "PipeWire went away.")); }

  private:
    const std::string& bundleId() const {
        static const std::string none;
        return filter_.window.owningApplication ? filter_.window.owningApplication->bundleIdentifier
                                                : none;
    }

    std::optional<NSError> begin() override {
        if (!configuration_.capturesAudio || !hasAudioOutput()) {
            return pipeWireError(3, "The stream captures no audio.");
        }
        // Held from listing the targets to registering as observer, so no playback stream can come
        // or go unnoticed in between.
        PipeWireConnection::LoopLock lock(*connection_);
        if (!taps_.empty()) {
            return pipeWireError(2, "The stream is already running.");
        }
        if (!connection_->alive()) {
            return pipeWireError(6, "PipeWire went away.");
        }
        std::vector<PlaybackNode> targets;
        for (PlaybackNode& node : connection_->playbackNodes()) {
            if (node.app.bundleId == bundleId()) {
                targets.push_back(std::move(node));
            }
        }
        if (targets.empty()) {
            return pipeWireError(4, "The application is no longer playing.");
        }
        mixer_ = std::make_unique<StreamMixer>(targets.size(), kMaxMixSkewFrames);
        stopped_ = false;
        for (const PlaybackNode& target : targets) {
            if (!addTap(target)) {
                destroyTaps();
                return pipeWireError(7, "The capture stream could not be connected.");
            }
        }
        connection_->addObserver(this);
        return std::nullopt;
    }

    // Under the loop lock.
    bool addTap(const PlaybackNode& target) {
        auto tap = std::make_unique<CaptureTap>();
        tap->owner = this;
        tap->index = taps_.size();
        tap->targetId = target.id;
        // The target is named by its serial. The don't-reconnect property keeps the session
        // manager from linking the capture to some other source when the target goes.
        pw_properties* props = pw_properties_new(
            PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE,
            "Production", PW_KEY_TARGET_OBJECT, target.serial.c_str(), PW_KEY_STREAM_CAPTURE_SINK,
            "false", PW_KEY_NODE_DONT_RECONNECT, "true", nullptr);
        pw_properties_setf(props, PW_KEY_NODE_NAME, "kp-capture-%u", target.id);
        // Takes over props, also when it fails, so they are not freed here.
        tap->stream = pw_stream_new(connection_->core(), "Zorvane Kelpaminter capture", props);
        if (!tap->stream) {
            return false;
        }
        pw_stream_add_listener(tap->stream, &tap->listener, &kTapEvents, tap.get());
        uint8_t buffer[1024];
        spa_pod_builder builder{};
        spa_pod_builder_init(&builder, buffer, sizeof(buffer));
        spa_audio_info_raw info{};
        // Planar float at one rate is the only format offered, so the taps reach the mixer with
        // matching frames and with one data block per channel, as onProcess expects. PipeWire
        // converts where the playback stream differs.
        info.format = SPA_AUDIO_FORMAT_F32P;
        info.rate = rate_;
        info.channels = channels_;
        info.position[0] = channels_ == 1 ? SPA_AUDIO_CHANNEL_MONO : SPA_AUDIO_CHANNEL_FL;
        info.position[1] = SPA_AUDIO_CHANNEL_FR;
        const spa_pod* params[1] = {
            spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
        // MAP_BUFFERS makes the sample memory readable through datas[].data. Without the real-time
        // flag the process callback runs on the loop thread, which is why onProcess can use the
        // mixer without a lock of its own.
        const auto flags =
            static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
        CaptureTap* raw = tap.get();
        // Stored before connecting, so that destroyTaps in begin also cleans up a stream whose
        // connect failed.
        taps_.push_back(std::move(tap));
        return pw_stream_connect(raw->stream, PW_DIRECTION_INPUT, PW_ID_ANY, flags, params, 1) == 0;
    }

    // Under the loop lock.
    void destroyTaps() {
        for (const auto& tap : taps_) {
            // The listener goes first, as destroying a connected stream reports it as unconnected,
            // which onStateChanged would pass on as a failure.
            spa_hook_remove(&tap->listener);
            pw_stream_destroy(tap->stream);
        }
        taps_.clear();
    }

    void halt() override {
        // For a caller on another thread, getting the lock means that no callback is running, and
        // with the taps gone none follows. A second call finds nothing left to remove.
        PipeWireConnection::LoopLock lock(*connection_);
        connection_->removeObserver(this);
        stopped_ = true;
        destroyTaps();
    }

    // Loop thread: tells the delegate once; the streams stay until the
    // owner stops or drops this stream.
    void fail(const NSError& error) {
        if (stopped_) {
            return;
        }
        // Set before the delegate is called: if two taps disconnect together, the second finds
        // stopped_ true and the delegate hears of one error.
        stopped_ = true;
        connection_->removeObserver(this);
        if (auto delegate = delegate_.lock()) {
            delegate->stream(*this, error);
        }
    }

    // Loop thread.
    void onProcess(CaptureTap& tap) {
        pw_buffer* b = pw_stream_dequeue_buffer(tap.stream);
        if (!b) {
            return;
        }
        const spa_buffer* buf = b->buffer;
        if (!stopped_ && buf->n_datas > 0 && buf->datas[0].data && buf->datas[0].chunk) {
            const spa_data& l = buf->datas[0];
            // A mono buffer serves as both sides. A sample of 0.4 then enters the stereo mix as
            // 0.4 and 0.4, and deliverMixed turns it back into 0.5 * (0.4 + 0.4) = 0.4.
            const spa_data& r = buf->n_datas > 1 && buf->datas[1].data ? buf->datas[1] : l;
            // Chunk sizes and offsets are in bytes: 4096 bytes are 1024 float frames, and the
            // shorter channel sets the count.
            const uint32_t frames = std::min(l.chunk->size, r.chunk->size) / sizeof(float);
            const auto* left = reinterpret_cast<const float*>(static_cast<const uint8_t*>(l.data) +
                                                              l.chunk->offset);
            const auto* right = reinterpret_cast<const float*>(static_cast<const uint8_t*>(r.data) +
                                                               r.chunk->offset);
            mixed_.clear();
            mixer_->add(tap.index, left, right, frames, mixed_);
            deliverMixed(mixed_);
        }
        // A dequeued buffer goes back even when its content was skipped, or the stream would run
        // out of buffers.
        pw_stream_queue_buffer(tap.stream, b);
    }

    void onStateChanged(pw_stream_state state, const char* error) {
        if (state == PW_STREAM_STATE_ERROR) {
            fail(pipeWireError(8, std::string("The capture stream failed: ") +
                                      (error ? error : "unknown error")));
        } else if (state == PW_STREAM_STATE_UNCONNECTED) {
            fail(pipeWireError(9, "The capture stream was disconnected."));
        }
    }

    // Hands the mixed stereo frames on in the configured channel count.
    void deliverMixed(const std::vector<float>& stereo) {
        const size_t frames = stereo.size() / 2;
        if (channels_ == 2) {
            deliver(stereo.data(), frames, 2, rate_, kPipeWireChunkFrames);
            return;
        }
        converted_.resize(frames);
        for (size_t f = 0; f < frames; ++f) {
            converted_[f] = 0.5f * (stereo[f * 2] + stereo[f * 2 + 1]);
        }
        deliver(converted_.data(), frames, 1, rate_, kPipeWireChunkFrames);
    }

    static const pw_stream_events kTapEvents;

    // Shared, so the loop and its lock last as long as the stream, even after the provider has
    // moved on to a new connection.
    const std::shared_ptr<PipeWireConnection> connection_;
    const SCContentFilter filter_;
    const SCStreamConfiguration configuration_;
    const std::weak_ptr<SCStreamDelegate> delegate_;
    const uint32_t channels_;
    const uint32_t rate_;

    // Loop thread (or under the loop lock).
    std::vector<std::unique_ptr<CaptureTap>> taps_;
    std::unique_ptr<StreamMixer> mixer_;
    std::vector<float> mixed_, converted_;
    // True until begin, so fail reports nothing for a stream that has not been started.
    bool stopped_ = true;
};

const pw_stream_events PipeWireAppStream::kTapEvents = [] {
    pw_stream_events e{};
    e.version = PW_VERSION_STREAM_EVENTS;
    e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        static_cast<CaptureTap*>(data)->owner->onStateChanged(state, error);
    };
    e.process = [](void* data) {
        auto* tap = static_cast<CaptureTap*>(data);
        tap->owner->onProcess(*tap);
    };
    return e;
}();

} // namespace

// ---- PipeWireCaptureProvider -----------------------------------------------------------------

PipeWireCaptureProvider::PipeWireCaptureProvider() {
    connection();
}

PipeWireCaptureProvider::~PipeWireCaptureProvider() = default;

std::shared_ptr<PipeWireConnection> PipeWireCaptureProvider::connection() {
    // Held while connecting, so that callers arriving together share one connection; the wait can
    // reach about 3 s, two round trips of 1500 ms each. The result is null when the daemon does
    // not answer, and the next call tries again.
    std::lock_guard lock(mutex_);
    if (!connection_ || !connection_->alive()) {
        connection_ = PipeWireConnection::open(std::chrono::milliseconds(1500));
    }
    return connection_;
}

bool PipeWireCaptureProvider::connected() {
    return connection() != nullptr;
}

void PipeWireCaptureProvider::getShareableContent(bool, bool,
                                                  ShareableContentCompletion completion) {
    const std::shared_ptr<PipeWireConnection> c = connection();
    if (!c) {
        if (completion) {
            completion(nullptr, pipeWireError(10, "PipeWire does not answer."));
        }
        return;
    }
    auto content = std::make_shared<SCShareableContent>();
    content->displays.push_back(SCDisplay{1, 1920, 1080});
    std::vector<PlaybackNode> nodes;
    {
        PipeWireConnection::LoopLock lock(*c);
        nodes = c->playbackNodes();
    }
    std::set<std::string> listed;
    for (const PlaybackNode& node : nodes) {
        // The nodes come in id order, so the lowest id stands for the application: with streams 41
        // and 57 the window gets id 41, along with that stream's name and pid.
        if (!listed.insert(node.app.bundleId).second) {
            continue; // one application and window for all its streams
        }
        const SCRunningApplication app{node.app.bundleId, node.app.name, node.app.pid};
        content->applications.push_back(app);
        SCWindow window;
        window.windowID = node.id;
        window.frame = CGRect{0, 0, 1280, 720};
        window.title = node.app.name;
        window.owningApplication = app;
        content->windows.push_back(std::move(window));
    }
    if (completion) {
        completion(content, std::nullopt);
    }
}

std::optional<ActivationPolicy> PipeWireCaptureProvider::activationPolicyForProcess(pid_t pid) {
    const std::shared_ptr<PipeWireConnection> c = connection();
    if (!c) {
        return std::nullopt;
    }
    PipeWireConnection::LoopLock lock(*c);
    for (const PlaybackNode& node : c->playbackNodes()) {
        if (node.app.pid == pid) {
            return ActivationPolicy::regular;
        }
    }
    return std::nullopt;
}

std::shared_ptr<SCStream>
PipeWireCaptureProvider::makeStream(const SCContentFilter& filter,
                                    const SCStreamConfiguration& configuration,
                                    std::weak_ptr<SCStreamDelegate> delegate) {
    std::shared_ptr<PipeWireConnection> c = connection();
    if (!c) {
        return nullptr;
    }
    // The stream stays with this connection for life. If the connection breaks, starting the
    // stream fails with error 6 and a new one has to be made.
    return std::make_shared<PipeWireAppStream>(std::move(c), filter, configuration,
                                               std::move(delegate));
}

bool PipeWireCaptureProvider::preflightScreenCaptureAccess() {
    const std::shared_ptr<PipeWireConnection> c = connection();
    if (!c) {
        return false;
    }
    PipeWireConnection::LoopLock lock(*c);
    // Access is inferred from what the daemon shows: seeing a client of another process counts as
    // granted, and having no connection counts as denied.
    return c->seesOtherProcesses();
}

void PipeWireCaptureProvider::requestScreenCaptureAccess(std::function<void(bool)> completion) {
    const bool granted = preflightScreenCaptureAccess();
    if (completion) {
        completion(granted);
    }
}

} // namespace sc
