#pragma once
// Abnormal-exit detection, the crash-report scan and the diagnostic report,
// next to the log (KPLog.h) whose state they share. Class calls only.

#include <QString>
#include <QStringList>

class Diagnostics {
  public:
    Diagnostics() = delete;

    // Once per launch, when launch has finished (main thread): opens the log,
    // notes whether the previous run left its ".running" marker, writes the
    // marker anew, scans for crash reports and logs the start. A second call
    // does nothing.
    static void setup();
    // At termination, after the engine stopped: logs the clean exit and
    // removes the marker. In a process that never ran setup (a second
    // instance quitting at launch) it removes nothing and logs nothing, and
    // every later log line is dropped: marker and log file belong to the
    // instance that is running.
    static void markCleanExit();
    // Whether setup found the previous run's marker.
    static bool lastSessionAbnormalExit();
    // Crash reports found at setup, newest first, at most 5; empty before setup.
    static QStringList crashReportPaths();
    // The lines in memory, oldest first, each ending with its line feed.
    static QString recentLogText();
    // The diagnostic report; `engineSummary` may be empty.
    static QString fullDiagnosticTextWithEngineSummary(const QString& engineSummary);

    // ---- Paths (read from the environment on each call) ---------------------
    static QString logDirectory();
    static QString logFilePath();
    static QString runningMarkerPath();
    static QString crashReportDirectory();

    // Tests: forget every state (lines, open file, setup) as if the process
    // had just started.
    static void resetForTesting();
};

// The report's four system-information lines.
QString SystemInfoText();
