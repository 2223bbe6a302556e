// The socket server under load while devices cycle on their own threads:
// clients that play and wipe their rings come and go beside piles of idle
// connections that open and close. Runs under ThreadSanitizer.

#include "PosixTestSupport.h"
#include "kp_audiohost_client.h"
#include "kp_audiohost_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

// Three client threads and one idler load a server that runs on a thread of its own. The main
// thread joins them, probes the server once more, and only then asks it to stop.
TEST(ServerStress, ClientsWipingTheirRingsAndIdleConnectionsComeAndGo) {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char dir[] = "/tmp/kp_server_stress_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string socketPath = std::string(dir) + "/host.sock";
    audiohost::ServerOptions options;
    options.socketPath = socketPath;
    options.pluginFolder = KP_TEST_PLUGIN_DIR;
    options.host.bufferFrames = 128;
    audiohost::HostServer server(options);
    std::thread serving([&] { server.run(); });
    // The server thread needs time before its socket accepts anyone, so connecting is tried up to
    // 2000 times, 10 ms apart: at least 20 s before the test gives up.
    ASSERT_TRUE([&] {
        for (int i = 0; i < 2000; ++i) {
            if (audiohost::HostConnection::Connect(nullptr, socketPath)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }());

    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 3; ++t) {
        // t is captured by value because the loop variable moves on while the thread runs. It also
        // seeds the generator, so each client repeats its own sequence of choices.
        clients.emplace_back([&, t] {
            std::mt19937 random(t + 1);
            const char* cards[] = {"ZorvaneVirtualSoundcard-2chA", "ZorvaneVirtualSoundcard-2chB"};
            for (int round = 0; round < 15; ++round) {
                std::string error;
                const auto direction = random() % 2 ? audiohost::ClientDirection::Play
                                                    : audiohost::ClientDirection::Record;
                const char* card = cards[random() % 2];
                // Refused now and then while the idle connections fill the
                // cap: come back until served.
                auto stream = audiohost::OpenClientStream(card, direction, &error, socketPath);
                // 1000 retries of 5 ms wait at least 5 s. A round that still has no stream is
                // skipped and is then missing from served.
                for (int retry = 0; !stream && retry < 1000; ++retry) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    stream = audiohost::OpenClientStream(card, direction, &error, socketPath);
                }
                if (!stream) {
                    continue;
                }
                // The local ring is a copy of the descriptor, but its pointers still lead to the
                // segment's memory, so stream has to stay alive for the whole loop.
                kp_ring ring = stream->segment->ring();
                std::vector<float> block(2 * 256, 0.5f);
                for (int i = 0; i < 20; ++i) {
                    if (direction == audiohost::ClientDirection::Play) {
                        kp_ring_produce(&ring, block.data(), 256, nullptr);
                    } else {
                        kp_ring_consume(&ring, block.data(), 256, nullptr);
                    }
                    // True for i = 0, 5, 10 and 15, so each round wipes the two 64-bit positions
                    // four times.
                    if (i % 5 == 0) {
                        // Wiped positions under the host's cycle.
                        std::memset(static_cast<void*>(ring.positions), 0, 2 * sizeof(uint64_t));
                    }
                    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
                }
                served.fetch_add(1);
            }
        });
    }
    std::thread idler([&] {
        for (int round = 0; round < 20; ++round) {
            std::vector<int> fds;
            for (int i = 0; i < 150; ++i) {
                // A refused connection is left out, so only descriptors that were really opened
                // are closed below.
                const int fd = ConnectUnixSocket(socketPath);
                if (fd >= 0) {
                    fds.push_back(fd);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            for (const int fd : fds) {
                close(fd);
            }
        }
    });
    for (auto& c : clients) {
        c.join();
    }
    idler.join();

    auto probe = audiohost::HostConnection::Connect(nullptr, socketPath);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->Request("LIST", nullptr), "OK 10");
    // Three threads of 15 rounds make 45; a lower count means some round ran out of retries.
    EXPECT_EQ(served.load(), 3 * 15);
    // The stop request has to come before the join, which waits for run() to return.
    server.requestStop();
    serving.join();
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
}

} // namespace
