// The device-information window: one row per published device in name
// order, with placeholders for what cannot be read, following device changes.
#include "DeviceInfoController.h"
#include "LayoutChecks.h"

#include <QItemSelectionModel>

#include "Localizer.h"
#include "NotificationCenter.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"

#include <QAbstractItemModel>
#include <QScrollArea>
#include <QTableView>
#include <QVBoxLayout>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

// Builds a set of simulated devices, opens the controller over it and reads the table back, either
// cell by cell through the model or by column key through objectValue(). The devices are installed
// before the controller exists. Later changes go to the backend with plug() or unplug() and show
// only after a refresh, which comes from the devices-changed notification, the timer or reload().
// SetUp fixes the language for each test because the expected titles and placeholders are compared
// as literal Chinese text.
class DeviceInfoTest : public ControllerTest {
  protected:
    DeviceInfoTest() { widgetTestApplication(); }
    void SetUp() override {
        ControllerTest::SetUp();
        Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    }

    // Every column's value of a row, in column order, as the table shows it.
    static QStringList shownRow(const DeviceInfoManagerController& window, int row) {
        // Reads the display text, so a numeric cell arrives as a string: eight output channels
        // become "8".
        QStringList cells;
        const QAbstractItemModel* model = window.table()->model();
        for (int column = 0; column < model->columnCount(); ++column) {
            cells << model->data(model->index(row, column)).toString();
        }
        return cells;
    }

    static QStringList shownNames(const DeviceInfoManagerController& window) {
        // Asks the controller by column key, not the model by index, so the result follows the
        // controller's own row order.
        QStringList names;
        for (int row = 0; row < window.numberOfRows(); ++row) {
            names << window.objectValue(QStringLiteral("device"), row).toString();
        }
        return names;
    }
};

TEST_F(DeviceInfoTest, RowsShowEachDeviceInNameOrderWithPlaceholders) {
    // Two devices share a name, so each is shown with the last eight characters of its UID:
    // "uid-aaaa-11111111" gives "Twin [11111111]".
    auto twinA = simDevice("uid-aaaa-11111111", "Twin", 2, 2, 44100, 256);
    auto twinB = simDevice("uid-bbbb-22222222", "Twin", 0, 2);
    auto follower = simDevice("clocked", "Follower", 0, 8, 96000, 128);
    // The clock column must resolve this UID to the name as displayed, suffix included: "Twin
    // [22222222]".
    follower.description.clockDeviceUID = "uid-bbbb-22222222";
    follower.description.streams[0].physicalFormat.mBitsPerChannel = 24;
    // With the format flags cleared the depth reads "24bit"; the untouched devices keep "32bit
    // Float".
    follower.description.streams[0].physicalFormat.mFormatFlags = 0;
    // A rate and a buffer of 0, with no stream to give a depth, turn into three dashes, while the
    // channel counts stay "0".
    auto streamless = simDevice("nothing", "7 Empty", 0, 0, 0, 0);
    // Neither byte can occur in UTF-8, so the name cannot be decoded and the unknown-device
    // placeholder stands in.
    auto unreadable = simDevice("bad", "\xff\xfe", 1, 0);
    install({twinA, twinB, follower, streamless, unreadable});
    // Only this one read fails, so row 4 has a dash for the rate but still shows its buffer and
    // depth.
    backend_->failPropertyRead("bad", kAudioDevicePropertyNominalSampleRate,
                               kAudioObjectPropertyScopeGlobal);

    DeviceInfoManagerController window;
    window.view();
    ASSERT_EQ(window.numberOfRows(), 5);
    // Digits first, then Latin letters, then the rest.
    EXPECT_EQ(shownNames(window), (QStringList{"7 Empty", "Follower", "Twin [11111111]",
                                               "Twin [22222222]", "（未知设备）"}));
    EXPECT_EQ(shownRow(window, 0), (QStringList{"7 Empty", "0", "0", "—", "—", "—", "内置"}));
    EXPECT_EQ(shownRow(window, 1),
              (QStringList{"Follower", "0", "8", "96.0 kHz", "128", "24bit", "Twin [22222222]"}));
    EXPECT_EQ(shownRow(window, 2),
              (QStringList{"Twin [11111111]", "2", "2", "44.1 kHz", "256", "32bit Float", "内置"}));
    EXPECT_EQ(shownRow(window, 4),
              (QStringList{"（未知设备）", "1", "0", "—", "512", "32bit Float", "内置"}));

    // Channel counts are numbers; anything outside the table is nothing.
    EXPECT_EQ(window.objectValue(QStringLiteral("output"), 1).typeId(), QMetaType::UInt);
    // Row 5 is one past the last of the five rows; the checks below cover a negative row and a key
    // that is no column.
    EXPECT_FALSE(window.objectValue(QStringLiteral("device"), 5).isValid());
    EXPECT_FALSE(window.objectValue(QStringLiteral("device"), -1).isValid());
    EXPECT_FALSE(window.objectValue(QStringLiteral("name"), 0).isValid());
}

TEST_F(DeviceInfoTest, ColumnsCarryLocalisedTitlesAndFixedWidths) {
    install({});
    DeviceInfoManagerController window;
    EXPECT_EQ(window.view()->size(), QSize(860, 500));
    EXPECT_EQ(window.numberOfRows(), 0);
    const QAbstractItemModel* model = window.table()->model();
    QStringList titles;
    for (int c = 0; c < model->columnCount(); ++c) {
        titles << model->headerData(c, Qt::Horizontal).toString();
        // The given width, or more where the title needs it.
        EXPECT_GE(window.table()->columnWidth(c), DeviceInfoManagerController::columns()[c].width);
    }
    EXPECT_EQ(titles, (QStringList{"设备", "输入", "输出", "采样率", "缓冲", "位深", "时钟源"}));
    // The first title is short, so its column keeps exactly the given width.
    EXPECT_EQ(window.table()->columnWidth(0), 300);
}

TEST_F(DeviceInfoTest, TableFollowsTheWindowSize) {
    install({});
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    // Without margins the scroll area must cover the whole 1000 x 640 window, which the geometry
    // check relies on.
    layout->setContentsMargins(0, 0, 0, 0);
    DeviceInfoManagerController controller;
    layout->addWidget(controller.view());
    window.resize(1000, 640);
    window.show();
    // Lets the pending show and layout events run before any geometry is read.
    QCoreApplication::processEvents();
    auto* scroll = controller.view()->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_EQ(scroll->geometry(), QRect(0, 0, 1000, 640));
    EXPECT_EQ(controller.table()->size(), scroll->viewport()->size());
    window.hide();
}

TEST_F(DeviceInfoTest, FollowsTheNotificationAndRefreshesOnlyWhileVisible) {
    install({simDevice("out-1", "Speakers", 0, 2)});
    DeviceInfoManagerController window;
    window.view();
    ASSERT_EQ(shownNames(window), QStringList{"Speakers"});

    backend_->plug(simDevice("mic-1", "Mic", 1, 0));
    // The names are checked right after the post with no event loop in between, so the observer
    // must reload before the post returns.
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
    EXPECT_EQ(shownNames(window), (QStringList{"Mic", "Speakers"}));

    // Hidden: the timer reads nothing.
    backend_->unplug("mic-1");
    pumpFor(0.8);
    // Still the two rows of the last refresh, although the backend now has one device.
    EXPECT_EQ(window.numberOfRows(), 2);

    // Visible: the next tick catches up.
    window.view()->show();
    EXPECT_TRUE(pumpUntil([&] { return window.numberOfRows() == 1; }, 5.0));
    window.view()->hide();
}

TEST_F(DeviceInfoTest, TheSelectionFollowsItsDeviceAcrossRefreshes) {
    install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 1, 0)});
    DeviceInfoManagerController window;
    window.view();
    ASSERT_EQ(shownNames(window), (QStringList{"Mic", "Speakers"}));
    window.table()->selectRow(1);
    ASSERT_EQ(window.selectedDeviceUID(), QStringLiteral("out-1"));

    // Every refresh keeps it.
    window.reload();
    // The second reload starts from the selection the first one restored, so a restore that works
    // only once would show here.
    window.reload();
    EXPECT_EQ(window.selectedDeviceUID(), QStringLiteral("out-1"));
    // Exactly one row must be selected before first() is used.
    ASSERT_EQ(window.table()->selectionModel()->selectedRows().size(), 1);
    EXPECT_EQ(window.table()->selectionModel()->selectedRows().first().row(), 1);

    // A device that sorts before it moves its row; the selection moves along.
    backend_->plug(simDevice("dac-1", "DAC", 0, 2));
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
    ASSERT_EQ(shownNames(window), (QStringList{"DAC", "Mic", "Speakers"}));
    EXPECT_EQ(window.selectedDeviceUID(), QStringLiteral("out-1"));
    // "DAC" sorts first and pushes "Speakers" from row 1 to row 2.
    EXPECT_EQ(window.table()->selectionModel()->selectedRows().first().row(), 2);

    // Its device gone, nothing is selected (never another device).
    backend_->unplug("out-1");
    window.reload();
    EXPECT_TRUE(window.selectedDeviceUID().isEmpty());
}

TEST_F(DeviceInfoTest, ColumnTitlesFitInEveryLanguage) {
    install({simDevice("out-1", "Speakers", 0, 2)});
    for (const QString& language : InterfaceLanguages()) {
        // The language is switched before the controller is built, so its titles and column widths
        // are made for that language.
        ScopedLanguage scoped(language);
        DeviceInfoManagerController window;
        window.view();
        ExpectColumnTitlesFit(*window.table(), "device information, " + language.toStdString());
    }
}

} // namespace
