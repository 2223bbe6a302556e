// End to end over the application-tap provider: a separate process plays a
// tone under an application identity, capture is enabled for it, and the
// tone arrives in the ring the engine would read.
#include "AppCaptureController.h"
#include "UserDefaults.h"
#include "capture_test_support.h"
#include "kp_apptap.h"
#include "kp_apptap_provider.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace {

class TonePlayer {
  public:
    TonePlayer(const char* bundleId, const char* name, const char* rate, const char* channels) {
        const char* argv[] = {KP_APPTAP_TONE, bundleId, name, rate,
                              channels,       "1000",   "30", nullptr};
        ok_ = ::posix_spawn(&pid_, KP_APPTAP_TONE, nullptr, nullptr, const_cast<char* const*>(argv),
                            environ) == 0;
    }
    ~TonePlayer() {
        if (ok_) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            // Listing the taps removes what the killed player left.
            kp_apptap_entry entries[4];
            kp_apptap_list(entries, 4);
        }
    }
    bool ok() const { return ok_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = 0;
    bool ok_ = false;
};

bool tapListed(pid_t pid) {
    kp_apptap_entry entries[16];
    const size_t n = kp_apptap_list(entries, 16);
    for (size_t i = 0; i < n; ++i) {
        if (entries[i].pid == pid) {
            return true;
        }
    }
    return false;
}

class TapCaptureTest : public CaptureTestBase {};

TEST_F(TapCaptureTest, PlayedToneArrivesInTheCaptureRing) {
    TonePlayer player("com.example.tone", "Tone Player", "44100", "1");
    ASSERT_TRUE(player.ok());
    ASSERT_TRUE(pumpUntil([&] { return tapListed(player.pid()); }, 20.0));

    QTemporaryDir dir;
    auto defaults = std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("defaults.json")));
    auto controller =
        std::make_shared<AppCaptureController>(defaults, std::make_shared<sc::AppTapProvider>());
    controller->setEnabledBundleIds({QStringLiteral("com.example.tone")});
    controller->start();
    ASSERT_TRUE(pumpUntil([&] { return controller->currentSources().size() == 1; }, 20.0));
    const AppCaptureSource source = controller->currentSources().front();
    EXPECT_EQ(source.name, QStringLiteral("Tone Player"));
    EXPECT_EQ(source.channels, 2u);
    EXPECT_EQ(source.sampleRate, 48000u);

    // Read as the engine would: a single consumer of the ring. Half a second
    // of 48 kHz stereo.
    constexpr uint32_t kFrames = 24000;
    std::vector<float> got;
    got.reserve(kFrames * 2);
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

    // Skip the first frames (the tone may start mid-block), then check the
    // level and the pitch: a 1 kHz sine of amplitude 0.5 on both sides.
    double energy = 0;
    uint32_t crossings = 0;
    const uint32_t first = 2400, count = kFrames - first;
    for (uint32_t f = first; f < kFrames; ++f) {
        const float l = got[f * 2], r = got[f * 2 + 1];
        ASSERT_FLOAT_EQ(l, r);
        energy += double(l) * l;
        if (f > first && (got[(f - 1) * 2] < 0) != (l < 0)) {
            ++crossings;
        }
    }
    const double rms = std::sqrt(energy / count);
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.05);
    const double seconds = double(count) / 48000.0;
    EXPECT_NEAR(crossings / seconds / 2.0, 1000.0, 50.0);
}

} // namespace
