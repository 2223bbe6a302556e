// What the grid draws: the colours of every cell state in the light and the
// dark appearance, the separators, the overlays, and when the cached picture
// is rendered again.
#include "matrix_test_support.h"

#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

namespace {

const QColor kBlueLight(0, 122, 255), kBlueDark(10, 132, 255);
const QColor kGreenLight(52, 199, 89), kGreenDark(48, 209, 88);
const QColor kRedLight(255, 59, 48), kRedDark(255, 69, 58);
// The solo gold is the same in both appearances, so it is a single constant and not a field of
// Theme.
const QColor kGold = QColor::fromRgbF(1.0f, 0.84f, 0.0f);

// One set of expected colours per appearance. The four doubles are grey levels from 0 to 1 for
// grey(), so 0.94 is about 240. The name ends up in the test's own name, which googletest requires
// to be unique and made of letters, digits or underscores.
struct Theme {
    AppearanceName appearance;
    const char* name;
    double bg, sep, idle, hover;
    QColor blue, green, red;
};

class MatrixDrawing : public MatrixFixture, public ::testing::WithParamInterface<Theme> {
  protected:
    // View coordinates are used directly as image coordinates, cut to whole pixels, which holds as
    // long as the picture has one pixel per view unit.
    QColor pixel(const QImage& image, QPointF p) const {
        return image.pixelColor(int(p.x()), int(p.y()));
    }
    // Inside the cell, clear of its frame, dot and knob.
    QPointF fillPoint(int row, int col) const {
        return {view_->sinkColumnX(col) + 4, view_->rowY(row) + 4};
    }
    QImage render(const char* what) {
        return renderWidget(*view_, QStringLiteral("matrix_%1_%2").arg(GetParam().name, what));
    }
};

TEST_P(MatrixDrawing, CellStatesHaveTheirColours) {
    const Theme& t = GetParam();
    SetApplicationAppearance(t.appearance);
    ctl_->toggleSourceDeviceExpanded(mic_); // Mic becomes one whole-device row
    // Looked up after the toggle, because collapsing Mic changes the number of source rows.
    const int micRow = sourceEndpoint(mic_);
    const int exclusiveCol = studioCol(0), sumCol = studioCol(1), soloCol = studioCol(2);
    ctl_->setRoute(studioRow(0), exclusiveCol);
    addSumming(studioRow(0), sumCol, 1.0f);
    addSumming(studioRow(1), sumCol, 0.0f);
    addSumming(studioRow(2), sumCol, 0.5f);
    ctl_->setRouteMuted(true, studioRow(2), sumCol);
    addSumming(studioRow(0), soloCol);
    addSumming(studioRow(1), soloCol);
    // With this setting on, soloing row 0 makes row 1 solo-muted. The assertion below stops the
    // test if it did not, since the blink checks depend on it.
    ctl_->setSoloMutesOthers(true);
    ctl_->toggleSolo(soloCol, studioRow(0));
    ASSERT_TRUE(ctl_->isSinkEndpointInputSoloMuted(soloCol, studioRow(1)));
    view_->updateContentSize();

    QImage image = render("cells");
    EXPECT_TRUE(sameColor(pixel(image, {5, 5}), grey(t.bg)));
    // An unconnected cell between two expanded devices has the hover grey even though no pointer
    // is over it. The idle grey belongs to the cell in Mic's whole-device row.
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(3), studioCol(5))), grey(t.hover)));
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(micRow, studioCol(5))), grey(t.idle)));
    // Exclusive: blue with a white dot.
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(0), exclusiveCol)), t.blue));
    EXPECT_TRUE(sameColor(pixel(image, centre(studioRow(0), exclusiveCol)), Qt::white));
    // Summing: green, the knob at the top for gain 1 and at the bottom for 0.
    const double knobX = view_->sinkColumnX(sumCol) + 12;
    // The knob travels 16 pixels: it covers a point 4 below the cell's top at gain 1 and a point
    // 20 below at gain 0. Both points are read for both inputs, so a knob in the wrong place
    // fails.
    const double top1 = view_->rowY(studioRow(0)) + 4, top0 = view_->rowY(studioRow(1)) + 4;
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(0), sumCol)), t.green));
    EXPECT_TRUE(sameColor(pixel(image, {knobX, top1}), Qt::white));
    // The wide tolerance makes this check stricter: a pixel within 60 of white fails as well.
    EXPECT_FALSE(sameColor(pixel(image, {knobX, top1 + 16}), Qt::white, 60));
    EXPECT_TRUE(sameColor(pixel(image, {knobX, top0 + 16}), Qt::white));
    EXPECT_FALSE(sameColor(pixel(image, {knobX, top0}), Qt::white, 60));
    // Muted red; soloed gold; the solo-muted input blinks green and red.
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(2), sumCol)), t.red));
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(0), soloCol)), kGold));
    EXPECT_FALSE(view_->flashPhase());
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(1), soloCol)), t.green));
    // One tick flips the phase and the second one below brings it back, without any change to the
    // routes.
    view_->flashTick();
    image = render("blink");
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(1), soloCol)), t.red));
    view_->flashTick();
    image = render("blink2");
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(1), soloCol)), t.green));

    // Muted wins over soloed.
    ctl_->setRouteMuted(true, studioRow(0), soloCol);
    // The mute is set on the controller and not by a gesture, so the test itself marks the cached
    // picture as stale.
    view_->invalidateCache();
    image = render("mutedsolo");
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(0), soloCol)), t.red));

    // Separators: the bar before the first column and between sink devices.
    const double y = view_->rowY(studioRow(3)) + 10;
    EXPECT_TRUE(sameColor(pixel(image, {267, y}), grey(t.sep)));
    EXPECT_TRUE(sameColor(pixel(image, {view_->sinkColumnX(studioCol(0)) - 3, y}), grey(t.sep)));
    // Two columns of the same device have no separator between them. Cell grey or background is
    // accepted, and a tolerance of 2 keeps both apart from a bar: in the light theme about 199 or
    // 240 against 158.
    EXPECT_TRUE(
        sameColor(pixel(image, {view_->sinkColumnX(speakerCol(1)) - 3, y}), grey(t.hover), 2) ||
        sameColor(pixel(image, {view_->sinkColumnX(speakerCol(1)) - 3, y}), grey(t.bg), 2));
}

TEST_P(MatrixDrawing, OverlaysAreDrawnOverTheCachedPicture) {
    SetApplicationAppearance(GetParam().appearance);
    const int c = studioCol(0);
    ctl_->setRoute(studioRow(0), studioCol(3));
    addSumming(studioRow(0), c);
    addSumming(studioRow(2), c);
    const QImage before = render("before");
    // Counted after the first picture, when the cache is fresh, so an unchanged count later shows
    // that the hover bands are painted over the cached picture and not into it.
    const uint64_t renders = view_->renderCount();

    // Hover: bands and the hovered cell drawn over the cells (lighter, never
    // hiding them), the row's connected cells again on top.
    view_->mouseMovedTo(centre(studioRow(0), studioCol(5)));
    QImage image = render("hover");
    EXPECT_EQ(view_->renderCount(), renders);
    // The expected result of painting white at the given strength over a colour. A channel of 199
    // becomes 210 under a band of 0.2 (199 * 0.8 + 51), and 233 under the hovered cell's further
    // 0.5.
    const auto over = [](const QColor& under, double alpha) {
        const auto mix = [alpha](int c) { return int(std::lround(c * (1 - alpha) + 255 * alpha)); };
        return QColor(mix(under.red()), mix(under.green()), mix(under.blue()));
    };
    const QPointF hovered = fillPoint(studioRow(0), studioCol(5));
    const QColor underCell = pixel(before, hovered);
    // The row and column bands cross here, yet the 0.2 is applied once.
    EXPECT_TRUE(sameColor(pixel(image, hovered), over(over(underCell, 0.2), 0.5), 3))
        << pixel(image, hovered).name().toStdString();
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(0), studioCol(3))), GetParam().blue));
    // The third point lies at x 5, so the row's band must reach into the source band left of the
    // grid.
    for (const QPointF inBand : {fillPoint(studioRow(0), studioCol(6)),
                                 fillPoint(studioRow(3), studioCol(5)), QPointF(5, hovered.y())}) {
        const QColor under = pixel(before, inBand);
        const QColor band = pixel(image, inBand);
        EXPECT_EQ(band.alpha(), 255);
        EXPECT_TRUE(sameColor(band, over(under, 0.2), 3))
            << band.name().toStdString() << " over " << under.name().toStdString();
        EXPECT_GE(band.lightness(), under.lightness());
    }
    view_->mouseExitedView();
    EXPECT_EQ(view_->hoverRow(), -1);
    EXPECT_EQ(view_->hoverCol(), -1);

    // A Control range marks its connected cells gold inside a darker frame.
    view_->mouseDownAt(centre(studioRow(0), c), kModifierControl);
    view_->mouseDraggedTo(centre(studioRow(2), c));
    // Drawn before the release, since the marking belongs to a range still in progress. Row 1 lies
    // in the range but has no input, so it keeps its plain grey.
    image = render("mutedrag");
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(0), c)), kGold));
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(2), c)), kGold));
    EXPECT_TRUE(sameColor(pixel(image, fillPoint(studioRow(1), c)), grey(GetParam().hover)));
    EXPECT_TRUE(sameColor(pixel(image, {view_->sinkColumnX(c), view_->rowY(studioRow(0)) + 12}),
                          QColor::fromRgbF(0.7f, 0.5f, 0.0f)));
    view_->mouseUpAt(centre(studioRow(2), c));

    // The gain-drag label sits right of the cell on a black ground.
    view_->mouseDownAt(centre(studioRow(0), c), 0);
    ASSERT_TRUE(view_->isGainDragging());
    image = render("gaindrag");
    const QColor label = pixel(image, {view_->sinkColumnX(c) + 27, view_->rowY(studioRow(0)) + 12});
    EXPECT_TRUE(sameColor(label, QColor(0, 0, 0, 204)));
    view_->mouseUpAt(centre(studioRow(0), c));
}

INSTANTIATE_TEST_SUITE_P(Appearances, MatrixDrawing,
                         ::testing::Values(Theme{AppearanceName::Aqua, "light", 0.94, 0.62, 0.88,
                                                 0.78, kBlueLight, kGreenLight, kRedLight},
                                           Theme{AppearanceName::DarkAqua, "dark", 0.13, 0.50, 0.16,
                                                 0.24, kBlueDark, kGreenDark, kRedDark}),
                         [](const auto& info) { return std::string(info.param.name); });

using MatrixCache = MatrixFixture;

// renderCount counts redraws of the cached picture, cacheContextCount the bitmaps created for it.
// Through the steps they go 1 and 1, then 2 and 1 after a route change, then 3 and 2 after a
// resize.
TEST_F(MatrixCache, RenderedOnlyWhenStaleAndBitmapKeptWhileTheSizeStays) {
    SetApplicationAppearance(AppearanceName::Aqua);
    renderWidget(*view_);
    EXPECT_EQ(view_->renderCount(), 1u);
    EXPECT_EQ(view_->cacheContextCount(), 1u);
    EXPECT_FALSE(view_->needsRender());
    EXPECT_EQ(view_->cacheImage().format(), QImage::Format_ARGB32_Premultiplied);
    EXPECT_EQ(view_->cacheImage().size(), view_->size());
    EXPECT_EQ(view_->cacheImage().devicePixelRatio(), 1.0);
    renderWidget(*view_);
    EXPECT_EQ(view_->renderCount(), 1u);

    // A gesture that changes the model renders again into the same bitmap.
    view_->mouseDownAt(centre(studioRow(0), studioCol(0)), 0);
    view_->mouseUpAt(centre(studioRow(0), studioCol(0)));
    renderWidget(*view_);
    EXPECT_EQ(view_->renderCount(), 2u);
    EXPECT_EQ(view_->cacheContextCount(), 1u);

    // The solo blink renders only while a solo is active.
    view_->flashTick();
    EXPECT_FALSE(view_->needsRender());
    EXPECT_FALSE(view_->flashPhase());

    view_->resize(view_->width() + 10, view_->height());
    renderWidget(*view_);
    EXPECT_EQ(view_->renderCount(), 3u);
    EXPECT_EQ(view_->cacheContextCount(), 2u);
}

TEST_F(MatrixCache, ScrollingRendersTheVisibleRegionAgainIntoTheSameBitmap) {
    QScrollArea area;
    MatrixView* view = showGridIn(area);
    renderWidget(area);
    // A baseline is taken because showing the grid in a scroll area may already have rendered it
    // more than once.
    const uint64_t renders = view->renderCount();
    ASSERT_GE(renders, 1u);
    EXPECT_EQ(view->cacheImage().size(), area.viewport()->size()); // only the visible part
    // One pixel is enough: the bitmap covers just the viewport, so a scroll changes its contents
    // but not its size.
    area.horizontalScrollBar()->setValue(1);
    renderWidget(area);
    EXPECT_EQ(view->renderCount(), renders + 1);
    EXPECT_EQ(view->cacheContextCount(), 1u);
    EXPECT_EQ(view->visibleRect().topLeft(), QPointF(1, 0));
    renderWidget(area);
    EXPECT_EQ(view->renderCount(), renders + 1);
}

TEST_F(MatrixCache, WithoutControllerOnlyBackgroundAndTheFirstSeparators) {
    SetApplicationAppearance(AppearanceName::Aqua);
    MatrixView view;
    view.updateContentSize();
    const QImage image = renderWidget(view, QStringLiteral("matrix_empty"));
    EXPECT_TRUE(sameColor(image.pixelColor(100, 20), grey(0.94)));
    EXPECT_TRUE(sameColor(image.pixelColor(267, 80), grey(0.62)));
    const int separatorY = int(view.headerHeight()) - 3; // the bar under the header
    EXPECT_TRUE(sameColor(image.pixelColor(100, separatorY), grey(0.62)));
    // With columns, x 272 would lie in the first cell; without a controller there are none, so it
    // shows background.
    EXPECT_TRUE(sameColor(image.pixelColor(272, 80), grey(0.94)));
}

} // namespace
