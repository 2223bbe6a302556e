// Texts that never get cut: eliding labels with their tooltip, and table
// columns that grow to their titles.

#include "FittedText.h"
#include "WidgetTestSupport.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QHelpEvent>
#include <QStandardItemModel>
#include <QTableView>
#include <QToolTip>

#include <gtest/gtest.h>

namespace {

// Measures texts with the fonts in use instead of fixed pixel numbers, gives them enough room or
// too little, and checks what is shown. FittedText shortens a single string, ElidingLabel keeps
// its whole text and offers it as the tooltip while it is cut, and FitColumnsToTitles widens table
// columns to their titles at the expense of the first.
TEST(FittedText, WholeWhenItFitsElseEndsInAnEllipsis) {
    widgetTestApplication();
    const QFontMetricsF metrics(QApplication::font());
    const QString text = QStringLiteral("Solo Output Device");
    const double width = metrics.horizontalAdvance(text);
    EXPECT_EQ(FittedText(metrics, text, width), text);
    EXPECT_EQ(FittedText(metrics, text, width - 0.4), text); // within rounding
    const QString cut = FittedText(metrics, text, width / 2);
    EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
    EXPECT_LE(metrics.horizontalAdvance(cut), width / 2);
}

TEST(ElidingLabel, ShowsWhatFitsAndTheWholeTextOnHover) {
    widgetTestApplication();
    ElidingLabel label(QStringLiteral("Default Preset Location"));
    label.setToolTip(QStringLiteral("own tip"));
    label.resize(label.sizeHint());
    label.show();
    EXPECT_FALSE(label.isElided());
    EXPECT_EQ(label.effectiveToolTip(), QStringLiteral("own tip"));

    label.resize(label.sizeHint().width() / 2, label.height());
    EXPECT_TRUE(label.isElided());
    EXPECT_EQ(label.text(), QStringLiteral("Default Preset Location")); // text() stays whole
    EXPECT_EQ(label.effectiveToolTip(), label.text());
    // An event sent by hand stands for the mouse resting on the label. The tooltip is shared by
    // the application, so it is hidden again afterwards.
    QHelpEvent hover(QEvent::ToolTip, QPoint(2, 2), label.mapToGlobal(QPoint(2, 2)));
    QApplication::sendEvent(&label, &hover);
    EXPECT_EQ(QToolTip::text(), label.text());
    QToolTip::hideText();
}

TEST(FitColumnsToTitles, ColumnsGrowAndTheFirstGivesUpTheExcess) {
    widgetTestApplication();
    QStandardItemModel model(1, 3);
    model.setHorizontalHeaderLabels(
        {QStringLiteral("Device"), QStringLiteral("Src Resample Underrun"), QStringLiteral("In")});
    QTableView table;
    table.setModel(&model);
    const int title = TitleWidth(table, 1);
    // The title has to need more than the 40 pixels asked for, or the growth checked below would
    // not show.
    ASSERT_GT(title, 40);

    FitColumnsToTitles(table, {300, 40, 40}, 10000);
    QHeaderView* header = table.horizontalHeader();
    EXPECT_EQ(header->sectionSize(0), 300);
    EXPECT_EQ(header->sectionSize(1), title);
    EXPECT_EQ(header->sectionSize(2), std::max(40, TitleWidth(table, 2)));

    // Too little room: the first column shrinks, never below its title.
    const int others = header->sectionSize(1) + header->sectionSize(2);
    // The columns want others + 300 and get others + 200, so the first gives up 100 and ends at
    // 200.
    FitColumnsToTitles(table, {300, 40, 40}, others + 200);
    EXPECT_EQ(header->sectionSize(0), 200);
    // Nothing is left for the first column here, so it stops at the width of its own title.
    FitColumnsToTitles(table, {300, 40, 40}, others);
    EXPECT_EQ(header->sectionSize(0), TitleWidth(table, 0));
}

} // namespace
