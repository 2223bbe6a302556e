// The localiser: the first-run choice from the environment, the stored
// code, switching with its notification, and the lookup's fallbacks.

#include "Localizer.h"

#include "LangTable_en.h"
#include "LangTable_zhHans.h"
#include "TemporaryHome.h"

#include <NotificationCenter.h>
#include <UserDefaults.h>

#include <QByteArray>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// Runs a Localizer over a defaults file in a temporary home, with the process's locale variables
// cleared before each test and put back after it. The fixture's helpers open the same defaults
// path as the localiser, so a test can seed a code before construction and look at what was stored
// afterwards. An observer on the notification centre records the code that each post carries.
// Saved variables are matched to this array by index, so its order must stay fixed while a guard
// lives.
constexpr const char* kLocaleVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

// Clears the locale variables for the test and puts them back afterwards.
class LocaleEnvironment {
  public:
    LocaleEnvironment() {
        for (const char* name : kLocaleVariables) {
            const char* value = std::getenv(name);
            // The value is copied before unsetenv, which may invalidate the pointer from getenv.
            // An unset variable is kept as nullopt, apart from one set to an empty string, so that
            // both come back as they were.
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(name);
        }
    }
    ~LocaleEnvironment() {
        for (size_t i = 0; i < std::size(kLocaleVariables); ++i) {
            if (saved_[i]) {
                setenv(kLocaleVariables[i], saved_[i]->c_str(), 1);
            } else {
                unsetenv(kLocaleVariables[i]);
            }
        }
    }
    // Null removes the variable and "" sets it to empty; the case table below relies on the
    // difference.
    static void set(const char* name, const char* value) {
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

  private:
    std::vector<std::optional<std::string>> saved_;
};

// Counts language-changed posts and keeps their objects.
class LanguageObserver {
  public:
    LanguageObserver() {
        // The callback holds this object's address, so the destructor must remove it before the
        // list goes away.
        token_ = NotificationCenter::defaultCenter().addObserver(
            QString::fromLatin1(ZorvaneLanguageChangedNotification), nullptr,
            [this](const Notification& note) { codes.append(note.object.toString()); });
    }
    ~LanguageObserver() { NotificationCenter::defaultCenter().removeObserver(token_); }
    QStringList codes;

  private:
    NotificationCenter::Token token_ = 0;
};

class LocalizerTest : public testing::Test {
  protected:
    // Each call builds a new UserDefaults on the same path, so what a test reads back does not
    // come from the localiser's own object.
    UserDefaults defaults() const { return UserDefaults(home_.path("defaults.json")); }
    std::optional<QString> storedCode() const {
        return defaults().stringForKey(QString::fromLatin1(Localizer::kLanguageDefaultsKey));
    }
    void storeCode(const QString& code) const {
        defaults().setString(code, QString::fromLatin1(Localizer::kLanguageDefaultsKey));
    }

    TemporaryHome home_;
    LocaleEnvironment locale_;
};

} // namespace

TEST_F(LocalizerTest, SystemDefaultFollowsTheFirstPreferredLanguage) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lang;
        const char* expected;
    };
    // LANGUAGE is asked before LC_ALL, and LC_ALL before LANG. Only the first entry of LANGUAGE
    // counts: "de:zh_CN" gives "en" although Chinese follows. An empty LANGUAGE is passed over,
    // while LC_ALL set to "C" decides for "en" even with a Chinese LANG.
    const Case cases[] = {
        {nullptr, nullptr, nullptr, "en"},
        {nullptr, nullptr, "zh_CN.UTF-8", "zh-Hans"},
        {nullptr, nullptr, "zh_TW.UTF-8", "zh-Hans"},
        {nullptr, nullptr, "de_DE.UTF-8", "en"},
        {nullptr, nullptr, "C.UTF-8", "en"},
        {"zh_TW:en", nullptr, "en_US.UTF-8", "zh-Hans"},
        {"de:zh_CN", nullptr, "zh_CN.UTF-8", "en"},
        {"", nullptr, "zh_HK.UTF-8", "zh-Hans"},
        {nullptr, "fr_FR.UTF-8", "zh_CN.UTF-8", "en"},
        {nullptr, "C", "zh_CN.UTF-8", "en"},
    };
    for (const Case& c : cases) {
        // Every row sets or clears all three variables, so nothing carries over from the row
        // before.
        LocaleEnvironment::set("LANGUAGE", c.language);
        LocaleEnvironment::set("LC_ALL", c.lcAll);
        LocaleEnvironment::set("LANG", c.lang);
        EXPECT_EQ(Localizer::systemDefaultCode(), QString::fromLatin1(c.expected))
            << "LANGUAGE=" << (c.language ? c.language : "-")
            << " LC_ALL=" << (c.lcAll ? c.lcAll : "-") << " LANG=" << (c.lang ? c.lang : "-");
    }
}

TEST_F(LocalizerTest, FirstRunStoresTheSystemDefaultAtOnce) {
    LocaleEnvironment::set("LANG", "zh_TW.UTF-8");
    {
        Localizer localizer(defaults());
        EXPECT_EQ(localizer.currentCode(), QStringLiteral("zh-Hans"));
        EXPECT_EQ(storedCode(), QStringLiteral("zh-Hans"));
        EXPECT_EQ(localizer.t("common.ok"), QString::fromUtf8("确定"));
    }
    // An empty stored code counts as no choice, so the next localiser behaves as on a first run
    // and takes the German locale to "en".
    storeCode(QString());
    LocaleEnvironment::set("LANG", "de_DE.UTF-8");
    Localizer localizer(defaults());
    EXPECT_EQ(localizer.currentCode(), QStringLiteral("en"));
    EXPECT_EQ(storedCode(), QStringLiteral("en"));
    EXPECT_EQ(localizer.t("common.ok"), QStringLiteral("OK"));
}

TEST_F(LocalizerTest, StoredCodeWinsAndIsNotChecked) {
    LocaleEnvironment::set("LANG", "zh_CN.UTF-8");
    storeCode(QStringLiteral("en"));
    EXPECT_EQ(Localizer(defaults()).t("menu.edit"), QStringLiteral("Edit"));

    storeCode(QStringLiteral("fr"));
    Localizer localizer(defaults());
    EXPECT_EQ(localizer.currentCode(), QStringLiteral("fr"));
    // The unknown code "fr" is kept as it is, but the text comes from the Chinese table.
    EXPECT_EQ(localizer.t("menu.edit"), QString::fromUtf8("编辑"));
    EXPECT_EQ(storedCode(), QStringLiteral("fr"));
}

TEST_F(LocalizerTest, SetCodeSwitchesPersistsAndPostsOnlyOnChange) {
    storeCode(QStringLiteral("zh-Hans"));
    Localizer localizer(defaults());
    LanguageObserver observer;

    localizer.setCode(QStringLiteral("en"));
    EXPECT_EQ(localizer.currentCode(), QStringLiteral("en"));
    EXPECT_EQ(localizer.t("preset.load"), QStringLiteral("Load"));
    EXPECT_EQ(storedCode(), QStringLiteral("en"));
    EXPECT_EQ(observer.codes, QStringList{QStringLiteral("en")});

    localizer.setCode(QStringLiteral("en")); // already current: nothing
    EXPECT_EQ(observer.codes.size(), 1);

    localizer.setCode(QStringLiteral("fr")); // not offered: Chinese
    EXPECT_EQ(localizer.currentCode(), QStringLiteral("zh-Hans"));
    EXPECT_EQ(localizer.t("preset.load"), QString::fromUtf8("加载"));
    EXPECT_EQ(storedCode(), QStringLiteral("zh-Hans"));
    // The post carries the code that took effect, "zh-Hans", and not the requested "fr".
    EXPECT_EQ(observer.codes, (QStringList{QStringLiteral("en"), QStringLiteral("zh-Hans")}));

    localizer.setCode(QStringLiteral("ja")); // becomes the current zh-Hans: nothing
    EXPECT_EQ(observer.codes.size(), 2);
}

TEST_F(LocalizerTest, ApplyCodeAndThePropertySetter) {
    storeCode(QStringLiteral("zh-Hans"));
    Localizer localizer(defaults());
    // With false the texts switch but the stored code stays, so the two can differ until the next
    // call.
    localizer.applyCode(QStringLiteral("en"), false);
    EXPECT_EQ(localizer.t("common.save"), QStringLiteral("Save"));
    EXPECT_EQ(storedCode(), QStringLiteral("zh-Hans"));
    // The code is already "en", yet it is written: unlike setCode, applyCode does not stop at an
    // unchanged code.
    localizer.applyCode(QStringLiteral("en"), true);
    EXPECT_EQ(storedCode(), QStringLiteral("en"));

    localizer.setCurrentCode(QStringLiteral("zh-Hans")); // stores only
    EXPECT_EQ(localizer.currentCode(), QStringLiteral("zh-Hans"));
    // The code now says "zh-Hans" while the lookup still answers in English, so the setter neither
    // swaps the text table nor writes the defaults.
    EXPECT_EQ(localizer.t("common.save"), QStringLiteral("Save"));
    EXPECT_EQ(storedCode(), QStringLiteral("en"));
}

TEST_F(LocalizerTest, LookupFallsBackToTheKey) {
    storeCode(QStringLiteral("en"));
    Localizer localizer(defaults());
    // An unknown key comes back as its own text, so a missing entry shows up on screen instead of
    // leaving a gap.
    EXPECT_EQ(localizer.t("no.such.key"), QStringLiteral("no.such.key"));
    EXPECT_EQ(localizer.t(QString()), QString());
    EXPECT_EQ(localizer.t("status.bufferFrames"), LangTable_en().value("status.bufferFrames"));
}

TEST_F(LocalizerTest, CodesAndDisplayNames) {
    storeCode(QStringLiteral("en"));
    Localizer localizer(defaults());
    EXPECT_EQ(localizer.availableCodes(), (QStringList{"zh-Hans", "en"}));
    EXPECT_EQ(Localizer::displayNameForCode("zh-Hans"), QString::fromUtf8("简体中文"));
    EXPECT_EQ(Localizer::displayNameForCode("en"), QStringLiteral("English"));
    // A display name can exist for a code that is not offered, as with "ja". A code without one,
    // such as "de", is returned unchanged.
    EXPECT_EQ(Localizer::displayNameForCode("ja"), QString::fromUtf8("日本語"));
    EXPECT_EQ(Localizer::displayNameForCode("de"), QStringLiteral("de"));
}
