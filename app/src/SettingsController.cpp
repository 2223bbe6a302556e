/*
 * Builds the settings page as a scrolling column of popups, buttons and a check box at fixed pixel
 * positions, and keeps it in step with the engine, the stored user defaults and the driver state.
 * The first call of view() creates the widgets and ends in reload(), which refills the controls
 * from their sources; a devices-changed notification runs the same reload. Choices travel back
 * through the change and toggle methods, which read the value attached to the selected item, not
 * its title. The engine may be absent, so methods fetch it afresh and test it. Prompts go through
 * stored presenter functions whose completions may run after the controller is gone.
 */
#include "SettingsController.h"

#include "AlertBox.h"
#include "Appearance.h"
#include "EngineController.h"
#include "FillingScrollArea.h"
#include "FittedText.h"

#include <DriverManager.h>
#include <Localizer.h>
#include <NotificationCenter.h>
#include <PresetStore.h>
#include <StringFormat.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStandardItemModel>
#include <QStyle>
#include <QVBoxLayout>
#include <QWidget>

#include <array>
#include <cmath>

namespace {

// These keys name values kept in the user defaults. The reload and change methods share them, and
// renaming one would leave the value already stored under the old name unread.
constexpr char kAppearanceKey[] = "Appearance";
constexpr char kPeakHoldSecondsKey[] = "PeakHoldSeconds";
constexpr char kMeterModeKey[] = "MeterMode";
constexpr char kMeterScaleKey[] = "MeterScale";

constexpr int kViewWidth = 520;
constexpr int kViewHeight = 620;
// A lower bound for the document width. With the present layout the boxes end at 508, so
// viewDidLoad() arrives at 508 + 12 = 520 and this minimum does not decide.
constexpr int kDocumentWidth = 500;
constexpr int kPopupHeight = 26;
constexpr int kFontPixels = 13;
constexpr int kHintFontPixels = 11;
constexpr int kVirtualCardCount = 10;
// The smallest tick the engine controller takes while any device is resampled.
constexpr int kResamplingMinimumTick = 512;

// In seconds, in popup order; an entry of 0 or less is titled as off. The default below should
// stay one of these, or a user with nothing stored would see the first entry selected.
constexpr std::array<double, 4> kPeakHoldChoices = {0.0, 0.5, 1.0, 2.0};
constexpr double kDefaultPeakHoldSeconds = 1.0;
// Stored doubles are compared with this margin instead of for equality. It must stay well below
// half the smallest gap between choices (0.5) so that one stored value cannot match two of them.
constexpr double kPeakHoldTolerance = 0.01;
constexpr std::array<uint32_t, 3> kVirtualCardRates = {44100, 48000, 96000};

// The layout uses fixed pixel geometry, so the text size is set in pixels too; a point size would
// vary with the screen's resolution and could outgrow the 16 pixel high captions.
QFont systemFont(int pixels) {
    QFont font = QApplication::font();
    font.setPixelSize(pixels);
    return font;
}

// The represented value of the selected item; invalid when none is selected.
QVariant selectedValue(const QComboBox* popup) {
    // A null popup counts as having no selection. Callers either test isValid() or rely on the
    // conversion, which turns an invalid value into empty text or 0.
    return popup && popup->currentIndex() >= 0 ? popup->currentData() : QVariant();
}

// Selects the first item whose value `matches`; leaves the selection (the
// first item after a refill) alone when none does.
template <typename Match> void selectItem(QComboBox* popup, Match matches) {
    // Returns at the first match, so with duplicate values the topmost item wins.
    // setCurrentIndex() does not emit activated, which keeps a reload from being written back as
    // if the user had chosen.
    for (int i = 0; i < popup->count(); ++i) {
        if (matches(popup->itemData(i))) {
            popup->setCurrentIndex(i);
            return;
        }
    }
}

// Works through the item model because QComboBox has no call of its own for disabling one entry.
// With another kind of model, or an index without an item, nothing happens.
void setItemEnabled(QComboBox* popup, int index, bool enabled) {
    if (auto* model = qobject_cast<QStandardItemModel*>(popup->model())) {
        if (QStandardItem* item = model->item(index)) {
            item->setEnabled(enabled);
        }
    }
}

// A card name that does not fit keeps its start and its end ("…" between).
void setMiddleTruncatedText(QLabel* label, const QString& text) {
    // Measures with the label's present font and width, so both must be set before this is called.
    // The elided text is fixed at that moment; the tooltip keeps the full name.
    label->setText(label->fontMetrics().elidedText(text, Qt::ElideMiddle, label->width()));
    label->setToolTip(text);
}

// A thin line between two virtual-card rows, in the separator colour of the
// appearance in force when it paints.
class SeparatorLine final : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        // The temporary painter lives to the end of this statement, so painting is finished before
        // the handler returns.
        QPainter(this).fillRect(rect(), SystemColor(SystemColorName::Separator));
    }
};

// The engine-clock hint: one line of small text in the secondary label
// colour of the appearance in force when it paints.
class HintLabel final : public QWidget {
  public:
    HintLabel(QString text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {}
    const QString& text() const { return text_; }

  protected:
    // Elides at paint time to the current width, so text_ keeps the whole hint and text() returns
    // it unshortened.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setPen(SystemColor(SystemColorName::SecondaryLabel));
        painter.setFont(font());
        painter.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         painter.fontMetrics().elidedText(text_, Qt::ElideRight, width()));
    }

  private:
    QString text_;
};

// The room of a caption at x `left` before the control at x `control`.
int captionRoom(int left, int control) {
    // Leaves a gap of 6 pixels before the control: a caption at 12 beside a popup at 130 gets 130
    // - 12 - 6 = 112.
    return control - left - 6;
}

// A frame without a title, used as background. The controls are siblings of the box, not its
// children, so they must be created after it to be drawn on top. The parent owns it.
QGroupBox* emptyBox(const QRect& frame, QWidget* parent) {
    auto* box = new QGroupBox(QString(), parent);
    box->setGeometry(frame);
    return box;
}

} // namespace

// The scroll view's document: rows are laid out from the top down.
class SettingsFlippedView final : public QWidget {
  public:
    using QWidget::QWidget;
};

// Delegates with a default-constructed UserDefaults; the other constructor takes the store to use,
// so both share one initialisation.
SettingsController::SettingsController(QObject* parent)
    : SettingsController(UserDefaults(), parent) {}

// The presenters are kept as members and the actions call them through there, so a prompt is shown
// by whatever function is stored. The widgets are not built here but on the first call of view().
SettingsController::SettingsController(UserDefaults defaults, QObject* parent)
    : QObject(parent), _defaults(std::move(defaults)), _alertPresenter(sheetAlertPresenter()),
      _directoryPanelPresenter(sheetDirectoryPanelPresenter()) {}

SettingsController::~SettingsController() {
    // The callback registered in viewDidLoad() captures this controller, so the registration must
    // not outlive it. An id of 0 stands for no registration.
    if (_devicesObserver != 0) {
        NotificationCenter::defaultCenter().removeObserver(_devicesObserver);
    }
    // The view goes once control is back in the event loop: the controller
    // may be replaced from inside one of its own controls' signals (a
    // language change), and that control still has work to do afterwards.
    // Its connections to this controller end now.
    if (_view) {
        _view->hide();
        _view->deleteLater();
    }
}

// loadView() must come first: it sets _view, which viewDidLoad() needs as the parent of the scroll
// area, and which makes the reload() at its end refresh the controls instead of calling back into
// here.
QWidget* SettingsController::view() {
    if (!_view) {
        loadView();
        viewDidLoad();
    }
    return _view;
}

// Gives the top-level window around the view, or the view itself while it is not embedded. Before
// the view is built the result is null, and the default presenters then block the whole
// application instead of one window.
QWidget* SettingsController::sheetWindow() const {
    return _view ? _view->window() : nullptr;
}

// Knows three rates and titles any other value 48 kHz, so a rate added to kVirtualCardRates needs
// a branch of its own here.
QString SettingsController::rateTitle(uint32_t rate) {
    if (rate == 44100) {
        return QStringLiteral("44.1 kHz");
    }
    if (rate == 96000) {
        return QStringLiteral("96 kHz");
    }
    return QStringLiteral("48 kHz");
}

// ---- View -------------------------------------------------------------------

void SettingsController::loadView() {
    _view = new QWidget;
    _view->resize(kViewWidth, kViewHeight);
}

QLabel* SettingsController::addLabel(const QString& text, const QPoint& at, QWidget* parent,
                                     int width) {
    // A caption ends short of the control beside it; what does not fit is
    // elided, with the whole caption as its tooltip.
    auto* label = new ElidingLabel(text, parent);
    // Keeps characters such as < and & in a translated caption literal instead of letting the
    // label detect markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(systemFont(kFontPixels));
    label->setGeometry(at.x(), at.y(), width, 16);
    return label;
}

// The document view is the parent, so _documentView has to be set before the first call.
QComboBox* SettingsController::makePopupAt(const QPoint& at, int width) {
    auto* popup = new QComboBox(_documentView);
    popup->setGeometry(at.x(), at.y(), width, kPopupHeight);
    popup->setFont(systemFont(kFontPixels));
    return popup;
}

void SettingsController::viewDidLoad() {
    // Rows are appended to both lists in pairs below and later looked up by the same index, so
    // both must start empty for index i to mean the same row in each.
    _virtualCardPopups.clear();
    _virtualCardNameLabels.clear();

    QScrollArea* scroll = AddFillingScrollArea(_view);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff); // the column fits the width
    // Created without a parent; scroll->setWidget() at the end hands it to the scroll area, which
    // then owns it together with the controls inside.
    _documentView = new SettingsFlippedView;
    QWidget* doc = _documentView;

    // Each pop-up fires its action only on a choice by the user, never on a
    // reload.
    const auto onChoice = [this](QComboBox* popup, void (SettingsController::*action)()) {
        connect(popup, &QComboBox::activated, this, [this, action] { (this->*action)(); });
    };

    // Running top edge of the next row. A popup row advances it by 34: the popup height of 26 plus
    // a gap of 8. The sections below add to it in turn, and its final value becomes the document
    // height.
    int y = 12;
    addLabel(loc("settings.language"), {12, y + 3}, doc, captionRoom(12, 130));
    _languagePopup = makePopupAt({130, y}, 290);
    onChoice(_languagePopup, &SettingsController::changeLanguage);
    y += 34;

    addLabel(loc("settings.appearance"), {12, y + 3}, doc, captionRoom(12, 130));
    _appearancePopup = makePopupAt({130, y}, 290);
    onChoice(_appearancePopup, &SettingsController::changeAppearance);
    y += 34;

    addLabel(loc("main.masterClock"), {12, y + 3}, doc, captionRoom(12, 130));
    _masterClockPopup = makePopupAt({130, y}, 290);
    onChoice(_masterClockPopup, &SettingsController::changeMasterClock);
    y += 34;

    addLabel(loc("settings.soloDevice"), {12, y + 3}, doc, captionRoom(12, 130));
    _soloDevicePopup = makePopupAt({130, y}, 200);
    onChoice(_soloDevicePopup, &SettingsController::changeSoloDevice);
    _soloChannelPopup = makePopupAt({338, y}, 90);
    onChoice(_soloChannelPopup, &SettingsController::changeSoloChannel);
    y += 34;

    _soloMuteOthersButton = new QCheckBox(loc("settings.soloMuteOthers"), doc);
    _soloMuteOthersButton->setGeometry(12, y, 240, 22);
    // Uses clicked because setChecked() does not emit it; with toggled, the refresh in reload()
    // would send the state straight back to the engine.
    connect(_soloMuteOthersButton, &QCheckBox::clicked, this,
            &SettingsController::toggleSoloMuteOthers);
    y += 32;

    addLabel(loc("settings.peakHold"), {12, y + 3}, doc, captionRoom(12, 130));
    _peakHoldPopup = makePopupAt({130, y}, 150);
    onChoice(_peakHoldPopup, &SettingsController::changePeakHold);
    y += 34;

    addLabel(loc("settings.meterMode"), {12, y + 3}, doc, captionRoom(12, 130));
    _meterModePopup = makePopupAt({130, y}, 150);
    onChoice(_meterModePopup, &SettingsController::changeMeterMode);
    addLabel(loc("settings.meterScale"), {290, y + 3}, doc, captionRoom(290, 340));
    _meterScalePopup = makePopupAt({340, y}, 150);
    onChoice(_meterScalePopup, &SettingsController::changeMeterScale);
    y += 34;

    // Engine clock: the box goes in first so that its controls draw above it.
    {
        addLabel(loc("settings.engineClock"), {12, y}, doc, 480);
        emptyBox({12, y + 6, 496, 72}, doc);
        // Top of the box's contents. The popups take b + 2 to b + 28 and the hint b + 30 to b +
        // 46, which is y + 70 and so inside the frame that ends at y + 78.
        const int b = y + 24;
        addLabel(loc("settings.sampleRate"), {30, b + 4}, doc, captionRoom(30, 130));
        _sampleRatePopup = makePopupAt({130, b + 2}, 140);
        onChoice(_sampleRatePopup, &SettingsController::changeSampleRate);
        addLabel(loc("settings.buffer"), {290, b + 4}, doc, captionRoom(290, 340));
        _bufferPopup = makePopupAt({340, b + 2}, 120);
        onChoice(_bufferPopup, &SettingsController::changeBuffer);
        auto* hint = new HintLabel(loc("settings.engineClockHint"), doc);
        hint->setGeometry(30, b + 30, 460, 16);
        hint->setFont(systemFont(kHintFontPixels));
        y += 84;
    }

    // Virtual cards.
    {
        auto* caption = new QLabel(loc("settings.virtualCardRate"), doc);
        caption->setTextFormat(Qt::PlainText);
        caption->setGeometry(12, y, 280, 16);
        caption->setFont(systemFont(kFontPixels));
        // The height follows from kVirtualCardCount: ten rows of 26 starting at y + 20 end at y +
        // 280, just inside the frame's end at y + 284. Changing the count means changing this
        // height and the advance of 290 below.
        emptyBox({12, y + 6, 496, 278}, doc);
        for (int i = 0; i < kVirtualCardCount; ++i) {
            const int r = y + 20 + 26 * i;
            auto* name = new QLabel(QString(), doc);
            name->setTextFormat(Qt::PlainText);
            name->setGeometry(30, r + 4, 290, 20);
            name->setFont(systemFont(kFontPixels));
            _virtualCardNameLabels.push_back(name);
            QComboBox* popup = makePopupAt({330, r + 2}, 140);
            // The row number is provisional. reloadVirtualCards() replaces it with the index of
            // the card shown in the row, and changeVirtualCardRate() reads it to address that
            // card.
            popup->setProperty("tag", i);
            // Connected directly and not through onChoice, since the one handler serves all ten
            // rows and needs the popup to know which card is meant.
            connect(popup, &QComboBox::activated, this,
                    [this, popup] { changeVirtualCardRate(popup); });
            _virtualCardPopups.push_back(popup);
            // Separators go between rows, so the last row gets none.
            if (i < kVirtualCardCount - 1) {
                (new SeparatorLine(doc))->setGeometry(20, r + 26, 480, 1);
            }
        }
        y += 290;
    }

    // Starts without a title; the reload() at the end of this method sets it from the driver
    // state.
    _driverButton = new QPushButton(QString(), doc);
    _driverButton->setGeometry(12, y, 150, 28);
    connect(_driverButton, &QPushButton::clicked, this, &SettingsController::toggleDriver);
    _presetDirectoryButton = new QPushButton(loc("settings.presetDir"), doc);
    // Right-aligned at 508; a title wider than the button widens it leftwards.
    const int presetButtonWidth = std::max(180, _presetDirectoryButton->sizeHint().width());
    _presetDirectoryButton->setGeometry(508 - presetButtonWidth, y, presetButtonWidth, 28);
    connect(_presetDirectoryButton, &QPushButton::clicked, this,
            &SettingsController::choosePresetDirectory);
    y += 40;

    // The boxes and the right-aligned button end at 508: the document keeps
    // the margin of its left edge after them, and the view is wide enough
    // for it and the scroller, so nothing is cut at the right.
    const int documentWidth = std::max(kDocumentWidth, doc->childrenRect().right() + 1 + 12);
    // Must follow the creation of the controls, because the width is taken from their extent and
    // the height from y. With the rows above, y ends at 662, more than the initial view height of
    // 620, so the page can scroll.
    doc->setFixedSize(documentWidth, y);
    scroll->setWidget(doc);
    _view->setMinimumWidth(documentWidth +
                           scroll->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr,
                                                        scroll->verticalScrollBar()));
    // The minimum can exceed the width set in loadView(): a document of 520 with a scroll bar of,
    // say, 16 pixels needs 536, so the view grows from 520 to 536. The height is left as it is.
    _view->resize(std::max(_view->width(), _view->minimumWidth()), _view->height());

    // The returned id is kept for the destructor, which needs it to end the registration.
    _devicesObserver = NotificationCenter::defaultCenter().addObserver(
        QString::fromLatin1(ZorvaneDevicesChangedNotification), this,
        [this](const Notification&) { devicesChanged(); });
    reload();
}

// ---- Reload -----------------------------------------------------------------

void SettingsController::devicesChanged() {
    reload();
}

void SettingsController::reload() {
    if (!_view) {
        // No endless recursion: view() sets _view before its own reload(), so that inner call
        // passes this test and does the work, and nothing is left to do here.
        view(); // builds the view, which ends in a reload
        return;
    }
    reloadDriverButtonTitle();
    reloadLanguage();
    reloadAppearance();
    reloadMasterClock();
    reloadSolo();
    const std::shared_ptr<EngineController> engine = this->engine();
    // Without an engine the box shows unchecked.
    _soloMuteOthersButton->setChecked(engine && engine->soloMutesOthers());
    reloadSampleRate();
    reloadBuffer();
    reloadPeakHold();
    reloadMeterMode();
    reloadMeterScale();
    reloadVirtualCards();
}

// Asks the same isInstalled() that toggleDriver() branches on, so it has to run after a successful
// install or removal for the title to match what the next click does.
void SettingsController::reloadDriverButtonTitle() {
    if (_driverButton) {
        _driverButton->setText(DriverManager::isInstalled() ? loc("settings.uninstallDriver")
                                                            : loc("settings.installDriver"));
    }
}

void SettingsController::reloadLanguage() {
    if (!_languagePopup) {
        return;
    }
    _languagePopup->clear();
    const Localizer& localizer = Localizer::shared();
    // The item shows the language's display name and carries its code as the value. The selection
    // below and changeLanguage() work with the code.
    for (const QString& code : localizer.availableCodes()) {
        _languagePopup->addItem(Localizer::displayNameForCode(code), code);
    }
    const QString current = localizer.currentCode();
    selectItem(_languagePopup, [&](const QVariant& v) { return v.toString() == current; });
}

void SettingsController::reloadAppearance() {
    if (!_appearancePopup) {
        return;
    }
    _appearancePopup->clear();
    _appearancePopup->addItem(loc("settings.appearance.system"), 0);
    _appearancePopup->addItem(loc("settings.appearance.light"), 1);
    _appearancePopup->addItem(loc("settings.appearance.dark"), 2);
    const qint64 stored = _defaults.integerForKey(kAppearanceKey).value_or(0);
    // Values equal item positions here, so the stored number serves as the index. Anything outside
    // 0 to 2 falls back to the first item: a stored 7 shows the system appearance.
    _appearancePopup->setCurrentIndex(stored >= 0 && stored <= 2 ? int(stored) : 0);
}

void SettingsController::reloadMasterClock() {
    if (!_masterClockPopup) {
        return;
    }
    _masterClockPopup->clear();
    const std::shared_ptr<EngineController> engine = this->engine();
    if (!engine) {
        return;
    }
    const QString resolved = engine->masterClockResolvedDeviceName();
    // An empty resolved name means that no device supplies the clock; reloadSampleRate() and
    // reloadBuffer() read it the same way. Otherwise the automatic entry names the device it
    // currently resolves to.
    _masterClockPopup->addItem(resolved.isEmpty()
                                   ? loc("settings.masterClockAutoEngine")
                                   : StringWithFormat(loc("settings.masterClockAuto"), resolved),
                               QStringLiteral("auto"));
    for (const QString& name : engine->masterClockDeviceCandidates()) {
        _masterClockPopup->addItem(name, name);
    }
    _masterClockPopup->addItem(loc("settings.engineClock"), QStringLiteral("engine"));
    const QString selection = engine->masterClockSelection();
    // Compares values, not titles: the two fixed entries carry the words auto and engine, which
    // are the same strings changeMasterClock() passes to the engine.
    selectItem(_masterClockPopup, [&](const QVariant& v) { return v.toString() == selection; });
}

void SettingsController::reloadSolo() {
    if (!_soloDevicePopup) {
        return;
    }
    _soloDevicePopup->clear();
    const std::shared_ptr<EngineController> engine = this->engine();
    if (engine) {
        _soloDevicePopup->addItem(loc("settings.soloNone"), QString(""));
        for (const QString& name : engine->soloOutputDeviceCandidates()) {
            _soloDevicePopup->addItem(name, name);
        }
        // No device stored selects the None item, whose value is empty too.
        const QString stored = engine->soloOutputDeviceName();
        selectItem(_soloDevicePopup, [&](const QVariant& v) { return v.toString() == stored; });
    }
    // Runs last because the channel list depends on which device is now selected in the popup
    // above. It also runs without an engine, to empty and disable the channel popup.
    reloadSoloChannels();
}

void SettingsController::reloadSoloChannels() {
    if (!_soloChannelPopup) {
        return;
    }
    _soloChannelPopup->clear();
    const std::shared_ptr<EngineController> engine = this->engine();
    // Takes the device from the popup and not from the engine, so after a user's choice the
    // channels belong to the device on screen.
    const QString device = selectedValue(_soloDevicePopup).toString();
    const bool hasDevice = engine && !device.isEmpty();
    _soloChannelPopup->setEnabled(hasDevice);
    if (!hasDevice) {
        return;
    }
    const int count = engine->soloOutputChannelCountForDeviceName(device);
    for (int k = 0; k < count; ++k) {
        // Titles count from 1 while the values count from 0: the item "ch 1" carries 0, and that
        // is the number the engine receives.
        _soloChannelPopup->addItem(StringWithFormat("ch %ld", long(k + 1)), k);
    }
    const int channel = engine->soloOutputChannel();
    selectItem(_soloChannelPopup, [&](const QVariant& v) { return v.toInt() == channel; });
}

void SettingsController::reloadSampleRate() {
    if (!_sampleRatePopup) {
        return;
    }
    _sampleRatePopup->clear();
    const std::shared_ptr<EngineController> engine = this->engine();
    if (!engine) {
        return;
    }
    for (const QVariant& rate : EngineController::availableSampleRates()) {
        const uint32_t value = rate.toUInt();
        _sampleRatePopup->addItem(rateTitle(value), value);
    }
    const uint32_t current = engine->sampleRate();
    selectItem(_sampleRatePopup, [&](const QVariant& v) { return v.toUInt() == current; });
    // The rate can be chosen only while the engine runs on its own clock. When a device supplies
    // the clock, the popup still shows the current rate but is disabled.
    _sampleRatePopup->setEnabled(engine->masterClockResolvedDeviceName().isEmpty());
}

void SettingsController::reloadBuffer() {
    if (!_bufferPopup) {
        return;
    }
    _bufferPopup->clear();
    const std::shared_ptr<EngineController> engine = this->engine();
    if (!engine) {
        return;
    }
    const bool engineClock = engine->masterClockResolvedDeviceName().isEmpty();
    const bool resampling = engine->isResampling();
    for (const QVariant& size : EngineController::availableBufferSizes()) {
        const uint32_t frames = size.toUInt();
        _bufferPopup->addItem(StringWithFormat("%u", frames), frames);
        // The item just added is the last one, hence count() - 1. While resampling, 256 frames
        // would be greyed out and 512 kept. A disabled entry can still be selected by code, so the
        // current size is shown either way.
        setItemEnabled(_bufferPopup, _bufferPopup->count() - 1,
                       engineClock && !(resampling && frames < kResamplingMinimumTick));
    }
    const uint32_t current = engine->tickFrames();
    selectItem(_bufferPopup, [&](const QVariant& v) { return v.toUInt() == current; });
    _bufferPopup->setEnabled(engineClock);
}

void SettingsController::reloadPeakHold() {
    if (!_peakHoldPopup) {
        return;
    }
    _peakHoldPopup->clear();
    for (const double seconds : kPeakHoldChoices) {
        _peakHoldPopup->addItem(seconds <= 0.0
                                    ? loc("settings.peakHoldOff")
                                    : StringWithFormat(loc("settings.peakHoldSeconds"), seconds),
                                seconds);
    }
    const double stored =
        _defaults.doubleForKey(kPeakHoldSecondsKey).value_or(kDefaultPeakHoldSeconds);
    // Matches within the tolerance: a stored 0.505 is 0.005 from 0.5 and selects it, while 0.7
    // matches nothing and leaves the first entry showing.
    selectItem(_peakHoldPopup, [&](const QVariant& v) {
        return std::fabs(v.toDouble() - stored) < kPeakHoldTolerance;
    });
}

void SettingsController::reloadMeterMode() {
    if (!_meterModePopup) {
        return;
    }
    _meterModePopup->clear();
    _meterModePopup->addItem(loc("settings.meterModePeak"), 0);
    _meterModePopup->addItem(loc("settings.meterModeRms"), 1);
    // A stored 1 selects RMS; a missing value or any other number selects peak.
    _meterModePopup->setCurrentIndex(_defaults.integerForKey(kMeterModeKey).value_or(0) == 1 ? 1
                                                                                             : 0);
}

void SettingsController::reloadMeterScale() {
    if (!_meterScalePopup) {
        return;
    }
    _meterScalePopup->clear();
    _meterScalePopup->addItem(loc("settings.meterScaleLog"), 0);
    _meterScalePopup->addItem(loc("settings.meterScaleLinear"), 1);
    // Read like the meter mode: 1 means linear, and everything else, including nothing stored,
    // means logarithmic.
    _meterScalePopup->setCurrentIndex(_defaults.integerForKey(kMeterScaleKey).value_or(0) == 1 ? 1
                                                                                               : 0);
}

void SettingsController::reloadVirtualCards() {
    const std::shared_ptr<EngineController> engine = this->engine();
    if (!engine) {
        return;
    }
    const QStringList names = EngineController::virtualCardNames();
    const QVariantList order = EngineController::virtualCardSortedIndices();
    for (size_t i = 0; i < _virtualCardPopups.size(); ++i) {
        // Maps the display row to a card index. If the sorted order begins with 3, row 0 shows
        // card 3; a row beyond the end of the list falls back to its own number.
        const int card = order.size() > qsizetype(i) ? order[qsizetype(i)].toInt() : int(i);
        QComboBox* popup = _virtualCardPopups[i];
        // Must be kept equal to the card whose rate and name are shown below, since a later choice
        // in this popup is sent to the card in the tag.
        popup->setProperty("tag", card);
        popup->clear();
        for (const uint32_t rate : kVirtualCardRates) {
            popup->addItem(rateTitle(rate), rate);
        }
        const uint32_t current = engine->virtualCardSampleRate(card);
        selectItem(popup, [&](const QVariant& v) { return v.toUInt() == current; });
        // Guards the lookup in names. An index outside the list leaves the label's previous text
        // standing.
        if (card >= 0 && card < names.size()) {
            setMiddleTruncatedText(_virtualCardNameLabels[i], names[card]);
        }
    }
}

// ---- Actions ----------------------------------------------------------------

void SettingsController::changeLanguage() {
    // The code is copied out first because setting it can replace this controller during the call.
    // No member may be touched after that, which is why setCode() is the last statement.
    const QVariant code = selectedValue(_languagePopup);
    if (code.isValid()) {
        // The delegate answers the notification with a new controller; this
        // one keeps its texts.
        Localizer::shared().setCode(code.toString());
    }
}

void SettingsController::changeAppearance() {
    const int appearance = selectedValue(_appearancePopup).toInt();
    // Stored and applied before the notification goes out, so observers already find the new
    // appearance in force when they react.
    _defaults.setInteger(appearance, kAppearanceKey);
    SetApplicationAppearance(AppearanceForSetting(appearance));
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneAppearanceChangedNotification));
}

void SettingsController::changeMasterClock() {
    const QVariant value = selectedValue(_masterClockPopup);
    if (const auto engine = this->engine(); engine && value.isValid()) {
        engine->setMasterClockSelection(value.toString());
    }
}

void SettingsController::changeSoloDevice() {
    if (const auto engine = this->engine()) {
        // A new device starts at channel 0, since the old channel number may not exist on it. The
        // engine is told first, so that the channel reload below can read the channel back from
        // it.
        engine->setSoloOutputDeviceName(selectedValue(_soloDevicePopup).toString(), 0);
    }
    reloadSoloChannels();
}

void SettingsController::changeSoloChannel() {
    const QString device = selectedValue(_soloDevicePopup).toString();
    const QVariant channel = selectedValue(_soloChannelPopup);
    if (const auto engine = this->engine(); engine && !device.isEmpty() && channel.isValid()) {
        // The engine takes device and channel together, so the device is sent again unchanged.
        // Without a device or a selected channel nothing is sent.
        engine->setSoloOutputDeviceName(device, channel.toInt());
    }
}

void SettingsController::toggleSoloMuteOthers() {
    if (const auto engine = this->engine()) {
        // clicked arrives after the box has changed, so isChecked() is already the new state.
        engine->setSoloMutesOthers(_soloMuteOthersButton->isChecked());
    }
}

void SettingsController::changeSampleRate() {
    const QVariant rate = selectedValue(_sampleRatePopup);
    if (const auto engine = this->engine(); engine && rate.isValid()) {
        engine->setMasterSampleRate(rate.toUInt());
    }
}

void SettingsController::changeBuffer() {
    const QVariant frames = selectedValue(_bufferPopup);
    if (const auto engine = this->engine(); engine && frames.isValid()) {
        engine->setTickFrames(frames.toUInt());
    }
}

void SettingsController::changePeakHold() {
    const QVariant seconds = selectedValue(_peakHoldPopup);
    if (seconds.isValid()) {
        // Writes the seconds themselves and not the item's position, so the list of choices can be
        // reordered without changing what is stored.
        _defaults.setDouble(seconds.toDouble(), kPeakHoldSecondsKey);
    }
}

void SettingsController::changeMeterMode() {
    const QVariant mode = selectedValue(_meterModePopup);
    if (mode.isValid()) {
        _defaults.setInteger(mode.toInt(), kMeterModeKey);
    }
}

void SettingsController::changeMeterScale() {
    const QVariant scale = selectedValue(_meterScalePopup);
    if (scale.isValid()) {
        _defaults.setInteger(scale.toInt(), kMeterScaleKey);
    }
}

void SettingsController::changeVirtualCardRate(QComboBox* sender) {
    const QVariant rate = selectedValue(sender);
    if (const auto engine = this->engine(); engine && rate.isValid()) {
        // The tag holds the card index set by the last reload, which can differ from the row
        // number because the rows are sorted.
        engine->setVirtualCardSampleRate(sender->property("tag").toInt(), rate.toUInt());
    }
}

// ---- Driver -------------------------------------------------------------------

SettingsAlert DriverErrorAlert(const DriverChangeResult& result, bool installing) {
    using Outcome = DriverChangeResult::Outcome;
    // A refused authorisation gets a plain message without a cause and returns early. It is listed
    // again in the switch below so that the switch stays complete without a default, and a
    // compiler can warn when an outcome is added.
    if (result.outcome == Outcome::NotAuthorized) {
        return {loc(installing ? "settings.driverInstallFailed" : "settings.driverUninstallFailed"),
                {},
                {loc("common.ok")}};
    }
    QString cause;
    switch (result.outcome) {
    case Outcome::HelperMissing:
        cause = StringWithFormat(loc("settings.driverHelperMissing"), result.detail);
        break;
    case Outcome::PkexecMissing:
        cause = loc("settings.driverPkexecMissing");
        break;
    case Outcome::HelperFailed:
        // Without a detail the cause stays empty, so the alert does not show a sentence with
        // nothing filled in.
        cause = result.detail.isEmpty()
                    ? QString()
                    : StringWithFormat(loc("settings.driverHelperFailed"), result.detail);
        break;
    case Outcome::HostRestartFailed:
        cause = loc("settings.driverHostRestartFailed");
        break;
    case Outcome::BundleMissing:
        // The detail is shown as it stands here, with no localised sentence around it.
        cause = result.detail;
        break;
    case Outcome::Succeeded:
    case Outcome::NotAuthorized:
        break;
    }
    return {loc(installing ? "settings.driverInstallError" : "settings.driverUninstallError"),
            cause,
            {loc("common.ok")}};
}

void SettingsController::toggleDriver() {
    if (!DriverManager::isInstalled()) {
        // Installing asks for no confirmation; the administrator prompt, if
        // any, is the helper's.
        if (const DriverChangeResult result = DriverManager::install(); !result) {
            // On failure the title is left alone, and the alert is built with the wording for
            // installing.
            showDriverError(DriverErrorAlert(result, true));
            return;
        }
        reloadDriverButtonTitle();
        return;
    }
    const SettingsAlert alert{loc("settings.uninstallDriver"),
                              loc("settings.uninstallDriverPrompt"),
                              {loc("settings.uninstallDriver"), loc("common.cancel")}};
    // The removal runs even when this controller was replaced meanwhile (a
    // language change); a failure then still reaches the user.
    QPointer<SettingsController> self(this);
    // Copied into the completion together with the guarded window pointer, so an error can still
    // be shown once this controller and its members are gone.
    const AlertPresenter presenter = _alertPresenter;
    QPointer<QWidget> window(sheetWindow());
    _alertPresenter(window, alert, [self, presenter, window](int button) {
        // Button 0 is the uninstall button, by its place in the alert above. Cancel is 1, and the
        // default presenter reports closing the alert as the last button, also 1.
        if (button != 0) {
            return;
        }
        const DriverChangeResult result = DriverManager::uninstall();
        // Tested after the removal and not before, because the result has to be reported whether
        // or not the controller still exists. A success without a controller needs no action, as
        // there is no title to update.
        if (self) {
            if (result) {
                self->reloadDriverButtonTitle();
            } else {
                self->showDriverError(DriverErrorAlert(result, false));
            }
        } else if (!result && presenter) {
            presenter(window, DriverErrorAlert(result, false), [](int) {});
        }
    });
}

void SettingsController::showDriverError(const SettingsAlert& alert) {
    // The alert has a single button, so there is no answer to act on and the completion does
    // nothing.
    _alertPresenter(sheetWindow(), alert, [](int) {});
}

// ---- Presets folder -------------------------------------------------------------

void SettingsController::choosePresetDirectory() {
    const SettingsAlert alert{
        loc("settings.presetDir"),
        StringWithFormat(loc("settings.presetDirCurrent"), PresetStore::presetsDirectory()),
        {loc("settings.presetDirChoose"), loc("settings.presetDirReset"), loc("common.cancel")}};
    QPointer<SettingsController> self(this);
    const DirectoryPanelPresenter panel = _directoryPanelPresenter;
    QPointer<QWidget> window(sheetWindow());
    _alertPresenter(window, alert, [self, panel, window](int button) {
        // The numbers follow the order of the buttons above: 0 chooses, 1 resets, 2 cancels and
        // falls through both tests. Reordering the buttons means changing these tests.
        if (button == 0) {
            if (self) {
                self->presentPresetDirectoryPanel();
            } else if (panel) {
                // Without the controller the copied presenter opens the panel on the guarded
                // window, which is null if that has been destroyed too.
                panel(window, PresetStore::presetsDirectory(), [](const QString& chosen) {
                    if (!chosen.isEmpty()) {
                        PresetStore::setDefaultPresetsDirectory(chosen);
                    }
                });
            }
        } else if (button == 1) {
            // Resetting stores the default folder as the chosen one, through the same setter as a
            // normal choice.
            PresetStore::setDefaultPresetsDirectory(PresetStore::defaultPresetsDirectory());
        }
    });
}

void SettingsController::presentPresetDirectoryPanel() {
    // The panel's completion needs nothing of this controller.
    _directoryPanelPresenter(sheetWindow(), PresetStore::presetsDirectory(),
                             [](const QString& chosen) {
                                 // An empty path means the panel was cancelled, and the current
                                 // folder then stays.
                                 if (!chosen.isEmpty()) {
                                     PresetStore::setDefaultPresetsDirectory(chosen);
                                 }
                             });
}

// ---- Default presenters -------------------------------------------------------------

SettingsController::AlertPresenter SettingsController::sheetAlertPresenter() {
    return [](QWidget* window, const SettingsAlert& alert, std::function<void(int)> completion) {
        // The informative line carries outside text (a folder path).
        QMessageBox* box = MakeAlertBox(window, alert.messageText, alert.informativeText);
        // The box is opened without blocking, so nobody waits to delete it; it destroys itself
        // once closed.
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        // The first button is the default one, the last one (cancel) answers
        // Escape; any between only act when pressed.
        std::vector<QAbstractButton*> buttons;
        for (qsizetype i = 0; i < alert.buttons.size(); ++i) {
            // The test for the first button comes before the one for the last, so a lone OK button
            // gets the accept role. It is then both the default button and the one for Escape.
            const QMessageBox::ButtonRole role = i == 0 ? QMessageBox::AcceptRole
                                                 : i == alert.buttons.size() - 1
                                                     ? QMessageBox::RejectRole
                                                     : QMessageBox::ActionRole;
            buttons.push_back(box->addButton(alert.buttons[i], role));
        }
        if (!buttons.empty()) {
            box->setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
            box->setEscapeButton(buttons.back());
        }
        // The completion and the button list are captured by value because this function has long
        // returned when the box closes. The signal's number is ignored: for custom buttons it is
        // no position in the list, so clickedButton() is compared instead.
        QObject::connect(box, &QMessageBox::finished, box, [box, buttons, completion](int) {
            int pressed = -1; // closed without a button: as the last one (cancel)
            for (size_t i = 0; i < buttons.size(); ++i) {
                if (box->clickedButton() == buttons[i]) {
                    pressed = int(i);
                }
            }
            if (pressed < 0) {
                // For three buttons this gives 2, the cancel button. With an empty list it stays
                // -1, which none of the completions here treats as a choice.
                pressed = int(buttons.size()) - 1;
            }
            if (completion) {
                completion(pressed);
            }
        });
        // Returns at once, so the caller carries on while the box is still open; the answer
        // arrives through the completion.
        box->open();
    };
}

SettingsController::DirectoryPanelPresenter SettingsController::sheetDirectoryPanelPresenter() {
    return [](QWidget* window, const QString& directory,
              std::function<void(const QString&)> completion) {
        auto* dialog = new QFileDialog(window, QString(), directory);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
        dialog->setFileMode(QFileDialog::Directory);
        dialog->setOption(QFileDialog::ShowDirsOnly, true);
        // The selected path is read while the dialog still exists. The completion runs for a
        // cancelled dialog as well, with an empty string, so callers must test the path before
        // storing it.
        QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, completion](int result) {
            const QStringList chosen = dialog->selectedFiles();
            if (completion) {
                completion(result == QDialog::Accepted && !chosen.isEmpty() ? chosen.front()
                                                                            : QString());
            }
        });
        dialog->open();
    };
}
