#pragma once
// The frozen labels of the routing matrix, laid over the matrix scroll view
// by the main window: the corner (role 0) with the two expand-all buttons,
// the top header (role 1) with the sink device names written vertically and
// the sink channel numbers, and the left header (role 2) with the source
// names and channel numbers. Each device starts with an 18 x 18 expand
// button; a click changes the expansion in the engine controller and calls
// onExpandChanged. The views keep no model state: every draw reads the
// controller. Main thread only.

#include <QPointF>
#include <QRectF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

class EngineController;
class QPainter;

// Hit rectangles of the corner's expand-all buttons.
QRectF masterSourceButtonRect(double headerHeight);
QRectF masterSinkButtonRect();
// The smallest header height whose corner holds its rotated "output devices"
// label whole, in the language in force.
double cornerLabelHeaderHeight();

class MatrixHeaderView : public QWidget {
  public:
    enum Role : int64_t { Corner = 0, Top = 1, Left = 2 };
    static constexpr double kButtonSize = 18;

    explicit MatrixHeaderView(QWidget* parent = nullptr);
    ~MatrixHeaderView() override;

    std::shared_ptr<EngineController> engine() const { return _engine.lock(); }
    void setEngine(const std::shared_ptr<EngineController>& engine) { _engine = engine; }
    // 0 corner, 1 top, 2 left; any other value draws only the background.
    int64_t role() const { return _role; }
    void setRole(int64_t role);
    // The matrix scroll position: the top header uses its x, the left its y.
    QPointF scrollOffset() const { return _scrollOffset; }
    void setScrollOffset(QPointF offset);
    const std::function<void()>& onExpandChanged() const { return _onExpandChanged; }
    void setOnExpandChanged(std::function<void()> f) { _onExpandChanged = std::move(f); }
    double headerHeight() const { return _headerHeight; }
    void setHeaderHeightValue(double height);

    // A click at `point` (view coordinates); the buttons hit change the
    // expansion. Tests call it directly.
    void mouseDownAt(QPointF point);
    // Answers true when the wheel was consumed (Shift: sideways scrolling).
    bool scrollWheelBy(double deltaY, uint64_t modifierFlags);
    // The left header's name of source row `row` as drawn (elided to its
    // room: short of the channel number on a channel row) and its whole text.
    struct ShownName {
        QString shown;
        QString whole;
    };
    ShownName leftName(int row) const;
    // The whole name when the name under the point is drawn elided, else empty.
    QString toolTipAt(QPointF point) const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    bool event(QEvent* event) override;

  private:
    void drawCorner(QPainter& p, EngineController* engine);
    void drawTop(QPainter& p, EngineController& engine);
    void drawLeft(QPainter& p, EngineController& engine);

    std::weak_ptr<EngineController> _engine;
    int64_t _role = 0;
    double _headerHeight = 60;
    QPointF _scrollOffset{0, 0};
    std::function<void()> _onExpandChanged;
};
