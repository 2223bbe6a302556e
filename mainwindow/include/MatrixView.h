#pragma once
// The routing matrix: one row per source endpoint, one column per sink
// endpoint; every cell shows whether and how that source feeds that sink.
// The view owns no model: every draw and every gesture asks the engine
// controller (held weakly). The cells are drawn into a cached image of the
// visible region, re-rendered only after invalidateCache(), a scroll or a
// resize; hover, selection and gain-drag feedback are drawn over it.
//
// Geometry (view coordinates, origin top left, y downwards): a left band of
// headerWidth() = 270 for the source names and a top band of headerHeight()
// for the sink names, which the frozen header views cover; rows and columns
// every 28, cells 24 x 24.
//
// Gestures take modifier masks, not Qt enums: Shift 1<<17, Control 1<<18,
// Option 1<<19, Command 1<<20 (see modifierMaskFromQt). The Qt mouse, wheel
// and leave events convert once and call the gesture methods below, which
// tests may call directly with view coordinates.
//
// Main thread only.

#include <QImage>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>

class EngineController;
class QAbstractScrollArea;
class QPainter;
class QTimer;
class QWheelEvent;

// Modifier masks of the gestures.
inline constexpr uint64_t kModifierShift = 1ull << 17;
inline constexpr uint64_t kModifierControl = 1ull << 18;
inline constexpr uint64_t kModifierOption = 1ull << 19;
inline constexpr uint64_t kModifierCommand = 1ull << 20;

// Shift, Ctrl, Alt and Meta as the masks above.
uint64_t modifierMaskFromQt(Qt::KeyboardModifiers modifiers);

// The scroll view a matrix or header view lies in (its nearest enclosing
// scroll area), or null.
QAbstractScrollArea* enclosingScrollArea(const QWidget* view);

// Sideways scrolling with the wheel: moves the scroll area's horizontal
// position by minus `deltaY` (the wheel's vertical delta, in points), kept
// within 0 ... document width - visible width. Nothing without a scroll area.
void scrollHorizontalByEvent(QAbstractScrollArea* scrollView, double deltaY);

// The wheel's vertical delta in points: the pixel delta when the device gives
// one, else one row (28) per notch; a horizontal-only delta counts as well.
double wheelDeltaY(const QWheelEvent* event);

// Decibels shown for a linear gain: 20*log10(max(g, 1e-6)), never below -120.
float GainToDisplayDB(float gain);

// A plain decimal number in the C locale, white space around it allowed
// ("-6", "6.5", ".5", "+3."); nullopt for anything else: exponents, "inf",
// "nan", a comma, units or other text.
std::optional<double> PlainDecimalFromText(const QString& text);

// The gain prompt's answer: the linear gain the typed text means, or nullopt
// when the text is not a plain decimal number (nothing changes then). A
// positive value is taken as its negative; -120 and below mean silence.
std::optional<float> GainFromPromptText(const QString& text);

// What the gain prompt shows; the presenter answers through `completion`.
struct GainPromptRequest {
    QString messageText;     // "matrix.gainTitle"
    QString informativeText; // "matrix.gainPrompt"
    QString okTitle;         // "common.ok", the first button
    QString cancelTitle;     // "common.cancel"
    QString initialText;     // "%.1f" of the current decibels
};
struct GainPromptResponse {
    bool firstButton = false; // true: OK; false: cancelled or closed
    QString text;             // the field's text at the close
};
// Shows the prompt on `view`'s window (a window-modal sheet) and calls
// `completion` once when it closes. Tests replace it to answer at once.
using GainPromptPresenter =
    std::function<void(QWidget* view, const GainPromptRequest& request,
                       std::function<void(const GainPromptResponse&)> completion)>;

class MatrixView : public QWidget {
  public:
    static constexpr double kHeaderWidth = 270;
    static constexpr double kPitch = 28;
    static constexpr double kCellSize = 24;
    static constexpr double kInitialHeaderHeight = 60;
    static constexpr int kFlashIntervalMs = 300;
    static constexpr double kAutoScrollZone = 40;
    static constexpr double kAutoScrollStep = 6;

    explicit MatrixView(QWidget* parent = nullptr);
    ~MatrixView() override;

    // The model, held weakly.
    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine);

    // ---- Geometry -----------------------------------------------------------
    static double headerWidth() { return kHeaderWidth; }
    double headerHeight() const { return _headerHeight; }
    double sinkColumnX(int64_t column) const { return kHeaderWidth + kPitch * double(column); }
    double rowY(int64_t row) const { return _headerHeight + kPitch * double(row); }
    // 26 + the widest sink device name in the 14-point system font + 24.
    double computeHeaderHeight() const;
    // Header height from the controller, the frame from the endpoint counts,
    // and a fresh render.
    void updateContentSize();
    // The cached image is stale; the whole view is redrawn.
    void invalidateCache();
    // The solo blink: toggles the phase while a solo is active.
    void flashTick();
    // "-∞ dB" at or below 0.000001, else "%.1f dB" of the gain in decibels.
    static QString gainDragLabelText(float gain);

    // ---- State the main window, the headers and tests read ---------------------
    int64_t hoverRow() const { return _hoverRow; }
    int64_t hoverCol() const { return _hoverCol; }
    bool flashPhase() const { return _flashPhase; }
    bool needsRender() const { return _needsRender; }
    // How many times the cached image was rendered, and how many bitmaps
    // were made for it (a new one only when the visible size changed).
    uint64_t renderCount() const { return _renderCount; }
    uint64_t cacheContextCount() const { return _cacheContextCount; }
    const QImage& cacheImage() const { return _cacheImage; }
    // The region drawn: the scroll area's visible part of the view, or the
    // bounds without a scroll area.
    QRectF visibleRect() const;

    // ---- Hit tests ----------------------------------------------------------------
    // Any cell; the outputs given are written only on a hit.
    bool cellAtPoint(QPointF point, int64_t* row, int64_t* col) const;
    // Channel-by-channel cells only.
    bool gridCellAtPoint(QPointF point, int64_t* row, int64_t* col) const;

    // ---- Gestures (view coordinates, modifier masks) ------------------------------------
    void mouseDownAt(QPointF point, uint64_t modifierFlags);
    void mouseDraggedTo(QPointF point);
    void mouseUpAt(QPointF point);
    void mouseMovedTo(QPointF point);
    void mouseExitedView();
    void rightMouseDownAt(QPointF point, uint64_t modifierFlags);
    void rightMouseDraggedTo(QPointF point);
    void rightMouseUpAt(QPointF point);
    // Answers true when the wheel was consumed (Shift: sideways scrolling).
    bool scrollWheelBy(double deltaY, uint64_t modifierFlags);

    // The device set changed: endpoint indices may now name other devices,
    // so every gesture in progress ends without a further change and an
    // open gain prompt changes nothing when it is confirmed.
    void cancelEditsForDeviceChange();

    bool isDragging() const { return _dragging; }
    bool isGainDragging() const { return _gainDragging; }
    bool isRangeDragging() const { return _rangeDragging; }
    float gainDragValue() const { return _gainDragValue; }
    bool isAutoScrolling() const { return _autoScrollTimer != nullptr; }
    void autoScrollTick();

    // ---- Gain ranges and the gain prompt -----------------------------------------------
    bool maxGainInRange(int64_t startRow, int64_t endRow, int64_t col, float* outGain) const;
    void optionToggleGainForRange(int64_t startRow, int64_t endRow, int64_t col);
    void promptGainForRange(int64_t startRow, int64_t endRow, int64_t col, float currentDB);
    // Null: the built-in window-modal sheet.
    void setGainPromptPresenter(GainPromptPresenter presenter) {
        _gainPromptPresenter = std::move(presenter);
    }

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;

  private:
    bool restarting() const;
    int64_t rowCount() const;
    int64_t columnCount() const;
    int64_t dragRowAt(QPointF point, int64_t startRow, bool* accepted) const;

    // drawing
    void renderVisibleRect(const QRectF& visible);
    void drawContentForVisibleRect(QPainter& p, const QRectF& visible);
    void drawSeparators(QPainter& p);
    void drawCellAtRow(QPainter& p, int64_t row, int64_t col);
    void drawConnectedFillInCell(QPainter& p, const QRectF& cell, bool hasGain, float gain,
                                 bool muted, bool soloed, bool soloMuted);
    void drawGainKnobInCell(QPainter& p, const QRectF& cell, float gain);
    void drawHoverHighlight(QPainter& p);
    void drawConnectedCellsOnTop(QPainter& p);
    void drawConnectedCellAtRow(QPainter& p, int64_t row, int64_t col);
    void drawSelectionRange(QPainter& p, int64_t startRow, int64_t endRow, int64_t col);
    void drawRangeSelection(QPainter& p);
    void drawMuteSelection(QPainter& p);
    void drawGainDragLabel(QPainter& p);
    QRectF cellRect(int64_t row, int64_t col) const;

    // gestures
    void setCellRoute(int64_t row, int64_t col);
    void updateDiagonalDrag(QPointF point);
    void disconnectFromRow(int64_t r0, int64_t c0, int64_t r1, int64_t c1);
    void autoScrollIfNeeded(QPointF point);
    void stopAutoScroll();
    void updateSumDrag(QPointF point);
    void updateMuteDrag(QPointF point);
    void muteToggleForRange(int64_t lo, int64_t hi, int64_t col);
    void adjustGainAtRow(int64_t row, int64_t col, QPointF point);
    bool isSummingInput(int64_t row, int64_t col) const;
    void showGainPrompt(const GainPromptRequest& request,
                        std::function<void(const GainPromptResponse&)> completion);

    std::weak_ptr<EngineController> _engine;
    std::shared_ptr<void> _editGesture; // a press until its release: one undo step

    // rendering
    double _headerHeight = kInitialHeaderHeight;
    bool _needsRender = true;
    QImage _cacheCtx; // reused while the visible size stays the same
    QSizeF _cacheCtxSize;
    QImage _cacheImage;
    QPointF _cacheVisibleOrigin{-1, -1};
    double _renderOX = 0, _renderOY = 0;
    bool _flashPhase = false;
    QTimer* _flashTimer = nullptr; // child of the view
    int64_t _hoverRow = -1, _hoverCol = -1;
    uint64_t _renderCount = 0, _cacheContextCount = 0;

    // exclusive drag
    bool _dragging = false;
    bool _dragConnecting = false;
    int64_t _dragStartRow = 0, _dragStartCol = 0;
    int64_t _diagExtent = 0;
    std::set<int64_t> _diagPainted;
    int64_t _lastDragRow = 0, _lastDragCol = 0;
    QTimer* _autoScrollTimer = nullptr; // child of the view, null when idle
    double _autoScrollDX = 0, _autoScrollDY = 0;

    // gain drag
    bool _gainDragging = false;
    int64_t _gainDragRow = 0, _gainDragCol = 0;
    float _gainDragValue = 0;

    // Command gesture
    bool _sumDragging = false;
    bool _sumDragged = false;
    bool _sumAdding = false;
    int64_t _sumDragCol = 0, _sumDragStartRow = 0;
    int64_t _sumExtent = -1;

    // Control gesture
    bool _muteDragging = false;
    int64_t _muteDragCol = 0, _muteDragStartRow = 0, _muteDragEndRow = 0;

    // right-button ranges
    bool _rangeDragging = false;
    bool _rangeIsOption = false;
    int64_t _rangeDragCol = 0, _rangeDragStartRow = 0, _rangeDragEndRow = 0;

    GainPromptPresenter _gainPromptPresenter;
    // Counts device-set changes; a prompt acts only on the set it opened on.
    uint64_t _deviceSetGeneration = 0;
};
