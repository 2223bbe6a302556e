/*
 * Builds and runs the main view around one engine controller: the routing grid with its headers,
 * two meter panels, the generator strip and the status line. The tree is built on the first call
 * of view(); its first show leads through the microphone question to the engine start, and a
 * successful start restores names, filter and routes. Device changes return through an engine
 * callback that measures and places everything again, while two timers redraw meters and resource
 * figures. During a restart the timers leave the engine alone. Engine and prompter callbacks check
 * a QPointer or the _alive token before they touch this object.
 */
#include "MainViewController.h"

#include "Appearance.h"
#include "DiagnosticsWindowController.h"
#include "DispatchQueue.h"
#include "FittedText.h"
#include "KPLog.h"
#include "Localizer.h"
#include "MainBackgroundView.h"
#include "MatrixHeaderViews.h"
#include "MatrixView.h"
#include "MeterPanelView.h"
#include "MicrophoneAuthorization.h"
#include "NotificationCenter.h"
#include "PresetManagerController.h"
#include "ResourceMonitor.h"
#include "StringFormat.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDoubleValidator>
#include <QEvent>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace {

// Pixels kept free left of the grid, above it and below it. The bottom band holds the status line
// and the generator strip, both centred 15 pixels above the lower edge.
constexpr double kMatrixLeft = 20;
constexpr double kMatrixTop = 110;
constexpr double kBottomBand = 40;
constexpr double kMinPanelWidth = 360;
constexpr double kMaxPanelWidth = 560;
// Room beside a meter panel in its column (its scroller).
constexpr double kMeterScrollMargin = 16;
constexpr double kStatusCentreFromBottom = 15;
constexpr int kStatusToGeneratorGap = 12;
// The gain slider counts tenths of a decibel: the strip shows one decimal.
constexpr int kSliderStepsPerDb = 10;
// The strip's floor: the slider's lowest position, the limit for a typed gain and the figure shown
// for a silent generator.
constexpr double kMinGeneratorDb = -60;

// The position is the engine's type number, passed on as the popup's index. The first two are
// noise and have no frequency, which updateGeneratorFrequencyUI relies on; kGeneratorTypeCount has
// to match the length.
const char* const kGeneratorTypeKeys[] = {"generator.pink", "generator.white", "generator.sine",
                                          "generator.square", "generator.sawtooth"};
constexpr int kGeneratorTypeCount = 5;

QFont systemFont(int pixels, bool bold = false) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

// Sets the colour as it is now and does not follow later palette changes, so applyLabelColours
// runs again when the appearance changes.
void setTextColour(QWidget* widget, SystemColorName name) {
    QPalette palette = widget->palette();
    palette.setColor(QPalette::WindowText, SystemColor(name));
    palette.setColor(QPalette::Text, SystemColor(name));
    widget->setPalette(palette);
}

// The number a typed text begins with, as the platform's text fields read
// it: 0 when it does not start with one. Only plain decimal notation counts,
// so "nan" or "inf" never reach the engine.
double leadingNumber(const QString& text) {
    // Matches only the beginning: "440 Hz" gives 440, ".5" gives 0.5 and "abc" gives 0.
    static const QRegularExpression number(
        QStringLiteral("^\\s*[+-]?(\\d+\\.?\\d*|\\.\\d+)([eE][+-]?\\d+)?"));
    const QRegularExpressionMatch match = number.match(text);
    if (!match.hasMatch()) {
        return 0;
    }
    bool ok = false;
    const double value = match.captured(0).trimmed().toDouble(&ok);
    // The pattern lets through numbers too large for a double, such as 1e999; those count as 0
    // too.
    return ok && std::isfinite(value) ? value : 0;
}

// Size from the widget's own wish, as the platform's intrinsic size.
QSize naturalSize(const QWidget* widget) {
    // A widget without a wish of its own reports -1 by -1, which becomes 0 by 0 here, so the width
    // can serve as an upper limit in layoutStatusLine.
    return widget->sizeHint().expandedTo(QSize(0, 0));
}

// Places `widget` with its right edge at `right`, vertically centred on
// `centreY`; answers its left edge.
int placeRightAligned(QWidget* widget, int right, int centreY, int width, int height = -1) {
    // A negative height means the widget's natural one. With right 500 and width 52 the widget
    // starts at 448, and 448 is returned for placing its left neighbour.
    const int h = height >= 0 ? height : naturalSize(widget).height();
    widget->setGeometry(right - width, centreY - h / 2, width, h);
    return right - width;
}

} // namespace

// ---- Creation and end -------------------------------------------------------------

MainViewController::MainViewController(Dependencies deps, QObject* parent)
    : QObject(parent), _deps(std::move(deps)) {
    // The view's own dependency wins, then the engine's, then one based on the settings, so
    // _microphone is never null afterwards.
    _microphone = _deps.microphone ? _deps.microphone : _deps.engine.microphone;
    if (!_microphone) {
        _microphone = std::make_shared<SettingMicrophoneAuthorization>();
    }
    // The engine shares this object unless it was given its own. This has to happen before the
    // engine is created from the same dependencies below.
    if (!_deps.engine.microphone) {
        _deps.engine.microphone = _microphone;
    }
    _prompter = _deps.prompter ? _deps.prompter : MakeSheetPrompter();
    _engine = EngineController::create(_deps.engine);
    QPointer<MainViewController> weak(this);
    // Route changes are saved as they happen, not only at the end.
    _engine->setOnRouteChanged([weak] {
        if (weak) {
            weak->saveState();
        }
    });
}

MainViewController::~MainViewController() {
    // The timers go first, so no tick reads the engine or the views while they are taken down.
    _meterTimer.reset();
    _resourceTimer.reset();
    if (_diagnostics) {
        _diagnostics->invalidateTimer();
    }
    // While a start or restart runs on the global queue the main thread may
    // touch nothing of the engine controller: that work holds the controller
    // itself, and the controller stops its engine when its last owner lets go.
    // The callbacks left in it find this controller gone.
    if (!_startInFlight && !_engine->isRestarting()) {
        // Saved before the engine is stopped, so stopping it cannot affect what is written.
        saveState();
        _engine->setOnRouteChanged(nullptr);
        _engine->setOnDevicesChanged(nullptr);
        _engine->stop();
    }
    // The appearance observer captures this without a guard, so it must be gone before the object
    // is.
    NotificationCenter::defaultCenter().removeObserver(this);
    if (_view) {
        // These two callbacks also capture this unguarded; a view that is still being resized or
        // shown must not call back.
        _view->onLayout = nullptr;
        _view->onShow = nullptr;
        // Nothing reacts to the tree while it goes away.
        _matrix = nullptr;
        // With both pointers null, eventFilter ignores resizes and matrixScrollChanged ignores
        // scroll bar signals that taking down the tree can still cause.
        _matrixScroll = nullptr;
        // Also when the main window holds it: its views read this engine.
        delete _view.data();
    }
}

QWidget* MainViewController::view() {
    if (!_view) {
        // loadView sets _view first because the widgets made in viewDidLoad take it as their
        // parent.
        loadView();
        viewDidLoad();
    }
    return _view.data();
}

void MainViewController::loadView() {
    _view = new MainBackgroundView;
    // Only a starting size: constrainRightPanel places the parts from the view's actual size
    // whenever it is resized.
    _view->resize(1200, 800);
    _view->onLayout = [this] { constrainRightPanel(); };
    _view->onShow = [this] { viewDidAppear(); };
}

// ---- View tree --------------------------------------------------------------------

void MainViewController::viewDidLoad() {
    // The order matters. constrainRightPanel does nothing until _genMeter exists, and
    // buildGeneratorStrip creates that last, so a resize during the earlier steps cannot place
    // widgets that are not there yet.
    buildMatrix();
    buildMeterPanels();
    _sourceHeaderLabel = makeHeaderLabel(loc(QStringLiteral("main.inputDevices")));
    _sinkHeaderLabel = makeHeaderLabel(loc(QStringLiteral("main.outputDevices")));
    buildClipLights();
    buildGeneratorStrip();
    // The status line is not built yet; layoutStatusLine returns while _systemLabel is null.
    constrainRightPanel();
    _sourceMeter->updateContentSize();
    _sinkMeter->updateContentSize();
    wireEngineCallbacks();
    buildStatusLine();
    _resourceTimer = std::make_unique<RepeatingTimer>(
        1.0, [this] { refreshResourceStatus(); }, this);
    _resourceTimer->start();
    applyLabelColours();
    // Placed a second time, now with the status line.
    constrainRightPanel();
}

void MainViewController::buildMatrix() {
    _matrix = new MatrixView;
    _matrix->setEngine(_engine);
    _matrixScroll = new QScrollArea(_view);
    _matrixScroll->setFrameShape(QFrame::NoFrame);
    _matrixScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    _matrixScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The grid's size is set by enlargeMatrixToVisibleArea, not by the scroll area.
    _matrixScroll->setWidgetResizable(false);
    _matrixScroll->setWidget(_matrix);

    // The headers lie on the scroll view itself, above its viewport, so the
    // grid scrolls beneath them.
    QPointer<MainViewController> weak(this);
    auto expandChanged = [weak] {
        if (weak) {
            weak->refreshMatrixLayout();
        }
    };
    // The array position is the role number: 0 for the corner, 1 for the top and 2 for the left
    // header. Reordering it would give the headers each other's roles.
    MatrixHeaderView** headers[] = {&_cornerHeader, &_topHeader, &_leftHeader};
    for (int role = 0; role < 3; ++role) {
        auto* header = new MatrixHeaderView(_matrixScroll);
        header->setRole(role);
        header->setEngine(_engine);
        header->setOnExpandChanged(expandChanged);
        header->raise();
        *headers[role] = header;
    }

    connect(_matrixScroll->horizontalScrollBar(), &QScrollBar::valueChanged, this,
            &MainViewController::matrixScrollChanged);
    connect(_matrixScroll->verticalScrollBar(), &QScrollBar::valueChanged, this,
            &MainViewController::matrixScrollChanged);
    // Both are watched because the viewport also changes size when a scroll bar comes or goes,
    // while the scroll area itself stays the same.
    _matrixScroll->viewport()->installEventFilter(this);
    _matrixScroll->installEventFilter(this);
    refreshMatrixLayout();
}

void MainViewController::buildMeterPanels() {
    QPointer<MainViewController> weak(this);
    // Shared by both panels. The filter also affects the grid, which is laid out again before the
    // new choice is saved.
    auto filterChanged = [weak] {
        if (weak) {
            weak->refreshMatrixLayout();
            weak->saveFilterToSettings();
        }
    };
    _sourceMeter = new MeterView;
    _sourceMeter->setShowsSources(true);
    _sinkMeter = new MeterView;
    _sinkMeter->setShowsSources(false);
    for (MeterView* meter : {_sourceMeter, _sinkMeter}) {
        meter->setEngine(_engine);
        // The panel is at most as wide as its column: longer names are elided
        // rather than pushing the bars and clip lights out of it.
        meter->setMaximumContentWidth(kMaxPanelWidth - kMeterScrollMargin);
        meter->setOnFilterChanged(filterChanged);
    }
    _sourceScroll = makeMeterScrollForView(_sourceMeter);
    _sinkScroll = makeMeterScrollForView(_sinkMeter);

    // One handler for both panels; the first argument tells sources from sinks. After the name is
    // stored and saved, the grid and both panels are measured again, since a name of another
    // length can change their widths.
    auto renamed = [weak](bool sources, int device, const QString& name) {
        if (!weak) {
            return;
        }
        if (sources) {
            weak->_engine->setSourceDeviceName(device, name);
        } else {
            weak->_engine->setSinkDeviceName(device, name);
        }
        weak->saveState();
        weak->refreshMatrixLayout();
        weak->_sourceMeter->updateContentSize();
        weak->_sinkMeter->updateContentSize();
        weak->updatePanelWidth();
    };
    _sourceMeter->setOnRenameDevice(
        [renamed](int device, const QString& name) { renamed(true, device, name); });
    _sinkMeter->setOnRenameDevice(
        [renamed](int device, const QString& name) { renamed(false, device, name); });
}

void MainViewController::buildClipLights() {
    QPointer<MainViewController> weak(this);
    _sourceClipLight = new TotalClipView(_view);
    _sourceClipLight->setToolTip(loc(QStringLiteral("main.inputClipTooltip")));
    _sourceClipLight->setOnClick([weak] {
        if (weak) {
            weak->clearAllSourceClipsAction();
        }
    });
    _sinkClipLight = new TotalClipView(_view);
    _sinkClipLight->setToolTip(loc(QStringLiteral("main.outputClipTooltip")));
    _sinkClipLight->setOnClick([weak] {
        if (weak) {
            weak->clearAllSinkClipsAction();
        }
    });
}

void MainViewController::buildGeneratorStrip() {
    _genToggle = new QCheckBox(_view);
    // Listens to clicked, which setChecked does not send, so setting the box from code never runs
    // toggleGenerator.
    connect(_genToggle, &QCheckBox::clicked, this, [this] { toggleGenerator(); });

    _genNameLabel = new QLabel(loc(QStringLiteral("generator.name")), _view);
    _genNameLabel->setTextFormat(Qt::PlainText);

    _genTypePopup = new QComboBox(_view);
    fillGeneratorTypes();
    // Like clicked above, activated comes from the user's choice only and not from
    // setCurrentIndex.
    connect(_genTypePopup, &QComboBox::activated, this, [this] { changeGeneratorType(); });

    _genFreqField = new QLineEdit(_view);
    _genFreqField->setAlignment(Qt::AlignCenter);
    auto* validator = new QDoubleValidator(0, 1e9, 1, _genFreqField);
    validator->setNotation(QDoubleValidator::StandardNotation);
    // With the C locale the decimal separator is a dot whatever the user's language, which is also
    // what leadingNumber reads.
    validator->setLocale(QLocale::c());
    _genFreqField->setValidator(validator);
    connect(_genFreqField, &QLineEdit::editingFinished, this, [this] { changeGeneratorFreq(); });

    _genFreqHz = new QLabel(QStringLiteral("Hz"), _view);

    _genGainSlider = new QSlider(Qt::Horizontal, _view);
    // From -600 to 0, that is from -60.0 to 0.0 dB.
    _genGainSlider->setRange(int(kMinGeneratorDb) * kSliderStepsPerDb, 0);
    // Set before the signal is connected, so this starting position does not reach the engine;
    // syncGeneratorUI later replaces it with the engine's gain.
    _genGainSlider->setValue(-18 * kSliderStepsPerDb);
    _genGainSlider->setTracking(true);
    // Unlike the two signals above, valueChanged also fires when code moves the slider, so such
    // code blocks the signals first.
    connect(_genGainSlider, &QSlider::valueChanged, this, [this] { changeGeneratorGain(); });

    _genGainLabel = new QLabel(QStringLiteral("-18.0 dB"), _view);
    _genGainLabel->setFont(systemFont(11));
    _genGainLabel->setTextFormat(Qt::PlainText);
    // A plain label has no double click signal; eventFilter catches it and opens the prompt for a
    // typed gain.
    _genGainLabel->installEventFilter(this);

    _genMeter = new GenMeterView(_view);
}

void MainViewController::buildStatusLine() {
    // In a narrow window the line gives way before the generator strip:
    // what does not fit is elided, never hidden under it.
    auto label = [this](const QString& text) {
        auto* l = new ElidingLabel(text, _view);
        l->setFont(systemFont(13));
        l->setTextFormat(Qt::PlainText);
        return l;
    };
    _clockLabel = label(loc(QStringLiteral("main.masterClock")));
    // A dash stands here until the first sync with the engine, after its start or a device change.
    _sampleRateLabel = label(QStringLiteral("—"));
    _bufferSizeLabel = label(QStringLiteral("—"));
    _statusSeparators[0] = makeSeparator();
    _latencyLabel = label(loc(QStringLiteral("main.latencyPlaceholder")));
    _statusSeparators[1] = makeSeparator();
    // This label and the system label stay empty until refreshResourceStatus fills them.
    _softwareLabel = label(QString());
    _statusSeparators[2] = makeSeparator();
    // Created last on purpose: layoutStatusLine takes its presence as the sign that the whole line
    // exists.
    _systemLabel = label(QString());
}

void MainViewController::wireEngineCallbacks() {
    QPointer<MainViewController> weak(this);
    _engine->setOnDevicesChanged([weak] {
        if (!weak) {
            return;
        }
        // Open edits end before anything else, because a rename reports its device by number and
        // after the change that number may mean another device.
        weak->cancelEditsForDeviceChange();
        weak->refreshMatrixLayout();
        weak->_sourceMeter->updateContentSize();
        weak->_sinkMeter->updateContentSize();
        weak->updatePanelWidth();
        weak->syncGeneratorUI();
        weak->syncSampleRateUI();
        weak->syncBufferSizeUI();
        // Posted last, so observers find the main view already up to date.
        NotificationCenter::defaultCenter().postNotificationName(
            QString::fromLatin1(ZorvaneDevicesChangedNotification));
    });
    NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneAppearanceChangedNotification), this,
        [this](const Notification&) { appearanceChanged(); });
    // Ten redraws a second.
    _meterTimer = std::make_unique<RepeatingTimer>(
        0.1, [this] { refreshMeters(); }, this);
    _meterTimer->start();
    _resourceMonitor = _deps.makeResourceMonitor ? _deps.makeResourceMonitor()
                                                 : std::make_unique<ResourceMonitor>();
}

QScrollArea* MainViewController::makeMeterScrollForView(QWidget* meter) {
    auto* scroll = new QScrollArea(_view);
    scroll->setFrameShape(QFrame::NoFrame);
    // The horizontal bar can stay off, since buildMeterPanels limits the content and
    // updatePanelWidth makes the column wider than it by kMeterScrollMargin.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(false);
    scroll->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setWidget(meter);
    return scroll;
}

QLabel* MainViewController::makeHeaderLabel(const QString& text) {
    auto* label = new QLabel(text, _view);
    label->setTextFormat(Qt::PlainText);
    label->setFont(systemFont(13, true));
    return label;
}

QWidget* MainViewController::makeSeparator() {
    auto* separator = new QWidget(_view);
    separator->setAutoFillBackground(true);
    // Follows palette changes by itself, which is why the separators are missing from
    // applyLabelColours.
    UseSystemColor(separator, QPalette::Window, SystemColorName::Separator);
    separator->resize(1, 16);
    return separator;
}

void MainViewController::applyLabelColours() {
    const QLabel* const labels[] = {_sourceHeaderLabel, _sinkHeaderLabel, _clockLabel,
                                    _sampleRateLabel,   _bufferSizeLabel, _latencyLabel,
                                    _softwareLabel,     _systemLabel,     _genGainLabel};
    for (const QLabel* constLabel : labels) {
        auto* label = const_cast<QLabel*>(constLabel);
        // A label that has not been built yet is skipped.
        if (label) {
            setTextColour(label, SystemColorName::SecondaryLabel);
        }
    }
    // The unit beside the frequency field has a colour that depends on the generator type, so it
    // is set there and not in the loop.
    updateGeneratorFrequencyUI();
}

// ---- Placement --------------------------------------------------------------------

void MainViewController::constrainRightPanel() {
    // Of the widgets placed here _genMeter is built last, so its presence stands for all the
    // others.
    if (!_view || !_genMeter) {
        return;
    }
    const int width = _view->width();
    const int height = _view->height();
    const int panelWidth = int(std::lround(_sourceWidthConstraint));
    const int panelLeft = width - panelWidth;

    // In a view of 1200 by 800 with a panel of 360, the panel starts at 840 and the grid gets 840
    // - 20 - 20 = 800 by 800 - 110 - 40 = 650. In a very small window the size stops at 0 instead
    // of going negative.
    _matrixScroll->setGeometry(int(kMatrixLeft), int(kMatrixTop),
                               std::max(0, panelLeft - 20 - int(kMatrixLeft)),
                               std::max(0, height - int(kMatrixTop) - int(kBottomBand)));

    // Captions and the two equally high meter scroll views, top to bottom.
    const int captionHeight = naturalSize(_sourceHeaderLabel).height();
    // All that is not meter: the top, two captions with 4 pixels below each, 10 pixels between the
    // panels and the bottom band. With captions 16 high that makes 200, and a view 800 high leaves
    // 300 for each panel.
    const int fixed =
        int(kMatrixTop) + captionHeight + 4 + 10 + captionHeight + 4 + int(kBottomBand);
    const int scrollHeight = std::max(0, (height - fixed) / 2);
    int y = int(kMatrixTop);
    _sourceHeaderLabel->setGeometry(panelLeft, y, naturalSize(_sourceHeaderLabel).width(),
                                    captionHeight);
    y += captionHeight + 4;
    _sourceScroll->setGeometry(panelLeft, y, panelWidth, scrollHeight);
    y += scrollHeight + 10;
    _sinkHeaderLabel->setGeometry(panelLeft, y, naturalSize(_sinkHeaderLabel).width(),
                                  captionHeight);
    y += captionHeight + 4;
    // Takes whatever is left down to the bottom band, including the odd pixel lost in the halving:
    // at height 801 the upper panel gets 300 and this one 301.
    _sinkScroll->setGeometry(panelLeft, y, panelWidth, std::max(0, height - int(kBottomBand) - y));

    auto placeLamp = [](TotalClipView* lamp, const QLabel* caption, int left) {
        const QRect c = caption->geometry();
        lamp->setGeometry(left, c.y() + (c.height() - 8) / 2, 8, 8);
    };
    // The lamps are centred on their captions' height, so the captions must have been placed
    // before.
    placeLamp(_sourceClipLight, _sourceHeaderLabel,
              panelLeft + int(std::lround(_sourceClipLeadingConstraint)));
    placeLamp(_sinkClipLight, _sinkHeaderLabel,
              width - int(std::lround(_sinkWidthConstraint)) +
                  int(std::lround(_sinkClipLeadingConstraint)));

    // The strip comes first because the status line ends where the strip's checkbox begins.
    layoutGeneratorStrip();
    layoutStatusLine();
}

void MainViewController::layoutGeneratorStrip() {
    // Laid out from right to left, each widget starting from the left edge of the one before. In a
    // view 1200 wide the meter covers 1124 to 1180, the gain label 1066 to 1118 and the slider 962
    // to 1062.
    const int centreY = _view->height() - int(kStatusCentreFromBottom);
    int left = placeRightAligned(_genMeter, _view->width() - 20, centreY, 56, 16);
    left = placeRightAligned(_genGainLabel, left - 6, centreY, 52);
    left = placeRightAligned(_genGainSlider, left - 4, centreY, 100);
    left = placeRightAligned(_genFreqHz, left - 8, centreY, naturalSize(_genFreqHz).width());
    left = placeRightAligned(_genFreqField, left - 2, centreY, 52);
    left = placeRightAligned(_genTypePopup, left - 8, centreY, 96);
    left = placeRightAligned(_genNameLabel, left - 8, centreY, naturalSize(_genNameLabel).width());
    placeRightAligned(_genToggle, left - 4, centreY, naturalSize(_genToggle).width());
}

void MainViewController::layoutStatusLine() {
    if (!_systemLabel) {
        return;
    }
    const int centreY = _view->height() - int(kStatusCentreFromBottom);
    const int right =
        (_genToggle ? _genToggle->geometry().left() : _view->width()) - kStatusToGeneratorGap;
    int x = 16;
    auto place = [&](QWidget* widget, int gap) {
        x += gap;
        // The separators are plain widgets without a size wish, so they get a fixed 1 by 16.
        QSize size = qobject_cast<QLabel*>(widget) ? naturalSize(widget) : QSize(1, 16);
        // A label wanting 120 pixels with 50 left gets 50 and is elided. For those after it the
        // remaining room is negative, which is raised to 0, and a width of 0 hides them.
        size.setWidth(std::clamp(right - x, 0, size.width()));
        widget->setGeometry(x, centreY - size.height() / 2, size.width(), size.height());
        widget->setVisible(size.width() > 0);
        x += size.width();
    };
    place(_clockLabel, 0);
    place(_sampleRateLabel, 8);
    place(_bufferSizeLabel, 10);
    place(_statusSeparators[0], 10);
    place(_latencyLabel, 10);
    place(_statusSeparators[1], 10);
    place(_softwareLabel, 10);
    place(_statusSeparators[2], 10);
    place(_systemLabel, 10);
}

void MainViewController::updatePanelWidth() {
    if (!_view) {
        return;
    }
    // Both panels take the width of the wider one, within the limits: content of 200 gives 360,
    // 400 gives 416 and the maximum of 544 gives 560.
    const double content = std::max(_sourceMeter->contentWidth(), _sinkMeter->contentWidth());
    const double w =
        std::min(std::max(content + kMeterScrollMargin, kMinPanelWidth), kMaxPanelWidth);
    _sourceWidthConstraint = w;
    _sinkWidthConstraint = w;
    // Each lamp goes to the x position its panel reports for its own clip lights.
    _sourceClipLeadingConstraint = _sourceMeter->clipLightX();
    _sinkClipLeadingConstraint = _sinkMeter->clipLightX();
    constrainRightPanel();
}

void MainViewController::cancelEditsForDeviceChange() {
    if (_matrix) {
        _matrix->cancelEditsForDeviceChange();
    }
    for (MeterView* meter : {_sourceMeter, _sinkMeter}) {
        if (meter) {
            meter->cancelRename();
        }
    }
}

void MainViewController::refreshMatrixLayout() {
    if (!_matrix) {
        return;
    }
    _matrix->updateContentSize();
    // Remembered before the grid is enlarged. Without this figure the grid could not shrink back
    // when the window gets smaller.
    _matrixContentSize = _matrix->size();
    enlargeMatrixToVisibleArea();
    const double headerHeight = _matrix->headerHeight();
    for (MatrixHeaderView* header : {_cornerHeader, _topHeader, _leftHeader}) {
        header->setHeaderHeightValue(headerHeight);
    }
    layoutMatrixHeaders();
    _matrix->update();
    for (MatrixHeaderView* header : {_cornerHeader, _topHeader, _leftHeader}) {
        header->update();
    }
}

void MainViewController::enlargeMatrixToVisibleArea() {
    // The grid always fills the visible area; beyond that it is as large as
    // its content, so a wider window never leaves it scrollable for nothing.
    const QSize visible = _matrixScroll->viewport()->size();
    // The larger of the two in each direction: content of 900 by 300 in a visible area of 800 by
    // 600 gives 900 by 600, which scrolls sideways only.
    const QSize wanted = _matrixContentSize.expandedTo(visible);
    if (_matrix->size() != wanted) {
        _matrix->resize(wanted);
    }
}

void MainViewController::layoutMatrixHeaders() {
    if (!_matrix) {
        return;
    }
    // The viewport's geometry is in the scroll area's coordinates, and the scroll area is the
    // headers' parent. Since it leaves out the scroll bars, the headers never cover them.
    const QRect clip = _matrixScroll->viewport()->geometry();
    const int w = int(MatrixView::headerWidth());
    const int h = int(std::lround(_matrix->headerHeight()));
    _cornerHeader->setGeometry(clip.x(), clip.y(), w, h);
    _topHeader->setGeometry(clip.x() + w, clip.y(), std::max(clip.width() - w, 0), h);
    _leftHeader->setGeometry(clip.x(), clip.y() + h, w, std::max(clip.height() - h, 0));
}

void MainViewController::matrixScrollChanged() {
    if (!_matrix) {
        return;
    }
    const double x = _matrixScroll->horizontalScrollBar()->value();
    const double y = _matrixScroll->verticalScrollBar()->value();
    // The top header follows sideways scrolling only and the left one vertical scrolling only; the
    // corner stays put.
    _topHeader->setScrollOffset(QPointF(x, 0));
    _leftHeader->setScrollOffset(QPointF(0, y));
    layoutMatrixHeaders();
    for (MatrixHeaderView* header : {_topHeader, _leftHeader, _cornerHeader}) {
        header->update();
    }
    // Needed here because eventFilter also calls this method when the visible area has changed
    // size.
    enlargeMatrixToVisibleArea();
    _matrix->invalidateCache();
}

bool MainViewController::eventFilter(QObject* watched, QEvent* event) {
    if (_matrixScroll && event->type() == QEvent::Resize &&
        (watched == _matrixScroll || watched == _matrixScroll->viewport())) {
        matrixScrollChanged();
    } else if (watched == _genGainLabel && event->type() == QEvent::MouseButtonDblClick) {
        genGainLabelDoubleClicked();
        // The double click is used up here; resize events go on to their widget.
        return true;
    }
    return QObject::eventFilter(watched, event);
}

// ---- Engine start -----------------------------------------------------------------

void MainViewController::viewDidAppear() {
    // The view reports every show, also after it was merely hidden; the flag lets only the first
    // one start the engine.
    if (_startedAuth) {
        return;
    }
    _startedAuth = true;
    startAfterMicAuthorization();
}

void MainViewController::startAfterMicAuthorization() {
    // Only an undecided status leads to the question. Granted and refused alike go straight to the
    // start.
    if (_microphone->authorizationStatus() != MicrophoneAuthorizationStatus::NotDetermined) {
        startEngine();
        return;
    }
    if (_view && _view->window()) {
        _view->window()->activateWindow();
    }
    // The token dies with this controller, so a failed lock tells a late callback that the
    // captured this is no longer there.
    std::weak_ptr<int> alive = _alive;
    DispatchAfter(0.4, this, [this, alive] {
        // The answer itself is not used: the engine is started after a refusal too.
        _microphone->requestAccess([this, alive](bool) {
            // The answer may come on any thread; the start goes on on the
            // main queue, and only while this controller exists.
            DispatchQueue::main().async([this, alive] {
                if (alive.lock()) {
                    startEngine();
                }
            });
        });
    });
}

void MainViewController::startEngine() {
    // A second call while the engine runs or is starting does nothing.
    if (_engine->running() || _startInFlight) {
        return;
    }
    // Set before the start is handed over, since the callback clears it and might come at once.
    // The destructor also reads it, to leave an engine alone that is still starting.
    _startInFlight = true;
    std::weak_ptr<int> alive = _alive;
    auto finished = [this, alive](bool ok) {
        if (alive.lock()) {
            _startInFlight = false;
            engineStartFinished(ok);
        }
    };
    if (_deps.startEngine) {
        _deps.startEngine(*_engine, std::move(finished));
    } else {
        _engine->startOnGlobalQueue(std::move(finished));
    }
}

void MainViewController::engineStartFinished(bool ok) {
    if (ok) {
        // Restored before the views are measured below, so that they are sized for the restored
        // names, filter and routes.
        restoreLastRun();
    }
    // This part and the notification follow a failed start as well, so the display matches the
    // engine either way.
    if (_matrix) {
        _matrix->invalidateCache();
        refreshMatrixLayout();
        _sourceMeter->updateContentSize();
        _sinkMeter->updateContentSize();
        updatePanelWidth();
        syncGeneratorUI();
        syncSampleRateUI();
        syncBufferSizeUI();
    }
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
}

void MainViewController::restoreLastRun() {
    _engine->refreshNames();
    if (const auto names = PresetStore::loadDeviceNames()) {
        // The saved names are imported after refreshNames, so that the refresh does not run over
        // them.
        _engine->importDeviceNames(names->toVariantMap());
    }
    applyFilterFromSettings();
    const auto routes = PresetStore::loadRoutesFromFile(PresetStore::lastRoutesPath());
    // Logs how many routes were read, and 0 when none could be loaded.
    KPLog("启动恢复路由：读取 %lu 条", static_cast<unsigned long>(routes ? routes->size() : 0));
    if (routes) {
        _engine->importRoutes(routes->toVariantList());
    }
    // Runs even when there were no routes to import.
    _engine->reconcileAppCaptureSources();
}

// ---- Timers and status line -------------------------------------------------------

void MainViewController::redrawMeters() {
    _sourceMeter->update();
    _sinkMeter->update();
}

void MainViewController::refreshMeters() {
    // Neither the engine nor the meters are touched during a restart; the last picture stays until
    // it ends.
    if (_engine->isRestarting() || !_view) {
        return;
    }
    redrawMeters();
    const int generator = _engine->generatorSourceDeviceIndex();
    // A generator that is switched off shows an empty meter, whatever its source still reports.
    _genMeter->setLevel(_engine->generatorEnabled() ? _engine->sourcePeak(generator) : 0.0f);
    _genMeter->update();
    // Read again at each tick, so a lamp lights within about a tenth of a second of a clip.
    _sourceClipLight->setLit(_engine->hasAnySourceClip());
    _sinkClipLight->setLit(_engine->hasAnySinkClip());
    _sourceClipLight->update();
    _sinkClipLight->update();
}

void MainViewController::clearAllSourceClipsAction() {
    _engine->clearAllSourceClips();
    if (_view) {
        // Put out at once instead of at the next tick of the meter timer.
        _sourceClipLight->setLit(false);
        _sourceClipLight->update();
        _sourceMeter->update();
    }
}

void MainViewController::clearAllSinkClipsAction() {
    _engine->clearAllSinkClips();
    if (_view) {
        _sinkClipLight->setLit(false);
        _sinkClipLight->update();
        _sinkMeter->update();
    }
}

void MainViewController::syncSampleRateUI() {
    if (!_view) {
        return;
    }
    // For example 44100 is shown as 44.1 kHz and 48000 as 48.0 kHz.
    _sampleRateLabel->setText(StringWithFormat("%.1f kHz", double(_engine->sampleRate()) / 1000.0));
    // The new text can have another width, which moves everything to its right.
    layoutStatusLine();
}

void MainViewController::syncBufferSizeUI() {
    if (!_view) {
        return;
    }
    _bufferSizeLabel->setText(StringWithFormat(loc(QStringLiteral("status.bufferFrames")),
                                               uint32_t(_engine->effectiveBufferFrames())));
    layoutStatusLine();
}

void MainViewController::refreshResourceStatus() {
    if (_engine->isRestarting() || !_view || !_resourceMonitor) {
        return;
    }
    // Must come before the figures are read.
    _resourceMonitor->update();
    const uint64_t total = _resourceMonitor->systemTotalBytes();
    const uint64_t free = _resourceMonitor->systemFreeBytes();
    // The counts are unsigned: if more were reported free than total, the difference would wrap
    // round to a huge number, so it counts as 0.
    const uint64_t used = total > free ? total - free : 0;
    _softwareLabel->setText(StringWithFormat(loc(QStringLiteral("status.cpuSoftware")),
                                             _resourceMonitor->appCPUPercent(),
                                             formatBytes(_resourceMonitor->appMemoryBytes())));
    _systemLabel->setText(StringWithFormat(loc(QStringLiteral("status.cpuSystem")),
                                           _resourceMonitor->systemCPUPercent(), formatBytes(used),
                                           formatBytes(total)));
    _latencyLabel->setText(
        StringWithFormat(loc(QStringLiteral("main.latency")), _engine->roundTripLatencyMs()));
    layoutStatusLine();
}

// Units are powers of 1024, and only gigabytes get a decimal: 1610612736 bytes give 1.5 GB,
// 5242880 give 5 MB and 1023 stay 1023 B.
QString MainViewController::formatBytes(uint64_t bytes) {
    constexpr uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
    if (bytes >= kGB) {
        return StringWithFormat("%.1f GB", double(bytes) / double(kGB));
    }
    if (bytes >= kMB) {
        return StringWithFormat("%.0f MB", double(bytes) / double(kMB));
    }
    if (bytes >= kKB) {
        return StringWithFormat("%.0f KB", double(bytes) / double(kKB));
    }
    return StringWithFormat("%llu B", static_cast<unsigned long long>(bytes));
}

// ---- Generator strip --------------------------------------------------------------

double MainViewController::generatorGainDb() const {
    const float gain = _engine->generatorGain();
    // Zero has no logarithm, so a gain of practically nothing is given as the floor. Otherwise 1.0
    // gives 0 dB and 0.5 gives about -6.0 dB.
    return gain <= 1e-6f ? kMinGeneratorDb : 20.0 * std::log10(double(gain));
}

void MainViewController::fillGeneratorTypes() {
    const QSignalBlocker block(_genTypePopup);
    _genTypePopup->clear();
    for (const char* key : kGeneratorTypeKeys) {
        _genTypePopup->addItem(loc(QString::fromLatin1(key)));
    }
    // Clearing the list lost the selection, so it is taken from the engine again; a type number
    // outside the list selects the first entry.
    const int type = _engine->generatorType();
    _genTypePopup->setCurrentIndex(type >= 0 && type < kGeneratorTypeCount ? type : 0);
}

// Carries the engine's state to the strip and nothing back, so it may run at any time after the
// view is built.
void MainViewController::syncGeneratorUI() {
    if (!_view) {
        return;
    }
    _genToggle->setChecked(_engine->generatorEnabled());
    {
        const QSignalBlocker block(_genTypePopup);
        _genTypePopup->setCurrentIndex(_engine->generatorType());
    }
    const double db = generatorGainDb();
    {
        // Unblocked, the slider would send its position back through changeGeneratorGain, and the
        // engine's gain would be rounded to a tenth of a decibel merely by being shown.
        const QSignalBlocker block(_genGainSlider);
        _genGainSlider->setValue(int(std::lround(db * kSliderStepsPerDb)));
    }
    _genGainLabel->setText(StringWithFormat("%.1f dB", db));
    _genFreqField->setText(StringWithFormat("%.0f", double(_engine->generatorFrequency())));
    updateGeneratorFrequencyUI();
}

void MainViewController::updateGeneratorFrequencyUI() {
    if (!_genFreqField) {
        return;
    }
    // Types 0 and 1 are the noises, for which the field is disabled and its unit greyed.
    const bool tonal = _engine->generatorType() >= 2;
    _genFreqField->setEnabled(tonal);
    setTextColour(_genFreqHz,
                  tonal ? SystemColorName::Label : SystemColorName::DisabledControlText);
}

void MainViewController::changeGeneratorType() {
    _engine->setGeneratorType(_genTypePopup->currentIndex());
    updateGeneratorFrequencyUI();
}

void MainViewController::changeGeneratorFreq() {
    _engine->setGeneratorFrequency(float(leadingNumber(_genFreqField->text())));
    // Shows what the engine now holds, in whole hertz, which need not be what was typed.
    _genFreqField->setText(StringWithFormat("%.0f", double(_engine->generatorFrequency())));
}

void MainViewController::changeGeneratorGain() {
    // A position of -180 means -18.0 dB and a linear gain of about 0.126.
    const double db = double(_genGainSlider->value()) / kSliderStepsPerDb;
    _engine->setGeneratorGain(float(std::pow(10.0, db / 20.0)));
    _genGainLabel->setText(StringWithFormat("%.1f dB", db));
}

void MainViewController::applyGeneratorGainDb(double db) {
    _engine->setGeneratorGain(float(std::pow(10.0, db / 20.0)));
    if (_genGainSlider) {
        // The engine keeps the exact value. For -12.34 the slider goes to -123, and without the
        // block it would at once replace the gain by that of -12.3.
        const QSignalBlocker block(_genGainSlider);
        _genGainSlider->setValue(int(std::lround(db * kSliderStepsPerDb)));
        _genGainLabel->setText(StringWithFormat("%.1f dB", db));
    }
}

void MainViewController::genGainLabelDoubleClicked() {
    SheetRequest alert;
    alert.message = loc(QStringLiteral("matrix.gainTitle"));
    alert.informativeText = loc(QStringLiteral("generator.gainPrompt"));
    alert.buttons = {loc(QStringLiteral("common.ok")), loc(QStringLiteral("common.cancel"))};
    alert.hasField = true;
    alert.fieldSize = QSize(160, 24);
    alert.fieldText = StringWithFormat("%.1f", generatorGainDb());
    alert.decimalField = true;
    std::weak_ptr<int> alive = _alive;
    _prompter->presentAlert(sheetWindow(), alert,
                            [this, alive](int button, const QString& fieldText) {
                                // Button 0 is the first in alert.buttons, the confirming one.
                                if (!alive.lock() || button != 0) {
                                    return;
                                }
                                const std::optional<double> typed = PlainDecimalFromText(fieldText);
                                if (!typed) {
                                    return; // empty or not a number: nothing changes
                                }
                                double v = *typed;
                                // The strip ends at 0 dB, so a positive entry is taken as
                                // attenuation with its sign left out: 6 becomes -6. An entry of
                                // -80 is raised to -60.
                                if (v > 0) {
                                    v = -v;
                                }
                                v = std::max(v, kMinGeneratorDb);
                                applyGeneratorGainDb(v);
                            });
}

void MainViewController::toggleGenerator() {
    if (_engine->isRestarting()) {
        return;
    }
    const bool on = _genToggle->isChecked();
    // Only switching off a generator that still has routes needs a confirmation; the other cases
    // take effect at once.
    if (on || !_engine->generatorHasRoutes()) {
        _engine->setGeneratorEnabled(on);
        refreshMatrixLayout();
        return;
    }
    SheetRequest alert;
    alert.message = loc(QStringLiteral("generator.disableConfirm"));
    alert.buttons = {loc(QStringLiteral("common.ok")), loc(QStringLiteral("common.cancel"))};
    // The answer comes later, perhaps after this controller is gone, so the callback holds a
    // guarded pointer.
    QPointer<MainViewController> weak(this);
    _prompter->presentAlert(sheetWindow(), alert, [weak](int button, const QString&) {
        if (!weak) {
            return;
        }
        if (button == 0) {
            weak->_engine->setGeneratorEnabled(false);
            weak->refreshMatrixLayout();
        } else if (weak->_genToggle) {
            // The click had already cleared the box while the engine was left running, so after a
            // cancel the box is ticked again to match.
            weak->_genToggle->setChecked(true);
        }
    });
}

// ---- Callers from the application ----------------------------------------------------

void MainViewController::refreshRoutingUI() {
    if (!_view) {
        return;
    }
    // Redraws without measuring anything again; callers that change names or devices need
    // refreshMatrixLayout as well.
    _matrix->invalidateCache();
    redrawMeters();
}

void MainViewController::appearanceChanged() {
    if (!_view) {
        return;
    }
    _matrix->invalidateCache();
    redrawMeters();
    // Our labels take their colours from the palette in force.
    applyLabelColours();
    _view->update();
}

void MainViewController::languageChanged() {
    if (_view) {
        _sourceHeaderLabel->setText(loc(QStringLiteral("main.inputDevices")));
        _sinkHeaderLabel->setText(loc(QStringLiteral("main.outputDevices")));
        _sourceClipLight->setToolTip(loc(QStringLiteral("main.inputClipTooltip")));
        _sinkClipLight->setToolTip(loc(QStringLiteral("main.outputClipTooltip")));
        _clockLabel->setText(loc(QStringLiteral("main.masterClock")));
        _latencyLabel->setText(loc(QStringLiteral("main.latencyPlaceholder")));
        // The fixed labels above change in any case, but what follows reads or changes the engine
        // and is left out during a restart.
        if (!_engine->isRestarting()) {
            fillGeneratorTypes();
            _genNameLabel->setText(loc(QStringLiteral("generator.name")));
            _engine->refreshGeneratorLocalizedName();
            refreshMatrixLayout();
            _sourceMeter->updateContentSize();
            _sinkMeter->updateContentSize();
            updatePanelWidth();
            syncSampleRateUI();
            syncBufferSizeUI();
            refreshResourceStatus();
            for (MatrixHeaderView* header : {_cornerHeader, _topHeader, _leftHeader}) {
                header->update();
            }
            _matrix->invalidateCache();
        }
        // The captions now have other widths, and this is needed even if the engine part was
        // skipped.
        constrainRightPanel();
    }
    if (_diagnostics && _diagnostics->windowExists()) {
        _diagnostics->reloadTexts();
    }
    if (_presetWindow) {
        _presetWindow->setWindowTitle(loc(QStringLiteral("preset.manageTitle")));
        rebuildPresetManagerWhenIdle();
    }
}

void MainViewController::rebuildPresetManagerWhenIdle() {
    // With no manager yet, or none that is waiting for an answer, the new one can be made straight
    // away.
    if (!_presetManager || !_presetManager->hasOpenSheet()) {
        makePresetManager();
        _presetManager->reload();
        return;
    }
    // A sheet of the old manager is open: the user's answer still acts
    // through it, and the manager in the new language follows afterwards
    // (once control is back in the event loop, not inside its own call).
    QPointer<MainViewController> weak(this);
    // The same check runs again later, so if another sheet has been opened by then the change
    // waits once more; if the preset window is gone, nothing is rebuilt.
    _presetManager->setOnSheetsEnded([weak] {
        QTimer::singleShot(0, weak, [weak] {
            if (weak && weak->_presetWindow) {
                weak->rebuildPresetManagerWhenIdle();
            }
        });
    });
}

// The window that prompts attach to, or null before the view is built.
QWidget* MainViewController::sheetWindow() const {
    return _view ? _view->window() : nullptr;
}

// ---- Diagnostics window -------------------------------------------------------------

void MainViewController::showDiagnosticWindow() {
    // Made on first use and kept, so later calls bring up the same window again.
    if (!_diagnostics) {
        _diagnostics = std::make_unique<DiagnosticsWindowController>(_engine);
        // Only a prompter that was passed in takes over the save panel; otherwise the diagnostics
        // controller opens its own file dialog.
        if (_deps.prompter) {
            // Held weakly, so the diagnostics window does not keep the prompter alive. If it is
            // gone, no panel appears and nothing is exported.
            std::weak_ptr<MainWindowPrompter> prompter = _deps.prompter;
            _diagnostics->setSavePanelPresenter(
                [prompter](QWidget* parent, const QString& suggestedPath,
                           std::function<void(std::optional<QString>)> done) {
                    if (const auto p = prompter.lock()) {
                        const QFileInfo suggested(suggestedPath);
                        p->presentSavePanel(parent, suggested.absolutePath(), suggested.fileName(),
                                            std::move(done));
                    }
                });
        }
    }
    _diagnostics->showDiagnosticWindow();
}
