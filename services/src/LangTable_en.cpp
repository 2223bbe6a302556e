/*
 * Supplies the English texts of the user interface as a hash from key to text. The texts stand in
 * a constant array of UTF-8 C strings, which buildTable() turns into Qt strings the first time
 * LangTable_en() is called; later calls return the same hash. Localizer fetches it for the code
 * "en", searches it first and falls back to the Chinese table for a key it lacks. A new text
 * therefore needs a row in both tables, or the bare key appears when Chinese is active.
 */
#include "LangTable_en.h"

#include <iterator>

namespace {

// One row of the table, kept as two plain pointers so that the whole array can be constexpr.
// QString and QHash allocate at run time, so the conversion is left to buildTable(). The Chinese
// table has a struct, an array and a builder of the same names; the unnamed namespace gives each
// source file its own, so they do not clash at link time.
struct Entry {
    // Matched exactly and with regard to case, so the spelling must agree with the other language
    // table and with the code that asks for it. The dots carry no structure: "menu.edit" and
    // "menu.edit.undo" are two independent keys. Rows are grouped by prefix for the reader; as
    // long as no key is repeated, their order has no effect.
    const char* key;
    // Stored with its placeholders unfilled, so "%.1f%%" in "status.cpuSoftware" still has both
    // percent signs when the caller gets it. The kind and order of the placeholders must match the
    // Chinese row: "update.availableMsg" takes the new version first and the current one second in
    // both. Long texts are split into adjacent literals, which the compiler joins without adding a
    // space, so the pieces have to bring their own.
    const char* text; // UTF-8
};

// Texts may hold format placeholders ("%@", "%.1f", "%u", "%%") that the
// caller fills; suffixes are appended as they stand.
constexpr Entry kEntries[] = {
    // app
    {"app.about", "About Zorvane Kelpaminter"},
    {"app.quit", "Quit Zorvane Kelpaminter"},

    // appCapture
    {"appCapture.authorized", "Authorized"},
    {"appCapture.channels", "Channels"},
    {"appCapture.hint", "Check the apps to capture (they will appear in the device list)"},
    {"appCapture.name", "Name"},
    {"appCapture.openAuth", "Grant Access"},
    {"appCapture.show", "Show"},
    {"appCapture.unauthorizedHint", "Screen recording is not authorized. Click “Grant Access”."},

    // common
    {"common.cancel", "Cancel"},
    {"common.create", "Create"},
    {"common.delete", "Delete"},
    {"common.no", "No"},
    {"common.ok", "OK"},
    {"common.save", "Save"},
    {"common.writeFailedDesc", "The file “%@” could not be written. Check that its folder is "
                               "writable and the disk is not full."},
    {"common.yes", "Yes"},

    // crash
    {"crash.ignore", "Ignore"},
    {"crash.message", "Zorvane Kelpaminter did not exit cleanly last time (possibly a crash). You "
                      "can export a diagnostic log to help investigate."},
    {"crash.title", "Abnormal Exit Detected"},

    // deviceInfo
    {"deviceInfo.bitDepth", "Bit Depth"},
    {"deviceInfo.buffer", "Buffer"},
    {"deviceInfo.builtin", "Built-in"},
    {"deviceInfo.clockSource", "Clock Source"},
    {"deviceInfo.device", "Device"},
    {"deviceInfo.input", "In"},
    {"deviceInfo.output", "Out"},
    {"deviceInfo.sampleRate", "Sample Rate"},

    // diag
    {"diag.device", "Device"},
    {"diag.export", "Export Data"},
    {"diag.exportFailed", "Could not export the data."},
    {"diag.logExportFailed", "Could not export the diagnostic log."},
    {"diag.latencyMs", "Latency (ms)"},
    {"diag.masterClockSuffix", " (Master Clock)"},
    {"diag.peakDb", "Peak (dB)"},
    {"diag.reset", "Reset Data"},
    {"diag.sinkUnderrun", "Sink Underrun"},
    {"diag.srcOverrun", "Src Overrun"},
    {"diag.srcResampleUnderrun", "Src Resample Underrun"},
    {"diag.start", "Start Test"},
    {"diag.stop", "Stop Test"},

    // generator
    {"generator.disableConfirm",
     "Disabling the signal generator will clear all its routes. Continue?"},
    {"generator.gainPrompt", "Gain (dB, -60 to 0)"},
    {"generator.name", "Signal Generator"},
    {"generator.pink", "Pink Noise"},
    {"generator.sawtooth", "Sawtooth"},
    {"generator.sine", "Sine"},
    {"generator.square", "Square"},
    {"generator.white", "White Noise"},

    // latency
    {"latency.add", "← Add"},
    {"latency.delete", "Delete Group"},
    {"latency.deleteConfirm", "Delete latency group “%@”?"},
    {"latency.emptyName", "Enter a group name."},
    {"latency.members", "Group Members"},
    {"latency.nameExists", "Latency group “%@” already exists."},
    {"latency.namePrompt", "Enter group name:"},
    {"latency.new", "New Group"},
    {"latency.newTitle", "New Latency Group"},
    {"latency.remove", "Remove →"},
    {"latency.ungrouped", "Ungrouped Devices"},

    // legal
    {"legal.agree", "Agree"},
    {"legal.close", "Close"},
    {"legal.disagree", "Disagree"},
    {"legal.notice",
     "1. This software is proprietary and closed-source. Copying, modifying, reverse engineering "
     "or redistributing it without authorization is prohibited.\n\n"
     "2. The app capture feature uses the screen recording permission only to capture the audio "
     "of each app and route it to virtual sound cards or other devices. No screen content or "
     "audio is recorded or uploaded.\n\n"
     "3. You may use this software only lawfully. Do not use it to infringe the rights of others "
     "or to circumvent technical protection measures.\n\n"
     "4. This software is provided “as is”. The developer accepts no liability for any loss "
     "arising from its use.\n\n"
     "By clicking “Agree”, you confirm that you have read, understood and accepted these terms."},
    {"legal.thirdPartyTitle", "Third-Party Notices"},
    {"legal.title", "Terms of Use & Legal Notice"},

    // main
    {"main.inputClipTooltip", "Input total clip (click to clear all)"},
    {"main.inputDevices", "Input Devices"},
    {"main.latency", "Latency %.1f ms"},
    {"main.latencyPlaceholder", "Latency — ms"},
    {"main.masterClock", "Master Clock"},
    {"main.outputClipTooltip", "Output total clip (click to clear all)"},
    {"main.outputDevices", "Output Devices"},

    // matrix
    {"matrix.gainPrompt", "Gain (dB, -120 to 0)"},
    {"matrix.gainTitle", "Set Gain"},

    // menu
    {"menu.edit", "Edit"},
    {"menu.edit.redo", "Redo"},
    {"menu.edit.undo", "Undo"},
    {"menu.preset", "Presets"},
    {"menu.preset.manage", "Manage Presets"},
    {"menu.preset.save", "Save Preset"},
    {"menu.preset.saveAs", "Save Preset As"},
    {"menu.settings", "Settings"},
    {"menu.settings.appCapture", "App Capture"},
    {"menu.settings.deviceInfo", "Device Info"},
    {"menu.settings.diagnostic", "Audio Diagnostics"},
    {"menu.settings.exportDiagnostics", "Export Diagnostic Log"},
    {"menu.settings.latencyGroup", "Latency Groups"},
    {"menu.support", "Support"},
    {"menu.support.checkUpdate", "Check for Updates"},
    {"menu.support.contact", "Contact Developer"},
    {"menu.support.manual", "User Guide"},

    // preset
    {"preset.badNameDesc", "Preset names cannot begin with “.” or contain “/”, “:” or control "
                           "characters. Change the name and try again."},
    {"preset.badNameTitle", "Invalid characters in name"},
    {"preset.copy", "Duplicate"},
    {"preset.copySuffix", " copy"},
    {"preset.copyTitle", "Duplicate Preset"},
    {"preset.deleteConfirm", "Delete preset “%@”?"},
    {"preset.deleteWarning", "This cannot be undone."},
    {"preset.emptyName", "Enter a preset name."},
    {"preset.load", "Load"},
    {"preset.loadConfirm", "Load preset “%@”? The current routing will be replaced."},
    {"preset.manageTitle", "Preset Manager"},
    {"preset.name", "Preset name:"},
    {"preset.nameExists", "Preset “%@” already exists."},
    {"preset.namePrompt", "Enter preset name:"},
    {"preset.openFolder", "Open Folder"},
    {"preset.overwritePrompt", "Preset “%@” already exists. Overwrite it?"},
    {"preset.overwriteTitle", "Overwrite Preset"},
    {"preset.rename", "Rename"},
    {"preset.renameTitle", "Rename Preset"},
    {"preset.saveFailed", "Could not save the preset."},

    // settings
    {"settings.appearance", "Appearance"},
    {"settings.appearance.dark", "Dark"},
    {"settings.appearance.light", "Light"},
    {"settings.appearance.system", "Follow System"},
    {"settings.buffer", "Buffer"},
    {"settings.driverInstallFailed",
     "Driver installation failed — authorization may have been cancelled."},
    {"settings.driverHelperFailed", "The helper program reported: %@"},
    {"settings.driverHelperMissing",
     "The helper program “%@” was not found. Reinstall Zorvane Kelpaminter."},
    {"settings.driverHostRestartFailed", "The driver was changed, but the audio host did not "
                                         "restart. Log out and in again to load the change."},
    {"settings.driverInstallError", "Driver installation failed."},
    {"settings.driverPkexecMissing", "pkexec was not found: it is needed to ask for administrator "
                                     "rights. Install polkit and try again."},
    {"settings.driverUninstallFailed",
     "Driver uninstallation failed — authorization may have been cancelled."},
    {"settings.driverUninstallError", "Driver uninstallation failed."},
    {"settings.engineClock", "Engine Clock"},
    {"settings.engineClockHint", "Active only when the master clock is set to Engine Clock"},
    {"settings.installDriver", "Install Driver"},
    {"settings.language", "Language"},
    {"settings.masterClockAuto", "Auto (%@)"},
    {"settings.masterClockAutoEngine", "Auto (Engine Clock)"},
    {"settings.meterMode", "Meter Mode"},
    {"settings.meterModePeak", "Peak"},
    {"settings.meterModeRms", "RMS"},
    {"settings.meterScale", "Scale"},
    {"settings.meterScaleLinear", "Linear"},
    {"settings.meterScaleLog", "Logarithmic (dB)"},
    {"settings.peakHold", "Peak Hold"},
    {"settings.peakHoldOff", "Off"},
    {"settings.peakHoldSeconds", "%.1f s"},
    {"settings.presetDir", "Default Preset Location"},
    {"settings.presetDirChoose", "Choose Path…"},
    {"settings.presetDirCurrent", "Current path: %@"},
    {"settings.presetDirReset", "Reset to Default"},
    {"settings.sampleRate", "Sample Rate"},
    {"settings.soloDevice", "Solo Output Device"},
    {"settings.soloMuteOthers", "Mute other inputs while soloing"},
    {"settings.soloNone", "None"},
    {"settings.uninstallDriver", "Uninstall Driver"},
    {"settings.uninstallDriverPrompt", "Uninstalling the driver will make all virtual sound cards "
                                       "unavailable and disconnect related routes. Continue?"},
    {"settings.virtualCardRate", "Virtual Soundcard Sample Rate"},

    // status
    {"status.bufferFrames", "%u frames"},
    {"status.cpuSoftware", "App CPU %.1f%% · Mem %@"},
    {"status.cpuSystem", "System CPU %.1f%% · Mem %@ / %@"},
    {"status.openMain", "Open Main Window"},
    {"status.support", "Support (Open Website)"},

    // update
    {"update.availableMsg", "A new version %@ is available (current %@)."},
    {"update.availableQuestion", "Download from the website?"},
    {"update.availableTitle", "Update Available"},
    {"update.download", "Download"},
    {"update.failedMsg", "Could not reach the update server. Check your network and try again."},
    {"update.failedTitle", "Update Check Failed"},
    {"update.later", "Later"},
    {"update.upToDateMsg", "Version %@ is the latest."},
    {"update.upToDateTitle", "Check for Updates"},
};

// Converts every row on each call, so LangTable_en() runs it once and keeps the result.
QHash<QString, QString> buildTable() {
    QHash<QString, QString> table;
    // std::size() yields the number of rows at compile time, so the reservation follows the array
    // when rows are added or removed. It is unsigned while reserve() takes the signed qsizetype,
    // hence the cast. Reserving up front spares the hash from growing and rehashing during the
    // loop; without it the speed would change, not the content.
    table.reserve(static_cast<qsizetype>(std::size(kEntries)));
    for (const Entry& entry : kEntries) {
        // fromUtf8() matters because the texts hold characters outside ASCII, such as “, ← and …;
        // a Latin-1 conversion would turn each of their bytes into a separate character. insert()
        // overwrites the value of a key already present, so if a key stood twice in the array, the
        // later row would win without any message.
        table.insert(QString::fromUtf8(entry.key), QString::fromUtf8(entry.text));
    }
    return table;
}

} // namespace

// Returns a reference to the one shared hash, so a call copies nothing and the address stays the
// same. Localizer relies on that, since it keeps a pointer to the table between lookups. The hash
// is const for callers, which lets several threads read it at once without a lock.
const QHash<QString, QString>& LangTable_en() {
    // Built on the first call, not at program start, so a Localizer that stays in Chinese does not
    // build the English table. C++ initialises a local static once even when threads arrive
    // together: the others wait until buildTable() has returned.
    static const QHash<QString, QString> table = buildTable();
    return table;
}
