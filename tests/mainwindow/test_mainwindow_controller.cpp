// The main window controller over simulated devices: the first start and
// what it restores, the last run's files, the preset flows with their
// sheets, the status line, the generator strip, the frozen headers and the
// background.

#include "controller_test_support.h"

#include "Appearance.h"
#include "DiagnosticsWindowController.h"
#include "DispatchQueue.h"
#include "KPLog.h"
#include "LayoutChecks.h"
#include "Localizer.h"
#include "MainViewController.h"
#include "MatrixHeaderViews.h"
#include "MatrixView.h"
#include "MeterPanelView.h"
#include "MicrophoneAuthorization.h"
#include "NotificationCenter.h"
#include "PresetManagerController.h"
#include "PresetStore.h"
#include "ResourceMonitor.h"
#include "WidgetTestSupport.h"
#include "kp_scripted_provider.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QTableWidget>

#include <cmath>
#include <deque>

namespace {

// Answers the sheets in order and keeps what they showed.
class ScriptedPrompter final : public MainWindowPrompter {
  public:
    // The index of the pressed button and the text in the field. Button 0 is the confirming one in
    // the flows below and button 1 is Cancel.
    struct Answer {
        int button = 0;
        QString text;
    };
    // Taken from the front, one for each alert. Once the queue is empty, an alert gets a default
    // Answer, which is button 0 with an empty text.
    std::deque<Answer> answers;
    std::vector<SheetRequest> shown;
    // One entry for each save panel; nullopt, or an empty queue, stands for a cancelled panel.
    std::deque<std::optional<QString>> savePaths;
    std::vector<std::pair<QString, QString>> savePanels; // directory, file name
    // While true, an alert stays open: its completion goes into held, and the test calls it later
    // to press a button.
    bool hold = false;
    std::vector<AlertCompletion> held;

    // Runs the completion before it returns unless hold is set, so a flow of several sheets has
    // come to its end when the action that began it returns. The request is stored first, which
    // keeps the order in shown right even when the completion opens the next sheet.
    void presentAlert(QWidget*, const SheetRequest& alert, AlertCompletion completion) override {
        shown.push_back(alert);
        if (hold) {
            held.push_back(std::move(completion)); // open until the test answers
            return;
        }
        Answer answer;
        if (!answers.empty()) {
            answer = answers.front();
            answers.pop_front();
        }
        completion(answer.button, answer.text);
    }
    // Notes where the panel would open and answers within the call, like presentAlert, but pays no
    // heed to hold.
    void presentSavePanel(QWidget*, const QString& directory, const QString& fileName,
                          SavePanelCompletion completion) override {
        savePanels.emplace_back(directory, fileName);
        std::optional<QString> path;
        if (!savePaths.empty()) {
            path = savePaths.front();
            savePaths.pop_front();
        }
        completion(path);
    }
};

// Two samples a second apart: 12.5 % of two cores for the application,
// a quarter of the machine busy, 50 MB resident, 6 of 8 GB in use.
class FixedSamples final : public ResourceSampleSource {
  public:
    // Each reading moves the clock on by one second, and the counters below are multiples of the
    // same number. As long as a round reads the clock once, the difference between two
    // neighbouring rounds is the same.
    double now() override { return ++calls_; }
    std::optional<QByteArray> procStat() override {
        // The first number is user time and the fourth is idle time. From one round to the next
        // they grow by 25 and 75, so 25 of 100 ticks are busy, which is 25 %.
        const uint64_t n = uint64_t(calls_);
        return QByteArray("cpu  ") + QByteArray::number(n * 25) + " 0 0 " +
               QByteArray::number(n * 75) + " 0 0 0 0\n";
    }
    std::optional<QByteArray> procMeminfo() override {
        // 8388608 kB are 8 GB and 2097152 kB are 2 GB, so 8 - 2 = 6 GB count as in use.
        return QByteArray("MemTotal: 8388608 kB\nMemAvailable: 2097152 kB\n");
    }
    // 51200 / 1024 gives the 50 MB of the status line.
    std::optional<QByteArray> procSelfStatus() override { return QByteArray("VmRSS: 51200 kB\n"); }
    // A quarter of a second more for each second is 25 % of one processor, or 12.5 % when divided
    // by the two reported below.
    std::optional<uint64_t> processCPUMicros() override { return uint64_t(calls_) * 250000; }
    unsigned processorCount() override { return 2; }
    // The 8.0 GB in the status line cannot come from this zero; they come from MemTotal above.
    uint64_t physicalMemoryBytes() override { return 0; }

  private:
    int calls_ = 0;
};

// One saved route as an array: sink name, sink channel, source name, source channel, then 0 and
// 1.0. The sink comes first here, whereas setRoute takes the source first; swapping them would
// name devices that lack the needed side.
QJsonArray route(const char* sink, int sinkCh, const char* source, int sourceCh) {
    return QJsonArray{QString::fromUtf8(sink), sinkCh, QString::fromUtf8(source), sourceCh, 0, 1.0};
}

// A file that cannot be opened gives a null document, whose array() and object() are empty, so the
// caller's comparison fails and nothing crashes.
QJsonDocument readJson(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QJsonDocument::fromJson(file.readAll());
}

// Fixture for the whole main window. The window controller makes the engine controller here, and
// ctl_ is taken from it, so a test calls makeWindow or runningWindow before it uses ctl_. Files of
// the last run are written before that call when the start is to find them.
class MainWindowTest : public ControllerTest {
  protected:
    MainWindowTest() { widgetTestApplication(); }

    void SetUp() override {
        ControllerTest::SetUp();
        Localizer::shared().applyCode(QStringLiteral("en"), false);
        // Every test starts without a last run and without presets.
        for (const QString& path : {PresetStore::lastRoutesPath(), PresetStore::settingsPath(),
                                    PresetStore::deviceNamesPath()}) {
            // The files are cleared before a test and not after it, so whatever an earlier test
            // left does no harm. Removing a file that is not there just returns false.
            QFile::remove(path);
        }
        QDir(PresetStore::presetsDirectory()).removeRecursively();
        // One device with outputs alone, one with a single input, and one with both sides. The
        // last is listed among the sources and the sinks, so a filter can turn off one side of it.
        install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 1, 0),
                 simDevice("multi-1", "Studio Interface", 4, 4)});
    }

    void TearDown() override {
        // The window controller goes before the base class takes down what lies beneath it; the
        // observer object follows while the counter it adds to still exists.
        vc_.reset();
        presetsObserver_.reset();
        ControllerTest::TearDown();
    }

    // Counts the presets-changed notifications from now to the test's end.
    int& countPresetsChanged() {
        // The counter is returned by reference, so a caller sees later notifications without
        // asking again. The object passed to addObserver is kept in the fixture, because the
        // counting has to outlast this call.
        presetsObserver_ = std::make_unique<QObject>();
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(ZorvanePresetsChangedNotification), presetsObserver_.get(),
            [this](const Notification&) { ++presetsChanged_; });
        return presetsChanged_;
    }

    // Builds the window controller with its surroundings replaced: settings, capture, microphone,
    // sheets and resource samples. The engine does not start here but when the view first appears,
    // so a test can look at the stopped state. starter_ is copied during this call and has to be
    // set before it; left empty, it leaves the start to the controller.
    MainViewController&
    makeWindow(MicrophoneAuthorizationStatus status = MicrophoneAuthorizationStatus::Authorized) {
        microphone_ = std::make_shared<FakeMicrophoneAuthorization>(status);
        MainViewController::Dependencies deps;
        deps.engine.defaults = defaults_;
        deps.engine.captureProvider = std::make_shared<sc::ScriptedProvider>();
        deps.microphone = microphone_;
        deps.prompter = prompter_;
        deps.makeResourceMonitor = [] {
            // Each monitor gets samples of its own, whose count begins at zero.
            return std::make_unique<ResourceMonitor>(std::make_unique<FixedSamples>());
        };
        deps.startEngine = starter_;
        vc_ = std::make_unique<MainViewController>(deps);
        ctl_ = vc_->sharedEngine();
        return *vc_;
    }

    // A window whose engine runs, shown once, after the start's completion.
    MainViewController& runningWindow() {
        // Showing the view starts the engine, and the devices-changed notification tells that the
        // start's completion has run. The observer is added before show(), so that the
        // notification cannot be missed.
        MainViewController& vc = makeWindow();
        int started = 0;
        // Declared after the counter and therefore destroyed before it, since the observer writes
        // to that counter.
        QObject context;
        NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(ZorvaneDevicesChangedNotification), &context,
            [&](const Notification&) { ++started; });
        vc.view()->resize(1500, 900);
        vc.view()->show();
        EXPECT_TRUE(pumpUntil([&] { return started > 0; }));
        EXPECT_TRUE(ctl_->running());
        return vc;
    }

    // Restores are counted by the log line that tells how many routes were read. Its wording is
    // Chinese whatever the interface language is, so a change to that message has to be made here
    // as well.
    int restoreCount() const {
        return int(recentLog().count(QStringLiteral("启动恢复路由：读取")));
    }

    std::shared_ptr<ScriptedPrompter> prompter_ = std::make_shared<ScriptedPrompter>();
    std::shared_ptr<FakeMicrophoneAuthorization> microphone_;
    std::function<void(EngineController&, std::function<void(bool)>)> starter_;
    std::unique_ptr<MainViewController> vc_;
    std::unique_ptr<QObject> presetsObserver_;
    int presetsChanged_ = 0;
};

// ---- First start and restore ----------------------------------------------------------

TEST_F(MainWindowTest, FirstAppearanceStartsTheEngineOnceWhateverTheMicrophoneSays) {
    using S = MicrophoneAuthorizationStatus;
    // All four permission states have to lead to a running engine; they differ in whether the user
    // is asked first.
    for (const S status : {S::NotDetermined, S::Restricted, S::Denied, S::Authorized}) {
        SCOPED_TRACE(int(status));
        // A fresh mark for each status, so the count of restores below belongs to this turn alone.
        markLog();
        MainViewController& vc = makeWindow(status);
        // The view is built but not shown, so its appearance is reported by hand in the next
        // lines.
        vc.view();
        vc.viewDidAppear();
        vc.viewDidAppear(); // a second appearance starts nothing
        ASSERT_TRUE(pumpUntil([&] { return restoreCount() > 0; }));
        // Leaves time for a second restore to turn up, should the repeated appearance have queued
        // one; then a late appearance is tried as well.
        pumpFor(0.1);
        vc.viewDidAppear();
        pumpFor(0.05);
        EXPECT_EQ(restoreCount(), 1);
        // Only an undetermined status asks, and the engine starts after the answer.
        EXPECT_EQ(microphone_->requestCount(), status == S::NotDetermined ? 1 : 0);
        // The engine must have stopped once the window controller is gone.
        vc_.reset();
        EXPECT_FALSE(ctl_->running());
    }
}

TEST_F(MainWindowTest, SuccessfulStartRestoresNamesFilterAndRoutes) {
    // Routes, names and filter are all on disk before the window is made, because the start reads
    // them.
    PresetStore::saveRoutes(QJsonArray{route("Speakers", 0, "Mic", 0)},
                            PresetStore::lastRoutesPath());
    PresetStore::saveDeviceNames(QJsonObject{{"Speakers", "Desk"}});
    PresetStore::saveFilter(DeviceFilter{{"disabledSources", QJsonArray{"Studio Interface"}},
                                         {"disabledSinks", QJsonArray{}}});
    int devicesChanged = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), &context,
        [&](const Notification&) { ++devicesChanged; });

    runningWindow();
    // The device is still found as "Speakers" after the restored name "Desk" is in force: the
    // given name is kept beside the device's own and does not replace it. The route above relies
    // on this, since it names the device by its own name.
    EXPECT_EQ(ctl_->sinkNames().value(sinkDevice("Speakers")), QStringLiteral("Desk"));
    EXPECT_TRUE(ctl_->disabledSourceDeviceNames().contains(QStringLiteral("Studio Interface")));
    EXPECT_FALSE(ctl_->disabledSourceDeviceNames().contains(QStringLiteral("Mic")));
    const auto* inputs = ctl_->sinkChannelInputs(sinkDevice("Speakers"), 0);
    ASSERT_NE(inputs, nullptr);
    // Exactly one input: a route restored twice would show here.
    ASSERT_EQ(inputs->size(), 1u);
    EXPECT_EQ(inputs->front().srcDev, sourceDevice("Mic"));
    EXPECT_GE(devicesChanged, 1);
    EXPECT_TRUE(recentLog().contains(QStringLiteral("启动恢复路由：读取 1 条")));
}

TEST_F(MainWindowTest, RoutesWaitingForAnAbsentDeviceStayInTheLastRunFile) {
    PresetStore::saveRoutes(
        QJsonArray{route("Speakers", 0, "Mic", 0), route("Headset", 1, "Mic", 0)},
        PresetStore::lastRoutesPath());
    // Two launches in a row, because the waiting route has to survive being read and saved again
    // each time. A version that saved just the connected routes would pass the first start and
    // lose the route in the file.
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        runningWindow();
        // Of the two saved routes one is connected and one waits for the Headset, while the file
        // keeps both.
        EXPECT_EQ(ctl_->pendingRouteCount(), 1);
        EXPECT_EQ(readJson(PresetStore::lastRoutesPath()).array().size(), 2);
        vc_.reset();
    }
    runningWindow();
    ctl_->performRestart(); // a restart carries them as well
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    EXPECT_EQ(ctl_->pendingRouteCount(), 1);
    EXPECT_EQ(readJson(PresetStore::lastRoutesPath()).array().size(), 2);

    // When the Headset appears, its waiting route is connected: the pending count falls from 1 to
    // 0, channel 1 has one input, and the file still holds two routes, neither lost nor doubled.
    backend_->plug(simDevice("hs", "Headset", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->pendingRouteCount() == 0; }));
    ASSERT_NE(ctl_->sinkChannelInputs(sinkDevice("Headset"), 1), nullptr);
    EXPECT_EQ(ctl_->sinkChannelInputs(sinkDevice("Headset"), 1)->size(), 1u);
    EXPECT_EQ(readJson(PresetStore::lastRoutesPath()).array().size(), 2);
}

TEST_F(MainWindowTest, StartWithoutLastRunReportsNoRoutesButAppliesTheFilter) {
    // The 7 is no device name; it has to be passed over while "Speakers" beside it still takes
    // effect.
    PresetStore::saveFilter(DeviceFilter{{"disabledSinks", QJsonArray{"Speakers", 7}}});
    runningWindow();
    EXPECT_TRUE(recentLog().contains(QStringLiteral("启动恢复路由：读取 0 条")));
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty());
    EXPECT_EQ(ctl_->disabledSinkDeviceNames(), QStringList{QStringLiteral("Speakers")});
}

TEST_F(MainWindowTest, FailedStartRestoresNothingButStillRefreshesAndNotifies) {
    PresetStore::saveRoutes(QJsonArray{route("Speakers", 0, "Mic", 0)},
                            PresetStore::lastRoutesPath());
    PresetStore::saveFilter(DeviceFilter{{"disabledSinks", QJsonArray{"Speakers"}}});
    // The failure is reported through the main queue, so it arrives after startEngine has returned
    // and not within the call.
    starter_ = [](EngineController&, std::function<void(bool)> completion) {
        DispatchQueue::main().async([completion] { completion(false); });
    };
    bool notified = false;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), &context,
        [&](const Notification&) { notified = true; });
    MainViewController& vc = makeWindow();
    vc.view();
    vc.viewDidAppear();
    // The notification shows that the failed start has been dealt with. Before it, a restore count
    // of zero would prove nothing.
    ASSERT_TRUE(pumpUntil([&] { return notified; }));
    EXPECT_EQ(restoreCount(), 0);
    // The saved filter names the Speakers, so an empty list shows that it was not applied.
    EXPECT_TRUE(ctl_->disabledSinkDeviceNames().isEmpty());
    EXPECT_EQ(vc.sampleRateLabel()->text(), QStringLiteral("48.0 kHz")); // views refreshed
}

// ---- Last run's files ------------------------------------------------------------------

TEST_F(MainWindowTest, RouteFilterAndNameChangesWriteTheLastRunFiles) {
    MainViewController& vc = runningWindow();
    const int mic = sourceEndpoint(sourceDevice("Mic"));
    ctl_->setRoute(mic, sinkEndpoint(sinkDevice("Speakers")));
    // The file is read right after setRoute with no pumping in between, so the write has to happen
    // within the call.
    const QJsonArray routes = readJson(PresetStore::lastRoutesPath()).array();
    ASSERT_EQ(routes.size(), 1);
    EXPECT_EQ(routes[0].toArray()[2].toString(), QStringLiteral("Mic"));

    // A checkbox click in a panel: the filter goes to settings.json.
    ctl_->setSinkDevice(sinkDevice("Studio Interface"), false);
    // onFilterChanged() returns the callback that the panel holds, and the second pair of
    // parentheses calls it.
    vc.sinkMeter()->onFilterChanged()();
    EXPECT_EQ(readJson(PresetStore::settingsPath()).object()["disabledSinks"].toArray(),
              QJsonArray{"Studio Interface"});

    // A rename in a panel: names.json, and the headers and panels follow.
    vc.sourceMeter()->onRenameDevice()(sourceDevice("Mic"), QStringLiteral("Vocal Mic"));
    // The file is keyed by the device's own name, with the given name as the value: "Mic" leads to
    // "Vocal Mic". Lookups by "Mic" therefore go on working after the rename.
    EXPECT_EQ(readJson(PresetStore::deviceNamesPath()).object()["Mic"].toString(),
              QStringLiteral("Vocal Mic"));
    EXPECT_EQ(ctl_->sourceNames().value(sourceDevice("Mic")), QStringLiteral("Vocal Mic"));
}

TEST_F(MainWindowTest, NothingButTheFilterIsWrittenWhileTheEngineIsStopped) {
    MainViewController& vc = makeWindow();
    vc.view();
    // An answer is ready, so a name prompt opened by mistake would save a preset called "Late",
    // and the checks below would find it.
    prompter_->answers = {{0, QStringLiteral("Late")}};
    vc.saveState();
    vc.savePresetAsNew();
    vc.savePresetAsFile();
    EXPECT_FALSE(QFile::exists(PresetStore::lastRoutesPath()));
    EXPECT_FALSE(QFile::exists(PresetStore::deviceNamesPath()));
    EXPECT_TRUE(prompter_->shown.empty());
    EXPECT_TRUE(prompter_->savePanels.empty());
    EXPECT_TRUE(PresetStore::presetNames().isEmpty());
    vc.saveFilterToSettings();
    EXPECT_TRUE(QFile::exists(PresetStore::settingsPath()));
}

// ---- Presets ---------------------------------------------------------------------------

TEST_F(MainWindowTest, SavePromptRefusesEmptyAndBadNamesAndAsksBeforeOverwriting) {
    MainViewController& vc = runningWindow();
    int& presetsChanged = countPresetsChanged();

    struct Case {
        QString typed;
        QString sheet; // the second sheet's message, empty when none
    };
    // The first name is empty once trimmed and gets a message of its own. The others hold a slash,
    // a colon, a leading dot or a control character and share the bad-name message.
    const Case refused[] = {
        {QStringLiteral("   \n"), loc(QStringLiteral("preset.emptyName"))},
        {QStringLiteral("a/b"), loc(QStringLiteral("preset.badNameTitle"))},
        {QStringLiteral("x:"), loc(QStringLiteral("preset.badNameTitle"))},
        {QStringLiteral(".hidden"), loc(QStringLiteral("preset.badNameTitle"))},
        {QStringLiteral("tab\there"), loc(QStringLiteral("preset.badNameTitle"))},
        {QStringLiteral("bell\a"), loc(QStringLiteral("preset.badNameTitle"))}};
    for (const Case& c : refused) {
        prompter_->shown.clear();
        prompter_->answers = {{0, c.typed}};
        vc.savePresetAsNew();
        // The name prompt and the refusal make two sheets. The queue held one answer, so the
        // refusal is closed by the default one, and the flow ends there without asking for a name
        // again.
        ASSERT_EQ(prompter_->shown.size(), 2u) << c.typed.toStdString();
        EXPECT_EQ(prompter_->shown[0].message, loc(QStringLiteral("menu.preset.save")));
        EXPECT_TRUE(prompter_->shown[0].hasField);
        EXPECT_EQ(prompter_->shown[1].message, c.sheet);
    }
    EXPECT_TRUE(PresetStore::presetNames().isEmpty());
    EXPECT_EQ(presetsChanged, 0);

    // A new name is saved at once, trimmed.
    ctl_->setRoute(sourceEndpoint(sourceDevice("Mic")), sinkEndpoint(sinkDevice("Speakers")));
    prompter_->shown.clear();
    prompter_->answers = {{0, QStringLiteral("  Live  ")}};
    vc.savePresetAsNew();
    EXPECT_EQ(prompter_->shown.size(), 1u);
    EXPECT_EQ(PresetStore::presetNames(), QStringList{QStringLiteral("Live")});
    EXPECT_EQ(presetsChanged, 1);

    // The same name asks first; Cancel keeps the old file.
    ctl_->importRoutes({});
    prompter_->shown.clear();
    // The first answer types the name and the second is Cancel on the question whether to
    // overwrite.
    prompter_->answers = {{0, QStringLiteral("Live")}, {1, {}}};
    vc.savePresetAsNew();
    ASSERT_EQ(prompter_->shown.size(), 2u);
    EXPECT_EQ(prompter_->shown[1].message, loc(QStringLiteral("preset.overwriteTitle")));
    EXPECT_EQ(prompter_->shown[1].informativeText,
              QStringLiteral("Preset “Live” already exists. Overwrite it?"));
    const auto kept = PresetStore::loadPresetFromFile(PresetStore::presetPathForName("Live"));
    ASSERT_TRUE(kept);
    EXPECT_EQ((*kept)["routes"].toArray().size(), 1);

    // Save overwrites.
    prompter_->answers = {{0, QStringLiteral("Live")}, {0, {}}};
    vc.savePresetAsNew();
    const auto replaced = PresetStore::loadPresetFromFile(PresetStore::presetPathForName("Live"));
    EXPECT_TRUE((*replaced)["routes"].toArray().isEmpty());
    // Two notifications in all: one for the first save and one for the overwrite. The refused
    // names and the cancelled overwrite posted none.
    EXPECT_EQ(presetsChanged, 2);

    // Cancel at the name prompt ends the flow.
    prompter_->shown.clear();
    prompter_->answers = {{1, QStringLiteral("Other")}};
    vc.savePresetAsNew();
    EXPECT_EQ(prompter_->shown.size(), 1u);
    EXPECT_EQ(PresetStore::presetNames().size(), 1);
}

TEST_F(MainWindowTest, AFailedPresetSaveIsToldAndPostsNothing) {
    MainViewController& vc = runningWindow();
    int& presetsChanged = countPresetsChanged();

    // A name longer than a file name may be.
    const QString tooLong(300, QLatin1Char('n'));
    prompter_->shown.clear();
    prompter_->answers = {{0, tooLong}};
    vc.savePresetAsNew();
    ASSERT_EQ(prompter_->shown.size(), 2u);
    EXPECT_EQ(prompter_->shown[1].message, loc(QStringLiteral("preset.saveFailed")));
    EXPECT_TRUE(prompter_->shown[1].informativeText.contains(tooLong));
    EXPECT_EQ(presetsChanged, 0);
    EXPECT_TRUE(PresetStore::presetNames().isEmpty());

    // A file that cannot be written (its folder is missing) as well.
    prompter_->shown.clear();
    prompter_->savePaths = {dir_.filePath(QStringLiteral("missing/preset.json"))};
    vc.savePresetAsFile();
    // The panel itself is recorded in savePanels and not in shown, so the one alert here is the
    // message about the failure.
    ASSERT_EQ(prompter_->shown.size(), 1u);
    EXPECT_EQ(prompter_->shown[0].message, loc(QStringLiteral("preset.saveFailed")));
    EXPECT_EQ(presetsChanged, 0);
}

TEST_F(MainWindowTest, SaveAsFileWritesTheWholePresetWithoutNotifying) {
    MainViewController& vc = runningWindow();
    ctl_->setRoute(sourceEndpoint(sourceDevice("Mic")), sinkEndpoint(sinkDevice("Speakers")));
    ctl_->setSinkDevice(sinkDevice("Studio Interface"), false);
    int& presetsChanged = countPresetsChanged();

    const QString path = dir_.filePath(QStringLiteral("exported.json"));
    // Two panels will be opened: the first gets a path, the second is cancelled.
    prompter_->savePaths = {path, std::nullopt};
    vc.savePresetAsFile();
    ASSERT_EQ(prompter_->savePanels.size(), 1u);
    EXPECT_EQ(prompter_->savePanels[0].first, PresetStore::presetsDirectory());
    // The proposed file name is Chinese under the English interface as well.
    EXPECT_EQ(prompter_->savePanels[0].second, QStringLiteral("预设.json"));
    const QJsonObject preset = readJson(path).object();
    EXPECT_EQ(preset["routes"].toArray().size(), 1);
    EXPECT_EQ(preset["filter"].toObject()["disabledSinks"].toArray(),
              QJsonArray{"Studio Interface"});
    EXPECT_TRUE(preset["appCapture"].isArray());
    // The file lies outside the presets directory, so the list of presets has not changed and
    // nobody needs to be told.
    EXPECT_EQ(presetsChanged, 0);

    // The first export is removed, so that a cancelled panel which still wrote would be noticed.
    QFile::remove(path);
    vc.savePresetAsFile(); // cancelled
    EXPECT_FALSE(QFile::exists(path));
}

TEST_F(MainWindowTest, LoadingAPresetAppliesFilterCapturedAppsAndRoutes) {
    MainViewController& vc = runningWindow();
    const QJsonArray routes{route("Speakers", 1, "Mic", 0)};
    PresetStore::savePresetWithRoutes(
        routes, DeviceFilter{{"disabledSources", QJsonArray{"Studio Interface"}}},
        QStringList{QStringLiteral("com.example.player")}, PresetStore::presetPathForName("Full"));
    // nullopt for the filter and the applications means that the preset says nothing about them,
    // which is not the same as an empty list. The empty route array, on the other hand, is a
    // statement: loading it removes the current routes.
    PresetStore::savePresetWithRoutes(QJsonArray{}, std::nullopt, std::nullopt,
                                      PresetStore::presetPathForName("RoutesOnly"));

    vc.loadPresetNamed(QStringLiteral("Full"));
    EXPECT_TRUE(ctl_->disabledSourceDeviceNames().contains(QStringLiteral("Studio Interface")));
    // The preset's filter has no entry for sinks, and that leaves no sink disabled.
    EXPECT_TRUE(ctl_->disabledSinkDeviceNames().isEmpty());
    EXPECT_EQ(ctl_->appCaptureEnabledBundleIds(),
              QStringList{QStringLiteral("com.example.player")});
    ASSERT_EQ(ctl_->exportRoutes().size(), 1);
    // Loading also writes the last run's files, so the next start would restore what the preset
    // has set.
    EXPECT_TRUE(readJson(PresetStore::settingsPath())
                    .object()["disabledSources"]
                    .toArray()
                    .contains(QJsonValue("Studio Interface")));
    EXPECT_EQ(readJson(PresetStore::lastRoutesPath()).array().size(), 1);

    // Only routes: the filter and the captured applications stay.
    vc.loadPresetNamed(QStringLiteral("RoutesOnly"));
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty());
    EXPECT_TRUE(ctl_->disabledSourceDeviceNames().contains(QStringLiteral("Studio Interface")));
    EXPECT_EQ(ctl_->appCaptureEnabledBundleIds(),
              QStringList{QStringLiteral("com.example.player")});

    // Unknown or empty names load nothing.
    vc.loadPresetNamed(QStringLiteral("Missing"));
    // The empty name stands for a menu item without a preset behind it; like the unknown one, it
    // must leave the filter as it is.
    vc.loadPresetNamed(QString());
    EXPECT_TRUE(ctl_->disabledSourceDeviceNames().contains(QStringLiteral("Studio Interface")));
}

TEST_F(MainWindowTest, AuxiliaryWindowsAreMadeOnceAndRenewedOnALanguageChange) {
    MainViewController& vc = runningWindow();
    vc.showDiagnosticWindow();
    ASSERT_NE(vc.diagnostics(), nullptr);
    // Kept to show below that a language change gives the same object new texts instead of making
    // another.
    DiagnosticsWindowController* diagnostics = vc.diagnostics();
    EXPECT_EQ(diagnostics->window()->windowTitle(), QStringLiteral("Audio Diagnostics"));
    PresetStore::savePresetWithRoutes(QJsonArray{}, std::nullopt, std::nullopt,
                                      PresetStore::presetPathForName("One"));
    vc.showPresetManager();
    ASSERT_NE(vc.presetWindow(), nullptr);
    QWidget* window = vc.presetWindow();
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Preset Manager"));
    EXPECT_EQ(window->size(), vc.presetManager()->size()); // 440 x 340, or wider for its titles
    EXPECT_EQ(vc.presetManager()->names(), QStringList{QStringLiteral("One")});
    // A second call has to bring back the window that is already there.
    vc.showPresetManager();
    EXPECT_EQ(vc.presetWindow(), window);

    Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    // The shared language is switched first and the controller is told afterwards, since it reads
    // its texts anew during this call.
    vc.languageChanged();
    EXPECT_EQ(vc.presetWindow(), window);
    EXPECT_EQ(window->windowTitle(), loc(QStringLiteral("preset.manageTitle")));
    EXPECT_EQ(vc.diagnostics(), diagnostics);
    EXPECT_EQ(diagnostics->window()->windowTitle(), QStringLiteral("音频诊断"));
    EXPECT_EQ(vc.sourceHeaderLabel()->text(), QStringLiteral("输入设备"));
    EXPECT_EQ(vc.genTypePopup()->itemText(0), loc(QStringLiteral("generator.pink")));
    Localizer::shared().applyCode(QStringLiteral("en"), false);

    // The renewed manager still loads through this controller.
    PresetStore::savePresetWithRoutes(QJsonArray{route("Speakers", 0, "Mic", 0)}, std::nullopt,
                                      std::nullopt, PresetStore::presetPathForName("One"));
    // The callback passes just the name, so the load reads the file as it is now, with the one
    // route saved a moment ago. It also shows that the manager made after the language change was
    // given its callbacks again.
    vc.presetManager()->onLoadPreset()(QStringLiteral("One"));
    EXPECT_EQ(ctl_->exportRoutes().size(), 1);
}

TEST_F(MainWindowTest, ALanguageChangeKeepsAnOpenPresetSheetsActionAndRenewsTheManagerAfter) {
    MainViewController& vc = runningWindow();
    for (const char* name : {"One", "Two"}) {
        ASSERT_TRUE(PresetStore::savePresetWithRoutes({}, std::nullopt, std::nullopt,
                                                      PresetStore::presetPathForName(name)));
    }
    Localizer::shared().applyCode(QStringLiteral("en"), false);
    vc.showPresetManager();
    // A QPointer turns null when its object is deleted, which is how the test sees the manager
    // being renewed. A plain pointer would be left dangling.
    const QPointer<PresetManagerController> old = vc.presetManager();
    old->table()->selectRow(0);
    // From here on sheets stay open, so the language can change while the confirmation waits for
    // its answer.
    prompter_->hold = true;
    old->deleteClicked(); // the confirmation stays open
    ASSERT_EQ(prompter_->held.size(), 1u);

    Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    vc.languageChanged();
    EXPECT_EQ(vc.presetManager(), old.data()) << "not while its sheet is open";
    // The window takes its new title at once, although the manager inside it has to wait: deleting
    // that now would take away the object that the open sheet reports to.
    EXPECT_EQ(vc.presetWindow()->windowTitle(), loc(QStringLiteral("preset.manageTitle")));

    // The confirmed action is carried out, then the manager is renewed.
    prompter_->held[0](0, {});
    // The file has to be gone as soon as the answer returns, whereas the old manager may need some
    // pumping before it goes. The list of the new manager then shows the preset that is left.
    EXPECT_FALSE(QFile::exists(PresetStore::presetPathForName("One")));
    ASSERT_TRUE(pumpUntil([&] { return old.isNull(); }));
    ASSERT_NE(vc.presetManager(), nullptr);
    EXPECT_EQ(vc.presetManager()->names(), QStringList{QStringLiteral("Two")});
    // One button with the Chinese text is enough to show that the manager was built after the
    // switch.
    bool chineseButton = false;
    for (QPushButton* button : vc.presetManager()->findChildren<QPushButton*>()) {
        chineseButton = chineseButton || button->text() == loc(QStringLiteral("preset.load"));
    }
    EXPECT_TRUE(chineseButton);
    Localizer::shared().applyCode(QStringLiteral("en"), false);
}

// ---- Status line and generator strip --------------------------------------------------

TEST_F(MainWindowTest, StatusLineShowsRateBufferLatencyAndResources) {
    MainViewController& vc = runningWindow();
    EXPECT_EQ(vc.clockLabel()->text(), QStringLiteral("Master Clock"));
    EXPECT_EQ(vc.sampleRateLabel()->text(), QStringLiteral("48.0 kHz"));
    EXPECT_EQ(vc.bufferSizeLabel()->text(),
              StringWithFormat("%u frames", ctl_->effectiveBufferFrames()));
    // Processor load is worked out from the difference between two samples, so a single refresh
    // has no rate to show.
    vc.refreshResourceStatus();
    vc.refreshResourceStatus();
    EXPECT_EQ(vc.softwareLabel()->text(), QStringLiteral("App CPU 12.5% · Mem 50 MB"));
    EXPECT_EQ(vc.systemLabel()->text(), QStringLiteral("System CPU 25.0% · Mem 6.0 GB / 8.0 GB"));
    EXPECT_EQ(vc.latencyLabel()->text(),
              StringWithFormat("Latency %.1f ms", ctl_->roundTripLatencyMs()));
    // Left to right, in the order of the line.
    EXPECT_LT(vc.clockLabel()->geometry().right(), vc.sampleRateLabel()->x());
    EXPECT_LT(vc.latencyLabel()->geometry().right(), vc.softwareLabel()->x());
    EXPECT_LT(vc.softwareLabel()->geometry().right(), vc.systemLabel()->x());
}

TEST_F(MainWindowTest, EditsInProgressEndWhenTheDeviceSetChanges) {
    MainViewController& vc = runningWindow();
    MatrixView* matrix = vc.matrixView();
    ASSERT_NE(matrix, nullptr);
    // Keeps the completion of the gain prompt, so that the prompt stays open while the device set
    // changes.
    std::function<void(const GainPromptResponse&)> pending;
    matrix->setGainPromptPresenter(
        [&](QWidget*, const GainPromptRequest&,
            std::function<void(const GainPromptResponse&)> done) { pending = std::move(done); });
    // A single channel has an endpoint while its device is expanded. Toggling a device that is
    // already expanded would collapse it, so the endpoint is looked up first.
    if (sourceEndpoint(sourceDevice("Studio Interface"), 1) < 0) {
        ctl_->toggleSourceDeviceExpanded(sourceDevice("Studio Interface"));
    }
    if (sinkEndpoint(sinkDevice("Speakers"), 0) < 0) {
        ctl_->toggleSinkDeviceExpanded(sinkDevice("Speakers"));
    }
    // Looked up anew at each use, because rows and columns move when a device comes, goes or is
    // expanded.
    const auto studioRow = [&] { return sourceEndpoint(sourceDevice("Studio Interface"), 1); };
    const auto speakersCol = [&] { return sinkEndpoint(sinkDevice("Speakers"), 0); };
    // addSummingInput takes the sink first, the reverse of setRoute. Two inputs on the same column
    // leave one connected after the microphone has gone, and its gain is checked at the end.
    ctl_->addSummingInput(speakersCol(), sourceEndpoint(sourceDevice("Mic"), 0));
    ctl_->addSummingInput(speakersCol(), studioRow());
    matrix->updateContentSize();
    const auto centreOf = [&](int row, int col) {
        return QPointF(matrix->sinkColumnX(col) + 12, matrix->rowY(row) + 12);
    };

    // A prompt on one input and a rename in progress, then the microphone
    // listed before it goes away.
    ASSERT_GE(studioRow(), 0);
    ASSERT_GE(speakersCol(), 0);
    ASSERT_TRUE(ctl_->sinkEndpointIsSumming(speakersCol()));
    // A right press and release on a connected cell ask for its gain; the presenter stores the
    // completion instead of showing a prompt.
    matrix->rightMouseDownAt(centreOf(studioRow(), speakersCol()), 0);
    matrix->rightMouseUpAt(centreOf(studioRow(), speakersCol()));
    ASSERT_TRUE(pending);
    vc.sinkMeter()->beginRenameDevice(sinkDevice("Speakers"));
    ASSERT_NE(vc.sinkMeter()->editField(), nullptr);
    vc.sinkMeter()->editField()->setText(QStringLiteral("Renamed"));

    int changes = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), &context,
        [&](const Notification&) { ++changes; });
    backend_->unplug("mic-1");
    // The notification alone is not enough, because the engine may still be restarting when it
    // comes, and the rows are read below.
    ASSERT_TRUE(pumpUntil([&] { return changes > 0 && !ctl_->isRestarting(); }));

    EXPECT_EQ(vc.sinkMeter()->editField(), nullptr);
    // The typed name goes away with the edit field and is not saved for whichever device is now at
    // that index.
    EXPECT_FALSE(ctl_->sinkNames().contains(QStringLiteral("Renamed")));
    // Confirming the old prompt now reaches nothing, whatever moved into its row.
    pending(GainPromptResponse{true, QStringLiteral("-20")});
    for (int row = 0; row < ctl_->sourceEndpointCount(); ++row) {
        // Had the old prompt still acted on its row, -20 dB would have set a gain of 0.1 there;
        // the connected inputs must all be at 1.0.
        if (ctl_->isConnected(row, speakersCol())) {
            EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(speakersCol(), row), 1.0f) << row;
        }
    }
}

TEST(MainWindowFormat, FormatBytes) {
    // The unit is chosen before the number is rounded: 1048575 is still below 1 MB, and 1048575 /
    // 1024 = 1023.999 is shown as 1024 KB. Bytes, KB and MB are whole numbers, GB has one decimal.
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 B"},        {1023, "1023 B"},       {1024, "1 KB"},           {1048575, "1024 KB"},
        {1048576, "1 MB"}, {1073741824, "1.0 GB"}, {5368709120ull, "5.0 GB"}};
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(MainViewController::formatBytes(bytes), QString::fromUtf8(text)) << bytes;
    }
}

TEST_F(MainWindowTest, GeneratorStripFollowsAndDrivesTheGenerator) {
    MainViewController& vc = runningWindow();
    ctl_->setGeneratorGain(0.0f);
    vc.syncGeneratorUI();
    // A gain of zero has no finite level in decibels, so the strip shows the lower end of its
    // range. The slider counts tenths of a decibel: -600 is -60.0 dB.
    EXPECT_EQ(vc.genGainSlider()->value(), -600);
    EXPECT_EQ(vc.genGainLabel()->text(), QStringLiteral("-60.0 dB"));

    // Typed gains: positive values are negated, below -60 is -60, blanks change nothing.
    const std::pair<const char*, double> typed[] = {{"12", -12}, {"-75", -60}, {" -6.5 ", -6.5}};
    for (const auto& [text, db] : typed) {
        prompter_->answers = {{0, QString::fromUtf8(text)}};
        vc.genGainLabelDoubleClicked();
        // A level of d decibels is a gain of 10^(d/20): -12 gives about 0.251 and -60 gives 0.001.
        EXPECT_NEAR(ctl_->generatorGain(), std::pow(10.0, db / 20.0), 1e-5) << text;
        EXPECT_EQ(vc.genGainLabel()->text(), StringWithFormat("%.1f dB", db)) << text;
    }
    // Text that is not a plain decimal number changes nothing (never full gain).
    for (const char* text : {"abc", "inf", "+inf", "nan", "1e3", "1,5", "-6 dB"}) {
        prompter_->answers = {{0, QString::fromUtf8(text)}};
        vc.genGainLabelDoubleClicked();
        EXPECT_NEAR(ctl_->generatorGain(), std::pow(10.0, -6.5 / 20.0), 1e-5) << text;
        EXPECT_EQ(vc.genGainLabel()->text(), QStringLiteral("-6.5 dB")) << text;
    }
    EXPECT_EQ(prompter_->shown.back().message, loc(QStringLiteral("matrix.gainTitle")));
    // The prompt opens with the current level in its field, without the unit.
    EXPECT_EQ(prompter_->shown.back().fieldText, QStringLiteral("-6.5"));
    const float before = ctl_->generatorGain();
    // The first prompt is confirmed with blanks and the second is cancelled with a valid number in
    // it; neither may change the gain.
    prompter_->answers = {{0, QStringLiteral("   ")}, {1, QStringLiteral("-30")}};
    vc.genGainLabelDoubleClicked();
    vc.genGainLabelDoubleClicked();
    EXPECT_EQ(ctl_->generatorGain(), before);

    // The slider sets the gain in decibels.
    vc.genGainSlider()->setValue(-200);
    EXPECT_NEAR(ctl_->generatorGain(), 0.1, 1e-5);
    EXPECT_EQ(vc.genGainLabel()->text(), QStringLiteral("-20.0 dB"));

    // Noise types disable the frequency; tones enable it.
    for (int type = 0; type < 5; ++type) {
        vc.genTypePopup()->setCurrentIndex(type);
        // QComboBox emits activated() for a choice made by the user and not for setCurrentIndex,
        // so the action is called directly.
        vc.changeGeneratorType();
        EXPECT_EQ(ctl_->generatorType(), type);
        // Types 0 and 1 are noise and have no frequency; types 2 to 4 are tones.
        EXPECT_EQ(vc.genFreqField()->isEnabled(), type >= 2) << type;
        EXPECT_EQ(
            vc.genFreqHz()->palette().color(QPalette::WindowText),
            SystemColor(type >= 2 ? SystemColorName::Label : SystemColorName::DisabledControlText));
    }
    vc.genFreqField()->setText(QStringLiteral("440.4"));
    vc.changeGeneratorFreq();
    // The engine keeps the typed fraction while the field shows whole hertz, so the field cannot
    // be used to read the exact frequency back.
    EXPECT_FLOAT_EQ(ctl_->generatorFrequency(), 440.4f);
    EXPECT_EQ(vc.genFreqField()->text(), QStringLiteral("440"));
    vc.genFreqField()->setText(QStringLiteral("99999"));
    vc.changeGeneratorFreq();
    // 99999 is beyond the range and ends at its upper limit of 20000.
    EXPECT_EQ(vc.genFreqField()->text(), QStringLiteral("20000"));
}

TEST_F(MainWindowTest, TurningTheGeneratorOffAsksWhileItFeedsASink) {
    MainViewController& vc = runningWindow();
    vc.genToggle()->click();
    ASSERT_TRUE(ctl_->generatorEnabled());
    // Turning the generator on asks nothing, and neither would turning it off without routes be
    // covered by the question below, which needs the route made next.
    EXPECT_TRUE(prompter_->shown.empty());
    const int gen = sourceEndpoint(ctl_->generatorSourceDeviceIndex());
    ctl_->setRoute(gen, sinkEndpoint(sinkDevice("Speakers")));
    ASSERT_TRUE(ctl_->generatorHasRoutes());

    prompter_->answers = {{1, {}}};
    vc.genToggle()->click();
    ASSERT_EQ(prompter_->shown.size(), 1u);
    EXPECT_EQ(prompter_->shown[0].message, loc(QStringLiteral("generator.disableConfirm")));
    // The click has already unchecked the box when the question comes, so a cancelled question has
    // to check it again. Otherwise the box would show "off" over a running generator.
    EXPECT_TRUE(vc.genToggle()->isChecked());
    EXPECT_TRUE(ctl_->generatorEnabled());
    EXPECT_TRUE(ctl_->generatorHasRoutes());

    prompter_->answers = {{0, {}}};
    vc.genToggle()->click();
    EXPECT_FALSE(ctl_->generatorEnabled());
    // Confirming removes the generator's routes as well as switching it off, so they do not come
    // back when it is turned on again.
    EXPECT_FALSE(ctl_->generatorHasRoutes());
    vc.syncGeneratorUI();
    EXPECT_FALSE(vc.genToggle()->isChecked());
}

TEST_F(MainWindowTest, MetersAndClipLampsFollowTheEngine) {
    MainViewController& vc = runningWindow();
    vc.refreshMeters();
    EXPECT_FALSE(vc.sourceClipLight()->lit());
    EXPECT_EQ(vc.genMeter()->level(), 0.0f);
    // Clearing is asked for while no lamp is lit, and the lamps and the engine's clip state have
    // to stay off.
    vc.clearAllSinkClipsAction();
    vc.clearAllSourceClipsAction();
    EXPECT_FALSE(vc.sinkClipLight()->lit());
    EXPECT_FALSE(ctl_->hasAnySinkClip());
}

// ---- Layout ----------------------------------------------------------------------------

TEST_F(MainWindowTest, FrozenHeadersFollowTheScrollPosition) {
    MainViewController& vc = runningWindow();
    ctl_->setAllSourcesExpanded(true);
    ctl_->setAllSinksExpanded(true);
    vc.refreshMatrixLayout();
    vc.view()->resize(760, 380); // a grid larger than its visible area
    QScrollArea* scroll = vc.matrixScroll();
    QScrollBar* h = scroll->horizontalScrollBar();
    QScrollBar* v = scroll->verticalScrollBar();
    // Both scroll bars need some travel, or the offsets set below would be cut back to zero.
    ASSERT_GT(h->maximum(), 0);
    ASSERT_GT(v->maximum(), 0);

    const QRect clip = scroll->viewport()->geometry();
    const double headerHeight = vc.matrixView()->headerHeight();
    // The grid's header height may be a fraction, while widgets have whole pixels, so the expected
    // rectangles use the rounded value.
    const int hh = int(std::lround(headerHeight));
    // The three headers tile two edges of the visible area: the corner is 270 wide and as tall as
    // the header, the top one fills the rest of the width, and the left one fills the rest of the
    // height.
    EXPECT_EQ(vc.cornerHeader()->geometry(), QRect(clip.topLeft(), QSize(270, hh)));
    EXPECT_EQ(vc.topHeader()->geometry(), QRect(clip.x() + 270, clip.y(), clip.width() - 270, hh));
    EXPECT_EQ(vc.leftHeader()->geometry(), QRect(clip.x(), clip.y() + hh, 270, clip.height() - hh));
    EXPECT_EQ(vc.topHeader()->headerHeight(), headerHeight);

    h->setValue(30);
    // Scrolling sideways moves the top header alone and scrolling down moves the left one alone,
    // so the names stay beside their rows and columns.
    EXPECT_EQ(vc.topHeader()->scrollOffset(), QPointF(30, 0));
    EXPECT_EQ(vc.leftHeader()->scrollOffset(), QPointF(0, 0));
    v->setValue(20);
    EXPECT_EQ(vc.topHeader()->scrollOffset(), QPointF(30, 0));
    EXPECT_EQ(vc.leftHeader()->scrollOffset(), QPointF(0, 20));
    EXPECT_EQ(vc.cornerHeader()->geometry().topLeft(), clip.topLeft()); // the corner stays
    pumpFor(0.05);
    renderWidget(*vc.view(), QStringLiteral("main_window_scrolled"));

    // A visible area narrower than the header band: widths never go negative.
    vc.view()->resize(600, 300);
    EXPECT_LT(scroll->viewport()->width(), 270);
    // The width left beside the band, clip.width() - 270, would be negative here and is held at
    // zero.
    EXPECT_EQ(vc.topHeader()->width(), 0);
    EXPECT_EQ(vc.leftHeader()->height(), 0);
}

TEST_F(MainWindowTest, SmallGridFillsTheVisibleAreaAndPanelsTakeTheWiderContent) {
    MainViewController& vc = runningWindow();
    QScrollArea* scroll = vc.matrixScroll();
    // The cells need less room than there is, so the grid is stretched to the visible area and
    // neither scroll bar has any travel.
    EXPECT_EQ(vc.matrixView()->size(), scroll->viewport()->size());
    EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(scroll->verticalScrollBar()->maximum(), 0);

    const auto expectedWidth = [&] {
        const double content =
            std::max(vc.sourceMeter()->contentWidth(), vc.sinkMeter()->contentWidth()) + 16;
        // The wider of the two panels decides, within limits: a content of 300 gives 316 and is
        // raised to 360, 400 gives 416, and 600 gives 616 and is cut to 560.
        return std::clamp(content, 360.0, 560.0);
    };
    EXPECT_EQ(vc.panelWidth(), expectedWidth());
    EXPECT_EQ(vc.sourceScroll()->width(), int(vc.panelWidth()));
    EXPECT_EQ(vc.sinkScroll()->width(), int(vc.panelWidth()));
    // QRect::right() is the last pixel inside, x + width - 1, so this means flush with the view's
    // edge. In the next line the + 1 leads to the pixel after the grid, and 20 is the gap before
    // the panels.
    EXPECT_EQ(vc.sourceScroll()->geometry().right(), vc.view()->width() - 1);
    EXPECT_EQ(scroll->geometry().right() + 1 + 20, vc.sourceScroll()->x());
    EXPECT_EQ(vc.sourceScroll()->height(), vc.sinkScroll()->height());

    // A long name widens both panels together, up to 560.
    vc.sinkMeter()->onRenameDevice()(sinkDevice("Speakers"),
                                     QStringLiteral("Speakers in the big rehearsal room"));
    const double before = vc.panelWidth();
    EXPECT_GT(vc.panelWidth(), before - 1);
    EXPECT_EQ(vc.panelWidth(), expectedWidth());
    EXPECT_EQ(vc.sourceScroll()->width(), vc.sinkScroll()->width());
    // The lamp above the panel has to stand over the panel's own column of lamps, so it moves
    // whenever the panel's width does.
    EXPECT_EQ(vc.sourceClipLight()->x(),
              vc.sourceScroll()->x() + int(vc.sourceMeter()->clipLightX()));
    // 200 wide letters need far more than the limit, so the width stops at exactly 560.
    vc.sinkMeter()->onRenameDevice()(sinkDevice("Speakers"), QString(200, QLatin1Char('W')));
    EXPECT_EQ(vc.panelWidth(), 560);
}

TEST_F(MainWindowTest, APluggedDeviceReachesTheGridThePanelsAndTheListeners) {
    MainViewController& vc = runningWindow();
    int devicesChanged = 0;
    QObject context;
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), &context,
        [&](const Notification&) { ++devicesChanged; });
    const double widthBefore = vc.panelWidth();
    const QString name = QStringLiteral("Headset with a rather long product name");
    backend_->plug(simDevice("hs-1", name.toStdString(), 1, 2));
    // Waits for the notification and for the device to be listed, since the checks below need
    // both.
    ASSERT_TRUE(
        pumpUntil([&] { return devicesChanged > 0 && sinkDevice(name.toStdString()) >= 0; }));
    EXPECT_GT(vc.panelWidth(), widthBefore);
    EXPECT_EQ(vc.sourceScroll()->width(), vc.sinkScroll()->width());
    // 270 for the band with the names, 28 for each sink column and 4 at the end. It is a lower
    // bound, because a small grid is stretched to fill its area.
    EXPECT_GE(vc.matrixView()->width(), 270 + 28 * ctl_->sinkEndpointCount() + 4);
    EXPECT_EQ(vc.topHeader()->headerHeight(), vc.matrixView()->headerHeight());
}

TEST_F(MainWindowTest, BackgroundIsGreyInLightAndDark) {
    MainViewController& vc = runningWindow();
    vc.view()->resize(1500, 900);
    struct Case {
        AppearanceName appearance;
        // 0.80 x 255 is 204, and 0.14 x 255 is 35.7, which rounds to 36.
        int grey; // 0.80 and 0.14 of 255
        const char* picture;
    };
    for (const Case& c : {Case{AppearanceName::Aqua, 204, "main_window_light"},
                          Case{AppearanceName::DarkAqua, 36, "main_window_dark"}}) {
        SetApplicationAppearance(c.appearance);
        // The repaint brings the grid's image up to date first, so that needsRender() below is
        // true because of the notification and not from something earlier.
        vc.matrixView()->repaint();
        NotificationCenter::defaultCenter().postNotificationName(
            QString::fromLatin1(ZorvaneAppearanceChangedNotification));
        EXPECT_TRUE(vc.matrixView()->needsRender()); // the grid's image is rebuilt
        pumpFor(0.05);                               // the palette change reaches every widget
        const QImage image = renderWidget(*vc.view(), QString::fromUtf8(c.picture));
        // Three points where nothing but the window's ground is drawn. One step of tolerance
        // allows for rounding in red; green and blue must equal it exactly, which is what makes
        // the colour a grey.
        for (const QPoint p : {QPoint(5, 5), QPoint(700, 60), QPoint(5, 895)}) {
            const QColor colour = image.pixelColor(p);
            EXPECT_NEAR(colour.red(), c.grey, 1) << c.picture;
            EXPECT_EQ(colour.red(), colour.green());
            EXPECT_EQ(colour.red(), colour.blue());
        }
    }
    SetApplicationAppearance(std::nullopt);
}

// ---- The application's prompter ------------------------------------------------------

TEST(MainWindowPrompterTest, SheetsAnswerThroughTheirCompletionWithoutBlocking) {
    widgetTestApplication();
    QWidget window;
    window.resize(400, 300);
    window.show();
    const auto prompter = MakeSheetPrompter();

    SheetRequest alert;
    alert.message = QStringLiteral("<b>Save</b> preset");
    alert.informativeText = QStringLiteral("Name:");
    alert.buttons = {QStringLiteral("Save"), QStringLiteral("Cancel")};
    alert.hasField = true;
    alert.fieldText = QStringLiteral("Draft");
    // Still empty when presentAlert returns; the completion fills it once the sheet has been
    // answered.
    std::optional<std::pair<int, QString>> answer;
    prompter->presentAlert(&window, alert, [&](int button, const QString& text) {
        answer = std::make_pair(button, text);
    });
    // The box is found as a child of the window, which shows that the sheet was given the window
    // as its parent.
    auto* box = window.findChild<QMessageBox*>();
    ASSERT_NE(box, nullptr); // open() returned at once
    EXPECT_EQ(box->textFormat(), Qt::PlainText);
    EXPECT_EQ(box->text(), alert.message);
    auto* field = box->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("Draft"));
    field->setText(QStringLiteral("Live set"));
    renderWidget(*box, QStringLiteral("prompt_sheet"));
    ASSERT_EQ(box->buttons().size(), 2);
    // The button is found by its text and not by its position, because the order of the buttons in
    // a message box depends on the platform.
    for (QAbstractButton* button : box->buttons()) {
        if (button->text() == QStringLiteral("Save")) {
            button->click();
        }
    }
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 2.0));
    // The number is the position in alert.buttons, where "Save" is 0, and the text is the one
    // typed after the sheet had opened.
    EXPECT_EQ(answer->first, 0);
    EXPECT_EQ(answer->second, QStringLiteral("Live set"));

    answer.reset();
    SheetRequest question;
    question.message = QStringLiteral("Continue?");
    question.buttons = {QStringLiteral("OK"), QStringLiteral("Cancel")};
    prompter->presentAlert(&window, question, [&](int button, const QString& text) {
        answer = std::make_pair(button, text);
    });
    QMessageBox* second = nullptr;
    // The first box may still be a child of the window, so the second is picked out by its
    // message.
    for (QMessageBox* b : window.findChildren<QMessageBox*>()) {
        if (b->text() == question.message) {
            second = b;
        }
    }
    ASSERT_NE(second, nullptr);
    // Closing the box this way is what the Escape key does. It must not count as button 0, which
    // would confirm the question.
    second->reject(); // closed without a button
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 2.0));
    EXPECT_NE(answer->first, 0);
}

TEST_F(MainWindowTest, ANarrowWindowElidesTheStatusLineBeforeTheGeneratorStrip) {
    MainViewController& vc = runningWindow();
    // 50 wide letters make the name longer than the meter column can show, so the checks on the
    // panels below have something to hold back.
    ctl_->setSourceDeviceName(sourceDevice("Mic"),
                              QStringLiteral("Microphone ") + QString(50, QLatin1Char('W')));
    for (const QString& language : InterfaceLanguages()) {
        ScopedLanguage scoped(language);
        vc.languageChanged();
        vc.view()->resize(1000, 620);
        // Lets the layout that follows the new size and language settle before positions are read.
        QCoreApplication::processEvents();
        const std::string where = "main window 1000 x 620, " + language.toStdString();
        // The order matters: the status line comes first and the generator strip begins with its
        // toggle. The loop below relies on that when it stops after the system label.
        const std::vector<const QWidget*> line = {
            vc.clockLabel(),    vc.sampleRateLabel(), vc.bufferSizeLabel(), vc.latencyLabel(),
            vc.softwareLabel(), vc.systemLabel(),     vc.genToggle(),       vc.genNameLabel(),
            vc.genTypePopup(),  vc.genFreqField(),    vc.genFreqHz(),       vc.genGainSlider(),
            vc.genGainLabel()};
        ExpectApart(line, where);
        for (const QWidget* widget : line) {
            if (!widget->isHidden()) {
                // right() is the last pixel inside a widget, so a label may touch the toggle but
                // not reach into it.
                EXPECT_LE(widget->geometry().right(), vc.genToggle()->geometry().left() - 1)
                    << where << ": status " << widget->metaObject()->className()
                    << (widget == vc.genToggle() ? " (the toggle itself)" : "");
            }
            if (widget == vc.systemLabel()) {
                break; // the status line ends here; the strip follows
            }
        }
        ExpectTextsNotCut(*vc.view(), where);
        // The meter panels, their lamps and the long name stay in the column.
        for (const QWidget* child : vc.view()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (child->isVisible()) {
                // A widget's geometry is relative to its parent, so comparing it with the view's
                // rectangle is valid for direct children alone.
                EXPECT_TRUE(vc.view()->rect().contains(child->geometry()))
                    << where << ": " << child->metaObject()->className();
            }
        }
        for (const QScrollArea* scroll : {vc.sourceScroll(), vc.sinkScroll()}) {
            // The content is no wider than the visible part, so a panel never has to be scrolled
            // sideways to reach its lamps.
            EXPECT_LE(scroll->widget()->width(), scroll->viewport()->width()) << where;
        }
    }
}

TEST_F(MainWindowTest, ThePresetManagerOpensCentredOnTheMainWindow) {
    MainViewController& vc = runningWindow();
    // Moved away from the screen's corner, so that a manager left at a default place would hardly
    // pass by chance.
    vc.view()->move(300, 120);
    vc.showPresetManager();
    const QPoint mainCentre = vc.view()->window()->geometry().center();
    const QPoint managerCentre = vc.presetWindow()->geometry().center();
    // The sideways and vertical distances are added: an offset of (2, 2) passes and (3, 2) does
    // not.
    EXPECT_LE((mainCentre - managerCentre).manhattanLength(), 4)
        << managerCentre.x() << ", " << managerCentre.y();
}

} // namespace
