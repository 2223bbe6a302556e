/*
 * Checks two sources of version strings: the values built into the program, with test overrides,
 * and property list files read from disk. In both, a missing key gives an empty result.
 */
#include "MainBundle.h"
#include "TemporaryHome.h"

#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(MainBundleTest, VersionsComeFromTheBuildAndCanBeOverridden) {
    EXPECT_TRUE(MainBundle::objectForInfoDictionaryKey(u"CFBundleShortVersionString"_qs));
    EXPECT_FALSE(MainBundle::objectForInfoDictionaryKey(u"NoSuchKey"_qs));
    // An empty override hides the key instead of falling back to the built-in value.
    MainBundle::setInfoValueForTesting(u"CFBundleVersion"_qs, std::nullopt);
    EXPECT_FALSE(MainBundle::objectForInfoDictionaryKey(u"CFBundleVersion"_qs));
    // Overrides outlast a single call, so they are cleared here to keep them from reaching later
    // tests.
    MainBundle::clearInfoValuesForTesting();
    EXPECT_TRUE(MainBundle::objectForInfoDictionaryKey(u"CFBundleVersion"_qs));
}

TEST(MainBundleTest, PropertyListStringsOnlyFromTheTopLevelDictionary) {
    TemporaryHome home;
    const QString path = home.path("Info.plist");
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // The nested CFBundleVersion comes before the outer one, so a plain search for the key would
    // return "nested". The short version is an integer, which must not be returned as a string.
    file.write(R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
  <key>CFPlugInFactories</key>
  <dict><key>CFBundleVersion</key><string>nested</string></dict>
  <key>CFBundleShortVersionString</key>
  <integer>3</integer>
  <key>CFBundleVersion</key>
  <string>1.2.3</string>
</dict>
</plist>
)");
    // Closing flushes the buffered text; the lookups open the file by path and could otherwise
    // find it incomplete.
    file.close();
    EXPECT_EQ(PropertyList::stringForKey(path, u"CFBundleVersion"_qs), u"1.2.3"_qs);
    EXPECT_FALSE(PropertyList::stringForKey(path, u"CFBundleShortVersionString"_qs));
    EXPECT_FALSE(PropertyList::stringForKey(path, u"Missing"_qs));
    EXPECT_FALSE(PropertyList::stringForKey(home.path("none.plist"), u"CFBundleVersion"_qs));
}

} // namespace
