// The audio host's backend under churn: the application's threads read the
// device list and set rates while the daemon dies, restarts and reloads.

#include "HalQueries.h"
#include "HostFixture.h"
#include "kp_audiohost_hal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

// Four rounds of start and kill run under two reading threads and one rate-setting thread, and a
// fifth start leaves the host up. The main thread moves on only once the device list itself shows
// the new state.
TEST(AudioHostBackendStress, ReadersAndRateChangesWhileTheDaemonComesAndGoes) {
    TempDir dir;
    Daemon daemon(dir.path(), UniquePrefix("halstress"));
    // Guards told, which the backend's callback appends to while the test's own threads run.
    std::mutex mutex;
    std::vector<bool> told;
    std::atomic<int> listChanges{0};
    std::vector<std::unique_ptr<kp::hal::Backend>> backends;
    backends.push_back(audiohost::MakeHalBackend(daemon.socketPath(), [&](bool reachable) {
        std::lock_guard lock(mutex);
        told.push_back(reachable);
    }));
    kp::hal::setBackends(std::move(backends));
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices,
                                             kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    // Kept in a variable because removal has to name the same block that was registered.
    AudioObjectPropertyListenerBlock listener([&](UInt32, const AudioObjectPropertyAddress*) {
        ++listChanges;
        DeviceIDs(); // a listener reads the list again, as the application's does
    });
    ASSERT_EQ(
        AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, nullptr, listener),
        0);

    std::atomic<bool> done{false};
    std::atomic<long> reads{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < 2; ++r) {
        threads.emplace_back([&] {
            while (!done.load()) {
                for (const AudioObjectID id : DeviceIDs()) {
                    Text(id, kAudioDevicePropertyDeviceName);
                    Rate(id);
                    Channels(id, kAudioObjectPropertyScopeOutput);
                }
                ++reads;
            }
        });
    }
    threads.emplace_back([&] {
        const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate,
                                              kAudioObjectPropertyScopeGlobal, 0};
        for (int i = 0; !done.load(); ++i) {
            // Alternates 48000 and 44100, so consecutive requests always differ.
            const Float64 value = i % 2 ? 44100 : 48000;
            // Fails while no host runs; only the threads' safety counts here.
            AudioObjectSetPropertyData(FindByUID("ZorvaneVirtualSoundcard-2chA"), &rate, 0, nullptr,
                                       sizeof value, &value);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    const auto tenCards = [] { return DeviceIDs().size() == 10; };
    for (int round = 0; round < 4; ++round) {
        daemon.start(true);
        ASSERT_TRUE(WaitFor(tenCards, std::chrono::seconds(60)));
        if (round == 1) {
            ASSERT_EQ(RawRequest(daemon.socketPath(), "RELOAD").back(), "OK");
            ASSERT_TRUE(WaitFor(tenCards, std::chrono::seconds(60)));
        }
        daemon.kill();
        // Without this wait the next round's tenCards could be met by the dead daemon's list, and
        // the round would prove nothing.
        ASSERT_TRUE(WaitFor([] { return DeviceIDs().empty(); }, std::chrono::seconds(60)));
    }
    daemon.start(true);
    ASSERT_TRUE(WaitFor(tenCards, std::chrono::seconds(60)));
    // The threads capture locals by reference and query through the backend, so they are joined
    // before the listener and the backend go.
    done.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, nullptr, listener);
    // The backend's callback refers to told and mutex, so it is detached while both still exist.
    kp::hal::setBackends({});

    EXPECT_GT(reads.load(), 0);
    // Each of the four rounds fills the list and empties it, 4 * 2 = 8 changes; the last start and
    // the reload may add more.
    EXPECT_GE(listChanges.load(), 8);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(told.empty());
    EXPECT_FALSE(told.front()); // no host when it was attached
    // The callback reports transitions only: false, true, false and so on, ending in true.
    for (size_t i = 1; i < told.size(); ++i) {
        EXPECT_NE(told[i], told[i - 1]) << "told twice in a row at " << i;
    }
    EXPECT_TRUE(told.back());
}

} // namespace
