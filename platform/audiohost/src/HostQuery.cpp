/*
 * Talks to the host daemon over its socket for the hardware-layer backend and turns the client
 * library's types into plain ones. A Watch keeps one connection open: Connect subscribes, list
 * fetches the devices and wait reports what arrives next. SetRate opens a connection of its own
 * for each call, so its reply cannot mix with the watch's notices.
 */
#include "HostQuery.h"

#include "kp_audiohost_client.h"

namespace audiohost::query {

std::string DefaultSocketPath() {
    return HostSocketPath();
}

struct Watch::Impl {
    std::unique_ptr<HostConnection> connection;
};

Watch::Watch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watch::~Watch() = default;

std::unique_ptr<Watch> Watch::Connect(const std::string& path) {
    std::string error;
    auto impl = std::make_unique<Impl>();
    impl->connection = HostConnection::Connect(&error, path);
    if (!impl->connection) {
        return nullptr;
    }
    // Subscribing comes before the first list(), so a change that falls between the two still
    // produces a notice.
    const auto reply = impl->connection->Request("WATCH", nullptr, 2000);
    if (!reply || *reply != "OK") {
        return nullptr;
    }
    return std::unique_ptr<Watch>(new Watch(std::move(impl)));
}

std::optional<std::vector<Device>> Watch::list() {
    std::string error;
    const auto devices = ListDevices(*impl_->connection, &error);
    if (!devices) {
        return std::nullopt;
    }
    std::vector<Device> out;
    for (const DeviceInfo& d : *devices) {
        Device device{d.uid, d.name, d.manufacturer, d.nominalRate, {}};
        for (const StreamInfo& s : d.streams) {
            device.streams.push_back({s.input, s.channels, s.physicalFormat.mSampleRate,
                                      s.physicalFormat.mFormatID, s.physicalFormat.mFormatFlags,
                                      s.physicalFormat.mBitsPerChannel});
        }
        out.push_back(std::move(device));
    }
    return out;
}

Watch::Event Watch::wait(int timeoutMs) {
    const auto line = impl_->connection->ReadLine(timeoutMs);
    if (line) {
        // Other lines count as Quiet, just like a timeout, so the caller simply waits again.
        return *line == "CHANGED" ? Event::Changed : Event::Quiet;
    }
    return impl_->connection->Closed() ? Event::Closed : Event::Quiet;
}

std::optional<std::string> SetRate(const std::string& path, const std::string& uid, double rate) {
    std::string error;
    auto connection = HostConnection::Connect(&error, path);
    if (!connection) {
        return std::string();
    }
    // The uid is encoded because the daemon splits a request into words before it decodes the
    // arguments.
    const auto reply = connection->Request(
        "SETRATE " + PercentEncode(uid) + " " + std::to_string(uint64_t(rate)), nullptr);
    if (!reply) {
        return std::string();
    }
    if (reply->rfind("OK", 0) == 0) {
        return std::nullopt;
    }
    // Drops the leading "ERR ", so "ERR bad rate" gives "bad rate". A bare "ERR " is returned
    // whole, since empty text would mean that no daemon answered.
    return reply->size() > 4 ? reply->substr(4) : *reply;
}

} // namespace audiohost::query
