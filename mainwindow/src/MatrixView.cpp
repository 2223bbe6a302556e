#include "MatrixView.h"

#include "EngineController.h"

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QTimer>
#include <QWheelEvent>

uint64_t modifierMaskFromQt(Qt::KeyboardModifiers modifiers) {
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

QAbstractScrollArea* enclosingScrollArea(const QWidget*) {
    return nullptr;
}
void scrollHorizontalByEvent(QAbstractScrollArea*, double) {}
double wheelDeltaY(const QWheelEvent*) {
    return 0;
}
float GainToDisplayDB(float) {
    return 0;
}
std::optional<float> GainFromPromptText(const QString&) {
    return std::nullopt;
}

MatrixView::MatrixView(QWidget* parent) : QWidget(parent) {}
MatrixView::~MatrixView() = default;
void MatrixView::setEngine(const std::shared_ptr<EngineController>& engine) {
    _engine = engine;
}
double MatrixView::computeHeaderHeight() const {
    return 50;
}
void MatrixView::updateContentSize() {}
void MatrixView::invalidateCache() {}
void MatrixView::flashTick() {}
QRectF MatrixView::visibleRect() const {
    return rect();
}
bool MatrixView::cellAtPoint(QPointF, int64_t*, int64_t*) const {
    return false;
}
bool MatrixView::gridCellAtPoint(QPointF, int64_t*, int64_t*) const {
    return false;
}
void MatrixView::mouseDownAt(QPointF, uint64_t) {}
void MatrixView::mouseDraggedTo(QPointF) {}
void MatrixView::mouseUpAt(QPointF) {}
void MatrixView::mouseMovedTo(QPointF) {}
void MatrixView::mouseExitedView() {}
void MatrixView::rightMouseDownAt(QPointF, uint64_t) {}
void MatrixView::rightMouseDraggedTo(QPointF) {}
void MatrixView::rightMouseUpAt(QPointF) {}
bool MatrixView::scrollWheelBy(double, uint64_t) {
    return false;
}
void MatrixView::autoScrollTick() {}
bool MatrixView::maxGainInRange(int64_t, int64_t, int64_t, float*) const {
    return false;
}
void MatrixView::optionToggleGainForRange(int64_t, int64_t, int64_t) {}
void MatrixView::promptGainForRange(int64_t, int64_t, int64_t, float) {}
void MatrixView::paintEvent(QPaintEvent*) {}
void MatrixView::mousePressEvent(QMouseEvent*) {}
void MatrixView::mouseMoveEvent(QMouseEvent*) {}
void MatrixView::mouseReleaseEvent(QMouseEvent*) {}
void MatrixView::leaveEvent(QEvent*) {}
void MatrixView::wheelEvent(QWheelEvent*) {}
