/*
 * Shows the saved presets in a list and runs the load, rename, delete, copy and open-folder
 * actions for them. An action takes the selected name and, apart from opening the folder, asks
 * through a window-modal sheet and continues in a callback once the sheet closes. Changes go to
 * the preset store first; on success the list is reloaded and the owner is told. Because the view
 * can be destroyed while a sheet is open, the callbacks hold a guarded pointer to it and check it
 * before use. A counter of open sheets tells the owner when a whole chain has ended.
 */
#include "PresetManagerController.h"

#include "AlertBox.h"
#include "Localizer.h"
#include "NotificationCenter.h"
#include "PresetStore.h"
#include "StringFormat.h"

#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QFileInfo>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

constexpr int kButtonY = 14;
constexpr int kButtonHeight = 28;
// The narrowest button is 74 wide, so at this pitch neighbours stand 8 apart. kButtonGap takes
// effect when a wider title closes that space.
constexpr double kButtonPitch = 82;
constexpr int kButtonGap = 6;
constexpr int kMargin = 12;

// Qt's y of a frame given from the bottom of the 340-point root view.
int fromBottom(double y, double height) {
    return int(PresetManagerController::kHeight - y - height);
}

// A name prompt: message, informative text, a 240 x 24 field and the buttons
// right-aligned with the first as the default.
void showPromptSheet(QWidget* parent, const PresetAlert& alert,
                     std::function<void(int, const QString&)> done) {
    auto* dialog = new QDialog(parent);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    auto* layout = new QVBoxLayout(dialog);
    auto* message = new QLabel(alert.message, dialog);
    // Messages can contain preset names, and plain text keeps characters such as < from being read
    // as markup.
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    layout->addWidget(message);
    if (!alert.informativeText.isEmpty()) {
        auto* info = new QLabel(alert.informativeText, dialog);
        info->setTextFormat(Qt::PlainText);
        layout->addWidget(info);
    }
    auto* field = new QLineEdit(alert.fieldText, dialog);
    field->setFixedSize(240, 24);
    layout->addWidget(field);
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    // Shared between the button handlers and the finished handler, which both outlive this
    // function. It starts at 1, the cancel button, if there are several buttons, and at 0 if there
    // is just one.
    auto response = std::make_shared<int>(int(alert.buttons.size()) > 1 ? 1 : 0);
    // Added from last to first, so that index 0 ends up at the far right while the response still
    // carries the index from alert.buttons.
    for (int i = int(alert.buttons.size()) - 1; i >= 0; --i) {
        auto* button = new QPushButton(alert.buttons[i], dialog);
        if (i == 0) {
            button->setDefault(true);
        }
        QObject::connect(button, &QPushButton::clicked, dialog, [dialog, response, i] {
            *response = i;
            dialog->done(i == 0 ? QDialog::Accepted : QDialog::Rejected);
        });
        row->addWidget(button);
    }
    layout->addLayout(row);
    // Escape or closing the sheet leaves the response at the cancel button.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [field, response, done = std::move(done)](int) {
                         if (done) {
                             done(*response, field->text());
                         }
                     });
    // open() returns at once, so the answer arrives through done and code after the call must not
    // rely on it.
    dialog->open();
}

void showAlertSheet(QWidget* parent, const PresetAlert& alert,
                    std::function<void(int, const QString&)> done) {
    QMessageBox* box = MakeAlertBox(parent, alert.message, alert.informativeText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(alert.style == PresetAlert::Style::Warning ? QMessageBox::Warning
                                                            : QMessageBox::Information);
    std::vector<QAbstractButton*> buttons;
    for (int i = 0; i < int(alert.buttons.size()); ++i) {
        buttons.push_back(box->addButton(alert.buttons[i], i == 0 ? QMessageBox::AcceptRole
                                                                  : QMessageBox::RejectRole));
    }
    if (!buttons.empty()) {
        box->setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    }
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, done = std::move(done)](int) {
        const auto it = std::find(buttons.begin(), buttons.end(), box->clickedButton());
        // A box closed without one of these buttons reports the number of buttons, for example 2
        // for a pair. Callers treat 0 as agreement and everything else as a refusal.
        const int index = it == buttons.end() ? int(buttons.size()) : int(it - buttons.begin());
        if (done) {
            done(index, QString());
        }
    });
    box->open();
}

} // namespace

PresetManagerController::PresetManagerController(QWidget* parent) : QWidget(parent) {
    setFixedSize(kWidth, kHeight); // loadView
    viewDidLoad();
}

PresetManagerController::~PresetManagerController() {
    // The observer's callback captures this, so it has to be removed before the object is gone.
    NotificationCenter::defaultCenter().removeObserver(_presetsObserver);
}

// Builds the controls once, from the constructor. The table must exist before fitButtons resizes
// it, and the order of the addButton calls is the left-to-right order fitButtons relies on. The
// list stays empty until reload runs.
void PresetManagerController::viewDidLoad() {
    _table = new QTableWidget(this);
    _table->setGeometry(12, fromBottom(52, 276), 416, 276);
    _table->setColumnCount(1);
    _table->setHorizontalHeaderItem(0, new QTableWidgetItem(QStringLiteral("name")));
    _table->horizontalHeader()->setVisible(false);
    _table->verticalHeader()->setVisible(false);
    _table->setColumnWidth(0, 396);
    _table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Names are not edited in the cells; a rename goes through the prompt, where the new name is
    // checked. A double click is free to mean "load".
    _table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    connect(_table, &QTableWidget::cellDoubleClicked, this, [this](int, int) { loadClicked(); });

    addButton(loc("preset.load"), &PresetManagerController::loadClicked, 12);
    addButton(loc("preset.rename"), &PresetManagerController::renameClicked, 12 + kButtonPitch);
    addButton(loc("common.delete"), &PresetManagerController::deleteClicked, 12 + 2 * kButtonPitch);
    addButton(loc("preset.copy"), &PresetManagerController::copyClicked, 12 + 3 * kButtonPitch);
    addButton(loc("preset.openFolder"), &PresetManagerController::openFolderClicked,
              12 + 4 * kButtonPitch);
    fitButtons();

    _presetsObserver = NotificationCenter::defaultCenter().addObserver(
        ZorvanePresetsChangedNotification, this, [this](const Notification&) { presetsChanged(); });
}

// Buttons keep their places 82 apart while their titles fit; a wider title
// moves the buttons after it to the right, and the view grows to keep them
// (and the list above) inside it with the same margin.
void PresetManagerController::fitButtons() {
    int right = 0;
    for (QPushButton* button : _buttons) {
        QRect frame = button->geometry();
        if (right > 0) {
            // A button moves right if needed but not left. A first button 100 wide ends at 12 +
            // 100 = 112, so the second goes from 94 to 118; at 74 wide it ends at 86 and the
            // second stays at 94.
            frame.moveLeft(std::max(frame.left(), right + kButtonGap));
        }
        button->setGeometry(frame);
        // QRect::right() is left + width - 1, so 1 is added to get the first free x.
        right = frame.right() + 1;
    }
    const int width = std::max(kWidth, right + kMargin);
    setFixedSize(width, kHeight);
    _table->setGeometry(kMargin, fromBottom(52, 276), width - 2 * kMargin, 276);
    // The column stays 20 narrower than the list, the same difference as 396 to 416 in
    // viewDidLoad.
    _table->setColumnWidth(0, width - 2 * kMargin - 20);
}

QPushButton* PresetManagerController::addButton(const QString& title,
                                                void (PresetManagerController::*action)(),
                                                double x) {
    QFont font = QApplication::font();
    font.setPixelSize(13);
    // The title's width is rounded up and given 28 points of padding, with 74 as the minimum. A
    // title 60.3 wide gives 61 + 28 = 89, and one 40 wide gives 68, which is raised to 74.
    const double width =
        std::max(74.0, std::ceil(QFontMetricsF(font).horizontalAdvance(title)) + 28);
    auto* button = new QPushButton(title, this);
    button->setFont(font); // the font the width was measured in
    button->setGeometry(int(x), fromBottom(kButtonY, kButtonHeight), int(width), kButtonHeight);
    connect(button, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
    _buttons.push_back(button);
    return button;
}

// ---- List ------------------------------------------------------------------------

void PresetManagerController::reload() {
    // The names are replaced before the rows are written, because objectValue reads them from
    // _names. The selection sticks to the row number, so after a reload it may stand on a
    // different name.
    _names = PresetStore::presetNames();
    _table->setRowCount(int(_names.size()));
    // Items are updated in place so that the selected row stays selected.
    for (int row = 0; row < _names.size(); ++row) {
        if (QTableWidgetItem* item = _table->item(row, 0)) {
            item->setText(objectValue(row));
        } else {
            _table->setItem(row, 0, new QTableWidgetItem(objectValue(row)));
        }
    }
}

int PresetManagerController::selectedIndex() const {
    const QModelIndexList rows = _table->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}

// Returns a copy of the name, which the flows keep while their sheet is open. A later reload can
// then reorder the list without changing which preset they act on. No selection, or a row beyond
// the names, gives no value.
std::optional<QString> PresetManagerController::selectedName() const {
    const int row = selectedIndex();
    if (row < 0 || row >= _names.size()) {
        return std::nullopt;
    }
    return _names[row];
}

QString PresetManagerController::objectValue(int row) const {
    return (row >= 0 && row < _names.size()) ? _names[row] : QString();
}

// ---- Alerts ----------------------------------------------------------------------

void PresetManagerController::presentAlert(const PresetAlert& alert,
                                           std::function<void(int, const QString&)> action) {
    // Counted before the sheet opens and taken back in done, so a presenter has to call done
    // exactly once per alert. Otherwise _onSheetsEnded comes too early or not at all.
    ++_openSheets;
    QPointer<PresetManagerController> self(this);
    auto done = [self, action = std::move(action)](int response, const QString& text) {
        if (action) {
            // Runs before the count goes down, so a follow-up sheet keeps it above zero. A rename
            // to a taken name goes 1, 2 with the "exists" sheet, back to 1, then 0 when that
            // closes, and _onSheetsEnded is called once. The action may also destroy the
            // controller, so self is tested after it.
            action(response, text); // may open the flow's next sheet
        }
        if (self && --self->_openSheets == 0 && self->_onSheetsEnded) {
            self->_onSheetsEnded();
        }
    };
    if (_alertPresenter) {
        _alertPresenter(this, alert, std::move(done));
    } else if (alert.hasTextField) {
        showPromptSheet(window(), alert, std::move(done));
    } else {
        showAlertSheet(window(), alert, std::move(done));
    }
}

void PresetManagerController::showNameExists(const QString& name) {
    PresetAlert alert;
    alert.message = StringWithFormat(loc("preset.nameExists"), name);
    alert.buttons = {loc("common.ok")};
    presentAlert(alert, {});
}

// Calls completion once per answered prompt, with the trimmed name or with no value for a cancel
// or an unacceptable name. It is called without a check, so it must not be empty.
void PresetManagerController::promptForName(
    const QString& title, const QString& initial,
    std::function<void(std::optional<QString>)> completion) {
    PresetAlert alert;
    alert.message = title;
    alert.informativeText = loc("preset.name");
    alert.buttons = {loc("common.ok"), loc("common.cancel")};
    alert.hasTextField = true;
    alert.fieldText = initial;
    presentAlert(alert, [completion = std::move(completion)](int response, const QString& text) {
        if (response != 0) {
            completion(std::nullopt);
            return;
        }
        const QString name = text.trimmed();
        // Rejected names end the flow without a word.
        if (!PresetStore::isAcceptablePresetName(name)) {
            completion(std::nullopt);
            return;
        }
        completion(name);
    });
}

// ---- Flows ------------------------------------------------------------------------

void PresetManagerController::loadClicked() {
    const auto name = selectedName();
    if (!name || !_onLoadPreset) {
        return;
    }
    PresetAlert alert;
    alert.message = StringWithFormat(loc("preset.loadConfirm"), *name);
    alert.buttons = {loc("preset.load"), loc("common.cancel")};
    QPointer<PresetManagerController> self(this);
    presentAlert(alert, [self, name = *name](int response, const QString&) {
        // The callback is tested again because it may have been cleared while the sheet was open.
        if (self && response == 0 && self->_onLoadPreset) {
            self->_onLoadPreset(name);
        }
    });
}

void PresetManagerController::renameClicked() {
    const auto name = selectedName();
    if (!name) {
        return;
    }
    QPointer<PresetManagerController> self(this);
    promptForName(loc("preset.renameTitle"), *name,
                  [self, oldName = *name](std::optional<QString> newName) {
                      // An unchanged name ends the flow quietly. It has to be caught before the
                      // next check, which would report the preset's own name as taken.
                      if (!self || !newName || *newName == oldName) {
                          return;
                      }
                      if (PresetStore::presetExistsNamed(*newName)) {
                          self->showNameExists(*newName);
                          return;
                      }
                      // The list is reloaded and the owner informed if the store reports success;
                      // a failed rename leaves both untouched.
                      if (PresetStore::renamePresetNamed(oldName, *newName)) {
                          self->notifyChanged();
                      }
                  });
}

void PresetManagerController::deleteClicked() {
    const auto name = selectedName();
    if (!name) {
        return;
    }
    PresetAlert alert;
    alert.message = StringWithFormat(loc("preset.deleteConfirm"), *name);
    alert.informativeText = loc("preset.deleteWarning");
    alert.buttons = {loc("common.delete"), loc("common.cancel")};
    QPointer<PresetManagerController> self(this);
    presentAlert(alert, [self, name = *name](int response, const QString&) {
        // The deletion is itself part of the condition and must stay last, so that it runs only
        // after the delete button was chosen and while the view still exists.
        if (self && response == 0 && PresetStore::deletePresetNamed(name)) {
            self->notifyChanged();
        }
    });
}

void PresetManagerController::copyClicked() {
    const auto name = selectedName();
    if (!name) {
        return;
    }
    QPointer<PresetManagerController> self(this);
    // The prompt starts with the source name plus a localized suffix, which the user can edit.
    // Typing the source's own name needs no separate comparison, as it runs into the check for an
    // existing preset.
    promptForName(loc("preset.copyTitle"), *name + loc("preset.copySuffix"),
                  [self, source = *name](std::optional<QString> copyName) {
                      if (!self || !copyName) {
                          return;
                      }
                      if (PresetStore::presetExistsNamed(*copyName)) {
                          self->showNameExists(*copyName);
                          return;
                      }
                      if (PresetStore::copyPresetNamed(source, *copyName)) {
                          self->notifyChanged();
                      }
                  });
}

void PresetManagerController::openFolderClicked() {
    // fromLocalFile builds a proper file URL from a plain path, including paths with spaces or
    // other characters that a URL must escape.
    const QUrl url = QUrl::fromLocalFile(PresetStore::presetsDirectory());
    if (_urlOpener) {
        _urlOpener(url);
    } else {
        QDesktopServices::openUrl(url);
    }
}

// Reloads first, so the owner's callback finds the list already matching the store.
void PresetManagerController::notifyChanged() {
    reload();
    if (_onPresetsChanged) {
        _onPresetsChanged();
    }
}
