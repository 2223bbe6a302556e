/*
 * Keeps the log in memory and on disk, detects whether the last run ended cleanly, and assembles
 * the text a user can send for diagnosis. A message passes from KPLogMessage to appendLine, which
 * stamps nothing itself but stores the finished line, writes it and rotates the file, all under
 * g_logLock. setup reads the running marker left by the last session before writing its own, and
 * markCleanExit removes it, so a marker found at start means that the previous run did not reach
 * its clean exit. The full diagnostic text joins system facts, the caller's engine summary, the
 * memory buffer and the crash reports found at setup.
 */
#include "Diagnostics.h"

#include "DriverManager.h"
#include "KPLog.h"

#include <FileManager.h>
#include <FoundationPaths.h>
#include <MainBundle.h>
#include <StringFormat.h>

#include <QDateTime>
#include <QFile>
#include <QStringDecoder>
#include <QSysInfo>

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>

namespace {

constexpr size_t kMaxMemoryLines = 4000;
constexpr uint64_t kRotateBytes = 1048576; // 1 MiB
constexpr qsizetype kCrashReportMaxUnits = 20000;
constexpr qint64 kCrashReportMaxAgeSeconds = 604800; // 7 days
constexpr qsizetype kMaxCrashReports = 5;

// Lets the unique_ptr close the stream, so resetting g_logFile is all that rotation and the test
// reset need. The deleter is not called for a null pointer, which std::fclose would not accept.
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// g_logLock guards every member but abnormalExit and crashReports, which
// setup writes once on the main thread before any reader.
std::mutex g_logLock;
std::deque<QString> g_lines;
std::unique_ptr<std::FILE, FileCloser> g_logFile;
// Running size of the open file, counted here so that a size query is not needed for each line. It
// goes back to 0 whenever g_logFile is closed and is measured again on opening.
uint64_t g_logFileBytes = 0;
bool g_setupDone = false;
// A process that never set up and has been told of its exit writes no more:
// the marker, the file and the folder belong to the instance that set up.
bool g_exitedWithoutSetup = false;
bool g_abnormalExit = false;
QStringList g_crashReports;

QString LogDirectory() {
    return FoundationPaths::supportDirectory() + QStringLiteral("/logs");
}

QString LogFilePath() {
    return LogDirectory() + QStringLiteral("/zorvane.log");
}

QString RunningMarkerPath() {
    return FoundationPaths::supportDirectory() + QStringLiteral("/.running");
}

QString generationPath(int n) {
    return LogFilePath() + StringWithFormat(".%d", n);
}

// The caller holds g_logLock. The order matters: ".2" is removed, ".1" becomes ".2", then the
// current file becomes ".1"; the other way round, the current file would overwrite ".1" before it
// had been moved. A rename whose source is missing just fails, as on the first rotation. The
// stream is left closed, and the next line opens a new file.
void RotateLogLocked() {
    g_logFile.reset();
    g_logFileBytes = 0;
    const QString path = LogFilePath();
    FileManager::removeItem(generationPath(2));
    std::rename(QFile::encodeName(generationPath(1)).constData(),
                QFile::encodeName(generationPath(2)).constData());
    std::rename(QFile::encodeName(path).constData(),
                QFile::encodeName(generationPath(1)).constData());
}

// The caller holds g_logLock. Does nothing while the stream is open, so it is cheap to call for
// each line; after a rotation or a failed open it tries again. A file already at the limit from an
// earlier run is rotated before it is opened.
void EnsureLogFileOpenLocked() {
    if (g_logFile) {
        return;
    }
    FileManager::createDirectory(LogDirectory());
    const QString path = LogFilePath();
    if (static_cast<uint64_t>(FileManager::fileSize(path)) >= kRotateBytes) {
        RotateLogLocked();
    }
    // "a" keeps what earlier runs wrote, and "e" closes the descriptor on exec, so child processes
    // do not inherit the log.
    g_logFile.reset(std::fopen(QFile::encodeName(path).constData(), "abe"));
    if (!g_logFile) {
        return; // memory only; the next line tries again
    }
    // The initial position of an append stream is not dependable before the first write, so the
    // code seeks to the end to have ftell give the existing size.
    std::fseek(g_logFile.get(), 0, SEEK_END);
    const long position = std::ftell(g_logFile.get());
    g_logFileBytes = position > 0 ? static_cast<uint64_t>(position) : 0;
}

// Uses localtime_r because lines are stamped before the lock is taken, possibly by several threads
// at once, and localtime shares one static buffer. The result is 19 characters, well within the
// 32.
QString localTimestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[32];
    const size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return QString::fromLatin1(buffer, static_cast<qsizetype>(n));
}

// Expects a line that already ends in a newline. The line goes into memory before the file is
// touched, so a file that cannot be opened costs only the disk copy.
void appendLine(const QString& line) {
    std::lock_guard lock(g_logLock);
    if (g_exitedWithoutSetup) {
        return;
    }
    g_lines.push_back(line);
    while (g_lines.size() > kMaxMemoryLines) {
        g_lines.pop_front();
    }
    EnsureLogFileOpenLocked();
    if (!g_logFile) {
        return;
    }
    const QByteArray bytes = line.toUtf8();
    if (bytes.isEmpty()) {
        return;
    }
    const size_t written = std::fwrite(bytes.constData(), 1, size_t(bytes.size()), g_logFile.get());
    // Flushing after each line hands it to the system at once, so the last lines before a crash
    // are not lost in the stream's buffer.
    std::fflush(g_logFile.get());
    g_logFileBytes += written;
    // Checked after writing, so a line is never split between two files and a file may pass the
    // limit by part of its last line: 1048500 bytes plus a line of 100 gives 1048600, which is
    // over 1048576 and rotates.
    if (g_logFileBytes >= kRotateBytes) {
        RotateLogLocked();
    }
}

// Filters by extension, name and age, then returns at most five paths, newest first. A missing or
// unreadable folder gives an empty list.
QStringList ScanCrashReports() {
    const QString folder = Diagnostics::crashReportDirectory();
    const std::optional<QStringList> names = FileManager::contentsOfDirectory(folder);
    if (!names || names->isEmpty()) {
        return {};
    }
    const QDateTime cutOff = QDateTime::currentDateTime().addSecs(-kCrashReportMaxAgeSeconds);
    struct Report {
        QString path;
        std::optional<QDateTime> modified;
    };
    std::vector<Report> kept;
    for (const QString& name : *names) {
        const qsizetype dot = name.lastIndexOf(u'.');
        // Requiring a dot after the first character means that a file called just ".ips" counts as
        // having no extension and is passed over.
        const QString extension = dot > 0 ? name.mid(dot + 1) : QString();
        if (extension != u"ips" && extension != u"crash") {
            continue;
        }
        if (!name.contains(u"Zorvane", Qt::CaseInsensitive)) {
            continue;
        }
        Report report{folder + u'/' + name, FileManager::modificationDate(folder + u'/' + name)};
        // Only a known date can rule a report out; one whose date cannot be read is kept and
        // sorted behind the dated ones.
        if (report.modified && *report.modified < cutOff) {
            continue;
        }
        kept.push_back(std::move(report));
    }
    // Dated reports come before undated ones, and two undated ones compare as equal, which keeps
    // this a valid strict ordering; the stable sort then leaves them in listing order.
    std::stable_sort(kept.begin(), kept.end(), [](const Report& a, const Report& b) {
        if (!a.modified || !b.modified) {
            return a.modified.has_value() && !b.modified.has_value();
        }
        return *a.modified > *b.modified;
    });
    QStringList paths;
    for (const Report& report : kept) {
        if (paths.size() == kMaxCrashReports) {
            break;
        }
        paths.append(report.path);
    }
    return paths;
}

// A crash report's text, cut to its first 20000 UTF-16 units without
// splitting a surrogate pair; nullopt when it is unreadable or not UTF-8.
std::optional<QString> crashReportBody(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    const QByteArray bytes = file.readAll();
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    if (text.size() > kCrashReportMaxUnits) {
        qsizetype cut = kCrashReportMaxUnits;
        // If the last unit kept, index 19999, is the first half of a pair, the cut moves back to
        // 19999 units so that no lone half remains.
        if (text.at(cut - 1).isHighSurrogate()) {
            --cut;
        }
        text.truncate(cut);
    }
    return text;
}

QString infoValue(const char* key) {
    return MainBundle::objectForInfoDictionaryKey(QString::fromLatin1(key))
        .value_or(QStringLiteral("?"));
}

QString hardwareModel() {
    // Tries the device tree first, as found on many ARM boards, then the DMI product name. The
    // first that gives non-empty text wins, otherwise the result is "?".
    for (const char* path :
         {"/sys/firmware/devicetree/base/model", "/sys/devices/virtual/dmi/id/product_name"}) {
        QFile file(QString::fromLatin1(path));
        if (file.open(QIODevice::ReadOnly)) {
            QString model = QString::fromUtf8(file.readAll());
            // Device tree strings end in a null byte, which trimmed() would not remove; the
            // newline that ends the DMI text is left to trimmed().
            model.remove(QChar(u'\0'));
            model = model.trimmed();
            if (!model.isEmpty()) {
                return model;
            }
        }
    }
    return QStringLiteral("?");
}

QString architectureName() {
    utsname names{};
    if (uname(&names) == 0) {
        const QString machine = QString::fromLatin1(names.machine);
        if (machine == u"aarch64" || machine == u"arm64") {
            return QStringLiteral("arm64");
        }
    }
    return QStringLiteral("x86_64");
}

QString operatingSystemVersionString() {
    return QSysInfo::prettyProductName() + QStringLiteral(" (") + QSysInfo::kernelType() + u' ' +
           QSysInfo::kernelVersion() + u')';
}

} // namespace

void KPLogMessage(const QString& message) {
    if (message.isNull()) {
        return;
    }
    // The message is passed as an argument, so a "%" in it stays literal. The newline added here
    // is what lets recentLogText join the lines without separators.
    appendLine(StringWithFormat("%s %@\n", localTimestamp(), message));
}

QString Diagnostics::logDirectory() {
    return LogDirectory();
}

QString Diagnostics::logFilePath() {
    return LogFilePath();
}

QString Diagnostics::runningMarkerPath() {
    return RunningMarkerPath();
}

QString Diagnostics::crashReportDirectory() {
    return FoundationPaths::diagnosticReportsDirectory();
}

// Only the first call has an effect. The lock covers the marker and the file but is released
// before the start message, because KPLog takes the same non-recursive mutex and would deadlock.
void Diagnostics::setup() {
    {
        std::lock_guard lock(g_logLock);
        if (g_setupDone) {
            return;
        }
        g_setupDone = true;
        FileManager::createDirectory(LogDirectory());
        EnsureLogFileOpenLocked();
        // This must come before the marker is written below, otherwise each start would find its
        // own marker and report an abnormal exit.
        g_abnormalExit = FileManager::itemExists(RunningMarkerPath());
        const QString marker = StringWithFormat(
            "pid=%d started=%@", static_cast<int>(getpid()),
            QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss +0000")));
        FileManager::writeAtomically(marker.toUtf8(), RunningMarkerPath());
    }
    g_crashReports = ScanCrashReports();
    KPLog("应用启动（v%@，上次%@）", infoValue("CFBundleShortVersionString"),
          g_abnormalExit ? "异常退出" : "正常退出");
}

void Diagnostics::markCleanExit() {
    {
        std::lock_guard lock(g_logLock);
        if (!g_setupDone) {
            g_exitedWithoutSetup = true; // not our marker: another instance owns it
            return;
        }
    }
    // Logged outside the block above because appendLine locks g_logLock itself. The marker goes
    // last, so a process that dies before this point still counts as an abnormal exit.
    KPLog("应用正常退出");
    FileManager::removeItem(RunningMarkerPath());
}

bool Diagnostics::lastSessionAbnormalExit() {
    return g_abnormalExit;
}

QStringList Diagnostics::crashReportPaths() {
    return g_crashReports;
}

QString Diagnostics::recentLogText() {
    std::lock_guard lock(g_logLock);
    QString text;
    for (const QString& line : g_lines) {
        text += line;
    }
    return text;
}

QString SystemInfoText() {
    QString text;
    text += StringWithFormat("应用版本：%@ (build %@)\n", infoValue("CFBundleShortVersionString"),
                             infoValue("CFBundleVersion"));
    // Read from the bundle the application carries, not the installed one, so a version can appear
    // next to "not installed".
    const QString driverVersion =
        PropertyList::stringForKey(DriverManager::driverBundlePath() +
                                       QStringLiteral("/Contents/Info.plist"),
                                   QStringLiteral("CFBundleVersion"))
            .value_or(QStringLiteral("?"));
    text += StringWithFormat("驱动版本：%@（%@）\n", driverVersion,
                             DriverManager::isInstalled() ? "已安装" : "未安装");
    text += StringWithFormat("系统：%@\n", operatingSystemVersionString());
    // sysconf returns -1 on failure, so the count is held to at least 1 and the pages to at least
    // 0. The product is taken in double to avoid integer overflow: 4194304 pages of 4096 bytes,
    // divided by 2^30, prints as 16.0.
    const long processors = std::max(1L, sysconf(_SC_NPROCESSORS_CONF));
    const double memoryBytes =
        double(std::max(0L, sysconf(_SC_PHYS_PAGES))) * double(sysconf(_SC_PAGE_SIZE));
    text += StringWithFormat("硬件：%@（%@，%lu 核，内存 %.1f GB）\n", hardwareModel(),
                             architectureName(), static_cast<unsigned long>(processors),
                             memoryBytes / 1073741824.0);
    return text;
}

// Must not be called with g_logLock held, since recentLogText takes it. Empty sections get a
// placeholder, and an unreadable crash report gets one in place of its body, so one bad file does
// not stop the rest.
QString Diagnostics::fullDiagnosticTextWithEngineSummary(const QString& engineSummary) {
    QString text;
    text += StringWithFormat(
        "===== Zorvane Kelpaminter 诊断日志 =====\n生成时间：%@\n\n",
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
    text += QStringLiteral("----- 系统信息 -----\n");
    text += SystemInfoText();
    text += QStringLiteral("\n----- 引擎状态 -----\n");
    text += engineSummary.isEmpty() ? QStringLiteral("（无）\n") : engineSummary;
    text += QStringLiteral("\n----- 应用日志（内存缓冲） -----\n");
    const QString log = recentLogText();
    text += log.isEmpty() ? QStringLiteral("（空）\n") : log;
    const QStringList reports = crashReportPaths();
    if (reports.isEmpty()) {
        text += QStringLiteral("\n（无匹配的崩溃报告）\n");
        return text;
    }
    text += StringWithFormat("\n----- 崩溃报告（%lu 份） -----\n",
                             static_cast<unsigned long>(reports.size()));
    for (const QString& path : reports) {
        text += StringWithFormat("\n--- %@ ---\n", path.section(u'/', -1));
        text += crashReportBody(path).value_or(QStringLiteral("（无法读取）"));
        text += u'\n';
    }
    return text;
}

// Clears only the state in memory. The log files and the running marker stay on disk, so a setup
// that follows reports an abnormal exit unless the marker is removed too.
void Diagnostics::resetForTesting() {
    std::lock_guard lock(g_logLock);
    g_lines.clear();
    g_logFile.reset();
    g_logFileBytes = 0;
    g_setupDone = false;
    g_exitedWithoutSetup = false;
    g_abnormalExit = false;
    g_crashReports.clear();
}
