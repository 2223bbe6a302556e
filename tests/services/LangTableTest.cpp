// The two interface text tables: the same keys, matching placeholders, and
// the texts that other parts of the application rely on.

#include "LangTable_en.h"
#include "LangTable_zhHans.h"

#include "TemporaryHome.h" // PrintTo for QString

#include <QRegularExpression>
#include <QSet>

#include <gtest/gtest.h>

namespace {

// The format directives a text holds, in order ("%@", "%.1f", "%u", "%%").
QStringList placeholders(const QString& text) {
    // The alternatives %% and %@ come before the printf form of flags, width, precision, length
    // and conversion. Matches do not overlap, so the "%%" in "CPU %.1f%% · Mem %@" is consumed as
    // a pair and the result is "%.1f", "%%", "%@".
    static const QRegularExpression directive(
        QStringLiteral(R"(%(?:%|@|[-+ #0]*\d*(?:\.\d+)?(?:hh|h|ll|l|q|z|t|j)?[diouxXeEfgGcs]))"));
    QStringList found;
    for (const QRegularExpressionMatch& match : directive.globalMatch(text)) {
        found.append(match.captured());
    }
    return found;
}

QSet<QString> keysOf(const QHash<QString, QString>& table) {
    return QSet<QString>(table.keyBegin(), table.keyEnd());
}

} // namespace

TEST(LangTable, BothTablesHoldTheSameKeys) {
    const QSet<QString> zh = keysOf(LangTable_zhHans());
    const QSet<QString> en = keysOf(LangTable_en());
    // The two differences below cannot see a key that was dropped from both tables, or added to
    // both. The fixed count does, so it has to change together with the tables.
    EXPECT_EQ(zh.size(), 165);
    for (const QString& key : zh - en) {
        ADD_FAILURE() << "missing in en: " << key.toStdString();
    }
    for (const QString& key : en - zh) {
        ADD_FAILURE() << "missing in zh-Hans: " << key.toStdString();
    }
    // A key has two or three parts, each starting with a small letter and holding only letters,
    // such as "legal.notice" or "menu.settings.diagnostic". Digits, underscores and a fourth part
    // fail.
    static const QRegularExpression dotted(
        QStringLiteral(R"(^[a-z][A-Za-z]*(\.[a-z][A-Za-z]*){1,2}$)"));
    for (const QString& key : zh) {
        EXPECT_TRUE(dotted.match(key).hasMatch()) << key.toStdString();
    }
}

TEST(LangTable, EveryChinesePlaceholderIsMatchedInEnglish) {
    // cbegin and cend come from separate calls, so the function must give the same table each
    // time; iterators of two containers must not be compared.
    for (auto it = LangTable_zhHans().cbegin(); it != LangTable_zhHans().cend(); ++it) {
        const QString english = LangTable_en().value(it.key());
        // The lists are compared in order, because format arguments are matched by position: "%@
        // %u" against "%u %@" fails although both hold the same directives.
        EXPECT_EQ(placeholders(it.value()), placeholders(english)) << it.key().toStdString();
    }
}

TEST(LangTable, TextsDifferBetweenLanguagesButRms) {
    for (auto it = LangTable_zhHans().cbegin(); it != LangTable_zhHans().cend(); ++it) {
        const QString english = LangTable_en().value(it.key());
        EXPECT_FALSE(it.value().isEmpty()) << it.key().toStdString();
        EXPECT_FALSE(english.isEmpty()) << it.key().toStdString();
        // This is the one key whose text may be the same in both languages. A text left
        // untranslated under any other key fails the inequality below.
        if (it.key() == QLatin1String("settings.meterModeRms")) {
            EXPECT_EQ(it.value(), QStringLiteral("RMS"));
            EXPECT_EQ(english, QStringLiteral("RMS"));
        } else {
            EXPECT_NE(it.value(), english) << it.key().toStdString();
        }
    }
}

TEST(LangTable, SuffixesAppendAsTheyStand) {
    // The English suffixes carry their own leading space, so "Live" and " copy" join to "Live
    // copy" with nothing added between. The Chinese clock suffix uses full-width brackets and
    // needs no space.
    EXPECT_EQ(LangTable_en().value("diag.masterClockSuffix"), QStringLiteral(" (Master Clock)"));
    EXPECT_EQ(LangTable_zhHans().value("diag.masterClockSuffix"), QString::fromUtf8("（主时钟）"));
    EXPECT_EQ(LangTable_en().value("preset.copySuffix"), QStringLiteral(" copy"));
    EXPECT_EQ(LangTable_zhHans().value("preset.copySuffix"), QString::fromUtf8(" 副本"));
}

TEST(LangTable, LegalNoticeIsFourNumberedParagraphsAndAClosingSentence) {
    for (const auto* table : {&LangTable_zhHans(), &LangTable_en()}) {
        const QStringList paragraphs = table->value("legal.notice").split(QStringLiteral("\n\n"));
        // Four numbered paragraphs and the closing one make five pieces, so the text must hold
        // exactly four separators. This has to be an assertion, since the code below indexes up to
        // 4.
        ASSERT_EQ(paragraphs.size(), 5);
        for (int i = 0; i < 4; ++i) {
            EXPECT_TRUE(paragraphs[i].startsWith(QString::number(i + 1) + QStringLiteral(". ")))
                << paragraphs[i].toStdString();
        }
        EXPECT_FALSE(paragraphs[4].isEmpty());
        EXPECT_FALSE(paragraphs[4].front().isDigit());
        // The closing sentence names the agree button by its text.
        EXPECT_TRUE(paragraphs[4].contains(table->value("legal.agree")));
    }
}

// Texts that windows elsewhere in the application state as they stand.
TEST(LangTable, TextsOtherWindowsStateAsTheyStand) {
    // The expected texts are raw table values, before any formatting, so "%.1f%%" stands here with
    // its directives unexpanded.
    struct Case {
        const char* key;
        const char* zh;
        const char* en;
    };
    const Case cases[] = {
        {"main.inputDevices", "输入设备", "Input Devices"},
        {"main.outputDevices", "输出设备", "Output Devices"},
        {"diag.device", "设备", "Device"},
        {"diag.srcOverrun", "源过载", "Src Overrun"},
        {"diag.sinkUnderrun", "汇欠载", "Sink Underrun"},
        {"diag.srcResampleUnderrun", "源重采样欠载", "Src Resample Underrun"},
        {"diag.latencyMs", "延迟(ms)", "Latency (ms)"},
        {"diag.peakDb", "信号峰值(dB)", "Peak (dB)"},
        {"diag.start", "开始测试", "Start Test"},
        {"diag.stop", "停止测试", "Stop Test"},
        {"diag.reset", "重置数据", "Reset Data"},
        {"diag.export", "导出诊断数据", "Export Data"},
        {"menu.settings.diagnostic", "音频诊断", "Audio Diagnostics"},
        {"matrix.gainTitle", "设置增益", "Set Gain"},
        {"matrix.gainPrompt", "输入增益（dB，-120～0）", "Gain (dB, -120 to 0)"},
        {"common.ok", "确定", "OK"},
        {"common.cancel", "取消", "Cancel"},
        {"deviceInfo.builtin", "内置", "Built-in"},
        {"status.cpuSoftware", "软件 CPU %.1f%% · 内存 %@", "App CPU %.1f%% · Mem %@"},
        {"appCapture.unauthorizedHint", "尚未授权屏幕录制，请点击「打开授权」",
         "Screen recording is not authorized. Click “Grant Access”."},
        {"latency.add", "← 加入", "← Add"},
        {"latency.members", "组内设备", "Group Members"},
        {"settings.buffer", "缓冲", "Buffer"},
        {"settings.meterMode", "电平模式", "Meter Mode"},
        {"settings.presetDir", "预设默认保存路径", "Default Preset Location"},
        {"settings.soloDevice", "SOLO 输出设备", "Solo Output Device"},
        {"settings.soloMuteOthers", "SOLO 时静音其他输入", "Mute other inputs while soloing"},
    };
    // Both columns are decoded as UTF-8, the English one too, because it holds arrows, curly
    // quotes and a middle dot.
    for (const Case& c : cases) {
        EXPECT_EQ(LangTable_zhHans().value(c.key), QString::fromUtf8(c.zh)) << c.key;
        EXPECT_EQ(LangTable_en().value(c.key), QString::fromUtf8(c.en)) << c.key;
    }
}
