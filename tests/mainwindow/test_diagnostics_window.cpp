// The audio diagnostics window: opening, running, freezing, resetting and
// exporting the counters table.

#include "DiagnosticsWindowController.h"
#include "FullDisk.h"
#include "LayoutChecks.h"
#include "Localizer.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"

#include <QAbstractItemModel>
#include <QFile>
#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QThread>
#include <QTimer>

namespace {

// Runs DiagnosticsWindowController over an engine with simulated devices and checks the rows it
// shows, freezes and exports. The window opens paused: a timer tick changes the rows while it is
// running, Start and Stop switch between the two states, and Reset takes a fresh reading. The
// fixture starts the engine before it builds the window controller on it, and teardown goes the
// other way round. The save panel is replaced by a presenter that notes its arguments and answers
// at once with answer_, so a test sets answer_ before it exports.
class DiagnosticsWindowTest : public ControllerTest {
  protected:
    // Qt aborts when a widget is made without an application object, so the application is made
    // first, in the constructor.
    DiagnosticsWindowTest() { widgetTestApplication(); }

    void SetUp() override {
        ControllerTest::SetUp();
        // The titles and messages are compared in English, so the language is set before the
        // window controller is made.
        Localizer::shared().applyCode(QStringLiteral("en"), false);
        install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 2, 0)});
        makeController();
        ASSERT_TRUE(ctl_->start());
        diag_ = std::make_unique<DiagnosticsWindowController>(ctl_);
        diag_->setSavePanelPresenter([this](QWidget* parent, const QString& suggested,
                                            std::function<void(std::optional<QString>)> done) {
            panelParent_ = parent;
            suggested_ = suggested;
            done(answer_);
        });
    }

    void TearDown() override {
        diag_.reset();
        Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
        ControllerTest::TearDown();
    }

    // Which of Start, Stop, Reset, Export are enabled.
    std::vector<bool> enabledButtons() const {
        return {diag_->startButton()->isEnabled(), diag_->stopButton()->isEnabled(),
                diag_->resetButton()->isEnabled(), diag_->exportButton()->isEnabled()};
    }

    // ASSERT_TRUE needs a function that returns void, so a file that will not open is noted with
    // EXPECT_TRUE and then reads as an empty text.
    QString readFile(const QString& path) {
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        return QString::fromUtf8(file.readAll());
    }

    std::unique_ptr<DiagnosticsWindowController> diag_;
    // What the replaced save panel hands back: the path to write to, or nullopt for a cancelled
    // panel.
    std::optional<QString> answer_;
    QWidget* panelParent_ = nullptr;
    QString suggested_;
};

TEST_F(DiagnosticsWindowTest, OpeningBuildsThePausedWindowWithTheControllersRows) {
    EXPECT_FALSE(diag_->windowExists());
    diag_->showDiagnosticWindow();
    ASSERT_TRUE(diag_->windowExists());
    QWidget* window = diag_->window();
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Audio Diagnostics"));
    EXPECT_EQ(window->size(), QSize(920, 400));
    EXPECT_TRUE(diag_->isPaused());
    // While paused, Stop alone is disabled; running turns each of the four states around.
    EXPECT_EQ(enabledButtons(), (std::vector<bool>{true, false, true, true}));
    ASSERT_NE(diag_->timer(), nullptr);
    // The timer is active in a paused window too. Pausing changes what a tick does, not whether it
    // comes.
    EXPECT_TRUE(diag_->timer()->isActive());
    EXPECT_EQ(diag_->timer()->interval(), 500);

    const auto expected = ctl_->diagnosticRows();
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(diag_->rows(), expected);
    EXPECT_EQ(diag_->numberOfRows(), int(expected.size()));
    const QAbstractItemModel* model = diag_->table()->model();
    ASSERT_EQ(model->columnCount(), 6);
    EXPECT_EQ(model->rowCount(), int(expected.size()));
    const QStringList titles = {"Device",        "Src Overrun",
                                "Sink Underrun", "Src Resample Underrun",
                                "Latency (ms)",  "Peak (dB)"};
    // At least the given widths, wider where a title needs it; the device
    // column gives up what that takes beyond the window.
    const int widths[] = {340, 80, 80, 140, 80, 140};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(model->headerData(c, Qt::Horizontal).toString(), titles[c]);
        // The given widths add up to 860 in a window of 920 pixels, so wide titles soon use up the
        // rest. The device column pays for them and may end below its 340, which is why column 0
        // is left out here.
        if (c > 0) {
            EXPECT_GE(diag_->table()->horizontalHeader()->sectionSize(c), widths[c]);
        }
        const QString id = QString::fromLatin1(DiagnosticsWindowController::kColumnIdentifiers[c]);
        // Each cell is read by column identifier and through the Qt model, so the two ways in must
        // agree.
        for (int r = 0; r < int(expected.size()); ++r) {
            EXPECT_EQ(diag_->objectValue(id, r), expected[r][c]);
            EXPECT_EQ(model->data(model->index(r, c)).toString(), expected[r][c]);
        }
    }
    // An unknown column, a row before the first and a row just past the last give nullopt instead
    // of reading outside the table.
    EXPECT_EQ(diag_->objectValue(QStringLiteral("other"), 0), std::nullopt);
    EXPECT_EQ(diag_->objectValue(QStringLiteral("device"), -1), std::nullopt);
    EXPECT_EQ(diag_->objectValue(QStringLiteral("device"), int(expected.size())), std::nullopt);
}

TEST_F(DiagnosticsWindowTest, StartFollowsTheCountersAndStopFreezesThem) {
    diag_->showDiagnosticWindow();
    const auto frozen = diag_->rows();
    ASSERT_FALSE(frozen.empty());

    // Paused: a tick keeps the table as it was, even when the engine stops.
    ctl_->stop();
    // Ticks are called by hand, so the test does not have to wait for the 500 ms timer.
    diag_->diagnosticTimerTick();
    EXPECT_EQ(diag_->rows(), frozen);

    // Running: ticks follow the counters (a stopped engine has no rows).
    diag_->startDiagnosticTest();
    EXPECT_FALSE(diag_->isPaused());
    EXPECT_EQ(enabledButtons(), (std::vector<bool>{false, true, false, false}));
    // Start takes a reading at once: the engine was stopped above, and the rows are empty before
    // another tick has come.
    EXPECT_TRUE(diag_->rows().empty());
    ASSERT_TRUE(ctl_->start());
    diag_->diagnosticTimerTick();
    EXPECT_EQ(diag_->rows(), ctl_->diagnosticRows());

    // Stop takes one last snapshot and freezes it; the buttons act on clicks.
    diag_->stopButton()->click();
    EXPECT_TRUE(diag_->isPaused());
    EXPECT_EQ(enabledButtons(), (std::vector<bool>{true, false, true, true}));
    // The engine is stopped after this copy is taken, so a tick that still followed the counters
    // would change the rows and be caught.
    const auto atStop = diag_->rows();
    ctl_->stop();
    diag_->diagnosticTimerTick();
    EXPECT_EQ(diag_->rows(), atStop);

    // Opening again while running pauses it again.
    ASSERT_TRUE(ctl_->start());
    diag_->startButton()->click();
    EXPECT_FALSE(diag_->isPaused());
    diag_->showDiagnosticWindow();
    EXPECT_TRUE(diag_->isPaused());
    EXPECT_EQ(enabledButtons(), (std::vector<bool>{true, false, true, true}));

    // Reset refreshes at once.
    ctl_->stop();
    // The window is paused here, so the empty table shows that Reset reads the counters whatever
    // the paused state is.
    diag_->resetButton()->click();
    EXPECT_TRUE(diag_->rows().empty());
}

TEST_F(DiagnosticsWindowTest, ExportWritesTheFrozenTableAsTabSeparatedText) {
    diag_->showDiagnosticWindow();
    const auto rows = diag_->rows();
    ASSERT_FALSE(rows.empty());
    QString expected = QStringLiteral(
        "Device\tSrc Overrun\tSink Underrun\tSrc Resample Underrun\tLatency (ms)\tPeak (dB)\n");
    // Makes sure that the table really holds a placeholder cell, so that the comparison covers
    // one.
    bool hasDash = false;
    for (const auto& row : rows) {
        QStringList cells;
        for (const QString& cell : row) {
            cells << cell;
            hasDash = hasDash || cell == QStringLiteral("-");
        }
        expected += cells.join(QLatin1Char('\t')) + QLatin1Char('\n');
    }
    EXPECT_TRUE(hasDash); // an input-only device has no sink counters
    EXPECT_EQ(diag_->diagnosticSnapshotText(), expected);

    const QString path = dir_.filePath(QStringLiteral("diag.tsv"));
    answer_ = path;
    diag_->exportButton()->click();
    EXPECT_EQ(panelParent_, diag_->window());
    // The suggested file name is Chinese although the interface is English at this point: it does
    // not follow the language.
    EXPECT_TRUE(suggested_.endsWith(QStringLiteral("/音频诊断.tsv"))) << suggested_.toStdString();
    EXPECT_EQ(readFile(path), expected);

    // Cancelled: nothing written.
    const QString other = dir_.filePath(QStringLiteral("other.tsv"));
    answer_ = std::nullopt;
    diag_->exportDiagnostic();
    EXPECT_FALSE(QFile::exists(other));

    // No engine running: only the header line; Chinese titles after a
    // language change reach the window, the columns and the buttons.
    ctl_->stop();
    // Stopping the engine leaves a paused table as it was; the reset is what empties it.
    diag_->resetDiagnosticData();
    Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    diag_->reloadTexts();
    EXPECT_EQ(diag_->window()->windowTitle(), QStringLiteral("音频诊断"));
    EXPECT_EQ(diag_->table()->model()->headerData(5, Qt::Horizontal).toString(),
              QStringLiteral("信号峰值(dB)"));
    EXPECT_EQ(diag_->exportButton()->text(), QStringLiteral("导出诊断数据"));
    // The same path as before: an export replaces the earlier file, so the header line alone must
    // be left in it.
    answer_ = path;
    diag_->exportDiagnostic();
    EXPECT_EQ(readFile(path),
              QStringLiteral("设备\t源过载\t汇欠载\t源重采样欠载\t延迟(ms)\t信号峰值(dB)\n"));
}

TEST_F(DiagnosticsWindowTest, CellsWithTabsOrLineBreaksKeepTheirLineAndAFailedExportIsTold) {
    // The fixture's window controller and engine are taken down before another device is
    // installed. The new window controller knows nothing of the presenters set in SetUp, so they
    // are given again.
    diag_.reset();
    ctl_->stop();
    install({simDevice("out-1", "Desk\tLeft\nRight\r\nEnd", 0, 2)});
    makeController();
    ASSERT_TRUE(ctl_->start());
    diag_ = std::make_unique<DiagnosticsWindowController>(ctl_);
    std::vector<std::pair<QString, QString>> alerts;
    diag_->setAlertPresenter([&](QWidget*, const QString& message, const QString& informative) {
        alerts.emplace_back(message, informative);
    });
    diag_->setSavePanelPresenter(
        [this](QWidget*, const QString&, std::function<void(std::optional<QString>)> done) {
            done(answer_);
        });
    diag_->showDiagnosticWindow();

    const QStringList lines = diag_->diagnosticSnapshotText().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 3); // the header, one device, the empty rest after the last
    const QStringList cells = lines[1].split(QLatin1Char('\t'));
    // A tab kept from the device's name would make a seventh cell.
    ASSERT_EQ(cells.size(), 6);
    // Every tab, line feed and carriage return becomes one space, so the pair \r\n leaves two
    // spaces before "End".
    EXPECT_TRUE(cells[0].startsWith(QStringLiteral("Desk Left Right  End")))
        << lines[1].toStdString();
    EXPECT_FALSE(lines[1].contains(QLatin1Char('\r')));

    // The folder does not exist, so the file cannot be created; the alert has to name the path
    // that failed.
    answer_ = dir_.filePath(QStringLiteral("missing/diag.tsv"));
    diag_->exportDiagnostic();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].first, QStringLiteral("Could not export the data."));
    EXPECT_TRUE(alerts[0].second.contains(*answer_));

    // Out of room (a full disk, a file-size limit): told, and no partial file.
    answer_ = dir_.filePath(QStringLiteral("limited.tsv"));
    {
        // The limit lives in a block of its own, so that it is gone before the last export, which
        // has to succeed.
        FileSizeLimit limit(8);
        ASSERT_TRUE(limit.active());
        diag_->exportDiagnostic();
    }
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[1].first, QStringLiteral("Could not export the data."));
    EXPECT_FALSE(QFile::exists(*answer_));

    answer_ = dir_.filePath(QStringLiteral("diag.tsv"));
    diag_->exportDiagnostic();
    EXPECT_EQ(alerts.size(), 2u); // a write that works tells nothing
    EXPECT_EQ(readFile(*answer_), diag_->diagnosticSnapshotText());
}

TEST_F(DiagnosticsWindowTest, DuringARestartTheButtonsKeepTheLastRows) {
    // A signal at the speakers, whose peak the restarted engine forgets.
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    ctl_->setGeneratorEnabled(true);
    const int generator = ctl_->generatorSourceDeviceIndex();
    const int speakers = sinkDevice("Speakers");
    // Both devices are expanded so that their single channels have endpoints to connect.
    ctl_->toggleSinkDeviceExpanded(speakers);
    ctl_->toggleSourceDeviceExpanded(generator);
    ctl_->setRoute(sourceEndpoint(generator, 0), sinkEndpoint(speakers, 0));
    // Cycles driven by hand give the speakers a peak. The last check needs it, since otherwise the
    // frozen rows could equal those of the restarted engine.
    for (int i = 0; i < 4; ++i) {
        runOutputCycle(*backend_, "out-1", 2);
    }
    diag_->showDiagnosticWindow();
    const auto frozen = diag_->rows();
    ASSERT_FALSE(frozen.empty());
    // A second window controller, not opened yet, for the case of a first opening during the
    // restart.
    DiagnosticsWindowController second(ctl_);
    // The restart flag stays raised until the main queue, which only the
    // pumping below runs, takes the restart's result.
    ctl_->performRestart();
    ASSERT_TRUE(ctl_->isRestarting());
    // Time for the worker to get on, so that a read now would see the
    // restarted engine's rows (the test passes whether it does or not).
    QThread::msleep(100);
    // Start, tick, Stop and Reset would each take a reading at other times. During the restart
    // they may change the paused state, but the rows have to stay.
    diag_->startButton()->click();
    EXPECT_FALSE(diag_->isPaused());
    diag_->diagnosticTimerTick();
    diag_->stopButton()->click();
    diag_->resetButton()->click();
    EXPECT_EQ(diag_->rows(), frozen);
    // Opened for the first time now: built, but neither reset nor shown.
    second.showDiagnosticWindow();
    EXPECT_TRUE(second.windowExists());
    EXPECT_FALSE(second.window()->isVisible());
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    // With the restart over, a refresh reads again: the rows match the engine's and no longer the
    // frozen ones, because the peak is gone.
    diag_->refreshDiagnostic();
    EXPECT_EQ(diag_->rows(), ctl_->diagnosticRows());
    EXPECT_NE(diag_->rows(), frozen);
}

TEST_F(DiagnosticsWindowTest, TimerStopsForGood) {
    diag_->showDiagnosticWindow();
    diag_->invalidateTimer();
    // The timer is dropped and not just halted, so timer() gives null rather than an inactive
    // timer.
    EXPECT_EQ(diag_->timer(), nullptr);
    diag_->window()->close();
    EXPECT_TRUE(diag_->windowExists()); // closing only hides it
    diag_->showDiagnosticWindow();
    EXPECT_TRUE(diag_->window()->isVisible());
}

TEST_F(DiagnosticsWindowTest, BuiltInSavePanelIsASheetOnTheWindow) {
    // An empty presenter brings back the built-in panel.
    diag_->setSavePanelPresenter({});
    diag_->showDiagnosticWindow();
    // Taken while the window is paused, so the table is still the same when the panel is accepted.
    const QString expected = diag_->diagnosticSnapshotText();
    diag_->exportDiagnostic();
    QFileDialog* panel = diag_->window()->findChild<QFileDialog*>();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->windowModality(), Qt::WindowModal);
    EXPECT_EQ(panel->acceptMode(), QFileDialog::AcceptSave);
    const QString path = dir_.filePath(QStringLiteral("chosen.tsv"));
    panel->selectFile(path);
    // accept() is protected in QFileDialog, so the slot is called by name through the meta-object
    // system.
    QMetaObject::invokeMethod(panel, "accept");
    // The wait ends quietly when its time runs out; readFile then reports the file that did not
    // come.
    pumpUntil([&] { return QFile::exists(path); }, 2.0);
    EXPECT_EQ(readFile(path), expected);
}

TEST_F(DiagnosticsWindowTest, ColumnTitlesAndButtonsFitInEveryLanguage) {
    diag_->showDiagnosticWindow();
    for (const QString& language : InterfaceLanguages()) {
        ScopedLanguage scoped(language);
        // The open window has to be told to take up its texts again after the language has
        // changed.
        diag_->reloadTexts();
        const std::string where = "diagnostics, " + language.toStdString();
        const QTableView& table = *diag_->table();
        ExpectColumnTitlesFit(table, where);
        // Every column shows: together they fit beside the vertical scroller.
        EXPECT_LE(table.horizontalHeader()->length(),
                  920 - table.style()->pixelMetric(QStyle::PM_ScrollBarExtent))
            << where;
        ExpectTextsNotCut(*diag_->window(), where);
        ExpectChildrenInsideParents(*diag_->window(), where);
        ExpectApart({diag_->startButton(), diag_->stopButton(), diag_->resetButton(),
                     diag_->exportButton()},
                    where);
    }
}

} // namespace
