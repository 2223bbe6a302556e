// The level-meter panels: scales, held peaks, rows, clicks, inline rename and
// what they draw, over a controller with simulated devices.

#include "Appearance.h"
#include "MeterPanelView.h"
#include "UserDefaults.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QTemporaryDir>

#include <cmath>

namespace {

// Defaults of a panel in a private file.
struct PrivateDefaults {
    QTemporaryDir dir;
    std::shared_ptr<UserDefaults> defaults =
        std::make_shared<UserDefaults>(dir.filePath(QStringLiteral("meter-defaults.json")));
};

TEST(MeterScale, BarFractionsForBothScales) {
    widgetTestApplication();
    PrivateDefaults d;
    MeterView view;
    view.setDefaults(d.defaults);
    struct Case {
        std::optional<int> scale; // "MeterScale"; nullopt: absent
        float level;
        double fraction;
    };
    const Case cases[] = {
        {std::nullopt, 1.0f, 1.0},
        {std::nullopt, 0.0f, 0.0},
        {0, 0.1f, 2.0 / 3.0},
        {0, 0.01f, 1.0 / 3.0},
        {0, 0.001f, 0.0},
        {0, 0.0001f, 0.0}, // -80 dB: empty
        {0, -0.5f, 0.0},
        {0, 4.0f, 1.0},
        {2, 0.5f, (20 * std::log10(0.5) + 60) / 60}, // any value but 1 is decibels
        {1, 0.5f, 0.5},
        {1, 0.25f, 0.25},
        {1, 3.0f, 1.0},
        {1, 0.0f, 0.0},
    };
    for (const Case& c : cases) {
        if (c.scale) {
            d.defaults->setInteger(*c.scale, "MeterScale");
        } else {
            d.defaults->removeObjectForKey("MeterScale");
        }
        EXPECT_NEAR(view.barFractionForValue(c.level), c.fraction, 1e-6)
            << "scale " << c.scale.value_or(-1) << " level " << c.level;
    }
}

TEST(MeterDefaults, HoldModeAndScaleAreReadAndLimited) {
    widgetTestApplication();
    PrivateDefaults d;
    MeterView view;
    view.setDefaults(d.defaults);
    EXPECT_DOUBLE_EQ(view.peakHoldSeconds(), 1.0); // absent
    EXPECT_FALSE(view.meterRmsMode());
    EXPECT_FALSE(view.meterLinearScale());
    const std::pair<double, double> holds[] = {{0, 0}, {-3, 0}, {2.5, 2.5}, {10, 10}, {20, 10}};
    for (const auto& [stored, read] : holds) {
        d.defaults->setDouble(stored, "PeakHoldSeconds");
        EXPECT_DOUBLE_EQ(view.peakHoldSeconds(), read) << stored;
    }
    const std::pair<int, bool> modes[] = {{1, true}, {2, false}, {0, false}};
    for (const auto& [stored, rms] : modes) {
        d.defaults->setInteger(stored, "MeterMode");
        EXPECT_EQ(view.meterRmsMode(), rms) << stored;
    }
    d.defaults->setInteger(1, "MeterScale");
    EXPECT_TRUE(view.meterLinearScale());
}

TEST(MeterHeldPeak, HoldsForTheHoldTimeThenFollowsTheLevel) {
    struct Step {
        float level;
        double now;
        double hold;
        float held; // expected result
    };
    const Step steps[] = {
        {0.5f, 100.0, 1.0, 0.5f},  // first level taken
        {0.2f, 100.5, 1.0, 0.5f},  // held
        {0.2f, 101.0, 1.0, 0.5f},  // exactly the hold time: still held
        {0.2f, 101.01, 1.0, 0.2f}, // more than the hold time: falls back
        {0.9f, 101.02, 1.0, 0.9f}, // a higher level is taken at once
        {0.1f, 108.0, 10.0, 0.9f}, // a long hold keeps it
        {0.1f, 108.0, 0.0, 0.1f},  // hold off: always the level
        {0.05f, 108.0, 0.0005, 0.05f}, {0.01f, 108.0, 0.001, 0.05f},
    };
    float held = 0;
    double heldTime = 0;
    for (const Step& s : steps) {
        EXPECT_FLOAT_EQ(MeterView::updateHeldPeak(s.level, s.now, s.hold, held, heldTime), s.held)
            << "at " << s.now;
        EXPECT_FLOAT_EQ(held, s.held);
    }
}

// A pixel of an image as a colour without premultiplication.
QColor pixel(const QImage& image, double x, double y) {
    return image.pixelColor(int(x), int(y));
}

bool near(const QColor& a, const QColor& b, int tolerance = 3) {
    return std::abs(a.red() - b.red()) <= tolerance &&
           std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

QImage drawBar(MeterView& view, float level, float held) {
    QImage image(200, 30, QImage::Format_ARGB32);
    image.fill(Qt::black);
    QPainter painter(&image);
    view.drawLevelBar(painter, 10, 0, level, held);
    return image;
}

TEST(MeterDrawing, BarColoursAtTheThresholdsAndTheHeldMarker) {
    widgetTestApplication();
    PrivateDefaults d;
    d.defaults->setInteger(1, "MeterScale"); // linear: easy positions
    MeterView view;
    view.setDefaults(d.defaults);
    SetApplicationAppearance(AppearanceName::Aqua);
    const double barY = 12;
    struct Case {
        float level;
        QColor color;
    };
    const Case cases[] = {
        {0.05f, meter_colors::systemGreen()},   {0.1259f, meter_colors::systemGreen()},
        {0.126f, meter_colors::systemYellow()}, {0.5f, meter_colors::systemYellow()},
        {0.501f, meter_colors::systemRed()},    {1.7f, meter_colors::systemRed()}};
    for (const Case& c : cases) {
        const QImage image = drawBar(view, c.level, 0);
        EXPECT_TRUE(near(pixel(image, 12, barY), c.color)) << c.level;
        // Beyond the fill the background shows (a full bar has none).
        const double end = 10 + 140 * std::min(c.level, 1.0f);
        if (end < 148) {
            EXPECT_TRUE(near(pixel(image, end + 2, barY), meter_colors::barBackground()))
                << c.level;
        }
    }

    // The held marker sits at the held level's fraction, drawn over the
    // background; a level over 1 leaves no marker beyond the bar's end.
    const QImage held = drawBar(view, 0.05f, 0.5f);
    const QColor marker = pixel(held, 10 + 70, barY); // covers 79.5 to 80.5
    EXPECT_GT(marker.red(), 225);
    EXPECT_TRUE(near(pixel(held, 10 + 75, barY), meter_colors::barBackground()));
    const QImage over = drawBar(view, 1.5f, 3.0f);
    EXPECT_TRUE(near(pixel(over, 10 + 138, barY), meter_colors::systemRed()));
    EXPECT_TRUE(near(pixel(over, 10 + 150, barY), Qt::black));

    // Outline in the separator colour, background by appearance.
    const QImage empty = drawBar(view, 0, 0);
    EXPECT_TRUE(near(pixel(empty, 80, barY), QColor::fromRgbF(0.86f, 0.86f, 0.86f)));
    SetApplicationAppearance(AppearanceName::DarkAqua);
    const QImage dark = drawBar(view, 0, 0);
    EXPECT_TRUE(near(pixel(dark, 80, barY), QColor::fromRgbF(0.25f, 0.25f, 0.25f)));
    SetApplicationAppearance(AppearanceName::Aqua);
}

TEST(MeterDrawing, GeneratorBarStaysOnTheDecibelScaleAndLampsLight) {
    widgetTestApplication();
    SetApplicationAppearance(AppearanceName::Aqua);
    UserDefaults().setInteger(1, "MeterScale");
    GenMeterView gen;
    gen.resize(56, 16);
    gen.setLevel(0.5f); // -6 dB: 90 % of the bar (linear would be half)
    QImage image = renderWidget(gen, "gen-meter");
    EXPECT_TRUE(near(pixel(image, 45, 8), meter_colors::systemYellow()));
    EXPECT_TRUE(near(pixel(image, 53, 8), QColor::fromRgbF(0.86f, 0.86f, 0.86f)));
    gen.setLevel(2.0f);
    image = renderWidget(gen);
    EXPECT_TRUE(near(pixel(image, 53, 8), meter_colors::systemRed()));
    UserDefaults().removeObjectForKey("MeterScale");

    TotalClipView lamp;
    lamp.resize(8, 8);
    int clicks = 0;
    lamp.setOnClick([&] { ++clicks; });
    EXPECT_TRUE(near(pixel(renderWidget(lamp), 4, 4), QColor::fromRgbF(0.82f, 0.82f, 0.82f)));
    lamp.setLit(true);
    EXPECT_TRUE(near(pixel(renderWidget(lamp), 4, 4), meter_colors::systemRed()));
    SetApplicationAppearance(AppearanceName::DarkAqua);
    lamp.setLit(false);
    EXPECT_TRUE(near(pixel(renderWidget(lamp), 4, 4), QColor::fromRgbF(0.15f, 0.15f, 0.15f)));
    SetApplicationAppearance(AppearanceName::Aqua);
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(4, 4), QPointF(4, 4), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&lamp, &press);
    EXPECT_EQ(clicks, 1);
}

// ---- Panels over a running controller -----------------------------------------------

// Makes the application before the fixture's widgets.
struct WidgetApplicationFirst {
    WidgetApplicationFirst() { widgetTestApplication(); }
};

class MeterPanelTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        SetApplicationAppearance(AppearanceName::Aqua);
        install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 2, 0),
                 simDevice("mic-4", "Zoom", 4, 0)});
        makeController();
        ASSERT_TRUE(ctl_->start());
        ctl_->refreshNames(); // as the main window does after the start
        gen_ = ctl_->generatorSourceDeviceIndex();
        sources_.setEngine(ctl_);
        sources_.setShowsSources(true);
        sources_.setDefaults(defaults_);
        sources_.setClock([this] { return now_; });
        sinks_.setEngine(ctl_);
        sinks_.setDefaults(defaults_);
        sinks_.setClock([this] { return now_; });
        sources_.updateContentSize();
        sinks_.updateContentSize();
    }

    // Point in the middle of a device's row at x.
    QPointF inRow(const MeterView& view, int device, double x) const {
        const QRectF row = view.deviceRowRect(device);
        EXPECT_FALSE(row.isEmpty()) << device;
        return {x, row.top() + 12};
    }

    // Plays the generator's square wave at `gain` into the given sink
    // channel and runs a few output cycles.
    void playIntoSpeakers(float gain) {
        ctl_->setGeneratorType(3);
        ctl_->setGeneratorGain(gain);
        ctl_->setGeneratorEnabled(true);
        gen_ = ctl_->generatorSourceDeviceIndex();
        const int speakers = sinkDevice("Speakers");
        ctl_->toggleSinkDeviceExpanded(speakers);
        ctl_->toggleSourceDeviceExpanded(gen_);
        const int left = sinkEndpoint(speakers, 0);
        ctl_->setRoute(sourceEndpoint(gen_, 0), left);
        for (int i = 0; i < 4; ++i) {
            runOutputCycle(*backend_, "out-1", 2);
        }
    }

    WidgetApplicationFirst app_;
    // Cycles of constant samples at the microphone's two inputs, each
    // followed by a master cycle that meters them.
    void feedMic(float left, float right) {
        std::vector<float> samples(2 * 512);
        for (size_t i = 0; i < samples.size(); i += 2) {
            samples[i] = left;
            samples[i + 1] = right;
        }
        AudioBufferList in{};
        in.mNumberBuffers = 1;
        in.mBuffers[0] = {2, UInt32(samples.size() * sizeof(float)), samples.data()};
        for (int i = 0; i < 6; ++i) {
            backend_->runCycle("mic-1", &in, nullptr);
            runOutputCycle(*backend_, "out-1", 2);
        }
    }

    MeterView sources_;
    MeterView sinks_;
    double now_ = 1000;
    int gen_ = -1;
};

TEST_F(MeterPanelTest, RowsSkipTheGeneratorAndCoverEveryDevice) {
    ctl_->setGeneratorEnabled(true);
    gen_ = ctl_->generatorSourceDeviceIndex();
    ASSERT_GE(gen_, 0);
    EXPECT_EQ(sources_.deviceCount(), ctl_->sourceDeviceCount() - 1);
    EXPECT_EQ(sinks_.deviceCount(), ctl_->sinkDeviceCount());
    for (int r = 0; r < sources_.deviceCount(); ++r) {
        EXPECT_EQ(sources_.actualDeviceIndex(r), r < gen_ ? r : r + 1);
        EXPECT_NE(sources_.actualDeviceIndex(r), gen_);
    }
    EXPECT_TRUE(sources_.deviceRowRect(gen_).isEmpty());
    // A device hidden in the matrix keeps its row.
    const int mic = sourceDevice("Mic");
    ctl_->setSourceDevice(mic, false);
    EXPECT_FALSE(sources_.deviceRowRect(mic).isEmpty());
    EXPECT_EQ(sources_.contentHeight(), 25.0 * sources_.deviceCount() + 1);
}

TEST_F(MeterPanelTest, EmptyPanelIsTheMinimumSize) {
    MeterView view;
    auto idle = std::make_shared<EngineController>(); // never started: no devices
    view.setEngine(idle);
    view.updateContentSize();
    EXPECT_EQ(view.width(), 357);
    EXPECT_EQ(view.height(), 60);
    EXPECT_EQ(view.deviceCount(), 0);
}

TEST_F(MeterPanelTest, ClicksExpandToggleShownAndClearClips) {
    int filterChanges = 0;
    sources_.setOnFilterChanged([&] { ++filterChanges; });
    const int mic = sourceDevice("Mic");
    const int endpoints = ctl_->sourceEndpointCount();
    const double height = sources_.contentHeight();

    struct Click {
        double x;
        bool expanded; // after the click
        bool shown;
        int filterChanges;
    };
    const Click clicks[] = {
        {20, false, true, 0},  {21, false, true, 0}, // the gap between the two controls
        {19, true, true, 0},   {4, false, true, 0},  // expand and back
        {24, false, false, 1}, {43, false, true, 2}, // hide and show again
        {44, false, true, 2},                        // the name: a single click does nothing
    };
    for (const Click& c : clicks) {
        sources_.mouseDownAt(inRow(sources_, mic, c.x), 1);
        EXPECT_EQ(sources_.isSourceExpanded(mic), c.expanded) << c.x;
        EXPECT_EQ(ctl_->isSourceDeviceEnabled(mic), c.shown) << c.x;
        EXPECT_EQ(filterChanges, c.filterChanges) << c.x;
    }

    // Expansion adds a row per channel to this panel only.
    sources_.mouseDownAt(inRow(sources_, mic, 10), 1);
    EXPECT_TRUE(sources_.isDeviceExpanded(mic));
    EXPECT_FALSE(sinks_.isSinkExpanded(mic));
    EXPECT_DOUBLE_EQ(sources_.contentHeight(), height + 24 * 2);
    EXPECT_EQ(sources_.height(), int(std::ceil(height + 48)));
    EXPECT_FALSE(ctl_->isSourceDeviceExpanded(mic));
    EXPECT_EQ(ctl_->sourceEndpointCount(), endpoints);
    // A channel row is not a device row.
    const QRectF row = sources_.deviceRowRect(mic);
    EXPECT_EQ(sources_.deviceIndexAtPoint({100, row.bottom() + 10}), -1);
    EXPECT_EQ(sources_.deviceIndexAtPoint({100, row.top() + 1}), mic);
    EXPECT_EQ(sources_.deviceIndexAtPoint({100, row.top() - 0.5}), -1); // the separator

    // Clicking a hidden device's checkbox in the sinks panel shows it again.
    int sinkChanges = 0;
    sinks_.setOnFilterChanged([&] { ++sinkChanges; });
    const int speakers = sinkDevice("Speakers");
    ctl_->setSinkDevice(speakers, false);
    const int sinkEndpoints = ctl_->sinkEndpointCount();
    sinks_.mouseDownAt(inRow(sinks_, speakers, 30), 1);
    EXPECT_TRUE(ctl_->isSinkDeviceEnabled(speakers));
    EXPECT_GT(ctl_->sinkEndpointCount(), sinkEndpoints);
    EXPECT_EQ(sinkChanges, 1);
}

TEST_F(MeterPanelTest, ClipLightsStayLitUntilClicked) {
    const int mic = sourceDevice("Mic");
    feedMic(1.5f, 0.2f); // the left channel over full scale
    ASSERT_TRUE(ctl_->sourceClipped(mic));
    ASSERT_TRUE(ctl_->sourceChannelClipped(mic, 0));
    ASSERT_FALSE(ctl_->sourceChannelClipped(mic, 1));
    // Quiet again: the flags stay.
    feedMic(0.1f, 0.1f);
    EXPECT_TRUE(ctl_->sourceClipped(mic));

    sources_.setSourceExpanded(mic, true);
    sources_.updateContentSize();
    const QRectF row = sources_.deviceRowRect(mic);
    const QRectF light = sources_.clipLightRectAtY(row.top());
    const QRectF channelLight = sources_.clipLightRectAtY(row.bottom());
    const QImage lit = renderWidget(sources_, "sources-clipped");
    EXPECT_TRUE(
        near(pixel(lit, light.center().x(), light.center().y()), meter_colors::systemRed()));
    EXPECT_TRUE(near(pixel(lit, channelLight.center().x(), channelLight.center().y()),
                     meter_colors::systemRed()));

    // The channel row's light clears that channel only.
    sources_.mouseDownAt(channelLight.center(), 1);
    EXPECT_FALSE(ctl_->sourceChannelClipped(mic, 0));
    EXPECT_TRUE(ctl_->sourceClipped(mic));
    // Next to the light nothing happens; on it the device's clip clears.
    sources_.mouseDownAt({light.right() + 2, light.center().y()}, 1);
    EXPECT_TRUE(ctl_->sourceClipped(mic));
    sources_.mouseDownAt(light.center(), 1);
    EXPECT_FALSE(ctl_->sourceClipped(mic));
    const QImage unlit = renderWidget(sources_);
    EXPECT_TRUE(near(pixel(unlit, light.center().x(), light.center().y()),
                     QColor::fromRgbF(0.82f, 0.82f, 0.82f)));
}

TEST_F(MeterPanelTest, DrawnLevelsFollowModeAndHoldTime) {
    playIntoSpeakers(0.5f); // square at 0.5: yellow, -6 dB
    const int speakers = sinkDevice("Speakers");
    ASSERT_NEAR(ctl_->sinkPeak(speakers), 0.5f, 1e-3);
    const QRectF row = sinks_.deviceRowRect(speakers);
    const double barY = row.top() + 12;
    const double x = sinks_.barX();
    QImage image = renderWidget(sinks_, "sinks-playing");
    EXPECT_TRUE(near(pixel(image, x + 140 * 0.85, barY), meter_colors::systemYellow()));
    EXPECT_TRUE(near(pixel(image, x + 140 * 0.95, barY), meter_colors::barBackground()));

    // Linear scale: half the bar.
    defaults_->setInteger(1, "MeterScale");
    image = renderWidget(sinks_);
    EXPECT_TRUE(near(pixel(image, x + 140 * 0.45, barY), meter_colors::systemYellow()));
    EXPECT_TRUE(near(pixel(image, x + 140 * 0.55, barY), meter_colors::barBackground()));

    // Held peak: after the signal drops the marker stays for the hold time.
    defaults_->setDouble(20, "PeakHoldSeconds"); // limited to 10
    const int row0 = [&] {
        for (int r = 0; r < sinks_.deviceCount(); ++r) {
            if (sinks_.actualDeviceIndex(r) == speakers) {
                return r;
            }
        }
        return -1;
    }();
    ctl_->setGeneratorGain(0.1f);
    for (int i = 0; i < 4; ++i) {
        runOutputCycle(*backend_, "out-1", 2);
    }
    now_ += 9.9;
    image = renderWidget(sinks_);
    EXPECT_NEAR(sinks_.heldDevicePeak(row0), 0.5f, 1e-3);
    EXPECT_GT(pixel(image, x + 140 * 0.5, barY).red(), 225); // the marker
    now_ += 0.2;                                             // past 10 s
    renderWidget(sinks_);
    EXPECT_NEAR(sinks_.heldDevicePeak(row0), 0.1f, 1e-3);

    // Hold off: the marker never shows.
    defaults_->setDouble(0, "PeakHoldSeconds");
    ctl_->setGeneratorGain(0.5f);
    runOutputCycle(*backend_, "out-1", 2);
    renderWidget(sinks_);
    ctl_->setGeneratorGain(0.1f);
    runOutputCycle(*backend_, "out-1", 2);
    runOutputCycle(*backend_, "out-1", 2);
    renderWidget(sinks_);
    EXPECT_NEAR(sinks_.heldDevicePeak(row0), 0.1f, 1e-3);

    // "MeterMode" 1 draws the RMS level, 2 the peak level: a sine's RMS
    // lies well below its peak.
    defaults_->setDouble(1, "PeakHoldSeconds");
    defaults_->removeObjectForKey("MeterScale");
    ctl_->setGeneratorType(0);
    ctl_->setGeneratorGain(0.5f);
    for (int i = 0; i < 4; ++i) {
        runOutputCycle(*backend_, "out-1", 2);
    }
    const float peak = ctl_->sinkPeak(speakers);
    const float rms = ctl_->sinkRms(speakers);
    ASSERT_LT(rms, 0.8f * peak);
    const double between =
        x + 140 * (MeterView::decibelFraction(peak) + MeterView::decibelFraction(rms)) / 2;
    defaults_->setInteger(1, "MeterMode");
    now_ += 20; // no held peak left over
    image = renderWidget(sinks_);
    EXPECT_TRUE(near(pixel(image, between, barY), meter_colors::barBackground()));
    defaults_->setInteger(2, "MeterMode");
    now_ += 20;
    image = renderWidget(sinks_);
    EXPECT_TRUE(near(pixel(image, between, barY), MeterView::levelColor(peak)));
}

TEST_F(MeterPanelTest, DoubleClickOnTheNameRenamesInPlace) {
    std::vector<std::pair<int, QString>> renames;
    sources_.setOnRenameDevice(
        [&](int device, const QString& name) { renames.emplace_back(device, name); });
    sources_.show();
    const int mic = sourceDevice("Mic");
    const int interface = sourceDevice("Zoom");

    // A double click on the level bar is two single clicks there: no rename.
    sources_.mouseDownAt(inRow(sources_, mic, sources_.barX() + 20), 1);
    sources_.mouseDownAt(inRow(sources_, mic, sources_.barX() + 20), 2);
    EXPECT_EQ(sources_.editField(), nullptr);

    sources_.mouseDownAt(inRow(sources_, mic, 60), 2);
    ASSERT_NE(sources_.editField(), nullptr);
    EXPECT_EQ(sources_.editingIndex(), mic);
    QLineEdit* field = sources_.editField();
    EXPECT_EQ(field->text(), ctl_->sourceNames()[mic]);
    EXPECT_EQ(field->geometry().x(), 42);
    EXPECT_EQ(field->geometry().y(), int(sources_.deviceRowRect(mic).top() + 2));
    pumpUntil([&] { return field->selectedText() == field->text(); }, 2.0);
    EXPECT_EQ(field->selectedText(), field->text());

    field->setText(QStringLiteral("  Desk Mic \t"));
    sources_.finishRename();
    ASSERT_EQ(renames.size(), 1u);
    EXPECT_EQ(renames[0], std::make_pair(mic, QStringLiteral("Desk Mic")));
    EXPECT_EQ(sources_.editField(), nullptr);
    EXPECT_EQ(sources_.editingIndex(), -1);

    // Starting another rename ends the first; blanks give an empty name.
    sources_.beginRenameDevice(mic);
    sources_.editField()->setText(QStringLiteral("   "));
    sources_.beginRenameDevice(interface);
    ASSERT_EQ(renames.size(), 2u);
    EXPECT_EQ(renames[1], std::make_pair(mic, QString()));
    EXPECT_EQ(sources_.editingIndex(), interface);
    // Return ends the editing through the field itself.
    sources_.editField()->setText(QStringLiteral("Box"));
    QMetaObject::invokeMethod(sources_.editField(), "editingFinished");
    ASSERT_EQ(renames.size(), 3u);
    EXPECT_EQ(renames[2], std::make_pair(interface, QStringLiteral("Box")));

    // Nothing for an index outside the names, or for the generator.
    sources_.beginRenameDevice(ctl_->sourceDeviceCount());
    EXPECT_EQ(sources_.editField(), nullptr);
    ctl_->setGeneratorEnabled(true);
    sources_.beginRenameDevice(ctl_->generatorSourceDeviceIndex());
    EXPECT_EQ(sources_.editField(), nullptr);
    pumpFor(0.01);
}

TEST_F(MeterPanelTest, MouseEventsReachTheClickHandling) {
    const int mic = sourceDevice("Mic");
    const auto send = [&](QEvent::Type type, QPointF at) {
        QMouseEvent event(type, at, sources_.mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&sources_, &event);
    };
    send(QEvent::MouseButtonPress, inRow(sources_, mic, 30));
    EXPECT_FALSE(ctl_->isSourceDeviceEnabled(mic));
    send(QEvent::MouseButtonPress, inRow(sources_, mic, 60));
    send(QEvent::MouseButtonDblClick, inRow(sources_, mic, 60));
    ASSERT_NE(sources_.editField(), nullptr);
    EXPECT_EQ(sources_.editingIndex(), mic);
    sources_.finishRename();
}

TEST_F(MeterPanelTest, DuringARestartThePanelReadsOnlyTheRestartFlag) {
    const int mic = sourceDevice("Mic");
    const QPointF checkbox = inRow(sources_, mic, 30);
    const QPointF name = inRow(sources_, mic, 60);
    int filterChanges = 0;
    sources_.setOnFilterChanged([&] { ++filterChanges; });
    sources_.setSourceExpanded(sourceDevice("Zoom"), true);
    sources_.updateContentSize();
    const QSize before = sources_.size();
    ASSERT_GT(before.height(), 60);
    // The restart flag stays raised until the main queue, which only the
    // pumping below runs, takes the restart's result.
    ctl_->performRestart();
    ASSERT_TRUE(ctl_->isRestarting());
    EXPECT_EQ(sources_.deviceCount(), 0);
    EXPECT_DOUBLE_EQ(sources_.barX(), 200);
    sources_.updateContentSize();
    EXPECT_EQ(sources_.size(), QSize(357, 60));
    EXPECT_TRUE(sources_.deviceRowRect(mic).isEmpty());
    sources_.mouseDownAt(checkbox, 1);
    sources_.mouseDownAt(name, 2);
    EXPECT_EQ(sources_.editField(), nullptr);
    sources_.beginRenameDevice(mic);
    EXPECT_EQ(sources_.editField(), nullptr);
    QImage image(sources_.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    sources_.render(&image, {}, {}, QWidget::RenderFlags()); // no window background
    EXPECT_EQ(image.pixelColor(5, 5).alpha(), 0);            // nothing drawn
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    EXPECT_EQ(filterChanges, 0);
    EXPECT_TRUE(ctl_->isSourceDeviceEnabled(mic));
    sources_.updateContentSize();
    EXPECT_EQ(sources_.size(), before);
}

TEST_F(MeterPanelTest, BarXFollowsTheWidestName) {
    EXPECT_DOUBLE_EQ(sinks_.barX(), 200); // short names
    const int speakers = sinkDevice("Speakers");
    ctl_->setSinkDeviceName(speakers, QString(60, QLatin1Char('W')));
    EXPECT_GT(sinks_.barX(), 300);
    EXPECT_DOUBLE_EQ(sinks_.contentWidth(), sinks_.barX() + 157);
    EXPECT_DOUBLE_EQ(sinks_.clipLightX(), sinks_.barX() + 143);
    sinks_.updateContentSize();
    EXPECT_EQ(sinks_.width(), int(std::ceil(sinks_.contentWidth())));
}

TEST_F(MeterPanelTest, ALongNameIsElidedSoTheBarsStayInsideTheColumn) {
    // The main window's column holds a panel of at most 544 points.
    sinks_.setMaximumContentWidth(544);
    const int speakers = sinkDevice("Speakers");
    const QString longName = QString(40, QLatin1Char('W')) + QStringLiteral(" Speakers");
    ctl_->setSinkDeviceName(speakers, longName);
    sinks_.updateContentSize();
    EXPECT_LE(sinks_.contentWidth(), 544);
    EXPECT_LE(sinks_.width(), 544);
    const QRectF clip = sinks_.clipLightRectAtY(sinks_.deviceRowRect(speakers).top());
    EXPECT_LE(clip.right(), sinks_.width());

    // The name shows in part, ending in an ellipsis before the bar, and the
    // whole name is the tooltip over it.
    const QString shown = sinks_.shownDeviceName(speakers);
    EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
    QFont font = QApplication::font();
    font.setPixelSize(13);
    EXPECT_LE(QFontMetricsF(font).horizontalAdvance(shown), sinks_.barX() - 48);
    EXPECT_EQ(sinks_.toolTipAt(inRow(sinks_, speakers, 60)), longName);
    EXPECT_EQ(sinks_.toolTipAt(inRow(sinks_, speakers, sinks_.barX() + 10)), QString());

    // Nothing is drawn between the name's room and the bar: the text ends
    // before it.
    const QImage image = renderWidget(sinks_, QStringLiteral("meter_long_name"));
    const QRectF row = sinks_.deviceRowRect(speakers);
    const QColor background = image.pixelColor(int(sinks_.barX()) - 3, int(row.top()) + 2);
    for (int x = int(sinks_.barX() - 4); x < int(sinks_.barX()) - 1; ++x) {
        for (int y = int(row.top()) + 4; y < int(row.bottom()) - 4; ++y) {
            EXPECT_EQ(image.pixelColor(x, y), background) << x << ", " << y;
        }
    }

    // A short name is shown whole, with no tooltip.
    const int mic = sourceDevice("Mic");
    EXPECT_EQ(sources_.shownDeviceName(mic), QStringLiteral("Mic"));
    EXPECT_EQ(sources_.toolTipAt(inRow(sources_, mic, 50)), QString());
}

} // namespace
