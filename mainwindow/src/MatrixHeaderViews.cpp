/*
 * Paints the bands around the matrix and turns clicks on their expand buttons into engine calls.
 * One widget class serves as corner, top or left band, and its role selects both the drawing and
 * the hit test. No button positions are stored: painting and clicking each work them out from the
 * pitch, the scroll offset and the header height, so a change to one side must be made in the
 * other. The engine is locked anew for each use, and while it restarts nothing but isRestarting()
 * is asked of it. A click that toggled something repaints the band and then calls the expand
 * callback, while wheel events are passed on to the enclosing scroll area.
 */
#include "MatrixHeaderViews.h"

#include "EngineController.h"
#include "FittedText.h"
#include "Localizer.h"
#include "MatrixColors.h"
#include "MatrixView.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QWheelEvent>

namespace {

constexpr double kPitch = MatrixView::kPitch;
constexpr double kCell = MatrixView::kCellSize;
constexpr double kButton = MatrixHeaderView::kButtonSize;
constexpr double kBandWidth = MatrixView::kHeaderWidth;
const QString kMinusSign = QStringLiteral("\u2212");
// Left-header names: from x 22, 240 wide on a device row; on a channel row
// they end a gap short of the channel number's cell at x 242.
constexpr double kLeftNameX = 22;
constexpr double kLeftNameWidth = 240;
constexpr double kChannelNumberX = 242;
constexpr double kNameToNumberGap = 4;
// The corner's rotated label starts 24 below the top and keeps clear of the
// bottom bar (2 high, 3 above the bottom edge).
constexpr double kCornerLabelTop = 24;
constexpr double kCornerLabelBottomRoom = 5;

// A pixel size replaces the application font's own size, so the text keeps its proportion to the
// pixel constants of the layout.
QFont systemFont(int pixelSize, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// Left and top edges belong to the rectangle, right and bottom ones do not.
bool containsHalfOpen(const QRectF& rect, QPointF point) {
    // Written out because QRectF::contains() would also accept the right and bottom edges. A
    // rectangle at x 10 that is 5 wide holds 10 but not 15.
    return point.x() >= rect.left() && point.x() < rect.left() + rect.width() &&
           point.y() >= rect.top() && point.y() < rect.top() + rect.height();
}

// Draws `text` with its top left at `topLeft`.
void drawTextAt(QPainter& p, const QString& text, QPointF topLeft, const QFont& font,
                const QColor& color) {
    p.setFont(font);
    p.setPen(color);
    // drawText() takes the baseline, so the ascent is added to reach it from the top edge.
    p.drawText(QPointF(topLeft.x(), topLeft.y() + QFontMetricsF(font).ascent()), text);
}

void drawCenteredText(QPainter& p, const QString& text, const QRectF& rect, const QFont& font,
                      const QColor& color) {
    const QFontMetricsF metrics(font);
    drawTextAt(p, text,
               QPointF(rect.center().x() - metrics.horizontalAdvance(text) / 2,
                       rect.center().y() - metrics.height() / 2),
               font, color);
}

// A quarter turn clockwise about (x, y): the text reads downwards from y,
// its line to the left of x.
void drawRotatedText(QPainter& p, const QString& text, double x, double y, const QFont& font,
                     const QColor& color) {
    // After the turn the text's x axis points down and its y axis points left: a point (10, 4) of
    // the text lands at (x - 4, y + 10). Restoring the painter keeps the turn from reaching later
    // drawing.
    p.save();
    p.translate(x, y);
    p.rotate(90);
    drawTextAt(p, text, QPointF(0, 0), font, color);
    p.restore();
}

// The corner's label, turned like the sink names, its glyph tops left of
// x 264. Glyphs of a fallback font (Chinese) can rise above the font's own
// ascent, so the line is placed by what it really draws.
void drawCornerLabel(QPainter& p, const QString& text) {
    const QFont font = systemFont(13, true);
    const QFontMetricsF metrics(font);
    // The tight rectangle's top is negative above the baseline, and the added 1 leaves a pixel of
    // air. With an ascent of 12 and a tight top of -14 the rise is 15, so the highest glyph ends
    // at x 263.
    const double rise = std::max(metrics.ascent(), -metrics.tightBoundingRect(text).top() + 1);
    p.save();
    p.translate(264, kCornerLabelTop);
    p.rotate(90);
    p.setFont(font);
    p.setPen(matrixcolors::MatrixText());
    p.drawText(QPointF(0, rise), text);
    p.restore();
}

// Draws a device name down its column. The clip confines it to one cell's width and to the
// header's height, so a name that is too long is cut there instead of running on.
void drawVerticalText(QPainter& p, const QString& text, double x, double y, double clipHeight) {
    p.save();
    p.setClipRect(QRectF(x, 0, kCell, clipHeight), Qt::IntersectClip);
    drawRotatedText(p, text, x + 20, y, systemFont(14), matrixcolors::MatrixTextDim());
    p.restore();
}

void drawExpandButton(QPainter& p, double x, double y, bool expanded) {
    const QRectF face(x, y, kButton, kButton);
    p.fillRect(face, matrixcolors::MatrixBtnFill());
    QPen pen(matrixcolors::MatrixBtnStroke());
    pen.setWidthF(1);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    // Half a pixel inwards, the one-wide pen covers whole pixels inside the face; on the edge
    // itself antialiasing would smear it over two.
    p.drawRect(face.adjusted(0.5, 0.5, -0.5, -0.5));
    drawCenteredText(p, expanded ? kMinusSign : QStringLiteral("+"), face, systemFont(15, true),
                     matrixcolors::MatrixText());
}

void drawMasterButton(QPainter& p, const QString& text, bool expanded, double x, double y) {
    drawExpandButton(p, x, y, expanded);
    const QFont font = systemFont(13, true);
    const double textHeight = QFontMetricsF(font).height();
    drawTextAt(p, text, QPointF(x + kButton + 2, y + (kButton - textHeight) / 2), font,
               matrixcolors::MatrixText());
}

// Compares with the endpoint before, so it relies on a device's endpoints standing next to each
// other: device indices 0, 0, 1 give true, false, true. Index 0 is answered first, which keeps i -
// 1 from going below zero.
bool firstSinkOfDevice(const EngineController& engine, int i) {
    return i == 0 ||
           engine.sinkDeviceIndexForEndpoint(i) != engine.sinkDeviceIndexForEndpoint(i - 1);
}

// The same test for the rows, under the same condition on their order.
bool firstSourceOfDevice(const EngineController& engine, int i) {
    return i == 0 ||
           engine.sourceDeviceIndexForEndpoint(i) != engine.sourceDeviceIndexForEndpoint(i - 1);
}

} // namespace

// Follows the header's bottom edge: a height of 100 puts the button at y 78. Drawing and hit test
// both take the rectangle from here, so they need the same height.
QRectF masterSourceButtonRect(double headerHeight) {
    return {2, headerHeight - 22, kButton, kButton};
}

// Tied to the top of the corner, and so independent of the header height.
QRectF masterSinkButtonRect() {
    return {248, 2, kButton, kButton};
}

// The least header height at which the corner's rotated label fits. A label 90.3 wide needs 24 +
// 91 + 5 = 120. The font must stay the one drawCornerLabel() uses, or the measure no longer
// matches the drawing.
double cornerLabelHeaderHeight() {
    const QFontMetricsF metrics(systemFont(13, true));
    return kCornerLabelTop +
           std::ceil(metrics.horizontalAdvance(loc(QStringLiteral("main.outputDevices")))) +
           kCornerLabelBottomRoom;
}

MatrixHeaderView::MatrixHeaderView(QWidget* parent) : QWidget(parent) {}

MatrixHeaderView::~MatrixHeaderView() = default;

void MatrixHeaderView::setRole(int64_t role) {
    _role = role;
    update();
}

// The band itself does not move when the grid scrolls. The offset is subtracted from the column or
// row positions at the next paint and in the hit tests.
void MatrixHeaderView::setScrollOffset(QPointF offset) {
    _scrollOffset = offset;
    update();
}

void MatrixHeaderView::setHeaderHeightValue(double height) {
    _headerHeight = height;
    update();
}

// ---- Drawing ---------------------------------------------------------------------

void MatrixHeaderView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    p.fillRect(rect(), matrixcolors::MatrixBG());
    const auto engine = _engine.lock();
    // During a restart the band stays a plain background, since the drawing methods below read
    // endpoints without checking for one themselves.
    if (engine && engine->isRestarting()) {
        return;
    }
    switch (_role) {
    case Corner:
        drawCorner(p, engine.get());
        break;
    case Top:
        if (engine) {
            drawTop(p, *engine);
        } else {
            p.fillRect(QRectF(0, _headerHeight - 3, width(), 2), matrixcolors::MatrixSep());
        }
        break;
    case Left:
        if (engine) {
            drawLeft(p, *engine);
        } else {
            p.fillRect(QRectF(267, 0, 2, height()), matrixcolors::MatrixSep());
        }
        break;
    default:
        break;
    }
}

void MatrixHeaderView::drawCorner(QPainter& p, EngineController* engine) {
    p.fillRect(rect(), matrixcolors::MatrixCornerBG());
    // The corner is drawn without an engine too; both buttons then show a plus sign.
    const QRectF sources = masterSourceButtonRect(_headerHeight);
    drawMasterButton(p, loc(QStringLiteral("main.inputDevices")),
                     engine && engine->areAllSourcesExpanded(), sources.x(), sources.y());
    const QRectF sinks = masterSinkButtonRect();
    drawExpandButton(p, sinks.x(), sinks.y(), engine && engine->areAllSinksExpanded());
    drawCornerLabel(p, loc(QStringLiteral("main.outputDevices")));
    p.fillRect(QRectF(267, 0, 2, _headerHeight), matrixcolors::MatrixSep());
    p.fillRect(QRectF(0, _headerHeight - 3, kBandWidth, 2), matrixcolors::MatrixSep());
}

void MatrixHeaderView::drawTop(QPainter& p, EngineController& engine) {
    const int count = engine.sinkEndpointCount();
    const QColor sep = matrixcolors::MatrixSep();
    auto columnX = [&](int i) { return kPitch * i - _scrollOffset.x(); };
    for (int i = 1; i <= count; ++i) {
        // The loop runs one past the last column to close the final device with a line. Testing i
        // == count first keeps that index from being looked up in the engine.
        if (i == count || firstSinkOfDevice(engine, i)) {
            p.fillRect(QRectF(columnX(i) - 3, 0, 2, _headerHeight), sep);
        }
    }
    p.fillRect(QRectF(0, _headerHeight - 3, width(), 2), sep);
    const QFont numberFont = systemFont(13);
    for (int i = 0; i < count; ++i) {
        const double x = columnX(i);
        if (firstSinkOfDevice(engine, i)) {
            drawExpandButton(p, x + 3, 2,
                             engine.isSinkDeviceExpanded(engine.sinkDeviceIndexForEndpoint(i)));
            drawVerticalText(p, engine.sinkDeviceNameForEndpoint(i), x, 24, _headerHeight);
        }
        if (!engine.sinkEndpointIsDevice(i)) {
            // Channels count from 0 in the engine and from 1 on screen.
            drawCenteredText(p, QString::number(engine.sinkChannelForEndpoint(i) + 1),
                             QRectF(x, _headerHeight - 16, kCell, 14), numberFont,
                             matrixcolors::MatrixTextDim());
        }
    }
}

void MatrixHeaderView::drawLeft(QPainter& p, EngineController& engine) {
    const int count = engine.sourceEndpointCount();
    const QColor sep = matrixcolors::MatrixSep();
    auto rowYAt = [&](int i) { return kPitch * i - _scrollOffset.y(); };
    for (int i = 1; i <= count; ++i) {
        if (i == count || firstSourceOfDevice(engine, i)) {
            p.fillRect(QRectF(0, rowYAt(i) - 3, kBandWidth, 2), sep);
        }
    }
    p.fillRect(QRectF(267, 0, 2, height()), sep);
    const QFont nameFont = systemFont(14);
    const QFont numberFont = systemFont(13);
    for (int i = 0; i < count; ++i) {
        const double y = rowYAt(i);
        if (firstSourceOfDevice(engine, i)) {
            drawExpandButton(p, 2, y + 3,
                             engine.isSourceDeviceExpanded(engine.sourceDeviceIndexForEndpoint(i)));
        }
        if (!engine.sourceEndpointIsDevice(i)) {
            drawCenteredText(p, QString::number(engine.sourceChannelForEndpoint(i) + 1),
                             QRectF(kChannelNumberX, y, kCell, kCell), numberFont,
                             matrixcolors::MatrixTextDim());
        }
        // Empty for the second and later channel rows of a device, which show just their number.
        const QString name = leftName(i).shown;
        if (!name.isEmpty()) {
            drawTextAt(p, name, QPointF(kLeftNameX, y + 4), nameFont,
                       matrixcolors::MatrixTextDim());
        }
    }
}

// Works out the text of a row for both the painting and the tooltip, so the two agree on what was
// shortened. A device row has the full 240; the first channel row of a device has 242 - 4 - 22 =
// 216, because the channel number follows it. Other channel rows, rows out of range and a missing
// or restarting engine give empty strings.
MatrixHeaderView::ShownName MatrixHeaderView::leftName(int row) const {
    const auto engine = _engine.lock();
    if (!engine || engine->isRestarting() || row < 0 || row >= engine->sourceEndpointCount()) {
        return {};
    }
    QString whole;
    double room = kLeftNameWidth;
    if (engine->sourceEndpointIsDevice(row)) {
        whole = engine->sourceEndpointNames().value(row);
    } else if (firstSourceOfDevice(*engine, row)) {
        whole = engine->sourceDeviceNameForEndpoint(row);
        room = kChannelNumberX - kNameToNumberGap - kLeftNameX;
    }
    return {FittedText(QFontMetricsF(systemFont(14)), whole, room), whole};
}

QString MatrixHeaderView::toolTipAt(QPointF point) const {
    if (_role != Left || point.x() < kLeftNameX || point.x() >= kLeftNameX + kLeftNameWidth) {
        return {};
    }
    const double y = point.y() + _scrollOffset.y();
    // floor() rather than a plain cast, which would round towards zero: a point just above the
    // first row must give row -1, which leftName() rejects, and not row 0.
    const int row = int(std::floor(y / kPitch));
    if (y - row * kPitch >= kCell) {
        return {}; // between rows
    }
    const ShownName name = leftName(row);
    // A name shown whole needs no tooltip. Where leftName() found nothing both strings are empty,
    // and the result is empty as well.
    return name.shown != name.whole ? name.whole : QString();
}

bool MatrixHeaderView::event(QEvent* event) {
    return AnswerToolTip(*this, *event, [this](QPoint at) { return toolTipAt(at); }) ||
           QWidget::event(event);
}

// ---- Clicks and the wheel -------------------------------------------------------------------

void MatrixHeaderView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        mouseDownAt(event->position());
    }
    // Presses of other buttons are accepted too, so that they do not travel on to the parent
    // widget.
    event->accept();
}

void MatrixHeaderView::mouseDownAt(QPointF point) {
    const auto engine = _engine.lock();
    if (!engine || engine->isRestarting()) {
        return;
    }
    bool changed = false;
    if (_role == Corner) {
        if (containsHalfOpen(masterSourceButtonRect(_headerHeight), point)) {
            engine->setAllSourcesExpanded(!engine->areAllSourcesExpanded());
            changed = true;
        } else if (containsHalfOpen(masterSinkButtonRect(), point)) {
            engine->setAllSinksExpanded(!engine->areAllSinksExpanded());
            changed = true;
        }
    } else if (_role == Top) {
        // Stops at the first hit, so one click toggles one device and the loop does not go on over
        // endpoints that the toggle may have changed.
        for (int j = 0; j < engine->sinkEndpointCount() && !changed; ++j) {
            // The same place where drawTop() puts the button: 3 right of the column's start and 2
            // below the top.
            const double b = kPitch * j - _scrollOffset.x() + 3;
            if (firstSinkOfDevice(*engine, j) && point.y() >= 2 && point.y() < 20 &&
                point.x() >= b && point.x() <= b + kButton) {
                engine->toggleSinkDeviceExpanded(engine->sinkDeviceIndexForEndpoint(j));
                changed = true;
            }
        }
    } else if (_role == Left) {
        for (int i = 0; i < engine->sourceEndpointCount() && !changed; ++i) {
            // Mirrors drawLeft(), with the roles of x and y exchanged.
            const double b = kPitch * i - _scrollOffset.y() + 3;
            if (firstSourceOfDevice(*engine, i) && point.x() >= 2 && point.x() <= 20 &&
                point.y() >= b && point.y() < b + kButton) {
                engine->toggleSourceDeviceExpanded(engine->sourceDeviceIndexForEndpoint(i));
                changed = true;
            }
        }
    }
    // Clicks beside the buttons end here without a repaint or a callback.
    if (changed) {
        update();
        if (_onExpandChanged) {
            _onExpandChanged();
        }
    }
}

void MatrixHeaderView::wheelEvent(QWheelEvent* event) {
    if (scrollWheelBy(wheelDeltaY(event), modifierMaskFromQt(event->modifiers()))) {
        event->accept();
        return;
    }
    // The headers lie over the scroll view, not inside its viewport: an
    // ignored wheel would pass the scroll view by, so hand it to the viewport,
    // which scrolls as under the grid.
    if (QAbstractScrollArea* area = enclosingScrollArea(this)) {
        QCoreApplication::sendEvent(area->viewport(), event);
        event->accept();
    } else {
        event->ignore();
    }
}

// With Shift held, the vertical wheel movement scrolls sideways and the event counts as handled.
// Without it the result is false, and wheelEvent() hands the event to the viewport.
bool MatrixHeaderView::scrollWheelBy(double deltaY, uint64_t modifierFlags) {
    if (!(modifierFlags & kModifierShift)) {
        return false;
    }
    scrollHorizontalByEvent(enclosingScrollArea(this), deltaY);
    return true;
}
