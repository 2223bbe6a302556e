// The light and dark appearances and the colours the views take from them.

#include "Appearance.h"
#include "WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <QMenu>
#include <QStyle>

#include <QWidget>
#include <algorithm>
#include <cmath>

namespace {

// Switches the whole application between its two appearances and checks what follows from that:
// the dark tests of panel, matrix and meter, the system colours, the palettes of widgets and the
// contrast of drawn menu items. The chosen appearance is shared by the process, so a test that
// sets one ends by setting nullopt, which returns the choice to the platform. Without that step
// the choice would carry over into later tests.
TEST(Appearance, ChosenAppearanceDecidesTheDarkTestAndTheColours) {
    widgetTestApplication();
    const bool platformDark = PanelDarkAppearance();

    SetApplicationAppearance(AppearanceName::DarkAqua);
    EXPECT_TRUE(PanelDarkAppearance());
    EXPECT_TRUE(MatrixDarkAppearance());
    EXPECT_TRUE(MeterDarkAppearance());
    EXPECT_EQ(ApplicationAppearance(), AppearanceName::DarkAqua);
    EXPECT_GT(SystemColor(SystemColorName::Label).lightnessF(), 0.5);
    EXPECT_EQ(QApplication::style()->name().toLower(), QStringLiteral("fusion"));

    QWidget hidden; // made in the dark, never shown
    SetApplicationAppearance(AppearanceName::Aqua);
    EXPECT_FALSE(PanelDarkAppearance());
    // Pending events run before the palette is read, so a change that reaches the hidden widget
    // through the event queue counts as well.
    QCoreApplication::processEvents();
    EXPECT_EQ(hidden.palette().color(QPalette::Window),
              SystemColor(SystemColorName::WindowBackground));
    EXPECT_LT(SystemColor(SystemColorName::Label).lightnessF(), 0.5);

    // A widget drawn after the switch takes the new window colour.
    QWidget panel;
    panel.resize(20, 20);
    panel.setAutoFillBackground(true);
    EXPECT_EQ(renderWidget(panel).pixelColor(10, 10),
              SystemColor(SystemColorName::WindowBackground));

    SetApplicationAppearance(std::nullopt);
    EXPECT_EQ(PanelDarkAppearance(), platformDark);
    EXPECT_FALSE(ApplicationAppearance().has_value());
}

// How far the text of one menu item stands out from the menu's ground: the
// largest lightness difference in the item's row.
double contrastInRow(const QImage& image, const QRect& row, double ground) {
    double most = 0;
    // QRect::bottom() and right() name the last pixel inside the rectangle, so the loops include
    // them.
    for (int y = row.top(); y <= row.bottom(); ++y) {
        for (int x = row.left(); x <= row.right(); ++x) {
            // The absolute difference serves both appearances: light text of 0.9 on a ground of
            // 0.2 gives 0.7, dark text of 0.1 on 0.9 gives 0.8.
            most = std::max(most, std::abs(image.pixelColor(x, y).lightnessF() - ground));
        }
    }
    return most;
}

TEST(Appearance, DisabledMenuItemsAreDimmerThanEnabledOnes) {
    widgetTestApplication();
    for (const AppearanceName appearance : {AppearanceName::DarkAqua, AppearanceName::Aqua}) {
        SetApplicationAppearance(appearance);
        QMenu menu;
        // Both items carry the same text, so a difference in contrast comes from their state and
        // not from their letters.
        QAction* enabled = menu.addAction(QStringLiteral("Menu Item WWW"));
        QAction* disabled = menu.addAction(QStringLiteral("Menu Item WWW"));
        disabled->setEnabled(false);
        menu.resize(menu.sizeHint());
        const bool dark = appearance == AppearanceName::DarkAqua;
        const QImage image =
            renderWidget(menu, dark ? QStringLiteral("menu_dark") : QStringLiteral("menu_light"));
        const double ground =
            image.pixelColor(2, menu.actionGeometry(enabled).center().y()).lightnessF();
        const double on = contrastInRow(image, menu.actionGeometry(enabled), ground);
        const double off = contrastInRow(image, menu.actionGeometry(disabled), ground);
        EXPECT_GT(off, 0.05) << (dark ? "dark" : "light"); // still readable
        // With an enabled contrast of 0.8, the disabled item has to stay below 0.64.
        EXPECT_LT(off, on * 0.8) << (dark ? "dark" : "light") << ": disabled " << off
                                 << ", enabled " << on;
    }
    SetApplicationAppearance(std::nullopt);
}

TEST(Appearance, SettingStandsForLightDarkOrTheSystem) {
    EXPECT_EQ(AppearanceForSetting(1), AppearanceName::Aqua);
    EXPECT_EQ(AppearanceForSetting(2), AppearanceName::DarkAqua);
    for (const std::optional<qint64> other :
         {std::optional<qint64>{}, std::optional<qint64>{0}, std::optional<qint64>{3},
          std::optional<qint64>{-1}}) {
        EXPECT_FALSE(AppearanceForSetting(other).has_value());
    }
}

} // namespace
