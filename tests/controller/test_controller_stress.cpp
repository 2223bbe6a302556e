// Routing edits on the main thread while the engine ticks on its own thread
// and a device's I/O runs on another.
#include "controller_test_support.h"

#include "UserDefaults.h"

#include <atomic>
#include <chrono>
#include <random>
#include <thread>

namespace {

// Adds nothing to the base fixture; the derived name only groups these tests in a suite of their
// own.
class StressTest : public ControllerTest {};

// Fires 20000 random edits at a running controller while a second thread drives the I/O cycles of
// both devices. Apart from the export and import round trip at the end, no result of an edit is
// checked, so a threading error would show as a crash, a hang or a sanitizer report.
TEST_F(StressTest, EditsWhileTheEngineTicks) {
    defaults_->setInteger(2, QStringLiteral("MasterClockMode")); // the engine thread clocks
    defaults_->setInteger(64, QStringLiteral("TickFrames"));
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 2, 0)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    ctl->setGeneratorEnabled(true);
    ctl->setAllSourcesExpanded(true);
    ctl->setAllSinksExpanded(true);

    // The I/O thread captures this flag and the fixture by reference, so it has to be joined
    // before the test body ends.
    std::atomic<bool> stop{false};
    std::thread io([&] {
        while (!stop.load()) {
            backend_->runCycles("out-1", 1);
            backend_->runCycles("mic-1", 1);
            std::this_thread::yield();
        }
    });

    // The fixed seed repeats the same sequence of edits in each run; only the interleaving with
    // the other threads varies.
    std::mt19937 rng(1234);
    const int nSrc = ctl->sourceEndpointCount();
    const int nSink = ctl->sinkEndpointCount();
    ASSERT_GT(nSrc, 0);
    ASSERT_GT(nSink, 0);
    for (int i = 0; i < 20000; ++i) {
        const int src = int(rng() % nSrc);
        const int sink = int(rng() % nSink);
        // Seven of the eight values edit or step through the undo history. The remaining one, 7,
        // falls to the default and only reads state while the other threads run.
        switch (rng() % 8) {
        case 0:
            ctl->setRoute(src, sink);
            break;
        case 1:
            // The setRoute and toggleRouteMuted calls take the source first, while summing, gain
            // and solo take the sink first. Both are plain ints, so the compiler can't catch a
            // swap.
            ctl->toggleSumming(sink, src);
            break;
        case 2:
            // Gains run from 0.00 to 0.99 in steps of a hundredth: a remainder of 37 gives 0.37.
            ctl->setGain(float(rng() % 100) / 100.f, sink, src);
            break;
        case 3:
            ctl->toggleRouteMuted(src, sink);
            break;
        case 4:
            ctl->toggleSolo(sink, src);
            break;
        case 5:
            ctl->undo();
            break;
        case 6:
            ctl->redo();
            break;
        default:
            (void)ctl->sinkPeak(0);
            (void)ctl->diagnosticRows();
            break;
        }
    }
    // The round trip happens before the stop flag is set, so the import also runs against live
    // threads and must still reproduce the exported list exactly.
    const QVariantList routes = ctl->exportRoutes();
    ctl->importRoutes(routes);
    EXPECT_EQ(ctl->exportRoutes(), routes);
    // The I/O thread is joined before the controller stops, so it can't run another cycle during
    // the shutdown.
    stop.store(true);
    io.join();
    ctl->stop();
}

// Unplug and replug while the engine thread ticks and the device's I/O
// runs: the retired rings are freed only after the tick in progress.
TEST_F(StressTest, HotPlugWhileTheEngineTicks) {
    defaults_->setInteger(2, QStringLiteral("MasterClockMode"));
    defaults_->setInteger(64, QStringLiteral("TickFrames"));
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("dac", "USB DAC", 1, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    ctl->setGeneratorEnabled(true);
    const int gen = sourceEndpoint(ctl->generatorSourceDeviceIndex());
    const int dac = sinkDevice("USB DAC");
    // Routes the generator to the DAC, so the device that disappears is one the routing uses.
    ctl->setRoute(gen, sinkEndpoint(dac));

    std::atomic<bool> stop{false};
    std::thread io([&] {
        while (!stop.load()) {
            backend_->runCycles("dac", 1);
            std::this_thread::yield();
        }
    });
    // The index in dac is looked up once and reused across all three replugs; the check after the
    // loop confirms that the name still maps to it.
    for (int i = 0; i < 3; ++i) {
        backend_->unplug("dac");
        ASSERT_TRUE(pumpUntil([&] { return !ctl->isSinkDevicePresent(dac); }, 5));
        pumpFor(0.4); // the delayed release
        backend_->plug(simDevice("dac", "USB DAC", 1, 2));
        ASSERT_TRUE(pumpUntil([&] { return ctl->isSinkDevicePresent(dac); }, 5));
    }
    stop.store(true);
    io.join();
    EXPECT_EQ(sinkDevice("USB DAC"), dac);
    ctl->stop();
}

// Restarts back to back across the moment when a vanished device's delayed
// release falls due: the release must not touch the devices that the
// restart's stop and start change on the start queue.
TEST_F(StressTest, DelayedReleasesMeetRestarts) {
    defaults_->setInteger(2, QStringLiteral("MasterClockMode"));
    defaults_->setInteger(64, QStringLiteral("TickFrames"));
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("dac", "USB DAC", 1, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());

    std::atomic<bool> stop{false};
    std::thread io([&] {
        while (!stop.load()) {
            backend_->runCycles("dac", 1);
            std::this_thread::yield();
        }
    });
    // Looks the device up by name on each call, so it doesn't depend on an index surviving a
    // restart. A negative index counts as absent and never reaches the presence query.
    auto dacPresent = [&] {
        const int d = sinkDevice("USB DAC");
        return d >= 0 && ctl->isSinkDevicePresent(d);
    };
    for (int i = 0; i < 4; ++i) {
        backend_->unplug("dac");
        ASSERT_TRUE(pumpUntil([&] { return !dacPresent(); }, 5));
        // The deadline is tested only between restarts, so the last one may finish after the 600
        // ms are over. Each restart is awaited before the next is requested.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(600);
        while (std::chrono::steady_clock::now() < until) {
            ctl->performRestart();
            ASSERT_TRUE(pumpUntil([&] { return !ctl->isRestarting(); }, 10));
        }
        backend_->plug(simDevice("dac", "USB DAC", 1, 2));
        ASSERT_TRUE(pumpUntil(dacPresent, 5));
    }
    stop.store(true);
    io.join();
    EXPECT_TRUE(ctl->running());
    ctl->stop();
}

} // namespace
