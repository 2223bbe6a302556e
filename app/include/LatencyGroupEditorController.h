#pragma once
// The latency-group editor: the groups, the members of the selected group
// and the devices in no group, read from the engine controller; every edit
// goes back to it at once (it saves the groups and restarts a running
// engine). The editor keeps copies of the three name lists only.
//
// The controller is its own view (980 x 440 at first); the owner puts it into
// a window, sets `engine` and calls reload() each time it shows the window.
// Main thread only.

#include <QString>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <memory>

class EngineController;
class QLabel;
class QPushButton;
class QTableView;
class QVariant;

class LatencyGroupManagerController : public QWidget {
    Q_OBJECT
  public:
    // ---- Alerts ---------------------------------------------------------
    // One alert of the editor; shown as a sheet on the editor's window.
    struct AlertRequest {
        QString message;
        QString informativeText;
        QStringList buttons;       // the first is the default button
        bool hasTextField = false; // an editable 240 x 24 field, empty at first
    };
    // Which button ended the alert (0 = the first, -1 = none) and the
    // field's text.
    using AlertCompletion = std::function<void(int button, const QString& fieldText)>;
    // Shows `request` on `window` without blocking and calls `completion`
    // (may be empty) once, on the main thread, when it ends.
    using AlertPresenter = std::function<void(QWidget* window, const AlertRequest& request,
                                              AlertCompletion completion)>;
    // The default presenter: a window-modal message box opened with open().
    static void presentAlertSheet(QWidget* window, const AlertRequest& request,
                                  AlertCompletion completion);

    // ---- Life cycle -------------------------------------------------------
    // Builds the view, reads the lists (nothing without an engine) and
    // observes the devices-changed notification.
    explicit LatencyGroupManagerController(QWidget* parent = nullptr);
    ~LatencyGroupManagerController() override;

    // The controller's view (the controller itself).
    QWidget* view() { return this; }

    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine) { _engine = engine; }
    // Called after every successful edit when set.
    std::function<void()> onChanged() const { return _onChanged; }
    void setOnChanged(std::function<void()> onChanged) { _onChanged = std::move(onChanged); }
    // Replaces the way alerts are shown (tests answer them).
    void setAlertPresenter(AlertPresenter presenter) { _alertPresenter = std::move(presenter); }

    // Re-reads the three lists and redraws the tables; selections stay.
    void reload();
    // Observer of the devices-changed notification.
    void devicesChanged();

    // ---- Actions ------------------------------------------------------------
    void newGroup();
    void deleteGroup();
    void addToGroup();
    void removeFromGroup();

    // ---- Table data source ----------------------------------------------------
    int numberOfRowsInTableView(const QTableView* table) const;
    QString objectValue(const QTableView* table, int row) const;
    void tableViewSelectionDidChange(const QTableView* table);

    // The tables, for the owner's tests: groups, members, ungrouped.
    QTableView* groupTable() const { return _groupTable; }
    QTableView* membersTable() const { return _membersTable; }
    QTableView* ungroupedTable() const { return _ungroupedTable; }
    QStringList groupNames() const { return _groupNames; }
    QStringList members() const { return _members; }
    QStringList ungrouped() const { return _ungrouped; }

  protected:
    void resizeEvent(QResizeEvent* event) override;

  private:
    class TableModel;
    struct SheetContext;

    void loadView();
    void viewDidLoad();
    void layoutSubviews();
    QString selectedGroupName() const;
    void refreshMembers();
    void reloadTable(QTableView* table);
    // The name in `names` of the table's selected row; null when none is.
    static QString selectedName(const QTableView* table, const QStringList& names);
    // Selects the row of `name` in the table, or nothing when it is gone.
    static void selectName(QTableView* table, const QStringList& names, const QString& name);
    void showAlert(const AlertRequest& request, AlertCompletion completion);
    void changed();

    QTableView* _groupTable = nullptr;
    QTableView* _membersTable = nullptr;
    QTableView* _ungroupedTable = nullptr;
    QStringList _groupNames;
    QStringList _members;
    QStringList _ungrouped;
    std::weak_ptr<EngineController> _engine;
    std::function<void()> _onChanged;

    AlertPresenter _alertPresenter;
    QLabel* _groupsCaption = nullptr;
    QLabel* _membersCaption = nullptr;
    QLabel* _ungroupedCaption = nullptr;
    QPushButton* _newButton = nullptr;
    QPushButton* _deleteButton = nullptr;
    QPushButton* _addButton = nullptr;
    QPushButton* _removeButton = nullptr;
};
