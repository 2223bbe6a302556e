/*
 * Stores and reads settings through UserDefaults, with the home and configuration folders
 * redirected to a temporary place. The tests cover where the JSON file lies, what missing and
 * wrongly typed keys yield, how values survive a second object on the same file, and what a broken
 * file gives. GoogleTest builds a new fixture for each test, so no test sees the settings of
 * another.
 */
#include "UserDefaults.h"
#include "TemporaryHome.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

class UserDefaultsTest : public testing::Test {
  protected:
    // Being a fixture member, it sets the environment before the test body creates a UserDefaults
    // and restores it after the body's objects are gone.
    TemporaryHome home;
};

TEST_F(UserDefaultsTest, LivesInTheConfigFolderUnderTheApplicationsNames) {
    UserDefaults defaults;
    EXPECT_EQ(defaults.filePath(), home.path("home/.config/Zorvane/Zorvane Kelpaminter.json"));
    defaults.setString(QStringLiteral("zh-Hans"), QStringLiteral("LanguageCode"));
    // The object is still alive here, so the setter itself must have written the file, not a later
    // destructor.
    EXPECT_TRUE(QFile::exists(defaults.filePath()));
}

TEST_F(UserDefaultsTest, MissingKeysReadAsAbsentForEveryType) {
    UserDefaults defaults;
    const QString key = QStringLiteral("TickFrames");
    EXPECT_FALSE(defaults.hasKey(key));
    EXPECT_FALSE(defaults.objectForKey(key).isValid());
    EXPECT_FALSE(defaults.stringForKey(key));
    EXPECT_FALSE(defaults.boolForKey(key));
    EXPECT_FALSE(defaults.integerForKey(key));
    EXPECT_FALSE(defaults.doubleForKey(key));
    EXPECT_FALSE(defaults.stringArrayForKey(key));
    EXPECT_FALSE(defaults.arrayForKey(key));
    EXPECT_FALSE(defaults.dictionaryForKey(key));
}

TEST_F(UserDefaultsTest, PresentValuesRoundTripWithTheirTypes) {
    UserDefaults writer;
    writer.setInteger(512, QStringLiteral("TickFrames"));
    writer.setBool(true, QStringLiteral("SoloMutesOthers"));
    writer.setDouble(1.5, QStringLiteral("PeakHoldSeconds"));
    writer.setString(QStringLiteral("en"), QStringLiteral("LanguageCode"));
    writer.setObject(QStringList{QStringLiteral("com.a"), QStringLiteral("com.b")},
                     QStringLiteral("AppCaptureEnabledBundleIds"));
    // A list of one element must come back as a list and not collapse into a single string.
    writer.setObject(QVariantList{QStringLiteral("only")}, QStringLiteral("OneElement"));
    writer.setObject(QVariantMap{{QStringLiteral("0"), 48000}},
                     QStringLiteral("VirtualCardSampleRates"));
    // This number needs more than 32 bits, so it shows that integers are not narrowed on the way
    // to the file and back.
    writer.setInteger(1766112000123, QStringLiteral("UpdateChecker.LastCheckMs"));

    UserDefaults reader; // another object on the same file sees the writes
    EXPECT_EQ(reader.integerForKey(QStringLiteral("TickFrames")), 512);
    EXPECT_EQ(reader.boolForKey(QStringLiteral("SoloMutesOthers")), true);
    EXPECT_EQ(reader.doubleForKey(QStringLiteral("PeakHoldSeconds")), 1.5);
    EXPECT_EQ(reader.stringForKey(QStringLiteral("LanguageCode")), QStringLiteral("en"));
    EXPECT_EQ(reader.stringArrayForKey(QStringLiteral("AppCaptureEnabledBundleIds")),
              (QStringList{QStringLiteral("com.a"), QStringLiteral("com.b")}));
    EXPECT_EQ(reader.stringArrayForKey(QStringLiteral("OneElement")),
              QStringList{QStringLiteral("only")});
    const auto rates = reader.dictionaryForKey(QStringLiteral("VirtualCardSampleRates"));
    // A fatal check, because the next use dereferences the result.
    ASSERT_TRUE(rates);
    EXPECT_EQ(rates->value(QStringLiteral("0")).toInt(), 48000);
    EXPECT_EQ(reader.integerForKey(QStringLiteral("UpdateChecker.LastCheckMs")), 1766112000123);

    reader.removeObjectForKey(QStringLiteral("TickFrames"));
    // The writer stored this value itself, yet it must notice that the other object removed it. An
    // answer from a stale private copy would fail here.
    EXPECT_FALSE(writer.integerForKey(QStringLiteral("TickFrames")));
}

// Getters convert where the meaning is plain: " 48000 " gives 48000 despite its spaces, "YES"
// gives true, and the number 3 gives "3". Text such as "lots" gives no number and no bool, and
// containers do not turn into scalars or the reverse.
TEST_F(UserDefaultsTest, WrongTypedValuesReadAsAbsentUnlessTheyConvertCleanly) {
    UserDefaults defaults;
    defaults.setString(QStringLiteral("lots"), QStringLiteral("Text"));
    defaults.setString(QStringLiteral(" 48000 "), QStringLiteral("NumericText"));
    defaults.setString(QStringLiteral("YES"), QStringLiteral("YesText"));
    defaults.setInteger(3, QStringLiteral("Number"));
    defaults.setObject(QVariantList{1, QStringLiteral("a")}, QStringLiteral("Mixed"));
    defaults.setObject(QVariantMap{{QStringLiteral("k"), 1}}, QStringLiteral("Map"));

    EXPECT_FALSE(defaults.integerForKey(QStringLiteral("Text")));
    EXPECT_FALSE(defaults.doubleForKey(QStringLiteral("Text")));
    EXPECT_FALSE(defaults.boolForKey(QStringLiteral("Text")));
    EXPECT_FALSE(defaults.arrayForKey(QStringLiteral("Text")));
    EXPECT_EQ(defaults.integerForKey(QStringLiteral("NumericText")), 48000);
    EXPECT_EQ(defaults.boolForKey(QStringLiteral("YesText")), true);
    EXPECT_EQ(defaults.stringForKey(QStringLiteral("Number")), QStringLiteral("3"));
    // One element is a number, so the list is refused whole as a string list; the untyped getter
    // below still returns both elements.
    EXPECT_FALSE(defaults.stringArrayForKey(QStringLiteral("Mixed")));
    EXPECT_EQ(defaults.arrayForKey(QStringLiteral("Mixed"))->size(), 2);
    EXPECT_FALSE(defaults.stringForKey(QStringLiteral("Map")));
    EXPECT_FALSE(defaults.integerForKey(QStringLiteral("Map")));
    EXPECT_FALSE(defaults.dictionaryForKey(QStringLiteral("Number")));
}

TEST_F(UserDefaultsTest, AMalformedFileHoldsNoDefaults) {
    UserDefaults defaults;
    // Nothing has been stored yet, so the folder may not exist, and QFile does not create folders
    // when it opens a file.
    QDir().mkpath(QFileInfo(defaults.filePath()).path());
    QFile file(defaults.filePath());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The object is cut off after its first pair. The 512 is readable in the text, but an
    // incomplete file must count as holding nothing.
    file.write("{ \"TickFrames\": 512, ");
    file.close();
    EXPECT_FALSE(defaults.integerForKey(QStringLiteral("TickFrames")));
}

} // namespace
