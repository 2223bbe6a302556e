/*
 * Sends messages to the system log, or to a test sink instead while one is set.
 */
#include "SystemLog.h"

#include <syslog.h>

#include <mutex>

namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(const QString&)>& testSink() {
    static std::function<void(const QString&)> sink;
    return sink;
}

} // namespace

void SystemLog::write(const QString& message) {
    {
        std::lock_guard lock(sinkMutex());
        if (testSink()) {
            // Runs with the lock held, so a sink must not call write or setSinkForTesting itself.
            testSink()(message);
            return;
        }
    }
    static std::once_flag opened;
    std::call_once(opened, [] { openlog("Zorvane Kelpaminter", LOG_PID, LOG_USER); });
    // The fixed "%s" keeps percent signs in the message from being read as directives.
    syslog(LOG_NOTICE, "%s", message.toUtf8().constData());
}

void SystemLog::setSinkForTesting(std::function<void(const QString&)> sink) {
    std::lock_guard lock(sinkMutex());
    testSink() = std::move(sink);
}
