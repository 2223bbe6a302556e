#include "AlertBox.h"

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>

#include <algorithm>

namespace {

// Room the window manager takes in a title bar beside the title (the
// window's icon and its buttons), and what the box puts left of its message
// (the icon and the margins).
constexpr int kTitleBarReserve = 120;
constexpr int kBesideMessage = 80;

// The box is at least as wide as its title bar needs for the whole title
// (the application's name when the box has none), so that the window manager
// does not cut it. The box sizes itself from its message label's minimum
// width, which survives the box's own relayouts.
void keepTitleWhole(QMessageBox& box) {
    auto* message = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    if (!message) {
        return;
    }
    const QString title =
        box.windowTitle().isEmpty() ? QGuiApplication::applicationDisplayName() : box.windowTitle();
    QFont font = box.font();
    font.setBold(true); // title bars commonly write bold
    const int width = QFontMetrics(font).horizontalAdvance(title) + kTitleBarReserve;
    message->setMinimumWidth(std::max(0, width - kBesideMessage));
}

} // namespace

QMessageBox* MakeAlertBox(QWidget* parent, const QString& message, const QString& informativeText) {
    auto* box = new QMessageBox(parent);
    box->setTextFormat(Qt::PlainText);
    box->setText(message);
    box->setInformativeText(informativeText);
    // The box applies its text format to the message only; the informative
    // line would otherwise be guessed to be rich text.
    for (QLabel* label : box->findChildren<QLabel*>()) {
        label->setTextFormat(Qt::PlainText);
    }
    keepTitleWhole(*box);
    return box;
}

void PlaceAccessoryAboveButtons(QMessageBox& box, QWidget& accessory) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    auto* buttonRow = box.findChild<QDialogButtonBox*>();
    const int at = grid && buttonRow ? grid->indexOf(buttonRow) : -1;
    if (at < 0) {
        if (grid) {
            grid->addWidget(&accessory, grid->rowCount(), 1);
        }
        return;
    }
    // The box keeps its buttons on the last row of its grid: they move down one.
    int row = 0, column = 0, rowSpan = 0, columnSpan = 0;
    grid->getItemPosition(at, &row, &column, &rowSpan, &columnSpan);
    grid->removeWidget(buttonRow);
    grid->addWidget(&accessory, row, 1, 1, 1, Qt::AlignLeft);
    grid->addWidget(buttonRow, row + 1, column, rowSpan, columnSpan);
}
