/*
 * Gives Qt tests a private home, a single application and a way to run its event loop.
 * testApplication sets the folders before it constructs the application, and the pump functions
 * call it first, so they work in a test that never asked for one. The log functions share one
 * mark, so a new markLog replaces the last.
 */
#include "QtTestSupport.h"

#include "Diagnostics.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

QString g_logAtMark;

} // namespace

void preparePrivateFolders() {
    static QTemporaryDir home;
    static bool once = [] {
        // Log, defaults, taps and sockets go to a private folder.
        for (const char* var :
             {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"}) {
            const QString dir = home.path() + QLatin1Char('/') + QString::fromLatin1(var);
            QDir().mkpath(dir);
            ::setenv(var, dir.toLocal8Bit().constData(), 1);
        }
        return true;
    }();
    (void)once;
}

QCoreApplication& testApplication() {
    if (QCoreApplication* existing = QCoreApplication::instance()) {
        return *existing; // a widget test made its own application first
    }
    // QCoreApplication keeps references to these, so they must live as long as it does.
    static int argc = 1;
    static char name[] = "kp_tests";
    static char* argv[] = {name, nullptr};
    preparePrivateFolders();
    static QCoreApplication app(argc, argv);
    return app;
}

bool pumpUntil(const std::function<bool()>& done, double seconds) {
    testApplication();
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > seconds * 1000) {
            return done();
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QCoreApplication::sendPostedEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void pumpFor(double seconds) {
    pumpUntil([] { return false; }, seconds);
}

void markLog() {
    g_logAtMark = Diagnostics::recentLogText();
}

QString recentLog() {
    const QString all = Diagnostics::recentLogText();
    // If the log no longer begins with the marked text, all of it is returned.
    return all.startsWith(g_logAtMark) ? all.mid(g_logAtMark.size()) : all;
}
