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

// What the installer needs from the system; replaced by a fake in tests.
class DriverInstallerSystem {
  public:
    virtual ~DriverInstallerSystem() = default;
    // Runs the helper with `arguments`, through pkexec when `elevated`;
    // true when the helper reported success (exit status 0). A cancelled
    // authentication is a failure.
    virtual bool runHelper(const QStringList& arguments, bool elevated) = 0;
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
    // The helper program: beside the application's executable.
    static QString helperPath();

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
    // parent) is not writable by the user. True when the helper succeeded.
    static bool runPrivileged(const QStringList& arguments);
    // Installs (or replaces) the driver and restarts the audio host. False,
    // without asking for rights, when the carried bundle is missing.
    static bool install();
    // Removes the driver (a missing one is no failure) and restarts the
    // audio host.
    static bool uninstall();

    // Tests: replace the system (null restores the real one).
    static void setSystemForTesting(std::shared_ptr<DriverInstallerSystem> system);
};
