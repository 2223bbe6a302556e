/*
 * Asks the user through dialogs that do not block: a call builds its dialog, opens it and returns,
 * and the answer reaches the completion later. Each dialog is allocated for one call and deletes
 * itself on closing, so nothing is kept between calls. The result lambdas therefore read the
 * dialog while it still exists and pass on plain values. A null window makes the dialog modal for
 * the application instead of for one window.
 */
#include "MainWindowPrompter.h"

#include "AlertBox.h"
#include <QDialogButtonBox>
#include <QDoubleValidator>
#include <QFileDialog>
#include <QGridLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>

#include <vector>

namespace {

class SheetPrompter final : public MainWindowPrompter {
  public:
    void presentAlert(QWidget* window, const SheetRequest& alert,
                      AlertCompletion completion) override {
        QMessageBox* box = MakeAlertBox(window, alert.message, alert.informativeText);
        box->setAttribute(Qt::WA_DeleteOnClose);
        std::vector<QAbstractButton*> buttons;
        for (int i = 0; i < alert.buttons.size(); ++i) {
            // The position in the request decides the role: the first button accepts, the others
            // reject. The buttons vector keeps that order, because the completion reports an index
            // and the box may lay its buttons out differently.
            const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
            buttons.push_back(box->addButton(alert.buttons[i], role));
        }
        if (!buttons.empty()) {
            box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
            // Escape, or closing the box, counts as the last button. A single button is the
            // default as well, so Enter and Escape then both report index 0.
            box->setEscapeButton(buttons.back());
        }
        QPointer<QLineEdit> field;
        if (alert.hasField) {
            field = new QLineEdit(alert.fieldText, box);
            field->setFixedSize(alert.fieldSize);
            if (alert.decimalField) {
                auto* validator = new QDoubleValidator(field);
                validator->setDecimals(1);
                validator->setNotation(QDoubleValidator::StandardNotation);
                validator->setLocale(QLocale::c());
                field->setValidator(validator);
            }
            PlaceAccessoryAboveButtons(*box, *field);
        }
        QObject::connect(box, &QMessageBox::finished, box, [box, buttons, field, completion](int) {
            int index = int(buttons.size()); // closed: no button
            for (size_t i = 0; i < buttons.size(); ++i) {
                if (box->clickedButton() == buttons[i]) {
                    index = int(i);
                }
            }
            if (completion) {
                completion(index, field ? field->text() : QString());
            }
        });
        box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        box->open();
        if (field) {
            field->setFocus();
            field->selectAll();
        }
    }

    void presentSavePanel(QWidget* window, const QString& directory, const QString& fileName,
                          SavePanelCompletion completion) override {
        auto* dialog = new QFileDialog(window);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setDirectory(directory);
        dialog->selectFile(fileName);
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
            std::optional<QString> path;
            // After a cancel the path stays empty; the completion still runs and can tell that
            // from a chosen file.
            if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty()) {
                path = dialog->selectedFiles().front();
            }
            if (completion) {
                completion(path);
            }
        });
        dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->open();
    }
};

} // namespace

std::shared_ptr<MainWindowPrompter> MakeSheetPrompter() {
    return std::make_shared<SheetPrompter>();
}
