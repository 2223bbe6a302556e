#pragma once
// Every alert, sheet, save panel and browser hand-off of the application
// shell goes through these process-wide presenters, so that a test can
// answer them and read their texts instead of blocking in a modal loop.
// Main thread only.

#include <QString>
#include <QStringList>

#include <functional>

class QUrl;
class QWidget;

struct ShellAlert {
    enum class Style { Warning, Informational };
    Style style = Style::Warning;
    QString message;
    QString informativeText;
    QStringList buttons; // the first one is the default button
};

// The index of the button that ended an alert (0 = the first), or -1 when it
// was closed some other way.
using AlertResponse = int;

struct ShellPresenters {
    // Runs an application-modal alert and answers its response.
    std::function<AlertResponse(const ShellAlert&)> runModalAlert;
    // Shows an alert as a window-modal sheet on `window` (any top level when
    // null) and calls `completion` once with its response.
    std::function<void(QWidget* window, const ShellAlert&, std::function<void(AlertResponse)>)>
        beginAlertSheet;
    // Shows a save panel as a sheet on `window`, starting in `folder` (the
    // panel's default when empty) with `fileName` proposed; calls
    // `completion` once with the chosen path, or an empty text on cancel.
    std::function<void(QWidget* window, const QString& folder, const QString& fileName,
                       std::function<void(const QString& path)>)>
        beginSavePanel;
    // Opens a web address in the default browser.
    std::function<void(const QUrl&)> openURL;
};

// The presenters in use; they start as the real dialogs and the desktop's
// browser. Tests replace members and put them back with resetShellPresenters().
ShellPresenters& shellPresenters();
void resetShellPresenters();
