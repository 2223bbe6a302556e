// What the user does to the routing matrix with the mouse: solo, mute
// ranges, summing inputs, gain drags, painting and erasing exclusive routes,
// auto-scroll, sideways wheel scrolling, and the right-button gain ranges
// with their prompt. The modifier flags held at the press choose the gesture.
#include "EngineController.h"
#include "Localizer.h"
#include "MatrixView.h"

#include <QAbstractScrollArea>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDoubleValidator>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace {

constexpr double kWheelNotchPoints = 28; // one row per notch of a plain wheel
// A gain between about 0.9999 and 1.0001 counts as unity, so rounding in a stored float doesn't
// make a full-level input look changed.
constexpr float kUnityTolerance = 0.0001f;
constexpr float kFloorDB = -120.0f;

// Scroll range of one axis: 0 ... max(document extent - visible extent, 0).
int scrollLimit(const QAbstractScrollArea* area, Qt::Orientation orientation) {
    // A scroll area's range is worked out from the real sizes, because its bar can still hold the
    // old range just after the document is resized. A document 1000 wide in a viewport of 600
    // gives 400; one of 500 gives 0.
    if (const auto* scroll = qobject_cast<const QScrollArea*>(area); scroll && scroll->widget()) {
        const QSize doc = scroll->widget()->size();
        const QSize vis = scroll->viewport()->size();
        const int extent =
            orientation == Qt::Horizontal ? doc.width() - vis.width() : doc.height() - vis.height();
        return std::max(extent, 0);
    }
    const QScrollBar* bar =
        orientation == Qt::Horizontal ? area->horizontalScrollBar() : area->verticalScrollBar();
    return std::max(bar->maximum(), 0);
}

// Rounds to the nearest whole position and clamps to 0 ... limit, so callers may pass a target
// beyond either end.
void scrollAxisTo(QAbstractScrollArea* area, Qt::Orientation orientation, double value) {
    QScrollBar* bar =
        orientation == Qt::Horizontal ? area->horizontalScrollBar() : area->verticalScrollBar();
    const int limit = scrollLimit(area, orientation);
    // The scroll bar's range follows the document lazily; make sure it covers it.
    if (bar->maximum() < limit) {
        // setValue() clamps to the bar's current maximum, so the range has to grow before the
        // value is set or the scroll would stop short.
        bar->setMaximum(limit);
    }
    bar->setValue(int(std::lround(std::clamp(value, 0.0, double(limit)))));
}

// The built-in gain prompt: a window-modal sheet on the view's window.
void presentGainSheet(QWidget* view, const GainPromptRequest& request,
                      std::function<void(const GainPromptResponse&)> completion) {
    auto* dialog = new QDialog(view ? view->window() : nullptr);
    // The dialog deletes itself once closed, taking its child widgets and the stored completion
    // with it. Nothing else here owns it.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::WindowModal);
    dialog->setWindowTitle(request.messageText);
    auto* layout = new QVBoxLayout(dialog);
    auto* message = new QLabel(request.messageText, dialog);
    // Keeps QLabel from reading markup into the text, which its default automatic format would do.
    message->setTextFormat(Qt::PlainText);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(request.informativeText, dialog);
    informative->setTextFormat(Qt::PlainText);
    auto* field = new QLineEdit(request.initialText, dialog);
    field->setFixedSize(160, 24);
    // Decimal numbers with at most one fraction digit, written with a point.
    auto* validator = new QDoubleValidator(field);
    // The same locale as PlainDecimalFromText, so what the field accepts and what is later parsed
    // agree on the decimal point whatever the system language.
    validator->setLocale(QLocale::c());
    validator->setNotation(QDoubleValidator::StandardNotation);
    validator->setDecimals(1);
    // The validator limits typing but doesn't stop a click on OK, so an empty field or a lone "-"
    // can still reach the completion. GainFromPromptText turns those into no change.
    field->setValidator(validator);
    field->selectAll();
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* ok = buttons->addButton(request.okTitle, QDialogButtonBox::AcceptRole);
    buttons->addButton(request.cancelTitle, QDialogButtonBox::RejectRole);
    ok->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    layout->addWidget(message);
    layout->addWidget(informative);
    layout->addWidget(field);
    layout->addWidget(buttons);
    // finished() comes for OK, Cancel and Escape alike, so the completion hears of each outcome.
    // The field can still be read here because the closing dialog is deleted later, from the event
    // loop.
    QObject::connect(dialog, &QDialog::finished, dialog,
                     [field, completion = std::move(completion)](int result) {
                         completion({result == QDialog::Accepted, field->text()});
                     });
    // Returns at once; the answer arrives through the completion, when the state the caller saw
    // may have changed.
    dialog->open();
}

} // namespace

// ---- Free helpers -----------------------------------------------------------------

void scrollHorizontalByEvent(QAbstractScrollArea* scrollView, double deltaY) {
    if (!scrollView) {
        return;
    }
    // The delta is subtracted, as in ordinary scrolling: turning the wheel up is positive and
    // moves towards the left edge. From 100, a delta of 28 leads to 72.
    const double x = scrollView->horizontalScrollBar()->value();
    scrollAxisTo(scrollView, Qt::Horizontal, x - deltaY);
}

double wheelDeltaY(const QWheelEvent* event) {
    const QPoint pixels = event->pixelDelta();
    // Exact pixel distances, as touchpads report them, are preferred to wheel angles. In both
    // cases x stands in when y is 0, since a turn may be reported on the horizontal axis, for
    // example with a modifier held.
    if (!pixels.isNull()) {
        return pixels.y() != 0 ? pixels.y() : pixels.x();
    }
    const QPoint angle = event->angleDelta();
    const int notches = angle.y() != 0 ? angle.y() : angle.x();
    // Qt counts 120 units for one standard notch. 120 gives 28 points and 60 gives 14; dividing by
    // a floating-point value keeps such part notches of fine wheels.
    return notches / 120.0 * kWheelNotchPoints;
}

// Accepts "6", "-3.5", "6." and ".5", with blanks around them. It refuses "", ".", "1,5" and
// "1e3".
std::optional<double> PlainDecimalFromText(const QString& text) {
    // Checked by pattern first: the locale's reader also takes exponents,
    // "inf" and "nan", which a typed gain must never become.
    static const QRegularExpression plain(QStringLiteral("^[+-]?(\\d+\\.?\\d*|\\.\\d+)$"));
    const QString trimmed = text.trimmed();
    if (!plain.match(trimmed).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const double value = QLocale::c().toDouble(trimmed, &ok);
    // A long enough run of digits passes the pattern yet doesn't fit a double, so the conversion
    // result is checked as well.
    return ok && std::isfinite(value) ? std::optional<double>(value) : std::nullopt;
}

// Turns typed dB into a linear gain from 0 to 1: "0" gives 1.0, "6" and "-6" both give about
// 0.501, and "-120" gives 0. No value means the caller must leave the gains as they are.
std::optional<float> GainFromPromptText(const QString& text) {
    const std::optional<double> typed = PlainDecimalFromText(text);
    if (!typed) {
        return std::nullopt; // empty or not a number: nothing changes
    }
    float v = float(*typed);
    // With the sign forced negative, the prompt can only lower a level; the result never exceeds
    // 1.0.
    if (v > 0) {
        v = -v; // typing 6 means -6 dB
    }
    if (v <= kFloorDB) {
        return 0.0f;
    }
    return std::pow(10.0f, v / 20.0f);
}

// ---- Qt events ----------------------------------------------------------------------

void MatrixView::mousePressEvent(QMouseEvent* event) {
    const uint64_t flags = modifierMaskFromQt(event->modifiers());
    if (event->button() == Qt::LeftButton) {
        mouseDownAt(event->position(), flags);
    } else if (event->button() == Qt::RightButton) {
        rightMouseDownAt(event->position(), flags);
    }
    event->accept();
}

void MatrixView::mouseMoveEvent(QMouseEvent* event) {
    // With both buttons down the left one takes the move. Hover is tracked here only with no
    // button held, so mouseDraggedTo updates it for route drags.
    if (event->buttons() & Qt::LeftButton) {
        mouseDraggedTo(event->position());
    } else if (event->buttons() & Qt::RightButton) {
        rightMouseDraggedTo(event->position());
    } else if (event->buttons() == Qt::NoButton) {
        mouseMovedTo(event->position());
    }
    event->accept();
}

void MatrixView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        mouseUpAt(event->position());
    } else if (event->button() == Qt::RightButton) {
        rightMouseUpAt(event->position());
    }
    event->accept();
}

void MatrixView::leaveEvent(QEvent* event) {
    mouseExitedView();
    QWidget::leaveEvent(event);
}

void MatrixView::wheelEvent(QWheelEvent* event) {
    if (scrollWheelBy(wheelDeltaY(event), modifierMaskFromQt(event->modifiers()))) {
        event->accept();
    } else {
        event->ignore(); // ordinary scrolling by the scroll area
    }
}

// ---- Hit tests --------------------------------------------------------------------------

bool MatrixView::cellAtPoint(QPointF point, int64_t* row, int64_t* col) const {
    // The row test uses the full pitch, while the column test below also demands that the point
    // lie within the cell's own width. A point beside a cell but before the next column therefore
    // hits nothing.
    const auto r = int64_t(std::trunc((point.y() - _headerHeight) / kPitch));
    if (r < 0 || r >= rowCount()) {
        return false;
    }
    const double fromLeft = point.x() - kHeaderWidth;
    if (fromLeft < 0) {
        return false;
    }
    const auto c = int64_t(std::floor(fromLeft / kPitch));
    if (c >= columnCount() || point.x() < sinkColumnX(c) ||
        point.x() >= sinkColumnX(c) + kCellSize) {
        return false;
    }
    // The outputs are written only on a hit, and either may be null when the caller doesn't need
    // it.
    if (row) {
        *row = r;
    }
    if (col) {
        *col = c;
    }
    return true;
}

// Narrower than cellAtPoint: rows and columns that stand for a whole device are refused, and so is
// everything once the engine is gone. Edits of a single route start from this test.
bool MatrixView::gridCellAtPoint(QPointF point, int64_t* row, int64_t* col) const {
    int64_t r = 0, c = 0;
    if (!cellAtPoint(point, &r, &c)) {
        return false;
    }
    const auto engine = _engine.lock();
    if (!engine || engine->sourceEndpointIsDevice(int(r)) || engine->sinkEndpointIsDevice(int(c))) {
        return false;
    }
    if (row) {
        *row = r;
    }
    if (col) {
        *col = c;
    }
    return true;
}

// Looks only at the height of the point, so a vertical drag goes on when the mouse strays out of
// its column. Callers must check accepted before using the row: it is true only within the source
// device where the drag began.
int64_t MatrixView::dragRowAt(QPointF point, int64_t startRow, bool* accepted) const {
    const int64_t rows = rowCount();
    auto r = int64_t(std::floor((point.y() - _headerHeight) / kPitch));
    // Above the first row gives row 0 and below the last gives the last. With no rows this yields
    // -1, which is why rows > 0 is tested before the engine is asked about the row.
    r = std::min(std::max<int64_t>(r, 0), rows - 1);
    const auto engine = _engine.lock();
    *accepted = engine && rows > 0 &&
                engine->sourceDeviceIndexForEndpoint(int(r)) ==
                    engine->sourceDeviceIndexForEndpoint(int(startRow));
    return r;
}

bool MatrixView::isSummingInput(int64_t row, int64_t col) const {
    const auto engine = _engine.lock();
    // Mind the argument order of the engine calls: isConnected, setRoute and the route mute calls
    // take the row before the column, while the gain, solo and summing calls take the column
    // before the row.
    return engine && engine->sinkEndpointIsSumming(int(col)) &&
           engine->isConnected(int(row), int(col));
}

// ---- Hover and wheel -------------------------------------------------------------------------

void MatrixView::mouseMovedTo(QPointF point) {
    if (restarting()) {
        return;
    }
    int64_t r = 0, c = 0;
    if (cellAtPoint(point, &r, &c)) {
        // Repaints only when the mouse enters another cell, not on each move inside one.
        if (r != _hoverRow || c != _hoverCol) {
            _hoverRow = r;
            _hoverCol = c;
            update();
        }
    } else if (_hoverRow >= 0 || _hoverCol >= 0) {
        // -1 in both fields means that no cell is under the mouse.
        _hoverRow = _hoverCol = -1;
        update();
    }
}

void MatrixView::mouseExitedView() {
    if (_hoverRow >= 0 || _hoverCol >= 0) {
        _hoverRow = _hoverCol = -1;
        update();
    }
}

// Shift turns the wheel sideways. False tells wheelEvent to ignore the event, so that the
// enclosing area scrolls as usual.
bool MatrixView::scrollWheelBy(double deltaY, uint64_t modifierFlags) {
    if (!(modifierFlags & kModifierShift)) {
        return false;
    }
    scrollHorizontalByEvent(enclosingScrollArea(this), deltaY);
    return true;
}

// ---- Left button -------------------------------------------------------------------------------

void MatrixView::mouseDownAt(QPointF point, uint64_t modifierFlags) {
    const auto engine = _engine.lock();
    if (restarting()) {
        return;
    }
    if (engine) {
        // The token is kept until mouseUpAt, so the edits of the press, the drag and the release
        // all fall within one gesture. It is taken before the modifier tests so that each branch
        // is covered.
        _editGesture = engine->beginEditGesture();
    }
    int64_t r = 0, c = 0;
    // The modifiers are tested in the order Option, Control, Command, and the first one held
    // decides. Solo acts at the press and leaves no drag behind it.
    if (modifierFlags & kModifierOption) {
        if (engine && gridCellAtPoint(point, &r, &c) && engine->isConnected(int(r), int(c))) {
            engine->toggleSolo(int(c), int(r));
            invalidateCache();
        }
        _dragging = _gainDragging = false;
        return;
    }
    if (modifierFlags & kModifierControl) {
        // The wider hit test is used, so a mute range may begin on a device row. Only the range is
        // recorded here; muting waits for the release.
        if (cellAtPoint(point, &r, &c)) {
            _muteDragging = true;
            _muteDragStartRow = _muteDragEndRow = r;
            _muteDragCol = c;
            repaint();
        }
        _dragging = _gainDragging = false;
        return;
    }
    if (modifierFlags & kModifierCommand) {
        if (engine && gridCellAtPoint(point, &r, &c)) {
            // The first cell sets the direction for the whole drag: begun on a summing input it
            // removes, begun anywhere else it adds. A cell connected in a column that isn't
            // summing counts as "else".
            const bool wasInput = isSummingInput(r, c);
            _sumDragging = true;
            // Stays false if no move follows, which lets mouseUpAt tell a Command-click from a
            // Command-drag.
            _sumDragged = false;
            _sumAdding = !wasInput;
            _sumDragCol = c;
            _sumDragStartRow = r;
            // -1 says that not even the start row has been added, so the first drag step begins at
            // offset 0.
            _sumExtent = -1;
        }
        _dragging = _gainDragging = false;
        return;
    }
    if (!engine || !gridCellAtPoint(point, &r, &c)) {
        _dragging = false;
        return;
    }
    // In a summing column a press on an input starts a gain drag, with the gain unchanged until
    // the mouse moves. A press on an empty cell adds that input at once, and no drag follows.
    if (engine->sinkEndpointIsSumming(int(c))) {
        _dragging = false;
        if (engine->isConnected(int(r), int(c))) {
            _gainDragging = true;
            _gainDragRow = r;
            _gainDragCol = c;
            _gainDragValue = engine->gainForSinkEndpoint(int(c), int(r));
        } else {
            engine->addSummingInput(int(c), int(r));
            invalidateCache();
        }
        return;
    }
    _dragging = true;
    // A press on the column's present route starts erasing; a press on any other cell starts
    // painting.
    _dragConnecting = engine->routeForSinkEndpoint(int(c)) != r;
    _dragStartRow = r;
    _dragStartCol = c;
    if (_dragConnecting) {
        // Offset 0 is the start cell, set just below. It is never put into _diagPainted, so
        // pulling the mouse back doesn't erase it.
        _diagExtent = 0;
        _diagPainted.clear();
        setCellRoute(r, c);
    } else {
        setCellRoute(-1, c);
        // The erasing line of the next drag event starts from this cell.
        _lastDragRow = r;
        _lastDragCol = c;
    }
}

void MatrixView::mouseDraggedTo(QPointF point) {
    if (restarting()) {
        return;
    }
    if (_muteDragging) {
        updateMuteDrag(point);
    } else if (_sumDragging) {
        // Even the smallest move event makes it a drag, after which the release no longer toggles
        // summing.
        _sumDragged = true;
        updateSumDrag(point);
    } else if (_gainDragging) {
        adjustGainAtRow(_gainDragRow, _gainDragCol, point);
    } else if (_dragging) {
        autoScrollIfNeeded(point);
        int64_t r = 0, c = 0;
        if (cellAtPoint(point, &r, &c) && (r != _hoverRow || c != _hoverCol)) {
            _hoverRow = r;
            _hoverCol = c;
            update();
        }
        if (_dragConnecting) {
            updateDiagonalDrag(point);
        } else if (gridCellAtPoint(point, &r, &c)) {
            // Mouse events can skip cells when the mouse moves fast, so the whole line from the
            // last cell is erased, not just the cell under the mouse.
            disconnectFromRow(_lastDragRow, _lastDragCol, r, c);
            _lastDragRow = r;
            _lastDragCol = c;
        }
    }
}

void MatrixView::mouseUpAt(QPointF) {
    // Moved into a local before the restart test, so the gesture ends on the early return too.
    const std::shared_ptr<void> gesture = std::move(_editGesture); // ends with this call
    if (restarting()) {
        return;
    }
    if (_muteDragging) {
        // The drag may have gone upwards, so the ends are sorted. A Control-click without a move
        // has lo equal to hi and toggles one cell.
        const int64_t lo = std::min(_muteDragStartRow, _muteDragEndRow);
        const int64_t hi = std::max(_muteDragStartRow, _muteDragEndRow);
        _muteDragging = false;
        update();
        muteToggleForRange(lo, hi, _muteDragCol);
    } else if (_sumDragging) {
        if (!_sumDragged) {
            if (const auto engine = _engine.lock()) {
                // A Command-click without a drag toggles the start cell; a drag has already made
                // its changes in updateSumDrag.
                engine->toggleSumming(int(_sumDragCol), int(_sumDragStartRow));
            }
        }
        _sumDragging = _sumDragged = false;
        invalidateCache();
    } else if (_gainDragging) {
        _gainDragging = false;
        invalidateCache();
    } else {
        _dragging = false;
        stopAutoScroll();
        invalidateCache();
    }
}

// Row -1 stands for no route and clears the column whichever source fed it. When the route is
// already as wanted, neither the engine nor the cached picture is touched.
void MatrixView::setCellRoute(int64_t row, int64_t col) {
    const auto engine = _engine.lock();
    if (engine && engine->routeForSinkEndpoint(int(col)) != row) {
        engine->setRoute(int(row), int(col));
        invalidateCache();
    }
}

void MatrixView::updateDiagonalDrag(QPointF point) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    const double dr = (point.y() - _headerHeight) / kPitch - double(_dragStartRow);
    const double dc = (point.x() - kHeaderWidth) / kPitch - double(_dragStartCol);
    // The lesser of the two distances counts, so the paint runs strictly along the diagonal, down
    // and to the right. From row 2, column 3, a mouse 2.7 rows down and 3.2 columns right gives 2,
    // which paints (3,4) and (4,5). Up or left gives 0.
    const auto k = int64_t(std::trunc(std::max(0.0, std::min(dr, dc))));
    const int rows = engine->sourceEndpointCount();
    const int cols = engine->sinkEndpointCount();
    const int startSourceDevice = engine->sourceDeviceIndexForEndpoint(int(_dragStartRow));
    const int startSinkDevice = engine->sinkDeviceIndexForEndpoint(int(_dragStartCol));
    if (k > _diagExtent) {
        for (int64_t i = _diagExtent + 1; i <= k; ++i) {
            const int64_t r = _dragStartRow + i;
            const int64_t c = _dragStartCol + i;
            if (r >= rows || c >= cols || engine->sourceEndpointIsDevice(int(r)) ||
                engine->sinkEndpointIsDevice(int(c)) ||
                engine->sourceDeviceIndexForEndpoint(int(r)) != startSourceDevice ||
                engine->sinkDeviceIndexForEndpoint(int(c)) != startSinkDevice) {
                // Painting stops at the edge of the matrix, at a device row or column, and where
                // either device differs from that of the start cell.
                break;
            }
            setCellRoute(r, c);
            // Only offsets really painted are remembered, so pulling back leaves alone the columns
            // the loop above never reached.
            _diagPainted.insert(i);
        }
    } else if (k < _diagExtent) {
        for (int64_t i = _diagExtent; i > k; --i) {
            if (_diagPainted.erase(i) > 0) {
                const int64_t c = _dragStartCol + i;
                if (c >= 0 && c < cols) {
                    setCellRoute(-1, c);
                }
            }
        }
    }
    // Set to the mouse's offset even if painting stopped earlier; _diagPainted, not this value,
    // decides what gets cleared.
    _diagExtent = k;
}

void MatrixView::disconnectFromRow(int64_t r0, int64_t c0, int64_t r1, int64_t c1) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    // One step for each cell along the longer axis. From (2,3) to (4,7) that is 4 steps, through
    // (3,4), (3,5), (4,6) and (4,7). When both ends are the same cell, n is 0 and the loop, with
    // its division by n, doesn't run.
    const int64_t n = std::max(std::llabs(r1 - r0), std::llabs(c1 - c0));
    const int rows = engine->sourceEndpointCount();
    const int cols = engine->sinkEndpointCount();
    const int startSourceDevice = engine->sourceDeviceIndexForEndpoint(int(_dragStartRow));
    const int startSinkDevice = engine->sinkDeviceIndexForEndpoint(int(_dragStartCol));
    // Starts at 1 because the first cell was handled by the press or by the previous drag event.
    for (int64_t i = 1; i <= n; ++i) {
        // std::round takes halves away from zero.
        const int64_t r = r0 + int64_t(std::round(double(r1 - r0) * double(i) / double(n)));
        const int64_t c = c0 + int64_t(std::round(double(c1 - c0) * double(i) / double(n)));
        if (r < 0 || r >= rows || c < 0 || c >= cols || engine->sourceEndpointIsDevice(int(r)) ||
            engine->sinkEndpointIsDevice(int(c)) ||
            engine->sourceDeviceIndexForEndpoint(int(r)) != startSourceDevice ||
            engine->sinkDeviceIndexForEndpoint(int(c)) != startSinkDevice) {
            // Unlike painting, erasing skips a cell it may not touch and goes on, so a line can
            // leave the start device and come back.
            continue;
        }
        setCellRoute(-1, c);
    }
}

// ---- Auto-scroll --------------------------------------------------------------------------------

void MatrixView::autoScrollIfNeeded(QPointF point) {
    if (!enclosingScrollArea(this)) {
        stopAutoScroll();
        return;
    }
    const QRectF visible = visibleRect();
    auto step = [](double p, double low, double high) {
        // The low edge is tested first, so it wins if the visible part is too small to keep the
        // two zones apart.
        if (p < low + kAutoScrollZone) {
            return -kAutoScrollStep;
        }
        if (p > high - kAutoScrollZone) {
            return kAutoScrollStep;
        }
        return 0.0;
    };
    const double dx = step(point.x(), visible.left(), visible.right());
    const double dy = step(point.y(), visible.top(), visible.bottom());
    if (dx == 0 && dy == 0) {
        stopAutoScroll();
        return;
    }
    _autoScrollDX = dx;
    _autoScrollDY = dy;
    // A running timer is kept and only its direction changes, so a stream of drag events doesn't
    // restart the interval and hold back the ticks.
    if (!_autoScrollTimer) {
        _autoScrollTimer = new QTimer(this);
        _autoScrollTimer->setTimerType(Qt::PreciseTimer);
        // Integer division gives 16 ms, a little over 60 ticks a second.
        _autoScrollTimer->setInterval(std::chrono::milliseconds(1000 / 60));
        connect(_autoScrollTimer, &QTimer::timeout, this, &MatrixView::autoScrollTick);
        _autoScrollTimer->start();
    }
}

void MatrixView::autoScrollTick() {
    QAbstractScrollArea* area = enclosingScrollArea(this);
    if ((_autoScrollDX == 0 && _autoScrollDY == 0) || !area) {
        stopAutoScroll();
        return;
    }
    // The tick only scrolls; the drag itself advances with the next drag event.
    const double x = area->horizontalScrollBar()->value() + _autoScrollDX;
    const double y = area->verticalScrollBar()->value() + _autoScrollDY;
    scrollAxisTo(area, Qt::Horizontal, x);
    scrollAxisTo(area, Qt::Vertical, y);
}

void MatrixView::stopAutoScroll() {
    if (_autoScrollTimer) {
        _autoScrollTimer->stop();
        // autoScrollTick calls this from the timer's own signal, so the timer must not be deleted
        // on the spot. Clearing the pointer makes a second call harmless and lets the next drag
        // create a new timer.
        _autoScrollTimer->deleteLater();
        _autoScrollTimer = nullptr;
    }
    _autoScrollDX = _autoScrollDY = 0;
}

// ---- Command, Control and gain drags --------------------------------------------------------

void MatrixView::updateSumDrag(QPointF point) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    bool accepted = false;
    const int64_t r = dragRowAt(point, _sumDragStartRow, &accepted);
    // Over another device's rows the drag keeps what it last did instead of following the mouse.
    if (!accepted) {
        return;
    }
    const int col = int(_sumDragCol);
    if (_sumAdding) {
        // Adding only reaches downwards; above the start row, n stays 0. From row 5 to row 8, n is
        // 3 and rows 5 to 8 are added. Back at row 6, n is 1 and rows 8 and 7 are removed again.
        const int64_t n = std::max<int64_t>(r - _sumDragStartRow, 0);
        for (int64_t i = _sumExtent + 1; i <= n; ++i) {
            engine->addSummingInput(col, int(_sumDragStartRow + i));
        }
        for (int64_t i = _sumExtent; i > n; --i) {
            engine->removeSummingInput(col, int(_sumDragStartRow + i));
        }
        _sumExtent = n;
    } else {
        // Removing works both up and down and takes out the whole span on each event. Moving back
        // doesn't put rows in again.
        for (int64_t row = std::min(_sumDragStartRow, r); row <= std::max(_sumDragStartRow, r);
             ++row) {
            engine->removeSummingInput(col, int(row));
        }
    }
    invalidateCache();
}

void MatrixView::updateMuteDrag(QPointF point) {
    bool accepted = false;
    const int64_t r = dragRowAt(point, _muteDragStartRow, &accepted);
    if (accepted) {
        _muteDragEndRow = r;
        repaint();
    }
}

void MatrixView::muteToggleForRange(int64_t lo, int64_t hi, int64_t col) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    // allMuted starts as true and would stay so with nothing connected; any keeps that case from
    // being taken for a muted range.
    bool any = false, allMuted = true;
    for (int64_t r = lo; r <= hi; ++r) {
        if (engine->isConnected(int(r), int(col))) {
            any = true;
            allMuted = allMuted && engine->isRouteMuted(int(r), int(col));
        }
    }
    if (!any) {
        return;
    }
    // A mixed range is first muted as a whole: with two of three routes muted, all three end up
    // muted, and the next toggle unmutes them all.
    const bool mute = !allMuted;
    for (int64_t r = lo; r <= hi; ++r) {
        if (engine->isConnected(int(r), int(col))) {
            engine->setRouteMuted(mute, int(r), int(col));
        }
    }
    invalidateCache();
}

void MatrixView::adjustGainAtRow(int64_t row, int64_t col, QPointF point) {
    // The height within the cell is the linear gain, not dB: the top edge is 1.0, the middle 0.5,
    // the bottom 0. The row is the one pressed, so a mouse above or below that cell holds the gain
    // at 1 or 0.
    const float g = 1.0f - float(std::clamp((point.y() - rowY(row)) / kCellSize, 0.0, 1.0));
    _gainDragValue = g;
    if (const auto engine = _engine.lock()) {
        engine->setGain(g, int(col), int(row));
    }
    invalidateCache();
}

// ---- Right button: gain ranges and the prompt -------------------------------------------------

void MatrixView::rightMouseDownAt(QPointF point, uint64_t modifierFlags) {
    int64_t r = 0, c = 0;
    if (restarting() || !gridCellAtPoint(point, &r, &c)) {
        return;
    }
    if (modifierFlags & (kModifierCommand | kModifierOption)) {
        _rangeDragging = true;
        _rangeIsOption = !(modifierFlags & kModifierCommand); // Command wins over Option
        _rangeDragStartRow = _rangeDragEndRow = r;
        _rangeDragCol = c;
        repaint();
        return;
    }
    // Without a modifier, only an existing summing input opens the prompt, as a range of one row.
    if (isSummingInput(r, c)) {
        const auto engine = _engine.lock();
        promptGainForRange(r, r, c, GainToDisplayDB(engine->gainForSinkEndpoint(int(c), int(r))));
    }
}

void MatrixView::rightMouseDraggedTo(QPointF point) {
    if (restarting() || !_rangeDragging) {
        return;
    }
    bool accepted = false;
    const int64_t r = dragRowAt(point, _rangeDragStartRow, &accepted);
    if (accepted) {
        _rangeDragEndRow = r;
        repaint();
    }
}

void MatrixView::rightMouseUpAt(QPointF) {
    if (restarting() || !_rangeDragging) {
        return;
    }
    const int64_t lo = std::min(_rangeDragStartRow, _rangeDragEndRow);
    const int64_t hi = std::max(_rangeDragStartRow, _rangeDragEndRow);
    _rangeDragging = false;
    update();
    if (_rangeIsOption) {
        optionToggleGainForRange(lo, hi, _rangeDragCol);
        return;
    }
    float loudest = 0;
    // One value will replace the gains of the whole range, so the prompt starts from the loudest
    // of them. With no summing input in the range, no prompt appears.
    if (maxGainInRange(lo, hi, _rangeDragCol, &loudest)) {
        promptGainForRange(lo, hi, _rangeDragCol, GainToDisplayDB(loudest));
    }
}

bool MatrixView::maxGainInRange(int64_t startRow, int64_t endRow, int64_t col,
                                float* outGain) const {
    const auto engine = _engine.lock();
    bool found = false;
    float m = 0;
    for (int64_t r = std::min(startRow, endRow); engine && r <= std::max(startRow, endRow); ++r) {
        if (isSummingInput(r, col)) {
            found = true;
            m = std::max(m, engine->gainForSinkEndpoint(int(col), int(r)));
        }
    }
    // The output is 0 when nothing was found, but 0 is also a real gain, so callers must go by the
    // returned flag.
    if (outGain) {
        *outGain = m;
    }
    return found;
}

void MatrixView::optionToggleGainForRange(int64_t startRow, int64_t endRow, int64_t col) {
    const auto engine = _engine.lock();
    if (!engine) {
        return;
    }
    const int64_t lo = std::min(startRow, endRow), hi = std::max(startRow, endRow);
    bool any = false, unity = true;
    // Stops at the first input that isn't at unity, as the outcome is then settled. any is set
    // before that test, so stopping early doesn't lose it.
    for (int64_t r = lo; r <= hi && unity; ++r) {
        if (isSummingInput(r, col)) {
            any = true;
            unity =
                std::fabs(engine->gainForSinkEndpoint(int(col), int(r)) - 1.0f) <= kUnityTolerance;
        }
    }
    if (!any) {
        return;
    }
    // Gains of 1.0 and 0.5 both become 1.0; the next toggle finds them all at unity and sets them
    // to 0.
    const float gain = unity ? 0.0f : 1.0f;
    // Only a left press fills _editGesture, so this right-button edit opens its own gesture, which
    // lasts until the function returns.
    const auto gesture = engine->beginEditGesture();
    for (int64_t r = lo; r <= hi; ++r) {
        if (isSummingInput(r, col)) {
            engine->setGain(gain, int(col), int(r));
        }
    }
    invalidateCache();
}

void MatrixView::promptGainForRange(int64_t startRow, int64_t endRow, int64_t col,
                                    float currentDB) {
    GainPromptRequest request;
    request.messageText = loc(QStringLiteral("matrix.gainTitle"));
    request.informativeText = loc(QStringLiteral("matrix.gainPrompt"));
    request.okTitle = loc(QStringLiteral("common.ok"));
    request.cancelTitle = loc(QStringLiteral("common.cancel"));
    // QString::asprintf writes a decimal point in any system locale, which the prompt's validator
    // and PlainDecimalFromText both expect.
    request.initialText = QString::asprintf("%.1f", double(currentDB));
    const int64_t lo = std::min(startRow, endRow), hi = std::max(startRow, endRow);
    // The view may be destroyed while the prompt is open. The guarded pointer then turns null, and
    // the completion returns before touching it.
    QPointer<MatrixView> weakView(this);
    // Rows and the column are plain indices, so the completion compares this number to learn
    // whether they still mean the same endpoints.
    const uint64_t generation = _deviceSetGeneration;
    showGainPrompt(request, [weakView, lo, hi, col,
                             generation](const GainPromptResponse& response) {
        if (!response.firstButton || !weakView || weakView->_deviceSetGeneration != generation) {
            return; // cancelled, or its rows may now be other inputs
        }
        const std::optional<float> gain = GainFromPromptText(response.text);
        const auto engine = weakView->engine();
        // The engine is fetched afresh, because it may have gone or begun a restart since the
        // prompt opened.
        if (!gain || !engine || engine->isRestarting()) {
            return;
        }
        // The rows are tested again: they may have changed while the sheet was open.
        const auto gesture = engine->beginEditGesture();
        for (int64_t r = lo; r <= hi; ++r) {
            if (weakView->isSummingInput(r, col)) {
                engine->setGain(*gain, int(col), int(r));
            }
        }
        weakView->invalidateCache();
    });
}

void MatrixView::cancelEditsForDeviceChange() {
    // Makes the completion of any prompt still open do nothing. This has to run when the set of
    // devices changes, since the stored rows and columns may then belong to other endpoints.
    ++_deviceSetGeneration;
    // With these flags cleared, further moves of a button still held change no route or gain; a
    // new press is needed.
    _dragging = _gainDragging = _sumDragging = _sumDragged = false;
    _muteDragging = _rangeDragging = false;
    stopAutoScroll();
    update();
}

void MatrixView::showGainPrompt(const GainPromptRequest& request,
                                std::function<void(const GainPromptResponse&)> completion) {
    // A presenter, when set, replaces the built-in sheet and takes over the completion; no gain is
    // changed unless it calls that.
    if (_gainPromptPresenter) {
        _gainPromptPresenter(this, request, std::move(completion));
    } else {
        presentGainSheet(this, request, std::move(completion));
    }
}
