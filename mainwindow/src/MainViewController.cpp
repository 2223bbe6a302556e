#include "MainViewController.h"

#include "MainBackgroundView.h"
#include "MicrophoneAuthorization.h"
#include "ResourceMonitor.h"

#include <DispatchQueue.h>

MainViewController::MainViewController(Dependencies deps, QObject* parent)
    : QObject(parent), _deps(std::move(deps)) {
    _engine = EngineController::create(_deps.engine);
}

MainViewController::~MainViewController() = default;

QWidget* MainViewController::view() {
    return _view.data();
}
void MainViewController::viewDidAppear() {}
void MainViewController::refreshRoutingUI() {}
void MainViewController::languageChanged() {}
void MainViewController::appearanceChanged() {}
void MainViewController::savePresetAsNew() {}
void MainViewController::doSavePresetNamed(const QString&) {}
void MainViewController::savePresetAsFile() {}
void MainViewController::loadPresetNamed(const QString&) {}
void MainViewController::showPresetManager() {}
void MainViewController::saveState() {}
void MainViewController::saveFilterToSettings() {}
void MainViewController::applyFilterFromSettings() {}
DeviceFilter MainViewController::currentFilter() const {
    return {};
}
void MainViewController::showDiagnosticWindow() {}
void MainViewController::refreshMatrixLayout() {}
void MainViewController::layoutMatrixHeaders() {}
void MainViewController::updatePanelWidth() {}
void MainViewController::refreshMeters() {}
void MainViewController::refreshResourceStatus() {}
void MainViewController::syncSampleRateUI() {}
void MainViewController::syncBufferSizeUI() {}
void MainViewController::syncGeneratorUI() {}
void MainViewController::updateGeneratorFrequencyUI() {}
void MainViewController::clearAllSourceClipsAction() {}
void MainViewController::clearAllSinkClipsAction() {}
QString MainViewController::formatBytes(uint64_t) {
    return {};
}
void MainViewController::toggleGenerator() {}
void MainViewController::changeGeneratorType() {}
void MainViewController::changeGeneratorGain() {}
void MainViewController::changeGeneratorFreq() {}
void MainViewController::genGainLabelDoubleClicked() {}
void MainViewController::constrainRightPanel() {}
