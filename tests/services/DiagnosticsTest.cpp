/*
 * Checks the application's log, its session marker and the diagnostic report built from them. A
 * logged line goes to a bounded memory buffer and to a file that is rotated by size; setup reads
 * the marker left by the previous run, writes a new one and scans for crash reports, and a clean
 * exit removes the marker. Resetting the state while leaving the files in place is how the tests
 * play a later launch. Files are therefore prepared before the first log line or setup call that
 * should find them.
 */
#include "Diagnostics.h"
#include "KPLog.h"
#include "TemporaryHome.h"

#include <FileManager.h>
#include <MainBundle.h>

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

namespace {

// Reaching this size is enough to rotate; the file need not exceed it.
constexpr qint64 kRotateBytes = 1048576;
// Ten characters of date, eight of time and a space after each: 10 + 1 + 8 + 1 = 20.
constexpr int kTimestampBytes = 20; // "YYYY-MM-DD HH:MM:SS "

class DiagnosticsTest : public testing::Test {
  protected:
    // The log state is reached through static functions and outlives a fixture, so it is reset on
    // both sides of a test; otherwise lines, marker state and crash lists would leak into the next
    // one.
    void SetUp() override { Diagnostics::resetForTesting(); }
    void TearDown() override {
        Diagnostics::resetForTesting();
        MainBundle::clearInfoValuesForTesting();
    }

    // A file that cannot be opened reads as empty, so a comparison with empty bytes would not tell
    // a missing file from an empty one.
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // Creates the parent folders first. A failed assertion here leaves only this helper; the
    // calling test is marked as failed but goes on.
    static void writeFile(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Rotated files carry a number after the full log name; 1 is the newest and 2 the oldest kept.
    static QString generation(int n) {
        return Diagnostics::logFilePath() + QStringLiteral(".") + QString::number(n);
    }

    // Built before SetUp runs, so the paths that the log uses already lie under the temporary
    // folder when the first reset happens.
    TemporaryHome home;
};

TEST_F(DiagnosticsTest, LinesCarryTheLocalTimeAndReachMemoryAndFile) {
    // The argument itself holds format specifiers. They must come out as plain text: only the
    // format string is interpreted, and 7 must still land in its own place.
    KPLog("引擎启动失败：%@ (%d)", "%n%s%@", 7);
    const QString expected = QStringLiteral("引擎启动失败：%n%s%@ (7)\n");
    const QString memory = Diagnostics::recentLogText();
    // The dot matches line feeds too, so an unexpected second line would end up in the capture and
    // fail the comparison.
    static const QRegularExpression line(
        QStringLiteral("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} (.*\\n)$"),
        QRegularExpression::DotMatchesEverythingOption);
    const auto match = line.match(memory);
    ASSERT_TRUE(match.hasMatch()) << memory.toStdString();
    EXPECT_EQ(match.captured(1), expected);
    EXPECT_EQ(QString::fromUtf8(
                  contents(home.path("home/.local/share/Zorvane Kelpaminter/logs/zorvane.log"))),
              memory);
}

TEST_F(DiagnosticsTest, MemoryKeepsTheNewest4000Lines) {
    for (int i = 1; i <= 4001; ++i) {
        KPLog("line %d", i);
    }
    const QString text = Diagnostics::recentLogText();
    const QStringList lines = text.split(u'\n', Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4000);
    EXPECT_TRUE(lines.first().endsWith(u" line 2"));
    EXPECT_TRUE(lines.last().endsWith(u" line 4001"));
    EXPECT_TRUE(text.endsWith(u'\n'));
}

TEST_F(DiagnosticsTest, RotatesWhenALineBringsTheFileToExactlyOneMebibyte) {
    const QByteArray message = "0123456789";
    // 20 bytes of time, 10 of message and a line feed make 31, so the prepared file holds 1048576
    // - 31 = 1048545 bytes.
    const qint64 lineBytes = kTimestampBytes + message.size() + 1;
    writeFile(generation(2), "oldest");
    writeFile(generation(1), "older");
    writeFile(Diagnostics::logFilePath(), QByteArray(kRotateBytes - lineBytes, 'x'));

    // This line takes 20 + 9 + 1 = 30 bytes and leaves the file at 1048575.
    KPLog("%@", "012345678"); // one byte short of the limit: no rotation
    EXPECT_EQ(FileManager::fileSize(Diagnostics::logFilePath()), kRotateBytes - 1);
    EXPECT_EQ(contents(generation(1)), "older");

    Diagnostics::resetForTesting(); // a later run finds the file one line short
    QFile(Diagnostics::logFilePath()).resize(kRotateBytes - lineBytes);
    KPLog("%@", QString::fromLatin1(message)); // reaches 1 MiB exactly
    // Rotation follows the write that reaches the limit, so the full line belongs to the rotated
    // file, and no current log exists until the next line is logged.
    EXPECT_FALSE(FileManager::itemExists(Diagnostics::logFilePath()));
    EXPECT_EQ(FileManager::fileSize(generation(1)), kRotateBytes);
    EXPECT_TRUE(contents(generation(1)).endsWith(" 0123456789\n"));
    EXPECT_EQ(contents(generation(2)), "older"); // the oldest is gone

    KPLog("fresh");
    EXPECT_TRUE(contents(Diagnostics::logFilePath()).endsWith(" fresh\n"));
    // The new file holds nothing but this line: 20 bytes of time and the 6 bytes of "fresh" with
    // its line feed.
    EXPECT_EQ(FileManager::fileSize(Diagnostics::logFilePath()), kTimestampBytes + 6);
}

TEST_F(DiagnosticsTest, AnOversizedFileFromAnEarlierRunIsRotatedBeforeItIsOpened) {
    writeFile(Diagnostics::logFilePath(), QByteArray(kRotateBytes + 10, 'x'));
    writeFile(generation(1), "older");
    KPLog("first of this run");
    // The size is unchanged, which shows that the old file was moved before anything was appended
    // to it.
    EXPECT_EQ(FileManager::fileSize(generation(1)), kRotateBytes + 10);
    EXPECT_EQ(contents(generation(2)), "older");
    EXPECT_TRUE(contents(Diagnostics::logFilePath()).endsWith(" first of this run\n"));
}

TEST_F(DiagnosticsTest, AnUnwritableLogFolderKeepsLinesInMemory) {
    // A plain file at the folder's path keeps the folder from being created, whatever rights the
    // test runs with.
    writeFile(Diagnostics::logDirectory(), "a file where the folder should be");
    KPLog("kept");
    EXPECT_TRUE(Diagnostics::recentLogText().endsWith(u" kept\n"));
    QFile::remove(Diagnostics::logDirectory());
    // No reset in between: one failure to open the file must not turn file logging off for the
    // rest of the run.
    KPLog("retried");
    EXPECT_TRUE(contents(Diagnostics::logFilePath()).endsWith(" retried\n"));
}

TEST_F(DiagnosticsTest, ALeftMarkerMeansAnAbnormalExitAndACleanExitRemovesIt) {
    // A marker that is present before setup means the previous run never reached its clean exit.
    writeFile(Diagnostics::runningMarkerPath(), "pid=1 started=then");
    Diagnostics::setup();
    EXPECT_TRUE(Diagnostics::lastSessionAbnormalExit());
    EXPECT_TRUE(Diagnostics::recentLogText().contains(u"应用启动（v"));
    EXPECT_TRUE(Diagnostics::recentLogText().endsWith(u"，上次异常退出）\n"));
    EXPECT_TRUE(contents(Diagnostics::runningMarkerPath()).startsWith("pid="));

    const QString before = Diagnostics::recentLogText();
    Diagnostics::setup(); // a second call changes nothing and logs nothing
    EXPECT_EQ(Diagnostics::recentLogText(), before);

    Diagnostics::markCleanExit();
    EXPECT_FALSE(FileManager::itemExists(Diagnostics::runningMarkerPath()));
    EXPECT_TRUE(Diagnostics::recentLogText().endsWith(u" 应用正常退出\n"));

    // The reset forgets the state in memory but leaves the disk alone. As the clean exit removed
    // the marker, the next setup reports a normal end.
    Diagnostics::resetForTesting(); // the next launch
    // Without a version value the log line shows a question mark instead of leaving the place
    // empty.
    MainBundle::setInfoValueForTesting(u"CFBundleShortVersionString"_qs, std::nullopt);
    Diagnostics::setup();
    EXPECT_FALSE(Diagnostics::lastSessionAbnormalExit());
    EXPECT_TRUE(Diagnostics::recentLogText().endsWith(u" 应用启动（v?，上次正常退出）\n"));
}

TEST_F(DiagnosticsTest, ASecondInstanceThatNeverSetUpLeavesTheFirstOnesMarker) {
    writeFile(Diagnostics::runningMarkerPath(), "pid=1 started=now");
    // Only a process that ran setup owns the marker. Removing another instance's marker would hide
    // that instance's later crash.
    Diagnostics::markCleanExit();
    EXPECT_TRUE(FileManager::itemExists(Diagnostics::runningMarkerPath()));
    EXPECT_FALSE(Diagnostics::recentLogText().contains(u"应用正常退出"));
    // Once the exit was marked, further lines are dropped from memory and file alike, even in a
    // process that never ran setup.
    KPLog("终止时的一行");
    EXPECT_TRUE(Diagnostics::recentLogText().isEmpty());
    EXPECT_FALSE(FileManager::itemExists(Diagnostics::logFilePath()));
    EXPECT_FALSE(Diagnostics::lastSessionAbnormalExit());
    EXPECT_TRUE(Diagnostics::crashReportPaths().isEmpty());
}

// A report counts if its name contains the application's word in any letter case and ends in a
// lower-case .ips or .crash. The matches are ordered by modification time, newest first.
TEST_F(DiagnosticsTest, CrashScanKeepsTheFiveNewestMatchingReportsOfTheLastWeek) {
    const QString folder = home.path("home/.local/state/Zorvane Kelpaminter/DiagnosticReports");
    ASSERT_EQ(Diagnostics::crashReportDirectory(), folder);
    const QDateTime now = QDateTime::currentDateTime();
    struct Report {
        const char* name;
        qint64 ageSeconds;
        bool listed;
    };
    // Listed entries must stay in order of rising age, because the expected list is built in table
    // order. The wrongly named ones are the youngest at 50 seconds, so accepting one by mistake
    // would push a valid report out of the five.
    const Report reports[] = {
        {"Zorvane Kelpaminter-2026-12-18-1.ips", 100, true},
        {"zorvane-kelpaminter_2026.crash", 200, true},
        {"ZORVANE.ips", 300, true},
        {"kpZoRvAnE.ips", 400, true},
        {"Zorvane-5.ips", 500, true},
        {"Zorvane-6.ips", 600, false},         // sixth newest
        {"Zorvane-7.crash", 700, false},       // seventh newest
        {"Zorvane-old.ips", 8 * 86400, false}, // older than a week
        {"Zorvane-upper.IPS", 50, false},      // extension is case-sensitive
        {"Zorvane.ips.txt", 50, false},
        {"Other-app.ips", 50, false},
    };
    for (const Report& r : reports) {
        const QString path = folder + u'/' + QString::fromLatin1(r.name);
        writeFile(path, "report");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        // The time is set after the content is written, since writing would make the file new
        // again.
        ASSERT_TRUE(
            file.setFileTime(now.addSecs(-r.ageSeconds), QFileDevice::FileModificationTime));
    }
    Diagnostics::setup();
    QStringList expected;
    for (const Report& r : reports) {
        if (r.listed) {
            expected << folder + u'/' + QString::fromLatin1(r.name);
        }
    }
    EXPECT_EQ(Diagnostics::crashReportPaths(), expected);
}

TEST_F(DiagnosticsTest, ReportWithoutEngineLogOrCrashesShowsTheFixedPlaceholders) {
    const QString text = Diagnostics::fullDiagnosticTextWithEngineSummary(QString());
    EXPECT_TRUE(text.startsWith(u"===== Zorvane Kelpaminter 诊断日志 =====\n生成时间："));
    const QStringList fixedParts = {
        QStringLiteral("\n\n----- 系统信息 -----\n应用版本："),
        QStringLiteral("\n驱动版本：?（未安装）\n系统："),
        QStringLiteral("\n硬件："),
        QStringLiteral("\n----- 引擎状态 -----\n（无）\n"),
        QStringLiteral("\n----- 应用日志（内存缓冲） -----\n（空）\n"),
    };
    // Each search starts behind the previous match, so the parts must appear in this order as well
    // as exist.
    qsizetype from = 0;
    for (const QString& part : fixedParts) {
        const qsizetype at = text.indexOf(part, from);
        EXPECT_GE(at, from) << part.toStdString();
        // A missing part leaves the position where it was, so the remaining parts are still
        // checked and reported.
        from = at < 0 ? from : at + part.size();
    }
    EXPECT_TRUE(text.endsWith(u"（空）\n\n（无匹配的崩溃报告）\n"));
    static const QRegularExpression hardware(
        QStringLiteral("硬件：.+（(arm64|x86_64)，\\d+ 核，内存 \\d+\\.\\d GB）\n"));
    EXPECT_TRUE(hardware.match(text).hasMatch());
}

TEST_F(DiagnosticsTest, ReportCarriesSummaryLogAndCrashReportsCutOnACharacterBoundary) {
    // Three reports cover the cases of the cut: a character lying across it, plain text beyond it,
    // and bytes that are not valid UTF-8.
    const QString folder = Diagnostics::crashReportDirectory();
    // 19999 units, then a character of two units across the 20000 cut.
    const QByteArray straddling = QByteArray(19999, 'a') + "\xF0\x9F\x8E\xB5" + "tail";
    writeFile(folder + "/Zorvane-a.ips", straddling);
    writeFile(folder + "/Zorvane-b.ips", QByteArray(25000, 'b'));
    writeFile(folder + "/Zorvane-c.ips", "bad \xC3\x28 utf-8");
    MainBundle::setInfoValueForTesting(u"CFBundleShortVersionString"_qs, u"2.1.0"_qs);
    MainBundle::setInfoValueForTesting(u"CFBundleVersion"_qs, u"210"_qs);
    // The driver's version comes from the carried bundle's property list, while the installed
    // state comes from the plug-ins folder, where an empty folder of the right name is enough
    // here.
    writeFile(home.path("resources/ZorvaneKelpaminter.driver/Contents/Info.plist"),
              "<plist><dict><key>CFBundleVersion</key><string>7.5</string></dict></plist>");
    QDir().mkpath(home.path("plugins/ZorvaneKelpaminter.driver"));

    Diagnostics::setup();
    const QString summary = QStringLiteral("引擎：运行中");
    const QString text = Diagnostics::fullDiagnosticTextWithEngineSummary(summary);

    EXPECT_TRUE(text.contains(u"应用版本：2.1.0 (build 210)\n驱动版本：7.5（已安装）\n"));
    EXPECT_TRUE(
        text.contains(u"\n----- 引擎状态 -----\n引擎：运行中\n----- 应用日志（内存缓冲） -----\n"));
    EXPECT_TRUE(text.contains(Diagnostics::recentLogText()));
    EXPECT_TRUE(text.contains(u"\n----- 崩溃报告（3 份） -----\n"));
    // The line feed pins the length: the character at units 19999 and 20000 does not fit whole, so
    // the text stops at 19999 units.
    EXPECT_TRUE(
        text.contains(QStringLiteral("\n--- Zorvane-a.ips ---\n") + QString(19999, u'a') + u'\n'));
    EXPECT_TRUE(
        text.contains(QStringLiteral("\n--- Zorvane-b.ips ---\n") + QString(20000, u'b') + u'\n'));
    EXPECT_FALSE(text.contains(QString(20001, u'b')));
    // Invalid UTF-8 gives the placeholder instead of text with replacement characters.
    EXPECT_TRUE(text.contains(u"\n--- Zorvane-c.ips ---\n（无法读取）\n"));
    for (qsizetype i = 0; i < text.size(); ++i) { // no half of a character anywhere
        if (text.at(i).isHighSurrogate()) {
            ASSERT_TRUE(i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) << i;
        }
    }
}

TEST_F(DiagnosticsTest, EveryLineOfSystemInformation) {
    MainBundle::setInfoValueForTesting(u"CFBundleVersion"_qs, std::nullopt);
    const QStringList lines = SystemInfoText().split(u'\n');
    ASSERT_EQ(lines.size(), 5); // four lines, each ending with a line feed
    EXPECT_TRUE(lines[0].startsWith(u"应用版本：") && lines[0].endsWith(u" (build ?)"));
    EXPECT_EQ(lines[1], u"驱动版本：?（未安装）");
    EXPECT_TRUE(lines[2].startsWith(u"系统："));
    EXPECT_TRUE(lines[3].startsWith(u"硬件："));
    EXPECT_TRUE(lines[4].isEmpty());
}

} // namespace
