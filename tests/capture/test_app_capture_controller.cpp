/*
 * Drives AppCaptureController through a scripted provider and checks which applications it lists,
 * which streams it opens and what becomes of their rings. A test fills content_, hands it to the
 * provider, starts the controller and then pumps the main queue, because scan results are
 * delivered there and not inside the call. The provider's script decides whether a request
 * succeeds, fails, is held back or is never answered, and it must be set before the stream it is
 * meant for is created. The outcome is read from currentSources(), the provider's list of streams,
 * the fill level of the rings and the log.
 */
#include "AppCaptureController.h"
#include "UserDefaults.h"
#include "capture_test_support.h"
#include "kp_scripted_provider.h"

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace sc;

namespace {

SCRunningApplication app(const char* bundleId, const char* name, pid_t pid) {
    return {bundleId, name, pid};
}

// The ID comes from the pid and the width alone: pid 30 with width 400 gives 3400. Two windows of
// one process with equal widths therefore share an ID, whatever their heights.
SCWindow window(pid_t pid, double w, double h, long layer = 0, const char* title = "Main") {
    SCWindow win;
    win.windowID = static_cast<uint32_t>(pid * 100 + static_cast<pid_t>(w));
    win.frame = CGRect{0, 0, w, h};
    win.title = title;
    win.windowLayer = layer;
    // The owner carries nothing but the pid, so a window can be matched to its application only by
    // process ID.
    win.owningApplication = SCRunningApplication{"", "", pid};
    return win;
}

class ControllerTest : public CaptureTestBase {
  protected:
    void SetUp() override {
        CaptureTestBase::SetUp();
        ASSERT_TRUE(dir_.isValid());
        defaults_ = std::make_shared<UserDefaults>(dir_.filePath(QStringLiteral("defaults.json")));
        provider_ = std::make_shared<ScriptedProvider>();
        content_.displays.push_back(SCDisplay{1, 1920, 1080});
    }
    // The pointer is empty in a test that has already released the controller. Stopping here ends
    // the captures while the provider and the fixture, which the change callback refers to, still
    // exist.
    void TearDown() override {
        if (controller_) {
            controller_->stop();
        }
    }

    // content_ accumulates over the calls and is handed over whole each time. A running controller
    // notices the new application only at its next scan.
    void addApp(const char* bundleId, const char* name, pid_t pid, bool withWindow = true) {
        content_.applications.push_back(app(bundleId, name, pid));
        if (withWindow) {
            content_.windows.push_back(window(pid, 800, 600));
        }
        provider_->setActivationPolicy(pid, ActivationPolicy::regular);
        provider_->setContent(content_);
    }
    // The windows go together with the application, so that none is left naming a dead pid. The
    // owner is dereferenced unchecked, which relies on window() having set one for every entry.
    void removeApp(pid_t pid) {
        std::erase_if(content_.applications, [&](const auto& a) { return a.processID == pid; });
        std::erase_if(content_.windows,
                      [&](const auto& w) { return w.owningApplication->processID == pid; });
        provider_->setContent(content_);
    }

    // The selection is written before the controller is constructed, because the constructor
    // already reads it. Starting is left to the test. The fixture and the caller each hold a
    // reference, so both must be released before the controller can be destroyed.
    std::shared_ptr<AppCaptureController> makeController(QStringList selection = {}) {
        if (!selection.isEmpty()) {
            defaults_->setObject(QVariant(selection),
                                 QString::fromLatin1(AppCaptureController::kEnabledBundleIdsKey));
        }
        controller_ = std::make_shared<AppCaptureController>(defaults_, provider_);
        controller_->setOnAppsChanged([this] { ++changes_; });
        return controller_;
    }

    // Runs one scan to its end (the main queue delivers it).
    void scan() {
        // The count is compared before anything is pumped, so refresh() has to issue its request
        // within the call. A failed ASSERT leaves only this helper; the calling test goes on.
        const int before = provider_->contentRequests();
        controller_->refresh();
        ASSERT_GT(provider_->contentRequests(), before);
        pumpFor(0.05);
    }

    QStringList sourceIds() const {
        QStringList ids;
        for (const auto& s : controller_->currentSources()) {
            ids << s.bundleId;
        }
        return ids;
    }

    // Gives null as soon as the application is no longer a current source, even if its ring still
    // exists. Tests that look at a ring after a stop therefore keep the pointer from before.
    kp_ring* ringOf(const QString& bundleId) const {
        for (const auto& s : controller_->currentSources()) {
            if (s.bundleId == bundleId) {
                return s.ring;
            }
        }
        return nullptr;
    }

    QTemporaryDir dir_;
    std::shared_ptr<UserDefaults> defaults_;
    std::shared_ptr<ScriptedProvider> provider_;
    std::shared_ptr<AppCaptureController> controller_;
    SCShareableContent content_;
    int changes_ = 0;
};

// Of the seven applications four drop out: the controller's own, the accessory one, the one
// without a name and the one without an identifier. Having no window does not keep an application
// off the list; it only prevents its capture.
TEST_F(ControllerTest, DiscoveryKeepsRegularApplicationsOtherThanItself) {
    addApp("com.zorvane.kelpaminter", "Kelpaminter", 10);
    addApp("com.example.menu", "Menu Extra", 11);
    provider_->setActivationPolicy(11, ActivationPolicy::accessory);
    addApp("com.example.zeta", "Zeta", 12);
    addApp("com.example.unknown", "alpha", 13); // cannot be looked up: still a candidate
    provider_->setActivationPolicy(13, std::nullopt);
    addApp("com.example.nameless", "", 14);
    addApp("", "No Identifier", 15);
    addApp("com.example.windowless", "Beta", 16, false);
    auto c = makeController();
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return c->availableApps().size() == 3; }));

    QStringList names, ids;
    for (const QVariant& row : c->availableApps()) {
        const QVariantList fields = row.toList();
        ASSERT_EQ(fields.size(), 3);
        ids << fields[0].toString();
        names << fields[1].toString();
        EXPECT_EQ(fields[2].toUInt(), 2u);
    }
    // The order ignores case: a plain byte comparison would put "Beta" before "alpha".
    EXPECT_EQ(names, (QStringList{"alpha", "Beta", "Zeta"}));
    EXPECT_EQ(ids,
              (QStringList{"com.example.unknown", "com.example.windowless", "com.example.zeta"}));
    // The window figure covers all the content and not just the candidates: seven applications,
    // one of them windowless, make six windows.
    EXPECT_TRUE(
        recentLog().contains(QStringLiteral("枚举到 3 个候选 App（显示器：1 个 / 窗口：6 个）")));

    // Selected, but an application without a window is never captured.
    c->setEnabledBundleIds({"com.example.windowless", "com.example.zeta", "com.example.menu"});
    pumpFor(0.05);
    EXPECT_EQ(sourceIds(), (QStringList{"com.example.zeta"}));
    // Three identifiers were selected, but one has no window and one is not a candidate, so a
    // single stream is opened.
    EXPECT_EQ(provider_->streams().size(), 1u);
}

// The scan made by start() and the two after it find one application and log it once between them;
// only the fourth scan finds a different number.
TEST_F(ControllerTest, CandidateCountIsLoggedOnlyWhenItChanges) {
    addApp("com.example.a", "A", 20);
    auto c = makeController();
    c->start();
    pumpFor(0.05);
    scan();
    scan();
    addApp("com.example.b", "B", 21);
    scan();
    const QString log = recentLog();
    EXPECT_EQ(log.count(QStringLiteral("枚举到 1 个候选 App")), 1);
    EXPECT_EQ(log.count(QStringLiteral("枚举到 2 个候选 App")), 1);
}

TEST_F(ControllerTest, ScanErrorIsLoggedAndChangesNothing) {
    addApp("com.example.a", "A", 20);
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    // The error is set after a successful scan, so there is a candidate and a running stream that
    // the failed scan could wrongly clear.
    provider_->setContentError(
        NSError{"com.apple.ScreenCaptureKit.SCStreamErrorDomain", -3801, "denied"});
    scan();
    EXPECT_TRUE(recentLog().contains(QStringLiteral("按 App 捕获枚举失败：denied")));
    EXPECT_EQ(sourceIds().size(), 1);
    EXPECT_EQ(c->availableApps().size(), 1);
}

TEST_F(ControllerTest, WindowChoice) {
    // Largest layer-0 window wins; equal areas keep the first; an
    // application with windows on other layers only uses the first of them.
    content_.applications = {app("com.example.a", "A", 30), app("com.example.b", "B", 31)};
    // For pid 30 the layer-0 areas are 120,000, 240,000 and 240,000, so the first 600 by 400
    // window wins the tie. The 2000 by 2000 window is larger but sits on layer 3 and is passed
    // over.
    content_.windows = {window(30, 400, 300, 0, "small"),     window(30, 2000, 2000, 3, "overlay"),
                        window(30, 600, 400, 0, "first big"), window(30, 400, 600, 0, "second big"),
                        window(31, 100, 100, 25, "palette"),  window(31, 900, 900, 8, "later")};
    // Index 3 is the window that loses the tie. Without a title, choosing it by mistake would show
    // up as an empty title in the filter below.
    content_.windows[3].title.clear();
    provider_->setContent(content_);
    auto c = makeController({"com.example.a", "com.example.b"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 2; }));
    EXPECT_EQ(provider_->latestStreamFor(30)->filter().window.title, "first big");
    EXPECT_EQ(provider_->latestStreamFor(31)->filter().window.title, "palette");
    const SCStreamConfiguration& config = provider_->latestStreamFor(30)->configuration();
    EXPECT_TRUE(config.capturesAudio);
    EXPECT_TRUE(config.excludesCurrentProcessAudio);
    EXPECT_EQ(config.sampleRate, 48000);
    EXPECT_EQ(config.channelCount, 2);
    EXPECT_FALSE(config.showsCursor);
    EXPECT_TRUE(provider_->latestStreamFor(30)->hasAudioOutput());
    EXPECT_TRUE(recentLog().contains(QStringLiteral("A 选中窗口「first big」（600×400）")));
}

TEST_F(ControllerTest, EnableDisableAndReselectReuseTheRing) {
    addApp("com.example.a", "A", 40);
    auto c = makeController();
    c->start();
    pumpFor(0.05);
    EXPECT_TRUE(provider_->streams().empty());

    // The empty identifier must be dropped before the selection is stored, as the defaults and the
    // getter both show.
    c->setEnabledBundleIds({"com.example.a", ""});
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    EXPECT_EQ(defaults_->stringArrayForKey(
                  QString::fromLatin1(AppCaptureController::kEnabledBundleIdsKey)),
              QStringList{"com.example.a"});
    EXPECT_EQ(c->enabledBundleIds(), QStringList{"com.example.a"});
    ASSERT_TRUE(pumpUntil([&] { return changes_ == 1; }));
    // The pointer is kept because ringOf() finds nothing while the application is deselected, and
    // the ring has to be recognised again afterwards.
    kp_ring* ring = ringOf("com.example.a");
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->channels, 2u);
    EXPECT_EQ(ring->capacity, 16384u);
    const auto first = provider_->latestStreamFor(40);

    c->setEnabledBundleIds({});
    // Checked without pumping: the stop request must go out within the call that deselects the
    // application.
    EXPECT_TRUE(first->stopRequested());
    EXPECT_TRUE(sourceIds().isEmpty());
    ASSERT_TRUE(pumpUntil([&] { return changes_ == 2; }));
    // The detached output no longer writes.
    first->deliver(makePcmSampleBuffer({}, 64, [](uint32_t, uint32_t) { return 0.5; }));
    EXPECT_EQ(kp_ring_used(ring), 0u);

    c->setEnabledBundleIds({"com.example.a"});
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    // Reselecting opens a new stream but must hand out the same ring, so that a reader still
    // holding the pointer gets the new sound.
    EXPECT_EQ(ringOf("com.example.a"), ring);
    const auto second = provider_->latestStreamFor(40);
    EXPECT_NE(second, first);
    second->deliver(makePcmSampleBuffer({}, 64, [](uint32_t, uint32_t) { return 0.5; }));
    // The level counts frames and not samples: 64 frames of two channels read as 64.
    EXPECT_EQ(kp_ring_used(ring), 64u);
}

TEST_F(ControllerTest, SelectionIsReadFromTheDefaults) {
    // The empty string and the number must be skipped, and the two identifiers come back sorted
    // although b is stored before a.
    defaults_->setObject(QVariantList{QStringLiteral("com.example.b"), QString(), 7,
                                      QStringLiteral("com.example.a")},
                         QString::fromLatin1(AppCaptureController::kEnabledBundleIdsKey));
    controller_ = std::make_shared<AppCaptureController>(defaults_, provider_);
    EXPECT_EQ(controller_->enabledBundleIds(), (QStringList{"com.example.a", "com.example.b"}));
    // Construction loads the selection but captures nothing until start() is called.
    EXPECT_FALSE(controller_->running());
}

TEST_F(ControllerTest, StreamStoppedByTheSystemIsRestartedOnTheSameRing) {
    addApp("com.example.a", "A", 50);
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    kp_ring* ring = ringOf("com.example.a");
    const auto first = provider_->latestStreamFor(50);
    const int changesBefore = changes_;

    first->stopByPlatform(NSError{"SCStreamErrorDomain", -3821, "system stopped"});
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().isEmpty(); }));
    EXPECT_EQ(changes_, changesBefore); // the engine keeps reading the silent ring

    scan(); // the 3-second timer's scan
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    const auto second = provider_->latestStreamFor(50);
    EXPECT_NE(second, first);
    // No change was announced when the stream stopped, so a reader has had no cue to fetch another
    // ring. The restarted stream must therefore fill the old one.
    EXPECT_EQ(ringOf("com.example.a"), ring);
    second->deliver(makePcmSampleBuffer({}, 128, [](uint32_t, uint32_t) { return 0.1; }));
    EXPECT_EQ(kp_ring_used(ring), 128u);

    // A late stop report of the replaced stream leaves its successor alone.
    first->stopByPlatform(std::nullopt);
    pumpFor(0.05);
    EXPECT_EQ(sourceIds().size(), 1);
}

TEST_F(ControllerTest, RefreshTimerRescansEveryThreeSeconds) {
    addApp("com.example.a", "A", 55);
    auto c = makeController();
    c->start();
    const int first = provider_->contentRequests();
    // start() issues its first scan itself and does not wait for the timer.
    EXPECT_EQ(first, 1);
    EXPECT_TRUE(pumpUntil([&] { return provider_->contentRequests() > first; }, 15.0));
    c->stop();
    const int after = provider_->contentRequests();
    // Longer than the 3-second period, so a timer that survived stop() would have made another
    // request by now.
    pumpFor(3.5);
    EXPECT_EQ(provider_->contentRequests(), after);
}

TEST_F(ControllerTest, FailedStartIsNotRetriedUntilDeselected) {
    addApp("com.example.a", "A", 60);
    provider_->setStreamScript({.startError = NSError{"SCStreamErrorDomain", -3802, "no"}});
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] {
        return recentLog().contains(
            QStringLiteral("流启动失败（A）：no (SCStreamErrorDomain -3802)"));
    }));
    // From here on a start would succeed, so a stream count that stays at 1 shows that no second
    // attempt was made.
    provider_->setStreamScript({});
    scan();
    EXPECT_EQ(provider_->streams().size(), 1u);
    EXPECT_TRUE(sourceIds().isEmpty());

    // Deselecting clears the failed mark, which is why the selection below gets a second stream
    // where the scan above did not.
    c->setEnabledBundleIds({});
    pumpFor(0.05);
    c->setEnabledBundleIds({"com.example.a"});
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    EXPECT_EQ(provider_->streams().size(), 2u);
}

TEST_F(ControllerTest, OutputThatCannotBeAddedMarksTheEntryFailed) {
    addApp("com.example.a", "A", 61);
    // The description is left empty on purpose: the log line must then carry its fallback text in
    // place of the message.
    provider_->setStreamScript({.addOutputError = NSError{"SCStreamErrorDomain", -3812, ""}});
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil(
        [&] { return recentLog().contains(QStringLiteral("无法接入音频输出（A）：未知错误")); }));
    provider_->setStreamScript({});
    scan();
    // The refused stream counts as created, so 1 means that the later scan did not try again.
    EXPECT_EQ(provider_->streams().size(), 1u);
    EXPECT_TRUE(sourceIds().isEmpty());
}

TEST_F(ControllerTest, LateCompletionOfAnOlderStartChangesNothing) {
    addApp("com.example.a", "A", 70);
    // A held start stays pending until the test calls completeStart(), which lets completions
    // arrive in an order the test chooses.
    provider_->setStreamScript({.startReply = Reply::held});
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return provider_->streams().size() == 1; }));
    const auto old = provider_->latestStreamFor(70);

    // Deselect and select again: a new start on the same entry.
    c->setEnabledBundleIds({});
    c->setEnabledBundleIds({"com.example.a"});
    ASSERT_TRUE(pumpUntil([&] { return provider_->streams().size() == 2; }));
    // The first start fails only after the second one is under way. If this reached the entry, the
    // entry would be marked failed and the second stream would not become a source.
    old->completeStart(NSError{"SCStreamErrorDomain", -1, "late"});
    pumpFor(0.05);
    provider_->latestStreamFor(70)->completeStart();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));

    // And across stop: the entry of the next start is new, and the earlier
    // start's completion must not mark it failed.
    c->stop();
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return provider_->streams().size() == 3; }));
    const auto beforeStop = provider_->latestStreamFor(70);
    c->stop();
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return provider_->streams().size() == 4; }));
    beforeStop->completeStart(NSError{"SCStreamErrorDomain", -1, "from before the stop"});
    pumpFor(0.05);
    EXPECT_TRUE(provider_->latestStreamFor(70)->completeStart());
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    // The outdated error must not appear in the log either.
    EXPECT_FALSE(recentLog().contains(QStringLiteral("from before the stop")));
}

// The pids run from 100 to 116, and the three-digit numbers keep the identifiers in the same order
// as text. The first sixteen get streams and 116 is the one left out.
TEST_F(ControllerTest, AtMostSixteenStreams) {
    QStringList all;
    for (int i = 0; i < 17; ++i) {
        const std::string id = "com.example.app" + std::to_string(100 + i);
        content_.applications.push_back(app(id.c_str(), id.c_str(), 100 + i));
        content_.windows.push_back(window(100 + i, 640, 480));
        all << QString::fromStdString(id);
    }
    provider_->setContent(content_);
    auto c = makeController(all);
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 16; }));
    EXPECT_EQ(provider_->latestStreamFor(116), nullptr);
    scan();
    // A further scan with all sixteen places taken must neither open another stream nor replace a
    // running one.
    EXPECT_EQ(provider_->streams().size(), 16u);

    removeApp(100);
    scan();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 16; }));
    // The place freed by pid 100 goes to the application that had been waiting, with no change to
    // the selection.
    EXPECT_NE(provider_->latestStreamFor(116), nullptr);
    EXPECT_FALSE(sourceIds().contains("com.example.app100"));
}

TEST_F(ControllerTest, QuitApplicationKeepsItsRingUntilStop) {
    addApp("com.example.a", "A", 80);
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    kp_ring* ring = ringOf("com.example.a");
    const int before = changes_;
    removeApp(80);
    scan();
    EXPECT_TRUE(sourceIds().isEmpty());
    // Quitting announces a change, whereas a stream stopped by the system leaves the count as it
    // was.
    EXPECT_TRUE(pumpUntil([&] { return changes_ > before; }));
    EXPECT_TRUE(recentLog().contains(QStringLiteral("停流（A）")));
    // The engine may still read the ring: it stays valid.
    float block[64 * 2];
    kp_ring_consume(ring, block, 64, nullptr);
    // The application returns under a new pid, 81 in place of 80. Getting the old ring back shows
    // that rings belong to the bundle identifier and not to the process.
    addApp("com.example.a", "A", 81);
    scan();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    EXPECT_EQ(ringOf("com.example.a"), ring);
}

TEST_F(ControllerTest, ScanThatArrivesAfterStopChangesNothing) {
    addApp("com.example.a", "A", 90);
    // The request made by start() stays unanswered until releaseContent(), so its result arrives
    // when the controller has already stopped. It must then neither open streams nor fill the list
    // of applications.
    provider_->setContentReply(Reply::held);
    auto c = makeController({"com.example.a"});
    c->start();
    c->stop();
    provider_->releaseContent();
    pumpFor(0.05);
    EXPECT_TRUE(provider_->streams().empty());
    EXPECT_TRUE(c->availableApps().isEmpty());
}

TEST_F(ControllerTest, StreamThatOutlivesTheControllerDeliversNowhere) {
    addApp("com.example.a", "A", 91);
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    // This reference keeps the stream alive after the controller has let go of it.
    const auto stream = provider_->latestStreamFor(91);
    c->stop();
    // Both references have to go; with only one reset the controller would still exist when the
    // stream delivers.
    c.reset();
    controller_.reset();
    // The platform may still deliver after its stop: nothing is written.
    EXPECT_TRUE(
        stream->deliver(makePcmSampleBuffer({}, 64, [](uint32_t, uint32_t) { return 0.5; })));
}

// ---- Stopping ----------------------------------------------------------------------

double secondsToStop(AppCaptureController& c) {
    // Times only the stop() call itself. Work that stop() leaves running in the background is not
    // included.
    QElapsedTimer clock;
    clock.start();
    c.stop();
    return clock.elapsed() / 1000.0;
}

TEST_F(ControllerTest, StopWaitsAtMostThreeSecondsForAStreamThatNeverAnswers) {
    addApp("com.example.a", "A", 95);
    // The stop request is still recorded, but its completion does not come, so only a time limit
    // can end the wait.
    provider_->setStreamScript({.stopReply = Reply::never});
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    const double seconds = secondsToStop(*c);
    // About 3.0 s; the bounds leave room for a loaded machine.
    EXPECT_GE(seconds, 2.5);
    EXPECT_LT(seconds, 3.5 + 2.0);
    // The sources are cleared and the controller counts as stopped even though the stream did not
    // confirm.
    EXPECT_TRUE(c->currentSources().empty());
    EXPECT_FALSE(c->running());
}

// The wait for a single stream is limited to 3.0 s and the whole call to about 3.5 s. After the
// first stream has used up its 3.0 s, the caller stays only about half a second for the second.
TEST_F(ControllerTest, StopGivesUpAfterThreeAndAHalfSecondsInAll) {
    addApp("com.example.a", "A", 96);
    addApp("com.example.b", "B", 97);
    provider_->setStreamScript({.stopReply = Reply::never});
    auto c = makeController({"com.example.a", "com.example.b"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 2; }));
    const double seconds = secondsToStop(*c);
    // Two streams would take 6 s one after another; the caller leaves at
    // about 3.5 s.
    EXPECT_GE(seconds, 3.0);
    EXPECT_LT(seconds, 5.8);
    EXPECT_TRUE(provider_->latestStreamFor(96)->stopRequested());
    EXPECT_TRUE(c->currentSources().empty());
}

TEST_F(ControllerTest, StreamsAfterOneThatNeverAnswersAreStillStoppedInTime) {
    // A never answers; B and C answer at once. After A's 3.0 s, B's answer
    // must end B's wait, so that C is asked to stop too, not 3.0 s later.
    addApp("com.example.a", "A", 101);
    // A's stream is created under this script and keeps it; the script is cleared before B and C
    // appear, so theirs answer normally.
    provider_->setStreamScript({.stopReply = Reply::never});
    // B and C are selected before they exist. They get their streams once a scan finds them.
    auto c = makeController({"com.example.a", "com.example.b", "com.example.c"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    provider_->setStreamScript({});
    addApp("com.example.b", "B", 102);
    addApp("com.example.c", "C", 103);
    scan();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 3; }));
    c->stop();
    // stop() returns at about 3.5 s while the remaining streams are still being worked through, so
    // both requests are waited for. If B's is already there, C has until about 5.0 s.
    EXPECT_TRUE(pumpUntil([&] { return provider_->latestStreamFor(102)->stopRequested(); }, 1.5));
    // Well before the 6 s at which a wait that counted A's missing answer
    // against B would reach C.
    EXPECT_TRUE(pumpUntil([&] { return provider_->latestStreamFor(103)->stopRequested(); }, 1.5));
}

TEST_F(ControllerTest, StopReturnsPromptlyWhenStreamsAnswer) {
    addApp("com.example.a", "A", 98);
    auto c = makeController({"com.example.a"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 1; }));
    // The bound lies below the 3.0 s limit for one stream, so a stop that ran into that limit
    // despite the answer would fail here.
    EXPECT_LT(secondsToStop(*c), 2.5);
    EXPECT_TRUE(provider_->latestStreamFor(98)->stopRequested());
}

TEST_F(ControllerTest, StartWhileAStopIsWaitingKeepsItsNewEntries) {
    addApp("com.example.a", "A", 99);
    addApp("com.example.b", "B", 100);
    provider_->setStreamScript({.stopReply = Reply::never});
    auto c = makeController({"com.example.a", "com.example.b"});
    c->start();
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 2; }));
    // Clears the script for the streams still to come; the two that are running keep theirs and do
    // not answer the stop.
    provider_->setStreamScript({});

    // The engine controller stops capture on its start queue (waiting 3.5 s
    // for the two streams) while the main thread starts it again and keeps
    // running its event loop.
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        c->stop();
        stopped.store(true);
    });
    // running() turns false before stop() has finished waiting. Spinning until then makes sure
    // that start() comes after the stop has begun and not before it, where the stop would end the
    // new run as well.
    while (c->running()) {
        std::this_thread::yield();
    }
    c->start();
    // The main queue is pumped while the other thread waits, so that the scan of the new start can
    // be delivered in the meantime.
    ASSERT_TRUE(pumpUntil([&] { return stopped.load(); }));
    stopper.join();
    ASSERT_TRUE(c->running());

    // The new streams belong to entries made after the stop freed the old
    // ones (well before the next timer scan).
    ASSERT_TRUE(pumpUntil([&] { return sourceIds().size() == 2; }, 1.5));
    // Two streams from before the stop and two from after it. More would mean that the new entries
    // were torn down and opened again.
    ASSERT_EQ(provider_->streams().size(), 4u);
    for (pid_t pid : {99, 100}) {
        const auto stream = provider_->latestStreamFor(pid);
        ASSERT_TRUE(stream->hasAudioOutput());
        // Had the stop taken the new entries with it, these buffers would not reach the rings and
        // the levels below would stay at 0.
        stream->deliver(makePcmSampleBuffer({}, 32, [](uint32_t, uint32_t) { return 0.5; }));
    }
    EXPECT_EQ(kp_ring_used(ringOf("com.example.a")), 32u);
    EXPECT_EQ(kp_ring_used(ringOf("com.example.b")), 32u);
}

} // namespace
