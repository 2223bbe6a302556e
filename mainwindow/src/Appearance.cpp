#include "Appearance.h"

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QWidget>

namespace {

std::optional<AppearanceName> g_appearance;

QPalette& platformPalette() {
    // Taken before the first palette of our own replaces it.
    static QPalette palette = QGuiApplication::palette();
    return palette;
}

QPalette makePalette(bool dark) {
    const QColor window = dark ? QColor(0x2b, 0x2b, 0x2d) : QColor(0xec, 0xec, 0xec);
    const QColor base = dark ? QColor(0x1e, 0x1e, 0x1f) : QColor(0xff, 0xff, 0xff);
    const QColor button = dark ? QColor(0x3c, 0x3c, 0x3e) : QColor(0xf6, 0xf6, 0xf6);
    const QColor text = dark ? QColor(0xe6, 0xe6, 0xe6) : QColor(0x1a, 0x1a, 0x1a);
    const QColor disabled = dark ? QColor(0x6e, 0x6e, 0x70) : QColor(0xa0, 0xa0, 0xa0);
    const QColor accent(0x0a, 0x7a, 0xff);
    QPalette p;
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, dark ? QColor(0x26, 0x26, 0x28) : QColor(0xf4, 0xf5, 0xf5));
    p.setColor(QPalette::ToolTipBase, button);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, disabled);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, button);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::BrightText, Qt::white);
    p.setColor(QPalette::Highlight, accent);
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, accent);
    // The bevel shades follow the button colour: left at the defaults (made
    // for a light button) they are near white, and the style's etched
    // shadow under disabled text drew disabled items brighter than enabled
    // ones in the dark appearance.
    p.setColor(QPalette::Light, button.lighter(dark ? 130 : 150));
    p.setColor(QPalette::Midlight, button.lighter(dark ? 115 : 125));
    p.setColor(QPalette::Mid, button.darker(dark ? 130 : 150));
    p.setColor(QPalette::Dark, button.darker(dark ? 160 : 200));
    p.setColor(QPalette::Shadow, dark ? QColor(0x0a, 0x0a, 0x0a) : QColor(0x50, 0x50, 0x50));
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, disabled);
    }
    // Disabled text is drawn flat: no etched highlight beside it.
    p.setColor(QPalette::Disabled, QPalette::Light, dark ? window : p.color(QPalette::Light));
    return p;
}

// Re-applies one system colour to its widget whenever the application's
// palette changes; lives as the widget's child.
class SystemColorFollower final : public QObject {
  public:
    SystemColorFollower(QWidget* widget, QPalette::ColorRole role, SystemColorName name)
        : QObject(widget), _widget(widget), _role(role), _name(name) {
        widget->installEventFilter(this);
        apply();
    }

    QPalette::ColorRole role() const { return _role; }

    void apply() {
        const QColor wanted = SystemColor(_name);
        if (_widget->palette().color(_role) == wanted) {
            return; // also ends the change event that setting it sends
        }
        QPalette palette = _widget->palette();
        palette.setColor(_role, wanted);
        _widget->setPalette(palette);
    }

  protected:
    // The application's change reaches a top-level window as such and its
    // children as a change of their own palette.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == _widget && (event->type() == QEvent::ApplicationPaletteChange ||
                                   event->type() == QEvent::PaletteChange)) {
            apply();
        }
        return false;
    }

  private:
    QWidget* _widget;
    QPalette::ColorRole _role;
    SystemColorName _name;
};

QColor withAlpha(QColor color, double alpha) {
    color.setAlphaF(float(alpha));
    return color;
}

} // namespace

void SetApplicationAppearance(std::optional<AppearanceName> appearance) {
    platformPalette();
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr &&
        QApplication::style()->name().compare(QLatin1String("fusion"), Qt::CaseInsensitive) != 0) {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    }
    g_appearance = appearance;
    const QPalette palette =
        appearance ? makePalette(*appearance == AppearanceName::DarkAqua) : platformPalette();
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr) {
        QApplication::setPalette(palette); // every widget, shown or not, takes it
    } else {
        QGuiApplication::setPalette(palette);
    }
}

std::optional<AppearanceName> AppearanceForSetting(std::optional<qint64> setting) {
    if (setting == 1) {
        return AppearanceName::Aqua;
    }
    if (setting == 2) {
        return AppearanceName::DarkAqua;
    }
    return std::nullopt;
}

std::optional<AppearanceName> ApplicationAppearance() {
    return g_appearance;
}

bool PanelDarkAppearance() {
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

QColor SystemColor(SystemColorName name) {
    const QPalette palette = QGuiApplication::palette();
    const QColor label = palette.color(QPalette::Active, QPalette::WindowText);
    switch (name) {
    case SystemColorName::Label:
        return withAlpha(label, 0.85);
    case SystemColorName::SecondaryLabel:
        return withAlpha(label, 0.55);
    case SystemColorName::TertiaryLabel:
        return withAlpha(label, 0.26);
    case SystemColorName::DisabledControlText:
        return withAlpha(label, 0.25);
    case SystemColorName::Separator:
        return withAlpha(label, 0.1);
    case SystemColorName::ControlAccent:
        return palette.color(QPalette::Active, QPalette::Highlight);
    case SystemColorName::WindowBackground:
        return palette.color(QPalette::Active, QPalette::Window);
    case SystemColorName::ControlBackground:
        return palette.color(QPalette::Active, QPalette::Base);
    }
    return label;
}

void UseSystemColor(QWidget* widget, QPalette::ColorRole role, SystemColorName name) {
    for (auto* follower : widget->findChildren<SystemColorFollower*>(Qt::FindDirectChildrenOnly)) {
        if (follower->role() == role) {
            delete follower; // one colour per role: the last call wins
        }
    }
    new SystemColorFollower(widget, role, name);
}
