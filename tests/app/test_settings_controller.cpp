// The settings window: what each row shows after a reload, what each choice
// changes, the driver's installation and removal and the presets folder.
#include "LayoutChecks.h"
#include "SettingsController.h"

#include "Appearance.h"
#include "DriverManager.h"
#include "Localizer.h"
#include "NotificationCenter.h"
#include "PresetStore.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <optional>

namespace {

// Opens the settings window over the test's own defaults, works its pop-ups and buttons as a user
// would, and checks the effect in the defaults, the controller or the driver folder. Alerts and
// the folder panel do not open in most tests: the fixture stores their completions, and the test
// answers them later. Driver changes go to a fake installer that only creates or removes a folder
// under a temporary directory. The window does not follow changes made elsewhere until reload() or
// the devices-changed notification.
QStringList itemTitles(const QComboBox* popup) {
    QStringList titles;
    for (int i = 0; i < popup->count(); ++i) {
        titles << popup->itemText(i);
    }
    return titles;
}

// The data behind the titles. A choice is identified by this value, so it stays the same when the
// titles change with the language.
QVariantList itemValues(const QComboBox* popup) {
    QVariantList values;
    for (int i = 0; i < popup->count(); ++i) {
        values << popup->itemData(i);
    }
    return values;
}

// A pop-up has no enabled state per item; it sits on the items of the standard model behind it. An
// index without an item counts as disabled.
bool itemEnabled(const QComboBox* popup, int index) {
    const auto* model = qobject_cast<const QStandardItemModel*>(popup->model());
    return model && model->item(index) && model->item(index)->isEnabled();
}

// Picks the item carrying `value` as a user would: selects it and fires the
// pop-up's activation.
void choose(QComboBox* popup, const QVariant& value) {
    // Searches by the item's data, not by its title; -1 means that the item is not offered. The
    // assertion then leaves only this helper.
    const int index = popup->findData(value);
    ASSERT_GE(index, 0) << "no item with value " << value.toString().toStdString();
    // Setting the index from code does not emit activated(), which Qt keeps for the user's own
    // choice, so the signal is emitted by hand below.
    popup->setCurrentIndex(index);
    emit popup->activated(index);
}

// Counts the posts of one notification while it lives.
class PostCounter {
  public:
    explicit PostCounter(const char* name) {
        // The observer holds a pointer to this object, so the counter has to stay where it was
        // built; the destructor takes the observer away.
        token_ = NotificationCenter::defaultCenter().addObserver(QString::fromLatin1(name), nullptr,
                                                                 [this](const Notification& n) {
                                                                     ++count;
                                                                     last = n.object;
                                                                 });
    }
    ~PostCounter() { NotificationCenter::defaultCenter().removeObserver(token_); }
    int count = 0;
    // The object of the latest post; invalid when that post carried none, and also before the
    // first one.
    QVariant last;

  private:
    NotificationCenter::Token token_ = 0;
};

// Plays the helper: "install" puts a bundle into the plug-ins folder,
// "uninstall" removes it; or fails as a cancelled authentication would.
class FakeInstallerSystem final : public DriverInstallerSystem {
  public:
    DriverChangeResult runHelper(const QStringList& arguments, bool) override {
        // Recorded before the outcome is decided, so a failed attempt shows up in the list as
        // well.
        calls << arguments.value(0);
        // A failure leaves the folder untouched, so the driver's installed state stays what it
        // was.
        if (fail) {
            return failure;
        }
        // Both calls also succeed when there is nothing left to do: the folder already exists, or
        // is already gone. Anything other than "install" removes it.
        const bool done = arguments.value(0) == QLatin1String("install")
                              ? QDir().mkpath(DriverManager::installedBundlePath())
                              : QDir(DriverManager::installedBundlePath()).removeRecursively();
        return {done ? DriverChangeResult::Outcome::Succeeded
                     : DriverChangeResult::Outcome::HelperFailed,
                {}};
    }
    bool restartAudioHost() override { return true; }
    QStringList calls;
    // While set, each call returns `failure`; tests switch it on just before the press that should
    // fail.
    bool fail = false;
    // The default is the cancelled authentication; a test may put another outcome here.
    DriverChangeResult failure{DriverChangeResult::Outcome::NotAuthorized, {}};
};

// Keeps the window, the fake installer and the answers to the window's questions. A test that
// needs the engine rows first calls startedController() and then settings(), because settings()
// hands over the controller present at that moment.
class SettingsTest : public ControllerTest {
  protected:
    SettingsTest() { widgetTestApplication(); }

    void SetUp() override {
        ControllerTest::SetUp();
        Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
        // Both temporary folders must exist before their paths go into the environment.
        ASSERT_TRUE(plugins_.isValid() && resources_.isValid());
        qputenv("KP_HAL_PLUGIN_DIR", QFile::encodeName(plugins_.path()));
        qputenv("KP_RESOURCE_DIR", QFile::encodeName(resources_.path()));
        // The environment is set before this path is asked for, and the bundle to install is
        // created there as an empty folder.
        QDir().mkpath(DriverManager::driverBundlePath());
        installer_ = std::make_shared<FakeInstallerSystem>();
        // The fixture shares ownership, so a test can still read the calls and switch on failures
        // after handing the fake over.
        DriverManager::setSystemForTesting(installer_);
    }

    void TearDown() override {
        // The window goes before the things it works on: the installer, the environment, the
        // controller and the defaults.
        settings_.reset();
        DriverManager::setSystemForTesting(nullptr);
        qunsetenv("KP_HAL_PLUGIN_DIR");
        qunsetenv("KP_RESOURCE_DIR");
        // The appearance is global to the application, and some tests choose a dark or light one.
        SetApplicationAppearance(std::nullopt);
        ControllerTest::TearDown();
    }

    // A window over the test's defaults, with alerts and the folder panel
    // answered by the test; with the controller when one was made.
    SettingsController& settings() {
        // A second call destroys the former window, so a reference from an earlier call must not
        // be used after it.
        settings_ = std::make_unique<SettingsController>(*defaults_);
        settings_->setAlertPresenter(
            [this](QWidget*, const SettingsAlert& alert, std::function<void(int)> done) {
                alerts_.push_back(alert);
                // Only one completion is held. An alert shown before the last one was answered
                // would replace it.
                pendingAlert_ = std::move(done);
            });
        settings_->setDirectoryPanelPresenter(
            [this](QWidget*, const QString& start, std::function<void(const QString&)> done) {
                panelStarts_ << start;
                pendingPanel_ = std::move(done);
            });
        // Null when the test made no controller; the window then leaves its engine rows empty.
        settings_->setEngine(ctl_);
        // Asks for the view at once, so the tests find the pop-ups and buttons in place.
        settings_->view();
        return *settings_;
    }

    // Presses a button of the waiting alert by its index in the alert's list of buttons.
    void answerAlert(int button) {
        ASSERT_TRUE(pendingAlert_);
        // The completion is taken out and the member cleared before the call, since the call may
        // show the next alert and store a new completion here. Clearing afterwards would throw
        // that one away: confirming an uninstall that then fails does exactly this.
        auto done = std::move(pendingAlert_);
        pendingAlert_ = nullptr;
        done(button);
    }

    // Answers the folder panel with a path; an empty string stands for cancelling. The member is
    // cleared first for the same reason as above.
    void answerPanel(const QString& chosen) {
        ASSERT_TRUE(pendingPanel_);
        auto done = std::move(pendingPanel_);
        pendingPanel_ = nullptr;
        done(chosen);
    }

    // A running controller over these devices.
    std::shared_ptr<EngineController> startedController(std::vector<kp::hal::SimDeviceConfig> d) {
        // The devices have to be in place before the controller is made and started.
        install(std::move(d));
        auto ctl = makeController();
        // An EXPECT, because an ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(ctl->start());
        return ctl;
    }

    void waitForRestart() {
        // Waits out the restart that a changed clock, rate or tick starts. Tests reload the window
        // afterwards, since the new state is not complete earlier.
        ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    }

    // Removed with the fixture, so no bundle folder is left behind.
    QTemporaryDir plugins_, resources_;
    std::shared_ptr<FakeInstallerSystem> installer_;
    std::unique_ptr<SettingsController> settings_;
    // Each alert shown so far, including answered ones; a follow-up is therefore found at index 1.
    std::vector<SettingsAlert> alerts_;
    std::function<void(int)> pendingAlert_;
    // The folder each panel was asked to start in, one entry for each time it was opened.
    QStringList panelStarts_;
    std::function<void(const QString&)> pendingPanel_;
};

// ---- Rows stored by the window itself -----------------------------------------

TEST_F(SettingsTest, StoredMeterAndAppearanceChoicesSelectTheirItems) {
    // One stored value, the pop-up that shows it and the index expected there. The pop-up is named
    // by a pointer to its getter, so one loop serves all the rows.
    struct Case {
        const char* key;
        std::optional<QVariant> stored; // nullopt: absent
        QComboBox* (SettingsController::*popup)() const;
        int selected;
    };
    // The rules in numbers: an unknown mode such as 3 or -1 falls back to item 0; a missing hold
    // time means 1.0 s, item 2; 0.995 is close enough to count as 1.0, but 7.0 matches nothing and
    // gives item 0.
    const std::vector<Case> cases = {
        {"Appearance", std::nullopt, &SettingsController::appearancePopup, 0},
        {"Appearance", 1, &SettingsController::appearancePopup, 1},
        {"Appearance", 2, &SettingsController::appearancePopup, 2},
        {"Appearance", 3, &SettingsController::appearancePopup, 0},
        {"Appearance", -1, &SettingsController::appearancePopup, 0},
        {"PeakHoldSeconds", std::nullopt, &SettingsController::peakHoldPopup, 2},
        {"PeakHoldSeconds", 0.995, &SettingsController::peakHoldPopup, 2},
        {"PeakHoldSeconds", 0.0, &SettingsController::peakHoldPopup, 0},
        {"PeakHoldSeconds", 0.5, &SettingsController::peakHoldPopup, 1},
        {"PeakHoldSeconds", 2.0, &SettingsController::peakHoldPopup, 3},
        {"PeakHoldSeconds", 7.0, &SettingsController::peakHoldPopup, 0}, // far from the list
        {"MeterMode", std::nullopt, &SettingsController::meterModePopup, 0},
        {"MeterMode", 1, &SettingsController::meterModePopup, 1},
        {"MeterMode", 2, &SettingsController::meterModePopup, 0},
        {"MeterScale", 1, &SettingsController::meterScalePopup, 1},
        {"MeterScale", 5, &SettingsController::meterScalePopup, 0},
    };
    // One window serves all the cases, so each reload must also replace the selection left by the
    // case before.
    SettingsController& window = settings();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " +
                     (c.stored ? c.stored->toString().toStdString() : "absent"));
        if (c.stored) {
            defaults_->setObject(*c.stored, QString::fromLatin1(c.key));
        } else {
            // Removes what an earlier case may have stored under the same key.
            defaults_->removeObjectForKey(QString::fromLatin1(c.key));
        }
        window.reload();
        EXPECT_EQ((window.*c.popup)()->currentIndex(), c.selected);
        // A stored value that no item matches stays as it was.
        EXPECT_EQ(defaults_->objectForKey(QString::fromLatin1(c.key)).isValid(),
                  c.stored.has_value());
    }
    EXPECT_EQ(itemTitles(window.appearancePopup()), (QStringList{"跟随系统", "浅色", "深色"}));
    EXPECT_EQ(itemTitles(window.peakHoldPopup()),
              (QStringList{"关闭", "0.5 秒", "1.0 秒", "2.0 秒"}));
    EXPECT_EQ(itemTitles(window.meterModePopup()), (QStringList{"峰值", "RMS"}));
    EXPECT_EQ(itemTitles(window.meterScalePopup()), (QStringList{"对数（dB）", "线性"}));
}

TEST_F(SettingsTest, MeterChoicesAreStoredWithTheirTypes) {
    SettingsController& window = settings();
    choose(window.peakHoldPopup(), 0.0);
    // The type matters as well as the value: 0.0 has to be stored as a double, not as an integer
    // or a boolean.
    EXPECT_EQ(defaults_->objectForKey("PeakHoldSeconds").typeId(), QMetaType::Double);
    EXPECT_EQ(defaults_->doubleForKey("PeakHoldSeconds"), 0.0);
    choose(window.peakHoldPopup(), 0.5);
    EXPECT_EQ(defaults_->doubleForKey("PeakHoldSeconds"), 0.5);
    choose(window.meterModePopup(), 1);
    EXPECT_EQ(defaults_->integerForKey("MeterMode"), 1);
    choose(window.meterScalePopup(), 1);
    EXPECT_EQ(defaults_->integerForKey("MeterScale"), 1);
    // Going back to the first item must write 0, not just leave the 1 from before.
    choose(window.meterScalePopup(), 0);
    EXPECT_EQ(defaults_->integerForKey("MeterScale"), 0);
}

TEST_F(SettingsTest, AppearanceChoiceIsStoredAppliedAndAnnounced) {
    SettingsController& window = settings();
    // Counts from here on, so the posts belong to the choices below and not to building the
    // window.
    PostCounter posts(ZorvaneAppearanceChangedNotification);
    choose(window.appearancePopup(), 2);
    EXPECT_EQ(defaults_->integerForKey("Appearance"), 2);
    EXPECT_EQ(ApplicationAppearance(), AppearanceName::DarkAqua);
    EXPECT_TRUE(PanelDarkAppearance());
    EXPECT_EQ(posts.count, 1);
    EXPECT_FALSE(posts.last.isValid()); // object nil

    choose(window.appearancePopup(), 1);
    EXPECT_EQ(ApplicationAppearance(), AppearanceName::Aqua);
    EXPECT_FALSE(PanelDarkAppearance());
    choose(window.appearancePopup(), 0);
    // Item 0 follows the system: no override is left, which is not the same as choosing the light
    // appearance.
    EXPECT_EQ(ApplicationAppearance(), std::nullopt);
    EXPECT_EQ(defaults_->integerForKey("Appearance"), 0);
    // One post for each of the three choices, the return to the system's appearance included.
    EXPECT_EQ(posts.count, 3);
}

TEST_F(SettingsTest, LanguageChoiceSwitchesTheLocalizerButNotTheWindow) {
    SettingsController& window = settings();
    EXPECT_EQ(itemTitles(window.languagePopup()), (QStringList{"简体中文", "English"}));
    EXPECT_EQ(window.languagePopup()->currentData().toString(), "zh-Hans");
    // Kept to show that the button's text does not change under the user; the post alone must not
    // relabel it.
    const QString buttonTitle = window.presetDirectoryButton()->text();

    PostCounter posts(ZorvaneLanguageChangedNotification);
    choose(window.languagePopup(), QStringLiteral("en"));
    EXPECT_EQ(Localizer::shared().currentCode(), "en");
    EXPECT_EQ(posts.count, 1);
    // The post carries the new language code as its object.
    EXPECT_EQ(posts.last.toString(), "en");
    EXPECT_EQ(window.presetDirectoryButton()->text(), buttonTitle); // re-labelled by a new one

    window.reload();
    EXPECT_EQ(window.languagePopup()->currentData().toString(), "en");
    // A reload fills the pop-ups again and so picks up the new language for their items.
    EXPECT_EQ(itemTitles(window.appearancePopup()).front(), "Follow System");
    // The localizer is shared by the whole process, so the language is put back.
    Localizer::shared().setCode(QStringLiteral("zh-Hans"));
}

TEST_F(SettingsTest, ControllerReplacedByTheLanguageChangeOutlivesThePopupsSignal) {
    // The application delegate answers the language change at once with a
    // new controller for the window; the pop-up the user just used is still
    // inside its own key handling then.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(settings().view());
    // Becomes null by itself when the pop-up is deleted, so the test can ask about it without
    // touching freed memory.
    QPointer<QComboBox> popup = settings_->languagePopup();
    const auto observer = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneLanguageChangedNotification), nullptr, [&](const Notification&) {
            // Deletes only the layout's item, not the widget in it; the view is given up by the
            // reset below.
            delete layout->takeAt(0);
            // Destroys the controller while the pop-up's own signal is still being delivered,
            // which is the situation under test.
            settings_.reset();
        });
    ASSERT_EQ(popup->currentData().toString(), "zh-Hans");
    // On a closed pop-up the down key moves to the next item and activates it: from "zh-Hans" to
    // "en".
    QKeyEvent down(QEvent::KeyPress, Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(popup, &down);
    // Taken off before the language is put back below, so that switch does not run the replacement
    // again.
    NotificationCenter::defaultCenter().removeObserver(observer);
    EXPECT_EQ(Localizer::shared().currentCode(), "en");
    EXPECT_EQ(settings_, nullptr);
    // Still there when its key handling returned (it goes on to emit more
    // signals of its own after the activation); gone once the event loop
    // runs again.
    EXPECT_FALSE(popup.isNull());
    // The deletion was put off to the event loop, so it needs a few turns to happen.
    EXPECT_TRUE(pumpUntil([&] { return popup.isNull(); }, 5.0));
    Localizer::shared().setCode(QStringLiteral("zh-Hans"));
}

// ---- Rows backed by the engine controller -------------------------------------

TEST_F(SettingsTest, WithoutEngineControllerTheEngineRowsStayEmpty) {
    // No controller was made, so the window receives a null one.
    SettingsController& window = settings();
    for (QComboBox* popup :
         {window.masterClockPopup(), window.soloDevicePopup(), window.soloChannelPopup(),
          window.sampleRatePopup(), window.bufferPopup()}) {
        EXPECT_EQ(popup->count(), 0);
    }
    EXPECT_FALSE(window.soloChannelPopup()->isEnabled());
    EXPECT_FALSE(window.soloMuteOthersButton()->isChecked());
    ASSERT_EQ(window.virtualCardPopups().size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        // The rows for the ten cards exist from the start; only their items and names are missing.
        EXPECT_EQ(window.virtualCardPopups()[i]->count(), 0);
        EXPECT_TRUE(window.virtualCardNameLabels()[i]->text().isEmpty());
    }
    // The rows the window keeps itself are there.
    EXPECT_EQ(window.appearancePopup()->count(), 3);
    EXPECT_EQ(window.languagePopup()->count(), 2);
    // Choices without a controller change nothing and do not crash.
    window.changeMasterClock();
    window.changeSoloDevice();
    window.toggleSoloMuteOthers();
}

TEST_F(SettingsTest, PhysicalMasterClockDisablesTheEngineClockRows) {
    // Three kinds of device: a 48 kHz output, a slower one at 44.1 kHz, and a virtual card, which
    // must not be offered as a clock.
    startedController(
        {simDevice("out-1", "Speakers", 0, 2), simDevice("slow", "Zone", 0, 2, 44100),
         simDevice("ZorvaneVirtualSoundcard-2chA", "Zorvane Virtual Soundcard 2ch A", 2, 2)});
    SettingsController& window = settings();
    EXPECT_EQ(itemTitles(window.masterClockPopup()),
              (QStringList{"自动（Speakers）", "Speakers", "Zone", "引擎时钟"}));
    // The first item's title names the clock in use, but its value stays "auto"; devices are
    // identified by name.
    EXPECT_EQ(itemValues(window.masterClockPopup()),
              (QVariantList{"auto", "Speakers", "Zone", "engine"}));
    EXPECT_EQ(window.masterClockPopup()->currentData().toString(), "auto");
    // A physical clock dictates the rate and the tick, so both rows show their values without
    // offering a choice.
    EXPECT_FALSE(window.sampleRatePopup()->isEnabled());
    EXPECT_FALSE(window.bufferPopup()->isEnabled());
    EXPECT_EQ(itemTitles(window.sampleRatePopup()), (QStringList{"44.1 kHz", "48 kHz", "96 kHz"}));
    EXPECT_EQ(window.sampleRatePopup()->currentData().toUInt(), 48000u);

    choose(window.masterClockPopup(), QStringLiteral("engine"));
    EXPECT_EQ(ctl_->masterClockSelection(), "engine");
    // The selection is stored at once, but what the rows show depends on the restarted engine,
    // hence the wait and then the reload.
    waitForRestart();
    window.reload();
    EXPECT_EQ(window.masterClockPopup()->itemText(0), "自动（引擎时钟）");
    EXPECT_EQ(window.masterClockPopup()->currentData().toString(), "engine");
    EXPECT_TRUE(window.sampleRatePopup()->isEnabled());
    EXPECT_TRUE(window.bufferPopup()->isEnabled());

    // The 44.1 kHz device is resampled: ticks below 512 are offered disabled.
    ASSERT_TRUE(ctl_->isResampling());
    EXPECT_EQ(itemTitles(window.bufferPopup()),
              (QStringList{"16", "32", "64", "128", "256", "512", "1024", "2048"}));
    // 16 to 256 are visible but disabled; 512, 1024 and 2048 can be chosen.
    for (int i = 0; i < window.bufferPopup()->count(); ++i) {
        EXPECT_EQ(itemEnabled(window.bufferPopup(), i),
                  window.bufferPopup()->itemData(i).toUInt() >= 512)
            << i;
    }
    EXPECT_EQ(window.bufferPopup()->currentData().toUInt(), 512u);

    choose(window.masterClockPopup(), QStringLiteral("Zone"));
    EXPECT_EQ(ctl_->masterClockSelection(), "Zone");
    waitForRestart();
    window.reload();
    // The automatic item keeps naming the clock in use even while another item is selected.
    EXPECT_EQ(window.masterClockPopup()->itemText(0), "自动（Zone）");
    EXPECT_EQ(window.masterClockPopup()->currentData().toString(), "Zone");
}

TEST_F(SettingsTest, EngineClockRateAndTickChoicesReachTheController) {
    // Stored before the controller is made, so it is already there when the controller starts.
    defaults_->setInteger(2, QStringLiteral("MasterClockMode"));
    startedController({simDevice("out-1", "Speakers", 0, 2)});
    SettingsController& window = settings();
    // The only device needs no resampling, so there is no lower limit on the tick and each item is
    // enabled.
    ASSERT_FALSE(ctl_->isResampling());
    for (int i = 0; i < window.bufferPopup()->count(); ++i) {
        EXPECT_TRUE(itemEnabled(window.bufferPopup(), i)) << i;
    }

    choose(window.bufferPopup(), 128u);
    // The controller reports the new tick at once, while the restart is still going on.
    EXPECT_EQ(ctl_->tickFrames(), 128u);
    waitForRestart();
    choose(window.sampleRatePopup(), 96000u);
    // The chosen rate is stored immediately; the controller's own rate is only checked once the
    // restart has ended.
    EXPECT_EQ(defaults_->integerForKey("MasterClockSampleRate"), 96000);
    waitForRestart();
    EXPECT_EQ(ctl_->sampleRate(), 96000u);

    window.reload();
    EXPECT_EQ(window.sampleRatePopup()->currentText(), "96 kHz");
    EXPECT_EQ(window.bufferPopup()->currentText(), "128");
}

TEST_F(SettingsTest, SoloOutputDeviceChannelAndMuteOthers) {
    // The interface has 2 inputs and 4 outputs, so a list of four channels proves that outputs are
    // counted.
    startedController({simDevice("out-1", "Speakers", 0, 2), simDevice("io", "Interface", 2, 4)});
    SettingsController& window = settings();
    EXPECT_EQ(itemTitles(window.soloDevicePopup()), (QStringList{"无", "Interface", "Speakers"}));
    EXPECT_EQ(window.soloDevicePopup()->currentIndex(), 0);
    EXPECT_FALSE(window.soloChannelPopup()->isEnabled());
    EXPECT_EQ(window.soloChannelPopup()->count(), 0);

    choose(window.soloDevicePopup(), QStringLiteral("Interface"));
    EXPECT_EQ(ctl_->soloOutputDeviceName(), "Interface");
    // A newly chosen device starts at its first channel.
    EXPECT_EQ(ctl_->soloOutputChannel(), 0);
    EXPECT_TRUE(window.soloChannelPopup()->isEnabled());
    EXPECT_EQ(itemTitles(window.soloChannelPopup()), (QStringList{"ch 1", "ch 2", "ch 3", "ch 4"}));
    EXPECT_EQ(window.soloChannelPopup()->currentIndex(), 0);

    // Values count from 0 and titles from 1, so the value 2 is shown as "ch 3".
    choose(window.soloChannelPopup(), 2);
    EXPECT_EQ(ctl_->soloOutputDeviceName(), "Interface");
    EXPECT_EQ(ctl_->soloOutputChannel(), 2);
    window.reload();
    EXPECT_EQ(window.soloDevicePopup()->currentData().toString(), "Interface");
    EXPECT_EQ(window.soloChannelPopup()->currentText(), "ch 3");

    // The value behind the "none" item is an empty string; choosing it also empties and disables
    // the channel list.
    choose(window.soloDevicePopup(), QString(""));
    EXPECT_TRUE(ctl_->soloOutputDeviceName().isEmpty());
    EXPECT_FALSE(window.soloChannelPopup()->isEnabled());
    EXPECT_EQ(window.soloChannelPopup()->count(), 0);
    // "None" is written as an empty string, not by removing the key.
    EXPECT_EQ(defaults_->stringForKey("SoloOutputDeviceName"), QString(""));

    EXPECT_FALSE(window.soloMuteOthersButton()->isChecked());
    window.soloMuteOthersButton()->click();
    EXPECT_TRUE(ctl_->soloMutesOthers());
    // A second click must take the setting back, so both directions reach the controller.
    window.soloMuteOthersButton()->click();
    EXPECT_FALSE(ctl_->soloMutesOthers());
}

TEST_F(SettingsTest, AbsentStoredSoloDeviceShowsNoneAndStaysStored) {
    // Names a device that is not among the installed ones; stored before the start so that the
    // controller finds it.
    defaults_->setString(QStringLiteral("Gone"), QStringLiteral("SoloOutputDeviceName"));
    defaults_->setInteger(1, QStringLiteral("SoloOutputChannel"));
    startedController({simDevice("out-1", "Speakers", 0, 2)});
    SettingsController& window = settings();
    EXPECT_EQ(window.soloDevicePopup()->currentIndex(), 0);
    EXPECT_FALSE(window.soloChannelPopup()->isEnabled());
    // The window shows "none" but must not write that back, so the choice is not lost while the
    // device is away.
    EXPECT_EQ(ctl_->soloOutputDeviceName(), "Gone");
    EXPECT_EQ(defaults_->stringForKey("SoloOutputDeviceName"), QString("Gone"));
}

TEST_F(SettingsTest, DevicesChangedNotificationReloadsTheWindow) {
    startedController({simDevice("out-1", "Speakers", 0, 2)});
    SettingsController& window = settings();
    // Changed behind the window's back, which is why the box below is still unchecked.
    ctl_->setSoloMutesOthers(true);
    ctl_->setSoloOutputDeviceName(QStringLiteral("Speakers"), 1);
    EXPECT_FALSE(window.soloMuteOthersButton()->isChecked());
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
    // The post reloads the window before it returns; no event loop is needed.
    EXPECT_TRUE(window.soloMuteOthersButton()->isChecked());
    EXPECT_EQ(window.soloDevicePopup()->currentText(), "Speakers");
    EXPECT_EQ(window.soloChannelPopup()->currentText(), "ch 2");

    settings_.reset(); // a closed controller observes nothing any more
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
}

TEST_F(SettingsTest, VirtualCardRowsFollowTheDisplayOrder) {
    install({});
    makeController();
    // Maps a row to a card: order[row] is the index of the card shown there.
    const QVariantList order = EngineController::virtualCardSortedIndices();
    const QStringList names = EngineController::virtualCardNames();
    ASSERT_EQ(order.size(), 10);
    // If rows and cards had the same numbers, a window that mixed them up would pass too.
    ASSERT_NE(order, (QVariantList{0, 1, 2, 3, 4, 5, 6, 7, 8, 9})) << "order proves nothing";
    const int lastShown = order[9].toInt();
    // Gives one card a rate of its own before the window opens, and takes the card of the last row
    // to make a wrong mapping visible.
    ctl_->setVirtualCardSampleRate(lastShown, 44100);

    SettingsController& window = settings();
    for (int row = 0; row < 10; ++row) {
        SCOPED_TRACE(row);
        const int card = order[row].toInt();
        EXPECT_EQ(window.virtualCardNameLabels()[size_t(row)]->text(), names[card]);
        QComboBox* popup = window.virtualCardPopups()[size_t(row)];
        EXPECT_EQ(itemTitles(popup), (QStringList{"44.1 kHz", "48 kHz", "96 kHz"}));
        EXPECT_EQ(popup->currentText(), card == lastShown ? "44.1 kHz" : "48 kHz");
    }

    // The first row changes the card shown in it, not card 0.
    const int firstShown = order[0].toInt();
    choose(window.virtualCardPopups()[0], 96000u);
    // Checks all ten cards: the first one shown has 96000, the last one shown keeps 44100 and the
    // other eight stay at 48000.
    for (int card = 0; card < 10; ++card) {
        const uint32_t expected = card == firstShown ? 96000u : card == lastShown ? 44100u : 48000u;
        EXPECT_EQ(ctl_->virtualCardSampleRate(card), expected) << card;
    }
}

// ---- Driver ----------------------------------------------------------------------

TEST_F(SettingsTest, InstallingTheDriverAsksNoConfirmation) {
    SettingsController& window = settings();
    // The temporary plug-ins folder starts without a bundle, so the button has to offer the
    // installation.
    ASSERT_FALSE(DriverManager::isInstalled());
    EXPECT_EQ(window.driverButton()->text(), "安装驱动");

    window.driverButton()->click();
    EXPECT_EQ(installer_->calls, QStringList{"install"});
    // The helper ran on the first click, with no question before it.
    EXPECT_TRUE(alerts_.empty());
    EXPECT_TRUE(DriverManager::isInstalled());
    EXPECT_EQ(window.driverButton()->text(), "卸载驱动");
}

TEST_F(SettingsTest, FailedInstallShowsTheErrorAndKeepsTheTitle) {
    SettingsController& window = settings();
    // With the default failure, which is a cancelled authentication.
    installer_->fail = true;
    window.driverButton()->click();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].messageText, "驱动安装失败，可能取消了授权。");
    EXPECT_EQ(alerts_[0].buttons, QStringList{"确定"});
    answerAlert(0);
    // Nothing was installed, so the button offers the same action again.
    EXPECT_EQ(window.driverButton()->text(), "安装驱动");
    EXPECT_FALSE(DriverManager::isInstalled());
}

TEST_F(SettingsTest, AFailedDriverChangeSaysWhatFailed) {
    using Outcome = DriverChangeResult::Outcome;
    struct Case {
        DriverChangeResult result;
        const char* message;
        const char* informative;
    };
    // A cancelled authentication is told in the headline alone. The other failures share a general
    // headline and put the detail below it: the missing path, the helper's own report or what to
    // do next.
    const Case cases[] = {
        {{Outcome::NotAuthorized, {}}, "驱动安装失败，可能取消了授权。", ""},
        {{Outcome::HelperMissing, "/opt/kp/libexec/zorvane-kelpaminter/kp-driver-helper"},
         "驱动安装失败。",
         "找不到辅助程序「/opt/kp/libexec/zorvane-kelpaminter/kp-driver-helper」。请重新安装 "
         "Zorvane Kelpaminter。"},
        {{Outcome::PkexecMissing, {}},
         "驱动安装失败。",
         "找不到 pkexec：请求管理员权限需要它。请安装 polkit 后重试。"},
        {{Outcome::HelperFailed, "kp-driver-helper: disk full"},
         "驱动安装失败。",
         "辅助程序报告：kp-driver-helper: disk full"},
        {{Outcome::HostRestartFailed, {}},
         "驱动安装失败。",
         "驱动已更改，但音频主机未能重启。请注销并重新登录以加载更改。"},
    };
    SettingsController& window = settings();
    for (const Case& c : cases) {
        alerts_.clear();
        installer_->fail = true;
        installer_->failure = c.result;
        // The fake changes no folder when it fails, so the button still means "install" in each
        // round.
        window.driverButton()->click();
        ASSERT_EQ(alerts_.size(), 1u) << c.message;
        EXPECT_EQ(alerts_[0].messageText, QString::fromUtf8(c.message));
        EXPECT_EQ(alerts_[0].informativeText, QString::fromUtf8(c.informative));
        EXPECT_EQ(alerts_[0].buttons, QStringList{"确定"});
        answerAlert(0);
    }
    // Removal names its own operation.
    EXPECT_EQ(DriverErrorAlert({Outcome::PkexecMissing, {}}, false).messageText, "驱动卸载失败。");
    // The second argument picks the operation named in the text; false stands for removal.
    EXPECT_EQ(DriverErrorAlert({Outcome::NotAuthorized, {}}, false).messageText,
              "驱动卸载失败，可能取消了授权。");
}

TEST_F(SettingsTest, UninstallingAsksFirstAndCancelChangesNothing) {
    // The bundle is there before the window opens, so the button starts out offering the removal.
    QDir().mkpath(DriverManager::installedBundlePath());
    SettingsController& window = settings();
    EXPECT_EQ(window.driverButton()->text(), "卸载驱动");

    window.driverButton()->click();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].messageText, "卸载驱动");
    EXPECT_EQ(alerts_[0].informativeText,
              "卸载驱动后所有虚拟声卡将不可用，相关路由会断开。确定卸载？");
    EXPECT_EQ(alerts_[0].buttons, (QStringList{"卸载驱动", "取消"}));
    // Button 1 is Cancel, so the helper must not have been called at all.
    answerAlert(1);
    EXPECT_TRUE(installer_->calls.isEmpty());
    EXPECT_TRUE(DriverManager::isInstalled());

    window.driverButton()->click();
    answerAlert(0);
    EXPECT_EQ(installer_->calls, QStringList{"uninstall"});
    EXPECT_FALSE(DriverManager::isInstalled());
    EXPECT_EQ(window.driverButton()->text(), "安装驱动");
}

TEST_F(SettingsTest, FailedUninstallShowsTheError) {
    QDir().mkpath(DriverManager::installedBundlePath());
    SettingsController& window = settings();
    installer_->fail = true;
    window.driverButton()->click();
    // Confirms the question; the failure then arrives as a second alert.
    answerAlert(0);
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].messageText, "驱动卸载失败，可能取消了授权。");
    EXPECT_EQ(alerts_[1].buttons, QStringList{"确定"});
    // A failed removal leaves the driver installed, and the title says so.
    EXPECT_EQ(window.driverButton()->text(), "卸载驱动");
}

TEST_F(SettingsTest, ConfirmedUninstallRunsEvenAfterTheControllerWasReplaced) {
    QDir().mkpath(DriverManager::installedBundlePath());
    SettingsController& window = settings();
    window.driverButton()->click();
    settings_.reset(); // a language change gave the window a new controller
    installer_->fail = true;
    // The completion runs without the controller that asked, so it cannot rely on it.
    answerAlert(0);
    EXPECT_EQ(installer_->calls, QStringList{"uninstall"});
    // The failure still finds its way to the user through the presenter, which belongs to the
    // fixture and not to the closed window.
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[1].messageText, "驱动卸载失败，可能取消了授权。");
}

// ---- Presets folder ----------------------------------------------------------------

TEST_F(SettingsTest, PresetsFolderChoiceMovesThePresets) {
    SettingsController& window = settings();
    const QString original = PresetStore::presetsDirectory();
    // An empty preset is enough: the test follows its file from folder to folder.
    ASSERT_TRUE(PresetStore::saveRoutes(QJsonArray{}, PresetStore::presetPathForName("Live")));
    QTemporaryDir target;
    ASSERT_TRUE(target.isValid());
    // A folder that does not exist yet, so the move has to create it.
    const QString moved = target.filePath(QStringLiteral("presets"));
    PostCounter posts(ZorvanePresetsChangedNotification);

    window.presetDirectoryButton()->click();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].messageText, "预设默认保存路径");
    EXPECT_EQ(alerts_[0].informativeText, "当前路径：" + original);
    EXPECT_EQ(alerts_[0].buttons, (QStringList{"选择路径…", "恢复默认", "取消"}));

    // Cancelling here must not even open the folder panel.
    answerAlert(2); // cancel
    EXPECT_TRUE(panelStarts_.isEmpty());
    EXPECT_EQ(PresetStore::presetsDirectory(), original);

    window.presetDirectoryButton()->click();
    answerAlert(0);
    // The panel starts in the folder now in use.
    EXPECT_EQ(panelStarts_, QStringList{original});
    // An empty path means the panel was cancelled: no move and no post.
    answerPanel(QString()); // panel cancelled
    EXPECT_EQ(PresetStore::presetsDirectory(), original);
    EXPECT_EQ(posts.count, 0);

    window.presetDirectoryButton()->click();
    answerAlert(0);
    answerPanel(moved);
    EXPECT_EQ(PresetStore::presetsDirectory(), moved);
    // The preset was moved, not copied: it is in the new folder and gone from the old one.
    EXPECT_TRUE(QFile::exists(moved + "/Live.json"));
    EXPECT_FALSE(QFile::exists(original + "/Live.json"));
    EXPECT_EQ(posts.count, 1);

    window.presetDirectoryButton()->click();
    EXPECT_EQ(alerts_.back().informativeText, "当前路径：" + moved);
    answerAlert(1); // reset to the default folder
    EXPECT_EQ(PresetStore::presetsDirectory(), PresetStore::defaultPresetsDirectory());
    EXPECT_TRUE(QFile::exists(PresetStore::defaultPresetsDirectory() + "/Live.json"));
    // One post for each real move; the cancelled attempts added none.
    EXPECT_EQ(posts.count, 2);
    // The default folder lies outside the temporary one, so the preset is deleted by name.
    PresetStore::deletePresetNamed("Live");
}

// ---- The window's own sheets ---------------------------------------------------------

// The open sheet on `window`, when there is one.
QMessageBox* openSheet(QWidget& window) {
    for (QMessageBox* box : window.findChildren<QMessageBox*>()) {
        // A closed sheet can remain a child until it is deleted, so only a visible one counts.
        if (box->isVisible()) {
            return box;
        }
    }
    return nullptr;
}

TEST_F(SettingsTest, SheetAlertAnswersTheIndexOfTheButtonPressed) {
    QWidget window;
    window.show();
    // The presenter is static and works on any window, so no settings controller is needed here.
    const auto present = SettingsController::sheetAlertPresenter();
    // The path contains markup on purpose: it has to appear as typed, not as bold text.
    const SettingsAlert alert{
        "预设默认保存路径", "当前路径：<b>x</b>", {"选择路径…", "恢复默认", "取消"}};
    for (int pressed = 0; pressed < 3; ++pressed) {
        // Tells "not answered yet" from button 0.
        std::optional<int> answer;
        present(&window, alert, [&](int button) { answer = button; });
        QMessageBox* box = openSheet(window);
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->text(), alert.messageText);
        EXPECT_EQ(box->informativeText(), alert.informativeText);
        // The informative text carries a folder path: shown as it stands.
        int informativeLabels = 0;
        for (const QLabel* label : box->findChildren<QLabel*>()) {
            if (label->text() == alert.informativeText) {
                ++informativeLabels;
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
        // Makes sure that the label was found; without it the format check inside the loop could
        // pass by never running.
        EXPECT_EQ(informativeLabels, 1);
        ASSERT_EQ(box->buttons().size(), 3);
        EXPECT_FALSE(answer.has_value()); // the sheet does not block
        // Looks the button up by its text, because a message box may order its buttons by platform
        // convention.
        for (QAbstractButton* button : box->buttons()) {
            if (button->text() == alert.buttons[pressed]) {
                button->click();
            }
        }
        ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 5.0));
        EXPECT_EQ(*answer, pressed);
    }

    // Closing it without a button is the last button (cancel).
    std::optional<int> answer;
    present(&window, alert, [&](int button) { answer = button; });
    ASSERT_NE(openSheet(window), nullptr);
    // Closes the sheet as the Escape key would, without a button to take the index from.
    openSheet(window)->reject();
    ASSERT_TRUE(pumpUntil([&] { return answer.has_value(); }, 5.0));
    EXPECT_EQ(*answer, 2);
}

TEST_F(SettingsTest, FolderPanelChoosesOneFolderFromTheCurrentOne) {
    QWidget window;
    window.show();
    QTemporaryDir start;
    ASSERT_TRUE(start.isValid());
    const auto present = SettingsController::sheetDirectoryPanelPresenter();
    // Cancels once and accepts once, each with a panel of its own.
    for (const bool accept : {false, true}) {
        SCOPED_TRACE(accept);
        std::optional<QString> chosen;
        present(&window, start.path(), [&](const QString& path) { chosen = path; });
        QFileDialog* panel = nullptr;
        for (QFileDialog* dialog : window.findChildren<QFileDialog*>()) {
            if (dialog->isVisible()) {
                panel = dialog;
            }
        }
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
        EXPECT_EQ(panel->fileMode(), QFileDialog::Directory);
        EXPECT_TRUE(panel->testOption(QFileDialog::ShowDirsOnly));
        // Canonical paths are compared because the temporary folder may be reached through a
        // symbolic link.
        EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(start.path()).canonicalPath());
        EXPECT_FALSE(chosen.has_value()); // the panel does not block
        QDialog* asDialog = panel;        // as its buttons would
        // Called through the base class, where these functions are public; QFileDialog declares
        // accept() as protected.
        accept ? asDialog->accept() : asDialog->reject();
        ASSERT_TRUE(pumpUntil([&] { return chosen.has_value(); }, 5.0));
        if (accept) {
            EXPECT_EQ(QDir(*chosen).canonicalPath(), QDir(start.path()).canonicalPath());
        } else {
            // The completion is called on cancel too, with an empty path, which is how the window
            // knows that nothing was chosen.
            EXPECT_TRUE(chosen->isEmpty());
        }
    }
}

// ---- View --------------------------------------------------------------------------

TEST_F(SettingsTest, ColumnScrollsInTheShorterView) {
    SettingsController& window = settings();
    // 520 x 620, or wider for the rows (boxes end at 508, then the margin)
    // and the scroller beside them.
    EXPECT_EQ(window.view()->height(), 620);
    EXPECT_GE(window.view()->width(), 520);
    // The column is 662 high in a view of 620, so 42 points have to be scrolled.
    EXPECT_EQ(window.documentView()->size(), QSize(520, 662));
    // The button ends at 622 + 28 = 650, which leaves a margin of 12 below it.
    EXPECT_EQ(window.driverButton()->geometry(), QRect(12, 622, 150, 28));
    EXPECT_EQ(window.virtualCardPopups()[9]->geometry().topLeft(), QPoint(330, 588));
    renderWidget(*window.view(), QStringLiteral("settings_window"));
}

TEST_F(SettingsTest, ColumnFollowsTheViewSizeTheWindowGivesIt) {
    // The settings window's content is shorter than the view's own 620
    // points; the bottom buttons must still scroll into sight.
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(settings().view());
    window.resize(520, 560);
    window.show();
    QCoreApplication::processEvents();
    auto* scroll = settings_->view()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // Compared with the window's real width, which may exceed the requested 520 if the view needs
    // more.
    EXPECT_EQ(scroll->geometry(), QRect(0, 0, window.width(), 560));
    EXPECT_GE(window.width(), 520);
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    QCoreApplication::processEvents();
    // The button's position is taken in window coordinates, so it already includes how far the
    // column was scrolled.
    const QRect button(settings_->driverButton()->mapTo(&window, QPoint(0, 0)),
                       settings_->driverButton()->size());
    EXPECT_TRUE(window.rect().contains(button)) << button.y();
    // The controller goes before the local window, which by now is the parent of its view.
    settings_.reset();
}

TEST_F(SettingsTest, SeparatorsFollowTheChosenAppearance) {
    // The separator is the label colour, faint, over the box: lighter than
    // what surrounds it in the dark appearance, darker in the light one.
    SettingsController& window = settings();
    window.view()->show(); // a shown window takes the new palette from the event loop
    // The line lies at y = 378. The comparison point is three pixels higher, at 375, still inside
    // the row and therefore on plain background.
    const QPoint onFirstSeparator(100, 332 + 20 + 26); // below the first card row
    const QPoint besideIt = onFirstSeparator - QPoint(0, 3);
    // 2 is the dark appearance and 1 the light one; going through both in one window also proves
    // that the colours follow a switch.
    for (const int appearance : {2, 1}) {
        SCOPED_TRACE(appearance);
        choose(window.appearancePopup(), appearance);
        QCoreApplication::processEvents();
        const QImage picture = renderWidget(
            *window.documentView(), QStringLiteral("settings_appearance_%1").arg(appearance));
        // Lightness runs from 0 to 255, so 128 divides dark backgrounds from light ones.
        const int line = picture.pixelColor(onFirstSeparator).lightness();
        const int background = picture.pixelColor(besideIt).lightness();
        if (appearance == 2) {
            EXPECT_LT(background, 128);
            EXPECT_GT(line, background);
        } else {
            EXPECT_GT(background, 128);
            EXPECT_LT(line, background);
        }
    }
    window.view()->hide();
}

TEST_F(SettingsTest, EngineControllerIsHeldWeakly) {
    startedController({simDevice("out-1", "Speakers", 0, 2)});
    SettingsController& window = settings();
    EXPECT_GT(window.masterClockPopup()->count(), 0);
    ctl_->stop();
    // Drops the test's own reference. If the window held a strong one, engine() would still return
    // the controller.
    ctl_.reset();
    EXPECT_EQ(window.engine(), nullptr);
    // A reload without a controller must clear the engine rows and not go on showing a device list
    // nobody keeps up to date.
    window.reload();
    EXPECT_EQ(window.masterClockPopup()->count(), 0);
    EXPECT_EQ(window.soloDevicePopup()->count(), 0);
    EXPECT_FALSE(window.soloMuteOthersButton()->isChecked());
    // The card rows keep what they showed.
    EXPECT_EQ(window.virtualCardPopups()[0]->count(), 3);
}

// ---- Layout ------------------------------------------------------------------

TEST_F(SettingsTest, CaptionsAndButtonsShowTheirTextsInEveryLanguage) {
    install({simDevice("out-1", "Speakers", 0, 2)});
    makeController();
    ASSERT_TRUE(ctl_->start());
    for (const QString& language : InterfaceLanguages()) {
        ScopedLanguage scoped(language);
        // A new window for each language, built after the switch, since an open one keeps its
        // button titles.
        SettingsController& window = settings();
        window.view()->resize(520, 700);
        const std::string where = "settings, " + language.toStdString();
        ExpectTextsNotCut(*window.view(), where);
        const QScrollArea* scroll = window.view()->findChild<QScrollArea*>();
        const QWidget* document = scroll->widget();
        ExpectChildrenInsideParents(*document, where);
        // The whole width of the rows shows beside the scroller.
        window.view()->show();
        QCoreApplication::processEvents();
        // The column must not be wider than the visible area, or the vertical scroller would hide
        // the ends of the rows.
        EXPECT_LE(document->width(), scroll->viewport()->width()) << where;
        ExpectApart({window.driverButton(), window.presetDirectoryButton()}, where);
        // Every caption ends before the control beside it.
        for (const QLabel* label : document->findChildren<QLabel*>()) {
            // Each caption is compared with each pop-up, so an overlap with a neighbouring row is
            // found as well.
            for (const QComboBox* popup : document->findChildren<QComboBox*>()) {
                if (label->geometry().intersects(popup->geometry())) {
                    // Does not end the test, so one run reports each collision in each language.
                    ADD_FAILURE() << where << ": caption \"" << label->text().toStdString()
                                  << "\" runs under a pop-up";
                }
            }
        }
    }
}

} // namespace
