// Hot-plug: unplug and replug, pending routes placed when their device
// arrives, debouncing, and the restart fallbacks.
#include "controller_test_support.h"

#include "MicrophoneAuthorization.h"

#include <QThreadPool>

#include <condition_variable>
#include <future>
#include <mutex>

namespace {

// Several tests plug, unplug and look up the same card, by uid towards the backend and by name
// towards the controller.
const std::string kCardUID = "ZorvaneVirtualSoundcard-2chA";
const std::string kCardName = "Zorvane Virtual Soundcard 2ch A";

class HotPlugTest : public ControllerTest {
  protected:
    // Starts with two stereo outputs and a mono input. The check on the master matters to the
    // other tests: masterCycles() drives "out-1", which ticks the engine only while that device is
    // the master.
    void SetUp() override {
        ControllerTest::SetUp();
        install({simDevice("out-1", "Built-in Output", 0, 2), simDevice("dac", "USB DAC", 0, 2),
                 simDevice("mic-1", "Mic", 1, 0)});
        makeController();
        ASSERT_TRUE(ctl_->start());
        ASSERT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("Built-in Output"));
    }

    // Gives the debounced reconcile time to run when nothing is expected.
    void settle() { pumpFor(1.0); }

    void masterCycles(int n) {
        for (int i = 0; i < n; ++i) {
            runOutputCycle(*backend_, "out-1", 2);
        }
    }
};

// Follows one output through a full round trip. The index taken before the unplug is used to the
// end, which is valid only because the entry is kept and reused.
TEST_F(HotPlugTest, UnplugAndReplugReuseTheDeviceIndex) {
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    const int gen = enableGenerator();
    const int dac = sinkDevice("USB DAC");
    ctl_->setRoute(gen, sinkEndpoint(dac));
    masterCycles(4);
    // The limit lies a little under the generator's gain of 0.5, so silence or a much weaker
    // signal fails.
    EXPECT_GT(ctl_->sinkPeak(dac), 0.4f);

    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    backend_->unplug("dac");
    // Waiting for the reconcile's result, not for a fixed time, keeps this
    // independent of the machine's load. The delayed release is due before
    // any later reconcile, whose delay is longer.
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    EXPECT_FALSE(ctl_->isSinkDevicePresent(dac));
    EXPECT_EQ(sinkEndpoint(dac), -1);
    EXPECT_EQ(ctl_->sinkDeviceCount(), 2);     // the entry stays
    EXPECT_EQ(ctl_->exportRoutes().size(), 0); // generator routes are not exported...
    EXPECT_TRUE(ctl_->generatorHasRoutes());   // ...but stay in the model
    EXPECT_TRUE(recentLog().contains(QStringLiteral("热插拔：移除设备 USB DAC（延迟释放）")));
    EXPECT_EQ(devicesChanged, 1);
    masterCycles(4); // the master keeps running without the vanished device

    // The uid and name are those of the device that left, so it is recognised instead of being
    // appended as a third sink.
    backend_->plug(simDevice("dac", "USB DAC", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 2; }));
    EXPECT_TRUE(ctl_->isSinkDevicePresent(dac));
    EXPECT_EQ(sinkDevice("USB DAC"), dac);
    EXPECT_TRUE(recentLog().contains(QStringLiteral("热插拔：复用设备 USB DAC")));
    masterCycles(4);
    EXPECT_GT(ctl_->sinkPeak(dac), 0.4f);
    EXPECT_EQ(devicesChanged, 2);
}

// A route entry reads sink name, sink channel, source name, source channel. This one leads from
// channel 0 of "Mic" to channel 1 of a headset that does not exist yet, so it waits.
TEST_F(HotPlugTest, PendingRoutesArePlacedWhenTheirDeviceArrives) {
    ctl_->importRoutes({QVariant(QVariantList{"Headset", 1, "Mic", 0})});
    EXPECT_EQ(ctl_->pendingRouteCount(), 1);
    backend_->plug(simDevice("hs", "Headset", 1, 2));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->pendingRouteCount() == 0; }));
    const int headset = sinkDevice("Headset");
    ASSERT_GE(headset, 0);
    // The start listed two sinks, at 0 and 1, so the new one gets index 2. The headset has an
    // input as well and therefore also appears among the sources.
    EXPECT_EQ(headset, 2); // appended after the devices of the start
    ASSERT_NE(ctl_->sinkChannelInputs(headset, 1), nullptr);
    EXPECT_EQ(ctl_->sinkChannelInputs(headset, 1)->size(), 1u);
    EXPECT_GE(sourceDevice("Headset"), 0);
    EXPECT_TRUE(
        recentLog().contains(QStringLiteral("恢复暂存路由：汇「Headset」← 源「Mic」（ch 1/0）")));
    EXPECT_TRUE(recentLog().contains(QStringLiteral("热插拔：接入设备 Headset（源 是 / 汇 是）")));
}

// Ten calls in a row fall into one debounce period, so the log line of the reconcile appears once
// and not ten times.
TEST_F(HotPlugTest, BurstsOfNotificationsGiveOneReconcile) {
    for (int i = 0; i < 10; ++i) {
        ctl_->handleDeviceListChanged();
    }
    settle();
    EXPECT_EQ(recentLog().count(QStringLiteral("检测到音频设备变化")), 1);
}

// The route avoids the device that leaves: both "Mic" and "USB DAC" survive, so the restart has to
// carry it over unchanged.
TEST_F(HotPlugTest, UnpluggingTheMasterRestartsOnTheNextCandidate) {
    const int mic = sourceDevice("Mic");
    ctl_->setRoute(sourceEndpoint(mic), sinkEndpoint(sinkDevice("USB DAC")));
    backend_->unplug("out-1");
    // The restart begins only after the debounce. Without this first wait the second one would
    // succeed at once, before anything had happened.
    ASSERT_TRUE(pumpUntil([&] { return ctl_->isRestarting(); }, 5));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }, 10));
    EXPECT_TRUE(ctl_->running());
    EXPECT_EQ(ctl_->masterClockResolvedDeviceName(), QStringLiteral("USB DAC"));
    EXPECT_EQ(ctl_->exportRoutes().size(), 1); // carried across the restart
    EXPECT_TRUE(
        recentLog().contains(QStringLiteral("主时钟解析变化（Built-in Output → USB DAC）")));
}

// An ordinary device is added while the engine runs; a virtual card takes the restart path
// instead. Afterwards it is listed as a sink but is not offered as a solo output.
TEST_F(HotPlugTest, AVirtualCardAppearingRestarts) {
    backend_->plug(
        simDevice("ZorvaneVirtualSoundcard-2chB", "Zorvane Virtual Soundcard 2ch B", 2, 2));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->isRestarting(); }, 5));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }, 10));
    EXPECT_GE(sinkDevice("Zorvane Virtual Soundcard 2ch B"), 0);
    EXPECT_FALSE(ctl_->soloOutputDeviceCandidates().contains(
        QStringLiteral("Zorvane Virtual Soundcard 2ch B")));
}

TEST_F(HotPlugTest, ACardsRoutesWaitWhileItIsGoneAndComeBackWithIt) {
    // What an audio host that stops and starts again does to its cards.
    backend_->plug(simDevice(kCardUID, kCardName, 2, 2));
    // Both halves are needed: before the restart the card is missing, and during it the lists read
    // as empty.
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting() && sinkDevice(kCardName) >= 0; }));
    const QString card = QString::fromStdString(kCardName);
    // The card is the source of one route and the sink of the other, so its departure affects both
    // directions.
    ctl_->importRoutes({QVariant(QVariantList{"USB DAC", 0, card, 1, 0, 1.0}),
                        QVariant(QVariantList{card, 1, "Mic", 0, 0, 1.0})});
    ASSERT_EQ(ctl_->exportRoutes().size(), 2);
    ASSERT_EQ(ctl_->pendingRouteCount(), 0);

    backend_->unplug(kCardUID);
    // While a restart runs the sink count is 0 and the lookup gives -1 for any name, so the
    // missing card proves something only once the restart is over.
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting() && sinkDevice(kCardName) < 0; }));
    EXPECT_EQ(ctl_->pendingRouteCount(), 2);
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty());

    // A second restart while the card is away keeps them waiting.
    ctl_->setTickFrames(256);
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    EXPECT_EQ(ctl_->pendingRouteCount(), 2);

    backend_->plug(simDevice(kCardUID, kCardName, 2, 2));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting() && sinkDevice(kCardName) >= 0; }));
    EXPECT_EQ(ctl_->pendingRouteCount(), 0);
    QVariantList back = ctl_->exportRoutes();
    ASSERT_EQ(back.size(), 2);
    const auto sinkName = [](const QVariant& r) { return r.toList().at(0).toString(); };
    // The order of the export is not relied on. Sorted by sink name, "USB DAC" comes before
    // "Zorvane Virtual Soundcard 2ch A".
    std::sort(back.begin(), back.end(),
              [&](const QVariant& a, const QVariant& b) { return sinkName(a) < sinkName(b); });
    // Only the four fields that identify a route are compared; the two values after them are left
    // out.
    EXPECT_EQ(back.at(0).toList().mid(0, 4), (QVariantList{"USB DAC", 0, card, 1}));
    EXPECT_EQ(back.at(1).toList().mid(0, 4), (QVariantList{card, 1, "Mic", 0}));
}

// Holds the engine start at its microphone check until released: the
// moment at which the start has listed the devices but is not running yet.
class HeldMicrophone final : public MicrophoneAuthorization {
  public:
    // Blocks the thread that asks. Waiting gives up the mutex, so the test can still call
    // reached() and release() meanwhile. Once released, held_ stays false, and the checks of later
    // restarts pass without stopping.
    MicrophoneAuthorizationStatus authorizationStatus() override {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !held_; });
        return MicrophoneAuthorizationStatus::Authorized;
    }
    void requestAccess(std::function<void(bool)> completion) override { completion(true); }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = true;
    bool reached_ = false;
};

// Covers the gap between listing the devices and running: a card plugged in there is missed by the
// start itself and has to come in through a restart that follows.
TEST_F(ControllerTest, ACardThatAppearsDuringTheFirstStartIsTakenInAfterIt) {
    // An audio host coming up while the application starts.
    install({simDevice("out-1", "Built-in Output", 0, 2)});
    auto microphone = std::make_shared<HeldMicrophone>();
    EngineControllerDependencies deps;
    deps.defaults = defaults_;
    deps.microphone = microphone;
    deps.createAppCapture = false;
    ctl_ = EngineController::create(deps);
    bool started = false;
    ctl_->startOnGlobalQueue([&](bool ok) { started = ok; });
    // Being held at the microphone check shows that the start has its device list, so a device
    // plugged in now cannot be on it.
    ASSERT_TRUE(pumpUntil([&] { return microphone->reached(); }));
    backend_->plug(simDevice(kCardUID, kCardName, 2, 2));
    pumpFor(0.2); // the listener's call arrives while the start still runs
    microphone->release();
    ASSERT_TRUE(pumpUntil([&] { return started; }));
    EXPECT_LT(sinkDevice(kCardName), 0); // the start listed the devices before
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting() && sinkDevice(kCardName) >= 0; }));
    EXPECT_TRUE(recentLog().contains(QStringLiteral("虚拟声卡集合变化")));
}

// Two devices with one name are told apart by the end of their uid, as in "Twin [aaaaaaaa]". A
// reconcile that matched them by the plain name would see unknown devices and add them again.
TEST_F(ControllerTest, DevicesSharingANameStayApartAcrossReconciles) {
    install({simDevice("twin-aaaaaaaa", "Twin", 0, 2), simDevice("twin-bbbbbbbb", "Twin", 0, 2)});
    makeController();
    ASSERT_TRUE(ctl_->start());
    ASSERT_EQ(ctl_->sinkDeviceCount(), 2);
    EXPECT_GE(sinkDevice("Twin [aaaaaaaa]"), 0);
    EXPECT_GE(sinkDevice("Twin [bbbbbbbb]"), 0);
    ctl_->handleDeviceListChanged();
    pumpFor(1.0);
    EXPECT_EQ(ctl_->sinkDeviceCount(), 2); // neither is added again
    EXPECT_FALSE(recentLog().contains(QStringLiteral("热插拔：接入设备")));
}

// The notifications come in while the engine is being rebuilt, so they are remembered and not
// acted on. Two of them still lead to a single reconcile, run after the restart.
TEST_F(HotPlugTest, ANotificationDuringARestartGivesOneReconcileAfterIt) {
    ctl_->setTickFrames(256);
    ASSERT_TRUE(ctl_->isRestarting());
    ctl_->handleDeviceListChanged();
    ctl_->handleDeviceListChanged();
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    pumpFor(0.8);
    EXPECT_EQ(recentLog().count(QStringLiteral("检测到音频设备变化")), 1);
}

// During a restart readers get empty lists, zero counts or null instead of old data, and edits
// leave a line in the log. A caller must therefore check the result of sinkChannelInputs() before
// using it.
TEST_F(HotPlugTest, WhileARestartRunsReadsAreNeutralAndEditsAreRefusedVisibly) {
    const int dac = sinkDevice("USB DAC");
    const int dacE = sinkEndpoint(dac);
    ctl_->setRoute(sourceEndpoint(sourceDevice("Mic")), dacE);
    // Emptied so that canUndo() can become true only through the edits tried during the restart.
    ctl_->clearUndoHistory();
    ctl_->setTickFrames(256);
    ASSERT_TRUE(ctl_->isRestarting());
    EXPECT_EQ(ctl_->sourceEndpointCount(), 0);
    EXPECT_EQ(ctl_->sinkDeviceCount(), 0);
    EXPECT_EQ(ctl_->sinkChannelInputs(dac, 0), nullptr);
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty());
    EXPECT_TRUE(ctl_->sinkNames().isEmpty());
    ctl_->setRoute(-1, dacE); // would clear the route
    ctl_->undo();
    EXPECT_FALSE(ctl_->canUndo());
    EXPECT_TRUE(recentLog().contains(QStringLiteral("已拒绝编辑：setRoute")));
    EXPECT_TRUE(recentLog().contains(QStringLiteral("已拒绝编辑：undo")));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    // Nothing was counted and nothing lost: the route of before is there.
    EXPECT_FALSE(ctl_->canUndo());
    // The device is looked up by name again, as its index from before the restart need not hold in
    // the rebuilt list.
    const auto* inputs = ctl_->sinkChannelInputs(sinkDevice("USB DAC"), 0);
    ASSERT_NE(inputs, nullptr);
    EXPECT_EQ(inputs->size(), 1u);
}

TEST_F(ControllerTest, ADeviceListChangeDuringTheFirstStartIsHandledWhenItEnds) {
    install({simDevice("out-1", "Built-in Output", 0, 2)});
    makeController();
    // Holding the global queue keeps the start from running until the
    // notification has been delivered.
    QThreadPool* pool = QThreadPool::globalInstance();
    const int threads = pool->maxThreadCount();
    // With one thread allowed, the waiting job below occupies the queue and the start queued after
    // it cannot begin.
    pool->setMaxThreadCount(1);
    std::promise<void> release;
    // The pool takes its job as a copyable function, which a plain future, being move-only, could
    // not be captured in.
    std::shared_future<void> released = release.get_future().share();
    pool->start([released] { released.wait(); });
    bool done = false;
    ctl_->startOnGlobalQueue([&](bool) { done = true; });
    // A first start counts as restarting from the moment it is queued, so the notification below
    // is deferred although nothing runs yet.
    ASSERT_TRUE(ctl_->isRestarting());
    ctl_->handleDeviceListChanged();
    release.set_value();
    ASSERT_TRUE(pumpUntil([&] { return done; }));
    // The pool belongs to the whole process, so its limit is put back for the tests that follow.
    pool->setMaxThreadCount(threads);
    EXPECT_TRUE(ctl_->running());
    ASSERT_TRUE(
        pumpUntil([&] { return recentLog().contains(QStringLiteral("检测到音频设备变化")); }));
}

// Alignment depends on every device of a running set, so with a connected group member even a
// plain output leads to a full restart. The new headset belongs to no group itself.
TEST_F(HotPlugTest, ANewDeviceWithLatencyGroupsPresentRestarts) {
    ctl_->createLatencyGroupNamed(QStringLiteral("Room"));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    ctl_->setDevice(QStringLiteral("USB DAC"), QStringLiteral("Room"), true);
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    backend_->plug(simDevice("hs", "Headset", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->isRestarting(); }, 5));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }, 10));
    EXPECT_TRUE(recentLog().contains(QStringLiteral("热插拔后存在延迟组，回退整机重启以重算对齐")));
    EXPECT_GE(sinkDevice("Headset"), 0);
}

// The counterpart: one group has no member, the other only "Studio Monitor", which is not among
// the installed devices. Neither needs aligning, so the headset is added without a restart.
TEST_F(HotPlugTest, GroupsWithoutAPresentMemberDoNotTurnHotPlugsIntoRestarts) {
    ctl_->createLatencyGroupNamed(QStringLiteral("Empty"));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    ctl_->createLatencyGroupNamed(QStringLiteral("Away"));
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    ctl_->setDevice(QStringLiteral("Studio Monitor"), QStringLiteral("Away"), true);
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    // The edits above restarted the engine; the mark moves past their log lines, so the checks
    // below see the hot-plug alone.
    markLog();
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    backend_->plug(simDevice("hs", "Headset", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    EXPECT_GE(sinkDevice("Headset"), 0);
    EXPECT_FALSE(recentLog().contains(QStringLiteral("回退整机重启")));
    EXPECT_TRUE(recentLog().contains(QStringLiteral("设备增量增删完成")));
}

// The device never leaves here; its uid stays while its format changes. The controller has to
// notice the difference, reopen it under the same index and refresh the channel count from 2 to 4.
TEST_F(HotPlugTest, ALayoutOrRateChangeWhilePluggedReopensTheDevice) {
    const int dac = sinkDevice("USB DAC");
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    ctl_->setRoute(enableGenerator(), sinkEndpoint(dac));
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    using kp::hal::makePhysicalFormat;
    backend_->setStreams(
        "dac", {{kAudioObjectPropertyScopeOutput, 4, makePhysicalFormat(48000, 4, 32, true)}});
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    EXPECT_EQ(sinkDevice("USB DAC"), dac);
    EXPECT_EQ(ctl_->sinkChannelCount(dac), 4);
    EXPECT_TRUE(recentLog().contains(QStringLiteral("热插拔：复用设备 USB DAC")));
    // The generator feeds the whole device again: one input per channel.
    EXPECT_EQ(ctl_->sinkChannelInputs(dac, 0)->size(), 1u);
    masterCycles(4);
    EXPECT_GT(ctl_->sinkPeak(dac), 0.4f);

    // A nominal rate change alone reopens it as well.
    const AudioObjectPropertyAddress rate{kAudioDevicePropertyNominalSampleRate,
                                          kAudioObjectPropertyScopeGlobal,
                                          kAudioObjectPropertyElementMain};
    const Float64 value = 44100;
    AudioObjectSetPropertyData(backend_->deviceID("dac"), &rate, 0, nullptr, sizeof(value), &value);
    // The reconcile is asked for directly after the rate is set, so the test does not depend on a
    // notification for that property.
    ctl_->handleDeviceListChanged();
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 2; }));
    // The first reopening, for the new layout, left the same line, hence two.
    EXPECT_EQ(recentLog().count(QStringLiteral("热插拔：复用设备 USB DAC")), 2);
}

// A route to channel 1 needs a sink of two channels. When the device returns with one, the route
// has no place and is held as pending; when it returns with two, the route is placed again with
// its source intact.
TEST_F(HotPlugTest, ASinkBackWithFewerChannelsKeepsTheOtherRoutesPending) {
    const int dac = sinkDevice("USB DAC");
    const int mic = sourceDevice("Mic");
    // Both devices are expanded so that their single channels have endpoints of their own, which
    // the lookups with a channel number need.
    ctl_->toggleSinkDeviceExpanded(dac);
    ctl_->toggleSourceDeviceExpanded(mic);
    ctl_->setRoute(sourceEndpoint(mic, 0), sinkEndpoint(dac, 1));
    ASSERT_EQ(ctl_->sinkChannelInputs(dac, 1)->size(), 1u);
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    backend_->unplug("dac");
    // Each step waits for its own count. Unplugging and plugging within one debounce period could
    // merge into a single reconcile, and the steps would no longer be seen one by one.
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    backend_->plug(simDevice("dac", "USB DAC", 0, 1));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 2; }));
    EXPECT_EQ(ctl_->sinkChannelCount(dac), 1);
    EXPECT_EQ(ctl_->pendingRouteCount(), 1);
    backend_->unplug("dac");
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 3; }));
    backend_->plug(simDevice("dac", "USB DAC", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 4; }));
    EXPECT_EQ(ctl_->pendingRouteCount(), 0);
    ASSERT_NE(ctl_->sinkChannelInputs(dac, 1), nullptr);
    ASSERT_EQ(ctl_->sinkChannelInputs(dac, 1)->size(), 1u);
    EXPECT_EQ(ctl_->sinkChannelInputs(dac, 1)->front().srcDev, mic);
}

// The controller of the set-up is replaced by one that starts without microphone access and so
// lists no "Mic".
TEST_F(HotPlugTest, MicrophoneAccessGrantedLaterAddsTheInputsOfKnownDevices) {
    ctl_->stop();
    auto microphone =
        std::make_shared<FakeMicrophoneAuthorization>(MicrophoneAuthorizationStatus::Denied);
    EngineControllerDependencies deps;
    deps.defaults = defaults_;
    deps.microphone = microphone;
    deps.createAppCapture = false;
    ctl_ = EngineController::create(deps);
    ASSERT_TRUE(ctl_->start());
    ASSERT_LT(sourceDevice("Mic"), 0);
    microphone->setStatus(MicrophoneAuthorizationStatus::Authorized);
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    // The new status is picked up at the next reconcile. The headset has no inputs and serves only
    // to cause one; the source that appears belongs to the device present from the start.
    backend_->plug(simDevice("hs", "Headset", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    const int mic = sourceDevice("Mic");
    ASSERT_GE(mic, 0);
    EXPECT_TRUE(ctl_->isSourceDevicePresent(mic));
    EXPECT_GE(sourceEndpoint(mic), 0);
}

// A name built from the uid must not change when the reason for it goes: with its twin gone, "Twin
// [bbbbbbbb]" does not turn back into "Twin". A nameless device is listed as "Device-" and its
// uid.
TEST_F(ControllerTest, ADeviceKeepsItsIdentityWhileItStaysPlugged) {
    auto twinA = simDevice("twin-aaaaaaaa", "Twin", 0, 2);
    auto twinB = simDevice("twin-bbbbbbbb", "Twin", 0, 2);
    install({simDevice("out-1", "Built-in Output", 0, 2), twinA, twinB,
             simDevice("anon-uid-1", "", 0, 2)});
    makeController();
    ASSERT_TRUE(ctl_->start());
    const int b = sinkDevice("Twin [bbbbbbbb]");
    const int anon = sinkDevice("Device-anon-uid-1");
    ASSERT_GE(b, 0);
    ASSERT_GE(anon, 0);
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    const int gen = enableGenerator();
    ctl_->setRoute(gen, sinkEndpoint(b));
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });

    // The other twin leaves: this one keeps its name, index and routes.
    backend_->unplug("twin-aaaaaaaa");
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    EXPECT_EQ(sinkDevice("Twin [bbbbbbbb]"), b);
    EXPECT_TRUE(ctl_->isSinkDevicePresent(b));
    // Two twins, the built-in output and the nameless device make four; the absent twin keeps its
    // entry.
    EXPECT_EQ(ctl_->sinkDeviceCount(), 4);
    for (int i = 0; i < 4; ++i) {
        runOutputCycle(*backend_, "out-1", 2);
    }
    EXPECT_GT(ctl_->sinkPeak(b), 0.4f);
    ctl_->handleDeviceListChanged(); // a further reconcile changes nothing
    pumpFor(1.0);
    EXPECT_EQ(ctl_->sinkDeviceCount(), 4);
    // The extra reconcile found no difference, so the callback was not called again.
    EXPECT_EQ(devicesChanged, 1);

    // A device without a name comes back under the same identity.
    backend_->unplug("anon-uid-1");
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 2; }));
    backend_->plug(simDevice("anon-uid-1", "", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 3; }));
    EXPECT_EQ(sinkDevice("Device-anon-uid-1"), anon);
    EXPECT_TRUE(ctl_->isSinkDevicePresent(anon));
    EXPECT_EQ(ctl_->sinkDeviceCount(), 4);
}

TEST_F(ControllerTest, AFailedEngineUpdateShowsTheDeviceAbsent) {
    // One output more than the engine has sink records for: the last in
    // name order is refused, and updating its record on a re-plug fails.
    std::vector<kp::hal::SimDeviceConfig> devices;
    // The bound is inclusive, which gives one device more than engine_max_records. Padding to
    // three digits makes name order equal to number order: "Out 002" sorts before "Out 010", while
    // "Out 2" would sort after "Out 10".
    for (int i = 0; i <= engine_max_records; ++i) {
        const std::string n = QStringLiteral("%1").arg(i, 3, 10, QLatin1Char('0')).toStdString();
        devices.push_back(simDevice("out-" + n, "Out " + n, 0, 1));
    }
    install(devices);
    makeController();
    ASSERT_TRUE(ctl_->start());
    // Written without padding, this equals the padded name only if engine_max_records has three
    // digits or more.
    const std::string last = std::to_string(engine_max_records);
    const int refused = sinkDevice("Out " + last);
    // The refused device still has an entry in the controller's list; only the engine has no
    // record for it.
    ASSERT_GE(refused, 0);
    int devicesChanged = 0;
    ctl_->setOnDevicesChanged([&] { ++devicesChanged; });
    backend_->unplug("out-" + last);
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 1; }));
    backend_->plug(simDevice("out-" + last, "Out " + last, 0, 1));
    ASSERT_TRUE(pumpUntil([&] { return devicesChanged == 2; }));
    // The device is plugged in again, yet it is shown as absent and has no endpoint, so no route
    // can be drawn to a sink the engine cannot serve.
    EXPECT_FALSE(ctl_->isSinkDevicePresent(refused));
    EXPECT_EQ(sinkEndpoint(refused), -1);
    EXPECT_TRUE(recentLog().contains(
        QStringLiteral("热插拔：设备 Out %1 的引擎记录更新失败").arg(engine_max_records)));
}

// Termination is tried first, with the engine still running, so the refusal there cannot come from
// being stopped. The second request then meets a stopped engine.
TEST_F(HotPlugTest, RestartRequestsAreRefusedWhileStoppedOrTerminating) {
    ctl_->beginTermination();
    ctl_->performRestart();
    EXPECT_FALSE(ctl_->isRestarting());
    ctl_->stop();
    ctl_->performRestart();
    EXPECT_FALSE(ctl_->isRestarting());
    ctl_->handleDeviceListChanged(); // not running: ignored
    pumpFor(0.6);
    EXPECT_FALSE(recentLog().contains(QStringLiteral("检测到音频设备变化")));
}

} // namespace
