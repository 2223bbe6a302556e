#pragma once
// The settings window's controller: one scrolling column with the interface
// language, appearance, master clock, solo monitor output, meter behaviour,
// the engine clock's rate and tick size, the rate of each virtual sound card,
// the driver's installation and the presets folder.
//
// It stores four settings itself in the user defaults ("Appearance",
// "PeakHoldSeconds", "MeterMode", "MeterScale"); every other row reads and
// changes its state through the engine controller, the localiser, the preset
// store and the driver manager. The driver's installation and removal run
// synchronously on the main thread.
//
// Usage (the application delegate): create it, setEngine(), put view() into
// the window (the first call builds the view and reloads it) and call
// reload() each time the window is shown. The controller never owns the
// engine controller. The view it builds goes with the controller (deleted
// from the event loop right after) unless its window deleted it first. Main
// thread only.

#include <UserDefaults.h>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

class EngineController;
class QCheckBox;
class QComboBox;
class QLabel;
class QPoint;
class QPushButton;
class QWidget;

// An alert shown as a sheet on the settings window.
struct SettingsAlert {
    QString messageText;
    QString informativeText;
    QStringList buttons; // in order; the first is the default one
};

struct DriverChangeResult;
// The alert for a failed driver change, naming what really failed: a refused
// or cancelled authentication, a missing helper or pkexec, the helper's own
// error, or an audio host that did not restart.
SettingsAlert DriverErrorAlert(const DriverChangeResult& result, bool installing);

// Plain QObject (no meta-object of its own): the controls connect to its
// member functions directly.
class SettingsController : public QObject {
  public:
    // Shows `alert` on `window` and later calls `completion` with the index
    // of the button pressed (0 for the first).
    using AlertPresenter = std::function<void(QWidget* window, const SettingsAlert& alert,
                                              std::function<void(int button)> completion)>;
    // Asks for one folder, starting in `directory`; `completion` gets the
    // chosen folder's path, or an empty text when the panel was cancelled.
    using DirectoryPanelPresenter =
        std::function<void(QWidget* window, const QString& directory,
                           std::function<void(const QString& chosen)> completion)>;

    // Over the application's defaults, or the given ones (tests).
    explicit SettingsController(QObject* parent = nullptr);
    explicit SettingsController(UserDefaults defaults, QObject* parent = nullptr);
    ~SettingsController() override;
    SettingsController(const SettingsController&) = delete;
    SettingsController& operator=(const SettingsController&) = delete;

    // The weakly held engine controller; null when none or gone.
    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine) { _engine = engine; }

    // The root view (520 × 620), built on first use (and then reloaded).
    QWidget* view();
    bool isViewLoaded() const { return _view != nullptr; }

    // Re-reads every row. Builds the view first when it is not built yet.
    void reload();
    // Observer of the devices-changed notification: reload().
    void devicesChanged();

    // "44.1 kHz" for 44100, "96 kHz" for 96000, "48 kHz" for any other rate.
    static QString rateTitle(uint32_t rate);

    // ---- Row reloaders ------------------------------------------------------
    void reloadLanguage();
    void reloadAppearance();
    void reloadMasterClock();
    void reloadSolo();
    void reloadSoloChannels();
    void reloadSampleRate();
    void reloadBuffer();
    void reloadPeakHold();
    void reloadMeterMode();
    void reloadMeterScale();
    void reloadVirtualCards();

    // ---- Actions (each reads its control's selected item's value) -------------
    void changeLanguage();
    void changeAppearance();
    void changeMasterClock();
    void changeSoloDevice();
    void changeSoloChannel();
    void toggleSoloMuteOthers();
    void changeSampleRate();
    void changeBuffer();
    void changePeakHold();
    void changeMeterMode();
    void changeMeterScale();
    // `sender`: one of the virtual-card pop-ups; its tag names the card.
    void changeVirtualCardRate(QComboBox* sender);
    void toggleDriver();
    void choosePresetDirectory();
    // Steps of the last two.
    void showDriverError(const SettingsAlert& alert);
    void presentPresetDirectoryPanel();

    // ---- Presenter seams (tests answer them) ------------------------------------
    void setAlertPresenter(AlertPresenter presenter) { _alertPresenter = std::move(presenter); }
    void setDirectoryPanelPresenter(DirectoryPanelPresenter presenter) {
        _directoryPanelPresenter = std::move(presenter);
    }
    // The window-modal message box and folder dialog that the window uses.
    static AlertPresenter sheetAlertPresenter();
    static DirectoryPanelPresenter sheetDirectoryPanelPresenter();

    // ---- Controls (views and tests) ----------------------------------------------
    QPushButton* driverButton() const { return _driverButton; }
    QPushButton* presetDirectoryButton() const { return _presetDirectoryButton; }
    QCheckBox* soloMuteOthersButton() const { return _soloMuteOthersButton; }
    QComboBox* languagePopup() const { return _languagePopup; }
    QComboBox* appearancePopup() const { return _appearancePopup; }
    QComboBox* soloDevicePopup() const { return _soloDevicePopup; }
    QComboBox* soloChannelPopup() const { return _soloChannelPopup; }
    QComboBox* masterClockPopup() const { return _masterClockPopup; }
    QComboBox* sampleRatePopup() const { return _sampleRatePopup; }
    QComboBox* bufferPopup() const { return _bufferPopup; }
    QComboBox* peakHoldPopup() const { return _peakHoldPopup; }
    QComboBox* meterModePopup() const { return _meterModePopup; }
    QComboBox* meterScalePopup() const { return _meterScalePopup; }
    const std::vector<QComboBox*>& virtualCardPopups() const { return _virtualCardPopups; }
    const std::vector<QLabel*>& virtualCardNameLabels() const { return _virtualCardNameLabels; }
    // The scrolled column the rows sit in.
    QWidget* documentView() const { return _documentView; }

  private:
    void loadView();
    void viewDidLoad();
    QLabel* addLabel(const QString& text, const QPoint& at, QWidget* parent, int width);
    QComboBox* makePopupAt(const QPoint& at, int width);
    void reloadDriverButtonTitle();
    QWidget* sheetWindow() const;

    UserDefaults _defaults;
    QPointer<QWidget> _view;
    QWidget* _documentView = nullptr;

    QPushButton* _driverButton = nullptr;
    QCheckBox* _soloMuteOthersButton = nullptr;
    QComboBox* _languagePopup = nullptr;
    QComboBox* _appearancePopup = nullptr;
    QComboBox* _soloDevicePopup = nullptr;
    QComboBox* _soloChannelPopup = nullptr;
    QComboBox* _masterClockPopup = nullptr;
    QComboBox* _sampleRatePopup = nullptr;
    QComboBox* _bufferPopup = nullptr;
    QComboBox* _peakHoldPopup = nullptr;
    QComboBox* _meterModePopup = nullptr;
    QComboBox* _meterScalePopup = nullptr;
    std::vector<QComboBox*> _virtualCardPopups;
    std::vector<QLabel*> _virtualCardNameLabels;
    QPushButton* _presetDirectoryButton = nullptr;
    std::weak_ptr<EngineController> _engine;

    AlertPresenter _alertPresenter;
    DirectoryPanelPresenter _directoryPanelPresenter;
    uint64_t _devicesObserver = 0; // NotificationCenter token, 0 while none
};
