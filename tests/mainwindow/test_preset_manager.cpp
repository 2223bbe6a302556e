// The preset manager: the list, the five buttons, their prompts and what
// they do to the preset files.

#include "LayoutChecks.h"
#include "Localizer.h"
#include "NotificationCenter.h"
#include "PresetManagerController.h"
#include "PresetStore.h"
#include "QtTestSupport.h"
#include "WidgetTestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableWidget>

#include <gtest/gtest.h>

#include <deque>

namespace {

// Runs a PresetManagerController against real preset files and checks its list, its callbacks and
// the files themselves. A test queues its replies with answer(), picks a row with select(), then
// clicks a button or calls a handler. The presenter installed in SetUp records the alert, takes
// the oldest reply and calls back at once, so results can be checked on the next line. Replies
// must therefore be queued before the action that needs them. The sheet tests further down drop
// that presenter and press real buttons while pumping the event loop.
class PresetManagerTest : public ::testing::Test {
  protected:
    // Qt needs an application object before any widget exists, and SetUp builds the manager right
    // after this constructor.
    PresetManagerTest() { widgetTestApplication(); }

    void SetUp() override {
        // The expected titles and messages are English, so the language is set before the manager
        // is built.
        Localizer::shared().applyCode(QStringLiteral("en"), false);
        QDir folder(PresetStore::presetsDirectory());
        // Preset files outlive a test, so leftovers are removed to give every test exactly the
        // three presets written below.
        for (const QString& file : folder.entryList(QDir::Files)) {
            folder.remove(file);
        }
        for (const QString& name :
             {QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}) {
            writePreset(name);
        }
        manager_ = std::make_unique<PresetManagerController>();
        manager_->setAlertPresenter([this](QWidget*, const PresetAlert& alert,
                                           std::function<void(int, const QString&)> done) {
            alerts_.push_back(alert);
            // An alert without a queued reply fails the test, and its callback is never run, so
            // the action behind it stays undecided. Tests rely on this to show that no further
            // alert appeared.
            if (answers_.empty()) {
                ADD_FAILURE() << "unexpected alert " << alert.message.toStdString();
                return;
            }
            // The reply is copied out and removed before the callback runs, because the callback
            // may raise another alert and re-enter this lambda. Renaming to a taken name does so:
            // the nested name-exists alert must find the second reply at the front.
            auto [response, text] = answers_.front();
            answers_.pop_front();
            if (done) {
                // The test is for null, not empty: an empty but non-null text counts as typed and
                // is passed on as it is.
                done(response, text.isNull() ? alert.fieldText : text);
            }
        });
        manager_->setOnLoadPreset([this](const QString& name) { loaded_ << name; });
        manager_->setOnPresetsChanged([this] { ++changes_; });
        manager_->reload();
    }

    void TearDown() override {
        // The callbacks capture the fixture, and manager_ is declared first, so it would otherwise
        // be destroyed after the lists they write to.
        manager_.reset();
        // The localizer is shared between tests, so the language is put back for whichever test
        // runs next.
        Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    }

    // Each preset holds its own name as a route's sink name, to tell copies.
    static void writePreset(const QString& name) {
        const QJsonArray routes{QJsonArray{name, 0, QStringLiteral("Mic"), 0, 0, 1.0}};
        // A failed ASSERT leaves only this helper, not the calling test, which carries on with the
        // failure recorded.
        ASSERT_TRUE(PresetStore::savePresetWithRoutes(routes, std::nullopt, std::nullopt,
                                                      PresetStore::presetPathForName(name)));
    }
    // Reads back the first field of the first route, where writePreset put the name. After a
    // rename or copy it still gives the name the preset was first written with. A preset that
    // cannot be loaded gives a null string.
    static QString contentOf(const QString& name) {
        const auto preset = PresetStore::loadPresetFromFile(PresetStore::presetPathForName(name));
        if (!preset) {
            return {};
        }
        return preset->value("routes").toArray().at(0).toArray().at(0).toString();
    }

    void select(const QString& name) {
        // Relies on table rows and names() having the same order. The lookup uses the manager's
        // current list, not the folder, so a preset must be listed before it can be selected.
        const int row = manager_->names().indexOf(name);
        ASSERT_GE(row, 0) << name.toStdString();
        manager_->table()->selectRow(row);
        ASSERT_EQ(manager_->selectedName(), name);
    }
    // The answer to the next alert: the button index and, for a prompt, the
    // text typed (a null text keeps the offered one).
    void answer(int response, const QString& text = QString()) {
        // Replies are used first in, first out, so an action that raises two alerts needs two
        // calls in the order the alerts appear.
        answers_.emplace_back(response, text);
    }

    std::unique_ptr<PresetManagerController> manager_;
    // Every alert in order of appearance, including unexpected ones. It grows through the whole
    // test unless cleared, so the sizes checked are running totals.
    std::vector<PresetAlert> alerts_;
    std::deque<std::pair<int, QString>> answers_;
    QStringList loaded_;
    // Counts calls of the presets-changed callback. Files that a test writes directly through the
    // store do not raise it by themselves.
    int changes_ = 0;
};

TEST_F(PresetManagerTest, ListsThePresetsAndLaysOutTheButtons) {
    EXPECT_EQ(manager_->height(), 340);
    EXPECT_GE(manager_->width(), 440);
    EXPECT_EQ(manager_->names(), (QStringList{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(manager_->numberOfRows(), 3);
    EXPECT_EQ(manager_->objectValue(1), QStringLiteral("Beta"));
    // Three rows have indexes 0 to 2, so 3 is just past the end and must give an empty string.
    EXPECT_EQ(manager_->objectValue(3), QString());
    EXPECT_EQ(manager_->table()->item(2, 0)->text(), QStringLiteral("Gamma"));
    const auto& buttons = manager_->buttons();
    ASSERT_EQ(buttons.size(), 5u);
    const QStringList titles = {"Load", "Rename", "Delete", "Duplicate", "Open Folder"};
    for (size_t i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(buttons[i]->text(), titles[int(i)]);
        // 82 apart, or further where the title before needs the room.
        EXPECT_GE(buttons[i]->x(), 12 + 82 * int(i));
        if (i > 0) {
            // right() is the last pixel inside the button, so 1 is added to reach its outer edge,
            // then 6 for the gap. A button at x 12 that is 74 wide ends at 85, so the next may
            // start at 92 and the 82 step (94) decides. At 80 wide it ends at 91, and the next
            // must start at 98 or later.
            EXPECT_GE(buttons[i]->x(), buttons[i - 1]->geometry().right() + 1 + 6);
        }
        EXPECT_EQ(buttons[i]->y(), 340 - 14 - 28);
        EXPECT_GE(buttons[i]->width(), 74);
    }
    EXPECT_EQ(manager_->selectedIndex(), -1);

    // A preset saved elsewhere appears with the next notification.
    writePreset(QStringLiteral("Delta"));
    // No reload() is called here: the notification alone has to make the manager read the folder
    // again, and Delta must land in sorted position.
    NotificationCenter::defaultCenter().postNotificationName(ZorvanePresetsChangedNotification);
    EXPECT_EQ(manager_->names(), (QStringList{"Alpha", "Beta", "Delta", "Gamma"}));
}

TEST_F(PresetManagerTest, WithoutSelectionOnlyOpenFolderActs) {
    QList<QUrl> opened;
    manager_->setUrlOpener([&](const QUrl& url) { opened << url; });
    // The first four buttons act on a selected preset. No reply is queued, so an alert from any of
    // them would also fail in the presenter.
    for (size_t i = 0; i < 4; ++i) {
        manager_->buttons()[i]->click();
    }
    EXPECT_TRUE(alerts_.empty());
    manager_->buttons()[4]->click();
    ASSERT_EQ(opened.size(), 1);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(PresetStore::presetsDirectory()));
    EXPECT_EQ(changes_, 0);
}

TEST_F(PresetManagerTest, LoadAsksFirst) {
    select(QStringLiteral("Beta"));
    answer(1); // Cancel
    manager_->loadClicked();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message,
              QStringLiteral("Load preset “Beta”? The current routing will be replaced."));
    EXPECT_EQ(alerts_[0].buttons, (QStringList{"Load", "Cancel"}));
    EXPECT_TRUE(loaded_.isEmpty());

    answer(0);
    // The signal is emitted directly with row 1, which is Beta, so no mouse events are needed. It
    // must lead to the same question as the button, which uses up the reply queued above.
    emit manager_->table()->cellDoubleClicked(1, 0); // a double click loads too
    EXPECT_EQ(loaded_, QStringList{"Beta"});
    EXPECT_EQ(changes_, 0);
    EXPECT_EQ(manager_->names().size(), 3); // the manager itself changes nothing

    // Without a load callback nothing is asked.
    manager_->setOnLoadPreset({});
    manager_->loadClicked();
    // The total is still two, from the cancelled load and the double click.
    EXPECT_EQ(alerts_.size(), 2u);
}

TEST_F(PresetManagerTest, RenameNeverOverwritesAndDropsBadNames) {
    select(QStringLiteral("Alpha"));

    // An existing name: the name-exists sheet, both files untouched.
    answer(0, QStringLiteral("Beta"));
    // Answers the name-exists alert that follows the prompt; the line above answers the prompt
    // itself.
    answer(0);
    manager_->renameClicked();
    ASSERT_EQ(alerts_.size(), 2u);
    EXPECT_EQ(alerts_[0].message, QStringLiteral("Rename Preset"));
    EXPECT_EQ(alerts_[0].informativeText, QStringLiteral("Preset name:"));
    EXPECT_TRUE(alerts_[0].hasTextField);
    EXPECT_EQ(alerts_[0].fieldText, QStringLiteral("Alpha"));
    EXPECT_EQ(alerts_[1].message, QStringLiteral("Preset “Beta” already exists."));
    EXPECT_EQ(alerts_[1].buttons, QStringList{"OK"});
    EXPECT_EQ(contentOf("Alpha"), QStringLiteral("Alpha"));
    EXPECT_EQ(contentOf("Beta"), QStringLiteral("Beta"));

    // The same name after trimming, bad names and cancel: nothing at all.
    const QString rejected[] = {" Alpha ", "a/b",     "a:b",       "   ",
                                "",        ".hidden", "new\nline", "tab\tname"};
    for (const QString& text : rejected) {
        // Cleared on each pass so that a size of 1 means the prompt and nothing after it. " Alpha
        // " is the telling case: trimmed, it is the preset's own name, which exists, yet no
        // name-exists alert may follow.
        alerts_.clear();
        answer(0, text);
        manager_->renameClicked();
        EXPECT_EQ(alerts_.size(), 1u) << text.toStdString(); // only the prompt
    }
    // Zeta would be a valid name, so this shows that the button index decides and the text is
    // ignored on cancel.
    answer(1, QStringLiteral("Zeta"));
    manager_->renameClicked();
    EXPECT_EQ(manager_->names(), (QStringList{"Alpha", "Beta", "Gamma"}));
    EXPECT_EQ(changes_, 0);

    // A good name, trimmed: the file moves and the list follows.
    answer(0, QStringLiteral("  Omega  "));
    manager_->renameClicked();
    EXPECT_EQ(manager_->names(), (QStringList{"Beta", "Gamma", "Omega"}));
    // The content still says Alpha because a rename moves the file without rewriting the routes in
    // it.
    EXPECT_EQ(contentOf("Omega"), QStringLiteral("Alpha"));
    EXPECT_FALSE(QFile::exists(PresetStore::presetPathForName("Alpha")));
    EXPECT_EQ(changes_, 1);
}

TEST_F(PresetManagerTest, DuplicateOffersTheCopySuffix) {
    select(QStringLiteral("Gamma"));
    answer(0); // accepted as offered
    manager_->copyClicked();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, QStringLiteral("Duplicate Preset"));
    EXPECT_EQ(alerts_[0].fieldText, QStringLiteral("Gamma copy"));
    EXPECT_EQ(contentOf("Gamma copy"), QStringLiteral("Gamma"));
    EXPECT_EQ(contentOf("Gamma"), QStringLiteral("Gamma"));
    EXPECT_TRUE(manager_->names().contains(QStringLiteral("Gamma copy")));
    EXPECT_EQ(changes_, 1);

    // The source's own name exists too.
    select(QStringLiteral("Gamma"));
    answer(0, QStringLiteral("Gamma"));
    answer(0);
    manager_->copyClicked();
    // One prompt from the first copy, then a second prompt and its name-exists alert.
    ASSERT_EQ(alerts_.size(), 3u);
    EXPECT_EQ(alerts_[2].message, QStringLiteral("Preset “Gamma” already exists."));
    EXPECT_EQ(changes_, 1);

    // Chinese suffix in the Chinese interface.
    Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    // Cancelled, since only the offered text matters here. The manager was built in English, so
    // the suffix must be looked up when the prompt opens.
    answer(1);
    manager_->copyClicked();
    EXPECT_EQ(alerts_.back().fieldText, QStringLiteral("Gamma") + loc("preset.copySuffix"));
    // The suffix brings its own leading space, which is why the line above joins it to the name
    // with no separator.
    EXPECT_TRUE(loc("preset.copySuffix").startsWith(QLatin1Char(' ')));
}

TEST_F(PresetManagerTest, DeleteAfterConfirmation) {
    select(QStringLiteral("Beta"));
    answer(1);
    manager_->deleteClicked();
    ASSERT_EQ(alerts_.size(), 1u);
    EXPECT_EQ(alerts_[0].message, QStringLiteral("Delete preset “Beta”?"));
    EXPECT_EQ(alerts_[0].informativeText, QStringLiteral("This cannot be undone."));
    EXPECT_EQ(alerts_[0].buttons, (QStringList{"Delete", "Cancel"}));
    EXPECT_TRUE(QFile::exists(PresetStore::presetPathForName("Beta")));

    answer(0);
    manager_->deleteClicked();
    EXPECT_FALSE(QFile::exists(PresetStore::presetPathForName("Beta")));
    EXPECT_EQ(manager_->names(), (QStringList{"Alpha", "Gamma"}));
    EXPECT_EQ(manager_->numberOfRows(), 2);
    EXPECT_EQ(changes_, 1);

    // A store failure (the file went away behind the list) changes nothing.
    select(QStringLiteral("Gamma"));
    // The list is not reloaded after this, so Gamma stays selected and both actions below reach
    // the store with a file that no longer exists.
    QFile::remove(PresetStore::presetPathForName("Gamma"));
    answer(0, QStringLiteral("Other"));
    manager_->renameClicked();
    answer(0);
    manager_->deleteClicked();
    EXPECT_EQ(changes_, 1);
    // Gamma is still listed because a failed action does not refresh the list. Only one reply was
    // queued for each action, so a failure also raises no second alert.
    EXPECT_EQ(manager_->names(), (QStringList{"Alpha", "Gamma"}));
}

TEST_F(PresetManagerTest, AListedNameWithAColonActsOnItsOwnFileOnly) {
    // A file named with a colon, put in the folder by hand, beside the
    // preset whose name it would have with the colon written as "_".
    writePreset(QStringLiteral("a_b"));
    // The path is put together by hand because presetPathForName would not give a file name
    // containing the colon.
    const QString byHand = QDir(PresetStore::presetsDirectory()).filePath("a:b.json");
    ASSERT_TRUE(QFile::copy(PresetStore::presetPathForName("Beta"), byHand));
    manager_->reload();
    ASSERT_TRUE(manager_->names().contains(QStringLiteral("a:b")));

    select(QStringLiteral("a:b"));
    answer(0, QStringLiteral("Copied"));
    manager_->copyClicked();
    select(QStringLiteral("a:b"));
    answer(0, QStringLiteral("Renamed"));
    manager_->renameClicked();
    EXPECT_FALSE(QFile::exists(byHand));
    // The file by hand is a copy of Beta, so its content tells it apart from a_b. Had the manager
    // worked out the path from the name, the copy would hold a_b instead.
    EXPECT_EQ(contentOf("Copied"), contentOf("Beta"));
    EXPECT_EQ(contentOf("Renamed"), contentOf("Beta"));
    select(QStringLiteral("Renamed"));
    answer(0);
    manager_->deleteClicked();
    EXPECT_EQ(contentOf("a_b"), QStringLiteral("a_b")); // never touched
    EXPECT_FALSE(manager_->names().contains(QStringLiteral("Renamed")));
    // One change each for the copy, the rename and the delete.
    EXPECT_EQ(changes_, 3);
}

TEST_F(PresetManagerTest, NameWithSpecialCharactersIsShownAsText) {
    // Outside text never acts as a format.
    writePreset(QStringLiteral("100% %@ mix"));
    manager_->reload();
    select(QStringLiteral("100% %@ mix"));
    // Cancelled, because only the wording of the question is checked: the percent signs must come
    // through unchanged.
    answer(1);
    manager_->deleteClicked();
    EXPECT_EQ(alerts_.back().message, QStringLiteral("Delete preset “100% %@ mix”?"));
}

// The sheets the manager shows by itself: window-modal, answered here
// through their buttons without a modal loop.
class PresetManagerSheetTest : public PresetManagerTest {
  protected:
    void SetUp() override {
        // The base must run first: it creates the manager and installs the scripted presenter that
        // the next line removes.
        PresetManagerTest::SetUp();
        manager_->setAlertPresenter({}); // the built-in sheets
        manager_->show();
    }

    // Pumps the event loop until a visible child of type T turns up, and returns null if none does
    // within two seconds, so callers check the result. Hidden children are skipped, so a sheet
    // that was already closed is not picked up again. A QMessageBox is also a QDialog, so asking
    // for QDialog matches either kind.
    template <typename T> T* openSheet() {
        T* sheet = nullptr;
        pumpUntil(
            [&] {
                for (T* candidate : manager_->findChildren<T*>()) {
                    if (candidate->isVisible()) {
                        sheet = candidate;
                    }
                }
                return sheet != nullptr;
            },
            2.0);
        if (sheet) {
            EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
        }
        return sheet;
    }

    // Finds the button by its title, so the order in which the platform arranges dialog buttons
    // does not matter.
    static QPushButton* button(QWidget* sheet, const QString& title) {
        for (QPushButton* b : sheet->findChildren<QPushButton*>()) {
            if (b->text() == title) {
                return b;
            }
        }
        // ASSERT macros only work in functions returning void, so the failure is recorded this
        // way.
        ADD_FAILURE() << "no button " << title.toStdString();
        return nullptr;
    }
};

TEST_F(PresetManagerSheetTest, ConfirmationSheetAnswersWithTheButtonPressed) {
    select(QStringLiteral("Beta"));
    manager_->deleteClicked();
    QMessageBox* sheet = openSheet<QMessageBox>();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->text(), QStringLiteral("Delete preset “Beta”?"));
    // Plain text keeps a preset name that contains markup from being rendered as rich text.
    EXPECT_EQ(sheet->textFormat(), Qt::PlainText);
    button(sheet, QStringLiteral("Cancel"))->click();
    // Nothing is expected to happen, so there is no condition to wait for; a short pump gives a
    // wrong deletion the chance to show itself.
    pumpFor(0.01);
    EXPECT_TRUE(QFile::exists(PresetStore::presetPathForName("Beta")));

    manager_->deleteClicked();
    sheet = openSheet<QMessageBox>();
    ASSERT_NE(sheet, nullptr);
    button(sheet, QStringLiteral("Delete"))->click();
    // The wait ends as soon as the change is reported. If it never comes, the wait times out and
    // the file check below fails.
    pumpUntil([&] { return changes_ == 1; }, 2.0);
    EXPECT_FALSE(QFile::exists(PresetStore::presetPathForName("Beta")));
}

TEST_F(PresetManagerSheetTest, NamePromptSheetPassesTheTypedName) {
    select(QStringLiteral("Alpha"));
    manager_->renameClicked();
    QDialog* sheet = openSheet<QDialog>();
    ASSERT_NE(sheet, nullptr);
    QLineEdit* field = sheet->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("Alpha"));
    EXPECT_EQ(field->size(), QSize(240, 24));
    // The spaces around the name show that trimming also applies to text from the real field.
    field->setText(QStringLiteral(" Renamed "));
    button(sheet, QStringLiteral("OK"))->click();
    pumpUntil([&] { return changes_ == 1; }, 2.0);
    EXPECT_EQ(manager_->names(), (QStringList{"Beta", "Gamma", "Renamed"}));

    // Closing the sheet any other way cancels.
    select(QStringLiteral("Beta"));
    manager_->renameClicked();
    sheet = openSheet<QDialog>();
    ASSERT_NE(sheet, nullptr);
    sheet->findChild<QLineEdit*>()->setText(QStringLiteral("Other"));
    // A valid new name is in the field at this point, so the preset keeps its name only if
    // rejecting the dialog counts as cancel.
    sheet->reject();
    pumpFor(0.01);
    EXPECT_EQ(changes_, 1);
    EXPECT_TRUE(QFile::exists(PresetStore::presetPathForName("Beta")));
}

TEST_F(PresetManagerTest, ButtonsShowTheirTitlesApartAndInsideInEveryLanguage) {
    for (const QString& language : InterfaceLanguages()) {
        // Set before the manager is built, so that its titles and button positions are made for
        // this language from the start.
        ScopedLanguage scoped(language);
        PresetManagerController manager;
        const std::string where = "preset manager, " + language.toStdString();
        ExpectTextsNotCut(manager, where);
        ExpectChildrenInsideParents(manager, where);
        std::vector<const QWidget*> controls(manager.buttons().begin(), manager.buttons().end());
        ExpectApart(controls, where);
        // The last button keeps the margin of the first from the edge.
        EXPECT_LE(manager.buttons().back()->geometry().right() + 1, manager.width() - 12) << where;
        // The table must end exactly at the margin, while the last button may stop short of it. In
        // a window 440 wide both limits are 428.
        EXPECT_EQ(manager.table()->geometry().right() + 1, manager.width() - 12) << where;
        // The buttons were compared with each other first; adding the table then checks that none
        // of them touches it.
        controls.push_back(manager.table());
        ExpectApart(controls, where);
    }
}

} // namespace
