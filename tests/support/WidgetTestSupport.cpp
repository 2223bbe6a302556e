/*
 * Creates the offscreen widget application on first use and draws widgets into images, which are
 * saved only when both a name and a folder are given.
 */
#include "WidgetTestSupport.h"

#include "QtTestSupport.h"

#include <QDir>
#include <QWidget>

#include <cstdlib>

QApplication& widgetTestApplication() {
    static int argc = 1;
    static char name[] = "kp_widget_tests";
    static char* argv[] = {name, nullptr};
    static bool once = [] {
        preparePrivateFolders();
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        return true;
    }();
    (void)once;
    // The platform is chosen during construction, so the environment must be set by now.
    static QApplication app(argc, argv);
    return app;
}

QImage renderWidget(QWidget& widget, const QString& name) {
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined pixels, and the widget may not paint them all.
    image.fill(Qt::transparent);
    widget.render(&image);
    const QString folder = qEnvironmentVariable("KP_TEST_PICTURES");
    if (!name.isEmpty() && !folder.isEmpty()) {
        QDir().mkpath(folder);
        image.save(folder + QLatin1Char('/') + name + QStringLiteral(".png"));
    }
    return image;
}
