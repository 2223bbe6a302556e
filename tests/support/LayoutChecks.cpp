/*
 * Checks the geometry of laid-out widgets through gtest expectations, which report a failure and
 * go on, so one call can list several bad widgets. The public checks walk the widgets under a
 * root, a given list or a table's columns; ExpectTextsNotCut hands each visible label or button to
 * a helper that compares the room its text needs with the room it has. `context` is put into each
 * message to tell the cases apart. ScopedLanguage changes the shared Localizer, so the language
 * holds for the whole process while the object lives.
 */
#include "LayoutChecks.h"

#include "FittedText.h"
#include "Localizer.h"

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTableView>

#include <gtest/gtest.h>

namespace {

std::string text(const QString& s) {
    return s.toStdString();
}

// Labels and buttons are named by their text, other widgets by their object name. The expectations
// stream this, so it is built only when one fails.
std::string nameOf(const QWidget& w) {
    return std::string(w.metaObject()->className()) + " \"" +
           text(qobject_cast<const QLabel*>(&w) ? static_cast<const QLabel&>(w).text()
                : qobject_cast<const QAbstractButton*>(&w)
                    ? static_cast<const QAbstractButton&>(w).text()
                    : w.objectName()) +
           "\"";
}

// Visible: shown with its window (the window itself need not be shown).
bool visibleIn(const QWidget& w, const QWidget& root) {
    return w.isVisibleTo(&root) || &w == &root;
}

void expectLabelNotCut(const QLabel& label, const std::string& context) {
    // Rich text is left out because plain font metrics would measure its markup as if it were
    // drawn.
    if (label.text().isEmpty() || label.textFormat() == Qt::RichText) {
        return;
    }
    if (const auto* eliding = dynamic_cast<const ElidingLabel*>(&label)) {
        // An eliding label may be narrower than its text, so its width is not measured; only the
        // ellipsis and the tooltip are checked.
        if (eliding->isElided()) {
            EXPECT_TRUE(eliding->shownText().endsWith(QChar(0x2026)))
                << context << ": " << nameOf(label) << " shows " << text(eliding->shownText());
            EXPECT_EQ(eliding->effectiveToolTip(), label.text())
                << context << ": " << nameOf(label);
        }
        return;
    }
    const QRect room = label.contentsRect();
    if (label.wordWrap()) {
        // A wrapping label may use several lines, so what counts is the height it needs at its
        // present inner width.
        EXPECT_LE(label.heightForWidth(room.width()), label.height())
            << context << ": " << nameOf(label) << " wraps beyond its height";
        return;
    }
    EXPECT_LE(label.fontMetrics().horizontalAdvance(label.text()), room.width())
        << context << ": " << nameOf(label) << " is cut";
}

void expectButtonNotCut(const QAbstractButton& button, const std::string& context) {
    if (button.text().isEmpty()) {
        return;
    }
    const QFontMetrics metrics = button.fontMetrics();
    QString shown = button.text();
    // The ampersand marks the shortcut letter and is not drawn: "&Open" takes the width of "Open".
    shown.remove(QLatin1Char('&'));
    const int textWidth = metrics.horizontalAdvance(shown);
    const QStyle* style = button.style();
    // Adds what the style draws beside the text. A push button with 60 px of text, a margin of 6
    // and a frame of 2 needs 60 + 2 * 8 = 76; a button of another kind is held to its text alone.
    int need = textWidth;
    if (qobject_cast<const QCheckBox*>(&button)) {
        need += style->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &button) +
                style->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, &button);
    } else if (qobject_cast<const QPushButton*>(&button)) {
        need += 2 * (style->pixelMetric(QStyle::PM_ButtonMargin, nullptr, &button) +
                     style->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, &button));
    }
    EXPECT_LE(need, button.width()) << context << ": " << nameOf(button) << " is cut";
}

} // namespace

// The old code is read in the initializer, before the body replaces it. Nested objects therefore
// unwind to the language each one found.
ScopedLanguage::ScopedLanguage(const QString& code) : previous_(Localizer::shared().currentCode()) {
    Localizer::shared().applyCode(code, false);
}

ScopedLanguage::~ScopedLanguage() {
    Localizer::shared().applyCode(previous_.isEmpty() ? QStringLiteral("en") : previous_, false);
}

QStringList InterfaceLanguages() {
    return {QStringLiteral("en"), QStringLiteral("zh-Hans")};
}

void ExpectTextsNotCut(const QWidget& root, const std::string& context) {
    // findChildren returns descendants only, so the root is put in by hand.
    QList<const QWidget*> widgets = {&root};
    for (const QWidget* child : root.findChildren<QWidget*>()) {
        widgets.append(child);
    }
    for (const QWidget* w : widgets) {
        if (!visibleIn(*w, root)) {
            continue;
        }
        if (const auto* label = qobject_cast<const QLabel*>(w)) {
            expectLabelNotCut(*label, context);
        } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
            expectButtonNotCut(*button, context);
        }
    }
}

// Inside a scroll area (below `root`): placed by the area itself.
bool insideScrollArea(const QWidget& w, const QWidget& root) {
    // Starts at the parent, so a scroll area is not inside itself and is still checked. Stops
    // before `root`, so a root that is a scroll area does not exempt its children.
    for (const QWidget* p = w.parentWidget(); p && p != &root; p = p->parentWidget()) {
        if (qobject_cast<const QAbstractScrollArea*>(p)) {
            return true;
        }
    }
    return false;
}

void ExpectChildrenInsideParents(const QWidget& root, const std::string& context) {
    for (const QWidget* child : root.findChildren<QWidget*>()) {
        // A child that is a window has its position in screen coordinates, which cannot be
        // compared with its parent's rectangle.
        if (!visibleIn(*child, root) || child->isWindow() || !child->parentWidget() ||
            insideScrollArea(*child, root)) {
            continue;
        }
        const QRect inside = child->parentWidget()->rect();
        // geometry() is in the parent's coordinates and rect() starts at (0, 0). A child at x 90
        // and 20 wide leaves a parent 100 wide; one that ends exactly at the edge passes.
        EXPECT_TRUE(inside.contains(child->geometry()))
            << context << ": " << nameOf(*child) << " at (" << child->x() << ", " << child->y()
            << ", " << child->width() << " x " << child->height() << ") leaves its parent of "
            << inside.width() << " x " << inside.height();
    }
}

void ExpectApart(const std::vector<const QWidget*>& widgets, const std::string& context) {
    for (size_t i = 0; i < widgets.size(); ++i) {
        for (size_t j = i + 1; j < widgets.size(); ++j) {
            const QWidget& a = *widgets[i];
            const QWidget& b = *widgets[j];
            // isHidden() does not depend on the window being shown, so the check also works on a
            // layout that never appeared.
            if (a.isHidden() || b.isHidden() || a.width() == 0 || b.width() == 0) {
                continue;
            }
            // Positions are relative to the parent, so the widgets must be siblings. Touching is
            // allowed: 50 px from x 0 and a neighbour at x 50 do not intersect.
            EXPECT_FALSE(a.geometry().intersects(b.geometry()))
                << context << ": " << nameOf(a) << " overlaps " << nameOf(b);
        }
    }
}

void ExpectColumnTitlesFit(const QTableView& table, const std::string& context) {
    const QHeaderView* header = table.horizontalHeader();
    for (int c = 0; c < header->count(); ++c) {
        // `c` is the logical index for both the header and the model, so a moved column is still
        // named by its own title.
        EXPECT_GE(header->sectionSize(c), TitleWidth(table, c))
            << context << ": the title of column " << c << " \""
            << text(table.model()->headerData(c, Qt::Horizontal).toString()) << "\" is cut";
    }
}
