#pragma once
// The system log (syslog, identity "Zorvane Kelpaminter"), for the few
// messages that go there instead of the application log. Any thread.

#include "StringFormat.h"

#include <QString>

#include <functional>

class SystemLog {
  public:
    // Writes one message (as data: it is never read as a format).
    static void write(const QString& message);

    template <typename... Args> static void log(const char* format, const Args&... args) {
        write(StringWithFormat(format, args...));
    }

    // Tests: send messages to `sink` instead of syslog; an empty function
    // restores syslog.
    static void setSinkForTesting(std::function<void(const QString&)> sink);
};
