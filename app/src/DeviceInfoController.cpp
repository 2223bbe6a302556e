/*
 * Shows the audio devices as a read-only table that refreshes itself. A reload reads the devices,
 * sorts them by name, turns each into a map of display values and swaps the new rows in under a
 * model reset. The table model holds no rows of its own: it asks the controller for the row count
 * and for each cell. Reloads start from the first load of the view, from the device-change
 * notification and from a timer that skips hidden windows. The view is built on the first call of
 * view(), and the model, observer and timer are made along with it.
 */
#include "DeviceInfoController.h"

#include "DeviceEnumeration.h"
#include "FillingScrollArea.h"
#include "FittedText.h"
#include "NameOrdering.h"

#include <Localizer.h>
#include <NotificationCenter.h>
#include <StringFormat.h>

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <limits>

namespace {

constexpr int kViewWidth = 860;
constexpr int kViewHeight = 500;
constexpr int kRowHeight = 20;
constexpr int kRefreshMilliseconds = 500;
constexpr char kDash[] = "—";

// The fallback for an empty text or one that is not valid UTF-8.
QString SafeUTF8(const std::string& text, const QString& fallback) {
    if (text.empty()) {
        return fallback;
    }
    const QByteArray bytes = QByteArray::fromStdString(text);
    // A round trip keeps exactly the valid UTF-8 texts (the decoder replaces
    // every invalid sequence).
    const QString decoded = QString::fromUtf8(bytes);
    // A stray byte 0xFF decodes to U+FFFD, which encodes back as the three bytes EF BF BD, so the
    // comparison fails and the fallback is returned.
    return decoded.toUtf8() == bytes ? decoded : fallback;
}

// The keys set here must match the rowKey entries of columns(), because objectValue() looks cells
// up by them. A key missing from the map would give an invalid QVariant, which the table shows as
// an empty cell.
QVariantMap rowForDevice(const DeviceInfo& device) {
    QVariantMap row;
    // Not shown: the device's identity, which the selection follows.
    row.insert(QStringLiteral("uid"), QString::fromStdString(device.uid));
    row.insert(QStringLiteral("name"), SafeUTF8(device.name, QStringLiteral("（未知设备）")));
    row.insert(QStringLiteral("chin"), device.inputChannels);
    row.insert(QStringLiteral("chout"), device.outputChannels);
    // A rate of 44100 becomes "44.1 kHz"; 0 counts as unknown and shows the dash, as a zero buffer
    // size does below.
    row.insert(QStringLiteral("rate"),
               device.sampleRate != 0
                   ? StringWithFormat("%.1f kHz", double(device.sampleRate) / 1000.0)
                   : QString::fromUtf8(kDash));
    row.insert(QStringLiteral("buf"), device.bufferFrames != 0
                                          ? StringWithFormat("%u", device.bufferFrames)
                                          : QString::fromUtf8(kDash));
    row.insert(QStringLiteral("depth"), SafeUTF8(device.bitDepth, QString::fromUtf8(kDash)));
    row.insert(QStringLiteral("clock"),
               SafeUTF8(device.clockSource, loc(QStringLiteral("deviceInfo.builtin"))));
    return row;
}

} // namespace

// The table's model: every question goes to the controller's data source.
class DeviceInfoTableModel final : public QAbstractTableModel {
  public:
    DeviceInfoTableModel(DeviceInfoManagerController& controller, QObject* parent)
        : QAbstractTableModel(parent), controller_(controller) {}

    int rowCount(const QModelIndex& parent) const override {
        // A valid parent is a cell, and cells of a flat table have no children.
        return parent.isValid() ? 0 : controller_.numberOfRows();
    }
    int columnCount(const QModelIndex& parent) const override {
        return parent.isValid() ? 0 : int(DeviceInfoManagerController::columns().size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid()) {
            return {};
        }
        // The header and the cells both index columns() by the table's column number, so the order
        // of that list is the order on screen. at() throws if the column is out of range.
        const auto& column = DeviceInfoManagerController::columns().at(size_t(index.column()));
        return controller_.objectValue(QString::fromLatin1(column.identifier), index.row())
            .toString();
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        const auto& list = DeviceInfoManagerController::columns();
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 ||
            size_t(section) >= list.size()) {
            return {};
        }
        return loc(QString::fromLatin1(list[size_t(section)].titleKey));
    }
    // Runs `change` (which replaces the rows) inside a model reset, so that
    // no view sees the new rows under the old row count.
    template <typename Change> void resetWith(Change change) {
        // The reset also drops the view's selection, so a caller that wants to keep it must save
        // it first and put it back afterwards, as reload() does.
        beginResetModel();
        change();
        endResetModel();
    }

  private:
    DeviceInfoManagerController& controller_;
};

const std::vector<DeviceInfoManagerController::Column>& DeviceInfoManagerController::columns() {
    // Each entry holds the identifier, the title's localization key, the starting width and the
    // key into the row map. Column 3, for example, asks for "sampleRate", which leads to "rate"
    // and so to a text such as "48.0 kHz".
    static const std::vector<Column> list = {
        {"device", "deviceInfo.device", 300, "name"},
        {"input", "deviceInfo.input", 40, "chin"},
        {"output", "deviceInfo.output", 40, "chout"},
        {"sampleRate", "deviceInfo.sampleRate", 70, "rate"},
        {"buffer", "deviceInfo.buffer", 40, "buf"},
        {"bitDepth", "deviceInfo.bitDepth", 80, "depth"},
        {"clockSource", "deviceInfo.clockSource", 110, "clock"},
    };
    return list;
}

DeviceInfoManagerController::DeviceInfoManagerController(QObject* parent) : QObject(parent) {}

DeviceInfoManagerController::~DeviceInfoManagerController() {
    // The timer and the observer exist only once the view has been loaded, hence both checks.
    if (_refreshTimer) {
        _refreshTimer->stop();
    }
    if (_devicesObserver != 0) {
        NotificationCenter::defaultCenter().removeObserver(_devicesObserver);
    }
    // The table goes with the view here, while its model still exists: the model is a child of
    // this controller and is deleted later, by the QObject destructor.
    delete _view.data(); // null when its window deleted it already
}

QWidget* DeviceInfoManagerController::view() {
    // loadView() must come first, since viewDidLoad() puts the scroll area into the widget it
    // creates.
    if (!_view) {
        loadView();
        viewDidLoad();
    }
    return _view;
}

void DeviceInfoManagerController::loadView() {
    _view = new QWidget;
    _view->resize(kViewWidth, kViewHeight);
}

void DeviceInfoManagerController::viewDidLoad() {
    _rows.clear();
    QScrollArea* scroll = AddFillingScrollArea(_view);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);

    auto* model = new DeviceInfoTableModel(*this, this);
    _model = model;
    _table = new QTableView;
    _table->setModel(model);
    _table->setAlternatingRowColors(true);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _table->verticalHeader()->hide();
    _table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->verticalHeader()->setDefaultSectionSize(kRowHeight);
    _table->horizontalHeader()->setSectionsMovable(false);
    _table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    _table->horizontalHeader()->setStretchLastSection(false);
    // Columns grow to their titles; the table scrolls sideways beyond the view.
    std::vector<int> widths;
    for (const Column& column : columns()) {
        widths.push_back(column.width);
    }
    FitColumnsToTitles(*_table, widths, std::numeric_limits<int>::max());
    // The scroll area takes ownership of the table, so the table is deleted together with the
    // view.
    scroll->setWidget(_table);

    // The view may outlive this controller for a moment (its window owns it),
    // so the observer is also tied to the controller's lifetime.
    _devicesObserver = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), this,
        [this](const Notification&) { devicesChanged(); });
    // Fills the table at once; the first tick comes half a second later and does nothing for a
    // hidden window.
    reload();

    _refreshTimer = new QTimer(this); // dies with the controller
    _refreshTimer->setInterval(kRefreshMilliseconds);
    connect(_refreshTimer, &QTimer::timeout, this, &DeviceInfoManagerController::refreshTimerFired);
    _refreshTimer->start();
}

// The timer belongs to the controller and can still tick after a window has deleted the view, so
// the view is checked for null first.
void DeviceInfoManagerController::refreshTimerFired() {
    // A hidden window costs no device reads; the next visible tick catches up.
    if (_view && _view->window()->isVisible()) {
        reload();
    }
}

void DeviceInfoManagerController::reload() {
    std::vector<DeviceInfo> devices = enumerateAudioDevices();
    // The stable sort keeps devices of equal name in the order of enumeration, so they do not
    // trade places between refreshes while that order holds.
    std::stable_sort(devices.begin(), devices.end(), [](const DeviceInfo& a, const DeviceInfo& b) {
        return kp_lessName(a.name, b.name);
    });
    std::vector<QVariantMap> rows;
    rows.reserve(devices.size());
    for (const DeviceInfo& device : devices) {
        rows.push_back(rowForDevice(device));
    }
    // Moves the new rows in, leaving the local list unusable, so it may run only once; each path
    // below calls it once.
    const auto replaceRows = [&] { _rows = std::move(rows); };
    if (!_model) {
        replaceRows();
        return;
    }
    // The selected device stays selected, wherever its row is now; the
    // view keeps its place.
    const QString selected = selectedDeviceUID();
    // This and the selected uid are read before the reset: selectedDeviceUID() needs the old _rows
    // to turn a row number into a uid.
    const int scrolled = _table->verticalScrollBar()->value();
    static_cast<DeviceInfoTableModel*>(_model)->resetWith(replaceRows);
    // If a new device sorts in front of a device selected in row 2, the uid is found in row 3 and
    // that row is selected. A device that has gone, or one with an empty uid, leaves nothing
    // selected.
    for (size_t r = 0; r < _rows.size() && !selected.isEmpty(); ++r) {
        if (_rows[r].value(QStringLiteral("uid")).toString() == selected) {
            _table->selectionModel()->select(_model->index(int(r), 0),
                                             QItemSelectionModel::ClearAndSelect |
                                                 QItemSelectionModel::Rows);
            break;
        }
    }
    _table->verticalScrollBar()->setValue(scrolled);
}

// Only the first selected row counts. The result is empty when there is no table, no selection or
// a row beyond the current list.
QString DeviceInfoManagerController::selectedDeviceUID() const {
    if (!_table || !_table->selectionModel()) {
        return {};
    }
    const QModelIndexList rows = _table->selectionModel()->selectedRows();
    if (rows.isEmpty() || rows.first().row() >= int(_rows.size())) {
        return {};
    }
    return _rows[size_t(rows.first().row())].value(QStringLiteral("uid")).toString();
}

void DeviceInfoManagerController::devicesChanged() {
    reload();
}

// Goes from the identifier to the column's rowKey and from there to the value, such as "buffer" to
// "buf" to "512". A row out of range or an unknown identifier gives an invalid QVariant.
QVariant DeviceInfoManagerController::objectValue(const QString& columnIdentifier, int row) const {
    if (row < 0 || size_t(row) >= _rows.size()) {
        return {};
    }
    for (const Column& column : columns()) {
        if (columnIdentifier == QLatin1String(column.identifier)) {
            return _rows[size_t(row)].value(QString::fromLatin1(column.rowKey));
        }
    }
    return {};
}
