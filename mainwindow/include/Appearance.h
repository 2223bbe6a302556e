#pragma once
// The application's light or dark appearance and the few system colours the
// views name. Every window uses the Fusion style with our own light and dark
// palettes; "follow the system" puts back the palette the platform gave the
// application at start.

#include <QColor>
#include <QPalette>
#include <QtGlobal>

#include <optional>

enum class AppearanceName { Aqua, DarkAqua };

// Light, dark, or (nullopt) whatever the platform uses.
void SetApplicationAppearance(std::optional<AppearanceName> appearance);

// The appearance the "Appearance" setting stands for: 1 light, 2 dark, any
// other value or none = follow the system.
std::optional<AppearanceName> AppearanceForSetting(std::optional<qint64> setting);

// The appearance set by SetApplicationAppearance, nullopt while following
// the system.
std::optional<AppearanceName> ApplicationAppearance();

// YES when the palette in force is a dark one. The one dark-appearance test
// of the interface; the matrix and the meters ask it under their own names.
bool PanelDarkAppearance();
inline bool MatrixDarkAppearance() {
    return PanelDarkAppearance();
}
inline bool MeterDarkAppearance() {
    return PanelDarkAppearance();
}

// The platform colours the views name, answered from the palette in force.
enum class SystemColorName {
    Label,               // primary text
    SecondaryLabel,      // captions, units
    TertiaryLabel,       // hints
    DisabledControlText, // text of a disabled control
    Separator,           // thin lines between rows and panels
    ControlAccent,       // selection and focus
    WindowBackground,
    ControlBackground, // text fields, tables
};
QColor SystemColor(SystemColorName name);

class QWidget;

// Gives `widget`'s `role` the system colour `name` now and again after every
// switch of appearance, so that a caption never keeps the colour of the
// appearance it was built in. A colour set once with setPalette stays as it
// was set while the rest of the palette changes.
void UseSystemColor(QWidget* widget, QPalette::ColorRole role, SystemColorName name);
