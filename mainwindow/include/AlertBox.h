#pragma once
// The message boxes of every sheet and alert. Their texts often carry
// outside text (preset, device and folder names), so every label of the box
// shows its text as it stands: nothing is ever taken for markup.

#include <QMessageBox>
#include <QString>

class QWidget;

// A new box (owned by `parent` when there is one) with the message and the
// informative line as plain text.
QMessageBox* MakeAlertBox(QWidget* parent, const QString& message, const QString& informativeText);

// Puts an accessory (a text field) where an alert keeps it: below the texts,
// above the buttons.
void PlaceAccessoryAboveButtons(QMessageBox& box, QWidget& accessory);
