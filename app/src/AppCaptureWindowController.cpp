/*
 * Lists the applications the engine can capture, lets the user tick which ones are enabled, and
 * offers a button that requests screen recording permission. reload() copies the engine's lists
 * into _rows, and the table model reads its cells back from there through objectValue(). A tick
 * goes the other way, through setData() and setObjectValue() straight to the engine, and reaches
 * _rows with the next reload. The engine is locked at each use, and when it is gone the call
 * returns without effect. A repeating timer drives reload() while the window is visible.
 */
#include "AppCaptureWindowController.h"

#include "Appearance.h"
#include "DataSourceTableModel.h"
#include "DispatchQueue.h"
#include "EngineController.h"
#include "Localizer.h"

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSet>
#include <QTableView>

#include <algorithm>

namespace {

constexpr int kViewWidth = 480;
constexpr int kViewHeight = 500;
constexpr int kListBottomBand = 52; // the button and hint below the list
constexpr int kRowHeight = 22;
constexpr int kHintWidth = 340;
constexpr int kHintLineHeight = 20;
constexpr double kRefreshSeconds = 1.0;

// The identifier is what objectValue() and setObjectValue() compare against, so a new column needs
// a branch there as well as an entry in the table below.
struct Column {
    const char* identifier;
    const char* titleKey;
    int width;
};
// Array order is the order on screen. The widths add up to 50 + 300 + 70 = 420, which leaves 60 of
// the 480-wide view for the frame and the vertical scroll bar.
constexpr Column kColumns[] = {
    {"enabled", "appCapture.show", 50},
    {"name", "appCapture.name", 300},
    {"channels", "appCapture.channels", 70},
};
constexpr int kColumnCount = int(std::size(kColumns));

// An index out of range gives an empty string, which matches no column, so lookups with it come
// back invalid and writes are ignored.
QString columnIdentifier(int column) {
    return column >= 0 && column < kColumnCount ? QString::fromLatin1(kColumns[column].identifier)
                                                : QString();
}

} // namespace

// The table's model: every cell comes from the controller's data source; the
// check box of the "enabled" column goes back through it.
class AppCaptureManagerController::TableModel : public DataSourceTableModel {
  public:
    TableModel(AppCaptureManagerController* owner, QObject* parent)
        : DataSourceTableModel(parent), owner_(owner) {}

    // The once-a-second reload keeps the selection and the scroll position.
    void reloadData() { DataSourceTableModel::reloadData(owner_->numberOfRowsInTableView()); }

    // A valid parent is a cell, and cells of a flat table have no children.
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : kColumnCount;
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid()) {
            return {};
        }
        // The check box column answers the check state role alone; a display value as well would
        // print text beside the box. An invalid value, from a row that no longer exists, draws no
        // box.
        const QString column = columnIdentifier(index.column());
        const QVariant value = owner_->objectValue(column, index.row());
        if (column == QLatin1String("enabled")) {
            if (role == Qt::CheckStateRole && value.isValid()) {
                return value.toBool() ? Qt::Checked : Qt::Unchecked;
            }
            return {};
        }
        return role == Qt::DisplayRole ? value : QVariant();
    }
    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        if (!index.isValid() || role != Qt::CheckStateRole) {
            return false;
        }
        // The view sends the check state as a number: Qt::Checked is 2 and gives true,
        // Qt::Unchecked is 0 and gives false.
        const bool on = value.toInt() == Qt::Checked;
        owner_->setObjectValue(QVariant(on), columnIdentifier(index.column()), index.row());
        return true;
    }
    Qt::ItemFlags flags(const QModelIndex& index) const override {
        if (!index.isValid()) {
            return Qt::NoItemFlags;
        }
        Qt::ItemFlags f = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
        // Without this flag the delegate would draw the box but ignore clicks on it.
        if (columnIdentifier(index.column()) == QLatin1String("enabled")) {
            f |= Qt::ItemIsUserCheckable;
        }
        return f;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            section >= kColumnCount) {
            return {};
        }
        return loc(QString::fromLatin1(kColumns[section].titleKey));
    }

  private:
    // Not owned. The model is a child of the table, which is a child of the controller, so it goes
    // away with its owner.
    AppCaptureManagerController* owner_;
};

// The owner calls setEngine() after construction, so the reload() inside viewDidLoad() finds no
// engine: the table stays empty and the button has no text until the next reload().
AppCaptureManagerController::AppCaptureManagerController(QWidget* parent) : QWidget(parent) {
    loadView();
    viewDidLoad();
}

AppCaptureManagerController::~AppCaptureManagerController() {
    // Goes before _rows and the other members that the timer's callback reaches through reload().
    _refreshTimer.reset();
}

void AppCaptureManagerController::loadView() {
    // Qt delivers no resize event to a hidden widget until it is shown, so resizeEvent() does not
    // run here, before the child widgets exist.
    resize(kViewWidth, kViewHeight);
}

void AppCaptureManagerController::viewDidLoad() {
    _authButton = new QPushButton(this);
    _authButton->setAutoDefault(false);
    connect(_authButton, &QPushButton::clicked, this,
            &AppCaptureManagerController::openAuthorization);

    _statusLabel = new QLabel(this);
    QFont font = _statusLabel->font();
    font.setPixelSize(12);
    _statusLabel->setFont(font);
    UseSystemColor(_statusLabel, QPalette::WindowText, SystemColorName::SecondaryLabel);
    _statusLabel->setTextInteractionFlags(Qt::NoTextInteraction);
    // A hint longer than its line wraps onto a second one beside the button.
    _statusLabel->setWordWrap(true);

    _table = new QTableView(this);
    _model = new TableModel(this, _table);
    _table->setModel(_model);
    _table->setAlternatingRowColors(true);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Stops text editors from opening. Check boxes still work, because the delegate handles their
    // clicks without an edit trigger.
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _table->verticalHeader()->hide();
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    QHeaderView* header = _table->horizontalHeader();
    header->setSectionsMovable(false);
    header->setStretchLastSection(false);
    for (int c = 0; c < kColumnCount; ++c) {
        header->setSectionResizeMode(c, QHeaderView::Fixed);
        _table->setColumnWidth(c, kColumns[c].width);
    }
    // Needed although reload() also lays out, since reload() returns before that step when there
    // is no engine.
    layoutSubviews();

    reload();
    QPointer<AppCaptureManagerController> weak(this);
    _refreshTimer = std::make_unique<RepeatingTimer>(
        kRefreshSeconds,
        [weak] {
            if (weak) {
                weak->refreshTimerFired();
            }
        },
        this);
    _refreshTimer->start();
}

void AppCaptureManagerController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutSubviews();
}

// The list fills the view above a 52-point band; the button and the hint
// keep their distance from the bottom edge.
void AppCaptureManagerController::layoutSubviews() {
    const int h = height();
    _authButton->setGeometry(12, h - 12 - 32, 110, 32);
    // The clamp keeps the height between 20 and 52 - 8 = 44, so a long translation cannot grow
    // over the table.
    const int hintHeight =
        std::clamp(_statusLabel->heightForWidth(kHintWidth), kHintLineHeight, kListBottomBand - 8);
    // Centres the hint on a fixed line near the button's middle. With h = 500, a 20-high hint
    // spans 463 to 483 and a 44-high one 451 to 495, both below the table's end at 448.
    _statusLabel->setGeometry(130, h - 17 - kHintLineHeight / 2 - hintHeight / 2, kHintWidth,
                              hintHeight);
    _table->setGeometry(0, 0, width(), std::max(0, h - kListBottomBand));
}

void AppCaptureManagerController::refreshTimerFired() {
    // A hidden window skips the work; it is not stale when reopened, because the menu code reloads
    // before showing it.
    if (window()->isVisible()) {
        reload();
    }
}

void AppCaptureManagerController::reload() {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    const QStringList enabled = engine->appCaptureEnabledBundleIds();
    QVariantList rows;
    for (const QVariant& entry : engine->appCaptureAvailableApps()) {
        const QVariantList app = entry.toList();
        // An entry must hold identifier, name and channel count, in that order; a shorter one is
        // left out.
        if (app.size() < 3) {
            continue;
        }
        const QString bundleId = app[0].toString();
        QVariantMap row;
        row.insert(QStringLiteral("bid"), bundleId);
        row.insert(QStringLiteral("name"), app[1].toString());
        row.insert(QStringLiteral("channels"), app[2]);
        row.insert(QStringLiteral("enabled"), enabled.contains(bundleId));
        rows.append(row);
    }
    // Replaced before the model reloads, because the model's cells are read from _rows.
    _rows = rows;
    _model->reloadData();

    // Asked again on each reload, so a permission granted elsewhere changes the button and hint at
    // the next tick.
    const bool authorized = EngineController::screenRecordingAuthorized();
    _authButton->setEnabled(!authorized);
    _authButton->setText(loc(authorized ? QStringLiteral("appCapture.authorized")
                                        : QStringLiteral("appCapture.openAuth")));
    _statusLabel->setText(loc(authorized ? QStringLiteral("appCapture.hint")
                                         : QStringLiteral("appCapture.unauthorizedHint")));
    layoutSubviews(); // the hint's height follows its text
}

void AppCaptureManagerController::openAuthorization() {
    const auto engine = _engine.lock();
    // The button's state can be up to a tick old, so the permission is checked again here.
    if (!engine || EngineController::screenRecordingAuthorized()) {
        return;
    }
    engine->requestAppCaptureAuthorization();
    reload();
}

QVariant AppCaptureManagerController::objectValue(const QString& column, int row) const {
    // The view may still ask for a row that a shorter list has dropped.
    if (row < 0 || row >= _rows.size()) {
        return {};
    }
    const QVariantMap r = _rows[row].toMap();
    if (column == QLatin1String("enabled")) {
        return QVariant(r.value(QStringLiteral("enabled")).toBool());
    }
    if (column == QLatin1String("name")) {
        return r.value(QStringLiteral("name")).toString();
    }
    if (column == QLatin1String("channels")) {
        return QString::number(r.value(QStringLiteral("channels")).toLongLong());
    }
    return {};
}

void AppCaptureManagerController::setObjectValue(const QVariant& value, const QString& column,
                                                 int row) {
    if (column != QLatin1String("enabled") || row < 0 || row >= _rows.size()) {
        return;
    }
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    const QString bundleId = _rows[row].toMap().value(QStringLiteral("bid")).toString();
    // Starts from the engine's current list, not from _rows, so enabled applications that are not
    // listed now are kept. With A and B enabled and only A listed, unticking A sends B alone.
    const QStringList current = engine->appCaptureEnabledBundleIds();
    QSet<QString> selection(current.begin(), current.end());
    if (value.toBool()) {
        selection.insert(bundleId);
    } else {
        selection.remove(bundleId);
    }
    // Passing through a set removes duplicates but gives the list no particular order.
    engine->setAppCaptureEnabledBundleIds(QStringList(selection.begin(), selection.end()));
}

#include "moc_AppCaptureWindowController.cpp"
