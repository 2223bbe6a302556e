// The message box every sheet and alert is made from.

#include "AlertBox.h"
#include "WidgetTestSupport.h"

#include <gtest/gtest.h>

#include <QDialogButtonBox>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>

namespace {

// Builds message boxes with MakeAlertBox, shows them and inspects the child widgets that result:
// the text format of the labels, the place of an added field and the box's width against the
// application's name. The boxes are made without a parent that would delete them, so a unique_ptr
// owns each one. Positions and widths are read after show(), because Qt settles a message box's
// layout at that point.
TEST(AlertBox, OutsideTextIsNeverMarkup) {
    widgetTestApplication();
    const QString name = QStringLiteral("<b>Mix</b> <a href=\"file:///etc\">here</a>");
    QMessageBox* box = MakeAlertBox(nullptr, name, QStringLiteral("Folder: ") + name);
    const std::unique_ptr<QMessageBox> owner(box);
    box->show();
    // Counting the matching labels keeps the format check from passing merely because no label
    // held the name.
    int texts = 0;
    for (const QLabel* label : box->findChildren<QLabel*>()) {
        if (label->text().contains(name)) {
            ++texts;
            EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
        }
    }
    EXPECT_EQ(texts, 2); // the message and the informative line
}

TEST(AlertBox, AccessorySitsBetweenTheTextsAndTheButtons) {
    widgetTestApplication();
    const std::unique_ptr<QMessageBox> box(MakeAlertBox(nullptr, "Name", "A new name"));
    box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
    // The box is the field's parent and deletes it, so a raw pointer is enough.
    auto* field = new QLineEdit(box.get());
    PlaceAccessoryAboveButtons(*box, *field);
    box->show();
    const QLabel* informative =
        box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    const auto* buttons = box->findChild<QDialogButtonBox*>();
    ASSERT_NE(informative, nullptr);
    ASSERT_NE(buttons, nullptr);
    EXPECT_GE(field->geometry().top(), informative->geometry().bottom());
    EXPECT_LE(field->geometry().bottom(), buttons->geometry().top());
}

TEST(AlertBox, IsWideEnoughForItsTitleBar) {
    widgetTestApplication();
    // A short message (the About box: name and version) in a box whose
    // title bar shows the application's name.
    const QString previous = QGuiApplication::applicationDisplayName();
    // The display name belongs to the whole process, so the old one is put back at the end. The
    // width check is an EXPECT, which does not return early, so that last line is reached.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Zorvane Kelpaminter"));
    const std::unique_ptr<QMessageBox> box(
        MakeAlertBox(nullptr, QStringLiteral("Zorvane"), QStringLiteral("1.0.0")));
    box->setIcon(QMessageBox::Information); // relays the box out
    box->show();
    QFont bold = box->font();
    bold.setBold(true);
    EXPECT_GE(box->width(),
              QFontMetrics(bold).horizontalAdvance(QStringLiteral("Zorvane Kelpaminter")) + 100);
    QGuiApplication::setApplicationDisplayName(previous);
}

} // namespace
