#pragma once
// Widget tests: one QApplication on the offscreen platform over the private
// folders of the Qt tests, and a way to look at what a widget drew.

#include <QApplication>
#include <QImage>

class QWidget;

// The process's widget application, created on first use.
QApplication& widgetTestApplication();

// What `widget` draws at its current size; saved as a PNG under
// $KP_TEST_PICTURES/<name>.png when that variable names a folder.
QImage renderWidget(QWidget& widget, const QString& name = {});
