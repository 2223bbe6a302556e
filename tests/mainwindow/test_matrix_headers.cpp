// The frozen header views: their expand buttons change the controller's
// expansion and report it, and they draw names and channel numbers where the
// grid's rows and columns are.
#include "MatrixHeaderViews.h"
#include "matrix_test_support.h"

#include "LayoutChecks.h"

#include <QApplication>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>
#include <QWheelEvent>

#include <gtest/gtest.h>

namespace {

class MatrixHeaders : public MatrixFixture {
  protected:
    void SetUp() override {
        MatrixFixture::SetUp();
        SetApplicationAppearance(AppearanceName::Aqua);
    }

    std::unique_ptr<MatrixHeaderView> header(int64_t role, QSize size) {
        auto view = std::make_unique<MatrixHeaderView>();
        view->setEngine(ctl_);
        view->setRole(role);
        view->setHeaderHeightValue(view_->headerHeight());
        view->setOnExpandChanged([this] { ++expandChanges_; });
        view->resize(size);
        return view;
    }

    // Pixels in `rect` that stand clearly apart from the background: text.
    static int inkIn(const QImage& image, const QRect& rect, const QColor& background) {
        int ink = 0;
        for (int y = rect.top(); y <= rect.bottom(); ++y) {
            for (int x = rect.left(); x <= rect.right(); ++x) {
                if (!sameColor(image.pixelColor(x, y), background, 40)) {
                    ++ink;
                }
            }
        }
        return ink;
    }

    int expandChanges_ = 0;
};

TEST_F(MatrixHeaders, CornerButtonsToggleEverySourceOrSink) {
    auto corner = header(MatrixHeaderView::Corner, {270, 90});
    corner->setHeaderHeightValue(90);
    EXPECT_EQ(masterSourceButtonRect(90), QRectF(2, 68, 18, 18));
    ASSERT_TRUE(ctl_->areAllSourcesExpanded());
    ASSERT_TRUE(ctl_->areAllSinksExpanded());
    struct Click {
        QPointF at;
        bool sources, sinks; // expected afterwards
        int changes;
    };
    const Click clicks[] = {
        {{2, 68}, false, true, 1},      {{19.9, 85.9}, true, true, 2},
        {{20, 70}, true, true, 2}, // right edge excluded
        {{10, 86}, true, true, 2}, // bottom edge excluded
        {{22, 72}, true, true, 2}, // the label is not a button
        {{248, 2}, true, false, 3},     {{266, 2}, true, false, 3},
        {{265.9, 19.9}, true, true, 4},
    };
    for (const Click& c : clicks) {
        corner->mouseDownAt(c.at);
        EXPECT_EQ(ctl_->areAllSourcesExpanded(), c.sources) << c.at.x() << "," << c.at.y();
        EXPECT_EQ(ctl_->areAllSinksExpanded(), c.sinks) << c.at.x() << "," << c.at.y();
        EXPECT_EQ(expandChanges_, c.changes) << c.at.x() << "," << c.at.y();
    }
}

TEST_F(MatrixHeaders, DeviceButtonsOfTheTopAndLeftHeaders) {
    auto top = header(MatrixHeaderView::Top, {400, int(view_->headerHeight())});
    auto left = header(MatrixHeaderView::Left, {270, 300});
    const int firstSink = ctl_->sinkDeviceIndexForEndpoint(0);
    const int firstSource = ctl_->sourceDeviceIndexForEndpoint(0);
    struct Click {
        MatrixHeaderView* view;
        QPointF at;
        bool toggles;
    };
    const Click clicks[] = {
        {top.get(), {3, 2}, true},    {top.get(), {21, 19}, true},  {top.get(), {21, 20}, false},
        {top.get(), {2.5, 5}, false}, {top.get(), {3, 1.5}, false}, {left.get(), {20, 3}, true},
        {left.get(), {21, 3}, false}, {left.get(), {2, 21}, false}, {left.get(), {2, 20.9}, true},
    };
    for (const Click& c : clicks) {
        const bool isTop = c.view == top.get();
        const bool before = isTop ? ctl_->isSinkDeviceExpanded(firstSink)
                                  : ctl_->isSourceDeviceExpanded(firstSource);
        const int changes = expandChanges_;
        c.view->mouseDownAt(c.at);
        const bool after = isTop ? ctl_->isSinkDeviceExpanded(firstSink)
                                 : ctl_->isSourceDeviceExpanded(firstSource);
        EXPECT_EQ(after != before, c.toggles) << isTop << " " << c.at.x() << "," << c.at.y();
        EXPECT_EQ(expandChanges_ - changes, c.toggles ? 1 : 0);
    }

    // Scrolled sideways by two columns, Studio's button sits where Speakers' was.
    ctl_->setAllSinksExpanded(true);
    top->setScrollOffset({56, 0});
    top->mouseDownAt({3, 2});
    EXPECT_FALSE(ctl_->isSinkDeviceExpanded(studioOut_));
    EXPECT_TRUE(ctl_->isSinkDeviceExpanded(speakers_));
}

TEST_F(MatrixHeaders, LeftHeaderShowsNamesOnFirstRowsAndChannelNumbers) {
    auto left = header(MatrixHeaderView::Left, {270, 28 * 4});
    const QColor bg = grey(0.94);
    QImage image = renderWidget(*left, QStringLiteral("header_left_expanded"));
    // Mic per channel: its name on the first row only, numbers on both.
    EXPECT_GT(inkIn(image, QRect(24, 4, 200, 18), bg), 20);
    EXPECT_EQ(inkIn(image, QRect(24, 28 + 4, 200, 18), bg), 0);
    EXPECT_GT(inkIn(image, QRect(244, 2, 20, 20), bg), 5);
    EXPECT_GT(inkIn(image, QRect(244, 28 + 2, 20, 20), bg), 5);
    // Expand buttons start each device: its face at (2, y + 3).
    EXPECT_TRUE(sameColor(image.pixelColor(4, 5), grey(0.84)));
    EXPECT_FALSE(sameColor(image.pixelColor(4, 28 + 5), grey(0.84)));
    const QRect minusGlyph(4, 5, 14, 14);
    const int minusInk = inkIn(image, minusGlyph, grey(0.84));

    // Collapsed: one row with the name and no number.
    ctl_->toggleSourceDeviceExpanded(mic_);
    image = renderWidget(*left, QStringLiteral("header_left_collapsed"));
    EXPECT_GT(inkIn(image, QRect(24, 4, 200, 18), bg), 20);
    EXPECT_EQ(inkIn(image, QRect(244, 2, 20, 20), bg), 0);
    EXPECT_GT(inkIn(image, minusGlyph, grey(0.84)), minusInk); // "+" has the upright stroke
    // The next row is Studio's first channel: name and number.
    EXPECT_GT(inkIn(image, QRect(24, 28 + 4, 200, 18), bg), 20);
    EXPECT_GT(inkIn(image, QRect(244, 28 + 2, 20, 20), bg), 5);

    // Scrolled down by one row, Studio's first channel comes to the top.
    left->setScrollOffset({0, 28});
    image = renderWidget(*left);
    EXPECT_TRUE(sameColor(image.pixelColor(4, 5), grey(0.84)));
    EXPECT_GT(inkIn(image, QRect(244, 2, 20, 20), bg), 5);
}

TEST_F(MatrixHeaders, TopHeaderWritesNamesDownwardsAboveTheChannelNumbers) {
    const double hh = view_->headerHeight();
    auto top = header(MatrixHeaderView::Top, {28 * 4, int(hh)});
    const QColor bg = grey(0.94);
    const QImage image = renderWidget(*top, QStringLiteral("header_top"));
    const int h = int(hh);
    // Speakers' name in column 0, none in column 1; numbers in both.
    EXPECT_GT(inkIn(image, QRect(2, 26, 22, h - 56), bg), 20);
    EXPECT_EQ(inkIn(image, QRect(28 + 2, 26, 22, h - 56), bg), 0);
    EXPECT_GT(inkIn(image, QRect(2, h - 15, 20, 12), bg), 5);
    EXPECT_GT(inkIn(image, QRect(28 + 2, h - 15, 20, 12), bg), 5);
    // Nothing between the longest name and the numbers.
    for (int col = 0; col < 4; ++col) {
        EXPECT_EQ(inkIn(image, QRect(28 * col + 1, h - 25, 22, 8), bg), 0) << col;
    }
    EXPECT_TRUE(sameColor(image.pixelColor(28 * 2 + 5, 4), grey(0.84)));   // Studio's button
    EXPECT_TRUE(sameColor(image.pixelColor(28 * 2 - 3, 30), grey(0.62)));  // device separator
    EXPECT_TRUE(sameColor(image.pixelColor(10, int(hh - 2)), grey(0.62))); // bottom bar
}

TEST_F(MatrixHeaders, WithoutControllerOnlyButtonsLabelsAndBars) {
    MatrixHeaderView corner, top, left;
    corner.setRole(MatrixHeaderView::Corner);
    top.setRole(MatrixHeaderView::Top);
    left.setRole(MatrixHeaderView::Left);
    corner.resize(270, 60);
    top.resize(200, 60);
    left.resize(270, 200);
    const QImage c = renderWidget(corner, QStringLiteral("header_corner_empty"));
    EXPECT_TRUE(sameColor(c.pixelColor(4, 40), grey(0.84)));  // sources button (2, 38)
    EXPECT_TRUE(sameColor(c.pixelColor(250, 4), grey(0.84))); // sinks button
    EXPECT_TRUE(sameColor(c.pixelColor(100, 10), grey(0.88)));
    EXPECT_GT(inkIn(c, QRect(24, 38, 80, 18), grey(0.88)), 20); // "main.inputDevices"
    const QImage t = renderWidget(top);
    EXPECT_TRUE(sameColor(t.pixelColor(10, 57), grey(0.62)));
    EXPECT_EQ(inkIn(t, QRect(0, 0, 200, 56), grey(0.94)), 0);
    const QImage l = renderWidget(left);
    EXPECT_TRUE(sameColor(l.pixelColor(267, 100), grey(0.62)));
    EXPECT_EQ(inkIn(l, QRect(0, 0, 266, 200), grey(0.94)), 0);
    corner.mouseDownAt({2, 38}); // nothing to toggle, no crash
}

TEST_F(MatrixHeaders, DarkAppearanceTakesTheDarkGreys) {
    SetApplicationAppearance(AppearanceName::DarkAqua);
    auto corner = header(MatrixHeaderView::Corner, {270, 60});
    auto left = header(MatrixHeaderView::Left, {270, 100});
    EXPECT_TRUE(sameColor(renderWidget(*corner).pixelColor(100, 10), grey(0.20)));
    const QImage l = renderWidget(*left);
    EXPECT_TRUE(sameColor(l.pixelColor(100, 26), grey(0.13)));
    EXPECT_TRUE(sameColor(l.pixelColor(4, 5), grey(0.25)));
    EXPECT_TRUE(sameColor(l.pixelColor(267, 50), grey(0.50)));
}

// The main window lays the headers over the matrix scroll view as its
// children; a wheel over a header scrolls the matrix as over the grid.
TEST_F(MatrixHeaders, WheelOverAHeaderScrollsTheMatrix) {
    QScrollArea area;
    auto* grid = new MatrixView;
    grid->setEngine(ctl_);
    grid->updateContentSize();
    area.setWidget(grid);
    area.resize(420, 200);
    auto* left = new MatrixHeaderView(&area);
    left->setEngine(ctl_);
    left->setRole(MatrixHeaderView::Left);
    left->setGeometry(0, 60, 270, 140);
    area.show();
    QScrollBar* vertical = area.verticalScrollBar();
    QScrollBar* horizontal = area.horizontalScrollBar();
    ASSERT_GT(vertical->maximum(), 40);
    ASSERT_GT(horizontal->maximum(), 40);

    // Our own device: the process-wide default one would outlive the
    // application that the test support tears down at exit.
    const QPointingDevice mouse(QStringLiteral("test mouse"), 1, QInputDevice::DeviceType::Mouse,
                                QPointingDevice::PointerType::Generic,
                                QInputDevice::Capability::Position, 1, 3);
    auto wheel = [&](Qt::KeyboardModifiers modifiers) {
        const QPointF at(100, 50);
        QWheelEvent event(at, left->mapToGlobal(at), QPoint(0, -40), QPoint(0, -120), Qt::NoButton,
                          modifiers, Qt::NoScrollPhase, false, Qt::MouseEventNotSynthesized,
                          &mouse);
        QApplication::sendEvent(left, &event);
    };
    wheel(Qt::NoModifier); // ordinary scrolling: downwards
    EXPECT_GT(vertical->value(), 0);
    EXPECT_EQ(horizontal->value(), 0);
    const int down = vertical->value();
    wheel(Qt::ShiftModifier); // sideways by the vertical delta
    EXPECT_EQ(horizontal->value(), 40);
    EXPECT_EQ(vertical->value(), down);
}

TEST_F(MatrixHeaders, TheCornerLabelIsDrawnWholeInEveryLanguage) {
    const QColor cornerBackground = grey(0.88);
    for (const QString& language : InterfaceLanguages()) {
        ScopedLanguage scoped(language);
        view_->updateContentSize(); // short sink names: the label decides the height
        const int hh = int(view_->headerHeight());
        auto corner = header(MatrixHeaderView::Corner, {270, hh});
        const QImage image = renderWidget(*corner, QStringLiteral("header_corner_") + language);
        const std::string where = language.toStdString();
        // The label reads downwards from y 24 with its glyph tops left of
        // x 264, clear of the separator bar at 267.
        EXPECT_GT(inkIn(image, QRect(244, 24, 20, hh - 30), cornerBackground), 0) << where;
        EXPECT_EQ(inkIn(image, QRect(264, 22, 3, hh - 26), cornerBackground), 0) << where;
        // It ends above the bottom bar instead of running into it.
        int lastInkRow = 0;
        for (int y = 24; y < hh - 3; ++y) {
            if (inkIn(image, QRect(244, y, 20, 1), cornerBackground) > 0) {
                lastInkRow = y;
            }
        }
        EXPECT_LT(lastInkRow, hh - 5) << where;
    }
}

TEST_F(MatrixHeaders, ALongSourceNameStopsShortOfItsChannelNumber) {
    const QString longName = QStringLiteral("Studio ") + QString(40, QLatin1Char('M'));
    ctl_->setSourceDeviceName(studioIn_, longName);
    auto left = header(MatrixHeaderView::Left, {270, 28 * ctl_->sourceEndpointCount()});
    const int row = studioRow(0); // the first channel row carries the device's name
    const MatrixHeaderView::ShownName name = left->leftName(row);
    EXPECT_EQ(name.whole, longName);
    EXPECT_TRUE(name.shown.endsWith(QChar(0x2026))) << name.shown.toStdString();
    EXPECT_EQ(left->toolTipAt(QPointF(60, 28 * row + 12)), longName);
    EXPECT_EQ(left->toolTipAt(QPointF(60, 28 * micRow(0) + 12)), QString()); // "Mic" fits

    const QImage image = renderWidget(*left, QStringLiteral("header_left_long_name"));
    const QColor background = grey(0.94);
    // Between the name's room (ends at 238) and the number's cell (242):
    // nothing, so the name and the channel number never touch.
    EXPECT_EQ(inkIn(image, QRect(238, 28 * row + 2, 4, 20), background), 0);
    EXPECT_GT(inkIn(image, QRect(242, 28 * row, 24, 24), background), 0); // the number

    // Collapsed, the device row has the whole band for its name.
    ctl_->toggleSourceDeviceExpanded(studioIn_);
    const int deviceRow = sourceEndpoint(studioIn_);
    const QString collapsed = left->leftName(deviceRow).shown;
    EXPECT_GT(collapsed.size(), name.shown.size());
}

} // namespace
