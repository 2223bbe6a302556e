#include "MainBackgroundView.h"

#include "Appearance.h"

#include <QPainter>

MainBackgroundView::MainBackgroundView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_OpaquePaintEvent);
}

double MainBackgroundView::backgroundWhiteLevel() {
    return PanelDarkAppearance() ? 0.14 : 0.80;
}

void MainBackgroundView::paintEvent(QPaintEvent*) {
    // The whole bounds, not only the dirty region: the grey is opaque and
    // every child draws over it.
    QPainter painter(this);
    QColor grey;
    grey.setRgbF(float(backgroundWhiteLevel()), float(backgroundWhiteLevel()),
                 float(backgroundWhiteLevel()), 1.0f);
    painter.fillRect(rect(), grey);
}

void MainBackgroundView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (onLayout) {
        onLayout();
    }
}

void MainBackgroundView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (onShow) {
        onShow();
    }
}
