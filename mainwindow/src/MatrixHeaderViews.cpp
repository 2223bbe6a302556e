#include "MatrixHeaderViews.h"

#include "EngineController.h"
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

QFont systemFont(int pixelSize, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setBold(bold);
    return font;
}

// Left and top edges belong to the rectangle, right and bottom ones do not.
bool containsHalfOpen(const QRectF& rect, QPointF point) {
    return point.x() >= rect.left() && point.x() < rect.left() + rect.width() &&
           point.y() >= rect.top() && point.y() < rect.top() + rect.height();
}

// Draws `text` with its top left at `topLeft`.
void drawTextAt(QPainter& p, const QString& text, QPointF topLeft, const QFont& font,
                const QColor& color) {
    p.setFont(font);
    p.setPen(color);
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
    p.save();
    p.translate(x, y);
    p.rotate(90);
    drawTextAt(p, text, QPointF(0, 0), font, color);
    p.restore();
}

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

bool firstSinkOfDevice(const EngineController& engine, int i) {
    return i == 0 ||
           engine.sinkDeviceIndexForEndpoint(i) != engine.sinkDeviceIndexForEndpoint(i - 1);
}

bool firstSourceOfDevice(const EngineController& engine, int i) {
    return i == 0 ||
           engine.sourceDeviceIndexForEndpoint(i) != engine.sourceDeviceIndexForEndpoint(i - 1);
}

} // namespace

QRectF masterSourceButtonRect(double headerHeight) {
    return {2, headerHeight - 22, kButton, kButton};
}

QRectF masterSinkButtonRect() {
    return {248, 2, kButton, kButton};
}

MatrixHeaderView::MatrixHeaderView(QWidget* parent) : QWidget(parent) {}

MatrixHeaderView::~MatrixHeaderView() = default;

void MatrixHeaderView::setRole(int64_t role) {
    _role = role;
    update();
}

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
    const QRectF sources = masterSourceButtonRect(_headerHeight);
    drawMasterButton(p, loc(QStringLiteral("main.inputDevices")),
                     engine && engine->areAllSourcesExpanded(), sources.x(), sources.y());
    const QRectF sinks = masterSinkButtonRect();
    drawExpandButton(p, sinks.x(), sinks.y(), engine && engine->areAllSinksExpanded());
    drawRotatedText(p, loc(QStringLiteral("main.outputDevices")), 264, 24, systemFont(13, true),
                    matrixcolors::MatrixText());
    p.fillRect(QRectF(267, 0, 2, _headerHeight), matrixcolors::MatrixSep());
    p.fillRect(QRectF(0, _headerHeight - 3, kBandWidth, 2), matrixcolors::MatrixSep());
}

void MatrixHeaderView::drawTop(QPainter& p, EngineController& engine) {
    const int count = engine.sinkEndpointCount();
    const QColor sep = matrixcolors::MatrixSep();
    auto columnX = [&](int i) { return kPitch * i - _scrollOffset.x(); };
    for (int i = 1; i <= count; ++i) {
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
    const QFontMetricsF nameMetrics(nameFont);
    const QStringList names = engine.sourceEndpointNames();
    auto drawName = [&](const QString& name, double y) {
        drawTextAt(p, nameMetrics.elidedText(name, Qt::ElideRight, 240), QPointF(22, y + 4),
                   nameFont, matrixcolors::MatrixTextDim());
    };
    for (int i = 0; i < count; ++i) {
        const double y = rowYAt(i);
        const bool first = firstSourceOfDevice(engine, i);
        if (first) {
            drawExpandButton(p, 2, y + 3,
                             engine.isSourceDeviceExpanded(engine.sourceDeviceIndexForEndpoint(i)));
        }
        if (engine.sourceEndpointIsDevice(i)) {
            drawName(i < names.size() ? names.at(i) : QString(), y);
        } else {
            drawCenteredText(p, QString::number(engine.sourceChannelForEndpoint(i) + 1),
                             QRectF(242, y, kCell, kCell), numberFont,
                             matrixcolors::MatrixTextDim());
            if (first) {
                drawName(engine.sourceDeviceNameForEndpoint(i), y);
            }
        }
    }
}

// ---- Clicks and the wheel -------------------------------------------------------------------

void MatrixHeaderView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        mouseDownAt(event->position());
    }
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
        for (int j = 0; j < engine->sinkEndpointCount() && !changed; ++j) {
            const double b = kPitch * j - _scrollOffset.x() + 3;
            if (firstSinkOfDevice(*engine, j) && point.y() >= 2 && point.y() < 20 &&
                point.x() >= b && point.x() <= b + kButton) {
                engine->toggleSinkDeviceExpanded(engine->sinkDeviceIndexForEndpoint(j));
                changed = true;
            }
        }
    } else if (_role == Left) {
        for (int i = 0; i < engine->sourceEndpointCount() && !changed; ++i) {
            const double b = kPitch * i - _scrollOffset.y() + 3;
            if (firstSourceOfDevice(*engine, i) && point.x() >= 2 && point.x() <= 20 &&
                point.y() >= b && point.y() < b + kButton) {
                engine->toggleSourceDeviceExpanded(engine->sourceDeviceIndexForEndpoint(i));
                changed = true;
            }
        }
    }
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

bool MatrixHeaderView::scrollWheelBy(double deltaY, uint64_t modifierFlags) {
    if (!(modifierFlags & kModifierShift)) {
        return false;
    }
    scrollHorizontalByEvent(enclosingScrollArea(this), deltaY);
    return true;
}
