// Routes as tuples, pending routes, custom names, the filter, undo and redo.
#include "controller_test_support.h"

namespace {

// Sink name and channel come first, then source name and channel. Tests append the optional
// elements in a fixed order: mute at index 4, gain at index 5 and the summing flag at index 6.
QVariantList tuple(const char* sink, int sinkCh, const char* source, int srcCh) {
    return {QString::fromUtf8(sink), sinkCh, QString::fromUtf8(source), srcCh};
}

// The controller is already running when a test body begins. "Interface" is both a sink and a
// source, so a tuple can route it to itself.
class PersistenceTest : public ControllerTest {
  protected:
    void SetUp() override {
        ControllerTest::SetUp();
        // The two counts are inputs, then outputs: "Speakers" is a sink with two channels, "Mic" a
        // source with two.
        install({simDevice("out-1", "Speakers", 0, 2), simDevice("mic-1", "Mic", 2, 0),
                 simDevice("io", "Interface", 2, 2)});
        makeController();
        ASSERT_TRUE(ctl_->start());
    }
};

TEST_F(PersistenceTest, ImportReadsTuplesOfFourOrMore) {
    QVariantList muted = tuple("Speakers", 1, "Mic", 0);
    // Any nonzero number in the mute position counts as muted, here 5, and 0.5 lands in the gain
    // position.
    muted << 5 << 0.5;
    QVariantList extra = tuple("Interface", 0, "Interface", 1);
    extra << 0 << 0.25 << "ignored";
    ctl_->importRoutes({QVariant(tuple("Speakers", 0, "Mic", 1)), QVariant(muted), QVariant(extra),
                        QVariant(QVariantList{"Speakers", 0, "Mic"}),
                        QVariant(tuple("Speakers", 9, "Mic", 0))});
    const int speakers = sinkDevice("Speakers");
    const auto* ch0 = ctl_->sinkChannelInputs(speakers, 0);
    ASSERT_EQ(ch0->size(), 1u);
    EXPECT_EQ((*ch0)[0].srcCh, 1);
    // A tuple of four elements takes the defaults for the rest: gain 1.0 and not muted.
    EXPECT_FLOAT_EQ((*ch0)[0].gain, 1.0f);
    EXPECT_FALSE((*ch0)[0].muted);
    const auto* ch1 = ctl_->sinkChannelInputs(speakers, 1);
    ASSERT_EQ(ch1->size(), 1u);
    EXPECT_TRUE((*ch1)[0].muted);
    EXPECT_FLOAT_EQ((*ch1)[0].gain, 0.5f);
    EXPECT_FALSE(ctl_->sinkChannelIsSumming(speakers, 1)); // a single input is exclusive
    EXPECT_EQ(ctl_->pendingRouteCount(), 0);               // the out-of-range channel is dropped
    // An import adds no undo step, so a user cannot undo back past loaded routes.
    EXPECT_FALSE(ctl_->canUndo());
    EXPECT_FALSE(ctl_->canRedo());
}

// The routes are edited after the first import, so the comparison also covers a gain and a mute
// that differ from the defaults.
TEST_F(PersistenceTest, ExportImportRoundTrip) {
    ctl_->importRoutes({QVariant(tuple("Speakers", 0, "Mic", 0)),
                        QVariant(tuple("Speakers", 0, "Interface", 1)),
                        QVariant(tuple("Interface", 1, "Mic", 1))});
    const int speakers = sinkDevice("Speakers");
    EXPECT_TRUE(ctl_->sinkChannelIsSumming(speakers, 0)); // two inputs
    // A single channel has its own endpoint only while its device is expanded, so this comes
    // before the lookups by channel number.
    ctl_->toggleSinkDeviceExpanded(speakers);
    const int mic = sourceDevice("Mic");
    ctl_->toggleSourceDeviceExpanded(mic);
    // setGain() and setMuted() take the sink before the source, while setRoute() takes the source
    // before the sink. Both are plain ints, so a swap would still compile.
    ctl_->setGain(0.25f, sinkEndpoint(speakers, 0), sourceEndpoint(mic, 0));
    ctl_->setMuted(true, sinkEndpoint(speakers, 0), sourceEndpoint(mic, 0));
    // The generator's routes are never exported.
    ctl_->setGeneratorEnabled(true);
    ctl_->toggleSourceDeviceExpanded(ctl_->generatorSourceDeviceIndex());
    ctl_->addSummingInput(sinkEndpoint(speakers, 1),
                          sourceEndpoint(ctl_->generatorSourceDeviceIndex(), 0));

    const QVariantList exported = ctl_->exportRoutes();
    // Four routes exist at this point: the three imported ones and the generator's on speaker
    // channel 1, which is left out.
    ASSERT_EQ(exported.size(), 3);
    for (const QVariant& t : exported) {
        // Export writes the full form even for routes that came in with four elements.
        EXPECT_EQ(t.toList().size(), 7);
    }
    const QVariantList first = exported[0].toList();
    // "Interface" was imported last but comes out first, so the export does not follow the order
    // of import.
    EXPECT_EQ(first[0].toString(), QStringLiteral("Interface"));

    // An import replaces the whole routing model, so an empty list clears it and the next import
    // starts from nothing.
    ctl_->importRoutes({});
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty());
    ctl_->importRoutes(exported);
    EXPECT_EQ(ctl_->exportRoutes(), exported);
    EXPECT_TRUE(ctl_->sinkChannelIsSumming(speakers, 0));
}

TEST_F(PersistenceTest, UnresolvedRoutesStayPendingAndAreLogged) {
    // The first tuple names an absent sink. The second names two present devices but has source
    // channel -1, which is kept for later, unlike sink channel 9 in the test above, which is
    // dropped.
    ctl_->importRoutes(
        {QVariant(tuple("Ghost", 0, "Mic", 0)), QVariant(tuple("Speakers", 0, "Mic", -1))});
    EXPECT_EQ(ctl_->pendingRouteCount(), 2);
    // The expected text is the Chinese log wording, so rewording or translating these messages
    // breaks the checks.
    EXPECT_TRUE(recentLog().contains(QStringLiteral("导入路由暂存：汇「Ghost」未找到，源「Mic」")));
    EXPECT_TRUE(
        recentLog().contains(QStringLiteral("汇「Speakers」，源「Mic」（汇 ch 0 / 源 ch -1）")));
    ctl_->recoverPendingRoutes(); // nothing can be placed yet
    EXPECT_EQ(ctl_->pendingRouteCount(), 2);
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty()); // pending routes are not exported
    // The pending list is replaced together with the routes, so entries from an earlier load
    // cannot surface after a new one.
    ctl_->importRoutes({});
    EXPECT_EQ(ctl_->pendingRouteCount(), 0);
}

// The number of inputs alone cannot tell a summing channel with one input from an exclusive one,
// so the mode has to be stored with the route.
TEST_F(PersistenceTest, ASummingChannelWithOneInputStaysSummingThroughStoreAndRestart) {
    const int speakers = sinkDevice("Speakers");
    const int mic = sourceDevice("Mic");
    ctl_->toggleSinkDeviceExpanded(speakers);
    ctl_->toggleSourceDeviceExpanded(mic);
    const int left = sinkEndpoint(speakers, 0), m0 = sourceEndpoint(mic, 0);
    ctl_->toggleSumming(left, m0); // summing with one input
    // The value differs from the default 1.0, so a gain lost on the way through export and import
    // would show.
    ctl_->setGain(0.25f, left, m0);
    ASSERT_TRUE(ctl_->sinkChannelIsSumming(speakers, 0));

    const QVariantList exported = ctl_->exportRoutes();
    ASSERT_EQ(exported.size(), 1);
    // value(6) gives an invalid QVariant for a shorter list, which converts to 0. A missing flag
    // therefore fails this check instead of reading out of bounds.
    EXPECT_EQ(exported[0].toList().value(6).toInt(), 1);
    ctl_->importRoutes({});
    ctl_->importRoutes(exported); // a reload or a preset load
    EXPECT_TRUE(ctl_->sinkChannelIsSumming(speakers, 0));
    EXPECT_FLOAT_EQ(ctl_->sinkChannelInputs(speakers, 0)->front().gain, 0.25f);

    ctl_->performRestart();
    ASSERT_TRUE(pumpUntil([&] { return !ctl_->isRestarting(); }));
    // The device index is looked up again, so the check does not depend on indices surviving the
    // restart.
    EXPECT_TRUE(ctl_->sinkChannelIsSumming(sinkDevice("Speakers"), 0));

    // Six elements, as older files hold them: one input is exclusive.
    QVariantList six = tuple("Speakers", 1, "Mic", 0);
    six << 0 << 0.25;
    ctl_->importRoutes({QVariant(six)});
    EXPECT_FALSE(ctl_->sinkChannelIsSumming(sinkDevice("Speakers"), 1));
}

TEST_F(PersistenceTest, ImportedGainsAreFiniteAndWithinRange) {
    // Non-finite values become 1.0, and "-inf" shows that this is decided before clamping, which
    // would give 0. 1e300 is finite as a double but too large for a float, and ends at 1.0. -0.5
    // is raised to 0, and 0.5 passes unchanged.
    const struct {
        QVariant stored;
        float expected;
    } cases[] = {{QStringLiteral("inf"), 1.0f},
                 {QStringLiteral("-inf"), 1.0f},
                 {1e300, 1.0f},
                 {-0.5, 0.0f},
                 {qQNaN(), 1.0f},
                 {0.5, 0.5f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored.toString().toStdString());
        QVariantList t = tuple("Speakers", 0, "Mic", 0);
        t << 0 << c.stored;
        ctl_->importRoutes({QVariant(t)});
        const auto* inputs = ctl_->sinkChannelInputs(sinkDevice("Speakers"), 0);
        ASSERT_EQ(inputs->size(), 1u);
        // Exact comparison works because 0, 0.5 and 1 have exact float values.
        EXPECT_EQ(inputs->front().gain, c.expected);
    }
}

TEST_F(PersistenceTest, DuplicateTuplesAreMergedSoEveryEditReachesThePair) {
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    // The generator must be on before the import, because an import that names it while it is off
    // leaves no route.
    enableGenerator();
    const int speakers = sinkDevice("Speakers");
    ctl_->toggleSinkDeviceExpanded(speakers);
    ctl_->toggleSourceDeviceExpanded(ctl_->generatorSourceDeviceIndex());
    const int left = sinkEndpoint(speakers, 0);
    const QString generator = ctl_->sourceRawName(ctl_->generatorSourceDeviceIndex());
    QVariantList t{QStringLiteral("Speakers"), 0, generator, 0, 0, 1.0};
    ctl_->importRoutes({QVariant(t), QVariant(t)});
    ASSERT_EQ(ctl_->sinkChannelInputs(speakers, 0)->size(), 1u);
    // This edit has to silence the pair completely. A second identical entry would stay unmuted
    // and play on at the generator's 0.5.
    ctl_->setMuted(true, left, sourceEndpoint(ctl_->generatorSourceDeviceIndex(), 0));
    const std::string master = ctl_->masterClockResolvedDeviceName().toStdString();
    // The simulated cycles below run on "io", so the test first makes sure that this device is the
    // master that drives the engine.
    ASSERT_EQ(master, "Interface");
    for (int i = 0; i < 4; ++i) {
        runOutputCycle(*backend_, "io", 2);
    }
    EXPECT_LT(ctl_->sinkChannelPeak(speakers, 0), 1e-6f); // no twin left audible
}

TEST_F(PersistenceTest, GeneratorRoutesStaySilentWhileTheGeneratorIsOff) {
    ctl_->setGeneratorType(3);
    ctl_->setGeneratorGain(0.5f);
    const int speakers = sinkDevice("Speakers");
    const QString generator = ctl_->sourceRawName(ctl_->generatorSourceDeviceIndex());
    // Checks both what is heard and what the model holds: a route that is present but silent would
    // still fail through generatorHasRoutes().
    auto silentAfterCycles = [&] {
        for (int i = 0; i < 4; ++i) {
            runOutputCycle(*backend_, "io", 2);
        }
        return ctl_->sinkPeak(speakers) < 1e-6f && !ctl_->generatorHasRoutes();
    };

    // Undo to a moment when the generator fed the speakers.
    const int gen = enableGenerator();
    ctl_->setRoute(gen, sinkEndpoint(speakers));
    // After this second edit, one undo leads to a moment that still holds the generator's route.
    ctl_->setRoute(sourceEndpoint(sourceDevice("Mic")), sinkEndpoint(sinkDevice("Interface")));
    // Proves that the setup really has a generator route, since otherwise the checks for silence
    // would pass without testing anything.
    ASSERT_FALSE(silentAfterCycles());
    ctl_->setGeneratorEnabled(false);
    ctl_->undo();
    EXPECT_TRUE(silentAfterCycles()) << "undo";

    // A file (the last run or a preset) that names the generator.
    ctl_->importRoutes({QVariant(QVariantList{QStringLiteral("Speakers"), 0, generator, 0})});
    EXPECT_TRUE(silentAfterCycles()) << "import";

    // A pending route that names it, placed when its sink arrives.
    ctl_->importRoutes({QVariant(QVariantList{QStringLiteral("Headset"), 0, generator, 0}),
                        QVariant(tuple("Headset", 1, "Mic", 0))});
    // Both tuples wait, even the one naming the switched-off generator, because the sink is still
    // absent.
    ASSERT_EQ(ctl_->pendingRouteCount(), 2);
    backend_->plug(simDevice("hs", "Headset", 0, 2));
    ASSERT_TRUE(pumpUntil([&] { return ctl_->pendingRouteCount() == 0; }));
    EXPECT_FALSE(ctl_->generatorHasRoutes()) << "recovery";
    // Of the two pending tuples, the Mic's was placed and the generator's was discarded, which is
    // how the pending count reached 0 with one route to export.
    EXPECT_EQ(ctl_->exportRoutes().size(), 1);
}

TEST_F(PersistenceTest, ChannelsBeyondTheIntRangeDoNotWrapOntoRealChannels) {
    // Numbers as a JSON reader hands them over: 2^32 would wrap to channel 0
    // and 1 - 2^32 to channel 1.
    const qlonglong wrapsToZero = 4294967296LL;
    const qlonglong wrapsToOne = -4294967295LL;
    // The first tuple has the huge value as its sink channel and the second has the negative one
    // as its source channel. Cut to 32 bits, they would become valid channels 0 and 1.
    ctl_->importRoutes({QVariant(QVariantList{"Speakers", wrapsToZero, "Mic", 0}),
                        QVariant(QVariantList{"Speakers", 0, "Mic", wrapsToOne})});
    const int speakers = sinkDevice("Speakers");
    EXPECT_TRUE(ctl_->sinkChannelInputs(speakers, 0)->empty());
    EXPECT_TRUE(ctl_->sinkChannelInputs(speakers, 1)->empty());
    // The sink channel above the range is dropped like channel 9 earlier, so one entry is left.
    EXPECT_EQ(ctl_->pendingRouteCount(), 1); // the negative source channel
    // The retry must keep the full value too, or the route would be placed on Mic channel 1 here.
    ctl_->recoverPendingRoutes();
    EXPECT_EQ(ctl_->pendingRouteCount(), 1);
    EXPECT_TRUE(ctl_->exportRoutes().isEmpty());
}

TEST_F(PersistenceTest, UndoRedoAndTheFiftyStepLimit) {
    const int speakers = sinkDevice("Speakers");
    const int mic = sourceDevice("Mic");
    const int spk = sinkEndpoint(speakers);
    const int micE = sourceEndpoint(mic);
    ctl_->setRoute(micE, spk);
    ctl_->setSinkDeviceName(speakers, QStringLiteral("Front"));
    // A source of -1 clears the sink. With the route and the rename before it, that makes three
    // undo steps.
    ctl_->setRoute(-1, spk);
    ASSERT_EQ(ctl_->undoDepth(), 3);
    ctl_->undo();
    EXPECT_TRUE(ctl_->isConnected(micE, spk));
    EXPECT_EQ(ctl_->sinkNames()[speakers], QStringLiteral("Front"));
    ctl_->undo(); // the rename comes back together with the routes of that moment
    EXPECT_EQ(ctl_->sinkNames()[speakers], QStringLiteral("Speakers"));
    EXPECT_TRUE(ctl_->canRedo());
    ctl_->redo();
    EXPECT_EQ(ctl_->sinkNames()[speakers], QStringLiteral("Front"));
    // The redo brought back a state in which the mic is routed, so clearing it is a real change.
    ctl_->setRoute(-1, spk); // a new edit empties the redo stack
    EXPECT_FALSE(ctl_->canRedo());

    // The depth is already 3 here: three steps, two undone, one redone and one new edit. Odd
    // passes route the mic and even ones clear it, so the loop pushes the history past its cap.
    for (int i = 0; i < 51; ++i) {
        ctl_->setRoute(i % 2 ? micE : -1, spk);
    }
    EXPECT_EQ(ctl_->undoDepth(), EngineController::kMaxUndo);
}

TEST_F(PersistenceTest, UndoClearsStaleSoloMarks) {
    const int speakers = sinkDevice("Speakers");
    ctl_->toggleSinkDeviceExpanded(speakers);
    const int mic = sourceDevice("Mic");
    ctl_->toggleSourceDeviceExpanded(mic);
    const int left = sinkEndpoint(speakers, 0), right = sinkEndpoint(speakers, 1);
    const int m0 = sourceEndpoint(mic, 0), m1 = sourceEndpoint(mic, 1);
    ctl_->setSoloMutesOthers(true);
    ctl_->toggleSumming(left, m0);
    ctl_->toggleSumming(left, m1);
    ctl_->toggleSumming(right, m0);
    ctl_->toggleSumming(right, m1);
    ctl_->toggleSolo(left, m0); // marks m1 on the left
    // The snapshot taken for this edit still carries the solo mark on the left channel, which is
    // what makes the later undo interesting.
    ctl_->setGain(0.5f, right, m0);
    ctl_->toggleSolo(right, m0); // moves the solo: marks m1 on the right
    ctl_->undo();                // snapshot from before the gain change
    // The solo itself is not undone and stays on the right. The marks must follow that active solo
    // rather than the restored snapshot, or m1 on the left would stay silenced with no solo there.
    EXPECT_FALSE(ctl_->isSinkEndpointInputSoloMuted(left, m1));
    EXPECT_TRUE(ctl_->isSinkEndpointInputSoloMuted(right, m1));
}

TEST_F(PersistenceTest, NamesAndFilter) {
    QVariantMap names;
    names.insert(QStringLiteral("Mic"), QStringLiteral("Vocal"));
    names.insert(QStringLiteral("Interface"), QString());
    names.insert(QStringLiteral("Speakers"), 5);
    // An empty name and a value that is not a string are both skipped, so one entry of three
    // remains.
    ctl_->importDeviceNames(names);
    QVariantMap expected;
    expected.insert(QStringLiteral("Mic"), QStringLiteral("Vocal"));
    EXPECT_EQ(ctl_->exportDeviceNames(), expected);
    EXPECT_EQ(ctl_->sourceNames()[sourceDevice("Mic")], QStringLiteral("Vocal"));

    // With the generator off its name is among the disabled sources.
    const QString generator = ctl_->sourceRawName(ctl_->generatorSourceDeviceIndex());
    EXPECT_TRUE(ctl_->disabledSourceDeviceNames().contains(generator));
    // The 7 is ignored as it is not a string.
    ctl_->setDisabledSourceDeviceNames({QStringLiteral("Interface"), 7});
    EXPECT_FALSE(ctl_->isSourceDeviceEnabled(sourceDevice("Interface")));
    // The new list does not mention the generator, yet it stays disabled: setting the filter does
    // not switch it on.
    EXPECT_FALSE(ctl_->isSourceDeviceEnabled(ctl_->generatorSourceDeviceIndex()));
    EXPECT_TRUE(ctl_->isSourceDeviceEnabled(sourceDevice("Mic")));
}

} // namespace
