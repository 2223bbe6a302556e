#pragma once
// The application's log. Every line is the local time ("%Y-%m-%d %H:%M:%S"),
// a space and the message; the newest 4000 lines stay in memory and every
// line is appended to "zorvane.log" in the support folder's "logs" folder,
// which is rotated at 1 MiB keeping ".1" and ".2".
//
// Any thread except the real-time paths (it locks, allocates and writes).
// Never fails towards the caller: a line that cannot reach the file is kept
// in memory, and the next line tries the file again.

#include "StringFormat.h"

#include <QString>

// Appends one line with an already formatted message. A null message is
// dropped.
void KPLogMessage(const QString& message);

// Formats with the Foundation format syntax ("%@", "%d", "%.1f", ...; see
// StringWithFormat) and logs. Arguments are data, never formats. A null
// format logs nothing.
template <typename... Args> void KPLog(const char* format, const Args&... args) {
    if (format == nullptr) {
        return;
    }
    KPLogMessage(StringWithFormat(format, args...));
}
