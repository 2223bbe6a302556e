// The light and dark appearances and the colours the views take from them.

#include "Appearance.h"
#include "WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <QStyle>
#include <QWidget>

namespace {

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
