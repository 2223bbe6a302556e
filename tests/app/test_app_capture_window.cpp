// The app-capture window over a controller whose capture runs on a scripted
// provider: the listed applications, the check boxes and the stored
// "AppCaptureEnabledBundleIds", the permission button and the refresh.
#include "AppCaptureWindowController.h"
#include "LayoutChecks.h"

#include "AppCaptureController.h"
#include "Localizer.h"
#include "MicrophoneAuthorization.h"
#include "UserDefaults.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"
#include "kp_scripted_provider.h"

#include <Appearance.h>
#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>

namespace {

// Taken from the controller's own constant, so the tests read and write the same entry as the code
// under test.
const QString kKey = QString::fromLatin1(AppCaptureController::kEnabledBundleIdsKey);

// SetUp leaves a started engine that lists two scripted applications, with Zither selected and
// Banjo not, and a window already loaded from it. A test that changes the applications goes
// through three stages: setApps changes what the provider reports, rescan brings that into the
// capture controller, and a reload of the window copies it into the table.
class AppCaptureWindowTest : public ControllerTest {
  protected:
    AppCaptureWindowTest() { widgetTestApplication(); }

    void SetUp() override {
        ControllerTest::SetUp();
        // The tests compare literal English texts such as "Authorized", so the language is fixed
        // before the window is built.
        Localizer::shared().applyCode(QStringLiteral("en"), false);
        install({simDevice("out-1", "Speakers", 0, 2)});
        provider_ = std::make_shared<sc::ScriptedProvider>();
        sc::installProvider(provider_); // answers the permission checks
        content_.displays.push_back(sc::SCDisplay{1, 1920, 1080});
        // Zither is given before Banjo on purpose: the window is expected to list Banjo in row 0
        // and Zither in row 1, which shows that it orders by name.
        setApps({{"com.example.zither", "Zither", 41}, {"com.example.banjo", "Banjo", 42}});
        // Stored before the engine is created, so the selection is already there when capture is
        // enabled.
        defaults_->setObject(QVariant(QStringList{QStringLiteral("com.example.zither")}), kKey);

        EngineControllerDependencies deps;
        deps.defaults = defaults_;
        deps.microphone = std::make_shared<FakeMicrophoneAuthorization>();
        // The same provider is installed globally and handed to the engine, so one object scripts
        // both the permission and the application list.
        deps.captureProvider = provider_;
        ctl_ = EngineController::create(deps);
        ASSERT_TRUE(ctl_->start());
        ctl_->enableAppCapture();
        // The application list arrives through the event loop. Without this wait the first reload
        // could copy a list that is still short.
        ASSERT_TRUE(pumpUntil([&] { return ctl_->appCaptureAvailableApps().size() == 2; }));

        window_ = std::make_unique<AppCaptureManagerController>();
        window_->setEngine(ctl_);
        window_->reload();
    }

    void TearDown() override {
        // The window goes before the engine it was given, and the provider is withdrawn after the
        // base fixture has finished its teardown.
        window_.reset();
        ControllerTest::TearDown();
        sc::installProvider(nullptr);
    }

    // Replaces the applications but keeps the display set up earlier. The capture controller goes
    // on listing the old ones until rescan is called.
    void setApps(std::vector<sc::SCRunningApplication> apps) {
        content_.applications = std::move(apps);
        provider_->setContent(content_);
    }

    // Rescans and waits until the capture controller lists `count` apps.
    void rescan(int count) {
        // The wait looks at the number of applications alone, so `count` has to differ from the
        // present number; otherwise it is met before the new scan arrives.
        ctl_->appCapture()->refresh();
        ASSERT_TRUE(pumpUntil([&] { return ctl_->appCaptureAvailableApps().size() == count; }));
    }

    // An invalid value turns into an empty string here, so tests of missing cells call objectValue
    // directly.
    QString cell(int row, const char* column) const {
        return window_->objectValue(QString::fromLatin1(column), row).toString();
    }
    QStringList names() const {
        QStringList list;
        for (int r = 0; r < window_->numberOfRowsInTableView(); ++r) {
            list.append(cell(r, "name"));
        }
        return list;
    }
    // Sorted, so that comparisons do not depend on the order in which the selections were made. A
    // missing entry reads like an empty selection.
    QStringList stored() const {
        const auto list = defaults_->arrayForKey(kKey);
        QStringList ids;
        if (list) {
            for (const QVariant& v : *list) {
                ids.append(v.toString());
            }
        }
        ids.sort();
        return ids;
    }

    std::shared_ptr<sc::ScriptedProvider> provider_;
    sc::SCShareableContent content_;
    std::unique_ptr<AppCaptureManagerController> window_;
};

TEST_F(AppCaptureWindowTest, ListsTheCapturableApplications) {
    ASSERT_EQ(window_->numberOfRowsInTableView(), 2);
    EXPECT_EQ(names(), (QStringList{QStringLiteral("Banjo"), QStringLiteral("Zither")}));
    EXPECT_EQ(window_->objectValue(QStringLiteral("enabled"), 0), QVariant(false));
    EXPECT_EQ(window_->objectValue(QStringLiteral("enabled"), 1), QVariant(true));
    EXPECT_EQ(cell(1, "channels"), QStringLiteral("2"));
    // An unknown column gives an invalid value, and so do the rows just past both ends: with two
    // applications the valid rows are 0 and 1.
    EXPECT_FALSE(window_->objectValue(QStringLiteral("bid"), 0).isValid());
    EXPECT_FALSE(window_->objectValue(QStringLiteral("name"), 2).isValid());
    EXPECT_FALSE(window_->objectValue(QStringLiteral("name"), -1).isValid());

    // What the table shows: titles, check states and texts.
    const QAbstractItemModel* model = window_->table()->model();
    ASSERT_EQ(model->columnCount(), 3);
    EXPECT_EQ(model->headerData(0, Qt::Horizontal).toString(), QStringLiteral("Show"));
    EXPECT_EQ(model->headerData(1, Qt::Horizontal).toString(), QStringLiteral("Name"));
    EXPECT_EQ(model->headerData(2, Qt::Horizontal).toString(), QStringLiteral("Channels"));
    EXPECT_EQ(model->index(1, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Checked));
    EXPECT_EQ(model->index(0, 0).data(Qt::CheckStateRole).toInt(), int(Qt::Unchecked));
    EXPECT_EQ(model->index(0, 1).data().toString(), QStringLiteral("Banjo"));
    EXPECT_EQ(model->index(0, 2).data().toString(), QStringLiteral("2"));
}

TEST_F(AppCaptureWindowTest, CheckBoxesChangeTheStoredSelection) {
    // A click on the check box goes through the model.
    QAbstractItemModel* model = window_->table()->model();
    // Row 0 is Banjo, which is not selected at the start, so this adds a second identifier next to
    // Zither.
    ASSERT_TRUE(model->setData(model->index(0, 0), Qt::Checked, Qt::CheckStateRole));
    EXPECT_EQ(
        ctl_->appCaptureEnabledBundleIds(),
        (QStringList{QStringLiteral("com.example.banjo"), QStringLiteral("com.example.zither")}));
    EXPECT_EQ(stored(), (QStringList{QStringLiteral("com.example.banjo"),
                                     QStringLiteral("com.example.zither")}));
    EXPECT_EQ(window_->objectValue(QStringLiteral("enabled"), 0), QVariant(false)); // until reload
    // The rows are a copy made by the last reload. The controller and the stored list change at
    // once, the displayed state only here.
    window_->reload();
    EXPECT_EQ(window_->objectValue(QStringLiteral("enabled"), 0), QVariant(true));

    // Row 1 is Zither; clearing it leaves Banjo as the one stored identifier.
    window_->setObjectValue(QVariant(false), QStringLiteral("enabled"), 1);
    EXPECT_EQ(ctl_->appCaptureEnabledBundleIds(), QStringList{QStringLiteral("com.example.banjo")});
    EXPECT_EQ(stored(), QStringList{QStringLiteral("com.example.banjo")});

    // Other columns and rows outside the list are ignored.
    window_->setObjectValue(QVariant(true), QStringLiteral("name"), 1);
    window_->setObjectValue(QVariant(true), QStringLiteral("enabled"), 2);
    window_->setObjectValue(QVariant(true), QStringLiteral("enabled"), -1);
    EXPECT_EQ(stored(), QStringList{QStringLiteral("com.example.banjo")});

    // Checking twice keeps one entry.
    window_->setObjectValue(QVariant(true), QStringLiteral("enabled"), 0);
    EXPECT_EQ(stored(), QStringList{QStringLiteral("com.example.banjo")});
}

// A click on a row's check box, as the user makes it.
TEST_F(AppCaptureWindowTest, ClickingTheCheckBoxSelectsTheApplication) {
    window_->show();
    QTableView* table = window_->table();
    // The rectangle is in viewport coordinates, which is why the events below are sent to the
    // viewport and not to the table.
    const QRect cellRect = table->visualRect(table->model()->index(0, 0));
    QStyleOptionButton box;
    const QRect indicator = table->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &box);
    // Aims at the middle of the indicator, taken to start 4 pixels inside the cell: with an
    // indicator 16 pixels wide the click lands 12 pixels from the cell's left edge.
    const QPoint at(cellRect.left() + 4 + indicator.width() / 2, cellRect.center().y());
    // A click needs both events. On release the button that caused the event is still the left
    // one, but it no longer counts as held, hence NoButton in the state.
    for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
        QMouseEvent event(type, at, table->viewport()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(table->viewport(), &event);
    }
    EXPECT_EQ(stored(), (QStringList{QStringLiteral("com.example.banjo"),
                                     QStringLiteral("com.example.zither")}));
}

TEST_F(AppCaptureWindowTest, PermissionButtonAndHint) {
    // The provider has not been told otherwise, so it reports the permission as granted and there
    // is nothing to ask for.
    EXPECT_FALSE(window_->authButton()->isEnabled());
    EXPECT_EQ(window_->authButton()->text(), QStringLiteral("Authorized"));
    EXPECT_EQ(window_->statusLabel()->text(),
              QStringLiteral("Check the apps to capture (they will appear in the device list)"));

    provider_->setAuthorized(false);
    // The button and the hint are refreshed by reload; changing the provider does not touch them.
    window_->reload();
    EXPECT_TRUE(window_->authButton()->isEnabled());
    EXPECT_EQ(window_->authButton()->text(), QStringLiteral("Grant Access"));
    EXPECT_EQ(
        window_->statusLabel()->text(),
        QStringLiteral("Screen recording is not authorized. Click \u201CGrant Access\u201D."));

    markLog();
    window_->authButton()->click(); // asks the system
    ASSERT_TRUE(
        pumpUntil([] { return recentLog().contains(QStringLiteral("屏幕录制权限请求未通过")); }));

    // Granted meanwhile: the button no longer asks.
    provider_->setAuthorized(true);
    // Moves the start of recentLog past the refusal logged above, which would otherwise make the
    // check below fail.
    markLog();
    window_->openAuthorization();
    // Gives a request that was wrongly queued time to reach the log before its absence is checked.
    pumpFor(0.05);
    EXPECT_FALSE(recentLog().contains(QStringLiteral("屏幕录制权限")));
    EXPECT_EQ(window_->authButton()->text(), QStringLiteral("Grant Access")); // no reload either
}

TEST_F(AppCaptureWindowTest, TheHintFollowsEverySwitchOfAppearance) {
    // Aqua comes twice so that the way back from dark is covered as well as the way there.
    for (const AppearanceName appearance :
         {AppearanceName::Aqua, AppearanceName::DarkAqua, AppearanceName::Aqua}) {
        SetApplicationAppearance(appearance);
        // Lets pending palette changes reach the label before its colour is read.
        QCoreApplication::processEvents();
        EXPECT_EQ(window_->statusLabel()->palette().color(QPalette::WindowText),
                  SystemColor(SystemColorName::SecondaryLabel));
    }
    // The appearance belongs to the whole process, so it is handed back to the system for the
    // tests that follow.
    SetApplicationAppearance(std::nullopt);
}

TEST_F(AppCaptureWindowTest, AQuitApplicationLeavesTheListButStaysSelected) {
    window_->show();
    setApps({{"com.example.banjo", "Banjo", 42}});
    rescan(1);
    // Calls the timer's handler directly, so this half of the test does not depend on the timer's
    // interval.
    window_->refreshTimerFired();
    EXPECT_EQ(names(), QStringList{QStringLiteral("Banjo")});
    EXPECT_EQ(stored(), QStringList{QStringLiteral("com.example.zither")});

    // Selects Banjo while it is alone. Zither sorts after it, so Banjo is still row 0 once both
    // are listed.
    window_->table()->selectRow(0);
    setApps({{"com.example.zither", "Zither", 41}, {"com.example.banjo", "Banjo", 42}});
    rescan(2);
    // The window's own timer picks it up while the window is visible.
    ASSERT_TRUE(pumpUntil([&] { return window_->numberOfRowsInTableView() == 2; }));
    // Zither returns already checked, because its identifier stayed in the stored list while it
    // was gone.
    EXPECT_EQ(window_->objectValue(QStringLiteral("enabled"), 1), QVariant(true));
    // The reloads keep the row the user selected.
    EXPECT_EQ(window_->table()->selectionModel()->selectedRows().value(0).row(), 0);
    EXPECT_EQ(window_->table()->model()->index(1, 1).data().toString(), QStringLiteral("Zither"));
}

TEST_F(AppCaptureWindowTest, AClosedWindowDoesNotReloadOnItsTimer) {
    window_->show();
    window_->hide();
    setApps({});
    // The controller now lists nothing, so any reload of the hidden window would show up as a row
    // count of 0.
    rescan(0);
    window_->refreshTimerFired();
    pumpFor(1.2); // at least one tick of the window's timer
    EXPECT_EQ(window_->numberOfRowsInTableView(), 2);
    window_->reload(); // the owner's reload when it shows the window again
    EXPECT_EQ(window_->numberOfRowsInTableView(), 0);
}

TEST_F(AppCaptureWindowTest, WithoutTheEngineControllerNothingChanges) {
    // Covers a window that was never given an engine; the second half covers one whose engine is
    // taken away after it was loaded.
    AppCaptureManagerController lone;
    lone.reload();
    lone.openAuthorization();
    lone.setObjectValue(QVariant(true), QStringLiteral("enabled"), 0);
    EXPECT_EQ(lone.numberOfRowsInTableView(), 0);

    window_->setEngine(nullptr);
    window_->reload();
    // Without an engine reload keeps the rows it had, and the change to row 0 below does not reach
    // the stored list.
    EXPECT_EQ(window_->numberOfRowsInTableView(), 2);
    window_->setObjectValue(QVariant(true), QStringLiteral("enabled"), 0);
    EXPECT_EQ(stored(), QStringList{QStringLiteral("com.example.zither")});
}

} // namespace

namespace {

// The list fills the window above the permission band, which stays at the
// bottom edge.
TEST_F(AppCaptureWindowTest, TheListFillsTheWindowAboveThePermissionBand) {
    window_->show();
    renderWidget(*window_, QStringLiteral("app_capture_window"));
    // The band below the list is 52 pixels high: 8 above the button, 32 for the button and 12
    // below it. After the resize to a height of 700 the list therefore ends at 648 and the button
    // starts at 656.
    EXPECT_EQ(window_->table()->geometry(), QRect(0, 0, 480, 448));
    EXPECT_EQ(window_->authButton()->geometry(), QRect(12, 456, 110, 32));
    window_->resize(600, 700);
    EXPECT_EQ(window_->table()->geometry(), QRect(0, 0, 600, 648));
    EXPECT_EQ(window_->authButton()->geometry(), QRect(12, 656, 110, 32));
}

// Languages differ in text length and the two permission states show different texts, so each
// combination is measured.
TEST_F(AppCaptureWindowTest, TheHintIsShownWholeBesideTheButtonInEveryLanguage) {
    for (const QString& language : InterfaceLanguages()) {
        ScopedLanguage scoped(language);
        for (const bool authorized : {true, false}) {
            // Set before the window is built, so that its reload already picks the button and hint
            // texts for this state.
            provider_->setAuthorized(authorized);
            AppCaptureManagerController window;
            window.setEngine(ctl_);
            window.reload();
            // Names the language and permission state in a failure message, since the checks run
            // in a loop.
            const std::string where = "app capture, " + language.toStdString() +
                                      (authorized ? ", authorized" : ", not authorized");
            ExpectTextsNotCut(window, where);
            ExpectChildrenInsideParents(window, where);
            ExpectApart({window.authButton(), window.statusLabel(), window.table()}, where);
        }
    }
}

} // namespace
