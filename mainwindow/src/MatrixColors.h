#pragma once
// Colours of the routing matrix and its header views. The themed ones are
// grey levels chosen anew at every use by the dark-appearance test; the
// system red, green and blue follow the appearance as the platform's do.

#include "Appearance.h"

#include <QColor>

namespace matrixcolors {

inline QColor themedGrey(double dark, double light) {
    const auto level = float(MatrixDarkAppearance() ? dark : light);
    return QColor::fromRgbF(level, level, level, 1.0f);
}

inline QColor MatrixBG() {
    return themedGrey(0.13, 0.94);
}
inline QColor MatrixSep() {
    return themedGrey(0.50, 0.62);
}
inline QColor MatrixCellIdle() {
    return themedGrey(0.16, 0.88);
}
inline QColor MatrixCellHover() {
    return themedGrey(0.24, 0.78);
}
inline QColor MatrixCellStroke() {
    return themedGrey(0.40, 0.66);
}
inline QColor MatrixCornerBG() {
    return themedGrey(0.20, 0.88);
}
inline QColor MatrixText() {
    return themedGrey(0.92, 0.16);
}
inline QColor MatrixTextDim() {
    return themedGrey(0.85, 0.32);
}
inline QColor MatrixBtnFill() {
    return themedGrey(0.25, 0.84);
}
inline QColor MatrixBtnStroke() {
    return themedGrey(0.55, 0.45);
}

inline QColor SystemRed() {
    return MatrixDarkAppearance() ? QColor(255, 69, 58) : QColor(255, 59, 48);
}
inline QColor SystemGreen() {
    return MatrixDarkAppearance() ? QColor(48, 209, 88) : QColor(52, 199, 89);
}
inline QColor SystemBlue() {
    return MatrixDarkAppearance() ? QColor(10, 132, 255) : QColor(0, 122, 255);
}
// Soloed routes and the range and mute selections.
inline QColor SoloGold() {
    return QColor::fromRgbF(1.0f, 0.84f, 0.0f, 1.0f);
}
inline QColor SelectionFrame() {
    return QColor::fromRgbF(0.7f, 0.5f, 0.0f, 1.0f);
}

} // namespace matrixcolors
