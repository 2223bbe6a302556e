// The application delegate: launch order, the single instance, the legal
// notice, the abnormal-exit prompt, the diagnostic export, the menus after a
// language change and the termination that saves the routes.
#include "AppDelegate.h"

#include "Diagnostics.h"
#include "EngineController.h"
#include "FoundationPaths.h"
#include "FullDisk.h"
#include "LangTable_en.h"
#include "LatencyGroupEditorController.h"
#include "Localizer.h"
#include "MainBackgroundView.h"
#include "MainBundle.h"
#include "MainViewController.h"
#include "MicrophoneAuthorization.h"
#include "StringFormat.h"
#include "UpdateChecker.h"
#include "UserDefaults.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"
#include "shell_test_support.h"

#include <Appearance.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QIcon>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QProcessEnvironment>
#include <QScreen>
#include <QScrollBar>
#include <QSysInfo>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTextEdit>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Holds the version of the legal notice the user agreed to. Tests that are not about the notice
// store 1 before launching, so that no alert is raised at the start.
constexpr char kConsent[] = "LegalNoticeConsentedVersion";

// A separator has an empty text, so it appears in the expected lists as QString(). That way the
// comparisons also fix where the separators stand.
QStringList titles(const QList<QAction*>& actions) {
    QStringList list;
    for (const QAction* action : actions) {
        list << action->text();
    }
    return list;
}

// Looks for the exact title, so the caller has to pass it in the language the menu bar was built
// in. Returns null when no title matches.
QMenu* topMenu(QMenuBar* bar, const QString& title) {
    for (QAction* action : bar->actions()) {
        if (action->text() == title) {
            return action->menu();
        }
    }
    return nullptr;
}

// A file that cannot be opened reads as an empty string, so a test that expects certain text in it
// fails on its own check.
QString readFile(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// The widget application (and with it the private HOME and XDG folders)
// before anything of the fixture reads a path.
struct WidgetApplicationFirst {
    // Listed as the first base class of AppShellTest, so it is constructed before ControllerTest
    // and before members such as appDefaults_.
    WidgetApplicationFirst() { widgetTestApplication(); }
};

// A launched delegate over simulated devices in manual mode and a private
// controller; every alert and panel is answered by the test.
class AppShellTest : public WidgetApplicationFirst, public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        install({simDevice("out-uid", "Speakers", 0, 2), simDevice("in-uid", "Mic", 1, 0)});
        // Diagnostics keeps state for the whole process, and many tests launch several delegates
        // in one process.
        Diagnostics::resetForTesting();
        // A marker left by an earlier run reads as an abnormal exit and would bring up the crash
        // prompt in tests that expect no alert.
        QFile::remove(Diagnostics::runningMarkerPath());
        // Removes the stored values that influence a launch: the consent, the appearance and the
        // time of the last update check.
        for (const char* key : {kConsent, "Appearance", "UpdateChecker.LastCheckMs"}) {
            appDefaults_.removeObjectForKey(QString::fromLatin1(key));
        }
        Localizer::shared().setCode(QStringLiteral("zh-Hans"));
        // The launch check must not reach any network.
        UpdateChecker::setTransportForTesting([this](const QUrl&, auto answer) {
            // Counts the request and answers it at once with a transfer error, so tests can tell
            // whether the check ran without depending on its result.
            ++updateRequests_;
            UpdateTransportReply reply;
            reply.transferError = true;
            answer(reply);
        });
    }

    void TearDown() override {
        // Delegates go first: a pending update check would otherwise find the transport already
        // reset, and the transport's callback uses this fixture.
        quitAll();
        UpdateChecker::setTransportForTesting({});
        Localizer::shared().setCode(QStringLiteral("zh-Hans"));
        SetApplicationAppearance(std::nullopt);
        ControllerTest::TearDown();
    }

    // Builds a delegate without launching it, so that a test can set further hooks or use it
    // unlaunched. The fixture owns it until quitAll.
    AppDelegate& makeDelegate(QStringList arguments = {QStringLiteral("kp")}) {
        auto delegate = std::make_unique<AppDelegate>(std::move(arguments));
        AppDelegate* raw = delegate.get();
        // A request to quit is only noted here. The test process goes on, and the test decides
        // when applicationWillTerminate runs.
        raw->onTerminateRequested = [this, raw] { terminated_.push_back(raw); };
        raw->makeMainViewController = [this] {
            MainViewControllerDependencies deps;
            // The engine works on the fixture's private defaults, while the delegate's own
            // settings are set through appDefaults_.
            deps.engine.defaults = defaults_;
            deps.engine.microphone = std::make_shared<FakeMicrophoneAuthorization>();
            deps.engine.createAppCapture = false;
            // The view controller and its engine share one fake, so both see the same microphone
            // permission.
            deps.microphone = deps.engine.microphone;
            return std::make_unique<MainViewController>(deps);
        };
        // The vector may move its pointers when it grows, but the delegate itself stays where it
        // is, so references returned earlier remain usable.
        delegates_.push_back(std::move(delegate));
        return *raw;
    }

    // Runs the two launch steps in the order the application does. Hooks that must be in place
    // during the launch need makeDelegate instead.
    AppDelegate& launch(QStringList arguments = {QStringLiteral("kp")}) {
        AppDelegate& delegate = makeDelegate(std::move(arguments));
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
        return delegate;
    }

    // Ends every delegate of the test so far, as a quit would.
    void quitAll() {
        for (auto& delegate : delegates_) {
            // Runs the regular termination before the objects are destroyed, so the next launch in
            // the same test starts as after a normal quit.
            delegate->applicationWillTerminate();
        }
        delegates_.clear();
        terminated_.clear(); // the addresses may come back
    }

    // Compares addresses, which is why quitAll empties terminated_ together with the delegates: a
    // new delegate could get the address of an old one.
    bool wasTerminated(const AppDelegate& delegate) const {
        return std::find(terminated_.begin(), terminated_.end(), &delegate) != terminated_.end();
    }

    UserDefaults appDefaults_;
    RecordingPresenters presenters_;
    std::vector<std::unique_ptr<AppDelegate>> delegates_;
    std::vector<const AppDelegate*> terminated_;
    int updateRequests_ = 0;
};

TEST_F(AppShellTest, LaunchShowsWindowMenusAndStatusMenuAndRemovesTheOldLoginItem) {
    appDefaults_.setInteger(1, kConsent);
    appDefaults_.setInteger(2, QStringLiteral("Appearance"));
    const QString loginItem =
        FoundationPaths::launchAgentsDirectory() + u'/' + FoundationPaths::launchAgentFileName();
    QDir().mkpath(FoundationPaths::launchAgentsDirectory());
    // The temporary QFile creates an empty file and closes it at the end of the statement; its
    // existence is all the launch has to react to.
    QFile(loginItem).open(QIODevice::WriteOnly);

    AppDelegate& app = launch();

    EXPECT_FALSE(QFile::exists(loginItem));
    // The value 2 stored above selects the dark appearance, and the launch has to apply it.
    EXPECT_EQ(ApplicationAppearance(), AppearanceName::DarkAqua);
    ASSERT_NE(app.window(), nullptr);
    EXPECT_TRUE(app.window()->isVisible());
    EXPECT_EQ(app.window()->windowTitle(), QStringLiteral("Zorvane Kelpaminter"));
    EXPECT_EQ(app.window()->minimumSize(), QSize(1500, 900));
    EXPECT_EQ(app.activationPolicy(), ActivationPolicy::Regular);
    EXPECT_TRUE(presenters_.alerts.empty()) << "consent was given before";

    ASSERT_NE(app.mainMenu(), nullptr);
    EXPECT_EQ(app.window()->menuBar(), app.mainMenu());
    EXPECT_EQ(titles(app.mainMenu()->actions()),
              (QStringList{"Zorvane Kelpaminter", loc("menu.edit"), loc("menu.preset"),
                           loc("menu.settings"), loc("menu.support")}));
    // The empty string in third place is the separator between saving and managing presets.
    EXPECT_EQ(titles(app.presetMenu()->actions()),
              (QStringList{loc("menu.preset.save"), loc("menu.preset.saveAs"), QString(),
                           loc("menu.preset.manage")}));
    ASSERT_NE(app.statusMenu(), nullptr);
    EXPECT_EQ(titles(app.statusMenu()->actions()),
              (QStringList{loc("status.openMain"), QString(), loc("app.quit")}));
    EXPECT_FALSE(QIcon(QStringLiteral(":/zorvane/waveform.png")).isNull()) << "bundled icon";
    // The offscreen platform has no tray: the menu stays, the icon is skipped.
    EXPECT_EQ(app.statusItem() != nullptr, QSystemTrayIcon::isSystemTrayAvailable());

    // The launch check comes about 2 s later.
    EXPECT_EQ(updateRequests_, 0);
    // The launch itself sends no request, as checked above; the delayed check needs a running
    // event loop, and 5 s leaves room for its delay.
    EXPECT_TRUE(pumpUntil([&] { return updateRequests_ == 1; }, 5.0));
}

TEST_F(AppShellTest, AppearanceFollowsTheSystemUnlessLightOrDark) {
    // Pairs of stored value and expected appearance. 1 is light and 2 is dark; 0, an unknown 3 and
    // no entry at all leave the choice to the system.
    const std::pair<std::optional<qint64>, std::optional<AppearanceName>> cases[] = {
        {1, AppearanceName::Aqua}, {2, AppearanceName::DarkAqua}, {0, std::nullopt},
        {3, std::nullopt},         {std::nullopt, std::nullopt},
    };
    for (const auto& [stored, expected] : cases) {
        // An empty `stored` means no entry, which is a different case from a stored 0.
        if (stored) {
            appDefaults_.setInteger(*stored, QStringLiteral("Appearance"));
        } else {
            appDefaults_.removeObjectForKey(QStringLiteral("Appearance"));
        }
        ApplyAppearance();
        // A missing entry is reported as -1 when the check fails, to tell it from the stored 0.
        EXPECT_EQ(ApplicationAppearance(), expected) << stored.value_or(-1);
    }
}

// The frame is centred without being shrunk or moved to fit. On 1280 x 800 the offsets are (1280 -
// 1500) / 2 = -110 and (800 - 900) / 2 = -50.
TEST(MainWindowFrameTest, CentresOrCoversTheVisibleFrame) {
    const QRect visible(0, 25, 1920, 1055);
    // Across, (1920 - 1500) / 2 gives 210. Down, half of 1055 - 900 is 77.5, which added to the
    // top edge at 25 and cut to a whole number gives 102.
    EXPECT_EQ(MainWindowFrame(visible, false), QRect(210, 102, 1500, 900));
    // Maximized, the window takes the visible frame as it is, including the 25 pixels left free at
    // the top.
    EXPECT_EQ(MainWindowFrame(visible, true), visible);
    // A small screen: the window keeps its size and reaches beyond it.
    EXPECT_EQ(MainWindowFrame(QRect(0, 0, 1280, 800), false), QRect(-110, -50, 1500, 900));
    // With no screen to measure, the standard size is placed at the origin.
    EXPECT_EQ(MainWindowFrame(std::nullopt, false), QRect(0, 0, 1500, 900));
}

TEST_F(AppShellTest, MaximizeFitsTheWholeFrameToTheAvailableGeometry) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch({"kp", "-maximize"});
    const QRect available = QGuiApplication::screens().front()->availableGeometry();
    QWidget* window = app.window();
    ASSERT_TRUE(window->isVisible());
    EXPECT_TRUE(window->isMaximized());
    // The title bar and its buttons stay on the screen: the frame, not only
    // the inner area, lies within the available geometry and fills it.
    EXPECT_TRUE(pumpUntil([&] { return window->frameGeometry() == available; }))
        << window->frameGeometry().x() << "," << window->frameGeometry().y() << " "
        << window->frameGeometry().width() << "x" << window->frameGeometry().height();
    // Once the outer frame fits, the inner area has to lie within the same rectangle.
    EXPECT_TRUE(available.contains(window->geometry()));
}

TEST_F(AppShellTest, MaximizeIsOneExactArgument) {
    appDefaults_.setInteger(1, kConsent);
    // Neither the capital letter nor the second dash is accepted, so the window gets the normal
    // centred frame.
    AppDelegate& plain = launch({"kp", "-Maximize", "--maximize"});
    const QRect visible = QGuiApplication::screens().front()->availableGeometry();
    EXPECT_EQ(plain.window()->geometry(), MainWindowFrame(visible, false));
}

TEST_F(AppShellTest, ConsentIsAskedUntilAgreedAndKeptPerVersion) {
    // Refused: the application quits before the crash prompt and update check.
    QDir().mkpath(QFileInfo(Diagnostics::runningMarkerPath()).path());
    // An existing marker means that the last run ended abnormally. It is put here so that a
    // missing crash prompt later proves the refusal stopped the launch.
    QFile(Diagnostics::runningMarkerPath()).open(QIODevice::WriteOnly);
    // Responses are positions in the alert's button list: 0 agrees and 1 disagrees.
    presenters_.responses = {1};
    AppDelegate& refused = launch();
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    // Refers into the recorded list, so it may be used only until the list is cleared further
    // down.
    const ShellAlert& notice = presenters_.alerts[0].alert;
    // At this point the notice is a modal alert and not a sheet, so the launch waits for the
    // answer.
    EXPECT_FALSE(presenters_.alerts[0].sheet);
    EXPECT_EQ(notice.message, loc("legal.title"));
    EXPECT_EQ(notice.informativeText, loc("legal.notice"));
    EXPECT_EQ(notice.buttons, (QStringList{loc("legal.agree"), loc("legal.disagree")}));
    EXPECT_TRUE(wasTerminated(refused));
    // A refusal stores nothing, which is what makes the next start ask again.
    EXPECT_FALSE(appDefaults_.hasKey(kConsent));
    // Longer than the 0.6 s delay of the crash prompt and the roughly 2 s of the update check, so
    // both would have shown up by now.
    pumpFor(2.5);
    EXPECT_EQ(presenters_.alerts.size(), 1u) << "no crash prompt after a refusal";
    EXPECT_EQ(updateRequests_, 0);
    quitAll();

    // Asked again at the next start; agreeing stores the notice's version.
    Diagnostics::resetForTesting();
    presenters_.alerts.clear();
    presenters_.responses = {0};
    launch();
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    EXPECT_EQ(appDefaults_.integerForKey(kConsent), 1);
    quitAll();

    // Accepted versions, this one or a later one, are not asked again.
    for (const qint64 version : {1, 2}) {
        // Each round has to look like a fresh process to Diagnostics.
        Diagnostics::resetForTesting();
        // Version 2 stands for a consent given to a later notice; it covers version 1 as well.
        appDefaults_.setInteger(version, kConsent);
        presenters_.alerts.clear();
        AppDelegate& app = launch();
        EXPECT_TRUE(presenters_.alerts.empty()) << version;
        EXPECT_FALSE(wasTerminated(app));
        quitAll();
    }
}

TEST_F(AppShellTest, ShowLegalNoticeOnlyShowsTheText) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    // The alert has a single button, so 0 is its one answer.
    presenters_.responses = {0};
    app.showLegalNotice();
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    EXPECT_EQ(presenters_.alerts[0].alert.informativeText, loc("legal.notice"));
    EXPECT_EQ(presenters_.alerts[0].alert.buttons, QStringList{loc("legal.close")});
    // Closing the text must leave the stored consent alone, unlike the question asked at launch.
    EXPECT_EQ(appDefaults_.integerForKey(kConsent), 1);
}

TEST_F(AppShellTest, AbnormalExitPromptLeadsToTheExport) {
    appDefaults_.setInteger(1, kConsent);
    QDir().mkpath(QFileInfo(Diagnostics::runningMarkerPath()).path());
    // Simulates a run that never got to remove its marker.
    QFile(Diagnostics::runningMarkerPath()).open(QIODevice::WriteOnly);
    const QString target = dir_.filePath(QStringLiteral("report.txt"));
    presenters_.savePath = target;
    // Position 0 is the export button, so the prompt leads on to the save panel, which answers
    // with savePath.
    presenters_.responses = {0};

    launch();
    EXPECT_TRUE(presenters_.alerts.empty()) << "the prompt waits 0.6 s";
    // The save panel opens only after the prompt has been shown and answered, so waiting for it
    // covers both steps.
    ASSERT_TRUE(pumpUntil([&] { return !presenters_.savePanels.empty(); }, 3.0));
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    const RecordedAlert& prompt = presenters_.alerts[0];
    EXPECT_TRUE(prompt.sheet);
    EXPECT_EQ(prompt.alert.message, loc("crash.title"));
    EXPECT_EQ(prompt.alert.informativeText, loc("crash.message"));
    EXPECT_EQ(prompt.alert.buttons,
              (QStringList{loc("menu.settings.exportDiagnostics"), loc("crash.ignore")}));

    // The recorder answers the panel on the spot, so the report is already written when the wait
    // ends.
    const QString text = readFile(target);
    EXPECT_TRUE(text.contains(QStringLiteral("引擎运行："))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("输出设备（"))) << text.toStdString();
    // The path is part of the expected text, so the log entry has to name the file that was
    // written.
    EXPECT_TRUE(Diagnostics::recentLogText().contains(QStringLiteral("导出诊断日志：") + target));
}

TEST_F(AppShellTest, NoPromptAfterACleanExitAndIgnoreDoesNothing) {
    appDefaults_.setInteger(1, kConsent);
    launch();
    // Longer than the 0.6 s after which the prompt would appear.
    pumpFor(1.0);
    EXPECT_TRUE(presenters_.alerts.empty());

    // Position 1 is the ignore button. The prompt is called directly, as there is no marker to
    // trigger it.
    presenters_.responses = {1};
    delegates_.back()->presentCrashDiagnosticsPrompt();
    pumpFor(0.05);
    EXPECT_TRUE(presenters_.savePanels.empty());
}

TEST_F(AppShellTest, ExportProposesTheTimedNameAndTellsAFailedWrite) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    // The folder does not exist, so the file cannot be opened for writing.
    presenters_.savePath = dir_.filePath(QStringLiteral("missing-folder/report.txt"));
    // Taken before the export because the proposed name only goes down to the second. If the clock
    // moves from 7 to 8 seconds in between, the name carries the 8, so both are accepted.
    const QDateTime before = QDateTime::currentDateTime();
    app.exportDiagnostics();
    ASSERT_EQ(presenters_.savePanels.size(), 1u);
    const QString name = presenters_.savePanels[0].fileName;
    // Made within the second of `before` or the next one.
    EXPECT_TRUE(name == DiagnosticLogFileName(before) ||
                name == DiagnosticLogFileName(before.addSecs(1)))
        << name.toStdString();
    EXPECT_TRUE(Diagnostics::recentLogText().contains(QStringLiteral("导出诊断日志失败：")));
    EXPECT_FALSE(QFile::exists(presenters_.savePath));
    // The user is told as well, in a sheet on the main window.
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    EXPECT_TRUE(presenters_.alerts[0].sheet);
    EXPECT_EQ(presenters_.alerts[0].alert.message, loc("diag.logExportFailed"));
    // The message has to name the path, so the user knows which file is missing.
    EXPECT_TRUE(presenters_.alerts[0].alert.informativeText.contains(presenters_.savePath));
    EXPECT_EQ(presenters_.alerts[0].alert.buttons, QStringList{loc("common.ok")});

    presenters_.alerts.clear();
    // The same folder without the missing part, so this write can succeed.
    presenters_.savePath = dir_.filePath(QStringLiteral("report.txt"));
    app.exportDiagnostics();
    EXPECT_TRUE(QFile::exists(presenters_.savePath));
    EXPECT_TRUE(presenters_.alerts.empty()); // a good write tells nothing

    // A write that runs out of room is a failure too, and leaves no partial file.
    presenters_.savePath = dir_.filePath(QStringLiteral("limited.txt"));
    {
        // Lets the file be opened but not written in full, a different failure from the missing
        // folder above. The block ends the limit before the checks that follow.
        FileSizeLimit limit(16);
        ASSERT_TRUE(limit.active());
        app.exportDiagnostics();
    }
    EXPECT_FALSE(QFile::exists(presenters_.savePath));
    ASSERT_EQ(presenters_.alerts.size(), 1u);
    EXPECT_EQ(presenters_.alerts[0].alert.message, loc("diag.logExportFailed"));
    presenters_.alerts.clear();

    // An empty path is how the save panel reports a cancel.
    presenters_.savePath.clear(); // cancel writes nothing
    // The earlier exports logged the same words, so the check has to look at later entries only.
    markLog();
    app.exportDiagnostics();
    EXPECT_FALSE(recentLog().contains(QStringLiteral("导出诊断日志")));
}

TEST(DiagnosticLogFileNameTest, UsesDateAndTimeToTheSecond) {
    // Each part is padded with zeros to a fixed width: 4 March 2026, 5:06:07 becomes
    // 20260304-050607.
    EXPECT_EQ(DiagnosticLogFileName(QDateTime(QDate(2026, 3, 4), QTime(5, 6, 7))),
              QStringLiteral("Zorvane-Kelpaminter-诊断日志-20260304-050607.txt"));
    EXPECT_EQ(DiagnosticLogFileName(QDateTime(QDate(2026, 12, 31), QTime(23, 59, 59))),
              QStringLiteral("Zorvane-Kelpaminter-诊断日志-20261231-235959.txt"));
}

TEST_F(AppShellTest, EngineSummaryDescribesTheControllerInChinese) {
    // The summary accepts a null controller and says so in a line of its own.
    EXPECT_EQ(EngineSummaryText(nullptr), QStringLiteral("（引擎未初始化）\n"));

    // Starts from an empty device list and a controller that is not running, which is why the
    // first line ends in "no".
    install({});
    const std::shared_ptr<EngineController> controller = makeController();
    const QStringList lines = EngineSummaryText(controller.get()).split(u'\n');
    // Splitting nine lines that each end with a line feed gives ten parts, the last one empty.
    ASSERT_EQ(lines.size(), 10); // nine lines, each ending with a line feed
    EXPECT_EQ(lines[0], QStringLiteral("引擎运行：否"));
    EXPECT_TRUE(lines[1].startsWith(QStringLiteral("主时钟："))) << lines[1].toStdString();
    EXPECT_TRUE(lines[4].startsWith(QStringLiteral("主延迟："))) << lines[4].toStdString();
    // Built from the controller's own source names, so the check holds whether or not there are
    // any; an empty list has its own wording.
    EXPECT_EQ(lines[7],
              StringWithFormat("输入设备（%ld）：%@", long(controller->sourceNames().size()),
                               controller->sourceNames().isEmpty()
                                   ? QStringLiteral("（无）")
                                   : controller->sourceNames().join(", ")));
    EXPECT_EQ(lines[9], QString());
}

TEST_F(AppShellTest, NoticesWindowShowsTheBundledTextOrItsTitle) {
    appDefaults_.setInteger(1, kConsent);
    QTemporaryDir resources;
    // Points the resource lookup at an empty folder, so the notices cannot be found.
    qputenv("KP_RESOURCE_DIR", resources.path().toUtf8());
    AppDelegate& app = launch();
    app.showThirdPartyLicenses();
    ASSERT_NE(app.thirdPartyWindow(), nullptr);
    const auto* text = app.thirdPartyWindow()->findChild<QTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), loc("legal.thirdPartyTitle")) << "no resource: the title";
    // Kept to show that a second request brings back the same window.
    QWidget* first = app.thirdPartyWindow();
    app.showThirdPartyLicenses();
    EXPECT_EQ(app.thirdPartyWindow(), first);

    // A new delegate is needed because the first one keeps its window with the title text. It is
    // not launched, as showing the notices does not need that.
    AppDelegate& other = makeDelegate();
    QFile notices(resources.filePath(QStringLiteral("ThirdPartyNotices.txt")));
    ASSERT_TRUE(notices.open(QIODevice::WriteOnly));
    notices.write("Qt — LGPL\n");
    // Closing writes the buffered text to disk before the window reads it.
    notices.close();
    other.showThirdPartyLicenses();
    EXPECT_EQ(other.thirdPartyWindow()->findChild<QTextEdit*>()->toPlainText(),
              QStringLiteral("Qt — LGPL\n"));
    // The variable belongs to the process and the folder is deleted with this test, so it must not
    // stay set.
    qunsetenv("KP_RESOURCE_DIR");
}

TEST_F(AppShellTest, SecondInstanceAsksTheFirstToShowItselfAndQuits) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& first = launch();
    // Closing the main window hides it but does not end the application, which moves to the
    // accessory policy.
    first.window()->close();
    EXPECT_FALSE(first.window()->isVisible());
    EXPECT_EQ(first.activationPolicy(), ActivationPolicy::Accessory);

    // Launched while the first delegate still runs, so it finds the instance already taken.
    AppDelegate& second = launch();
    EXPECT_TRUE(second.quitAsSecondInstance());
    EXPECT_TRUE(wasTerminated(second));
    // The second instance stops before it builds a window or a status menu.
    EXPECT_EQ(second.window(), nullptr);
    EXPECT_EQ(second.statusMenu(), nullptr);
    // The request travels through a local socket that the first instance reads in its event loop,
    // so the window returns only while events are pumped.
    ASSERT_TRUE(pumpUntil([&] { return first.window()->isVisible(); }, 5.0));
    EXPECT_EQ(first.activationPolicy(), ActivationPolicy::Regular);

    // Any client of the instance socket that says "show" does the same; other
    // bytes do nothing.
    first.window()->close();
    QLocalSocket client;
    // The server name is derived from the bundle identifier, so the client reaches the same socket
    // as a second copy would.
    client.connectToServer(AppDelegate::singleInstanceServerName(
        MainBundle::objectForInfoDictionaryKey("CFBundleIdentifier").value_or(QString())));
    ASSERT_TRUE(client.waitForConnected(2000));
    client.write("open /etc/passwd\n");
    client.flush();
    // Gives the first instance time to read the line, so that a hidden window means it was ignored
    // and not merely unread.
    pumpFor(0.2);
    EXPECT_FALSE(first.window()->isVisible());
    // Sent over the same connection, which shows that an unknown line does not end the
    // conversation.
    client.write("show\n");
    client.flush();
    EXPECT_TRUE(pumpUntil([&] { return first.window()->isVisible(); }, 5.0));
}

TEST_F(AppShellTest, DeviceBackendsAreAddedBeforeTheMainWindowByTheFirstInstanceOnly) {
    appDefaults_.setInteger(1, kConsent);
    // Whether the main window (and with it the controller that lists the
    // devices) existed when each delegate added its backends.
    std::vector<std::pair<const AppDelegate*, bool>> added;
    const auto install = [&](AppDelegate& delegate) {
        // The hook has to be set before the launch steps run, which is why this test does not use
        // launch().
        delegate.installDeviceBackends = [&added, &delegate] {
            added.emplace_back(&delegate, delegate.window() != nullptr);
        };
        delegate.applicationWillFinishLaunching();
        delegate.applicationDidFinishLaunching();
    };
    AppDelegate& first = makeDelegate();
    install(first);
    AppDelegate& second = makeDelegate();
    install(second);
    EXPECT_TRUE(second.quitAsSecondInstance());
    // One entry in total means the second instance turned away before it got to its backends.
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].first, &first);
    // False means there was no main window yet, so the controller finds the added devices when it
    // first lists them.
    EXPECT_FALSE(added[0].second);
}

TEST_F(AppShellTest, LockOfACrashedInstanceDoesNotBlockTheNextStart) {
    appDefaults_.setInteger(1, kConsent);
    QProcess gone;
    // A command that ends at once supplies a process id that existed a moment ago and is no longer
    // in use.
    gone.start(QStringLiteral("true"), {});
    ASSERT_TRUE(gone.waitForStarted(5000));
    // Read before waiting for the end, because QProcess reports 0 once the process has finished.
    const qint64 deadPid = gone.processId();
    ASSERT_TRUE(gone.waitForFinished(5000));
    const QString identifier =
        MainBundle::objectForInfoDictionaryKey("CFBundleIdentifier").value_or(QString());
    QFile lock(AppDelegate::singleInstanceLockPath(identifier));
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    // The lock names this machine as its host, so the process id in it refers to a process here
    // that has ended.
    lock.write(QByteArray::number(deadPid) + "\nzorvane-kelpaminter\n" +
               QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();

    AppDelegate& app = launch();
    // The stale lock is taken over and the launch goes through as the first instance, with a
    // window.
    EXPECT_FALSE(app.quitAsSecondInstance());
    EXPECT_NE(app.window(), nullptr);
}

TEST_F(AppShellTest, StatusMenuReopensTheSameWindowAndQuits) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    QMainWindow* window = app.window();
    window->close();
    EXPECT_EQ(app.activationPolicy(), ActivationPolicy::Accessory);
    // Entry 0 opens the main window, entry 1 is the separator and entry 2 quits.
    app.statusMenu()->actions()[0]->trigger();
    // The window that was closed comes back; no second one is built.
    EXPECT_EQ(app.window(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(app.activationPolicy(), ActivationPolicy::Regular);
    EXPECT_FALSE(wasTerminated(app));
    app.statusMenu()->actions()[2]->trigger();
    EXPECT_TRUE(wasTerminated(app));

    // The application menu's Quit goes the same way.
    terminated_.clear();
    // The status menu's request was cleared first, so what is recorded below can only come from
    // this menu.
    QMenu* appMenu = topMenu(app.mainMenu(), QStringLiteral("Zorvane Kelpaminter"));
    ASSERT_NE(appMenu, nullptr);
    // Quit is the last entry of the application menu.
    QAction* quit = appMenu->actions().back();
    EXPECT_EQ(quit->text(), loc("app.quit"));
    EXPECT_EQ(quit->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->trigger();
    EXPECT_TRUE(wasTerminated(app));
}

TEST_F(AppShellTest, LanguageChangeRebuildsMenusAndOpenWindows) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    // Opened before the language changes, so that there is a window to rebuild.
    app.showLatencyGroupManager();
    QWidget* latencyWindow = app.latencyGroupWindow();
    ASSERT_NE(latencyWindow, nullptr);
    // A QPointer becomes null when its object is destroyed. Comparing plain addresses would not
    // do, as the new controller could be given the old one's.
    const QPointer<LatencyGroupManagerController> oldController = app.latencyGroupManager();

    Localizer::shared().setCode(QStringLiteral("en"));

    // Compared with the English table itself, so the check does not rely on the lookup whose
    // switch is being tested.
    const QHash<QString, QString>& en = LangTable_en();
    EXPECT_EQ(titles(app.mainMenu()->actions()),
              (QStringList{"Zorvane Kelpaminter", en["menu.edit"], en["menu.preset"],
                           en["menu.settings"], en["menu.support"]}));
    // The menus are rebuilt, and the new bar has to be the one the window shows.
    EXPECT_EQ(app.window()->menuBar(), app.mainMenu());
    EXPECT_EQ(titles(topMenu(app.mainMenu(), en["menu.edit"])->actions()),
              (QStringList{en["menu.edit.undo"], en["menu.edit.redo"]}));
    EXPECT_EQ(titles(topMenu(app.mainMenu(), en["menu.settings"])->actions()),
              (QStringList{en["menu.settings"], en["menu.settings.latencyGroup"],
                           en["menu.settings.diagnostic"], en["menu.settings.deviceInfo"],
                           en["menu.settings.appCapture"], QString(),
                           en["menu.settings.exportDiagnostics"]}));
    EXPECT_EQ(titles(app.statusMenu()->actions()),
              (QStringList{en["status.openMain"], QString(), en["app.quit"]}));
    // The window object stays and gets a new title and a new controller, so it remains open
    // through the change.
    EXPECT_EQ(app.latencyGroupWindow(), latencyWindow);
    EXPECT_EQ(latencyWindow->windowTitle(), en["menu.settings.latencyGroup"]);
    EXPECT_TRUE(oldController.isNull()) << "a new controller in the new language";
    EXPECT_NE(app.latencyGroupManager(), nullptr);
    EXPECT_EQ(app.settingsWindow(), nullptr) << "a window never opened is not created";

    // Support links follow the language.
    app.openManual();
    // Switched between the two calls, so the first link is expected in English and the second in
    // Chinese.
    Localizer::shared().setCode(QStringLiteral("zh-Hans"));
    app.openContact();
    const QString base = QString::fromUtf8(kZorvaneServerBaseURL);
    ASSERT_EQ(presenters_.openedURLs.size(), 2u);
    // Both the language part and the page differ, so the two links also show that the right page
    // opens.
    EXPECT_EQ(presenters_.openedURLs[0], QUrl(base + "/en/support/kelpaminter"));
    EXPECT_EQ(presenters_.openedURLs[1], QUrl(base + "/zh/about"));
    EXPECT_EQ(titles(app.mainMenu()->actions())[1], QStringLiteral("编辑"));
}

TEST_F(AppShellTest, MenuTextsShowAnAmpersandAsItself) {
    appDefaults_.setInteger(1, kConsent);
    Localizer::shared().setCode(QStringLiteral("en"));
    AppDelegate& app = launch();
    QMenu* appMenu = topMenu(app.mainMenu(), QStringLiteral("Zorvane Kelpaminter"));
    ASSERT_NE(appMenu, nullptr);
    const QString legal = LangTable_en()["legal.title"];
    // Without an ampersand in the text the rest of the test would prove nothing.
    ASSERT_TRUE(legal.contains(u'&'));
    QAction* item = nullptr;
    for (QAction* action : appMenu->actions()) {
        // Qt reads a single "&" as a mnemonic mark and shows "&&" as one. Undoing the doubling
        // allows a comparison with the plain text.
        if (action->text().replace(QStringLiteral("&&"), QStringLiteral("&")) == legal) {
            item = action;
        }
    }
    ASSERT_NE(item, nullptr) << "no item for " << legal.toStdString();
    // Shown as written: "&" is no mnemonic mark, so nothing is underlined.
    EXPECT_EQ(item->text(), QStringLiteral("Terms of Use && Legal Notice"));
    // An empty sequence means Qt finds no mnemonic in the text.
    EXPECT_TRUE(QKeySequence::mnemonic(item->text()).isEmpty());
    // Every other item and title alike.
    QList<QAction*> all = app.mainMenu()->actions();
    // Adds the entries one level below the bar. The loop runs over a separate list, so growing
    // `all` does not disturb it.
    for (QAction* top : app.mainMenu()->actions()) {
        if (top->menu()) {
            all += top->menu()->actions();
        }
    }
    for (QAction* action : all) {
        EXPECT_TRUE(QKeySequence::mnemonic(action->text()).isEmpty())
            << action->text().toStdString();
    }
    Localizer::shared().setCode(QStringLiteral("zh-Hans"));
}

TEST_F(AppShellTest, EditMenuKeepsOnlyUndoAndRedo) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    QMenu* edit = topMenu(app.mainMenu(), loc("menu.edit"));
    ASSERT_NE(edit, nullptr);
    edit->addSeparator();
    // Stands for entries that something other than the application adds to the Edit menu.
    edit->addAction(QStringLiteral("Emoji & Symbols"));
    QMenu* presets = app.presetMenu();
    // Counted before the removal, to show that only the Edit menu is trimmed.
    const int presetItems = int(presets->actions().size());
    app.removeAutomaticEditMenuItems();
    // The separator has to go as well as the item, because it would appear as an empty string in
    // this list.
    EXPECT_EQ(titles(edit->actions()), (QStringList{loc("menu.edit.undo"), loc("menu.edit.redo")}));
    EXPECT_EQ(int(presets->actions().size()), presetItems) << "other menus are left alone";
}

TEST_F(AppShellTest, AuxiliaryWindowsAreCreatedOnceAndReused) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    app.showLatencyGroupManager();
    QWidget* window = app.latencyGroupWindow();
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->minimumSize(), QSize(980, 440));
    EXPECT_EQ(window->windowTitle(), loc("menu.settings.latencyGroup"));
    window->close();
    app.showLatencyGroupManager();
    // Closing only hides the window, so the next request shows the same object again.
    EXPECT_EQ(app.latencyGroupWindow(), window);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(app.activationPolicy(), ActivationPolicy::Regular)
        << "closing an auxiliary window leaves the application as it is";

    app.showSettings();
    // These windows are opened while the others are still up; each must have its own widget and be
    // visible at the same time.
    app.showDeviceInfo();
    app.showAppCaptureManager();
    for (QWidget* w : {app.settingsWindow(), app.deviceInfoWindow(), app.appCaptureWindow()}) {
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->isVisible());
    }
    EXPECT_EQ(app.settingsWindow()->windowTitle(), loc("menu.settings"));
}

TEST_F(AppShellTest, UndoFollowsTheRoutingHistoryAndQuitSavesTheRoutes) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    const std::shared_ptr<EngineController> controller = app.engine();
    ASSERT_NE(controller, nullptr);
    // The engine starts through the event loop, and the routes below are set on a running one.
    ASSERT_TRUE(pumpUntil([&] { return controller->running(); }, 10.0));

    // Brings the enabled state of the menu items in line with the controller. It is called again
    // after the route is set because the test reads the item without opening the menu.
    app.validateMenuItems();
    QMenu* edit = topMenu(app.mainMenu(), loc("menu.edit"));
    ASSERT_NE(edit, nullptr);
    // With no change made yet there is nothing to undo.
    EXPECT_FALSE(edit->actions()[0]->isEnabled());

    ctl_ = controller; // the fixture's endpoint finders read this controller
    const int mic = sourceEndpoint(sourceDevice("Mic"), -1);
    const int speakers = sinkEndpoint(sinkDevice("Speakers"), -1);
    // A negative index would mean that the device was not found, and setRoute must not be called
    // with it.
    ASSERT_GE(mic, 0);
    ASSERT_GE(speakers, 0);
    controller->setRoute(mic, speakers);
    app.validateMenuItems();
    EXPECT_TRUE(edit->actions()[0]->isEnabled());
    // Undo and redo go through the delegate's actions, the same ones the menu uses, and are
    // checked on the controller.
    app.undoAction();
    EXPECT_FALSE(controller->canUndo());
    EXPECT_TRUE(controller->canRedo());
    app.redoAction();
    // Redo puts the route back, so it is in place when the quit below saves it.
    EXPECT_TRUE(controller->canUndo());

    // Quitting saves the routes, stops the engine and leaves no marker.
    app.applicationWillTerminate();
    // Drops the fixture's share before the base teardown; the local pointer keeps the controller
    // alive for the checks below.
    ctl_.reset();
    EXPECT_FALSE(controller->running());
    const QString last =
        readFile(FoundationPaths::supportDirectory() + QStringLiteral("/last.json"));
    EXPECT_TRUE(last.contains(QStringLiteral("Speakers"))) << last.toStdString();
    EXPECT_TRUE(last.contains(QStringLiteral("Mic"))) << last.toStdString();
    // With the marker gone the next start does not take this quit for a crash. TearDown terminates
    // this delegate once more, so a repeated call has to be harmless.
    EXPECT_FALSE(QFile::exists(Diagnostics::runningMarkerPath()));
}

TEST_F(AppShellTest, QuitDuringARestartWaitsForItThenSavesTheRoutes) {
    appDefaults_.setInteger(1, kConsent);
    AppDelegate& app = launch();
    const std::shared_ptr<EngineController> controller = app.engine();
    ASSERT_TRUE(pumpUntil([&] { return controller->running(); }, 10.0));
    ctl_ = controller;
    // Gives the quit something to save.
    controller->setRoute(sourceEndpoint(sourceDevice("Mic"), -1),
                         sinkEndpoint(sinkDevice("Speakers"), -1));
    const QString lastRun = FoundationPaths::supportDirectory() + QStringLiteral("/last.json");
    // Removed so that the file read at the end can only have been written from here on.
    QFile::remove(lastRun);

    controller->performRestart();
    // Guards the premise of the test: the restart must still be under way when the quit begins.
    ASSERT_TRUE(controller->isRestarting());
    // The restart ends on the main queue, so the wait must keep it running.
    app.applicationWillTerminate();
    ctl_.reset();
    // The quit returned only after the restart had ended, and the engine was stopped afterwards,
    // so no restart is left to start it again.
    EXPECT_FALSE(controller->isRestarting());
    EXPECT_FALSE(controller->running());
    EXPECT_TRUE(readFile(lastRun).contains(QStringLiteral("Speakers")))
        << readFile(lastRun).toStdString();
}

// The application itself, started twice over one private home: the second
// copy turns away, SIGTERM ends the first through its clean termination.
// The application's environment over a private home: every XDG folder
// inside it, the offscreen platform, the legal notice already accepted.
QProcessEnvironment privateAppEnvironment(const QTemporaryDir& home) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char* var :
         {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
        // Each folder is named after its variable, for example XDG_DATA_HOME inside the temporary
        // home. The tests below build their paths on this.
        const QString dir = home.filePath(QString::fromLatin1(var));
        QDir().mkpath(dir);
        // Access for the owner alone, as the XDG rules require for the runtime folder.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        environment.insert(QString::fromLatin1(var), dir);
    }
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // A plug-in folder set for the test run itself must not be passed on to the started
    // application.
    environment.remove(QStringLiteral("KP_HAL_PLUGIN_DIR"));
    // Written to the settings file before the application starts. In a separate process no
    // scripted presenter could answer the notice.
    UserDefaults(home.filePath(QStringLiteral("XDG_CONFIG_HOME/Zorvane/Zorvane Kelpaminter.json")))
        .setInteger(1, kConsent);
    return environment;
}

TEST(AppExecutableTest, SecondCopyTurnsAwayAndSigtermQuitsCleanly) {
    // The path of the built application comes from the test run's environment; without it the test
    // fails and is not skipped.
    const QString executable = qEnvironmentVariable("KP_APP_EXECUTABLE");
    ASSERT_FALSE(executable.isEmpty());
    QTemporaryDir home;
    const QProcessEnvironment environment = privateAppEnvironment(home);
    const QString support = home.filePath(QStringLiteral("XDG_DATA_HOME/Zorvane Kelpaminter"));
    const QString marker = support + QStringLiteral("/.running");
    const QString log = support + QStringLiteral("/logs/zorvane.log");

    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(executable, {});
    ASSERT_TRUE(first.waitForStarted(10000));
    // A started process is not yet a launched application. The marker shows that the first copy is
    // far enough for the second to meet it.
    ASSERT_TRUE(pumpUntil([&] { return QFile::exists(marker); }, 20.0)) << "never started";

    QProcess second;
    second.setProcessEnvironment(environment);
    second.start(executable, {});
    // The second copy has to end by itself; nothing here asks it to.
    ASSERT_TRUE(second.waitForFinished(20000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(QFile::exists(marker)) << "the second copy leaves the first one's marker alone";
    // The first copy must have survived the second one's visit.
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate(); // SIGTERM
    ASSERT_TRUE(first.waitForFinished(20000));
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(first.exitCode(), 0);
    // The signal has to lead through the normal termination, which removes the marker, logs the
    // exit and saves the routes.
    EXPECT_FALSE(QFile::exists(marker));
    EXPECT_TRUE(readFile(log).contains(QStringLiteral("应用正常退出")))
        << readFile(log).toStdString();
    EXPECT_TRUE(QFile::exists(support + QStringLiteral("/last.json")));
}

// Three routes restored, then the disk fills up and SIGTERM ends the
// application: its save at the end fails, which must leave the last run as
// it was, so the next start restores the same three routes.
TEST(AppExecutableTest, ADiskFullAtQuitKeepsTheLastRunForTheNextStart) {
    const QString executable = qEnvironmentVariable("KP_APP_EXECUTABLE");
    ASSERT_FALSE(executable.isEmpty());
    QTemporaryDir home;
    QProcessEnvironment environment = privateAppEnvironment(home);
    const QString data = home.filePath(QStringLiteral("XDG_DATA_HOME"));
    // Set up before anything is written below this folder, because a mount hides what the folder
    // held before.
    FullFileSystem disk(data);
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here (needs root)";
    }
    // Kept outside the small file system, so that filling it does not affect the device list.
    const QString devices = home.filePath(QStringLiteral("devices.json"));
    {
        QFile file(devices);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(R"({"devices":[
            {"uid":"out-1","name":"Speakers","sampleRate":48000,"output":{"channels":2}},
            {"uid":"mic-1","name":"Mic","sampleRate":48000,"input":{"channels":2}}]})");
    }
    // The started application reads its simulated devices from this file, so the names in the
    // routes below find their match.
    environment.insert(QStringLiteral("KP_HAL_SIM_CONFIG"), devices);
    const QString support = data + QStringLiteral("/Zorvane Kelpaminter");
    const QString lastRun = support + QStringLiteral("/last.json");
    const QString log = support + QStringLiteral("/logs/zorvane.log");
    QDir().mkpath(support);
    // Three different entries on the two channels of each device, so that none can be dropped as a
    // duplicate or as out of range. The log text below expects exactly 3.
    const QJsonArray routes{QJsonArray{"Speakers", 0, "Mic", 0, 0, 1.0},
                            QJsonArray{"Speakers", 1, "Mic", 1, 0, 0.5},
                            QJsonArray{"Speakers", 1, "Mic", 0, 1, 0.25}};
    {
        QFile file(lastRun);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QJsonDocument(routes).toJson());
    }
    // Kept to recognise the moment when the application replaces the file with its own version.
    const std::string written = readFile(lastRun).toStdString();
    const QString restoredThree = QStringLiteral("启动恢复路由：读取 3 条");

    QProcess app;
    app.setProcessEnvironment(environment);
    app.start(executable, {});
    ASSERT_TRUE(app.waitForStarted(10000));
    ASSERT_TRUE(pumpUntil([&] { return readFile(log).contains(restoredThree); }, 30.0))
        << readFile(log).toStdString();
    // The start saves what it restored (in the current format) right after
    // reading it; that save is what the failed one must leave alone.
    pumpUntil([&] { return readFile(lastRun).toStdString() != written; }, 5.0);
    // Read after the application's own save and before the disk is filled; this is the state that
    // has to survive.
    const std::string saved = readFile(lastRun).toStdString();
    // Filled while the application runs, so that the start succeeds and the save at the end is the
    // one that fails.
    ASSERT_TRUE(disk.fill());
    app.terminate(); // SIGTERM
    // The failed save must not keep the application from ending.
    ASSERT_TRUE(app.waitForFinished(20000));
    EXPECT_EQ(readFile(lastRun).toStdString(), saved) << "the failed save changed the last run";

    // Room again: the next start reads the three routes and saves them back.
    ASSERT_TRUE(QFile::remove(data + QStringLiteral("/.filler")));
    // The first run logged the same line, so the old log has to go before the second run is
    // checked against it.
    ASSERT_TRUE(QFile::remove(log));
    // The same QProcess can be started again once it has finished, and it keeps the environment
    // set above.
    app.start(executable, {});
    ASSERT_TRUE(app.waitForStarted(10000));
    EXPECT_TRUE(pumpUntil([&] { return readFile(log).contains(restoredThree); }, 30.0))
        << readFile(log).toStdString();
    app.terminate();
    ASSERT_TRUE(app.waitForFinished(20000));
    // Parsed and counted, since the application may lay out the file differently from the text
    // written above.
    const QJsonArray after = QJsonDocument::fromJson(readFile(lastRun).toUtf8()).array();
    EXPECT_EQ(after.size(), 3) << readFile(lastRun).toStdString();
}

TEST_F(AppShellTest, TerminationSignalQuitsThroughTheEventLoop) {
    int received = 0;
    // The callback refers to a local counter, so the default handlers have to be back before the
    // test returns.
    InstallTerminationSignalHandlers([&] { ++received; });
    ::raise(SIGTERM);
    // A signal handler may do very little, so the callback is left to the event loop and has not
    // run yet.
    EXPECT_EQ(received, 0) << "the handler only wakes the event loop";
    EXPECT_TRUE(pumpUntil([&] { return received == 1; }, 5.0));
    ::raise(SIGINT);
    // The second signal shows that the handler stays in place after the first and that SIGINT
    // takes the same way.
    EXPECT_TRUE(pumpUntil([&] { return received == 2; }, 5.0));
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGINT, SIG_DFL);
}

TEST_F(AppShellTest, NoticesWindowHasOneVerticalScroller) {
    appDefaults_.setInteger(1, kConsent);
    QTemporaryDir resources;
    qputenv("KP_RESOURCE_DIR", resources.path().toUtf8());
    QFile notices(resources.filePath(QStringLiteral("ThirdPartyNotices.txt")));
    ASSERT_TRUE(notices.open(QIODevice::WriteOnly));
    // Far more lines than the window can show, so a vertical scroll bar is needed.
    for (int i = 0; i < 400; ++i) {
        notices.write("A long notice line that needs scrolling\n");
    }
    notices.close();
    AppDelegate& app = launch();
    app.showThirdPartyLicenses();
    QWidget* window = app.thirdPartyWindow();
    ASSERT_NE(window, nullptr);
    // Lets the layout settle, as the visibility of the scroll bars depends on the final size.
    QCoreApplication::processEvents();
    int vertical = 0, horizontal = 0;
    for (const QScrollBar* bar : window->findChildren<QScrollBar*>()) {
        // A QTextEdit owns scroll bars for both directions even when they are not shown, so only
        // visible ones count.
        if (bar->isVisible()) {
            // The conditional picks the counter itself, and the increment applies to the one
            // chosen.
            ++(bar->orientation() == Qt::Vertical ? vertical : horizontal);
        }
    }
    // A second vertical bar would mean that the text sits inside another scrolling area.
    EXPECT_EQ(vertical, 1);
    EXPECT_EQ(horizontal, 0);
    // The text fills the window.
    const auto* text = window->findChild<QTextEdit*>();
    EXPECT_EQ(text->size(), window->size());
    qunsetenv("KP_RESOURCE_DIR");
}

} // namespace
