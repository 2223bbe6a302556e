#pragma once
// Text that never gets cut: what does not fit its room either makes the
// control grow or ends in an ellipsis, and the whole text is then the
// tooltip.

#include <QLabel>
#include <QString>

#include <functional>
#include <vector>

class QEvent;
class QFontMetricsF;
class QTableView;

// The text as it fits `width` (ends in "…" when it does not fit whole).
QString FittedText(const QFontMetricsF& metrics, const QString& text, double width);

// Answers `event` when it is a tooltip request on `widget`: shows the tip
// that `tipAt` gives for the point (in the widget), or none for an empty
// one. Answers whether it was such a request.
bool AnswerToolTip(QWidget& widget, QEvent& event, const std::function<QString(QPoint)>& tipAt);

// A one-line label showing as much of its text as its width holds; text()
// stays the whole text. While cut, the whole text is its tooltip.
class ElidingLabel : public QLabel {
  public:
    using QLabel::QLabel;
    // The text as drawn at the current width.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }
    // The tooltip shown on hover: the whole text while cut, else the label's
    // own tooltip.
    QString effectiveToolTip() const;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
};

// Gives each column of `table` its width from `widths`, or more where its
// title needs more. When the sum then exceeds the room the table shows
// (`room` points), the first column (the names, which the table elides)
// gives up the difference, down to what its own title needs.
void FitColumnsToTitles(QTableView& table, const std::vector<int>& widths, int room);

// The width a section of the table's horizontal header needs for its title.
int TitleWidth(const QTableView& table, int column);
