/*
 * Serves the audio host to programs of the same user over a Unix socket, with requests and answers
 * as lines of text. One loop does the work: serve waits for ready descriptors, acceptAll and admit
 * take in connections, read cuts the input into lines and handle carries them out. After the
 * requests, each turn performs pending changes, notifies the watchers and only then closes the
 * connections marked for it. run binds the socket before it loads plug-ins and cleans up when the
 * loop ends. The stop flag is atomic, so another thread may set it through requestStop.
 */
#include "kp_audiohost_server.h"

#include "kp_audiohost_client.h"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace audiohost {
namespace {

constexpr size_t kMaxRequestBytes = 4096;
constexpr int kTurnMs = 50; // how often queued changes and notices are handled
constexpr int kEventsPerWait = 256;

// Every connection the host keeps is its own user's (others are refused at
// once), so this bounds what one user can hold: far more than the tools and
// the application need, and well inside the descriptors a process may open.
constexpr size_t kMaxConnectionsPerUser = 256;

// Log lines of one kind (bad requests, refused connections) written per
// second at most; the rest are counted and summed up in one line.
constexpr int kLogLinesPerSecond = 10;

// What the server knows about one peer. When clientID is not -1, the host's client works on the
// ring inside segment, so the client must be removed before the segment is freed. closing means
// that fd is queued in Impl::closing and the connection is no longer read.
struct Connection {
    int fd = -1;
    pid_t pid = 0;
    std::string input;
    bool watching = false;
    int clientID = -1;
    std::unique_ptr<ClientSegment> segment;
    bool closing = false;
};

// Lets through at most kLogLinesPerSecond lines a second. A peer that sends
// nothing but junk must not be able to fill the disk through our log.
class LogLimiter {
  public:
    explicit LogLimiter(std::string what) : what_(std::move(what)) {}

    // Starts a new second when the current one is over; returns how many
    // lines the one that ended held back (to be reported), else 0.
    uint64_t roll(std::chrono::steady_clock::time_point now) {
        // Has to run before admit, or the count of the old second still applies. If 25 lines come
        // within one second, 10 are written and 15 held back; the first roll after that second
        // returns 15.
        if (now - windowStart_ < std::chrono::seconds(1)) {
            return 0;
        }
        const uint64_t held = suppressed_;
        windowStart_ = now;
        written_ = 0;
        suppressed_ = 0;
        return held;
    }
    // True when one more line fits into the current second.
    bool admit() {
        if (written_ < kLogLinesPerSecond) {
            ++written_;
            return true;
        }
        ++suppressed_;
        return false;
    }
    std::string summary(uint64_t held) const {
        return "suppressed " + std::to_string(held) + " more " + what_;
    }

  private:
    std::string what_;
    std::chrono::steady_clock::time_point windowStart_{};
    int written_ = 0;
    uint64_t suppressed_ = 0;
};

} // namespace

struct HostServer::Impl {
    ServerOptions options;
    AudioHost host;
    int listenFd = -1;
    int pollFd = -1;  // epoll over the listening socket and every connection
    int spareFd = -1; // given up for a moment when the descriptors run out
    ino_t socketInode = 0;
    std::map<int, Connection> connections;
    std::vector<int> closing; // connections to drop at the end of the turn
    std::atomic<bool> stop{false};
    bool reload = false;
    LogLimiter badRequests{"lines about bad requests"};
    LogLimiter refusals{"lines about refused connections"};

    // host is built from the member, not from o, which has been moved from by then. This works
    // because options is declared before host.
    explicit Impl(ServerOptions o) : options(std::move(o)), host(options.host) {}

    void log(const std::string& line) { std::fprintf(stderr, "kp_audiohostd: %s\n", line.c_str()); }

    void logLimited(LogLimiter& limiter, const std::string& line) {
        rollLimiter(limiter);
        if (limiter.admit()) {
            log(line);
        }
    }
    void rollLimiter(LogLimiter& limiter) {
        if (const uint64_t held = limiter.roll(std::chrono::steady_clock::now())) {
            log(limiter.summary(held));
        }
    }

    bool bindSocket() {
        const std::string& path = options.socketPath;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path must also hold the terminating null, so a path exactly as long as the array is
        // refused.
        if (path.empty() || path.size() >= sizeof addr.sun_path) {
            log(path.empty() ? "XDG_RUNTIME_DIR is not set" : "socket path too long: " + path);
            return false;
        }
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        // A socket left by a host that died is removed; a live one wins.
        std::string error;
        // This has to come before unlink, which would cut a live host off from new clients.
        // listenFd is still -1 on this return, so the later cleanup leaves the other host's socket
        // name alone.
        if (HostConnection::Connect(&error, path)) {
            log("another audio host already serves " + path);
            return false;
        }
        unlink(path.c_str());
        listenFd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (listenFd < 0) {
            log(std::string("socket: ") + std::strerror(errno));
            return false;
        }
        // The mask belongs to the whole process, so it is put back right after bind, the call that
        // creates the socket file.
        const mode_t old = umask(0077); // owner-only from the start
        const int bound = bind(listenFd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        umask(old);
        if (bound != 0 || chmod(path.c_str(), 0600) != 0 || listen(listenFd, SOMAXCONN) != 0) {
            log("cannot listen on " + path + ": " + std::strerror(errno));
            return false;
        }
        pollFd = epoll_create1(EPOLL_CLOEXEC);
        if (pollFd < 0 || !watch(listenFd)) {
            log(std::string("epoll: ") + std::strerror(errno));
            return false;
        }
        spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        struct stat st {};
        if (stat(path.c_str(), &st) == 0) {
            socketInode = st.st_ino;
        }
        return true;
    }

    bool watch(int fd) {
        // Without EPOLLET the polling is level-triggered: input left unread is reported again on
        // the next turn. read depends on this, as it takes only one chunk per call.
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = fd;
        return epoll_ctl(pollFd, EPOLL_CTL_ADD, fd, &event) == 0;
    }

    void unbindSocket() {
        // Each descriptor becomes -1 once closed, so a second call does nothing; run and the
        // destructor both get here through shutdown.
        for (int* fd : {&pollFd, &spareFd}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
        if (listenFd >= 0) {
            close(listenFd);
            listenFd = -1;
            // Remove the name only if it is still ours.
            struct stat st {};
            // Another host may have put its own socket under this path since; the inode noted in
            // bindSocket tells the two apart.
            if (stat(options.socketPath.c_str(), &st) == 0 && st.st_ino == socketInode) {
                unlink(options.socketPath.c_str());
            }
        }
    }

    // Takes every connection that is waiting, so a burst never queues up
    // behind one accept per turn.
    void acceptAll() {
        while (true) {
            const int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd >= 0) {
                admit(fd);
                continue;
            }
            // A signal, or a peer that left while it was queued, says nothing about the other
            // waiting connections, so the loop goes on.
            if (errno == EINTR || errno == ECONNABORTED) {
                continue;
            }
            if ((errno == EMFILE || errno == ENFILE) && spareFd >= 0) {
                // Out of descriptors: the waiting peer would keep the socket
                // readable and the loop spinning. Take it with the spare
                // descriptor and close it at once.
                close(spareFd);
                const int shed = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (shed >= 0) {
                    close(shed);
                }
                spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
                logLimited(refusals, "refused a connection: no descriptors left");
                continue;
            }
            return; // EAGAIN: nothing more is waiting
        }
    }

    void admit(int fd) {
        ucred cred{};
        socklen_t len = sizeof cred;
        // SO_PEERCRED returns what the kernel recorded when the peer connected. The check comes
        // before the connection limit, so another user gets no answer and takes up no place.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != getuid()) {
            logLimited(refusals, "refused a connection from another user");
            close(fd);
            return;
        }
        Connection c;
        c.fd = fd;
        c.pid = cred.pid;
        if (connections.size() >= kMaxConnectionsPerUser) {
            logLimited(refusals, "refused a connection from pid " + std::to_string(cred.pid) +
                                     ": the user already holds " +
                                     std::to_string(connections.size()) + " connections");
            // One try, never waiting: the peer is not ours to serve.
            const std::string answer = "ERR too many connections (at most " +
                                       std::to_string(kMaxConnectionsPerUser) + " per user)\n";
            (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            close(fd);
            return;
        }
        // The descriptor belongs to this method until it is stored in the map, hence the close on
        // each early return.
        if (!watch(fd)) {
            close(fd);
            return;
        }
        connections.emplace(fd, std::move(c));
    }

    void markClosing(Connection& c) {
        // Only marks, because callers still hold references to c and notifyWatchers may be walking
        // the map. The descriptor also stays open until the turn ends, so accept cannot hand out
        // its number again while events for the old connection are still in the batch. The flag
        // keeps fd from being queued twice.
        if (!c.closing) {
            c.closing = true;
            closing.push_back(c.fd);
        }
    }

    void send(Connection& c, const std::string& text, int file = -1) {
        const std::string out = text + "\n";
        size_t sent = 0;
        while (sent < out.size()) {
            // The file goes with the first bytes only. If just part of the line was taken, sent is
            // no longer 0 and the rest follows by plain send, so the peer does not get the
            // descriptor twice. An interrupted first try leaves sent at 0 and attaches it again.
            const ssize_t n = sent == 0 && file >= 0
                                  ? sendWithFile(c.fd, out, file)
                                  : ::send(c.fd, out.data() + sent, out.size() - sent,
                                           MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // A peer that does not read its answers is dropped rather than
                // allowed to hold the host up.
                markClosing(c);
                return;
            }
            sent += size_t(n);
        }
    }

    // The line's bytes with `file` attached as a descriptor (SCM_RIGHTS).
    static ssize_t sendWithFile(int fd, const std::string& line, int file) {
        iovec iov{const_cast<char*>(line.data()), line.size()};
        // The buffer is read as a cmsghdr, hence the alignment; CMSG_SPACE covers the header, the
        // padding and one int.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &file, sizeof file);
        // The message in flight holds its own reference to the open file, so the caller may close
        // its descriptor after a successful call.
        return sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    }

    void error(Connection& c, const std::string& why, const std::string& request) {
        logLimited(badRequests, "request \"" + PercentEncode(request) + "\" from pid " +
                                    std::to_string(c.pid) + ": " + why);
        send(c, "ERR " + why);
    }

    void handle(Connection& c, const std::string& line) {
        const std::vector<std::string> words = SplitWords(line);
        const std::string verb = words.empty() ? "" : words[0];
        std::vector<std::string> args;
        // Words are split first and decoded one by one, so a uid with a space, sent as a%20b,
        // stays one argument. The verb itself is compared undecoded, and a line without words ends
        // as an unknown request.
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
            // The whole argument has to be a number: for "48000x" the parse stops at the x, r.ptr
            // is not the end, and the request is refused. !(rate > 0) also catches NaN, which
            // from_chars accepts.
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
            // Again the whole argument must parse; a minus sign fails because n is unsigned.
            // 10000000 is still accepted and 10000001 is not. runCycles is called from the serving
            // loop, so other connections wait until it returns.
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
            // The answer goes out first, because the loop ends after this turn and shutdown then
            // closes the connection. run copies the reload flag for the owner of the server.
            send(c, "OK");
            reload = true;
            stop.store(true);
            return;
        }
        if (verb == "WATCH" && args.empty()) {
            // From now on this connection gets a CHANGED line for each turn that finds a change.
            // The line names no device, so the peer has to send LIST to learn what is different.
            c.watching = true;
            return send(c, "OK");
        }
        error(c, "unknown request", line);
    }

    void startClient(Connection& c, const std::string& device, ClientDirection direction,
                     const std::string& line) {
        // A connection has room for one client ID and one segment; a second client would overwrite
        // them and the first could no longer be removed.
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
        // addClient was given the ring inside this segment, so the connection keeps the segment
        // until drop has removed the client. On the error return above there is no client, and the
        // segment is freed with the local variable.
        c.segment = std::move(segment);
        // The client maps its own copy of the descriptor; ours is not needed
        // any more.
        send(c,
             "OK " + std::to_string(c.segment->channels()) + " " +
                 std::to_string(c.segment->rate()) + " " + std::to_string(kClientRingFrames),
             c.segment->file());
        c.segment->closeFile();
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
        // Zero bytes mean that the peer closed its end. EAGAIN and EINTR only mean that there is
        // nothing to read right now, so the connection stays.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            markClosing(c);
            return;
        }
        if (n < 0) {
            return;
        }
        c.input.append(chunk, size_t(n));
        size_t nl;
        // One chunk may hold several requests, and one request may span several chunks; the
        // unfinished rest stays in input for the next call. closing is tested each round because
        // handle marks the connection when an answer cannot be sent.
        while (!c.closing && (nl = c.input.find('\n')) != std::string::npos) {
            std::string line = c.input.substr(0, nl);
            c.input.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') {
                line.pop_back();
            }
            handle(c, line);
        }
        // Measures what is left without a line end: 4096 bytes may still wait for the rest, 4097
        // end the connection. Only the first 64 bytes go to the log.
        if (c.input.size() > kMaxRequestBytes) {
            error(c, "request too long", c.input.substr(0, 64));
            markClosing(c);
        }
    }

    void notifyWatchers() {
        for (auto& [fd, c] : connections) {
            if (c.watching) {
                send(c, "CHANGED");
            }
        }
    }

    // One turn waits for whatever is ready, so idle connections cost
    // nothing between their requests.
    int serve() {
        epoll_event events[kEventsPerWait];
        while (!stop.load()) {
            // The timeout bounds how long an idle host takes to notice queued work or a stop
            // request. When a signal interrupts the wait, ready is -1, the loop over events is
            // skipped and the rest of the turn still runs.
            const int ready = epoll_wait(pollFd, events, kEventsPerWait, kTurnMs);
            if (ready < 0 && errno != EINTR) {
                log(std::string("epoll_wait: ") + std::strerror(errno));
                return 1;
            }
            for (int i = 0; i < ready; ++i) {
                const int fd = events[i].data.fd;
                if (fd == listenFd) {
                    acceptAll();
                    continue;
                }
                const auto it = connections.find(fd);
                // The connection may have been marked earlier in this batch; it then waits only
                // for dropClosing.
                if (it != connections.end() && !it->second.closing) {
                    read(it->second);
                }
            }
            // The order lets one turn finish what it starts: changes made by requests, by pending
            // work or by onTurn are announced right away, and a watcher that fails to take the
            // notice is dropped in the same turn.
            host.performPendingChanges();
            if (options.onTurn) {
                options.onTurn(host);
            }
            if (host.takeChanged()) {
                notifyWatchers();
            }
            dropClosing();
            // Rolling on each turn reports a held-back count even when no further line of that
            // kind arrives.
            rollLimiter(badRequests);
            rollLimiter(refusals);
        }
        return 0;
    }

    void dropClosing() {
        for (const int fd : closing) {
            const auto it = connections.find(fd);
            if (it != connections.end()) {
                drop(it->second);
                connections.erase(it);
            }
        }
        closing.clear();
    }

    void shutdown() {
        for (auto& [fd, c] : connections) {
            drop(c);
        }
        // Frees the segments, which is allowed only now that drop has removed the clients using
        // them.
        connections.clear();
        unbindSocket();
    }
};

HostServer::HostServer(ServerOptions options) {
    // Empty options are filled in before Impl copies them. If no default path exists either,
    // bindSocket finds it still empty and refuses to start.
    if (options.socketPath.empty()) {
        options.socketPath = HostSocketPath();
    }
    if (options.pluginFolder.empty()) {
        options.pluginFolder = AudioHost::pluginFolder();
    }
    impl_ = std::make_unique<Impl>(std::move(options));
}

HostServer::~HostServer() {
    // Covers a run that failed while binding, or none at all; after a completed run there is
    // nothing left to close.
    impl_->shutdown();
}

int HostServer::run() {
    impl_->host.setLogger([this](const std::string& line) { impl_->log(line); });
    // Binding first makes a second host give up before it loads any plug-in.
    if (!impl_->bindSocket()) {
        return 1;
    }
    const int loaded = impl_->host.loadPlugins(impl_->options.pluginFolder);
    // Loading may already have recorded a change; taking it here keeps the first turn from
    // announcing devices that were just loaded.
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
    // Only sets the flag; the loop sees it at its next check, after at most one idle wait of
    // kTurnMs and the work of that turn. The flag stays set, so a stop requested before run ends
    // the loop at its first check.
    impl_->stop.store(true);
}

} // namespace audiohost
