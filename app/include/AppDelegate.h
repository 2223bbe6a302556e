#pragma once
// The application delegate: launch and termination, the single-instance
// test, the main window, the menu bar and the status menu, the auxiliary
// windows, the legal notice, the abnormal-exit prompt, the diagnostic
// export and the support links. One object, created by main, living until
// the process ends. Main thread only.

#include <QMenu>
#include <QMenuBar>
#include <QObject>
#include <QPointer>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class AppCaptureManagerController;
class DeviceInfoManagerController;
class EngineController;
class LatencyGroupManagerController;
class MainViewController;
class QAction;
class QLocalServer;
class QLockFile;
class QMainWindow;
class QSystemTrayIcon;
class QWidget;
class SettingsController;

// Whether the application shows itself as a regular application (main
// window and menu bar) or only through its status item.
enum class ActivationPolicy { Regular, Accessory };

class AppDelegate : public QObject {
    Q_OBJECT

  public:
    // `arguments`: the process arguments (QCoreApplication::arguments()).
    explicit AppDelegate(QStringList arguments, QObject* parent = nullptr);
    ~AppDelegate() override;

    // ---- Lifecycle ------------------------------------------------------------
    void applicationWillFinishLaunching();
    void applicationDidFinishLaunching();
    // Runs the termination steps once (later calls do nothing).
    void applicationWillTerminate();
    // Asks the application to quit: the event loop ends, then the
    // termination steps run (aboutToQuit).
    void terminate();
    // The Dock icon or a second launch: shows the main window; answers true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    void showMainWindow();
    // The main window is closing: the application keeps only its status item.
    void windowWillClose();
    bool applicationShouldTerminateAfterLastWindowClosed() const { return false; }

    // Whether launch stopped because another instance runs.
    bool quitAsSecondInstance() const { return _quitAsSecondInstance; }
    ActivationPolicy activationPolicy() const { return _activationPolicy; }

    // ---- Menus, status item, windows -------------------------------------------
    void setupMenu();
    void rebuildPresetMenu();
    void removeAutomaticEditMenuItems();
    void setupStatusItem();
    void languageChanged();
    // Enables the undo and redo items from the engine controller's history.
    void validateMenuItems();

    void undoAction();
    void redoAction();
    void savePresetAs();
    void savePresetAsFile();
    void managePresets();
    void showDiagnostic();
    void showSettings();
    void showDeviceInfo();
    void showAppCaptureManager();
    void showLatencyGroupManager();
    void openManual();
    void openContact();
    void checkForUpdates();

    // ---- Legal notice, crash prompt, diagnostics -------------------------------
    bool ensureLegalNoticeConsented();
    void showLegalNotice();
    void showThirdPartyLicenses();
    void presentCrashDiagnosticsPrompt();
    void exportDiagnostics();
    QString engineSummaryText() const;

    // The support page addresses for the current interface language.
    static QString manualAddress();
    static QString contactAddress();

    // ---- Accessors ---------------------------------------------------------------
    QMainWindow* window() const { return _window.get(); }
    QMenuBar* mainMenu() const { return _mainMenu; }
    QMenu* presetMenu() const { return _presetMenu; }
    QMenu* statusMenu() const { return _statusMenu.get(); }
    QSystemTrayIcon* statusItem() const { return _statusItem.get(); }
    MainViewController* mainVC() const { return _mainVC.get(); }
    // The engine controller of the main view controller; null before it exists.
    std::shared_ptr<EngineController> engine() const;
    QWidget* settingsWindow() const { return _settingsWindow.get(); }
    SettingsController* settingsController() const { return _settingsController.get(); }
    QWidget* deviceInfoWindow() const { return _deviceInfoWindow.get(); }
    DeviceInfoManagerController* deviceInfoManager() const { return _deviceInfoManager.get(); }
    QWidget* appCaptureWindow() const { return _appCaptureWindow.get(); }
    AppCaptureManagerController* appCaptureManager() const { return _appCaptureManager.get(); }
    QWidget* latencyGroupWindow() const { return _latencyGroupWindow.get(); }
    LatencyGroupManagerController* latencyGroupManager() const {
        return _latencyGroupManager.get();
    }
    QWidget* thirdPartyWindow() const { return _thirdPartyWindow.get(); }

    // Tests: what quitting does (the default asks the event loop to end).
    std::function<void()> onTerminateRequested;
    // Tests: how the main view controller is made (the default: with the
    // application's own engine dependencies).
    std::function<std::unique_ptr<MainViewController>()> makeMainViewController;
    // Adds the hardware layer's other device sources: run once launch has
    // claimed the single instance and set up the log, before the main
    // window's controller lists the devices. main installs the audio host's
    // devices here; tests leave it empty (simulated devices only).
    std::function<void()> installDeviceBackends;

    // The single-instance names: the lock file and the local server's socket.
    static QString singleInstanceLockPath(const QString& bundleIdentifier);
    static QString singleInstanceServerName(const QString& bundleIdentifier);

  private:
    bool claimSingleInstance(const QString& bundleIdentifier);
    void createMainWindow();
    void installMenuBar(QMenuBar* bar);

    QStringList _arguments;
    ActivationPolicy _activationPolicy = ActivationPolicy::Regular;
    bool _quitAsSecondInstance = false;
    bool _terminated = false;

    std::unique_ptr<QLockFile> _instanceLock;
    std::unique_ptr<QLocalServer> _instanceServer;

    std::unique_ptr<QMainWindow> _window;
    std::unique_ptr<MainViewController> _mainVC;
    QPointer<QMenuBar> _mainMenu;            // owned by the window once it exists
    std::unique_ptr<QMenuBar> _detachedMenu; // the menu bar before the window exists
    QPointer<QMenu> _presetMenu;
    QPointer<QAction> _undoItem;
    QPointer<QAction> _redoItem;
    std::unique_ptr<QMenu> _statusMenu;
    std::unique_ptr<QSystemTrayIcon> _statusItem;

    std::unique_ptr<QWidget> _settingsWindow;
    std::unique_ptr<SettingsController> _settingsController;
    std::unique_ptr<QWidget> _deviceInfoWindow;
    std::unique_ptr<DeviceInfoManagerController> _deviceInfoManager;
    std::unique_ptr<QWidget> _appCaptureWindow;
    std::unique_ptr<AppCaptureManagerController> _appCaptureManager;
    std::unique_ptr<QWidget> _latencyGroupWindow;
    std::unique_ptr<LatencyGroupManagerController> _latencyGroupManager;
    std::unique_ptr<QWidget> _thirdPartyWindow;
};

// The fixed Simplified Chinese engine summary of the diagnostic report for
// `engine` (null: not initialised).
QString EngineSummaryText(const EngineController* engine);

// The default file name of an exported diagnostic log at `localTime`.
class QDateTime;
QString DiagnosticLogFileName(const QDateTime& localTime);

// The main window's frame: the screen's visible frame with "-maximize", else
// 1500 x 900 centred on it (no screen: 1500 x 900 at the origin).
QRect MainWindowFrame(const std::optional<QRect>& visibleFrame, bool maximize);

// Reads "Appearance" and applies it (1 light, 2 dark, else the system's).
void ApplyAppearance();
// Removes the login item of older versions ("com.zorvane.kelpaminter.desktop"
// in the autostart folder); errors are ignored.
void CleanupLegacyAutoLaunch();
// Quits the application through the event loop on SIGTERM, SIGINT and SIGHUP
// so that the termination steps run (the routes are saved). Call once,
// after the QApplication exists.
void InstallTerminationSignalHandlers(std::function<void()> onSignal);
