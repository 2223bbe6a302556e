/*
 * Builds the paths of the folders and files the application uses, from environment variables with
 * fixed fallbacks. It keeps no state: the environment is read again on each lookup, so a changed
 * variable shows in the next call. The XDG base folders come from one helper that falls back on
 * the home folder, and the application's own paths are appended to those bases. These are path
 * computations only; a returned folder need not exist.
 */
#include "FoundationPaths.h"

#include <QDir>
#include <QFileInfo>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace {

// An unset variable and an empty one both give a null string, so callers need only one isEmpty()
// test.
QString environmentPath(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || value[0] == '\0') {
        return {};
    }
    return QString::fromLocal8Bit(value);
}

// An XDG base folder: the variable when it holds an absolute path (relative
// ones are invalid by the XDG rules), else the home-relative default.
QString xdgDirectory(const char* variable, const char* homeRelativeDefault) {
    const QString value = environmentPath(variable);
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    // With HOME=/home/user and XDG_DATA_HOME=data, the relative value is passed over and the
    // result is /home/user/.local/share. cleanPath also removes the double slash that appears when
    // the home folder is "/".
    return QDir::cleanPath(FoundationPaths::homeDirectory() + u'/' +
                           QLatin1StringView(homeRelativeDefault));
}

} // namespace

QString FoundationPaths::applicationFolderName() {
    return QStringLiteral("Zorvane Kelpaminter");
}

QString FoundationPaths::homeDirectory() {
    const QString home = environmentPath("HOME");
    if (!home.isEmpty()) {
        return QDir::cleanPath(home);
    }
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf answers -1 when it has no fixed limit, hence the 16384-byte fallback. The texts in
    // `entry` point into this buffer, so it must outlive the use of pw_dir.
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` still null means the user has no entry.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_dir != nullptr) {
        return QDir::cleanPath(QString::fromLocal8Bit(found->pw_dir));
    }
    return QStringLiteral("/");
}

QString FoundationPaths::stringByExpandingTildeInPath(const QString& path) {
    if (path == u"~") {
        return homeDirectory();
    }
    // Only the current user's tilde is expanded; "~name/x" comes back unchanged. mid(1) keeps the
    // slash as the separator.
    if (path.startsWith(u"~/")) {
        return homeDirectory() + path.mid(1);
    }
    return path;
}

QString FoundationPaths::applicationSupportDirectory() {
    return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

QString FoundationPaths::configDirectory() {
    return xdgDirectory("XDG_CONFIG_HOME", ".config");
}

QString FoundationPaths::stateDirectory() {
    return xdgDirectory("XDG_STATE_HOME", ".local/state");
}

QString FoundationPaths::runtimeDirectory() {
    const QString value = environmentPath("XDG_RUNTIME_DIR");
    // Unlike the other XDG folders this one has no default: an unset, empty or relative value
    // gives a null string, which callers must handle.
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QString();
}

QString FoundationPaths::supportDirectory() {
    return applicationSupportDirectory() + u'/' + applicationFolderName();
}

QString FoundationPaths::diagnosticReportsDirectory() {
    return stateDirectory() + u'/' + applicationFolderName() + QStringLiteral("/DiagnosticReports");
}

QString FoundationPaths::launchAgentsDirectory() {
    return configDirectory() + QStringLiteral("/autostart");
}

QString FoundationPaths::launchAgentFileName() {
    return QStringLiteral("com.zorvane.kelpaminter.desktop");
}

QString FoundationPaths::userDefaultsFilePath() {
    return configDirectory() + QStringLiteral("/Zorvane/") + applicationFolderName() +
           QStringLiteral(".json");
}

QString FoundationPaths::halPluginDirectory() {
    const QString value = environmentPath("KP_HAL_PLUGIN_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    return defaultHalPluginDirectory();
}

QString FoundationPaths::defaultHalPluginDirectory() {
    return QStringLiteral(KP_HAL_PLUGIN_DIR_DEFAULT);
}

QString FoundationPaths::executableDirectory() {
    return QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/self/exe"))).absolutePath();
}

QString FoundationPaths::applicationResourceDirectory() {
    const QString value = environmentPath("KP_RESOURCE_DIR");
    if (!value.isEmpty() && QDir::isAbsolutePath(value)) {
        return QDir::cleanPath(value);
    }
    // An executable in /usr/bin gives /usr/share/zorvane-kelpaminter, so the resources are found
    // relative to the binary, whatever the working directory.
    return QDir::cleanPath(executableDirectory() + QStringLiteral("/../share/zorvane-kelpaminter"));
}
