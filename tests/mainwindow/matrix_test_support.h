#pragma once
// A controller over simulated devices, every device shown per channel, and
// a matrix view over it; helpers that find cells and their points.

#include "Appearance.h"
#include "EngineController.h"
#include "MatrixView.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"

#include <QColor>
#include <QScrollArea>

#include <memory>

class MatrixFixture : public ControllerTest {
  protected:
    MatrixFixture() { widgetTestApplication(); }

    void SetUp() override {
        ControllerTest::SetUp();
        // Sources in order: Mic (2), Studio (8); sinks: Speakers (2), Studio (8).
        install({simDevice("studio", "Studio", 8, 8), simDevice("spk", "Speakers", 0, 2),
                 simDevice("mic", "Mic", 2, 0)});
        makeController();
        ASSERT_TRUE(ctl_->start());
        ctl_->setAllSourcesExpanded(true);
        ctl_->setAllSinksExpanded(true);
        mic_ = sourceDevice("Mic");
        studioIn_ = sourceDevice("Studio");
        speakers_ = sinkDevice("Speakers");
        studioOut_ = sinkDevice("Studio");
        ASSERT_GE(mic_, 0);
        ASSERT_GE(studioIn_, 0);
        ASSERT_GE(speakers_, 0);
        ASSERT_GE(studioOut_, 0);
        view_ = std::make_unique<MatrixView>();
        view_->setEngine(ctl_);
        view_->updateContentSize();
    }

    // A second grid over the same controller, shown in `area` at 420 x 300.
    MatrixView* showGridIn(QScrollArea& area) {
        auto* view = new MatrixView;
        view->setEngine(ctl_);
        view->updateContentSize();
        area.setWidget(view);
        area.resize(420, 300);
        area.show();
        return view;
    }

    void TearDown() override {
        view_.reset();
        SetApplicationAppearance(std::nullopt);
        ControllerTest::TearDown();
    }

    // Row of a Studio input channel, column of a Studio output channel.
    int studioRow(int channel) const { return sourceEndpoint(studioIn_, channel); }
    int studioCol(int channel) const { return sinkEndpoint(studioOut_, channel); }
    int micRow(int channel) const { return sourceEndpoint(mic_, channel); }
    int speakerCol(int channel) const { return sinkEndpoint(speakers_, channel); }

    QPointF centre(int64_t row, int64_t col) const {
        return {view_->sinkColumnX(col) + 12, view_->rowY(row) + 12};
    }
    // A point at fractional row and column positions of the grid.
    QPointF at(double row, double col) const {
        return {MatrixView::kHeaderWidth + MatrixView::kPitch * col,
                view_->headerHeight() + MatrixView::kPitch * row};
    }

    // Makes (row, col) a summing input at `gain`.
    void addSumming(int row, int col, float gain = 1.0f) {
        ctl_->addSummingInput(col, row);
        ctl_->setGain(gain, col, row);
    }

    int mic_ = -1, studioIn_ = -1, speakers_ = -1, studioOut_ = -1;
    std::unique_ptr<MatrixView> view_;
};

inline bool sameColor(const QColor& a, const QColor& b, int tolerance = 2) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance &&
           std::abs(a.alpha() - b.alpha()) <= tolerance;
}

inline QColor grey(double level) {
    return QColor::fromRgbF(float(level), float(level), float(level), 1.0f);
}
