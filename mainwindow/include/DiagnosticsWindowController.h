#pragma once
// The audio diagnostics window: per-device counters of the running engine in
// a six-column table. Opening it zeroes the counters and leaves the table
// still (paused); Start lets it follow the counters every 0.5 s, Stop freezes
// it, Reset zeroes the counters and Export writes the frozen table as
// tab-separated UTF-8 text. The main view controller owns one, builds the
// window on first use and keeps it (closing only hides it).
//
// Main thread only.

#include <QString>
#include <QStringList>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

class EngineController;
class QAbstractItemModel;
class QPushButton;
class QTableView;
class QTimer;
class QWidget;

class DiagnosticsWindowController {
  public:
    // Column identifiers and title keys, in column order.
    static constexpr std::array<const char*, 6> kColumnIdentifiers = {
        "device", "srcOverrun", "sinkUnderrun", "srcResampleUnderrun", "latencyMs", "peakDb"};
    static constexpr std::array<const char*, 6> kColumnTitleKeys = {
        "diag.device",    "diag.srcOverrun", "diag.sinkUnderrun", "diag.srcResampleUnderrun",
        "diag.latencyMs", "diag.peakDb"};
    static constexpr char kDefaultExportName[] = "音频诊断.tsv";

    // Runs the save panel as a sheet on `parent` with the suggested file path;
    // calls `done` with the chosen path, or nullopt when cancelled.
    using SavePanelPresenter =
        std::function<void(QWidget* parent, const QString& suggestedPath,
                           std::function<void(std::optional<QString> path)> done)>;

    // Shows a failure with its message and informative text (an OK sheet
    // on `parent`).
    using AlertPresenter = std::function<void(QWidget* parent, const QString& message,
                                              const QString& informativeText)>;

    // The engine controller is held weakly.
    explicit DiagnosticsWindowController(const std::shared_ptr<EngineController>& engine);
    ~DiagnosticsWindowController();
    DiagnosticsWindowController(const DiagnosticsWindowController&) = delete;
    DiagnosticsWindowController& operator=(const DiagnosticsWindowController&) = delete;

    // Builds the window on first use; then, unless the engine restarts,
    // zeroes the counters, pauses, refreshes and shows it.
    void showDiagnosticWindow();
    void startDiagnosticTest();
    void stopDiagnosticTest();
    void resetDiagnosticData();
    void updateDiagnosticButtons();
    // Save panel, then the snapshot text written atomically; a cancelled
    // panel writes nothing, a failed write is told in an alert.
    void exportDiagnostic();
    // Header line of the six localised titles, then one line per cached row;
    // tab-separated, each line ended by a line feed. Tabs and line breaks
    // inside a cell (a device's name) become spaces, so every line keeps
    // its six cells.
    QString diagnosticSnapshotText() const;
    void diagnosticTimerTick();
    void refreshDiagnostic();
    // Gives the window, the column titles and the buttons the texts of the
    // current language (after a language change).
    void reloadTexts();
    // Stops the refresh timer for good (the owner's teardown).
    void invalidateTimer();

    // ---- Table data ----------------------------------------------------------
    int numberOfRows() const { return int(_diagnosticRows.size()); }
    // The cell text; nullopt for a row outside the cache or an unknown
    // column identifier.
    std::optional<QString> objectValue(const QString& columnIdentifier, int row) const;

    // ---- State, for the owner and tests ----------------------------------------
    bool isPaused() const { return _diagnosticPaused; }
    bool windowExists() const { return _diagnosticWindow != nullptr; }
    QWidget* window() const { return _diagnosticWindow.get(); }
    QTableView* table() const { return _diagnosticTable; }
    QTimer* timer() const { return _diagnosticTimer.get(); }
    QPushButton* startButton() const { return _diagStartBtn; }
    QPushButton* stopButton() const { return _diagStopBtn; }
    QPushButton* resetButton() const { return _diagResetBtn; }
    QPushButton* exportButton() const { return _diagExportBtn; }
    const std::vector<std::vector<QString>>& rows() const { return _diagnosticRows; }
    void setSavePanelPresenter(SavePanelPresenter presenter) {
        _savePanelPresenter = std::move(presenter);
    }

    void setAlertPresenter(AlertPresenter presenter) { _alertPresenter = std::move(presenter); }

  private:
    void buildWindow();
    void writeExport(const QString& path, const QString& text);
    void addButtons(QWidget* content);
    void fitColumns();
    void defaultSavePanel(QWidget* parent, const QString& suggestedPath,
                          std::function<void(std::optional<QString>)> done);

    std::weak_ptr<EngineController> _engine;
    std::unique_ptr<QWidget> _diagnosticWindow;
    QTableView* _diagnosticTable = nullptr; // owned by the window
    std::unique_ptr<QAbstractItemModel> _model;
    std::vector<std::vector<QString>> _diagnosticRows;
    std::unique_ptr<QTimer> _diagnosticTimer;
    bool _diagnosticPaused = true;
    QPushButton* _diagStartBtn = nullptr; // the four owned by the window
    QPushButton* _diagStopBtn = nullptr;
    QPushButton* _diagResetBtn = nullptr;
    QPushButton* _diagExportBtn = nullptr;
    SavePanelPresenter _savePanelPresenter;
    AlertPresenter _alertPresenter;
};
