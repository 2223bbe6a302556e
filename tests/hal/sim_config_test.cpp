// The simulated devices' configuration: the parser's answers, and a file
// that is edited, broken and mended while the layer runs.

#include "hal_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

using namespace kp::hal;
using namespace kp::hal::test;

namespace {

// Splices body straight after the sample rate, so it must be empty or start with a comma. The
// device is otherwise complete, which leaves the spliced text as the one fault a case can be
// refused for.
std::string device(const std::string& body) {
    return R"({"devices":[{"uid":"u","name":"n","sampleRate":48000)" + body + "}]}";
}

void writeFile(const std::string& path, const std::string& text) {
    // Written aside and renamed, as an editor saves, so that the watcher never
    // reads half a file.
    const std::string tmp = path + ".tmp";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the rename. A named stream would still be open then, and its buffered text might
    // be missing from the renamed file.
    std::ofstream(tmp) << text;
    std::rename(tmp.c_str(), path.c_str());
}

} // namespace

TEST(SimConfig, ParserAcceptsTheDocumentedShape) {
    std::string error;
    auto got = parseSimulatedDeviceConfig(R"({"devices":[
        {"uid":"mic","name":"Mic \u00e9\ud83c\udfb5","manufacturer":"Acme","sampleRate":44100,
         "bufferFrames":256,"ppm":-2.5,"bitDepth":24,"clockDevice":"clk",
         "input":{"channels":[2,1],"latency":10,"safetyOffset":4,"signal":"tone","frequency":100,"level":0.5}},
        {"uid":"out","name":"Out","sampleRate":96000,"output":{"channels":6,"file":"o.wav"}}]})",
                                          "/base", &error);
    ASSERT_TRUE(got) << error;
    ASSERT_EQ(got->size(), 2u);
    const SimDeviceConfig& mic = (*got)[0];
    // U+00E9 becomes the bytes c3 a9. The pair d83c dfb5 joins into the single code point U+1F3B5,
    // which takes four bytes in UTF-8.
    EXPECT_EQ(mic.description.name, "Mic \xc3\xa9\xf0\x9f\x8e\xb5");
    EXPECT_EQ(mic.description.bufferFrames, 256u);
    // The array [2,1] gives one stream per entry, and the channel count is their sum, 2 + 1 = 3.
    EXPECT_EQ(mic.description.channels(kAudioObjectPropertyScopeInput), 3u);
    EXPECT_EQ(mic.description.streams.size(), 2u);
    EXPECT_EQ(mic.description.streams[0].physicalFormat.mBitsPerChannel, 24u);
    EXPECT_FALSE(mic.description.streams[0].physicalFormat.mFormatFlags & kAudioFormatFlagIsFloat);
    EXPECT_EQ(mic.description.inputLatency, 10u);
    EXPECT_EQ(mic.description.clockDeviceUID, "clk");
    EXPECT_EQ(mic.ppm, -2.5);
    EXPECT_EQ(mic.input.signal, SimInput::Signal::tone);
    EXPECT_EQ(mic.input.level, 0.5);
    const SimDeviceConfig& out = (*got)[1];
    // A relative file name is resolved against the base directory passed as the second argument.
    EXPECT_EQ(out.outputPath, "/base/o.wav");
    // The "out" device leaves out bufferFrames and bitDepth, so this and the next check pin the
    // defaults: 512 frames and a float format.
    EXPECT_EQ(out.description.bufferFrames, 512u);
    EXPECT_TRUE(out.description.streams[0].physicalFormat.mFormatFlags & kAudioFormatFlagIsFloat);
}

// Each case pairs a document with a fragment of the expected reason, so wording around the
// fragment may change freely. Some cases, such as the lone surrogate, also lack required keys, so
// the text error has to be reported ahead of the missing keys.
TEST(SimConfig, ParserRefusesBadDocumentsWithAReason) {
    struct Case {
        std::string text;
        std::string reasonPart;
    } cases[] = {
        {"", "unexpected end"},
        {"{\"devices\":[],}", "expected a key"},
        {"{\"devices\":[]} x", "after the end"},
        {"{\"devices\":\"no\"}", "must be an array"},
        {"{\"device\":[]}", "unknown key"},
        {"[1,2]", "top level must be an object"},
        {"{\"devices\":[{\"name\":\"n\",\"sampleRate\":48000}]}", "\"uid\" is missing"},
        {device(",\"bufferFrames\":9000"), "bufferFrames"},
        {device(",\"bufferFrames\":100.5"), "whole number"},
        {device(",\"bitDepth\":20"), "16, 24 or 32"},
        {device(",\"bitDepth\":16,\"float\":true"), "\"float\""},
        {device(",\"colour\":1"), "unknown key \"colour\""},
        {device(",\"input\":{\"channels\":0}"), "channel counts"},
        {device(",\"input\":{\"channels\":2,\"signal\":\"noise\"}"), "\"signal\""},
        {device(",\"input\":{\"channels\":2,\"signal\":\"file\"}"), "needs a \"file\""},
        {device(",\"output\":{\"channels\":2,\"signal\":\"tone\"}"), "unknown key"},
        {R"({"devices":[{"uid":"u","name":"n","sampleRate":48000},{"uid":"u","name":"m","sampleRate":48000}]})",
         "used twice"},
        {"{\"devices\":[{\"uid\":\"\\ud800\"}]}", "surrogate"},
        {"{\"devices\":[{\"uid\":\"a\tb\"}]}", "control character"},
        {std::string(100, '[') + std::string(100, ']'), "too deep"},
        {"{\"devices\":[1e999]}", "out of range"},
    };
    for (const auto& c : cases) {
        std::string error;
        // EXPECT rather than ASSERT lets the remaining cases run after one fails, and the streamed
        // text shows which one it was.
        EXPECT_FALSE(parseSimulatedDeviceConfig(c.text, "", &error)) << c.text;
        EXPECT_NE(error.find(c.reasonPart), std::string::npos) << c.text << " gave: " << error;
    }
}

// Gives each test a configuration file path and a captured log. The test writes the file first,
// then calls install, which builds a backend reading from that path.
class SimConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time from sharing a file.
        path_ = ::testing::TempDir() + "/kp_hal_sim_" + std::to_string(::getpid()) + ".json";
        setLogHandler([this](const std::string& line) {
            std::lock_guard lock(logMutex_);
            log_.push_back(line);
        });
    }
    void TearDown() override {
        // The backend is replaced first, while the log handler and the file still exist. The
        // handler captures this fixture, so it must be cleared before the fixture is destroyed.
        setBackends({});
        setLogHandler(nullptr);
        std::remove(path_.c_str());
    }
    // The returned pointer is only borrowed: ownership passes to setBackends, and the pointer must
    // not be used after the next call to it.
    SimulatedBackend* install(bool watch) {
        SimulatedBackend::Options o;
        o.manual = true;
        o.configPath = path_;
        o.watchFile = watch;
        o.watchIntervalMs = 10;
        auto backend = std::make_unique<SimulatedBackend>(o);
        SimulatedBackend* raw = backend.get();
        std::vector<std::unique_ptr<Backend>> list;
        list.push_back(std::move(backend));
        setBackends(std::move(list));
        return raw;
    }
    size_t logLines() {
        std::lock_guard lock(logMutex_);
        return log_.size();
    }
    std::string lastLog() {
        std::lock_guard lock(logMutex_);
        return log_.empty() ? "" : log_.back();
    }

    std::string path_;
    // Guards log_, since the handler may run on a different thread from the test that reads it.
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

TEST_F(SimConfigFile, EditsChangeTheSetAndBrokenFilesLeaveItAlone) {
    writeFile(path_,
              R"({"devices":[{"uid":"a","name":"A","sampleRate":48000,"output":{"channels":2}},
                                    {"uid":"b","name":"B","sampleRate":48000,"input":{"channels":1}}]})");
    // With the watcher off, the set changes only through reloadConfig, so the listener calls and
    // log lines below can be counted exactly.
    SimulatedBackend* sim = install(false);
    const AudioObjectID a = sim->deviceID("a");
    ASSERT_NE(a, 0u);
    ASSERT_NE(sim->deviceID("b"), 0u);
    ManualQueue queue;
    // The block does nothing because the number of work items drained from the queue is what gets
    // checked.
    AudioObjectPropertyListenerBlock block = [](UInt32, const AudioObjectPropertyAddress*) {};
    const auto devices = address(kAudioHardwarePropertyDevices);
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, &queue, block);

    // Remove b, change a's rate, add c: one listener call.
    writeFile(path_,
              R"({"devices":[{"uid":"a","name":"A","sampleRate":44100,"output":{"channels":2}},
                                    {"uid":"c","name":"C","sampleRate":48000,"input":{"channels":4}}]})");
    EXPECT_TRUE(sim->reloadConfig());
    EXPECT_EQ(queue.drain(), 1u);
    EXPECT_EQ(sim->deviceID("a"), a) << "a changed device keeps its id";
    EXPECT_EQ(sim->deviceID("b"), 0u);
    EXPECT_NE(sim->deviceID("c"), 0u);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    const auto ra = address(kAudioDevicePropertyNominalSampleRate);
    AudioObjectGetPropertyData(a, &ra, 0, nullptr, &size, &rate);
    EXPECT_EQ(rate, 44100.0);

    // Unchanged content: no call.
    EXPECT_TRUE(sim->reloadConfig());
    EXPECT_EQ(queue.drain(), 0u);

    // Taken just before the bad edit, so the check below proves that one failed reload logs
    // exactly one line.
    const size_t before = logLines();
    writeFile(path_, R"({"devices":[{"uid":"a","name":"A"}]})");
    EXPECT_FALSE(sim->reloadConfig());
    EXPECT_EQ(logLines(), before + 1);
    EXPECT_NE(lastLog().find("not applied"), std::string::npos) << lastLog();
    EXPECT_NE(lastLog().find("sampleRate"), std::string::npos) << lastLog();
    writeFile(path_, R"({"devices":[{"uid":"a",)");
    EXPECT_FALSE(sim->reloadConfig());
    EXPECT_NE(lastLog().find("line 1"), std::string::npos) << lastLog();
    // A missing file must count as a failure, not as an empty device list, which would remove a
    // and c.
    std::remove(path_.c_str());
    EXPECT_FALSE(sim->reloadConfig());
    EXPECT_NE(lastLog().find("cannot read"), std::string::npos) << lastLog();
    // A path that opens but cannot be read is not taken for an empty document.
    ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
    EXPECT_FALSE(sim->reloadConfig());
    EXPECT_NE(lastLog().find("cannot read"), std::string::npos) << lastLog();
    ::rmdir(path_.c_str());
    // Nothing has been drained since the unchanged reload, so zero here covers all four failed
    // reloads together.
    EXPECT_EQ(queue.drain(), 0u);
    EXPECT_NE(sim->deviceID("a"), 0u);
    EXPECT_NE(sim->deviceID("c"), 0u);
    // The queue is a local registered by address, so the listener must go before the queue does.
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, &queue, block);
}

TEST_F(SimConfigFile, TheWatcherPicksUpAnEdit) {
    // Starting from an empty list means that "w" can only appear through the later edit.
    writeFile(path_, R"({"devices":[]})");
    SimulatedBackend* sim = install(true);
    ManualQueue queue;
    AudioObjectPropertyListenerBlock block = [](UInt32, const AudioObjectPropertyAddress*) {};
    const auto devices = address(kAudioHardwarePropertyDevices);
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &devices, &queue, block);
    // Written after the listener is registered, so that the change cannot slip by before anyone is
    // listening.
    writeFile(path_,
              R"({"devices":[{"uid":"w","name":"W","sampleRate":48000,"output":{"channels":2}}]})");
    // Waits for the watcher without relying on when it runs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sim->deviceID("w") == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_NE(sim->deviceID("w"), 0u);
    // The device may become visible before its notification is queued, hence a second wait. Both
    // loops share one deadline, so together they stop after about 20 seconds.
    while (queue.pending() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(queue.drain(), 1u);
    AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &devices, &queue, block);
}
