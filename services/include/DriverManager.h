#pragma once
// Installs the driver bundle that the application carries into the plug-ins
// folder the audio host loads from, and removes it. The work is done by one
// fixed helper program of ours (kp-driver-helper), run with a fixed verb and
// an argument vector; when the plug-ins folder is not writable by the user,
// through pkexec, which asks for an administrator's authentication. After a
// successful change the audio host is asked to restart so that it loads or
// drops the driver at once.
//
// Main thread; install and uninstall block until the helper has finished
// (or the authentication was cancelled). Class calls only.

#include <QString>
#include <QStringList>

#include <memory>

// How a driver change ended, so that the user is told what really failed.
struct DriverChangeResult {
    enum class Outcome {
        Succeeded,
        HelperMissing,     // no helper program was found
        PkexecMissing,     // rights are needed and pkexec is not there
        NotAuthorized,     // the authentication was refused or cancelled
        HelperFailed,      // the helper ran and failed; `detail` is its error output
        HostRestartFailed, // the change was made, the audio host did not restart
        BundleMissing,     // the application carries no driver; `detail` is its path
    };
    Outcome outcome = Outcome::Succeeded;
    // The helper's error output (HelperFailed), the path looked for
    // (HelperMissing) or the carried bundle's path (BundleMissing).
    QString detail;

    bool succeeded() const { return outcome == Outcome::Succeeded; }
    explicit operator bool() const { return succeeded(); }
};

// What the installer needs from the system; replaced by a fake in tests.
class DriverInstallerSystem {
  public:
    virtual ~DriverInstallerSystem() = default;
    // Runs the helper with `arguments`, through pkexec when `elevated`.
    virtual DriverChangeResult runHelper(const QStringList& arguments, bool elevated) = 0;
    // Restarts the audio host; true on success.
    virtual bool restartAudioHost() = 0;
};

class DriverManager {
  public:
    DriverManager() = delete;

    // "ZorvaneKelpaminter.driver"
    static QString bundleName();
    // The plug-ins folder (FoundationPaths::halPluginDirectory()).
    static QString installDirectory();
    // The plug-ins folder + the bundle name.
    static QString installedBundlePath();
    // Whether anything exists at the installed bundle's path.
    static bool isInstalled();
    // The carried bundle: the resource folder + the bundle name (whether or
    // not it exists).
    static QString driverBundlePath();
    // The helper program "kp-driver-helper", the first that exists of:
    // beside the application's executable; the installed one,
    // <prefix>/<libexec>/zorvane-kelpaminter/, where <prefix> is the folder
    // above the executable's; the one of the build tree the application was
    // built in. Empty when there is none.
    static QString helperPath();
    // The same search from a given executable folder.
    static QString helperPathForExecutableDirectory(const QString& executableDirectory);
    // Where an installation keeps the helper, seen from the executable folder.
    static QString installedHelperPath(const QString& executableDirectory);
    // Runs the helper as the real system does: directly, or through the
    // pkexec found on PATH when `elevated`; pkexec's exit status 126 or 127
    // means that the authentication was refused or cancelled.
    static DriverChangeResult runHelperProcess(const QStringList& arguments, bool elevated);

    // The audio host's socket: $XDG_RUNTIME_DIR/zorvane-audiohost.sock (empty
    // without a runtime folder).
    static QString audioHostSocketPath();
    // Asks the running audio host to restart, so that it loads the plug-ins
    // folder anew. True when it agreed, and when no host is running (the
    // next one loads the folder as it starts); false when a host is there but
    // refuses or does not answer.
    static bool restartAudioHost();

    // Runs the helper with `arguments`, asking for administrator rights only
    // when the plug-ins folder (or, while it is missing, its nearest existing
    // parent) is not writable by the user.
    static DriverChangeResult runPrivileged(const QStringList& arguments);
    // Installs (or replaces) the driver and restarts the audio host. A
    // failure, without asking for rights, when the carried bundle is missing.
    static DriverChangeResult install();
    // Removes the driver (a missing one is no failure) and restarts the
    // audio host.
    static DriverChangeResult uninstall();

    // Tests: replace the system (null restores the real one).
    static void setSystemForTesting(std::shared_ptr<DriverInstallerSystem> system);
};
