// Concurrency of the capture controller: while the main thread scans,
// toggles the selection and sees streams stopped by the system, another
// thread asks for the sources and reads their rings as the engine does, and
// a third feeds audio through the capture queue. Run under ThreadSanitizer.
#include "AppCaptureController.h"
#include "UserDefaults.h"
#include "capture_test_support.h"
#include "kp_scripted_provider.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

using namespace sc;

namespace {

class CaptureStress : public CaptureTestBase {};

TEST_F(CaptureStress, SourcesRingsAndSelectionFromSeveralThreads) {
    QTemporaryDir dir;
    auto defaults = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.json")));
    auto provider = std::make_shared<ScriptedProvider>();
    SCShareableContent content;
    QStringList all;
    for (pid_t pid = 200; pid < 204; ++pid) {
        const std::string id = "com.example.stress" + std::to_string(pid);
        content.applications.push_back({id, id, pid});
        SCWindow w;
        w.frame = {0, 0, 300, 200};
        w.owningApplication = SCRunningApplication{id, id, pid};
        content.windows.push_back(w);
        all << QString::fromStdString(id);
    }
    provider->setContent(content);
    auto controller = std::make_shared<AppCaptureController>(defaults, provider);
    controller->setEnabledBundleIds(all);
    controller->start();

    std::atomic<bool> done{false};
    std::thread engine([&] {
        std::vector<float> block(256 * 2);
        while (!done.load()) {
            for (const AppCaptureSource& s : controller->currentSources()) {
                kp_ring_consume(s.ring, block.data(), 256, nullptr);
            }
            controller->availableApps();
            controller->enabledBundleIds();
        }
    });
    std::thread feeder([&] {
        auto sbuf = makePcmSampleBuffer({PcmKind::int16, 2, true}, 480,
                                        [](uint32_t f, uint32_t) { return double(f % 64) / 64.0; });
        while (!done.load()) {
            for (pid_t pid = 200; pid < 204; ++pid) {
                if (auto stream = provider->latestStreamFor(pid)) {
                    stream->deliver(sbuf);
                }
            }
        }
    });

    std::mt19937 random(7);
    for (int round = 0; round < 150; ++round) {
        switch (random() % 4) {
        case 0:
            controller->setEnabledBundleIds(all.mid(0, int(random() % 5)));
            break;
        case 1:
            if (auto stream = provider->latestStreamFor(200 + pid_t(random() % 4))) {
                stream->stopByPlatform(std::nullopt);
            }
            break;
        default:
            controller->refresh();
            break;
        }
        pumpFor(0.01);
    }
    done.store(true);
    engine.join();
    feeder.join();
    // Streams are stopped here rather than by stop, whose waiting job runs on
    // Qt's thread pool: the uninstrumented Qt library makes the sanitizer
    // report the pool's own locking. The controller tests cover that stop.
    controller->setEnabledBundleIds({});
    controller->stop();
    EXPECT_TRUE(controller->currentSources().empty());
}

} // namespace
