// The application's device list through the hardware layer with the audio
// host as its backend, while the daemon starts, reloads, dies and restarts.

#include "HalQueries.h"
#include "HostFixture.h"
#include "kp_audiohost_hal.h"
#include "kp_hal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <poll.h>
#include <thread>

namespace {

TEST(AudioHostBackend, DeviceListFollowsTheDaemon) {
    TempDir dir;
    const std::string prefix = UniquePrefix("halbackend");
    Daemon daemon(dir.path(), prefix);

    std::atomic<int> listChanges{0};
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    AudioObjectPropertyListenerBlock listener(
        [&](UInt32, const AudioObjectPropertyAddress*) { ++listChanges; });
    std::vector<std::unique_ptr<kp::hal::Backend>> backends;
    backends.push_back(audiohost::MakeHalBackend(daemon.socketPath()));
    kp::hal::setBackends(std::move(backends));
    ASSERT_EQ(
        AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, nullptr, listener),
        0);
    EXPECT_TRUE(DeviceIDs().empty()); // no host yet

    const auto tenCards = [] { return DeviceIDs().size() == 10; };
    // The listener is called on its own queue, after the list has changed:
    // wait for both.
    int seen = listChanges.load();
    const auto notifiedSinceSeen = [&] { return listChanges.load() > seen; };
    daemon.start(true);
    ASSERT_TRUE(WaitFor([&] { return tenCards() && notifiedSinceSeen(); }));

    const AudioObjectID card = FindByUID("ZorvaneVirtualSoundcard-4chA");
    ASSERT_NE(card, kAudioObjectUnknown);
    EXPECT_EQ(Text(card, kAudioDevicePropertyDeviceName), "Zorvane Virtual Soundcard 4ch A");
    EXPECT_EQ(Text(card, kAudioObjectPropertyManufacturer), "Zorvane");
    EXPECT_EQ(Channels(card, kAudioObjectPropertyScopeInput), 4u);
    EXPECT_EQ(Channels(card, kAudioObjectPropertyScopeOutput), 4u);
    EXPECT_EQ(Rate(card), 48000.0);
    const AudioObjectPropertyAddress streams{kAudioDevicePropertyStreams,
                                             kAudioObjectPropertyScopeGlobal, 0};
    AudioObjectID streamIDs[4] = {};
    UInt32 size = sizeof streamIDs;
    ASSERT_EQ(AudioObjectGetPropertyData(card, &streams, 0, nullptr, &size, streamIDs), 0);
    ASSERT_EQ(size, 2 * sizeof(AudioObjectID));
    const AudioObjectPropertyAddress format{kAudioStreamPropertyPhysicalFormat,
                                            kAudioObjectPropertyScopeGlobal, 0};
    AudioStreamBasicDescription asbd{};
    size = sizeof asbd;
    ASSERT_EQ(AudioObjectGetPropertyData(streamIDs[0], &format, 0, nullptr, &size, &asbd), 0);
    EXPECT_EQ(asbd.mChannelsPerFrame, 4u);
    EXPECT_EQ(asbd.mBitsPerChannel, 32u);
    EXPECT_EQ(asbd.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);

    // A nominal rate set through the hardware layer reaches the host.
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate,
                                          kAudioObjectPropertyScopeGlobal, 0};
    const Float64 fast = 96000;
    ASSERT_EQ(AudioObjectSetPropertyData(card, &rate, 0, nullptr, sizeof fast, &fast), 0);
    EXPECT_EQ(HostRate(daemon.socketPath(), "ZorvaneVirtualSoundcard-4chA"), "96000");
    EXPECT_EQ(Rate(card), 96000.0);
    const Float64 odd = 12345;
    EXPECT_NE(AudioObjectSetPropertyData(card, &rate, 0, nullptr, sizeof odd, &odd), 0);

    // A reload restarts the host: the listeners fire and the cards come back.
    seen = listChanges.load();
    ASSERT_EQ(RawRequest(daemon.socketPath(), "RELOAD").back(), "OK");
    ASSERT_TRUE(WaitFor([&] { return listChanges.load() >= seen + 2 && tenCards(); }));
    EXPECT_EQ(Rate(FindByUID("ZorvaneVirtualSoundcard-4chA")), 48000.0); // a fresh host

    // Killed: the cards go. Restarted: they are back.
    seen = listChanges.load();
    daemon.kill();
    ASSERT_TRUE(WaitFor([&] { return DeviceIDs().empty() && notifiedSinceSeen(); }));
    seen = listChanges.load();
    daemon.start(false);
    ASSERT_TRUE(WaitFor([&] { return tenCards() && notifiedSinceSeen(); }));

    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, nullptr, listener);
    kp::hal::setBackends({});
}

TEST(AudioHostBackend, ARunningHostIsListedAtOnceAndReachabilityIsToldOncePerChange) {
    TempDir dir;
    Daemon daemon(dir.path(), UniquePrefix("halreach"));
    std::mutex mutex;
    std::vector<bool> told;
    const auto tell = [&](bool reachable) {
        std::lock_guard lock(mutex);
        told.push_back(reachable);
    };
    const auto toldSoFar = [&] {
        std::lock_guard lock(mutex);
        return told;
    };
    const auto install = [&] {
        std::vector<std::unique_ptr<kp::hal::Backend>> backends;
        backends.push_back(audiohost::MakeHalBackend(daemon.socketPath(), tell));
        kp::hal::setBackends(std::move(backends));
    };

    // No host: told so when attached, and only once while it stays away.
    install();
    EXPECT_EQ(toldSoFar(), std::vector<bool>{false});
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // several retries
    EXPECT_EQ(toldSoFar(), std::vector<bool>{false});
    daemon.start(true);
    ASSERT_TRUE(WaitFor([&] { return DeviceIDs().size() == 10; }));
    EXPECT_EQ(toldSoFar(), (std::vector<bool>{false, true}));
    daemon.kill();
    ASSERT_TRUE(WaitFor([&] { return DeviceIDs().empty(); }));
    ASSERT_TRUE(WaitFor([&] { return toldSoFar().size() == 3; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(toldSoFar(), (std::vector<bool>{false, true, false}));

    // A host that serves already: its cards are there when attach returns,
    // so the first enumeration after it needs no hot-plug. (The backend of
    // the first half goes first, so that it cannot tell of this host.)
    kp::hal::setBackends({});
    daemon.start(true);
    ASSERT_TRUE(daemon.waitReady());
    {
        std::lock_guard lock(mutex);
        told.clear();
    }
    install();
    EXPECT_EQ(DeviceIDs().size(), 10u);
    EXPECT_NE(FindByUID("ZorvaneVirtualSoundcard-2chD"), kAudioObjectUnknown);
    EXPECT_EQ(toldSoFar(), std::vector<bool>{true});
    kp::hal::setBackends({});
}

// A stand-in for a host on its own socket: answers WATCH, answers the device
// list of the first connections with an error (a host that is not ready
// yet), and every later one with the given lines. Connections stay open.
class ScriptedHost {
  public:
    ScriptedHost(const std::string& path, int failures, std::vector<std::string> listReply)
        : failures_(failures), listReply_(std::move(listReply)) {
        listenFd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(listenFd_, 4);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHost() {
        stop_.store(true);
        thread_.join();
        for (const int fd : open_) {
            close(fd);
        }
        close(listenFd_);
    }
    int connections() const { return connections_.load(); }

  private:
    void serve() {
        while (!stop_.load()) {
            pollfd p{listenFd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1) {
                continue;
            }
            const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                continue;
            }
            open_.push_back(fd);
            const bool fail = connections_.fetch_add(1) < failures_;
            if (readLine(fd) == "WATCH") {
                send(fd, "OK\n", 3, MSG_NOSIGNAL);
            }
            if (readLine(fd) == "LIST") {
                std::string reply = "ERR not ready\n";
                if (!fail) {
                    reply.clear();
                    for (const std::string& line : listReply_) {
                        reply += line + "\n";
                    }
                }
                send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            }
        }
    }
    static std::string readLine(int fd) {
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string line;
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    const int failures_;
    const std::vector<std::string> listReply_;
    int listenFd_ = -1;
    std::vector<int> open_; // the serving thread's, then the destructor's
    std::atomic<int> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(AudioHostBackend, AHostWhoseFirstListFailsIsAskedAgainOnANewConnection) {
    TempDir dir;
    Daemon daemon(dir.path(), UniquePrefix("hallist"));
    daemon.start(true);
    ASSERT_TRUE(daemon.waitReady());
    const std::vector<std::string> listed = RawRequest(daemon.socketPath(), "LIST");
    daemon.kill();
    ASSERT_EQ(listed.back(), "OK 10");

    // Both the connection made when the backend attaches and its watcher's
    // first one find the host not ready.
    ScriptedHost host(dir.path() + "/scripted.sock", 2, listed);
    std::vector<std::unique_ptr<kp::hal::Backend>> backends;
    backends.push_back(audiohost::MakeHalBackend(dir.path() + "/scripted.sock"));
    kp::hal::setBackends(std::move(backends));
    EXPECT_TRUE(WaitFor([] { return DeviceIDs().size() == 10; }));
    EXPECT_GE(host.connections(), 3);
    kp::hal::setBackends({});
}

} // namespace
