// Captured applications as sources: added, made absent and reactivated under
// the same device index, and carried across a restart as pending routes.
#include "controller_test_support.h"

#include "AppCaptureController.h"
#include "MicrophoneAuthorization.h"
#include "UserDefaults.h"
#include "kp_scripted_provider.h"

namespace {

// Runs one stereo output beside one scripted application. Adding and removing the application only
// changes what the provider reports; the tests call refresh() to make the controller look again.
class CaptureSourcesTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        install({simDevice("out-1", "Speakers", 0, 2)});
        provider_ = std::make_shared<sc::ScriptedProvider>();
        content_.displays.push_back(sc::SCDisplay{1, 1920, 1080});
        addApp();
        // The application's bundle identifier is stored as enabled before the controller is
        // created over these defaults.
        defaults_->setObject(QVariant(QStringList{QStringLiteral("com.example.player")}),
                             QString::fromLatin1(AppCaptureController::kEnabledBundleIdsKey));
        EngineControllerDependencies deps;
        deps.defaults = defaults_;
        deps.microphone = std::make_shared<FakeMicrophoneAuthorization>();
        deps.captureProvider = provider_;
        ctl_ = EngineController::create(deps);
        ASSERT_TRUE(ctl_->start());
    }

    void addApp() {
        content_.applications = {{"com.example.player", "Player", 40}};
        sc::SCWindow win;
        win.windowID = 4000;
        win.frame = sc::CGRect{0, 0, 800, 600};
        win.title = "Main";
        // The window names its owner by process number alone: 40 is also the number of the
        // application above and of the activation policy below.
        win.owningApplication = sc::SCRunningApplication{"", "", 40};
        content_.windows = {win};
        provider_->setActivationPolicy(40, sc::ActivationPolicy::regular);
        provider_->setContent(content_);
    }

    void removeApp() {
        // The display stays in the content, so only the application and its window vanish from the
        // next snapshot.
        content_.applications.clear();
        content_.windows.clear();
        provider_->setContent(content_);
    }

    std::shared_ptr<sc::ScriptedProvider> provider_;
    sc::SCShareableContent content_;
};

TEST_F(CaptureSourcesTest, QuitAndReturnReuseTheDeviceIndex) {
    ctl_->enableAppCapture();
    ASSERT_TRUE(pumpUntil([&] { return sourceDevice("Player") >= 0; }));
    const int player = sourceDevice("Player");
    EXPECT_TRUE(recentLog().contains(QStringLiteral("按 App 捕获：动态加入源 Player")));
    ctl_->setRoute(sourceEndpoint(player), sinkEndpoint(sinkDevice("Speakers")));

    removeApp();
    ctl_->appCapture()->refresh();
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isSourceDevicePresent(player); }));
    // The device keeps its index while absent but offers no endpoint, so a lookup by endpoint
    // fails where one by device still works.
    EXPECT_EQ(sourceEndpoint(player), -1);
    EXPECT_EQ(ctl_->exportRoutes().size(), 2); // both channels stay in the model

    addApp();
    ctl_->appCapture()->refresh();
    ASSERT_TRUE(pumpUntil([&] { return ctl_->isSourceDevicePresent(player); }));
    // The same index again means that the routes kept in the model still refer to the right
    // device.
    EXPECT_EQ(sourceDevice("Player"), player);
}

TEST_F(CaptureSourcesTest, RestartKeepsCaptureRoutesPendingUntilTheSourceReturns) {
    ctl_->enableAppCapture();
    ASSERT_TRUE(pumpUntil([&] { return sourceDevice("Player") >= 0; }));
    ctl_->setRoute(sourceEndpoint(sourceDevice("Player")), sinkEndpoint(sinkDevice("Speakers")));
    // The rate change serves here to force a restart with a capture route in place.
    ctl_->setMasterSampleRate(96000);
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    EXPECT_TRUE(ctl_->appCaptureRunning());
    EXPECT_TRUE(
        recentLog().contains(QStringLiteral("导入路由暂存：汇「Speakers」，源「Player」未找到")));
    // The restart can end before the application is found again, so the routes are waited for
    // separately.
    ASSERT_TRUE(pumpUntil([&] { return ctl_->pendingRouteCount() == 0; }));
    // One route between two whole devices counts as two, left and right.
    EXPECT_EQ(ctl_->exportRoutes().size(), 2);
}

} // namespace
