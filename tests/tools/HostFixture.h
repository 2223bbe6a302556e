#pragma once
// The audio host daemon run from the build tree with a private runtime
// folder, plug-ins folder and segment names.

#include "ChildProcess.h"

#include <memory>
#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

inline std::string UniquePrefix(const std::string& tag) {
    return "kpt_" + tag + "_" + std::to_string(getpid());
}

// One request over a fresh connection, in plain POSIX (the hardware-layer
// test cannot include the client header); the answer's lines, the final
// "OK"/"ERR" line last. Empty when no daemon answered.
inline std::vector<std::string> RawRequest(const std::string& socketPath, const std::string& line) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    std::vector<std::string> lines;
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, (line + "\n").data(), line.size() + 1, MSG_NOSIGNAL) == ssize_t(line.size() + 1)) {
        std::string buffer;
        char chunk[4096];
        ssize_t n;
        while ((n = recv(fd, chunk, sizeof chunk, 0)) > 0) {
            buffer.append(chunk, size_t(n));
            size_t nl;
            bool done = false;
            while ((nl = buffer.find('\n')) != std::string::npos) {
                lines.push_back(buffer.substr(0, nl));
                buffer.erase(0, nl + 1);
                done = lines.back().rfind("OK", 0) == 0 || lines.back().rfind("ERR", 0) == 0;
            }
            if (done) {
                break;
            }
        }
    }
    close(fd);
    return lines;
}

// The nominal rate the daemon lists for a device, as its text ("48000");
// empty when the device is not listed.
inline std::string HostRate(const std::string& socketPath, const std::string& uid) {
    for (const std::string& line : RawRequest(socketPath, "LIST")) {
        if (line.find(" uid=" + uid + " ") != std::string::npos) {
            const size_t at = line.find(" rate=");
            if (at == std::string::npos) {
                return {};
            }
            return line.substr(at + 6, line.find(' ', at + 1) - at - 6);
        }
    }
    return {};
}

class Daemon {
  public:
    Daemon(const std::string& runtimeDir, const std::string& prefix)
        : runtimeDir_(runtimeDir), prefix_(prefix) {}

    void start(bool manualClock) {
        std::vector<std::string> argv{KP_AUDIOHOSTD};
        if (manualClock) {
            argv.push_back("--manual-clock");
        }
        process_ = std::make_unique<ChildProcess>(argv, env(), "/dev/null", logPath());
    }
    bool waitReady() {
        return WaitFor([&] { return !RawRequest(socketPath(), "LIST").empty(); });
    }
    void kill() { process_.reset(); }
    ChildProcess* process() { return process_.get(); }

    std::vector<std::string> env() const {
        return {"XDG_RUNTIME_DIR=" + runtimeDir_, "KP_HAL_PLUGIN_DIR=" KP_TEST_PLUGIN_DIR,
                "KP_TEST_SHM_PREFIX=" + prefix_, "KP_REALTIME=0"};
    }
    std::string socketPath() const { return runtimeDir_ + "/zorvane-audiohost.sock"; }
    std::string logPath() const { return runtimeDir_ + "/daemon.log"; }

  private:
    std::string runtimeDir_;
    std::string prefix_;
    std::unique_ptr<ChildProcess> process_;
};
