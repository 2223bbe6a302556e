/*
 * Shows alerts, save dialogs and web links through a set of functions that callers can replace.
 * One shared ShellPresenters object holds them; it is filled with the Qt versions on first use,
 * and resetShellPresenters puts those back. Alerts come in a blocking form, which returns the
 * answer, and a sheet form, which returns at once and reports through a completion. An answer is
 * the index of the clicked button in the alert's list, or -1.
 */
#include "ShellPresenters.h"

#include "AlertBox.h"
#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include <memory>
#include <vector>

namespace {

// A message box with the alert's texts and buttons, in the order given.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, const ShellAlert& alert,
                                            std::vector<QAbstractButton*>& buttons) {
    std::unique_ptr<QMessageBox> box(MakeAlertBox(parent, alert.message, alert.informativeText));
    box->setIcon(alert.style == ShellAlert::Style::Informational ? QMessageBox::Information
                                                                 : QMessageBox::Warning);
    for (const QString& title : alert.buttons) {
        buttons.push_back(box->addButton(title, QMessageBox::ActionRole));
    }
    if (!buttons.empty()) {
        // The cast holds because addButton with a title and a role creates a QPushButton.
        box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    }
    return box;
}

// Buttons are matched by pointer, so the order in the alert's list counts, not the place on
// screen: with two buttons, a click on the second gives 1. A click on some other button, or none,
// gives -1.
AlertResponse responseOf(const QMessageBox& box, const std::vector<QAbstractButton*>& buttons) {
    for (size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) {
            return static_cast<AlertResponse>(i);
        }
    }
    return -1;
}

AlertResponse runModalMessageBox(const ShellAlert& alert) {
    std::vector<QAbstractButton*> buttons;
    const std::unique_ptr<QMessageBox> box = makeMessageBox(nullptr, alert, buttons);
    // Blocks in a nested event loop; the box must outlive it so that responseOf can still read the
    // clicked button.
    box->exec();
    return responseOf(*box, buttons);
}

void beginMessageBoxSheet(QWidget* window, const ShellAlert& alert,
                          std::function<void(AlertResponse)> completion) {
    // Shared with the lambda below, because this function returns while the box is still open.
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    // Qt takes over ownership here: WA_DeleteOnClose destroys the box once it has closed.
    QMessageBox* box = makeMessageBox(window, alert, *buttons).release();
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(box, &QMessageBox::finished, box,
                     [box, buttons, completion = std::move(completion)](int) {
                         completion(responseOf(*box, *buttons));
                     });
    box->open();
}

void beginFileDialogSheet(QWidget* window, const QString& folder, const QString& fileName,
                          std::function<void(const QString&)> completion) {
    auto* dialog = new QFileDialog(window);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    if (!folder.isEmpty()) {
        dialog->setDirectory(folder);
    }
    dialog->selectFile(fileName);
    dialog->setWindowModality(window != nullptr ? Qt::WindowModal : Qt::ApplicationModal);
    QObject::connect(dialog, &QFileDialog::finished, dialog,
                     [dialog, completion = std::move(completion)](int result) {
                         const QStringList files = dialog->selectedFiles();
                         // Completion runs after a cancel too, and then gets an empty path.
                         completion(result == QDialog::Accepted && !files.isEmpty() ? files.front()
                                                                                    : QString());
                     });
    dialog->open();
}

ShellPresenters defaultPresenters() {
    ShellPresenters presenters;
    presenters.runModalAlert = runModalMessageBox;
    presenters.beginAlertSheet = beginMessageBoxSheet;
    presenters.beginSavePanel = beginFileDialogSheet;
    presenters.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
    return presenters;
}

} // namespace

ShellPresenters& shellPresenters() {
    static ShellPresenters presenters = defaultPresenters();
    return presenters;
}

void resetShellPresenters() {
    // Assigns into the same object, so references obtained earlier stay valid and see the
    // defaults.
    shellPresenters() = defaultPresenters();
}
