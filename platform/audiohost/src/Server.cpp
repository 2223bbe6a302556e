#include "kp_audiohost_server.h"

#include "kp_audiohost_client.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace audiohost {
namespace {

constexpr size_t kMaxRequestBytes = 4096;
constexpr int kTurnMs = 50; // how often queued changes and notices are handled

struct Connection {
    int fd = -1;
    pid_t pid = 0;
    std::string input;
    bool watching = false;
    int clientID = -1;
    std::unique_ptr<ClientSegment> segment;
    bool closing = false;
};

} // namespace

struct HostServer::Impl {
    ServerOptions options;
    AudioHost host;
    int listenFd = -1;
    ino_t socketInode = 0;
    std::map<int, Connection> connections;
    std::atomic<bool> stop{false};
    bool reload = false;

    explicit Impl(ServerOptions o) : options(std::move(o)), host(options.host) {}

    void log(const std::string& line) { std::fprintf(stderr, "kp_audiohostd: %s\n", line.c_str()); }

    bool bindSocket() {
        const std::string& path = options.socketPath;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (path.empty() || path.size() >= sizeof addr.sun_path) {
            log(path.empty() ? "XDG_RUNTIME_DIR is not set" : "socket path too long: " + path);
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A socket left by a host that died is removed; a live one wins.
        std::string error;
        if (HostConnection::Connect(&error, path)) {
            log("another audio host already serves " + path);
            return false;
        }
        unlink(path.c_str());
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (listenFd < 0) {
            log(std::string("socket: ") + std::strerror(errno));
            return false;
        }
        const mode_t old = umask(0077); // owner-only from the start
        const int bound = bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        umask(old);
        if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(listenFd, 16) != 0) {
            log("cannot listen on " + path + ": " + std::strerror(errno));
            return false;
        }
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            socketInode = st.st_ino;
        }
        return true;
    }

    void unbindSocket() {
        if (listenFd >= 0) {
            close(listenFd);
            listenFd = -1;
            // Remove the name only if it is still ours.
            struct stat st {};
            if (stat(options.socketPath.c_str(), &st) == 0 && st.st_ino == socketInode) {
                unlink(options.socketPath.c_str());
            }
        }
    }

    void accept() {
        const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            log("refused a connection from another user");
            close(fd);
            return;
        }
        Connection c;
        c.fd = fd;
        c.pid = cred.pid;
        connections.emplace(fd, std::move(c));
    }

    void send(Connection& c, const std::string& text) {
        const std::string out = text + "\n";
        size_t sent = 0;
        while (sent < out.size()) {
            const ssize_t n =
                ::send(c.fd, out.data() + sent, out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A peer that does not read its answers is dropped rather than
                // allowed to hold the host up.
                c.closing = true;
                return;
            }
            sent += size_t(n);
        }
    }

    void error(Connection& c, const std::string& why, const std::string& request) {
        log("request \"" + PercentEncode(request) + "\" from pid " + std::to_string(c.pid) + ": " +
            why);
        send(c, "ERR " + why);
    }

    void handle(Connection& c, const std::string& line) {
        const std::vector<std::string> words = SplitWords(line);
        const std::string verb = words.empty() ? "" : words[0];
        std::vector<std::string> args;
        for (size_t i = 1; i < words.size(); ++i) {
            const auto decoded = PercentDecode(words[i]);
            if (!decoded) {
                return error(c, "malformed argument", line);
            }
            args.push_back(*decoded);
        }
        if (verb == "LIST" && args.empty()) {
            const auto devices = host.devices();
            for (const DeviceInfo& d : devices) {
                send(c, FormatDevice(d));
            }
            return send(c, "OK " + std::to_string(devices.size()));
        }
        if (verb == "SETRATE" && args.size() == 2) {
            double rate = 0;
            const auto r = std::from_chars(args[1].data(), args[1].data() + args[1].size(), rate);
            if (r.ec != std::errc() || r.ptr != args[1].data() + args[1].size() || !(rate > 0)) {
                return error(c, "bad rate", line);
            }
            if (!host.findDevice(args[0])) {
                return error(c, "no such device", line);
            }
            const OSStatus status = host.setNominalRate(args[0], rate);
            if (status != kAudioHardwareNoError) {
                return error(
                    c, "the device refused the rate (status " + std::to_string(status) + ")", line);
            }
            return send(c, "OK");
        }
        if ((verb == "PLAY" || verb == "RECORD") && args.size() == 1) {
            return startClient(
                c, args[0], verb == "PLAY" ? ClientDirection::Play : ClientDirection::Record, line);
        }
        if (verb == "READY" && args.empty()) {
            if (c.segment) {
                c.segment->unlinkName();
            }
            return send(c, "OK");
        }
        if (verb == "CLIENTS" && args.empty()) {
            const auto ids = host.clientIDs();
            for (const int id : ids) {
                const auto s = host.clientStats(id);
                send(c, "CLIENT id=" + std::to_string(id) +
                            " device=" + PercentEncode(s->deviceUID) + " direction=" +
                            (s->direction == ClientDirection::Play ? "play" : "record") +
                            " used=" + std::to_string(s->ringUsed) + " underrun=" +
                            std::to_string(s->underrun) + " overrun=" + std::to_string(s->overrun));
            }
            return send(c, "OK " + std::to_string(ids.size()));
        }
        if (verb == "CYCLES" && args.size() == 1) {
            uint64_t n = 0;
            const auto r = std::from_chars(args[0].data(), args[0].data() + args[0].size(), n);
            if (r.ec != std::errc() || r.ptr != args[0].data() + args[0].size() || n > 10000000) {
                return error(c, "bad cycle count", line);
            }
            if (!host.manualClock()) {
                return error(c, "the host runs in real time", line);
            }
            host.runCycles(n);
            return send(c, "OK");
        }
        if (verb == "RELOAD" && args.empty()) {
            send(c, "OK");
            reload = true;
            stop.store(true);
            return;
        }
        if (verb == "WATCH" && args.empty()) {
            c.watching = true;
            return send(c, "OK");
        }
        error(c, "unknown request", line);
    }

    void startClient(Connection& c, const std::string& device, ClientDirection direction,
                     const std::string& line) {
        if (c.clientID >= 0) {
            return error(c, "this connection already carries a client", line);
        }
        const auto info = host.findDevice(device);
        if (!info) {
            return error(c, "no such device", line);
        }
        const bool play = direction == ClientDirection::Play;
        const uint32_t channels = play ? info->outputChannels : info->inputChannels;
        auto segment =
            ClientSegment::Create(channels, kClientRingFrames, uint32_t(info->nominalRate));
        if (!segment) {
            return error(
                c, play ? "the device cannot be played to" : "the device cannot be recorded from",
                line);
        }
        std::string why;
        const int id = host.addClient(device, direction, segment->ring(), c.pid, &why);
        if (id < 0) {
            return error(c, why, line);
        }
        c.clientID = id;
        c.segment = std::move(segment);
        send(c, "OK " + c.segment->name() + " " + std::to_string(c.segment->channels()) + " " +
                    std::to_string(c.segment->rate()) + " " + std::to_string(kClientRingFrames));
    }

    void drop(Connection& c) {
        if (c.clientID >= 0) {
            host.removeClient(c.clientID); // after this no cycle touches the segment
        }
        close(c.fd);
    }

    void read(Connection& c) {
        char chunk[4096];
        const ssize_t n = recv(c.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            c.closing = true;
            return;
        }
        if (n < 0) {
            return;
        }
        c.input.append(chunk, size_t(n));
        size_t nl;
        while (!c.closing && (nl = c.input.find('\n')) != std::string::npos) {
            std::string line = c.input.substr(0, nl);
            c.input.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            handle(c, line);
        }
        if (c.input.size() > kMaxRequestBytes) {
            error(c, "request too long", c.input.substr(0, 64));
            c.closing = true;
        }
    }

    void notifyWatchers() {
        for (auto& [fd, c] : connections) {
            if (c.watching) {
                send(c, "CHANGED");
            }
        }
    }

    int serve() {
        while (!stop.load()) {
            std::vector<pollfd> fds{{listenFd, POLLIN, 0}};
            for (const auto& [fd, c] : connections) {
                fds.push_back({fd, POLLIN, 0});
            }
            const int r = poll(fds.data(), fds.size(), kTurnMs);
            if (r < 0 && errno != EINTR) {
                log(std::string("poll: ") + std::strerror(errno));
                return 1;
            }
            if (r > 0) {
                for (size_t i = 1; i < fds.size(); ++i) {
                    if (fds[i].revents) {
                        auto it = connections.find(fds[i].fd);
                        if (it != connections.end()) {
                            read(it->second);
                        }
                    }
                }
                if (fds[0].revents & POLLIN) {
                    accept();
                }
            }
            host.performPendingChanges();
            if (options.onTurn) {
                options.onTurn(host);
            }
            if (host.takeChanged()) {
                notifyWatchers();
            }
            for (auto it = connections.begin(); it != connections.end();) {
                if (it->second.closing) {
                    drop(it->second);
                    it = connections.erase(it);
                } else {
                    ++it;
                }
            }
        }
        return 0;
    }

    void shutdown() {
        for (auto& [fd, c] : connections) {
            drop(c);
        }
        connections.clear();
        unbindSocket();
    }
};

HostServer::HostServer(ServerOptions options) {
    if (options.socketPath.empty()) {
        options.socketPath = HostSocketPath();
    }
    if (options.pluginFolder.empty()) {
        options.pluginFolder = AudioHost::pluginFolder();
    }
    impl_ = std::make_unique<Impl>(std::move(options));
}

HostServer::~HostServer() {
    impl_->shutdown();
}

int HostServer::run() {
    impl_->host.setLogger([this](const std::string& line) { impl_->log(line); });
    if (!impl_->bindSocket()) {
        return 1;
    }
    const int loaded = impl_->host.loadPlugins(impl_->options.pluginFolder);
    impl_->host.takeChanged();
    impl_->log("serving " + std::to_string(impl_->host.devices().size()) + " devices of " +
               std::to_string(loaded) + " plug-ins from " + impl_->options.pluginFolder + " on " +
               impl_->options.socketPath +
               (impl_->options.host.manualClock ? " (manual clock)" : ""));
    const int status = impl_->serve();
    reload_ = impl_->reload;
    impl_->shutdown();
    return status;
}

void HostServer::requestStop() {
    impl_->stop.store(true);
}

} // namespace audiohost
