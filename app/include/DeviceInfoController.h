#pragma once
// The device-information window's controller: a read-only table of every
// audio device the system publishes (physical devices and the virtual sound
// cards alike), one row per device in the device-name order, with channel
// counts, nominal rate, buffer size, bit depth and clock source.
//
// The rows come straight from enumerateAudioDevices(); the engine controller
// is only held (weakly) for the delegate. The table follows the
// devices-changed notification and refreshes itself every 0.5 s while its
// window is visible, never while it is hidden.
//
// Usage (the application delegate): create it, setEngine(), put view() into
// the window (the first call builds the view, reloads it and starts the
// timer) and call reload() when showing the window. The view is deleted with
// the controller unless its window deleted it first. Main thread only.

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <cstdint>
#include <memory>
#include <vector>

class EngineController;
class QAbstractTableModel;
class QTableView;
class QTimer;
class QWidget;

// Plain QObject (no meta-object of its own), like the settings controller.
class DeviceInfoManagerController : public QObject {
  public:
    // The columns in order: identifier, title key, width (points), row key.
    struct Column {
        const char* identifier;
        const char* titleKey;
        int width;
        const char* rowKey;
    };
    static const std::vector<Column>& columns();

    explicit DeviceInfoManagerController(QObject* parent = nullptr);
    ~DeviceInfoManagerController() override;
    DeviceInfoManagerController(const DeviceInfoManagerController&) = delete;
    DeviceInfoManagerController& operator=(const DeviceInfoManagerController&) = delete;

    // The weakly held engine controller; not used by the table.
    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine) { _engine = engine; }

    // The root view (860 × 500), built on first use.
    QWidget* view();
    bool isViewLoaded() const { return _view != nullptr; }
    QTableView* table() const { return _table; }
    // The UID of the device whose row is selected; empty when none is.
    QString selectedDeviceUID() const;

    // Re-enumerates the devices and redisplays them.
    void reload();
    // Observer of the devices-changed notification: reload().
    void devicesChanged();

    // The table's data source.
    int numberOfRows() const { return int(_rows.size()); }
    // The row's value for a column identifier ("device", "input", ...);
    // invalid for a row outside the rows or an unknown identifier.
    QVariant objectValue(const QString& columnIdentifier, int row) const;
    // The row dictionaries ("name", "chin", "chout", "rate", "buf", "depth",
    // "clock").
    const std::vector<QVariantMap>& rows() const { return _rows; }

  private:
    void loadView();
    void viewDidLoad();
    void refreshTimerFired();

    QPointer<QWidget> _view;
    QTableView* _table = nullptr;
    QAbstractTableModel* _model = nullptr;
    std::vector<QVariantMap> _rows;
    QTimer* _refreshTimer = nullptr;
    std::weak_ptr<EngineController> _engine;
    uint64_t _devicesObserver = 0; // NotificationCenter token, 0 while none
};
