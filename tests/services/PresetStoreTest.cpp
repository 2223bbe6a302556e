// The preset and last-run file store, over a temporary home: file round
// trips, tolerant reads, route sanitising, preset names, rename and copy
// that never overwrite, and the move of the presets folder (also onto
// another file system).

#include "PresetStore.h"

#include "FullDisk.h"
#include "TemporaryHome.h"

#include <FileManager.h>
#include <NotificationCenter.h>
#include <SystemLog.h>
#include <UserDefaults.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>

namespace {

// Drives PresetStore over a temporary home and judges it by return values, bytes on disk, the
// PresetsDirectory default, posts and captured system log lines. The cases run from folders and
// round trips through malformed input and preset names to moving the presets folder and saves that
// run out of room. Byte snapshots taken before an operation are compared afterwards, to show that
// a refused or failed one changed nothing. Cases that need a second or a full file system mount a
// tmpfs and skip when none is to be had. Here a file that cannot be opened reads as empty.
QByteArray readBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file is closed when the helper returns, so the bytes are in place for the store call that
// follows. A failed assertion leaves only this helper, not the calling test.
void writeBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(bytes);
}

// Builds one tuple in the order the store expects: sink, sink channel, source, source channel,
// muted, gain. The numbers are doubles, so a test can also pass NaN or infinity.
QJsonArray route(const QString& sink, double sinkChannel, const QString& source,
                 double sourceChannel, double muted, double gain) {
    return QJsonArray{sink, sinkChannel, source, sourceChannel, muted, gain};
}

// Text that does not parse gives an empty array and no error, so a caller has to check the size
// where that matters.
QJsonArray parse(const char* json) {
    return QJsonDocument::fromJson(QByteArray(json)).array();
}

class PresetsChangedObserver {
  public:
    PresetsChangedObserver() {
        // The callback holds this object's address, so the destructor has to take it out again.
        // Posts made before construction are not counted.
        token_ = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(ZorvanePresetsChangedNotification), nullptr,
            [this](const Notification&) { ++posts; });
    }
    ~PresetsChangedObserver() { NotificationCenter::defaultCenter().removeObserver(token_); }
    int posts = 0;

  private:
    NotificationCenter::Token token_ = 0;
};

class PresetStoreTest : public testing::Test {
  protected:
    void SetUp() override {
        SystemLog::setSinkForTesting([this](const QString& line) { systemLog.append(line); });
    }
    // The sink captures the fixture. It has to be cleared here, or a later log line would be
    // appended to a destroyed list.
    void TearDown() override { SystemLog::setSinkForTesting({}); }

    // Saves a small preset under `name` and returns its path.
    QString savePreset(const QString& name, double gain = 0.5) {
        const QString path = PresetStore::presetPathForName(name);
        // The preset's name is also the source name of its only route, so a loaded file tells
        // which preset it was. Different gains make two presets differ in their bytes. The check
        // is EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_TRUE(PresetStore::savePresetWithRoutes(QJsonArray{route("Out", 0, name, 1, 0, gain)},
                                                      std::nullopt, std::nullopt, path));
        return path;
    }

    TemporaryHome home_;
    QStringList systemLog;
};

} // namespace

TEST_F(PresetStoreTest, FoldersFollowTheEnvironmentAndAreCreated) {
    const QString support = home_.path("home/.local/share/Zorvane Kelpaminter");
    EXPECT_EQ(PresetStore::supportDirectory(), support);
    EXPECT_TRUE(FileManager::isDirectory(support));
    EXPECT_EQ(PresetStore::lastRoutesPath(), support + "/last.json");
    EXPECT_EQ(PresetStore::settingsPath(), support + "/settings.json");
    EXPECT_EQ(PresetStore::deviceNamesPath(), support + "/names.json");
    EXPECT_EQ(PresetStore::defaultPresetsDirectory(), support + "/presets");
    EXPECT_EQ(PresetStore::presetsDirectory(), support + "/presets");
    EXPECT_TRUE(FileManager::isDirectory(support + "/presets"));

    const QString moved = home_.path("elsewhere/presets");
    UserDefaults().setString(moved, "PresetsDirectory");
    // The stored folder is looked up on every call, so a changed default takes effect at once, and
    // the folder is created on the way.
    EXPECT_EQ(PresetStore::presetsDirectory(), moved);
    EXPECT_TRUE(FileManager::isDirectory(moved));
    // An empty string under the key counts as no choice and leads back to the default folder.
    UserDefaults().setString(QString(), "PresetsDirectory");
    EXPECT_EQ(PresetStore::presetsDirectory(), support + "/presets");
}

TEST_F(PresetStoreTest, EveryFileRoundTrips) {
    const QJsonArray routes{route("扬声器", 0, "Mic [AB12CD34]", 1, 0, 0.25),
                            route("Out", 1, "In", 0, 1, 1.0)};
    ASSERT_TRUE(PresetStore::saveRoutes(routes, PresetStore::lastRoutesPath()));
    EXPECT_EQ(PresetStore::loadRoutesFromFile(PresetStore::lastRoutesPath()), routes);
    // Pretty-printed.
    EXPECT_TRUE(readBytes(PresetStore::lastRoutesPath()).contains("\n    "));

    const DeviceFilter filter{{"disabledSources", QJsonArray{"Mic", "麦克风"}},
                              {"disabledSinks", QJsonArray{}}};
    PresetStore::saveFilter(filter);
    // The savers of the filter and the device names return nothing, so reading back is the only
    // evidence that they wrote.
    EXPECT_EQ(PresetStore::loadFilter(), filter);

    const QJsonObject names{{"USB Audio", "混音台"}, {"Out", "Monitors"}};
    PresetStore::saveDeviceNames(names);
    EXPECT_EQ(PresetStore::loadDeviceNames(), names);

    const QString full = PresetStore::presetPathForName("full");
    ASSERT_TRUE(PresetStore::savePresetWithRoutes(
        routes, filter, QStringList{"com.example.player", "org.example.browser"}, full));
    const std::optional<PresetFile> loaded = PresetStore::loadPresetFromFile(full);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value("routes").toArray(), routes);
    EXPECT_EQ(loaded->value("filter").toObject(), filter);
    // The list goes in as a QStringList and comes back as a JSON array of strings.
    EXPECT_EQ(loaded->value("appCapture").toArray(),
              (QJsonArray{"com.example.player", "org.example.browser"}));

    const QString bare = PresetStore::presetPathForName("bare");
    ASSERT_TRUE(PresetStore::savePresetWithRoutes({}, std::nullopt, std::nullopt, bare));
    const std::optional<PresetFile> minimal = PresetStore::loadPresetFromFile(bare);
    ASSERT_TRUE(minimal);
    // Comparing the whole object shows that an absent filter or capture list leaves its key out
    // altogether, not present with a null value. Empty routes are still written as an empty array.
    EXPECT_EQ(*minimal, (PresetFile{{"routes", QJsonArray{}}}));
}

TEST_F(PresetStoreTest, BadFilesReadAsNoData) {
    const QString path = home_.path("bad.json");
    // The texts are empty, blank, cut short, not UTF-8, or almost JSON. Every loader must answer
    // with no value, which callers can tell apart from a file that holds an empty list.
    const char* notJson[] = {"",        "   ",        "[",   "[[\"Out\", 0, \"In\", 1]",
                             "{\"a\":", "\xff\xfe[]", "nul", "[1,]"};
    for (const char* content : notJson) {
        writeBytes(path, content);
        EXPECT_FALSE(PresetStore::loadRoutesFromFile(path)) << content;
        EXPECT_FALSE(PresetStore::loadPresetFromFile(path)) << content;
        writeBytes(PresetStore::settingsPath(), content);
        EXPECT_FALSE(PresetStore::loadFilter()) << content;
        writeBytes(PresetStore::deviceNamesPath(), content);
        EXPECT_FALSE(PresetStore::loadDeviceNames()) << content;
    }
    // Valid JSON of the wrong shape.
    writeBytes(path, "{\"routes\": []}");
    // An object with a routes key is the form of a preset file. The loader for plain route lists
    // wants a bare array and does not look inside.
    EXPECT_FALSE(PresetStore::loadRoutesFromFile(path));
    for (const char* scalar : {"42", "\"text\"", "null", "true"}) {
        writeBytes(path, scalar);
        EXPECT_FALSE(PresetStore::loadPresetFromFile(path)) << scalar;
        EXPECT_FALSE(PresetStore::loadRoutesFromFile(path)) << scalar;
    }
    // Filter and names must be objects at the top level. An array is refused even when it holds an
    // object.
    for (const char* notObject : {"[]", "[{}]", "7"}) {
        writeBytes(PresetStore::settingsPath(), notObject);
        EXPECT_FALSE(PresetStore::loadFilter()) << notObject;
        writeBytes(PresetStore::deviceNamesPath(), notObject);
        EXPECT_FALSE(PresetStore::loadDeviceNames()) << notObject;
    }
    // Missing files.
    QFile::remove(PresetStore::settingsPath());
    QFile::remove(PresetStore::deviceNamesPath());
    // The loops above left unreadable files at both paths. Only after their removal do these calls
    // meet a file that is not there.
    EXPECT_FALSE(PresetStore::loadFilter());
    EXPECT_FALSE(PresetStore::loadDeviceNames());
    EXPECT_FALSE(PresetStore::loadRoutesFromFile(home_.path("missing.json")));
    EXPECT_FALSE(PresetStore::loadPresetFromFile(home_.path("missing.json")));
}

TEST_F(PresetStoreTest, SanitisingKeepsWellTypedTuplesOfFourOrMore) {
    struct Case {
        const char* tuple;
        bool kept;
    };
    // The first four fields are required as text, number, text, number. Muted and gain may be left
    // out, but must be numbers when present, so true and null drop the tuple. From the seventh
    // element on anything is accepted and kept.
    const Case cases[] = {
        {R"(["Out", 0, "In", 1])", true},
        {R"(["Out", 0, "In", 1, 1])", true},
        {R"(["Out", 0, "In", 1, 0, 0.5])", true},
        {R"(["Out", 0, "In", 1, 0, 0.5, "anything"])", true},
        {R"(["Out", 0, "In", 1, 0, 0.5, {"x": 1}, null])", true},
        {R"(["Out", 0, "In"])", false},
        {R"(["Out", "0", "In", 1])", false},
        {R"(["Out", 0, "In", "1"])", false},
        {R"([0, 0, "In", 1])", false},
        {R"(["Out", 0, 7, 1])", false},
        {R"(["Out", 0, "In", 1, "muted"])", false},
        {R"(["Out", 0, "In", 1, 0, true])", false},
        {R"(["Out", 0, "In", 1, null, 1])", false},
        {R"({"sink": "Out"})", false},
        {R"("Out")", false},
        {R"([])", false},
    };
    for (const Case& c : cases) {
        // Each tuple is wrapped in an outer array to make a list of one. The size check catches a
        // typing slip in a row: text that does not parse would give an empty list, and a row
        // expected to be dropped would then pass for the wrong reason.
        const QJsonArray input = parse((std::string("[") + c.tuple + "]").c_str());
        ASSERT_EQ(input.size(), 1) << c.tuple;
        const QJsonArray kept = PresetStore::sanitizeRoutes(input);
        // A kept tuple must come back unchanged: a route of four elements is not filled up with a
        // default for muted or gain.
        EXPECT_EQ(kept, c.kept ? input : QJsonArray{}) << c.tuple;
    }
    // A value that is no array gives an empty list and not a failure.
    EXPECT_EQ(PresetStore::sanitizeRoutes(QJsonValue("routes")), QJsonArray{});
    EXPECT_EQ(PresetStore::sanitizeRoutes(QJsonObject{}), QJsonArray{});

    // Order is kept, bad elements are dropped, and files go through it.
    const QString path = home_.path("mixed.json");
    writeBytes(path,
               R"([["A", 0, "B", 1], ["bad"], ["C", 1, "D", 0, 1], 5, ["E", 2, "F", 3, 0, 2, 9]])");
    // Five elements go in and three come out: the one-element tuple and the number 5 are gone, and
    // the seven-element tuple keeps its trailing 9.
    EXPECT_EQ(PresetStore::loadRoutesFromFile(path),
              parse(R"([["A", 0, "B", 1], ["C", 1, "D", 0, 1], ["E", 2, "F", 3, 0, 2, 9]])"));
}

TEST_F(PresetStoreTest, PresetFileShapes) {
    const QString path = home_.path("preset.json");
    // The older form: a bare array of routes.
    writeBytes(path, R"([["Out", 0, "In", 1], ["Out", "x", "In", 1]])");
    // The bare array is put under "routes" and sanitised on the way, so the tuple with "x" as its
    // channel is gone.
    EXPECT_EQ(PresetStore::loadPresetFromFile(path),
              (PresetFile{{"routes", parse(R"([["Out", 0, "In", 1]])")}}));
    // Routes that are no array become an empty array; other keys pass through.
    writeBytes(path,
               R"({"routes": {"a": 1}, "filter": {"disabledSinks": ["X"]}, "extra": [1, 2]})");
    const std::optional<PresetFile> loaded = PresetStore::loadPresetFromFile(path);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->value("routes"), QJsonArray{});
    EXPECT_EQ(loaded->value("extra"), (QJsonArray{1, 2}));
    EXPECT_EQ(loaded->value("filter").toObject().value("disabledSinks"), QJsonArray{"X"});
    // No routes key: none is added.
    writeBytes(path, R"({"appCapture": ["com.example.a"]})");
    EXPECT_EQ(PresetStore::loadPresetFromFile(path),
              (PresetFile{{"appCapture", QJsonArray{"com.example.a"}}}));
}

TEST_F(PresetStoreTest, NonFiniteNumbersAreRefusedAndTheOldFileStays) {
    const QString last = PresetStore::lastRoutesPath();
    const QJsonArray good{route("Out", 0, "In", 1, 0, 0.5)};
    ASSERT_TRUE(PresetStore::saveRoutes(good, last));
    // This snapshot is what the file must still hold after all the refused saves below.
    const QByteArray before = readBytes(last);

    for (double bad :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        // The first route is valid on purpose. One number that JSON cannot express must refuse the
        // whole save, not just drop its own route.
        const QJsonArray routes{route("Out", 0, "In", 1, 0, 1.0), route("Out", 1, "In", 0, 0, bad)};
        EXPECT_FALSE(PresetStore::saveRoutes(routes, last));
        EXPECT_FALSE(PresetStore::savePresetWithRoutes(routes, std::nullopt, std::nullopt,
                                                       PresetStore::presetPathForName("p")));
        // These two report nothing, so their refusal shows only at the end, where neither file may
        // exist.
        PresetStore::saveFilter(DeviceFilter{{"weight", bad}});
        PresetStore::saveDeviceNames(QJsonObject{{"Out", QJsonArray{bad}}});
    }
    EXPECT_EQ(readBytes(last), before);
    EXPECT_FALSE(QFile::exists(PresetStore::presetPathForName("p")));
    EXPECT_FALSE(QFile::exists(PresetStore::settingsPath()));
    EXPECT_FALSE(QFile::exists(PresetStore::deviceNamesPath()));
}

TEST_F(PresetStoreTest, PresetNamesMapToFilesAndBack) {
    struct Case {
        const char* name;
        const char* fileName;
        const char* listed;
    };
    // Slash and colon become underscores, and everything else stays, including outer spaces and
    // percent signs that must not be taken for format directives. The name ".." plus ".json" gives
    // "...json", an ordinary file inside the folder and not its parent. Listing takes off the last
    // ".json" only, so "v1.2 live.mix" keeps its dots.
    const Case cases[] = {
        {"a/b:c", "a_b_c.json", "a_b_c"},
        {"v1.2 live.mix", "v1.2 live.mix.json", "v1.2 live.mix"},
        {"  spaced  out ", "  spaced  out .json", "  spaced  out "},
        {"演出预设 一", "演出预设 一.json", "演出预设 一"},
        {"100% %@ %n %s", "100% %@ %n %s.json", "100% %@ %n %s"},
        {"..", "...json", ".."},
    };
    QStringList expected;
    for (const Case& c : cases) {
        const QString path = PresetStore::presetPathForName(QString::fromUtf8(c.name));
        EXPECT_EQ(path, PresetStore::presetsDirectory() + "/" + QString::fromUtf8(c.fileName));
        savePreset(QString::fromUtf8(c.name));
        const std::optional<PresetFile> loaded = PresetStore::loadPresetFromFile(path);
        ASSERT_TRUE(loaded) << c.name;
        // Index 2 of the route is the source name, where the helper put the original text. For
        // "a/b:c" the file is called a_b_c, but its content still holds the name with slash and
        // colon.
        EXPECT_EQ(loaded->value("routes").toArray().at(0).toArray().at(2).toString(),
                  QString::fromUtf8(c.name));
        expected.append(QString::fromUtf8(c.listed));
    }
    QStringList listed = PresetStore::presetNames();
    // Equal sizes and membership together show the same set of names; their order is not looked at
    // here.
    EXPECT_EQ(listed.size(), expected.size());
    for (const QString& name : expected) {
        EXPECT_TRUE(listed.contains(name)) << name.toStdString();
    }
}

TEST_F(PresetStoreTest, ListingTakesOnlyJsonFilesInNaturalOrder) {
    const QString folder = PresetStore::presetsDirectory();
    for (const char* name : {"Preset 10", "preset 2", "alpha", "Beta", "preset 1"}) {
        savePreset(name);
    }
    // The suffix must be ".json" in small letters with a name in front of it, so all five files
    // stay out although their content is valid JSON.
    for (const char* other : {"upper.JSON", "notes.txt", "noextension", ".json", "x.json.bak"}) {
        writeBytes(folder + "/" + other, "[]");
    }
    // Case is ignored and digits are compared as numbers. A plain byte order would start with
    // "Beta" and "Preset 10" and put "alpha" third.
    EXPECT_EQ(PresetStore::presetNames(),
              (QStringList{"alpha", "Beta", "preset 1", "preset 2", "Preset 10"}));

    // A folder setting that points at a plain file gives an empty list.
    UserDefaults().setString(home_.path("not-a-folder"), "PresetsDirectory");
    writeBytes(home_.path("not-a-folder"), "x");
    EXPECT_EQ(PresetStore::presetNames(), QStringList{});
}

TEST_F(PresetStoreTest, RenameAndCopyNeverOverwrite) {
    const QString a = savePreset("A", 0.1);
    const QString b = savePreset("B", 0.2);
    const QByteArray aBytes = readBytes(a);
    const QByteArray bBytes = readBytes(b);

    EXPECT_FALSE(PresetStore::renamePresetNamed("A", "B"));
    EXPECT_FALSE(PresetStore::copyPresetNamed("A", "B"));
    // Renaming or copying a preset to its own name is refused like any other name that is taken,
    // so it counts as a failure and not as a success with nothing to do.
    EXPECT_FALSE(PresetStore::renamePresetNamed("A", "A"));
    EXPECT_FALSE(PresetStore::copyPresetNamed("A", "A"));
    EXPECT_EQ(readBytes(a), aBytes);
    EXPECT_EQ(readBytes(b), bBytes);

    // The three pairs are an empty source, an empty target and a source that does not exist.
    for (const auto& [from, to] :
         {std::pair{"", "C"}, std::pair{"A", ""}, std::pair{"none", "C"}}) {
        EXPECT_FALSE(PresetStore::renamePresetNamed(from, to)) << from << " -> " << to;
        EXPECT_FALSE(PresetStore::copyPresetNamed(from, to)) << from << " -> " << to;
    }

    ASSERT_TRUE(PresetStore::copyPresetNamed("A", "A 副本"));
    EXPECT_EQ(readBytes(PresetStore::presetPathForName("A 副本")), aBytes);
    EXPECT_EQ(readBytes(a), aBytes);
    // The new name goes through the same replacements as a saved one, so "B:2" ends up in
    // B_2.json.
    ASSERT_TRUE(PresetStore::renamePresetNamed("B", "B:2"));
    EXPECT_FALSE(QFile::exists(b));
    EXPECT_EQ(readBytes(PresetStore::presetPathForName("B_2")), bBytes);

    // No staging files are left behind.
    EXPECT_EQ(QDir(PresetStore::presetsDirectory()).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"A 副本.json", "A.json", "B_2.json"}));
}

TEST_F(PresetStoreTest, DeleteRemovesOnlyThePresetFile) {
    savePreset("gone");
    EXPECT_FALSE(PresetStore::deletePresetNamed(""));
    EXPECT_TRUE(PresetStore::deletePresetNamed("gone"));
    // Deleting a second time reports failure, because the file is already gone.
    EXPECT_FALSE(PresetStore::deletePresetNamed("gone"));
    // A folder carrying a preset's name is not a preset and is not removed.
    const QString folder = PresetStore::presetPathForName("folder");
    QDir().mkpath(folder);
    writeBytes(folder + "/keep.txt", "x");
    EXPECT_FALSE(PresetStore::deletePresetNamed("folder"));
    EXPECT_TRUE(QFile::exists(folder + "/keep.txt"));
}

TEST_F(PresetStoreTest, SwitchingToTheSameOrAnEmptyFolderDoesNothing) {
    savePreset("one");
    PresetsChangedObserver observer;
    PresetStore::setDefaultPresetsDirectory(PresetStore::presetsDirectory());
    PresetStore::setDefaultPresetsDirectory(QString());
    EXPECT_EQ(observer.posts, 0);
    // Not even the default is written, so a folder equal to the current one is not turned into a
    // fixed setting.
    EXPECT_FALSE(UserDefaults().hasKey("PresetsDirectory"));
    EXPECT_EQ(PresetStore::presetNames(), QStringList{"one"});
    EXPECT_TRUE(systemLog.isEmpty());
}

TEST_F(PresetStoreTest, SwitchingMovesEveryJsonFileAndPosts) {
    const QString old = PresetStore::presetsDirectory();
    const QByteArray oneBytes = readBytes(savePreset("one"));
    savePreset("二");
    writeBytes(old + "/upper.JSON", "[]");
    writeBytes(old + "/readme.txt", "x");
    PresetsChangedObserver observer;

    const QString target = home_.path("new/presets folder");
    PresetStore::setDefaultPresetsDirectory(target);
    // Two presets moved, but there is one post for the whole switch.
    EXPECT_EQ(observer.posts, 1);
    EXPECT_EQ(UserDefaults().stringForKey("PresetsDirectory"), target);
    EXPECT_EQ(PresetStore::presetsDirectory(), target);
    EXPECT_EQ(PresetStore::presetNames(), (QStringList{"one", "二"}));
    EXPECT_EQ(readBytes(target + "/one.json"), oneBytes);
    // The move uses the same test as the listing: files that are not shown as presets stay in the
    // old folder.
    EXPECT_TRUE(QFile::exists(old + "/upper.JSON"));
    EXPECT_TRUE(QFile::exists(old + "/readme.txt"));
    EXPECT_FALSE(QFile::exists(old + "/one.json"));
    EXPECT_TRUE(systemLog.isEmpty());
}

TEST_F(PresetStoreTest, SwitchingOntoAClashRollsEverythingBack) {
    const QString old = PresetStore::presetsDirectory();
    // The clash is on the third of four names, so other files may already have moved when it is
    // met, and the rollback then has something to undo.
    for (const char* name : {"a", "b", "c", "d"}) {
        savePreset(name);
    }
    const QString target = home_.path("clash");
    QDir().mkpath(target);
    writeBytes(target + "/c.json", "{\"theirs\": true}");
    PresetsChangedObserver observer;

    PresetStore::setDefaultPresetsDirectory(target);
    EXPECT_EQ(observer.posts, 0);
    EXPECT_FALSE(UserDefaults().hasKey("PresetsDirectory"));
    EXPECT_EQ(PresetStore::presetNames(), (QStringList{"a", "b", "c", "d"}));
    // The target must hold its own file alone: presets that had arrived were taken back, and the
    // file already there was not replaced.
    EXPECT_EQ(QDir(target).entryList(QDir::Files), QStringList{"c.json"});
    EXPECT_EQ(readBytes(target + "/c.json"), "{\"theirs\": true}");
    ASSERT_EQ(systemLog.size(), 1);
    // Only the start of the line is compared. After the two paths comes the reason for the
    // failure, whose wording is left open.
    EXPECT_TRUE(systemLog[0].startsWith(QString::fromUtf8("[PresetStore] 移动预设失败 ") + old +
                                        "/c.json → " + target + "/c.json: "))
        << systemLog[0].toStdString();
}

TEST_F(PresetStoreTest, SwitchFailuresGoToTheSystemLog) {
    savePreset("kept");
    writeBytes(home_.path("plain-file"), "x");
    PresetsChangedObserver observer;

    // The new folder cannot be created (its parent is a file).
    PresetStore::setDefaultPresetsDirectory(home_.path("plain-file/presets"));
    // The switch stops when the target cannot be created, and writes a single line.
    ASSERT_EQ(systemLog.size(), 1);
    EXPECT_TRUE(systemLog[0].startsWith(QString::fromUtf8("[PresetStore] 创建预设目录失败 ") +
                                        home_.path("plain-file/presets") + ": "))
        << systemLog[0].toStdString();

    // The current folder cannot be listed.
    UserDefaults().setString(home_.path("plain-file"), "PresetsDirectory");
    PresetStore::setDefaultPresetsDirectory(home_.path("other"));
    ASSERT_EQ(systemLog.size(), 2);
    EXPECT_EQ(systemLog[1], QString::fromUtf8("[PresetStore] 无法读取旧预设目录 %1，取消切换")
                                .arg(home_.path("plain-file")));
    // A cancelled switch leaves the setting as it was, even though that setting names something
    // that cannot be listed.
    EXPECT_EQ(UserDefaults().stringForKey("PresetsDirectory"), home_.path("plain-file"));
    EXPECT_EQ(observer.posts, 0);
}

namespace {

// A folder on another file system than the temporary home: a tmpfs mounted
// for the test, else /dev/shm when it is one.
class SecondFileSystem {
  public:
    explicit SecondFileSystem(const QString& mountPoint, const char* options = "size=8m")
        : mountPoint_(mountPoint) {
        // The folder must exist before anything can be mounted on it. If the mount fails it stays
        // an ordinary folder of the temporary home, and the branch below can compare its device
        // number with that of /dev/shm.
        QDir().mkpath(mountPoint);
        if (::mount("tmpfs", mountPoint.toLocal8Bit().constData(), "tmpfs", 0, options) == 0) {
            mounted_ = true;
            folder_ = mountPoint;
        } else if (shm_.isValid() && deviceOf(shm_.path()) != deviceOf(mountPoint)) {
            folder_ = shm_.path();
        }
    }
    ~SecondFileSystem() {
        // The guard is a local of the test, so it goes before the fixture's temporary home and the
        // mount is gone when that home is destroyed. MNT_DETACH takes the mount out of the tree
        // even while a file on it is still open.
        if (mounted_) {
            ::umount2(mountPoint_.toLocal8Bit().constData(), MNT_DETACH);
        }
    }
    // Empty when no second file system is at hand.
    const QString& folder() const { return folder_; }
    // A test that depends on the size option must ask this and not only whether a folder exists,
    // since the /dev/shm fallback has a folder but ignores the options.
    bool mounted() const { return mounted_; }

    static dev_t deviceOf(const QString& path) {
        struct stat info {};
        // A path that cannot be examined gives device 0.
        return stat(path.toLocal8Bit().constData(), &info) == 0 ? info.st_dev : 0;
    }

  private:
    QString mountPoint_;
    // Created before the constructor body runs, whether or not the mount succeeds, and removed
    // with its content at the end. It is invalid where /dev/shm does not exist or cannot be
    // written, and the fallback is then passed over.
    QTemporaryDir shm_{QStringLiteral("/dev/shm/kp-presets-XXXXXX")};
    bool mounted_ = false;
    QString folder_;
};

} // namespace

TEST_F(PresetStoreTest, SwitchingToAnotherFileSystemKeepsEveryPreset) {
    SecondFileSystem other(home_.path("mnt"));
    if (other.folder().isEmpty()) {
        GTEST_SKIP() << "no second file system (mount not permitted, /dev/shm shared)";
    }
    const QString old = PresetStore::presetsDirectory();
    // A rename cannot cross file systems, so the store has to carry the content over and remove
    // the original. Without this check the test could pass on a plain rename.
    ASSERT_NE(SecondFileSystem::deviceOf(old), SecondFileSystem::deviceOf(other.folder()));
    QMap<QString, QByteArray> saved;
    for (const char* name : {"live", "studio 2", "夜间", "50% wet"}) {
        // The bytes are kept under the preset's name, so that each file can be compared after the
        // move.
        saved.insert(QString::fromUtf8(name), readBytes(savePreset(QString::fromUtf8(name))));
    }
    PresetsChangedObserver observer;

    const QString target = other.folder() + "/presets";
    PresetStore::setDefaultPresetsDirectory(target);
    EXPECT_TRUE(systemLog.isEmpty()) << systemLog.join('\n').toStdString();
    EXPECT_EQ(observer.posts, 1);
    EXPECT_EQ(PresetStore::presetsDirectory(), target);
    EXPECT_EQ(PresetStore::presetNames().size(), saved.size());
    for (auto it = saved.cbegin(); it != saved.cend(); ++it) {
        EXPECT_EQ(readBytes(PresetStore::presetPathForName(it.key())), it.value())
            << it.key().toStdString();
    }
    // Hidden files are listed too, here and in the target, so that a leftover temporary file would
    // be noticed.
    EXPECT_EQ(QDir(old).entryList(QDir::Files | QDir::Hidden), QStringList{});
    EXPECT_EQ(QDir(target).entryList(QDir::Files | QDir::Hidden).size(), saved.size());

    // And back again, so that nothing stays on the mount.
    PresetStore::setDefaultPresetsDirectory(old);
    // The way back crosses the file systems in the other direction, and must end with the same
    // number of presets.
    EXPECT_EQ(PresetStore::presetNames().size(), saved.size());
}

TEST_F(PresetStoreTest, AWriteThatRunsOutOfSpaceLeavesTheOldFileWhole) {
    SecondFileSystem tiny(home_.path("tiny"), "size=64k");
    if (!tiny.mounted()) {
        GTEST_SKIP() << "mount not permitted";
    }
    QJsonArray big;
    // The check further down shows that the first 300 of these routes take more than 32 KiB, over
    // 109 bytes each. At that rate 800 need more than 87000 bytes, well past the 65536 of the
    // mount.
    for (int i = 0; i < 800; ++i) {
        big.append(route(QStringLiteral("Output device %1").arg(i), i, "Input", i, 0, 0.5));
    }
    const QString routesPath = tiny.folder() + "/last.json";
    const QJsonArray small{route("Out", 0, "In", 1, 0, 1.0)};
    // The small list must be on the mount first, so that the failed save has an old file to leave
    // alone.
    ASSERT_TRUE(PresetStore::saveRoutes(small, routesPath));
    EXPECT_FALSE(PresetStore::saveRoutes(big, routesPath));
    EXPECT_EQ(PresetStore::loadRoutesFromFile(routesPath), small);
    // The mount has only 64 KiB, and the next part needs nearly all of it.
    ASSERT_TRUE(QFile::remove(routesPath));

    // A copy that does not fit leaves no partial preset behind.
    UserDefaults().setString(tiny.folder() + "/presets", "PresetsDirectory");
    QJsonArray half;
    for (int i = 0; i < 300; ++i) {
        half.append(big[i]);
    }
    ASSERT_TRUE(PresetStore::savePresetWithRoutes(half, std::nullopt, std::nullopt,
                                                  PresetStore::presetPathForName("big")));
    // This is what makes the copy fail: the original alone fits in 64 KiB, but two files of more
    // than 32 KiB each do not.
    ASSERT_GT(QFile(PresetStore::presetPathForName("big")).size(), 32 * 1024);
    EXPECT_FALSE(PresetStore::copyPresetNamed("big", "big copy"));
    EXPECT_EQ(QDir(PresetStore::presetsDirectory()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"big.json"});
    // Running out of room while copying must not harm the original either, so it still has to
    // load.
    EXPECT_TRUE(PresetStore::loadPresetFromFile(PresetStore::presetPathForName("big")));
    // The setting points into the mount, which goes away with the guard at the end of this test.
    UserDefaults().removeObjectForKey("PresetsDirectory");
}

namespace {

// One kind of file the store writes: where it lives, and a save of a small
// or a large value (the large one does not fit a nearly full disk).
struct StoredFile {
    const char* kind;
    bool reportsFailure; // the settings and names savers fail silently
    // Worked out at each call, so it follows whatever data folder the environment names at that
    // moment.
    std::function<QString()> path;
    std::function<bool(bool large)> save;
};

QJsonArray manyRoutes(bool large) {
    QJsonArray routes;
    // One entry for the small save, sixty for the large one. The names differ by index, so they
    // stay distinct when they are used as object keys.
    for (int i = 0; i < (large ? 60 : 1); ++i) {
        routes.append(route(QStringLiteral("Output %1").arg(i), i, "Input", i, 0, 0.5));
    }
    return routes;
}

QJsonArray manyNames(bool large) {
    QJsonArray names;
    for (int i = 0; i < (large ? 60 : 1); ++i) {
        names.append(QStringLiteral("Device number %1").arg(i));
    }
    return names;
}

std::vector<StoredFile> everyStoredFile() {
    return {
        {"preset", true, [] { return PresetStore::presetPathForName("live"); },
         [](bool large) {
             return PresetStore::savePresetWithRoutes(manyRoutes(large), std::nullopt, std::nullopt,
                                                      PresetStore::presetPathForName("live"));
         }},
        {"last run", true, [] { return PresetStore::lastRoutesPath(); },
         [](bool large) {
             return PresetStore::saveRoutes(manyRoutes(large), PresetStore::lastRoutesPath());
         }},
        {"settings", false, [] { return PresetStore::settingsPath(); },
         [](bool large) {
             PresetStore::saveFilter(
                 DeviceFilter{{"disabledSources", manyNames(large)}, {"disabledSinks", {}}});
             // True says only that the call returned. The failure flag of this entry is false,
             // which keeps the shared check from reading more into it.
             return true;
         }},
        {"names", false, [] { return PresetStore::deviceNamesPath(); },
         [](bool large) {
             QJsonObject names;
             for (const QJsonValue& name : manyNames(large)) {
                 // Each name becomes a key, as in "Device number 7" with the value "custom Device
                 // number 7". Sixty distinct keys give an object of size 60, which the last check
                 // counts on.
                 names.insert(name.toString(), "custom " + name.toString());
             }
             PresetStore::saveDeviceNames(names);
             return true;
         }},
    };
}

// Each file saved small, then a large save that cannot complete: the saver
// reports failure where it reports at all, the small file stays as it was,
// and no temporary file is left in its folder.
void expectFailedSavesKeepEveryFile(const std::function<void()>& runOutOfRoom,
                                    const std::function<void()>& makeRoom) {
    const std::vector<StoredFile> files = everyStoredFile();
    QMap<QString, QByteArray> before;
    for (const StoredFile& file : files) {
        // All four small files are written before room runs out, so that each later failure has an
        // old file to keep.
        ASSERT_TRUE(file.save(false)) << file.kind;
        before.insert(file.kind, readBytes(file.path()));
        ASSERT_FALSE(before.value(file.kind).isEmpty()) << file.kind;
    }
    runOutOfRoom();
    for (const StoredFile& file : files) {
        const bool saved = file.save(true);
        if (file.reportsFailure) {
            EXPECT_FALSE(saved) << file.kind;
        }
    }
    // Room comes back only after every large save has been tried, so all four meet the same
    // shortage.
    makeRoom();
    for (const StoredFile& file : files) {
        // For the settings and names this comparison is the only evidence, as their savers do not
        // report. An old file emptied or cut short before the new content was complete would show
        // here.
        EXPECT_EQ(readBytes(file.path()), before.value(file.kind)) << file.kind;
        // Hidden files are picked out first and then searched for ".tmp", so a hidden file of
        // another kind does not count as a leftover.
        const QStringList leftOver =
            QDir(QFileInfo(file.path()).path())
                .entryList(QStringList{QStringLiteral(".*")}, QDir::Files | QDir::Hidden);
        EXPECT_TRUE(leftOver.filter(".tmp").isEmpty())
            << file.kind << ": " << leftOver.join(' ').toStdString();
    }
    // With room again every file saves and reads back whole.
    for (const StoredFile& file : files) {
        EXPECT_TRUE(file.save(true)) << file.kind;
    }
    // All 60 entries must come back, so the save after the shortage wrote the large value
    // completely.
    EXPECT_EQ(PresetStore::loadRoutesFromFile(PresetStore::lastRoutesPath())->size(), 60);
    EXPECT_EQ(PresetStore::loadDeviceNames()->size(), 60);
}

} // namespace

TEST_F(PresetStoreTest, SavesThatHitAFileSizeLimitKeepEveryOldFile) {
    std::optional<FileSizeLimit> limit;
    // The limit starts with emplace and ends with reset, so the small saves before it and the
    // large ones after it run free. Even the shortest list, sixty device names, takes 1070
    // characters with its quotes and so exceeds 1024.
    expectFailedSavesKeepEveryFile([&] { limit.emplace(1024); }, [&] { limit.reset(); });
}

TEST_F(PresetStoreTest, SavesOntoAFullDiskKeepEveryOldFile) {
    FullFileSystem disk(home_.path("full"));
    if (!disk.mounted()) {
        GTEST_SKIP() << "mounting a small tmpfs is not permitted here (needs root)";
    }
    // Moves the store's data folder onto the small disk. The assertion after it makes sure the
    // store has followed, since otherwise filling the disk would not touch its files.
    setenv("XDG_DATA_HOME", disk.folder().toLocal8Bit().constData(), 1);
    ASSERT_TRUE(PresetStore::lastRoutesPath().startsWith(disk.folder()));
    // The disk is filled only when the checker asks, after the small files are on it. Deleting the
    // filler then frees the space for the final saves.
    expectFailedSavesKeepEveryFile([&] { ASSERT_TRUE(disk.fill()); },
                                   [&] { QFile::remove(disk.folder() + "/.filler"); });
}

TEST_F(PresetStoreTest, ListedNameWithAColonMeansItsOwnFile) {
    const QString other = savePreset("a_b", 0.25);
    const QString byHand = PresetStore::presetsDirectory() + "/a:b.json";
    ASSERT_TRUE(QFile::copy(other, byHand));
    ASSERT_TRUE(PresetStore::presetNames().contains("a:b"));

    // A file that carries the name as it stands wins over the replaced form. Without that,
    // deleting the listed "a:b" would go to a_b.json and remove a different preset.
    EXPECT_EQ(PresetStore::presetPathForName("a:b"), byHand);
    EXPECT_TRUE(PresetStore::deletePresetNamed("a:b"));
    EXPECT_FALSE(QFile::exists(byHand));
    EXPECT_TRUE(QFile::exists(other)); // the other preset is untouched

    // A typed name without a file of its own still gets the replacements.
    EXPECT_EQ(PresetStore::presetPathForName("c:d"), PresetStore::presetsDirectory() + "/c_d.json");
    EXPECT_EQ(PresetStore::presetPathForName("x/y"), PresetStore::presetsDirectory() + "/x_y.json");
}

TEST_F(PresetStoreTest, TypedNamesThatWouldHideOrBreakTheFileAreRefused) {
    // Typed names are held to more than the path function asks: slash and colon are refused here
    // instead of being replaced. A dot is refused in front but allowed at the end, as in "a.".
    // Control characters are refused up to the range above ASCII, where the bytes c2 85 stand for
    // U+0085.
    const std::pair<const char*, bool> cases[] = {
        {"Live", true},        {"v1.2 live.mix", true},
        {"演出预设 一", true}, {"a.", true},
        {"", false},           {"a/b", false},
        {"a:b", false},        {".hidden", false},
        {"..", false},         {".", false},
        {"tab\there", false},  {"line\nbreak", false},
        {"bell\a", false},     {"del\x7f", false},
        {"c1\xc2\x85", false},
    };
    for (const auto& [name, acceptable] : cases) {
        EXPECT_EQ(PresetStore::isAcceptablePresetName(QString::fromUtf8(name)), acceptable) << name;
    }
}

TEST_F(PresetStoreTest, AnExistingPresetIsFoundByItsFile) {
    EXPECT_FALSE(PresetStore::presetExistsNamed("Live"));
    savePreset("a_b");
    savePreset("Live");
    EXPECT_TRUE(PresetStore::presetExistsNamed("Live"));
    // The check distinguishes capital and small letters: "Live" exists, "live" does not.
    EXPECT_FALSE(PresetStore::presetExistsNamed("live"));
    // A name that is written to another preset's file is that preset.
    EXPECT_TRUE(PresetStore::presetExistsNamed("a:b"));
    EXPECT_FALSE(PresetStore::presetExistsNamed(""));
}
