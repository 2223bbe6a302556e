#pragma once
// The scroll view of a window's content: frameless, and as large as the view
// whatever size the window gives it.

#include <QFrame>
#include <QScrollArea>
#include <QVBoxLayout>

inline QScrollArea* AddFillingScrollArea(QWidget* view) {
    auto* scroll = new QScrollArea(view);
    scroll->setGeometry(view->rect());
    auto* fill = new QVBoxLayout(view);
    fill->setContentsMargins(0, 0, 0, 0);
    fill->addWidget(scroll);
    scroll->setFrameShape(QFrame::NoFrame);
    return scroll;
}
