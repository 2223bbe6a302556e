#pragma once
// The level-meter panels of the main window and their two small companions.
//
// MeterView lists every source device (or every sink device) of the engine
// controller: per row a 1-point separator and a 24-point row with the expand
// button, the "shown in the matrix" checkbox, the name (double-click renames
// it in place), the level bar with its held-peak marker and the clip light;
// an expanded device adds one 24-point row per channel. The panel reads the
// controller at every draw and click and keeps only view state: its own
// expansion sets, the held peaks and a rename in progress.
//
// GenMeterView is the generator strip's level bar (always the decibel
// scale), TotalClipView the round lamp that lights while any device of one
// side has clipped.
//
// Main thread only. Coordinates are top-down (y grows downwards), one Qt
// pixel per point.

#include <QColor>
#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class EngineController;
class QLineEdit;
class QPainter;
class UserDefaults;

class MeterView : public QWidget {
  public:
    // Point distances of the panel's rows.
    static constexpr double kDeviceRowPitch = 25; // separator + row
    static constexpr double kRowHeight = 24;
    static constexpr double kMinimumHeight = 60;
    static constexpr double kBarWidth = 140;
    static constexpr double kNameX = 44;
    static constexpr double kMinimumBarX = 200;
    // Bar, gap, clip light and margin right of the bar x.
    static constexpr double kRightOfBarX = 157;

    // initWithFrame: empty expansion sets, no rename in progress.
    explicit MeterView(QWidget* parent = nullptr);
    ~MeterView() override;

    bool isFlipped() const { return true; }

    // ---- Properties --------------------------------------------------------
    // Held weakly: the panel draws nothing and ignores clicks once it is gone.
    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine) { _engine = engine; }
    bool showsSources() const { return _showsSources; }
    void setShowsSources(bool sources) { _showsSources = sources; }
    // Called after a checkbox click changed a device's shown flag.
    std::function<void()> onFilterChanged() const { return _onFilterChanged; }
    void setOnFilterChanged(std::function<void()> f) { _onFilterChanged = std::move(f); }
    // Called when an inline rename ends: device index, trimmed new name
    // (empty restores the raw name).
    std::function<void(int device, const QString& name)> onRenameDevice() const {
        return _onRenameDevice;
    }
    void setOnRenameDevice(std::function<void(int, const QString&)> f) {
        _onRenameDevice = std::move(f);
    }
    // Where the user defaults are read (the application's when not set).
    void setDefaults(std::shared_ptr<UserDefaults> defaults) { _defaults = std::move(defaults); }
    // The clock the held peaks are timed with, in seconds (the monotonic
    // clock when not set).
    void setClock(std::function<double()> clock) { _clock = std::move(clock); }

    // ---- Rows and devices ----------------------------------------------------
    // Rows of the panel: every device of its side but the generator; none
    // while the controller restarts (its model is not to be read then).
    int deviceCount() const;
    // The device shown by a row (rows after the generator skip it).
    int actualDeviceIndex(int row) const;
    int channelCountForDevice(int device) const;

    bool isSourceExpanded(int device) const { return _expandedSource.count(device) > 0; }
    bool isSinkExpanded(int device) const { return _expandedSink.count(device) > 0; }
    void setSourceExpanded(int device, bool expanded);
    void setSinkExpanded(int device, bool expanded);
    bool isDeviceExpanded(int device) const;

    // ---- Geometry (points) -----------------------------------------------------
    double contentHeight() const;
    double barX() const;
    double contentWidth() const { return barX() + kRightOfBarX; }
    // The widest the panel may grow for its names (unlimited when not set):
    // beyond it the bar x stops moving and longer names are elided.
    void setMaximumContentWidth(double width) { _maximumContentWidth = width; }
    // A device's name as drawn: elided to the room left of the bar.
    QString shownDeviceName(int device) const;
    // The whole name when the name under the point is drawn elided, else empty.
    QString toolTipAt(QPointF point) const;
    double clipLightX() const { return barX() + 143; }
    QRectF clipLightRectAtY(double rowTop) const;
    // Sets the frame to the content size (height at least 60) and redraws.
    void updateContentSize();
    // (0, row top, width, 24) of the device's row; empty when it has no row.
    QRectF deviceRowRect(int device) const;
    // The device whose device row (not channel row) holds the point; -1.
    int deviceIndexAtPoint(QPointF point) const;

    // ---- User defaults, read at every draw -----------------------------------------
    // "PeakHoldSeconds" limited to 0..10 (absent: 1).
    double peakHoldSeconds() const;
    // "MeterMode" 1.
    bool meterRmsMode() const;
    // "MeterScale" 1.
    bool meterLinearScale() const;

    // ---- Levels ----------------------------------------------------------------------
    // Fraction 0..1 of the bar for a linear level: linear (limited to 1) or
    // 60 dB on the decibel scale.
    double barFractionForValue(float level) const;
    static double decibelFraction(float level);
    static double linearFraction(float level);
    // Sizes the held-peak storage to the rows and their channel counts.
    void ensurePeakHoldCache();
    // Advances one held peak: takes the level when hold is off (<= 0.0005 s),
    // when it is above the held level, or when the hold time has passed.
    // Answers the held level.
    static float updateHeldPeak(float level, double now, double hold, float& held,
                                double& heldTime);
    // Held peak of a row and of one channel of a row (0 when none).
    float heldDevicePeak(int row) const;
    float heldChannelPeak(int row, int channel) const;

    // ---- Clicks --------------------------------------------------------------------------
    // A press at a point in view coordinates, with the platform's click count.
    void mouseDownAt(QPointF point, int clickCount);

    // ---- Inline rename -------------------------------------------------------------------
    void beginRenameDevice(int device);
    void finishRename();
    // Ends a rename in progress without renaming anything: after a change
    // of the device set its index may name another device.
    void cancelRename();
    void controlTextDidEndEditing();
    QLineEdit* editField() const { return _editField.data(); }
    int editingIndex() const { return _editingIndex; }

    // ---- Drawing ---------------------------------------------------------------------------
    void drawPanel(QPainter& painter);
    void drawDeviceRow(QPainter& painter, double y, const QString& name, bool expanded, bool shown,
                       float level, float held, bool clipped);
    void drawChannelRow(QPainter& painter, double y, const QString& label, float level, float held,
                        bool clipped);
    void drawLevelBar(QPainter& painter, double x, double y, float level, float held);
    void drawClipLight(QPainter& painter, double y, bool lit);
    void drawExpandButton(QPainter& painter, double x, double y, bool expanded);

    // The level colour of a linear level: green below 0.126, yellow below
    // 0.501, red otherwise.
    static QColor levelColor(float level);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    bool event(QEvent* event) override;

  private:
    struct HeldPeak {
        float level = 0;
        double time = 0;
    };
    struct HeldRow {
        HeldPeak device;
        std::vector<HeldPeak> channels;
    };

    std::set<int>& sideExpansion() { return _showsSources ? _expandedSource : _expandedSink; }
    std::shared_ptr<EngineController> readableEngine() const;
    QStringList sideNames() const;
    double now() const;
    bool handleDeviceRowClick(EngineController& engine, int device, QPointF point, double rowTop);
    void toggleShown(EngineController& engine, int device);

    std::weak_ptr<EngineController> _engine;
    bool _showsSources = false;
    std::function<void()> _onFilterChanged;
    std::function<void(int, const QString&)> _onRenameDevice;
    std::shared_ptr<UserDefaults> _defaults;
    std::function<double()> _clock;

    std::set<int> _expandedSource;
    std::set<int> _expandedSink;
    QPointer<QLineEdit> _editField;
    int _editingIndex = -1;
    std::vector<HeldRow> _held; // by row, not by device
    // Read or measured once per draw, empty between draws.
    std::optional<bool> _drawLinearScale; // "MeterScale"
    std::optional<double> _drawBarX;
    std::optional<double> _maximumContentWidth;
};

// The generator strip's level bar.
class GenMeterView : public QWidget {
  public:
    explicit GenMeterView(QWidget* parent = nullptr);
    // Linear amplitude; shown on the decibel scale whatever "MeterScale" says.
    float level() const { return _level; }
    void setLevel(float level) { _level = level; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    float _level = 0;
};

// A round lamp per side, lit while any device of that side has clipped.
class TotalClipView : public QWidget {
  public:
    explicit TotalClipView(QWidget* parent = nullptr);
    bool lit() const { return _lit; }
    void setLit(bool lit) { _lit = lit; }
    std::function<void()> onClick() const { return _onClick; }
    void setOnClick(std::function<void()> f) { _onClick = std::move(f); }
    bool wantsUpdateLayer() const { return false; }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

  private:
    bool _lit = false;
    std::function<void()> _onClick;
};

// The panels' grey tone pairs (dark / light).
namespace meter_colors {
QColor textDim();
QColor barBackground();
QColor clipOff();
QColor clipStroke();
QColor buttonFill();
QColor buttonStroke();
QColor buttonText();
QColor heldMarker();
QColor systemGreen();
QColor systemYellow();
QColor systemRed();
} // namespace meter_colors
