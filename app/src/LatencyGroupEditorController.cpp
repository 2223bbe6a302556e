/*
 * Lets the user create and delete latency groups and move devices into and out of them. Three
 * one-column tables show the groups, the members of the selected group and the ungrouped devices;
 * their models ask this controller, which answers from three name lists fetched from the engine
 * controller. Edits go to the engine controller, and changed() then reloads the lists and calls
 * the owner's callback. The engine controller is held weakly, so it is locked before each use and
 * may be absent. Creating and deleting wait for the answer to a sheet, whose completion carries
 * its own context and can outlive this editor.
 */
#include "LatencyGroupEditorController.h"

#include "AlertBox.h"
#include "Appearance.h"
#include "DataSourceTableModel.h"
#include "EngineController.h"
#include "Localizer.h"
#include "NotificationCenter.h"
#include "StringFormat.h"

#include <QAbstractButton>
#include <QAbstractTableModel>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QTableView>

#include <algorithm>

namespace {

constexpr int kViewWidth = 980;
constexpr int kViewHeight = 440;
constexpr int kMargin = 12;
constexpr int kGroupsListWidth = 220;
constexpr int kUngroupedListWidth = 320;
constexpr int kMoveButtonWidth = 90;
constexpr int kListRowHeight = 22;

// "%@ · %.1f ms": the name, a middle dot, the milliseconds.
QString nameWithMilliseconds(const QString& name, double ms) {
    // Keeps one decimal: "Mic" with 12.34 gives "Mic · 12.3 ms".
    return StringWithFormat(QStringLiteral("%@ \u00B7 %.1f ms"), name, ms);
}

} // namespace

// One-column model that asks the controller for every row, as a table data
// source does.
class LatencyGroupManagerController::TableModel : public DataSourceTableModel {
  public:
    TableModel(LatencyGroupManagerController* owner, QObject* parent)
        : DataSourceTableModel(parent), owner_(owner) {}

    // The controller tells its lists apart by the table's address, so this must be set before the
    // first reload. A model without its table would be answered from the ungrouped list.
    void setTable(const QTableView* table) { table_ = table; }

    // The controller's list must already hold the new names when this runs. Going from 5 names to
    // 3, the base class removes rows 3 and 4 and then redraws rows 0 to 2.
    void reloadData() { DataSourceTableModel::reloadData(owner_->numberOfRowsInTableView(table_)); }

    int columnCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : 1; }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        return owner_->objectValue(table_, index.row());
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable : Qt::NoItemFlags;
    }

  private:
    LatencyGroupManagerController* owner_;
    const QTableView* table_ = nullptr;
};

// ---- Alerts ----------------------------------------------------------------------

void LatencyGroupManagerController::presentAlertSheet(QWidget* window, const AlertRequest& request,
                                                      AlertCompletion completion) {
    QMessageBox* box = MakeAlertBox(window, request.message, request.informativeText);
    // The box deletes itself once closed. open() below returns at once, so the answer arrives
    // later, through the completion.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < request.buttons.size(); ++i) {
        // The first button accepts and the rest reject. The platform may arrange buttons by role,
        // so the index given to the completion comes from the order of the request, not from the
        // place on screen.
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.push_back(box->addButton(request.buttons[i], role));
    }
    if (!buttons.empty()) {
        box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
        // With "Create" and "Cancel", Return answers 0 and Escape answers 1. A lone button serves
        // for both keys.
        box->setEscapeButton(buttons.size() > 1 ? buttons.back() : buttons.front());
    }
    QLineEdit* field = nullptr;
    if (request.hasTextField) {
        field = new QLineEdit(box);
        field->setFixedSize(240, 24);
        PlaceAccessoryAboveButtons(*box, *field);
    }
    // Stays null when the request has no text field; the completion then gets a null string as its
    // text.
    QPointer<QLineEdit> fieldGuard(field);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, buttons, fieldGuard, completion = std::move(completion)](int) {
                         const auto it =
                             std::find(buttons.begin(), buttons.end(), box->clickedButton());
                         // An index of -1 means that none of the request's buttons was pressed.
                         // The completions in this controller go on only for 0, so they treat it
                         // like a cancel.
                         const int index = it == buttons.end() ? -1 : int(it - buttons.begin());
                         if (completion) {
                             completion(index, fieldGuard ? fieldGuard->text() : QString());
                         }
                     });
    box->open();
    if (field) {
        // Focus is set after the box has opened, so that the user can type the name straight away.
        field->setFocus();
    }
}

void LatencyGroupManagerController::showAlert(const AlertRequest& request,
                                              AlertCompletion completion) {
    // A presenter that is set takes the whole request over from the message box. The action goes
    // on only when it calls the completion, with the index of the chosen button and the text
    // typed.
    if (_alertPresenter) {
        _alertPresenter(window(), request, std::move(completion));
    } else {
        presentAlertSheet(window(), request, std::move(completion));
    }
}

// ---- Life cycle ------------------------------------------------------------------

LatencyGroupManagerController::LatencyGroupManagerController(QWidget* parent) : QWidget(parent) {
    // Virtual calls made here would not reach a subclass, and the order counts: viewDidLoad() lays
    // the controls out within the size that loadView() sets.
    loadView();
    viewDidLoad();
}

LatencyGroupManagerController::~LatencyGroupManagerController() {
    // The observer's callback holds a bare pointer to this editor, so it has to be removed before
    // the editor goes.
    NotificationCenter::defaultCenter().removeObserver(this);
}

void LatencyGroupManagerController::loadView() {
    // A widget not yet shown gets its resize event only when it is shown, so resizeEvent() does
    // not run before viewDidLoad() has created the controls that layoutSubviews() places.
    resize(kViewWidth, kViewHeight);
}

void LatencyGroupManagerController::viewDidLoad() {
    _groupNames.clear();
    _members.clear();
    _ungrouped.clear();

    auto makeCaption = [this](const QString& text) {
        auto* label = new QLabel(text, this);
        QFont font = label->font();
        font.setPixelSize(12);
        label->setFont(font);
        UseSystemColor(label, QPalette::WindowText, SystemColorName::SecondaryLabel);
        label->setTextInteractionFlags(Qt::NoTextInteraction);
        return label;
    };
    // Builds a single-selection list whose model is a child of the table and is deleted with it.
    // The column either stretches with the table or keeps the given width.
    auto makeTable = [this](int columnWidth, bool columnFollowsTable) {
        auto* table = new QTableView(this);
        auto* model = new TableModel(this, table);
        model->setTable(table);
        table->setModel(model);
        table->horizontalHeader()->hide();
        table->verticalHeader()->hide();
        table->verticalHeader()->setDefaultSectionSize(kListRowHeight);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->setSelectionMode(QAbstractItemView::SingleSelection);
        table->setEditTriggers(QAbstractItemView::NoEditTriggers);
        table->setShowGrid(false);
        table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        // Lowered before the width is set, so that a larger minimum from the style cannot override
        // it or stop a stretched column from shrinking with its table.
        table->horizontalHeader()->setMinimumSectionSize(1);
        table->setColumnWidth(0, columnWidth);
        table->horizontalHeader()->setSectionResizeMode(0, columnFollowsTable ? QHeaderView::Stretch
                                                                              : QHeaderView::Fixed);
        // Must follow setModel(), which creates the selection model; before that there is nothing
        // to connect to.
        connect(table->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                [this, table] { tableViewSelectionDidChange(table); });
        return table;
    };
    auto makeButton = [this](const QString& text, void (LatencyGroupManagerController::*action)()) {
        auto* button = new QPushButton(text, this);
        // Without this, Return in a surrounding dialog could press whichever of these buttons has
        // the focus.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, action);
        return button;
    };

    _groupsCaption = makeCaption(loc(QStringLiteral("menu.settings.latencyGroup")));
    _groupTable = makeTable(200, false);
    _newButton =
        makeButton(loc(QStringLiteral("latency.new")), &LatencyGroupManagerController::newGroup);
    _deleteButton = makeButton(loc(QStringLiteral("latency.delete")),
                               &LatencyGroupManagerController::deleteGroup);
    _membersCaption = makeCaption(loc(QStringLiteral("latency.members")));
    _membersTable = makeTable(240, true);
    _addButton =
        makeButton(loc(QStringLiteral("latency.add")), &LatencyGroupManagerController::addToGroup);
    _removeButton = makeButton(loc(QStringLiteral("latency.remove")),
                               &LatencyGroupManagerController::removeFromGroup);
    _ungroupedCaption = makeCaption(loc(QStringLiteral("latency.ungrouped")));
    _ungroupedTable = makeTable(320, true);
    layoutSubviews();

    // Reads the selection of all three tables, so it can run only after each has been made. While
    // no engine controller is set it returns at once and the lists stay empty.
    reload();
    // Registered last, because a notification leads straight to reload(), which needs the finished
    // tables.
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), this,
        [this](const Notification&) { devicesChanged(); });
}

void LatencyGroupManagerController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // No Qt layout manages these controls; they would keep their old places if they were not set
    // again here.
    layoutSubviews();
}

// Places every control as the window's constraints put it: groups pane on
// the left, the members pane taking the spare width, the move buttons, and
// the ungrouped pane on the right.
void LatencyGroupManagerController::layoutSubviews() {
    const int w = width();
    const int h = height();
    auto placeCaption = [](QLabel* label, int x) {
        const QSize size = label->sizeHint();
        label->setGeometry(x, kMargin, size.width(), size.height());
        return kMargin + size.height() + 4; // top of the list below it
    };

    // Groups pane.
    const int groupsTop = placeCaption(_groupsCaption, kMargin);
    const QSize newSize = _newButton->sizeHint();
    // The button is 8 pixels wider than its size hint but at least 90, so a longer translated
    // title widens it and pushes the delete button to the right.
    const int newWidth = std::max(90, newSize.width() + 8);
    const int newTop = h - kMargin - newSize.height();
    _newButton->setGeometry(kMargin, newTop, newWidth, newSize.height());
    const QSize deleteSize = _deleteButton->sizeHint();
    const int deleteWidth = std::max(88, deleteSize.width() + 8);
    // Centres the delete button on the new button's height: with heights of 30 and 26 it sits 2
    // pixels lower.
    _deleteButton->setGeometry(kMargin + newWidth + 8,
                               newTop + (newSize.height() - deleteSize.height()) / 2, deleteWidth,
                               deleteSize.height());
    // The list ends 8 pixels above the buttons. The lower bound of 0 keeps a very low window from
    // giving it a negative height.
    _groupTable->setGeometry(kMargin, groupsTop, kGroupsListWidth,
                             std::max(0, newTop - 8 - groupsTop));

    // Ungrouped pane and the move buttons.
    const int ungroupedX = w - kMargin - kUngroupedListWidth;
    const int ungroupedTop = placeCaption(_ungroupedCaption, ungroupedX);
    const int listBottom = h - kMargin;
    _ungroupedTable->setGeometry(ungroupedX, ungroupedTop, kUngroupedListWidth,
                                 std::max(0, listBottom - ungroupedTop));
    // The two buttons are centred 16 pixels above and below the middle of the list, which puts
    // their centres 32 pixels apart.
    const int listCentre = (ungroupedTop + listBottom) / 2;
    const int buttonX = ungroupedX - kMargin - kMoveButtonWidth;
    const int addHeight = _addButton->sizeHint().height();
    const int removeHeight = _removeButton->sizeHint().height();
    _addButton->setGeometry(buttonX, listCentre - 16 - addHeight / 2, kMoveButtonWidth, addHeight);
    _removeButton->setGeometry(buttonX, listCentre + 16 - removeHeight / 2, kMoveButtonWidth,
                               removeHeight);

    // Members pane: what is left between them.
    const int membersX = kMargin + kGroupsListWidth + kMargin;
    const int membersTop = placeCaption(_membersCaption, membersX);
    // At the starting width of 980 the ungrouped list begins at 648, the buttons at 546 and this
    // list at 244, which leaves it 546 - 12 - 244 = 290 pixels. In a narrow window the width stops
    // at 0.
    _membersTable->setGeometry(membersX, membersTop, std::max(0, buttonX - kMargin - membersX),
                               std::max(0, listBottom - membersTop));
}

// ---- Lists -----------------------------------------------------------------------

void LatencyGroupManagerController::reload() {
    // Replaces the lists and then restores the selections by name. The groups have to come first,
    // because the members depend on which group is selected.
    const auto engine = _engine.lock();
    // An edit restarts the engine: the lists stay as they are until the
    // restart reports its devices.
    if (!engine || engine->isRestarting()) {
        return;
    }
    // Selections follow their group or device, not their row: after an add
    // or a removal the row may hold another one.
    const QString group = selectedGroupName();
    // The names are taken before any list is replaced, since a selected row has its meaning only
    // in the old list.
    const QString member = selectedName(_membersTable, _members);
    const QString ungrouped = selectedName(_ungroupedTable, _ungrouped);
    _groupNames = engine->latencyGroupNames();
    _ungrouped = engine->ungroupedDevices();
    reloadTable(_groupTable);
    // With A and C listed and C selected in row 1, adding B makes row 1 hold B; looking C up by
    // name moves the selection to row 2.
    selectName(_groupTable, _groupNames, group);
    // Needed even though a changed group selection refreshes the members by itself: when the same
    // group stays selected no signal comes, yet its devices may have changed.
    refreshMembers();
    reloadTable(_membersTable);
    selectName(_membersTable, _members, member);
    reloadTable(_ungroupedTable);
    selectName(_ungroupedTable, _ungrouped, ungrouped);
}

// No selection is reported as a null string, which callers test with isNull(). A row beyond the
// list gives the same answer.
QString LatencyGroupManagerController::selectedName(const QTableView* table,
                                                    const QStringList& names) {
    const QModelIndexList selected = table->selectionModel()->selectedRows();
    if (selected.isEmpty()) {
        return {};
    }
    const int row = selected.first().row();
    return row >= 0 && row < names.size() ? names[row] : QString();
}

void LatencyGroupManagerController::selectName(QTableView* table, const QStringList& names,
                                               const QString& name) {
    // A null name, or one no longer in the list, clears the selection, so a deleted group does not
    // pass its selection on to the row that took its place.
    const qsizetype row = name.isNull() ? -1 : names.indexOf(name);
    if (row < 0) {
        table->clearSelection();
        return;
    }
    // Selecting through the selection model leaves the current index alone, so the list is not
    // scrolled to the row.
    table->selectionModel()->select(table->model()->index(int(row), 0),
                                    QItemSelectionModel::ClearAndSelect |
                                        QItemSelectionModel::Rows);
}

// The lists also catch up here after an edit that restarted the engine, as reload() leaves them
// untouched during the restart.
void LatencyGroupManagerController::devicesChanged() {
    reload();
}

void LatencyGroupManagerController::reloadTable(QTableView* table) {
    // The cast holds because makeTable() gives each of the three tables a TableModel.
    static_cast<TableModel*>(table->model())->reloadData();
}

QString LatencyGroupManagerController::selectedGroupName() const {
    return selectedName(_groupTable, _groupNames);
}

// Changes only the list, not the table, so a caller must follow it with
// reloadTable(_membersTable). Without a selected group or an engine controller the list becomes
// empty.
void LatencyGroupManagerController::refreshMembers() {
    const QString group = selectedGroupName();
    const auto engine = _engine.lock();
    _members =
        group.isNull() || !engine ? QStringList() : engine->devicesInLatencyGroupNamed(group);
}

int LatencyGroupManagerController::numberOfRowsInTableView(const QTableView* table) const {
    if (table == _groupTable) {
        return int(_groupNames.size());
    }
    if (table == _membersTable) {
        return int(_members.size());
    }
    // Whatever is neither the group table nor the members table counts as the ungrouped one;
    // objectValue() picks its list by the same rule.
    return int(_ungrouped.size());
}

QString LatencyGroupManagerController::objectValue(const QTableView* table, int row) const {
    const QStringList& list = table == _groupTable     ? _groupNames
                              : table == _membersTable ? _members
                                                       : _ungrouped;
    if (row < 0 || row >= list.size()) {
        return QString("");
    }
    // Members show their bare name; the other two lists add a latency to it.
    if (table == _membersTable) {
        return list[row];
    }
    const auto engine = _engine.lock();
    double ms = 0.0;
    if (engine) {
        // Asked for each time a cell is drawn and not stored, so a redraw shows the current
        // figure: the target for a group, the inherent latency for a device. With no engine
        // controller it reads 0.0 ms.
        ms = table == _groupTable ? engine->latencyGroupTargetMs(list[row])
                                  : engine->deviceInherentLatencyMs(list[row]);
    }
    return nameWithMilliseconds(list[row], ms);
}

void LatencyGroupManagerController::tableViewSelectionDidChange(const QTableView* table) {
    // Only the group selection decides what another list shows; the other two selections are read
    // when a button is pressed.
    if (table != _groupTable) {
        return;
    }
    refreshMembers();
    reloadTable(_membersTable);
}

// ---- Actions ---------------------------------------------------------------------

void LatencyGroupManagerController::changed() {
    // The lists are reloaded before the owner hears of the edit. If the edit has started a
    // restart, reload() returns early, but the callback still runs.
    reload();
    if (_onChanged) {
        _onChanged();
    }
}

// What a sheet's completion needs when the editor that showed it was
// replaced meanwhile (a language change swaps the window's controller): the
// answer still reaches the engine controller.
struct LatencyGroupManagerController::SheetContext {
    // Becomes null by itself when the editor is deleted, which is how the completions notice that
    // it has gone.
    QPointer<LatencyGroupManagerController> editor;
    std::weak_ptr<EngineController> engine;
    std::function<void()> onChanged;

    // Reports an edit once: through the editor, whose changed() also calls the callback, or
    // through the copied callback when the editor has gone.
    void finishEdit() const {
        if (editor) {
            editor->changed();
        } else if (onChanged) {
            onChanged();
        }
    }
    void refuse(const QString& message) const {
        if (!editor) {
            return; // nothing was changed; there is no window left to tell
        }
        AlertRequest refusal;
        refusal.message = message;
        refusal.buttons = {loc(QStringLiteral("common.ok"))};
        // A refusal needs no answer, so it passes no completion; presentAlertSheet() checks for
        // that before calling it.
        editor->showAlert(refusal, nullptr);
    }
};

void LatencyGroupManagerController::newGroup() {
    AlertRequest prompt;
    prompt.message = loc(QStringLiteral("latency.newTitle"));
    prompt.informativeText = loc(QStringLiteral("latency.namePrompt"));
    prompt.buttons = {loc(QStringLiteral("common.create")), loc(QStringLiteral("common.cancel"))};
    prompt.hasTextField = true;
    // Captured by value, because newGroup() has usually returned long before the sheet is
    // answered.
    const SheetContext context{this, _engine, _onChanged};
    showAlert(prompt, [context](int button, const QString& text) {
        if (button != 0) {
            return;
        }
        // "  Studio " becomes "Studio", and a name of blanks alone is refused as empty.
        const QString name = text.trimmed();
        if (name.isEmpty()) {
            context.refuse(loc(QStringLiteral("latency.emptyName")));
            return;
        }
        const auto engine = context.engine.lock();
        if (!engine) {
            return;
        }
        // Checked when the answer arrives, so groups added while the sheet was open count too. The
        // comparison is exact: "Drums" and "drums" are two names.
        if (engine->latencyGroupNames().contains(name, Qt::CaseSensitive)) {
            context.refuse(StringWithFormat(loc(QStringLiteral("latency.nameExists")), name));
            return;
        }
        engine->createLatencyGroupNamed(name);
        context.finishEdit();
    });
}

void LatencyGroupManagerController::deleteGroup() {
    const QString group = selectedGroupName();
    if (group.isNull()) {
        return;
    }
    AlertRequest confirm;
    confirm.message = StringWithFormat(loc(QStringLiteral("latency.deleteConfirm")), group);
    confirm.buttons = {loc(QStringLiteral("common.delete")), loc(QStringLiteral("common.cancel"))};
    const SheetContext context{this, _engine, _onChanged};
    // The name is copied when the sheet opens, so the group named in the question is the one
    // deleted even if the selection moves meanwhile.
    showAlert(confirm, [context, group](int button, const QString&) {
        if (button != 0) {
            return;
        }
        if (const auto engine = context.engine.lock()) {
            engine->deleteLatencyGroupNamed(group);
            context.finishEdit();
        }
    });
}

void LatencyGroupManagerController::addToGroup() {
    const QString group = selectedGroupName();
    const QModelIndexList selected = _ungroupedTable->selectionModel()->selectedRows();
    const auto engine = _engine.lock();
    // The button stays enabled with nothing selected; a press without a group, a device or an
    // engine controller simply does nothing.
    if (group.isNull() || selected.isEmpty() || !engine) {
        return;
    }
    const int row = selected.first().row();
    if (row < 0 || row >= _ungrouped.size()) {
        return;
    }
    // The last argument gives the direction: true puts the device into the group, and false in
    // removeFromGroup() takes it out.
    engine->setDevice(_ungrouped[row], group, true);
    changed();
}

void LatencyGroupManagerController::removeFromGroup() {
    const QString group = selectedGroupName();
    const QModelIndexList selected = _membersTable->selectionModel()->selectedRows();
    const auto engine = _engine.lock();
    if (group.isNull() || selected.isEmpty() || !engine) {
        return;
    }
    // The row is checked against _members, the list behind this table, before it is used as an
    // index.
    const int row = selected.first().row();
    if (row < 0 || row >= _members.size()) {
        return;
    }
    engine->setDevice(_members[row], group, false);
    changed();
}

#include "moc_LatencyGroupEditorController.cpp"
