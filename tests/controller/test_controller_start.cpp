// Start and stop: segments, devices in name order, the master clock, and a
// generator routed into a simulated output.
#include "controller_test_support.h"

#include "PosixTestSupport.h"

#include "Diagnostics.h"
#include "Localizer.h"
#include "MicrophoneAuthorization.h"
#include "UserDefaults.h"

#include <QVariantList>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kCardUid = "ZorvaneVirtualSoundcard-2chA";
const std::string kCardName = "Zorvane Virtual Soundcard 2ch A";
// Selects both the name of the card's shared-memory segment and its entry in the list of sample
// rates.
constexpr uint32_t kCardIndex = 6;

float peakOfChannel(const std::vector<float>& s, uint32_t channels, uint32_t ch) {
    float peak = 0;
    // Samples are interleaved, so channel 1 of 2 reads positions 1, 3, 5. An empty block gives 0,
    // and channels must not be 0 or the loop would not advance.
    for (size_t i = ch; i < s.size(); i += channels) {
        peak = std::max(peak, std::fabs(s[i]));
    }
    return peak;
}

std::string shmName(uint32_t index) {
    char name[kp_shm_name_size];
    kp_virtual_shm_name(name, sizeof(name), index);
    // The characters are copied into the returned string, so the local buffer may go out of scope.
    return name;
}

class StartTest : public ControllerTest {};

TEST_F(StartTest, StartBuildsDevicesSegmentsAndPlaysTheGenerator) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 1, 0),
             simDevice(kCardUid, kCardName, 2, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    EXPECT_TRUE(ctl->running());
    EXPECT_FALSE(ctl->isRestarting());
    // A second start reports success and leaves the running engine as it is.
    EXPECT_TRUE(ctl->start()); // already running

    // Sources in name order with the generator last; sinks in name order.
    QStringList sources;
    for (int i = 0; i < ctl->sourceDeviceCount(); ++i) {
        sources << ctl->sourceRawName(i);
    }
    ASSERT_EQ(sources.size(), 3);
    EXPECT_EQ(sources[0], QStringLiteral("Mic"));
    EXPECT_EQ(sources[1], QString::fromStdString(kCardName));
    EXPECT_EQ(ctl->generatorSourceDeviceIndex(), 2);
    // Index 2 is the generator, which is listed as a device even though it starts out disabled.
    EXPECT_FALSE(ctl->isSourceDeviceEnabled(2));
    ASSERT_EQ(ctl->sinkDeviceCount(), 2);
    EXPECT_EQ(ctl->sinkRawName(0), QStringLiteral("Speakers"));
    EXPECT_EQ(ctl->masterClockResolvedDeviceName(), QStringLiteral("Speakers"));
    // The card is also a sink but is not offered as a clock.
    EXPECT_EQ(ctl->masterClockDeviceCandidates(), QStringList{QStringLiteral("Speakers")});

    // The card's segment exists with a live header; the driver is not attached.
    kp_shm_header* seg = kp_shm_open_named(shmName(kCardIndex).c_str());
    ASSERT_NE(seg, nullptr);
    // The magic value marks a published header. stop() sets it back to 0, so readers can tell a
    // live segment from a withdrawn one.
    EXPECT_EQ(kp_load_u32(&seg->magic), kp_shm_magic);
    EXPECT_EQ(seg->channels, 2u);
    EXPECT_EQ(seg->rate, 48000u);
    kp_shm_close(seg);
    // Mapping the segment, as this test just did, does not count as a driver. The controller looks
    // at the connections field instead.
    EXPECT_FALSE(ctl->driverConnected());

    // Generator (square at 0.5) into the whole stereo output: channel 0 only.
    ctl->setGeneratorType(3);
    ctl->setGeneratorGain(0.5f);
    const int gen = enableGenerator();
    ASSERT_GE(gen, 0);
    const int speakers = sinkEndpoint(sinkDevice("Speakers"));
    // The generator has one channel, so a whole-device route into a stereo sink feeds channel 0
    // and leaves channel 1 empty.
    ctl->setRoute(gen, speakers);
    float peak0 = 0, peak1 = 0;
    for (int i = 0; i < 8; ++i) {
        const auto s = runOutputCycle(*backend_, "out-1", 2);
        // Keeps the highest value over all eight cycles, so silence in the first blocks does not
        // matter.
        peak0 = std::max(peak0, peakOfChannel(s, 2, 0));
        peak1 = std::max(peak1, peakOfChannel(s, 2, 1));
    }
    EXPECT_NEAR(peak0, 0.5f, 1e-3);
    // Nothing is routed to channel 1, so its samples must be exactly zero and no tolerance is
    // needed.
    EXPECT_EQ(peak1, 0.0f);
    EXPECT_GT(ctl->sinkPeak(sinkDevice("Speakers")), 0.4f);

    ctl->stop();
    EXPECT_FALSE(ctl->running());
    // A plain stop also removes the segment's name, so it can no longer be opened.
    EXPECT_EQ(kp_shm_open_named(shmName(kCardIndex).c_str()), nullptr);
    // The model survives the stop.
    EXPECT_EQ(ctl->sinkDeviceCount(), 2);
}

TEST_F(StartTest, StopKeepingVirtualKeepsSegmentsAndRestartRewritesThem) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice(kCardUid, kCardName, 2, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    // This mapping stays open through both stops and the restart, which lets the test watch the
    // same memory as the driver would.
    kp_shm_header* seg = kp_shm_open_named(shmName(kCardIndex).c_str());
    ASSERT_NE(seg, nullptr);
    // Writing the field by hand plays the part of the driver.
    seg->connections = 3; // the driver attached
    EXPECT_TRUE(ctl->driverConnected());
    ctl->stopKeepingVirtual(true);
    EXPECT_EQ(kp_load_u32(&seg->magic), kp_shm_magic);
    ASSERT_TRUE(ctl->start());
    // The change is visible through the old mapping, so the restart reused the kept segment
    // instead of making a new one. A driver that still has it mapped stays on the right memory.
    EXPECT_EQ(seg->connections, 0u); // zeroed by the start
    EXPECT_FALSE(ctl->driverConnected());
    ctl->stop();
    // Someone who still has the segment mapped cannot see that its name is gone, so the cleared
    // magic is what tells them it has ended.
    EXPECT_EQ(kp_load_u32(&seg->magic), 0u); // withdrawn before unmapping
    kp_shm_close(seg);
}

TEST_F(StartTest, ACardSegmentThatIsNotOursIsLeftOutUntouchedAndLogged) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice(kCardUid, kCardName, 2, 2)});
    // Readable by everyone: whoever made it could listen to the card.
    const std::string name = shmName(kCardIndex);
    // O_EXCL makes the call fail if the name already exists, so the object is sure to be the one
    // made here.
    const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The size is the expected one, which leaves the permissions as the difference that matters.
    ASSERT_EQ(ftruncate(fd, off_t(kp_shm_size)), 0);
    // fchmod() sets the mode exactly, whereas the mode given to shm_open() is reduced by the
    // umask.
    ASSERT_EQ(fchmod(fd, 0644), 0);
    // Marker words at the start of the header, which any attempt to initialise the segment would
    // overwrite.
    const uint32_t planted[2] = {0x12345678, 99};
    ASSERT_EQ(pwrite(fd, planted, sizeof planted, 0), ssize_t(sizeof planted));

    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    // The card disappears as a device, but start() still succeeds with the others.
    EXPECT_EQ(sourceDevice(kCardName), -1) << "the card was used";
    EXPECT_GE(sinkDevice("Speakers"), 0) << "the rest runs on";
    EXPECT_TRUE(Diagnostics::recentLogText().contains(QString::fromStdString(kCardName) +
                                                      QStringLiteral(" 的共享内存段")));
    EXPECT_TRUE(Diagnostics::recentLogText().contains(QStringLiteral("not owner-only")));
    uint32_t after[2] = {};
    ASSERT_EQ(pread(fd, after, sizeof after, 0), ssize_t(sizeof after));
    // Contents, mode and size are all compared, since the controller must not repair or resize an
    // object that it did not create.
    EXPECT_EQ(after[0], planted[0]);
    EXPECT_EQ(after[1], planted[1]);
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, off_t(kp_shm_size));
    ctl->stop();
    close(fd);
    // The object belongs to the test, so the test closes it and removes its name.
    shm_unlink(name.c_str());
}

TEST_F(StartTest, PeriodicWorkRecreatesATruncatedCardSegmentAndRepublishesAZeroedHeader) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice(kCardUid, kCardName, 2, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    // The card's playback is routed, so every tick reads its ring.
    ctl->setRoute(sourceEndpoint(sourceDevice(kCardName)), sinkEndpoint(sinkDevice("Speakers")));
    const std::string name = shmName(kCardIndex);

    // Another process cuts the segment down to its header page under the
    // running engine; the ticks that follow read past its end.
    ASSERT_TRUE(TruncateSegmentElsewhere(name, 4096));
    // Touching a mapped page beyond the end of its object normally raises SIGBUS and ends the
    // process. The cycles must survive this and deliver exact silence.
    for (int i = 0; i < 4; ++i) {
        const auto out = runOutputCycle(*backend_, "out-1", 2);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0; }));
    }
    EXPECT_EQ(kp_shm_open_named(name.c_str()), nullptr) << "a truncated object is refused";

    // Called directly, so the test does not have to wait for the periodic check to come round.
    ctl->checkVirtualSegments();
    EXPECT_TRUE(Diagnostics::recentLogText().contains(QStringLiteral("已重建")));
    // The segment has to be opened by name again, because the rebuilt one is a new object.
    kp_shm_header* seg = kp_shm_open_named(name.c_str());
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(kp_is_connected(seg), 1);
    EXPECT_EQ(seg->rate, 48000u);

    // What the driver plays into the new segment reaches the speakers.
    kp_ring toApp{};
    // Ring 0 carries the card's playback towards the application, so the test can produce into it
    // as the driver would.
    kp_ring_init(&toApp, seg, 0);
    const std::vector<float> tone(2 * 512, 0.25f);
    // The count is in frames: 1024 floats make 512 frames of two channels.
    kp_ring_produce(&toApp, tone.data(), 512, nullptr);
    float peak = 0;
    for (int i = 0; i < 4; ++i) {
        // The 512 frames fill about one cycle of the default tick size, so the block with the tone
        // has to be caught among quieter ones.
        peak = std::max(peak, peakOfChannel(runOutputCycle(*backend_, "out-1", 2), 2, 0));
    }
    EXPECT_NEAR(peak, 0.25f, 1e-3);

    // Zeroed under the running application: the header comes back.
    std::memset(static_cast<void*>(seg), 0, 4096);
    // A zeroed header has no magic, so the segment reads as not live although it still has its
    // full size.
    EXPECT_EQ(kp_is_connected(seg), 0);
    ctl->checkVirtualSegments();
    // Read through the same mapping, so the header was repaired in place. A lost header needs no
    // new object, unlike a lost size.
    EXPECT_EQ(kp_is_connected(seg), 1);
    EXPECT_EQ(seg->channels, 2u);
    EXPECT_EQ(seg->rate, 48000u);
    EXPECT_TRUE(Diagnostics::recentLogText().contains(QStringLiteral("重新发布")));
    kp_shm_close(seg);
    ctl->stop();
}

TEST_F(StartTest, ClockSettingsAreValidatedAtLoad) {
    // Settings are stored before the controller is made, since the values are already checked when
    // it is created, ahead of start().
    defaults_->setInteger(22050, QStringLiteral("MasterClockSampleRate"));
    defaults_->setInteger(100, QStringLiteral("TickFrames"));
    defaults_->setObject(QVariantList{96000, 32000, 44100},
                         QStringLiteral("VirtualCardSampleRates"));
    defaults_->setInteger(2, QStringLiteral("MasterClockMode"));
    install({simDevice("out-1", "Speakers", 0, 2)});
    auto ctl = makeController();
    EXPECT_EQ(ctl->sampleRate(), 48000u);
    EXPECT_EQ(ctl->tickFrames(), 512u);
    EXPECT_EQ(ctl->virtualCardSampleRate(0), 96000u);
    // The list is indexed by card. Entry 1 holds 32000, which is not accepted and becomes 48000,
    // while its neighbours 96000 and 44100 are kept.
    EXPECT_EQ(ctl->virtualCardSampleRate(1), 48000u);
    EXPECT_EQ(ctl->virtualCardSampleRate(2), 44100u);
    // An index beyond the list or below zero gives the default rate instead of reading outside it.
    EXPECT_EQ(ctl->virtualCardSampleRate(10), 48000u);
    EXPECT_EQ(ctl->virtualCardSampleRate(-1), 48000u);
    EXPECT_EQ(ctl->masterClockSelection(), QStringLiteral("engine"));

    // Mode 2: the engine clocks itself on its own thread.
    ASSERT_TRUE(ctl->start());
    // No device acts as master in this mode, so there is no name to report.
    EXPECT_TRUE(ctl->masterClockResolvedDeviceName().isEmpty());

    ctl->setTickFrames(100); // refused
    EXPECT_EQ(ctl->tickFrames(), 512u);
    ctl->setMasterClockSelection(QStringLiteral("engine")); // unchanged: no restart
    EXPECT_FALSE(ctl->isRestarting());
}

TEST_F(StartTest, NamedMasterThatIsAbsentFallsBackToFirstCandidate) {
    defaults_->setInteger(1, QStringLiteral("MasterClockMode"));
    defaults_->setString(QStringLiteral("Gone"), QStringLiteral("MasterClockDeviceName"));
    // "Alpha Out" is installed second but chosen first, so the fallback goes by name and not by
    // order of arrival.
    install({simDevice("b", "Zeta Out", 0, 2, 44100), simDevice("a", "Alpha Out", 0, 2, 44100)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    EXPECT_EQ(ctl->masterClockResolvedDeviceName(), QStringLiteral("Alpha Out"));
    // The user's choice is kept although the device is absent; the fallback shows in the resolved
    // name alone.
    EXPECT_EQ(ctl->masterClockSelection(), QStringLiteral("Gone"));
    EXPECT_EQ(ctl->sampleRate(), 44100u); // the master's rate
}

TEST_F(StartTest, WithoutMicrophoneAccessInputsAreNoSources) {
    install({simDevice("io", "Interface", 2, 2)});
    EngineControllerDependencies deps;
    // The dependencies are filled in by hand so that a denied microphone permission can be passed
    // in.
    deps.defaults = defaults_;
    deps.microphone =
        std::make_shared<FakeMicrophoneAuthorization>(MicrophoneAuthorizationStatus::Denied);
    deps.createAppCapture = false;
    ctl_ = EngineController::create(deps);
    ASSERT_TRUE(ctl_->start());
    EXPECT_EQ(ctl_->sourceDeviceCount(), 1); // the generator only
    // The same device still serves as a sink, because the permission affects inputs and not
    // outputs.
    EXPECT_EQ(ctl_->sinkDeviceCount(), 1);
}

TEST_F(StartTest, RestartFromASettingKeepsRoutesAndFilter) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 1, 0)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    const int mic = sourceDevice("Mic");
    ctl->setRoute(sourceEndpoint(mic), sinkEndpoint(sinkDevice("Speakers")));
    ctl->setSinkDevice(0, true);
    int devicesChanged = 0;
    // Set after the first start, so the counter sees the restart alone.
    ctl->setOnDevicesChanged([&] { ++devicesChanged; });
    ctl->setTickFrames(256);
    // The setter returns while the restart is still going on, so the flag must already be up here.
    EXPECT_TRUE(ctl->isRestarting());
    ASSERT_TRUE(pumpUntil([&] { return !ctl->isRestarting(); }));
    EXPECT_TRUE(ctl->running());
    EXPECT_EQ(ctl->tickFrames(), 256u);
    EXPECT_EQ(devicesChanged, 1);
    EXPECT_EQ(ctl->exportRoutes().size(), 1);
    // The setRoute() call above made an undo step, and the restart empties that history while
    // keeping the routes.
    EXPECT_FALSE(ctl->canUndo());
    EXPECT_TRUE(recentLog().contains(QStringLiteral("引擎重启完成")));

    ctl->beginTermination();
    ctl->setTickFrames(512);
    EXPECT_FALSE(ctl->isRestarting()); // refused while terminating
}

TEST_F(StartTest, SmallTicksAreRefusedWhileResampling) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("slow", "Zone", 0, 2, 44100),
             simDevice(kCardUid, kCardName, 2, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    // "Zone" runs at 44100 while the engine runs at 48000, so its audio has to be converted.
    EXPECT_TRUE(ctl->isResampling());
    // Virtual cards and vanished devices are never master candidates.
    EXPECT_EQ(ctl->masterClockDeviceCandidates(),
              (QStringList{QStringLiteral("Speakers"), QStringLiteral("Zone")}));
    // The test above accepts the same 256 frames when no device needs converting. Here the request
    // is refused without a restart and the old value stays.
    ctl->setTickFrames(256);
    EXPECT_FALSE(ctl->isRestarting());
    EXPECT_EQ(ctl->tickFrames(), 512u);
    ctl->setTickFrames(1024);
    EXPECT_TRUE(ctl->isRestarting());
    ASSERT_TRUE(pumpUntil([&] { return !ctl->isRestarting(); }));
    // The accepted value is also saved, so a later run starts with it.
    EXPECT_EQ(defaults_->integerForKey(QStringLiteral("TickFrames")), 1024);

    ctl->setVirtualCardSampleRate(kCardIndex, 96000);
    ASSERT_TRUE(pumpUntil([&] { return !ctl->isRestarting(); }));
    kp_shm_header* seg = kp_shm_open_named(shmName(kCardIndex).c_str());
    ASSERT_NE(seg, nullptr);
    // The new rate reaches the driver through the segment header, which the restart writes again.
    EXPECT_EQ(seg->rate, 96000u);
    kp_shm_close(seg);
    const auto rates = defaults_->arrayForKey(QStringLiteral("VirtualCardSampleRates"));
    ASSERT_TRUE(rates.has_value());
    // All ten cards' rates are saved together, although one was changed.
    EXPECT_EQ(rates->size(), 10);
}

TEST_F(StartTest, StartOnGlobalQueueRaisesTheFlagFirst) {
    install({simDevice("out-1", "Speakers", 0, 2)});
    auto ctl = makeController();
    bool done = false, result = false;
    ctl->startOnGlobalQueue([&](bool ok) {
        done = true;
        result = ok;
    });
    // The flag is up as soon as the call returns, before the result is known, so a caller cannot
    // mistake this time for an idle controller.
    EXPECT_TRUE(ctl->isRestarting());
    // The callback writes to local variables by reference, so the test waits for it before reading
    // them.
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    EXPECT_TRUE(result);
    EXPECT_FALSE(ctl->isRestarting());
    EXPECT_TRUE(ctl->running());
}

} // namespace

TEST_F(StartTest, LanguageChangeRenamesTheGeneratorAndDropsStaleCustomNames) {
    install({simDevice("out-1", "Speakers", 0, 2)});
    auto ctl = makeController();
    ASSERT_TRUE(ctl->start());
    Localizer& localizer = Localizer::shared();
    const QString before = localizer.currentCode();
    // Picks a language other than the current one, so the generator's name has to change whatever
    // the machine's setting is.
    const QString other =
        before == QStringLiteral("en") ? QStringLiteral("zh-Hans") : QStringLiteral("en");
    const int gen = ctl->generatorSourceDeviceIndex();
    ASSERT_GE(gen, 0);
    const QString oldName = ctl->sourceRawName(gen);
    EXPECT_EQ(oldName, loc(QStringLiteral("generator.name")));

    localizer.setCode(other);
    const QString newName = loc(QStringLiteral("generator.name"));
    ASSERT_NE(newName, oldName);
    // Entries under either name would otherwise shadow or outlive the rename.
    ctl->importDeviceNames({{oldName, QStringLiteral("Old")},
                            {newName, QStringLiteral("New")},
                            {QStringLiteral("Speakers"), QStringLiteral("Front")}});
    // The rename happens on this call. Custom names stored under the old or the new generator name
    // are removed, and those of other devices stay.
    ctl->refreshGeneratorLocalizedName();
    // The localizer is shared by the whole process, so the language is put back before the checks
    // below can fail.
    localizer.setCode(before);

    EXPECT_EQ(ctl->sourceRawName(gen), newName);
    const QVariantMap names = ctl->exportDeviceNames();
    // Of the three imported names, just the one for "Speakers" is left.
    EXPECT_EQ(names.size(), 1);
    EXPECT_EQ(names.value(QStringLiteral("Speakers")).toString(), QStringLiteral("Front"));
    // Switched off, the generator is listed under its new name in the filter.
    EXPECT_TRUE(ctl->disabledSourceDeviceNames().contains(newName));
    // A disabled source has no endpoint, so the generator must be on before its name can be read
    // through one.
    ctl->setGeneratorEnabled(true);
    EXPECT_EQ(ctl->sourceDeviceNameForEndpoint(ctl->sourceEndpointIndexForDevice(gen, -1)),
              newName);
}
