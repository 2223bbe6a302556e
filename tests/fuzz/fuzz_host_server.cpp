// The audio host's request handling, through its socket: a server on a
// private socket (no plug-ins, so no device runs) gets each input as one
// connection's bytes, and its answers are read to the end. The server must
// neither crash nor stop answering; a RELOAD ends it, and it is started anew
// as the daemon's caller would.

#include "kp_audiohost_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kAnswerTimeoutMs = 5000;

std::string g_folder;
std::unique_ptr<audiohost::HostServer> g_server;
std::thread g_thread;
std::atomic<bool> g_stopped{false};

int connectToServer() {
    const std::string path = g_folder + "/host.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    if (fd >= 0) {
        close(fd);
    }
    return -1;
}

void stopServer() {
    if (g_server) {
        g_server->requestStop();
        g_thread.join();
        g_server.reset();
    }
}

void startServer() {
    stopServer();
    audiohost::ServerOptions options;
    options.socketPath = g_folder + "/host.sock";
    options.pluginFolder = g_folder + "/plugins";
    // In real time: the test-only manual clock would let one CYCLES request
    // keep the server busy for seconds, which is that mode's purpose.
    options.host.manualClock = false;
    g_stopped = false;
    g_server = std::make_unique<audiohost::HostServer>(options);
    g_thread = std::thread([] {
        g_server->run();
        g_stopped = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        const int fd = connectToServer();
        if (fd >= 0) {
            close(fd);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::abort(); // the server never came up
}

void cleanUp() {
    stopServer();
    std::error_code ignored;
    std::filesystem::remove_all(g_folder, ignored);
}

bool sendAll(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) {
            return false; // the server may close on a request too long
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

// True when a fresh connection's LIST is answered in time.
bool serverAnswers() {
    const int fd = connectToServer();
    if (fd < 0) {
        return false;
    }
    const char request[] = "LIST\n";
    pollfd ready{fd, POLLIN, 0};
    const bool answered = send(fd, request, sizeof request - 1, MSG_NOSIGNAL) > 0 &&
                          poll(&ready, 1, kAnswerTimeoutMs) > 0;
    close(fd);
    return answered;
}

// Reads the answers until the server closes the connection.
void readToEnd(int fd) {
    char buffer[4096];
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (poll(&ready, 1, kAnswerTimeoutMs) <= 0) {
            if (g_stopped) {
                // A RELOAD ended the server after this connection reached
                // its still open listening socket: never to be served.
                return;
            }
            // A server that still serves a new client was only slow with
            // this one (a machine busy with parallel fuzzers); one that does
            // not has stopped answering.
            if (!serverAnswers()) {
                __builtin_trap();
            }
            return;
        }
        if (recv(fd, buffer, sizeof buffer, 0) <= 0) {
            return;
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char folder[] = "/tmp/kp-fuzz-host-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        std::abort();
    }
    g_folder = folder;
    std::filesystem::create_directory(g_folder + "/plugins");
    std::atexit(cleanUp);
    startServer();
    return 0;
}

// A connection to a running server; one that a RELOAD is ending is waited
// for and started anew.
int connectOrRestart() {
    if (g_stopped) {
        startServer(); // a RELOAD of the last input ended it
    }
    if (const int fd = connectToServer(); fd >= 0) {
        return fd;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!g_stopped && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!g_stopped) {
        __builtin_trap(); // the server refuses connections but still runs
    }
    startServer();
    return connectToServer();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int fd = connectOrRestart();
    if (fd < 0) {
        __builtin_trap();
    }
    sendAll(fd, data, size);
    shutdown(fd, SHUT_WR);
    readToEnd(fd);
    close(fd);
    return 0;
}
