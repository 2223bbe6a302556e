// The legal notice, the notices window, the abnormal-exit prompt, the
// diagnostic export and the engine summary of the diagnostic report.
#include "AppDelegate.h"

#include "FileManager.h"
#include "ShellPresenters.h"

#include <Diagnostics.h>
#include <DispatchQueue.h>
#include <EngineController.h>
#include <KPLog.h>
#include <Localizer.h>
#include <MainBundle.h>
#include <StringFormat.h>
#include <UserDefaults.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMainWindow>
#include <QScreen>
#include <QStandardPaths>
#include <QTextEdit>
#include <QVBoxLayout>

namespace {

constexpr char kConsentKey[] = "LegalNoticeConsentedVersion";
// Raising this number asks everyone again: a stored 1 satisfies version 1 but not version 2.
constexpr qint64 kLegalNoticeVersion = 1;

QString LegalNoticeText() {
    return loc("legal.notice");
}

QString yesNo(bool value) {
    return value ? QStringLiteral("是") : QStringLiteral("否");
}

QString joinedNames(const QStringList& names) {
    return names.isEmpty() ? QStringLiteral("（无）") : names.join(QStringLiteral(", "));
}

QString thirdPartyNoticesText() {
    QFile file(MainBundle::resourcePath() + QStringLiteral("/ThirdPartyNotices.txt"));
    QString text;
    if (file.open(QIODevice::ReadOnly)) {
        text = QString::fromUtf8(file.readAll());
    }
    // A file that is missing, unreadable or empty leaves the title as the text, so the window is
    // not blank.
    return text.isEmpty() ? loc("legal.thirdPartyTitle") : text;
}

// Gives an empty string when there is no desktop location or its folder does not exist;
// exportDiagnostics() passes the result to the save panel as its folder.
QString desktopFolder() {
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    return !desktop.isEmpty() && QDir(desktop).exists() ? desktop : QString();
}

// Writes the exported log; false after logging the failure.
bool writeDiagnosticLog(const QString& path, const QString& text) {
    QString error;
    // The error text goes to the log only; the caller learns of the failure from the return value
    // and tells the user itself.
    if (!FileManager::writeAtomically(text.toUtf8(), path, &error)) {
        KPLog("导出诊断日志失败：%@", error);
        return false;
    }
    KPLog("导出诊断日志：%@", path);
    return true;
}

} // namespace

// Accepts null, so a report can be exported before an engine exists; the summary is then a single
// line saying so.
QString EngineSummaryText(const EngineController* engine) {
    if (engine == nullptr) {
        return QStringLiteral("（引擎未初始化）\n");
    }
    const QString resolved = engine->masterClockResolvedDeviceName();
    const QStringList sources = engine->sourceNames();
    const QStringList sinks = engine->sinkNames();
    QString text;
    text += StringWithFormat("引擎运行：%@\n", yesNo(engine->running()));
    // An empty resolved name is reported as the engine's own clock, next to the selection the user
    // made.
    text += StringWithFormat("主时钟：%@（实际生效：%@）\n", engine->masterClockSelection(),
                             resolved.isEmpty() ? QStringLiteral("引擎时钟") : resolved);
    text += StringWithFormat("采样率：%u Hz\n", engine->sampleRate());
    text += StringWithFormat("缓冲：%u 帧\n", engine->effectiveBufferFrames());
    text += StringWithFormat("主延迟：%.1f ms\n", engine->roundTripLatencyMs());
    text += StringWithFormat("重采样：%@\n", yesNo(engine->isResampling()));
    text += StringWithFormat("驱动已连接：%@\n", yesNo(engine->driverConnected()));
    // The cast makes the argument match %ld, whatever integer type size() returns.
    text += StringWithFormat("输入设备（%ld）：%@\n", static_cast<long>(sources.size()),
                             joinedNames(sources));
    text += StringWithFormat("输出设备（%ld）：%@\n", static_cast<long>(sinks.size()),
                             joinedNames(sinks));
    return text;
}

// The time is written in fixed-width fields from year down to second, so names sort by age. Five
// past two in the afternoon ends in 140500.
QString DiagnosticLogFileName(const QDateTime& localTime) {
    return StringWithFormat("Zorvane-Kelpaminter-诊断日志-%@.txt",
                            localTime.toString(QStringLiteral("yyyyMMdd-HHmmss")));
}

// Returns true at once when a sufficient version is stored, otherwise asks in a modal alert. On
// false, termination has already been requested and applicationDidFinishLaunching() must stop,
// which skips the crash prompt, application capture and the update check.
bool AppDelegate::ensureLegalNoticeConsented() {
    UserDefaults defaults;
    // A missing key counts as 0, which is below version 1, so a first launch asks.
    if (defaults.integerForKey(QString::fromLatin1(kConsentKey)).value_or(0) >=
        kLegalNoticeVersion) {
        return true;
    }
    // Without a presenter the response is -1, which counts as a refusal: consent is not assumed
    // when the notice could not be shown.
    const AlertResponse response =
        shellPresenters().runModalAlert
            ? shellPresenters().runModalAlert({ShellAlert::Style::Informational,
                                               loc("legal.title"),
                                               LegalNoticeText(),
                                               {loc("legal.agree"), loc("legal.disagree")}})
            : -1;
    // Responses are button positions, so 0 is the agree button. Consent is stored for that answer
    // alone, and a refusal asks again at the next launch.
    if (response == 0) {
        defaults.setInteger(kLegalNoticeVersion, QString::fromLatin1(kConsentKey));
        return true;
    }
    terminate();
    return false;
}

// Shows the same text for reading only: it has a single close button, and the answer is neither
// checked nor stored.
void AppDelegate::showLegalNotice() {
    if (shellPresenters().runModalAlert) {
        shellPresenters().runModalAlert({ShellAlert::Style::Informational,
                                         loc("legal.title"),
                                         LegalNoticeText(),
                                         {loc("legal.close")}});
    }
}

void AppDelegate::showThirdPartyLicenses() {
    // Built on the first call and kept, so later calls just bring the same window forward without
    // reading the file again.
    if (!_thirdPartyWindow) {
        auto window = std::make_unique<QWidget>();
        window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
        window->setWindowTitle(loc("legal.thirdPartyTitle"));
        window->resize(580, 500);
        // The text scrolls itself: one vertical scroller, no horizontal one.
        auto* layout = new QVBoxLayout(window.get());
        layout->setContentsMargins(0, 0, 0, 0);
        auto* text = new QTextEdit();
        layout->addWidget(text);
        text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        text->setReadOnly(true);
        text->setLineWrapMode(QTextEdit::WidgetWidth);
        // Together with setPlainText() this shows any markup in the notices literally.
        text->setAcceptRichText(false);
        QFont font = text->font();
        font.setPixelSize(11);
        text->setFont(font);
        text->setPlainText(thirdPartyNoticesText());
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            // Centres within the available area, which leaves out panels and docks.
            QRect frame = window->geometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->setGeometry(frame);
        }
        _thirdPartyWindow = std::move(window);
    }
    _thirdPartyWindow->show();
    _thirdPartyWindow->raise();
    _thirdPartyWindow->activateWindow();
}

void AppDelegate::presentCrashDiagnosticsPrompt() {
    if (!shellPresenters().beginAlertSheet) {
        return;
    }
    // The call does not wait for an answer, so the callback holds a guarded pointer in case the
    // delegate is gone by then.
    shellPresenters().beginAlertSheet(
        _window.get(),
        {ShellAlert::Style::Warning,
         loc("crash.title"),
         loc("crash.message"),
         {loc("menu.settings.exportDiagnostics"), loc("crash.ignore")}},
        [self = QPointer<AppDelegate>(this)](AlertResponse response) {
            // The save panel follows as a sheet of its own once this one
            // has gone.
            if (response == 0) {
                DispatchQueue::main().async([self] {
                    // Checked at this point because the delegate may be destroyed between the
                    // queuing and the run.
                    if (self) {
                        self->exportDiagnostics();
                    }
                });
            }
        });
}

void AppDelegate::exportDiagnostics() {
    // Collected before the panel opens, so the log describes the moment of the request and not the
    // moment a file name is chosen.
    const QString text = Diagnostics::fullDiagnosticTextWithEngineSummary(engineSummaryText());
    if (!shellPresenters().beginSavePanel) {
        return;
    }
    shellPresenters().beginSavePanel(
        _window.get(), desktopFolder(), DiagnosticLogFileName(QDateTime::currentDateTime()),
        [self = QPointer<AppDelegate>(this), text](const QString& path) {
            // An empty path means the panel was cancelled, which ends quietly. The callback holds
            // its own copy of the text, so writing does not depend on the delegate; only the alert
            // below does.
            if (path.isEmpty() || writeDiagnosticLog(path, text)) {
                return;
            }
            // The user asked for a file: a failed write is told, not only logged.
            if (self && shellPresenters().beginAlertSheet) {
                shellPresenters().beginAlertSheet(
                    self->_window.get(),
                    {ShellAlert::Style::Warning,
                     loc("diag.logExportFailed"),
                     StringWithFormat(loc("common.writeFailedDesc"), path),
                     {loc("common.ok")}},
                    [](AlertResponse) {});
            }
        });
}

QString AppDelegate::engineSummaryText() const {
    // The temporary shared pointer lives until the call returns, so the raw pointer stays valid
    // throughout.
    return EngineSummaryText(engine().get());
}
