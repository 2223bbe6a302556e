#pragma once
// The alerts, sheets and save panels of the main window go through one
// prompter, so that a test can answer them and read their texts instead of
// sitting in a modal loop. The application's prompter shows window-modal
// dialogs opened with open(); completions run from their finished signals.
// Main thread only.

#include <QSize>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QWidget;

// One alert: its texts, its buttons (the first is the default one) and an
// optional text field shown below the texts.
struct SheetRequest {
    QString message;
    QString informativeText;
    QStringList buttons;
    bool hasField = false;
    QSize fieldSize{240, 24};
    QString fieldText;
    // The field takes a decimal number with at most one fraction digit.
    bool decimalField = false;
};

class MainWindowPrompter {
  public:
    // Index of the button pressed (0 = the first) and the field's text.
    using AlertCompletion = std::function<void(int button, const QString& fieldText)>;
    // The chosen path, or nullopt when the panel was cancelled.
    using SavePanelCompletion = std::function<void(const std::optional<QString>& path)>;

    virtual ~MainWindowPrompter() = default;

    // Shows `alert` as a sheet on `window` (application-modal when null) and
    // calls `completion` once when it ends.
    virtual void presentAlert(QWidget* window, const SheetRequest& alert,
                              AlertCompletion completion) = 0;
    // A save panel as a sheet on `window`, starting in `directory` with the
    // proposed `fileName`.
    virtual void presentSavePanel(QWidget* window, const QString& directory,
                                  const QString& fileName, SavePanelCompletion completion) = 0;
};

// The application's prompter: QMessageBox and QFileDialog sheets, plain text.
std::shared_ptr<MainWindowPrompter> MakeSheetPrompter();
