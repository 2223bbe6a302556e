#pragma once
// Geometry checks of laid-out windows, for both interface languages: no text
// cut (it fits its room, or an eliding label shows it with an ellipsis and
// the whole text as tooltip), every control inside its parent, controls
// apart from each other.

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QTableView;
class QWidget;

// Switches the interface language for the life of the object.
class ScopedLanguage {
  public:
    explicit ScopedLanguage(const QString& code);
    ~ScopedLanguage();
    ScopedLanguage(const ScopedLanguage&) = delete;
    ScopedLanguage& operator=(const ScopedLanguage&) = delete;

  private:
    QString previous_;
};

// The languages every layout is checked in.
QStringList InterfaceLanguages();

// Every visible label, button and check box under `root` (itself included)
// shows its text whole, or elided as above. `context` names the case.
void ExpectTextsNotCut(const QWidget& root, const std::string& context);

// Every visible child under `root` lies inside its parent.
void ExpectChildrenInsideParents(const QWidget& root, const std::string& context);

// No two of the visible widgets overlap (frames in their common parent).
void ExpectApart(const std::vector<const QWidget*>& widgets, const std::string& context);

// Every column title of the table fits its section.
void ExpectColumnTitlesFit(const QTableView& table, const std::string& context);
