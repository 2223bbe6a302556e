#pragma once
// The main window's root view: an opaque grey background (dark or light by
// the appearance in force) that asks its controller to place the view tree
// whenever it is resized and tells it whenever it is shown.

#include <QWidget>

#include <functional>

class MainBackgroundView : public QWidget {
  public:
    explicit MainBackgroundView(QWidget* parent = nullptr);

    // White level of the background: 0.14 in the dark appearance, else 0.80.
    static double backgroundWhiteLevel();

    // Called after every resize and at every show.
    std::function<void()> onLayout;
    std::function<void()> onShow;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
};
