#pragma once
// The main window's controller: owns the application's one EngineController,
// builds the window's view tree (routing matrix with its frozen headers, the
// two meter panels with their captions and clip lamps, the generator strip
// and the status line), starts the engine on the first appearance once the
// microphone permission is settled, restores the last run's state after a
// successful start, drives the meters and the status line from two
// repeating timers, and runs the preset flows and the saving of the last-run
// state.
//
// Main thread only; the engine start itself runs on the global queue. The
// application delegate creates one controller, puts view() into the main
// window and calls the public operations from its menus.

#include "EngineController.h"
#include "MainBackgroundView.h"
#include "MainWindowPrompter.h"
#include "PresetStore.h"

#include <QObject>
#include <QPointer>
#include <QSize>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class DiagnosticsWindowController;
class GenMeterView;
class MatrixHeaderView;
class MatrixView;
class MeterView;
class MicrophoneAuthorization;
class PresetManagerController;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QScrollArea;
class QSlider;
class QWidget;
class RepeatingTimer;
class ResourceMonitor;
class TotalClipView;

// What the controller is built with; null members take the application's own.
struct MainViewControllerDependencies {
    // Handed to the engine controller (its microphone too, when it has none).
    EngineControllerDependencies engine;
    // The microphone permission read before the first start; null: the
    // engine's, else the setting.
    std::shared_ptr<MicrophoneAuthorization> microphone;
    // Alerts, sheets and save panels; null: MakeSheetPrompter(). When given,
    // it also answers the preset manager's sheets and the diagnostics
    // window's save panel.
    std::shared_ptr<MainWindowPrompter> prompter;
    // Makes the status line's monitor; null: a monitor of the running system.
    std::function<std::unique_ptr<ResourceMonitor>()> makeResourceMonitor;
    // Starts the engine and calls back with the result on the main queue;
    // null: the engine controller's start on the global queue.
    std::function<void(EngineController& engine, std::function<void(bool ok)> completion)>
        startEngine;
};

class MainViewController : public QObject {
  public:
    using Dependencies = MainViewControllerDependencies;

    // Creates the engine controller and points its onRouteChanged at
    // saveState. The view is not built yet.
    explicit MainViewController(Dependencies deps = {}, QObject* parent = nullptr);
    // Stops the timers, saves the last run's state and stops the engine.
    ~MainViewController() override;
    MainViewController(const MainViewController&) = delete;
    MainViewController& operator=(const MainViewController&) = delete;

    // The engine controller, created with this controller and never replaced.
    EngineController* engine() const { return _engine.get(); }
    const std::shared_ptr<EngineController>& sharedEngine() const { return _engine; }

    // ---- View -------------------------------------------------------------
    // The root view, built on the first call (loadView, viewDidLoad); the
    // caller puts it into the main window. This controller deletes it when it
    // goes (its views read this controller's engine). Showing it calls
    // viewDidAppear.
    QWidget* view();
    bool isViewLoaded() const { return !_view.isNull(); }
    // The first call starts the engine (after the microphone permission);
    // later calls do nothing.
    void viewDidAppear();

    // ---- Called by the application delegate ---------------------------------
    // After undo and redo: the grid and both meter panels redrawn.
    void refreshRoutingUI();
    // Ends the matrix's gestures, its open gain prompt and a device rename
    // in progress: after a change of the device set they would reach
    // whatever moved into their place.
    void cancelEditsForDeviceChange();
    // Re-applies every text after the interface language changed.
    void languageChanged();
    // After a light/dark switch: the grid's image rebuilt, the meters redrawn.
    void appearanceChanged();

    // ---- Presets and last-run state -----------------------------------------
    // Name prompt, checks and overwrite question, then a preset in the
    // presets folder. Nothing while the engine does not run.
    void savePresetAsNew();
    // Writes the preset `name` and posts ZorvanePresetsChangedNotification;
    // a failed write is told in a sheet and posts nothing.
    void doSavePresetNamed(const QString& name);
    // Writes the current routes, filter and captured applications to `path`;
    // false after telling the user that the write failed.
    bool savePresetToPath(const QString& path);
    // Save panel, then the same preset written to the chosen file.
    void savePresetAsFile();
    // Applies a preset's filter, captured applications and routes.
    void loadPresetNamed(const QString& name);
    // Opens (and on first use creates) the preset manager window.
    void showPresetManager();
    // A new preset manager in the current language, at once, or after the
    // old one's open sheet ended and its confirmed action ran.
    void rebuildPresetManagerWhenIdle();
    // last.json, settings.json and names.json, while the engine runs.
    void saveState();
    // settings.json from the current filter, running or not.
    void saveFilterToSettings();
    // settings.json into the engine controller's disabled lists.
    void applyFilterFromSettings();
    // {"disabledSources": [...], "disabledSinks": [...]}
    DeviceFilter currentFilter() const;

    // ---- Audio diagnostics ------------------------------------------------------
    void showDiagnosticWindow();

    // ---- Layout -----------------------------------------------------------------
    // Re-sizes the grid and its headers after the endpoints changed.
    void refreshMatrixLayout();
    // Places the three frozen headers over the visible area.
    void layoutMatrixHeaders();
    // Sizes both meter panels to the wider content (360 to 560) and moves
    // the lamps.
    void updatePanelWidth();

    // ---- Timers, status line and generator strip ----------------------------------
    void refreshMeters();
    void refreshResourceStatus();
    void syncSampleRateUI();
    void syncBufferSizeUI();
    void syncGeneratorUI();
    void updateGeneratorFrequencyUI();
    void clearAllSourceClipsAction();
    void clearAllSinkClipsAction();
    // "1023 B", "1 KB", "1 MB", "1.0 GB".
    static QString formatBytes(uint64_t bytes);

    // The strip's actions (what its controls call).
    void toggleGenerator();
    void changeGeneratorType();
    void changeGeneratorGain();
    void changeGeneratorFreq();
    void genGainLabelDoubleClicked();

    // ---- Views (valid while isViewLoaded()) -------------------------------------------
    MainBackgroundView* backgroundView() const { return _view.data(); }
    QScrollArea* matrixScroll() const { return _matrixScroll; }
    MatrixView* matrixView() const { return _matrix; }
    MatrixHeaderView* cornerHeader() const { return _cornerHeader; }
    MatrixHeaderView* topHeader() const { return _topHeader; }
    MatrixHeaderView* leftHeader() const { return _leftHeader; }
    QLabel* sourceHeaderLabel() const { return _sourceHeaderLabel; }
    QLabel* sinkHeaderLabel() const { return _sinkHeaderLabel; }
    QScrollArea* sourceScroll() const { return _sourceScroll; }
    QScrollArea* sinkScroll() const { return _sinkScroll; }
    MeterView* sourceMeter() const { return _sourceMeter; }
    MeterView* sinkMeter() const { return _sinkMeter; }
    TotalClipView* sourceClipLight() const { return _sourceClipLight; }
    TotalClipView* sinkClipLight() const { return _sinkClipLight; }
    QLabel* clockLabel() const { return _clockLabel; }
    QLabel* sampleRateLabel() const { return _sampleRateLabel; }
    QLabel* bufferSizeLabel() const { return _bufferSizeLabel; }
    QLabel* latencyLabel() const { return _latencyLabel; }
    QLabel* softwareLabel() const { return _softwareLabel; }
    QLabel* systemLabel() const { return _systemLabel; }
    QCheckBox* genToggle() const { return _genToggle; }
    QLabel* genNameLabel() const { return _genNameLabel; }
    QComboBox* genTypePopup() const { return _genTypePopup; }
    QLineEdit* genFreqField() const { return _genFreqField; }
    QLabel* genFreqHz() const { return _genFreqHz; }
    QSlider* genGainSlider() const { return _genGainSlider; }
    QLabel* genGainLabel() const { return _genGainLabel; }
    GenMeterView* genMeter() const { return _genMeter; }
    // Current width of the two meter panels.
    double panelWidth() const { return _sourceWidthConstraint; }
    PresetManagerController* presetManager() const { return _presetManager; }
    QWidget* presetWindow() const { return _presetWindow.get(); }

    DiagnosticsWindowController* diagnostics() const { return _diagnostics.get(); }

    // Places every view of the tree from the root's size; the root view
    // calls it on every resize.
    void constrainRightPanel();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void loadView();
    void viewDidLoad();
    void buildMatrix();
    void buildMeterPanels();
    void buildClipLights();
    void buildGeneratorStrip();
    void buildStatusLine();
    void wireEngineCallbacks();
    void matrixScrollChanged();
    void enlargeMatrixToVisibleArea();
    void startAfterMicAuthorization();
    void startEngine();
    void engineStartFinished(bool ok);
    void restoreLastRun();
    void askSaveUnderName(const QString& typed);
    void applyFilter(const QJsonObject& filter);
    void applyGeneratorGainDb(double db);
    double generatorGainDb() const;
    void fillGeneratorTypes();
    void makePresetManager();
    void redrawMeters();
    void layoutStatusLine();
    void layoutGeneratorStrip();
    void applyLabelColours();
    QWidget* sheetWindow() const;
    QScrollArea* makeMeterScrollForView(QWidget* meter);
    QLabel* makeHeaderLabel(const QString& text);
    QWidget* makeSeparator();

    Dependencies _deps;
    std::shared_ptr<EngineController> _engine;
    std::shared_ptr<MainWindowPrompter> _prompter;
    std::shared_ptr<MicrophoneAuthorization> _microphone;

    // Lets work queued on other threads find out on the main thread whether
    // this controller still exists.
    std::shared_ptr<int> _alive = std::make_shared<int>(0);

    // lifecycle
    bool _startedAuth = false;
    bool _startInFlight = false;
    std::unique_ptr<RepeatingTimer> _meterTimer;
    std::unique_ptr<RepeatingTimer> _resourceTimer;
    std::unique_ptr<ResourceMonitor> _resourceMonitor;

    // view tree; children of _view, valid while it lives
    QPointer<MainBackgroundView> _view;
    QScrollArea* _matrixScroll = nullptr;
    MatrixView* _matrix = nullptr;
    MatrixHeaderView* _cornerHeader = nullptr;
    MatrixHeaderView* _topHeader = nullptr;
    MatrixHeaderView* _leftHeader = nullptr;
    QLabel* _sourceHeaderLabel = nullptr;
    QLabel* _sinkHeaderLabel = nullptr;
    QScrollArea* _sourceScroll = nullptr;
    QScrollArea* _sinkScroll = nullptr;
    MeterView* _sourceMeter = nullptr;
    MeterView* _sinkMeter = nullptr;
    TotalClipView* _sourceClipLight = nullptr;
    TotalClipView* _sinkClipLight = nullptr;
    QSize _matrixContentSize;
    double _sourceWidthConstraint = 360;
    double _sinkWidthConstraint = 360;
    double _sourceClipLeadingConstraint = 0;
    double _sinkClipLeadingConstraint = 0;

    // status line
    QLabel* _clockLabel = nullptr;
    QLabel* _sampleRateLabel = nullptr;
    QLabel* _bufferSizeLabel = nullptr;
    QLabel* _latencyLabel = nullptr;
    QLabel* _softwareLabel = nullptr;
    QLabel* _systemLabel = nullptr;
    QWidget* _statusSeparators[3] = {nullptr, nullptr, nullptr};

    // generator strip
    QCheckBox* _genToggle = nullptr;
    QLabel* _genNameLabel = nullptr;
    QComboBox* _genTypePopup = nullptr;
    QLineEdit* _genFreqField = nullptr;
    QLabel* _genFreqHz = nullptr;
    QSlider* _genGainSlider = nullptr;
    QLabel* _genGainLabel = nullptr;
    GenMeterView* _genMeter = nullptr;

    // auxiliary windows
    std::unique_ptr<QWidget> _presetWindow;
    PresetManagerController* _presetManager = nullptr; // owned by _presetWindow
    std::unique_ptr<DiagnosticsWindowController> _diagnostics;
};
