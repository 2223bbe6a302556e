/*
 * Publishes the audio devices of a running host daemon to the hardware layer and keeps that list
 * in step with the daemon. attach connects, publishes the first list and starts a watcher thread;
 * the thread waits for change notices, fetches the list anew and has apply compare it with
 * devices_ by uid. When the connection closes, the devices are withdrawn and the thread tries to
 * connect again. Rate changes go over a connection of their own, outside the watcher. devices_
 * needs no lock: attach touches it before the thread starts, detach after it has ended.
 */
#include "kp_audiohost_hal.h"

#include "HostQuery.h"

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace audiohost {
namespace {

constexpr int kWatchTurnMs = 100; // also the retry interval while no daemon runs

// One device as the daemon last described it. The watcher replaces the description while the
// hardware layer may be reading it on another thread, so the methods that touch device_ take
// mutex_.
class HostDevice : public kp::hal::Device {
  public:
    HostDevice(std::string socketPath, query::Device device)
        : socketPath_(std::move(socketPath)), device_(std::move(device)) {}

    kp::hal::DeviceDescription describe() const override {
        std::lock_guard lock(mutex_);
        kp::hal::DeviceDescription d;
        d.uid = device_.uid;
        d.name = device_.name;
        d.manufacturer = device_.manufacturer;
        d.nominalRate = device_.nominalRate;
        for (const query::Stream& s : device_.streams) {
            kp::hal::StreamDescription stream;
            stream.scope =
                s.input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
            stream.channels = s.channels;
            // The helper fills in the format from the basic figures; the next two assignments put
            // the daemon's own flags and format ID over the helper's, so both pass through
            // unchanged.
            stream.physicalFormat = kp::hal::makePhysicalFormat(
                s.rate, s.channels, s.bits, (s.formatFlags & kAudioFormatFlagIsFloat) != 0);
            stream.physicalFormat.mFormatFlags = s.formatFlags;
            stream.physicalFormat.mFormatID = s.formatID;
            d.streams.push_back(stream);
        }
        return d;
    }

    OSStatus setNominalSampleRate(Float64 rate) override {
        if (!(rate > 0) || !std::isfinite(rate)) {
            return kAudioHardwareIllegalOperationError;
        }
        // The round trip to the daemon runs without mutex_ held, so describe() is not blocked
        // meanwhile. uid() takes the lock itself; holding it here would deadlock, as std::mutex is
        // not recursive.
        const auto error = query::SetRate(socketPath_, uid(), rate);
        if (error) {
            // Empty text means that no daemon answered, so the device counts as gone; other text
            // is the daemon's refusal, such as an unknown device or a bad rate.
            return error->empty() ? kAudioHardwareBadDeviceError
                                  : kAudioHardwareIllegalOperationError;
        }
        // The watcher will bring the host's view; answer the new rate at once.
        std::lock_guard lock(mutex_);
        device_.nominalRate = rate;
        for (query::Stream& s : device_.streams) {
            s.rate = rate;
        }
        return kAudioHardwareNoError;
    }

    OSStatus setBufferFrameSize(UInt32) override { return kAudioHardwareUnsupportedOperationError; }
    OSStatus startIO() override { return kAudioHardwareUnsupportedOperationError; }
    void stopIO() override {}

    std::string uid() const {
        std::lock_guard lock(mutex_);
        return device_.uid;
    }
    // True when the description changed.
    bool update(const query::Device& device) {
        std::lock_guard lock(mutex_);
        // Comparing first keeps listeners quiet when a notice concerned some other device: apply
        // reports property changes only for devices where this returns true.
        if (device_ == device) {
            return false;
        }
        device_ = device;
        return true;
    }

  private:
    const std::string socketPath_;
    mutable std::mutex mutex_;
    query::Device device_;
};

class HostBackend : public kp::hal::Backend {
  public:
    HostBackend(std::string socketPath, ReachabilityHandler onReachability)
        : socketPath_(std::move(socketPath)), onReachability_(std::move(onReachability)) {}
    ~HostBackend() override { detach(); }

    void attach(kp::hal::Host& host) override {
        host_ = &host;
        if (socketPath_.empty()) {
            socketPath_ = query::DefaultSocketPath();
        }
        // A host that runs already is listed before attach returns, so the
        // first enumeration after it sees the cards (no hot-plug needed).
        std::unique_ptr<query::Watch> first = connect();
        std::optional<std::vector<query::Device>> list;
        if (first) {
            list = first->list();
            if (list) {
                apply(*list, false);
            } else {
                first.reset();
            }
        }
        reachable(first != nullptr);
        stop_.store(false);
        thread_ =
            std::thread([this, watch = std::move(first)]() mutable { run(std::move(watch)); });
    }

    void detach() override {
        // Lets detach be called twice, and lets the destructor call it when attach never ran and
        // host_ is still null.
        if (!thread_.joinable()) {
            return;
        }
        // The thread has to end before devices_ is walked, because it changes that map without a
        // lock. It looks at stop_ between waits of kWatchTurnMs, so an idle watcher ends soon.
        stop_.store(true);
        thread_.join();
        for (auto& [uid, device] : devices_) {
            host_->withdraw(device);
        }
        devices_.clear();
    }

  private:
    std::unique_ptr<query::Watch> connect() const {
        return socketPath_.empty() ? nullptr : query::Watch::Connect(socketPath_);
    }

    // Tells the observer when the host became reachable or went away; the
    // first answer comes from attach.
    void reachable(bool now) {
        // reported_ is empty until the first call, so attach's answer gets through whatever it is.
        // Later only changes pass: while no daemon runs, the watcher calls this with false up to
        // ten times a second, but the observer hears it once.
        if (reported_ && *reported_ == now) {
            return;
        }
        reported_ = now;
        if (onReachability_) {
            onReachability_(now);
        }
    }

    // The watcher: follows one connection until it closes, then withdraws
    // the host's devices and keeps trying to reach a host again.
    void run(std::unique_ptr<query::Watch> watch) {
        bool listed = watch != nullptr; // attach applied its first list
        while (!stop_.load()) {
            if (!watch) {
                watch = connect();
                if (!watch) {
                    reachable(false);
                    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchTurnMs));
                    continue;
                }
            }
            std::optional<std::vector<query::Device>> list;
            if (!listed) {
                list = watch->list();
                if (!list) { // it went away at once, or does not answer: again
                    watch.reset();
                    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchTurnMs));
                    continue;
                }
                reachable(true);
            }
            listed = false;
            bool open = true;
            while (open && !stop_.load()) {
                if (list) {
                    apply(*list, true);
                    list.reset();
                }
                query::Watch::Event event = query::Watch::Event::Quiet;
                // Waits in short slices so that a stop request is noticed even when the daemon
                // stays silent.
                while (!stop_.load() &&
                       (event = watch->wait(kWatchTurnMs)) == query::Watch::Event::Quiet) {
                }
                if (event == query::Watch::Event::Changed) {
                    // The notice carries no details, so the whole list is fetched again. A failed
                    // fetch is treated like a closed connection.
                    list = watch->list();
                    open = list.has_value();
                } else {
                    open = event != query::Watch::Event::Closed;
                }
            }
            watch.reset();
            if (!stop_.load()) {
                apply({}, true); // the host stopped (or restarts): its devices go
            }
        }
    }

    // Makes the published devices match `list`; with `notify`, fires the
    // listeners once when the list changed and per device when only its
    // properties did (attach leaves that to the registry).
    void apply(const std::vector<query::Device>& list, bool notify) {
        bool listChanged = false;
        // A uid found in both the old map and the new list keeps its HostDevice, and with it its
        // object ID. With A and B published and a list of B and C, C is published, B is updated in
        // place, A is withdrawn and listChanged becomes true.
        std::map<std::string, std::shared_ptr<HostDevice>> next;
        std::vector<AudioObjectID> updated;
        for (const query::Device& d : list) {
            const auto it = devices_.find(d.uid);
            if (it == devices_.end()) {
                auto device = std::make_shared<HostDevice>(socketPath_, d);
                host_->publish(device);
                next.emplace(d.uid, device);
                listChanged = true;
            } else {
                if (it->second->update(d)) {
                    updated.push_back(it->second->objectID());
                }
                next.emplace(d.uid, it->second);
            }
        }
        for (auto& [uid, device] : devices_) {
            if (!next.count(uid)) {
                host_->withdraw(device);
                listChanged = true;
            }
        }
        devices_ = std::move(next);
        if (!notify) {
            return;
        }
        static const AudioObjectPropertyAddress changed[] = {
            {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, 0},
            {kAudioStreamPropertyPhysicalFormat, kAudioObjectPropertyScopeGlobal, 0}};
        // Notices go out after devices_ has its new content, so a listener that asks back at once
        // meets the new state. Both addresses are sent, whichever property changed.
        for (const AudioObjectID id : updated) {
            host_->propertiesChanged(id, changed);
        }
        if (listChanged) {
            host_->deviceListChanged();
        }
    }

    std::string socketPath_;
    const ReachabilityHandler onReachability_;
    std::optional<bool> reported_; // attach, then the watcher thread
    kp::hal::Host* host_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::map<std::string, std::shared_ptr<HostDevice>> devices_; // watcher thread (and detach)
};

} // namespace

std::unique_ptr<kp::hal::Backend> MakeHalBackend(std::string socketPath,
                                                 ReachabilityHandler onReachability) {
    return std::make_unique<HostBackend>(std::move(socketPath), std::move(onReachability));
}

} // namespace audiohost
