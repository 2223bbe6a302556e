#include "MatrixHeaderViews.h"

#include "EngineController.h"
#include "MatrixView.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QWheelEvent>

QRectF masterSourceButtonRect(double headerHeight) {
    return {2, headerHeight - 22, 18, 18};
}
QRectF masterSinkButtonRect() {
    return {248, 2, 18, 18};
}

MatrixHeaderView::MatrixHeaderView(QWidget* parent) : QWidget(parent) {}
MatrixHeaderView::~MatrixHeaderView() = default;
void MatrixHeaderView::setRole(int64_t role) {
    _role = role;
}
void MatrixHeaderView::setScrollOffset(QPointF offset) {
    _scrollOffset = offset;
}
void MatrixHeaderView::setHeaderHeightValue(double height) {
    _headerHeight = height;
}
void MatrixHeaderView::mouseDownAt(QPointF) {}
bool MatrixHeaderView::scrollWheelBy(double, uint64_t) {
    return false;
}
void MatrixHeaderView::paintEvent(QPaintEvent*) {}
void MatrixHeaderView::mousePressEvent(QMouseEvent*) {}
void MatrixHeaderView::wheelEvent(QWheelEvent*) {}
void MatrixHeaderView::drawCorner(QPainter&, EngineController*) {}
void MatrixHeaderView::drawTop(QPainter&, EngineController&) {}
void MatrixHeaderView::drawLeft(QPainter&, EngineController&) {}
