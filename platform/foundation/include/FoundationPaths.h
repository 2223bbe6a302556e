#pragma once
// The application's folders and fixed names. Every path is read from the
// environment (HOME, XDG_*, KP_*) when it is asked for, so a test can point
// them at a temporary folder before the first call. Nothing is created here.
// Thread-safe.

#include <QString>

class FoundationPaths {
  public:
    // "Zorvane Kelpaminter": the application's folder name everywhere.
    static QString applicationFolderName();

    // $HOME, else the password database's home folder.
    static QString homeDirectory();
    // A leading "~" or "~/" replaced by the home folder.
    static QString stringByExpandingTildeInPath(const QString& path);

    // $XDG_DATA_HOME when absolute, else ~/.local/share (the user's
    // Application Support folder).
    static QString applicationSupportDirectory();
    // $XDG_CONFIG_HOME when absolute, else ~/.config.
    static QString configDirectory();
    // $XDG_STATE_HOME when absolute, else ~/.local/state.
    static QString stateDirectory();
    // $XDG_RUNTIME_DIR when absolute, else empty.
    static QString runtimeDirectory();

    // Application Support + "Zorvane Kelpaminter": the support folder.
    static QString supportDirectory();
    // State folder + "Zorvane Kelpaminter/DiagnosticReports": where crash
    // reports of the application are looked for.
    static QString diagnosticReportsDirectory();
    // $XDG_CONFIG_HOME/autostart (the user's launch agents).
    static QString launchAgentsDirectory();
    // "com.zorvane.kelpaminter.desktop"
    static QString launchAgentFileName();
    // The user-defaults file: config folder + "Zorvane/Zorvane Kelpaminter.json".
    static QString userDefaultsFilePath();

    // The plug-ins folder the audio host loads driver bundles from:
    // $KP_HAL_PLUGIN_DIR when set and absolute, else the built-in default.
    static QString halPluginDirectory();
    // The built-in plug-ins folder (a build setting).
    static QString defaultHalPluginDirectory();

    // The application's resource folder (where it carries the driver bundle):
    // $KP_RESOURCE_DIR when set and absolute, else the folder
    // "../share/zorvane-kelpaminter" beside the running executable.
    static QString applicationResourceDirectory();
    // The folder of the running executable (from /proc/self/exe).
    static QString executableDirectory();
};
