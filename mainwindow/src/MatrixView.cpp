// The matrix grid's geometry, its cached picture and its overlays. The
// gestures are in MatrixViewGestures.cpp.
#include "MatrixView.h"

#include "Appearance.h"
#include "EngineController.h"
#include "MatrixColors.h"
#include "MatrixHeaderViews.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontMetricsF>
#include <QPaintEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// A separator starts 3 before a cell and is 2 thick, which leaves 1 free before the cell. The
// header bands use the same two figures, so their lines continue those of the grid.
constexpr double kSeparatorOffset = 3;
constexpr double kSeparatorThickness = 2;
constexpr double kDotInset = 8.4;
constexpr double kKnobDiameter = 7;
constexpr double kKnobTrackInset = 4;
constexpr double kLabelGap = 4;
constexpr double kLabelPad = 2;
// The floor for logarithms, equal to -120 dB; it keeps log10() away from zero.
constexpr float kSilentGain = 0.000001f;

// Replaces the pixels, alpha included, instead of blending with them. The mode is set back
// afterwards because later drawing expects to blend.
void fillCopy(QPainter& p, const QRectF& rect, const QColor& color) {
    p.setCompositionMode(QPainter::CompositionMode_Source);
    p.fillRect(rect, color);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
}

// A frame of `width` drawn just inside the rectangle's edge, over what lies beneath.
void frameInside(QPainter& p, const QRectF& rect, double width, const QColor& color) {
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QPen pen(color);
    pen.setWidthF(width);
    pen.setJoinStyle(Qt::MiterJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // A pen straddles its path, so the path moves in by half the width: a 1.5 frame is inset by
    // 0.75 and its outer side meets the rectangle's edge.
    const double h = width / 2;
    p.drawRect(rect.adjusted(h, h, -h, -h));
    p.setPen(Qt::NoPen);
}

void fillCircle(QPainter& p, const QRectF& rect, const QColor& color) {
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setPen(Qt::NoPen);
    p.setBrush(color);
    p.drawEllipse(rect);
    p.setBrush(Qt::NoBrush);
}

QFont systemFont(int pixelSize, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

} // namespace

// ---- Free helpers ---------------------------------------------------------------

uint64_t modifierMaskFromQt(Qt::KeyboardModifiers modifiers) {
    // Held keys add up, so Shift with Alt sets two bits. Other Qt modifiers, such as the keypad
    // flag, are dropped.
    uint64_t mask = 0;
    if (modifiers & Qt::ShiftModifier) {
        mask |= kModifierShift;
    }
    if (modifiers & Qt::ControlModifier) {
        mask |= kModifierControl;
    }
    if (modifiers & Qt::AltModifier) {
        mask |= kModifierOption;
    }
    if (modifiers & Qt::MetaModifier) {
        mask |= kModifierCommand;
    }
    return mask;
}

// Starts at the parent, so a scroll area passed in does not find itself. The result is null when
// no ancestor is one, and also for a null view; callers must test it.
QAbstractScrollArea* enclosingScrollArea(const QWidget* view) {
    for (QWidget* w = view ? view->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto* area = qobject_cast<QAbstractScrollArea*>(w)) {
            return area;
        }
    }
    return nullptr;
}

// Gain 1 gives 0 dB, 0.5 about -6 dB, and 0 or less the floor of -120 dB rather than minus
// infinity.
float GainToDisplayDB(float gain) {
    return 20.0f * std::log10(std::max(gain, kSilentGain));
}

// ---- Lifecycle and geometry --------------------------------------------------------------

MatrixView::MatrixView(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::ClickFocus);
    // Without tracking, Qt reports mouse moves only while a button is held, and a hover highlight
    // needs them at other times too.
    setMouseTracking(true);
    // Runs for the whole life of the view; flashTick() does nothing unless a solo is active.
    _flashTimer = new QTimer(this);
    _flashTimer->setInterval(kFlashIntervalMs);
    connect(_flashTimer, &QTimer::timeout, this, &MatrixView::flashTick);
    _flashTimer->start();
}

MatrixView::~MatrixView() {
    _flashTimer->stop();
    stopAutoScroll();
}

void MatrixView::setEngine(const std::shared_ptr<EngineController>& engine) {
    // The view does not keep the controller alive and locks it at each use. This call just marks
    // the picture stale: new row and column counts reach the widget's size through
    // updateContentSize().
    _engine = engine;
    invalidateCache();
}

bool MatrixView::restarting() const {
    const auto engine = _engine.lock();
    return engine && engine->isRestarting();
}

// While a start runs on the global queue the controller may be read only
// through isRestarting(): the view then sees no rows or columns.
int64_t MatrixView::rowCount() const {
    const auto engine = _engine.lock();
    return engine && !engine->isRestarting() ? engine->sourceEndpointCount() : 0;
}

int64_t MatrixView::columnCount() const {
    const auto engine = _engine.lock();
    return engine && !engine->isRestarting() ? engine->sinkEndpointCount() : 0;
}

// The height must hold the longest sink name turned upright: a name 100 wide needs 26 + 100 + 24 =
// 150. If the corner label asks for more, that wins, which also covers the case of no engine or no
// sinks.
double MatrixView::computeHeaderHeight() const {
    double widest = 0;
    const auto engine = _engine.lock();
    if (engine && engine->isRestarting()) {
        return _headerHeight; // names are read again after the start
    }
    if (engine) {
        // The size at which the header band draws the sink names; measuring with another one would
        // cut them off or waste room.
        const QFontMetricsF metrics(systemFont(14));
        for (const QString& name : engine->sinkNames()) {
            widest = std::max(widest, metrics.horizontalAdvance(name));
        }
    }
    // The corner above the source names shares this height: its rotated
    // label must fit too.
    return std::max(26 + widest + 24, cornerLabelHeaderHeight());
}

// The header height comes first because the row positions start below it. Rounding up and the
// extra 4 keep the closing separators inside the widget. While the engine restarts both counts are
// 0, so the widget shrinks to its header or to the minimum size.
void MatrixView::updateContentSize() {
    _headerHeight = computeHeaderHeight();
    const double width = std::max(kHeaderWidth + kPitch * double(columnCount()) + 4, 200.0);
    const double height = std::max(_headerHeight + kPitch * double(rowCount()) + 4, 100.0);
    resize(int(std::ceil(width)), int(std::ceil(height)));
    invalidateCache();
}

// To be called whenever something the cells show has changed: paintEvent() notices a moved or
// resized visible part by itself, but not a new connection, gain or mute. For the overlays a plain
// update() is enough.
void MatrixView::invalidateCache() {
    _needsRender = true;
    update();
}

// The flash colour is part of the cached picture, so a change of phase means rendering it again.
// Without an active solo the tick leaves the cache alone.
void MatrixView::flashTick() {
    const auto engine = _engine.lock();
    if (engine && !engine->isRestarting() && engine->hasActiveSolo()) {
        _flashPhase = !_flashPhase;
        invalidateCache();
    }
}

QRectF MatrixView::visibleRect() const {
    const QRectF bounds = rect();
    if (const QAbstractScrollArea* area = enclosingScrollArea(this)) {
        const QWidget* viewport = area->viewport();
        // Going through global coordinates gives the viewport's corner in this widget's own:
        // scrolled 300 to the right, the origin is x 300. The intersection then drops what lies
        // beyond the widget.
        const QPoint origin = mapFromGlobal(viewport->mapToGlobal(QPoint(0, 0)));
        return bounds.intersected(QRectF(origin, viewport->size()));
    }
    return bounds;
}

// The offsets are zero except while renderVisibleRect() fills the bitmap, so one formula serves
// both targets. With the visible part starting at x 300, a cell at 340 lands at 40 in the bitmap
// and at 340 in the widget.
QRectF MatrixView::cellRect(int64_t row, int64_t col) const {
    return {sinkColumnX(col) - _renderOX, rowY(row) - _renderOY, kCellSize, kCellSize};
}

// ---- Drawing --------------------------------------------------------------------

void MatrixView::paintEvent(QPaintEvent*) {
    // This guard covers the methods called below as well: the separators and overlays read
    // endpoints from the engine without asking whether it is restarting.
    if (restarting()) {
        return;
    }
    const QRectF visible = visibleRect();
    if (visible.width() < 1 || visible.height() < 1) {
        return;
    }
    const QSize pixelSize(int(visible.width()), int(visible.height()));
    // The picture holds just the visible part, so scrolling or resizing outdates it as surely as a
    // change of content. Hovering and dragging do not, since they are painted over it afresh each
    // time.
    if (_needsRender || _cacheImage.isNull() || _cacheImage.size() != pixelSize ||
        _cacheVisibleOrigin != visible.topLeft()) {
        renderVisibleRect(visible);
        _needsRender = false;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!_cacheImage.isNull()) {
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(visible.topLeft(), _cacheImage);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    // The order matters. The hover bands tint what is already there, so separators and connected
    // cells are drawn again above them in their full colours. The drag selections then cover those
    // cells, and the gain label comes last so that nothing hides it.
    drawHoverHighlight(p);
    drawSeparators(p);
    drawConnectedCellsOnTop(p);
    drawRangeSelection(p);
    drawMuteSelection(p);
    drawGainDragLabel(p);
}

void MatrixView::renderVisibleRect(const QRectF& visible) {
    if (visible.width() < 1 || visible.height() < 1) {
        return;
    }
    // The bitmap is reused as long as the size stays the same; scrolling alone allocates nothing
    // new here.
    if (_cacheCtx.isNull() || _cacheCtxSize != visible.size()) {
        _cacheCtx = QImage(); // the old bitmap goes first
        QImage bitmap(int(visible.width()), int(visible.height()),
                      QImage::Format_ARGB32_Premultiplied);
        if (bitmap.isNull()) {
            return; // the previous picture, if any, stays
        }
        bitmap.setDevicePixelRatio(1);
        _cacheCtx = std::move(bitmap);
        _cacheCtxSize = visible.size();
        ++_cacheContextCount;
    }
    // Drop the previous picture's share of the bitmap so painting does not copy it.
    _cacheImage = QImage();
    {
        // The inner block ends this painter before the bitmap is shared with _cacheImage below.
        QPainter p(&_cacheCtx);
        p.setRenderHint(QPainter::Antialiasing);
        _renderOX = visible.x();
        _renderOY = visible.y();
        drawContentForVisibleRect(p, visible);
        // Back to zero, because the overlays use the same position helpers directly on the widget
        // and would otherwise be shifted by the scroll position.
        _renderOX = 0;
        _renderOY = 0;
    }
    // QImage shares its pixels, so this copies none; a copy would happen if the bitmap were
    // painted while _cacheImage still held it.
    _cacheImage = _cacheCtx;
    _cacheVisibleOrigin = visible.topLeft();
    ++_renderCount;
}

void MatrixView::drawContentForVisibleRect(QPainter& p, const QRectF& visible) {
    fillCopy(p, QRectF(0, 0, visible.width(), visible.height()), matrixcolors::MatrixBG());
    const int64_t rows = rowCount();
    const int64_t cols = columnCount();
    if (rows == 0 || cols == 0) {
        return;
    }
    const auto firstRow =
        std::max<int64_t>(0, int64_t(std::floor((visible.y() - _headerHeight) / kPitch)));
    // The first index rounds down and the last rounds up less one, so that partly visible cells
    // are included. An area reaching from 2.9 to 5.2 pitches covers rows 2 to 5; one ending
    // exactly at 5 stops at row 4.
    const auto lastRow = std::min<int64_t>(
        rows - 1, int64_t(std::ceil((visible.bottom() - _headerHeight) / kPitch)) - 1);
    const auto firstCol =
        std::max<int64_t>(0, int64_t(std::floor((visible.x() - kHeaderWidth) / kPitch)));
    const auto lastCol = std::min<int64_t>(
        cols - 1, int64_t(std::ceil((visible.right() - kHeaderWidth) / kPitch)) - 1);
    // Happens when the visible part shows no more than the header area or the margin past the last
    // cell.
    if (lastRow < firstRow || lastCol < firstCol) {
        return;
    }
    drawSeparators(p);
    for (int64_t r = firstRow; r <= lastRow; ++r) {
        for (int64_t c = firstCol; c <= lastCol; ++c) {
            drawCellAtRow(p, r, c);
        }
    }
}

// Draws a line before the first endpoint, after the last and wherever the device changes: device
// indices 0, 0, 1 give lines at 0, 2 and 3. The outer two cases are tested first, which keeps the
// lookups in range and, with no engine and counts of 0, avoids touching the null pointer.
void MatrixView::drawSeparators(QPainter& p) {
    const auto engine = _engine.lock();
    const int cols = engine ? engine->sinkEndpointCount() : 0;
    const int rows = engine ? engine->sourceEndpointCount() : 0;
    const QColor sep = matrixcolors::MatrixSep();
    for (int i = 0; i <= cols; ++i) {
        if (i == 0 || i == cols ||
            engine->sinkDeviceIndexForEndpoint(i) != engine->sinkDeviceIndexForEndpoint(i - 1)) {
            fillCopy(p,
                     QRectF(kHeaderWidth + kPitch * i - kSeparatorOffset - _renderOX, -_renderOY,
                            kSeparatorThickness, height()),
                     sep);
        }
    }
    for (int j = 0; j <= rows; ++j) {
        if (j == 0 || j == rows ||
            engine->sourceDeviceIndexForEndpoint(j) !=
                engine->sourceDeviceIndexForEndpoint(j - 1)) {
            fillCopy(p,
                     QRectF(-_renderOX, _headerHeight + kPitch * j - kSeparatorOffset - _renderOY,
                            width(), kSeparatorThickness),
                     sep);
        }
    }
}

void MatrixView::drawCellAtRow(QPainter& p, int64_t row, int64_t col) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    const QRectF cell = cellRect(row, col);
    const int r = int(row), c = int(col);
    // Mind the argument order: isConnected() and isRouteMuted() take the source row first, the
    // sink calls take the sink column first. All are plain ints, so a swap would compile
    // unnoticed.
    if (engine->isConnected(r, c)) {
        drawConnectedFillInCell(p, cell, engine->sinkEndpointIsSumming(c),
                                engine->gainForSinkEndpoint(c, r), engine->isRouteMuted(r, c),
                                engine->isSinkEndpointInputSoloed(c, r),
                                engine->isSinkEndpointInputSoloMuted(c, r));
    } else if (engine->sourceEndpointIsDevice(r) || engine->sinkEndpointIsDevice(c)) {
        // An unconnected crossing with a whole device on either side gets this shade; channel
        // against channel gets the other one.
        fillCopy(p, cell, matrixcolors::MatrixCellIdle());
    } else {
        fillCopy(p, cell, matrixcolors::MatrixCellHover());
    }
    frameInside(p, cell, 1, matrixcolors::MatrixCellStroke());
}

// The first state that applies sets the colour, so a route both muted and soloed is steady red.
// One silenced by another's solo alternates between red and green with the flash phase. Knob or
// dot depends on hasGain alone, whatever the colour.
void MatrixView::drawConnectedFillInCell(QPainter& p, const QRectF& cell, bool hasGain, float gain,
                                         bool muted, bool soloed, bool soloMuted) {
    QColor fill;
    if (muted) {
        fill = matrixcolors::SystemRed();
    } else if (soloed) {
        fill = matrixcolors::SoloGold();
    } else if (soloMuted) {
        fill = _flashPhase ? matrixcolors::SystemRed() : matrixcolors::SystemGreen();
    } else if (hasGain) {
        fill = matrixcolors::SystemGreen();
    } else {
        fill = matrixcolors::SystemBlue();
    }
    fillCopy(p, cell, fill);
    if (hasGain) {
        drawGainKnobInCell(p, cell, gain);
    } else {
        fillCircle(p, cell.adjusted(kDotInset, kDotInset, -kDotInset, -kDotInset), Qt::white);
    }
}

void MatrixView::drawGainKnobInCell(QPainter& p, const QRectF& cell, float gain) {
    const double cx = cell.x() + cell.width() / 2;
    const double top = cell.y() + kKnobTrackInset;
    const double bottom = cell.y() + cell.height() - kKnobTrackInset;
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    QPen track(QColor::fromRgbF(0.3f, 0.3f, 0.3f, 0.95f));
    track.setWidthF(1);
    p.setPen(track);
    p.drawLine(QPointF(cx, top), QPointF(cx, bottom));
    p.setPen(Qt::NoPen);
    // The knob's place is linear in gain, not in decibels: on a track 20 long, 0.25 puts it 5
    // above the bottom. Values outside 0 to 1 stop at the ends, so the knob cannot leave the cell.
    const double g = std::clamp(double(gain), 0.0, 1.0);
    const double knobY = bottom - (bottom - top) * g;
    const double r = kKnobDiameter / 2;
    fillCircle(p, QRectF(cx - r, knobY - r, kKnobDiameter, kKnobDiameter), Qt::white);
}

// Needs both a row and a column; a negative index means that none is hovered.
void MatrixView::drawHoverHighlight(QPainter& p) {
    if (_hoverRow < 0 || _hoverCol < 0) {
        return;
    }
    // Translucent white over the cells: copying it in instead would leave
    // the window's ground showing through, near black in light mode.
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    const QColor band = QColor::fromRgbF(1, 1, 1, 0.2f);
    const QRectF rowBand(0, rowY(_hoverRow), width(), kCellSize);
    const QRectF columnBand(sinkColumnX(_hoverCol), 0, kCellSize, height());
    p.fillRect(rowBand, band);
    // The column above and below the row band, so that the crossing is
    // lightened once like every other cell of the bands.
    p.fillRect(QRectF(columnBand.left(), 0, kCellSize, rowBand.top()), band);
    p.fillRect(QRectF(columnBand.left(), rowBand.bottom(), kCellSize,
                      columnBand.bottom() - rowBand.bottom()),
               band);
    const QRectF cell = cellRect(_hoverRow, _hoverCol);
    // Lies on top of the row band, so the hovered cell ends up 1 - 0.8 × 0.5 = 60 percent towards
    // white, against 20 percent in the bands.
    p.fillRect(cell, QColor::fromRgbF(1, 1, 1, 0.5f));
    frameInside(p, cell, 1, QColor::fromRgbF(0.98f, 0.98f, 0.98f, 0.85f));
}

// Gives the connected cells in the hovered row and column their own colours back after the bands
// have lightened them. Unlike the bands, it works with just one of the two indices set.
void MatrixView::drawConnectedCellsOnTop(QPainter& p) {
    if (_hoverRow < 0 && _hoverCol < 0) {
        return;
    }
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    if (_hoverRow >= 0) {
        for (int c = 0; c < engine->sinkEndpointCount(); ++c) {
            if (engine->isConnected(int(_hoverRow), c)) {
                drawConnectedCellAtRow(p, _hoverRow, c);
            }
        }
    }
    if (_hoverCol >= 0) {
        for (int r = 0; r < engine->sourceEndpointCount(); ++r) {
            // The crossing was already drawn with the row.
            if (r != _hoverRow && engine->isConnected(r, int(_hoverCol))) {
                drawConnectedCellAtRow(p, r, _hoverCol);
            }
        }
    }
}

// Fills the whole cell as in the cached picture, but adds no frame, unlike drawCellAtRow().
void MatrixView::drawConnectedCellAtRow(QPainter& p, int64_t row, int64_t col) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    const int r = int(row), c = int(col);
    drawConnectedFillInCell(p, cellRect(row, col), engine->sinkEndpointIsSumming(c),
                            engine->gainForSinkEndpoint(c, r), engine->isRouteMuted(r, c),
                            engine->isSinkEndpointInputSoloed(c, r),
                            engine->isSinkEndpointInputSoloMuted(c, r));
}

void MatrixView::drawSelectionRange(QPainter& p, int64_t startRow, int64_t endRow, int64_t col) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    // The drag may run either way and both ends count: from row 5 up to row 2 marks rows 2 to 5.
    // Rows without a connection in this column are skipped, so the marking shows which routes the
    // drag covers.
    for (int64_t r = std::min(startRow, endRow); r <= std::max(startRow, endRow); ++r) {
        if (engine->isConnected(int(r), int(col))) {
            const QRectF cell = cellRect(r, col);
            fillCopy(p, cell, matrixcolors::SoloGold());
            frameInside(p, cell, 1.5, matrixcolors::SelectionFrame());
        }
    }
}

void MatrixView::drawRangeSelection(QPainter& p) {
    if (_rangeDragging) {
        drawSelectionRange(p, _rangeDragStartRow, _rangeDragEndRow, _rangeDragCol);
    }
}

void MatrixView::drawMuteSelection(QPainter& p) {
    if (_muteDragging) {
        drawSelectionRange(p, _muteDragStartRow, _muteDragEndRow, _muteDragCol);
    }
}

// Gain 1 reads "0.0 dB" and 0.5 reads "-6.0 dB". Values at or below the silent floor get the
// infinity sign, where GainToDisplayDB() would give -120.
QString MatrixView::gainDragLabelText(float gain) {
    if (gain <= kSilentGain) {
        return QStringLiteral("-∞ dB");
    }
    return QString::asprintf("%.1f dB", double(20.0f * std::log10(gain)));
}

void MatrixView::drawGainDragLabel(QPainter& p) {
    if (!_gainDragging) {
        return;
    }
    const QString text = gainDragLabelText(_gainDragValue);
    const QFont font = systemFont(11, true);
    const QFontMetricsF metrics(font);
    const double textWidth = metrics.horizontalAdvance(text);
    const double textHeight = metrics.height();
    // The label stands to the right of the dragged cell, centred on its height, so the knob stays
    // visible. The background reaches 2 beyond the text on each side, which fits within the gap of
    // 4 to the cell.
    const double x = sinkColumnX(_gainDragCol) + kCellSize + kLabelGap;
    const double y = rowY(_gainDragRow) + (kCellSize - textHeight) / 2;
    fillCopy(
        p,
        QRectF(x - kLabelPad, y - kLabelPad, textWidth + 2 * kLabelPad, textHeight + 2 * kLabelPad),
        QColor::fromRgbF(0, 0, 0, 0.8f));
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.setFont(font);
    p.setPen(Qt::white);
    p.drawText(QPointF(x, y + metrics.ascent()), text);
    p.setPen(Qt::NoPen);
}
