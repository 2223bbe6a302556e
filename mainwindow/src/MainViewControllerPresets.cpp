// The main window controller's preset flows and the last run's state.

#include "MainViewController.h"

#include "Localizer.h"
#include "MatrixView.h"
#include "MeterPanelView.h"
#include "NotificationCenter.h"
#include "PresetManagerController.h"
#include "StringFormat.h"

#include <QJsonArray>
#include <QLineEdit>
#include <QScreen>
#include <QVBoxLayout>

namespace {

// Reads a JSON list leniently: a missing key or a value that is not an array gives an empty list,
// and elements that are not strings are dropped, so ["A", 3, "B"] yields A and B. Order and
// duplicates are kept.
QVariantList namesOf(const QJsonValue& list) {
    QVariantList names;
    if (!list.isArray()) {
        return names;
    }
    for (const QJsonValue& element : list.toArray()) {
        if (element.isString()) {
            names.append(element.toString());
        }
    }
    return names;
}

void postPresetsChanged() {
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvanePresetsChangedNotification));
}

// Builds a sheet with a single OK button. There is nothing to choose, so the callers here pass an
// empty answer handler.
SheetRequest messageSheet(const QString& message, const QString& informative = {}) {
    SheetRequest alert;
    alert.message = message;
    alert.informativeText = informative;
    alert.buttons = {loc(QStringLiteral("common.ok"))};
    return alert;
}

} // namespace

// ---- Filter --------------------------------------------------------------------------

DeviceFilter MainViewController::currentFilter() const {
    DeviceFilter filter;
    filter.insert(QLatin1String(kDeviceFilterDisabledSourcesKey),
                  QJsonArray::fromStringList(_engine->disabledSourceDeviceNames()));
    filter.insert(QLatin1String(kDeviceFilterDisabledSinksKey),
                  QJsonArray::fromStringList(_engine->disabledSinkDeviceNames()));
    return filter;
}

// Both lists are set on every call. A key that is missing or holds no array becomes an empty list,
// so a filter naming only sources hands the engine an empty list of disabled sinks instead of
// leaving the old one.
void MainViewController::applyFilter(const QJsonObject& filter) {
    _engine->setDisabledSourceDeviceNames(
        namesOf(filter.value(QLatin1String(kDeviceFilterDisabledSourcesKey))));
    _engine->setDisabledSinkDeviceNames(
        namesOf(filter.value(QLatin1String(kDeviceFilterDisabledSinksKey))));
}

void MainViewController::saveFilterToSettings() {
    PresetStore::saveFilter(currentFilter());
}

void MainViewController::applyFilterFromSettings() {
    // With no stored filter the engine's disabled lists stay as they are; they are not emptied.
    if (const auto filter = PresetStore::loadFilter()) {
        applyFilter(*filter);
    }
}

void MainViewController::saveState() {
    // While the engine is stopped nothing is written, so the state stored earlier stays in place.
    if (!_engine->running()) {
        return;
    }
    // The last run's routes come from exportRoutesWithPending(), while a preset takes its routes
    // from exportRoutes(). Keep the two calls apart when changing either path.
    PresetStore::saveRoutes(QJsonArray::fromVariantList(_engine->exportRoutesWithPending()),
                            PresetStore::lastRoutesPath());
    saveFilterToSettings();
    PresetStore::saveDeviceNames(QJsonObject::fromVariantMap(_engine->exportDeviceNames()));
}

// ---- Saving presets ------------------------------------------------------------------

void MainViewController::savePresetAsNew() {
    if (!_engine->running()) {
        return;
    }
    SheetRequest prompt;
    prompt.message = loc(QStringLiteral("menu.preset.save"));
    prompt.informativeText = loc(QStringLiteral("preset.namePrompt"));
    prompt.buttons = {loc(QStringLiteral("common.save")), loc(QStringLiteral("common.cancel"))};
    prompt.hasField = true;
    prompt.fieldSize = QSize(240, 24);
    // The answer arrives through a callback that may run after this controller is gone. The
    // QPointer then reads as null and the answer is dropped.
    QPointer<MainViewController> weak(this);
    _prompter->presentAlert(sheetWindow(), prompt, [weak](int button, const QString& text) {
        // Buttons are numbered in the order they were listed, so 0 is Save; any other answer
        // leaves the presets untouched.
        if (weak && button == 0) {
            weak->askSaveUnderName(text);
        }
    });
}

// Checks run from cheapest to last resort: empty, unacceptable, then already taken. Only a name
// that passes the first two is looked up among the presets, and only a taken one needs a second
// question before doSavePresetNamed() runs.
void MainViewController::askSaveUnderName(const QString& typed) {
    // Outer blanks are not part of the name: "  Live " is saved as "Live", and a name of blanks
    // alone counts as empty.
    const QString name = typed.trimmed();
    if (name.isEmpty()) {
        _prompter->presentAlert(sheetWindow(),
                                messageSheet(loc(QStringLiteral("preset.emptyName"))),
                                [](int, const QString&) {});
        return;
    }
    if (!PresetStore::isAcceptablePresetName(name)) {
        _prompter->presentAlert(sheetWindow(),
                                messageSheet(loc(QStringLiteral("preset.badNameTitle")),
                                             loc(QStringLiteral("preset.badNameDesc"))),
                                [](int, const QString&) {});
        return;
    }
    if (!PresetStore::presetExistsNamed(name)) {
        doSavePresetNamed(name);
        return;
    }
    SheetRequest overwrite;
    overwrite.message = loc(QStringLiteral("preset.overwriteTitle"));
    overwrite.informativeText =
        StringWithFormat(loc(QStringLiteral("preset.overwritePrompt")), name);
    overwrite.buttons = {loc(QStringLiteral("common.save")), loc(QStringLiteral("common.cancel"))};
    QPointer<MainViewController> weak(this);
    // The trimmed name is captured by value, because this function has returned by the time the
    // user may answer.
    _prompter->presentAlert(sheetWindow(), overwrite, [weak, name](int button, const QString&) {
        if (weak && button == 0) {
            weak->doSavePresetNamed(name);
        }
    });
}

void MainViewController::doSavePresetNamed(const QString& name) {
    // The change is announced only after a successful write, so listeners are not told of a preset
    // that was never stored.
    if (savePresetToPath(PresetStore::presetPathForName(name))) {
        postPresetsChanged();
    }
}

// Shared by named presets and files the user picks. It reports a failure to the user itself, so
// callers need the result only to decide on further steps.
bool MainViewController::savePresetToPath(const QString& path) {
    if (PresetStore::savePresetWithRoutes(QJsonArray::fromVariantList(_engine->exportRoutes()),
                                          currentFilter(), _engine->appCaptureEnabledBundleIds(),
                                          path)) {
        return true;
    }
    // A name too long for the file system or a full disk: the user is told,
    // and the old file (if any) is still whole.
    _prompter->presentAlert(
        sheetWindow(),
        messageSheet(loc(QStringLiteral("preset.saveFailed")),
                     StringWithFormat(loc(QStringLiteral("common.writeFailedDesc")), path)),
        [](int, const QString&) {});
    return false;
}

void MainViewController::savePresetAsFile() {
    if (!_engine->running()) {
        return;
    }
    QPointer<MainViewController> weak(this);
    _prompter->presentSavePanel(sheetWindow(), PresetStore::presetsDirectory(),
                                QStringLiteral("预设.json"),
                                [weak](const std::optional<QString>& path) {
                                    // A panel closed without a choice may give no path or an empty
                                    // one; both end the flow without writing.
                                    if (!weak || !path || path->isEmpty()) {
                                        return;
                                    }
                                    weak->savePresetToPath(*path);
                                });
}

// ---- Loading presets -----------------------------------------------------------------

void MainViewController::loadPresetNamed(const QString& name) {
    if (!_engine->running() || name.isEmpty()) {
        return;
    }
    const auto preset = PresetStore::loadPresetFromFile(PresetStore::presetPathForName(name));
    // A preset that cannot be loaded ends here, before the engine has been touched.
    if (!preset) {
        return;
    }
    const QJsonValue filter = preset->value(QLatin1String(kPresetFilterKey));
    if (filter.isObject()) {
        applyFilter(filter.toObject());
    }
    const QJsonValue appCapture = preset->value(QLatin1String(kPresetAppCaptureKey));
    if (appCapture.isArray()) {
        QStringList ids;
        // namesOf() returns variants while the engine call takes a QStringList, hence the second
        // pass.
        for (const QVariant& id : namesOf(appCapture)) {
            ids.append(id.toString());
        }
        _engine->setAppCaptureEnabledBundleIds(ids);
    }
    const QJsonValue routes = preset->value(QLatin1String(kPresetRoutesKey));
    if (routes.isArray()) {
        // Clears undo, replaces every route and saves the last run's state.
        _engine->importRoutes(routes.toArray().toVariantList());
        if (_matrix) {
            // The routes were replaced as a whole, so what the matrix has cached no longer matches
            // the engine.
            _matrix->invalidateCache();
        }
    }
    // The views are refreshed after the import, so they are laid out once both the new filter and
    // the new routes are in the engine. The filter stored is read back from the engine through
    // currentFilter().
    if (filter.isObject()) {
        if (_sourceMeter) {
            _sourceMeter->update();
            _sinkMeter->update();
        }
        refreshMatrixLayout();
        saveFilterToSettings();
    }
}

// ---- Preset manager ------------------------------------------------------------------

void MainViewController::makePresetManager() {
    delete _presetManager;
    _presetManager = new PresetManagerController(_presetWindow.get());
    _presetWindow->layout()->addWidget(_presetManager);
    QPointer<MainViewController> weak(this);
    _presetManager->setOnLoadPreset([weak](const QString& name) {
        if (weak) {
            weak->loadPresetNamed(name);
        }
    });
    // This callback captures nothing of the controller, so unlike the one above it needs no guard.
    _presetManager->setOnPresetsChanged([] { postPresetsChanged(); });
    // A prompter given to this controller answers the manager's sheets too.
    if (_deps.prompter) {
        // Held weakly so that the manager's callback does not keep the prompter alive. The lock
        // inside keeps it alive for the length of one call.
        std::weak_ptr<MainWindowPrompter> prompter = _deps.prompter;
        _presetManager->setAlertPresenter(
            [prompter](QWidget* parent, const PresetAlert& alert,
                       std::function<void(int, const QString&)> done) {
                if (const auto p = prompter.lock()) {
                    SheetRequest request;
                    request.message = alert.message;
                    request.informativeText = alert.informativeText;
                    request.buttons = alert.buttons;
                    request.hasField = alert.hasTextField;
                    request.fieldText = alert.fieldText;
                    // The sheet belongs to the top-level window around the given widget, or to
                    // none if no parent was passed.
                    p->presentAlert(parent ? parent->window() : nullptr, request, std::move(done));
                }
            });
    }
}

// The window is built on first use. Later calls reuse it and only reload the manager's contents
// before bringing it forward.
void MainViewController::showPresetManager() {
    if (!_presetWindow) {
        // Kept for the life of this controller; closing only hides it.
        _presetWindow = std::make_unique<QWidget>(nullptr, Qt::Window | Qt::WindowTitleHint |
                                                               Qt::WindowCloseButtonHint);
        auto* layout = new QVBoxLayout(_presetWindow.get());
        layout->setContentsMargins(0, 0, 0, 0);
        // The window is as large as the manager, which grows for long titles.
        layout->setSizeConstraint(QLayout::SetFixedSize);
        _presetWindow->setWindowTitle(loc(QStringLiteral("preset.manageTitle")));
        makePresetManager();
        // It first opens centred on the main window; later it stays where the
        // user left it.
        _presetWindow->adjustSize();
        // The size must be settled before this point, since the centring depends on it. A 400 by
        // 300 window over a main window centred at (960, 540) gets its top left corner at (761,
        // 391), as QRect rounds its centre to whole pixels. Without a main view the screen's
        // available area is used instead.
        QRect frame(QPoint(0, 0), _presetWindow->size());
        frame.moveCenter(_view ? _view->window()->geometry().center()
                               : _presetWindow->screen()->availableGeometry().center());
        _presetWindow->move(frame.topLeft());
    }
    // Reloaded at every opening, as presets may have changed while the window was hidden.
    _presetManager->reload();
    _presetWindow->show();
    _presetWindow->raise();
    _presetWindow->activateWindow();
}
