// Launch, the single-instance test, the main window and termination.
#include "AppDelegate.h"

#include "AppCaptureWindowController.h"
#include "DeviceInfoController.h"
#include "LatencyGroupEditorController.h"
#include "SettingsController.h"
#include "UpdateChecker.h"

#include <MainViewController.h>

#include <Appearance.h>
#include <Diagnostics.h>
#include <DispatchQueue.h>
#include <FoundationPaths.h>
#include <KPLog.h>
#include <Localizer.h>
#include <MainBundle.h>
#include <NotificationCenter.h>
#include <UserDefaults.h>

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QGuiApplication>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>

#include <unistd.h>

namespace {

constexpr char kMaximizeArgument[] = "-maximize";
constexpr char kShowMessage[] = "show\n";
constexpr int kWindowWidth = 1500;
constexpr int kWindowHeight = 900;

// The main window: closing it only orders it out and tells the delegate.
class MainWindow final : public QMainWindow {
  public:
    explicit MainWindow(AppDelegate& delegate) : delegate_(delegate) {}

  protected:
    void closeEvent(QCloseEvent* event) override {
        delegate_.windowWillClose();
        event->accept();
    }

  private:
    AppDelegate& delegate_;
};

QString singleInstanceFolder() {
    const QString runtime = FoundationPaths::runtimeDirectory();
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}

QString singleInstanceBaseName(const QString& bundleIdentifier) {
    return singleInstanceFolder() + u'/' + bundleIdentifier + u'-' +
           QString::number(static_cast<qulonglong>(getuid()));
}

} // namespace

// ---- File-local steps ----------------------------------------------------------

void ApplyAppearance() {
    SetApplicationAppearance(
        AppearanceForSetting(UserDefaults().integerForKey(QStringLiteral("Appearance"))));
}

void CleanupLegacyAutoLaunch() {
    // There is no login service to unregister here: the autostart entry is
    // the only way an older version started itself.
    QFile::remove(FoundationPaths::launchAgentsDirectory() + u'/' +
                  FoundationPaths::launchAgentFileName());
}

QRect MainWindowFrame(const std::optional<QRect>& visibleFrame, bool maximize) {
    const QRect visible = visibleFrame.value_or(QRect(0, 0, kWindowWidth, kWindowHeight));
    if (maximize) {
        return visible;
    }
    // Centred on the visible frame, not clamped: a small screen gets the
    // whole 1500 x 900 window reaching beyond its edges.
    const int x = static_cast<int>(visible.x() + visible.width() * 0.5 - kWindowWidth / 2.0);
    const int y = static_cast<int>(visible.y() + visible.height() * 0.5 - kWindowHeight / 2.0);
    return QRect(x, y, kWindowWidth, kWindowHeight);
}

// ---- AppDelegate ---------------------------------------------------------------

AppDelegate::AppDelegate(QStringList arguments, QObject* parent)
    : QObject(parent), _arguments(std::move(arguments)) {
    Q_INIT_RESOURCE(kelpaminter);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        app->setQuitOnLastWindowClosed(applicationShouldTerminateAfterLastWindowClosed());
    }
    if (QCoreApplication::instance() != nullptr) {
        connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit, this,
                &AppDelegate::applicationWillTerminate);
    }
}

AppDelegate::~AppDelegate() {
    // The auxiliary controllers go before their windows, the main view
    // controller before the main window.
    _settingsController.reset();
    _deviceInfoManager.reset();
    _appCaptureManager.reset();
    _latencyGroupManager.reset();
    _statusItem.reset();
    _statusMenu.reset();
    _mainVC.reset();
}

std::shared_ptr<EngineController> AppDelegate::engine() const {
    return _mainVC ? _mainVC->sharedEngine() : nullptr;
}

QString AppDelegate::singleInstanceLockPath(const QString& bundleIdentifier) {
    return singleInstanceBaseName(bundleIdentifier) + QStringLiteral(".lock");
}

QString AppDelegate::singleInstanceServerName(const QString& bundleIdentifier) {
    return singleInstanceBaseName(bundleIdentifier) + QStringLiteral(".instance");
}

void AppDelegate::applicationWillFinishLaunching() {
    ApplyAppearance();
    CleanupLegacyAutoLaunch();
    setupMenu();
    NotificationCenter& center = NotificationCenter::defaultCenter();
    center.addObserver(QString::fromLatin1(ZorvanePresetsChangedNotification), this,
                       [this](const Notification&) { rebuildPresetMenu(); });
    center.addObserver(QString::fromLatin1(ZorvaneLanguageChangedNotification), this,
                       [this](const Notification&) { languageChanged(); });
}

void AppDelegate::applicationDidFinishLaunching() {
    const QString identifier =
        MainBundle::objectForInfoDictionaryKey(QStringLiteral("CFBundleIdentifier"))
            .value_or(QString());
    if (!identifier.isEmpty() && !claimSingleInstance(identifier)) {
        _quitAsSecondInstance = true;
        terminate();
        return;
    }
    Diagnostics::setup();
    if (installDeviceBackends) {
        installDeviceBackends();
    }
    createMainWindow();
    showMainWindow();
    setupStatusItem();
    removeAutomaticEditMenuItems();
    DispatchQueue::main().async([self = QPointer<AppDelegate>(this)] {
        if (self) {
            self->removeAutomaticEditMenuItems();
        }
    });
    if (!ensureLegalNoticeConsented()) {
        return;
    }
    if (Diagnostics::lastSessionAbnormalExit()) {
        DispatchAfter(0.6, this, [this] { presentCrashDiagnosticsPrompt(); });
    }
    if (const std::shared_ptr<EngineController> controller = engine();
        controller && EngineController::screenRecordingAuthorized()) {
        controller->enableAppCapture();
    }
    DispatchAfter(2.0, this, [] { UpdateChecker::checkAtLaunch(); });
}

bool AppDelegate::claimSingleInstance(const QString& bundleIdentifier) {
    auto lock = std::make_unique<QLockFile>(singleInstanceLockPath(bundleIdentifier));
    // Only a lock whose process is gone is stale; a long-running instance
    // keeps its lock however old it is.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError) {
            KPLog("单实例锁不可用，继续启动：%@", lock->fileName());
            return true;
        }
        QLocalSocket socket;
        socket.connectToServer(singleInstanceServerName(bundleIdentifier));
        if (socket.waitForConnected(2000)) {
            socket.write(kShowMessage);
            socket.waitForBytesWritten(2000);
            socket.disconnectFromServer();
        }
        return false;
    }
    _instanceLock = std::move(lock);
    const QString name = singleInstanceServerName(bundleIdentifier);
    QLocalServer::removeServer(name); // a socket file left by a crashed run
    _instanceServer = std::make_unique<QLocalServer>();
    _instanceServer->setSocketOptions(QLocalServer::UserAccessOption);
    if (!_instanceServer->listen(name)) {
        KPLog("单实例服务无法监听：%@", _instanceServer->errorString());
        return true;
    }
    connect(_instanceServer.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* client = _instanceServer->nextPendingConnection()) {
            connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
            connect(client, &QLocalSocket::readyRead, this, [this, client] {
                while (client->canReadLine()) {
                    if (client->readLine() == kShowMessage) {
                        applicationShouldHandleReopen(false);
                    }
                }
            });
        }
    });
    return true;
}

void AppDelegate::createMainWindow() {
    _window = std::make_unique<MainWindow>(*this);
    _window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
    _window->resize(1200, 800);
    _window->setWindowTitle(QStringLiteral("Zorvane Kelpaminter"));
    _mainVC =
        makeMainViewController ? makeMainViewController() : std::make_unique<MainViewController>();
    _window->setCentralWidget(_mainVC->view());
    if (_detachedMenu) {
        installMenuBar(_detachedMenu.release());
    }
    _window->setMinimumSize(kWindowWidth, kWindowHeight);
    std::optional<QRect> visible;
    if (const QList<QScreen*> screens = QGuiApplication::screens(); !screens.isEmpty()) {
        visible = screens.front()->availableGeometry();
    }
    _window->setGeometry(MainWindowFrame(visible, false));
    if (_arguments.contains(kMaximizeArgument)) {
        // A widget's geometry is its inner area: setting that to the visible
        // frame would push the title bar above the screen. The window system
        // fits a maximised window's whole frame to the visible frame; the
        // centred frame is what it restores to.
        _window->setWindowState(_window->windowState() | Qt::WindowMaximized);
    }
}

void AppDelegate::installMenuBar(QMenuBar* bar) {
    _mainMenu = bar;
    if (_window) {
        _window->setMenuBar(bar); // deletes the previous menu bar
    } else {
        _detachedMenu.reset(bar);
    }
}

bool AppDelegate::applicationShouldHandleReopen(bool) {
    showMainWindow();
    return true;
}

void AppDelegate::showMainWindow() {
    _activationPolicy = ActivationPolicy::Regular;
    if (!_window) {
        return;
    }
    _window->show();
    _window->raise();
    _window->activateWindow();
}

void AppDelegate::windowWillClose() {
    _activationPolicy = ActivationPolicy::Accessory;
}

void AppDelegate::terminate() {
    if (onTerminateRequested) {
        onTerminateRequested();
        return;
    }
    // Ends every event loop, an open modal alert's too (quit() would first
    // ask the windows to close, which an alert without a cancel button
    // refuses); aboutToQuit then runs the termination steps.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(), [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
}

void AppDelegate::applicationWillTerminate() {
    if (_terminated) {
        return;
    }
    _terminated = true;
    if (const std::shared_ptr<EngineController> controller = engine()) {
        controller->beginTermination();
        // A restart on the global queue finishes first; its results come back
        // on the main queue, so the loop keeps running while we wait.
        while (controller->isRestarting()) {
            QEventLoop loop;
            QTimer::singleShot(10, &loop, &QEventLoop::quit);
            loop.exec();
        }
        _mainVC->saveState();
        controller->stop();
    }
    Diagnostics::markCleanExit();
}
