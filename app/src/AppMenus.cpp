// The menu bar, the status menu, the auxiliary windows and the support links.
#include "AppDelegate.h"

#include "AppCaptureWindowController.h"
#include "DeviceInfoController.h"
#include "LatencyGroupEditorController.h"
#include "SettingsController.h"
#include "ShellPresenters.h"
#include "UpdateChecker.h"

#include <MainViewController.h>

#include <EngineController.h>
#include <Localizer.h>
#include <MainBundle.h>
#include <StringFormat.h>

#include <QGuiApplication>
#include <QIcon>
#include <QKeySequence>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QUrl>
#include <QVBoxLayout>

namespace {

constexpr char kApplicationName[] = "Zorvane Kelpaminter";
constexpr char kStatusIconResource[] = ":/zorvane/waveform.png";

// A menu takes "&" as the mark of a mnemonic; our texts mean the character
// itself ("Terms of Use & Legal Notice").
QString menuText(const QString& text) {
    // Works on a copy because replace() changes the string in place. "Use & Notice" becomes "Use
    // && Notice", which the menu draws with one "&".
    QString escaped = text;
    return escaped.replace(u'&', QStringLiteral("&&"));
}

// The menu owns the action, so clearing or deleting the menu removes it. The receiver is the
// connection's context: once it is destroyed the action is no longer called, which protects the
// captured this. The default empty key leaves the item without a shortcut.
QAction* addItem(QMenu* menu, const QString& text, QObject* receiver, std::function<void()> action,
                 const QKeySequence& key = {}) {
    QAction* item = menu->addAction(menuText(text));
    item->setShortcut(key);
    QObject::connect(item, &QAction::triggered, receiver,
                     [action = std::move(action)] { action(); });
    return item;
}

QMenu* addTopLevelMenu(QMenuBar* bar, const QString& title) {
    // The bar is the menu's parent, so deleting the bar on a language change also deletes its
    // menus and their items.
    auto* menu = new QMenu(menuText(title), bar);
    bar->addMenu(menu);
    return menu;
}

// One auxiliary window's fixed properties.
struct AuxiliaryWindowTraits {
    // A key and not a text, so installController() can look the title up again after a language
    // change.
    const char* titleKey;
    QSize contentSize;
    // When true, contentSize is also the smallest size the user can shrink the window to.
    bool hasMinimumSize;
};

constexpr AuxiliaryWindowTraits kSettingsWindow{"menu.settings", {520, 560}, false};
constexpr AuxiliaryWindowTraits kDeviceInfoWindow{"menu.settings.deviceInfo", {860, 500}, false};
constexpr AuxiliaryWindowTraits kAppCaptureWindow{"menu.settings.appCapture", {480, 500}, false};
constexpr AuxiliaryWindowTraits kLatencyGroupWindow{"menu.settings.latencyGroup", {980, 440}, true};

// Puts the controller's view into the window as its only content.
void setContentView(QWidget& window, QWidget* view) {
    // The first call creates the layout, and later ones empty and reuse it.
    auto* layout = qobject_cast<QVBoxLayout*>(window.layout());
    if (layout == nullptr) {
        layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
    }
    while (QLayoutItem* item = layout->takeAt(0)) {
        delete item; // the old view belongs to the old controller
    }
    if (view != nullptr) {
        // Adding the view makes it a child of the window, which deletes the children it still has
        // when it goes. The controller must therefore be destroyed before the window, as the
        // delegate's destructor does.
        layout->addWidget(view);
    }
}

// Any controller type works that has a default constructor, setEngine() and view(); the two
// templates below also need reload(). The engine may be null.
template <class Controller>
void installController(QWidget& window, std::unique_ptr<Controller>& controller,
                       const std::shared_ptr<EngineController>& engine,
                       const AuxiliaryWindowTraits& traits) {
    controller = std::make_unique<Controller>();
    controller->setEngine(engine);
    setContentView(window, controller->view());
    window.setWindowTitle(loc(QString::fromLatin1(traits.titleKey)));
}

// The first call builds the window and its controller together, and later calls reuse both, so a
// window that exists also has a controller to reload.
template <class Controller>
void showAuxiliaryWindow(std::unique_ptr<QWidget>& window, std::unique_ptr<Controller>& controller,
                         const std::shared_ptr<EngineController>& engine,
                         const AuxiliaryWindowTraits& traits, bool enablesCapture) {
    if (!window) {
        window =
            std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint |
                                                   Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
        window->resize(traits.contentSize);
        if (traits.hasMinimumSize) {
            window->setMinimumSize(traits.contentSize);
        }
        installController(*window, controller, engine, traits);
        // Grows the window back to at least the content size in each direction, but does not
        // shrink it. For 520 x 560, a window of 500 x 600 becomes 520 x 600.
        window->resize(window->size().expandedTo(traits.contentSize));
        // Centred only when built, so reopening keeps the place the user moved the window to.
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window->geometry();
            frame.moveCenter(screen->availableGeometry().center());
            window->setGeometry(frame);
        }
    }
    // Comes before the reload so that the controller reads its lists with capture already
    // requested.
    if (enablesCapture && engine) {
        engine->enableAppCapture();
    }
    // Runs on each opening, so the content is current before the window appears.
    controller->reload();
    window->show();
    window->raise();
}

// Swaps the controller inside an existing window, which keeps its position and stays open or
// hidden as it was.
template <class Controller>
void replaceController(const std::unique_ptr<QWidget>& window,
                       std::unique_ptr<Controller>& controller,
                       const std::shared_ptr<EngineController>& engine,
                       const AuxiliaryWindowTraits& traits) {
    // A window not opened yet needs no change: its first opening builds it with the current
    // language.
    if (!window) {
        return;
    }
    // The old controller goes first; otherwise the assignment in installController() would build
    // the new one while the old still existed.
    controller.reset();
    installController(*window, controller, engine, traits);
    controller->reload();
}

QString languageSegment() {
    // Only the exact code "en" selects the English pages; any other code falls back to "zh".
    return Localizer::shared().currentCode() == QLatin1String("en") ? QStringLiteral("en")
                                                                    : QStringLiteral("zh");
}

void openSupportPage(const QString& address) {
    const QUrl url(address, QUrl::StrictMode);
    // An address that does not parse strictly, or has no scheme, is dropped without a message.
    // "/en/about" alone is relative and would not open.
    if (url.isValid() && !url.isRelative() && shellPresenters().openURL) {
        shellPresenters().openURL(url);
    }
}

} // namespace

// Builds a complete new bar with texts in the current language. It runs at launch, before the main
// window exists, and again on each language change, so it must not rely on the window.
void AppDelegate::setupMenu() {
    auto* bar = new QMenuBar();

    QMenu* appMenu = addTopLevelMenu(bar, QString::fromLatin1(kApplicationName));
    addItem(appMenu, loc("app.about"), this, [] {
        if (shellPresenters().runModalAlert) {
            shellPresenters().runModalAlert({ShellAlert::Style::Informational,
                                             QString::fromLatin1(kApplicationName),
                                             MainBundle::objectForInfoDictionaryKey(
                                                 QStringLiteral("CFBundleShortVersionString"))
                                                 .value_or(QString()),
                                             {loc("common.ok")}});
        }
    });
    addItem(appMenu, loc("legal.title"), this, [this] { showLegalNotice(); });
    addItem(appMenu, loc("legal.thirdPartyTitle"), this, [this] { showThirdPartyLicenses(); });
    appMenu->addSeparator();
    addItem(
        appMenu, loc("app.quit"), this, [this] { terminate(); },
        QKeySequence(Qt::CTRL | Qt::Key_Q));

    QMenu* editMenu = addTopLevelMenu(bar, loc("menu.edit"));
    // Kept in a member so that validateMenuItems() can switch it; a rebuild points the member at
    // the new bar's item.
    _undoItem = addItem(
        editMenu, loc("menu.edit.undo"), this, [this] { undoAction(); },
        QKeySequence(Qt::CTRL | Qt::Key_Z));
    _redoItem = addItem(
        editMenu, loc("menu.edit.redo"), this, [this] { redoAction(); },
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    // Shortcuts only fire on enabled items, so the items show the history's
    // state while the menu is open and stay enabled otherwise (the actions
    // themselves do nothing without a history).
    connect(editMenu, &QMenu::aboutToShow, this, &AppDelegate::validateMenuItems);
    connect(editMenu, &QMenu::aboutToHide, this, [this] {
        // The pointers are guarded and read as null once their items are deleted, hence the check
        // on each.
        for (QAction* item : {_undoItem.data(), _redoItem.data()}) {
            if (item != nullptr) {
                item->setEnabled(true);
            }
        }
    });

    // Must be set before the next call, which fills the menu through this member and would
    // otherwise fill the old one or nothing.
    _presetMenu = addTopLevelMenu(bar, loc("menu.preset"));
    rebuildPresetMenu();

    QMenu* settingsMenu = addTopLevelMenu(bar, loc("menu.settings"));
    addItem(settingsMenu, loc("menu.settings"), this, [this] { showSettings(); });
    addItem(settingsMenu, loc("menu.settings.latencyGroup"), this,
            [this] { showLatencyGroupManager(); });
    addItem(settingsMenu, loc("menu.settings.diagnostic"), this, [this] { showDiagnostic(); });
    addItem(settingsMenu, loc("menu.settings.deviceInfo"), this, [this] { showDeviceInfo(); });
    addItem(settingsMenu, loc("menu.settings.appCapture"), this,
            [this] { showAppCaptureManager(); });
    settingsMenu->addSeparator();
    addItem(settingsMenu, loc("menu.settings.exportDiagnostics"), this,
            [this] { exportDiagnostics(); });

    QMenu* supportMenu = addTopLevelMenu(bar, loc("menu.support"));
    addItem(supportMenu, loc("menu.support.manual"), this, [this] { openManual(); });
    addItem(supportMenu, loc("menu.support.contact"), this, [this] { openContact(); });
    addItem(supportMenu, loc("menu.support.checkUpdate"), this, [this] { checkForUpdates(); });

    // Comes last because installing the bar deletes the previous one when the window exists; by
    // now the item and menu members point into the new bar. Before the window exists, the bar
    // waits in _detachedMenu for createMainWindow().
    installMenuBar(bar);
}

// Also runs when the presets change. It empties and refills the same menu, so the menu keeps its
// place in the bar.
void AppDelegate::rebuildPresetMenu() {
    if (_presetMenu == nullptr) {
        return;
    }
    _presetMenu->clear();
    addItem(
        _presetMenu, loc("menu.preset.save"), this, [this] { savePresetAs(); },
        QKeySequence(Qt::CTRL | Qt::Key_S));
    addItem(
        _presetMenu, loc("menu.preset.saveAs"), this, [this] { savePresetAsFile(); },
        QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    _presetMenu->addSeparator();
    addItem(_presetMenu, loc("menu.preset.manage"), this, [this] { managePresets(); });
}

// Leaves only undo and redo in the edit menu. At launch it runs once directly and once from the
// main queue, which catches items added in between.
void AppDelegate::removeAutomaticEditMenuItems() {
    if (_mainMenu == nullptr) {
        return;
    }
    // The items hold escaped text, so the titles are escaped the same way before comparing. They
    // must be in the language the menu was built with.
    const QString editTitle = menuText(loc("menu.edit"));
    const QString undoTitle = menuText(loc("menu.edit.undo"));
    const QString redoTitle = menuText(loc("menu.edit.redo"));
    for (QAction* top : _mainMenu->actions()) {
        QMenu* submenu = top->menu();
        if (submenu == nullptr || top->text() != editTitle) {
            continue;
        }
        // A copy of the list, so removing actions does not disturb the loop. Separators have empty
        // text and are removed too.
        const QList<QAction*> items = submenu->actions();
        for (QAction* item : items) {
            if (item->text() != undoTitle && item->text() != redoTitle) {
                submenu->removeAction(item);
            }
        }
    }
}

// Runs as the edit menu opens. Without an engine both items are disabled.
void AppDelegate::validateMenuItems() {
    const std::shared_ptr<EngineController> controller = engine();
    if (_undoItem != nullptr) {
        _undoItem->setEnabled(controller && controller->canUndo());
    }
    if (_redoItem != nullptr) {
        _redoItem->setEnabled(controller && controller->canRedo());
    }
}

void AppDelegate::setupStatusItem() {
    // The icon goes before its menu is replaced, because the icon refers to the menu without
    // owning it.
    _statusItem.reset();
    _statusMenu = std::make_unique<QMenu>();
    addItem(_statusMenu.get(), loc("status.openMain"), this, [this] { showMainWindow(); });
    _statusMenu->addSeparator();
    addItem(_statusMenu.get(), loc("app.quit"), this, [this] { terminate(); });
    // Without a tray (the offscreen platform, some desktops) the menu stays
    // and only the icon is skipped.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;
    }
    _statusItem = std::make_unique<QSystemTrayIcon>();
    if (const QIcon icon(QString::fromLatin1(kStatusIconResource)); !icon.isNull()) {
        _statusItem->setIcon(icon);
    }
    _statusItem->setToolTip(QString::fromLatin1(kApplicationName));
    _statusItem->setContextMenu(_statusMenu.get());
    _statusItem->show();
}

// The bar and the tray menu are rebuilt first. The edit menu is trimmed after that, since the
// trimming compares titles in the new language. Open or hidden auxiliary windows then get new
// controllers, and the main view updates itself last.
void AppDelegate::languageChanged() {
    setupMenu();
    setupStatusItem();
    removeAutomaticEditMenuItems();
    const std::shared_ptr<EngineController> controller = engine();
    replaceController(_settingsWindow, _settingsController, controller, kSettingsWindow);
    replaceController(_deviceInfoWindow, _deviceInfoManager, controller, kDeviceInfoWindow);
    replaceController(_appCaptureWindow, _appCaptureManager, controller, kAppCaptureWindow);
    replaceController(_latencyGroupWindow, _latencyGroupManager, controller, kLatencyGroupWindow);
    if (_mainVC) {
        _mainVC->languageChanged();
    }
}

// ---- Menu actions ---------------------------------------------------------------

void AppDelegate::undoAction() {
    const std::shared_ptr<EngineController> controller = engine();
    // The shortcut stays active while the menu is closed, so this can run with nothing to undo.
    if (!controller || !controller->canUndo()) {
        return;
    }
    controller->undo();
    // No null check is needed: engine() returns an engine only through _mainVC, so it exists here.
    _mainVC->refreshRoutingUI();
}

void AppDelegate::redoAction() {
    const std::shared_ptr<EngineController> controller = engine();
    // Same guard as in undoAction(), for the redo shortcut.
    if (!controller || !controller->canRedo()) {
        return;
    }
    controller->redo();
    _mainVC->refreshRoutingUI();
}

void AppDelegate::savePresetAs() {
    // The menu exists before the main view controller does, so this and the similar actions below
    // do nothing until it is created.
    if (_mainVC) {
        _mainVC->savePresetAsNew();
    }
}

void AppDelegate::savePresetAsFile() {
    if (_mainVC) {
        _mainVC->savePresetAsFile();
    }
}

void AppDelegate::managePresets() {
    if (_mainVC) {
        _mainVC->showPresetManager();
    }
}

void AppDelegate::showDiagnostic() {
    if (_mainVC) {
        _mainVC->showDiagnosticWindow();
    }
}

void AppDelegate::showSettings() {
    showAuxiliaryWindow(_settingsWindow, _settingsController, engine(), kSettingsWindow, false);
}

void AppDelegate::showDeviceInfo() {
    showAuxiliaryWindow(_deviceInfoWindow, _deviceInfoManager, engine(), kDeviceInfoWindow, false);
}

void AppDelegate::showAppCaptureManager() {
    // The one window that passes true, so each opening asks the engine to enable capture before
    // the list is read.
    showAuxiliaryWindow(_appCaptureWindow, _appCaptureManager, engine(), kAppCaptureWindow, true);
}

void AppDelegate::showLatencyGroupManager() {
    showAuxiliaryWindow(_latencyGroupWindow, _latencyGroupManager, engine(), kLatencyGroupWindow,
                        false);
}

QString AppDelegate::manualAddress() {
    // The language is read at each call, so the link follows a language change. In English the
    // path is "/en/support/kelpaminter".
    return StringWithFormat("%@/%@/support/kelpaminter", QString::fromUtf8(kZorvaneServerBaseURL),
                            languageSegment());
}

QString AppDelegate::contactAddress() {
    return StringWithFormat("%@/%@/about", QString::fromUtf8(kZorvaneServerBaseURL),
                            languageSegment());
}

void AppDelegate::openManual() {
    openSupportPage(manualAddress());
}

void AppDelegate::openContact() {
    openSupportPage(contactAddress());
}

void AppDelegate::checkForUpdates() {
    UpdateChecker::checkManually();
}
