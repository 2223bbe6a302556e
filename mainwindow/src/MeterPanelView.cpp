/*
 * Paints level meters for an engine's source or sink devices and turns clicks on them into engine
 * calls, view changes or a rename. Painting is one pass from top to bottom: levels are read from
 * the engine, passed through a peak-hold cache and drawn as bars, markers and clip lamps. Sizing
 * and hit testing walk the same rows again with their own running y, so the row heights used in
 * these walks have to agree. The engine is held weakly, and its model is left alone while it
 * restarts. Two small widgets at the end reuse the scale, colours and lamp for a single level and
 * a single clip light.
 */
#include "MeterPanelView.h"

#include "Appearance.h"
#include "EngineController.h"
#include "FittedText.h"
#include "UserDefaults.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

// An amplitude of 0.000001 is -120 dB, far below the -60 dB foot of the decibel scale. It stands
// in for zero, whose logarithm is not finite, and is also the level a bar must exceed to be drawn.
constexpr float kSilence = 0.000001f;
// Hold times up to this many seconds count as "no hold" in updateHeldPeak.
constexpr double kHoldOff = 0.0005;
constexpr double kMaxHoldSeconds = 10;
constexpr double kButtonSize = 15;
constexpr double kExpandX = 4;
constexpr double kCheckboxX = 24;

QColor greyTone(double dark, double light, bool isDark) {
    const double white = isDark ? dark : light;
    return QColor::fromRgbF(float(white), float(white), float(white), 1.0f);
}

// The appearance is read again on each call, so a switch between dark and light shows at the next
// paint without any cached colour to refresh.
QColor meterGrey(double dark, double light) {
    return greyTone(dark, light, MeterDarkAppearance());
}

QFont systemFont(double pixelSize, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(int(pixelSize));
    font.setBold(bold);
    return font;
}

// The platform's frame of a rectangle: a 1-point line just inside its edges.
void frameRect(QPainter& painter, const QRectF& rect, const QColor& color) {
    // Halving a side shorter than 2 points keeps opposite strips from overlapping: a rectangle 1
    // point wide gets two strips of 0.5.
    const double w = std::min(1.0, rect.width() / 2);
    const double h = std::min(1.0, rect.height() / 2);
    painter.fillRect(QRectF(rect.left(), rect.top(), rect.width(), h), color);
    painter.fillRect(QRectF(rect.left(), rect.bottom() - h, rect.width(), h), color);
    // The side strips leave out the rows already covered by the top and bottom strips, so a
    // translucent colour is not laid twice on the corners.
    painter.fillRect(QRectF(rect.left(), rect.top() + h, w, rect.height() - 2 * h), color);
    painter.fillRect(QRectF(rect.right() - w, rect.top() + h, w, rect.height() - 2 * h), color);
}

// Half-open containment, as the platform tests a point against a rectangle.
bool pointInRect(QPointF p, const QRectF& r) {
    return p.x() >= r.left() && p.x() < r.right() && p.y() >= r.top() && p.y() < r.bottom();
}

// The caller passes the appearance because the meter rows and the total clip lamp ask different
// functions for it. It selects the unlit greys; the lit red comes from systemRed, which looks up
// the meter appearance itself.
void drawLamp(QPainter& painter, const QRectF& oval, bool lit, bool isDark) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    if (lit) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(meter_colors::systemRed());
        painter.drawEllipse(oval);
    } else {
        painter.setPen(QPen(greyTone(0.35, 0.50, isDark), 1.0));
        painter.setBrush(greyTone(0.15, 0.82, isDark));
        painter.drawEllipse(oval);
    }
    painter.restore();
}

} // namespace

// ---- Colours ------------------------------------------------------------------

namespace meter_colors {
QColor textDim() {
    return meterGrey(0.85, 0.35);
}
QColor barBackground() {
    return meterGrey(0.25, 0.86);
}
QColor clipOff() {
    return meterGrey(0.15, 0.82);
}
QColor clipStroke() {
    return meterGrey(0.35, 0.50);
}
QColor buttonFill() {
    return meterGrey(0.28, 0.85);
}
QColor buttonStroke() {
    return meterGrey(0.55, 0.45);
}
QColor buttonText() {
    return meterGrey(0.90, 0.20);
}
// One tone serves both appearances. Its alpha of 0.9 lets a little of the bar behind it show
// through.
QColor heldMarker() {
    return QColor::fromRgbF(0.92f, 0.92f, 0.92f, 0.9f);
}
// The platform's system colours in the light and the dark appearance.
QColor systemGreen() {
    return MeterDarkAppearance() ? QColor(48, 209, 88) : QColor(52, 199, 89);
}
QColor systemYellow() {
    return MeterDarkAppearance() ? QColor(255, 214, 10) : QColor(255, 204, 0);
}
QColor systemRed() {
    return MeterDarkAppearance() ? QColor(255, 69, 58) : QColor(255, 59, 48);
}
} // namespace meter_colors

// ---- MeterView ---------------------------------------------------------------------

MeterView::MeterView(QWidget* parent) : QWidget(parent) {
    resize(int(kMinimumBarX + kRightOfBarX), int(kMinimumHeight));
}

MeterView::~MeterView() = default;

// The controller while its model may be read: not while a start or restart
// runs on another queue, when only the restart flag may be touched.
std::shared_ptr<EngineController> MeterView::readableEngine() const {
    auto engine = _engine.lock();
    if (engine && engine->isRestarting()) {
        return nullptr;
    }
    return engine;
}

// Counts rows, not engine devices: on the source side the generator has no row. Five sources with
// the generator among them give 4 rows; a generator index outside the list leaves the count at 5.
// Without a readable engine there are no rows, which makes the loops over them do nothing.
int MeterView::deviceCount() const {
    const auto engine = readableEngine();
    if (!engine) {
        return 0;
    }
    if (!_showsSources) {
        return engine->sinkDeviceCount();
    }
    const int count = engine->sourceDeviceCount();
    const int generator = engine->generatorSourceDeviceIndex();
    return (generator >= 0 && generator < count) ? count - 1 : count;
}

// Turns a row into the engine's device index by stepping over the generator. With the generator at
// index 2, rows 0, 1, 2, 3 become devices 0, 1, 3, 4. Engine calls, names and expansion sets use
// the device index, while the peak-hold cache uses the row.
int MeterView::actualDeviceIndex(int row) const {
    if (!_showsSources) {
        return row;
    }
    const auto engine = readableEngine();
    const int generator = engine ? engine->generatorSourceDeviceIndex() : -1;
    return (generator >= 0 && row >= generator) ? row + 1 : row;
}

int MeterView::channelCountForDevice(int device) const {
    const auto engine = readableEngine();
    if (!engine) {
        return 0;
    }
    return _showsSources ? engine->sourceChannelCount(device) : engine->sinkChannelCount(device);
}

void MeterView::setSourceExpanded(int device, bool expanded) {
    if (expanded) {
        _expandedSource.insert(device);
    } else {
        _expandedSource.erase(device);
    }
}

void MeterView::setSinkExpanded(int device, bool expanded) {
    if (expanded) {
        _expandedSink.insert(device);
    } else {
        _expandedSink.erase(device);
    }
}

bool MeterView::isDeviceExpanded(int device) const {
    return _showsSources ? isSourceExpanded(device) : isSinkExpanded(device);
}

QStringList MeterView::sideNames() const {
    const auto engine = readableEngine();
    if (!engine) {
        return {};
    }
    return _showsSources ? engine->sourceNames() : engine->sinkNames();
}

// ---- Geometry -------------------------------------------------------------------------

double MeterView::contentHeight() const {
    // The walk must match drawPanel, which advances 1 for the separator plus kRowHeight per device
    // row, so kDeviceRowPitch has to equal that sum. The extra 1 at the end is the closing
    // separator line.
    double height = 0;
    const int rows = deviceCount();
    for (int r = 0; r < rows; ++r) {
        const int device = actualDeviceIndex(r);
        height += kDeviceRowPitch;
        if (isDeviceExpanded(device)) {
            height += kRowHeight * channelCountForDevice(device);
        }
    }
    return height + 1;
}

// The x at which the level bars start, pushed right by the widest device name. A set maximum width
// pulls it back to leave kRightOfBarX for the rest of the row, but the result stays at or above
// kMinimumBarX even if the content then exceeds that maximum.
double MeterView::barX() const {
    if (_drawBarX) {
        return *_drawBarX; // measured once per draw
    }
    const auto engine = _engine.lock();
    if (!engine || engine->isRestarting()) {
        return kMinimumBarX;
    }
    const QStringList names = sideNames();
    const QFontMetricsF metrics(systemFont(13));
    double widest = 0;
    const int rows = deviceCount();
    for (int r = 0; r < rows; ++r) {
        const int device = actualDeviceIndex(r);
        // The name list may be shorter than the device count, so the index is checked before use
        // here and in the other places that read names.
        if (device >= 0 && device < names.size()) {
            widest = std::max(widest, metrics.horizontalAdvance(names[device]));
        }
    }
    double bar = std::max(kNameX + widest + 8, kMinimumBarX);
    if (_maximumContentWidth) {
        bar = std::max(std::min(bar, *_maximumContentWidth - kRightOfBarX), kMinimumBarX);
    }
    return bar;
}

// Must use the same font and the same width, barX() - 48, as drawDeviceRow. Otherwise toolTipAt
// would misjudge whether the painted name was shortened.
QString MeterView::shownDeviceName(int device) const {
    const QStringList names = sideNames();
    if (device < 0 || device >= names.size()) {
        return {};
    }
    return FittedText(QFontMetricsF(systemFont(13)), names[device], barX() - 48);
}

// Gives the full name when the pointer is over a name that had to be shortened. An empty result
// means the name is shown whole or the point lies outside the name column.
QString MeterView::toolTipAt(QPointF point) const {
    const int device = deviceIndexAtPoint(point);
    if (device < 0 || point.x() < kNameX || point.x() >= barX()) {
        return {};
    }
    const QStringList names = sideNames();
    const QString shown = shownDeviceName(device);
    return shown != names.value(device) ? names.value(device) : QString();
}

bool MeterView::event(QEvent* event) {
    // Tool tips get the first chance at the event; what AnswerToolTip does not take goes on to the
    // normal widget handling, including paint and mouse events.
    return AnswerToolTip(*this, *event, [this](QPoint at) { return toolTipAt(at); }) ||
           QWidget::event(event);
}

QRectF MeterView::clipLightRectAtY(double rowTop) const {
    return QRectF(clipLightX(), rowTop + 8, 8, 8);
}

// Has to run after a change that affects the rows or the bar position, such as expanding a device.
// Sizes are rounded up so that a fractional last point is not cut off, and update() repaints even
// when the size stays the same.
void MeterView::updateContentSize() {
    const int width = int(std::ceil(contentWidth()));
    const int height = int(std::ceil(std::max(contentHeight(), kMinimumHeight)));
    resize(width, height);
    update();
}

// Finds the row by walking the layout, since expanded devices above push it down. The rectangle
// covers the device's own row without its channel rows. A device without a row, such as the
// generator, gives an empty rectangle, which beginRenameDevice tests for.
QRectF MeterView::deviceRowRect(int device) const {
    double y = 0;
    const int rows = deviceCount();
    for (int r = 0; r < rows; ++r) {
        const int d = actualDeviceIndex(r);
        const double rowTop = y + 1;
        if (d == device) {
            return QRectF(0, rowTop, width(), kRowHeight);
        }
        y += kDeviceRowPitch;
        if (isDeviceExpanded(d)) {
            y += kRowHeight * channelCountForDevice(d);
        }
    }
    return QRectF();
}

// The inverse of deviceRowRect. Separator lines, channel rows and the space below the list belong
// to no device row and give -1.
int MeterView::deviceIndexAtPoint(QPointF point) const {
    double y = 0;
    const int rows = deviceCount();
    for (int r = 0; r < rows; ++r) {
        const int d = actualDeviceIndex(r);
        const double rowTop = y + 1;
        if (pointInRect(point, QRectF(0, rowTop, width(), kRowHeight))) {
            return d;
        }
        y += kDeviceRowPitch;
        if (isDeviceExpanded(d)) {
            y += kRowHeight * channelCountForDevice(d);
        }
    }
    return -1;
}

// ---- User defaults ----------------------------------------------------------------------

namespace {
// The fallback object is built on first use and lives until the program ends, so the returned
// reference stays valid. A given object must outlive the use of the reference.
const UserDefaults& defaultsOr(const std::shared_ptr<UserDefaults>& given) {
    if (given) {
        return *given;
    }
    static const UserDefaults application;
    return application;
}
} // namespace

double MeterView::peakHoldSeconds() const {
    const double hold = defaultsOr(_defaults).doubleForKey("PeakHoldSeconds").value_or(1.0);
    // Written as a negated comparison so that NaN also ends up as 0, along with zero and negative
    // values. A missing key has already become 1 second, and larger values are cut to 10.
    if (!(hold > 0)) {
        return 0;
    }
    return std::min(hold, kMaxHoldSeconds);
}

bool MeterView::meterRmsMode() const {
    // Exactly 1 selects RMS; a missing key or another number means peak. The scale setting below
    // follows the same pattern, with 1 for linear.
    return defaultsOr(_defaults).integerForKey("MeterMode").value_or(0) == 1;
}

bool MeterView::meterLinearScale() const {
    return defaultsOr(_defaults).integerForKey("MeterScale").value_or(0) == 1;
}

// ---- Levels ----------------------------------------------------------------------------------

double MeterView::decibelFraction(float level) {
    // The comparison is false for NaN too, so the logarithm below gets a positive number.
    const double v = level > 0 ? double(level) : double(kSilence);
    return std::clamp((20 * std::log10(v) + 60) / 60, 0.0, 1.0);
}

double MeterView::linearFraction(float level) {
    return level > 0 ? std::min(double(level), 1.0) : 0.0;
}

double MeterView::barFractionForValue(float level) const {
    // While drawPanel runs, the scale it stored is used, so one repaint reads the setting once and
    // cannot mix scales between bars. Outside a repaint the setting is read afresh.
    const bool linear = _drawLinearScale ? *_drawLinearScale : meterLinearScale();
    return linear ? linearFraction(level) : decibelFraction(level);
}

// The limits are raw amplitudes, about -18 dB and -6 dB, so the colour does not depend on the
// chosen scale. A level exactly on a limit takes the higher colour: 0.126 is already yellow.
QColor MeterView::levelColor(float level) {
    if (level < 0.126f) {
        return meter_colors::systemGreen();
    }
    if (level < 0.501f) {
        return meter_colors::systemYellow();
    }
    return meter_colors::systemRed();
}

// Makes the cache fit the current rows and channels, and must run before drawPanel indexes it. A
// changed row count drops the held peaks of all rows; a changed channel count drops those of that
// row's channels and keeps its device peak.
void MeterView::ensurePeakHoldCache() {
    const int rows = deviceCount();
    if (int(_held.size()) != rows) {
        _held.assign(size_t(rows), HeldRow{});
    }
    for (int r = 0; r < rows; ++r) {
        // A negative count would turn into a huge size_t in assign, so it is raised to 0 first.
        const int channels = std::max(0, channelCountForDevice(actualDeviceIndex(r)));
        auto& stored = _held[size_t(r)].channels;
        if (int(stored.size()) != channels) {
            stored.assign(size_t(channels), HeldPeak{});
        }
    }
}

// Keeps the highest level until it has been held for longer than hold seconds, then falls to the
// current level. With hold 1 and 0.8 stored at t = 5, a level of 0.3 at t = 5.5 still returns 0.8,
// but at t = 6.2 it returns 0.3. The stored value and time are changed through the references.
float MeterView::updateHeldPeak(float level, double now, double hold, float& held,
                                double& heldTime) {
    if (hold <= kHoldOff || level > held || now - heldTime > hold) {
        held = level;
        heldTime = now;
    }
    return held;
}

// Takes a row, not a device index, because the cache is laid out by row. Rows outside the cache,
// including those not yet painted, read as 0.
float MeterView::heldDevicePeak(int row) const {
    if (row < 0 || row >= int(_held.size())) {
        return 0;
    }
    return _held[size_t(row)].device.level;
}

float MeterView::heldChannelPeak(int row, int channel) const {
    if (row < 0 || row >= int(_held.size())) {
        return 0;
    }
    const auto& channels = _held[size_t(row)].channels;
    if (channel < 0 || channel >= int(channels.size())) {
        return 0;
    }
    return channels[size_t(channel)].level;
}

// A set clock replaces the system one. The steady clock suits the hold times because it does not
// jump when the wall clock is adjusted; its absolute value has no meaning here, as updateHeldPeak
// uses differences.
double MeterView::now() const {
    if (_clock) {
        return _clock();
    }
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// ---- Drawing ------------------------------------------------------------------------------------

void MeterView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawPanel(painter);
}

void MeterView::drawPanel(QPainter& painter) {
    const auto engine = _engine.lock();
    // During a restart nothing is painted, not even the background, because the levels and device
    // lists must not be read then.
    if (engine && engine->isRestarting()) {
        return;
    }
    const double panelWidth = width();
    painter.fillRect(rect(), SystemColor(SystemColorName::WindowBackground));
    const QColor separator = SystemColor(SystemColorName::Separator);
    if (!engine) {
        painter.fillRect(QRectF(0, 0, panelWidth, 1), separator);
        return;
    }
    // Time and settings are taken once, so the rows of this repaint are judged by the same instant
    // and the same mode.
    const double time = now();
    const double hold = peakHoldSeconds();
    const bool rms = meterRmsMode();
    _drawLinearScale = meterLinearScale();
    // The reset has to come first: barX() returns the stored value if there is one, and would
    // otherwise not measure again.
    _drawBarX.reset();
    _drawBarX = barX();
    ensurePeakHoldCache();

    const bool sources = _showsSources;
    const QStringList names = sideNames();
    double y = 0;
    const int rows = deviceCount();
    for (int r = 0; r < rows; ++r) {
        const int d = actualDeviceIndex(r);
        HeldRow& heldRow = _held[size_t(r)];
        // The held peak follows whichever level is shown, so in RMS mode the marker holds the
        // highest RMS value, not the sample peak.
        const float level = sources ? (rms ? engine->sourceRms(d) : engine->sourcePeak(d))
                                    : (rms ? engine->sinkRms(d) : engine->sinkPeak(d));
        const float held =
            updateHeldPeak(level, time, hold, heldRow.device.level, heldRow.device.time);
        const bool shown =
            sources ? engine->isSourceDeviceEnabled(d) : engine->isSinkDeviceEnabled(d);
        const bool clipped = sources ? engine->sourceClipped(d) : engine->sinkClipped(d);
        painter.fillRect(QRectF(0, y, panelWidth, 1), separator);
        y += 1;
        const QString name = (d >= 0 && d < names.size()) ? names[d] : QString();
        drawDeviceRow(painter, y, name, isDeviceExpanded(d), shown, level, held, clipped);
        y += kRowHeight;
        if (!isDeviceExpanded(d)) {
            continue;
        }
        const int channels = channelCountForDevice(d);
        for (int c = 0; c < channels; ++c) {
            const float chLevel =
                sources ? (rms ? engine->sourceChannelRms(d, c) : engine->sourceChannelPeak(d, c))
                        : (rms ? engine->sinkChannelRms(d, c) : engine->sinkChannelPeak(d, c));
            // A channel without a cache slot uses its own level as the held one. drawLevelBar then
            // sees no difference and draws no marker.
            float chHeld = chLevel;
            if (c < int(heldRow.channels.size())) {
                HeldPeak& stored = heldRow.channels[size_t(c)];
                chHeld = updateHeldPeak(chLevel, time, hold, stored.level, stored.time);
            }
            const bool chClipped =
                sources ? engine->sourceChannelClipped(d, c) : engine->sinkChannelClipped(d, c);
            drawChannelRow(painter, y, QString::number(c + 1), chLevel, chHeld, chClipped);
            y += kRowHeight;
        }
    }
    painter.fillRect(QRectF(0, y, panelWidth, 1), separator);
    // Dropping both values lets later calls from mouse handling, tool tips and sizing see the
    // current setting and names rather than those of the last repaint.
    _drawLinearScale.reset();
    _drawBarX.reset();
}

void MeterView::drawDeviceRow(QPainter& painter, double y, const QString& name, bool expanded,
                              bool shown, float level, float held, bool clipped) {
    const QColor label = SystemColor(SystemColorName::Label);
    const double bar = barX();
    drawExpandButton(painter, kExpandX, y + 4.5, expanded);

    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(label, 1.0));
    const QRectF box(kCheckboxX, y + 4.5, kButtonSize, kButtonSize);
    // Insetting by half the pen width keeps the 1-point outline inside the box.
    painter.drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
    if (shown) {
        QPainterPath check;
        // These x positions are fixed numbers that fit a box starting at kCheckboxX = 24 and 15
        // wide, so moving the checkbox means moving them too.
        check.moveTo(26, y + 12);
        check.lineTo(31.5, y + 17.5);
        check.lineTo(38, y + 7.5);
        painter.setPen(QPen(label, 1.5));
        painter.drawPath(check);
    }
    painter.restore();

    const QFont font = systemFont(13);
    const double textHeight = QFontMetricsF(font).height();
    painter.save();
    painter.setFont(font);
    painter.setPen(label);
    painter.drawText(QRectF(kNameX, y + (kRowHeight - textHeight) / 2, bar - 48, textHeight),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                     FittedText(QFontMetricsF(font), name, bar - 48));
    painter.restore();

    drawLevelBar(painter, bar, y, level, held);
    drawClipLight(painter, y, clipped);
}

void MeterView::drawChannelRow(QPainter& painter, double y, const QString& text, float level,
                               float held, bool clipped) {
    const double bar = barX();
    const QFont font = systemFont(13);
    const QFontMetricsF metrics(font);
    const double textWidth = metrics.horizontalAdvance(text);
    painter.save();
    painter.setFont(font);
    painter.setPen(meter_colors::textDim());
    // The number is placed to end 6 points left of the bar, so 9 and 10 line up on their right
    // edge. The extra point of width and TextDontClip keep rounding from cutting the last digit.
    painter.drawText(QRectF(bar - 6 - textWidth, y + (kRowHeight - metrics.height()) / 2,
                            textWidth + 1, metrics.height()),
                     Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine | Qt::TextDontClip,
                     text);
    painter.restore();
    drawLevelBar(painter, bar, y, level, held);
    drawClipLight(painter, y, clipped);
}

void MeterView::drawLevelBar(QPainter& painter, double x, double y, float level, float held) {
    const QRectF bar(x, y + 4, kBarWidth, 16);
    painter.fillRect(bar, meter_colors::barBackground());
    // Level and held are both capped at full scale before they are compared. A level of 1.5 with a
    // held peak of 2 therefore fills the bar and shows no marker, since both are 1 by then.
    level = std::min(level, 1.0f);
    if (level > kSilence) {
        painter.fillRect(QRectF(x, y + 4, kBarWidth * barFractionForValue(level), 16),
                         levelColor(level));
    }
    held = std::min(held, 1.0f);
    if (held > level && held > kSilence) {
        // The marker is 1 point wide and centred on the held value, hence the shift of 0.5. The
        // frame is drawn afterwards so that its edge stays on top of fill and marker.
        painter.fillRect(QRectF(x + kBarWidth * barFractionForValue(held) - 0.5, y + 4, 1, 16),
                         meter_colors::heldMarker());
    }
    frameRect(painter, bar, SystemColor(SystemColorName::Separator));
}

void MeterView::drawClipLight(QPainter& painter, double y, bool lit) {
    drawLamp(painter, clipLightRectAtY(y), lit, MeterDarkAppearance());
}

void MeterView::drawExpandButton(QPainter& painter, double x, double y, bool expanded) {
    const QRectF square(x, y, kButtonSize, kButtonSize);
    painter.fillRect(square, meter_colors::buttonFill());
    frameRect(painter, square, meter_colors::buttonStroke());
    painter.save();
    painter.setFont(systemFont(12, true));
    painter.setPen(meter_colors::buttonText());
    // U+2212 is the true minus sign; it matches the plus in width better than a hyphen does.
    painter.drawText(square, Qt::AlignCenter | Qt::TextDontClip,
                     expanded ? QString(QChar(0x2212)) : QStringLiteral("+"));
    painter.restore();
}

// ---- Clicks
// -----------------------------------------------------------------------------------------

void MeterView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        mouseDownAt(event->position(), 1);
    }
}

void MeterView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        // Qt sends a normal press before the double-click event, so the first click of a pair has
        // already been handled with a count of 1 when this one arrives.
        mouseDownAt(event->position(), 2);
    }
}

void MeterView::mouseDownAt(QPointF point, int clickCount) {
    const auto engine = _engine.lock();
    if (!engine || engine->isRestarting()) {
        return;
    }
    // A double click on a name starts a rename. Elsewhere it falls through and acts as another
    // single click, so two fast clicks on an expand button open and close the device.
    if (clickCount == 2) {
        const int device = deviceIndexAtPoint(point);
        if (device >= 0 && point.x() >= kNameX && point.x() < barX()) {
            beginRenameDevice(device);
            return;
        }
    }
    double y = 0;
    const int rows = deviceCount();
    for (int r = 0; r < rows; ++r) {
        const int d = actualDeviceIndex(r);
        // Steps over the separator line first, as drawPanel does. A click on the line itself
        // matches no row and has no effect.
        y += 1;
        if (point.y() >= y && point.y() < y + kRowHeight) {
            handleDeviceRowClick(*engine, d, point, y);
            return;
        }
        y += kRowHeight;
        if (!isDeviceExpanded(d)) {
            continue;
        }
        const int channels = channelCountForDevice(d);
        for (int c = 0; c < channels; ++c) {
            // Within a channel row the clip lamp is the sole active spot; a click beside it ends
            // the search without an action.
            if (point.y() >= y && point.y() < y + kRowHeight) {
                if (pointInRect(point, clipLightRectAtY(y))) {
                    if (_showsSources) {
                        engine->clearSourceChannelClip(d, c);
                    } else {
                        engine->clearSinkChannelClip(d, c);
                    }
                    update();
                }
                return;
            }
            y += kRowHeight;
        }
    }
}

// Tests the clip lamp, the expand button and the checkbox in that order and returns whether one of
// them took the click. The caller passes the top of the row below its separator, the same origin
// the drawing uses.
bool MeterView::handleDeviceRowClick(EngineController& engine, int device, QPointF point,
                                     double rowTop) {
    const double x = point.x();
    if (pointInRect(point, clipLightRectAtY(rowTop))) {
        if (_showsSources) {
            engine.clearSourceClip(device);
        } else {
            engine.clearSinkClip(device);
        }
        update();
        return true;
    }
    if (x >= kExpandX && x <= kExpandX + kButtonSize) {
        auto& expansion = sideExpansion();
        // erase returns how many entries it removed. Zero means the device was collapsed, so it is
        // inserted; otherwise the erase itself has collapsed it.
        if (!expansion.erase(device)) {
            expansion.insert(device);
        }
        updateContentSize();
        return true;
    }
    // The clickable range, 24 to 43, reaches 4 points past the drawn box, which ends at 39. Clicks
    // between the expand button's end at 19 and 24 do nothing.
    if (x >= kCheckboxX && x <= 43) {
        toggleShown(engine, device);
        return true;
    }
    return false;
}

// Flips the device's enabled state in the engine, which is also what the checkmark is drawn from,
// so no copy is kept here. The callback comes last and finds the new state in place.
void MeterView::toggleShown(EngineController& engine, int device) {
    if (_showsSources) {
        engine.setSourceDevice(device, !engine.isSourceDeviceEnabled(device));
    } else {
        engine.setSinkDevice(device, !engine.isSinkDeviceEnabled(device));
    }
    update();
    if (_onFilterChanged) {
        _onFilterChanged();
    }
}

// ---- Inline rename
// -------------------------------------------------------------------------------------

void MeterView::beginRenameDevice(int device) {
    // An edit still open is committed first. Its callback may change names, so the list is read
    // after it.
    finishRename();
    const QStringList names = sideNames();
    if (device < 0 || device >= names.size()) {
        return;
    }
    const QRectF row = deviceRowRect(device);
    if (row.isEmpty()) {
        return; // the generator: no row to edit in
    }
    auto* field = new QLineEdit(this);
    field->setFont(systemFont(13));
    field->setFrame(true);
    field->setText(names[device]);
    field->setGeometry(QRectF(42, row.top() + 2, barX() - 42, 20).toRect());
    connect(field, &QLineEdit::editingFinished, this, [this] { controlTextDidEndEditing(); });
    field->show();
    // The field and its device are recorded before the focus moves, so that an end of editing
    // triggered from here on finds them.
    _editField = field;
    _editingIndex = device;
    field->setFocus(Qt::OtherFocusReason);
    QPointer<QLineEdit> guard(field);
    // The selection waits for the next turn of the event loop, after the current mouse event is
    // done. The field may have been closed by then, which the guard checks.
    QTimer::singleShot(0, field, [guard] {
        if (guard) {
            guard->selectAll();
        }
    });
}

void MeterView::controlTextDidEndEditing() {
    finishRename();
}

// Commits the open edit, or just closes it when cancelRename has set the index to -1. The trimmed
// text is handed on even if it is empty, so the callback has to deal with that.
void MeterView::finishRename() {
    if (!_editField) {
        return;
    }
    QLineEdit* field = _editField.data();
    // Cleared before anything else because taking the focus away can end editing again; a nested
    // call then finds no field and returns. For the same reason the signal is disconnected before
    // clearFocus.
    _editField = nullptr;
    const int device = _editingIndex;
    _editingIndex = -1;
    const QString text = field->text().trimmed();
    field->disconnect(this);
    if (field->hasFocus()) {
        field->clearFocus();
    }
    field->hide();
    // This can run inside the field's own editingFinished signal, so the field must not be
    // destroyed until control is back in the event loop.
    field->deleteLater();
    if (device >= 0 && _onRenameDevice) {
        // Called last, with the members already reset, so the callback may start another rename.
        _onRenameDevice(device, text);
    } else {
        update();
    }
}

void MeterView::cancelRename() {
    _editingIndex = -1; // finishing now renames nothing
    finishRename();
}

// ---- GenMeterView
// ----------------------------------------------------------------------------------------

GenMeterView::GenMeterView(QWidget* parent) : QWidget(parent) {}

void GenMeterView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const bool dark = PanelDarkAppearance();
    painter.fillRect(rect(), greyTone(0.25, 0.86, dark));
    const float level = std::clamp(_level, 0.0f, 1.0f);
    if (level > kSilence) {
        // Uses the decibel scale directly, so the user's choice of a linear scale does not affect
        // this meter.
        painter.fillRect(QRectF(0, 0, width() * MeterView::decibelFraction(level), height()),
                         MeterView::levelColor(level));
    }
    frameRect(painter, QRectF(rect()), SystemColor(SystemColorName::Separator));
}

// ---- TotalClipView
// ---------------------------------------------------------------------------------------

TotalClipView::TotalClipView(QWidget* parent) : QWidget(parent) {}

void TotalClipView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    drawLamp(painter, QRectF(rect()), _lit, PanelDarkAppearance());
}

// A click is passed to the callback and leaves the lamp as it is; turning it off is up to the
// owner.
void TotalClipView::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _onClick) {
        _onClick();
    }
}
