/*
 * Checks StringWithFormat, which fills printf-like directives and %@ from typed arguments and
 * yields a QString. The tests fix how arguments pair with directives, what happens when the two do
 * not match, how numbers round, and how far a field width may grow. Two of them are tables, where
 * a new case is one more row.
 */
#include "StringFormat.h"
#include "TemporaryHome.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(StringFormatTest, ArgumentsAreDataNeverFormats) {
    const QString hostile = QStringLiteral("%n%s%@%d%%%.9999f");
    // The argument is full of directives, yet it must come out unchanged: inserted text is not
    // scanned again.
    EXPECT_EQ(StringWithFormat("name=%@", hostile), QStringLiteral("name=") + hostile);
    EXPECT_EQ(StringWithFormat("%s|%@", "%n%s%@", std::string("%x%p")), u"%n%s%@|%x%p");
    // A text in a numeric place is shown as text, not parsed.
    EXPECT_EQ(StringWithFormat("%d %.1f", "%n", QStringLiteral("%@")), u"%n %@");
}

TEST(StringFormatTest, UnknownDirectivesAreCopiedAndTakeNoArgument) {
    // %n is copied as it stands and uses up no argument, so "x" is still there for the %@ after
    // it.
    EXPECT_EQ(StringWithFormat("a%nb%@", "x"), u"a%nbx");
    EXPECT_EQ(StringWithFormat("%p%@", "x"), u"%px");
    EXPECT_EQ(StringWithFormat("100%"), u"100%");
    // A width with no conversion letter after it is not a directive. The text stays "%5" and the 1
    // is left over.
    EXPECT_EQ(StringWithFormat("%5", 1), u"%5");
}

TEST(StringFormatTest, MissingArgumentsPrintNothingAndExtraOnesAreIgnored) {
    EXPECT_EQ(StringWithFormat("[%@][%d]"), u"[][]");
    EXPECT_EQ(StringWithFormat("[%@]", "a", "b", 3), u"[a]");
}

TEST(StringFormatTest, DirectivesTheApplicationUses) {
    struct Case {
        QString got;
        const char16_t* expected;
    };
    // The rows run from plain integers to Qt types. -9000000000 and 18000000000 do not fit in 32
    // bits, so they show that the full width is kept. The null rows print "(null)", while an empty
    // C string prints nothing. 2.25 at one decimal is an exact tie and goes to the even digit,
    // 2.2.
    const Case cases[] = {
        {StringWithFormat("%d", -42), u"-42"},
        {StringWithFormat("%ld", int64_t{-9000000000}), u"-9000000000"},
        {StringWithFormat("%lu", size_t{18000000000u}), u"18000000000"},
        {StringWithFormat("%llu", std::numeric_limits<uint64_t>::max()), u"18446744073709551615"},
        {StringWithFormat("%u", 48000u), u"48000"},
        {StringWithFormat("%u", -1), u"4294967295"}, // as printf shows an int
        {StringWithFormat("0x%x", 255u), u"0xff"},
        {StringWithFormat("%zu", size_t{7}), u"7"},
        {StringWithFormat("%02d:%02d", 3, 7), u"03:07"},
        {StringWithFormat("%-4d|", 5), u"5   |"},
        {StringWithFormat("%.0f", 48000.0), u"48000"},
        {StringWithFormat("%.1f%%", 12.5), u"12.5%"},
        {StringWithFormat("%.6f", 1.0 / 3.0), u"0.333333"},
        {StringWithFormat("%@", 3), u"3"},
        {StringWithFormat("%@", 0.1), u"0.1"},
        {StringWithFormat("%@", nullptr), u"(null)"},
        {StringWithFormat("%@", static_cast<const char*>(nullptr)), u"(null)"},
        {StringWithFormat("%@", QString()), u"(null)"},
        {StringWithFormat("%@", ""), u""},
        {StringWithFormat("%d", true), u"1"},
        {StringWithFormat("%.1f|%@|%@", QVariant(2.25), QVariant(u"x"_qs), QVariant()),
         u"2.2|x|(null)"},
        {StringWithFormat("%@%@", QByteArray("字"), QLatin1StringView("L")), u"字L"},
        {StringWithFormat("%5@|%-5@|", "ab", "cd"), u"   ab|cd   |"},
        {StringWithFormat("%.3@", "abcdef"), u"abc"},
        {StringWithFormat("%*d", 4, 7), u"   7"},
        {StringWithFormat("%c", 0x4E2D), u"中"},
        {StringWithFormat("热插拔：接入设备 %@（源 %s / 汇 %s）", "Mic", "是", "否"),
         u"热插拔：接入设备 Mic（源 是 / 汇 否）"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.got, QString::fromUtf16(c.expected));
    }
}

// Rounding follows printf on the exact binary value, not decimal intuition.
TEST(StringFormatTest, NumbersRoundAsPrintfRoundsThem) {
    struct Case {
        const char* format;
        double value;
        const char* expected;
    };
    // The rows without a note also matter: 2.5 and 3.5 are ties that go to the even 2 and 4, and
    // -0.04 rounds to zero but keeps its sign.
    const Case cases[] = {
        {"%.2f", 0.125, "0.12"}, // exact tie: to even
        {"%.2f", 0.375, "0.38"}, // exact tie: to even
        {"%.2f", 2.675, "2.67"}, // 2.67499999...
        {"%.1f", 0.05, "0.1"},   // 0.05000000000000000277
        {"%.0f", 2.5, "2"},      {"%.0f", 3.5, "4"},
        {"%.1f", -0.04, "-0.0"}, {"%.1f", std::numeric_limits<double>::infinity(), "inf"},
        {"%.1f", 0.15, "0.1"}, // 0.1499999999999999944
        {"%.1f", 0.25, "0.2"}, // exact tie: to even
        {"%.1f", 0.35, "0.3"}, // 0.3499999999999999778
    };
    for (const Case& c : cases) {
        // The value is added to the message because several rows share one format.
        EXPECT_EQ(StringWithFormat(c.format, c.value), QString::fromLatin1(c.expected))
            << c.format << " " << c.value;
    }
}

TEST(StringFormatTest, HugeFieldsAreClampedNotAllocatedBlindly) {
    const QString wide = StringWithFormat("%999999999d", 1);
    // Unclamped, this width would ask for about a thousand million characters. The digit must
    // still stand at the end, after the shortened padding.
    EXPECT_LE(wide.size(), 4096);
    EXPECT_TRUE(wide.endsWith(u'1'));
}

} // namespace
