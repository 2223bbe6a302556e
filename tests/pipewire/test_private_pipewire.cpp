// The fixture itself: what the PipeWire tests build on has to start, make and
// remove stand-in hardware, survive a daemon crash and leave nothing behind.

#include "PrivatePipeWire.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

// Any failure of stat counts as absent, not only a missing path.
bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

class PrivatePipeWireTest : public ::testing::Test {
  protected:
    // A skip raised in SetUp keeps the test body from running, so the tests can use pw_ without
    // checking it for null.
    void SetUp() override {
        std::string whyNot;
        pw_ = PrivatePipeWire::start(&whyNot);
        if (!pw_)
            GTEST_SKIP() << whyNot;
    }
    std::unique_ptr<PrivatePipeWire> pw_;
};

TEST_F(PrivatePipeWireTest, RunsInItsOwnFoldersAndBus) {
    EXPECT_TRUE(exists(pw_->runtimeDir() + "/pipewire-0"));
    // rfind with position 0 can match only at the start, so a result of 0 means that the runtime
    // folder's path begins with the fixture's own folder.
    EXPECT_EQ(pw_->runtimeDir().rfind(pw_->dir(), 0), 0u);
    bool privateBus = false;
    for (const std::string& entry : pw_->env())
        privateBus = privateBus || (entry.rfind("DBUS_SESSION_BUS_ADDRESS=unix:", 0) == 0);
    EXPECT_TRUE(privateBus);
}

TEST_F(PrivatePipeWireTest, MakesAndRemovesStandInNodes) {
    const uint32_t sink = pw_->createNullNode("kp-test-speakers", "Test Speakers", "Audio/Sink");
    const uint32_t source =
        pw_->createNullNode("kp-test-mic", "Test Microphone", "Audio/Source/Virtual", {"MONO"});
    // Zero stands for no node, both from createNullNode here and from nodeID after the removal
    // below.
    ASSERT_NE(sink, 0u);
    ASSERT_NE(source, 0u);
    EXPECT_NE(sink, source);
    std::string dump;
    ASSERT_TRUE(pw_->run({"pw-cli", "info", std::to_string(sink)}, &dump));
    EXPECT_NE(dump.find("Test Speakers"), std::string::npos);
    EXPECT_TRUE(pw_->destroyNode("kp-test-speakers"));
    EXPECT_EQ(pw_->nodeID("kp-test-speakers"), 0u);
    // Removing the speakers must leave the microphone in place under the same id.
    EXPECT_EQ(pw_->nodeID("kp-test-mic"), source);
    EXPECT_FALSE(pw_->destroyNode("kp-test-never-made"));
}

TEST_F(PrivatePipeWireTest, DaemonCanBeKilledAndStartedAgain) {
    pw_->killDaemon();
    // Shows that the daemon really is gone, as otherwise the restart below would prove nothing.
    EXPECT_FALSE(pw_->answers());
    ASSERT_TRUE(pw_->restartDaemon());
    EXPECT_NE(pw_->createNullNode("kp-test-after-crash", "After Crash", "Audio/Sink"), 0u);
}

// Uses no fixture class, because the test has to destroy the instance itself and look at the disk
// afterwards. The path is copied first, since pw is null after the reset.
TEST(PrivatePipeWireTeardown, LeavesNoFolderBehind) {
    std::string whyNot;
    auto pw = PrivatePipeWire::start(&whyNot);
    if (!pw)
        GTEST_SKIP() << whyNot;
    const std::string dir = pw->dir();
    pw.reset();
    EXPECT_FALSE(exists(dir));
}

} // namespace
