// The right-button gain gestures: the gain prompt (through a presenter the
// test answers), its parsing, the Option unity toggle and the Command range.
#include "Localizer.h"
#include "matrix_test_support.h"

#include <QApplication>
#include <QDialog>
#include <QLineEdit>

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace {

// The gain is 10^(-|dB| / 20), so the sign typed does not matter: 6 and -6 both give 0.501187.
// From 120 on, the result is exactly 0.
TEST(GainPromptText, TypedDecibelsBecomeLinearGains) {
    struct Case {
        const char* text;
        // Empty means that the text is refused, which is different from a gain of 0.
        std::optional<float> gain;
    };
    const Case cases[] = {
        {"0", 1.0f},
        {"-6", 0.501187f},
        {"6", 0.501187f}, // typing 6 means -6 dB
        {" -6.0 \n", 0.501187f},
        {"-120", 0.0f},
        {"-130", 0.0f},
        {"130", 0.0f},
        {"-119.9", 1.0116e-6f},
        {"-0.5", 0.944061f},
        {"", std::nullopt},
        {" \t\n", std::nullopt},
        {"-6.", 0.501187f},
        {".5", 0.944061f},
        {"+0", 1.0f},
        // Only a plain decimal number in the C locale counts: anything else
        // changes nothing.
        {"abc", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"+inf", std::nullopt},
        {"-inf", std::nullopt},
        {"1e3", std::nullopt},
        {"-6e0", std::nullopt},
        {"1,5", std::nullopt},
        {"6 dB", std::nullopt},
        {"0x10", std::nullopt},
        {".", std::nullopt},
        {"--6", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto gain = GainFromPromptText(QString::fromUtf8(c.text));
        // Fatal, because the next lines read both values and c.gain may be empty.
        ASSERT_EQ(gain.has_value(), c.gain.has_value()) << c.text;
        if (gain) {
            // The tolerance grows with the gain but does not fall below 1e-5: at 0.501187 it is
            // about 5e-5.
            EXPECT_NEAR(*gain, *c.gain, std::max(1e-5f, *c.gain * 1e-4f)) << c.text;
        }
    }
}

TEST(GainPromptText, ShownDecibelsAndTheDragLabel) {
    EXPECT_FLOAT_EQ(GainToDisplayDB(1.0f), 0.0f);
    EXPECT_NEAR(GainToDisplayDB(0.5f), -6.0206f, 1e-3);
    EXPECT_FLOAT_EQ(GainToDisplayDB(0.0f), -120.0f);
    // The formula would give -180 here; the display stops at -120.
    EXPECT_FLOAT_EQ(GainToDisplayDB(1e-9f), -120.0f);
    EXPECT_EQ(MatrixView::gainDragLabelText(0.0f), QStringLiteral("-∞ dB"));
    // A gain of 0.000001 is -120 dB, the bottom of the scale, and is labelled like silence.
    EXPECT_EQ(MatrixView::gainDragLabelText(0.000001f), QStringLiteral("-∞ dB"));
    EXPECT_EQ(MatrixView::gainDragLabelText(0.5f), QStringLiteral("-6.0 dB"));
    EXPECT_EQ(MatrixView::gainDragLabelText(1.0f), QStringLiteral("0.0 dB"));
}

// Records every prompt and answers it as the test says (or keeps it open).
class GainFixture : public MatrixFixture {
  protected:
    void SetUp() override {
        // Must run first, since view_ has to exist before the presenter can be set.
        MatrixFixture::SetUp();
        // Takes the place of the built-in dialog. With answer_ set, the completion runs at once,
        // inside the gesture; without it the completion is kept in pending_, and the test calls it
        // later, as if the prompt had stayed open meanwhile.
        view_->setGainPromptPresenter(
            [this](QWidget* view, const GainPromptRequest& request,
                   std::function<void(const GainPromptResponse&)> completion) {
                EXPECT_EQ(view, view_.get());
                // Recorded before answering, so requests_ also counts prompts that are cancelled
                // or left open.
                requests_.push_back(request);
                if (answer_) {
                    completion(*answer_);
                } else {
                    pending_ = std::move(completion);
                }
            });
        col_ = studioCol(0);
    }

    void rightClick(int row, int col, uint64_t flags = 0) {
        view_->rightMouseDownAt(centre(row, col), flags);
        view_->rightMouseUpAt(centre(row, col));
    }
    // A single move with no steps between: the range has to fill in the rows from its two ends.
    void rightDrag(int from, int to, int col, uint64_t flags) {
        view_->rightMouseDownAt(centre(from, col), flags);
        view_->rightMouseDraggedTo(centre(to, col));
        view_->rightMouseUpAt(centre(to, col));
    }
    // The controller takes the column first here, while calls such as isConnected take the row
    // first.
    float gain(int row) const { return ctl_->gainForSinkEndpoint(col_, row); }

    std::vector<GainPromptRequest> requests_;
    std::optional<GainPromptResponse> answer_;
    std::function<void(const GainPromptResponse&)> pending_;
    int col_ = -1;
};

TEST_F(GainFixture, RightClickPromptsWithTheCurrentDecibels) {
    // The localizer is shared by the whole process, so the language is remembered and put back at
    // the end for the tests that follow.
    const QString language = Localizer::shared().currentCode();
    Localizer::shared().applyCode(QStringLiteral("en"), false);
    addSumming(studioRow(0), col_, 1.0f);
    addSumming(studioRow(1), col_, 0.0f);
    addSumming(studioRow(2), col_, 0.5f);
    answer_ = GainPromptResponse{false, {}};
    rightClick(studioRow(0), col_);
    rightClick(studioRow(1), col_);
    rightClick(studioRow(2), col_);
    ASSERT_EQ(requests_.size(), 3u);
    EXPECT_EQ(requests_[0].initialText, QStringLiteral("0.0"));
    EXPECT_EQ(requests_[1].initialText, QStringLiteral("-120.0"));
    // 0.5 is -6.0206 dB, shown with one decimal.
    EXPECT_EQ(requests_[2].initialText, QStringLiteral("-6.0"));
    EXPECT_EQ(requests_[0].messageText, QStringLiteral("Set Gain"));
    EXPECT_EQ(requests_[0].informativeText, QStringLiteral("Gain (dB, -120 to 0)"));
    EXPECT_EQ(requests_[0].okTitle, QStringLiteral("OK"));
    EXPECT_EQ(requests_[0].cancelTitle, QStringLiteral("Cancel"));
    EXPECT_FLOAT_EQ(gain(studioRow(0)), 1.0f); // cancelled: unchanged

    // The same view serves both languages, so the texts must be looked up when a prompt opens and
    // not stored earlier.
    Localizer::shared().applyCode(QStringLiteral("zh-Hans"), false);
    rightClick(studioRow(0), col_);
    EXPECT_EQ(requests_.back().messageText, QStringLiteral("设置增益"));
    EXPECT_EQ(requests_.back().informativeText, QStringLiteral("输入增益（dB，-120～0）"));
    EXPECT_EQ(requests_.back().okTitle, QStringLiteral("确定"));
    Localizer::shared().applyCode(language, false);
}

TEST_F(GainFixture, ConfirmedPromptSetsTheGainAndEmptyTextChangesNothing) {
    const int r = studioRow(0);
    addSumming(r, col_, 1.0f);
    answer_ = GainPromptResponse{true, QStringLiteral("6")};
    rightClick(r, col_);
    EXPECT_NEAR(gain(r), 0.501187f, 1e-5);
    // Confirmed blank text is no number, so the gain stays where the prompt before left it and
    // does not become 0 or 1.
    answer_ = GainPromptResponse{true, QStringLiteral("  ")};
    rightClick(r, col_);
    EXPECT_NEAR(gain(r), 0.501187f, 1e-5);
    answer_ = GainPromptResponse{true, QStringLiteral("-130")};
    rightClick(r, col_);
    EXPECT_FLOAT_EQ(gain(r), 0.0f);
    answer_ = GainPromptResponse{true, QStringLiteral("0")};
    rightClick(r, col_);
    EXPECT_FLOAT_EQ(gain(r), 1.0f);
}

TEST_F(GainFixture, CellsWithoutAGainOpenNoPrompt) {
    // The answer is ready to set about 0.5, so a prompt opened by mistake would show both in
    // requests_ and in the gain of 1 checked last.
    answer_ = GainPromptResponse{true, QStringLiteral("-6")};
    ctl_->setRoute(studioRow(0), studioCol(1));         // exclusive route
    rightClick(studioRow(0), studioCol(1));             // exclusive
    rightClick(studioRow(3), col_);                     // unconnected
    rightDrag(studioRow(0), studioRow(3), studioCol(1), // a range without summing inputs
              kModifierCommand);
    ctl_->toggleSourceDeviceExpanded(mic_);
    view_->updateContentSize();
    // A whole-device row can carry a summing input with a gain, but neither a click nor a range on
    // it offers to edit it.
    addSumming(sourceEndpoint(mic_), col_);
    rightClick(sourceEndpoint(mic_), col_); // whole-device cell
    rightDrag(sourceEndpoint(mic_), sourceEndpoint(mic_), col_, kModifierCommand);
    EXPECT_TRUE(requests_.empty());
    EXPECT_FLOAT_EQ(ctl_->gainForSinkEndpoint(col_, sourceEndpoint(mic_)), 1.0f);
}

TEST_F(GainFixture, OptionRangeTogglesUnityAndSilence) {
    const int r0 = studioRow(0);
    for (int r = r0; r < r0 + 3; ++r) {
        addSumming(r, col_, 1.0f);
    }
    rightDrag(r0, r0 + 2, col_, kModifierOption);
    for (int r = r0; r < r0 + 3; ++r) {
        EXPECT_FLOAT_EQ(gain(r), 0.0f) << r;
    }
    ctl_->setGain(1.0f, col_, r0);
    ctl_->setGain(0.5f, col_, r0 + 1);
    // One input at 0.5 is enough to send the range to unity; it goes to silence just when its
    // inputs are all at unity already.
    rightDrag(r0, r0 + 1, col_, kModifierOption);
    EXPECT_FLOAT_EQ(gain(r0), 1.0f);
    EXPECT_FLOAT_EQ(gain(r0 + 1), 1.0f);
    EXPECT_FLOAT_EQ(gain(r0 + 2), 0.0f); // outside the range

    // One range edit is one undo step, however many rows it changes.
    const int depth = ctl_->undoDepth();
    rightDrag(r0, r0 + 1, col_, kModifierOption);
    EXPECT_FLOAT_EQ(gain(r0), 0.0f);
    EXPECT_FLOAT_EQ(gain(r0 + 1), 0.0f);
    EXPECT_EQ(ctl_->undoDepth(), depth + 1);
    ctl_->undo();
    EXPECT_FLOAT_EQ(gain(r0), 1.0f);
    EXPECT_FLOAT_EQ(gain(r0 + 1), 1.0f);

    ctl_->setGain(0.99995f, col_, r0 + 1); // within 0.0001 of unity
    // Dragged upward: the order of the two ends makes no difference. Treating 0.99995 as unity is
    // what sends the pair to silence.
    rightDrag(r0 + 1, r0, col_, kModifierOption);
    EXPECT_FLOAT_EQ(gain(r0), 0.0f);
    EXPECT_FLOAT_EQ(gain(r0 + 1), 0.0f);
    EXPECT_TRUE(requests_.empty());
}

TEST_F(GainFixture, CommandRangePromptsWithTheLoudestAndSetsEveryInput) {
    const int r0 = studioRow(0);
    addSumming(r0, col_, 0.25f);
    addSumming(r0 + 2, col_, 0.5f);
    addSumming(r0 + 4, col_, 0.75f); // beyond the range
    // Starts at -1 to show that the call writes it: 0.5 when inputs are found, and 0 together with
    // a false result when the range has none.
    float loudest = -1;
    EXPECT_TRUE(view_->maxGainInRange(r0, r0 + 3, col_, &loudest));
    EXPECT_FLOAT_EQ(loudest, 0.5f);
    EXPECT_FALSE(view_->maxGainInRange(r0 + 5, r0 + 7, col_, &loudest));
    EXPECT_FLOAT_EQ(loudest, 0.0f);

    answer_ = GainPromptResponse{true, QStringLiteral("-12")};
    // Command and Option together: the right button takes Command.
    rightDrag(r0, r0 + 3, col_, kModifierCommand | kModifierOption);
    ASSERT_EQ(requests_.size(), 1u);
    EXPECT_EQ(requests_[0].initialText, QStringLiteral("-6.0"));
    // About 0.2512, the same for inputs that began at 0.25 and 0.5: the prompt sets a gain and
    // does not shift the old ones by an amount.
    const float expected = std::pow(10.0f, -12.0f / 20.0f);
    EXPECT_NEAR(gain(r0), expected, 1e-5);
    EXPECT_NEAR(gain(r0 + 2), expected, 1e-5);
    EXPECT_FLOAT_EQ(gain(r0 + 4), 0.75f);
    EXPECT_FALSE(ctl_->isConnected(r0 + 1, col_)); // unconnected rows stay so
    ctl_->undo();                                  // the prompt's edit of every row is one step
    EXPECT_FLOAT_EQ(gain(r0), 0.25f);
    EXPECT_FLOAT_EQ(gain(r0 + 2), 0.5f);
}

TEST_F(GainFixture, RangeStaysInItsSourceDeviceAndRowsAreTestedAtConfirmation) {
    const int r0 = studioRow(0);
    addSumming(r0, col_, 0.5f);
    addSumming(r0 + 1, col_, 0.5f);
    addSumming(micRow(1), col_, 0.5f);
    // Dragging up into Mic keeps the range inside Studio.
    rightDrag(r0 + 1, micRow(1), col_, kModifierCommand);
    ASSERT_EQ(requests_.size(), 1u);
    ASSERT_TRUE(pending_);
    // The rows of the range were fixed by the drag, but which of them have an input is decided
    // when the answer comes, so r0 is skipped and not connected again.
    ctl_->removeSummingInput(col_, r0); // gone while the sheet is open
    pending_(GainPromptResponse{true, QStringLiteral("-20")});
    EXPECT_NEAR(gain(r0 + 1), 0.1f, 1e-5);
    EXPECT_FALSE(ctl_->isConnected(r0, col_));
    EXPECT_FLOAT_EQ(gain(micRow(1)), 0.5f);

    // A view closed before the answer: nothing happens.
    rightClick(r0 + 1, col_);
    // The completion outlives the view it was made for, so it must notice that the view is gone
    // and leave the model alone.
    auto late = std::move(pending_);
    view_.reset();
    late(GainPromptResponse{true, QStringLiteral("0")});
    EXPECT_NEAR(ctl_->gainForSinkEndpoint(col_, r0 + 1), 0.1f, 1e-5);
}

TEST_F(GainFixture, ADeviceSetChangeEndsRangesDragsAndTheOpenPrompt) {
    const int r = studioRow(0);
    addSumming(r, col_, 0.5f);
    addSumming(r + 1, col_, 0.5f);

    // A Command range in progress ends without a prompt.
    view_->rightMouseDownAt(centre(r, col_), kModifierCommand);
    view_->rightMouseDraggedTo(centre(r + 1, col_));
    ASSERT_TRUE(view_->isRangeDragging());
    // The cancel comes while the button is still down, so the release that follows must find no
    // range to finish.
    view_->cancelEditsForDeviceChange();
    EXPECT_FALSE(view_->isRangeDragging());
    view_->rightMouseUpAt(centre(r + 1, col_));
    EXPECT_TRUE(requests_.empty());

    // A gain drag in progress changes nothing more.
    view_->mouseDownAt(centre(r, col_), 0);
    ASSERT_TRUE(view_->isGainDragging());
    view_->cancelEditsForDeviceChange();
    EXPECT_FALSE(view_->isGainDragging());
    // This is 28 above the cell's top edge, where a drag still running would raise the gain to 1.
    view_->mouseDraggedTo(centre(r, col_) + QPointF(0, -40));
    view_->mouseUpAt(centre(r, col_) + QPointF(0, -40));
    EXPECT_FLOAT_EQ(gain(r), 0.5f);

    // A prompt open across the change changes nothing when confirmed.
    rightClick(r, col_);
    ASSERT_TRUE(pending_);
    view_->cancelEditsForDeviceChange();
    pending_(GainPromptResponse{true, QStringLiteral("-20")});
    EXPECT_FLOAT_EQ(gain(r), 0.5f);
    EXPECT_FLOAT_EQ(gain(r + 1), 0.5f);
}

TEST_F(GainFixture, BuiltInSheetIsWindowModalAndAnswersThroughItsButtons) {
    const int r = studioRow(0);
    addSumming(r, col_, 0.5f);
    QWidget window;
    view_->setParent(&window);
    window.show();
    // Without a presenter the view opens its own dialog.
    view_->setGainPromptPresenter(nullptr);
    rightClick(r, col_); // returns at once: the sheet is not a modal loop
    QDialog* sheet = nullptr;
    // The sheet is not handed to the caller, so it is found among the top-level widgets; hidden
    // dialogs are passed over.
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* d = qobject_cast<QDialog*>(w); d && d->isVisible()) {
            sheet = d;
        }
    }
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->windowModality(), Qt::WindowModal);
    EXPECT_EQ(sheet->parentWidget(), &window);
    auto* field = sheet->findChild<QLineEdit*>();
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->text(), QStringLiteral("-6.0"));
    EXPECT_EQ(field->size(), QSize(160, 24));
    field->setText(QStringLiteral("-20"));
    sheet->accept();
    EXPECT_NEAR(gain(r), 0.1f, 1e-5);
    // window is a local object and would delete the view as its child, though view_ owns it, so
    // the view is taken out before window goes.
    view_->setParent(nullptr);
}

} // namespace
