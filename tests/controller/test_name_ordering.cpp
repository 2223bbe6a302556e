/*
 * Checks the ordering of device names from its parts up to a full sort. A name's script and first
 * byte choose its group, and groups come before any comparison of text. Within a group,
 * transliterated text and the numeric value of digit runs decide. Malformed UTF-8 is fed in
 * throughout, since the byte walk must end cleanly on it.
 */
#include "NameOrdering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

// Script outranks the first byte: "2ch 录音" starts with a digit but lands in group 2 for its Han
// characters. Without such a script, a digit gives 0, an ASCII letter 1 and anything else, even an
// empty name, 3.
TEST(NameOrdering, GroupsFollowScriptThenFirstByte) {
    struct Case {
        const char* name;
        int group;
    } cases[] = {
        {"2ch Interface", 0}, {"Mic", 1},      {"mic", 1},      {"USB 麦克风", 2},
        {"2ch 录音", 2},      {"ボイス 1", 3}, {"Mic 한국", 3}, {"Ärger", 3},
        {" space", 3},        {"", 3},         {"(paren)", 3},  {"A\xE4", 1}, // truncated lead byte
        {"\xE4\xB8", 3}, // a 3-byte lead with one continuation: the walk stops
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kp_groupOf(c.name), c.group) << c.name;
    }
}

TEST(NameOrdering, ScriptWalk) {
    EXPECT_EQ(kp_scriptOf("plain"), 0);
    EXPECT_EQ(kp_scriptOf("录音"), 1);
    // Kana outranks Han even when it comes later in the string.
    EXPECT_EQ(kp_scriptOf("录音 ボ"), 2);
    EXPECT_EQ(kp_scriptOf("\x80\xFF abc"), 0); // stray bytes are skipped
    EXPECT_EQ(kp_scriptOf("录\xE4"), 1);       // a lead byte at the end stops the walk
}

// Two names are equivalent when neither is less, which is why "abc" and "ABC" give false both
// ways. Digit runs compare by value, so "Mic 02" precedes "Mic 3".
TEST(NameOrdering, PairsCompareAsExpected) {
    struct Case {
        const char* a;
        const char* b;
        bool less;
    } cases[] = {
        {"Mic 2", "Mic 10", true}, {"Mic 10", "Mic 2", false}, {"abc", "ABC", false},
        {"ABC", "abc", false},     {"9 Output", "Aux", true},  {"Zed", "录音", true},
        {"录音", "Ärger", true},   {"Ärger", "ボイス", true},  {"Éclair", "Ärger", false},
        {"北京", "上海", true}, // bei < shang
        {"Mic 02", "Mic 3", true}, {"a", "b", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kp_lessName(c.a, c.b), c.less) << c.a << " vs " << c.b;
    }
}

TEST(NameOrdering, TransliterationDropsDiacritics) {
    EXPECT_EQ(kp_toPinyin("Ärger"), "Arger");
    EXPECT_EQ(kp_toPinyin("plain 1"), "plain 1");
    EXPECT_EQ(kp_toPinyin("北京"), "bei jing");
    // Input that isn't valid UTF-8 comes back unchanged instead of being cut or emptied.
    const std::string invalid = "bad\xFF";
    EXPECT_EQ(kp_toPinyin(invalid), invalid);
}

TEST(NameOrdering, SortsAMixedList) {
    std::vector<std::string> names = {"ボイス 1", "Mic 10", "USB 麦克风", "2ch", "Mic 2", "Ärger"};
    std::sort(names.begin(), names.end(), lessName);
    const std::vector<std::string> expected = {"2ch",        "Mic 2", "Mic 10",
                                               "USB 麦克风", "Ärger", "ボイス 1"};
    EXPECT_EQ(names, expected);
}
