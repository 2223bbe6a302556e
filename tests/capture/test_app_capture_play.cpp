// End to end through the hardware layer: the audio host daemon runs from the
// build tree, the play tool plays a tone into a virtual card under an
// application identity, capture is enabled for that application, and the
// tone arrives in the ring the engine would read.
#include "AppCaptureController.h"
#include "HostFixture.h"
#include "UserDefaults.h"
#include "capture_test_support.h"
#include "kp_apptap.h"
#include "kp_apptap_provider.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>

namespace {

class PlayCaptureTest : public CaptureTestBase {
  protected:
    void SetUp() override {
        CaptureTestBase::SetUp();
        ASSERT_TRUE(dir_.isValid());
        // The daemon, the play tool and this process share one runtime
        // folder (socket and tap registry) and one segment-name prefix.
        const std::string runtime = dir_.path().toStdString();
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        prefix_ = UniquePrefix("capture_play");
        ::setenv("KP_TEST_SHM_PREFIX", prefix_.c_str(), 1);
        daemon_ = std::make_unique<Daemon>(runtime, prefix_);
    }
    void TearDown() override {
        player_.reset();
        // The player was killed without closing its tap: listing the taps
        // removes the entry and segment it left.
        kp_apptap_entry entries[4];
        kp_apptap_list(entries, 4);
        daemon_.reset();
        if (HasFailure()) {
            std::fprintf(stderr, "daemon and tool log:\n%s\n", ReadText(logPath_).c_str());
        }
    }

    QTemporaryDir dir_;
    std::string prefix_;
    std::string logPath_;
    std::unique_ptr<Daemon> daemon_;
    std::unique_ptr<ChildProcess> player_;
};

TEST_F(PlayCaptureTest, ToneOfThePlayToolArrivesInTheCaptureRing) {
    logPath_ = daemon_->logPath();
    daemon_->start(false);
    ASSERT_TRUE(daemon_->waitReady());
    player_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{KP_PLAY, "--device", "ZorvaneVirtualSoundcard-2chA", "--tone",
                                 "1000", "--seconds", "30", "--level", "0.5", "--app-bundle-id",
                                 "com.example.tone", "--app-name", "Tone Player"},
        daemon_->env(), "/dev/null", logPath_);

    QTemporaryDir defaultsDir;
    auto defaults =
        std::make_shared<UserDefaults>(defaultsDir.filePath(QStringLiteral("defaults.json")));
    auto controller =
        std::make_shared<AppCaptureController>(defaults, std::make_shared<sc::AppTapProvider>());
    controller->setEnabledBundleIds({QStringLiteral("com.example.tone")});
    controller->start();
    // The timer rescans every 3 s until the player's tap is listed.
    ASSERT_TRUE(pumpUntil([&] { return controller->currentSources().size() == 1; }, 30.0));
    const AppCaptureSource source = controller->currentSources().front();
    EXPECT_EQ(source.name, QStringLiteral("Tone Player"));

    constexpr uint32_t kFrames = 24000;
    std::vector<float> got;
    ASSERT_TRUE(pumpUntil(
        [&] {
            // Drain all that is there, so that a slow turn of this loop on
            // a loaded machine cannot let the ring overflow.
            float block[1024 * 2];
            while (const uint32_t n = kp_ring_consume(source.ring, block, 1024, nullptr)) {
                got.insert(got.end(), block, block + n * 2);
            }
            return got.size() >= kFrames * 2;
        },
        30.0));
    controller->stop();

    double energy = 0;
    uint32_t rises = 0;
    bool low = false;
    for (uint32_t f = 0; f < kFrames; ++f) {
        const float v = got[f * 2];
        ASSERT_FLOAT_EQ(v, got[f * 2 + 1]);
        energy += double(v) * v;
        if (v < -0.05f) {
            low = true;
        } else if (low && v > 0.05f) {
            ++rises;
            low = false;
        }
    }
    EXPECT_NEAR(std::sqrt(energy / kFrames), 0.5 / std::sqrt(2.0), 0.1);
    EXPECT_NEAR(double(rises) * 48000.0 / kFrames, 1000.0, 100.0);
}

} // namespace
