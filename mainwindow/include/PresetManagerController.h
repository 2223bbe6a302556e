#pragma once
// The preset manager: the list of stored presets with the buttons Load,
// Rename, Delete, Duplicate and Open Folder. It works on the preset files
// through PresetStore and reports to its creator through two callbacks; it
// never touches the engine. The view controller and its 440 x 340 root view
// are one widget: the creator puts it in (or shows it as) a window, calls
// reload() before every showing and replaces it on a language change.
//
// Every alert and prompt goes through the alert presenter (window-modal
// sheets by default), so that a caller can answer them without a modal loop.
//
// Main thread only.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QTableWidget;
class QPushButton;

// One alert or prompt of the preset manager.
struct PresetAlert {
    enum class Style { Warning, Informational };
    Style style = Style::Warning;
    QString message;
    QString informativeText;
    QStringList buttons; // the first is the default one
    // A prompt's text field (240 x 24) and its initial text.
    bool hasTextField = false;
    QString fieldText;
};

class PresetManagerController : public QWidget {
  public:
    static constexpr int kWidth = 440;
    static constexpr int kHeight = 340;

    // Shows the alert as a sheet on `parent`'s window; calls `done` with the
    // index of the button that ended it (0 = first) and the text field's
    // text. `done` may be empty (no completion wanted).
    using AlertPresenter =
        std::function<void(QWidget* parent, const PresetAlert& alert,
                           std::function<void(int response, const QString& fieldText)> done)>;
    // Opens a folder in the file manager.
    using UrlOpener = std::function<void(const QUrl& url)>;

    // loadView + viewDidLoad: builds the layout; the list stays empty until
    // reload().
    explicit PresetManagerController(QWidget* parent = nullptr);
    ~PresetManagerController() override; // stops observing

    // ---- Callbacks -------------------------------------------------------------
    // Called with the preset's name after the user confirmed loading it.
    std::function<void(const QString& name)> onLoadPreset() const { return _onLoadPreset; }
    void setOnLoadPreset(std::function<void(const QString&)> f) { _onLoadPreset = std::move(f); }
    // Called after a rename, a duplicate or a delete succeeded.
    std::function<void()> onPresetsChanged() const { return _onPresetsChanged; }
    void setOnPresetsChanged(std::function<void()> f) { _onPresetsChanged = std::move(f); }

    // Whether one of this manager's sheets is still open (a flow that shows
    // several counts until its last one ended).
    bool hasOpenSheet() const { return _openSheets > 0; }
    // Called once the last open sheet ended and its action ran.
    void setOnSheetsEnded(std::function<void()> f) { _onSheetsEnded = std::move(f); }

    // ---- List ----------------------------------------------------------------------
    // Replaces the names by PresetStore::presetNames() and reloads the table.
    void reload();
    void presetsChanged() { reload(); }
    int selectedIndex() const;
    std::optional<QString> selectedName() const;
    const QStringList& names() const { return _names; }
    int numberOfRows() const { return int(_names.size()); }
    // The name at the row, or the empty string outside the list.
    QString objectValue(int row) const;

    // ---- Actions -----------------------------------------------------------------------
    void loadClicked();
    void renameClicked();
    void deleteClicked();
    void copyClicked();
    void openFolderClicked();
    void notifyChanged();
    void showNameExists(const QString& name);
    // The name prompt: `completion` gets the trimmed name, or nullopt when
    // cancelled, empty or holding "/" or ":".
    void promptForName(const QString& title, const QString& initial,
                       std::function<void(std::optional<QString>)> completion);

    // ---- Seams and parts ------------------------------------------------------------------
    void setAlertPresenter(AlertPresenter presenter) { _alertPresenter = std::move(presenter); }
    void setUrlOpener(UrlOpener opener) { _urlOpener = std::move(opener); }
    QTableWidget* table() const { return _table; }
    // Buttons in the order Load, Rename, Delete, Duplicate, Open Folder.
    const std::vector<QPushButton*>& buttons() const { return _buttons; }

  private:
    void viewDidLoad();
    QPushButton* addButton(const QString& title, void (PresetManagerController::*action)(),
                           double x);
    void fitButtons();
    void presentAlert(const PresetAlert& alert, std::function<void(int, const QString&)> done);

    QTableWidget* _table = nullptr; // child of this view
    QStringList _names;
    std::vector<QPushButton*> _buttons;
    std::function<void(const QString&)> _onLoadPreset;
    std::function<void()> _onPresetsChanged;
    std::function<void()> _onSheetsEnded;
    int _openSheets = 0;
    AlertPresenter _alertPresenter;
    UrlOpener _urlOpener;
    uint64_t _presetsObserver = 0;
};
