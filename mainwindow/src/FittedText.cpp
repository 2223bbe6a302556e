/*
 * Copes with text too wide for its place: it shortens with an ellipsis, offers the whole text as a
 * tool tip and widens table columns to their titles. ElidingLabel paints what FittedText returns
 * and keeps its full text for the tip.
 */
#include "FittedText.h"

#include <QAbstractItemModel>
#include <QEvent>
#include <QFontMetricsF>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QStyle>
#include <QTableView>
#include <QToolTip>

#include <algorithm>

QString FittedText(const QFontMetricsF& metrics, const QString& text, double width) {
    // Advances are fractional; a text that fits within rounding stays whole.
    if (metrics.horizontalAdvance(text) <= width + 0.5) {
        return text;
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

// True for a tool tip event even when the tip is empty, so the caller does not pass it on; an
// empty tip hides one still showing.
bool AnswerToolTip(QWidget& widget, QEvent& event, const std::function<QString(QPoint)>& tipAt) {
    if (event.type() != QEvent::ToolTip) {
        return false;
    }
    const auto& help = static_cast<const QHelpEvent&>(event);
    const QString tip = tipAt(help.pos());
    if (tip.isEmpty()) {
        QToolTip::hideText();
    } else {
        QToolTip::showText(help.globalPos(), tip, &widget);
    }
    return true;
}

QString ElidingLabel::shownText() const {
    return FittedText(QFontMetricsF(font()), text(), contentsRect().width());
}

QString ElidingLabel::effectiveToolTip() const {
    return isElided() ? text() : toolTip();
}

QSize ElidingLabel::minimumSizeHint() const {
    // It may be made as narrow as an ellipsis: the text then shows in part.
    const QFontMetrics metrics(font());
    return {metrics.horizontalAdvance(QStringLiteral("…")), QLabel::minimumSizeHint().height()};
}

void ElidingLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    style()->drawItemText(&painter, contentsRect(), int(alignment()) | Qt::TextSingleLine,
                          palette(), isEnabled(), shownText(), foregroundRole());
}

// A label shown whole leaves the event to QLabel and its ordinary tool tip.
bool ElidingLabel::event(QEvent* event) {
    if (isElided() && AnswerToolTip(*this, *event, [this](QPoint) { return effectiveToolTip(); })) {
        return true;
    }
    return QLabel::event(event);
}

int TitleWidth(const QTableView& table, int column) {
    const QHeaderView* header = table.horizontalHeader();
    QStyleOptionHeader option;
    option.initFrom(header);
    option.section = column;
    option.text =
        table.model() ? table.model()->headerData(column, Qt::Horizontal).toString() : QString();
    option.fontMetrics = header->fontMetrics();
    const QSize size =
        header->style()->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), header);
    return size.width();
}

void FitColumnsToTitles(QTableView& table, const std::vector<int>& widths, int room) {
    std::vector<int> fitted(widths.size());
    int sum = 0;
    for (size_t c = 0; c < widths.size(); ++c) {
        fitted[c] = std::max(widths[c], TitleWidth(table, int(c)));
        sum += fitted[c];
    }
    if (!fitted.empty() && sum > room) {
        // The first column pays for the excess. With widths 340 and 80, a second title needing 120
        // and room for 400, the sum is 460 and the first shrinks to 280. It stops at its own
        // title's width, even if the sum then stays above the room.
        fitted[0] = std::max(TitleWidth(table, 0), fitted[0] - (sum - room));
    }
    for (size_t c = 0; c < fitted.size(); ++c) {
        table.horizontalHeader()->resizeSection(int(c), fitted[c]);
    }
}
