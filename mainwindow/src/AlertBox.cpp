#include "AlertBox.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>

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
