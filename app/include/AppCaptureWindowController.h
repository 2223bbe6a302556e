#pragma once
// The app-capture window's content: the applications that can be captured,
// a check box per application that selects it for capture, and the
// screen-recording permission button with its hint line. Everything goes
// through the engine controller.
//
// The controller is its own view (480 x 500 at first); the owner puts it into
// a window, sets `engine`, and before showing the window calls the engine
// controller's enableAppCapture() and then reload(). While the window is
// visible the list is reloaded every second. Main thread only.

#include <QString>
#include <QVariant>
#include <QVariantList>
#include <QWidget>

#include <memory>

class EngineController;
class QLabel;
class QPushButton;
class QTableView;
class RepeatingTimer;

class AppCaptureManagerController : public QWidget {
    Q_OBJECT
  public:
    explicit AppCaptureManagerController(QWidget* parent = nullptr);
    ~AppCaptureManagerController() override;

    // The controller's view (the controller itself).
    QWidget* view() { return this; }

    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine) { _engine = engine; }

    // Rebuilds the rows from the capture controller's last scan and sets the
    // permission button and hint; nothing while the engine controller is gone.
    void reload();
    // The permission button: asks for screen recording when not yet
    // authorised, then reloads.
    void openAuthorization();

    // ---- Table data source (column identifiers "enabled", "name",
    // "channels") ----------------------------------------------------------
    int numberOfRowsInTableView() const { return int(_rows.size()); }
    // "enabled": the row's Boolean; "name": the name; "channels": the channel
    // count as text; an invalid value for any other column or row.
    QVariant objectValue(const QString& column, int row) const;
    // Toggles the row's application in the engine controller's selection
    // (column "enabled" only).
    void setObjectValue(const QVariant& value, const QString& column, int row);

    // The timer's work: a reload only while the window is visible.
    void refreshTimerFired();

    // The controls, for the owner's tests.
    QTableView* table() const { return _table; }
    QPushButton* authButton() const { return _authButton; }
    QLabel* statusLabel() const { return _statusLabel; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class TableModel;

    void loadView();
    void viewDidLoad();
    void layoutSubviews();

    std::weak_ptr<EngineController> _engine;
    QTableView* _table = nullptr;
    QVariantList _rows; // QVariantMap: "bid", "name", "channels", "enabled"
    QPushButton* _authButton = nullptr;
    QLabel* _statusLabel = nullptr;
    std::unique_ptr<RepeatingTimer> _refreshTimer;
    TableModel* _model = nullptr;
};
