/*
 * Shows the engine's diagnostic rows in a fixed-size window with a table and four buttons, and
 * exports them as tab-separated text. The engine's rows are copied into _diagnosticRows, and both
 * the table model and the export read that copy, not the engine. The window is built on the first
 * show and starts paused; a timer then renews the copy while a test runs. The engine is held
 * weakly, so a use locks it first, and while it restarts it is neither read nor reset.
 */
#include "DiagnosticsWindowController.h"

#include "AlertBox.h"
#include "EngineController.h"
#include "FileManager.h"
#include "FittedText.h"
#include "Localizer.h"
#include "StringFormat.h"

#include <QAbstractTableModel>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QStandardPaths>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QWidget>

namespace {

constexpr int kWindowWidth = 920;
constexpr int kWindowHeight = 400;
constexpr int kButtonRowHeight = 44;
constexpr int kRefreshMilliseconds = 500;
// Starting widths in column order. They add up to 860 of the window's 920 pixels, which leaves
// room for the frame and the scroll bar; fitColumns adjusts them to the titles.
constexpr std::array<int, 6> kColumnWidths = {340, 80, 80, 140, 80, 140};
// In the same order as the placements in addButtons and the button array in reloadTexts: the index
// alone ties a title to its button, so a new order must be made in all three.
constexpr std::array<const char*, 4> kButtonTitleKeys = {"diag.start", "diag.stop", "diag.reset",
                                                         "diag.export"};

// The table's data source: the controller's cached rows, shown unchanged.
class DiagnosticsTableModel : public QAbstractTableModel {
  public:
    explicit DiagnosticsTableModel(const DiagnosticsWindowController& owner) : _owner(owner) {}

    int rowCount(const QModelIndex& parent) const override {
        // A valid parent asks for the children of a cell, and a table has none.
        return parent.isValid() ? 0 : _owner.numberOfRows();
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(DiagnosticsWindowController::kColumnIdentifiers.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        // The column number becomes an identifier here and objectValue turns it back into a
        // position. That call also checks the row, so a stale index past the end gives an empty
        // cell.
        const auto value = _owner.objectValue(
            QString::fromLatin1(
                DiagnosticsWindowController::kColumnIdentifiers[size_t(index.column())]),
            index.row());
        return value ? QVariant(*value) : QVariant();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= columnCount({})) {
            return {};
        }
        // Looked up at each request, so after a change of language it is enough to announce the
        // header as changed.
        return loc(
            QString::fromLatin1(DiagnosticsWindowController::kColumnTitleKeys[size_t(section)]));
    }
    void reloadData() {
        // A full reset lets the number of rows change freely without insert or remove notices; the
        // price is that the table's selection is lost at each refresh.
        beginResetModel();
        endResetModel();
    }
    void reloadTitles() { emit headerDataChanged(Qt::Horizontal, 0, columnCount({}) - 1); }

  private:
    // The owner holds this model in a unique_ptr, so the reference lives as long as the model.
    const DiagnosticsWindowController& _owner;
};

// The cast holds because the constructor puts a DiagnosticsTableModel into _model and nothing here
// replaces it.
DiagnosticsTableModel& modelOf(const std::unique_ptr<QAbstractItemModel>& model) {
    return static_cast<DiagnosticsTableModel&>(*model);
}

// One cell of the export: a tab or a line break inside it would start
// another cell or line, so each becomes a space.
QString field(const std::vector<QString>& row, size_t i) {
    // A row that is too short yields empty cells, so a line of the export keeps its six columns.
    if (i >= row.size()) {
        return QString();
    }
    // Works on a copy; the cached row stays as it is. Characters are replaced one for one, so a
    // carriage return followed by a line feed becomes two spaces.
    QString cell = row[i];
    for (QChar& ch : cell) {
        if (ch == u'\t' || ch == u'\n' || ch == u'\r' || ch == QChar::LineSeparator ||
            ch == QChar::ParagraphSeparator) {
            ch = u' ';
        }
    }
    return cell;
}

// Returns at once: the box is opened without waiting, blocks its parent window only, and deletes
// itself when closed.
void showExportFailure(QWidget* parent, const QString& message, const QString& informativeText) {
    QMessageBox* box = MakeAlertBox(parent, message, informativeText);
    box->setIcon(QMessageBox::Warning);
    box->setStandardButtons(QMessageBox::Ok);
    box->button(QMessageBox::Ok)->setText(loc("common.ok"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->open();
}

} // namespace

// The model gets a reference to an object still under construction. That works because its
// constructor only stores it; rows are first asked for once buildWindow attaches the table.
DiagnosticsWindowController::DiagnosticsWindowController(
    const std::shared_ptr<EngineController>& engine)
    : _engine(engine), _model(std::make_unique<DiagnosticsTableModel>(*this)) {}

DiagnosticsWindowController::~DiagnosticsWindowController() {
    // The window (and the table reading the model) goes first.
    _diagnosticTimer.reset();
    _diagnosticWindow.reset();
}

// Runs once, on the first show. The table and buttons are children of the window, so the raw
// pointers to them are good only while the window exists. The timer is started here and runs on
// even when the window is hidden; the paused flag decides whether a tick does anything.
void DiagnosticsWindowController::buildWindow() {
    auto window =
        std::make_unique<QWidget>(nullptr, Qt::Window | Qt::CustomizeWindowHint |
                                               Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(loc("menu.settings.diagnostic"));
    window->setFixedSize(kWindowWidth, kWindowHeight);

    auto* table = new QTableView(window.get());
    table->setGeometry(0, 0, kWindowWidth, kWindowHeight - kButtonRowHeight);
    table->setModel(_model.get());
    table->setAlternatingRowColors(true);
    // Without a horizontal scroll bar, columns wider than the window could not be reached;
    // fitColumns takes care of the fit.
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->verticalHeader()->setVisible(false);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->verticalHeader()->setDefaultSectionSize(20);
    QHeaderView* header = table->horizontalHeader();
    header->setSectionsMovable(false);
    header->setMinimumSectionSize(60);
    header->setStretchLastSection(false);
    for (size_t c = 0; c < kColumnWidths.size(); ++c) {
        // Fixed stops the user from dragging the column edges, while resizeSection still works
        // from code.
        header->setSectionResizeMode(int(c), QHeaderView::Fixed);
    }
    // Must be set before fitColumns, which reads the table from this field.
    _diagnosticTable = table;
    fitColumns();
    addButtons(window.get());
    _diagnosticWindow = std::move(window);

    _diagnosticTimer = std::make_unique<QTimer>();
    _diagnosticTimer->setInterval(kRefreshMilliseconds);
    // The timer is also the context object, so destroying it ends the connection and the captured
    // this is not used afterwards.
    QObject::connect(_diagnosticTimer.get(), &QTimer::timeout, _diagnosticTimer.get(),
                     [this] { diagnosticTimerTick(); });
    _diagnosticTimer->start();
}

void DiagnosticsWindowController::fitColumns() {
    // A column is as wide as its title needs; the device column, whose long
    // names the table elides, gives up what the others take beyond the
    // window's width.
    QTableView* table = _diagnosticTable;
    // The scroll bar's width is taken off whether or not it is showing, so the columns still fit
    // when more rows make it appear. With a frame of 1 and a scroll bar of 14, 920 leaves 904.
    const int room = kWindowWidth - 2 * table->frameWidth() -
                     table->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, table);
    FitColumnsToTitles(*table, std::vector<int>(kColumnWidths.begin(), kColumnWidths.end()), room);
}

void DiagnosticsWindowController::addButtons(QWidget* content) {
    // Carries the address of the member that receives the button and the method its click calls,
    // so one loop can build all four.
    struct Placement {
        QPushButton** button;
        int x;
        int width;
        void (DiagnosticsWindowController::*action)();
    };
    // Each x is the previous x plus its width plus a gap of 6: 10 + 100 + 6 = 116, then 222, then
    // 328.
    const std::array<Placement, 4> placements = {{
        {&_diagStartBtn, 10, 100, &DiagnosticsWindowController::startDiagnosticTest},
        {&_diagStopBtn, 116, 100, &DiagnosticsWindowController::stopDiagnosticTest},
        {&_diagResetBtn, 222, 100, &DiagnosticsWindowController::resetDiagnosticData},
        {&_diagExportBtn, 328, 120, &DiagnosticsWindowController::exportDiagnostic},
    }};
    constexpr int kButtonHeight = 30;
    constexpr int kBottomMargin = 8;
    for (size_t i = 0; i < placements.size(); ++i) {
        auto* button = new QPushButton(loc(kButtonTitleKeys[i]), content);
        // The top edge is 400 - 8 - 30 = 362, which is 6 pixels below the table's end at 356.
        button->setGeometry(placements[i].x, kWindowHeight - kBottomMargin - kButtonHeight,
                            placements[i].width, kButtonHeight);
        // Copied out of the array, which is gone by the time the button is clicked.
        const auto action = placements[i].action;
        QObject::connect(button, &QPushButton::clicked, button,
                         [this, action] { (this->*action)(); });
        *placements[i].button = button;
    }
}

void DiagnosticsWindowController::showDiagnosticWindow() {
    if (!_diagnosticWindow) {
        buildWindow();
    }
    const auto engine = _engine.lock();
    // During a restart nothing is reset or shown; a window built just above stays hidden until a
    // later call.
    if (engine && engine->isRestarting()) {
        return;
    }
    if (engine) {
        engine->resetDiagnostics();
    }
    // Showing begins a fresh, paused session, even if the window was already open with a test
    // running.
    _diagnosticPaused = true;
    updateDiagnosticButtons();
    refreshDiagnostic();
    _diagnosticWindow->show();
    _diagnosticWindow->raise();
    _diagnosticWindow->activateWindow();
}

// Goes on from the data the engine holds, without a reset. The refresh shows rows at once instead
// of after the next tick, up to half a second later.
void DiagnosticsWindowController::startDiagnosticTest() {
    _diagnosticPaused = false;
    updateDiagnosticButtons();
    refreshDiagnostic();
}

// The refresh takes a last reading, so the frozen table shows the state at the click and not at
// the previous tick.
void DiagnosticsWindowController::stopDiagnosticTest() {
    _diagnosticPaused = true;
    updateDiagnosticButtons();
    refreshDiagnostic();
}

// Refreshes after the reset, because in the paused state no tick would bring the emptied figures
// to the table.
void DiagnosticsWindowController::resetDiagnosticData() {
    const auto engine = _engine.lock();
    if (engine && !engine->isRestarting()) {
        engine->resetDiagnostics();
    }
    refreshDiagnostic();
}

void DiagnosticsWindowController::updateDiagnosticButtons() {
    // The four buttons are created together, so testing one stands for all.
    if (!_diagStartBtn) {
        return;
    }
    // Exactly one of Start and Stop can be clicked. Reset and Export need a paused test, so the
    // rows hold still while they are used.
    _diagStartBtn->setEnabled(_diagnosticPaused);
    _diagStopBtn->setEnabled(!_diagnosticPaused);
    _diagResetBtn->setEnabled(_diagnosticPaused);
    _diagExportBtn->setEnabled(_diagnosticPaused);
}

void DiagnosticsWindowController::diagnosticTimerTick() {
    if (_diagnosticPaused) {
        return;
    }
    // An engine that is gone does not stop the tick: refreshDiagnostic then empties the table.
    const auto engine = _engine.lock();
    if (engine && engine->isRestarting()) {
        return;
    }
    refreshDiagnostic();
}

void DiagnosticsWindowController::refreshDiagnostic() {
    if (!_diagnosticWindow || !_diagnosticTable) {
        return;
    }
    const auto engine = _engine.lock();
    // While a start or restart runs on another queue the controller is not
    // to be read: the table keeps its last rows, as the timer's ticks do.
    if (engine && engine->isRestarting()) {
        return;
    }
    _diagnosticRows = engine ? engine->diagnosticRows() : std::vector<std::vector<QString>>{};
    modelOf(_model).reloadData();
}

// Gives no value for a row out of range, an unknown identifier or a row with too few cells. An
// identifier's position in kColumnIdentifiers is also the position of its cell in the row.
std::optional<QString> DiagnosticsWindowController::objectValue(const QString& columnIdentifier,
                                                                int row) const {
    if (row < 0 || row >= numberOfRows()) {
        return std::nullopt;
    }
    for (size_t c = 0; c < kColumnIdentifiers.size(); ++c) {
        if (columnIdentifier == QLatin1String(kColumnIdentifiers[c])) {
            const auto& cells = _diagnosticRows[size_t(row)];
            if (c >= cells.size()) {
                return std::nullopt;
            }
            return cells[c];
        }
    }
    return std::nullopt;
}

// Builds a title line in the current language and then one line per cached row, so the text
// matches the table. Without rows only the titles remain.
QString DiagnosticsWindowController::diagnosticSnapshotText() const {
    static const QString kLine = QStringLiteral("%@\t%@\t%@\t%@\t%@\t%@\n");
    std::vector<QString> titles;
    for (const char* key : kColumnTitleKeys) {
        titles.push_back(loc(key));
    }
    QString text;
    const auto appendLine = [&](const std::vector<QString>& cells) {
        text += StringWithFormat(kLine, field(cells, 0), field(cells, 1), field(cells, 2),
                                 field(cells, 3), field(cells, 4), field(cells, 5));
    };
    appendLine(titles);
    for (const auto& row : _diagnosticRows) {
        appendLine(row);
    }
    return text;
}

void DiagnosticsWindowController::exportDiagnostic() {
    const QString text = diagnosticSnapshotText();
    const QString desktop = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    // When no desktop folder is known the bare file name is suggested, and defaultSavePanel then
    // leaves its starting folder alone.
    const QString suggested = desktop.isEmpty()
                                  ? QString::fromUtf8(kDefaultExportName)
                                  : QDir(desktop).filePath(QString::fromUtf8(kDefaultExportName));
    // Holds its own copy of the text, so the file contains what was cached at the click, however
    // long the panel stays open.
    auto done = [this, text](std::optional<QString> path) {
        if (path && !path->isEmpty()) {
            writeExport(*path, text);
        }
    };
    if (_savePanelPresenter) {
        _savePanelPresenter(_diagnosticWindow.get(), suggested, std::move(done));
    } else {
        defaultSavePanel(_diagnosticWindow.get(), suggested, std::move(done));
    }
}

void DiagnosticsWindowController::writeExport(const QString& path, const QString& text) {
    if (FileManager::writeAtomically(text.toUtf8(), path)) {
        return;
    }
    const QString message = loc("diag.exportFailed");
    const QString informative = StringWithFormat(loc("common.writeFailedDesc"), path);
    if (_alertPresenter) {
        _alertPresenter(_diagnosticWindow.get(), message, informative);
    } else {
        showExportFailure(_diagnosticWindow.get(), message, informative);
    }
}

// Returns at once and calls done once, when the dialog finishes: with the first chosen file, or
// with no value after a cancel.
void DiagnosticsWindowController::defaultSavePanel(
    QWidget* parent, const QString& suggestedPath,
    std::function<void(std::optional<QString>)> done) {
    auto* dialog = new QFileDialog(parent);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    const QFileInfo suggested(suggestedPath);
    if (suggested.isAbsolute()) {
        dialog->setDirectory(suggested.absolutePath());
    }
    dialog->selectFile(suggested.fileName());
    // The dialog is its own context and deletes itself on closing, which also releases the stored
    // callback.
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, done = std::move(done)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         if (result == QDialog::Accepted && !files.isEmpty()) {
                             done(files.first());
                         } else {
                             done(std::nullopt);
                         }
                     });
    dialog->open();
}

void DiagnosticsWindowController::reloadTexts() {
    // Nothing to do before the window exists, since buildWindow reads the texts in the language
    // then in force.
    if (!_diagnosticWindow) {
        return;
    }
    _diagnosticWindow->setWindowTitle(loc("menu.settings.diagnostic"));
    modelOf(_model).reloadTitles();
    // Titles in the new language can be longer or shorter, so the widths are worked out again from
    // the starting widths.
    fitColumns();
    const std::array<QPushButton*, 4> buttons = {_diagStartBtn, _diagStopBtn, _diagResetBtn,
                                                 _diagExportBtn};
    for (size_t i = 0; i < buttons.size(); ++i) {
        buttons[i]->setText(loc(kButtonTitleKeys[i]));
    }
}

// Called by MainViewController before it lets go of the engine. The timer is made only in
// buildWindow, so an existing window gets no more ticks but can still be refreshed by its buttons.
void DiagnosticsWindowController::invalidateTimer() {
    _diagnosticTimer.reset();
}
