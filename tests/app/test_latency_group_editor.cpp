// The latency-group editor over a controller with simulated devices: what
// its buttons and prompts do to the controller's groups and the stored
// "LatencyGroups", and what its three lists show.
#include "LatencyGroupEditorController.h"

#include "Localizer.h"
#include "NotificationCenter.h"
#include "UserDefaults.h"
#include "WidgetTestSupport.h"
#include "controller_test_support.h"

#include <QDialogButtonBox>
#include <QLabel>

#include <Appearance.h>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTableView>

#include <deque>

namespace {

using Alert = LatencyGroupManagerController::AlertRequest;
using Completion = LatencyGroupManagerController::AlertCompletion;

// Records every alert the editor shows and lets the test answer it later,
// as a user answers a sheet.
struct ScriptedAlerts {
    // Each alert in the order shown. Tests clear it between steps to count afresh; that leaves the
    // unanswered completions in pending alone.
    std::vector<Alert> shown;
    // Completions still waiting, oldest first. Several may wait at once, as when a delete and a
    // create prompt are both open.
    std::deque<Completion> pending;

    // The returned function keeps a pointer to this object, so the object must outlive each editor
    // that uses it. It only records: nothing is answered until the test calls answer().
    LatencyGroupManagerController::AlertPresenter presenter() {
        return [this](QWidget*, const Alert& alert, Completion completion) {
            shown.push_back(alert);
            pending.push_back(std::move(completion));
        };
    }
    // Answers the oldest waiting alert with a button index and, for a prompt, the typed text. The
    // assertion on an empty queue leaves only this helper, not the calling test.
    void answer(int button, const QString& text = {}) {
        ASSERT_FALSE(pending.empty());
        // The entry leaves the queue before it is called, since the call may itself show a
        // follow-up alert and append to the queue.
        Completion completion = std::move(pending.front());
        pending.pop_front();
        // An alert without a completion still takes a place in the queue, so it has to be answered
        // too before the next one can be reached.
        if (completion) {
            completion(button, text);
        }
    }
};

// Runs an editor over a started controller with three devices. Edits go through the editor's
// buttons and scripted prompts, and the results are read from the controller, the stored defaults
// and the three tables. An edit can restart the controller, so a test calls settle() before it
// relies on the refreshed lists.
class LatencyEditorTest : public ControllerTest {
  protected:
    // Qt needs an application object before any widget is built, and the constructor runs before
    // SetUp makes the editor.
    LatencyEditorTest() { widgetTestApplication(); }

    void SetUp() override {
        ControllerTest::SetUp();
        Localizer::shared().applyCode(QStringLiteral("en"), false);
        // Latencies are given in frames, 48 to the millisecond: 552 / 48 = 11.5, 144 / 48 = 3.0
        // and 96 / 48 = 2.0. Three different values let the group texts show whose latency was
        // used.
        auto desk = simDevice("desk", "Desk Out", 0, 2);
        desk.description.outputLatency = 504; // + 48 safety = 552 frames = 11.5 ms
        desk.description.outputSafetyOffset = 48;
        auto mic = simDevice("mic", "Desk Mic", 1, 0);
        mic.description.inputLatency = 144; // 3.0 ms
        auto phones = simDevice("phones", "Phones", 0, 2);
        phones.description.outputLatency = 96; // 2.0 ms
        install({desk, mic, phones});
        makeController();
        // As the main window does: the end of a restart reaches the windows.
        ctl_->setOnDevicesChanged([] {
            NotificationCenter::defaultCenter().postNotificationName(
                QString::fromLatin1(ZorvaneDevicesChangedNotification));
        });
        ASSERT_TRUE(ctl_->start());
        ctl_->refreshNames();
        editor_ = std::make_unique<LatencyGroupManagerController>();
        // Set before any button is used, so that prompts land in alerts_ and no real sheet opens.
        editor_->setAlertPresenter(alerts_.presenter());
        editor_->setEngine(ctl_);
        // Counts edits made through the editor. The reload below is not one of them, so each test
        // starts at 0.
        editor_->setOnChanged([this] { ++changes_; });
        editor_->reload();
    }

    void TearDown() override {
        // The editor goes first, while the controller it works on is still there.
        editor_.reset();
        ControllerTest::TearDown();
    }

    // Lets the restart that an edit starts finish.
    void settle() {
        // Returns once no restart is under way. By then the devices-changed callback has posted
        // its notification and the editor's lists are up to date.
        ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    }

    // Creates a group the way a user does: open the prompt, press button 0 (Create), wait for the
    // restart. Each call leaves at least one entry in alerts_.shown, which is why tests that count
    // alerts clear the list afterwards.
    void createGroup(const QString& typed) {
        editor_->newGroup();
        alerts_.answer(0, typed);
        settle();
    }

    // The texts as displayed, so a group row includes its latency, as in "Desk · 11.5 ms". The
    // editor's groupNames(), ungrouped() and members() give the plain names.
    QStringList rows(QTableView* table) const {
        QStringList texts;
        for (int r = 0; r < table->model()->rowCount(); ++r) {
            texts.append(table->model()->index(r, 0).data().toString());
        }
        return texts;
    }

    // The stored groups as name -> member list.
    std::map<QString, QStringList> storedGroups() const {
        std::map<QString, QStringList> groups;
        // Reads the defaults, not the controller, so a match proves that the edit was saved. With
        // nothing stored the map is empty.
        const auto stored = defaults_->arrayForKey(QStringLiteral("LatencyGroups"));
        if (stored) {
            for (const QVariant& g : *stored) {
                const QVariantMap map = g.toMap();
                // The map sorts by name, so it says nothing about the stored order of the groups;
                // two groups with one name would show as one.
                groups[map.value(QStringLiteral("name")).toString()] =
                    map.value(QStringLiteral("devices")).toStringList();
            }
        }
        return groups;
    }

    void selectGroup(const QString& name) {
        // The row comes from the plain-name list because the table's text has the latency
        // appended. An unknown name gives -1, which selects nothing.
        editor_->groupTable()->selectRow(int(editor_->groupNames().indexOf(name)));
    }
    void selectUngrouped(const QString& device) {
        editor_->ungroupedTable()->selectRow(int(editor_->ungrouped().indexOf(device)));
    }
    void selectMember(const QString& device) {
        // The member list belongs to the selected group, so selectGroup() has to come first.
        editor_->membersTable()->selectRow(int(editor_->members().indexOf(device)));
    }

    // Declared before editor_, so it is destroyed after it; the presenter inside the editor points
    // here.
    ScriptedAlerts alerts_;
    std::unique_ptr<LatencyGroupManagerController> editor_;
    // Successful edits reported by the editor's on-changed callback. Tests set it back to 0 after
    // their preparations.
    int changes_ = 0;
};

TEST_F(LatencyEditorTest, NewGroupPromptsTrimsTheNameAndSaves) {
    editor_->newGroup();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    // A reference into the vector, valid only until another alert is recorded; its last use comes
    // before the answer below.
    const Alert& prompt = alerts_.shown[0];
    EXPECT_EQ(prompt.message, QStringLiteral("New Latency Group"));
    EXPECT_EQ(prompt.informativeText, QStringLiteral("Enter group name:"));
    EXPECT_EQ(prompt.buttons, (QStringList{QStringLiteral("Create"), QStringLiteral("Cancel")}));
    EXPECT_TRUE(prompt.hasTextField);
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList()); // nothing before the answer

    // Spaces, the tab and the line break around the name go, while the space inside "Studio A"
    // stays.
    alerts_.answer(0, QStringLiteral(" \t Studio A \n"));
    settle();
    EXPECT_EQ(alerts_.shown.size(), 1u); // no follow-up alert
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("Studio A")});
    EXPECT_EQ(storedGroups().count(QStringLiteral("Studio A")), 1u);
    EXPECT_EQ(changes_, 1);
    // A group without members has a latency of 0.0 ms.
    EXPECT_EQ(rows(editor_->groupTable()), QStringList{QStringLiteral("Studio A · 0.0 ms")});
    // Creating a group does not select it, so a device cannot be added to it until the user picks
    // it.
    EXPECT_TRUE(editor_->groupTable()->selectionModel()->selectedRows().isEmpty());
}

TEST_F(LatencyEditorTest, RefusedNamesCreateNothing) {
    createGroup(QStringLiteral("Room"));
    ASSERT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("Room")});
    // Creating "Room" already counted as one change.
    changes_ = 0;

    struct Case {
        const char* label;
        int button;
        QString typed;
        QString refusal; // empty: no follow-up alert
    };
    // Button 0 is Create, 1 is Cancel and -1 means the sheet was closed without a button. Names
    // are trimmed before they are checked, so "  Room\n" collides with "Room" and the message
    // quotes the trimmed form.
    const Case cases[] = {
        {"spaces only", 0, QStringLiteral("   "), QStringLiteral("Enter a group name.")},
        {"line breaks only", 0, QStringLiteral("\n\t\n"), QStringLiteral("Enter a group name.")},
        {"empty", 0, QString(), QStringLiteral("Enter a group name.")},
        {"existing", 0, QStringLiteral("Room"),
         QStringLiteral("Latency group \u201CRoom\u201D already exists.")},
        {"existing after trimming", 0, QStringLiteral("  Room\n"),
         QStringLiteral("Latency group \u201CRoom\u201D already exists.")},
        {"cancelled", 1, QStringLiteral("Other"), QString()},
        {"closed", -1, QStringLiteral("Other"), QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // From here a size of 1 means the prompt alone and 2 means the prompt and a refusal.
        alerts_.shown.clear();
        editor_->newGroup();
        alerts_.answer(c.button, c.typed);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(alerts_.shown.size(), 1u);
        } else {
            ASSERT_EQ(alerts_.shown.size(), 2u);
            EXPECT_EQ(alerts_.shown[1].message, c.refusal);
            EXPECT_EQ(alerts_.shown[1].buttons, QStringList{QStringLiteral("OK")});
            EXPECT_FALSE(alerts_.shown[1].hasTextField);
            // The refusal waits in the queue as well; left there, it would swallow the answer
            // meant for the next case's prompt.
            alerts_.answer(0);
        }
        // A refused or cancelled name must not even start a restart, so there is nothing to settle
        // here.
        EXPECT_FALSE(ctl_->isRestarting());
        EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("Room")});
        EXPECT_EQ(changes_, 0);
    }
}

TEST_F(LatencyEditorTest, NamesAreComparedExactlyAndShownAsData) {
    createGroup(QStringLiteral("Room"));
    createGroup(QStringLiteral("room")); // differs in case only: allowed
    // Looks like format directives. The name must come through unchanged in the list, the
    // duplicate message and the delete question, so it may only ever be inserted as data.
    createGroup(QStringLiteral("%@ %d %n"));
    EXPECT_EQ(
        ctl_->latencyGroupNames(),
        (QStringList{QStringLiteral("Room"), QStringLiteral("room"), QStringLiteral("%@ %d %n")}));
    // Index 2 because groups are listed in the order of their creation.
    EXPECT_EQ(rows(editor_->groupTable())[2], QStringLiteral("%@ %d %n · 0.0 ms"));

    alerts_.shown.clear();
    editor_->newGroup();
    alerts_.answer(0, QStringLiteral("%@ %d %n"));
    ASSERT_EQ(alerts_.shown.size(), 2u);
    EXPECT_EQ(alerts_.shown[1].message,
              QStringLiteral("Latency group \u201C%@ %d %n\u201D already exists."));

    selectGroup(QStringLiteral("%@ %d %n"));
    alerts_.shown.clear();
    editor_->deleteGroup();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].message,
              QStringLiteral("Delete latency group \u201C%@ %d %n\u201D?"));
}

TEST_F(LatencyEditorTest, AddAndRemoveMoveDevicesAndShowTheTarget) {
    createGroup(QStringLiteral("Desk"));
    createGroup(QStringLiteral("Empty"));
    // Sorted by name, not by the order of installation, which was Desk Out, Desk Mic, Phones.
    EXPECT_EQ(rows(editor_->ungroupedTable()), (QStringList{QStringLiteral("Desk Mic · 3.0 ms"),
                                                            QStringLiteral("Desk Out · 11.5 ms"),
                                                            QStringLiteral("Phones · 2.0 ms")}));
    // Adding needs both a selected group and a selected ungrouped device; the group stays selected
    // through both adds.
    selectGroup(QStringLiteral("Desk"));
    changes_ = 0;

    selectUngrouped(QStringLiteral("Desk Mic"));
    editor_->addToGroup();
    settle();
    // Selected by name again, because the first add took a row out of this list and moved the
    // others.
    selectUngrouped(QStringLiteral("Desk Out"));
    editor_->addToGroup();
    settle();
    EXPECT_EQ(changes_, 2);
    EXPECT_EQ(editor_->members(),
              (QStringList{QStringLiteral("Desk Mic"), QStringLiteral("Desk Out")}));
    EXPECT_EQ(rows(editor_->membersTable()), editor_->members()); // plain names
    EXPECT_EQ(rows(editor_->ungroupedTable()), QStringList{QStringLiteral("Phones · 2.0 ms")});
    // A group shows the largest latency among its members: 3.0 and 11.5 give 11.5, not their sum.
    EXPECT_EQ(rows(editor_->groupTable()),
              (QStringList{QStringLiteral("Desk · 11.5 ms"), QStringLiteral("Empty · 0.0 ms")}));
    EXPECT_EQ(storedGroups()[QStringLiteral("Desk")],
              (QStringList{QStringLiteral("Desk Mic"), QStringLiteral("Desk Out")}));

    selectMember(QStringLiteral("Desk Out"));
    editor_->removeFromGroup();
    settle();
    EXPECT_EQ(changes_, 3);
    EXPECT_EQ(editor_->members(), QStringList{QStringLiteral("Desk Mic")});
    EXPECT_TRUE(editor_->ungrouped().contains(QStringLiteral("Desk Out")));
    // With the slower device gone the target falls back to the 3.0 ms of the remaining member.
    EXPECT_EQ(rows(editor_->groupTable())[0], QStringLiteral("Desk · 3.0 ms"));
    EXPECT_EQ(storedGroups()[QStringLiteral("Desk")], QStringList{QStringLiteral("Desk Mic")});
    EXPECT_EQ(alerts_.shown.size(), 2u); // only the two prompts
}

TEST_F(LatencyEditorTest, SelectionsFollowTheirItemsNotTheirRows) {
    createGroup(QStringLiteral("Desk"));
    selectGroup(QStringLiteral("Desk"));
    // Turns the selected row into a name, as the tests care which item is selected and not where
    // it stands. No selection gives an empty string, and so does a row outside the list.
    const auto selectedIn = [](QTableView* table, const QStringList& names) {
        const QModelIndexList rows = table->selectionModel()->selectedRows();
        return rows.isEmpty() ? QString() : names.value(rows.first().row());
    };

    // The added device leaves the list; its row now holds another device,
    // which must not become selected (a second add would move it too).
    selectUngrouped(QStringLiteral("Desk Mic"));
    // "Desk Mic" leaves row 0 and "Desk Out" moves up into it, so a selection kept by row would
    // now point at "Desk Out".
    editor_->addToGroup();
    settle();
    EXPECT_EQ(selectedIn(editor_->groupTable(), editor_->groupNames()), QStringLiteral("Desk"));
    EXPECT_TRUE(selectedIn(editor_->ungroupedTable(), editor_->ungrouped()).isEmpty())
        << selectedIn(editor_->ungroupedTable(), editor_->ungrouped()).toStdString();
    // With no device selected this second press must do nothing; the member list below still holds
    // one name.
    editor_->addToGroup();
    settle();
    EXPECT_EQ(editor_->members(), QStringList{QStringLiteral("Desk Mic")});

    // A selected ungrouped device keeps its selection when another one
    // before it joins the group.
    selectUngrouped(QStringLiteral("Phones"));
    // Goes straight to the controller, so the editor learns of it only from the refresh after the
    // restart. "Phones" moves from row 1 to row 0 and must take its selection with it.
    ctl_->setDevice(QStringLiteral("Desk Out"), QStringLiteral("Desk"), true);
    settle();
    EXPECT_EQ(selectedIn(editor_->ungroupedTable(), editor_->ungrouped()),
              QStringLiteral("Phones"));
}

TEST_F(LatencyEditorTest, ButtonsWithoutTheirSelectionsDoNothing) {
    createGroup(QStringLiteral("Room"));
    changes_ = 0;
    alerts_.shown.clear();
    // A snapshot to compare against, so that an unwanted write of any kind would show, not only a
    // changed count.
    const auto before = storedGroups();

    editor_->deleteGroup(); // no group selected
    selectUngrouped(QStringLiteral("Phones"));
    editor_->addToGroup(); // a device but no group
    selectGroup(QStringLiteral("Room"));
    // The device picked for the previous step would otherwise still be selected and be added to
    // the group.
    editor_->ungroupedTable()->clearSelection();
    editor_->addToGroup();      // a group but no device
    editor_->removeFromGroup(); // a group without members

    EXPECT_TRUE(alerts_.shown.empty());
    EXPECT_EQ(changes_, 0);
    EXPECT_FALSE(ctl_->isRestarting());
    EXPECT_EQ(storedGroups(), before);
    // All three devices are still free.
    EXPECT_EQ(ctl_->ungroupedDevices().size(), 3);
}

TEST_F(LatencyEditorTest, DeleteAsksAndRemovesTheGroupNamedWhenAsked) {
    createGroup(QStringLiteral("A"));
    createGroup(QStringLiteral("B"));
    selectGroup(QStringLiteral("B"));
    changes_ = 0;
    alerts_.shown.clear();

    editor_->deleteGroup();
    ASSERT_EQ(alerts_.shown.size(), 1u);
    EXPECT_EQ(alerts_.shown[0].message, QStringLiteral("Delete latency group \u201CB\u201D?"));
    EXPECT_EQ(alerts_.shown[0].buttons,
              (QStringList{QStringLiteral("Delete"), QStringLiteral("Cancel")}));
    // Button 1 is Cancel: the question counts as neither a change nor an edit.
    alerts_.answer(1);
    EXPECT_EQ(ctl_->latencyGroupNames().size(), 2);
    EXPECT_EQ(changes_, 0);

    editor_->deleteGroup();
    selectGroup(QStringLiteral("A")); // the selection moves while the sheet is up
    // The answer applies to the group named in the question, "B", not to "A", which is selected by
    // now. Reading the selection at answer time would delete the wrong group.
    alerts_.answer(0);
    settle();
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("A")});
    EXPECT_EQ(storedGroups().count(QStringLiteral("B")), 0u);
    EXPECT_EQ(changes_, 1);
}

TEST_F(LatencyEditorTest, SelectionRefreshesMembersAndSurvivesReload) {
    createGroup(QStringLiteral("A"));
    createGroup(QStringLiteral("B"));
    // Made on the controller directly, so the editor has no selection or change of its own from
    // it.
    ctl_->setDevice(QStringLiteral("Phones"), QStringLiteral("B"), true);
    settle(); // the restart posts the devices-changed notification
    EXPECT_EQ(rows(editor_->groupTable())[1], QStringLiteral("B · 2.0 ms"));

    // Moving from the empty group to the filled one shows that the member list is rebuilt on each
    // change of group.
    selectGroup(QStringLiteral("A"));
    EXPECT_TRUE(editor_->members().isEmpty());
    selectGroup(QStringLiteral("B"));
    EXPECT_EQ(editor_->members(), QStringList{QStringLiteral("Phones")});
    EXPECT_EQ(rows(editor_->membersTable()), QStringList{QStringLiteral("Phones")});

    // Selecting in the other lists leaves the members alone.
    selectMember(QStringLiteral("Phones"));
    // Only the group table decides whose members are shown.
    selectUngrouped(QStringLiteral("Desk Out"));
    EXPECT_EQ(editor_->members(), QStringList{QStringLiteral("Phones")});

    // Two refreshes in a row, one by call and one by notification; the selections have to survive
    // both.
    editor_->reload();
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
    // value(0) gives an invalid index with row -1 when nothing is selected, so a lost selection
    // fails the comparison and does not crash.
    EXPECT_EQ(editor_->groupTable()->selectionModel()->selectedRows().value(0).row(), 1);
    EXPECT_EQ(editor_->ungroupedTable()->selectionModel()->selectedRows().value(0).row(),
              int(editor_->ungrouped().indexOf(QStringLiteral("Desk Out"))));
    EXPECT_EQ(editor_->members(), QStringList{QStringLiteral("Phones")});
}

TEST_F(LatencyEditorTest, DevicesChangedNotificationReloads) {
    ctl_->setOnDevicesChanged(nullptr); // only the notification below reaches the editor
    ctl_->createLatencyGroupNamed(QStringLiteral("Made elsewhere"));
    settle();
    // The controller has the group already, but the editor still shows its last reload.
    EXPECT_TRUE(editor_->groupNames().isEmpty());
    NotificationCenter::defaultCenter().postNotificationName(
        QString::fromLatin1(ZorvaneDevicesChangedNotification));
    // Checked straight after the post: the reload happens inside it.
    EXPECT_EQ(editor_->groupNames(), QStringList{QStringLiteral("Made elsewhere")});
}

TEST_F(LatencyEditorTest, StoredGroupsComeBackInANewController) {
    // Created against the alphabet, so the check below tells the stored order from a sorted one.
    createGroup(QStringLiteral("Second"));
    createGroup(QStringLiteral("First"));
    selectGroup(QStringLiteral("First"));
    selectUngrouped(QStringLiteral("Desk Out"));
    editor_->addToGroup();
    settle();
    // The editor is dropped before the controller is stopped and released. What the new controller
    // knows about groups can then come only from the stored defaults.
    editor_.reset();
    ctl_->stop();
    ctl_.reset();

    makeController();
    ASSERT_TRUE(ctl_->start());
    ctl_->refreshNames(); // as the main window does after a start
    LatencyGroupManagerController editor;
    editor.setEngine(ctl_);
    editor.reload();
    EXPECT_EQ(editor.groupNames(),
              (QStringList{QStringLiteral("Second"), QStringLiteral("First")}));
    // The new editor starts without a selection, so a group has to be picked before members() has
    // anything to show.
    editor.groupTable()->selectRow(1);
    EXPECT_EQ(editor.members(), QStringList{QStringLiteral("Desk Out")});
    EXPECT_EQ(editor.ungrouped(),
              (QStringList{QStringLiteral("Desk Mic"), QStringLiteral("Phones")}));
}

TEST_F(LatencyEditorTest, WithoutAnEngineTheListsKeepTheirContents) {
    createGroup(QStringLiteral("Kept"));
    // Never given a controller: a reload is allowed and leaves the lists empty.
    LatencyGroupManagerController lone;
    lone.reload();
    EXPECT_TRUE(lone.groupNames().isEmpty());
    EXPECT_EQ(lone.groupTable()->model()->rowCount(), 0);

    editor_->setEngine(nullptr);
    // Losing the controller is different from having no groups: a reload without one leaves the
    // last contents standing.
    editor_->reload();
    EXPECT_EQ(editor_->groupNames(), QStringList{QStringLiteral("Kept")});
    EXPECT_EQ(rows(editor_->groupTable()), QStringList{QStringLiteral("Kept · 0.0 ms")});
}

// The real sheet: a window-modal message box with a name field.
TEST_F(LatencyEditorTest, TheSheetTakesTheTypedName) {
    // A separate editor without the scripted presenter, so its prompts open as real message boxes.
    LatencyGroupManagerController editor;
    editor.setEngine(ctl_);
    editor.show();
    // The visible message box on the editor, once it is up.
    auto openBox = [&] {
        // Stays null when no box appears before the wait ends; callers assert on it. Only visible
        // boxes count, because a closed one can remain a child for a while.
        QMessageBox* found = nullptr;
        pumpUntil([&] {
            for (QMessageBox* box : editor.findChildren<QMessageBox*>()) {
                if (box->isVisible()) {
                    found = box;
                }
            }
            return found != nullptr;
        });
        return found;
    };
    auto button = [](QMessageBox* box, const QString& text) {
        for (QAbstractButton* b : box->buttons()) {
            if (b->text() == text) {
                return b;
            }
        }
        // The cast gives both return statements the same type, which a lambda with a deduced
        // return type needs.
        return static_cast<QAbstractButton*>(nullptr);
    };
    // One full pass through the real prompt: open it, check how it looks, type the name and press
    // Create. A failed assertion leaves only this lambda.
    auto typeAndCreate = [&](const QString& name) {
        editor.newGroup();
        QMessageBox* box = openBox();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), QStringLiteral("New Latency Group"));
        EXPECT_EQ(box->informativeText(), QStringLiteral("Enter group name:"));
        // Plain text keeps a name that contains markup from being rendered; the loop below checks
        // each label with text for the same.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        for (QLabel* label : box->findChildren<QLabel*>()) {
            if (!label->text().isEmpty()) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->text().toStdString();
            }
        }
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        auto* field = box->findChild<QLineEdit*>();
        ASSERT_NE(field, nullptr);
        EXPECT_EQ(field->size(), QSize(240, 24));
        // The field sits between the prompt and the buttons, as an accessory.
        box->adjustSize();
        auto* buttonRow = box->findChild<QDialogButtonBox*>();
        ASSERT_NE(buttonRow, nullptr);
        // Y grows downwards, so the field's bottom edge must be the smaller number. The next check
        // uses the object name Qt gives the informative label.
        EXPECT_LT(field->geometry().bottom(), buttonRow->geometry().top());
        EXPECT_GT(field->geometry().top(),
                  box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))
                      ->geometry()
                      .bottom());
        field->setText(name);
        ASSERT_NE(button(box, QStringLiteral("Create")), nullptr);
        button(box, QStringLiteral("Create"))->click();
    };

    typeAndCreate(QStringLiteral(" Typed "));
    // The group exists as soon as the button was pressed; only the restart it causes still has to
    // finish.
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("Typed")});
    settle();

    typeAndCreate(QStringLiteral("Typed"));
    QMessageBox* refusal = openBox();
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->text(), QStringLiteral("Latency group \u201CTyped\u201D already exists."));
    EXPECT_EQ(refusal->buttons().size(), 1);
    ASSERT_NE(button(refusal, QStringLiteral("OK")), nullptr);
    button(refusal, QStringLiteral("OK"))->click();
    // Closed boxes must also be deleted, not just hidden, or they would pile up as children of the
    // editor.
    EXPECT_TRUE(pumpUntil([&] { return editor.findChildren<QMessageBox*>().isEmpty(); }));
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("Typed")});
}

} // namespace

namespace {

// Only the members list takes up a wider window.
TEST_F(LatencyEditorTest, CaptionsFollowEverySwitchOfAppearance) {
    SetApplicationAppearance(AppearanceName::Aqua);
    editor_->reload();
    // The labels are fetched once and kept, so the checks below prove that existing captions are
    // recoloured, not that new ones are built.
    const QList<QLabel*> captions = editor_->findChildren<QLabel*>();
    ASSERT_FALSE(captions.isEmpty());
    // Starts from the light appearance set above, so each of the three steps is a real switch, and
    // dark comes round a second time.
    for (const AppearanceName appearance :
         {AppearanceName::DarkAqua, AppearanceName::Aqua, AppearanceName::DarkAqua}) {
        SetApplicationAppearance(appearance);
        QCoreApplication::processEvents();
        for (QLabel* caption : captions) {
            // The expected colour is looked up after the switch, so it is the one for the
            // appearance now in force.
            EXPECT_EQ(caption->palette().color(QPalette::WindowText),
                      SystemColor(SystemColorName::SecondaryLabel))
                << caption->text().toStdString();
        }
    }
    // The appearance belongs to the whole application, so the override is taken off again for the
    // tests that follow.
    SetApplicationAppearance(std::nullopt);
}

TEST_F(LatencyEditorTest, OnlyTheMembersListGrows) {
    createGroup(QStringLiteral("Room"));
    editor_->resize(980, 440);
    editor_->show();
    renderWidget(*editor_, QStringLiteral("latency_group_editor"));
    EXPECT_EQ(editor_->groupTable()->geometry().width(), 220);
    // The left edge is 12 + 220 + 12 = 244: margin, group list, gap. The bottom edge is 440 - 12 =
    // 428, whatever height the caption above the table takes.
    EXPECT_EQ(editor_->membersTable()->geometry(),
              QRect(244, editor_->membersTable()->y(), 290, 428 - editor_->membersTable()->y()));
    EXPECT_EQ(editor_->ungroupedTable()->geometry().x(), 980 - 12 - 320);
    editor_->resize(1200, 600);
    // The window grew by 1200 - 980 = 220, and the member list takes all of it: 290 + 220 = 510.
    EXPECT_EQ(editor_->membersTable()->width(), 510);
    EXPECT_EQ(editor_->ungroupedTable()->width(), 320);
    // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the edge, which
    // lies 12 above the window's lower border.
    EXPECT_EQ(editor_->ungroupedTable()->geometry().bottom() + 1, 600 - 12);
}

} // namespace

namespace {

// A language change replaces the window's editor while a sheet may be up;
// the sheet's answer still counts.
TEST_F(LatencyEditorTest, AnAnswerAfterTheEditorWasReplacedStillCounts) {
    createGroup(QStringLiteral("Old"));
    selectGroup(QStringLiteral("Old"));
    // Neither question is answered yet, so two completions wait in this order: the deletion, then
    // the new name.
    editor_->deleteGroup();
    editor_->newGroup();
    changes_ = 0;
    // Both completions outlive the editor here, so they must not depend on it when they run.
    editor_.reset();

    alerts_.answer(0); // delete "Old"
    settle();
    alerts_.answer(0, QStringLiteral("New"));
    settle();
    EXPECT_EQ(ctl_->latencyGroupNames(), QStringList{QStringLiteral("New")});
    // Both edits still reach the on-changed callback, although the editor it was set on is gone.
    EXPECT_EQ(changes_, 2);
}

} // namespace
