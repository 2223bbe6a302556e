// What the matrix gestures do to the routing model: hit tests at the grid's
// geometry, exclusive painting and erasing, summing, mute ranges, solo, gain
// drags, auto-scroll and sideways wheel scrolling.
#include "MatrixHeaderViews.h"
#include "matrix_test_support.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

using MatrixGeometry = MatrixFixture;

TEST_F(MatrixGeometry, HeaderHeightAndFrameFollowTheEndpoints) {
    MatrixView empty;
    // No sink names: 50, or what the corner's rotated label needs.
    const double emptyHeight = std::max(50.0, cornerLabelHeaderHeight());
    EXPECT_DOUBLE_EQ(empty.computeHeaderHeight(), emptyHeight);
    empty.updateContentSize();
    // The source band alone is wider than 200.
    EXPECT_EQ(empty.size(), QSize(274, std::max(100, int(std::ceil(emptyHeight + 4)))));

    EXPECT_GT(view_->headerHeight(), 50);
    const int rows = ctl_->sourceEndpointCount(), cols = ctl_->sinkEndpointCount();
    // The source band takes 270, a column 28 (24 of cell and 4 of gap), and 4 more follow at the
    // end. The height is rounded up, because the header's height need not be a whole number.
    EXPECT_EQ(view_->width(), 270 + 28 * cols + 4);
    EXPECT_EQ(view_->height(), int(std::ceil(view_->headerHeight() + 28 * rows + 4)));
    EXPECT_DOUBLE_EQ(view_->sinkColumnX(3), 270 + 84);
    EXPECT_DOUBLE_EQ(view_->rowY(2), view_->headerHeight() + 56);
}

// The cases follow this arithmetic: the distance from x 270 is divided by 28, and a remainder of
// 24 or more is a miss, so 293.9 leaves 23.9 and hits while 294 leaves 24 and misses. Rows have no
// such gap test. Above the first row, -10 / 28 cut toward zero is still row 0, but -29 / 28 gives
// -1 and misses.
TEST_F(MatrixGeometry, HitTestsFollowThePitchAndTheGaps) {
    const double hh = view_->headerHeight();
    struct Case {
        double x, y;
        bool hit;
        int64_t row, col;
    };
    const Case cases[] = {
        {270, hh, true, 0, 0},           {293.9, hh + 23, true, 0, 0},
        {294, hh + 5, false, 0, 0},      // the 4-point gap right of a cell
        {297.9, hh + 5, false, 0, 0},    // still the gap
        {298, hh + 5, true, 0, 1},       // next column
        {270 + 5, hh + 26, true, 0, 0},  // the gap below a cell belongs to its row
        {270 + 5, hh - 10, true, 0, 0},  // less than a pitch above the first row: row 0
        {270 + 5, hh - 29, false, 0, 0}, // a full pitch above
        {269.9, hh + 5, false, 0, 0},    // the source band
    };
    for (const Case& c : cases) {
        // -7 is no valid row or column, so a write on a miss would show.
        int64_t row = -7, col = -7;
        EXPECT_EQ(view_->cellAtPoint({c.x, c.y}, &row, &col), c.hit) << c.x << "," << c.y;
        if (c.hit) {
            EXPECT_EQ(row, c.row) << c.x << "," << c.y;
            EXPECT_EQ(col, c.col) << c.x << "," << c.y;
        } else {
            EXPECT_EQ(row, -7); // a miss writes nothing
            EXPECT_EQ(col, -7);
        }
    }
    const int rows = ctl_->sourceEndpointCount(), cols = ctl_->sinkEndpointCount();
    // One past the last row or column is a miss. Null pointers are accepted when just the hit
    // matters.
    EXPECT_FALSE(view_->cellAtPoint(centre(rows, 0), nullptr, nullptr));
    EXPECT_FALSE(view_->cellAtPoint(centre(0, cols), nullptr, nullptr));
    EXPECT_TRUE(view_->cellAtPoint(centre(rows - 1, cols - 1), nullptr, nullptr));

    // Whole-device cells are cells but not grid cells.
    ctl_->toggleSourceDeviceExpanded(mic_);
    view_->updateContentSize();
    const int micRow = sourceEndpoint(mic_);
    EXPECT_TRUE(view_->cellAtPoint(centre(micRow, speakerCol(0)), nullptr, nullptr));
    // cellAtPoint also answers for the whole-device cells; gridCellAtPoint leaves them out, and
    // presses on them must do nothing.
    EXPECT_FALSE(view_->gridCellAtPoint(centre(micRow, speakerCol(0)), nullptr, nullptr));
    EXPECT_TRUE(view_->gridCellAtPoint(centre(studioRow(0), speakerCol(0)), nullptr, nullptr));
}

using ExclusiveGestures = MatrixFixture;

TEST_F(ExclusiveGestures, PressRoutesOrStartsErasing) {
    const int col = studioCol(0);
    // The column is fed from Mic first, so the press on a Studio row shows that an exclusive
    // column holds one source and the new one replaces it.
    ctl_->setRoute(micRow(0), col);
    view_->mouseDownAt(centre(studioRow(1), col), 0);
    EXPECT_TRUE(view_->isDragging());
    view_->mouseUpAt(centre(studioRow(1), col));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(col), studioRow(1));

    view_->mouseDownAt(centre(studioRow(1), col), 0); // already routed: erase
    EXPECT_EQ(ctl_->routeForSinkEndpoint(col), -1);
    view_->mouseUpAt(centre(studioRow(1), col));
    EXPECT_FALSE(view_->isDragging());

    // Presses on whole-device cells and beside the cells do nothing.
    ctl_->toggleSourceDeviceExpanded(mic_);
    view_->updateContentSize();
    view_->mouseDownAt(centre(sourceEndpoint(mic_), col), 0);
    view_->mouseUpAt(centre(sourceEndpoint(mic_), col));
    view_->mouseDownAt({view_->sinkColumnX(col) + 25, view_->rowY(studioRow(0)) + 5}, 0);
    view_->mouseUpAt({view_->sinkColumnX(col) + 25, view_->rowY(studioRow(0)) + 5});
    EXPECT_EQ(ctl_->routeForSinkEndpoint(col), -1);
}

TEST_F(ExclusiveGestures, PaintingGrowsDiagonallyAndShrinksBack) {
    const int r0 = studioRow(2), c0 = studioCol(5);
    view_->mouseDownAt(centre(r0, c0), 0);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0), r0);
    // The pointer is three rows and two columns away from the pressed cell. The smaller distance
    // counts, so two cells are painted and column c0 + 3 stays empty.
    view_->mouseDraggedTo(at(r0 + 3.9, c0 + 2.2)); // two whole diagonal steps
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 1), r0 + 1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 2), r0 + 2);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 3), -1);
    view_->mouseDraggedTo(at(r0 + 0.5, c0 + 0.5)); // back: the two steps are cleared
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0), r0);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 1), -1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 2), -1);
    view_->mouseUpAt(at(r0 + 0.5, c0 + 0.5));
}

TEST_F(ExclusiveGestures, PaintingStopsAtTheDeviceEdgeAndStaysStopped) {
    // Speakers (2 channels) is followed by Studio: the second step would leave it.
    const int r0 = studioRow(0), c0 = speakerCol(0);
    // The rest of the test relies on this layout: one step to the right stays in Speakers and the
    // next would enter Studio.
    ASSERT_EQ(studioCol(0), speakerCol(1) + 1);
    view_->mouseDownAt(centre(r0, c0), 0);
    view_->mouseDraggedTo(at(r0 + 3.5, c0 + 3.5));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 1), r0 + 1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(0)), -1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(1)), -1);
    // Further along the diagonal, c0 + 5 is studioCol(3), well inside Studio, and the painting
    // must not resume there.
    view_->mouseDraggedTo(at(r0 + 5.5, c0 + 5.5));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(3)), -1);
    // Returning still clears the painted step, so having hit the edge does not end the gesture.
    view_->mouseDraggedTo(at(r0 + 0.2, c0 + 0.2));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0 + 1), -1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(c0), r0);
    view_->mouseUpAt(at(r0 + 0.2, c0 + 0.2));

    // At the matrix edge, and moving up or left never paints.
    const int last = ctl_->sinkEndpointCount() - 1;
    // Starts in the last column, so there is no cell to step into; the move up and to the left
    // afterwards must not paint one either.
    view_->mouseDownAt(centre(studioRow(1), last), 0);
    view_->mouseDraggedTo(at(studioRow(1) + 4.5, last + 4.5));
    view_->mouseDraggedTo(at(studioRow(1) - 1.5, last - 1.5));
    view_->mouseUpAt(at(studioRow(1) - 1.5, last - 1.5));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(last), studioRow(1));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(last - 1), -1);
}

TEST_F(ExclusiveGestures, ErasingClearsEveryColumnThePathCrosses) {
    // Columns 1..4 of Studio fed by various sources; the drag starts on a routed cell.
    const int r = studioRow(0);
    // A routed start cell turns the press into an erase instead of a paint.
    ctl_->setRoute(r, studioCol(0));
    ctl_->setRoute(studioRow(5), studioCol(1));
    ctl_->setRoute(studioRow(6), studioCol(2));
    ctl_->setRoute(studioRow(7), studioCol(3));
    ctl_->setRoute(micRow(0), speakerCol(1));
    view_->mouseDownAt(centre(r, studioCol(0)), 0);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(0)), -1);
    // One move jumps from column 0 to column 2, so column 1 between them has to be filled in. The
    // columns are cleared whatever row feeds them: their sources are rows 5 and 6, while the
    // pointer travels from row 0 to row 2.
    view_->mouseDraggedTo(centre(r + 2, studioCol(2))); // crosses columns 1 and 2
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(1)), -1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(2)), -1);
    EXPECT_EQ(ctl_->routeForSinkEndpoint(studioCol(3)), studioRow(7));
    // Into another sink device: nothing there is cleared.
    view_->mouseDraggedTo(centre(r + 2, speakerCol(1)));
    EXPECT_EQ(ctl_->routeForSinkEndpoint(speakerCol(1)), micRow(0));
    view_->mouseUpAt(centre(r + 2, speakerCol(1)));
}

using SummingGestures = MatrixFixture;

TEST_F(SummingGestures, CommandClickTogglesTheSummingInput) {
    const int r = studioRow(1), c = studioCol(0);
    // On a column without inputs the click also makes it a summing column.
    view_->mouseDownAt(centre(r, c), kModifierCommand);
    view_->mouseUpAt(centre(r, c));
    EXPECT_TRUE(ctl_->sinkEndpointIsSumming(c));
    EXPECT_TRUE(ctl_->isConnected(r, c));
    addSumming(studioRow(2), c);
    view_->mouseDownAt(centre(r, c), kModifierCommand);
    view_->mouseUpAt(centre(r, c));
    EXPECT_FALSE(ctl_->isConnected(r, c));
    EXPECT_TRUE(ctl_->isConnected(studioRow(2), c));
}

TEST_F(SummingGestures, CommandDragAddsDownwardAndTakesBackAllButTheFirst) {
    const int r0 = studioRow(1), c = studioCol(0);
    // Shift is held as well and must not change what Command does.
    view_->mouseDownAt(centre(r0, c), kModifierCommand | kModifierShift);
    view_->mouseDraggedTo(centre(r0 + 3, c));
    for (int r = r0; r <= r0 + 3; ++r) {
        EXPECT_TRUE(ctl_->isConnected(r, c)) << r;
    }
    EXPECT_TRUE(ctl_->sinkEndpointIsSumming(c));
    EXPECT_EQ(ctl_->sinkEndpointInputCount(c), 4);
    view_->mouseDraggedTo(centre(micRow(0), c)); // another source device: ignored
    EXPECT_EQ(ctl_->sinkEndpointInputCount(c), 4);
    // studioRow(0) is above the pressed row but still in Studio, so unlike the Mic row it counts,
    // as a drag of no length downward: the rows below the first are taken back.
    view_->mouseDraggedTo(centre(r0 - 1, c)); // above the first row: back to the first
    EXPECT_EQ(ctl_->sinkEndpointInputCount(c), 1);
    EXPECT_TRUE(ctl_->isConnected(r0, c));
    view_->mouseUpAt(centre(r0 - 1, c));
    EXPECT_TRUE(ctl_->isConnected(r0, c)); // moved: no toggle at the release

    // From a summing input the gesture removes, in both directions.
    addSumming(r0 + 1, c);
    addSumming(r0 + 2, c);
    // The pressed input decides the mode: it is connected, so the drag removes the rows it passes,
    // here upward. Row r0 is not reached and stays.
    view_->mouseDownAt(centre(r0 + 2, c), kModifierCommand);
    view_->mouseDraggedTo(centre(r0 + 1, c));
    EXPECT_FALSE(ctl_->isConnected(r0 + 1, c));
    EXPECT_FALSE(ctl_->isConnected(r0 + 2, c));
    EXPECT_TRUE(ctl_->isConnected(r0, c));
    view_->mouseUpAt(centre(r0 + 1, c));
}

TEST_F(SummingGestures, PlainPressOnASummingColumnAddsOrDragsTheGain) {
    const int c = studioCol(0);
    addSumming(studioRow(0), c, 0.5f);
    // There is no input here yet, so the press adds one at unity. The input at 0.5 keeps its gain,
    // which the gain drag below starts from.
    view_->mouseDownAt(centre(studioRow(2), c), 0);
    EXPECT_TRUE(ctl_->isConnected(studioRow(2), c));
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, studioRow(2)), 1.0f);
    view_->mouseUpAt(centre(studioRow(2), c));

    const int r = studioRow(0);
    view_->mouseDownAt(centre(r, c), 0);
    ASSERT_TRUE(view_->isGainDragging());
    EXPECT_FLOAT_EQ(view_->gainDragValue(), 0.5f);
    struct Step {
        double dy; // from the cell's top edge
        float gain;
    };
    // The gain is 1 - dy / 24, held between 0 and 1: 6 gives 0.75, 24 gives 0 and -40 gives 1. The
    // steps jump back and forth because the value depends on where the pointer is, not on how it
    // got there, so 90 followed by 12 still gives 0.5.
    for (const Step s : {Step{6, 0.75f}, Step{-40, 1.0f}, Step{0, 1.0f}, Step{24, 0.0f},
                         Step{90, 0.0f}, Step{12, 0.5f}}) {
        // 200 to the right is far outside the cell: just the height counts once the drag has
        // begun.
        view_->mouseDraggedTo({view_->sinkColumnX(c) + 200, view_->rowY(r) + s.dy});
        EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, r), s.gain) << s.dy;
        EXPECT_FLOAT_EQ(view_->gainDragValue(), s.gain);
    }
    view_->mouseUpAt(centre(r, c));
    EXPECT_FALSE(view_->isGainDragging());
}

TEST_F(SummingGestures, OneDragIsOneUndoStep) {
    const int c = studioCol(0);
    const int r = studioRow(0);
    addSumming(r, c, 0.5f);
    ctl_->clearUndoHistory();
    view_->mouseDownAt(centre(r, c), 0);
    ASSERT_TRUE(view_->isGainDragging());
    for (int step = 0; step <= 24; ++step) { // 25 gain steps of one drag
        view_->mouseDraggedTo({view_->sinkColumnX(c) + 200, view_->rowY(r) + step});
    }
    view_->mouseUpAt(centre(r, c));
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, r), 0.0f);
    EXPECT_EQ(ctl_->undoDepth(), 1);
    // One undo goes back to 0.5, the gain before the press, and not to one of the values in
    // between.
    ctl_->undo();
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, r), 0.5f);

    // The next press starts a step of its own.
    view_->mouseDownAt(centre(r, c), 0);
    view_->mouseDraggedTo({view_->sinkColumnX(c) + 200, view_->rowY(r) + 6});
    view_->mouseUpAt(centre(r, c));
    // The undone drag was waiting for a redo. The new one takes its place, so the depth is 1 and
    // nothing is left to redo.
    EXPECT_EQ(ctl_->undoDepth(), 1);
    EXPECT_FALSE(ctl_->canRedo());
}

using MuteAndSolo = MatrixFixture;

TEST_F(MuteAndSolo, ControlDragMutesUnlessAllAreMuted) {
    const int c = studioCol(0), r0 = studioRow(0);
    for (int r = r0; r < r0 + 3; ++r) {
        addSumming(r, c);
    }
    // Rows 0 and 2 start muted and row 1 does not. One unmuted input is enough for the first drag
    // to mute all three; the second finds them all muted and unmutes them.
    ctl_->setRouteMuted(true, r0, c);
    ctl_->setRouteMuted(true, r0 + 2, c);
    auto controlDrag = [&](int from, int to) {
        view_->mouseDownAt(centre(from, c), kModifierControl);
        view_->mouseDraggedTo(centre(to, c));
        view_->mouseUpAt(centre(to, c));
    };
    controlDrag(r0 + 2, r0); // upward works as well
    for (int r = r0; r < r0 + 3; ++r) {
        EXPECT_TRUE(ctl_->isRouteMuted(r, c)) << r;
    }
    controlDrag(r0, r0 + 2);
    for (int r = r0; r < r0 + 3; ++r) {
        EXPECT_FALSE(ctl_->isRouteMuted(r, c)) << r;
    }
    const int depth = ctl_->undoDepth();
    controlDrag(r0 + 4, r0 + 6); // unconnected cells only
    EXPECT_EQ(ctl_->undoDepth(), depth);
    EXPECT_FALSE(ctl_->isConnected(r0 + 4, c));

    // A drag that leaves the start device keeps its last row inside it.
    controlDrag(r0, micRow(0));
    EXPECT_TRUE(ctl_->isRouteMuted(r0, c));
    EXPECT_FALSE(ctl_->isRouteMuted(r0 + 1, c));
}

TEST_F(MuteAndSolo, OptionPressSolosAConnectedInput) {
    const int c = studioCol(0);
    addSumming(studioRow(0), c);
    addSumming(studioRow(1), c);
    view_->mouseDownAt(centre(studioRow(3), c), kModifierOption); // unconnected
    EXPECT_FALSE(ctl_->hasActiveSolo());
    // For the left button Option comes before Command, whereas a right-button range with both
    // takes Command.
    view_->mouseDownAt(centre(studioRow(1), c), kModifierOption | kModifierCommand);
    view_->mouseUpAt(centre(studioRow(1), c));
    EXPECT_TRUE(ctl_->isSinkEndpointInputSoloed(c, studioRow(1)));
    EXPECT_TRUE(ctl_->sinkEndpointIsSumming(c)); // Option wins: no summing toggle
    EXPECT_EQ(ctl_->sinkEndpointInputCount(c), 2);
    view_->mouseDownAt(centre(studioRow(1), c), kModifierOption);
    view_->mouseUpAt(centre(studioRow(1), c));
    EXPECT_FALSE(ctl_->hasActiveSolo());
}

// The platform's mouse events reach the gestures with their buttons and
// modifiers: Ctrl as Control, Alt as Option, Meta as Command.
TEST_F(MuteAndSolo, QtMouseEventsDriveTheGestures) {
    const int c = studioCol(0), r0 = studioRow(0);
    for (int r = r0; r < r0 + 3; ++r) {
        addSumming(r, c);
    }
    // Our own device: the process-wide default one would outlive the
    // application that the test support tears down at exit.
    const QPointingDevice mouse(QStringLiteral("test mouse"), 1, QInputDevice::DeviceType::Mouse,
                                QPointingDevice::PointerType::Generic,
                                QInputDevice::Capability::Position, 1, 3);
    // Delivers the event directly, so its effect is visible when the call returns. As in Qt's own
    // events, `button` is the one that changed and `held` are those down afterwards: the pressed
    // one during press and move, none at the release.
    auto send = [&](QEvent::Type type, int row, Qt::MouseButton button, Qt::MouseButtons held,
                    Qt::KeyboardModifiers modifiers) {
        const QPointF at = centre(row, c);
        QMouseEvent event(type, at, view_->mapToGlobal(at), button, held, modifiers, &mouse);
        QApplication::sendEvent(view_.get(), &event);
    };
    auto drag = [&](Qt::MouseButton button, Qt::KeyboardModifiers modifiers, int from, int to) {
        send(QEvent::MouseButtonPress, from, button, button, modifiers);
        send(QEvent::MouseMove, to, Qt::NoButton, button, modifiers);
        send(QEvent::MouseButtonRelease, to, button, Qt::NoButton, modifiers);
    };
    drag(Qt::LeftButton, Qt::ControlModifier, r0, r0 + 2); // Control drag: mute
    for (int r = r0; r < r0 + 3; ++r) {
        EXPECT_TRUE(ctl_->isRouteMuted(r, c)) << r;
    }
    // The inputs are muted by now, which does not stop the gain range. Row r0 lies outside it and
    // keeps unity.
    drag(Qt::RightButton, Qt::AltModifier, r0 + 1, r0 + 2); // Option range: unity to silence
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, r0), 1.0f);
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, r0 + 1), 0.0f);
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(c, r0 + 2), 0.0f);
    drag(Qt::LeftButton, Qt::MetaModifier, r0 + 3, r0 + 4); // Command drag: add inputs
    EXPECT_TRUE(ctl_->isConnected(r0 + 3, c));
    EXPECT_TRUE(ctl_->isConnected(r0 + 4, c));
    // With no button held a move is a hover and not part of a drag.
    send(QEvent::MouseMove, r0 + 5, Qt::NoButton, Qt::NoButton, Qt::NoModifier); // hover
    EXPECT_EQ(view_->hoverRow(), r0 + 5);
    EXPECT_EQ(view_->hoverCol(), c);
}

using Scrolling = MatrixFixture;

TEST_F(Scrolling, ShiftWheelScrollsSidewaysWithinTheEnds) {
    QScrollArea area;
    MatrixView* view = showGridIn(area);
    // The largest scroll position: what is left of the grid's width beyond the visible part.
    // Without an overflow there would be nothing to scroll.
    const int limit = view->width() - area.viewport()->width();
    ASSERT_GT(limit, 0);
    QScrollBar* bar = area.horizontalScrollBar();

    // A negative delta moves right: the new position is the old one minus the delta, held between
    // 0 and limit. So 0 - (-100) is 100, and 100 + 10000 stops at limit.
    EXPECT_TRUE(view->scrollWheelBy(-100, kModifierShift));
    EXPECT_EQ(bar->value(), 100);
    EXPECT_TRUE(view->scrollWheelBy(-10000, kModifierShift));
    EXPECT_EQ(bar->value(), limit);
    EXPECT_TRUE(view->scrollWheelBy(30, kModifierShift));
    EXPECT_EQ(bar->value(), limit - 30);
    EXPECT_TRUE(view->scrollWheelBy(10000, kModifierShift));
    EXPECT_EQ(bar->value(), 0);
    EXPECT_FALSE(view->scrollWheelBy(-100, 0)); // passed on for ordinary scrolling
    EXPECT_EQ(bar->value(), 0);

    MatrixView alone; // no scroll view: consumed, nothing moves
    EXPECT_TRUE(alone.scrollWheelBy(-100, kModifierShift));
}

TEST_F(Scrolling, ExclusiveDragNearTheLeftEdgeScrollsLeftUntilZero) {
    QScrollArea area;
    MatrixView* view = showGridIn(area);
    QScrollBar* bar = area.horizontalScrollBar();
    bar->setValue(20);
    ASSERT_EQ(bar->value(), 20);

    const int c = studioCol(4), r = studioRow(0);
    const QPointF press(view->sinkColumnX(c) + 12, view->rowY(r) + 12);
    view->mouseDownAt(press, 0);
    ASSERT_TRUE(view->isDragging());
    const QRectF visible = view->visibleRect();
    // 10 from the left edge of the visible part is near enough to start the scrolling, but the bar
    // moves with the ticks. The test calls these itself, without waiting for a timer.
    view->mouseDraggedTo({visible.left() + 10, press.y()});
    ASSERT_TRUE(view->isAutoScrolling());
    view->autoScrollTick();
    // A tick moves 6 to the left: 20, 14, 8, 2, and then 0, since a further full step would give
    // -4.
    EXPECT_EQ(bar->value(), 14);
    view->autoScrollTick();
    view->autoScrollTick();
    EXPECT_EQ(bar->value(), 2);
    view->autoScrollTick();
    EXPECT_EQ(bar->value(), 0);
    view->autoScrollTick();
    EXPECT_EQ(bar->value(), 0);

    // Back in the middle of the visible region the scrolling stops.
    const QRectF now = view->visibleRect();
    view->mouseDraggedTo(now.center());
    EXPECT_FALSE(view->isAutoScrolling());
    // It is still the same drag, so nearing the edge starts the scrolling again, and the release
    // ends it there.
    view->mouseDraggedTo({now.left() + 5, now.center().y()});
    EXPECT_TRUE(view->isAutoScrolling());
    view->mouseUpAt(now.center());
    EXPECT_FALSE(view->isAutoScrolling());
}

using DuringAStart = MatrixFixture;

TEST_F(DuringAStart, ViewsReadOnlyTheRestartFlagAndIgnoreInput) {
    const int r = studioRow(1), c = studioCol(1);
    const QPointF cell = centre(r, c);
    MatrixHeaderView left;
    left.setEngine(ctl_);
    left.setRole(MatrixHeaderView::Left);
    left.resize(270, 200);
    int expandChanges = 0;
    left.setOnExpandChanged([&] { ++expandChanges; });
    // A restart's flag stays raised until the main queue, which only the
    // pumping below runs, takes its result.
    ctl_->performRestart();
    ASSERT_TRUE(ctl_->isRestarting());
    // Starts transparent, so a pixel with alpha 0 proves that the view painted nothing there.
    QImage grid(view_->size(), QImage::Format_ARGB32_Premultiplied);
    grid.fill(Qt::transparent);
    view_->render(&grid, {}, {}, QWidget::RenderFlags()); // no window background
    EXPECT_EQ(grid.pixelColor(5, 5).alpha(), 0);          // nothing drawn
    EXPECT_EQ(view_->renderCount(), 0u);
    view_->mouseMovedTo(cell);
    EXPECT_EQ(view_->hoverRow(), -1);
    view_->mouseDownAt(cell, 0);
    EXPECT_FALSE(view_->isDragging());
    view_->mouseDownAt(cell, kModifierControl);
    view_->mouseUpAt(cell);
    view_->rightMouseDownAt(cell, kModifierOption);
    view_->rightMouseUpAt(cell);
    view_->flashTick();
    view_->updateContentSize();
    left.mouseDownAt({2, 3});
    EXPECT_EQ(expandChanges, 0);
    const QImage header = renderWidget(left);
    EXPECT_TRUE(sameColor(header.pixelColor(4, 5), header.pixelColor(100, 100))); // background only
    // Lets the restart finish before the test's objects are destroyed.
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
}

// Shift, Control, Alt and Meta set a bit each, so combinations are joined with OR, and the keypad
// modifier, which has no mask, adds nothing.
TEST(MatrixModifiers, QtModifiersBecomeTheMasks) {
    EXPECT_EQ(modifierMaskFromQt(Qt::ShiftModifier), 1u << 17);
    EXPECT_EQ(modifierMaskFromQt(Qt::ControlModifier), 1u << 18);
    EXPECT_EQ(modifierMaskFromQt(Qt::AltModifier), 1u << 19);
    EXPECT_EQ(modifierMaskFromQt(Qt::MetaModifier), 1u << 20);
    EXPECT_EQ(modifierMaskFromQt(Qt::ShiftModifier | Qt::MetaModifier), (1u << 17) | (1u << 20));
    EXPECT_EQ(modifierMaskFromQt(Qt::KeypadModifier), 0u);
}

} // namespace
